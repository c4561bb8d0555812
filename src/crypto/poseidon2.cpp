/*
 * Computes a block header's 32-byte work hash with arithmetic modulo a 64-bit prime. The header is
 * first reduced to a BLAKE2b digest with its lane fields cleared; that digest and the raw lanes
 * then pass through a sponge, whose permutation runs four full, 22 partial and four full rounds.
 * The field helpers at the top carry the central rule: reductions return values below p, and
 * FieldAdd relies on that for its operands. The sponge is a local object in each call, so nothing
 * is shared between calls. Changing a constant, a round's order or a byte offset changes the hash.
 */
#include <crypto/poseidon2.h>

#include <crypto/blake2b.h>
#include <crypto/common.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The work hash is consensus: a broken invariant stops the process in every build.
[[noreturn]] void Poseidon2CheckFailed(const char* expr, const char* file, int line, const char* func)
{
    std::fprintf(stderr, "%s:%d %s: Assertion `%s' failed.\n", file, line, func, expr);
    // Flushed explicitly because abort need not flush stdio buffers.
    std::fflush(stderr);
    std::abort();
}

// Unlike assert, this ignores NDEBUG, and the condition is evaluated exactly once, so a call with
// side effects may stand inside it.
#define POSEIDON2_CHECK(cond)                                                  \
    do {                                                                       \
        if (!(cond)) Poseidon2CheckFailed(#cond, __FILE__, __LINE__, __func__); \
    } while (0)

constexpr uint64_t INITIAL_ROUND_CONSTANTS[4][12] = {
    {
        0xC002E770975B1607, 0xBCA51A8DFE14593A, 0x72938DFBE774F7F9, 0xE4F2FE29E03234AC,
        0xD5E0BA2F541B6449, 0xEC33B868F3CC46C1, 0x486DCB55419D475A, 0x6C1CB2A358CC24F1,
        0xE3F30D509A1436BB, 0xD9A64F068DCA7C29, 0xE59B3F57AABBA1AE, 0x2A3DD4505B478FDC,
    },
    {
        0xADA1F8DC7676ED25, 0x2711AA8B5509D516, 0x4AE6ACD0C9C92897, 0x56EB3D6B5256D67A,
        0x1F7A9D55923BF51E, 0x3600427D397A7F68, 0xE5076DF75B72C3D0, 0xFCD59AA12C6090AD,
        0xCD895E8C68B57A9E, 0x41DF7EF9D730AE3E, 0xEE3E2B889ABE977D, 0xD29BB7EDBEB9C405,
    },
    {
        0x7D5C08EEF608E382, 0x89AE889CAAF0802C, 0xB35A8E976D2AF617, 0xDB14234EAFAF5173,
        0x78F04462D48B1C98, 0x265293B0E47CE88A, 0x999A649B69B9D32F, 0x64B0A186698E01D3,
        0xEE0B22D0DFAE8BB8, 0x4FD53E50CA04A7EE, 0x5762BFE181F25047, 0xF51593E2BEB5E3BD,
    },
    {
        0x1E5E2B5760E32477, 0x622462A1F9AAAEED, 0xAA284B3ECDB222AE, 0x63C8E72F542BF3FC,
        0x3BA588CACB43B5E0, 0x23EDA6F3C99150DD, 0xAAD3BEA4BAAC9A5A, 0xE9DA8D699B94184A,
        0xCDB13F4CD93E024C, 0x902CBD0956F655E3, 0x5B4E40FFC759532F, 0xDE795C20A2357AF7,
    },
};
constexpr uint64_t FINAL_ROUND_CONSTANTS[4][12] = {
    {
        0x7B72C539E0EA4C6E, 0x144573DAE2CE9976, 0x802028B68F35FC88, 0x6D36C5022C4FE7C2,
        0xA205D0FFA9B9DEF3, 0xF6E7E38B1EA6BA2F, 0x34F7909AE5258D64, 0xB0464D9D77B97FCA,
        0x64DDB9D5DE7E00A6, 0x0ED0D75C27975D97, 0x1CBB36F11127338B, 0x6673E505CFD0B6BA,
    },
    {
        0x605F902830872E01, 0x3FD5EB927E95FE4F, 0xE81025B5A24C69CD, 0xF7D0CE75DE23F74E,
        0xF39942B6A8585089, 0x6D808A08F7B71DF6, 0xF8806B6588F49A8B, 0x57DF2D8C2A32107A,
        0x16E7C2074D654A2D, 0x213DE241FCF33835, 0xB0F2B8905A0976F6, 0xD8E3CF2BBD355417,
    },
    {
        0xE498691679D9330F, 0x763B45D2A3821B28, 0x0908BF65EB0A1F0D, 0x7691EB2D194B24F4,
        0x0E43551233AE13B2, 0x93C393DBFC2FE76F, 0x98F607485D48CDEA, 0xE3D95F30309819C0,
        0x1EF581A93EAF6ACF, 0x0B24C1B7A030FCA4, 0x624370BE5670B327, 0x5F1E28615A11E486,
    },
    {
        0xFE04051F909E042B, 0x7257E5B147FD3803, 0xE6AE134BB82F2E78, 0x5711FD5CF4784511,
        0xF83A42660C08C0BC, 0x2CD8C96D9A3CE855, 0x7D2FFB1BB0E17271, 0x85AE1528CAEA3811,
        0x52A345D5C7ADB0B8, 0x504C4C51F3FAEE94, 0xBCE34A649CFCCAF9, 0xE0A3389266FB6DC9,
    },
};
// One constant per partial round, added to element 0 only.
constexpr uint64_t PARTIAL_ROUND_CONSTANTS[22] = {
    0x97F7798A784AD863, 0xD1D2BF082F60D4F0, 0x69A377A79F9AD206, 0xA9D06906A3858E24,
    0x295275001EEDE5B5, 0x5874E441117BD746, 0x8A084BBBA8ED86CC, 0x3DEFD7645CDE6425,
    0x3998CFE6871CC137, 0x3E52EF8BCA48314A, 0x964A209F85DC9ECC, 0x3FCC9EE82CC4577E,
    0x8E79B4A5D0096D6D, 0x8492362AD2392556, 0xEE72F470262574D6, 0x1E0E18496DA2444A,
    0x0F3A74BF215EAAC6, 0x1B061B76A1C0DED3, 0x192C42D86803D7A6, 0xF6D49FF997AE0260,
    0x3EC372E7A0FA3786, 0x5538CDF4F23445D3,
};
constexpr uint64_t INTERNAL_DIAGONAL[12] = {
    0xC3B6C08E23BA9300, 0xD84B5DE94A324FB6, 0x0D0C371C5B35B84F, 0x7964F570E7188037,
    0x5DAF18BBD996604B, 0x6743BC47B9595257, 0x5528B9362C59BB70, 0xAC45E25B7127B68B,
    0xA2077D7DFBB606B5, 0xF3FAAC6FAEE378AE, 0x0C6388B51545E883, 0xD27DBB6944917B60,
};

// FieldAdd corrects its sum once, which is enough only when both operands are below p, so a
// constant at or above p must not compile.
constexpr bool AllCanonical()
{
    for (const auto& round : INITIAL_ROUND_CONSTANTS) for (uint64_t c : round) if (c >= GOLDILOCKS_P) return false;
    for (const auto& round : FINAL_ROUND_CONSTANTS) for (uint64_t c : round) if (c >= GOLDILOCKS_P) return false;
    for (uint64_t c : PARTIAL_ROUND_CONSTANTS) if (c >= GOLDILOCKS_P) return false;
    for (uint64_t c : INTERNAL_DIAGONAL) if (c >= GOLDILOCKS_P) return false;
    return true;
}
static_assert(AllCanonical(), "the permutation constants are stored in canonical form");

constexpr char PREIMAGE_TAG[] = "gtwk-poseidon2-pre-v";
constexpr size_t PREIMAGE_TAG_LEN = sizeof(PREIMAGE_TAG) - 1; // no terminating zero
static_assert(PREIMAGE_TAG_LEN == 20);

// Wire offsets of the version-2 header fields the work hash treats specially.
constexpr size_t OFFSET_TIME = 68;
constexpr size_t OFFSET_NONCE = 76;       // nNonce, nNonce2, nNonce3, extraNonce, nTimeOffset: 76-107
constexpr size_t OFFSET_TIME_OFFSET = 104;
constexpr size_t OFFSET_LANES_1_END = 108;
constexpr size_t OFFSET_HEADER_FLAGS = 112;
constexpr size_t OFFSET_MM_RHS = 134; // 32 bytes, to the end
constexpr uint8_t FLAG_TIME_OFFSET = 0x04;
constexpr size_t LANES_SIZE = 64;

/** 2^64 mod p: a carry out of 64 bits is worth 2^32 - 1. */
constexpr uint64_t EPSILON = 0xFFFFFFFFULL;

/** All ones when the condition holds, else zero: the reductions below stay free of data-dependent branches. */
inline uint64_t Mask(bool condition) { return uint64_t{0} - static_cast<uint64_t>(condition); }

// Folds the upper 64 bits into the lower and returns a value below p for any x. For x = 2^96, lo
// is 0 and hi_hi is 1: t0 wraps to 2^64 - 1, the borrow correction makes it 2^64 - 2^32, and the
// result is p - 1, that is -1.
inline uint64_t Reduce128(unsigned __int128 x)
{
    const uint64_t lo = static_cast<uint64_t>(x);
    const uint64_t hi = static_cast<uint64_t>(x >> 64);
    const uint64_t hi_hi = hi >> 32;
    const uint64_t hi_lo = hi & EPSILON;
    // x = lo + hi_lo * 2^64 + hi_hi * 2^96, with 2^64 = 2^32 - 1 and 2^96 = -1 (mod p).
    uint64_t t0 = lo - hi_hi;
    // A borrow leaves t0 at 2^64 - 2^32 + 1 or more, so taking off another 2^32 - 1 cannot borrow
    // again.
    t0 -= EPSILON & Mask(lo < hi_hi); // a borrow of 2^64 is worth 2^32 - 1
    const uint64_t t1 = hi_lo * EPSILON; // below 2^64
    uint64_t res = t0 + t1;
    res += EPSILON & Mask(res < t1); // a carry of 2^64; cannot carry again
    // One subtraction is enough, because any 64-bit value is below 2p.
    res -= GOLDILOCKS_P & Mask(res >= GOLDILOCKS_P);
    return res;
}

inline uint64_t Canonical(uint64_t x) { return x - (GOLDILOCKS_P & Mask(x >= GOLDILOCKS_P)); }

// The permutation's hot operations, kept internal so that they inline.
inline uint64_t FieldMul(uint64_t a, uint64_t b) { return Reduce128(static_cast<unsigned __int128>(a) * b); }

// Both operands must be below p. For a = b = p - 1 the sum wraps to 2^64 - 2^33, and adding 2^32 -
// 1 gives p - 2. With two operands of 2^64 - 1 the correction would itself wrap and lose a carry.
inline uint64_t FieldAdd(uint64_t a, uint64_t b)
{
    uint64_t s = a + b;
    s += EPSILON & Mask(s < a); // a carry out is 2^64 = p + 2^32 - 1; the sum is then below p
    return Canonical(s);
}

// Builds x^7 from x^2, x^4 and x^6 in four multiplications. Since 7 shares no factor with p - 1,
// the map is one-to-one on the field.
inline uint64_t SBox(uint64_t x)
{
    const uint64_t x2 = FieldMul(x, x);
    return FieldMul(FieldMul(FieldMul(x2, x2), x2), x);
}

inline void ExternalLayer(Poseidon2State& x)
{
    // Computed in 128 bits (every intermediate is below 28 * 2^64) and reduced once per element.
    using u128 = unsigned __int128;
    u128 y[POSEIDON2_WIDTH];
    for (size_t c = 0; c < POSEIDON2_WIDTH; c += 4) {
        const u128 a = x[c], b = x[c + 1], cc = x[c + 2], d = x[c + 3];
        const u128 sum = a + b + cc + d;
        // (2a + 3b + c + d, a + 2b + 3c + d, a + b + 2c + 3d, 3a + b + c + 2d)
        y[c] = sum + a + 2 * b;
        y[c + 1] = sum + b + 2 * cc;
        y[c + 2] = sum + cc + 2 * d;
        y[c + 3] = sum + d + 2 * a;
    }
    // Each output adds the sum of its column, the same position in all three chunks. A state of 1
    // followed by zeros gives y = 2, 1, 1, 3 in the first chunk, so the result is 4, 2, 2, 6 there
    // and 2, 1, 1, 3 in the other two.
    for (size_t k = 0; k < 4; ++k) {
        const u128 s = y[k] + y[4 + k] + y[8 + k];
        x[k] = Reduce128(y[k] + s);
        x[4 + k] = Reduce128(y[4 + k] + s);
        x[8 + k] = Reduce128(y[8 + k] + s);
    }
}

inline void FullRound(Poseidon2State& x, const uint64_t (&constants)[POSEIDON2_WIDTH])
{
    for (size_t i = 0; i < POSEIDON2_WIDTH; ++i) x[i] = SBox(FieldAdd(x[i], constants[i]));
    ExternalLayer(x);
}

void Permute(Poseidon2State& x)
{
    // The linear layer also runs once before any constant is added, so the first S-boxes already
    // see mixed elements.
    ExternalLayer(x);
    for (const auto& rc : INITIAL_ROUND_CONSTANTS) FullRound(x, rc);
    for (uint64_t rc : PARTIAL_ROUND_CONSTANTS) {
        x[0] = SBox(FieldAdd(x[0], rc));
        // Sums and products are reduced once from 128 bits (Reduce128 takes any 128-bit value).
        unsigned __int128 wide = 0;
        for (uint64_t v : x) wide += v;
        // The sum is taken after element 0 has passed the S-box and before any element is
        // overwritten; all twelve updates must use this same value.
        const uint64_t s = Reduce128(wide);
        for (size_t i = 0; i < POSEIDON2_WIDTH; ++i) {
            // As s already contains x[i], the effective factor on the diagonal is the table entry
            // plus 1. With all inputs below p, product plus s stays below 2^128.
            x[i] = Reduce128(static_cast<unsigned __int128>(x[i]) * INTERNAL_DIAGONAL[i] + s);
        }
    }
    for (const auto& rc : FINAL_ROUND_CONSTANTS) FullRound(x, rc);
}

/** Absorbs field elements at the rate and squeezes the first four state elements. */
class Sponge
{
    // Starts at zero. Input is added to elements 0-7 only; elements 8-11 change solely through the
    // permutation.
    Poseidon2State m_state{};
    uint64_t m_buf[POSEIDON2_RATE]{};
    size_t m_len{0};

public:
    // The element must be below p, as it goes straight into FieldAdd. A full buffer is absorbed at
    // once, so m_len is below the rate between calls.
    void Push(uint64_t element)
    {
        m_buf[m_len++] = element;
        if (m_len == POSEIDON2_RATE) {
            for (size_t k = 0; k < POSEIDON2_RATE; ++k) m_state[k] = FieldAdd(m_state[k], m_buf[k]);
            Permute(m_state);
            m_len = 0;
        }
    }

    // Call once per sponge, since it ends with the padding and leaves the buffer empty. A 96-byte
    // message gives 24 words, the padding word and the 1, then six zeros: 32 elements, four
    // permutations. An empty message still pushes 1, 1 and six zeros.
    void Absorb(std::span<const uint8_t> message)
    {
        size_t pos = 0;
        for (; pos + 4 <= message.size(); pos += 4) Push(ReadLE32(message.data() + pos));
        // The 0-3 remaining bytes, a 0x01 byte and zeros make one last word; then the element 1.
        uint8_t last[4] = {0, 0, 0, 0};
        const size_t rest = message.size() - pos;
        if (rest > 0) std::memcpy(last, message.data() + pos, rest);
        // At most 3 bytes remain, so the marker always fits; when none remain it forms a word of
        // its own. It keeps messages that differ only in trailing zero bytes apart.
        last[rest] = 0x01;
        Push(ReadLE32(last));
        Push(1);
        while (m_len != 0) Push(0);
    }

    // Writes 32 bytes, so out needs that much room. Reading does not advance the state: without
    // PermuteState in between, a second call repeats the same bytes.
    void Squeeze(uint8_t* out) const
    {
        for (size_t k = 0; k < 4; ++k) WriteLE64(out + 8 * k, m_state[k]);
    }

    void PermuteState() { Permute(m_state); }
};

} // namespace

