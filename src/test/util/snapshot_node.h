// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_SNAPSHOT_NODE_H
#define TARNWICK_TEST_UTIL_SNAPSHOT_NODE_H

#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <node/utxo_snapshot.h>
#include <primitives/block.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <test/util/miner.h>
#include <test/util/regtest_node.h>
#include <test/util/snapshot_writer.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/result.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

/** A node whose active chainstate was loaded from a snapshot of another chain and grown to that
 *  chain's tip, with the blocks of that chain (heights 1 to the tip). */
struct SnapshotTestChain {
    std::vector<CBlock> blocks;
    std::unique_ptr<RegtestTestNode> node;

    const CBlock& At(int height) const { return blocks[static_cast<size_t>(height - 1)]; }
    bool Submit(int height) const
    {
        return node->chainman->ProcessNewBlock(std::make_shared<const CBlock>(At(height)), true, true, nullptr);
    }
};

/**
 * Mines a source chain of tip blocks whose coinbases pay script (under dir/"source"), starts a node
 * (dir/"node") whose parameters hold one snapshot entry at base, gives it every header, activates a
 * snapshot of the source's UTXO set at base and submits the blocks above it; the node's validation
 * events go to signals when given. Failures are test assertions; check HasFatalFailure() after the call.
 */
inline void MakeSnapshotTestChain(const fs::path& dir, int base, int tip, const CScript& script, SnapshotTestChain& out,
                                  ValidationSignals* signals = nullptr)
{
    std::vector<TestSnapshotCoin> coins;
    uint256 set_hash;
    uint64_t chain_tx{0};
    {
        RegtestTestNode source{dir / "source"};
        ASSERT_TRUE(source.Start());
        for (int height = 1; height <= tip; ++height) {
            out.blocks.push_back(TestMineBlock(*source.Tip(), source.params.GetConsensus(), script, {}));
            ASSERT_TRUE(source.chainman->ProcessNewBlock(std::make_shared<const CBlock>(out.blocks.back()), true, true, nullptr));
            if (height != base) continue;
            {
                LOCK(cs_main);
                source.chainstate->ForceFlushStateToDisk();
                coins = TestSnapshotCoins(source.chainstate->CoinsDB());
                chain_tx = source.Tip()->m_chain_tx_count;
            }
            set_hash = source.UtxoHash();
        }
        source.Stop();
    }
    const uint256 base_hash{GetBlockIdentity(out.At(base))};
    out.node = std::make_unique<RegtestTestNode>(dir / "node");
    out.node->signals = signals;
    out.node->params.SetAssumeutxoData({AssumeutxoSnapshot{.height = base, .blockhash = base_hash,
                                                           .hash_serialized = set_hash, .m_chain_tx_count = chain_tx}});
    ASSERT_TRUE(out.node->Start());
    const std::vector<CBlockHeader> headers(out.blocks.begin(), out.blocks.end());
    BlockValidationState state;
    ASSERT_TRUE(out.node->chainman->ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state)) << state.ToString();
    const fs::path path{dir / "utxo.dat"};
    ASSERT_TRUE(TestSnapshotWriteFile(path, TestSnapshotBytes(out.node->params.MessageStart(), base_hash, coins)));
    {
        AutoFile file{fsbridge::fopen(path, "rb")};
        node::SnapshotMetadata metadata{out.node->params.MessageStart()};
        file >> metadata;
        const auto activated{out.node->chainman->ActivateSnapshot(file, metadata, /*in_memory=*/false)};
        ASSERT_TRUE(activated) << util::ErrorString(activated).original;
    }
    for (int height = base + 1; height <= tip; ++height) ASSERT_TRUE(out.Submit(height)) << height;
    ASSERT_EQ(WITH_LOCK(cs_main, return out.node->chainman->ActiveChain().Height()), tip);
    ASSERT_TRUE(WITH_LOCK(cs_main, return out.node->chainman->IsSnapshotActive()));
}

#endif // TARNWICK_TEST_UTIL_SNAPSHOT_NODE_H
