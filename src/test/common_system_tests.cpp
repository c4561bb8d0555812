#include <common/system.h>

#include <logging.h>
#include <test/util/logcapture.h>
#include <test/util/signals.h>
#include <test/util/tempdir.h>
#include <test/util/threads.h>
#include <test/util/wait.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string ReadText(const fs::path& path)
{
    std::ifstream in{path};
    return {std::istreambuf_iterator<char>{in}, {}};
}

//! The signal set of a "SigIgn:"-style line of a status file, as a bit mask (bit n-1 for signal n).
uint64_t SignalMask(const std::string& status, const std::string& field)
{
    std::istringstream in{status};
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
    ADD_FAILURE() << "no " << field << " line in:\n" << status;
    return ~uint64_t{0};
}

constexpr uint64_t SignalBit(int sig) { return uint64_t{1} << (sig - 1); }

//! How /proc/<pid>/syscall begins for a process asleep in sleep(1) (clock_nanosleep on x86-64).
constexpr const char* SLEEP_SYSCALL{"230 "};

std::atomic<int> g_interrupts{0};
void CountInterrupt(int) { ++g_interrupts; }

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
    runCommand("printf '%s' " + QuoteForShell(payload) + " > " + QuoteForShell(target), "-blocknotify");
    std::ifstream in{target};
    std::string got{std::istreambuf_iterator<char>{in}, {}};
    EXPECT_EQ(got, payload);
}

TEST_F(SystemLogTest, RunCommandLogsTheRawStatus)
{
    runCommand("exit 1", "-blocknotify");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], "[warning] runCommand error: system(exit 1) returned 256\n");

    lines.clear();
    runCommand("exit 0", "-blocknotify");
    runCommand("", "-blocknotify"); // never reaches the shell, so nothing to log
    EXPECT_TRUE(lines.empty());
}

