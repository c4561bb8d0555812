// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <chain.h>
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <test/util/threads.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <test/util/walletdb.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/string.h>
#include <util/time.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wallet_txrecord_tests {
namespace {

using wallet::ChangeType;
using wallet::CWallet;
using wallet::CWalletTx;
using wallet::TxState;
using wallet::TxStateBlockConflicted;
using wallet::TxStateConfirmed;
using wallet::TxStateInactive;
using wallet::TxStateInMempool;

/** Resets the mock clock when the test ends. */
struct MockClock {
    // Runs as a destructor so that the clock is reset even when a failed ASSERT returns from the
    // test early; a mocked time left behind would reach later tests in the same process.
    ~MockClock() { SetMockTime(0); }
};

CScript ForeignScript(unsigned char fill)
{
    return ScriptForDestination(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, fill)}});
}

/** A transaction spending the outpoints into the scripts (1000 each); witness data on request. */
CTransactionRef MakeTx(const std::vector<COutPoint>& spends, const std::vector<CScript>& scripts, bool witness = false)
{
    // The inputs stay unsigned. The txid does not cover witness data, so the same arguments with
    // and without it give one txid and two different transactions.
    CMutableTransaction mtx;
    for (const COutPoint& outpoint : spends) mtx.vin.emplace_back(outpoint);
    for (const CScript& script : scripts) mtx.vout.emplace_back(1000, script);
    if (witness) {
        for (CTxIn& txin : mtx.vin) txin.scriptWitness.stack.push_back({1, 2, 3});
    }
    return MakeTransactionRef(std::move(mtx));
}

/** A coinbase paying the script. */
CTransactionRef MakeCoinbase(const CScript& script, unsigned char salt)
{
    CMutableTransaction mtx;
    // The null outpoint in a single input is what makes a transaction a coinbase. The salt goes
    // into the input script and thereby into the txid, so two coinbases paying one script can
    // differ.
    mtx.vin.emplace_back(COutPoint{});
    mtx.vin[0].scriptSig = CScript() << std::vector<unsigned char>{salt, 1} << OP_0;
    mtx.vout.emplace_back(5000, script);
    return MakeTransactionRef(std::move(mtx));
}

// The txid is a made-up value that no wallet transaction in these tests has, so the outpoint
// counts as someone else's coin. Reusing a fill makes two transactions compete for one coin; a new
// fill keeps them apart.
COutPoint Foreign(unsigned char fill, uint32_t n = 0) { return {Txid::FromUint256(uint256{fill}), n}; }

/** Polls for the file to hold at least lines lines; its lines then. */
std::vector<std::string> WaitForLines(const fs::path& file, size_t lines)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
    std::vector<std::string> read;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each round reads the file from the start, and a file that is not there yet gives no
        // lines. After the time limit the lines read last are returned, so the caller's comparison
        // fails with what was there instead of hanging.
        read.clear();
        std::ifstream in{file};
        for (std::string line; std::getline(in, line);) read.push_back(line);
        if (read.size() >= lines) break;
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    return read;
}

/**
 * A descriptor wallet on an in-process regtest chain, with receive managers for mldsa87, mldsa44 and
 * bech32 and a bech32 change manager, its last processed block at the tip, and its transaction signal
 * recorded.
 */
class TxRecordTest : public ::testing::Test
{
protected:
    SigningContextGuard signing;
    WalletTestNode node{/*blocks=*/5};
    WalletTestDir dir;
    // Built by MakeWallet, which uses node and dir, so both have to be declared above. Members are
    // destroyed in reverse order, so the wallet goes away before the chain and the directory it
    // works on.
    std::unique_ptr<CWallet> wallet{MakeWallet("w")};
    WalletTestManagers managers{*wallet};
    wallet::DescriptorScriptPubKeyMan& mldsa87{managers.Add(OutputType::MLDSA87, WalletTestRootKey(1))};
    wallet::DescriptorScriptPubKeyMan& mldsa44{managers.Add(OutputType::MLDSA44, WalletTestRootKey(1))};
    wallet::DescriptorScriptPubKeyMan& bech32{managers.Add(OutputType::BECH32, WalletTestRootKey(1))};
    // The same root key and output type as bech32, but internal: the wallet treats its scripts as
    // change.
    wallet::DescriptorScriptPubKeyMan& change{managers.Add(OutputType::BECH32, WalletTestRootKey(1), /*internal=*/true)};
    // Declared before the connection, which is therefore cut first on teardown, so the handler
    // never writes to a destroyed vector.
    std::vector<std::pair<Txid, ChangeType>> tx_events;
    boost::signals2::scoped_connection connection{wallet->NotifyTransactionChanged.connect(
        [this](const Txid& txid, ChangeType change_type) { tx_events.emplace_back(txid, change_type); })};

    std::unique_ptr<CWallet> MakeWallet(const std::string& name)
    {
        auto made{dir.MakeWallet(name, &node.Chain())};
        const CBlockIndex* tip{node.Tip()};
        LOCK(made->cs_wallet);
        // Depths are counted from the last processed block. With height -1 no conflict could be
        // marked, as ConflictsFollowTheDepthRule shows.
        made->SetLastBlockProcessedInMem(tip->nHeight, tip->GetBlockHash());
        return made;
    }

    /** The confirmed state of a transaction at index 1 of the active block at height. */
    TxStateConfirmed ConfirmedAt(int height) { return TxStateConfirmed{node.At(height)->GetBlockHash(), height, 1}; }

    /** The stored "tx" record's bytes, or none. */
    std::optional<std::string> StoredTx(const Txid& txid)
    {
        // Reads the database, not the wallet's memory. Compared with Serialized, it shows that the
        // record on disk kept up with the one in memory.
        const std::optional<DataStream> value{ReadWalletRecord(wallet->GetDatabase(), wallet::DBKeys::TX, txid)};
        if (!value) return std::nullopt;
        return WalletDbText(*value);
    }
    /** The bytes the record would be stored as now. */
    std::string Serialized(const Txid& txid)
    {
        LOCK(wallet->cs_wallet);
        DataStream stream;
        stream << *wallet->GetWalletTx(txid);
        return WalletDbText(stream);
    }

