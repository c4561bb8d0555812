// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <chain.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <node/utxo_snapshot.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/logcapture.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

/**
 * Two chainstates over a chain of 13 headers (heights 0 to 12) with a fork of its own at height 10:
 * the one validated from genesis ("chainstate", coins with the background's best block) and the
 * snapshot one based at height 10 ("chainstate_snapshot", with its base_blockhash file), active.
 */
struct CsSetNode {
    // Declared before the manager because members are destroyed in reverse order: the manager
    // built by Make() goes first, while the environment still exists.
    TestChainmanEnv env{{.fastprune = true}};
    std::unique_ptr<TestChainstateManager> chainman;
    // Non-owning pointers to chainstates that belong to the manager. They must not be used once
    // the manager has let go of them, as after ValidatedSnapshotCleanup(), when GetAll() is empty.
    Chainstate* ibd{nullptr};
    Chainstate* snapshot{nullptr};
    // The index equals the height: chain[10] is the snapshot's base block and chain[12] the tip.
    std::vector<CBlockIndex*> chain;
    // Holds one entry, fork[0], whose parent is chain[9]. It has the height of the base block but
    // another hash.
    std::vector<CBlockIndex*> fork;

    // Takes cs_main itself, so a test can construct the node before locking.
    // CompletionHashMismatchAndInterrupt builds a second node while already holding the lock,
    // which relies on cs_main being recursive.
    CsSetNode()
    {
        chainman = env.Make();
        LOCK(cs_main);
        ibd = &chainman->InitializeChainstate(nullptr);
        TestChainstateOpenCoins(*ibd);
        chain = TestChainmanExtend(*chainman, nullptr, 13);
        fork = TestChainmanExtend(*chainman, chain[9], 1, /*salt=*/7);
        // The background chainstate alone gets coins, because its set is the one BackgroundHash()
        // hashes.
        TestChainstateAddCoins(ibd->CoinsTip(), 40);

        // Has to follow the header setup, since the base hash comes from chain[10]. From here on
        // the snapshot chainstate is the active one.
        snapshot = &chainman->AddChainstate(chain[10]->GetBlockHash());
        TestChainstateOpenCoins(*snapshot);
        // The base hash file goes into the chainstate_snapshot directory, which opening the coins
        // database has just created.
        EXPECT_TRUE(node::WriteSnapshotBaseBlockhash(*snapshot));
        // The snapshot tip is two blocks past its base, while the background chain still has no
        // tip. Tests move the background themselves with BackgroundAt().
        snapshot->m_chain.RebuildToTip(chain[12]);
        // Totals of 104857600 and 20971520 bytes, which MaybeRebalanceCaches() divides between the
        // usable chainstates.
        chainman->m_total_coinstip_cache = 100 << 20;
        chainman->m_total_coinsdb_cache = 20 << 20;
    }

    /** Brings the background chainstate to the entry with its coins written there. */
    void BackgroundAt(CBlockIndex* tip) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
    {
        ibd->m_chain.RebuildToTip(tip);
        // Keeps the best block of the coins cache equal to the chain's tip. This marks the cache;
        // the write to the database is left to a later flush, such as the one in BackgroundHash().
        ibd->CoinsTip().SetBestBlock(tip->GetBlockHash());
    }

    /** The serialized-set hash of the background's coins once written at the base block. */
    uint256 BackgroundHash() EXCLUSIVE_LOCKS_REQUIRED(cs_main)
    {
        // The statistics below read CoinsDB(), not the cache, so coins that had not been flushed
        // would be absent from the hash.
        ibd->ForceFlushStateToDisk();
        const std::optional<kernel::CCoinsStats> stats{
            kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &ibd->CoinsDB(), chainman->m_blockman)};
        EXPECT_TRUE(stats);
        // A failed computation is recorded by the EXPECT above and yields a null hash. ASSERT_TRUE
        // cannot be used here, because it returns without a value and this function must return
        // one.
        return stats ? stats->set_hash : uint256{};
    }

    // Sets the hash that the chain parameters expect for a snapshot at height 10. Call it before
    // MaybeCompleteSnapshotValidation(); without such an entry the result is MISSING_CHAINPARAMS.
    // The count of 11 equals the number of blocks from height 0 to 10.
    void PinHash(const uint256& hash)
    {
        env.params.SetAssumeutxoData({AssumeutxoSnapshot{.height = 10, .blockhash = chain[10]->GetBlockHash(), .hash_serialized = hash,
                                                         .m_chain_tx_count = 11}});
    }

    // Builds the path without creating anything, so tests can also use it to check that a
    // directory is gone.
    fs::path Dir(const std::string& name) const { return env.datadir / name; }
};

} // namespace