uint64_t GoldilocksMul(uint64_t a, uint64_t b) { return FieldMul(a, b); }

uint64_t GoldilocksAdd(uint64_t a, uint64_t b) { return FieldAdd(a, b); }

void Poseidon2ExternalLinearLayer(Poseidon2State& x) { ExternalLayer(x); }

void Poseidon2FullRound(Poseidon2State& x, const uint64_t (&constants)[POSEIDON2_WIDTH]) { FullRound(x, constants); }

void Poseidon2Permutation(Poseidon2State& x) { Permute(x); }

Poseidon2State Poseidon2PermuteWords(const Poseidon2State& words)
{
    Poseidon2State x;
    // One subtraction is enough for any word: p becomes 0 and 2^64 - 1 becomes 2^32 - 2.
    for (size_t i = 0; i < POSEIDON2_WIDTH; ++i) x[i] = Canonical(words[i]);
    Poseidon2Permutation(x);
    return x;
}

std::array<uint8_t, 64> Poseidon2Sponge(std::span<const uint8_t> message)
{
    Sponge sponge;
    sponge.Absorb(message);
    std::array<uint8_t, 64> out;
    sponge.Squeeze(out.data());
    sponge.PermuteState();
    sponge.Squeeze(out.data() + 32);
    return out;
}

