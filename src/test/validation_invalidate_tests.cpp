// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/warning.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <test/util/activation_chain.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <uint256.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Exercises invalidating blocks by hand, reconsidering them, preferring one of two equal tips, and
// the warning about a long invalid chain. Most tests grow branches from a shared ancestor, with
// the salt telling them apart, then call the chainstate and compare the tip, the failure bits and
// the bookkeeping sets. Invalidating and clearing flags only change what is eligible; a separate
// activation moves the chain to the best remaining branch. The index and its sets are read under
// cs_main. Each test sets the mock time first and resets it at the end.
constexpr uint32_t INVALIDATE_TEST_VALID{0};
// Marks a block that was itself rejected, while the child value below marks blocks that only
// descend from one. The checks compare for equality, so an entry with both bits would not pass.
constexpr uint32_t INVALIDATE_TEST_FAILED{BLOCK_FAILED_VALID};
constexpr uint32_t INVALIDATE_TEST_CHILD{BLOCK_FAILED_CHILD};

/** Mock time for the tests below: late enough for every test block, before the software expiry. */
constexpr int64_t INVALIDATE_TEST_TIME{1'800'000'000};

} // namespace

// Covers the two cases in which the active chain stays put: the genesis can't be invalidated at
// all, and a block on a side branch gets its mark without any block being disconnected.
TEST(Invalidation, GenesisIsRefusedAndABlockOffTheChainIsMarkedWithoutTipNotice)
{
    SetMockTime(INVALIDATE_TEST_TIME);
    TestActivationChain chain;
    CBlockIndex* genesis{chain.Start()};
    const std::vector<CBlockIndex*> main = chain.Grow(genesis, 3, /*salt=*/1);
    const std::vector<CBlockIndex*> side = chain.Grow(genesis, 2, /*salt=*/2);
    ASSERT_EQ(chain.Tip(), main.back());
    // Growing the chain has already announced tips, so only a change in this count would show a
    // further notice.
    const size_t tips_before{chain.notifications.Tips().size()};

    BlockValidationState state;
    EXPECT_FALSE(chain.chainstate->InvalidateBlock(state, genesis));
    EXPECT_EQ(chain.Failure(genesis), INVALIDATE_TEST_VALID);
    EXPECT_EQ(chain.Tip(), main.back());

    // Started after the refused genesis call, so the lines found belong to the side block.
    LogCapture log;
    EXPECT_TRUE(chain.chainstate->InvalidateBlock(state, side[0]));
    EXPECT_EQ(chain.Failure(side[0]), INVALIDATE_TEST_FAILED);
    EXPECT_EQ(chain.Failure(side[1]), INVALIDATE_TEST_CHILD);
    EXPECT_EQ(chain.Tip(), main.back());
    EXPECT_EQ(chain.notifications.Tips().size(), tips_before) << "nothing left the active chain";
    EXPECT_TRUE(log.Contains("InvalidChainFound: invalid block=" + side[0]->GetBlockHash().ToString() + "  height=1  log2_work="));
    EXPECT_TRUE(log.Contains("InvalidChainFound:  current best=" + main.back()->GetBlockHash().ToString() + "  height=3  log2_work="));
    LOCK(cs_main);
    EXPECT_TRUE(chain.chainman->m_failed_block_set.contains(side[0]));
    // Only the block named in the call enters the set. Its child is recognised by its own status
    // bit.
    EXPECT_FALSE(chain.chainman->m_failed_block_set.contains(side[1]));
    EXPECT_TRUE(chain.chainman->m_blockman.m_dirty_index_entries.contains(side[0]));
    SetMockTime(0);
}

