// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// ChaCha20 keystream for eight blocks at once in 256-bit registers: register i holds state word i of
// eight consecutive blocks. Included by one source file per instruction set, each compiled with its
// own flags and naming the namespace TW_CHACHA20_8WAY_NAMESPACE; the routines are called only after
// the processor was found to support that set. With AVX-512VL the rotations are single instructions
// and the 32 registers hold the whole state without spilling.

#ifndef TW_CHACHA20_8WAY_NAMESPACE
#error "define TW_CHACHA20_8WAY_NAMESPACE before including this file"
#endif

#include <crypto/chacha20_impl.h>

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace TW_CHACHA20_8WAY_NAMESPACE {
// Internal linkage: every includer has its own copies, compiled for its own instruction set.
namespace {

#if defined(__AVX512VL__)
inline __m256i Rotl16(__m256i x) { return _mm256_rol_epi32(x, 16); }
inline __m256i Rotl8(__m256i x) { return _mm256_rol_epi32(x, 8); }
template <int N>
inline __m256i Rotl(__m256i x)
{
    return _mm256_rol_epi32(x, N);
}
#else
inline __m256i Rotl16(__m256i x)
{
    const __m256i shuffle = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                             2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(x, shuffle);
}

inline __m256i Rotl8(__m256i x)
{
    const __m256i shuffle = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                             3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    return _mm256_shuffle_epi8(x, shuffle);
}

template <int N>
inline __m256i Rotl(__m256i x)
{
    return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
}
#endif

inline void QuarterRound(__m256i& a, __m256i& b, __m256i& c, __m256i& d)
{
    a = _mm256_add_epi32(a, b); d = Rotl16(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d); b = Rotl<12>(_mm256_xor_si256(b, c));
    a = _mm256_add_epi32(a, b); d = Rotl8(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d); b = Rotl<7>(_mm256_xor_si256(b, c));
}

/** Turns eight registers of one word per block into eight rows of eight consecutive words of one
 *  block: row b holds words 0 to 7 of the registers' block b. */
inline void Transpose8(__m256i (&r)[8])
{
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

inline void StoreHalf(const __m256i& row, const unsigned char* in, unsigned char* out)
{
    __m256i v = row;
    if (in) v = _mm256_xor_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
}

} // namespace

size_t Blocks8(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks)
{
    const size_t done = blocks - blocks % 8;
    if (done == 0) return 0;

    // The sixteen starting words of the eight blocks, kept in memory: the rounds need every one of
    // the sixteen vector registers for the working state.
    alignas(32) __m256i init[16];
    init[0] = _mm256_set1_epi32(0x61707865);
    init[1] = _mm256_set1_epi32(0x3320646e);
    init[2] = _mm256_set1_epi32(0x79622d32);
    init[3] = _mm256_set1_epi32(0x6b206574);
    for (int i = 0; i < 8; ++i) init[4 + i] = _mm256_set1_epi32(static_cast<int>(input[i]));
    init[14] = _mm256_set1_epi32(static_cast<int>(input[10]));
    init[15] = _mm256_set1_epi32(static_cast<int>(input[11]));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));

    uint32_t ctr_lo = input[8], ctr_hi = input[9];
    for (size_t pos = 0; pos < done; pos += 8) {
        // Word 12 is the low half and word 13 the high half of one 64-bit block counter: a lane whose
        // low half wrapped carries into its high half.
        const __m256i base_lo = _mm256_set1_epi32(static_cast<int>(ctr_lo));
        init[12] = _mm256_add_epi32(base_lo, lane);
        const __m256i wrapped = _mm256_cmpgt_epi32(_mm256_xor_si256(base_lo, sign), _mm256_xor_si256(init[12], sign));
        init[13] = _mm256_sub_epi32(_mm256_set1_epi32(static_cast<int>(ctr_hi)), wrapped);

        __m256i x0 = init[0], x1 = init[1], x2 = init[2], x3 = init[3];
        __m256i x4 = init[4], x5 = init[5], x6 = init[6], x7 = init[7];
        __m256i x8 = init[8], x9 = init[9], x10 = init[10], x11 = init[11];
        __m256i x12 = init[12], x13 = init[13], x14 = init[14], x15 = init[15];
        for (int round = 0; round < 10; ++round) {
            QuarterRound(x0, x4, x8, x12);
            QuarterRound(x1, x5, x9, x13);
            QuarterRound(x2, x6, x10, x14);
            QuarterRound(x3, x7, x11, x15);
            QuarterRound(x0, x5, x10, x15);
            QuarterRound(x1, x6, x11, x12);
            QuarterRound(x2, x7, x8, x13);
            QuarterRound(x3, x4, x9, x14);
        }
        __m256i lo[8] = {
            _mm256_add_epi32(x0, init[0]), _mm256_add_epi32(x1, init[1]), _mm256_add_epi32(x2, init[2]), _mm256_add_epi32(x3, init[3]),
            _mm256_add_epi32(x4, init[4]), _mm256_add_epi32(x5, init[5]), _mm256_add_epi32(x6, init[6]), _mm256_add_epi32(x7, init[7]),
        };
        __m256i hi[8] = {
            _mm256_add_epi32(x8, init[8]), _mm256_add_epi32(x9, init[9]), _mm256_add_epi32(x10, init[10]), _mm256_add_epi32(x11, init[11]),
            _mm256_add_epi32(x12, init[12]), _mm256_add_epi32(x13, init[13]), _mm256_add_epi32(x14, init[14]), _mm256_add_epi32(x15, init[15]),
        };
        Transpose8(lo);
        Transpose8(hi);
        for (int b = 0; b < 8; ++b) {
            StoreHalf(lo[b], in ? in + 64 * b : nullptr, out + 64 * b);
            StoreHalf(hi[b], in ? in + 64 * b + 32 : nullptr, out + 64 * b + 32);
        }
        if (in) in += 512;
        out += 512;

        const uint32_t next = ctr_lo + 8;
        if (next < ctr_lo) ++ctr_hi;
        ctr_lo = next;
    }
    input[8] = ctr_lo;
    input[9] = ctr_hi;
    // The key words must not linger on the stack.
    volatile unsigned char* wipe = reinterpret_cast<volatile unsigned char*>(init);
    for (size_t i = 0; i < sizeof(init); ++i) wipe[i] = 0;
    return done;
}

} // namespace TW_CHACHA20_8WAY_NAMESPACE

#endif
