// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/scriptpubkeyman_legacy.h>

#include <addresstype.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <script/modernsig.h>
#include <script/solver.h>
#include <streams.h>
#include <test/util/logcapture.h>
#include <test/util/signing.h>
#include <test/util/wallet.h>
#include <test/util/walletdb.h>
#include <wallet/crypter.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet_legacy_spkm_tests {

/** The wallet side of the store: a real database, and encryption that a test may switch on. */
class TestStorage final : public wallet::WalletStorage
{
public:
    explicit TestStorage(wallet::WalletDatabase& db) : m_db{db} {}
    std::string GetDisplayName() const override { return "[legacy]"; }
    wallet::WalletDatabase& GetDatabase() const override { return m_db; }
    bool IsWalletFlagSet(uint64_t) const override { return false; }
    void UnsetBlankWalletFlag(wallet::WalletBatch&) override {}
    bool CanSupportFeature(wallet::WalletFeature) const override { return true; }
    void SetMinVersion(wallet::WalletFeature, wallet::WalletBatch*) override {}
    bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const override
    {
        return master_key ? cb(*master_key) : false;
    }
    bool HasEncryptionKeys() const override { return encrypted; }
    bool IsLocked() const override { return encrypted && !master_key; }
    void TopUpCallback(const std::set<CScript>&, wallet::ScriptPubKeyMan*) override {}

    bool encrypted{false};
    std::optional<CKeyingMaterial> master_key;

private:
    wallet::WalletDatabase& m_db;
};

/** The store with its decryption state visible. */
class TestStore final : public wallet::LegacyDataSPKM
{
public:
    using LegacyDataSPKM::LegacyDataSPKM;
    bool DecryptionChecked() const
    {
        LOCK(cs_KeyStore);
        return m_decryption_checked;
    }
    int64_t CreateTime(const CKeyID& id) const
    {
        LOCK(cs_KeyStore);
        return mapKeyMetadata.at(id).nCreateTime;
    }
};

CKey MakeKey(unsigned char fill, bool compressed = true)
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, fill), compressed);
    return key;
}

CKeyingMaterial MasterKey(unsigned char fill)
{
    return CKeyingMaterial(32, fill);
}

std::vector<unsigned char> Encrypted(const CKey& key, const CKeyingMaterial& master)
{
    const CKeyingMaterial secret(key.begin(), key.end());
    std::vector<unsigned char> out;
    EXPECT_TRUE(wallet::EncryptWithMasterKey(master, secret, Hash(std::span<const unsigned char>{key.GetPubKey().data(), key.GetPubKey().size()}), out));
    return out;
}

CScript P2WPKH(const CPubKey& pub) { return ScriptForDestination(WitnessV0KeyHash{pub}); }
CScript P2PKH(const CPubKey& pub) { return ScriptForDestination(PKHash{pub}); }
CScript P2SH(const CScript& s) { return ScriptForDestination(ScriptHash{s}); }
CScript P2WSH(const CScript& s) { return ScriptForDestination(WitnessV0ScriptHash{s}); }

class LegacySpkmTest : public WalletDbTestDir, public signing_testing::SigningContextTest
{
protected:
    std::unique_ptr<wallet::SQLiteDatabase> db{OpenTestSQLiteDatabase(wallet_path)};
    TestStorage storage{*db};
    TestStore store{storage};

    const CKey k1{MakeKey(1)};
    const CKey k2{MakeKey(2)};
    const CKey k_uncompressed{MakeKey(3, /*compressed=*/false)};
    const CKey k_missing{MakeKey(4)};
};

