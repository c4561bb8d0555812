// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <flatfile.h>
#include <logging.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/regtest_node.h>
#include <test/util/tempdir.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace {

/** The coins of a block's coinbase that pay to a script. */
COutPoint RestartCoinbaseCoin(const CBlockIndex& entry, RegtestTestNode& node)
{
    CBlock block;
    EXPECT_TRUE(node.chainman->m_blockman.ReadBlock(block, entry));
    return COutPoint{block.vtx[0]->GetHash(), 0};
}

/** Rebuilds the block index and the coins from the node's own block files, as a reindex does. */
void RestartReindex(RegtestTestNode& node)
{
    ASSERT_TRUE(node.Load(/*reindex=*/true));
    std::multimap<uint256, FlatFilePos> unknown_parent;
    for (int n = 0;; ++n) {
        FlatFilePos pos{n, 0};
        AutoFile file{node.chainman->m_blockman.OpenBlockFile(pos, /*fReadOnly=*/true)};
        if (file.IsNull()) break;
        node.chainman->LoadExternalBlockFile(file, &pos, &unknown_parent);
    }
    EXPECT_TRUE(unknown_parent.empty());
    node.chainman->m_blockman.m_files_indexed = true;
    ASSERT_TRUE(node.Activate());
}

// With the child's small batches (a few coins each) the write still takes hundreds of them: the kill
// lands mid-write, not after it.
constexpr int RESTART_KILL_BLOCKS{500};

/** A chain of many blocks whose coins all stay in the cache until the stop writes them. */
CBlockIndex* RestartMineLongChain(RegtestTestNode& node)
{
    return node.Mine(RESTART_KILL_BLOCKS, RegtestNodeScript(0x33));
}

} // namespace

TEST(Restart, RegtestEndToEndRestartAndReindexKeepTipAndCoins)
{
    SetMockTime(1'800'000'000);
    TempDir dir{"tw_restart"};
    RegtestTestNode node{dir / "data"};
    node.use_xor = true;
    const CScript script_a{RegtestNodeScript(0x11)};
    const CScript script_b{RegtestNodeScript(0x22)};

    // A fresh data directory: the genesis block connects on the first start.
    ASSERT_TRUE(node.Start());
    ASSERT_NE(node.Tip(), nullptr);
    EXPECT_EQ(node.Tip()->GetBlockHash(), node.params.GetConsensus().hashGenesisBlock);
    EXPECT_EQ(node.Tip()->nHeight, 0);

    // Blocks of every work kind, twice round.
    for (int round = 0; round < 2; ++round) {
        for (uint8_t kind = 0; kind < 4; ++kind) ASSERT_NE(node.Mine(1, script_a, nullptr, kind), nullptr) << int{kind};
    }
    CBlockIndex* a_tip{node.Tip()};
    ASSERT_EQ(a_tip->nHeight, 8);
    for (const CBlockIndex* e{a_tip}; e->pprev; e = e->pprev) EXPECT_EQ(e->GetBlockHeader().GetWorkKindIndex(), (e->nHeight - 1) % 4);
    const COutPoint a_coin{RestartCoinbaseCoin(*a_tip, node)};

    // A side branch from height 4 paying elsewhere overtakes the chain.
    CBlockIndex* b_tip{node.Mine(6, script_b, a_tip->GetAncestor(4), /*kind=*/2, /*salt=*/7)};
    ASSERT_NE(b_tip, nullptr);
    ASSERT_EQ(node.Tip(), b_tip);
    ASSERT_EQ(b_tip->nHeight, 10);
    const COutPoint b_coin{RestartCoinbaseCoin(*b_tip, node)};
    {
        LOCK(cs_main);
        EXPECT_FALSE(node.chainstate->CoinsTip().HaveCoin(a_coin));
        EXPECT_TRUE(node.chainstate->CoinsTip().HaveCoin(b_coin));
    }

    // Invalidating the side branch's first block brings the first chain back; reconsidering it
    // lets the side branch win again.
    CBlockIndex* b_fork{b_tip->GetAncestor(5)};
    {
        BlockValidationState state;
        ASSERT_TRUE(node.chainstate->InvalidateBlock(state, b_fork));
        ASSERT_TRUE(node.Activate());
        ASSERT_EQ(node.Tip(), a_tip);
        LOCK(cs_main);
        EXPECT_TRUE(node.chainstate->CoinsTip().HaveCoin(a_coin));
        EXPECT_FALSE(node.chainstate->CoinsTip().HaveCoin(b_coin));
        EXPECT_EQ(b_tip->nStatus & BLOCK_FAILED_MASK, uint32_t{BLOCK_FAILED_CHILD});
    }
    WITH_LOCK(cs_main, node.chainstate->ClearBlockFailureFlags(b_fork));
    ASSERT_TRUE(node.Activate());
    ASSERT_EQ(node.Tip(), b_tip);
    EXPECT_TRUE(WITH_LOCK(cs_main, return node.chainstate->CoinsTip().HaveCoin(b_coin)));
    const uint256 tip_hash{b_tip->GetBlockHash()};
    node.Stop();
    ASSERT_TRUE(node.Load());
    const uint256 utxo_hash{node.UtxoHash()};
    EXPECT_FALSE(utxo_hash.IsNull());
    node.Stop();

    // A clean restart in the start-up order finds the same tip and coins, and the blocks verify.
    {
        LogCapture log;
        ASSERT_TRUE(node.Start());
        EXPECT_EQ(node.Tip()->GetBlockHash(), tip_hash);
        EXPECT_EQ(node.UtxoHash(), utxo_hash);
        EXPECT_FALSE(log.Contains("Replaying blocks"));
        LOCK(cs_main);
        CVerifyDB verify{node.notifications};
        EXPECT_EQ(verify.VerifyDB(*node.chainstate, node.params.GetConsensus(), node.chainstate->CoinsDB(), 4, 0), VerifyDBResult::Success);
        EXPECT_TRUE(log.Contains("Verification: No coin database inconsistencies in last 10 blocks (10 transactions)"));
    }
    {
        // Nothing inherited to correct: the start-up repair stays silent.
        LogCapture log;
        node.notifications.TakeProgress();
        bilingual_str error;
        EXPECT_TRUE(node.chainstate->CorrectRdtsInvalidBlocks(error));
        EXPECT_FALSE(log.Contains("RDTS"));
        EXPECT_TRUE(node.notifications.TakeProgress().empty());
        EXPECT_EQ(node.Tip()->GetBlockHash(), tip_hash);
    }
    node.Stop();

    // The index rebuilt from the node's own (obfuscated) block files, both branches in them.
    RestartReindex(node);
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip_hash);
    {
        LOCK(cs_main);
        const CBlockIndex* genesis{node.chainman->m_blockman.LookupBlockIndex(node.params.GetConsensus().hashGenesisBlock)};
        ASSERT_NE(genesis, nullptr);
        EXPECT_TRUE(genesis->nStatus & BLOCK_HAVE_DATA);
        EXPECT_EQ(node.Tip()->GetAncestor(0), genesis);
        EXPECT_EQ(node.chainman->m_blockman.m_block_index.size(), 15U) << "genesis, 8 + 6 blocks";
    }
    node.Stop();
    ASSERT_TRUE(node.Load());
    EXPECT_EQ(node.UtxoHash(), utxo_hash);
    SetMockTime(0);
}

