#ifndef TARNWICK_CRYPTO_FP8GYM_H
#define TARNWICK_CRYPTO_FP8GYM_H

// The "fp8gym" work digest: a 256 x 256 by 256 x 256 matrix product in 8-bit floating point
// (E4M3 without infinities) with single-precision accumulation in eight blocks of 32, every
// rounding step defined as integer arithmetic so that all nodes and miners agree bit for bit.
//
// All functions are pure; any thread may call them at the same time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

/** Side of the square matrices and number of their elements. */
inline constexpr size_t FP8_MATRIX_DIM = 256;
inline constexpr size_t FP8_MATRIX_SIZE = FP8_MATRIX_DIM * FP8_MATRIX_DIM;
/** The digest reads the 166-byte version-2 wire form of a block header. */
inline constexpr size_t FP8GYM_HEADER_SIZE = 166;

/** Magnitude bound of one aligned term, and of the sum of 32 products and one accumulator. */
inline constexpr uint64_t kTermMax = uint64_t{1} << 27;
inline constexpr int64_t kSumMax = int64_t{33} << 27;

/** One FP8 code taken apart. A finite value is (-1)^sign * magnitude * 2^(exponent - 3). */
struct Fp8Value {
    enum class Kind : uint8_t { NAN_VALUE, ZERO, FINITE };
    Kind kind{Kind::ZERO};
    bool sign{false};
    uint8_t magnitude{0}; //!< 1-15 when finite
    int8_t exponent{0};   //!< -6..8 when finite
};

Fp8Value DecodeFp8(uint8_t code);

/** A signed magnitude on a common scale: (-1)^sign * magnitude * 2^(exponent - 25). */
struct Fp8Term {
    bool zero{true};
    bool sign{false};
    int32_t exponent{0};
    uint64_t magnitude{0};
};

/** Exact product term of two finite FP8 values (sign, magnitude 1-15, exponent). */
Fp8Term ProductFromMagnitudes(bool sign_a, uint32_t mag_a, int exp_a, bool sign_b, uint32_t mag_b, int exp_b);

/** Exact value of a finite, non-zero single-precision number as a term (NaN, infinity and zero have none). */
std::optional<Fp8Term> AccumulatorTerm(uint32_t fp32_bits);

/**
 * Single-precision bits of signed_magnitude * 2^(exponent - 25), rounded toward zero; beyond the
 * single-precision range the result is an infinity, below it a (possibly zero) subnormal.
 */
uint32_t NormalizeRzFp32(int64_t signed_magnitude, int32_t exponent);

/**
 * One block of the product: acc plus the 32 products a[i] * b[i], every term aligned to the
 * largest exponent and truncated on its own, the exact integer sum rounded toward zero.
 * Returns false (out untouched) when a pair holds a NaN code.
 */
bool Fp8Dot32(std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b, float acc, float& out);

/** Exact value of a finite FP8 code; empty for NaN. Zero codes give signed zeros. */
std::optional<float> Fp8ToFloat(uint8_t code);
/** (-1)^sign * magnitude * 2^(exponent - 3) as a float, for magnitude 1-15 and exponent -6..8. */
float SignedLdexp(bool sign, uint32_t magnitude, int exponent);

/** Nearest FP8 code (ties to the code with a clear lowest bit), saturating at +-448. */
uint8_t EncodeFp8(float x);

/** Matrices A and B, row-major, FP8_MATRIX_SIZE codes each, free of NaN codes. */
struct Fp8Matrices {
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
};

/** Expands the header into A and B (BLAKE2b seed, 2048 BLAKE2b-512 blocks, NaN codes replaced by +-448). */
Fp8Matrices Fp8ExpandAB(std::span<const uint8_t, FP8GYM_HEADER_SIZE> header);

/**
 * C = A x B by the defining procedure: eight blocks of Fp8Dot32 in ascending order. Returns false
 * when a matrix does not hold FP8_MATRIX_SIZE codes or a dot product fails. This is the slow,
 * literal form; Fp8MatMulPacked computes the packed result much faster.
 */
bool Fp8MatMul256(std::span<const uint8_t> a, std::span<const uint8_t> b, std::vector<float>& c);

