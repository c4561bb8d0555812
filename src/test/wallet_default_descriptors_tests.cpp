// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/util/exception_text.h>
#include <test/util/fake_signer.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/wallet.h>
#include <test/util/wallet_storage.h>
#include <test/util/walletdb.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace wallet_default_descriptors_tests {
namespace {

using wallet::CWallet;
using wallet::DescriptorScriptPubKeyMan;
using wallet::ScriptPubKeyMan;

//! (type, internal) of every default manager, in the order they are made.
const std::vector<std::pair<OutputType, bool>> DEFAULT_SLOTS{
    {OutputType::MLDSA87, false}, {OutputType::MLDSA44, false}, {OutputType::BECH32, false},
    {OutputType::MLDSA87, true}, {OutputType::MLDSA44, true}, {OutputType::BECH32, true},
};

// Each call derives a master key from fresh random bytes, so no key repeats between tests.
// Expected texts therefore have to be built from the same root object and cannot be fixed strings.
CExtKey RandomRoot()
{
    const CKey seed{GenerateRandomKey()};
    CExtKey root;
    root.FromSeed(std::as_bytes(std::span{seed.begin(), seed.end()}));
    return root;
}

//! The label of the script's address book entry, checked to be a receive entry; none without one.
std::optional<std::string> ReceiveLabel(const CWallet& w, const CScript& script) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet)
{
    CTxDestination dest;
    // A script without an address, such as a bare multisig, ends here with nullopt. An entry whose
    // label is empty still returns "", so callers can tell "no entry" from "empty label".
    if (!ExtractDestination(script, dest)) return std::nullopt;
    const wallet::CAddressBookData* entry{w.FindAddressBookEntry(dest)};
    if (entry == nullptr) return std::nullopt;
    // This check is non-fatal: a wrong purpose fails the test, but the label is still returned for
    // the caller to compare.
    EXPECT_EQ(entry->purpose, wallet::AddressPurpose::RECEIVE);
    return entry->label;
}

UniValue Array(const std::vector<std::string>& texts)
{
    UniValue array{UniValue::VARR};
    for (const std::string& text : texts) array.push_back(text);
    return array;
}

// Gives the public form of the descriptor. The text carries a '#' checksum suffix, so callers that
// compare it with a descriptor they wrote themselves cut it at '#' first.
std::string DescriptorText(const DescriptorScriptPubKeyMan& spkm)
{
    std::string text;
    EXPECT_TRUE(spkm.GetDescriptorString(text, /*priv=*/false));
    return text;
}

// Private keys written in the text end up in keys, which the caller later hands to
// AddWalletDescriptor. The text must yield exactly one descriptor; on a parse failure the parser's
// message is shown with the failed check and the result is null.
std::unique_ptr<Descriptor> Parse(const std::string& text, FlatSigningProvider& keys)
{
    std::string error;
    auto parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
    EXPECT_EQ(parsed.size(), 1U) << error;
    return parsed.empty() ? nullptr : std::move(parsed.front());
}

// The text has to parse, because the id is hashed from the parsed descriptor. The id is set by
// hand here and is what tests later use to look up the manager and its record. Range and creation
// time keep their defaults until a caller sets them.
wallet::WalletDescriptor MakeWalletDescriptor(const std::string& text, FlatSigningProvider& keys)
{
    wallet::WalletDescriptor desc;
    desc.descriptor = Parse(text, keys);
    desc.id = DescriptorIdHash(*desc.descriptor);
    return desc;
}

/** The active manager of every (type, side). */
std::map<std::pair<OutputType, bool>, ScriptPubKeyMan*> ActiveSlots(const CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // A slot without a manager is left out instead of being stored as null, so the size of the map
    // is the number of active slots and two maps compare equal only if the same managers fill the
    // same slots.
    std::map<std::pair<OutputType, bool>, ScriptPubKeyMan*> slots;
    for (const bool internal : {false, true}) {
        for (const OutputType type : {OutputType::LEGACY, OutputType::BECH32, OutputType::BECH32M, OutputType::MLDSA87, OutputType::MLDSA44}) {
            if (ScriptPubKeyMan* m{wallet.GetScriptPubKeyMan(type, internal)}) slots[{type, internal}] = m;
        }
    }
    return slots;
}

// Base fixture for wallets in a temporary directory. The signing context is declared first, so it
// is built before the directory and destroyed after it. Wallets are locals of the test bodies and
// are gone before either member is torn down.
class DefaultDescriptorsTest : public ::testing::Test
{
protected:
    std::unique_ptr<CWallet> NewWallet(const std::string& name, uint64_t flags)
    {
        std::unique_ptr<CWallet> w{dir.MakeWallet(name)};
        if (w) {
            w->InitWalletFlags(flags);
            // A keypool of two keeps derivation short and fixes the counts the tests rely on: a
            // ranged manager that is topped up by default holds exactly 2 scripts.
            w->m_keypool_size = 2;
        }
        return w;
    }

