#include <crypto/fp8gym.h>

#include <crypto/blake2b.h>
#include <crypto/common.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// The digest is consensus: a broken invariant must stop the process in every build, so these
// checks do not depend on NDEBUG.
[[noreturn]] void Fp8CheckFailed(const char* expr, const char* file, int line, const char* func)
{
    std::fprintf(stderr, "%s:%d %s: Assertion `%s' failed.\n", file, line, func, expr);
    std::fflush(stderr);
    std::abort();
}

#define FP8_CHECK(cond)                                                  \
    do {                                                                 \
        if (!(cond)) Fp8CheckFailed(#cond, __FILE__, __LINE__, __func__); \
    } while (0)

constexpr uint8_t SEED_TAG[16] = {'g', 't', 'w', 'k', '-', 'f', 'p', '8', '-', 'g', 'y', 'm', '-', 'v', '2', 0};
constexpr char OUTPUT_TAG[] = "gtwk-fp8-gym-out-v2";
constexpr size_t OUTPUT_TAG_LEN = sizeof(OUTPUT_TAG) - 1; // without the terminator
static_assert(OUTPUT_TAG_LEN == 19);

constexpr size_t EXPAND_BLOCKS = 2048;
constexpr size_t EXPAND_BLOCK_SIZE = 64;
/** Each block hashes the 32-byte seed and its number as a 64-bit little-endian integer. */
constexpr size_t EXPAND_INPUT_SIZE = 40;
static_assert(EXPAND_BLOCKS * EXPAND_BLOCK_SIZE == 2 * FP8_MATRIX_SIZE);

constexpr size_t DOT_LEN = 32;

/** Every |x| >= 432 (the midpoint of 416 and 448, a tie that goes to 448) encodes to +-448. */
constexpr double SATURATION_THRESHOLD = 432.0;

constexpr bool IsNanCode(uint8_t code) { return (code & 0x7F) == 0x7F; }

/** Exact values of all FP8 codes as doubles (NaN codes map to 0 and are never used). */
struct Fp8DoubleTable {
    double v[256];
    Fp8DoubleTable()
    {
        for (int code = 0; code < 256; ++code) {
            const Fp8Value d = DecodeFp8(static_cast<uint8_t>(code));
            if (d.kind != Fp8Value::Kind::FINITE) {
                v[code] = 0.0;
                continue;
            }
            const double mag = std::ldexp(static_cast<double>(d.magnitude), d.exponent - 3);
            v[code] = d.sign ? -mag : mag;
        }
    }
};

const Fp8DoubleTable& DoubleTable()
{
    static const Fp8DoubleTable table;
    return table;
}

/** Values of the codes 0x00 .. 0x7E as the encoder compares them (0x00 is +0). */
struct Fp8EncodeTable {
    float v[0x7F];
    Fp8EncodeTable()
    {
        for (int code = 0; code < 0x7F; ++code) {
            v[code] = code == 0 ? 0.0f : *Fp8ToFloat(static_cast<uint8_t>(code));
        }
    }
};

const Fp8EncodeTable& EncodeTable()
{
    static const Fp8EncodeTable table;
    return table;
}

/** C[r][c] by the defining procedure: eight chained Fp8Dot32 calls. */
bool ExactEntry(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t row, size_t col, float& out)
{
    float acc = 0.0f;
    std::array<uint8_t, DOT_LEN> bcol;
    for (size_t k0 = 0; k0 < FP8_MATRIX_DIM; k0 += DOT_LEN) {
        for (size_t k = 0; k < DOT_LEN; ++k) bcol[k] = b[(k0 + k) * FP8_MATRIX_DIM + col];
        const std::span<const uint8_t, DOT_LEN> arow{a.data() + row * FP8_MATRIX_DIM + k0, DOT_LEN};
        if (!Fp8Dot32(arow, bcol, acc, acc)) return false;
    }
    out = acc;
    return true;
}

/** DecodeFp8 of one code, by the format's definition. */
constexpr Fp8Value DecodeCode(uint8_t code)
{
    Fp8Value out;
    out.sign = (code & 0x80) != 0;
    const uint8_t exp_field = (code >> 3) & 0x0F;
    const uint8_t mant_field = code & 0x07;
    if (exp_field == 15 && mant_field == 7) {
        out.kind = Fp8Value::Kind::NAN_VALUE;
    } else if (exp_field == 0 && mant_field == 0) {
        out.kind = Fp8Value::Kind::ZERO;
    } else {
        out.kind = Fp8Value::Kind::FINITE;
        out.magnitude = exp_field == 0 ? mant_field : static_cast<uint8_t>(8 + mant_field);
        out.exponent = exp_field == 0 ? int8_t{-6} : static_cast<int8_t>(exp_field - 7);
    }
    return out;
}

/** Every code decoded once, at compile time: the dot products decode 64 codes each. */
constexpr std::array<Fp8Value, 256> DECODED_CODES = [] {
    std::array<Fp8Value, 256> table{};
    for (int code = 0; code < 256; ++code) table[code] = DecodeCode(static_cast<uint8_t>(code));
    return table;
}();

inline __attribute__((always_inline)) Fp8Term ProductTerm(bool sign_a, uint32_t mag_a, int exp_a, bool sign_b, uint32_t mag_b, int exp_b)
{
    FP8_CHECK(mag_a <= 15 && mag_b <= 15);
    const uint32_t mag6 = mag_a * mag_b;
    FP8_CHECK(mag6 <= 225);
    Fp8Term t;
    t.zero = mag6 == 0;
    t.sign = sign_a != sign_b;
    t.exponent = exp_a + exp_b;
    t.magnitude = uint64_t{mag6} << 19;
    return t;
}

} // namespace

