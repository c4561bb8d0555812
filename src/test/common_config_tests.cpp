/*
 * Exercises how configuration text, files and directories turn into ArgsManager settings, and how
 * the chain and the data directories follow from them. The stream tests feed strings to a manager
 * and print the stored source through ConfigText; the ConfigDirTest cases lay out real files in a
 * temporary directory, usually point -datadir at it through ConfigureArgs, and run the file reader
 * through Read. Chain-specific directories depend on base parameters that are selected for the
 * whole process, either by SelectBaseParams or in the course of reading the files. The manager
 * caches the data directory, so a change after the first lookup shows only after ResetPathCache.
 * Tests that alter HOME or the working directory put it back.
 */
#include <chainparamsbase.h>
#include <common/args.h>
#include <logging.h>
#include <util/chaintype.h>
#include <util/fs.h>

#include <univalue/univalue.h>

#include <test/util/logcapture.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace common_config_tests {

namespace {

//! The options these tests read, registered the way the programs register them.
void RegisterTestOptions(ArgsManager& args)
{
    // Brings in -chain, -regtest, -signet, -testnet and -testnet4 among others, which is why the
    // list below leaves them out.
    RegisterChainSelectionOptions(args);
    // The name "-b.c" contains a dot on purpose: with it the "key sections" case can show that
    // a.b.c=2 is split at the first dot, into section a and option b.c.
    for (const char* name : {"-datadir", "-conf", "-confrw", "-includeconf", "-blocksdir", "-prune", "-reindex",
                             "-rpcuser", "-rpcpassword", "-debug", "-foo", "-b.c"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    }
    // These two carry NETWORK_SPECIFIC, so their default-section values count on main only.
    // SectionChecks depends on that.
    args.AddArg("-port", "", ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SPECIFIC, OptionsCategory::CONNECTION);
    args.AddArg("-wallet", "", ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SPECIFIC, OptionsCategory::WALLET);
}

// Gives "ok" or the parser's error text. The argv pointers borrow from words, which outlives the
// call; index 0 is the program name and is not parsed.
std::string Parse(ArgsManager& args, const std::vector<std::string>& words)
{
    std::vector<const char*> argv{"tarnwickd"};
    for (const auto& w : words) argv.push_back(w.c_str());
    std::string error;
    return args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error) ? "ok" : error;
}

//! Configuration values as "section:name=[values];" plus the section entries as "name@file:line,".
std::string ConfigText(ArgsManager& args)
{
    std::string out;
    args.LockSettings([&](common::Settings& s) {
        // Sections and names come out in sorted order, not in reading order. A file with [test],
        // [main] and "[ test ]" prints " test " first, then main, then test, because a space sorts
        // before letters.
        for (const auto& [section, options] : s.config_values) {
            for (const auto& [name, values] : options) {
                // Printing the values as JSON keeps text and booleans apart: foo=0 shows as "0",
                // nofoo=1 as false and noport=0 as true.
                UniValue arr{UniValue::VARR};
                for (const auto& v : values) arr.push_back(v);
                out += section + ":" + name + "=" + arr.write() + ";";
            }
        }
    });
    return out;
}

// Keeps the order of the list and its duplicates, so a section header that occurs twice appears
// twice, each time with its own line number.
std::string SectionsText(const std::list<ConfigSectionInfo>& sections)
{
    std::string out;
    for (const auto& info : sections) out += info.m_name + "@" + info.m_file + ":" + std::to_string(info.m_line) + ",";
    return out;
}

// The read-write source has no section level: names map straight to their values, so the text has
// no section prefix as ConfigText does.
std::string RWConfigText(ArgsManager& args)
{
    std::string out;
    args.LockSettings([&](common::Settings& s) {
        for (const auto& [name, values] : s.rw_config) {
            UniValue arr{UniValue::VARR};
            for (const auto& v : values) arr.push_back(v);
            out += name + "=" + arr.write() + ";";
        }
    });
    return out;
}

// Replaces an existing file, which lets tests rewrite the same configuration between reads. A
// failed write records a fatal failure, but ASSERT_TRUE returns only from this helper and the
// calling test goes on.
void WriteFile(const fs::path& path, const std::string& text)
{
    // Binary mode keeps line ends exactly as given in the text.
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file << text;
    ASSERT_TRUE(file.good()) << fs::PathToString(path);
}

// Catches std::runtime_error and classes derived from it and compares the whole text. A normal
// return counts as a failure; other exceptions pass through to the test framework.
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

//! Sets or clears an environment variable for the lifetime of the object.
class ScopedEnv
{
public:
    // The environment belongs to the whole process, so an object of this class affects whatever
    // runs while it lives. When two are alive for the same name, the later one must be destroyed
    // first to get the original value back.
    ScopedEnv(const char* name, const char* value) : m_name{name}
    {
        // The old value is copied before the change, because the pointer from getenv may become
        // invalid once the variable is set or removed.
        if (const char* old = std::getenv(name)) m_old = old;
        // A null value removes the variable, while an empty string leaves it set but empty.
        // DefaultFollowsHome tests both.
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (m_old) {
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }

private:
    std::string m_name;
    // Empty when the variable did not exist, in which case the destructor removes it again instead
    // of leaving it set to an empty string.
    std::optional<std::string> m_old;
};

//! A fresh directory per test, removed afterwards.
class ConfigDirTest : public ::testing::Test
{
protected:
    // Runs before each test of the fixture and leaves an empty directory in m_dir, given as a
    // resolved absolute path.
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The suite name, the test name and the process id together keep tests apart when several
        // copies of the binary run at once.
        m_dir = fs::temp_directory_path() /
                fs::PathFromString(std::string{"tw_config_"} + info->test_suite_name() + "_" + info->name() + "_" +
                                   std::to_string(::getpid()));
        // Process ids are reused, so a directory left by an interrupted run could carry the same
        // name; its files would show up in this test.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        // Has to follow the creation, since canonical fails on a missing path. Links in the
        // temporary path are resolved because DataDirPaths compares against a path made from the
        // working directory, which the system reports in resolved form.
        m_dir = fs::canonical(m_dir);
    }
    void TearDown() override
    {
        // The error_code form does not throw on a file system error, so a cleanup problem does not
        // turn into a test failure.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    //! A manager with the test options whose command line names this test's data directory.
    std::string ConfigureArgs(ArgsManager& args, std::vector<std::string> words)
    {
        RegisterTestOptions(args);
        // Placed in front, so that a -datadir among the caller's words comes later and wins. The
        // "missing" row of ConfigFileLocation uses this.
        words.insert(words.begin(), "-datadir=" + fs::PathToString(m_dir));
        return Parse(args, words);
    }

    //! Reads the configuration files; "ok", the error text, or "exception: " and what was raised.
    static std::string Read(ArgsManager& args)
    {
        std::string error;
        try {
            // Unknown keys are refused here. A test that wants them skipped calls ReadConfigFiles
            // itself, as the end of ReadFailures does.
            return args.ReadConfigFiles(error, /*ignore_invalid_keys=*/false) ? "ok" : error;
        } catch (const std::exception& e) {
            // The prefix separates an exception that escaped the reader from an error it returned.
            // ReadFailures expects the same chain conflict once in each form.
            return std::string{"exception: "} + e.what();
        }
    }

    std::string Path(const std::string& name) const { return fs::PathToString(m_dir / fs::PathFromString(name)); }

    // Set in SetUp and resolved there; expected paths are built from it by appending text, so it
    // carries no trailing slash.
    fs::path m_dir;
};

} // namespace

// The text is split into keys and values completely before anything is stored. A syntax error
// therefore stores nothing: "foo=1" followed by "-port=1" leaves no foo behind. An unknown key is
// found later, while storing, so in "foo=1, unknown=2, port=3" foo is kept and port is not
// reached. Section entries stay recorded in both cases.
TEST(ConfigStream, Syntax)
{
    const struct {
        const char* what;
        std::string text;
        bool ignore_invalid;
        // Empty when the row is expected to succeed; the loop derives the expected return value
        // from this.
        const char* error;
        const char* values;
        // Section entries cut a key at its last dot, while the store cuts it at the first: a.b.c=2
        // is listed under "a.b" but stored as option b.c of section a. regtest.port=1 is not
        // listed, because regtest names a chain.
        const char* unknown_sections; // section entries that name no chain, in reading order
    } cases[] = {
        {"clean", "foo=1\nport=2\n", false, "", R"(:foo=["1"];:port=["2"];)", ""},
        {"CR LF, tabs, trailing spaces and no final line feed", "foo\t=\t1  \r\n\r\n  port = 2 ", false, "",
         R"(:foo=["1"];:port=["2"];)", ""},
        {"comments and quotes", "# note\nfoo=\"a b\" # trailing\n#port=3\nrpcuser=x # note\n", false, "",
         R"(:foo=["\"a b\""];:rpcuser=["x"];)", ""},
        {"value keeps further equals signs", "foo=a=b\nfoo=\n", false, "", R"(:foo=["a=b",""];)", ""},
        {"rpcpassword with comment", "foo=1\n\nrpcpassword=abc # note\n", false,
         "parse error on line 3, using # in rpcpassword can be ambiguous and should be avoided", "", ""},
        {"rpcpassword without comment", "rpcpassword=abc\n", false, "", R"(:rpcpassword=["abc"];)", ""},
        {"leading dash", "foo=1\n-port=1\n", false,
         "parse error on line 2: -port=1, options in configuration file must be specified without leading -", "", ""},
        {"negation hint", "  nodebug  \n", false,
         "parse error on line 1: nodebug, if you intended to specify a negated option, use nodebug=1 instead", "", ""},
        {"no hint", "x\n", false, "parse error on line 1: x", "", ""},
        {"two-letter no", "no\n", false,
         "parse error on line 1: no, if you intended to specify a negated option, use no=1 instead", "", ""},
        {"sections", "[test]\nport=1\n[main]\nport=2\n[ test ]\nport=3\n", false, "",
         R"( test :port=["3"];main:port=["2"];test:port=["1"];)", " test @f.conf:5,"},
        // Only the first '.' splits: under [main], regtest.port names the unregistered option "regtest.port".
        {"key sections", "regtest.port=1\na.b.c=2\n[main]\nregtest.port=3\n[testnet3]\n", true, "",
         R"(a:b.c=["2"];regtest:port=["1"];)", "a.b@f.conf:2,main.regtest@f.conf:4,testnet3@f.conf:5,"},
        {"negations", "foo=1\nnofoo=1\nfoo=3\nnoport=0\n", false, "", R"(:foo=["1",false,"3"];:port=[true];)", ""},
        {"conf refused", "conf=x.conf\n", false,
         "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files", "", ""},
        {"negated conf refused", "[test]\nnoconf=1\n", false,
         "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files", "",
         ""},
        {"reindex kept", "reindex=0\n", false, "", R"(:reindex=["0"];)", ""},
        {"unknown ignored", "foo=1\nunknown=2\n[test]\nunknown=3\nport=4\n", true, "", R"(:foo=["1"];test:port=["4"];)", ""},
        {"unknown refused", "foo=1\nunknown=2\nport=3\n", false, "Invalid configuration value unknown", R"(:foo=["1"];)", ""},
        {"unknown refused with prefix", "[test]\nunknown=2\n", false, "Invalid configuration value test.unknown", "", ""},
        {"section entries stay after a parse error", "[foo]\nport=1\nbad\n", false, "parse error on line 3: bad", "",
         "foo@f.conf:1,"},
    };
    for (const auto& tc : cases) {
        // Values and section entries would pile up over the rows in a shared manager, so each row
        // gets its own.
        ArgsManager args;
        RegisterTestOptions(args);
        std::istringstream stream{tc.text};
        std::string error;
        const bool ok = args.ReadConfigStream(stream, "f.conf", error, tc.ignore_invalid);
        EXPECT_EQ(ok, std::string{tc.error}.empty()) << tc.what;
        EXPECT_EQ(error, tc.error) << tc.what;
        // Compared for failing rows too, since what remains stored after an error is part of what
        // is tested.
        EXPECT_EQ(ConfigText(args), tc.values) << tc.what;
        EXPECT_EQ(SectionsText(args.UnknownConfigSections()), tc.unknown_sections) << tc.what;
    }
}

