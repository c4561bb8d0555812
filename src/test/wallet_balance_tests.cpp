// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/receive.h>

#include <addresstype.h>
#include <chain.h>
#include <consensus/amount.h>
#include <key.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/logcapture.h>
#include <test/util/wallet.h>
#include <uint256.h>
#include <util/check.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet_balance_tests {
namespace {

using wallet::CWallet;
using wallet::CWalletTx;
using wallet::TxState;
using wallet::TxStateBlockConflicted;
using wallet::TxStateConfirmed;
using wallet::TxStateInactive;
using wallet::TxStateInMempool;
using wallet::WalletBalances;

/** A coinbase paying the outputs; salt tells two apart. */
CTransactionRef Coinbase(const std::vector<std::pair<CScript, CAmount>>& outs, unsigned char salt)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{});
    mtx.vin[0].scriptSig = CScript() << std::vector<unsigned char>{salt, 7} << OP_0;
    for (const auto& [script, value] : outs) mtx.vout.emplace_back(value, script);
    return MakeTransactionRef(std::move(mtx));
}

CTxDestination Dest(const CScript& script)
{
    CTxDestination dest;
    Assert(ExtractDestination(script, dest));
    return dest;
}

/** The six balances in their order, for comparing and printing. */
std::vector<CAmount> Fields(const WalletBalances& b)
{
    return {b.mine_trusted, b.mine_pending, b.mine_immature, b.watch_trusted, b.watch_pending, b.watch_immature};
}

//! The tip height of the ledger's chain: a coinbase at height 6 is just mature there.
constexpr int TIP{106};

/**
 * A legacy wallet (the only kind with watch-only outputs) on a regtest chain of TIP blocks, its last
 * processed block at the tip, with spendable keys for a labelled receiving address, a change address
 * without an entry, an address later marked used and two more labelled ones, and one watched script.
 */
class WalletBalanceTest : public ::testing::Test
{
protected:
    // The chain is only read, so the suite mines it once.
    static inline std::unique_ptr<WalletTestNode> s_node;
    static void SetUpTestSuite() { s_node = std::make_unique<WalletTestNode>(TIP); }
    static void TearDownTestSuite() { s_node.reset(); }

    SigningContextGuard signing;
    WalletTestNode& node{*s_node};
    WalletTestDir dir;
    std::unique_ptr<CWallet> wallet{dir.MakeWallet("ledger", &node.Chain())};
    CScript recv{NewKey("recv")};
    CScript change{NewKey(std::nullopt)};
    CScript used{NewKey("used")};
    CScript other{NewKey("other")};
    CScript fourth{NewKey("fourth")};
    CScript watched{Watch()};

    WalletBalanceTest()
    {
        LOCK(wallet->cs_wallet);
        wallet->SetLastBlockProcessedInMem(TIP, node.Tip()->GetBlockHash());
    }

    /** A spendable pay-to-key-hash script of a new key, labelled when a label is given. */
    CScript NewKey(const std::optional<std::string>& label)
    {
        LOCK(wallet->cs_wallet);
        if (wallet->GetLegacyScriptPubKeyMan() == nullptr) {
            wallet->InitWalletFlags(wallet::WALLET_FLAG_BLANK_WALLET);
            Assert(wallet->GetOrCreateLegacyScriptPubKeyMan());
        }
        const CKey key{GenerateRandomKey()};
        Assert(wallet->ImportPrivKeys({{key.GetPubKey().GetID(), key}}, 1));
        const CScript script{ScriptForDestination(PKHash{key.GetPubKey()})};
        if (label) Assert(wallet->SetAddressBook(Dest(script), *label, wallet::AddressPurpose::RECEIVE));
        return script;
    }

    CScript Watch()
    {
        const CScript script{ScriptForDestination(PKHash{GenerateRandomKey().GetPubKey()})};
        LOCK(wallet->cs_wallet);
        Assert(wallet->ImportScriptPubKeys("watched", {script}, /*have_solving_data=*/false, /*apply_label=*/true, 1));
        return script;
    }

