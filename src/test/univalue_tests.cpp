// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Calls `fn` and returns the what() text of the std::runtime_error it throws ("" when none).
template <typename Fn>
std::string ErrorOf(Fn&& fn)
{
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

std::string Nested(const std::string& open, const std::string& close, int depth)
{
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(UniValueTest, ReadsAndWritesBackCompactly)
{
    struct Case {
        std::string in;
        std::string compact;
        UniValue::VType type;
    };
    const std::vector<Case> cases{
        // The small examples of RFC 8259 section 13 and its scalar texts.
        {"\"Hello world!\"", "\"Hello world!\"", UniValue::VSTR},
        {"42", "42", UniValue::VNUM},
        {"true", "true", UniValue::VBOOL},
        {"false", "false", UniValue::VBOOL},
        {" \t\r\nnull\n ", "null", UniValue::VNULL},
        {R"({
      "Image": {
          "Width":  800,
          "Height": 600,
          "Title":  "View from 15th Floor",
          "Thumbnail": {
              "Url":    "http://www.example.com/image/481989943",
              "Height": 125,
              "Width":  100
          },
          "Animated" : false,
          "IDs": [116, 943, 234, 38793]
        }
    })",
         R"({"Image":{"Width":800,"Height":600,"Title":"View from 15th Floor","Thumbnail":{"Url":"http://www.example.com/image/481989943","Height":125,"Width":100},"Animated":false,"IDs":[116,943,234,38793]}})",
         UniValue::VOBJ},
        {R"([
        {
           "precision": "zip",
           "Latitude":  37.7668,
           "Longitude": -122.3959,
           "Address":   "",
           "City":      "SAN FRANCISCO",
           "State":     "CA",
           "Zip":       "94107",
           "Country":   "US"
        },
        {
           "precision": "zip",
           "Latitude":  37.371991,
           "Longitude": -122.026020,
           "Address":   "",
           "City":      "SUNNYVALE",
           "State":     "CA",
           "Zip":       "94085",
           "Country":   "US"
        }
      ])",
         R"([{"precision":"zip","Latitude":37.7668,"Longitude":-122.3959,"Address":"","City":"SAN FRANCISCO","State":"CA","Zip":"94107","Country":"US"},{"precision":"zip","Latitude":37.371991,"Longitude":-122.026020,"Address":"","City":"SUNNYVALE","State":"CA","Zip":"94085","Country":"US"}])",
         UniValue::VARR},
        // Number texts are kept exactly, trailing zeros and exponent case included.
        {"[-0, 1.50, 1E+2, 2e-3, 0.0, 12345678901234567890123]", "[-0,1.50,1E+2,2e-3,0.0,12345678901234567890123]", UniValue::VARR},
        // Escapes are decoded; "/" comes back unescaped, non-ASCII as raw UTF-8, control bytes as \u00xx.
        {R"("\"\\\/\b\f\n\r\t\u0001\u001F\u007f\u00e9\u20AC\ud83d\ude00")",
         "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", UniValue::VSTR},
        // Raw UTF-8 passes through unchanged (bytes that form no UTF-8 are no JSON text).
        {"\"caf\xc3\xa9 \xe2\x82\xac\"", "\"caf\xc3\xa9 \xe2\x82\xac\"", UniValue::VSTR},
        // Duplicate keys are kept in text order.
        {R"({"a":1,"b":2,"a":3})", R"({"a":1,"b":2,"a":3})", UniValue::VOBJ},
        {"{}", "{}", UniValue::VOBJ},
        {"[ ]", "[]", UniValue::VARR},
        {R"([[],{},[{}],""])", R"([[],{},[{}],""])", UniValue::VARR},
    };
    for (const auto& c : cases) {
        UniValue v;
        ASSERT_TRUE(v.read(c.in)) << c.in;
        EXPECT_EQ(v.getType(), c.type) << c.in;
        EXPECT_EQ(v.write(), c.compact) << c.in;
        // What was written reads back to the same text.
        UniValue again;
        ASSERT_TRUE(again.read(v.write())) << c.in;
        EXPECT_EQ(again.write(), c.compact);
        EXPECT_EQ(again.write(4), v.write(4));
    }
}

