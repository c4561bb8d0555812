// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <arith_uint256.h>
#include <chain.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <pow.h>
#include <primitives/block.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/check_failure.h>
#include <test/util/logcapture.h>
#include <uint256.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <tuple>
#include <set>
#include <string>
#include <vector>

namespace {

/** Regtest parameters with a transaction-count estimate a test chooses. */
class BlockIndexTestParams : public TestChainmanParams
{
public:
    void SetTxCountEstimate(const ChainTxData& data) { txCountEstimate = data; }
};

/** Restores real time when the test ends. */
struct BlockIndexTestMockTime {
    // A non-zero value freezes the clock at that second; the zero passed by the destructor
    // switches the mock off again.
    explicit BlockIndexTestMockTime(int64_t seconds) { SetMockTime(seconds); }
    ~BlockIndexTestMockTime() { SetMockTime(0); }
    // A copy would reset the clock in its own destructor while the original is still in scope, so
    // copying is ruled out.
    BlockIndexTestMockTime(const BlockIndexTestMockTime&) = delete;
    BlockIndexTestMockTime& operator=(const BlockIndexTestMockTime&) = delete;
};

// check_every is the frequency of the index check: 0 switches it off, 1 runs it at each call, and
// a larger n runs it about once in n calls.
ChainstateManager::Options BlockIndexTestOptions(TestChainmanEnv& env, int32_t check_every)
{
    ChainstateManager::Options options = env.Options();
    options.check_block_index = check_every;
    return options;
}

/** Marks the entries, lowest first, as received with one transaction each, as block acceptance does. */
void BlockIndexTestReceive(const std::vector<CBlockIndex*>& entries, int32_t& sequence) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    // Parents must come before children, because each count below is built on the parent's count.
    for (CBlockIndex* entry : entries) {
        entry->nTx = 1;
        entry->nStatus |= BLOCK_HAVE_DATA;
        entry->RaiseValidity(BLOCK_VALID_TRANSACTIONS);
        // An entry gets a chain count only when its parent has one, so a block that arrives ahead
        // of its parent keeps the count it had. Six entries from the genesis up get the counts 1
        // to 6.
        if (!entry->pprev || entry->pprev->m_chain_tx_count != 0) entry->m_chain_tx_count = (entry->pprev ? entry->pprev->m_chain_tx_count : 0) + 1;
        // The counter belongs to the caller, so numbering goes on across calls and later arrivals
        // get higher numbers.
        entry->nSequenceId = sequence++;
    }
}

/** Adds n entries with valid proof of work on top of from (the genesis first when null), their
 *  blocks written to the block files. */
std::vector<CBlockIndex*> BlockIndexTestStored(ChainstateManager& chainman, CBlockIndex* from, int n, uint32_t salt, int32_t& sequence)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    std::vector<CBlockIndex*> added;
    // from moves up to the entry just added, so each block extends the last one. A genesis added
    // for a null from counts towards n: n = 6 gives heights 0 to 5.
    while (static_cast<int>(added.size()) < n) {
        CBlock block;
        if (!from) {
            block = chainman.GetParams().GenesisBlock();
        } else {
            CBlockHeader header{TestChainmanHeader(from, salt)};
            // Grinding changes the nonce and with it the hash, so it has to be finished before the
            // header enters the index.
            EXPECT_TRUE(GrindHeaderNonce(header, chainman.GetConsensus()));
            // Assigning through the base class fills the header fields and leaves the block's
            // transaction list empty.
            static_cast<CBlockHeader&>(block) = header;
        }
        from = chainman.m_blockman.AddToBlockIndex(block, chainman.m_best_header);
        const FlatFilePos pos{chainman.m_blockman.WriteBlock(block, from->nHeight)};
        EXPECT_FALSE(pos.IsNull());
        // The entry has to carry the position of its block on disk before it is marked as having
        // data.
        from->nFile = pos.nFile;
        from->nDataOffset = pos.nPos;
        BlockIndexTestReceive({from}, sequence);
        // Entries in this set are the ones written by WriteBlockIndexDB. The set holds pointers,
        // so a change made to an entry before that write is saved too.
        chainman.m_blockman.m_dirty_index_entries.insert(from);
        added.push_back(from);
    }
    return added;
}

} // namespace