    TxStateConfirmed At(int height) { return TxStateConfirmed{node.At(height)->GetBlockHash(), height, 1}; }

    const CWalletTx& Add(const CTransactionRef& tx, const TxState& state)
    {
        CWalletTx* wtx{wallet->AddToWallet(tx, state)};
        Assert(wtx);
        return *wtx;
    }

    /** The ledger the balance table reads. */
    struct Ledger {
        CTransactionRef received_confirmed, received_pending, send;
    };
    Ledger Build()
    {
        wallet->SetWalletFlag(wallet::WALLET_FLAG_AVOID_ADDRESS_REUSE);
        Ledger ledger;
        // Payments from others: one seven blocks deep, one still in the mempool.
        ledger.received_confirmed = Add(WalletTestTx({WalletTestForeignOutpoint(1)}, {{recv, 10000}, {watched, 1000}}), At(100)).m_tx;
        ledger.received_pending = Add(WalletTestTx({WalletTestForeignOutpoint(2)}, {{recv, 2000}, {watched, 200}}), TxStateInMempool{}).m_tx;
        // Our own payment with change, in the mempool, spending the confirmed payment: fee 500.
        ledger.send = Add(WalletTestTx({{ledger.received_confirmed->GetHash(), 0}}, {{WalletTestForeignScript(9), 3000}, {change, 6500}}),
                          TxStateInMempool{}).m_tx;
        // Coinbases at depth 101 (mature) and 1 (immature).
        Add(Coinbase({{other, 50000}, {watched, 5000}}, 1), At(TIP - 100));
        Add(Coinbase({{other, 40000}, {watched, 4000}}, 2), At(TIP));
        // A payment to an address the wallet has since spent from.
        Add(WalletTestTx({WalletTestForeignOutpoint(3)}, {{used, 700}}), At(101));
        LOCK(wallet->cs_wallet);
        wallet->LoadAddressUsed(Dest(used));
        wallet->MarkDirty();
        return ledger;
    }
};

} // namespace
} // namespace wallet_balance_tests

using wallet_balance_tests::WalletBalanceTest;

