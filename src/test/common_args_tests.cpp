/*
 * Exercises ArgsManager from registration through parsing, typed lookup, forced values and network
 * sections to use from several threads, with input held in word lists and strings instead of
 * files. A typical test registers options on a manager, feeds words through Parse or text through
 * ReadConfig, and compares getter results or the raw command-line source that CommandLineText
 * prints. Registration has to come before parsing, because the parser refuses names it does not
 * know. Tables such as those of CommandLine and Paths build a new manager per row, so one row's
 * values cannot leak into the next. The two closing tests share a manager between threads, count
 * contradictions or winners in atomics, and check the totals after the joins.
 */
#include <common/args.h>

#include <logging.h>
#include <univalue/univalue.h>

#include <test/util/logcapture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

//! Registers the named options (with "-") under GENERAL with the given flags.
void Register(ArgsManager& args, const std::vector<std::string>& names, unsigned int flags = ArgsManager::ANY_VALUE)
{
    // The names go into the one GENERAL category, so a name repeated here or in a second call on
    // the same manager trips the duplicate assertion that ProgrammingErrorsStop checks.
    for (const auto& name : names) args.AddArg(name, "help", flags, OptionsCategory::GENERAL);
}

//! Parses a command line given as words (the program name is added). Returns the error text, or
//! "ok" on success.
std::string Parse(ArgsManager& args, const std::vector<std::string>& words)
{
    // Index 0 holds the program name, as in main(). It is not taken for an argument: an empty word
    // list parses to "ok" and stores nothing.
    std::vector<const char*> argv{"tarnwickd"};
    // The pointers borrow the characters of words, which must stay alive and unchanged until
    // ParseCommandLine returns.
    for (const auto& w : words) argv.push_back(w.c_str());
    std::string error;
    const bool ok = args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
    // Success must also leave the error text empty. Checking it here covers each successful Parse
    // without a separate expectation in the tests.
    if (ok) {
        EXPECT_EQ(error, "");
    }
    return ok ? "ok" : error;
}

//! The command-line source as compact text: name=[values];...
std::string CommandLineText(ArgsManager& args)
{
    std::string out;
    // Reads the raw source instead of asking the getters, which would merge sources, apply
    // precedence and so hide what the parser stored.
    args.LockSettings([&](common::Settings& s) {
        for (const auto& [name, values] : s.command_line_values) {
            UniValue arr{UniValue::VARR};
            for (const auto& v : values) arr.push_back(v);
            // JSON keeps the value types visible: "-foo=1 -nofoo" prints as foo=["1",false], where
            // text is quoted and a negation is a bare boolean.
            out += name + "=" + arr.write() + ";";
        }
    });
    return out;
}

//! Reads configuration text into the manager, failing the test on a reader error.
void ReadConfig(ArgsManager& args, const std::string& text)
{
    // The text comes from the string stream; "test.conf" is passed along as the name that goes
    // with it.
    std::istringstream stream{text};
    std::string error;
    EXPECT_TRUE(args.ReadConfigStream(stream, "test.conf", error)) << error;
}

// Requires fn to throw a std::runtime_error, or a class derived from it, whose text equals what
// exactly. A normal return is recorded as a failure, and an exception of another type is not
// caught here.
void ExpectThrowText(const std::function<void()>& fn, const std::string& what)
{
    try {
        fn();
        ADD_FAILURE() << "no exception, expected: " << what;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, what);
    }
}

using LogLines = LogCapture;

} // namespace

