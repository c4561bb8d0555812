// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <key.h>
#include <kernel/mempool_options.h>
#include <logging.h>
#include <node/mempool_stats.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <pow.h>
#include <primitives/transaction.h>
#include <scheduler.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/sighash.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/keyhash_spend.h>
#include <test/util/logcapture.h>
#include <test/util/policy_settings.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/time.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using AcceptBytes = std::vector<unsigned char>;
using ResultType = MempoolAcceptResult::ResultType;

// Builds small regtest chainstates with hand-seeded coins and checks what the mempool says and
// does when transactions are offered to it. A test makes an AcceptTestChain, seeds coins, builds
// signed spends of them, submits these singly through Submit or as a list through PackageSubmit,
// and compares result code, reject reason, fee figures and pool contents. A listener behind the
// validation signals records announcements, so tests drain the signal queue before reading it. The
// chain object sets a process-wide mock clock and its destructor clears it. Spends must be built
// after the coins or parents they use are reachable, because the signatures commit to the spent
// amounts.
constexpr int32_t ACCEPT_TIP_HEIGHT{200};
// The value does three jobs at once. Being below 0xfffffffe it signals replaceability, having bit
// 31 set it switches relative lock times off, and not being 0xffffffff it leaves nLockTime in
// force. Tests that need another combination pass their own sequence through Shape.
constexpr uint32_t ACCEPT_SIGNAL_SEQUENCE{0xfffffffd};

/** Records the transactions the pool announces, with their sequence numbers. */
class AcceptTestListener final : public CValidationInterface
{
public:
    std::vector<std::pair<Txid, uint64_t>> Added()
    {
        // Both getters return copies made under the mutex, so a test can keep walking its vector
        // while further events arrive. They show just what has been delivered so far, hence the
        // SyncWithValidationInterfaceQueue call that precedes the reads in the tests.
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_added;
    }
    std::vector<NewMempoolTransactionInfo> Infos()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_infos;
    }

protected:
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t sequence) override
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        // The two vectors are filled under one lock, so index i in one describes the same
        // transaction as index i in the other. The tests rely on that when they match added[0]
        // with infos[0].
        m_added.emplace_back(info.m_tx->GetHash(), sequence);
        m_infos.push_back(info);
    }

private:
    StdMutex m_mutex;
    std::vector<std::pair<Txid, uint64_t>> m_added;
    std::vector<NewMempoolTransactionInfo> m_infos;
};

/** A key-hash witness script for the key id bytes. */
CScript AcceptKeyHashScript(const AcceptBytes& id)
{
    // Version 0 followed by a push of the bytes. With 20 bytes this is a pay-to-witness-key-hash
    // output. The length is not checked here, so the caller must pass a 20-byte id to get that
    // form.
    return CScript() << OP_0 << id;
}

/** The pool's options as a test adjusts them (checked on every change), the clock just after the tip. */
TestChainstate::Options AcceptTestSettings(const std::function<void(kernel::MemPoolOptions&)>& adjust, bool with_pool)
{
    kernel::MemPoolOptions opts;
    // Set before adjust runs, so a test can still override it. An empty adjust is skipped, since
    // calling an empty std::function throws std::bad_function_call, and the fixture's default
    // argument is exactly that.
    opts.check_ratio = 1;
    if (adjust) adjust(opts);
    // A size limit below what the chain limits need is refused at start-up, not by the pool.
    return TestChainstate::Options{.mempool = with_pool ? std::optional{opts} : std::nullopt,
                                   .mock_time_after_genesis = int64_t{ACCEPT_TIP_HEIGHT} * TEST_HEADER_CHAIN_SPACING + 600,
                                   .validation_signals = true};
}

/**
 * A regtest chainstate on LevelDB in a temporary directory, 200 blocks high (index entries whose
 * coins are seeded directly), with a pool whose options a test adjusts, the validation events and
 * one signing key whose key-hash witness outputs the seeded coins pay to.
 */
struct AcceptTestChain : TestChainstate {
    std::shared_ptr<AcceptTestListener> listener{std::make_shared<AcceptTestListener>()};
    // Declared ahead of the key, so it is constructed before and destroyed after it. The
    // constructor body already derives a public key, which needs the signing context to exist.
    SigningContextGuard signing;
    CKey key;
    CPubKey pub;
    CScript spk;
    // Incremented by each Seed call and written into the made-up txid. It belongs to one chain
    // object, so two chains hand out the same outpoints without disturbing each other.
    uint32_t seed_counter{0};
    CBlockIndex* tip{nullptr};

    explicit AcceptTestChain(const std::function<void(kernel::MemPoolOptions&)>& adjust = {}, bool with_pool = true)
        : TestChainstate{AcceptTestSettings(adjust, with_pool)}
    {
        // The listener is registered before the chain is set up, so no later event of this chain
        // can slip past it.
        signals->RegisterSharedValidationInterface(listener);
        tip = StartOnHeaders(ACCEPT_TIP_HEIGHT, /*salt=*/5);
        // A fixed secret keeps the key and its script the same from run to run. The true argument
        // marks the public key as compressed, which version 0 witness programs require by policy.
        key.SetSecret(AcceptBytes(32, 0x5c), true);
        pub = key.GetPubKey();
        const CKeyID id{pub.GetID()};
        spk = AcceptKeyHashScript(AcceptBytes(id.begin(), id.end()));
    }
    // The mock clock is global, so it has to be cleared here or it would leak into tests that run
    // later in the same process.
    ~AcceptTestChain() { SetMockTime(0); }
    AcceptTestChain(const AcceptTestChain&) = delete;
    AcceptTestChain& operator=(const AcceptTestChain&) = delete;

    // Hands out a reference into the chainstate, so the caller must hold cs_main for as long as it
    // uses the reference, not just for this call.
    CCoinsViewCache& Coins() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { return chainstate->CoinsTip(); }

    /** A fresh unspent coin of the value paying to the key (or the script), confirmed at the height. */
    COutPoint Seed(CAmount value = 100'000, int32_t height = 100, const CScript* script = nullptr, bool coinbase = false)
    {
        LOCK(::cs_main);
        // The txid is invented: 0xa5, then the low and high byte of the counter, so the first coin
        // is a5 01 00 and so on. 16 bits of the counter are used, which keeps outpoints distinct
        // for the first 65,535 coins of a chain. No block contains the transaction; the coin is
        // put straight into the tip's coins view.
        uint256 hash;
        hash.data()[0] = 0xa5;
        hash.data()[1] = static_cast<uint8_t>(++seed_counter);
        hash.data()[2] = static_cast<uint8_t>(seed_counter >> 8);
        const COutPoint out{Txid::FromUint256(hash), 0};
        Coins().AddCoin(out, Coin{CTxOut{value, script ? *script : spk}, height, coinbase}, false);
        return out;
    }

    /** What a transaction looks like beyond its inputs and outputs. */
    struct Shape {
        uint32_t version{2};
        uint32_t sequence{ACCEPT_SIGNAL_SEQUENCE};
        uint32_t lock_time{0};
        bool sign{true};
    };

    /** Spends the outpoints (coins of the key, in the chain or the pool) to the outputs, signed. */
    CTransactionRef Spend(const std::vector<COutPoint>& ins, const std::vector<CTxOut>& outs, const Shape& shape)
    {
        CMutableTransaction mtx;
        mtx.version = shape.version;
        mtx.nLockTime = shape.lock_time;
        std::vector<CTxOut> spent;
        // The vectors vin and spent grow in step, so spent[i] is the output that input i consumes.
        // The signing step depends on this pairing, because a version 0 witness signature commits
        // to the amount being spent. An outpoint found nowhere still gets signed, with amount 0,
        // which lets tests build spends of missing coins.
        for (const COutPoint& in : ins) {
            mtx.vin.emplace_back(in, CScript{}, shape.sequence);
            spent.push_back(SpentOutput(in));
        }
        mtx.vout = outs;
        // Signing comes after the outputs are set, because the signature covers them. Changing
        // mtx.vout afterwards would invalidate every witness.
        if (shape.sign) Sign(mtx, std::move(spent));
        return MakeTransactionRef(std::move(mtx));
    }
    // A separate overload and not a default argument: GCC and Clang refuse to use the default
    // member initialisers of a nested struct in a default argument while the enclosing class is
    // still being defined.
    CTransactionRef Spend(const std::vector<COutPoint>& ins, const std::vector<CTxOut>& outs) { return Spend(ins, outs, Shape{}); }

    /** The output an outpoint names, from the pool or the chain; a missing one pays 0 to the key. */
    CTxOut SpentOutput(const COutPoint& in)
    {
        LOCK(::cs_main);
        // The pool is asked first so that children of unconfirmed parents find their output. The
        // pointer test covers chains built without a pool. An index past the parent's outputs
        // falls through to the chain lookup and from there to the zero-amount output.
        if (mempool) {
            if (const CTransactionRef parent{mempool->get(in.hash)}; parent && in.n < parent->vout.size()) return parent->vout[in.n];
        }
        if (const auto coin{Coins().GetCoin(in)}) return coin->out;
        return CTxOut{0, spk};
    }

    void Sign(CMutableTransaction& mtx, std::vector<CTxOut> spent) const
    {
        SignKeyHashWitnessInputs(mtx, std::move(spent), key);
    }

    /** Two outputs to the key splitting value less fee. */
    std::vector<CTxOut> Split(CAmount value, CAmount fee) const
    {
        // The second output takes the rounding remainder, so the two always add up to value - fee.
        // For 100,000 less 1 the halves are 49,999 and 50,000; for 100,000 less 1,000 both are
        // 49,500. Both pay the same script, which matters to the script reuse tests.
        const CAmount half{(value - fee) / 2};
        return {CTxOut{half, spk}, CTxOut{value - fee - half, spk}};
    }

    MempoolAcceptResult Submit(const CTransactionRef& tx, const ignore_rejects_type& ignore = {}, bool test_accept = false)
    {
        // Takes cs_main for the single call. With test_accept set the transaction is judged
        // without entering the pool.
        LOCK(::cs_main);
        return chainman->SubmitToMempool(tx, test_accept, ignore);
    }

    /** The pool's consistency check against the chainstate, as after every submission. */
    void Check()
    {
        LOCK(::cs_main);
        // The second argument is the height of the next block, 201 here, since pool transactions
        // are judged as if they were to be mined on top of the tip. It needs a pool.
        mempool->check(Coins(), chainstate->m_chain.Height() + 1);
    }

    uint64_t Sequence()
    {
        LOCK(mempool->cs_pool);
        // Returns the number the next accepted transaction will get. Tests read it before
        // submitting and compare it with the entry afterwards.
        return mempool->GetSequence();
    }
    // Looks up by txid, so another transaction that differs just in its witness also counts as
    // present. Tests that must tell the two apart ask with the witness txid.
    bool InPool(const CTransactionRef& tx) { return mempool->exists(GenTxid::Txid(tx->GetHash())); }
};

// Leaving debug out means the debug message is not compared, while passing an empty string demands
// that it be empty. The state is printed on a mismatch, so a wrong reason can be read directly
// from the failure.
void ExpectRejected(const MempoolAcceptResult& result, TxValidationResult code, const std::string& reason,
                    const std::optional<std::string>& debug = std::nullopt)
{
    EXPECT_EQ(result.m_result_type, ResultType::REJECTED);
    EXPECT_EQ(result.m_state.GetResult(), code) << result.m_state.ToString();
    EXPECT_EQ(result.m_state.GetRejectReason(), reason) << result.m_state.ToString();
    if (debug) {
        EXPECT_EQ(result.m_state.GetDebugMessage(), *debug);
    }
}

} // namespace

