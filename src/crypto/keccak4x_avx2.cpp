// Four Keccak-f[1600] permutations at once: each 256-bit register holds the same lane of four states.

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Permutes four independent states in place. The buffer holds 100 words, interleaved: word 4 * i +
// s is lane i of state s, so lane 13 of state 2 is word 54. Nothing here tests the processor, so a
// caller must have established AVX2 support before calling. On targets other than x86 the function
// does not exist, and callers need the same condition around their use of it.
void KeccakF1600x4_AVX2(uint64_t* lanes);

namespace {

// One constant per round, in round order. The round macro broadcasts it to all four states and
// xors it into lane ba alone, which is what makes the rounds differ from one another. Swapping two
// entries would still compile and run but would give a different permutation, and so wrong digests
// everywhere.
constexpr uint64_t ROUND_CONSTANTS[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Rotates each of the four 64-bit lanes left by N bits. AVX2 has no 64-bit rotate instruction, so
// the method is picked at compile time from N; N must lie in 0..63 for the shift counts in the
// general case to make sense.
template <int N>
inline __m256i Rol(__m256i x)
{
    // A zero rotation returns early so that the general case is not instantiated with a right
    // shift by the full 64 bits.
    if constexpr (N == 0) {
        return x;
    } else if constexpr (N == 8) {
        // A rotation by whole bytes is a single byte shuffle instead of two shifts and an or.
        // Entry k names the source byte for result byte k, lowest first: byte 0 takes old byte 7
        // and byte 1 takes old byte 0, so 0xFF becomes 0xFF00. The shuffle works within 128-bit
        // halves, hence indices 0..15 appear twice.
        const __m256i idx = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,
                                             7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
        return _mm256_shuffle_epi8(x, idx);
    } else if constexpr (N == 56) {
        // Left by 56 equals right by 8: result byte 0 takes old byte 1 and the old lowest byte
        // wraps to the top, so 0xFF becomes 0xFF00000000000000.
        const __m256i idx = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                             1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
        return _mm256_shuffle_epi8(x, idx);
    } else {
        // The two shifted parts occupy disjoint bits, so or joins them without carries. For N = 1,
        // a lane with only its top bit set becomes 0 | 1 = 1.
        return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
    }
}

// The complement applies to the first argument, so the order matters. The round computes each
// output lane as B[x] ^ (~B[x+1] & B[x+2]), with x wrapping around the five columns; swapping the
// arguments would complement the wrong lane.
inline __m256i AndNot(__m256i a, __m256i b) { return _mm256_andnot_si256(a, b); } // (~a) & b

} // namespace

// One round from state X into state Y (lanes named by row b g k m s and column a e i o u), written out
// so that the compiler can keep as many lanes as possible in registers.
#define KECCAK_ROUND(X, Y, rc)                                                                                     \
    do {                                                                                                           \
        const __m256i Ca = _mm256_xor_si256(_mm256_xor_si256(X##ba, X##ga), _mm256_xor_si256(_mm256_xor_si256(X##ka, X##ma), X##sa)); \
        const __m256i Ce = _mm256_xor_si256(_mm256_xor_si256(X##be, X##ge), _mm256_xor_si256(_mm256_xor_si256(X##ke, X##me), X##se)); \
        const __m256i Ci = _mm256_xor_si256(_mm256_xor_si256(X##bi, X##gi), _mm256_xor_si256(_mm256_xor_si256(X##ki, X##mi), X##si)); \
        const __m256i Co = _mm256_xor_si256(_mm256_xor_si256(X##bo, X##go), _mm256_xor_si256(_mm256_xor_si256(X##ko, X##mo), X##so)); \
        const __m256i Cu = _mm256_xor_si256(_mm256_xor_si256(X##bu, X##gu), _mm256_xor_si256(_mm256_xor_si256(X##ku, X##mu), X##su)); \
        const __m256i Da = _mm256_xor_si256(Cu, Rol<1>(Ce));                                                       \
        const __m256i De = _mm256_xor_si256(Ca, Rol<1>(Ci));                                                       \
        const __m256i Di = _mm256_xor_si256(Ce, Rol<1>(Co));                                                       \
        const __m256i Do = _mm256_xor_si256(Ci, Rol<1>(Cu));                                                       \
        const __m256i Du = _mm256_xor_si256(Co, Rol<1>(Ca));                                                       \
        __m256i Ba, Be, Bi, Bo, Bu;                                                                                \
        Ba = _mm256_xor_si256(X##ba, Da);                                                                          \
        Be = Rol<44>(_mm256_xor_si256(X##ge, De));                                                                 \
        Bi = Rol<43>(_mm256_xor_si256(X##ki, Di));                                                                 \
        Bo = Rol<21>(_mm256_xor_si256(X##mo, Do));                                                                 \
        Bu = Rol<14>(_mm256_xor_si256(X##su, Du));                                                                 \
        Y##ba = _mm256_xor_si256(_mm256_xor_si256(Ba, AndNot(Be, Bi)), _mm256_set1_epi64x(static_cast<long long>(rc))); \
        Y##be = _mm256_xor_si256(Be, AndNot(Bi, Bo));                                                              \
        Y##bi = _mm256_xor_si256(Bi, AndNot(Bo, Bu));                                                              \
        Y##bo = _mm256_xor_si256(Bo, AndNot(Bu, Ba));                                                              \
        Y##bu = _mm256_xor_si256(Bu, AndNot(Ba, Be));                                                              \
        Ba = Rol<28>(_mm256_xor_si256(X##bo, Do));                                                                 \
        Be = Rol<20>(_mm256_xor_si256(X##gu, Du));                                                                 \
        Bi = Rol<3>(_mm256_xor_si256(X##ka, Da));                                                                  \
        Bo = Rol<45>(_mm256_xor_si256(X##me, De));                                                                 \
        Bu = Rol<61>(_mm256_xor_si256(X##si, Di));                                                                 \
        Y##ga = _mm256_xor_si256(Ba, AndNot(Be, Bi));                                                              \
        Y##ge = _mm256_xor_si256(Be, AndNot(Bi, Bo));                                                              \
        Y##gi = _mm256_xor_si256(Bi, AndNot(Bo, Bu));                                                              \
        Y##go = _mm256_xor_si256(Bo, AndNot(Bu, Ba));                                                              \
        Y##gu = _mm256_xor_si256(Bu, AndNot(Ba, Be));                                                              \
        Ba = Rol<1>(_mm256_xor_si256(X##be, De));                                                                  \
        Be = Rol<6>(_mm256_xor_si256(X##gi, Di));                                                                  \
        Bi = Rol<25>(_mm256_xor_si256(X##ko, Do));                                                                 \
        Bo = Rol<8>(_mm256_xor_si256(X##mu, Du));                                                                  \
        Bu = Rol<18>(_mm256_xor_si256(X##sa, Da));                                                                 \
        Y##ka = _mm256_xor_si256(Ba, AndNot(Be, Bi));                                                              \
        Y##ke = _mm256_xor_si256(Be, AndNot(Bi, Bo));                                                              \
        Y##ki = _mm256_xor_si256(Bi, AndNot(Bo, Bu));                                                              \
        Y##ko = _mm256_xor_si256(Bo, AndNot(Bu, Ba));                                                              \
        Y##ku = _mm256_xor_si256(Bu, AndNot(Ba, Be));                                                              \
        Ba = Rol<27>(_mm256_xor_si256(X##bu, Du));                                                                 \
        Be = Rol<36>(_mm256_xor_si256(X##ga, Da));                                                                 \
        Bi = Rol<10>(_mm256_xor_si256(X##ke, De));                                                                 \
        Bo = Rol<15>(_mm256_xor_si256(X##mi, Di));                                                                 \
        Bu = Rol<56>(_mm256_xor_si256(X##so, Do));                                                                 \
        Y##ma = _mm256_xor_si256(Ba, AndNot(Be, Bi));                                                              \
        Y##me = _mm256_xor_si256(Be, AndNot(Bi, Bo));                                                              \
        Y##mi = _mm256_xor_si256(Bi, AndNot(Bo, Bu));                                                              \
        Y##mo = _mm256_xor_si256(Bo, AndNot(Bu, Ba));                                                              \
        Y##mu = _mm256_xor_si256(Bu, AndNot(Ba, Be));                                                              \
        Ba = Rol<62>(_mm256_xor_si256(X##bi, Di));                                                                 \
        Be = Rol<55>(_mm256_xor_si256(X##go, Do));                                                                 \
        Bi = Rol<39>(_mm256_xor_si256(X##ku, Du));                                                                 \
        Bo = Rol<41>(_mm256_xor_si256(X##ma, Da));                                                                 \
        Bu = Rol<2>(_mm256_xor_si256(X##se, De));                                                                  \
        Y##sa = _mm256_xor_si256(Ba, AndNot(Be, Bi));                                                              \
        Y##se = _mm256_xor_si256(Be, AndNot(Bi, Bo));                                                              \
        Y##si = _mm256_xor_si256(Bi, AndNot(Bo, Bu));                                                              \
        Y##so = _mm256_xor_si256(Bo, AndNot(Bu, Ba));                                                              \
        Y##su = _mm256_xor_si256(Bu, AndNot(Ba, Be));                                                              \
    } while (0)

// Keeps the whole state in named locals between one load and one store. Lanes are numbered row by
// row, index = 5 * row + column, with rows b g k m s and columns a e i o u: ko is row 2, column 3,
// so lane 13, at words 52 to 55. The load and store lists must agree on this numbering.
void KeccakF1600x4_AVX2(uint64_t* lanes)
{
// The unaligned load lets the buffer have plain uint64_t alignment; one load picks up the same
// lane of all four states because they sit next to each other.
#define LOAD(i) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 4 * (i)))
    __m256i Aba = LOAD(0), Abe = LOAD(1), Abi = LOAD(2), Abo = LOAD(3), Abu = LOAD(4);
    __m256i Aga = LOAD(5), Age = LOAD(6), Agi = LOAD(7), Ago = LOAD(8), Agu = LOAD(9);
    __m256i Aka = LOAD(10), Ake = LOAD(11), Aki = LOAD(12), Ako = LOAD(13), Aku = LOAD(14);
    __m256i Ama = LOAD(15), Ame = LOAD(16), Ami = LOAD(17), Amo = LOAD(18), Amu = LOAD(19);
    __m256i Asa = LOAD(20), Ase = LOAD(21), Asi = LOAD(22), Aso = LOAD(23), Asu = LOAD(24);
#undef LOAD
    // Second copy of the state. A round reads every lane of its source while it writes the target,
    // so source and target must be different sets of variables.
    __m256i Eba, Ebe, Ebi, Ebo, Ebu, Ega, Ege, Egi, Ego, Egu, Eka, Eke, Eki, Eko, Eku;
    __m256i Ema, Eme, Emi, Emo, Emu, Esa, Ese, Esi, Eso, Esu;

    // Two rounds per pass, A to E and back to A, so the result always ends in A without copying
    // lanes. The constant index steps by two as well, which is why the round count must stay even.
    for (int round = 0; round < 24; round += 2) {
        // The round first xors column parities into every lane, then rotates and moves lanes, then
        // mixes each row. From an all-zero state, this first round leaves only ba = 1. In the next
        // round Ca = 1 gives De = 1 and Du = 2, so columns e and u start to change.
        KECCAK_ROUND(A, E, ROUND_CONSTANTS[round]);
        KECCAK_ROUND(E, A, ROUND_CONSTANTS[round + 1]);
    }

// Writes lanes back in the interleaved layout they were loaded from, again without requiring
// 32-byte alignment.
#define STORE(i, v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + 4 * (i)), v)
    STORE(0, Aba); STORE(1, Abe); STORE(2, Abi); STORE(3, Abo); STORE(4, Abu);
    STORE(5, Aga); STORE(6, Age); STORE(7, Agi); STORE(8, Ago); STORE(9, Agu);
    STORE(10, Aka); STORE(11, Ake); STORE(12, Aki); STORE(13, Ako); STORE(14, Aku);
    STORE(15, Ama); STORE(16, Ame); STORE(17, Ami); STORE(18, Amo); STORE(19, Amu);
    STORE(20, Asa); STORE(21, Ase); STORE(22, Asi); STORE(23, Aso); STORE(24, Asu);
#undef STORE
}

#undef KECCAK_ROUND

#endif
