#ifndef TARNWICK_CHAINPARAMS_H
#define TARNWICK_CHAINPARAMS_H

#include <chainparamsbase.h>
#include <kernel/chainparams.h>
#include <util/chaintype.h>

#include <memory>

class ArgsManager;

/** Reads -signetseednode, -signetchallenge and -signetblocktime; throws std::runtime_error on a bad value. */
void ReadSigNetArgs(const ArgsManager& args, CChainParams::SigNetOptions& options);

/**
 * Reads -fastprune, -con_noretarg, -test=vep94, -testactivationheight and -vbparams; throws
 * std::runtime_error on a bad value.
 */
void ReadRegTestArgs(const ArgsManager& args, CChainParams::RegTestOptions& options);

//! New chain parameters of one chain type, shaped by the options in `args`.
std::unique_ptr<const CChainParams> CreateChainParams(const ArgsManager& args, ChainType chain);

//! Selects the chain's base parameters (and configuration section), then builds and installs its
//! chain parameters in place of earlier ones.
void SelectChainParams(ChainType chain);

//! The selected chain parameters; selecting first is required.
const CChainParams& Params();

#endif // TARNWICK_CHAINPARAMS_H
