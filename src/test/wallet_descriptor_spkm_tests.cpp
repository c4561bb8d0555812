// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/scriptpubkeyman_descriptor.h>

#include <addresstype.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/util/chainselect.h>
#include <test/util/exception_text.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/wallet.h>
#include <test/util/walletdb.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <wallet/crypter.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wallet_descriptor_spkm_tests {

using wallet::DescriptorScriptPubKeyMan;

/** The wallet side of the managers under test: flags, an optional master key and a lock. */
class TestStorage final : public wallet::WalletStorage
{
public:
    explicit TestStorage(wallet::WalletDatabase& db) : m_db{db} {}
    std::string GetDisplayName() const override { return "[desc]"; }
    wallet::WalletDatabase& GetDatabase() const override { return m_db; }
    // A query for flag 0, or any query while m_flags is 0, answers false, so a manager over an
    // untouched TestStorage sees a wallet without flags.
    bool IsWalletFlagSet(uint64_t flag) const override { return (m_flags & flag) != 0; }
    void UnsetBlankWalletFlag(wallet::WalletBatch&) override {}
    bool CanSupportFeature(wallet::WalletFeature) const override { return true; }
    void SetMinVersion(wallet::WalletFeature, wallet::WalletBatch*) override {}
    // The callback gets the master key as it stands, which is an empty one while the wallet is
    // locked or plain, and its result is passed straight back.
    bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const override { return cb(m_master_key); }
    bool HasEncryptionKeys() const override { return m_encrypted; }
    // Locked is derived rather than stored: a test locks by clearing m_master_key with m_encrypted
    // left true, and unlocks by assigning the key again. A plain wallet is not locked although its
    // key is empty as well.
    bool IsLocked() const override { return m_encrypted && m_master_key.empty(); }
    void TopUpCallback(const std::set<CScript>& scripts, wallet::ScriptPubKeyMan*) override
    {
        // Scripts of all managers sharing this storage gather in one set and stay there, so tests
        // ask whether a script is contained and do not compare the whole set.
        m_announced.insert(scripts.begin(), scripts.end());
    }

    uint64_t m_flags{0};
    bool m_encrypted{false};
    CKeyingMaterial m_master_key;
    std::set<CScript> m_announced;

private:
    // Held by reference: the database has to outlive the storage, and the storage in turn has to
    // outlive the managers built over it.
    wallet::WalletDatabase& m_db;
};

// 32 equal bytes, so two fills give two different keys. The tests mostly encrypt with fill 7 and
// use fill 8 as the key that does not fit.
CKeyingMaterial MasterKey(unsigned char fill)
{
    return CKeyingMaterial(32, fill);
}

// Deterministic: one fill gives the same root in each process. The kill test depends on that,
// since parent and child derive the same descriptors without exchanging keys.
CExtKey RootKey(unsigned char fill)
{
    const std::vector<unsigned char> seed(32, fill);
    CExtKey root;
    root.FromSeed(std::as_bytes(std::span{seed}));
    return root;
}

// The fill has to be at least 1, because 32 zero bytes are not a valid secp256k1 private key.
CKey PlainKey(unsigned char fill)
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, fill), /*fCompressedIn=*/true);
    return key;
}

// Builds the ciphertext LoadCryptedKey takes. The IV is the hash of the public key, so whoever
// holds the public key beside the ciphertext can compute it again and no IV has to be stored. A
// failed encryption is reported as a test failure and the output is returned as it is.
std::vector<unsigned char> Crypted(const CKeyingMaterial& master_key, const CKey& key)
{
    const CPubKey pub{key.GetPubKey()};
    std::vector<unsigned char> out;
    const uint256 iv{Hash(std::span<const unsigned char>{pub.data(), pub.size()})};
    EXPECT_TRUE(wallet::EncryptWithMasterKey(master_key, CKeyingMaterial(key.begin(), key.end()), iv, out));
    return out;
}

std::string FileBytes(const fs::path& path)
{
    // Binary mode keeps the bytes as they are on disk, so a raw 32-byte key can be found by a
    // plain substring search.
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// Member order matters. The base class comes first and supplies wallet_path, the signing context
// exists before keys are used, and db is built before storage, which refers to it. Destruction
// runs the other way round, so a manager local to a test body is gone before either of them.
class DescriptorSpkmTest : public WalletDbTestDir, public ::testing::Test
{
protected:
    SigningContextGuard signing;
    std::unique_ptr<wallet::SQLiteDatabase> db{OpenTestSQLiteDatabase(wallet_path)};
    TestStorage storage{*db};

    /** A manager of the default descriptor of the type over root, holding root's key unless watch-only. */
    std::unique_ptr<DescriptorScriptPubKeyMan> Make(OutputType type, const CExtKey& root, bool with_key = true, int64_t keypool = 5)
    {
        auto spkm{std::make_unique<DescriptorScriptPubKeyMan>(storage, wallet::GenerateWalletDescriptor(root.ToExtPubKey(), type, false), keypool)};
        // The key record takes the form the storage calls for at this moment: plain by default,
        // encrypted when m_encrypted and m_master_key are set. Tests about encrypted managers
        // therefore set both before calling Make.
        if (with_key) spkm->AddDescriptorKey(root.key, root.key.GetPubKey());
        return spkm;
    }

    // Counts the records of the whole database, whichever manager wrote them, so a test compares
    // the count before and after one operation rather than expecting an absolute number.
    size_t RecordCount() { return ReadAllWalletDbRecords(*db).records.size(); }
};

} // namespace wallet_descriptor_spkm_tests

using wallet_descriptor_spkm_tests::DescriptorSpkmTest;
using wallet_descriptor_spkm_tests::TestStorage;

TEST_F(DescriptorSpkmTest, KeysLoadAddAndLookup)
{
    using namespace wallet_descriptor_spkm_tests;
    DescriptorScriptPubKeyMan empty_a{storage, 5};
    // Two managers without a descriptor both have the zero id: that is no match.
    EXPECT_FALSE(empty_a.HasWalletDescriptor(wallet::WalletDescriptor{}));

    // A second load of one id keeps the second key; encrypted keys are refused beside plain ones.
    const CKey first{PlainKey(1)}, second{PlainKey(2)};
    // Both loads below use the id of the first key on purpose, even for the second key, to see
    // which one wins.
    const CKeyID id{first.GetPubKey().GetID()};
    EXPECT_TRUE(empty_a.LoadKey(id, first));
    EXPECT_TRUE(empty_a.LoadKey(id, second));
    {
        LOCK(empty_a.cs_key_manager);
        const std::optional<CKey> got{empty_a.GetKey(id)};
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == second);
    }
    EXPECT_FALSE(empty_a.LoadCryptedKey(id, first.GetPubKey(), Crypted(MasterKey(7), first)));
    EXPECT_FALSE(empty_a.HaveCryptedKeys());
    EXPECT_TRUE(empty_a.HavePrivateKeys());

    // Locked encrypted wallet: a key held encrypted is accepted without a write, a new one is refused.
    storage.m_encrypted = true;
    // A new manager is needed here, because empty_a holds a plain key and refuses encrypted ones.
    DescriptorScriptPubKeyMan locked{storage, 5};
    const CKeyingMaterial mk{MasterKey(7)};
    ASSERT_TRUE(locked.LoadCryptedKey(id, first.GetPubKey(), Crypted(mk, first)));
    // Taken after the load, so that the comparisons below cover just the add attempts.
    const size_t before{RecordCount()};
    {
        LOCK(locked.cs_key_manager);
        wallet::WalletBatch batch{*db};
        // No master key is at hand at this point, so success can only mean that the key was
        // recognised by its id among the encrypted ones.
        EXPECT_TRUE(locked.AddDescriptorKeyWithDB(batch, first, first.GetPubKey()));
        EXPECT_FALSE(locked.AddDescriptorKeyWithDB(batch, second, second.GetPubKey()));
    }
    // The same refusal reaches callers of AddDescriptorKey as an exception, since that method
    // returns no result to check.
    EXPECT_EQ(ExceptionText([&] { locked.AddDescriptorKey(second, second.GetPubKey()); }),
              "AddDescriptorKey: writing descriptor private key failed");
    EXPECT_EQ(RecordCount(), before);

    // Unlocked: a key is stored encrypted and GetKey decrypts it.
    storage.m_master_key = mk;
    locked.AddDescriptorKey(second, second.GetPubKey());
    // Exactly one record for the new key: the encrypted form is not accompanied by a plain one.
    EXPECT_EQ(RecordCount(), before + 1);
    // GetKey and GetKeys are called with cs_key_manager held, so the guard stays for the rest of
    // the test.
    LOCK(locked.cs_key_manager);
    const std::optional<CKey> got{locked.GetKey(second.GetPubKey().GetID())};
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == second);
    // The key loaded while locked and the one added after unlocking both decrypt with the same
    // master key.
    EXPECT_EQ(locked.GetKeys().size(), 2u);
}

