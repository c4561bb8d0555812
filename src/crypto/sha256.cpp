/*
 * Computes SHA-256 and double SHA-256 through function pointers that start at portable routines
 * and can be switched to processor-specific ones. SHA256AutoDetect asks DetectX86Features what is
 * available, lets ChooseRoutines pick, installs the result in the shared pointers and runs
 * SelfTest on them before returning. CSHA256 streams data through the installed transform, while
 * SHA256D64Batch spreads independent 64-byte inputs over the widest installed routines. The
 * pointers are plain process-wide variables, so selection has to finish before other threads hash.
 */
#include <crypto/sha256.h>

#include <crypto/block_buffer.h>
#include <crypto/sha256_impl.h>

#include <crypto/common.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(TW_SHA256_X86)
#include <cpuid.h>
#endif

namespace sha256_detail {
constinit TransformType g_sha256_transform = sha256_standard::Transform;
constinit DoubleHash64Type g_sha256d64 = sha256_standard::DoubleHash64;
// Null means that no routine of this width is installed; SelfTest and SHA256D64Batch test for it
// before calling. The two pointers above are never null.
constinit DoubleHash64Type g_sha256d64_2way = nullptr;
constinit DoubleHash64Type g_sha256d64_4way = nullptr;
constinit DoubleHash64Type g_sha256d64_8way = nullptr;
} // namespace sha256_detail

using namespace sha256_detail;

namespace sha256_standard {
namespace {
// Takes the bit of y where x is 1 and that of z where x is 0, without needing a complement.
inline uint32_t Ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t Maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }
inline uint32_t Sigma0(uint32_t x) { return RotR(x, 2) ^ RotR(x, 13) ^ RotR(x, 22); }
inline uint32_t Sigma1(uint32_t x) { return RotR(x, 6) ^ RotR(x, 11) ^ RotR(x, 25); }

/** One round; k is the round constant plus the schedule word. */
inline void Round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f, uint32_t g, uint32_t& h, uint32_t k)
{
    // h and k do not depend on the previous round: adding them first keeps them off the
    // critical path through e.
    const uint32_t t1 = (h + k) + Ch(e, f, g) + Sigma1(e);
    const uint32_t t2 = Sigma0(a) + Maj(a, b, c);
    // Only d and h change. ROUND8 shifts the argument order by one per round instead of moving
    // eight variables, and after eight rounds every name is back in its place.
    d += t1;
    h = t1 + t2;
}

/** Eight rounds starting at round i, with the variables rotated as the standard prescribes. */
#define ROUND8(i, KW)                                              \
    Round(a, b, c, d, e, f, g, h, KW(i + 0));                      \
    Round(h, a, b, c, d, e, f, g, KW(i + 1));                      \
    Round(g, h, a, b, c, d, e, f, KW(i + 2));                      \
    Round(f, g, h, a, b, c, d, e, KW(i + 3));                      \
    Round(e, f, g, h, a, b, c, d, KW(i + 4));                      \
    Round(d, e, f, g, h, a, b, c, KW(i + 5));                      \
    Round(c, d, e, f, g, h, a, b, KW(i + 6));                      \
    Round(b, c, d, e, f, g, h, a, KW(i + 7))

/** Runs the 64 rounds over a schedule kept in a sliding window of sixteen words. */
inline void Compress(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f, uint32_t& g, uint32_t& h, uint32_t* w)
{
#define KW_FIRST(i) (K[i] + w[i])
    ROUND8(0, KW_FIRST);
    ROUND8(8, KW_FIRST);
#undef KW_FIRST
// Slot i & 15 still holds word i - 16, so adding the other three terms in place yields word i. For
// i = 16, slot 0 gains terms from slots 14, 9 and 1. The macro writes to w, so it must be expanded
// once per round and in ascending order; Round being a function keeps its argument evaluated once.
#define KW_NEXT(i) (K[i] + (w[(i) & 15] += SmallSigma1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] + SmallSigma0(w[((i) - 15) & 15])))
    ROUND8(16, KW_NEXT);
    ROUND8(24, KW_NEXT);
    ROUND8(32, KW_NEXT);
    ROUND8(40, KW_NEXT);
    ROUND8(48, KW_NEXT);
    ROUND8(56, KW_NEXT);
#undef KW_NEXT
}
} // namespace

