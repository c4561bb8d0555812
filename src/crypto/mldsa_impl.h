/*
 * Implements ML-DSA key generation, signing and verification over caller-supplied byte buffers.
 * Key generation expands a seed into a public matrix and short secret vectors and packs both keys;
 * signing unpacks the secret key and retries masked responses until one passes every bound;
 * verification rebuilds the signer's commitment from the signature and compares challenge hashes.
 * The samplers turn SHAKE output into polynomials, four streams at a time for vectors, and the
 * packers define the byte formats the three operations share. The attached-message forms wrap
 * signing and verification. Secret working buffers are wiped before a successful return.
 */
#ifndef TARNWICK_CRYPTO_MLDSA_IMPL_H
#define TARNWICK_CRYPTO_MLDSA_IMPL_H

// The ML-DSA algorithms as one template over the parameter set. Only mldsa.cpp includes this, instantiating
// it once per level with compile-time sizes, bounds and loop counts.

#include <crypto/cleanse.h>
#include <crypto/mldsa_poly.h>
#include <crypto/mldsa_random.h>
#include <crypto/shake.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace mldsa {

// Carries one security level as compile-time constants: matrix shape, number of challenge
// coefficients, rejection bounds, hint limit and challenge hash length. BETA equals TAU * ETA in
// both levels used (39 * 2 = 78, 60 * 2 = 120), the largest size a product of the challenge and a
// short secret can reach.
template <int K_, int L_, int TAU_, int BETA_, int GAMMA1_, int GAMMA2_, int OMEGA_, int CTILDE_>
struct Params {
    static constexpr int K = K_, L = L_, ETA = 2, TAU = TAU_, BETA = BETA_, GAMMA1 = GAMMA1_, GAMMA2 = GAMMA2_,
                         OMEGA = OMEGA_, CTILDE = CTILDE_;
    static constexpr int POLYT1_BYTES = 320;
    static constexpr int POLYT0_BYTES = 416;
    static constexpr int POLYETA_BYTES = 96;
    // Packed bytes are 256 coefficients times the bit width over 8: 18 bits give 576, 20 bits give
    // 640. PackZ and UnpackZ branch on the same condition and must stay in step with it.
    static constexpr int POLYZ_BYTES = GAMMA1 == (1 << 17) ? 576 : 640;
    // High parts take 44 values at the smaller GAMMA2, so 6 bits and 192 bytes, or 16 values at
    // the larger, so 4 bits and 128 bytes.
    static constexpr int POLYW1_BYTES = GAMMA2 == (Q - 1) / 88 ? 192 : 128;
    static constexpr int PK_BYTES = 32 + K * POLYT1_BYTES;
    static constexpr int SK_BYTES = 2 * 32 + 64 + (L + K) * POLYETA_BYTES + K * POLYT0_BYTES;
    // The last OMEGA + K bytes hold the hint: OMEGA position slots, then one running count per
    // polynomial.
    static constexpr int SIG_BYTES = CTILDE + L * POLYZ_BYTES + OMEGA + K;
};

template <class P>
class Scheme
{
    static constexpr int K = P::K, L = P::L;

    // --- Coefficient rounding -------------------------------------------------------------------

    /** (a1, a0) with a = a1 * 2^13 + a0, a0 in (-2^12, 2^12]; a in [0, q). */
    static int32_t Power2Round(int32_t& a0, int32_t a)
    {
        // Adding 2^12 - 1 before the shift rounds to nearest with ties going down. For a = 5000,
        // a1 = 9095 >> 13 = 1 and a0 = 5000 - 8192 = -3192; for a = 4096, a1 = 0 and a0 = 4096.
        const int32_t a1 = (a + (1 << (D - 1)) - 1) >> D;
        a0 = a - (a1 << D);
        return a1;
    }

    /** True when some coefficient (reduced by Reduce32) has absolute value >= bound. */
    static bool ExceedsNorm(const Poly& a, int32_t bound) { return PolyExceedsNorm(a, bound); }

    template <int LEN>
    static bool ExceedsNorm(const Poly (&v)[LEN], int32_t bound)
    {
        for (int i = 0; i < LEN; ++i) {
            if (ExceedsNorm(v[i], bound)) return true;
        }
        return false;
    }

    // --- Sampling ---------------------------------------------------------------------------------

    static int RejEta(int32_t* a, int len, const uint8_t* buf, int buflen)
    {
        int ctr = 0, pos = 0;
        // Each byte offers two candidates, low nibble first. The return value may be below len
        // when the buffer runs out, and the caller then continues with fresh bytes from that
        // count.
        while (ctr < len && pos < buflen) {
            uint32_t t0 = buf[pos] & 0x0F;
            uint32_t t1 = buf[pos++] >> 4;
            // 15 is dropped because 0..14 splits evenly into three runs of five residues; keeping
            // it would favour one value.
            if (t0 < 15) {
                // Computes t0 mod 5 without a division. For 14, 205 * 14 >> 10 = 2, so 14 - 10 = 4
                // and the coefficient is 2 - 4 = -2.
                t0 = t0 - (205 * t0 >> 10) * 5;
                a[ctr++] = 2 - static_cast<int32_t>(t0);
            }
            // The low nibble may just have filled the last slot, so the length is tested again to
            // avoid writing past the polynomial.
            if (t1 < 15 && ctr < len) {
                t1 = t1 - (205 * t1 >> 10) * 5;
                a[ctr++] = 2 - static_cast<int32_t>(t1);
            }
        }
        return ctr;
    }

