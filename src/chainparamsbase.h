#ifndef TARNWICK_CHAINPARAMSBASE_H
#define TARNWICK_CHAINPARAMSBASE_H

#include <util/chaintype.h>

#include <cstdint>
#include <memory>
#include <string>

class ArgsManager;

/**
 * The per-network facts both programs need before any chain parameters exist: the default
 * JSON-RPC port and the network's subdirectory of the data directory (empty for main).
 */
class CBaseChainParams
{
public:
    CBaseChainParams(uint16_t rpc_port, const std::string& data_dir)
        : nRpcPort{rpc_port}, dataDirName{data_dir} {}

    uint16_t RpcPort() const { return nRpcPort; }
    const std::string& DataDirName() const { return dataDirName; }

private:
    const uint16_t nRpcPort;
    const std::string dataDirName;
};

//! New base parameters of one chain type.
std::unique_ptr<CBaseChainParams> CreateBaseChainParams(ChainType chain);

//! Makes the chain's base parameters the selected ones and points the process-wide argument
//! manager at the chain's configuration section.
void SelectBaseParams(ChainType chain);

//! The selected base parameters; selecting first is required.
const CBaseChainParams& BaseParams();

//! Registers the options that choose a network or shape a test network.
void RegisterChainSelectionOptions(ArgsManager& args);

#endif // TARNWICK_CHAINPARAMSBASE_H
