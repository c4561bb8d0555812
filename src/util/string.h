#ifndef TARNWICK_UTIL_STRING_H
#define TARNWICK_UTIL_STRING_H

// Splitting, joining, trimming and replacing text.

#include <cstddef>
#include <iterator>
#include <locale>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace util {

/** Characters trimmed by default. */
inline constexpr std::string_view WHITESPACE_CHARS{" \f\n\r\t\v"};

/**
 * Cuts the input at every character found in seps. Empty pieces are kept, so n separators give
 * n + 1 pieces and "" gives one empty piece. The pieces point into the input.
 */
std::vector<std::span<const char>> SplitSpan(std::span<const char> input, std::string_view seps);

/** As SplitSpan, with each piece copied. */
std::vector<std::string> SplitOnAnyOf(std::string_view input, std::string_view seps);
inline std::vector<std::string> SplitString(std::string_view input, std::string_view seps) { return SplitOnAnyOf(input, seps); }
inline std::vector<std::string> SplitString(std::string_view input, char sep) { return SplitOnAnyOf(input, std::string_view{&sep, 1}); }
inline std::vector<std::string> Split(std::string_view input, char sep) { return SplitString(input, sep); }

inline std::string_view TrimStringView(std::string_view text, std::string_view pattern = WHITESPACE_CHARS)
{
    const size_t front = text.find_first_not_of(pattern);
    if (front == std::string_view::npos) return {};
    const size_t back = text.find_last_not_of(pattern);
    return text.substr(front, back - front + 1);
}

inline std::string TrimString(std::string_view text, std::string_view pattern = WHITESPACE_CHARS)
{
    return std::string{TrimStringView(text, pattern)};
}

inline std::string_view RemovePrefixView(std::string_view text, std::string_view prefix)
{
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

inline std::string RemovePrefix(std::string_view text, std::string_view prefix)
{
    return std::string{RemovePrefixView(text, prefix)};
}

/** Joins the items, each passed through op, with separator between them. */
template <typename C, typename S, typename Op>
auto Join(const C& items, const S& separator, Op op)
{
    decltype(op(*std::begin(items))) out{};
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += separator;
        out += op(item);
        first = false;
    }
    return out;
}

template <typename C, typename S>
auto Join(const C& items, const S& separator)
{
    return Join(items, separator, [](const auto& item) { return std::string{item}; });
}

/**
 * Replaces every occurrence of search in text with substitute, in place. Both are taken literally
 * (no pattern syntax), so user-chosen substitutes cannot change the result's shape. An empty search
 * leaves the text unchanged.
 */
void ReplaceAllMatches(std::string& text, std::string_view search, std::string_view substitute);

/** Locale-independent text of a value as a stream writes it (6 significant digits for floating point). */
template <typename T>
std::string ToString(const T& value)
{
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << value;
    return std::move(os).str();
}

/**
 * The text with the values of HTTP credential headers (Authorization, Proxy-Authorization and
 * Cookie, names compared without case) replaced by "****", for text that goes to a log or a
 * message. A value is what follows the name and a colon ("Authorization: Basic ...") or the name and
 * "val:" (libevent's "key: Authorization val: Basic ...") up to the end of its line; the name must
 * stand as a word of its own. Everything else is left as it was.
 */
std::string RedactCredentialHeaders(std::string_view text);

/** True when the text holds no NUL character. */
inline bool ContainsNoNUL(std::string_view text) noexcept { return text.find('\0') == std::string_view::npos; }

} // namespace util

using util::RedactCredentialHeaders;
using util::ReplaceAllMatches;
using util::SplitOnAnyOf;
using util::SplitSpan;
using util::SplitString;
using util::ToString;
using util::TrimString;
using util::TrimStringView;

#endif // TARNWICK_UTIL_STRING_H