    /** A[i][j] from SHAKE128(rho || j || i), four entries at a time. */
    static void ExpandA(Poly (&mat)[K][L], const uint8_t rho[32])
    {
        constexpr int TOTAL = K * L;
        // Five blocks of 168 bytes give 280 three-byte candidates for 256 coefficients, so further
        // squeezing is rarely needed.
        constexpr int FIRST_BLOCKS = 5;
        constexpr int RATE = fips202::Shake128x4::BLOCK_SIZE;
        for (int base = 0; base < TOTAL; base += 4) {
            uint8_t in[4][34];
            const uint8_t* ins[4];
            alignas(32) uint8_t buf[4][FIRST_BLOCKS * RATE];
            uint8_t* outs[4];
            Poly spare;
            int32_t* dst[4];
            int ctr[4];
            for (int t = 0; t < 4; ++t) {
                const int idx = base + t;
                std::memcpy(in[t], rho, 32);
                // Column first, then row. Signer and verifier must use the same order, or they
                // would work with different matrices.
                in[t][32] = static_cast<uint8_t>(idx % L);
                in[t][33] = static_cast<uint8_t>(idx / L);
                ins[t] = in[t];
                outs[t] = buf[t];
                // Lanes beyond the last entry still need a valid target pointer, so they point at
                // a throwaway polynomial.
                dst[t] = idx < TOTAL ? mat[idx / L][idx % L].coeffs : spare.coeffs;
            }
            fips202::Shake128x4 xof(ins, 34);
            // Bit t marks lane t as wanted. Both levels have 16 or 56 entries, multiples of four,
            // so the full mask 0xF applies throughout; the other arm covers shapes that leave a
            // partial group.
            const unsigned used = base + 4 <= TOTAL ? 0xFu : (1u << (TOTAL - base)) - 1;
            xof.SqueezeBlocks(outs, FIRST_BLOCKS, used);
            unsigned pending = 0;
            for (int t = 0; t < 4; ++t) {
                if (!(used & (1u << t))) continue;
                ctr[t] = RejUniform(dst[t], N, buf[t], FIRST_BLOCKS * RATE);
                if (ctr[t] < N) pending |= 1u << t;
            }
            // Lanes finish at different times, so only unfinished ones are refilled. One block is
            // 168 bytes, a multiple of three, so no candidate straddles two blocks and each refill
            // can be parsed from its start.
            while (pending != 0) {
                xof.SqueezeBlocks(outs, 1, pending);
                for (int t = 0; t < 4; ++t) {
                    if (!(pending & (1u << t))) continue;
                    ctr[t] += RejUniform(dst[t] + ctr[t], N - ctr[t], buf[t], RATE);
                    if (ctr[t] == N) pending &= ~(1u << t);
                }
            }
        }
    }

    /** s1 (nonces 0..L-1) and s2 (nonces L..L+K-1) from SHAKE256(rho' || nonce). */
    static void ExpandS(Poly (&s1)[L], Poly (&s2)[K], const uint8_t rhoprime[64])
    {
        constexpr int TOTAL = L + K;
        constexpr int RATE = fips202::Shake256x4::BLOCK_SIZE;
        for (int base = 0; base < TOTAL; base += 4) {
            uint8_t in[4][66];
            const uint8_t* ins[4];
            alignas(32) uint8_t buf[4][RATE];
            uint8_t* outs[4];
            Poly spare;
            int32_t* dst[4];
            int ctr[4];
            for (int t = 0; t < 4; ++t) {
                const int idx = base + t;
                std::memcpy(in[t], rhoprime, 64);
                // The nonce is the vector index, continuing from s1 into s2. It stays below 256,
                // so the high byte is zero.
                in[t][64] = static_cast<uint8_t>(idx);
                in[t][65] = 0;
                ins[t] = in[t];
                outs[t] = buf[t];
                dst[t] = idx < L ? s1[idx].coeffs : idx < TOTAL ? s2[idx - L].coeffs : spare.coeffs;
                ctr[t] = 0;
            }
            fips202::Shake256x4 xof(ins, 66);
            // With L + K = 15, the last group starts at 12 and has three lanes: (1 << 3) - 1 =
            // 0x7.
            unsigned pending = base + 4 <= TOTAL ? 0xFu : (1u << (TOTAL - base)) - 1;
            // One 136-byte block holds 272 nibbles, of which about 255 survive on average, so a
            // second block is common.
            while (pending != 0) {
                xof.SqueezeBlocks(outs, 1, pending);
                for (int t = 0; t < 4; ++t) {
                    if (!(pending & (1u << t))) continue;
                    ctr[t] += RejEta(dst[t] + ctr[t], N - ctr[t], buf[t], RATE);
                    if (ctr[t] == N) pending &= ~(1u << t);
                }
            }
            // These bytes determine the secret vectors directly, so they are wiped in each group.
            CleanseMemory(buf, sizeof(buf));
            CleanseMemory(in, sizeof(in));
        }
    }

