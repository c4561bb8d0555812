// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chain.h>
#include <flatfile.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/blockfilterindex.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <test/util/txindex_node.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum class BlockFilterKillPoint {
    //! The sync loop committed at a 30-second report and appended more blocks since.
    DURING_CATCH_UP,
    //! A reorganisation rewound the committed tip and appended the new branch over its height entries.
    AFTER_REWIND_BEFORE_COMMIT,
};

/** A filter index that runs the child's script after each append. */
class BlockFilterKillProbe : public BlockFilterIndexProbe
{
public:
    using BlockFilterIndexProbe::BlockFilterIndexProbe;
    std::function<void(int height)> after_append;

protected:
    bool CustomAppend(const interfaces::BlockInfo& block) override
    {
        const bool ok{BlockFilterIndex::CustomAppend(block)};
        if (ok && after_append) after_append(block.height);
        return ok;
    }
};

[[noreturn]] void BlockFilterKillChildFail(int code) { _exit(code); }

[[noreturn]] void BlockFilterKillChildHold()
{
    while (true) std::this_thread::sleep_for(std::chrono::seconds{1});
}

void BlockFilterKillChild(const fs::path& datadir, BlockFilterKillPoint point, const std::function<void(uint32_t)>& report)
{
    TxIndexTestNode n{datadir};
    if (!n.Load()) BlockFilterKillChildFail(3);
    const std::chrono::milliseconds clock_start{std::chrono::hours{500}};
    MockSteadyClock::SetMockTime(clock_start);
    // A new index over the files a killed run left: they are written over from the start.
    auto index{std::make_unique<BlockFilterKillProbe>(interfaces::CreateChainInterface(n.node), BlockFilterType::BASIC, 1 << 20,
                                                      /*f_memory=*/false, /*f_wipe=*/true)};
    std::atomic<bool> held{false};

    if (point == BlockFilterKillPoint::DURING_CATCH_UP) {
        int appended{0};
        index->after_append = [&](int) {
            ++appended;
            // The commit after the 5th block, then three more blocks that no commit covers.
            if (appended == 5) MockSteadyClock::SetMockTime(clock_start + std::chrono::seconds{31});
            if (appended == 8) {
                report(1);
                BlockFilterKillChildHold();
            }
        };
        if (!index->Init() || !index->StartBackgroundSync()) BlockFilterKillChildFail(4);
        BlockFilterKillChildHold();
    }

    if (!index->Init() || !index->StartBackgroundSync()) BlockFilterKillChildFail(4);
    if (!BlockFilterIndexWaitFor([&] { return index->GetSummary().synced; })) BlockFilterKillChildFail(5);
    // Committed at the tip T.
    n.Flush();
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    const int tip_height{n.Tip()->nHeight};
    index->after_append = [&](int height) {
        if (height == tip_height + 1) {
            held = true;
            BlockFilterKillChildHold();
        }
    };
    // A longer branch from T - 2: the rewind keeps T - 1 and T under their hashes, then the new
    // branch overwrites their height entries. The chainstate reaches disk; the index does not commit.
    if (!n.Mine(3, n.At(tip_height - 2), /*salt=*/static_cast<int64_t>(tip_height))) BlockFilterKillChildFail(6);
    if (!BlockFilterIndexWaitFor([&] { return held.load(); })) BlockFilterKillChildFail(7);
    n.Flush();
    report(1);
    BlockFilterKillChildHold();
}

/** The child part: args are the data directory and the kill point's number. */
void BlockFilterKillChildPart(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 2) BlockFilterKillChildFail(2);
    BlockFilterKillChild(fs::u8path(args[0]), static_cast<BlockFilterKillPoint>(std::stoi(args[1])), report);
}
const ChildPartRegistration BLOCK_FILTER_KILL_CHILD{"BlockFilterIndexKill.Child", &BlockFilterKillChildPart};

} // namespace

TEST(BlockFilterIndexKill, RestartAfterAKillEndsAsAnUnkilledBuild)
{
    ::TempDir dir{"tw_bfi_kill"};
    const fs::path datadir{dir.path()};
    {
        TxIndexTestNode n{datadir};
        ASSERT_TRUE(n.Load());
        ASSERT_TRUE(n.Mine(12));
        n.Flush();
    }

    struct Case {
        BlockFilterKillPoint point;
        std::string name;
    };
    const std::vector<Case> cases{
        {BlockFilterKillPoint::DURING_CATCH_UP, "during catch-up"},
        {BlockFilterKillPoint::AFTER_REWIND_BEFORE_COMMIT, "between a rewind and the next commit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildCall call{.part = "BlockFilterIndexKill.Child",
                             .args = {fs::PathToString(datadir), std::to_string(static_cast<int>(c.point))}};
        const KilledChild killed{RunAndKillChildOnReport(call, [](uint32_t r) { return r == 1; }, std::chrono::microseconds{0})};
        ASSERT_EQ(killed.last_report, 1U) << "child status " << killed.status;

        TxIndexTestNode n{datadir};
        ASSERT_TRUE(n.Load());
        LogCapture log;
        {
            auto index{std::make_unique<BlockFilterIndexProbe>(interfaces::CreateChainInterface(n.node), BlockFilterType::BASIC, 1 << 20)};
            ASSERT_TRUE(index->Init()) << log.Text();
            EXPECT_FALSE(log.Contains("index may be corrupted")) << log.Text();
            ASSERT_TRUE(index->StartBackgroundSync());
            ASSERT_TRUE(BlockFilterIndexWaitFor([&] { return index->GetSummary().synced; }));
            ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
            EXPECT_EQ(index->GetSummary().best_block_hash, n.Tip()->GetBlockHash());
            BlockFilterIndexExpectChain(*index, n, c.name);
            if (c.point == BlockFilterKillPoint::AFTER_REWIND_BEFORE_COMMIT) {
                // It rewound again from the stored tip, which the first rewind had kept.
                EXPECT_TRUE(log.Contains("basic block filter index is enabled at height " + std::to_string(n.Tip()->nHeight)));
            }
        }
        if (c.point == BlockFilterKillPoint::DURING_CATCH_UP) {
            // The uncommitted records were written again in place: the file is an unkilled build's.
            const BlockFilterIndexExpected expected{BlockFilterIndexExpectedChain(n, BlockFilterType::BASIC)};
            DataStream records;
            for (const BlockFilter& filter : expected.filters) records << filter.GetBlockHash() << filter.GetEncodedFilter();
            const fs::path file{g_args_manager.DataDirPath(true) / "indexes" / "blockfilter" / "basic" / "fltr00000.dat"};
            AutoFile in{std::fopen(fs::PathToString(file).c_str(), "rb")};
            ASSERT_FALSE(in.IsNull());
            std::vector<std::byte> bytes(records.size());
            in.read(bytes);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), records.begin(), records.end()));
        }
    }
    MockSteadyClock::SetMockTime(std::chrono::milliseconds{0});
}
