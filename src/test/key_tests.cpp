// Private keys: DER export and import, deterministic ECDSA with low-R grinding, compact signatures,
// Schnorr signing with and without a tweak, ElligatorSwift and the transport's ECDH secret, child
// derivation and master keys, checked against vectors from independent implementations.

#include <key.h>

#include <crypto/hex_base.h>
#include <hash.h>
#include <pubkey.h>
#include <uint256.h>
#include <util/strencodings.h>
#include <test/util/secp256k1_vectors.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace key_tests {

namespace {

using namespace secp256k1_vectors;
using secp256k1_vectors::Bytes; // other files of a unity batch have a Bytes of their own

// Spans the key's own bytes, so the text is 66 digits for a compressed key and 130 for an
// uncompressed one.
std::string HexOf(const CPubKey& k) { return HexStr(std::span<const unsigned char>{k.begin(), k.end()}); }

// The check is an EXPECT because an ASSERT cannot be used in a function that returns a value. A
// secret out of range therefore records a failure, and the caller goes on with an invalid key.
CKey KeyFrom(const std::string& hex, bool compressed)
{
    CKey key;
    key.SetSecret(Hex(hex), compressed);
    EXPECT_TRUE(key.IsValid()) << hex;
    return key;
}

// The order n of the secp256k1 group. Valid secrets run from 1 to n - 1, so this is the lowest
// nonzero value that must be refused.
const std::string ORDER_HEX = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// The signing context is started once for the whole suite, not per test. A test that stops it has
// to start it again before it returns, since later tests and the suite's own teardown count on it.
class KeyTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }
};

} // namespace

TEST_F(KeyTest, SecretValidity)
{
    struct Case {
        std::string hex;
        bool valid;
    };
    // The rows sit on both edges of the valid range: 0 and 1 at the bottom, n - 1, n and n + 1 at
    // the top, then the largest 256-bit number.
    const Case cases[] = {
        {std::string(64, '0'), false},
        {std::string(63, '0') + "1", true},
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", true}, // n - 1
        {ORDER_HEX, false},
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142", false},
        {std::string(64, 'f'), false},
    };
    for (const auto& c : cases) {
        const Bytes b = Hex(c.hex);
        EXPECT_EQ(CKey::IsValidSecret(b), c.valid) << c.hex;
        CKey key;
        key.SetSecret(b, true);
        EXPECT_EQ(key.IsValid(), c.valid) << c.hex;
        // An invalid key reports size 0, so its begin and end must not be used as a 32-byte range.
        EXPECT_EQ(key.size(), c.valid ? 32u : 0u);
        if (c.valid) {
            EXPECT_EQ(Bytes(key.begin(), key.end()), b);
        }
    }
    // The bytes would be in range as a number; the length of 31 alone makes them no secret.
    EXPECT_FALSE(CKey::IsValidSecret(Bytes(31, 1)));

    // A rejected secret invalidates a key that was valid and keeps its flag.
    CKey key = KeyFrom(std::string(63, '0') + "7", false);
    // The call asks for the compressed form, yet the key was made uncompressed. The flag staying
    // false shows that a refused call does not take over its second argument.
    key.SetSecret(Bytes(32, 0), true);
    EXPECT_FALSE(key.IsValid());
    EXPECT_FALSE(key.IsCompressed());

    // Random keys are valid, distinct and carry the requested form.
    const CKey a = GenerateRandomKey(true);
    const CKey b = GenerateRandomKey(false);
    EXPECT_TRUE(a.IsValid() && a.IsCompressed());
    EXPECT_TRUE(b.IsValid() && !b.IsCompressed());
    EXPECT_FALSE(Bytes(a.begin(), a.end()) == Bytes(b.begin(), b.end()));
    EXPECT_EQ(a.GetPubKey().size(), 33u);
    EXPECT_EQ(b.GetPubKey().size(), 65u);
    EXPECT_TRUE(KeySanityCheck());
}

