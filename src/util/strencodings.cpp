/*
 * Converts between text and values: Base64, Base32 and hex, whole and fixed-point decimal numbers,
 * sizes with a unit, host and port, and wrapped or filtered text. Both decoders run through
 * DecodeGroups with a table built at compile time, while Base32 encoding uses the general bit
 * accumulator and Base64 encoding has a loop of its own. The strict integer parsers share one
 * template over ToIntegral, and the size parser builds on the plain decimal one. Malformed input
 * is reported through an empty optional or false, and the functions share nothing but constants.
 */
#include <util/strencodings.h>

#include <util/check.h>

#include <array>

namespace {

// These tests compare ASCII ranges directly, so unlike isalpha and its relatives they do not
// change with the locale and accept a negative char.
constexpr bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsSafeChar(char c, SafeChars rule)
{
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above
    // 0x7e.
    if (rule == SAFE_CHARS_PRINTABLE) return c >= 0x20 && c <= 0x7e;
    if (IsAsciiLetter(c) || IsAsciiDigit(c)) return true;
    std::string_view extra;
    switch (rule) {
    case SAFE_CHARS_DEFAULT: extra = " .,;-_/:?@()"; break;
    case SAFE_CHARS_UA_COMMENT: extra = " .,;-_?@"; break;
    case SAFE_CHARS_URI: extra = "-._~:/?#[]@!$&'()*+,;=%"; break;
    case SAFE_CHARS_PRINTABLE: break;
    }
    return c != '\0' && extra.find(c) != std::string_view::npos;
}

// A character's position is its symbol value: "A" is 0 and "/" is 63 here, "a" is 0 and "7" is 31
// in the Base32 alphabet. Reordering either string changes both encoding and decoding.
constexpr std::string_view BASE64_ALPHABET{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"};
constexpr std::string_view BASE32_ALPHABET{"abcdefghijklmnopqrstuvwxyz234567"};

/** Reverse table: the character's value in the alphabet, or -1. */
constexpr std::array<int8_t, 256> MakeDecodeTable(std::string_view alphabet, bool fold_case)
{
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (size_t i = 0; i < alphabet.size(); ++i) {
        const char c = alphabet[i];
        // The cast keeps the index within 0 to 255 where char is signed; the lookup in
        // DecodeGroups casts the same way.
        table[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
        if (fold_case) table[static_cast<unsigned char>(ToUpper(c))] = static_cast<int8_t>(i);
    }
    return table;
}
constexpr auto BASE64_DECODE = MakeDecodeTable(BASE64_ALPHABET, false);
constexpr auto BASE32_DECODE = MakeDecodeTable(BASE32_ALPHABET, true);

/**
 * Decodes groups of `bits`-bit symbols. The text is split into data characters followed by padding;
 * padding_ok decides which padding counts are valid. Leftover low bits must be zero.
 */
std::optional<std::vector<uint8_t>> DecodeGroups(std::string_view text, size_t group, int bits,
                                                 const std::array<int8_t, 256>& table, bool (*padding_ok)(size_t))
{
    // Padding counts towards the length, so text with its padding stripped is refused unless it
    // fills whole groups. Empty text passes and decodes to an empty vector.
    if (text.size() % group != 0) return std::nullopt;
    size_t data_len = text.size();
    while (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (!padding_ok(text.size() - data_len)) return std::nullopt;

    std::vector<uint8_t> out;
    out.reserve(data_len * bits / 8);
    uint32_t acc = 0;
    int acc_bits = 0;
    for (size_t i = 0; i < data_len; ++i) {
        const int v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt; // outside the alphabet, or "=" before the end
        // For "Zg==", Z is 25 and g is 32, so acc becomes 25 * 64 + 32 = 1632 with 12 bits. The
        // top 8 give 102 ("f") and the low 4 are zero. "Zh==" would leave 1 there and is refused,
        // so one byte string has just one accepted padding and bit pattern.
        acc = (acc << bits) | static_cast<uint32_t>(v);
        acc_bits += bits;
        if (acc_bits >= 8) {
            acc_bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> acc_bits));
            // Dropping the bits already written keeps acc below 8 bits between rounds, so the
            // shift cannot overflow, and leaves just the leftover for the final check.
            acc &= (1U << acc_bits) - 1;
        }
    }
    // The leftover bits must be too few for another byte, and zero.
    if (acc_bits >= bits || acc != 0) return std::nullopt;
    return out;
}

// Collects input bits in acc and emits a symbol whenever enough are there, highest bits first. In
// Base32, "f" (01100110) gives 01100 = 12 ("m") and leaves 110, which becomes 11000 = 24 ("y");
// padded to a group of 8 this is "my======".
std::string EncodeGroups(std::span<const unsigned char> input, int bits, std::string_view alphabet, size_t group, bool pad)
{
    std::string out;
    out.reserve((input.size() * 8 + bits - 1) / bits + group);
    uint32_t acc = 0;
    int acc_bits = 0;
    const uint32_t mask = (1U << bits) - 1;
    for (const unsigned char byte : input) {
        acc = (acc << 8) | byte;
        acc_bits += 8;
        while (acc_bits >= bits) {
            acc_bits -= bits;
            out += alphabet[(acc >> acc_bits) & mask];
        }
        acc &= (1U << acc_bits) - 1;
    }
    // The leftover bits go to the top of the last symbol, with zeros below them, as DecodeGroups
    // demands.
    if (acc_bits > 0) out += alphabet[(acc << (bits - acc_bits)) & mask];
    if (pad) {
        while (out.size() % group != 0) out += '=';
    }
    return out;
}

} // namespace

// Unsafe characters are dropped, or with escape written as a percent sign and two hex digits: a
// line break becomes "%0A". Where the rule itself allows "%", as SAFE_CHARS_URI does, a literal
// one passes unchanged, so the result cannot be unescaped unambiguously.
std::string FilterSafeChars(std::string_view text, SafeChars rule, bool escape)
{
    static constexpr char HEX_UPPER[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (IsSafeChar(c, rule)) {
            out += c;
        } else if (escape) {
            // Where char is signed, shifting a negative value would give a negative index into
            // HEX_UPPER.
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += HEX_UPPER[b >> 4];
            out += HEX_UPPER[b & 15];
        }
    }
    return out;
}

bool IsHexString(std::string_view text)
{
    // Empty text is not hex here, whereas TryParseHexBytes turns it into an empty vector.
    if (text.empty() || text.size() % 2 != 0) return false;
    for (const char c : text) {
        if (HexDigitValue(c) < 0) return false;
    }
    return true;
}

// White space may stand between bytes but not inside one: "0a 1f" gives two bytes, "0 a1f" fails
// at the space after the 0.
std::optional<std::vector<uint8_t>> TryParseHexBytes(std::string_view text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    size_t i = 0;
    while (true) {
        while (i < text.size() && IsHexSpace(text[i])) ++i;
        if (i == text.size()) break;
        const int hi = HexDigitValue(text[i]);
        // The size test comes before text[i + 1] is read and refuses a lone last digit.
        if (hi < 0 || i + 1 == text.size()) return std::nullopt;
        const int lo = HexDigitValue(text[i + 1]);
        if (lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>((hi << 4) | lo));
        i += 2;
    }
    return out;
}

std::string Base64Encode(std::span<const unsigned char> input)
{
    // Three bytes to four characters, written in place: several times faster than the bit
    // accumulator, which shows with PSVTs carrying kilobytes of ML-DSA signatures per input.
    std::string out((input.size() + 2) / 3 * 4, '=');
    size_t o{0};
    size_t i{0};
    // Masks to the low 6 bits, so the shifted values below can keep their higher bits.
    const auto put = [&](uint32_t bits) { out[o++] = BASE64_ALPHABET[bits & 63]; };
    for (; i + 3 <= input.size(); i += 3) {
        const uint32_t v{(uint32_t{input[i]} << 16) | (uint32_t{input[i + 1]} << 8) | input[i + 2]};
        put(v >> 18);
        put(v >> 12);
        put(v >> 6);
        put(v);
    }
    // One or two bytes left: two or three characters, the padding already in place.
    if (const size_t rest{input.size() - i}; rest > 0) {
        // One byte "f" gives v = 0x660000, so the two characters are 25 ("Z") and 32 ("g") and the
        // result is "Zg==".
        const uint32_t v{(uint32_t{input[i]} << 16) | (rest == 2 ? uint32_t{input[i + 1]} << 8 : 0U)};
        put(v >> 18);
        put(v >> 12);
        if (rest == 2) put(v >> 6);
    }
    return out;
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text)
{
    // Three padding characters would leave a single symbol, whose 6 bits cannot hold a byte.
    return DecodeGroups(text, 4, 6, BASE64_DECODE, [](size_t n) { return n <= 2; });
}

std::string Base32Encode(std::span<const unsigned char> input, bool pad)
{
    return EncodeGroups(input, 5, BASE32_ALPHABET, 8, pad);
}

std::optional<std::vector<uint8_t>> Base32Decode(std::string_view text)
{
    // One to five bytes take 2, 4, 5, 7 or 8 symbols, hence 6, 4, 3, 1 or 0 padding characters.
    // Output made with pad off decodes only when its length happens to be a multiple of 8.
    return DecodeGroups(text, 8, 5, BASE32_DECODE, [](size_t n) { return n == 0 || n == 1 || n == 3 || n == 4 || n == 6; });
}

namespace {
// *out is written only on success, so a caller's default survives a failure. A null out merely
// checks the text. T follows from the pointer type and sets the accepted range.
template <typename T>
bool ParseStrictInto(std::string_view text, T* out)
{
    const auto value = ToIntegral<T>(text);
    if (!value) return false;
    if (out) *out = *value;
    return true;
}
} // namespace

bool ParseInt32Strict(std::string_view text, int32_t* out) { return ParseStrictInto(text, out); }
bool ParseInt64Strict(std::string_view text, int64_t* out) { return ParseStrictInto(text, out); }
bool ParseUInt8Strict(std::string_view text, uint8_t* out) { return ParseStrictInto(text, out); }
bool ParseUInt16Strict(std::string_view text, uint16_t* out) { return ParseStrictInto(text, out); }
bool ParseUInt32Strict(std::string_view text, uint32_t* out) { return ParseStrictInto(text, out); }
bool ParseUInt64Strict(std::string_view text, uint64_t* out) { return ParseStrictInto(text, out); }
std::optional<uint16_t> ParseUInt16Strict(std::string_view text) { return ToIntegral<uint16_t>(text); }

std::optional<uint64_t> ParseDecimalU64(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    // Checking for digits first refuses signs and spaces whatever ToIntegral accepts, and leaves
    // it only the range to judge.
    for (const char c : text) {
        if (!IsAsciiDigit(c)) return std::nullopt;
    }
    return ToIntegral<uint64_t>(text);
}

int64_t ParseIntegerTrimmed(std::string_view text) { return AtoiSaturating<int64_t>(text); }

// Returns the number times 10^decimals exactly, or fails; it does not round. For "1.50" with 8
// decimals the digits are "150", the significant part is 15 and the shift is 8 + 0 - 2 + 1 = 7,
// giving 150000000.
bool ParseDecimalFixedPoint(std::string_view text, int decimals, int64_t* out)
{
    constexpr int64_t UPPER_BOUND = 1'000'000'000'000'000'000LL - 1; // 10^18 - 1
    size_t pos = 0;
    const auto at_digit = [&] { return pos < text.size() && IsAsciiDigit(text[pos]); };

    bool negative = false;
    if (pos < text.size() && text[pos] == '-') {
        negative = true;
        ++pos;
    }
    // Integer part: "0" or a non-zero digit followed by digits.
    if (!at_digit()) return false;
    const size_t int_begin = pos;
    // After a leading zero no further digit is taken, so "01" stops at the 1 and fails the
    // end-of-text check.
    if (text[pos] == '0') {
        ++pos;
    } else {
        while (at_digit()) ++pos;
    }
    const std::string_view int_digits = text.substr(int_begin, pos - int_begin);
    std::string_view frac_digits;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const size_t frac_begin = pos;
        while (at_digit()) ++pos;
        if (pos == frac_begin) return false;
        frac_digits = text.substr(frac_begin, pos - frac_begin);
    }
    int64_t exponent = 0;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        bool exp_negative = false;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
            exp_negative = text[pos] == '-';
            ++pos;
        }
        if (!at_digit()) return false;
        while (at_digit()) {
            // Capped: any exponent this large fails the range checks below anyway.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[pos] - '0');
            ++pos;
        }
        if (exp_negative) exponent = -exponent;
    }
    if (pos != text.size()) return false;

    // Significant digits: all digits without leading zeros; trailing zeros move into the exponent.
    std::string digits{int_digits};
    digits.append(frac_digits);
    const size_t first_nonzero = digits.find_first_not_of('0');
    int64_t mantissa = 0;
    int64_t shift = 0;
    // Without a non-zero digit the mantissa stays 0 and the exponent does not matter: "0e999" and
    // "-0" both give 0.
    if (first_nonzero != std::string::npos) {
        const size_t last_nonzero = digits.find_last_not_of('0');
        const std::string_view significant = std::string_view{digits}.substr(first_nonzero, last_nonzero - first_nonzero + 1);
        // UPPER_BOUND has 18 digits, so a longer run cannot fit, and the limit keeps the sum below
        // from overflowing.
        if (significant.size() > 18) return false;
        for (const char c : significant) mantissa = mantissa * 10 + (c - '0');
        shift = int64_t{decimals} + exponent - static_cast<int64_t>(frac_digits.size()) +
                static_cast<int64_t>(digits.size() - 1 - last_nonzero);
        if (shift < 0) return false; // not an integer: the last significant digit is non-zero
        // The mantissa is at least 1 here, so the bound check ends the loop after at most 17
        // multiplications, even when the exponent makes shift huge.
        for (int64_t i = 0; i < shift; ++i) {
            if (mantissa > UPPER_BOUND / 10) return false;
            mantissa *= 10;
        }
    }
    if (mantissa > UPPER_BOUND) return false;
    if (out) *out = negative ? -mantissa : mantissa;
    return true;
}

