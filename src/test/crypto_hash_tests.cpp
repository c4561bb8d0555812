/*
 * Checks the hash functions, HMAC and HKDF against fixed digests, and checks that the way input is
 * cut into writes does not change the result. Small builders turn text, hex or a formula into byte
 * vectors, helpers hash these and return hex, and the tests compare that hex with literals.
 * CSHA512, CSHA1 and CRIPEMD160 share one templated checker, while SHA3-256 and BLAKE2b have
 * helpers of their own because their interfaces differ. The multi-lane BLAKE2b tests switch a
 * process-wide choice of routine through a scope object, so that object must outlive the calls it
 * is meant to affect. Two tests read blake2b_kat.txt from TW_TEST_DATA_DIR and fail if it is
 * absent or does not yield 512 answers.
 */
#include <crypto/blake2b.h>
#include <crypto/hex_base.h>
#include <crypto/hkdf_sha256_32.h>
#include <crypto/hmac_sha256.h>
#include <crypto/hmac_sha512.h>
#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha256.h>
#include <crypto/sha3.h>
#include <crypto/sha512.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Takes two digits per byte, high half first, so "1f" becomes 1 * 16 + 15 = 31. The bound i + 1 <
// size drops a lone last digit instead of reading past the end.
std::vector<unsigned char> FromHex(const std::string& hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
    }
    return out;
}

std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Deterministic filler: 3, 10, 17, ... with wrap-around at 256, so index 36 gives 255 and index 37
// gives 6. As 7 is odd, the bytes repeat only after 256 positions. A shorter pattern is a prefix
// of a longer one. Many expected digests below depend on this exact formula, so changing it
// invalidates them.
std::vector<unsigned char> Pattern(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 3);
    return v;
}

// The names give the length in bits: 56 and 112 bytes. With a 64-byte block and an 8-byte length
// field, 56 bytes leave no room for the padding, which forces a second block; 112 bytes do the
// same for SHA-512, with its 128-byte block and 16-byte length field.
const std::string MSG448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string MSG896 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// The pointer-and-length hashers share one shape; these adaptors let one set of tests serve all.
template <typename H>
std::string Digest(const std::vector<unsigned char>& msg)
{
    unsigned char out[H::OUTPUT_SIZE];
    // Write hands back the hasher, so the temporary can be fed and finalized in one expression and
    // is gone at its end.
    H().Write(msg.data(), msg.size()).Finalize(out);
    return HexStr(out);
}

// Feeds the message in random pieces of 0 to max_piece bytes, so empty writes are exercised too.
// max_piece must be at least 1: with 0 every piece would be empty and the loop would not end. The
// generator is taken by reference, so successive calls cut the message differently.
template <typename H>
std::string DigestSplit(const std::vector<unsigned char>& msg, std::mt19937& rng, size_t max_piece)
{
    H h;
    size_t pos = 0;
    while (pos < msg.size()) {
        // The minimum trims the last piece so that pos lands exactly on the message size.
        const size_t n = std::min<size_t>(msg.size() - pos, rng() % (max_piece + 1));
        h.Write(msg.data() + pos, n);
        pos += n;
    }
    unsigned char out[H::OUTPUT_SIZE];
    h.Finalize(out);
    return HexStr(out);
}

/** Hash of the concatenated digests of every prefix 0..299 of Pattern(1000), with H itself. */
template <typename H>
std::string PrefixChain()
{
    // One expected value covers 300 message lengths, since a wrong digest at any of them changes
    // the chain. Lengths 0 to 299 pass all the padding boundaries of 64-byte and 128-byte blocks,
    // such as 55/56 and 111/112. The chain hasher is itself tested by 300 short writes, 6000 bytes
    // in the case of a 20-byte digest.
    const auto pat = Pattern(1000);
    H chain;
    for (size_t len = 0; len < 300; ++len) {
        unsigned char d[H::OUTPUT_SIZE];
        H().Write(pat.data(), len).Finalize(d);
        chain.Write(d, sizeof(d));
    }
    unsigned char out[H::OUTPUT_SIZE];
    chain.Finalize(out);
    return HexStr(out);
}

// One message with its expected digest in lower-case hex. The pointer is compared with a
// std::string, so the text is compared and not the address.
struct Vector {
    std::vector<unsigned char> msg;
    const char* digest;
};