    SigningContextGuard signing;
    WalletTestDir dir;
};

// Runs the default setup on an empty wallet and checks it from three sides: the log for the order,
// the wallet's memory for the managers, and the database for the records.
TEST_F(DefaultDescriptorsTest, NewWalletGetsSixActiveManagersFromOneSeedInOrder)
{
    std::unique_ptr<CWallet> wallet{NewWallet("w", wallet::WALLET_FLAG_DESCRIPTORS)};
    ASSERT_TRUE(wallet);
    LOCK(wallet->cs_wallet);
    // The capture has to exist before the setup call, since the activation order is read back from
    // the lines logged during it.
    LogCapture log;
    wallet->SetupDescriptorScriptPubKeyMans();

    // Made and activated in the slot order.
    std::vector<std::string> activations;
    for (const std::string& line : log.lines) {
        const size_t at{line.find("Setting spkMan to active")};
        // Cutting at ", type = " drops the start of the line, leaving only the type and side,
        // which can be compared with fixed text.
        if (at != std::string::npos) activations.push_back(line.substr(line.find(", type = ")));
    }
    std::vector<std::string> expected;
    for (const auto& [type, internal] : DEFAULT_SLOTS) {
        // The trailing newline is part of the expected text because captured lines keep theirs.
        // Comparing whole vectors afterwards checks the count and the order together.
        expected.push_back(strprintf(", type = %s, internal = %s\n", FormatOutputType(type), internal ? "true" : "false"));
    }
    EXPECT_EQ(activations, expected);

    std::set<ScriptPubKeyMan*> distinct;
    std::set<std::string> origins;
    for (const auto& [type, internal] : DEFAULT_SLOTS) {
        auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(wallet->GetScriptPubKeyMan(type, internal))};
        ASSERT_NE(spkm, nullptr);
        distinct.insert(spkm);
        EXPECT_EQ(wallet->IsInternalScriptPubKeyMan(spkm), internal);
        EXPECT_TRUE(spkm->HavePrivateKeys());
        // The origin fingerprint names the one master key they all come from.
        const std::string text{DescriptorText(*spkm)};
        // Takes the 8 hex digits after '[': from "wpkh([01234567/84h/..." it takes "01234567". Six
        // managers adding the same value leave one element in the set.
        origins.insert(text.substr(text.find('[') + 1, 8));
        // The active record is keyed by side and by the type as a single byte, and its value is
        // the manager's id. This shows that the active choice was written to disk as well as held
        // in memory.
        const auto stored{ReadWalletRecordAs<uint256>(wallet->GetDatabase(), internal ? wallet::DBKeys::ACTIVEINTERNALSPK : wallet::DBKeys::ACTIVEEXTERNALSPK,
                                                      static_cast<uint8_t>(type))};
        EXPECT_EQ(stored, spkm->GetID());
        // Every script handed out is found through the wallet.
        const auto scripts{spkm->GetScriptPubKeys()};
        // Two scripts per manager follow from the keypool size set in NewWallet.
        EXPECT_EQ(scripts.size(), 2U);
        for (const CScript& script : scripts) EXPECT_EQ(wallet->GetScriptPubKeyMansForScript(script), (std::set<ScriptPubKeyMan*>{spkm}));
    }
    EXPECT_EQ(distinct.size(), 6U);
    EXPECT_EQ(origins.size(), 1U);
    // Equality with the set built from the slots also rules out a seventh manager that exists but
    // is not active anywhere.
    EXPECT_EQ(wallet->GetAllScriptPubKeyMans(), distinct);
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::LEGACY, false), nullptr);
    EXPECT_EQ(wallet->GetScriptPubKeyMan(OutputType::LEGACY, true), nullptr);
    EXPECT_TRUE(wallet->IsHD());
    EXPECT_TRUE(wallet->CanGetAddresses(false));
    EXPECT_TRUE(wallet->CanGetAddresses(true));
    EXPECT_LT(wallet->m_birth_time.load(), std::numeric_limits<int64_t>::max());

    // Each of the six managers stores one descriptor and one key, and three types on two sides
    // give three active records per side. That makes 18 records, a number that matters for the
    // failing write in the next test.
    const auto records{WalletRecordTypeCounts(wallet->GetDatabase())};
    EXPECT_EQ(records.at(wallet::DBKeys::WALLETDESCRIPTOR), 6);
    EXPECT_EQ(records.at(wallet::DBKeys::WALLETDESCRIPTORKEY), 6);
    EXPECT_EQ(records.at(wallet::DBKeys::ACTIVEEXTERNALSPK), 3);
    EXPECT_EQ(records.at(wallet::DBKeys::ACTIVEINTERNALSPK), 3);
}