// A unit letter replaces the default multiplier rather than adding to it. A letter alone leaves
// empty text, which ParseDecimalU64 refuses.
std::optional<uint64_t> ParseSizeWithUnit(std::string_view text, ByteUnit default_multiplier)
{
    if (text.empty()) return std::nullopt;
    uint64_t multiplier = static_cast<uint64_t>(default_multiplier);
    bool has_unit = true;
    switch (text.back()) {
    case 'k': multiplier = static_cast<uint64_t>(ByteUnit::k); break;
    case 'K': multiplier = static_cast<uint64_t>(ByteUnit::K); break;
    case 'm': multiplier = static_cast<uint64_t>(ByteUnit::m); break;
    case 'M': multiplier = static_cast<uint64_t>(ByteUnit::M); break;
    case 'g': multiplier = static_cast<uint64_t>(ByteUnit::g); break;
    case 'G': multiplier = static_cast<uint64_t>(ByteUnit::G); break;
    case 't': multiplier = static_cast<uint64_t>(ByteUnit::t); break;
    case 'T': multiplier = static_cast<uint64_t>(ByteUnit::T); break;
    default: has_unit = false; break;
    }
    if (has_unit) text.remove_suffix(1);
    const auto number = ParseDecimalU64(text);
    if (!number) return std::nullopt;
    // Tested by division because the unsigned product would wrap silently. With a multiplier of
    // 1000, numbers up to 18446744073709551 pass. The multiplier must not be zero.
    if (*number > std::numeric_limits<uint64_t>::max() / multiplier) return std::nullopt;
    return *number * multiplier;
}

