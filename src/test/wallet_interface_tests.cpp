// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <interfaces/wallet.h>

#include <addresstype.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <key_io.h>
#include <node/context.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/logcapture.h>
#include <test/util/peerman_fixture.h>
#include <test/util/tempdir.h>
#include <test/util/wait.h>
#include <test/util/wallet.h>
#include <test/util/wallet_requests.h>
#include <uint256.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/dump.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/types.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace wallet_interface_tests {
namespace {

/**
 * A descriptor wallet created through the wallet context (so it is registered and released as the node
 * does it), with its interface from MakeWallet, on an in-process regtest node whose pool accepts and
 * relays through a peer manager that is never started. MINED_TO_WALLET coinbases pay the wallet's
 * "mining" address, at heights 2 onward; broadcasting is on.
 */
class WalletInterfaceTest : public ::testing::Test, public WalletRequestFixture
{
protected:
    using WalletAddress = interfaces::WalletAddress;
    using WalletBalanceSummary = interfaces::WalletBalanceSummary;
    using WalletOrderForm = interfaces::WalletOrderForm;
    using WalletTx = interfaces::WalletTx;
    using WalletTxOut = interfaces::WalletTxOut;
    using WalletTxStatus = interfaces::WalletTxStatus;
    using AddressPurpose = wallet::AddressPurpose;
    using CCoinControl = wallet::CCoinControl;
    using CRecipient = wallet::CRecipient;
    using CWallet = wallet::CWallet;
    using isminetype = wallet::isminetype;

    //! The block height a status reports outside the confirmed and block-conflicted states.
    static constexpr int NO_BLOCK_HEIGHT{2147483647};
    //! Of the blocks the fixture mines to the wallet, the first MATURE_COINBASES are mature at the tip.
    static constexpr int MATURE_COINBASES{4};
    // A coinbase at height h has depth tip - h + 1 and matures once that depth exceeds
    // COINBASE_MATURITY. The fixture's tip is 1 + MINED_TO_WALLET = COINBASE_MATURITY + 5, so
    // height 5 has depth COINBASE_MATURITY + 1 and is mature, while height 6 has depth
    // COINBASE_MATURITY and is one block short. That leaves heights 2 to 5, the four that
    // MATURE_COINBASES counts.
    static constexpr int MINED_TO_WALLET{COINBASE_MATURITY + MATURE_COINBASES};
    // What the hand-built spends leave to the miner by paying CoinValue() - SPEND_FEE. It has to
    // stay high enough for the pool, because one of those spends is committed with broadcasting on
    // and must be accepted.
    static constexpr CAmount SPEND_FEE{10000};

    // The same fill byte yields the same destination again, so a test can name an address by its
    // number; distinct numbers keep address book entries apart.
    static CTxDestination ForeignDest(unsigned char fill) { return WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, fill)}}; }
    // Takes a copy, so the caller's list keeps its order. It lets receive requests be compared
    // without relying on the order in which the wallet returns them.
    static std::vector<std::string> Sorted(std::vector<std::string> texts)
    {
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    // The one block mined here takes height 1, which is why the wallet's coinbases begin at height
    // 2 and the tip checked in SetUp is 1 + MINED_TO_WALLET.
    WalletInterfaceTest() : WalletRequestFixture{/*blocks=*/1} {}

    // Initialised from the node's context, which exists by then because base classes are
    // constructed before members. The peer manager itself is created in SetUp and given up in
    // TearDown.
    PeermanFixture peers{node.Context().connman, node.Context().peerman, {}};
    std::shared_ptr<CWallet> w;
    // An interface keeps its wallet alive on its own, so letting go of w alone does not release
    // the wallet. Code that unloads the wallet resets this pointer first.
    std::unique_ptr<interfaces::Wallet> iface;
    CTxDestination mining_dest;

    // The order matters: the peer manager exists before a transaction can be committed, and the
    // wallet is created before the blocks are mined, so it learns of its coinbases through block
    // notifications. These are handled asynchronously, so without the final sync a test could read
    // balances that still miss some blocks.
    void SetUp() override
    {
        peers.CreatePeerman(*node.Context().chainman, *node.Context().mempool, Params());
        w = CreateNew("w", wallet::WALLET_FLAG_DESCRIPTORS);
        ASSERT_TRUE(w) << error.original;
        w->m_broadcast_transactions = true;
        iface = interfaces::MakeWallet(context, w);
        mining_dest = *Assert(iface->getNewDestination(OutputType::BECH32, "mining"));
        ASSERT_TRUE(node.Mine(MINED_TO_WALLET, ScriptForDestination(mining_dest)));
        node.SyncNotifications();
        ASSERT_EQ(node.Tip()->nHeight, 1 + MINED_TO_WALLET);
    }
    // Both owners of the wallet are dropped before the peer manager. A test that already unloaded
    // the wallet leaves both pointers empty, and resetting an empty smart pointer does nothing.
    void TearDown() override
    {
        iface.reset();
        w.reset();
        peers.Release();
    }

    // Reads the block back from the node rather than asking the wallet, so the expected values are
    // independent of what the wallet recorded. The first transaction of a block is its coinbase.
    CTransactionRef Coinbase(int height) { return node.ReadBlock(*node.At(height)).vtx[0]; }
    //! The i-th mature coinbase output paying the wallet.
    COutPoint MatureCoin(int i) { return {Coinbase(2 + i)->GetHash(), 0}; }
    // Height 2 stands for all of the fixture's coinbases: the expected balances multiply this
    // value by a number of blocks, so they hold only while those blocks pay the same amount.
    CAmount CoinValue() { return Coinbase(2)->vout[0].nValue; }

    /** A transaction spending the wallet's coin into the outputs, signed by the wallet. */
    CTransactionRef SignedSpend(const COutPoint& coin, const std::vector<std::pair<CScript, CAmount>>& outputs)
    {
        // WalletTestTx builds the transaction without usable signatures, so it is copied into a
        // mutable one for the wallet to sign under its lock. The check is an EXPECT because
        // gtest's ASSERT macros cannot be used in a function that returns a value.
        CMutableTransaction mtx{*WalletTestTx({coin}, outputs)};
        LOCK(w->cs_wallet);
        EXPECT_TRUE(w->SignTransaction(mtx));
        return MakeTransactionRef(std::move(mtx));
    }
    /** Commits with broadcasting off: stored, inactive, never offered to the pool. */
    void CommitUnbroadcast(const CTransactionRef& tx)
    {
        // The flag is read while the commit runs, so it only has to be off around that call. It is
        // turned back on because later commits in the same test expect to reach the pool.
        w->m_broadcast_transactions = false;
        iface->commitTransaction(tx, {}, {});
        w->m_broadcast_transactions = true;
    }
    /** Unloads the wallet and loads it again from its store, with a new interface. */
    void Reload()
    {
        // The interface goes first because it would keep the old wallet object alive, and the name
        // is copied out before w is moved from. A failing ASSERT here returns only from this
        // helper, not from the test that called it. The new wallet object does not get SetUp's
        // m_broadcast_transactions assignment again.
        iface.reset();
        const std::string name{w->GetName()};
        Unload(std::move(w));
        w = Load(name);
        ASSERT_TRUE(w) << error.original;
        iface = interfaces::MakeWallet(context, w);
    }
    WalletTxStatus Status(const Txid& txid)
    {
        // The status call gives up when the wallet lock is busy: the queued notifications, which take
        // it, are handled first.
        node.SyncNotifications();
        WalletTxStatus status;
        int num_blocks{-1};
        int64_t block_time{-1};
        EXPECT_TRUE(iface->tryGetTxStatus(txid, status, num_blocks, block_time));
        return status;
    }
};

} // namespace
} // namespace wallet_interface_tests

using wallet_interface_tests::WalletInterfaceTest;

