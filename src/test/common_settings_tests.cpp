#include <common/settings.h>

#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using common::MergeSetting;
using common::MergeSettingList;
using common::OnlyInDefaultSection;
using common::Settings;
using common::SettingsSpan;

namespace {

SettingsValue Str(const std::string& s) { return SettingsValue{s}; }
SettingsValue Num(const std::string& text) { return SettingsValue{UniValue::VNUM, text}; }
const SettingsValue NEG{false};
const SettingsValue DOUBLE_NEG{true};

SettingsValue Arr(const std::vector<SettingsValue>& items)
{
    SettingsValue arr{UniValue::VARR};
    for (const auto& item : items) arr.push_back(item);
    return arr;
}

//! Compact JSON of a merged list, e.g. ["a","b"].
std::string ListText(const std::vector<SettingsValue>& values)
{
    return Arr(values).write();
}

//! Expects fn to throw a runtime_error whose text is exactly `what`.
void ExpectThrowText(const std::function<void()>& fn, const std::string& what)
{
    try {
        fn();
        ADD_FAILURE() << "no exception, expected: " << what;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, what);
    }
}

} // namespace

TEST(SettingsSpanTest, NegationBookkeeping)
{
    const struct {
        std::vector<SettingsValue> values;
        bool last_negated;
        size_t negated_count;
        bool empty;
        std::string after_negation;
    } cases[] = {
        {{}, false, 0, true, "[]"},
        {{Str("a"), Str("b")}, false, 0, false, R"(["a","b"])"},
        {{Str("a"), NEG}, true, 2, true, "[]"},
        {{Str("a"), NEG, Str("c")}, false, 2, false, R"(["c"])"},
        {{NEG, Str("b"), NEG, Str("d"), Str("e")}, false, 3, false, R"(["d","e"])"},
        {{DOUBLE_NEG}, false, 0, false, "[true]"},
    };
    for (const auto& tc : cases) {
        const SettingsSpan span{tc.values};
        EXPECT_EQ(span.last_negated(), tc.last_negated) << ListText(tc.values);
        EXPECT_EQ(span.negated_count(), tc.negated_count) << ListText(tc.values);
        EXPECT_EQ(span.empty(), tc.empty) << ListText(tc.values);
        EXPECT_EQ(ListText(std::vector<SettingsValue>(span.begin(), span.end())), tc.after_negation) << ListText(tc.values);
    }
    const SettingsSpan single{NEG};
    EXPECT_TRUE(single.last_negated());
    EXPECT_TRUE(single.empty());
}

