// The two internal preconditions are checked in every build.
#undef NDEBUG
#include <crypto/siphash.h>

#include <crypto/common.h>

#include <bit>
#include <cassert>

// One SipHash round on local variables that must be named v0 to v3; each user loads the state into
// those names first.
#define SIPROUND                                        \
    do {                                                \
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0;     \
        v0 = std::rotl(v0, 32);                         \
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;     \
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;     \
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2;     \
        v2 = std::rotl(v2, 32);                         \
    } while (0)

CSipHasher::CSipHasher(uint64_t k0, uint64_t k1)
{
    v[0] = 0x736f6d6570736575ULL ^ k0;
    v[1] = 0x646f72616e646f6dULL ^ k1;
    v[2] = 0x6c7967656e657261ULL ^ k0;
    v[3] = 0x7465646279746573ULL ^ k1;
}

CSipHasher& CSipHasher::Write(uint64_t data)
{
    uint64_t v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3];

    // A whole word bypasses tmp, so no partial word may be pending. The check survives the wrap of
    // count, since 256 is a multiple of 8.
    assert(count % 8 == 0);
    count += 8;

    v3 ^= data;
    SIPROUND;
    SIPROUND;
    v0 ^= data;

    v[0] = v0; v[1] = v1; v[2] = v2; v[3] = v3;
    return *this;
}

uint64_t ReadU64ByLenLE(const unsigned char* data, size_t len)
{
    assert(len < 8);
    uint64_t out = 0;
    for (size_t i = 0; i < len; ++i) out |= uint64_t{data[i]} << (8 * i);
    return out;
}

CSipHasher& CSipHasher::WriteBytes(std::span<const unsigned char> data)
{
    uint64_t v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3];
    uint64_t t = tmp;
    // The old count tells how many bytes tmp holds (c % 8), so it is saved before count is
    // advanced.
    const uint8_t c = count;
    const unsigned char* p = data.data();
    size_t n = data.size();
    count = static_cast<uint8_t>(c + n);

    if (c % 8 != 0) {
        if (n == 0) return *this;
        const size_t need = 8 - c % 8;
        const size_t take = n < need ? n : need;
        // Pending bytes fill the low end and new ones go above them. With 5 pending and 10
        // arriving, 3 complete the word and 7 end up in tmp.
        t |= ReadU64ByLenLE(p, take) << (8 * (c % 8));
        if (n < need) {
            // No round has run yet on this path, so v needs no update.
            tmp = t;
            return *this;
        }
        v3 ^= t;
        SIPROUND;
        SIPROUND;
        v0 ^= t;
        p += need;
        n -= need;
    }
    while (n >= 8) {
        const uint64_t m = ReadLE64(p);
        v3 ^= m;
        SIPROUND;
        SIPROUND;
        v0 ^= m;
        p += 8;
        n -= 8;
    }
    // At most 7 bytes remain, which leaves the top byte of tmp zero for Finalize. With none left,
    // this clears the word just absorbed.
    tmp = ReadU64ByLenLE(p, n);

    v[0] = v0; v[1] = v1; v[2] = v2; v[3] = v3;
    return *this;
}

uint64_t CSipHasher::Finalize() const
{
    uint64_t v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3];

    // The last block holds the 0 to 7 leftover bytes with the length modulo 256 in its top byte.
    const uint64_t t = tmp | (uint64_t{count} << 56);

    v3 ^= t;
    SIPROUND;
    SIPROUND;
    v0 ^= t;
    v2 ^= 0xFF;
    SIPROUND;
    SIPROUND;
    SIPROUND;
    SIPROUND;
    return v0 ^ v1 ^ v2 ^ v3;
}

namespace {

// Gives the hasher's result for four whole words and a ready-made last block, without buffering or
// counting.
inline uint64_t SipHash32Body(uint64_t k0, uint64_t k1, const unsigned char* val, uint64_t final_block)
{
    uint64_t d = ReadLE64(val);

    uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    uint64_t v3 = 0x7465646279746573ULL ^ k1 ^ d;

    SIPROUND;
    SIPROUND;
    v0 ^= d;
    d = ReadLE64(val + 8);
    v3 ^= d;
    SIPROUND;
    SIPROUND;
    v0 ^= d;
    d = ReadLE64(val + 16);
    v3 ^= d;
    SIPROUND;
    SIPROUND;
    v0 ^= d;
    d = ReadLE64(val + 24);
    v3 ^= d;
    SIPROUND;
    SIPROUND;
    v0 ^= d;
    v3 ^= final_block;
    SIPROUND;
    SIPROUND;
    v0 ^= final_block;
    v2 ^= 0xFF;
    SIPROUND;
    SIPROUND;
    SIPROUND;
    SIPROUND;
    return v0 ^ v1 ^ v2 ^ v3;
}

} // namespace

uint64_t SipHashHash256(uint64_t k0, uint64_t k1, std::span<const unsigned char, 32> val)
{
    return SipHash32Body(k0, k1, val.data(), uint64_t{32} << 56);
}

uint64_t SipHashHash256WithExtra(uint64_t k0, uint64_t k1, std::span<const unsigned char, 32> val, uint32_t extra)
{
    // The last block carries extra in its low four bytes and the total length, 32 + 4 = 36, in the
    // top byte.
    return SipHash32Body(k0, k1, val.data(), (uint64_t{36} << 56) | extra);
}

#undef SIPROUND
