// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/scriptpubkeyman_legacy.h>

#include <addresstype.h>
#include <common/signmessage.h>
#include <coins.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <psvt.h>
#include <script/interpreter.h>
#include <script/modernsig.h>
#include <script/solver.h>
#include <streams.h>
#include <test/util/chainselect.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/signing.h>
#include <test/util/wallet.h>
#include <test/util/walletdb.h>
#include <wallet/crypter.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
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
    // The storage keeps a bare reference and does not own the database, so the database must
    // outlive it. The fixture gets this from its member order, and tests that open a database of
    // their own declare it before the storage.
    explicit TestStorage(wallet::WalletDatabase& db) : m_db{db} {}
    std::string GetDisplayName() const override { return "[legacy]"; }
    wallet::WalletDatabase& GetDatabase() const override { return m_db; }
    // True as soon as one bit of flag is set, so a mask of several flags would match when any of
    // them is present.
    bool IsWalletFlagSet(uint64_t flag) const override { return (flags & flag) != 0; }
    // Clears that one bit in memory and ignores the batch, so a change of flags leaves no trace in
    // the test database.
    void UnsetBlankWalletFlag(wallet::WalletBatch&) override { flags &= ~uint64_t{wallet::WALLET_FLAG_BLANK_WALLET}; }
    bool CanSupportFeature(wallet::WalletFeature feature) const override { return version >= feature; }
    // The version can rise but not fall: asking for a lower feature than the present one keeps the
    // present one. UpgradeToSplitChain reads the field afterwards to see that the upgrade reached
    // FEATURE_LATEST.
    void SetMinVersion(wallet::WalletFeature feature, wallet::WalletBatch*) override { version = std::max<int>(version, feature); }
    // The callback runs whenever a master key is present, without a look at the encrypted flag. A
    // false result can therefore mean either that there was no key or that the callback itself
    // failed.
    bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const override
    {
        return master_key ? cb(*master_key) : false;
    }
    bool HasEncryptionKeys() const override { return encrypted; }
    // Both halves matter. Storage that is not encrypted counts as unlocked although it has no
    // master key, and encrypted storage becomes unlocked the moment a test fills in master_key.
    bool IsLocked() const override { return encrypted && !master_key; }
    void TopUpCallback(const std::set<CScript>&, wallet::ScriptPubKeyMan*) override {}

    // Nothing in this class derives the flag from the keys a store holds. A test that loads or
    // converts encrypted keys has to set it by hand, or the storage goes on reporting a wallet
    // without encryption.
    bool encrypted{false};
    // Setting this unlocks encrypted storage and reset() locks it again. The value is handed to
    // the callback as it is, so a wrong key shows up as a failed decryption and not as a locked
    // wallet.
    std::optional<CKeyingMaterial> master_key;
    uint64_t flags{0};
    // Starts at the newest feature level. The tests of older wallets lower it before they build a
    // manager, since the feature level decides whether keys come from a seed and whether there is
    // a separate change pool.
    int version{wallet::FEATURE_LATEST};

private:
    wallet::WalletDatabase& m_db;
};

/** The store with its decryption state visible. */
class TestStore final : public wallet::LegacyDataSPKM
{
public:
    using LegacyDataSPKM::LegacyDataSPKM;
    // Lets CheckDecryptionKey's test tell a check that has been remembered from one that has not,
    // which the return value of the check alone does not show.
    bool DecryptionChecked() const
    {
        LOCK(cs_KeyStore);
        return m_decryption_checked;
    }
    // at() throws std::out_of_range for a key without metadata, so a missing entry fails the test
    // instead of passing as a creation time of zero.
    int64_t CreateTime(const CKeyID& id) const
    {
        LOCK(cs_KeyStore);
        return mapKeyMetadata.at(id).nCreateTime;
    }
};

// The secret is 32 copies of fill, so the same arguments give the same key in every run and in
// every test. The compressed flag leaves the secret alone but changes the serialized public key,
// and with it the key id: MakeKey(7, true) and MakeKey(7, false) are two different keys to a
// store.
CKey MakeKey(unsigned char fill, bool compressed = true)
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, fill), compressed);
    return key;
}

// A different fill byte is enough for a key that does not decrypt: the tests use 9 as the right
// master key and 8 as the wrong one.
CKeyingMaterial MasterKey(unsigned char fill)
{
    return CKeyingMaterial(32, fill);
}

// The hash of the serialized public key serves as the initialization vector, so the output is
// fixed by the key and the master key. CheckDecryptionKey's test relies on that when it compares a
// stored record with a second call. The failure check is an EXPECT because an ASSERT cannot be
// used in a function that returns a value.
std::vector<unsigned char> Encrypted(const CKey& key, const CKeyingMaterial& master)
{
    const CKeyingMaterial secret(key.begin(), key.end());
    std::vector<unsigned char> out;
    EXPECT_TRUE(wallet::EncryptWithMasterKey(master, secret, Hash(std::span<const unsigned char>{key.GetPubKey().data(), key.GetPubKey().size()}), out));
    return out;
}

// These four helpers nest to build wrapped outputs, as in P2SH(P2WPKH(pub)). The two that take a
// script keep just its hash, so a store cannot work back to the inner script: a test has to load
// that script separately before the outer one can be solved.
CScript P2WPKH(const CPubKey& pub) { return ScriptForDestination(WitnessV0KeyHash{pub}); }
CScript P2PKH(const CPubKey& pub) { return ScriptForDestination(PKHash{pub}); }
CScript P2SH(const CScript& s) { return ScriptForDestination(ScriptHash{s}); }
CScript P2WSH(const CScript& s) { return ScriptForDestination(WitnessV0ScriptHash{s}); }

// The order of the members is part of the design: storage refers to db and store refers to
// storage. They are built from top to bottom and destroyed in reverse, so none of them outlives
// what it points to.
class LegacySpkmTest : public WalletDbTestDir, public signing_testing::SigningContextTest
{
protected:
    std::unique_ptr<wallet::SQLiteDatabase> db{OpenTestSQLiteDatabase(wallet_path)};
    TestStorage storage{*db};
    TestStore store{storage};

    const CKey k1{MakeKey(1)};
    const CKey k2{MakeKey(2)};
    // The one uncompressed key of the set. Witness programs accept compressed keys only, so this
    // key drives the cases in which a held key still does not make a script spendable.
    const CKey k_uncompressed{MakeKey(3, /*compressed=*/false)};
    // The secret of this key is not given to any store or manager. Its public key and id stand for
    // a foreign key, a missing cosigner or a seed that is not held.
    const CKey k_missing{MakeKey(4)};
};

// Checks what IsMine answers for a script, given the keys held, the redeem scripts known and the
// scripts watched. Every case runs in a store of its own that holds k1, k2 and k_uncompressed, and
// GetScriptPubKeys must agree with the answer.
TEST_F(LegacySpkmTest, OwnershipTable)
{
    const CPubKey p1{k1.GetPubKey()}, p2{k2.GetPubKey()}, pu{k_uncompressed.GetPubKey()}, pm{k_missing.GetPubKey()};
    // Both multisig scripts need two signatures of two keys. This one can be completed from the
    // store, while multi_missing lacks the second key, which is what separates spendable from not
    // owned once they are wrapped in P2SH.
    const CScript multi_known{BuildMultisigScript(2, {p1, p2}, false)};
    const CScript multi_missing{BuildMultisigScript(2, {p1, pm}, false)};
    const CScript p2pk_uncompressed{ScriptForRawPubKey(pu)};
    const CScript modern{ModernSigScript(uint256::ONE, MODERN_SCRIPT_VERSION, 1)};

    struct Case {
        std::string name;
        // Loaded with LoadCScript. A witness output needs itself in this list as well: P2WPKH(p1)
        // is not owned with the key alone and becomes spendable once the same script is loaded
        // here.
        std::vector<CScript> redeem_scripts;
        // Loaded with LoadWatchOnly, which can raise a plain "not ours" to watch-only.
        std::vector<CScript> watched;
        CScript script;
        wallet::isminetype expected;
    };
    // Watching does not rescue every script. The unwrapped P2WPKH(p1) goes from not owned to
    // watch-only when watched, but P2SH inside P2SH and P2WSH over an uncompressed key stay not
    // owned even then, because those forms are invalid and not merely unknown. Bare multisig is
    // not owned even with both keys held, while the same script inside P2SH is spendable.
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
        // A new storage and store for each case keep the redeem and watched scripts of one case
        // from changing the answer of the next.
        TestStorage case_storage{*db};
        TestStore s{case_storage};
        ASSERT_TRUE(s.LoadKey(k1, p1));
        ASSERT_TRUE(s.LoadKey(k2, p2));
        ASSERT_TRUE(s.LoadKey(k_uncompressed, pu));
        // The keys are in place before the scripts, so all the cases start from the same three
        // keys and differ only in their two script lists.
        for (const CScript& r : c.redeem_scripts) ASSERT_TRUE(s.LoadCScript(r));
        for (const CScript& w : c.watched) ASSERT_TRUE(s.LoadWatchOnly(w));
        EXPECT_EQ(s.IsMine(c.script), c.expected);
        // Owned scripts are exactly the candidates that IsMine accepts.
        EXPECT_EQ(s.GetScriptPubKeys().count(c.script) > 0, c.expected != wallet::ISMINE_NO);
    }
}

