/*
 * Checks splitting, replacing, trimming, joining, number formatting and the masking of credential
 * headers, mostly with tables of inputs and exact results. Several rows hold NUL bytes or
 * characters with a meaning in regular expressions, to pin down that text is handled by length and
 * literally. One test swaps the process-wide locale and has to put it back; the others keep their
 * data local.
 */
#include <util/string.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

// Separators cut the text without being merged, so n of them give n + 1 pieces: "a,b,,c" has three
// and yields four, one of them empty. Empty text therefore gives one empty piece, and an empty
// separator set gives the whole text.
TEST(UtilString, SplitOnAnyOf)
{
    using V = std::vector<std::string>;
    const struct {
        // seps is a set of single characters, not one long separator: ";," cuts at either.
        std::string_view text, seps;
        V want;
    } cases[] = {
        {"", ",", V{""}},
        {",", ",", V{"", ""}},
        {"a,b,,c", ",", V{"a", "b", "", "c"}},
        {"a b\tc", " \t", V{"a", "b", "c"}},
        {"abc", "", V{"abc"}},
        {"a,b;c", ";,", V{"a", "b", "c"}},
        {std::string_view{"a\0b", 3}, std::string_view{"\0", 1}, V{"a", "b"}},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(SplitOnAnyOf(tc.text, tc.seps), tc.want) << "\"" << tc.text << "\"";
        EXPECT_EQ(util::SplitString(tc.text, tc.seps), tc.want);
        const auto spans = SplitSpan(std::span<const char>{tc.text.data(), tc.text.size()}, tc.seps);
        // Ends the test on a wrong count, since the loop below uses the same index for both lists.
        ASSERT_EQ(spans.size(), tc.want.size());
        for (size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(std::string(spans[i].begin(), spans[i].end()), tc.want[i]);
            // The pieces point into the input.
            EXPECT_GE(spans[i].data(), tc.text.data());
            EXPECT_LE(spans[i].data() + spans[i].size(), tc.text.data() + tc.text.size());
        }
    }
    // The extra parentheses keep the preprocessor from taking the comma inside the braces as one
    // between macro arguments.
    EXPECT_EQ(util::Split("x.y", '.'), (V{"x", "y"}));
}

// Both the search text and the substitute are literal, so "." matches just a dot and "$&" is
// inserted as it stands. The scan goes on after the inserted text: "aaaa" with "aa" to "a" ends as
// "aa", and "a" to "aa" finishes instead of matching its own output. An empty search text changes
// nothing.
TEST(UtilString, ReplaceAllMatchesIsLiteral)
{
    const struct {
        std::string text, search, substitute, want;
    } cases[] = {
        {"it's a 'test'", "'", "'\"'\"'", "it'\"'\"'s a '\"'\"'test'\"'\"'"},
        {"run %s now %s", "%s", "x", "run x now x"},
        {"a.c abc", ".", "!", "a!c abc"},
        {"wallet %w", "%w", "'$& $1 $` $''", "wallet '$& $1 $` $''"},
        {"(a+)*", "a+", "b", "(b)*"},
        {"aaaa", "aa", "a", "aa"},
        {"abc", "", "x", "abc"},
        {"abc", "d", "x", "abc"},
        {"", "a", "x", ""},
        {"abab", "ab", "", ""},
        {"aaa", "a", "aa", "aaaaaa"},
    };
    for (const auto& tc : cases) {
        // The replacement works in place, so each row needs a copy it can change.
        std::string text = tc.text;
        ReplaceAllMatches(text, tc.search, tc.substitute);
        EXPECT_EQ(text, tc.want) << "\"" << tc.text << "\" / \"" << tc.search << "\"";
    }
}