    /** y with nonces L*kappa .. L*kappa + L - 1 from SHAKE256(rho'' || nonce). */
    static void ExpandMask(Poly (&y)[L], const uint8_t rhopp[64], uint16_t kappa)
    {
        constexpr int RATE = fips202::Shake256x4::BLOCK_SIZE;
        // Rounds up to whole blocks: 576 and 640 bytes both need five blocks of 136. Unpacking
        // rejects nothing, so one squeeze suffices.
        constexpr int BLOCKS = (P::POLYZ_BYTES + RATE - 1) / RATE;
        for (int base = 0; base < L; base += 4) {
            uint8_t in[4][66];
            const uint8_t* ins[4];
            alignas(32) uint8_t buf[4][BLOCKS * RATE];
            uint8_t* outs[4];
            for (int t = 0; t < 4; ++t) {
                // Each attempt takes L fresh nonces, so masks do not repeat between attempts while
                // the 16-bit value does not wrap. With L = 7 and kappa = 40 they are 280 to 286;
                // 280 is stored as 0x18, 0x01.
                const uint16_t nonce = static_cast<uint16_t>(L * kappa + base + t);
                std::memcpy(in[t], rhopp, 64);
                in[t][64] = static_cast<uint8_t>(nonce);
                in[t][65] = static_cast<uint8_t>(nonce >> 8);
                ins[t] = in[t];
                outs[t] = buf[t];
            }
            fips202::Shake256x4 xof(ins, 66);
            const unsigned used = base + 4 <= L ? 0xFu : (1u << (L - base)) - 1;
            xof.SqueezeBlocks(outs, BLOCKS, used);
            for (int t = 0; t < 4 && base + t < L; ++t) UnpackZ(y[base + t], buf[t]);
            CleanseMemory(buf, sizeof(buf));
            CleanseMemory(in, sizeof(in));
        }
    }

    /** The challenge polynomial with TAU coefficients +-1. */
    static void SampleInBall(Poly& c, const uint8_t* ctilde)
    {
        constexpr int RATE = fips202::Shake256::BLOCK_SIZE;
        uint8_t buf[RATE];
        fips202::Shake256 xof;
        xof.Absorb(ctilde, P::CTILDE).Finalize();
        xof.SqueezeBlocks(buf, 1);
        uint64_t signs = 0;
        // The first eight bytes supply sign bits, read little-endian; at most 60 of the 64 are
        // used. Positions are drawn from byte 8 onwards.
        for (int i = 0; i < 8; ++i) signs |= uint64_t{buf[i]} << (8 * i);
        int pos = 8;
        std::fill(c.coeffs, c.coeffs + N, 0);
        // An in-place shuffle that adds one nonzero entry per step. With TAU = 39, i runs from 217
        // to 255, so exactly 39 coefficients end up as +1 or -1.
        for (int i = N - P::TAU; i < N; ++i) {
            int b;
            do {
                if (pos >= RATE) {
                    xof.SqueezeBlocks(buf, 1);
                    pos = 0;
                }
                b = buf[pos++];
            } while (b > i);
            // The old value at b moves to i before b is overwritten; in the other order an earlier
            // entry would be lost. When b == i the slot simply receives the new sign.
            c.coeffs[i] = c.coeffs[b];
            c.coeffs[b] = 1 - 2 * static_cast<int32_t>(signs & 1);
            signs >>= 1;
        }
    }

    // --- Bit packing ------------------------------------------------------------------------------

    static void PackT1(uint8_t* r, const Poly& a)
    {
        // Four 10-bit values fill five bytes, low bits first. A first value of 0x3FF gives 0xFF in
        // byte 0 and its top two bits, 0x03, at the bottom of byte 1. Inputs must already be in
        // 0..1023, as Power2Round produces.
        for (int i = 0; i < N / 4; ++i) {
            const int32_t* c = a.coeffs + 4 * i;
            r[5 * i + 0] = static_cast<uint8_t>(c[0]);
            r[5 * i + 1] = static_cast<uint8_t>((c[0] >> 8) | (c[1] << 2));
            r[5 * i + 2] = static_cast<uint8_t>((c[1] >> 6) | (c[2] << 4));
            r[5 * i + 3] = static_cast<uint8_t>((c[2] >> 4) | (c[3] << 6));
            r[5 * i + 4] = static_cast<uint8_t>(c[3] >> 2);
        }
    }

    static void UnpackT1(Poly& r, const uint8_t* a)
    {
        for (int i = 0; i < N / 4; ++i) {
            const uint8_t* b = a + 5 * i;
            r.coeffs[4 * i + 0] = ((b[0] >> 0) | (uint32_t{b[1]} << 8)) & 0x3FF;
            r.coeffs[4 * i + 1] = ((b[1] >> 2) | (uint32_t{b[2]} << 6)) & 0x3FF;
            r.coeffs[4 * i + 2] = ((b[2] >> 4) | (uint32_t{b[3]} << 4)) & 0x3FF;
            r.coeffs[4 * i + 3] = ((b[3] >> 6) | (uint32_t{b[4]} << 2)) & 0x3FF;
        }
    }

