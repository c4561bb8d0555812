// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chain.h>
#include <consensus/consensus.h>
#include <index/coinstatsindex.h>
#include <interfaces/chain.h>
#include <kernel/coinstats.h>
#include <sync.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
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
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

/** Where the child is when it reports, so that the parent kills it right there. */
enum class CoinStatsKillPoint {
    DURING_CATCH_UP,           //!< the sync loop has committed at a 30-second report and goes on appending
    BETWEEN_APPEND_AND_COMMIT, //!< synced, with blocks appended since the last commit
    DURING_REWIND,             //!< the abandoned records are copied and the state reversed; nothing appended on the new branch
};

/** The coin statistics index with hooks that call back into the child's script. */
class CoinStatsKillProbe : public CoinStatsIndex
{
public:
    using CoinStatsIndex::CoinStatsIndex;
    // A notification already running when the index unregisters must end before the index goes.
    ~CoinStatsKillProbe() override
    {
        Interrupt();
        Stop();
        m_chain->context()->validation_signals->SyncWithValidationInterfaceQueue();
    }
    std::function<void()> on_append;
    std::function<void()> after_rewind;

protected:
    bool CustomAppend(const interfaces::BlockInfo& block) override
    {
        const bool ok{CoinStatsIndex::CustomAppend(block)};
        if (on_append) on_append();
        return ok;
    }
    bool CustomRewind(const interfaces::BlockRef& current_tip, const interfaces::BlockRef& new_tip) override
    {
        const bool ok{CoinStatsIndex::CustomRewind(current_tip, new_tip)};
        if (after_rewind) after_rewind();
        return ok;
    }
};

[[noreturn]] void CoinStatsKillChildFail(int code) { _exit(code); }

bool CoinStatsKillWait(const std::function<bool()>& pred)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

/**
 * The child: the node restarts over the data directory, the index catches up over blocks only some
 * of which are flushed, follows a few more while synced, then a reorganisation; it reports when it
 * reaches the kill point and waits there.
 */
void CoinStatsKillChild(const fs::path& datadir, CoinStatsKillPoint point, const std::function<void(uint32_t)>& report)
{
    TxIndexTestNode n{datadir};
    if (!n.Load()) CoinStatsKillChildFail(3);
    n.txs_per_block = 2;
    const auto stop_here{[&](CoinStatsKillPoint at) {
        if (point != at) return;
        report(1);
        std::this_thread::sleep_for(std::chrono::seconds{10});
        CoinStatsKillChildFail(9);
    }};

    const std::chrono::milliseconds clock_start{std::chrono::hours{500}};
    MockSteadyClock::SetMockTime(clock_start);
    auto index{std::make_unique<CoinStatsKillProbe>(interfaces::CreateChainInterface(n.node), 1 << 20)};
    int appended{0};
    index->on_append = [&] {
        ++appended;
        // The third append commits at a 30-second report; the kill comes with the fifth.
        if (appended == 3) MockSteadyClock::SetMockTime(clock_start + std::chrono::seconds{31});
        if (appended == 5) stop_here(CoinStatsKillPoint::DURING_CATCH_UP);
    };
    index->after_rewind = [&] { stop_here(CoinStatsKillPoint::DURING_REWIND); };
    if (!n.Mine(3)) CoinStatsKillChildFail(6);
    if (!index->Init()) CoinStatsKillChildFail(4);
    if (!index->StartBackgroundSync()) CoinStatsKillChildFail(5);
    if (!CoinStatsKillWait([&] { return index->GetSummary().synced; })) CoinStatsKillChildFail(7);

    if (!n.Mine(2)) CoinStatsKillChildFail(6);
    n.Flush();
    if (!n.Mine(2)) CoinStatsKillChildFail(6);
    if (!index->BlockUntilSyncedToCurrentChain()) CoinStatsKillChildFail(8);
    stop_here(CoinStatsKillPoint::BETWEEN_APPEND_AND_COMMIT);

    // A longer branch from below the last commit.
    const CBlockIndex* fork{n.Tip()->GetAncestor(n.Tip()->nHeight - 3)};
    if (!n.Mine(5, fork, /*salt=*/static_cast<int64_t>(n.Tip()->nHeight))) CoinStatsKillChildFail(6);
    if (!index->BlockUntilSyncedToCurrentChain()) CoinStatsKillChildFail(8);
    CoinStatsKillChildFail(10);
}

/** The child part: args are the data directory and the kill point's number. */
void CoinStatsKillChildPart(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 2) CoinStatsKillChildFail(2);
    CoinStatsKillChild(fs::u8path(args[0]), static_cast<CoinStatsKillPoint>(std::stoi(args[1])), report);
}
const ChildPartRegistration COIN_STATS_KILL_CHILD{"CoinStatsIndexKill.Child", &CoinStatsKillChildPart};

