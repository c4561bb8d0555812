// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/blockstorage.h>

#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <pow.h>
#include <primitives/block.h>
#include <sync.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace blockstorage_dir_tests {

struct Notifications : kernel::Notifications {
    std::vector<std::string> fatal;
    std::vector<std::string> flush;
    void fatalError(const bilingual_str& message) override { fatal.push_back(message.original); }
    void flushError(const bilingual_str& message) override { flush.push_back(message.original); }
};

/** A block manager over dir/blocks, its block index database outside it. */
struct Env {
    TempDir dir{"tw_blocksdir"};
    fs::path blocks{dir / "blocks"};
    util::SignalInterrupt interrupt;
    Notifications notifications;
    CRegTestParams params{CRegTestParams::RegTestOptions{}};
    std::unique_ptr<node::BlockManager> man;

    Env()
    {
        fs::create_directories(blocks);
        man = std::make_unique<node::BlockManager>(
            interrupt, node::BlockManager::Options{.chainparams = params, .blocks_dir = blocks, .notifications = notifications,
                                                   .block_tree_db = DBParams{.db_path = dir / "index", .cache_size = 1 << 20}});
    }
    std::string Lost() const
    {
        return "The blocks directory " + QuotePath(fs::PathToString(blocks)) +
               " is no longer the directory the node started with: it was moved, removed, replaced or unmounted. No block is "
               "stored anywhere else; put the directory back and start the node again.";
    }
};

/** The ways the blocks directory's path can come to lead elsewhere while the node runs. */
struct Change {
    const char* what;
    std::function<void(const Env&)> apply;
};

const std::vector<Change>& Changes()
{
    static const std::vector<Change> changes{
        {"moved away", [](const Env& env) { fs::rename(env.blocks, env.dir / "away"); }},
        {"removed", [](const Env& env) { fs::remove_all(env.blocks); }},
        {"an empty directory in its place", [](const Env& env) {
             fs::rename(env.blocks, env.dir / "away");
             fs::create_directory(env.blocks);
         }},
        {"a link to another directory in its place", [](const Env& env) {
             fs::rename(env.blocks, env.dir / "away");
             fs::create_directory(env.dir / "other");
             fs::create_directory_symlink(env.dir / "other", env.blocks);
         }},
    };
    return changes;
}

/** Whatever stands at the blocks directory's path (or behind its link) now holds nothing. */
bool NothingMadeAt(const Env& env)
{
    std::error_code ec;
    if (!fs::exists(env.blocks, ec)) return true;
    return fs::is_directory(env.blocks) && fs::is_empty(env.blocks);
}

TEST(BlocksDirTest, NoFileIsMadeOnceThePathLeadsElsewhereAndTheStopNamesTheDirectoryOnce)
{
    for (const Change& change : Changes()) {
        SCOPED_TRACE(change.what);
        Env env;
        const CBlock block{env.params.GenesisBlock()};
        change.apply(env);
        LOCK(cs_main);
        EXPECT_TRUE(env.man->WriteBlock(block, 0).IsNull());
        EXPECT_EQ(env.notifications.fatal, std::vector<std::string>{env.Lost()});
        EXPECT_TRUE(env.man->BlocksDirLost());
        EXPECT_TRUE(NothingMadeAt(env));

        // Every later write is refused, without another word, also once the directory would be back.
        EXPECT_TRUE(env.man->WriteBlock(block, 0).IsNull());
        EXPECT_FALSE(env.man->FlushBlockFile(0));
        EXPECT_FALSE(env.man->BlocksDirIntact());
        EXPECT_EQ(env.notifications.fatal.size(), 1u);
        EXPECT_TRUE(env.notifications.flush.empty());
        EXPECT_TRUE(NothingMadeAt(env));
    }
}

TEST(BlocksDirTest, ABlockAppendedToTheOpenFileStaysInTheDirectoryHeldAndTheNextFileIsRefused)
{
    Env env;
    const CBlock first{env.params.GenesisBlock()};
    CBlock second{first};
    second.nTime += 1;
    while (!CheckProofOfWork(second, env.params.GetConsensus())) ++second.nNonce;
    LOCK(cs_main);
    ASSERT_FALSE(env.man->WriteBlock(first, 0).IsNull());
    fs::rename(env.blocks, env.dir / "away");

    // Within the file already open and its pre-allocated space: stored in the directory held, where it is.
    const FlatFilePos pos{env.man->WriteBlock(second, 1)};
    ASSERT_FALSE(pos.IsNull());
    EXPECT_TRUE(env.notifications.fatal.empty());

    // The undo file is made by name: refused, as is the flush of the block file.
    BlockValidationState state;
    FlatFilePos undo_pos;
    EXPECT_FALSE(env.man->FindUndoPos(state, 0, undo_pos, 100));
    EXPECT_TRUE(state.IsError());
    EXPECT_FALSE(env.man->FlushBlockFile(0));
    EXPECT_EQ(env.notifications.fatal, std::vector<std::string>{env.Lost()});
    EXPECT_TRUE(env.notifications.flush.empty());
    EXPECT_FALSE(fs::exists(env.blocks));
    EXPECT_FALSE(fs::exists(env.dir / "away" / "rev00000.dat"));

    // Moved back, the directory holds the block the write answered as stored.
    fs::rename(env.dir / "away", env.blocks);
    CBlock read;
    EXPECT_TRUE(env.man->ReadBlock(read, pos, GetBlockIdentity(second)));
}

} // namespace blockstorage_dir_tests