TEST_F(WalletInterfaceTest, AddressBookEntriesAndReceiveRequests)
{
    // Deriving the address through the interface also writes a book entry with the label and the
    // receive purpose. The next destination is taken straight from the script manager to avoid
    // exactly that entry.
    const CTxDestination salary{*Assert(iface->getNewDestination(OutputType::MLDSA44, "salary"))};
    // An own destination that got no entry when it was derived.
    const CTxDestination own_unlisted{*Assert(WITH_LOCK(w->cs_wallet, return Assert(w->GetScriptPubKeyMan(OutputType::MLDSA87, false))
                                                                        ->GetNewDestination(OutputType::MLDSA87)))};
    const CTxDestination shop{ForeignDest(1)};
    const CTxDestination refund{ForeignDest(2)};
    const CTxDestination requested{ForeignDest(3)};
    // Without a purpose the entry stores only the label, so a lookup has to work the purpose out
    // from ownership. The refund entry below has a stored purpose, which must win over that
    // derivation.
    ASSERT_TRUE(iface->setAddressBook(own_unlisted, "own", std::nullopt));
    ASSERT_TRUE(iface->setAddressBook(shop, "shop", std::nullopt));
    ASSERT_TRUE(iface->setAddressBook(refund, "back", AddressPurpose::REFUND));
    // A request on a destination without an entry makes an entry without a label: a change entry.
    ASSERT_TRUE(iface->setAddressReceiveRequest(requested, "1", "req"));

    struct Case {
        std::string name;
        CTxDestination dest;
        bool found;
        std::string label;
        isminetype is_mine;
        AddressPurpose purpose;
    };
    // With no stored purpose, an own address reads as RECEIVE and a foreign one as SEND. A change
    // entry counts as not found, just like a destination with no entry at all; for those two rows
    // the label, ownership and purpose columns are not compared.
    const std::vector<Case> cases{
        {"own with purpose", salary, true, "salary", wallet::ISMINE_SPENDABLE, AddressPurpose::RECEIVE},
        {"own without purpose", own_unlisted, true, "own", wallet::ISMINE_SPENDABLE, AddressPurpose::RECEIVE},
        {"foreign without purpose", shop, true, "shop", wallet::ISMINE_NO, AddressPurpose::SEND},
        {"foreign with purpose", refund, true, "back", wallet::ISMINE_NO, AddressPurpose::REFUND},
        {"change entry", requested, false, "", wallet::ISMINE_NO, AddressPurpose::SEND},
        {"no entry", ForeignDest(4), false, "", wallet::ISMINE_NO, AddressPurpose::SEND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Start values that let the not-found rows show whether an output was written. A lookup
        // that filled in defaults before giving up would replace "untouched", ISMINE_ALL or REFUND
        // and fail the checks in the else branch.
        std::string label{"untouched"};
        isminetype is_mine{wallet::ISMINE_ALL};
        AddressPurpose purpose{AddressPurpose::REFUND};
        ASSERT_EQ(iface->getAddress(c.dest, &label, &is_mine, &purpose), c.found);
        if (c.found) {
            EXPECT_EQ(label, c.label);
            EXPECT_EQ(is_mine, c.is_mine);
            EXPECT_EQ(purpose, c.purpose);
        } else {
            EXPECT_EQ(label, "untouched");
            EXPECT_EQ(is_mine, wallet::ISMINE_ALL);
            EXPECT_EQ(purpose, AddressPurpose::REFUND);
        }
        // Every output may be absent.
        EXPECT_EQ(iface->getAddress(c.dest, nullptr, nullptr, nullptr), c.found);
        std::string label_only;
        // Passing one pointer and leaving the others null shows that the outputs are handled one
        // by one: the label is still filled in when ownership and purpose are not asked for.
        EXPECT_EQ(iface->getAddress(c.dest, &label_only, nullptr, nullptr), c.found);
        if (c.found) {
            EXPECT_EQ(label_only, c.label);
        }
    }

    // Every labelled entry in the book's order, the change entry never.
    std::vector<CTxDestination> book_order;
    // The reference order comes from walking the book itself, since the test cannot predict it.
    // Change entries are filtered out here in the same way getAddresses is expected to leave them
    // out, so the "requested" destination must be missing from both lists.
    WITH_LOCK(w->cs_wallet, w->VisitAddrBookEntries([&](const CTxDestination& dest, const std::string&, bool is_change,
                                                        const std::optional<AddressPurpose>&) {
        if (!is_change) book_order.push_back(dest);
    }));
    const std::vector<WalletAddress> listed{iface->getAddresses()};
    std::vector<CTxDestination> listed_order;
    // Keyed by the encoded address so that contents can be compared regardless of the book's
    // order, which was checked separately.
    std::map<std::string, std::tuple<isminetype, AddressPurpose, std::string>> by_address;
    for (const WalletAddress& entry : listed) {
        listed_order.push_back(entry.dest);
        by_address[EncodeAddress(entry.dest)] = {entry.is_mine, entry.purpose, entry.name};
    }
    EXPECT_EQ(listed_order, book_order);
    const std::map<std::string, std::tuple<isminetype, AddressPurpose, std::string>> expected{
        {EncodeAddress(mining_dest), {wallet::ISMINE_SPENDABLE, AddressPurpose::RECEIVE, "mining"}},
        {EncodeAddress(salary), {wallet::ISMINE_SPENDABLE, AddressPurpose::RECEIVE, "salary"}},
        {EncodeAddress(own_unlisted), {wallet::ISMINE_SPENDABLE, AddressPurpose::RECEIVE, "own"}},
        {EncodeAddress(shop), {wallet::ISMINE_NO, AddressPurpose::SEND, "shop"}},
        {EncodeAddress(refund), {wallet::ISMINE_NO, AddressPurpose::REFUND, "back"}},
    };
    EXPECT_EQ(by_address, expected);
    // A map folds repeated addresses into one entry, so the comparison above would miss a
    // duplicate. The length of the raw list catches it: five entries expected, five listed.
    EXPECT_EQ(listed.size(), expected.size());

    // Requests are stored with a value and erased with an empty one, in memory and in the store.
    ASSERT_TRUE(iface->setAddressReceiveRequest(salary, "1", "first"));
    // Request ids belong to a destination. "first" and "req" are both stored under id "1", but on
    // different destinations, so neither replaces the other and three requests are listed.
    ASSERT_TRUE(iface->setAddressReceiveRequest(salary, "2", "second"));
    EXPECT_EQ(Sorted(iface->getAddressReceiveRequests()), (std::vector<std::string>{"first", "req", "second"}));
    // Erases id "1" of salary only. "req" has the same id on another destination and must remain,
    // which it does in the list of two that follows.
    ASSERT_TRUE(iface->setAddressReceiveRequest(salary, "1", ""));
    EXPECT_EQ(Sorted(iface->getAddressReceiveRequests()), (std::vector<std::string>{"req", "second"}));
    // Reads the requests back from the store. An erase that had only touched memory would bring
    // "first" back here.
    Reload();
    EXPECT_EQ(Sorted(iface->getAddressReceiveRequests()), (std::vector<std::string>{"req", "second"}));
}

TEST_F(WalletInterfaceTest, CoinLocksWithAndWithoutStore)
{
    // Two different coins, locked the same way except for the write to the store, so that any
    // difference after the reload comes from that flag.
    const COutPoint stored{MatureCoin(0)};
    const COutPoint memory_only{MatureCoin(1)};
    ASSERT_TRUE(iface->lockCoin(stored, /*write_to_db=*/true));
    ASSERT_TRUE(iface->lockCoin(memory_only, /*write_to_db=*/false));
    EXPECT_TRUE(iface->isLockedCoin(stored));
    EXPECT_TRUE(iface->isLockedCoin(memory_only));
    std::vector<COutPoint> locked;
    iface->listLockedCoins(locked);
    std::sort(locked.begin(), locked.end());
    // Which of the two txids sorts first is not known in advance, so the expected list is built
    // with min and max to match the sorted result.
    EXPECT_EQ(locked, (std::vector<COutPoint>{std::min(stored, memory_only), std::max(stored, memory_only)}));

    // Only the stored lock survives the reload.
    Reload();
    EXPECT_TRUE(iface->isLockedCoin(stored));
    EXPECT_FALSE(iface->isLockedCoin(memory_only));

    // Unlocking erases the stored lock as well.
    ASSERT_TRUE(iface->unlockCoin(stored));
    EXPECT_FALSE(iface->isLockedCoin(stored));
    // A second reload is needed because the check before it sees only memory: a lock record left
    // in the store would reappear at this point.
    Reload();
    EXPECT_FALSE(iface->isLockedCoin(stored));
    // Emptied first, so that the check does not depend on whether the call replaces the vector's
    // contents or appends to them.
    locked.clear();
    iface->listLockedCoins(locked);
    EXPECT_TRUE(locked.empty());
}

TEST_F(WalletInterfaceTest, CreateTransactionChangePosition)
{
    const CAmount value{CoinValue()};
    // With m_add_inputs off, the builder may spend the selected coin and nothing else. Paying out
    // that coin's full value with the fee subtracted from the payment leaves no remainder, which
    // is how the "no change" case is forced.
    CCoinControl whole_coin;
    whole_coin.Select(MatureCoin(0));
    whole_coin.m_add_inputs = false;

    struct Case {
        std::string name;
        std::vector<CRecipient> recipients;
        CCoinControl control;
        // The position is passed in as a request and comes back as a result. Going in, -1 leaves
        // the place to the builder; coming out, -1 means that there is no change output.
        int requested_pos;
        //! -1: no change; absent: wherever the builder put it.
        std::optional<int> expected_pos;
    };
    const std::vector<Case> cases{
        {"builder chooses", {{ForeignDest(1), COIN, false}}, CCoinControl{}, -1, std::nullopt},
        {"change first", {{ForeignDest(1), COIN, false}}, CCoinControl{}, 0, 0},
        {"change after the payment", {{ForeignDest(1), COIN, false}}, CCoinControl{}, 1, 1},
        {"no change", {{ForeignDest(1), value, /*subtract_fee_from_amount=*/true}}, whole_coin, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int change_pos{c.requested_pos};
        // No valid fee is negative, so -7 shows whether the call wrote the fee: a success must
        // replace it with a positive amount, and the failure at the end must leave it alone.
        CAmount fee{-7};
        const util::Result<CTransactionRef> res{iface->createTransaction(c.recipients, c.control, /*sign=*/true, change_pos, fee)};
        ASSERT_TRUE(res) << util::ErrorString(res).original;
        const CTransaction& tx{**res};
        if (c.expected_pos) {
            EXPECT_EQ(change_pos, *c.expected_pos);
        } else {
            EXPECT_NE(change_pos, -1);
        }
        EXPECT_EQ(tx.vout.size(), c.recipients.size() + (change_pos == -1 ? 0 : 1));
        // The recipients are all foreign, so the change is the one output that may belong to the
        // wallet. If change_pos is -1, no index equals it and every output must be foreign.
        for (int i = 0; i < static_cast<int>(tx.vout.size()); ++i) {
            EXPECT_EQ(iface->txoutIsMine(tx.vout[i]) != wallet::ISMINE_NO, i == change_pos) << "output " << i;
        }
        // The fee is what the inputs bring beyond the outputs.
        CAmount in{0};
        // getDebit gives the value of the wallet's own coin behind an input. For a one-input
        // payment of COIN with change, in is the coin's value and out is COIN plus the change, so
        // the difference is the fee that createTransaction must have reported.
        for (const CTxIn& txin : tx.vin) in += iface->getDebit(txin, wallet::ISMINE_ALL);
        CAmount out{0};
        for (const CTxOut& txout : tx.vout) out += txout.nValue;
        EXPECT_GT(fee, 0);
        EXPECT_EQ(fee, in - out);
        EXPECT_FALSE(tx.vin[0].scriptWitness.IsNull());
    }

    // A failure leaves the fee and the position as they were.
    int change_pos{1};
    CAmount fee{-7};
    // Asks for 1000 coinbases' worth while the wallet has MATURE_COINBASES = 4 to spend, so
    // funding must fail. The values 1 and -7 set just above must then come back unchanged.
    const util::Result<CTransactionRef> res{
        iface->createTransaction({{ForeignDest(1), 1000 * value, false}}, CCoinControl{}, /*sign=*/true, change_pos, fee)};
    ASSERT_FALSE(res);
    EXPECT_FALSE(util::ErrorString(res).original.empty());
    EXPECT_EQ(change_pos, 1);
    EXPECT_EQ(fee, -7);
}

TEST_F(WalletInterfaceTest, CommitReachesThePoolAndAbandonFreesTheRest)
{
    int change_pos{-1};
    CAmount fee{0};
    // Ties the payment to the first mature coin, so that the coin spent later in this test by the
    // held transaction is certain to be still free.
    CCoinControl first_coin;
    first_coin.Select(MatureCoin(0));
    first_coin.m_add_inputs = false;
    const util::Result<CTransactionRef> res{
        iface->createTransaction({{ForeignDest(1), COIN, false}}, first_coin, /*sign=*/true, change_pos, fee)};
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    const CTransactionRef tx{*res};
    // The first map is stored in the transaction's value map, the second in its order form. The
    // details call returns them through separate outputs, and the checks below look for each text
    // in its own place.
    iface->commitTransaction(tx, {{"comment", "rent"}}, {{"Message", "thanks"}});
    // There is no sync between the commit and this check, so commitTransaction must have submitted
    // the transaction to the pool before it returned.
    EXPECT_TRUE(node.Chain().isInMempool(tx->GetHash()));
    // Both sides are shared pointers, so this compares addresses: the wallet must return the very
    // transaction object that was committed, not an equal copy.
    EXPECT_EQ(iface->getTx(tx->GetHash()), tx);

    WalletTxStatus status;
    WalletOrderForm order_form;
    bool in_mempool{false};
    int num_blocks{-5};
    const WalletTx record{iface->getWalletTxDetails(tx->GetHash(), status, order_form, in_mempool, num_blocks)};
    ASSERT_TRUE(record.tx);
    EXPECT_EQ(record.tx->GetHash(), tx->GetHash());
    EXPECT_TRUE(in_mempool);
    EXPECT_EQ(order_form, (WalletOrderForm{{"Message", "thanks"}}));
    EXPECT_EQ(num_blocks, node.Tip()->nHeight);
    EXPECT_EQ(record.value_map.at("comment"), "rent");
    // The debit is the value of the coin spent and the credit is what returns as change, value -
    // COIN - fee. Their difference is therefore what left the wallet: the payment plus the fee.
    EXPECT_EQ(record.debit - record.credit, COIN + fee);
    EXPECT_EQ(record.change, tx->vout[change_pos].nValue);
    EXPECT_EQ(status.block_height, NO_BLOCK_HEIGHT);
    EXPECT_EQ(status.depth_in_main_chain, 0);
    // Depth 0 does not rule out trust: this is the wallet's own spend and it is in the pool. The
    // abandoned transaction further down, also without a block, is not trusted.
    EXPECT_TRUE(status.is_trusted);
    // In the pool it cannot be abandoned.
    EXPECT_FALSE(iface->transactionCanBeAbandoned(tx->GetHash()));
    EXPECT_FALSE(iface->abandonTransaction(tx->GetHash()));

    // A stored transaction never offered to the pool can be abandoned; its coin is spendable again.
    const CAmount before{iface->getAvailableBalance(CCoinControl{})};
    // Spends a coin that the payment above did not touch and sends everything but the fee to a
    // foreign script. With no change coming back, the available balance must fall by the whole
    // coin, CoinValue(), and abandoning the transaction must restore exactly the earlier amount.
    const CTransactionRef held{SignedSpend(MatureCoin(3), {{WalletTestForeignScript(1), CoinValue() - SPEND_FEE}})};
    CommitUnbroadcast(held);
    EXPECT_FALSE(node.Chain().isInMempool(held->GetHash()));
    EXPECT_EQ(iface->getAvailableBalance(CCoinControl{}), before - CoinValue());
    EXPECT_TRUE(iface->transactionCanBeAbandoned(held->GetHash()));
    EXPECT_TRUE(iface->abandonTransaction(held->GetHash()));
    const WalletTxStatus abandoned{Status(held->GetHash())};
    EXPECT_TRUE(abandoned.is_abandoned);
    EXPECT_EQ(abandoned.block_height, NO_BLOCK_HEIGHT);
    EXPECT_FALSE(abandoned.is_trusted);
    EXPECT_EQ(iface->getAvailableBalance(CCoinControl{}), before);

    // An unknown txid: an empty record, the outputs untouched.
    num_blocks = -5;
    in_mempool = false;
    const WalletTx unknown{iface->getWalletTxDetails(Txid::FromUint256(uint256::ONE), status, order_form, in_mempool, num_blocks)};
    EXPECT_FALSE(unknown.tx);
    EXPECT_EQ(num_blocks, -5);
    EXPECT_EQ(iface->getTx(Txid::FromUint256(uint256::ONE)), nullptr);
}

TEST_F(WalletInterfaceTest, TransactionRecordsAndStatuses)
{
    const CScript to_wallet{ScriptForDestination(mining_dest)};
    // In the pool.
    const CTransactionRef pooled{SignedSpend(MatureCoin(0), {{to_wallet, CoinValue() - SPEND_FEE}})};
    iface->commitTransaction(pooled, {}, {});
    ASSERT_TRUE(node.Chain().isInMempool(pooled->GetHash()));
    // Abandoned.
    const CTransactionRef abandoned{SignedSpend(MatureCoin(1), {{WalletTestForeignScript(1), CoinValue() - SPEND_FEE}})};
    CommitUnbroadcast(abandoned);
    ASSERT_TRUE(iface->abandonTransaction(abandoned->GetHash()));
    // Displaced by a block holding another spend of its coin.
    const CTransactionRef displaced{SignedSpend(MatureCoin(2), {{to_wallet, CoinValue() - SPEND_FEE}})};
    // The wallet must know this spend before the block arrives, but it stays out of the pool,
    // where it has no part in what is mined.
    CommitUnbroadcast(displaced);
    // Spends the same coin as the displaced transaction but pays a different script and amount, so
    // it gets another txid. It is never committed by hand; the wallet takes it in from the block
    // because it spends one of the wallet's coins.
    const CTransactionRef winner{SignedSpend(MatureCoin(2), {{WalletTestForeignScript(2), CoinValue() - 2 * SPEND_FEE}})};
    const WalletTx pooled_record{iface->getWalletTx(pooled->GetHash())};

    // Both blocks pay a foreign script, so the wallet gains no further coinbase and its last one
    // stays at height 1 + MINED_TO_WALLET. The conflicting block comes first and ends up two deep,
    // the confirming block one deep.
    const CBlockIndex* conflict_block{node.MineBlock(WalletTestForeignScript(9), {winner})};
    ASSERT_NE(conflict_block, nullptr);
    const CTransactionRef still_pooled{pooled};
    const CBlockIndex* confirm_block{node.MineBlock(WalletTestForeignScript(9), {still_pooled})};
    ASSERT_NE(confirm_block, nullptr);
    node.SyncNotifications();
    const int tip{node.Tip()->nHeight};
    const int last_to_wallet{1 + MINED_TO_WALLET};

    // A spend from the wallet back to it.
    EXPECT_EQ(pooled_record.txin_is_mine, (std::vector<isminetype>{wallet::ISMINE_SPENDABLE}));
    EXPECT_EQ(pooled_record.txout_is_mine, (std::vector<isminetype>{wallet::ISMINE_SPENDABLE}));
    EXPECT_EQ(pooled_record.txout_address, (std::vector<CTxDestination>{mining_dest}));
    // The output returns to the wallet but is not counted as change: it pays the address that was
    // given out under the label "mining". The spend therefore costs the wallet only SPEND_FEE, the
    // difference between the debit and credit below.
    EXPECT_EQ(pooled_record.txout_is_change, (std::vector<bool>{false}));
    EXPECT_EQ(pooled_record.debit, CoinValue());
    EXPECT_EQ(pooled_record.credit, CoinValue() - SPEND_FEE);
    EXPECT_EQ(pooled_record.change, 0);
    EXPECT_FALSE(pooled_record.is_coinbase);

    // A coinbase with its data-carrier output (the witness commitment): no destination, nobody's.
    const CTransactionRef coinbase{Coinbase(2)};
    const WalletTx coinbase_record{iface->getWalletTx(coinbase->GetHash())};
    // These two conditions are asserted because the expectations that follow index the second
    // output and describe it as the data carrier.
    ASSERT_EQ(coinbase->vout.size(), 2U);
    ASSERT_EQ(coinbase->vout[1].scriptPubKey[0], OP_RETURN);
    EXPECT_EQ(coinbase_record.txin_is_mine, (std::vector<isminetype>{wallet::ISMINE_NO}));
    EXPECT_EQ(coinbase_record.txout_is_mine, (std::vector<isminetype>{wallet::ISMINE_SPENDABLE, wallet::ISMINE_NO}));
    ASSERT_EQ(coinbase_record.txout_address.size(), 2U);
    EXPECT_EQ(coinbase_record.txout_address[0], mining_dest);
    // An output without a destination still takes up its place in the list, so the per-output
    // vectors stay aligned with vout by index.
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(coinbase_record.txout_address[1]));
    EXPECT_EQ(coinbase_record.txout_address_is_mine, (std::vector<isminetype>{wallet::ISMINE_SPENDABLE, wallet::ISMINE_NO}));
    EXPECT_EQ(coinbase_record.txout_is_change, (std::vector<bool>{false, false}));
    EXPECT_EQ(coinbase_record.credit, CoinValue());
    EXPECT_EQ(coinbase_record.debit, 0);
    EXPECT_TRUE(coinbase_record.is_coinbase);

    struct Case {
        std::string name;
        Txid txid;
        int block_height;
        int depth;
        int blocks_to_maturity;
        bool in_main_chain;
        bool abandoned;
        bool coinbase;
    };
    // The tip is last_to_wallet + 2. The winner's block is two deep, and the transaction it
    // displaced reports the negative of that, -2. The coinbase at height 2 has depth tip - 2 + 1 =
    // tip - 1. The last coinbase has depth 3 and therefore still needs COINBASE_MATURITY + 1 - 3 =
    // COINBASE_MATURITY - 2 blocks.
    const std::vector<Case> cases{
        {"confirmed", pooled->GetHash(), confirm_block->nHeight, 1, 0, true, false, false},
        {"spend that won the conflict", winner->GetHash(), conflict_block->nHeight, 2, 0, true, false, false},
        {"block-conflicted", displaced->GetHash(), conflict_block->nHeight, -2, 0, false, false, false},
        {"abandoned", abandoned->GetHash(), NO_BLOCK_HEIGHT, 0, 0, false, true, false},
        {"mature coinbase", Coinbase(2)->GetHash(), 2, tip - 1, 0, true, false, true},
        {"immature coinbase", Coinbase(last_to_wallet)->GetHash(), last_to_wallet, tip - last_to_wallet + 1,
         COINBASE_MATURITY + 1 - (tip - last_to_wallet + 1), true, false, true},
    };
    // tryGetTxStatus gives up when the wallet lock is busy, so pending notifications that take the
    // lock are worked off before the loop asserts success.
    node.SyncNotifications();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WalletTxStatus status;
        int num_blocks{-1};
        int64_t block_time{0};
        ASSERT_TRUE(iface->tryGetTxStatus(c.txid, status, num_blocks, block_time));
        EXPECT_EQ(num_blocks, tip);
        EXPECT_EQ(block_time, node.Tip()->GetBlockTime());
        EXPECT_EQ(status.block_height, c.block_height);
        EXPECT_EQ(status.depth_in_main_chain, c.depth);
        EXPECT_EQ(status.blocks_to_maturity, c.blocks_to_maturity);
        EXPECT_EQ(status.is_in_main_chain, c.in_main_chain);
        EXPECT_EQ(status.is_abandoned, c.abandoned);
        EXPECT_EQ(status.is_coinbase, c.coinbase);
        // In these rows trust coincides with being in the main chain, and an immature coinbase
        // counts as trusted too. This is not a general rule: an unconfirmed spend of the wallet's
        // own in the pool is trusted at depth 0.
        EXPECT_EQ(status.is_trusted, c.in_main_chain);
        EXPECT_EQ(status.lock_time, iface->getTx(c.txid)->nLockTime);
        EXPECT_EQ(iface->getWalletTx(c.txid).is_coinbase, c.coinbase);
    }
    // Relies on the immature coinbase being the last row. It makes sure that the fixture really
    // provides a coinbase with blocks left to wait, so that the row is not just another zero.
    EXPECT_GT(cases.back().blocks_to_maturity, 0);

    // Outputs: a conflicted transaction's is the record describing nothing, as are unknown ones.
    const std::vector<WalletTxOut> coins{iface->getCoins({{displaced->GetHash(), 0},
                                                          {winner->GetHash(), 0},
                                                          {pooled->GetHash(), 0},
                                                          {pooled->GetHash(), 7},
                                                          WalletTestForeignOutpoint(1)})};
    // One record comes back for each outpoint asked for, in the order of the request. The indices
    // used below depend on that: 0 is the conflicted transaction, 3 an output index the
    // transaction lacks and 4 an unknown txid.
    ASSERT_EQ(coins.size(), 5U);
    for (const size_t i : {0U, 3U, 4U}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(coins[i].txout.nValue, -1);
        EXPECT_TRUE(coins[i].txout.scriptPubKey.empty());
        // Here -1 belongs to the empty record and is not a measured depth; the displaced
        // transaction at index 0 has a real depth of -2.
        EXPECT_EQ(coins[i].depth_in_main_chain, -1);
        EXPECT_EQ(coins[i].time, 0);
        EXPECT_FALSE(coins[i].is_spent);
    }
    // The winner pays a foreign script, yet its output is described in full. What counts is that
    // the wallet knows the transaction and that it is not conflicted, not that the output is the
    // wallet's own.
    EXPECT_EQ(coins[1].txout, winner->vout[0]);
    EXPECT_EQ(coins[1].depth_in_main_chain, 2);
    EXPECT_EQ(coins[1].time, iface->getWalletTx(winner->GetHash()).time);
    EXPECT_EQ(coins[2].txout, pooled->vout[0]);
    EXPECT_EQ(coins[2].depth_in_main_chain, 1);
    EXPECT_FALSE(coins[2].is_spent);
    // A spent coinbase output reports its spend.
    EXPECT_TRUE(iface->getCoins({MatureCoin(0)}).at(0).is_spent);

    // Every wallet transaction once, ordered by txid.
    const std::set<WalletTx> all{iface->getWalletTxs()};
    // The wallet's map also holds the abandoned and the conflicted transaction, so equal sizes
    // mean that the listing does not filter by state.
    EXPECT_EQ(all.size(), WITH_LOCK(w->cs_wallet, return w->mapWallet.size()));
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const WalletTx& a, const WalletTx& b) {
        return a.tx->GetHash().ToUint256().Compare(b.tx->GetHash().ToUint256()) < 0;
    }));
    // std::is_sorted accepts equal neighbours, so distinct txids are counted separately to show
    // that no transaction is listed twice.
    std::set<Txid> txids;
    for (const WalletTx& record : all) txids.insert(record.tx->GetHash());
    EXPECT_EQ(txids.size(), all.size());

    // An unknown txid gives the empty record.
    const WalletTx empty{iface->getWalletTx(Txid::FromUint256(uint256::ONE))};
    EXPECT_FALSE(empty.tx);
    EXPECT_TRUE(empty.txin_is_mine.empty() && empty.txout_is_mine.empty() && empty.txout_is_change.empty() &&
                empty.txout_address.empty() && empty.txout_address_is_mine.empty() && empty.value_map.empty());
    EXPECT_EQ(empty.credit + empty.debit + empty.change + empty.time, 0);
    EXPECT_FALSE(empty.is_coinbase);

    // Records stay whole after the wallet is gone.
    const WalletTx copy{iface->getWalletTx(pooled->GetHash())};
    // The interface is dropped before the unload because it would keep the wallet alive, and the
    // copy has to be read after the wallet is gone. The record can be read then because it carries
    // its own values and shares ownership of the transaction.
    iface.reset();
    Unload(std::move(w));
    EXPECT_EQ(copy.tx->GetHash(), pooled->GetHash());
    EXPECT_EQ(copy.txout_address, pooled_record.txout_address);
    EXPECT_EQ(copy.credit, pooled_record.credit);
}

