#ifndef TARNWICK_CRYPTO_SHA256_LANES_H
#define TARNWICK_CRYPTO_SHA256_LANES_H

// Double SHA-256 of several 64-byte messages at once, one message per 32-bit lane of a vector.
// The vector operations come from Ops, defined in each processor-specific source file: this header
// holds no intrinsics, and every instance is compiled with its own file's instruction-set flags.
//
// Ops provides: type V; Splat(uint32_t); Add(V, V); Xor(V, V); Or(V, V); And(V, V); ShR<N>(V);
// ShL<N>(V); Gather(in, i) (word i of every lane's message, lane j from in + 64j, big-endian);
// Scatter(out, i, x) (word i of every lane's digest, lane j to out + 32j); and LANES.

#include <crypto/sha256_impl.h>

#include <cstdint>

namespace sha256_detail {

template <typename Ops>
struct Lanes {
    using V = typename Ops::V;
    static_assert(Ops::LANES * sizeof(uint32_t) == sizeof(V));

#define TW_SHA256_LANES_INLINE static inline __attribute__((always_inline))
    TW_SHA256_LANES_INLINE V Add(V a, V b, V c) { return Ops::Add(Ops::Add(a, b), c); }
    TW_SHA256_LANES_INLINE V Add(V a, V b, V c, V d) { return Ops::Add(Ops::Add(a, b), Ops::Add(c, d)); }
    TW_SHA256_LANES_INLINE V Xor(V a, V b, V c) { return Ops::Xor(Ops::Xor(a, b), c); }
    template <int N> TW_SHA256_LANES_INLINE V RotR(V x) { return Ops::Or(Ops::template ShR<N>(x), Ops::template ShL<32 - N>(x)); }

    TW_SHA256_LANES_INLINE V Ch(V x, V y, V z) { return Ops::Xor(z, Ops::And(x, Ops::Xor(y, z))); }
    TW_SHA256_LANES_INLINE V Maj(V x, V y, V z) { return Ops::Or(Ops::And(x, y), Ops::And(z, Ops::Or(x, y))); }
    TW_SHA256_LANES_INLINE V Sigma0(V x) { return Xor(RotR<2>(x), RotR<13>(x), RotR<22>(x)); }
    TW_SHA256_LANES_INLINE V Sigma1(V x) { return Xor(RotR<6>(x), RotR<11>(x), RotR<25>(x)); }
    TW_SHA256_LANES_INLINE V Sigma0s(V x) { return Xor(RotR<7>(x), RotR<18>(x), Ops::template ShR<3>(x)); }
    TW_SHA256_LANES_INLINE V Sigma1s(V x) { return Xor(RotR<17>(x), RotR<19>(x), Ops::template ShR<10>(x)); }

    TW_SHA256_LANES_INLINE void Round(V a, V b, V c, V& d, V e, V f, V g, V& h, V kw)
    {
        // h + kw first: neither depends on the previous round.
        const V t1 = Add(Ops::Add(h, kw), Ch(e, f, g), Sigma1(e));
        const V t2 = Ops::Add(Sigma0(a), Maj(a, b, c));
        d = Ops::Add(d, t1);
        h = Ops::Add(t1, t2);
    }

    /** Round i with the working variables held in v, rotated by i positions. */
    TW_SHA256_LANES_INLINE void RoundAt(V* v, int i, V kw)
    {
        Round(v[(0 - i) & 7], v[(1 - i) & 7], v[(2 - i) & 7], v[(3 - i) & 7], v[(4 - i) & 7], v[(5 - i) & 7], v[(6 - i) & 7],
              v[(7 - i) & 7], kw);
    }

    /** 64 rounds over a block whose first sixteen schedule words are w (extended in place). */
    TW_SHA256_LANES_INLINE void Compress(V* v, V* w)
    {
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) RoundAt(v, i, Ops::Add(w[i], Ops::Splat(K[i])));
#pragma GCC unroll 48
        for (int i = 16; i < 64; ++i) {
            w[i & 15] = Add(w[i & 15], Sigma1s(w[(i - 2) & 15]), w[(i - 7) & 15], Sigma0s(w[(i - 15) & 15]));
            RoundAt(v, i, Ops::Add(w[i & 15], Ops::Splat(K[i])));
        }
    }
#undef TW_SHA256_LANES_INLINE

    /** Ops::LANES double hashes of 64-byte messages; out may equal in. */
    static void DoubleHash64(unsigned char* out, const unsigned char* in)
    {
        // Every input word is gathered before anything is written, so out may equal in.
        V w[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) w[i] = Ops::Gather(in, i);

        V v[8];
        for (int i = 0; i < 8; ++i) v[i] = Ops::Splat(IV[i]);
        Compress(v, w);
        V mid[8];
        for (int i = 0; i < 8; ++i) mid[i] = v[i] = Ops::Add(v[i], Ops::Splat(IV[i]));

        // The padding block: its schedule sums are constants.
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) RoundAt(v, i, Ops::Splat(PAD64_SUMS[i]));

        // Second hash over the first digest and constant padding words.
        for (int i = 0; i < 8; ++i) w[i] = Ops::Add(v[i], mid[i]);
        for (int i = 0; i < 8; ++i) w[8 + i] = Ops::Splat(SECOND_TAIL[i]);
        for (int i = 0; i < 8; ++i) v[i] = Ops::Splat(IV[i]);
        Compress(v, w);

        for (int i = 0; i < 8; ++i) Ops::Scatter(out, i, Ops::Add(v[i], Ops::Splat(IV[i])));
    }
};

} // namespace sha256_detail

#endif // TARNWICK_CRYPTO_SHA256_LANES_H
