// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/walletdb.h>

#include <clientversion.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <random.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/logcapture.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <test/util/walletdb.h>
#include <uint256.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet_load_tests {
namespace {

using wallet::CWallet;
using wallet::DBErrors;
using wallet::WalletBatch;
namespace DBKeys = wallet::DBKeys;

/** The serialized fields, as one byte stream. */
template <typename... Fields>
DataStream Ser(const Fields&... fields)
{
    // The left fold over the comma operator writes the arguments strictly left to right with no
    // separator, so the byte layout is decided by the C++ type of each argument. Ser(int32_t{1},
    // uint32_t{9}, seed) gives 4 + 4 + 20 = 28 bytes. Callers therefore spell out int32_t, int64_t
    // or uint8_t: another width would shift every field behind it.
    DataStream s;
    ((s << fields), ...);
    return s;
}

/** Writes one record as raw bytes, replacing any record of the key. */
void PutRaw(wallet::WalletDatabase& db, DataStream key, DataStream value)
{
    // Goes below the typed WalletBatch calls, which is what lets a test store cut, padded or
    // contradictory records. The temporary batch is destroyed at the end of this statement. A
    // failed ASSERT_TRUE returns from this helper alone, so the calling lambda goes on and the
    // test is marked as failed.
    ASSERT_TRUE(db.MakeBatch(/*flush_on_close=*/false)->WriteKey(std::move(key), std::move(value), /*overwrite=*/true));
}

/** The stored bytes of a public key field. */
DataStream PubKeyField(const CPubKey& pubkey)
{
    DataStream s;
    // Uses the same formatter that writes public keys inside record keys, so the field can also
    // hold an invalid key: a default-constructed CPubKey yields bytes that read back as invalid,
    // which the default-key case needs.
    s << Using<wallet::PubKeyFormatter>(pubkey);
    return s;
}

/** A transaction with one input spending (prev, n) and one output of value; distinct per salt. */
CTransactionRef MakeTx(const Txid& prev, uint32_t n, CAmount value, unsigned char salt)
{
    // Built from the arguments alone, without randomness, so a check can call it again with the
    // same arguments and get the same transaction id as the callback that wrote the record.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{prev, n});
    // The salt goes into the output script as four pushed bytes, so two transactions with equal
    // input and value still get different ids.
    mtx.vout.emplace_back(value, CScript{} << OP_1 << std::vector<unsigned char>(4, salt));
    return MakeTransactionRef(std::move(mtx));
}

// Gives a coinbase whose id depends only on the salt. Checks rely on that: they rebuild
// MakeCoinbase(1) to look up the transaction that the write callback created locally.
CTransactionRef MakeCoinbase(unsigned char salt)
{
    CMutableTransaction mtx;
    // A default COutPoint is the null outpoint, and a single input spending it is what makes a
    // transaction a coinbase.
    mtx.vin.emplace_back(COutPoint{});
    // The salt has to sit in the input script, as the rest of the transaction is the same for each
    // call. The push takes one length byte plus three salt bytes, 4 in all, which is within the 2
    // to 100 bytes consensus allows for a coinbase script.
    mtx.vin[0].scriptSig = CScript{} << std::vector<unsigned char>(3, salt);
    mtx.vout.emplace_back(50 * COIN, CScript{} << OP_1);
    return MakeTransactionRef(std::move(mtx));
}

/** The value of a "tx" record for tx with the given state and fields. */
DataStream TxValue(const CTransactionRef& tx, const wallet::TxState& state, uint32_t time_received_is_tx_time = 0, int64_t order_pos = 0)
{
    // The defaults describe a record that needs no repair: time field 0 and order position 0. A
    // test passes 31500 as the time field to imitate a record of an old version, or -1 as the
    // position to imitate a transaction that was not numbered yet.
    wallet::CWalletTx wtx{tx, state};
    wtx.m_time_received_is_tx_time = time_received_is_tx_time;
    wtx.m_order_pos = order_pos;
    return Ser(wtx);
}

/** A wallet descriptor over a fresh root key, with the root key. */
struct DescriptorWithKey {
    // Kept beside the descriptor because the descriptor is generated from the extended public key
    // alone; the private half must come from here when a key record is written.
    CExtKey root;
    wallet::WalletDescriptor desc;
};

// Makes a descriptor together with the root key it was derived from. The counter is static, so it
// runs on across all tests of the process: which seed a descriptor gets depends on how many were
// made before it, and tests should compare against the returned object instead of fixed ids or
// addresses.
DescriptorWithKey NewDescriptor(OutputType type, bool internal = false)
{
    // Each descriptor of a test gets its own seed.
    static unsigned char next_seed{1};
    DescriptorWithKey made;
    // The post-increment hands out 1 first, then 2, and so on. Being an unsigned char, the counter
    // comes back to 1 after 256 calls, so roots are distinct within any run of 256 descriptors.
    made.root = WalletTestRootKey(next_seed++);
    made.desc = wallet::GenerateWalletDescriptor(made.root.ToExtPubKey(), type, internal);
    return made;
}

/** What one load case writes, expects and checks. */
struct Case {
    // Shown through SCOPED_TRACE when an expectation fails. It is not the wallet's name; that
    // comes from the position of the case in its list.
    std::string name;
    //! Writes the wallet's records (the wallet object is fresh; its database is empty).
    std::function<void(wallet::WalletDatabase&)> write;
    // Compared with the result of the load made by a second wallet object, not with anything the
    // write callback returns.
    DBErrors expected;
    //! Texts that must appear in the log, and texts that must not.
    std::vector<std::string> logged{};
    // Mostly used to show how far a load came: a summary line such as "Descriptors: " listed here
    // proves that the load ended before it printed that summary.
    std::vector<std::string> not_logged{};
    //! Checks on the loaded wallet, under its lock.
    std::function<void(CWallet&)> check{};
};

// Every test goes through two wallet objects on one store: one from Fresh whose database receives
// the records, and, after it is destroyed, one from Reopen that reads them. Reopen does not load,
// so a test can install a log capture, write counter or SQLite hook between opening and Load and
// see just the load's own effects.
class LoadTest : public ::testing::Test
{
protected:
    std::unique_ptr<CWallet> Fresh(const std::string& name) { return dir.MakeWallet(name); }

    /** A new wallet object over the existing store of name. */
    std::unique_ptr<CWallet> Reopen(const std::string& name, interfaces::Chain* chain = nullptr)
    {
        // Opens the store that Fresh created under the same name; the earlier wallet object should
        // be gone by then, which the tests ensure with an inner scope. A store that does not open
        // gives null, and callers assert on the result before they use it.
        std::unique_ptr<wallet::WalletDatabase> db{dir.OpenDatabase(name)};
        if (!db) return nullptr;
        auto w{std::make_unique<CWallet>(chain, name, std::move(db))};
        // BuildWallet sets the same size, so a built wallet and its reloaded copy agree on how far
        // ahead to derive. A different value here could make their script ranges, and so their
        // snapshots, differ.
        w->m_keypool_size = KEYPOOL;
        return w;
    }

    // Runs one load through a batch that is closed before the result is returned, so a caller that
    // inspects the database afterwards does so without this batch still open. The batch works on
    // the wallet's own database, so the wallet must outlive the call.
    static DBErrors Load(CWallet& w)
    {
        WalletBatch batch{w.GetDatabase()};
        return batch.LoadWallet(&w);
    }

    // Runs each case on a store of its own: write the records, close, reopen, load, then compare
    // result, log and wallet state. The result and the log are checked with EXPECT, so one wrong
    // case still shows its other mismatches and the following cases still run. A store that cannot
    // be opened ends the whole list through ASSERT.
    void RunCases(const std::vector<Case>& cases)
    {
        int n{0};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Stores are named c0, c1 and so on by position, and some expected log texts contain
            // that name, for example "[c0] Legacy Wallet Keys". Such a case has to stay first in
            // its list; putting another one before it would turn its wallet into c1 and break the
            // match.
            const std::string name{"c" + std::to_string(n++)};
            {
                // The inner scope destroys the writing wallet, and with it its database handle,
                // before the same store is opened again. The second object therefore sees just
                // what reached the file.
                std::unique_ptr<CWallet> w{Fresh(name)};
                ASSERT_TRUE(w);
                c.write(w->GetDatabase());
            }
            std::unique_ptr<CWallet> w{Reopen(name)};
            ASSERT_TRUE(w);
            // Started after the store is reopened, so the lines logged while writing the records
            // cannot satisfy or spoil the expected texts.
            LogCapture log;
            EXPECT_EQ(Load(*w), c.expected) << "log:\n" << log.Text();
            for (const std::string& text : c.logged) EXPECT_TRUE(log.Contains(text)) << text << "\nlog:\n" << log.Text();
            for (const std::string& text : c.not_logged) EXPECT_FALSE(log.Contains(text)) << text;
            if (c.check) {
                // Taken here, after the load, because the check lambdas are annotated as requiring
                // cs_wallet and read guarded members directly. A check must not rely on Load being
                // callable inside it.
                LOCK(w->cs_wallet);
                c.check(*w);
            }
        }
    }

public:
    // Public because BuildWallet, a free function outside the fixture, uses it too.
    static constexpr int64_t KEYPOOL{3};

protected:
    // Members are built in this order and destroyed in reverse, so the signing context is there
    // before the wallet directory and is released after it.
    SigningContextGuard signing;
    WalletTestDir dir;
};

wallet::LegacyDataSPKM& LegacyOf(CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet)
{
    wallet::LegacyDataSPKM* store{w.GetLegacyDataSPKM()};
    EXPECT_TRUE(store);
    return *store;
}

// Null has two meanings here: no manager has this id, or the one found is not a descriptor
// manager, as dynamic_cast also maps null to null. The pointer belongs to the wallet and is valid
// only as long as the wallet is.
wallet::DescriptorScriptPubKeyMan* DescriptorManager(CWallet& w, const uint256& id) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet)
{
    return dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(w.GetScriptPubKeyManById(id));
}

// ---- Legacy records ----

/** A legacy "key" record: the DER key, then (when given) the checksum. */
void PutKey(wallet::WalletDatabase& db, const CKey& key, std::optional<uint256> checksum, const CPubKey* pubkey_override = nullptr)
{
    // The override files the private key under a public key that does not belong to it. That is
    // how the mismatch and invalid-key cases are built while the DER part stays well formed.
    const CPubKey pubkey{pubkey_override ? *pubkey_override : key.GetPubKey()};
    const CPrivKey der{key.GetPrivKey()};
    DataStream value{Ser(der)};
    // An absent checksum and a zero one are different records: nullopt ends the value right after
    // the DER key, while uint256{} appends 32 more bytes. The load treats both as reasons to check
    // the key pair in full, and the cases cover each form.
    if (checksum) value << *checksum;
    DataStream k{Ser(DBKeys::KEY)};
    k << Using<wallet::PubKeyFormatter>(pubkey);
    PutRaw(db, std::move(k), std::move(value));
}

