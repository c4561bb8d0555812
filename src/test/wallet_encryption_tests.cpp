// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <key.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>
#include <random.h>
#include <test/util/exception_text.h>
#include <test/util/legacy_wallet.h>
#include <test/util/logcapture.h>
#include <test/util/wallet.h>
#include <test/util/wallet_storage.h>
#include <test/util/walletdb.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet_encryption_tests {
namespace {

using wallet::CWallet;
using wallet::DescriptorScriptPubKeyMan;
using wallet::ScriptPubKeyMan;

// The wallets below are encrypted under this passphrase; the next one plays the wrong passphrase,
// so the two must differ.
const SecureString PASSPHRASE{"correct horse"};
const SecureString OTHER_PASSPHRASE{"battery staple"};

// Serializes the record so that two records can be compared byte for byte: a difference in any
// serialized field, such as the salt or the encrypted key, shows.
std::vector<unsigned char> RecordBytes(const wallet::CMasterKey& record)
{
    DataStream stream;
    stream << record;
    return {reinterpret_cast<const unsigned char*>(stream.data()), reinterpret_cast<const unsigned char*>(stream.data()) + stream.size()};
}

/** The 32 secret bytes of every private key the wallet's managers hold now. */
std::vector<std::vector<unsigned char>> Secrets(const CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    std::vector<std::vector<unsigned char>> secrets;
    // The managers come as a set of pointers, so for one unchanged wallet two calls visit them in
    // the same order. WalletState compares the resulting lists with == and relies on that.
    for (ScriptPubKeyMan* m : wallet.GetAllScriptPubKeyMans()) {
        // Holds for descriptor wallets alone: for another kind of manager the cast gives null,
        // which the next line would dereference. Callers read the secrets before encryption, after
        // a failed one or after an unlock.
        auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(m)};
        LOCK(spkm->cs_key_manager);
        for (const auto& [id, key] : spkm->GetKeys()) secrets.emplace_back(key.begin(), key.end());
    }
    return secrets;
}

/** Whether any file of the wallet's directory holds one of the byte strings. */
bool AnyFileHolds(const fs::path& dir, const std::vector<std::vector<unsigned char>>& needles)
{
    // Looks at the directory's direct entries and does not descend into subdirectories. With no
    // needles the result is false whatever the files hold, so a caller must first make sure that
    // its list is not empty.
    for (const auto& entry : fs::directory_iterator{dir}) {
        std::ifstream file{entry.path(), std::ios::binary};
        // The whole file is read at once, so a needle is found wherever it lies, also across a
        // boundary between database pages.
        const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
        for (const auto& needle : needles) {
            if (std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end()) return true;
        }
    }
    return false;
}

// Fixture that makes wallets in a directory of its own and counts their status signals. The signal
// handler holds a pointer to the fixture, so a wallet must not signal after the fixture is gone;
// the tests keep their wallets in local variables, which end first.
class EncryptionTest : public ::testing::Test
{
protected:
    /** A descriptor wallet; with its six default managers unless blank. */
    std::unique_ptr<CWallet> NewWallet(const std::string& name, bool blank = false) { return NewWallet(name, nullptr, blank); }
    // A call with a chain pointer as second argument lands here and not in the overload above,
    // because turning a pointer into a bool ranks lower than a pointer conversion. A null result
    // means that the wallet could not be made, and callers assert on it.
    std::unique_ptr<CWallet> NewWallet(const std::string& name, interfaces::Chain* chain, bool blank = false)
    {
        std::unique_ptr<CWallet> w{dir.MakeWallet(name, chain)};
        if (!w) return w;
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | (blank ? uint64_t{wallet::WALLET_FLAG_BLANK_WALLET} : uint64_t{0}));
        w->m_keypool_size = 2;
        // Connected before the managers are set up, so a signal sent by the setup would count as
        // well; the first test expects zero after it.
        w->NotifyStatusChanged.connect([this](CWallet*) { ++status_signals; });
        if (!blank) {
            LOCK(w->cs_wallet);
            w->SetupDescriptorScriptPubKeyMans();
        }
        return w;
    }

    SigningContextGuard signing;
    WalletTestDir dir;
    // Shared by all wallets that one test makes and not reset between them, so tests compare it
    // with a value read just before the step they check.
    int status_signals{0};
};

