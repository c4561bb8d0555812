// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/server_util.h>

#include <chain.h>
#include <pow.h>
#include <primitives/block.h>
#include <sync.h>
#include <test/util/mining.h>
#include <test/util/tempdir.h>
#include <uint256.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

/** Restores real time when the test ends. */
struct RpcNextBlockClock {
    // Mock time is process-wide. The destructor turns it off again even when a fatal assertion
    // leaves the test early.
    explicit RpcNextBlockClock(int64_t now) { SetMockTime(now); }
    ~RpcNextBlockClock() { SetMockTime(0); }
};

/** What NextEmptyBlockIndex must leave alone, set to marks. */
void RpcNextBlockMark(CBlockIndex& next)
{
    next.nVersion = 77;
    next.fHeaderV2 = true;
    // Unlike the other marks, this one must not survive: the test expects 0 afterwards, and
    // starting from 99 shows that the field is really cleared.
    next.nNonce = 99;
    next.nNonce2 = 5;
    next.nTx = 3;
    next.nChainWork = arith_uint256{1234};
}

TEST(RpcNextBlock, DescribesTheEmptyNextBlock)
{
    ::TempDir dir{"tw_rpc_next_block"};
    MiningTestNode test_node{dir.path()};
    ASSERT_TRUE(MineThroughInterface(test_node.Mining(), test_node.Consensus(), 2, CScript() << OP_0 << std::vector<unsigned char>(20, 1),
                                     /*work_kind=*/2));
    CBlockIndex* v2_tip{WITH_LOCK(::cs_main, return test_node.ActiveChainstate().m_chain.Tip())};
    ASSERT_TRUE(v2_tip->fHeaderV2);
    ASSERT_EQ(v2_tip->GetBlockHeader().GetWorkKindIndex(), 2);

    // A version-1 entry on top of it.
    CBlockHeader v1_header;
    v1_header.nVersion = 4;
    v1_header.hashPrevBlock = v2_tip->GetBlockHash();
    v1_header.nTime = v2_tip->nTime + 1;
    v1_header.nBits = v2_tip->nBits;
    const uint256 v1_hash{uint256::ONE};
    CBlockIndex v1_tip{v1_header};
    // The index entry only points at its hash, so v1_hash must outlive v1_tip. The value is
    // arbitrary and not computed from the header.
    v1_tip.phashBlock = &v1_hash;
    v1_tip.pprev = v2_tip;
    v1_tip.nHeight = v2_tip->nHeight + 1;
    ASSERT_FALSE(v1_tip.fHeaderV2);

    // Later than both tips, by 10000 s for v1_tip and 10001 s for v2_tip, so the expected nTime is
    // the clock's value in either case.
    const int64_t now{int64_t{v1_tip.nTime} + 10'000};
    RpcNextBlockClock clock{now};
    struct Case {
        CBlockIndex* tip;
        int kind;
    };
    for (const Case& c : {Case{v2_tip, 2}, Case{&v1_tip, 0}}) {
        CBlockIndex next;
        RpcNextBlockMark(next);
        // Held to the end of the loop body, so it covers the NextWorkRequired call below as well.
        LOCK(::cs_main);
        NextEmptyBlockIndex(*c.tip, test_node.Consensus(), next);
        EXPECT_EQ(next.pprev, c.tip);
        EXPECT_EQ(next.nHeight, c.tip->nHeight + 1);
        EXPECT_EQ(next.nTime, static_cast<uint32_t>(now));
        // The expected nBits comes from a header built by hand with the tip's kind, the mocked
        // time and the next height. The kind is 2 on the v2 header and 0 on the version-1 entry.
        CBlockHeader candidate;
        candidate.nVersion = 0x20000000;
        candidate.SetWorkKind(static_cast<uint8_t>(c.kind));
        candidate.nTime = static_cast<uint32_t>(now);
        candidate.nHeight = c.tip->nHeight + 1;
        EXPECT_EQ(next.nBits, NextWorkRequired(c.tip, candidate, test_node.Consensus())) << c.kind;
        EXPECT_NE(next.nBits, 0u);
        EXPECT_EQ(next.nNonce, 0u);
        // Nothing else changed.
        EXPECT_EQ(next.nVersion, 77);
        EXPECT_TRUE(next.fHeaderV2);
        EXPECT_EQ(next.nNonce2, 5u);
        EXPECT_EQ(next.nTx, 3u);
        EXPECT_EQ(next.nChainWork, arith_uint256{1234});
        EXPECT_EQ(next.phashBlock, nullptr);
    }
}

} // namespace
