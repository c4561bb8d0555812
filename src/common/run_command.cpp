// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <common/run_command.h>

#include <sync.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/subprocess.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <string_view>
#include <sys/eventfd.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

/**
 * The wake descriptors of the calls that run a program now. Interrupt makes each readable, which the
 * call's poll loop sees: the call itself then ends and waits for its child, so that only the thread
 * that owns a child ever signals or reaps it.
 */
class RunningCommands
{
public:
    /** Registers a new wake descriptor and returns it; throws RunCommandInterrupted, registering
     *  nothing, once interrupted. */
    int Join(const std::string& command) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        LOCK(m_mutex);
        if (m_interrupted) throw RunCommandInterrupted(InterruptedMessage(command));
        const int fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
        if (fd == -1) throw subprocess::OSError("eventfd failed", errno);
        m_wake_fds.insert(fd);
        return fd;
    }

    /** Unregisters and closes a descriptor of Join. */
    void Leave(int fd) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        LOCK(m_mutex);
        m_wake_fds.erase(fd);
        ::close(fd);
    }

    void Interrupt() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        LOCK(m_mutex);
        m_interrupted = true;
        // Under the lock: no descriptor is closed, and its number taken by another file, meanwhile.
        for (const int fd : m_wake_fds) {
            const uint64_t one{1};
            ssize_t ignored{::write(fd, &one, sizeof(one))};
            (void)ignored;
        }
    }

    void Reset() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        LOCK(m_mutex);
        m_interrupted = false;
    }

    static std::string InterruptedMessage(const std::string& command)
    {
        return strprintf("RunCommandParseJSON error: process(%s) ended: the node is shutting down", command);
    }

private:
    Mutex m_mutex;
    bool m_interrupted GUARDED_BY(m_mutex){false};
    std::set<int> m_wake_fds GUARDED_BY(m_mutex);
};

RunningCommands& GetRunningCommands()
{
    static RunningCommands running;
    return running;
}

/** A call's registration with the running commands, for as long as it lives. */
class WakeRegistration
{
public:
    explicit WakeRegistration(const std::string& command) : m_fd{GetRunningCommands().Join(command)} {}
    ~WakeRegistration() { GetRunningCommands().Leave(m_fd); }
    WakeRegistration(const WakeRegistration&) = delete;
    WakeRegistration& operator=(const WakeRegistration&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

void SetNonBlocking(int fd)
{
    const int flags{::fcntl(fd, F_GETFL)};
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        throw subprocess::OSError("fcntl(F_SETFL) failed", errno);
    }
}

/**
 * write(2) to a pipe whose reader may have gone: SIGPIPE is held back for this thread and a signal the
 * write raised is taken off again, so the caller gets EPIPE instead of the process being killed.
 */
ssize_t WriteNoSigPipe(int fd, const char* data, size_t len)
{
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending{sigismember(&pending, SIGPIPE) == 1};
    const ssize_t ret{::write(fd, data, len)};
    const int err{errno};
    if (ret == -1 && err == EPIPE && !was_pending) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &no_wait) == -1 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = err;
    return ret;
}

void CloseFd(int& fd) noexcept
{
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
}

/** The program and its arguments: the command split at blanks and tabs. */
std::vector<std::string> SplitCommand(const std::string& command)
{
    std::vector<std::string> args;
    size_t start{0};
    while (start < command.size()) {
        const auto end{command.find_first_of(" \t", start)};
        const auto stop{end == std::string::npos ? command.size() : end};
        // Runs of blanks separate like one blank: no empty arguments.
        if (stop > start) args.push_back(command.substr(start, stop - start));
        start = stop + 1;
    }
    return args;
}

//! The longest line kept in buffers of the heap; a longer one is given its whole bound at once.
constexpr size_t GROW_IN_HEAP{size_t{1} << 20};