Fp8Value DecodeFp8(uint8_t code)
{
    return DECODED_CODES[code];
}

Fp8Term ProductFromMagnitudes(bool sign_a, uint32_t mag_a, int exp_a, bool sign_b, uint32_t mag_b, int exp_b)
{
    return ProductTerm(sign_a, mag_a, exp_a, sign_b, mag_b, exp_b);
}

std::optional<Fp8Term> AccumulatorTerm(uint32_t bits)
{
    const uint32_t biased = (bits >> 23) & 0xFF;
    const uint32_t fraction = bits & 0x7FFFFF;
    if (biased == 0xFF || (biased == 0 && fraction == 0)) return std::nullopt;
    Fp8Term t;
    t.zero = false;
    t.sign = (bits >> 31) != 0;
    if (biased >= 1) {
        t.exponent = static_cast<int32_t>(biased) - 127;
        t.magnitude = 4 * (uint64_t{fraction} + (uint64_t{1} << 23));
    } else {
        t.exponent = -126;
        t.magnitude = 4 * uint64_t{fraction};
    }
    return t;
}

uint32_t NormalizeRzFp32(int64_t signed_magnitude, int32_t exponent)
{
    FP8_CHECK(signed_magnitude >= -kSumMax && signed_magnitude <= kSumMax);
    if (signed_magnitude == 0) return 0;
    const uint32_t sign = signed_magnitude < 0 ? 1 : 0;
    const uint64_t v = signed_magnitude < 0 ? uint64_t(-signed_magnitude) : uint64_t(signed_magnitude);
    const int p = 63 - std::countl_zero(v);
    const int64_t e = int64_t{exponent} - 25 + p;
    if (e > 127) return sign ? 0xFF800000u : 0x7F800000u;
    if (e >= -126) {
        const uint64_t shifted = p > 23 ? v >> (p - 23) : v << (23 - p);
        const uint32_t fraction = static_cast<uint32_t>(shifted & 0x7FFFFF);
        return (sign << 31) | (static_cast<uint32_t>(e + 127) << 23) | fraction;
    }
    // Subnormal: f = v * 2^(exponent + 124), truncated.
    const int64_t shift = int64_t{exponent} + 124;
    uint64_t f;
    if (shift >= 0) {
        if (shift > 63) {
            f = 0;
        } else {
            f = v << shift;
            if ((f >> shift) != v) f = 0;
        }
    } else {
        f = -shift > 63 ? 0 : v >> -shift;
    }
    f = std::min<uint64_t>(f, 0x7FFFFF);
    return (sign << 31) | static_cast<uint32_t>(f);
}

