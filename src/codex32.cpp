/*
 * Parses, builds, derives and encodes secret-share strings made of 5-bit symbols under the prefix
 * "ms". Three constructors fill the same symbol vector, header first and payload after it, without
 * the checksum: from text, from separate fields, or by interpolating between existing shares. The
 * checksum is verified while parsing and computed afresh while encoding, both through the same
 * register engine. A failed constructor leaves an error code, and the accessors assert validity
 * before reading any symbol, so callers check for an error first.
 */
#include <codex32.h>

#include <bech32.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace codex32 {
namespace {

using bech32::CHARSET;

/** Symbol value of a character (either case), or -1. */
int8_t CharValue(char c) { return static_cast<int8_t>(bech32::SymbolOf(c)); }

constexpr std::string_view HRP{"ms"};
// Two prefix characters, the separator and at most 124 symbols.
constexpr size_t MAX_STRING_LENGTH = 127;
// Data layout: threshold, four identifier symbols, share index, then the payload.
constexpr size_t HEADER_SYMBOLS = 6;
constexpr size_t ID_POS = 1;
constexpr size_t SHARE_IDX_POS = 5;
constexpr size_t SHORT_CHECKSUM = 13;
constexpr size_t LONG_CHECKSUM = 15;
// Above this many data symbols (checksum excluded) a string carries the long checksum.
constexpr size_t MAX_SHORT_DATA = 80;

using u128 = unsigned __int128;

// C++ has no 128-bit literals, so the wide constants are joined from two halves.
constexpr u128 U128(uint64_t hi, uint64_t lo) { return (u128{hi} << 64) | lo; }

/** One of the two BCH checksum codes: register width, generator words and the target residue. */
struct Code {
    size_t checksum_len;
    // In bits: 5 * (checksum_len - 1), so 60 for 13 symbols and 70 for 15. The keep mask covers
    // exactly the bits below it.
    unsigned top_shift; // position of the symbol shifted out of the register
    u128 keep_mask;
    std::array<u128, 5> gen;
    u128 target;
};

// Short code: 13 symbols, 65-bit register, target is the symbols of "secretshare32".
constexpr Code SHORT_CODE{
    SHORT_CHECKSUM,
    60,
    U128(0, 0x0fffffffffffffffULL),
    {U128(0x1, 0x9dc500ce73fde210ULL), U128(0x1, 0xbfae00def77fe529ULL), U128(0x1, 0xfbd920fffe7bee52ULL),
     U128(0x1, 0x739640bdeee3fdadULL), U128(0x0, 0x7729a039cfc75f5aULL)},
    U128(0x1, 0x0ce0795c2fd1e62aULL),
};

// Long code: 15 symbols, 75-bit register, target is the symbols of "secretshare32ex".
constexpr Code LONG_CODE{
    LONG_CHECKSUM,
    70,
    U128(0x3f, 0xffffffffffffffffULL),
    {U128(0x3d5, 0x9d273535ea62d897ULL), U128(0x7a9, 0xbecb6361c6c51507ULL), U128(0x543, 0xf9b7e6c38d8a2a0eULL),
     U128(0x0c5, 0x77eaeccf1990d13cULL), U128(0x188, 0x7f74f8dc71b10651ULL)},
    U128(0x433, 0x81e570bf4798ab26ULL),
};

/** The checksum register fed with the expanded prefix, then the given symbols. */
class Engine
{
    const Code& m_code;
    u128 m_residue{1};

public:
    // Keeps a reference to the code, which must outlive the engine. The prefix goes in first, so
    // the checksum covers it too.
    Engine(const Code& code, std::string_view hrp) : m_code{code}
    {
        Input(bech32::internal::ExpandHrp(std::string{hrp}));
    }

    void Input(uint8_t v)
    {
        // The register holds checksum_len symbols, so the shift leaves just the oldest five bits.
        // Each set bit then folds in its generator word, which is the polynomial reduction step.
        const unsigned top = static_cast<unsigned>(m_residue >> m_code.top_shift);
        m_residue = ((m_residue & m_code.keep_mask) << 5) ^ v;
        for (unsigned i = 0; i < 5; ++i) {
            if ((top >> i) & 1) m_residue ^= m_code.gen[i];
        }
    }

