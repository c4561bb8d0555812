#ifndef TARNWICK_CHAINPARAMS_H
#define TARNWICK_CHAINPARAMS_H

#include <chainparamsbase.h>
#include <util/chaintype.h>

#include <memory>

class ArgsManager;

/**
 * Parameters of the selected chain. For now this records which chain was selected; the
 * consensus and network parameters of each chain join it as the subsystems that read them land.
 */
class CChainParams
{
public:
    explicit CChainParams(ChainType chain) : m_chain_type{chain} {}

    ChainType GetChainType() const { return m_chain_type; }

private:
    ChainType m_chain_type;
};

//! New chain parameters of one chain type, shaped by the options in `args`.
std::unique_ptr<const CChainParams> CreateChainParams(const ArgsManager& args, ChainType chain);

//! Selects the chain's base parameters (and configuration section), then builds and installs its
//! chain parameters in place of earlier ones.
void SelectChainParams(ChainType chain);

//! The selected chain parameters; selecting first is required.
const CChainParams& Params();

#endif // TARNWICK_CHAINPARAMS_H
