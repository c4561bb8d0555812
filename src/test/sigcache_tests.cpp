#include <key.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <random.h>
#include <script/sigcache.h>
#include <script/sighash.h>
#include <uint256.h>

#include <test/util/logcapture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace sigcache_tests {

namespace {

// Captures the process-wide log for one test and puts the logger back afterwards.
class SigCacheLogTest : public ::testing::Test
{
protected:
    LogCapture m_log;
    std::vector<std::string>& lines{m_log.lines};
};

std::vector<unsigned char> Bytes(FastRandomContext& rng, size_t n, unsigned char first)
{
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng.randbits(8));
    if (n) v[0] = first;
    return v;
}

uint256 RandomHash(FastRandomContext& rng)
{
    const auto v = Bytes(rng, 32, 0);
    return uint256{std::span<const unsigned char>{v}};
}

} // namespace

TEST_F(SigCacheLogTest, SizingLine)
{
    struct Case {
        size_t bytes;
        uint32_t capacity;
        std::string line;
    };
    const Case cases[] = {
        {size_t{32} << 20, 1048576, "Using 32 MiB out of 32 MiB requested for signature cache, able to store 1048576 elements\n"},
        {63, 2, "Using 0 MiB out of 0 MiB requested for signature cache, able to store 2 elements\n"},
        {0, 2, "Using 0 MiB out of 0 MiB requested for signature cache, able to store 2 elements\n"},
        {(size_t{3} << 20) + 100, 98307, "Using 3 MiB out of 3 MiB requested for signature cache, able to store 98307 elements\n"},
    };
    for (const auto& c : cases) {
        lines.clear();
        SignatureCache cache{c.bytes};
        EXPECT_EQ(cache.Capacity(), c.capacity);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
}

TEST(SigCache, EntriesAreSaltedAndSeparatedByKind)
{
    FastRandomContext rng{/*deterministic=*/true};
    SignatureCache a{1 << 16}, b{1 << 16};
    const uint256 hash{RandomHash(rng)};
    const auto key_bytes = Bytes(rng, 33, 0x02);
    const CPubKey pubkey{key_bytes};
    ASSERT_TRUE(pubkey.IsValid());
    const XOnlyPubKey xonly{pubkey};
    const auto sig64 = Bytes(rng, 64, 0x30);

    uint256 ecdsa_a, ecdsa_a2, ecdsa_b, schnorr_a, schnorr_a2;
    a.EcdsaEntry(ecdsa_a, hash, sig64, pubkey);
    a.EcdsaEntry(ecdsa_a2, hash, sig64, pubkey);
    b.EcdsaEntry(ecdsa_b, hash, sig64, pubkey);
    a.SchnorrEntry(schnorr_a, hash, sig64, xonly);
    a.SchnorrEntry(schnorr_a2, hash, sig64, xonly);
    EXPECT_EQ(ecdsa_a, ecdsa_a2);
    EXPECT_EQ(schnorr_a, schnorr_a2);
    EXPECT_NE(ecdsa_a, ecdsa_b); // different nonces
    EXPECT_NE(ecdsa_a, schnorr_a); // different separator blocks
    EXPECT_FALSE(ecdsa_a.IsNull());

    // Every field enters the entry.
    uint256 other;
    a.EcdsaEntry(other, RandomHash(rng), sig64, pubkey);
    EXPECT_NE(other, ecdsa_a);
    a.EcdsaEntry(other, hash, std::span<const unsigned char>{sig64}.first(63), pubkey);
    EXPECT_NE(other, ecdsa_a);
    auto key2 = key_bytes;
    key2[0] = 0x03;
    a.EcdsaEntry(other, hash, sig64, CPubKey{key2});
    EXPECT_NE(other, ecdsa_a);
    const auto long_key = Bytes(rng, 65, 0x04);
    a.EcdsaEntry(other, hash, sig64, CPubKey{long_key});
    EXPECT_NE(other, ecdsa_a);
    auto sig2 = sig64;
    sig2[63] ^= 1;
    a.SchnorrEntry(other, hash, sig2, xonly);
    EXPECT_NE(other, schnorr_a);
}

TEST(SigCache, LookupAndAdd)
{
    FastRandomContext rng{/*deterministic=*/true};
    SignatureCache cache{1 << 16};
    const uint256 hash{RandomHash(rng)};
    const CPubKey pubkey{Bytes(rng, 33, 0x03)};
    const auto sig = Bytes(rng, 71, 0x30);
    uint256 entry, schnorr_entry;
    cache.EcdsaEntry(entry, hash, sig, pubkey);
    cache.SchnorrEntry(schnorr_entry, hash, std::span<const unsigned char>{sig}.first(64), XOnlyPubKey{pubkey});

    EXPECT_FALSE(cache.Lookup(entry, false));
    cache.Add(entry);
    EXPECT_TRUE(cache.Lookup(entry, false));
    EXPECT_FALSE(cache.Lookup(schnorr_entry, false));
    // A hit with erase leaves the entry findable until the slot is reused.
    EXPECT_TRUE(cache.Lookup(entry, true));
    EXPECT_TRUE(cache.Lookup(entry, false));
    EXPECT_TRUE(cache.Lookup(entry, true));
}

TEST(SigCache, ConcurrentLookupsAndAdds)
{
    FastRandomContext rng{/*deterministic=*/true};
    SignatureCache cache{1 << 16};
    std::vector<uint256> entries;
    for (int i = 0; i < 256; ++i) entries.push_back(RandomHash(rng));
    for (int i = 0; i < 128; ++i) cache.Add(entries[i]);
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                if (t == 0) {
                    // Marks 0..63 collectable; later adds may take their slots.
                    for (int i = 0; i < 64; ++i) cache.Lookup(entries[i], /*erase=*/true);
                } else {
                    for (int i = 64; i < 128; ++i) {
                        if (!cache.Lookup(entries[i], /*erase=*/false)) ++misses;
                    }
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 128; i < 256; ++i) cache.Add(entries[i]);
    });
    for (auto& th : threads) th.join();
    // 2048 slots hold 256 entries and no epoch ends: only collectable slots are reused.
    EXPECT_EQ(misses.load(), 0);
    for (size_t i = 64; i < entries.size(); ++i) EXPECT_TRUE(cache.Lookup(entries[i], false)) << i;
}

