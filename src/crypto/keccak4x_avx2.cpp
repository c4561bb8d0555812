// Four Keccak-f[1600] permutations at once: each 256-bit register holds the same lane of four states.

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

void KeccakF1600x4_AVX2(uint64_t* lanes);

namespace {

constexpr uint64_t ROUND_CONSTANTS[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

template <int N>
inline __m256i Rol(__m256i x)
{
    if constexpr (N == 0) {
        return x;
    } else if constexpr (N == 8) {
        const __m256i idx = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,
                                             7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
        return _mm256_shuffle_epi8(x, idx);
    } else if constexpr (N == 56) {
        const __m256i idx = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                             1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
        return _mm256_shuffle_epi8(x, idx);
    } else {
        return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
    }
}

inline __m256i AndNot(__m256i a, __m256i b) { return _mm256_andnot_si256(a, b); } // (~a) & b

} // namespace

void KeccakF1600x4_AVX2(uint64_t* lanes)
{
    __m256i s[25];
    for (int i = 0; i < 25; ++i) s[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 4 * i));

    for (int round = 0; round < 24; ++round) {
        // Theta.
        __m256i c[5], d[5];
        for (int x = 0; x < 5; ++x) {
            c[x] = _mm256_xor_si256(_mm256_xor_si256(s[x], s[x + 5]),
                                    _mm256_xor_si256(_mm256_xor_si256(s[x + 10], s[x + 15]), s[x + 20]));
        }
        for (int x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], Rol<1>(c[(x + 1) % 5]));
        for (int i = 0; i < 25; ++i) s[i] = _mm256_xor_si256(s[i], d[i % 5]);

        // Rho and pi: b[y, 2x + 3y] = rot(a[x, y], r[x, y]).
        __m256i b[25];
        b[0] = s[0];
        b[10] = Rol<1>(s[1]);
        b[20] = Rol<62>(s[2]);
        b[5] = Rol<28>(s[3]);
        b[15] = Rol<27>(s[4]);
        b[16] = Rol<36>(s[5]);
        b[1] = Rol<44>(s[6]);
        b[11] = Rol<6>(s[7]);
        b[21] = Rol<55>(s[8]);
        b[6] = Rol<20>(s[9]);
        b[7] = Rol<3>(s[10]);
        b[17] = Rol<10>(s[11]);
        b[2] = Rol<43>(s[12]);
        b[12] = Rol<25>(s[13]);
        b[22] = Rol<39>(s[14]);
        b[23] = Rol<41>(s[15]);
        b[8] = Rol<45>(s[16]);
        b[18] = Rol<15>(s[17]);
        b[3] = Rol<21>(s[18]);
        b[13] = Rol<8>(s[19]);
        b[14] = Rol<18>(s[20]);
        b[24] = Rol<2>(s[21]);
        b[9] = Rol<61>(s[22]);
        b[19] = Rol<56>(s[23]);
        b[4] = Rol<14>(s[24]);

        // Chi.
        for (int y = 0; y < 25; y += 5) {
            for (int x = 0; x < 5; ++x) {
                s[y + x] = _mm256_xor_si256(b[y + x], AndNot(b[y + (x + 1) % 5], b[y + (x + 2) % 5]));
            }
        }
        // Iota.
        s[0] = _mm256_xor_si256(s[0], _mm256_set1_epi64x(static_cast<long long>(ROUND_CONSTANTS[round])));
    }

    for (int i = 0; i < 25; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + 4 * i), s[i]);
}

#endif