// Follows one wallet through encryption, a refused second encryption and unlocking. The six
// managers of before stay, with their keys encrypted, but stop being active; six new ones on a new
// seed take over, which makes twelve.
TEST_F(EncryptionTest, EncryptingANewWalletLeavesOnlyEncryptedKeysAndANewSeed)
{
    std::unique_ptr<CWallet> wallet{NewWallet("w")};
    ASSERT_TRUE(wallet);
    std::set<ScriptPubKeyMan*> old_managers;
    std::vector<std::vector<unsigned char>> old_secrets;
    {
        LOCK(wallet->cs_wallet);
        old_managers = wallet->GetAllScriptPubKeyMans();
        old_secrets = Secrets(*wallet);
    }
    // One key for each of the six default managers. This also keeps the later search of the files
    // from passing on an empty list.
    ASSERT_EQ(old_secrets.size(), 6U);
    EXPECT_FALSE(wallet->IsLocked());
    EXPECT_FALSE(wallet->Lock()); // unencrypted: nothing to lock, no signal
    EXPECT_EQ(status_signals, 0);

    LogCapture log;
    ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
    EXPECT_TRUE(log.Contains("[w] Encrypting Wallet with an nDeriveIterations of "));
    // Encryption ends with the wallet locked, although it was unlocked before.
    EXPECT_TRUE(wallet->IsLocked());
    EXPECT_TRUE(wallet->IsCrypted());
    EXPECT_GT(status_signals, 0);
    {
        LOCK(wallet->cs_wallet);
        ASSERT_EQ(wallet->m_master_keys.size(), 1U);
        // The first master key gets id 1; the other tests read and replace the record under that
        // id.
        EXPECT_EQ(wallet->m_master_keys.begin()->first, 1U);
        EXPECT_GE(wallet->m_master_keys.at(1).nDeriveIterations, wallet::MIN_DERIVE_ITERATIONS);
        EXPECT_GE(wallet->GetVersion(), wallet::FEATURE_ENCRYPTION);
        const auto all{wallet->GetAllScriptPubKeyMans()};
        // Six managers of before plus six of the new seed.
        EXPECT_EQ(all.size(), 12U);
        const auto active{wallet->GetActiveScriptPubKeyMans()};
        EXPECT_EQ(active.size(), 6U);
        // Addresses handed out from now on must come from keys that were not stored in plain form,
        // so no earlier manager may still be active.
        for (ScriptPubKeyMan* m : active) EXPECT_FALSE(old_managers.contains(m));
        for (ScriptPubKeyMan* m : all) EXPECT_TRUE(m->HaveCryptedKeys());
        EXPECT_TRUE(wallet->AnyManagerHasCryptedKeys());
    }
    const auto records{WalletRecordTypeCounts(wallet->GetDatabase())};
    // Uses count because a type without records may have no entry in the map, where at would
    // throw.
    EXPECT_EQ(records.count(wallet::DBKeys::WALLETDESCRIPTORKEY), 0U);
    EXPECT_EQ(records.at(wallet::DBKeys::WALLETDESCRIPTORCKEY), 12);
    EXPECT_EQ(records.at(wallet::DBKeys::MASTER_KEY), 1);

    // A second encryption is refused and writes nothing.
    const auto all_records{ReadAllWalletDbRecords(wallet->GetDatabase()).records};
    // The refusal has to come before any write. Comparing the full list of records also catches a
    // second master key or keys encrypted twice.
    EXPECT_FALSE(wallet->EncryptWallet(OTHER_PASSPHRASE));
    EXPECT_EQ(ReadAllWalletDbRecords(wallet->GetDatabase()).records, all_records);

    // The plain keys of before are in no file of the wallet.
    wallet->Flush();
    // Deleted SQLite content can linger in free pages or in a journal, where reading the records
    // does not show it. Hence the search through the raw bytes of the files.
    EXPECT_FALSE(AnyFileHolds(dir.Path() / "w", old_secrets));

    // Unlocking gives every key back.
    EXPECT_FALSE(wallet->Unlock(OTHER_PASSPHRASE));
    EXPECT_TRUE(wallet->IsLocked());
    EXPECT_TRUE(wallet->Unlock(PASSPHRASE));
    EXPECT_FALSE(wallet->IsLocked());
    {
        LOCK(wallet->cs_wallet);
        std::vector<std::vector<unsigned char>> unlocked{Secrets(*wallet)};
        EXPECT_EQ(unlocked.size(), 12U);
        // The earlier keys must survive as well as the new ones, since coins sent to earlier
        // addresses still need them.
        for (const auto& secret : old_secrets) EXPECT_NE(std::find(unlocked.begin(), unlocked.end(), secret), unlocked.end());
    }
}

