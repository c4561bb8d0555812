// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <dbwrapper.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/logcapture.h>
#include <test/util/regtest_node.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

/** A fresh regtest data directory whose node has connected the genesis block. */
struct StartupTestChain {
    // Members are built in this order and destroyed in reverse, so the directory exists before the
    // node takes its path and is still there when the node goes away.
    TempDir dir{"tw_startup"};
    RegtestTestNode node{dir / "data"};
    const CScript script_a{RegtestNodeScript(0x11)};
    const CScript script_b{RegtestNodeScript(0x22)};

    StartupTestChain()
    {
        // The clock is fixed before the node starts, so the start already sees the mocked time.
        // EXPECT_TRUE is used because the ASSERT macros return from the enclosing function and do
        // not compile in a constructor.
        SetMockTime(1'800'000'000);
        EXPECT_TRUE(node.Start());
    }
    // The mocked time outlives the test object, so it is switched off here. The body runs before
    // the members are destroyed, which means the node is torn down with the mock already off.
    ~StartupTestChain() { SetMockTime(0); }

    /** Replaces the head-blocks marker of the (closed) coins database. */
    void WriteHeads(const std::vector<uint256>& heads)
    {
        // The handle is local, so the database is closed again on return and a following Load()
        // can open it. The node must have let go of the same directory before this call.
        CDBWrapper db{DBParams{.db_path = node.datadir / "chainstate", .cache_size = 1 << 20, .obfuscate_values = true}};
        db.Write(uint8_t{'H'}, heads, /*fSync=*/true);
    }
    /** Copies the (closed) coins database aside or back. */
    void CopyCoins(const fs::path& from, const fs::path& to)
    {
        // The target is cleared first because the copy options name no overwriting: a file left
        // from an earlier copy would make the copy fail. A target that does not exist yet is fine.
        fs::remove_all(to);
        fs::copy(from, to, fs::copy_options::recursive);
    }
    // Takes the recorded progress and renders each entry as title@percent, so 20 percent becomes
    // "Replaying blocks…@20". Entries with an empty title are kept whatever the title asked for,
    // because a finished operation closes with one, seen as "@100".
    std::vector<std::string> ProgressOf(const std::string& title)
    {
        std::vector<std::string> out;
        for (const auto& p : node.notifications.TakeProgress()) {
            if (p.title == title || p.title.empty()) out.push_back(p.title + "@" + std::to_string(p.percent));
        }
        return out;
    }
};

/** Flips one byte of a block or undo file. */
void StartupFlipByte(const fs::path& file, uint64_t offset)
{
    // Mode r+b updates the file in place without truncating it.
    std::FILE* f{fsbridge::fopen(file, "r+b")};
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, static_cast<long>(offset), SEEK_SET), 0);
    const int c{std::fgetc(f)};
    ASSERT_NE(c, EOF);
    // The second seek does two jobs: it returns to the byte just read, and C requires a
    // repositioning between a read and a write on the same stream.
    ASSERT_EQ(std::fseek(f, static_cast<long>(offset), SEEK_SET), 0);
    // XOR with 1 undoes itself, so a second call with the same offset restores the file. The
    // corruption test relies on this between its cases.
    std::fputc(c ^ 0x01, f);
    std::fclose(f);
}

} // namespace