TEST_F(LegacySpkmTest, OwnershipTable)
{
    const CPubKey p1{k1.GetPubKey()}, p2{k2.GetPubKey()}, pu{k_uncompressed.GetPubKey()}, pm{k_missing.GetPubKey()};
    const CScript multi_known{BuildMultisigScript(2, {p1, p2}, false)};
    const CScript multi_missing{BuildMultisigScript(2, {p1, pm}, false)};
    const CScript p2pk_uncompressed{ScriptForRawPubKey(pu)};
    const CScript modern{ModernSigScript(uint256::ONE, MODERN_SCRIPT_VERSION, 1)};

    struct Case {
        std::string name;
        std::vector<CScript> redeem_scripts;
        std::vector<CScript> watched;
        CScript script;
        wallet::isminetype expected;
    };
    const std::vector<Case> cases{
        {"p2pk of known key", {}, {}, ScriptForRawPubKey(p1), wallet::ISMINE_SPENDABLE},
        {"p2pkh of known key", {}, {}, P2PKH(p1), wallet::ISMINE_SPENDABLE},
        {"p2pkh of unknown key", {}, {}, P2PKH(pm), wallet::ISMINE_NO},
        {"p2pkh of unknown key, watched", {}, {P2PKH(pm)}, P2PKH(pm), wallet::ISMINE_WATCH_ONLY},
        {"p2wpkh without wrapping", {}, {}, P2WPKH(p1), wallet::ISMINE_NO},
        {"p2wpkh without wrapping, watched", {}, {P2WPKH(p1)}, P2WPKH(p1), wallet::ISMINE_WATCH_ONLY},
        {"p2wpkh with wrapping", {P2WPKH(p1)}, {}, P2WPKH(p1), wallet::ISMINE_SPENDABLE},
        {"p2sh-p2wpkh", {P2WPKH(p1)}, {}, P2SH(P2WPKH(p1)), wallet::ISMINE_SPENDABLE},
        {"p2wpkh of uncompressed key", {P2WPKH(pu)}, {}, P2WPKH(pu), wallet::ISMINE_NO},
        {"p2sh of p2sh", {P2PKH(p1), P2SH(P2PKH(p1))}, {}, P2SH(P2SH(P2PKH(p1))), wallet::ISMINE_NO},
        {"p2sh of p2sh, watched", {P2PKH(p1), P2SH(P2PKH(p1))}, {P2SH(P2SH(P2PKH(p1)))}, P2SH(P2SH(P2PKH(p1))), wallet::ISMINE_NO},
        {"p2wsh of p2pkh with wrapping", {P2PKH(p1), P2WSH(P2PKH(p1))}, {}, P2WSH(P2PKH(p1)), wallet::ISMINE_SPENDABLE},
        {"p2wsh without wrapping", {P2PKH(p1)}, {}, P2WSH(P2PKH(p1)), wallet::ISMINE_NO},
        {"p2wsh of uncompressed p2pk, watched", {p2pk_uncompressed, P2WSH(p2pk_uncompressed)}, {P2WSH(p2pk_uncompressed)},
         P2WSH(p2pk_uncompressed), wallet::ISMINE_NO},
        {"p2wsh of p2wpkh", {P2WPKH(p1), P2WSH(P2WPKH(p1))}, {}, P2WSH(P2WPKH(p1)), wallet::ISMINE_NO},
        {"bare multisig", {}, {}, multi_known, wallet::ISMINE_NO},
        {"bare multisig, watched", {}, {multi_known}, multi_known, wallet::ISMINE_WATCH_ONLY},
        {"p2sh multisig all keys", {multi_known}, {}, P2SH(multi_known), wallet::ISMINE_SPENDABLE},
        {"p2sh multisig one key missing", {multi_missing}, {}, P2SH(multi_missing), wallet::ISMINE_NO},
        {"p2wsh multisig all keys", {multi_known, P2WSH(multi_known)}, {}, P2WSH(multi_known), wallet::ISMINE_SPENDABLE},
        {"checkmodernsig", {}, {}, modern, wallet::ISMINE_NO},
        {"checkmodernsig, watched", {}, {modern}, modern, wallet::ISMINE_WATCH_ONLY},
        {"op_return", {}, {}, CScript{} << OP_RETURN, wallet::ISMINE_NO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestStorage case_storage{*db};
        TestStore s{case_storage};
        ASSERT_TRUE(s.LoadKey(k1, p1));
        ASSERT_TRUE(s.LoadKey(k2, p2));
        ASSERT_TRUE(s.LoadKey(k_uncompressed, pu));
        for (const CScript& r : c.redeem_scripts) ASSERT_TRUE(s.LoadCScript(r));
        for (const CScript& w : c.watched) ASSERT_TRUE(s.LoadWatchOnly(w));
        EXPECT_EQ(s.IsMine(c.script), c.expected);
        // Owned scripts are exactly the candidates that IsMine accepts.
        EXPECT_EQ(s.GetScriptPubKeys().count(c.script) > 0, c.expected != wallet::ISMINE_NO);
    }
}

TEST_F(LegacySpkmTest, InnerResultsAtEachLevel)
{
    using wallet::IsMineResult;
    using wallet::IsMineSigVersion;
    const CPubKey p1{k1.GetPubKey()}, pu{k_uncompressed.GetPubKey()};
    ASSERT_TRUE(store.LoadKey(k1, p1));
    ASSERT_TRUE(store.LoadKey(k_uncompressed, pu));
    ASSERT_TRUE(store.LoadCScript(P2PKH(p1)));
    struct Case {
        std::string name;
        CScript script;
        IsMineSigVersion level;
        bool recurse;
        IsMineResult expected;
    };
    const std::vector<Case> cases{
        {"p2sh inside p2sh", P2SH(P2PKH(p1)), IsMineSigVersion::P2SH, true, IsMineResult::INVALID},
        {"p2sh inside witness", P2SH(P2PKH(p1)), IsMineSigVersion::WITNESS_V0, true, IsMineResult::INVALID},
        {"p2wpkh inside witness", P2WPKH(p1), IsMineSigVersion::WITNESS_V0, true, IsMineResult::INVALID},
        {"p2wsh inside witness", P2WSH(P2PKH(p1)), IsMineSigVersion::WITNESS_V0, true, IsMineResult::INVALID},
        {"uncompressed p2pk in witness", ScriptForRawPubKey(pu), IsMineSigVersion::WITNESS_V0, true, IsMineResult::INVALID},
        {"uncompressed p2pkh in witness", P2PKH(pu), IsMineSigVersion::WITNESS_V0, true, IsMineResult::INVALID},
        {"uncompressed p2pkh in p2sh", P2PKH(pu), IsMineSigVersion::P2SH, true, IsMineResult::SPENDABLE},
        {"p2wpkh in p2sh needs no wrapping", P2WPKH(p1), IsMineSigVersion::P2SH, true, IsMineResult::SPENDABLE},
        {"known script without recursion", P2SH(P2PKH(p1)), IsMineSigVersion::TOP, false, IsMineResult::SPENDABLE},
        {"unknown script", P2SH(P2PKH(pu)), IsMineSigVersion::TOP, true, IsMineResult::NO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wallet::IsMineInner(store, c.script, c.level, c.recurse), c.expected);
    }
}

TEST_F(LegacySpkmTest, OverlongRedeemScriptIsLoggedAndSkipped)
{
    // A 3-byte push header plus the data.
    const CScript fits{CScript{} << std::vector<unsigned char>(517, 0x51)};
    const CScript too_long{CScript{} << std::vector<unsigned char>(518, 0x51)};
    ASSERT_EQ(fits.size(), 520u);
    ASSERT_EQ(too_long.size(), 521u);
    LogCapture capture;
    EXPECT_TRUE(store.LoadCScript(fits));
    EXPECT_TRUE(store.LoadCScript(too_long));
    EXPECT_TRUE(store.HaveCScript(CScriptID{fits}));
    EXPECT_FALSE(store.HaveCScript(CScriptID{too_long}));
    EXPECT_TRUE(capture.Contains("[legacy] LoadCScript: Warning: This wallet contains a redeemScript of size 521 which exceeds maximum size 520 thus can never be redeemed. Do not use address " +
                                 EncodeAddress(ScriptHash{too_long}) + "."));
    EXPECT_FALSE(capture.Contains("size 520 which"));
}

TEST_F(LegacySpkmTest, KeyOriginAndSolvingProvider)
{
    const CPubKey p1{k1.GetPubKey()}, p2{k2.GetPubKey()};
    ASSERT_TRUE(store.LoadKey(k1, p1));
    ASSERT_TRUE(store.LoadKey(k2, p2));
    store.LoadKeyMetadata(p1.GetID(), wallet::CKeyMetadata{100});
    wallet::CKeyMetadata derived{200};
    derived.has_key_origin = true;
    derived.key_origin.fingerprint[0] = 0xaa;
    derived.key_origin.fingerprint[3] = 0xbb;
    derived.key_origin.path = {0x80000000, 0x80000000, 0x80000005};
    store.LoadKeyMetadata(p2.GetID(), derived);

    KeyOriginInfo info;
    info.path = {7};
    ASSERT_TRUE(store.GetKeyOrigin(p1.GetID(), info));
    EXPECT_EQ(0, std::memcmp(info.fingerprint, p1.GetID().data(), 4));
    EXPECT_EQ(info.path, (KeyPath{7})); // untouched
    ASSERT_TRUE(store.GetKeyOrigin(p2.GetID(), info));
    EXPECT_EQ(info, derived.key_origin);
    EXPECT_FALSE(store.GetKeyOrigin(k_missing.GetPubKey().GetID(), info));

    for (const CScript& script : {P2PKH(p1), CScript{}, CScript{} << OP_RETURN}) {
        const std::unique_ptr<SigningProvider> provider{store.GetSolvingProvider(script)};
        ASSERT_NE(provider, nullptr);
        CKey key;
        CPubKey pub;
        EXPECT_FALSE(provider->GetKey(p1.GetID(), key));
        EXPECT_FALSE(provider->HaveKey(p1.GetID()));
        EXPECT_TRUE(provider->GetPubKey(p1.GetID(), pub));
        EXPECT_EQ(pub, p1);
        ASSERT_TRUE(provider->GetKeyOrigin(p2.GetID(), info));
        EXPECT_EQ(info, derived.key_origin);
    }
    // The store itself does hand out the key.
    CKey key;
    EXPECT_TRUE(store.GetKey(p1.GetID(), key));
}

TEST_F(LegacySpkmTest, PlainAndEncryptedKeysNeverMix)
{
    const CKeyingMaterial master{MasterKey(9)};
    {
        TestStore s{storage};
        ASSERT_TRUE(s.LoadKey(k1, k1.GetPubKey()));
        EXPECT_FALSE(s.LoadCryptedKey(k2.GetPubKey(), Encrypted(k2, master), true));
    }
    {
        TestStore s{storage};
        ASSERT_TRUE(s.LoadCryptedKey(k2.GetPubKey(), Encrypted(k2, master), true));
        EXPECT_FALSE(s.LoadKey(k1, k1.GetPubKey()));
    }
}

TEST_F(LegacySpkmTest, EncryptedKeyLookups)
{
    const CKeyingMaterial master{MasterKey(9)};
    const CPubKey p1{k1.GetPubKey()};
    ASSERT_TRUE(store.LoadCryptedKey(p1, Encrypted(k1, master), true));
    storage.encrypted = true;
    CPubKey pub;
    CKey key;
    EXPECT_TRUE(store.HaveKey(p1.GetID()));
    EXPECT_TRUE(store.GetPubKey(p1.GetID(), pub));
    EXPECT_EQ(pub, p1);
    EXPECT_FALSE(store.GetKey(p1.GetID(), key)); // locked
    storage.master_key = master;
    ASSERT_TRUE(store.GetKey(p1.GetID(), key));
    EXPECT_EQ(key.GetPubKey(), p1);
    EXPECT_EQ(store.IsMine(P2PKH(p1)), wallet::ISMINE_SPENDABLE);
    // A watched bare key answers public-key lookups too.
    const CPubKey pw{k2.GetPubKey()};
    ASSERT_TRUE(store.LoadWatchOnly(ScriptForRawPubKey(pw)));
    EXPECT_TRUE(store.GetPubKey(pw.GetID(), pub));
    EXPECT_EQ(pub, pw);
    EXPECT_FALSE(store.HaveKey(pw.GetID()));
}

TEST_F(LegacySpkmTest, CheckDecryptionKey)
{
    const CKeyingMaterial right{MasterKey(9)}, wrong{MasterKey(8)};
    storage.encrypted = true;

    EXPECT_TRUE(store.CheckDecryptionKey(right)); // no keys

    // Two keys ordered by key id, each encrypted under a master key of the case.
    CKey first{k1}, second{k2};
    if (second.GetPubKey().GetID() < first.GetPubKey().GetID()) std::swap(first, second);

    struct Case {
        std::string name;
        CKeyingMaterial first_master;
        CKeyingMaterial second_master;
        bool checksums_verified;
        std::optional<bool> result; //!< none: the mixed-result error
    };
    const std::vector<Case> cases{
        {"all decrypt, checked", right, right, true, true},
        {"all decrypt, unchecked", right, right, false, true},
        {"first key fails", wrong, right, false, false},
        {"first key fails, second too", wrong, wrong, true, false},
        {"first decrypts, second fails", right, wrong, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto case_db{OpenTestSQLiteDatabase(dir / c.name)};
        TestStorage case_storage{*case_db};
        case_storage.encrypted = true;
        TestStore s{case_storage};
        ASSERT_TRUE(s.LoadCryptedKey(first.GetPubKey(), Encrypted(first, c.first_master), c.checksums_verified));
        ASSERT_TRUE(s.LoadCryptedKey(second.GetPubKey(), Encrypted(second, c.second_master), c.checksums_verified));
        LogCapture capture;
        if (!c.result) {
            try {
                s.CheckDecryptionKey(right);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
            }
            EXPECT_TRUE(capture.Contains("The wallet is probably corrupted: Some keys decrypt but not all."));
            continue;
        }
        EXPECT_EQ(s.CheckDecryptionKey(right), *c.result);
        EXPECT_EQ(s.DecryptionChecked(), *c.result || c.checksums_verified);
        // Only a first full check writes the records back, with their checksums.
        const bool rewritten{*c.result && !c.checksums_verified};
        for (const CKey& k : {first, second}) {
            auto value{ReadWalletRecord(*case_db, std::string{"ckey"}, Using<wallet::PubKeyFormatter>(k.GetPubKey()))};
            EXPECT_EQ(value.has_value(), rewritten);
            if (!value) continue;
            std::vector<unsigned char> secret;
            uint256 checksum;
            *value >> secret >> checksum;
            EXPECT_EQ(secret, Encrypted(k, right));
            EXPECT_EQ(checksum, wallet::CryptedKeyChecksum(secret));
        }
    }
}

TEST_F(LegacySpkmTest, DeleteRecords)
{
    const std::vector<std::string> legacy{"ckey", "cscript", "defaultkey", "hdchain", "keymeta",
                                          "key", "wkey", "pool", "watchmeta", "watchs"};
    const auto write_records = [&] {
        auto batch{db->MakeBatch()};
        for (const std::string& kind : legacy) {
            DataStream key;
            key << kind << uint8_t{1};
            ASSERT_TRUE(batch->WriteKey(std::move(key), WalletDbStream("v")));
        }
        DataStream other;
        other << std::string{"name"} << std::string{"addr"};
        ASSERT_TRUE(batch->WriteKey(std::move(other), WalletDbStream("label")));
    };
    write_records();
    const auto kinds_left = [&] {
        std::set<std::string> kinds;
        for (const auto& [key, value] : ReadAllWalletDbRecords(*db).records) {
            DataStream s{WalletDbStream(key)};
            std::string kind;
            s >> kind;
            kinds.insert(kind);
        }
        return kinds;
    };
    ASSERT_EQ(kinds_left().size(), legacy.size() + 1);

    {
        // A failing erase rolls the whole deletion back.
        int writes{0};
        ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint point) {
            return point == wallet::SQLiteTestPoint::WRITE && ++writes == 3;
        }};
        EXPECT_FALSE(store.DeleteRecords());
    }
    EXPECT_EQ(kinds_left().size(), legacy.size() + 1);

    EXPECT_TRUE(store.DeleteRecords());
    EXPECT_EQ(kinds_left(), (std::set<std::string>{"name"}));
}