// Overwrites, so a test may replace the metadata that a typed key write has already stored for the
// same public key.
void PutKeyMeta(wallet::WalletDatabase& db, const CPubKey& pubkey, const wallet::CKeyMetadata& meta)
{
    ASSERT_TRUE(WalletBatch{db}.WriteKeyMetadata(meta, pubkey, /*overwrite=*/true));
}

/** Key metadata of an HD key at path (given as text, or as key-origin elements). */
wallet::CKeyMetadata HDMeta(const CKeyID& seed, const std::string& path, const std::vector<uint32_t>& origin = {})
{
    // The 1234 is just a creation time. With no origin given, has_key_origin stays unset, and the
    // load has to get the chain position by parsing the text path; with an origin it can use the
    // numeric elements. The two forms drive different branches.
    wallet::CKeyMetadata meta{1234};
    meta.hd_seed_id = seed;
    meta.hdKeypath = path;
    if (!origin.empty()) {
        meta.key_origin.path = origin;
        meta.has_key_origin = true;
    }
    return meta;
}

TEST_F(LoadTest, LegacyRecordsLoadIntoTheLegacyStoreOrReportWhyNot)
{
    // Keys are fresh on every run, so the expectations compare against these objects or use counts
    // and fixed messages. The second key exists to be filed under the first one's public key and
    // to fill another keypool entry.
    const CKey key{GenerateRandomKey()};
    const CKey other{GenerateRandomKey()};
    const CPubKey pubkey{key.GetPubKey()};
    const CKeyID seed{GenerateRandomKey().GetPubKey().GetID()};
    // Junk in place of a real ciphertext is enough, since loading compares checksums and counts
    // the record without decrypting it. The matching checksum is the hash of exactly these bytes.
    const std::vector<unsigned char> crypted(48, 0x5a);
    // Writes an encrypted-key record for the shared public key. As with plaintext keys the
    // checksum is optional: nullopt leaves it out, Hash(crypted) makes it match, and any other
    // value makes the record corrupt.
    const auto put_crypted{[&](wallet::WalletDatabase& db, std::optional<uint256> checksum) {
        DataStream value{Ser(crypted)};
        if (checksum) value << *checksum;
        DataStream k{Ser(DBKeys::CRYPTED_KEY)};
        k << Using<wallet::PubKeyFormatter>(pubkey);
        PutRaw(db, std::move(k), std::move(value));
    }};
    // Gives the key a creation time of 100. One metadata record for one key makes the counts
    // agree, so the first-key time is not lowered to 1 as it is when metadata is missing.
    const auto meta_for_key{[&](wallet::WalletDatabase& db) { PutKeyMeta(db, pubkey, wallet::CKeyMetadata{100}); }};
    // Start of the summary logged once the legacy records are read. Cases list it as expected to
    // show that a noncritical problem let the load go on, or as forbidden to show that the load
    // ended earlier.
    const std::string keys_line{"Legacy Wallet Keys: "};

    std::vector<Case> cases{
        {"key through the typed batch, with metadata", [&](auto& db) {
             // The typed write stores the key and its metadata together, hence the count of 1 with
             // metadata in the expected line and a first-key time of 100 instead of 1.
             ASSERT_TRUE(WalletBatch{db}.WriteKey(pubkey, key.GetPrivKey(), wallet::CKeyMetadata{100}));
         }, DBErrors::LOAD_OK, {"[c0] Legacy Wallet Keys: 1 plaintext, 0 encrypted, 1 w/ metadata, 1 total."}, {},
         [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             EXPECT_TRUE(LegacyOf(w).HaveKey(pubkey.GetID()));
             wallet::LegacyScriptPubKeyMan* legacy{w.GetLegacyScriptPubKeyMan()};
             ASSERT_TRUE(legacy);
             EXPECT_EQ(legacy->GetTimeFirstKey(), 100);
         }},
        {"key without checksum: the private key must derive the public key", [&](auto& db) {
             PutKey(db, key, std::nullopt);
             meta_for_key(db);
         }, DBErrors::LOAD_OK, {}, {}, [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) { EXPECT_TRUE(LegacyOf(w).HaveKey(pubkey.GetID())); }},
        {"key with an all-zero checksum gets the full check", [&](auto& db) { PutKey(db, other, uint256{}, &pubkey); },
         DBErrors::CORRUPT, {"Error reading wallet database: CPrivKey corrupt"}, {keys_line}},
        {"key with a wrong checksum", [&](auto& db) { PutKey(db, key, uint256{7}); },
         DBErrors::CORRUPT, {"Error reading wallet database: CPubKey/CPrivKey corrupt"}},
        {"key under an invalid public key", [&](auto& db) {
             // A default-constructed CPubKey is invalid. The public key is checked on its own, so
             // the message is about the CPubKey alone, although the private key in the value is
             // fine.
             CPubKey bad;
             PutKey(db, key, std::nullopt, &bad);
         }, DBErrors::CORRUPT, {"Error reading wallet database: CPubKey corrupt"}},
        {"key with a truncated checksum", [&](auto& db) {
             DataStream k{Ser(DBKeys::KEY)};
             k << Using<wallet::PubKeyFormatter>(pubkey);
             DataStream value{Ser(key.GetPrivKey())};
             // Two bytes follow the DER key. Because something is left in the value, the load
             // tries to read a 32-byte checksum and runs out of data. With nothing left it would
             // have accepted the record as one without a checksum.
             value << uint8_t{1} << uint8_t{2};
             PutRaw(db, std::move(k), std::move(value));
         }, DBErrors::CORRUPT, {"DataStream::read(): end of data"}},
        {"ckey without checksum loads", [&](auto& db) {
             put_crypted(db, std::nullopt);
             meta_for_key(db);
         }, DBErrors::LOAD_OK, {"Legacy Wallet Keys: 0 plaintext, 1 encrypted, 1 w/ metadata, 1 total."}, {},
         [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) { EXPECT_TRUE(LegacyOf(w).HaveCryptedKeys()); }},
        {"ckey with its checksum loads", [&](auto& db) { put_crypted(db, Hash(crypted)); }, DBErrors::LOAD_OK},
        {"ckey with a wrong checksum", [&](auto& db) { put_crypted(db, uint256{3}); },
         DBErrors::CORRUPT, {"Error reading wallet database: Encrypted key corrupt"}},
        {"encrypted wallet last written by client 50000", [&](auto& db) {
             // Together with the old client version this gives NEED_REWRITE. The later case with
             // version 40000, older still but holding a plaintext key, loads normally, so it takes
             // encrypted keys as well as the old version to ask for a rewrite.
             put_crypted(db, Hash(crypted));
             meta_for_key(db);
             ASSERT_TRUE(db.MakeBatch()->Write(DBKeys::VERSION, 50000));
         }, DBErrors::NEED_REWRITE, {"Last client version = 50000"}, {}, [](CWallet& w) {
             // A load with any problem rewrites nothing.
             EXPECT_EQ(ReadWalletRecordAs<int32_t>(w.GetDatabase(), DBKeys::VERSION), 50000);
         }},
        {"unencrypted wallet last written by client 40000", [&](auto& db) {
             PutKey(db, key, std::nullopt);
             ASSERT_TRUE(db.MakeBatch()->Write(DBKeys::VERSION, 40000));
         }, DBErrors::LOAD_OK},
        {"key metadata of version 5 keeps its legacy byte", [&](auto& db) {
             // Written raw because the layout matters: version 5, creation time 77 and one extra
             // byte, 4 + 8 + 1 = 13 bytes. The check then finds that byte in legacy_byte and the
             // HD path empty, so the byte was not taken for the start of a later field.
             PutRaw(db, Ser(DBKeys::KEYMETA, Using<wallet::PubKeyFormatter>(pubkey)), Ser(int32_t{5}, int64_t{77}, uint8_t{0xab}));
         }, DBErrors::LOAD_OK, {}, {}, [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             wallet::LegacyDataSPKM& store{LegacyOf(w)};
             // The metadata map is guarded by the store's own lock, not by cs_wallet. RunCases
             // already holds cs_wallet here, so the order is cs_wallet first, then cs_KeyStore.
             LOCK(store.cs_KeyStore);
             ASSERT_EQ(store.mapKeyMetadata.count(pubkey.GetID()), 1U);
             const wallet::CKeyMetadata& meta{store.mapKeyMetadata.at(pubkey.GetID())};
             EXPECT_EQ(meta.nVersion, 5);
             EXPECT_EQ(meta.nCreateTime, 77);
             EXPECT_EQ(meta.legacy_byte, 0xab);
             EXPECT_TRUE(meta.hdKeypath.empty());
         }},
        {"HD paths that name a chain position", [&](auto& db) {
             // The three accepted forms: a path with numeric origin elements, the bare text "s",
             // and a text path in which h marks a hardened element just like the apostrophe. A
             // hardened element is its index plus 0x80000000, so 7' is 0x80000007. None of the
             // three public keys has a key record, hence 3 with metadata but 0 in total.
             PutKeyMeta(db, GenerateRandomKey().GetPubKey(), HDMeta(seed, "m/0'/1'/7'", {0x80000000, 0x80000001, 0x80000007}));
             PutKeyMeta(db, GenerateRandomKey().GetPubKey(), HDMeta(seed, "s"));
             PutKeyMeta(db, GenerateRandomKey().GetPubKey(), HDMeta(seed, "m/0'/0'/3h"));
         }, DBErrors::LOAD_OK, {"Legacy Wallet Keys: 0 plaintext, 0 encrypted, 3 w/ metadata, 0 total."}},
        {"HD path that does not parse", [&](auto& db) { PutKeyMeta(db, pubkey, HDMeta(seed, "m/x")); },
         DBErrors::NONCRITICAL_ERROR, {"Error reading wallet database: keymeta with invalid HD keypath", keys_line}, {},
         [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             // The metadata is installed before the path is looked at.
             wallet::LegacyDataSPKM& store{LegacyOf(w)};
             LOCK(store.cs_KeyStore);
             // NONCRITICAL_ERROR does not mean that the record was dropped: the entry must be
             // there even though its path could not be parsed.
             EXPECT_EQ(store.mapKeyMetadata.count(pubkey.GetID()), 1U);
         }},
        {"HD path of two elements", [&](auto& db) { PutKeyMeta(db, pubkey, HDMeta(seed, "m/0'/1'")); },
         DBErrors::NONCRITICAL_ERROR, {"Error reading wallet database: keymeta found with unexpected path"}},
        {"HD path with a wrong first element", [&](auto& db) { PutKeyMeta(db, pubkey, HDMeta(seed, "m/1'/0'/2'")); },
         DBErrors::NONCRITICAL_ERROR, {"Unexpected path index of 0x80000001 (expected 0x80000000) for the element at index 0"}},
        {"HD path with a wrong chain", [&](auto& db) { PutKeyMeta(db, pubkey, HDMeta(seed, "m/0'/2'/2'")); },
         DBErrors::NONCRITICAL_ERROR, {"Unexpected path index of 0x80000002 (expected 0x80000000 or 0x80000001) for the element at index 1"}},
        {"HD path with an unhardened index", [&](auto& db) { PutKeyMeta(db, pubkey, HDMeta(seed, "m/0'/0'/2")); },
         DBErrors::NONCRITICAL_ERROR, {"Unexpected path index of 0x00000002 (expected to be greater than or equal to 0x80000000)"}},
        {"truncated key metadata ends the load", [&](auto& db) { PutRaw(db, Ser(DBKeys::KEYMETA, Using<wallet::PubKeyFormatter>(pubkey)), Ser(int32_t{12})); },
         DBErrors::CORRUPT, {}, {keys_line}},
        {"watched scripts: '1' loads, '0' does not but still counts", [&](auto& db) {
             // The flag is the character '1', byte 0x31, and not the number 1. The second record
             // holds '0' and must not be watched, yet it still counts when watch records are
             // compared with metadata records.
             PutRaw(db, Ser(DBKeys::WATCHS, CScript{} << OP_1), Ser(uint8_t{'1'}));
             PutRaw(db, Ser(DBKeys::WATCHS, CScript{} << OP_2), Ser(uint8_t{'0'}));
             PutRaw(db, Ser(DBKeys::WATCHMETA, CScript{} << OP_1), Ser(wallet::CKeyMetadata{50}));
         }, DBErrors::LOAD_OK, {}, {}, [](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             EXPECT_TRUE(LegacyOf(w).HaveWatchOnly(CScript{} << OP_1));
             EXPECT_FALSE(LegacyOf(w).HaveWatchOnly(CScript{} << OP_2));
             // Two watch records, one metadata record: the first-key time is unknown.
             EXPECT_EQ(w.GetLegacyScriptPubKeyMan()->GetTimeFirstKey(), 1);
         }},
        {"keys without metadata lower the first-key time to 1", [&](auto& db) { PutKey(db, key, std::nullopt); },
         DBErrors::LOAD_OK, {"Legacy Wallet Keys: 1 plaintext, 0 encrypted, 0 w/ metadata, 1 total."}, {},
         [](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) { EXPECT_EQ(w.GetLegacyScriptPubKeyMan()->GetTimeFirstKey(), 1); }},
        {"redeem script over 520 bytes is skipped with a warning", [&](auto& db) {
             CScript big;
             // Each OP_NOP is one byte, so the loop yields a script of exactly 600 bytes, the size
             // quoted in the warning, against the limit of 520. The warning does not change the
             // result of the load.
             for (int i = 0; i < 600; ++i) big << OP_NOP;
             ASSERT_TRUE(WalletBatch{db}.WriteCScript(Hash160(big), big));
         }, DBErrors::LOAD_OK, {"LoadCScript: Warning: This wallet contains a redeemScript of size 600 which exceeds maximum size 520"}},
        {"redeem script loads", [&](auto& db) {
             const CScript small{CScript{} << OP_1};
             ASSERT_TRUE(WalletBatch{db}.WriteCScript(Hash160(small), small));
         }, DBErrors::LOAD_OK, {}, {}, [](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             EXPECT_TRUE(LegacyOf(w).HaveCScript(CScriptID{CScript{} << OP_1}));
         }},
        {"hdchain of version 1", [&](auto& db) {
             // Version 1 has one counter: version, external counter 9 and the seed id, 28 bytes.
             // The internal counter must then load as 0. The next case puts version 2 in front of
             // the same fields, so the load looks for the internal counter behind the seed and
             // reaches the end of the data.
             PutRaw(db, Ser(DBKeys::HDCHAIN), Ser(int32_t{1}, uint32_t{9}, seed));
         }, DBErrors::LOAD_OK, {}, {}, [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             wallet::LegacyDataSPKM& store{LegacyOf(w)};
             LOCK(store.cs_KeyStore);
             EXPECT_EQ(store.GetHDChain().seed_id, seed);
             EXPECT_EQ(store.GetHDChain().nExternalChainCounter, 9U);
             EXPECT_EQ(store.GetHDChain().nInternalChainCounter, 0U);
         }},
        {"truncated hdchain", [&](auto& db) { PutRaw(db, Ser(DBKeys::HDCHAIN), Ser(int32_t{2}, uint32_t{9}, seed)); },
         DBErrors::CORRUPT, {"DataStream::read(): end of data"}},
        {"keypool entries, with and without flags", [&](auto& db) {
             // Entry 3 is written in full with the internal flag set. Entry 4 is written raw and
             // ends after the public key, so it has no flags and must load as an external key.
             wallet::CKeyPool internal;
             internal.nTime = 5;
             internal.vchPubKey = pubkey;
             internal.fInternal = true;
             ASSERT_TRUE(WalletBatch{db}.WritePool(3, internal));
             PutRaw(db, Ser(DBKeys::POOL, int64_t{4}), Ser(int32_t{1}, int64_t{6}, Using<wallet::PubKeyFormatter>(other.GetPubKey())));
         }, DBErrors::LOAD_OK, {}, {}, [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             wallet::LegacyScriptPubKeyMan* legacy{w.GetLegacyScriptPubKeyMan()};
             ASSERT_TRUE(legacy);
             // One of the two entries is internal, so the external count is 1 while the pool size
             // is 2. Treating the entry without flags as an error or as internal would change one
             // of these numbers.
             EXPECT_EQ(legacy->KeypoolCountExternalKeys(), 1U);
             EXPECT_EQ(legacy->GetKeyPoolSize(), 2U);
         }},
        {"invalid default key", [&](auto& db) { PutRaw(db, Ser(DBKeys::DEFAULTKEY), PubKeyField(CPubKey{})); },
         DBErrors::CORRUPT, {"Error reading wallet database: Default Key corrupt"}},
        {"truncated default key", [&](auto& db) { PutRaw(db, Ser(DBKeys::DEFAULTKEY), Ser(uint8_t{33}, uint8_t{2})); },
         DBErrors::CORRUPT, {"DataStream::read(): end of data"}},
        {"valid default key is read and dropped", [&](auto& db) { PutRaw(db, Ser(DBKeys::DEFAULTKEY), PubKeyField(pubkey)); },
         DBErrors::LOAD_OK},
        {"wkey", [&](auto& db) { PutRaw(db, Ser(DBKeys::OLD_KEY, Using<wallet::PubKeyFormatter>(pubkey)), Ser(uint8_t{0})); },
         DBErrors::LOAD_FAIL, {"Found unsupported 'wkey' record, try loading with version 0.18"}, {keys_line}},
    };
    RunCases(cases);
}

