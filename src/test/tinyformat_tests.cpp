/*
 * Runs strprintf and its sibling entry points on fixed inputs and compares the text, the exception
 * message or the abort with what is expected. Most tests hold a table whose rows are formatted
 * while the array is being built, and a loop then compares the stored strings. Malformed format
 * strings are expected to throw tinyformat::format_error, while a width argument that is not an
 * integer is expected to abort the process. The tests share no state, so they can run in any
 * order.
 */
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

struct Streamed {
    int v;
};
// Sits in the same namespace as Streamed so that argument-dependent lookup finds it from inside
// the tinyformat templates.
std::ostream& operator<<(std::ostream& os, const Streamed& s) { return os << "Streamed(" << s.v << ")"; }

} // namespace

// The conversion letter gives way to the argument's type: %d with "text" prints the text, and
// uint8_t 200 prints as a number rather than as one byte. For a char the letter does matter: 'A'
// under %d gives 65, while 'q' under %s stays a character.
TEST(Tinyformat, ArgumentTypeDecides)
{
    // Equals 4294967301, which does not fit in 32 bits; cut to 32 bits it would print as 5, so %u
    // must not narrow the argument.
    const uint64_t big = (uint64_t{1} << 32) + 5;
    const struct {
        std::string got;
        std::string_view want;
    } cases[] = {
        {strprintf("%s", true), "true"},
        {strprintf("%s", false), "false"},
        {strprintf("%u", true), "1"},
        {strprintf("%d", false), "0"},
        {strprintf("%i", true), "1"},
        {strprintf("%u", big), "4294967301"},
        {strprintf("%lu", big), "4294967301"},
        {strprintf("%llu", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {strprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {strprintf("%zu", size_t{42}), "42"},
        {strprintf("%d", int8_t{-7}), "-7"},
        {strprintf("%u", uint8_t{200}), "200"},
        {strprintf("%d", "text"), "text"},
        {strprintf("%u", std::string{"abc"}), "abc"},
        {strprintf("0x%x ", "lit"), "0xlit "},
        {strprintf("%s", 3.0), "3"},
        {strprintf("%s", 0.25), "0.25"},
        {strprintf("%s", 1234567.0), "1.23457e+06"},
        {strprintf("%s", -42), "-42"},
        {strprintf("%s", std::string_view{"view"}), "view"},
        {strprintf("%s", Streamed{7}), "Streamed(7)"},
        {strprintf("%c", 'x'), "x"},
        {strprintf("%c", 65), "A"},
        {strprintf("%s", 'q'), "q"},
        {strprintf("%d", 'A'), "65"},
    };
    for (const auto& tc : cases) EXPECT_EQ(tc.got, tc.want);
}

TEST(Tinyformat, FlagsWidthPrecision)
{
    // A sign uses up width: -42 under %08d is a minus and seven digits. Hex of -1 follows the
    // argument's size, eight f's for int and sixteen for int64_t. 2.25 is exact in binary, so the
    // tie goes to the even digit, 2.2, while 1.005 is stored slightly below its decimal value and
    // gives 1.00. A negative * width, as with -4, pads on the right.
    const struct {
        std::string got;
        std::string_view want;
    } cases[] = {
        {strprintf("%x", 255), "ff"},
        {strprintf("%X", 255), "FF"},
        {strprintf("%08x", 0xbeefu), "0000beef"},
        {strprintf("0x%08x", 0x1234u), "0x00001234"},
        {strprintf("%#x", 255), "0xff"},
        {strprintf("%x", -1), "ffffffff"},
        {strprintf("%x", int64_t{-1}), "ffffffffffffffff"},
        {strprintf("%o", 8), "10"},
        {strprintf("%08d", -42), "-0000042"},
        {strprintf("%03d", 7), "007"},
        {strprintf("%03d", 12345), "12345"},
        {strprintf("%+d", 5), "+5"},
        {strprintf("% d", 5), " 5"},
        {strprintf("%5d|", 42), "   42|"},
        {strprintf("%-5d|", 42), "42   |"},
        {strprintf("%.3d", 7), "007"},
        {strprintf("%.1f", 2.25), "2.2"},
        {strprintf("%.2f", 1.005), "1.00"},
        {strprintf("%.4f", 3.14159265), "3.1416"},
        {strprintf("%f", 1.5), "1.500000"},
        {strprintf("%08.3f", -3.5), "-003.500"},
        {strprintf("%e", 12345.678), "1.234568e+04"},
        {strprintf("%.3s", "abcdef"), "abc"},
        {strprintf("%5s|", "ab"), "   ab|"},
        {strprintf("%-5s|", "ab"), "ab   |"},
        {strprintf("%*s|", 6, "abc"), "   abc|"},
        {strprintf("%-*s|", 6, "abc"), "abc   |"},
        {strprintf("%*s|", 2, "abcdef"), "abcdef|"},
        {strprintf("%*s|", -4, "ab"), "ab  |"},
        {strprintf("%.*f", 2, 1.23456), "1.23"},
        {strprintf("100%%"), "100%"},
        {strprintf("%%%s%%", "x"), "%x%"},
    };
    for (const auto& tc : cases) EXPECT_EQ(tc.got, tc.want);
}

TEST(Tinyformat, PositionalArguments)
{
    EXPECT_EQ(strprintf("%1$s %2$s %1$s", "a", "b"), "a b a");
    EXPECT_EQ(strprintf("%2$s-%1$d", 1, "two"), "two-1");
    EXPECT_EQ(strprintf("%4$s%3$s%2$s%1$s", 1, 2, 3, 4), "4321");
    // The value is argument 1 and the width is argument 2, so 7 is padded to four columns.
    EXPECT_EQ(strprintf("%1$*2$d|", 7, 4), "   7|");
}

TEST(Tinyformat, Errors)
{
    const struct {
        std::string_view fmt;
        int nargs;
        std::string_view what;
    } cases[] = {
        {"%s %s", 1, "tinyformat: Too many conversion specifiers in format string"},
        {"%s", 2, "tinyformat: Not enough conversion specifiers in format string"},
        {"none", 1, "tinyformat: Not enough conversion specifiers in format string"},
        {"%3$s", 2, "tinyformat: Positional argument out of range in format string"},
        {"%1$s %s", 2, "tinyformat: Non-positional argument used after a positional one in format string"},
        {"%s %1$s", 1, "tinyformat: Positional argument used after a non-positional one in format string"},
        {"abc%", 1, "tinyformat: Conversion specifier incorrectly terminated by end of string"},
        {"%5", 1, "tinyformat: Conversion specifier incorrectly terminated by end of string"},
        {"%n", 1, "tinyformat: %n conversion specifier not supported"},
        {"%y", 1, "tinyformat: Unknown conversion specifier in format string"},
    };
    for (const auto& tc : cases) {
        try {
            // The number of arguments is fixed at compile time, so each count needs its own call.
            // Any nargs other than 1 passes two arguments.
            if (tc.nargs == 1) {
                (void)strprintf(tc.fmt, 1);
            } else {
                (void)strprintf(tc.fmt, 1, 2);
            }
            // Reached only when strprintf returns normally; without it an accepted bad format
            // would pass unnoticed.
            ADD_FAILURE() << "no error for \"" << tc.fmt << "\"";
        } catch (const tinyformat::format_error& e) {
            EXPECT_EQ(std::string_view{e.what()}, tc.what) << tc.fmt;
        }
    }
    EXPECT_THROW((void)strprintf("%s"), tinyformat::format_error);
    EXPECT_EQ(strprintf("plain"), "plain");
}

TEST(Tinyformat, NonIntegerWidthAborts)
{
    // EXPECT_DEATH runs the statement in a child process, so the abort does not end the test run.
    EXPECT_DEATH((void)strprintf("%*s", "wide", "x"), "Assertion `m_toIntImpl' failed");
}

TEST(Tinyformat, StreamAndAliases)
{
    std::ostringstream os;
    tinyformat::format(os, "%s=%d", "k", 3);
    EXPECT_EQ(os.str(), "k=3");
    EXPECT_EQ(tinyformat::formatToString("%s-%s", 1, 2), "1-2");
    EXPECT_EQ(tinyformat::format("%s", std::string(3, 'z')), "zzz");
    // A character array without a terminator is read only up to its end.
    const char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_EQ(strprintf("%s", unterminated), "abc");
    const char* null_text = nullptr;
    // The variable's type, const char*, marks the argument as text; a bare nullptr would have a
    // different type.
    EXPECT_EQ(strprintf("%s", null_text), "(null)");
}

TEST(Tinyformat, Pointers)
{
    const void* p = reinterpret_cast<const void*>(uintptr_t{0x1f});
    EXPECT_EQ(strprintf("%p", p), "0x1f");
    EXPECT_EQ(strprintf("%s", p), "0x1f");
    // Byte pointers and byte arrays are addresses, not text.
    const unsigned char bytes[2] = {'a', 'b'};
    // The array's address is not known in advance, so the expected text comes from formatting the
    // same address as a void pointer.
    EXPECT_EQ(strprintf("%s", bytes), strprintf("%p", static_cast<const void*>(bytes)));
    EXPECT_EQ(strprintf("%s", &bytes[0]), strprintf("%p", static_cast<const void*>(bytes)));
    // A text can be shown as its address on request.
    const char* text = "abc";
    EXPECT_EQ(strprintf("%p", text), strprintf("%p", static_cast<const void*>(text)));
}

TEST(Tinyformat, Enums)
{
    // The underlying type is a byte, yet the value must print as the digit 7, not as the character
    // with code 7.
    enum class Small : uint8_t { A = 7 };
    enum Plain { P = -3 };
    EXPECT_EQ(strprintf("%d", Small::A), "7");
    EXPECT_EQ(strprintf("%s", P), "-3");
}