namespace {

/** The child: a node in the data directory args[0] mines the long chain, then stops, writing its
 *  coins in many partial batches with args[1] as the crash ratio; killed during that write. */
void RestartStopUntilKilled(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 2) _exit(2);
    SetMockTime(1'800'000'000);
    RegtestTestNode node{fs::u8path(args[0])};
    // Many small partial batches, two coins or so each; the cache holds every coin until the stop.
    node.coins_write_options.batch_write_limit = 128;
    node.coins_write_options.crash_ratio = std::stoi(args[1]);
    if (!node.Start() || RestartMineLongChain(node) == nullptr) _exit(3);
    LogCapture log;
    GetLogger().EnableCategory(VLog::COINDB);
    // Reported once the write has begun and its first partial batch (with the head
    // marker) is in the database.
    int partial_batches{0};
    GetLogger().PushBackCallback([&](const std::string& line) {
        if (line.find("Writing partial batch") != std::string::npos && ++partial_batches == 2) report(1);
    });
    node.Stop();
    report(2);
    while (true) std::this_thread::sleep_for(std::chrono::seconds{1});
}
const ChildPartRegistration RESTART_STOP_UNTIL_KILLED{"Restart.StopUntilKilled", &RestartStopUntilKilled};

} // namespace

TEST(Restart, KilledDuringTheCoinsWriteRecoversWithoutReindex)
{
    SetMockTime(1'800'000'000);
    TempDir dir{"tw_restart_kill"};
    // The run that is never killed.
    uint256 expected_tip;
    uint256 expected_utxo;
    {
        RegtestTestNode reference{dir / "reference"};
        ASSERT_TRUE(reference.Start());
        CBlockIndex* tip{RestartMineLongChain(reference)};
        ASSERT_NE(tip, nullptr);
        expected_tip = tip->GetBlockHash();
        reference.Stop();
        ASSERT_TRUE(reference.Load());
        expected_utxo = reference.UtxoHash();
    }

    const struct {
        std::string name;
        int32_t crash_ratio;
    } runs[]{{"sigkill", 0}, {"crashratio", 1}};
    for (const auto& run : runs) {
        const fs::path datadir{dir / run.name};
        const KilledChild child = RunAndKillChild(
            ChildCall{.part = "Restart.StopUntilKilled", .args = {fs::PathToString(datadir), std::to_string(run.crash_ratio)}},
            /*reports_before_kill=*/1, std::chrono::microseconds{0});
        if (run.crash_ratio != 0) {
            // The aid ended the child itself in its first partial batch, before any report.
            EXPECT_TRUE(WIFEXITED(child.status));
            EXPECT_EQ(child.last_report, 0U);
        } else {
            ASSERT_GE(child.last_report, 1U);
            EXPECT_TRUE(WIFSIGNALED(child.status));
        }

        RegtestTestNode node{datadir};
        LogCapture log;
        ASSERT_TRUE(node.Start()) << run.name;
        EXPECT_EQ(node.Tip()->GetBlockHash(), expected_tip) << run.name;
        node.Stop();
        ASSERT_TRUE(node.Load());
        EXPECT_EQ(node.UtxoHash(), expected_utxo) << run.name;
        // The aid stops the write after its first partial batch, which holds the head marker: the
        // write is finished by replay. A SIGKILL lands at a moment the scheduler picks.
        if (run.crash_ratio != 0) {
            EXPECT_TRUE(log.Contains("Replaying blocks"));
        }
        LOCK(cs_main);
        EXPECT_TRUE(node.chainstate->CoinsDB().GetHeadBlocks().empty());
    }
    SetMockTime(0);
}