// Takes its cases from the list of legacy record types, so a type added to DBKeys::LEGACY_TYPES is
// covered without touching this test.
TEST_F(LoadTest, DescriptorWalletRefusesAnyLegacyRecord)
{
    std::vector<Case> cases;
    for (const std::string& type : DBKeys::LEGACY_TYPES) {
        // The type is captured by value so that the callback owns its text: the callbacks run from
        // RunCases, after this loop has ended.
        cases.push_back({type, [type](auto& db) {
                             ASSERT_TRUE(WalletBatch{db}.WriteWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS));
                             // The key field and the one-byte value are placeholders that need not
                             // form a valid record. The refusal has to come from the record's type
                             // alone, before its content is read, and no manager may exist
                             // afterwards.
                             PutRaw(db, Ser(type, int64_t{1}), Ser(uint8_t{0}));
                         }, DBErrors::UNEXPECTED_LEGACY_ENTRY,
                         {"Error: Unexpected legacy entry found in descriptor wallet c"}, {},
                         [](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) { EXPECT_TRUE(w.GetAllScriptPubKeyMans().empty()); }});
    }
    RunCases(cases);
}

// ---- Descriptor records ----

/** Writes a descriptor record, its root key and (with topup) the cache of its first indexes, the way
 *  a descriptor manager writes them. */
void PutDescriptor(wallet::WalletDatabase& db, const DescriptorWithKey& d)
{
    // Stores the descriptor and its plaintext root key, but no cache records. Both are filed under
    // the descriptor's own id, which must match the id the load computes from the text; the key
    // record adds the public key to its own key.
    WalletBatch batch{db};
    ASSERT_TRUE(batch.WriteDescriptor(d.desc.id, d.desc));
    ASSERT_TRUE(batch.WriteDescriptorKey(d.desc.id, d.root.key.GetPubKey(), d.root.key.GetPrivKey()));
}

/** A descriptor record holding text in place of the descriptor's. */
void PutDescriptorText(wallet::WalletDatabase& db, const uint256& id, const std::string& text)
{
    // The fields behind the text are complete, so a failure can be put down to the text. The id is
    // a free choice in the cases that use this, because parsing fails before the id is compared.
    PutRaw(db, Ser(DBKeys::WALLETDESCRIPTOR, id), Ser(text, uint64_t{1}, int32_t{0}, int32_t{0}, int32_t{0}));
}

/** A descriptor wallet whose one-time cache upgrade is done: the records under test stand alone. */
void MarkDescriptorWallet(wallet::WalletDatabase& db)
{
    ASSERT_TRUE(WalletBatch{db}.WriteWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_HARDENED_XPUBS_CACHED));
}

/** The extended public key encoding, cut or padded to size bytes. */
std::vector<unsigned char> XpubBytes(const CExtPubKey& xpub, size_t size)
{
    // Encode fills exactly VEP32_EXTKEY_SIZE bytes, so the buffer has that size first and is
    // adjusted afterwards. Resizing to a smaller size drops bytes from the end; a larger size
    // appends zeros.
    std::vector<unsigned char> bytes(VEP32_EXTKEY_SIZE);
    xpub.Encode(bytes.data());
    bytes.resize(size);
    return bytes;
}

