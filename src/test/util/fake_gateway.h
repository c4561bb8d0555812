// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_FAKE_GATEWAY_H
#define TARNWICK_TEST_UTIL_FAKE_GATEWAY_H

#include <threadsafety.h>
#include <common/pcp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

/**
 * A gateway on its own loopback address and UDP port 5351, built from the published protocols: it
 * records every request and answers each with the datagrams its script returns (none: silence).
 */
class FakePcpGateway
{
public:
    using Script = std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t>& request, size_t index)>;

    // Starts the thread last, in the body, so that Run() finds the socket bound and the members
    // initialised. A failed bind is recorded as a test failure with its errno text.
    FakePcpGateway(const std::string& ip, Script script) : m_script{std::move(script)}
    {
        const bool v6 = ip.find(':') != std::string::npos;
        m_fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        EXPECT_GE(m_fd, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_storage addr{};
        socklen_t len;
        if (v6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(PCP_PORT);
            inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr);
            len = sizeof(*a6);
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
            a4->sin_family = AF_INET;
            a4->sin_port = htons(PCP_PORT);
            inet_pton(AF_INET, ip.c_str(), &a4->sin_addr);
            len = sizeof(*a4);
        }
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
        EXPECT_TRUE(m_bound) << "bind " << ip << ":5351: " << std::strerror(errno);
        m_thread = std::thread([this] { Run(); });
    }
    ~FakePcpGateway()
    {
        // The join comes before the close, so Run() is done with the descriptor when it goes. The
        // 10 ms poll timeout bounds how long an idle thread takes to see m_stop.
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    FakePcpGateway(const FakePcpGateway&) = delete;
    FakePcpGateway& operator=(const FakePcpGateway&) = delete;

    std::vector<std::vector<uint8_t>> Requests() const
    {
        // Copies under the lock, as the gateway thread may be appending; the copy does not follow
        // later requests.
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_requests;
    }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // A timeout (0) and an error (-1) both lead back to the m_stop check.
            if (poll(&p, 1, 10) <= 0) continue;
            uint8_t buf[2048];
            sockaddr_storage from{};
            socklen_t from_len = sizeof(from);
            const ssize_t n = recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0) continue;
            const std::vector<uint8_t> request(buf, buf + n);
            size_t index;
            {
                // Recorded before the answer goes out, so a client holding an answer finds its
                // request in Requests(). The index is the size before the push: 0 for the first
                // request.
                std::lock_guard<std::mutex> lock{m_mutex};
                index = m_requests.size();
                m_requests.push_back(request);
            }
            // Called outside the lock and on the gateway thread: a script may call Requests()
            // without deadlock, but state it shares with the test needs its own synchronisation.
            for (const auto& reply : m_script(request, index)) {
                (void)sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
            }
        }
    }

    Script m_script;
    int m_fd{-1};
    bool m_bound{false};
    std::atomic<bool> m_stop{false};
    mutable StdMutex m_mutex;
    std::vector<std::vector<uint8_t>> m_requests;
    std::thread m_thread;
};

#endif // TARNWICK_TEST_UTIL_FAKE_GATEWAY_H