TEST(SettingsMerge, PrecedenceAndFirstOrLastValue)
{
    struct Case {
        const char* what;
        std::function<void(Settings&)> fill;
        std::string section;
        bool skip_default;
        bool persistent_only;
        bool chain_selection;
        std::string merged;
        std::string list;
    };
    const std::vector<Case> cases{
        {"nothing anywhere", [](Settings&) {}, "", false, false, false, "null", "[]"},
        {"command line: last wins",
         [](Settings& s) { s.command_line_values["foo"] = {Str("1"), Str("2")}; },
         "", false, false, false, R"("2")", R"(["1","2"])"},
        {"default section: first wins",
         [](Settings& s) { s.config_values[""]["foo"] = {Str("1"), Str("2")}; },
         "", false, false, false, R"("1")", R"(["1","2"])"},
        {"read-write file: first wins",
         [](Settings& s) { s.rw_config["foo"] = {Str("1"), Str("2")}; },
         "", false, false, false, R"("1")", R"(["1","2"])"},
        {"section value, negation, value: first after the negation",
         [](Settings& s) { s.config_values["test"]["foo"] = {Str("1"), NEG, Str("3")}; },
         "test", false, false, false, R"("3")", R"(["3"])"},
        {"section value then negation",
         [](Settings& s) { s.config_values[""]["foo"] = {Str("1"), NEG}; },
         "", false, false, false, "false", "[]"},
        {"command-line negation beats the configuration file",
         [](Settings& s) {
             s.command_line_values["foo"] = {NEG};
             s.config_values[""]["foo"] = {Str("1")};
         },
         "", false, false, false, "false", "[]"},
        {"command-line negation then value revives the configuration file in lists",
         [](Settings& s) {
             s.command_line_values["foo"] = {NEG, Str("a")};
             s.config_values[""]["foo"] = {Str("b")};
         },
         "", false, false, false, R"("a")", R"(["a","b"])"},
        {"command line values then configuration file value",
         [](Settings& s) {
             s.command_line_values["foo"] = {Str("a"), Str("b")};
             s.config_values[""]["foo"] = {Str("c")};
         },
         "", false, false, false, R"("b")", R"(["a","b","c"])"},
        {"forced array ends the merge except for configuration-like sources",
         [](Settings& s) {
             s.forced_values["foo"] = Arr({Str("x"), Str("y")});
             s.rw_settings["foo"] = Str("settings");
             s.config_values[""]["foo"] = {Str("c")};
         },
         "", false, false, false, R"(["x","y"])", R"(["x","y","c"])"},
        {"read-write file beats settings file and configuration file",
         [](Settings& s) {
             s.rw_config["foo"] = {Str("rw")};
             s.rw_settings["foo"] = Str("settings");
             s.config_values[""]["foo"] = {Str("conf")};
         },
         "", false, false, false, R"("rw")", R"(["rw","settings","conf"])"},
        {"read-write file survives persistent_only",
         [](Settings& s) {
             s.command_line_values["foo"] = {Str("cl")};
             s.rw_config["foo"] = {Str("rw")};
             s.rw_settings["foo"] = Str("settings");
         },
         "", false, true, false, R"("rw")", R"(["cl","rw","settings"])"},
        {"persistent_only skips command line and forced values",
         [](Settings& s) {
             s.forced_values["foo"] = Str("forced");
             s.command_line_values["foo"] = {Str("cl")};
             s.rw_settings["foo"] = Str("settings");
         },
         "", false, true, false, R"("settings")", R"(["forced"])"},
        {"settings file beats the network section",
         [](Settings& s) {
             s.rw_settings["foo"] = Num("7");
             s.config_values["test"]["foo"] = {Str("net")};
         },
         "test", false, false, false, "7", R"([7,"net"])"},
        {"network section beats default section",
         [](Settings& s) {
             s.config_values["test"]["foo"] = {Str("net")};
             s.config_values[""]["foo"] = {Str("def")};
         },
         "test", false, false, false, R"("net")", R"(["net","def"])"},
        {"other network's section is not consulted",
         [](Settings& s) { s.config_values["regtest"]["foo"] = {Str("net")}; },
         "test", false, false, false, "null", "[]"},
        {"empty section name skips the network sections",
         [](Settings& s) { s.config_values["test"]["foo"] = {Str("net")}; },
         "", false, false, false, "null", "[]"},
        {"skip_default_section ignores default values",
         [](Settings& s) { s.config_values[""]["foo"] = {Str("1")}; },
         "test", true, false, false, "null", "[]"},
        {"skip_default_section keeps a trailing default negation",
         [](Settings& s) { s.config_values[""]["foo"] = {Str("1"), NEG}; },
         "test", true, false, false, "false", "[]"},
        {"chain_selection passes over a negated command line",
         [](Settings& s) {
             s.command_line_values["foo"] = {NEG};
             s.config_values[""]["foo"] = {Str("1")};
         },
         "", false, false, true, R"("1")", "[]"},
        {"chain_selection takes the last value of a section",
         [](Settings& s) { s.config_values[""]["foo"] = {Str("1"), Str("0")}; },
         "", false, false, true, R"("0")", R"(["1","0"])"},
        {"double negation is an affirmative value",
         [](Settings& s) { s.command_line_values["foo"] = {DOUBLE_NEG}; },
         "", false, false, false, "true", "[true]"},
    };
    for (const Case& tc : cases) {
        Settings settings;
        tc.fill(settings);
        EXPECT_EQ(MergeSetting(settings, tc.section, "foo", tc.skip_default, tc.persistent_only, tc.chain_selection).write(), tc.merged)
            << tc.what;
        // The list merge has no persistent or chain-selection mode: it always sees every source.
        EXPECT_EQ(ListText(MergeSettingList(settings, tc.section, "foo", tc.skip_default)), tc.list) << tc.what;
    }
}