    static void PackT0(uint8_t* r, const Poly& a)
    {
        for (int i = 0; i < N / 8; ++i) {
            uint32_t t[8];
            // Storing 2^12 - a maps (-2^12, 2^12] onto 0..8191, which fits 13 bits without a sign:
            // 4096 becomes 0 and -4095 becomes 8191. Eight values then fill 13 bytes.
            for (int j = 0; j < 8; ++j) t[j] = static_cast<uint32_t>((1 << (D - 1)) - a.coeffs[8 * i + j]);
            uint8_t* o = r + 13 * i;
            o[0] = static_cast<uint8_t>(t[0]);
            o[1] = static_cast<uint8_t>((t[0] >> 8) | (t[1] << 5));
            o[2] = static_cast<uint8_t>(t[1] >> 3);
            o[3] = static_cast<uint8_t>((t[1] >> 11) | (t[2] << 2));
            o[4] = static_cast<uint8_t>((t[2] >> 6) | (t[3] << 7));
            o[5] = static_cast<uint8_t>(t[3] >> 1);
            o[6] = static_cast<uint8_t>((t[3] >> 9) | (t[4] << 4));
            o[7] = static_cast<uint8_t>(t[4] >> 4);
            o[8] = static_cast<uint8_t>((t[4] >> 12) | (t[5] << 1));
            o[9] = static_cast<uint8_t>((t[5] >> 7) | (t[6] << 6));
            o[10] = static_cast<uint8_t>(t[6] >> 2);
            o[11] = static_cast<uint8_t>((t[6] >> 10) | (t[7] << 3));
            o[12] = static_cast<uint8_t>(t[7] >> 5);
        }
    }

    static void UnpackT0(Poly& r, const uint8_t* a)
    {
        for (int i = 0; i < N / 8; ++i) {
            const uint8_t* b = a + 13 * i;
            uint32_t t[8];
            // Each mask discards the bits of the next value that share the last byte read. The
            // shifts mirror those in PackT0 and must change together with them.
            t[0] = (b[0] | uint32_t{b[1]} << 8) & 0x1FFF;
            t[1] = (b[1] >> 5 | uint32_t{b[2]} << 3 | uint32_t{b[3]} << 11) & 0x1FFF;
            t[2] = (b[3] >> 2 | uint32_t{b[4]} << 6) & 0x1FFF;
            t[3] = (b[4] >> 7 | uint32_t{b[5]} << 1 | uint32_t{b[6]} << 9) & 0x1FFF;
            t[4] = (b[6] >> 4 | uint32_t{b[7]} << 4 | uint32_t{b[8]} << 12) & 0x1FFF;
            t[5] = (b[8] >> 1 | uint32_t{b[9]} << 7) & 0x1FFF;
            t[6] = (b[9] >> 6 | uint32_t{b[10]} << 2 | uint32_t{b[11]} << 10) & 0x1FFF;
            t[7] = (b[11] >> 3 | uint32_t{b[12]} << 5) & 0x1FFF;
            for (int j = 0; j < 8; ++j) r.coeffs[8 * i + j] = (1 << (D - 1)) - static_cast<int32_t>(t[j]);
        }
    }

    static void PackEta(uint8_t* r, const Poly& a)
    {
        for (int i = 0; i < N / 8; ++i) {
            uint8_t t[8];
            // 2 - a maps -2..2 onto 4..0, three bits each, so eight coefficients fill three bytes.
            // The third and sixth values straddle byte boundaries.
            for (int j = 0; j < 8; ++j) t[j] = static_cast<uint8_t>(P::ETA - a.coeffs[8 * i + j]);
            r[3 * i + 0] = static_cast<uint8_t>((t[0] >> 0) | (t[1] << 3) | (t[2] << 6));
            r[3 * i + 1] = static_cast<uint8_t>((t[2] >> 2) | (t[3] << 1) | (t[4] << 4) | (t[5] << 7));
            r[3 * i + 2] = static_cast<uint8_t>((t[5] >> 1) | (t[6] << 2) | (t[7] << 5));
        }
    }

    static void UnpackEta(Poly& r, const uint8_t* a)
    {
        for (int i = 0; i < N / 8; ++i) {
            const uint8_t* b = a + 3 * i;
            // Gathering the 24 bits first lets value j be read at bit 3 * j, with no special
            // handling of straddling values.
            const uint32_t v = b[0] | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16;
            for (int j = 0; j < 8; ++j) r.coeffs[8 * i + j] = P::ETA - static_cast<int32_t>((v >> (3 * j)) & 7);
        }
    }