void Transform(uint32_t* s, const unsigned char* chunk, size_t blocks)
{
    // With blocks at 0 the state stays untouched, which SelfTest checks.
    while (blocks--) {
        uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = ReadBE32(chunk + 4 * i);
        Compress(a, b, c, d, e, f, g, h, w);
        s[0] += a; s[1] += b; s[2] += c; s[3] += d; s[4] += e; s[5] += f; s[6] += g; s[7] += h;
        chunk += 64;
    }
}

// Three compressions: two for the 64-byte message with its padding block, one for the resulting
// digest. All of in is read before out is written, so the two may overlap.
void DoubleHash64(unsigned char* out, const unsigned char* in)
{
    // First hash, block 1: the message itself.
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = ReadBE32(in + 4 * i);
    uint32_t a = IV[0], b = IV[1], c = IV[2], d = IV[3], e = IV[4], f = IV[5], g = IV[6], h = IV[7];
    Compress(a, b, c, d, e, f, g, h, w);
    a += IV[0]; b += IV[1]; c += IV[2]; d += IV[3]; e += IV[4]; f += IV[5]; g += IV[6]; h += IV[7];

    // First hash, block 2: the padding block, whose schedule sums are constants.
    const uint32_t t0 = a, t1 = b, t2 = c, t3 = d, t4 = e, t5 = f, t6 = g, t7 = h;
// The sums already contain K and the expanded schedule, so these rounds need no w and do no
// schedule work.
#define KW_PAD(i) PAD64_SUMS[i]
    ROUND8(0, KW_PAD);
    ROUND8(8, KW_PAD);
    ROUND8(16, KW_PAD);
    ROUND8(24, KW_PAD);
    ROUND8(32, KW_PAD);
    ROUND8(40, KW_PAD);
    ROUND8(48, KW_PAD);
    ROUND8(56, KW_PAD);
#undef KW_PAD
    // Adding the chaining value from block 1 completes the first digest. Its words go straight
    // into the next schedule, skipping a round trip through big-endian bytes.
    w[0] = a + t0; w[1] = b + t1; w[2] = c + t2; w[3] = d + t3;
    w[4] = e + t4; w[5] = f + t5; w[6] = g + t6; w[7] = h + t7;

    // Second hash: the 32-byte digest, then constant padding words.
    for (int i = 0; i < 8; ++i) w[8 + i] = SECOND_TAIL[i];
    a = IV[0]; b = IV[1]; c = IV[2]; d = IV[3]; e = IV[4]; f = IV[5]; g = IV[6]; h = IV[7];
    Compress(a, b, c, d, e, f, g, h, w);
    WriteBE32(out + 0, a + IV[0]);
    WriteBE32(out + 4, b + IV[1]);
    WriteBE32(out + 8, c + IV[2]);
    WriteBE32(out + 12, d + IV[3]);
    WriteBE32(out + 16, e + IV[4]);
    WriteBE32(out + 20, f + IV[5]);
    WriteBE32(out + 24, g + IV[6]);
    WriteBE32(out + 28, h + IV[7]);
}
#undef ROUND8
} // namespace sha256_standard

// CSHA256

CSHA256::CSHA256()
{
    std::memcpy(s, IV, sizeof(s));
}

CSHA256& CSHA256::Write(const unsigned char* data, size_t len)
{
    // Whole blocks go to the selected routine in one call, straight from the caller's memory.
    AbsorbBlocks(buf, bytes, data, len,
                 [this](const unsigned char* blocks, size_t count) { g_sha256_transform(s, blocks, count); });
    return *this;
}

void CSHA256::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    static const unsigned char pad[64] = {0x80};
    unsigned char sizedesc[8];
    // Read before the padding is written, because Write advances bytes and the length must cover
    // the message alone.
    WriteBE64(sizedesc, bytes << 3);
    // The padding always ends 8 bytes short of a block boundary, where the length goes. For 3
    // message bytes it is 53 long, for 63 it is 57 and runs into a further block.
    Write(pad, 1 + ((119 - (bytes % 64)) % 64));
    Write(sizedesc, 8);
    for (int i = 0; i < 8; ++i) WriteBE32(hash + 4 * i, s[i]);
}

CSHA256& CSHA256::Reset()
{
    // Zero also marks buf as empty, so its old contents can stay.
    bytes = 0;
    std::memcpy(s, IV, sizeof(s));
    return *this;
}

// Selection

