/*
 * Answers with the constant 1 throughout, so neither the options nor the chain alter the mode.
 */
#include <common/optin_signing.h>

#include <chainparams.h>
#include <common/args.h>

int OptInSigningEnabledFor(const ArgsManager&, const CChainParams&)
{
    return 1;
}

int OptInSigningEnabled()
{
    return OptInSigningEnabledFor(g_args_manager, Params());
}

int OptInSigningCheck()
{
    return 1;
}