    static void PackZ(uint8_t* r, const Poly& a)
    {
        if constexpr (P::GAMMA1 == (1 << 17)) {
            for (int i = 0; i < N / 4; ++i) {
                uint32_t t[4];
                // GAMMA1 - a is nonnegative for the accepted range, so it packs as 18 unsigned
                // bits: a = 0 is stored as 131072. Four values fill nine bytes.
                for (int j = 0; j < 4; ++j) t[j] = static_cast<uint32_t>(P::GAMMA1 - a.coeffs[4 * i + j]);
                uint8_t* o = r + 9 * i;
                o[0] = static_cast<uint8_t>(t[0]);
                o[1] = static_cast<uint8_t>(t[0] >> 8);
                o[2] = static_cast<uint8_t>((t[0] >> 16) | (t[1] << 2));
                o[3] = static_cast<uint8_t>(t[1] >> 6);
                o[4] = static_cast<uint8_t>((t[1] >> 14) | (t[2] << 4));
                o[5] = static_cast<uint8_t>(t[2] >> 4);
                o[6] = static_cast<uint8_t>((t[2] >> 12) | (t[3] << 6));
                o[7] = static_cast<uint8_t>(t[3] >> 2);
                o[8] = static_cast<uint8_t>(t[3] >> 10);
            }
        } else {
            // The wider range needs 20 bits, so two values fill five bytes and share the middle
            // one, four bits each.
            for (int i = 0; i < N / 2; ++i) {
                const uint32_t t0 = static_cast<uint32_t>(P::GAMMA1 - a.coeffs[2 * i]);
                const uint32_t t1 = static_cast<uint32_t>(P::GAMMA1 - a.coeffs[2 * i + 1]);
                uint8_t* o = r + 5 * i;
                o[0] = static_cast<uint8_t>(t0);
                o[1] = static_cast<uint8_t>(t0 >> 8);
                o[2] = static_cast<uint8_t>((t0 >> 16) | (t1 << 4));
                o[3] = static_cast<uint8_t>(t1 >> 4);
                o[4] = static_cast<uint8_t>(t1 >> 12);
            }
        }
    }

    static void UnpackZ(Poly& r, const uint8_t* a)
    {
        if constexpr (P::GAMMA1 == (1 << 17)) {
            for (int i = 0; i < N / 4; ++i) {
                const uint8_t* b = a + 9 * i;
                uint32_t t[4];
                t[0] = (b[0] | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16) & 0x3FFFF;
                t[1] = (b[2] >> 2 | uint32_t{b[3]} << 6 | uint32_t{b[4]} << 14) & 0x3FFFF;
                t[2] = (b[4] >> 4 | uint32_t{b[5]} << 4 | uint32_t{b[6]} << 12) & 0x3FFFF;
                t[3] = (b[6] >> 6 | uint32_t{b[7]} << 2 | uint32_t{b[8]} << 10) & 0x3FFFF;
                // Any 18-bit pattern decodes, giving -GAMMA1 + 1 to GAMMA1. Signing relies on this
                // to turn raw SHAKE bytes into a mask; verification therefore needs its own bound
                // check afterwards.
                for (int j = 0; j < 4; ++j) r.coeffs[4 * i + j] = P::GAMMA1 - static_cast<int32_t>(t[j]);
            }
        } else {
            for (int i = 0; i < N / 2; ++i) {
                const uint8_t* b = a + 5 * i;
                const uint32_t t0 = (b[0] | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16) & 0xFFFFF;
                const uint32_t t1 = (b[2] >> 4 | uint32_t{b[3]} << 4 | uint32_t{b[4]} << 12) & 0xFFFFF;
                r.coeffs[2 * i] = P::GAMMA1 - static_cast<int32_t>(t0);
                r.coeffs[2 * i + 1] = P::GAMMA1 - static_cast<int32_t>(t1);
            }
        }
    }

    static void PackW1(uint8_t* r, const Poly& a)
    {
        if constexpr (P::GAMMA2 == (Q - 1) / 88) {
            // Four 6-bit values fill three bytes. Coefficients must be 0..43 here, since stray
            // higher bits would spill into a neighbour and change the challenge hash.
            for (int i = 0; i < N / 4; ++i) {
                const int32_t* c = a.coeffs + 4 * i;
                r[3 * i + 0] = static_cast<uint8_t>(c[0] | (c[1] << 6));
                r[3 * i + 1] = static_cast<uint8_t>((c[1] >> 2) | (c[2] << 4));
                r[3 * i + 2] = static_cast<uint8_t>((c[2] >> 4) | (c[3] << 2));
            }
        } else {
            for (int i = 0; i < N / 2; ++i) r[i] = static_cast<uint8_t>(a.coeffs[2 * i] | (a.coeffs[2 * i + 1] << 4));
        }
    }

    // --- Vector helpers ---------------------------------------------------------------------------

    template <int LEN>
    static void NttVec(Poly (&v)[LEN])
    {
        for (int i = 0; i < LEN; ++i) Ntt(v[i]);
    }
    template <int LEN>
    static void InvNttVec(Poly (&v)[LEN])
    {
        for (int i = 0; i < LEN; ++i) InvNttToMont(v[i]);
    }
    template <int LEN>
    static void ReduceVec(Poly (&v)[LEN])
    {
        for (int i = 0; i < LEN; ++i) PolyReduce(v[i]);
    }
    template <int LEN>
    static void CAddQVec(Poly (&v)[LEN])
    {
        for (int i = 0; i < LEN; ++i) PolyCAddQ(v[i]);
    }
    /** r = c * v, every factor in transform form. */
    template <int LEN>
    static void MulPolyVec(Poly (&r)[LEN], const Poly& c, const Poly (&v)[LEN])
    {
        // Works coefficient by coefficient, and verification passes the same vector as r and v.
        for (int i = 0; i < LEN; ++i) PointwiseMontgomery(r[i], c, v[i]);
    }
    static void MatMul(Poly (&r)[K], const Poly (&mat)[K][L], const Poly (&v)[L])
    {
        for (int i = 0; i < K; ++i) PointwiseAccMontgomery(r[i], mat[i], v, L);
    }