TEST_F(LoadTest, DescriptorRecordsLoadWithTheirCachesAndKeys)
{
    const DescriptorWithKey a{NewDescriptor(OutputType::BECH32)};
    const DescriptorWithKey b{NewDescriptor(OutputType::BECH32, /*internal=*/true)};
    const DescriptorWithKey mldsa{NewDescriptor(OutputType::MLDSA44)};
    const CExtPubKey xpub{a.root.ToExtPubKey()};
    // Changes the last character, which belongs to the checksum: a 'q' becomes 'p' and anything
    // else becomes 'q'. The result is sure to differ from the original, while both letters are
    // valid checksum characters, so the descriptor itself stays well formed.
    const std::string bad_checksum{[&] {
        std::string text{a.desc.descriptor->ToString()};
        text.back() = text.back() == 'q' ? 'p' : 'q';
        return text;
    }()};
    // The <0;1> step makes this text stand for two descriptors, while a database record must hold
    // one. It carries a correct checksum, so the refusal cannot come from the checksum test.
    const std::string multipath{AppendDescriptorChecksum("wpkh(" + EncodeExtendedPubKey(xpub) + "/<0;1>/*)")};
    // As logged: the message's line break escaped within its line.
    const std::string details_newer{"The wallet might have been created on a newer version. Please try running the latest software version\\x0aDetails: Invalid descriptor: "};
    // The advice in the log depends on the client version stored in the file: a newer one suggests
    // updating the software, while an equal or absent one suggests corruption. The multipath and
    // short-value cases write no version and therefore expect this text.
    const std::string details_corrupt{"The database might be corrupted or the software version is not compatible with one of your wallet descriptors. Please try running the latest software version\\x0aDetails: "};
    // These keys have nothing to do with the descriptor. The load checks each key against its own
    // public key and counts it under the given id, so unrelated keys are good enough for testing
    // the totals.
    const auto extra_keys{[](wallet::WalletDatabase& db, const uint256& id, int n) {
        for (int i = 0; i < n; ++i) {
            const CKey k{GenerateRandomKey()};
            ASSERT_TRUE(WalletBatch{db}.WriteDescriptorKey(id, k.GetPubKey(), k.GetPrivKey()));
        }
    }};

    std::vector<Case> cases{
        {"wrong checksum, written by a newer client", [&](auto& db) {
             MarkDescriptorWallet(db);
             // Has to stay above CLIENT_VERSION for the newer-version advice to be logged. The
             // case also expects the wallet name c0 and so has to remain first.
             ASSERT_TRUE(db.MakeBatch()->Write(DBKeys::VERSION, 290602));
             PutDescriptorText(db, a.desc.id, bad_checksum);
         }, DBErrors::UNKNOWN_DESCRIPTOR, {"Error: Unrecognized descriptor found in wallet c0. " + details_newer}, {"Descriptors: "}},
        {"wrong checksum, written by this client", [&](auto& db) {
             MarkDescriptorWallet(db);
             ASSERT_TRUE(db.MakeBatch()->Write(DBKeys::VERSION, CLIENT_VERSION));
             PutDescriptorText(db, a.desc.id, bad_checksum);
         }, DBErrors::UNKNOWN_DESCRIPTOR, {details_corrupt + "Invalid descriptor: "}},
        {"multipath descriptor", [&](auto& db) {
             MarkDescriptorWallet(db);
             PutDescriptorText(db, a.desc.id, multipath);
         }, DBErrors::UNKNOWN_DESCRIPTOR, {details_corrupt + "Can't load a multipath descriptor from databases"}},
        {"descriptor value without its range", [&](auto& db) {
             MarkDescriptorWallet(db);
             // The value stops after the 64-bit field, so reading the next field hits the end of
             // the data. Unlike most short records, this is reported as UNKNOWN_DESCRIPTOR and not
             // as CORRUPT, because any failure to read a descriptor is treated as one the software
             // does not know.
             PutRaw(db, Ser(DBKeys::WALLETDESCRIPTOR, a.desc.id), Ser(a.desc.descriptor->ToString(), uint64_t{1}));
         }, DBErrors::UNKNOWN_DESCRIPTOR, {details_corrupt + "DataStream::read(): end of data"}},
        {"descriptor under another id", [&](auto& db) {
             MarkDescriptorWallet(db);
             // The descriptor is valid but stored under an id that is not its own. The load
             // recomputes the id from the descriptor and must notice the difference.
             ASSERT_TRUE(WalletBatch{db}.WriteDescriptor(uint256{5}, a.desc));
         }, DBErrors::CORRUPT, {"The descriptor ID calculated by the wallet differs from the one in DB"}},
        {"parent and derived cache entries", [&](auto& db) {
             MarkDescriptorWallet(db);
             ASSERT_TRUE(WalletBatch{db}.WriteDescriptor(a.desc.id, a.desc));
             WalletBatch batch{db};
             ASSERT_TRUE(batch.WriteDescriptorParentCache(xpub, a.desc.id, 0));
             // The two numbers are the key's index within the descriptor and the child position,
             // so the check looks for child 4 under index 0. Parent entries have just the first
             // number, and last-hardened entries are kept in a separate map.
             ASSERT_TRUE(batch.WriteDescriptorDerivedCache(xpub, a.desc.id, 0, 4));
             ASSERT_TRUE(batch.WriteDescriptorLastHardenedCache(xpub, a.desc.id, 1));
         }, DBErrors::LOAD_OK, {"Descriptors: 1, Descriptor Keys: 0 plaintext, 0 encrypted, 0 total."}, {},
         [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             auto* spkm{DescriptorManager(w, a.desc.id)};
             ASSERT_TRUE(spkm);
             LOCK(spkm->cs_key_manager);
             // Copies the cache while cs_key_manager is held, so the expectations below work on a
             // stable value.
             const DescriptorCache cache{spkm->GetWalletDescriptor().cache};
             EXPECT_EQ(cache.ParentXpubs().size(), 1U);
             EXPECT_EQ(cache.ParentXpubs().count(0), 1U);
             ASSERT_EQ(cache.DerivedXpubs().count(0), 1U);
             EXPECT_EQ(cache.DerivedXpubs().at(0).count(4), 1U);
             EXPECT_EQ(cache.LastHardenedXpubs().count(1), 1U);
         }},
        {"extended-key cache value one byte short", [&](auto& db) {
             PutDescriptor(db, a);
             MarkDescriptorWallet(db);
             // One byte less than an encoded extended key. The record makes the load corrupt, but
             // the check finds the private key in place: a bad cache entry does not keep the
             // manager's key records from being read.
             PutRaw(db, Ser(DBKeys::WALLETDESCRIPTORCACHE, a.desc.id, uint32_t{0}), Ser(XpubBytes(xpub, VEP32_EXTKEY_SIZE - 1)));
         }, DBErrors::CORRUPT, {"Error reading wallet database: descriptor cache record is the wrong size"}, {"Descriptors: "},
         [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             auto* spkm{DescriptorManager(w, a.desc.id)};
             ASSERT_TRUE(spkm);
             EXPECT_TRUE(spkm->HavePrivateKeys());
         }},
        {"last-hardened cache value empty", [&](auto& db) {
             PutDescriptor(db, a);
             MarkDescriptorWallet(db);
             PutRaw(db, Ser(DBKeys::WALLETDESCRIPTORLHCACHE, a.desc.id, uint32_t{0}), Ser(std::vector<unsigned char>{}));
         }, DBErrors::CORRUPT, {"Error reading wallet database: descriptor cache record is the wrong size"}},
        {"ML-DSA cache value of 32 bytes; the keys still load", [&](auto& db) {
             PutDescriptor(db, mldsa);
             MarkDescriptorWallet(db);
             PutRaw(db, Ser(DBKeys::WALLETDESCRIPTORMLDSACACHE, mldsa.desc.id, uint32_t{0}), Ser(std::vector<unsigned char>(32, 1)));
         }, DBErrors::CORRUPT, {"Error reading wallet database: Dilithium descriptor cache record is the wrong size"}, {},
         [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             auto* spkm{DescriptorManager(w, mldsa.desc.id)};
             ASSERT_TRUE(spkm);
             EXPECT_TRUE(spkm->HavePrivateKeys());
         }},
        {"ML-DSA cache entry of 33 bytes", [&](auto& db) {
             MarkDescriptorWallet(db);
             ASSERT_TRUE(WalletBatch{db}.WriteDescriptor(mldsa.desc.id, mldsa.desc));
             // Index 7 with a 32-byte hash and one kind byte make the 33 bytes of a valid value.
             // The case before stores 32 bytes, as if the kind byte were missing, and is refused
             // for its size.
             ASSERT_TRUE(WalletBatch{db}.WriteDescriptorMldsaCache(mldsa.desc.id, 7, uint256{9}, wallet::MLDSA_CACHE_KIND_44));
         }, DBErrors::LOAD_OK, {}, {}, [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             auto* spkm{DescriptorManager(w, mldsa.desc.id)};
             ASSERT_TRUE(spkm);
             LOCK(spkm->cs_key_manager);
             const auto entries{spkm->GetWalletDescriptor().cache.MldsaKeyEntries()};
             ASSERT_EQ(entries.count(7), 1U);
             EXPECT_EQ(entries.at(7).first, uint256{9});
             EXPECT_EQ(entries.at(7).second, wallet::MLDSA_CACHE_KIND_44);
         }},
        {"two descriptors with 3 and 2 plaintext keys", [&](auto& db) {
             MarkDescriptorWallet(db);
             // The root key plus two extra keys gives a three, and the root key plus one gives b
             // two, hence 5 plaintext in the summary. Keys are added up over all descriptors.
             PutDescriptor(db, a);
             extra_keys(db, a.desc.id, 2);
             PutDescriptor(db, b);
             extra_keys(db, b.desc.id, 1);
         }, DBErrors::LOAD_OK, {"Descriptors: 2, Descriptor Keys: 5 plaintext, 0 encrypted, 5 total."}, {},
         [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             // The keys complete the script maps of the range.
             auto* spkm{DescriptorManager(w, a.desc.id)};
             ASSERT_TRUE(spkm);
             EXPECT_TRUE(spkm->GetScriptPubKeys().empty()); // range end 0: nothing to derive
             EXPECT_TRUE(spkm->HavePrivateKeys());
         }},
        {"descriptor key without its checksum ends the load", [&](auto& db) {
             MarkDescriptorWallet(db);
             ASSERT_TRUE(WalletBatch{db}.WriteDescriptor(a.desc.id, a.desc));
             DataStream k{Ser(DBKeys::WALLETDESCRIPTORKEY, a.desc.id)};
             k << Using<wallet::PubKeyFormatter>(a.root.key.GetPubKey());
             // The value ends after the private key. For descriptor keys the checksum is required,
             // unlike in legacy key records, where a value without one is accepted after a full
             // check.
             PutRaw(db, std::move(k), Ser(a.root.key.GetPrivKey()));
         }, DBErrors::CORRUPT, {}, {"Descriptors: "}},
        {"descriptor key with a wrong checksum", [&](auto& db) {
             MarkDescriptorWallet(db);
             ASSERT_TRUE(WalletBatch{db}.WriteDescriptor(a.desc.id, a.desc));
             DataStream k{Ser(DBKeys::WALLETDESCRIPTORKEY, a.desc.id)};
             k << Using<wallet::PubKeyFormatter>(a.root.key.GetPubKey());
             PutRaw(db, std::move(k), Ser(a.root.key.GetPrivKey(), uint256{1}));
         }, DBErrors::CORRUPT, {"Error reading wallet database: descriptor unencrypted key CPubKey/CPrivKey corrupt"}},
        {"descriptor key under an invalid public key", [&](auto& db) {
             MarkDescriptorWallet(db);
             ASSERT_TRUE(WalletBatch{db}.WriteDescriptor(a.desc.id, a.desc));
             // A single zero byte stands where the public key belongs and reads as an invalid key.
             // That is reported before the checksum is looked at, so the checksum written here
             // plays no part.
             PutRaw(db, Ser(DBKeys::WALLETDESCRIPTORKEY, a.desc.id, uint8_t{0}), Ser(a.root.key.GetPrivKey(), uint256{}));
         }, DBErrors::CORRUPT, {"Error reading wallet database: descriptor unencrypted key CPubKey corrupt"}},
        {"descriptor key whose DER is not a key", [&](auto& db) {
             MarkDescriptorWallet(db);
             ASSERT_TRUE(WalletBatch{db}.WriteDescriptor(a.desc.id, a.desc));
             const CPubKey pubkey{a.root.key.GetPubKey()};
             const CPrivKey junk(10, 0x11);
             DataStream k{Ser(DBKeys::WALLETDESCRIPTORKEY, a.desc.id)};
             k << Using<wallet::PubKeyFormatter>(pubkey);
             // The checksum is computed over the junk itself, so it matches and the load goes on
             // to parse the key. Without a matching checksum this would end in the same error as
             // the wrong-checksum case, and the parsing failure would not be reached.
             PutRaw(db, std::move(k), Ser(junk, wallet::KeyRecordChecksum(pubkey, junk)));
         }, DBErrors::CORRUPT, {"Error reading wallet database: descriptor unencrypted key CPrivKey corrupt"}},
        {"encrypted descriptor keys are counted", [&](auto& db) {
             MarkDescriptorWallet(db);
             ASSERT_TRUE(WalletBatch{db}.WriteDescriptor(a.desc.id, a.desc));
             // The ciphertext is again arbitrary: the load counts the key and marks the manager as
             // having encrypted keys without trying to open it.
             ASSERT_TRUE(WalletBatch{db}.WriteCryptedDescriptorKey(a.desc.id, a.root.key.GetPubKey(), std::vector<unsigned char>(48, 3)));
         }, DBErrors::LOAD_OK, {"Descriptors: 1, Descriptor Keys: 0 plaintext, 1 encrypted, 1 total."}, {},
         [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) { EXPECT_TRUE(DescriptorManager(w, a.desc.id)->HaveCryptedKeys()); }},
        {"encrypted descriptor key under an invalid public key", [&](auto& db) {
             MarkDescriptorWallet(db);
             ASSERT_TRUE(WalletBatch{db}.WriteDescriptor(a.desc.id, a.desc));
             PutRaw(db, Ser(DBKeys::WALLETDESCRIPTORCKEY, a.desc.id, uint8_t{0}), Ser(std::vector<unsigned char>(48, 3)));
         }, DBErrors::CORRUPT, {"Error reading wallet database: descriptor encrypted key CPubKey corrupt"}},
    };
    RunCases(cases);
}