// The list needs at least two entries, because entry 1 is hashed again after the reset below.
// chain is the expected PrefixChain result and full1000 the digest of Pattern(1000).
template <typename H>
void CheckFamily(const std::vector<Vector>& vectors, const char* chain, const char* full1000)
{
    for (const auto& v : vectors) EXPECT_EQ(Digest<H>(v.msg), v.digest) << "length " << v.msg.size();
    EXPECT_EQ(PrefixChain<H>(), chain);
    // Any split of the input gives the digest of one write.
    const auto pat = Pattern(1000);
    // A fixed seed makes the cuts the same in every run, so a failing round number can be
    // reproduced.
    std::mt19937 rng(1234);
    for (int round = 0; round < 100; ++round) {
        // The first 50 rounds use pieces of at most 40 bytes, smaller than a block, so a block is
        // filled over several writes. The other 50 allow up to 300 bytes, so one write can finish
        // a buffered block, process whole ones and leave a remainder.
        ASSERT_EQ(DigestSplit<H>(pat, rng, round < 50 ? 40 : 300), full1000) << "round " << round;
    }
    // Reset after Finalize behaves as a new hasher.
    H h;
    unsigned char out[H::OUTPUT_SIZE];
    // 77 bytes are not a multiple of either block size, so the hasher holds a partial block and a
    // non-zero byte count before the reset. If either survived Reset, the next digest would
    // differ.
    h.Write(pat.data(), 77).Finalize(out);
    h.Reset().Write(vectors[1].msg.data(), vectors[1].msg.size()).Finalize(out);
    EXPECT_EQ(HexStr(out), vectors[1].digest);
}
} // namespace