    /** mu = SHAKE256(tr || 0 || |ctx| || ctx || m, 64). */
    static void MessageRepresentative(uint8_t mu[64], const uint8_t tr[64], const uint8_t* ctx, size_t ctxlen,
                                      const uint8_t* m, size_t mlen)
    {
        // The zero byte marks the pure variant, and the length byte separates context from
        // message: context "ab" with message "c" hashes differently from "a" with "bc". One byte
        // is enough only because callers refuse ctxlen above 255.
        const uint8_t prefix[2] = {0, static_cast<uint8_t>(ctxlen)};
        fips202::Shake256 h;
        h.Absorb(tr, 64).Absorb(prefix, 2).Absorb(ctx, ctxlen).Absorb(m, mlen).Finalize();
        h.Squeeze(mu, 64);
    }

public:
    static int GenerateKeyPair(uint8_t* pk, uint8_t* sk)
    {
        uint8_t seedbuf[2 * 32 + 64];
        if (PresetRandomBytes(seedbuf, 32) != 0) {
            std::memset(pk, 0, P::PK_BYTES);
            std::memset(sk, 0, P::SK_BYTES);
            return -1;
        }
        // The shape goes into the hash after the seed, so one seed gives unrelated keys at the two
        // levels.
        seedbuf[32] = K;
        seedbuf[33] = L;
        // The 128 output bytes overwrite the 34 input bytes: 32 for rho, 64 for rhoprime and 32
        // for key.
        fips202::Shake256Hash(seedbuf, sizeof(seedbuf), seedbuf, 34);
        const uint8_t* rho = seedbuf;
        const uint8_t* rhoprime = seedbuf + 32;
        const uint8_t* key = seedbuf + 96;

        Poly mat[K][L];
        Poly s1[L], s1hat[L], s2[K], t1[K], t0[K];
        ExpandA(mat, rho);
        ExpandS(s1, s2, rhoprime);
        // The plain s1 is still needed for packing the secret key, so only a copy is transformed.
        std::copy(std::begin(s1), std::end(s1), std::begin(s1hat));
        NttVec(s1hat);
        MatMul(t1, mat, s1hat);
        // Each entry is a sum of L products, so it is reduced before the inverse transform.
        ReduceVec(t1);
        InvNttVec(t1);
        for (int i = 0; i < K; ++i) {
            for (int j = 0; j < N; ++j) {
                // Rounding expects a value that is not negative, so q is added to negative sums
                // first. The high part goes to the public key and the low part to the secret key.
                const int32_t t = CAddQ(t1[i].coeffs[j] + s2[i].coeffs[j]);
                t1[i].coeffs[j] = Power2Round(t0[i].coeffs[j], t);
            }
        }

        std::memcpy(pk, rho, 32);
        for (int i = 0; i < K; ++i) PackT1(pk + 32 + i * P::POLYT1_BYTES, t1[i]);
        uint8_t tr[64];
        // The hash of the public key is stored in the secret key, so signing needs no public key;
        // verification recomputes it from pk.
        fips202::Shake256Hash(tr, 64, pk, P::PK_BYTES);

        uint8_t* o = sk;
        std::memcpy(o, rho, 32);
        std::memcpy(o + 32, key, 32);
        std::memcpy(o + 64, tr, 64);
        // Skips the rho, key and tr fields just written. Sign reads the remaining fields back in
        // this same order: s1, s2, t0.
        o += 128;
        for (int i = 0; i < L; ++i, o += P::POLYETA_BYTES) PackEta(o, s1[i]);
        for (int i = 0; i < K; ++i, o += P::POLYETA_BYTES) PackEta(o, s2[i]);
        for (int i = 0; i < K; ++i, o += P::POLYT0_BYTES) PackT0(o, t0[i]);

        CleanseMemory(seedbuf, sizeof(seedbuf));
        CleanseMemory(s1, sizeof(s1));
        CleanseMemory(s1hat, sizeof(s1hat));
        CleanseMemory(s2, sizeof(s2));
        CleanseMemory(t1, sizeof(t1));
        CleanseMemory(t0, sizeof(t0));
        return 0;
    }