    void Input(std::span<const uint8_t> symbols)
    {
        for (uint8_t v : symbols) Input(v);
    }

    u128 Residue() const { return m_residue; }
};

// GF(32) modulo x^5 + x^3 + 1 through the powers of x (1, 2, 4, 8, 16, 9, 18, ...).
struct Gf32Tables {
    std::array<uint8_t, 31> exp{};
    std::array<int8_t, 32> log{};
};

constexpr Gf32Tables MakeGf32Tables()
{
    Gf32Tables t;
    t.log[0] = -1;
    unsigned v = 1;
    for (int i = 0; i < 31; ++i) {
        t.exp[i] = static_cast<uint8_t>(v);
        t.log[v] = static_cast<int8_t>(i);
        v <<= 1;
        // Bit 5 stands for x^5, which equals x^3 + 1; XOR with 0x29 clears it and adds 9. So 16
        // doubles to 32 and becomes 9.
        if (v & 32) v ^= 0x29;
    }
    return t;
}

constexpr Gf32Tables GF32 = MakeGf32Tables();

uint8_t Gf32Mul(uint8_t a, uint8_t b)
{
    if (a == 0 || b == 0) return 0;
    // Multiplying adds exponents, and the powers repeat after 31. For example 2 * 16 has logs 1 +
    // 4 = 5, giving 9. Zero has no logarithm, hence the early return.
    return GF32.exp[(GF32.log[a] + GF32.log[b]) % 31];
}

uint8_t Gf32Div(uint8_t a, uint8_t b)
{
    Assert(b != 0);
    if (a == 0) return 0;
    // Adding 31 keeps the index from going negative: 1 / 2 gives 0 + 31 - 1 = 30.
    return GF32.exp[(GF32.log[a] + 31 - GF32.log[b]) % 31];
}

// Agrees with the parser's split by total length: accepted short strings carry at most 77 data
// symbols, and long ones at least 82.
const Code& CodeForDataLength(size_t data_symbols)
{
    return data_symbols > MAX_SHORT_DATA ? LONG_CODE : SHORT_CODE;
}

} // namespace

std::string ErrorString(Error e)
{
    switch (e) {
    case OK: return "ok";
    case BAD_CHECKSUM: return "bad checksum";
    case BECH32_DECODE: return "bech32 decode failure (invalid character, no HRP, or inconsistent case)";
    case INVALID_HRP: return "hrp differed from 'ms'";
    case INVALID_ID_LEN: return "seed ID was not 4 characters";
    case INVALID_ID_CHAR: return "seed ID used a non-bech32 character";
    case INVALID_LENGTH: return "invalid length";
    case INVALID_K: return "invalid threshold (k) value";
    case INVALID_SHARE_IDX: return "invalid share index";
    case TOO_FEW_SHARES: return "tried to derive a share but did not have enough input shares";
    case DUPLICATE_SHARE: return "tried to derive a share but two input shares had the same index";
    case MISMATCH_K: return "tried to derive a share but input shares had inconsistent threshold (k) values";
    case MISMATCH_ID: return "tried to derive a share but input shares had inconsistent seed IDs";
    case MISMATCH_LENGTH: return "tried to derive a share but input shares had inconsistent lengths";
    }
    Assert(!"unknown codex32 error code");
    return {};
}