bool Fp8Dot32(std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b, float acc, float& out)
{
    // The terms are held as parallel arrays, slot 0 for the accumulator (summed first) and the
    // products from slot 1 in index order; the largest exponent is found while they are filled.
    int32_t exponents[DOT_LEN + 1];
    uint64_t magnitudes[DOT_LEN + 1];
    bool signs[DOT_LEN + 1];
    size_t end = 1;
    int32_t x_max = std::numeric_limits<int32_t>::min();
    for (size_t i = 0; i < DOT_LEN; ++i) {
        const Fp8Value& da = DECODED_CODES[a[i]];
        const Fp8Value& db = DECODED_CODES[b[i]];
        if (da.kind == Fp8Value::Kind::NAN_VALUE || db.kind == Fp8Value::Kind::NAN_VALUE) return false;
        if (da.kind == Fp8Value::Kind::ZERO || db.kind == Fp8Value::Kind::ZERO) continue;
        const Fp8Term t = ProductTerm(da.sign, da.magnitude, da.exponent, db.sign, db.magnitude, db.exponent);
        exponents[end] = t.exponent;
        magnitudes[end] = t.magnitude;
        signs[end] = t.sign;
        x_max = std::max(x_max, t.exponent);
        ++end;
    }

    const uint32_t acc_bits = std::bit_cast<uint32_t>(acc);
    if ((acc_bits & 0x7FFFFFFF) > 0x7F800000) {
        out = std::bit_cast<float>(0x7FC00000u);
        return true;
    }
    if ((acc_bits & 0x7FFFFFFF) == 0x7F800000) {
        out = std::bit_cast<float>((acc_bits >> 31) ? 0xFF800000u : 0x7F800000u);
        return true;
    }
    size_t begin = 1;
    if (const std::optional<Fp8Term> acc_term = AccumulatorTerm(acc_bits)) {
        begin = 0;
        exponents[0] = acc_term->exponent;
        magnitudes[0] = acc_term->magnitude;
        signs[0] = acc_term->sign;
        x_max = std::max(x_max, acc_term->exponent);
    }
    if (begin == end) {
        out = 0.0f;
        return true;
    }

    int64_t sum = 0;
    for (size_t i = begin; i < end; ++i) {
        const int64_t d = int64_t{x_max} - exponents[i];
        FP8_CHECK(d >= 0);
        const uint64_t aligned = d <= 62 ? magnitudes[i] >> d : 0;
        FP8_CHECK(aligned <= kTermMax);
        // The sign is applied without a branch: signs are random, so a branch would mispredict.
        const int64_t negate = -static_cast<int64_t>(signs[i]);
        const int64_t term = (static_cast<int64_t>(aligned) ^ negate) - negate;
        const bool overflow = __builtin_add_overflow(sum, term, &sum);
        FP8_CHECK(!overflow);
    }
    out = std::bit_cast<float>(NormalizeRzFp32(sum, x_max));
    return true;
}

float SignedLdexp(bool sign, uint32_t three_bit_magnitude, int unbiased_exponent)
{
    FP8_CHECK(three_bit_magnitude >= 1 && three_bit_magnitude <= 15);
    FP8_CHECK(unbiased_exponent >= -6 && unbiased_exponent <= 8);
    float value;
    if (unbiased_exponent >= 3) {
        const int power_of_two = unbiased_exponent - 3;
        FP8_CHECK(power_of_two <= 5);
        value = static_cast<float>(three_bit_magnitude << power_of_two);
    } else {
        const int frac_shift = 3 - unbiased_exponent;
        FP8_CHECK(frac_shift <= 9);
        value = static_cast<float>(three_bit_magnitude) / static_cast<float>(1u << frac_shift);
    }
    return sign ? -value : value;
}

std::optional<float> Fp8ToFloat(uint8_t code)
{
    const Fp8Value d = DecodeFp8(code);
    switch (d.kind) {
    case Fp8Value::Kind::NAN_VALUE: return std::nullopt;
    case Fp8Value::Kind::ZERO: return d.sign ? -0.0f : 0.0f;
    case Fp8Value::Kind::FINITE: return SignedLdexp(d.sign, d.magnitude, d.exponent);
    }
    return std::nullopt;
}

