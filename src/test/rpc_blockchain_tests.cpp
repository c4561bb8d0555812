// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chain.h>
#include <rpc/blockchain.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct BlockchainDifficultyCase {
    uint32_t bits;
    double expected;
};

} // namespace

TEST(RpcBlockchainTest, DifficultyFromBitsKnownAnswers)
{
    const BlockchainDifficultyCase cases[]{
        {0x1d00ffff, 1.0},        // the easiest target: exponent 29, mantissa 0xffff
        {0x1c00ffff, 256.0},      // one exponent step down makes it 256 times harder
        {0x1e00ffff, 0.00390625}, // one step up, 256 times easier
        {0x1d000000, 0.0},        // a zero mantissa
        {0x00000000, 0.0},
        {0x1d007fff, 65535.0 / 32767.0},
        {0x207fffff, 65535.0 / 8388607.0 / 256.0 / 256.0 / 256.0},
    };
    for (const BlockchainDifficultyCase& c : cases) {
        CBlockIndex entry;
        entry.nBits = c.bits;
        EXPECT_DOUBLE_EQ(DifficultyFromBits(entry), c.expected) << std::hex << c.bits;
    }
}
