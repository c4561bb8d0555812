// Assertions here guard buffer sizes and must stay active in every build.
#undef NDEBUG
#include <crypto/poly1305.h>

#include <crypto/cleanse.h>
#include <crypto/common.h>

#include <cassert>
#include <cstring>

namespace {

constexpr uint64_t MASK44{0xfffffffffff};
constexpr uint64_t MASK42{0x3ffffffffff};
using U128 = unsigned __int128;

/** Limbs of one 16-byte block, with 2^128 added unless it is the padded final block. */
inline void LoadBlock(const unsigned char* m, uint64_t hibit, uint64_t& m0, uint64_t& m1, uint64_t& m2)
{
    const uint64_t t0 = ReadLE64(m), t1 = ReadLE64(m + 8);
    m0 = t0 & MASK44;
    m1 = ((t0 >> 44) | (t1 << 20)) & MASK44;
    m2 = ((t1 >> 24) & MASK42) | hibit;
}

/** Carries the three products back into limbs of 44, 44 and at most 42 bits (the middle one may
 *  keep a small excess, which the next product absorbs). */
inline void Carry(U128 d0, U128 d1, U128 d2, uint64_t& h0, uint64_t& h1, uint64_t& h2)
{
    uint64_t c = static_cast<uint64_t>(d0 >> 44);
    h0 = static_cast<uint64_t>(d0) & MASK44;
    d1 += c;
    c = static_cast<uint64_t>(d1 >> 44);
    h1 = static_cast<uint64_t>(d1) & MASK44;
    d2 += c;
    c = static_cast<uint64_t>(d2 >> 42);
    h2 = static_cast<uint64_t>(d2) & MASK42;
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= MASK44;
    h1 += c;
}

/** Runs the block step over bytes / 16 whole blocks of m (44-, 44- and 42-bit limbs; every product
 *  fits in 128 bits). 2^130 = 5 modulo the prime, so a carry out of the top limb re-enters as 5
 *  times itself, and the top limb's products with the other limbs wrap with a factor 20 (2^132).
 *  Pairs of blocks are folded at once as (h + m1) r^2 + m2 r, which halves the chain of dependent
 *  multiplications and carries that bounds the speed. */
void Blocks(const uint64_t* r, const uint64_t* rr, uint64_t* h, const unsigned char* m, size_t bytes, bool final)
{
    const uint64_t hibit = final ? 0 : (uint64_t{1} << 40); // 2^128 within the 42-bit top limb
    const uint64_t r0 = r[0], r1 = r[1], r2 = r[2];
    const uint64_t s1 = r1 * (5 << 2), s2 = r2 * (5 << 2);
    uint64_t h0 = h[0], h1 = h[1], h2 = h[2];

    if (bytes >= 32) {
        const uint64_t q0 = rr[0], q1 = rr[1], q2 = rr[2];
        const uint64_t t1 = q1 * (5 << 2), t2 = q2 * (5 << 2);
        while (bytes >= 32) {
            uint64_t a0, a1, a2, b0, b1, b2;
            LoadBlock(m, hibit, a0, a1, a2);
            LoadBlock(m + 16, hibit, b0, b1, b2);
            a0 += h0;
            a1 += h1;
            a2 += h2;
            const U128 d0 = U128{a0} * q0 + U128{a1} * t2 + U128{a2} * t1 + U128{b0} * r0 + U128{b1} * s2 + U128{b2} * s1;
            const U128 d1 = U128{a0} * q1 + U128{a1} * q0 + U128{a2} * t2 + U128{b0} * r1 + U128{b1} * r0 + U128{b2} * s2;
            const U128 d2 = U128{a0} * q2 + U128{a1} * q1 + U128{a2} * q0 + U128{b0} * r2 + U128{b1} * r1 + U128{b2} * r0;
            Carry(d0, d1, d2, h0, h1, h2);
            m += 32;
            bytes -= 32;
        }
    }
    while (bytes >= 16) {
        uint64_t a0, a1, a2;
        LoadBlock(m, hibit, a0, a1, a2);
        h0 += a0;
        h1 += a1;
        h2 += a2;
        const U128 d0 = U128{h0} * r0 + U128{h1} * s2 + U128{h2} * s1;
        const U128 d1 = U128{h0} * r1 + U128{h1} * r0 + U128{h2} * s2;
        const U128 d2 = U128{h0} * r2 + U128{h1} * r1 + U128{h2} * r0;
        Carry(d0, d1, d2, h0, h1, h2);
        m += 16;
        bytes -= 16;
    }
    h[0] = h0; h[1] = h1; h[2] = h2;
}

inline const unsigned char* UC(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

} // namespace

Poly1305::Poly1305(std::span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    const unsigned char* k = UC(key.data());
    // The RFC's clamping of r, split into limbs.
    const uint64_t t0 = ReadLE64(k), t1 = ReadLE64(k + 8);
    m_ctx.r[0] = t0 & 0xffc0fffffff;
    m_ctx.r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffff;
    m_ctx.r[2] = (t1 >> 24) & 0x00ffffffc0f;
    // r^2 (not fully reduced, which the products allow) for folding two blocks at once.
    {
        const uint64_t r0 = m_ctx.r[0], r1 = m_ctx.r[1], r2 = m_ctx.r[2];
        const uint64_t s1 = r1 * (5 << 2), s2 = r2 * (5 << 2);
        Carry(U128{r0} * r0 + U128{r1} * s2 + U128{r2} * s1,
              U128{r0} * r1 + U128{r1} * r0 + U128{r2} * s2,
              U128{r0} * r2 + U128{r1} * r1 + U128{r2} * r0,
              m_ctx.rr[0], m_ctx.rr[1], m_ctx.rr[2]);
    }
    for (int i = 0; i < 3; ++i) m_ctx.h[i] = 0;
    m_ctx.pad[0] = ReadLE64(k + 16);
    m_ctx.pad[1] = ReadLE64(k + 24);
    m_ctx.leftover = 0;
    m_ctx.final = 0;
}

Poly1305::~Poly1305()
{
    CleanseMemory(&m_ctx, sizeof(m_ctx));
}

Poly1305& Poly1305::Write(std::span<const std::byte> msg) noexcept
{
    const unsigned char* m = UC(msg.data());
    size_t bytes = msg.size();
    if (m_ctx.leftover) {
        size_t want = 16 - m_ctx.leftover;
        if (want > bytes) want = bytes;
        if (want) std::memcpy(m_ctx.buffer + m_ctx.leftover, m, want);
        bytes -= want;
        m += want;
        m_ctx.leftover += want;
        if (m_ctx.leftover < 16) return *this;
        Blocks(m_ctx.r, m_ctx.rr, m_ctx.h, m_ctx.buffer, 16, false);
        m_ctx.leftover = 0;
    }
    if (bytes >= 16) {
        const size_t whole = bytes & ~size_t{15};
        Blocks(m_ctx.r, m_ctx.rr, m_ctx.h, m, whole, false);
        m += whole;
        bytes -= whole;
    }
    if (bytes) {
        std::memcpy(m_ctx.buffer + m_ctx.leftover, m, bytes);
        m_ctx.leftover += bytes;
    }
    return *this;
}

void Poly1305::Finalize(std::span<std::byte> out) noexcept
{
    assert(out.size() == TAGLEN);
    if (m_ctx.leftover) {
        size_t i = m_ctx.leftover;
        m_ctx.buffer[i++] = 1;
        for (; i < 16; ++i) m_ctx.buffer[i] = 0;
        m_ctx.final = 1;
        Blocks(m_ctx.r, m_ctx.rr, m_ctx.h, m_ctx.buffer, 16, true);
    }

    uint64_t h0 = m_ctx.h[0], h1 = m_ctx.h[1], h2 = m_ctx.h[2];
    // Full carry propagation.
    uint64_t c = h1 >> 44; h1 &= MASK44;
    h2 += c; c = h2 >> 42; h2 &= MASK42;
    h0 += c * 5; c = h0 >> 44; h0 &= MASK44;
    h1 += c; c = h1 >> 44; h1 &= MASK44;
    h2 += c; c = h2 >> 42; h2 &= MASK42;
    h0 += c * 5; c = h0 >> 44; h0 &= MASK44;
    h1 += c;

    // g = h + 5 - 2^130; keep h when g is negative, else g, selected by mask without a branch.
    uint64_t g0 = h0 + 5; c = g0 >> 44; g0 &= MASK44;
    uint64_t g1 = h1 + c; c = g1 >> 44; g1 &= MASK44;
    uint64_t g2 = h2 + c - (uint64_t{1} << 42);
    uint64_t mask = (g2 >> 63) - 1; // all ones when g is non-negative
    g0 &= mask; g1 &= mask; g2 &= mask;
    mask = ~mask;
    h0 = (h0 & mask) | g0;
    h1 = (h1 & mask) | g1;
    h2 = (h2 & mask) | g2;

    // h + pad modulo 2^128.
    const uint64_t p0 = m_ctx.pad[0], p1 = m_ctx.pad[1];
    h0 += p0 & MASK44; c = h0 >> 44; h0 &= MASK44;
    h1 += (((p0 >> 44) | (p1 << 20)) & MASK44) + c; c = h1 >> 44; h1 &= MASK44;
    h2 += ((p1 >> 24) & MASK42) + c; h2 &= MASK42;
    h0 |= h1 << 44;
    h1 = (h1 >> 20) | (h2 << 24);

    unsigned char* o = reinterpret_cast<unsigned char*>(out.data());
    WriteLE64(o, h0);
    WriteLE64(o + 8, h1);

    CleanseMemory(m_ctx.r, sizeof(m_ctx.r));
    CleanseMemory(m_ctx.rr, sizeof(m_ctx.rr));
    CleanseMemory(m_ctx.h, sizeof(m_ctx.h));
    CleanseMemory(m_ctx.pad, sizeof(m_ctx.pad));
}