// ---- Address book, transactions, active managers, master keys ----

TEST_F(LoadTest, AddressBookRecords)
{
    const CTxDestination dest{WitnessV0KeyHash{GenerateRandomKey().GetPubKey()}};
    // Most address book records are keyed by the address text, whereas the loaded book is keyed by
    // the decoded destination. The used mark and the receive requests take the destination
    // directly.
    const std::string address{EncodeAddress(dest)};
    std::vector<Case> cases{
        {"label, purpose, used mark and receive requests", [&](auto& db) {
             WalletBatch batch{db};
             ASSERT_TRUE(batch.WriteName(address, "savings"));
             ASSERT_TRUE(batch.WritePurpose(address, "send"));
             ASSERT_TRUE(batch.WriteAddressUsed(dest, true));
             ASSERT_TRUE(batch.WriteAddressReceiveRequest(dest, "7", "req seven"));
             // An empty id is a valid id of its own and must come back as a separate request, not
             // be merged or skipped.
             ASSERT_TRUE(batch.WriteAddressReceiveRequest(dest, "", "no id"));
             // A destdata entry of a kind the wallet does not know is passed over silently: the
             // load stays LOAD_OK and nothing of it shows up in the entry.
             PutRaw(db, Ser(DBKeys::DESTDATA, address, std::string{"other"}), Ser(std::string{"x"}));
         }, DBErrors::LOAD_OK, {}, {}, [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             ASSERT_EQ(w.m_address_book.count(dest), 1U);
             const wallet::CAddressBookData& entry{w.m_address_book.at(dest)};
             EXPECT_EQ(entry.label, "savings");
             EXPECT_EQ(entry.purpose, wallet::AddressPurpose::SEND);
             EXPECT_TRUE(entry.used);
             const std::map<std::string, std::string> requests{{"", "no id"}, {"7", "req seven"}};
             EXPECT_EQ(entry.receive_requests, requests);
         }},
        {"purpose differing only in case", [&](auto& db) { ASSERT_TRUE(WalletBatch{db}.WritePurpose(address, "Receive")); },
         DBErrors::LOAD_OK, {"Warning: nonstandard purpose string 'Receive' for address '" + address + "'"}, {},
         [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             // Reading the purpose record creates the entry even though the text is not accepted.
             // The entry exists with neither purpose nor label, so an absent label can be told
             // from an empty one.
             ASSERT_EQ(w.m_address_book.count(dest), 1U);
             EXPECT_FALSE(w.m_address_book.at(dest).purpose.has_value());
             EXPECT_FALSE(w.m_address_book.at(dest).label.has_value());
         }},
        {"refund purpose of an address that does not decode", [&](auto& db) { ASSERT_TRUE(WalletBatch{db}.WritePurpose("nonsense", "refund")); },
         DBErrors::LOAD_OK, {}, {}, [](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             // An address that does not decode maps to CNoDestination, so its data is kept under
             // that one key instead of being dropped. All undecodable addresses therefore share a
             // single entry.
             ASSERT_EQ(w.m_address_book.count(CNoDestination{}), 1U);
             EXPECT_EQ(w.m_address_book.at(CNoDestination{}).purpose, wallet::AddressPurpose::REFUND);
         }},
        {"name record without its label", [&](auto& db) { PutRaw(db, Ser(DBKeys::NAME, address), DataStream{}); },
         DBErrors::CORRUPT},
    };
    RunCases(cases);
}

TEST_F(LoadTest, TransactionRecords)
{
    const CTransactionRef tx{MakeTx(Txid::FromUint256(uint256{1}), 0, 1000, 1)};
    const CTransactionRef other{MakeTx(Txid::FromUint256(uint256{2}), 0, 2000, 2)};
    const Txid txid{tx->GetHash()};
    // The id in the key is passed separately from the value, so a case can file a transaction
    // under the id of another one. The load recomputes the id, asks for a rescan and leaves the
    // transaction out.
    const auto put_tx{[](wallet::WalletDatabase& db, const Txid& key_id, DataStream value) {
        PutRaw(db, Ser(DBKeys::TX, key_id), std::move(value));
    }};
    const COutPoint locked{Txid::FromUint256(uint256{3}), 2};
    std::vector<Case> cases{
        {"states, order and locked coins", [&](auto& db) {
             // The confirmed state is stored with block hash and index; -1 stands for a height not
             // known here, since these wallets are opened without a chain. The order positions 4
             // and 5 go with the next position 6 written below.
             put_tx(db, txid, TxValue(tx, wallet::TxStateConfirmed{uint256{9}, -1, 3}, 0, 4));
             put_tx(db, other->GetHash(), TxValue(other, wallet::TxStateInactive{/*abandoned=*/true}, 0, 5));
             ASSERT_TRUE(WalletBatch{db}.WriteLockedUTXO(locked));
             ASSERT_TRUE(WalletBatch{db}.WriteOrderPosNext(6));
         }, DBErrors::LOAD_OK, {}, {}, [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             ASSERT_EQ(w.mapWallet.size(), 2U);
             const wallet::CWalletTx& confirmed{w.mapWallet.at(txid)};
             ASSERT_TRUE(confirmed.isConfirmed());
             EXPECT_EQ(confirmed.state<wallet::TxStateConfirmed>()->index_in_block, 3);
             EXPECT_EQ(confirmed.m_order_pos, 4);
             EXPECT_TRUE(w.mapWallet.at(other->GetHash()).isAbandoned());
             EXPECT_TRUE(w.IsLockedCoin(locked));
             EXPECT_EQ(w.m_next_order_pos, 6);
             // Spends are indexed.
             EXPECT_EQ(w.m_tx_spends.count(tx->vin[0].prevout), 1U);
         }},
        {"record under another transaction's id", [&](auto& db) { put_tx(db, other->GetHash(), TxValue(tx, wallet::TxStateInactive{})); },
         DBErrors::NEED_RESCAN, {}, {}, [](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) { EXPECT_TRUE(w.mapWallet.empty()); }},
        {"old version in the time field, upgraded from the trailing byte", [&](auto& db) {
             // The time field holds 31500, which the load recognises as an old version number
             // instead of a flag. In such a record the real flag is the first of the trailing
             // fields: the byte 1 is what ends up in m_time_received_is_tx_time and in the log
             // line.
             DataStream value{TxValue(tx, wallet::TxStateInactive{}, 31500)};
             value << uint8_t{1} << uint8_t{0} << std::string{"old"};
             put_tx(db, txid, std::move(value));
         }, DBErrors::LOAD_OK, {"LoadWallet() upgrading tx ver=31500 1 " + txid.ToString()}, {},
         [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             EXPECT_EQ(w.mapWallet.at(txid).m_time_received_is_tx_time, 1U);
             // Written back in the current form.
             std::optional<DataStream> stored{ReadWalletRecord(w.GetDatabase(), DBKeys::TX, txid)};
             ASSERT_TRUE(stored);
             // Compares whole records, which proves both that the flag is now 1 and that the
             // trailing bytes are gone. If they stayed, the next load would find leftovers behind
             // a current record.
             EXPECT_EQ(stored->str(), TxValue(tx, wallet::TxStateInactive{}, 1).str());
         }},
        {"old version in the time field with nothing after it", [&](auto& db) { put_tx(db, txid, TxValue(tx, wallet::TxStateInactive{}, 31404)); },
         DBErrors::LOAD_OK, {"LoadWallet() repairing tx ver=31404 " + txid.ToString()}, {},
         [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) { EXPECT_EQ(w.mapWallet.at(txid).m_time_received_is_tx_time, 0U); }},
        {"versions just outside the old range stay", [&](auto& db) { put_tx(db, txid, TxValue(tx, wallet::TxStateInactive{}, 31704)); },
         DBErrors::LOAD_OK, {}, {"LoadWallet() "}, [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             // 31704 lies just above the range taken for old versions, so the value stays as it is
             // and no upgrade or repair line may be logged.
             EXPECT_EQ(w.mapWallet.at(txid).m_time_received_is_tx_time, 31704U);
         }},
        {"truncated transaction value ends the load", [&](auto& db) {
             DataStream value{TxValue(tx, wallet::TxStateInactive{})};
             std::string bytes{value.str()};
             // Cuts the last three bytes so that a trailing field is incomplete. The key is
             // intact, so the failure comes from reading the value and not from an id mismatch.
             bytes.resize(bytes.size() - 3);
             put_tx(db, txid, WalletDbStream(bytes));
         }, DBErrors::CORRUPT},
        {"inactive coinbase is abandoned with what spends it; a confirmed one stays", [&](auto& db) {
             const CTransactionRef inactive{MakeCoinbase(1)};
             const CTransactionRef confirmed{MakeCoinbase(2)};
             // Spends output 0 of the inactive coinbase. Abandoning that coinbase has to carry
             // over to this transaction, while the confirmed coinbase shows that being a coinbase
             // is not enough to be abandoned.
             const CTransactionRef child{MakeTx(inactive->GetHash(), 0, 100, 3)};
             put_tx(db, inactive->GetHash(), TxValue(inactive, wallet::TxStateInactive{}, 0, 1));
             put_tx(db, confirmed->GetHash(), TxValue(confirmed, wallet::TxStateConfirmed{uint256{9}, -1, 0}, 0, 2));
             put_tx(db, child->GetHash(), TxValue(child, wallet::TxStateInactive{}, 0, 3));
         }, DBErrors::LOAD_OK, {}, {}, [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             EXPECT_TRUE(w.mapWallet.at(MakeCoinbase(1)->GetHash()).isAbandoned());
             // Rebuilds the child with the same arguments as the write callback, as the original
             // was local to it. Changing the amount 100 or the salt 3 in one place requires the
             // same change in the other.
             EXPECT_TRUE(w.mapWallet.at(MakeTx(MakeCoinbase(1)->GetHash(), 0, 100, 3)->GetHash()).isAbandoned());
             EXPECT_TRUE(w.mapWallet.at(MakeCoinbase(2)->GetHash()).isConfirmed());
             // The abandoned state is stored.
             std::optional<DataStream> stored{ReadWalletRecord(w.GetDatabase(), DBKeys::TX, MakeCoinbase(1)->GetHash())};
             ASSERT_TRUE(stored);
             // Starts without a transaction and as plain inactive, so the abandoned state found
             // after reading can only come from the stored bytes.
             wallet::CWalletTx reread{nullptr, wallet::TxStateInactive{}};
             *stored >> reread;
             EXPECT_TRUE(reread.isAbandoned());
         }},
        {"short next order position", [&](auto& db) { PutRaw(db, Ser(DBKeys::ORDERPOSNEXT), Ser(int32_t{5})); },
         DBErrors::NONCRITICAL_ERROR, {"DataStream::read(): end of data"}},
    };
    RunCases(cases);
}

