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
#include <test/util/exception_text.h>
#include <test/util/logcapture.h>
#include <test/util/wallet.h>
#include <test/util/walletdb.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <wallet/crypter.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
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
    bool IsWalletFlagSet(uint64_t flag) const override { return (m_flags & flag) != 0; }
    void UnsetBlankWalletFlag(wallet::WalletBatch&) override {}
    bool CanSupportFeature(wallet::WalletFeature) const override { return true; }
    void SetMinVersion(wallet::WalletFeature, wallet::WalletBatch*) override {}
    bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const override { return cb(m_master_key); }
    bool HasEncryptionKeys() const override { return m_encrypted; }
    bool IsLocked() const override { return m_encrypted && m_master_key.empty(); }
    void TopUpCallback(const std::set<CScript>& scripts, wallet::ScriptPubKeyMan*) override
    {
        m_announced.insert(scripts.begin(), scripts.end());
    }

    uint64_t m_flags{0};
    bool m_encrypted{false};
    CKeyingMaterial m_master_key;
    std::set<CScript> m_announced;

private:
    wallet::WalletDatabase& m_db;
};

CKeyingMaterial MasterKey(unsigned char fill)
{
    return CKeyingMaterial(32, fill);
}

CExtKey RootKey(unsigned char fill)
{
    const std::vector<unsigned char> seed(32, fill);
    CExtKey root;
    root.FromSeed(std::as_bytes(std::span{seed}));
    return root;
}

CKey PlainKey(unsigned char fill)
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, fill), /*fCompressedIn=*/true);
    return key;
}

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
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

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
        if (with_key) spkm->AddDescriptorKey(root.key, root.key.GetPubKey());
        return spkm;
    }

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
    DescriptorScriptPubKeyMan locked{storage, 5};
    const CKeyingMaterial mk{MasterKey(7)};
    ASSERT_TRUE(locked.LoadCryptedKey(id, first.GetPubKey(), Crypted(mk, first)));
    const size_t before{RecordCount()};
    {
        LOCK(locked.cs_key_manager);
        wallet::WalletBatch batch{*db};
        EXPECT_TRUE(locked.AddDescriptorKeyWithDB(batch, first, first.GetPubKey()));
        EXPECT_FALSE(locked.AddDescriptorKeyWithDB(batch, second, second.GetPubKey()));
    }
    EXPECT_EQ(ExceptionText([&] { locked.AddDescriptorKey(second, second.GetPubKey()); }),
              "AddDescriptorKey: writing descriptor private key failed");
    EXPECT_EQ(RecordCount(), before);

    // Unlocked: a key is stored encrypted and GetKey decrypts it.
    storage.m_master_key = mk;
    locked.AddDescriptorKey(second, second.GetPubKey());
    EXPECT_EQ(RecordCount(), before + 1);
    LOCK(locked.cs_key_manager);
    const std::optional<CKey> got{locked.GetKey(second.GetPubKey().GetID())};
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == second);
    EXPECT_EQ(locked.GetKeys().size(), 2u);
}

TEST_F(DescriptorSpkmTest, CheckDecryptionKeyAndEncrypt)
{
    using namespace wallet_descriptor_spkm_tests;
    const CKeyingMaterial good{MasterKey(7)}, bad{MasterKey(8)};
    CKey a{PlainKey(3)}, b{PlainKey(4)};
    if (b.GetPubKey().GetID() < a.GetPubKey().GetID()) std::swap(a, b);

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
    EXPECT_FALSE(checked.CheckDecryptionKey(bad));

    // Plain keys: no decryption check; Encrypt moves them, a second Encrypt changes nothing.
    DescriptorScriptPubKeyMan plain{storage, 5};
    plain.AddDescriptorKey(a, a.GetPubKey());
    plain.AddDescriptorKey(b, b.GetPubKey());
    EXPECT_FALSE(plain.CheckDecryptionKey(good));
    {
        wallet::WalletBatch batch{*db};
        ASSERT_TRUE(batch.TxnBegin());
        EXPECT_TRUE(plain.Encrypt(good, &batch));
        ASSERT_TRUE(batch.TxnCommit());
        EXPECT_FALSE(plain.Encrypt(good, &batch));
    }
    EXPECT_TRUE(plain.HaveCryptedKeys());
    EXPECT_TRUE(plain.CheckDecryptionKey(good));
    for (const CKey& key : {a, b}) {
        const std::string secret(reinterpret_cast<const char*>(key.begin()), key.size());
        EXPECT_EQ(FileBytes(wallet_file).find(secret), std::string::npos);
    }
}

