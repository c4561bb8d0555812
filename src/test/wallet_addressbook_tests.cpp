// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/logcapture.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <test/util/walletdb.h>
#include <uint256.h>
#include <wallet/receive.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace wallet_addressbook_tests {
namespace {

using wallet::AddressPurpose;
using wallet::ChangeType;
using wallet::CWallet;

/** One NotifyAddressBookChanged call. */
struct BookEvent {
    CTxDestination dest;
    std::string label;
    bool is_mine;
    AddressPurpose purpose;
    ChangeType change;
    // Memberwise equality lets a test compare the whole recorded vector at once, which checks the
    // number of events, their order and each field together.
    bool operator==(const BookEvent&) const = default;
};

/** A wallet over a real store with one bech32 receive manager, and the address-book signal recorded. */
class AddressBookTest : public ::testing::Test
{
protected:
    // Members are built from top to bottom and destroyed in reverse, so the order here matters:
    // the directory must exist before the wallet opened in it, and the wallet before the managers
    // that refer to it.
    SigningContextGuard signing;
    WalletTestDir dir;
    std::unique_ptr<CWallet> wallet{dir.MakeWallet("w")};
    WalletTestManagers managers{*wallet};
    // Kept as a reference to the manager that Add returns, so tests can ask it for scripts. Tests
    // that need another manager pass a different number to WalletTestRootKey to get a different
    // key.
    wallet::DescriptorScriptPubKeyMan& spendable{managers.Add(OutputType::BECH32, WalletTestRootKey(1))};
    std::vector<BookEvent> events;
    // The slot captures this and appends to events, so it has to be disconnected before events and
    // the wallet go away. Being declared last, the scoped connection is destroyed first.
    boost::signals2::scoped_connection connection{wallet->NotifyAddressBookChanged.connect(
        [this](const CTxDestination& dest, const std::string& label, bool is_mine, AddressPurpose purpose, ChangeType change) {
            events.push_back({dest, label, is_mine, purpose, change});
        })};

    CTxDestination Own() const { return Dest(WalletTestManagers::AnyScript(spendable)); }
    // Twenty equal bytes make the key hash, so the same fill gives the same address again and a
    // test can rebuild it instead of keeping it. It also means that these addresses sort by their
    // fill, which the expected lists of the query tests rely on.
    static CTxDestination Foreign(unsigned char fill) { return WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, fill)}}; }
    static CTxDestination Dest(const CScript& script)
    {
        CTxDestination dest;
        // EXPECT and not ASSERT, because an ASSERT can't be used in a function that returns a
        // value. A script without a destination therefore fails the test but still returns from
        // here.
        EXPECT_TRUE(ExtractDestination(script, dest));
        return dest;
    }

    std::optional<std::string> StoredName(const CTxDestination& dest)
    {
        // Reads the record from the database and not the wallet's map, so a test can tell what was
        // stored from what is in memory. No record gives nullopt, which differs from a stored
        // empty label.
        return ReadWalletRecordAs<std::string>(wallet->GetDatabase(), wallet::DBKeys::NAME, EncodeAddress(dest));
    }
    std::optional<std::string> StoredPurpose(const CTxDestination& dest)
    {
        return ReadWalletRecordAs<std::string>(wallet->GetDatabase(), wallet::DBKeys::PURPOSE, EncodeAddress(dest));
    }
    bool HasDestData(const CTxDestination& dest, const std::string& sub_key)
    {
        // The key has two parts, the address text and a sub key such as "used" or "rr1". The test
        // asks just whether the record exists, not what it holds.
        return ReadWalletRecord(wallet->GetDatabase(), wallet::DBKeys::DESTDATA, EncodeAddress(dest), sub_key).has_value();
    }
    bool HasLockRecord(const COutPoint& output)
    {
        return ReadWalletRecord(wallet->GetDatabase(), wallet::DBKeys::LOCKED_UTXO, output).has_value();
    }

    /** Puts a transaction paying the scripts into the wallet's map directly. */
    const wallet::CWalletTx& AddPaying(const std::vector<CScript>& scripts, unsigned char fill)
    {
        CMutableTransaction mtx;
        // The made-up previous txid comes from fill, so transactions with different fills have
        // different hashes even if they pay the same scripts.
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{fill}), 0});
        for (const CScript& script : scripts) mtx.vout.emplace_back(1000, script);
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        LOCK(wallet->cs_wallet);
        // Emplacing into the map skips the wallet's own handling of a new transaction. Nothing
        // here sets paid_to on the address entries, so tests that need that mark set it
        // themselves.
        const auto [it, inserted]{wallet->mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()),
                                                            std::forward_as_tuple(tx, wallet::TxStateInMempool{}))};
        EXPECT_TRUE(inserted);
        // Refers to the element inside the map. Tests hold it while they add more transactions, so
        // it must not become a reference to a local copy.
        return it->second;
    }
};

} // namespace
} // namespace wallet_addressbook_tests

