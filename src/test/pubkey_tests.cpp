// Public keys: encodings, loose DER signatures, recovery, x-only keys and tweaks, ElligatorSwift
// decoding and extended public keys, checked against vectors from independent implementations.

#include <pubkey.h>
#include <pubkey_tweak.h>

#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <random.h>
#include <uint256.h>
#include <util/strencodings.h>
#include <test/util/secp256k1_vectors.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace pubkey_tests {

namespace {

using namespace secp256k1_vectors;
using secp256k1_vectors::Bytes; // other files of a unity batch have a Bytes of their own

// The order n of the secp256k1 group, big-endian. OrderMinus walks it byte by byte, and the tweak
// tests use it as the smallest scalar that must be refused.
const Bytes GROUP_ORDER = Hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");

/** The r and s of a strict DER signature, each as 32 bytes. */
void SplitDer(const Bytes& der, Bytes& r, Bytes& s)
{
    // The results leave through reference parameters because the ASSERT macros only work in a
    // function returning void. A failed one ends this helper alone, so the caller would go on with
    // r and s still as it passed them.
    ASSERT_EQ(der[0], 0x30);
    // Skips the sequence tag and a one-byte length, which is enough because a signature of two
    // 32-byte numbers stays below 128 bytes.
    size_t pos = 2;
    ASSERT_EQ(der[pos], 0x02);
    const size_t rlen = der[pos + 1];
    // The content starts after the tag and length bytes, so both offsets carry the extra 2.
    Bytes rr(der.begin() + pos + 2, der.begin() + pos + 2 + rlen);
    pos += 2 + rlen;
    ASSERT_EQ(der[pos], 0x02);
    const size_t slen = der[pos + 1];
    Bytes ss(der.begin() + pos + 2, der.begin() + pos + 2 + slen);
    while (!rr.empty() && rr[0] == 0) rr.erase(rr.begin());
    while (!ss.empty() && ss[0] == 0) ss.erase(ss.begin());
    // Pads on the left to exactly 32 bytes after the zeros were stripped. A 33-byte R with a
    // leading sign byte shrinks to 32 and gets no padding, while a 31-byte R gets one zero. More
    // than 32 significant bytes would make the subtraction wrap, so the input must be a real
    // signature.
    r.assign(32 - rr.size(), 0);
    r.insert(r.end(), rr.begin(), rr.end());
    s.assign(32 - ss.size(), 0);
    s.insert(s.end(), ss.begin(), ss.end());
}

/** n - v for a 32-byte big-endian v below n. */
Bytes OrderMinus(const Bytes& v)
{
    // Schoolbook subtraction from the last byte to the first. For v = 1 the last byte is 0x41 - 1
    // = 0x40 and the rest of the order is unchanged, which gives n-1.
    Bytes out(32);
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        int d = GROUP_ORDER[i] - v[i] - borrow;
        borrow = d < 0;
        // Adding 256 brings a negative digit back into byte range, and the borrow pays for it in
        // the next higher byte: 0x41 - 0x42 = -1 becomes 0xff with borrow 1. With v below n no
        // borrow is left over at the end.
        out[i] = static_cast<unsigned char>(d + (borrow ? 256 : 0));
    }
    return out;
}

/** A DER integer of the given bytes with the minimal encoding. */
Bytes DerInt(Bytes v)
{
    while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
    // DER integers are signed, so a leading byte of 0x80 or more needs a zero in front to stay
    // positive: the single byte 80 becomes 02 02 00 80. The loop above keeps such a zero if it is
    // already there. The input must hold at least one byte.
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    Bytes out{0x02, static_cast<unsigned char>(v.size())};
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

// Wraps the body in a DER sequence with a one-byte length, so the body must stay below 128 bytes.
// The longest one built here is 71 bytes: 36 for a padded R and 35 for S.
Bytes Seq(const Bytes& body)
{
    Bytes out{0x30, static_cast<unsigned char>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Joins the parts in the order given, so a test can assemble a signature from well-formed and
// deliberately odd pieces.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes four 64-bit draws and stores each little-endian, so a deterministic context yields the
// same bytes on any platform and a failing case can be reproduced.
Bytes RandomBytes32(FastRandomContext& rng)
{
    Bytes out(32);
    for (size_t i = 0; i < out.size(); i += 8) WriteLE64(out.data() + i, rng.rand64());
    return out;
}

/** The library's own tweak addition, the result every faster route must reproduce. */
std::optional<CPubKey> LibraryTweakAdd(const CPubKey& key, const Bytes& tweak)
{
    // An empty result covers three cases: the key does not parse, the tweak is not below the group
    // order, or the sum is the point at infinity. The static context suffices because nothing here
    // signs.
    secp256k1_pubkey point;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, key.data(), key.size())) return std::nullopt;
    if (!secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &point, tweak.data())) return std::nullopt;
    unsigned char out[CPubKey::COMPRESSED_SIZE];
    // The length goes in as the capacity of the buffer and comes back as the number of bytes
    // written.
    size_t len = sizeof(out);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, out, &len, &point, SECP256K1_EC_COMPRESSED);
    // The result is compressed whatever the form of the input key, and the faster route is
    // compared against exactly that.
    return CPubKey{std::span<const unsigned char>{out, len}};
}