TEST_F(DescriptorSpkmTest, CheckDecryptionKeyAndEncrypt)
{
    using namespace wallet_descriptor_spkm_tests;
    const CKeyingMaterial good{MasterKey(7)}, bad{MasterKey(8)};
    CKey a{PlainKey(3)}, b{PlainKey(4)};
    // The cases speak of a first and a second key, meaning the order of the key ids. With a and b
    // the other way round, "first fails" would meet the decryptable key first and throw, and the
    // last case would return false instead.
    if (b.GetPubKey().GetID() < a.GetPubKey().GetID()) std::swap(a, b);

    // a is encrypted with first_key and b with second_key, then check_with is tried on both. An
    // empty error means that the call returns result; otherwise it must throw that text and result
    // is not looked at.
    struct Case {
        std::string name;
        CKeyingMaterial first_key, second_key, check_with;
        bool result;
        std::string error;
    };
    const std::vector<Case> cases{
        {"right key", good, good, good, true, ""},
        {"wrong key", good, good, bad, false, ""},
        {"first fails", bad, good, good, false, ""},
        {"first decrypts, second not", good, bad, good, false,
         "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One manager for each case, as the ciphertexts differ under the same two ids and an
        // earlier check would leave its outcome behind.
        DescriptorScriptPubKeyMan spkm{storage, 5};
        ASSERT_TRUE(spkm.LoadCryptedKey(a.GetPubKey().GetID(), a.GetPubKey(), Crypted(c.first_key, a)));
        ASSERT_TRUE(spkm.LoadCryptedKey(b.GetPubKey().GetID(), b.GetPubKey(), Crypted(c.second_key, b)));
        if (c.error.empty()) {
            EXPECT_EQ(spkm.CheckDecryptionKey(c.check_with), c.result);
        } else {
            EXPECT_EQ(ExceptionText([&] { spkm.CheckDecryptionKey(c.check_with); }), c.error);
        }
    }

    // Once a full check passed, a wrong key still fails on the first key without throwing.
    DescriptorScriptPubKeyMan checked{storage, 5};
    ASSERT_TRUE(checked.LoadCryptedKey(a.GetPubKey().GetID(), a.GetPubKey(), Crypted(good, a)));
    EXPECT_TRUE(checked.CheckDecryptionKey(good));
    // A passed check must not turn into a general yes: later calls still have to try the key they
    // are given.
    EXPECT_FALSE(checked.CheckDecryptionKey(bad));

    // Plain keys: no decryption check; Encrypt moves them, a second Encrypt changes nothing.
    DescriptorScriptPubKeyMan plain{storage, 5};
    // The storage is not encrypted here, so both keys reach the database file in plain form. The
    // search at the end of the test looks for exactly these bytes.
    plain.AddDescriptorKey(a, a.GetPubKey());
    plain.AddDescriptorKey(b, b.GetPubKey());
    // With no encrypted key there is nothing that could confirm the master key, so the answer is
    // false and not an empty success.
    EXPECT_FALSE(plain.CheckDecryptionKey(good));
    {
        wallet::WalletBatch batch{*db};
        // Encrypt writes through the caller's batch, so the key records change together on commit
        // and not one by one.
        ASSERT_TRUE(batch.TxnBegin());
        EXPECT_TRUE(plain.Encrypt(good, &batch));
        ASSERT_TRUE(batch.TxnCommit());
        EXPECT_FALSE(plain.Encrypt(good, &batch));
    }
    EXPECT_TRUE(plain.HaveCryptedKeys());
    EXPECT_TRUE(plain.CheckDecryptionKey(good));
    for (const CKey& key : {a, b}) {
        const std::string secret(reinterpret_cast<const char*>(key.begin()), key.size());
        // A deleted record can leave its bytes in unused parts of a database file, so the raw file
        // is searched instead of asking the database for the records.
        EXPECT_EQ(FileBytes(wallet_file).find(secret), std::string::npos);
    }
}

namespace wallet_descriptor_spkm_tests {

//! The files of the wallet directory whose bytes hold secret, as their names.
std::vector<std::string> FilesHolding(const fs::path& dir, const std::string& secret)
{
    std::vector<std::string> found;
    // Walking the directory and not one known file means that a journal next to the database is
    // searched too.
    for (const auto& entry : fs::recursive_directory_iterator{dir}) {
        if (entry.is_regular_file() && FileBytes(entry.path()).find(secret) != std::string::npos) {
            found.push_back(fs::PathToString(entry.path().filename()));
        }
    }
    return found;
}

} // namespace wallet_descriptor_spkm_tests

TEST_F(DescriptorSpkmTest, NoWalletFileHoldsAPlainKeyAfterEncryption)
{
    using namespace wallet_descriptor_spkm_tests;
    // Keys of each type, with derived addresses, written in several transactions as a wallet does.
    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> managers;
    std::vector<std::string> secrets;
    for (const OutputType type : {OutputType::BECH32, OutputType::MLDSA44, OutputType::MLDSA87}) {
        // The type number goes into the fill, so each type has its own root and a leftover can be
        // traced to one of the secrets.
        const CExtKey root{RootKey(static_cast<unsigned char>(40 + static_cast<int>(type)))};
        managers.push_back(Make(type, root, true, 4));
        ASSERT_TRUE(managers.back()->TopUp());
        secrets.emplace_back(reinterpret_cast<const char*>(root.key.begin()), root.key.size());
    }
    // Shows that the search does find the keys while they are plain. Without it the empty results
    // below could come from a search that finds nothing at all.
    for (const std::string& secret : secrets) ASSERT_FALSE(FilesHolding(wallet_path, secret).empty());

    {
        wallet::WalletBatch batch{*db};
        ASSERT_TRUE(batch.TxnBegin());
        // The managers share one transaction, as a wallet's encryption does: either all of their
        // keys are replaced or none is.
        for (const auto& spkm : managers) ASSERT_TRUE(spkm->Encrypt(MasterKey(7), &batch));
        ASSERT_TRUE(batch.TxnCommit());
    }
    // While the wallet is open (its journal kept by the exclusive lock) and after it is closed.
    for (const std::string& secret : secrets) EXPECT_EQ(FilesHolding(wallet_path, secret), std::vector<std::string>{});
    // The storage changes to encrypted only after the commit. The top-ups to 8 that follow need
    // the private keys for the ML-DSA types, so they decrypt them, and what they write must not
    // carry the secrets back to disk.
    storage.m_encrypted = true;
    storage.m_master_key = MasterKey(7);
    for (const auto& spkm : managers) ASSERT_TRUE(spkm->TopUp(8));
    // Managers go before the database is closed, because they refer to it through the storage.
    managers.clear();
    db->Close();
    for (const std::string& secret : secrets) EXPECT_EQ(FilesHolding(wallet_path, secret), std::vector<std::string>{});
}

TEST_F(DescriptorSpkmTest, EncryptFailsWhenARecordWriteFails)
{
    using namespace wallet_descriptor_spkm_tests;
    DescriptorScriptPubKeyMan plain{storage, 5};
    const CKey key{PlainKey(5)};
    plain.AddDescriptorKey(key, key.GetPubKey());
    // A hook that returns true makes the operation at that point fail. It is installed after
    // AddDescriptorKey, which has to write a record itself and would throw under it.
    ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint point) { return point == wallet::SQLiteTestPoint::WRITE; }};
    wallet::WalletBatch batch{*db};
    EXPECT_FALSE(plain.Encrypt(MasterKey(7), &batch));
}

