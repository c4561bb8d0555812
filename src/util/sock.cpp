// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/sock.h>

#include <tinyformat.h>
#include <util/syserror.h>
#include <util/threadinterrupt.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

/** Errors after which the operation may simply be tried again. */
bool IOErrorIsPermanent(int err)
{
    // True for errors outside this list, on which SendComplete and RecvUntilTerminator throw. On
    // the listed ones they go on to wait and try again.
    return err != EAGAIN && err != EINTR && err != EWOULDBLOCK && err != EINPROGRESS;
}

/** The timeout as poll(2) takes it: never negative (that would wait forever), never above INT_MAX. */
int PollTimeout(std::chrono::milliseconds timeout)
{
    // The clamp works on the wide count before the cast, so a long timeout cannot wrap into a
    // negative int. A count of -5 becomes 0 and poll returns at once.
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
}

// ERR is not translated because poll reports errors and hang-ups unasked.
short PollEvents(Sock::Event requested)
{
    short events{0};
    if (requested & Sock::RECV) events |= POLLIN;
    if (requested & Sock::SEND) events |= POLLOUT;
    return events;
}

// A hang-up can come together with unread data: POLLIN | POLLHUP gives RECV | ERR (0b101), so ERR
// does not mean that nothing is left to read.
Sock::Event OccurredEvents(short revents)
{
    Sock::Event occurred{0};
    if (revents & POLLIN) occurred |= Sock::RECV;
    if (revents & POLLOUT) occurred |= Sock::SEND;
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) occurred |= Sock::ERR;
    return occurred;
}

/** A whole-second cap on one wait, so that an interrupt is seen promptly. */
constexpr std::chrono::milliseconds MAX_WAIT_FOR_IO{1000};

} // namespace

Sock::~Sock()
{
    Close();
}

// The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
Sock::Sock(Sock&& other) noexcept : m_socket{std::exchange(other.m_socket, -1)} {}

Sock& Sock::operator=(Sock&& other) noexcept
{
    // Without this check a self-move would close the very descriptor it should keep.
    if (this != &other) {
        Close();
        m_socket = std::exchange(other.m_socket, -1);
    }
    return *this;
}

// Does nothing on an empty socket. m_socket is already -1 when close(2) runs, so a second call
// cannot close a number the system has since given to another file.
void Sock::Close() noexcept
{
    // close(2) is not retried on EINTR: on Linux the descriptor is released either way.
    if (m_socket != -1) ::close(std::exchange(m_socket, -1));
}

ssize_t Sock::Send(const void* data, size_t len, int flags) const
{
    return ::send(m_socket, data, len, flags);
}

ssize_t Sock::Recv(void* buf, size_t len, int flags) const
{
    return ::recv(m_socket, buf, len, flags);
}

int Sock::Connect(const sockaddr* addr, socklen_t addr_len) const
{
    return ::connect(m_socket, addr, addr_len);
}

int Sock::Bind(const sockaddr* addr, socklen_t addr_len) const
{
    return ::bind(m_socket, addr, addr_len);
}

int Sock::Listen(int backlog) const
{
    return ::listen(m_socket, backlog);
}

int Sock::GetSockName(sockaddr* name, socklen_t* name_len) const
{
    return ::getsockname(m_socket, name, name_len);
}

std::unique_ptr<Sock> Sock::Accept(sockaddr* addr, socklen_t* addr_len) const
{
    // SOCK_CLOEXEC takes effect in the same call, leaving no gap in which another thread's fork
    // and exec could inherit the descriptor.
    const int fd{::accept4(m_socket, addr, addr_len, SOCK_CLOEXEC)};
    if (fd == -1) return nullptr;
    return std::make_unique<Sock>(fd);
}

int Sock::GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const
{
    return ::getsockopt(m_socket, level, opt_name, opt_val, opt_len);
}

int Sock::SetSockOpt(int level, int opt_name, const void* opt_val, socklen_t opt_len) const
{
    return ::setsockopt(m_socket, level, opt_name, opt_val, opt_len);
}