/** The library's x-only tweak addition, as taproot output keys were first made. */
std::optional<std::pair<XOnlyPubKey, bool>> LibraryTapTweak(const XOnlyPubKey& internal, const uint256& tweak)
{
    // An x-only key stands for the point with even y. The tweak is added to that point, and the
    // sum may have either parity, so the parity is returned beside the x coordinate.
    secp256k1_xonly_pubkey base;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &base, internal.data())) return std::nullopt;
    secp256k1_pubkey sum;
    if (!secp256k1_xonly_pubkey_tweak_add(secp256k1_context_static, &sum, &base, tweak.data())) return std::nullopt;
    secp256k1_xonly_pubkey out;
    int parity = -1;
    if (!secp256k1_xonly_pubkey_from_pubkey(secp256k1_context_static, &out, &parity, &sum)) return std::nullopt;
    std::pair<XOnlyPubKey, bool> ret;
    secp256k1_xonly_pubkey_serialize(secp256k1_context_static, ret.first.data(), &out);
    // True means that the sum has an odd y. Only the x coordinate is serialized, so this flag is
    // all that remains of y.
    ret.second = parity == 1;
    return ret;
}

/** A random point: random x coordinates until one is on the curve, with a random y parity. */
CPubKey RandomPoint(FastRandomContext& rng)
{
    // About half of all x coordinates belong to a curve point, so two attempts are expected on
    // average. Each attempt draws fresh bytes and a fresh parity, which keeps the result
    // reproducible for a deterministic context.
    while (true) {
        Bytes enc = RandomBytes32(rng);
        enc.insert(enc.begin(), rng.randbool() ? 0x03 : 0x02);
        const CPubKey key(enc);
        if (key.IsFullyValid()) return key;
    }
}

} // namespace

// Pairs each header byte with the length it promises, where 0 stands for a header that starts no
// key. Only the framing is tested: the filler makes y odd, so the 0x06 form cannot be a real
// point, yet IsValid must accept it.
TEST(PubKeyTest, SizeComesFromTheFirstByte)
{
    struct Case {
        unsigned char header;
        unsigned int size;
    };
    const Case cases[] = {{0x02, 33}, {0x03, 33}, {0x04, 65}, {0x06, 65}, {0x07, 65}, {0x00, 0}, {0x01, 0}, {0x05, 0}, {0x08, 0}, {0xFF, 0}};
    for (const auto& c : cases) {
        // Headers without a length still get 33 bytes, so the refusal comes from the header and
        // not from an empty input.
        Bytes full(c.size ? c.size : 33, 0x11);
        full[0] = c.header;
        const CPubKey key(full);
        EXPECT_EQ(key.size(), c.size) << int(c.header);
        EXPECT_EQ(key.IsValid(), c.size > 0) << int(c.header);
        EXPECT_EQ(key.IsCompressed(), c.size == 33) << int(c.header);
        // A length that disagrees with the first byte makes the key invalid.
        Bytes shortened(full.begin(), full.end() - 1);
        EXPECT_FALSE(CPubKey(shortened).IsValid()) << int(c.header);
    }
    EXPECT_FALSE(CPubKey().IsValid());
    EXPECT_FALSE(CPubKey(Bytes{}).IsValid());
}