// Skipped keys are logged with their section as prefix, so "other" under [test] is reported as
// test.other, while a key of the default section is named alone.
TEST(ConfigStream, Warnings)
{
    LogLines log;
    ArgsManager args;
    RegisterTestOptions(args);
    std::istringstream stream{"unknown=1\n[test]\nother=2\nreindex=0\nfoo=3\n"};
    std::string error;
    // With ignore_invalid_keys set, the two unregistered keys produce warnings and the read still
    // succeeds.
    ASSERT_TRUE(args.ReadConfigStream(stream, "f.conf", error, /*ignore_invalid_keys=*/true)) << error;
    const std::string text = log.Text();
    EXPECT_NE(text.find("Ignoring unknown configuration value unknown\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Ignoring unknown configuration value test.other\n"), std::string::npos) << text;
    EXPECT_NE(text.find("reindex=1 is set in the configuration file, which will significantly slow down startup. Consider "
                        "removing or commenting out this option for better performance, unless there is currently a "
                        "condition which makes rebuilding the indexes necessary\n"),
              std::string::npos)
        << text;
    // The skipped keys leave no trace in the store; the registered ones after them are kept in
    // their section.
    EXPECT_EQ(ConfigText(args), R"(test:foo=["3"];test:reindex=["0"];)");
}