namespace wallet_descriptor_spkm_tests {

// On an error the test is marked as failed with the error's text, but the caller goes on with an
// empty script, so a loop over several addresses reports each failure.
CScript ScriptOf(const util::Result<CTxDestination>& dest)
{
    EXPECT_TRUE(dest) << util::ErrorString(dest).original;
    return dest ? ScriptForDestination(*dest) : CScript{};
}

// Returns a copy made under the lock, cache included. Later changes in the manager do not reach
// it, which lets tests keep it as a picture of one moment or build another manager from it.
wallet::WalletDescriptor DescriptorOf(DescriptorScriptPubKeyMan& spkm)
{
    LOCK(spkm.cs_key_manager);
    return spkm.GetWalletDescriptor();
}

//! Sets of two managers hash with different salts: compare them in order.
std::set<CScript> Sorted(const std::unordered_set<CScript, SaltedBytesHasher>& scripts)
{
    return {scripts.begin(), scripts.end()};
}

//! The stored ML-DSA cache entry of the manager's index, if any.
std::optional<std::vector<unsigned char>> MldsaRecord(wallet::WalletDatabase& db, const uint256& id, uint32_t index)
{
    // The key is the record type followed by the descriptor id and the entry index, so entries of
    // several managers in one database stay apart.
    return ReadWalletRecordAs<std::vector<unsigned char>>(db, wallet::DBKeys::WALLETDESCRIPTORMLDSACACHE, id, index);
}

//! A descriptor whose key is a fixed public key: not ranged.
wallet::WalletDescriptor FixedKeyDescriptor(int32_t range_end)
{
    FlatSigningProvider keys;
    std::string error;
    // The key is the public half of PlainKey(9), so a test can later load that private key and
    // turn the same manager from watch-only into one that signs.
    auto parsed{ParseDescriptor("wpkh(" + HexStr(PlainKey(9).GetPubKey()) + ")", keys, error)};
    EXPECT_EQ(parsed.size(), 1u) << error;
    wallet::WalletDescriptor wd;
    wd.descriptor = std::move(parsed.front());
    // A default WalletDescriptor has the zero id, so the real one is set by hand before a manager
    // uses it for its records.
    wd.id = DescriptorIdHash(*wd.descriptor);
    // With 0 no index counts as derived yet. With 2 the one script this descriptor has is claimed
    // by two indexes, which loading must reject.
    wd.range_end = range_end;
    return wd;
}

} // namespace wallet_descriptor_spkm_tests

TEST_F(DescriptorSpkmTest, NewAddressesOfEachTypeAreOwnedAndCached)
{
    using namespace wallet_descriptor_spkm_tests;
    struct Case {
        OutputType type;
        // Compared with the last byte of each stored entry. nullopt stands for a type that must
        // have no such record.
        std::optional<uint8_t> kind; // of the stored ML-DSA entry
    };
    const std::vector<Case> cases{{OutputType::BECH32, std::nullopt}, {OutputType::MLDSA44, 1}, {OutputType::MLDSA87, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(FormatOutputType(c.type));
        auto spkm{Make(c.type, RootKey(static_cast<unsigned char>(c.type) + 1))};
        const CScript script{ScriptOf(spkm->GetNewDestination(c.type))};
        EXPECT_EQ(spkm->IsMine(script), wallet::ISMINE_SPENDABLE);
        EXPECT_TRUE(storage.m_announced.contains(script));
        // The top-up came first and derived indexes 0 to 4. Index 0 is then handed out, which
        // leaves 5 - 1 = 4.
        EXPECT_EQ(spkm->GetKeyPoolSize(), 4u);
        const wallet::WalletDescriptor wd{DescriptorOf(*spkm)};
        EXPECT_EQ(wd.next_index, 1);
        EXPECT_EQ(wd.range_end, 5);
        // The whole topped-up range is checked, not just the index handed out, because a later
        // load has to rebuild all five scripts from these records.
        for (uint32_t i = 0; i < 5; ++i) {
            const auto record{MldsaRecord(*db, wd.id, i)};
            ASSERT_EQ(record.has_value(), c.kind.has_value());
            if (record) {
                ASSERT_EQ(record->size(), wallet::MLDSA_CACHE_ENTRY_SIZE);
                EXPECT_EQ(record->back(), *c.kind);
            }
        }
        const OutputType other{c.type == OutputType::BECH32 ? OutputType::MLDSA44 : OutputType::BECH32};
        // Asking for another type throws instead of returning an error result, unlike a locked or
        // watch-only manager in the next test.
        EXPECT_EQ(ExceptionText([&] { (void)spkm->GetNewDestination(other); }),
                  "GetNewDestination: Types are inconsistent. Stored type does not match type of newly generated address");
    }
}

TEST_F(DescriptorSpkmTest, LockedAndWatchOnlyMldsaHandOutOnlyWhatIsCached)
{
    using namespace wallet_descriptor_spkm_tests;
    storage.m_encrypted = true;
    storage.m_master_key = MasterKey(7);
    auto mldsa{Make(OutputType::MLDSA44, RootKey(1), true, 3)};
    auto bech32{Make(OutputType::BECH32, RootKey(2), true, 3)};
    // Both pools are filled while the master key is present, so each manager enters the locked
    // part with indexes 0 to 2 derived.
    ASSERT_TRUE(mldsa->TopUp());
    ASSERT_TRUE(bech32->TopUp());
    EXPECT_TRUE(mldsa->HaveCryptedKeys());
    // Locks both managers at once, since they ask the same storage.
    storage.m_master_key.clear();

    const std::string locked{"Error: Wallet locked. Unlock with walletpassphrase to derive more Dilithium addresses."};
    // Refused even though the next index is 0 and indexes 0 to 2 are derived already: for ML-DSA,
    // knowing a script is enough to recognise it, not to hand it out as a new address.
    EXPECT_EQ(util::ErrorString(mldsa->GetNewDestination(OutputType::MLDSA44)).original, locked);
    // Starts at 99 so that the -1 below is seen to be written by the failing call and not left
    // from the initial value.
    int64_t index{99};
    wallet::CKeyPool unused;
    EXPECT_FALSE(mldsa->GetReservedDestination(OutputType::MLDSA44, false, index, unused));
    EXPECT_EQ(index, -1);
    // The bech32 manager derives on from the extended public key in its cache.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bech32->IsMine(ScriptOf(bech32->GetNewDestination(OutputType::BECH32))), wallet::ISMINE_SPENDABLE);
    // Each call tops up before it takes its index. Ahead of the sixth address the next index is 5,
    // so the range ends at 5 + 3 = 8.
    EXPECT_EQ(DescriptorOf(*bech32).range_end, 8);

    // Watch-only copy of the ML-DSA descriptor with its cache: owned scripts, but no new address.
    TestStorage plain{*db};
    DescriptorScriptPubKeyMan watch{plain, DescriptorOf(*mldsa), 3};
    watch.LoadCache(DescriptorOf(*mldsa).cache);
    EXPECT_EQ(watch.GetScriptPubKeys().size(), 3u);
    // True because unused indexes remain in the range. It does not promise that GetNewDestination
    // succeeds, as the next check shows.
    EXPECT_TRUE(watch.CanGetAddresses());
    EXPECT_EQ(util::ErrorString(watch.GetNewDestination(OutputType::MLDSA44)).original,
              "Error: Watch-only Dilithium cannot derive addresses (no public child).");
}

TEST_F(DescriptorSpkmTest, RangeBookkeeping)
{
    using namespace wallet_descriptor_spkm_tests;
    // Not ranged: exactly one index whatever size is asked.
    DescriptorScriptPubKeyMan fixed{storage, FixedKeyDescriptor(0), 1000};
    ASSERT_TRUE(fixed.TopUp(20));
    EXPECT_EQ(DescriptorOf(fixed).range_start, 0);
    EXPECT_EQ(DescriptorOf(fixed).range_end, 1);
    EXPECT_EQ(fixed.GetScriptPubKeys().size(), 1u);

    // A top-up aims at next_index plus the keypool size. From 10 that is 10 + 1000 = 1010, beyond
    // the given end of 1000; from 0 it is 1000, so the range stays as it is.
    struct Case {
        int32_t next_index, range_end, expected_end;
    };
    for (const Case& c : std::vector<Case>{{10, 1000, 1010}, {0, 1000, 1000}}) {
        SCOPED_TRACE(c.next_index);
        // The fills 40 and 30 give the two cases different descriptor ids, so their records do not
        // mix in the shared database.
        const CExtKey root{RootKey(static_cast<unsigned char>(30 + c.next_index))};
        wallet::WalletDescriptor wd{wallet::GenerateWalletDescriptor(root.ToExtPubKey(), OutputType::BECH32, false)};
        wd.next_index = c.next_index;
        wd.range_end = c.range_end;
        DescriptorScriptPubKeyMan spkm{storage, wd, 1000};
        spkm.AddDescriptorKey(root.key, root.key.GetPubKey());
        ASSERT_TRUE(spkm.TopUp());
        EXPECT_EQ(DescriptorOf(spkm).range_end, c.expected_end);
        // Scripts are counted from index 0, so those below the range end that was set by hand must
        // be present too, not only the ones by which the range grew.
        EXPECT_EQ(spkm.GetScriptPubKeys().size(), static_cast<size_t>(c.expected_end));
    }

    // Giving back an address other than the last one moves nothing but still writes and signals.
    const CExtKey root{RootKey(4)};
    wallet::WalletDescriptor wd{wallet::GenerateWalletDescriptor(root.ToExtPubKey(), OutputType::BECH32, false)};
    // Index 6 is the last one handed out. Returning 5 must therefore leave the next index at 7,
    // while returning 6 takes it back to 6.
    wd.next_index = 7;
    DescriptorScriptPubKeyMan spkm{storage, wd, 10};
    int signals{0};
    spkm.NotifyCanGetAddressesChanged.connect([&] { ++signals; });
    spkm.ReturnDestination(5, false, CNoDestination{});
    EXPECT_EQ(DescriptorOf(spkm).next_index, 7);
    EXPECT_EQ(signals, 1);
    EXPECT_TRUE(ReadWalletRecord(*db, wallet::DBKeys::WALLETDESCRIPTOR, wd.id));
    spkm.ReturnDestination(6, false, CNoDestination{});
    EXPECT_EQ(DescriptorOf(spkm).next_index, 6);
}

TEST_F(DescriptorSpkmTest, PaymentAheadMarksEveryEarlierIndexUsed)
{
    using namespace wallet_descriptor_spkm_tests;
    const CExtKey root{RootKey(5)};
    wallet::WalletDescriptor wd{wallet::GenerateWalletDescriptor(root.ToExtPubKey(), OutputType::BECH32, false)};
    wd.next_index = 30;
    DescriptorScriptPubKeyMan spkm{storage, wd, 20};
    spkm.AddDescriptorKey(root.key, root.key.GetPubKey());
    ASSERT_TRUE(spkm.TopUp());
    // GetScriptPubKeys(n) gives the scripts from index n upwards without order. The one contained
    // in the set from 40 but not in the set from 41 belongs to index 40.
    const auto from40{spkm.GetScriptPubKeys(40)};
    const auto from41{spkm.GetScriptPubKeys(41)};
    ASSERT_EQ(from40.size(), from41.size() + 1);
    CScript at40;
    for (const CScript& s : from40) {
        if (!from41.contains(s)) at40 = s;
    }
    // Installed right before the call it observes, after the first top-up has done its own
    // logging.
    LogCapture log;
    const auto marked{spkm.MarkUnusedAddresses(at40)};
    // Indexes 30 to 40, both included: a payment to 40 means that the ones skipped before it may
    // be in use elsewhere and must not be handed out again.
    EXPECT_EQ(marked.size(), 11u);
    const std::string detected{"[desc] MarkUnusedAddresses: Detected a used keypool item at index 40, mark all keypool items up to this item as used"};
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(), [&](const std::string& line) { return line.find(detected) != std::string::npos; }), 1);
    EXPECT_FALSE(log.Contains("Topping up keypool failed"));
    EXPECT_EQ(DescriptorOf(spkm).next_index, 41);
    // The payment also refills the pool behind the new next index: 41 + 20 = 61.
    EXPECT_EQ(DescriptorOf(spkm).range_end, 61);
    // Index 40 now lies below the next index, so the same payment marks nothing a second time. A
    // script the manager does not own is ignored likewise.
    EXPECT_TRUE(spkm.MarkUnusedAddresses(at40).empty());
    EXPECT_TRUE(spkm.MarkUnusedAddresses(CScript{} << OP_1).empty());
}