// Calls IsMineInner directly because its result separates NO from INVALID, two answers that IsMine
// reports alike as not owned. The difference matters to a maintainer: a watched script can turn NO
// into watch-only but leaves INVALID as it is.
TEST_F(LegacySpkmTest, InnerResultsAtEachLevel)
{
    using wallet::IsMineResult;
    using wallet::IsMineSigVersion;
    const CPubKey p1{k1.GetPubKey()}, pu{k_uncompressed.GetPubKey()};
    ASSERT_TRUE(store.LoadKey(k1, p1));
    ASSERT_TRUE(store.LoadKey(k_uncompressed, pu));
    // This makes P2SH(P2PKH(p1)) a known script. P2SH(P2PKH(pu)) stays unknown although its key is
    // held, since its redeem script is not loaded, and so gives NO in the last case.
    ASSERT_TRUE(store.LoadCScript(P2PKH(p1)));
    struct Case {
        std::string name;
        CScript script;
        // Tells which wrapper the script was found in. The same script can change its answer with
        // it: P2PKH of the uncompressed key is spendable at the P2SH level and invalid at the
        // witness level.
        IsMineSigVersion level;
        // With false the lookup stops once the redeem script is found and does not judge its
        // contents. That is why the known P2SH script is spendable at the top level without its
        // inner script being examined.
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

// An oversized redeem script must not stop a wallet from loading. LoadCScript reports success for
// it, leaves it out of the store and logs a warning that names the address not to be used.
TEST_F(LegacySpkmTest, OverlongRedeemScriptIsLoggedAndSkipped)
{
    // A 3-byte push header plus the data.
    const CScript fits{CScript{} << std::vector<unsigned char>(517, 0x51)};
    // With the 3-byte header, 517 data bytes make a script of 520 bytes, exactly the limit, and
    // 518 make 521, one byte beyond it. The sizes are asserted first so that the test cannot drift
    // away from the boundary unnoticed.
    const CScript too_long{CScript{} << std::vector<unsigned char>(518, 0x51)};
    ASSERT_EQ(fits.size(), 520u);
    ASSERT_EQ(too_long.size(), 521u);
    // The capture has to exist before the two loads, because the warning is written during
    // LoadCScript.
    LogCapture capture;
    EXPECT_TRUE(store.LoadCScript(fits));
    EXPECT_TRUE(store.LoadCScript(too_long));
    EXPECT_TRUE(store.HaveCScript(CScriptID{fits}));
    EXPECT_FALSE(store.HaveCScript(CScriptID{too_long}));
    EXPECT_TRUE(capture.Contains("[legacy] LoadCScript: Warning: This wallet contains a redeemScript of size 521 which exceeds maximum size 520 thus can never be redeemed. Do not use address " +
                                 EncodeAddress(ScriptHash{too_long}) + "."));
    // The limit itself is allowed, so the script of 520 bytes must load without a warning.
    EXPECT_FALSE(capture.Contains("size 520 which"));
}

// Gives k1 metadata without a key origin and k2 metadata with one, then asks for both through the
// store and through the provider made for solving. The provider must know the same public keys and
// origins yet hold back the private keys.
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
    // The top bit marks a hardened step, so this path reads 0'/0'/5'.
    derived.key_origin.path = {0x80000000, 0x80000000, 0x80000005};
    store.LoadKeyMetadata(p2.GetID(), derived);

    KeyOriginInfo info;
    // A value is put in beforehand to see what the call leaves alone. For a key without a recorded
    // origin GetKeyOrigin fills in the fingerprint from the first four bytes of the key id and
    // does not write the path, so the 7 survives.
    info.path = {7};
    ASSERT_TRUE(store.GetKeyOrigin(p1.GetID(), info));
    EXPECT_EQ(0, std::memcmp(info.fingerprint, p1.GetID().data(), 4));
    EXPECT_EQ(info.path, (KeyPath{7})); // untouched
    ASSERT_TRUE(store.GetKeyOrigin(p2.GetID(), info));
    EXPECT_EQ(info, derived.key_origin);
    // k_missing has no key and no metadata here, so there is nothing to build an origin from.
    EXPECT_FALSE(store.GetKeyOrigin(k_missing.GetPubKey().GetID(), info));

    // The script has no influence on the provider: a script of ours, an empty one and an OP_RETURN
    // each get a provider that is not null and that answers for the store's keys.
    for (const CScript& script : {P2PKH(p1), CScript{}, CScript{} << OP_RETURN}) {
        const std::unique_ptr<SigningProvider> provider{store.GetSolvingProvider(script)};
        ASSERT_NE(provider, nullptr);
        CKey key;
        CPubKey pub;
        // Both private-key questions must be denied. A provider that said no to GetKey but yes to
        // HaveKey would tell a caller that it can sign.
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

// A store holds plain keys or encrypted keys, but not both, and the kind that came first wins.
// Both orders are tried, each in a new store. The storage is in the same state both times, so the
// refusal depends on the keys already held.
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

// Follows one encrypted key through a locked and an unlocked wallet. Its public half and the
// question whether it is held are answered while locked; the secret is given out only after the
// master key is set.
TEST_F(LegacySpkmTest, EncryptedKeyLookups)
{
    const CKeyingMaterial master{MasterKey(9)};
    const CPubKey p1{k1.GetPubKey()};
    ASSERT_TRUE(store.LoadCryptedKey(p1, Encrypted(k1, master), true));
    // From here the storage is locked, since it is encrypted and has no master key yet.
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
    // A pay-to-pubkey script contains the whole public key, so watching it is enough for
    // GetPubKey. HaveKey asks about the private key and must still say no.
    ASSERT_TRUE(store.LoadWatchOnly(ScriptForRawPubKey(pw)));
    EXPECT_TRUE(store.GetPubKey(pw.GetID(), pub));
    EXPECT_EQ(pub, pw);
    EXPECT_FALSE(store.HaveKey(pw.GetID()));
}

// Runs one witness-level check against a key that is held plain, held encrypted, only watched or
// not known at all, in both the compressed and the uncompressed form.
TEST_F(LegacySpkmTest, WitnessKeyFormFromEveryKeySource)
{
    using wallet::IsMineResult;
    using wallet::IsMineSigVersion;
    // The witness-level key-hash check reads a key's form from whichever map GetPubKey would answer from.
    enum class Source { PLAIN, ENCRYPTED, WATCHED, NONE };
    struct Case {
        std::string name;
        Source source;
        bool compressed;
        IsMineResult expected;
    };
    // The form of the key is judged before its ownership. A watched uncompressed key is INVALID
    // although it could not be spent anyway, while a watched compressed key is a plain NO. The
    // unknown key is uncompressed too, but the store has no record of that, so it gives NO and not
    // INVALID.
    const std::vector<Case> cases{
        {"plain compressed", Source::PLAIN, true, IsMineResult::SPENDABLE},
        {"plain uncompressed", Source::PLAIN, false, IsMineResult::INVALID},
        {"encrypted compressed", Source::ENCRYPTED, true, IsMineResult::SPENDABLE},
        {"encrypted uncompressed", Source::ENCRYPTED, false, IsMineResult::INVALID},
        {"watched compressed", Source::WATCHED, true, IsMineResult::NO},
        {"watched uncompressed", Source::WATCHED, false, IsMineResult::INVALID},
        {"unknown", Source::NONE, false, IsMineResult::NO},
    };
    const CKeyingMaterial master{MasterKey(9)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestStorage case_storage{*db};
        TestStore s{case_storage};
        const CKey key{MakeKey(7, c.compressed)};
        const CPubKey pub{key.GetPubKey()};
        switch (c.source) {
        case Source::PLAIN: ASSERT_TRUE(s.LoadKey(key, pub)); break;
        case Source::ENCRYPTED:
            ASSERT_TRUE(s.LoadCryptedKey(pub, Encrypted(key, master), true));
            // No master key is set, so the store is locked while the check runs. The compressed
            // key must still count as spendable, because ownership does not depend on decrypting
            // the secret.
            case_storage.encrypted = true;
            break;
        case Source::WATCHED: ASSERT_TRUE(s.LoadWatchOnly(ScriptForRawPubKey(pub))); break;
        case Source::NONE: break;
        }
        CPubKey known;
        const bool have_pub{s.GetPubKey(pub.GetID(), known)};
        EXPECT_EQ(have_pub, c.source != Source::NONE);
        // The two lookups must agree in both directions: IsKeyCompressed gives the form of the key
        // that GetPubKey finds, and nothing when GetPubKey finds no key.
        EXPECT_EQ(s.IsKeyCompressed(pub.GetID()), have_pub ? std::optional<bool>{known.IsCompressed()} : std::nullopt);
        EXPECT_EQ(wallet::IsMineInner(s, P2PKH(pub), IsMineSigVersion::WITNESS_V0, true), c.expected);
    }
}

// Tries a master key against stores in which both keys, one key or no key can be decrypted. The
// result is true, false or an exception, and a first complete check also writes the encrypted keys
// back with checksums.
TEST_F(LegacySpkmTest, CheckDecryptionKey)
{
    const CKeyingMaterial right{MasterKey(9)}, wrong{MasterKey(8)};
    storage.encrypted = true;

    // With no encrypted keys there is nothing that could contradict the master key, so it is
    // accepted.
    EXPECT_TRUE(store.CheckDecryptionKey(right)); // no keys

    // Two keys ordered by key id, each encrypted under a master key of the case.
    CKey first{k1}, second{k2};
    // The cases name a first and a second key, and their results depend on which one is tried
    // first. Without the swap, the order of the ids of k1 and k2 would decide whether a mixed
    // store gives false or the error.
    if (second.GetPubKey().GetID() < first.GetPubKey().GetID()) std::swap(first, second);

    struct Case {
        std::string name;
        CKeyingMaterial first_master;
        CKeyingMaterial second_master;
        // Handed to LoadCryptedKey for both keys. With true the store starts out with its
        // decryption check already counted as done, and then has no reason to write the records
        // again.
        bool checksums_verified;
        std::optional<bool> result; //!< none: the mixed-result error
    };
    // The order of failures decides the result. When the first key fails, the master key is simply
    // wrong and the answer is false. When the first key decrypts and the second does not, the
    // master key is right and the data is damaged, so an exception is raised.
    const std::vector<Case> cases{
        {"all decrypt, checked", right, right, true, true},
        {"all decrypt, unchecked", right, right, false, true},
        {"first key fails", wrong, right, false, false},
        {"first key fails, second too", wrong, wrong, true, false},
        {"first decrypts, second fails", right, wrong, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own database, so a record written back by one case cannot be taken for
        // a record of another.
        auto case_db{OpenTestSQLiteDatabase(dir / c.name)};
        TestStorage case_storage{*case_db};
        case_storage.encrypted = true;
        TestStore s{case_storage};
        ASSERT_TRUE(s.LoadCryptedKey(first.GetPubKey(), Encrypted(first, c.first_master), c.checksums_verified));
        ASSERT_TRUE(s.LoadCryptedKey(second.GetPubKey(), Encrypted(second, c.second_master), c.checksums_verified));
        LogCapture capture;
        if (!c.result) {
            // Caught by hand because the text of the error is checked as well as its type. The
            // failure line is reached when no exception comes.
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
        // A failed check does not undo an earlier one. In the case where both keys fail with
        // verified checksums the result is false, yet the store still counts as checked; with
        // unverified checksums and a failure it stays unchecked.
        EXPECT_EQ(s.DecryptionChecked(), *c.result || c.checksums_verified);
        // Only a first full check writes the records back, with their checksums.
        const bool rewritten{*c.result && !c.checksums_verified};
        // The keys were put in through the load calls and have no records beforehand, as the case
        // with verified checksums confirms. Finding a ckey record here means that the check wrote
        // it.
        for (const CKey& k : {first, second}) {
            auto value{ReadWalletRecord(*case_db, std::string{"ckey"}, Using<wallet::PubKeyFormatter>(k.GetPubKey()))};
            EXPECT_EQ(value.has_value(), rewritten);
            if (!value) continue;
            std::vector<unsigned char> secret;
            uint256 checksum;
            *value >> secret >> checksum;
            // The comparison works because encrypting the same key under the same master key gives
            // the same bytes.
            EXPECT_EQ(secret, Encrypted(k, right));
            EXPECT_EQ(checksum, wallet::CryptedKeyChecksum(secret));
        }
    }
}

// Fills the database with one record of each legacy kind and one of another kind, then expects
// DeleteRecords to remove either the legacy records as a whole or nothing.
TEST_F(LegacySpkmTest, DeleteRecords)
{
    const std::vector<std::string> legacy{"ckey", "cscript", "defaultkey", "hdchain", "keymeta",
                                          "key", "wkey", "pool", "watchmeta", "watchs"};
    const auto write_records = [&] {
        auto batch{db->MakeBatch()};
        for (const std::string& kind : legacy) {
            DataStream key;
            // The name of the kind comes first in a record's key and the single byte stands for
            // the rest of it, so the deletion has to match records by how their keys begin.
            key << kind << uint8_t{1};
            // An ASSERT inside a lambda leaves the lambda and not the test. The count taken after
            // the call makes the test stop if some records were not written.
            ASSERT_TRUE(batch->WriteKey(std::move(key), WalletDbStream("v")));
        }
        DataStream other;
        // This kind is not on the legacy list and must survive the deletion.
        other << std::string{"name"} << std::string{"addr"};
        ASSERT_TRUE(batch->WriteKey(std::move(other), WalletDbStream("label")));
    };
    write_records();
    // Reads the leading string of every record key and collects the distinct kinds, so the result
    // shows which kinds remain and not how many records.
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
    // Ten legacy kinds and the name record make 11.
    ASSERT_EQ(kinds_left().size(), legacy.size() + 1);

    {
        // A failing erase rolls the whole deletion back.
        int writes{0};
        // The hook makes the third write fail, after two erasures have gone through. If the
        // deletion were not one transaction, the count after it would be 9 kinds and not 11. The
        // inner block removes the hook again before the second attempt.
        ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint point) {
            return point == wallet::SQLiteTestPoint::WRITE && ++writes == 3;
        }};
        EXPECT_FALSE(store.DeleteRecords());
    }
    EXPECT_EQ(kinds_left().size(), legacy.size() + 1);

    EXPECT_TRUE(store.DeleteRecords());
    EXPECT_EQ(kinds_left(), (std::set<std::string>{"name"}));
}

// Feeds the store as a wallet load would, with keys, chain, pool entry and metadata, and watches
// when a key begins to count as part of the active keypool.
TEST_F(LegacySpkmTest, LoadersAndActiveKeypool)
{
    const CPubKey p1{k1.GetPubKey()}, p2{k2.GetPubKey()};
    ASSERT_TRUE(store.LoadKey(k1, p1));
    ASSERT_TRUE(store.LoadKey(k2, p2));
    wallet::CHDChain chain;
    // The chain needs no more than the id of its seed here; the seed key itself is not in the
    // store.
    chain.seed_id = k_missing.GetPubKey().GetID();
    store.LoadHDChain(chain);

    // The key has no metadata when its pool entry is loaded, so the entry's time of 1234 becomes
    // its creation time.
    wallet::CKeyPool entry;
    entry.nTime = 1234;
    entry.vchPubKey = p1;
    store.LoadKeyPool(5, entry);
    EXPECT_EQ(store.CreateTime(p1.GetID()), 1234);
    // No seed in the metadata: not in the active pool.
    EXPECT_FALSE(store.IsInActiveKeypool(P2PKH(p1)));
    wallet::CKeyMetadata meta{1};
    // Membership in the active keypool needs a script of ours and metadata that names the seed of
    // the current chain. The assertions below take away one condition at a time: k2 is held but
    // names another seed, and k_missing is not held.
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
    // One signature out of two is needed and k1 is held. Bare multisig does not count as owned, so
    // the yes must come from a held key being able to add a signature.
    const CScript multi{BuildMultisigScript(1, {p1, k_missing.GetPubKey()}, false)};
    SignatureData multi_data;
    EXPECT_TRUE(store.CanProvide(multi, multi_data));
    SignatureData none;
    EXPECT_FALSE(store.CanProvide(P2PKH(k_missing.GetPubKey()), none));
}


/** The keypool manager with its pools and chains visible. */
class TestManager final : public wallet::LegacyScriptPubKeyMan
{
public:
    using LegacyScriptPubKeyMan::LegacyScriptPubKeyMan;
    // The value 0 selects the external pool, 1 the internal pool and anything else the pre-split
    // pool. The set is a copy made under the lock, so a test can keep it and compare it with the
    // pool after a later change.
    std::set<int64_t> Pool(int which) const
    {
        LOCK(cs_KeyStore);
        return which == 0 ? setExternalKeyPool : which == 1 ? setInternalKeyPool : set_pre_split_keypool;
    }
    wallet::CHDChain Chain() const
    {
        LOCK(cs_KeyStore);
        return m_hd_chain;
    }
    // Gives a copy of the chain recorded for a former seed, or nothing when that seed was not
    // registered as inactive.
    std::optional<wallet::CHDChain> Inactive(const CKeyID& seed) const
    {
        LOCK(cs_KeyStore);
        const auto it{m_inactive_hd_chains.find(seed)};
        if (it == m_inactive_hd_chains.end()) return std::nullopt;
        return it->second;
    }
    // Throws std::out_of_range when the key has no metadata, so a test must expect an entry before
    // it asks for one.
    wallet::CKeyMetadata Meta(const CKeyID& id) const
    {
        LOCK(cs_KeyStore);
        return mapKeyMetadata.at(id);
    }
    // Counts the keys held in plain form. The encryption tests need it to be zero, which a lookup
    // through GetKey would not show.
    size_t PlainKeyCount() const
    {
        LOCK(cs_KeyStore);
        return mapKeys.size();
    }
    // An empty result means that there is no metadata at all, which is different from metadata
    // with a time of 0. ImportScriptsKeepsFirstTimes depends on the distinction.
    std::optional<int64_t> ScriptTime(const CScript& script) const
    {
        LOCK(cs_KeyStore);
        const auto it{mapScriptMetadata.find(CScriptID{script})};
        if (it == mapScriptMetadata.end()) return std::nullopt;
        return it->second.nCreateTime;
    }
    // The imports run under the store's lock, as the wallet calls them.
    bool Scripts(const std::set<CScript>& scripts, int64_t time)
    {
        LOCK(cs_KeyStore);
        return ImportScripts(scripts, time);
    }
    bool PrivKeys(const std::map<CKeyID, CKey>& keys, int64_t time)
    {
        LOCK(cs_KeyStore);
        return ImportPrivKeys(keys, time);
    }
    // The ordered list decides the sequence, and the bool beside each id sends the key to the
    // internal pool when true. The two maps are looked up by id, so an id may be listed without a
    // public key.
    bool PubKeys(const std::vector<std::pair<CKeyID, bool>>& ordered, const std::map<CKeyID, CPubKey>& pubkeys,
                 const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& origins, bool add_keypool, int64_t time)
    {
        LOCK(cs_KeyStore);
        return ImportPubKeys(ordered, pubkeys, origins, add_keypool, time);
    }
    bool ScriptPubKeys(const std::set<CScript>& scripts, bool have_solving_data, int64_t time)
    {
        LOCK(cs_KeyStore);
        return ImportScriptPubKeys(scripts, have_solving_data, time);
    }
};

// The two pool readers look at the records in the fixture's own database. Tests that open a
// separate database have to read their records from that one directly.
class LegacyKeypoolTest : public LegacySpkmTest
{
protected:
    // A missing record fails the test but still returns, with a default entry, because an ASSERT
    // is not possible in a function that returns a value.
    wallet::CKeyPool PoolEntry(int64_t index)
    {
        wallet::CKeyPool entry;
        EXPECT_TRUE(wallet::WalletBatch{*db}.ReadPool(index, entry)) << index;
        return entry;
    }
    // Asks the database and not the sets in memory. Tests use it beside Pool(), since a used key
    // has to disappear from both.
    bool HasPoolRecord(int64_t index)
    {
        wallet::CKeyPool entry;
        return wallet::WalletBatch{*db}.ReadPool(index, entry);
    }
    //! The child key of seed along path, derived independently of the manager.
    static CKey DeriveAlong(const CKey& seed, const KeyPath& path)
    {
        CExtKey ext;
        // The bytes of the seed key are the input for the BIP32 master key; they are not used as
        // the master key themselves.
        ext.FromSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
        // Each step derives from the result of the one before. The path {0', 1', 4'} takes the
        // master to 0', then to 0'/1' and then to 0'/1'/4'. An empty path gives the master key.
        for (const uint32_t step : path) {
            CExtKey next;
            EXPECT_TRUE(ext.Derive(next, step));
            ext = next;
        }
        return ext.key;
    }
    // The bit that marks a hardened child index in BIP32, so 5 | H is the step written as 5'.
    static constexpr uint32_t H{0x80000000};
};

// Sets up an HD wallet and checks each pool key three ways: its pool record, its metadata and a
// separate derivation from the seed must all describe the same key.
TEST_F(LegacyKeypoolTest, SetupFillsBothPoolsWithDerivedKeys)
{
    struct Case {
        int64_t keypool_size;
        size_t per_pool;
    };
    // The requested size applies to each of the two pools, so 3 gives six keys. A size of 0 is
    // raised to one key per pool, so that a new wallet can still hand out an address.
    for (const Case& c : std::vector<Case>{{0, 1}, {3, 3}}) {
        SCOPED_TRACE(c.keypool_size);
        auto case_db{OpenTestSQLiteDatabase(dir / ("setup" + std::to_string(c.keypool_size)))};
        TestStorage st{*case_db};
        TestManager man{st, c.keypool_size};
        ASSERT_TRUE(man.SetupGeneration());
        EXPECT_TRUE(man.IsHD());
        EXPECT_EQ(man.Pool(0).size(), c.per_pool);
        EXPECT_EQ(man.Pool(1).size(), c.per_pool);
        EXPECT_EQ(man.GetKeyPoolSize(), 2 * c.per_pool);
        // The chain record counts what was derived.
        const auto chain{ReadWalletRecordAs<wallet::CHDChain>(*case_db, std::string{"hdchain"})};
        ASSERT_TRUE(chain.has_value());
        EXPECT_EQ(chain->nExternalChainCounter, c.per_pool);
        EXPECT_EQ(chain->nInternalChainCounter, c.per_pool);
        EXPECT_EQ(chain->seed_id, man.Chain().seed_id);

        // Every pool key is the independent derivation of its recorded path from the seed.
        CKey seed;
        // The seed is stored as an ordinary key of the wallet, with "s" in place of a derivation
        // path.
        ASSERT_TRUE(man.GetKey(man.Chain().seed_id, seed));
        EXPECT_EQ(man.Meta(seed.GetPubKey().GetID()).hdKeypath, "s");
        // The fingerprint in a key origin belongs to the BIP32 master key derived from the seed.
        // Its id is not that of the seed key, so it has to be computed here.
        const CKeyID seed_master_id{[&] {
            CExtKey master;
            master.FromSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
            return master.key.GetPubKey().GetID();
        }()};
        for (const int which : {0, 1}) {
            // A set is walked in ascending order, and the pool indexes were given out in the order
            // of derivation. Counting along therefore yields the child number.
            uint32_t child{0};
            for (const int64_t index : man.Pool(which)) {
                const wallet::CKeyPool entry{ReadWalletRecordAs<wallet::CKeyPool>(*case_db, std::string{"pool"}, index).value()};
                EXPECT_EQ(entry.fInternal, which == 1);
                const wallet::CKeyMetadata meta{man.Meta(entry.vchPubKey.GetID())};
                // For the internal pool and its third key this is {0', 1', 2'}, which the metadata
                // must spell as m/0'/1'/2'.
                const KeyPath path{0 | H, uint32_t(which) | H, child | H};
                EXPECT_EQ(meta.hdKeypath, strprintf("m/0'/%d'/%d'", which, child));
                EXPECT_TRUE(meta.has_key_origin);
                EXPECT_EQ(meta.key_origin.path, path);
                EXPECT_EQ(0, std::memcmp(meta.key_origin.fingerprint, seed_master_id.data(), 4));
                EXPECT_EQ(meta.hd_seed_id, man.Chain().seed_id);
                EXPECT_EQ(DeriveAlong(seed, path).GetPubKey(), entry.vchPubKey);
                ++child;
            }
        }
    }
}

// Follows single keys through the pools: a kept key, a top-up, a reservation and a return. With
// two keys per pool the indexes are known in advance: 1 and 2 are receiving keys, 3 and 4 are
// change keys.
TEST_F(LegacyKeypoolTest, DestinationRequests)
{
    TestManager man{storage, 2};
    ASSERT_TRUE(man.SetupGeneration());

    // These types are refused before a key is taken. The bech32 request that follows still
    // receives index 1.
    for (const OutputType type : {OutputType::BECH32M, OutputType::MLDSA44, OutputType::MLDSA87}) {
        const auto res{man.GetNewDestination(type)};
        ASSERT_FALSE(res);
        EXPECT_EQ(util::ErrorString(res).original,
                  "Error: Legacy wallets only support the \"legacy\", \"p2sh-segwit\", and \"bech32\" address types");
    }

    // bech32 also stores (and writes) the witness script it needs.
    const auto dest{man.GetNewDestination(OutputType::BECH32)};
    ASSERT_TRUE(dest);
    const auto* wpkh{std::get_if<WitnessV0KeyHash>(&*dest)};
    ASSERT_NE(wpkh, nullptr);
    const CScript witness{ScriptForDestination(*dest)};
    EXPECT_TRUE(man.HaveCScript(CScriptID{witness}));
    EXPECT_TRUE(ReadWalletRecord(*db, std::string{"cscript"}, Hash160(witness)).has_value());
    // The witness script is what makes this output spendable. With the key alone, a P2WPKH output
    // of ours is not recognized.
    EXPECT_EQ(man.IsMine(witness), wallet::ISMINE_SPENDABLE);
    // The kept key left its pool and its record; the next top-up refills the pool.
    EXPECT_FALSE(HasPoolRecord(1));
    EXPECT_EQ(man.Pool(0), (std::set<int64_t>{2}));
    ASSERT_TRUE(man.TopUp());
    // Indexes are not used twice. The highest one in either pool was 4, so the replacement for key
    // 1 gets 5.
    EXPECT_EQ(man.Pool(0), (std::set<int64_t>{2, 5}));

    // Change comes from the internal pool, and a returned key goes back to it.
    int64_t index{-1};
    wallet::CKeyPool entry;
    const auto change{man.GetReservedDestination(OutputType::LEGACY, /*internal=*/true, index, entry)};
    ASSERT_TRUE(change);
    EXPECT_TRUE(entry.fInternal);
    // The lowest index of the internal pool is handed out first.
    EXPECT_EQ(index, 3);
    EXPECT_EQ(man.Pool(1), (std::set<int64_t>{4}));
    // Undoes the reservation: index 3 is again available as a change key, and the pool is back at
    // its full size.
    man.ReturnDestination(index, /*internal=*/true, *change);
    EXPECT_EQ(man.Pool(1), (std::set<int64_t>{3, 4}));
    // The index stopped being reserved with the first return, so a second one is refused. An index
    // that was not reserved at all, such as 99, is refused in the same way.
    EXPECT_THROW(man.ReturnDestination(index, true, *change), std::out_of_range);
    EXPECT_THROW(man.KeepDestination(99, OutputType::LEGACY), std::out_of_range);
}

// A wallet without private keys cannot fill a pool, so address requests and a new keypool fail.
// Upgrade is the exception: it reports success while leaving the wallet without an HD chain.
TEST_F(LegacyKeypoolTest, NoPrivateKeysMeansNoAddresses)
{
    storage.flags = wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS;
    TestManager man{storage, 2};
    EXPECT_FALSE(man.CanGetAddresses());
    const auto res{man.GetNewDestination(OutputType::LEGACY)};
    ASSERT_FALSE(res);
    EXPECT_EQ(util::ErrorString(res).original, "Error: Keypool ran out, please call keypoolrefill first");
    EXPECT_FALSE(man.NewKeyPool());
    bilingual_str error;
    EXPECT_TRUE(man.Upgrade(wallet::FEATURE_COMPRESSED_KEYS, wallet::FEATURE_LATEST, error));
    EXPECT_FALSE(man.IsHD());
}

// When the next child key of the chain is already in the wallet, the top-up must move on to the
// following child. Handing it out again would give the user an address that is already in use
// elsewhere.
TEST_F(LegacyKeypoolTest, HeldChildIsSkipped)
{
    TestManager man{storage, 1};
    // A fixed secret as the seed lets the test work out the child keys before the manager derives
    // them.
    const CKey seed{MakeKey(7)};
    {
        const CPubKey seed_pub{man.DeriveNewSeed(seed)};
        man.SetHDSeed(seed_pub);
    }
    // Child 0 of the receiving chain is already in the wallet (imported).
    const CKey held{DeriveAlong(seed, {0 | H, 0 | H, 0 | H})};
    ASSERT_TRUE(man.AddKeyPubKey(held, held.GetPubKey()));
    ASSERT_TRUE(man.TopUp());
    const wallet::CKeyPool entry{PoolEntry(*man.Pool(0).begin())};
    EXPECT_NE(entry.vchPubKey, held.GetPubKey());
    EXPECT_EQ(entry.vchPubKey, DeriveAlong(seed, {0 | H, 0 | H, 1 | H}).GetPubKey());
    EXPECT_EQ(man.Meta(entry.vchPubKey.GetID()).hdKeypath, "m/0'/0'/1'");
    // The counter advances for a skipped child as well: child 0 was passed over and child 1 was
    // taken, so one pool key has moved it to 2.
    EXPECT_EQ(man.Chain().nExternalChainCounter, 2u);
}

// Keys are handed out in order, so a payment to the seventh key means that the six before it were
// probably given out too. All seven must leave the pool and be reported, and the pool must be
// filled again.
TEST_F(LegacyKeypoolTest, PaymentToPoolKeyMarksEarlierKeysUsed)
{
    TestManager man{storage, 10};
    ASSERT_TRUE(man.SetupGeneration());
    ASSERT_EQ(man.Pool(0).size(), 10u);
    const std::set<int64_t> before{man.Pool(0)};
    std::vector<int64_t> indexes(before.begin(), before.end());
    // Position 6 of the ascending indexes is the seventh key, which leaves three untouched keys
    // behind it.
    const int64_t seventh{indexes[6]};
    const wallet::CKeyPool paid{PoolEntry(seventh)};

    LogCapture capture;
    const auto used{man.MarkUnusedAddresses(ScriptForDestination(PKHash{paid.vchPubKey}))};
    // Each removed key is reported with its three address forms, legacy, p2sh-segwit and bech32,
    // so seven keys give 21 destinations. The paid key comes last, and its bech32 form is the
    // final entry.
    EXPECT_EQ(used.size(), 7u * 3u);
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(HasPoolRecord(indexes[i]));
        EXPECT_EQ(man.Pool(0).count(indexes[i]), 0u);
    }
    for (const auto& d : used) EXPECT_EQ(d.internal, false);
    EXPECT_EQ(used.back().dest, CTxDestination{GetDestinationForKey(paid.vchPubKey, OutputType::BECH32)});
    // The eighth key was not reached and keeps its record.
    EXPECT_TRUE(HasPoolRecord(indexes[7]));
    EXPECT_EQ(man.Pool(0).size(), 10u); // topped up again
    EXPECT_TRUE(capture.Contains("MarkUnusedAddresses: Detected a used keypool key, mark all keypool keys up to this key as used"));
    EXPECT_TRUE(capture.Contains(strprintf("keypool index %d removed", seventh)));
}

// A payment to a key of an earlier seed must extend that seed's chain, so that later payments to
// it are recognized as well. The current chain must not be affected.
TEST_F(LegacyKeypoolTest, InactiveChainDerivesAheadOfUsedKey)
{
    TestManager man{storage, 3};
    ASSERT_TRUE(man.SetupGeneration());
    // A former seed, still in the wallet, and one of its change keys seen in a payment.
    const CKey old_seed{MakeKey(8)};
    // The old seed must still be held as a key, since the missing children are derived from it.
    ASSERT_TRUE(man.AddKeyPubKey(old_seed, old_seed.GetPubKey()));
    wallet::CHDChain old_chain;
    old_chain.seed_id = old_seed.GetPubKey().GetID();
    man.AddInactiveHDChain(old_chain);
    // Computed outside the manager, which learns just the public key's metadata. HaveKey further
    // down then shows that the manager derived the private key itself.
    const CPubKey child4{DeriveAlong(old_seed, {0 | H, 1 | H, 4 | H}).GetPubKey()};
    wallet::CKeyMetadata meta{100};
    // The seed id leads from the key to its inactive chain. The path tells which side of the chain
    // it is on, with 1' for change, and how far along, with 4' for the fifth child.
    meta.hd_seed_id = old_chain.seed_id;
    meta.has_key_origin = true;
    meta.key_origin.path = {0 | H, 1 | H, 4 | H};
    man.LoadKeyMetadata(child4.GetID(), meta);

    man.MarkUnusedAddresses(ScriptForRawPubKey(child4));
    const auto chain{man.Inactive(old_chain.seed_id)};
    ASSERT_TRUE(chain.has_value());
    // Use of child 4 means that children 0 to 4 are spent, five in all, and the keypool size of 3
    // is kept ahead of them. The external side has seen no use and gets just its 3.
    EXPECT_EQ(chain->nInternalChainCounter, 3u + 5u);
    EXPECT_EQ(chain->nExternalChainCounter, 3u);
    EXPECT_TRUE(man.HaveKey(child4.GetID()));
    // The active chain and its pools are untouched.
    EXPECT_EQ(man.Pool(1).size(), 3u);
}

// Takes a wallet from random keys to an HD wallet with separate change keys. Both upgrade steps
// must run in one call, and the old pool must be replaced completely.
TEST_F(LegacyKeypoolTest, UpgradeToSplitChain)
{
    // A non-HD wallet with three random keys in its pool.
    storage.version = wallet::FEATURE_COMPRESSED_KEYS;
    TestManager man{storage, 3};
    // At this feature level the top-up creates random keys and a single pool, so there is no seed
    // and no internal key.
    ASSERT_TRUE(man.TopUp());
    ASSERT_EQ(man.Pool(0).size(), 3u);
    EXPECT_TRUE(man.Pool(1).empty());
    EXPECT_FALSE(man.IsHD());

    bilingual_str error;
    LogCapture capture;
    ASSERT_TRUE(man.Upgrade(wallet::FEATURE_COMPRESSED_KEYS, wallet::FEATURE_LATEST, error));
    EXPECT_TRUE(capture.Contains("Upgrading wallet to HD"));
    EXPECT_TRUE(capture.Contains("Upgrading wallet to use HD chain split"));
    EXPECT_TRUE(man.IsHD());
    EXPECT_EQ(storage.version, wallet::FEATURE_LATEST);
    EXPECT_EQ(man.Chain().nVersion, wallet::CHDChain::VERSION_HD_CHAIN_SPLIT);
    // The old entries were marked pre-split, then the keypool was renewed from the seed.
    for (const int64_t index : {1, 2, 3}) EXPECT_FALSE(HasPoolRecord(index));
    EXPECT_TRUE(man.Pool(2).empty());
    // The renewed pools are both filled from the new seed, three keys each, in place of the three
    // random ones.
    EXPECT_EQ(man.Pool(0).size(), 3u);
    EXPECT_EQ(man.Pool(1).size(), 3u);
    EXPECT_TRUE(capture.Contains("LegacyScriptPubKeyMan::NewKeyPool rewrote keypool"));
}

// An upgrade of a wallet that already has a seed keeps its pool. The old keys move to the
// pre-split pool and are used up first. This differs from the wallet without a seed, whose pool is
// thrown away.
TEST_F(LegacyKeypoolTest, PreSplitEntriesComeFirst)
{
    // An HD wallet from before the split: only a receiving pool.
    storage.version = wallet::FEATURE_HD;
    TestManager man{storage, 2};
    ASSERT_TRUE(man.SetupGeneration());
    ASSERT_EQ(man.Pool(0), (std::set<int64_t>{1, 2}));
    EXPECT_EQ(man.Chain().nVersion, wallet::CHDChain::VERSION_HD_BASE);

    bilingual_str error;
    // The starting version is FEATURE_HD, so only the chain split is due. The two entries are
    // marked pre-split and also stored that way, as PoolEntry confirms.
    ASSERT_TRUE(man.Upgrade(wallet::FEATURE_HD, wallet::FEATURE_LATEST, error));
    EXPECT_EQ(man.Pool(2), (std::set<int64_t>{1, 2}));
    EXPECT_TRUE(man.Pool(0).empty());
    EXPECT_TRUE(PoolEntry(1).m_pre_split);
    EXPECT_EQ(ReadWalletRecordAs<wallet::CHDChain>(*db, std::string{"hdchain"})->nVersion, wallet::CHDChain::VERSION_HD_CHAIN_SPLIT);

    // A change request takes the lowest pre-split entry, though it is not a change key.
    int64_t index{-1};
    wallet::CKeyPool entry;
    const auto change{man.GetReservedDestination(OutputType::LEGACY, /*internal=*/true, index, entry)};
    ASSERT_TRUE(change);
    // Index 1 is chosen even though change was asked for. The entry keeps fInternal false because
    // the key was derived as a receiving key.
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(entry.fInternal);
    // Returned as a receiving key, it goes back to the pre-split pool.
    man.ReturnDestination(index, /*internal=*/false, *change);
    // The pre-split mark decides where the key goes back to, not the internal argument. Putting it
    // in the external pool would lose the rule that old entries are used first.
    EXPECT_EQ(man.Pool(2).count(1), 1u);
    EXPECT_EQ(man.Pool(0).count(1), 0u);
}

// Checks that a pool index whose record is gone leads to an exception with a clear text, not to an
// address made from an empty entry.
TEST_F(LegacyKeypoolTest, BrokenPoolRecordsRaiseNamedErrors)
{
    TestManager man{storage, 1};
    ASSERT_TRUE(man.SetupGeneration());
    const int64_t index{*man.Pool(0).begin()};
    // The record is erased directly in the database, so the manager still has the index in its
    // pool and will try to reserve it.
    ASSERT_TRUE(wallet::WalletBatch{*db}.ErasePool(index));
    int64_t out{0};
    wallet::CKeyPool entry;
    try {
        man.GetReservedDestination(OutputType::LEGACY, false, out, entry);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ReserveKeyFromKeyPool: read failed");
    }
    // The failed reservation took the index out of its pool; the record returns at the next load.
    EXPECT_EQ(man.Pool(0).count(index), 0u);
}

//! The legacy records of the wallet: kind -> count, and the chain record.
struct LegacyRecordState {
    // A kind without records has no entry here. Readers test with count() before at(), which would
    // throw.
    std::map<std::string, int> counts;
    std::optional<wallet::CHDChain> chain;
};

// Opens the database again as a wallet would after a crash. When it does not open, the empty state
// is returned, and the comparisons in the test fail on it.
LegacyRecordState ReadLegacyState(const fs::path& path)
{
    LegacyRecordState state;
    auto reopened{OpenTestSQLiteDatabase(path)};
    if (!reopened) return state;
    for (const auto& [key, value] : ReadAllWalletDbRecords(*reopened).records) {
        DataStream s{WalletDbStream(key)};
        std::string kind;
        s >> kind;
        ++state.counts[kind];
    }
    state.chain = ReadWalletRecordAs<wallet::CHDChain>(*reopened, std::string{"hdchain"});
    return state;
}

/** The child of a kill case: args are the wallet path and whether to stop at the top-up's commit
 *  (report 2 there) rather than after it; the set-up's commit is report 1. */
void TopUpInChild(const std::vector<std::string>& args, const ChildReport& report)
{
    // Each failure has its own exit code: 2 for wrong arguments, 3 for the database, 4 for the
    // set-up and 5 for the top-up. _exit ends the process at once without running destructors or
    // exit handlers.
    if (args.size() != 2) _exit(2);
    // The child is a process of its own, so it selects the chain and creates the signing context
    // itself.
    const SelectedChain chain{ChainType::REGTEST};
    const SigningContextGuard signing;
    const bool kill_before_commit{args[1] == "1"};
    auto child_db{OpenTestSQLiteDatabase(fs::u8path(args[0]))};
    if (!child_db) _exit(3);
    TestStorage st{*child_db};
    TestManager man{st, 3};
    if (!man.SetupGeneration()) _exit(4);
    // Sent once the set-up has been committed and before the hook exists, so the hook cannot stop
    // at the commit of the set-up.
    report(1);
    // At the commit the child reports and then waits inside the hook. The commit does not go on,
    // and the parent kills the process with the transaction still open. In the other case the hook
    // returns false and lets the commit pass.
    ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint point) {
        if (point == wallet::SQLiteTestPoint::TXN_COMMIT && kill_before_commit) {
            report(2);
            while (true) pause();
        }
        return false;
    }};
    // Asks for 8 keys per pool where 3 exist, so the transaction has five new keys for each pool
    // to write.
    if (!man.TopUp(8)) _exit(5);
    report(2);
    while (true) pause();
}
// The name must be the same as the one in the parent's ChildCall, because that is how the function
// is found in the child process.
const ChildPartRegistration TOP_UP{"LegacyKeypoolTest.TopUp", &TopUpInChild};