// ChainTypeName gives the chain's name, or the -chain text unchecked; SelectedChainType also has
// to turn it into a known chain and throws when it cannot. So "-chain=foo" yields "foo" from the
// first and an error from the second, and "-nochain" reads as the text "0". A flag counts when it
// is on: "-regtest=0 -chain=test" is no conflict, but "-regtest -chain=regtest" is one although
// both name the same chain. Within the configuration the later line decides, so regtest=1 followed
// by regtest=0 means main.
TEST(ChainSelection, FromEverySource)
{
    const struct {
        std::vector<std::string> words;
        std::string conf;
        const char* name;     // ChainTypeName, or the error both operations raise
        const char* selected; // ChainTypeToString(SelectedChainType()), or its error
    } cases[] = {
        {{}, "", "main", "main"},
        {{"-regtest"}, "", "regtest", "regtest"},
        {{"-signet"}, "", "signet", "signet"},
        {{"-testnet"}, "", "test", "test"},
        {{"-testnet4="}, "", "testnet4", "testnet4"},
        {{"-chain=signet"}, "", "signet", "signet"},
        {{"-regtest=0", "-chain=test"}, "", "test", "test"},
        {{"-testnet=0", "-regtest"}, "", "regtest", "regtest"},
        {{"-regtest", "-chain=regtest"}, "",
         "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.",
         "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one."},
        {{"-testnet", "-regtest"}, "",
         "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.",
         "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one."},
        {{"-chain=main", "-testnet"}, "",
         "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.",
         "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one."},
        {{"-chain=foo"}, "", "foo", "Unknown chain foo."},
        {{"-chain=Main"}, "", "Main", "Unknown chain Main."},
        {{"-chain=testnet3"}, "", "testnet3", "Unknown chain testnet3."},
        {{"-chain"}, "", "", "Unknown chain ."},
        {{"-nochain"}, "", "0", "Unknown chain 0."},
        // The chain flags pass over a command-line negation and ignore network sections.
        {{"-noregtest"}, "regtest=1\n", "regtest", "regtest"},
        {{}, "[regtest]\nregtest=1\n", "main", "main"},
        {{}, "regtest=1\nregtest=0\n", "main", "main"},
        {{}, "testnet=1\n", "test", "test"},
        {{"-regtest=0"}, "regtest=1\n", "main", "main"},
        {{"-signet"}, "testnet=1\n",
         "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.",
         "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one."},
        {{}, "chain=regtest\n", "regtest", "regtest"},
        {{"-chain=test"}, "chain=regtest\n", "test", "test"},
    };
    for (const auto& tc : cases) {
        ArgsManager args;
        RegisterTestOptions(args);
        std::string joined;
        for (const auto& w : tc.words) joined += w + " ";
        joined += "| " + tc.conf;
        // The command line is read first and the configuration second, into separate sources; the
        // chain is then worked out from both.
        ASSERT_EQ(Parse(args, tc.words), "ok") << joined;
        std::istringstream stream{tc.conf};
        std::string error;
        ASSERT_TRUE(args.ReadConfigStream(stream, "f.conf", error)) << error;

        std::string name;
        // The name or the error text ends up in the same string, so one table column can hold
        // either outcome.
        try {
            name = args.ChainTypeName();
        } catch (const std::runtime_error& e) {
            name = e.what();
        }
        EXPECT_EQ(name, tc.name) << joined;
        std::string selected;
        // Asked separately from the name, because for an unknown chain the first call succeeds and
        // this one throws.
        try {
            selected = ChainTypeToString(args.SelectedChainType());
        } catch (const std::runtime_error& e) {
            selected = e.what();
        }
        EXPECT_EQ(selected, tc.selected) << joined;
    }

    // The other sources: forced values, the read-write file and the settings file, by precedence.
    const struct {
        const char* what;
        // Writes straight into the sources, bypassing the parsers, so a row can give a source any
        // JSON value, such as a plain boolean.
        std::function<void(common::Settings&)> fill;
        const char* name;
    } sources[] = {
        {"forced", [](common::Settings& s) { s.forced_values["signet"] = SettingsValue{""}; }, "signet"},
        {"read-write file", [](common::Settings& s) { s.rw_config["testnet4"] = {SettingsValue{"1"}}; }, "testnet4"},
        {"settings file", [](common::Settings& s) { s.rw_settings["regtest"] = SettingsValue{"1"}; }, "regtest"},
        {"settings-file chain", [](common::Settings& s) { s.rw_settings["chain"] = SettingsValue{"test"}; }, "test"},
        {"forced negation passes over to the command line",
         [](common::Settings& s) {
             // A stored false is a negation, which the chain flags skip, so the search goes on to
             // the empty command-line value, and that counts as on.
             s.forced_values["regtest"] = SettingsValue{false};
             s.command_line_values["regtest"] = {SettingsValue{""}};
         },
         "regtest"},
        {"forced zero hides lower sources",
         [](common::Settings& s) {
             // The text "0" is an ordinary value that means off. Unlike the boolean false above it
             // ends the search, so regtest=1 in the configuration is not reached.
             s.forced_values["regtest"] = SettingsValue{"0"};
             s.config_values[""]["regtest"] = {SettingsValue{"1"}};
         },
         "main"},
        {"two sources, two chains",
         [](common::Settings& s) {
             // The conflict check works across sources: signet comes from the read-write file and
             // testnet from the configuration, and together they are refused.
             s.rw_config["signet"] = {SettingsValue{"1"}};
             s.config_values[""]["testnet"] = {SettingsValue{"1"}};
         },
         "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one."},
    };
    for (const auto& tc : sources) {
        ArgsManager args;
        RegisterTestOptions(args);
        args.LockSettings(tc.fill);
        std::string name;
        try {
            name = args.ChainTypeName();
        } catch (const std::runtime_error& e) {
            name = e.what();
        }
        EXPECT_EQ(name, tc.name) << tc.what;
    }

    // A settings-file number for a chain flag is a type error.
    ArgsManager args;
    RegisterTestOptions(args);
    args.LockSettings([](common::Settings& s) { s.rw_settings["regtest"] = UniValue{UniValue::VNUM, "1"}; });
    // A number is refused even though the text "1" is accepted as on in the rows above.
    ExpectThrowText([&] { args.SelectedChainType(); }, "JSON value of type number is not of expected type string");
    // A real boolean is accepted and replaces the number in the same place, so the same manager
    // now selects regtest.
    args.LockSettings([](common::Settings& s) { s.rw_settings["regtest"] = UniValue{true}; });
    EXPECT_EQ(args.SelectedChainType(), ChainType::REGTEST);
}

