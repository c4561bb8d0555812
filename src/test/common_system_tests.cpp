#include <common/system.h>

#include <logging.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace common_system_tests {

namespace {

// Collects what the process-wide logger writes during one test.
class SystemLogTest : public ::testing::Test
{
protected:
    LogCapture m_log;
    std::vector<std::string>& lines{m_log.lines};
};

//! Restores an environment variable when it goes out of scope.
class EnvGuard
{
public:
    explicit EnvGuard(const char* name) : m_name{name}
    {
        if (const char* v = std::getenv(name)) m_old = v;
    }
    ~EnvGuard()
    {
        if (m_old) {
            setenv(m_name, m_old->c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

} // namespace

TEST(SystemTest, QuoteForShell)
{
    const struct {
        std::string in;
        std::string out;
    } cases[]{
        {"", "''"},
        {"plain", "'plain'"},
        {"two words", "'two words'"},
        {"it's", "'it'\"'\"'s'"},
        {"'", "''\"'\"''"},
        {"$HOME `x` \"q\" \\", "'$HOME `x` \"q\" \\'"},
        {"a''b", "'a'\"'\"''\"'\"'b'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuoteForShell(c.in), c.out) << c.in;
    }
}

TEST(SystemTest, QuotedWordReachesTheShellUnchanged)
{
    TempDir dir;
    const std::string target = (dir.path() / "out.txt").string();
    const std::string payload = "it's $HOME; `echo no` \"x\"";
    runCommand("printf '%s' " + QuoteForShell(payload) + " > " + QuoteForShell(target));
    std::ifstream in{target};
    std::string got{std::istreambuf_iterator<char>{in}, {}};
    EXPECT_EQ(got, payload);
}

TEST_F(SystemLogTest, RunCommandLogsTheRawStatus)
{
    runCommand("exit 1");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], "[warning] runCommand error: system(exit 1) returned 256\n");

    lines.clear();
    runCommand("exit 0");
    runCommand(""); // never reaches the shell, so nothing to log
    EXPECT_TRUE(lines.empty());
}

TEST(SystemTest, ProcessEnvironmentLocaleFallbackAndMask)
{
    EnvGuard lc_all{"LC_ALL"};
    const mode_t saved_mask = umask(0);

    // An unusable locale name falls back to C.UTF-8.
    setenv("LC_ALL", "xx_NOWHERE.NOT-A-CHARSET", 1);
    SetupProcessEnvironment();
    ASSERT_NE(std::getenv("LC_ALL"), nullptr);
    EXPECT_STREQ(std::getenv("LC_ALL"), "C.UTF-8");

    // A usable one is left alone.
    setenv("LC_ALL", "C", 1);
    umask(0);
    SetupProcessEnvironment();
    EXPECT_STREQ(std::getenv("LC_ALL"), "C");

    // Files made afterwards carry no group or other permission bits.
    TempDir dir;
    const fs::path file = dir.path() / "made";
    { std::ofstream{file} << "x"; }
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0U);
    const mode_t now_mask = umask(saved_mask);
    EXPECT_EQ(now_mask, 077U);
}

TEST(SystemTest, SmallQueries)
{
    EXPECT_TRUE(InitNetworkingLayer());
    EXPECT_GE(ZozoCount(), 0);

    const auto a = SteadyUptime();
    const auto b = SteadyUptime();
    EXPECT_GE(a.count(), 0);
    EXPECT_GE(b, a);

    const auto ram = TotalRamBytes();
    ASSERT_TRUE(ram.has_value()); // the test machines report their memory
    EXPECT_GT(*ram, 0U);
    EXPECT_EQ(TotalRamBytes(), ram); // worked out once
}

} // namespace common_system_tests
