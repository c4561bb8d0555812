#include <crypto/blake2b.h>
#include <crypto/fp8gym.h>
#include <crypto/hex_base.h>
#include <crypto/poseidon2.h>
#include <test/util/pow_digest_reference.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Header = std::array<uint8_t, 166>;

/** Deterministic generator, so that failures reproduce. */
class TestRng
{
    uint64_t m_state;

public:
    explicit TestRng(uint64_t seed) : m_state(seed) {}
    uint64_t Next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
    uint8_t Byte() { return static_cast<uint8_t>(Next()); }
};

Header RandomHeader(TestRng& rng)
{
    Header h;
    for (uint8_t& b : h) b = rng.Byte();
    h[3] |= 0x80; // version-2 marker bit of the version word
    return h;
}

std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    if (hex.size() % 2 != 0) return out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexDigitValue(hex[i]), lo = HexDigitValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) { return HexStr(std::span<const uint8_t>{a.data(), a.size()}); }

uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
float FromBits(uint32_t b) { return std::bit_cast<float>(b); }

std::array<uint8_t, 32> MustFp8Digest(const Header& h)
{
    const std::optional<std::array<uint8_t, 32>> d = Fp8GymDigest(h);
    EXPECT_TRUE(d.has_value());
    return d.value_or(std::array<uint8_t, 32>{});
}

/** Byte offset and size of every field of the 166-byte version-2 header. */
struct Field {
    const char* name;
    size_t offset;
    size_t size;
};
constexpr Field HEADER_FIELDS[] = {
    {"version", 0, 4}, {"hashPrevBlock", 4, 32}, {"hashMerkleRoot", 36, 32}, {"nTime", 68, 4},
    {"nBits", 72, 4}, {"nNonce", 76, 4}, {"nNonce2", 80, 4}, {"nNonce3", 84, 4},
    {"extraNonce", 88, 16}, {"nTimeOffset", 104, 4}, {"nTxCount", 108, 4}, {"nHeaderFlags", 112, 1},
    {"nXorKeyMaskClearBits", 113, 1}, {"xorKey", 114, 16}, {"nHeight", 130, 4}, {"mmRhs", 134, 32},
};

const char* const VECTOR_FILE = TW_TEST_DATA_DIR "/pow_digest_vectors.txt";
constexpr uint64_t VECTOR_SEED = 0x7061636B65643031ULL;
constexpr size_t VECTOR_COUNT = 200;

struct Vector {
    Header header;
    std::array<uint8_t, 32> fp8gym, preimage, poseidon2;
};

std::vector<Vector> LoadVectors()
{
    std::vector<Vector> out;
    std::ifstream in(VECTOR_FILE);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string h, f, pre, p2;
        fields >> h >> f >> pre >> p2;
        const auto hb = FromHex(h), fb = FromHex(f), preb = FromHex(pre), p2b = FromHex(p2);
        if (hb.size() != 166 || fb.size() != 32 || preb.size() != 32 || p2b.size() != 32) {
            ADD_FAILURE() << "malformed vector line: " << line;
            continue;
        }
        Vector v;
        std::copy(hb.begin(), hb.end(), v.header.begin());
        std::copy(fb.begin(), fb.end(), v.fp8gym.begin());
        std::copy(preb.begin(), preb.end(), v.preimage.begin());
        std::copy(p2b.begin(), p2b.end(), v.poseidon2.begin());
        out.push_back(v);
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// FP8 codes

TEST(Fp8Gym, DecodeAndValueOfCodes)
{
    // E4M3 without infinities: largest finite 448, NaN only at S.1111.111, one zero per sign.
    const struct { uint8_t code; std::optional<float> value; } cases[] = {
        {0x00, 0.0f}, {0x80, -0.0f}, {0x01, 0x1p-9f}, {0x07, 7 * 0x1p-9f}, {0x08, 0x1p-6f},
        {0x38, 1.0f}, {0x39, 1.125f}, {0xB8, -1.0f}, {0x40, 2.0f}, {0x77, 240.0f},
        {0x7D, 416.0f}, {0x7E, 448.0f}, {0xFE, -448.0f}, {0x7F, std::nullopt}, {0xFF, std::nullopt},
    };
    for (const auto& tc : cases) {
        const std::optional<float> got = Fp8ToFloat(tc.code);
        ASSERT_EQ(got.has_value(), tc.value.has_value()) << int(tc.code);
        const Fp8Value d = DecodeFp8(tc.code);
        if (!tc.value) {
            EXPECT_EQ(d.kind, Fp8Value::Kind::NAN_VALUE);
            continue;
        }
        EXPECT_EQ(Bits(*got), Bits(*tc.value)) << int(tc.code);
        EXPECT_EQ(d.sign, (tc.code & 0x80) != 0);
        if (*tc.value == 0.0f) {
            EXPECT_EQ(d.kind, Fp8Value::Kind::ZERO);
        } else {
            EXPECT_EQ(d.kind, Fp8Value::Kind::FINITE);
            EXPECT_EQ(std::ldexp(float(d.magnitude), d.exponent - 3), std::fabs(*tc.value)) << int(tc.code);
        }
    }
    EXPECT_EQ(DecodeFp8(0x7E).magnitude, 14);
    EXPECT_EQ(DecodeFp8(0x7E).exponent, 8);
    EXPECT_EQ(DecodeFp8(0x01).exponent, -6);
}

TEST(Fp8Gym, EncodeKnownValues)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct { float x; uint8_t want; } cases[] = {
        {449.0f, 0x7E}, {448.0f, 0x7E}, {-1e30f, 0xFE}, {inf, 0x7E}, {-inf, 0xFE},
        {nan, 0x7F}, {-nan, 0xFF},
        {432.0f, 0x7E},           // tie between 416 (odd code) and 448 (even code)
        {431.99997f, 0x7D},
        {0x1p-10f, 0x00},          // halfway between 0 and the smallest subnormal: the even code
        {0x1.000002p-10f, 0x01},
        {0.0f, 0x00}, {-0.0f, 0x80},
        {-0x1p-11f, 0x80},         // a negative value that rounds to zero keeps its sign
        {9.5f * 0x1p-9f, 0x0A},    // tie between 0x09 and 0x0A
        {8.5f * 0x1p-9f, 0x08},    // tie between 0x08 and 0x09
        {1.0625f, 0x38}, {-1.0625f, 0xB8}, {1.1875f, 0x3A},
        {1e-40f, 0x00},            // single-precision subnormal input
        {3.0f, 0x44}, {240.0f, 0x77},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(EncodeFp8(tc.x), tc.want) << tc.x;
    }
    // Every finite code encodes back to itself.
    for (int code = 0; code < 256; ++code) {
        const std::optional<float> v = Fp8ToFloat(static_cast<uint8_t>(code));
        if (v) {
            EXPECT_EQ(EncodeFp8(*v), code) << code;
        }
    }
}