/** EncodeFp8 of every element; empty unless c holds FP8_MATRIX_SIZE values. */
std::optional<std::vector<uint8_t>> PackFp8Matrix(std::span<const float> c);

/** BLAKE2b-256 over the output tag and the packed result. */
std::array<uint8_t, 32> Fp8PackedCDigest(std::span<const uint8_t> packed);

/**
 * PackFp8Matrix(Fp8MatMul256(A, B)) computed fast, with exactly the same result: the block sums are
 * formed exactly in double precision together with a proven bound on how far the truncating
 * procedure can drift from them; every entry whose bound keeps it at or beyond the saturation
 * threshold encodes to +-448 directly, every other entry is recomputed by the defining procedure.
 * Empty when a matrix has the wrong size or holds a NaN code (the defining procedure fails then too).
 */
std::optional<std::vector<uint8_t>> Fp8MatMulPacked(std::span<const uint8_t> a, std::span<const uint8_t> b);

/** The work digest of a header; empty when a stage fails (never for a well-formed header). */
std::optional<std::array<uint8_t, 32>> Fp8GymDigest(std::span<const uint8_t, FP8GYM_HEADER_SIZE> header);

namespace fp8gym_implementation {
/** Which processor-specific product kernels the selection may install (a set of bits). */
enum UseImplementation : uint8_t {
    STANDARD = 0,
    ALLOW_AVX2 = 1 << 0,
    ALLOW_AVX512 = 1 << 1,
    ALLOW_ALL = ALLOW_AVX2 | ALLOW_AVX512,
};
} // namespace fp8gym_implementation

/**
 * Installs the fastest allowed kernel for the exact block sums of Fp8MatMulPacked that the processor
 * supports, proves it against the portable kernel (aborting on a mismatch) and returns a description
 * of the choice ("standard", "avx2" or "avx512"). Until it is first called, the first product makes
 * the choice with ALLOW_ALL. Call it before other threads compute digests, as a later call changes
 * the kernel under them. The expansion's BLAKE2b routines have their own selection
 * (Blake2bAutoDetect).
 */
std::string Fp8GymAutoDetect(fp8gym_implementation::UseImplementation use = fp8gym_implementation::ALLOW_ALL);

namespace fp8gym_detail {
/** Which kernel forms the exact block sums. Exposed so tests and benchmarks can compare them. */
enum class Kernel { PORTABLE, AVX2, AVX512 };
/** True when the processor and the build support the AVX2 kernel. */
bool HasAvx2Kernel();
/** True when the processor (AVX-512 F and VL) and the build support the AVX-512 kernel. */
bool HasAvx512Kernel();
/**
 * Fp8MatMulPacked with a chosen kernel; a kernel the processor lacks falls back to the portable one.
 * When exact_entries is given it receives the number of entries that were recomputed by the
 * defining procedure.
 */
std::optional<std::vector<uint8_t>> MatMulPackedWith(Kernel kernel, std::span<const uint8_t> a, std::span<const uint8_t> b,
                                                     size_t* exact_entries = nullptr);

/** Rows of A handled together by one call of a panel kernel. */
inline constexpr size_t PANEL_ROWS = 8;
/**
 * r = A_panel x B for a panel of PANEL_ROWS rows: a holds the panel's rows of A and b all of B,
 * row-major with 256 columns, as exact values of their FP8 codes (exact as floats too). The
 * products are summed in the eight blocks of 32 in ascending order, and m receives, element by
 * element, the largest |r| seen after any block. Every value involved is an exact FP8 product or a
 * sum of at most 256 of them, so the double arithmetic is exact whatever the order of operations
 * (a fused multiply-add included). r and m need no initial values.
 */
void PanelProductPortable(const double* a, const float* b, double* r, double* m);
using PanelProductFn = void (*)(const double* a, const float* b, double* r, double* m);
#if defined(__x86_64__)
void PanelProductAvx2(const double* a, const float* b, double* r, double* m);
void PanelProductAvx512(const double* a, const float* b, double* r, double* m);
#endif
} // namespace fp8gym_detail

#endif // TARNWICK_CRYPTO_FP8GYM_H