TEST_F(DescriptorSpkmTest, PaymentsStoreTheDescriptorOnlyWhenItChanges)
{
    using namespace wallet_descriptor_spkm_tests;
    // Next index 30 and a keypool of 20: topped up, indexes 0 to 49 are derived.
    struct Case {
        std::string name;
        int32_t paid_index;
        int64_t keypool_after_load;
        bool writes;
        int32_t next_index, range_end;
    };
    const std::vector<Case> cases{
        {"an index handed out long before", 10, 20, false, 30, 50},
        {"the last index handed out", 29, 20, false, 30, 50},
        {"the next index", 30, 20, true, 31, 51},
        {"an index ahead of the next one", 40, 20, true, 41, 61},
        {"an old index after the keypool grew", 10, 30, true, 30, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same root throughout, so all cases share one descriptor id and one record. Each case
        // starts by having first write that record anew.
        const CExtKey root{RootKey(7)};
        wallet::WalletDescriptor wd{wallet::GenerateWalletDescriptor(root.ToExtPubKey(), OutputType::BECH32, false)};
        wd.next_index = 30;
        DescriptorScriptPubKeyMan first{storage, wd, 20};
        first.LoadKey(root.key.GetPubKey().GetID(), root.key);
        // The top-up stores the descriptor as well as its cache. In the cases without a write, the
        // record compared at the end is the one from here.
        ASSERT_TRUE(first.TopUp());
        // The manager as a restart with this keypool size loads it.
        const wallet::WalletDescriptor stored{DescriptorOf(first)};
        DescriptorScriptPubKeyMan spkm{storage, stored, c.keypool_after_load};
        spkm.LoadCache(stored.cache);
        spkm.LoadKey(root.key.GetPubKey().GetID(), root.key);
        CScript paid;
        for (const CScript& script : spkm.GetScriptPubKeys(c.paid_index)) {
            // Same way of finding one index's script as in the test above: present from paid_index
            // on, absent from paid_index + 1 on.
            if (!spkm.GetScriptPubKeys(c.paid_index + 1).contains(script)) paid = script;
        }
        ASSERT_FALSE(paid.empty());

        // Read after loading, so the writes of first are not counted and a difference can only
        // come from MarkUnusedAddresses.
        const uint32_t writes_before{db->update_counter.load()};
        spkm.MarkUnusedAddresses(paid);
        EXPECT_EQ(db->update_counter.load() != writes_before, c.writes);
        const wallet::WalletDescriptor after{DescriptorOf(spkm)};
        EXPECT_EQ(after.next_index, c.next_index);
        EXPECT_EQ(after.range_end, c.range_end);
        // Whether written or not, the stored record is the one in memory: a restart loses nothing.
        DataStream expected;
        expected << after;
        const std::optional<DataStream> record{ReadWalletRecord(*db, wallet::DBKeys::WALLETDESCRIPTOR, wd.id)};
        ASSERT_TRUE(record);
        EXPECT_EQ(HexStr(*record), HexStr(expected));
    }
}

TEST_F(DescriptorSpkmTest, LoadingRebuildsFromCacheAndKeys)
{
    using namespace wallet_descriptor_spkm_tests;
    const CExtKey root{RootKey(6)};
    auto full{Make(OutputType::MLDSA44, root, true, 10)};
    ASSERT_TRUE(full->TopUp());
    // Carries range_end 10, so the manager built from it below expects ten indexes whatever its
    // cache can supply.
    const wallet::WalletDescriptor wd{DescriptorOf(*full)};

    // A cache missing the ML-DSA entries of indexes 5 to 9.
    DescriptorCache partial;
    for (const auto& [k, xpub] : wd.cache.ParentXpubs()) partial.StoreParentXpub(k, xpub);
    for (const auto& [k, xpub] : wd.cache.LastHardenedXpubs()) partial.StoreLastHardenedXpub(k, xpub);
    for (const auto& [k, derived] : wd.cache.DerivedXpubs()) {
        for (const auto& [pos, xpub] : derived) partial.StoreDerivedXpub(k, pos, xpub);
    }
    for (const auto& [i, entry] : wd.cache.MldsaKeyEntries()) {
        if (i < 5) partial.StoreMldsaKeyEntry(i, entry.first, entry.second);
    }
    DescriptorScriptPubKeyMan loaded{storage, wd, 10};
    loaded.LoadCache(partial);
    // Loading stops without an error at the first index the cache cannot expand. Indexes 0 to 4
    // are there, hence five scripts.
    EXPECT_EQ(loaded.GetScriptPubKeys().size(), 5u);
    loaded.LoadKey(root.key.GetPubKey().GetID(), root.key);
    // Has to come after LoadKey: the missing ML-DSA entries can be derived only with the private
    // key.
    loaded.RederiveUncachedScripts();
    EXPECT_TRUE(Sorted(loaded.GetScriptPubKeys()) == Sorted(full->GetScriptPubKeys()));

    // Two indexes of one script.
    DescriptorScriptPubKeyMan twice{storage, FixedKeyDescriptor(2), 10};
    // The fixed key needs nothing from the cache, so an empty one is enough. Index 0 registers the
    // script, and index 1 gives it again and is rejected.
    EXPECT_EQ(ExceptionText([&] { twice.LoadCache(DescriptorCache{}); }), "Error: Already loaded script at index 1 as being at index 0");
}

TEST_F(DescriptorSpkmTest, PartialTopUpAndFallbackDerivation)
{
    using namespace wallet_descriptor_spkm_tests;
    // A watch-only ML-DSA manager whose cache reaches index 4 but whose range end is 0: the first
    // top-up stops at index 5, the next one takes in what was derived.
    auto full{Make(OutputType::MLDSA44, RootKey(7), true, 5)};
    ASSERT_TRUE(full->TopUp());
    wallet::WalletDescriptor wd{DescriptorOf(*full)};
    // Just the number is reset. The copied descriptor keeps its cache, so entries for indexes 0 to
    // 4 are at hand while the range claims none of them.
    wd.range_end = 0;
    DescriptorScriptPubKeyMan watch{storage, wd, 10};
    // Asks for ten indexes, runs out of cache entries at index 5 and reports failure, but keeps
    // the scripts it had derived up to there.
    EXPECT_FALSE(watch.TopUp());
    EXPECT_TRUE(watch.TopUp(1));
    // The target of TopUp(1) was 1, yet the end becomes 5: indexes derived by the earlier partial
    // run are counted in rather than cut off.
    EXPECT_EQ(DescriptorOf(watch).range_end, 5);
    EXPECT_EQ(watch.GetKeyPoolSize(), 5u);

    // No top-up possible: the address comes from the keys and its cache entry is stored first.
    auto spkm{Make(OutputType::MLDSA44, RootKey(8), true, 5)};
    const uint256 id{spkm->GetID()};
    {
        // Refusing to begin a transaction stops the top-up, while single writes outside a
        // transaction still go through.
        ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint p) { return p == wallet::SQLiteTestPoint::TXN_BEGIN; }};
        EXPECT_EQ(spkm->IsMine(ScriptOf(spkm->GetNewDestination(OutputType::MLDSA44))), wallet::ISMINE_SPENDABLE);
    }
    EXPECT_TRUE(MldsaRecord(*db, id, 0));
    auto failing{Make(OutputType::MLDSA44, RootKey(9), true, 5)};
    {
        ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint p) {
            // Refusing writes too takes away the fallback as well: an address whose cache entry
            // cannot be stored is not handed out.
            return p == wallet::SQLiteTestPoint::TXN_BEGIN || p == wallet::SQLiteTestPoint::WRITE;
        }};
        EXPECT_EQ(util::ErrorString(failing->GetNewDestination(OutputType::MLDSA44)).original,
                  "GetNewDestination: writing cache items failed");
    }
    EXPECT_FALSE(MldsaRecord(*db, failing->GetID(), 0));
    // The failed call used up no index, so the next successful one starts at 0 again.
    EXPECT_EQ(DescriptorOf(*failing).next_index, 0);
}