// Checks the fixed port and directory name per chain, then which flags the chain options were
// registered with. Main has an empty directory name, so its files sit directly in the data
// directory.
TEST(ChainSelection, BaseParameters)
{
    const struct {
        ChainType chain;
        uint16_t port;
        const char* dir;
    } cases[] = {
        {ChainType::MAIN, 53332, ""},
        {ChainType::TESTNET, 35332, "testnet3"},
        {ChainType::TESTNET4, 45332, "testnet4"},
        {ChainType::SIGNET, 26332, "signet"},
        {ChainType::REGTEST, 25443, "regtest"},
    };
    for (const auto& tc : cases) {
        const auto params = CreateBaseChainParams(tc.chain);
        EXPECT_EQ(params->RpcPort(), tc.port);
        EXPECT_EQ(params->DataDirName(), tc.dir);
        // Replaces the selection for the whole process and may be called repeatedly. The last row
        // leaves regtest selected, so a later test that depends on the chain has to make its own
        // selection.
        SelectBaseParams(tc.chain);
        EXPECT_EQ(BaseParams().RpcPort(), tc.port);
        EXPECT_EQ(BaseParams().DataDirName(), tc.dir);
    }

    // The registered options: debug-only ones, and signet options that cannot be negated.
    ArgsManager args;
    RegisterChainSelectionOptions(args);
    for (const char* name : {"-regtest", "-testactivationheight", "-con_noretarg", "-vbparams"}) {
        // A name that was not registered gives an empty optional. The fatal check stops the test
        // before the next line would dereference it.
        ASSERT_TRUE(args.GetArgFlags(name)) << name;
        EXPECT_TRUE(*args.GetArgFlags(name) & ArgsManager::HELP_DEBUG_ONLY) << name;
    }
    for (const char* name : {"-chain", "-testnet", "-testnet4", "-signet"}) {
        ASSERT_TRUE(args.GetArgFlags(name)) << name;
        EXPECT_FALSE(*args.GetArgFlags(name) & ArgsManager::HELP_DEBUG_ONLY) << name;
    }
    // Listed without a dash so that "-no" can be put in front: "-nosignetchallenge" must be
    // refused, and the message names "-signetchallenge".
    for (const char* name : {"signetchallenge", "signetblocktime", "signetseednode"}) {
        EXPECT_EQ(Parse(args, {std::string{"-no"} + name}),
                  std::string{"Negating of -"} + name + " is meaningless and therefore forbidden");
    }
}

