/*
 * Checks the ML-DSA spend and seed functions for kinds 44 and 87, mostly through one table of
 * function pointers, so that a test body is written once and run on both kinds. A key buffer holds
 * the public key first and the secret key straight after it; signing takes the whole buffer, while
 * verification and hashing take the public part. Key generation passes its seed through a
 * per-thread preset of random bytes, so several tests check that none is left afterwards. Expected
 * values come from stored vectors, which hold keys and signatures as SHAKE256 digests. The
 * remaining tests cover refusals: wrong sizes, foreign contexts, empty input and positions out of
 * range.
 */
#include <consensus/mldsa_spend.h>
#include <consensus/mldsa_seed.h>
#include <crypto/hex_base.h>
#include <crypto/mldsa.h>
#include <crypto/mldsa_random.h>
#include <crypto/shake.h>
#include <test/util/mldsa_vectors.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using mldsa_test::Hex;

namespace {

/** One kind's system-layer entry points, with the algorithm layer's checker for foreign contexts. */
struct KindOps {
    int id;
    size_t pk_size, sk_size, sig_size;
    // Writes pk_size + sk_size bytes, public key first; a seed that is not 32 bytes long gives
    // false and no output.
    bool (*key_from_seed)(const uint8_t*, size_t, uint8_t*);
    // Takes the whole key buffer rather than the bare secret key, and the last size must equal
    // sig_size exactly.
    bool (*sign)(const uint8_t*, const uint8_t*, size_t, uint8_t*, size_t);
    bool (*verify)(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t);
    bool (*verify_with_context)(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t);
    std::optional<uint256> (*tagged_hash)(std::span<const uint8_t>);
    uint256 (*key_hash)(std::span<const uint8_t>);
    uint256 (*pubkey_hash)(std::span<const uint8_t>);
    // The raw pair takes the context as an argument and the bare secret key instead of the key
    // buffer, and reports 0 or -1 where the calls above report true or false.
    int (*raw_sign)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
    int (*raw_verify)(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
};

// KindOf picks by position, so the order of the entries matters. The initialisers are positional
// too: verify and verify_with_context have the same type, and swapping them would still compile.
const KindOps KINDS[] = {
    {44, Consensus::MlDsa44Kind::PUBKEY_SIZE, Consensus::MlDsa44Kind::SECRET_KEY_SIZE,
     Consensus::MlDsa44Kind::SIGNATURE_SIZE, Consensus::MlDsa44KeyFromSeed, Consensus::MlDsa44Sign,
     Consensus::MlDsa44Verify, MlDsa44VerifyWithContext, MlDsa44TaggedKeyHash, Consensus::MlDsa44KeyHash,
     Consensus::MlDsa44PubKeyHash, MlDsa44CreateSignature, MlDsa44CheckSignature},
    {87, Consensus::MlDsa87Kind::PUBKEY_SIZE, Consensus::MlDsa87Kind::SECRET_KEY_SIZE,
     Consensus::MlDsa87Kind::SIGNATURE_SIZE, Consensus::MlDsa87KeyFromSeed, Consensus::MlDsa87Sign,
     Consensus::MlDsa87Verify, MlDsa87VerifyWithContext, MlDsa87TaggedKeyHash, Consensus::MlDsa87KeyHash,
     Consensus::MlDsa87PubKeyHash, MlDsa87CreateSignature, MlDsa87CheckSignature},
};

// An id other than "44" selects the 87 entry, so a mistyped id in a vector is not caught here.
const KindOps& KindOf(const std::string& id) { return id == "44" ? KINDS[0] : KINDS[1]; }

std::string Digest(std::span<const uint8_t> data)
{
    std::vector<uint8_t> out(32);
    fips202::Shake256Hash(out.data(), out.size(), data.data(), data.size());
    return HexStr(out);
}

std::string HashHex(const uint256& h) { return HexStr(std::span<const uint8_t>{h.data(), h.size()}); }

// Leaves out the terminating zero: "Tarnwick" gives 8 bytes and "" an empty vector. A context
// counts by its exact bytes and length, so an extra zero would make it a different one.
std::vector<uint8_t> Bytes(const char* s) { return std::vector<uint8_t>(s, s + std::char_traits<char>::length(s)); }

} // namespace

TEST(MlDsaKeysTests, KeysSignaturesAndKeyHashesMatchKnownAnswers)
{
    // Fields of a vector: 1 kind, 2 seed, 3 message, 4 and 5 digests of the public and secret key,
    // 6 digest of the signature, 7 key hash.
    const auto vectors = mldsa_test::Vectors("layer");
    // The fixed count keeps the loop from passing without work when vectors are absent or cut
    // short.
    ASSERT_EQ(vectors.size(), 6u);
    for (const auto& v : vectors) {
        const KindOps& kind = KindOf(v[1]);
        SCOPED_TRACE("ML-DSA-" + v[1] + " seed " + v[2]);
        const auto seed = Hex(v[2]), msg = Hex(v[3]);
        std::vector<uint8_t> key(kind.pk_size + kind.sk_size);
        ASSERT_TRUE(kind.key_from_seed(seed.data(), seed.size(), key.data()));
        EXPECT_EQ(PresetRandomRemaining(), 0u);
        const std::span<const uint8_t> pk{key.data(), kind.pk_size}, sk{key.data() + kind.pk_size, kind.sk_size};
        EXPECT_EQ(Digest(pk), v[4]);
        EXPECT_EQ(Digest(sk), v[5]);

        // The same seed always gives the same pair.
        std::vector<uint8_t> again(key.size());
        ASSERT_TRUE(kind.key_from_seed(seed.data(), seed.size(), again.data()));
        EXPECT_EQ(again, key);

        // Signing reads only the secret part and is deterministic.
        std::vector<uint8_t> signing_key(key.size(), 0);
        // The first pk_size bytes stay zero. If signing took anything from them, sig and sig2
        // would differ below.
        std::copy(sk.begin(), sk.end(), signing_key.begin() + kind.pk_size);
        std::vector<uint8_t> sig(kind.sig_size), sig2(kind.sig_size);
        ASSERT_TRUE(kind.sign(signing_key.data(), msg.data(), msg.size(), sig.data(), sig.size()));
        ASSERT_TRUE(kind.sign(key.data(), msg.data(), msg.size(), sig2.data(), sig2.size()));
        EXPECT_EQ(sig, sig2);
        EXPECT_EQ(Digest(sig), v[6]);
        EXPECT_TRUE(kind.verify(pk.data(), pk.size(), sig.data(), sig.size(), msg.data(), msg.size()));
        EXPECT_TRUE(kind.verify_with_context(pk.data(), pk.size(), sig.data(), sig.size(), msg.data(), msg.size()));
        std::vector<uint8_t> other_msg = msg;
        other_msg[0] ^= 1;
        EXPECT_FALSE(kind.verify(pk.data(), pk.size(), sig.data(), sig.size(), other_msg.data(), other_msg.size()));

        // The signature is bound to "Tarnwick": it fails under any other context...
        std::vector<uint8_t> with_terminator = Bytes("Tarnwick");
        with_terminator.push_back(0);
        // These are empty, one byte short, one zero byte longer, and different in the case of one
        // letter, so a prefix match or a comparison that stops at a zero byte would be noticed.
        for (const auto& ctx : {Bytes(""), Bytes("Tarnwic"), with_terminator, Bytes("tarnwick")}) {
            EXPECT_EQ(kind.raw_verify(sig.data(), sig.size(), msg.data(), msg.size(), ctx.data(), ctx.size(), pk.data()), -1);
        }
        // The length 8 leaves out the literal's terminating zero; with 9 this would be the refused
        // with_terminator case.
        EXPECT_EQ(kind.raw_verify(sig.data(), sig.size(), msg.data(), msg.size(),
                                  reinterpret_cast<const uint8_t*>("Tarnwick"), 8, pk.data()), 0);
        // ...and a signature made under another context fails here.
        const auto foreign_ctx = Bytes("Tarnwic");
        size_t len = 0;
        // Overwrites sig2. The call gets sk, the view that starts behind the public key, because
        // it does not skip pk_size bytes itself.
        ASSERT_EQ(kind.raw_sign(sig2.data(), &len, msg.data(), msg.size(), foreign_ctx.data(), foreign_ctx.size(), sk.data()), 0);
        EXPECT_FALSE(kind.verify(pk.data(), pk.size(), sig2.data(), sig2.size(), msg.data(), msg.size()));

        const auto tagged = kind.tagged_hash(pk);
        ASSERT_TRUE(tagged.has_value());
        EXPECT_EQ(HashHex(*tagged), v[7]);
        EXPECT_EQ(HashHex(kind.key_hash(pk)), v[7]);
        EXPECT_EQ(HashHex(kind.pubkey_hash(pk)), v[7]);
    }
}

TEST(MlDsaKeysTests, ExactSizesAreRequired)
{
    for (const KindOps& kind : KINDS) {
        SCOPED_TRACE(kind.id);
        std::vector<uint8_t> key(kind.pk_size + kind.sk_size);
        const std::vector<uint8_t> seed(32, 0x42), msg(32, 0x17);
        ASSERT_TRUE(kind.key_from_seed(seed.data(), seed.size(), key.data()));
        std::vector<uint8_t> sig(kind.sig_size);
        ASSERT_TRUE(kind.sign(key.data(), msg.data(), msg.size(), sig.data(), sig.size()));

        // Seeds of any other length: false, output untouched, no preset left behind.
        const std::vector<uint8_t> long_seed(33, 0x42);
        // One 33-byte buffer serves all three lengths, so even the longest read stays inside real
        // memory and the length alone decides.
        for (size_t len : {size_t{0}, size_t{31}, size_t{33}}) {
            std::vector<uint8_t> out(key.size(), 0xAB);
            EXPECT_FALSE(kind.key_from_seed(long_seed.data(), len, out.data())) << len;
            EXPECT_EQ(out, std::vector<uint8_t>(key.size(), 0xAB));
            EXPECT_EQ(PresetRandomRemaining(), 0u);
        }
        // A null seed is refused even though the stated length is right.
        EXPECT_FALSE(kind.key_from_seed(nullptr, 32, key.data()));

        // Signature buffers one byte short or long.
        for (size_t len : {kind.sig_size - 1, kind.sig_size + 1}) {
            // One byte larger than a signature, so that a write in the longer case would land in
            // owned memory and show up as a changed 0xAB.
            std::vector<uint8_t> out(kind.sig_size + 1, 0xAB);
            EXPECT_FALSE(kind.sign(key.data(), msg.data(), msg.size(), out.data(), len)) << len;
            EXPECT_EQ(out, std::vector<uint8_t>(kind.sig_size + 1, 0xAB));
        }

        // Verification with a key or signature of another length, even with valid leading bytes.
        std::vector<uint8_t> pk(key.begin(), key.begin() + kind.pk_size);
        std::vector<uint8_t> long_pk = pk, long_sig = sig;
        long_pk.push_back(0);
        long_sig.push_back(0);
        // The accepted call comes first, so the refusals after it can be put down to the lengths.
        EXPECT_TRUE(kind.verify(pk.data(), pk.size(), sig.data(), sig.size(), msg.data(), msg.size()));
        EXPECT_FALSE(kind.verify(pk.data(), pk.size() - 1, sig.data(), sig.size(), msg.data(), msg.size()));
        EXPECT_FALSE(kind.verify(long_pk.data(), long_pk.size(), sig.data(), sig.size(), msg.data(), msg.size()));
        EXPECT_FALSE(kind.verify(pk.data(), pk.size(), sig.data(), sig.size() - 1, msg.data(), msg.size()));
        EXPECT_FALSE(kind.verify(pk.data(), pk.size(), long_sig.data(), long_sig.size(), msg.data(), msg.size()));

        // Key hashes of keys of another size (including the other kind's) are empty.
        const std::vector<uint8_t> other_kind_key(kind.id == 44 ? Consensus::MlDsa87Kind::PUBKEY_SIZE
                                                                : Consensus::MlDsa44Kind::PUBKEY_SIZE);
        EXPECT_FALSE(kind.tagged_hash(other_kind_key).has_value());
        EXPECT_FALSE(kind.tagged_hash(std::span<const uint8_t>{pk.data(), pk.size() - 1}).has_value());
        EXPECT_FALSE(kind.tagged_hash(long_pk).has_value());
        EXPECT_FALSE(kind.tagged_hash({}).has_value());
    }
}

// Where tagged_hash returns an empty optional, these functions end the process, so a caller must
// check the length beforehand.
TEST(MlDsaKeysTests, KeyHashOfWrongSizeIsFatal)
{
    // This style runs the statement in a newly started copy of the test program instead of a bare
    // fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<uint8_t> key(Consensus::MlDsa87Kind::PUBKEY_SIZE);
    // Each kind is given the other's size: 1312 bytes is the length of a 44 public key. The
    // parentheses are escaped because the expected text is a regular expression.
    EXPECT_DEATH(Consensus::MlDsa44KeyHash(key), "hash.has_value\\(\\)");
    EXPECT_DEATH(Consensus::MlDsa87KeyHash(std::span<const uint8_t>{key.data(), 1312}), "hash.has_value\\(\\)");
}

TEST(MlDsaKeysTests, SeedDerivation)
{
    const auto vectors = mldsa_test::Vectors("derive");
    ASSERT_EQ(vectors.size(), 4u);
    for (const auto& v : vectors) {
        SCOPED_TRACE(v[1] + " kind " + v[2] + " index " + v[3]);
        const auto input = Hex(v[1]);
        uint8_t out[32];
        // std::stoul reads decimal by default, so kind and index are decimal text in the vector,
        // while the input and the expected seed are hex.
        ASSERT_TRUE(Consensus::DeriveMlDsaSeed(input.data(), input.size(), static_cast<uint8_t>(std::stoul(v[2])),
                                               static_cast<uint32_t>(std::stoul(v[3])), out));
        EXPECT_EQ(HexStr(out), v[4]);
    }
    // The same input at another index, kind or with one more byte gives another seed.
    const std::vector<uint8_t> secret(32, 9);
    uint8_t a[32], b[32], c[32], d[32];
    ASSERT_TRUE(Consensus::DeriveMlDsaSeed(secret.data(), 32, 1, 5, a));
    // 0x80000005 is 5 with the top bit set, which is what MlDsaKdfIndex returns for position 5
    // with internal set. If that bit were dropped, b would equal a.
    ASSERT_TRUE(Consensus::DeriveMlDsaSeed(secret.data(), 32, 1, 0x80000005, b));
    ASSERT_TRUE(Consensus::DeriveMlDsaSeed(secret.data(), 32, 2, 5, c));
    // Reads the first 31 bytes of the same secret, whose bytes are all equal, so nothing but the
    // length separates d from a.
    ASSERT_TRUE(Consensus::DeriveMlDsaSeed(secret.data(), 31, 1, 5, d));
    EXPECT_NE(HexStr(a), HexStr(b));
    EXPECT_NE(HexStr(a), HexStr(c));
    EXPECT_NE(HexStr(a), HexStr(d));

    // A very long input is hashed like any other (nothing is copied into a bounded pool).
    std::vector<uint8_t> big(300000, 0x31);
    uint8_t e[32], f[32];
    ASSERT_TRUE(Consensus::DeriveMlDsaSeed(big.data(), big.size(), 2, 7, e));
    // Only the last of 300000 bytes changes; if the tail were cut off, e and f would be equal.
    big.back() ^= 1;
    ASSERT_TRUE(Consensus::DeriveMlDsaSeed(big.data(), big.size(), 2, 7, f));
    EXPECT_NE(HexStr(e), HexStr(f));

    // Empty input: false, output untouched.
    uint8_t untouched[32];
    std::fill(std::begin(untouched), std::end(untouched), 0xAB);
    EXPECT_FALSE(Consensus::DeriveMlDsaSeed(secret.data(), 0, 1, 0, untouched));
    EXPECT_FALSE(Consensus::DeriveMlDsaSeed(nullptr, 0, 1, 0, untouched));
    EXPECT_EQ(HexStr(untouched), HexStr(std::vector<uint8_t>(32, 0xAB)));
}

TEST(MlDsaKeysTests, DerivationIndex)
{
    // The expected index is pos with bit 31 set when internal is true, and pos itself otherwise: 5
    // becomes 0x80000005, and the largest position 0x7FFFFFFF becomes 0xFFFFFFFF.
    struct Case {
        uint32_t pos;
        bool internal;
        uint32_t expected;
    };
    const Case cases[] = {
        {5, false, 5},
        {5, true, 0x80000005u},
        {0, true, 0x80000000u},
        {0x7FFFFFFFu, false, 0x7FFFFFFFu},
        {0x7FFFFFFFu, true, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) EXPECT_EQ(Consensus::MlDsaKdfIndex(c.pos, c.internal), c.expected) << c.pos;

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Bit 31 is reserved for the internal flag. Were 0x80000005 let through as not internal, it
    // would share its index with internal position 5.
    EXPECT_DEATH(Consensus::MlDsaKdfIndex(0x80000000u, false), "pos < 0x80000000u");
    EXPECT_DEATH(Consensus::MlDsaKdfIndex(0x80000005u, true), "pos < 0x80000000u");
}

TEST(MlDsaKeysTests, PresetIsPerThread)
{
    // A preset installed here is neither seen nor disturbed by key generation on another thread.
    const std::vector<uint8_t> mine(40, 1);
    // 40 bytes are more than the 32 a seed takes, so a draw from this preset would show in the
    // remaining count.
    SetPresetRandomness(mine.data(), mine.size());
    std::vector<uint8_t> key(Consensus::MlDsa44Kind::KEY_BUFFER_SIZE);
    // Starts at a value other than the expected 0, so the check cannot pass unless the worker has
    // stored its result.
    uint64_t seen_there = 99;
    bool ok = false;
    std::thread worker([&] {
        seen_there = PresetRandomRemaining();
        const std::vector<uint8_t> seed(32, 3);
        ok = Consensus::MlDsa44KeyFromSeed(seed.data(), seed.size(), key.data());
    });
    // The worker writes key, ok and seen_there through references; joining first makes those
    // writes visible and keeps them from racing with the reads below.
    worker.join();
    EXPECT_EQ(seen_there, 0u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(PresetRandomRemaining(), 40u);
    SetPresetRandomness(nullptr, 0);

    // Key generation replaces and then removes the caller's preset.
    SetPresetRandomness(mine.data(), mine.size());
    std::vector<uint8_t> key2(key.size());
    const std::vector<uint8_t> seed(32, 3);
    EXPECT_TRUE(Consensus::MlDsa44KeyFromSeed(seed.data(), seed.size(), key2.data()));
    // Both keys come from the same seed. Had the caller's 40 bytes been drawn instead, key2 would
    // differ; had they been put back afterwards, 40 bytes would remain below and not 0.
    EXPECT_EQ(key2, key);
    EXPECT_EQ(PresetRandomRemaining(), 0u);
}
