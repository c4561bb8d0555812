// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// JSON text is UTF-8: the reader refuses string content that is not, whatever the kind of fault, and
// the writer writes only UTF-8, text stored before the reader refused such content included. The
// reader's memory limit bounds what a document can make it allocate.

#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace univalue_utf8_tests {

struct Case {
    const char* name;
    std::string bytes;
};

// Well-formed sequences at the edges of each range of the standard's table of well-formed byte
// sequences, and of the decoder stress test's first sections (first and last code point of each
// length, boundary conditions around the surrogates and the planes).
const std::vector<Case> WELL_FORMED{
    {"U+007F", "\x7f"},
    {"U+0080 (first of two bytes)", "\xc2\x80"},
    {"U+07FF (last of two bytes)", "\xdf\xbf"},
    {"U+0800 (first of three bytes)", "\xe0\xa0\x80"},
    {"U+D7FF (below the surrogates)", "\xed\x9f\xbf"},
    {"U+E000 (above the surrogates)", "\xee\x80\x80"},
    {"U+FFFD", "\xef\xbf\xbd"},
    {"U+FFFF (last of three bytes)", "\xef\xbf\xbf"},
    {"U+10000 (first of four bytes)", "\xf0\x90\x80\x80"},
    {"U+10FFFF (last code point)", "\xf4\x8f\xbf\xbf"},
    {"Greek word kosme", "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5"},
    {"cafe with acute accent", "caf\xc3\xa9"},
};

// Each class of ill-formed content, with the stress test's examples of it.
const std::vector<Case> ILL_FORMED{
    {"Latin-1 e acute", "caf\xe9"},
    {"lone continuation byte 80", "\x80"},
    {"lone continuation byte BF", "\xbf"},
    {"two continuation bytes", "\x80\xbf"},
    {"C0 lead (always overlong)", "\xc0\xaf"},
    {"C1 lead (always overlong)", "\xc1\xbf"},
    {"overlong NUL in two bytes", "\xc0\x80"},
    {"overlong slash in three bytes", "\xe0\x80\xaf"},
    {"overlong U+07FF in three bytes", "\xe0\x9f\xbf"},
    {"overlong slash in four bytes", "\xf0\x80\x80\xaf"},
    {"overlong U+FFFF in four bytes", "\xf0\x8f\xbf\xbf"},
    {"five-byte form", "\xf8\x88\x80\x80\x80"},
    {"six-byte form", "\xfc\x84\x80\x80\x80\x80"},
    {"FE", "\xfe"},
    {"FF", "\xff"},
    {"FF FE", "wx\xff\xfe"},
    {"high surrogate U+D800 encoded", "\xed\xa0\x80"},
    {"low surrogate U+DFFF encoded", "\xed\xbf\xbf"},
    {"surrogate pair encoded as two sequences", "\xed\xa0\x80\xed\xb0\x80"},
    {"above U+10FFFF (F4 90)", "\xf4\x90\x80\x80"},
    {"F5 lead", "\xf5\x80\x80\x80"},
    {"two-byte sequence cut", "\xc2"},
    {"three-byte sequence cut after two", "\xe2\x82"},
    {"three-byte sequence cut after one", "\xe2"},
    {"four-byte sequence cut after three", "\xf0\x9f\x98"},
    {"cut sequence before ASCII", "\xe2\x82x"},
    {"lead followed by a lead", "\xc3\xc3\xa9"},
    {"valid text around a stray byte", "ok\xc3\xa9\x80ok"},
};

std::string Quoted(const std::string& bytes)
{
    return "\"" + bytes + "\"";
}