TEST_F(DescriptorSpkmTest, ProvidersAndUnlockedSecrets)
{
    using namespace wallet_descriptor_spkm_tests;
    // Keys that do not decrypt are left out of GetKeys.
    storage.m_encrypted = true;
    storage.m_master_key = MasterKey(7);
    const CKey good{PlainKey(11)}, bad{PlainKey(12)};
    DescriptorScriptPubKeyMan crypted{storage, 5};
    ASSERT_TRUE(crypted.LoadCryptedKey(good.GetPubKey().GetID(), good.GetPubKey(), Crypted(MasterKey(7), good)));
    // Encrypted under another master key than the one the storage holds, so this key can be loaded
    // but not decrypted.
    ASSERT_TRUE(crypted.LoadCryptedKey(bad.GetPubKey().GetID(), bad.GetPubKey(), Crypted(MasterKey(8), bad)));
    {
        LOCK(crypted.cs_key_manager);
        const auto keys{crypted.GetKeys()};
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_TRUE(keys.begin()->second == good);
        EXPECT_FALSE(crypted.GetKey(bad.GetPubKey().GetID()));
    }
    // Back to a plain wallet, because the managers below are given unencrypted keys.
    storage.m_encrypted = false;
    storage.m_master_key.clear();

    // By public key: only with the private key held.
    DescriptorScriptPubKeyMan fixed{storage, FixedKeyDescriptor(0), 5};
    // The top-up registers the script, so what is missing for the provider below is the private
    // key and nothing else.
    ASSERT_TRUE(fixed.TopUp());
    const CPubKey pub{PlainKey(9).GetPubKey()};
    EXPECT_FALSE(fixed.GetSigningProvider(pub));
    ASSERT_TRUE(fixed.LoadKey(pub.GetID(), PlainKey(9)));
    const auto with_key{fixed.GetSigningProvider(pub)};
    ASSERT_TRUE(with_key);
    EXPECT_TRUE(with_key->HaveKey(pub.GetID()));

    // Per-key ML-DSA secrets come only with the private expansion; the cached public data never
    // carries them, before or after ClearUnlockedSecrets.
    auto mldsa{Make(OutputType::MLDSA44, RootKey(13), true, 2)};
    ASSERT_TRUE(mldsa->TopUp());
    // Both GetSigningProvider calls by index and ClearUnlockedSecrets run under this lock.
    LOCK(mldsa->cs_key_manager);
    const auto with_private{mldsa->GetSigningProvider(0, /*include_private=*/true)};
    ASSERT_TRUE(with_private);
    // One seed, as the descriptor has a single key expression.
    EXPECT_EQ(with_private->mldsa_seeds.size(), 1u);
    mldsa->ClearUnlockedSecrets();
    const auto after{mldsa->GetSigningProvider(0, /*include_private=*/false)};
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->mldsa_seeds.empty());
    // The public key information is still available after the secrets were cleared, so scripts can
    // be recognised and described without unlocking.
    EXPECT_EQ(after->mldsa_key_info.size(), 1u);
}