// A blank wallet has no keys to replace, so encrypting it creates no new seed: it stays without
// managers and keeps its blank flag, yet has a master key and is locked.
TEST_F(EncryptionTest, BlankWalletGetsNoManagers)
{
    std::unique_ptr<CWallet> wallet{NewWallet("blank", /*blank=*/true)};
    ASSERT_TRUE(wallet);
    ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
    EXPECT_TRUE(wallet->IsLocked());
    LOCK(wallet->cs_wallet);
    EXPECT_TRUE(wallet->GetAllScriptPubKeyMans().empty());
    EXPECT_TRUE(wallet->IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET));
}

// Covers three uses of a locked wallet: locking it again, unlocking it with a master key that does
// not fit its keys, and asking it for a new descriptor.
TEST_F(EncryptionTest, LockUnlockAndRecordsThatManagersReject)
{
    std::unique_ptr<CWallet> wallet{NewWallet("w")};
    ASSERT_TRUE(wallet);
    ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));

    // Locking a locked wallet still clears the managers' secrets and signals.
    const int before{status_signals};
    EXPECT_TRUE(wallet->Lock());
    EXPECT_EQ(status_signals, before + 1);
    EXPECT_TRUE(wallet->IsLocked());

    // A second record opened by another passphrase holds a key no manager takes.
    {
        LOCK(wallet->cs_wallet);
        // Copies salt, rounds and method from the real record; the encrypted key alone is replaced
        // below.
        wallet::CMasterKey stray{wallet->m_master_keys.at(1)};
        // The stray key has the proper size, so its length cannot be the ground for refusal:
        // Unlock has to find out that the managers' keys do not decrypt under it.
        CKeyingMaterial other_key(wallet::WALLET_CRYPTO_KEY_SIZE);
        GetStrongRandomBytes(other_key);
        wallet::Crypter crypter;
        ASSERT_TRUE(crypter.KeyFromPassphrase(OTHER_PASSPHRASE, stray.vchSalt, stray.nDeriveIterations, stray.nDerivationMethod));
        ASSERT_TRUE(crypter.Encrypt(other_key, stray.vchCryptedKey));
        // Placed in memory only, beside record 1. The right passphrase must still unlock while
        // both records are there.
        wallet->m_master_keys[2] = stray;
    }
    EXPECT_FALSE(wallet->Unlock(OTHER_PASSPHRASE));
    EXPECT_TRUE(wallet->IsLocked());
    EXPECT_TRUE(wallet->Unlock(PASSPHRASE));

    // Key managers cannot set up new descriptors while locked.
    EXPECT_TRUE(wallet->Lock());
    LOCK(wallet->cs_wallet);
    wallet::WalletBatch batch{wallet->GetDatabase()};
    CExtKey root;
    const std::vector<unsigned char> seed(32, 1);
    root.FromSeed(std::as_bytes(std::span{seed}));
    // The root key itself is usable, so the refusal is due to the lock state. The count after it
    // shows that the failed call left no extra manager behind.
    const std::string error{ExceptionText([&] {
        LOCK(wallet->cs_wallet); // recursive: held by the test already
        wallet->SetupDescriptorScriptPubKeyMan(batch, root, OutputType::BECH32, false);
    })};
    EXPECT_EQ(error, "SetupDescriptorScriptPubKeyMan: Wallet is locked, cannot setup new descriptors");
    EXPECT_EQ(wallet->GetAllScriptPubKeyMans().size(), 12U);
}

/** A copy of record 1 of the unlocked wallet, encrypted under the passphrase again with the first salt
 *  (one round, for speed) under which other decrypts it too: to garbage whose padding passes. */