TEST(Fp8Gym, EncodeMatchesReference)
{
    TestRng rng(1);
    for (int i = 0; i < 4000; ++i) {
        uint32_t bits;
        switch (i % 4) {
        case 0: bits = static_cast<uint32_t>(rng.Next()); break;                        // anything
        case 1: bits = 0x3A800000u + rng.Below(0x43E80000u - 0x3A800000u); break;         // 2^-10 .. 464
        case 2: bits = Bits(float(rng.Below(1 << 16)) * 0x1p-13f); break;                 // multiples near codes
        default: bits = Bits(std::ldexp(float(rng.Below(64) + 1) / 4, int(rng.Below(20)) - 12)); break;
        }
        bits |= static_cast<uint32_t>(rng.Below(2)) << 31;
        EXPECT_EQ(EncodeFp8(FromBits(bits)), powref::Encode(bits)) << std::hex << bits;
    }
}

// ---------------------------------------------------------------------------------------------
// Normalisation and one block

TEST(Fp8Gym, NormalizeRzFp32Cases)
{
    const struct { int64_t s; int32_t x; uint32_t want; } cases[] = {
        {0, 0, 0x00000000},
        {3, 25, 0x40400000},                       // 3.0
        {-3, 25, 0xC0400000},
        {(int64_t{1} << 25) - 1, 25, 0x4BFFFFFF},  // 2^25 - 1 truncated to 2^25 - 2
        {-((int64_t{1} << 25) - 1), 25, 0xCBFFFFFF},
        {1, -101, 0x00800000},                     // smallest normal
        {1, -124, 0x00000001},                     // smallest subnormal
        {3, -125, 0x00000001},                     // 1.5 * 2^-149 truncated
        {1, -125, 0x00000000},                     // below the smallest subnormal
        {-1, -125, 0x80000000},                    // ... keeps its sign: -0.0
        {int64_t{0x7FFFFF}, -124, 0x007FFFFF},     // largest subnormal
        {int64_t{1} << 24, -126, 0x00400000},      // 2^-127 becomes a subnormal
        {int64_t{1} << 24, 129, 0x7F800000},       // 2^128: beyond single precision, infinity
        {-(int64_t{1} << 24), 129, 0xFF800000},
        {(int64_t{1} << 25) - 1, 128, 0x7F7FFFFF}, // just below 2^128: truncated to the largest finite
        {1, -1000, 0x00000000},
        {kSumMax, 0, 0x43040000},                  // 33 * 2^27 * 2^-25 = 132
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(NormalizeRzFp32(tc.s, tc.x), tc.want) << tc.s << " " << tc.x;
        EXPECT_EQ(powref::NormalizeRz(tc.s, tc.x), tc.want) << tc.s << " " << tc.x;
    }
    TestRng rng(2);
    for (int i = 0; i < 4000; ++i) {
        const int64_t s = static_cast<int64_t>(rng.Next() % (2 * uint64_t(kSumMax) + 1)) - kSumMax;
        const int64_t mag = static_cast<int64_t>(rng.Next() >> (63 - rng.Below(32))); // below 2^32
        const int64_t small = rng.Below(2) ? mag : -mag;
        const int32_t x = static_cast<int32_t>(rng.Below(400)) - 250;
        EXPECT_EQ(NormalizeRzFp32(s, x), powref::NormalizeRz(s, x));
        EXPECT_EQ(NormalizeRzFp32(small, x), powref::NormalizeRz(small, x));
    }
}

TEST(Fp8GymDeathTest, SumBeyondBoundIsFatal)
{
    EXPECT_DEATH(NormalizeRzFp32(kSumMax + 1, 0), "signed_magnitude >= -kSumMax");
}