TEST_F(DescriptorSpkmTest, PolicyDescriptorCachesEachKeyOfEachPosition)
{
    using namespace wallet_descriptor_spkm_tests;
    const CExtKey root{RootKey(14)};
    FlatSigningProvider keys;
    std::string error;
    const std::string xprv{EncodeExtendedKey(root)};
    // Two key expressions of one root on separate branches, so that each position needs two cache
    // entries. Parsing the extended private key also fills keys with the private key the manager
    // needs.
    auto parsed{ParseDescriptor("mldsapolicy(2," + xprv + "/0/*," + xprv + "/1/*)", keys, error)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    wallet::WalletDescriptor wd;
    wd.descriptor = std::move(parsed.front());
    wd.id = DescriptorIdHash(*wd.descriptor);
    DescriptorScriptPubKeyMan spkm{storage, wd, 3};
    // An empty map would make the loop below add nothing, and the test would fail later for a
    // reason hard to see.
    ASSERT_FALSE(keys.keys.empty());
    for (const auto& [keyid, key] : keys.keys) spkm.AddDescriptorKey(key, key.GetPubKey());

    EXPECT_EQ(spkm.IsMine(ScriptOf(spkm.GetNewDestination(OutputType::MLDSA44))), wallet::ISMINE_SPENDABLE);
    EXPECT_EQ(spkm.GetScriptPubKeys().size(), 3u);
    // Entry index: position * 12 + key number.
    for (uint32_t pos = 0; pos < 3; ++pos) {
        SCOPED_TRACE(pos);
        for (uint32_t key_number = 0; key_number < 2; ++key_number) {
            const auto record{MldsaRecord(*db, wd.id, pos * 12 + key_number)};
            ASSERT_TRUE(record);
            EXPECT_EQ(record->back(), 1);
        }
        // Just two of the position's slots are filled; the next slot must stay empty.
        EXPECT_FALSE(MldsaRecord(*db, wd.id, pos * 12 + 2));
    }

    // Reloaded without keys from its cache, it still owns the address handed out.
    TestStorage reloaded_storage{*db};
    DescriptorScriptPubKeyMan watch{reloaded_storage, DescriptorOf(spkm), 3};
    // With no keys loaded, equal script sets show that the cache holds what both key expressions
    // need at all three positions.
    watch.LoadCache(DescriptorOf(spkm).cache);
    EXPECT_TRUE(Sorted(watch.GetScriptPubKeys()) == Sorted(spkm.GetScriptPubKeys()));
}

namespace wallet_descriptor_spkm_tests {

//! The manager's state a failed top-up must leave alone.
struct Snapshot {
    std::set<CScript> scripts;
    int32_t range_end;
    size_t mldsa_entries;
    size_t parent_xpubs;

    // The defaulted comparison covers all fields, so one added later is compared without further
    // changes.
    bool operator==(const Snapshot&) const = default;
};

Snapshot Take(DescriptorScriptPubKeyMan& spkm)
{
    const wallet::WalletDescriptor wd{DescriptorOf(spkm)};
    // The ML-DSA entries and parent keys are kept as counts. That suffices to notice an entry that
    // a failed run left behind.
    return {Sorted(spkm.GetScriptPubKeys()), wd.range_end, wd.cache.MldsaKeyEntries().size(), wd.cache.ParentXpubs().size()};
}

} // namespace wallet_descriptor_spkm_tests

TEST_F(DescriptorSpkmTest, FailedTopUpLeavesMemoryAsItWas)
{
    using namespace wallet_descriptor_spkm_tests;
    struct Case {
        std::string name;
        OutputType type;
        wallet::SQLiteTestPoint point;
        // Calls are counted at the chosen point alone, starting from 1. With 3 the first two cache
        // writes succeed inside the transaction, and the failure must undo those as well.
        int refuse_from; // the first call at the point that fails
        std::string error;
    };
    const std::string commit_error{"Error during descriptors keypool top up. Cannot commit changes for wallet [desc]"};
    const std::string write_error{"TopUpWithDB: writing cache items failed"};
    const std::vector<Case> cases{
        {"bech32, first cache write", OutputType::BECH32, wallet::SQLiteTestPoint::WRITE, 1, write_error},
        {"bech32, commit", OutputType::BECH32, wallet::SQLiteTestPoint::TXN_COMMIT, 1, commit_error},
        {"mldsa44, third cache write", OutputType::MLDSA44, wallet::SQLiteTestPoint::WRITE, 3, write_error},
        {"mldsa87, commit", OutputType::MLDSA87, wallet::SQLiteTestPoint::TXN_COMMIT, 1, commit_error},
    };
    unsigned char seed{60};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bech32 manager has its parent key cached by the failing run as well.
        const bool fresh{c.type == OutputType::BECH32 && c.point == wallet::SQLiteTestPoint::WRITE};
        // A new fill each time gives a new descriptor id, which keeps records stored by one case
        // from satisfying the checks of another.
        auto spkm{Make(c.type, RootKey(++seed), true, 3)};
        if (!fresh) {
            ASSERT_TRUE(spkm->TopUp());
        }
        const Snapshot before{Take(*spkm)};
        {
            int calls{0};
            // The count rises only when the point matches, and every later call at that point is
            // refused too, so a second attempt within the run cannot slip through.
            ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint p) { return p == c.point && ++calls >= c.refuse_from; }};
            EXPECT_EQ(ExceptionText([&] { spkm->TopUp(8); }), c.error);
        }
        EXPECT_TRUE(Take(*spkm) == before);
        // The run once more without faults: every index it hands out has its records stored.
        ASSERT_TRUE(spkm->TopUp(8));
        const wallet::WalletDescriptor wd{DescriptorOf(*spkm)};
        EXPECT_EQ(wd.range_end, 8);
        EXPECT_EQ(spkm->GetScriptPubKeys().size(), 8u);
        for (uint32_t i = 0; i < 8; ++i) {
            EXPECT_EQ(MldsaRecord(*db, wd.id, i).has_value(), c.type != OutputType::BECH32) << i;
        }
        // The record under key position 0 with no further index holds the parent extended public
        // key, which a later load needs to derive bech32 scripts.
        EXPECT_TRUE(ReadWalletRecord(*db, wallet::DBKeys::WALLETDESCRIPTORCACHE, wd.id, uint32_t{0}));
    }

    // The fallback derivation of a new address whose cache write fails keeps no unstored cache entry.
    auto spkm{Make(OutputType::MLDSA44, RootKey(70), true, 3)};
    {
        // No transaction and no write: the top-up fails first, then the fallback derives the key
        // but cannot store its entry.
        ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint p) {
            return p == wallet::SQLiteTestPoint::TXN_BEGIN || p == wallet::SQLiteTestPoint::WRITE;
        }};
        EXPECT_FALSE(spkm->GetNewDestination(OutputType::MLDSA44));
    }
    EXPECT_TRUE(DescriptorOf(*spkm).cache.MldsaKeyEntries().empty());
    ASSERT_TRUE(spkm->TopUp());
    // Index 0 is the one that failed above, so its record shows that the entry was written again
    // after all.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(MldsaRecord(*db, spkm->GetID(), i)) << i;
    }
}

namespace wallet_descriptor_spkm_tests {

// A type's place in this list, not its enum value, is the type number used for the roots, the
// reports and the expected scripts. Parent and child both read it, so the order has to agree
// between them.
const std::vector<OutputType> KILL_TYPES{OutputType::BECH32, OutputType::MLDSA44, OutputType::MLDSA87};
constexpr int KILL_ROUNDS_PLAIN{4};
constexpr int KILL_ROUNDS_ENCRYPTED{2};
// Small on purpose: each new address needs one more index than the pool has, so each call runs a
// top-up transaction in which the child can be stopped.
constexpr int64_t KILL_KEYPOOL{3};
//! Reports of the child besides addresses, which report (type number + 1) * ADDRESS_REPORT + index.
constexpr uint32_t STEP_REACHED{1};
constexpr uint32_t ENCRYPTED{2};
// Index 4 of the third type is reported as 3'000'004. Dividing by this constant gives the type
// number plus one, so the values 1 and 2 above give 0 and match no type.
constexpr uint32_t ADDRESS_REPORT{1'000'000};

CExtKey KillRoot(size_t type_number)
{
    return RootKey(static_cast<unsigned char>(90 + type_number));
}

//! Where a child stops inside its work, to be killed there.
enum class KillStep {
    NONE,
    TOP_UP_COMMIT,          //!< a top-up's transaction, all written, before its commit
    WRITE_AFTER_COMMIT,     //!< the first write after a top-up committed: the descriptor of the new address
    TXN_BEGIN,              //!< a later top-up begins, the descriptor of the address before it written
    ENCRYPTION_WRITE,       //!< the encryption's transaction, part of its keys rewritten
    ENCRYPTION_COMMIT,      //!< the encryption's transaction, all written, before its commit
};

/**
 * The child's work: managers of each type over a wallet at path hand out addresses in rounds, then
 * the keys are encrypted in one transaction and more addresses follow. Reports each address once
 * GetNewDestination returned it, and STEP_REACHED before blocking at the step (the nth time it comes).
 */
void HandOutAddresses(const fs::path& path, KillStep step, int nth, const std::function<void(uint32_t)>& report)
{
    bool encrypting{false}, after_commit{false};
    int count{0};
    // Counts how often the chosen step is reached and stops at the nth time. The report goes out
    // before the endless sleep, so the parent knows where the child stands, and sleeping inside
    // the hook keeps the current transaction open until the kill.
    const auto at = [&](bool reached) {
        if (!reached || ++count != nth) return;
        report(STEP_REACHED);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds{1});
    };
    ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint p) {
        switch (p) {
        case wallet::SQLiteTestPoint::TXN_COMMIT:
            // Top-ups and the encryption commit at the same SQLite point, so encrypting decides
            // which step it stands for. KillStep::NONE equals neither of them.
            at(step == (encrypting ? KillStep::ENCRYPTION_COMMIT : KillStep::TOP_UP_COMMIT));
            after_commit = true;
            break;
        case wallet::SQLiteTestPoint::WRITE:
            // During encryption each write counts. Outside it a write counts only as the first
            // after a commit, because each write clears after_commit below.
            at(encrypting ? step == KillStep::ENCRYPTION_WRITE : step == KillStep::WRITE_AFTER_COMMIT && after_commit);
            after_commit = false;
            break;
        case wallet::SQLiteTestPoint::TXN_BEGIN:
            at(!encrypting && step == KillStep::TXN_BEGIN);
            break;
        default:
            break;
        }
        // The hook only watches and stops; it does not make an operation fail.
        return false;
    }};
    // A kill loses nothing the kernel holds already: waiting for the disk adds only time.
    wallet::DatabaseOptions options;
    options.use_unsafe_sync = true;
    auto db{OpenTestSQLiteDatabase(path, options)};
    // Each failure has its own exit code from 2 to 7. The parent accepts a SIGKILL or exit code 0,
    // so any of these fails the test and its status tells the place.
    if (!db) _exit(3);
    TestStorage storage{*db};
    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> managers;
    for (size_t t = 0; t < KILL_TYPES.size(); ++t) {
        const CExtKey root{KillRoot(t)};
        managers.push_back(std::make_unique<DescriptorScriptPubKeyMan>(
            storage, wallet::GenerateWalletDescriptor(root.ToExtPubKey(), KILL_TYPES[t], false), KILL_KEYPOOL));
        managers.back()->AddDescriptorKey(root.key, root.key.GetPubKey());
    }
    const auto round = [&] {
        for (size_t t = 0; t < KILL_TYPES.size(); ++t) {
            if (!managers[t]->GetNewDestination(KILL_TYPES[t])) _exit(4);
            // GetNewDestination has advanced next_index already, so the index just handed out is
            // one below it.
            report(static_cast<uint32_t>((t + 1) * ADDRESS_REPORT) + static_cast<uint32_t>(DescriptorOf(*managers[t]).next_index - 1));
        }
    };
    for (int r = 0; r < KILL_ROUNDS_PLAIN; ++r) round();
    {
        // Set before the transaction begins, so that its begin, writes and commit are not taken
        // for those of a top-up. It is reset once the commit has returned.
        encrypting = true;
        wallet::WalletBatch batch{*db};
        if (!batch.TxnBegin()) _exit(5);
        for (const auto& spkm : managers) {
            if (!spkm->Encrypt(MasterKey(7), &batch)) _exit(6);
        }
        if (!batch.TxnCommit()) _exit(7);
        encrypting = false;
    }
    report(ENCRYPTED);
    // From here on the managers find an encrypted, unlocked wallet and have to decrypt their keys
    // to derive more ML-DSA addresses.
    storage.m_encrypted = true;
    storage.m_master_key = MasterKey(7);
    for (int r = 0; r < KILL_ROUNDS_ENCRYPTED; ++r) round();
}

