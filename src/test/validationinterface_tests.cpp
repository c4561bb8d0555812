// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <threadsafety.h>
#include <validationinterface.h>

#include <chain.h>
#include <consensus/validation.h>
#include <logging.h>
#include <scheduler.h>
#include <test/util/logcapture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** Counts the events it receives and can run a hook inside the tip-update delivery. */
class ValSigListener : public CValidationInterface
{
public:
    // Reports its end through the flag, which must outlive the listener; with a null pointer
    // nothing is reported.
    virtual ~ValSigListener() { if (m_destroyed) *m_destroyed = true; }
    std::atomic<int> tips{0};
    std::atomic<int> unregisters{0};
    // Read without a lock during delivery on the scheduler's thread, so set it before raising the
    // event that is to run it.
    std::function<void()> on_tip;
    std::atomic<bool>* m_destroyed{nullptr};

protected:
    // Counts before running the hook, so a hook that reads tips sees 1 during the first delivery.
    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override
    {
        ++tips;
        if (on_tip) on_tip();
    }
    void OnUnregister() override { ++unregisters; }
};

} // namespace

/** Registry over a runner on a scheduler whose thread runs for the test. */
class ValidationSignalsTest : public ::testing::Test
{
protected:
    // Declared before signals, whose task runner refers to it, and therefore destroyed after it.
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    CBlockIndex tip;
    uint256 tip_hash{uint256::ONE};

    void SetUp() override
    {
        // The index entry stores only a pointer to its hash, so tip_hash is a fixture member that
        // stays valid while events are queued.
        tip.phashBlock = &tip_hash;
        tip.nHeight = 7;
        // Without this thread nothing would work off the queue, and
        // SyncWithValidationInterfaceQueue would have nothing to wait for but itself.
        scheduler.m_service_thread = std::thread{[this] { scheduler.RunServiceLoop(); }};
    }
    void TearDown() override
    {
        // The order matters: with the scheduler stopped, FlushCallbacks can run what is left on
        // this thread, and only then are the listeners removed.
        scheduler.stop();
        signals.FlushCallbacks();
        signals.UnregisterAll();
    }
    void RaiseTip() { signals.UpdatedBlockTip(&tip, nullptr, false); }
};

TEST_F(ValidationSignalsTest, DoubleRegistrationDeliversOnce)
{
    auto listener = std::make_shared<ValSigListener>();
    signals.RegisterSharedValidationInterface(listener);
    // The raw pointer names the object already registered through the shared one. A second entry
    // for it would make the single event below count twice.
    signals.RegisterValidationInterface(listener.get());
    RaiseTip();
    signals.SyncWithValidationInterfaceQueue();
    EXPECT_EQ(listener->tips, 1);
    // One entry: a single unregistration removes it.
    signals.UnregisterValidationInterface(listener.get());
    RaiseTip();
    signals.SyncWithValidationInterfaceQueue();
    EXPECT_EQ(listener->tips, 1);
    EXPECT_EQ(listener->unregisters, 1);
}

TEST_F(ValidationSignalsTest, SelfUnregisteringListenerDiesWhenItsCallReturns)
{
    std::atomic<bool> destroyed{false};
    std::atomic<bool> alive_during_call{false};
    std::atomic<int> calls{0};
    {
        auto listener = std::make_shared<ValSigListener>();
        listener->m_destroyed = &destroyed;
        // The hook captures the raw pointer, because a captured shared_ptr would make the listener
        // own itself and it would never be destroyed.
        ValSigListener* raw = listener.get();
        listener->on_tip = [&, raw] {
            ++calls;
            signals.UnregisterValidationInterface(raw);
            // The delivery still holds it: it is alive until this call returns.
            alive_during_call = !destroyed;
        };
        signals.RegisterSharedValidationInterface(listener);
    }
    // The test's own reference ended with the block above, so the registry is now the owner. The
    // first event removes the listener and the second finds nobody, hence calls stays at 1.
    RaiseTip();
    RaiseTip();
    signals.SyncWithValidationInterfaceQueue();
    EXPECT_TRUE(alive_during_call);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(calls, 1);
}