TEST_F(WalletInterfaceTest, TryOperationsNeverWait)
{
    const Txid txid{Coinbase(2)->GetHash()};
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
    // The lock must be held by a thread other than the one making the try calls, or they would not
    // find it taken by someone else. The wait is bounded by TEST_EVENT_DEADLINE, so the lock is
    // given up even if the release never comes.
    std::thread holder{[&] {
        LOCK(w->cs_wallet);
        held.set_value();
        released.wait_for(TEST_EVENT_DEADLINE);
    }};
    // Without this wait the try calls could run before the other thread has the lock, and would
    // then succeed.
    held.get_future().wait();

    WalletTxStatus status;
    // Values that no successful call would return, set beforehand so that the checks after the
    // join can tell an untouched output from one that was partly filled in.
    status.block_height = -42;
    int num_blocks{-7};
    int64_t block_time{-9};
    EXPECT_FALSE(iface->tryGetTxStatus(txid, status, num_blocks, block_time));
    WalletBalanceSummary balances;
    balances.balance = -3;
    uint256 block_hash{uint256::ONE};
    EXPECT_FALSE(iface->tryGetBalances(balances, block_hash));
    release.set_value();
    holder.join();
    EXPECT_EQ(status.block_height, -42);
    EXPECT_EQ(num_blocks, -7);
    EXPECT_EQ(block_time, -9);
    EXPECT_EQ(balances.balance, -3);
    EXPECT_EQ(block_hash, uint256::ONE);

    // Free again (and no queued notification holding it), both answer.
    node.SyncNotifications();
    ASSERT_TRUE(iface->tryGetTxStatus(txid, status, num_blocks, block_time));
    EXPECT_EQ(num_blocks, node.Tip()->nHeight);
    EXPECT_EQ(block_time, node.Tip()->GetBlockTime());
    EXPECT_TRUE(status.is_coinbase);
    ASSERT_TRUE(iface->tryGetBalances(balances, block_hash));
    EXPECT_EQ(block_hash, node.Tip()->GetBlockHash());
    // Only the four mature coinbases count here; the COINBASE_MATURITY younger ones belong to the
    // immature balance.
    EXPECT_EQ(balances.balance, MATURE_COINBASES * CoinValue());
    // The call also returns false for a transaction that the wallet does not know, so a false
    // result alone does not mean that the lock was busy.
    EXPECT_FALSE(iface->tryGetTxStatus(Txid::FromUint256(uint256::ONE), status, num_blocks, block_time));
}