    static int Sign(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
                    const uint8_t* sk)
    {
        // Returns before any output is written, so *siglen keeps its old value in this case.
        if (ctxlen > 255) return -1;
        uint8_t seedbuf[32 + 32 + 64 + 32 + 64 + 64]; // rho, key, tr, rnd, mu, rho''
        uint8_t* rho = seedbuf;
        uint8_t* key = seedbuf + 32;
        uint8_t* tr = seedbuf + 64;
        uint8_t* rnd = seedbuf + 128;
        uint8_t* mu = seedbuf + 160;
        uint8_t* rhopp = seedbuf + 224;
        // The first 128 bytes of the secret key have the same layout as the start of seedbuf: rho,
        // key, tr.
        std::memcpy(seedbuf, sk, 128);

        Poly s1[L], s2[K], t0[K];
        const uint8_t* in = sk + 128;
        for (int i = 0; i < L; ++i, in += P::POLYETA_BYTES) UnpackEta(s1[i], in);
        for (int i = 0; i < K; ++i, in += P::POLYETA_BYTES) UnpackEta(s2[i], in);
        for (int i = 0; i < K; ++i, in += P::POLYT0_BYTES) UnpackT0(t0[i], in);

        MessageRepresentative(mu, tr, ctx, ctxlen, m, mlen);
        PresetRandomBytes(rnd, 32); // unserved: zeros, the deterministic variant
        {
            fips202::Shake256 h;
            // The mask seed depends on the secret key and on mu, so different messages get
            // different masks even when rnd is all zeros.
            h.Absorb(key, 32).Absorb(rnd, 32).Absorb(mu, 64).Finalize();
            h.Squeeze(rhopp, 64);
        }

        Poly mat[K][L];
        ExpandA(mat, rho);
        // The secrets are transformed once, outside the loop, because each attempt multiplies them
        // by a new challenge.
        NttVec(s1);
        NttVec(s2);
        NttVec(t0);

        Poly y[L], z[L], w1[K], w0[K], h[K], cp;
        uint8_t w1packed[K * P::POLYW1_BYTES];
        // The challenge hash is built directly in the output, so rejected attempts overwrite its
        // first bytes until one succeeds.
        uint8_t* ctilde = sig;
        // Every continue abandons the attempt and moves to the next kappa, which selects a new
        // mask. There is no attempt limit.
        for (uint16_t kappa = 0;; ++kappa) {
            ExpandMask(y, rhopp, kappa);
            // z serves as scratch for the transformed mask, since y is needed in plain form for
            // the response below.
            std::copy(std::begin(y), std::end(y), std::begin(z));
            NttVec(z);
            MatMul(w1, mat, z);
            ReduceVec(w1);
            InvNttVec(w1);
            CAddQVec(w1);
            // Splits each coefficient into a high part, which is hashed into the challenge, and a
            // low part, kept for the checks and the hint.
            for (int i = 0; i < K; ++i) PolyDecompose(w1[i], w0[i], w1[i], P::GAMMA2);
            for (int i = 0; i < K; ++i) PackW1(w1packed + i * P::POLYW1_BYTES, w1[i]);
            {
                fips202::Shake256 hc;
                hc.Absorb(mu, 64).Absorb(w1packed, sizeof(w1packed)).Finalize();
                hc.Squeeze(ctilde, P::CTILDE);
            }
            SampleInBall(cp, ctilde);
            Ntt(cp);

            MulPolyVec(z, cp, s1);
            InvNttVec(z);
            for (int i = 0; i < L; ++i) PolyAddReduce(z[i], z[i], y[i]);
            // Beyond this bound the distribution of z would depend on s1, so the attempt is
            // dropped. Verify applies the same limit.
            if (ExceedsNorm(z, P::GAMMA1 - P::BETA)) continue;

            MulPolyVec(h, cp, s2);
            InvNttVec(h);
            for (int i = 0; i < K; ++i) PolySubReduce(w0[i], w0[i], h[i]);
            // A low part under this limit means that subtracting c * s2 did not alter the high
            // part, so the verifier can arrive at the same w1.
            if (ExceedsNorm(w0, P::GAMMA2 - P::BETA)) continue;

            MulPolyVec(h, cp, t0);
            InvNttVec(h);
            ReduceVec(h);
            // The hint can only correct a shift smaller than GAMMA2 caused by the t0 part missing
            // from the public key.
            if (ExceedsNorm(h, P::GAMMA2)) continue;

            int hints = 0;
            for (int i = 0; i < K; ++i) hints += PolyMakeHint(h[i], w0[i], h[i], w1[i], P::GAMMA2);
            // More than OMEGA positions would not fit the fixed hint field.
            if (hints > P::OMEGA) continue;

            uint8_t* o = sig + P::CTILDE;
            for (int i = 0; i < L; ++i, o += P::POLYZ_BYTES) PackZ(o, z[i]);
            // Unused position slots must be zero, because verification rejects anything else
            // there.
            std::memset(o, 0, P::OMEGA + K);
            int k = 0;
            for (int i = 0; i < K; ++i) {
                for (int j = 0; j < N; ++j) {
                    if (h[i].coeffs[j] != 0) o[k++] = static_cast<uint8_t>(j);
                }
                // Stores the running total. With positions 3 and 200 in polynomial 0, 7 in
                // polynomial 1 and none after, the slots begin 3, 200, 7 and the counts are 2, 3,
                // 3 and so on.
                o[P::OMEGA + i] = static_cast<uint8_t>(k);
            }
            break;
        }
        *siglen = P::SIG_BYTES;

        CleanseMemory(seedbuf, sizeof(seedbuf));
        CleanseMemory(s1, sizeof(s1));
        CleanseMemory(s2, sizeof(s2));
        CleanseMemory(t0, sizeof(t0));
        CleanseMemory(y, sizeof(y));
        CleanseMemory(z, sizeof(z));
        CleanseMemory(w0, sizeof(w0));
        CleanseMemory(w1, sizeof(w1));
        CleanseMemory(h, sizeof(h));
        return 0;
    }