TEST(Fp8Gym, Dot32Examples)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, uint8_t>> pairs; // leading (a, b); the rest are zero
        float acc;
        bool ok;
        uint32_t want;
    };
    const Case cases[] = {
        {"all zero, accumulator -0", {}, -0.0f, true, 0x00000000},
        {"448 * 448", {{0x7E, 0x7E}}, 0.0f, true, Bits(200704.0f)},
        // 3 * 2^-15 is 3/4 of a unit in the last place of 1024 and is truncated away.
        {"truncated product", {{0x03, 0x08}}, 1024.0f, true, Bits(1024.0f)},
        {"product far below accumulator", {{0x7E, 0x7E}}, 0x1p100f, true, Bits(0x1p100f)},
        {"negative accumulator, tiny product", {{0x01, 0x01}}, -0x1p70f, true, Bits(-0x1p70f)},
        // Each term is truncated toward zero before its sign applies: -1024 - 3 * 2^-15 stays -1024.
        {"negative truncation", {{0x83, 0x08}}, -1024.0f, true, Bits(-1024.0f)},
        {"cancellation to zero", {{0x38, 0x38}, {0xB8, 0x38}}, 0.0f, true, 0x00000000},
        {"products then accumulator", {{0x38, 0x40}, {0x40, 0x40}}, 0.5f, true, Bits(6.5f)},
        {"subnormal accumulator alone", {}, 0x1p-149f, true, 0x00000001},
        {"subnormal accumulator with a product", {{0x01, 0x01}}, 0x1p-149f, true, Bits(0x1p-18f)},
        {"NaN accumulator", {{0x38, 0x38}}, nan, true, 0x7FC00000},
        {"+infinity accumulator", {{0x38, 0x38}}, inf, true, 0x7F800000},
        {"-infinity accumulator", {{0x38, 0x38}}, -inf, true, 0xFF800000},
        {"NaN code fails", {{0x7F, 0x38}}, 0.0f, false, 0},
        {"NaN code times zero fails", {{0x00, 0xFF}}, 0.0f, false, 0},
        {"NaN code fails before a NaN accumulator", {{0x38, 0x7F}}, nan, false, 0},
    };
    for (const Case& tc : cases) {
        std::array<uint8_t, 32> a{}, b{};
        for (size_t i = 0; i < tc.pairs.size(); ++i) a[i] = tc.pairs[i].first, b[i] = tc.pairs[i].second;
        float out = 12345.0f;
        EXPECT_EQ(Fp8Dot32(a, b, tc.acc, out), tc.ok) << tc.name;
        if (tc.ok) {
            EXPECT_EQ(Bits(out), tc.want) << tc.name;
        } else {
            EXPECT_EQ(out, 12345.0f) << tc.name;
        }
        uint32_t ref_out = 0;
        EXPECT_EQ(powref::Dot32(a.data(), b.data(), Bits(tc.acc), ref_out), tc.ok) << tc.name;
        if (tc.ok) {
            EXPECT_EQ(ref_out, tc.want) << tc.name;
        }
    }
    // Thirty-two maximal products of both signs: the largest sums the procedure meets.
    std::array<uint8_t, 32> a, b;
    a.fill(0x7E);
    b.fill(0x7E);
    float out;
    ASSERT_TRUE(Fp8Dot32(a, b, 0.0f, out));
    EXPECT_EQ(out, 32 * 200704.0f);
    b.fill(0xFE);
    ASSERT_TRUE(Fp8Dot32(a, b, -0x1p25f, out));
    EXPECT_EQ(out, -(32 * 200704.0f + 0x1p25f));
}

