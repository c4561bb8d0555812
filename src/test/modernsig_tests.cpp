/*
 * Checks the ML-DSA-44 and ML-DSA-87 signature kinds and the two script forms built on them, a
 * single-key script and an m-of-n policy script. Helpers turn fill bytes and seeds into
 * predictable hashes and keys, so that expected scripts can be written out as hex. The kinds are
 * first checked alone for sizes, known answers and refused lengths; then builders and matchers are
 * held to the same byte layout; last, real signatures go through both spend checks. Tests make
 * their own keys and scripts and do not rely on one another's results.
 */
#include <script/modernsig.h>

#include <consensus/mldsa_spend.h>
#include <consensus/mldsa_seed.h>
#include <crypto/hex_base.h>
#include <crypto/shake.h>
#include <script/script.h>
#include <test/util/mldsa_vectors.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

using mldsa_test::Hex;

namespace {

/** A hash whose 32 bytes are all b (so byte order is obvious in the script hex). */
uint256 Filled(uint8_t b)
{
    std::array<unsigned char, 32> bytes;
    bytes.fill(b);
    return uint256{std::span<const unsigned char>{bytes}};
}

// Hex in the order in which the hash stores its bytes, not reversed, so that it can follow the
// push byte 20 in an expected script.
std::string HashHex(const uint256& h) { return HexStr(std::span<const uint8_t>{h.data(), h.size()}); }

/** 32 bytes of b as hex. */
std::string FilledHex(uint8_t b) { return HashHex(Filled(b)); }

// Copies the bytes as they are and interprets no opcodes, so a test can also hand a matcher
// truncated or oddly encoded scripts.
CScript ScriptFromHex(const std::string& hex)
{
    const std::vector<uint8_t> bytes = Hex(hex);
    return CScript(bytes.begin(), bytes.end());
}

std::string ScriptHex(const CScript& s) { return HexStr(std::span<const uint8_t>{s.data(), s.size()}); }

// Shortens keys and signatures of thousands of bytes to 32 bytes of SHAKE256 output, the form in
// which the vectors hold the expected values.
std::string Digest(std::span<const uint8_t> data)
{
    std::vector<uint8_t> out(32);
    fips202::Shake256Hash(out.data(), out.size(), data.data(), data.size());
    return HexStr(out);
}

// Version 1 with type 1 is ML-DSA-44, with type 2 ML-DSA-87. Both helpers dereference the lookup
// result, so they work only for pairs that have a kind, which KindLookupAndSizes asserts for these
// two.
const ModernSigKind& Kind44() { return *ModernSigKindFor(1, 1); }
const ModernSigKind& Kind87() { return *ModernSigKindFor(1, 2); }

// A key pair with the hash that scripts commit to. The hash is derived from pubkey, so the two
// have to change together.
struct TestKey {
    std::vector<unsigned char> pubkey, secret;
    uint256 hash;
};

// Key generation from a seed is deterministic, so the same kind and seed_byte give the same key in
// each run. Different seed bytes give the unrelated keys that the spend tests need.
TestKey MakeKey(const ModernSigKind& kind, uint8_t seed_byte)
{
    const std::vector<unsigned char> seed(32, seed_byte);
    TestKey key;
    Assert(kind.KeyFromSeed(seed, key.pubkey, key.secret));
    Assert(kind.KeyHash(key.pubkey, key.hash));
    return key;
}

} // namespace