// Full validity demands a point on the curve, not just a plausible header and length. The cases
// take the generator's coordinates and break one thing at a time, down to a y that is off by one.
TEST(PubKeyTest, FullValidityAndHybridForms)
{
    const std::string gx = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
    // The last byte, 0xb8, is even, which is why the 0x06 form below is accepted and the 0x07 form
    // is not.
    const std::string gy = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"; // even
    struct Case {
        std::string hex;
        bool valid;
    };
    const Case cases[] = {
        {"02" + gx, true},
        {"03" + gx, true},
        {"04" + gx + gy, true},
        {"06" + gx + gy, true},  // hybrid, parity matches
        {"07" + gx + gy, false}, // hybrid, parity disagrees with y
        {"05" + gx, false},
        {"02" + std::string(64, '0'), false}, // x = 0 is not on the curve
        {"04" + gx + "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CPubKey(Hex(c.hex)).IsFullyValid(), c.valid) << c.hex;
    }

    // Decompression gives the 65-byte form of the same point; an invalid key stays refused.
    CPubKey g(Hex("02" + gx));
    ASSERT_TRUE(g.Decompress());
    // Comparing the whole encoding shows that the header changed to 0x04 and that the even root
    // was chosen for header 0x02.
    EXPECT_EQ(HexStr(std::span<const unsigned char>{g.begin(), g.end()}), "04" + gx + gy);
    CPubKey bad(Hex("02" + std::string(64, '0')));
    EXPECT_FALSE(bad.Decompress());
    // A default-constructed key has no bytes to expand and must be refused like one that is off
    // the curve.
    CPubKey none;
    EXPECT_FALSE(none.Decompress());
}

// The hash covers the encoding as it stands, header included, so the compressed and uncompressed
// forms of one point have different ids.
TEST(PubKeyTest, KeyIdIsHash160OfTheEncoding)
{
    for (const auto& row : LoadVectors("ecdsa")) {
        const Bytes enc = Hex(row[8]);
        const CPubKey key(enc);
        EXPECT_EQ(key.GetID(), CKeyID(Hash160(enc)));
    }
    // The key id of the generator, compressed, is a published constant.
    const CPubKey g(Hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"));
    const CKeyID id = g.GetID();
    EXPECT_EQ(HexStr(std::span<const unsigned char>{id.begin(), id.end()}), "751e76e8199196d454941c45d1b3a323f1433bd6");
}

// Verify must tolerate signatures that strict DER forbids, and CheckLowS must read them the same
// way. Each variant below is built from the r and s of one good signature, so a failure points at
// the framing and not at the numbers.
TEST(PubKeyTest, VerifyAcceptsLooseEncodings)
{
    for (const auto& row : LoadVectors("ecdsa")) {
        const uint256 hash = U256(row[2]);
        const CPubKey key(Hex(row[8]));
        const Bytes der = Hex(row[4]);
        Bytes r, s;
        SplitDer(der, r, s);
        // If (r, s) verifies, so does (r, n-s). Verify therefore accepts the high form, and only
        // CheckLowS tells the two apart.
        const Bytes high_s = OrderMinus(s);
        // 0x81 announces one further length byte, and 0x21 is that length: a zero followed by the
        // 32 bytes of r.
        Bytes r_long{0x02, 0x81, 0x21, 0x00};
        r_long.insert(r_long.end(), r.begin(), r.end());
        Bytes wrong_len = der;
        // Claims 16 content bytes for a much longer body. The expected success shows that the
        // sequence length does not limit what is parsed.
        wrong_len[1] = 0x10;
        // 0x84 announces four length bytes, here with the value 1. They have to be stepped over
        // properly to find R, although the value itself is wrong.
        Bytes long_seq{0x30, 0x84, 0x00, 0x00, 0x00, 0x01};
        long_seq.insert(long_seq.end(), der.begin() + 2, der.end());
        // Length 0x22 is 34: two zeros and then r. Strict DER allows at most one zero, and only
        // before a byte with its top bit set.
        Bytes padded_r{0x02, 0x22, 0x00, 0x00};
        padded_r.insert(padded_r.end(), r.begin(), r.end());
        Bytes wrong_tag = der;
        wrong_tag[0] = 0x31;
        Bytes other_hash_sig = der;
        struct Case {
            const char* name;
            Bytes sig;
            bool verifies;
            bool low_s;
        };
        // The last case writes r without a sign byte. Where the top bit of r is set, strict DER
        // would read a negative number, but here the bytes count as unsigned.
        const std::vector<Case> cases = {
            {"strict", der, true, true},
            {"high S", Seq(Cat({DerInt(r), DerInt(high_s)})), true, false},
            {"wrong sequence length", wrong_len, true, true},
            {"long-form sequence length", long_seq, true, true},
            {"trailing bytes", Cat({der, Bytes{0xde, 0xad, 0xbe, 0xef}}), true, true},
            {"long-form R length", Seq(Cat({r_long, DerInt(s)})), true, true},
            {"superfluous zeros in R", Seq(Cat({padded_r, DerInt(s)})), true, true},
            {"unpadded negative R", Seq(Cat({Bytes{0x02, 0x20}, r, DerInt(s)})), true, true},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(key.Verify(hash, c.sig), c.verifies) << c.name;
            EXPECT_EQ(CPubKey::CheckLowS(c.sig), c.low_s) << c.name;
        }
        EXPECT_FALSE(key.Verify(hash, wrong_tag));
        EXPECT_FALSE(CPubKey::CheckLowS(wrong_tag));
        // A different message or a different key does not verify.
        uint256 other = hash;
        // One flipped bit in the hash is enough, since the signature is bound to the whole value.
        other.data()[0] ^= 1;
        EXPECT_FALSE(key.Verify(other, der));
        Bytes flipped = Hex(row[8]);
        // Swapping 0x02 and 0x03 keeps x and negates the point, which is a valid but different
        // key. An uncompressed header has no such twin, so those rows skip the check.
        flipped[0] = flipped[0] == 0x04 ? 0x04 : (flipped[0] ^ 1);
        if (flipped[0] != 0x04) {
            EXPECT_FALSE(CPubKey(flipped).Verify(hash, der));
        }
        // An invalid key verifies nothing.
        Bytes bad_header = Hex(row[8]);
        bad_header[0] = 0x05;
        EXPECT_FALSE(CPubKey(bad_header).Verify(hash, der));
    }
}

// Feeds hand-made byte strings to the parser to fix where it stops. Parsing and verifying are
// separate outcomes: several inputs parse although their numbers can never make a valid signature.
TEST(PubKeyTest, LaxDerFraming)
{
    const Bytes zero(64, 0);
    struct Case {
        std::string hex;
        bool parses;
    };
    // In the accepted case with four length bytes, 84 00 00 00 01 reduces to a length of 1, so R
    // is 01 and S follows. With 84 01 00 00 00 no leading zero can be dropped and the length is
    // refused.
    const Case cases[] = {
        {"3006020100020100", true},                          // zero R and S: parses, never verifies
        {"30000200020000", true},                            // zero-length R and S
        {"3000", false},                                     // no R tag
        {"", false},
        {"31060201000201 00", false},                        // not a sequence
        {"30060301000201 00", false},                        // wrong R tag
        {"3006020500", false},                               // R runs past the input
        {"300602010002", false},                             // S length missing
        {"30060284000000010102 0100", true},                 // four length bytes, three of them zero
        {"3006028401000000 01", false},                      // four significant length bytes
        {"3084", false},                                     // sequence length runs past the input
        {"3006022100" + std::string(64, 'f') + "020101", true}, // R above the order: overflow, all-zero signature
        {"3006022201" + std::string(66, '0') + "020101", true}, // 33 significant bytes: overflow
    };
    for (const auto& c : cases) {
        std::string hex;
        // The spaces only group the bytes for the reader and must go before the string is decoded.
        for (char ch : c.hex) {
            if (ch != ' ') hex += ch;
        }
        const Bytes in = Hex(hex);
        secp256k1_ecdsa_signature sig;
        // The output starts as non-zero junk, so the parse result cannot lean on a cleared
        // structure.
        std::memset(&sig, 0xAB, sizeof(sig));
        EXPECT_EQ(ParseLaxDerSignature(in, &sig), c.parses) << c.hex;
        // Whatever the outcome, nothing here verifies against any key.
        EXPECT_FALSE(CPubKey(Hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")).Verify(uint256{}, in)) << c.hex;
    }
    // Overflowing values leave exactly the all-zero signature.
    secp256k1_ecdsa_signature sig;
    // R is 32 bytes of 0xff, which is above the group order, while S is a harmless 1. The whole
    // signature is cleared, not just R, so the comparison covers all 64 bytes.
    ASSERT_TRUE(ParseLaxDerSignature(Hex("3006022100" + std::string(64, 'f') + "020101"), &sig));
    unsigned char compact[64];
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &sig);
    EXPECT_EQ(Bytes(compact, compact + 64), zero);
    // A small well-formed pair is copied right-aligned.
    ASSERT_TRUE(ParseLaxDerSignature(Hex("300802020102020203ff"), &sig));
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &sig);
    // R is 0102 and must end at byte 31, S is 03ff and must end at byte 63. Everything before them
    // in each half stays zero.
    Bytes expect(64, 0);
    expect[30] = 0x01;
    expect[31] = 0x02;
    expect[62] = 0x03;
    expect[63] = 0xff;
    EXPECT_EQ(Bytes(compact, compact + 64), expect);
}

// Recovers the key from a 65-byte signature, laid out as one header byte, 32 bytes of r and 32 of
// s, and compares it with the key that signed.
TEST(PubKeyTest, RecoverCompact)
{
    for (const auto& row : LoadVectors("ecdsa")) {
        const uint256 hash = U256(row[2]);
        const bool compressed = row[3] == "1";
        const Bytes compact = Hex(row[7]);
        ASSERT_EQ(compact.size(), 65u);
        // The header is 27 plus the recovery id, plus 4 for a compressed key, and the mask drops
        // that 4. Header 32 gives 5 & 3 = 1: id 1, compressed.
        const int recid = (compact[0] - 27) & 3;
        const CPubKey expected(Hex(row[8]));

        CPubKey got;
        ASSERT_TRUE(got.RecoverCompact(hash, compact));
        EXPECT_EQ(got, expected);
        EXPECT_EQ(got.IsCompressed(), compressed);

        // The header alone chooses the form: 31+id compressed, 27+id uncompressed.
        for (const bool comp : {true, false}) {
            Bytes sig = compact;
            // Keeps the recovery id and rewrites only the form, so both headers must lead to the
            // same point.
            sig[0] = static_cast<unsigned char>((comp ? 31 : 27) + recid);
            CPubKey k;
            ASSERT_TRUE(k.RecoverCompact(hash, sig));
            EXPECT_EQ(k.size(), comp ? 33u : 65u);
            // The two keys may be encoded differently, so copies of both are expanded to the
            // 65-byte form before they are compared.
            CPubKey a = k, b = expected;
            ASSERT_TRUE(a.Decompress());
            ASSERT_TRUE(b.Decompress());
            EXPECT_EQ(a, b);
        }
        // Another recovery id gives another key (or none).
        Bytes other = compact;
        // The id wraps from 3 to 0 and the compression flag stays, so a difference between the
        // keys comes from the point and not from the encoding.
        other[0] = static_cast<unsigned char>(27 + ((recid + 1) & 3) + (compressed ? 4 : 0));
        CPubKey k2;
        // Failure is a legitimate outcome: ids 2 and 3 take r + n as the x coordinate, which must
        // still lie below the field prime.
        if (k2.RecoverCompact(hash, other)) {
            EXPECT_NE(k2, expected);
        }
        // Wrong lengths are refused.
        CPubKey k3;
        EXPECT_FALSE(k3.RecoverCompact(hash, Bytes(compact.begin(), compact.end() - 1)));
        EXPECT_FALSE(k3.RecoverCompact(hash, Cat({compact, Bytes{0}})));
    }
    // r = 0 is not a signature.
    Bytes zero_r(65, 0);
    // The header asks for id 0 in compressed form and s is 1, so r = 0 is the only reason left to
    // refuse.
    zero_r[0] = 31;
    zero_r[64] = 1;
    CPubKey k;
    EXPECT_FALSE(k.RecoverCompact(uint256::ONE, zero_r));
}

// A key tweaked from its internal key must match the vector in both x and parity, and the check
// must accept that result with exactly the same inputs.
TEST(PubKeyTest, TaprootTweaks)
{
    for (const auto& row : LoadVectors("taptweak")) {
        const XOnlyPubKey internal(Hex(row[1]));
        ASSERT_TRUE(internal.IsFullyValid());
        // A dash in the vector marks an output without a script tree. That is a null root, not a
        // root of zeros.
        const bool has_root = row[2] != "-";
        const uint256 root = has_root ? U256(row[2]) : uint256{};
        const XOnlyPubKey tweaked(Hex(row[3]));
        const bool parity = row[4] == "1";

        const auto made = internal.CreateTapTweak(has_root ? &root : nullptr);
        ASSERT_TRUE(made.has_value());
        EXPECT_EQ(made->first, tweaked);
        EXPECT_EQ(made->second, parity);

        if (has_root) {
            EXPECT_TRUE(tweaked.CheckTapTweak(internal, root, parity));
            // The parity belongs to the commitment, so the right x with the wrong parity must
            // fail.
            EXPECT_FALSE(tweaked.CheckTapTweak(internal, root, !parity));
        } else {
            // A zero root is hashed by the check, so it does not describe the key-only tweak.
            EXPECT_FALSE(tweaked.CheckTapTweak(internal, uint256{}, parity));
            const auto zero_root = uint256{};
            // Passing a pointer to a zero root hashes 32 more bytes than passing null. The tweak
            // differs, and so does the output key.
            const auto with_zero = internal.CreateTapTweak(&zero_root);
            ASSERT_TRUE(with_zero.has_value());
            EXPECT_NE(with_zero->first, tweaked);
            EXPECT_TRUE(with_zero->first.CheckTapTweak(internal, zero_root, with_zero->second));
        }
    }
    // Keys that are not on the curve give no tweak and fail the check.
    const XOnlyPubKey bad(Bytes(32, 0));
    EXPECT_FALSE(bad.IsFullyValid());
    EXPECT_FALSE(bad.CreateTapTweak(nullptr).has_value());
    const XOnlyPubKey good(Hex("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"));
    // Here the output key is a good point and the internal key is not, so the check must fail on
    // its second key.
    EXPECT_FALSE(good.CheckTapTweak(bad, uint256{}, false));
}

// Runs the special cases of point addition through both routes, which must agree on when there is
// a result and on its value. Adding G to itself is here because a doubling cannot use the ordinary
// addition formula.
TEST(PubKeyTest, TweakAdditionEdgesMatchTheLibrary)
{
    const CPubKey g(Hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"));
    CPubKey g_uncompressed = g;
    ASSERT_TRUE(g_uncompressed.Decompress());
    const Bytes one = Hex("0000000000000000000000000000000000000000000000000000000000000001");
    struct Case {
        const char* name;
        CPubKey key;
        Bytes tweak;
        bool ok;
    };
    // OrderMinus(one) is n-1, and (n-1)G is the negative of G, so that sum is the point at
    // infinity, which has no encoding. The tweak n is refused as out of range, although it is zero
    // modulo n.
    const Case cases[] = {
        {"zero tweak gives the key", g, Bytes(32, 0), true},
        {"G + G", g, one, true},
        {"uncompressed input, compressed result", g_uncompressed, one, true},
        {"G + (n-1)G is infinite", g, OrderMinus(one), false},
        {"tweak equal to the order", g, GROUP_ORDER, false},
        {"tweak above the order", g, Bytes(32, 0xff), false},
        {"key off the curve", CPubKey(Hex("02" + std::string(64, '0'))), one, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fast = AddTweakTimesGenerator(c.key, std::span<const unsigned char, 32>{c.tweak.data(), 32});
        const auto library = LibraryTweakAdd(c.key, c.tweak);
        // Fatal on purpose: the comparison below dereferences both results, which needs a value in
        // each.
        ASSERT_EQ(fast.has_value(), c.ok);
        ASSERT_EQ(library.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*fast, *library);
        }
    }
    // The temporary vector lives until the end of the full expression, so the span into it stays
    // valid throughout the call.
    EXPECT_EQ(*AddTweakTimesGenerator(g, std::span<const unsigned char, 32>{Bytes(32, 0).data(), 32}), g);
}

// Compares the fast addition with the library on 300 reproducible inputs, then repeats the
// comparison one level up, for taproot outputs and for child keys.
TEST(PubKeyTest, TweakAdditionMatchesTheLibraryOnRandomInput)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (int i = 0; i < 300; ++i) {
        const CPubKey key = RandomPoint(rng);
        const Bytes tweak = RandomBytes32(rng);
        const auto fast = AddTweakTimesGenerator(key, std::span<const unsigned char, 32>{tweak.data(), 32});
        const auto library = LibraryTweakAdd(key, tweak);
        ASSERT_TRUE(library.has_value());
        ASSERT_TRUE(fast.has_value());
        EXPECT_EQ(*fast, *library) << HexStr(std::span<const unsigned char>{key.begin(), key.end()}) << " + " << HexStr(tweak);

        // Child derivation and taproot output keys go the same way.
        const XOnlyPubKey internal{key};
        const uint256 root{std::span<const unsigned char>{RandomBytes32(rng)}};
        // The cast gives both list elements one pointer type. A bare nullptr next to &root would
        // leave the type of the loop's list undeducible.
        for (const uint256* merkle_root : {static_cast<const uint256*>(nullptr), &root}) {
            const auto made = internal.CreateTapTweak(merkle_root);
            const auto expected = LibraryTapTweak(internal, internal.ComputeTapTweakHash(merkle_root));
            ASSERT_TRUE(made.has_value());
            ASSERT_TRUE(expected.has_value());
            EXPECT_EQ(made->first, expected->first);
            EXPECT_EQ(made->second, expected->second);
            // The check always hashes a root, so it must succeed when the key was made with this
            // root and fail when it was made without one.
            EXPECT_TRUE(made->first.CheckTapTweak(internal, root, made->second) == (merkle_root != nullptr));
        }
        ChainCode cc{std::span<const unsigned char>{RandomBytes32(rng)}};
        // Clearing the top bit keeps the index in the non-hardened range, the only one a public
        // key can derive.
        const uint32_t index = rng.rand32() & 0x7fffffff;
        unsigned char hash[64];
        // The header byte and the 32 bytes of x are passed separately. Of the 64 bytes of output,
        // the first half is the tweak and the second half the child's chain code, as the two
        // comparisons below require.
        ChildKeyHash(cc, index, key[0], key.data() + 1, hash);
        CPubKey child;
        ChainCode child_cc;
        ASSERT_TRUE(key.Derive(child, child_cc, index, cc));
        EXPECT_EQ(child, *LibraryTweakAdd(key, Bytes(hash, hash + 32)));
        EXPECT_EQ(Bytes(child_cc.begin(), child_cc.end()), Bytes(hash + 32, hash + 64));
    }
}

// An x-only key does not say which parity its owner's full key had, so a lookup by key id needs
// both candidates, with the even one first.
TEST(PubKeyTest, XOnlyKeyIdsAndEvenKey)
{
    const Bytes x = Hex("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    const XOnlyPubKey key(x);
    const auto ids = key.CandidateKeyIds();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], CKeyID(Hash160(Cat({Bytes{0x02}, x}))));
    EXPECT_EQ(ids[1], CKeyID(Hash160(Cat({Bytes{0x03}, x}))));
    const CPubKey even = key.EvenCompressedPubKey();
    EXPECT_EQ(Bytes(even.begin(), even.end()), Cat({Bytes{0x02}, x}));
    // Dropping the header again must give back the same 32 bytes.
    EXPECT_EQ(XOnlyPubKey(even), key);
}

TEST(PubKeyTest, VerifySchnorr)
{
    for (const auto& row : LoadVectors("schnorr")) {
        const uint256 msg = U256(row[2]);
        const Bytes sig = Hex(row[5]);
        const XOnlyPubKey key(Hex(row[6]));
        EXPECT_TRUE(key.VerifySchnorr(msg, sig));
        // These are the first and last bytes of each 32-byte half of the signature, so damage to
        // either half is covered at both ends.
        for (const size_t pos : {0u, 31u, 32u, 63u}) {
            Bytes bad = sig;
            bad[pos] ^= 0x01;
            EXPECT_FALSE(key.VerifySchnorr(msg, bad)) << pos;
        }
        uint256 other = msg;
        other.data()[31] ^= 0x80;
        EXPECT_FALSE(key.VerifySchnorr(other, sig));
        EXPECT_FALSE(XOnlyPubKey(Bytes(32, 0)).VerifySchnorr(msg, sig));
    }
}

// Decodes each encoding to a point and compares the compressed form, header included, so a wrong
// choice of y parity would show too.
TEST(PubKeyTest, EllSwiftDecode)
{
    for (const auto& row : LoadVectors("ellswift")) {
        const Bytes enc = Hex(row[1]);
        const EllSwiftPubKey ell(std::as_bytes(std::span{enc}));
        const CPubKey key = ell.Decode();
        EXPECT_TRUE(key.IsFullyValid());
        EXPECT_EQ(HexStr(std::span<const unsigned char>{key.begin(), key.end()}), row[2]) << row[1];
    }
}

// Checks that decoding and encoding are inverse on the vectors, with and without a version, and
// that malformed input leaves an invalid key. Decode returns nothing, so the validity of the key
// is how failure is seen.
TEST(PubKeyTest, ExtendedPublicKeyEncoding)
{
    for (const auto& row : LoadVectors("extkey")) {
        const Bytes code = Hex(row[4]);
        ASSERT_EQ(code.size(), VEP32_EXTKEY_SIZE);
        CExtPubKey xpub;
        xpub.Decode(code.data());
        ASSERT_TRUE(xpub.pubkey.IsFullyValid()) << row[2];
        unsigned char again[VEP32_EXTKEY_SIZE];
        xpub.Encode(again);
        EXPECT_EQ(Bytes(again, again + VEP32_EXTKEY_SIZE), code);

        // The versioned form carries the version through.
        unsigned char versioned[VEP32_EXTKEY_WITH_VERSION_SIZE];
        const unsigned char version[4] = {0x04, 0x88, 0xB2, 0x1E};
        // The plain form has no version bytes, so the field is filled by hand before the versioned
        // encoding.
        std::memcpy(xpub.version, version, 4);
        xpub.EncodeWithVersion(versioned);
        EXPECT_EQ(Bytes(versioned, versioned + 4), Bytes(version, version + 4));
        CExtPubKey back;
        back.DecodeWithVersion(versioned);
        EXPECT_EQ(back, xpub);
        EXPECT_EQ(Bytes(back.version, back.version + 4), Bytes(version, version + 4));
    }

    // The first row is a master key, with depth, parent fingerprint and child number all zero.
    // That makes it the base for the inconsistent variants below.
    const Bytes master = Hex(LoadVectors("extkey")[0][4]);
    struct Case {
        const char* name;
        size_t pos;
        unsigned char value;
    };
    // The positions follow the layout of the encoding: depth at 0, parent fingerprint at 1 to 4,
    // child number at 5 to 8, chain code at 9 to 40, key header at 41 and x from 42. A master key
    // has no parent, so a fingerprint or child number contradicts depth 0.
    const Case bad[] = {
        {"uncompressed header", 41, 0x04},
        {"no header", 41, 0x00},
        {"master with child number", 8, 0x01},
        {"master with fingerprint", 4, 0x01},
        {"master with fingerprint first byte", 1, 0x01},
    };
    for (const auto& c : bad) {
        Bytes code = master;
        // Changes one byte of a good encoding, so the refusal can only come from that field.
        code[c.pos] = c.value;
        CExtPubKey xpub;
        xpub.Decode(code.data());
        EXPECT_FALSE(xpub.pubkey.IsValid()) << c.name;
    }
    // A point that is not on the curve.
    Bytes off_curve = master;
    // Clears x and keeps the header, so the framing is still right and only the curve check can
    // fail.
    std::fill(off_curve.begin() + 42, off_curve.end(), 0);
    CExtPubKey xpub;
    xpub.Decode(off_curve.data());
    EXPECT_FALSE(xpub.pubkey.IsValid());
}

// Treats neighbouring rows as parent and child and derives the child from the parent's public data
// alone.
TEST(PubKeyTest, PublicDerivationMatchesVectors)
{
    const auto rows = LoadVectors("extkey");
    size_t checked = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        // A different name in this column starts another chain, whose first key is not a child of
        // the row before it.
        if (rows[i][1] != rows[i - 1][1]) continue;
        CExtPubKey parent, expected;
        parent.Decode(Hex(rows[i - 1][4]).data());
        expected.Decode(Hex(rows[i][4]).data());
        // Indices from 0x80000000 up are hardened and need the private key, so no public
        // derivation exists for those rows.
        if (expected.nChild >= 0x80000000) continue;
        CExtPubKey child;
        ASSERT_TRUE(parent.Derive(child, expected.nChild)) << rows[i][2];
        EXPECT_EQ(child, expected) << rows[i][2];
        ++checked;
    }
    // Guards against a vector file in which every row is skipped and the loop proves nothing.
    EXPECT_GE(checked, 3u);

    CExtPubKey parent;
    parent.Decode(Hex(rows[0][4]).data());
    // The depth is stored in one byte. From 254 one more step reaches 255, and the step after that
    // must be refused instead of wrapping to 0.
    parent.nDepth = 254;
    CExtPubKey child;
    ASSERT_TRUE(parent.Derive(child, 7));
    EXPECT_EQ(child.nDepth, 255);
    CExtPubKey grandchild;
    EXPECT_FALSE(child.Derive(grandchild, 7));
}

// A hardened index and an uncompressed parent are caller errors that end the process, not failures
// reported by a return value. EXPECT_DEATH runs each call in a child process, so the test itself
// carries on.
TEST(PubKeyDeathTest, DerivePreconditions)
{
    CExtPubKey xpub;
    xpub.Decode(Hex(LoadVectors("extkey")[0][4]).data());
    CPubKey child;
    ChainCode cc;
    EXPECT_DEATH((void)xpub.pubkey.Derive(child, cc, 0x80000000, xpub.chaincode), "");
    CPubKey uncompressed = xpub.pubkey;
    ASSERT_TRUE(uncompressed.Decompress());
    EXPECT_DEATH((void)uncompressed.Derive(child, cc, 0, xpub.chaincode), "");
}

} // namespace pubkey_tests
