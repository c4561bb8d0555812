// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <blockfilter.h>
#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <dbwrapper.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <init.h>
#include <interfaces/chain.h>
#include <kernel/coinstats.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <test/util/blockfilterindex.h>
#include <test/util/file_damage.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <test/util/txindex_node.h>
#include <test/util/wait.h>
#include <uint256.h>
#include <util/fs.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

/** Fails every batch write of one database while armed, and counts the writes it is asked about. */
class IndexWriteFailer
{
public:
    explicit IndexWriteFailer(fs::path db_path) : m_db_path{std::move(db_path)}
    {
        SetDBWriteTestHook([this](const fs::path& path) {
            if (path != m_db_path) return false;
            ++writes;
            return armed.load();
        });
    }
    ~IndexWriteFailer() { SetDBWriteTestHook({}); }
    IndexWriteFailer(const IndexWriteFailer&) = delete;
    IndexWriteFailer& operator=(const IndexWriteFailer&) = delete;

    std::atomic<bool> armed{false};
    std::atomic<int> writes{0};

private:
    const fs::path m_db_path;
};

/** One of the node's indexes: its name, its database and what it must answer once complete. */
struct IndexWriteFailureKind {
    std::string name;
    //! Below the network's data directory.
    fs::path db_dir;
    //! Whether its rewind writes to the database (the transaction index's keeps every record).
    bool rewind_writes;
    std::function<std::unique_ptr<BaseIndex>(TxIndexTestNode&)> make;
    std::function<void(BaseIndex&, TxIndexTestNode&)> expect_complete;
    //! Turns the option that makes start-up create the index on or off.
    std::function<void(bool)> enable;
};

std::vector<IndexWriteFailureKind> IndexWriteFailureKinds()
{
    const auto chain{[](TxIndexTestNode& n) { return interfaces::CreateChainInterface(n.node); }};
    return {
        {"txindex", fs::path{"indexes"} / "txindex", false,
         [chain](TxIndexTestNode& n) -> std::unique_ptr<BaseIndex> { return std::make_unique<TxIndex>(chain(n), 1 << 20); },
         [](BaseIndex& index, TxIndexTestNode& n) {
             for (const auto& [txid, block_hash] : n.tx_blocks) {
                 uint256 found_block;
                 CTransactionRef tx;
                 ASSERT_TRUE(static_cast<TxIndex&>(index).FindTx(txid, found_block, tx)) << txid.ToString();
                 EXPECT_EQ(found_block, block_hash) << txid.ToString();
             }
         },
         [](bool on) { g_args_manager.ForceSetting("-txindex", on); }},
        {"basic block filter index", fs::path{"indexes"} / "blockfilter" / "basic" / "db", true,
         [chain](TxIndexTestNode& n) -> std::unique_ptr<BaseIndex> {
             return std::make_unique<BlockFilterIndex>(chain(n), BlockFilterType::BASIC, 1 << 20);
         },
         [](BaseIndex& index, TxIndexTestNode& n) { BlockFilterIndexExpectChain(static_cast<BlockFilterIndex&>(index), n, "after the restart"); },
         [](bool on) { g_enabled_filter_types = on ? std::set<BlockFilterType>{BlockFilterType::BASIC} : std::set<BlockFilterType>{}; }},
        {"coinstatsindex", fs::path{"indexes"} / "coinstats" / "db", true,
         [chain](TxIndexTestNode& n) -> std::unique_ptr<BaseIndex> { return std::make_unique<CoinStatsIndex>(chain(n), 1 << 20); },
         [](BaseIndex& index, TxIndexTestNode& n) {
             n.Flush();
             CCoinsView* view{WITH_LOCK(cs_main, return &n.Chainman().ActiveChainstate().CoinsDB())};
             const std::optional<kernel::CCoinsStats> coins{
                 kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MUHASH, view, n.Chainman().m_blockman)};
             const std::optional<kernel::CCoinsStats> stored{static_cast<CoinStatsIndex&>(index).LookUpStats(*n.Tip())};
             ASSERT_TRUE(coins && stored);
             EXPECT_EQ(stored->set_hash, coins->set_hash);
             EXPECT_EQ(stored->output_count, coins->output_count);
             EXPECT_EQ(stored->total_amount, coins->total_amount);
         },
         [](bool on) { g_args_manager.ForceSetting("-coinstatsindex", on); }},
    };
}