TEST(UtilString, TrimJoinPrefix)
{
    EXPECT_EQ(TrimString(" \f\n\r\t\vab c \t"), "ab c");
    EXPECT_EQ(TrimString(" \t "), "");
    EXPECT_EQ(TrimStringView("xxaxx", "x"), "a");
    // NUL is not in the default set of trimmed characters. Both sides give a length, as a plain
    // literal would end at its first NUL.
    EXPECT_EQ(TrimString(std::string_view{"\0a\0", 3}), std::string("\0a\0", 3));
    EXPECT_EQ(util::Join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(util::Join(std::vector<std::string>{}, ", "), "");
    // The third argument turns an element into text before it is joined, here 1 into "10".
    EXPECT_EQ(util::Join(std::vector<int>{1, 2}, "+", [](int i) { return util::ToString(i * 10); }), "10+20");
    EXPECT_EQ(util::RemovePrefix("foobar", "foo"), "bar");
    // "bar" occurs in the text but not at its start, so nothing is removed.
    EXPECT_EQ(util::RemovePrefix("foobar", "bar"), "foobar");
    EXPECT_TRUE(util::ContainsNoNUL("abc"));
    EXPECT_FALSE(util::ContainsNoNUL(std::string_view{"a\0", 2}));
}

TEST(UtilString, ToStringIgnoresLocale)
{
    // A locale with digit grouping must not change the text.
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override { return '\''; }
        // The byte is a group size, not a digit character: three digits per group would print
        // 1234567 as 1'234'567.
        std::string do_grouping() const override { return "\3"; }
        char do_decimal_point() const override { return ','; }
    };
    // The new locale takes ownership of the facet and deletes it with its last user, so there is
    // no delete here.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    EXPECT_EQ(ToString(int64_t{-1234567}), "-1234567");
    EXPECT_EQ(ToString(1234567), "1234567");
    EXPECT_EQ(ToString(0.5), "0.5");
    // Six significant digits, as a stream prints by default; trailing zeros are left out.
    EXPECT_EQ(ToString(1.0 / 3), "0.333333");
    EXPECT_EQ(ToString(3.0), "3");
    // Later tests in this process would otherwise format with the grouping locale. Failed EXPECT
    // checks do not leave the function, so this line is still reached after one.
    std::locale::global(saved);
}

// Header names match in any letter case, and the mask has a fixed length, so it does not reveal
// how long the value was. Masking runs to the end of the line: in "Cookie: a; Authorization: b"
// the first match already covers the second name.
TEST(UtilString, RedactCredentialHeaders)
{
    struct Case {
        std::string_view text, want;
    };
    const std::vector<Case> cases{
        // libevent's debug line for each header it adds, as the HTTP server's log callback receives it.
        {"evhttp_add_header: key: Authorization val: Basic YWRtaW46c2VjcmV0", "evhttp_add_header: key: Authorization val: ****"},
        {"evhttp_add_header: key: authorization val: Basic eA==", "evhttp_add_header: key: authorization val: ****"},
        {"evhttp_add_header: key: Proxy-Authorization val: Basic eA==", "evhttp_add_header: key: Proxy-Authorization val: ****"},
        {"evhttp_add_header: key: COOKIE val: session=abc; other=def", "evhttp_add_header: key: COOKIE val: ****"},
        {"evhttp_add_header: key: Host val: 127.0.0.1", "evhttp_add_header: key: Host val: 127.0.0.1"},
        {"evhttp_add_header: key: WWW-Authenticate val: Basic realm=\"jsonrpc\"",
         "evhttp_add_header: key: WWW-Authenticate val: Basic realm=\"jsonrpc\""},
        // Header lines: each value to the end of its own line only.
        {"Authorization: Basic abc\r\nHost: x\r\nCookie:a=b\nX: y", "Authorization: ****\r\nHost: x\r\nCookie:****\nX: y"},
        {"authorization \t:  Basic abc", "authorization \t:  ****"},
        // An empty value has nothing to hide.
        {"Authorization:", "Authorization:"},
        {"key: Authorization val: ", "key: Authorization val: "},
        // The name must be a word of its own, followed by its separator.
        {"X-Authorization: keep", "X-Authorization: keep"},
        {"Authorizations: keep", "Authorizations: keep"},
        {"__cookie__:0123abcd", "__cookie__:0123abcd"},
        {"Set-Cookie: keep", "Set-Cookie: keep"},
        {"Authorization failed", "Authorization failed"},
        {"Authorization", "Authorization"},
        {"", ""},
        // Two in one text.
        {"Cookie: a; Authorization: b", "Cookie: ****"},
        {"Cookie: a\nAuthorization: b", "Cookie: ****\nAuthorization: ****"},
    };
    for (const Case& c : cases) {
        // Adds the input to failure messages, since the comparison prints just the result and the
        // expected text.
        SCOPED_TRACE(std::string{c.text});
        EXPECT_EQ(RedactCredentialHeaders(c.text), c.want);
    }
}