// Stops at the first failure, unlike the other constructors. Header fields are read only after the
// checksum has matched.
Result::Result(const std::string& str)
{
    if (str.size() > MAX_STRING_LENGTH) {
        m_error = INVALID_LENGTH;
        return;
    }
    auto split = bech32::internal::Split(str, MAX_STRING_LENGTH, 6);
    if (!split) {
        m_error = BECH32_DECODE;
        return;
    }
    auto& [hrp, symbols] = *split;
    if (hrp != HRP) {
        m_error = INVALID_HRP;
        return;
    }
    m_hrp = std::move(hrp);

    const size_t n = symbols.size();
    const Code* code = nullptr;
    if (n <= 44) {
        m_error = INVALID_LENGTH;
        return;
    } else if (n <= 90) {
        // The payload must fill whole bytes with at most four padding bits.
        if ((5 * n - 95) % 8 > 4) {
            m_error = INVALID_LENGTH;
            return;
        }
        code = &SHORT_CODE;
    } else {
        // Here the overhead is 30 + 75 = 105 bits. Length 96 leaves 375 % 8 = 7 and fails, so the
        // shortest accepted is 97, carrying 47 bytes.
        if (n < 96 || n > 124 || (5 * n - 105) % 8 > 4) {
            m_error = INVALID_LENGTH;
            return;
        }
        code = &LONG_CODE;
    }

    Engine engine{*code, m_hrp};
    engine.Input(symbols);
    if (engine.Residue() != code->target) {
        m_error = BAD_CHECKSUM;
        return;
    }
    // At least 32 symbols remain after the checksum is cut off, so the header positions read below
    // exist.
    symbols.resize(n - code->checksum_len);
    m_data = std::move(symbols);

    const char k = CHARSET[m_data[0]];
    if (k < '0' || k > '9' || k == '1') {
        m_error = INVALID_K;
        return;
    }
    // Threshold 0 marks an unshared secret, which is only allowed at index 's'.
    if (k == '0' && CHARSET[m_data[SHARE_IDX_POS]] != 's') {
        m_error = INVALID_SHARE_IDX;
        return;
    }
}

Result::Result(std::string hrp, size_t k, const std::string& id, char share_idx, std::span<const uint8_t> payload)
    : m_hrp{std::move(hrp)}
{
    // Every check runs; when several fail, the last one's code stands.
    if (m_hrp != HRP) m_error = INVALID_HRP;
    if (k == 1 || k > 9) m_error = INVALID_K;
    if (id.size() != 4) m_error = INVALID_ID_LEN;
    const int8_t share_val = CharValue(share_idx);
    if (share_val < 0) m_error = INVALID_SHARE_IDX;
    if (k == 0 && share_val != CharValue('s')) m_error = INVALID_SHARE_IDX;
    for (char c : id) {
        if (CharValue(c) < 0) m_error = INVALID_ID_CHAR;
    }
    // A seed backup that parsing would refuse is no backup: only payload sizes with a string form
    // are built (16 to 44 bytes under the short checksum, 47 to 64 under the long one).
    const size_t len = payload.size();
    if (len < 16 || (len > 44 && len < 47) || len > 64) m_error = INVALID_LENGTH;
    if (m_error != OK) return;

    // The division rounds up: 16 bytes need (128 + 4) / 5 = 26 symbols, 32 with the header.
    m_data.reserve(HEADER_SYMBOLS + (payload.size() * 8 + 4) / 5);
    m_data.push_back(static_cast<uint8_t>(CharValue(static_cast<char>('0' + k))));
    for (char c : id) m_data.push_back(static_cast<uint8_t>(CharValue(c)));
    m_data.push_back(static_cast<uint8_t>(share_val));
    bech32::ConvertBits<8, 5, true>(m_data, payload);
}