// A stopped node leaves no marker, so the first load has nothing to replay. The test then plants
// four malformed markers one after another in the same database and expects a refusal with its own
// reason for each.
TEST(StartupReplay, NoMarkerReplaysNothingAndBadMarkersFail)
{
    StartupTestChain chain;
    CBlockIndex* tip{chain.node.Mine(3, chain.script_a)};
    ASSERT_NE(tip, nullptr);
    // The hash is copied because index entries are rebuilt by the next Load(); pointers taken
    // before Stop() are not used after it.
    const uint256 tip_hash{tip->GetBlockHash()};
    chain.node.Stop();
    // Drops what was recorded so far, so that ProgressOf() below sees only what Load() reports.
    chain.node.notifications.TakeProgress();
    {
        LogCapture log;
        ASSERT_TRUE(chain.node.Load());
        EXPECT_FALSE(log.Contains("Replaying blocks"));
        EXPECT_TRUE(chain.ProgressOf("Replaying blocks…").empty());
        EXPECT_EQ(chain.node.Tip()->GetBlockHash(), tip_hash);
    }
    chain.node.Stop();

    // One or three hashes are no state a write leaves behind; unknown heads cannot be replayed.
    const uint256 unknown{uint256::ONE};
    // The last two cases show the order within a marker: the first hash is the head being moved
    // to, the second the head being moved from.
    const struct {
        std::vector<uint256> heads;
        std::string line;
    } cases[]{
        {{tip_hash}, "ReplayBlocks(): unknown inconsistent state"},
        {{tip_hash, tip_hash, tip_hash}, "ReplayBlocks(): unknown inconsistent state"},
        {{unknown, tip_hash}, "ReplayBlocks(): reorganization to unknown block requested"},
        {{tip_hash, unknown}, "ReplayBlocks(): reorganization from unknown block requested"},
    };
    for (const auto& c : cases) {
        chain.WriteHeads(c.heads);
        LogCapture log;
        EXPECT_FALSE(chain.node.Load()) << c.line;
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
        // A failed load still leaves a chainman behind. It is dropped here so the coins database
        // is closed before the next round's WriteHeads() opens it.
        chain.node.chainman.reset();
    }
    // The marker stays after a failure; cleared, the node starts again.
    chain.WriteHeads({});
    EXPECT_TRUE(chain.node.Load());
}

// A null second hash means the write began from an empty database. The replay must then rebuild
// every coin from height 1 and end with the same coin set as an ordinary load.
TEST(StartupReplay, NullOldHeadReplaysFromHeightOneWithProgress)
{
    StartupTestChain chain;
    const uint256 genesis_hash{chain.node.Tip()->GetBlockHash()};
    const COutPoint genesis_coin{chain.node.params.GenesisBlock().vtx[0]->GetHash(), 0};
    CBlockIndex* tip{chain.node.Mine(5, chain.script_a)};
    ASSERT_NE(tip, nullptr);
    const uint256 tip_hash{tip->GetBlockHash()};
    std::vector<uint256> hashes;
    // The loop stops at the entry without a parent, so the genesis is left out. Inserting at the
    // front gives ascending order, and hashes[h - 1] is the block at height h.
    for (const CBlockIndex* e{tip}; e->pprev; e = e->pprev) hashes.insert(hashes.begin(), e->GetBlockHash());
    chain.node.Stop();
    // The reference hash comes from an ordinary load of the intact database. The chainman is
    // dropped inside the lambda so the database is closed before its directory is removed below.
    const uint256 expected{[&] {
        EXPECT_TRUE(chain.node.Load());
        const uint256 hash{chain.node.UtxoHash()};
        chain.node.chainman.reset();
        return hash;
    }()};

    // A write into an empty database that stopped at once: nothing but the marker.
    fs::remove_all(chain.node.datadir / "chainstate");
    chain.WriteHeads({tip_hash, uint256{}});
    chain.node.notifications.TakeProgress();
    LogCapture log;
    ASSERT_TRUE(chain.node.Load());
    EXPECT_EQ(chain.node.Tip()->GetBlockHash(), tip_hash);
    EXPECT_EQ(chain.node.UtxoHash(), expected);
    EXPECT_TRUE(log.Contains("Replaying blocks"));
    EXPECT_FALSE(log.Contains("Rolling back"));
    for (int h = 1; h <= 5; ++h) EXPECT_TRUE(log.Contains(strprintf("Rolling forward %s (%i)", hashes[h - 1].ToString(), h))) << h;
    EXPECT_FALSE(log.Contains("Rolling forward " + genesis_hash.ToString()));
    // The titled values follow h * 100 / 5 for h from 0 to 5, giving 0, 20, 40, 60, 80 and 100.
    // The final "@100" is the untitled closing entry.
    EXPECT_EQ(chain.ProgressOf("Replaying blocks…"),
              (std::vector<std::string>{"Replaying blocks…@0", "Replaying blocks…@20", "Replaying blocks…@40", "Replaying blocks…@60",
                                        "Replaying blocks…@80", "Replaying blocks…@100", "@100"}));
    LOCK(cs_main);
    // A finished replay must also clear the marker, or the next start would replay again.
    EXPECT_TRUE(chain.node.chainstate->CoinsDB().GetHeadBlocks().empty());
    // The genesis coinbase output is not part of the coin set, which is why the replay starts at
    // height 1 and not at 0.
    EXPECT_FALSE(chain.node.chainstate->CoinsTip().HaveCoin(genesis_coin));
}

