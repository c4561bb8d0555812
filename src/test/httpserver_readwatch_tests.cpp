// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The event thread keeps a kept-alive connection's socket watched for reading between requests.
// These tests hold it to what the server promised before: every request answered on connections
// that come and go (their socket numbers reused), clients sending ahead of their reply or closing
// while it is worked on, and no spinning of the event thread meanwhile.

#include <httpserver.h>

#include <chainparamsbase.h>
#include <test/util/forced_settings.h>
#include <test/util/rawhttp.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>
#include <threadsafety.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httpserver_readwatch_tests {

/** CPU time so far of the server's event thread, in nanoseconds. */
uint64_t EventThreadCpuNs()
{
    uint64_t total{0};
    DIR* dir{::opendir("/proc/self/task")};
    if (!dir) return 0;
    while (const dirent* entry{::readdir(dir)}) {
        if (entry->d_name[0] == '.') continue;
        const std::string task{std::string{"/proc/self/task/"} + entry->d_name};
        std::ifstream comm_file{task + "/comm"};
        std::string comm;
        std::getline(comm_file, comm);
        if (comm != "http" && !comm.ends_with("-http")) continue;
        std::ifstream sched_file{task + "/schedstat"};
        uint64_t on_cpu_ns{0};
        if (sched_file >> on_cpu_ns) total += on_cpu_ns;
    }
    ::closedir(dir);
    return total;
}

/** True once the watch count is `expected`, waiting at most five seconds. */
bool WatchCountBecomes(size_t expected)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{5}};
    while (http_detail::ReadWatchCount() != expected) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    return true;
}

/** The server on a free loopback port with an "/echo" handler that answers each body with itself;
 *  while `hold` is set the handler waits until it is cleared. */
class HttpServerReadWatch : public ::testing::Test
{
protected:
    util::SignalInterrupt m_interrupt;
    ForcedSettings m_settings;
    uint16_t m_port{0};
    StdMutex m_mutex;
    std::condition_variable m_cond;
    bool m_hold{false};
    int m_entered{0};

    void SetUp() override
    {
        SelectBaseParams(ChainType::REGTEST);
        m_port = RawHttpFreePort();
        m_settings.Force("-rpcport", int64_t{m_port});
        m_settings.Force("-rpcthreads", int64_t{2});
        RegisterHTTPHandler("/echo", true, [this](HTTPRequest* req, const std::string&) {
            std::unique_lock<std::mutex> lock{m_mutex};
            ++m_entered;
            m_cond.notify_all();
            m_cond.wait_for(lock, std::chrono::seconds{20}, [&] { return !m_hold; });
            lock.unlock();
            req->WriteReply(200, req->ReadBody());
            return true;
        });
        ASSERT_TRUE(InitHTTPServer(m_interrupt));
        StartHTTPServer();
    }
    void TearDown() override
    {
        Release();
        InterruptHTTPServer();
        StopHTTPServer();
        UnregisterHTTPHandler("/echo", true);
        EXPECT_EQ(http_detail::ReadWatchCount(), 0U);
    }
    void Hold()
    {
        std::lock_guard lock{m_mutex};
        m_hold = true;
    }
    void Release()
    {
        std::lock_guard lock{m_mutex};
        m_hold = false;
        m_cond.notify_all();
    }
    bool WaitEntered(int count)
    {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_cond.wait_for(lock, std::chrono::seconds{10}, [&] { return m_entered >= count; });
    }
    static std::string Echo(const std::string& body) { return RawHttpRequestText("POST", "/echo", body); }
};

TEST_F(HttpServerReadWatch, ConnectionsThatComeAndGoAreEachServed)
{
    // One connection kept for many requests with bodies, then connections opened and closed in
    // turn: their socket numbers come back, and a watch left behind by a closed connection would
    // leave a new one on the same number unheard.
    {
        RawHttpClient kept{"127.0.0.1", m_port, std::chrono::seconds{5}};
        for (int i = 0; i < 50; ++i) {
            const std::string body{"kept " + std::to_string(i)};
            const auto resp = kept.Request(Echo(body));
            ASSERT_TRUE(resp) << i;
            EXPECT_EQ(resp->status, 200);
            EXPECT_EQ(resp->body, body);
        }
        EXPECT_EQ(http_detail::ReadWatchCount(), 1U);
    }
    EXPECT_TRUE(WatchCountBecomes(0));
    for (int i = 0; i < 40; ++i) {
        RawHttpClient client{"127.0.0.1", m_port, std::chrono::seconds{5}};
        const std::string body{"new " + std::to_string(i)};
        for (int repeat = 0; repeat < 2; ++repeat) {
            const auto resp = client.Request(Echo(body));
            ASSERT_TRUE(resp) << i;
            EXPECT_EQ(resp->body, body);
        }
    }
    EXPECT_TRUE(WatchCountBecomes(0));
}

TEST_F(HttpServerReadWatch, RequestsSentAheadOfTheirRepliesAreAnsweredInOrder)
{
    // The second request arrives while the first is worked on, with nobody reading: the watch must
    // give way rather than fire on every pass, and the connection goes on serving.
    Hold();
    RawHttpClient client{"127.0.0.1", m_port, std::chrono::seconds{5}};
    ASSERT_TRUE(client.Send(Echo("first") + Echo("second")));
    ASSERT_TRUE(WaitEntered(1));
    const uint64_t cpu_before{EventThreadCpuNs()};
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    const uint64_t cpu_spent{EventThreadCpuNs() - cpu_before};
    EXPECT_LT(cpu_spent, uint64_t{100'000'000}) << "the event thread spun while the request was held";
    Release();
    for (const std::string expected : {"first", "second"}) {
        const auto resp = client.ReadResponse();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->body, expected);
    }
    const auto third = client.Request(Echo("third"));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->body, "third");
}

TEST_F(HttpServerReadWatch, ClientGoneWhileItsRequestIsHeld)
{
    // The end of stream waits unread until the reply: no spinning meanwhile, and other clients
    // are served.
    Hold();
    {
        RawHttpClient leaving{"127.0.0.1", m_port, std::chrono::seconds{5}};
        ASSERT_TRUE(leaving.Send(Echo("gone")));
        ASSERT_TRUE(WaitEntered(1));
    }
    const uint64_t cpu_before{EventThreadCpuNs()};
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    const uint64_t cpu_spent{EventThreadCpuNs() - cpu_before};
    EXPECT_LT(cpu_spent, uint64_t{100'000'000}) << "the event thread spun while the request was held";
    Release();
    RawHttpClient other{"127.0.0.1", m_port, std::chrono::seconds{5}};
    const auto resp = other.Request(Echo("still here"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "still here");
    EXPECT_TRUE(WatchCountBecomes(1));
}

} // namespace httpserver_readwatch_tests