wallet::CMasterKey RecordThatOtherAlsoDecrypts(CWallet& wallet, const SecureString& passphrase, const SecureString& other)
{
    // Needs an unlocked wallet, since the master key is taken from the wallet's memory and not
    // derived from the passphrase.
    CKeyingMaterial master_key;
    wallet.WithEncryptionKey([&](const CKeyingMaterial& key) {
        master_key = key;
        return true;
    });
    wallet::CMasterKey record{WITH_LOCK(wallet.cs_wallet, return wallet.m_master_keys.at(1))};
    // The derivations below pass the same single round; the record must say so too, or Unlock
    // would derive another key from the right passphrase.
    record.nDeriveIterations = 1;
    // A wrong key decrypts to valid padding just now and then, so salts are tried until one does.
    // The loop has no upper bound and ends by a hit or by a failed encryption.
    for (uint64_t n{0};; ++n) {
        // Spreads the counter over the salt, lowest byte first: n = 258 gives the bytes 2, 1 and
        // then zeros. The shift must stay below 64, so this works for salts of up to 8 bytes.
        for (size_t i{0}; i < record.vchSalt.size(); ++i) record.vchSalt[i] = static_cast<unsigned char>(n >> (8 * i));
        wallet::Crypter crypter;
        // The master key is encrypted anew for each salt, so the right passphrase opens whichever
        // record is returned.
        if (!crypter.KeyFromPassphrase(passphrase, record.vchSalt, 1, 0) || !crypter.Encrypt(master_key, record.vchCryptedKey)) {
            ADD_FAILURE() << "the record cannot be encrypted";
            return record;
        }
        wallet::Crypter wrong;
        CKeyingMaterial garbage;
        if (wrong.KeyFromPassphrase(other, record.vchSalt, 1, 0) && wrong.Decrypt(record.vchCryptedKey, garbage)) {
            // Garbage of the real key's size could not be told apart by its length, which is what
            // the calling test depends on.
            EXPECT_NE(garbage.size(), wallet::WALLET_CRYPTO_KEY_SIZE);
            return record;
        }
    }
}

// With encrypted keys, a wrong master key shows when they fail to decrypt. Here there are none, so
// the crafted record makes the wrong passphrase decrypt to something, and its size is what gives
// it away.
TEST_F(EncryptionTest, AWrongPassphraseIsRefusedWhereNoEncryptedKeyCouldRefuseIt)
{
    // A blank wallet, and one whose only manager watches a key it cannot spend.
    for (const bool watch_only : {false, true}) {
        SCOPED_TRACE(watch_only ? "watch-only manager" : "no manager");
        std::unique_ptr<CWallet> wallet{NewWallet(watch_only ? "watch" : "blank", /*blank=*/true)};
        ASSERT_TRUE(wallet);
        ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
        if (watch_only) {
            FlatSigningProvider keys;
            std::string error;
            // The descriptor gets the public key of a random key whose private half is dropped at
            // once, so the manager has nothing to encrypt.
            auto parsed{ParseDescriptor("wpkh(" + HexStr(GenerateRandomKey().GetPubKey()) + ")", keys, error, /*require_checksum=*/false)};
            ASSERT_EQ(parsed.size(), 1U) << error;
            wallet::WalletDescriptor desc;
            desc.descriptor = std::move(parsed.front());
            // The id is computed from the descriptor after its move into desc; parsed.front() is
            // empty by then.
            desc.id = DescriptorIdHash(*desc.descriptor);
            LOCK(wallet->cs_wallet);
            ASSERT_NE(wallet->AddWalletDescriptor(desc, keys, "", /*internal=*/false), nullptr);
            ASSERT_EQ(wallet->GetAllScriptPubKeyMans().size(), 1U);
            // Confirms the premise of the test: adding the manager has not brought in a key that
            // could refuse a wrong master key.
            EXPECT_FALSE(wallet->AnyManagerHasCryptedKeys());
        }
        // The helper below reads the master key, which is available only while the wallet is
        // unlocked.
        ASSERT_TRUE(wallet->Unlock(PASSPHRASE));
        const wallet::CMasterKey crafted{RecordThatOtherAlsoDecrypts(*wallet, PASSPHRASE, OTHER_PASSPHRASE)};
        WITH_LOCK(wallet->cs_wallet, wallet->m_master_keys[1] = crafted);
        ASSERT_TRUE(wallet->Lock());

        const int signals_before{status_signals};
        EXPECT_FALSE(wallet->Unlock(OTHER_PASSPHRASE));
        EXPECT_TRUE(wallet->IsLocked());
        // A change from the wrong passphrase stores nothing: the real master key stays the one kept.
        EXPECT_FALSE(wallet->ChangeWalletPassphrase(OTHER_PASSPHRASE, SecureString{"new"}));
        EXPECT_TRUE(wallet->IsLocked());
        // Had the garbage been accepted as the master key, the change would have encrypted it
        // under the new passphrase and the real key would be lost.
        EXPECT_EQ(RecordBytes(WITH_LOCK(wallet->cs_wallet, return wallet->m_master_keys.at(1))), RecordBytes(crafted));
        EXPECT_EQ(status_signals, signals_before + 1); // only the change's own lock
        EXPECT_TRUE(wallet->Unlock(PASSPHRASE));

        // Only a key of the master key's size is taken.
        ASSERT_TRUE(wallet->Lock());
        for (const size_t size : {size_t{0}, size_t{16}, size_t{31}, size_t{33}, size_t{47}}) {
            SCOPED_TRACE(size);
            // Passes the key directly, without passphrase or record, so the check must sit in this
            // call and not just in the decryption before it. Size 0 covers an empty key.
            EXPECT_FALSE(wallet->UnlockWithMasterKey(CKeyingMaterial(size, 0x5a)));
            EXPECT_TRUE(wallet->IsLocked());
        }
    }
}