TEST(ModernSigTests, KindLookupAndSizes)
{
    const ModernSigKind* k44 = ModernSigKindFor(1, 1);
    const ModernSigKind* k87 = ModernSigKindFor(1, 2);
    ASSERT_NE(k44, nullptr);
    ASSERT_NE(k87, nullptr);
    EXPECT_NE(k44, k87);
    EXPECT_EQ(ModernSigKindFor(1, 1), k44); // one shared instance per kind

    // None of these pairs has a kind. The pair 1 and 0x101 catches a lookup that narrows the type
    // to a byte, since 0x101 & 0xff is 1 and would then find ML-DSA-44.
    for (const auto& [version, type] : std::vector<std::pair<uint32_t, uint32_t>>{
             {1, 3}, {2, 1}, {0, 1}, {1, 0}, {2, 2}, {16, 16}, {0xffffffff, 1}, {1, 0x101}}) {
        EXPECT_EQ(ModernSigKindFor(version, type), nullptr) << version << " " << type;
    }

    // pk_sig is the length of a policy item, public key plus signature: 1312 + 2420 = 3732 for
    // ML-DSA-44 and 2592 + 4627 = 7219 for ML-DSA-87. That is also the largest stack item, so
    // max_item repeats the number.
    struct Sizes {
        const ModernSigKind* kind;
        size_t pk, sig, pk_sig, max_keys, max_item, seed, sk;
    };
    for (const Sizes& s : {Sizes{k44, 1312, 2420, 3732, 12, 3732, 32, 2560}, Sizes{k87, 2592, 4627, 7219, 12, 7219, 32, 4896}}) {
        EXPECT_EQ(s.kind->PubKeySize(), s.pk);
        EXPECT_EQ(s.kind->SigSize(), s.sig);
        EXPECT_EQ(s.kind->PubKeyPlusSigSize(), s.pk_sig);
        EXPECT_EQ(s.kind->MaxPolicyKeys(), s.max_keys);
        EXPECT_EQ(s.kind->MaxStackItemSize(), s.max_item);
        EXPECT_EQ(s.kind->SeedSize(), s.seed);
        EXPECT_EQ(s.kind->SecretKeySize(), s.sk);
    }
}

TEST(ModernSigTests, KindKeysAndSignaturesMatchKnownAnswers)
{
    const auto vectors = mldsa_test::Vectors("layer");
    // With an empty list the loop would pass without checking anything, so that counts as a
    // failure.
    ASSERT_FALSE(vectors.empty());
    // In each vector v[1] is the parameter set, v[2] the seed, v[3] the message, v[4] to v[6] the
    // digests of public key, secret key and signature, and v[7] the key hash in full. A set other
    // than 44 is taken as 87.
    for (const auto& v : vectors) {
        SCOPED_TRACE("ML-DSA-" + v[1] + " seed " + v[2]);
        const ModernSigKind& kind = v[1] == "44" ? Kind44() : Kind87();
        const auto seed = Hex(v[2]), msg = Hex(v[3]);
        std::vector<unsigned char> pubkey, secret, sig;
        ASSERT_TRUE(kind.KeyFromSeed(seed, pubkey, secret));
        ASSERT_EQ(pubkey.size(), kind.PubKeySize());
        ASSERT_EQ(secret.size(), kind.SecretKeySize());
        EXPECT_EQ(Digest(pubkey), v[4]);
        EXPECT_EQ(Digest(secret), v[5]);

        // Signing must use the given secret key (not the zero public-key area in front of it).
        ASSERT_TRUE(kind.Sign(secret, msg, sig));
        EXPECT_EQ(sig.size(), kind.SigSize());
        // A fixed expected digest works only because Sign gives the same signature each time for
        // the same secret and message.
        EXPECT_EQ(Digest(sig), v[6]);
        EXPECT_TRUE(kind.Verify(pubkey, sig, msg));
        std::vector<unsigned char> other = msg;
        // A single appended zero byte already makes a different message, so its length counts and
        // not only its leading bytes.
        other.push_back(0);
        EXPECT_FALSE(kind.Verify(pubkey, sig, other));

        uint256 hash;
        ASSERT_TRUE(kind.KeyHash(pubkey, hash));
        EXPECT_EQ(HashHex(hash), v[7]);
    }
}