/** Where the write fails. */
enum class IndexWriteFailurePoint {
    SYNC_APPEND,      //!< the sync thread appends a block while catching up
    CONNECTED_APPEND, //!< the synced index appends a connected block
    REWIND,           //!< the synced index rewinds for a reorganisation
    FLUSH_COMMIT,     //!< the synced index commits at a chainstate flush
};

//! The index unregistered, its thread joined and the notifications queued so far run, then gone.
void IndexWriteFailureDestroy(std::unique_ptr<BaseIndex>& index, TxIndexTestNode& n)
{
    index->Interrupt();
    index->Stop();
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    index.reset();
}

//! A new index of the kind, initialised and caught up with the tip.
std::unique_ptr<BaseIndex> IndexWriteFailureStart(const IndexWriteFailureKind& kind, TxIndexTestNode& n)
{
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    std::unique_ptr<BaseIndex> index{kind.make(n)};
    EXPECT_TRUE(index->Init());
    EXPECT_TRUE(index->StartBackgroundSync());
    EXPECT_TRUE(WaitUntil([&] { return index->GetSummary().synced; }));
    EXPECT_TRUE(index->BlockUntilSyncedToCurrentChain());
    return index;
}

//! Stops and releases every index start-up created.
void IndexWriteFailureReleaseAll(TxIndexTestNode& n)
{
    for (BaseIndex* index : n.node.indexes) {
        index->Interrupt();
        index->Stop();
    }
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    n.node.indexes.clear();
    g_tx_index.reset();
    g_coin_stats_index.reset();
    DestroyAllBlockFilterIndexes();
}

//! Flips byte `at` of the largest file of the directory whose name ends in `extension` (counted from
//! its end when negative).
void IndexWriteFailureFlipByte(const fs::path& dir, const std::string& extension, int64_t at)
{
    fs::path largest;
    for (const auto& entry : fs::directory_iterator{dir}) {
        if (!fs::PathToString(entry.path().filename()).ends_with(extension)) continue;
        if (largest.empty() || fs::file_size(entry.path()) > fs::file_size(largest)) largest = entry.path();
    }
    ASSERT_FALSE(largest.empty()) << "no " << extension << " file in " << fs::PathToString(dir);
    const auto size{static_cast<int64_t>(fs::file_size(largest))};
    ASSERT_GT(size, 0);
    ASSERT_TRUE(XorFileByte(largest, static_cast<uint64_t>(at < 0 ? size + at : at), 0xff));
}

std::string IndexWriteFailureBlockText(const CBlockIndex& block)
{
    return "block " + block.GetBlockHash().ToString() + " (height " + std::to_string(block.nHeight) + ")";
}

} // namespace