TEST(Fp8Gym, Dot32MatchesReference)
{
    TestRng rng(3);
    for (int i = 0; i < 6000; ++i) {
        std::array<uint8_t, 32> a, b;
        const uint32_t zero_rate = rng.Below(4); // from dense to mostly zero
        for (size_t k = 0; k < 32; ++k) {
            a[k] = rng.Below(4) < zero_rate ? 0 : rng.Byte();
            b[k] = rng.Below(4) < zero_rate ? 0 : rng.Byte();
            if (i % 3 != 0) { // keep most cases free of NaN codes
                if ((a[k] & 0x7F) == 0x7F) a[k] ^= 1;
                if ((b[k] & 0x7F) == 0x7F) b[k] ^= 1;
            }
        }
        uint32_t acc;
        switch (i % 5) {
        case 0: acc = static_cast<uint32_t>(rng.Next()); break;                               // any pattern
        case 1: acc = rng.Below(0x800000) | (rng.Below(2) << 31); break;                      // subnormal
        case 2: acc = Bits(std::ldexp(float(rng.Below(1 << 24)), int(rng.Below(40)) - 30)); break;
        case 3: acc = Bits(-std::ldexp(float(rng.Below(1 << 24)), int(rng.Below(40)) - 30)); break;
        default: acc = 0; break;
        }
        float out = 0.0f;
        uint32_t ref = 0;
        const bool ok = Fp8Dot32(a, b, FromBits(acc), out);
        ASSERT_EQ(ok, powref::Dot32(a.data(), b.data(), acc, ref)) << i;
        if (ok) {
            ASSERT_EQ(Bits(out), ref) << i << " acc " << std::hex << acc;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Expansion and the product

TEST(Fp8Gym, ExpandReplacesNaNCodes)
{
    TestRng rng(4);
    const Header h = RandomHeader(rng);
    const Fp8Matrices m = Fp8ExpandAB(h);
    ASSERT_EQ(m.a.size(), FP8_MATRIX_SIZE);
    ASSERT_EQ(m.b.size(), FP8_MATRIX_SIZE);

    // The raw stream, straight from BLAKE2b, before the NaN codes are replaced.
    std::vector<uint8_t> seed_msg{'g', 't', 'w', 'k', '-', 'f', 'p', '8', '-', 'g', 'y', 'm', '-', 'v', '2', 0};
    seed_msg.insert(seed_msg.end(), h.begin(), h.end());
    uint8_t in[40];
    ASSERT_EQ(blake2b_nokey(in, 32, seed_msg.data(), seed_msg.size()), 0);
    size_t replaced = 0;
    for (uint64_t blk = 0; blk < 2048; ++blk) {
        for (int i = 0; i < 8; ++i) in[32 + i] = uint8_t(blk >> (8 * i));
        uint8_t raw[64];
        ASSERT_EQ(blake2b_nokey(raw, 64, in, sizeof(in)), 0);
        for (size_t i = 0; i < 64; ++i) {
            const size_t pos = blk * 64 + i;
            const uint8_t got = pos < FP8_MATRIX_SIZE ? m.a[pos] : m.b[pos - FP8_MATRIX_SIZE];
            if ((raw[i] & 0x7F) == 0x7F) {
                ++replaced;
                ASSERT_EQ(got, (raw[i] & 0x80) | 0x7E) << pos;
            } else {
                ASSERT_EQ(got, raw[i]) << pos;
            }
        }
    }
    EXPECT_GT(replaced, 0u); // about 1,024 expected
}

namespace {

constexpr fp8gym_detail::Kernel ALL_KERNELS[] = {fp8gym_detail::Kernel::PORTABLE, fp8gym_detail::Kernel::AVX2,
                                                  fp8gym_detail::Kernel::AVX512};

/** Checks the fast packed product (every kernel) against the reference on the given entries. */
void CheckPackedProduct(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const std::vector<size_t>& entries,
                        size_t* exact_out = nullptr)
{
    using namespace fp8gym_detail;
    size_t exact_portable = 0;
    const auto portable = MatMulPackedWith(Kernel::PORTABLE, a, b, &exact_portable);
    ASSERT_TRUE(portable.has_value());
    for (const Kernel kernel : ALL_KERNELS) {
        size_t exact = 0;
        const auto fast = MatMulPackedWith(kernel, a, b, &exact);
        ASSERT_TRUE(fast.has_value());
        EXPECT_TRUE(*portable == *fast) << "kernel " << int(kernel);
        EXPECT_EQ(exact_portable, exact) << "kernel " << int(kernel);
    }
    for (size_t i : entries) {
        const std::optional<uint32_t> c = powref::Entry(a, b, i / 256, i % 256);
        ASSERT_TRUE(c.has_value());
        ASSERT_EQ((*portable)[i], powref::Encode(*c)) << "entry " << i << " value " << FromBits(*c);
    }
    if (exact_out) *exact_out = exact_portable;
}

std::vector<size_t> SampleEntries(TestRng& rng, size_t n)
{
    std::vector<size_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(rng.Below(FP8_MATRIX_SIZE));
    return out;
}

} // namespace

TEST(Fp8Gym, PackedProductOnCraftedMatrices)
{
    // Row 0 of B is all 448 and every row of A outside the rows under test is 448 in column 0, so
    // those rows saturate at once; the rows under test leave column 0 at zero and use the rest.
    const size_t N = FP8_MATRIX_DIM;
    const auto frame = [&](std::vector<uint8_t>& a, std::vector<uint8_t>& b, size_t first, size_t count) {
        a.assign(FP8_MATRIX_SIZE, 0);
        b.assign(FP8_MATRIX_SIZE, 0);
        for (size_t c = 0; c < N; ++c) b[c] = 0x7E;
        for (size_t r = 0; r < N; ++r) {
            if (r < first || r >= first + count) a[r * N] = 0x7E;
        }
    };
    const auto rows = [&](size_t first, size_t count) {
        std::vector<size_t> entries;
        for (size_t i = first * N; i < (first + count) * N; ++i) entries.push_back(i);
        return entries;
    };
    const auto all_codes_row = [](std::vector<uint8_t>& b, size_t row) {
        for (size_t c = 0; c < 256; ++c) b[row * 256 + c] = (c & 0x7F) == 0x7F ? 0x38 : uint8_t(c);
    };
    std::vector<uint8_t> a, b;

    // 1.0 times every code: C is B itself, except that -0 comes back as +0 (a zero pair gives no
    // term at all).
    frame(a, b, 0, 8);
    for (size_t r = 0; r < 8; ++r) {
        a[r * N + 1 + r] = 0x38;
        all_codes_row(b, 1 + r);
    }
    {
        const auto packed = Fp8MatMulPacked(a, b);
        ASSERT_TRUE(packed.has_value());
        for (size_t i = 0; i < FP8_MATRIX_SIZE; ++i) {
            const uint8_t want = i < 8 * N ? (b[N + i] == 0x80 ? 0x00 : b[N + i]) : 0x7E;
            ASSERT_EQ((*packed)[i], want) << i;
        }
    }
    // 448 times every code, in the last panel: large products saturate, small ones scale exactly.
    frame(a, b, 248, 8);
    for (size_t r = 248; r < 256; ++r) {
        a[r * N + 1 + (r - 248)] = 0x7E;
        all_codes_row(b, 1 + (r - 248));
    }
    CheckPackedProduct(a, b, rows(248, 8));
    // Values of mixed scale whose sums hover around the saturation threshold, over all eight
    // blocks, so that the exact recomputation, the truncation of small terms and the drift bound
    // of the fast path all matter.
    TestRng rng(5);
    frame(a, b, 100, 16);
    for (size_t r = 100; r < 116; ++r) {
        for (size_t k = 1; k < N; ++k) {
            const uint8_t sign = rng.Below(2) ? 0x80 : 0;
            a[r * N + k] = rng.Below(3) == 0 ? sign | (0x48 + rng.Below(16)) : sign | rng.Below(0x30); // 4..15 or tiny
        }
    }
    for (size_t i = N; i < FP8_MATRIX_SIZE; ++i) {
        const uint8_t sign = rng.Below(2) ? 0x80 : 0;
        b[i] = rng.Below(3) == 0 ? sign | (0x48 + rng.Below(16)) : sign | rng.Below(0x30); // 4..15 or tiny
    }
    size_t exact = 0;
    CheckPackedProduct(a, b, rows(100, 16), &exact);
    EXPECT_GT(exact, 1000u);     // many entries needed the exact path
    EXPECT_LT(exact, 16 * N - 500); // and many did not

    // As above, but the running sums pass through +-200,704 first (448 * 448 in the first block,
    // cancelled in the last), so the middle blocks are truncated at a coarse alignment unit and
    // the true result drifts from the exact sum.
    frame(a, b, 40, 8);
    for (size_t c = 0; c < N; ++c) b[1 * N + c] = b[224 * N + c] = 0x7E;
    for (size_t r = 40; r < 48; ++r) {
        a[r * N + 1] = rng.Below(2) ? 0x7E : 0xFE;
        a[r * N + 224] = a[r * N + 1] ^ 0x80;
        for (size_t k = 32; k < 224; ++k) {
            const uint8_t sign = rng.Below(2) ? 0x80 : 0;
            a[r * N + k] = rng.Below(3) == 0 ? sign | (0x48 + rng.Below(16)) : sign | rng.Below(0x30);
        }
    }
    for (size_t k = 32; k < 224; ++k) {
        for (size_t c = 0; c < N; ++c) {
            const uint8_t sign = rng.Below(2) ? 0x80 : 0;
            b[k * N + c] = rng.Below(3) == 0 ? sign | (0x48 + rng.Below(16)) : sign | rng.Below(0x30);
        }
    }
    CheckPackedProduct(a, b, rows(40, 8), &exact);
    EXPECT_GT(exact, 300u);

    // One entry built so that the exact sum is 432.16 (which would encode to 448) while the
    // procedure gives 431.5 (which encodes to 416): 448 * 448 + 448 - 16 - 0.5 in the first block,
    // 192 products of 0.0034 in the middle blocks (each below the alignment unit 2^-8 of the
    // accumulator, so each is dropped), and -448 * 448 in the last block.
    frame(a, b, 60, 8);
    const struct { size_t k; uint8_t a, b; } terms[] = {
        {1, 0x7E, 0x7E}, {2, 0x7E, 0x38}, {3, 0xD8, 0x38}, {4, 0xB0, 0x38}, {224, 0xFE, 0x7E},
    };
    for (size_t r = 60; r < 68; ++r) {
        for (const auto& t : terms) a[r * N + t.k] = t.a;
        for (size_t k = 32; k < 224; ++k) a[r * N + k] = 0x17; // 15 * 2^-8
    }
    for (size_t c = 0; c < N; ++c) {
        for (const auto& t : terms) b[t.k * N + c] = t.b;
        for (size_t k = 32; k < 224; ++k) b[k * N + c] = 0x17;
    }
    const auto entry = powref::Entry(a, b, 60, 0);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(FromBits(*entry), 431.5f);
    {
        const auto packed = Fp8MatMulPacked(a, b);
        ASSERT_TRUE(packed.has_value());
        for (size_t i = 60 * N; i < 68 * N; ++i) ASSERT_EQ((*packed)[i], 0x7D) << i;
    }
}

TEST(Fp8Gym, LiteralAndFastProductsAgree)
{
    // On the matrices of a few headers: the fast packed product against the reference, and on the
    // first header also against the defining (slow) procedure in full. The expansion is compared
    // whole; the reference product, which is slow, on every entry that did not saturate and on a
    // sample of those that did. Whole digests are compared with the reference through the vector
    // file.
    TestRng rng(6);
    for (int n = 0; n < 3; ++n) {
        const Header h = RandomHeader(rng);
        const Fp8Matrices m = Fp8ExpandAB(h);
        std::vector<uint8_t> ref_a, ref_b;
        powref::Expand(h, ref_a, ref_b);
        ASSERT_TRUE(m.a == ref_a);
        ASSERT_TRUE(m.b == ref_b);

        size_t exact = 0;
        const auto fast = fp8gym_detail::MatMulPackedWith(fp8gym_detail::Kernel::PORTABLE, m.a, m.b, &exact);
        ASSERT_TRUE(fast.has_value());
        EXPECT_GT(exact, 0u);
        EXPECT_EQ(Hex(MustFp8Digest(h)), Hex(Fp8PackedCDigest(*fast)));
        for (const auto kernel : ALL_KERNELS) {
            const auto other = fp8gym_detail::MatMulPackedWith(kernel, m.a, m.b);
            ASSERT_TRUE(other.has_value());
            EXPECT_TRUE(*other == *fast) << "kernel " << int(kernel);
        }
        std::vector<float> c;
        if (n == 0) {
            ASSERT_TRUE(Fp8MatMul256(m.a, m.b, c));
            const auto literal = PackFp8Matrix(c);
            ASSERT_TRUE(literal.has_value());
            EXPECT_TRUE(*literal == *fast);
        }

        std::vector<size_t> entries = SampleEntries(rng, 300);
        size_t unsaturated = 0;
        for (size_t i = 0; i < FP8_MATRIX_SIZE; ++i) {
            if (((*fast)[i] & 0x7F) != 0x7E) entries.push_back(i), ++unsaturated;
        }
        EXPECT_GT(unsaturated, 0u);
        for (size_t i : entries) {
            const auto ref = powref::Entry(m.a, m.b, i / 256, i % 256);
            ASSERT_TRUE(ref.has_value());
            EXPECT_EQ((*fast)[i], powref::Encode(*ref)) << "header " << n << " entry " << i;
            if (n == 0) {
                EXPECT_EQ(Bits(c[i]), *ref) << "entry " << i;
            }
        }
    }
}

TEST(Fp8Gym, ProductRejectsBadMatrices)
{
    std::vector<uint8_t> good(FP8_MATRIX_SIZE, 0x38), short_m(FP8_MATRIX_SIZE - 1, 0x38);
    std::vector<float> c;
    EXPECT_FALSE(Fp8MatMul256(short_m, good, c));
    EXPECT_FALSE(Fp8MatMul256(good, short_m, c));
    EXPECT_FALSE(Fp8MatMulPacked(short_m, good).has_value());
    EXPECT_FALSE(Fp8MatMulPacked(good, short_m).has_value());
    EXPECT_FALSE(PackFp8Matrix(std::vector<float>(FP8_MATRIX_SIZE - 1)).has_value());
    for (const uint8_t nan : {uint8_t{0x7F}, uint8_t{0xFF}}) {
        for (const size_t pos : {size_t{0}, size_t{12345}, FP8_MATRIX_SIZE - 1}) {
            std::vector<uint8_t> bad = good;
            bad[pos] = nan;
            for (const auto kernel : ALL_KERNELS) {
                EXPECT_FALSE(fp8gym_detail::MatMulPackedWith(kernel, bad, good).has_value()) << pos;
                EXPECT_FALSE(fp8gym_detail::MatMulPackedWith(kernel, good, bad).has_value()) << pos;
            }
        }
    }
    // One NaN code also fails the defining procedure (checked on a sparse B to keep it quick).
    std::vector<uint8_t> bad = good;
    bad[300] = 0x7F;
    EXPECT_FALSE(Fp8MatMul256(good, bad, c));
}

TEST(Fp8Gym, PanelKernelsAgree)
{
    // Every kernel the processor has against a plain sum in another order: the sums are exact, so
    // they agree bit for bit, and so do the largest magnitudes seen after each block.
    TestRng rng(7);
    const size_t panel = fp8gym_detail::PANEL_ROWS * FP8_MATRIX_DIM;
    std::vector<double> a(panel);
    std::vector<float> b(FP8_MATRIX_SIZE);
    for (double& v : a) v = *Fp8ToFloat(rng.Byte() & 0xF7); // finite codes only
    for (float& v : b) v = *Fp8ToFloat(rng.Byte() & 0xF7);
    // One row of the largest products of one sign, so sums and maxima reach their extremes.
    for (size_t k = 0; k < FP8_MATRIX_DIM; ++k) a[3 * FP8_MATRIX_DIM + k] = 448.0;
    for (size_t c = 0; c < 16; ++c) {
        for (size_t k = 0; k < FP8_MATRIX_DIM; ++k) b[k * FP8_MATRIX_DIM + c] = k < 128 ? 448.0f : -448.0f;
    }
    std::vector<double> plain(panel, 0.0), plain_max(panel, 0.0);
    for (size_t k0 = 0; k0 < 256; k0 += 32) {
        for (size_t i = 0; i < panel; ++i) {
            for (size_t k = k0; k < k0 + 32; ++k) plain[i] += a[(i / 256) * 256 + k] * b[k * 256 + i % 256];
            plain_max[i] = std::max(plain_max[i], std::fabs(plain[i]));
        }
    }
    EXPECT_EQ(plain_max[3 * FP8_MATRIX_DIM], 128 * 448.0 * 448.0);
    struct Case {
        const char* name;
        bool available;
        fp8gym_detail::PanelProductFn product;
    };
    std::vector<Case> cases{{"portable", true, fp8gym_detail::PanelProductPortable}};
#if defined(__x86_64__)
    cases.push_back({"avx2", fp8gym_detail::HasAvx2Kernel(), fp8gym_detail::PanelProductAvx2});
    cases.push_back({"avx512", fp8gym_detail::HasAvx512Kernel(), fp8gym_detail::PanelProductAvx512});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.available) continue;
        // The outputs start as garbage: the kernels need no initial values.
        std::vector<double> r(panel, 1e300), m(panel, -1.0);
        c.product(a.data(), b.data(), r.data(), m.data());
        EXPECT_TRUE(r == plain);
        EXPECT_TRUE(m == plain_max);
    }
}

// ---------------------------------------------------------------------------------------------
// Whole digests

TEST(PowDigest, VectorsFromReference)
{
    const std::vector<Vector> vectors = LoadVectors();
    ASSERT_EQ(vectors.size(), VECTOR_COUNT) << VECTOR_FILE;
    for (size_t i = 0; i < vectors.size(); ++i) {
        const Vector& v = vectors[i];
        EXPECT_EQ(Hex(MustFp8Digest(v.header)), Hex(v.fp8gym)) << "vector " << i;
        EXPECT_EQ(Hex(Consensus::Poseidon2Preimage(v.header)), Hex(v.preimage)) << "vector " << i;
        EXPECT_EQ(Hex(Poseidon2WorkHash(v.header)), Hex(v.poseidon2)) << "vector " << i;
        // The poseidon2 reference is cheap enough to run live on every vector.
        EXPECT_EQ(Hex(powref::Poseidon2WorkHash(v.header)), Hex(v.poseidon2)) << "vector " << i;
    }
    // The vectors are the deterministic headers the generator below makes.
    TestRng rng(VECTOR_SEED);
    for (size_t i = 0; i < vectors.size(); ++i) {
        EXPECT_TRUE(RandomHeader(rng) == vectors[i].header) << "vector " << i;
    }
}

namespace {

/** Forces the digest's routines (the expansion's BLAKE2b lanes and the product's kernel) for one
 *  scope, and restores the default choice afterwards. */
class ScopedDigestRoutines
{
public:
    ScopedDigestRoutines(blake2b_implementation::UseImplementation expand, fp8gym_implementation::UseImplementation product)
        : m_expand{Blake2bAutoDetect(expand)}, m_product{Fp8GymAutoDetect(product)} {}
    ~ScopedDigestRoutines()
    {
        Blake2bAutoDetect(blake2b_implementation::ALLOW_ALL);
        Fp8GymAutoDetect(fp8gym_implementation::ALLOW_ALL);
    }
    ScopedDigestRoutines(const ScopedDigestRoutines&) = delete;
    ScopedDigestRoutines& operator=(const ScopedDigestRoutines&) = delete;
    std::string m_expand, m_product;
};

struct RoutineCase {
    const char* name;
    blake2b_implementation::UseImplementation expand;
    fp8gym_implementation::UseImplementation product;
    std::string want_expand, want_product; //!< the selection's description on this processor
};

/** Every routine the processor has, each forced in turn, with the description its selection must give. */
std::vector<RoutineCase> RoutineCases()
{
    using namespace blake2b_implementation;
    const bool avx2 = fp8gym_detail::HasAvx2Kernel(), avx512 = fp8gym_detail::HasAvx512Kernel();
    return {
        {"portable", STANDARD, fp8gym_implementation::STANDARD, "standard", "standard"},
        {"avx2", ALLOW_AVX2, fp8gym_implementation::ALLOW_AVX2, avx2 ? "avx2(4way)" : "standard", avx2 ? "avx2" : "standard"},
        {"avx512", ALLOW_AVX512, fp8gym_implementation::ALLOW_AVX512, avx512 ? "avx512(8way)" : "standard",
         avx512 ? "avx512" : "standard"},
    };
}

/** The digest by the defining procedure: the reference expansion, then Fp8MatMul256 entry by entry. */
std::array<uint8_t, 32> LiteralFp8Digest(const Header& h)
{
    std::vector<uint8_t> a, b;
    powref::Expand(h, a, b);
    std::vector<float> c;
    EXPECT_TRUE(Fp8MatMul256(a, b, c));
    const auto packed = PackFp8Matrix(c);
    EXPECT_TRUE(packed.has_value());
    return Fp8PackedCDigest(packed.value_or(std::vector<uint8_t>{}));
}

} // namespace

TEST(PowDigest, EveryRoutineGivesTheSameDigests)
{
    const std::vector<Vector> vectors = LoadVectors();
    ASSERT_EQ(vectors.size(), VECTOR_COUNT) << VECTOR_FILE;
    // Random headers beside the vectors: their digests by the portable routines first, and for two
    // of them by the defining procedure as well.
    TestRng rng(13);
    std::vector<Header> headers;
    for (int i = 0; i < 8; ++i) headers.push_back(RandomHeader(rng));
    std::vector<std::string> portable;
    {
        const ScopedDigestRoutines routines{blake2b_implementation::STANDARD, fp8gym_implementation::STANDARD};
        for (const Header& h : headers) portable.push_back(Hex(MustFp8Digest(h)));
    }
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(Hex(LiteralFp8Digest(headers[i])), portable[i]) << "header " << i;

    for (const RoutineCase& c : RoutineCases()) {
        SCOPED_TRACE(c.name);
        const ScopedDigestRoutines routines{c.expand, c.product};
        EXPECT_EQ(routines.m_expand, c.want_expand);
        EXPECT_EQ(routines.m_product, c.want_product);
        for (size_t i = 0; i < vectors.size(); ++i) {
            EXPECT_EQ(Hex(MustFp8Digest(vectors[i].header)), Hex(vectors[i].fp8gym)) << "vector " << i;
        }
        for (size_t i = 0; i < headers.size(); ++i) EXPECT_EQ(Hex(MustFp8Digest(headers[i])), portable[i]) << "header " << i;
    }
}

TEST(PowDigest, Fp8GymCoversEveryField)
{
    TestRng rng(9);
    const Header base = RandomHeader(rng);
    std::set<std::string> seen{Hex(MustFp8Digest(base))};
    for (const Field& f : HEADER_FIELDS) {
        Header h = base;
        h[f.offset + f.size - 1] ^= 0x01; // the last byte of each field
        EXPECT_TRUE(seen.insert(Hex(MustFp8Digest(h))).second) << f.name;
    }
    // Every single byte enters the seed of the expansion.
    const Fp8Matrices m0 = Fp8ExpandAB(base);
    for (size_t i = 0; i < base.size(); i += 7) {
        Header h = base;
        h[i] ^= 0x80;
        EXPECT_NE(Fp8ExpandAB(h).a, m0.a) << "byte " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// poseidon2

TEST(Poseidon2, FieldArithmetic)
{
    const uint64_t p = GOLDILOCKS_P;
    const struct { uint64_t a, b, product; } cases[] = {
        {p - 1, p - 1, 1},
        {p - 1, 1, p - 1},
        {0, p - 1, 0},
        {uint64_t{1} << 32, uint64_t{1} << 32, 0xFFFFFFFF}, // 2^64 = 2^32 - 1
        {uint64_t{1} << 48, uint64_t{1} << 48, p - 1},      // 2^96 = -1
        {uint64_t{1} << 63, 2, 0xFFFFFFFF},                 // 2^64 again
        {p - 1, uint64_t{1} << 32, p - (uint64_t{1} << 32)},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(GoldilocksMul(tc.a, tc.b), tc.product) << tc.a << " * " << tc.b;
        EXPECT_EQ(GoldilocksMul(tc.b, tc.a), tc.product);
    }
    EXPECT_EQ(GoldilocksAdd(p - 1, 1), 0u);
    EXPECT_EQ(GoldilocksAdd(p - 1, p - 1), p - 2);
    EXPECT_EQ(GoldilocksAdd(p - 2, 1), p - 1);
    EXPECT_EQ(GoldilocksAdd(uint64_t{1} << 63, uint64_t{1} << 63), 0xFFFFFFFFu); // 2^64 mod p
    TestRng rng(10);
    for (int i = 0; i < 20000; ++i) {
        uint64_t a = rng.Next() % p, b = rng.Next() % p;
        if (i % 4 == 0) a = p - 1 - rng.Below(1u << 20);
        if (i % 8 == 1) b = rng.Next() >> 32;
        ASSERT_EQ(GoldilocksMul(a, b), uint64_t((unsigned __int128)a * b % p)) << a << " " << b;
        ASSERT_EQ(GoldilocksAdd(a, b), uint64_t(((unsigned __int128)a + b) % p)) << a << " " << b;
    }
}

TEST(Poseidon2, PermutationVectors)
{
    // Computed once with an independent transcription that read the constants from their tables.
    const struct { Poseidon2State in, out; } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0xc9bc9432e1686884, 0x03ecbab0dcdd2189, 0x5e7ac885b3dc1215, 0x6ac07513801d191f, 0xca5c593fb184dcfc, 0x414dec5f3e455287,
          0x1a17df170127ae41, 0xe7e592bd0af9b0a5, 0xc71a9b27edc66a4c, 0x2728671759ac43c2, 0xb9969c20f7f672f9, 0xc5140b586823b92f}},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         {0x3c255c29c0029764, 0x3c48ad460707bcbb, 0xed87631c58a59fc8, 0x3b5922b5cf78a93e, 0x0996bcad4c1b17dc, 0x4c69032fa5763dde,
          0x2a22052ca28059ae, 0xaac048bf637d0e44, 0xb6ac092db0a4726f, 0x27208f2c604c179f, 0x2275c76e2b994314, 0x9dd6a3e90b5b02d0}},
        // Words at or above p are reduced first.
        {{0xffffffff00000000, 0xffffffffffffffff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         {0x20d106f10228a8b3, 0x7726a13ae76b6254, 0x371913c958e3b122, 0x17b25efcae2deba4, 0x89c387dbcdb3927a, 0x60eba7c15f7b3fc2,
          0xe0bcb04e2bb2dc13, 0x62063404c528dddc, 0x9fc865c3088ba146, 0xa2d5b5514a76de2b, 0x32825d2f4a90a3a7, 0x783f00f9672d2181}},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(Poseidon2PermuteWords(tc.in), tc.out);
        std::array<uint64_t, 12> ref = tc.in;
        for (uint64_t& v : ref) v %= GOLDILOCKS_P;
        powref::Permute(ref);
        EXPECT_EQ(ref, tc.out);
    }
    // The external layer alone on a known state: chunk (1, 0, 0, 0) mixes to (2, 1, 1, 3).
    Poseidon2State x{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Poseidon2ExternalLinearLayer(x);
    EXPECT_EQ(x, (Poseidon2State{4, 2, 2, 6, 2, 1, 1, 3, 2, 1, 1, 3}));
}

TEST(Poseidon2, SpongePadding)
{
    const auto block_after = [](std::initializer_list<std::array<uint64_t, 8>> blocks) {
        Poseidon2State x{};
        for (const auto& blk : blocks) {
            for (size_t k = 0; k < 8; ++k) x[k] = GoldilocksAdd(x[k], blk[k]);
            Poseidon2Permutation(x);
        }
        return x;
    };
    const auto first_squeeze = [](const Poseidon2State& x) {
        std::array<uint8_t, 32> out;
        for (size_t k = 0; k < 4; ++k) for (size_t i = 0; i < 8; ++i) out[8 * k + i] = uint8_t(x[k] >> (8 * i));
        return out;
    };
    // Empty input: one block 1, 1, 0, ... (the padding word 0x00000001, then the element 1).
    const Poseidon2State empty = block_after({{1, 1, 0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(Poseidon2Sponge32({}), first_squeeze(empty));
    // Three bytes: the padding byte completes the word.
    const std::vector<uint8_t> three{0xAA, 0xBB, 0xCC};
    EXPECT_EQ(Poseidon2Sponge32(three), first_squeeze(block_after({{0x01CCBBAA, 1, 0, 0, 0, 0, 0, 0}})));
    // 32 bytes (eight whole words): the padding block stands on its own.
    std::vector<uint8_t> words(32);
    for (size_t i = 0; i < words.size(); ++i) words[i] = uint8_t(i);
    std::array<uint64_t, 8> first{};
    for (size_t k = 0; k < 8; ++k) first[k] = uint64_t(words[4 * k]) | uint64_t(words[4 * k + 1]) << 8 | uint64_t(words[4 * k + 2]) << 16 | uint64_t(words[4 * k + 3]) << 24;
    const Poseidon2State full = block_after({first, {1, 1, 0, 0, 0, 0, 0, 0}});
    const std::array<uint8_t, 64> out64 = Poseidon2Sponge(words);
    EXPECT_TRUE(std::equal(out64.begin(), out64.begin() + 32, first_squeeze(full).begin()));
    Poseidon2State second = full;
    Poseidon2Permutation(second);
    EXPECT_TRUE(std::equal(out64.begin() + 32, out64.end(), first_squeeze(second).begin()));
    // 28 bytes: the padding word fills the block and the element 1 starts a new one.
    std::vector<uint8_t> seven(words.begin(), words.begin() + 28);
    std::array<uint64_t, 8> padded = first;
    padded[7] = 1;
    EXPECT_EQ(Poseidon2Sponge32(seven), first_squeeze(block_after({padded, {1, 0, 0, 0, 0, 0, 0, 0}})));
    // Every length up to three blocks against the reference.
    TestRng rng(11);
    for (size_t len = 0; len <= 100; ++len) {
        std::vector<uint8_t> msg(len);
        for (uint8_t& b : msg) b = rng.Byte();
        EXPECT_EQ(Poseidon2Sponge(msg), powref::Sponge(msg)) << len;
    }
}

TEST(Poseidon2, PreimageAndLanes)
{
    TestRng rng(12);
    Header base = RandomHeader(rng);
    base[112] &= ~0x04; // no time offset on the wire
    const auto pre0 = Consensus::Poseidon2Preimage(base);
    const auto hash0 = Poseidon2WorkHash(base);
    // Lanes change the work hash but not the preimage; every other field changes the preimage.
    for (const Field& f : HEADER_FIELDS) {
        Header h = base;
        h[f.offset] ^= 0x01;
        const std::string name = f.name;
        const bool lane = name == "nNonce" || name == "nNonce2" || name == "nNonce3" || name == "extraNonce" ||
                          name == "nTimeOffset" || name == "mmRhs";
        EXPECT_EQ(Consensus::Poseidon2Preimage(h) == pre0, lane) << f.name;
        EXPECT_NE(Poseidon2WorkHash(h), hash0) << f.name;
        EXPECT_EQ(Poseidon2WorkHash(h), powref::Poseidon2WorkHash(h)) << f.name;
    }
    // With the time-offset flag, the preimage sees the block time (wire time plus offset).
    Header with_offset = base;
    with_offset[112] |= 0x04;
    const uint32_t block_time = 1000000, offset = 0xFFFFFF00;
    const uint32_t wire_time = block_time - offset;
    for (int i = 0; i < 4; ++i) {
        with_offset[68 + i] = uint8_t(wire_time >> (8 * i));
        with_offset[104 + i] = uint8_t(offset >> (8 * i));
    }
    // The same flags with offset 0: the wire time is the block time.
    Header plain_zero_offset = with_offset;
    for (int i = 0; i < 4; ++i) {
        plain_zero_offset[68 + i] = uint8_t(block_time >> (8 * i));
        plain_zero_offset[104 + i] = 0;
    }
    EXPECT_EQ(Consensus::Poseidon2Preimage(with_offset), Consensus::Poseidon2Preimage(plain_zero_offset));
    EXPECT_EQ(Consensus::Poseidon2Preimage(with_offset), powref::Preimage(with_offset));
    // Without the flag the same bytes mean another block time.
    Header no_flag = with_offset;
    no_flag[112] &= ~0x04;
    EXPECT_NE(Consensus::Poseidon2Preimage(no_flag), Consensus::Poseidon2Preimage(with_offset));
}

TEST(Poseidon2, WorkHashCoversEveryByte)
{
    TestRng rng(13);
    const Header base = RandomHeader(rng);
    std::set<std::array<uint8_t, 32>> seen{Poseidon2WorkHash(base)};
    for (size_t i = 0; i < base.size(); ++i) {
        for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
            Header h = base;
            h[i] ^= flip;
            EXPECT_TRUE(seen.insert(Poseidon2WorkHash(h)).second) << "byte " << i;
        }
    }
}

// Writes the vector file with the reference procedures. Run once, by hand, after a deliberate
// change of the vectors:  test_tarnwick --gtest_also_run_disabled_tests --gtest_filter='*WriteVectors*'
TEST(PowDigest, DISABLED_WriteVectors)
{
    std::ofstream out(VECTOR_FILE);
    ASSERT_TRUE(out.good());
    out << "# header (166 bytes) | fp8gym digest | poseidon2 preimage | poseidon2 work hash\n";
    TestRng rng(VECTOR_SEED);
    for (size_t i = 0; i < VECTOR_COUNT; ++i) {
        const Header h = RandomHeader(rng);
        const auto fp8 = powref::Fp8GymDigest(h);
        ASSERT_TRUE(fp8.has_value());
        out << HexStr(h) << ' ' << Hex(*fp8) << ' ' << Hex(powref::Preimage(h)) << ' ' << Hex(powref::Poseidon2WorkHash(h)) << '\n';
    }
}