using wallet_addressbook_tests::AddressBookTest;

// Puts the same ownership question as a script, as an output and as a destination, and expects one
// answer per row whichever form is used.
TEST_F(AddressBookTest, OwnershipForms)
{
    using namespace wallet_addressbook_tests;
    const CScript mine{WalletTestManagers::AnyScript(spendable)};
    // Has another type and another key than the fixture's manager, so the wallet must look beyond
    // a single manager to recognise it.
    const CScript other_manager{WalletTestManagers::AnyScript(managers.Add(OutputType::MLDSA44, WalletTestRootKey(2)))};
    const CScript foreign{ScriptForDestination(Foreign(9))};

    struct Case {
        std::string name;
        CScript script;
        wallet::isminetype level;
    };
    const std::vector<Case> cases{
        {"spendable", mine, wallet::ISMINE_SPENDABLE},
        {"second manager", other_manager, wallet::ISMINE_SPENDABLE},
        {"foreign", foreign, wallet::ISMINE_NO},
        {"empty", CScript{}, wallet::ISMINE_NO},
    };
    LOCK(wallet->cs_wallet);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wallet->IsMine(c.script), c.level);
        // The amount is arbitrary: ownership depends on the script.
        EXPECT_EQ(wallet->IsMine(CTxOut{5, c.script}), c.level);
        CTxDestination dest;
        // The empty script yields no destination, so that row skips this form. The explicit
        // CNoDestination check after the loop covers a destination that names nothing.
        if (ExtractDestination(c.script, dest)) {
            EXPECT_EQ(wallet->IsMine(dest), c.level);
        }
    }
    EXPECT_EQ(wallet->IsMine(CTxDestination{CNoDestination{}}), wallet::ISMINE_NO);
}

TEST_F(AddressBookTest, OutpointInputAndTransactionOwnership)
{
    using namespace wallet_addressbook_tests;
    const CScript mine{WalletTestManagers::AnyScript(spendable)};
    const CScript foreign{ScriptForDestination(Foreign(9))};
    // The foreign output comes first, so the own one has index 1. A lookup that ignored the index
    // would give the wrong level for one of the first two rows.
    const wallet::CWalletTx& wtx{AddPaying({foreign, mine}, 1)};
    const Txid txid{wtx.GetHash()};

    struct Case {
        std::string name;
        COutPoint outpoint;
        wallet::isminetype level;
    };
    const std::vector<Case> cases{
        {"foreign output", {txid, 0}, wallet::ISMINE_NO},
        {"own output", {txid, 1}, wallet::ISMINE_SPENDABLE},
        {"index past the outputs", {txid, 2}, wallet::ISMINE_NO},
        {"unknown transaction", {Txid::FromUint256(uint256{77}), 1}, wallet::ISMINE_NO},
    };
    LOCK(wallet->cs_wallet);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wallet->IsMine(c.outpoint), c.level);
        // An input counts as the wallet's when the output it spends does, so it must give the same
        // level as the bare outpoint, including ISMINE_NO for an index or a transaction that can't
        // be found.
        EXPECT_EQ(wallet::InputIsMine(*wallet, CTxIn{c.outpoint}), c.level);
    }

    // For a whole transaction the answer is a bool, and one own output is enough: output 0 is
    // foreign here.
    EXPECT_TRUE(wallet->IsMine(*wtx.m_tx));
    // This transaction is not added to mapWallet, so the answer must come from its outputs. It is
    // false with the foreign output alone and turns true once an own output is appended.
    CMutableTransaction only_foreign;
    only_foreign.vout.emplace_back(1, foreign);
    EXPECT_FALSE(wallet->IsMine(CTransaction{only_foreign}));
    only_foreign.vout.emplace_back(1, mine);
    EXPECT_TRUE(wallet->IsMine(CTransaction{only_foreign}));
}