namespace {
// A fixed text stored one byte into its array, so every routine is proven on unaligned input.
static const unsigned char SELF_TEST_DATA[1 + 512 + 1] = "-"
    "Tarnwick keeps a ledger of coins that nobody owns alone. Every n"
    "ode checks every block it receives, and every block names the on"
    "e before it, so the chain can only grow at its tip. Lanterns swi"
    "ng over the harbour while the clerks copy numbers into long book"
    "s; the tide comes in, the tide goes out, and the figures never c"
    "hange once they are written. A miller grinds barley by the river"
    "; a weaver counts threads; the baker wakes before dawn. Each of "
    "them trusts the sum because anyone may add it up again from the ";

// Chaining state after compressing the first i blocks of the text from the initial value, unpadded.
static const uint32_t SELF_TEST_STATES[9][8] = {
    {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
    {0xe1f3bf51, 0xbca9de31, 0x2d85a5ab, 0x06793d1b, 0xf0aa491b, 0xb9e69673, 0x55d468d8, 0xc9a51a0b},
    {0x5fb90fa3, 0x82853305, 0xa6f1b3fe, 0xa88c6224, 0xc9c59502, 0x0a97dcfc, 0x7526ae6f, 0xace6de4e},
    {0x8e5b6968, 0x589a8d58, 0x6900f2ec, 0x8a26e73e, 0x151492fa, 0x4f857bba, 0x30b941e9, 0xbf7365b9},
    {0xa9a7b733, 0x7c39ada3, 0x41e41c14, 0xe64c34cf, 0x925367f6, 0xce650f3b, 0x6643897d, 0xde38aa4a},
    {0x05bfb7fe, 0x11a3fb4b, 0xcfdc909b, 0x377c51f2, 0xc091db02, 0x092e7cac, 0xd0118e5f, 0x1adfafab},
    {0xb7c394ac, 0xf9b77ba9, 0x45e16fbd, 0x5f89d191, 0x7afef8a2, 0xf9db4baa, 0xff67de2a, 0xa1dcce3e},
    {0x97d8bacc, 0x6a06507c, 0x2d0d2dde, 0xdb5a8e39, 0xeaad6985, 0x46c1c7dd, 0xe62f27d0, 0xf5c49ec9},
    {0xa9db277b, 0x0d878238, 0xeeabde08, 0xf9dba4e2, 0x6c8ea693, 0x4075c9ac, 0xe9e9de19, 0xcb92128a},
};

// Double SHA-256 of each 64-byte block of the text.
static const unsigned char SELF_TEST_D64[256] = {
    0xca, 0xd9, 0x55, 0x3f, 0x45, 0xf4, 0xf5, 0x2d, 0x91, 0xdb, 0x0b, 0x9a, 0x5f, 0x3f, 0x1a, 0xb7,
    0xb0, 0xfa, 0x26, 0xdb, 0x2d, 0xbf, 0x8e, 0x00, 0xd1, 0xb2, 0x5b, 0xca, 0x39, 0x1a, 0x1e, 0xb5,
    0x4c, 0xf4, 0xd9, 0x10, 0xf8, 0x03, 0x6b, 0xb2, 0x18, 0x85, 0xa3, 0x39, 0x83, 0x0c, 0xa4, 0x69,
    0xa1, 0x11, 0x9e, 0x82, 0x82, 0xbb, 0xfd, 0x63, 0x2a, 0x1e, 0x5c, 0x31, 0xde, 0x45, 0x4e, 0x7d,
    0xb6, 0x51, 0x04, 0xcc, 0xf4, 0x5b, 0x01, 0x97, 0x43, 0xaf, 0xba, 0x84, 0xda, 0x5b, 0x57, 0x7e,
    0xaa, 0x64, 0x71, 0x27, 0x6d, 0x78, 0xc4, 0x3f, 0x2d, 0x6b, 0x83, 0xa0, 0xcd, 0x02, 0x5e, 0xed,
    0x07, 0x89, 0x63, 0x35, 0xf9, 0xec, 0x12, 0x21, 0xb7, 0xcd, 0x77, 0xe1, 0xbc, 0x02, 0x64, 0xd3,
    0x36, 0x21, 0xd8, 0x87, 0x80, 0xb4, 0x2b, 0x13, 0x80, 0x36, 0x08, 0x3d, 0x7f, 0x62, 0xf2, 0x2c,
    0xd9, 0x13, 0x6e, 0x6b, 0x97, 0x8a, 0x7a, 0x23, 0x49, 0x64, 0x8c, 0x50, 0xd1, 0xfb, 0x03, 0x2f,
    0xf8, 0x44, 0x66, 0x4d, 0xcf, 0xf0, 0x2f, 0xb8, 0xf4, 0x9e, 0x93, 0x39, 0xb9, 0xeb, 0x30, 0x52,
    0x29, 0xfd, 0xa8, 0x58, 0x64, 0xc5, 0xa9, 0x66, 0xdd, 0x8d, 0xec, 0x14, 0x23, 0x20, 0x69, 0x69,
    0x38, 0xad, 0x3d, 0x99, 0xb7, 0xaa, 0x0b, 0x9d, 0x24, 0x47, 0x9d, 0x9b, 0x44, 0x11, 0x6f, 0xfa,
    0xb9, 0x1e, 0xc2, 0xfc, 0x18, 0x41, 0x81, 0x4b, 0x1c, 0x49, 0x08, 0x64, 0x18, 0xaf, 0x7a, 0xc5,
    0xf4, 0x55, 0xb2, 0x6e, 0x4f, 0x8d, 0x23, 0x9d, 0xcf, 0xd0, 0x3d, 0x59, 0x9b, 0x70, 0x0a, 0x62,
    0x07, 0x2d, 0xa8, 0xe6, 0x0e, 0xb5, 0xda, 0x5c, 0x45, 0xf5, 0x6f, 0xf9, 0x28, 0xaf, 0xe5, 0xd5,
    0xe0, 0xc2, 0xa3, 0x06, 0x0b, 0x6b, 0x12, 0xfb, 0x93, 0x69, 0x2f, 0x64, 0xc5, 0x4b, 0x7d, 0x36,
};

// Checks whatever the pointers currently hold, so it must run after installation. A null multi-way
// pointer is skipped rather than failed.
bool SelfTest()
{
    const unsigned char* data = SELF_TEST_DATA + 1;
    // Block counts 0 to 8 cover the empty call and the loop inside each transform, since one call
    // must chain all i blocks itself.
    for (size_t i = 0; i <= 8; ++i) {
        uint32_t state[8];
        std::memcpy(state, IV, sizeof(state));
        g_sha256_transform(state, data, i);
        if (std::memcmp(state, SELF_TEST_STATES[i], sizeof(state)) != 0) return false;
    }
    unsigned char out[256];
    g_sha256d64(out, data);
    if (std::memcmp(out, SELF_TEST_D64, 32) != 0) return false;
    if (g_sha256d64_2way) {
        g_sha256d64_2way(out, data);
        if (std::memcmp(out, SELF_TEST_D64, 64) != 0) return false;
    }
    if (g_sha256d64_4way) {
        g_sha256d64_4way(out, data);
        if (std::memcmp(out, SELF_TEST_D64, 128) != 0) return false;
    }
    if (g_sha256d64_8way) {
        g_sha256d64_8way(out, data);
        if (std::memcmp(out, SELF_TEST_D64, 256) != 0) return false;
    }
    return true;
}
} // namespace

namespace sha256_detail {
// Features stay false wherever the processor is not asked or does not report them, so other
// platforms get the portable routines.
X86Features DetectX86Features()
{
    X86Features features;
#if defined(TW_SHA256_X86)
    uint32_t eax, ebx, ecx, edx;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    features.sse41 = (ecx >> 19) & 1;
    // OSXSAVE tells that the operating system has enabled XGETBV; executing it without that bit
    // raises an invalid-opcode fault.
    const bool osxsave = (ecx >> 27) & 1;
    const bool avx = (ecx >> 28) & 1;
    if (osxsave && avx) {
        // XGETBV only where the processor reports it; bits 1 and 2: the OS saves SSE and AVX state.
        uint32_t xcr_lo, xcr_hi;
        __asm__("xgetbv" : "=a"(xcr_lo), "=d"(xcr_hi) : "c"(0));
        features.avx_usable = (xcr_lo & 6) == 6;
    }
    // Leaf 7 is read only if it exists, since an unsupported leaf can return data of another one.
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        features.avx2 = (ebx >> 5) & 1;
        features.shani = (ebx >> 29) & 1;
    }
#endif
    return features;
}
} // namespace sha256_detail

