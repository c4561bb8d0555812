#include <util/string.h>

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
