#include <chainparams.h>

#include <common/args.h>
#include <util/check.h>

namespace {
std::unique_ptr<const CChainParams> g_chain_params;
} // namespace

std::unique_ptr<const CChainParams> CreateChainParams(const ArgsManager&, ChainType chain)
{
    // ChainTypeToString stops on a value outside the five chain types.
    (void)ChainTypeToString(chain);
    return std::make_unique<const CChainParams>(chain);
}

void SelectChainParams(ChainType chain)
{
    SelectBaseParams(chain);
    g_chain_params = CreateChainParams(g_args_manager, chain);
}

const CChainParams& Params()
{
    Assert(g_chain_params);
    return *g_chain_params;
}
