// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <chain.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <sync.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <test/util/regtest_node.h>
#include <test/util/tempdir.h>
#include <uint256.h>
#include <util/time.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

/** A flushed chain of v2 blocks to height 2, with its coins hash, restarted as the node starts. */
struct RepairChain {
    TempDir dir{"tw_repair"};
    RegtestTestNode node{dir / "data"};
    uint256 base_hash;
    uint256 base_utxo;

    RepairChain()
    {
        SetMockTime(1'800'000'000);
        EXPECT_TRUE(node.Start());
        const CBlockIndex* base{node.Mine(2, RegtestNodeScript(0x11))};
        EXPECT_NE(base, nullptr);
        base_hash = base->GetBlockHash();
        node.chainstate->ForceFlushStateToDisk();
        base_utxo = node.UtxoHash();
    }
    ~RepairChain() { SetMockTime(0); }

    /** Grows the active chain by n blocks, then stops and starts the node again. */
    void GrowAndRestart(int n)
    {
        EXPECT_NE(node.Mine(n, RegtestNodeScript(0x11)), nullptr);
        node.Stop();
        EXPECT_TRUE(node.Start());
    }

    /**
     * Makes the loaded entry look as a client without the BLAKE2b rule left it: no version-2 flag.
     * Done in memory only, because index loading and block reads check a header's work for its kind,
     * which a version-1 header has none of; the stored block stays readable for the rewind.
     */
    CBlockIndex* Inherit(int height)
    {
        LOCK(cs_main);
        CBlockIndex* entry{node.chainstate->m_chain[height]};
        entry->fHeaderV2 = false;
        return entry;
    }

    bool Repair(bilingual_str& error) { return node.chainstate->CorrectRdtsInvalidBlocks(error); }
    uint32_t Failure(const CBlockIndex* entry) { return WITH_LOCK(cs_main, return entry->nStatus & BLOCK_FAILED_MASK); }
};

} // namespace

TEST(StartupRepair, OnlyVersion2BlocksStaysSilent)
{
    RepairChain chain;
    chain.node.Stop();
    ASSERT_TRUE(chain.node.Start());
    chain.node.notifications.TakeProgress();
    LogCapture log;
    bilingual_str error;
    EXPECT_TRUE(chain.Repair(error));
    EXPECT_TRUE(error.empty());
    EXPECT_FALSE(log.Contains("RDTS"));
    EXPECT_TRUE(chain.node.notifications.TakeProgress().empty());
    EXPECT_EQ(chain.node.Tip()->GetBlockHash(), chain.base_hash);
}

TEST(StartupRepair, EmptyChainHasNothingToDo)
{
    TempDir dir{"tw_repair_empty"};
    RegtestTestNode node{dir / "data"};
    node.Create();
    bilingual_str error;
    ASSERT_NE(node.chainstate, nullptr);
    WITH_LOCK(cs_main, node.chainstate->InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false));
    WITH_LOCK(cs_main, node.chainstate->InitCoinsCache(1 << 20));
    EXPECT_TRUE(node.chainstate->CorrectRdtsInvalidBlocks(error));
    EXPECT_TRUE(node.notifications.TakeProgress().empty());
}