    const CWalletTx& Record(const Txid& txid)
    {
        LOCK(wallet->cs_wallet);
        const CWalletTx* wtx{wallet->GetWalletTx(txid)};
        Assert(wtx);
        // The reference outlives the lock and is good as long as the wallet keeps the record.
        return *wtx;
    }

    bool Sync(const CTransactionRef& tx, const wallet::TxSyncState& state)
    {
        LOCK(wallet->cs_wallet);
        return wallet->SyncTransaction(tx, state);
    }

    /** The last script of the manager's range, whose use makes it top up. */
    static CScript LastScript(const wallet::DescriptorScriptPubKeyMan& spkm, int32_t index)
    {
        // Asks for the scripts from index on; exactly one in return shows that index is the end of
        // the range. A range that has already grown fails the expectation.
        const auto scripts{spkm.GetScriptPubKeys(index)};
        EXPECT_EQ(scripts.size(), 1u);
        return *scripts.begin();
    }
};

} // namespace
} // namespace wallet_txrecord_tests

using wallet_txrecord_tests::TxRecordTest;

TEST_F(TxRecordTest, ReceivedPaymentInMempoolThenMined)
{
    using namespace wallet_txrecord_tests;
    // Index 2 is the last of each range of three, so paying it tops the range up.
    const CScript to_87{LastScript(mldsa87, 2)}, to_44{LastScript(mldsa44, 2)}, to_bech32{LastScript(bech32, 2)};
    const CScript to_change{LastScript(change, 2)};
    const size_t range_before{bech32.GetScriptPubKeys().size()};
    const CTransactionRef tx{MakeTx({Foreign(1)}, {to_87, ForeignScript(9), to_44, to_bech32, to_change})};
    const Txid txid{tx->GetHash()};

    // One pair per stored record. The block is zero while the transaction is in the mempool and
    // the block's hash once it is mined.
    std::vector<std::pair<CTransactionRef, uint256>> stored;
    boost::signals2::scoped_connection stored_connection{wallet::NotifyWalletTxStored.connect(
        [&](const CTransactionRef& stored_tx, const uint256& block) { stored.emplace_back(stored_tx, block); })};

    LogCapture log;
    ASSERT_TRUE(Sync(tx, TxStateInMempool{}));
    // The word after the txid tells the outcome: "new" here, "update" once the state changes, and
    // nothing when the same transaction comes again in the same state.
    EXPECT_TRUE(log.Contains("[w] AddToWallet " + txid.GetHex() + "  new InMempool"));
    EXPECT_EQ(StoredTx(txid), Serialized(txid));
    EXPECT_TRUE(Record(txid).InMempool());

    const TxStateConfirmed confirmed{ConfirmedAt(5)};
    ASSERT_TRUE(Sync(tx, confirmed));
    EXPECT_TRUE(log.Contains("[w] AddToWallet " + txid.GetHex() + "  update " + wallet::TxStateString(confirmed)));
    EXPECT_TRUE(Record(txid).isConfirmed());
    EXPECT_EQ(StoredTx(txid), Serialized(txid));
    EXPECT_EQ(tx_events, (std::vector<std::pair<Txid, ChangeType>>{{txid, ChangeType::NEW}, {txid, ChangeType::UPDATED}}));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].second, uint256::ZERO);
    EXPECT_EQ(stored[1].second, confirmed.confirmed_block_hash);

    LOCK(wallet->cs_wallet);
    // Every paid destination is marked; receive addresses get an entry, change addresses none.
    for (const CScript& script : {to_87, ForeignScript(9), to_44, to_bech32, to_change}) {
        CTxDestination dest;
        ASSERT_TRUE(ExtractDestination(script, dest));
        SCOPED_TRACE(EncodeAddress(dest));
        const wallet::CAddressBookData* entry{wallet->FindAddressBookEntry(dest, /*allow_change=*/true)};
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->paid_to);
        const bool receive{script == to_87 || script == to_44 || script == to_bech32};
        // The empty label and no label are different things: receive addresses get "", while the
        // foreign and the change address have an entry with the paid mark but neither label nor
        // purpose.
        EXPECT_EQ(entry->label, receive ? std::optional<std::string>{""} : std::nullopt);
        EXPECT_EQ(entry->purpose, receive ? std::optional{wallet::AddressPurpose::RECEIVE} : std::nullopt);
        EXPECT_EQ(ReadWalletRecordAs<std::string>(wallet->GetDatabase(), wallet::DBKeys::PURPOSE, EncodeAddress(dest)),
                  receive ? std::optional<std::string>{"receive"} : std::nullopt);
    }
    EXPECT_GT(bech32.GetScriptPubKeys().size(), range_before);
    // Indices 0 to 2 were there before. Paying index 2 uses it up, and three more after it bring
    // the end to 5. The lookup also has to find the manager, so the wallet has learnt the new
    // scripts.
    EXPECT_EQ(wallet->GetScriptPubKeyMansForScript(LastScript(mldsa87, 5)).size(), 1u);
}