// The two heads share only the genesis. The replay has to undo a3, a2 and a1 with their undo data,
// then apply b1 to b4, leaving the common block untouched in both directions.
TEST(StartupReplay, OldHeadOnAnotherBranchRollsBackThenForwardNeverTheGenesis)
{
    StartupTestChain chain;
    CBlockIndex* a_tip{chain.node.Mine(3, chain.script_a)};
    ASSERT_NE(a_tip, nullptr);
    std::vector<uint256> a_hashes;
    for (const CBlockIndex* e{a_tip}; e->pprev; e = e->pprev) a_hashes.insert(a_hashes.begin(), e->GetBlockHash());
    chain.node.Stop();
    const fs::path saved{chain.dir / "coins_at_a3"};
    // The copy is made after Stop(), when the coins on disk stand at a3.
    chain.CopyCoins(chain.node.datadir / "chainstate", saved);

    // A longer branch from the genesis with another payout script takes over.
    ASSERT_TRUE(chain.node.Start());
    const CBlockIndex* genesis{chain.node.Tip()->GetAncestor(0)};
    const uint256 genesis_hash{genesis->GetBlockHash()};
    // Four blocks on the genesis outweigh the three of the first branch, so the node reorganizes.
    // The check on the tip below makes sure that this really happened.
    CBlockIndex* b_tip{chain.node.Mine(4, chain.script_b, genesis, /*kind=*/1, /*salt=*/2)};
    ASSERT_NE(b_tip, nullptr);
    ASSERT_EQ(chain.node.Tip(), b_tip);
    const uint256 b_hash{b_tip->GetBlockHash()};
    chain.node.Stop();
    const uint256 expected{[&] {
        EXPECT_TRUE(chain.node.Load());
        const uint256 hash{chain.node.UtxoHash()};
        chain.node.chainman.reset();
        return hash;
    }()};

    // The database as it stood at a3 with the marker of a write moving to b4.
    chain.CopyCoins(saved, chain.node.datadir / "chainstate");
    // The new head b4 comes first, the old head a3 second; a_hashes is ascending, so its last
    // element is a3.
    chain.WriteHeads({b_hash, a_hashes.back()});
    LogCapture log;
    ASSERT_TRUE(chain.node.Load());
    EXPECT_EQ(chain.node.Tip()->GetBlockHash(), b_hash);
    EXPECT_EQ(chain.node.UtxoHash(), expected);
    // Height 3 maps to a_hashes[2], and so on down to a1. Contains() checks that each line is
    // present, not the order in which the lines were logged.
    for (int h = 3; h >= 1; --h) EXPECT_TRUE(log.Contains(strprintf("Rolling back %s (%i)", a_hashes[h - 1].ToString(), h))) << h;
    EXPECT_FALSE(log.Contains("Rolling back " + genesis_hash.ToString()));
    for (int h = 1; h <= 4; ++h) {
        EXPECT_TRUE(log.Contains(strprintf("Rolling forward %s (%i)", chain.node.Tip()->GetAncestor(h)->GetBlockHash().ToString(), h)));
    }
    // Activation after the replay finds nothing better to connect, so the tip must stay at b4.
    ASSERT_TRUE(chain.node.Activate());
    EXPECT_EQ(chain.node.Tip()->GetBlockHash(), b_hash);
}

TEST(StartupGenesis, StoredOnceAndConnectedOnTheFirstStart)
{
    StartupTestChain chain;
    CBlockIndex* genesis{chain.node.Tip()};
    ASSERT_NE(genesis, nullptr);
    EXPECT_EQ(genesis->nHeight, 0);
    EXPECT_EQ(genesis->GetBlockHash(), chain.node.params.GetConsensus().hashGenesisBlock);
    {
        LOCK(cs_main);
        EXPECT_TRUE(genesis->nStatus & BLOCK_HAVE_DATA);
        EXPECT_EQ(chain.node.chainstate->CoinsTip().GetBestBlock(), genesis->GetBlockHash());
    }
    // The position is copied by value before the second call, since the entry itself would show
    // the new place if the block were stored again.
    const FlatFilePos first{genesis->nFile, genesis->nDataOffset};
    // Known already: nothing is written again.
    ASSERT_TRUE(chain.node.chainstate->LoadGenesisBlock());
    EXPECT_EQ(fs::file_size(chain.node.datadir / "blocks" / "blk00000.dat") > 0, true);
    const auto cursor{chain.node.chainman->m_blockman.BlockFileInfos()};
    ASSERT_FALSE(cursor.empty());
    // A second store would raise this count to 2, even if the entry's position had been left
    // alone.
    EXPECT_EQ(cursor[0].nBlocks, 1U);
    EXPECT_EQ((FlatFilePos{genesis->nFile, genesis->nDataOffset}), first);
}