TEST(ChainstateSet, InitializeChainstateAndGetAll)
{
    TestChainmanEnv env{{.fastprune = true}};
    auto chainman = env.Make();
    LOCK(cs_main);
    EXPECT_TRUE(chainman->GetAll().empty());
    Chainstate& normal = chainman->InitializeChainstate(nullptr);
    EXPECT_EQ(&chainman->ActiveChainstate(), &normal);
    EXPECT_EQ(chainman->GetAll(), std::vector<Chainstate*>{&normal});
    EXPECT_EQ(normal.GetRole(), kernel::ChainstateRole::NORMAL);
    EXPECT_FALSE(normal.m_from_snapshot_blockhash);
    const std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 3);
    Chainstate& snapshot = chainman->AddChainstate(chain[2]->GetBlockHash());
    // The validated chainstate comes first in the list. The extra parentheses keep the comma
    // inside the braces from splitting the macro's arguments.
    EXPECT_EQ(chainman->GetAll(), (std::vector<Chainstate*>{&normal, &snapshot}));
    // A disabled chainstate still exists but is left out of GetAll().
    snapshot.m_disabled = true;
    EXPECT_EQ(chainman->GetAll(), std::vector<Chainstate*>{&normal});
}

TEST(ChainstateSet, InitialDownloadLatchWithInitializedChainstate)
{
    const int64_t now{1'900'000'000};
    // A fixed clock makes the tip ages below exact. It is global state, so the test sets it back
    // to 0 at the end to keep it from reaching later tests.
    SetMockTime(now);
    TestChainmanEnv env{{.fastprune = true}};
    auto chainman = env.Make();
    LogCapture log;
    {
        LOCK(cs_main);
        Chainstate& cs = chainman->InitializeChainstate(nullptr);
        const std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 3);
        cs.m_chain.RebuildToTip(chain.back());
        // 24 hours and one second old: still in initial download.
        chain.back()->nTime = uint32_t(now - DEFAULT_MAX_TIP_AGE - 1);
        // The tip time is 1900000000 - 86400 - 1 = 1899913599, one second beyond the allowed age.
        EXPECT_TRUE(chainman->UpdateIBDStatus());
        // Recent, but importing: still in it.
        chain.back()->nTime = uint32_t(now - 60);
        chainman->m_blockman.m_importing = true;
        EXPECT_TRUE(chainman->UpdateIBDStatus());
        chainman->m_blockman.m_importing = false;
        EXPECT_FALSE(chainman->UpdateIBDStatus());
        EXPECT_FALSE(chainman->UpdateIBDStatus());
        // A tip this old would count as initial download if it were judged again. The answer stays
        // false because leaving that state is final.
        chain.back()->nTime = 0;
        EXPECT_FALSE(chainman->UpdateIBDStatus());
    }
    // Called after the lock scope has ended: the latched answer can be read without holding
    // cs_main.
    EXPECT_FALSE(chainman->IsInitialBlockDownload());
    size_t leaving{0};
    // Each comparison adds 0 or 1, so the sum is the number of matching lines. Exactly one is
    // expected although UpdateIBDStatus() returned false three times.
    for (const std::string& line : log.lines) leaving += line.find("Leaving InitialBlockDownload (latching to false)") != std::string::npos;
    EXPECT_EQ(leaving, 1U);
    SetMockTime(0);
}

TEST(ChainstateSet, DetectSnapshotChainstate)
{
    TestChainmanEnv env{{.fastprune = true}};
    auto chainman = env.Make();
    LogCapture log;
    LOCK(cs_main);
    Chainstate& normal = chainman->InitializeChainstate(nullptr);
    // With no snapshot directory on disk there is nothing to detect, and the normal chainstate
    // stays active.
    EXPECT_FALSE(chainman->DetectSnapshotChainstate());

    // A snapshot directory without its base hash file is no snapshot chainstate.
    const fs::path dir{env.datadir / "chainstate_snapshot"};
    fs::create_directories(dir);
    EXPECT_FALSE(chainman->DetectSnapshotChainstate());
    EXPECT_EQ(&chainman->ActiveChainstate(), &normal);
    EXPECT_TRUE(log.Contains("[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists"));

    // No header with this hash is in the block index. Detection takes the base from the file and
    // does not need the entry to be known yet.
    const uint256 base{uint256::ONE};
    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(dir, base));
    EXPECT_TRUE(chainman->DetectSnapshotChainstate());
    EXPECT_TRUE(log.Contains("[snapshot] detected active snapshot chainstate (" + fs::PathToString(dir) + ") - loading"));
    // The detected chainstate has no chain loaded, hence height -1 and a null tip in the text.
    EXPECT_TRUE(log.Contains("[snapshot] switching active chainstate to Chainstate [snapshot] @ height -1 (null)"));
    Chainstate& active = chainman->ActiveChainstate();
    EXPECT_NE(&active, &normal);
    EXPECT_EQ(active.m_from_snapshot_blockhash, base);
    // The normal chainstate is kept beside the new one and is no longer active.
    EXPECT_EQ(chainman->GetAll().size(), 2U);
}