TEST(Sha512, PublishedVectorsSplitsAndReset)
{
    // The million-byte message is 7812 full blocks of 128 bytes plus 64 bytes, which exercises the
    // long run over whole blocks as well as the padding.
    CheckFamily<CSHA512>(
        {
            {Bytes(""), "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
            {Bytes("abc"), "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
            {Bytes(MSG448), "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
            {Bytes(MSG896), "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
            // 111 bytes: padding is one 0x80 byte; 112 bytes: a second block.
            {Bytes(std::string(111, 'a')), "fa9121c7b32b9e01733d034cfc78cbf67f926c7ed83e82200ef86818196921760b4beff48404df811b953828274461673c68d04e297b0eb7b2b4d60fc6b566a2"},
            {Bytes(std::string(112, 'a')), "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32bd05f0f1ba33e568b88fd2d970929b719ecbb152f58f130a407c8830604b70ca"},
            {Bytes(std::string(1000000, 'a')), "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
        },
        "ef606bab51d67f7cb5a90635c7fcde9f432e07fcdf712be07573dfce3f71136c5e01c111214f5e2038133624ee53638b903fa4383bcee60d1b5aa63a5aac7c77",
        "00e36fccf193e59697a92b5ab24666ce6326d7fa16bf10832d0991ddc591112e9dfa6a636950ed9c4d67344a760654c2ff7785e1d60094d651038735b5dccabd");
}

TEST(Sha512, SizeCountsBytesAbsorbed)
{
    CSHA512 h;
    EXPECT_EQ(h.Size(), 0u);
    const auto pat = Pattern(300);
    // Size counts input bytes, buffered or already processed: 5 + 0 + 250 = 255, which is one full
    // 128-byte block and 127 bytes still waiting. The empty write in the middle must add nothing.
    h.Write(pat.data(), 5).Write(pat.data(), 0).Write(pat.data(), 250);
    EXPECT_EQ(h.Size(), 255u);
    EXPECT_EQ(h.Reset().Size(), 0u);
}

TEST(Sha1, PublishedVectorsSplitsAndReset)
{
    // 55 bytes are the most that fit one block: 55 + 1 padding byte + 8 length bytes = 64. With 56
    // bytes the length field moves to a second block.
    CheckFamily<CSHA1>(
        {
            {Bytes(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
            {Bytes("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
            {Bytes(MSG448), "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
            {Bytes(MSG896), "a49b2446a02c645bf419f995b67091253a04a259"},
            {Bytes(std::string(55, 'a')), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
            {Bytes(std::string(56, 'a')), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
            {Bytes(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        },
        "ca9349a03c700fe25e6c2cde997aa96ac2227d8a", "4231a8a50a10fa9758db8ec71fdef855b751048a");
}

TEST(Ripemd160, PublishedVectorsSplitsAndReset)
{
    // Builds the 80-byte message "1234567890" repeated eight times, one full block and 16 bytes
    // more.
    std::string eight_times;
    for (int i = 0; i < 8; ++i) eight_times += "1234567890";
    CheckFamily<CRIPEMD160>(
        {
            {Bytes(""), "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
            {Bytes("abc"), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
            {Bytes("a"), "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
            {Bytes("message digest"), "5d0689ef49d2fae572b881b123a85ffa21595f36"},
            {Bytes("abcdefghijklmnopqrstuvwxyz"), "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
            {Bytes(MSG448), "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
            {Bytes("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), "b0e20b6e3116640286ed3a87a5713079b21f5189"},
            {Bytes(eight_times), "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
            {Bytes(std::string(55, 'a')), "0d8a8c9063a48576a7c97e9f95253a6e53ff6765"},
            {Bytes(std::string(56, 'a')), "e72334b46c83cc70bef979e15453706c95b888be"},
            {Bytes(std::string(1000000, 'a')), "52783243c1697bdbe16d37f97f68f08325dc1528"},
        },
        "f6a601a89437f3cd3af1aa90c0049e4e7859e2b1", "462fa67a8f19c1df2d98cff47379ba31d681b572");
}

// HMAC: RFC 4231 test cases 1 to 7 (case 5 compares the 128-bit truncation).
TEST(Hmac, Rfc4231)
{
    // The 131-byte keys used with these two texts exceed both the 64-byte block of SHA-256 and the
    // 128-byte block of SHA-512, so both HMAC variants take the path that hashes the key first.
    const std::string data6 = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string data7 = "This is a test using a larger than block-size key and a larger than block-size data. "
                              "The key needs to be hashed before being used by the HMAC algorithm.";
    // An expected value may be shorter than the full output. The comparison below cuts the
    // computed hex to the length of the literal, so the 32 hex digits of case 5 check the first 16
    // bytes only.
    const struct {
        std::vector<unsigned char> key, data;
        const char* sha256;
        const char* sha512;
    } cases[] = {
        {std::vector<unsigned char>(20, 0x0b), Bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {std::vector<unsigned char>(20, 0xaa), std::vector<unsigned char>(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
        {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<unsigned char>(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
        {std::vector<unsigned char>(20, 0x0c), Bytes("Test With Truncation"),
         "a3b6167473100ee06e0c796c2955552b",
         "415fad6271580a531d4179bc891d87a6"},
        {std::vector<unsigned char>(131, 0xaa), Bytes(data6),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {std::vector<unsigned char>(131, 0xaa), Bytes(data7),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
    };
    for (const auto& c : cases) {
        unsigned char out256[CHMAC_SHA256::OUTPUT_SIZE];
        CHMAC_SHA256(c.key.data(), c.key.size()).Write(c.data.data(), c.data.size()).Finalize(out256);
        EXPECT_EQ(HexStr(out256).substr(0, std::string(c.sha256).size()), c.sha256);
        unsigned char out512[CHMAC_SHA512::OUTPUT_SIZE];
        CHMAC_SHA512(c.key.data(), c.key.size()).Write(c.data.data(), c.data.size()).Finalize(out512);
        EXPECT_EQ(HexStr(out512).substr(0, std::string(c.sha512).size()), c.sha512);
        // Split writes agree with one write.
        CHMAC_SHA256 split(c.key.data(), c.key.size());
        // The key goes in through the constructor and only the message is split, here one byte at
        // a time. This shows that the inner hash keeps its buffer correctly after the key block.
        for (unsigned char b : c.data) split.Write(&b, 1);
        unsigned char again[32];
        split.Finalize(again);
        EXPECT_EQ(HexStr(again), HexStr(out256));
    }
}

TEST(Hmac, KeyLengthsAroundTheBlockSize)
{
    // A key of exactly one block is used as is; one byte more and it is hashed first; an empty key
    // gives an all-zero key block (references computed independently).
    const auto key = Pattern(300);
    // The keys are the first keylen bytes of the pattern, so the 64-byte and 65-byte keys differ
    // by one appended byte. The pair therefore straddles the switch from padding the key to
    // hashing it.
    const auto msg = Bytes("message");
    const struct { size_t keylen; const char* want; } cases256[] = {
        {0, "eb08c1f56d5ddee07f7bdf80468083da06b64cf4fac64fe3a90883df5feacae4"},
        {64, "ff215193e73e2fd7435c728d69588ee4c9b4317564f1b35082ee9d7e3a6bbc2a"},
        {65, "c3d8ccbd04ee65e7bb7d4ba407bc1c23976e6db7cd5fe3339c2e77c53005b7d3"},
    };
    for (const auto& c : cases256) {
        unsigned char out[32];
        CHMAC_SHA256(key.data(), c.keylen).Write(msg.data(), msg.size()).Finalize(out);
        EXPECT_EQ(HexStr(out), c.want) << c.keylen;
    }
    // The same three situations for SHA-512, whose block is 128 bytes, which moves the switch to
    // between 128 and 129.
    const struct { size_t keylen; const char* want; } cases512[] = {
        {0, "08fce52f6395d59c2a3fb8abb281d74ad6f112b9a9c787bcea290d94dadbc82b2ca3e5e12bf2277c7fedbb0154d5493e41bb7459f63c8e39554ea3651b812492"},
        {128, "f11e9476b3a4aac0cb1007ae8fd325c2e743f49b5a916bf8a37ab9054696ba720278580187af6c03776d1626483b61c98857cb693e0041fa7ee51df9156d83d3"},
        {129, "75a758b2ff1efe721225ed368ee70e1c3d43b0e86d4a481bb66fe5300ac4f147bf00bc8e47cf2406bae9743fef8127df3506d62dbf5cfbac7e6249b6d1f9631b"},
    };
    for (const auto& c : cases512) {
        unsigned char out[64];
        CHMAC_SHA512(key.data(), c.keylen).Write(msg.data(), msg.size()).Finalize(out);
        EXPECT_EQ(HexStr(out), c.want) << c.keylen;
    }
}

// HKDF: the first 32 output bytes of RFC 5869 test cases 1 to 3.
TEST(Hkdf, Rfc5869FirstBlock)
{
    const auto salt1 = FromHex("000102030405060708090a0b0c");
    const auto info1 = FromHex("f0f1f2f3f4f5f6f7f8f9");
    std::vector<unsigned char> ikm2, salt2, info2;
    // The counters are int because the last range ends at 0xff: an unsigned char would wrap to 0
    // there and the loop would not stop. Each range gives 80 bytes, so this salt, which HKDF uses
    // as the HMAC key, is longer than the 64-byte block and is hashed first.
    for (int i = 0x00; i <= 0x4f; ++i) ikm2.push_back(static_cast<unsigned char>(i));
    for (int i = 0x60; i <= 0xaf; ++i) salt2.push_back(static_cast<unsigned char>(i));
    for (int i = 0xb0; i <= 0xff; ++i) info2.push_back(static_cast<unsigned char>(i));
    const struct {
        std::vector<unsigned char> ikm, salt, info;
        const char* okm;
    } cases[] = {
        {std::vector<unsigned char>(22, 0x0b), salt1, info1, "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
        {ikm2, salt2, info2, "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
        {std::vector<unsigned char>(22, 0x0b), {}, {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
    };
    for (const auto& c : cases) {
        // Salt and info travel as std::string built from iterators, which keeps zero bytes. salt1
        // starts with 00, so going through a C string would make it empty.
        const CHKDF_HMAC_SHA256_L32 hkdf(c.ikm.data(), c.ikm.size(), std::string(c.salt.begin(), c.salt.end()));
        unsigned char out[32];
        hkdf.Expand32(std::string(c.info.begin(), c.info.end()), out);
        EXPECT_EQ(HexStr(out), c.okm);
        // The object is unchanged by expansion: the same info gives the same output again.
        unsigned char again[32];
        hkdf.Expand32(std::string(c.info.begin(), c.info.end()), again);
        EXPECT_EQ(HexStr(again), c.okm);
    }
}

TEST(Hkdf, InfoLengthLimit)
{
    const auto ikm = Pattern(32);
    const CHKDF_HMAC_SHA256_L32 hkdf(ikm.data(), ikm.size(), "salt");
    unsigned char out[32];
    // 128 bytes is the longest info that is accepted, so this call has to succeed and the 129-byte
    // one at the end has to abort.
    const std::string info128(128, 'i');
    hkdf.Expand32(info128, out);
    // Reference: HMAC keyed with the extracted key over info || 0x01.
    unsigned char prk[32];
    // The extract step: HMAC keyed with the salt over the input key material. The length 4 leaves
    // out the terminating zero of the literal.
    CHMAC_SHA256(reinterpret_cast<const unsigned char*>("salt"), 4).Write(ikm.data(), ikm.size()).Finalize(prk);
    unsigned char want[32];
    const unsigned char one = 1;
    // The expand step for the first block: there is no previous block to prepend, so the input is
    // just info followed by the counter byte 1. The one HMAC-SHA256 output of 32 bytes is the
    // whole result.
    CHMAC_SHA256(prk, 32).Write(reinterpret_cast<const unsigned char*>(info128.data()), 128).Write(&one, 1).Finalize(want);
    EXPECT_EQ(HexStr(out), HexStr(want));
    // The death test runs the call in a child process, so the abort does not end the test program.
    // The text is a regular expression matched against the error output, hence the escaped
    // parentheses.
    EXPECT_DEATH(hkdf.Expand32(std::string(129, 'i'), out), "info.size\\(\\) <= 128");
}

// SHA3-256 (FIPS 202).

namespace {
// SHA3_256 takes a span rather than a pointer and a length, so the Digest template above cannot be
// used for it.
std::string Sha3(const std::vector<unsigned char>& msg)
{
    unsigned char out[SHA3_256::OUTPUT_SIZE];
    SHA3_256().Write(msg).Finalize(out);
    return HexStr(out);
}
} // namespace

TEST(Sha3_256, PublishedVectors)
{
    // SHA3-256 absorbs 136 bytes per permutation. The 200-byte message thus takes one full rate
    // block and 64 bytes of a second, while 135 bytes leave a single byte for all the padding.
    const struct { std::vector<unsigned char> msg; const char* digest; } cases[] = {
        {Bytes(""), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {Bytes("abc"), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {Bytes(MSG448), "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
        {Bytes(MSG896), "916f6061fe879741ca6469b43971dfdb28b1a32dc36cb3254e812be27aad1d18"},
        {std::vector<unsigned char>(200, 0xa3), "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
        // The last byte of the first rate block, and a full rate block (padding in a second block).
        {Bytes(std::string(135, 'a')), "8094bb53c44cfb1e67b7c30447f9a1c33696d2463ecc1d9c92538913392843c9"},
        {Bytes(std::string(136, 'a')), "3fc5559f14db8e453a0a3091edbd2bc25e11528d81c66fa570a4efdcc2695ee1"},
        {Bytes(std::string(1000000, 'a')), "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
    };
    for (const auto& c : cases) EXPECT_EQ(Sha3(c.msg), c.digest) << "length " << c.msg.size();
}

TEST(Sha3_256, SplitsAndReset)
{
    const auto pat = Pattern(1000);
    const char* want = "bd8b4d76041e0135e53fab1aaf425c7b1c129d8878ffb64cc31230ccafd7dc7c";
    EXPECT_EQ(Sha3(pat), want);
    // Byte by byte.
    SHA3_256 bytewise;
    for (unsigned char b : pat) bytewise.Write(std::span<const unsigned char>(&b, 1));
    unsigned char out[32];
    bytewise.Finalize(out);
    EXPECT_EQ(HexStr(out), want);
    // Two pieces, split at every position of the first few lanes, and random splits.
    for (size_t cut = 0; cut <= 40; ++cut) {
        SHA3_256 h;
        h.Write(std::span(pat).first(cut)).Write(std::span(pat).subspan(cut));
        h.Finalize(out);
        ASSERT_EQ(HexStr(out), want) << "cut " << cut;
    }
    std::mt19937 rng(3);
    for (int round = 0; round < 50; ++round) {
        SHA3_256 h;
        size_t pos = 0;
        while (pos < pat.size()) {
            // Pieces of 0 to 29 bytes: some end inside a lane, others cover several lanes at once.
            const size_t n = std::min<size_t>(pat.size() - pos, rng() % 30);
            h.Write(std::span(pat).subspan(pos, n));
            pos += n;
        }
        h.Finalize(out);
        ASSERT_EQ(HexStr(out), want) << "round " << round;
    }
    // Reset after Finalize, with a partial lane left in the buffer beforehand.
    SHA3_256 h;
    // 13 bytes are one whole lane and 5 bytes of the next. Reset has to drop those 5 bytes as well
    // as the absorbed state, or the digest of "abc" below would be wrong.
    h.Write(std::span(pat).first(13)).Finalize(out);
    h.Reset().Write(Bytes("abc")).Finalize(out);
    EXPECT_EQ(HexStr(out), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST(Sha3_256, OnionChecksumShape)
{
    // Fifteen, thirty-two and one byte: the last write completes the sixth lane.
    std::vector<unsigned char> key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);
    const std::string prefix = ".onion checksum";
    const unsigned char version = 3;
    SHA3_256 h;
    // The prefix leaves 7 bytes in the second lane, the key brings the total to 47, and the
    // version byte makes it 48 = 6 * 8. No partial lane is then left when the padding is added.
    h.Write(Bytes(prefix)).Write(key).Write(std::span<const unsigned char>(&version, 1));
    unsigned char out[32];
    h.Finalize(out);
    EXPECT_EQ(HexStr(out), "b510feeed53e93b4d068ec8d335603ac7e43f5b1049fd37db679a1583ba55654");
}

TEST(Sha3_256, KeccakFZeroState)
{
    // Keccak-f[1600] applied to the all-zero state (first lanes of the published permutation trace).
    uint64_t st[25] = {0};
    // Calling the permutation directly leaves absorbing and padding out of the picture, so a
    // failure here points at the rounds themselves. The 25 lanes of 64 bits are changed in place.
    KeccakF(st);
    EXPECT_EQ(st[0], 0xF1258F7940E1DDE7ull);
    EXPECT_EQ(st[1], 0x84D5CCF933C0478Aull);
    EXPECT_EQ(st[24], 0xEAF1FF7B5CECA249ull);
}

TEST(Sha3_256, WrongOutputSizeAborts)
{
    // One byte more than the digest, so the same array supplies both a span that is too short (31)
    // and one that is too long (33). Finalize insists on exactly 32 bytes and neither truncates
    // nor leaves a tail unfilled.
    unsigned char out[33];
    EXPECT_DEATH(SHA3_256().Finalize(std::span(out).first(31)), "output.size\\(\\) == OUTPUT_SIZE");
    EXPECT_DEATH(SHA3_256().Finalize(std::span(out)), "output.size\\(\\) == OUTPUT_SIZE");
}

// BLAKE2b (RFC 7693).

namespace {
std::string Blake2b(const std::vector<unsigned char>& msg, size_t outlen)
{
    std::vector<unsigned char> out(outlen);
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded here and the hex is still returned for the caller to compare.
    EXPECT_EQ(blake2b_nokey(out.data(), outlen, msg.data(), msg.size()), 0);
    return HexStr(out);
}

// Bytes 00 01 02 ..., starting again at 00 after 256 bytes. This is the message form the
// known-answer file assumes, so it has to stay as it is.
std::vector<unsigned char> Counting(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i);
    return v;
}
} // namespace

TEST(Blake2b, Rfc7693AndKnownAnswers)
{
    EXPECT_EQ(Blake2b(Bytes("abc"), 64),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    EXPECT_EQ(Blake2b(Bytes("abc"), 32), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
    EXPECT_EQ(Blake2b(Bytes(""), 32), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
    EXPECT_EQ(Blake2b(Bytes("abc"), 1), "6b");

    // Unkeyed known answers for messages 00 01 02 ... of every length 0..255, 64- and 32-byte digests.
    std::ifstream kat(std::string(TW_TEST_DATA_DIR) + "/blake2b_kat.txt");
    ASSERT_TRUE(kat.is_open());
    std::string line;
    int checked = 0;
    while (std::getline(kat, line)) {
        // Empty lines and lines that start with # carry no data. Each other line holds the message
        // length, the digest length and the digest in hex.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        size_t len, outlen;
        std::string digest;
        ASSERT_TRUE(fields >> len >> outlen >> digest) << line;
        EXPECT_EQ(Blake2b(Counting(len), outlen), digest) << len << " bytes, " << outlen << "-byte digest";
        ++checked;
    }
    // 256 message lengths times two digest lengths. Without this count a shortened file would pass
    // unnoticed.
    EXPECT_EQ(checked, 512);
}

TEST(Blake2b, SplitsMatchOneUpdate)
{
    const auto pat = Pattern(1000);
    const struct { size_t outlen; const char* want; } cases[] = {
        {64, "4bdd2c9cf31d797a81d245c989ffb7515143ca345c66f73087dd5c58bf642bf083ba16894eab79e3b08d5126404d833e7510271b50be36a7b7cbbb46f5c89fac"},
        {32, "d62b6c768ce1afc8367e0498ab2f8e3f7c178c35b1429f14c4604b545d200f52"},
    };
    std::mt19937 rng(77);
    for (const auto& c : cases) {
        EXPECT_EQ(Blake2b(pat, c.outlen), c.want);
        for (int round = 0; round < 100; ++round) {
            blake2b_state S;
            ASSERT_EQ(blake2b_init(&S, c.outlen), 0);
            size_t pos = 0;
            while (pos < pat.size()) {
                // Pieces around the block size, and exact multiples of it, hit the held-back block.
                const size_t n = std::min<size_t>(pat.size() - pos, round % 4 == 0 ? 128 * (rng() % 3) : rng() % 300);
                ASSERT_EQ(blake2b_update(&S, pat.data() + pos, n), 0);
                pos += n;
            }
            std::vector<unsigned char> out(c.outlen);
            ASSERT_EQ(blake2b_final(&S, out.data(), out.size()), 0);
            ASSERT_EQ(HexStr(out), c.want) << "round " << round;
        }
    }
}

TEST(Blake2b, FullLastBlockWaitsForFinal)
{
    // After updates totalling a multiple of 128 bytes the last block is still buffered and the
    // counter covers only the blocks before it; final counts it and sets the last-block flag.
    for (size_t len : {128u, 256u}) {
        const auto msg = Counting(len);
        blake2b_state S;
        ASSERT_EQ(blake2b_init(&S, 64), 0);
        ASSERT_EQ(blake2b_update(&S, msg.data(), msg.size()), 0);
        EXPECT_EQ(S.buflen, 128u);
        EXPECT_EQ(S.t[0], len - 128);
        EXPECT_EQ(S.f[0], 0u);
        unsigned char out[64];
        ASSERT_EQ(blake2b_final(&S, out, sizeof(out)), 0);
        EXPECT_EQ(S.t[0], len);
        EXPECT_EQ(S.t[1], 0u);
        EXPECT_EQ(S.f[0], ~uint64_t{0});
        EXPECT_EQ(S.f[1], 0u);
        EXPECT_EQ(HexStr(out), Blake2b(msg, 64));
    }
    // The counter carries into its high word.
    blake2b_state S;
    ASSERT_EQ(blake2b_init(&S, 32), 0);
    // Sets the low counter word to 2^64 - 64 so that one block overflows it: adding 128 leaves 64
    // and carries 1 into the high word. The message has 129 bytes because exactly 128 would stay
    // buffered and the counter would not move.
    S.t[0] = ~uint64_t{0} - 63;
    const auto msg = Counting(129);
    ASSERT_EQ(blake2b_update(&S, msg.data(), msg.size()), 0);
    EXPECT_EQ(S.t[0], 64u);
    EXPECT_EQ(S.t[1], 1u);
}

TEST(Blake2b, ArgumentRefusals)
{
    const auto msg = Bytes("abc");
    // 66 bytes give room beyond the 64-byte maximum, and the 0xee filler makes any stray write
    // visible.
    std::vector<unsigned char> out(66, 0xee);
    const std::vector<unsigned char> untouched(66, 0xee);
    EXPECT_EQ(blake2b_nokey(out.data(), 0, msg.data(), msg.size()), -1);
    EXPECT_EQ(blake2b_nokey(out.data(), 65, msg.data(), msg.size()), -1);
    EXPECT_EQ(blake2b_nokey(out.data(), 32, nullptr, 1), -1);
    EXPECT_EQ(blake2b_nokey(nullptr, 32, msg.data(), msg.size()), -1);
    EXPECT_EQ(out, untouched);

    // A null input with length 0 is the empty message; outlen 1 writes exactly one byte.
    EXPECT_EQ(blake2b_nokey(out.data(), 32, nullptr, 0), 0);
    EXPECT_EQ(HexStr(std::span(out).first(32)), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
    EXPECT_EQ(out[32], 0xee);
    std::fill(out.begin(), out.end(), 0xee);
    EXPECT_EQ(blake2b_nokey(out.data(), 1, msg.data(), msg.size()), 0);
    EXPECT_EQ(out[0], 0x6b);
    EXPECT_EQ(out[1], 0xee);

    // init refuses bad lengths and leaves the state alone.
    blake2b_state S;
    // Fills the state with a known byte so that a refused init can be recognised by outlen still
    // holding that pattern.
    std::memset(&S, 0x5a, sizeof(S));
    EXPECT_EQ(blake2b_init(&S, 0), -1);
    EXPECT_EQ(blake2b_init(&S, 65), -1);
    EXPECT_EQ(S.outlen, size_t(0x5a5a5a5a5a5a5a5aull));

    // final refuses a short output, a null output, and a second call.
    ASSERT_EQ(blake2b_init(&S, 64), 0);
    ASSERT_EQ(blake2b_update(&S, msg.data(), msg.size()), 0);
    std::fill(out.begin(), out.end(), 0xee);
    // A refused final must neither write nor use up the state: the call with 66 bytes further down
    // still produces the correct digest from it.
    EXPECT_EQ(blake2b_final(&S, out.data(), 63), -1);
    EXPECT_EQ(blake2b_final(&S, nullptr, 64), -1);
    EXPECT_EQ(out, untouched);
    // A larger output area is fine: only the state's digest length is written.
    EXPECT_EQ(blake2b_final(&S, out.data(), 66), 0);
    EXPECT_EQ(HexStr(std::span(out).first(64)), Blake2b(msg, 64));
    EXPECT_EQ(out[64], 0xee);
    EXPECT_EQ(blake2b_final(&S, out.data(), 64), -1);
}

TEST(Blake2b, DigestLengthIsPartOfTheHash)
{
    const auto msg = Bytes("abc");
    const std::string d64 = Blake2b(msg, 64), d32 = Blake2b(msg, 32);
    // 64 hex digits are 32 bytes, so this compares the first half of the long digest with the
    // short one. They differ because BLAKE2b mixes the digest length into its starting state.
    EXPECT_NE(d64.substr(0, 64), d32);
    // Every length 1..64 gives a different digest, none a prefix of the 64-byte one.
    for (size_t len = 1; len < 64; ++len) EXPECT_NE(Blake2b(msg, len), d64.substr(0, 2 * len)) << len;
}

// Many BLAKE2b messages of one length at once, with every lane routine forced in turn.

namespace {
/** Forces the multi-lane routines for one scope and restores the default choice afterwards. */
class ScopedBlake2bLanes
{
public:
    // The choice is global to the process, and Blake2bAutoDetect returns a description of what it
    // selected. The destructor sets ALLOW_ALL rather than the previous choice, so nested objects
    // would not restore the outer one. It also runs when a fatal assertion leaves the test early.
    explicit ScopedBlake2bLanes(blake2b_implementation::UseImplementation use) : m_description(Blake2bAutoDetect(use)) {}
    ~ScopedBlake2bLanes() { Blake2bAutoDetect(blake2b_implementation::ALLOW_ALL); }
    // Copying is forbidden because the destruction of a copy would reset the routine while the
    // first object is still in scope.
    ScopedBlake2bLanes(const ScopedBlake2bLanes&) = delete;
    ScopedBlake2bLanes& operator=(const ScopedBlake2bLanes&) = delete;
    const std::string& Description() const { return m_description; }

private:
    std::string m_description;
};

// Only "avx2" is compared by name; any other argument gets the answer for avx512f. The builtin
// needs a string literal, so the name cannot simply be passed on. On other architectures the
// answer is false.
bool CpuHas(const char* feature)
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    const std::string f{feature};
    return f == "avx2" ? __builtin_cpu_supports("avx2") : __builtin_cpu_supports("avx512f");
#else
    (void)feature;
    return false;
#endif
}

/** The known answers of blake2b_kat.txt by (message length, digest length). */
std::map<std::pair<size_t, size_t>, std::string> Blake2bKnownAnswers()
{
    std::map<std::pair<size_t, size_t>, std::string> out;
    std::ifstream kat(std::string(TW_TEST_DATA_DIR) + "/blake2b_kat.txt");
    std::string line;
    while (std::getline(kat, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        size_t len, outlen;
        std::string digest;
        // Lines that do not parse are skipped, a repeated key overwrites the earlier entry, and a
        // missing file gives an empty map. The caller has to check the size to notice any of this.
        if (fields >> len >> outlen >> digest) out[{len, outlen}] = digest;
    }
    return out;
}
} // namespace

TEST(Blake2bLanes, EveryRoutineMatchesOneByOne)
{
    const auto kat = Blake2bKnownAnswers();
    ASSERT_EQ(kat.size(), 512u);
    const bool avx2 = CpuHas("avx2"), avx512 = CpuHas("avx512f");
    // The expected description depends on the CPU: where a requested instruction set is missing,
    // the selection falls back to "standard". With everything allowed, the wider routine is named
    // first and the two are joined by a semicolon.
    const struct {
        blake2b_implementation::UseImplementation use;
        std::string want;
    } selections[] = {
        {blake2b_implementation::STANDARD, "standard"},
        {blake2b_implementation::ALLOW_AVX2, avx2 ? "avx2(4way)" : "standard"},
        {blake2b_implementation::ALLOW_AVX512, avx512 ? "avx512(8way)" : "standard"},
        {blake2b_implementation::ALLOW_ALL, avx512 ? (avx2 ? "avx512(8way);avx2(4way)" : "avx512(8way)") : (avx2 ? "avx2(4way)" : "standard")},
    };
    // Lengths around the block and word sizes, counts that leave remainders for every lane width.
    const size_t lengths[] = {0, 1, 7, 8, 40, 127, 128, 129, 255};
    // 15 splits as 8 + 4 + 3 and 23 as 2 * 8 + 4 + 3, so the wide routines, the narrower ones and
    // single leftovers can all come into play within one call.
    const size_t counts[] = {1, 4, 8, 15, 23};
    const size_t outlens[] = {64, 32, 33, 1};
    for (const auto& sel : selections) {
        // Declared inside the loop so that each selection is undone before the next one is made.
        const ScopedBlake2bLanes lanes{sel.use};
        SCOPED_TRACE(lanes.Description());
        EXPECT_EQ(lanes.Description(), sel.want);
        for (const size_t len : lengths) {
            for (const size_t count : counts) {
                // Lane `known` holds 00 01 02 ..., whose digests are published; every other lane a
                // message of its own, so a mixed-up lane shows.
                const size_t known = len % count;
                std::vector<unsigned char> in(len * count);
                for (size_t j = 0; j < count; ++j) {
                    // Messages lie back to back, so lane j starts at j * len. Its bytes are
                    // shifted by 1 + 3 * j, for example 7 in lane 2 and at most 67 in lane 22, so
                    // non-empty messages in different lanes differ from their first byte on.
                    for (size_t i = 0; i < len; ++i) in[j * len + i] = static_cast<unsigned char>(i + (j == known ? 0 : 1 + 3 * j));
                }
                for (const size_t outlen : outlens) {
                    SCOPED_TRACE(testing::Message() << len << " bytes x " << count << ", " << outlen << "-byte digests");
                    std::vector<unsigned char> out(outlen * count + 1, 0xee);
                    ASSERT_EQ(blake2b_nokey_lanes(out.data(), outlen, in.data(), len, count), 0);
                    EXPECT_EQ(out.back(), 0xee); // nothing beyond the last digest
                    for (size_t j = 0; j < count; ++j) {
                        // Each lane is compared with the single-message function, which covers
                        // digest lengths 33 and 1 too; the known answers exist only for 64 and 32.
                        std::vector<unsigned char> one(outlen);
                        ASSERT_EQ(blake2b_nokey(one.data(), outlen, in.data() + j * len, len), 0);
                        EXPECT_EQ(HexStr(std::span(out).subspan(j * outlen, outlen)), HexStr(one)) << "lane " << j;
                    }
                    if (const auto it = kat.find({len, outlen}); it != kat.end()) {
                        EXPECT_EQ(HexStr(std::span(out).subspan(known * outlen, outlen)), it->second);
                    }
                }
            }
        }
    }
}

TEST(Blake2bLanes, ArgumentRefusals)
{
    const auto msg = Bytes("abcabc");
    // 130 bytes are two digests of 65, so even the refused length would fit the buffer, and a
    // write despite the refusal would show up in the comparison.
    std::vector<unsigned char> out(130, 0xee);
    const std::vector<unsigned char> untouched(130, 0xee);
    EXPECT_EQ(blake2b_nokey_lanes(out.data(), 0, msg.data(), 3, 2), -1);
    EXPECT_EQ(blake2b_nokey_lanes(out.data(), 65, msg.data(), 3, 2), -1);
    EXPECT_EQ(blake2b_nokey_lanes(out.data(), 32, nullptr, 3, 2), -1);
    EXPECT_EQ(blake2b_nokey_lanes(nullptr, 32, msg.data(), 3, 2), -1);
    // No messages: nothing to refuse and nothing written.
    EXPECT_EQ(blake2b_nokey_lanes(out.data(), 32, msg.data(), 3, 0), 0);
    EXPECT_EQ(out, untouched);
    // Empty messages may come from a null input.
    ASSERT_EQ(blake2b_nokey_lanes(out.data(), 32, nullptr, 0, 2), 0);
    // The digests are packed without gaps: two of 32 bytes fill the first 64, and the byte after
    // them must keep its filler.
    EXPECT_EQ(HexStr(std::span(out).first(64)), Blake2b({}, 32) + Blake2b({}, 32));
    EXPECT_EQ(out[64], 0xee);
}
