// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/subprocess.h>

#include <util/syserror.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace subprocess {

namespace {

/** What a child that could not run the program writes to the error pipe: which step failed and why.
 *  Plain numbers, because between fork and exec only async-signal-safe calls may be made; the text
 *  is built by the parent. */
struct ChildFailure {
    int step;
    int err;
};
constexpr int STEP_DUP2{0};
constexpr int STEP_EXEC{1};
constexpr int STEP_SETPGID{2};

void ClosePair(int fds[2]) noexcept
{
    ::close(fds[0]);
    ::close(fds[1]);
}

/** A pipe with both ends close-on-exec; the child's own end is made inheritable by dup2. */
void MakePipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) == -1) throw OSError("pipe failure", errno);
}

void CloseFd(int& fd) noexcept
{
    if (fd != -1) ::close(std::exchange(fd, -1));
}

/** The exit code of a wait status: the exit status, the killing signal, or 255. */
int ExitCode(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return 255;
}

/** Runs in the child after fork: only async-signal-safe calls from here on. */
[[noreturn]] void ExecChild(const ChildProcess& process, char* const* argv, int err_fd, int max_fd)
{
    const auto fail{[err_fd](int step) {
        const ChildFailure failure{step, errno};
        ssize_t ignored{::write(err_fd, &failure, sizeof(failure))};
        (void)ignored;
        ::_exit(1);
    }};
    if (process.new_process_group && ::setpgid(0, 0) == -1) fail(STEP_SETPGID);
    const std::array<int, 3> sources{process.child_stdin, process.child_stdout, process.child_stderr};
    for (int target{0}; target < 3; ++target) {
        const int source{sources[target]};
        if (source == -1) continue;
        if (source == target) {
            // dup2 onto itself would keep the close-on-exec flag.
            const int flags{::fcntl(source, F_GETFD)};
            if (flags == -1 || ::fcntl(source, F_SETFD, flags & ~FD_CLOEXEC) == -1) fail(STEP_DUP2);
        } else if (::dup2(source, target) == -1) {
            fail(STEP_DUP2);
        }
    }
    if (process.close_fds) {
        // Everything but the three standard descriptors and the error pipe (which exec closes).
        if (err_fd > 3 && ::close_range(3, static_cast<unsigned>(err_fd - 1), 0) == -1) {
            for (int fd{3}; fd < err_fd; ++fd) ::close(fd);
        }
        if (::close_range(static_cast<unsigned>(err_fd + 1), ~0U, 0) == -1) {
            for (int fd{err_fd + 1}; fd < max_fd; ++fd) ::close(fd);
        }
    }
    ::execvp(argv[0], argv);
    fail(STEP_EXEC);
    ::_exit(1); // not reached
}

} // namespace

OSError::OSError(const std::string& message, int err)
    : std::runtime_error{message + ": " + std::system_category().message(err)}, m_err{err} {}

void SetCloseOnExec(int fd, bool set)
{
    const int flags{::fcntl(fd, F_GETFD)};
    if (flags == -1) throw OSError("fcntl(F_GETFD) failed", errno);
    const int new_flags{set ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC)};
    if (::fcntl(fd, F_SETFD, new_flags) == -1) throw OSError("fcntl(F_SETFD) failed", errno);
}

ChildProcess::~ChildProcess()
{
    CloseInput();
    CloseFd(output_fd);
    CloseFd(error_fd);
    CloseFd(exit_fd);
    CloseChildEnds();
}

void ChildProcess::CloseChildEnds() noexcept
{
    CloseFd(child_stdin);
    CloseFd(child_stdout);
    CloseFd(child_stderr);
}