TEST(UniValueTest, RefusesMalformedText)
{
    const std::vector<std::string> bad{
        "", " ", "01", "-01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10", "1 2", "NaN", "Infinity", "-Infinity",
        "True", "nul", "nulls", "truefalse", "[1,]", "[,1]", "[1 2]", "[1]]", "[[1]", "[1] x",
        "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{1:2}", "{\"a\"}", "{\"a\":}", "{'a':1}", "\"abc",
        "\"tab\there\"", "\"nl\nhere\"", std::string("\"nul\0byte\"", 10),
        "\"\\x41\"", "\"\\u12\"", "\"\\u12g4\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
        "\"\\ud800x\"", "\"trailing\\\"", "\xef\xbb\xbf{}", std::string("[1]\0", 4),
    };
    for (const auto& text : bad) {
        UniValue v{"kept"};
        EXPECT_FALSE(v.read(text)) << text;
        // A failed read leaves the value as it was.
        EXPECT_EQ(v.write(), "\"kept\"") << text;
    }
}

TEST(UniValueTest, NestingLimit)
{
    struct Case {
        std::string text;
        bool ok;
    };
    std::string mixed_512, mixed_513;
    for (int i = 0; i < 256; ++i) mixed_512 += "{\"k\":[";
    mixed_513 = mixed_512 + "[]";
    for (int i = 0; i < 256; ++i) {
        mixed_512 = mixed_512 + "]}";
        mixed_513 += "]}";
    }
    const std::vector<Case> cases{
        {Nested("[", "]", 512), true},
        {Nested("[", "]", 513), false},
        {Nested("{\"a\":", "}", 511), false}, // the innermost member has no value
        {mixed_512, true},
        {mixed_513, false},
        {Nested("[", "]", 100000), false},
    };
    for (const auto& c : cases) {
        UniValue v;
        EXPECT_EQ(v.read(c.text), c.ok) << c.text.size();
    }
    // The deepest accepted document writes back unchanged.
    UniValue deep;
    ASSERT_TRUE(deep.read(Nested("[", "]", 512)));
    EXPECT_EQ(deep.write(), Nested("[", "]", 512));
}

TEST(UniValueTest, PrettyLayout)
{
    UniValue v;
    ASSERT_TRUE(v.read(R"({"a":1,"b":[true,null,{"c":"x"}],"d":{},"e":[],"f":{"g":[[]]}})"));
    const std::string expected_4 =
        "{\n"
        "    \"a\": 1,\n"
        "    \"b\": [\n"
        "        true,\n"
        "        null,\n"
        "        {\n"
        "            \"c\": \"x\"\n"
        "        }\n"
        "    ],\n"
        "    \"d\": {\n"
        "    },\n"
        "    \"e\": [\n"
        "    ],\n"
        "    \"f\": {\n"
        "        \"g\": [\n"
        "            [\n"
        "            ]\n"
        "        ]\n"
        "    }\n"
        "}";
    EXPECT_EQ(v.write(4, 1), expected_4);
    EXPECT_EQ(v.write(4), expected_4); // level 0 counts as 1
    EXPECT_EQ(v.write(4, 2).substr(0, 14), "{\n        \"a\":");
    EXPECT_EQ(v.write(4, 2).substr(v.write(4, 2).size() - 6), "\n    }");

    struct Case {
        std::string in;
        unsigned int indent;
        unsigned int level;
        std::string out;
    };
    const std::vector<Case> cases{
        {"{}", 4, 1, "{\n}"},
        {"[]", 4, 1, "[\n]"},
        {"{}", 4, 3, "{\n        }"},
        {"[1,[2,[3]]]", 2, 0, "[\n  1,\n  [\n    2,\n    [\n      3\n    ]\n  ]\n]"},
        {"\"s\"", 4, 1, "\"s\""},
        {"1.10", 4, 1, "1.10"},
        {R"({"k":{}})", 0, 0, R"({"k":{}})"},
    };
    for (const auto& c : cases) {
        UniValue u;
        ASSERT_TRUE(u.read(c.in));
        EXPECT_EQ(u.write(c.indent, c.level), c.out) << c.in;
    }
}

