#include <chainparamsbase.h>

#include <common/args.h>
#include <util/check.h>

#include <utility>

namespace {
std::unique_ptr<CBaseChainParams> g_base_params;
} // namespace

std::unique_ptr<CBaseChainParams> CreateBaseChainParams(ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN:
        return std::make_unique<CBaseChainParams>(53332, "");
    case ChainType::TESTNET:
        return std::make_unique<CBaseChainParams>(35332, "testnet3");
    case ChainType::TESTNET4:
        return std::make_unique<CBaseChainParams>(45332, "testnet4");
    case ChainType::SIGNET:
        return std::make_unique<CBaseChainParams>(26332, "signet");
    case ChainType::REGTEST:
        return std::make_unique<CBaseChainParams>(25443, "regtest");
    }
    Assert(false);
    return nullptr;
}

void SelectBaseParams(ChainType chain)
{
    g_base_params = CreateBaseChainParams(chain);
    g_args_manager.SelectNetworkSection(ChainTypeToString(chain));
}

const CBaseChainParams& BaseParams()
{
    Assert(g_base_params);
    return *g_base_params;
}

void RegisterChainSelectionOptions(ArgsManager& args)
{
    args.AddArg("-chain=<chain>", "Use the chain <chain> (default: main). Allowed values: main, test, testnet4, signet, regtest",
                ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-regtest", "Enter regression test mode, which uses a special chain in which blocks can be solved instantly. "
                "This is intended for regression testing tools and app development. Equivalent to -chain=regtest.",
                ArgsManager::ANY_VALUE | ArgsManager::HELP_DEBUG_ONLY, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-testactivationheight=name@height.",
                "Set the activation height of 'name' (vep34, cltv, dersig, csv, segwit). (regtest-only)",
                ArgsManager::ANY_VALUE | ArgsManager::HELP_DEBUG_ONLY, OptionsCategory::DEBUG_TESTING);
    args.AddArg("-con_noretarg", "Regtest: skip PoW retargeting (default: 1). Set to 0 to retarget every 120 blocks.",
                ArgsManager::ANY_VALUE | ArgsManager::HELP_DEBUG_ONLY, OptionsCategory::DEBUG_TESTING);
    args.AddArg("-testnet", "Use the testnet3 chain. Equivalent to -chain=test. Support for testnet3 is deprecated and will be "
                "removed in an upcoming release. Consider moving to testnet4 now by using -testnet4.",
                ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-testnet4", "Use the testnet4 chain. Equivalent to -chain=testnet4.",
                ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-vbparams=deployment:start:end[:min_activation_height]",
                "Use given start/end times and min_activation_height for specified version bits deployment (regtest-only)",
                ArgsManager::ANY_VALUE | ArgsManager::HELP_DEBUG_ONLY, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-signet", "Use the signet chain. Equivalent to -chain=signet. Note that the network is defined by the "
                "-signetchallenge parameter",
                ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-signetchallenge", "Blocks must satisfy the given script to be considered valid (only for signet networks; "
                "defaults to the global default signet test network challenge)",
                ArgsManager::ANY_VALUE | ArgsManager::NEGATION_FORBIDDEN, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-signetblocktime", "Target block spacing, in seconds, of a signet with its own challenge "
                "(only for signet networks; default: 720)",
                ArgsManager::ANY_VALUE | ArgsManager::NEGATION_FORBIDDEN, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-signetseednode", "Specify a seed node for the signet network, in the hostname[:port] format, e.g. "
                "sig.example.org:26333 (may be used multiple times to specify multiple seed nodes; defaults to the global "
                "default signet test network seed node(s))",
                ArgsManager::ANY_VALUE | ArgsManager::NEGATION_FORBIDDEN, OptionsCategory::CHAIN_SELECTION);
}
