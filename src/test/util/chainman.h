// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_CHAINMAN_H
#define TARNWICK_TEST_UTIL_CHAINMAN_H

#include <arith_uint256.h>
#include <chain.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <sync.h>
#include <test/util/tempdir.h>
#include <uint256.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

/** Regression-test parameters whose network defaults a test can change. */
class TestChainmanParams : public CRegTestParams
{
public:
    explicit TestChainmanParams(const RegTestOptions& options = {}) : CRegTestParams{options} {}
    void SetMinimumChainWork(const arith_uint256& work) { consensus.nMinimumChainWork = work; }
    void SetDefaultAssumeValid(const uint256& hash) { consensus.hashDefaultAssumeValid = hash; }
    void SetConsistencyChecksDefault(bool on) { fConsistencyChecksDefault = on; }
    void SetAssumeutxoData(std::vector<AssumeutxoSnapshot> data) { assumeutxoData = std::move(data); }
    void SetTargetSpacing(int64_t seconds) { consensus.nTargetSpacing = seconds; }
    void SetVersionReservedUnlockHeight(int32_t height) { consensus.nVersionReservedUnlockHeight = height; }
};

/** Records the header-tip notifications. */
class TestChainmanNotifications : public kernel::Notifications
{
public:
    struct HeaderTip {
        SynchronizationState state;
        int64_t height;
        int64_t time;
        bool presync;
    };

    void headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) override
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_header_tips.push_back({state, height, timestamp, presync});
    }
    std::vector<HeaderTip> HeaderTips() const
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_header_tips;
    }

private:
    mutable StdMutex m_mutex;
    std::vector<HeaderTip> m_header_tips;
};

/** A manager into which a test installs chainstates itself, for tests that need no start-up code. */
class TestChainstateManager : public ChainstateManager
{
public:
    using ChainstateManager::ChainstateManager;

    /** Creates the chainstate validated from genesis (or, with a hash, the snapshot one) and makes it
     *  the active one. */
    Chainstate& AddChainstate(const std::optional<uint256>& snapshot_base = std::nullopt) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        auto chainstate = std::make_unique<Chainstate>(nullptr, m_blockman, *this, snapshot_base);
        Chainstate& added = *chainstate;
        (snapshot_base ? m_snapshot_chainstate : m_ibd_chainstate) = std::move(chainstate);
        m_active_chainstate = &added;
        return added;
    }
    void SetActive(Chainstate& chainstate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { m_active_chainstate = &chainstate; }
};

/** A data directory and what a chainstate manager needs around it. */
struct TestChainmanEnv {
    ::TempDir dir{"tw_chainman"};
    util::SignalInterrupt interrupt;
    TestChainmanNotifications notifications;
    TestChainmanParams params;

    explicit TestChainmanEnv(const CChainParams::RegTestOptions& options = {}) : params{options} {}

    ChainstateManager::Options Options()
    {
        // Small validation caches: filling the default ones costs more than these tests need.
        return ChainstateManager::Options{.chainparams = params, .datadir = dir.path(), .notifications = notifications,
                                          .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
    }
    node::BlockManager::Options BlockmanOptions()
    {
        return node::BlockManager::Options{
            .chainparams = params,
            .blocks_dir = dir / "blocks",
            .notifications = notifications,
            .block_tree_db = DBParams{.db_path = dir / "blocks" / "index", .cache_size = 1 << 20},
        };
    }
    std::unique_ptr<TestChainstateManager> Make(std::optional<ChainstateManager::Options> options = std::nullopt)
    {
        fs::create_directories(dir / "blocks");
        return std::make_unique<TestChainstateManager>(interrupt, options ? std::move(*options) : Options(), BlockmanOptions());
    }
};

/** A regtest header on top of prev (the genesis when null) whose identity the salt makes unique. */
inline CBlockHeader TestChainmanHeader(const CBlockIndex* prev, uint32_t salt = 0)
{
    CBlockHeader header;
    header.nVersion = 0x20000004;
    header.SetWorkKind(0);
    if (prev) header.hashPrevBlock = prev->GetBlockHash();
    header.hashMerkleRoot = ArithToUint256(arith_uint256{uint64_t{salt} + 1});
    header.nHeight = prev ? prev->nHeight + 1 : 0;
    header.nTime = 1'800'000'000 + 600 * static_cast<uint32_t>(header.nHeight) + salt;
    header.nBits = 0x207fffff;
    return header;
}

/** Adds n entries on top of from and returns them; when from is null the network's genesis is the first of the n. */
inline std::vector<CBlockIndex*> TestChainmanExtend(ChainstateManager& chainman, CBlockIndex* from, int n, uint32_t salt = 0)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    std::vector<CBlockIndex*> added;
    if (!from) {
        from = chainman.m_blockman.AddToBlockIndex(chainman.GetParams().GenesisBlock(), chainman.m_best_header);
        added.push_back(from);
    }
    while (static_cast<int>(added.size()) < n) {
        from = chainman.m_blockman.AddToBlockIndex(TestChainmanHeader(from, salt), chainman.m_best_header);
        added.push_back(from);
    }
    return added;
}

#endif // TARNWICK_TEST_UTIL_CHAINMAN_H