namespace sha256_detail {
// Works purely on its arguments and changes no global, so a choice can be computed for features
// the running processor lacks.
Routines ChooseRoutines(const X86Features& features, sha256_implementation::UseImplementation use)
{
    Routines r;
#if defined(TW_SHA256_X86)
    // Without SSE4 permission no processor-specific routine is used at all.
    if (!(use & sha256_implementation::ALLOW_SSE4) || !features.sse41) return r;
    // Permission and support must both be present. The SSE4 check above comes first, so ALLOW_AVX2
    // or ALLOW_SHANI alone still gives the portable set.
    const bool avx2 = features.avx2 && (use & sha256_implementation::ALLOW_AVX2);
    const bool shani = features.shani && (use & sha256_implementation::ALLOW_SHANI);
    // SHA-NI takes precedence and returns at once, so the 4-way and 8-way pointers stay null even
    // where AVX2 is usable.
    if (shani) {
        r.transform = sha256_x86_shani::Transform;
        r.d64 = DoubleHash64FromTransform<sha256_x86_shani::Transform>;
        r.d64_2way = sha256_x86_shani::DoubleHash64x2;
        r.description = "x86_shani(1way;2way)";
        return r;
    }
    r.transform = sha256_sse4::Transform;
    r.d64 = DoubleHash64FromTransform<sha256_sse4::Transform>;
    r.description = "sse4(1way)";
    r.d64_4way = sha256_sse41::DoubleHash64x4;
    r.description += ";sse41(4way)";
    // AVX2 support in the processor is not enough: without operating system support for the wider
    // registers its instructions fault. When this holds the description becomes
    // sse4(1way);sse41(4way);avx2(8way).
    if (features.avx_usable && avx2) {
        r.d64_8way = sha256_avx2::DoubleHash64x8;
        r.description += ";avx2(8way)";
    }
#else
    (void)features;
    (void)use;
#endif
    return r;
}
} // namespace sha256_detail

