// SHA-256 with the x86 SHA extensions. Built with -msha -msse4.1 -mssse3; only reached after the
// selection has seen both SSE4.1 and the SHA extensions reported.

#include <crypto/sha256_impl.h>

#if defined(TW_SHA256_X86)

#include <immintrin.h>

#include <cstdint>

namespace sha256_x86_shani {
namespace {
using namespace sha256_detail;

// The 16-byte alignment is required by LoadK, whose aligned load may fault on any other address.
alignas(16) constexpr uint32_t K_ALIGNED[64] = {
    K[0], K[1], K[2], K[3], K[4], K[5], K[6], K[7], K[8], K[9], K[10], K[11], K[12], K[13], K[14], K[15],
    K[16], K[17], K[18], K[19], K[20], K[21], K[22], K[23], K[24], K[25], K[26], K[27], K[28], K[29], K[30], K[31],
    K[32], K[33], K[34], K[35], K[36], K[37], K[38], K[39], K[40], K[41], K[42], K[43], K[44], K[45], K[46], K[47],
    K[48], K[49], K[50], K[51], K[52], K[53], K[54], K[55], K[56], K[57], K[58], K[59], K[60], K[61], K[62], K[63]};

// These sums already include the round constants, so they go to QuadRound without a further
// addition. The copy exists with its own alignment for LoadK.
alignas(16) constexpr std::array<uint32_t, 64> PAD_SUMS = PAD64_SUMS;

#define ALWAYS_INLINE inline __attribute__((always_inline))

ALWAYS_INLINE __m128i ByteSwapMask() { return _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL); }
// Quad q covers entries 4q to 4q + 3, so q = 5 loads entries 20 to 23.
ALWAYS_INLINE __m128i LoadK(const uint32_t* table, int quad) { return _mm_load_si128(reinterpret_cast<const __m128i*>(table + 4 * quad)); }

/** Four rounds: kw holds the four sums of round constant and schedule word. */
ALWAYS_INLINE void QuadRound(__m128i& abef, __m128i& cdgh, __m128i kw)
{
    // The instruction runs two rounds on the low two words of kw and returns the new ABEF, while
    // the old ABEF becomes the new CDGH. For a moment the two variables therefore hold each
    // other's role.
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, kw);
    // The shuffle brings words 2 and 3 of kw to the low half for the other two rounds. This second
    // call swaps the roles back, so both names are right again on return.
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(kw, 0x0e));
}

/** Next four schedule words from the previous sixteen (m0 oldest). */
ALWAYS_INLINE __m128i NextSchedule(__m128i m0, __m128i m1, __m128i m2, __m128i m3)
{
    // With the window numbered 0 to 15, this yields words 0 to 3 plus the small sigma0 of words 1
    // to 4; m1 contributes only word 4.
    __m128i t = _mm_sha256msg1_epu32(m0, m1);
    // Adds words 9 to 12, the terms seven places before new words 16 to 19. They straddle m2 and
    // m3, hence the shift by one word.
    t = _mm_add_epi32(t, _mm_alignr_epi8(m3, m2, 4));
    // New words 18 and 19 need the small sigma1 of new words 16 and 17. The instruction resolves
    // that dependency itself, so t must already hold every other term.
    return _mm_sha256msg2_epu32(t, m3);
}

/** The 64 rounds of one block whose first sixteen schedule words are m0..m3. */
ALWAYS_INLINE void Rounds(__m128i& abef, __m128i& cdgh, __m128i m0, __m128i m1, __m128i m2, __m128i m3)
{
    // The first sixteen rounds take the message words unchanged.
    QuadRound(abef, cdgh, _mm_add_epi32(m0, LoadK(K_ALIGNED, 0)));
    QuadRound(abef, cdgh, _mm_add_epi32(m1, LoadK(K_ALIGNED, 1)));
    QuadRound(abef, cdgh, _mm_add_epi32(m2, LoadK(K_ALIGNED, 2)));
    QuadRound(abef, cdgh, _mm_add_epi32(m3, LoadK(K_ALIGNED, 3)));
#pragma GCC unroll 3
    for (int q = 4; q < 16; q += 4) {
        // Each register is replaced by the words sixteen places later, so the argument order
        // rotates to keep the oldest quad first. At q = 4, m0 becomes words 16 to 19, and m1 is
        // then built from words 4 to 19, which include the new m0.
        m0 = NextSchedule(m0, m1, m2, m3);
        QuadRound(abef, cdgh, _mm_add_epi32(m0, LoadK(K_ALIGNED, q)));
        m1 = NextSchedule(m1, m2, m3, m0);
        QuadRound(abef, cdgh, _mm_add_epi32(m1, LoadK(K_ALIGNED, q + 1)));
        m2 = NextSchedule(m2, m3, m0, m1);
        QuadRound(abef, cdgh, _mm_add_epi32(m2, LoadK(K_ALIGNED, q + 2)));
        m3 = NextSchedule(m3, m0, m1, m2);
        QuadRound(abef, cdgh, _mm_add_epi32(m3, LoadK(K_ALIGNED, q + 3)));
    }
}