// Runs the setup a second time on a wallet that already has its six managers, makes one database
// call fail, and checks that memory and records return to what they were before that second run.
TEST_F(DefaultDescriptorsTest, FailedSetupTransactionDropsItsManagersAndRestoresTheActiveOnes)
{
    struct Case {
        std::string name;
        wallet::SQLiteTestPoint point;
        int fail_at; //!< the how-many-th call at that point fails
        // When empty, the message is not compared; the test then only requires that something was
        // thrown.
        std::string error;
    };
    // One full setup leaves 18 descriptor, key and active records, so failing the ninth write
    // stops it partway, with some records of the new managers already written inside the
    // transaction.
    const std::vector<Case> cases{
        {"begin", wallet::SQLiteTestPoint::TXN_BEGIN, 1, "Error: cannot process db transaction for descriptors setup"},
        {"commit", wallet::SQLiteTestPoint::TXN_COMMIT, 1, "Error: cannot process db transaction for descriptors setup"},
        {"a write", wallet::SQLiteTestPoint::WRITE, 9, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CWallet> wallet{NewWallet(c.name, wallet::WALLET_FLAG_DESCRIPTORS)};
        ASSERT_TRUE(wallet);
        LOCK(wallet->cs_wallet);
        // This first run succeeds and fills all slots. Without it there would be no earlier active
        // managers for the failed run to displace, and restoring them could not be observed.
        wallet->SetupDescriptorScriptPubKeyMans();
        const auto active_before{ActiveSlots(*wallet)};
        const auto managers_before{wallet->GetAllScriptPubKeyMans()};
        const auto records_before{ReadAllWalletDbRecords(wallet->GetDatabase()).records};

        // At the commit, the scripts the new managers announced are noted to check they are forgotten.
        std::vector<CScript> announced;
        int calls{0};
        std::string error;
        {
            // Returning true makes the database call fail. The hook lives only in this block, so
            // the reads that follow run without it.
            ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint point) {
                if (point != c.point) return false;
                if (point == wallet::SQLiteTestPoint::TXN_COMMIT) {
                    LOCK(wallet->cs_wallet);
                    // By commit time the new managers are already active in memory, so those not
                    // in managers_before are the new ones. One script from each is enough to test
                    // later whether the wallet still links it to a manager.
                    for (ScriptPubKeyMan* m : wallet->GetActiveScriptPubKeyMans()) {
                        if (!managers_before.contains(m)) announced.push_back(*m->GetScriptPubKeys().begin());
                    }
                }
                // Only calls at the case's own point reach this count, and just the one that
                // equals fail_at fails; calls before and after it go through.
                return ++calls == c.fail_at;
            }};
            error = ExceptionText([&] {
                LOCK(wallet->cs_wallet); // recursive: held by the test already
                wallet->SetupDescriptorScriptPubKeyMans();
            });
        }
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_FALSE(error.empty());
        // These are sets and maps of pointers, so the very same manager objects must be back in
        // place, not merely equal ones.
        EXPECT_EQ(wallet->GetAllScriptPubKeyMans(), managers_before);
        EXPECT_EQ(ActiveSlots(*wallet), active_before);
        EXPECT_EQ(ReadAllWalletDbRecords(wallet->GetDatabase()).records, records_before);
        if (c.point == wallet::SQLiteTestPoint::TXN_COMMIT) {
            // All six new managers must have been seen at the commit; otherwise the loop below
            // would pass by having nothing to check. In the other cases the list is empty and that
            // loop does nothing.
            EXPECT_EQ(announced.size(), 6U);
        }
        for (const CScript& script : announced) EXPECT_TRUE(wallet->GetScriptPubKeyMansForScript(script).empty());
    }
}

/** What the wallet holds in memory of its descriptors: each manager's range, next index, creation
 *  time, keys and scripts; the active slots; the address book's labels; the managers each of the
 *  given scripts belongs to. */
struct HeldDescriptors {
    // Tuple order: range start, range end, next index, creation time, whether private keys are
    // held, scripts. Managers are identified by id and not by pointer, because snapshots of
    // different wallet objects are compared with each other.
    std::map<uint256, std::tuple<int32_t, int32_t, int32_t, int64_t, bool, std::set<CScript>>> managers;
    std::map<std::pair<OutputType, bool>, uint256> active;
    // The label is optional, so an address book entry without a label differs from one whose label
    // is the empty string.
    std::map<std::string, std::optional<std::string>> labels;
    std::map<CScript, std::set<uint256>> owners;
    // The defaulted comparison covers every member, so a field added to this struct takes part in
    // the checks without further work.
    bool operator==(const HeldDescriptors&) const = default;
};