TEST_F(AddressBookTest, SetAddressBookRecordsAndSignals)
{
    using namespace wallet_addressbook_tests;
    const CTxDestination own{Own()}, foreign{Foreign(3)}, paid{Foreign(4)};

    // A new foreign entry without purpose: "name" only, announced as SEND; an own one as RECEIVE.
    ASSERT_TRUE(wallet->SetAddressBook(foreign, "shop", std::nullopt));
    EXPECT_EQ(StoredName(foreign), "shop");
    // The SEND in the signal is worked out for the listener and is not written to the store.
    EXPECT_EQ(StoredPurpose(foreign), std::nullopt);
    ASSERT_TRUE(wallet->SetAddressBook(own, "", std::nullopt));
    // The empty label is written as a record, so the result holds an empty string and is not
    // nullopt.
    EXPECT_EQ(StoredName(own), "");

    // Relabelling with no purpose keeps the stored purpose; a labelled entry is UPDATED.
    ASSERT_TRUE(wallet->SetAddressBook(foreign, "shop", AddressPurpose::REFUND));
    ASSERT_TRUE(wallet->SetAddressBook(foreign, "shop 2", std::nullopt));
    // The purpose is stored as lowercase text, not as the number of the enum value.
    EXPECT_EQ(StoredPurpose(foreign), "refund");
    EXPECT_EQ(StoredName(foreign), "shop 2");

    // An entry made only by a mark is a change entry: labelling it is NEW.
    WITH_LOCK(wallet->cs_wallet, wallet->m_address_book[paid].paid_to = true);
    ASSERT_TRUE(wallet->SetAddressBook(paid, "later", AddressPurpose::SEND));

    // One event per successful call, in call order. The third row repeats the label "shop" and
    // changes just the purpose, and is still announced. The fourth was called without a purpose
    // but carries the REFUND kept from before.
    const std::vector<BookEvent> expected{
        {foreign, "shop", false, AddressPurpose::SEND, ChangeType::NEW},
        {own, "", true, AddressPurpose::RECEIVE, ChangeType::NEW},
        {foreign, "shop", false, AddressPurpose::REFUND, ChangeType::UPDATED},
        {foreign, "shop 2", false, AddressPurpose::REFUND, ChangeType::UPDATED},
        {paid, "later", false, AddressPurpose::SEND, ChangeType::NEW},
    };
    EXPECT_EQ(events, expected);

    LOCK(wallet->cs_wallet);
    // The empty label is a label: the own entry is no change entry and "" is listed.
    ASSERT_NE(wallet->FindAddressBookEntry(own), nullptr);
    // Labelling fills in the existing entry; replacing it with a new one would lose the paid_to
    // mark.
    EXPECT_TRUE(wallet->m_address_book.at(paid).paid_to);
    // With no purpose given, labels are collected from entries of different purposes. "shop" is
    // gone because "shop 2" replaced it.
    EXPECT_EQ(wallet->ListAddrBookLabels(std::nullopt), (std::set<std::string>{"", "later", "shop 2"}));
}

