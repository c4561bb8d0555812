// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_ACTIVATION_CHAIN_H
#define TARNWICK_TEST_UTIL_ACTIVATION_CHAIN_H

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <kernel/warning.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/miner.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

/** Records tip notifications and warnings; answers tip notifications with an interrupt on request. */
class TestActivationNotifications : public TestChainmanNotifications
{
public:
    // Stays in force until cleared, so each later tip is answered with an interrupt too. It is
    // atomic because blockTip reads it without holding m_tip_mutex.
    std::atomic<bool> interrupt_on_tip{false};
    //! The answer to blockDataLost: whether a peer would be asked for the block again.
    std::atomic<bool> peer_has_lost_blocks{false};

    bool blockDataLost(const CBlockIndex& index, const bilingual_str&) override
    {
        std::lock_guard<std::mutex> lock{m_tip_mutex};
        m_lost.push_back(index.nHeight);
        return peer_has_lost_blocks;
    }
    //! The heights blockDataLost was told of, in order.
    std::vector<int> Lost()
    {
        // Returns a copy made under the lock, so the caller can walk it while further callbacks
        // append.
        std::lock_guard<std::mutex> lock{m_tip_mutex};
        return m_lost;
    }

    // The height is recorded before the flag is looked at, so a tip answered with an interrupt
    // still shows up in Tips().
    kernel::InterruptResult blockTip(SynchronizationState, CBlockIndex& index) override
    {
        {
            std::lock_guard<std::mutex> lock{m_tip_mutex};
            m_tips.push_back(index.nHeight);
        }
        if (interrupt_on_tip) return kernel::Interrupted{};
        return {};
    }
    void warningSet(node::WarningId id, const bilingual_str& message, bool) override
    {
        std::lock_guard<std::mutex> lock{m_tip_mutex};
        // An id that holds another alternative of the variant gives null here and is not recorded.
        const auto* kind = std::get_if<kernel::WarningKind>(&id);
        if (!kind) return;
        // Erasing before appending keeps at most one entry per kind, with the latest message.
        // Raising A, B and then A again leaves B, A.
        std::erase_if(m_warnings, [&](const auto& w) { return w.first == *kind; });
        m_warnings.emplace_back(*kind, message.original);
    }
    void warningUnset(node::WarningId id) override
    {
        std::lock_guard<std::mutex> lock{m_tip_mutex};
        // Unsetting a kind that is not in the list changes nothing.
        if (const auto* kind = std::get_if<kernel::WarningKind>(&id)) std::erase_if(m_warnings, [&](const auto& w) { return w.first == *kind; });
    }
    std::vector<int> Tips()
    {
        std::lock_guard<std::mutex> lock{m_tip_mutex};
        return m_tips;
    }
    //! The warnings set and not unset since, in the order raised.
    std::vector<std::pair<kernel::WarningKind, std::string>> Warnings()
    {
        std::lock_guard<std::mutex> lock{m_tip_mutex};
        return m_warnings;
    }

private:
    // Guards the three vectors below; the callbacks and the getters each take it.
    StdMutex m_tip_mutex;
    std::vector<int> m_tips;
    std::vector<int> m_lost;
    std::vector<std::pair<kernel::WarningKind, std::string>> m_warnings;
};

/**
 * A regtest chainstate over real block files and a coins database, with the validation events on a
 * scheduler thread and, when asked, a mempool checked on every change. Blocks go through
 * ProcessNewBlock as a miner's would.
 */
struct TestActivationChain {
    // Members are destroyed in reverse order of declaration, so chainman goes before the mempool,
    // signals, scheduler, notifications and env it was built with. Keep that order when adding or
    // moving members.
    TestChainmanEnv env;
    TestActivationNotifications notifications;
    CScheduler scheduler;
    // The task runner is built on the scheduler, which therefore has to be declared first.
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    std::unique_ptr<CTxMemPool> mempool;
    std::unique_ptr<TestChainstateManager> chainman;
    // Not owned: it refers to the chainstate that chainman initialized, and is null until the
    // constructor sets it.
    Chainstate* chainstate{nullptr};
    const CScript script{CScript() << OP_0 << std::vector<unsigned char>(20, 0x11)};