// Some lookups have to be prepared by earlier calls, and asking too soon stops the process. Here
// the chain directory is requested without base parameters, and the two configuration file paths
// before a read has set them.
TEST(ChainSelectionDeathTest, SelectionRequired)
{
    // With this style the child starts the binary anew and runs this test alone. A forked child
    // would inherit the base parameters that an earlier test selected, and the first assertion
    // would not fire.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process has selected no base parameters.
    EXPECT_DEATH(
        {
            ArgsManager args;
            args.AddArg("-datadir", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
            args.DataDirPath(true);
        },
        "g_base_params");
    EXPECT_DEATH({ ArgsManager args; args.GetConfigFilePath(); }, "m_config_path");
    EXPECT_DEATH({ ArgsManager args; args.GetRWConfigFilePath(); }, "m_rwconf_path");
    // The setter may be used once per manager: the second call finds a path already in place and
    // stops, although it asks for a different one.
    EXPECT_DEATH(
        {
            ArgsManager args;
            args.SetConfigFilePath(fs::PathFromString("/a"));
            args.SetConfigFilePath(fs::PathFromString("/b"));
        },
        "!m_config_path");
}

// The default directory is HOME plus ".tarnwick", with the root taking the place of an unset or
// empty HOME.
TEST(DataDirs, DefaultFollowsHome)
{
    const struct {
        const char* home;
        const char* expected;
    } cases[] = {
        {nullptr, "/.tarnwick"},
        {"", "/.tarnwick"},
        {"/home/alice", "/home/alice/.tarnwick"},
    };
    for (const auto& tc : cases) {
        // Lives for one row, so HOME is back to its old value before the next row changes it.
        ScopedEnv env{"HOME", tc.home};
        EXPECT_EQ(fs::PathToString(DefaultDataDirPath()), tc.expected) << (tc.home ? tc.home : "<unset>");
        // Without -datadir the base directory is the default one.
        ArgsManager args;
        RegisterTestOptions(args);
        // The path is returned although nothing here creates the directory. A -datadir that names
        // a missing directory gives an empty path instead, as DataDirPaths shows.
        EXPECT_EQ(fs::PathToString(args.DataDirPath(false)), tc.expected);
    }

    // A relative HOME gives a relative default, but the data directory itself is absolute, so a
    // relative configuration file name can be resolved against it.
    ScopedEnv env{"HOME", "rel"};
    EXPECT_EQ(fs::PathToString(DefaultDataDirPath()), "rel/.tarnwick");
    ArgsManager args;
    RegisterTestOptions(args);
    // Built from the current working directory, because that is what a relative data directory is
    // resolved against.
    const fs::path expected = fs::current_path() / "rel" / ".tarnwick";
    EXPECT_EQ(fs::PathToString(args.DataDirPath(false)), fs::PathToString(expected));
    EXPECT_EQ(fs::PathToString(AbsolutePathForConfigValue(args, fs::PathFromString("x.conf"), false)),
              fs::PathToString(expected / "x.conf"));
}

// Covers tidying, validity and caching of -datadir. For "/sub/../sub//" on testnet the base
// directory becomes "<dir>/sub" and the chain directory "<dir>/sub/testnet3". A path that is
// missing, or that names a plain file, gives empty paths for both.
TEST_F(ConfigDirTest, DataDirPaths)
{
    const std::string base = fs::PathToString(m_dir);
    // An existing path that is not a directory, for the row that shows existence alone is not
    // enough.
    WriteFile(m_dir / "file", "x");
    fs::create_directories(m_dir / "sub");
    const struct {
        std::string datadir;
        ChainType chain;
        std::string base;
        std::string net;
        bool valid;
    } cases[] = {
        {base, ChainType::MAIN, base, base, true},
        {base + "/", ChainType::MAIN, base, base, true},
        {base + "/sub/../sub//", ChainType::TESTNET, base + "/sub", base + "/sub/testnet3", true},
        {base, ChainType::REGTEST, base, base + "/regtest", true},
        {base + "/file", ChainType::MAIN, "", "", false},
        {base + "/missing", ChainType::SIGNET, "", "", false},
    };
    for (const auto& tc : cases) {
        ArgsManager args;
        RegisterTestOptions(args);
        ASSERT_EQ(Parse(args, {"-datadir=" + tc.datadir}), "ok");
        // Must precede DataDirPath(true), which takes the chain's directory name from the selected
        // parameters and stops the process without them.
        SelectBaseParams(tc.chain);
        EXPECT_EQ(fs::PathToString(args.DataDirPath(false)), tc.base) << tc.datadir;
        EXPECT_EQ(fs::PathToString(args.DataDirPath(true)), tc.net) << tc.datadir;
        // Valid here means that the option names an existing directory. The last line of this test
        // shows that a negated option is valid too, as it asks for the default.
        EXPECT_EQ(args.DataDirOptionIsValid(), tc.valid) << tc.datadir;
    }

    // A relative -datadir is taken from the working directory.
    ArgsManager args;
    RegisterTestOptions(args);
    ASSERT_EQ(Parse(args, {"-datadir=sub"}), "ok");
    const fs::path cwd = fs::current_path();
    fs::current_path(m_dir);
    // This first lookup resolves "sub", so it has to happen while the working directory is the
    // test's own. The previous one is restored at once, because it is shared by the whole process.
    const fs::path relative = args.DataDirPath(false);
    fs::current_path(cwd);
    EXPECT_EQ(fs::PathToString(relative), base + "/sub");

    // The result is cached until the cache is reset.
    args.ForceSetting("-datadir", SettingsValue{base});
    // The forced value is already stored, yet the old path is returned until ResetPathCache
    // discards the remembered one.
    EXPECT_EQ(fs::PathToString(args.DataDirPath(false)), base + "/sub");
    args.ResetPathCache();
    EXPECT_EQ(fs::PathToString(args.DataDirPath(false)), base);
    // -nodatadir means the default directory.
    args.ForceSetting("-datadir", SettingsValue{false});
    // Needed here again: the lookup just above has filled the cache with the previous answer.
    args.ResetPathCache();
    EXPECT_EQ(fs::PathToString(args.DataDirPath(false)), fs::PathToString(DefaultDataDirPath()));
    EXPECT_TRUE(args.DataDirOptionIsValid());
}

// The result is made of the blocks base, the chain's directory name and "blocks": "<dir>/blk/" on
// testnet becomes "<dir>/blk/testnet3/blocks". Without a usable -blocksdir value the data
// directory is the base. The call creates the directories below the base, but not the base itself
// when -blocksdir names a missing one.
TEST_F(ConfigDirTest, BlocksDirPath)
{
    const std::string base = fs::PathToString(m_dir);
    fs::create_directories(m_dir / "blk");
    const struct {
        std::vector<std::string> words;
        ChainType chain;
        std::string expected;
    } cases[] = {
        {{}, ChainType::REGTEST, base + "/regtest/blocks"},
        {{}, ChainType::MAIN, base + "/blocks"},
        {{"-blocksdir=" + base + "/blk/"}, ChainType::TESTNET, base + "/blk/testnet3/blocks"},
        {{"-blocksdir=" + base + "/nothere"}, ChainType::MAIN, ""},
        // An empty -blocksdir is no directory at all: it means the data directory.
        {{"-blocksdir="}, ChainType::SIGNET, base + "/signet/blocks"},
        {{"-noblocksdir"}, ChainType::TESTNET4, base + "/testnet4/blocks"},
    };
    for (const auto& tc : cases) {
        ArgsManager args;
        const std::string joined = tc.words.empty() ? "" : tc.words[0];
        ASSERT_EQ(ConfigureArgs(args, tc.words), "ok") << joined;
        SelectBaseParams(tc.chain);
        const fs::path blocks = args.BlocksDirPath();
        EXPECT_EQ(fs::PathToString(blocks), tc.expected) << joined;
        // Rows that expect an empty path have no directory to look for; for the others the call
        // itself must have created it.
        if (!blocks.empty()) {
            EXPECT_TRUE(fs::is_directory(blocks)) << joined;
        }
    }
    // The refused base directory was not created as a side effect.
    EXPECT_FALSE(fs::exists(m_dir / "nothere"));

    // A blocks directory that is a link to a directory is used as it is.
    fs::create_directories(m_dir / "elsewhere");
    fs::create_directories(m_dir / "linked");
    fs::create_directory_symlink(m_dir / "elsewhere", m_dir / "linked" / "blocks");
    ArgsManager args;
    RegisterTestOptions(args);
    ASSERT_EQ(Parse(args, {"-datadir=" + base + "/linked"}), "ok");
    SelectBaseParams(ChainType::MAIN);
    // The path keeps the name of the link and is not replaced by the directory it points to.
    EXPECT_EQ(fs::PathToString(args.BlocksDirPath()), base + "/linked/blocks");
    EXPECT_TRUE(fs::is_symlink(m_dir / "linked" / "blocks"));

    // Without a usable data directory nothing is created relative to the working directory.
    ArgsManager bad;
    RegisterTestOptions(bad);
    ASSERT_EQ(Parse(bad, {"-datadir=" + base + "/missing"}), "ok");
    SelectBaseParams(ChainType::TESTNET);
    const fs::path cwd = fs::current_path();
    fs::current_path(m_dir);
    // The working directory is the test's own at this point. Appending "testnet3/blocks" to an
    // empty data directory would give a relative path and create it right here, which the check
    // after restoring the directory would notice.
    EXPECT_EQ(fs::PathToString(bad.BlocksDirPath()), "");
    fs::current_path(cwd);
    EXPECT_FALSE(fs::exists(m_dir / "testnet3"));

    // A path that cannot be made raises the file system's error, naming it, and is not cached: once
    // the way is clear the next call makes it.
    fs::create_directories(m_dir / "blocked");
    // A plain file occupies the name of the chain's directory, so creating "regtest/blocks" below
    // it fails with not_a_directory.
    WriteFile(m_dir / "blocked" / "regtest", "a file where the network's directory goes");
    ArgsManager blocked;
    RegisterTestOptions(blocked);
    ASSERT_EQ(Parse(blocked, {"-blocksdir=" + base + "/blocked"}), "ok");
    SelectBaseParams(ChainType::REGTEST);
    try {
        (void)blocked.BlocksDirPath();
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        // The error carries the full path that was wanted, not just the part that stands in the
        // way.
        EXPECT_EQ(fs::PathToString(e.path1()), base + "/blocked/regtest/blocks");
        EXPECT_EQ(e.code(), std::errc::not_a_directory);
    }
    fs::remove(m_dir / "blocked" / "regtest");
    // The same manager is asked again after the obstacle is removed, without resetting the cache,
    // which shows that the failure was not remembered.
    EXPECT_EQ(fs::PathToString(blocked.BlocksDirPath()), base + "/blocked/regtest/blocks");
    EXPECT_TRUE(fs::is_directory(m_dir / "blocked" / "regtest" / "blocks"));
}

// Separates two reports: section names that match no chain, and network-specific options that sit
// in the default section and so have no effect on the selected chain.
TEST_F(ConfigDirTest, SectionChecks)
{
    WriteFile(m_dir / "tarnwick.conf", "port=1\nwallet=w\nfoo=x\n[foo]\n[testnet3]\nport=2\n[test]\n[main]\n[foo]\n");
    ArgsManager args;
    ASSERT_EQ(ConfigureArgs(args, {"-testnet", "-wallet=cl"}), "ok");
    // Reading the files also selects the network section, here "test" from -testnet; the test
    // makes no such call of its own before the checks.
    ASSERT_EQ(Read(args), "ok");
    const std::string conf = Path("tarnwick.conf");
    EXPECT_EQ(SectionsText(args.UnknownConfigSections()),
              "foo@" + conf + ":4,testnet3@" + conf + ":5,foo@" + conf + ":9,");
    // -wallet is also given on the command line, so only -port is ignored on test.
    EXPECT_EQ(args.NetworkOnlyArgsOutsideSection(), (std::set<std::string>{"-port"}));
    // port=1 is passed over because it stands in the default section, and port=2 because
    // [testnet3] is not the section of this chain.
    EXPECT_EQ(args.GetString("-port", ""), "");

    // The same stored values now give the opposite answer: on main the default section applies, so
    // nothing is ignored and port=1 is found.
    args.SelectNetworkSection("main");
    EXPECT_TRUE(args.NetworkOnlyArgsOutsideSection().empty());
    EXPECT_EQ(args.GetString("-port", ""), "1");
}

// An empty path stays empty and an absolute one is returned as it is, even when the chain
// directory is asked for. Other paths are joined to the base or the chain directory, depending on
// the last argument: "x.pid" becomes "<dir>/x.pid" or "<dir>/regtest/x.pid".
TEST_F(ConfigDirTest, AbsolutePathForConfigValue)
{
    ArgsManager args;
    ASSERT_EQ(ConfigureArgs(args, {"-regtest"}), "ok");
    // The rows that ask for the chain directory need selected parameters; parsing -regtest alone
    // does not select them.
    SelectBaseParams(ChainType::REGTEST);
    const std::string base = fs::PathToString(m_dir);
    const struct {
        const char* path;
        bool net;
        std::string expected;
    } cases[] = {
        {"", false, ""},
        {"/abs/x.pid", true, "/abs/x.pid"},
        {"x.pid", false, base + "/x.pid"},
        {"x.pid", true, base + "/regtest/x.pid"},
        {"d/x.cookie", true, base + "/regtest/d/x.cookie"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(fs::PathToString(AbsolutePathForConfigValue(args, fs::PathFromString(tc.path), tc.net)), tc.expected)
            << tc.path;
    }
}

// "-conf=" names the default file but still counts as given, so its absence is an error, whereas
// without the option the same missing file is accepted. "-noconf" succeeds too and leaves an empty
// path.
TEST_F(ConfigDirTest, ConfigFileLocation)
{
    fs::create_directories(m_dir / "confdir");
    const struct {
        std::vector<std::string> words;
        std::string expected;
        std::string conf_path;
    } cases[] = {
        // A missing file at the default location is fine; a named one is not.
        {{}, "ok", Path("tarnwick.conf")},
        {{"-conf=other.conf"}, "specified config file \"" + Path("other.conf") + "\" could not be opened.", ""},
        {{"-conf="}, "specified config file \"" + Path("tarnwick.conf") + "\" could not be opened.", ""},
        {{"-conf=confdir"}, "Config file \"" + Path("confdir") + "\" is a directory.", ""},
        {{"-noconf"}, "ok", ""},
        {{"-datadir=" + Path("missing")}, "specified data directory \"" + Path("missing") + "\" does not exist.", ""},
    };
    for (const auto& tc : cases) {
        ArgsManager args;
        const std::string joined = tc.words.empty() ? "" : tc.words[0];
        ASSERT_EQ(ConfigureArgs(args, tc.words), "ok") << joined;
        EXPECT_EQ(Read(args), tc.expected) << joined;
        // The path is asked for after a successful read only. Before one is set, GetConfigFilePath
        // stops the process, as SelectionRequired shows.
        if (tc.expected == "ok") {
            EXPECT_EQ(fs::PathToString(args.GetConfigFilePath()), tc.conf_path) << joined;
        }
    }
}

// The main file names def.conf in the default section and chain.conf under [main], and def.conf in
// turn names nested.conf. Includes are followed from the main file alone, so nested.conf produces
// a warning and its foo=nested does not appear.
TEST_F(ConfigDirTest, IncludesOneLevelDeep)
{
    WriteFile(m_dir / "tarnwick.conf", "foo=top\nincludeconf=def.conf\n[main]\nincludeconf=chain.conf\n");
    WriteFile(m_dir / "def.conf", "foo=def\nincludeconf=nested.conf\n");
    // Section headers work inside an included file as well: port=7 stands under [main] here and is
    // found further down.
    WriteFile(m_dir / "chain.conf", "foo=chain\n[main]\nport=7\n");
    WriteFile(m_dir / "nested.conf", "foo=nested\n");
    {
        LogLines log;
        ArgsManager args;
        ASSERT_EQ(ConfigureArgs(args, {}), "ok");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(Read(args), "ok");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "warning: -includeconf cannot be used from included files; ignoring -includeconf=nested.conf\n");
        // The chain section's includes are read before the default section's.
        EXPECT_EQ(args.GetStrings("-foo"), (std::vector<std::string>{"top", "chain", "def"}));
        const std::string text = log.Text();
        EXPECT_NE(text.find("Included configuration file chain.conf\n"), std::string::npos) << text;
        // Compares positions in the log text, where an earlier position means the file was read
        // earlier.
        EXPECT_LT(text.find("chain.conf"), text.find("Included configuration file def.conf\n")) << text;
        EXPECT_EQ(args.GetInt("-port", 0), 7);
        EXPECT_EQ(SectionsText(args.UnknownConfigSections()), "");
    }
    {
        // -noincludeconf on the command line switches every include off.
        ArgsManager args;
        // The order matters to the command-line check: the negation has to come last, since an
        // -includeconf left in effect is refused there.
        ASSERT_EQ(ConfigureArgs(args, {"-includeconf=x", "-noincludeconf"}), "ok");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(Read(args), "ok");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(args.GetStrings("-foo"), (std::vector<std::string>{"top"}));
    }
}

// The chain is still main when the list of includes is drawn up, so inc.conf is read and the
// include under [regtest] is not. inc.conf then switches to regtest, which brings r.conf into view
// too late: it is reported and skipped, like an include inside an included file.
TEST_F(ConfigDirTest, IncludedFileSelectsChain)
{
    WriteFile(m_dir / "tarnwick.conf", "includeconf=inc.conf\n[regtest]\nincludeconf=r.conf\nport=9\n");
    WriteFile(m_dir / "inc.conf", "chain=regtest\n");
    WriteFile(m_dir / "r.conf", "foo=never\n");
    ArgsManager args;
    ASSERT_EQ(ConfigureArgs(args, {}), "ok");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Read(args), "ok");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "warning: -includeconf cannot be used from included files; ignoring -includeconf=r.conf\n");
    // foo is set in r.conf alone, so its absence proves that the file was not read.
    EXPECT_FALSE(args.HasSetting("-foo"));
    EXPECT_EQ(args.ChainTypeName(), "regtest");
    // The [regtest] section of the main file does apply in the end, since lookups use the chain
    // that was finally selected.
    EXPECT_EQ(args.GetInt("-port", 0), 9);
    // The read-write file is looked for in the chain's own directory.
    EXPECT_EQ(fs::PathToString(args.GetRWConfigFilePath()), Path("regtest/tarnwick_rw.conf"));
}