//! A descriptor and its cache as the stored records give them; none without a descriptor record.
std::optional<wallet::WalletDescriptor> StoredDescriptor(wallet::WalletDatabase& db, const uint256& id)
{
    auto wd{ReadWalletRecordAs<wallet::WalletDescriptor>(db, wallet::DBKeys::WALLETDESCRIPTOR, id)};
    if (!wd) return std::nullopt;
    for (const auto& [key_bytes, value_bytes] : ReadAllWalletDbRecords(db).records) {
        DataStream key{WalletDbStream(key_bytes)}, value{WalletDbStream(value_bytes)};
        std::string type;
        key >> type;
        // The filter comes before the rest of the key is read, since only these cache records are
        // known here to go on with an id and an index.
        if (type != wallet::DBKeys::WALLETDESCRIPTORCACHE && type != wallet::DBKeys::WALLETDESCRIPTORLHCACHE &&
            type != wallet::DBKeys::WALLETDESCRIPTORMLDSACACHE) {
            continue;
        }
        uint256 record_id;
        uint32_t index;
        key >> record_id >> index;
        if (record_id != id) continue;
        std::vector<unsigned char> bytes;
        value >> bytes;
        if (type == wallet::DBKeys::WALLETDESCRIPTORMLDSACACHE) {
            EXPECT_EQ(bytes.size(), wallet::MLDSA_CACHE_ENTRY_SIZE);
            // The first 32 bytes of an entry are its hash and the last byte is its kind, the same
            // byte the address test compares.
            wd->cache.StoreMldsaKeyEntry(index, uint256{std::span{bytes}.first(32)}, bytes.back());
            continue;
        }
        CExtPubKey xpub;
        xpub.Decode(bytes.data());
        if (type == wallet::DBKeys::WALLETDESCRIPTORLHCACHE) {
            wd->cache.StoreLastHardenedXpub(index, xpub);
        } else if (key.empty()) {
            wd->cache.StoreParentXpub(index, xpub);
        } else {
            uint32_t derived;
            key >> derived;
            wd->cache.StoreDerivedXpub(index, derived, xpub);
        }
    }
    return wd;
}

//! The number of plain and of encrypted key records of the descriptor.
std::pair<int, int> KeyRecords(wallet::WalletDatabase& db, const uint256& id)
{
    std::pair<int, int> counts;
    for (const auto& [key_bytes, value_bytes] : ReadAllWalletDbRecords(db).records) {
        DataStream key{WalletDbStream(key_bytes)};
        std::string type;
        key >> type;
        if (type != wallet::DBKeys::WALLETDESCRIPTORKEY && type != wallet::DBKeys::WALLETDESCRIPTORCKEY) continue;
        uint256 record_id;
        key >> record_id;
        if (record_id != id) continue;
        // Plain records are counted in first and encrypted ones in second, the order the caller
        // unpacks them in.
        ++(type == wallet::DBKeys::WALLETDESCRIPTORKEY ? counts.first : counts.second);
    }
    return counts;
}

/** The child of a kill case: args are the wallet path, the kill step's number and which of its
 *  occurrences it stops at; runs with the chain and signing context the test's fixture sets up. */
void HandOutAddressesInChild(const std::vector<std::string>& args, const ChildReport& report)
{
    // Exits with a code of its own before anything is opened, so a wrong call is not mistaken for
    // a killed child.
    if (args.size() != 3) _exit(2);
    // The chain is selected before the signing context and the wallet are set up, as this process
    // does not go through the test's fixture.
    const SelectedChain chain{ChainType::REGTEST};
    const SigningContextGuard signing;
    HandOutAddresses(fs::u8path(args[0]), static_cast<KillStep>(std::stoi(args[1])), std::stoi(args[2]), report);
}
// The kill test asks for the child's work by this name, so the string here and the part in its
// ChildCall have to stay the same.
const ChildPartRegistration HAND_OUT_ADDRESSES{"DescriptorSpkmTest.HandOutAddresses", &HandOutAddressesInChild};

} // namespace wallet_descriptor_spkm_tests