TEST(SettingsMerge, ListOnlyRules)
{
    Settings settings;
    // A negation at the end of the command line discards every configuration-file value.
    settings.command_line_values["foo"] = {Str("a"), NEG};
    settings.rw_config["foo"] = {Str("rw")};
    settings.config_values["test"]["foo"] = {Str("net")};
    settings.config_values[""]["foo"] = {Str("def")};
    EXPECT_EQ(ListText(MergeSettingList(settings, "test", "foo", false)), "[]");

    // Without the trailing negation every configuration-like source contributes, after its own last negation.
    settings.command_line_values["foo"] = {NEG, Str("a")};
    settings.config_values["test"]["foo"] = {Str("x"), NEG, Str("net")};
    EXPECT_EQ(ListText(MergeSettingList(settings, "test", "foo", false)), R"(["a","rw","net","def"])");
    // skip_default_section drops the default section from the list, negation or not.
    EXPECT_EQ(ListText(MergeSettingList(settings, "test", "foo", true)), R"(["a","rw","net"])");
    settings.config_values[""]["foo"] = {Str("def"), NEG};
    EXPECT_EQ(ListText(MergeSettingList(settings, "test", "foo", true)), R"(["a","rw","net"])");

    // A settings-file array contributes its elements while nothing has ended the merge.
    Settings arr;
    arr.rw_settings["w"] = Arr({Str("one"), Str("two")});
    arr.config_values[""]["w"] = {Str("three")};
    EXPECT_EQ(ListText(MergeSettingList(arr, "", "w", false)), R"(["one","two","three"])");
}

TEST(SettingsMerge, OnlyInDefaultSection)
{
    const struct {
        const char* what;
        std::function<void(Settings&)> fill;
        bool expected;
    } cases[] = {
        {"only default", [](Settings& s) { s.config_values[""]["foo"] = {Str("1")}; }, true},
        {"nowhere", [](Settings&) {}, false},
        {"command line too",
         [](Settings& s) {
             s.config_values[""]["foo"] = {Str("1")};
             s.command_line_values["foo"] = {Str("2")};
         },
         false},
        {"command-line negation does not count",
         [](Settings& s) {
             s.config_values[""]["foo"] = {Str("1")};
             s.command_line_values["foo"] = {NEG};
         },
         true},
        {"network section too",
         [](Settings& s) {
             s.config_values[""]["foo"] = {Str("1")};
             s.config_values["test"]["foo"] = {Str("2")};
         },
         false},
        {"default ends in negation", [](Settings& s) { s.config_values[""]["foo"] = {Str("1"), NEG}; }, false},
        {"settings file too",
         [](Settings& s) {
             s.config_values[""]["foo"] = {Str("1")};
             s.rw_settings["foo"] = Str("x");
         },
         false},
    };
    for (const auto& tc : cases) {
        Settings settings;
        tc.fill(settings);
        EXPECT_EQ(OnlyInDefaultSection(settings, "test", "foo"), tc.expected) << tc.what;
    }
}

TEST(SettingsConvert, Bool)
{
    const struct {
        SettingsValue value;
        std::optional<bool> expected;
    } cases[] = {
        {SettingsValue{}, std::nullopt},
        {Str(""), true},
        {Str("0"), false},
        {Str("no"), false},
        {Str("abc"), false},
        {Str("1"), true},
        {Str("2"), true},
        {Str("-1"), true},
        {Str(" 1"), true},
        {Str(" 1 "), true},
        {Str("1.5"), true},
        {Str("0.5"), false},
        {Str("99999999999"), true},
        {Num("0"), false},
        {Num("1.5"), true},
        {NEG, false},
        {DOUBLE_NEG, true},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(SettingToBool(tc.value), tc.expected) << tc.value.write();
    }
    EXPECT_TRUE(SettingToBoolOrDefault(SettingsValue{}, true));
    EXPECT_FALSE(SettingToBoolOrDefault(Str("0"), true));
}