void ChildProcess::PipeStdin()
{
    int fds[2];
    MakePipe(fds);
    FILE* stream{::fdopen(fds[1], "wb")};
    if (stream == nullptr) {
        const int err{errno};
        ClosePair(fds);
        throw OSError("fdopen failed", err);
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    CloseFd(child_stdin);
    CloseInput();
    child_stdin = fds[0];
    input = stream;
}

void ChildProcess::PipeStdout()
{
    int fds[2];
    MakePipe(fds);
    CloseFd(child_stdout);
    CloseFd(output_fd);
    output_fd = fds[0];
    child_stdout = fds[1];
}

void ChildProcess::PipeStderr()
{
    int fds[2];
    MakePipe(fds);
    CloseFd(child_stderr);
    CloseFd(error_fd);
    error_fd = fds[0];
    child_stderr = fds[1];
}

void ChildProcess::CloseInput() noexcept
{
    if (input != nullptr) std::fclose(std::exchange(input, nullptr));
}

int ChildProcess::Reap(bool block)
{
    if (!child_created) return -1;
    if (retcode != -1) return retcode;
    int status{0};
    pid_t ret;
    do {
        ret = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (ret == -1 && errno == EINTR);
    if (ret == 0) return -1;
    if (ret == -1) {
        if (errno != ECHILD) throw OSError("waitpid failed", errno);
        // Reaped elsewhere (or SIGCHLD ignored): nothing more can be known.
        retcode = 0;
    } else {
        retcode = ExitCode(status);
    }
    return retcode;
}

int ChildProcess::poll()
{
    return Reap(/*block=*/false);
}

int ChildProcess::wait()
{
    return Reap(/*block=*/true);
}

bool ChildProcess::EndsWithin(std::chrono::milliseconds timeout) const
{
    const auto deadline{std::chrono::steady_clock::now() + timeout};
    while (true) {
        if (exit_fd != -1) {
            const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())};
            pollfd fd{.fd = exit_fd, .events = POLLIN, .revents = 0};
            const int ret{::poll(&fd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)))};
            if (ret > 0) return true;
            if (ret == 0) return false;
            if (errno != EINTR) return false;
        } else {
            // No descriptor to wait on: look now and then, leaving the child for Reap to wait for.
            siginfo_t info{};
            const int ret{::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)};
            if (ret == -1 && errno != EINTR) return true; // nothing left to wait for here
            if (ret == 0 && info.si_pid == pid) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
    }
}

int ChildProcess::Terminate(std::chrono::milliseconds grace)
{
    if (!child_created) return -1;
    if (retcode != -1) return retcode;
    // The child is not waited for before the last signal: until then its id, and its group's, cannot
    // be taken by another process.
    const pid_t target{new_process_group ? -pid : pid};
    ::kill(target, SIGTERM);
    const bool ended{EndsWithin(grace)};
    if (!ended || new_process_group) ::kill(target, SIGKILL);
    return wait();
}

void SpawnChild(ChildProcess& process)
{
    if (process.args.empty()) {
        process.CloseChildEnds();
        throw CalledProcessError("no program to run", 1);
    }
    // Everything the child needs is prepared here: after fork it may not allocate.
    std::vector<char*> argv;
    argv.reserve(process.args.size() + 1);
    for (auto& arg : process.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int max_fd{INT_MAX};
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(INT_MAX)) {
        max_fd = static_cast<int>(limit.rlim_cur);
    }

    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) == -1) {
        const int err{errno};
        process.CloseChildEnds();
        throw OSError("pipe failure", err);
    }
    const pid_t pid{::fork()};
    if (pid == -1) {
        const int err{errno};
        ClosePair(err_pipe);
        process.CloseChildEnds();
        throw OSError("fork failed", err);
    }
    if (pid == 0) {
        ::close(err_pipe[0]);
        ExecChild(process, argv.data(), err_pipe[1], max_fd);
    }

    ::close(err_pipe[1]);
    process.CloseChildEnds();
    process.pid = pid;
    process.retcode = -1;

    // A successful exec closes the write end: end of file, nothing read.
    std::array<char, 1024> buf;
    ssize_t got{-1};
    for (int attempt{0}; attempt < 50; ++attempt) {
        got = ::read(err_pipe[0], buf.data(), buf.size());
        if (got != -1 || errno != EINTR) break;
    }
    ::close(err_pipe[0]);
    if (got <= 0) {
        process.child_created = true;
        // The child is not waited for yet, so the id is still its own.
        const long exit_fd{::syscall(SYS_pidfd_open, pid, 0)};
        CloseFd(process.exit_fd);
        process.exit_fd = exit_fd >= 0 ? static_cast<int>(exit_fd) : -1;
        return;
    }

    std::string text;
    if (static_cast<size_t>(got) >= sizeof(ChildFailure)) {
        ChildFailure failure;
        std::memcpy(&failure, buf.data(), sizeof(failure));
        const char* step{failure.step == STEP_EXEC ? "execve failed" : failure.step == STEP_SETPGID ? "setpgid failed" : "dup2 failed"};
        text = std::string{step} + ": " + std::system_category().message(failure.err);
    } else {
        text = "child failed to start";
    }
    int status{0};
    int retcode{1};
    pid_t ret;
    do {
        ret = ::waitpid(pid, &status, 0);
    } while (ret == -1 && errno == EINTR);
    if (ret == pid) retcode = ExitCode(status);
    process.retcode = retcode;
    throw CalledProcessError(text, retcode);
}

} // namespace subprocess
