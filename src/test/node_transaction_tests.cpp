// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/transaction.h>

#include <chain.h>
#include <coins.h>
#include <common/messages.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <net_processing.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <pow.h>
#include <primitives/transaction.h>
#include <scheduler.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/keyhash_spend.h>
#include <test/util/tempdir.h>
#include <test/util/txindex_node.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace node_transaction_tests {

using node::TransactionError;

// Checks how a node broadcasts a transaction and looks one up again, using a real mempool, chain
// state and validation signals, with a peer manager that only records. The broadcast tests follow
// one path: seed a coin straight into the coin view, sign a spend of it, hand it to the broadcast
// call, then compare the returned code and error text with the pool content, the unbroadcast mark
// and the queued announcements. A listener with a gate shows whether a call waited for the
// validation callbacks, which run on a scheduler thread. The lookup tests use the same fixture for
// the pool, and a node with mined blocks on disk for reads through a block or the transaction
// index. The mock clock and the index pointer are global, so each must be put back before the next
// test.
constexpr int32_t NODETX_TIP_HEIGHT{200};

/** A peer manager that only records what it is asked to announce. */
class NodeTxRecordingPeerman final : public PeerManager
{
public:
    // Returns a copy made under the lock, so a test can compare it without holding the mutex.
    std::vector<std::pair<Txid, Wtxid>> Queued()
    {
        LOCK(m_mutex);
        return m_queued;
    }

    // Keeps both ids in call order. Two copies of a transaction that differ only in witness share
    // the txid, so the second id tells which copy was announced.
    void QueueTxForRelay(const Txid& txid, const Wtxid& wtxid) override
    {
        LOCK(m_mutex);
        m_queued.emplace_back(txid, wtxid);
    }

    // From here on the overrides are inert: they do nothing or return a fixed or passed-in value,
    // so a broadcast can only show itself through the recorded queue.
    bool CopyNodeStats(NodeId, PeerSyncStats&) const override { return false; }
    PeerManagerInfo Summary() const override { return {}; }
    void RequestPingAll() override {}
    void SetBestBlockInfo(int, std::chrono::seconds) override {}
    void UnitTestMisbehaving(NodeId) override {}
    void ProcessMessage(CNode&, const std::string&, DataStream&, std::chrono::microseconds, const std::atomic<bool>&) override
        EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex)
    {
    }
    void SetLastBlockAnnounceTime(NodeId, int64_t) override {}
    ServiceFlags DesiredServiceFlags(ServiceFlags services) const override { return services; }
    int PeersDownloadingFromCount() const override { return 0; }
    void CheckForStaleTipAndEvictPeers() override {}
    void RequestBlockAgain(const CBlockIndex&, const bilingual_str&) override EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {}
    void StartScheduledTasks(CScheduler&) override {}
    std::optional<std::string> FetchBlock(NodeId, const uint256&, const CBlockIndex*) override { return "none"; }
    std::vector<OrphanInfo> ListOrphans() override { return {}; }
    void LimitOrphanPool(uint32_t) override {}
    void RegisterPeer(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasDesiredServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex) { return false; }
    bool SendMessages(CNode*) override EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex) { return true; }

private:
    Mutex m_mutex;
    std::vector<std::pair<Txid, Wtxid>> m_queued GUARDED_BY(m_mutex);
};

/** Records the transactions the pool announces to listeners; while closed, a delivery waits at the
 *  gate, so a test can tell whether a caller waited for it. A delivery takes the main lock, as
 *  wallets do. */
class NodeTxListener final : public CValidationInterface
{
public:
    std::vector<Txid> Seen()
    {
        LOCK(m_mutex);
        return m_seen;
    }
    // The flag changes under the mutex and the wake-up follows after its release, so a waiting
    // delivery can take the mutex at once and test the flag again. Closing the gate wakes waiters
    // too, but they go back to sleep.
    void SetGate(bool open)
    {
        {
            LOCK(m_mutex);
            m_open = open;
        }
        m_cv.notify_all();
    }

protected:
    // Works in two stages. The wait at the gate ends and its lock is dropped before the main lock
    // is taken, so a delivery held at the gate blocks neither the main lock nor the test threads
    // that call the accessors. The transaction is recorded last, so a hash in the list means its
    // whole delivery got through.
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t) override
    {
        {
            WAIT_LOCK(m_mutex, lock);
            // Waiting releases the mutex, which is what lets another thread open the gate. The
            // predicate covers spurious wake-ups and a gate that was open from the start.
            m_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_open; });
        }
        LOCK(::cs_main);
        LOCK(m_mutex);
        m_seen.push_back(info.m_tx->GetHash());
    }