// Each row provokes one way for the read to fail. Most failures come back as error text, while two
// raise an exception out of the reader. A missing include is reported by the name as written, but
// an included directory by its full path.
TEST_F(ConfigDirTest, ReadFailures)
{
    fs::create_directories(m_dir / "incdir");
    const struct {
        const char* what;
        std::string conf;
        std::vector<std::string> words;
        std::string expected;
    } cases[] = {
        {"included directory", "includeconf=incdir\n", {}, "Included config file \"" + Path("incdir") + "\" is a directory."},
        {"missing include", "includeconf=missing.conf\n", {}, "Failed to include configuration file missing.conf"},
        {"unknown chain", "chain=foo\n", {}, "Unknown chain foo."},
        // The chain name is needed to find the includes; a conflict there is raised to the caller.
        {"conflicting chains", "testnet=1\n", {"-regtest"},
         "exception: Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one."},
        {"parse error", "foo=1\nbar\n", {}, "parse error on line 2: bar"},
        {"unregistered key", "bar=1\n", {}, "Invalid configuration value bar"},
        // An include name must be text; "noincludeconf=0" is a double negative, true.
        {"boolean include", "noincludeconf=0\n", {}, "exception: JSON value of type bool is not of expected type string"},
    };
    for (const auto& tc : cases) {
        // Overwrites the file of the previous row, so the rows do not add up; the manager is new
        // for the same reason.
        WriteFile(m_dir / "tarnwick.conf", tc.conf);
        ArgsManager args;
        ASSERT_EQ(ConfigureArgs(args, tc.words), "ok") << tc.what;
        EXPECT_EQ(Read(args), tc.expected) << tc.what;
    }

    // Without a configuration file the conflict is found while selecting the chain, and reported.
    fs::remove(m_dir / "tarnwick.conf");
    {
        ArgsManager args;
        // This conflict lies wholly on the command line. Parsing accepts it, because the
        // combination is examined only when the chain is needed.
        ASSERT_EQ(ConfigureArgs(args, {"-regtest", "-chain=test"}), "ok");
        EXPECT_EQ(Read(args), "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.");
    }

    // Unknown keys are skipped when asked to, and the rest of the file still applies.
    WriteFile(m_dir / "tarnwick.conf", "bar=1\nfoo=2\n");
    ArgsManager args;
    ASSERT_EQ(ConfigureArgs(args, {}), "ok");
    std::string error;
    // Called directly, as Read does not let unknown keys pass.
    EXPECT_TRUE(args.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)) << error;
    EXPECT_EQ(args.GetString("-foo", ""), "2");
}