TEST_F(AddressBookTest, SetAddressBookWriteFailures)
{
    using namespace wallet_addressbook_tests;
    struct Case {
        std::string name;
        std::optional<AddressPurpose> purpose;
        std::string log;
    };
    // The purpose, if there is one, is written before the name. Refusing write 1 therefore hits
    // the purpose in the first row and the name in the second, where no purpose is passed.
    const std::vector<Case> cases{
        {"purpose refused", AddressPurpose::SEND, "[w] Error: fail to write address book 'purpose' entry"},
        {"name refused", std::nullopt, "[w] Error: fail to write address book 'name' entry"},
    };
    unsigned char fill{10};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Incremented before use, so the rows take fills 11 and 12 and neither can see an entry
        // left by the other.
        const CTxDestination dest{Foreign(++fill)};
        LogCapture log;
        {
            // The braces hold the numbers of the writes to refuse, counted from 1 since this
            // object was made. The inner scope ends the refusal before the checks and the next
            // row.
            SQLiteWriteCounter refuse{{1}};
            EXPECT_FALSE(wallet->SetAddressBook(dest, "label", c.purpose));
        }
        EXPECT_TRUE(log.Contains(c.log));
        // Nothing stored (the purpose went with the transaction of the refused name), nothing in
        // memory, nothing announced.
        LOCK(wallet->cs_wallet);
        // Change entries are allowed in this lookup on purpose: an unlabelled entry left behind by
        // the failed call would be missed without that.
        EXPECT_EQ(wallet->FindAddressBookEntry(dest, /*allow_change=*/true), nullptr);
        EXPECT_EQ(StoredName(dest), std::nullopt);
        EXPECT_EQ(StoredPurpose(dest), std::nullopt);
    }
    EXPECT_TRUE(events.empty());
    {
        // The name refused after the purpose was written: neither is stored, and an entry there before
        // keeps its label and purpose in memory and in the file.
        const CTxDestination dest{Foreign(++fill)};
        ASSERT_TRUE(wallet->SetAddressBook(dest, "before", AddressPurpose::SEND));
        // Drops the NEW event of the setup call, so that an event sent by the refused call would
        // be the only one in the list.
        events.clear();
        {
            // Write 1, the purpose, is accepted and write 2, the name, is refused. The accepted
            // one must be undone, otherwise the stored purpose below would read "receive".
            SQLiteWriteCounter refuse{{2}};
            EXPECT_FALSE(wallet->SetAddressBook(dest, "after", AddressPurpose::RECEIVE));
        }
        LOCK(wallet->cs_wallet);
        const wallet::CAddressBookData* entry{wallet->FindAddressBookEntry(dest)};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->label, "before");
        EXPECT_EQ(entry->purpose, AddressPurpose::SEND);
        EXPECT_EQ(StoredName(dest), "before");
        EXPECT_EQ(StoredPurpose(dest), "send");
        EXPECT_TRUE(events.empty());
    }
}