/** Two blocks' rounds interleaved instruction by instruction, so the two chains overlap. */
ALWAYS_INLINE void Rounds2(__m128i& abefA, __m128i& cdghA, __m128i a0, __m128i a1, __m128i a2, __m128i a3,
                           __m128i& abefB, __m128i& cdghB, __m128i b0, __m128i b1, __m128i b2, __m128i b3)
{
    QuadRound(abefA, cdghA, _mm_add_epi32(a0, LoadK(K_ALIGNED, 0)));
    QuadRound(abefB, cdghB, _mm_add_epi32(b0, LoadK(K_ALIGNED, 0)));
    QuadRound(abefA, cdghA, _mm_add_epi32(a1, LoadK(K_ALIGNED, 1)));
    QuadRound(abefB, cdghB, _mm_add_epi32(b1, LoadK(K_ALIGNED, 1)));
    QuadRound(abefA, cdghA, _mm_add_epi32(a2, LoadK(K_ALIGNED, 2)));
    QuadRound(abefB, cdghB, _mm_add_epi32(b2, LoadK(K_ALIGNED, 2)));
    QuadRound(abefA, cdghA, _mm_add_epi32(a3, LoadK(K_ALIGNED, 3)));
    QuadRound(abefB, cdghB, _mm_add_epi32(b3, LoadK(K_ALIGNED, 3)));
#pragma GCC unroll 3
    for (int q = 4; q < 16; q += 4) {
        // The a and b registers never mix, so each chain gets the same result as a separate call
        // to Rounds. Within one chain the extension must still come before the rounds that use it.
        a0 = NextSchedule(a0, a1, a2, a3);
        b0 = NextSchedule(b0, b1, b2, b3);
        QuadRound(abefA, cdghA, _mm_add_epi32(a0, LoadK(K_ALIGNED, q)));
        QuadRound(abefB, cdghB, _mm_add_epi32(b0, LoadK(K_ALIGNED, q)));
        a1 = NextSchedule(a1, a2, a3, a0);
        b1 = NextSchedule(b1, b2, b3, b0);
        QuadRound(abefA, cdghA, _mm_add_epi32(a1, LoadK(K_ALIGNED, q + 1)));
        QuadRound(abefB, cdghB, _mm_add_epi32(b1, LoadK(K_ALIGNED, q + 1)));
        a2 = NextSchedule(a2, a3, a0, a1);
        b2 = NextSchedule(b2, b3, b0, b1);
        QuadRound(abefA, cdghA, _mm_add_epi32(a2, LoadK(K_ALIGNED, q + 2)));
        QuadRound(abefB, cdghB, _mm_add_epi32(b2, LoadK(K_ALIGNED, q + 2)));
        a3 = NextSchedule(a3, a0, a1, a2);
        b3 = NextSchedule(b3, b0, b1, b2);
        QuadRound(abefA, cdghA, _mm_add_epi32(a3, LoadK(K_ALIGNED, q + 3)));
        QuadRound(abefB, cdghB, _mm_add_epi32(b3, LoadK(K_ALIGNED, q + 3)));
    }
}

/** The padding block of a 64-byte message: the stored sums replace its whole schedule. */
ALWAYS_INLINE void PadRounds(__m128i& abef, __m128i& cdgh, int q)
{
    QuadRound(abef, cdgh, LoadK(PAD_SUMS.data(), q));
}

// The pointer needs no alignment. The mask turns the big-endian message bytes into native 32-bit
// words.
ALWAYS_INLINE __m128i Load(const unsigned char* p, __m128i mask)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mask);
}

/** a..h state words to the (ABEF, CDGH) register pair of the SHA instructions. */
ALWAYS_INLINE void ToShaLayout(__m128i dcba, __m128i hgfe, __m128i& abef, __m128i& cdgh)
{
    // Register names list words from highest to lowest, so a is the lowest word of dcba. This
    // swaps neighbours within each half, and the next shuffle reverses all four words.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    // Joins the low half of cdab (a, b) above the high half of efgh (e, f); the blend below then
    // takes c, d and g, h from the halves left over.
    abef = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
}

/** Back from the register pair to a..h order (words a..d, then e..h). */
ALWAYS_INLINE void FromShaLayout(__m128i abef, __m128i cdgh, __m128i& dcba, __m128i& hgfe)
{
    // Exact inverse of ToShaLayout: one full reversal and one swap of neighbours, then the halves
    // are joined again.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    dcba = _mm_blend_epi16(feba, dchg, 0xf0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
}

/** The second block of the outer hash: the first digest (big-endian words) and constant padding. */
ALWAYS_INLINE void SecondHashBlock(__m128i abef, __m128i cdgh, __m128i& m0, __m128i& m1, __m128i& m2, __m128i& m3)
{
    FromShaLayout(abef, cdgh, m0, m1);
    // _mm_set_epi32 lists the highest word first, so the padding bit lands in word 8 and, on the
    // next line, the length in word 15. The length is 256 because the digest is 32 bytes of 8
    // bits. All these are native words already, so no byte swap is applied.
    m2 = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
    m3 = _mm_set_epi32(256, 0, 0, 0);
}