TEST(SettingsConvert, IntAndString)
{
    const struct {
        SettingsValue value;
        std::optional<int64_t> as_int;
        std::optional<std::string> as_string;
    } cases[] = {
        {SettingsValue{}, std::nullopt, std::nullopt},
        {Str("  42abc"), 42, "  42abc"},
        {Str("abc"), 0, "abc"},
        {Str("+-5"), 0, "+-5"},
        {Str("+7"), 7, "+7"},
        {Str("-12"), -12, "-12"},
        {Str("99999999999999999999"), std::numeric_limits<int64_t>::max(), "99999999999999999999"},
        {Str("-99999999999999999999"), std::numeric_limits<int64_t>::min(), "-99999999999999999999"},
        {Str(""), 0, ""},
        {Num("5"), 5, "5"},
        {Num("-9223372036854775808"), std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
        {DOUBLE_NEG, 1, "1"},
        {NEG, 0, "0"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(SettingToInt(tc.value), tc.as_int) << tc.value.write();
        EXPECT_EQ(SettingToString(tc.value), tc.as_string) << tc.value.write();
    }
    EXPECT_EQ(SettingToIntOrDefault(SettingsValue{}, -3), -3);
    EXPECT_EQ(SettingToStringOrDefault(SettingsValue{}, "dflt"), "dflt");
    EXPECT_EQ(SettingToStringOrDefault(Str(""), "dflt"), "");

    // A number must be a plain integer within 64 bits.
    for (const char* text : {"3.5", "1e3", "9223372036854775808"}) {
        ExpectThrowText([&] { SettingToInt(Num(text)); }, "JSON integer out of range");
    }
}

TEST(SettingsConvert, FixedPoint)
{
    const struct {
        SettingsValue value;
        int decimals;
        std::optional<int64_t> expected;
    } cases[] = {
        {SettingsValue{}, 8, std::nullopt},
        {Str("1.5"), 8, 150000000},
        {Str("0.00000001"), 8, 1},
        {Str("-2"), 3, -2000},
        {Num("1e-8"), 8, 1},
        {Num("21"), 0, 21},
        // A boolean is raw units, not scaled.
        {DOUBLE_NEG, 8, 1},
        {NEG, 8, 0},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(SettingToFixedPoint(tc.value, tc.decimals), tc.expected) << tc.value.write();
    }
    ExpectThrowText([] { SettingToFixedPoint(Str(""), 8); }, "Parse error ('')");
    ExpectThrowText([] { SettingToFixedPoint(Str("abc"), 8); }, "Parse error ('abc')");
    ExpectThrowText([] { SettingToFixedPoint(Str("0.000000001"), 8); }, "Parse error ('0.000000001')");
}

TEST(SettingsConvert, ContainersAreTypeErrors)
{
    const SettingsValue obj{UniValue::VOBJ};
    const SettingsValue arr = Arr({Str("a")});
    const struct {
        const SettingsValue* value;
        const char* kind;
    } cases[] = {{&obj, "object"}, {&arr, "array"}};
    for (const auto& tc : cases) {
        const std::string what = std::string{"JSON value of type "} + tc.kind + " is not of expected type string";
        ExpectThrowText([&] { SettingToString(*tc.value); }, what);
        ExpectThrowText([&] { SettingToInt(*tc.value); }, what);
        ExpectThrowText([&] { SettingToBool(*tc.value); }, what);
        ExpectThrowText([&] { SettingToFixedPoint(*tc.value, 8); }, what);
    }
}