namespace wallet_descriptor_spkm_tests {

//! The files of the wallet directory whose bytes hold secret, as their names.
std::vector<std::string> FilesHolding(const fs::path& dir, const std::string& secret)
{
    std::vector<std::string> found;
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
        const CExtKey root{RootKey(static_cast<unsigned char>(40 + static_cast<int>(type)))};
        managers.push_back(Make(type, root, true, 4));
        ASSERT_TRUE(managers.back()->TopUp());
        secrets.emplace_back(reinterpret_cast<const char*>(root.key.begin()), root.key.size());
    }
    for (const std::string& secret : secrets) ASSERT_FALSE(FilesHolding(wallet_path, secret).empty());

    {
        wallet::WalletBatch batch{*db};
        ASSERT_TRUE(batch.TxnBegin());
        for (const auto& spkm : managers) ASSERT_TRUE(spkm->Encrypt(MasterKey(7), &batch));
        ASSERT_TRUE(batch.TxnCommit());
    }
    // While the wallet is open (its journal kept by the exclusive lock) and after it is closed.
    for (const std::string& secret : secrets) EXPECT_EQ(FilesHolding(wallet_path, secret), std::vector<std::string>{});
    storage.m_encrypted = true;
    storage.m_master_key = MasterKey(7);
    for (const auto& spkm : managers) ASSERT_TRUE(spkm->TopUp(8));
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
    ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint point) { return point == wallet::SQLiteTestPoint::WRITE; }};
    wallet::WalletBatch batch{*db};
    EXPECT_FALSE(plain.Encrypt(MasterKey(7), &batch));
}

namespace wallet_descriptor_spkm_tests {

CScript ScriptOf(const util::Result<CTxDestination>& dest)
{
    EXPECT_TRUE(dest) << util::ErrorString(dest).original;
    return dest ? ScriptForDestination(*dest) : CScript{};
}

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
    return ReadWalletRecordAs<std::vector<unsigned char>>(db, wallet::DBKeys::WALLETDESCRIPTORMLDSACACHE, id, index);
}

//! A descriptor whose key is a fixed public key: not ranged.
wallet::WalletDescriptor FixedKeyDescriptor(int32_t range_end)
{
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptor("wpkh(" + HexStr(PlainKey(9).GetPubKey()) + ")", keys, error)};
    EXPECT_EQ(parsed.size(), 1u) << error;
    wallet::WalletDescriptor wd;
    wd.descriptor = std::move(parsed.front());
    wd.id = DescriptorIdHash(*wd.descriptor);
    wd.range_end = range_end;
    return wd;
}

} // namespace wallet_descriptor_spkm_tests