uint8_t EncodeFp8(float x)
{
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const uint8_t sign = (bits >> 31) ? 0x80 : 0x00;
    const uint32_t abs_bits = bits & 0x7FFFFFFF;
    if (abs_bits > 0x7F800000) return 0x7F | sign;  // NaN
    if (abs_bits == 0x7F800000) return 0x7E | sign; // infinity saturates
    if (abs_bits == 0) return sign;
    const float ax = std::bit_cast<float>(abs_bits);
    if (ax > 448.0f) return 0x7E | sign;
    const Fp8EncodeTable& table = EncodeTable();
    uint8_t best = 0;
    float best_dist = std::fabs(ax - table.v[0]);
    for (uint8_t code = 1; code < 0x7F; ++code) {
        const float dist = std::fabs(ax - table.v[code]);
        if (dist < best_dist || (dist == best_dist && (best & 1) && !(code & 1))) {
            best = code;
            best_dist = dist;
        }
    }
    return best | sign;
}

Fp8Matrices Fp8ExpandAB(std::span<const uint8_t, FP8GYM_HEADER_SIZE> header)
{
    uint8_t seed_msg[sizeof(SEED_TAG) + FP8GYM_HEADER_SIZE];
    std::memcpy(seed_msg, SEED_TAG, sizeof(SEED_TAG));
    std::memcpy(seed_msg + sizeof(SEED_TAG), header.data(), header.size());
    uint8_t seed[32];
    FP8_CHECK(0 == blake2b_nokey(seed, 32, seed_msg, sizeof(seed_msg)));

    // The blocks are independent messages of one length (seed and block number), hashed several at
    // a time: a chunk of them never straddles the two matrices, whose first half of the blocks is A.
    Fp8Matrices m;
    m.a.resize(FP8_MATRIX_SIZE);
    m.b.resize(FP8_MATRIX_SIZE);
    constexpr size_t CHUNK = 64;
    static_assert(FP8_MATRIX_SIZE % (CHUNK * EXPAND_BLOCK_SIZE) == 0);
    uint8_t expand_in[CHUNK][EXPAND_INPUT_SIZE];
    for (uint64_t first = 0; first < EXPAND_BLOCKS; first += CHUNK) {
        for (size_t j = 0; j < CHUNK; ++j) {
            std::memcpy(expand_in[j], seed, sizeof(seed));
            WriteLE64(expand_in[j] + sizeof(seed), first + j);
        }
        const size_t pos = first * EXPAND_BLOCK_SIZE;
        uint8_t* blocks = pos < FP8_MATRIX_SIZE ? m.a.data() + pos : m.b.data() + (pos - FP8_MATRIX_SIZE);
        FP8_CHECK(0 == blake2b_nokey_lanes(blocks, EXPAND_BLOCK_SIZE, expand_in, EXPAND_INPUT_SIZE, CHUNK));
    }
    // A NaN code (low seven bits all set) becomes +-448 by clearing its lowest bit. Eight codes at a
    // time: adding 1 to the low seven bits of each byte carries into bit 7 exactly for NaN codes,
    // and subtracting 1 from 0x7F or 0xFF borrows from nothing.
    constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7FULL, ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
    static_assert(FP8_MATRIX_SIZE % 8 == 0);
    for (auto* matrix : {&m.a, &m.b}) {
        for (size_t i = 0; i < FP8_MATRIX_SIZE; i += 8) {
            const uint64_t codes = ReadLE64(matrix->data() + i);
            const uint64_t nan = (((codes & LOW7) + ONES) & HIGH) >> 7;
            WriteLE64(matrix->data() + i, codes - nan);
        }
    }
    return m;
}