// The cases run in order on one wallet, each starting from the passphrase that the one before left
// in force. In each, the record in memory must match the stored one, whether the change went
// through or not.
TEST_F(EncryptionTest, PassphraseChangeKeepsTheLockStateAndOnlyAStoredRecordCounts)
{
    std::unique_ptr<CWallet> wallet{NewWallet("w")};
    ASSERT_TRUE(wallet);
    ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
    const auto stored_record{[&] {
        // Reads record 1 from the database and not from the wallet's memory; the record must
        // exist, as the result is dereferenced unchecked.
        return RecordBytes(*ReadWalletRecordAs<wallet::CMasterKey>(wallet->GetDatabase(), wallet::DBKeys::MASTER_KEY, uint32_t{1}));
    }};
    const auto memory_record{[&] { return RecordBytes(WITH_LOCK(wallet->cs_wallet, return wallet->m_master_keys.at(1))); }};

    struct Case {
        std::string name;
        bool unlocked_before;
        bool right_old;
        bool write_fails;
        bool result;
    };
    const std::vector<Case> cases{
        {"unlocked", true, true, false, true},
        {"locked", false, true, false, true},
        {"wrong old passphrase, unlocked", true, false, false, false},
        {"failed write, unlocked", true, true, true, false},
        {"failed write, locked", false, true, true, false},
    };
    // The passphrase in force. The first two cases succeed and append one "!" each; the last three
    // fail and leave it at "correct horse!!".
    SecureString current{PASSPHRASE};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unlocked_before) {
            ASSERT_TRUE(wallet->Unlock(current));
        } else {
            wallet->Lock();
        }
        const auto record_before{memory_record()};
        const SecureString next{current + "!"};
        bool changed;
        {
            // The hook lives for the change alone, so the unlocks and record reads around it work
            // normally. Returning true makes the write fail.
            ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint p) { return c.write_fails && p == wallet::SQLiteTestPoint::WRITE; }};
            changed = wallet->ChangeWalletPassphrase(c.right_old ? current : OTHER_PASSPHRASE, next);
        }
        EXPECT_EQ(changed, c.result);
        // A wrong passphrase leaves the wallet locked; otherwise it ends as it was.
        EXPECT_EQ(wallet->IsLocked(), !c.right_old || !c.unlocked_before);
        // On a failed write the new record must not stay in memory, or the wallet would open by
        // one passphrase now and by another after a reload.
        EXPECT_EQ(memory_record(), stored_record());
        if (changed) {
            EXPECT_NE(memory_record(), record_before);
            current = next;
        } else {
            EXPECT_EQ(memory_record(), record_before);
        }
        wallet->Lock();
        // Tries a passphrase that must not work: after a change the original one, after a failure
        // the one that was to replace the current. After the second case that is "correct horse"
        // against "correct horse!!".
        EXPECT_FALSE(wallet->Unlock(changed ? PASSPHRASE : next));
        EXPECT_TRUE(wallet->Unlock(current));
    }
}