private:
    Mutex m_mutex;
    std::condition_variable m_cv;
    // Starts open, so tests that never use the gate are not held up.
    bool m_open GUARDED_BY(m_mutex){true};
    std::vector<Txid> m_seen GUARDED_BY(m_mutex);
};

/**
 * A node context over a regtest chain of header-only entries 200 high whose coins are seeded directly,
 * with a real mempool, validation signals on a running scheduler, a recording peer manager and one key
 * whose key-hash witness outputs the seeded coins pay to.
 */
struct NodeTxFixture {
    TestChainmanEnv env;
    node::NodeContext node;
    std::shared_ptr<NodeTxListener> listener{std::make_shared<NodeTxListener>()};
    // Borrowed from the peer manager that the node context owns; it dangles once that is reset.
    NodeTxRecordingPeerman* relay{nullptr};
    // Owned by the chainstate manager and set in the constructor body, so it must not be used
    // after the manager is reset.
    Chainstate* chainstate{nullptr};
    SigningContextGuard signing;
    CKey key;
    CScript spk;
    // Gives each seeded coin its own outpoint.
    uint32_t seed_counter{0};

    // Builds the parts in order of dependency: the scheduler, the signals that run on it, then the
    // pool and the chainstate manager, which both receive a raw pointer to those signals. The
    // chain state comes last because it needs the pool.
    NodeTxFixture()
    {
        node.scheduler = std::make_unique<CScheduler>();
        CScheduler& scheduler{*node.scheduler};
        // The thread uses the scheduler by reference, so the scheduler has to be stopped before it
        // is destroyed.
        scheduler.m_service_thread = std::thread{[&scheduler] { scheduler.RunServiceLoop(); }};
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
        node.validation_signals->RegisterSharedValidationInterface(listener);
        // Puts the clock 600 seconds past the point that lies 200 header spacings after genesis,
        // so time-dependent checks do not vary with the real date.
        SetMockTime(env.params.GenesisBlock().GetBlockTime() + int64_t{NODETX_TIP_HEIGHT} * TEST_HEADER_CHAIN_SPACING + 600);
        kernel::MemPoolOptions opts;
        opts.check_ratio = 1;
        // A rate of 1,000 per 1,000 virtual bytes is 1 per virtual byte: a fee of 1,000 covers a
        // spend of up to 1,000 virtual bytes, while a fee of 0 falls short.
        opts.min_relay_feerate = CFeeRate{1000};
        opts.signals = node.validation_signals.get();
        bilingual_str error;
        node.mempool = std::make_unique<CTxMemPool>(opts, error);
        ChainstateManager::Options options{env.Options()};
        options.signals = node.validation_signals.get();
        node.chainman = env.Make(std::move(options));
        auto peerman{std::make_unique<NodeTxRecordingPeerman>()};
        // Taken before the move, since the local pointer is empty afterwards.
        relay = peerman.get();
        node.peerman = std::move(peerman);

        // Held for the rest of the constructor, while the chain state is created and filled.
        LOCK(::cs_main);
        chainstate = &node.chainman->InitializeChainstate(node.mempool.get());
        TestChainstateOpenCoins(*chainstate);
        TestChainstateOnHeaders(*node.chainman, *chainstate, NODETX_TIP_HEIGHT, /*salt=*/7);
        key.SetSecret(std::vector<unsigned char>(32, 0x6b), true);
        const CKeyID id{key.GetPubKey().GetID()};
        // Version 0 followed by the 20-byte hash of the public key: the output script that both
        // the seeded coins and the spends pay to.
        spk = CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end());
    }

    // The order matters. The gate opens first, because a delivery still waiting there would keep
    // the queue from ever draining. Then the queue is emptied and the scheduler stopped, so no
    // callback runs while the parts go away. The pool and the chainstate manager go before the
    // signals they point to, and the scheduler goes last because the signals' task runner refers
    // to it.
    ~NodeTxFixture()
    {
        listener->SetGate(true);
        node.validation_signals->SyncWithValidationInterfaceQueue();
        node.scheduler->stop();
        node.validation_signals->UnregisterAll();
        node.peerman.reset();
        node.chainman.reset();
        node.mempool.reset();
        node.validation_signals.reset();
        node.scheduler.reset();
        // The mock time is global; zero hands later tests the real clock again.
        SetMockTime(0);
    }
    NodeTxFixture(const NodeTxFixture&) = delete;
    NodeTxFixture& operator=(const NodeTxFixture&) = delete;

    /** A fresh confirmed coin of the value paying to the key. */
    COutPoint Seed(CAmount value)
    {
        LOCK(::cs_main);
        uint256 hash;
        hash.data()[0] = 0x7e;
        // The cast keeps the low byte, so the first 256 seeds of a fixture differ and the 257th
        // would repeat the outpoint of the first.
        hash.data()[1] = static_cast<uint8_t>(++seed_counter);
        const COutPoint out{Txid::FromUint256(hash), 0};
        // The coin sits at height 100, under the tip at 200, and is not a coinbase, so no maturity
        // rule stands in the way of spending it.
        chainstate->CoinsTip().AddCoin(out, Coin{CTxOut{value, spk}, 100, false}, false);
        return out;
    }

    /** Spends the seeded coins (each of `value`) to `outputs` equal outputs to the key, paying `fee`. */
    CTransactionRef Spend(const std::vector<COutPoint>& ins, CAmount value, CAmount fee, int outputs = 2)
    {
        // Needs the true value of the coins: the witness signature commits to the amount spent, so
        // a wrong value gives a spend that fails verification.
        CMutableTransaction mtx;
        mtx.version = 2;
        std::vector<CTxOut> spent;
        for (const COutPoint& in : ins) {
            mtx.vin.emplace_back(in, CScript{}, 0xfffffffd);
            // Kept in the same order as the inputs, since signing pairs each input with the output
            // it spends.
            spent.emplace_back(value, spk);
        }
        const CAmount total{value * static_cast<CAmount>(ins.size()) - fee};
        for (int i = 0; i < outputs; ++i) {
            // The last output takes the rounding remainder, so the fee is exact. With a total of
            // 99,001 and two outputs, the first gets 49,500 and the last 49,501.
            const CAmount part{i + 1 == outputs ? total - (total / outputs) * (outputs - 1) : total / outputs};
            mtx.vout.emplace_back(part, spk);
        }
        // Signing comes after the outputs are complete, because the signatures cover them.
        SignKeyHashWitnessInputs(mtx, std::move(spent), key);
        return MakeTransactionRef(std::move(mtx));
    }

    /** What the pool would make of the transaction, without changing it. */
    MempoolAcceptResult TestAccept(const CTransactionRef& tx)
    {
        LOCK(::cs_main);
        return node.chainman->SubmitToMempool(tx, /*test_accept=*/true, {});
    }

    /**
     * A spend whose fee is per_vbyte times its virtual size plus extra, as the pool measures the size;
     * rebuilt until the signature lengths settle on one size.
     */
    CTransactionRef SpendAtRate(const std::vector<COutPoint>& ins, CAmount value, CAmount per_vbyte, CAmount extra,
                                int outputs, int64_t& vsize)
    {
        // The fee depends on the size, but the size is known only after signing, and a new fee
        // changes the outputs and so the signatures, whose length can vary. Each round therefore
        // signs with the guessed size and takes the measured size as the next guess. At 20 per
        // virtual byte and 1 extra, the first fee is 20 * 150 + 1 = 3,001; if the pool then
        // measures 110, the next is 2,201.
        int64_t guess{150};
        for (int attempt = 0; attempt < 8; ++attempt) {
            CTransactionRef tx{Spend(ins, value, per_vbyte * guess + extra, outputs)};
            const MempoolAcceptResult result{TestAccept(tx)};
            // A refused trial ends the search at once. The caller must check for null, and the
            // size output is written only on success.
            if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED || !result.m_vsize) return nullptr;
            // Only when the guess was right does the fee match the size of this very transaction.
            if (*result.m_vsize == guess) {
                vsize = guess;
                return tx;
            }
            guess = *result.m_vsize;
        }
        return nullptr;
    }

    // The limit is either an amount or a rate, and the tests pass zero of either kind to go
    // without a fee check. The error text is left to the caller to compare.
    TransactionError Broadcast(const CTransactionRef& tx, std::string& err, const node::MaxTxFee& max_fee, bool relay_flag = true,
                               bool wait = false, const ignore_rejects_type& ignore = {})
    {
        return node::BroadcastTransaction(node, tx, err, max_fee, relay_flag, wait, ignore);
    }

    // Looks up by txid, so a copy with another witness counts as present too.
    bool InPool(const CTransactionRef& tx) { return node.mempool->exists(GenTxid::Txid(tx->GetHash())); }
    bool Unbroadcast(const CTransactionRef& tx) { return node.mempool->UnbroadcastCopy().contains(tx->GetHash()); }
};

