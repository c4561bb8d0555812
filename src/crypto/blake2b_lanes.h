#ifndef TARNWICK_CRYPTO_BLAKE2B_LANES_H
#define TARNWICK_CRYPTO_BLAKE2B_LANES_H

// Unkeyed BLAKE2b of several messages of the same length at once, one message per 64-bit lane of a
// vector. The vector operations come from Ops, defined in each processor-specific source file: this
// header holds no intrinsics, and every instance is compiled with its own file's instruction-set
// flags.
//
// Ops provides: type V; LANES; Splat(uint64_t); Load(const uint64_t*) and Store(uint64_t*, V) on
// 64-byte aligned arrays of LANES words; Add(V, V); Xor(V, V); RotR<N>(V) for N = 16, 24, 32, 63.

#include <crypto/blake2b_impl.h>
#include <crypto/common.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace blake2b_detail {

template <typename Ops>
struct Lanes {
    using V = typename Ops::V;
    static constexpr size_t LANES = Ops::LANES;
    static constexpr size_t BLOCK = 128;

#define TW_BLAKE2B_LANES_INLINE static inline __attribute__((always_inline))
    TW_BLAKE2B_LANES_INLINE void G(V& a, V& b, V& c, V& d, V x, V y)
    {
        a = Ops::Add(Ops::Add(a, b), x);
        d = Ops::template RotR<32>(Ops::Xor(d, a));
        c = Ops::Add(c, d);
        b = Ops::template RotR<24>(Ops::Xor(b, c));
        a = Ops::Add(Ops::Add(a, b), y);
        d = Ops::template RotR<16>(Ops::Xor(d, a));
        c = Ops::Add(c, d);
        b = Ops::template RotR<63>(Ops::Xor(b, c));
    }

    /** One compression of every lane; the byte counter and the final flag are the same in all lanes
     *  because the messages have the same length. */
    TW_BLAKE2B_LANES_INLINE void Compress(V* h, const uint64_t (*w)[LANES], uint64_t counter, bool last)
    {
        V m[16];
        for (int i = 0; i < 16; ++i) m[i] = Ops::Load(w[i]);
        V v[16];
        for (int i = 0; i < 8; ++i) v[i] = h[i];
        for (int i = 0; i < 4; ++i) v[8 + i] = Ops::Splat(IV[i]);
        v[12] = Ops::Splat(IV[4] ^ counter);
        v[13] = Ops::Splat(IV[5]);
        v[14] = Ops::Splat(last ? ~IV[6] : IV[6]);
        v[15] = Ops::Splat(IV[7]);
#pragma GCC unroll 12
        for (int r = 0; r < 12; ++r) {
            const uint8_t* s = SIGMA[r];
            G(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
            G(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
            G(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
            G(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
            G(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
            G(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
            G(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
            G(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
        }
        for (int i = 0; i < 8; ++i) h[i] = Ops::Xor(h[i], Ops::Xor(v[i], v[8 + i]));
    }
#undef TW_BLAKE2B_LANES_INLINE

    /** Word i of every lane's block of n bytes (the rest zero) at offset `at` of its message. */
    static void Transpose(uint64_t (*w)[LANES], const uint8_t* in, size_t inlen, size_t at, size_t n)
    {
        const size_t full = n / 8, rest = n % 8;
        for (size_t lane = 0; lane < LANES; ++lane) {
            const uint8_t* src = in + lane * inlen + at;
            for (size_t i = 0; i < full; ++i) w[i][lane] = ReadLE64(src + 8 * i);
            if (rest) {
                uint8_t word[8] = {};
                std::memcpy(word, src + 8 * full, rest);
                w[full][lane] = ReadLE64(word);
            }
        }
        for (size_t i = full + (rest ? 1 : 0); i < 16; ++i) {
            for (size_t lane = 0; lane < LANES; ++lane) w[i][lane] = 0;
        }
    }

    static void Hash(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen)
    {
        V h[8];
        h[0] = Ops::Splat(IV[0] ^ ParamWord0(outlen));
        for (int i = 1; i < 8; ++i) h[i] = Ops::Splat(IV[i]);
        alignas(64) uint64_t w[16][LANES];
        // Every block but the last is full; the last (empty for an empty message) is marked final.
        size_t done = 0;
        while (inlen - done > BLOCK) {
            Transpose(w, in, inlen, done, BLOCK);
            done += BLOCK;
            Compress(h, w, done, false);
        }
        Transpose(w, in, inlen, done, inlen - done);
        Compress(h, w, inlen, true);

        alignas(64) uint64_t words[8][LANES];
        for (int i = 0; i < 8; ++i) Ops::Store(words[i], h[i]);
        const size_t full = outlen / 8, rest = outlen % 8;
        for (size_t lane = 0; lane < LANES; ++lane) {
            uint8_t* dst = out + lane * outlen;
            for (size_t i = 0; i < full; ++i) WriteLE64(dst + 8 * i, words[i][lane]);
            if (rest) {
                uint8_t word[8];
                WriteLE64(word, words[full][lane]);
                std::memcpy(dst + 8 * full, word, rest);
            }
        }
    }
};

} // namespace blake2b_detail

#endif // TARNWICK_CRYPTO_BLAKE2B_LANES_H