TEST_F(WalletInterfaceTest, BalancesCopyWatchOnlyAmountsOnlyWithWatchOnlyData)
{
    const WalletBalanceSummary own{iface->getBalances()};
    EXPECT_EQ(own.balance, MATURE_COINBASES * CoinValue());
    // MINED_TO_WALLET - MATURE_COINBASES is COINBASE_MATURITY, so this many coinbases are still
    // waiting. Together with the balance above, they account for every block the fixture mined to
    // the wallet.
    EXPECT_EQ(own.immature_balance, (MINED_TO_WALLET - MATURE_COINBASES) * CoinValue());
    EXPECT_EQ(own.unconfirmed_balance, 0);
    EXPECT_FALSE(own.have_watch_only);
    EXPECT_FALSE(iface->haveWatchOnly());
    EXPECT_EQ(own.watch_only_balance + own.unconfirmed_watch_only_balance + own.immature_watch_only_balance, 0);
    EXPECT_EQ(iface->getBalance(), own.balance);

    // A legacy wallet with a watched script: one payment confirmed at the tip, one in the pool.
    WalletTestDir dir;
    // Built directly on a test store instead of through the wallet context. It is connected to the
    // node's chain, but its transactions and last processed block are entered by hand below.
    std::shared_ptr<CWallet> legacy{dir.MakeWallet("legacy", &node.Chain())};
    CScript recv;
    // The key behind this script is thrown away at once, so the wallet can only watch it. The
    // other script below gets its private key imported and is spendable.
    CScript watched{ScriptForDestination(PKHash{GenerateRandomKey().GetPubKey()})};
    {
        LOCK(legacy->cs_wallet);
        legacy->InitWalletFlags(wallet::WALLET_FLAG_BLANK_WALLET);
        ASSERT_TRUE(legacy->GetOrCreateLegacyScriptPubKeyMan());
        const CKey key{GenerateRandomKey()};
        ASSERT_TRUE(legacy->ImportPrivKeys({{key.GetPubKey().GetID(), key}}, 1));
        recv = ScriptForDestination(PKHash{key.GetPubKey()});
        ASSERT_TRUE(legacy->ImportScriptPubKeys("watched", {watched}, /*have_solving_data=*/false, /*apply_label=*/true, 1));
        // Depth is measured from the last block the wallet believes it has processed. Setting this
        // to the tip gives the payment confirmed in the tip block depth 1; the block's hash and
        // height must agree with that payment's state.
        legacy->SetLastBlockProcessedInMem(node.Tip()->nHeight, node.Tip()->GetBlockHash());
    }
    ASSERT_TRUE(legacy->AddToWallet(WalletTestTx({WalletTestForeignOutpoint(1)}, {{recv, 10000}, {watched, 1000}}),
                                    wallet::TxStateConfirmed{node.Tip()->GetBlockHash(), node.Tip()->nHeight, 1}));
    // The four amounts differ so that a mix-up would show: 10000 and 1000 are confirmed as
    // spendable and watched, 2000 and 200 are pending. The pending payment spends a foreign
    // outpoint, so it is counted as unconfirmed and not in the balance.
    ASSERT_TRUE(legacy->AddToWallet(WalletTestTx({WalletTestForeignOutpoint(2)}, {{recv, 2000}, {watched, 200}}), wallet::TxStateInMempool{}));
    const std::unique_ptr<interfaces::Wallet> legacy_iface{interfaces::MakeWallet(context, legacy)};
    const WalletBalanceSummary watching{legacy_iface->getBalances()};
    EXPECT_TRUE(legacy_iface->haveWatchOnly());
    EXPECT_TRUE(watching.have_watch_only);
    EXPECT_EQ(watching.balance, 10000);
    EXPECT_EQ(watching.unconfirmed_balance, 2000);
    EXPECT_EQ(watching.immature_balance, 0);
    EXPECT_EQ(watching.watch_only_balance, 1000);
    EXPECT_EQ(watching.unconfirmed_watch_only_balance, 200);
    EXPECT_EQ(watching.immature_watch_only_balance, 0);
    EXPECT_TRUE(legacy_iface->isLegacy());
    EXPECT_FALSE(legacy_iface->hasBech32mManager());
}

