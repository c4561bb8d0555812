// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UTIL_SOCK_H
#define TARNWICK_UTIL_SOCK_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unordered_map>

class CThreadInterrupt;

/**
 * Owner of one socket descriptor, closed when the object goes away. The I/O operations are virtual
 * so that tests and proxies can stand in for the system. Waiting uses poll(2), so descriptors of any
 * number can be waited on.
 */
class Sock
{
public:
    /** A socket that owns no descriptor. */
    Sock() = default;
    /** Takes ownership of fd (-1: none). */
    explicit Sock(int fd) noexcept : m_socket{fd} {}
    virtual ~Sock();

    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    Sock(Sock&& other) noexcept;
    Sock& operator=(Sock&& other) noexcept;

    /** send(2): the number of bytes sent, or -1 with errno set. Flags are passed unchanged. */
    [[nodiscard]] virtual ssize_t Send(const void* data, size_t len, int flags) const;
    /** recv(2): the number of bytes received, 0 on an orderly close, or -1 with errno set. */
    [[nodiscard]] virtual ssize_t Recv(void* buf, size_t len, int flags) const;
    /** connect(2), bind(2), listen(2), getsockname(2): 0, or -1 with errno set. */
    [[nodiscard]] virtual int Connect(const sockaddr* addr, socklen_t addr_len) const;
    [[nodiscard]] virtual int Bind(const sockaddr* addr, socklen_t addr_len) const;
    [[nodiscard]] virtual int Listen(int backlog) const;
    [[nodiscard]] virtual int GetSockName(sockaddr* name, socklen_t* name_len) const;
    /** accept(2): the accepted connection (close-on-exec), or null with errno set. */
    [[nodiscard]] virtual std::unique_ptr<Sock> Accept(sockaddr* addr, socklen_t* addr_len) const;
    /** getsockopt(2), setsockopt(2): 0, or -1 with errno set. */
    [[nodiscard]] virtual int GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const;
    [[nodiscard]] virtual int SetSockOpt(int level, int opt_name, const void* opt_val, socklen_t opt_len) const;
    /** Puts the socket into non-blocking mode; false (errno set) when that fails. */
    [[nodiscard]] virtual bool SetNonBlocking() const;
    /** Whether Wait can handle this socket: always, since waiting does not use select(2). */
    [[nodiscard]] virtual bool IsSelectable() const;

    using Event = uint8_t;
    static constexpr Event RECV = 0b001; //!< readable, or end of stream
    static constexpr Event SEND = 0b010; //!< writable
    static constexpr Event ERR = 0b100;  //!< an error or a hang-up; never needs requesting

    /**
     * Waits up to timeout for one of the requested events. False only when the wait itself fails;
     * otherwise true, with the events that occurred in *occurred (0 after a timeout).
     */
    [[nodiscard]] virtual bool Wait(std::chrono::milliseconds timeout, Event requested,
                                    Event* occurred = nullptr) const;

    struct Events {
        explicit Events(Event req) : requested{req} {}
        Event requested;
        Event occurred{0};
    };
    /** The events requested and found per socket, keyed by the socket object itself. */
    using EventsPerSock = std::unordered_map<std::shared_ptr<const Sock>, Events>;

    /**
     * One wait over every socket of the map, storing each socket's occurred events. False when the
     * wait itself fails. May be called on any socket; it does not look at this one unless it is a key.
     */
    [[nodiscard]] virtual bool WaitMany(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const;

    /**
     * Sends all of data, waiting for writability at most a second at a time between partial sends.
     * Never raises SIGPIPE. Throws std::runtime_error on a socket error, when timeout passes, or when
     * interrupt is triggered while bytes are still pending.
     */
    virtual void SendComplete(std::span<const unsigned char> data, std::chrono::milliseconds timeout,
                              CThreadInterrupt& interrupt) const;
    void SendComplete(std::string_view data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const;

    /**
     * Reads up to the terminator and returns what came before it. The terminator is consumed, no byte
     * after it is, and at most max_data bytes are held. Throws std::runtime_error when more than
     * max_data bytes arrive without a terminator, on a socket error, at end of stream, when timeout
     * passes, or when interrupt is triggered.
     */
    [[nodiscard]] virtual std::string RecvUntilTerminator(uint8_t terminator, std::chrono::milliseconds timeout,
                                                          CThreadInterrupt& interrupt, size_t max_data) const;

    /**
     * Peeks one byte without waiting. False with errmsg "not connected" when there is no descriptor,
     * "closed" at end of stream, or the socket error's text; true when data waits or none has come yet.
     */
    [[nodiscard]] virtual bool IsConnected(std::string& errmsg) const;

protected:
    int m_socket{-1};

private:
    void Close() noexcept;
};

/**
 * Whether accept(2) failed for lack of descriptors or memory. Such a failure repeats at once as long
 * as it lasts, since the connection waits in the queue and keeps the listening socket readable: a
 * server rests that socket for ACCEPT_RESOURCE_REST instead of failing on it in a busy loop.
 */
bool IsAcceptResourceError(int err);
inline constexpr std::chrono::milliseconds ACCEPT_RESOURCE_REST{100};

#endif // TARNWICK_UTIL_SOCK_H
