// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <init.h>

#include <common/args.h>
#include <common/handler.h>
#include <common/interface_ui.h>
#include <interfaces/handler.h>
#include <kernel/context.h>
#include <key.h>
#include <logging.h>
#include <node/context.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string InitProcReadFile(const fs::path& path)
{
    std::ifstream f{path};
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/** What a set-up check run in a child returns: the body's text ("" when every check passed) and a
 *  newline, so that a child that died before it finished is told from one that passed. */
std::string InitProcCheck(const std::function<std::string()>& body)
{
    try {
        return body() + '\n';
    } catch (const std::exception& e) {
        return std::string{"exception: "} + e.what() + '\n';
    }
}

/** Runs the registered text part in a child, so that what it installs (signal handlers, the
 *  shutdown signal, the logger's file) stays out of the test process: the body's text, or a note
 *  on how the child ended. */
std::string InitProcInChild(const std::string& part, const std::vector<std::string>& args = {})
{
    std::string out{RunChildForText(ChildCall{.part = part, .args = args})};
    if (out.empty() || out.back() != '\n') return "the child ended before it reported: " + out;
    out.pop_back();
    return out;
}

/** args: the first and the second signal. */
std::string InitProcTerminationSignals(const std::vector<std::string>& args)
{
    return InitProcCheck([&]() -> std::string {
        const int first{std::stoi(args.at(0))};
        const int second{std::stoi(args.at(1))};
        node::NodeContext node;
        InitContext(node);
        if (!AppInitProcessSetup(g_args_manager)) return "set-up failed";
        for (const int sig : {SIGTERM, SIGINT}) {
            struct sigaction current {};
            sigaction(sig, nullptr, &current);
            if (current.sa_handler != HandleSIGTERM) return "handler of " + std::to_string(sig) + " not installed";
            if (current.sa_flags & SA_RESTART) return "handler installed with SA_RESTART";
        }
        if (ShutdownRequested(node)) return "raised before any signal";
        std::raise(first);
        if (!ShutdownRequested(node)) return "first signal did not raise the shutdown signal";
        std::raise(second);
        if (!ShutdownRequested(node)) return "second signal cleared the shutdown signal";
        // The main thread's wait reads the token.
        if (!g_shutdown->Wait()) return "no raise token";
        return "";
    });
}
const ChildTextPartRegistration INIT_PROC_TERMINATION_SIGNALS{"InitProcessSetupTest.TerminationSignals", &InitProcTerminationSignals};

/** args: the log file, and where it is moved before the hangup. */
std::string InitProcHangup(const std::vector<std::string>& args)
{
    return InitProcCheck([&]() -> std::string {
        const fs::path log_path{fs::PathFromString(args.at(0))};
        const fs::path moved_path{fs::PathFromString(args.at(1))};
        if (!AppInitProcessSetup(g_args_manager)) return "set-up failed";
        struct sigaction current {};
        sigaction(SIGHUP, nullptr, &current);
        if (current.sa_handler != HandleSIGHUP || (current.sa_flags & SA_RESTART)) return "SIGHUP handler not installed";
        VLog::Logger& logger{GetLogger()};
        logger.DisconnectTestLogger();
        logger.m_to_console = false;
        logger.m_to_file = true;
        logger.m_file_path = log_path;
        if (!logger.StartLogging()) return "cannot open the log";
        LogInfo("line before rotation\n");
        fs::rename(log_path, moved_path);
        LogInfo("line after the move\n");
        std::raise(SIGHUP);
        LogInfo("line after the hangup\n");
        return "";
    });
}
const ChildTextPartRegistration INIT_PROC_HANGUP{"InitProcessSetupTest.Hangup", &InitProcHangup};

std::string InitProcClosedPipe(const std::vector<std::string>&)
{
    return InitProcCheck([]() -> std::string {
        if (!AppInitProcessSetup(g_args_manager)) return "set-up failed";
        if (std::get_new_handler() != new_handler_terminate) return "out-of-memory handler not installed";
        int fds[2];
        if (pipe(fds) != 0) return "pipe failed";
        close(fds[0]);
        const char byte{'x'};
        const ssize_t n{write(fds[1], &byte, 1)};
        const int err{errno};
        close(fds[1]);
        if (n != -1 || err != EPIPE) return "write to a closed pipe gave " + std::to_string(n) + ", errno " + std::to_string(err);
        return "";
    });
}
const ChildTextPartRegistration INIT_PROC_CLOSED_PIPE{"InitProcessSetupTest.ClosedPipe", &InitProcClosedPipe};

TEST(InitProcessSetupTest, TerminationSignalsRaiseTheShutdownSignal)
{
    // Each signal first, then the other one as the second signal.
    for (const auto& [first, second] : std::vector<std::pair<int, int>>{{SIGTERM, SIGINT}, {SIGINT, SIGTERM}}) {
        EXPECT_EQ(InitProcInChild("InitProcessSetupTest.TerminationSignals", {std::to_string(first), std::to_string(second)}), "")
            << "first signal " << first;
    }
}

TEST(InitProcessSetupTest, HangupReopensTheDebugLog)
{
    TempDir dir{"tw_init_hup"};
    const fs::path log_path{dir / "debug.log"};
    const fs::path moved_path{dir / "debug.log.1"};
    EXPECT_EQ(InitProcInChild("InitProcessSetupTest.Hangup", {fs::PathToString(log_path), fs::PathToString(moved_path)}), "");
    const std::string old_text{InitProcReadFile(moved_path)};
    const std::string new_text{InitProcReadFile(log_path)};
    EXPECT_NE(old_text.find("line before rotation"), std::string::npos);
    // Until the hangup the logger keeps writing to the file it has open, wherever it was moved.
    EXPECT_NE(old_text.find("line after the move"), std::string::npos);
    EXPECT_EQ(old_text.find("line after the hangup"), std::string::npos);
    EXPECT_NE(new_text.find("line after the hangup"), std::string::npos);
    EXPECT_EQ(new_text.find("line before rotation"), std::string::npos);
}

TEST(InitProcessSetupTest, WriteToClosedPipeFailsInsteadOfEndingTheProcess)
{
    EXPECT_EQ(InitProcInChild("InitProcessSetupTest.ClosedPipe"), "");
}

TEST(InitProcessSetupDeathTest, OutOfMemoryLogsAndTerminates)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            VLog::Logger& logger{GetLogger()};
            logger.DisconnectTestLogger();
            logger.m_to_file = false;
            logger.m_to_console = false;
            logger.PushBackCallback([](const std::string& line) { std::fputs(line.c_str(), stderr); });
            logger.StartLogging();
            new_handler_terminate();
        },
        testing::KilledBySignal(SIGABRT), "Out of memory. Terminating.");
}