ALWAYS_INLINE void IvSha(__m128i& abef, __m128i& cdgh)
{
    ToShaLayout(_mm_loadu_si128(reinterpret_cast<const __m128i*>(IV)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(IV + 4)), abef, cdgh);
}

ALWAYS_INLINE void StoreDigest(unsigned char* out, __m128i abef, __m128i cdgh, __m128i mask)
{
    __m128i dcba, hgfe;
    FromShaLayout(abef, cdgh, dcba, hgfe);
    // State words are native, so each is swapped to big-endian on its way to the 32 output bytes.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(dcba, mask));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(hgfe, mask));
}
} // namespace

// The state stays in the register layout across all blocks and is converted only on entry and
// exit. With blocks equal to 0 the two conversions cancel and s keeps its value.
void Transform(uint32_t* s, const unsigned char* chunk, size_t blocks)
{
    const __m128i mask = ByteSwapMask();
    __m128i abef, cdgh;
    ToShaLayout(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4)), abef, cdgh);
    while (blocks--) {
        // The rounds overwrite both registers, yet the chaining value is the sum of their result
        // and the state before them.
        const __m128i abef_save = abef, cdgh_save = cdgh;
        Rounds(abef, cdgh, Load(chunk, mask), Load(chunk + 16, mask), Load(chunk + 32, mask), Load(chunk + 48, mask));
        abef = _mm_add_epi32(abef, abef_save);
        cdgh = _mm_add_epi32(cdgh, cdgh_save);
        chunk += 64;
    }
    __m128i dcba, hgfe;
    FromShaLayout(abef, cdgh, dcba, hgfe);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), hgfe);
}

void DoubleHash64x2(unsigned char* out, const unsigned char* in)
{
    const __m128i mask = ByteSwapMask();
    // Both messages are read in full before anything is written, so out may equal in.
    const __m128i a0 = Load(in, mask), a1 = Load(in + 16, mask), a2 = Load(in + 32, mask), a3 = Load(in + 48, mask);
    const __m128i b0 = Load(in + 64, mask), b1 = Load(in + 80, mask), b2 = Load(in + 96, mask), b3 = Load(in + 112, mask);

    __m128i iv_abef, iv_cdgh;
    IvSha(iv_abef, iv_cdgh);

    // First hash, block 1.
    __m128i abefA = iv_abef, cdghA = iv_cdgh, abefB = iv_abef, cdghB = iv_cdgh;
    Rounds2(abefA, cdghA, a0, a1, a2, a3, abefB, cdghB, b0, b1, b2, b3);
    // The state before this block was the initial value, so that is what gets added back.
    abefA = _mm_add_epi32(abefA, iv_abef);
    cdghA = _mm_add_epi32(cdghA, iv_cdgh);
    abefB = _mm_add_epi32(abefB, iv_abef);
    cdghB = _mm_add_epi32(cdghB, iv_cdgh);

    // First hash, block 2: the padding block through its stored schedule sums.
    const __m128i saveAabef = abefA, saveAcdgh = cdghA, saveBabef = abefB, saveBcdgh = cdghB;
#pragma GCC unroll 16
    // Sixteen quads make the 64 rounds, alternating between the two messages as Rounds2 does.
    for (int q = 0; q < 16; ++q) {
        PadRounds(abefA, cdghA, q);
        PadRounds(abefB, cdghB, q);
    }
    // Here the state before the block was the result of block 1, so the saved copy is added and
    // not the initial value.
    abefA = _mm_add_epi32(abefA, saveAabef);
    cdghA = _mm_add_epi32(cdghA, saveAcdgh);
    abefB = _mm_add_epi32(abefB, saveBabef);
    cdghB = _mm_add_epi32(cdghB, saveBcdgh);

    // Second hash.
    __m128i c0, c1, c2, c3, d0, d1, d2, d3;
    // The first digests exist only in these registers, so they must be moved into message words
    // before the reset to the initial value below.
    SecondHashBlock(abefA, cdghA, c0, c1, c2, c3);
    SecondHashBlock(abefB, cdghB, d0, d1, d2, d3);
    abefA = iv_abef; cdghA = iv_cdgh; abefB = iv_abef; cdghB = iv_cdgh;
    Rounds2(abefA, cdghA, c0, c1, c2, c3, abefB, cdghB, d0, d1, d2, d3);
    abefA = _mm_add_epi32(abefA, iv_abef);
    cdghA = _mm_add_epi32(cdghA, iv_cdgh);
    abefB = _mm_add_epi32(abefB, iv_abef);
    cdghB = _mm_add_epi32(cdghB, iv_cdgh);

    StoreDigest(out, abefA, cdghA, mask);
    StoreDigest(out + 32, abefB, cdghB, mask);
}
} // namespace sha256_x86_shani

#endif
