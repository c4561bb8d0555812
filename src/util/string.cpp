#include <util/string.h>

#include <algorithm>
#include <array>
#include <optional>

namespace util {

std::vector<std::span<const char>> SplitSpan(std::span<const char> input, std::string_view seps)
{
    std::vector<std::span<const char>> pieces;
    size_t start = 0;
    for (size_t i = 0; i < input.size(); ++i) {
        if (seps.find(input[i]) != std::string_view::npos) {
            pieces.push_back(input.subspan(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(input.subspan(start));
    return pieces;
}

std::vector<std::string> SplitOnAnyOf(std::string_view input, std::string_view seps)
{
    std::vector<std::string> out;
    for (const auto piece : SplitSpan(std::span<const char>{input.data(), input.size()}, seps)) {
        out.emplace_back(piece.data(), piece.size());
    }
    return out;
}

namespace {
//! The headers whose values let their reader act as the sender.
constexpr std::array<std::string_view, 3> CREDENTIAL_HEADERS{"proxy-authorization", "authorization", "cookie"};

bool IsHeaderNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool HeaderNameIs(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c{text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i]};
        if (c != lower[i]) return false;
    }
    return true;
}

size_t SkipHeaderBlanks(std::string_view text, size_t pos)
{
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    return pos;
}

/** Where the value of a credential header named at `pos` begins, if a credential header's name
 *  stands there followed by its separator. */
std::optional<size_t> CredentialValueStart(std::string_view text, size_t pos)
{
    if (pos > 0 && IsHeaderNameChar(text[pos - 1])) return std::nullopt;
    for (const std::string_view name : CREDENTIAL_HEADERS) {
        const size_t end{pos + name.size()};
        if (end > text.size() || !HeaderNameIs(text.substr(pos, name.size()), name)) continue;
        if (end < text.size() && IsHeaderNameChar(text[end])) continue;
        size_t at{SkipHeaderBlanks(text, end)};
        if (text.substr(at, 1) == ":") {
            ++at;
        } else if (text.substr(at, 4) == "val:") {
            at += 4;
        } else {
            continue;
        }
        return SkipHeaderBlanks(text, at);
    }
    return std::nullopt;
}
} // namespace

std::string RedactCredentialHeaders(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t pos{0};
    while (pos < text.size()) {
        if (const std::optional<size_t> value{CredentialValueStart(text, pos)}) {
            const size_t end{std::min(text.find_first_of("\r\n", *value), text.size())};
            out.append(text.substr(pos, *value - pos));
            if (end > *value) out += "****";
            pos = end;
            continue;
        }
        out += text[pos++];
    }
    return out;
}

void ReplaceAllMatches(std::string& text, std::string_view search, std::string_view substitute)
{
    if (search.empty()) return;
    std::string out;
    size_t pos = 0;
    while (true) {
        const size_t hit = text.find(search, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(substitute);
        pos = hit + search.size();
    }
    if (pos == 0) return; // no match
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

} // namespace util