HeldDescriptors Held(const CWallet& wallet, const std::set<CScript>& scripts) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    HeldDescriptors held;
    for (ScriptPubKeyMan* m : wallet.GetAllScriptPubKeyMans()) {
        // Assert stops the run if a manager is not a descriptor manager, so this may only be used
        // on descriptor wallets.
        const auto& spkm{*Assert(dynamic_cast<DescriptorScriptPubKeyMan*>(m))};
        const wallet::WalletDescriptor desc{WITH_LOCK(spkm.cs_key_manager, return spkm.GetWalletDescriptor())};
        const auto owned{spkm.GetScriptPubKeys()};
        held.managers[spkm.GetID()] = {desc.range_start, desc.range_end, desc.next_index, desc.creation_time, spkm.HavePrivateKeys(),
                                       std::set<CScript>(owned.begin(), owned.end())};
    }
    for (const auto& [slot, m] : ActiveSlots(wallet)) held.active[slot] = m->GetID();
    for (const auto& [dest, entry] : wallet.m_address_book) held.labels[EncodeAddress(dest)] = entry.label;
    for (const CScript& script : scripts) {
        // The map entry is created inside the loop, so a script that no manager owns leaves no
        // key. A snapshot taken before the descriptor was added and one taken after a clean
        // rollback therefore compare equal.
        for (const ScriptPubKeyMan* m : wallet.GetScriptPubKeyMansForScript(script)) held.owners[script].insert(m->GetID());
    }
    return held;
}

using RecordSet = std::set<std::pair<std::string, std::string>>;
RecordSet RecordsOf(wallet::WalletDatabase& db)
{
    const WalletDbRecords read{ReadAllWalletDbRecords(db)};
    // A read that broke off would return too few records, and a comparison based on it would mean
    // nothing, so it fails the test here.
    EXPECT_FALSE(read.failed);
    RecordSet records;
    for (const auto& [key, value] : read.records) records.emplace(key, value);
    return records;
}