TEST_F(ValidationSignalsTest, ListenerRegisteredInsideDeliveryGetsThatEvent)
{
    // Stack objects registered by address: the registry does not own them, so both are
    // unregistered before they go out of scope.
    ValSigListener first;
    ValSigListener second;
    first.on_tip = [&] {
        // Registers once, during the first delivery. The new listener joins the list that is being
        // walked and is reached in the same walk, so second counts 1 although a single event was
        // raised.
        if (first.tips == 1) signals.RegisterValidationInterface(&second);
    };
    signals.RegisterValidationInterface(&first);
    RaiseTip();
    signals.SyncWithValidationInterfaceQueue();
    EXPECT_EQ(first.tips, 1);
    EXPECT_EQ(second.tips, 1);
    signals.UnregisterValidationInterface(&first);
    signals.UnregisterValidationInterface(&second);
}

TEST_F(ValidationSignalsTest, SyncWaitsForEarlierEventsAndCountExcludesRunning)
{
    ValSigListener listener;
    StdMutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    // The first delivery parks the scheduler's thread in cv.wait, which gives up m meanwhile, so
    // the queue behind it cannot move. Later deliveries sleep for 1 ms each, so a sync that
    // returned too early would find fewer than 21.
    listener.on_tip = [&] {
        std::unique_lock<std::mutex> lock{m};
        if (listener.tips == 1) {
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        } else {
            std::this_thread::sleep_for(1ms);
        }
    };
    signals.RegisterValidationInterface(&listener);
    RaiseTip();
    {
        std::unique_lock<std::mutex> lock{m};
        // Makes sure the first event has left the queue and is running; before that the count
        // below could still be 21. The predicate also covers a notification sent before this wait
        // began.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    }
    for (int i = 0; i < 20; ++i) RaiseTip();
    EXPECT_EQ(signals.PendingCallbackCount(), 20U);
    {
        std::lock_guard<std::mutex> lock{m};
        // Set under the mutex, so the hook cannot miss the change between testing its predicate
        // and going to sleep.
        release = true;
    }
    cv.notify_all();
    signals.SyncWithValidationInterfaceQueue();
    EXPECT_EQ(listener.tips, 21);
    EXPECT_EQ(signals.PendingCallbackCount(), 0U);
    signals.UnregisterValidationInterface(&listener);
}

TEST(ValidationSignalsLogTest, EveryEventLineByteForByte)
{
    CScheduler scheduler; // never started: queued events are delivered by FlushCallbacks
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    LogCapture log;
    GetLogger().EnableCategory(VLog::VALIDATION);

    uint256 hash_a{uint256::ONE};
    CBlockIndex index;
    index.phashBlock = &hash_a;
    index.nHeight = 12;
    auto block = std::make_shared<const CBlock>();
    const std::string bh = block->GetHash().ToString();
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    mtx.vout.resize(1);
    const CTransactionRef tx = MakeTransactionRef(mtx);
    const std::string txid = tx->GetHash().ToString();
    const std::string wtxid = tx->GetWitnessHash().ToString();
    const std::string a = hash_a.ToString();

    // A null and a set fork block here, like the empty and the filled locator further down, cover
    // both forms in which a hash is printed.
    signals.UpdatedBlockTip(&index, nullptr, true);
    signals.UpdatedBlockTip(&index, &index, false);
    signals.TransactionAddedToMempool(NewMempoolTransactionInfo{tx, 0, 100, 1, {}, false, true, true}, 5);
    signals.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::Expiry, 6);
    signals.MempoolTransactionsRemovedForBlock({RemovedMempoolTransactionInfo{tx, 0, 100, 1}}, 300);
    signals.BlockConnected(kernel::ChainstateRole::NORMAL, block, &index);
    signals.BlockDisconnected(block, &index);
    signals.ChainStateFlushed(kernel::ChainstateRole::NORMAL, CBlockLocator{});
    signals.ChainStateFlushed(kernel::ChainstateRole::NORMAL, CBlockLocator{std::vector<uint256>{hash_a}});
    // Delivers the nine queued events in order on this thread, which gives the second nine
    // expected lines. The calls after it log at once, without an "Enqueuing" line.
    signals.FlushCallbacks();
    signals.ActiveTipChange(index, false);
    BlockValidationState valid;
    signals.BlockChecked(*block, valid);
    BlockValidationState bare;
    bare.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-diffbits");
    signals.BlockChecked(*block, bare);
    BlockValidationState with_debug;
    with_debug.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-weight", "too heavy");
    signals.BlockChecked(*block, with_debug);
    signals.NewPoWValidBlock(&index, block);
    signals.NewBlockTemplate(nullptr);
    GetLogger().DisableCategory(VLog::VALIDATION);

    const std::vector<std::string> expected{
        "Enqueuing UpdatedBlockTip: new block hash=" + a + " fork block hash=null (in IBD=true)\n",
        "Enqueuing UpdatedBlockTip: new block hash=" + a + " fork block hash=" + a + " (in IBD=false)\n",
        "Enqueuing TransactionAddedToMempool: txid=" + txid + " wtxid=" + wtxid + "\n",
        "Enqueuing TransactionRemovedFromMempool: txid=" + txid + " wtxid=" + wtxid + " reason=expiry\n",
        "Enqueuing MempoolTransactionsRemovedForBlock: block height=300 txs removed=1\n",
        "Enqueuing BlockConnected: block hash=" + bh + " block height=12\n",
        "Enqueuing BlockDisconnected: block hash=" + bh + " block height=12\n",
        "Enqueuing ChainStateFlushed: block hash=null\n",
        "Enqueuing ChainStateFlushed: block hash=" + a + "\n",
        "UpdatedBlockTip: new block hash=" + a + " fork block hash=null (in IBD=true)\n",
        "UpdatedBlockTip: new block hash=" + a + " fork block hash=" + a + " (in IBD=false)\n",
        "TransactionAddedToMempool: txid=" + txid + " wtxid=" + wtxid + "\n",
        "TransactionRemovedFromMempool: txid=" + txid + " wtxid=" + wtxid + " reason=expiry\n",
        "MempoolTransactionsRemovedForBlock: block height=300 txs removed=1\n",
        "BlockConnected: block hash=" + bh + " block height=12\n",
        "BlockDisconnected: block hash=" + bh + " block height=12\n",
        "ChainStateFlushed: block hash=null\n",
        "ChainStateFlushed: block hash=" + a + "\n",
        "ActiveTipChange: new block hash=" + a + " block height=12\n",
        "BlockChecked: block hash=" + bh + " state=Valid\n",
        "BlockChecked: block hash=" + bh + " state=bad-diffbits\n",
        "BlockChecked: block hash=" + bh + " state=bad-blk-weight, too heavy\n",
        "NewPoWValidBlock: block hash=" + bh + "\n",
        "NewBlockTemplate\n",
    };
    // 9 queued, 9 delivered and 6 immediate lines make 24. Asserted before the loop, which indexes
    // log.lines by the size of expected.
    ASSERT_EQ(log.lines.size(), expected.size()) << log.Text();
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string& line = log.lines[i];
        // Keeps the subtraction on the next line from wrapping: a line of 10 characters against an
        // expected 20 would give a huge start position.
        ASSERT_GE(line.size(), expected[i].size()) << line;
        EXPECT_EQ(line.substr(line.size() - expected[i].size()), expected[i]) << "line " << i;
        // None of the expected messages contains this lower-case word, so it has to come from the
        // category in the prefix.
        EXPECT_NE(line.find("validation"), std::string::npos) << line;
    }
}

TEST(ValidationSignalsLogTest, NothingLoggedWithCategoryOffAndQueuedEventsDroppedAtDestruction)
{
    CScheduler scheduler;
    LogCapture log;
    auto listener = std::make_shared<ValSigListener>();
    {
        ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
        signals.RegisterSharedValidationInterface(listener);
        uint256 h{uint256::ONE};
        CBlockIndex index;
        index.phashBlock = &h;
        // The scheduler has no thread here, so the event stays in the queue until signals is
        // destroyed at the end of the block.
        signals.UpdatedBlockTip(&index, nullptr, false);
        EXPECT_EQ(signals.PendingCallbackCount(), 1U);
        EXPECT_EQ(listener.use_count(), 2);
    }
    // The pending event was dropped with signals and not delivered, and the registry's reference
    // to the listener was released.
    EXPECT_EQ(listener->tips, 0);
    EXPECT_EQ(listener.use_count(), 1);
    EXPECT_TRUE(log.lines.empty()) << log.Text();
}