namespace {

/** One transaction, its precomputed data and a key, for checks through the caching checker. */
class CachingCheckerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    CKey key;
    CTransaction tx{MakeTx()};
    PrecomputedTransactionData txdata;
    SignatureCache cache{1 << 16};
    ScriptExecutionData execdata;

    static CMutableTransaction MakeTx()
    {
        CMutableTransaction mtx;
        uint256 prev;
        prev.data()[0] = 0x77;
        mtx.vin.emplace_back(Txid::FromUint256(prev), 1);
        mtx.vout.emplace_back(4000, CScript() << OP_1);
        return mtx;
    }

    void SetUp() override
    {
        key.SetSecret(std::vector<unsigned char>(32, 0x29), true);
        ASSERT_TRUE(key.IsValid());
        txdata.Init(tx, {CTxOut{5000, CScript() << OP_1 << std::vector<unsigned char>(32, 0x44)}}, /*force=*/true);
        execdata.m_annex_init = true;
    }

    uint256 EcdsaHash() const
    {
        uint256 h;
        EXPECT_TRUE(SignatureHashUnified(h, CScript(), tx, 0, 0x21, SigVersion::BASE, txdata, nullptr, MissingDataBehavior::ABORT));
        return h;
    }
    uint256 SchnorrHash()
    {
        uint256 h;
        ScriptExecutionData e = execdata;
        EXPECT_TRUE(SignatureHashSchnorr(h, e, tx, 0, 0x00, SigVersion::TAPROOT, txdata, MissingDataBehavior::ABORT));
        return h;
    }
    /** DER signature of the unified message with its hash-type byte, and the cache entry of the check. */
    std::pair<std::vector<unsigned char>, uint256> EcdsaSig() const
    {
        std::vector<unsigned char> sig;
        EXPECT_TRUE(key.Sign(EcdsaHash(), sig));
        uint256 entry;
        cache.EcdsaEntry(entry, EcdsaHash(), sig, key.GetPubKey());
        sig.push_back(0x21);
        return {sig, entry};
    }
    std::pair<std::vector<unsigned char>, uint256> SchnorrSig()
    {
        std::vector<unsigned char> sig(64);
        const uint256 h = SchnorrHash();
        EXPECT_TRUE(key.SignSchnorr(h, sig, nullptr, uint256{}));
        uint256 entry;
        cache.SchnorrEntry(entry, h, sig, XOnlyPubKey{key.GetPubKey()});
        return {sig, entry};
    }
    bool CheckEcdsa(const CachingTransactionSignatureChecker& checker, const std::vector<unsigned char>& sig) const
    {
        const CPubKey pub = key.GetPubKey();
        return checker.CheckECDSASignature(sig, std::vector<unsigned char>(pub.begin(), pub.end()), CScript(), SigVersion::BASE,
                                           SighashRules::ALLOW_UNIFIED);
    }
    bool CheckSchnorr(const CachingTransactionSignatureChecker& checker, const std::vector<unsigned char>& sig)
    {
        const XOnlyPubKey x{key.GetPubKey()};
        return checker.CheckSchnorrSignature(sig, std::span<const unsigned char>{x.begin(), x.end()}, SigVersion::TAPROOT,
                                             execdata, nullptr, SighashRules::ALLOW_UNIFIED);
    }
};

} // namespace