TEST(UniValueTest, IntegerReads)
{
    struct Case {
        std::string text;
        std::string as_int;    // expected value text, or "!" for "JSON integer out of range"
        std::string as_uint32;
        std::string as_int64;
        std::string as_uint64;
    };
    const std::string X = "!";
    const std::vector<Case> cases{
        {"0", "0", "0", "0", "0"},
        {"-0", "0", X, "0", X},
        {"42", "42", "42", "42", "42"},
        {"007", "7", "7", "7", "7"},
        {"-1", "-1", X, "-1", X},
        {"1e3", X, X, X, X},
        {"1E3", X, X, X, X},
        {"1.0", X, X, X, X},
        {"-", X, X, X, X},
        {"", X, X, X, X},
        {"+1", X, X, X, X},
        {" 1", X, X, X, X},
        {"2147483647", "2147483647", "2147483647", "2147483647", "2147483647"},
        {"2147483648", X, "2147483648", "2147483648", "2147483648"},
        {"-2147483648", "-2147483648", X, "-2147483648", X},
        {"-2147483649", X, X, "-2147483649", X},
        {"4294967295", X, "4294967295", "4294967295", "4294967295"},
        {"4294967296", X, X, "4294967296", "4294967296"},
        {"9223372036854775807", X, X, "9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", X, X, X, "9223372036854775808"},
        {"-9223372036854775808", X, X, "-9223372036854775808", X},
        {"-9223372036854775809", X, X, X, X},
        {"18446744073709551615", X, X, X, "18446744073709551615"},
        {"18446744073709551616", X, X, X, X},
    };
    auto run = [&](const auto& read, const std::string& expected, const std::string& text) {
        std::string got;
        const std::string err = ErrorOf([&] { got = std::to_string(read()); });
        if (expected == X) {
            EXPECT_EQ(err, "JSON integer out of range") << text;
        } else {
            EXPECT_EQ(err, "") << text;
            EXPECT_EQ(got, expected) << text;
        }
    };
    for (const auto& c : cases) {
        // Unchecked number text: the strict rules apply to whatever text a number holds.
        const UniValue v{UniValue::VNUM, c.text};
        run([&] { return v.getInt<int>(); }, c.as_int, c.text);
        run([&] { return v.getInt<uint32_t>(); }, c.as_uint32, c.text);
        run([&] { return v.getInt<int64_t>(); }, c.as_int64, c.text);
        run([&] { return v.getInt<uint64_t>(); }, c.as_uint64, c.text);
        run([&] { return v.int_value<int64_t>(); }, c.as_int64, c.text);
    }

    // The kind is checked first, so a non-number names its own kind.
    const std::vector<std::pair<UniValue, std::string>> non_numbers{
        {UniValue{"1"}, "JSON value of type string is not of expected type number"},
        {UniValue{true}, "JSON value of type bool is not of expected type number"},
        {UniValue{}, "JSON value of type null is not of expected type number"},
        {UniValue{UniValue::VARR}, "JSON value of type array is not of expected type number"},
        {UniValue{UniValue::VOBJ}, "JSON value of type object is not of expected type number"},
    };
    for (const auto& [v, text] : non_numbers) {
        EXPECT_THROW(v.getInt<int>(), UniValue::type_error);
        EXPECT_EQ(ErrorOf([&v = v] { v.getInt<uint64_t>(); }), text);
        EXPECT_EQ(ErrorOf([&v = v] { v.get_real(); }), text);
    }
}

TEST(UniValueTest, ConstructorsAndSetters)
{
    EXPECT_EQ(UniValue{}.write(), "null");
    EXPECT_EQ(UniValue{true}.getValStr(), "1");
    EXPECT_EQ(UniValue{false}.getValStr(), "");
    EXPECT_EQ(UniValue{false}.write(), "false");
    EXPECT_EQ(UniValue{"text"}.get_str(), "text");
    EXPECT_EQ(UniValue{std::string("a\0b", 3)}.write(), "\"a\\u0000b\"");
    EXPECT_EQ(UniValue{-7}.write(), "-7");
    EXPECT_EQ(UniValue{uint32_t{4294967295U}}.write(), "4294967295");
    EXPECT_EQ(UniValue{std::numeric_limits<int64_t>::min()}.write(), "-9223372036854775808");
    EXPECT_EQ(UniValue{std::numeric_limits<uint64_t>::max()}.write(), "18446744073709551615");
    EXPECT_EQ(UniValue(UniValue::VNUM, "123.4500").write(), "123.4500");
    EXPECT_TRUE(UniValue{true}.isTrue());
    EXPECT_TRUE(UniValue{false}.isFalse());
    EXPECT_FALSE(UniValue{"1"}.isTrue());

    struct RealCase {
        double d;
        std::string text;
    };
    const std::vector<RealCase> reals{
        {0.1, "0.1"},
        {1.0, "1"},
        {-2.5, "-2.5"},
        {0.0, "0"},
        {1e300, "1e+300"},
        {1.5e-7, "1.5e-07"},
        {123456789012345678.0, "1.234567890123457e+17"},
        {1234567890123456.0, "1234567890123456"},
        {21000000.12345678, "21000000.12345678"},
    };
    for (const auto& r : reals) {
        UniValue v;
        v.set_real(r.d);
        EXPECT_EQ(v.getValStr(), r.text);
        EXPECT_TRUE(v.isNum());
        EXPECT_EQ(UniValue{r.d}.getValStr(), r.text);
        EXPECT_DOUBLE_EQ(v.get_real(), std::stod(r.text));
    }

    // Not-a-number and infinities are refused and leave the value unchanged.
    struct BadReal {
        double d;
        std::string message;
    };
    const std::vector<BadReal> bad_reals{
        {std::nan(""), "The string 'nan' is not a valid JSON number"},
        {std::numeric_limits<double>::infinity(), "The string 'inf' is not a valid JSON number"},
        {-std::numeric_limits<double>::infinity(), "The string '-inf' is not a valid JSON number"},
    };
    for (const auto& b : bad_reals) {
        UniValue v{"before"};
        EXPECT_EQ(ErrorOf([&] { v.set_real(b.d); }), b.message);
        EXPECT_EQ(v.get_str(), "before");
    }

    // Each setter drops members.
    UniValue obj{UniValue::VOBJ};
    obj.push_kv("a", 1);
    obj.set_int64(5);
    EXPECT_EQ(obj.size(), 0U);
    EXPECT_EQ(obj.write(), "5");
    obj.set_string("s");
    EXPECT_EQ(obj.write(), "\"s\"");
    obj.set_bool(true);
    EXPECT_EQ(obj.write(), "true");
    obj.set_null();
    EXPECT_TRUE(obj.isNull());
}

