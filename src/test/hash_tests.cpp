/*
 * Checks double and single SHA-256, Hash160, tagged writers, MurmurHash3, child-key hashing and
 * the hashing streams against fixed digests and against each other. Input is built by small byte
 * helpers, fed to a writer or a one-call function, and compared as hex in storage order. Finishing
 * a writer ends its use for that message, so tests that need two digests of the same input copy
 * the writer first. The stream tests send one set of values through a hashing writer into a buffer
 * and read it back through a hashing reader, which must arrive at the same digest.
 */
#include <hash.h>

#include <crypto/hex_base.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {
// Prints the bytes in storage order, first byte first, so the text can be compared directly with a
// digest as SHA-256 tools print it.
std::string Hex(const uint256& v) { return HexStr(std::span<const unsigned char>{v.data(), v.size()}); }
std::string Hex(const uint160& v) { return HexStr(std::span<const unsigned char>{v.data(), v.size()}); }

// Copies by the string's own length, so zero bytes inside a std::string survive and chars above
// 0x7f become the matching unsigned values.
std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Gives 0, 1, 2 and so on; the cast makes the values wrap to 0 after 255.
std::vector<unsigned char> Counting(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i);
    return v;
}
} // namespace

// Hashing during static initialisation, before main and in whatever order translation units start,
// must already give correct results.
const HashWriter g_static_tagged = TaggedHash("TapLeaf");
const uint256 g_static_hash = Hash(std::vector<unsigned char>{'a', 'b', 'c'});