TEST_F(DescriptorSpkmTest, NewAddressesOfEachTypeAreOwnedAndCached)
{
    using namespace wallet_descriptor_spkm_tests;
    struct Case {
        OutputType type;
        std::optional<uint8_t> kind; // of the stored ML-DSA entry
    };
    const std::vector<Case> cases{{OutputType::BECH32, std::nullopt}, {OutputType::MLDSA44, 1}, {OutputType::MLDSA87, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(FormatOutputType(c.type));
        auto spkm{Make(c.type, RootKey(static_cast<unsigned char>(c.type) + 1))};
        const CScript script{ScriptOf(spkm->GetNewDestination(c.type))};
        EXPECT_EQ(spkm->IsMine(script), wallet::ISMINE_SPENDABLE);
        EXPECT_TRUE(storage.m_announced.contains(script));
        EXPECT_EQ(spkm->GetKeyPoolSize(), 4u);
        const wallet::WalletDescriptor wd{DescriptorOf(*spkm)};
        EXPECT_EQ(wd.next_index, 1);
        EXPECT_EQ(wd.range_end, 5);
        for (uint32_t i = 0; i < 5; ++i) {
            const auto record{MldsaRecord(*db, wd.id, i)};
            ASSERT_EQ(record.has_value(), c.kind.has_value());
            if (record) {
                ASSERT_EQ(record->size(), wallet::MLDSA_CACHE_ENTRY_SIZE);
                EXPECT_EQ(record->back(), *c.kind);
            }
        }
        const OutputType other{c.type == OutputType::BECH32 ? OutputType::MLDSA44 : OutputType::BECH32};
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
    ASSERT_TRUE(mldsa->TopUp());
    ASSERT_TRUE(bech32->TopUp());
    EXPECT_TRUE(mldsa->HaveCryptedKeys());
    storage.m_master_key.clear();

    const std::string locked{"Error: Wallet locked. Unlock with walletpassphrase to derive more Dilithium addresses."};
    EXPECT_EQ(util::ErrorString(mldsa->GetNewDestination(OutputType::MLDSA44)).original, locked);
    int64_t index{99};
    wallet::CKeyPool unused;
    EXPECT_FALSE(mldsa->GetReservedDestination(OutputType::MLDSA44, false, index, unused));
    EXPECT_EQ(index, -1);
    // The bech32 manager derives on from the extended public key in its cache.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bech32->IsMine(ScriptOf(bech32->GetNewDestination(OutputType::BECH32))), wallet::ISMINE_SPENDABLE);
    EXPECT_EQ(DescriptorOf(*bech32).range_end, 8);

    // Watch-only copy of the ML-DSA descriptor with its cache: owned scripts, but no new address.
    TestStorage plain{*db};
    DescriptorScriptPubKeyMan watch{plain, DescriptorOf(*mldsa), 3};
    watch.LoadCache(DescriptorOf(*mldsa).cache);
    EXPECT_EQ(watch.GetScriptPubKeys().size(), 3u);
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

    struct Case {
        int32_t next_index, range_end, expected_end;
    };
    for (const Case& c : std::vector<Case>{{10, 1000, 1010}, {0, 1000, 1000}}) {
        SCOPED_TRACE(c.next_index);
        const CExtKey root{RootKey(static_cast<unsigned char>(30 + c.next_index))};
        wallet::WalletDescriptor wd{wallet::GenerateWalletDescriptor(root.ToExtPubKey(), OutputType::BECH32, false)};
        wd.next_index = c.next_index;
        wd.range_end = c.range_end;
        DescriptorScriptPubKeyMan spkm{storage, wd, 1000};
        spkm.AddDescriptorKey(root.key, root.key.GetPubKey());
        ASSERT_TRUE(spkm.TopUp());
        EXPECT_EQ(DescriptorOf(spkm).range_end, c.expected_end);
        EXPECT_EQ(spkm.GetScriptPubKeys().size(), static_cast<size_t>(c.expected_end));
    }

    // Giving back an address other than the last one moves nothing but still writes and signals.
    const CExtKey root{RootKey(4)};
    wallet::WalletDescriptor wd{wallet::GenerateWalletDescriptor(root.ToExtPubKey(), OutputType::BECH32, false)};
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
    const auto from40{spkm.GetScriptPubKeys(40)};
    const auto from41{spkm.GetScriptPubKeys(41)};
    ASSERT_EQ(from40.size(), from41.size() + 1);
    CScript at40;
    for (const CScript& s : from40) {
        if (!from41.contains(s)) at40 = s;
    }
    LogCapture log;
    const auto marked{spkm.MarkUnusedAddresses(at40)};
    EXPECT_EQ(marked.size(), 11u);
    const std::string detected{"[desc] MarkUnusedAddresses: Detected a used keypool item at index 40, mark all keypool items up to this item as used"};
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(), [&](const std::string& line) { return line.find(detected) != std::string::npos; }), 1);
    EXPECT_FALSE(log.Contains("Topping up keypool failed"));
    EXPECT_EQ(DescriptorOf(spkm).next_index, 41);
    EXPECT_EQ(DescriptorOf(spkm).range_end, 61);
    EXPECT_TRUE(spkm.MarkUnusedAddresses(at40).empty());
    EXPECT_TRUE(spkm.MarkUnusedAddresses(CScript{} << OP_1).empty());
}