TEST(UniValueTest, RealReads)
{
    struct Case {
        std::string text;
        double value; // NaN marks "JSON double out of range"
    };
    const std::vector<Case> cases{
        {"0.5", 0.5},
        {"-1E2", -100.0},
        {"12345678901234567890", 12345678901234567890.0},
        {"1e-400", 0.0}, // below the range: rounds to zero
        {"0", 0.0},
        {"1e400", std::nan("")},
        {"-1e400", std::nan("")},
        {"abc", std::nan("")},
        {"", std::nan("")},
    };
    for (const auto& c : cases) {
        const UniValue v{UniValue::VNUM, c.text};
        if (std::isnan(c.value)) {
            EXPECT_EQ(ErrorOf([&] { v.get_real(); }), "JSON double out of range") << c.text;
        } else {
            EXPECT_DOUBLE_EQ(v.get_real(), c.value) << c.text;
            EXPECT_DOUBLE_EQ(v.real_value(), c.value);
        }
    }
}

TEST(UniValueTest, TypedReadsAndErrors)
{
    UniValue v;
    ASSERT_TRUE(v.read(R"({"s":"x","n":3,"t":true,"f":false,"z":null,"a":[1,"2"],"o":{"k":"v"}})"));
    EXPECT_EQ(v["s"].get_str(), "x");
    EXPECT_TRUE(v["t"].get_bool());
    EXPECT_TRUE(v["t"].bool_value());
    EXPECT_FALSE(v["f"].get_bool());
    EXPECT_EQ(v["a"].get_array().size(), 2U);
    EXPECT_EQ(v["a"].array_value()[1].get_str(), "2");
    EXPECT_EQ(v["o"].get_obj()["k"].get_str(), "v");
    EXPECT_EQ(v["o"].object_value().get_keys(), std::vector<std::string>{"k"});
    EXPECT_EQ(v.get_keys(), (std::vector<std::string>{"s", "n", "t", "f", "z", "a", "o"}));
    EXPECT_EQ(v.get_values().size(), 7U);
    EXPECT_EQ(v["a"].get_values()[0].getInt<int>(), 1);

    struct Case {
        std::function<void()> fn;
        std::string message;
    };
    const std::vector<Case> cases{
        {[&] { v["n"].get_str(); }, "JSON value of type number is not of expected type string"},
        {[&] { v["s"].get_bool(); }, "JSON value of type string is not of expected type bool"},
        {[&] { v["z"].get_obj(); }, "JSON value of type null is not of expected type object"},
        {[&] { v["o"].get_array(); }, "JSON value of type object is not of expected type array"},
        {[&] { v["a"].get_keys(); }, "JSON value of type array is not of expected type object"},
        {[&] { v["s"].get_values(); }, "JSON value is not an object or array as expected"},
        {[&] { v["z"].get_values(); }, "JSON value is not an object or array as expected"},
        {[&] { v["t"].check_type(UniValue::VNUM); }, "JSON value of type bool is not of expected type number"},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.fn), c.message);
    EXPECT_THROW(v["n"].get_str(), UniValue::type_error);
    EXPECT_THROW(v["s"].get_values(), std::runtime_error);

    const std::vector<std::pair<UniValue::VType, std::string>> names{
        {UniValue::VNULL, "null"}, {UniValue::VOBJ, "object"}, {UniValue::VARR, "array"},
        {UniValue::VSTR, "string"}, {UniValue::VNUM, "number"}, {UniValue::VBOOL, "bool"}};
    for (const auto& [t, name] : names) EXPECT_EQ(UniValueTypeName(t), name);
}