TEST(HashWriter, WorksDuringStaticInitialisation)
{
    EXPECT_EQ(Hex(g_static_hash), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
    // Both sides are copies: finishing them leaves the const global and the shared writer as they
    // were.
    HashWriter a = g_static_tagged, b = TapLeafWriter();
    EXPECT_EQ(a.GetSHA256(), b.GetSHA256());
}

TEST(HashWriter, EmptyWriter)
{
    // Each expectation starts from a fresh temporary, since a finished writer cannot serve the
    // next one. GetHash is SHA-256 applied twice, GetSHA256 just once.
    EXPECT_EQ(Hex(HashWriter{}.GetHash()), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
    EXPECT_EQ(Hex(HashWriter{}.GetSHA256()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(HashWriter{}.BytesWritten(), 0u);
}

TEST(HashWriter, SerialisesLittleEndianWithCompactSizes)
{
    // 04 03 02 01, 88 77 ... 11, then a three-byte vector with its length prefix.
    const std::vector<unsigned char> vec{1, 2, 3};
    HashWriter w;
    w << uint32_t{0x01020304} << uint64_t{0x1122334455667788} << vec;
    // 4 bytes for the uint32_t, 8 for the uint64_t, 1 for the length prefix and 3 for the vector
    // make 16.
    EXPECT_EQ(w.BytesWritten(), 16u);
    // Taken before GetHash finishes w, so that both digests cover the same 16 bytes.
    HashWriter copy = w;
    EXPECT_EQ(Hex(w.GetHash()), "aad6d5a187798a6915a615ecd8448b42676958c28f53c48b69a27b6b4f8008d5");
    EXPECT_EQ(Hex(copy.GetSHA256()), "731e0b8be11fd481a8188009c225b33604725d57deeb6b8c40f2deef85ced93e");
}

TEST(HashWriter, CopiesContinueIndependently)
{
    // A hundred bytes are one full 64-byte SHA-256 block plus 36 left over, so a copy has to carry
    // both the compressed state and the partly filled buffer.
    const auto hundred = Counting(100);
    HashWriter prefix;
    prefix.write(std::as_bytes(std::span{hundred}));
    HashWriter a = prefix, b = prefix;
    const auto tail = Bytes("tail");
    a.write(std::as_bytes(std::span{tail}));
    b.write(std::as_bytes(std::span{tail}));
    // Had the copies shared state, b would have taken in the tail twice and the digests would
    // differ.
    EXPECT_EQ(a.GetHash(), b.GetHash());
    // The original is untouched by its copies.
    HashWriter whole;
    whole.write(std::as_bytes(std::span{hundred}));
    EXPECT_EQ(prefix.GetSHA256(), whole.GetSHA256());
}

TEST(HashWriter, CheapHashIsLittleEndianPrefixOfHash)
{
    const auto abc = Bytes("abc");
    HashWriter w;
    w.write(std::as_bytes(std::span{abc}));
    HashWriter copy = w;
    // The digest starts 4f 8b 42 c2 2d d3 72 9b; read as a little-endian number, these eight bytes
    // are 0x9b72d32dc2428b4f.
    EXPECT_EQ(w.GetCheapHash(), 0x9b72d32dc2428b4full);
    EXPECT_EQ(Hex(copy.GetHash()), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
}

TEST(TaggedHash, PrefixIsOneBlockAndMatchesReference)
{
    // Reference: SHA-256(SHA-256(tag) || SHA-256(tag) || message), computed independently.
    const struct { std::string tag; const char* empty_msg; const char* msg16; } cases[] = {
        {"", "2dba5dbc339e7316aea2683faf839c1b7b1ee2313db792112588118df066aa35", "14ee5e12916b9982df3a657a7fd100a548526dbb2b54a5ecc56b4364215b0b32"},
        {"TapSighash", "dabc11914abcd8072900042a2681e52f8dba99ce82e224f97b5fdb7cd4b9c803", "ae29f124f9fcf4d8370830dec17849bb8f48d30f9bfa163c7c3edeb69510a16a"},
        {"Tx Relay Salting", "5653ec6e84b5bbf9f8be127d56254e23112ca4c37d1f7afee2208ac60b289887", "fd7ea042e6bb718f18856ee263338c4a9a2871c6df28833160754489fd12e17d"},
    };
    const auto msg16 = Counting(16);
    for (const auto& c : cases) {
        HashWriter w = TaggedHash(c.tag);
        // The tag's 32-byte digest is written twice, 2 * 32 = 64, which is exactly one SHA-256
        // block. The count includes this prefix.
        EXPECT_EQ(w.BytesWritten(), 64u) << c.tag;
        // Copied before w is finished, so the second digest continues from the bare prefix.
        HashWriter with_msg = w;
        EXPECT_EQ(Hex(w.GetSHA256()), c.empty_msg) << c.tag;
        with_msg.write(std::as_bytes(std::span{msg16}));
        // 64 bytes of prefix plus the 16 of the message.
        EXPECT_EQ(with_msg.BytesWritten(), 80u);
        EXPECT_EQ(Hex(with_msg.GetSHA256()), c.msg16) << c.tag;
    }
}

TEST(TaggedHash, PreTaggedWriters)
{
    // Rows hold pointers to the accessor functions. Each accessor returns a const reference, so a
    // caller has to copy the writer before adding its message.
    const struct { const HashWriter& (*writer)(); const char* tag; const char* msg16; } cases[] = {
        {TapSighashWriter, "TapSighash", "ae29f124f9fcf4d8370830dec17849bb8f48d30f9bfa163c7c3edeb69510a16a"},
        {TapLeafWriter, "TapLeaf", "4277fc81de8260e4a6998ab4a67171243a3fcbeae59b64f7eecde7310bd49318"},
        {TapBranchWriter, "TapBranch", "9212de40dd2feff5995180b3266e254f93057c943707ffd7e275682d819877ac"},
        {UnifiedSighashWriter, "UnifiedSighash", "15f459bf13fdf048e3a8aca3b13c07755f5a2207214d912b9773ad1085c2f2d2"},
        {TapTweakWriter, "TapTweak", "477e762c1a22b8a7aa4b838a13b0806631185f66dfa3cfa40512c27196bab49b"},
        {MessageProofWriter, "VEP0322-signed-message", "fac55e7bee4b4609aa71dd7d36f68309ada1f6aa417708d72407c0a833028ebe"},
        {TxRelaySaltWriter, "Tx Relay Salting", "fd7ea042e6bb718f18856ee263338c4a9a2871c6df28833160754489fd12e17d"},
    };
    const auto msg16 = Counting(16);
    for (const auto& c : cases) {
        for (int use = 0; use < 2; ++use) { // a second use sees the stored writer unchanged
            // The copy takes the message; the stored writer must still stand at 64 bytes on the
            // second round.
            HashWriter w = c.writer();
            EXPECT_EQ(w.BytesWritten(), 64u) << c.tag;
            w.write(std::as_bytes(std::span{msg16}));
            EXPECT_EQ(Hex(w.GetSHA256()), c.msg16) << c.tag;
        }
        // Comparing addresses shows that repeated calls hand out the same object and not equal
        // temporaries.
        EXPECT_EQ(&c.writer(), &c.writer()) << c.tag << ": one process-wide writer";
    }
}

TEST(Hash, DoubleAndHash160)
{
    const auto empty = Bytes("");
    const auto abc = Bytes("abc");
    EXPECT_EQ(Hex(Hash(empty)), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
    EXPECT_EQ(Hex(Hash(abc)), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
    // Two ranges hash as their concatenation.
    EXPECT_EQ(Hash(Bytes("a"), Bytes("bc")), Hash(abc));
    // Hash160 is RIPEMD-160 over SHA-256, hence 20 bytes of output in place of 32.
    EXPECT_EQ(Hex(Hash160(empty)), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
    EXPECT_EQ(Hex(Hash160(abc)), "bb1be98c142444d7a56aa3981c3942a978e4dc33");

    // The writers directly, reused after Reset.
    unsigned char out32[CHash256::OUTPUT_SIZE], out20[CHash160::OUTPUT_SIZE];
    CHash256 h256;
    // This result is thrown away. It leaves the writer finished and holding foreign input, which
    // Reset on the next line must clear completely.
    h256.Write(Bytes("junk")).Finalize(out32);
    // Splitting "abc" into two writes must not change the digest, since only the joined bytes
    // count.
    h256.Reset().Write(Bytes("ab")).Write(Bytes("c")).Finalize(out32);
    EXPECT_EQ(HexStr(out32), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
    CHash160 h160;
    h160.Write(Bytes("junk")).Finalize(out20);
    h160.Reset().Write(abc).Finalize(out20);
    EXPECT_EQ(HexStr(out20), "bb1be98c142444d7a56aa3981c3942a978e4dc33");
}

TEST(Hash, WrongOutputSizeAborts)
{
    // Large enough for both views below, so the wrong size alone stops the call: 31 is one short
    // of 32, and 21 is one more than 20.
    unsigned char buf[33];
    // The statement runs in a child process whose error output must match the pattern; the
    // parentheses are escaped because the pattern is a regular expression.
    EXPECT_DEATH(CHash256().Finalize(std::span(buf).first(31)), "output.size\\(\\) == OUTPUT_SIZE");
    EXPECT_DEATH(CHash160().Finalize(std::span(buf).first(21)), "output.size\\(\\) == OUTPUT_SIZE");
}

TEST(Hash, Sha256Uint256IsSingleHash)
{
    const auto bytes = Counting(32);
    const uint256 in{std::span<const unsigned char>{bytes}};
    // One SHA-256 pass over the 32 raw bytes, unlike Hash, which makes two.
    EXPECT_EQ(Hex(SHA256Uint256(in)), "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");
}

TEST(Hash, MurmurHash3KnownAnswers)
{
    // Published 32-bit x86 results, confirmed with an independent implementation.
    const struct { std::string data; uint32_t seed; uint32_t want; } cases[] = {
        {"", 0, 0x00000000},
        {"", 1, 0x514e28b7},
        {"", 0xffffffff, 0x81f16f39},
        {std::string(4, '\0'), 0, 0x2362f9de},
        {"a", 0x9747b28c, 0x7fa09ea6},
        {"ab", 0x9747b28c, 0x74875592},
        {"abc", 0x9747b28c, 0xc84a62dd},
        {"abcd", 0x9747b28c, 0xf0478627},
        {"aa", 0x9747b28c, 0x5d211726},
        {"aaa", 0x9747b28c, 0x283e0130},
        {"aaaa", 0x9747b28c, 0x5a97808a},
        {"\xff\xfe\xfd", 5, 0xa78de973},
        {"\x21\x43\x65\x87", 0, 0xf55b516b},
        {"Hello, world!", 0x9747b28c, 0x24884cba},
        {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2fa826cd},
    };
    for (const auto& c : cases) {
        // The algorithm works in 4-byte blocks with a separate path for the 1 to 3 bytes left
        // over. The rows reach both: "abc" is all remainder, "abcd" one block, and the 13 bytes of
        // "Hello, world!" three blocks and one byte.
        EXPECT_EQ(MurmurHash3(c.seed, Bytes(c.data)), c.want) << '"' << c.data << "\" seed " << c.seed;
    }
}

TEST(Hash, ChildKeyHashMatchesPublishedDerivation)
{
    // A published hierarchical-derivation vector: bytes 32..63 are the child chain code.
    const struct { const char* chain; uint32_t child; const char* key33; const char* out; } cases[] = {
        // Hardened child: header 0 and the private key.
        {"873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508", 0x80000000u,
         "00e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35",
         "04bfb2dd60fa8921c2a4085ec15507a921f49cdc839f27f0f280e9c1495d44b547fdacbd0f1097043b78c63c20c34ef4ed9a111d980047ad16282c7ae6236141"},
        // Normal child: the compressed public key's first byte as header.
        {"47fdacbd0f1097043b78c63c20c34ef4ed9a111d980047ad16282c7ae6236141", 1,
         "035a784662a4a20a65bf6aab9ae98a6c068a81c52e4b032c0fb5400c706cfccc56",
         "4eb9d78157bae7a24115001621c4d91e3a3110e11e143c5259eaa4e55c5ec4bf2a7857631386ba23dacac34180dd1983734e444fdbf774041578e9b6adb37c19"},
    };
    auto from_hex = [](const std::string& hex) {
        std::vector<unsigned char> out;
        // Two digits make one byte, the high one first: "e8" gives 14 * 16 + 8 = 232. The loop
        // condition drops a last unpaired digit, so the table's strings need an even length.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
        return out;
    };
    for (const auto& c : cases) {
        const auto chain = from_hex(c.chain);
        const auto key33 = from_hex(c.key33);
        // The second row's chain code equals bytes 32..63 of the first row's output, so the two
        // rows form consecutive derivation steps.
        const ChainCode cc{std::span<const unsigned char>{chain}};
        unsigned char out[64];
        // The 33-byte key is passed in two parts, the header byte and a pointer to the 32 bytes
        // after it. The result fills all 64 bytes of out.
        ChildKeyHash(cc, c.child, key33[0], key33.data() + 1, out);
        EXPECT_EQ(HexStr(out), c.out);
    }
}

TEST(HashStreams, VerifierHashesWhatItReads)
{
    const std::vector<unsigned char> vec{1, 2, 3};
    DataStream sink{};
    HashedSourceWriter<DataStream> writer{sink};
    writer << uint32_t{0x01020304} << uint64_t{0x1122334455667788} << vec;
    // Read before the checksum is appended, so it covers just the 16 payload bytes. The digest
    // matches the plain HashWriter test above, which serialises the same values.
    const uint256 written_hash = writer.GetHash();
    EXPECT_EQ(Hex(written_hash), "aad6d5a187798a6915a615ecd8448b42676958c28f53c48b69a27b6b4f8008d5");
    EXPECT_EQ(sink.size(), 16u);
    sink << written_hash; // the checksum goes to the sink directly

    HashVerifier<DataStream> verifier{sink};
    uint32_t a;
    uint64_t b;
    std::vector<unsigned char> v;
    // Values must be read back in the order they were written, as the stream carries no type
    // information.
    verifier >> a >> b >> v;
    EXPECT_EQ(a, 0x01020304u);
    EXPECT_EQ(b, 0x1122334455667788u);
    EXPECT_EQ(v, vec);
    uint256 stored;
    // Read from the sink and not through the verifier; otherwise the checksum itself would enter
    // the hash and the comparison would fail.
    sink >> stored;
    EXPECT_EQ(verifier.GetHash(), stored);
}

TEST(HashStreams, VerifierPassesOnSourceFailure)
{
    const std::vector<unsigned char> three{1, 2, 3};
    DataStream source{std::span<const uint8_t>{three}};
    HashVerifier<DataStream> verifier{source};
    uint32_t x;
    // A uint32_t needs four bytes and the source holds three, so the read throws before the
    // verifier has anything to hash.
    EXPECT_THROW(verifier >> x, std::ios_base::failure);
    // Nothing was hashed.
    EXPECT_EQ(verifier.BytesWritten(), 0u);
}