// The heights run one ahead of the indexes: main[3] is the block at height 4 and main[5] the tip
// at height 6. The test goes from 6 down to 3, over to the side branch at 4, and back to 6.
TEST(Invalidation, RewindsBelowTheBlockAndReconsideringRestoresTheChain)
{
    SetMockTime(INVALIDATE_TEST_TIME);
    TestActivationChain chain;
    CBlockIndex* genesis{chain.Start()};
    const std::vector<CBlockIndex*> main = chain.Grow(genesis, 6, /*salt=*/1);
    // A branch off height 2 reaching height 4: less work than the tip at 6, more than height 3.
    const std::vector<CBlockIndex*> side = chain.Grow(main[1], 2, /*salt=*/2);
    ASSERT_EQ(chain.Tip(), main[5]);

    // Invalidate height 4 with the tip at 6: three blocks leave the chain.
    BlockValidationState state;
    ASSERT_TRUE(chain.chainstate->InvalidateBlock(state, main[3]));
    EXPECT_TRUE(state.IsValid());
    // The call stops at the parent of the failed block. It doesn't move to the side branch,
    // although that reaches height 4 and the tip is now at 3.
    EXPECT_EQ(chain.Tip(), main[2]);
    EXPECT_EQ(chain.notifications.Tips().back(), 3) << "the failed block's parent is announced";
    EXPECT_EQ(chain.Failure(main[2]), INVALIDATE_TEST_VALID);
    EXPECT_EQ(chain.Failure(main[3]), INVALIDATE_TEST_FAILED) << "only the lowest disconnected block keeps the invalid bit";
    EXPECT_EQ(chain.Failure(main[4]), INVALIDATE_TEST_CHILD);
    EXPECT_EQ(chain.Failure(main[5]), INVALIDATE_TEST_CHILD);
    {
        LOCK(cs_main);
        EXPECT_EQ(chain.chainman->m_failed_block_set, (std::set<CBlockIndex*>{main[3]}));
        // The best invalid block is the one that was named, not its higher descendants at heights
        // 5 and 6.
        EXPECT_EQ(chain.chainman->m_best_invalid_block, main[3]);
        // The side branch came back as a candidate while the chain shrank below its work.
        EXPECT_TRUE(chain.chainstate->setBlockIndexCandidates.contains(side[1]));
        for (CBlockIndex* entry : {main[3], main[4], main[5]}) EXPECT_TRUE(chain.chainman->m_blockman.m_dirty_index_entries.contains(entry));
    }

    // The next activation takes the side branch, which now has the most work.
    ASSERT_TRUE(chain.Activate());
    EXPECT_EQ(chain.Tip(), side[1]);

    // Reconsidering the block clears it and the whole branch above it.
    {
        LOCK(cs_main);
        // Clears flags and puts main[5] back among the candidates but leaves the tip on side[1].
        // The activation after this block is what reconnects heights 3 to 6.
        chain.chainstate->ClearBlockFailureFlags(main[3]);
        for (CBlockIndex* entry : {main[3], main[4], main[5]}) EXPECT_EQ(entry->nStatus & BLOCK_FAILED_MASK, 0U);
        EXPECT_TRUE(chain.chainman->m_failed_block_set.empty());
        EXPECT_EQ(chain.chainman->m_best_invalid_block, nullptr);
        EXPECT_TRUE(chain.chainstate->setBlockIndexCandidates.contains(main[5]));
    }
    ASSERT_TRUE(chain.Activate());
    EXPECT_EQ(chain.Tip(), main[5]);
    SetMockTime(0);
}

// Sets up two unrelated failures, one on each branch, to show how far clearing reaches. Starting
// from main[2] it goes down to main[1], the block that really failed, but not across to side[0].
TEST(Invalidation, ReconsiderOnlyReachesTheBlocksBuiltOnIt)
{
    SetMockTime(INVALIDATE_TEST_TIME);
    TestActivationChain chain;
    CBlockIndex* genesis{chain.Start()};
    const std::vector<CBlockIndex*> main = chain.Grow(genesis, 3, /*salt=*/1);
    const std::vector<CBlockIndex*> side = chain.Grow(genesis, 1, /*salt=*/2);
    BlockValidationState state;
    ASSERT_TRUE(chain.chainstate->InvalidateBlock(state, side[0]));
    ASSERT_TRUE(chain.chainstate->InvalidateBlock(state, main[1]));
    ASSERT_TRUE(chain.Activate());
    // Both other ways forward are blocked: main[1] has failed, and side[0], equal in work to
    // main[0], has failed as well.
    EXPECT_EQ(chain.Tip(), main[0]);
    {
        LOCK(cs_main);
        // Reconsidering a block above the invalidated one clears its failed ancestors too.
        chain.chainstate->ClearBlockFailureFlags(main[2]);
        EXPECT_EQ(main[1]->nStatus & BLOCK_FAILED_MASK, 0U);
        EXPECT_EQ(main[2]->nStatus & BLOCK_FAILED_MASK, 0U);
        EXPECT_EQ(side[0]->nStatus & BLOCK_FAILED_MASK, INVALIDATE_TEST_FAILED) << "a failure on another branch stays";
        EXPECT_EQ(chain.chainman->m_failed_block_set, (std::set<CBlockIndex*>{side[0]}));
    }
    ASSERT_TRUE(chain.Activate());
    EXPECT_EQ(chain.Tip(), main[2]);
    SetMockTime(0);
}

