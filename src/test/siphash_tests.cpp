/*
 * Checks CSipHasher against fixed SipHash-2-4 outputs, feeding the same message through different
 * sequences of Write and WriteBytes and expecting the same hash. Further tests cover Finalize in
 * mid-stream, copied hashers, messages of 256 bytes and more, the one-call forms for 32-byte
 * values, and the little-endian partial read. One calling rule runs through them: Write takes a
 * full 8-byte word and needs the byte count so far to be a multiple of 8, which the death test
 * exercises.
 */
#include <crypto/siphash.h>
#include <test/util/cipher_test_util.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

// SipHash-2-4 reference outputs: key 00 01 .. 0f, message 00 01 .. (n - 1) for n = 0 .. 63.
constexpr uint64_t SIPHASH24_VECTORS[64] = {
    0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
    0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
    0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
    0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
    0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
    0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
    0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL,
    0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL, 0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL,
    0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
    0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
    0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL,
    0xf935451de4f21df2ULL, 0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
    0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL, 0xa192d576b245165aULL,
    0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL,
    0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
    0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
};

// Key bytes 00 to 0f split into two little-endian words: byte 00 lands in the lowest position of
// K0 and byte 08 in the lowest of K1.
constexpr uint64_t K0 = 0x0706050403020100ULL;
constexpr uint64_t K1 = 0x0f0e0d0c0b0a0908ULL;

// Goes from p[7] down to p[0], shifting left each time, so p[0] ends in the lowest byte whatever
// the host byte order. Bytes 08 to 0f give 0x0f0e0d0c0b0a0908. The caller must supply eight
// readable bytes.
uint64_t LE64(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

/** A 32-byte value with size() and data(), standing in for uint256. */
struct Blob32 {
    std::array<unsigned char, 32> bytes;
    const unsigned char* data() const { return bytes.data(); }
    static constexpr unsigned size() { return 32; }
};

} // namespace

// Every message of the reference set, built with every mix of word and byte writes that keeps the
// words at multiples of 8 bytes: a bit mask chooses which leading 8-byte groups are written as words.
TEST(SipHash, ReferenceVectorsUnderEveryWriteMix)
{
    unsigned char msg[64];
    for (int i = 0; i < 64; ++i) msg[i] = static_cast<unsigned char>(i);

    for (size_t n = 0; n < 64; ++n) {
        const size_t groups = n / 8;
        // A prefix of the groups goes as words (words must come first), then the rest as bytes split in
        // several ways, including empty spans.
        for (size_t words = 0; words <= groups; ++words) {
            // The bound is inclusive, so split = 0 makes the first span empty and the largest
            // split the last one. With n = 20 and words = 1, split = 5 cuts the message into 8 + 5
            // + 7 bytes.
            for (size_t split = 0; split <= n - 8 * words; ++split) {
                CSipHasher h{K0, K1};
                for (size_t w = 0; w < words; ++w) h.Write(LE64(msg + 8 * w));
                const size_t rest = 8 * words;
                h.WriteBytes(std::span{msg + rest, split});
                h.WriteBytes(std::span<const unsigned char>{});
                h.WriteBytes(std::span{msg + rest + split, n - rest - split});
                ASSERT_EQ(h.Finalize(), SIPHASH24_VECTORS[n]) << "n=" << n << " words=" << words << " split=" << split;
            }
        }
        // Words written after whole 8-byte byte spans, too.
        if (groups >= 2) {
            // Two full groups mean n is at least 16, without which n - 16 below would wrap around
            // as an unsigned value.
            CSipHasher h{K0, K1};
            h.WriteBytes(std::span{msg, 8});
            h.Write(LE64(msg + 8));
            h.WriteBytes(std::span{msg + 16, n - 16});
            ASSERT_EQ(h.Finalize(), SIPHASH24_VECTORS[n]) << n;
        }
        // One byte at a time.
        CSipHasher h{K0, K1};
        for (size_t i = 0; i < n; ++i) h.WriteBytes(std::span{msg + i, 1});
        ASSERT_EQ(h.Finalize(), SIPHASH24_VECTORS[n]) << n;
    }
}