TEST(StartupRepair, Version1BlockOffTheActiveChainIsMarkedAndWritten)
{
    RepairChain chain;
    // A sibling of the tip: equal work but seen later, so it stays off the active chain.
    const CBlockIndex* base{chain.node.Tip()};
    const CBlockIndex* side{chain.node.Mine(1, RegtestNodeScript(0x22), base->pprev, 0, /*salt=*/9)};
    ASSERT_NE(side, nullptr);
    ASSERT_EQ(chain.node.Tip(), base);
    const uint256 side_hash{side->GetBlockHash()};
    chain.node.Stop();
    ASSERT_TRUE(chain.node.Start());
    CBlockIndex* v1{chain.node.Lookup(side_hash)};
    ASSERT_NE(v1, nullptr);
    WITH_LOCK(cs_main, v1->fHeaderV2 = false);
    chain.node.notifications.TakeProgress();

    LogCapture log;
    bilingual_str error;
    ASSERT_TRUE(chain.Repair(error)) << error.original;
    EXPECT_TRUE(log.Contains("RDTS: 1 block(s) inherited from a client that was not enforcing the BLAKE2b hardfork are invalid "
                             "under it; correcting\n"));
    EXPECT_TRUE(log.Contains("RDTS: block " + side_hash.ToString() +
                             " at height 2 is invalid under the BLAKE2b hardfork and was inherited from a non-enforcing client; "
                             "marking it invalid\n"));
    EXPECT_FALSE(log.Contains("rewinding"));
    EXPECT_FALSE(log.Contains("RDTS: the active chain tip"));
    const auto progress{chain.node.notifications.TakeProgress()};
    ASSERT_EQ(progress.size(), 2U);
    EXPECT_EQ(progress[0].title, "Correcting inherited chain state…");
    EXPECT_EQ(progress[0].percent, 0);
    EXPECT_EQ(progress[1].title, "");
    EXPECT_EQ(progress[1].percent, 100);
    EXPECT_EQ(chain.node.Tip()->GetBlockHash(), chain.base_hash);
    EXPECT_EQ(chain.Failure(v1), uint32_t{BLOCK_FAILED_VALID});
    // The state was flushed: nothing is left dirty in the block index.
    EXPECT_TRUE(WITH_LOCK(cs_main, return chain.node.chainman->m_blockman.m_dirty_index_entries.empty()));

    // Marked entries are not collected again.
    LogCapture again;
    ASSERT_TRUE(chain.Repair(error));
    EXPECT_FALSE(again.Contains("RDTS"));
}

TEST(StartupRepair, DescendantOfAnInvalidatedBlockIsSkipped)
{
    RepairChain chain;
    // Two blocks on a side branch from height 1; the active chain (height 2) keeps more work.
    const CBlockIndex* base{chain.node.Tip()};
    const CBlockIndex* side_high{chain.node.Mine(1, RegtestNodeScript(0x22), base->pprev, 0, /*salt=*/5)};
    ASSERT_NE(side_high, nullptr);
    ASSERT_EQ(chain.node.Tip(), base);
    CBlockIndex* low{chain.node.Lookup(side_high->GetBlockHash())};
    CBlockIndex* high{chain.node.Mine(1, RegtestNodeScript(0x22), low, 0, /*salt=*/6)};
    ASSERT_NE(high, nullptr);
    // The side branch now carries more work and became the active chain; give the main one more.
    ASSERT_NE(chain.node.Mine(2, RegtestNodeScript(0x11), base), nullptr);
    ASSERT_EQ(chain.node.Tip()->nHeight, 4);
    const uint256 tip_hash{chain.node.Tip()->GetBlockHash()};
    WITH_LOCK(cs_main, high->fHeaderV2 = low->fHeaderV2 = false);

    LogCapture log;
    bilingual_str error;
    ASSERT_TRUE(chain.Repair(error)) << error.original;
    EXPECT_TRUE(log.Contains("RDTS: 2 block(s) inherited"));
    EXPECT_TRUE(log.Contains("RDTS: block " + low->GetBlockHash().ToString() + " at height 2 is invalid"));
    EXPECT_FALSE(log.Contains("RDTS: block " + high->GetBlockHash().ToString())) << "skipped as already failed";
    EXPECT_EQ(chain.Failure(low), uint32_t{BLOCK_FAILED_VALID});
    EXPECT_EQ(chain.Failure(high), uint32_t{BLOCK_FAILED_CHILD});
    EXPECT_EQ(chain.node.Tip()->GetBlockHash(), tip_hash);
}

TEST(StartupRepair, FailedRewindIsReported)
{
    RepairChain chain;
    chain.GrowAndRestart(2);
    const CBlockIndex* tip{chain.node.Tip()};
    // The stored block no longer matches its entry, so the rewind cannot read it back.
    const CBlockIndex* v1{chain.Inherit(3)};

    LogCapture log;
    bilingual_str error;
    EXPECT_FALSE(chain.Repair(error));
    EXPECT_EQ(error.original, "Failed to correct an inherited block that is invalid under the BLAKE2b hardfork");
    EXPECT_TRUE(log.Contains("marking it invalid and rewinding the active chain by 2 block(s)\n"));
    EXPECT_TRUE(log.Contains("RDTS: failed to invalidate " + v1->GetBlockHash().ToString() + ": "));
    EXPECT_NE(chain.node.Tip(), nullptr);
    EXPECT_NE(chain.node.Tip(), tip);
}