TEST_F(TxRecordTest, UnchangedReAddStillAnnounces)
{
    using namespace wallet_txrecord_tests;
    const CTransactionRef tx{MakeTx({Foreign(1)}, {WalletTestManagers::AnyScript(bech32)})};
    const Txid txid{tx->GetHash()};
    ASSERT_NE(wallet->AddToWallet(tx, TxStateInMempool{}), nullptr);
    const std::optional<std::string> before{StoredTx(txid)};
    tx_events.clear();

    const fs::path out{dir.Path() / "notified"};
    wallet->m_notify_commands = {"echo %s >> '" + fs::PathToString(out) + "'"};
    LogCapture log;
    {
        // The block limits the count to the second add. Zero writes show that an unchanged record
        // is not stored again, although listeners are told and the notify command still runs.
        SQLiteWriteCounter writes;
        ASSERT_NE(wallet->AddToWallet(tx, TxStateInMempool{}), nullptr);
        EXPECT_EQ(writes.Writes(), 0);
    }
    EXPECT_TRUE(log.Contains("[w] AddToWallet " + txid.GetHex() + "   InMempool"));
    EXPECT_EQ(StoredTx(txid), before);
    EXPECT_EQ(tx_events, (std::vector<std::pair<Txid, ChangeType>>{{txid, ChangeType::UPDATED}}));
    // The command runs on its own thread, so the file may appear after AddToWallet has returned;
    // hence the polling.
    EXPECT_EQ(WaitForLines(out, 1), std::vector<std::string>{txid.GetHex()});
}

