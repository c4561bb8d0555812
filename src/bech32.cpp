#include <bech32.h>

#include <util/check.h>

#include <algorithm>
#include <array>

namespace bech32 {

namespace {

constexpr std::array<int8_t, 128> MakeCharsetRev()
{
    std::array<int8_t, 128> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 32; ++i) {
        const char c = CHARSET[i];
        table[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
        if (c >= 'a' && c <= 'z') table[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr std::array<int8_t, 128> CHARSET_REV = MakeCharsetRev();

// Error location works in GF(1024), built as GF(32)[v] / (v^2 + 9v + 23) over
// GF(32) = GF(2)[x] / (x^5 + x^3 + 1); an element a + b*v is stored as a + 32*b.

constexpr uint16_t Gf32Mul(uint16_t a, uint16_t b)
{
    uint16_t r = 0;
    for (int i = 0; i < 5; ++i) {
        if ((b >> i) & 1) r ^= static_cast<uint16_t>(a << i);
    }
    for (int i = 9; i >= 5; --i) {
        if ((r >> i) & 1) r ^= static_cast<uint16_t>(0x29 << (i - 5));
    }
    return r;
}

/** Multiplication by v: (a + b*v) * v = 23b + (a + 9b) * v. */
constexpr uint16_t Gf1024MulV(uint16_t x)
{
    const uint16_t a = x & 31, b = x >> 5;
    return static_cast<uint16_t>(Gf32Mul(23, b) | ((a ^ Gf32Mul(9, b)) << 5));
}

struct Gf1024Tables {
    std::array<int16_t, 1023> exp{};
    std::array<int16_t, 1024> log{};
};

constexpr Gf1024Tables MakeGf1024Tables()
{
    Gf1024Tables t{};
    for (auto& l : t.log) l = -1;
    uint16_t x = 1;
    for (int i = 0; i < 1023; ++i) {
        t.exp[i] = static_cast<int16_t>(x);
        t.log[x] = static_cast<int16_t>(i);
        x = Gf1024MulV(x);
    }
    return t;
}

constexpr Gf1024Tables GF1024 = MakeGf1024Tables();
constexpr const std::array<int16_t, 1023>& GF1024_EXP = GF1024.exp;
constexpr const std::array<int16_t, 1024>& GF1024_LOG = GF1024.log;

// v must generate the whole multiplicative group, or LOG would miss elements.
constexpr bool CoversGroup()
{
    for (int i = 1; i < 1024; ++i) {
        if (GF1024.log[i] < 0 || GF1024.exp[GF1024.log[i]] != i) return false;
    }
    return GF1024.exp[0] == 1;
}
static_assert(CoversGroup(), "v must generate GF(1024)*");

uint32_t Gf1024Mul(uint32_t a, uint32_t b)
{
    if (a == 0 || b == 0) return 0;
    return static_cast<uint32_t>(GF1024_EXP[(GF1024_LOG[a] + GF1024_LOG[b]) % 1023]);
}

/** The residue polynomial evaluated at v^997, v^998 and v^999, packed 10 bits each. */
uint32_t Syndrome(uint32_t residue)
{
    uint32_t packed = 0;
    for (int k = 0; k < 3; ++k) {
        uint32_t s = 0;
        for (int j = 0; j < 6; ++j) {
            const uint32_t rj = (residue >> (5 * j)) & 31;
            s ^= Gf1024Mul(rj, static_cast<uint32_t>(GF1024_EXP[((997 + k) * j) % 1023]));
        }
        packed |= s << (10 * k);
    }
    return packed;
}

/**
 * Positions (into the text of the given length) of up to two substitutions that explain a non-zero
 * residue over L symbols; empty when none do.
 */
std::vector<int> LocateErrors(uint32_t residue, size_t length, size_t symbols)
{
    std::vector<int> found;
    const uint32_t syn = Syndrome(residue);
    const int s0 = static_cast<int>(syn & 0x3FF);
    const int s1 = static_cast<int>((syn >> 10) & 0x3FF);
    const int s2 = static_cast<int>(syn >> 20);
    const int l_s0 = GF1024_LOG[s0], l_s1 = GF1024_LOG[s1], l_s2 = GF1024_LOG[s2];
    const auto text_pos = [&](int p) { return static_cast<int>(length) - 1 - p; };
    const int L = static_cast<int>(symbols);

    if (l_s0 != -1 && l_s1 != -1 && l_s2 != -1 && (2 * l_s1 - l_s2 - l_s0 + 2046) % 1023 == 0) {
        const int p = (l_s1 - l_s0 + 1023) % 1023;
        if (p < L && (l_s0 + 26 * p) % 33 == 0) {
            found.push_back(text_pos(p));
            return found;
        }
    }

    for (int p1 = 0; p1 < L; ++p1) {
        const int a = s2 ^ (s1 == 0 ? 0 : GF1024_EXP[(l_s1 + p1) % 1023]);
        if (a == 0) continue;
        const int b = s1 ^ (s0 == 0 ? 0 : GF1024_EXP[(l_s0 + p1) % 1023]);
        if (b == 0) continue;
        const int l_b = GF1024_LOG[b];
        const int p2 = (GF1024_LOG[a] - l_b + 1023) % 1023;
        if (p2 >= L || p2 == p1) continue;
        const int c = s1 ^ (s0 == 0 ? 0 : GF1024_EXP[(l_s0 + p2) % 1023]);
        if (c == 0) continue;
        // v has order 1023, so a position of a caller-chosen longer text wraps instead of
        // reading past the table.
        const int inv = 1023 - GF1024_LOG[GF1024_EXP[p1 % 1023] ^ GF1024_EXP[p2]];
        if ((l_b + inv + 26 * p2) % 33 != 0 || (GF1024_LOG[c] + inv + 26 * p1) % 33 != 0) continue;
        found.push_back(text_pos(p1));
        found.push_back(text_pos(p2));
        std::sort(found.begin(), found.end());
        return found;
    }
    return found;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

int SymbolOf(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u < 128 ? CHARSET_REV[u] : -1;
}

uint32_t EncodingConstant(Encoding encoding)
{
    Assert(encoding == Encoding::BECH32 || encoding == Encoding::BECH32M);
    return encoding == Encoding::BECH32 ? 1 : 0x2bc830a3;
}

uint32_t PolyMod(const std::vector<uint8_t>& values)
{
    uint32_t c = 1;
    for (const uint8_t v : values) {
        const uint32_t top = c >> 25;
        c = ((c & 0x1ffffff) << 5) ^ v;
        if (top & 1) c ^= 0x3b6a57b2;
        if (top & 2) c ^= 0x26508e6d;
        if (top & 4) c ^= 0x1ea119fa;
        if (top & 8) c ^= 0x3d4233dd;
        if (top & 16) c ^= 0x2a1462b3;
    }
    return c;
}

namespace internal {

std::vector<uint8_t> ExpandHrp(const std::string& hrp)
{
    std::vector<uint8_t> ret;
    ret.reserve(hrp.size() * 2 + 1);
    for (const char c : hrp) ret.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) >> 5));
    ret.push_back(0);
    for (const char c : hrp) ret.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) & 31));
    return ret;
}

std::string Encode(const std::string& hrp, const std::vector<uint8_t>& values, const std::vector<uint8_t>& checksum)
{
    std::string ret;
    ret.reserve(hrp.size() + 1 + values.size() + checksum.size());
    ret += hrp;
    ret += '1';
    for (const uint8_t v : values) ret += CHARSET[v & 31];
    for (const uint8_t v : checksum) ret += CHARSET[v & 31];
    return ret;
}

std::optional<std::pair<std::string, std::vector<uint8_t>>> Split(const std::string& str, size_t limit,
                                                                  size_t checksum_len)
{
    std::vector<int> errors;
    if (!ScanCharacters(str, errors)) return std::nullopt;
    const size_t pos = str.rfind('1');
    if (pos == std::string::npos) return std::nullopt;
    if (str.size() > limit || pos == 0 || pos + checksum_len >= str.size()) return std::nullopt;
    std::vector<uint8_t> values;
    values.reserve(str.size() - 1 - pos);
    for (size_t i = pos + 1; i < str.size(); ++i) {
        const int v = SymbolOf(str[i]);
        if (v == -1) return std::nullopt;
        values.push_back(static_cast<uint8_t>(v));
    }
    std::string hrp;
    hrp.reserve(pos);
    for (size_t i = 0; i < pos; ++i) {
        const char c = str[i];
        hrp += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return std::make_pair(std::move(hrp), std::move(values));
}

} // namespace internal

std::string Encode(Encoding encoding, const std::string& hrp, const std::vector<uint8_t>& values)
{
    for (const char c : hrp) Assert(c < 'A' || c > 'Z');
    for (const uint8_t v : values) Assert(v < 32);
    std::vector<uint8_t> enc = Concat(internal::ExpandHrp(hrp), values);
    enc.resize(enc.size() + CHECKSUM_SIZE);
    const uint32_t mod = PolyMod(enc) ^ EncodingConstant(encoding);
    std::vector<uint8_t> checksum(CHECKSUM_SIZE);
    for (size_t i = 0; i < CHECKSUM_SIZE; ++i) {
        checksum[i] = static_cast<uint8_t>((mod >> (5 * (5 - i))) & 31);
    }
    return internal::Encode(hrp, values, checksum);
}

DecodeOutcome Decode(const std::string& str, size_t limit)
{
    auto split = internal::Split(str, limit, CHECKSUM_SIZE);
    if (!split) return {};
    auto& [hrp, values] = *split;
    const uint32_t residue = PolyMod(Concat(internal::ExpandHrp(hrp), values));
    Encoding encoding;
    if (residue == EncodingConstant(Encoding::BECH32)) {
        encoding = Encoding::BECH32;
    } else if (residue == EncodingConstant(Encoding::BECH32M)) {
        encoding = Encoding::BECH32M;
    } else {
        return {};
    }
    values.resize(values.size() - CHECKSUM_SIZE);
    return {encoding, std::move(hrp), std::move(values)};
}

bool ScanCharacters(const std::string& str, std::vector<int>& errors)
{
    // Positions are added to what the caller's list already holds.
    const size_t recorded_before = errors.size();
    bool lower = false, upper = false;
    for (size_t i = 0; i < str.size(); ++i) {
        const auto c = static_cast<unsigned char>(str[i]);
        if (c >= 'a' && c <= 'z') {
            if (upper) {
                errors.push_back(static_cast<int>(i));
            } else {
                lower = true;
            }
        } else if (c >= 'A' && c <= 'Z') {
            if (lower) {
                errors.push_back(static_cast<int>(i));
            } else {
                upper = true;
            }
        } else if (c < 33 || c > 126) {
            errors.push_back(static_cast<int>(i));
        }
    }
    return errors.size() == recorded_before;
}

std::pair<std::string, std::vector<int>> FindErrors(const std::string& str, size_t limit)
{
    std::vector<int> positions;
    if (str.size() > limit) {
        for (size_t i = limit; i < str.size(); ++i) positions.push_back(static_cast<int>(i));
        return {"Bech32 string too long", std::move(positions)};
    }
    if (!ScanCharacters(str, positions)) return {"Invalid character or mixed case", std::move(positions)};

    const size_t pos = str.rfind('1');
    if (pos == std::string::npos) return {"Missing separator", {}};
    if (pos == 0 || pos + CHECKSUM_SIZE >= str.size()) {
        return {"Invalid separator position", {static_cast<int>(pos)}};
    }

    std::string hrp;
    for (size_t i = 0; i < pos; ++i) {
        const char c = str[i];
        hrp += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const size_t symbols = str.size() - 1 - pos;
    std::vector<uint8_t> values;
    values.reserve(symbols);
    for (size_t i = pos + 1; i < str.size(); ++i) {
        const int v = SymbolOf(str[i]);
        if (v == -1) return {"Invalid Base 32 character", {static_cast<int>(i)}};
        values.push_back(static_cast<uint8_t>(v));
    }

    const std::vector<uint8_t> checked = Concat(internal::ExpandHrp(hrp), values);
    std::optional<Encoding> reported;
    for (const Encoding encoding : {Encoding::BECH32, Encoding::BECH32M}) {
        const uint32_t residue = PolyMod(checked) ^ EncodingConstant(encoding);
        if (residue == 0) return {"", {}};
        std::vector<int> candidates = LocateErrors(residue, str.size(), symbols);
        // The shorter explanation wins; a tie keeps the earlier encoding's.
        if (positions.empty() || (!candidates.empty() && candidates.size() < positions.size())) {
            positions = std::move(candidates);
            if (!positions.empty()) reported = encoding;
        }
    }
    std::string message = "Invalid checksum";
    if (reported == Encoding::BECH32M) {
        message = "Invalid Bech32m checksum";
    } else if (reported == Encoding::BECH32) {
        message = "Invalid Bech32 checksum";
    }
    return {std::move(message), std::move(positions)};
}

} // namespace bech32
