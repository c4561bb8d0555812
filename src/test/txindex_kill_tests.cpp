// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chain.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <primitives/block.h>
#include <sync.h>
#include <test/util/killed_child.h>
#include <test/util/tempdir.h>
#include <test/util/txindex_node.h>
#include <uint256.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

/** Where the child is when it reports, so that the parent kills it right there. */
enum class TxIndexKillPoint {
    AFTER_TIMED_COMMIT, //!< the sync loop has just committed at a 30-second report
    BETWEEN_APPEND_AND_COMMIT,
    AFTER_FINAL_COMMIT, //!< the sync loop's last commit is done, with unflushed blocks below the tip
    DURING_REWIND,
    RANDOM, //!< reported at the start; the kill comes after a seeded delay
};

/** A transaction index whose hooks call back into the child's script. */
class TxIndexKillProbe : public TxIndex
{
public:
    using TxIndex::TxIndex;
    // A notification already running when the index unregisters must end before the index goes.
    ~TxIndexKillProbe() override
    {
        Interrupt();
        Stop();
        m_chain->context()->validation_signals->SyncWithValidationInterfaceQueue();
    }
    std::function<void(int height)> on_append;
    std::function<void()> on_rewind;
    std::atomic<int> first_appended{-1};

protected:
    bool CustomAppend(const interfaces::BlockInfo& block) override
    {
        int expected{-1};
        first_appended.compare_exchange_strong(expected, block.height);
        if (on_append) on_append(block.height);
        return TxIndex::CustomAppend(block);
    }
    bool CustomRewind(const interfaces::BlockRef& current_tip, const interfaces::BlockRef& new_tip) override
    {
        if (on_rewind) on_rewind();
        return TxIndex::CustomRewind(current_tip, new_tip);
    }
};

[[noreturn]] void TxIndexKillChildFail(int code) { _exit(code); }

bool TxIndexKillWait(const std::function<bool()>& pred)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

/**
 * The child: the node restarts over the data directory, builds the index while it mines blocks
 * that are flushed only now and then, reorganises once while synced, and reports when it reaches
 * the kill point.
 */
void TxIndexKillChild(const fs::path& datadir, TxIndexKillPoint point, const std::function<void(uint32_t)>& report)
{
    TxIndexTestNode n{datadir};
    if (!n.Load()) TxIndexKillChildFail(3);
    bool reported{false};
    const auto report_once{[&] {
        if (!reported) report(1);
        reported = true;
    }};
    if (point == TxIndexKillPoint::RANDOM) report_once();

    const std::chrono::milliseconds clock_start{std::chrono::hours{500}};
    MockSteadyClock::SetMockTime(clock_start);
    auto index{std::make_unique<TxIndexKillProbe>(interfaces::CreateChainInterface(n.node), 1 << 20)};
    int appended{0};
    index->on_append = [&](int height) {
        ++appended;
        if (appended == 3) MockSteadyClock::SetMockTime(clock_start + std::chrono::seconds{31});
        // The block after the one that committed: the timed commit is done.
        if (appended == 4 && point == TxIndexKillPoint::AFTER_TIMED_COMMIT) report_once();
        if (appended == 2 && point == TxIndexKillPoint::BETWEEN_APPEND_AND_COMMIT) report_once();
        (void)height;
    };
    index->on_rewind = [&] {
        if (point == TxIndexKillPoint::DURING_REWIND) {
            report_once();
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
    };
    // Blocks mined since the last flush: the block index on disk does not know them yet.
    if (!n.Mine(3)) TxIndexKillChildFail(6);
    if (!index->Init()) TxIndexKillChildFail(4);
    if (!index->StartBackgroundSync()) TxIndexKillChildFail(5);
    if (point != TxIndexKillPoint::AFTER_FINAL_COMMIT) {
        // More blocks keep coming while the index catches up; only some are flushed.
        for (int i = 0; i < 6; ++i) {
            if (!n.Mine(1)) TxIndexKillChildFail(6);
            if (i == 2) n.Flush();
        }
    }
    if (!TxIndexKillWait([&] { return index->GetSummary().synced; })) TxIndexKillChildFail(7);
    // The loop's last commit is behind it; the tip has not been flushed.
    if (point == TxIndexKillPoint::AFTER_FINAL_COMMIT) report_once();
    if (!n.Mine(1)) TxIndexKillChildFail(6);
    n.Flush();
    if (!index->BlockUntilSyncedToCurrentChain()) TxIndexKillChildFail(8);
    if (!n.Mine(1)) TxIndexKillChildFail(6);
    if (!index->BlockUntilSyncedToCurrentChain()) TxIndexKillChildFail(8);

    // A reorganisation while synced: a longer branch from two blocks below the tip.
    const CBlockIndex* fork{n.Tip()->GetAncestor(n.Tip()->nHeight - 2)};
    if (!n.Mine(3, fork, /*salt=*/static_cast<int64_t>(n.Tip()->nHeight))) TxIndexKillChildFail(6);
    if (!index->BlockUntilSyncedToCurrentChain()) TxIndexKillChildFail(8);
    n.Flush();
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    report_once();
    index->Interrupt();
    index->Stop();
    index.reset();
    MockSteadyClock::SetMockTime(std::chrono::milliseconds{0});
}

/** The child part: args are the data directory and the kill point's number. */
void TxIndexKillChildPart(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 2) TxIndexKillChildFail(2);
    TxIndexKillChild(fs::u8path(args[0]), static_cast<TxIndexKillPoint>(std::stoi(args[1])), report);
}
const ChildPartRegistration TX_INDEX_KILL_CHILD{"TxIndexKill.Child", &TxIndexKillChildPart};