TEST_F(TxRecordTest, NotifyCommandWithoutAThreadIsDroppedAndTheRecordStays)
{
    using namespace wallet_txrecord_tests;
    const CTransactionRef tx{MakeTx({Foreign(1)}, {WalletTestManagers::AnyScript(bech32)})};
    const Txid txid{tx->GetHash()};
    const fs::path out{dir.Path() / "notified"};
    wallet->m_notify_commands = {"echo %s >> '" + fs::PathToString(out) + "'"};
    LogCapture log;
    {
        // Threads are refused just inside this block, while the command would be started. The
        // failure costs the notification alone: record, event and return value are as usual.
        NoNewThreads no_threads;
        ASSERT_NE(wallet->AddToWallet(tx, TxStateInMempool{}), nullptr);
    }
    EXPECT_EQ(StoredTx(txid), Serialized(txid));
    EXPECT_EQ(tx_events, (std::vector<std::pair<Txid, ChangeType>>{{txid, ChangeType::NEW}}));
    // The text after the colon is the system's message for EAGAIN, which is 11 on Linux. The
    // logged command is the final one, with %s already replaced by the txid.
    EXPECT_TRUE(log.Contains("[warning] Dropped -walletnotify command (cannot start a thread: Resource temporarily unavailable (11)): echo " +
                             txid.GetHex() + " >> '" + fs::PathToString(out) + "'\n"))
        << log.Text();
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(TxRecordTest, WitnessCopyReplacesWitnessLessOne)
{
    using namespace wallet_txrecord_tests;
    const CScript mine{WalletTestManagers::AnyScript(bech32)};
    const CTransactionRef bare{MakeTx({Foreign(1)}, {mine})};
    const CTransactionRef witnessed{MakeTx({Foreign(1)}, {mine}, /*witness=*/true)};
    // Witness data is not part of the txid, so both copies address the same record; otherwise the
    // steps below would add two.
    ASSERT_EQ(bare->GetHash(), witnessed->GetHash());

    struct Step {
        std::string name;
        CTransactionRef add;
        bool expect_update;
        bool expect_witness;
    };
    // The steps build on each other. The record starts without a witness, gains one in step two
    // and keeps it in step three, where the bare copy causes no update.
    const std::vector<Step> steps{
        {"witness-less first", bare, false, false},
        {"witness copy replaces it", witnessed, true, true},
        {"witness-less copy never replaces", bare, false, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        LogCapture log;
        ASSERT_NE(wallet->AddToWallet(step.add, TxStateInMempool{}), nullptr);
        EXPECT_EQ(log.Contains("  update InMempool"), step.expect_update);
        EXPECT_EQ(Record(bare->GetHash()).m_tx->HasWitness(), step.expect_witness);
        EXPECT_EQ(StoredTx(bare->GetHash()), Serialized(bare->GetHash()));
    }
}

TEST_F(TxRecordTest, InactiveCoinbaseAbandonsDescendants)
{
    using namespace wallet_txrecord_tests;
    const CScript mine{WalletTestManagers::AnyScript(bech32)};
    const CTransactionRef coinbase{MakeCoinbase(mine, 1)};
    const CTransactionRef child{MakeTx({{coinbase->GetHash(), 0}}, {mine, mine})};
    // The grandchild spends both outputs of the child: it is reached twice.
    const CTransactionRef grandchild{MakeTx({{child->GetHash(), 0}, {child->GetHash(), 1}}, {mine})};
    const CTransactionRef unrelated{MakeTx({Foreign(2)}, {mine})};
    ASSERT_NE(wallet->AddToWallet(coinbase, ConfirmedAt(5)), nullptr);
    for (const CTransactionRef& tx : {child, grandchild, unrelated}) ASSERT_NE(wallet->AddToWallet(tx, TxStateInMempool{}), nullptr);

    // Its block left the chain.
    ASSERT_NE(wallet->AddToWallet(coinbase, TxStateInactive{}), nullptr);
    // The coinbase was passed as TxStateInactive{} and comes out abandoned: a coinbase whose block
    // is gone cannot return to the mempool, and neither can spends of it. The change runs down
    // both generations and is written to the database.
    for (const CTransactionRef& tx : {coinbase, child, grandchild}) {
        SCOPED_TRACE(tx->GetHash().GetHex());
        EXPECT_TRUE(Record(tx->GetHash()).isAbandoned());
        EXPECT_EQ(StoredTx(tx->GetHash()), Serialized(tx->GetHash()));
    }
    EXPECT_TRUE(Record(unrelated->GetHash()).InMempool());
    LOCK(wallet->cs_wallet);
    EXPECT_FALSE(wallet->IsSpent({coinbase->GetHash(), 0}));
}

TEST_F(TxRecordTest, SmartTime)
{
    using namespace wallet_txrecord_tests;
    MockClock clock;
    const CScript mine{WalletTestManagers::AnyScript(bech32)};
    const int64_t block_time{node.At(5)->GetBlockTime()};
    int64_t block_max_time{0};
    // The rescan row expects the chain's maximum time for the block, which is asked for here and
    // may differ from the block's own time.
    ASSERT_TRUE(node.Chain().findBlock(node.At(5)->GetBlockHash(), interfaces::FoundBlock().maxTime(block_max_time)));
    // Arrivals 1000 s before the block's time: the block time is in the future for them.
    const int64_t base{block_time - 1000};

    // An entry whose time is 200 s ahead of the later arrivals.
    SetMockTime(base + 200);
    ASSERT_NE(wallet->AddToWallet(MakeTx({Foreign(1)}, {mine}), TxStateInMempool{}), nullptr);
    // Each case adds a record received at base; the newest earlier record then caps the next case.
    struct Case {
        std::string name;
        std::optional<int64_t> newer_entry; //!< a record received at this time just before the case's
        bool rescanning_old_block;
        bool unknown_block;
        int64_t expected;
    };
    // Counted from base, the block time is 1000. Row one: the newest earlier entry is at 200,
    // within 300 of the arrival, so 1000 is cut to 200. Row two: the entry at 400 is beyond 300
    // and is passed over; the next one back is row one's record at 0, so the result is 0. The
    // order of the rows therefore matters.
    const std::vector<Case> cases{
        {"block time capped by the entry 200 s ahead", std::nullopt, false, false, base + 200},
        {"an entry more than 300 s ahead is skipped; the next one caps", base + 400, false, false, base},
        {"old block during a rescan: its maximum time", std::nullopt, true, false, block_max_time},
        {"block unknown to the chain: received time", std::nullopt, false, true, base},
    };
    unsigned char fill{10};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.newer_entry) {
            SetMockTime(*c.newer_entry);
            ASSERT_NE(wallet->AddToWallet(MakeTx({Foreign(++fill)}, {mine}), TxStateInMempool{}), nullptr);
        }
        // Turns the clock back to base, also after an entry made at base + 400, so that each
        // case's record is received at the same moment.
        SetMockTime(base);
        const CTransactionRef tx{MakeTx({Foreign(++fill)}, {mine})};
        ASSERT_NE(wallet->AddToWallet(tx, TxStateInMempool{}), nullptr);
        LOCK(wallet->cs_wallet);
        CWalletTx& wtx{wallet->mapWallet.at(tx->GetHash())};
        // Set directly on the record, which was added as a mempool transaction: an add in a
        // confirmed state would compute and store the time itself, before the test could choose
        // the rescan flag.
        wtx.m_state = c.unknown_block ? TxState{TxStateConfirmed{uint256{0xee}, 5, 1}} : TxState{ConfirmedAt(5)};
        LogCapture log;
        EXPECT_EQ(wallet->ComputeTimeSmart(wtx, c.rescanning_old_block), c.expected);
        EXPECT_EQ(log.Contains("ComputeTimeSmart: found " + tx->GetHash().GetHex() + " in block " + uint256{0xee}.GetHex() + " not in index"), c.unknown_block);
    }

    // A block older than the arrival and the newest entry: a new confirmed record gets its time at once.
    SetMockTime(block_time + 100'000);
    const CWalletTx* added{wallet->AddToWallet(MakeTx({Foreign(99)}, {mine}), ConfirmedAt(5))};
    ASSERT_NE(added, nullptr);
    // The arrival is 100000 s after the block, and the entries made above lie at least 600 s
    // before it (block time - 1000 + 400), so neither moves the result away from the block's own
    // time.
    EXPECT_EQ(added->m_time_smart, static_cast<uint32_t>(block_time));
}

TEST_F(TxRecordTest, ConflictsFollowTheDepthRule)
{
    using namespace wallet_txrecord_tests;
    const CScript mine{WalletTestManagers::AnyScript(bech32)};
    const COutPoint shared_input{Foreign(1)};
    const CTransactionRef spend{MakeTx({shared_input, Foreign(2)}, {mine})};
    const CTransactionRef rival{MakeTx({shared_input}, {mine, mine})};
    const CTransactionRef child{MakeTx({{spend->GetHash(), 0}}, {mine})};
    for (const CTransactionRef& tx : {spend, rival, child}) ASSERT_NE(wallet->AddToWallet(tx, TxStateInMempool{}), nullptr);

    {
        LOCK(wallet->cs_wallet);
        const std::set<Txid> both{spend->GetHash(), rival->GetHash()};
        // GetConflicts includes the transaction that was asked about, GetTxConflicts leaves it
        // out. The child spends an output of spend but shares no input with another transaction,
        // so it has no conflicts; an unknown txid gives an empty set as well.
        EXPECT_EQ(wallet->GetConflicts(spend->GetHash()), both);
        EXPECT_EQ(wallet->GetConflicts(rival->GetHash()), both);
        EXPECT_EQ(wallet->GetTxConflicts(Record(spend->GetHash())), (std::set<Txid>{rival->GetHash()}));
        EXPECT_TRUE(wallet->GetConflicts(child->GetHash()).empty());
        EXPECT_TRUE(wallet->GetConflicts(Txid::FromUint256(uint256{5})).empty());
    }

    // Nothing processed yet: no depth can be told.
    WITH_LOCK(wallet->cs_wallet, wallet->SetLastBlockProcessedInMem(-1, uint256{}));
    wallet->MarkConflicted(node.At(5)->GetBlockHash(), 5, spend->GetHash());
    EXPECT_TRUE(Record(spend->GetHash()).InMempool());
    WITH_LOCK(wallet->cs_wallet, wallet->SetLastBlockProcessedInMem(5, node.At(5)->GetBlockHash()));

    // A foreign transaction in the last processed block spends the shared input: both wallet spenders
    // and the child are conflicted at depth -1; the foreign one is not recorded.
    const CTransactionRef foreign{MakeTx({shared_input}, {ForeignScript(7)})};
    LogCapture log;
    {
        SQLiteWriteCounter writes;
        // False, although three wallet records change: the result tells whether this transaction
        // was recorded. The child is reached as a descendant of spend, not through a shared input.
        EXPECT_FALSE(Sync(foreign, ConfirmedAt(5)));
        EXPECT_EQ(writes.Writes(), 3); // the three conflicted records
    }
    EXPECT_TRUE(log.Contains("Transaction " + foreign->GetHash().GetHex() + " (in block " + node.At(5)->GetBlockHash().GetHex() +
                             ") conflicts with wallet transaction " + spend->GetHash().GetHex() + " (both spend " +
                             shared_input.hash.GetHex() + ":0)"));
    EXPECT_FALSE(log.Contains("AddToWallet"));
    // Held to the end of the test. Record and Serialized take cs_wallet again inside, so this
    // relies on the mutex being recursive.
    LOCK(wallet->cs_wallet);
    EXPECT_EQ(wallet->GetWalletTx(foreign->GetHash()), nullptr);
    for (const CTransactionRef& tx : {spend, rival, child}) {
        SCOPED_TRACE(tx->GetHash().GetHex());
        const auto* conflict{Record(tx->GetHash()).state<TxStateBlockConflicted>()};
        ASSERT_NE(conflict, nullptr);
        EXPECT_EQ(conflict->conflicting_block_height, 5);
        // The conflicting block is at 5 and so is the last processed one: -(5 - 5 + 1) = -1.
        EXPECT_EQ(wallet->GetTxDepthInMainChain(Record(tx->GetHash())), -1);
        EXPECT_EQ(StoredTx(tx->GetHash()), Serialized(tx->GetHash()));
    }

    // A deeper conflicting block moves the mark; a shallower one does not.
    struct Case {
        std::string name;
        int height;
        int expected_height;
    };
    // With the last processed block at 5, height 3 means depth -(5 - 3 + 1) = -3, deeper than -1,
    // so the mark moves. Height 4 gives -2 and height 6 gives -(5 - 6 + 1) = 0, neither deeper
    // than -3, so 3 stays. Each row starts from the state the previous one left.
    const std::vector<Case> cases{
        {"deeper block", 3, 3},
        {"shallower block", 4, 3},
        {"block above the last processed one", 6, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The hash is made up from the height and belongs to no block of the chain; the height
        // passed in decides. The call names spend alone, so the child's mark moves because the
        // change is carried on to descendants.
        wallet->MarkConflicted(uint256{static_cast<uint8_t>(c.height)}, c.height, spend->GetHash());
        EXPECT_EQ(Record(child->GetHash()).state<TxStateBlockConflicted>()->conflicting_block_height, c.expected_height);
        EXPECT_EQ(Record(spend->GetHash()).state<TxStateBlockConflicted>()->conflicting_block_height, c.expected_height);
    }
}

TEST_F(TxRecordTest, IsSpentSkipsDeadSpenders)
{
    using namespace wallet_txrecord_tests;
    const CScript mine{WalletTestManagers::AnyScript(bech32)};
    // One output per row below; n moves on so that the spenders of one case do not count for the
    // next.
    const CTransactionRef parent{MakeTx({Foreign(1)}, {mine, mine, mine, mine})};
    ASSERT_NE(wallet->AddToWallet(parent, TxStateInMempool{}), nullptr);
    const Txid p{parent->GetHash()};

    struct Case {
        std::string name;
        std::vector<TxState> spender_states;
        bool mempool_conflicted;
        bool spent;
    };
    const std::vector<Case> cases{
        {"abandoned only", {TxStateInactive{true}}, false, false},
        {"block-conflicted only", {TxStateBlockConflicted{node.At(5)->GetBlockHash(), 5}}, false, false},
        {"mempool-conflicted only", {TxStateInMempool{}}, true, false},
        {"abandoned and a live spender", {TxStateInactive{true}, TxStateInMempool{}}, false, true},
    };
    uint32_t n{0};
    unsigned char salt{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const TxState& state : c.spender_states) {
            ++salt;
            const CTransactionRef spender{MakeTx({{p, n}, Foreign(salt + 100)}, {ForeignScript(salt)})};
            ASSERT_NE(wallet->AddToWallet(spender, state), nullptr);
            if (c.mempool_conflicted) {
                LOCK(wallet->cs_wallet);
                wallet->mapWallet.at(spender->GetHash()).m_mempool_conflicts.insert(Txid::FromUint256(uint256{9}));
            }
        }
        LOCK(wallet->cs_wallet);
        // A single live spender is enough: in the last row output 3 has an abandoned and a mempool
        // spender and reads as spent.
        EXPECT_EQ(wallet->IsSpent({p, n}), c.spent);
        ++n;
    }
    // The loop leaves n at 4, an outpoint that no row has spent.
    LOCK(wallet->cs_wallet);
    // An index entry whose record is gone is skipped; an unspent output is not spent.
    wallet->m_tx_spends.emplace(COutPoint{p, n}, Txid::FromUint256(uint256{77}));
    EXPECT_FALSE(wallet->IsSpent({p, n}));
    EXPECT_TRUE(wallet->HasWalletSpend(parent));
    EXPECT_FALSE(wallet->HasWalletSpend(MakeTx({Foreign(3)}, {mine})));
}

TEST_F(TxRecordTest, AvoidReuseMarksUsedAndResetsCaches)
{
    using namespace wallet_txrecord_tests;
    wallet->SetWalletFlag(wallet::WALLET_FLAG_AVOID_ADDRESS_REUSE);
    const CScript mine{WalletTestManagers::AnyScript(bech32)};
    const CTransactionRef paying{MakeTx({Foreign(1)}, {mine, ForeignScript(3)})};
    const CTransactionRef also_paying{MakeTx({Foreign(2)}, {mine})};
    const CTransactionRef other{MakeTx({Foreign(4)}, {WalletTestManagers::AnyScript(mldsa44)})};
    for (const CTransactionRef& tx : {paying, also_paying, other}) ASSERT_NE(wallet->AddToWallet(tx, TxStateInMempool{}), nullptr);
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(mine, dest));
    {
        LOCK(wallet->cs_wallet);
        for (auto& [txid, wtx] : wallet->mapWallet) {
            wtx.m_amount_cache[wallet::CREDIT].Set(2, 1000);
            wtx.m_cache_empty = false;
        }
    }

    // Spending output 0 marks the address used (memory and record) and resets every record paying to
    // it; spending the foreign output 1 marks nothing.
    const CTransactionRef spend{MakeTx({{paying->GetHash(), 0}, {paying->GetHash(), 1}}, {ForeignScript(5)})};
    ASSERT_NE(wallet->AddToWallet(spend, TxStateInMempool{}), nullptr);
    LOCK(wallet->cs_wallet);
    EXPECT_TRUE(wallet->IsAddressUsed(dest));
    EXPECT_EQ(ReadWalletRecordAs<std::string>(wallet->GetDatabase(), wallet::DBKeys::DESTDATA, EncodeAddress(dest), std::string{"used"}), "1");
    // The spend does not touch also_paying itself; that record is reset because it pays the same
    // address. The record of other pays another address and keeps its memo.
    EXPECT_TRUE(wallet->mapWallet.at(also_paying->GetHash()).m_cache_empty);
    EXPECT_FALSE(wallet->mapWallet.at(other->GetHash()).m_cache_empty);
    EXPECT_FALSE(wallet->IsAddressUsed(CTxDestination{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 3)}}}));

    // Clearing the mark erases the record.
    wallet::WalletBatch batch{wallet->GetDatabase()};
    std::set<CTxDestination> dests;
    // The address is named by a transaction and an output index, here output 0 of paying. Clearing
    // adds nothing to dests and removes the database record instead of writing another value to
    // it.
    wallet->SetSpentKeyState(batch, paying->GetHash(), 0, /*used=*/false, dests);
    EXPECT_FALSE(wallet->IsAddressUsed(dest));
    EXPECT_TRUE(dests.empty());
    EXPECT_FALSE(ReadWalletRecord(wallet->GetDatabase(), wallet::DBKeys::DESTDATA, EncodeAddress(dest), std::string{"used"}));
    EXPECT_FALSE(wallet->SetAddressUsed(batch, CNoDestination{}, true));
}