// A database write that fails while an index builds or follows the chain ends the node through the
// fatal-error path, once, naming the index, what it could not store and the database's error, and
// the index changes nothing more; a new index object (the restart) resumes from what was committed
// and ends complete.
TEST(IndexWriteFailure, FailedWriteStopsTheNodeOnceAndTheRestartResumes)
{
    constexpr int COMMITTED_HEIGHT{6};
    struct Case {
        const char* name;
        IndexWriteFailurePoint point;
    };
    const Case points[]{
        {"sync append", IndexWriteFailurePoint::SYNC_APPEND},
        {"connected block", IndexWriteFailurePoint::CONNECTED_APPEND},
        {"rewind", IndexWriteFailurePoint::REWIND},
        {"commit at a flush", IndexWriteFailurePoint::FLUSH_COMMIT},
    };
    for (const IndexWriteFailureKind& kind : IndexWriteFailureKinds()) {
        for (const Case& c : points) {
            SCOPED_TRACE(kind.name + ", " + c.name);
            ::TempDir dir{"tw_index_write_failure"};
            TxIndexTestNode n{dir.path()};
            ASSERT_TRUE(n.Load());
            ASSERT_TRUE(n.Mine(COMMITTED_HEIGHT));
            n.Flush();
            const fs::path db_path{g_args_manager.DataDirPath(/*net_specific=*/true) / kind.db_dir};
            IndexWriteFailer failer{db_path};

            // Caught up and committed at the tip.
            std::unique_ptr<BaseIndex> index{IndexWriteFailureStart(kind, n)};
            n.Flush();
            n.node.validation_signals->SyncWithValidationInterfaceQueue();

            std::string what;
            switch (c.point) {
            case IndexWriteFailurePoint::SYNC_APPEND: {
                IndexWriteFailureDestroy(index, n);
                const CBlockIndex* first{n.Mine(3)->GetAncestor(COMMITTED_HEIGHT + 1)};
                n.node.validation_signals->SyncWithValidationInterfaceQueue();
                index = kind.make(n);
                failer.armed = true;
                ASSERT_TRUE(index->Init());
                ASSERT_TRUE(index->StartBackgroundSync());
                what = IndexWriteFailureBlockText(*first);
                break;
            }
            case IndexWriteFailurePoint::CONNECTED_APPEND:
                failer.armed = true;
                what = IndexWriteFailureBlockText(*n.Mine(1));
                break;
            case IndexWriteFailurePoint::REWIND: {
                failer.armed = true;
                // A longer branch from below the tip: the index steps back to the fork point first.
                const CBlockIndex* fork{n.At(COMMITTED_HEIGHT - 1)};
                const CBlockIndex* branch_tip{n.Mine(2, fork, /*salt=*/1)};
                ASSERT_TRUE(branch_tip);
                ASSERT_EQ(n.Tip(), branch_tip);
                what = kind.rewind_writes ? "the rewind to " + IndexWriteFailureBlockText(*fork)
                                          : IndexWriteFailureBlockText(*branch_tip->GetAncestor(COMMITTED_HEIGHT));
                break;
            }
            case IndexWriteFailurePoint::FLUSH_COMMIT: {
                const CBlockIndex* appended{n.Mine(1)};
                n.node.validation_signals->SyncWithValidationInterfaceQueue();
                failer.armed = true;
                n.Flush();
                what = "its state at " + IndexWriteFailureBlockText(*appended);
                break;
            }
            }
            ASSERT_TRUE(WaitUntil([&] { return n.shutdown.IsInterrupted(); }));
            n.node.validation_signals->SyncWithValidationInterfaceQueue();
            EXPECT_EQ(n.node.exit_status.load(), EXIT_FAILURE);
            EXPECT_EQ(n.UiCount("A fatal internal error occurred"), 1u);
            EXPECT_EQ(n.UiCount("Index \"" + kind.name + "\" could not store " + what + ": Fatal LevelDB error: IO error: " +
                                fs::PathToString(db_path) + ": injected write failure"),
                      1u);

            // Later blocks and flushes change nothing and report nothing more.
            const int writes{failer.writes.load()};
            ASSERT_TRUE(n.Mine(1));
            n.Flush();
            n.node.validation_signals->SyncWithValidationInterfaceQueue();
            EXPECT_EQ(failer.writes.load(), writes);
            EXPECT_EQ(n.UiCount("A fatal internal error occurred"), 1u);

            // The restart.
            IndexWriteFailureDestroy(index, n);
            failer.armed = false;
            ASSERT_TRUE(n.shutdown.Reset());
            index = kind.make(n);
            ASSERT_TRUE(index->Init());
            EXPECT_EQ(index->GetSummary().best_block_height, COMMITTED_HEIGHT);
            ASSERT_TRUE(index->StartBackgroundSync());
            ASSERT_TRUE(WaitUntil([&] { return index->GetSummary().synced; }));
            ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
            EXPECT_EQ(index->GetSummary().best_block_hash, n.Tip()->GetBlockHash());
            kind.expect_complete(*index, n);
            EXPECT_FALSE(n.shutdown.IsInterrupted());
            IndexWriteFailureDestroy(index, n);
        }
    }
}