TEST_F(KeyTest, DerExportMatchesEncoder)
{
    // Columns used here: 1 is the secret, 2 the compressed flag, 3 the expected DER in hex.
    for (const auto& row : LoadVectors("der")) {
        const bool compressed = row[2] == "1";
        const CKey key = KeyFrom(row[1], compressed);
        const CPrivKey der = key.GetPrivKey();
        // The sizes follow from the headers checked below: 0xd3 = 211 bytes after a 3-byte header
        // make 214, and 0x0113 = 275 bytes after a 4-byte header make 279.
        EXPECT_EQ(der.size(), compressed ? CKey::COMPRESSED_SIZE : CKey::SIZE);
        EXPECT_EQ(HexStr(std::span<const unsigned char>{der.data(), der.size()}), row[3]);
        // Eight bytes reach the octet string's length in the compressed form (3081d3, 020101,
        // 0420). The longer outer header of the uncompressed form moves everything by one, so
        // there they end at the tag 04.
        EXPECT_EQ(HexStr(std::span<const unsigned char>{der.data(), 8}), compressed ? "3081d30201010420" : "3082011302010104");

        // The export loads back, with and without the public-key check.
        CKey back;
        // With false the loaded secret must reproduce the given public key; with true, further
        // down, that comparison is left out. Both paths have to give an equal key.
        ASSERT_TRUE(back.LoadDer(der, key.GetPubKey(), false));
        EXPECT_EQ(back, key);
        CKey skipped;
        ASSERT_TRUE(skipped.LoadDer(der, key.GetPubKey(), true));
        EXPECT_EQ(skipped, key);
    }
}