/** What is kept of a program's outputs. */
struct Outputs {
    FirstLineReader out{RUN_COMMAND_MAX_OUTPUT_LINE};
    FirstLineReader err{RUN_COMMAND_MAX_QUOTE};
};

/**
 * Feeds the input and drains both outputs together until all three are done and the child has ended:
 * a program that writes more than a pipe holds before it reads its input, or before it exits, cannot
 * stall us, and one that closes its outputs but keeps running is still seen when the stop comes.
 * False as soon as wake_fd is readable, with the child still to be ended.
 */
bool Exchange(subprocess::ChildProcess& child, const std::string& input, int wake_fd, Outputs& outputs)
{
    int in_fd{-1};
    if (input.empty()) {
        child.CloseInput();
    } else {
        in_fd = ::fileno(child.input);
        SetNonBlocking(in_fd);
    }
    SetNonBlocking(child.output_fd);
    SetNonBlocking(child.error_fd);
    int exit_fd{child.exit_fd};
    bool ended{false};
    size_t written{0};
    std::array<char, 65536> buf;
    while (in_fd != -1 || child.output_fd != -1 || child.error_fd != -1 || !ended) {
        const bool pipes_done{in_fd == -1 && child.output_fd == -1 && child.error_fd == -1};
        std::array<pollfd, 5> fds{{{.fd = in_fd, .events = POLLOUT, .revents = 0},
                                   {.fd = child.output_fd, .events = POLLIN, .revents = 0},
                                   {.fd = child.error_fd, .events = POLLIN, .revents = 0},
                                   {.fd = wake_fd, .events = POLLIN, .revents = 0},
                                   {.fd = exit_fd, .events = POLLIN, .revents = 0}}};
        // Without an exit descriptor the end of a child whose outputs are closed is looked for now and then.
        const int timeout_ms{exit_fd == -1 && pipes_done ? 50 : -1};
        if (::poll(fds.data(), fds.size(), timeout_ms) == -1) {
            if (errno == EINTR) continue;
            throw subprocess::OSError("poll failed", errno);
        }
        if (fds[3].revents != 0) return false;
        if (fds[4].revents != 0) {
            ended = true;
            exit_fd = -1;
        } else if (exit_fd == -1 && pipes_done) {
            ended = child.poll() != -1;
        }
        if (fds[0].revents != 0) {
            const ssize_t ret{WriteNoSigPipe(in_fd, input.data() + written, input.size() - written)};
            if (ret > 0) written += static_cast<size_t>(ret);
            // A program that stops reading early is not an error of ours: its exit status tells.
            if (written == input.size() || (ret == -1 && errno != EAGAIN && errno != EINTR)) {
                child.CloseInput();
                in_fd = -1;
            }
        }
        for (auto [index, fd_ptr, line] : {std::tuple{1, &child.output_fd, &outputs.out},
                                           std::tuple{2, &child.error_fd, &outputs.err}}) {
            if (fds[index].revents == 0) continue;
            const ssize_t ret{::read(*fd_ptr, buf.data(), buf.size())};
            if (ret > 0) {
                line->Add(std::string_view{buf.data(), static_cast<size_t>(ret)});
            } else if (ret == 0 || (errno != EAGAIN && errno != EINTR)) {
                CloseFd(*fd_ptr);
            }
        }
    }
    return true;
}

/** Ends the child of a call that will not wait for its answer; nothing it started is left running. */
void EndChild(subprocess::ChildProcess& child) noexcept
{
    // Our ends first: a program blocked on a full pipe sees the pipe go.
    child.CloseInput();
    CloseFd(child.output_fd);
    CloseFd(child.error_fd);
    try {
        child.Terminate(RUN_COMMAND_STOP_GRACE);
    } catch (const std::exception&) {
        // The wait failed: nothing more can be done for the child here.
    }
}

} // namespace