    struct Settings {
        bool with_mempool{false};
        int32_t check_block_index{1};
        CChainParams::RegTestOptions regtest{};
    };

    explicit TestActivationChain(const Settings& settings) : env{settings.regtest}
    {
        // The queue needs a running service thread before anything waits on it, or
        // SyncWithValidationInterfaceQueue would not return. The lambda captures this, so the
        // object has to stay at its address.
        scheduler.m_service_thread = std::thread{[this] { scheduler.RunServiceLoop(); }};
        if (settings.with_mempool) {
            kernel::MemPoolOptions opts{};
            opts.check_ratio = 1;
            opts.signals = &signals;
            bilingual_str error;
            mempool = std::make_unique<CTxMemPool>(opts, error);
            Assert(error.empty());
        }
        chainman = env.Make(ChainstateManager::Options{.chainparams = env.params, .datadir = env.datadir,
                                                       .check_block_index = settings.check_block_index,
                                                       .notifications = notifications, .signals = &signals,
                                                       .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20});
        LOCK(cs_main);
        // Without with_mempool the pointer passed is null and the chainstate has no mempool. No
        // block is processed in the constructor; Start() does that with the genesis block.
        chainstate = &chainman->InitializeChainstate(mempool.get());
        TestChainstateOpenCoins(*chainstate, /*in_memory=*/false, /*cache_bytes=*/1 << 20);
    }
    TestActivationChain() : TestActivationChain(Settings{}) {}
    ~TestActivationChain()
    {
        // Pending callbacks are drained while the service thread still runs; after stop() nothing
        // would be left to run them. Only then are the subscribers unregistered.
        signals.SyncWithValidationInterfaceQueue();
        scheduler.stop();
        signals.UnregisterAll();
    }

    // Waits for the queued validation events, so a test can look at their effects as soon as this
    // returns. The result is ProcessNewBlock's own answer; use Tip() and Failure() to learn what
    // became of the block. Do not call it with cs_main held.
    bool Process(const CBlock& block, bool force = true, bool* new_block = nullptr)
    {
        const bool ok{chainman->ProcessNewBlock(std::make_shared<const CBlock>(block), force, /*min_pow_checked=*/true, new_block)};
        signals.SyncWithValidationInterfaceQueue();
        return ok;
    }
    CBlockIndex* Lookup(const CBlock& block)
    {
        return WITH_LOCK(cs_main, return chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(block)));
    }
    /** Processes the genesis block; returns its entry. */
    CBlockIndex* Start()
    {
        Assert(Process(env.params.GenesisBlock()));
        return Tip();
    }
    /** Mines and processes n blocks on from; returns their entries. */
    std::vector<CBlockIndex*> Grow(const CBlockIndex* from, int n, int64_t salt = 0)
    {
        std::vector<CBlockIndex*> added;
        for (int i = 0; i < n; ++i) {
            const CBlock block{TestMineBlock(*from, env.params.GetConsensus(), script, {}, {.salt = salt})};
            Assert(Process(block));
            added.push_back(Assert(Lookup(block)));
            // The next block is mined on this entry, which exists only once the block has been
            // processed, so the blocks cannot be mined ahead as a batch.
            from = added.back();
        }
        return added;
    }
    bool Activate()
    {
        BlockValidationState state;
        const bool ok{chainstate->ActivateBestChain(state)};
        signals.SyncWithValidationInterfaceQueue();
        // Both have to hold: the call may succeed while the state carries a failure. The queue is
        // drained in either case.
        return ok && state.IsValid();
    }
    // Null until Start() has run. The lock covers only the lookup, so the tip may change after the
    // pointer is returned.
    CBlockIndex* Tip() { return WITH_LOCK(cs_main, return chainstate->m_chain.Tip()); }
    // Returns the failure bits themselves, zero when none is set. The entry must not be null.
    uint32_t Failure(const CBlockIndex* entry) { return WITH_LOCK(cs_main, return entry->nStatus & BLOCK_FAILED_MASK); }
};

#endif // TARNWICK_TEST_UTIL_ACTIVATION_CHAIN_H