TEST(StartupRepair, PrunedDataBelowTheTipFailsTheRepair)
{
    RepairChain chain;
    chain.GrowAndRestart(3);
    CBlockIndex* tip{chain.node.Tip()};
    ASSERT_EQ(tip->nHeight, 5);
    const CBlockIndex* v1{chain.Inherit(3)};
    {
        LOCK(cs_main);
        chain.node.chainman->m_blockman.m_have_pruned = true;
        tip->pprev->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA);
    }
    LogCapture log;
    bilingual_str error;
    EXPECT_FALSE(chain.Repair(error));
    EXPECT_EQ(error.original, "A block inherited from a client that was not enforcing the BLAKE2b hardfork is invalid under it, and "
                              "correcting it needs block data that has been pruned");
    EXPECT_TRUE(log.Contains("RDTS: cannot correct inherited invalid block " + v1->GetBlockHash().ToString() +
                             " at height 3: required block data has been pruned\n"));
    EXPECT_EQ(chain.node.Tip(), tip);
    EXPECT_EQ(chain.Failure(v1), 0U);
    WITH_LOCK(cs_main, tip->pprev->nStatus |= BLOCK_HAVE_DATA);
}

TEST(StartupRepair, ShutdownRequestedStopsTheRunWithoutChanges)
{
    RepairChain chain;
    chain.GrowAndRestart(2);
    const CBlockIndex* tip{chain.node.Tip()};
    const CBlockIndex* v1{chain.Inherit(3)};
    chain.node.notifications.TakeProgress();
    ASSERT_TRUE(chain.node.interrupt());

    LogCapture log;
    bilingual_str error;
    EXPECT_TRUE(chain.Repair(error));
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(chain.node.Tip(), tip);
    EXPECT_EQ(chain.Failure(v1), 0U);
    EXPECT_FALSE(log.Contains("marking it invalid"));
    const auto progress{chain.node.notifications.TakeProgress()};
    ASSERT_EQ(progress.size(), 1U) << "no closing report";
    EXPECT_EQ(progress[0].percent, 0);
}

TEST(StartupRepair, RunInterruptedBeforeItsFlushIsFinishedOnTheNextStart)
{
    RepairChain chain;
    chain.GrowAndRestart(3);
    const uint256 old_tip{chain.node.Tip()->GetBlockHash()};

    // A run that invalidated height 3 and wrote the block index, then died before the coins were written.
    {
        BlockValidationState state;
        CBlockIndex* v1{WITH_LOCK(cs_main, return chain.node.chainstate->m_chain[3])};
        ASSERT_TRUE(chain.node.chainstate->InvalidateBlock(state, v1));
        LOCK(cs_main);
        ASSERT_TRUE(chain.node.chainman->m_blockman.WriteBlockIndexDB());
    }
    chain.node.chainstate = nullptr;
    chain.node.chainman.reset();

    LogCapture log;
    ASSERT_TRUE(chain.node.Load());
    EXPECT_EQ(chain.node.Tip()->GetBlockHash(), old_tip) << "the coins still stand at the failed tip";
    EXPECT_TRUE(log.Contains("is marked invalid; the chain will be rewound to " + chain.base_hash.ToString()));
    chain.node.notifications.TakeProgress();

    bilingual_str error;
    ASSERT_TRUE(chain.Repair(error)) << error.original;
    EXPECT_TRUE(log.Contains("RDTS: the active chain tip is marked invalid (a previous correction was interrupted before the coins "
                             "database was written); rewinding to the last valid block\n"));
    EXPECT_FALSE(log.Contains("inherited from a client")) << "no entry was left to collect";
    EXPECT_EQ(chain.node.Tip()->GetBlockHash(), chain.base_hash);
    EXPECT_EQ(chain.node.UtxoHash(), chain.base_utxo);
    const auto progress{chain.node.notifications.TakeProgress()};
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().title, "Correcting inherited chain state…");
    EXPECT_EQ(progress.back().percent, 100);

    // The correction is complete on disk: the next start loads the valid tip and has nothing to do.
    chain.node.chainstate = nullptr;
    chain.node.chainman.reset();
    ASSERT_TRUE(chain.node.Load());
    EXPECT_EQ(chain.node.Tip()->GetBlockHash(), chain.base_hash);
    LogCapture again;
    ASSERT_TRUE(chain.Repair(error));
    EXPECT_FALSE(again.Contains("RDTS"));
}