/** The parent's check after a kill: start, resume and end with every active transaction found. */
void TxIndexKillCheckRestart(const fs::path& datadir, const std::string& what)
{
    TxIndexTestNode n{datadir};
    ASSERT_TRUE(n.Load()) << what;
    auto index{std::make_unique<TxIndexKillProbe>(interfaces::CreateChainInterface(n.node), 1 << 20)};
    ASSERT_TRUE(index->Init()) << what;
    EXPECT_FALSE(n.UiShown("Please rebuild the index")) << what;
    const IndexSummary before{index->GetSummary()};
    const bool resumed_on_chain{before.best_block_height > 0 && n.At(before.best_block_height) &&
                                n.At(before.best_block_height)->GetBlockHash() == before.best_block_hash};
    ASSERT_TRUE(index->StartBackgroundSync());
    ASSERT_TRUE(TxIndexKillWait([&] { return index->GetSummary().synced; })) << what;
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    // It went on from its stored block, not from genesis.
    if (resumed_on_chain) {
        const int first{index->first_appended.load()};
        EXPECT_TRUE(first == -1 || first == before.best_block_height + 1) << what << " first=" << first;
    }
    EXPECT_EQ(index->GetSummary().best_block_hash, n.Tip()->GetBlockHash()) << what;

    // Every transaction of the active chain is found, in its block. One exception: a rewind is not
    // committed and removes no records, so after a kill between the reorganisation's appends and the
    // flush that would have made the new branch active, a transaction the two branches share may
    // still lead to the other branch's block, as a record of a disconnected block does until its
    // txid is written again. Such a record must name a block off the active chain and read back the
    // same transaction.
    size_t checked{0};
    for (int height = 1; height <= n.Tip()->nHeight; ++height) {
        const CBlockIndex* block_index{n.At(height)};
        CBlock block;
        ASSERT_TRUE(n.Chainman().m_blockman.ReadBlock(block, *block_index));
        for (const CTransactionRef& tx : block.vtx) {
            uint256 found_block;
            CTransactionRef found;
            ASSERT_TRUE(index->FindTx(tx->GetHash().ToUint256(), found_block, found)) << what << " height " << height;
            ASSERT_TRUE(found);
            EXPECT_EQ(found->GetHash(), tx->GetHash()) << what << " height " << height;
            if (found_block != block_index->GetBlockHash()) {
                const CBlockIndex* other{WITH_LOCK(cs_main, return n.Chainman().m_blockman.LookupBlockIndex(found_block))};
                EXPECT_TRUE(other == nullptr || !WITH_LOCK(cs_main, return n.Chainman().ActiveChain().Includes(other)))
                    << what << " height " << height;
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, static_cast<size_t>(n.Tip()->nHeight));
    index->Stop();
}

} // namespace

TEST(TxIndexKill, KilledChildRestartsWithoutRebuildAndMatchesUnkilledBuild)
{
    ::TempDir dir{"tw_txindex_kill"};
    const fs::path datadir{dir.path()};
    {
        TxIndexTestNode n{datadir};
        ASSERT_TRUE(n.Load());
        ASSERT_TRUE(n.Mine(COINBASE_MATURITY + 4));
        n.Flush();
    }

    struct Case {
        TxIndexKillPoint point;
        std::chrono::microseconds delay;
        std::string name;
    };
    std::vector<Case> cases{
        {TxIndexKillPoint::AFTER_TIMED_COMMIT, std::chrono::microseconds{0}, "after a 30-second commit"},
        {TxIndexKillPoint::BETWEEN_APPEND_AND_COMMIT, std::chrono::microseconds{0}, "between append and commit"},
        {TxIndexKillPoint::AFTER_FINAL_COMMIT, std::chrono::microseconds{0}, "after the final commit"},
        {TxIndexKillPoint::DURING_REWIND, std::chrono::microseconds{2000}, "during a rewind"},
    };
    for (const uint32_t seed : {11u, 29u, 47u}) {
        std::mt19937 rng{seed};
        const auto delay{std::chrono::microseconds{std::uniform_int_distribution<int>{0, 60'000}(rng)}};
        cases.push_back({TxIndexKillPoint::RANDOM, delay, "at random, seed " + std::to_string(seed)});
    }

    for (const Case& c : cases) {
        const ChildCall call{.part = "TxIndexKill.Child", .args = {fs::PathToString(datadir), std::to_string(static_cast<int>(c.point))}};
        const KilledChild killed{RunAndKillChild(call, /*reports_before_kill=*/1, c.delay)};
        EXPECT_EQ(killed.last_report, 1u) << c.name;
        TxIndexKillCheckRestart(datadir, c.name);
        if (::testing::Test::HasFatalFailure()) return;
    }
}
