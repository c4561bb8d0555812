#include <util/moneystr.h>

#include <tinyformat.h>
#include <util/string.h>

#include <charconv>

namespace {
/** "%d.%08d" of the magnitude in whole coins and units, without sign. */
std::string AmountDigits(CAmount n)
{
    // The magnitude is taken in unsigned arithmetic: the most negative value has no positive counterpart.
    const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    const uint64_t coin = static_cast<uint64_t>(COIN);
    // Built by hand rather than formatted: replies render several amounts per listed entry.
    char buf[32];
    char* const end{std::to_chars(buf, buf + 20, magnitude / coin).ptr};
    uint64_t fraction{magnitude % coin};
    end[0] = '.';
    for (int i = 8; i >= 1; --i) {
        end[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    return std::string(buf, end + 9);
}
} // namespace

UniValue AmountToJson(CAmount n)
{
    return UniValue(UniValue::VNUM, (n < 0 ? "-" : "") + AmountDigits(n));
}

std::string FormatAmount(CAmount n)
{
    std::string text = AmountDigits(n);
    // Drop trailing zeros, keeping at least two fraction digits.
    size_t trim = 0;
    while (trim < 6 && text[text.size() - 1 - trim] == '0') ++trim;
    text.erase(text.size() - trim);
    if (n < 0) text.insert(text.begin(), '-');
    return text;
}

std::optional<CAmount> ParseAmount(std::string_view text)
{
    text = util::TrimStringView(text);
    if (text.empty()) return std::nullopt;

    constexpr size_t MAX_WHOLE_DIGITS = 10; // enough for MAX_MONEY; more cannot be in range
    constexpr size_t FRACTION_DIGITS = 8;
    const size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    const auto all_digits = [](std::string_view s) {
        for (const char c : s) {
            if (c < '0' || c > '9') return false;
        }
        return true;
    };
    if (!all_digits(whole) || !all_digits(fraction)) return std::nullopt;
    if (whole.size() > MAX_WHOLE_DIGITS || fraction.size() > FRACTION_DIGITS) return std::nullopt;
    if (dot != std::string_view::npos && fraction.empty()) return std::nullopt; // "1."
    if (whole.empty() && fraction.empty()) return std::nullopt;                 // "."

    CAmount value = 0;
    for (const char c : whole) value = value * 10 + (c - '0');
    value *= COIN;
    CAmount unit = COIN / 10;
    for (const char c : fraction) {
        value += (c - '0') * unit;
        unit /= 10;
    }
    if (!MoneyRange(value)) return std::nullopt;
    return value;
}