// A process killed during a top-up must leave a database in which pool entries, keys, metadata and
// chain counters still agree. Both sides of the commit are tried.
TEST_F(LegacyKeypoolTest, TopUpKilledInsideItsTransaction)
{
    struct Case {
        std::string name;
        bool kill_before_commit;
        // Two pools of 3 keys make 6 records when the top-up is lost, and two pools of 8 make 16
        // when it is kept. There is no valid state in between.
        int pool_records;
        uint32_t counter;
    };
    // The set-up commits 3 keys per pool; the killed top-up asks for 8 per pool.
    for (const Case& c : std::vector<Case>{{"before commit", true, 6, 3}, {"after commit", false, 16, 8}}) {
        SCOPED_TRACE(c.name);
        const fs::path path{dir / ("kill " + c.name)};
        const ChildCall call{.part = "LegacyKeypoolTest.TopUp", .args = {fs::PathToString(path), c.kill_before_commit ? "1" : "0"}};
        // The child is killed at report 2 without further delay, which is the open transaction in
        // one case and the completed one in the other.
        const KilledChild killed{RunAndKillChildOnReport(call, [](uint32_t r) { return r == 2; }, std::chrono::microseconds{0})};
        ASSERT_EQ(killed.last_report, 2U) << "child status " << killed.status;
        const LegacyRecordState state{ReadLegacyState(path)};
        // The conditional turns a kind without records into 0, so that the test reports a wrong
        // count instead of an exception from at().
        EXPECT_EQ(state.counts.count("pool") ? state.counts.at("pool") : 0, c.pool_records);
        // Every pool key and the seed are stored with their metadata; the chain counts them.
        EXPECT_EQ(state.counts.count("key") ? state.counts.at("key") : 0, c.pool_records + 1);
        EXPECT_EQ(state.counts.count("keymeta") ? state.counts.at("keymeta") : 0, c.pool_records + 1);
        ASSERT_TRUE(state.chain.has_value());
        EXPECT_EQ(state.chain->nExternalChainCounter, c.counter);
        EXPECT_EQ(state.chain->nInternalChainCounter, c.counter);
    }
}