TEST(StartupChainTip, LoadsTheCoinsBestBlockOnceAndNotifies)
{
    StartupTestChain chain;
    CBlockIndex* tip{chain.node.Mine(4, chain.script_a)};
    ASSERT_NE(tip, nullptr);
    const uint256 tip_hash{tip->GetBlockHash()};
    const std::string date{FormatIsoDateTime(tip->GetBlockTime())};
    chain.node.Stop();
    // Removes the tips announced while mining, so that the single notification expected below can
    // come only from Load().
    chain.node.notifications.TakeTips();

    LogCapture log;
    ASSERT_TRUE(chain.node.Load());
    EXPECT_EQ(chain.node.Tip()->GetBlockHash(), tip_hash);
    // The expected text ends at "progress=", so the estimate that follows is left unchecked.
    EXPECT_TRUE(log.Contains("Loaded best chain: hashBestChain=" + tip_hash.ToString() + " height=4 date=" + date + " progress="));
    const auto tips{chain.node.notifications.TakeTips()};
    ASSERT_EQ(tips.size(), 1U);
    EXPECT_EQ(tips[0].first, SynchronizationState::INIT_DOWNLOAD);
    EXPECT_EQ(tips[0].second, 4);
    LOCK(cs_main);
    // The loop runs until the pointer is null, so unlike the walks in the replay tests it includes
    // the genesis.
    for (const CBlockIndex* e{chain.node.Tip()}; e; e = e->pprev) EXPECT_EQ(e->nSequenceId, 0) << e->nHeight;

    // Already there: true, nothing logged, nothing notified.
    const size_t lines{log.lines.size()};
    EXPECT_TRUE(chain.node.chainstate->LoadChainTip());
    EXPECT_EQ(log.lines.size(), lines);
    EXPECT_TRUE(chain.node.notifications.TakeTips().empty());

    // A best block the index does not know.
    chain.node.chainstate->CoinsTip().SetBestBlock(uint256::ONE);
    chain.node.chainstate->m_chain.RebuildToTip(chain.node.Tip()->pprev);
    EXPECT_FALSE(chain.node.chainstate->LoadChainTip());
}

// Loading must keep a tip that is marked failed, because the coins still stand there, while the
// candidate set already points at a2. The rewind itself happens only in Activate().
TEST(StartupChainTip, FailedLoadedTipIsKeptAndLowerCandidatesDropped)
{
    StartupTestChain chain;
    // This branch is mined first and then overtaken by four blocks from the genesis, which leaves
    // it as a stored rival at height 2, the same height as a2.
    CBlockIndex* side{chain.node.Mine(2, chain.script_b, chain.node.Tip(), 0, /*salt=*/5)};
    ASSERT_NE(side, nullptr);
    CBlockIndex* genesis{side->GetAncestor(0)};
    CBlockIndex* a_tip{chain.node.Mine(4, chain.script_a, genesis)};
    ASSERT_NE(a_tip, nullptr);
    ASSERT_EQ(chain.node.Tip(), a_tip);
    const uint256 a2{a_tip->GetAncestor(2)->GetBlockHash()};
    const uint256 side_hash{side->GetBlockHash()};
    const uint256 a4{a_tip->GetBlockHash()};
    {
        // What an interrupted repair leaves: the tip's blocks marked failed, the coins not yet written.
        LOCK(cs_main);
        CBlockIndex* a3{a_tip->pprev};
        a3->nStatus |= BLOCK_FAILED_VALID;
        a_tip->nStatus |= BLOCK_FAILED_CHILD;
        // Only entries in the dirty set are written out with the index. Without these two inserts
        // the flags would be lost at Stop() and the load would see a valid tip.
        chain.node.chainman->m_blockman.m_dirty_index_entries.insert(a3);
        chain.node.chainman->m_blockman.m_dirty_index_entries.insert(a_tip);
    }
    chain.node.Stop();

    LogCapture log;
    ASSERT_TRUE(chain.node.Load());
    EXPECT_EQ(chain.node.Tip()->GetBlockHash(), a4) << "the tip stays until activation";
    EXPECT_TRUE(log.Contains(strprintf("Loaded chain tip %s (height 4) is marked invalid; the chain will be rewound to %s (height 2)",
                                       a4.ToString(), a2.ToString())));
    {
        LOCK(cs_main);
        const CBlockIndex* last_valid{chain.node.Lookup(a2)};
        for (const CBlockIndex* candidate : chain.node.chainstate->setBlockIndexCandidates) {
            // Candidates may rank equal to or above a2, the last valid block of the loaded chain,
            // but not below it.
            EXPECT_FALSE(CompareBlockIndexByWork(candidate, last_valid)) << candidate->nHeight;
        }
        EXPECT_TRUE(chain.node.chainstate->setBlockIndexCandidates.contains(const_cast<CBlockIndex*>(last_valid)));
        // The side tip has as much work as a2, so it drops out through the tie-break of the
        // comparison and not for lack of work.
        EXPECT_FALSE(chain.node.chainstate->setBlockIndexCandidates.contains(chain.node.Lookup(side_hash)));
    }
    ASSERT_TRUE(chain.node.Activate());
    EXPECT_EQ(chain.node.Tip()->GetBlockHash(), a2);
}