TEST_F(TxRecordTest, ForeignTransactionCostsNoWrite)
{
    using namespace wallet_txrecord_tests;
    const CTransactionRef foreign{MakeTx({Foreign(1)}, {ForeignScript(1), ForeignScript(2)})};
    LogCapture log;
    SQLiteWriteCounter writes;
    // Neither an input nor an output belongs to the wallet, and no recorded transaction shares the
    // input, so both sightings have to pass without a trace.
    EXPECT_FALSE(Sync(foreign, TxStateInMempool{}));
    EXPECT_FALSE(Sync(foreign, ConfirmedAt(5)));
    EXPECT_EQ(writes.Writes(), 0);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(tx_events.empty());
}

TEST_F(TxRecordTest, FailedWritesAndSpentCoinLocks)
{
    using namespace wallet_txrecord_tests;
    const CScript mine{WalletTestManagers::AnyScript(bech32)};
    const CTransactionRef tx{MakeTx({Foreign(1)}, {mine})};
    {
        LOCK(wallet->cs_wallet);
        wallet::WalletBatch batch{wallet->GetDatabase()};
        // Passing the batch stores the lock in the database too, so the add that spends this coin
        // has a lock record to erase.
        ASSERT_TRUE(wallet->LockCoin(Foreign(1), &batch));
    }
    {
        // Order position, lock erase, then the record itself is refused.
        SQLiteWriteCounter refuse{{3}};
        EXPECT_EQ(wallet->AddToWallet(tx, TxStateInMempool{}), nullptr);
    }
    EXPECT_TRUE(tx_events.empty());
    EXPECT_EQ(StoredTx(tx->GetHash()), std::nullopt);
    LOCK(wallet->cs_wallet);
    // The spent coin was unlocked and its lock record erased on the way; the record that could not be
    // stored is not kept in memory either, nor its spend of the coin.
    EXPECT_FALSE(wallet->IsLockedCoin(Foreign(1)));
    EXPECT_FALSE(ReadWalletRecord(wallet->GetDatabase(), wallet::DBKeys::LOCKED_UTXO, Foreign(1)));
    EXPECT_EQ(wallet->GetWalletTx(tx->GetHash()), nullptr);
    EXPECT_FALSE(wallet->IsSpent(Foreign(1)));
    // Stored once the store takes it again, for the spend that follows.
    ASSERT_NE(wallet->AddToWallet(tx, TxStateInMempool{}), nullptr);
    tx_events.clear();

    // A spend from the wallet whose record cannot be written fails the sync.
    const CTransactionRef spend{MakeTx({{tx->GetHash(), 0}}, {ForeignScript(2)})};
    try {
        // No coin spent here is locked, so no lock erase comes between the order position and the
        // record; refusing writes 1 and 2 covers both of them.
        SQLiteWriteCounter refuse{{1, 2}};
        // Where AddToWallet returned null, SyncTransaction throws: its false already means that
        // the transaction was not recorded because it is not the wallet's.
        wallet->SyncTransaction(spend, TxStateInMempool{});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DB error adding transaction to wallet, write failed");
    }
    EXPECT_TRUE(tx_events.empty());
}

