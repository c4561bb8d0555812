// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UTIL_SIGNALINTERRUPT_H
#define TARNWICK_UTIL_SIGNALINTERRUPT_H

#include <util/tokenpipe.h>

#include <atomic>

namespace util {

/**
 * A shutdown request: a flag that any thread, or a signal handler, can raise, and a token pipe on
 * which one thread can block until it is raised. Long loops poll the flag; the main thread waits on
 * the pipe.
 *
 * Raising is lock-free and async-signal-safe (one atomic exchange and at most one write(2)), and
 * however many threads raise it at once, exactly one token is written.
 */
class SignalInterrupt
{
public:
    /** Not raised. Throws std::ios_base::failure("Could not create TokenPipe") when the pipe cannot be made. */
    SignalInterrupt();
    /** Closes both ends of the pipe. */
    ~SignalInterrupt() = default;

    SignalInterrupt(const SignalInterrupt&) = delete;
    SignalInterrupt& operator=(const SignalInterrupt&) = delete;

    /** True once raised (and not reset since). Reads the flag without locking. */
    bool IsInterrupted() const noexcept { return m_flag.load(std::memory_order_acquire); }
    explicit operator bool() const noexcept { return IsInterrupted(); }

    /**
     * Raises the signal. True at once when it was raised already; otherwise whether the token was
     * written. Safe from any thread and from a signal handler.
     */
    [[nodiscard]] bool operator()() noexcept;

    /**
     * Consumes the pending token when raised, then clears the flag. False (and still raised) when the
     * token cannot be read. Must not run concurrently with Wait.
     */
    [[nodiscard]] bool Reset() noexcept;

    /** Blocks until a token arrives; true only when it is the raise token (false at end of stream,
     *  on a read error or for any other byte). */
    [[nodiscard]] bool Wait() noexcept;

private:
    std::atomic<bool> m_flag{false};
    TokenPipeEnd m_pipe_r;
    TokenPipeEnd m_pipe_w;
};

} // namespace util

#endif // TARNWICK_UTIL_SIGNALINTERRUPT_H