// Equals the first 32 bytes of Poseidon2Sponge for the same message.
std::array<uint8_t, 32> Poseidon2Sponge32(std::span<const uint8_t> message)
{
    Sponge sponge;
    sponge.Absorb(message);
    std::array<uint8_t, 32> out;
    sponge.Squeeze(out.data());
    return out;
}

namespace Consensus {
std::array<uint8_t, 32> Poseidon2Preimage(std::span<const uint8_t, POSEIDON2_HEADER_SIZE> header)
{
    uint8_t msg[PREIMAGE_TAG_LEN + POSEIDON2_HEADER_SIZE];
    std::memcpy(msg, PREIMAGE_TAG, PREIMAGE_TAG_LEN);
    uint8_t* copy = msg + PREIMAGE_TAG_LEN;
    std::memcpy(copy, header.data(), header.size());
    // With the time offset zeroed, the wire time of the copy is the block time itself.
    if (copy[OFFSET_HEADER_FLAGS] & FLAG_TIME_OFFSET) {
        // Must come before the clearing below, which also wipes the time offset. The addition
        // wraps modulo 2^32; a wire time of 1000 with offset 30 is hashed as 1030.
        WriteLE32(copy + OFFSET_TIME, ReadLE32(copy + OFFSET_TIME) + ReadLE32(copy + OFFSET_TIME_OFFSET));
    }
    // Bytes 108-133 stay as they are, so the flags byte itself is still part of the digest.
    std::memset(copy + OFFSET_NONCE, 0, OFFSET_LANES_1_END - OFFSET_NONCE);
    std::memset(copy + OFFSET_MM_RHS, 0, POSEIDON2_HEADER_SIZE - OFFSET_MM_RHS);
    std::array<uint8_t, 32> pre;
    POSEIDON2_CHECK(0 == blake2b_nokey(pre.data(), 32, msg, sizeof(msg)));
    return pre;
}
} // namespace Consensus

