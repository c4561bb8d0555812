/*
 * Computes two proof-of-work digests over a 166-byte header. The first expands the header into two
 * 256 by 256 matrices of 8-bit floats, multiplies them in blocks of 32 with integer accumulation,
 * packs each entry back to 8 bits and hashes the result. The second hashes the header with its
 * nonce, time offset and mmRhs fields cleared, then feeds that hash and the cleared fields through
 * a sponge over a 64-bit prime field. Calls share nothing but constant tables. A broken
 * precondition throws std::logic_error, whereas a NaN code in a matrix comes back as false or an
 * empty optional.
 */
#include <test/util/pow_digest_reference.h>

#include <crypto/blake2b.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace powref {
namespace {

// One signed addend worth mag * 2^(exp - 25). Products and the accumulator are both brought to
// this scale so that Dot32 can add them as integers.
struct Term {
    bool neg;
    int32_t exp;
    uint64_t mag;
};

enum class Kind { NaN, Zero, Finite };

// Splits a code into 1 sign, 4 exponent and 3 mantissa bits; a finite value is mag * 2^(exp - 3).
// For example 0x38 gives mag 8, exp 0, which is 1.0, and 0x7E gives mag 14, exp 8, which is 448.
// For NaN and Zero only neg is written, so mag and exp keep what the caller put there.
Kind Decode(uint8_t code, bool& neg, int& mag, int& exp)
{
    neg = code >> 7;
    const int e_field = (code >> 3) & 15;
    const int m_field = code & 7;
    if (e_field == 15 && m_field == 7) return Kind::NaN;
    if (e_field == 0 && m_field == 0) return Kind::Zero;
    // Exponent field 0 has no implicit leading 8 and shares the exponent of field 1, so 0x01 is 1
    // * 2^-9.
    mag = e_field == 0 ? m_field : 8 + m_field;
    exp = e_field == 0 ? -6 : e_field - 7;
    return Kind::Finite;
}

// Throws instead of returning a status, which keeps a broken precondition apart from the false or
// empty result that a NaN code produces.
void Require(bool ok, const char* what)
{
    if (!ok) throw std::logic_error(what);
}

// Starts at the highest byte so that p[0] ends up lowest: bytes 01 02 00 00 give 513. n must not
// exceed 8, or the upper bytes are shifted out.
uint64_t LoadLE(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void StoreLE(uint8_t* p, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The output length is itself a parameter of BLAKE2b, so a 32-byte digest is not the front half of
// the 64-byte one for the same message.
std::vector<uint8_t> Blake2b(size_t outlen, const std::vector<uint8_t>& msg)
{
    std::vector<uint8_t> out(outlen);
    Require(blake2b_nokey(out.data(), outlen, msg.data(), msg.size()) == 0, "blake2b");
    return out;
}

// Row r is added lane by lane in the r-th full round before the partial rounds; RC_LAST does the
// same for those after them.
constexpr uint64_t RC_FIRST[4][12] = {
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
constexpr uint64_t RC_LAST[4][12] = {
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
// One constant per partial round, added to lane 0 alone.
constexpr uint64_t RC_PARTIAL[22] = {
    0x97F7798A784AD863, 0xD1D2BF082F60D4F0, 0x69A377A79F9AD206, 0xA9D06906A3858E24,
    0x295275001EEDE5B5, 0x5874E441117BD746, 0x8A084BBBA8ED86CC, 0x3DEFD7645CDE6425,
    0x3998CFE6871CC137, 0x3E52EF8BCA48314A, 0x964A209F85DC9ECC, 0x3FCC9EE82CC4577E,
    0x8E79B4A5D0096D6D, 0x8492362AD2392556, 0xEE72F470262574D6, 0x1E0E18496DA2444A,
    0x0F3A74BF215EAAC6, 0x1B061B76A1C0DED3, 0x192C42D86803D7A6, 0xF6D49FF997AE0260,
    0x3EC372E7A0FA3786, 0x5538CDF4F23445D3,
};
// Per-lane multipliers of the linear step in the partial rounds.
constexpr uint64_t DIAG[12] = {
    0xC3B6C08E23BA9300, 0xD84B5DE94A324FB6, 0x0D0C371C5B35B84F, 0x7964F570E7188037,
    0x5DAF18BBD996604B, 0x6743BC47B9595257, 0x5528B9362C59BB70, 0xAC45E25B7127B68B,
    0xA2077D7DFBB606B5, 0xF3FAAC6FAEE378AE, 0x0C6388B51545E883, 0xD27DBB6944917B60,
};

// The field modulus, 2^64 - 2^32 + 1. It is held in 128 bits so that sums and products are reduced
// without first wrapping at 64 bits.
constexpr unsigned __int128 P = 0xFFFFFFFF00000001ULL;


// Builds x^7 as x^4 * x^2 * x. Since 7 shares no factor with P - 1, the map is one-to-one on the
// field.
uint64_t Pow7(uint64_t x)
{
    const uint64_t x2 = FieldMul(x, x);
    return FieldMul(FieldMul(FieldMul(x2, x2), x2), x);
}

// Mixes each group of four lanes with a small fixed matrix, then adds to each lane the sum of the
// lanes in the same position of all three groups. The first pass writes to y because every output
// of a group needs all four old inputs.
void External(std::array<uint64_t, 12>& x)
{
    std::array<uint64_t, 12> y;
    for (int c = 0; c < 12; c += 4) {
        const unsigned __int128 a = x[c], b = x[c + 1], cc = x[c + 2], d = x[c + 3];
        y[c] = uint64_t((2 * a + 3 * b + cc + d) % P);
        y[c + 1] = uint64_t((a + 2 * b + 3 * cc + d) % P);
        y[c + 2] = uint64_t((a + b + 2 * cc + 3 * d) % P);
        y[c + 3] = uint64_t((3 * a + b + cc + 2 * d) % P);
    }
    for (int k = 0; k < 4; ++k) {
        const unsigned __int128 s = (unsigned __int128)y[k] + y[4 + k] + y[8 + k];
        for (int c = 0; c < 12; c += 4) x[c + k] = uint64_t((y[c + k] + s) % P);
    }
}

void Full(std::array<uint64_t, 12>& x, const uint64_t (&rc)[12])
{
    for (int i = 0; i < 12; ++i) x[i] = Pow7(uint64_t(((unsigned __int128)x[i] + rc[i]) % P));
    External(x);
}

} // namespace

// Turns the integer sum s, worth s * 2^(x - 25), into float bits, rounding toward zero. For s =
// 2^25 and x = 0 the top bit is p = 25, so e = 0 and the result is 0x3F800000, or 1.0.
uint32_t NormalizeRz(int64_t s, int32_t x)
{
    // Dot32 adds at most 33 terms, each no larger than 2^27.
    Require(s >= -(int64_t{33} << 27) && s <= (int64_t{33} << 27), "sum bound");
    // Must come before the search for the top set bit, which would find none in zero.
    if (s == 0) return 0;
    const uint32_t sign = s < 0;
    const uint64_t v = s < 0 ? uint64_t(-s) : uint64_t(s);
    int p = 63;
    while (!((v >> p) & 1)) --p;
    const int64_t e = int64_t{x} - 25 + p;
    if (e > 127) return (sign << 31) | 0x7F800000u;
    if (e >= -126) {
        const uint64_t frac = (p > 23 ? v >> (p - 23) : v << (23 - p)) & 0x7FFFFF;
        return (sign << 31) | (uint32_t(e + 127) << 23) | uint32_t(frac);
    }
    // Subnormal results count units of 2^-149, so v is scaled by 2^(x - 25 + 149). With v = 4 and
    // x = -126 the shift is -2 and the fraction is 1, the smallest subnormal.
    const int64_t sh = int64_t{x} + 124;
    uint64_t f = 0;
    if (sh >= 0) {
        if (sh <= 63 && ((v << sh) >> sh) == v) f = v << sh;
    } else if (-sh <= 63) {
        f = v >> -sh;
    }
    if (f > 0x7FFFFF) f = 0x7FFFFF;
    return (sign << 31) | uint32_t(f);
}

// Aligns all terms to the largest exponent, adds them as integers and normalizes once at the end.
// Both the sum and the maximum are independent of term order. acc is taken by value, so out may
// refer to the same variable.
bool Dot32(const uint8_t* a, const uint8_t* b, uint32_t acc, uint32_t& out)
{
    // terms[0] is the accumulator when there is one; the products follow in index order.
    Term terms[33];
    size_t n = 1;
    for (int i = 0; i < 32; ++i) {
        bool na, nb;
        int ma = 0, mb = 0, ea = 0, eb = 0;
        const Kind ka = Decode(a[i], na, ma, ea);
        const Kind kb = Decode(b[i], nb, mb, eb);
        // Checked before the zero case, so a NaN code paired with a zero still fails the block.
        if (ka == Kind::NaN || kb == Kind::NaN) return false;
        if (ka == Kind::Zero || kb == Kind::Zero) continue;
        // The shift by 19 brings a product to the Term scale: 1.0 * 1.0 is 8 * 8 << 19 = 2^25 with
        // exponent 0.
        terms[n++] = Term{na != nb, ea + eb, uint64_t(ma * mb) << 19};
    }
    const uint32_t biased = (acc >> 23) & 0xFF, fraction = acc & 0x7FFFFF;
    const bool acc_neg = acc >> 31;
    // An infinite or NaN accumulator passes through whatever the products are; a NaN loses its
    // sign and payload. The products have been decoded by now, so a NaN code still takes
    // precedence.
    if (biased == 0xFF) {
        out = fraction ? 0x7FC00000u : (acc_neg ? 0xFF800000u : 0x7F800000u);
        return true;
    }
    size_t first = 1;
    if (biased != 0) {
        // Restores the implicit leading bit; the factor 4 lifts the 23-bit fraction to the 25-bit
        // scale, so 1.0 becomes 2^25, just like the product 1.0 * 1.0.
        terms[0] = Term{acc_neg, int32_t(biased) - 127, 4 * (uint64_t{fraction} + (1u << 23))};
        first = 0;
    } else if (fraction != 0) {
        terms[0] = Term{acc_neg, -126, 4 * uint64_t{fraction}};
        first = 0;
    }
    // With no nonzero term the result is +0, even when the accumulator was -0.
    if (first == n) {
        out = 0;
        return true;
    }
    int32_t x = terms[first].exp;
    for (size_t i = first; i < n; ++i) x = std::max(x, terms[i].exp);
    int64_t s = 0;
    for (size_t i = first; i < n; ++i) {
        const Term& t = terms[i];
        const int32_t d = x - t.exp;
        // Low bits are cut from the magnitude before the sign is applied, so each term rounds
        // toward zero separately. The limit on d keeps the shift count below the width of the
        // type.
        const uint64_t aligned = d <= 62 ? t.mag >> d : 0;
        Require(aligned <= (uint64_t{1} << 27), "term bound");
        s += t.neg ? -int64_t(aligned) : int64_t(aligned);
    }
    out = NormalizeRz(s, x);
    return true;
}

// Picks the nearest 8-bit code by trying every finite magnitude, then restores the sign. Infinity
// and anything above 448 saturate to 0x7E, while NaN becomes 0x7F.
uint8_t Encode(uint32_t bits)
{
    const uint8_t sign = (bits >> 31) ? 0x80 : 0;
    const float ax = std::bit_cast<float>(bits & 0x7FFFFFFFu);
    if (std::isnan(ax)) return sign | 0x7F;
    if (std::isinf(ax)) return sign | 0x7E;
    if (ax == 0.0f) return sign;
    if (ax > 448.0f) return sign | 0x7E;
    int best = 0;
    float best_d = ax;
    for (int code = 1; code <= 0x7E; ++code) {
        bool neg;
        int m = 0, e = 0;
        Decode(uint8_t(code), neg, m, e);
        const float value = std::ldexp(float(m), e - 3);
        const float d = std::fabs(ax - value);
        // A tie goes to the even code: 9.5 lies between 0x51 (9) and 0x52 (10) and becomes 0x52,
        // while 8.5 stays at 0x50 (8).
        if (d < best_d || (d == best_d && (best & 1) == 1 && (code & 1) == 0)) {
            best = code;
            best_d = d;
        }
    }
    return sign | uint8_t(best);
}

// Hashes a tag and the header to a 32-byte seed, then hashes the seed with an 8-byte little-endian
// counter. The 2048 blocks of 64 bytes give 131,072 codes, the first half for a and the second for
// b.
void Expand(std::span<const uint8_t> header, std::vector<uint8_t>& a, std::vector<uint8_t>& b)
{
    Require(header.size() == 166, "header size");
    std::vector<uint8_t> seed_msg{'g', 't', 'w', 'k', '-', 'f', 'p', '8', '-', 'g', 'y', 'm', '-', 'v', '2', 0};
    seed_msg.insert(seed_msg.end(), header.begin(), header.end());
    const std::vector<uint8_t> seed = Blake2b(32, seed_msg);
    std::vector<uint8_t> all;
    for (uint64_t i = 0; i < 2048; ++i) {
        std::vector<uint8_t> in = seed;
        in.resize(40);
        StoreLE(in.data() + 32, i, 8);
        const std::vector<uint8_t> block = Blake2b(64, in);
        all.insert(all.end(), block.begin(), block.end());
    }
    for (uint8_t& c : all) {
        // Moves the two NaN codes to the largest finite value of the same sign, so matrices made
        // here never make Dot32 fail.
        if ((c & 0x7F) == 0x7F) c = (c & 0x80) | 0x7E;
    }
    a.assign(all.begin(), all.begin() + 65536);
    b.assign(all.begin() + 65536, all.end());
}

// Follows a single cell through the same chain of blocks as PackedProduct, giving its value before
// Encode. Blocks must run in ascending k0, because each one truncates its result before the next
// adds to it.
std::optional<uint32_t> Entry(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t row, size_t col)
{
    uint32_t c = 0;
    for (size_t k0 = 0; k0 < 256; k0 += 32) {
        uint8_t bcol[32];
        // b is stored row by row, so a column has to be gathered with a stride of 256.
        for (size_t k = 0; k < 32; ++k) bcol[k] = b[(k0 + k) * 256 + col];
        if (!Dot32(&a[row * 256 + k0], bcol, c, c)) return std::nullopt;
    }
    return c;
}

std::optional<std::vector<uint8_t>> PackedProduct(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    // Block by block over the whole matrix, as the procedure is written.
    std::vector<uint32_t> c(65536, 0);
    for (size_t k0 = 0; k0 < 256; k0 += 32) {
        for (size_t row = 0; row < 256; ++row) {
            for (size_t col = 0; col < 256; ++col) {
                uint8_t bcol[32];
                for (size_t k = 0; k < 32; ++k) bcol[k] = b[(k0 + k) * 256 + col];
                if (!Dot32(&a[row * 256 + k0], bcol, c[row * 256 + col], c[row * 256 + col])) return std::nullopt;
            }
        }
    }
    std::vector<uint8_t> packed(65536);
    for (size_t i = 0; i < 65536; ++i) packed[i] = Encode(c[i]);
    return packed;
}

std::optional<std::array<uint8_t, 32>> Fp8GymDigest(std::span<const uint8_t> header)
{
    std::vector<uint8_t> a, b;
    Expand(header, a, b);
    const std::optional<std::vector<uint8_t>> packed = PackedProduct(a, b);
    if (!packed) return std::nullopt;
    std::vector<uint8_t> msg{'g', 't', 'w', 'k', '-', 'f', 'p', '8', '-', 'g', 'y', 'm', '-', 'o', 'u', 't', '-', 'v', '2'};
    msg.insert(msg.end(), packed->begin(), packed->end());
    const std::vector<uint8_t> d = Blake2b(32, msg);
    std::array<uint8_t, 32> out{};
    std::copy(d.begin(), d.end(), out.begin());
    return out;
}

uint64_t FieldMul(uint64_t a, uint64_t b) { return uint64_t((unsigned __int128)a * b % P); }

// Runs an initial mix, four full rounds, 22 partial rounds and four full rounds. A partial round
// applies Pow7 to lane 0 only, then replaces each lane by its DIAG multiple plus the sum of all
// lanes.
void Permute(std::array<uint64_t, 12>& x)
{
    External(x);
    for (int r = 0; r < 4; ++r) Full(x, RC_FIRST[r]);
    for (int r = 0; r < 22; ++r) {
        x[0] = Pow7(uint64_t(((unsigned __int128)x[0] + RC_PARTIAL[r]) % P));
        unsigned __int128 s = 0;
        // The sum is complete before any lane is overwritten; twelve 64-bit values need the wider
        // type.
        for (uint64_t v : x) s += v;
        s %= P;
        for (int i = 0; i < 12; ++i) x[i] = uint64_t(((unsigned __int128)FieldMul(x[i], DIAG[i]) + s) % P);
    }
    for (int r = 0; r < 4; ++r) Full(x, RC_LAST[r]);
}

// Absorbs eight elements per permutation by adding them to lanes 0 to 7; lanes 8 to 11 change only
// through Permute. Each half of the output comes from lanes 0 to 3, with a permutation between the
// halves.
std::array<uint8_t, 64> Sponge(std::span<const uint8_t> message)
{
    std::vector<uint64_t> elements;
    size_t pos = 0;
    // Four bytes per element keep every value below P, so different words never reduce to the same
    // element.
    for (; pos + 4 <= message.size(); pos += 4) elements.push_back(LoadLE(message.data() + pos, 4));
    uint8_t last[4] = {0, 0, 0, 0};
    for (size_t i = 0; pos + i < message.size(); ++i) last[i] = message[pos + i];
    // The marker is added even when no bytes are left over, so the length of the tail stays
    // distinguishable. A 96-byte message gives 24 elements, plus this one and the 1 below, then
    // zeros up to 32: four blocks.
    last[message.size() - pos] = 0x01;
    elements.push_back(LoadLE(last, 4));
    elements.push_back(1);
    while (elements.size() % 8 != 0) elements.push_back(0);
    std::array<uint64_t, 12> x{};
    for (size_t blk = 0; blk < elements.size(); blk += 8) {
        for (int k = 0; k < 8; ++k) x[k] = uint64_t(((unsigned __int128)x[k] + elements[blk + k]) % P);
        Permute(x);
    }
    std::array<uint8_t, 64> out{};
    for (int k = 0; k < 4; ++k) StoreLE(out.data() + 8 * k, x[k], 8);
    Permute(x);
    for (int k = 0; k < 4; ++k) StoreLE(out.data() + 32 + 8 * k, x[k], 8);
    return out;
}

std::array<uint8_t, 32> Preimage(std::span<const uint8_t> header)
{
    Require(header.size() == 166, "header size");
    // Read the fields, zero the lanes, and write the header again.
    const uint8_t* h = header.data();
    const uint32_t wire_time = uint32_t(LoadLE(h + 68, 4));
    const uint32_t time_offset = uint32_t(LoadLE(h + 104, 4));
    const uint8_t flags = h[112];
    // With flag bit 4 set, the sum wraps modulo 2^32, and headers that split the same block time
    // differently between the two fields share one preimage.
    const uint32_t block_time = (flags & 4) ? wire_time + time_offset : wire_time;
    std::vector<uint8_t> ser(h, h + 166);
    StoreLE(ser.data() + 68, block_time, 4); // offset 0: wire time = block time
    StoreLE(ser.data() + 76, 0, 4);          // nNonce
    StoreLE(ser.data() + 80, 0, 4);          // nNonce2
    StoreLE(ser.data() + 84, 0, 4);          // nNonce3
    std::fill(ser.begin() + 88, ser.begin() + 104, 0); // extraNonce
    StoreLE(ser.data() + 104, 0, 4);                   // nTimeOffset
    std::fill(ser.begin() + 134, ser.end(), 0);        // mmRhs
    std::vector<uint8_t> msg{'g', 't', 'w', 'k', '-', 'p', 'o', 's', 'e', 'i', 'd', 'o', 'n', '2', '-', 'p', 'r', 'e', '-', 'v'};
    msg.insert(msg.end(), ser.begin(), ser.end());
    const std::vector<uint8_t> d = Blake2b(32, msg);
    std::array<uint8_t, 32> out{};
    std::copy(d.begin(), d.end(), out.begin());
    return out;
}

std::array<uint8_t, 32> Poseidon2WorkHash(std::span<const uint8_t> header)
{
    // Preimage also checks the header size, so it has to run before the raw reads below, which
    // reach byte 166.
    const std::array<uint8_t, 32> pre = Preimage(header);
    std::vector<uint8_t> input(pre.begin(), pre.end());
    const uint8_t* h = header.data();
    input.insert(input.end(), h + 76, h + 80);   // nNonce
    input.insert(input.end(), h + 80, h + 84);   // nNonce2
    input.insert(input.end(), h + 84, h + 88);   // nNonce3
    input.insert(input.end(), h + 88, h + 104);  // extraNonce
    input.insert(input.end(), h + 104, h + 108); // nTimeOffset
    // The fields appended here are those Preimage zeroed, so a change to any of them still alters
    // the sponge input, which is 96 bytes in total.
    input.insert(input.end(), h + 134, h + 166); // mmRhs
    const std::array<uint8_t, 64> full = Sponge(input);
    std::array<uint8_t, 32> out{};
    std::copy(full.begin(), full.begin() + 32, out.begin());
    return out;
}

} // namespace powref