TEST_F(TxRecordTest, LoadToWallet)
{
    using namespace wallet_txrecord_tests;
    const CScript mine{WalletTestManagers::AnyScript(bech32)};
    const CTransactionRef parent{MakeTx({Foreign(1)}, {mine})};
    const CTransactionRef child{MakeTx({{parent->GetHash(), 0}}, {mine})};
    LOCK(wallet->cs_wallet);
    // A refused fill fails the load and leaves nothing behind.
    EXPECT_FALSE(wallet->LoadToWallet(parent->GetHash(), [](CWalletTx&, bool) { return false; }));
    EXPECT_EQ(wallet->GetWalletTx(parent->GetHash()), nullptr);

    // A block-conflicted parent passes its conflict to the loaded child; states refresh from the chain.
    const uint256 block{node.At(4)->GetBlockHash()};
    // The callback fills in a record that was just inserted: transaction, state and order position
    // are set before it returns true. The height is left at -1, and the refresh turns it into 4
    // from the block hash.
    ASSERT_TRUE(wallet->LoadToWallet(parent->GetHash(), [&](CWalletTx& wtx, bool inserted) {
        EXPECT_TRUE(inserted);
        wtx.m_tx = parent;
        wtx.m_state = TxStateBlockConflicted{block, -1};
        wtx.m_order_pos = 0;
        return true;
    }));
    EXPECT_EQ(wallet->GetWalletTx(parent->GetHash())->state<TxStateBlockConflicted>()->conflicting_block_height, 4);
    // The parent has to be loaded first: the conflict is taken over from a parent that is already
    // in the wallet. The callback sets the child inactive, and the load replaces that.
    ASSERT_TRUE(wallet->LoadToWallet(child->GetHash(), [&](CWalletTx& wtx, bool) {
        wtx.m_tx = child;
        wtx.m_state = TxStateInactive{};
        wtx.m_order_pos = 1;
        return true;
    }));
    const CWalletTx* loaded{wallet->GetWalletTx(child->GetHash())};
    ASSERT_NE(loaded, nullptr);
    ASSERT_NE(loaded->state<TxStateBlockConflicted>(), nullptr);
    EXPECT_EQ(loaded->state<TxStateBlockConflicted>()->conflicting_block_hash, block);
    EXPECT_EQ(wallet->m_ordered_txs.size(), 2u);
    // Loading also registers the spend in the index, yet the parent's output does not read as
    // spent, since the child that spends it is conflicted.
    EXPECT_EQ(wallet->m_tx_spends.count(COutPoint{parent->GetHash(), 0}), 1u);
    EXPECT_FALSE(wallet->IsSpent({parent->GetHash(), 0}));
}