/** The parent's check after a kill: the index starts from its committed state, which is an unkilled
 *  build's record of that block, and ends with an unkilled build's records for every block. */
void CoinStatsKillCheckRestart(const fs::path& datadir, const std::string& what)
{
    TxIndexTestNode n{datadir};
    ASSERT_TRUE(n.Load()) << what;
    LogCapture log;
    auto reference{std::make_unique<CoinStatsKillProbe>(interfaces::CreateChainInterface(n.node), 1 << 20, /*f_memory=*/true)};
    ASSERT_TRUE(reference->Init());
    ASSERT_TRUE(reference->StartBackgroundSync());
    ASSERT_TRUE(CoinStatsKillWait([&] { return reference->GetSummary().synced; })) << what;

    auto index{std::make_unique<CoinStatsKillProbe>(interfaces::CreateChainInterface(n.node), 1 << 20)};
    ASSERT_TRUE(index->Init()) << what << "\n" << log.Text();
    EXPECT_FALSE(n.UiShown("Please rebuild the index")) << what;
    EXPECT_FALSE(log.Contains("index may be corrupted")) << what;
    const IndexSummary start{index->GetSummary()};
    const CBlockIndex* start_block{n.Lookup(start.best_block_hash)};
    ASSERT_NE(start_block, nullptr) << what;
    if (n.At(start_block->nHeight) == start_block) {
        const std::optional<kernel::CCoinsStats> a{index->LookUpStats(*start_block)};
        const std::optional<kernel::CCoinsStats> b{reference->LookUpStats(*start_block)};
        ASSERT_TRUE(a && b) << what;
        EXPECT_EQ(a->set_hash, b->set_hash) << what;
        EXPECT_EQ(a->total_unspendable_amount, b->total_unspendable_amount) << what;
    }
    ASSERT_TRUE(index->StartBackgroundSync());
    ASSERT_TRUE(CoinStatsKillWait([&] { return index->GetSummary().synced; })) << what;
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    EXPECT_EQ(index->GetSummary().best_block_hash, n.Tip()->GetBlockHash()) << what;
    for (int height = 0; height <= n.Tip()->nHeight; ++height) {
        const std::optional<kernel::CCoinsStats> a{index->LookUpStats(*n.At(height))};
        const std::optional<kernel::CCoinsStats> b{reference->LookUpStats(*n.At(height))};
        ASSERT_TRUE(a && b) << what << " height " << height;
        EXPECT_EQ(a->hashBlock, b->hashBlock) << what << " height " << height;
        EXPECT_EQ(a->set_hash, b->set_hash) << what << " height " << height;
        EXPECT_EQ(a->output_count, b->output_count) << what << " height " << height;
        EXPECT_EQ(a->bogo_size, b->bogo_size) << what << " height " << height;
        EXPECT_EQ(a->total_amount, b->total_amount) << what << " height " << height;
        EXPECT_EQ(a->total_subsidy, b->total_subsidy) << what << " height " << height;
        EXPECT_EQ(a->total_unspendable_amount, b->total_unspendable_amount) << what << " height " << height;
        EXPECT_EQ(a->total_prevout_spent, b->total_prevout_spent) << what << " height " << height;
        EXPECT_EQ(a->total_unspendables_unclaimed_rewards, b->total_unspendables_unclaimed_rewards) << what << " height " << height;
    }
    index.reset();
    reference.reset();
}

} // namespace

TEST(CoinStatsIndexKill, KilledChildRestartsFromCommittedStateAndMatchesUnkilledBuild)
{
    ::TempDir dir{"tw_coinstats_kill"};
    const fs::path datadir{dir.path()};
    {
        TxIndexTestNode n{datadir};
        ASSERT_TRUE(n.Load());
        n.txs_per_block = 2;
        ASSERT_TRUE(n.Mine(COINBASE_MATURITY + 4));
        n.Flush();
    }
    struct Case {
        CoinStatsKillPoint point;
        std::string name;
    };
    const std::vector<Case> cases{
        {CoinStatsKillPoint::DURING_CATCH_UP, "during catch-up after a timed commit"},
        {CoinStatsKillPoint::BETWEEN_APPEND_AND_COMMIT, "between an append and the next commit"},
        {CoinStatsKillPoint::DURING_REWIND, "during a rewind"},
    };
    for (const Case& c : cases) {
        const ChildCall call{.part = "CoinStatsIndexKill.Child", .args = {fs::PathToString(datadir), std::to_string(static_cast<int>(c.point))}};
        const KilledChild killed{RunAndKillChild(call, /*reports_before_kill=*/1, std::chrono::microseconds{0})};
        EXPECT_EQ(killed.last_report, 1u) << c.name;
        CoinStatsKillCheckRestart(datadir, c.name);
        if (::testing::Test::HasFatalFailure()) return;
    }
}