// Registration cuts "-dbcache=<n>" at the equals sign: "-dbcache" becomes the name and "<n>" is
// help text. Looking up the flags with the hint still attached therefore finds nothing.
TEST(ArgsRegistry, HintsFlagsAndCategories)
{
    ArgsManager args;
    args.AddArg("-dbcache=<n>", "cache", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    // CONNECTION is registered before GENERAL on purpose for the lookup below: the flags come from
    // the GENERAL entry although it was added second, so the order of registration does not
    // decide.
    args.AddArg("-listen", "listen", ArgsManager::NEGATION_FORBIDDEN, OptionsCategory::CONNECTION);
    args.AddArg("-listen", "again", ArgsManager::SENSITIVE_VALUE, OptionsCategory::GENERAL);
    args.AddHiddenOptions({"-h", "-?"}, ArgsManager::NEGATION_FORBIDDEN);
    args.AddCommand("getinfo", "info");

    EXPECT_EQ(args.GetArgFlags("-dbcache"), ArgsManager::ANY_VALUE);
    EXPECT_EQ(args.GetArgFlags("-dbcache=<n>"), std::nullopt);
    // The same name in two categories: the lower-numbered category gives the flags.
    EXPECT_EQ(args.GetArgFlags("-listen"), ArgsManager::SENSITIVE_VALUE);
    EXPECT_EQ(args.GetArgFlags("-h"), ArgsManager::NEGATION_FORBIDDEN);
    EXPECT_EQ(args.GetArgFlags("getinfo"), ArgsManager::COMMAND);
    EXPECT_EQ(args.GetArgFlags("-unknown"), std::nullopt);
    // The flag lookup needs the exact registered name with its dash. The value getters are more
    // lenient, as TypedValues shows by reading "s" for "-s".
    EXPECT_EQ(args.GetArgFlags("dbcache"), std::nullopt);

    // A bare registration with a value hint is still parsed by its name only.
    EXPECT_EQ(Parse(args, {"-dbcache=300"}), "ok");
    EXPECT_EQ(args.GetInt("-dbcache", 0), 300);
}

// Mistakes in the registering code stop the process through an assertion instead of returning an
// error. Each EXPECT_DEATH body runs in a child process, so the managers built there leave nothing
// behind in this one.
TEST(ArgsRegistryDeathTest, ProgrammingErrorsStop)
{
    // The threadsafe style starts the test binary afresh for each child instead of only forking,
    // which avoids inheriting locks from threads that do not exist in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second argument is a regular expression searched for in the child's error output, here
    // the text of the failed assertion. That is why the parentheses in the later patterns are
    // escaped.
    EXPECT_DEATH(
        {
            ArgsManager args;
            args.AddArg("-foo", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
            args.AddArg("-foo", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        },
        "ret.second");
    EXPECT_DEATH(
        {
            ArgsManager args;
            args.AddArg("-foo", "", ArgsManager::COMMAND, OptionsCategory::GENERAL);
        },
        "\\(flags & ArgsManager::COMMAND\\) == 0");
    EXPECT_DEATH(
        {
            ArgsManager args;
            args.AddCommand("a=b", "");
        },
        "cmd.find\\('='\\) == std::string::npos");
    EXPECT_DEATH(
        {
            ArgsManager args;
            args.AddCommand("-a", "");
        },
        "cmd.at\\(0\\) != '-'");
    ArgsManager args;
    // An empty name does not reach the comparison with '-': cmd.at(0) throws std::out_of_range on
    // an empty string. The process survives, so this is checked with EXPECT_THROW in the test
    // itself.
    EXPECT_THROW(args.AddCommand("", ""), std::out_of_range);
}

// A key is split at its first dot into section and rest, and then one leading "no" is taken off
// the rest. "test.nofoo" gives section "test", name "foo", negated. "notest.foo" keeps its "no",
// because that belongs to the section, and "nonofoo" loses just one and names "nofoo". A bare "no"
// is a negation of the empty name.
TEST(ArgsParse, OptionKeys)
{
    const struct {
        // Keys are passed without the option dash. A dash left in place becomes part of the name,
        // as the "-foo" row shows.
        const char* key;
        const char* name;
        const char* section;
        bool negated;
    } cases[] = {
        {"foo", "foo", "", false},
        {"nofoo", "foo", "", true},
        {"nonofoo", "nofoo", "", true},
        {"regtest.port", "port", "regtest", false},
        {"test.nofoo", "foo", "test", true},
        {"a.b.c", "b.c", "a", false},
        {"no", "", "", true},
        {"", "", "", false},
        {"-foo", "-foo", "", false},
        {"notest.foo", "foo", "notest", false},
    };
    for (const auto& tc : cases) {
        const KeyInfo key = ParseOptionKey(tc.key);
        EXPECT_EQ(key.name, tc.name) << tc.key;
        EXPECT_EQ(key.section, tc.section) << tc.key;
        EXPECT_EQ(key.negated, tc.negated) << tc.key;
    }
}

// A negated key turns its value into a boolean and inverts it. No value, an empty one, "1" and "5"
// count as yes, so the result is false; "0" and "abc" count as no, so "nofoo=0" and "nofoo=abc"
// give true. Without negation the text is kept as it is, including spaces and further equals
// signs.
TEST(ArgsParse, InterpretValue)
{
    const struct {
        const char* key;
        // nullopt stands for "-foo" and an empty string for "-foo=". Both are stored as empty
        // text, but VALUE_REQUIRED refuses the first and accepts the second.
        std::optional<std::string> value;
        unsigned int flags;
        const char* result; // compact JSON, or empty when refused
        const char* error;
    } cases[] = {
        {"foo", "a=b", ArgsManager::ANY_VALUE, R"("a=b")", ""},
        {"foo", " spaced ", ArgsManager::ANY_VALUE, R"(" spaced ")", ""},
        {"foo", std::nullopt, ArgsManager::ANY_VALUE, R"("")", ""},
        {"foo", "", ArgsManager::VALUE_REQUIRED, R"("")", ""},
        {"foo", std::nullopt, ArgsManager::VALUE_REQUIRED, "", "Can not set -foo with no value. Please specify value with -foo=value."},
        {"nofoo", std::nullopt, ArgsManager::ANY_VALUE, "false", ""},
        {"nofoo", "", ArgsManager::ANY_VALUE, "false", ""},
        {"nofoo", "1", ArgsManager::ANY_VALUE, "false", ""},
        {"nofoo", "5", ArgsManager::ANY_VALUE, "false", ""},
        {"nofoo", "0", ArgsManager::ANY_VALUE, "true", ""},
        {"nofoo", "abc", ArgsManager::ANY_VALUE, "true", ""},
        {"nofoo", std::nullopt, ArgsManager::VALUE_REQUIRED, "false", ""},
        {"nofoo", "1", ArgsManager::NEGATION_FORBIDDEN, "", "Negating of -foo is meaningless and therefore forbidden"},
    };
    for (const auto& tc : cases) {
        std::string error;
        // A null pointer tells InterpretValue that there was no equals sign. Otherwise the pointer
        // refers to the string inside the table row, which outlives the call.
        const auto result = InterpretValue(ParseOptionKey(tc.key), tc.value ? &*tc.value : nullptr, tc.flags, error);
        // A refused value maps to an empty string here, while an accepted empty value is written
        // as two quote characters, so the two outcomes cannot be confused.
        EXPECT_EQ(result ? result->write() : "", tc.result) << tc.key << "=" << tc.value.value_or("<none>");
        EXPECT_EQ(error, tc.error) << tc.key;
    }
}

// Words are handled from left to right and the first refusal ends the parse. A lone "-" ends
// option parsing with success, so the unregistered -bar behind it is not reported. The
// -includeconf check looks at the values left after the last negation: "-includeconf=a
// -noincludeconf" passes because nothing is left, while the reverse order is refused and names
// "a".
TEST(ArgsParse, CommandLine)
{
    const struct {
        std::vector<std::string> words;
        const char* outcome;
        const char* stored;
    } cases[] = {
        {{}, "ok", ""},
        {{"--foo=1", "-foo=1"}, "ok", R"(foo=["1","1"];)"},
        {{"---foo"}, "Invalid parameter ---foo", ""},
        {{"-foo=a=b", "-foo=", "-foo"}, "ok", R"(foo=["a=b","",""];)"},
        {{"-req"}, "Can not set -req with no value. Please specify value with -req=value.", ""},
        {{"-req="}, "ok", R"(req=[""];)"},
        {{"-nofoo", "-nofoo=1", "-nofoo=", "-nofoo=0", "-nofoo=abc"}, "ok", R"(foo=[false,false,false,true,true];)"},
        {{"-nononeg"}, "Negating of -noneg is meaningless and therefore forbidden", ""},
        {{"-regtest.foo=1"}, "Invalid parameter -regtest.foo=1", ""},
        {{"-bar=2"}, "Invalid parameter -bar=2", ""},
        {{"-foo=1", "-", "-bar=2"}, "ok", R"(foo=["1"];)"},
        // Values before a refused argument stay stored.
        {{"-foo=1", "-bar=2", "-foo=3"}, "Invalid parameter -bar=2", R"(foo=["1"];)"},
        {{"-includeconf=extra.conf"}, R"(-includeconf cannot be used from commandline; -includeconf="extra.conf")", R"(includeconf=["extra.conf"];)"},
        {{"-includeconf=a\"b"}, R"(-includeconf cannot be used from commandline; -includeconf="a\"b")", R"(includeconf=["a\"b"];)"},
        {{"-includeconf=a", "-noincludeconf"}, "ok", R"(includeconf=["a",false];)"},
        {{"-noincludeconf"}, "ok", "includeconf=[false];"},
        {{"-noincludeconf", "-includeconf=a"}, R"(-includeconf cannot be used from commandline; -includeconf="a")", R"(includeconf=[false,"a"];)"},
        // The check also runs when parsing stopped at a lone dash.
        {{"-includeconf=b", "-", "-noincludeconf"}, R"(-includeconf cannot be used from commandline; -includeconf="b")", R"(includeconf=["b"];)"},
    };
    for (const auto& tc : cases) {
        ArgsManager args;
        Register(args, {"-foo", "-includeconf"});
        Register(args, {"-req"}, ArgsManager::VALUE_REQUIRED);
        Register(args, {"-noneg"}, ArgsManager::NEGATION_FORBIDDEN);
        std::string joined;
        for (const auto& w : tc.words) joined += w + " ";
        // Parse has to run before the store is printed. Both expectations apply to refused rows as
        // well, since a failed parse can leave values behind.
        EXPECT_EQ(Parse(args, tc.words), tc.outcome) << joined;
        EXPECT_EQ(CommandLineText(args), tc.stored) << joined;
    }
}

// "-nofoo=0" is stored as true and logged as "-foo=0", the name without its "no" and the value as
// typed. Ordinary negations such as "-nofoo=1" and "-nobar" are not logged, which the search for
// "-foo=1" confirms.
TEST(ArgsParse, DoubleNegativeWarning)
{
    LogLines log;
    ArgsManager args;
    Register(args, {"-foo", "-bar"});
    // SENSITIVE_VALUE is what makes the log print **** in place of the value; the name still
    // appears.
    Register(args, {"-secret"}, ArgsManager::ANY_VALUE | ArgsManager::SENSITIVE_VALUE);
    ASSERT_EQ(Parse(args, {"-nofoo=0", "-nobar=abc", "-nofoo=1", "-nobar", "-nosecret=hunter2"}), "ok");
    const std::string text = log.Text();
    EXPECT_NE(text.find("Parsed potentially confusing double-negative -foo=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Parsed potentially confusing double-negative -bar=abc\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("-foo=1"), std::string::npos) << text;
    // A secret's value never reaches the log, not even as a confusing negation.
    EXPECT_NE(text.find("Parsed potentially confusing double-negative -secret=****\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    // The last value decides. The true from "-nofoo=0" is followed by the false from "-nofoo=1",
    // so the option ends up negated.
    EXPECT_TRUE(args.IsNegated("-foo"));
}

// Each parse starts by dropping the command-line values of the previous one, while forced values
// live in a source of their own and survive.
TEST(ArgsParse, ReparseReplacesCommandLineOnly)
{
    ArgsManager args;
    Register(args, {"-foo", "-bar"});
    ASSERT_EQ(Parse(args, {"-foo=1", "word"}), "ok");
    // Forced between the two parses, so the second one gets the chance to overwrite it with
    // "-bar=2" and must not.
    args.ForceSetting("-bar", "forced");
    ASSERT_EQ(Parse(args, {"-bar=2", "next"}), "ok");
    // The -foo=1 of the first parse is gone, although the second command line does not mention
    // -foo.
    EXPECT_EQ(CommandLineText(args), R"(bar=["2"];)");
    EXPECT_EQ(args.GetString("-bar", ""), "forced");
    // The command list is appended to, not replaced.
    const auto call = args.CommandAndArguments();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->args, (std::vector<std::string>{"word", "next"}));
}

// The first word without a dash ends option parsing, and what follows is handed on as arguments,
// even if it looks like an option. Whether that word is checked as a command depends on whether
// commands were registered, so the two blocks use separate managers.
TEST(ArgsParse, Commands)
{
    {
        ArgsManager args;
        Register(args, {"-foo"});
        EXPECT_EQ(args.CommandAndArguments(), std::nullopt);
        // Without registered commands any first word starts the arguments.
        ASSERT_EQ(Parse(args, {"-foo=1", "x=1", "-foo=2", "y"}), "ok");
        const auto call = args.CommandAndArguments();
        ASSERT_TRUE(call);
        EXPECT_EQ(call->command, "");
        // The first word loses its "=1", while "-foo=2" after it is passed on unchanged and does
        // not alter the setting, which stays "1".
        EXPECT_EQ(call->args, (std::vector<std::string>{"x", "-foo=2", "y"}));
        EXPECT_EQ(args.GetString("-foo", ""), "1");
    }
    {
        ArgsManager args;
        Register(args, {"-foo"});
        args.AddCommand("x", "does x");
        // With a command registered, an unknown first word is an error, reported as typed: "z=3"
        // below keeps its value in the message.
        EXPECT_EQ(Parse(args, {"y"}), "Invalid command 'y'");
        EXPECT_EQ(Parse(args, {"-foo"}), "ok");
        EXPECT_EQ(Parse(args, {"z=3"}), "Invalid command 'z=3'");
        // An empty word has no dash, so it is taken for the command and refused; the valid "x"
        // behind it does not help.
        EXPECT_EQ(Parse(args, {"", "x"}), "Invalid command ''");
        // Neither the refused words nor the successful parse of "-foo" alone has left a command
        // behind.
        EXPECT_EQ(args.CommandAndArguments(), std::nullopt);
        ASSERT_EQ(Parse(args, {"x=1", "-foo=1", "arg"}), "ok");
        const auto call = args.CommandAndArguments();
        ASSERT_TRUE(call);
        EXPECT_EQ(call->command, "x");
        EXPECT_EQ(call->args, (std::vector<std::string>{"-foo=1", "arg"}));
        // The "-foo=1" after the command is an argument, and the "-foo" from the earlier
        // successful parse was cleared when this one began.
        EXPECT_FALSE(args.HasSetting("-foo"));
    }
}

// Reads the same few command-line values through the different getters, to pin down how text,
// numbers, negations and absent options convert.
TEST(ArgsGetters, TypedValues)
{
    ArgsManager args;
    // -unset is registered but not given, so it exercises the defaults and the empty optionals.
    // -num is left out of the command line as well and gets its value from the settings file
    // source further down.
    Register(args, {"-s", "-i", "-b", "-neg", "-dbl", "-amount", "-multi", "-num", "-test", "-h", "-help", "-unset"});
    ASSERT_EQ(Parse(args, {"-s=text", "-i=  42x", "-b", "-noneg", "-nodbl=0", "-amount=0.5", "-multi=a", "-multi=b",
                           "-test=addrman", "-test=vep94x"}),
              "ok");

    EXPECT_EQ(args.GetString("-s", "d"), "text");
    EXPECT_EQ(args.GetStringOpt("-unset"), std::nullopt);
    EXPECT_EQ(args.GetString("-unset", "d"), "d");
    // The value is "  42x": leading spaces are skipped and reading stops at the first character
    // that is not a digit.
    EXPECT_EQ(args.GetInt("-i", 0), 42);
    EXPECT_EQ(args.GetIntOpt("-unset"), std::nullopt);
    EXPECT_EQ(args.GetInt("-unset", -7), -7);
    EXPECT_EQ(args.GetBool("-b", false), true);
    EXPECT_EQ(args.GetBoolOpt("-unset"), std::nullopt);
    EXPECT_EQ(args.GetBool("-neg", true), false);
    EXPECT_TRUE(args.IsNegated("-neg"));
    EXPECT_TRUE(args.HasSetting("-neg"));
    EXPECT_FALSE(args.IsNegated("-dbl"));
    EXPECT_EQ(args.GetBool("-dbl", false), true);
    // A stored false reads as "0" in text form. In the same way the true left by "-nodbl=0" reads
    // as "1" in the list below.
    EXPECT_EQ(args.GetString("-neg", "d"), "0");
    // Eight decimals scale the number by 10^8, so 0.5 becomes 50000000.
    EXPECT_EQ(args.GetFixedPoint("-amount", 8), 50000000);
    EXPECT_EQ(args.GetFixedPoint("-unset", 8), std::nullopt);
    ExpectThrowText([&] { args.GetFixedPoint("-s", 8); }, "Parse error ('text')");
    // Names without the dash reach the same values.
    EXPECT_EQ(args.GetString("s", "d"), "text");

    EXPECT_EQ(args.GetStrings("-multi"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(args.GetStrings("-dbl"), (std::vector<std::string>{"1"}));
    // A negation empties the list instead of adding an element, so a negated option and an absent
    // one look alike through this getter.
    EXPECT_EQ(args.GetStrings("-neg"), std::vector<std::string>{});
    EXPECT_EQ(args.GetStrings("-unset"), std::vector<std::string>{});
    EXPECT_TRUE(args.HasTestFlag("addrman"));
    // The flag must match a whole -test value. "vep94" is just the start of the given "vep94x" and
    // does not count.
    EXPECT_FALSE(args.HasTestFlag("vep94"));
    EXPECT_FALSE(args.HasTestFlag("addr"));

    // A settings-file number reads as an integer but is no string for the list getter.
    args.LockSettings([](common::Settings& s) { s.rw_settings["num"] = UniValue{UniValue::VNUM, "12"}; });
    EXPECT_EQ(args.GetInt("-num", 0), 12);
    EXPECT_EQ(args.GetString("-num", ""), "12");
    ExpectThrowText([&] { args.GetStrings("-num"); }, "JSON value of type number is not of expected type string");
    // 1.5 is a valid JSON number but not an integer, and the getter throws instead of cutting it
    // to 1.
    args.LockSettings([](common::Settings& s) { s.rw_settings["num"] = UniValue{UniValue::VNUM, "1.5"}; });
    ExpectThrowText([&] { args.GetInt("-num", 0); }, "JSON integer out of range");
}

// Help depends on an option being present, not on its value: "-h=0" and "--help-debug=0" still
// request it.
TEST(ArgsGetters, HelpRequested)
{
    const struct {
        std::vector<std::string> words;
        bool requested;
    } cases[] = {
        {{}, false},
        {{"-h=0"}, true},
        {{"-?"}, true},
        {{"-help"}, true},
        {{"--help-debug=0"}, true},
        {{"-other"}, false},
    };
    for (const auto& tc : cases) {
        ArgsManager args;
        Register(args, {"-?", "-h", "-help", "-help-debug", "-other"});
        ASSERT_EQ(Parse(args, tc.words), "ok");
        EXPECT_EQ(args.IsHelpRequested(), tc.requested) << (tc.words.empty() ? "" : tc.words[0]);
    }
}

// Paths are tidied as text, without needing to exist: "/a//b/./c/../d///" loses its doubled
// slashes, the dot, "c/.." and the trailing slashes and becomes "/a/b/d", while the root stays
// "/". An empty value falls back to the default, whereas a negation gives an empty path even
// though a default was passed.
TEST(ArgsGetters, Paths)
{
    const struct {
        std::vector<std::string> words;
        const char* path;
    } cases[] = {
        {{}, "/default"},
        {{"-dir=/a/b/"}, "/a/b"},
        {{"-dir=/a/b"}, "/a/b"},
        {{"-dir=/a//b/./c/../d///"}, "/a/b/d"},
        {{"-dir=rel/x/"}, "rel/x"},
        {{"-dir=/"}, "/"},
        {{"-dir"}, "/default"},
        {{"-dir="}, "/default"},
        {{"-nodir"}, ""},
        {{"-dir=/x", "-nodir"}, ""},
        {{"-nodir", "-dir=/y/"}, "/y"},
    };
    for (const auto& tc : cases) {
        ArgsManager args;
        Register(args, {"-dir"});
        ASSERT_EQ(Parse(args, tc.words), "ok");
        EXPECT_EQ(fs::PathToString(args.GetPath("-dir", fs::PathFromString("/default"))), tc.path)
            << (tc.words.empty() ? "" : tc.words[0]);
    }
    ArgsManager args;
    // With no value and no default the result is an empty path. The option is not registered on
    // this manager, which the getter does not require.
    EXPECT_EQ(fs::PathToString(args.GetPath("-dir")), "");
}

// The sources are prepared first: -a has a command-line value, -b a negation and -c a
// configuration value, so each later step has something to override or to respect.
TEST(ArgsGetters, Forcing)
{
    ArgsManager args;
    Register(args, {"-a", "-b", "-c", "-d", "-e"});
    ASSERT_EQ(Parse(args, {"-a=cl", "-nob"}), "ok");
    ReadConfig(args, "c=conf\n");

    // Forced values override every source; a later force replaces the earlier one.
    args.ForceSetting("-a", "first");
    args.ForceString("-a", "second");
    EXPECT_EQ(args.GetString("-a", ""), "second");
    // The smallest 64-bit value has no positive counterpart, so it catches a conversion that
    // negates on the way to text or back.
    args.ForceInt("-d", std::numeric_limits<int64_t>::min());
    EXPECT_EQ(args.GetString("-d", ""), "-9223372036854775808");
    EXPECT_EQ(args.GetInt("-d", 0), std::numeric_limits<int64_t>::min());
    args.ForceSetting("-e", UniValue{UniValue::VNUM, "5"});
    EXPECT_EQ(args.GetInt("-e", 0), 5);

    // A negation counts as a setting: nothing is forced over it.
    EXPECT_FALSE(args.SetBoolIfUnset("-b", true));
    EXPECT_TRUE(args.IsNegated("-b"));
    EXPECT_FALSE(args.SetStringIfUnset("-c", "x"));
    EXPECT_EQ(args.GetString("-c", ""), "conf");
    EXPECT_TRUE(args.SetBoolIfUnset("-unregistered", false));
    EXPECT_EQ(args.GetString("-unregistered", ""), "0");
    // The option was just forced to false. False is still a value, so the second attempt is
    // refused and the setting stays false.
    EXPECT_FALSE(args.SetBoolIfUnset("-unregistered", true));
    EXPECT_EQ(args.GetBool("-unregistered", true), false);

    // The persistent view ignores forced and command-line values.
    args.LockSettings([](common::Settings& s) { s.rw_settings["a"] = SettingsValue{"saved"}; });
    // Looked up without a dash. "second" is forced and "cl" is on the command line, yet the
    // settings file's "saved" is returned.
    EXPECT_EQ(args.PersistentSetting("a").write(), R"("saved")");
    EXPECT_EQ(args.PersistentSetting("c").write(), R"("conf")");
    // The one value of b is a command-line negation, which this view leaves out, so the result is
    // null.
    EXPECT_TRUE(args.PersistentSetting("b").isNull());
}

// Counts options of the CLI_COMMANDS category that are present, whatever their value: "-getinfo=0"
// and "-noaddrinfo" both count. The message lists them in alphabetical order, not in the order
// given, and leaves out -generate, which was not used.
TEST(ArgsGetters, OneCliCommand)
{
    ArgsManager args;
    for (const char* name : {"-netinfo", "-getinfo", "-addrinfo", "-generate"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::CLI_COMMANDS);
    }
    Register(args, {"-other"});
    // -other is present as well but belongs to another category, so one command remains and
    // nothing is thrown.
    ASSERT_EQ(Parse(args, {"-netinfo", "-other"}), "ok");
    EXPECT_NO_THROW(args.CheckOneCliCommand());
    ASSERT_EQ(Parse(args, {"-netinfo", "-getinfo=0", "-noaddrinfo"}), "ok");
    ExpectThrowText([&] { args.CheckOneCliCommand(); }, "Only one of -addrinfo, -getinfo, -netinfo may be specified.");
    ExpectThrowText([&] { args.CheckSingleCliCommand(); }, "Only one of -addrinfo, -getinfo, -netinfo may be specified.");
}

// A network-specific option in the default section applies when "main" is selected. On "test" the
// default wallet=w1 is passed over and w2 from [test] is found; on "regtest" nothing is left. The
// ordinary -plain reads "p" throughout.
TEST(ArgsGetters, NetworkSpecificDefaultSection)
{
    ArgsManager args;
    args.AddArg("-port", "", ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SPECIFIC, OptionsCategory::CONNECTION);
    args.AddArg("-wallet", "", ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SPECIFIC, OptionsCategory::WALLET);
    Register(args, {"-plain"});
    ReadConfig(args, "port=1\nwallet=w1\nplain=p\n[test]\nwallet=w2\n");

    const struct {
        const char* section;
        const char* port;
        std::vector<std::string> wallets;
    } cases[] = {
        {"", "", {}},
        {"test", "", {"w2"}},
        {"regtest", "", {}},
        {"main", "1", {"w1"}},
    };
    for (const auto& tc : cases) {
        // One manager serves the whole table: the section is taken into account at lookup, so
        // switching it needs no second read of the configuration.
        args.SelectNetworkSection(tc.section);
        EXPECT_EQ(args.GetString("-port", ""), tc.port) << tc.section;
        EXPECT_EQ(args.GetStrings("-wallet"), tc.wallets) << tc.section;
        EXPECT_EQ(args.GetString("-plain", ""), "p") << tc.section;
        // Only the dashed name is known as network-specific.
        EXPECT_EQ(args.GetString("port", ""), "1") << tc.section;
    }
    args.SelectNetworkSection("signet");
    EXPECT_FALSE(args.UsesDefaultSection("-port"));
    // An option without the network-specific flag may use the default section on signet too; -port
    // may do so just on main.
    EXPECT_TRUE(args.UsesDefaultSection("-plain"));
    args.SelectNetworkSection("main");
    EXPECT_TRUE(args.UsesDefaultSection("-port"));

    // A trailing negation in the default section still applies off main.
    ReadConfig(args, "noport=1\n");
    args.SelectNetworkSection("test");
    EXPECT_TRUE(args.IsNegated("-port"));
}

// One thread forces values, one parses the same command line again and again, and three read. The
// readers check relations that hold at every moment if each operation takes effect as a whole.
TEST(ArgsConcurrency, GettersDuringForceSetting)
{
    ArgsManager args;
    Register(args, {"-counter", "-list", "-flag"});
    ASSERT_EQ(Parse(args, {"-list=a", "-list=b"}), "ok");
    ReadConfig(args, "list=c\n");

    constexpr int WRITES = 2000;
    std::atomic<bool> stop{false};
    // Readers count problems here instead of failing on the spot, and the total is checked once
    // after the threads are joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            int64_t last = -1;
            while (!stop.load()) {
                // Before the first write the default of -1 is returned, equal to the starting
                // value of last, so the comparison below holds from the first round.
                const int64_t v = args.GetInt("-counter", -1);
                // The forcing thread only counts up: a reader never sees a value go back.
                if (v < last) ++bad;
                last = v;
                // The command-line values a and b come first, followed by c from the
                // configuration. A reader that caught the parser between clearing and refilling
                // would see a shorter list.
                if (args.GetStrings("-list") != std::vector<std::string>{"a", "b", "c"}) ++bad;
                // Once forced, the value stays set.
                if (v >= 0 && !args.HasSetting("-counter")) ++bad;
            }
        });
    }
    std::thread writer([&] {
        for (int i = 0; i < WRITES; ++i) {
            args.ForceInt("-counter", i);
            args.ForceSetting("-flag", SettingsValue{i % 2 == 0});
        }
    });
    // Re-parsing clears and refills the command-line values under the lock: no reader sees a
    // half-filled list.
    std::thread parser([&] {
        // 200 parses with the same words, so the list the readers expect does not change while the
        // store behind it is rebuilt.
        for (int i = 0; i < WRITES / 10; ++i) {
            if (Parse(args, {"-list=a", "-list=b"}) != "ok") ++bad;
        }
    });
    // The readers loop until stop is set, so the writer and the parser are joined first and their
    // whole run overlaps with reading. Joining the readers before setting stop would hang the
    // test.
    writer.join();
    parser.join();
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    // The last value written is 1999, from the loop's final step.
    EXPECT_EQ(args.GetInt("-counter", -1), WRITES - 1);
}

// Testing for a value and storing one have to happen as one step. If two threads could both find
// -once unset, both would be told they had set it and winners would exceed 1.
TEST(ArgsConcurrency, SetIfUnsetIsAtomic)
{
    // Each round starts from a new manager, as a value once set would make later attempts fail.
    // Repeating gives the threads more chances to collide.
    for (int round = 0; round < 20; ++round) {
        ArgsManager args;
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // t is copied because the loop changes it while the thread may still be starting. args
            // and winners can be taken by reference, since the joins below come before they go out
            // of scope.
            threads.emplace_back([&args, &winners, t] {
                if (args.SetStringIfUnset("-once", std::to_string(t))) ++winners;
            });
        }
        for (auto& th : threads) th.join();
        ASSERT_EQ(winners.load(), 1);
        ASSERT_TRUE(args.HasSetting("-once"));
    }
}