std::string ToLowerAscii(std::string_view text)
{
    std::string out{text};
    for (char& c : out) c = ToLower(c);
    return out;
}

std::string ToUpperAscii(std::string_view text)
{
    std::string out{text};
    for (char& c : out) c = ToUpper(c);
    return out;
}

std::string CapitalizeFirst(std::string_view text)
{
    std::string out{text};
    if (!out.empty()) out[0] = ToUpper(out[0]);
    return out;
}

// Breaks at the last space that fits and drops that space. Wrapped lines start with the indent,
// lines after a break in the text do not. "aaa bbb ccc" with width 7 and indent 2 becomes "aaa
// bbb", then "  ccc".
std::string FormatParagraph(std::string_view text, size_t width, size_t indent)
{
    // used is either 0 or indent at this point of each round, so this keeps width - used from
    // wrapping around.
    Assert(width >= indent);
    std::string out;
    size_t ptr = 0;
    size_t used = 0; // columns already used on the current output line
    while (ptr < text.size()) {
        size_t line_end = text.find('\n', ptr);
        if (line_end == std::string_view::npos) line_end = text.size();
        const size_t line_len = line_end - ptr;
        const size_t remaining = width - used;
        if (line_len <= remaining) {
            out.append(text.substr(ptr, line_len + 1)); // with its line break, if any
            ptr = line_end + 1;
            used = 0;
            continue;
        }
        // The search starts one past the last column, since a space exactly there can be the
        // break. A hit before ptr belongs to text already written.
        size_t cut = text.find_last_of(" \n", ptr + remaining);
        if (cut == std::string_view::npos || cut < ptr) {
            // No break within the width: keep the overlong word whole.
            cut = text.find_first_of(" \n", ptr);
            if (cut == std::string_view::npos) {
                out.append(text.substr(ptr));
                break;
            }
        }
        out.append(text.substr(ptr, cut - ptr));
        out += '\n';
        // True only after an overlong word that runs up to a line break: the search within the
        // width cannot meet one, as the line is longer than that.
        if (text[cut] == '\n') {
            used = 0;
        } else {
            out.append(indent, ' ');
            used = indent;
        }
        ptr = cut + 1;
    }
    return out;
}

// port is written only when a number was parsed, so callers can preset a default. "host:x" returns
// false with the whole text as host; "host:0" returns false too, but with host split off and port
// set to 0.
bool SplitHostAndPort(std::string_view text, uint16_t& port, std::string& host)
{
    bool valid = true;
    std::string_view host_part = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        const bool bracketed = !text.empty() && text.front() == '[' && colon > 0 && text[colon - 1] == ']';
        const bool single_colon = text.find(':') == colon;
        // Several colons without brackets mean a bare IPv6 address, whose last group must not be
        // taken for a port, so the whole text becomes the host.
        if (bracketed || single_colon) {
            const auto parsed = ParseUInt16Strict(text.substr(colon + 1));
            if (parsed) {
                port = *parsed;
                host_part = text.substr(0, colon);
                valid = *parsed != 0;
            } else {
                valid = false;
            }
        }
    }
    // Also strips brackets when no port was given.
    if (host_part.size() >= 2 && host_part.front() == '[' && host_part.back() == ']') {
        host_part = host_part.substr(1, host_part.size() - 2);
    }
    host.assign(host_part);
    return valid;
}