TEST_F(CachingCheckerTest, StoreAddsVerifiedSignaturesOnly)
{
    const auto [ecdsa_sig, ecdsa_entry] = EcdsaSig();
    const auto [schnorr_sig, schnorr_entry] = SchnorrSig();
    const CachingTransactionSignatureChecker no_store(&tx, 0, 5000, /*store=*/false, cache, txdata);
    const CachingTransactionSignatureChecker store(&tx, 0, 5000, /*store=*/true, cache, txdata);

    // Verified without store: nothing is added.
    EXPECT_TRUE(CheckEcdsa(no_store, ecdsa_sig));
    EXPECT_TRUE(CheckSchnorr(no_store, schnorr_sig));
    EXPECT_FALSE(cache.Lookup(ecdsa_entry, false));
    EXPECT_FALSE(cache.Lookup(schnorr_entry, false));

    // Verified with store: added, each under its own kind.
    EXPECT_TRUE(CheckEcdsa(store, ecdsa_sig));
    EXPECT_TRUE(cache.Lookup(ecdsa_entry, false));
    EXPECT_FALSE(cache.Lookup(schnorr_entry, false));
    EXPECT_TRUE(CheckSchnorr(store, schnorr_sig));
    EXPECT_TRUE(cache.Lookup(schnorr_entry, false));

    // A failing signature is never added.
    auto bad_ecdsa = ecdsa_sig;
    bad_ecdsa[bad_ecdsa.size() - 3] ^= 1;
    auto bad_schnorr = schnorr_sig;
    bad_schnorr[5] ^= 1;
    EXPECT_FALSE(CheckEcdsa(store, bad_ecdsa));
    EXPECT_FALSE(CheckSchnorr(store, bad_schnorr));
    uint256 bad_entry;
    cache.EcdsaEntry(bad_entry, EcdsaHash(), std::span<const unsigned char>{bad_ecdsa}.first(bad_ecdsa.size() - 1), key.GetPubKey());
    EXPECT_FALSE(cache.Lookup(bad_entry, false));
    cache.SchnorrEntry(bad_entry, SchnorrHash(), bad_schnorr, XOnlyPubKey{key.GetPubKey()});
    EXPECT_FALSE(cache.Lookup(bad_entry, false));
}

