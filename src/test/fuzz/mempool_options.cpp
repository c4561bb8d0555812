// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Mempool and relay-policy options as a configuration file gives them.

#include <test/fuzz/fuzz.h>

#include <chainparams.h>
#include <common/args.h>
#include <kernel/mempool_options.h>
#include <node/mempool_args.h>
#include <util/chaintype.h>

#include <limits>
#include <memory>
#include <sstream>
#include <string>

// Reads the input as configuration text, applies it to default mempool options under regtest
// parameters and checks the ranges of the result. Text that fails to parse or options that are
// refused end the run early, so the checks see only accepted values. The argument manager and
// options are made anew for each input, so no setting carries over.
TW_FUZZ_TARGET(mempool_options)
{
    // Built on the first input and kept for later ones.
    static const std::unique_ptr<const CChainParams> params{CreateChainParams(ArgsManager{}, ChainType::REGTEST)};
    ArgsManager args;
    for (const char* name : {"-checkmempool", "-maxmempool", "-mempoolexpiry", "-minrelaymaturity", "-incrementalrelayfee",
                             "-minrelaytxfee", "-dustrelayfee", "-dustdynamic", "-maxtxlegacysigops", "-datacarrier",
                             "-datacarriersize", "-mempoolreplacement", "-mempoolfullrbf", "-mempooltruc", "-permitephemeral",
                             "-limitancestorsize", "-limitdescendantsize"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    }
    std::istringstream stream{std::string{reinterpret_cast<const char*>(buffer.data()), buffer.size()}};
    std::string error;
    if (!args.ReadConfigStream(stream, "fuzz.conf", error, /*ignore_invalid_keys=*/true)) return;

    kernel::MemPoolOptions options{};
    if (!ApplyArgsManOptions(args, *params, options)) return;
    // Whatever was accepted lies inside what the pool can use.
    FUZZ_ASSERT(options.dust_relay_multiplier >= 1);
    FUZZ_ASSERT(options.dust_relay_target >= -static_cast<int32_t>(DUST_DYNAMIC_TARGET_BOUND_WITHOUT_ESTIMATOR));
    // Of all integers only -1 fails here: -2, 0 and 1 pass.
    FUZZ_ASSERT(options.dust_relay_target == 0 || options.dust_relay_target <= -2 || options.dust_relay_target >= 1);
    FUZZ_ASSERT(!options.max_datacarrier_bytes || *options.max_datacarrier_bytes <= MAX_OP_RETURN_RELAY);
    // The unsigned cast lets one comparison cover both ends: a stored -1 would become 4294967295
    // and fail.
    FUZZ_ASSERT(static_cast<uint32_t>(options.rbf_policy) <= 2 && static_cast<uint32_t>(options.truc_policy) <= 2);
}