TEST(ModernSigTests, KindRefusesWrongSizes)
{
    for (const ModernSigKind* kind : {&Kind44(), &Kind87()}) {
        const TestKey key = MakeKey(*kind, 7);
        const std::vector<unsigned char> msg(32, 0x55);
        std::vector<unsigned char> sig;
        // A real signature, so that the refusals below come down to the altered lengths alone.
        ASSERT_TRUE(kind->Sign(key.secret, msg, sig));

        // Seeds other than 32 bytes: false, outputs untouched.
        for (size_t len : {0, 31, 33}) {
            const std::vector<unsigned char> seed(len, 7);
            // Marker values of lengths no key has: if KeyFromSeed cleared, resized or wrote its
            // outputs before checking the seed length, the comparisons below would show it.
            std::vector<unsigned char> pk{1, 2}, sk{3};
            EXPECT_FALSE(kind->KeyFromSeed(seed, pk, sk)) << len;
            EXPECT_EQ(pk, (std::vector<unsigned char>{1, 2}));
            EXPECT_EQ(sk, (std::vector<unsigned char>{3}));
        }

        // A secret one byte short or long: false, signature_out untouched.
        for (const size_t len : {kind->SecretKeySize() - 1, kind->SecretKeySize() + 1, size_t{0}}) {
            std::vector<unsigned char> secret = key.secret;
            // Shrinking cuts the last byte off a real secret and growing appends a zero, so the
            // remaining bytes stay right and only the length is wrong. The third length leaves the
            // secret empty.
            secret.resize(len);
            std::vector<unsigned char> out{9, 9, 9};
            EXPECT_FALSE(kind->Sign(secret, msg, out)) << len;
            EXPECT_EQ(out, (std::vector<unsigned char>{9, 9, 9}));
        }

        // Keys and signatures of other lengths never verify or hash.
        std::vector<unsigned char> long_pk = key.pubkey, long_sig = sig;
        // The original bytes stay in front, so a check that read only the expected number of bytes
        // would accept the longer forms.
        long_pk.push_back(0);
        long_sig.push_back(0);
        const std::vector<unsigned char> short_pk(key.pubkey.begin(), key.pubkey.end() - 1);
        const std::vector<unsigned char> short_sig(sig.begin(), sig.end() - 1);
        EXPECT_FALSE(kind->Verify(long_pk, sig, msg));
        EXPECT_FALSE(kind->Verify(short_pk, sig, msg));
        EXPECT_FALSE(kind->Verify(key.pubkey, long_sig, msg));
        EXPECT_FALSE(kind->Verify(key.pubkey, short_sig, msg));
        // Both failing calls share this marker, and it must survive the two of them.
        uint256 out = Filled(0xee);
        EXPECT_FALSE(kind->KeyHash(short_pk, out));
        EXPECT_FALSE(kind->KeyHash(long_pk, out));
        EXPECT_EQ(out, Filled(0xee));
    }
    // A key of one kind is not a key of the other.
    const TestKey key44 = MakeKey(Kind44(), 7);
    uint256 out;
    // An ML-DSA-44 public key has 1312 bytes where ML-DSA-87 expects 2592, so the length alone
    // tells them apart.
    EXPECT_FALSE(Kind87().KeyHash(key44.pubkey, out));
}

