// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/tokenpipe.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

TokenPipeEnd::~TokenPipeEnd()
{
    Close();
}

TokenPipeEnd::TokenPipeEnd(TokenPipeEnd&& other) noexcept : m_fd{std::exchange(other.m_fd, -1)} {}

TokenPipeEnd& TokenPipeEnd::operator=(TokenPipeEnd&& other) noexcept
{
    if (this != &other) {
        Close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

int TokenPipeEnd::TokenWrite(uint8_t token) const noexcept
{
    while (true) {
        const ssize_t result = ::write(m_fd, &token, 1);
        if (result < 0) {
            if (errno == EINTR) continue;
            return TS_ERR;
        }
        return result == 0 ? int{TS_EOS} : 0;
    }
}

int TokenPipeEnd::TokenRead() const noexcept
{
    uint8_t token;
    while (true) {
        const ssize_t result = ::read(m_fd, &token, 1);
        if (result < 0) {
            if (errno == EINTR) continue;
            return TS_ERR;
        }
        return result == 0 ? int{TS_EOS} : int{token};
    }
}

int TokenPipeEnd::Close() noexcept
{
    // Never retried: on Linux the descriptor is released even when close reports EINTR, and a
    // second close could hit a descriptor that another thread has opened meanwhile.
    const int fd = std::exchange(m_fd, -1);
    return fd == -1 ? 0 : ::close(fd);
}

std::optional<TokenPipe> TokenPipe::Make() noexcept
{
    int fds[2] = {-1, -1};
    // pipe2 creates both descriptors close-on-exec in one step, or neither.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return TokenPipe{fds};
}

TokenPipe::~TokenPipe()
{
    Close();
}

TokenPipeEnd TokenPipe::TakeReadEnd() noexcept
{
    return TokenPipeEnd{std::exchange(m_fds[0], -1)};
}

TokenPipeEnd TokenPipe::TakeWriteEnd() noexcept
{
    return TokenPipeEnd{std::exchange(m_fds[1], -1)};
}

void TokenPipe::Close() noexcept
{
    for (int& fd : m_fds) {
        if (fd != -1) ::close(std::exchange(fd, -1));
    }
}

TokenPipe::TokenPipe(TokenPipe&& other) noexcept
    : m_fds{std::exchange(other.m_fds[0], -1), std::exchange(other.m_fds[1], -1)}
{
}

TokenPipe& TokenPipe::operator=(TokenPipe&& other) noexcept
{
    if (this != &other) {
        Close();
        m_fds[0] = std::exchange(other.m_fds[0], -1);
        m_fds[1] = std::exchange(other.m_fds[1], -1);
    }
    return *this;
}