TEST_F(LoadTest, ActiveManagerAndMasterKeyRecords)
{
    const DescriptorWithKey receive{NewDescriptor(OutputType::BECH32)};
    const DescriptorWithKey change{NewDescriptor(OutputType::BECH32, /*internal=*/true)};
    // Provides the two descriptors that the active-manager records refer to. An active record
    // names a manager by id, so the load must have that manager already when it handles the
    // record.
    const auto managers{[&](wallet::WalletDatabase& db) {
        MarkDescriptorWallet(db);
        PutDescriptor(db, receive);
        PutDescriptor(db, change);
    }};
    const auto bech32{static_cast<uint8_t>(OutputType::BECH32)};
    wallet::CMasterKey master_key;
    // Fixed filler bytes: loading a master key reads and stores it without a passphrase, so it
    // does not have to open anything.
    master_key.vchCryptedKey.assign(48, 1);
    master_key.vchSalt.assign(8, 2);
    std::vector<Case> cases{
        {"receive and change managers of one type", [&](auto& db) {
             managers(db);
             WalletBatch batch{db};
             ASSERT_TRUE(batch.WriteActiveScriptPubKeyMan(bech32, receive.desc.id, /*internal=*/false));
             ASSERT_TRUE(batch.WriteActiveScriptPubKeyMan(bech32, change.desc.id, /*internal=*/true));
         }, DBErrors::LOAD_OK, {"Setting spkMan to active: id = " + receive.desc.id.ToString() + ", type = bech32, internal = false"}, {},
         [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             EXPECT_EQ(w.GetScriptPubKeyMan(OutputType::BECH32, false), w.GetScriptPubKeyManById(receive.desc.id));
             EXPECT_EQ(w.GetScriptPubKeyMan(OutputType::BECH32, true), w.GetScriptPubKeyManById(change.desc.id));
         }},
        {"two receive managers for one type", [&](auto& db) {
             managers(db);
             // The type is part of the record's key, so a second typed write would replace this
             // record instead of adding one. That is why the rival record is written raw with one
             // extra key byte.
             ASSERT_TRUE(WalletBatch{db}.WriteActiveScriptPubKeyMan(bech32, receive.desc.id, false));
             // A second key that reads as the same type: the record kind's fields, then extra bytes.
             PutRaw(db, Ser(DBKeys::ACTIVEEXTERNALSPK, bech32, uint8_t{0}), Ser(change.desc.id));
         }, DBErrors::CORRUPT, {"Multiple ScriptpubKeyMans specified for a single type"}},
        {"active manager that was never loaded", [&](auto& db) {
             managers(db);
             // No descriptor with this id was written, so the record points at a manager that does
             // not exist. The load has to fail instead of leaving the type without its active
             // manager.
             ASSERT_TRUE(WalletBatch{db}.WriteActiveScriptPubKeyMan(bech32, uint256{8}, false));
         }, DBErrors::CORRUPT},
        {"active manager in a legacy wallet", [&](auto& db) { ASSERT_TRUE(WalletBatch{db}.WriteActiveScriptPubKeyMan(bech32, uint256{8}, false)); },
         DBErrors::CORRUPT},
        {"active manager of an output type that does not exist", [&](auto& db) {
             managers(db);
             // 200 is not a value of OutputType. The record names a manager that does exist, so
             // the refusal can only come from the type.
             ASSERT_TRUE(WalletBatch{db}.WriteActiveScriptPubKeyMan(200, receive.desc.id, false));
         }, DBErrors::CORRUPT, {"Error reading wallet database: unknown output type 200 in an active ScriptPubKeyMan record"}},
        {"master keys 1 and 5", [&](auto& db) {
             // The ids leave a gap on purpose: the highest id must be 5 although there are two
             // keys. Counting the keys instead of tracking the maximum would give 2.
             ASSERT_TRUE(WalletBatch{db}.WriteMasterKey(1, master_key));
             ASSERT_TRUE(WalletBatch{db}.WriteMasterKey(5, master_key));
         }, DBErrors::LOAD_OK, {}, {}, [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             EXPECT_EQ(w.m_master_keys.size(), 2U);
             EXPECT_EQ(w.m_master_key_max_id, 5U);
             EXPECT_EQ(w.m_master_keys.at(5).vchSalt, master_key.vchSalt);
         }},
        {"master key id above the signed range", [&](auto& db) { ASSERT_TRUE(WalletBatch{db}.WriteMasterKey(0x80000001, master_key)); },
         DBErrors::LOAD_OK, {}, {}, [](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) { EXPECT_EQ(w.m_master_key_max_id, 0x80000001U); }},
        {"two master-key records of one id", [&](auto& db) {
             ASSERT_TRUE(WalletBatch{db}.WriteMasterKey(1, master_key));
             // The extra byte makes a different database key that still reads as id 1, so two
             // records claim one id. An ordinary second write would just overwrite the first.
             PutRaw(db, Ser(DBKeys::MASTER_KEY, uint32_t{1}, uint8_t{0}), Ser(master_key));
         }, DBErrors::CORRUPT, {"Error reading wallet database: duplicate CMasterKey id 1"}},
        {"truncated master key", [&](auto& db) { PutRaw(db, Ser(DBKeys::MASTER_KEY, uint32_t{1}), Ser(std::vector<unsigned char>(48, 1))); },
         DBErrors::CORRUPT, {"DataStream::read(): end of data"}},
    };
    RunCases(cases);
}

// ---- The driver ----

