#ifndef TARNWICK_TINYFORMAT_H
#define TARNWICK_TINYFORMAT_H

// Type-safe printf-style formatting.
//
// The argument's own type decides how it is written (as a stream would write
// it); the conversion letter and flags only adjust the presentation: base,
// width, precision, padding, sign. Length modifiers are accepted and ignored,
// so "%u" of a 64-bit value prints the whole value and "%d" of a string
// prints the string. "%s" writes booleans as "true"/"false", the integer
// conversions as 1/0. Positional forms ("%2$s", "%*1$d") are supported.
//
// A format whose conversions do not match the arguments raises
// tinyformat::format_error; such a format is a programming error.

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace tinyformat {

class format_error : public std::runtime_error
{
public:
    explicit format_error(const std::string& what) : std::runtime_error(what) {}
};

namespace detail {

/** The parsed form of one conversion, handed to each argument's writer. */
struct ConvSpec {
    char conv{'s'};           //!< conversion letter (d i u o x X e E f F g G a A c s p)
    int width{0};
    int precision{-1};        //!< -1: none given
    bool left{false};         //!< '-'
    bool zero_pad{false};     //!< '0'
    bool plus{false};         //!< '+'
    bool space{false};        //!< ' '
    bool alt{false};          //!< '#'
};

/** Appends one value (without width padding) to out according to conv_spec. */
template <typename T>
void formatValue(std::string& out, const ConvSpec& conv_spec, const T& value);

/** Shared helpers implemented in tinyformat.cpp. */
void formatBool(std::string& out, const ConvSpec& conv_spec, bool value);
void formatSigned(std::string& out, const ConvSpec& conv_spec, long long value);
void formatUnsigned(std::string& out, const ConvSpec& conv_spec, unsigned long long value);
void formatChar(std::string& out, const ConvSpec& conv_spec, char value);
void formatDouble(std::string& out, const ConvSpec& conv_spec, long double value);
void formatText(std::string& out, const ConvSpec& conv_spec, std::string_view value);
void formatPointer(std::string& out, const ConvSpec& conv_spec, const void* value);
/** Applies the stream state implied by conv_spec (base, float notation, precision, sign). */
void streamStateFromFormat(std::ostream& os, const ConvSpec& conv_spec);

template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

template <typename T>
void formatValue(std::string& out, const ConvSpec& conv_spec, const T& value)
{
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        formatBool(out, conv_spec, value);
    } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, signed char> || std::is_same_v<U, unsigned char>) {
        // Character types print as the character under %c and %s, as a number otherwise.
        if (conv_spec.conv == 'c' || conv_spec.conv == 's') {
            formatChar(out, conv_spec, static_cast<char>(value));
        } else if constexpr (std::is_same_v<U, unsigned char>) {
            formatUnsigned(out, conv_spec, value);
        } else if (conv_spec.conv == 'x' || conv_spec.conv == 'X' || conv_spec.conv == 'o') {
            formatUnsigned(out, conv_spec, static_cast<unsigned char>(value));
        } else {
            formatSigned(out, conv_spec, value);
        }
    } else if constexpr (std::is_enum_v<U> && !Streamable<U>) {
        formatValue(out, conv_spec, static_cast<std::underlying_type_t<U>>(value));
    } else if constexpr (std::is_integral_v<U>) {
        if (conv_spec.conv == 'c') {
            formatChar(out, conv_spec, static_cast<char>(value));
        } else if constexpr (std::is_signed_v<U>) {
            // Hex and octal show a negative value's two's complement at its own width.
            if (conv_spec.conv == 'x' || conv_spec.conv == 'X' || conv_spec.conv == 'o') {
                formatUnsigned(out, conv_spec, static_cast<std::make_unsigned_t<U>>(value));
            } else {
                formatSigned(out, conv_spec, value);
            }
        } else {
            formatUnsigned(out, conv_spec, value);
        }
    } else if constexpr (std::is_floating_point_v<U>) {
        formatDouble(out, conv_spec, value);
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        if (conv_spec.conv == 'p') {
            formatPointer(out, conv_spec, value);
        } else {
            formatText(out, conv_spec, value ? std::string_view{value} : std::string_view{"(null)"});
        }
    } else if constexpr (std::is_convertible_v<const U&, std::string_view> && !std::is_pointer_v<U>) {
        formatText(out, conv_spec, std::string_view{value});
    } else if constexpr (std::is_pointer_v<U>) {
        // Other pointers (unsigned char* included) print as addresses, never as text of unknown length.
        formatPointer(out, conv_spec, reinterpret_cast<const void*>(value));
    } else {
        static_assert(Streamable<U>, "tinyformat: argument type cannot be written to a stream");
        std::ostringstream os;
        streamStateFromFormat(os, conv_spec);
        os << value;
        formatText(out, conv_spec, os.view());
    }
}