TEST_F(WalletBalanceTest, SixBalancesByDepthReuseAndZeroConfChange)
{
    using namespace wallet_balance_tests;
    Build();
    struct Case {
        std::string name;
        int min_depth;
        bool avoid_reuse;
        bool spend_zero_conf_change;
        std::vector<CAmount> expected;
    };
    // mine_trusted: change 6500 of the own payment (depth 0, trusted), the mature coinbase 50000, the
    // used address 700 unless avoided; pending: the payment in the mempool, 2000 to the receiving
    // address, which the own payment marked used by spending from it; immature: the young coinbase.
    const std::vector<Case> cases{
        {"depth 0, avoid reuse", 0, true, true, {56500, 0, 40000, 6000, 200, 4000}},
        {"depth 0, count used", 0, false, true, {57200, 2000, 40000, 6000, 200, 4000}},
        {"depth 1 leaves the trusted depth-0 change out of every bucket", 1, true, true, {50000, 0, 40000, 6000, 200, 4000}},
        {"depth 1, count used", 1, false, true, {50700, 2000, 40000, 6000, 200, 4000}},
        {"no zero-conf change: the own payment is pending", 0, true, false, {50000, 6500, 40000, 6000, 200, 4000}},
        {"no zero-conf change, depth 1, count used", 1, false, false, {50700, 8500, 40000, 6000, 200, 4000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wallet->m_spend_zero_conf_change = c.spend_zero_conf_change;
        wallet->MarkDirty();
        EXPECT_EQ(Fields(wallet::GetBalance(*wallet, c.min_depth, c.avoid_reuse)), c.expected);
    }

    // Without the avoid-reuse flag the used address counts even when avoiding reuse is asked for.
    wallet->m_spend_zero_conf_change = true;
    wallet->UnsetWalletFlag(wallet::WALLET_FLAG_AVOID_ADDRESS_REUSE);
    wallet->MarkDirty();
    EXPECT_EQ(wallet::GetBalance(*wallet, 0, true).mine_trusted, 57200);
}

TEST_F(WalletBalanceTest, Trust)
{
    using namespace wallet_balance_tests;
    const Ledger ledger{Build()};
    const Txid pending{ledger.received_pending->GetHash()};
    const Txid confirmed{ledger.received_confirmed->GetHash()};
    const CTransactionRef from_foreign{WalletTestTx({{pending, 0}}, {{change, 1900}})};
    const CTransactionRef from_watched{WalletTestTx({{confirmed, 1}}, {{change, 900}})};
    const CTransactionRef own_chain{WalletTestTx({{ledger.send->GetHash(), 1}}, {{change, 6400}})};
    const CTransactionRef not_in_pool{WalletTestTx({{ledger.send->GetHash(), 1}, {pending, 1}}, {{change, 6000}})};
    const CTransactionRef received_pending_again{WalletTestTx({WalletTestForeignOutpoint(7)}, {{recv, 50}})};
    struct Case {
        std::string name;
        CTransactionRef tx;
        TxState state;
        bool trusted;
    };
    const std::vector<Case> cases{
        {"spends a foreign unconfirmed parent", from_foreign, TxStateInMempool{}, false},
        {"spends a watch-only output", from_watched, TxStateInMempool{}, false},
        {"spends own trusted unconfirmed change", own_chain, TxStateInMempool{}, true},
        {"own but not in the mempool", not_in_pool, TxStateInactive{}, false},
        {"not own, in the mempool", received_pending_again, TxStateInMempool{}, false},
        {"block-conflicted", WalletTestTx({WalletTestForeignOutpoint(8)}, {{recv, 5}}), TxStateBlockConflicted{node.At(TIP)->GetBlockHash(), TIP}, false},
        {"confirmed, whoever paid", WalletTestTx({WalletTestForeignOutpoint(9)}, {{recv, 5}}), At(TIP), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CWalletTx& wtx{Add(c.tx, c.state)};
        EXPECT_EQ(wallet::CachedTxIsTrusted(*wallet, wtx), c.trusted);
    }
    // With zero-conf change off only confirmed transactions are trusted.
    wallet->m_spend_zero_conf_change = false;
    LOCK(wallet->cs_wallet);
    EXPECT_FALSE(wallet::CachedTxIsTrusted(*wallet, *wallet->GetWalletTx(own_chain->GetHash())));
    EXPECT_TRUE(wallet::CachedTxIsTrusted(*wallet, *wallet->GetWalletTx(confirmed)));

    // A memo of trusted parents is filled with each parent found trusted and then consulted instead.
    wallet->m_spend_zero_conf_change = true;
    std::set<uint256> parents;
    EXPECT_TRUE(wallet::CachedTxIsTrustedWithParents(*wallet, *wallet->GetWalletTx(own_chain->GetHash()), parents));
    EXPECT_EQ(parents, (std::set<uint256>{ledger.send->GetHash().ToUint256(), confirmed.ToUint256()}));
    parents = {pending.ToUint256()};
    EXPECT_TRUE(wallet::CachedTxIsTrustedWithParents(*wallet, *wallet->GetWalletTx(from_foreign->GetHash()), parents));
}

TEST_F(WalletBalanceTest, ChangeRules)
{
    using namespace wallet_balance_tests;
    const CScript no_label{NewKey(std::nullopt)};
    // A watched script without a destination.
    const CScript bare{CScript() << OP_2 << OP_DROP};
    {
        LOCK(wallet->cs_wallet);
        // A used mark makes an entry without a label.
        wallet->LoadAddressUsed(Dest(no_label));
        Assert(wallet->ImportScriptPubKeys("", {bare}, /*have_solving_data=*/false, /*apply_label=*/false, 1));
    }
    struct Case {
        std::string name;
        CScript script;
        bool is_change;
    };
    const std::vector<Case> cases{
        {"labelled receiving address", recv, false},
        {"labelled watched address", watched, false},
        {"own address without an entry", change, true},
        {"own address whose entry has no label", no_label, true},
        {"someone else's address", WalletTestForeignScript(4), false},
    };
    LOCK(wallet->cs_wallet);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wallet::ScriptIsChange(*wallet, c.script), c.is_change);
        EXPECT_EQ(wallet::OutputGetChange(*wallet, CTxOut{77, c.script}), c.is_change ? 77 : 0);
    }
    CTxDestination none;
    EXPECT_FALSE(ExtractDestination(bare, none));
    EXPECT_EQ(wallet->IsMine(bare), wallet::ISMINE_WATCH_ONLY);
    EXPECT_TRUE(wallet::ScriptIsChange(*wallet, bare));

    // The change of a transaction, memoised once until the record is marked dirty.
    const CTransactionRef tx{WalletTestTx({WalletTestForeignOutpoint(1)}, {{recv, 1}, {change, 20}, {no_label, 300}, {WalletTestForeignScript(4), 4000}})};
    EXPECT_EQ(wallet::TxGetChange(*wallet, *tx), 320);
    CWalletTx& wtx{*wallet->AddToWallet(tx, TxStateInMempool{})};
    EXPECT_EQ(wallet::CachedTxGetChange(*wallet, wtx), 320);
    wallet->SetAddressBook(Dest(change), "now labelled", wallet::AddressPurpose::RECEIVE);
    EXPECT_EQ(wallet::CachedTxGetChange(*wallet, wtx), 320);
    wtx.MarkDirty();
    EXPECT_EQ(wallet::CachedTxGetChange(*wallet, wtx), 300);
}

TEST_F(WalletBalanceTest, OutOfRangeTexts)
{
    using namespace wallet_balance_tests;
    const CAmount above{MAX_MONEY + 1};
    // Sums of amounts each in range that leave it, and one output above it.
    const CWalletTx& debit_source{Add(WalletTestTx({WalletTestForeignOutpoint(1)}, {{recv, MAX_MONEY}, {change, MAX_MONEY}, {change, 1}}), At(100))};
    const CWalletTx& available{Add(WalletTestTx({WalletTestForeignOutpoint(2)}, {{recv, MAX_MONEY}, {change, 1}}), At(100))};
    const CWalletTx& spends_both{Add(WalletTestTx({{debit_source.GetHash(), 0}, {debit_source.GetHash(), 1}}, {{WalletTestForeignScript(1), 1}}), TxStateInMempool{})};
    const CWalletTx& pays_too_much{Add(WalletTestTx({{debit_source.GetHash(), 2}}, {{WalletTestForeignScript(1), MAX_MONEY}, {change, 1}}), TxStateInMempool{})};
    const CTransactionRef above_range{WalletTestTx({WalletTestForeignOutpoint(3)}, {{recv, above}})};
    const CTransactionRef change_sum{WalletTestTx({WalletTestForeignOutpoint(4)}, {{change, MAX_MONEY}, {change, 1}})};
    const CTransactionRef credit_sum{WalletTestTx({WalletTestForeignOutpoint(5)}, {{recv, MAX_MONEY}, {recv, 1}})};
    struct Case {
        std::string name;
        std::function<void()> run;
        std::string text;
    };
    std::list<wallet::AmountEntry> received, sent;
    CAmount fee;
    const std::vector<Case> cases{
        {"debit", [&] { LOCK(wallet->cs_wallet); wallet->GetDebit(*spends_both.m_tx, wallet::ISMINE_ALL); }, "GetDebit: value out of range"},
        {"memoised debit", [&] { LOCK(wallet->cs_wallet); wallet::CachedTxGetDebit(*wallet, spends_both, wallet::ISMINE_ALL); }, "GetDebit: value out of range"},
        {"output credit", [&] { wallet::OutputGetCredit(*wallet, above_range->vout[0], wallet::ISMINE_ALL); }, "OutputGetCredit: value out of range"},
        {"transaction credit", [&] { wallet::TxGetCredit(*wallet, *credit_sum, wallet::ISMINE_ALL); }, "TxGetCredit: value out of range"},
        {"output change", [&] { LOCK(wallet->cs_wallet); wallet::OutputGetChange(*wallet, above_range->vout[0]); }, "OutputGetChange: value out of range"},
        {"transaction change", [&] { wallet::TxGetChange(*wallet, *change_sum); }, "TxGetChange: value out of range"},
        {"available credit", [&] { LOCK(wallet->cs_wallet); wallet::CachedTxGetAvailableCredit(*wallet, available, wallet::ISMINE_SPENDABLE); },
         "CachedTxGetAvailableCredit : value out of range"},
        {"fee of a payment whose outputs leave the range",
         [&] { CWalletTx::GetAmounts(*wallet, pays_too_much, received, sent, fee, wallet::ISMINE_ALL, true); }, "GetValueOut: value out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.run();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, c.text);
        }
    }
    // Nothing was memoised for the failures.
    EXPECT_TRUE(available.m_cache_empty);
    EXPECT_TRUE(spends_both.m_cache_empty);
    // In range right up to the limit.
    EXPECT_EQ(wallet::OutputGetCredit(*wallet, CTxOut{MAX_MONEY, recv}, wallet::ISMINE_SPENDABLE), MAX_MONEY);
    EXPECT_EQ(wallet::TxGetCredit(*wallet, *WalletTestTx({WalletTestForeignOutpoint(6)}, {{recv, MAX_MONEY - 1}, {change, 1}}), wallet::ISMINE_SPENDABLE), MAX_MONEY);
}

TEST_F(WalletBalanceTest, MemoKeysAndResets)
{
    using namespace wallet_balance_tests;
    const Ledger ledger{Build()};
    LOCK(wallet->cs_wallet);
    const CWalletTx& received{*wallet->GetWalletTx(ledger.received_confirmed->GetHash())};
    const CWalletTx& send{*wallet->GetWalletTx(ledger.send->GetHash())};
    wallet->MarkDirty();

    // Filter 0: nothing, and nothing memoised.
    EXPECT_EQ(wallet::CachedTxGetDebit(*wallet, send, 0), 0);
    EXPECT_EQ(wallet::CachedTxGetCredit(*wallet, send, 0), 0);
    EXPECT_TRUE(send.m_cache_empty);

    // Debit and credit are memoised under the level bits; the used bit shares the slot.
    EXPECT_EQ(wallet::CachedTxGetDebit(*wallet, send, wallet::ISMINE_ALL | wallet::ISMINE_USED), 10000);
    EXPECT_EQ(send.m_amount_cache[wallet::DEBIT].Get(wallet::ISMINE_ALL), 10000);
    EXPECT_FALSE(send.m_cache_empty);
    EXPECT_EQ(wallet::CachedTxGetCredit(*wallet, received, wallet::ISMINE_ALL), 11000);
    EXPECT_EQ(received.m_amount_cache[wallet::CREDIT].Get(wallet::ISMINE_ALL), 11000);
    EXPECT_EQ(wallet::CachedTxGetCredit(*wallet, received, wallet::ISMINE_WATCH_ONLY), 1000);

    // Available credit: memoised for one level (with or without the used bit), never for both.
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*wallet, received, wallet::ISMINE_ALL), 1000);
    EXPECT_FALSE(received.m_amount_cache[wallet::AVAILABLE_CREDIT].Get(wallet::ISMINE_ALL));
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*wallet, received, wallet::ISMINE_WATCH_ONLY | wallet::ISMINE_USED), 1000);
    EXPECT_EQ(received.m_amount_cache[wallet::AVAILABLE_CREDIT].Get(wallet::ISMINE_WATCH_ONLY | wallet::ISMINE_USED), 1000);
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*wallet, received, wallet::ISMINE_SPENDABLE), 0);

    // A memo answers until the record is reset, then the computation runs afresh. (With avoid-reuse
    // on, the spend would mark the watched address used and reset the record at once.)
    wallet->UnsetWalletFlag(wallet::WALLET_FLAG_AVOID_ADDRESS_REUSE);
    const CWalletTx& spend_watched{Add(WalletTestTx({{received.GetHash(), 1}}, {{WalletTestForeignScript(2), 990}}), TxStateInMempool{})};
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*wallet, received, wallet::ISMINE_WATCH_ONLY | wallet::ISMINE_USED), 1000);
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*wallet, received, wallet::ISMINE_ALL), 0);
    wallet->MarkInputsDirty(spend_watched.m_tx);
    EXPECT_TRUE(received.m_cache_empty);
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*wallet, received, wallet::ISMINE_WATCH_ONLY | wallet::ISMINE_USED), 0);

    // A filter above 7 cannot be memoised.
    EXPECT_THROW(wallet::CachedTxGetAvailableCredit(*wallet, received, 9), std::out_of_range);

    // An immature coinbase: no credit, and immature credit only while confirmed.
    const CWalletTx* young{nullptr};
    for (const auto& [txid, wtx] : wallet->mapWallet) {
        if (wtx.IsCoinBase() && wallet->IsTxImmatureCoinBase(wtx)) young = &wtx;
    }
    ASSERT_NE(young, nullptr);
    EXPECT_EQ(wallet::CachedTxGetCredit(*wallet, *young, wallet::ISMINE_ALL), 0);
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*wallet, *young, wallet::ISMINE_SPENDABLE), 0);
    EXPECT_EQ(wallet::CachedTxGetImmatureCredit(*wallet, *young, wallet::ISMINE_ALL), 44000);
    EXPECT_EQ(young->m_amount_cache[wallet::IMMATURE_CREDIT].Get(wallet::ISMINE_ALL), 44000);
    CWalletTx& young_record{wallet->mapWallet.at(young->GetHash())};
    young_record.m_state = TxStateInactive{};
    young_record.MarkDirty();
    EXPECT_EQ(wallet::CachedTxGetImmatureCredit(*wallet, *young, wallet::ISMINE_ALL), 0);

    // Whose the transaction is.
    EXPECT_TRUE(wallet::CachedTxIsFromMe(*wallet, send, wallet::ISMINE_SPENDABLE));
    EXPECT_FALSE(wallet::CachedTxIsFromMe(*wallet, send, wallet::ISMINE_WATCH_ONLY));
    EXPECT_TRUE(wallet::CachedTxIsFromMe(*wallet, spend_watched, wallet::ISMINE_WATCH_ONLY));
    EXPECT_TRUE(wallet::AllInputsMine(*wallet, *send.m_tx, wallet::ISMINE_SPENDABLE));
    EXPECT_FALSE(wallet::AllInputsMine(*wallet, *spend_watched.m_tx, wallet::ISMINE_SPENDABLE));
    EXPECT_FALSE(wallet::AllInputsMine(*wallet, *received.m_tx, wallet::ISMINE_ALL));
    EXPECT_TRUE(wallet::AllInputsMine(*wallet, CTransaction{CMutableTransaction{}}, 0));
    EXPECT_EQ(wallet->GetDebit(CTxIn{COutPoint{received.GetHash(), 7}}, wallet::ISMINE_ALL), 0);
    EXPECT_EQ(wallet->GetDebit(CTxIn{COutPoint{received.GetHash(), 1}}, wallet::ISMINE_SPENDABLE), 0);
    EXPECT_EQ(wallet->GetDebit(CTxIn{COutPoint{received.GetHash(), 1}}, wallet::ISMINE_WATCH_ONLY), 1000);
}