std::array<uint8_t, 32> Poseidon2WorkHash(std::span<const uint8_t, POSEIDON2_HEADER_SIZE> header)
{
    uint8_t input[32 + LANES_SIZE];
    // Changing only a nonce lane leaves this digest unchanged. Changing nTimeOffset while its flag
    // is set does not, because the offset also enters through the time.
    const std::array<uint8_t, 32> pre = Consensus::Poseidon2Preimage(header);
    std::memcpy(input, pre.data(), 32);
    // Lanes: nNonce, nNonce2, nNonce3, extraNonce, nTimeOffset (wire bytes 76-107), then mmRhs.
    std::memcpy(input + 32, header.data() + OFFSET_NONCE, OFFSET_LANES_1_END - OFFSET_NONCE);
    // The input is now the digest at 0-31, header bytes 76-107 at 32-63 and header bytes 134-165
    // at 64-95; the lanes come from the original header, not the cleared copy.
    std::memcpy(input + 32 + (OFFSET_LANES_1_END - OFFSET_NONCE), header.data() + OFFSET_MM_RHS, POSEIDON2_HEADER_SIZE - OFFSET_MM_RHS);
    static_assert((OFFSET_LANES_1_END - OFFSET_NONCE) + (POSEIDON2_HEADER_SIZE - OFFSET_MM_RHS) == LANES_SIZE);
    const std::array<uint8_t, 64> full = Poseidon2Sponge(input);
    std::array<uint8_t, 32> out;
    std::memcpy(out.data(), full.data(), 32);
    return out;
}
