// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UTIL_TOKENPIPE_H
#define TARNWICK_UTIL_TOKENPIPE_H

#include <cstdint>
#include <optional>

/**
 * One end of a token pipe: owns a single descriptor (-1 when closed) and passes one-byte tokens.
 * Reading and writing retry when a signal interrupts them. Writing uses only write(2), so it may be
 * called from a signal handler.
 */
class TokenPipeEnd
{
private:
    int m_fd{-1};

public:
    /** Takes ownership of fd (-1: a closed end). */
    explicit TokenPipeEnd(int fd = -1) noexcept : m_fd{fd} {}
    /** Closes the descriptor. */
    ~TokenPipeEnd();

    TokenPipeEnd(TokenPipeEnd&& other) noexcept;
    TokenPipeEnd& operator=(TokenPipeEnd&& other) noexcept;
    TokenPipeEnd(const TokenPipeEnd&) = delete;
    TokenPipeEnd& operator=(const TokenPipeEnd&) = delete;

    /** Results of TokenRead and TokenWrite besides a byte or success. */
    enum Status : int {
        TS_ERR = -1, //!< the system call failed (errno tells why)
        TS_EOS = -2, //!< end of stream: nothing was read, or nothing written
    };

    /** Writes one token; 0 on success, TS_EOS when nothing was written, TS_ERR on an error. */
    [[nodiscard]] int TokenWrite(uint8_t token) const noexcept;
    /** Blocks for one token; the byte (0 to 255), TS_EOS at end of stream, TS_ERR on an error. */
    [[nodiscard]] int TokenRead() const noexcept;

    /** Closes the descriptor and marks the end closed; the result of close(2), or 0 when already closed. */
    int Close() noexcept;
    bool IsOpen() const noexcept { return m_fd != -1; }
};

/**
 * A pipe whose two descriptors are both close-on-exec, so that no child process inherits them.
 * Its ends are taken out as TokenPipeEnd objects; an end not taken is closed with the pipe.
 */
class TokenPipe
{
private:
    int m_fds[2]{-1, -1};

    explicit TokenPipe(const int fds[2]) noexcept : m_fds{fds[0], fds[1]} {}

public:
    ~TokenPipe();

    /** A new pipe, or nothing when the system cannot make one (no descriptor is left open then). */
    static std::optional<TokenPipe> Make() noexcept;

    /** Hands over the read end; the pipe then holds -1 in its place. */
    TokenPipeEnd TakeReadEnd() noexcept;
    /** Hands over the write end; the pipe then holds -1 in its place. */
    TokenPipeEnd TakeWriteEnd() noexcept;

    /** Closes the ends that were not taken. */
    void Close() noexcept;

    TokenPipe(TokenPipe&& other) noexcept;
    TokenPipe& operator=(TokenPipe&& other) noexcept;
    TokenPipe(const TokenPipe&) = delete;
    TokenPipe& operator=(const TokenPipe&) = delete;
};

#endif // TARNWICK_UTIL_TOKENPIPE_H