TEST_F(AddressBookTest, DeleteEntries)
{
    using namespace wallet_addressbook_tests;
    const CTxDestination own{Own()}, foreign{Foreign(3)};
    ASSERT_TRUE(wallet->SetAddressBook(own, "mine", AddressPurpose::RECEIVE));
    // A lambda returning void, as ASSERT macros need. It leaves four records for the foreign
    // address: name, purpose, the receive request and the used mark.
    const auto fill_foreign{[&] {
        ASSERT_TRUE(wallet->SetAddressBook(foreign, "shop", AddressPurpose::SEND));
        LOCK(wallet->cs_wallet);
        wallet::WalletBatch batch{wallet->GetDatabase()};
        // The request id "1" is stored under the sub key "rr1", which is what the checks below
        // look for.
        ASSERT_TRUE(wallet->SetAddressReceiveRequest(batch, foreign, "1", "req"));
        ASSERT_TRUE(batch.WriteAddressUsed(foreign, true));
    }};
    fill_foreign();
    // Both SetAddressBook calls have announced a NEW entry by now. From here on the list should
    // hold nothing but events caused by deletion.
    events.clear();

    // Own entries are never deleted.
    {
        LogCapture log;
        EXPECT_FALSE(wallet->DelAddressBook(own));
        EXPECT_TRUE(log.Contains("[w] DelAddressBookWithDB called with IsMine address, NOT SUPPORTED. Please report this bug! "));
        // The refusal must come before the store is touched: name, purpose and the entry in memory
        // are all as they were.
        EXPECT_EQ(StoredName(own), "mine");
        EXPECT_EQ(StoredPurpose(own), "receive");
        EXPECT_NE(WITH_LOCK(wallet->cs_wallet, return wallet->FindAddressBookEntry(own)), nullptr);
    }

    // Each of the three erases refused in turn: the removal rolls back and the entry stays.
    const std::vector<std::tuple<int, std::string>> refusals{
        {1, "Error: cannot erase address book entry data"},
        {2, "Error: cannot erase address book entry purpose"},
        {3, "Error: cannot erase address book entry name"},
    };
    // There are four records but three erases, since a single erase removes both data records. The
    // order is data, purpose, name, so refusing number 3 means that the first two had already gone
    // through.
    for (const auto& [refused, log_text] : refusals) {
        SCOPED_TRACE(log_text);
        LogCapture log;
        {
            // Counting restarts with each new object, so the number refers to the erases of this
            // attempt and not to those of earlier rows.
            SQLiteWriteCounter refuse{{refused}};
            EXPECT_FALSE(wallet->DelAddressBook(foreign));
        }
        EXPECT_TRUE(log.Contains(log_text));
        EXPECT_EQ(StoredName(foreign), "shop");
        EXPECT_EQ(StoredPurpose(foreign), "send");
        // In the second and third row the data records had been erased before the refusal. Finding
        // them here shows that the whole removal was undone and not just stopped.
        EXPECT_TRUE(HasDestData(foreign, "used"));
        EXPECT_TRUE(HasDestData(foreign, "rr1"));
        EXPECT_NE(WITH_LOCK(wallet->cs_wallet, return wallet->FindAddressBookEntry(foreign)), nullptr);
    }
    EXPECT_TRUE(events.empty());

    ASSERT_TRUE(wallet->DelAddressBook(foreign));
    EXPECT_EQ(StoredName(foreign), std::nullopt);
    EXPECT_EQ(StoredPurpose(foreign), std::nullopt);
    EXPECT_FALSE(HasDestData(foreign, "used"));
    EXPECT_FALSE(HasDestData(foreign, "rr1"));
    // Looks in the map itself, so that an empty entry left behind would count too.
    EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, return wallet->m_address_book.count(foreign)), 0u);
    // Exactly one event after three failed attempts and one success. It carries an empty label,
    // not the "shop" that was removed.
    EXPECT_EQ(events, (std::vector<BookEvent>{{foreign, "", false, AddressPurpose::SEND, ChangeType::DELETED}}));
}

TEST_F(AddressBookTest, QueriesOverTheBook)
{
    using namespace wallet_addressbook_tests;
    const CTxDestination a{Foreign(1)}, b{Foreign(2)}, c{Foreign(3)}, change{Foreign(4)};
    ASSERT_TRUE(wallet->SetAddressBook(a, "x", AddressPurpose::SEND));
    ASSERT_TRUE(wallet->SetAddressBook(b, "y", std::nullopt));
    // A foreign address may be given the RECEIVE purpose: the book stores what it is told and does
    // not check it against ownership.
    ASSERT_TRUE(wallet->SetAddressBook(c, "x", AddressPurpose::RECEIVE));
    LOCK(wallet->cs_wallet);
    // Creates an entry that has the used mark but no label. Such an entry counts as change in the
    // queries below.
    wallet->LoadAddressUsed(change);

    // Entries without a purpose never match a purpose.
    EXPECT_EQ(wallet->ListAddrBookLabels(AddressPurpose::SEND), (std::set<std::string>{"x"}));
    EXPECT_EQ(wallet->ListAddrBookLabels(AddressPurpose::REFUND), (std::set<std::string>{}));
    EXPECT_EQ(wallet->ListAddrBookLabels(std::nullopt), (std::set<std::string>{"x", "y"}));

    struct Case {
        std::string name;
        std::optional<CWallet::AddrBookFilter> filter;
        std::vector<CTxDestination> expected;
    };
    // The second value of a filter says whether change entries are left out. Without a filter they
    // are left out too. The change entry has no label but matches the empty one, so the filter
    // with "" and false finds it alone. Results follow the order of the addresses, here fills 1 to
    // 4.
    const std::vector<Case> cases{
        {"no filter", std::nullopt, {a, b, c}},
        {"label x", CWallet::AddrBookFilter{"x", true}, {a, c}},
        {"with change", CWallet::AddrBookFilter{std::nullopt, false}, {a, b, c, change}},
        {"empty label with change", CWallet::AddrBookFilter{"", false}, {change}},
        {"unknown label", CWallet::AddrBookFilter{"z", true}, {}},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        EXPECT_EQ(wallet->ListAddrBookAddresses(cs.filter), cs.expected);
    }

    std::vector<std::tuple<CTxDestination, std::string, bool, std::optional<AddressPurpose>>> visited;
    // The visitor gets change entries as well, flagged by is_change and with an empty label. A
    // caller that wants real entries has to test the flag, because an own entry can have an empty
    // label too.
    wallet->VisitAddrBookEntries([&](const CTxDestination& dest, const std::string& label, bool is_change, const std::optional<AddressPurpose>& purpose) {
        visited.emplace_back(dest, label, is_change, purpose);
    });
    const decltype(visited) expected_visits{
        {a, "x", false, AddressPurpose::SEND},
        {b, "y", false, std::nullopt},
        {c, "x", false, AddressPurpose::RECEIVE},
        {change, "", true, std::nullopt},
    };
    EXPECT_EQ(visited, expected_visits);
    EXPECT_EQ(wallet->FindAddressBookEntry(change), nullptr);
    EXPECT_NE(wallet->FindAddressBookEntry(change, /*allow_change=*/true), nullptr);
    // Allowing change widens the lookup but does not create an entry: an address that is not in
    // the book still gives null.
    EXPECT_EQ(wallet->FindAddressBookEntry(Foreign(5), true), nullptr);
}