TEST(ChainstateSet, DeleteCoinsDBFromDisk)
{
    // Both passes must delete the directory; the base hash file decides only whether the warning
    // is logged. Each pass has its own environment and log, so nothing carries over.
    for (const bool with_file : {true, false}) {
        TestChainmanEnv env{{.fastprune = true}};
        auto chainman = env.Make();
        LogCapture log;
        LOCK(cs_main);
        const std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 2);
        chainman->InitializeChainstate(nullptr);
        Chainstate& snapshot = chainman->AddChainstate(chain[1]->GetBlockHash());
        TestChainstateOpenCoins(snapshot);
        const fs::path dir{env.datadir / "chainstate_snapshot"};
        if (with_file) {
            ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(snapshot));
        }
        // The database must be closed first.
        chainman->SetActive(*chainman->GetAll().front());
        // Opening an in-memory database replaces the views and so releases the one on disk, while
        // its directory stays for the deletion to work on.
        snapshot.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        ASSERT_TRUE(fs::exists(dir));
        EXPECT_TRUE(DeleteCoinsDBFromDisk(dir, /*is_snapshot=*/true));
        EXPECT_FALSE(fs::exists(dir));
        EXPECT_TRUE(log.Contains("Removing leveldb dir at " + fs::PathToString(dir)));
        EXPECT_EQ(log.Contains("[snapshot] snapshot chainstate dir being removed lacks base_blockhash file"), !with_file);
    }
    {
        // Without the snapshot flag a leftover base hash file keeps the directory: a failure.
        TestChainmanEnv env{{.fastprune = true}};
        auto chainman = env.Make();
        LOCK(cs_main);
        const fs::path dir{env.datadir / "chainstate_todelete"};
        fs::create_directories(dir);
        // The file is the directory's only content, so it alone accounts for the failed removal.
        ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(dir, uint256::ONE));
        EXPECT_FALSE(DeleteCoinsDBFromDisk(dir, /*is_snapshot=*/false));
    }
}