// An index database that LevelDB cannot open (a damaged log) or read (a damaged table, met by the
// index's first reads) ends the start with an init error naming the index, its directory, LevelDB's
// reason and the remedy; with the directory removed, the next start builds the index again.
TEST(IndexDatabaseDamage, ADatabaseThatCannotBeOpenedOrReadStopsTheStartNamingIt)
{
    struct Case {
        const char* name;
        const char* extension;
        int64_t at;
        //! Whether the database is opened once more first, which moves its log into a table: the
        //! database then opens, and the index's first read fails.
        bool reopen;
    };
    const Case damages[]{
        {"a byte of its log", ".log", 20, false},
        {"a byte of its table's first block", ".ldb", 1, true},
    };
    for (const IndexWriteFailureKind& kind : IndexWriteFailureKinds()) {
        for (const Case& c : damages) {
            SCOPED_TRACE(kind.name + ", " + c.name);
            ::TempDir dir{"tw_index_db_damage"};
            TxIndexTestNode n{dir.path()};
            ASSERT_TRUE(n.Load());
            ASSERT_TRUE(n.Mine(4));
            n.Flush();
            const fs::path db_path{g_args_manager.DataDirPath(/*net_specific=*/true) / kind.db_dir};
            {
                std::unique_ptr<BaseIndex> index{IndexWriteFailureStart(kind, n)};
                n.Flush();
                IndexWriteFailureDestroy(index, n);
            }
            if (c.reopen) {
                std::unique_ptr<BaseIndex> index{kind.make(n)};
                IndexWriteFailureDestroy(index, n);
            }
            IndexWriteFailureFlipByte(db_path, c.extension, c.at);

            kind.enable(true);
            {
                LogCapture log;
                EXPECT_FALSE(InitIndexes(n.node, 1 << 20, /*wipe=*/false, 1 << 20));
                EXPECT_EQ(n.UiCount("The database of the index " + kind.name + " in " + fs::PathToString(db_path) +
                                    " cannot be opened or read (LevelDB: Corruption: "),
                          1u)
                    << log.Text();
                EXPECT_EQ(n.UiCount("). Remove that directory and start again: the index is then built anew."), 1u);
                EXPECT_EQ(log.Contains("Opened LevelDB successfully"), c.reopen) << log.Text();
                EXPECT_EQ(log.Contains("LevelDB read failure: Corruption: "), c.reopen) << log.Text();
                EXPECT_FALSE(n.shutdown.IsInterrupted());
                IndexWriteFailureReleaseAll(n);
            }

            // The remedy the message gives.
            fs::remove_all(db_path);
            ASSERT_TRUE(InitIndexes(n.node, 1 << 20, /*wipe=*/false, 1 << 20));
            ASSERT_EQ(n.node.indexes.size(), 1u);
            BaseIndex& rebuilt{*n.node.indexes.front()};
            ASSERT_TRUE(StartIndexBackgroundSync(n.node));
            ASSERT_TRUE(WaitUntil([&] { return rebuilt.GetSummary().synced; }));
            ASSERT_TRUE(rebuilt.BlockUntilSyncedToCurrentChain());
            kind.expect_complete(rebuilt, n);
            IndexWriteFailureReleaseAll(n);
            kind.enable(false);
        }
    }
}