/** Takes the write lock on a lock file: its util::LockResult. */
char InitLockTake(const fs::path& file)
{
    const int fd{open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (fd < 0) return static_cast<char>(util::LockResult::ErrorWrite);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return static_cast<char>(fcntl(fd, F_SETLK, &lock) == 0 ? util::LockResult::Success : util::LockResult::ErrorLock);
}

/** Holds a lock on a directory from another process until destroyed. */
class InitLockHolder
{
public:
    explicit InitLockHolder(const fs::path& dir)
    {
        int result_pipe[2], release_pipe[2];
        if (pipe(result_pipe) != 0 || pipe(release_pipe) != 0) return;
        std::fflush(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            close(result_pipe[0]);
            close(release_pipe[1]);
            // The lock itself, not the lock table this child copied from the test process.
            const char result{InitLockTake(dir / ".lock")};
            [[maybe_unused]] ssize_t w{write(result_pipe[1], &result, 1)};
            char byte;
            while (read(release_pipe[0], &byte, 1) < 0 && errno == EINTR) {}
            _exit(0);
        }
        close(result_pipe[1]);
        close(release_pipe[0]);
        m_release = release_pipe[1];
        char result{-1};
        while (read(result_pipe[0], &result, 1) < 0 && errno == EINTR) {}
        close(result_pipe[0]);
        m_result = result;
    }
    ~InitLockHolder()
    {
        if (m_release >= 0) close(m_release);
        if (m_pid > 0) {
            int status;
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
        }
    }
    InitLockHolder(const InitLockHolder&) = delete;
    InitLockHolder& operator=(const InitLockHolder&) = delete;

    //! Whether the other process got the lock.
    bool Locked() const { return m_result == static_cast<char>(util::LockResult::Success); }
    util::LockResult Result() const { return static_cast<util::LockResult>(m_result); }

private:
    pid_t m_pid{-1};
    int m_release{-1};
    char m_result{-1};
};

/** A regtest data directory on the process-wide argument manager, and the init messages shown. */
class InitLockTest : public testing::Test
{
protected:
    TempDir dir{"tw_init_lock"};
    SelectedChain regtest{ChainType::REGTEST};
    ForcedSettings settings;
    fs::path netdir;
    std::vector<std::string> messages;
    std::unique_ptr<interfaces::Handler> m_handler;

    void SetUp() override
    {
        fs::create_directories(dir / "data");
        settings.Force("-datadir", fs::PathToString(dir / "data"));
        g_args_manager.ResetPathCache();
        netdir = g_args_manager.DataDirPath(/*net_specific=*/true);
        ASSERT_EQ(netdir, dir / "data" / "regtest");
        fs::create_directories(netdir);
        m_handler = common::MakeSignalHandler(g_ui_notifier.ThreadSafeMessageBox_connect(
            [this](const bilingual_str& msg, const std::string&, unsigned int) {
                messages.push_back(msg.original);
                return false;
            }));
    }
    void TearDown() override
    {
        m_handler.reset();
        settings.Clear();
        g_args_manager.ResetPathCache();
    }

    static std::string LockMessage(const fs::path& path)
    {
        return "Cannot obtain a lock on directory " + fs::PathToString(path) + ". Tarnwick is probably already running.";
    }
    static std::string WriteMessage(const fs::path& path)
    {
        return "Cannot write to directory '" + fs::PathToString(path) + "'; check permissions.";
    }
};

TEST_F(InitLockTest, ProbeReleasesAndLockHolds)
{
    const fs::path blocksdir{g_args_manager.BlocksDirPath()};
    ASSERT_EQ(blocksdir, netdir / "blocks");

    EXPECT_TRUE(LockDataDirectories(/*probe_only=*/true));
    EXPECT_TRUE(messages.empty());
    // After a probe another process can lock both directories.
    {
        InitLockHolder net{netdir};
        EXPECT_TRUE(net.Locked());
        InitLockHolder blocks{blocksdir};
        EXPECT_TRUE(blocks.Locked());
    }

    EXPECT_TRUE(AppInitLockDataDirs());
    {
        InitLockHolder net{netdir};
        EXPECT_EQ(net.Result(), util::LockResult::ErrorLock);
        InitLockHolder blocks{blocksdir};
        EXPECT_EQ(blocks.Result(), util::LockResult::ErrorLock);
    }
    // A lock this process holds already counts as success, probe or not, and a probe keeps it.
    EXPECT_TRUE(LockDataDirectories(/*probe_only=*/true));
    EXPECT_TRUE(AppInitLockDataDirs());
    {
        InitLockHolder net{netdir};
        EXPECT_EQ(net.Result(), util::LockResult::ErrorLock);
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(InitLockTest, DataDirectoryHeldByAnotherProcess)
{
    InitLockHolder holder{netdir};
    ASSERT_TRUE(holder.Locked());
    EXPECT_FALSE(LockDataDirectories(/*probe_only=*/true));
    EXPECT_FALSE(AppInitLockDataDirs());
    // The blocks directory is not tried once the data directory fails.
    EXPECT_EQ(messages, (std::vector<std::string>{LockMessage(netdir), LockMessage(netdir)}));
}

TEST_F(InitLockTest, BlocksDirectoryHeldByAnotherProcess)
{
    fs::create_directories(dir / "blocks");
    settings.Force("-blocksdir", fs::PathToString(dir / "blocks"));
    g_args_manager.ResetPathCache();
    const fs::path blocksdir{g_args_manager.BlocksDirPath()};
    ASSERT_EQ(blocksdir, dir / "blocks" / "regtest" / "blocks");

    {
        InitLockHolder holder{blocksdir};
        ASSERT_TRUE(holder.Locked());
        EXPECT_FALSE(AppInitLockDataDirs());
        EXPECT_EQ(messages, (std::vector<std::string>{LockMessage(blocksdir)}));
    }
    // The data directory was locked for good before the blocks directory failed.
    InitLockHolder net{netdir};
    EXPECT_EQ(net.Result(), util::LockResult::ErrorLock);
}

TEST_F(InitLockTest, UnwritableDirectory)
{
    // The lock file cannot be opened for writing: a directory stands in its place.
    fs::create_directories(netdir / ".lock");
    EXPECT_FALSE(LockDataDirectories(/*probe_only=*/true));
    EXPECT_EQ(messages, (std::vector<std::string>{WriteMessage(netdir)}));
    fs::remove(netdir / ".lock");
    messages.clear();

    // A directory without write permission (the superuser writes anywhere, so only for others).
    if (geteuid() != 0) {
        fs::permissions(netdir, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(LockDataDirectories(/*probe_only=*/true));
        fs::permissions(netdir, fs::perms::owner_all);
        EXPECT_EQ(messages, (std::vector<std::string>{WriteMessage(netdir)}));
    }
}

TEST_F(InitLockTest, SanityChecksProbeTheLocks)
{
    SigningContextGuard signing;
    const kernel::Context kernel;
    EXPECT_TRUE(AppInitRunSanityChecks(kernel));
    EXPECT_TRUE(messages.empty());
    {
        // Only probed: another process can take the lock afterwards.
        InitLockHolder holder{netdir};
        EXPECT_TRUE(holder.Locked());
        EXPECT_FALSE(AppInitRunSanityChecks(kernel));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{LockMessage(netdir)}));
}

TEST_F(InitLockTest, PidFilePath)
{
    struct Case {
        std::optional<common::SettingsValue> pid;
        fs::path expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, netdir / "tarnwickd.pid"},
        {common::SettingsValue{"node.pid"}, netdir / "node.pid"},
        {common::SettingsValue{"run/node.pid"}, netdir / "run" / "node.pid"},
        {common::SettingsValue{fs::PathToString(dir / "elsewhere.pid")}, dir / "elsewhere.pid"},
        {common::SettingsValue{false}, fs::path{}},
    };
    for (const Case& c : cases) {
        if (c.pid) settings.Force("-pid", *c.pid);
        EXPECT_EQ(PidFilePath(g_args_manager), c.expected) << (c.pid ? c.pid->write() : "unset");
        settings.Clear();
    }
}

TEST_F(InitLockTest, RemovePidFile)
{
    const fs::path pid_path{netdir / "tarnwickd.pid"};
    const auto write_pid = [&] { std::ofstream{pid_path} << getpid() << "\n"; };
    LogCapture log;

    // Not written by this process: left alone, nothing logged.
    g_pid_file_written = false;
    write_pid();
    RemovePidFile(g_args_manager);
    EXPECT_TRUE(fs::exists(pid_path));

    g_pid_file_written = true;
    RemovePidFile(g_args_manager);
    EXPECT_FALSE(fs::exists(pid_path));
    EXPECT_FALSE(log.Contains("PID file"));

    // Deleted while the node ran.
    RemovePidFile(g_args_manager);
    g_pid_file_written = false;
    EXPECT_TRUE(log.Contains("Unable to remove PID file (" + fs::PathToString(pid_path) + "): File does not exist"));
}

} // namespace