// Compares whole key and value pairs. If a record changes from (k, 1) to (k, 2), the result of
// after minus before is (k, 2), so updates show up like additions. Pairs found only in b are not
// reported. Both inputs must be sorted, which std::set ensures.
RecordSet Minus(const RecordSet& a, const RecordSet& b)
{
    RecordSet out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

// Each case first runs without a failure to learn the complete result and the number of writes. It
// is then repeated on fresh wallets with a different database call failing each time, and each
// outcome must equal either the complete result or the starting state.
TEST_F(DefaultDescriptorsTest, AnAddedDescriptorIsStoredWholeOrNotAtAll)
{
    // Fixed key bytes give the same descriptors, ids and scripts in every run.
    const std::vector<std::byte> seed(32, std::byte{0x4e});
    CExtKey root;
    root.FromSeed(seed);
    const std::string xprv{EncodeExtendedKey(root)};
    CKey single_key;
    single_key.SetSecret(std::vector<unsigned char>(32, 0x4f), true);

    using Activation = CWallet::DescriptorActivation;
    struct Case {
        std::string name;
        std::string text;
        int32_t range_end; //!< 0: not ranged
        std::string label;
        Activation activation;
        //! Added before, in full, with this range end (0: nothing before).
        int32_t stored_range_end;
    };
    // In the third case the range end 2 is stored first and the measured call raises it to 5 while
    // the manager stays active. In the fourth it goes from 2 to 3 and the same call takes the
    // manager out of its active slot.
    const std::vector<Case> cases{
        {"a labelled single key", "wpkh(" + EncodeSecret(single_key) + ")", 0, "label", Activation::UNCHANGED, 0},
        {"a new range made active", "wpkh(" + xprv + "/84h/0/*)", 3, "", Activation::ACTIVE, 0},
        {"a stored range widened, still active", "wpkh(" + xprv + "/84h/1/*)", 5, "", Activation::ACTIVE, 2},
        {"a stored active range made inactive", "mldsa(" + xprv + "/44h/2/*)", 3, "", Activation::INACTIVE, 2},
    };
    // Counts across all cases, so the prepared wallets are named w0, w1 and so on and never share
    // a name in the fixture's directory.
    int wallets{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        /** A wallet with what the case starts from; the records and memory it then holds. */
        const auto prepare{[&](std::unique_ptr<CWallet>& wallet, FlatSigningProvider& keys, wallet::WalletDescriptor& desc) {
            wallet = NewWallet(strprintf("w%d", wallets++), wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET);
            // A fatal assertion in a lambda leaves only the lambda. The callers therefore check
            // ASSERT_NO_FATAL_FAILURE right after prepare before they touch the wallet.
            ASSERT_TRUE(wallet);
            desc = MakeWalletDescriptor(c.text, keys);
            // A constant creation time keeps the stored records identical between wallets, which
            // the record comparisons depend on.
            desc.creation_time = 1'600'000'000;
            if (c.stored_range_end > 0) {
                // The copy is taken before the final range end is set, so the earlier state
                // differs from the measured descriptor in its range only. It is always added as
                // active, which is what gives the last case something to deactivate.
                wallet::WalletDescriptor before{desc};
                before.range_end = c.stored_range_end;
                LOCK(wallet->cs_wallet);
                ASSERT_NE(wallet->AddWalletDescriptor(before, keys, "", false, Activation::ACTIVE), nullptr);
            }
            desc.range_end = c.range_end;
        }};

        // The whole of it, from a run without a failure.
        std::unique_ptr<CWallet> whole;
        FlatSigningProvider keys;
        wallet::WalletDescriptor desc;
        prepare(whole, keys, desc);
        ASSERT_NO_FATAL_FAILURE();
        const RecordSet before_whole{RecordsOf(whole->GetDatabase())};
        int writes{0};
        {
            // The counter covers only the measured call, so writes made by prepare are not
            // included and the numbers match those the failing runs count.
            const SQLiteWriteCounter counter;
            LOCK(whole->cs_wallet);
            ASSERT_NE(whole->AddWalletDescriptor(desc, keys, c.label, false, c.activation), nullptr);
            writes = counter.Writes();
        }
        const RecordSet added{Minus(RecordsOf(whole->GetDatabase()), before_whole)};
        // A case that wrote nothing would make the whole-or-nothing checks pass without meaning.
        ASSERT_FALSE(added.empty());
        // The scripts of the complete result are also looked up in the failing runs, where a
        // rollback must leave them without an owner unless the earlier range already covered them.
        std::set<CScript> scripts;
        for (const CScript& script : Assert(WITH_LOCK(whole->cs_wallet, return whole->GetScriptPubKeyManById(desc.id)))->GetScriptPubKeys()) {
            scripts.insert(script);
        }
        const HeldDescriptors held_whole{WITH_LOCK(whole->cs_wallet, return Held(*whole, scripts))};

        // Each write failing in turn, and the transaction failing to begin or to commit.
        std::vector<std::pair<wallet::SQLiteTestPoint, int>> failures{{wallet::SQLiteTestPoint::TXN_BEGIN, 1},
                                                                      {wallet::SQLiteTestPoint::TXN_COMMIT, 1}};
        // With 3 writes, for example, this gives five failing runs: begin, commit, and writes 1, 2
        // and 3, each on its own wallet.
        for (int n = 1; n <= writes; ++n) failures.emplace_back(wallet::SQLiteTestPoint::WRITE, n);
        for (const auto& failure : failures) {
            const wallet::SQLiteTestPoint point{failure.first};
            const int fail_at{failure.second};
            SCOPED_TRACE(strprintf("failing call %d at point %d", fail_at, static_cast<int>(point)));
            std::unique_ptr<CWallet> wallet;
            prepare(wallet, keys, desc);
            ASSERT_NO_FATAL_FAILURE();
            LOCK(wallet->cs_wallet);
            const RecordSet before{RecordsOf(wallet->GetDatabase())};
            // Proves that this wallet starts out exactly like the one from the complete run; only
            // then can added and held_whole serve as the expected outcome here.
            EXPECT_EQ(before, before_whole);
            const HeldDescriptors held_before{Held(*wallet, scripts)};
            int calls{0};
            DescriptorScriptPubKeyMan* result{nullptr};
            {
                // The short-circuit counts only calls at the chosen point, so exactly one call
                // fails. The hook is installed after prepare, which must succeed.
                const ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint p) { return p == point && ++calls == fail_at; }};
                // A failure may show as a null result or as a runtime_error. Both leave result
                // null and are judged alike below; an exception of another type would escape and
                // fail the test.
                try {
                    result = wallet->AddWalletDescriptor(desc, keys, c.label, false, c.activation);
                } catch (const std::runtime_error&) {
                }
            }
            if (result) {
                // Only a write whose outcome a later write makes good may fail and leave it whole.
                EXPECT_EQ(Minus(RecordsOf(wallet->GetDatabase()), before), added);
                EXPECT_EQ(Held(*wallet, scripts), held_whole);
            } else {
                EXPECT_EQ(RecordsOf(wallet->GetDatabase()), before);
                EXPECT_EQ(Held(*wallet, scripts), held_before);
            }
        }
    }
}

// Adds a simulated signing device to the fixture. Tests set its getdescriptors reply themselves,
// and must do so before they call the setup.
class ExternalSignerSetupTest : public DefaultDescriptorsTest
{
protected:
    //! A wpkh account of a new device key: receive or change branch.
    static std::string Account(const CExtKey& root, bool internal)
    {
        // The extended public key is written without an origin, so the text equals what the
        // manager reports once the checksum is cut off.
        return "wpkh(" + EncodeExtendedPubKey(root.ToExtPubKey()) + (internal ? "/1/*)" : "/0/*)");
    }