TEST(TxRecordNotify, CommandsThroughTheRealShell)
{
    using namespace wallet_txrecord_tests;
    SigningContextGuard signing;
    WalletTestNode node{/*blocks=*/2};
    WalletTestDir dir;
    const ::TempDir work{"tw_walletnotify"};
    const CTransactionRef tx{MakeTx({Foreign(1)}, {ForeignScript(1)})};
    const std::string hex{tx->GetHash().GetHex()};
    const CBlockIndex* block{node.At(2)};

    struct Case {
        std::string name;
        std::string shown; //!< the name as the shell prints it
    };
    // Names that a shell would act on if they reached it unquoted: a lone apostrophe opens a
    // string, the last two run touch. The empty name has to arrive as an empty argument, not
    // vanish.
    const std::vector<Case> cases{
        {"", ""},
        {"a'b", "a'b"},
        {"$(touch x)", "$(touch x)"},
        {"`touch y`;touch z", "`touch y`;touch z"},
    };
    int run{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out{work / ("out" + ToString(++run))};
        auto wallet{dir.MakeWallet(c.name, &node.Chain())};
        // Each placeholder twice: every occurrence is replaced.
        wallet->m_notify_commands = {"cd '" + fs::PathToString(work.path()) + "' && echo %s %b %h %w %s %b %h %w >> '" + fs::PathToString(out) + "'"};
        // AddToWallet records a transaction that has nothing to do with the wallet, which
        // SyncTransaction would have turned away. The two states give two runs of the command.
        ASSERT_NE(wallet->AddToWallet(tx, TxStateInMempool{}), nullptr);
        ASSERT_NE(wallet->AddToWallet(tx, TxStateConfirmed{block->GetBlockHash(), 2, 1}), nullptr);
        // For the empty name echo still prints the blank before the empty argument, so this text
        // ends in "-1 " and the expected line keeps that blank.
        const std::string unconfirmed{hex + " unconfirmed -1 " + c.shown};
        const std::string mined{hex + " " + block->GetBlockHash().GetHex() + " 2 " + c.shown};
        // The commands run on detached threads in either order.
        std::vector<std::string> lines{WaitForLines(out, 2)};
        std::sort(lines.begin(), lines.end());
        std::vector<std::string> expected{unconfirmed + " " + unconfirmed, mined + " " + mined};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lines, expected);
    }
    // Had a name been run as code, touch would have left one of these files in the work directory,
    // which the command changes into first.
    for (const char* name : {"x", "y", "z"}) EXPECT_FALSE(fs::exists(work / name)) << name;
}