TEST(SipHash, FinalizeDoesNotChangeTheHasher)
{
    unsigned char msg[64];
    for (int i = 0; i < 64; ++i) msg[i] = static_cast<unsigned char>(i);
    CSipHasher h{K0, K1};
    EXPECT_EQ(h.Finalize(), SIPHASH24_VECTORS[0]);
    EXPECT_EQ(h.Finalize(), SIPHASH24_VECTORS[0]);
    for (size_t n = 1; n < 64; ++n) {
        // Adds byte n - 1, so the hasher has now taken n bytes; had an earlier Finalize altered
        // its state, the hashes from here on would differ.
        h.WriteBytes(std::span{msg + n - 1, 1});
        ASSERT_EQ(h.Finalize(), SIPHASH24_VECTORS[n]);
        ASSERT_EQ(h.Finalize(), SIPHASH24_VECTORS[n]);
    }
    // Copies continue independently.
    CSipHasher a{K0, K1};
    a.WriteBytes(std::span{msg, 5});
    // Copied after five bytes, in the middle of a word. The three bytes added to b complete its
    // word, and a must still hash as five bytes.
    CSipHasher b = a;
    b.WriteBytes(std::span{msg + 5, 3});
    EXPECT_EQ(a.Finalize(), SIPHASH24_VECTORS[5]);
    EXPECT_EQ(b.Finalize(), SIPHASH24_VECTORS[8]);
}

// The length byte is the length modulo 256 (values from an independent model of the algorithm).
TEST(SipHash, LongMessagesUseLengthModulo256)
{
    std::vector<unsigned char> msg(300);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i);
    // A length of 256 leaves a length byte of 0, and 300 leaves 44, as 300 - 256 = 44.
    const struct { size_t len; uint64_t want; } cases[] = {{256, 0x999d0526d2a7bfd7ULL}, {300, 0x4b0b710db6117839ULL}};
    for (const auto& tc : cases) {
        CSipHasher h{K0, K1};
        h.WriteBytes(std::span{msg.data(), tc.len});
        EXPECT_EQ(h.Finalize(), tc.want) << tc.len;
        CSipHasher w{K0, K1};
        // For 300 bytes this writes 37 words, 296 bytes, and the tail below takes 4; for 256 it
        // writes 32 words and the tail is empty.
        for (size_t i = 0; i + 8 <= tc.len; i += 8) w.Write(LE64(msg.data() + i));
        w.WriteBytes(std::span{msg.data() + tc.len / 8 * 8, tc.len % 8});
        EXPECT_EQ(w.Finalize(), tc.want) << tc.len;
    }
}

TEST(SipHash, ShortcutFormsEqualTheGeneralForm)
{
    Blob32 v;
    for (int i = 0; i < 32; ++i) v.bytes[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(SipHashHash256(K0, K1, v), SIPHASH24_VECTORS[32]);
    EXPECT_EQ(SipHashHash256WithExtra(K0, K1, v, 0x11223344), 0xd6063a89fea7a5aaULL);
    EXPECT_NE(SipHashHash256WithExtra(K0, K1, v, 0), SipHashHash256(K0, K1, v));

    cipher_test::TestRng rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        const uint64_t k0 = rng.Next(), k1 = rng.Next();
        for (auto& b : v.bytes) b = static_cast<unsigned char>(rng.Next());
        const uint32_t extra = static_cast<uint32_t>(rng.Next());
        CSipHasher h{k0, k1};
        h.WriteBytes(v.bytes);
        ASSERT_EQ(SipHashHash256(k0, k1, v), h.Finalize());
        // Lowest byte first, to match the form with the extra value: 0x11223344 would be appended
        // as 44 33 22 11.
        unsigned char e[4] = {static_cast<unsigned char>(extra), static_cast<unsigned char>(extra >> 8),
                              static_cast<unsigned char>(extra >> 16), static_cast<unsigned char>(extra >> 24)};
        // Continues the 32 bytes already hashed, which works because Finalize left h unchanged.
        h.WriteBytes(e);
        ASSERT_EQ(SipHashHash256WithExtra(k0, k1, v, extra), h.Finalize());
    }
}

TEST(SipHash, ReadU64ByLenLE)
{
    const unsigned char b[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(ReadU64ByLenLE(b, 0), 0u);
    EXPECT_EQ(ReadU64ByLenLE(b, 1), 0x01u);
    EXPECT_EQ(ReadU64ByLenLE(b, 3), 0x030201u);
    EXPECT_EQ(ReadU64ByLenLE(b, 7), 0x07060504030201ULL);
}

TEST(SipHashDeathTest, WordAfterPartialWordStops)
{
    // The count is 3 when the word arrives, so Write hits its assertion. EXPECT_DEATH runs the
    // call in a child process and matches its error output, so the patterns below depend on the
    // asserted text.
    auto odd_then_word = [] {
        CSipHasher h{K0, K1};
        const unsigned char b[3] = {1, 2, 3};
        h.WriteBytes(b);
        h.Write(1);
    };
    auto eight_bytes = [] {
        const unsigned char b[8] = {};
        ReadU64ByLenLE(b, 8);
    };
    EXPECT_DEATH(odd_then_word(), "count % 8 == 0");
    EXPECT_DEATH(eight_bytes(), "len < 8");
}