TEST_F(KeyTest, DerImportCases)
{
    // The secret starts with two zero bytes on purpose: the case with a short octet string drops
    // them and must still load the same key.
    const CKey key = KeyFrom("0000ffeeddccbbaa99887766554433221100ffeeddccbbaa9988776655443322", true);
    const CPubKey pub = key.GetPubKey();
    const auto der = [](const std::string& hex) {
        const Bytes b = Hex(hex);
        return CPrivKey(b.begin(), b.end());
    };
    const std::string secret = "0000ffeeddccbbaa99887766554433221100ffeeddccbbaa9988776655443322";
    struct Case {
        const char* name;
        std::string hex;
        bool ok;
    };
    // The outer length counts what follows it: version 3 bytes, octet string header 2, secret 32,
    // together 37 = 0x25. The short octet string has 30 = 0x1e bytes, giving 0x23, and is filled
    // up with zeros on the left. The trailing parameters add 4 bytes, giving 0x29.
    const Case cases[] = {
        {"minimal long form", "3081250201010420" + secret, true},
        {"two length bytes", "308200250201010420" + secret, true},
        {"trailing parameters ignored", "3081290201010420" + secret + "a0020500", true},
        {"short octet string, right-aligned", "308123020101041effeeddccbbaa99887766554433221100ffeeddccbbaa9988776655443322", true},
        {"short-form length", "30740201010420" + secret, false},
        {"three length bytes", "30830000250201010420" + secret, false},
        {"length past the end", "3081ff0201010420" + secret, false},
        {"not a sequence", "3181250201010420" + secret, false},
        {"version 2", "3081250201020420" + secret, false},
        {"not an octet string", "3081250201010320" + secret, false},
        {"octet string of 33", "3081260201010421" + secret + "00", false},
        {"octet string past the end", "3081250201010420" + secret.substr(0, 62), false},
        {"zero secret", "3081250201010420" + std::string(64, '0'), false},
        {"secret equal to n", "3081250201010420" + ORDER_HEX, false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        CKey loaded;
        EXPECT_EQ(loaded.LoadDer(der(c.hex), pub, false), c.ok) << c.name;
        // Each case loads into a fresh key, so a failed load must leave it invalid and not half
        // filled.
        EXPECT_EQ(loaded.IsValid(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(loaded, key) << c.name;
        }
    }

    // The skip flag accepts a key that does not match the public key; without it the load fails.
    const CPubKey other = KeyFrom(std::string(63, '0') + "2", true).GetPubKey();
    const CPrivKey good = key.GetPrivKey();
    CKey loaded;
    EXPECT_TRUE(loaded.LoadDer(good, other, true));
    EXPECT_TRUE(loaded.IsValid());
    CKey checked;
    EXPECT_FALSE(checked.LoadDer(good, other, false));
    // The compressed flag comes from the given public key.
    CKey uncompressed;
    // The same point in its 65-byte form. The DER was exported from a compressed key, so the flag
    // can be false afterwards only if it is taken from this argument.
    CPubKey pub65 = pub;
    ASSERT_TRUE(pub65.Decompress());
    ASSERT_TRUE(uncompressed.LoadDer(good, pub65, false));
    EXPECT_FALSE(uncompressed.IsCompressed());
}

TEST_F(KeyTest, VerifyPubKeyNeedsTheSameForm)
{
    // One secret in both forms. The public keys are the same curve point but differ as bytes, and
    // the check treats the other form as a mismatch.
    const CKey comp = KeyFrom("a46dc1f2df64bb09865699318ff99fc2ac8c7f6df88dcb4a78a38ffb3879adb7", true);
    const CKey uncomp = KeyFrom("a46dc1f2df64bb09865699318ff99fc2ac8c7f6df88dcb4a78a38ffb3879adb7", false);
    const CPubKey p33 = comp.GetPubKey();
    const CPubKey p65 = uncomp.GetPubKey();
    EXPECT_TRUE(comp.VerifyPubKey(p33));
    EXPECT_TRUE(uncomp.VerifyPubKey(p65));
    EXPECT_FALSE(comp.VerifyPubKey(p65));
    EXPECT_FALSE(uncomp.VerifyPubKey(p33));
    EXPECT_FALSE(comp.VerifyPubKey(KeyFrom(std::string(63, '0') + "3", true).GetPubKey()));
}

TEST_F(KeyTest, EcdsaSignaturesMatchIndependentSigner)
{
    // Columns: 1 secret, 2 hash, 3 compressed flag, 4 plain signature, 5 signature for test case
    // 1, 6 ground signature, 7 compact signature, 8 public key.
    for (const auto& row : LoadVectors("ecdsa")) {
        const bool compressed = row[3] == "1";
        const CKey key = KeyFrom(row[1], compressed);
        const uint256 hash = U256(row[2]);
        const CPubKey pub = key.GetPubKey();
        EXPECT_EQ(HexOf(pub), row[8]);

        std::vector<unsigned char> plain, tc1, ground, ground_again, compact;
        // The third argument turns on grinding for a low R, the fourth is the test case that
        // changes the nonce. The plain call with false and 0 gives the unmodified RFC 6979
        // signature.
        ASSERT_TRUE(key.Sign(hash, plain, false, 0));
        ASSERT_TRUE(key.Sign(hash, tc1, false, 1));
        ASSERT_TRUE(key.Sign(hash, ground, true, 0));
        ASSERT_TRUE(key.Sign(hash, ground_again, true, 0));
        ASSERT_TRUE(key.SignCompact(hash, compact));

        EXPECT_EQ(HexStr(plain), row[4]) << "plain RFC 6979";
        EXPECT_EQ(HexStr(tc1), row[5]) << "test case 1";
        EXPECT_NE(plain, tc1);
        EXPECT_EQ(HexStr(ground), row[6]) << "ground";
        // Grinding repeats signing with changed nonce input until R is low, but it takes no
        // randomness, so a second run must end at the same signature.
        EXPECT_EQ(ground, ground_again);
        // With low R and low S neither number needs a padding byte: 6 bytes of DER headers plus
        // two numbers of at most 32 bytes make at most 70.
        EXPECT_LE(ground.size(), 70u);
        // Byte 4 is the first byte of R, after 30, the total length, 02 and the length of R. At
        // 0x80 or above DER would need a zero byte in front.
        EXPECT_LT(ground[4], 0x80);
        EXPECT_EQ(HexStr(compact), row[7]) << "compact";
        // The first compact byte is 27 plus a recovery id from 0 to 3, plus 4 for a compressed
        // key. That gives 27 to 30 or 31 to 34.
        EXPECT_GE(compact[0], compressed ? 31 : 27);
        EXPECT_LE(compact[0], compressed ? 34 : 30);

        // The compact signature is left out because it is not DER; it is checked by recovery
        // below.
        for (const auto* sig : {&plain, &tc1, &ground}) {
            EXPECT_TRUE(pub.Verify(hash, *sig));
            EXPECT_TRUE(CPubKey::CheckLowS(*sig));
        }
        // Recovery must return the form as well as the point: the header byte tells whether to
        // produce 33 or 65 bytes, and the comparison covers both.
        CPubKey recovered;
        ASSERT_TRUE(recovered.RecoverCompact(hash, compact));
        EXPECT_EQ(recovered, pub);
    }

    // An invalid key signs nothing.
    const CKey none;
    std::vector<unsigned char> sig;
    EXPECT_FALSE(none.Sign(uint256::ONE, sig));
    EXPECT_FALSE(none.SignCompact(uint256::ONE, sig));
}

TEST_F(KeyTest, SignExpectingChecksAgainstTheGivenKeyOrItsOwn)
{
    const std::string secret = "a46dc1f2df64bb09865699318ff99fc2ac8c7f6df88dcb4a78a38ffb3879adb7";
    const CKey key = KeyFrom(secret, true);
    const CPubKey own = key.GetPubKey();
    // The same secret in the other form, for a key that matches as a point but not as bytes.
    const CPubKey own_uncompressed = KeyFrom(secret, false).GetPubKey();
    const CPubKey other = KeyFrom(std::string(63, '0') + "3", true).GetPubKey();
    const uint256 hash = Hash(std::string{"sign expecting"});
    std::vector<unsigned char> reference;
    // Signing is deterministic, so this one signature can stand as the expected result for all
    // cases below.
    ASSERT_TRUE(key.Sign(hash, reference));

    struct Case {
        const char* name;
        CPubKey expected;
    };
    // The expected key is no condition for success. Signing must succeed for another key, for the
    // other form and for an invalid empty key too, and a caller learns from the last argument
    // which key was used for verification.
    const Case cases[] = {
        {"its own public key", own},
        {"another key's", other},
        {"its own in the other form", own_uncompressed},
        {"no key at all", CPubKey{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> sig;
        CPubKey verified_with;
        ASSERT_TRUE(key.SignExpecting(hash, sig, c.expected, verified_with));
        // The same signature whatever was expected; the key it verified against is always the key's own.
        EXPECT_EQ(sig, reference);
        EXPECT_EQ(verified_with, own);
        EXPECT_TRUE(own.Verify(hash, sig));
    }

    const CKey none;
    std::vector<unsigned char> sig;
    CPubKey verified_with;
    // Here the expected key is valid and the signer is not, so a good expectation cannot make up
    // for a missing secret.
    EXPECT_FALSE(none.SignExpecting(hash, sig, own, verified_with));
}

TEST_F(KeyTest, SchnorrSignaturesMatchIndependentSigner)
{
    // Columns: 1 secret, 2 message, 3 auxiliary randomness, 4 merkle root or a dash, 5 signature,
    // 6 x-only key that must verify it.
    for (const auto& row : LoadVectors("schnorr")) {
        const CKey key = KeyFrom(row[1], true);
        const uint256 msg = U256(row[2]);
        const uint256 aux = U256(row[3]);
        // Three cases must be kept apart: a dash means no tweak and a null pointer, a zero root
        // means a tweak without a script tree, and any other root is hashed into the tweak.
        const bool tweaked = row[4] != "-";
        const uint256 root = tweaked ? U256(row[4]) : uint256{};
        const XOnlyPubKey signer(Hex(row[6]));

        unsigned char sig[64];
        ASSERT_TRUE(key.SignSchnorr(msg, sig, tweaked ? &root : nullptr, aux));
        EXPECT_EQ(HexStr(sig), row[5]);
        EXPECT_TRUE(signer.VerifySchnorr(msg, sig));

        // The keypair signs the same, and the signing key is the one the public tweak gives.
        const KeyPair kp = key.MakeKeyPair(tweaked ? &root : nullptr);
        ASSERT_TRUE(kp.IsValid());
        unsigned char sig2[64];
        ASSERT_TRUE(kp.SignSchnorr(msg, sig2, aux));
        EXPECT_EQ(Bytes(sig, sig + 64), Bytes(sig2, sig2 + 64));

        const XOnlyPubKey internal(key.GetPubKey());
        if (!tweaked) {
            EXPECT_EQ(internal, signer);
        } else if (root.IsNull()) {
            // On the private side the missing script tree is a pointer to zero, on the public side
            // a null pointer. Both must lead to the same output key.
            const auto t = internal.CreateTapTweak(nullptr);
            ASSERT_TRUE(t.has_value());
            EXPECT_EQ(t->first, signer);
        } else {
            const auto t = internal.CreateTapTweak(&root);
            ASSERT_TRUE(t.has_value());
            EXPECT_EQ(t->first, signer);
            // The second member of the result is the parity of the output key's y coordinate. The
            // x-only key does not carry it, so the check needs it as an argument.
            EXPECT_TRUE(signer.CheckTapTweak(internal, root, t->second));
        }
    }

    // An invalid key makes an empty keypair, which signs nothing and leaves a wiped output.
    const CKey none;
    // MakeKeyPair does not fail on an invalid key; the state passes into the keypair, and callers
    // see it through IsValid or a failed signature.
    const KeyPair empty = none.MakeKeyPair(nullptr);
    EXPECT_FALSE(empty.IsValid());
    unsigned char sig[64];
    std::memset(sig, 0x5A, sizeof(sig));
    EXPECT_FALSE(empty.SignSchnorr(uint256::ONE, sig, uint256{}));
    EXPECT_FALSE(none.SignSchnorr(uint256::ONE, sig, nullptr, uint256{}));
}

TEST_F(KeyTest, EllSwiftAndTransportSecret)
{
    // Columns: 1 our secret, 2 the peer's encoding, 3 our encoding, 4 whether we initiate, 5 the
    // expected shared secret.
    for (const auto& row : LoadVectors("ecdh")) {
        const CKey key = KeyFrom(row[1], true);
        const Bytes theirs = Hex(row[2]);
        const Bytes ours = Hex(row[3]);
        const bool initiating = row[4] == "1";
        // The peer's encoding comes first and our own second, whatever the role. The last argument
        // settles the order in which they are hashed.
        const ECDHSecret secret = key.ComputeVEP324ECDHSecret(EllSwiftPubKey(std::as_bytes(std::span{theirs})),
                                                              EllSwiftPubKey(std::as_bytes(std::span{ours})), initiating);
        EXPECT_EQ(HexStr(secret), row[5]);
    }

    // Both sides of a connection compute the same secret; each encoding decodes to its key.
    for (int i = 0; i < 4; ++i) {
        // The default form is compressed, which the comparisons with the decoded keys rely on.
        const CKey initiator = GenerateRandomKey();
        const CKey responder = GenerateRandomKey();
        std::array<std::byte, 32> ent_i, ent_r;
        for (size_t j = 0; j < 32; ++j) {
            // The two entropies have no byte value in common: over all rounds the first stays
            // within 0 to 34 and the second within 166 to 200.
            ent_i[j] = std::byte(j + i);
            ent_r[j] = std::byte(200 - j - i);
        }
        const EllSwiftPubKey ell_i = initiator.EllSwiftCreate(ent_i);
        const EllSwiftPubKey ell_r = responder.EllSwiftCreate(ent_r);
        EXPECT_EQ(ell_i.Decode(), initiator.GetPubKey());
        EXPECT_EQ(ell_r.Decode(), responder.GetPubKey());
        // Each side passes its own view, so the encodings are swapped between the two calls and
        // the role flag is opposite. Both differences together lead to one hash input.
        const ECDHSecret a = initiator.ComputeVEP324ECDHSecret(ell_r, ell_i, true);
        const ECDHSecret b = responder.ComputeVEP324ECDHSecret(ell_i, ell_r, false);
        EXPECT_EQ(a, b);
        // A side that gets its role wrong hashes the encodings in the other order.
        const ECDHSecret wrong = responder.ComputeVEP324ECDHSecret(ell_i, ell_r, true);
        EXPECT_NE(a, wrong);
        // Different entropy gives another encoding of the same key.
        ent_i[0] ^= std::byte{1};
        // One key has many encodings, so two encodings must not be compared to decide whether two
        // keys are equal; their decoded keys can be.
        const EllSwiftPubKey ell_i2 = initiator.EllSwiftCreate(ent_i);
        EXPECT_FALSE(ell_i2 == ell_i);
        EXPECT_EQ(ell_i2.Decode(), initiator.GetPubKey());
    }
}

TEST_F(KeyTest, ExtendedKeysMatchVectors)
{
    std::string seed_hex;
    // Carries the last key from row to row. The rows must therefore stand in chain order, with
    // each child directly after its parent and a row marked m at the start of a chain.
    CExtKey current;
    for (const auto& row : LoadVectors("extkey")) {
        const Bytes prv = Hex(row[3]);
        const Bytes pub = Hex(row[4]);
        if (row[2] == "m") {
            seed_hex = row[1];
            const Bytes seed = Hex(seed_hex);
            current.FromSeed(std::as_bytes(std::span{seed}));
        } else {
            // The expected key is decoded just for its child number. The child itself is derived
            // from the previous row's key, so an error in derivation cannot hide behind the
            // decoded data.
            CExtKey expected;
            expected.Decode(prv.data());
            CExtKey child;
            ASSERT_TRUE(current.Derive(child, expected.nChild)) << row[2];
            current = child;
        }
        ASSERT_TRUE(current.key.IsValid()) << row[2];
        // Private and public encodings have the same size, so the buffer serves first for one and
        // then for the other.
        unsigned char code[VEP32_EXTKEY_SIZE];
        current.Encode(code);
        EXPECT_EQ(Bytes(code, code + VEP32_EXTKEY_SIZE), prv) << row[2];
        const CExtPubKey xpub = current.ToExtPubKey();
        xpub.Encode(code);
        EXPECT_EQ(Bytes(code, code + VEP32_EXTKEY_SIZE), pub) << row[2];

        CExtKey decoded;
        decoded.Decode(prv.data());
        EXPECT_EQ(decoded, current) << row[2];
    }
}

TEST_F(KeyTest, ExtendedKeyEdgeCases)
{
    const Bytes seed = Hex("000102030405060708090a0b0c0d0e0f");
    CExtKey master;
    master.FromSeed(std::as_bytes(std::span{seed}));
    unsigned char code[VEP32_EXTKEY_SIZE];
    master.Encode(code);

    struct Case {
        const char* name;
        size_t pos;
        unsigned char value;
    };
    // Layout of the encoding: depth at 0, fingerprint at 1 to 4, child number at 5 to 8, chain
    // code at 9 to 40, a zero marker at 41, secret at 42 to 73. Depth is 0 here, so a nonzero
    // fingerprint or child number contradicts it.
    const Case bad[] = {
        {"marker byte not zero", 41, 0x01},
        {"master with child number", 8, 0x01},
        {"master with fingerprint", 4, 0x01},
    };
    for (const auto& c : bad) {
        // A fresh copy per case, so that a single changed byte is the reason for the refusal.
        Bytes b(code, code + VEP32_EXTKEY_SIZE);
        b[c.pos] = c.value;
        CExtKey k;
        k.Decode(b.data());
        EXPECT_FALSE(k.key.IsValid()) << c.name;
        EXPECT_FALSE(k.key.IsCompressed()) << c.name;
    }
    // A secret of zero or at n is no key.
    for (const std::string& secret : {std::string(64, '0'), ORDER_HEX}) {
        Bytes b(code, code + VEP32_EXTKEY_SIZE);
        const Bytes s = Hex(secret);
        // Offset 42 is just past the marker byte; the 32 bytes written there fill the encoding to
        // its end.
        std::copy(s.begin(), s.end(), b.begin() + 42);
        CExtKey k;
        k.Decode(b.data());
        EXPECT_FALSE(k.key.IsValid()) << secret;
    }

    // Depth limits.
    CExtKey deep = master;
    // Depth is one byte in the encoding. From 254 one more step reaches 255, and a step beyond
    // that would wrap to 0 and look like a master key, so it must fail.
    deep.nDepth = 254;
    CExtKey child;
    ASSERT_TRUE(deep.Derive(child, 0x80000001));
    EXPECT_EQ(child.nDepth, 255);
    CExtKey grandchild;
    EXPECT_FALSE(child.Derive(grandchild, 1));

    // Private and public derivation agree on non-hardened children; fingerprints name the parent.
    CExtKey priv_child;
    // Index 5 is below 0x80000000 and so not hardened; a hardened child needs the private key and
    // could not be compared this way.
    ASSERT_TRUE(master.Derive(priv_child, 5));
    CExtPubKey pub_child;
    ASSERT_TRUE(master.ToExtPubKey().Derive(pub_child, 5));
    EXPECT_EQ(priv_child.ToExtPubKey(), pub_child);
    const CKeyID parent_id = master.key.GetPubKey().GetID();
    // The fingerprint is the first 4 bytes of the parent's 20-byte key id.
    EXPECT_EQ(Bytes(priv_child.vchFingerprint, priv_child.vchFingerprint + 4), Bytes(parent_id.begin(), parent_id.begin() + 4));
}

TEST_F(KeyTest, KeyPairTweakWithZeroRoot)
{
    const CKey key = KeyFrom("7ddafbde1dde04f7a70c3691716832eeedebc9cf32c78043ef8d294edfe4e40e", true);
    const XOnlyPubKey internal(key.GetPubKey());
    const uint256 zero;
    const uint256 msg = uint256::ONE;
    unsigned char sig[64];

    // The pointer is not null although the root is zero, so the key is tweaked. The signature then
    // verifies under the tweaked key and must fail under the internal one.
    const KeyPair key_only = key.MakeKeyPair(&zero);
    ASSERT_TRUE(key_only.SignSchnorr(msg, sig, zero));
    EXPECT_TRUE(internal.CreateTapTweak(nullptr)->first.VerifySchnorr(msg, sig));
    EXPECT_FALSE(internal.VerifySchnorr(msg, sig));

    // A null pointer leaves the key as it is, which reverses the result: the internal key itself
    // verifies.
    const KeyPair untweaked = key.MakeKeyPair(nullptr);
    ASSERT_TRUE(untweaked.SignSchnorr(msg, sig, zero));
    EXPECT_TRUE(internal.VerifySchnorr(msg, sig));
}

TEST_F(KeyTest, ContextLifecycle)
{
    // Stopping twice is harmless, and a new context works like the first.
    ECC_Stop();
    ECC_Stop();
    {
        // The guard owns a context for this block and releases it at the end. It has to be gone
        // before the next start, since starting twice stops the process.
        SigningContextGuard guard;
        EXPECT_TRUE(KeySanityCheck());
    }
    // Restores what the suite setup provided; the tests that follow and the suite teardown expect
    // a running context.
    ECC_Start();
    EXPECT_TRUE(KeySanityCheck());
}

// Uses no fixture and so starts and stops the context itself. The statements expected to die run
// in a child process, which leaves the context of this process as it was.
TEST(KeyDeathTest, PreconditionsStopTheProcess)
{
    ECC_Start();
    const CKey none;
    EXPECT_DEATH((void)none.GetPubKey(), "");
    EXPECT_DEATH((void)none.GetPrivKey(), "");
    // A second signing context is a programming error.
    EXPECT_DEATH(ECC_Start(), "");
    const CKey uncompressed = GenerateRandomKey(false);
    CKey child;
    ChainCode cc;
    // Child derivation needs a compressed key. This one is valid otherwise, so its form is what
    // stops the call.
    EXPECT_DEATH((void)uncompressed.Derive(child, cc, 0, cc), "");
    ECC_Stop();
    // Key operations need the signing context.
    EXPECT_DEATH((void)CKey::IsValidSecret(Bytes(32, 1)), "");
}

} // namespace key_tests