TEST_F(LoadTest, DriverVersionsFlagsAndEarlyReturns)
{
    const CTransactionRef tx{MakeTx(Txid::FromUint256(uint256{1}), 0, 1000, 1)};
    const CTxDestination dest{WitnessV0KeyHash{GenerateRandomKey().GetPubKey()}};
    // Gives nullopt when there is no version record. The early-return cases use that to prove that
    // the load wrote nothing, as a completed load of a file without a version stores
    // CLIENT_VERSION.
    const auto version_of{[](CWallet& w) { return ReadWalletRecordAs<int32_t>(w.GetDatabase(), DBKeys::VERSION); }};
    const auto put_upgradable_tx{[&](wallet::WalletDatabase& db) {
        DataStream value{TxValue(tx, wallet::TxStateInactive{}, 31500)};
        value << uint8_t{1} << uint8_t{0} << std::string{};
        PutRaw(db, Ser(DBKeys::TX, tx->GetHash()), std::move(value));
    }};
    // A wkey record is unsupported and turns the result into LOAD_FAIL while other records are
    // still read. The cases use it to make a load fail at the end without damaging what they look
    // at.
    const auto put_wkey{[](wallet::WalletDatabase& db) { PutRaw(db, Ser(DBKeys::OLD_KEY, uint8_t{0}), Ser(uint8_t{0})); }};
    std::vector<Case> cases{
        {"empty database", [](auto&) {}, DBErrors::LOAD_OK, {}, {"Last client version", "Wallet file version"},
         [&](CWallet& w) { EXPECT_EQ(version_of(w), CLIENT_VERSION); }},
        {"older client version is rewritten", [](auto& db) { ASSERT_TRUE(db.MakeBatch()->Write(DBKeys::VERSION, 280000)); },
         DBErrors::LOAD_OK, {"Last client version = 280000"}, {}, [&](CWallet& w) { EXPECT_EQ(version_of(w), CLIENT_VERSION); }},
        {"older client version stays after a failed load", [&](auto& db) {
             ASSERT_TRUE(db.MakeBatch()->Write(DBKeys::VERSION, 280000));
             put_wkey(db);
         }, DBErrors::LOAD_FAIL, {}, {}, [&](CWallet& w) { EXPECT_EQ(version_of(w), 280000); }},
        {"highest known file version", [](auto& db) { ASSERT_TRUE(WalletBatch{db}.WriteMinVersion(169900)); },
         DBErrors::LOAD_OK, {"Wallet file version = 169900"}, {}, [](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             EXPECT_EQ(w.GetVersion(), 169900);
         }},
        {"file version too new: nothing else is read", [&](auto& db) {
             // One above the highest version the load accepts, 169900. The name record is there to
             // show that nothing behind the version check is read: it is valid, yet the address
             // book stays empty.
             ASSERT_TRUE(WalletBatch{db}.WriteMinVersion(169901));
             ASSERT_TRUE(WalletBatch{db}.WriteName(EncodeAddress(dest), "x"));
         }, DBErrors::TOO_NEW, {"Wallet file version = 169901"}, {}, [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             EXPECT_TRUE(w.m_address_book.empty());
             EXPECT_EQ(version_of(w), std::nullopt);
         }},
        {"flag above bit 35", [](auto& db) { ASSERT_TRUE(WalletBatch{db}.WriteWalletFlags(uint64_t{1} << 36)); },
         DBErrors::TOO_NEW, {"Error reading wallet database: Unknown non-tolerable wallet flags found"}, {},
         [](CWallet& w) { EXPECT_EQ(w.GetWalletFlags(), 0U); }},
        {"unknown low flag bit is kept", [](auto& db) { ASSERT_TRUE(WalletBatch{db}.WriteWalletFlags(uint64_t{1} << 31)); },
         DBErrors::LOAD_OK, {}, {}, [](CWallet& w) { EXPECT_EQ(w.GetWalletFlags(), uint64_t{1} << 31); }},
        {"short flags record counts as absent", [](auto& db) { PutRaw(db, Ser(DBKeys::FLAGS), Ser(uint32_t{4})); },
         DBErrors::LOAD_OK, {}, {}, [](CWallet& w) { EXPECT_EQ(w.GetWalletFlags(), 0U); }},
        {"unparsable descriptor stops before the address book, even with a corrupt master key", [&](auto& db) {
             MarkDescriptorWallet(db);
             PutDescriptorText(db, uint256{4}, "wpkh(nonsense)#00000000");
             ASSERT_TRUE(WalletBatch{db}.WriteName(EncodeAddress(dest), "x"));
             // A master key this short would log an end-of-data error if it were read. The absence
             // of that text shows that the load stopped at the descriptor, before both the address
             // book and the master keys.
             PutRaw(db, Ser(DBKeys::MASTER_KEY, uint32_t{1}), Ser(uint8_t{1}));
         }, DBErrors::UNKNOWN_DESCRIPTOR, {}, {"DataStream::read(): end of data"}, [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             EXPECT_TRUE(w.m_address_book.empty());
             EXPECT_EQ(version_of(w), std::nullopt);
         }},
        {"upgraded transaction is written back only after a clean load", [&](auto& db) {
             put_upgradable_tx(db);
             put_wkey(db);
         }, DBErrors::LOAD_FAIL, {"LoadWallet() upgrading tx ver=31500 1 "}, {}, [&](CWallet& w) {
             std::optional<DataStream> stored{ReadWalletRecord(w.GetDatabase(), DBKeys::TX, tx->GetHash())};
             ASSERT_TRUE(stored);
             // The upgrade was logged, so it did happen in memory, but the wkey record made the
             // load fail and the stored bytes must still differ from the upgraded form.
             EXPECT_NE(stored->str(), TxValue(tx, wallet::TxStateInactive{}, 1).str());
         }},
        {"transactions without order positions are numbered", [&](auto& db) {
             // A position of -1 marks a transaction that has none. As the single transaction it is
             // numbered 0, which moves the next free position to 1.
             PutRaw(db, Ser(DBKeys::TX, tx->GetHash()), TxValue(tx, wallet::TxStateInactive{}, 0, -1));
         }, DBErrors::LOAD_OK, {}, {}, [&](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             EXPECT_EQ(w.mapWallet.at(tx->GetHash()).m_order_pos, 0);
             EXPECT_EQ(w.m_next_order_pos, 1);
         }},
        {"watch-only wallet drops master keys nothing is encrypted with", [](auto& db) {
             ASSERT_TRUE(WalletBatch{db}.WriteWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS));
             wallet::CMasterKey master_key;
             ASSERT_TRUE(WalletBatch{db}.WriteMasterKey(1, master_key));
             ASSERT_TRUE(WalletBatch{db}.WriteMasterKey(2, master_key));
         }, DBErrors::LOAD_OK, {"Detected extraneous encryption keys in this wallet without private keys. Removing extraneous encryption keys."}, {},
         [](CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet) {
             EXPECT_TRUE(w.m_master_keys.empty());
             // Checks the file as well as the map: keys removed from memory alone would be back on
             // the next load.
             EXPECT_FALSE(WalletBatch{w.GetDatabase()}.HasMasterKeyRecords());
         }},
    };
    RunCases(cases);
}

TEST_F(LoadTest, FailedMasterKeyEraseIsCorruptAndKeepsTheKeys)
{
    {
        std::unique_ptr<CWallet> w{Fresh("w")};
        WalletBatch batch{w->GetDatabase()};
        ASSERT_TRUE(batch.WriteWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS));
        // The batch is declared after the wallet and so is closed before it; leaving the scope
        // then releases the store for the reopened wallet.
        ASSERT_TRUE(batch.WriteMasterKey(3, wallet::CMasterKey{}));
    }
    std::unique_ptr<CWallet> w{Reopen("w")};
    // The load's own writes: the client version, then the erase.
    SQLiteWriteCounter writes{{2}};
    LogCapture log;
    // The second write is made to fail. The file has no client version record, so that version is
    // written first and the failing write is the erase of key 3. A new write made earlier in the
    // load would shift this numbering.
    EXPECT_EQ(Load(*w), DBErrors::CORRUPT);
    EXPECT_TRUE(log.Contains("[w] Error: Unable to remove extraneous encryption key '3'. Wallet corrupt."));
    LOCK(w->cs_wallet);
    // The map entry must stay when its record could not be erased, so that memory still agrees
    // with the file.
    EXPECT_EQ(w->m_master_keys.size(), 1U);
}

TEST_F(LoadTest, CursorFailureIsCorrupt)
{
    {
        std::unique_ptr<CWallet> w{Fresh("w")};
        ASSERT_TRUE(WalletBatch{w->GetDatabase()}.WriteName("a", "b"));
    }
    std::unique_ptr<CWallet> w{Reopen("w")};
    // Returning true makes the cursor step fail, and this hook does so at each one. The first
    // record type the load walks through is hdchain, so the message names it although the file
    // holds no such record.
    ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint point) { return point == wallet::SQLiteTestPoint::CURSOR_STEP; }};
    LogCapture log;
    EXPECT_EQ(Load(*w), DBErrors::CORRUPT);
    EXPECT_TRUE(log.Contains("Error reading next 'hdchain' record for wallet database"));
}

TEST_F(LoadTest, LoadCachesTheWholeFileAndPutsTheSettingBack)
{
    struct LoadCase {
        const char* name;
        //! Records beyond the large address book every case has.
        std::function<void(wallet::DatabaseBatch&)> write;
        // Handed back by the SQLite hook at each cursor step, so true makes the very first step of
        // the load fail.
        bool fail_cursor;
        DBErrors expected;
        //! Whether the load steps a cursor at all (so the setting can be seen while it reads).
        bool reads;
    };
    const std::vector<LoadCase> cases{
        {"clean load", [](auto&) {}, false, DBErrors::LOAD_OK, true},
        {"cursor failure", [](auto&) {}, true, DBErrors::CORRUPT, true},
        {"label value cut short", [](auto& batch) {
             // The value announces a text of 200 bytes but holds nothing after the length, so the
             // load fails while a cursor is open, in the middle of reading.
             ASSERT_TRUE(batch.WriteKey(Ser(DBKeys::NAME, std::string{"short"}), Ser(uint8_t{200})));
         }, false, DBErrors::CORRUPT, true},
        {"file version too new", [](auto& batch) {
             ASSERT_TRUE(batch.WriteKey(Ser(DBKeys::MINVERSION), Ser(int32_t{169901})));
         }, false, DBErrors::TOO_NEW, false},
    };
    int n{0};
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name{"c" + std::to_string(n++)};
        {
            std::unique_ptr<CWallet> w{Fresh(name)};
            ASSERT_TRUE(w);
            const std::unique_ptr<wallet::DatabaseBatch> batch{w->GetDatabase().MakeBatch()};
            // Puts the 1200 labels and the case's own records into one commit rather than one per
            // write.
            ASSERT_TRUE(batch->TxnBegin());
            // About a page per label: a file well beyond the default cache of 2000 KiB.
            for (int i = 0; i < 1200; ++i) {
                // 1200 labels of 4000 bytes are about 4.8 MB. The keys are not valid addresses, so
                // they all load into the one entry for CNoDestination, which does not disturb the
                // result.
                ASSERT_TRUE(batch->WriteKey(Ser(DBKeys::NAME, "label" + std::to_string(i)), Ser(std::string(4000, 'l'))));
            }
            c.write(*batch);
            ASSERT_TRUE(batch->TxnCommit());
        }
        std::unique_ptr<CWallet> w{Reopen(name)};
        ASSERT_TRUE(w);
        const auto& db{static_cast<const wallet::SQLiteDatabase&>(w->GetDatabase())};
        const std::string before{SQLitePragmaText(db, "cache_size")};
        // Taken before the load, as this is the cache size, counted in pages, that the load is
        // expected to set so that the whole file fits.
        const std::string pages{SQLitePragmaText(db, "page_count")};
        std::set<std::string> seen;
        ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint point) {
            if (point != wallet::SQLiteTestPoint::CURSOR_STEP) return false;
            // Collects each distinct setting seen while the load reads. Comparing the set with
            // exactly one value proves that the setting was in place from the first cursor step to
            // the last.
            seen.insert(SQLitePragmaText(db, "cache_size"));
            return c.fail_cursor;
        }};
        EXPECT_EQ(Load(*w), c.expected);
        EXPECT_EQ(seen, c.reads ? std::set<std::string>{pages} : std::set<std::string>{});
        // Holds for the failing loads too, so the setting has to be put back on every way out of
        // the load and not just after success.
        EXPECT_EQ(SQLitePragmaText(db, "cache_size"), before);
    }
}

// ---- Round trip of a wallet built through its own operations ----

const SecureString PASSPHRASE{"load test passphrase"};

std::string XpubHex(const CExtPubKey& xpub)
{
    return HexStr(XpubBytes(xpub, VEP32_EXTKEY_SIZE));
}

/** Every entry of a descriptor cache, in order. */
std::string CacheText(const DescriptorCache& cache)
{
    // Each entry starts with a letter for its kind, so equal indexes of different kinds cannot be
    // confused: derived child 4 of key 0 reads "d0/4:" followed by the key in hex, while parent
    // entry 0 starts with "p0:".
    std::string text;
    for (const auto& [index, xpub] : cache.ParentXpubs()) text += strprintf("p%u:%s,", index, XpubHex(xpub));
    for (const auto& [index, derived] : cache.DerivedXpubs()) {
        for (const auto& [child, xpub] : derived) text += strprintf("d%u/%u:%s,", index, child, XpubHex(xpub));
    }
    for (const auto& [index, xpub] : cache.LastHardenedXpubs()) text += strprintf("h%u:%s,", index, XpubHex(xpub));
    for (const auto& [index, entry] : cache.MldsaKeyEntries()) text += strprintf("m%u:%s/%u,", index, entry.first.ToString(), entry.second);
    return text;
}