TEST(StartupVerifyDB, EveryLevelPassesOnAMinedChainWithExactLines)
{
    StartupTestChain chain;
    ASSERT_NE(chain.node.Mine(10, chain.script_a), nullptr);
    chain.node.Stop();
    ASSERT_TRUE(chain.node.Load());
    chain.node.notifications.TakeProgress();
    for (int level = 0; level <= 4; ++level) {
        LogCapture log;
        LOCK(cs_main);
        {
            // The inner scope destroys the verifier before the progress is taken, so anything
            // reported on its destruction is already in the list.
            CVerifyDB verify{chain.node.notifications};
            EXPECT_EQ(verify.VerifyDB(*chain.node.chainstate, chain.node.params.GetConsensus(), chain.node.chainstate->CoinsDB(), level, 6),
                      VerifyDBResult::Success)
                << level;
        }
        EXPECT_TRUE(log.Contains(strprintf("Verifying last 6 blocks at level %d", level)));
        EXPECT_TRUE(log.Contains("Verification progress: 0%"));
        // Blocks are disconnected, and their transactions counted, only from level 3 on. Each of
        // the six blocks holds just its coinbase, hence 6; lower levels report 0.
        EXPECT_TRUE(log.Contains(strprintf("Verification: No coin database inconsistencies in last 6 blocks (%d transactions)", level >= 3 ? 6 : 0)))
            << log.Text();
        const auto progress{chain.node.notifications.TakeProgress()};
        // At least three entries guarantee that the loop below has something to check between the
        // opening 0 and the closing 100.
        ASSERT_GE(progress.size(), 3U);
        EXPECT_EQ(progress.front().title, "Verifying blocks…");
        EXPECT_EQ(progress.front().percent, 0);
        EXPECT_EQ(progress.back().title, "");
        EXPECT_EQ(progress.back().percent, 100);
        for (size_t i = 1; i + 1 < progress.size(); ++i) {
            EXPECT_GE(progress[i].percent, 1);
            EXPECT_LE(progress[i].percent, 99);
        }
    }
    // Clamps: a depth beyond the chain is its height, level 7 is 4 and -1 is 0.
    const struct {
        int level, depth;
        std::string line;
    } clamps[]{{7, 100, "Verifying last 10 blocks at level 4"}, {-1, 0, "Verifying last 10 blocks at level 0"}, {2, -3, "Verifying last 10 blocks at level 2"}};
    for (const auto& c : clamps) {
        LogCapture log;
        LOCK(cs_main);
        CVerifyDB verify{chain.node.notifications};
        EXPECT_EQ(verify.VerifyDB(*chain.node.chainstate, chain.node.params.GetConsensus(), chain.node.chainstate->CoinsDB(), c.level, c.depth),
                  VerifyDBResult::Success);
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
    // Nothing was written: the coins database still stands at the tip.
    LOCK(cs_main);
    // This reads the database itself, not the cache above it, so it would show a change that the
    // level 3 and 4 runs had written through.
    EXPECT_EQ(chain.node.chainstate->CoinsDB().GetBestBlock(), chain.node.Tip()->GetBlockHash());
}

TEST(StartupVerifyDB, CorruptionSmallCacheAndInterruptAreReported)
{
    StartupTestChain chain;
    CBlockIndex* tip{chain.node.Mine(5, chain.script_a)};
    ASSERT_NE(tip, nullptr);
    const std::string tip_hash{tip->GetBlockHash().ToString()};
    const fs::path blk{chain.node.datadir / "blocks" / "blk00000.dat"};
    const fs::path rev{chain.node.datadir / "blocks" / "rev00000.dat"};
    // The file offsets are read while the index entry is still alive; after Stop() only these
    // plain numbers are used.
    const uint64_t data{tip->nDataOffset};
    const uint64_t undo{tip->nUndoOffset};
    chain.node.Stop();
    ASSERT_TRUE(chain.node.Load());
    // Each call uses a new verifier and depth 0, which stands for the whole chain of 5 blocks.
    const auto verify = [&](int level) {
        LOCK(cs_main);
        CVerifyDB verifier{chain.node.notifications};
        return verifier.VerifyDB(*chain.node.chainstate, chain.node.params.GetConsensus(), chain.node.chainstate->CoinsDB(), level, 0);
    };

    // Too small a coins cache: neither disconnection nor reconnection, and the warning.
    {
        WITH_LOCK(cs_main, chain.node.chainstate->m_coinstip_cache_bytes = 0);
        LogCapture log;
        // With no cache allowance the walk still finishes the lower levels, so the result is a
        // skip and not an error, and the transaction count stays 0.
        EXPECT_EQ(verify(4), VerifyDBResult::SkippedL3Checks);
        EXPECT_TRUE(log.Contains("Skipped verification of level >=3 (insufficient database cache size). Consider increasing -dbcache."));
        EXPECT_TRUE(log.Contains("Verification: No coin database inconsistencies in last 5 blocks (0 transactions)"));
        WITH_LOCK(cs_main, chain.node.chainstate->m_coinstip_cache_bytes = chain.node.coins_cache_bytes);
    }
    // A shutdown request ends the walk.
    {
        ASSERT_TRUE(chain.node.interrupt());
        EXPECT_EQ(verify(1), VerifyDBResult::Interrupted);
        // The request stays set until it is reset; otherwise the verifications below would end as
        // interrupted before reaching the damaged data.
        ASSERT_TRUE(chain.node.interrupt.Reset());
    }
    // A flipped byte in the tip's coinbase: the header reads back whole, but the transactions no longer
    // match it, so already reading the block fails.
    StartupFlipByte(blk, data + 166 + 1 + 20);
    {
        LogCapture log;
        EXPECT_EQ(verify(0), VerifyDBResult::CorruptedBlockDb);
        EXPECT_TRUE(log.Contains("ReadBlock: bad-txnmrklroot, hashMerkleRoot mismatch")) << log.Text();
        EXPECT_TRUE(log.Contains("Verification error: ReadBlock failed at 5, hash=" + tip_hash)) << log.Text();
    }
    // The same offset flips the bit back, so the next case starts from an intact block and its
    // failure has a single cause.
    StartupFlipByte(blk, data + 166 + 1 + 20);
    // A flipped byte in the header: the block cannot be read as the entry's block.
    StartupFlipByte(blk, data + 4);
    {
        LogCapture log;
        EXPECT_EQ(verify(0), VerifyDBResult::CorruptedBlockDb);
        EXPECT_TRUE(log.Contains("Verification error: ReadBlock failed at 5, hash=" + tip_hash));
    }
    StartupFlipByte(blk, data + 4);
    // The tip's undo record gone bad, then the whole undo file removed.
    StartupFlipByte(rev, undo + 1);
    {
        LogCapture log;
        // Level 1 does not read undo records and passes over the damage; level 2 is the first to
        // notice it.
        EXPECT_EQ(verify(1), VerifyDBResult::Success);
        EXPECT_EQ(verify(2), VerifyDBResult::CorruptedBlockDb);
        EXPECT_TRUE(log.Contains("Verification error: found bad undo data at 5, hash=" + tip_hash));
    }
    // The damaged byte need not be restored, as the file goes away altogether. A missing file must
    // be reported with the same line as an unreadable record.
    fs::remove(rev);
    {
        LogCapture log;
        EXPECT_EQ(verify(2), VerifyDBResult::CorruptedBlockDb);
        EXPECT_TRUE(log.Contains("Verification error: found bad undo data at 5, hash=" + tip_hash));
    }
}
