#ifndef TARNWICK_UTIL_STRENCODINGS_H
#define TARNWICK_UTIL_STRENCODINGS_H

// Text encodings (hex, Base64, Base32) and locale-independent number parsing.

#include <crypto/hex_base.h> // IWYU pragma: export

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

/** Character sets for FilterSafeChars. */
enum SafeChars {
    SAFE_CHARS_DEFAULT = 0,    //!< letters, digits and " .,;-_/:?@()"
    SAFE_CHARS_UA_COMMENT = 1, //!< letters, digits and " .,;-_?@" (no user-agent delimiters)
    SAFE_CHARS_URI = 3,        //!< characters allowed in a URI
    SAFE_CHARS_PRINTABLE = 4,  //!< bytes 0x20 to 0x7e
};

/** Multipliers of ParseSizeWithUnit. */
enum class ByteUnit : uint64_t {
    NOOP = 1ULL,
    k = 1000ULL,
    K = 1024ULL,
    m = 1'000'000ULL,
    M = 1ULL << 20,
    g = 1'000'000'000ULL,
    G = 1ULL << 30,
    t = 1'000'000'000'000ULL,
    T = 1ULL << 40,
};

/** Keeps the characters of the rule's set, in order; others are dropped, or written as "%XX" when escape is set. */
std::string FilterSafeChars(std::string_view text, SafeChars rule = SAFE_CHARS_DEFAULT, bool escape = false);

/** True when text is non-empty, of even length, and only hex digits (either case). */
bool IsHexString(std::string_view text);
inline bool IsHex(std::string_view text) { return IsHexString(text); }

/**
 * Bytes from pairs of hex digits (either case). Whitespace may stand before each pair and after the
 * last. An odd digit count or any other character gives nullopt; "" gives an empty vector.
 */
std::optional<std::vector<uint8_t>> TryParseHexBytes(std::string_view text);

template <typename Byte = uint8_t>
std::optional<std::vector<Byte>> TryParseHex(std::string_view text)
{
    auto bytes = TryParseHexBytes(text);
    if (!bytes) return std::nullopt;
    if constexpr (std::is_same_v<Byte, uint8_t>) {
        return bytes;
    } else {
        std::vector<Byte> out(bytes->size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<Byte>((*bytes)[i]);
        return out;
    }
}

/** Like TryParseHex, but an invalid text gives an empty vector. */
template <typename Byte = uint8_t>
std::vector<Byte> ParseHex(std::string_view text)
{
    return TryParseHex<Byte>(text).value_or(std::vector<Byte>{});
}

/** Standard Base64 with "=" padding. */
std::string Base64Encode(std::span<const unsigned char> input);
inline std::string Base64Encode(std::span<const std::byte> input) { return Base64Encode(std::span{reinterpret_cast<const unsigned char*>(input.data()), input.size()}); }
inline std::string Base64Encode(std::string_view text) { return Base64Encode(std::span{reinterpret_cast<const unsigned char*>(text.data()), text.size()}); }
template <typename T>
std::string EncodeBase64(const T& input) { return Base64Encode(input); }

/**
 * Strict Base64: length a multiple of 4, only alphabet characters before at most two trailing "=",
 * zero leftover bits. No whitespace is skipped. "" decodes to an empty vector.
 */
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);
inline std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text) { return Base64Decode(text); }

/** Base32 with the lower-case alphabet; with pad, "=" up to a multiple of 8 characters. */
std::string Base32Encode(std::span<const unsigned char> input, bool pad = true);
inline std::string Base32Encode(std::span<const std::byte> input, bool pad = true) { return Base32Encode(std::span{reinterpret_cast<const unsigned char*>(input.data()), input.size()}, pad); }
inline std::string Base32Encode(std::string_view text, bool pad = true) { return Base32Encode(std::span{reinterpret_cast<const unsigned char*>(text.data()), text.size()}, pad); }
template <typename T>
std::string EncodeBase32(const T& input, bool pad = true) { return Base32Encode(input, pad); }

/**
 * Strict Base32 (letters in either case, digits 2-7): length a multiple of 8, padding of 0, 1, 3, 4 or 6
 * "=" at the end only, zero leftover bits.
 */
std::optional<std::vector<uint8_t>> Base32Decode(std::string_view text);
inline std::optional<std::vector<uint8_t>> DecodeBase32(std::string_view text) { return Base32Decode(text); }

/**
 * Strict base-10 parse of the whole text: an optional single "+" (or "-" for signed types), then one
 * or more digits, nothing else. No whitespace; out of range gives nullopt. Leading zeros are accepted.
 */