TEST_F(WalletInterfaceTest, AvailableBalanceOfPreselectedAndOtherInputs)
{
    const CAmount value{CoinValue()};
    // Locks one of the four mature coins, which leaves three that can be chosen freely. This is
    // where the 3 * value in the cases comes from.
    ASSERT_TRUE(iface->lockCoin(MatureCoin(3), /*write_to_db=*/false));
    const COutPoint immature{Coinbase(1 + MINED_TO_WALLET)->GetHash(), 0};
    struct Case {
        std::string name;
        std::vector<COutPoint> selected;
        bool add_inputs;
        CAmount expected;
    };
    // With other inputs allowed, a preselected coin is counted once: one selected plus two others
    // is still 3 * value. A preselected outpoint that is not the wallet's adds 0 and does not
    // spoil the sum of the rest. With nothing selected and nothing to be added, the result is 0.
    const std::vector<Case> cases{
        {"mature, unlocked outputs", {}, true, 3 * value},
        {"preselected only", {MatureCoin(0)}, false, value},
        {"preselected and the others", {MatureCoin(0)}, true, 3 * value},
        {"two preselected only", {MatureCoin(0), MatureCoin(1)}, false, 2 * value},
        {"preselected not the wallet's", {WalletTestForeignOutpoint(1)}, false, 0},
        {"foreign preselection and the others", {WalletTestForeignOutpoint(1)}, true, 3 * value},
        {"nothing allowed", {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCoinControl control;
        for (const COutPoint& outpoint : c.selected) control.Select(outpoint);
        control.m_add_inputs = c.add_inputs;
        EXPECT_EQ(iface->getAvailableBalance(control), c.expected);
    }
    // The immature coinbase is never among the others.
    CCoinControl control;
    // Shows first that the wallet knows the immature output at its full value. Its absence from
    // the sum below is then due to its immaturity and not to a missing record.
    EXPECT_EQ(iface->getCoins({immature}).at(0).txout.nValue, value);
    EXPECT_EQ(iface->getAvailableBalance(control), 3 * value);
}

TEST_F(WalletInterfaceTest, SignalHandlersDeliverOnTheEmittingThread)
{
    const CTxDestination shop{ForeignDest(5)};
    const Txid some_txid{Coinbase(2)->GetHash()};
    struct Event {
        std::string text;
        std::thread::id thread;
    };
    std::vector<Event> events;
    // Runs on the emitting thread while the test thread waits in join, which orders the writes
    // before the reads. That is why the vector needs no lock.
    const auto note{[&events](const std::string& text) { events.push_back({text, std::this_thread::get_id()}); }};
    using Connect = std::function<std::unique_ptr<interfaces::Handler>(interfaces::Wallet&)>;
    struct Case {
        std::string name;
        Connect connect;
        std::function<void()> emit;
        std::string expected;
    };
    // Most rows fire the wallet's signal directly, while the address book row goes through
    // setAddressBook to cover the whole path. The trailing number in two of the texts is the
    // change type as an integer: 0 for the new entry and 2 for DELETED.
    const std::vector<Case> cases{
        {"unload", [&](interfaces::Wallet& i) { return i.handleUnload([&] { note("unload"); }); },
         [&] { w->NotifyUnload(); }, "unload"},
        {"progress", [&](interfaces::Wallet& i) { return i.handleShowProgress([&](const std::string& title, int p) { note(title + " " + std::to_string(p)); }); },
         [&] { w->ShowProgress("Rescanning", 42); }, "Rescanning 42"},
        {"status", [&](interfaces::Wallet& i) { return i.handleStatusChanged([&] { note("status"); }); },
         [&] { w->NotifyStatusChanged(w.get()); }, "status"},
        {"address book",
         [&](interfaces::Wallet& i) {
             return i.handleAddressBookChanged([&](const CTxDestination& dest, const std::string& label, bool is_mine, AddressPurpose purpose,
                                                  wallet::ChangeType status) {
                 note(EncodeAddress(dest) + " " + label + " " + (is_mine ? "mine " : "foreign ") + wallet::PurposeToString(purpose) + " " +
                      std::to_string(static_cast<int>(status)));
             });
         },
         [&] { iface->setAddressBook(shop, "shop", AddressPurpose::SEND); }, EncodeAddress(shop) + " shop foreign send 0"},
        {"transaction",
         [&](interfaces::Wallet& i) {
             return i.handleTransactionChanged([&](const Txid& txid, wallet::ChangeType status) {
                 note(txid.ToString() + " " + std::to_string(static_cast<int>(status)));
             });
         },
         [&] { w->NotifyTransactionChanged(some_txid, wallet::ChangeType::DELETED); }, some_txid.ToString() + " 2"},
        {"watch-only", [&](interfaces::Wallet& i) { return i.handleWatchOnlyChanged([&](bool have) { note(have ? "watching" : "not watching"); }); },
         [&] { w->NotifyWatchonlyChanged(true); }, "watching"},
        {"can get addresses", [&](interfaces::Wallet& i) { return i.handleCanGetAddressesChanged([&] { note("addresses"); }); },
         [&] { w->NotifyCanGetAddressesChanged(); }, "addresses"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        std::unique_ptr<interfaces::Handler> handler{c.connect(*iface)};
        // Written by the new thread before it emits and read after the join. Comparing it with the
        // recorded id shows that the callback ran inside the emit call and was not queued to some
        // other thread.
        std::thread::id emitter;
        std::thread emitting{[&] {
            emitter = std::this_thread::get_id();
            c.emit();
        }};
        emitting.join();
        // An ASSERT, because the next checks read events[0], which must exist.
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].text, c.expected);
        EXPECT_EQ(events[0].thread, emitter);

        // Nothing once the handler is gone, whether destroyed or disconnected.
        handler.reset();
        c.emit();
        // A fresh connection shows the second way to end delivery: the handler object still
        // exists, but has been told to disconnect. The event count must stay at the one recorded
        // while the first handler was connected.
        std::unique_ptr<interfaces::Handler> disconnected{c.connect(*iface)};
        disconnected->disconnect();
        c.emit();
        EXPECT_EQ(events.size(), 1U);
    }
}

TEST_F(WalletInterfaceTest, LoadCallbacksSeeLaterWalletsUntilTheirHandlerGoes)
{
    std::vector<std::string> first_seen;
    std::vector<std::string> second_seen;
    // The callbacks hold references to the vectors, so the vectors are declared before the
    // handlers; locals are destroyed in reverse order, and the handlers go first. Each callback
    // owns the interface it is given and drops it on return, so it does not keep the loaded wallet
    // alive.
    std::unique_ptr<interfaces::Handler> first{wallet::HandleLoadWallet(context, [&](std::unique_ptr<interfaces::Wallet> loaded) {
        first_seen.push_back(loaded->getWalletName());
    })};
    std::unique_ptr<interfaces::Handler> second{wallet::HandleLoadWallet(context, [&](std::unique_ptr<interfaces::Wallet> loaded) {
        second_seen.push_back(loaded->getWalletName());
    })};
    // The fixture's wallet came before: nobody is told of it.
    EXPECT_TRUE(first_seen.empty());

    ASSERT_TRUE(CreateNew("created", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET)) << error.original;
    EXPECT_EQ(first_seen, std::vector<std::string>{"created"});
    EXPECT_EQ(second_seen, std::vector<std::string>{"created"});

    // Unloading lets the same name be loaded again, which shows that loading an existing wallet is
    // announced just like creating one.
    Unload(Assert(wallet::GetWallet(context, "created")));
    // Ends the first subscription between two loads, so the next one must reach only the second
    // list: "created" stays there once and appears in the other list twice.
    first.reset();
    ASSERT_TRUE(Load("created")) << error.original;
    EXPECT_EQ(first_seen, std::vector<std::string>{"created"});
    EXPECT_EQ(second_seen, (std::vector<std::string>{"created", "created"}));

    // This time the handler object is kept and only disconnected. The wallet created next must not
    // be announced, so the second list stays at two names.
    second->disconnect();
    ASSERT_TRUE(CreateNew("later", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET)) << error.original;
    EXPECT_EQ(second_seen.size(), 2U);
}

TEST_F(WalletInterfaceTest, RemovedWalletLivesUntilItsLastInterfaceGoes)
{
    EXPECT_EQ(interfaces::MakeWallet(context, nullptr), nullptr);
    // Loading on start puts the name on the startup list, so that remove can be seen to take it
    // off again.
    std::shared_ptr<CWallet> removed{CreateNew("r", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET, "", /*load_on_start=*/true)};
    ASSERT_TRUE(removed) << error.original;
    EXPECT_EQ(StartupList(), R"(["r"])");
    std::unique_ptr<interfaces::Wallet> held{interfaces::MakeWallet(context, removed)};
    EXPECT_EQ(held->wallet(), removed.get());
    // Gives up the test's own pointer, leaving the context and the interface as the holders. Once
    // remove has taken the wallet out of the context, the interface alone decides how long it
    // lives.
    removed.reset();

    int unloads{0};
    std::unique_ptr<interfaces::Handler> unload_handler{held->handleUnload([&] { ++unloads; })};
    // Capturing starts before the removal, so a wallet released too early would be found by the
    // check that the message has not appeared yet.
    LogCapture log;
    held->remove();
    EXPECT_EQ(wallet::GetWallet(context, "r"), nullptr);
    EXPECT_EQ(StartupList(), "[]");
    EXPECT_EQ(unloads, 1);
    // Handlers go before the wallet does.
    unload_handler.reset();
    // The wallet is out of the context but must still answer through the interface that holds it,
    // here with its name and the zero balance of a blank wallet.
    EXPECT_EQ(held->getWalletName(), "r");
    EXPECT_EQ(held->getBalance(), 0);
    EXPECT_FALSE(log.Contains("Releasing wallet"));

    held.reset();
    EXPECT_TRUE(log.Contains("[r] Releasing wallet r.."));
}

TEST_F(WalletInterfaceTest, BackupFormats)
{
    struct Case {
        int format;
        bool written;
        std::string starts_with;
    };
    // Format 0 writes a copy of the SQLite database, recognised by the file header, and format 1 a
    // text dump that opens with the dump's magic word and a comma. Numbers outside these two are
    // refused and must create no file.
    const std::vector<Case> cases{
        {0, true, std::string{"SQLite format 3"}},
        {1, true, std::string{wallet::DUMP_MAGIC} + ","},
        {2, false, ""},
        {-1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // The format number is part of the file name, so one case's backup cannot satisfy the
        // existence check of another.
        const fs::path path{data_dir / ("backup" + std::to_string(c.format))};
        bilingual_str backup_error{Untranslated("untouched")};
        EXPECT_EQ(iface->backupWallet(fs::PathToString(path), c.format, backup_error), c.written);
        // Holds for refused formats as well: the call then returns false without giving a message.
        EXPECT_EQ(backup_error.original, "untouched");
        ASSERT_EQ(fs::exists(path), c.written);
        if (!c.written) continue;
        std::ifstream in{path, std::ios::binary};
        // Sized to the expected prefix, so exactly that many bytes are read and compared. A file
        // that is too short leaves zero bytes at the end and fails.
        std::string start(c.starts_with.size(), '\0');
        in.read(start.data(), static_cast<std::streamsize>(start.size()));
        EXPECT_EQ(start, c.starts_with);
    }
}

TEST_F(WalletInterfaceTest, AddressesPaidToAndTheirUsage)
{
    const std::string mined{EncodeAddress(mining_dest)};
    const std::string unpaid{EncodeAddress(*Assert(iface->getNewDestination(OutputType::BECH32, "unpaid")))};
    const std::string foreign{EncodeAddress(ForeignDest(6))};
    const CScript mined_script{ScriptForDestination(mining_dest)};
    struct Case {
        std::string name;
        std::vector<std::string> addresses;
        bool paid;
        size_t reports;
    };
    // Each fixture block pays the mining address in one output, so there are MINED_TO_WALLET
    // reports however often the address is given. An address that cannot be decoded is skipped and
    // does not stop the search for the others.
    const std::vector<Case> cases{
        {"paid by every coinbase", {mined}, true, MINED_TO_WALLET},
        {"duplicates collapse", {mined, mined}, true, MINED_TO_WALLET},
        {"with unpaid and undecodable ones", {unpaid, "not an address", mined}, true, MINED_TO_WALLET},
        {"never paid", {unpaid, foreign}, false, 0},
        {"undecodable only", {"not an address"}, false, 0},
        {"none", {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(iface->anyAddressPaidTo(c.addresses), c.paid);
        // Counts reports and distinct transactions separately. If both equal the expected number,
        // no transaction was reported twice, which is what would happen if a repeated address were
        // searched for twice.
        std::set<Txid> reported;
        size_t reports{0};
        EXPECT_EQ(iface->findAddressUsage(c.addresses, [&](const std::string& address, const WalletTx& record, uint32_t n) {
            ++reports;
            reported.insert(record.tx->GetHash());
            EXPECT_EQ(address, mined);
            EXPECT_EQ(record.tx->vout.at(n).scriptPubKey, mined_script);
            EXPECT_EQ(record.txout_address.at(n), mining_dest);
            EXPECT_TRUE(record.is_coinbase);
        }), c.paid);
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(reported.size(), c.reports);
    }
}

TEST_F(WalletInterfaceTest, OwnershipQueries)
{
    const auto& key_hash{std::get<WitnessV0KeyHash>(mining_dest)};
    // The destination and the key id carry the same 20-byte key hash in different types, so the
    // bytes are copied across. std::get throws if the address were of another kind; SetUp asks for
    // BECH32, which gives this one.
    const CKeyID key_id{uint160{std::vector<unsigned char>(key_hash.begin(), key_hash.end())}};
    CPubKey pub_key;
    ASSERT_TRUE(iface->getPubKey(ScriptForDestination(mining_dest), key_id, pub_key));
    EXPECT_EQ(pub_key.GetID(), key_id);
    const CTxDestination foreign{ForeignDest(7)};
    // Repeats the byte pattern of ForeignDest(7), so script and key id match each other and the
    // lookup fails only because the wallet does not own the key.
    const CKeyID foreign_id{uint160{std::vector<unsigned char>(20, 7)}};
    CPubKey untouched;
    EXPECT_FALSE(iface->getPubKey(ScriptForDestination(foreign), foreign_id, untouched));
    EXPECT_FALSE(untouched.IsValid());

    EXPECT_TRUE(iface->isSpendable(mining_dest));
    EXPECT_FALSE(iface->isSpendable(foreign));
    struct Case {
        OutputType type;
        bool active;
    };
    // A new descriptor wallet has active managers for the first three types and none for the other
    // two. The BECH32M row agrees with hasBech32mManager being false below.
    for (const Case& c : std::vector<Case>{{OutputType::MLDSA87, true}, {OutputType::MLDSA44, true}, {OutputType::BECH32, true},
                                           {OutputType::BECH32M, false}, {OutputType::LEGACY, false}}) {
        SCOPED_TRACE(FormatOutputType(c.type));
        EXPECT_EQ(iface->hasActiveManagerForType(c.type), c.active);
    }
    EXPECT_FALSE(iface->hasBech32mManager());
    EXPECT_FALSE(iface->isLegacy());
    EXPECT_TRUE(iface->databaseFormatIsNotBdb());
    EXPECT_EQ(iface->getWalletName(), "w");
}

TEST_F(WalletInterfaceTest, FeeBumpThroughTheThreeOperations)
{
    // A single coin paying COIN leaves a change output, which gives the replacement room to pay a
    // higher fee.
    CCoinControl one_coin;
    one_coin.Select(MatureCoin(0));
    one_coin.m_add_inputs = false;
    int change_pos{-1};
    CAmount fee{0};
    const util::Result<CTransactionRef> res{iface->createTransaction({{ForeignDest(1), COIN, false}}, one_coin, /*sign=*/true, change_pos, fee)};
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    const Txid txid{(*res)->GetHash()};
    iface->commitTransaction(*res, {}, {});
    ASSERT_TRUE(node.Chain().isInMempool(txid));
    EXPECT_TRUE(iface->transactionCanBeBumped(txid));
    EXPECT_FALSE(iface->transactionCanBeBumped(Txid::FromUint256(uint256::ONE)));

    std::vector<bilingual_str> errors;
    CAmount old_fee{-1};
    CAmount new_fee{-1};
    CMutableTransaction mtx;
    // The old fee must match what createTransaction reported for the original, and the new one
    // must be higher. At this stage nothing has been signed or sent; mtx is handed on to the
    // signing and then to the commit.
    ASSERT_TRUE(iface->createBumpTransaction(txid, CCoinControl{}, errors, old_fee, new_fee, mtx))
        << (errors.empty() ? "" : errors.front().original);
    EXPECT_EQ(old_fee, fee);
    EXPECT_GT(new_fee, old_fee);
    ASSERT_TRUE(iface->signBumpTransaction(mtx));

    // A commit that finds messages already listed does nothing and says so.
    Txid bumped{Txid::FromUint256(uint256::ONE)};
    std::vector<bilingual_str> earlier{Untranslated("earlier")};
    // Passes a copy, because the same transaction is needed for the real commit below, which may
    // move from it. The original must still be in the pool afterwards, as nothing has replaced it.
    EXPECT_FALSE(iface->commitBumpTransaction(txid, CMutableTransaction{mtx}, earlier, bumped));
    EXPECT_EQ(bumped, Txid::FromUint256(uint256::ONE));
    EXPECT_TRUE(node.Chain().isInMempool(txid));

    ASSERT_TRUE(iface->commitBumpTransaction(txid, std::move(mtx), errors, bumped)) << (errors.empty() ? "" : errors.front().original);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(node.Chain().isInMempool(bumped));
    EXPECT_FALSE(node.Chain().isInMempool(txid));
    EXPECT_EQ(iface->getWalletTx(bumped).value_map.at("replaces_txid"), txid.GetHex());
    // The original has already been replaced, so the right to be bumped has passed to its
    // replacement, which can be bumped in turn.
    EXPECT_FALSE(iface->transactionCanBeBumped(txid));
    EXPECT_TRUE(iface->transactionCanBeBumped(bumped));

    // The replaced transaction cannot be bumped again: false, with the reason.
    CMutableTransaction again;
    // The error list was checked to be empty after the commit, so any message found now comes from
    // this call.
    EXPECT_FALSE(iface->createBumpTransaction(txid, CCoinControl{}, errors, old_fee, new_fee, again));
    EXPECT_FALSE(errors.empty());
}

TEST_F(WalletInterfaceTest, ListedCoinsAreRecordsOfTheirOutputs)
{
    const interfaces::Wallet::CoinsList listed{iface->listCoins()};
    // Coins are grouped by destination, and everything the fixture mined pays one address, so a
    // single group is expected. The ASSERT also protects the use of begin() that follows.
    ASSERT_EQ(listed.size(), 1U);
    ASSERT_EQ(listed.begin()->first, mining_dest);
    std::set<COutPoint> outpoints;
    for (const auto& entry : listed.begin()->second) {
        const COutPoint& outpoint{std::get<0>(entry)};
        const WalletTxOut& out{std::get<1>(entry)};
        SCOPED_TRACE(outpoint.ToString());
        outpoints.insert(outpoint);
        // Looks the same output up by another route, so the listing and getCoins have to agree on
        // its contents and depth.
        const WalletTxOut looked_up{iface->getCoins({outpoint}).at(0)};
        EXPECT_EQ(out.txout, looked_up.txout);
        EXPECT_EQ(out.depth_in_main_chain, looked_up.depth_in_main_chain);
        EXPECT_EQ(out.time, iface->getWalletTx(outpoint.hash).time);
        EXPECT_FALSE(out.is_spent);
    }
    // Requires the mature coinbases to be in the list without fixing its length. The comparison
    // after it shows that no outpoint is listed twice.
    for (int i = 0; i < MATURE_COINBASES; ++i) EXPECT_EQ(outpoints.count(MatureCoin(i)), 1U) << i;
    EXPECT_EQ(listed.begin()->second.size(), outpoints.size());
}

TEST_F(WalletInterfaceTest, StatusOfAWalletWhoseLastBlockTheChainLacks)
{
    // A wallet that believes it processed a block the node never saw.
    WalletTestDir dir;
    std::shared_ptr<CWallet> lost{dir.MakeWallet("lost", &node.Chain())};
    const CTransactionRef tx{WalletTestTx({WalletTestForeignOutpoint(1)}, {{WalletTestForeignScript(1), 1000}})};
    // The transaction has to be in the wallet: for an unknown txid the call simply returns false,
    // and the failing block lookup would not show.
    ASSERT_TRUE(lost->AddToWallet(tx, wallet::TxStateInactive{}));
    // Height 3 with a hash that no block of the node has. The status call looks up that block's
    // time in the chain, finds nothing and must report an internal error.
    WITH_LOCK(lost->cs_wallet, lost->SetLastBlockProcessedInMem(3, uint256::ONE));
    const std::unique_ptr<interfaces::Wallet> lost_iface{interfaces::MakeWallet(context, lost)};
    WalletTxStatus status;
    int num_blocks{-1};
    int64_t block_time{0};
    try {
        lost_iface->tryGetTxStatus(tx->GetHash(), status, num_blocks, block_time);
        // Reached only if the call returns normally, whether with true or false; both count as
        // failures here.
        ADD_FAILURE() << "no internal error";
    } catch (const NonFatalCheckError& e) {
        const std::string what{e.what()};
        // The message quotes the checked expression as source text, along with its file and
        // function. Rewording that expression, moving it to another file or renaming the function
        // therefore changes what this test has to look for.
        EXPECT_NE(what.find("m_wallet->chain().findBlock(m_wallet->GetLastBlockHash(), FoundBlock().time(block_time))"), std::string::npos) << what;
        EXPECT_NE(what.find("./wallet/interfaces.cpp:"), std::string::npos) << what;
        EXPECT_NE(what.find("(tryGetTxStatus)"), std::string::npos) << what;
    }
}

TEST_F(WalletInterfaceTest, EncryptionAndLocking)
{
    EXPECT_FALSE(iface->isCrypted());
    // An unencrypted wallet has nothing to lock.
    EXPECT_FALSE(iface->lock());
    // Encrypting leaves the wallet locked, and a second attempt is refused because the wallet
    // already has a passphrase. The steps below start from this locked state.
    ASSERT_TRUE(iface->encryptWallet("first"));
    EXPECT_TRUE(iface->isCrypted());
    EXPECT_TRUE(iface->isLocked());
    EXPECT_FALSE(iface->encryptWallet("again"));

    struct Step {
        std::string name;
        std::function<bool()> run;
        bool result;
        bool locked_after;
    };
    // The steps build on each other, so their order matters. The failed change leaves the wallet
    // locked, which is why it is unlocked again before the next one. The successful change starts
    // from an unlocked wallet and returns to that state, and from then on only "second" opens it.
    const std::vector<Step> steps{
        {"wrong passphrase", [&] { return iface->unlock("second"); }, false, true},
        {"right passphrase", [&] { return iface->unlock("first"); }, true, false},
        // The change locks the wallet on its way in; a failed one leaves it so.
        {"change from a wrong one", [&] { return iface->changeWalletPassphrase("nope", "second"); }, false, true},
        {"unlock again", [&] { return iface->unlock("first"); }, true, false},
        {"change", [&] { return iface->changeWalletPassphrase("first", "second"); }, true, false},
        {"lock", [&] { return iface->lock(); }, true, true},
        {"old passphrase", [&] { return iface->unlock("first"); }, false, true},
        {"new passphrase", [&] { return iface->unlock("second"); }, true, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(step.run(), step.result);
        // The lock state is compared after each step, including the failed ones: a wrong
        // passphrase must not unlock a locked wallet.
        EXPECT_EQ(iface->isLocked(), step.locked_after);
    }

    // No rescan is running, so this checks only that the interface's request sets the wallet's
    // abort flag.
    EXPECT_FALSE(w->m_abort_rescan);
    iface->abortRescan();
    EXPECT_TRUE(w->m_abort_rescan);
}