TEST_F(AddressBookTest, UsedMarks)
{
    using namespace wallet_addressbook_tests;
    const CTxDestination used{Foreign(1)}, unused{Foreign(2)};
    LOCK(wallet->cs_wallet);
    wallet->LoadAddressUsed(used);
    // Gives three different states to ask about: an entry with the mark, an entry without it, and
    // further down an address with no entry at all.
    ASSERT_TRUE(wallet->SetAddressBook(unused, "l", std::nullopt));
    EXPECT_TRUE(wallet->IsAddressUsed(used));
    EXPECT_FALSE(wallet->IsAddressUsed(unused));
    EXPECT_FALSE(wallet->IsAddressUsed(Foreign(3)));
    EXPECT_TRUE(wallet->IsScriptDestinationUsed(ScriptForDestination(used)));
    EXPECT_FALSE(wallet->IsScriptDestinationUsed(ScriptForDestination(unused)));
    // An OP_RETURN script has no destination to look up, so the answer is plainly false.
    EXPECT_FALSE(wallet->IsScriptDestinationUsed(CScript{} << OP_RETURN));
}

TEST_F(AddressBookTest, FindScriptUsage)
{
    using namespace wallet_addressbook_tests;
    const CScript s1{ScriptForDestination(Foreign(1))}, s2{ScriptForDestination(Foreign(2))}, s3{ScriptForDestination(Foreign(3))};
    // The scripts are placed so that indexes matter: this transaction pays s1 at 0 and s2 at 2,
    // with s3 between them, and the next one pays s2 at 1. The third pays just s3 and must not be
    // reported.
    const wallet::CWalletTx& both{AddPaying({s1, s3, s2}, 1)};
    const wallet::CWalletTx& one{AddPaying({s3, s2}, 2)};
    AddPaying({s3}, 3);

    LOCK(wallet->cs_wallet);
    int per_tx_calls{0};
    std::set<std::pair<Txid, uint32_t>> outputs;
    // The callback is a variant of nothing, a function per transaction and a function per output.
    // Naming the std::function type picks the alternative.
    const CWallet::ScriptUsageCallback per_tx{std::function<void(const wallet::CWalletTx&)>{[&](const wallet::CWalletTx&) { ++per_tx_calls; }}};
    const CWallet::ScriptUsageCallback per_output{std::function<void(const wallet::CWalletTx&, uint32_t)>{
        [&](const wallet::CWalletTx& wtx, uint32_t i) { outputs.emplace(wtx.GetHash(), i); }}};

    // Never paid: no transaction is looked at.
    EXPECT_FALSE(wallet->FindScriptUsage({s1, s2}, std::monostate{}));
    // Both scripts are paid by transactions in the map, yet the result is false with no call made:
    // the paid_to marks decide whether the walk takes place.
    EXPECT_FALSE(wallet->FindScriptUsage({s1, s2}, per_tx));
    EXPECT_EQ(per_tx_calls, 0);

    // One paid script of the set makes every given script count.
    wallet->m_address_book[Foreign(1)].paid_to = true;
    EXPECT_TRUE(wallet->FindScriptUsage({s1, s2}, std::monostate{}));
    EXPECT_TRUE(wallet->FindScriptUsage({s1, s2}, per_tx));
    // One call per matching transaction, not per output: the first transaction pays two of the
    // scripts but adds 1, the second adds 1, which makes 2.
    EXPECT_EQ(per_tx_calls, 2);
    EXPECT_TRUE(wallet->FindScriptUsage({s1, s2}, per_output));
    // Here every matching output is reported by its index: 0 and 2 in the first transaction, 1 in
    // the second.
    const std::set<std::pair<Txid, uint32_t>> expected{{both.GetHash(), 0}, {both.GetHash(), 2}, {one.GetHash(), 1}};
    EXPECT_EQ(outputs, expected);

    // A paid script that no transaction pays: false after the walk.
    wallet->m_address_book[Foreign(4)].paid_to = true;
    EXPECT_FALSE(wallet->FindScriptUsage({ScriptForDestination(Foreign(4))}, per_tx));
}