    std::unique_ptr<CWallet> SignerWallet(const std::string& name)
    {
        UniValue device{UniValue::VOBJ};
        device.pushKV("fingerprint", "00000001");
        UniValue devices{UniValue::VARR};
        devices.push_back(device);
        // The setting points the wallet at the fake's command, and the enumerate reply offers a
        // single device.
        settings.Force("-signer", fake.Command());
        fake.ReplyJson("enumerate", devices);
        return NewWallet(name, wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_EXTERNAL_SIGNER | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    }

    FakeSigner fake;
    // Declared after fake and so destroyed before it, as the forced -signer value names the fake's
    // command.
    ForcedSettings settings;
};

TEST_F(ExternalSignerSetupTest, SignersDescriptorsBecomeTheActiveManagers)
{
    const CExtKey first{RandomRoot()};
    const CExtKey second{RandomRoot()};
    std::unique_ptr<CWallet> wallet{SignerWallet("w")};
    ASSERT_TRUE(wallet);
    UniValue answer{UniValue::VOBJ};
    // A descriptor without an output type is skipped; a later one of the same type and side wins.
    answer.pushKV("receive", Array({Account(first, false), "raw(51)", Account(second, false)}));
    answer.pushKV("internal", Array({Account(first, true)}));
    fake.ReplyJson("getdescriptors", answer);

    LOCK(wallet->cs_wallet);
    wallet->SetupDescriptorScriptPubKeyMans();
    // Three of the four descriptors become managers: both receive accounts and the change account,
    // but not raw(51). The first receive account stays stored although it lost its slot.
    EXPECT_EQ(wallet->GetAllScriptPubKeyMans().size(), 3U);
    const auto active{ActiveSlots(*wallet)};
    ASSERT_EQ(active.size(), 2U);
    for (const bool internal : {false, true}) {
        // The cast checks the kind of manager as well: signer wallets must get the external signer
        // type, not the plain descriptor one.
        auto* spkm{dynamic_cast<wallet::ExternalSignerScriptPubKeyMan*>(active.at({OutputType::BECH32, internal}))};
        ASSERT_NE(spkm, nullptr);
        EXPECT_FALSE(spkm->HavePrivateKeys());
        std::string text{DescriptorText(*spkm)};
        // On the receive side the second root is expected because its account came later in the
        // answer; the change side has only the first root's.
        EXPECT_EQ(text.substr(0, text.find('#')), Account(internal ? first : second, internal));
    }
    const auto records{WalletRecordTypeCounts(wallet->GetDatabase())};
    EXPECT_EQ(records.at(wallet::DBKeys::WALLETDESCRIPTOR), 3);
    EXPECT_EQ(records.count(wallet::DBKeys::WALLETDESCRIPTORKEY), 0U);
    // The signer was asked for account 0.
    bool asked{false};
    for (const FakeSigner::Call& call : fake.Calls()) {
        // Looks for three neighbouring arguments. The bound i + 2 < size avoids unsigned underflow
        // for calls with fewer than three arguments.
        for (size_t i = 0; i + 2 < call.args.size(); ++i) {
            asked |= call.args[i] == "getdescriptors" && call.args[i + 1] == "--account" && call.args[i + 2] == "0";
        }
    }
    EXPECT_TRUE(asked);
}

TEST_F(ExternalSignerSetupTest, DescriptorsWhoseOutputsTheChainRefusesAreKeptButNeverActive)
{
    const CExtKey root{RandomRoot()};
    const std::string xpub{EncodeExtendedPubKey(root.ToExtPubKey())};
    std::unique_ptr<CWallet> wallet{SignerWallet("w")};
    ASSERT_TRUE(wallet);
    // A device offering every kind it knows: key hash, a witness script hash after the key-hash witness
    // account of the same (bech32) type, and a nested key-hash witness as change.
    UniValue answer{UniValue::VOBJ};
    answer.pushKV("receive", Array({"pkh(" + xpub + "/0/*)", Account(root, false), "wsh(pk(" + xpub + "/2/*))"}));
    answer.pushKV("internal", Array({Account(root, true), "sh(wpkh(" + xpub + "/3/*))"}));
    fake.ReplyJson("getdescriptors", answer);

    LOCK(wallet->cs_wallet);
    std::vector<bilingual_str> warnings;
    wallet->SetupDescriptorScriptPubKeyMans(&warnings);
    // Three receive and two change descriptors are all kept, whether or not they can be active.
    EXPECT_EQ(wallet->GetAllScriptPubKeyMans().size(), 5U);
    // Only the key-hash witness accounts hand out addresses; the later witness script hash did not
    // take the receiving side from the earlier account.
    const auto active{ActiveSlots(*wallet)};
    ASSERT_EQ(active.size(), 2U);
    for (const bool internal : {false, true}) {
        const auto* spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(active.at({OutputType::BECH32, internal}))};
        ASSERT_NE(spkm, nullptr);
        const std::string text{DescriptorText(*spkm)};
        EXPECT_EQ(text.substr(0, text.find('#')), Account(root, internal));
    }
    // Each of the others is named in a warning, in the signer's order, and stored inactive.
    std::vector<std::string> warned;
    for (const bilingual_str& warning : warnings) warned.push_back(warning.original);
    std::vector<std::string> expected;
    // GetAllScriptPubKeyMans returns a set ordered by pointer, so the signer's order is rebuilt by
    // going through the prefixes. "sh(" does not match the "wsh(" descriptor, since only the start
    // of the text is compared.
    for (const char* prefix : {"pkh(", "wsh(", "sh("}) {
        for (ScriptPubKeyMan* spkm : wallet->GetAllScriptPubKeyMans()) {
            const std::string text{DescriptorText(*Assert(dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)))};
            if (text.starts_with(prefix)) {
                EXPECT_FALSE(wallet->IsActiveScriptPubKeyMan(*spkm)) << text;
                expected.push_back("Descriptor " + text + " is not active: its outputs cannot be created on this chain");
            }
        }
    }
    EXPECT_EQ(warned, expected);
    // All five are stored, but only one per side has an active record, in line with the slots in
    // memory.
    EXPECT_EQ(WalletRecordTypeCounts(wallet->GetDatabase()).at(wallet::DBKeys::WALLETDESCRIPTOR), 5);
    EXPECT_EQ(WalletRecordTypeCounts(wallet->GetDatabase()).at(wallet::DBKeys::ACTIVEEXTERNALSPK), 1);
    EXPECT_EQ(WalletRecordTypeCounts(wallet->GetDatabase()).at(wallet::DBKeys::ACTIVEINTERNALSPK), 1);
}

