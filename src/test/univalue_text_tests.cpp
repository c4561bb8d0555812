// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace univalue_text_tests {

// The key "a" appears twice, first as true and then as -2.5e3, so a lookup that took the last
// entry would not give a bool. The text has no spaces between tokens, which lets compact output be
// compared with it byte for byte.
const std::string OBJ_TEXT{R"({"b":[1,"x",{"c":null}],"a":true,"a":-2.5e3,"s":"q\"\n"})"};
const std::string ARR_TEXT{R"([{"k":1},[],"t",false,7])"};

// EXPECT_TRUE records a failed parse but does not stop the helper, so the caller still gets a
// value and its own comparisons run.
UniValue Read(const std::string& text)
{
    UniValue v;
    EXPECT_TRUE(v.read(text));
    return v;
}

TEST(UniValueText, ReadsAsTheParsedValueThroughEveryAccessor)
{
    const UniValue parsed_obj{Read(OBJ_TEXT)};
    const UniValue parsed_arr{Read(ARR_TEXT)};
    // Each check on a fresh value: the first look at the members is the one that reads them.
    const std::vector<std::function<void(const UniValue& text, const UniValue& parsed)>> checks{
        [](const UniValue& t, const UniValue& p) { EXPECT_EQ(t.size(), p.size()); },
        [](const UniValue& t, const UniValue& p) { EXPECT_EQ(t.empty(), p.empty()); },
        [](const UniValue& t, const UniValue& p) { EXPECT_EQ(t.getValStr(), p.getValStr()); },
        [](const UniValue& t, const UniValue& p) { EXPECT_EQ(t.get_values().size(), p.get_values().size()); },
        [](const UniValue& t, const UniValue& p) { EXPECT_EQ(t[size_t{0}].write(), p[size_t{0}].write()); },
        [](const UniValue& t, const UniValue& p) { EXPECT_EQ(t.write(2), p.write(2)); },
        [](const UniValue& t, const UniValue& p) {
            // For the array this check asserts nothing; keys are compared only when the parsed
            // value is an object.
            if (p.isObject()) {
                EXPECT_EQ(t.get_keys(), p.get_keys());
            }
        },
        [](const UniValue& t, const UniValue& p) { EXPECT_EQ(t["a"].write(), p["a"].write()); },
        [](const UniValue& t, const UniValue& p) { EXPECT_EQ(t.find_key_index("s"), p.find_key_index("s")); },
        [](const UniValue& t, const UniValue& p) { EXPECT_EQ(t.to_map().size(), p.to_map().size()); },
    };
    for (size_t i = 0; i < checks.size(); ++i) {
        // The index names the failing lambda, counted from 0: a trace of 6 is the get_keys
        // comparison.
        SCOPED_TRACE(i);
        checks[i](UniValue::FromJsonText(UniValue::VOBJ, OBJ_TEXT), parsed_obj);
        checks[i](UniValue::FromJsonText(UniValue::VARR, ARR_TEXT), parsed_arr);
    }
    const UniValue obj{UniValue::FromJsonText(UniValue::VOBJ, OBJ_TEXT)};
    EXPECT_TRUE(obj.isObject());
    // The string selects by key and the size_t by position: "b", then its third element
    // {"c":null}, then "c".
    EXPECT_EQ(obj["b"][size_t{2}]["c"].getType(), UniValue::VNULL);
    // The first of a repeated key, as for a parsed object.
    EXPECT_TRUE(obj["a"].get_bool());
    // Once read, the value writes the same text again.
    EXPECT_EQ(obj.write(), OBJ_TEXT);
}

TEST(UniValueText, WritesTheTextAsItStandsInsideOtherValues)
{
    UniValue reply{UniValue::VOBJ};
    reply.pushKV("result", UniValue::FromJsonText(UniValue::VARR, ARR_TEXT));
    reply.pushKV("id", 1);
    // The expected text has ARR_TEXT spliced in unchanged, giving
    // {"result":[{"k":1},[],"t",false,7],"id":1}.
    EXPECT_EQ(reply.write(), R"({"result":)" + ARR_TEXT + R"(,"id":1})");
    // Copies carry the text.
    const UniValue copy{reply};
    EXPECT_EQ(copy.write(), reply.write());
    // Indented output is that of the members.
    EXPECT_EQ(reply.write(1), Read(reply.write()).write(1));
}

TEST(UniValueText, ChangesApplyToTheMembersReadFromTheText)
{
    UniValue obj{UniValue::FromJsonText(UniValue::VOBJ, R"({"a":1})")};
    // The key is already in the text, so its 1 becomes 2 in place, while "z" is new and goes at
    // the end.
    obj.pushKV("a", 2);
    obj.pushKV("z", "w");
    EXPECT_EQ(obj.write(), R"({"a":2,"z":"w"})");

    UniValue more{UniValue::FromJsonText(UniValue::VOBJ, R"({"m":[]})")};
    UniValue base{UniValue::VOBJ};
    // Here the value made from text is the source, so its members have to be read for the copy
    // into a plain object.
    base.pushKVs(more);
    EXPECT_EQ(base.write(), R"({"m":[]})");

    UniValue arr{UniValue::FromJsonText(UniValue::VARR, "[1]")};
    arr.push_back(2);
    arr.push_backV({UniValue{3}});
    EXPECT_EQ(arr.write(), "[1,2,3]");

    // A setter replaces the value, text and all.
    UniValue replaced{UniValue::FromJsonText(UniValue::VARR, "[1]")};
    replaced.set_int(5);
    // A number has no members, so a size of 1 below would mean the old array was still there.
    EXPECT_EQ(replaced.write(), "5");
    EXPECT_EQ(replaced.size(), 0U);
}

TEST(UniValueText, TextThatDoesNotReadAsItsKindThrowsWhenLookedAt)
{
    // The first two texts are sound JSON of the other container kind, the third stops after the
    // colon and the last is empty.
    for (const auto& [type, text] : std::vector<std::pair<UniValue::VType, std::string>>{
             {UniValue::VOBJ, "[1]"}, {UniValue::VARR, "{}"}, {UniValue::VOBJ, "{\"a\":"}, {UniValue::VARR, ""}}) {
        SCOPED_TRACE(text);
        // Construction stands outside EXPECT_THROW: a bad text is accepted here, and the exception
        // is expected only from size().
        const UniValue v{UniValue::FromJsonText(type, text)};
        EXPECT_THROW((void)v.size(), std::runtime_error);
    }
    // Only containers are made from text.
    EXPECT_THROW(UniValue::FromJsonText(UniValue::VSTR, "\"s\""), std::runtime_error);
}

} // namespace univalue_text_tests