TEST_F(AddressBookTest, ReceiveRequests)
{
    using namespace wallet_addressbook_tests;
    const CTxDestination a{Foreign(1)}, b{Foreign(2)};
    LOCK(wallet->cs_wallet);
    wallet::WalletBatch batch{wallet->GetDatabase()};
    ASSERT_TRUE(wallet->SetAddressReceiveRequest(batch, b, "2", "b2"));
    ASSERT_TRUE(wallet->SetAddressReceiveRequest(batch, a, "9", "a9"));
    // This call takes no batch, yet its request is listed together with the two that were set
    // through one.
    wallet->LoadAddressReceiveRequest(a, "10", "a10");
    EXPECT_TRUE(HasDestData(b, "rr2"));
    // Ordered by address and then by id as text, not by time of insertion: "10" comes before "9",
    // and the requests of a come before b's although b's was set first.
    EXPECT_EQ(wallet->ListAddressReceiveRequests(), (std::vector<std::string>{"a10", "a9", "b2"}));

    // Refused record operations change nothing in memory.
    {
        // Two numbers for two operations: write 1 is the set for b and write 2 the erase for a.
        SQLiteWriteCounter refuse{{1, 2}};
        EXPECT_FALSE(wallet->SetAddressReceiveRequest(batch, b, "3", "b3"));
        EXPECT_FALSE(wallet->EraseAddressReceiveRequest(batch, a, "9"));
    }
    EXPECT_EQ(wallet->ListAddressReceiveRequests(), (std::vector<std::string>{"a10", "a9", "b2"}));

    ASSERT_TRUE(wallet->EraseAddressReceiveRequest(batch, b, "2"));
    EXPECT_FALSE(HasDestData(b, "rr2"));
    EXPECT_EQ(wallet->ListAddressReceiveRequests(), (std::vector<std::string>{"a10", "a9"}));
    // Erasing from an address without an entry leaves an empty one.
    ASSERT_TRUE(wallet->EraseAddressReceiveRequest(batch, Foreign(3), "1"));
    // Found with change allowed, since the entry left by the erase has no label.
    EXPECT_NE(wallet->FindAddressBookEntry(Foreign(3), true), nullptr);
}

