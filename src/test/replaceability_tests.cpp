// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <policy/replaceability.h>

#include <primitives/transaction.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Builds one input for each sequence, in the given order, and one output. An empty list gives a
// transaction without inputs.
CMutableTransaction WithSequences(const std::vector<uint32_t>& sequences)
{
    CMutableTransaction tx;
    for (size_t i = 0; i < sequences.size(); ++i) {
        // Input i spends output i of a hash made from i + 1, so the outpoints differ and even the
        // first hash is not zero.
        tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), static_cast<uint32_t>(i)),
                            CScript(), sequences[i]);
    }
    tx.vout.emplace_back(1000, CScript());
    return tx;
}

TEST(ReplaceabilityTest, SomeInputAtMostFffffffdSignals)
{
    struct Case {
        std::string name;
        std::vector<uint32_t> sequences;
        bool signals;
    };
    const std::vector<Case> cases{
        {"no inputs", {}, false},
        {"highest signalling value", {0xfffffffd}, true},
        {"final but lock time active", {0xfffffffe}, false},
        {"final", {0xffffffff}, false},
        {"zero", {0}, true},
        {"relative lock time", {CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG | 10}, true},
        {"lock time disabled but below the limit", {CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG}, true},
        {"one signalling input among final ones", {0xffffffff, 0xfffffffe, 0xfffffffd, 0xffffffff}, true},
        {"all final", {0xffffffff, 0xfffffffe, 0xffffffff}, false},
    };
    for (const Case& c : cases) {
        const CMutableTransaction mtx{WithSequences(c.sequences)};
        // Both the mutable and the immutable transaction type are passed, so the two must agree on
        // each case.
        EXPECT_EQ(SignalsReplaceability(mtx), c.signals) << c.name;
        EXPECT_EQ(SignalsReplaceability(CTransaction{mtx}), c.signals) << c.name;
    }
    // The table spells the limit out in hex. This ties the constant to the same value, so changing
    // one without the other fails here.
    EXPECT_EQ(MAX_REPLACEABLE_SEQUENCE, 0xfffffffdu);
}

} // namespace
