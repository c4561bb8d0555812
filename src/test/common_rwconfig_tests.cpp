#include <chainparamsbase.h>
#include <common/args.h>

#include <logging.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <fstream>
#include <ios>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace common_rwconfig_tests {

namespace {

std::string ReadAll(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

void WriteAll(const fs::path& path, const std::string& text)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << text;
}

std::string Rewrite(const std::string& input, const std::map<std::string, std::string>& changes)
{
    std::istringstream in{input};
    std::ostringstream out;
    ModifyRWConfigStream(in, out, changes);
    return out.str();
}

} // namespace

TEST(RWConfigTest, CheckConfigNameValue)
{
    const struct {
        std::string text;
        std::string error; // empty: accepted
    } cases[]{
        {"", ""},
        {"550", ""},
        {"a b", ""},
        {"value # not a comment here", ""},
        {"a\nb", "New-line in config name/value"},
        {"a\r", "New-line in config name/value"},
        {" a", "Config name/value has leading/trailing whitespace"},
        {"a\t", "Config name/value has leading/trailing whitespace"},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            EXPECT_NO_THROW(CheckConfigNameValue(c.text)) << c.text;
            continue;
        }
        try {
            CheckConfigNameValue(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string{e.what()}, c.error);
        }
    }
}

TEST(RWConfigTest, ReadLineWithEnd)
{
    std::istringstream in{"one\n\ntwo"};
    std::string line;
    ASSERT_TRUE(ReadLineWithEnd(in, line));
    EXPECT_EQ(line, "one\n");
    ASSERT_TRUE(ReadLineWithEnd(in, line));
    EXPECT_EQ(line, "\n");
    ASSERT_TRUE(ReadLineWithEnd(in, line));
    EXPECT_EQ(line, "two");
    EXPECT_FALSE(ReadLineWithEnd(in, line));
}

TEST(RWConfigTest, StreamRewrites)
{
    const struct {
        std::string name;
        std::string input;
        std::map<std::string, std::string> changes;
        std::string output;
    } cases[]{
        {"empty input gets the change lines in name order", "", {{"zeta", "1"}, {"alpha", "x"}}, "alpha=x\nzeta=1\n"},
        {"value replaced, spacing kept", "  prune = 5  \ndbcache=10\n", {{"prune", "550"}}, "  prune = 550  \ndbcache=10\n"},
        {"line with a comment commented out below the new one", "prune=5 # small\n", {{"prune", "550"}}, "prune=550\n#prune=5 # small\n"},
        {"comments and blanks copied", "# top\n\n   # indented\nprune=1\n", {{"prune", "2"}}, "# top\n\n   # indented\nprune=2\n"},
        {"only the first occurrence changes", "prune=1\nprune=3\n", {{"prune", "2"}}, "prune=2\nprune=3\n"},
        {"missing change added before the first section", "a=1\n[test]\nprune=9\n", {{"prune", "2"}}, "a=1\nprune=2\n[test]\nprune=9\n"},
        {"missing change after a last line without line feed", "a=1", {{"b", "2"}}, "a=1\nb=2\n"},
        {"key with spaces before '='", "prune   =7\n", {{"prune", "8"}}, "prune   =8\n"},
        {"CRLF line end kept", "prune=5\r\n", {{"prune", "6"}}, "prune=6\r\n"},
        {"no changes copies unchanged", "a=1\n[x]\nb=2", {}, "a=1\n[x]\nb=2"},
        {"invalid line comments out the whole text",
         "a=1\nprune=3\nnot an option\nlast", {{"prune", "4"}, {"b", "5"}},
         "b=5\nprune=4\n[INVALID]\n# Error parsing line 3: not an option\n#a=1\n#prune=3\n#not an option\n#last"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Rewrite(c.input, c.changes), c.output) << c.name;
    }

    EXPECT_THROW(Rewrite("", {{"a", "x\ny"}}), std::invalid_argument);
    EXPECT_THROW(Rewrite("prune=1\n", {{"prune", " 2"}}), std::invalid_argument);
    EXPECT_THROW(Rewrite("", {{"bad name", "1"}, {"bad\n", "1"}}), std::invalid_argument);
}

namespace {

class RWConfigFileTest : public ::testing::Test
{
protected:
    TempDir dir{"tw_rwconf"};
    LogCapture m_log;
    std::vector<std::string>& lines{m_log.lines};

    void SetUp() override
    {
        SelectBaseParams(ChainType::MAIN);
    }