TEST(UniValueUtf8, ReaderTakesEveryWellFormedSequenceAsItStands)
{
    for (const Case& c : WELL_FORMED) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(IsValidUtf8(c.bytes));
        UniValue v;
        ASSERT_TRUE(v.read(Quoted(c.bytes)));
        EXPECT_EQ(v.get_str(), c.bytes);
        // As a key and inside a container too; and the writer gives the same bytes back.
        ASSERT_TRUE(v.read("{" + Quoted(c.bytes) + ":[" + Quoted(c.bytes) + "]}"));
        EXPECT_EQ(v.get_keys().at(0), c.bytes);
        EXPECT_EQ(v.write(), "{" + JsonQuoteString(c.bytes) + ":[" + JsonQuoteString(c.bytes) + "]}");
    }
}

TEST(UniValueUtf8, ReaderRefusesContentThatIsNotUtf8AsItRefusesALoneSurrogateEscape)
{
    UniValue v{"untouched"};
    EXPECT_FALSE(v.read(R"("\ud800")"));
    for (const Case& c : ILL_FORMED) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(IsValidUtf8(c.bytes));
        EXPECT_FALSE(v.read(Quoted(c.bytes)));
        EXPECT_FALSE(v.read("{" + Quoted(c.bytes) + ":1}"));
        EXPECT_FALSE(v.read("[1,{\"label\":" + Quoted(c.bytes) + "}]"));
        EXPECT_EQ(v.get_str(), "untouched");
        // The node's own files from before are read as they were written.
        EXPECT_EQ(v.read(Quoted(c.bytes), UniValue::ReadOptions{.accept_raw_bytes = true}), UniValue::ReadResult::OK);
        EXPECT_EQ(v.get_str(), c.bytes);
        v.set_string("untouched");
    }
}

const std::string FFFD{"\xef\xbf\xbd"};

std::string Repeat(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(UniValueUtf8, WriterWritesEachByteThatFitsNoSequenceAsAReplacementCharacter)
{
    const struct {
        const char* name;
        std::string stored;
        std::string written;
    } cases[]{
        {"Latin-1 label", "caf\xe9", "caf" + FFFD},
        {"raw wallet name", "wx\xff\xfe", "wx" + FFFD + FFFD},
        {"overlong slash", "\xc0\xaf", FFFD + FFFD},
        {"encoded surrogate", "\xed\xa0\x80", Repeat(FFFD, 3)},
        {"cut sequence", "\xe2\x82", FFFD + FFFD},
        {"cut sequence before a well-formed one", "\xe2\x82\xc3\xa9", FFFD + FFFD + "\xc3\xa9"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", Repeat(FFFD, 4)},
        // The standard's example of ill-formed subsequences (61 F1 80 80 E1 80 C2 62 80 63 80 BF 64):
        // each byte of each maximal subpart is replaced on its own.
        {"standard's example", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
         "a" + Repeat(FFFD, 6) + "b" + FFFD + "c" + FFFD + FFFD + "d"},
        {"escapes keep their form beside it", "\"\x80\n\x7f", "\\\"" + FFFD + "\\n\\u007f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonQuoteString(c.stored), "\"" + c.written + "\"");
        UniValue obj{UniValue::VOBJ};
        obj.push_kv(c.stored, c.stored);
        const std::string text{obj.write()};
        EXPECT_EQ(text, "{\"" + c.written + "\":\"" + c.written + "\"}");
        EXPECT_EQ(obj.write(4), "{\n    \"" + c.written + "\": \"" + c.written + "\"\n}");
        // What is written reads back under the strict reader.
        UniValue back;
        ASSERT_TRUE(back.read(text));
        EXPECT_TRUE(IsValidUtf8(back.get_keys().at(0)));
    }
    for (const Case& c : ILL_FORMED) {
        SCOPED_TRACE(c.name);
        const std::string replaced{Utf8WithReplacements(c.bytes)};
        EXPECT_TRUE(IsValidUtf8(replaced));
        EXPECT_EQ(JsonQuoteString(c.bytes), JsonQuoteString(replaced));
    }
    for (const Case& c : WELL_FORMED) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8WithReplacements(c.bytes), c.bytes);
    }
}