void FirstLineReader::Add(std::string_view chunk)
{
    // Past the line, or past the bound, nothing more is looked at.
    if (m_complete || m_overflowed) return;
    const auto end{chunk.find('\n')};
    const std::string_view part{chunk.substr(0, end)};
    m_complete = end != std::string_view::npos;
    if (part.size() > m_max_size - m_text.size()) {
        // Only the start is ever quoted: the rest goes, and with it the memory.
        m_overflowed = true;
        const size_t keep{std::min(RUN_COMMAND_MAX_QUOTE, m_max_size)};
        m_text.append(part.substr(0, keep > m_text.size() ? keep - m_text.size() : 0));
        m_text.resize(std::min(m_text.size(), keep));
        m_text.shrink_to_fit();
        return;
    }
    // Grown in doublings up to GROW_IN_HEAP; a longer line gets the whole bound at once, which the
    // allocator maps by itself (its pages are used only as they are written) and unmaps when freed,
    // so that a flood leaves no heap behind. Never beyond the bound.
    if (const size_t needed{m_text.size() + part.size()}; needed > m_text.capacity()) {
        const size_t grown{needed <= GROW_IN_HEAP ? std::min(GROW_IN_HEAP, std::max(needed, 2 * m_text.capacity())) : m_max_size};
        m_text.reserve(std::min(m_max_size, grown));
    }
    m_text.append(part);
}

std::string QuoteOutput(const std::string& text, bool cut)
{
    if (!cut && text.size() <= RUN_COMMAND_MAX_QUOTE) return text;
    const size_t size{std::min(text.size(), RUN_COMMAND_MAX_QUOTE)};
    // Not inside a UTF-8 character: the quote ends up in JSON replies. The character begun last
    // before the cut (at most three bytes back) is dropped when the cut leaves it incomplete.
    size_t lead{size};
    while (lead > 0 && size - lead < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    size_t keep{size};
    if (lead > 0) {
        const auto byte{static_cast<unsigned char>(text[lead - 1])};
        const size_t length{byte >= 0xF0 ? 4U : byte >= 0xE0 ? 3U : byte >= 0xC0 ? 2U : 1U};
        if (size - (lead - 1) < length) keep = lead - 1;
    }
    return text.substr(0, keep) + "...";
}

UniValue RunCommandParseJSON(const std::string& str_command, const std::string& str_std_in)
{
    if (str_command.empty()) return UniValue::VNULL;

    // Joined before the child starts: a stop from here on reaches it, however soon it comes.
    const WakeRegistration wake{str_command};
    subprocess::ChildProcess child;
    child.args = SplitCommand(str_command);
    child.new_process_group = true;
    child.PipeStdin();
    child.PipeStdout();
    child.PipeStderr();
    subprocess::SpawnChild(child);

    Outputs outputs;
    bool answered;
    try {
        answered = Exchange(child, str_std_in, wake.fd(), outputs);
    } catch (...) {
        EndChild(child);
        throw;
    }
    if (!answered) {
        EndChild(child);
        throw RunCommandInterrupted(RunningCommands::InterruptedMessage(str_command));
    }

    const int n_error{child.wait()};
    if (n_error != 0) {
        throw std::runtime_error(strprintf("RunCommandParseJSON error: process(%s) returned %d: %s\n", str_command, n_error,
                                           QuoteOutput(outputs.err.Text(), outputs.err.Overflowed())));
    }
    if (outputs.out.Overflowed()) {
        throw std::runtime_error(strprintf("Unable to parse JSON: output line longer than %u bytes: %s",
                                           RUN_COMMAND_MAX_OUTPUT_LINE, QuoteOutput(outputs.out.Text(), /*cut=*/true)));
    }
    UniValue result;
    if (!result.read(outputs.out.Text())) throw std::runtime_error("Unable to parse JSON: " + QuoteOutput(outputs.out.Text()));
    return result;
}

void InterruptRunningCommands()
{
    GetRunningCommands().Interrupt();
}

void ResetRunningCommandsInterrupt()
{
    GetRunningCommands().Reset();
}