/** What a wallet holds that a failed encryption must leave as it was, in memory and stored. */
struct WalletState {
    // Managers are compared by address, so after a failure they must be the same objects, not
    // equal replacements.
    std::set<ScriptPubKeyMan*> all;
    std::set<ScriptPubKeyMan*> active;
    std::vector<std::vector<unsigned char>> secrets;
    uint64_t flags;
    std::vector<std::pair<std::string, std::string>> records;

    static WalletState Of(CWallet& wallet)
    {
        // Held across all the reads, so that the parts of the snapshot belong to one moment.
        LOCK(wallet.cs_wallet);
        return {wallet.GetAllScriptPubKeyMans(), wallet.GetActiveScriptPubKeyMans(), Secrets(wallet), wallet.GetWalletFlags(),
                ReadAllWalletDbRecords(wallet.GetDatabase()).records};
    }
    // Compares the members one by one, in the order of their declaration.
    bool operator==(const WalletState&) const = default;
};

/** Fails the nth time the SQLite layer reaches point (and every abort with failing_aborts). */
class FailAt : public ScopedSQLiteTestHook
{
public:
    // Counts only arrivals at the chosen point. With nth = 2 the first write passes, the second
    // fails and the third passes again, so one object causes one failure there. Aborts are tested
    // first and, with failing_aborts, fail each time without being counted.
    FailAt(wallet::SQLiteTestPoint point, int nth, bool failing_aborts = false)
        : ScopedSQLiteTestHook{[this, point, nth, failing_aborts](wallet::SQLiteTestPoint p) {
              if (failing_aborts && p == wallet::SQLiteTestPoint::TXN_ABORT) return true;
              return p == point && ++m_seen == nth;
          }} {}

private:
    // The base class and its hook are set up before this counter, so no database work may run
    // during construction. The hook also keeps a pointer to the object, which must therefore stay
    // in place.
    std::atomic<int> m_seen{0};
};