TEST_F(CachingCheckerTest, HitsSkipVerification)
{
    // Entries for signatures that do not verify: a hit answers true without verifying,
    // which shows the lookup comes first.
    std::vector<unsigned char> forged_ecdsa{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
    uint256 entry;
    cache.EcdsaEntry(entry, EcdsaHash(), forged_ecdsa, key.GetPubKey());
    forged_ecdsa.push_back(0x21);
    const std::vector<unsigned char> forged_schnorr(64, 0x01);
    uint256 schnorr_entry;
    cache.SchnorrEntry(schnorr_entry, SchnorrHash(), forged_schnorr, XOnlyPubKey{key.GetPubKey()});

    const CachingTransactionSignatureChecker no_store(&tx, 0, 5000, /*store=*/false, cache, txdata);
    EXPECT_FALSE(CheckEcdsa(no_store, forged_ecdsa));
    EXPECT_FALSE(CheckSchnorr(no_store, forged_schnorr));
    cache.Add(entry);
    cache.Add(schnorr_entry);
    EXPECT_TRUE(CheckEcdsa(no_store, forged_ecdsa));
    EXPECT_TRUE(CheckSchnorr(no_store, forged_schnorr));
    // A hit without store marks the slot collectable but the entry stays findable.
    EXPECT_TRUE(cache.Lookup(entry, false));
    EXPECT_TRUE(CheckEcdsa(no_store, forged_ecdsa));

    // The rules before the hash still apply: no unified bit, no check at all.
    auto legacy_type = forged_ecdsa;
    legacy_type.back() = 0x01;
    EXPECT_FALSE(CheckEcdsa(no_store, legacy_type));
}

TEST_F(CachingCheckerTest, KindsDoNotShareEntries)
{
    // A Schnorr entry over the same hash, key bytes and signature does not satisfy an ECDSA check.
    const auto [ecdsa_sig, ecdsa_entry] = EcdsaSig();
    const std::vector<unsigned char> der(ecdsa_sig.begin(), ecdsa_sig.end() - 1);
    uint256 as_schnorr;
    cache.SchnorrEntry(as_schnorr, EcdsaHash(), der, XOnlyPubKey{key.GetPubKey()});
    cache.Add(as_schnorr);
    EXPECT_FALSE(cache.Lookup(ecdsa_entry, false));
    const CachingTransactionSignatureChecker store(&tx, 0, 5000, /*store=*/true, cache, txdata);
    EXPECT_TRUE(CheckEcdsa(store, ecdsa_sig)); // verified afresh, then stored
    EXPECT_TRUE(cache.Lookup(ecdsa_entry, false));
}

TEST_F(CachingCheckerTest, UnifiedKeyHashSpendsUseTheCache)
{
    // A version 0 key-hash spend of input 0: the unified message with the key-hash spend's data.
    const CPubKey pub{key.GetPubKey()};
    const CKeyID id{pub.GetID()};
    const std::vector<unsigned char> program(id.begin(), id.end());
    PrecomputedTransactionData spend_data;
    spend_data.Init(tx, {CTxOut{5000, CScript() << OP_0 << program}}, /*force=*/true);
    uint256 message;
    ASSERT_TRUE(SignatureHashUnified(message, CScript(), tx, 0, 0x21, SigVersion::WITNESS_V0, spend_data, nullptr,
                                     MissingDataBehavior::ABORT));
    std::vector<unsigned char> der;
    ASSERT_TRUE(key.Sign(message, der));
    uint256 entry;
    cache.EcdsaEntry(entry, message, der, pub);
    std::vector<unsigned char> sig{der};
    sig.push_back(0x21);
    const std::vector<unsigned char> key_bytes(pub.begin(), pub.end());

    // The store pass verifies and adds exactly the ECDSA entry of (message, key, signature).
    const CachingTransactionSignatureChecker store(&tx, 0, 5000, /*store=*/true, cache, spend_data);
    const CachingTransactionSignatureChecker no_store(&tx, 0, 5000, /*store=*/false, cache, spend_data);
    EXPECT_TRUE(no_store.CheckUnifiedWitnessSpend(program, {sig, key_bytes}));
    EXPECT_FALSE(cache.Lookup(entry, false));
    EXPECT_TRUE(store.CheckUnifiedWitnessSpend(program, {sig, key_bytes}));
    EXPECT_TRUE(cache.Lookup(entry, false));
    // A signature that does not verify is not added.
    auto bad{sig};
    bad[bad.size() - 3] ^= 1;
    uint256 bad_entry;
    cache.EcdsaEntry(bad_entry, message, std::span<const unsigned char>{bad}.first(bad.size() - 1), pub);
    EXPECT_FALSE(store.CheckUnifiedWitnessSpend(program, {bad, key_bytes}));
    EXPECT_FALSE(cache.Lookup(bad_entry, false));

    // A cached entry answers the verification: a strict-DER signature that does not verify passes once
    // its entry is cached, which shows the lookup is made.
    std::vector<unsigned char> forged{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
    uint256 forged_entry;
    cache.EcdsaEntry(forged_entry, message, forged, pub);
    forged.push_back(0x21);
    EXPECT_FALSE(no_store.CheckUnifiedWitnessSpend(program, {forged, key_bytes}));
    cache.Add(forged_entry);
    EXPECT_TRUE(no_store.CheckUnifiedWitnessSpend(program, {forged, key_bytes}));
    // The plain checker never consults a cache.
    const TransactionSignatureChecker plain(&tx, 0, 5000, spend_data, MissingDataBehavior::ABORT);
    EXPECT_FALSE(plain.CheckUnifiedWitnessSpend(program, {forged, key_bytes}));
    EXPECT_TRUE(plain.CheckUnifiedWitnessSpend(program, {sig, key_bytes}));

    // A cached entry waives nothing but the verification: key hash, key form, shape, encoding and
    // hash type are still checked.
    std::vector<unsigned char> other_program{program};
    other_program[0] ^= 1;
    EXPECT_FALSE(no_store.CheckUnifiedWitnessSpend(other_program, {forged, key_bytes}));
    auto legacy_type{forged};
    legacy_type.back() = 0x01;
    EXPECT_FALSE(no_store.CheckUnifiedWitnessSpend(program, {legacy_type, key_bytes}));
    EXPECT_FALSE(no_store.CheckUnifiedWitnessSpend(program, {forged, key_bytes, {}}));
    // A non-DER signature with an entry of its own in the cache still fails on its encoding.
    std::vector<unsigned char> lax{0x30, 0x07, 0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 0x01};
    uint256 lax_entry;
    cache.EcdsaEntry(lax_entry, message, lax, pub);
    cache.Add(lax_entry);
    lax.push_back(0x21);
    EXPECT_FALSE(no_store.CheckUnifiedWitnessSpend(program, {lax, key_bytes}));
    // An uncompressed key whose hash is the program, with a cached entry, is still refused.
    CKey loose;
    loose.SetSecret(std::vector<unsigned char>(32, 0x2a), /*compressed=*/false);
    const CPubKey loose_pub{loose.GetPubKey()};
    const CKeyID loose_id{loose_pub.GetID()};
    const std::vector<unsigned char> loose_program(loose_id.begin(), loose_id.end());
    uint256 loose_entry;
    cache.EcdsaEntry(loose_entry, message, std::span<const unsigned char>{forged}.first(forged.size() - 1), loose_pub);
    cache.Add(loose_entry);
    EXPECT_FALSE(no_store.CheckUnifiedWitnessSpend(loose_program, {forged, std::vector<unsigned char>(loose_pub.begin(), loose_pub.end())}));
}

} // namespace sigcache_tests