// Needs at least as many shares as their threshold. An invalid input share trips an assertion
// instead of setting an error code.
Result::Result(const std::vector<Result>& shares, char output_idx)
{
    const int8_t wanted = CharValue(output_idx);
    if (wanted < 0) m_error = INVALID_SHARE_IDX;
    if (shares.empty()) {
        m_error = TOO_FEW_SHARES;
    } else {
        Assert(shares[0].IsValid());
        if (shares.size() < shares[0].GetK()) m_error = TOO_FEW_SHARES;
    }
    if (m_error != OK) return;

    const Result& first = shares[0];
    for (size_t i = 0; i < shares.size(); ++i) {
        const Result& share = shares[i];
        Assert(share.IsValid());
        if (share.m_data[0] != first.m_data[0]) m_error = MISMATCH_K;
        if (!std::equal(share.m_data.begin() + ID_POS, share.m_data.begin() + SHARE_IDX_POS, first.m_data.begin() + ID_POS)) {
            m_error = MISMATCH_ID;
        }
        if (share.m_data.size() != first.m_data.size()) m_error = MISMATCH_LENGTH;
        for (size_t j = i + 1; j < shares.size(); ++j) {
            // Two equal indices would make xi ^ xj zero below and trip the divisor assertion in
            // Gf32Div.
            if (shares[j].m_data[SHARE_IDX_POS] == share.m_data[SHARE_IDX_POS]) m_error = DUPLICATE_SHARE;
        }
    }
    if (m_error != OK) return;

    m_hrp = first.m_hrp;
    m_data.assign(first.m_data.size(), 0);
    const uint8_t w = static_cast<uint8_t>(wanted);
    for (size_t i = 0; i < shares.size(); ++i) {
        const uint8_t xi = shares[i].m_data[SHARE_IDX_POS];
        // Lagrange basis polynomial of share i evaluated at w; addition in GF(32) is XOR.
        uint8_t factor = 1;
        for (size_t j = 0; j < shares.size(); ++j) {
            if (j == i) continue;
            const uint8_t xj = shares[j].m_data[SHARE_IDX_POS];
            // Subtraction is XOR as well, so this multiplies by (w - xj) / (xi - xj). If w equals
            // an input index, that share's factor is 1 and the others are 0, which returns the
            // share itself.
            factor = Gf32Mul(factor, Gf32Div(w ^ xj, xi ^ xj));
        }
        // Header symbols are interpolated too. The factors sum to 1, so the shared threshold and
        // ID come out unchanged, and with two or more shares the index symbol becomes w.
        for (size_t s = 0; s < m_data.size(); ++s) {
            m_data[s] ^= Gf32Mul(factor, shares[i].m_data[s]);
        }
    }
}

size_t Result::GetK() const
{
    Assert(IsValid());
    return static_cast<size_t>(CHARSET[m_data[0]] - '0');
}

std::string Result::GetIdString() const
{
    Assert(IsValid());
    std::string id;
    for (size_t i = ID_POS; i < SHARE_IDX_POS; ++i) id.push_back(CHARSET[m_data[i]]);
    return id;
}

char Result::GetShareIndex() const
{
    Assert(IsValid());
    return CHARSET[m_data[SHARE_IDX_POS]];
}

std::vector<uint8_t> Result::GetPayload() const
{
    Assert(IsValid());
    // The length rules leave at most 4 padding bits, which carry nothing: drop the partial byte.
    const auto symbols = std::span{m_data}.subspan(HEADER_SYMBOLS);
    std::vector<uint8_t> payload;
    bech32::ConvertBits<5, 8, true>(payload, symbols);
    // For 26 payload symbols, 130 / 8 = 16 whole bytes are kept.
    payload.resize(symbols.size() * 5 / 8);
    return payload;
}

std::string Result::Encode() const
{
    Assert(IsValid());
    const Code& code = CodeForDataLength(m_data.size());
    Engine engine{code, m_hrp};
    engine.Input(m_data);
    // Zeros stand in for the checksum symbols. The register is linear, so XORing its residue with
    // the target yields the symbols that make the complete string reach the target when parsed.
    for (size_t i = 0; i < code.checksum_len; ++i) engine.Input(0);
    const u128 checksum = engine.Residue() ^ code.target;

    std::vector<uint8_t> symbols(code.checksum_len);
    for (size_t i = 0; i < code.checksum_len; ++i) {
        // Takes the most significant symbol first: for the short code the shift runs from 60 down
        // to 0 in steps of 5.
        symbols[i] = static_cast<uint8_t>(static_cast<unsigned>(checksum >> (5 * (code.checksum_len - 1 - i))) & 31);
    }
    return bech32::internal::Encode(m_hrp, m_data, symbols);
}

} // namespace codex32