TEST_F(ExternalSignerSetupTest, MalformedAnswersStopTheSetupAndLeaveNoManager)
{
    const CExtKey root{RandomRoot()};
    FlatSigningProvider unused;
    std::string parse_error;
    // Takes the parser's own message for the bad text, so the expected error below does not repeat
    // its wording, and confirms that the text really fails to parse.
    EXPECT_TRUE(ParseDescriptor("wpkh(nokey)", unused, parse_error, false).empty());
    UniValue no_internal{UniValue::VOBJ};
    no_internal.pushKV("receive", Array({Account(root, false)}));
    UniValue bad_text{UniValue::VOBJ};
    bad_text.pushKV("receive", Array({"wpkh(nokey)"}));
    // The empty array keeps the answer well formed, so the setup gets past the shape check and
    // fails on the descriptor text.
    bad_text.pushKV("internal", Array({}));
    struct Case {
        std::string name;
        UniValue answer;
        std::string error;
    };
    const std::vector<Case> cases{
        {"not an object", Array({Account(root, false)}), "SetupDescriptorScriptPubKeyMans: Unexpected result"},
        {"no internal array", no_internal, "SetupDescriptorScriptPubKeyMans: Unexpected result"},
        {"unparseable", bad_text, "SetupDescriptorScriptPubKeyMans: Invalid descriptor \"wpkh(nokey)\" (" + parse_error + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CWallet> wallet{SignerWallet(c.name)};
        ASSERT_TRUE(wallet);
        fake.ReplyJson("getdescriptors", c.answer);
        LOCK(wallet->cs_wallet);
        const std::string error{ExceptionText([&] {
            LOCK(wallet->cs_wallet); // recursive: held by the test already
            wallet->SetupDescriptorScriptPubKeyMans();
        })};
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(wallet->GetAllScriptPubKeyMans().empty());
        EXPECT_TRUE(ActiveSlots(*wallet).empty());
        // Uses count because a record type without records has no entry in the map, where at would
        // throw.
        EXPECT_EQ(WalletRecordTypeCounts(wallet->GetDatabase()).count(wallet::DBKeys::WALLETDESCRIPTOR), 0U);
    }
}

TEST_F(DefaultDescriptorsTest, AddedDescriptorsAreStoredOrUpdatedButNotActivated)
{
    const CKey key{GenerateRandomKey()};
    const CExtKey root{RandomRoot()};
    std::unique_ptr<CWallet> wallet{NewWallet("w", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET)};
    ASSERT_TRUE(wallet);
    LOCK(wallet->cs_wallet);

    // A single key with its private key.
    FlatSigningProvider keys;
    wallet::WalletDescriptor single{MakeWalletDescriptor("wpkh(" + EncodeSecret(key) + ")", keys)};
    // No activation is passed, so the default applies, and the check further down shows that the
    // new manager stays out of the active slots.
    DescriptorScriptPubKeyMan* added{wallet->AddWalletDescriptor(single, keys, "label", /*internal=*/false)};
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->GetID(), single.id);
    EXPECT_TRUE(added->HavePrivateKeys());
    const auto scripts{added->GetScriptPubKeys()};
    ASSERT_EQ(scripts.size(), 1U);
    EXPECT_EQ(wallet->GetScriptPubKeyMansForScript(*scripts.begin()), (std::set<ScriptPubKeyMan*>{added}));
    EXPECT_FALSE(wallet->IsActiveScriptPubKeyMan(*added));
    EXPECT_TRUE(ReadWalletRecord(wallet->GetDatabase(), wallet::DBKeys::WALLETDESCRIPTOR, single.id));
    // Its address is labelled for receiving.
    EXPECT_EQ(ReceiveLabel(*wallet, *scripts.begin()), "label");

    // The same descriptor again updates that manager; as change it leaves the label alone.
    LogCapture log;
    // The same pointer must come back: the manager is updated in place and not replaced. The log
    // capture starts after the first add, so the update message can only stem from this call.
    EXPECT_EQ(wallet->AddWalletDescriptor(single, keys, "", /*internal=*/true), added);
    EXPECT_TRUE(log.Contains("[w] Update existing descriptor: " + single.descriptor->ToString()));
    EXPECT_EQ(wallet->GetAllScriptPubKeyMans().size(), 1U);
    EXPECT_EQ(ReceiveLabel(*wallet, *scripts.begin()), "label");

    // Change addresses get no label; a script without an address gets none either, yet is added.
    const CKey change_key{GenerateRandomKey()};
    wallet::WalletDescriptor change{MakeWalletDescriptor("wpkh(" + EncodeSecret(change_key) + ")", keys)};
    DescriptorScriptPubKeyMan* change_manager{wallet->AddWalletDescriptor(change, keys, "change", /*internal=*/true)};
    ASSERT_NE(change_manager, nullptr);
    EXPECT_EQ(ReceiveLabel(*wallet, *change_manager->GetScriptPubKeys().begin()), std::nullopt);
    const size_t entries_before_bare{wallet->m_address_book.size()};
    // A bare multisig has no address, so there is nothing to enter in the address book even though
    // a label is given; its size must stay the same.
    wallet::WalletDescriptor bare{MakeWalletDescriptor("multi(1," + HexStr(change_key.GetPubKey()) + ")", keys)};
    ASSERT_NE(wallet->AddWalletDescriptor(bare, keys, "bare", false), nullptr);
    EXPECT_EQ(wallet->m_address_book.size(), entries_before_bare);

    // A ranged descriptor is derived ahead to the wallet's keypool size.
    FlatSigningProvider no_keys;
    wallet::WalletDescriptor ranged{MakeWalletDescriptor("wpkh(" + EncodeExtendedPubKey(root.ToExtPubKey()) + "/0/*)", no_keys)};
    // With a range end of 0 the two scripts expected below can only come from the top-up to the
    // keypool size of 2.
    ranged.range_end = 0;
    DescriptorScriptPubKeyMan* watched{wallet->AddWalletDescriptor(ranged, no_keys, "ignored", false)};
    ASSERT_NE(watched, nullptr);
    EXPECT_EQ(watched->GetScriptPubKeys().size(), 2U);
    EXPECT_FALSE(watched->HavePrivateKeys());
    for (const CScript& script : watched->GetScriptPubKeys()) EXPECT_EQ(ReceiveLabel(*wallet, script), std::nullopt);

    // An ML-DSA range without its secret cannot be derived: refused, and nothing of it stays.
    wallet::WalletDescriptor mldsa{MakeWalletDescriptor("mldsa(" + EncodeExtendedPubKey(root.ToExtPubKey()) + "/1/*)", no_keys)};
    EXPECT_EQ(wallet->AddWalletDescriptor(mldsa, no_keys, "", false), nullptr);
    EXPECT_TRUE(log.Contains("[w] Could not top up scriptPubKeys"));
    // The refused descriptor must be missing from memory and from the database alike; either one
    // left behind would bring back a manager that has no scripts.
    EXPECT_EQ(wallet->GetScriptPubKeyManById(mldsa.id), nullptr);
    EXPECT_FALSE(ReadWalletRecord(wallet->GetDatabase(), wallet::DBKeys::WALLETDESCRIPTOR, mldsa.id));

    // A legacy wallet takes none.
    std::unique_ptr<CWallet> legacy{NewWallet("legacy", wallet::WALLET_FLAG_BLANK_WALLET)};
    ASSERT_TRUE(legacy);
    LOCK(legacy->cs_wallet);
    // The same descriptor and keys were accepted by the first wallet, so the refusal here is due
    // to the missing descriptor flag alone.
    EXPECT_EQ(legacy->AddWalletDescriptor(single, keys, "label", false), nullptr);
    EXPECT_TRUE(log.Contains("[legacy] Cannot add WalletDescriptor to a non-descriptor wallet"));
    EXPECT_TRUE(legacy->GetAllScriptPubKeyMans().empty());
    EXPECT_EQ(WalletRecordTypeCounts(legacy->GetDatabase()).count(wallet::DBKeys::WALLETDESCRIPTOR), 0U);
}

} // namespace
} // namespace wallet_default_descriptors_tests
