// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/subprocess.h>

#include <test/util/descriptors.h>
#include <test/util/process_state.h>
#include <test/util/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

class SubprocessTest : public ::testing::Test
{
protected:
    void SetUp() override { m_fds_before = CountOpenDescriptors(); }
    void TearDown() override { EXPECT_EQ(CountOpenDescriptors(), m_fds_before); }

    /** Polls until the child has ended (a few seconds at most). */
    static int PollUntilEnded(subprocess::ChildProcess& child)
    {
        for (int i{0}; i < 500; ++i) {
            const int code{child.poll()};
            if (code != -1) return code;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the child did not end";
        return -1;
    }

    /** Everything the child writes to its standard output, until it closes it. */
    static std::string ReadAll(int fd)
    {
        std::string out;
        char buf[4096];
        ssize_t got;
        while ((got = ::read(fd, buf, sizeof(buf))) > 0 || (got == -1 && errno == EINTR)) {
            if (got > 0) out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }

    /** The first line the child writes, without its line end. */
    static std::string ReadLine(int fd)
    {
        std::string line;
        char c;
        ssize_t got;
        while ((got = ::read(fd, &c, 1)) == 1 || (got == -1 && errno == EINTR)) {
            if (got == 1 && c == '\n') break;
            if (got == 1) line += c;
        }
        return line;
    }

    size_t m_fds_before{0};
};

TEST_F(SubprocessTest, TrueRunsAndItsExitCodeIsPolled)
{
    subprocess::ChildProcess never_started;
    EXPECT_EQ(never_started.poll(), -1);

    for (const auto& [program, code] : {std::pair{"/bin/true", 0}, std::pair{"false", 1}}) {
        subprocess::ChildProcess child;
        child.args = {program};
        subprocess::SpawnChild(child);
        EXPECT_TRUE(child.child_created);
        EXPECT_GT(child.pid, 0);
        EXPECT_EQ(PollUntilEnded(child), code);
        EXPECT_EQ(child.retcode, code);
        EXPECT_EQ(child.poll(), code); // recorded: asking again does not wait for it again
    }
}

TEST_F(SubprocessTest, PollWhileRunningThenKilled)
{
    subprocess::ChildProcess child;
    child.args = {"sleep", "30"};
    subprocess::SpawnChild(child);
    EXPECT_EQ(child.poll(), -1);
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    EXPECT_EQ(PollUntilEnded(child), SIGKILL);
}

TEST_F(SubprocessTest, ChildReapedElsewhereCountsAsZero)
{
    subprocess::ChildProcess child;
    child.args = {"/bin/false"};
    subprocess::SpawnChild(child);
    int status{0};
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid); // now the system knows no such child
    EXPECT_EQ(child.poll(), 0);
}

TEST_F(SubprocessTest, MissingProgramRaisesCalledProcessError)
{
    subprocess::ChildProcess child;
    child.args = {"/nonexistent/tw-no-such-program", "arg"};
    child.PipeStdout();
    try {
        subprocess::SpawnChild(child);
        FAIL() << "no exception thrown";
    } catch (const subprocess::CalledProcessError& e) {
        EXPECT_EQ(std::string{e.what()}, "execve failed: No such file or directory");
        EXPECT_EQ(e.retcode(), 1);
    }
    EXPECT_FALSE(child.child_created);
    EXPECT_EQ(child.poll(), -1);
    EXPECT_EQ(child.child_stdout, -1); // the child's end is closed here either way

    subprocess::ChildProcess empty;
    EXPECT_THROW(subprocess::SpawnChild(empty), subprocess::CalledProcessError);
}

TEST_F(SubprocessTest, CloseFdsLeavesOnlyTheStandardDescriptors)
{
    // A descriptor this process lets children inherit, numbered high so that it cannot be mistaken
    // for the listing's own.
    const int leaky{::fcntl(STDERR_FILENO, F_DUPFD, 200)};
    ASSERT_GE(leaky, 200);
    for (const bool close_fds : {true, false}) {
        subprocess::ChildProcess child;
        // ls holds one descriptor of its own (3) for the directory it lists.
        child.args = {"ls", "-1", "/proc/self/fd"};
        child.close_fds = close_fds;
        child.PipeStdout();
        subprocess::SpawnChild(child);
        const std::string listing{ReadAll(child.output_fd)};
        EXPECT_EQ(child.wait(), 0);
        const std::string expected{"0\n1\n2\n3\n"};
        if (close_fds) {
            EXPECT_EQ(listing, expected);
        } else {
            EXPECT_NE(listing.find(std::to_string(leaky) + "\n"), std::string::npos) << listing;
        }
    }
    ::close(leaky);
}

TEST_F(SubprocessTest, InputPipeReachesTheChild)
{
    subprocess::ChildProcess child;
    child.args = {"cat"};
    child.PipeStdin();
    child.PipeStdout();
    subprocess::SpawnChild(child);
    ASSERT_NE(child.input, nullptr);
    // Unbuffered: the text is in the pipe as soon as the call returns, with no flush.
    ASSERT_GE(std::fputs("through the pipe", child.input), 0);
    char buf[64];
    ssize_t got;
    do {
        got = ::read(child.output_fd, buf, sizeof(buf));
    } while (got == -1 && errno == EINTR);
    ASSERT_GT(got, 0);
    std::string out{buf, static_cast<size_t>(got)};
    child.CloseInput();
    EXPECT_EQ(child.input, nullptr);
    out += ReadAll(child.output_fd);
    EXPECT_EQ(out, "through the pipe");
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(SubprocessTest, SetCloseOnExec)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    subprocess::SetCloseOnExec(fds[0], true);
    EXPECT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    subprocess::SetCloseOnExec(fds[0], false);
    EXPECT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    try {
        subprocess::SetCloseOnExec(fds[0], true);
        FAIL() << "no exception thrown";
    } catch (const subprocess::OSError& e) {
        EXPECT_EQ(std::string{e.what()}, "fcntl(F_GETFD) failed: Bad file descriptor");
        EXPECT_EQ(e.error_code(), EBADF);
    }
}

TEST_F(SubprocessTest, TerminateEndsTheChild)
{
    subprocess::ChildProcess never_started;
    EXPECT_EQ(never_started.Terminate(1ms), -1);

    struct Case {
        std::string name;
        std::string script; // says "ready" once its traps are set
        bool group;
        bool ends_first;    // ends by itself, and is terminated only once it has
        int code;
    };
    const std::vector<Case> cases{
        {"obeys SIGTERM", "echo ready; exec sleep 100000", false, false, SIGTERM},
        {"ignores SIGTERM: killed once the grace has passed", "trap '' TERM; echo ready; exec sleep 100000", false, false, SIGKILL},
        {"ended already: its own status", "echo ready; exit 7", false, true, 7},
        {"in a group of its own", "echo ready; exec sleep 100000", true, false, SIGTERM},
        {"in a group, ignoring SIGTERM", "trap '' TERM; echo ready; exec sleep 100000", true, false, SIGKILL},
        {"in a group, ended already", "echo ready; exit 7", true, true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        subprocess::ChildProcess child;
        child.args = {"sh", "-c", c.script};
        child.new_process_group = c.group;
        child.PipeStdout();
        subprocess::SpawnChild(child);
        EXPECT_EQ(::getpgid(child.pid) == child.pid, c.group);
        EXPECT_EQ(ReadLine(child.output_fd), "ready");
        if (c.ends_first) {
            // Ended, not yet waited for.
            pollfd fd{.fd = child.exit_fd, .events = POLLIN, .revents = 0};
            EXPECT_EQ(::poll(&fd, 1, -1), 1);
        }
        EXPECT_EQ(child.Terminate(50ms), c.code);
        EXPECT_EQ(child.Terminate(50ms), c.code); // recorded
    }
}

TEST_F(SubprocessTest, TerminateOfAGroupEndsWhatTheChildStarted)
{
    for (const bool group : {true, false}) {
        SCOPED_TRACE(group);
        subprocess::ChildProcess child;
        // The command it starts ignores SIGTERM and says its id once it does.
        child.args = {"sh", "-c", "sh -c 'trap \"\" TERM; echo $$; exec sleep 100000' & wait"};
        child.new_process_group = group;
        child.PipeStdout();
        subprocess::SpawnChild(child);
        const pid_t grandchild{static_cast<pid_t>(std::stoi(ReadLine(child.output_fd)))};
        EXPECT_EQ(child.Terminate(50ms), SIGTERM);
        if (group) {
            EXPECT_TRUE(WaitUntil([&] { return !ProcessRuns(grandchild); }));
        } else {
            // Outside a group of its own the command outlives the child.
            EXPECT_TRUE(ProcessRuns(grandchild));
            ::kill(grandchild, SIGKILL);
            EXPECT_TRUE(WaitUntil([&] { return !ProcessRuns(grandchild); }));
        }
    }
}

TEST_F(SubprocessTest, ExitDescriptorIsReadableOnceTheChildEnded)
{
    subprocess::ChildProcess never_started;
    EXPECT_EQ(never_started.exit_fd, -1);

    subprocess::ChildProcess child;
    child.args = {"sh", "-c", "read line; exit 3"};
    child.PipeStdin();
    subprocess::SpawnChild(child);
    ASSERT_NE(child.exit_fd, -1);
    pollfd fd{.fd = child.exit_fd, .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&fd, 1, 0), 0); // still reading
    child.CloseInput();
    int ready;
    do {
        ready = ::poll(&fd, 1, -1);
    } while (ready == -1 && errno == EINTR);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(child.poll(), 3); // readable before it was waited for
}

} // namespace