// The reader starts from the default directory, finds a datadir line there and carries on in the
// directory that line names, including its read-write file.
TEST_F(ConfigDirTest, DatadirLineMovesDataDir)
{
    // The default data directory holds a configuration file that moves the data directory.
    const ScopedEnv home{"HOME", Path("home").c_str()};
    fs::create_directories(m_dir / "home" / ".tarnwick");
    fs::create_directories(m_dir / "moved");
    WriteFile(m_dir / "home" / ".tarnwick" / "tarnwick.conf", "datadir=" + Path("moved") + "\n");
    WriteFile(m_dir / "moved" / "tarnwick_rw.conf", "foo=rw\n");
    ArgsManager args;
    // ConfigureArgs is avoided here: it would put -datadir on the command line, which would
    // outrank the line in the file.
    RegisterTestOptions(args);
    ASSERT_EQ(Read(args), "ok");
    // The configuration file stays where it was found; the rest follows the new directory.
    EXPECT_EQ(fs::PathToString(args.GetConfigFilePath()), Path("home/.tarnwick/tarnwick.conf"));
    EXPECT_EQ(fs::PathToString(args.DataDirPath(false)), Path("moved"));
    EXPECT_EQ(fs::PathToString(args.GetRWConfigFilePath()), Path("moved/tarnwick_rw.conf"));
    EXPECT_EQ(args.GetString("-foo", ""), "rw");

    // A data directory that does not exist is found after the includes were read.
    WriteFile(m_dir / "home" / ".tarnwick" / "tarnwick.conf", "includeconf=inc.conf\n");
    // The datadir line sits in the included file, so the directory can be checked only after the
    // includes are in. The error shows that this later check takes place.
    WriteFile(m_dir / "home" / ".tarnwick" / "inc.conf", "datadir=/nonexistent-tw-dir\n");
    ArgsManager missing;
    RegisterTestOptions(missing);
    EXPECT_EQ(Read(missing), "specified data directory \"/nonexistent-tw-dir\" does not exist.");
}

