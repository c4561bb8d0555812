// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <common/run_command.h>

#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/subprocess.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

/** The first line of a stream read in pieces; whatever follows the first line end is dropped. */
struct FirstLine {
    std::string text;
    bool complete{false};

    void Add(std::string_view chunk)
    {
        if (complete) return;
        const auto end{chunk.find('\n')};
        text.append(chunk.substr(0, end));
        complete = end != std::string_view::npos;
    }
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

} // namespace

UniValue RunCommandParseJSON(const std::string& str_command, const std::string& str_std_in)
{
    if (str_command.empty()) return UniValue::VNULL;

    subprocess::ChildProcess child;
    size_t start{0};
    while (start < str_command.size()) {
        const auto end{str_command.find_first_of(" \t", start)};
        const auto stop{end == std::string::npos ? str_command.size() : end};
        // Runs of blanks separate like one blank: no empty arguments.
        if (stop > start) child.args.push_back(str_command.substr(start, stop - start));
        start = stop + 1;
    }
    child.PipeStdin();
    child.PipeStdout();
    child.PipeStderr();
    subprocess::SpawnChild(child);

    // Feed the input and drain both outputs together until all three are done: a program that
    // writes more than a pipe holds before it reads its input, or before it exits, cannot stall us.
    int in_fd{-1};
    if (str_std_in.empty()) {
        child.CloseInput();
    } else {
        in_fd = ::fileno(child.input);
        SetNonBlocking(in_fd);
    }
    SetNonBlocking(child.output_fd);
    SetNonBlocking(child.error_fd);
    FirstLine out_line;
    FirstLine err_line;
    size_t written{0};
    std::array<char, 65536> buf;
    while (in_fd != -1 || child.output_fd != -1 || child.error_fd != -1) {
        std::array<pollfd, 3> fds{{{.fd = in_fd, .events = POLLOUT, .revents = 0},
                                   {.fd = child.output_fd, .events = POLLIN, .revents = 0},
                                   {.fd = child.error_fd, .events = POLLIN, .revents = 0}}};
        if (::poll(fds.data(), fds.size(), -1) == -1) {
            if (errno == EINTR) continue;
            throw subprocess::OSError("poll failed", errno);
        }
        if (fds[0].revents != 0) {
            const ssize_t ret{WriteNoSigPipe(in_fd, str_std_in.data() + written, str_std_in.size() - written)};
            if (ret > 0) written += static_cast<size_t>(ret);
            // A program that stops reading early is not an error of ours: its exit status tells.
            if (written == str_std_in.size() || (ret == -1 && errno != EAGAIN && errno != EINTR)) {
                child.CloseInput();
                in_fd = -1;
            }
        }
        for (auto [index, fd_ptr, line] : {std::tuple{1, &child.output_fd, &out_line},
                                           std::tuple{2, &child.error_fd, &err_line}}) {
            if (fds[index].revents == 0) continue;
            const ssize_t ret{::read(*fd_ptr, buf.data(), buf.size())};
            if (ret > 0) {
                line->Add(std::string_view{buf.data(), static_cast<size_t>(ret)});
            } else if (ret == 0 || (errno != EAGAIN && errno != EINTR)) {
                CloseFd(*fd_ptr);
            }
        }
    }

    const int n_error{child.wait()};
    if (n_error != 0) {
        throw std::runtime_error(strprintf("RunCommandParseJSON error: process(%s) returned %d: %s\n",
                                           str_command, n_error, err_line.text));
    }
    UniValue result;
    if (!result.read(out_line.text)) throw std::runtime_error("Unable to parse JSON: " + out_line.text);
    return result;
}
