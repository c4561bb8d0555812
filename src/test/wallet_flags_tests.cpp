// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wallet_flags_tests {
namespace {

TEST(WalletFlags, ConstantsAndNames)
{
    EXPECT_EQ(wallet::KNOWN_WALLET_FLAGS, 0xF00000007ULL);
    EXPECT_EQ(wallet::CHANGEABLE_WALLET_FLAGS, 0x800000001ULL);
    const std::vector<std::pair<std::string, uint64_t>> expected{
        {"avoid_reuse", 0x1},
        {"blank", 0x200000000},
        {"descriptor_wallet", 0x400000000},
        {"disable_private_keys", 0x100000000},
        {"external_signer", 0x800000000},
        {"key_origin_metadata", 0x2},
        {"last_hardened_xpub_cached", 0x4},
    };
    const std::vector<std::pair<std::string, uint64_t>> names(wallet::WALLET_FLAG_NAMES.begin(), wallet::WALLET_FLAG_NAMES.end());
    EXPECT_EQ(names, expected);
    // The changeable flags by name, in the map's order, as the flag-setting command lists them.
    std::string changeable;
    for (const auto& [name, flag] : wallet::WALLET_FLAG_NAMES) {
        if (flag & wallet::CHANGEABLE_WALLET_FLAGS) changeable += (changeable.empty() ? "" : ", ") + name;
    }
    EXPECT_EQ(changeable, "avoid_reuse, external_signer");
}

TEST(WalletFlags, AcceptableWords)
{
    struct Case {
        uint64_t flags;
        bool acceptable;
    };
    const std::vector<Case> cases{
        {0x0, true},
        {0x80000000, true},    // unassigned low bit
        {0xF00000007, true},   // every known flag
        {0xFFFFFFFF, true},    // the whole lower half
        {0x1000000000, false}, // bit 36
        {0x8000000000000000, false},
        {0x1400000000, false}, // bit 36 beside a known flag
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(wallet::IsAcceptableWalletFlagWord(c.flags), c.acceptable);
    }
}

} // namespace
} // namespace wallet_flags_tests