    void Start(ArgsManager& args, const std::vector<std::string>& extra = {})
    {
        for (const char* name : {"-datadir", "-conf", "-confrw", "-includeconf", "-settings", "-prune", "-dbcache"}) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        }
        RegisterChainSelectionOptions(args);
        std::vector<std::string> argv_s{"prog", "-datadir=" + fs::PathToString(dir.path())};
        argv_s.insert(argv_s.end(), extra.begin(), extra.end());
        std::vector<const char*> argv;
        for (const auto& a : argv_s) argv.push_back(a.c_str());
        std::string error;
        ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        ASSERT_TRUE(args.ReadConfigFiles(error)) << error;
    }
    fs::path RW() const { return dir.path() / "tarnwick_rw.conf"; }
};

} // namespace

TEST_F(RWConfigFileTest, ModifyRewritesTheFileAndTheValues)
{
    WriteAll(RW(), "# mine\nprune=5 # tiny\n[test]\nprune=1\n");
    ArgsManager args;
    Start(args);
    EXPECT_TRUE(args.RWConfigHasPrune());
    EXPECT_EQ(args.GetInt("-prune", 0), 5);

    args.ModifyRWConfigFile({{"prune", "550"}, {"dbcache", "300"}}, /*also_settings_json=*/true);
    EXPECT_EQ(ReadAll(RW()), "# mine\nprune=550\n#prune=5 # tiny\ndbcache=300\n[test]\nprune=1\n");
    EXPECT_FALSE(fs::exists(dir.path() / "tarnwick_rw.conf.new"));
    EXPECT_EQ(args.GetInt("-prune", 0), 550);
    EXPECT_EQ(args.GetInt("-dbcache", 0), 300);
    const std::string settings = ReadAll(dir.path() / "settings.json");
    EXPECT_NE(settings.find("\"dbcache\": \"300\""), std::string::npos);
    EXPECT_NE(settings.find("\"prune\": \"550\""), std::string::npos);

    // Reading the rewritten file gives the same values.
    ArgsManager again;
    Start(again);
    EXPECT_EQ(again.GetInt("-prune", 0), 550);

    // A refused value changes nothing, in the file or in memory.
    const std::string before = ReadAll(RW());
    EXPECT_THROW(args.ModifyRWConfigValue("dbcache", "1\n2"), std::invalid_argument);
    EXPECT_EQ(ReadAll(RW()), before);
    EXPECT_EQ(args.GetInt("-dbcache", 0), 300);
    EXPECT_FALSE(fs::exists(dir.path() / "tarnwick_rw.conf.new"));
}

TEST_F(RWConfigFileTest, NewFileAndReset)
{
    ArgsManager args;
    Start(args, {"-nosettings"});
    EXPECT_FALSE(args.RWConfigHasPrune());
    args.ModifyRWConfigValue("prune", "1000", /*also_settings_json=*/true);
    EXPECT_EQ(ReadAll(RW()), "prune=1000\n");
    EXPECT_TRUE(args.RWConfigHasPrune());
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json")); // -nosettings

    args.ResetRWConfigFile();
    EXPECT_FALSE(fs::exists(RW()));
    EXPECT_EQ(ReadAll(dir.path() / "tarnwick_rw.conf.reset"), "prune=1000\n");
    EXPECT_EQ(args.GetInt("-prune", 0), 1000); // in force until the files are read again
    EXPECT_NO_THROW(args.ResetRWConfigFile()); // nothing left to move
}

TEST_F(RWConfigFileTest, UnreadableOrUnreplaceableFileIsKept)
{
    // A directory where the file should be: it is neither read as empty nor replaced.
    ArgsManager args;
    Start(args);
    fs::create_directories(RW() / "inside");
    EXPECT_THROW(args.ModifyRWConfigValue("prune", "550"), std::ios_base::failure);
    EXPECT_TRUE(fs::is_directory(RW() / "inside"));
    EXPECT_FALSE(fs::exists(dir.path() / "tarnwick_rw.conf.new"));
    EXPECT_FALSE(args.GetIntOpt("-prune").has_value());
    EXPECT_FALSE(args.RWConfigHasPrune());
}

TEST_F(RWConfigFileTest, DisabledFileTouchesNothing)
{
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    ArgsManager args;
    Start(args, {"-noconfrw"});
    try {
        args.ModifyRWConfigValue("prune", "550");
        ADD_FAILURE() << "no error with -noconfrw";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string{e.what()}.find("Cannot change settings: the read-write configuration file is disabled (-noconfrw)"), std::string::npos);
    }
    EXPECT_NO_THROW(args.ResetRWConfigFile());
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_FALSE(args.GetIntOpt("-prune").has_value());
}

} // namespace common_rwconfig_tests