// The read-write file is found in the chain's directory, here testnet3, and forms a source of its
// own with its own rank. The blocks share the files written at the start and vary the command
// line.
TEST_F(ConfigDirTest, ReadWriteConfigFile)
{
    fs::create_directories(m_dir / "testnet3");
    WriteFile(m_dir / "tarnwick.conf", "foo=conf\nport=1\n");
    WriteFile(m_dir / "testnet3" / "tarnwick_rw.conf",
              "foo=rw1\nfoo=rw2\nincludeconf=never.conf\n[test]\nprune=550\n[main]\nport=5\n");
    {
        ArgsManager args;
        ASSERT_EQ(ConfigureArgs(args, {"-testnet"}), "ok");
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(Read(args), "ok");
        // The includeconf line in the read-write file is passed over in silence, unlike one in an
        // included file, which draws a warning.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(fs::PathToString(args.GetRWConfigFilePath()), Path("testnet3/tarnwick_rw.conf"));
        // Sections have no effect in the read-write file; its includes are stored but never followed.
        EXPECT_EQ(RWConfigText(args), R"(foo=["rw1","rw2"];includeconf=["never.conf"];port=["5"];prune=["550"];)");
        // prune=550 stands under [test] but is found because section headers do not matter in this
        // file.
        EXPECT_TRUE(args.RWConfigHasPrune());
        // It ranks above the settings file and the configuration file, first value first.
        args.LockSettings([](common::Settings& s) { s.rw_settings["foo"] = SettingsValue{"settings"}; });
        EXPECT_EQ(args.GetString("-foo", ""), "rw1");
        // The file's port=5 stands under [main] and still applies on testnet, although -port is
        // network-specific. The port=1 of the configuration file would not count here.
        EXPECT_EQ(args.GetString("-port", ""), "5");
        EXPECT_EQ(args.GetStrings("-foo"), (std::vector<std::string>{"rw1", "rw2", "settings", "conf"}));
    }
    {
        // -noconfrw reads no read-write file; -noconf still reads it.
        ArgsManager args;
        ASSERT_EQ(ConfigureArgs(args, {"-testnet", "-noconfrw"}), "ok");
        ASSERT_EQ(Read(args), "ok");
        EXPECT_EQ(fs::PathToString(args.GetRWConfigFilePath()), "");
        // With the read-write file switched off, the value of the configuration file comes through
        // again.
        EXPECT_EQ(args.GetString("-foo", ""), "conf");
        EXPECT_FALSE(args.RWConfigHasPrune());
    }
    {
        // An empty -confrw names the default file.
        ArgsManager args;
        ASSERT_EQ(ConfigureArgs(args, {"-testnet", "-confrw="}), "ok");
        ASSERT_EQ(Read(args), "ok");
        EXPECT_EQ(fs::PathToString(args.GetRWConfigFilePath()), Path("testnet3/tarnwick_rw.conf"));
        EXPECT_EQ(args.GetString("-foo", ""), "rw1");
    }
    {
        ArgsManager args;
        ASSERT_EQ(ConfigureArgs(args, {"-testnet", "-noconf"}), "ok");
        ASSERT_EQ(Read(args), "ok");
        EXPECT_EQ(args.GetString("-foo", ""), "rw1");
        // Nothing of the read-only file is read.
        EXPECT_EQ(args.GetStrings("-foo"), (std::vector<std::string>{"rw1", "rw2"}));
    }
    {
        // Without prune in the file the flag stays off, also after an earlier read set it.
        ArgsManager args;
        ASSERT_EQ(ConfigureArgs(args, {"-testnet"}), "ok");
        ASSERT_EQ(Read(args), "ok");
        EXPECT_TRUE(args.RWConfigHasPrune());
        WriteFile(m_dir / "testnet3" / "tarnwick_rw.conf", "foo=rw3\n");
        // Reads again with the same manager. The second read replaces the values of the read-write
        // source and works out the prune flag anew.
        ASSERT_EQ(Read(args), "ok");
        EXPECT_FALSE(args.RWConfigHasPrune());
        // rw1, rw2 and the other old entries are gone; they were not merged with the new file.
        EXPECT_EQ(RWConfigText(args), R"(foo=["rw3"];)");
    }
}

// The read-write file is located through the data directory and the chain, so a line in it that
// changed either would contradict the place it was read from. Such options are refused whatever
// their form: negated, under a section header, with a section prefix, or switched off as in
// testnet4=0.
TEST_F(ConfigDirTest, ReadWriteFileCannotMoveDataDirOrNetwork)
{
    fs::create_directories(m_dir / "other");
    const std::string rw = Path("tarnwick_rw.conf");
    const struct {
        std::string text;
        // The error names the bare option, so "nodatadir" is reported as datadir and "main.signet"
        // as signet.
        const char* option;
    } cases[] = {
        {"datadir=" + Path("other") + "\n", "datadir"},
        {"nodatadir=1\n", "datadir"},
        {"chain=test\n", "chain"},
        {"regtest=1\n", "regtest"},
        {"[test]\ntestnet=1\n", "testnet"},
        {"main.signet=1\n", "signet"},
        {"testnet4=0\n", "testnet4"},
    };
    for (const auto& tc : cases) {
        // foo=1 comes first as a harmless line, to show below whether lines ahead of the refused
        // one are kept.
        WriteFile(m_dir / "tarnwick_rw.conf", "foo=1\n" + tc.text);
        ArgsManager args;
        ASSERT_EQ(ConfigureArgs(args, {}), "ok");
        EXPECT_EQ(Read(args), std::string{tc.option} + " cannot be set in the read-write configuration file " + rw +
                                  "; set it on the command line or in the configuration file instead")
            << tc.text;
        // The file is rejected as a whole: even the foo=1 ahead of the refused line is not stored.
        EXPECT_EQ(RWConfigText(args), "") << tc.text;
        // The data directory is still the one from the command line, not the "other" directory
        // that exists and was named in the first row.
        EXPECT_EQ(fs::PathToString(args.DataDirPath(false)), fs::PathToString(m_dir)) << tc.text;
    }
}

} // namespace common_config_tests