TEST(ChainstateSet, MaybeRebalanceCaches)
{
    CsSetNode node;
    LogCapture log;
    LOCK(cs_main);
    ChainstateManager& chainman = *node.chainman;
    // Returns the coins cache size first and the database cache size second.
    const auto sizes = [](const Chainstate* cs) EXCLUSIVE_LOCKS_REQUIRED(cs_main) {
        return std::pair<size_t, size_t>{cs->m_coinstip_cache_bytes, cs->m_coinsdb_cache_bytes};
    };
    // Finds the chainstate that was resized first. Shrinking one before growing the other keeps
    // their sum within the total. With no matching line it returns an empty string, which makes
    // the checks below fail.
    const auto first_resize = [&]() {
        for (const std::string& line : log.lines) {
            if (line.find("resized coinstip cache") != std::string::npos) return line;
        }
        return std::string{};
    };
    // During initial download the snapshot chainstate catches up: 95% to it, the background shrinks first.
    chainman.MaybeRebalanceCaches();
    // 95% of the totals is 99614720 and 19922944 bytes; the remaining 5%, checked next, is 5242880
    // and 1048576.
    EXPECT_EQ(sizes(node.snapshot), (std::pair<size_t, size_t>{size_t((100 << 20) * 0.95), size_t((20 << 20) * 0.95)}));
    EXPECT_EQ(sizes(node.ibd), (std::pair<size_t, size_t>{size_t((100 << 20) * 0.05), size_t((20 << 20) * 0.05)}));
    EXPECT_NE(first_resize().find("Chainstate [ibd]"), std::string::npos) << first_resize();

    // After it, the background chainstate gets 95%; the snapshot one shrinks first.
    SetMockTime(1'900'000'000);
    // The active tip now has the same time as the mocked clock, so its age is zero and initial
    // download ends. The clock can be released right after UpdateIBDStatus(), since the result is
    // latched.
    node.chain[12]->nTime = 1'900'000'000;
    ASSERT_FALSE(chainman.UpdateIBDStatus());
    SetMockTime(0);
    // Drops the lines of the first rebalancing, so that first_resize() sees the second one.
    log.lines.clear();
    chainman.MaybeRebalanceCaches();
    EXPECT_EQ(sizes(node.ibd).first, size_t((100 << 20) * 0.95));
    EXPECT_EQ(sizes(node.snapshot).first, size_t((100 << 20) * 0.05));
    EXPECT_NE(first_resize().find("Chainstate [snapshot]"), std::string::npos) << first_resize();

    // One usable chainstate gets everything.
    node.ibd->m_disabled = true;
    chainman.MaybeRebalanceCaches();
    EXPECT_TRUE(log.Contains("[snapshot] allocating all cache to the snapshot chainstate"));
    EXPECT_EQ(sizes(node.snapshot), (std::pair<size_t, size_t>{size_t{100 << 20}, size_t{20 << 20}}));
    // Enabled again before the other is disabled, so that one usable chainstate remains.
    node.ibd->m_disabled = false;
    node.snapshot->m_disabled = true;
    chainman.MaybeRebalanceCaches();
    EXPECT_EQ(sizes(node.ibd), (std::pair<size_t, size_t>{size_t{100 << 20}, size_t{20 << 20}}));
}

TEST(ChainstateSet, CompletionSkipped)
{
    CsSetNode node;
    LOCK(cs_main);
    // The background has no tip, then is below the base.
    EXPECT_EQ(node.chainman->MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::SKIPPED);
    // Height 9 is one block short of the base at height 10.
    node.BackgroundAt(node.chain[9]);
    EXPECT_EQ(node.chainman->MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::SKIPPED);
    // A single chainstate.
    node.chainman->SetActive(*node.ibd);
    // The background is now at the base height, so height no longer explains a skip. No hash is
    // pinned either: going on would give MISSING_CHAINPARAMS.
    node.BackgroundAt(node.chain[10]);
    EXPECT_EQ(node.chainman->MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::SKIPPED);
    EXPECT_TRUE(node.env.notifications.Fatal().empty());
}

TEST(ChainstateSet, CompletionBaseBlockhashMismatch)
{
    CsSetNode node;
    LogCapture log;
    LOCK(cs_main);
    // The background reaches the base height on the fork: no hashing, the snapshot is given up.
    node.BackgroundAt(node.fork[0]);
    // With an entry present for height 10, the result cannot come from missing parameters. The
    // value itself does not matter, as the block comparison fails first.
    node.PinHash(uint256::ONE);
    EXPECT_EQ(node.chainman->MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::BASE_BLOCKHASH_MISMATCH);
    EXPECT_TRUE(log.Contains("does not match the snapshot base block " + node.chain[10]->GetBlockHash().ToString() + " (height 10)"));
    EXPECT_FALSE(log.Contains("computing UTXO stats"));
    EXPECT_EQ(&node.chainman->ActiveChainstate(), node.ibd);
    EXPECT_TRUE(node.snapshot->m_disabled);
    EXPECT_FALSE(fs::exists(node.Dir("chainstate_snapshot")));
    // The base hash file is found under the new name: the directory was moved aside with its
    // contents, not deleted.
    EXPECT_TRUE(fs::exists(node.Dir("chainstate_snapshot_INVALID") / "base_blockhash"));
    // ASSERT, because the next line reads element 0.
    ASSERT_EQ(node.env.notifications.Fatal().size(), 1U);
    const std::string message{node.env.notifications.Fatal()[0]};
    EXPECT_TRUE(message.starts_with("Tarnwick failed to validate the -assumeutxo snapshot state.")) << message;
    // 12 is the snapshot tip set by CsSetNode, and 10 is the height the background has reached.
    EXPECT_NE(message.find("resetting the chain height from 12 to 10. On the next restart, the node will resume syncing from 10"),
              std::string::npos);
    EXPECT_TRUE(log.Contains("[snapshot] deleting snapshot, reverting to validated chain, and stopping node"));
}

TEST(ChainstateSet, CompletionHashMismatchAndInterrupt)
{
    CsSetNode node;
    LogCapture log;
    LOCK(cs_main);
    node.BackgroundAt(node.chain[10]);
    const uint256 actual{node.BackgroundHash()};
    // Starts as a copy and has one bit flipped, which guarantees a hash different from the actual
    // one.
    uint256 wrong{actual};
    *wrong.begin() ^= 1;
    node.PinHash(wrong);

    // A shutdown request during hashing changes nothing; the check repeats at the next start.
    ASSERT_TRUE(node.env.interrupt());
    // The pinned hash is already wrong, yet the result is STATS_FAILED: the interruption ends the
    // hashing before there is anything to compare.
    EXPECT_EQ(node.chainman->MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::STATS_FAILED);
    EXPECT_EQ(&node.chainman->ActiveChainstate(), node.snapshot);
    EXPECT_FALSE(node.snapshot->m_disabled);
    EXPECT_TRUE(node.env.notifications.Fatal().empty());
    // Without the reset the next attempt would be interrupted too and never reach the comparison.
    ASSERT_TRUE(node.env.interrupt.Reset());

    EXPECT_EQ(node.chainman->MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::HASH_MISMATCH);
    EXPECT_TRUE(log.Contains("[snapshot] hash mismatch: actual=" + actual.ToString() + ", expected=" + wrong.ToString()));
    EXPECT_TRUE(fs::exists(node.Dir("chainstate_snapshot_INVALID")));
    EXPECT_EQ(node.env.notifications.Fatal().size(), 1U);

    // No entry for the base height at all.
    CsSetNode other;
    other.BackgroundAt(other.chain[10]);
    // This node has an environment of its own, so the hash pinned for the first one does not
    // apply.
    EXPECT_EQ(other.chainman->MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::MISSING_CHAINPARAMS);
    EXPECT_TRUE(fs::exists(other.Dir("chainstate_snapshot_INVALID")));
}

TEST(ChainstateSet, CompletionSuccessAndCleanup)
{
    CsSetNode node;
    LogCapture log;
    LOCK(cs_main);
    node.BackgroundAt(node.chain[10]);
    // Must follow BackgroundAt(), since the flush inside BackgroundHash() writes the state set
    // there. The pinned value is then the hash that validation computes from the same coins.
    node.PinHash(node.BackgroundHash());
    // Cleanup needs a validated snapshot.
    EXPECT_FALSE(node.chainman->ValidatedSnapshotCleanup());

    EXPECT_EQ(node.chainman->MaybeCompleteSnapshotValidation(), SnapshotCompletionResult::SUCCESS);
    EXPECT_TRUE(log.Contains("[snapshot] snapshot beginning at " + node.chain[10]->GetBlockHash().ToString() + " has been fully validated"));
    // Success retires the background chainstate in memory, which leaves the whole cache to the
    // snapshot one.
    EXPECT_TRUE(node.ibd->m_disabled);
    EXPECT_TRUE(node.chainman->IsSnapshotValidated());
    EXPECT_TRUE(log.Contains("[snapshot] allocating all cache to the snapshot chainstate"));
    EXPECT_EQ(node.snapshot->m_coinstip_cache_bytes, size_t{100 << 20});
    EXPECT_TRUE(node.env.notifications.Fatal().empty());
    // Directories stay as they are until the next start.
    EXPECT_TRUE(fs::exists(node.Dir("chainstate_snapshot")));

    // At that start: the background directory retired, the snapshot one moved into its place.
    const uint256 snapshot_marker{node.chain[10]->GetBlockHash()};
    // Releases both chainstates, so node.ibd and node.snapshot must not be used below this line.
    ASSERT_TRUE(node.chainman->ValidatedSnapshotCleanup());
    EXPECT_TRUE(node.chainman->GetAll().empty());
    EXPECT_FALSE(fs::exists(node.Dir("chainstate_snapshot")));
    EXPECT_FALSE(fs::exists(node.Dir("chainstate_todelete")));
    // The base hash file now lies in "chainstate", which shows that this directory is the former
    // snapshot one and not the old background one.
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(node.Dir("chainstate")), snapshot_marker);
    EXPECT_TRUE(log.Contains("[snapshot] deleted background chainstate directory (" + fs::PathToString(node.Dir("chainstate")) + ")"));
}

TEST(ChainstateSet, DeleteSnapshotChainstateForAWipe)
{
    CsSetNode node;
    LOCK(cs_main);
    // The snapshot chainstate's database is not open yet when a wipe is decided.
    node.snapshot->InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
    // Works here because the in-memory database opened above has released the files in the
    // directory. The background chainstate becomes active again.
    ASSERT_TRUE(node.chainman->DeleteSnapshotChainstate());
    EXPECT_FALSE(fs::exists(node.Dir("chainstate_snapshot")));
    EXPECT_EQ(&node.chainman->ActiveChainstate(), node.ibd);
    EXPECT_EQ(node.chainman->GetAll(), std::vector<Chainstate*>{node.ibd});
}