std::string SHA256AutoDetect(sha256_implementation::UseImplementation use_implementation)
{
    // Every call starts again from the portable routines.
    g_sha256_transform = sha256_standard::Transform;
    g_sha256d64 = sha256_standard::DoubleHash64;
    g_sha256d64_2way = nullptr;
    g_sha256d64_4way = nullptr;
    g_sha256d64_8way = nullptr;

    // The processor is asked (and XGETBV run) only when processor-specific routines are allowed.
    const X86Features features = (use_implementation & sha256_implementation::ALLOW_SSE4) ? DetectX86Features() : X86Features{};
    const Routines chosen = ChooseRoutines(features, use_implementation);
    g_sha256_transform = chosen.transform;
    g_sha256d64 = chosen.d64;
    g_sha256d64_2way = chosen.d64_2way;
    g_sha256d64_4way = chosen.d64_4way;
    g_sha256d64_8way = chosen.d64_8way;

    // A routine that disagrees with the stored results must never serve: stop here.
    if (!SelfTest()) {
        // Unlike assert, this print and abort do not depend on NDEBUG.
        std::fprintf(stderr, "%s:%d %s: Assertion `%s' failed.\n", __FILE__, __LINE__, __func__, "SelfTest()");
        std::abort();
    }
    return chosen.description;
}

// Works from the widest routine down, each taking as many full groups as fit. With 8-way and 4-way
// installed but no 2-way, 15 blocks are split into 8, 4 and three single hashes. Since out
// advances half as fast as in, finished digests never reach inputs not yet read when both start at
// the same address.
void SHA256D64Batch(unsigned char* out, const unsigned char* in, size_t blocks)
{
    if (g_sha256d64_8way) {
        while (blocks >= 8) {
            g_sha256d64_8way(out, in);
            out += 256;
            in += 512;
            blocks -= 8;
        }
    }
    if (g_sha256d64_4way) {
        while (blocks >= 4) {
            g_sha256d64_4way(out, in);
            out += 128;
            in += 256;
            blocks -= 4;
        }
    }
    if (g_sha256d64_2way) {
        while (blocks >= 2) {
            g_sha256d64_2way(out, in);
            out += 64;
            in += 128;
            blocks -= 2;
        }
    }
    // Handles the remainder, or the whole input when no wider routine is installed; blocks at 0
    // does nothing.
    while (blocks) {
        g_sha256d64(out, in);
        out += 32;
        in += 64;
        --blocks;
    }
}