//! Whether any of the database's files holds bytes.
bool FilesContain(const wallet::SQLiteDatabase& database, std::span<const unsigned char> bytes)
{
    // A file that cannot be opened, for instance one that does not exist at the moment, is passed
    // over and the search goes on with the next.
    for (const fs::path& file : database.Files()) {
        std::ifstream in{file, std::ios::binary};
        if (!in) continue;
        const std::string content{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
        // The bytes are compared as unsigned values. Where char is signed, a file byte of 0x80
        // reads as -128 and would not equal 128 in the searched key.
        if (std::search(content.begin(), content.end(), bytes.begin(), bytes.end(),
                        [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }) != content.end()) {
            return true;
        }
    }
    return false;
}

// The key of the record is the kind followed by the serialized public key. Passing "key" or "ckey"
// therefore asks for the plain or the encrypted record of the same key.
bool HasKeyRecord(wallet::WalletDatabase& database, const std::string& kind, const CPubKey& pubkey)
{
    return ReadWalletRecord(database, kind, Using<wallet::PubKeyFormatter>(pubkey)).has_value();
}

// A manager over encrypted storage must not keep a plain copy of a new key in memory or on disk.
// When it is locked it cannot encrypt the key, so it has to refuse it and store nothing.
TEST_F(LegacyKeypoolTest, EncryptedManagerStoresOnlyEncryptedKeys)
{
    const CKeyingMaterial master{MasterKey(9)};
    struct Case {
        std::string name;
        bool unlocked;
        bool added;
    };
    for (const Case& c : std::vector<Case>{{"unlocked", true, true}, {"locked", false, false}}) {
        SCOPED_TRACE(c.name);
        auto case_db{OpenTestSQLiteDatabase(dir / ("encrypted " + c.name))};
        TestStorage st{*case_db};
        st.encrypted = true;
        if (c.unlocked) st.master_key = master;
        TestManager man{st, 1};
        const CPubKey p1{k1.GetPubKey()};
        EXPECT_EQ(man.AddKeyPubKey(k1, p1), c.added);
        EXPECT_EQ(man.PlainKeyCount(), 0U);
        EXPECT_EQ(HasKeyRecord(*case_db, "ckey", p1), c.added);
        EXPECT_FALSE(HasKeyRecord(*case_db, "key", p1));
        EXPECT_EQ(man.HaveCryptedKeys(), c.added);
        EXPECT_EQ(man.GetKeys(), c.added ? std::set<CKeyID>{p1.GetID()} : std::set<CKeyID>{});
        // Unlocks the storage in the locked case as well. If GetKey still fails there, the reason
        // is that the key was not stored and not that the wallet is locked.
        st.master_key = master;
        CKey back;
        EXPECT_EQ(man.GetKey(p1.GetID(), back), c.added);
        if (c.added) {
            EXPECT_EQ(back, k1);
        }
    }
}

// Covers encryption of an empty manager, a failing write, the full conversion and a second
// attempt. After the conversion the secrets must be gone from memory and from the database files.
TEST_F(LegacyKeypoolTest, EncryptConvertsEveryPlainKey)
{
    const CKeyingMaterial master{MasterKey(9)};
    const CPubKey p1{k1.GetPubKey()}, p2{k2.GetPubKey()};
    {
        // Nothing to encrypt: true, and nothing written.
        TestManager man{storage, 1};
        const size_t before{ReadAllWalletDbRecords(*db).records.size()};
        wallet::WalletBatch batch{*db};
        EXPECT_TRUE(man.Encrypt(master, &batch));
        EXPECT_EQ(ReadAllWalletDbRecords(*db).records.size(), before);
    }
    {
        // A failing write makes the whole encryption fail.
        auto fail_db{OpenTestSQLiteDatabase(dir / "encrypt failing")};
        TestStorage st{*fail_db};
        TestManager man{st, 1};
        ASSERT_TRUE(man.AddKeyPubKey(k1, p1));
        ASSERT_TRUE(man.AddKeyPubKey(k2, p2));
        wallet::WalletBatch batch{*fail_db};
        // Installed after the two keys are added, so the writes that fail are those of Encrypt.
        ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint point) { return point == wallet::SQLiteTestPoint::WRITE; }};
        EXPECT_FALSE(man.Encrypt(master, &batch));
    }

    TestManager man{storage, 1};
    ASSERT_TRUE(man.AddKeyPubKey(k1, p1));
    ASSERT_TRUE(man.AddKeyPubKey(k2, p2));
    ASSERT_TRUE(HasKeyRecord(*db, "key", p1));
    {
        wallet::WalletBatch batch{*db};
        // Encrypt writes through the batch it is given, so the caller's transaction covers the
        // conversion of both keys: either both have their encrypted records after the commit or
        // neither has.
        ASSERT_TRUE(batch.TxnBegin());
        EXPECT_TRUE(man.Encrypt(master, &batch));
        ASSERT_TRUE(batch.TxnCommit());
    }
    // Encrypt does not tell the test storage about the change, so the flag is set here. Without it
    // the storage would not count as locked in the checks below.
    storage.encrypted = true;
    EXPECT_EQ(man.PlainKeyCount(), 0U);
    for (const CKey& key : {k1, k2}) {
        const CPubKey pub{key.GetPubKey()};
        EXPECT_TRUE(HasKeyRecord(*db, "ckey", pub));
        EXPECT_FALSE(HasKeyRecord(*db, "key", pub));
        // No trace of the secret is left in the database or its journal.
        EXPECT_FALSE(FilesContain(*db, std::span<const unsigned char>{key.begin(), key.size()}));
        CKey back;
        EXPECT_FALSE(man.GetKey(pub.GetID(), back)); // locked
        storage.master_key = master;
        ASSERT_TRUE(man.GetKey(pub.GetID(), back));
        EXPECT_EQ(back, key);
        // Locks the storage again, so that the check for a locked wallet also holds for the second
        // key.
        storage.master_key.reset();
    }
    // Once encrypted, a second encryption is refused.
    wallet::WalletBatch batch{*db};
    EXPECT_FALSE(man.Encrypt(master, &batch));
}