TEST_F(DescriptorSpkmTest, KilledWhileHandingOutAddressesLosesNothingCommitted)
{
    using namespace wallet_descriptor_spkm_tests;
    // The scripts each index of each type derives to, from managers of this process.
    constexpr int rounds{KILL_ROUNDS_PLAIN + KILL_ROUNDS_ENCRYPTED};
    std::vector<std::vector<CScript>> expected(KILL_TYPES.size());
    std::vector<uint256> ids;
    for (size_t t = 0; t < KILL_TYPES.size(); ++t) {
        // These managers live in the fixture's own database. They share the descriptors with the
        // child but none of its records, so the expected scripts do not depend on what the child
        // stored.
        auto reference{Make(KILL_TYPES[t], KillRoot(t), true, rounds)};
        for (int i = 0; i < rounds; ++i) expected[t].push_back(ScriptOf(reference->GetNewDestination(KILL_TYPES[t])));
        ids.push_back(reference->GetID());
    }

    // After the kill, a fresh open of the wallet rebuilds each manager from its records with the keys
    // withheld, as a locked wallet loads.
    const auto check = [&](const fs::path& path, const KilledChild& killed) {
        // Exit code 0 is accepted beside the kill, because a child that is due to be killed late
        // may finish first.
        EXPECT_TRUE((WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) ||
                    (WIFEXITED(killed.status) && WEXITSTATUS(killed.status) == 0))
            << killed.status;
        const bool encrypted{std::find(killed.reports.begin(), killed.reports.end(), ENCRYPTED) != killed.reports.end()};
        // If the child died inside a transaction, SQLite rolls it back from the journal on this
        // open. The checks below therefore see the last committed state.
        auto reopened{OpenTestSQLiteDatabase(path)};
        ASSERT_TRUE(reopened);
        TestStorage locked{*reopened};
        // Encrypted without a master key means locked, so the scripts below have to come from the
        // stored cache and cannot be derived from private keys.
        locked.m_encrypted = true;
        for (size_t t = 0; t < KILL_TYPES.size(); ++t) {
            SCOPED_TRACE(FormatOutputType(KILL_TYPES[t]));
            std::vector<int32_t> handed_out;
            for (const uint32_t r : killed.reports) {
                // A report of 2'000'003 gives 2, which is the type at position 1, with index 3.
                if (r / ADDRESS_REPORT == t + 1) handed_out.push_back(static_cast<int32_t>(r % ADDRESS_REPORT));
            }
            const auto [plain, crypted] = KeyRecords(*reopened, ids[t]);
            // One key, plain or encrypted, never both; encrypted once the encryption was reported.
            EXPECT_EQ(plain + crypted, 1);
            EXPECT_EQ(crypted, encrypted ? 1 : 0);
            const std::optional<wallet::WalletDescriptor> wd{StoredDescriptor(*reopened, ids[t])};
            // Possible when the child died before this manager's first top-up was committed. No
            // address may have been reported for it by then.
            if (!wd) {
                EXPECT_TRUE(handed_out.empty());
                continue;
            }
            DescriptorScriptPubKeyMan spkm{locked, *wd, KILL_KEYPOOL};
            spkm.LoadCache(wd->cache);
            spkm.RederiveUncachedScripts();
            // Every index of the stored range derives from the stored cache: no half top-up.
            EXPECT_EQ(spkm.GetScriptPubKeys().size(), static_cast<size_t>(wd->range_end - wd->range_start));
            EXPECT_LE(wd->next_index, wd->range_end);
            for (const int32_t index : handed_out) {
                ASSERT_LT(index, rounds);
                // Each address the child reported was given out to a payer in effect, so it must
                // still be recognised after the restart, even while the wallet is locked.
                EXPECT_EQ(spkm.IsMine(expected[t][index]), wallet::ISMINE_SPENDABLE) << index;
            }
        }
    };

    struct Case {
        std::string name;
        KillStep step;
        int nth;
    };
    // Each address takes one top-up commit, so the nth commit fixes round and type. The 5th
    // belongs to MLDSA44 in the second round. The plain rounds make 3 * 4 = 12, so the 17th is the
    // fifth one after the encryption.
    const std::vector<Case> cases{
        {"top-up before its commit", KillStep::TOP_UP_COMMIT, 5},
        {"first top-up before its commit", KillStep::TOP_UP_COMMIT, 1},
        {"write after a top-up commit", KillStep::WRITE_AFTER_COMMIT, 4},
        {"next top-up begins", KillStep::TXN_BEGIN, 6},
        {"encryption part-way", KillStep::ENCRYPTION_WRITE, 3},
        {"encryption before its commit", KillStep::ENCRYPTION_COMMIT, 1},
        {"top-up after encryption, before its commit", KillStep::TOP_UP_COMMIT, 3 * KILL_ROUNDS_PLAIN + 5},
        {"runs to its end", KillStep::NONE, 0},
    };
    int run{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each run has a path of its own, so no child finds the records of an earlier one.
        const fs::path path{dir / ("killed" + std::to_string(++run))};
        const ChildCall call{.part = "DescriptorSpkmTest.HandOutAddresses",
                             .args = {fs::PathToString(path), std::to_string(static_cast<int>(c.step)), std::to_string(c.nth)}};
        const KilledChild killed{RunAndKillChildOnReport(call, [](uint32_t r) { return r == STEP_REACHED; }, std::chrono::microseconds{0})};
        // Blocking follows right after the report, so STEP_REACHED has to be the last one. A step
        // that is not reached would otherwise pass as a normal run.
        EXPECT_EQ(killed.reports.back() == STEP_REACHED, c.step != KillStep::NONE);
        check(path, killed);
    }

    // Kills at random moments.
    const uint32_t seed{std::random_device{}()};
    // Printed with a failure, so that the same report numbers and delays can be drawn again. The
    // exact moment of the kill still depends on timing.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng{seed};
    // 3 types in 6 rounds make 18 addresses, and the encryption adds one report: 19.
    const uint32_t reports{static_cast<uint32_t>(KILL_TYPES.size() * rounds + 1)};
    for (int i = 0; i < 6; ++i) {
        const fs::path path{dir / ("killed" + std::to_string(++run))};
        const ChildCall call{.part = "DescriptorSpkmTest.HandOutAddresses",
                             .args = {fs::PathToString(path), std::to_string(static_cast<int>(KillStep::NONE)), "0"}};
        // Waits for one of the reports 1 to 19 and then up to 2999 microseconds more, so the kill
        // can fall between two reports, inside whatever the child is doing.
        const KilledChild killed{RunAndKillChild(call, 1 + rng() % reports, std::chrono::microseconds{rng() % 3000})};
        check(path, killed);
    }
}

TEST_F(DescriptorSpkmTest, ExpansionWithCachedPublicKeysMatchesThePrivateOne)
{
    using namespace wallet_descriptor_spkm_tests;
    for (const OutputType type : {OutputType::BECH32, OutputType::MLDSA44, OutputType::MLDSA87}) {
        SCOPED_TRACE(FormatOutputType(type));
        const CExtKey root{RootKey(static_cast<unsigned char>(80 + static_cast<int>(type)))};
        const wallet::WalletDescriptor wd{wallet::GenerateWalletDescriptor(root.ToExtPubKey(), type, false)};
        FlatSigningProvider keys;
        keys.keys.emplace(root.key.GetPubKey().GetID(), root.key);
        // The ML-DSA keys are derived from the root's secret bytes, so these are supplied beside
        // the ordinary private key.
        keys.mldsa_seed_material = CKeyingMaterial(root.key.begin(), root.key.end());

        std::vector<CScript> scripts, cached_scripts;
        FlatSigningProvider out, cached_out;
        DescriptorCache written, public_only;
        // Nothing cached: the public keys cannot come from the cache.
        EXPECT_FALSE(wd.descriptor->ExpandWithCache(3, keys, public_only, cached_scripts, cached_out, &written));
        // Expanding index 0 with the private key puts the parent extended public key into written,
        // the one thing the cached expansions below are given.
        ASSERT_TRUE(wd.descriptor->Expand(0, keys, scripts, out, &written));
        // Only the public part of what the private expansion cached: no ML-DSA entry.
        for (const auto& [k, xpub] : written.ParentXpubs()) public_only.StoreParentXpub(k, xpub);
        // Neither index is the 0 that filled the cache, so a match cannot come from a key
        // remembered for that index.
        for (const int pos : {3, 1000}) {
            SCOPED_TRACE(pos);
            // Scripts and providers are reused between rounds, so they are emptied to keep results
            // of the previous index out of the comparison.
            scripts.clear();
            out = FlatSigningProvider{};
            cached_scripts.clear();
            cached_out = FlatSigningProvider{};
            DescriptorCache from_keys, from_cache;
            ASSERT_TRUE(wd.descriptor->Expand(pos, keys, scripts, out, &from_keys));
            ASSERT_TRUE(wd.descriptor->ExpandWithCache(pos, keys, public_only, cached_scripts, cached_out, &from_cache));
            EXPECT_EQ(cached_scripts, scripts);
            EXPECT_EQ(cached_out.pubkeys, out.pubkeys);
            // The ML-DSA entry is computed anew by both expansions, as public_only has none, and
            // must come out the same, or the stored cache would depend on which path made it.
            EXPECT_EQ(from_cache.MldsaKeyEntries(), from_keys.MldsaKeyEntries());
            EXPECT_EQ(from_cache.MldsaKeyEntries().size(), type == OutputType::BECH32 ? 0u : 1u);
        }
        // Without the secret an ML-DSA index the cache does not hold still fails.
        cached_scripts.clear();
        cached_out = FlatSigningProvider{};
        // A bech32 child key follows from the parent public key alone, so index 7 expands without
        // any secret. ML-DSA has no such public derivation and must report failure.
        EXPECT_EQ(wd.descriptor->ExpandWithCache(7, FlatSigningProvider{}, public_only, cached_scripts, cached_out, nullptr),
                  type == OutputType::BECH32);
    }
}