TEST_F(WalletBalanceTest, BalanceWithMinDepth)
{
    using namespace wallet_balance_tests;
    // Received 10000 at depth 7; two wallet spends of it, only one in the mempool; a payment that
    // leaves 2000 (fee included) before it confirms.
    const CWalletTx& received{Add(WalletTestTx({WalletTestForeignOutpoint(1)}, {{recv, 10000}, {watched, 1000}}), At(100))};
    EXPECT_EQ(wallet::GetBalanceWithMinDepth(*wallet, wallet::ISMINE_SPENDABLE, 1), 10000);
    EXPECT_EQ(wallet::GetBalanceWithMinDepth(*wallet, wallet::ISMINE_SPENDABLE, 8), 0);
    EXPECT_EQ(wallet::GetBalanceWithMinDepth(*wallet, wallet::ISMINE_ALL, 1), 11000);

    Add(WalletTestTx({{received.GetHash(), 0}}, {{WalletTestForeignScript(1), 1500}, {change, 8000}}), TxStateInMempool{});
    Add(WalletTestTx({{received.GetHash(), 0}}, {{WalletTestForeignScript(2), 9000}}), TxStateInactive{});
    // Counted even at min depth 1: the 2000 left the wallet; the change is not income.
    EXPECT_EQ(wallet::GetBalanceWithMinDepth(*wallet, wallet::ISMINE_SPENDABLE, 1), 8000);

    struct Case {
        std::string name;
        uint32_t lock_time;
        uint32_t sequence;
        bool counted;
    };
    const int64_t mtp{node.Tip()->MedianTimePast()};
    const std::vector<Case> cases{
        {"lock time at the tip height", TIP, 0, true},
        {"height lock above the tip, non-final input", TIP + 1, 0, false},
        {"height lock above the tip, final inputs", TIP + 1, CTxIn::SEQUENCE_FINAL, true},
        {"time lock before the median time past", static_cast<uint32_t>(mtp - 1), 0, true},
        {"time lock at the median time past", static_cast<uint32_t>(mtp), 0, false},
    };
    unsigned char salt{10};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CAmount before{wallet::GetBalanceWithMinDepth(*wallet, wallet::ISMINE_SPENDABLE, 0)};
        Add(WalletTestTx({WalletTestForeignOutpoint(++salt)}, {{recv, 3}}, c.lock_time, c.sequence), TxStateInMempool{});
        EXPECT_EQ(wallet::GetBalanceWithMinDepth(*wallet, wallet::ISMINE_SPENDABLE, 0) - before, c.counted ? 3 : 0);
    }

    // A tip the node does not know cannot tell the median time past.
    {
        LOCK(wallet->cs_wallet);
        wallet->SetLastBlockProcessedInMem(TIP, uint256{0x42});
    }
    try {
        wallet::GetBalanceWithMinDepth(*wallet, wallet::ISMINE_SPENDABLE, 0);
        ADD_FAILURE() << "no exception";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("this->chain().findBlock(tip_blockhash, interfaces::FoundBlock().mtpTime(tip_mtp))"), std::string::npos);
    }
}