// Signs a transaction with three inputs of the held key and one foreign input, then signs messages
// in two formats. Signatures are checked by verification and not by their bytes.
TEST_F(LegacyKeypoolTest, SignsTransactionsAndMessages)
{
    TestManager man{storage, 1};
    const CPubKey p1{k1.GetPubKey()};
    ASSERT_TRUE(man.AddKeyPubKey(k1, p1));
    // Makes the two witness outputs recognizable as ours; the P2SH form uses the same script as
    // its redeem script.
    ASSERT_TRUE(man.AddCScript(P2WPKH(p1)));

    // Every legacy output form of a held key is signed, and the landed verifier accepts the result.
    const signing_testing::Spend spend({P2PKH(p1), P2WPKH(p1), P2SH(P2WPKH(p1)), P2PKH(k_missing.GetPubKey())});
    std::map<COutPoint, Coin> coins;
    for (size_t i = 0; i < spend.spent.size(); ++i) coins.emplace(spend.tx.vin[i].prevout, Coin{spend.spent[i], 1, false});
    CMutableTransaction tx{spend.tx};
    std::map<int, bilingual_str> errors;
    // One input that cannot be signed makes the whole call return false, but the other inputs are
    // still signed. The error map is keyed by input position, so entry 3 belongs to the foreign
    // key.
    EXPECT_FALSE(man.SignTransaction(tx, coins, SIGHASH_ALL, errors));
    EXPECT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors.count(3), 1U); // the foreign key's input
    for (unsigned int n = 0; n < 3; ++n) EXPECT_TRUE(signing_testing::InputVerifies(tx, spend.spent, n)) << n;

    struct Case {
        std::string name;
        MessageSignatureFormat format;
        CTxDestination dest;
        SigningResult expected;
    };
    // Holding the key is not enough. The legacy format signs for a key hash only, so a witness
    // address of the same key gives NO_PRIVATE_KEY, while the simple format signs for it.
    const std::vector<Case> cases{
        {"legacy to key hash", MessageSignatureFormat::LEGACY, PKHash{p1}, SigningResult::OK},
        {"legacy to witness key hash", MessageSignatureFormat::LEGACY, WitnessV0KeyHash{p1}, SigningResult::NO_PRIVATE_KEY},
        {"legacy to unknown key", MessageSignatureFormat::LEGACY, PKHash{k_missing.GetPubKey()}, SigningResult::NO_PRIVATE_KEY},
        {"simple to witness key hash", MessageSignatureFormat::SIMPLE, WitnessV0KeyHash{p1}, SigningResult::OK},
    };
    const std::string message{"legacy manager message"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string signature;
        EXPECT_EQ(man.SignMessage(c.format, message, c.dest, signature), c.expected);
        if (c.expected == SigningResult::OK) {
            EXPECT_EQ(VerifySignedMessage(EncodeAddress(c.dest), signature, message), MessageVerifyResult::OK);
        } else {
            // A refused request must not leave part of a signature behind.
            EXPECT_TRUE(signature.empty());
        }
    }
}