// A precious block gets a negative sequence number, and among tips of equal work the lower number
// wins. The numbers run -1 for b[1], then -2 for a[1], and return to -1 for b[2] once the chain
// has more work than at the last call.
TEST(Precious, SwitchesBetweenEqualWorkTipsAndStartsOverOnceTheChainGrows)
{
    SetMockTime(INVALIDATE_TEST_TIME);
    TestActivationChain chain;
    CBlockIndex* genesis{chain.Start()};
    // Not const, unlike in the tests above, because both branches are extended by one block
    // further down.
    std::vector<CBlockIndex*> a = chain.Grow(genesis, 2, /*salt=*/1);
    std::vector<CBlockIndex*> b = chain.Grow(genesis, 2, /*salt=*/2);
    ASSERT_EQ(chain.Tip(), a[1]) << "the first seen of equal work";

    BlockValidationState state;
    ASSERT_TRUE(chain.chainstate->PreciousBlock(state, b[1]));
    EXPECT_EQ(chain.Tip(), b[1]);
    EXPECT_EQ(WITH_LOCK(cs_main, return b[1]->nSequenceId), -1);
    ASSERT_TRUE(chain.chainstate->PreciousBlock(state, a[1]));
    EXPECT_EQ(chain.Tip(), a[1]) << "a later precious call wins in turn";
    EXPECT_EQ(WITH_LOCK(cs_main, return a[1]->nSequenceId), -2);

    // A block with less work than the tip is left alone.
    a.push_back(chain.Grow(a[1], 1, /*salt=*/1)[0]);
    // Still returns true: having less work than the tip is no error. The sequence number of b[1]
    // keeps its old -1, so no new number was given out.
    ASSERT_TRUE(chain.chainstate->PreciousBlock(state, b[1]));
    EXPECT_EQ(chain.Tip(), a[2]);
    EXPECT_EQ(WITH_LOCK(cs_main, return b[1]->nSequenceId), -1);

    // The chain grew since the last call: the counter starts again at -1.
    b.push_back(chain.Grow(b[1], 1, /*salt=*/2)[0]);
    ASSERT_EQ(chain.Tip(), a[2]);
    ASSERT_TRUE(chain.chainstate->PreciousBlock(state, b[2]));
    EXPECT_EQ(chain.Tip(), b[2]);
    EXPECT_EQ(WITH_LOCK(cs_main, return b[2]->nSequenceId), -1);
    // The counter holds the next number to hand out, one below the -1 that b[2] has just received.
    EXPECT_EQ(WITH_LOCK(cs_main, return chain.chainman->m_reverse_sequence_counter), -2);
    SetMockTime(0);
}