// First counts the writes of a successful encryption, then repeats the encryption on a fresh
// wallet for each of them, and for the begin and the commit, with that one step failing. Each time
// memory and store must equal the snapshot taken before.
TEST_F(EncryptionTest, AnEncryptionThatFailsAtAnyWriteChangesNothing)
{
    using wallet::SQLiteTestPoint;
    // The writes of a whole encryption: the record, the encrypted keys and the new seed's managers.
    int writes{0};
    {
        std::unique_ptr<CWallet> probe{NewWallet("probe")};
        ASSERT_TRUE(probe);
        // Created after the wallet, so the writes of its setup are not counted.
        const SQLiteWriteCounter counter;
        ASSERT_TRUE(probe->EncryptWallet(PASSPHRASE));
        writes = counter.Writes();
    }
    // The master key's record and twelve encrypted keys already make 13. A lower count would mean
    // that the loop below misses steps.
    ASSERT_GT(writes, 12);

    struct Case {
        std::string name;
        SQLiteTestPoint point;
        int nth;
        std::string reason;
    };
    std::vector<Case> cases{
        {"the begin", SQLiteTestPoint::TXN_BEGIN, 1, "Its database transaction could not begin: disk I/O error"},
        {"the commit", SQLiteTestPoint::TXN_COMMIT, 1, "Its database transaction could not be committed: disk I/O error"},
        {"the record", SQLiteTestPoint::WRITE, 1, "The master key could not be written: disk I/O error"},
        {"a key", SQLiteTestPoint::WRITE, 2, "The keys could not be encrypted and written: disk I/O error"},
    };
    // Every later write belongs to the keys or to the new seed's managers.
    for (int n = 3; n <= writes; ++n) cases.push_back({"write " + std::to_string(n), SQLiteTestPoint::WRITE, n, ""});

    // Gives each case its own wallet name, and so a fresh wallet.
    int i{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CWallet> wallet{NewWallet("w" + std::to_string(i++))};
        ASSERT_TRUE(wallet);
        const WalletState before{WalletState::Of(*wallet)};
        bilingual_str error;
        {
            // Ends before the checks, so that reading the records and encrypting again meet no
            // failure.
            const FailAt fail{c.point, c.nth};
            EXPECT_FALSE(wallet->EncryptWallet(PASSPHRASE, &error));
        }
        const std::string unchanged{"Nothing was changed: the wallet is not encrypted and keeps its keys."};
        // For later writes the message depends on which step was running, so only its common
        // ending is checked.
        if (c.reason.empty()) {
            EXPECT_TRUE(error.original.ends_with(": disk I/O error. " + unchanged)) << error.original;
        } else {
            EXPECT_EQ(error.original, c.reason + ". " + unchanged);
        }
        EXPECT_FALSE(wallet->IsCrypted());
        EXPECT_FALSE(wallet->IsLocked());
        // The id taken for the failed attempt is given back.
        EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, return wallet->m_master_key_max_id), 0U);
        EXPECT_TRUE(WalletState::Of(*wallet) == before);
        {
            LOCK(wallet->cs_wallet);
            for (ScriptPubKeyMan* m : before.all) {
                EXPECT_TRUE(m->HavePrivateKeys());
                EXPECT_FALSE(m->HaveCryptedKeys());
            }
        }
        // Its keys hand out addresses as before, and a later encryption finds the wallet whole.
        EXPECT_TRUE(WITH_LOCK(wallet->cs_wallet, return wallet->GetNewDestination(OutputType::BECH32, "")));
        // Compares addresses, which works because c refers to the element in the vector; a copy
        // would match neither end. Just the first and last cases pay for another full encryption.
        if (&c == &cases.front() || &c == &cases.back()) {
            ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
            // Exactly twelve: the failed attempt left no encrypted key behind.
            EXPECT_EQ(WalletRecordTypeCounts(wallet->GetDatabase()).at(wallet::DBKeys::WALLETDESCRIPTORCKEY), 12);
            EXPECT_TRUE(wallet->Unlock(PASSPHRASE));
        }
    }
}

// Covers the two failures that cannot be undone within the running process. With a chain attached,
// the wallet reports a fatal error and asks the node to shut down; without one, the error is
// thrown to the caller.
TEST_F(EncryptionTest, AnEncryptionLeftUndecidedOrHalfDoneInMemoryStopsTheNode)
{
    using wallet::SQLiteTestPoint;
    // Neither the commit nor the rollback goes through: the store holds what it holds until it is
    // opened again, so the wallet writes no more and the node stops.
    WalletTestNode node;
    // Declared after the node, so the wallet is destroyed before the chain it points to.
    std::unique_ptr<CWallet> wallet{NewWallet("w", &node.Chain())};
    ASSERT_TRUE(wallet);
    const WalletState before{WalletState::Of(*wallet)};
    bilingual_str error;
    {
        // The failed commit alone would be rolled back, as in the test above; failing the aborts
        // too leaves the transaction's outcome open.
        const FailAt fail{SQLiteTestPoint::TXN_COMMIT, 1, /*failing_aborts=*/true};
        EXPECT_FALSE(wallet->EncryptWallet(PASSPHRASE, &error));
    }
    const std::string reason{"Its database transaction could not be committed: disk I/O error"};
    EXPECT_EQ(error.original, reason + ". The wallet cannot be used further in this state and the node stops; its file is read "
                                       "again at the next start.");
    std::vector<std::string> fatal;
    for (const bilingual_str& message : node.Context().warnings->AllMessages()) fatal.push_back(message.original);
    // Comparing the whole list also checks that the failure is reported once.
    EXPECT_EQ(fatal, std::vector<std::string>{"Wallet [w] could not store its encryption and cannot be used further: " + reason});
    EXPECT_TRUE(node.Context().shutdown_request());
    EXPECT_EQ(node.Context().exit_status.load(), EXIT_FAILURE);
    EXPECT_TRUE(WITH_LOCK(wallet->cs_wallet, return wallet->StoppedFollowingChain()));
    // Memory is as before, and so is the store once the batch's closing rolled its transaction back.
    EXPECT_FALSE(wallet->IsCrypted());
    EXPECT_TRUE(WalletState::Of(*wallet) == before);

    // A legacy manager's encrypted keys cannot be put back: a wallet without a chain ends the process's
    // use of it by the error, never by an assertion.
    LegacyWalletMaker legacy{dir.Path() / "legacy", /*keypool_size=*/2};
    legacy.SetSeed(GenerateRandomKey());
    const auto legacy_records{ReadAllWalletDbRecords(legacy.Wallet().GetDatabase()).records};
    const std::string thrown{ExceptionText([&] {
        // Aborts work here, so the store is rolled back, as the last check shows. The same failure
        // on a descriptor wallet returns false with "Nothing was changed"; here the state in
        // memory makes it fatal.
        const FailAt fail{SQLiteTestPoint::WRITE, 1};
        legacy.Wallet().EncryptWallet(PASSPHRASE);
    })};
    EXPECT_EQ(thrown, "Wallet [legacy] could not store its encryption and cannot be used further: The master key could not be "
                      "written: disk I/O error");
    EXPECT_EQ(ReadAllWalletDbRecords(legacy.Wallet().GetDatabase()).records, legacy_records);
}