// Runs one transaction of five inputs through FillPSVT in several modes: updating without signing,
// signing, signing again, mismatched sighash types and broken inputs.
TEST_F(LegacyKeypoolTest, FillPsvtUpdatesSignsAndReportsErrors)
{
    // Whether the opt-in sighash rules run is read from the chain's parameters.
    const SelectedChain chain{ChainType::REGTEST};
    TestManager man{storage, 1};
    const CPubKey p1{k1.GetPubKey()};
    ASSERT_TRUE(man.AddKeyPubKey(k1, p1));
    ASSERT_TRUE(man.AddCScript(P2WPKH(p1)));
    // An HD-style origin, so that key paths have something to show.
    wallet::CKeyMetadata meta{1};
    meta.has_key_origin = true;
    meta.key_origin.path = {H | 44, H, 7};
    man.LoadKeyMetadata(p1.GetID(), meta);

    // Legacy forms of the held key and a foreign key; each input spends a previous transaction of its
    // own, carried in full (a key-hash input needs it).
    const std::vector<CScript> scripts{P2PKH(p1), P2WPKH(p1), P2SH(P2WPKH(p1)), P2PKH(k_missing.GetPubKey()), P2PKH(p1)};
    std::vector<CTransactionRef> prevs;
    CMutableTransaction spending;
    for (size_t i = 0; i < scripts.size(); ++i) {
        CMutableTransaction prev;
        // The number makes the previous transactions differ. Scripts 0 and 4 are identical, so
        // without it their transactions would have the same id and the spending transaction would
        // spend one output twice.
        prev.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), 0});
        prev.vout.emplace_back(100000, scripts[i]);
        prevs.push_back(MakeTransactionRef(prev));
        spending.vin.emplace_back(COutPoint{prevs.back()->GetHash(), 0});
    }
    // Pays back to k1, so that key paths can also be filled in for an output.
    spending.vout.emplace_back(90000, P2WPKH(p1));
    // Builds an unsigned copy for every use, because FillPSVT changes the one it is given. With
    // the argument true the last input lacks its previous transaction.
    const auto fresh = [&](bool last_without_utxo) {
        PartiallySignedTransaction psvt{spending};
        for (size_t i = 0; i < scripts.size(); ++i) psvt.inputs[i].non_witness_utxo = prevs[i];
        if (last_without_utxo) psvt.inputs.back().non_witness_utxo = nullptr;
        return psvt;
    };

    // Without signing: every input with a spent output is counted, whatever sighash it records;
    // nothing is signed and key paths come only when asked.
    for (const bool paths : {false, true}) {
        SCOPED_TRACE(paths);
        PartiallySignedTransaction psvt{fresh(/*last_without_utxo=*/true)};
        psvt.inputs[0].sighash = SIGHASH_NONE;
        const PrecomputedTransactionData txdata{PrecomputePSVTData(psvt)};
        // Starts at a value that a count cannot have, so an untouched counter would show.
        int n_signed{-1};
        EXPECT_EQ(man.FillPSVT(psvt, txdata, SIGHASH_ALL, /*sign=*/false, paths, &n_signed), std::nullopt);
        // Five inputs less the one without a spent output make 4. The foreign input is included,
        // since nothing has to be signed in this mode.
        EXPECT_EQ(n_signed, 4);
        for (const PSVTInput& input : psvt.inputs) {
            EXPECT_FALSE(input.IsSigned());
            EXPECT_TRUE(input.partial_signatures.empty());
        }
        EXPECT_EQ(psvt.inputs[0].vep32_derivs.size(), paths ? 1U : 0U);
        EXPECT_EQ(psvt.outputs[0].vep32_derivs.size(), paths ? 1U : 0U);
        // The wrapped witness input learns its redeem script either way.
        EXPECT_EQ(psvt.inputs[2].redeem_script, P2WPKH(p1));
    }

    // Signing: the inputs of the held key are signed and verify; the foreign one is not counted.
    {
        PartiallySignedTransaction psvt{fresh(false)};
        const PrecomputedTransactionData txdata{PrecomputePSVTData(psvt)};
        int n_signed{0};
        EXPECT_EQ(man.FillPSVT(psvt, txdata, SIGHASH_ALL, true, false, &n_signed), std::nullopt);
        // Again 4, but a different four: the last input now has its previous transaction, and the
        // foreign input at position 3 drops out because it cannot be signed.
        EXPECT_EQ(n_signed, 4);
        for (const unsigned int i : {0U, 1U, 2U, 4U}) EXPECT_TRUE(PSVTInputSignedAndVerified(psvt, i, &txdata)) << i;
        EXPECT_FALSE(psvt.inputs[3].IsSigned());

        // Signed inputs are skipped and not counted, whatever sighash they record.
        psvt.inputs[0].sighash = SIGHASH_NONE;
        EXPECT_EQ(man.FillPSVT(psvt, txdata, SIGHASH_ALL, true, false, &n_signed), std::nullopt);
        // The counter starts this call with the 4 from the call before, so reading 0 shows that
        // the call sets it anew and does not add to it.
        EXPECT_EQ(n_signed, 0);
    }

    // The same sighash rule as descriptor managers: a recorded type the request does not match refuses signing.
    struct Case {
        int recorded, requested;
        std::optional<common::PSVTError> result;
    };
    // The rule works both ways round. A recorded 0x21 accepts a request for DEFAULT, ALL or 0x21
    // and refuses NONE and 0x22, and a recorded DEFAULT accepts a request for 0x21. The value 0x20
    // does not match DEFAULT, whichever of the two is recorded.
    const std::vector<Case> cases{
        {0x21, SIGHASH_DEFAULT, std::nullopt},
        {0x21, SIGHASH_ALL, std::nullopt},
        {0x21, 0x21, std::nullopt},
        {SIGHASH_DEFAULT, 0x21, std::nullopt},
        {0x21, SIGHASH_NONE, common::PSVTError::SIGHASH_DIFFERS},
        {0x21, 0x22, common::PSVTError::SIGHASH_DIFFERS},
        {0x20, SIGHASH_DEFAULT, common::PSVTError::SIGHASH_DIFFERS},
        {SIGHASH_DEFAULT, 0x20, common::PSVTError::SIGHASH_DIFFERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strprintf("%#x for %#x", c.recorded, c.requested));
        PartiallySignedTransaction psvt{fresh(false)};
        // Put on the P2WPKH input of the held key, which can be signed, so a refusal can come only
        // from the sighash type.
        psvt.inputs[1].sighash = c.recorded;
        const PrecomputedTransactionData txdata{PrecomputePSVTData(psvt)};
        EXPECT_EQ(man.FillPSVT(psvt, txdata, c.requested, true, false), c.result);
        if (!c.result) {
            EXPECT_TRUE(PSVTInputSignedAndVerified(psvt, 1, &txdata));
        }
    }

    // A previous transaction without the spent output: inputs missing, signing or not.
    {
        CMutableTransaction prev;
        prev.vout.emplace_back(1000, scripts[0]);
        CMutableTransaction spending;
        // The previous transaction has a single output, at index 0, and this input spends index 1.
        // The id matches but the output does not exist.
        spending.vin.emplace_back(COutPoint{CTransaction{prev}.GetHash(), 1});
        spending.vout.emplace_back(500, CScript() << OP_1);
        PartiallySignedTransaction psvt{spending};
        psvt.inputs[0].non_witness_utxo = MakeTransactionRef(prev);
        const PrecomputedTransactionData txdata{PrecomputePSVTData(psvt)};
        for (const bool sign : {false, true}) {
            EXPECT_EQ(man.FillPSVT(psvt, txdata, SIGHASH_ALL, sign, false), common::PSVTError::INPUTS_MISSING) << sign;
        }
    }

    // Fewer PSVT inputs than transaction inputs is refused, not read past.
    {
        PartiallySignedTransaction psvt{fresh(false)};
        const PrecomputedTransactionData txdata{PrecomputePSVTData(psvt)};
        // Removed after the precomputation, which needs the complete set. Four PSVT inputs now
        // face five transaction inputs, and the access to the fifth must throw.
        psvt.inputs.pop_back();
        EXPECT_THROW(man.FillPSVT(psvt, txdata, SIGHASH_ALL, false, false), std::out_of_range);
    }
}