TEST_F(DescriptorSpkmTest, LoadingRebuildsFromCacheAndKeys)
{
    using namespace wallet_descriptor_spkm_tests;
    const CExtKey root{RootKey(6)};
    auto full{Make(OutputType::MLDSA44, root, true, 10)};
    ASSERT_TRUE(full->TopUp());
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
    EXPECT_EQ(loaded.GetScriptPubKeys().size(), 5u);
    loaded.LoadKey(root.key.GetPubKey().GetID(), root.key);
    loaded.RederiveUncachedScripts();
    EXPECT_TRUE(Sorted(loaded.GetScriptPubKeys()) == Sorted(full->GetScriptPubKeys()));

    // Two indexes of one script.
    DescriptorScriptPubKeyMan twice{storage, FixedKeyDescriptor(2), 10};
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
    wd.range_end = 0;
    DescriptorScriptPubKeyMan watch{storage, wd, 10};
    EXPECT_FALSE(watch.TopUp());
    EXPECT_TRUE(watch.TopUp(1));
    EXPECT_EQ(DescriptorOf(watch).range_end, 5);
    EXPECT_EQ(watch.GetKeyPoolSize(), 5u);

    // No top-up possible: the address comes from the keys and its cache entry is stored first.
    auto spkm{Make(OutputType::MLDSA44, RootKey(8), true, 5)};
    const uint256 id{spkm->GetID()};
    {
        ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint p) { return p == wallet::SQLiteTestPoint::TXN_BEGIN; }};
        EXPECT_EQ(spkm->IsMine(ScriptOf(spkm->GetNewDestination(OutputType::MLDSA44))), wallet::ISMINE_SPENDABLE);
    }
    EXPECT_TRUE(MldsaRecord(*db, id, 0));
    auto failing{Make(OutputType::MLDSA44, RootKey(9), true, 5)};
    {
        ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint p) {
            return p == wallet::SQLiteTestPoint::TXN_BEGIN || p == wallet::SQLiteTestPoint::WRITE;
        }};
        EXPECT_EQ(util::ErrorString(failing->GetNewDestination(OutputType::MLDSA44)).original,
                  "GetNewDestination: writing cache items failed");
    }
    EXPECT_FALSE(MldsaRecord(*db, failing->GetID(), 0));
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
    ASSERT_TRUE(crypted.LoadCryptedKey(bad.GetPubKey().GetID(), bad.GetPubKey(), Crypted(MasterKey(8), bad)));
    {
        LOCK(crypted.cs_key_manager);
        const auto keys{crypted.GetKeys()};
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_TRUE(keys.begin()->second == good);
        EXPECT_FALSE(crypted.GetKey(bad.GetPubKey().GetID()));
    }
    storage.m_encrypted = false;
    storage.m_master_key.clear();

    // By public key: only with the private key held.
    DescriptorScriptPubKeyMan fixed{storage, FixedKeyDescriptor(0), 5};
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
    LOCK(mldsa->cs_key_manager);
    const auto with_private{mldsa->GetSigningProvider(0, /*include_private=*/true)};
    ASSERT_TRUE(with_private);
    EXPECT_EQ(with_private->mldsa_seeds.size(), 1u);
    mldsa->ClearUnlockedSecrets();
    const auto after{mldsa->GetSigningProvider(0, /*include_private=*/false)};
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->mldsa_seeds.empty());
    EXPECT_EQ(after->mldsa_key_info.size(), 1u);
}

TEST_F(DescriptorSpkmTest, PolicyDescriptorCachesEachKeyOfEachPosition)
{
    using namespace wallet_descriptor_spkm_tests;
    const CExtKey root{RootKey(14)};
    FlatSigningProvider keys;
    std::string error;
    const std::string xprv{EncodeExtendedKey(root)};
    auto parsed{ParseDescriptor("mldsapolicy(2," + xprv + "/0/*," + xprv + "/1/*)", keys, error)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    wallet::WalletDescriptor wd;
    wd.descriptor = std::move(parsed.front());
    wd.id = DescriptorIdHash(*wd.descriptor);
    DescriptorScriptPubKeyMan spkm{storage, wd, 3};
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
        EXPECT_FALSE(MldsaRecord(*db, wd.id, pos * 12 + 2));
    }

    // Reloaded without keys from its cache, it still owns the address handed out.
    TestStorage reloaded_storage{*db};
    DescriptorScriptPubKeyMan watch{reloaded_storage, DescriptorOf(spkm), 3};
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

    bool operator==(const Snapshot&) const = default;
};

Snapshot Take(DescriptorScriptPubKeyMan& spkm)
{
    const wallet::WalletDescriptor wd{DescriptorOf(spkm)};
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
        auto spkm{Make(c.type, RootKey(++seed), true, 3)};
        if (!fresh) {
            ASSERT_TRUE(spkm->TopUp());
        }
        const Snapshot before{Take(*spkm)};
        {
            int calls{0};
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
        EXPECT_TRUE(ReadWalletRecord(*db, wallet::DBKeys::WALLETDESCRIPTORCACHE, wd.id, uint32_t{0}));
    }

    // The fallback derivation of a new address whose cache write fails keeps no unstored cache entry.
    auto spkm{Make(OutputType::MLDSA44, RootKey(70), true, 3)};
    {
        ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint p) {
            return p == wallet::SQLiteTestPoint::TXN_BEGIN || p == wallet::SQLiteTestPoint::WRITE;
        }};
        EXPECT_FALSE(spkm->GetNewDestination(OutputType::MLDSA44));
    }
    EXPECT_TRUE(DescriptorOf(*spkm).cache.MldsaKeyEntries().empty());
    ASSERT_TRUE(spkm->TopUp());
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(MldsaRecord(*db, spkm->GetID(), i)) << i;
    }
}
