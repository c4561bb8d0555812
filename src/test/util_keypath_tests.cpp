/*
 * Checks conversion between HD key paths and their text in both directions. The format table feeds
 * its output back into the parser with either hardened marker, and the parse table adds malformed
 * text and the number limits.
 */
#include <util/keypath.h>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

TEST(UtilKeypath, Format)
{
    // The top bit of an element marks it as hardened and is left out of the printed number:
    // 0xffffffff is 0x7fffffff plus that bit, so it prints as 2147483647 with a marker.
    const struct {
        KeyPath path;
        std::string_view apostrophe, letter;
    } cases[] = {
        {{}, "", ""},
        {{0}, "/0", "/0"},
        {{0x80000000}, "/0'", "/0h"},
        {{44 | HARDENED_BIT, 0 | HARDENED_BIT, 1, 2}, "/44'/0'/1/2", "/44h/0h/1/2"},
        {{0x7fffffff, 0xffffffff}, "/2147483647/2147483647'", "/2147483647/2147483647h"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(FormatHdKeypath(tc.path, true), tc.apostrophe);
        EXPECT_EQ(FormatHdKeypath(tc.path, false), tc.letter);
        EXPECT_EQ(WriteHdKeypath(tc.path, true), "m" + std::string{tc.apostrophe});
        // Without the second argument the letter form is written.
        EXPECT_EQ(WriteHdKeypath(tc.path), "m" + std::string{tc.letter});
        KeyPath parsed;
        ASSERT_TRUE(ParseHdKeypath(WriteHdKeypath(tc.path, true), parsed));
        EXPECT_EQ(parsed, tc.path);
        // The output still holds the first result, so the parser has to replace it: appending
        // would turn {0} into {0, 0}.
        ASSERT_TRUE(ParseHdKeypath(WriteHdKeypath(tc.path, false), parsed));
        EXPECT_EQ(parsed, tc.path);
    }
}

TEST(UtilKeypath, Parse)
{
    // The leading "m/" is optional, but an empty text is not a path. 2147483648 is refused because
    // it would need the hardened bit itself, and 4294967296 does not even fit 32 bits.
    const struct {
        std::string_view text;
        std::optional<KeyPath> want;
    } cases[] = {
        {"m", KeyPath{}},
        {"m/0", KeyPath{0}},
        {"0/1'", KeyPath{0, 1 | HARDENED_BIT}},
        {"m/44'/0h/3", KeyPath{44 | HARDENED_BIT, HARDENED_BIT, 3}},
        {"m/2147483647'", KeyPath{0xffffffff}},
        {"m/2147483648", std::nullopt},
        {"m/4294967296", std::nullopt},
        {"", std::nullopt},
        {"m/", std::nullopt},
        {"/0", std::nullopt},
        {"m//0", std::nullopt},
        {"m/0/", std::nullopt},
        {"m/m", std::nullopt},
        {"0/m", std::nullopt},
        {"M/0", std::nullopt},
        {"m/'", std::nullopt},
        {"m/h", std::nullopt},
        {"m/0''", std::nullopt},
        {"m/0H", std::nullopt},
        {"m/-1", std::nullopt},
        {"m/ 1", std::nullopt},
        {"m/1 ", std::nullopt},
        {"m/0x10", std::nullopt},
        {"m/1a", std::nullopt},
    };
    for (const auto& tc : cases) {
        // The seed value exposes both outcomes: a failed parse must leave {7} untouched, while
        // parsing "m" must clear it to an empty path.
        KeyPath out{7};
        EXPECT_EQ(ParseHdKeypath(tc.text, out), tc.want.has_value()) << "\"" << tc.text << "\"";
        EXPECT_EQ(out, tc.want.value_or(KeyPath{7})) << "\"" << tc.text << "\"";
    }
}