// Upgrades that need private keys must do nothing while the wallet is locked and run as part of
// the next successful Unlock.
TEST_F(EncryptionTest, UpgradesWaitForAnUnlockedWallet)
{
    std::unique_ptr<CWallet> wallet{NewWallet("w")};
    ASSERT_TRUE(wallet);
    ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
    // Clears the flag so that there is an upgrade left to do.
    wallet->UnsetWalletFlag(wallet::WALLET_FLAG_HARDENED_XPUBS_CACHED);
    {
        LOCK(wallet->cs_wallet);
        wallet->UpgradeDescriptorCache();
        wallet->UpgradeKeyMetadata();
    }
    // Setting the flag without doing the work would make later calls skip the upgrade for good.
    EXPECT_FALSE(wallet->IsWalletFlagSet(wallet::WALLET_FLAG_HARDENED_XPUBS_CACHED));
    ASSERT_TRUE(wallet->Unlock(PASSPHRASE));
    // No upgrade is called after the unlock, so Unlock itself must have run it.
    EXPECT_TRUE(wallet->IsWalletFlagSet(wallet::WALLET_FLAG_HARDENED_XPUBS_CACHED));
    // A descriptor wallet has no legacy metadata to upgrade.
    EXPECT_FALSE(wallet->IsWalletFlagSet(wallet::WALLET_FLAG_KEY_ORIGINS_UPGRADED));
}

TEST(EncryptionCalibration, RoundsFollowTheMeasuredTimes)
{
    struct Case {
        std::string name;
        int64_t first_ms;  //!< time of the 25000-round derivation
        int64_t second_ms; //!< time of the estimated one
        unsigned int rounds;
    };
    // The fast machine does 25000 rounds in 50 ms, hence 50000 in 100 ms, and the second time
    // confirms that. At 400 ms the same scaling gives 25000 * 100 / 400 = 6250, but the result
    // stays at the 25000 passed in, which acts as a lower limit.
    const std::vector<Case> cases{
        {"fast machine", 50, 100, 50000},
        {"slow machine", 400, 100, 25000},
    };
    wallet::CMasterKey record;
    // The derivation needs a salt; its value does not matter, as the times are scripted.
    record.vchSalt.assign(8, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each derivation reads the clock before and after it.
        const std::vector<int64_t> times{0, c.first_ms * 1000000, 0, c.second_ms * 1000000};
        size_t next{0};
        // The scripted clock counts in nanoseconds: the fast case reads 0, 50000000, 0 and
        // 100000000. A fifth read would throw from at, and the check below catches fewer than
        // four.
        const unsigned int rounds{wallet::CalibrateDeriveIterations(PASSPHRASE, record, 25000, [&] { return times.at(next++); })};
        EXPECT_EQ(rounds, c.rounds);
        EXPECT_EQ(next, 4U);
    }
}

} // namespace
} // namespace wallet_encryption_tests