template <typename T>
std::optional<T> ToIntegral(std::string_view text)
{
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    if constexpr (std::is_unsigned_v<T>) {
        if (text.front() == '-') return std::nullopt;
    } else {
        if (text.front() == '-' && (text.size() < 2 || text[1] < '0' || text[1] > '9')) return std::nullopt;
    }
    T value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

/** Strict parses (see ToIntegral); out is written only on success and may be null. */
bool ParseInt32Strict(std::string_view text, int32_t* out);
bool ParseInt64Strict(std::string_view text, int64_t* out);
bool ParseUInt8Strict(std::string_view text, uint8_t* out);
bool ParseUInt16Strict(std::string_view text, uint16_t* out);
bool ParseUInt32Strict(std::string_view text, uint32_t* out);
bool ParseUInt64Strict(std::string_view text, uint64_t* out);
std::optional<uint16_t> ParseUInt16Strict(std::string_view text);
inline bool ParseInt32(std::string_view text, int32_t* out) { return ParseInt32Strict(text, out); }
inline bool ParseInt64(std::string_view text, int64_t* out) { return ParseInt64Strict(text, out); }
inline bool ParseUInt8(std::string_view text, uint8_t* out) { return ParseUInt8Strict(text, out); }
inline bool ParseUInt16(std::string_view text, uint16_t* out) { return ParseUInt16Strict(text, out); }
inline bool ParseUInt32(std::string_view text, uint32_t* out) { return ParseUInt32Strict(text, out); }
inline bool ParseUInt64(std::string_view text, uint64_t* out) { return ParseUInt64Strict(text, out); }

/** One or more decimal digits and nothing else (no sign, no spaces), fitting in 64 bits. */
std::optional<uint64_t> ParseDecimalU64(std::string_view text);

/**
 * Lenient integer parse that never fails: trims " \f\n\r\t\v", skips one "+" ("+-" gives 0), takes an
 * optional "-" and the longest run of digits, ignores the rest; no digits gives 0; saturates at T's limits.
 */
template <typename T>
T AtoiSaturating(std::string_view text)
{
    static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
    constexpr std::string_view ws{" \f\n\r\t\v"};
    const size_t first = text.find_first_not_of(ws);
    if (first == std::string_view::npos) return 0;
    text = text.substr(first, text.find_last_not_of(ws) - first + 1);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return 0;
    }
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    // The magnitude is accumulated unsigned and pinned just past the limit once it gets there.
    constexpr uint64_t cap = static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
    uint64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        if (magnitude > cap / 10) {
            magnitude = cap + 1;
        } else {
            magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
            if (magnitude > cap) magnitude = cap + 1;
        }
    }
    if (negative) {
        if (magnitude >= cap) return std::numeric_limits<T>::min();
        return static_cast<T>(-static_cast<int64_t>(magnitude));
    }
    if (magnitude >= cap) return std::numeric_limits<T>::max();
    return static_cast<T>(magnitude);
}

/** AtoiSaturating with a signed 64-bit result. */
int64_t ParseIntegerTrimmed(std::string_view text);

/**
 * Parses a number in JSON number syntax into the int64 equal to value * 10^decimals.
 * False for a syntax error, more than 18 significant digits, a non-integer result, or a magnitude
 * above 10^18 - 1. out is written only on success.
 */
bool ParseDecimalFixedPoint(std::string_view text, int decimals, int64_t* out);

/**
 * A decimal number with an optional unit suffix: k/m/g/t are powers of 1000, K/M/G/T powers of 1024;
 * without a suffix default_multiplier applies. nullopt for an empty or malformed text or an overflow.
 */
std::optional<uint64_t> ParseSizeWithUnit(std::string_view text, ByteUnit default_multiplier = ByteUnit::NOOP);

/** ASCII case conversion: only A-Z / a-z change. */
constexpr char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);
inline std::string ToLower(std::string_view text) { return ToLowerAscii(text); }
inline std::string ToUpper(std::string_view text) { return ToUpperAscii(text); }

/** The text with its first character upper-cased (ASCII). */
std::string CapitalizeFirst(std::string_view text);

/**
 * Word-wraps text to width columns; continuation lines of a wrapped line start with indent spaces.
 * Existing line breaks are kept; a word longer than the width stays whole. Requires width >= indent.
 */
std::string FormatParagraph(std::string_view text, size_t width = 79, size_t indent = 0);

/**
 * Splits "host:port" (an IPv6 host in brackets). A port part must pass ParseUInt16Strict; it is stored
 * in port and the result is whether it is non-zero. An invalid port leaves port unchanged, keeps the whole
 * text as host and gives false. Without a port part (no ":", or several ":" outside brackets) port is
 * unchanged and the result is true. Surrounding brackets of the host are removed.
 */
bool SplitHostAndPort(std::string_view text, uint16_t& port, std::string& host);

#endif // TARNWICK_UTIL_STRENCODINGS_H