TEST(MempoolAccept, AcceptedSpendEntersWithItsFiguresAndIsAnnouncedInSequence)
{
    AcceptTestChain chain;
    const COutPoint coin{chain.Seed(100'000)};
    const CTransactionRef tx{chain.Spend({coin}, chain.Split(100'000, 1'000))};
    const uint64_t sequence_before{chain.Sequence()};

    const MempoolAcceptResult result{chain.Submit(tx)};
    ASSERT_EQ(result.m_result_type, ResultType::ACCEPTED) << result.m_state.ToString();
    EXPECT_TRUE(result.m_state.IsValid());
    EXPECT_TRUE(result.m_replaced_transactions.empty());
    // Virtual size is weight divided by four, rounded up. A weight of 561 gives (561 + 3) / 4 =
    // 141. The same formula is used for the expected fee rates throughout, in contrast to the
    // consensus minimum fee, which rounds the other way.
    const int64_t vsize{(GetTransactionWeight(*tx) + 3) / 4};
    EXPECT_EQ(result.m_vsize, vsize);
    EXPECT_EQ(result.m_base_fees, 1'000);
    EXPECT_EQ(result.m_effective_feerate, CFeeRate(1'000, static_cast<uint32_t>(vsize)));
    EXPECT_EQ(result.m_wtxids_fee_calculations, std::vector<Wtxid>{tx->GetWitnessHash()});
    EXPECT_FALSE(result.m_other_wtxid);
    EXPECT_TRUE(chain.InPool(tx));
    {
        // The entry reference points into the pool, so the pool lock is held for as long as it is
        // read.
        LOCK(chain.mempool->cs_pool);
        const CTxMemPoolEntry& entry{*chain.mempool->GetEntry(tx->GetHash())};
        EXPECT_EQ(entry.GetFee(), 1'000);
        EXPECT_EQ(entry.GetHeight(), static_cast<uint32_t>(ACCEPT_TIP_HEIGHT));
        EXPECT_EQ(entry.GetSequence(), sequence_before);
        EXPECT_EQ(entry.GetTime(), GetTime());
    }

    // A child of the pool transaction: announced with the next number, and it has a pool parent.
    const CTransactionRef child{chain.Spend({COutPoint{tx->GetHash(), 0}}, chain.Split(tx->vout[0].nValue, 1'000))};
    ASSERT_EQ(chain.Submit(child).m_result_type, ResultType::ACCEPTED);
    // Announcements go through a queue. Without draining it here, Added could return fewer than
    // two records and the check would depend on timing.
    chain.signals->SyncWithValidationInterfaceQueue();
    const auto added{chain.listener->Added()};
    ASSERT_EQ(added.size(), 2U);
    EXPECT_EQ(added[0], std::make_pair(tx->GetHash(), sequence_before));
    EXPECT_EQ(added[1], std::make_pair(child->GetHash(), sequence_before + 1));
    // Two acceptances used up two numbers, so the counter moved from sequence_before to
    // sequence_before + 2.
    EXPECT_EQ(chain.Sequence(), sequence_before + 2);
    const auto infos{chain.listener->Infos()};
    EXPECT_TRUE(infos[0].m_has_no_mempool_parents);
    EXPECT_FALSE(infos[1].m_has_no_mempool_parents);
    EXPECT_EQ(infos[0].m_fee, 1'000);
    EXPECT_EQ(infos[0].m_virtual_transaction_size, vsize);
    EXPECT_EQ(infos[0].m_entry_height, ACCEPT_TIP_HEIGHT);
    EXPECT_FALSE(infos[0].m_submitted_in_package);

    // Offered again: already known, by witness txid first.
    ExpectRejected(chain.Submit(tx), TxValidationResult::TX_ALREADY_KNOWN, "txn-already-in-mempool");
    chain.Check();
}

TEST(MempoolAccept, TestModeChangesNothingAndNoPoolIsReported)
{
    {
    AcceptTestChain chain;
    // The statistics object is shared by the whole process, so the test gives it room here and
    // sets it back to 0 once the chain's part is done.
    MempoolStats::Instance().Configure(1 << 20);
    const COutPoint coin{chain.Seed(50'000)};
    const CTransactionRef tx{chain.Spend({coin}, chain.Split(50'000, 700))};
    const uint64_t sequence_before{chain.Sequence()};
    // Passed to SamplesInRange as variables and reset to 0 before each further query, so that all
    // the queries start from the same range and their counts can be compared.
    uint64_t from{0}, to{0};
    const size_t samples_before{MempoolStats::Instance().SamplesInRange(from, to).size()};

    // Test mode returns the same figures as a real submission. The checks that follow cover the
    // traces it must not leave: a pool entry, a used sequence number, a statistics sample and an
    // announcement.
    const MempoolAcceptResult result{chain.Submit(tx, {}, /*test_accept=*/true)};
    ASSERT_EQ(result.m_result_type, ResultType::ACCEPTED) << result.m_state.ToString();
    EXPECT_EQ(result.m_base_fees, 700);
    EXPECT_TRUE(result.m_vsize.has_value());
    EXPECT_TRUE(result.m_effective_feerate.has_value());
    EXPECT_TRUE(result.m_replaced_transactions.empty());
    EXPECT_EQ(chain.mempool->size(), 0U);
    EXPECT_EQ(chain.Sequence(), sequence_before);
    from = to = 0;
    EXPECT_EQ(MempoolStats::Instance().SamplesInRange(from, to).size(), samples_before);
    chain.signals->SyncWithValidationInterfaceQueue();
    EXPECT_TRUE(chain.listener->Added().empty());

    // The real submission then takes a statistics sample.
    SetMockTime(GetTime() + 10);
    ASSERT_EQ(chain.Submit(tx).m_result_type, ResultType::ACCEPTED);
    from = to = 0;
    EXPECT_EQ(MempoolStats::Instance().SamplesInRange(from, to).size(), samples_before + 1);
    MempoolStats::Instance().Configure(0);
    }

    // The first chain's scope has ended by now. Its destructor clears the mock clock, and that
    // must come before this chain sets the clock for itself. As there is no pool, Check, Sequence
    // and InPool must not be called on it; Submit still answers, with a code of its own.
    AcceptTestChain no_pool{{}, /*with_pool=*/false};
    const CTransactionRef other{no_pool.Spend({no_pool.Seed()}, no_pool.Split(100'000, 1'000))};
    const MempoolAcceptResult none{no_pool.Submit(other)};
    ExpectRejected(none, TxValidationResult::TX_NO_POOL, "no-mempool", "");
    EXPECT_FALSE(none.m_effective_feerate);
}

TEST(MempoolAccept, EachPreCheckRejectsWithItsCodeAndReason)
{
    struct Case {
        const char* name;
        // Changes the pool options before the chain is built; empty means the defaults of
        // AcceptTestSettings.
        std::function<void(kernel::MemPoolOptions&)> adjust;
        //! Builds the offending transaction; may put others in the pool first.
        std::function<CTransactionRef(AcceptTestChain&)> make;
        TxValidationResult code;
        std::string reason;
        // Left empty in most rows, in which case ExpectRejected does not compare the debug
        // message.
        std::optional<std::string> debug{};
    };
    const CScript other_script{AcceptKeyHashScript(AcceptBytes(20, 0x77))};
    // Each row gets a chain of its own and is meant to break one rule. Fees, depth and signalling
    // are otherwise chosen to pass, because the checks run in a fixed order and an earlier failure
    // would hide the one under test.
    const std::vector<Case> cases{
        {"coinbase", {}, [](AcceptTestChain& c) {
             CMutableTransaction mtx;
             // A default-constructed input has a null prevout, and a single such input is what
             // makes a transaction a coinbase. The scriptSig gets height 201 and one more opcode,
             // so that it also fits the 2 to 100 bytes a coinbase scriptSig must have.
             mtx.vin.resize(1);
             mtx.vin[0].scriptSig.PushInteger(ACCEPT_TIP_HEIGHT + 1);
             mtx.vin[0].scriptSig << OP_0;
             mtx.vout.emplace_back(1'000, c.spk);
             return MakeTransactionRef(mtx);
         }, TxValidationResult::TX_CONSENSUS, "coinbase"},
        {"truc refused", [](kernel::MemPoolOptions& o) { o.truc_policy = TrucPolicy::Reject; }, [](AcceptTestChain& c) {
             return c.Spend({c.Seed()}, c.Split(100'000, 1'000), {.version = 3});
         }, TxValidationResult::TX_POLICY, "version"},
        {"non-final", {}, [](AcceptTestChain& c) {
             // The next block has height 201, and a height lock of 205 is final only in a block
             // above 205. The sequence must not be 0xffffffff, or the lock time would be ignored.
             return c.Spend({c.Seed()}, c.Split(100'000, 1'000), {.sequence = 0xfffffffd, .lock_time = ACCEPT_TIP_HEIGHT + 5});
         }, TxValidationResult::TX_TOO_EARLY, "non-final"},
        {"same txid, other witness", {}, [](AcceptTestChain& c) {
             const CTransactionRef tx{c.Spend({c.Seed()}, c.Split(100'000, 1'000))};
             // The setup steps in these builders use EXPECT, because the fatal ASSERT macros
             // return without a value and so cannot stand in a function that returns one.
             EXPECT_EQ(c.Submit(tx).m_result_type, ResultType::ACCEPTED);
             CMutableTransaction mtx{*tx};
             mtx.vin[0].scriptWitness.stack[0].back() = 0x01; // another hash type byte: new witness, same txid
             return MakeTransactionRef(mtx);
         }, TxValidationResult::TX_ALREADY_KNOWN, "txn-same-nonwitness-data-in-mempool"},
        {"conflict under never", [](kernel::MemPoolOptions& o) { o.rbf_policy = RbfPolicy::Never; }, [](AcceptTestChain& c) {
             // The second spend offers five times the fee, so it is the policy and not the payment
             // that turns it away.
             const COutPoint coin{c.Seed()};
             EXPECT_EQ(c.Submit(c.Spend({coin}, c.Split(100'000, 1'000))).m_result_type, ResultType::ACCEPTED);
             return c.Spend({coin}, c.Split(100'000, 5'000));
         }, TxValidationResult::TX_POOL_POLICY, "txn-mempool-conflict"},
        {"conflict not signalling under opt-in", [](kernel::MemPoolOptions& o) { o.rbf_policy = RbfPolicy::OptIn; }, [](AcceptTestChain& c) {
             const COutPoint coin{c.Seed()};
             // 0xfffffffe is the lowest sequence that does not signal replaceability. With the
             // default 0xfffffffd the pool transaction would have opted in and the conflict would
             // go on to the fee rules.
             EXPECT_EQ(c.Submit(c.Spend({coin}, c.Split(100'000, 1'000), {.sequence = 0xfffffffe})).m_result_type, ResultType::ACCEPTED);
             return c.Spend({coin}, c.Split(100'000, 5'000));
         }, TxValidationResult::TX_POOL_POLICY, "txn-mempool-conflict"},
        {"missing input", {}, [](AcceptTestChain& c) {
             // Seeded txids begin with 0xa5, so this outpoint cannot match one of them.
             // SpentOutput signs it as a zero-amount coin; the missing input is reported before a
             // signature matters.
             return c.Spend({COutPoint{Txid::FromUint256(uint256::ONE), 0}}, c.Split(100'000, 1'000));
         }, TxValidationResult::TX_INPUTS_ABSENT, "bad-txns-inputs-missingorspent"},
        {"outputs already confirmed", {}, [](AcceptTestChain& c) {
             // The same kind of spend with a missing input as in the row before. What changes the
             // answer is that one of its own outputs is placed among the confirmed coins: the
             // transaction is then taken as mined, and not as an orphan. Output 1 alone is added,
             // so a single surviving output is enough to recognise it.
             const CTransactionRef tx{c.Spend({COutPoint{Txid::FromUint256(uint256::ONE), 0}}, c.Split(100'000, 1'000))};
             LOCK(::cs_main);
             c.Coins().AddCoin(COutPoint{tx->GetHash(), 1}, Coin{tx->vout[1], 150, false}, false);
             return tx;
         }, TxValidationResult::TX_ALREADY_KNOWN, "txn-already-known"},
        {"relative lock", {}, [](AcceptTestChain& c) {
             // The coin was confirmed at height 200 and sequence 5 asks for five blocks, so the
             // spend fits in block 205 at the earliest, while the next block is 201. Relative
             // locks need version 2 or higher, which Shape supplies by default.
             return c.Spend({c.Seed(100'000, ACCEPT_TIP_HEIGHT)}, c.Split(100'000, 1'000), {.sequence = 5});
         }, TxValidationResult::TX_TOO_EARLY, "non-VEP68-final"},
        {"immature coinbase", {}, [](AcceptTestChain& c) {
             // The coin sits at height 190, so block 201 would spend it just 11 blocks later.
             return c.Spend({c.Seed(100'000, ACCEPT_TIP_HEIGHT - 10, nullptr, /*coinbase=*/true)}, c.Split(100'000, 1'000));
         }, TxValidationResult::TX_TOO_EARLY, "bad-txns-premature-spend-of-coinbase"},
        {"legacy key-hash output", {}, [](AcceptTestChain& c) {
             // The fee is a generous 10,000, which leaves the output script as the sole cause. The
             // same holds for the next row, where a valid key-hash output stands beside the data
             // carrier.
             const CScript p2pkh{CScript() << OP_DUP << OP_HASH160 << AcceptBytes(20, 1) << OP_EQUALVERIFY << OP_CHECKSIG};
             return c.Spend({c.Seed()}, {CTxOut{90'000, p2pkh}});
         }, TxValidationResult::TX_CONSENSUS, "bad-txns-vout-script"},
        {"data carrier output", {}, [](AcceptTestChain& c) {
             return c.Spend({c.Seed()}, {CTxOut{90'000, c.spk}, CTxOut{0, CScript() << OP_RETURN << AcceptBytes(4, 1)}});
         }, TxValidationResult::TX_CONSENSUS, "bad-txns-vout-script"},
        {"input depth", [](kernel::MemPoolOptions& o) { o.min_relay_maturity = 10; }, [](AcceptTestChain& c) {
             // From height 192 to the next block, 201, is 9 blocks, one short of the required 10.
             return c.Spend({c.Seed(100'000, ACCEPT_TIP_HEIGHT - 8)}, c.Split(100'000, 1'000));
         }, TxValidationResult::TX_TOO_EARLY, "bad-txns-input-immature-depth"},
        {"coin age", [](kernel::MemPoolOptions& o) { o.min_relay_coin_blocks = 1'000'000'000; }, [](AcceptTestChain& c) {
             return c.Spend({c.Seed(100'000, ACCEPT_TIP_HEIGHT - 8)}, c.Split(100'000, 1'000));
         }, TxValidationResult::TX_TOO_EARLY, "bad-txns-input-immature-coinblocks"},
        {"relay minimum", [](kernel::MemPoolOptions& o) { o.min_relay_feerate = CFeeRate{100'000}; }, [](AcceptTestChain& c) {
             // At 100,000 per 1,000 vbytes a fee of 1,000 pays for 10 vbytes, less than a
             // transaction can have.
             return c.Spend({c.Seed()}, c.Split(100'000, 1'000));
         }, TxValidationResult::TX_POOL_POLICY, "min relay fee not met"},
        {"consensus minimum", {}, [](AcceptTestChain& c) {
             return c.Spend({c.Seed()}, c.Split(100'000, 1));
         }, TxValidationResult::TX_CONSENSUS, "bad-txns-min-fee"},
        {"chain too long", [](kernel::MemPoolOptions& o) { o.limits.ancestor_count = 2; }, [](AcceptTestChain& c) {
             // The limit counts the transaction itself. Parent and child make two, so both enter,
             // and the grandchild would be the third. Each step spends output 0 of the one before,
             // which halves the amount as it goes.
             CTransactionRef parent{c.Spend({c.Seed()}, c.Split(100'000, 1'000))};
             EXPECT_EQ(c.Submit(parent).m_result_type, ResultType::ACCEPTED);
             CTransactionRef child{c.Spend({COutPoint{parent->GetHash(), 0}}, c.Split(parent->vout[0].nValue, 1'000))};
             EXPECT_EQ(c.Submit(child).m_result_type, ResultType::ACCEPTED);
             return c.Spend({COutPoint{child->GetHash(), 0}}, c.Split(child->vout[0].nValue, 1'000));
         }, TxValidationResult::TX_POOL_POLICY, "too-long-mempool-chain", "too many unconfirmed ancestors [limit: 2]"},
        {"spends what it replaces", {}, [](AcceptTestChain& c) {
             // The offered transaction competes with parent for its seeded coin and also spends an
             // output of parent. Replacing parent would remove one of its own inputs, so no fee
             // can help; 20,000 is offered to rule the fee out as the cause.
             CTransactionRef parent{c.Spend({c.Seed()}, c.Split(100'000, 1'000))};
             EXPECT_EQ(c.Submit(parent).m_result_type, ResultType::ACCEPTED);
             const COutPoint parent_input{parent->vin[0].prevout};
             return c.Spend({parent_input, COutPoint{parent->GetHash(), 0}}, c.Split(100'000 + parent->vout[0].nValue, 20'000));
         }, TxValidationResult::TX_CONSENSUS, "bad-txns-spends-conflicting-tx"},
        {"pays too little to replace", {}, [](AcceptTestChain& c) {
             const COutPoint coin{c.Seed()};
             EXPECT_EQ(c.Submit(c.Spend({coin}, c.Split(100'000, 5'000))).m_result_type, ResultType::ACCEPTED);
             // It pays 4,000 against the 5,000 of the transaction it conflicts with. This is the
             // one row with the retry code, as a child could still raise the fee of the whole.
             return c.Spend({coin}, c.Split(100'000, 4'000));
         }, TxValidationResult::TX_PACKAGE_RETRY, "insufficient fee"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        AcceptTestChain chain{test.adjust};
        const CTransactionRef tx{test.make(chain)};
        // Measured after make has run, since several rows first put transactions in the pool. The
        // rejection must leave that number as it is.
        const size_t pool_size{chain.mempool->size()};
        const MempoolAcceptResult result{chain.Submit(tx)};
        ExpectRejected(result, test.code, test.reason, test.debug);
        EXPECT_EQ(chain.mempool->size(), pool_size);
        // Asked by witness txid, because in the witness row a transaction with the same txid is
        // rightly in the pool.
        EXPECT_FALSE(chain.mempool->exists(GenTxid::Wtxid(tx->GetWitnessHash())));
        // Only fee failures carry the rate, and then with the transaction's own wtxid.
        const bool retry{test.code == TxValidationResult::TX_PACKAGE_RETRY};
        EXPECT_EQ(result.m_effective_feerate.has_value(), retry);
        if (retry) {
            EXPECT_EQ(result.m_wtxids_fee_calculations, std::vector<Wtxid>{tx->GetWitnessHash()});
        }
        chain.Check();
    }
}

TEST(MempoolAccept, WaivableReasonsAreSkippedAndTheEarlierRuleDecides)
{
    // Non-final and short of input depth: the finality test comes first.
    {
        AcceptTestChain chain{[](kernel::MemPoolOptions& o) { o.min_relay_maturity = 10; }};
        // It breaks two rules at once: lock time 205 against next height 201, and a coin confirmed
        // at the tip against a required depth of 10. Waiving the first reason uncovers the second,
        // and waiving both lets it in, which shows that a waiver skips one check and does not end
        // the evaluation.
        const CTransactionRef tx{chain.Spend({chain.Seed(100'000, ACCEPT_TIP_HEIGHT)}, chain.Split(100'000, 1'000),
                                            {.lock_time = ACCEPT_TIP_HEIGHT + 5})};
        ExpectRejected(chain.Submit(tx), TxValidationResult::TX_TOO_EARLY, "non-final");
        ExpectRejected(chain.Submit(tx, {"non-final"}), TxValidationResult::TX_TOO_EARLY, "bad-txns-input-immature-depth");
        const MempoolAcceptResult waived{chain.Submit(tx, {"non-final", "bad-txns-input-immature-depth"})};
        EXPECT_EQ(waived.m_result_type, ResultType::ACCEPTED) << waived.m_state.ToString();
        chain.Check();
    }
    // Below the relay minimum and the consensus minimum: the relay test comes first, but only the
    // consensus one survives every switch.
    {
        AcceptTestChain chain{[](kernel::MemPoolOptions& o) { o.min_relay_feerate = CFeeRate{1'000}; }};
        // A fee of 2 pays for 2 vbytes at this rate. The waiver list below even names
        // bad-txns-min-fee, to show that naming a consensus reason has no effect.
        const CTransactionRef tx{chain.Spend({chain.Seed()}, chain.Split(100'000, 2))};
        ExpectRejected(chain.Submit(tx), TxValidationResult::TX_POOL_POLICY, "min relay fee not met");
        const ignore_rejects_type everything{"min relay fee not met", "mempool min fee not met", "mempool full",
                                             "zero mempool entry sequence", "dust", "truc", "too-long-mempool-chain",
                                             "txn-mempool-conflict", "bad-txns-min-fee", "non-mandatory-script-verify-flag"};
        ExpectRejected(chain.Submit(tx, everything), TxValidationResult::TX_CONSENSUS, "bad-txns-min-fee");
    }
}

TEST(MempoolAccept, FeeRateMinimumsAreRetryableFeeFailures)
{
    AcceptTestChain chain{[](kernel::MemPoolOptions& o) { o.min_relay_feerate = CFeeRate{1'000}; }};
    {
        LOCK(chain.mempool->cs_pool);
        // Sets the pool's moving minimum directly, in place of filling the pool until it evicts.
        // It is kept well above the relay minimum, so the pool minimum is the test that decides.
        chain.mempool->RaiseRollingMinFee(CFeeRate{50'000});
    }
    const CTransactionRef tx{chain.Spend({chain.Seed()}, chain.Split(100'000, 1'000))};
    const uint32_t vsize{static_cast<uint32_t>((GetTransactionWeight(*tx) + 3) / 4)};
    // 50,000 per 1,000 vbytes is 50 for each vbyte, so 140 vbytes would need 7,000. A fee of 1,000
    // passes the relay minimum and misses this one.
    const CAmount required{CFeeRate{50'000}.FeeFor(vsize)};
    const MempoolAcceptResult result{chain.Submit(tx)};
    ExpectRejected(result, TxValidationResult::TX_PACKAGE_RETRY, "mempool min fee not met", strprintf("%d < %d", 1'000, required));
    EXPECT_EQ(result.m_effective_feerate, CFeeRate(1'000, vsize));
    EXPECT_EQ(result.m_wtxids_fee_calculations, std::vector<Wtxid>{tx->GetWitnessHash()});

    // Exactly the required fee passes.
    const CTransactionRef exact{chain.Spend({chain.Seed()}, chain.Split(100'000, required))};
    // DER signatures can differ by a byte in length. Were this transaction larger than the first,
    // the required fee would be higher and the test of the exact limit would mean nothing.
    ASSERT_EQ((GetTransactionWeight(*exact) + 3) / 4, vsize);
    // Paying exactly the minimum is enough, so the comparison in the pool refuses only fees
    // strictly below it.
    EXPECT_EQ(chain.Submit(exact).m_result_type, ResultType::ACCEPTED);

    chain.Check();
}

TEST(MempoolAccept, RelayMinimumOfTheFeeRateCheckCoversTrucTransactions)
{
    // Version 3 under enforced TRUC rules skips the pre-check's relay test; the fee-rate check still
    // applies it, as a retryable fee failure, also with the pool minimum waived.
    AcceptTestChain chain{[](kernel::MemPoolOptions& o) {
        o.min_relay_feerate = CFeeRate{1'000};
        o.truc_policy = TrucPolicy::Enforce;
    }};
    // At 1,000 per 1,000 vbytes a fee of 100 covers 100 vbytes, less than this transaction's size.
    // It is resubmitted at the end of the test with the relay reason waived and then enters, so
    // the earlier rejection is not remembered against it.
    const CTransactionRef cheap{chain.Spend({chain.Seed()}, chain.Split(100'000, 100), {.version = 3})};
    const uint32_t vsize{static_cast<uint32_t>((GetTransactionWeight(*cheap) + 3) / 4)};
    const ignore_rejects_type waive_pool_min{"mempool min fee not met"};
    const MempoolAcceptResult relay{chain.Submit(cheap, waive_pool_min)};
    // Same reason text as the pre-check gives, but another code. TX_PACKAGE_RETRY tells a caller
    // that the transaction may still pass together with a paying child, whereas the version 2
    // transaction below gets TX_POOL_POLICY.
    ExpectRejected(relay, TxValidationResult::TX_PACKAGE_RETRY, "min relay fee not met",
                   strprintf("%d < %d", 100, CFeeRate{1'000}.FeeFor(vsize)));
    EXPECT_EQ(relay.m_effective_feerate, CFeeRate(100, vsize));
    // A version 2 transaction meets the pre-check's own relay test first.
    const CTransactionRef cheap2{chain.Spend({chain.Seed()}, chain.Split(100'000, 100))};
    ExpectRejected(chain.Submit(cheap2, waive_pool_min), TxValidationResult::TX_POOL_POLICY, "min relay fee not met");
    EXPECT_EQ(chain.Submit(cheap, {"min relay fee not met"}).m_result_type, ResultType::ACCEPTED);
    chain.Check();
}

TEST(MempoolAccept, ConsensusMinimumFeeRoundsTheSizeDown)
{
    // Pad an output script-free field until the weight is exactly 1,199: v = 299, minimum 24.
    AcceptTestChain chain;
    const COutPoint coin{chain.Seed(100'000)};
    CTransactionRef tx;
    // Each byte of padding is witness data and adds one weight unit, so the loop can hit an exact
    // weight. 1,199 is three units past 4 × 299: rounded up it would be 300 vbytes, rounded down
    // it is 299. If no length fits, tx stays null and the assertion after the loop stops the test.
    for (size_t pad = 0; pad < 1'000 && !tx; ++pad) {
        const CTransactionRef candidate{chain.Spend({coin}, chain.Split(100'000, 23))};
        CMutableTransaction mtx{*candidate};
        // The extra witness item makes the script itself invalid. That does no harm here, because
        // the minimum fee is judged before the scripts; if that order changed, this test would
        // report a script failure.
        mtx.vin[0].scriptWitness.stack.insert(mtx.vin[0].scriptWitness.stack.begin(), AcceptBytes(pad, 0x01));
        if (GetTransactionWeight(CTransaction{mtx}) == 1'199) tx = MakeTransactionRef(mtx);
    }
    ASSERT_TRUE(tx);
    EXPECT_EQ(GetTransactionWeight(*tx) / 4, 299);
    const ignore_rejects_type everything{"min relay fee not met", "mempool min fee not met", "mempool full", "dust",
                                         "zero mempool entry sequence", "truc", "too-long-mempool-chain",
                                         "non-mandatory-script-verify-flag", "txn-mempool-conflict", "bad-txns-min-fee"};
    ExpectRejected(chain.Submit(tx, everything), TxValidationResult::TX_CONSENSUS, "bad-txns-min-fee", "fee 23 is below the minimum 24");
}

TEST(MempoolAccept, RejectionLeavesTheCoinsCacheAsItWasFound)
{
    AcceptTestChain chain;
    const COutPoint coin{chain.Seed(100'000)};
    // Both spends are built before the flush, because seeding and signing go through the same
    // coins cache and could bring the coin back into it.
    const CTransactionRef low{chain.Spend({coin}, chain.Split(100'000, 1))};
    const CTransactionRef good{chain.Spend({coin}, chain.Split(100'000, 1'000))};
    {
        LOCK(::cs_main);
        // Writes the seeded coin to the database and empties the cache. From here on a cached coin
        // can have come only from evaluating a transaction.
        ASSERT_TRUE(chain.Coins().Flush());
        EXPECT_FALSE(chain.Coins().HasCachedUnspentCoin(coin));
    }
    // Fails late (consensus minimum fee) after the input was loaded: the coin leaves the cache again.
    ExpectRejected(chain.Submit(low), TxValidationResult::TX_CONSENSUS, "bad-txns-min-fee");
    {
        LOCK(::cs_main);
        EXPECT_FALSE(chain.Coins().HasCachedUnspentCoin(coin));
    }
    // In test mode an acceptable transaction keeps it.
    EXPECT_EQ(chain.Submit(good, {}, /*test_accept=*/true).m_result_type, ResultType::ACCEPTED);
    // Stays locked to the end of the test. The good transaction was not added to the pool, yet its
    // coin remains cached, so a real submission that follows need not read it from disk.
    LOCK(::cs_main);
    EXPECT_TRUE(chain.Coins().HasCachedUnspentCoin(coin));
}

TEST(MempoolAccept, WitnessStrippedSpendIsReportedAsMissingWitness)
{
    AcceptTestChain chain;
    const CTransactionRef signed_tx{chain.Spend({chain.Seed()}, chain.Split(100'000, 1'000))};
    CMutableTransaction stripped{*signed_tx};
    // Removing the witness leaves the txid as it was. The separate code is what lets a caller see
    // that the same txid may still be valid in its complete form, so it should not be written off
    // by txid.
    stripped.vin[0].scriptWitness.stack.clear();
    const MempoolAcceptResult result{chain.Submit(MakeTransactionRef(stripped))};
    EXPECT_EQ(result.m_result_type, ResultType::REJECTED);
    EXPECT_EQ(result.m_state.GetResult(), TxValidationResult::TX_WITNESS_MISSING) << result.m_state.ToString();
    EXPECT_FALSE(result.m_state.GetRejectReason().empty());

    // A bad signature with its witness present is an ordinary script failure.
    CMutableTransaction bad{*signed_tx};
    // Byte 10 lies within the R value of the DER signature. Flipping its lowest bit keeps lengths
    // and encoding intact, so the signature is well formed and simply does not verify.
    bad.vin[0].scriptWitness.stack[0][10] ^= 0x01;
    const MempoolAcceptResult bad_result{chain.Submit(MakeTransactionRef(bad))};
    EXPECT_EQ(bad_result.m_result_type, ResultType::REJECTED);
    EXPECT_NE(bad_result.m_state.GetResult(), TxValidationResult::TX_WITNESS_MISSING);
    EXPECT_EQ(chain.mempool->size(), 0U);
    chain.Check();
}

TEST(MempoolAccept, ReplacementRemovesTheConflictAndLogsIt)
{
    AcceptTestChain chain;
    GetLogger().EnableCategory(VLog::MEMPOOL);
    const COutPoint coin{chain.Seed()};
    const COutPoint coin2{chain.Seed()};
    const CTransactionRef first{chain.Spend({coin}, chain.Split(100'000, 1'000))};
    const CTransactionRef second{chain.Spend({coin2}, chain.Split(100'000, 1'000))};
    ASSERT_EQ(chain.Submit(first).m_result_type, ResultType::ACCEPTED);
    ASSERT_EQ(chain.Submit(second).m_result_type, ResultType::ACCEPTED);

    // Capture begins after the two originals have entered, so the lines searched below stem from
    // the replacement.
    LogCapture log;
    // One transaction spends both coins and thereby conflicts with two unrelated ones. It pays
    // 10,000 where they paid 1,000 each, which gives the 8,000 additional fees in the summary
    // line.
    const CTransactionRef replacement{chain.Spend({coin, coin2}, chain.Split(200'000, 10'000))};
    const MempoolAcceptResult result{chain.Submit(replacement)};
    ASSERT_EQ(result.m_result_type, ResultType::ACCEPTED) << result.m_state.ToString();
    EXPECT_EQ(result.m_replaced_transactions.size(), 2U);
    EXPECT_FALSE(chain.InPool(first));
    EXPECT_FALSE(chain.InPool(second));
    EXPECT_TRUE(chain.InPool(replacement));
    const int64_t vsize{*result.m_vsize};
    const std::string new_tx{strprintf("New tx %s (wtxid=%s, fees=%s, vsize=%s)", replacement->GetHash().ToString(),
                                       replacement->GetWitnessHash().ToString(), 10'000, vsize)};
    // There is one log line for each replaced transaction, and every one ends with the same
    // description of the new transaction.
    for (const CTransactionRef& old : {first, second}) {
        const int64_t old_vsize{(GetTransactionWeight(*old) + 3) / 4};
        EXPECT_TRUE(log.Contains(strprintf("replacing mempool tx %s (wtxid=%s, fees=%s, vsize=%s). ", old->GetHash().ToString(),
                                           old->GetWitnessHash().ToString(), 1'000, old_vsize) + new_tx))
            << log.Text();
    }
    const int64_t old_sizes{(GetTransactionWeight(*first) + 3) / 4 + (GetTransactionWeight(*second) + 3) / 4};
    EXPECT_TRUE(log.Contains(strprintf("replaced 2 mempool transactions with 1 new transaction for %d additional fees, %d delta bytes",
                                       8'000, vsize - old_sizes)))
        << log.Text();
    GetLogger().DisableCategory(VLog::MEMPOOL);
    chain.Check();
}

TEST(MempoolAccept, TrimmedAwayRightAfterAcceptanceIsMempoolFull)
{
    // A pool too small for even one entry.
    AcceptTestChain chain{[](kernel::MemPoolOptions& o) { o.max_size_bytes = 100; }};
    const CTransactionRef tx{chain.Spend({chain.Seed()}, chain.Split(100'000, 1'000))};
    const MempoolAcceptResult result{chain.Submit(tx)};
    // The transaction passed all checks and was then evicted by the trim to size, so the result is
    // a failure although its fee figures are known and filled in. Callers can use the rate and
    // witness txid as with other fee failures.
    ExpectRejected(result, TxValidationResult::TX_PACKAGE_RETRY, "mempool full", "");
    EXPECT_EQ(result.m_effective_feerate, CFeeRate(1'000, static_cast<uint32_t>((GetTransactionWeight(*tx) + 3) / 4)));
    EXPECT_EQ(result.m_wtxids_fee_calculations, std::vector<Wtxid>{tx->GetWitnessHash()});
    EXPECT_FALSE(chain.InPool(tx));

    // With "mempool full" waived there is no trim after acceptance.
    const ignore_rejects_type keep{"mempool full", "mempool min fee not met"};
    // The pool minimum is waived as well, because evicting a transaction raises the moving
    // minimum, and the first try has just done so.
    const MempoolAcceptResult kept{chain.Submit(tx, keep)};
    EXPECT_EQ(kept.m_result_type, ResultType::ACCEPTED) << kept.m_state.ToString();
    EXPECT_TRUE(chain.InPool(tx));
    chain.Check();

    // LimitMempoolSize then evicts it and drops the coin it spent from the cache.
    LOCK(::cs_main);
    // Sync writes the changes out but keeps the entries, unlike Flush. The seeded coin has to be
    // written first: an entry with unsaved changes cannot be dropped from the cache without losing
    // it, so the last check of this test would fail.
    ASSERT_TRUE(chain.Coins().Sync());
    ASSERT_TRUE(chain.Coins().HasCachedUnspentCoin(tx->vin[0].prevout));
    LimitMempoolSize(*chain.mempool, chain.Coins());
    EXPECT_FALSE(chain.InPool(tx));
    EXPECT_FALSE(chain.Coins().HasCachedUnspentCoin(tx->vin[0].prevout));
}

TEST(MempoolAccept, LimitMempoolSizeExpiresOldEntries)
{
    AcceptTestChain chain{[](kernel::MemPoolOptions& o) { o.expiry = 3600; }};
    GetLogger().EnableCategory(VLog::MEMPOOL);
    const CTransactionRef tx{chain.Spend({chain.Seed()}, chain.Split(100'000, 1'000))};
    ASSERT_EQ(chain.Submit(tx).m_result_type, ResultType::ACCEPTED);
    {
        LogCapture log;
        LOCK(::cs_main);
        // With the clock unmoved the entry has age 0 and must survive. This shows that the removal
        // further down is due to age and not to the size limit.
        LimitMempoolSize(*chain.mempool, chain.Coins());
        EXPECT_TRUE(chain.InPool(tx));
        EXPECT_FALSE(log.Contains("Expired"));
    }
    // One second more than the expiry time of 3,600. The entry took its time from the same mock
    // clock, so the age is exact.
    SetMockTime(GetTime() + 3601);
    LogCapture log;
    {
        LOCK(::cs_main);
        LimitMempoolSize(*chain.mempool, chain.Coins());
    }
    EXPECT_FALSE(chain.InPool(tx));
    EXPECT_TRUE(log.Contains("Expired 1 transactions from the memory pool")) << log.Text();
    GetLogger().DisableCategory(VLog::MEMPOOL);
    chain.Check();
}

TEST(MempoolAccept, ReorgReadmissionWaivesFeesAndTakesSequenceZero)
{
    AcceptTestChain chain{[](kernel::MemPoolOptions& o) { o.min_relay_feerate = CFeeRate{100'000}; }};
    const ignore_rejects_type& reorg{ReorgReadmissionIgnoreRejects()};
    // The whole set is compared, not just membership, so adding or dropping a waiver for
    // reorganisations has to be done here too.
    EXPECT_EQ(reorg, (ignore_rejects_type{"mempool min fee not met", "min relay fee not met", "mempool full",
                                          "zero mempool entry sequence", "truc"}));
    const CTransactionRef tx{chain.Spend({chain.Seed()}, chain.Split(100'000, 1'000))};
    ExpectRejected(chain.Submit(tx), TxValidationResult::TX_POOL_POLICY, "min relay fee not met");

    // A placeholder that lets the variable live outside the locked block; it is overwritten by the
    // call below.
    MempoolAcceptResult result{MempoolAcceptResult::Failure([] { TxValidationState s; s.Invalid(TxValidationResult::TX_CONSENSUS, "x"); return s; }())};
    {
        LOCK(::cs_main);
        // Called directly and not through Submit, as a reorganisation does it, with an acceptance
        // time and the waiver set. The fee is the one just refused, so entering proves that the
        // waivers work.
        result = AcceptToMemoryPool(*chain.chainstate, tx, GetTime(), reorg, /*test_accept=*/false);
    }
    ASSERT_EQ(result.m_result_type, ResultType::ACCEPTED) << result.m_state.ToString();
    {
        LOCK(chain.mempool->cs_pool);
        EXPECT_EQ(chain.mempool->GetEntry(tx->GetHash())->GetSequence(), 0U);
    }
    chain.Check();
}

TEST(MempoolAccept, OutputScriptReuseConflictsUnderConflictMode)
{
    // Turns the rule on through a global setting. It is declared before the chain, so the setting
    // outlives every submission made there and is restored at the end of the scope.
    ScopedSetting<bool> reuse{g_reject_spk_reuse, true};
    AcceptTestChain chain;
    // Two outputs to one script.
    {
        // Split pays both halves to the key's own script, which is exactly the twin case. The
        // other tests can use Split freely because the setting is not switched on in them.
        const CTransactionRef twins{chain.Spend({chain.Seed()}, chain.Split(100'000, 1'000))};
        ExpectRejected(chain.Submit(twins), TxValidationResult::TX_POOL_POLICY, "txn-spk-reused-twinoutputs");
    }
    const CScript a{AcceptKeyHashScript(AcceptBytes(20, 0xa1))};
    const CScript b{AcceptKeyHashScript(AcceptBytes(20, 0xb2))};
    // Paying back to the script it spends from.
    {
        // The two outputs now differ, so the twin rule passes. The input, however, pays from the
        // key's script and the first output pays to it again. The fee is 1,000.
        const CTransactionRef change{chain.Spend({chain.Seed()}, {CTxOut{50'000, chain.spk}, CTxOut{49'000, a}})};
        ExpectRejected(chain.Submit(change), TxValidationResult::TX_POOL_POLICY, "txn-spk-reused-change");
        // With the reuse rules switched off for it, it enters.
        EXPECT_EQ(chain.Submit(change, {"txn-spk-reused"}).m_result_type, ResultType::ACCEPTED);
    }
    chain.Check();
}

TEST(MempoolAccept, WaivedChainedReuseNeverEvictsTheParent)
{
    ScopedSetting<bool> reuse{g_reject_spk_reuse, true};
    AcceptTestChain chain;
    const CScript a{AcceptKeyHashScript(AcceptBytes(20, 0xa1))};
    // The parent pays the key (spendable) and script a.
    const CTransactionRef parent{chain.Spend({chain.Seed()}, {CTxOut{60'000, chain.spk}, CTxOut{39'000, a}}, {})};
    // The key's script is spent by the parent and paid to by it: waive the change rule for the parent.
    ASSERT_EQ(chain.Submit(parent, {"txn-spk-reused-change"}).m_result_type, ResultType::ACCEPTED);
    // The child spends the parent's first output and pays to a, which the parent also pays to.
    const CTransactionRef child{chain.Spend({COutPoint{parent->GetHash(), 0}}, {CTxOut{59'000, a}})};
    // The change rule is waived here as well, since the child's outcome is to rest on the chained
    // rule alone: script a is paid by the parent in the pool and again by its child.
    ExpectRejected(chain.Submit(child, {"txn-spk-reused-change"}), TxValidationResult::TX_POOL_POLICY, "txn-spk-reused-chained");

    // Under these rules a transaction sharing a script counts as a conflict, and conflicts are
    // normally replaced. Here the conflict is the child's own parent. Removing it would take away
    // the child's input, so the waived child has to join the parent and must report nothing as
    // replaced.
    const ignore_rejects_type waived{"txn-spk-reused-change", "txn-spk-reused-chained", "replacement-adds-unconfirmed"};
    const MempoolAcceptResult result{chain.Submit(child, waived)};
    ASSERT_EQ(result.m_result_type, ResultType::ACCEPTED) << result.m_state.ToString();
    EXPECT_TRUE(result.m_replaced_transactions.empty());
    EXPECT_TRUE(chain.InPool(parent));
    EXPECT_TRUE(chain.InPool(child));
    {
        LOCK(chain.mempool->cs_pool);
        // The count includes the entry itself: child and parent make 2. It confirms that the pool
        // still links the two.
        EXPECT_EQ(chain.mempool->GetEntry(child->GetHash())->GetCountWithAncestors(), 2);
    }
    chain.Check();
}

TEST(MempoolAccept, MandatoryScriptRulesHoldWhateverFlagsAreWaived)
{
    AcceptTestChain chain;
    const COutPoint coin{chain.Seed()};
    const CTransactionRef good{chain.Spend({coin}, chain.Split(100'000, 1'000))};
    // Run in test mode so that the coin stays unspent in the pool. Otherwise the altered copies,
    // which have the same txid, would be refused as already known and the scripts would not be
    // reached.
    EXPECT_EQ(chain.Submit(good, {}, /*test_accept=*/true).m_result_type, ResultType::ACCEPTED);
    // An extra witness item breaks the witness program's own clean-stack rule: no waiver helps.
    CMutableTransaction extra{*good};
    // A version 0 key-hash program takes exactly two witness items, signature and public key. This
    // rule is part of consensus, unlike the clean-stack policy that the third waiver names.
    extra.vin[0].scriptWitness.stack.insert(extra.vin[0].scriptWitness.stack.begin(), AcceptBytes{0x01});
    const CTransactionRef bad{MakeTransactionRef(extra)};
    for (const ignore_rejects_type& waived : {ignore_rejects_type{}, ignore_rejects_type{"non-mandatory-script-verify-flag"},
                                              ignore_rejects_type{"non-mandatory-script-verify-flag-cleanstack"}}) {
        const MempoolAcceptResult rejected{chain.Submit(bad, waived)};
        EXPECT_EQ(rejected.m_result_type, ResultType::REJECTED);
        EXPECT_FALSE(rejected.m_state.GetRejectReason().empty());
        EXPECT_NE(rejected.m_state.GetResult(), TxValidationResult::TX_WITNESS_MISSING);
    }
    EXPECT_EQ(chain.mempool->size(), 0U);
    chain.Check();
}

TEST(MempoolAccept, SubDustPenaltyStaysApartFromPrioritisation)
{
    AcceptTestChain chain;
    // The outputs add up to 99,000, so the base fee is 1,000, and the first output of 10 is far
    // below the dust threshold.
    const CTransactionRef tx{chain.Spend({chain.Seed()}, {CTxOut{10, chain.spk}, CTxOut{98'990, chain.spk}})};
    // What the small output lacks to the threshold. With a threshold of 294, for example, the
    // penalty would be 284 and the modified fee 1,000 + 500 - 284 = 1,216.
    const CAmount penalty{DustThreshold(tx->vout[0], CFeeRate{DUST_RELAY_TX_FEE}) - 10};
    ASSERT_GT(penalty, 0);
    // Set before the transaction is known; the pool holds the delta for the txid and applies it on
    // entry. The base fee stays at 1,000, as a delta changes the modified fee alone.
    chain.mempool->PrioritiseTransaction(tx->GetHash(), 0.0, CAmount{500});
    const MempoolAcceptResult result{chain.Submit(tx, {"dust", "dust-nonanchor", "dust-nonzero"})};
    ASSERT_EQ(result.m_result_type, ResultType::ACCEPTED) << result.m_state.ToString();
    EXPECT_EQ(result.m_base_fees, 1'000);
    EXPECT_EQ(result.m_effective_feerate, CFeeRate(1'000 + 500 - penalty, static_cast<uint32_t>(*result.m_vsize)));
    {
        LOCK(chain.mempool->cs_pool);
        const CTxMemPoolEntry& entry{*chain.mempool->GetEntry(tx->GetHash())};
        EXPECT_EQ(entry.GetModifiedFee(), 1'000 + 500 - penalty);
        // The penalty is kept in a field of its own. If it were folded into the delta, saving and
        // reloading the pool would carry it along and apply it a second time.
        EXPECT_EQ(entry.GetSubDustPenalty(), penalty);
    }
    // What persistence and the RPC see as the operator's delta is the prioritisation alone.
    EXPECT_EQ(chain.mempool->LookupInfo(GenTxid::Txid(tx->GetHash())).nFeeDelta, 500);
    chain.Check();

    // Without the waivers the dust rules refuse it.
    const CTransactionRef other{chain.Spend({chain.Seed()}, {CTxOut{10, chain.spk}, CTxOut{98'990, chain.spk}})};
    // The three dust rules are tried in this order, and each waiver uncovers the next. The last
    // one fails because the transaction pays a fee, while dust is accepted without a waiver only
    // in a transaction with zero fee.
    ExpectRejected(chain.Submit(other), TxValidationResult::TX_POLICY, "dust-nonanchor");
    ExpectRejected(chain.Submit(other, {"dust-nonanchor"}), TxValidationResult::TX_POLICY, "dust-nonzero");
    ExpectRejected(chain.Submit(other, {"dust-nonanchor", "dust-nonzero"}), TxValidationResult::TX_POLICY, "dust",
                   "tx with dust output must be 0-fee");
}

TEST(MempoolAccept, TrucSiblingEvictionNamesItselfInTheFeeReason)
{
    AcceptTestChain chain{[](kernel::MemPoolOptions& o) { o.truc_policy = TrucPolicy::Enforce; }};
    const CTransactionRef parent{chain.Spend({chain.Seed()}, chain.Split(100'000, 1'000), {.version = 3})};
    ASSERT_EQ(chain.Submit(parent).m_result_type, ResultType::ACCEPTED);
    // Spends output 0 and leaves output 1 for the rivals below. They therefore do not conflict
    // with this child over a coin; it is the limit of one unconfirmed child per version 3 parent
    // that sets them against each other.
    const CTransactionRef child{chain.Spend({COutPoint{parent->GetHash(), 0}}, chain.Split(parent->vout[0].nValue, 5'000), {.version = 3})};
    ASSERT_EQ(chain.Submit(child).m_result_type, ResultType::ACCEPTED);

    // A second child of the parent pays less than the first: not enough to evict its sibling.
    const CTransactionRef poor{chain.Spend({COutPoint{parent->GetHash(), 1}}, chain.Split(parent->vout[1].nValue, 2'000), {.version = 3})};
    // It pays 2,000 against the sibling's 5,000. The added words in the reason tell a sender why a
    // replacement fee is asked for although no input is shared.
    ExpectRejected(chain.Submit(poor), TxValidationResult::TX_PACKAGE_RETRY, "insufficient fee (including sibling eviction)");
    EXPECT_TRUE(chain.InPool(child));

    // One that pays well replaces it.
    const CTransactionRef rich{chain.Spend({COutPoint{parent->GetHash(), 1}}, chain.Split(parent->vout[1].nValue, 20'000), {.version = 3})};
    const MempoolAcceptResult result{chain.Submit(rich)};
    ASSERT_EQ(result.m_result_type, ResultType::ACCEPTED) << result.m_state.ToString();
    ASSERT_EQ(result.m_replaced_transactions.size(), 1U);
    EXPECT_EQ(result.m_replaced_transactions.front()->GetHash(), child->GetHash());
    EXPECT_FALSE(chain.InPool(child));
    EXPECT_TRUE(chain.InPool(parent));

    // With "truc" waived the rules do not apply at all: a third child simply joins.
    const CTransactionRef third{chain.Spend({COutPoint{rich->GetHash(), 0}}, chain.Split(rich->vout[0].nValue, 1'000), {.version = 3})};
    // It spends an output of rich, which in turn spends parent, so it has two unconfirmed
    // ancestors where version 3 rules allow one. Evicting a sibling cannot cure that, hence the
    // different reason and code.
    ExpectRejected(chain.Submit(third), TxValidationResult::TX_POOL_POLICY, "truc-ancestors-toomany");
    EXPECT_EQ(chain.Submit(third, {"truc"}).m_result_type, ResultType::ACCEPTED);
    chain.Check();
}

TEST(MempoolAccept, AccurateSigOpCostLeavesOutputScripts)
{
    AcceptTestChain chain;
    const CTransactionRef tx{chain.Spend({chain.Seed()}, chain.Split(100'000, 1'000))};
    LOCK(::cs_main);
    // A view layered over the tip's coins. The counting needs the spent outputs to recognise the
    // witness program, and cs_main is held because lookups pass through to the tip.
    CCoinsViewCache view{&chain.Coins()};
    // One key-hash witness input: one witness operation, nothing for the two outputs.
    EXPECT_EQ(GetAccurateTransactionSigOpCost(*tx, view, STANDARD_SCRIPT_VERIFY_FLAGS), 1);
    EXPECT_EQ(GetAccurateTransactionSigOpCost(*tx, view, STANDARD_SCRIPT_VERIFY_FLAGS & ~uint32_t{SCRIPT_VERIFY_WITNESS}), 0);
    // Legacy operations in a scriptSig count four each.
    CMutableTransaction mtx{*tx};
    mtx.vin[0].scriptSig = CScript() << OP_CHECKSIG << OP_CHECKSIG;
    // Two signature checks in the scriptSig at four each, plus the one witness operation of the
    // input: 2 × 4 + 1 = 9.
    EXPECT_EQ(GetAccurateTransactionSigOpCost(CTransaction{mtx}, view, STANDARD_SCRIPT_VERIFY_FLAGS), 9);
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    // A coinbase has a null prevout and so no spent output to look up; its empty scriptSig adds
    // nothing either.
    EXPECT_EQ(GetAccurateTransactionSigOpCost(CTransaction{coinbase}, view, STANDARD_SCRIPT_VERIFY_FLAGS), 0);
}

// Packages: each transaction tried alone first, then the rest as a group.

namespace {

/** The transaction with its witness signatures made again with another nonce: same txid, new wtxid. */
CTransactionRef PackageWitnessVariant(AcceptTestChain& chain, const CTransactionRef& tx)
{
    CMutableTransaction mtx{*tx};
    std::vector<CTxOut> spent;
    // The inputs must still be findable in the pool or among the coins, otherwise SpentOutput
    // returns a zero amount and the new signatures would commit to the wrong value.
    for (const CTxIn& txin : mtx.vin) spent.push_back(chain.SpentOutput(txin.prevout));
    PrecomputedTransactionData data;
    data.Init(mtx, std::move(spent), true);
    for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
        uint256 hash;
        EXPECT_TRUE(SignatureHashUnified(hash, CScript(), mtx, i, 0x21, SigVersion::WITNESS_V0, data, nullptr, MissingDataBehavior::ABORT));
        AcceptBytes sig;
        // The test_case argument changes the nonce, so the same key and the same hash give another
        // signature. The byte appended next must equal the hash type passed to
        // SignatureHashUnified, since the hash commits to it.
        EXPECT_TRUE(chain.key.Sign(hash, sig, /*grind=*/false, /*test_case=*/7));
        sig.push_back(0x21);
        mtx.vin[i].scriptWitness.stack = {sig, AcceptBytes(chain.pub.begin(), chain.pub.end())};
    }
    return MakeTransactionRef(std::move(mtx));
}

/** Spends outputs of transactions not (yet) in the pool: the spent outputs are taken from them. */
CTransactionRef PackageSpendOf(AcceptTestChain& chain, const std::vector<std::pair<CTransactionRef, uint32_t>>& ins,
                               const std::vector<CTxOut>& outs)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    std::vector<CTxOut> spent;
    for (const auto& [tx, n] : ins) {
        mtx.vin.emplace_back(COutPoint{tx->GetHash(), n}, CScript{}, ACCEPT_SIGNAL_SEQUENCE);
        // The amount comes from the transaction in hand. Going through AcceptTestChain::Spend
        // would look in the pool and the chain, miss an unsubmitted parent and sign for amount 0,
        // which makes the signature invalid. The index must be within the parent's outputs, as it
        // is not checked.
        spent.push_back(tx->vout[n]);
    }
    mtx.vout = outs;
    chain.Sign(mtx, std::move(spent));
    return MakeTransactionRef(std::move(mtx));
}

PackageMempoolAcceptResult PackageSubmit(AcceptTestChain& chain, const Package& package, bool test_accept = false,
                                         const ignore_rejects_type& ignore = {},
                                         const std::optional<CFeeRate>& maxfeerate = std::nullopt)
{
    // One lock covers both the submission and the consistency check, so nothing can change in
    // between. The check runs after rejected and test-mode packages too.
    LOCK(::cs_main);
    PackageMempoolAcceptResult result{ProcessNewPackage(*chain.chainstate, *chain.mempool, package, test_accept, maxfeerate, ignore)};
    chain.mempool->check(chain.Coins(), chain.chainstate->m_chain.Height() + 1);
    return result;
}

const MempoolAcceptResult& PackageResultOf(const PackageMempoolAcceptResult& result, const CTransactionRef& tx)
{
    // Results are keyed by witness txid, so a variant and the pool's copy have separate keys. The
    // returned reference points into result, which the caller must therefore keep in a named
    // variable. A missing entry throws, and GoogleTest reports that as a failure of the test.
    const auto found{result.m_tx_results.find(tx->GetWitnessHash())};
    if (found == result.m_tx_results.end()) throw std::runtime_error("no result for " + tx->GetWitnessHash().ToString());
    return found->second;
}

std::string PackageDescribe(const PackageMempoolAcceptResult& result)
{
    std::string text{result.m_state.ToString()};
    // Appends one item for each transaction, with the first eight hex digits of its witness txid,
    // so that a failed assertion shows which member of the package went wrong.
    for (const auto& [wtxid, r] : result.m_tx_results) {
        text += strprintf("; %s: %d %s", wtxid.ToString().substr(0, 8), static_cast<int>(r.m_result_type), r.m_state.ToString());
    }
    return text;
}

void ExpectPackageState(const PackageMempoolAcceptResult& result, PackageValidationResult code, const std::string& reason)
{
    EXPECT_EQ(result.m_state.GetResult(), code) << result.m_state.ToString();
    EXPECT_EQ(result.m_state.GetRejectReason(), reason) << result.m_state.ToString();
}

int64_t PackageVsize(const CTransactionRef& tx) { return (GetTransactionWeight(*tx) + 3) / 4; }

} // namespace

TEST(PackageAccept, PoolEntriesAndWitnessVariantsAreNotEvaluatedAgain)
{
    AcceptTestChain chain;
    const CTransactionRef parent{chain.Spend({chain.Seed()}, chain.Split(100'000, 1'000))};
    ASSERT_EQ(chain.Submit(parent).m_result_type, ResultType::ACCEPTED);
    const CTransactionRef child{PackageSpendOf(chain, {{parent, 0}}, chain.Split(parent->vout[0].nValue, 1'500))};
    ASSERT_EQ(chain.Submit(child).m_result_type, ResultType::ACCEPTED);
    const uint64_t sequence_before{chain.Sequence()};

    // Everything in the pool already: one pool entry result each, nothing evaluated.
    const PackageMempoolAcceptResult known{PackageSubmit(chain, {parent, child})};
    EXPECT_TRUE(known.m_state.IsValid()) << known.m_state.ToString();
    ASSERT_EQ(known.m_tx_results.size(), 2U);
    for (const auto& [tx, fee] : {std::pair{parent, CAmount{1'000}}, std::pair{child, CAmount{1'500}}}) {
        const MempoolAcceptResult& r{PackageResultOf(known, tx)};
        EXPECT_EQ(r.m_result_type, ResultType::MEMPOOL_ENTRY);
        EXPECT_EQ(r.m_vsize, PackageVsize(tx));
        EXPECT_EQ(r.m_base_fees, fee);
    }
    EXPECT_EQ(chain.Sequence(), sequence_before);

    // The parent offered with another witness: the pool's copy stands; a new child is accepted alone.
    const CTransactionRef variant{PackageWitnessVariant(chain, parent)};
    ASSERT_EQ(variant->GetHash(), parent->GetHash());
    ASSERT_NE(variant->GetWitnessHash(), parent->GetWitnessHash());
    // Spends output 1 of the variant. Since the txid is the same, this outpoint is also an output
    // of the parent in the pool, so the child can be accepted without the variant being taken in.
    const CTransactionRef child2{PackageSpendOf(chain, {{variant, 1}}, chain.Split(variant->vout[1].nValue, 2'000))};
    const PackageMempoolAcceptResult varied{PackageSubmit(chain, {variant, child2})};
    EXPECT_TRUE(varied.m_state.IsValid()) << varied.m_state.ToString();
    const MempoolAcceptResult& variant_result{PackageResultOf(varied, variant)};
    EXPECT_EQ(variant_result.m_result_type, ResultType::WITNESS_VARIANT_ENTRY);
    // Tells the sender which witness the pool holds in place of the one offered.
    EXPECT_EQ(variant_result.m_other_wtxid, parent->GetWitnessHash());
    const MempoolAcceptResult& child2_result{PackageResultOf(varied, child2)};
    ASSERT_EQ(child2_result.m_result_type, ResultType::ACCEPTED) << child2_result.m_state.ToString();
    EXPECT_EQ(child2_result.m_wtxids_fee_calculations, std::vector<Wtxid>{child2->GetWitnessHash()});
    EXPECT_EQ(child2_result.m_effective_feerate, CFeeRate(2'000, static_cast<uint32_t>(PackageVsize(child2))));
    EXPECT_TRUE(chain.InPool(child2));
    EXPECT_TRUE(chain.mempool->exists(GenTxid::Wtxid(parent->GetWitnessHash())));
    EXPECT_FALSE(chain.mempool->exists(GenTxid::Wtxid(variant->GetWitnessHash())));
}

TEST(PackageAccept, ChildPaysForItsParentAtThePackageRate)
{
    AcceptTestChain chain{[](kernel::MemPoolOptions& o) { o.min_relay_feerate = CFeeRate{1'000}; }};
    {
        LOCK(chain.mempool->cs_pool);
        chain.mempool->RaiseRollingMinFee(CFeeRate{20'000});
    }
    const CTransactionRef parent{chain.Spend({chain.Seed()}, chain.Split(100'000, 500))};
    // At the pool minimum of 20 per vbyte the parent's 500 covers just 25 vbytes, so it fails
    // alone. Together the two pay 9,500, enough for 475 vbytes, which is more than their joint
    // size.
    const CTransactionRef child{PackageSpendOf(chain, {{parent, 0}}, chain.Split(parent->vout[0].nValue, 9'000))};
    const uint64_t sequence_before{chain.Sequence()};

    const PackageMempoolAcceptResult result{PackageSubmit(chain, {parent, child})};
    ASSERT_TRUE(result.m_state.IsValid()) << PackageDescribe(result);
    ASSERT_EQ(result.m_tx_results.size(), 2U);
    const int64_t total_vsize{PackageVsize(parent) + PackageVsize(child)};
    const CFeeRate package_rate{9'500, static_cast<uint32_t>(total_vsize)};
    // The order follows the package, parent first. Both results carry the same list and the same
    // joint rate, since they were accepted on a common calculation, while base fee and size stay
    // their own.
    const std::vector<Wtxid> both{parent->GetWitnessHash(), child->GetWitnessHash()};
    for (const auto& [tx, fee] : {std::pair{parent, CAmount{500}}, std::pair{child, CAmount{9'000}}}) {
        const MempoolAcceptResult& r{PackageResultOf(result, tx)};
        ASSERT_EQ(r.m_result_type, ResultType::ACCEPTED) << r.m_state.ToString();
        EXPECT_EQ(r.m_base_fees, fee);
        EXPECT_EQ(r.m_vsize, PackageVsize(tx));
        EXPECT_EQ(r.m_effective_feerate, package_rate);
        EXPECT_EQ(r.m_wtxids_fee_calculations, both);
        EXPECT_TRUE(r.m_replaced_transactions.empty());
        EXPECT_TRUE(chain.InPool(tx));
    }
    // Announced in package order, flagged as submitted in a package.
    chain.signals->SyncWithValidationInterfaceQueue();
    const auto added{chain.listener->Added()};
    ASSERT_EQ(added.size(), 2U);
    EXPECT_EQ(added[0], std::make_pair(parent->GetHash(), sequence_before));
    EXPECT_EQ(added[1], std::make_pair(child->GetHash(), sequence_before + 1));
    const auto infos{chain.listener->Infos()};
    EXPECT_TRUE(infos[0].m_submitted_in_package);
    EXPECT_TRUE(infos[0].m_has_no_mempool_parents);
    EXPECT_FALSE(infos[1].m_has_no_mempool_parents);
}

TEST(PackageAccept, GroupFeeRateFailureNamesAllTransactionsUnlessWaived)
{
    AcceptTestChain chain{[](kernel::MemPoolOptions& o) { o.min_relay_feerate = CFeeRate{1'000}; }};
    {
        LOCK(chain.mempool->cs_pool);
        chain.mempool->RaiseRollingMinFee(CFeeRate{20'000});
    }
    const CTransactionRef parent{chain.Spend({chain.Seed()}, chain.Split(100'000, 500))};
    // The pair pays 500 + 600 = 1,100, which covers 55 vbytes at the pool minimum, so the group
    // fails as well.
    const CTransactionRef child{PackageSpendOf(chain, {{parent, 0}}, chain.Split(parent->vout[0].nValue, 600))};
    const uint32_t total_vsize{static_cast<uint32_t>(PackageVsize(parent) + PackageVsize(child))};

    const PackageMempoolAcceptResult low{PackageSubmit(chain, {parent, child})};
    ExpectPackageState(low, PackageValidationResult::PACKAGE_TX, "transaction failed");
    ASSERT_EQ(low.m_tx_results.size(), 2U);
    // The parent keeps its own try's fee failure; the child carries the group's.
    ExpectRejected(PackageResultOf(low, parent), TxValidationResult::TX_PACKAGE_RETRY, "mempool min fee not met");
    const MempoolAcceptResult& child_result{PackageResultOf(low, child)};
    // The debug message quotes the joint fee and the fee for the joint size, which tells it apart
    // from the parent's message about its own try.
    ExpectRejected(child_result, TxValidationResult::TX_PACKAGE_RETRY, "mempool min fee not met",
                   strprintf("%d < %d", 1'100, CFeeRate{20'000}.FeeFor(total_vsize)));
    EXPECT_EQ(child_result.m_effective_feerate, CFeeRate(1'100, total_vsize));
    EXPECT_EQ(child_result.m_wtxids_fee_calculations, (std::vector<Wtxid>{parent->GetWitnessHash(), child->GetWitnessHash()}));
    EXPECT_EQ(chain.mempool->size(), 0U);

    // Waived: the package rate is not checked and both enter.
    const PackageMempoolAcceptResult waived{PackageSubmit(chain, {parent, child}, false, {"package-fee-too-low"})};
    EXPECT_TRUE(waived.m_state.IsValid()) << PackageDescribe(waived);
    EXPECT_EQ(PackageResultOf(waived, parent).m_result_type, ResultType::ACCEPTED);
    EXPECT_EQ(PackageResultOf(waived, child).m_result_type, ResultType::ACCEPTED);
    EXPECT_TRUE(chain.InPool(parent));
    EXPECT_TRUE(chain.InPool(child));
}

TEST(PackageAccept, FailuresThatNoGroupCanCureStopTheGroup)
{
    AcceptTestChain chain{[](kernel::MemPoolOptions& o) { o.min_relay_feerate = CFeeRate{1'000}; }};
    // A parent that spends more than it has: a consensus failure alone.
    const COutPoint coin{chain.Seed(10'000)};
    // 20,000 out of a coin of 10,000. No child can mend this, so unlike a fee failure it must not
    // lead to a group evaluation.
    const CTransactionRef parent{chain.Spend({coin}, {CTxOut{20'000, chain.spk}})};
    const CTransactionRef child{PackageSpendOf(chain, {{parent, 0}}, chain.Split(20'000, 5'000))};
    const PackageMempoolAcceptResult result{PackageSubmit(chain, {parent, child})};
    ExpectPackageState(result, PackageValidationResult::PACKAGE_TX, "transaction failed");
    ASSERT_EQ(result.m_tx_results.size(), 2U);
    ExpectRejected(PackageResultOf(result, parent), TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout");
    // Tried alone and never with the group.
    ExpectRejected(PackageResultOf(result, child), TxValidationResult::TX_INPUTS_ABSENT, "bad-txns-inputs-missingorspent");
    EXPECT_EQ(chain.mempool->size(), 0U);
    {
        LOCK(::cs_main);
        // The child's try looked for this output. It must not have been left in the coins cache as
        // if the parent had been confirmed.
        EXPECT_FALSE(chain.Coins().HasCachedUnspentCoin(COutPoint{parent->GetHash(), 0}));
    }

    // One transaction with a fee failure is not retried as a group.
    {
        LOCK(chain.mempool->cs_pool);
        chain.mempool->RaiseRollingMinFee(CFeeRate{20'000});
    }
    // 1,500 covers 75 vbytes at 20 per vbyte, so it passes the relay minimum and fails the pool
    // minimum. A group of one would repeat the same sum, and the result names the single witness
    // txid.
    const CTransactionRef lone{chain.Spend({chain.Seed()}, chain.Split(100'000, 1'500))};
    const PackageMempoolAcceptResult single{PackageSubmit(chain, {lone})};
    ExpectPackageState(single, PackageValidationResult::PACKAGE_TX, "transaction failed");
    ASSERT_EQ(single.m_tx_results.size(), 1U);
    const MempoolAcceptResult& lone_result{PackageResultOf(single, lone)};
    ExpectRejected(lone_result, TxValidationResult::TX_PACKAGE_RETRY, "mempool min fee not met");
    EXPECT_EQ(lone_result.m_wtxids_fee_calculations, std::vector<Wtxid>{lone->GetWitnessHash()});
}

TEST(PackageAccept, MalformedPackagesFailBeforeAnyTransactionIsJudged)
{
    AcceptTestChain chain;
    const CTransactionRef in_pool{chain.Spend({chain.Seed()}, chain.Split(100'000, 1'000))};
    ASSERT_EQ(chain.Submit(in_pool).m_result_type, ResultType::ACCEPTED);
    const CTransactionRef parent{chain.Spend({chain.Seed()}, chain.Split(100'000, 1'000))};
    const CTransactionRef other{chain.Spend({chain.Seed()}, chain.Split(100'000, 1'000))};
    // Has two unconfirmed parents, one to be offered with it and one already in the pool. The
    // first case leaves the latter out of the package, which breaks the rule that a package names
    // all unconfirmed parents of its child.
    const CTransactionRef child{PackageSpendOf(chain, {{parent, 0}, {in_pool, 0}},
                                            chain.Split(parent->vout[0].nValue + in_pool->vout[0].nValue, 3'000))};
    const CTransactionRef child_of_parent{PackageSpendOf(chain, {{parent, 1}}, chain.Split(parent->vout[1].nValue, 1'000))};
    struct Case {
        const char* name;
        Package package;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"pool parent outside the package", {parent, child}, "package-not-child-with-unconfirmed-parents"},
        {"unrelated transactions", {parent, other}, "package-not-child-with-parents"},
        {"child before its parent", {child_of_parent, parent}, "package-not-sorted"},
    };
    for (const Case& c : cases) {
        const PackageMempoolAcceptResult result{PackageSubmit(chain, c.package)};
        ExpectPackageState(result, PackageValidationResult::PACKAGE_POLICY, c.reason);
        // No per-transaction results exist, because the shape of the list is judged first. Callers
        // must look at the package state before they ask for a single result.
        EXPECT_TRUE(result.m_tx_results.empty()) << c.name;
    }
    EXPECT_EQ(chain.mempool->size(), 1U);
}

TEST(PackageAccept, TestModeJudgesTheWholeListAndChangesNothing)
{
    AcceptTestChain chain;
    const CTransactionRef a{chain.Spend({chain.Seed()}, chain.Split(100'000, 1'000))};
    const CTransactionRef b{PackageSpendOf(chain, {{a, 0}}, chain.Split(a->vout[0].nValue, 1'000))};
    const CTransactionRef c{PackageSpendOf(chain, {{b, 0}}, chain.Split(b->vout[0].nValue, 2'000))};

    // A chain of three, no child-with-parents shape needed: each at its own rate.
    const PackageMempoolAcceptResult ok{PackageSubmit(chain, {a, b, c}, /*test_accept=*/true)};
    ASSERT_TRUE(ok.m_state.IsValid()) << PackageDescribe(ok);
    ASSERT_EQ(ok.m_tx_results.size(), 3U);
    for (const CTransactionRef& tx : {a, b, c}) {
        const MempoolAcceptResult& r{PackageResultOf(ok, tx)};
        ASSERT_EQ(r.m_result_type, ResultType::ACCEPTED) << r.m_state.ToString();
        EXPECT_EQ(r.m_wtxids_fee_calculations, std::vector<Wtxid>{tx->GetWitnessHash()});
        EXPECT_EQ(r.m_effective_feerate, CFeeRate(*r.m_base_fees, static_cast<uint32_t>(PackageVsize(tx))));
    }
    EXPECT_EQ(chain.mempool->size(), 0U);

    // The second fails its pre-checks: only its result is given.
    const CTransactionRef bad_b{PackageSpendOf(chain, {{a, 0}}, {CTxOut{a->vout[0].nValue + 1, chain.spk}})};
    const CTransactionRef bad_c{PackageSpendOf(chain, {{bad_b, 0}}, chain.Split(bad_b->vout[0].nValue, 2'000))};
    const PackageMempoolAcceptResult stopped{PackageSubmit(chain, {a, bad_b, bad_c}, true)};
    ExpectPackageState(stopped, PackageValidationResult::PACKAGE_TX, "transaction failed");
    ASSERT_EQ(stopped.m_tx_results.size(), 1U);
    ExpectRejected(PackageResultOf(stopped, bad_b), TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout");

    // No replacement in test mode, and a pool transaction fails its pre-checks.
    ASSERT_EQ(chain.Submit(a).m_result_type, ResultType::ACCEPTED);
    // Offers 50,000 against 1,000 for the same coin, so it is not the fee that is refused but
    // replacement as such in a test-mode package.
    const CTransactionRef conflict{chain.Spend({a->vin[0].prevout}, chain.Split(100'000, 50'000))};
    const PackageMempoolAcceptResult replaced{PackageSubmit(chain, {conflict}, true)};
    ExpectPackageState(replaced, PackageValidationResult::PACKAGE_TX, "transaction failed");
    ExpectRejected(PackageResultOf(replaced, conflict), TxValidationResult::TX_POOL_POLICY, "vep125-replacement-disallowed");
    // Here a pool member counts as a failure, whereas a real package submission reports it as an
    // existing entry. It is the first in the list, so b gets no result.
    const PackageMempoolAcceptResult again{PackageSubmit(chain, {a, b}, true)};
    ExpectRejected(PackageResultOf(again, a), TxValidationResult::TX_ALREADY_KNOWN, "txn-already-in-mempool");
    EXPECT_EQ(again.m_tx_results.size(), 1U);
    EXPECT_EQ(chain.mempool->size(), 1U);
}

TEST(PackageAccept, TrimmedAwayAtTheEndIsMempoolFullAlsoForOldEntries)
{
    AcceptTestChain chain{[](kernel::MemPoolOptions& o) { o.max_size_bytes = 100; }};
    const CTransactionRef parent{chain.Spend({chain.Seed()}, chain.Split(100'000, 1'000))};
    // Waiving the size reason lets the parent stay in a pool that is too small for it, so it is an
    // old entry when the package comes.
    ASSERT_EQ(chain.Submit(parent, {"mempool full"}).m_result_type, ResultType::ACCEPTED);
    const CTransactionRef child{PackageSpendOf(chain, {{parent, 0}}, chain.Split(parent->vout[0].nValue, 1'000))};

    const PackageMempoolAcceptResult result{PackageSubmit(chain, {parent, child})};
    ExpectPackageState(result, PackageValidationResult::PACKAGE_TX, "transaction failed");
    ASSERT_EQ(result.m_tx_results.size(), 2U);
    for (const CTransactionRef& tx : {parent, child}) {
        // The parent was first noted as an existing entry, but the trim at the end removes it too,
        // and its result must then be turned into a failure. The code here is TX_POOL_POLICY,
        // while a single submission reports the same reason with TX_PACKAGE_RETRY.
        ExpectRejected(PackageResultOf(result, tx), TxValidationResult::TX_POOL_POLICY, "mempool full", "");
        EXPECT_FALSE(chain.InPool(tx));
    }
}

TEST(PackageAccept, ParentAndChildReplaceAPoolTransactionTogether)
{
    AcceptTestChain chain;
    GetLogger().EnableCategory(VLog::MEMPOOL);
    const COutPoint coin{chain.Seed()};
    const CTransactionRef original{chain.Spend({coin}, chain.Split(100'000, 2'000))};
    ASSERT_EQ(chain.Submit(original).m_result_type, ResultType::ACCEPTED);

    // Alone the parent does not pay enough to replace; with its child it does.
    const CTransactionRef parent{chain.Spend({coin}, chain.Split(100'000, 1'900))};
    const CTransactionRef child{PackageSpendOf(chain, {{parent, 0}}, chain.Split(parent->vout[0].nValue, 20'000))};
    LogCapture log;
    const PackageMempoolAcceptResult result{PackageSubmit(chain, {parent, child})};
    ASSERT_TRUE(result.m_state.IsValid()) << PackageDescribe(result);
    const MempoolAcceptResult& parent_result{PackageResultOf(result, parent)};
    const MempoolAcceptResult& child_result{PackageResultOf(result, child)};
    ASSERT_EQ(parent_result.m_result_type, ResultType::ACCEPTED) << parent_result.m_state.ToString();
    ASSERT_EQ(child_result.m_result_type, ResultType::ACCEPTED) << child_result.m_state.ToString();
    // The first result takes the whole replaced list.
    ASSERT_EQ(parent_result.m_replaced_transactions.size(), 1U);
    EXPECT_EQ(parent_result.m_replaced_transactions.front()->GetHash(), original->GetHash());
    EXPECT_TRUE(child_result.m_replaced_transactions.empty());
    EXPECT_FALSE(chain.InPool(original));
    EXPECT_TRUE(chain.InPool(parent));
    EXPECT_TRUE(chain.InPool(child));
    const int64_t total_vsize{PackageVsize(parent) + PackageVsize(child)};
    EXPECT_TRUE(log.Contains(strprintf("New package %s with %lu txs, fees=%s, vsize=%s", ComputePackageHash(Package{parent, child}).ToString(),
                                       2, 21'900, total_vsize)))
        << log.Text();
    EXPECT_TRUE(log.Contains(strprintf("replaced 1 mempool transactions with 2 new one(s) for %d additional fees, %d delta bytes",
                                       19'900, total_vsize - PackageVsize(original))))
        << log.Text();
    GetLogger().DisableCategory(VLog::MEMPOOL);
}
