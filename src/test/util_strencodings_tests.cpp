/*
 * Runs the hex, Base64, Base32, number, size, text and host-and-port helpers over inputs paired
 * with expected results. In the tables an empty optional means that the helper must refuse the
 * text. The number parsers that write through a pointer get a variable preset to a value no row
 * expects, so a write on failure shows up. Many rows go through several functions that must agree,
 * so a changed rule in one has to be carried over to its partners. The tests share no state and
 * can run in any order.
 */
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {
// The braces pick the vector's iterator-pair constructor, since iterators cannot become uint8_t
// elements. An empty view gives an empty vector.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
} // namespace

// A hex string here is a non-empty run of complete digit pairs and nothing else. This is narrower
// than what TryParseHexBytes accepts: "" and " 00" are refused here, while the parser takes empty
// text and skips white space around pairs.
TEST(UtilStrencodings, IsHexString)
{
    const struct {
        std::string_view text;
        bool want;
    } cases[] = {
        {"00", true}, {"aBcDeF0123456789", true}, {"", false}, {"0", false}, {"abc", false},
        {"0g", false}, {" 00", false}, {"00 ", false}, {"0x10", false}, {"-1", false},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(IsHexString(tc.text), tc.want) << "\"" << tc.text << "\"";
        EXPECT_EQ(IsHex(tc.text), tc.want);
    }
}

// White space may stand before, between and after pairs but not inside one: " 12 34" gives two
// bytes, while "1 23" fails because the space follows a lone digit. A NUL byte does not count as
// white space, and that row passes an explicit length so that the NUL does not end the text.
TEST(UtilStrencodings, TryParseHexBytes)
{
    const struct {
        std::string_view text;
        std::optional<std::vector<uint8_t>> want;
    } cases[] = {
        {"", std::vector<uint8_t>{}},
        {"   ", std::vector<uint8_t>{}},
        {"00ff10", std::vector<uint8_t>{0x00, 0xff, 0x10}},
        {"AbCd", std::vector<uint8_t>{0xab, 0xcd}},
        {" 12 34\t\n56\v\f\r", std::vector<uint8_t>{0x12, 0x34, 0x56}},
        {"\t12", std::vector<uint8_t>{0x12}},
        {"123", std::nullopt},
        {"1 23", std::nullopt},
        {"12 3", std::nullopt},
        {"0x10", std::nullopt},
        {"zz", std::nullopt},
        {"12-", std::nullopt},
        {std::string_view{"12\0" "34", 5}, std::nullopt},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(TryParseHexBytes(tc.text), tc.want) << "\"" << tc.text << "\"";
        EXPECT_EQ(TryParseHex(tc.text), tc.want);
        // ParseHex has no way to report failure: refused text gives an empty vector, the same as
        // "". Callers that must tell the two apart need TryParseHex.
        EXPECT_EQ(ParseHex(tc.text), tc.want.value_or(std::vector<uint8_t>{}));
    }
    const auto as_bytes = ParseHex<std::byte>("01ff");
    // Stops the test here on a wrong size, because the next line would read past the end of a
    // shorter vector.
    ASSERT_EQ(as_bytes.size(), 2u);
    EXPECT_EQ(as_bytes[1], std::byte{0xff});
}

// Three bytes become four characters of six bits each, and "=" fills up a short last group. For
// "f", 0x66 is 01100110, which splits into 011001 (25, "Z") and 10 padded to 100000 (32, "g"),
// hence "Zg==".
TEST(UtilStrencodings, Base64Rfc4648)
{
    const struct {
        std::string_view plain, encoded;
    } vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(Base64Encode(v.plain), v.encoded);
        // Text and byte input must encode alike.
        EXPECT_EQ(EncodeBase64(Bytes(v.plain)), v.encoded);
        EXPECT_EQ(Base64Decode(v.encoded), Bytes(v.plain)) << v.encoded;
        EXPECT_EQ(DecodeBase64(v.encoded), Bytes(v.plain));
    }
    // Every byte value and both extra characters survive a round trip.
    std::vector<uint8_t> all(256);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    const std::string enc = Base64Encode(all);
    // These two checks prove that the data reaches the last two characters of the alphabet;
    // without them the round trip could pass while leaving both untested. The 256 bytes are 85
    // groups of three plus one byte, so padding is covered as well.
    EXPECT_NE(enc.find('+'), std::string::npos);
    EXPECT_NE(enc.find('/'), std::string::npos);
    EXPECT_EQ(Base64Decode(enc), all);
}