// A tree that passes is built first. Each breakage then changes one thing, must make the check
// report a failure, and is undone before the next one. An empty text from CheckFailureText means
// that no check failed.
TEST(BlockIndexCheck, ConsistentTreePassesAndEachBrokenInvariantStops)
{
    TestChainmanEnv env;
    auto chainman = env.Make(BlockIndexTestOptions(env, 1));
    LOCK(cs_main);
    Chainstate& cs = chainman->AddChainstate();
    int32_t sequence{1};
    const std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 6);
    // The fork leaves the chain at height 3, so fork[0] and fork[1] sit at heights 4 and 5 beside
    // chain[4] and chain[5]. Its blocks are not marked as received at first.
    const std::vector<CBlockIndex*> fork = TestChainmanExtend(*chainman, chain[3], 2, /*salt=*/7);
    BlockIndexTestReceive(chain, sequence);
    // The tip stays one below the top, which leaves chain[5] as a better block still to be
    // connected.
    cs.m_chain.RebuildToTip(chain[4]);
    for (CBlockIndex* entry : chain) cs.TryAddBlockIndexCandidate(entry);
    // All six entries were offered, but chain[0] to chain[3] have less work than the tip and are
    // not kept.
    ASSERT_EQ(cs.setBlockIndexCandidates, (std::set<CBlockIndex*, BlockIndexWorkOrder>{chain[4], chain[5]}));
    EXPECT_EQ(CheckFailureText([&] { chainman->CheckBlockIndex(); }), "");

    // A block of the fork arrives before its parent: it must be waiting for the parent's data.
    BlockIndexTestReceive({fork[1]}, sequence);
    fork[1]->m_chain_tx_count = 0;
    // The helper gave this entry number 7, after 1 to 6 for the chain. It goes back to the initial
    // value, so that the missing unlinked record is all that separates the failing check from the
    // passing one below.
    fork[1]->nSequenceId = SEQ_ID_INIT_FROM_DISK;
    EXPECT_NE(CheckFailureText([&] { chainman->CheckBlockIndex(); }), "");
    chainman->m_blockman.AddUnlinkedBlock(fork[1]);
    EXPECT_EQ(CheckFailureText([&] { chainman->CheckBlockIndex(); }), "");

    // All breakages share one tree, so undo must restore exactly what apply changed.
    struct Breakage {
        const char* what;
        std::function<void()> apply;
        std::function<void()> undo;
    };
    // The targets matter. chain[3] is stale because it has less work than the tip chain[4];
    // fork[0] has no block data, so undo data or an unlinked record is wrong for it; chain[2] goes
    // from count 3 to 4, no longer its parent's 2 plus its own 1. Unlinked records are keyed by
    // the parent, so the last undo looks up chain[3] and leaves the record of fork[1], kept under
    // fork[0], in place.
    const std::vector<Breakage> breakages{
        {"a candidate missing", [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { cs.setBlockIndexCandidates.erase(chain[5]); }, [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { cs.setBlockIndexCandidates.insert(chain[5]); }},
        {"a stale candidate", [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { cs.setBlockIndexCandidates.insert(chain[3]); }, [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { cs.setBlockIndexCandidates.erase(chain[3]); }},
        {"a failure flag without an invalid ancestor", [&] { chain[5]->nStatus |= BLOCK_FAILED_CHILD; },
         [&] { chain[5]->nStatus &= ~static_cast<uint32_t>(BLOCK_FAILED_CHILD); }},
        {"undo data without block data", [&] { fork[0]->nStatus |= BLOCK_HAVE_UNDO; },
         [&] { fork[0]->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_UNDO); }},
        {"a wrong chain transaction count", [&] { chain[2]->m_chain_tx_count += 1; }, [&] { chain[2]->m_chain_tx_count -= 1; }},
        {"a missing skip link", [&] { chain[3]->pskip = nullptr; }, [&] { chain[3]->LinkSkip(); }},
        {"a recorded block without data", [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { chainman->m_blockman.AddUnlinkedBlock(fork[0]); },
         [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { chainman->m_blockman.m_unlinked_blocks.erase(chainman->m_blockman.m_unlinked_blocks.find(chain[3])); }},
    };
    for (const Breakage& breakage : breakages) {
        breakage.apply();
        EXPECT_NE(CheckFailureText([&] { chainman->CheckBlockIndex(); }), "") << breakage.what;
        breakage.undo();
        // Passing again shows that the failure came from this breakage and that nothing leaks into
        // the next one.
        EXPECT_EQ(CheckFailureText([&] { chainman->CheckBlockIndex(); }), "") << breakage.what;
    }
}

TEST(BlockIndexCheck, EmptyChainAllowsOnlyTheGenesisEntry)
{
    TestChainmanEnv env;
    auto chainman = env.Make(BlockIndexTestOptions(env, 1));
    LOCK(cs_main);
    // No tip is set, so the active chain stays empty for the whole test.
    chainman->AddChainstate();
    const std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 1);
    EXPECT_EQ(CheckFailureText([&] { chainman->CheckBlockIndex(); }), "");
    TestChainmanExtend(*chainman, chain[0], 1);
    EXPECT_NE(CheckFailureText([&] { chainman->CheckBlockIndex(); }), "");
}

TEST(BlockIndexCheck, CheckFrequencyFollowsTheOption)
{
    // Each row holds the option, the number of calls and the allowed range of runs. For 1000,
    // 50,000 calls should give about 50 runs, and 20 to 100 leaves room for chance.
    for (const auto& [every, calls, low, high] : std::vector<std::tuple<int32_t, int, int, int>>{
             {0, 20'000, 0, 0}, {1, 1'000, 1'000, 1'000}, {1000, 50'000, 20, 100}}) {
        TestChainmanEnv env;
        auto chainman = env.Make(BlockIndexTestOptions(env, every));
        int runs{0};
        for (int i = 0; i < calls; ++i) runs += chainman->ShouldCheckBlockIndex();
        EXPECT_GE(runs, low) << every;
        EXPECT_LE(runs, high) << every;
    }
    // With 0 a broken tree goes unnoticed.
    TestChainmanEnv env;
    auto chainman = env.Make(BlockIndexTestOptions(env, 0));
    LOCK(cs_main);
    chainman->AddChainstate();
    // Several entries over an empty chain fail the check when it runs, as the test above shows, so
    // an empty text here means it was skipped.
    TestChainmanExtend(*chainman, nullptr, 3);
    EXPECT_EQ(CheckFailureText([&] { chainman->CheckBlockIndex(); }), "");
}

TEST(BlockIndexLoad, RebuildsCandidatesBestHeaderAndBestInvalid)
{
    TestChainmanEnv env;
    // Results are compared by hash, because the entries of the first manager are gone once its
    // scope ends.
    uint256 tip_hash, header_hash, invalid_hash, low_invalid_hash;
    std::set<uint256> candidate_hashes;
    {
        auto chainman = env.Make(BlockIndexTestOptions(env, 1));
        LOCK(cs_main);
        chainman->AddChainstate();
        int32_t sequence{1};
        const std::vector<CBlockIndex*> chain = BlockIndexTestStored(*chainman, nullptr, 6, 0, sequence);
        // A fork from height 2 with more work than the chain, invalid from its first block.
        const std::vector<CBlockIndex*> fork = BlockIndexTestStored(*chainman, chain[2], 4, 9, sequence);
        // Only the first fork block gets the flag. Its descendants have to be recognised as
        // invalid during the load, which is why fork[3] at height 6 is expected as the best
        // invalid block.
        fork[0]->nStatus |= BLOCK_FAILED_VALID;
        // A header beyond the chain, its block not received.
        CBlockHeader header{TestChainmanHeader(chain[5], 3)};
        ASSERT_TRUE(GrindHeaderNonce(header, chainman->GetConsensus()));
        CBlockIndex* beyond = chainman->m_blockman.AddToBlockIndex(header, chainman->m_best_header);
        // All six chain blocks are expected, since no tip exists after the load to rule out the
        // lower ones. The fork is left out as invalid and the header beyond the chain as lacking
        // its block.
        for (CBlockIndex* entry : chain) candidate_hashes.insert(entry->GetBlockHash());
        tip_hash = chain[5]->GetBlockHash();
        header_hash = beyond->GetBlockHash();
        invalid_hash = fork[3]->GetBlockHash();
        low_invalid_hash = fork[0]->GetBlockHash();
        ASSERT_TRUE(chainman->m_blockman.WriteBlockIndexDB());
    }

    auto chainman = env.Make(BlockIndexTestOptions(env, 1));
    LOCK(cs_main);
    Chainstate& cs = chainman->AddChainstate();
    ASSERT_TRUE(chainman->LoadBlockIndex());
    std::set<uint256> loaded_candidates;
    for (const CBlockIndex* entry : cs.setBlockIndexCandidates) loaded_candidates.insert(entry->GetBlockHash());
    EXPECT_EQ(loaded_candidates, candidate_hashes);
    // The set of hashes would merge two entries with the same hash; comparing sizes rules that
    // out.
    EXPECT_EQ(cs.setBlockIndexCandidates.size(), candidate_hashes.size());
    ASSERT_NE(chainman->m_best_header, nullptr);
    EXPECT_EQ(chainman->m_best_header->GetBlockHash(), header_hash);
    ASSERT_NE(chainman->m_best_invalid_block, nullptr);
    EXPECT_EQ(chainman->m_best_invalid_block->GetBlockHash(), invalid_hash);
    EXPECT_NE(chainman->m_blockman.LookupBlockIndex(low_invalid_hash)->nStatus & BLOCK_FAILED_VALID, 0U);

    // With the chain at its tip the loaded tree passes the check.
    cs.m_chain.RebuildToTip(chainman->m_blockman.LookupBlockIndex(tip_hash));
    // Pruning needs the tip in place: it drops the candidates with less work than the tip, which
    // the check would otherwise report as stale.
    cs.PruneBlockIndexCandidates();
    EXPECT_EQ(CheckFailureText([&] { chainman->CheckBlockIndex(); }), "");

    // An interrupt stops a load.
    chainman.reset();
    auto again = env.Make(BlockIndexTestOptions(env, 1));
    again->AddChainstate();
    ASSERT_TRUE(env.interrupt());
    EXPECT_FALSE(again->LoadBlockIndex());
    // The signal belongs to env and stays raised until it is reset.
    ASSERT_TRUE(env.interrupt.Reset());
}

TEST(BlockIndexBestHeader, RecomputeSkipsFailedEntriesAndKeepsTies)
{
    TestChainmanEnv env;
    auto chainman = env.Make(BlockIndexTestOptions(env, 0));
    LOCK(cs_main);
    Chainstate& cs = chainman->AddChainstate();
    const std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 4);
    // fork[0] is at height 3 beside chain[3], and fork[1] at height 4 is above everything else.
    const std::vector<CBlockIndex*> fork = TestChainmanExtend(*chainman, chain[2], 2, /*salt=*/5);

    chainman->m_best_header = nullptr;
    chainman->RecomputeBestHeader();
    EXPECT_EQ(chainman->m_best_header, fork[1]) << "the most work wins without a chain";
    fork[1]->nStatus |= BLOCK_FAILED_VALID;
    chainman->RecomputeBestHeader();
    // fork[0] has the work of chain[3]: without a tip either may win.
    ASSERT_NE(chainman->m_best_header, nullptr);
    EXPECT_EQ(chainman->m_best_header->nChainWork, chain[3]->nChainWork);
    // With the chain at chain[3] the tie keeps the tip, whatever the order of the index.
    cs.m_chain.RebuildToTip(chain[3]);
    chainman->RecomputeBestHeader();
    EXPECT_EQ(chainman->m_best_header, chain[3]);
    fork[0]->nStatus |= BLOCK_FAILED_VALID;
    chain[3]->nStatus |= BLOCK_FAILED_VALID;
    // Both entries at height 3 are now flagged, as fork[1] already was. The tip moves down with
    // them so that the chain holds no failed entry, leaving chain[2] as the best.
    cs.m_chain.RebuildToTip(chain[2]);
    chainman->RecomputeBestHeader();
    EXPECT_EQ(chainman->m_best_header, chain[2]);
}

TEST(BlockIndexProgress, GuessFromTheTransactionEstimate)
{
    BlockIndexTestMockTime mock{1'900'000'000};
    BlockIndexTestParams params;
    // The estimate is dated 365 days, or 31,536,000 seconds, before the mocked time. At 0.1
    // transactions a second that adds 3,153,600 expected transactions.
    params.SetTxCountEstimate({.nTimestamp = 1'900'000'000 - 365 * 24 * 3600, .nChainTxCount = 1'000'000, .dTxPerSecond = 0.1});
    TestChainmanEnv env;
    fs::create_directories(env.dir / "blocks");
    // This manager is built directly to take its own chain parameters, so the blocks directory is
    // created by hand beforehand.
    ChainstateManager chainman{env.interrupt, ChainstateManager::Options{.chainparams = params, .datadir = env.dir.path(),
                                                                         .notifications = env.notifications,
                                                                         .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20},
                               env.BlockmanOptions()};
    LOCK(cs_main);
    LogCapture log;
    // The message about the unset count is expected under this category, so it is enabled before
    // the calls and disabled at the end, as the logger is shared.
    GetLogger().EnableCategory(VLog::VALIDATION);
    EXPECT_EQ(chainman.GuessVerificationProgress(nullptr), 0.0);
    CBlockIndex entry;
    entry.nHeight = 7;
    EXPECT_EQ(chainman.GuessVerificationProgress(&entry), 0.0);
    EXPECT_TRUE(log.Contains("Block 7 has unset m_chain_tx_count. Unable to estimate verification progress."));

    // At the estimate's count a year after its time: 1,000,000 of 1,000,000 + 3,153,600.
    entry.m_chain_tx_count = 1'000'000;
    EXPECT_DOUBLE_EQ(chainman.GuessVerificationProgress(&entry), 1'000'000.0 / 4'153'600.0);
    // Far beyond it with a recent block time: close to 1, never above.
    entry.m_chain_tx_count = 50'000'000;
    entry.nTime = 1'900'000'000 - 10;
    // Above the estimate's count, the time still to cover runs from the block's own time: 10
    // seconds at 0.1 a second add one transaction to the total.
    EXPECT_DOUBLE_EQ(chainman.GuessVerificationProgress(&entry), 50'000'000.0 / 50'000'001.0);
    entry.nTime = 1'900'000'100;
    // The block time is 100 seconds ahead of the clock, which would take 10 off the total and push
    // the ratio above 1; the result is capped.
    EXPECT_EQ(chainman.GuessVerificationProgress(&entry), 1.0);
    GetLogger().DisableCategory(VLog::VALIDATION);
}
