#ifndef TARNWICK_COMMON_OPTIN_SIGNING_H
#define TARNWICK_COMMON_OPTIN_SIGNING_H

class ArgsManager;
class CChainParams;

//! Signing mode for the given options and chain: 1 selects the opt-in (replay-protected) rules,
//! which this chain always uses.
int OptInSigningEnabledFor(const ArgsManager& args, const CChainParams& params);
//! The same for the process-wide options and the selected chain; a chain must be selected.
int OptInSigningEnabled();
//! Mode for checking signatures.
int OptInSigningCheck();

#endif // TARNWICK_COMMON_OPTIN_SIGNING_H