TEST_F(LegacySpkmTest, LoadersAndActiveKeypool)
{
    const CPubKey p1{k1.GetPubKey()}, p2{k2.GetPubKey()};
    ASSERT_TRUE(store.LoadKey(k1, p1));
    ASSERT_TRUE(store.LoadKey(k2, p2));
    wallet::CHDChain chain;
    chain.seed_id = k_missing.GetPubKey().GetID();
    store.LoadHDChain(chain);

    wallet::CKeyPool entry;
    entry.nTime = 1234;
    entry.vchPubKey = p1;
    store.LoadKeyPool(5, entry);
    EXPECT_EQ(store.CreateTime(p1.GetID()), 1234);
    // No seed in the metadata: not in the active pool.
    EXPECT_FALSE(store.IsInActiveKeypool(P2PKH(p1)));
    wallet::CKeyMetadata meta{1};
    meta.hd_seed_id = chain.seed_id;
    store.LoadKeyMetadata(p1.GetID(), meta);
    EXPECT_TRUE(store.IsInActiveKeypool(P2PKH(p1)));
    meta.hd_seed_id = p2.GetID();
    store.LoadKeyMetadata(p2.GetID(), meta);
    EXPECT_FALSE(store.IsInActiveKeypool(P2PKH(p2))); // another seed
    EXPECT_FALSE(store.IsInActiveKeypool(P2PKH(k_missing.GetPubKey()))); // not ours

    LogCapture capture;
    store.AddInactiveHDChain(wallet::CHDChain{});
    EXPECT_TRUE(capture.Contains("[legacy] AddInactiveHDChain: Ignoring an inactive HD chain without a seed id"));

    // CanProvide: owned scripts, and scripts the held keys can partly sign.
    SignatureData sigdata;
    EXPECT_TRUE(store.CanProvide(P2PKH(p1), sigdata));
    const CScript multi{BuildMultisigScript(1, {p1, k_missing.GetPubKey()}, false)};
    SignatureData multi_data;
    EXPECT_TRUE(store.CanProvide(multi, multi_data));
    SignatureData none;
    EXPECT_FALSE(store.CanProvide(P2PKH(k_missing.GetPubKey()), none));
}

} // namespace wallet_legacy_spkm_tests