TEST_F(WalletBalanceTest, AddressBalances)
{
    using namespace wallet_balance_tests;
    const Ledger ledger{Build()};
    const std::map<CTxDestination, CAmount> balances{wallet::GetAddressBalances(*wallet)};
    // The receiving address was paid twice: once confirmed and since spent (0), once pending from
    // someone else (not listed); own unconfirmed change counts; the immature coinbase does not.
    const std::map<CTxDestination, CAmount> expected{
        {Dest(recv), 0}, {Dest(watched), 6000}, {Dest(change), 6500}, {Dest(other), 50000}, {Dest(used), 700},
    };
    EXPECT_EQ(balances, expected);
}

TEST_F(WalletBalanceTest, AddressGroupings)
{
    using namespace wallet_balance_tests;
    // recv and other are spent together with change back to change; later change and fourth are spent
    // together: recv and fourth were never spent together, yet one group holds all four.
    const CWalletTx& pays_recv{Add(WalletTestTx({WalletTestForeignOutpoint(1)}, {{recv, 100}}), At(100))};
    const CWalletTx& pays_other{Add(WalletTestTx({WalletTestForeignOutpoint(2)}, {{other, 100}}), At(100))};
    const CWalletTx& pays_fourth{Add(WalletTestTx({WalletTestForeignOutpoint(3)}, {{fourth, 100}}), At(100))};
    const CWalletTx& first{Add(WalletTestTx({{pays_recv.GetHash(), 0}, {pays_other.GetHash(), 0}}, {{WalletTestForeignScript(1), 50}, {change, 140}}), At(101))};
    Add(WalletTestTx({{first.GetHash(), 1}, {pays_fourth.GetHash(), 0}}, {{WalletTestForeignScript(2), 230}}), At(102));
    Add(WalletTestTx({WalletTestForeignOutpoint(4)}, {{used, 5}, {WalletTestForeignScript(3), 5}}), At(102));
    LOCK(wallet->cs_wallet);
    const std::set<std::set<CTxDestination>> expected{
        {Dest(recv), Dest(other), Dest(change), Dest(fourth)},
        {Dest(used)},
    };
    EXPECT_EQ(wallet::GetAddressGroupings(*wallet), expected);
}