/** Everything a load fills, as comparable texts: one entry per item. */
std::map<std::string, std::string> Snapshot(CWallet& w) EXCLUSIVE_LOCKS_REQUIRED(w.cs_wallet)
{
    // One named text per item lets two wallets be compared with a single equality, and a mismatch
    // prints which item differs. Anything a load restores that is not added here goes unnoticed by
    // the round-trip test.
    std::map<std::string, std::string> items;
    items["flags"] = std::to_string(w.GetWalletFlags());
    items["next order position"] = std::to_string(w.m_next_order_pos);
    items["master key max id"] = std::to_string(w.m_master_key_max_id);
    for (const auto& [id, record] : w.m_master_keys) items["master key " + std::to_string(id)] = Ser(record).str();
    for (const auto& [dest, entry] : w.m_address_book) {
        std::string text{entry.label.value_or("<none>") + "|" + (entry.purpose ? wallet::PurposeToString(*entry.purpose) : "<none>") +
                         "|" + (entry.used ? "used" : "")};
        for (const auto& [id, request] : entry.receive_requests) text += "|" + id + "=" + request;
        items["book " + EncodeAddress(dest)] = text;
    }
    // The outpoint is all there is to compare, so it sits in the name and the value stays empty.
    for (const COutPoint& locked : w.m_locked_coins) items["locked " + locked.ToString()] = "";
    for (const auto& [txid, wtx] : w.mapWallet) {
        // The stored form, and the heights the chain gives confirmed and conflicted states.
        int height{-1};
        if (const auto* confirmed{wtx.state<wallet::TxStateConfirmed>()}) height = confirmed->confirmed_block_height;
        if (const auto* conflicted{wtx.state<wallet::TxStateBlockConflicted>()}) height = conflicted->conflicting_block_height;
        items["tx " + txid.ToString()] = HexStr(MakeUCharSpan(Ser(wtx))) + "|" + std::to_string(height);
    }
    for (wallet::ScriptPubKeyMan* m : w.GetAllScriptPubKeyMans()) {
        auto* spkm{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(m)};
        EXPECT_TRUE(spkm);
        if (!spkm) continue;
        std::string text;
        {
            // The lock covers just the copy and its text and is released before the manager's own
            // methods are called below.
            LOCK(spkm->cs_key_manager);
            const wallet::WalletDescriptor desc{spkm->GetWalletDescriptor()};
            text = desc.descriptor->ToString() + strprintf("|%d|%d|%d|%d|", desc.creation_time, desc.range_start, desc.range_end, desc.next_index);
            text += CacheText(desc.cache);
        }
        // Sorts the scripts, so the text does not depend on the order in which the manager returns
        // them.
        std::set<CScript> scripts;
        for (const CScript& script : spkm->GetScriptPubKeys()) scripts.insert(script);
        for (const CScript& script : scripts) text += HexStr(script) + ",";
        // Encrypted keys are asked about first, so a manager holding them reads as "crypted"
        // whatever HavePrivateKeys says; "watch" is left for managers with neither.
        text += spkm->HaveCryptedKeys() ? "|crypted" : (spkm->HavePrivateKeys() ? "|plain" : "|watch");
        items["manager " + spkm->GetID().ToString()] = text;
    }
    for (const bool internal : {false, true}) {
        for (const OutputType type : {OutputType::BECH32, OutputType::MLDSA44, OutputType::MLDSA87}) {
            const wallet::ScriptPubKeyMan* active{w.GetScriptPubKeyMan(type, internal)};
            items[strprintf("active %s %d", FormatOutputType(type), internal)] = active ? active->GetID().ToString() : "<none>";
        }
    }
    return items;
}
/** Builds wallet name through the wallet's own operations: the default managers (then encrypted when
 *  asked), addresses of each type with labels, purposes, a used mark and a receive request, a locked
 *  coin and a transaction in every state. Returns what a load must give back. */
std::map<std::string, std::string> BuildWallet(const WalletTestDir& dir, WalletTestNode& node, const std::string& name, bool encrypted)
{
    std::unique_ptr<CWallet> w{dir.MakeWallet(name, &node.Chain())};
    EXPECT_TRUE(w);
    // The function returns a value, so ASSERT macros, which need a void function, cannot be used.
    // An empty map signals failure, and the caller asserts that the result is not empty.
    if (!w) return {};
    w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_AVOID_ADDRESS_REUSE);
    w->m_keypool_size = LoadTest::KEYPOOL;
    {
        // Held just for setting up the managers and released before EncryptWallet and Unlock are
        // called.
        LOCK(w->cs_wallet);
        w->SetupDescriptorScriptPubKeyMans();
        // What unlocking does once; encryption unlocks on its own.
        w->UpgradeDescriptorCache();
    }
    if (encrypted) {
        EXPECT_TRUE(w->EncryptWallet(PASSPHRASE));
        // New ML-DSA addresses need the keys; the wallet is locked again once they are handed out.
        EXPECT_TRUE(w->Unlock(PASSPHRASE));
    }

    LOCK(w->cs_wallet);
    std::vector<CTxDestination> dests;
    for (const OutputType type : {OutputType::BECH32, OutputType::MLDSA44, OutputType::MLDSA87}) {
        auto dest{w->GetScriptPubKeyMan(type, /*internal=*/false)->GetNewDestination(type)};
        EXPECT_TRUE(dest) << util::ErrorString(dest).original;
        if (!dest) return {};
        dests.push_back(*dest);
        EXPECT_TRUE(w->SetAddressBook(*dest, "label " + FormatOutputType(type), wallet::AddressPurpose::RECEIVE));
    }
    EXPECT_TRUE(w->SetAddressBook(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()}, "payee", wallet::AddressPurpose::SEND));
    EXPECT_TRUE(w->SetAddressBook(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()}, "", wallet::AddressPurpose::REFUND));
    // Declared after the wallet and its lock, so it is destroyed before them and does not outlive
    // the database it writes to.
    WalletBatch batch{w->GetDatabase()};
    EXPECT_TRUE(w->SetAddressUsed(batch, dests[0], true));
    EXPECT_TRUE(w->SetAddressReceiveRequest(batch, dests[1], "1", "request one"));

    const CBlockIndex* tip{node.Tip()};
    // Needs a tip at height 1 or more. The conflicted state refers to this block and the confirmed
    // one to the tip, so their heights differ and a mix-up would show in the snapshot.
    const CBlockIndex* below{node.At(tip->nHeight - 1)};
    const std::vector<wallet::TxState> states{
        wallet::TxStateConfirmed{tip->GetBlockHash(), tip->nHeight, 1},
        wallet::TxStateInMempool{},
        wallet::TxStateBlockConflicted{below->GetBlockHash(), below->nHeight},
        wallet::TxStateInactive{},
        wallet::TxStateInactive{/*abandoned=*/true},
    };
    // Runs from 10 to 14 over the five states. It gives each transaction its own input, so they do
    // not conflict with one another, an amount of 10000 to 14000, and a receiving address by
    // remainder: 10 % 3 = 1, then 2, 0, 1, 2.
    unsigned char salt{10};
    for (const wallet::TxState& state : states) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{salt}), 0});
        mtx.vout.emplace_back(1000 * salt, ScriptForDestination(dests[salt % dests.size()]));
        ++salt;
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        EXPECT_TRUE(w->AddToWallet(tx, state));
        if (std::holds_alternative<wallet::TxStateConfirmed>(state)) {
            // Passing the batch stores the lock on the coin. Without it the coin would be locked
            // in this object alone, and the reloaded snapshot would lack the entry.
            EXPECT_TRUE(w->LockCoin(COutPoint{tx->GetHash(), 0}, &batch));
        }
    }
    if (encrypted) {
        // Leaves the wallet as a reload will find it, since a loaded encrypted wallet starts
        // locked.
        EXPECT_TRUE(w->Lock());
    }
    return Snapshot(*w);
}

TEST_F(LoadTest, WalletBuiltByItsOwnOperationsReloadsEqualAndASecondLoadWritesNothing)
{
    // Declared before the wallets, so the chain they point to outlives them. The same chain serves
    // building and reloading, which lets the heights of confirmed and conflicted transactions come
    // out equal.
    WalletTestNode node{3};
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const std::string name{encrypted ? "encrypted" : "plain"};
        const std::map<std::string, std::string> built{BuildWallet(dir, node, name, encrypted)};
        ASSERT_FALSE(built.empty());
        {
            std::unique_ptr<CWallet> first{Reopen(name, &node.Chain())};
            ASSERT_TRUE(first);
            LogCapture log;
            // Three address types, each with a receive and a change manager, make 6 descriptors
            // with one key each. Encrypting adds 6 more and encrypts the old keys as well, so 12
            // descriptors have 12 encrypted keys and no plaintext one is left.
            ASSERT_EQ(Load(*first), DBErrors::LOAD_OK);
            // Encryption gives the wallet new default managers beside the old ones.
            EXPECT_TRUE(log.Contains(encrypted ? "Descriptors: 12, Descriptor Keys: 0 plaintext, 12 encrypted, 12 total."
                                               : "Descriptors: 6, Descriptor Keys: 6 plaintext, 0 encrypted, 6 total."));
            LOCK(first->cs_wallet);
            EXPECT_EQ(Snapshot(*first), built);
            EXPECT_EQ(first->IsLocked(), encrypted);
        }
        const fs::path file{dir.WalletFile(name)};
        std::unique_ptr<CWallet> second{Reopen(name, &node.Chain())};
        ASSERT_TRUE(second);
        // Raw records as they stand after the first load, read before the counter starts so that
        // this pass is not part of what is measured.
        const WalletDbRecords stored{ReadAllWalletDbRecords(second->GetDatabase())};
        {
            SQLiteWriteCounter writes;
            ASSERT_EQ(Load(*second), DBErrors::LOAD_OK);
            // Complements the record comparison below: a load that rewrote a record with the same
            // bytes would leave the contents equal but would be counted here.
            EXPECT_EQ(writes.Writes(), 0);
        }
        EXPECT_EQ(ReadAllWalletDbRecords(second->GetDatabase()).records, stored.records);
        {
            LOCK(second->cs_wallet);
            EXPECT_EQ(Snapshot(*second), built);
        }
        // The reloaded keys open with the passphrase.
        if (encrypted) {
            // The snapshot compares states and public data, so this is the step that shows the
            // encrypted keys and the master key still fit together after the reload.
            EXPECT_TRUE(second->Unlock(PASSPHRASE));
        }
    }
}
} // namespace
} // namespace wallet_load_tests