TEST(ModernSigTests, SingleKeyScriptBytes)
{
    // All 32 bytes differ from one another, so a hash pushed in reversed order would not match.
    const uint256 h = uint256{std::span<const unsigned char>{Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")}};
    struct Case {
        uint32_t version, type;
        std::string tail;
    };
    // Small numbers become single opcodes: 1 to 16 are 0x50 plus the number, so 16 gives 60 and 3
    // gives 53, while 0 gives 00. The builder does not ask whether the pair has a kind: version 0
    // is built here, although SingleKeyMatcher expects OP_0 as version to be refused.
    for (const Case& c : {Case{1, 2, "5152bb"}, Case{1, 1, "5151bb"}, Case{16, 3, "6053bb"}, Case{0, 1, "0051bb"}}) {
        const CScript s = ModernSigScript(h, c.version, c.type);
        // One push byte, 32 hash bytes, then version, type and the final opcode: 1 + 32 + 3 = 36.
        EXPECT_EQ(s.size(), 36u);
        EXPECT_EQ(ScriptHex(s), "20" + HashHex(h) + c.tail);
    }
}

TEST(ModernSigTests, BuildersAbortOnNumbersAbove16)
{
    // The threadsafe style runs the death test in a freshly started process instead of a bare
    // fork, which matters when the test program has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint256 a = Filled(1), b = Filled(2);
    EXPECT_DEATH(ModernSigScript(a, 17, 1), "n >= 0 && n <= 16");
    // The largest 32-bit value must trip the same range check, whether it arrives there as
    // 4294967295 or as -1.
    EXPECT_DEATH(ModernSigScript(a, 1, 0xffffffff), "n >= 0 && n <= 16");
    const std::vector<uint256> hashes{a, b};
    // The hashes and m are valid here, so it is the type of 17 that ends the process. A bad m or a
    // bad hash list is treated differently: the builder then returns an empty optional.
    EXPECT_DEATH(ModernPolicyScript(1, hashes, 1, 17), "n >= 0 && n <= 16");
}

TEST(ModernSigTests, PolicyScriptBuilder)
{
    const uint256 a = Filled(0x11), b = Filled(0x22), c = Filled(0x33);
    // The layout is m, then each hash behind its push byte 20, then n, version, type and the
    // policy opcode. For 2-of-3 that is 52, three pushes, 53, 51, 51 and bc.
    const std::string expected = "52" "20" + FilledHex(0x11) + "20" + FilledHex(0x22) + "20" + FilledHex(0x33) + "535151bc";
    // One set of keys must give one script in whatever order the caller lists it, so the builder
    // sorts; the matcher in turn accepts only ascending hashes.
    for (const std::vector<uint256>& order : {std::vector{a, b, c}, std::vector{c, b, a}, std::vector{b, c, a}}) {
        const std::optional<CScript> s = ModernPolicyScript(2, order, 1, 1);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(ScriptHex(*s), expected);
        // One byte for m, 33 for each pushed hash and four for n, version, type and opcode: 1 + 99
        // + 4 = 104.
        EXPECT_EQ(s->size(), 1 + 33 * 3 + 4u);
    }
    // Hashes that differ only in a late byte: ascending means unsigned byte-wise from the first byte.
    std::vector<unsigned char> lo(32, 0x80), hi(32, 0x80);
    lo[31] = 0x01;
    // As a signed char 0xff would be -1 and sort before 0x01. The list below is given with hi
    // first, so a builder that compared signed bytes, or did not sort at all, would leave it in
    // the wrong order.
    hi[31] = 0xff;
    const std::vector<uint256> late{uint256{std::span<const unsigned char>{hi}}, uint256{std::span<const unsigned char>{lo}}};
    const std::optional<CScript> s = ModernPolicyScript(1, late, 1, 2);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(ScriptHex(*s), "51" "20" + HexStr(lo) + "20" + HexStr(hi) + "525152bc");

    // Twelve keys is the largest policy; 12-of-12 is allowed.
    std::vector<uint256> twelve;
    for (uint8_t i = 1; i <= 12; ++i) twelve.push_back(Filled(i));
    const std::optional<CScript> big = ModernPolicyScript(12, twelve, 1, 1);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->size(), 1 + 33 * 12 + 4u);
    // The script opens with m, and 12 is encoded as 0x50 + 12 = 0x5c.
    EXPECT_EQ((*big)[0], 0x5c);

    struct Bad {
        unsigned int m;
        std::vector<uint256> hashes;
        const char* why;
    };
    std::vector<uint256> thirteen = twelve;
    thirteen.push_back(Filled(13));
    // These inputs must give an empty optional rather than abort. In the row a, b, a the equal
    // hashes stand apart, and only sorting brings them together. 0x102 cut to a byte is 2, which
    // would pass as 2-of-2, so m has to be checked at full width.
    for (const Bad& bad : {Bad{0, {a, b}, "m = 0"}, Bad{3, {a, b}, "m > n"}, Bad{1, {}, "n = 0"}, Bad{0, {}, "nothing"},
                           Bad{1, thirteen, "n = 13"}, Bad{1, {a, b, a}, "repeated hash"}, Bad{1, {c, c}, "two equal"},
                           Bad{0x102, {a, b}, "m wraps a byte"}}) {
        EXPECT_FALSE(ModernPolicyScript(bad.m, bad.hashes, 1, 1).has_value()) << bad.why;
    }
}

TEST(ModernSigTests, SingleKeyMatcher)
{
    const std::string h = FilledHex(0xab);
    // In rows with match false the version, type and kind are fillers with no effect. A matching
    // row with a null kind is a script of the right form whose version and type belong to no kind.
    struct Case {
        std::string hex;
        bool match;
        uint32_t version, type;
        const ModernSigKind* kind;
        const char* what;
    };
    // A script has just one accepted encoding. 4c20 and 4d2000 push the same 32 bytes behind a
    // longer length prefix, and 0101 pushes the number 1 that the opcode 51 already expresses, so
    // all three are refused.
    const Case cases[] = {
        {"20" + h + "5151bb", true, 1, 1, &Kind44(), "ML-DSA-44"},
        {"20" + h + "5152bb", true, 1, 2, &Kind87(), "ML-DSA-87"},
        {"20" + h + "5153bb", true, 1, 3, nullptr, "unknown type"},
        {"20" + h + "5351bb", true, 3, 1, nullptr, "version 3"},
        {"20" + h + "6060bb", true, 16, 16, nullptr, "16/16"},
        {"20" + h + "5151bb00", false, 0, 0, nullptr, "extra byte"},
        {"4c20" + h + "5151bb", false, 0, 0, nullptr, "PUSHDATA1 hash"},
        {"4d2000" + h + "5151bb", false, 0, 0, nullptr, "PUSHDATA2 hash"},
        {"1f" + h.substr(2) + "5151bb", false, 0, 0, nullptr, "31-byte hash"},
        {"21" + h + "00" + "5151bb", false, 0, 0, nullptr, "33-byte push"},
        {"20" + h + "0051bb", false, 0, 0, nullptr, "OP_0 version"},
        {"20" + h + "4f51bb", false, 0, 0, nullptr, "OP_1NEGATE version"},
        {"20" + h + "510101bb", false, 0, 0, nullptr, "pushed type"},
        {"20" + h + "5100bb", false, 0, 0, nullptr, "OP_0 type"},
        {"20" + h + "5151bc", false, 0, 0, nullptr, "policy opcode"},
        {"20" + h + "5151", false, 0, 0, nullptr, "no opcode"},
        {"20" + h.substr(0, 62), false, 0, 0, nullptr, "truncated push"},
        {"", false, 0, 0, nullptr, "empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CScript script = ScriptFromHex(c.hex);
        const std::optional<ModernSigScriptInfo> info = MatchModernSigScript(script);
        ASSERT_EQ(info.has_value(), c.match);
        EXPECT_EQ(IsModernScript(script), c.match);
        EXPECT_EQ(IsKnownModernScript(script), c.match && c.kind != nullptr);
        // A refused script has no details to compare, and the assertion above has already tied
        // this to match being false.
        if (!info) continue;
        EXPECT_EQ(info->key_hash, Filled(0xab));
        EXPECT_EQ(info->version, c.version);
        EXPECT_EQ(info->type, c.type);
        EXPECT_EQ(info->kind, c.kind);
        // The two forms exclude each other; otherwise what ParseModernScript returns could depend
        // on which form it tries first.
        EXPECT_FALSE(MatchModernPolicyScript(script).has_value());
        const std::optional<ModernScript> parsed = ParseModernScript(script);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_TRUE(std::holds_alternative<ModernSigScriptInfo>(*parsed));
    }
    // What the builder makes, the matcher takes back.
    const CScript built = ModernSigScript(Filled(0x42), 1, 2);
    const auto info = MatchModernSigScript(built);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->key_hash, Filled(0x42));
    EXPECT_EQ(info->kind, &Kind87());
}

TEST(ModernSigTests, PolicyMatcher)
{
    const std::string h1 = "20" + FilledHex(1), h2 = "20" + FilledHex(2), h3 = "20" + FilledHex(3);
    std::string twelve, thirteen;
    // Hashes 1 to 12 collect in twelve and the last one alone in thirteen; the next line puts the
    // twelve in front of it. Fill bytes that count up are already ascending, as the matcher
    // demands.
    for (uint8_t i = 1; i <= 13; ++i) (i <= 12 ? twelve : thirteen) += "20" + FilledHex(i);
    thirteen = twelve + thirteen;
    struct Case {
        std::string hex;
        bool match;
        uint8_t m, n;
        uint32_t version, type;
        const ModernSigKind* kind;
        const char* what;
    };
    // Numbers are encoded as in the single-key form. In the two rows about n, 52 says 2 and 54
    // says 4 while three hashes are present: n must equal the number of hashes read. An unknown
    // version still matches, with a null kind, as long as the form is right.
    const Case cases[] = {
        {"52" + h1 + h2 + h3 + "535151bc", true, 2, 3, 1, 1, &Kind44(), "2-of-3 ML-DSA-44"},
        {"51" + h1 + "515152bc", true, 1, 1, 1, 2, &Kind87(), "1-of-1 ML-DSA-87"},
        {"53" + h1 + h2 + h3 + "535251bc", true, 3, 3, 2, 1, nullptr, "version 2"},
        {"5c" + twelve + "5c5151bc", true, 12, 12, 1, 1, &Kind44(), "12-of-12"},
        {"51" + thirteen + "5d5151bc", false, 0, 0, 0, 0, nullptr, "13 hashes"},
        {"5d" + twelve + "5c5151bc", false, 0, 0, 0, 0, nullptr, "m = 13"},
        {"52" + h1 + h2 + h3 + "525151bc", false, 0, 0, 0, 0, nullptr, "n below count"},
        {"52" + h1 + h2 + h3 + "545151bc", false, 0, 0, 0, 0, nullptr, "n above count"},
        {"54" + h1 + h2 + h3 + "535151bc", false, 0, 0, 0, 0, nullptr, "m > n"},
        {"52" + h1 + h3 + h2 + "535151bc", false, 0, 0, 0, 0, nullptr, "out of order"},
        {"52" + h1 + h1 + h2 + "535151bc", false, 0, 0, 0, 0, nullptr, "repeated hash"},
        {"00" + h1 + h2 + h3 + "535151bc", false, 0, 0, 0, 0, nullptr, "OP_0 as m"},
        {"4f" + h1 + "515151bc", false, 0, 0, 0, 0, nullptr, "OP_1NEGATE as m"},
        {"0102" + h1 + h2 + "525151bc", false, 0, 0, 0, 0, nullptr, "pushed m"},
        {"51" + h1 + "005151bc", false, 0, 0, 0, 0, nullptr, "OP_0 as n"},
        {"51" + h1 + "510051bc", false, 0, 0, 0, 0, nullptr, "OP_0 as version"},
        {"51" + h1 + "51514fbc", false, 0, 0, 0, 0, nullptr, "OP_1NEGATE as type"},
        {"51" + h1 + "515151bb", false, 0, 0, 0, 0, nullptr, "single-key opcode"},
        {"51" + h1 + "515151bc51", false, 0, 0, 0, 0, nullptr, "trailing byte"},
        {"51" + h1 + "5151", false, 0, 0, 0, 0, nullptr, "no opcode"},
        {"51" "4c20" + FilledHex(1) + "515151bc", false, 0, 0, 0, 0, nullptr, "PUSHDATA1 hash"},
        {"51515151bc", false, 0, 0, 0, 0, nullptr, "no hashes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CScript script = ScriptFromHex(c.hex);
        const std::optional<ModernPolicyScriptInfo> info = MatchModernPolicyScript(script);
        ASSERT_EQ(info.has_value(), c.match);
        EXPECT_EQ(IsModernScript(script), c.match);
        // The version 2 row is where the two answers part: modern by its form, yet not known,
        // because no kind exists for version 2 with type 1.
        EXPECT_EQ(IsKnownModernScript(script), c.match && c.kind != nullptr);
        if (!info) continue;
        EXPECT_EQ(info->m, c.m);
        EXPECT_EQ(info->n, c.n);
        ASSERT_EQ(info->key_hashes.size(), c.n);
        // The accepted rows use hashes 1, 2, 3 and so on, so the entry at index i must be filled
        // with i + 1. This shows that the order of the script is kept.
        for (size_t i = 0; i < info->key_hashes.size(); ++i) EXPECT_EQ(info->key_hashes[i], Filled(i + 1));
        EXPECT_EQ(info->version, c.version);
        EXPECT_EQ(info->type, c.type);
        EXPECT_EQ(info->kind, c.kind);
        const std::optional<ModernScript> parsed = ParseModernScript(script);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_TRUE(std::holds_alternative<ModernPolicyScriptInfo>(*parsed));
    }
}

TEST(ModernSigTests, SingleKeySpend)
{
    for (const ModernSigKind* kind : {&Kind44(), &Kind87()}) {
        // Both keys are of the same kind, so a refusal of the other key's material cannot come
        // from its lengths.
        const TestKey key = MakeKey(*kind, 0x21), other = MakeKey(*kind, 0x22);
        const std::vector<unsigned char> msg(32, 0xa5), msg2(32, 0xa6);
        std::vector<unsigned char> sig, other_sig;
        ASSERT_TRUE(kind->Sign(key.secret, msg, sig));
        ASSERT_TRUE(kind->Sign(other.secret, msg, other_sig));
        std::vector<unsigned char> flipped = sig;
        // Byte 100 lies inside both signature sizes, 2420 and 4627, so the length stays right and
        // only the content is wrong.
        flipped[100] ^= 0x01;

        using Items = std::vector<std::vector<unsigned char>>;
        struct Case {
            Items items;
            std::vector<unsigned char> msg;
            bool ok;
            const char* what;
        };
        // The stack is the public key, then the signature, and nothing else. other_sig is valid
        // for other.pubkey, so that row fails only because the public key does not hash to
        // key.hash; the row after it has the right key and fails on the signature instead.
        const Case cases[] = {
            {{key.pubkey, sig}, msg, true, "valid"},
            {{key.pubkey, sig}, msg2, false, "other message"},
            {{sig, key.pubkey}, msg, false, "wrong order"},
            {{key.pubkey, sig, {}}, msg, false, "three items"},
            {{key.pubkey}, msg, false, "one item"},
            {{key.pubkey, flipped}, msg, false, "flipped signature bit"},
            {{other.pubkey, other_sig}, msg, false, "valid signature of another key"},
            {{key.pubkey, other_sig}, msg, false, "another key's signature"},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(kind->VerifySingleKeySpend(key.hash, c.items, c.msg), c.ok) << c.what;
        }
    }
}

TEST(ModernSigTests, PolicySpendTruthTable)
{
    const ModernSigKind& kind = Kind44();
    std::vector<TestKey> keys{MakeKey(kind, 0x31), MakeKey(kind, 0x32), MakeKey(kind, 0x33)};
    // VerifyPolicySpend needs ascending hashes, and the order of the seeds says nothing about the
    // order of the key hashes. Sorting before hashes and items are made keeps index i the same key
    // in all three lists.
    std::sort(keys.begin(), keys.end(), [](const TestKey& a, const TestKey& b) { return a.hash < b.hash; });
    const std::vector<uint256> hashes{keys[0].hash, keys[1].hash, keys[2].hash};
    const std::vector<unsigned char> msg(32, 0x5a);

    // The policy item of each key: public key followed by its signature.
    std::vector<std::vector<unsigned char>> item(3);
    for (size_t i = 0; i < 3; ++i) {
        std::vector<unsigned char> sig;
        ASSERT_TRUE(kind.Sign(keys[i].secret, msg, sig));
        item[i] = keys[i].pubkey;
        item[i].insert(item[i].end(), sig.begin(), sig.end());
    }
    // An empty item stands for a key that does not sign; its position still has to be filled.
    const std::vector<unsigned char> E, garbage(5, 0x77);
    std::vector<unsigned char> bad_sig = item[2];
    // The item ends with the signature, so this changes the signature while the public key in
    // front still matches its hash.
    bad_sig.back() ^= 0x01;
    const std::vector<unsigned char> short_item(item[1].begin(), item[1].end() - 1);

    using Items = std::vector<std::vector<unsigned char>>;
    struct Case {
        // Signed and wide, so that the rows can pass a negative number and 0x102, whose low byte
        // is 2.
        int64_t m;
        Items items;
        bool ok;
        const char* what;
    };
    // The number of signatures must equal m exactly, so three valid ones fail for m = 2. A
    // non-empty item must verify: garbage in the middle refuses the spend even though items 0 and
    // 2 would satisfy m = 2 with an empty item there. Items are matched by position, so item 1 in
    // first place is checked against the hash of key 0 and fails.
    const Case cases[] = {
        {2, {item[0], E, item[2]}, true, "valid, empty, valid"},
        {2, {E, item[1], item[2]}, true, "empty, valid, valid"},
        {2, {item[0], item[1], E}, true, "valid, valid, empty"},
        {2, {item[0], item[1], item[2]}, false, "three valid signatures for m = 2"},
        {2, {item[0], E, E}, false, "one valid signature"},
        {2, {E, E, E}, false, "no signature"},
        {2, {item[0], garbage, item[2]}, false, "5 garbage bytes"},
        {2, {item[0], short_item, item[2]}, false, "item one byte short"},
        {2, {item[0], E, bad_sig}, false, "bad signature"},
        {2, {item[1], E, item[2]}, false, "valid item in another key's position"},
        {2, {item[0], item[2]}, false, "two items for three keys"},
        {2, {item[0], E, item[2], E}, false, "four items for three keys"},
        {3, {item[0], item[1], item[2]}, true, "3-of-3"},
        {1, {E, item[1], E}, true, "1-of-3"},
        {0, {E, E, E}, false, "m = 0"},
        {4, {item[0], item[1], item[2]}, false, "m > n"},
        {-1, {E, E, E}, false, "negative m"},
        {0x102, {item[0], item[1], E}, false, "m wrapping to 2 in a byte"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kind.VerifyPolicySpend(c.m, hashes, c.items, msg), c.ok) << c.what;
    }

    // The key hashes themselves must be strictly ascending.
    const std::vector<uint256> descending{hashes[2], hashes[1], hashes[0]};
    // item[0] stands where hashes[0] now is, so the signature fits its key and it is the order of
    // the hashes that gets refused.
    EXPECT_FALSE(kind.VerifyPolicySpend(1, descending, Items{E, E, item[0]}, msg));
    const std::vector<uint256> repeated{hashes[0], hashes[0], hashes[1]};
    // item[0] matches the first hash and m is 1, so only the repeat is wrong: strictly ascending
    // excludes equal neighbours.
    EXPECT_FALSE(kind.VerifyPolicySpend(1, repeated, Items{item[0], E, E}, msg));
    // The other kind does not accept these keys.
    EXPECT_FALSE(Kind87().VerifyPolicySpend(2, hashes, Items{item[0], E, item[2]}, msg));

    // Thirteen key hashes are refused before any item is read.
    std::vector<uint256> thirteen;
    for (uint8_t i = 1; i <= 13; ++i) thirteen.push_back(Filled(i));
    // Items(13) makes thirteen empty items, so the number of items agrees with the number of
    // hashes.
    EXPECT_FALSE(kind.VerifyPolicySpend(1, thirteen, Items(13), msg));
}