TEST(UniValueTest, LookupsNeverThrow)
{
    UniValue obj;
    ASSERT_TRUE(obj.read(R"({"a":1,"b":null,"a":2,"A":3})"));
    const UniValue arr{UniValue::VARR};
    const UniValue str{"a"};

    EXPECT_EQ(obj["a"].getValStr(), "1"); // first of a repeated key
    EXPECT_EQ(find_value(obj, "a").getValStr(), "1");
    EXPECT_EQ(&obj["missing"], &NullUniValue);
    EXPECT_EQ(&obj.get_item_by_key("missing"), &NullUniValue);
    EXPECT_EQ(&arr["a"], &NullUniValue);
    EXPECT_EQ(&str["a"], &NullUniValue);
    EXPECT_EQ(&find_value(str, "a"), &NullUniValue);
    EXPECT_EQ(obj.find_value(std::string_view{"ab", 1}).getValStr(), "1");
    EXPECT_EQ(&arr.find_value("a"), &NullUniValue);
    EXPECT_EQ(&str[0], &NullUniValue);
    EXPECT_EQ(&arr[0], &NullUniValue);
    EXPECT_EQ(obj[3].getValStr(), "3");
    EXPECT_EQ(&obj[4], &NullUniValue);

    EXPECT_EQ(obj.find_key_index("b"), 1U); // present even though the value is null
    EXPECT_TRUE(obj.exists("b"));
    EXPECT_EQ(obj.find_key_index("A"), 3U);
    EXPECT_FALSE(obj.find_key_index("B").has_value()); // case-sensitive
    EXPECT_FALSE(str.exists("a"));

    const auto map = obj.to_map();
    ASSERT_EQ(map.size(), 3U);
    EXPECT_EQ(map.begin()->first, "A");
    EXPECT_EQ(map.at("a").getValStr(), "2"); // last of a repeated key wins
    EXPECT_TRUE(map.at("b").isNull());
}

TEST(UniValueTest, BuildingContainers)
{
    UniValue obj{UniValue::VOBJ};
    obj.push_kv("x", 1);
    obj.push_kv("y", "two");
    obj.push_kv("x", UniValue{UniValue::VARR}); // replaced in place, position kept
    obj.append_kv("y", false);                  // appended without a search
    obj.pushKV("z", true);
    obj.pushKVEnd("z", UniValue{});
    EXPECT_EQ(obj.write(), R"({"x":[],"y":"two","y":false,"z":true,"z":null})");

    UniValue more{UniValue::VOBJ};
    more.push_kv("x", 9);
    more.push_kv("w", 8);
    obj.append_members(more);
    EXPECT_EQ(obj.write(), R"({"x":[],"y":"two","y":false,"z":true,"z":null,"x":9,"w":8})");
    UniValue self_copy = more;
    self_copy.pushKVs(self_copy);
    EXPECT_EQ(self_copy.write(), R"({"x":9,"w":8,"x":9,"w":8})");

    UniValue arr{UniValue::VARR};
    arr.push_back(1);
    arr.push_back("s");
    arr.push_backV({UniValue{}, UniValue{true}});
    arr.append_values({UniValue{uint64_t{7}}});
    EXPECT_EQ(arr.write(), R"([1,"s",null,true,7])");

    // Copies are deep.
    UniValue copy = obj;
    copy.push_kv("x", 0);
    EXPECT_EQ(obj["x"].write(), "[]");
    EXPECT_EQ(copy["x"].write(), "0");

    const std::string not_object = "JSON value of type array is not of expected type object";
    const std::string not_array = "JSON value of type object is not of expected type array";
    EXPECT_EQ(ErrorOf([&] { arr.push_kv("k", 1); }), not_object);
    EXPECT_EQ(ErrorOf([&] { arr.append_kv("k", 1); }), not_object);
    EXPECT_EQ(ErrorOf([&] { obj.append_members(arr); }), not_object);
    EXPECT_EQ(ErrorOf([&] { arr.append_members(obj); }), not_object);
    EXPECT_EQ(ErrorOf([&] { obj.push_back(1); }), not_array);
    EXPECT_EQ(ErrorOf([&] { obj.push_backV({}); }), not_array);
    UniValue null_value;
    EXPECT_THROW(null_value.push_back(1), UniValue::type_error);
    EXPECT_EQ(arr.size(), 5U);
    EXPECT_EQ(obj.size(), 7U);
}

} // namespace