TEST_F(WalletBalanceTest, HistoryEntries)
{
    using namespace wallet_balance_tests;
    const CWalletTx& received{Add(WalletTestTx({WalletTestForeignOutpoint(1)}, {{recv, 10000}, {WalletTestForeignScript(1), 5}, {watched, 50}}), At(100))};
    const CScript data{CScript() << OP_RETURN << std::vector<unsigned char>{1, 2}};
    const CScript unknown{CScript() << OP_1};
    // Pays someone, writes data, pays a script nobody can classify, returns change and pays a
    // labelled own address.
    const CWalletTx& send{Add(WalletTestTx({{received.GetHash(), 0}}, {{WalletTestForeignScript(2), 4000}, {data, 0}, {unknown, 10}, {change, 5000}, {other, 900}}), TxStateInMempool{})};

    struct Entry {
        CTxDestination dest;
        CAmount amount;
        int32_t index;
        bool operator==(const Entry&) const = default;
    };
    const auto entries{[](const std::list<wallet::AmountEntry>& list) {
        std::vector<Entry> out;
        for (const wallet::AmountEntry& e : list) out.push_back({e.destination, e.amount, e.output_index});
        return out;
    }};
    CTxDestination data_dest;
    ExtractDestination(data, data_dest);
    std::list<wallet::AmountEntry> received_list, sent_list;
    CAmount fee{-1};
    {
        LogCapture log;
        CWalletTx::GetAmounts(*wallet, send, received_list, sent_list, fee, wallet::ISMINE_SPENDABLE, /*include_change=*/true);
        const std::string line{"[ledger] CWalletTx::GetAmounts: Unknown transaction type found, txid " + send.GetHash().GetHex()};
        size_t count{0};
        for (const std::string& l : log.lines) count += l.find(line) != std::string::npos;
        EXPECT_EQ(count, 1U);
    }
    EXPECT_EQ(fee, 90);
    EXPECT_EQ(entries(sent_list), (std::vector<Entry>{{Dest(WalletTestForeignScript(2)), 4000, 0}, {data_dest, 0, 1},
                                                      {CNoDestination{}, 10, 2}, {Dest(change), 5000, 3}, {Dest(other), 900, 4}}));
    EXPECT_EQ(entries(received_list), (std::vector<Entry>{{Dest(change), 5000, 3}, {Dest(other), 900, 4}}));

    // Change left out of both lists.
    CWalletTx::GetAmounts(*wallet, send, received_list, sent_list, fee, wallet::ISMINE_SPENDABLE, /*include_change=*/false);
    EXPECT_EQ(entries(sent_list).size(), 4U);
    EXPECT_EQ(entries(received_list), (std::vector<Entry>{{Dest(other), 900, 4}}));

    // A payment received: no fee, nothing sent, only outputs of the filter.
    CWalletTx::GetAmounts(*wallet, received, received_list, sent_list, fee, wallet::ISMINE_WATCH_ONLY, true);
    EXPECT_EQ(fee, 0);
    EXPECT_TRUE(sent_list.empty());
    EXPECT_EQ(entries(received_list), (std::vector<Entry>{{Dest(watched), 50, 2}}));
    // The OP_RETURN output writes no line.
    LogCapture quiet;
    const CWalletTx& data_only{Add(WalletTestTx({{send.GetHash(), 3}}, {{data, 0}, {change, 4990}}), TxStateInMempool{})};
    CWalletTx::GetAmounts(*wallet, data_only, received_list, sent_list, fee, wallet::ISMINE_ALL, true);
    EXPECT_FALSE(quiet.Contains("Unknown transaction type"));
    EXPECT_EQ(sent_list.size(), 2U);
}
