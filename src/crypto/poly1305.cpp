// Assertions here guard buffer sizes and must stay active in every build.
#undef NDEBUG
#include <crypto/poly1305.h>

#include <crypto/cleanse.h>
#include <crypto/common.h>

#include <cassert>
#include <cstring>

namespace {

/** Runs the block step over bytes / 16 whole blocks of m (26-bit limbs in 32-bit words; every
 *  product fits in 64 bits). */
void Blocks(uint32_t* r, uint32_t* h, const unsigned char* m, size_t bytes, bool final)
{
    const uint32_t hibit = final ? 0 : (1UL << 24);
    const uint32_t r0 = r[0], r1 = r[1], r2 = r[2], r3 = r[3], r4 = r[4];
    const uint32_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
    uint32_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4];

    while (bytes >= 16) {
        h0 += ReadLE32(m + 0) & 0x3ffffff;
        h1 += (ReadLE32(m + 3) >> 2) & 0x3ffffff;
        h2 += (ReadLE32(m + 6) >> 4) & 0x3ffffff;
        h3 += (ReadLE32(m + 9) >> 6);
        h4 += (ReadLE32(m + 12) >> 8) | hibit;

        const uint64_t d0 = (uint64_t)h0 * r0 + (uint64_t)h1 * s4 + (uint64_t)h2 * s3 + (uint64_t)h3 * s2 + (uint64_t)h4 * s1;
        uint64_t d1 = (uint64_t)h0 * r1 + (uint64_t)h1 * r0 + (uint64_t)h2 * s4 + (uint64_t)h3 * s3 + (uint64_t)h4 * s2;
        uint64_t d2 = (uint64_t)h0 * r2 + (uint64_t)h1 * r1 + (uint64_t)h2 * r0 + (uint64_t)h3 * s4 + (uint64_t)h4 * s3;
        uint64_t d3 = (uint64_t)h0 * r3 + (uint64_t)h1 * r2 + (uint64_t)h2 * r1 + (uint64_t)h3 * r0 + (uint64_t)h4 * s4;
        uint64_t d4 = (uint64_t)h0 * r4 + (uint64_t)h1 * r3 + (uint64_t)h2 * r2 + (uint64_t)h3 * r1 + (uint64_t)h4 * r0;

        uint32_t c = (uint32_t)(d0 >> 26); h0 = (uint32_t)d0 & 0x3ffffff;
        d1 += c; c = (uint32_t)(d1 >> 26); h1 = (uint32_t)d1 & 0x3ffffff;
        d2 += c; c = (uint32_t)(d2 >> 26); h2 = (uint32_t)d2 & 0x3ffffff;
        d3 += c; c = (uint32_t)(d3 >> 26); h3 = (uint32_t)d3 & 0x3ffffff;
        d4 += c; c = (uint32_t)(d4 >> 26); h4 = (uint32_t)d4 & 0x3ffffff;
        h0 += c * 5; c = h0 >> 26; h0 &= 0x3ffffff;
        h1 += c;

        m += 16;
        bytes -= 16;
    }
    h[0] = h0; h[1] = h1; h[2] = h2; h[3] = h3; h[4] = h4;
}

inline const unsigned char* UC(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

} // namespace

Poly1305::Poly1305(std::span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    const unsigned char* k = UC(key.data());
    // The RFC's clamping of r, split into 26-bit limbs.
    m_ctx.r[0] = ReadLE32(k + 0) & 0x3ffffff;
    m_ctx.r[1] = (ReadLE32(k + 3) >> 2) & 0x3ffff03;
    m_ctx.r[2] = (ReadLE32(k + 6) >> 4) & 0x3ffc0ff;
    m_ctx.r[3] = (ReadLE32(k + 9) >> 6) & 0x3f03fff;
    m_ctx.r[4] = (ReadLE32(k + 12) >> 8) & 0x00fffff;
    for (int i = 0; i < 5; ++i) m_ctx.h[i] = 0;
    for (int i = 0; i < 4; ++i) m_ctx.pad[i] = ReadLE32(k + 16 + 4 * i);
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
        Blocks(m_ctx.r, m_ctx.h, m_ctx.buffer, 16, false);
        m_ctx.leftover = 0;
    }
    if (bytes >= 16) {
        const size_t whole = bytes & ~size_t{15};
        Blocks(m_ctx.r, m_ctx.h, m, whole, false);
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
        Blocks(m_ctx.r, m_ctx.h, m_ctx.buffer, 16, true);
    }

    uint32_t h0 = m_ctx.h[0], h1 = m_ctx.h[1], h2 = m_ctx.h[2], h3 = m_ctx.h[3], h4 = m_ctx.h[4];
    uint32_t c;
    c = h1 >> 26; h1 &= 0x3ffffff;
    h2 += c; c = h2 >> 26; h2 &= 0x3ffffff;
    h3 += c; c = h3 >> 26; h3 &= 0x3ffffff;
    h4 += c; c = h4 >> 26; h4 &= 0x3ffffff;
    h0 += c * 5; c = h0 >> 26; h0 &= 0x3ffffff;
    h1 += c;

    // g = h + 5 - 2^130; keep h when g is negative, else g, selected by mask without a branch.
    uint32_t g0 = h0 + 5; c = g0 >> 26; g0 &= 0x3ffffff;
    uint32_t g1 = h1 + c; c = g1 >> 26; g1 &= 0x3ffffff;
    uint32_t g2 = h2 + c; c = g2 >> 26; g2 &= 0x3ffffff;
    uint32_t g3 = h3 + c; c = g3 >> 26; g3 &= 0x3ffffff;
    uint32_t g4 = h4 + c - (1UL << 26);

    uint32_t mask = (g4 >> 31) - 1; // all ones when g is non-negative
    g0 &= mask; g1 &= mask; g2 &= mask; g3 &= mask; g4 &= mask;
    mask = ~mask;
    h0 = (h0 & mask) | g0;
    h1 = (h1 & mask) | g1;
    h2 = (h2 & mask) | g2;
    h3 = (h3 & mask) | g3;
    h4 = (h4 & mask) | g4;

    // h modulo 2^128 as four 32-bit words, then + pad modulo 2^128.
    h0 = (h0 | (h1 << 26)) & 0xffffffff;
    h1 = ((h1 >> 6) | (h2 << 20)) & 0xffffffff;
    h2 = ((h2 >> 12) | (h3 << 14)) & 0xffffffff;
    h3 = ((h3 >> 18) | (h4 << 8)) & 0xffffffff;

    uint64_t f;
    f = (uint64_t)h0 + m_ctx.pad[0]; h0 = (uint32_t)f;
    f = (uint64_t)h1 + m_ctx.pad[1] + (f >> 32); h1 = (uint32_t)f;
    f = (uint64_t)h2 + m_ctx.pad[2] + (f >> 32); h2 = (uint32_t)f;
    f = (uint64_t)h3 + m_ctx.pad[3] + (f >> 32); h3 = (uint32_t)f;

    unsigned char* o = reinterpret_cast<unsigned char*>(out.data());
    WriteLE32(o + 0, h0);
    WriteLE32(o + 4, h1);
    WriteLE32(o + 8, h2);
    WriteLE32(o + 12, h3);

    CleanseMemory(m_ctx.r, sizeof(m_ctx.r));
    CleanseMemory(m_ctx.h, sizeof(m_ctx.h));
    CleanseMemory(m_ctx.pad, sizeof(m_ctx.pad));
}