// Strict decoding leaves one accepted spelling per byte sequence. In "Zh==" the "h" is 33, or
// 100001, and its low four bits belong to no byte; they must be zero, as in "Zg==". In "Zm9=" the
// "9" is 61, or 111101, and its low two bits break the same rule.
TEST(UtilStrencodings, Base64Rejects)
{
    // The list holds plain C strings that are turned into views one by one, so an entry with an
    // embedded NUL would be cut off there. Such a case needs a view with an explicit length.
    for (const std::string_view bad : {
             "Zg=",      // length not a multiple of 4
             "Zh==",     // non-zero leftover bits
             "Zm9=",     // non-zero leftover bits
             "Zm=v",     // "=" in the middle
             "Zg==Zg==", // padding before more data
             "Z===",     // three "="
             "====",     // only padding
             "Zm9v ",    // whitespace is not skipped
             " Zm9v",
             "Zm9-",     // URL-safe alphabet is not this alphabet
             "Zm9_",
         }) {
        EXPECT_EQ(Base64Decode(bad), std::nullopt) << "\"" << bad << "\"";
    }
}

// Five bytes become eight characters of five bits each, written in lower case. For "f", 01100110
// splits into 01100 (12, "m") and 110 padded to 11000 (24, "y"), followed by six "=".
TEST(UtilStrencodings, Base32Rfc4648)
{
    const struct {
        std::string_view plain, padded, unpadded;
    } vectors[] = {
        {"", "", ""},
        {"f", "my======", "my"},
        {"fo", "mzxq====", "mzxq"},
        {"foo", "mzxw6===", "mzxw6"},
        {"foob", "mzxw6yq=", "mzxw6yq"},
        {"fooba", "mzxw6ytb", "mzxw6ytb"},
        {"foobar", "mzxw6ytboi======", "mzxw6ytboi"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(Base32Encode(v.plain), v.padded);
        // Passing false leaves out the padding. Base32Decode requires it, as Base32Rejects shows
        // with "my", so this output cannot be fed back unchanged when its length is not a multiple
        // of eight.
        EXPECT_EQ(Base32Encode(v.plain, false), v.unpadded);
        EXPECT_EQ(EncodeBase32(Bytes(v.plain), false), v.unpadded);
        EXPECT_EQ(Base32Decode(v.padded), Bytes(v.plain)) << v.padded;
        // Upper case decodes too.
        std::string upper{v.padded};
        // Digits and "=" must pass through ToUpper unchanged, or the result would no longer
        // decode.
        for (char& c : upper) c = ToUpper(c);
        EXPECT_EQ(DecodeBase32(upper), Bytes(v.plain)) << upper;
    }
}

// One to five bytes need 2, 4, 5, 7 or 8 characters, so the valid padding counts are 6, 4, 3, 1
// and 0. In "mz======" the "z" is 25, or 11001; one byte uses eight of the ten bits, and the
// remaining 01 is not zero.
TEST(UtilStrencodings, Base32Rejects)
{
    for (const std::string_view bad : {
             "my",               // not a multiple of 8
             "mzxw6ytboi",       // not a multiple of 8
             "mz======",         // leftover bits non-zero
             "m=======",         // seven "=" is no valid padding
             "mzxw6y==",         // two "=" is no valid padding
             "mzxw6ytbo=======", // seven "="
             "my=====a",         // "=" before data
             "mzxw6yt1",         // "1" is outside the alphabet
             "mzxw6yt8",
             "mzxw6yt ",
         }) {
        EXPECT_EQ(Base32Decode(bad), std::nullopt) << "\"" << bad << "\"";
    }
}

// Strict means that the whole text must be one number: at most one sign, then at least one decimal
// digit, with no white space. Leading zeros are fine and stay decimal, so "000012" is 12. Values
// beyond the range are refused, not clamped as in AtoiSaturating.
TEST(UtilStrencodings, ParseInt32Strict)
{
    const struct {
        std::string_view text;
        std::optional<int32_t> want;
    } cases[] = {
        {"0", 0}, {"1", 1}, {"+1", 1}, {"-1", -1}, {"-0", 0}, {"01", 1}, {"000012", 12},
        {"2147483647", 2147483647}, {"-2147483648", std::numeric_limits<int32_t>::min()},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
        {"+-1", std::nullopt}, {"-+1", std::nullopt}, {"--1", std::nullopt}, {"++1", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"1e3", std::nullopt},
        {"1.0", std::nullopt}, {std::string_view{"1\0", 2}, std::nullopt},
    };
    for (const auto& tc : cases) {
        // A refused text must leave the caller's variable alone, so 77 has to survive.
        int32_t out = 77;
        EXPECT_EQ(ParseInt32Strict(tc.text, &out), tc.want.has_value()) << "\"" << tc.text << "\"";
        EXPECT_EQ(out, tc.want.value_or(77)) << "\"" << tc.text << "\"";
        EXPECT_EQ(ToIntegral<int32_t>(tc.text), tc.want);
    }
    // A null output pointer is allowed for callers that just want to know whether the text is
    // valid.
    EXPECT_TRUE(ParseInt32("5", nullptr));
}

// Tests both ends of the range and the first value beyond each. The minimum's magnitude is one
// more than the maximum, so a parser that reads the digits as a positive int64_t and negates
// afterwards would fail on it.
TEST(UtilStrencodings, ParseInt64Strict)
{
    const struct {
        std::string_view text;
        std::optional<int64_t> want;
    } cases[] = {
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"+0042", 42}, {"+-5", std::nullopt}, {"5 ", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& tc : cases) {
        int64_t out = 3;
        EXPECT_EQ(ParseInt64Strict(tc.text, &out), tc.want.has_value()) << tc.text;
        EXPECT_EQ(out, tc.want.value_or(3));
    }
}

// Runs one text through three widths, so a row shows where it stops fitting: "256" fails for 8
// bits and passes for 16 and 32. A minus sign is refused even in "-0", which the signed parser
// reads as 0, while a single "+" is accepted.
TEST(UtilStrencodings, ParseUnsignedStrict)
{
    const struct {
        std::string_view text;
        // The columns are wider than the parsed types so that one optional type serves all three.
        std::optional<uint64_t> want8, want16, want32;
    } cases[] = {
        {"0", 0, 0, 0},
        {"+7", 7, 7, 7},
        {"007", 7, 7, 7},
        {"255", 255, 255, 255},
        {"256", std::nullopt, 256, 256},
        {"65535", std::nullopt, 65535, 65535},
        {"65536", std::nullopt, std::nullopt, 65536},
        {"4294967295", std::nullopt, std::nullopt, 4294967295},
        {"4294967296", std::nullopt, std::nullopt, std::nullopt},
        {"-0", std::nullopt, std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& tc : cases) {
        uint8_t o8 = 9;
        uint16_t o16 = 9;
        uint32_t o32 = 9;
        EXPECT_EQ(ParseUInt8Strict(tc.text, &o8), tc.want8.has_value()) << tc.text;
        EXPECT_EQ(o8, tc.want8.value_or(9));
        EXPECT_EQ(ParseUInt16Strict(tc.text, &o16), tc.want16.has_value()) << tc.text;
        EXPECT_EQ(o16, tc.want16.value_or(9));
        // Without an output argument the result comes back as an optional, under the same rules.
        EXPECT_EQ(ParseUInt16Strict(tc.text), tc.want16);
        EXPECT_EQ(ParseUInt32Strict(tc.text, &o32), tc.want32.has_value()) << tc.text;
        EXPECT_EQ(o32, tc.want32.value_or(9));
    }
}

// Takes digits alone: even "+1", which the Strict parsers accept, is refused. Leading zeros are
// allowed, and the first value above the 64-bit maximum is refused, not wrapped.
TEST(UtilStrencodings, ParseDecimalU64)
{
    const struct {
        std::string_view text;
        std::optional<uint64_t> want;
    } cases[] = {
        {"0", 0}, {"00012", 12}, {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+1", std::nullopt},
        {"-1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1a", std::nullopt},
    };
    for (const auto& tc : cases) EXPECT_EQ(ParseDecimalU64(tc.text), tc.want) << "\"" << tc.text << "\"";
}

// The lenient counterpart of the Strict parsers. It skips leading white space, takes one optional
// sign and reads digits until something else follows, so "12abc" is 12 and "0x10" is 0. Values out
// of range are clamped to the nearest limit: "2147483648" becomes 2147483647 in 32 bits but stays
// exact in 64.
TEST(UtilStrencodings, AtoiSaturating)
{
    const struct {
        std::string_view text;
        int32_t want32;
        int64_t want64;
    } cases[] = {
        {"", 0, 0},
        {"abc", 0, 0},
        {"  42  ", 42, 42},
        {"\t\n\v\f\r 7", 7, 7},
        {"+5", 5, 5},
        {"+-5", 0, 0},
        {"-5", -5, -5},
        {"--5", 0, 0},
        {"12abc", 12, 12},
        {"0x10", 0, 0},
        {"007", 7, 7},
        {"- 5", 0, 0},
        {"2147483647", 2147483647, 2147483647},
        {"2147483648", 2147483647, 2147483648},
        {"-2147483648", -2147483647 - 1, -2147483648LL},
        {"-2147483649", -2147483647 - 1, -2147483649LL},
        {"9223372036854775807", 2147483647, std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", 2147483647, std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", -2147483647 - 1, std::numeric_limits<int64_t>::min()},
        {"-9223372036854775809", -2147483647 - 1, std::numeric_limits<int64_t>::min()},
        {"99999999999999999999999999", 2147483647, std::numeric_limits<int64_t>::max()},
        {"-99999999999999999999999999", -2147483647 - 1, std::numeric_limits<int64_t>::min()},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(AtoiSaturating<int32_t>(tc.text), tc.want32) << "\"" << tc.text << "\"";
        EXPECT_EQ(AtoiSaturating<int64_t>(tc.text), tc.want64) << "\"" << tc.text << "\"";
        // Must match the 64-bit column, clamping included. As "abc" also gives 0, the result
        // cannot tell bad text from a real zero.
        EXPECT_EQ(ParseIntegerTrimmed(tc.text), tc.want64);
    }
}

// The result is the number times ten to the power of decimals, and it must be exact. "1.5" with 8
// decimals is 15 times 10^7, or 150000000, while "0.000000001" would be a tenth of a unit and is
// refused, not rounded. Results must stay below 10^18 in magnitude, so "10000000000" with 8
// decimals just fails. Huge exponents are refused too, except on zero. Leading zeros, a leading
// "+" and a point without digits on both sides are refused.
TEST(UtilStrencodings, ParseDecimalFixedPoint)
{
    const struct {
        std::string_view text;
        int decimals;
        std::optional<int64_t> want;
    } cases[] = {
        {"0", 8, 0},
        {"-0", 8, 0},
        {"1", 8, 100000000},
        {"1.5", 8, 150000000},
        {"-1.5", 8, -150000000},
        {"0.00000001", 8, 1},
        {"1e-8", 8, 1},
        {"1E-8", 8, 1},
        {"1e+2", 0, 100},
        {"0.000000001", 8, std::nullopt},
        {"0.0000000010", 8, std::nullopt},
        {"0.00000001000000000000000", 8, 1},
        {"123456789012345678", 0, 123456789012345678},
        {"1234567890123456789", 0, std::nullopt},
        {"0.123456789012345678", 18, 123456789012345678},
        {"0.1234567890123456789", 19, std::nullopt},
        {"999999999999999999", 0, 999999999999999999},
        {"-999999999999999999", 0, -999999999999999999},
        {"1000000000000000000", 0, std::nullopt},
        {"10000000000", 8, std::nullopt},
        {"9999999999.99999999", 8, 999999999999999999},
        {"1e99999999999", 8, std::nullopt},
        {"1e-99999999999", 8, std::nullopt},
        {"0e99999999999", 8, 0},
        {"01", 8, std::nullopt},
        {"1.", 8, std::nullopt},
        {".5", 8, std::nullopt},
        {"+1", 8, std::nullopt},
        {"--1", 8, std::nullopt},
        {"", 8, std::nullopt},
        {"-", 8, std::nullopt},
        {"1e", 8, std::nullopt},
        {"1e+", 8, std::nullopt},
        {" 1", 8, std::nullopt},
        {"1 ", 8, std::nullopt},
        {"1a", 8, std::nullopt},
        {"0x1", 8, std::nullopt},
    };
    for (const auto& tc : cases) {
        // As with the integer parsers, failure must leave this value in place.
        int64_t out = 55;
        EXPECT_EQ(ParseDecimalFixedPoint(tc.text, tc.decimals, &out), tc.want.has_value()) << "\"" << tc.text << "\"";
        EXPECT_EQ(out, tc.want.value_or(55)) << "\"" << tc.text << "\"";
    }
}

// Lower-case suffixes are powers of 1000 and upper-case ones powers of 1024: "5k" is 5000, "5K" is
// 5120. Overflow is refused: 16777215T is (2^24 - 1) times 2^40 and fits, while 16777216T would be
// 2^64.
TEST(UtilStrencodings, ParseSizeWithUnit)
{
    const struct {
        std::string_view text;
        // Applies when the text has no suffix of its own: with M, "5" becomes 5 * 2^20, but "5k"
        // remains 5000.
        ByteUnit unit;
        std::optional<uint64_t> want;
    } cases[] = {
        {"5", ByteUnit::NOOP, 5},
        {"5", ByteUnit::M, 5ULL << 20},
        {"5k", ByteUnit::M, 5000},
        {"5K", ByteUnit::NOOP, 5120},
        {"2m", ByteUnit::NOOP, 2000000},
        {"2M", ByteUnit::NOOP, 2ULL << 20},
        {"3g", ByteUnit::NOOP, 3000000000ULL},
        {"3G", ByteUnit::NOOP, 3ULL << 30},
        {"1t", ByteUnit::NOOP, 1000000000000ULL},
        {"1T", ByteUnit::NOOP, 1ULL << 40},
        {"0K", ByteUnit::NOOP, 0},
        {"16777215T", ByteUnit::NOOP, 16777215ULL << 40},
        {"16777216T", ByteUnit::NOOP, std::nullopt},
        {"18446744073709551615", ByteUnit::NOOP, std::numeric_limits<uint64_t>::max()},
        {"18446744073709551615", ByteUnit::K, std::nullopt},
        {"", ByteUnit::NOOP, std::nullopt},
        {"K", ByteUnit::NOOP, std::nullopt},
        {"5x", ByteUnit::NOOP, std::nullopt},
        {"-5", ByteUnit::NOOP, std::nullopt},
        {"5 K", ByteUnit::NOOP, std::nullopt},
        {"5KK", ByteUnit::NOOP, std::nullopt},
    };
    for (const auto& tc : cases) EXPECT_EQ(ParseSizeWithUnit(tc.text, tc.unit), tc.want) << "\"" << tc.text << "\"";
}

// Changes ASCII letters alone. The bytes from 0x80 up must come through untouched, or UTF-8 text
// would be damaged.
TEST(UtilStrencodings, CaseConversion)
{
    // A hex escape swallows all hex digits that follow it, so the character after \x80 must not be
    // one; "-" ends it.
    const std::string mixed{"aZ09 \xc3\xa9\x80-Q_z"};
    EXPECT_EQ(ToLowerAscii(mixed), "az09 \xc3\xa9\x80-q_z");
    EXPECT_EQ(ToUpperAscii(mixed), "AZ09 \xc3\xa9\x80-Q_Z");
    EXPECT_EQ(ToLower(std::string_view{"ABC"}), "abc");
    EXPECT_EQ(ToUpper(std::string_view{"abc"}), "ABC");
    // These characters border the letter ranges: "@" comes just before "A", "[" just after "Z" and
    // "`" just before "a". A range check that is off by one would turn "@" into "`", which is 0x20
    // higher.
    EXPECT_EQ(ToLower('@'), '@');
    EXPECT_EQ(ToUpper('['), '[');
    EXPECT_EQ(ToUpper('`'), '`');
    EXPECT_EQ(CapitalizeFirst("hello world"), "Hello world");
    EXPECT_EQ(CapitalizeFirst(""), "");
    EXPECT_EQ(CapitalizeFirst("1a"), "1a");
}

// The second argument selects the set of characters to keep. The rest are dropped, or written as
// "%" and two upper-case hex digits when the third argument is true.
TEST(UtilStrencodings, FilterSafeChars)
{
    const std::string_view text{"Ab1 .,;-_/:?@()<>%~#\x01\xff"};
    EXPECT_EQ(FilterSafeChars(text), "Ab1 .,;-_/:?@()");
    // "%" is outside the default set, so it is itself escaped, as %25.
    EXPECT_EQ(FilterSafeChars(text, SAFE_CHARS_DEFAULT, true), "Ab1 .,;-_/:?@()%3C%3E%25%7E%23%01%FF");
    EXPECT_EQ(FilterSafeChars(text, SAFE_CHARS_UA_COMMENT), "Ab1 .,;-_?@");
    EXPECT_EQ(FilterSafeChars(text, SAFE_CHARS_URI), "Ab1.,;-_/:?@()%~#");
    EXPECT_EQ(FilterSafeChars(text, SAFE_CHARS_PRINTABLE), "Ab1 .,;-_/:?@()<>%~#");
    // The explicit length keeps the NUL in the input; it is escaped like other bytes outside the
    // set.
    EXPECT_EQ(FilterSafeChars(std::string_view{"a\0b", 3}, SAFE_CHARS_URI, true), "a%00b");
}

// Breaks lines at spaces, keeps existing newlines and does not split a word longer than the width.
// The indent goes just on lines created by wrapping, and it counts towards the width: with width 7
// and indent 2, "aaa bbb" fits exactly, but "  ccc ddd" would take 9 columns, so "ddd" moves to
// another line.
TEST(UtilStrencodings, FormatParagraph)
{
    const struct {
        std::string_view text;
        size_t width, indent;
        std::string_view want;
    } cases[] = {
        {"", 79, 0, ""},
        {"test", 79, 0, "test"},
        {"test test", 4, 0, "test\ntest"},
        {"testerde test", 4, 0, "testerde\ntest"},
        {"test test", 4, 4, "test\n    test"},
        {"This is a very long test string. This is a second sentence in the very long test string.", 79, 0,
         "This is a very long test string. This is a second sentence in the very long\ntest string."},
        {"This is a very long test string.\nThis is a second sentence in the very long test string. This is a third sentence in the very long test string.", 79, 0,
         "This is a very long test string.\nThis is a second sentence in the very long test string. This is a third\nsentence in the very long test string."},
        {"Testing that normal newlines do not get indented.\nLike here.", 79, 4,
         "Testing that normal newlines do not get indented.\nLike here."},
        {"aaa bbb ccc ddd", 7, 2, "aaa bbb\n  ccc\n  ddd"},
        {"a\n\nb", 79, 0, "a\n\nb"},
        {"ends with break\n", 79, 0, "ends with break\n"},
        {"averyveryverylongword short", 10, 0, "averyveryverylongword\nshort"},
        {"averyveryverylongword", 10, 0, "averyveryverylongword"},
        {"x averyveryverylongword", 10, 3, "x\n   averyveryverylongword"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(FormatParagraph(tc.text, tc.width, tc.indent), tc.want) << "\"" << tc.text << "\"";
    }
    // An indent larger than the width is a caller's error and aborts. The death test runs the call
    // in a child process, so the abort does not end the test program.
    EXPECT_DEATH((void)FormatParagraph("x", 2, 3), "Assertion `width >= indent' failed");
}

TEST(UtilStrencodings, SplitHostAndPort)
{
    const struct {
        std::string_view text;
        bool valid;
        std::string_view host;
        uint16_t port;
    } cases[] = {
        {"www.example.test", true, "www.example.test", 9999},
        {"www.example.test:80", true, "www.example.test", 80},
        {"1.2.3.4:8333", true, "1.2.3.4", 8333},
        {"1.2.3.4:+8333", true, "1.2.3.4", 8333},
        {"1.2.3.4:0", false, "1.2.3.4", 0},
        {"1.2.3.4:65535", true, "1.2.3.4", 65535},
        {"1.2.3.4:65536", false, "1.2.3.4:65536", 9999},
        {"1.2.3.4:-1", false, "1.2.3.4:-1", 9999},
        {"1.2.3.4:", false, "1.2.3.4:", 9999},
        {"1.2.3.4: 1", false, "1.2.3.4: 1", 9999},
        {"[::1]:8333", true, "::1", 8333},
        {"[::1]", true, "::1", 9999},
        {"::1", true, "::1", 9999},
        {"2001:db8::1", true, "2001:db8::1", 9999},
        {"[2001:db8::1]:0", false, "2001:db8::1", 0},
        {"[::1]:x", false, "[::1]:x", 9999},
        {":8333", true, "", 8333},
        {"", true, "", 9999},
        {"[]", true, "", 9999},
    };
    for (const auto& tc : cases) {
        // The port is in-out: text without a port leaves the caller's default standing.
        uint16_t port = 9999;
        // No row expects this value, so it proves that the host is written on failure too.
        std::string host = "unset";
        EXPECT_EQ(SplitHostAndPort(tc.text, port, host), tc.valid) << "\"" << tc.text << "\"";
        EXPECT_EQ(host, tc.host) << "\"" << tc.text << "\"";
        EXPECT_EQ(port, tc.port) << "\"" << tc.text << "\"";
    }
}
