// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/sock.h>

#include <test/util/descriptors.h>
#include <test/util/exception_text.h>
#include <util/resources.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** Two connected stream sockets; every test checks that it leaves no descriptor open. */
class SockPairTest : public ::testing::Test
{
protected:
    void SetUp() override { m_fds_before = CountOpenDescriptors(); }
    void TearDown() override { EXPECT_EQ(CountOpenDescriptors(), m_fds_before); }

    static std::pair<std::unique_ptr<Sock>, std::unique_ptr<Sock>> MakePair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        return {std::make_unique<Sock>(fds[0]), std::make_unique<Sock>(fds[1])};
    }

    static void SendAll(const Sock& sock, const std::string& data)
    {
        ASSERT_EQ(sock.Send(data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }

    static std::string RecvNow(const Sock& sock, size_t len = 4096)
    {
        std::string buf(len, '\0');
        const ssize_t got{sock.Recv(buf.data(), buf.size(), MSG_DONTWAIT)};
        buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return buf;
    }

    size_t m_fds_before{0};
};

TEST_F(SockPairTest, SendRecvAndWait)
{
    auto [a, b] = MakePair();
    EXPECT_TRUE(a->IsSelectable());
    Sock::Event occurred{0xff};
    EXPECT_TRUE(b->Wait(0ms, Sock::RECV, &occurred));
    EXPECT_EQ(occurred, 0); // timed out: nothing to read

    EXPECT_TRUE(b->Wait(0ms, Sock::RECV | Sock::SEND, &occurred));
    EXPECT_EQ(occurred, Sock::SEND);

    SendAll(*a, "hello");
    EXPECT_TRUE(b->Wait(1000ms, Sock::RECV, &occurred));
    EXPECT_EQ(occurred, Sock::RECV);
    EXPECT_EQ(RecvNow(*b), "hello");

    char c;
    EXPECT_EQ(b->Recv(&c, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);

    // After the peer closes: readable, and an orderly close reads 0.
    a.reset();
    EXPECT_TRUE(b->Wait(1000ms, Sock::RECV, &occurred));
    EXPECT_TRUE(occurred & Sock::RECV);
    EXPECT_EQ(b->Recv(&c, 1, 0), 0);
}

TEST_F(SockPairTest, WaitManyReportsEachSocket)
{
    auto [a1, b1] = MakePair();
    auto [a2, b2] = MakePair();
    const std::shared_ptr<const Sock> r1{std::move(b1)};
    const std::shared_ptr<const Sock> r2{std::move(b2)};
    const std::shared_ptr<const Sock> w1{std::move(a1)};

    Sock::EventsPerSock events;
    events.emplace(r1, Sock::Events{Sock::RECV});
    events.emplace(r2, Sock::Events{Sock::RECV});
    EXPECT_TRUE(r1->WaitMany(0ms, events));
    EXPECT_EQ(events.at(r1).occurred, 0);
    EXPECT_EQ(events.at(r2).occurred, 0);

    SendAll(*a2, "x");
    events.emplace(w1, Sock::Events{Sock::SEND});
    // Called on a socket that is no key of the map: it waits on the map's sockets all the same.
    EXPECT_TRUE(a2->WaitMany(1000ms, events));
    EXPECT_EQ(events.at(r1).occurred, 0);
    EXPECT_EQ(events.at(r2).occurred, Sock::RECV);
    EXPECT_EQ(events.at(w1).occurred, Sock::SEND);

    // The same socket object is one key, however many pointers to it exist.
    events.emplace(r1, Sock::Events{Sock::SEND});
    EXPECT_EQ(events.size(), 3U);
    EXPECT_EQ(events.at(r1).requested, Sock::RECV);
}

TEST_F(SockPairTest, WaitOnDescriptorAbove1024)
{
    constexpr int high_fd{1500};
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    if (RaiseFileDescriptorLimit(high_fd + 1) <= high_fd) GTEST_SKIP() << "the hard descriptor limit is too low";
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        const int moved{::fcntl(fds[0], F_DUPFD_CLOEXEC, high_fd)};
        ASSERT_GE(moved, high_fd);
        ::close(fds[0]);
        const Sock high{moved};
        const Sock other{fds[1]};
        SendAll(other, "ping");
        Sock::Event occurred{0};
        EXPECT_TRUE(high.Wait(1000ms, Sock::RECV, &occurred));
        EXPECT_EQ(occurred, Sock::RECV);
        EXPECT_EQ(RecvNow(high), "ping");
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
}

TEST_F(SockPairTest, SendToClosedPeerGivesEpipeWithoutSignal)
{
    auto [a, b] = MakePair();
    b.reset();
    // Without MSG_NOSIGNAL this would raise SIGPIPE and end the test process.
    EXPECT_EQ(a->Send("x", 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
    CThreadInterrupt interrupt;
    EXPECT_EQ(ExceptionText([&, &a = a] { a->SendComplete(std::string_view{"data"}, 1000ms, interrupt); }),
              "send(): " + std::string{std::strerror(EPIPE)} + " (" + std::to_string(EPIPE) + ")");
}

TEST_F(SockPairTest, SendCompleteSendsEverything)
{
    auto [a, b] = MakePair();
    CThreadInterrupt interrupt;
    const std::string data(1000, 'd');
    a->SendComplete(std::string_view{data}, 1000ms, interrupt);
    EXPECT_EQ(RecvNow(*b), data);
    a->SendComplete(std::string_view{}, 0ms, interrupt); // nothing to send: no error even with no time
}

TEST_F(SockPairTest, SendCompleteTimeoutAndInterruptCountBytes)
{
    const std::string data(1 << 20, 'z');
    for (const bool interrupted : {false, true}) {
        auto [a, b] = MakePair();
        const int small{4096};
        ASSERT_EQ(a->SetSockOpt(SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        CThreadInterrupt interrupt;
        if (interrupted) interrupt.Trigger();
        const auto start{std::chrono::steady_clock::now()};
        // Interrupted: a long time-out, so that returning early shows the interruption even on a
        // loaded machine.
        const auto timeout{interrupted ? std::chrono::milliseconds{10'000} : 200ms};
        const std::string text{ExceptionText([&, &a = a] { a->SendComplete(std::string_view{data}, timeout, interrupt); })};
        const std::string prefix{interrupted ? "Send interrupted (sent only " : "Send timeout (sent only "};
        ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
        size_t digits{0};
        const auto sent{std::stoul(text.substr(prefix.size()), &digits)};
        EXPECT_EQ(text.substr(prefix.size() + digits), " of 1048576 bytes before that)");
        // Some bytes went out before the buffer filled, and not all of them.
        EXPECT_GT(sent, 0U);
        EXPECT_LT(sent, data.size());
        EXPECT_EQ(RecvNow(*b, data.size()).size(), sent);
        const auto elapsed{std::chrono::steady_clock::now() - start};
        if (interrupted) {
            EXPECT_LT(elapsed, 5'000ms);
        } else {
            EXPECT_GE(elapsed, 200ms);
        }
    }
}

TEST_F(SockPairTest, RecvUntilTerminatorLeavesTheRestUnread)
{
    auto [a, b] = MakePair();
    CThreadInterrupt interrupt;
    SendAll(*a, "first\nsecond\n");
    EXPECT_EQ(b->RecvUntilTerminator('\n', 1000ms, interrupt, 100), "first");
    EXPECT_EQ(RecvNow(*b), "second\n");

    // A line longer than one read, the terminator just at the limit, an empty line.
    const std::string long_line(1300, 'L');
    SendAll(*a, long_line + "\n" + "abc\n" + "\n" + "tail");
    EXPECT_EQ(b->RecvUntilTerminator('\n', 1000ms, interrupt, 1300), long_line);
    EXPECT_EQ(b->RecvUntilTerminator('\n', 1000ms, interrupt, 3), "abc");
    EXPECT_EQ(b->RecvUntilTerminator('\n', 1000ms, interrupt, 0), "");
    EXPECT_EQ(RecvNow(*b), "tail");

    // A timeout ends the line: what it had consumed goes with the error, the next call starts afresh.
    SendAll(*a, "par");
    EXPECT_EQ(ExceptionText([&, &b = b] { (void)b->RecvUntilTerminator('\n', 50ms, interrupt, 100); }),
              "Receive timeout (received 3 bytes without terminator before that)");
    SendAll(*a, "tial\n");
    EXPECT_EQ(b->RecvUntilTerminator('\n', 1000ms, interrupt, 100), "tial");
}

TEST_F(SockPairTest, RecvUntilTerminatorErrors)
{
    CThreadInterrupt interrupt;
    {
        // One byte over the maximum: the bytes held stop at the maximum and the rest stays unread.
        auto [a, b] = MakePair();
        SendAll(*a, "abcd\n");
        EXPECT_EQ(ExceptionText([&, &b = b] { (void)b->RecvUntilTerminator('\n', 1000ms, interrupt, 3); }),
                  "Received too many bytes without a terminator (3)");
        EXPECT_EQ(RecvNow(*b), "d\n");
        const std::string big(2000, 'b');
        SendAll(*a, big);
        EXPECT_EQ(ExceptionText([&, &b = b] { (void)b->RecvUntilTerminator('\n', 1000ms, interrupt, 1000); }),
                  "Received too many bytes without a terminator (1000)");
        EXPECT_EQ(RecvNow(*b).size(), 1000U);
    }
    {
        auto [a, b] = MakePair();
        SendAll(*a, "ab");
        a.reset();
        EXPECT_EQ(ExceptionText([&, &b = b] { (void)b->RecvUntilTerminator('\n', 1000ms, interrupt, 100); }),
                  "Connection unexpectedly closed by peer");
    }
    {
        auto [a, b] = MakePair();
        SendAll(*a, "ab");
        const auto start{std::chrono::steady_clock::now()};
        EXPECT_EQ(ExceptionText([&, &b = b] { (void)b->RecvUntilTerminator('\n', 100ms, interrupt, 100); }),
                  "Receive timeout (received 2 bytes without terminator before that)");
        EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
        interrupt.Trigger();
        SendAll(*a, "cd");
        EXPECT_EQ(ExceptionText([&, &b = b] { (void)b->RecvUntilTerminator('\n', 10000ms, interrupt, 100); }),
                  "Receive interrupted (received 2 bytes without terminator before that)");
    }
    {
        const Sock none;
        EXPECT_EQ(ExceptionText([&] { (void)none.RecvUntilTerminator('\n', 1000ms, interrupt, 100); }),
                  "recv(): " + std::string{std::strerror(EBADF)} + " (" + std::to_string(EBADF) + ")");
    }
}

TEST_F(SockPairTest, IsConnectedStates)
{
    std::string err;
    EXPECT_FALSE(Sock{}.IsConnected(err));
    EXPECT_EQ(err, "not connected");

    auto [a, b] = MakePair();
    err.clear();
    EXPECT_TRUE(b->IsConnected(err)); // nothing yet: the peek would block
    EXPECT_EQ(err, "");
    SendAll(*a, "x");
    EXPECT_TRUE(b->IsConnected(err));
    a.reset();
    EXPECT_TRUE(b->IsConnected(err)); // the peer is gone but a byte still waits
    EXPECT_EQ(RecvNow(*b), "x");
    EXPECT_FALSE(b->IsConnected(err));
    EXPECT_EQ(err, "closed");
}

TEST_F(SockPairTest, IsConnectedReportsSocketError)
{
    // A reset TCP connection on loopback: the peek fails with the connection-reset error.
    const Sock listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(listener.Bind(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listener.Listen(1), 0);
    socklen_t len{sizeof(addr)};
    ASSERT_EQ(listener.GetSockName(reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const Sock client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_EQ(client.Connect(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    auto server{listener.Accept(nullptr, nullptr)};
    ASSERT_TRUE(server);
    const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
    ASSERT_EQ(server->SetSockOpt(SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close)), 0);
    server.reset();
    Sock::Event occurred{0};
    ASSERT_TRUE(client.Wait(1000ms, Sock::RECV, &occurred));
    std::string err;
    EXPECT_FALSE(client.IsConnected(err));
    EXPECT_EQ(err, std::string{std::strerror(ECONNRESET)} + " (" + std::to_string(ECONNRESET) + ")");
}

TEST_F(SockPairTest, MovedSocketIsOwnedOnce)
{
    auto [a, b] = MakePair();
    Sock moved{std::move(*a)};
    std::string err;
    EXPECT_FALSE(a->IsConnected(err));
    EXPECT_EQ(err, "not connected");
    EXPECT_TRUE(moved.IsConnected(err));
    EXPECT_TRUE(moved.SetNonBlocking());
    SendAll(moved, "m");
    EXPECT_EQ(RecvNow(*b), "m");
}

} // namespace