TEST(TxRecordNotify, FormatNotifyCommand)
{
    using namespace wallet_txrecord_tests;
    const Txid txid{Txid::FromUint256(uint256{0xab})};
    const uint256 block{uint256{0xcd}};
    struct Case {
        std::string command;
        TxState state;
        std::string name;
        std::string expected;
    };
    // Inside single quotes an apostrophe is written by closing the quotes, adding it in double
    // quotes and opening them again: a'b becomes 'a'"'"'b'. A block-conflicted state holds a
    // height too, 7 here, but %h still gives -1, since that block does not contain the
    // transaction.
    const std::vector<Case> cases{
        {"n %s %b %h %w", TxStateInMempool{}, "", "n " + txid.GetHex() + " unconfirmed -1 ''"},
        {"%w%w", TxStateInactive{}, "a'b", "'a'\"'\"'b''a'\"'\"'b'"},
        {"%h %b", TxStateConfirmed{block, 7, 0}, "w", "7 " + block.GetHex()},
        {"%h", TxStateBlockConflicted{block, 7}, "w", "-1"},
        // The name comes last, so placeholders inside it stay as they are.
        {"%w", TxStateInMempool{}, "%s%h", "'%s%h'"},
        {"no placeholders", TxStateInMempool{}, "w", "no placeholders"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(wallet::FormatNotifyCommand(c.command, txid, c.state, c.name), c.expected);
    }
}

TEST_F(TxRecordTest, EquivalentSpendersShareMetadata)
{
    using namespace wallet_txrecord_tests;
    const CScript mine{WalletTestManagers::AnyScript(bech32)};
    // The same spend signed twice differs in its input script only; another spend of the input does not.
    CMutableTransaction first{*MakeTx({Foreign(1)}, {mine})};
    // Copied before the input script is set, so first stays bare. The input script is part of the
    // txid, so the two become separate records that are equivalent in the sense of IsEquivalentTo.
    CMutableTransaction resigned{first};
    resigned.vin[0].scriptSig = CScript() << std::vector<unsigned char>{7, 7};
    const CTransactionRef original{MakeTransactionRef(first)};
    const CTransactionRef equivalent{MakeTransactionRef(resigned)};
    const CTransactionRef different{MakeTx({Foreign(1)}, {mine, mine})};

    // The callback fills the metadata of the new record. The later spenders are added without one,
    // so whatever metadata they hold was copied.
    ASSERT_NE(wallet->AddToWallet(original, TxStateInMempool{}, [](CWalletTx& wtx, bool new_tx) {
        wtx.mapValue["comment"] = "rent";
        wtx.vOrderForm.emplace_back("Message", "paid");
        wtx.m_from_me = true;
        return new_tx;
    }), nullptr);
    ASSERT_NE(wallet->AddToWallet(equivalent, TxStateInMempool{}), nullptr);
    ASSERT_NE(wallet->AddToWallet(different, TxStateInMempool{}), nullptr);

    const CWalletTx& from{Record(original->GetHash())};
    const CWalletTx& copy{Record(equivalent->GetHash())};
    EXPECT_EQ(copy.mapValue, from.mapValue);
    EXPECT_EQ(copy.vOrderForm, from.vOrderForm);
    EXPECT_TRUE(copy.m_from_me);
    EXPECT_EQ(copy.m_time_smart, from.m_time_smart);
    // The order position belongs to each record and is not copied with the rest.
    EXPECT_NE(copy.m_order_pos, from.m_order_pos);
    EXPECT_TRUE(Record(different->GetHash()).mapValue.empty());
    EXPECT_FALSE(Record(different->GetHash()).m_from_me);
}

TEST_F(TxRecordTest, StateChangesReachEveryDescendantOnce)
{
    using namespace wallet_txrecord_tests;
    const CScript mine{WalletTestManagers::AnyScript(bech32)};
    // A diamond: top -> left, right -> bottom (which spends both).
    const CTransactionRef top{MakeTx({Foreign(1)}, {mine, mine})};
    const CTransactionRef left{MakeTx({{top->GetHash(), 0}}, {mine})};
    const CTransactionRef right{MakeTx({{top->GetHash(), 1}}, {mine})};
    const CTransactionRef bottom{MakeTx({{left->GetHash(), 0}, {right->GetHash(), 0}}, {mine})};
    for (const CTransactionRef& tx : {top, left, right, bottom}) ASSERT_NE(wallet->AddToWallet(tx, TxStateInMempool{}), nullptr);
    // Which side has the smaller txid cannot be told from the code, so the expected order is
    // worked out at run time.
    const Txid first_side{std::min(left->GetHash(), right->GetHash())};
    const Txid second_side{std::max(left->GetHash(), right->GetHash())};

    struct Case {
        std::string name;
        std::set<Txid> unchanged; //!< records the state function leaves alone
        std::vector<Txid> visits;
    };
    // Pending records go smallest txid first: once the first side changed, the bottom waits beside the
    // second side.
    const Txid bottom_id{bottom->GetHash()};
    const std::vector<Txid> after_first_side{std::min(second_side, bottom_id), std::max(second_side, bottom_id)};
    // In row two the unchanged first side is not followed, so the bottom becomes pending after the
    // second side has changed. In row one it is pending after the first side; if its txid is the
    // smaller, it is visited before the second side and not again afterwards, so four visits are
    // expected either way.
    const std::vector<Case> cases{
        {"all change", {}, {top->GetHash(), first_side, after_first_side[0], after_first_side[1]}},
        {"first side unchanged: the second still reaches the bottom", {first_side}, {top->GetHash(), first_side, second_side, bottom_id}},
        {"both sides unchanged: the walk ends there", {first_side, second_side}, {top->GetHash(), first_side, second_side}},
        {"top unchanged", {top->GetHash()}, {top->GetHash()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tx_events.clear();
        std::vector<Txid> visits;
        LOCK(wallet->cs_wallet);
        wallet->RecursiveUpdateTxState(top->GetHash(), [&](CWalletTx& wtx) {
            visits.push_back(wtx.GetHash());
            // The return value steers the walk: UNCHANGED stops it at this record, with no event.
            // The first row already leaves the records abandoned; later rows still go on, because
            // the function reports a change, not because the state differs.
            if (c.unchanged.count(wtx.GetHash())) return CWallet::TxUpdate::UNCHANGED;
            wtx.m_state = TxStateInactive{/*abandoned=*/true};
            return CWallet::TxUpdate::CHANGED_NOTIFY;
        });
        EXPECT_EQ(visits, c.visits);
        std::vector<std::pair<Txid, ChangeType>> expected_events;
        for (const Txid& txid : c.visits) {
            if (c.unchanged.count(txid) == 0) {
                expected_events.emplace_back(txid, ChangeType::UPDATED);
                EXPECT_EQ(StoredTx(txid), Serialized(txid));
            }
        }
        EXPECT_EQ(tx_events, expected_events);
    }
}