/** A type-erased reference to one argument. */
class FormatArg
{
public:
    FormatArg() = default;

    template <typename T>
    explicit FormatArg(const T& value)
        : m_value(static_cast<const void*>(&value)),
          m_formatImpl(&formatImpl<T>),
          m_toIntImpl(toIntImplFor<T>())
    {}

    void format(std::string& out, const ConvSpec& conv_spec) const { m_formatImpl(out, conv_spec, m_value); }

    /** The argument as a width or precision. Only integer arguments qualify; anything else aborts. */
    int toInt() const;

private:
    template <typename T>
    static void formatImpl(std::string& out, const ConvSpec& conv_spec, const void* value)
    {
        if constexpr (std::is_array_v<T>) {
            using Elem = std::remove_cv_t<std::remove_extent_t<T>>;
            const auto* first = static_cast<const Elem*>(value);
            if constexpr (std::is_same_v<Elem, char>) {
                // A character array is text up to its terminator, never past its end.
                size_t len = 0;
                while (len < std::extent_v<T> && first[len] != '\0') ++len;
                if (conv_spec.conv == 'p') {
                    formatPointer(out, conv_spec, first);
                } else {
                    formatText(out, conv_spec, std::string_view{first, len});
                }
            } else {
                formatValue(out, conv_spec, first);
            }
        } else {
            formatValue(out, conv_spec, *static_cast<const T*>(value));
        }
    }
    template <typename T>
    static int toIntImpl(const void* value)
    {
        return static_cast<int>(*static_cast<const T*>(value));
    }
    template <typename T>
    static constexpr int (*toIntImplFor())(const void*)
    {
        if constexpr (std::is_integral_v<T>) {
            return &toIntImpl<T>;
        } else {
            return nullptr;
        }
    }

    const void* m_value{nullptr};
    void (*m_formatImpl)(std::string&, const ConvSpec&, const void*){nullptr};
    int (*m_toIntImpl)(const void*){nullptr};
};

/** The engine: walks fmt and appends each conversion's argument to out. Throws format_error. */
void formatWithArgs(std::string& out, std::string_view fmt, const FormatArg* args, int num_args);

template <typename... Args>
void formatInto(std::string& out, std::string_view fmt, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        formatWithArgs(out, fmt, nullptr, 0);
    } else {
        const FormatArg arg_list[]{FormatArg(args)...};
        formatWithArgs(out, fmt, arg_list, static_cast<int>(sizeof...(Args)));
    }
}

} // namespace detail

/** Formats into a new string. */
template <typename... Args>
std::string format(std::string_view fmt, const Args&... args)
{
    std::string out;
    detail::formatInto(out, fmt, args...);
    return out;
}

/** Same as format(fmt, args...). */
template <typename... Args>
std::string formatToString(std::string_view fmt, const Args&... args)
{
    return format(fmt, args...);
}

/** Stream form: writes the formatted text to out. */
template <typename... Args>
void format(std::ostream& out, std::string_view fmt, const Args&... args)
{
    const std::string text = format(fmt, args...);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace tinyformat

/** Format arguments and return the string, or throw tinyformat::format_error. */
template <typename... Args>
std::string strprintf(std::string_view fmt, const Args&... args)
{
    return tinyformat::format(fmt, args...);
}

#endif // TARNWICK_TINYFORMAT_H
