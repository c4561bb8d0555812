// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UTIL_SUBPROCESS_H
#define TARNWICK_UTIL_SUBPROCESS_H

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace subprocess {

/** A failed system call: "<message>: <the system's description of err>". */
class OSError : public std::runtime_error
{
public:
    OSError(const std::string& message, int err);
    int error_code() const noexcept { return m_err; }

private:
    int m_err;
};

/** A child process that could not be started, with the child's error text and exit code. */
class CalledProcessError : public std::runtime_error
{
public:
    CalledProcessError(const std::string& message, int retcode)
        : std::runtime_error{message}, m_retcode{retcode} {}
    int retcode() const noexcept { return m_retcode; }

private:
    int m_retcode;
};

/** Sets or clears FD_CLOEXEC on fd; throws OSError naming the fcntl call that failed. */
void SetCloseOnExec(int fd, bool set);

/**
 * A child process: prepared by filling in the fields, started by SpawnChild. Descriptors the child
 * gets that are -1 are inherited from this process. Releasing the handle closes this process's ends
 * of the pipes; it neither waits for nor signals the child.
 */
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /** The program (looked up in the search path) followed by its arguments. */
    std::vector<std::string> args;

    /** The child's standard input, output and error; this process closes them once the child runs. */
    int child_stdin{-1};
    int child_stdout{-1};
    int child_stderr{-1};

    /** This process's write end of the child's input pipe, as an unbuffered binary stream. */
    FILE* input{nullptr};
    /** This process's read ends of the child's output and error pipes. */
    int output_fd{-1};
    int error_fd{-1};

    /** Close every descriptor but the three standard ones in the child. */
    bool close_fds{false};
    /** Start the child as the leader of a process group of its own, so that Terminate also ends the
     *  programs it starts (a shell's commands, for one). */
    bool new_process_group{false};

    /** Set by SpawnChild once the child runs. */
    bool child_created{false};
    pid_t pid{-1};
    /** The child's exit code once known (see poll), else -1. */
    int retcode{-1};
    /** Set by SpawnChild: readable once the child has ended, before it is waited for (a pidfd), or
     *  -1 where the system gives none. Closed with the handle. */
    int exit_fd{-1};

    /** Connects the child's standard input, output or error to a new pipe (close-on-exec on both
     *  ends); throws OSError "pipe failure" when the system has no pipe to give. */
    void PipeStdin();
    void PipeStdout();
    void PipeStderr();

    /** Closes the input stream, so that the child sees end of file. */
    void CloseInput() noexcept;

    /**
     * Without blocking: -1 while the child runs or when none was created; otherwise its exit code,
     * recorded: the exit status, the signal number for a killed child, 255 for any other end, and 0
     * when the system knows no such child. Throws OSError "waitpid failed" on any other failure.
     */
    int poll();

    /** As poll, but blocks until the child has ended (-1 only when none was created). */
    int wait();

    /**
     * Ends the child and waits for it: SIGTERM, then SIGKILL once grace has passed without the child
     * ending. With new_process_group both go to the whole group, and the SIGKILL is sent even when the
     * child itself ended in time, so that nothing it started outlives it. Returns the exit code as
     * wait does (-1 when no child was created; its recorded code when it was waited for already).
     */
    int Terminate(std::chrono::milliseconds grace);

private:
    int Reap(bool block);
    /** Whether the child has ended within timeout, without waiting for it (it stays a zombie). */
    bool EndsWithin(std::chrono::milliseconds timeout) const;
    void CloseChildEnds() noexcept;
    friend void SpawnChild(ChildProcess& process);
};

/**
 * Starts the prepared process. Throws OSError "pipe failure" or "fork failed" when the system
 * cannot, and CalledProcessError with the child's text (e.g. "execve failed: ...") when the
 * program could not be run; the child has then been waited for. The child's descriptors held by
 * the handle are closed in this process either way.
 */
void SpawnChild(ChildProcess& process);

} // namespace subprocess

#endif // TARNWICK_UTIL_SUBPROCESS_H