TEST(NodeBroadcastTransaction, AcceptedTransactionEntersThePoolIsMarkedAndAnnounced)
{
    NodeTxFixture f;
    const CTransactionRef tx{f.Spend({f.Seed(100'000)}, 100'000, 1'000)};
    std::string err;
    EXPECT_EQ(f.Broadcast(tx, err, CAmount{0}), TransactionError::SUCCESS);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(f.InPool(tx));
    EXPECT_TRUE(f.Unbroadcast(tx));
    // Comparing the whole list also catches a second announcement of the same transaction.
    const std::vector<std::pair<Txid, Wtxid>> expected{{tx->GetHash(), tx->GetWitnessHash()}};
    EXPECT_EQ(f.relay->Queued(), expected);
}

TEST(NodeBroadcastTransaction, WithoutRelayTheTransactionIsPooledButNeitherMarkedNorAnnounced)
{
    NodeTxFixture f;
    const CTransactionRef tx{f.Spend({f.Seed(100'000)}, 100'000, 1'000)};
    std::string err;
    EXPECT_EQ(f.Broadcast(tx, err, CAmount{0}, /*relay_flag=*/false), TransactionError::SUCCESS);
    EXPECT_TRUE(f.InPool(tx));
    EXPECT_FALSE(f.Unbroadcast(tx));
    EXPECT_TRUE(f.relay->Queued().empty());
}

TEST(NodeBroadcastTransaction, ConfirmedTransactionIsRefusedWithoutTouchingThePool)
{
    NodeTxFixture f;
    // The spent coin stays in the view, so a refusal here must come from finding an output, not
    // from missing inputs.
    const CTransactionRef tx{f.Spend({f.Seed(100'000)}, 100'000, 1'000, /*outputs=*/3)};
    {
        // Confirmed, with its first two outputs already spent again: the third alone shows it.
        LOCK(::cs_main);
        f.chainstate->CoinsTip().AddCoin(COutPoint{tx->GetHash(), 2}, Coin{tx->vout[2], 150, false}, false);
    }
    std::string err;
    EXPECT_EQ(f.Broadcast(tx, err, CAmount{0}), TransactionError::OUTPUTS_IN_UTXO_SET);
    EXPECT_EQ(err, "");
    EXPECT_EQ(f.node.mempool->size(), 0U);
    EXPECT_TRUE(f.relay->Queued().empty());
    EXPECT_EQ(common::TransactionErrorString(TransactionError::OUTPUTS_IN_UTXO_SET).original,
              "Transaction outputs already in utxo set");
}

TEST(NodeBroadcastTransaction, PoolCopyIsAnnouncedAgainWithoutAnyCheck)
{
    NodeTxFixture f;
    const CTransactionRef pooled{f.Spend({f.Seed(100'000)}, 100'000, 20'000)};
    {
        LOCK(::cs_main);
        // Submitting directly bypasses the broadcast call, so at this point the transaction is
        // pooled but neither marked nor announced.
        ASSERT_EQ(f.node.chainman->SubmitToMempool(pooled, false, {}).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    }
    // Lets the delivery of this submission finish before the gate closes further down.
    f.node.validation_signals->SyncWithValidationInterfaceQueue();
    // The same transaction without its witness: same txid, another wtxid, and invalid on its own.
    CMutableTransaction stripped{*pooled};
    // The txid leaves the witness out while the wtxid covers it, so clearing it changes only the
    // latter.
    for (CTxIn& in : stripped.vin) in.scriptWitness.SetNull();
    const CTransactionRef copy{MakeTransactionRef(std::move(stripped))};
    ASSERT_EQ(copy->GetHash(), pooled->GetHash());
    ASSERT_NE(copy->GetWitnessHash(), pooled->GetWitnessHash());

    // A maximum far below its fee, and a gate no listener could pass: the call neither checks nor waits.
    f.listener->SetGate(false);
    std::string err;
    // The pooled fee is 20,000 against a limit of 1, so a fee check would refuse. Waiting for the
    // listeners could not end while the gate is closed.
    EXPECT_EQ(f.Broadcast(copy, err, CAmount{1}, /*relay_flag=*/true, /*wait=*/true), TransactionError::SUCCESS);
    f.listener->SetGate(true);
    EXPECT_EQ(err, "");
    // The announced wtxid is that of the pooled transaction, not of the stripped copy that was
    // passed in.
    const std::vector<std::pair<Txid, Wtxid>> expected{{pooled->GetHash(), pooled->GetWitnessHash()}};
    EXPECT_EQ(f.relay->Queued(), expected);
    // Not marked again: only a fresh acceptance marks.
    EXPECT_FALSE(f.Unbroadcast(pooled));
    EXPECT_EQ(f.node.mempool->size(), 1U);
}

TEST(NodeBroadcastTransaction, FeeLimitAsAmountOrRateScaledToTheVirtualSize)
{
    NodeTxFixture f;
    constexpr CAmount per_vbyte{20};
    // Fee rates count per 1,000 virtual bytes, so this is 20 per virtual byte.
    const CFeeRate rate{per_vbyte * 1000};
    struct Case {
        const char* name;
        int inputs;
        int outputs;
        CAmount extra;  // fee above per_vbyte times the size
        bool as_rate;
        TransactionError expected;
    };
    // A fee equal to the limit passes and one unit more is refused. Running this at two sizes
    // shows that a rate limit grows with the transaction: at 110 virtual bytes it would allow
    // 2,200, at 300 it would allow 6,000.
    const Case cases[]{
        {"small, rate, equal", 1, 1, 0, true, TransactionError::SUCCESS},
        {"large, rate, equal", 3, 4, 0, true, TransactionError::SUCCESS},
        {"small, rate, one over", 1, 1, 1, true, TransactionError::FEE_ABOVE_MAXIMUM},
        {"large, rate, one over", 3, 4, 1, true, TransactionError::FEE_ABOVE_MAXIMUM},
        {"amount, equal", 1, 2, 0, false, TransactionError::SUCCESS},
        {"amount, one over", 1, 2, 1, false, TransactionError::FEE_ABOVE_MAXIMUM},
    };
    int64_t small_size{0};
    for (const Case& c : cases) {
        std::vector<COutPoint> ins;
        // Fresh coins for each case, so no spend conflicts with one that an earlier case left in
        // the pool.
        for (int i = 0; i < c.inputs; ++i) ins.push_back(f.Seed(100'000));
        int64_t vsize{0};
        const CTransactionRef tx{f.SpendAtRate(ins, 100'000, per_vbyte, c.extra, c.outputs, vsize)};
        ASSERT_NE(tx, nullptr) << c.name;
        if (c.inputs == 1 && c.outputs == 1) small_size = vsize;
        // The amount alternative is the exact fee of the same-rate spend without the extra unit.
        const node::MaxTxFee max_fee{c.as_rate ? node::MaxTxFee{rate} : node::MaxTxFee{per_vbyte * vsize}};
        std::string err;
        EXPECT_EQ(f.Broadcast(tx, err, max_fee), c.expected) << c.name;
        EXPECT_EQ(err, "") << c.name;
        // A refusal must also leave nothing behind in the pool.
        EXPECT_EQ(f.InPool(tx), c.expected == TransactionError::SUCCESS) << c.name;
    }
    // The larger transaction's fee passed the rate although it is far above what the small one could pay.
    EXPECT_GT(small_size, 0);
    EXPECT_EQ(common::TransactionErrorString(TransactionError::FEE_ABOVE_MAXIMUM).original,
              "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
    // One announcement for each of the three cases that succeed.
    EXPECT_EQ(f.relay->Queued().size(), 3U);
}

TEST(NodeBroadcastTransaction, IgnoringTheFeeReasonsSkipsTheFeeCheckAndOtherReasonsDoNot)
{
    NodeTxFixture f;
    const struct {
        ignore_rejects_type ignore;
        TransactionError expected;
    } cases[]{
        {{"max-fee-exceeded"}, TransactionError::SUCCESS},
        {{"absurdly-high-fee"}, TransactionError::SUCCESS},
        {{"min relay fee not met"}, TransactionError::FEE_ABOVE_MAXIMUM},
    };
    // The fee of 30,000 is far over the limit of 1, so success is possible only if the ignored
    // reason switches the fee check off.
    for (const auto& c : cases) {
        const CTransactionRef tx{f.Spend({f.Seed(100'000)}, 100'000, 30'000)};
        std::string err;
        EXPECT_EQ(f.Broadcast(tx, err, CAmount{1}, true, false, c.ignore), c.expected) << *c.ignore.begin();
        EXPECT_EQ(f.InPool(tx), c.expected == TransactionError::SUCCESS);
    }
}

TEST(NodeBroadcastTransaction, RejectionsMapToTheirCodesWithTheStateText)
{
    NodeTxFixture f;
    // Spends a coin nobody has.
    uint256 unknown;
    unknown.data()[0] = 0x99;
    // Signing needs only the claimed amount and script, so a spend of a coin that does not exist
    // can still be built.
    const CTransactionRef orphan{f.Spend({COutPoint{Txid::FromUint256(unknown), 0}}, 100'000, 1'000)};
    const CTransactionRef no_fee{f.Spend({f.Seed(100'000)}, 100'000, 0)};
    // A trial run supplies the pool's own wording, so the expected text below follows the pool
    // instead of being written out here.
    const MempoolAcceptResult no_fee_result{f.TestAccept(no_fee)};
    ASSERT_TRUE(no_fee_result.m_state.IsInvalid());
    // Missing inputs map to a separate code, so this refusal has to be of another kind for the
    // general rejection code to be tested.
    ASSERT_NE(no_fee_result.m_state.GetResult(), TxValidationResult::TX_INPUTS_MISSING);
    const std::string no_fee_text{no_fee_result.m_state.ToString()};
    const struct {
        const char* name;
        CTransactionRef tx;
        node::MaxTxFee max_fee;
        TransactionError expected;
        std::string text;
    } cases[]{
        // With the fee check the test acceptance refuses first; without it the real submission does.
        {"missing inputs, checked", orphan, CAmount{100'000}, TransactionError::INPUTS_MISSING_OR_SPENT, "bad-txns-inputs-missingorspent"},
        {"missing inputs, unchecked", orphan, CAmount{0}, TransactionError::INPUTS_MISSING_OR_SPENT, "bad-txns-inputs-missingorspent"},
        {"no fee, checked", no_fee, CFeeRate{100'000}, TransactionError::REJECTED_BY_MEMPOOL, no_fee_text},
        {"no fee, unchecked", no_fee, CFeeRate{0}, TransactionError::REJECTED_BY_MEMPOOL, no_fee_text},
    };
    for (const auto& c : cases) {
        // A new string for each case, so text left by an earlier one cannot satisfy the
        // comparison.
        std::string err;
        EXPECT_EQ(f.Broadcast(c.tx, err, c.max_fee), c.expected) << c.name;
        EXPECT_EQ(err, c.text) << c.name;
    }
    EXPECT_EQ(f.node.mempool->size(), 0U);
    EXPECT_TRUE(f.relay->Queued().empty());
}

TEST(NodeBroadcastTransaction, WaitingReturnsOnlyAfterTheListenersSawTheTransaction)
{
    NodeTxFixture f;
    const CTransactionRef first{f.Spend({f.Seed(100'000)}, 100'000, 1'000)};
    const CTransactionRef second{f.Spend({f.Seed(100'000)}, 100'000, 1'000)};

    // Without waiting the call returns while the listener is still held at its gate.
    f.listener->SetGate(false);
    std::string err;
    EXPECT_EQ(f.Broadcast(first, err, CAmount{0}, true, /*wait=*/false), TransactionError::SUCCESS);
    // Nothing can have been recorded yet: the delivery is either still queued or held at the gate.
    EXPECT_TRUE(f.listener->Seen().empty());

    // Waiting: the gate opens a little later, and the call cannot return before that. The listener
    // takes the main lock, so a caller waiting with it held would never return.
    std::thread opener{[&f] {
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        f.listener->SetGate(true);
    }};
    EXPECT_EQ(f.Broadcast(second, err, CAmount{0}, true, /*wait=*/true), TransactionError::SUCCESS);
    // Read before joining the opener, so the result rests on the broadcast call alone having
    // waited.
    const std::vector<Txid> seen{f.listener->Seen()};
    opener.join();
    // The deliveries run one at a time in queue order, so the transaction held back earlier comes
    // first.
    const std::vector<Txid> expected{first->GetHash(), second->GetHash()};
    EXPECT_EQ(seen, expected);
}

TEST(NodeBroadcastTransactionDeathTest, MissingNodeComponentsAbortWithTheirNames)
{
    // The scheduler thread makes a plain fork risky; this style starts the test program anew for
    // each death check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fixture is built inside the lambda, so it and its thread exist only in the process that
    // is expected to die. The number picks the single component to remove, after the transaction
    // has been built with all of them in place.
    const auto broadcast_without = [](int missing) {
        NodeTxFixture f;
        const CTransactionRef tx{f.Spend({f.Seed(100'000)}, 100'000, 1'000)};
        if (missing == 0) f.node.chainman.reset();
        if (missing == 1) f.node.mempool.reset();
        if (missing == 2) f.node.peerman.reset();
        std::string err;
        (void)f.Broadcast(tx, err, CAmount{0});
    };
    EXPECT_DEATH(broadcast_without(0), "Assertion `node.chainman' failed");
    EXPECT_DEATH(broadcast_without(1), "Assertion `node.mempool' failed");
    EXPECT_DEATH(broadcast_without(2), "Assertion `node.peerman' failed");
}

TEST(NodeLookupTransaction, PoolOnlyWithoutABlock)
{
    NodeTxFixture f;
    // The index is global; one left over from another test could answer the lookups below.
    ASSERT_EQ(g_tx_index, nullptr);
    const CTransactionRef tx{f.Spend({f.Seed(100'000)}, 100'000, 1'000)};
    std::string err;
    ASSERT_EQ(f.Broadcast(tx, err, CAmount{0}), TransactionError::SUCCESS);
    // A recognisable value that the lookup must leave alone when it finds nothing or finds the
    // transaction in the pool, where there is no block to report.
    const uint256 marker{uint256::ONE};
    uint256 hash_block{marker};
    const node::BlockManager& blockman{f.node.chainman->m_blockman};
    // This compares pointers, so the pool must return the very object that was submitted.
    EXPECT_EQ(node::LookupTransaction(nullptr, f.node.mempool.get(), tx->GetHash(), hash_block, blockman), tx);
    EXPECT_EQ(hash_block, marker);
    // A given block excludes the pool: this header-only entry has no data, so nothing is found.
    const CBlockIndex* tip{WITH_LOCK(::cs_main, return f.chainstate->m_chain.Tip())};
    EXPECT_EQ(node::LookupTransaction(tip, f.node.mempool.get(), tx->GetHash(), hash_block, blockman), nullptr);
    // With no block, pool or index, there is no place left to search.
    EXPECT_EQ(node::LookupTransaction(nullptr, nullptr, tx->GetHash(), hash_block, blockman), nullptr);
    EXPECT_EQ(hash_block, marker);
}

TEST(NodeLookupTransaction, IndexAndBlockReads)
{
    ::TempDir dir{"tw_node_lookup"};
    // The blocks are kept under a directory of their own, because this test reads them back from
    // disk.
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_NE(n.Mine(3), nullptr);
    const CBlockIndex* second{n.At(2)};
    const CBlockIndex* third{n.At(3)};
    CBlock block;
    ASSERT_TRUE(n.Chainman().m_blockman.ReadBlock(block, *second));
    // The coinbase of the second block is the target throughout: it is in that block, absent from
    // the third and not in the pool.
    const CTransactionRef coinbase{block.vtx[0]};
    const node::BlockManager& blockman{n.Chainman().m_blockman};
    const uint256 marker{uint256::ONE};
    uint256 hash_block{marker};

    // Without an index only the given block answers.
    ASSERT_EQ(g_tx_index, nullptr);
    EXPECT_EQ(node::LookupTransaction(nullptr, n.node.mempool.get(), coinbase->GetHash(), hash_block, blockman), nullptr);
    EXPECT_EQ(hash_block, marker);
    EXPECT_EQ(node::LookupTransaction(third, nullptr, coinbase->GetHash(), hash_block, blockman), nullptr);
    EXPECT_EQ(hash_block, marker);
    const CTransactionRef from_block{node::LookupTransaction(second, nullptr, coinbase->GetHash(), hash_block, blockman)};
    ASSERT_NE(from_block, nullptr);
    // A block read builds a new object, so the witness hashes are compared and not the pointers.
    EXPECT_EQ(from_block->GetWitnessHash(), coinbase->GetWitnessHash());
    EXPECT_EQ(hash_block, second->GetBlockHash());

    // From here on the same lookups can also be answered by the index, which runs in memory and
    // fills itself from the chain in the background.
    g_tx_index = std::make_unique<TxIndex>(interfaces::CreateChainInterface(n.node), 1 << 20, /*f_memory=*/true);
    ASSERT_TRUE(g_tx_index->Init());
    ASSERT_TRUE(g_tx_index->StartBackgroundSync());
    // Uses the steady clock, which mock time does not affect, and gives up after 30 seconds so
    // that a stuck sync fails the assertion below instead of hanging.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
    while (!g_tx_index->GetSummary().synced && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    ASSERT_TRUE(g_tx_index->GetSummary().synced);

    // From the index, without a block and with the matching one.
    hash_block = marker;
    const CTransactionRef indexed{node::LookupTransaction(nullptr, n.node.mempool.get(), coinbase->GetHash(), hash_block, blockman)};
    ASSERT_NE(indexed, nullptr);
    EXPECT_EQ(indexed->GetWitnessHash(), coinbase->GetWitnessHash());
    EXPECT_EQ(hash_block, second->GetBlockHash());
    // Reset before the next lookup, so a block hash left by the previous one cannot pass for a new
    // result.
    hash_block = marker;
    EXPECT_NE(node::LookupTransaction(second, nullptr, coinbase->GetHash(), hash_block, blockman), nullptr);
    EXPECT_EQ(hash_block, second->GetBlockHash());
    // The index places it in another block than the one asked for: not returned, and that block lacks it.
    hash_block = marker;
    EXPECT_EQ(node::LookupTransaction(third, nullptr, coinbase->GetHash(), hash_block, blockman), nullptr);
    EXPECT_EQ(hash_block, marker);
    // Unknown everywhere.
    EXPECT_EQ(node::LookupTransaction(nullptr, n.node.mempool.get(), Txid::FromUint256(uint256::ONE), hash_block, blockman), nullptr);
    EXPECT_EQ(hash_block, marker);

    // The index stops and the signal queue drains before the index is destroyed, so no queued
    // callback can reach a dead object. Clearing the global here also keeps it from outliving the
    // node it reads from, and leaves it null for other tests.
    g_tx_index->Interrupt();
    g_tx_index->Stop();
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    g_tx_index.reset();
}

} // namespace node_transaction_tests