// Looks up metadata by address. Keys are found by key id, and watched scripts by the id of their
// output script.
TEST_F(LegacyKeypoolTest, MetadataOfDestinations)
{
    TestManager man{storage, 1};
    const CPubKey p1{k1.GetPubKey()};
    ASSERT_TRUE(man.AddKeyPubKey(k1, p1));
    man.LoadKeyMetadata(p1.GetID(), wallet::CKeyMetadata{111});
    // Watched output scripts keep their metadata under the output script's id, not the redeem script's.
    const CScript redeem{P2PKH(k2.GetPubKey())};
    const CScript watched{P2SH(redeem)};
    // The two script entries have different times so that the result shows which of them was read.
    // The address ScriptHash{redeem} leads to the output script watched, so 222 is right and 333
    // would mean that the redeem script's id was used.
    man.LoadScriptMetadata(CScriptID{watched}, wallet::CKeyMetadata{222});
    man.LoadScriptMetadata(CScriptID{redeem}, wallet::CKeyMetadata{333});
    ASSERT_TRUE(man.LoadWatchOnly(watched));

    struct Case {
        std::string name;
        CTxDestination dest;
        std::optional<int64_t> create_time;
    };
    const std::vector<Case> cases{
        {"key hash of a held key", PKHash{p1}, 111},
        {"script hash of a watched script", ScriptHash{redeem}, 222},
        {"unknown key", PKHash{k_missing.GetPubKey()}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<wallet::CKeyMetadata> meta{man.GetMetadata(c.dest)};
        // An unknown destination gives a null pointer, not an entry with a time of 0.
        ASSERT_EQ(meta != nullptr, c.create_time.has_value());
        if (meta) {
            EXPECT_EQ(meta->nCreateTime, *c.create_time);
        }
    }
}

// Upgrades old metadata, which has a path as text and a seed id, to metadata with a full key
// origin. Entries that cannot or need not be changed must stay as they are, and a path that cannot
// be read must raise an error.
TEST_F(LegacyKeypoolTest, UpgradeKeyMetadataAddsOrigins)
{
    const CKey seed{MakeKey(0x51)};
    const CKeyID seed_id{seed.GetPubKey().GetID()};
    // The expected fingerprint starts from the BIP32 master key of the seed and not from the seed
    // key's own id.
    const CKeyID seed_master_id{[&] {
        CExtKey master;
        master.FromSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
        return master.key.GetPubKey().GetID();
    }()};
    // Produces an entry of the version before key origins, with the path kept as text only.
    const auto old_meta = [](const CKeyID& seed_for, const std::string& path) {
        wallet::CKeyMetadata meta{1000};
        meta.nVersion = wallet::CKeyMetadata::VERSION_WITH_HDDATA;
        meta.hd_seed_id = seed_for;
        meta.hdKeypath = path;
        return meta;
    };
    const CPubKey p1{k1.GetPubKey()}, p2{k2.GetPubKey()}, pu{k_uncompressed.GetPubKey()};
    // k1: an old HD entry; k2: an entry whose seed is not held; k_uncompressed: already has an origin.
    const auto build = [&](TestManager& man) {
        ASSERT_TRUE(man.AddKeyPubKey(seed, seed.GetPubKey()));
        man.LoadKeyMetadata(seed_id, old_meta(seed_id, "s"));
        ASSERT_TRUE(man.AddKeyPubKey(k1, p1));
        man.LoadKeyMetadata(p1.GetID(), old_meta(seed_id, "m/0'/0'/5'"));
        ASSERT_TRUE(man.AddKeyPubKey(k2, p2));
        man.LoadKeyMetadata(p2.GetID(), old_meta(k_missing.GetPubKey().GetID(), "m/0'/0'/6'"));
        ASSERT_TRUE(man.AddKeyPubKey(k_uncompressed, pu));
        wallet::CKeyMetadata with_origin{old_meta(seed_id, "m/0'/1'/2'")};
        with_origin.has_key_origin = true;
        with_origin.key_origin.path = {1, 2, 3};
        man.LoadKeyMetadata(pu.GetID(), with_origin);
    };
    const auto stored = [](wallet::WalletDatabase& database, const CPubKey& pub) {
        return ReadWalletRecordAs<wallet::CKeyMetadata>(database, std::string{"keymeta"}, Using<wallet::PubKeyFormatter>(pub));
    };

    struct Case {
        std::string name;
        bool locked;
        uint64_t flags;
        bool upgraded;
    };
    const std::vector<Case> cases{
        {"unlocked", false, 0, true},
        {"locked", true, 0, false},
        {"already upgraded", false, wallet::WALLET_FLAG_KEY_ORIGINS_UPGRADED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto case_db{OpenTestSQLiteDatabase(dir / ("upgrade " + c.name))};
        TestStorage st{*case_db};
        TestManager man{st, 1};
        build(man);
        st.flags = c.flags;
        // The keys stay in plain form. The flag is enough to make the storage report itself as
        // locked, and the upgrade must then do nothing.
        if (c.locked) st.encrypted = true;
        man.UpgradeKeyMetadata();
        // Set back before the checks, so that they read an unlocked wallet in every case.
        st.encrypted = false;

        const wallet::CKeyMetadata m1{man.Meta(p1.GetID())};
        EXPECT_EQ(m1.has_key_origin, c.upgraded);
        if (c.upgraded) {
            // The text m/0'/0'/5' turned into numbers, with the hardened bit set on each step.
            const KeyPath path{0 | H, 0 | H, 5 | H};
            EXPECT_EQ(m1.key_origin.path, path);
            EXPECT_EQ(0, std::memcmp(m1.key_origin.fingerprint, seed_master_id.data(), 4));
            EXPECT_EQ(m1.nVersion, wallet::CKeyMetadata::VERSION_WITH_KEY_ORIGIN);
            // The upgrade has to reach the database too. A change in memory alone would be lost
            // when the wallet is closed.
            const auto record{stored(*case_db, p1)};
            ASSERT_TRUE(record.has_value());
            EXPECT_TRUE(record->has_key_origin);
            EXPECT_EQ(record->key_origin.path, path);
        }
        // The seed's own entry, an entry without its seed and one with an origin are left alone.
        EXPECT_FALSE(man.Meta(seed_id).has_key_origin);
        EXPECT_FALSE(man.Meta(p2.GetID()).has_key_origin);
        EXPECT_EQ(man.Meta(pu.GetID()).key_origin.path, (KeyPath{1, 2, 3}));
        const auto record2{stored(*case_db, p2)};
        ASSERT_TRUE(record2.has_value());
        EXPECT_FALSE(record2->has_key_origin);
    }

    // An unparsable path is refused.
    auto bad_db{OpenTestSQLiteDatabase(dir / "upgrade bad path")};
    TestStorage st{*bad_db};
    TestManager man{st, 1};
    build(man);
    // Replaces the valid path of k1 from build(); "x" is not a child number, so the parser has to
    // fail on it.
    man.LoadKeyMetadata(p1.GetID(), old_meta(seed_id, "m/0'/x"));
    try {
        man.UpgradeKeyMetadata();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid stored hdKeypath");
    }
}

/** A manager whose first-key time and watch-only signals the test sees. */
struct SignalledManager {
    TestManager man;
    std::vector<int64_t> first_key_times;
    std::vector<bool> watchonly_signals;
    int can_get_addresses_signals{0};
    // The handlers hold this pointer, so the object must stay where it was built. A copy or a move
    // would leave the signals writing to the old place.
    SignalledManager(TestStorage& st) : man{st, 1}
    {
        man.NotifyFirstKeyTimeChanged.connect([this](const wallet::ScriptPubKeyMan*, int64_t t) { first_key_times.push_back(t); });
        man.NotifyWatchonlyChanged.connect([this](bool have) { watchonly_signals.push_back(have); });
        man.NotifyCanGetAddressesChanged.connect([this] { ++can_get_addresses_signals; });
    }
};

// The first import of a script fixes its creation time, while the first-key time can still move to
// an earlier value with a later import.
TEST_F(LegacyKeypoolTest, ImportScriptsKeepsFirstTimes)
{
    SignalledManager s{storage};
    const CScript script{P2PKH(k1.GetPubKey())};
    LogCapture capture;
    ASSERT_TRUE(s.man.Scripts({script}, 5000));
    EXPECT_EQ(s.man.ScriptTime(script), 5000);
    EXPECT_EQ(s.man.GetTimeFirstKey(), 5000);
    EXPECT_TRUE(ReadWalletRecord(*db, std::string{"cscript"}, Hash160(script)).has_value());
    // The same script again: skipped with its first time kept, the first-key time still lowered.
    ASSERT_TRUE(s.man.Scripts({script}, 4000));
    EXPECT_TRUE(capture.Contains("[legacy] Already have script " + HexStr(script) + ", skipping"));
    EXPECT_EQ(s.man.ScriptTime(script), 5000);
    // 4000 is earlier than 5000, so the wallet's first-key time goes down even though the script
    // itself was skipped. A rescan must reach back to the earliest time anyone gave.
    EXPECT_EQ(s.man.GetTimeFirstKey(), 4000);
    // Timestamp 0 touches neither the metadata nor the first-key time.
    const CScript other{P2PKH(k2.GetPubKey())};
    // Counted before the import, so that the check covers only signals caused by the timestamp of
    // 0.
    const size_t signals{s.first_key_times.size()};
    ASSERT_TRUE(s.man.Scripts({other}, 0));
    EXPECT_TRUE(s.man.HaveCScript(CScriptID{other}));
    EXPECT_EQ(s.man.ScriptTime(other), std::nullopt);
    EXPECT_EQ(s.first_key_times.size(), signals);
    EXPECT_EQ(s.man.GetTimeFirstKey(), 4000);
    // An oversized script stops the import.
    EXPECT_FALSE(s.man.Scripts({CScript{} << std::vector<unsigned char>(MAX_SCRIPT_ELEMENT_SIZE + 1, 1)}, 100));
}

// Imports private keys over watched scripts of the same key. The watching must end in memory and
// in the database, and the scripts must become spendable.
TEST_F(LegacyKeypoolTest, ImportPrivKeys)
{
    SignalledManager s{storage};
    const CPubKey p1{k1.GetPubKey()}, p2{k2.GetPubKey()};
    // Watched forms of k1: importing its private key ends the watching, with one signal at the last.
    ASSERT_TRUE(s.man.ScriptPubKeys({P2PKH(p1), ScriptForRawPubKey(p1)}, false, 7000));
    ASSERT_TRUE(s.man.HaveWatchOnly());
    // Importing the watched scripts has sent signals of its own, which are dropped here so that
    // only those of the private-key import are compared.
    s.watchonly_signals.clear();

    LogCapture capture;
    ASSERT_TRUE(s.man.PrivKeys({{p1.GetID(), k1}, {p2.GetID(), k2}}, 0));
    EXPECT_EQ(s.man.Meta(p1.GetID()).nCreateTime, 0);
    // A time of 0 means unknown. The metadata keeps the 0, but the first-key time becomes 1, the
    // earliest usable value.
    EXPECT_EQ(s.man.GetTimeFirstKey(), 1);
    EXPECT_TRUE(HasKeyRecord(*db, "key", p1));
    EXPECT_FALSE(s.man.HaveWatchOnly());
    // Two watched scripts were removed and one signal was sent, with false, because it reports
    // whether any watched script is left.
    EXPECT_EQ(s.watchonly_signals, std::vector<bool>{false});
    EXPECT_FALSE(ReadWalletRecord(*db, std::string{"watchs"}, ScriptForRawPubKey(p1)).has_value());
    EXPECT_FALSE(ReadWalletRecord(*db, std::string{"watchs"}, P2PKH(p1)).has_value());
    EXPECT_EQ(s.man.IsMine(P2PKH(p1)), wallet::ISMINE_SPENDABLE);

    // A key already held is skipped and keeps its metadata.
    ASSERT_TRUE(s.man.PrivKeys({{p1.GetID(), k1}}, 9000));
    EXPECT_TRUE(capture.Contains("[legacy] Already have key with pubkey " + HexStr(p1) + ", skipping"));
    // The second import gave 9000. Taking it over would hide the earlier time from a rescan.
    EXPECT_EQ(s.man.Meta(p1.GetID()).nCreateTime, 0);
}

// Imports four listed keys that take four different ways: p1 to the external pool, p2 to the
// internal pool, pm with an origin but no public key, and the uncompressed key, which is already
// held and is skipped.
TEST_F(LegacyKeypoolTest, ImportPubKeys)
{
    SignalledManager s{storage};
    const CPubKey p1{k1.GetPubKey()}, p2{k2.GetPubKey()}, pm{k_missing.GetPubKey()};
    ASSERT_TRUE(s.man.AddKeyPubKey(k_uncompressed, k_uncompressed.GetPubKey()));
    KeyOriginInfo origin;
    std::memcpy(origin.fingerprint, "\x01\x02\x03\x04", 4);
    origin.path = {1 | H, 2};
    // The flag beside each id is true for an internal key. For pm it has no effect here, since
    // without a public key there is nothing to put in a pool.
    const std::vector<std::pair<CKeyID, bool>> ordered{
        {p1.GetID(), false}, {pm.GetID(), true}, {p2.GetID(), true}, {k_uncompressed.GetPubKey().GetID(), false}};
    // pm is listed but has no public key given; its origin is stored all the same.
    const std::map<CKeyID, CPubKey> pubkeys{{p1.GetID(), p1}, {p2.GetID(), p2}, {k_uncompressed.GetPubKey().GetID(), k_uncompressed.GetPubKey()}};
    const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> origins{{pm.GetID(), {pm, origin}}};
    LogCapture capture;
    // Adding the uncompressed key came before this line, so resetting the count leaves just the
    // signals of the import.
    s.can_get_addresses_signals = 0;
    ASSERT_TRUE(s.man.PubKeys(ordered, pubkeys, origins, /*add_keypool=*/true, 6000));

    EXPECT_TRUE(capture.Contains("[legacy] Already have pubkey " + HexStr(k_uncompressed.GetPubKey()) + ", skipping"));
    EXPECT_TRUE(s.man.HaveWatchOnly(ScriptForRawPubKey(p1)));
    EXPECT_TRUE(s.man.HaveWatchOnly(ScriptForRawPubKey(p2)));
    EXPECT_FALSE(s.man.HaveWatchOnly(ScriptForRawPubKey(pm)));
    EXPECT_EQ(s.man.Meta(p1.GetID()).nCreateTime, 6000);
    EXPECT_EQ(s.man.ScriptTime(ScriptForRawPubKey(p2)), 6000);
    // Each new key went into the pool its flag names, with one signal each.
    EXPECT_EQ(s.man.Pool(0).size(), 1U);
    EXPECT_EQ(s.man.Pool(1).size(), 1U);
    EXPECT_EQ(PoolEntry(*s.man.Pool(0).begin()).vchPubKey, p1);
    EXPECT_EQ(PoolEntry(*s.man.Pool(1).begin()).vchPubKey, p2);
    // One signal for p1 and one for p2. The held key and the key without a public key add none.
    EXPECT_EQ(s.can_get_addresses_signals, 2);
    // The origin of the unlisted key is recorded with its path text.
    const wallet::CKeyMetadata meta{s.man.Meta(pm.GetID())};
    EXPECT_TRUE(meta.has_key_origin);
    // The path {1 | H, 2} in text form: the first step is hardened and gets the mark, the second
    // is not.
    EXPECT_EQ(meta.hdKeypath, "m/1'/2");
    EXPECT_EQ(meta.key_origin.path, origin.path);
    const auto record{ReadWalletRecordAs<wallet::CKeyMetadata>(*db, std::string{"keymeta"}, Using<wallet::PubKeyFormatter>(pm))};
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->hdKeypath, "m/1'/2");
}

// Imports an output script that is already ours next to a foreign one. The flag for solving data
// decides whether the owned script is watched as well.
TEST_F(LegacyKeypoolTest, ImportScriptPubKeys)
{
    SignalledManager s{storage};
    const CPubKey p1{k1.GetPubKey()};
    ASSERT_TRUE(s.man.AddKeyPubKey(k1, p1));
    const CScript owned{P2PKH(p1)};
    const CScript foreign{P2PKH(k2.GetPubKey())};
    // With solving data an owned script is left alone; a foreign one is watched.
    ASSERT_TRUE(s.man.ScriptPubKeys({owned, foreign}, true, 8000));
    EXPECT_FALSE(s.man.HaveWatchOnly(owned));
    EXPECT_TRUE(s.man.HaveWatchOnly(foreign));
    // This first time is replaced by the second import, unlike in ImportScripts, where a script
    // keeps the time of its first import.
    EXPECT_EQ(s.man.ScriptTime(foreign), 8000);
    EXPECT_TRUE(ReadWalletRecord(*db, std::string{"watchs"}, foreign).has_value());
    // Without solving data every script is written again: its time refreshed, the first-key time lowered.
    ASSERT_TRUE(s.man.ScriptPubKeys({owned, foreign}, false, 3000));
    EXPECT_TRUE(s.man.HaveWatchOnly(owned));
    EXPECT_EQ(s.man.ScriptTime(foreign), 3000);
    // Reads the stored entry, so that the refreshed time is known to be in the database and not
    // just in memory.
    const auto meta{ReadWalletRecordAs<wallet::CKeyMetadata>(*db, std::string{"watchmeta"}, foreign)};
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->nCreateTime, 3000);
    EXPECT_EQ(s.man.GetTimeFirstKey(), 3000);
    // A failing write stops the import.
    ScopedSQLiteTestHook hook{[](wallet::SQLiteTestPoint point) { return point == wallet::SQLiteTestPoint::WRITE; }};
    EXPECT_FALSE(s.man.ScriptPubKeys({P2PKH(k_missing.GetPubKey())}, false, 2000));
}

} // namespace wallet_legacy_spkm_tests