bool Sock::SetNonBlocking() const
{
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
    const int flags{::fcntl(m_socket, F_GETFL, 0)};
    if (flags == -1) return false;
    return ::fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool Sock::IsSelectable() const
{
    return true;
}

// *occurred is written only on success, so it must not be read after false. A signal that
// interrupts poll (EINTR) also gives false.
bool Sock::Wait(std::chrono::milliseconds timeout, Event requested, Event* occurred) const
{
    pollfd fd{.fd = m_socket, .events = PollEvents(requested), .revents = 0};
    if (::poll(&fd, 1, PollTimeout(timeout)) == -1) return false;
    if (occurred != nullptr) *occurred = OccurredEvents(fd.revents);
    return true;
}

bool Sock::WaitMany(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const
{
    std::vector<pollfd> fds;
    fds.reserve(events_per_sock.size());
    for (const auto& [sock, events] : events_per_sock) {
        // poll skips an entry whose fd is -1, so a null key or an empty socket ends up with
        // occurred 0 and does not disturb the others.
        fds.push_back({.fd = sock ? sock->m_socket : -1, .events = PollEvents(events.requested), .revents = 0});
    }
    if (::poll(fds.data(), fds.size(), PollTimeout(timeout)) == -1) return false;
    // The map is not changed in between, so it is walked in the same order again.
    size_t i{0};
    for (auto& [sock, events] : events_per_sock) {
        events.occurred = OccurredEvents(fds[i++].revents);
    }
    return true;
}

// Sends before looking at the clock or the interrupt, so even a zero timeout gets one attempt.
// Empty data returns at once. When this throws, the bytes counted in the message have already been
// handed to the socket.
void Sock::SendComplete(std::span<const unsigned char> data, std::chrono::milliseconds timeout,
                        CThreadInterrupt& interrupt) const
{
    const auto deadline{std::chrono::steady_clock::now() + timeout};
    size_t sent{0};
    while (sent < data.size()) {
        // MSG_DONTWAIT keeps a blocking socket from outliving the timeout inside send(2).
        const ssize_t ret{Send(data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT)};
        if (ret > 0) {
            sent += static_cast<size_t>(ret);
            if (sent == data.size()) break;
        } else if (ret < 0) {
            const int err{errno};
            if (IOErrorIsPermanent(err)) {
                throw std::runtime_error(strprintf("send(): %s", SocketErrorString(err)));
            }
        }
        const auto now{std::chrono::steady_clock::now()};
        if (now >= deadline) {
            throw std::runtime_error(
                strprintf("Send timeout (sent only %u of %u bytes before that)", sent, data.size()));
        }
        if (interrupt) {
            throw std::runtime_error(
                strprintf("Send interrupted (sent only %u of %u bytes before that)", sent, data.size()));
        }
        // Rounding up matters at the end: with 0.3 ms left, a truncated 0 would make the loop
        // spin, whereas this waits 1 ms. With 2500 ms left the cap gives 1000.
        const auto wait_time{std::min(MAX_WAIT_FOR_IO,
                                      std::chrono::ceil<std::chrono::milliseconds>(deadline - now))};
        // A failed wait is not an error of its own: the next send reports the socket's state.
        (void)Wait(wait_time, SEND);
    }
}

void Sock::SendComplete(std::string_view data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const
{
    SendComplete(std::span{reinterpret_cast<const unsigned char*>(data.data()), data.size()}, timeout, interrupt);
}

// Peeks at the queued bytes, looks for the terminator among them and only then reads what it
// wants, so the bytes behind the terminator stay in the socket for the next read. Bytes taken
// before an exception are lost to the caller.
std::string Sock::RecvUntilTerminator(uint8_t terminator, std::chrono::milliseconds timeout,
                                      CThreadInterrupt& interrupt, size_t max_data) const
{
    const auto deadline{std::chrono::steady_clock::now() + timeout};
    std::string data;
    std::array<char, 512> buf;
    for (;;) {
        // Look at no more than the bytes still allowed plus a terminator: data never exceeds max_data.
        const size_t room{max_data - data.size()};
        // Written so that room + 1 cannot overflow when max_data is huge. With room 10 it peeks 11
        // bytes; with room 0 it peeks one, which has to be the terminator.
        const size_t peek_len{room >= buf.size() ? buf.size() : room + 1};
        const ssize_t peek_ret{Recv(buf.data(), peek_len, MSG_PEEK | MSG_DONTWAIT)};
        if (peek_ret == 0) throw std::runtime_error("Connection unexpectedly closed by peer");
        if (peek_ret < 0) {
            const int err{errno};
            if (IOErrorIsPermanent(err)) throw std::runtime_error(strprintf("recv(): %s", SocketErrorString(err)));
        } else {
            const auto peeked{static_cast<size_t>(peek_ret)};
            const auto term_it{std::find(buf.begin(), buf.begin() + peeked, static_cast<char>(terminator))};
            const bool found{term_it != buf.begin() + peeked};
            // Consume what was peeked up to and including the terminator, and nothing after it.
            const size_t take{found ? static_cast<size_t>(term_it - buf.begin()) + 1 : std::min(peeked, room)};
            if (take > 0) {
                // Relies on being the only reader: another thread reading this socket after the
                // peek would take the bytes counted on here.
                const ssize_t read_ret{Recv(buf.data(), take, MSG_DONTWAIT)};
                if (read_ret != static_cast<ssize_t>(take)) {
                    // The bytes were there a moment ago; anything else means the socket is broken.
                    const int err{read_ret < 0 ? errno : EIO};
                    throw std::runtime_error(strprintf("recv(): %s", SocketErrorString(err)));
                }
            }
            if (found) {
                data.append(buf.data(), take - 1);
                return data;
            }
            data.append(buf.data(), take);
            // Only possible when the extra byte was peeked too. With max_data 5 and "abcdef"
            // waiting, "abcde" is consumed, "f" stays in the socket and this throws.
            if (take < peeked) {
                throw std::runtime_error(strprintf("Received too many bytes without a terminator (%u)", data.size()));
            }
        }
        // The deadline is fixed at the start, so a peer that trickles single bytes cannot stretch
        // the timeout.
        const auto now{std::chrono::steady_clock::now()};
        if (now >= deadline) {
            throw std::runtime_error(
                strprintf("Receive timeout (received %u bytes without terminator before that)", data.size()));
        }
        if (interrupt) {
            throw std::runtime_error(
                strprintf("Receive interrupted (received %u bytes without terminator before that)", data.size()));
        }
        const auto wait_time{std::min(MAX_WAIT_FOR_IO,
                                      std::chrono::ceil<std::chrono::milliseconds>(deadline - now))};
        (void)Wait(wait_time, RECV);
    }
}

// The peek leaves the byte for the next Recv. A temporary error such as EAGAIN counts as
// connected, and errmsg is left untouched when the result is true.
bool Sock::IsConnected(std::string& errmsg) const
{
    if (m_socket == -1) {
        errmsg = "not connected";
        return false;
    }
    char c;
    const ssize_t ret{Recv(&c, sizeof(c), MSG_PEEK | MSG_DONTWAIT)};
    if (ret == -1) {
        const int err{errno};
        if (IOErrorIsPermanent(err)) {
            errmsg = SocketErrorString(err);
            return false;
        }
        return true;
    }
    if (ret == 0) {
        errmsg = "closed";
        return false;
    }
    return true;
}

// Takes the errno of the failed accept, which must be saved before another call overwrites it.
bool IsAcceptResourceError(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}