TEST(SystemTest, ShellStatusIsTheRawWaitStatus)
{
    const struct {
        const char* command;
        int status;
    } cases[]{
        {"exit 0", 0},
        {"exit 1", 256},
        {"exit 255", 255 << 8},
        {"kill -TERM $$", SIGTERM},
        // A command that begins with a dash is the command, not a shell option.
        {"-no-such-command 2>/dev/null; exit 3", 3 << 8},
        {"no-such-command-anywhere 2>/dev/null", 127 << 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const util::Result<int> status{RunShellCommand(c.command)};
        ASSERT_TRUE(status) << util::ErrorString(status).original;
        EXPECT_EQ(*status, c.status);
    }
}

TEST(SystemTest, CommandStartsWithDefaultSignalsAndOnlyTheStandardDescriptors)
{
    TempDir dir;
    const fs::path pid_file{dir.path() / "pid"};
    // What the node does to itself (SIGPIPE ignored) and descriptors it holds without close-on-exec,
    // low and high: none of it reaches the command.
    ScopedSignalHandler ignore_pipe{SIGPIPE, SIG_IGN};
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const int high{fcntl(pipe_fds[0], F_DUPFD, 200)};
    ASSERT_GE(high, 200);

    // The shell becomes the command's program, which this test looks at while the runner waits.
    std::optional<util::Result<int>> status;
    std::thread runner{[&] {
        // A signal mask of the starting thread's own does not reach the command either.
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR2);
        sigaddset(&block, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        status = RunShellCommand("echo $$ > " + QuoteForShell(fs::PathToString(pid_file)) + "; exec sleep 100007");
    }};
    pid_t pid{0};
    const bool started{WaitUntil([&] {
        // Only a whole line: a number read while echo writes it could name another process.
        const std::string text{ReadText(pid_file)};
        if (text.empty() || text.back() != '\n') return false;
        pid = std::stoi(text);
        // Asleep in the program: the loader's own descriptors, open just after the exec, are closed.
        return ReadText("/proc/" + std::to_string(pid) + "/cmdline").rfind("sleep", 0) == 0 &&
               ReadText("/proc/" + std::to_string(pid) + "/syscall").rfind(SLEEP_SYSCALL, 0) == 0;
    })};
    std::string command_status;
    std::vector<std::string> fds;
    std::string caller_status{ReadText("/proc/self/status")};
    if (started) {
        command_status = ReadText("/proc/" + std::to_string(pid) + "/status");
        for (const auto& entry : fs::directory_iterator{"/proc/" + std::to_string(pid) + "/fd"}) {
            fds.push_back(fs::PathToString(entry.path().filename()));
        }
    }
    if (pid > 0) kill(pid, SIGTERM);
    runner.join();
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(high);

    ASSERT_TRUE(started);
    ASSERT_TRUE(status && *status) << util::ErrorString(*status).original;
    EXPECT_EQ(**status, SIGTERM);
    // Every signal at its default, save the ones the C library keeps for itself, which it leaves
    // ignored across an exec for system() too.
    uint64_t reserved{0};
    for (int sig = 32; sig < SIGRTMIN; ++sig) reserved |= SignalBit(sig);
    EXPECT_EQ(SignalMask(command_status, "SigIgn") & ~reserved, 0U) << command_status;
    EXPECT_EQ(SignalMask(command_status, "SigBlk"), 0U) << command_status;
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    // Meanwhile this process kept its own dispositions: SIGINT and SIGQUIT were not ignored here.
    const uint64_t caller_ignored{SignalMask(caller_status, "SigIgn")};
    EXPECT_EQ(caller_ignored & (SignalBit(SIGINT) | SignalBit(SIGQUIT)), 0U);
    EXPECT_NE(caller_ignored & SignalBit(SIGPIPE), 0U);
}

TEST(SystemTest, SignalDuringTheWaitReachesTheCallersHandler)
{
    // The shell signals its parent, which is waiting for it: the node's SIGINT handler runs (with
    // system() the signal was ignored), and the wait goes on to the shell's real status.
    g_interrupts = 0;
    ScopedSignalHandler handler{SIGINT, CountInterrupt};
    const util::Result<int> status{RunShellCommand("kill -INT $PPID; exit 3")};
    ASSERT_TRUE(status) << util::ErrorString(status).original;
    EXPECT_EQ(*status, 3 << 8);
    EXPECT_TRUE(WaitUntil([] { return g_interrupts.load() == 1; }));
}

TEST_F(SystemLogTest, CommandsThatCannotStartAreDroppedAndLogged)
{
    // Over the system's limit for one argument: the shell cannot be started.
    const std::string long_command{"echo " + std::string(200'000, 'x')};
    const util::Result<int> status{RunShellCommand(long_command)};
    ASSERT_FALSE(status);
    EXPECT_EQ(util::ErrorString(status).original, "Argument list too long (7)");
    runCommand(long_command, "-walletnotify");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], "[warning] Dropped -walletnotify command (cannot start the shell: Argument list too long (7)): " + long_command + "\n");

    TempDir dir;
    const fs::path marker{dir.path() / "ran"};
    const std::string touch{"touch " + QuoteForShell(fs::PathToString(marker))};
    lines.clear();
    {
        NoNewThreads no_threads;
        const std::thread thread{StartCommandThread(touch, "-shutdownnotify")};
        EXPECT_FALSE(thread.joinable());
        StartDetachedCommand(touch, "-startupnotify");
    }
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "[warning] Dropped -shutdownnotify command (cannot start a thread: Resource temporarily unavailable (11)): " + touch + "\n");
    EXPECT_EQ(lines[1], "[warning] Dropped -startupnotify command (cannot start a thread: Resource temporarily unavailable (11)): " + touch + "\n");
    EXPECT_FALSE(fs::exists(marker));

    // With room for a thread again the same command runs on it.
    std::thread thread{StartCommandThread(touch, "-shutdownnotify")};
    ASSERT_TRUE(thread.joinable());
    thread.join();
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(lines.size(), 2U);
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
