// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BENCH_UTIL_RPC_HTTP_H
#define TARNWICK_BENCH_UTIL_RPC_HTTP_H

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/settings.h>
#include <httprpc.h>
#include <httpserver.h>
#include <rpc/server.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>

#include <algorithm>
#include <any>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// JSON-RPC over HTTP on loopback for benchmarks: the server in this process, a raw client.

/** A blocking keep-alive client that reads one response at a time. */
class BenchRpcConnection
{
public:
    explicit BenchRpcConnection(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0) throw std::runtime_error("socket");
        // Without TCP_NODELAY a small request could wait in the kernel for the acknowledgement of
        // earlier data, and that delay would be measured too.
        const int one{1};
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // A lost reply ends the run with an error instead of hanging it.
        const timeval wait{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The destructor does not run for an object whose constructor throws, so the socket is
        // closed here.
        if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
            ::close(m_fd);
            throw std::runtime_error("connect");
        }
    }
    ~BenchRpcConnection() { ::close(m_fd); }
    BenchRpcConnection(const BenchRpcConnection&) = delete;
    BenchRpcConnection& operator=(const BenchRpcConnection&) = delete;

    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the process. After false, part of
    // the request may already have gone out.
    bool Send(const std::string& bytes)
    {
        size_t sent{0};
        while (sent < bytes.size()) {
            const ssize_t n{::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL)};
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    /** The status of the next response (its body read and dropped); -1 when the connection ends. */
    int ReadStatus()
    {
        size_t header_end;
        while ((header_end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill()) return -1;
        }
        // In "HTTP/1.1 200 OK" the status code is the three characters from offset 9.
        const int status{std::stoi(m_buffer.substr(9, 3))};
        size_t length{0};
        // Header names are case-insensitive, so the search runs on a lower-cased copy.
        std::string headers{m_buffer.substr(0, header_end)};
        std::transform(headers.begin(), headers.end(), headers.begin(), [](unsigned char c) { return std::tolower(c); });
        if (const size_t at{headers.find("content-length:")}; at != std::string::npos) {
            // The name with its colon is 15 characters long; stoul skips the space after it and
            // stops at the line's end. With no such header the length stays 0.
            length = std::stoul(headers.substr(at + 15));
        }
        // The 4 is the blank-line separator. With header_end 80 and a body of 20, the response is
        // complete at 104 bytes.
        while (m_buffer.size() < header_end + 4 + length) {
            if (!Fill()) return -1;
        }
        // Only this response is removed: bytes of a following one that arrived in the same read
        // stay for the next call.
        m_buffer.erase(0, header_end + 4 + length);
        last_body_length = length;
        return status;
    }

    /** The body length of the last response read. */
    size_t last_body_length{0};

private:
    // Appends whatever one recv returns. False covers a closed connection, an error and the
    // receive timeout alike.
    bool Fill()
    {
        char chunk[65536];
        const ssize_t n{::recv(m_fd, chunk, sizeof(chunk), 0)};
        if (n <= 0) return false;
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int m_fd{-1};
    std::string m_buffer;
};

// Binds to port 0, which makes the kernel pick an unused port, and reads the choice back with
// getsockname. The socket is closed before returning so that the server can bind the port itself.
inline uint16_t BenchRpcFreePort()
{
    const int fd{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(sa)};
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(sa.sin_port);
}

/** The server in this process with the daemon's start-up and shutdown order; one at a time. */
class BenchRpcServer
{
public:
    /** `context` is what the handlers reach through the request (empty: no node). */
    BenchRpcServer(int threads, int queue_depth, std::any context = {})
    {
        SelectBaseParams(ChainType::REGTEST);
        port = BenchRpcFreePort();
        // The settings are forced before InitHTTPServer and StartHTTPRPC so that they are in place
        // when the server starts. User and password have to match the credentials in Request.
        Force("-rpcbind", "127.0.0.1:" + std::to_string(port));
        Force("-rpcallowip", "127.0.0.1");
        Force("-rpcuser", "bench");
        Force("-rpcpassword", "benchpass");
        Force("-rpcthreads", int64_t{threads});
        Force("-rpcworkqueue", int64_t{queue_depth});
        // Clears RPC state that an earlier server in this process may have left.
        rpc_server_detail::ResetRPCLifecycle();
        rpc_auth_detail::ClearRPCAuthentication();
        if (!InitHTTPServer(m_interrupt)) throw std::runtime_error("InitHTTPServer");
        StartRPC();
        if (!StartHTTPRPC(std::move(context))) throw std::runtime_error("StartHTTPRPC");
        StartHTTPServer();
        // During warm-up, calls are answered with an error instead of being run.
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    ~BenchRpcServer()
    {
        // All three layers are interrupted before any is stopped, so that no new work comes in
        // while they shut down. The HTTP server, started last, is also stopped last, after the
        // handlers that rest on it.
        InterruptHTTPServer();
        InterruptHTTPRPC();
        InterruptRPC();
        StopHTTPRPC();
        StopRPC();
        StopHTTPServer();
        rpc_server_detail::ResetRPCLifecycle();
        rpc_auth_detail::ClearRPCAuthentication();
        // Forced values are keyed without the leading dash, so "-rpcuser" is erased as "rpcuser".
        // Only names recorded by Force are dropped; settings forced elsewhere, such as a data
        // directory, remain.
        g_args_manager.LockSettings([this](common::Settings& s) {
            for (const std::string& name : m_forced) s.forced_values.erase(name.substr(1));
        });
    }
    BenchRpcServer(const BenchRpcServer&) = delete;
    BenchRpcServer& operator=(const BenchRpcServer&) = delete;

    // A complete request, ready for BenchRpcConnection::Send. HTTP/1.1 connections persist by
    // default, so one connection can carry many of these.
    static std::string Request(const std::string& body)
    {
        return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + Base64Encode("bench:benchpass") +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    uint16_t port{0};

private:
    // Records each name so that the destructor can undo the setting.
    void Force(const std::string& name, const common::SettingsValue& value)
    {
        g_args_manager.ForceSetting(name, value);
        m_forced.push_back(name);
    }

    util::SignalInterrupt m_interrupt;
    std::vector<std::string> m_forced;
};

#endif // TARNWICK_BENCH_UTIL_RPC_HTTP_H