// Checks the lower end of the counter. Going one below the smallest int32_t would be signed
// overflow, so the counter must stay there once it is reached.
TEST(Precious, CounterStopsAtTheSmallestValue)
{
    SetMockTime(INVALIDATE_TEST_TIME);
    TestActivationChain chain;
    CBlockIndex* genesis{chain.Start()};
    const std::vector<CBlockIndex*> a = chain.Grow(genesis, 1, /*salt=*/1);
    const std::vector<CBlockIndex*> b = chain.Grow(genesis, 1, /*salt=*/2);
    {
        LOCK(cs_main);
        // Set to the work of the present tip so that the next call doesn't take the chain for one
        // that has grown, which would restart the counter at -1 and undo the line below.
        chain.chainman->m_last_precious_work = a[0]->nChainWork;
        // Leaves room for one step. The call for b[0] takes min + 1 and moves the counter to min;
        // the call for a[0] takes min and the counter stays where it is.
        chain.chainman->m_reverse_sequence_counter = std::numeric_limits<int32_t>::min() + 1;
    }
    BlockValidationState state;
    ASSERT_TRUE(chain.chainstate->PreciousBlock(state, b[0]));
    EXPECT_EQ(chain.Tip(), b[0]);
    ASSERT_TRUE(chain.chainstate->PreciousBlock(state, a[0]));
    EXPECT_EQ(WITH_LOCK(cs_main, return a[0]->nSequenceId), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(WITH_LOCK(cs_main, return chain.chainman->m_reverse_sequence_counter), std::numeric_limits<int32_t>::min());
    // The last value still works as a preference: min is below the min + 1 held by b[0].
    EXPECT_EQ(chain.Tip(), a[0]);
    SetMockTime(0);
}

// Stores a side branch of nine blocks that is invalid from its first block on, next to a main
// chain of one block. Activation tries the longer branch, fails it and raises the warning, which
// goes away when the main chain has come close enough in work.
TEST(ForkWarning, InvalidChainFarAheadRaisesTheWarningUntilTheChainCatchesUp)
{
    // Recent blocks, so that the node leaves initial download at the first connection.
    SetMockTime(1'789'600'819 + 720 * 12);
    TestActivationChain chain;
    LogCapture log;
    CBlockIndex* genesis{chain.Start()};
    std::vector<CBlockIndex*> main = chain.Grow(genesis, 1, /*salt=*/1);
    ASSERT_FALSE(chain.chainman->IsInitialBlockDownload());

    // Nine stored side blocks whose first spends a coin that does not exist.
    const Consensus::Params& params{chain.env.params.GetConsensus()};
    CMutableTransaction spend;
    // Refers to an output of a transaction that was never created, so the input can't be found
    // when the block is connected.
    spend.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    spend.vout.emplace_back(1, chain.script);
    std::vector<CBlockIndex*> side;
    const CBlockIndex* prev{genesis};
    for (int i = 0; i < 9; ++i) {
        std::vector<CTransactionRef> txs;
        // Only the first block carries the bad spend. The other eight have no fault of their own
        // and fail through their ancestor.
        if (i == 0) txs.push_back(MakeTransactionRef(spend));
        const auto block = std::make_shared<const CBlock>(TestMineBlock(*prev, params, chain.script, txs, {.salt = 3}));
        LOCK(cs_main);
        BlockValidationState state;
        CBlockIndex* entry{nullptr};
        // Storing a block doesn't spend its inputs, so the bad block is accepted here. Its fault
        // comes to light in the activation after the loop.
        ASSERT_TRUE(chain.chainman->AcceptBlock(block, state, &entry, /*fRequested=*/true, nullptr, nullptr, /*min_pow_checked=*/true))
            << state.ToString();
        side.push_back(entry);
        prev = entry;
    }
    // Succeeds even though the branch with the most work turned out to be invalid; the tip simply
    // remains on the valid chain.
    ASSERT_TRUE(chain.Activate());
    EXPECT_EQ(chain.Tip(), main[0]);
    EXPECT_EQ(WITH_LOCK(cs_main, return chain.chainman->m_best_invalid_block), side.back()) << "the highest block of the batch";
    const std::string warning{"Warning: We do not appear to fully agree with our peers! You may need to upgrade, or other nodes may need to upgrade."};
    using Warnings = std::vector<std::pair<kernel::WarningKind, std::string>>;
    // Compares the whole list, so a repeated or additional warning would fail the test too.
    EXPECT_EQ(chain.notifications.Warnings(), (Warnings{{kernel::WarningKind::LargeWorkInvalidChain, warning}}));
    EXPECT_TRUE(log.Contains("Found invalid chain at least ~6 blocks longer than our best chain. Chain state database corruption likely."));

    // Work 10 against 2 + 6 at height 1; at height 3 the tip's 4 + 6 is no longer below it.
    main.push_back(chain.Grow(main[0], 1, /*salt=*/1)[0]);
    // At height 2 the sum is 3 + 6 = 9, still below 10, so the warning must remain for one more
    // block.
    EXPECT_EQ(chain.notifications.Warnings().size(), 1U);
    chain.Grow(main[1], 1, /*salt=*/1);
    EXPECT_TRUE(chain.notifications.Warnings().empty());
    SetMockTime(0);
}