    static int Verify(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                      size_t ctxlen, const uint8_t* pk)
    {
        if (ctxlen > 255 || siglen != P::SIG_BYTES) return -1;

        // Decode the hint first: a malformed one fails before any arithmetic.
        Poly h[K];
        const uint8_t* hint = sig + P::CTILDE + L * P::POLYZ_BYTES;
        std::memset(h, 0, sizeof(h));
        int k = 0;
        for (int i = 0; i < K; ++i) {
            const int count = hint[P::OMEGA + i];
            // Counts may not fall or exceed OMEGA, which also keeps the reads below inside the
            // position slots.
            if (count < k || count > P::OMEGA) return -1;
            for (int j = k; j < count; ++j) {
                // Positions must rise strictly within one polynomial. Together with the zero check
                // on unused slots, this leaves a single valid encoding for each hint; the j > k
                // test lets every polynomial start afresh.
                if (j > k && hint[j] <= hint[j - 1]) return -1;
                h[i].coeffs[hint[j]] = 1;
            }
            k = count;
        }
        for (int j = k; j < P::OMEGA; ++j) {
            if (hint[j] != 0) return -1;
        }

        Poly z[L];
        for (int i = 0; i < L; ++i) UnpackZ(z[i], sig + P::CTILDE + i * P::POLYZ_BYTES);
        // Without this bound, a large z could satisfy the equation without knowledge of the short
        // secrets.
        if (ExceedsNorm(z, P::GAMMA1 - P::BETA)) return -1;

        uint8_t tr[64], mu[64];
        fips202::Shake256Hash(tr, 64, pk, P::PK_BYTES);
        MessageRepresentative(mu, tr, ctx, ctxlen, m, mlen);

        Poly cp, mat[K][L], t1[K], w1[K];
        SampleInBall(cp, sig);
        ExpandA(mat, pk);
        for (int i = 0; i < K; ++i) {
            UnpackT1(t1[i], pk + 32 + i * P::POLYT1_BYTES);
            // Restores the scale of the high part. Values below 2^10 shifted by 13 stay below
            // 2^23, within int32_t.
            for (int j = 0; j < N; ++j) t1[i].coeffs[j] <<= D;
        }

        NttVec(z);
        MatMul(w1, mat, z);
        Ntt(cp);
        NttVec(t1);
        MulPolyVec(t1, cp, t1);
        // Forms A * z - c * t1 * 2^13 while still in transform form, so a single inverse transform
        // is enough.
        for (int i = 0; i < K; ++i) PolySubReduce(w1[i], w1[i], t1[i]);
        InvNttVec(w1);
        CAddQVec(w1);
        uint8_t w1packed[K * P::POLYW1_BYTES];
        for (int i = 0; i < K; ++i) {
            // The hint corrects the high parts for the t0 term the verifier does not have, giving
            // the w1 that was hashed when signing.
            PolyUseHint(w1[i], w1[i], h[i], P::GAMMA2);
            PackW1(w1packed + i * P::POLYW1_BYTES, w1[i]);
        }

        uint8_t ctilde[P::CTILDE];
        fips202::Shake256 hc;
        hc.Absorb(mu, 64).Absorb(w1packed, sizeof(w1packed)).Finalize();
        hc.Squeeze(ctilde, P::CTILDE);
        uint8_t diff = 0;
        // Differences are gathered over all bytes, with no early exit at the first mismatch.
        for (int i = 0; i < P::CTILDE; ++i) diff |= ctilde[i] ^ sig[i];
        return diff == 0 ? 0 : -1;
    }

    static int SignMessage(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                           size_t ctxlen, const uint8_t* sk)
    {
        // Copying from the last byte down permits m to overlap the destination from below, even m
        // == sm. It must come before Sign, which overwrites the start of sm.
        for (size_t i = 0; i < mlen; ++i) sm[P::SIG_BYTES + mlen - 1 - i] = m[mlen - 1 - i];
        // Starts at zero because Sign leaves it untouched on failure; *smlen is then just mlen.
        size_t siglen = 0;
        const int ret = Sign(sm, &siglen, sm + P::SIG_BYTES, mlen, ctx, ctxlen, sk);
        *smlen = siglen + mlen;
        return ret;
    }

    static int OpenMessage(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* ctx,
                           size_t ctxlen, const uint8_t* pk)
    {
        // Checking the length first keeps the subtraction below from wrapping around.
        if (smlen >= static_cast<size_t>(P::SIG_BYTES)) {
            const size_t len = smlen - P::SIG_BYTES;
            if (Verify(sm, P::SIG_BYTES, sm + P::SIG_BYTES, len, ctx, ctxlen, pk) == 0) {
                // memmove permits opening in place with m == sm, and the copy happens only after
                // the signature has been accepted.
                if (len > 0) std::memmove(m, sm + P::SIG_BYTES, len);
                *mlen = len;
                return 0;
            }
        }
        *mlen = 0;
        // Clears the whole smlen bytes, so an in-place caller is not left with an unverified
        // message.
        if (smlen > 0) std::memset(m, 0, smlen);
        return -1;
    }
};

} // namespace mldsa

#endif // TARNWICK_CRYPTO_MLDSA_IMPL_H