TEST_F(AddressBookTest, LockedCoins)
{
    using namespace wallet_addressbook_tests;
    const COutPoint persistent{Txid::FromUint256(uint256{1}), 0}, memory_only{Txid::FromUint256(uint256{1}), 1},
        never{Txid::FromUint256(uint256{2}), 0};
    LOCK(wallet->cs_wallet);
    wallet::WalletBatch batch{wallet->GetDatabase()};
    {
        // Made without numbers, the counter refuses nothing and just counts.
        SQLiteWriteCounter writes;
        EXPECT_TRUE(wallet->LockCoin(persistent, &batch));
        // Locking a locked coin succeeds and writes its record again, hence two writes and not
        // one.
        EXPECT_TRUE(wallet->LockCoin(persistent, &batch));
        EXPECT_EQ(writes.Writes(), 2);
        // Without a batch the lock lives in memory, so the count stays at 2 and no record is found
        // afterwards.
        EXPECT_TRUE(wallet->LockCoin(memory_only));
        // Unlocking a coin that is not locked writes nothing.
        EXPECT_TRUE(wallet->UnlockCoin(never, &batch));
        EXPECT_EQ(writes.Writes(), 2);
    }
    EXPECT_TRUE(HasLockRecord(persistent));
    EXPECT_FALSE(HasLockRecord(memory_only));
    // Starts with an element in it to show that ListLockedCoins appends to the vector and does not
    // clear it. Callers that want a fresh list must clear it, as is done further down.
    std::vector<COutPoint> listed{never};
    wallet->ListLockedCoins(listed);
    EXPECT_EQ(listed, (std::vector<COutPoint>{never, persistent, memory_only}));
    EXPECT_TRUE(wallet->IsLockedCoin(memory_only));
    EXPECT_FALSE(wallet->IsLockedCoin(never));

    // A refused lock write leaves the coin unlocked; a refused unlock erase keeps it locked: memory
    // shows what a restart finds.
    {
        // Write 1 is the lock record for never and write 2 the erase for persistent, so each call
        // below meets one refusal.
        SQLiteWriteCounter refuse{{1, 2}};
        EXPECT_FALSE(wallet->LockCoin(never, &batch));
        EXPECT_FALSE(wallet->IsLockedCoin(never));
        EXPECT_FALSE(wallet->UnlockCoin(persistent, &batch));
        EXPECT_TRUE(wallet->IsLockedCoin(persistent));
    }
    EXPECT_FALSE(HasLockRecord(never));
    EXPECT_TRUE(HasLockRecord(persistent));
    // Repeats the lock and then the unlock with the store working again, which shows that the
    // refused calls left the coin in a usable state.
    ASSERT_TRUE(wallet->LockCoin(persistent, &batch));
    ASSERT_TRUE(wallet->UnlockCoin(persistent, &batch));
    EXPECT_FALSE(HasLockRecord(persistent));

    // Unlocking all erases every record, memory-only locks included; a coin whose erase failed stays
    // locked, the others are unlocked.
    ASSERT_TRUE(wallet->LockCoin(persistent, &batch));
    // Three coins are locked now: persistent, this one, and memory_only, which has been locked
    // since the start of the test.
    ASSERT_TRUE(wallet->LockCoin(never));
    {
        SQLiteWriteCounter writes{{1}};
        EXPECT_FALSE(wallet->UnlockAllCoins());
        // Three erases are attempted even though the first is refused, and the two memory-only
        // locks count although they have no record to erase.
        EXPECT_EQ(writes.Writes(), 3);
    }
    listed.clear();
    wallet->ListLockedCoins(listed);
    // Erasing goes in outpoint order, so the refused first erase was that of persistent. The
    // failure does not bring back the locks of the other two.
    EXPECT_EQ(listed, std::vector<COutPoint>{persistent});
    EXPECT_TRUE(HasLockRecord(persistent));
    ASSERT_TRUE(wallet->LockCoin(persistent, &batch));
    ASSERT_TRUE(wallet->LockCoin(never));
    {
        SQLiteWriteCounter writes;
        EXPECT_TRUE(wallet->UnlockAllCoins());
        // Two this time: memory_only was unlocked by the previous round and has not been locked
        // again.
        EXPECT_EQ(writes.Writes(), 2);
    }
    EXPECT_FALSE(HasLockRecord(persistent));
}