bool Fp8MatMul256(std::span<const uint8_t> a, std::span<const uint8_t> b, std::vector<float>& c)
{
    if (a.size() != FP8_MATRIX_SIZE || b.size() != FP8_MATRIX_SIZE) return false;
    c.assign(FP8_MATRIX_SIZE, 0.0f);
    // The column slices of B, gathered once per block.
    std::vector<uint8_t> bt(FP8_MATRIX_DIM * DOT_LEN);
    for (size_t k0 = 0; k0 < FP8_MATRIX_DIM; k0 += DOT_LEN) {
        for (size_t col = 0; col < FP8_MATRIX_DIM; ++col) {
            for (size_t k = 0; k < DOT_LEN; ++k) bt[col * DOT_LEN + k] = b[(k0 + k) * FP8_MATRIX_DIM + col];
        }
        for (size_t row = 0; row < FP8_MATRIX_DIM; ++row) {
            const std::span<const uint8_t, DOT_LEN> arow{a.data() + row * FP8_MATRIX_DIM + k0, DOT_LEN};
            for (size_t col = 0; col < FP8_MATRIX_DIM; ++col) {
                float& cell = c[row * FP8_MATRIX_DIM + col];
                const std::span<const uint8_t, DOT_LEN> bcol{bt.data() + col * DOT_LEN, DOT_LEN};
                if (!Fp8Dot32(arow, bcol, cell, cell)) return false;
            }
        }
    }
    return true;
}

std::optional<std::vector<uint8_t>> PackFp8Matrix(std::span<const float> c)
{
    if (c.size() != FP8_MATRIX_SIZE) return std::nullopt;
    std::vector<uint8_t> packed(FP8_MATRIX_SIZE);
    for (size_t i = 0; i < FP8_MATRIX_SIZE; ++i) packed[i] = EncodeFp8(c[i]);
    return packed;
}

std::array<uint8_t, 32> Fp8PackedCDigest(std::span<const uint8_t> packed)
{
    std::vector<uint8_t> msg(OUTPUT_TAG_LEN + packed.size());
    std::memcpy(msg.data(), OUTPUT_TAG, OUTPUT_TAG_LEN);
    if (!packed.empty()) std::memcpy(msg.data() + OUTPUT_TAG_LEN, packed.data(), packed.size());
    std::array<uint8_t, 32> digest;
    FP8_CHECK(0 == blake2b_nokey(digest.data(), 32, msg.data(), msg.size()));
    return digest;
}

