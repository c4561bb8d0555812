// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_CHAINSELECT_H
#define TARNWICK_TEST_UTIL_CHAINSELECT_H

#include <chainparams.h>
#include <common/args.h>
#include <common/settings.h>
#include <util/chaintype.h>

#include <optional>
#include <string>

/** Selects a network for the test's lifetime, optionally with version-bits options; undoes them after. */
class SelectedChain
{
public:
    explicit SelectedChain(ChainType chain, const std::optional<std::string>& vbparams = std::nullopt)
    {
        if (vbparams) g_args_manager.ForceString("-vbparams", *vbparams);
        SelectChainParams(chain);
    }
    ~SelectedChain()
    {
        g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.erase("vbparams"); });
    }
    SelectedChain(const SelectedChain&) = delete;
    SelectedChain& operator=(const SelectedChain&) = delete;
};

/** Regtest version-bits options that give taproot a real start time, so witness version 1 and up are payable. */
inline const std::string TAPROOT_ON = "taproot:0:9223372036854775807:0:2147483647:240";

#endif // TARNWICK_TEST_UTIL_CHAINSELECT_H
