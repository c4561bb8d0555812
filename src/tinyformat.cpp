/*
 * Formats printf-style text into a string that grows at its end. formatWithArgs walks the format
 * once, copies plain text, gathers each conversion into a ConvSpec and hands that to the argument
 * it belongs to. The format functions for the single kinds of value turn it into text and finish
 * in AppendPadded, the one place where width is applied. A faulty format throws format_error, and
 * what was appended before the fault stays in the output.
 */
#include <tinyformat.h>

#include <util/check.h>

#include <charconv>
#include <ios>
#include <limits>
#include <locale>
#include <sstream>

namespace tinyformat::detail {

namespace {

// Compares characters directly, so the result doesn't depend on the locale and a negative char is
// no problem, unlike with std::isdigit.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigitChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/** Appends body to out, padded to the conv_spec's width. Numbers pad with zeros after their sign and base prefix when asked. */
void AppendPadded(std::string& out, const ConvSpec& conv_spec, std::string_view body, bool numeric)
{
    // The width is a minimum: a longer body is never cut, and a width of zero or less asks for
    // nothing.
    const size_t width = conv_spec.width > 0 ? static_cast<size_t>(conv_spec.width) : 0;
    if (body.size() >= width) {
        out.append(body);
        return;
    }
    const size_t fill = width - body.size();
    // Tested before zero padding, so '-' wins over '0' as in printf.
    if (conv_spec.left) {
        out.append(body);
        out.append(fill, ' ');
        return;
    }
    if (conv_spec.zero_pad && numeric) {
        // Counts the characters that must stay in front of the zeros. For "-0x1f" in width 8 the
        // sign and "0x" give 3, and the three missing places are filled behind them: "-0x0001f".
        size_t prefix = 0;
        if (prefix < body.size() && (body[prefix] == '-' || body[prefix] == '+' || body[prefix] == ' ')) ++prefix;
        if (prefix + 1 < body.size() && body[prefix] == '0' && (body[prefix + 1] == 'x' || body[prefix + 1] == 'X')) prefix += 2;
        // Infinity and NaN have no digits to pad; they take spaces like text.
        if (prefix < body.size() && IsHexDigitChar(body[prefix])) {
            out.append(body.substr(0, prefix));
            out.append(fill, '0');
            out.append(body.substr(prefix));
            return;
        }
    }
    out.append(fill, ' ');
    out.append(body);
}

bool IsHexConv(char c) { return c == 'x' || c == 'X'; }

void AppendDigits(std::string& out, const ConvSpec& conv_spec, unsigned long long magnitude, bool negative, bool is_signed)
{
    // Large enough for a 64-bit value in every base used; octal is the longest with 22 digits.
    // That is why the error code of to_chars isn't looked at.
    char digits[72];
    int base = 10;
    if (IsHexConv(conv_spec.conv)) base = 16;
    if (conv_spec.conv == 'o') base = 8;
    const auto res = std::to_chars(digits, digits + sizeof(digits), magnitude, base);
    std::string_view num{digits, static_cast<size_t>(res.ptr - digits)};

    std::string body;
    // A negative value has a minus in every base, so -255 as %x gives "-ff" and not the two's
    // complement form that printf shows.
    if (negative) {
        body += '-';
    } else if (base == 10 && (is_signed || conv_spec.plus || conv_spec.space)) {
        // '+' wins over ' '. Unsigned values take the sign too, but hex and octal ones don't.
        if (conv_spec.plus) {
            body += '+';
        } else if (conv_spec.space) {
            body += ' ';
        }
    }
    // Zero has no base prefix, as in printf.
    if (conv_spec.alt && magnitude != 0) {
        if (base == 16) body += (conv_spec.conv == 'X') ? "0X" : "0x";
        if (base == 8) body += '0';
    }
    // Precision is the least number of digits, and sign and prefix don't count: 31 as %#.4x gives
    // "0x" + "00" + "1f".
    if (conv_spec.precision >= 0 && num.size() < static_cast<size_t>(conv_spec.precision)) {
        body.append(static_cast<size_t>(conv_spec.precision) - num.size(), '0');
    }
    const size_t digits_at = body.size();
    body.append(num);
    // to_chars writes lower-case letters. Only the part from digits_at on is raised, as the prefix
    // already has its case.
    if (conv_spec.conv == 'X') {
        for (size_t i = digits_at; i < body.size(); ++i) {
            if (body[i] >= 'a' && body[i] <= 'f') body[i] = static_cast<char>(body[i] - 'a' + 'A');
        }
    }
    // An explicit precision on an integer turns off zero padding, as printf does.
    ConvSpec pad_spec = conv_spec;
    if (conv_spec.precision >= 0) pad_spec.zero_pad = false;
    AppendPadded(out, pad_spec, body, true);
}

[[noreturn]] void Fail(const char* what) { throw format_error(std::string{"tinyformat: "} + what); }

/** Reads a decimal number at fmt[pos], advancing pos. Returns -1 when there are no digits. */
int ReadNumber(std::string_view fmt, size_t& pos)
{
    if (pos >= fmt.size() || !IsDigit(fmt[pos])) return -1;
    long long value = 0;
    while (pos < fmt.size() && IsDigit(fmt[pos])) {
        value = value * 10 + (fmt[pos] - '0');
        // Tested after every digit, so neither the sum nor the cast to int can overflow, however
        // long the number is. 1000000 itself still passes.
        if (value > 1'000'000) Fail("Width, precision or argument index too large in format string");
        ++pos;
    }
    return static_cast<int>(value);
}

} // namespace

void streamStateFromFormat(std::ostream& os, const ConvSpec& conv_spec)
{
    // The classic locale keeps the decimal point a '.' and leaves out thousands separators,
    // whatever the global locale is.
    os.imbue(std::locale::classic());
    std::ios_base::fmtflags flags{};
    switch (conv_spec.conv) {
    case 'x': case 'X': case 'p': flags |= std::ios_base::hex; break;
    case 'o': flags |= std::ios_base::oct; break;
    case 'f': case 'F': flags |= std::ios_base::fixed; break;
    case 'e': case 'E': flags |= std::ios_base::scientific; break;
    // Fixed and scientific together select hexadecimal floating point. For %g neither is set,
    // which is the stream's general notation.
    case 'a': case 'A': flags |= std::ios_base::fixed | std::ios_base::scientific; break;
    case 's': flags |= std::ios_base::boolalpha | std::ios_base::dec; break;
    default: flags |= std::ios_base::dec; break;
    }
    if (conv_spec.conv == 'X' || conv_spec.conv == 'E' || conv_spec.conv == 'F' || conv_spec.conv == 'G' || conv_spec.conv == 'A') {
        flags |= std::ios_base::uppercase;
    }
    if (conv_spec.plus) flags |= std::ios_base::showpos;
    if (conv_spec.alt) flags |= std::ios_base::showbase | std::ios_base::showpoint;
    // Replaces all flags of the stream, so nothing set earlier leaks in. Width isn't set here
    // because AppendPadded deals with it.
    os.flags(flags);
    os.precision(conv_spec.precision >= 0 ? conv_spec.precision : 6);
}

void formatBool(std::string& out, const ConvSpec& conv_spec, bool value)
{
    if (conv_spec.conv == 's') {
        AppendPadded(out, conv_spec, value ? "true" : "false", false);
    } else {
        AppendDigits(out, conv_spec, value ? 1 : 0, false, false);
    }
}

void formatSigned(std::string& out, const ConvSpec& conv_spec, long long value)
{
    // The magnitude is taken in unsigned arithmetic so the most negative value is exact.
    const bool negative = value < 0;
    // For -5 the cast gives 2^64 - 5, and subtracting that from 0 gives 5 modulo 2^64. Negating
    // the signed value would overflow for the lowest one.
    const unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    AppendDigits(out, conv_spec, magnitude, negative, true);
}

void formatUnsigned(std::string& out, const ConvSpec& conv_spec, unsigned long long value)
{
    AppendDigits(out, conv_spec, value, false, false);
}

void formatChar(std::string& out, const ConvSpec& conv_spec, char value)
{
    // The view points at the parameter and is copied before the call returns. Its length is fixed
    // at 1, so a null character is written too.
    AppendPadded(out, conv_spec, std::string_view{&value, 1}, false);
}

void formatDouble(std::string& out, const ConvSpec& conv_spec, long double value)
{
    std::ostringstream os;
    streamStateFromFormat(os, conv_spec);
    os << value;
    std::string body = std::move(os).str();
    // Streams have no flag for printf's ' ', so the space is put in by hand where a minus would
    // stand.
    if (conv_spec.space && !conv_spec.plus && !body.empty() && body[0] != '-') body.insert(body.begin(), ' ');
    AppendPadded(out, conv_spec, body, true);
}

void formatText(std::string& out, const ConvSpec& conv_spec, std::string_view value)
{
    // Precision cuts text only for %s and counts bytes: "hello" as %.3s gives "hel". The cut comes
    // before padding, so the width applies to the shortened text.
    if (conv_spec.conv == 's' && conv_spec.precision >= 0 && value.size() > static_cast<size_t>(conv_spec.precision)) {
        value = value.substr(0, static_cast<size_t>(conv_spec.precision));
    }
    AppendPadded(out, conv_spec, value, false);
}

void formatPointer(std::string& out, const ConvSpec& conv_spec, const void* value)
{
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << value;
    AppendPadded(out, conv_spec, os.view(), false);
}

int FormatArg::toInt() const
{
    // Needed for '*', where an argument serves as width or precision. The check stands before the
    // call because calling through a null function pointer is undefined.
    if (!m_toIntImpl) AssertionFail(__FILE__, __LINE__, __func__, "m_toIntImpl");
    return m_toIntImpl(m_value);
}

void formatWithArgs(std::string& out, std::string_view fmt, const FormatArg* args, int num_args)
{
    int next_arg = 0;
    bool positional = false;
    bool sequential = false;

    // Takes the argument for a conversion, a width or a precision: positional when index >= 0.
    auto take = [&](int index) -> const FormatArg& {
        // A positional argument may be used more than once and in any order. The two flags enforce
        // that one format uses either style throughout, for '*' arguments too.
        if (index >= 0) {
            if (sequential) Fail("Positional argument used after a non-positional one in format string");
            positional = true;
            if (index >= num_args) Fail("Positional argument out of range in format string");
            return args[index];
        }
        if (positional) Fail("Non-positional argument used after a positional one in format string");
        sequential = true;
        if (next_arg >= num_args) Fail("Too many conversion specifiers in format string");
        return args[next_arg++];
    };
    // After '*': an optional "N$" naming the argument.
    auto star_index = [&](size_t& pos) -> int {
        // Digits after '*' name an argument only if '$' follows. Otherwise pos goes back and the
        // caller takes the next argument in sequence.
        const size_t save = pos;
        const int n = ReadNumber(fmt, pos);
        if (n >= 0 && pos < fmt.size() && fmt[pos] == '$') {
            if (n == 0) Fail("Argument index 0 in format string");
            ++pos;
            return n - 1;
        }
        pos = save;
        return -1;
    };

    size_t pos = 0;
    while (pos < fmt.size()) {
        const size_t pct = fmt.find('%', pos);
        if (pct == std::string_view::npos) {
            out.append(fmt.substr(pos));
            break;
        }
        out.append(fmt.substr(pos, pct - pos));
        pos = pct + 1;
        if (pos >= fmt.size()) Fail("Conversion specifier incorrectly terminated by end of string");
        if (fmt[pos] == '%') {
            out += '%';
            ++pos;
            continue;
        }

        ConvSpec conv_spec;
        // "N$": the argument's position.
        int arg_index = -1;
        {
            // A number here may also be flags and width. In "%05d" the digits read as 5 but no '$'
            // follows, so pos goes back and the 0 is seen as a flag, the 5 as the width. "%2$s"
            // gives index 1.
            const size_t save = pos;
            const int n = ReadNumber(fmt, pos);
            if (n >= 0 && pos < fmt.size() && fmt[pos] == '$') {
                if (n == 0) Fail("Argument index 0 in format string");
                arg_index = n - 1;
                ++pos;
            } else {
                pos = save;
            }
        }
        // Flags.
        for (; pos < fmt.size(); ++pos) {
            const char c = fmt[pos];
            if (c == '-') {
                conv_spec.left = true;
            } else if (c == '+') {
                conv_spec.plus = true;
            } else if (c == ' ') {
                conv_spec.space = true;
            } else if (c == '#') {
                conv_spec.alt = true;
            } else if (c == '0') {
                conv_spec.zero_pad = true;
            } else {
                break;
            }
        }
        // Width.
        if (pos < fmt.size() && fmt[pos] == '*') {
            ++pos;
            // Arguments are taken in the order width, precision, value, so "%*.*f" uses three in a
            // row.
            int w = take(star_index(pos)).toInt();
            if (w < 0) {
                conv_spec.left = true;
                // A negative width means left-aligned, so -5 becomes 5 with '-'. The lowest int
                // has no positive counterpart and becomes the largest one.
                w = w == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : -w;
            }
            conv_spec.width = w;
        } else {
            const int w = ReadNumber(fmt, pos);
            if (w >= 0) conv_spec.width = w;
        }
        // Precision.
        if (pos < fmt.size() && fmt[pos] == '.') {
            ++pos;
            if (pos < fmt.size() && fmt[pos] == '*') {
                ++pos;
                const int p = take(star_index(pos)).toInt();
                // A negative precision from an argument counts as none given, while a bare '.'
                // below means precision 0.
                conv_spec.precision = p < 0 ? -1 : p;
            } else {
                const int p = ReadNumber(fmt, pos);
                conv_spec.precision = p < 0 ? 0 : p;
            }
        }
        // Length modifiers carry no meaning: the argument's type decides.
        while (pos < fmt.size() && std::string_view{"hlLqjzt"}.find(fmt[pos]) != std::string_view::npos) ++pos;
        if (pos >= fmt.size()) Fail("Conversion specifier incorrectly terminated by end of string");
        const char conv = fmt[pos++];
        // In printf %n writes through its argument; here it is refused with a message of its own
        // before the general check.
        if (conv == 'n') Fail("%n conversion specifier not supported");
        if (std::string_view{"diuoxXeEfFgGaAcsp"}.find(conv) == std::string_view::npos) {
            Fail("Unknown conversion specifier in format string");
        }
        conv_spec.conv = conv;
        take(arg_index).format(out, conv_spec);
    }
    // Leftover arguments are an error only in sequential use, which includes a format without
    // conversions. Positional formats may leave arguments unused.
    if (!positional && next_arg < num_args) Fail("Not enough conversion specifiers in format string");
}

} // namespace tinyformat::detail