TEST(UniValueUtf8, SequenceLengthFollowsTheLeadByte)
{
    EXPECT_EQ(Utf8SequenceLength(""), 0U);
    EXPECT_EQ(Utf8SequenceLength("a"), 1U);
    EXPECT_EQ(Utf8SequenceLength("\xc3\xa9x"), 2U);
    EXPECT_EQ(Utf8SequenceLength("\xe2\x82\xac"), 3U);
    EXPECT_EQ(Utf8SequenceLength("\xf0\x9f\x98\x80"), 4U);
    EXPECT_EQ(Utf8SequenceLength("\xe2\x82"), 0U);
    EXPECT_EQ(Utf8SequenceLength("\x80"), 0U);
}

UniValue::ReadResult ReadWithin(const std::string& text, size_t max_memory)
{
    UniValue v;
    return v.read(text, UniValue::ReadOptions{.max_memory = max_memory});
}

TEST(UniValueUtf8, MemoryLimitBoundsWhatADocumentMakesTheReaderAllocate)
{
    // A million zeros: two bytes of text each, and a value of some 90 bytes each.
    std::string zeros{"["};
    for (int i = 0; i < 1'000'000; ++i) zeros += "0,";
    zeros.back() = ']';
    EXPECT_EQ(ReadWithin(zeros, 16 * zeros.size()), UniValue::ReadResult::OVER_MEMORY);
    EXPECT_EQ(ReadWithin(zeros, 300'000'000), UniValue::ReadResult::OK);
    // Nested and keyed the same.
    EXPECT_EQ(ReadWithin("{\"a\":" + zeros + "}", 16 * zeros.size()), UniValue::ReadResult::OVER_MEMORY);
    EXPECT_EQ(ReadWithin("[" + zeros + "]", 16 * zeros.size()), UniValue::ReadResult::OVER_MEMORY);
    // Long texts count their bytes: a string of 1 MB does not fit in less.
    const std::string big{"\"" + std::string(1'000'000, 'a') + "\""};
    EXPECT_EQ(ReadWithin(big, 900'000), UniValue::ReadResult::OVER_MEMORY);
    EXPECT_EQ(ReadWithin(big, 1'100'000), UniValue::ReadResult::OK);
    // A syntax error is told apart from the limit, and the value is left alone on either.
    EXPECT_EQ(ReadWithin("[0,", 1'000'000), UniValue::ReadResult::SYNTAX_ERROR);
    UniValue v{"untouched"};
    EXPECT_EQ(v.read(zeros, UniValue::ReadOptions{.max_memory = 1000}), UniValue::ReadResult::OVER_MEMORY);
    EXPECT_EQ(v.get_str(), "untouched");
    // Small documents fit in small limits: the containers allocate to fit.
    EXPECT_EQ(ReadWithin(R"({"method":"help","params":[],"id":1})", 4096), UniValue::ReadResult::OK);
}

TEST(UniValueUtf8, ReadContainersHoldExactlyTheirMembers)
{
    UniValue v;
    ASSERT_TRUE(v.read(R"([[1,2,3],{"a":[],"b":{"c":[4,5]}},"x",[],{}])"));
    EXPECT_EQ(v.write(), R"([[1,2,3],{"a":[],"b":{"c":[4,5]}},"x",[],{}])");
    EXPECT_EQ(v[size_t{0}].size(), 3U);
    EXPECT_EQ(v[size_t{1}]["b"]["c"][size_t{1}].getInt<int>(), 5);
    // Taking the values out leaves an empty container of the kind.
    std::vector<UniValue> taken{v.take_values()};
    EXPECT_EQ(taken.size(), 5U);
    EXPECT_TRUE(v.isArray());
    EXPECT_TRUE(v.empty());
    std::vector<UniValue> members{taken[1].take_values()};
    EXPECT_EQ(members.size(), 2U);
    EXPECT_TRUE(taken[1].isObject());
    EXPECT_TRUE(taken[1].get_keys().empty());
}

} // namespace univalue_utf8_tests