namespace fp8gym_detail {

void PanelProductPortable(const double* a, const float* b, double* r, double* m)
{
    constexpr size_t N = FP8_MATRIX_DIM;
    // Tiles of 4 rows x 8 columns with the accumulators held locally over all of k, so the compiler
    // keeps them in registers and vectorises the columns.
    for (size_t row = 0; row < PANEL_ROWS; row += 4) {
        for (size_t col = 0; col < N; col += 8) {
            double acc[4][8] = {};
            for (size_t k0 = 0; k0 < N; k0 += DOT_LEN) {
                for (size_t k = k0; k < k0 + DOT_LEN; ++k) {
                    const float* brow = b + k * N + col;
                    for (size_t i = 0; i < 4; ++i) {
                        const double x = a[(row + i) * N + k];
                        for (size_t j = 0; j < 8; ++j) acc[i][j] += x * static_cast<double>(brow[j]);
                    }
                }
                for (size_t i = 0; i < 4; ++i) {
                    for (size_t j = 0; j < 8; ++j) {
                        double& mp = m[(row + i) * N + col + j];
                        mp = k0 == 0 ? std::fabs(acc[i][j]) : std::max(mp, std::fabs(acc[i][j]));
                    }
                }
            }
            for (size_t i = 0; i < 4; ++i) {
                for (size_t j = 0; j < 8; ++j) r[(row + i) * N + col + j] = acc[i][j];
            }
        }
    }
}

bool HasAvx2Kernel()
{
#if defined(__x86_64__)
    static const bool has = [] {
        __builtin_cpu_init(); // in case the first call comes from a static initialiser
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

bool HasAvx512Kernel()
{
#if defined(__x86_64__)
    static const bool has = [] {
        __builtin_cpu_init();
        // The runtime checks that the operating system saves the 512-bit and mask state too.
        return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
    }();
    return has;
#else
    return false;
#endif
}

namespace {
PanelProductFn KernelRoutine(Kernel kernel)
{
#if defined(__x86_64__)
    if (kernel == Kernel::AVX512 && HasAvx512Kernel()) return PanelProductAvx512;
    if (kernel == Kernel::AVX2 && HasAvx2Kernel()) return PanelProductAvx2;
#else
    (void)kernel;
#endif
    return PanelProductPortable;
}

bool HasNanCode(std::span<const uint8_t> codes)
{
    // Folded without an early exit so the compiler can vectorise it; NaN codes are rare.
    uint8_t any = 0;
    for (const uint8_t code : codes) any |= static_cast<uint8_t>(IsNanCode(code));
    return any != 0;
}

std::optional<std::vector<uint8_t>> PackedProduct(PanelProductFn product, std::span<const uint8_t> a, std::span<const uint8_t> b,
                                                  size_t* exact_entries)
{
    if (a.size() != FP8_MATRIX_SIZE || b.size() != FP8_MATRIX_SIZE) return std::nullopt;
    // Every element of A meets every column of B and vice versa, so one NaN code anywhere fails
    // some dot product and with it the whole product.
    if (HasNanCode(a) || HasNanCode(b)) return std::nullopt;

    const Fp8DoubleTable& table = DoubleTable();
    // B is the one large buffer, held as floats (exact for FP8 values, half the size of doubles);
    // it is left uninitialised and filled at once.
    const std::unique_ptr<float[]> fb{new float[FP8_MATRIX_SIZE]};
    for (size_t i = 0; i < FP8_MATRIX_SIZE; ++i) fb[i] = static_cast<float>(table.v[b[i]]);

    // The rows are done in panels that stay in the first-level cache across all eight blocks.
    //
    // r holds the exact running sum of the products of the blocks done so far: every partial sum
    // is a multiple of 2^-18 below 2^26, which double holds exactly. m holds the largest |r| seen
    // after any block. The truncating procedure's value C drifts from r by at most
    //
    //     E < 0.52 + 8.9e-6 * m.
    //
    // Why: within block b every term is truncated to a multiple of the alignment unit u_b (error
    // below one unit each, at most 33 terms), and the sum is then truncated to 24 significant bits
    // (error below 2^-23 of its magnitude, or 2^-149 when subnormal). The largest-exponent term
    // fixes the unit: a product term has exponent at most 16, so u_b <= 2^-9; a normal accumulator
    // term has magnitude at least 2^25 units, so u_b <= |C| * 2^-25 <= (m + E) * 2^-25; a subnormal
    // one has u_b = 2^-151. So each block adds less than 33 u_b + 2^-23 (m + E + 33 u_b) + 2^-149
    // < 0.0646 + 1.103e-6 (m + E), and eight blocks give the bound above. DRIFT_* carry a factor of
    // more than 1.7 of slack, which also covers the rounding of the bound's own arithmetic.
    //
    // An entry with |r| - E >= 432 therefore has |C| >= 432 with the sign of r, and encodes to
    // +-448 without further work; every other entry is recomputed by the defining procedure.
    constexpr double DRIFT_CONSTANT = 1.5;
    constexpr double DRIFT_SCALE = 0x1p-16;
    constexpr size_t PANEL = PANEL_ROWS * FP8_MATRIX_DIM;
    std::vector<uint8_t> packed(FP8_MATRIX_SIZE);
    size_t exact = 0;
    const std::unique_ptr<double[]> panel{new double[3 * PANEL]};
    double* const pa = panel.get();
    double* const r = pa + PANEL;
    double* const m = r + PANEL;
    for (size_t row0 = 0; row0 < FP8_MATRIX_DIM; row0 += PANEL_ROWS) {
        for (size_t i = 0; i < PANEL; ++i) pa[i] = table.v[a[row0 * FP8_MATRIX_DIM + i]];
        product(pa, fb.get(), r, m);
        for (size_t i = 0; i < PANEL; ++i) {
            const size_t pos = row0 * FP8_MATRIX_DIM + i;
            if (std::fabs(r[i]) - (DRIFT_CONSTANT + DRIFT_SCALE * m[i]) >= SATURATION_THRESHOLD) {
                packed[pos] = r[i] < 0 ? 0xFE : 0x7E;
                continue;
            }
            float c;
            if (!ExactEntry(a, b, pos / FP8_MATRIX_DIM, pos % FP8_MATRIX_DIM, c)) return std::nullopt;
            packed[pos] = EncodeFp8(c);
            ++exact;
        }
    }
    if (exact_entries) *exact_entries = exact;
    return packed;
}
} // namespace

std::optional<std::vector<uint8_t>> MatMulPackedWith(Kernel kernel, std::span<const uint8_t> a, std::span<const uint8_t> b,
                                                     size_t* exact_entries)
{
    return PackedProduct(KernelRoutine(kernel), a, b, exact_entries);
}

} // namespace fp8gym_detail

namespace {
/** The kernel in use; set by Fp8GymAutoDetect, null until the first selection. */
std::atomic<fp8gym_detail::PanelProductFn> g_panel_product{nullptr};

fp8gym_detail::PanelProductFn SelectedPanelProduct()
{
    if (const auto product = g_panel_product.load(std::memory_order_acquire)) return product;
    static const bool selected = [] {
        if (!g_panel_product.load(std::memory_order_acquire)) Fp8GymAutoDetect();
        return true;
    }();
    (void)selected;
    return g_panel_product.load(std::memory_order_acquire);
}

/** Whether a kernel forms the same sums and maxima as the portable one on a panel of mixed values. */
bool KernelSelfTest(fp8gym_detail::PanelProductFn product)
{
    constexpr size_t PANEL = fp8gym_detail::PANEL_ROWS * FP8_MATRIX_DIM;
    const Fp8DoubleTable& table = DoubleTable();
    std::vector<double> a(PANEL), r_fast(PANEL), r_ref(PANEL), m_fast(PANEL), m_ref(PANEL);
    std::vector<float> b(FP8_MATRIX_SIZE);
    uint32_t x = 0x9E3779B9u;
    const auto next_code = [&] {
        x = x * 1664525u + 1013904223u;
        const auto code = static_cast<uint8_t>(x >> 24);
        return IsNanCode(code) ? uint8_t(code - 1) : code;
    };
    for (double& v : a) v = table.v[next_code()];
    for (float& v : b) v = static_cast<float>(table.v[next_code()]);
    product(a.data(), b.data(), r_fast.data(), m_fast.data());
    fp8gym_detail::PanelProductPortable(a.data(), b.data(), r_ref.data(), m_ref.data());
    return r_fast == r_ref && m_fast == m_ref;
}
} // namespace

std::string Fp8GymAutoDetect(fp8gym_implementation::UseImplementation use)
{
    using namespace fp8gym_detail;
    Kernel kernel = Kernel::PORTABLE;
    if ((use & fp8gym_implementation::ALLOW_AVX512) && HasAvx512Kernel()) {
        kernel = Kernel::AVX512;
    } else if ((use & fp8gym_implementation::ALLOW_AVX2) && HasAvx2Kernel()) {
        kernel = Kernel::AVX2;
    }
    const PanelProductFn product = KernelRoutine(kernel);
    // A kernel that disagrees with the portable one must never serve: stop here.
    if (!KernelSelfTest(product)) {
        std::fprintf(stderr, "%s:%d %s: Assertion `%s' failed.\n", __FILE__, __LINE__, __func__, "KernelSelfTest(product)");
        std::abort();
    }
    g_panel_product.store(product, std::memory_order_release);
    switch (kernel) {
    case Kernel::AVX512: return "avx512";
    case Kernel::AVX2: return "avx2";
    case Kernel::PORTABLE: break;
    }
    return "standard";
}

std::optional<std::vector<uint8_t>> Fp8MatMulPacked(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    return fp8gym_detail::PackedProduct(SelectedPanelProduct(), a, b, nullptr);
}

std::optional<std::array<uint8_t, 32>> Fp8GymDigest(std::span<const uint8_t, FP8GYM_HEADER_SIZE> header)
{
    const Fp8Matrices m = Fp8ExpandAB(header);
    const std::optional<std::vector<uint8_t>> packed = Fp8MatMulPacked(m.a, m.b);
    if (!packed) return std::nullopt;
    return Fp8PackedCDigest(*packed);
}
