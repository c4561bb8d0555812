// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <torcontrol.h>

#include <chainparams.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <net.h>
#include <netaddress.h>
#include <netbase.h>
#include <sync.h>
#include <test/util/chainselect.h>
#include <test/util/fake_tor.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <event2/event.h>
#include <event2/thread.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Polls pred every 5 ms until it holds or the limit has passed. The predicate is tried before the
// clock is read, so even a zero limit evaluates it once and a condition that already holds returns
// true. It runs on the calling thread while other threads change what it looks at, so it has to go
// through locked accessors.
bool TorTestWaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds{10})
{
    const auto deadline{std::chrono::steady_clock::now() + limit};
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    return true;
}

/** A port on 127.0.0.1 that nobody listens on. */
uint16_t TorTestDeadPort()
{
    // With sin_port left at zero the kernel picks a free port at bind, and getsockname reads it
    // back. The socket is closed without ever listening, so a later connection to that port is
    // refused rather than left hanging.
    const int fd{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len{sizeof(addr)};
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------------------------
// Reply parsing

struct TorMappingCase {
    // One row of the table below. An empty expected map stands both for input that yields no pairs
    // and for input that is rejected as a whole.
    std::string input;
    std::map<std::string, std::string> expected;
};

TEST(TorReplyParse, SplitsTheFirstWord)
{
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(SplitTorReplyLine("AUTHCHALLENGE SERVERHASH=AB"), (Pair{"AUTHCHALLENGE", "SERVERHASH=AB"}));
    EXPECT_EQ(SplitTorReplyLine("AUTH METHODS=NULL"), (Pair{"AUTH", "METHODS=NULL"}));
    // Without a space the whole line is the first part and the second is empty, while a leading
    // space, as in the next check, gives an empty first part.
    EXPECT_EQ(SplitTorReplyLine("VERSION"), (Pair{"VERSION", ""}));
    EXPECT_EQ(SplitTorReplyLine(" x"), (Pair{"", "x"}));
    // Just the first space separates, so the later ones stay in the second part.
    EXPECT_EQ(SplitTorReplyLine("A B C"), (Pair{"A", "B C"}));
}

TEST(TorReplyParse, MappingFollowsTheQuotedStringRules)
{
    // A key without "=" at the end of the input discards even the pairs before it ("A=1 B" gives
    // nothing), whereas a second space ends the parse and keeps them. Octal escapes take a third
    // digit only if the first is 0 to 3: \477 is \47 (39, an apostrophe) followed by "7", and
    // \1234 is \123 (83, "S") followed by "4". A quote that is never closed rejects the input, and
    // a repeated key keeps its last value.
    const std::vector<TorMappingCase> cases{
        {"A=1 B=2", {{"A", "1"}, {"B", "2"}}},
        {"A=1 B", {}},
        {"A=1  B=2", {{"A", "1"}}},
        {"A=", {{"A", ""}}},
        {"A=a=b", {{"A", "a=b"}}},
        {R"(A="x\"y")", {{"A", "x\"y"}}},
        {R"(A="\101")", {{"A", "A"}}},
        {R"(A="\477")", {{"A", "'7"}}},
        {R"(A="\1234")", {{"A", "S4"}}},
        {R"(A="\0")", {{"A", std::string(1, '\0')}}},
        {R"(A="\n\t\r")", {{"A", "\n\t\r"}}},
        {R"(A="\\" B=2)", {{"A", "\\"}, {"B", "2"}}},
        {R"(A="a b" C=3)", {{"A", "a b"}, {"C", "3"}}},
        {R"(A="\q")", {{"A", "q"}}},
        {R"(A="unfinished)", {}},
        {R"(A="ends in escape\")", {}},
        {"A=1 A=2", {{"A", "2"}}},
        {"NOEQUALS", {}},
        {"", {}},
        {R"(COOKIEFILE="/home/x/.tor/control_auth_cookie" METHODS=COOKIE,SAFECOOKIE)",
         {{"COOKIEFILE", "/home/x/.tor/control_auth_cookie"}, {"METHODS", "COOKIE,SAFECOOKIE"}}},
        {"SERVERHASH=AB SERVERNONCE=CD", {{"SERVERHASH", "AB"}, {"SERVERNONCE", "CD"}}},
    };
    for (const TorMappingCase& c : cases) {
        EXPECT_EQ(ParseTorReplyMapping(c.input), c.expected) << c.input;
    }
}

TEST(TorReplyParse, SafeCookieHashes)
{
    // HMAC-SHA256 values computed with Python's hmac module.
    std::vector<uint8_t> cookie(32), client_nonce(32), server_nonce(32);
    // The three inputs get separate byte ranges, 0 to 31, 32 to 63 and 64 to 95, so mixing up the
    // order of cookie and nonces would change the digest and be noticed.
    for (int i = 0; i < 32; ++i) {
        cookie[i] = uint8_t(i);
        client_nonce[i] = uint8_t(32 + i);
        server_nonce[i] = uint8_t(64 + i);
    }
    EXPECT_EQ(HexStr(ComputeResponse(SAFECOOKIE_SERVER_KEY, cookie, client_nonce, server_nonce)),
              "3c8780ab52365c0d080750447e5f64dabc00428c6c434579c2043e18c1f85389");
    // The same inputs under the other key have to give a different digest: one proves the server's
    // knowledge of the cookie, the other the client's, and neither can stand in for the other.
    EXPECT_EQ(HexStr(ComputeResponse(SAFECOOKIE_CLIENT_KEY, cookie, client_nonce, server_nonce)),
              "b47642df2d5abb84f69e6d02d41bed6b44aee33e69562528a82166fc98bc0b1e");
    EXPECT_EQ(DefaultOnionServiceTarget(8333).ToStringWithPort(), "127.0.0.1:8333");
}

// ---------------------------------------------------------------------------------------------
// Control connection against a scripted server

/** An event loop on its own thread; closures run on it through Run. */
class TorConnLoop
{
public:
    TorConnLoop()
    {
        // Has to come before event_base_new, because libevent gives a base its locks and its
        // cross-thread wake-up only if threading support is already on. Run adds events from the
        // test's thread while the loop thread is waiting.
        evthread_use_pthreads();
        m_base = event_base_new();
        // EVLOOP_NO_EXIT_ON_EMPTY keeps the loop alive while no event is registered. Otherwise it
        // could return before the first Run, which would then wait forever.
        m_thread = std::thread([this] { event_base_loop(m_base, EVLOOP_NO_EXIT_ON_EMPTY); });
    }
    ~TorConnLoop()
    {
        // The break is requested on the loop itself, after which the thread can be joined. The
        // connection goes next, when no callback can be running any more, and the base last,
        // because the connection was built on it.
        Run([this] { event_base_loopbreak(m_base); });
        m_thread.join();
        conn.reset();
        event_base_free(m_base);
    }
    TorConnLoop(const TorConnLoop&) = delete;
    TorConnLoop& operator=(const TorConnLoop&) = delete;

    // Blocks until fn has finished on the loop thread, which is why callers may capture their
    // locals by reference. It must not be called from a callback on the loop: the loop would wait
    // for a job that only it can run.
    void Run(std::function<void()> fn)
    {
        auto job{std::make_unique<std::pair<std::function<void()>, std::promise<void>>>(std::move(fn), std::promise<void>{})};
        // The future is taken before the job is scheduled, since the callback may have run and
        // freed the job by the time event_base_once returns.
        std::future<void> done{job->second.get_future()};
        // A one-shot timer without a time-out value fires at the loop's next turn. The job travels
        // as a raw pointer, because libevent passes on nothing but a void*.
        event_base_once(
            m_base, -1, EV_TIMEOUT,
            [](evutil_socket_t, short, void* arg) {
                // Takes back the ownership that release() gave up, so the job is freed on the loop
                // thread once the callback ends.
                std::unique_ptr<std::pair<std::function<void()>, std::promise<void>>> j{
                    static_cast<std::pair<std::function<void()>, std::promise<void>>*>(arg)};
                j->first();
                // Fulfilled after the closure has returned, so what the closure wrote is visible
                // to the thread waiting in Run.
                j->second.set_value();
            },
            job.release(), nullptr);
        done.wait();
    }

    event_base* Base() const { return m_base; }

    /** Lives on the loop; destroyed after it stops. */
    std::unique_ptr<TorControlConnection> conn;

private:
    // Made in the constructor and freed at the end of the destructor; the loop thread and the
    // connection both use it in between.
    event_base* m_base;
    std::thread m_thread;
};

/** What the connection's callbacks saw. */
struct TorConnRecord {
    struct Delivered {
        std::string tag;
        TorControlReply reply;
    };
    // Guards the counters and replies below, which the callbacks change on the loop thread while
    // the test's thread reads them. It is mutable so that the const accessors can lock it.
    mutable StdMutex mutex;
    int connected{0};
    int disconnected{0};
    std::vector<Delivered> replies;

    int Connected() const { std::lock_guard l{mutex}; return connected; }
    int Disconnected() const { std::lock_guard l{mutex}; return disconnected; }
    size_t ReplyCount() const { std::lock_guard l{mutex}; return replies.size(); }
    // Returns a copy, so the caller holds no reference into a vector that may grow once the lock
    // is gone. An index beyond the recorded replies throws.
    Delivered Reply(size_t i) const { std::lock_guard l{mutex}; return replies.at(i); }
    // Lets a test that loops over cases compare with absolute counts again, such as one reply or
    // zero disconnections, in each round.
    void Reset()
    {
        std::lock_guard l{mutex};
        connected = disconnected = 0;
        replies.clear();
    }
};

/** A listening socket on 127.0.0.1 scripted by the test, one accepted connection at a time. */
class TorConnTestServer
{
public:
    TorConnTestServer()
    {
        // Bound to port zero like the helper above, but this socket stays open and listens. The
        // kernel completes incoming connections into the backlog, so a client can connect before
        // Accept is called.
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        socklen_t len{sizeof(addr)};
        EXPECT_EQ(::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        EXPECT_EQ(::listen(m_listen, 4), 0);
        m_port = ntohs(addr.sin_port);
    }
    ~TorConnTestServer()
    {
        CloseClient();
        ::close(m_listen);
    }
    TorConnTestServer(const TorConnTestServer&) = delete;
    TorConnTestServer& operator=(const TorConnTestServer&) = delete;

    std::string Target() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Drops the earlier client first, so there is one conversation at a time. False means that
    // nobody connected within ten seconds or that accept failed.
    bool Accept()
    {
        CloseClient();
        pollfd pfd{m_listen, POLLIN, 0};
        if (::poll(&pfd, 1, 10000) != 1) return false;
        m_client = ::accept(m_listen, nullptr, nullptr);
        // Bytes left over from the previous connection must not be read as lines of the new one.
        m_buffer.clear();
        return m_client >= 0;
    }
    void CloseClient()
    {
        // The -1 marks that no client is open, which makes a second call do nothing. To the node
        // this close looks like the end of the stream.
        if (m_client >= 0) ::close(m_client);
        m_client = -1;
    }
    void Send(const std::string& data)
    {
        size_t sent{0};
        while (sent < data.size()) {
            // send may take just part of a large buffer, hence the loop. MSG_NOSIGNAL turns a
            // write to a closed connection into an error instead of a SIGPIPE that would end the
            // test process; the line and reply limit tests can get here, as the node may hang up
            // in the middle of their data.
            const ssize_t n{::send(m_client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL)};
            if (n <= 0) return; // the node hung up
            sent += size_t(n);
        }
    }
    /** The next line the node sent, without its CRLF; empty after a time-out. */
    std::string ReadLine()
    {
        while (true) {
            // One recv can bring several lines or half of one, so lines are cut from m_buffer and
            // the rest is kept. If "FIRST\r\nSECOND\r\n" arrives at once, this call returns
            // "FIRST", erases 5 + 2 bytes, and the next call finds "SECOND" without touching the
            // socket.
            const size_t eol{m_buffer.find("\r\n")};
            if (eol != std::string::npos) {
                std::string line{m_buffer.substr(0, eol)};
                m_buffer.erase(0, eol + 2);
                return line;
            }
            pollfd pfd{m_client, POLLIN, 0};
            if (::poll(&pfd, 1, 10000) != 1) return {};
            char buf[4096];
            const ssize_t n{::recv(m_client, buf, sizeof(buf), 0)};
            // A hang-up or an error also gives an empty line, so the caller cannot tell it from a
            // time-out.
            if (n <= 0) return {};
            m_buffer.append(buf, size_t(n));
        }
    }

private:
    int m_listen{-1};
    int m_client{-1};
    uint16_t m_port{0};
    std::string m_buffer;
};

class TorControlConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Several tests look for Tor log messages in the capture, so the category is switched on
        // before the connection exists.
        GetLogger().EnableCategory(VLog::TOR);
        // The connection is created on the loop thread, where its callbacks will run too.
        loop.Run([this] { loop.conn = std::make_unique<TorControlConnection>(loop.Base()); });
    }

    /** Connects and waits until both ends have the connection. */
    void ConnectBoth()
    {
        bool started{false};
        // The count may already be above zero when a test reconnects: with one earlier connection,
        // the wait below is for two.
        const int before{rec.Connected()};
        loop.Run([&] {
            started = loop.conn->Connect(
                server.Target(),
                [this](TorControlConnection&) { std::lock_guard l{rec.mutex}; ++rec.connected; },
                [this](TorControlConnection&) { std::lock_guard l{rec.mutex}; ++rec.disconnected; });
        });
        ASSERT_TRUE(started);
        // The order matters: Connect merely starts the attempt, the server then takes it from its
        // backlog, and only after that is the node's own callback awaited. Once this returns, both
        // directions can be used.
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(TorTestWaitFor([&] { return rec.Connected() == before + 1; }));
    }

    /** Sends a command from the loop; its reply is recorded under the tag. */
    bool Command(const std::string& cmd, const std::string& tag)
    {
        // Says whether the connection took the command, not whether an answer came.
        bool ok{false};
        loop.Run([&] {
            // The tag is captured by value because the handler runs long after this method has
            // returned, whereas ok and cmd are needed only while Run blocks.
            ok = loop.conn->Command(cmd, [this, tag](TorControlConnection&, const TorControlReply& r) {
                std::lock_guard l{rec.mutex};
                rec.replies.push_back({tag, r});
            });
        });
        return ok;
    }

    // Declared before the loop on purpose. Members are destroyed in reverse order, so the loop
    // thread stops and the connection goes while the record, the server and the log, which
    // callbacks still use, are alive.
    TorConnRecord rec;
    TorConnTestServer server;
    LogCapture log;
    TorConnLoop loop;
};

TEST_F(TorControlConnectionTest, MultiLineRepliesGoToHandlersInOrder)
{
    ConnectBoth();
    ASSERT_TRUE(Command("FIRST", "first"));
    ASSERT_TRUE(Command("SECOND", "second"));
    EXPECT_EQ(server.ReadLine(), "FIRST");
    EXPECT_EQ(server.ReadLine(), "SECOND");

    // The fourth character decides: "-" and "+" announce more lines and a space ends the reply.
    // The three lines therefore reach one handler as a single reply, and the handler queued first
    // gets it.
    server.Send("250-A\r\n250+B\r\n250 OK\r\n");
    ASSERT_TRUE(TorTestWaitFor([&] { return rec.ReplyCount() == 1; }));
    EXPECT_EQ(rec.Reply(0).tag, "first");
    EXPECT_EQ(rec.Reply(0).reply.m_status, 250);
    EXPECT_EQ(rec.Reply(0).reply.m_lines, (std::vector<std::string>{"A", "B", "OK"}));

    // An event calls no handler; a line too short to read is skipped; a "+" data block's lines go
    // through the same steps; "25x" is no number.
    server.Send("650 CIRC 1 BUILT\r\nab\r\n25x+data\r\nline\r\n.\r\n25x done\r\n");
    ASSERT_TRUE(TorTestWaitFor([&] { return rec.ReplyCount() == 2; }));
    EXPECT_EQ(rec.Reply(1).tag, "second");
    // The status is zero because "25x" does not parse as a number, yet the reply is still
    // delivered to the waiting handler.
    EXPECT_EQ(rec.Reply(1).reply.m_status, 0);
    // The first four characters are cut from each line, which leaves nothing of "line" and makes
    // it an empty entry. Its fourth character is not a space, so it does not end the reply. "ab"
    // and "." are too short and leave no trace.
    EXPECT_EQ(rec.Reply(1).reply.m_lines, (std::vector<std::string>{"data", "", "done"}));

    // With no handler waiting a final reply is only logged.
    server.Send("251 stray\r\n");
    ASSERT_TRUE(TorTestWaitFor([&] { return log.Contains("Received unexpected sync reply 251"); }));
    // The stray reply reached neither of the used-up handlers, and the connection stayed open.
    EXPECT_EQ(rec.ReplyCount(), 2u);
    EXPECT_EQ(rec.Disconnected(), 0);
}

TEST_F(TorControlConnectionTest, HandlerMayQueueACommand)
{
    ConnectBoth();
    bool ok{false};
    loop.Run([&] {
        // The inner command is given straight to the connection, because this handler already runs
        // on the loop thread, where Run would block itself.
        ok = loop.conn->Command("OUTER", [this](TorControlConnection& c, const TorControlReply& r) {
            {
                // The lock is held for the record alone and released before the connection is
                // called again.
                std::lock_guard l{rec.mutex};
                rec.replies.push_back({"outer", r});
            }
            (void)c.Command("INNER", [this](TorControlConnection&, const TorControlReply& r2) {
                std::lock_guard l{rec.mutex};
                rec.replies.push_back({"inner", r2});
            });
        });
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(server.ReadLine(), "OUTER");
    server.Send("250 one\r\n");
    EXPECT_EQ(server.ReadLine(), "INNER");
    server.Send("250 two\r\n");
    ASSERT_TRUE(TorTestWaitFor([&] { return rec.ReplyCount() == 2; }));
    EXPECT_EQ(rec.Reply(0).tag, "outer");
    // A handler queued during a reply must wait for the next one. Were it run for the reply being
    // delivered, it would have recorded "one" instead of "two".
    EXPECT_EQ(rec.Reply(1).tag, "inner");
    EXPECT_EQ(rec.Reply(1).reply.m_lines, std::vector<std::string>{"two"});
}

TEST_F(TorControlConnectionTest, LineLengthLimits)
{
    struct Case {
        size_t length;
        bool terminated;
        bool disconnects;
    };
    // Lengths without the terminator; the line starts "250 " so that, when whole, it ends a reply.
    for (const Case& c : {Case{99'999, true, false}, Case{100'000, true, true}, Case{99'998, false, false},
                          Case{99'999, false, true}}) {
        SCOPED_TRACE(testing::Message() << c.length << (c.terminated ? " terminated" : " unfinished"));
        // Each case starts from zero counts, since the checks below compare with exact numbers and
        // the earlier cases have already connected and disconnected.
        rec.Reset();
        ConnectBoth();
        ASSERT_TRUE(Command("GETINFO", "long"));
        EXPECT_EQ(server.ReadLine(), "GETINFO");
        // The four characters of "250 " count towards the length, so 99,999 means 99,995 times
        // "x". A terminated line passes at 99,999 and fails at 100,000; an unfinished one may wait
        // at 99,998 and already fails at 99,999.
        std::string line{"250 " + std::string(c.length - 4, 'x')};
        server.Send(c.terminated ? line + "\r\n" : line);
        if (c.disconnects) {
            ASSERT_TRUE(TorTestWaitFor([&] { return rec.Disconnected() == 1; }));
            EXPECT_EQ(rec.ReplyCount(), 0u);
            EXPECT_TRUE(log.Contains("tor: Disconnecting because MAX_LINE_LENGTH exceeded"));
            // The handler stays queued for the next connection.
            ConnectBoth();
            server.Send("250 after\r\n");
            ASSERT_TRUE(TorTestWaitFor([&] { return rec.ReplyCount() == 1; }));
            // Just the new line is in the reply: nothing of the overlong line was carried over to
            // the new connection.
            EXPECT_EQ(rec.Reply(0).reply.m_lines, std::vector<std::string>{"after"});
        } else {
            if (!c.terminated) {
                // That nothing happens cannot be waited for, so the test pauses and then looks.
                // The line end sent afterwards completes the reply, which shows that the
                // unfinished part was kept in the meantime.
                std::this_thread::sleep_for(std::chrono::milliseconds{200});
                EXPECT_EQ(rec.Disconnected(), 0);
                server.Send("\r\n");
            }
            ASSERT_TRUE(TorTestWaitFor([&] { return rec.ReplyCount() == 1; }));
            EXPECT_EQ(rec.Reply(0).reply.m_lines.at(0).size(), c.length - 4);
            EXPECT_EQ(rec.Disconnected(), 0);
        }
        // Closes this round's connection so that the next ConnectBoth starts afresh.
        loop.Run([this] { loop.conn->Close(); });
    }
}

TEST_F(TorControlConnectionTest, ReplyLineLimit)
{
    for (const size_t lines : {size_t{1000}, size_t{1001}}) {
        SCOPED_TRACE(lines);
        rec.Reset();
        ConnectBoth();
        ASSERT_TRUE(Command("GETCONF", "many"));
        EXPECT_EQ(server.ReadLine(), "GETCONF");
        std::string reply;
        // Adds one continuation line fewer than wanted, as the final "250 OK" counts too: 999 + 1
        // gives 1000, which is accepted, and 1000 + 1 gives 1001, which is not.
        for (size_t i = 0; i + 1 < lines; ++i) reply += "250-x\r\n";
        reply += "250 OK\r\n";
        server.Send(reply);
        if (lines == 1000) {
            ASSERT_TRUE(TorTestWaitFor([&] { return rec.ReplyCount() == 1; }));
            EXPECT_EQ(rec.Reply(0).reply.m_lines.size(), 1000u);
            EXPECT_EQ(rec.Disconnected(), 0);
        } else {
            ASSERT_TRUE(TorTestWaitFor([&] { return rec.Disconnected() == 1; }));
            // The lines collected before the limit are not handed over as a partial reply.
            EXPECT_EQ(rec.ReplyCount(), 0u);
            EXPECT_TRUE(log.Contains("Control port reply exceeded 1000 lines, disconnecting"));
        }
        loop.Run([this] { loop.conn->Close(); });
    }
}

TEST_F(TorControlConnectionTest, HandlersOutliveAReconnection)
{
    // Nothing to send on before a connection.
    EXPECT_FALSE(Command("EARLY", "early"));

    ConnectBoth();
    ASSERT_TRUE(Command("UNANSWERED", "unanswered"));
    EXPECT_EQ(server.ReadLine(), "UNANSWERED");
    server.CloseClient();
    ASSERT_TRUE(TorTestWaitFor([&] { return rec.Disconnected() == 1; }));
    EXPECT_TRUE(log.Contains("End of stream"));

    // Lost: refused, and nothing queued.
    EXPECT_FALSE(Command("LATE", "late"));
    // A line end would split the command in two.
    ConnectBoth();
    // A refused command must leave no handler behind either. A bare line feed is enough for the
    // refusal, as the next check shows.
    EXPECT_FALSE(Command("A\r\nB", "split"));
    EXPECT_FALSE(Command("A\nB", "split"));
    ASSERT_TRUE(Command("NEXT", "next"));
    EXPECT_EQ(server.ReadLine(), "NEXT");

    // The first reply on the new connection goes to the handler that was queued before the loss,
    // the second to "next". This order also shows that none of the refused commands left a handler
    // in between.
    server.Send("250 for the first\r\n250 for the second\r\n");
    ASSERT_TRUE(TorTestWaitFor([&] { return rec.ReplyCount() == 2; }));
    EXPECT_EQ(rec.Reply(0).tag, "unanswered");
    EXPECT_EQ(rec.Reply(0).reply.m_lines, std::vector<std::string>{"for the first"});
    EXPECT_EQ(rec.Reply(1).tag, "next");
}

TEST_F(TorControlConnectionTest, ConnectFailures)
{
    // Refused: reported later through the disconnected callback.
    bool started{false};
    const std::string dead{"127.0.0.1:" + std::to_string(TorTestDeadPort())};
    loop.Run([&] {
        started = loop.conn->Connect(
            dead, [this](TorControlConnection&) { std::lock_guard l{rec.mutex}; ++rec.connected; },
            [this](TorControlConnection&) { std::lock_guard l{rec.mutex}; ++rec.disconnected; });
    });
    // Connect reports that the attempt has started; the refusal arrives later on the loop. That is
    // why true is expected here although nobody listens.
    ASSERT_TRUE(started);
    ASSERT_TRUE(TorTestWaitFor([&] { return rec.Disconnected() == 1; }));
    EXPECT_EQ(rec.Connected(), 0);

    // Unresolvable: false at once, no callback.
    const DnsLookupFunction saved{g_dns_lookup_function};
    g_dns_lookup_function = [](const std::string&, bool) { return std::vector<CNetAddr>{}; };
    loop.Run([&] {
        started = loop.conn->Connect("nowhere.invalid", [](TorControlConnection&) {}, [](TorControlConnection&) {});
    });
    g_dns_lookup_function = saved;
    EXPECT_FALSE(started);
    EXPECT_TRUE(log.Contains("tor: Failed to look up control center nowhere.invalid"));
}

// ---------------------------------------------------------------------------------------------
// Controller against the fake Tor

class TorControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The order counts: the data directory is forced first, then the cached path is dropped,
        // and after that the path is asked for and created. With a stale cache the key file would
        // land in whatever directory was used before.
        settings.Force("-datadir", fs::PathToString(dir.path()));
        g_args_manager.ResetPathCache();
        fs::create_directories(g_args_manager.DataDirPath(true));
        GetLogger().EnableCategory(VLog::TOR);
        ClearOnionState();
    }
    void TearDown() override
    {
        // The controller is stopped before the settings and the data directory path change beneath
        // it. Both calls do no harm if the test has already stopped it, so a test that fails
        // halfway is cleaned up as well.
        InterruptTorControl();
        StopTorControl();
        settings.Clear();
        g_args_manager.ResetPathCache();
        // One launcher test shortens this global, and the tests after it need the usual limit
        // back.
        g_tor_launch_timeout = std::chrono::seconds{60};
        ClearOnionState();
    }
    static void ClearOnionState()
    {
        // The address book and the reachable networks are process-wide and outlast a controller.
        // Leftovers from one test or case would make the next one see a published service before
        // it has one.
        for (const auto& [addr, info] : GetLocalAddressBook()) {
            if (addr.IsOnion()) RemoveLocal(CService{addr, info.m_port});
        }
        g_reachable_networks.Remove(NET_ONION);
    }

    void Start() { StartTorControl(DefaultOnionServiceTarget(TARGET_PORT)); }
    void Restart()
    {
        // The interrupt goes first so that the stop does not wait for a controller that is still
        // busy. The settings and the key file are left alone, so the new controller finds the
        // stored key.
        InterruptTorControl();
        StopTorControl();
        Start();
    }

    // The first onion address in the local address book, or nothing. Tests wait for it as the sign
    // that the whole dialogue has succeeded, since advertising is its last step.
    static std::optional<CService> PublishedOnion()
    {
        for (const auto& [addr, info] : GetLocalAddressBook()) {
            if (addr.IsOnion()) return CService{addr, info.m_port};
        }
        return std::nullopt;
    }
    static std::string ExpectedAddOnion(const std::string& key, bool pow = true)
    {
        return strprintf("ADD_ONION %s%s Port=%i,127.0.0.1:%i", key, pow ? " PoWDefensesEnabled=1" : "",
                         Params().DefaultP2PPort(), TARGET_PORT);
    }
    fs::path KeyFile() const { return g_args_manager.DataDirPath(true) / "onion_v3_private_key"; }

    static constexpr uint16_t TARGET_PORT{39877};
    TempDir dir{"tw_torcontrol"};
    SelectedChain chain{ChainType::REGTEST};
    ForcedSettings settings;
    LogCapture log;
};

/** The key the fake made for a new service. */
std::string TorTestMadeKey(const fs::path& log)
{
    for (const std::string& line : FakeTorLogLines(log)) {
        if (!line.starts_with("ONION ")) continue;
        // The line has the form "ONION id key", and position 6 is where the id starts, so the
        // search finds the space after it. For "ONION abc K" that is position 9, and the key
        // starts at 10. The first such line counts; without one the result is empty.
        const size_t sp{line.find(' ', 6)};
        return line.substr(sp + 1);
    }
    return {};
}

TEST_F(TorControllerTest, SafeCookieServiceAndRestartWithTheStoredKey)
{
    FakeTorControl tor{{"--methods", "COOKIE,SAFECOOKIE"}};
    settings.Force("-torcontrol", tor.Target());
    // With zero here the controller launches nothing and talks just to the given control port.
    settings.Force("-torexecute", "0");
    Start();
    ASSERT_TRUE(TorTestWaitFor([] { return PublishedOnion().has_value(); }));

    const std::vector<std::string> requests{tor.Requests()};
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0], "PROTOCOLINFO 1");
    EXPECT_TRUE(requests[1].starts_with("AUTHCHALLENGE SAFECOOKIE "));
    // The fixed text up to and including the second space has 25 characters, and the 32-byte
    // client nonce follows as 64 hex digits.
    EXPECT_EQ(requests[1].size(), 25u + 64u);
    EXPECT_TRUE(requests[2].starts_with("AUTHENTICATE "));
    EXPECT_EQ(requests[3], "GETINFO net/listeners/socks");
    EXPECT_EQ(requests[4], ExpectedAddOnion("NEW:ED25519-V3"));
    EXPECT_TRUE(tor.WaitForLine("AUTH 0 SAFECOOKIE"));

    // The key as the fake returned it, byte for byte, readable by us alone.
    const std::string key{TorTestMadeKey(tor.LogPath())};
    ASSERT_FALSE(key.empty());
    const auto [read_ok, stored] = ReadFileBytes(KeyFile());
    ASSERT_TRUE(read_ok);
    EXPECT_EQ(stored, key);
    struct stat st;
    ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
    // The mask leaves the permission bits alone: read and write for the owner, nothing for the
    // group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Onion proxy on the listener the fake named, onion reachable, address advertised.
    Proxy proxy;
    ASSERT_TRUE(GetProxy(NET_ONION, proxy));
    EXPECT_EQ(proxy.ToString(), "127.0.0.1:9050");
    EXPECT_TRUE(proxy.randomize_credentials);
    EXPECT_TRUE(g_reachable_networks.Contains(NET_ONION));
    EXPECT_EQ(PublishedOnion()->GetPort(), Params().DefaultP2PPort());
    EXPECT_TRUE(log.Contains("Got tor service ID "));

    // After a restart the same key is sent, and the same address comes back.
    const CService first{*PublishedOnion()};
    Restart();
    // The same fake keeps counting across the restart, so the second dialogue of five requests
    // brings the total to ten.
    ASSERT_TRUE(TorTestWaitFor([&] { return tor.Requests().size() == 10; }));
    EXPECT_EQ(tor.Requests().back(), ExpectedAddOnion(key));
    ASSERT_TRUE(TorTestWaitFor([&] { return PublishedOnion() == first; }));

    // No secret reached the log.
    const std::string text{log.Text()};
    EXPECT_EQ(text.find(key), std::string::npos);
    // Looks for the key without its 11-character prefix "ED25519-V3:" as well, in case the secret
    // part was logged alone.
    EXPECT_EQ(text.find(key.substr(11)), std::string::npos);
    EXPECT_EQ(text.find(HexStr(tor.Cookie())), std::string::npos);
    for (const std::string& r : tor.Requests()) {
        if (r.starts_with("AUTHENTICATE ")) {
            // Skips the 13 characters of "AUTHENTICATE " to search for the bare credential.
            EXPECT_EQ(text.find(r.substr(13)), std::string::npos);
        }
    }
}

TEST_F(TorControllerTest, AuthenticationChoices)
{
    struct Case {
        std::vector<std::string> options;
        std::string password;
        std::string expected_auth; // the request sent after PROTOCOLINFO; empty: none
        std::string warning;
    };
    // NULL is taken when offered and no password is set. A password, once set, allows
    // HASHEDPASSWORD alone, so an offer of NULL is then refused. In the quoted form a quote and a
    // backslash each get a backslash in front: a"b\c is sent as "a\"b\\c". A password with a line
    // break is not sent, as it would split the command.
    const std::vector<Case> cases{
        {{"--methods", "NULL,SAFECOOKIE"}, "", "AUTHENTICATE", ""},
        {{"--methods", "HASHEDPASSWORD"}, "", "",
         "tor: The only supported authentication mechanism left is password, but no password provided with -torpassword"},
        {{"--methods", "NULL"}, "secret", "",
         "tor: Password provided with -torpassword, but HASHEDPASSWORD authentication is not available"},
        {{"--methods", "HASHEDPASSWORD", "--password", R"(a"b\c)"}, R"(a"b\c)", R"(AUTHENTICATE "a\"b\\c")", ""},
        {{"--methods", "HASHEDPASSWORD", "--password", "x"}, "line\nbreak", "", ""},
        {{"--methods", "COOKIE,SAFECOOKIE", "--cookie-len", "31"}, "", "", "is not exactly 32 bytes, as is required by the spec"},
        {{"--methods", "SAFECOOKIE", "--wrong-server-hash"}, "", "AUTHCHALLENGE SAFECOOKIE ", "does not match expected ServerHash"},
        {{"--methods", "COOKIE"}, "", "", "tor: No supported authentication method"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.at(1) + " / " + c.password);
        FakeTorControl tor{c.options};
        settings.Force("-torcontrol", tor.Target());
        settings.Force("-torexecute", "0");
        // Forced even when empty, because the password of the previous case would otherwise still
        // apply.
        settings.Force("-torpassword", c.password);
        Start();
        ASSERT_TRUE(tor.WaitForLine("REQ 0 PROTOCOLINFO 1"));
        if (!c.warning.empty()) {
            ASSERT_TRUE(TorTestWaitFor([&] { return log.Contains(c.warning); }));
        }
        if (!c.expected_auth.empty()) {
            ASSERT_TRUE(TorTestWaitFor([&] { return tor.Requests().size() >= 2; }));
        }
        // Gives an unwanted further request time to arrive before the requests are counted.
        std::this_thread::sleep_for(std::chrono::milliseconds{150});
        const std::vector<std::string> requests{tor.Requests()};
        if (c.expected_auth.empty()) {
            EXPECT_EQ(requests.size(), 1u);
        } else if (c.expected_auth.ends_with(' ')) {
            // The dialogue stops at the bad server hash: nothing derived from the cookie is sent.
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_TRUE(requests[1].starts_with(c.expected_auth));
        } else {
            // More than two is normal here: after a successful authentication the dialogue goes on
            // with its next commands.
            ASSERT_GE(requests.size(), 2u);
            EXPECT_EQ(requests[1], c.expected_auth);
            EXPECT_TRUE(tor.WaitForLine("AUTH 0 "));
        }
        // Idle, not dropped.
        EXPECT_FALSE(tor.WaitForLine("CLOSED", std::chrono::milliseconds{0}));
        if (!c.password.empty()) {
            EXPECT_FALSE(log.Contains(c.password));
        }
        InterruptTorControl();
        StopTorControl();
    }
}

TEST_F(TorControllerTest, SocksListenerAndReachability)
{
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> onlynet;
        std::string proxy;
        bool reachable;
        std::string warning;
    };
    const std::vector<Case> cases{
        {{"--socks", R"("127.0.0.1:9050" "[::1]:9050")"}, {}, "127.0.0.1:9050", true, ""},
        {{"--socks", R"("[::1]:9051" "127.0.0.1:9052")"}, {}, "127.0.0.1:9052", true, ""},
        {{"--socks", R"("10.0.0.1:9050")"}, {}, "10.0.0.1:9050", true, ""},
        {{"--socks", "'10.0.0.2:9999'"}, {"onion"}, "10.0.0.2:9999", true, ""},
        {{"--socks", "none"}, {}, "127.0.0.1:9050", true, "tor: Get SOCKS port command returned nothing"},
        {{"--socks-status", "510"}, {}, "127.0.0.1:9050", true,
         "tor: Get SOCKS port command failed with unrecognized command (You probably should upgrade Tor)"},
        {{"--socks-status", "552"}, {}, "127.0.0.1:9050", true, "tor: Get SOCKS port command failed; error code 552"},
        {{"--socks", R"("10.0.0.3:9050")"}, {"ipv4"}, "10.0.0.3:9050", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.at(1));
        // Reachability set by an earlier case would otherwise hide the result of the last one,
        // which expects none.
        ClearOnionState();
        FakeTorControl tor{c.options};
        settings.Force("-torcontrol", tor.Target());
        settings.Force("-torexecute", "0");
        if (!c.onlynet.empty()) settings.ForceList("-onlynet", c.onlynet);
        Start();
        ASSERT_TRUE(TorTestWaitFor([] { return PublishedOnion().has_value(); }));
        Proxy proxy;
        ASSERT_TRUE(GetProxy(NET_ONION, proxy));
        EXPECT_EQ(proxy.ToString(), c.proxy);
        EXPECT_EQ(g_reachable_networks.Contains(NET_ONION), c.reachable);
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.Contains(c.warning));
        }
        InterruptTorControl();
        StopTorControl();
        // The address is withdrawn with the controller.
        EXPECT_FALSE(PublishedOnion().has_value());
        // Undoes this case's -onlynet, which is not set in every round. Clear drops the forced
        // data directory too, so it is set again at once.
        settings.Clear();
        settings.Force("-datadir", fs::PathToString(dir.path()));
    }

    // With -onion set the daemon is not asked for its listener.
    FakeTorControl tor;
    settings.Force("-torcontrol", tor.Target());
    settings.Force("-torexecute", "0");
    settings.Force("-onion", "127.0.0.1:9999");
    Start();
    ASSERT_TRUE(TorTestWaitFor([] { return PublishedOnion().has_value(); }));
    // A proxy chosen by the user makes the question pointless, so no GETINFO is sent at all.
    for (const std::string& r : tor.Requests()) {
        EXPECT_FALSE(r.starts_with("GETINFO")) << r;
    }
}

TEST_F(TorControllerTest, AddOnionRefusals)
{
    struct Case {
        // The statuses the fake gives to successive ADD_ONION requests: "512,250" refuses the
        // first and accepts the second.
        std::string statuses;
        size_t add_onion_requests;
        bool published;
        std::string message;
    };
    const std::vector<Case> cases{
        {"512,250", 2, true, "ADD_ONION successful (PoW defenses disabled)"},
        {"512,512", 2, false, "tor: Add onion failed; error code 512"},
        {"510", 1, false, "tor: Add onion failed with unrecognized command (You probably need to upgrade Tor)"},
        {"552", 1, false, "tor: Add onion failed; error code 552"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statuses);
        // A key stored by a successful case would be sent in the next one, where a request for a
        // new key is expected.
        fs::remove(KeyFile());
        FakeTorControl tor{{"--add-onion", c.statuses}};
        settings.Force("-torcontrol", tor.Target());
        settings.Force("-torexecute", "0");
        Start();
        ASSERT_TRUE(TorTestWaitFor([&] { return log.Contains(c.message); }));
        std::vector<std::string> add_onion;
        for (const std::string& r : tor.Requests()) {
            if (r.starts_with("ADD_ONION")) add_onion.push_back(r);
        }
        ASSERT_EQ(add_onion.size(), c.add_onion_requests);
        EXPECT_EQ(add_onion[0], ExpectedAddOnion("NEW:ED25519-V3"));
        // Status 512 alone leads to a second attempt, without the proof-of-work option; a second
        // 512 is final. Statuses 510 and 552 end the matter after one request.
        if (c.add_onion_requests == 2) {
            EXPECT_EQ(add_onion[1], ExpectedAddOnion("NEW:ED25519-V3", /*pow=*/false));
            EXPECT_TRUE(log.Contains("ADD_ONION failed with PoW defenses, retrying without"));
        }
        // The address is advertised last, after the success line.
        EXPECT_EQ(TorTestWaitFor([] { return PublishedOnion().has_value(); }, c.published ? std::chrono::seconds{10} : std::chrono::milliseconds{100}), c.published);
        InterruptTorControl();
        StopTorControl();
        ClearOnionState();
    }
}

TEST_F(TorControllerTest, LossWithdrawsTheAddressAndReconnects)
{
    FakeTorControl tor;
    settings.Force("-torcontrol", tor.Target());
    settings.Force("-torexecute", "0");
    Start();
    ASSERT_TRUE(TorTestWaitFor([] { return PublishedOnion().has_value(); }));
    const CService published{*PublishedOnion()};

    tor.DropConnections();
    ASSERT_TRUE(TorTestWaitFor([] { return !PublishedOnion().has_value(); }));
    // The connection had been made, so the delay starts again at one second.
    EXPECT_TRUE(TorTestWaitFor([&] { return log.Contains(strprintf("Not connected to Tor control port %s, retrying in 1.00 s", tor.Target())); }));
    ASSERT_TRUE(TorTestWaitFor([] { return PublishedOnion().has_value(); }));
    // The address comes from the key, and the same key is sent again after the loss, so the
    // service comes back under its old address.
    EXPECT_EQ(*PublishedOnion(), published);
    // Connections are numbered from zero, so this is the second one, and it sends a stored key
    // rather than asking for a new one.
    EXPECT_TRUE(tor.WaitForLine("REQ 1 ADD_ONION ED25519-V3:"));
}

TEST_F(TorControllerTest, RetryDelaysGrow)
{
    const std::string dead{"127.0.0.1:" + std::to_string(TorTestDeadPort())};
    settings.Force("-torcontrol", dead);
    settings.Force("-torexecute", "0");
    Start();
    const std::string prefix{"Not connected to Tor control port " + dead + ", retrying in "};
    // Each delay is 1.5 times the last: 1.00, 1.50, 2.25. The third message appears after the
    // first two delays have passed, about 2.5 seconds in, well inside the limit.
    ASSERT_TRUE(TorTestWaitFor([&] { return log.Contains(prefix + "2.25 s"); }));
    const std::string text{log.Text()};
    const size_t a{text.find(prefix + "1.00 s")}, b{text.find(prefix + "1.50 s")}, c{text.find(prefix + "2.25 s")};
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
    // The third position needs no check of its own, because the wait above has already found its
    // text.
    EXPECT_LT(b, c);
    EXPECT_FALSE(log.Contains("trying to launch"));
}

TEST_F(TorControllerTest, MalformedAndUnreadableKeyFiles)
{
    // A trailing line end is cut; the key is sent as it was.
    ASSERT_TRUE(WriteFileBytes(KeyFile(), "ED25519-V3:abc\r\n"));
    {
        FakeTorControl tor;
        settings.Force("-torcontrol", tor.Target());
        settings.Force("-torexecute", "0");
        Start();
        ASSERT_TRUE(TorTestWaitFor([] { return PublishedOnion().has_value(); }));
        EXPECT_EQ(tor.Requests().back(), ExpectedAddOnion("ED25519-V3:abc"));
        // The file itself has also lost its line end, so what is stored and what is sent agree.
        EXPECT_EQ(ReadFileBytes(KeyFile()).second, "ED25519-V3:abc");
        Restart();
        ASSERT_TRUE(tor.WaitForLine("REQ 1 ADD_ONION"));
        InterruptTorControl();
        StopTorControl();
    }
    // A key that would still split the command is not used, and is replaced by the new one.
    ASSERT_TRUE(WriteFileBytes(KeyFile(), "ED25519-V3:abc\nADD_ONION x"));
    {
        FakeTorControl tor;
        settings.Force("-torcontrol", tor.Target());
        Start();
        ASSERT_TRUE(TorTestWaitFor([] { return PublishedOnion().has_value(); }));
        EXPECT_TRUE(log.Contains("tor: Ignoring malformed service private key in " + fs::PathToString(KeyFile())));
        EXPECT_EQ(tor.Requests().back(), ExpectedAddOnion("NEW:ED25519-V3"));
        // The new key has taken the malformed one's place in the file, so a later start will use
        // it.
        EXPECT_EQ(ReadFileBytes(KeyFile()).second, TorTestMadeKey(tor.LogPath()));
        InterruptTorControl();
        StopTorControl();
    }
    // A key file that exists but cannot be read is never replaced.
    if (::geteuid() != 0) {
        ASSERT_TRUE(WriteFileBytes(KeyFile(), "ED25519-V3:kept"));
        fs::permissions(KeyFile(), fs::perms::none);
    } else {
        // Root reads any file it may open; a link to memory that cannot be read at offset 0 stands
        // in for it (a replacement would put a regular file in the link's place).
        fs::remove(KeyFile());
        fs::create_symlink("/proc/self/mem", KeyFile());
        ASSERT_FALSE(ReadFileBytes(KeyFile()).first);
    }
    {
        FakeTorControl tor;
        settings.Force("-torcontrol", tor.Target());
        Start();
        // The service still comes up, with a key that could not be saved. Losing the key file's
        // content would be worse, as the old address depends on it.
        ASSERT_TRUE(TorTestWaitFor([] { return PublishedOnion().has_value(); }));
        EXPECT_TRUE(log.Contains("tor: Error writing service private key to " + fs::PathToString(KeyFile())));
        InterruptTorControl();
        StopTorControl();
    }
    if (::geteuid() != 0) {
        // Access is given back first, as the test could not read the file otherwise.
        fs::permissions(KeyFile(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(ReadFileBytes(KeyFile()).second, "ED25519-V3:kept");
    } else {
        EXPECT_TRUE(fs::is_symlink(KeyFile()));
    }
}

TEST_F(TorControllerTest, StartAndStopOrder)
{
    // Neither does anything before a start.
    InterruptTorControl();
    StopTorControl();
    EXPECT_FALSE(log.Contains("tor: Thread interrupt"));

    // An unresolvable control target: a warning, and nothing follows, not even a launch.
    const DnsLookupFunction saved{g_dns_lookup_function};
    g_dns_lookup_function = [](const std::string&, bool) { return std::vector<CNetAddr>{}; };
    settings.Force("-torcontrol", "nowhere.invalid");
    // A launch command that works is configured on purpose: the later check that nothing was
    // launched would mean little without one.
    settings.Force("-torexecute", FakeTorPython() + " " + FakeTorScript());
    Start();
    ASSERT_TRUE(TorTestWaitFor([&] { return log.Contains("tor: Initiating connection to Tor control port nowhere.invalid failed"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    InterruptTorControl();
    InterruptTorControl();
    StopTorControl();
    StopTorControl();
    // Put back after the stop, when no controller thread can still be calling the replacement.
    g_dns_lookup_function = saved;
    EXPECT_FALSE(log.Contains("trying to launch"));
    const std::string text{log.Text()};
    // The first and the last occurrence are the same, so the second interrupt logged nothing more.
    EXPECT_EQ(text.find("tor: Thread interrupt"), text.rfind("tor: Thread interrupt"));

    // An interrupt right after the start, while the first attempt is under way.
    FakeTorControl tor;
    settings.Force("-torcontrol", tor.Target());
    Start();
    InterruptTorControl();
    StopTorControl();
    EXPECT_FALSE(PublishedOnion().has_value());
}

// ---------------------------------------------------------------------------------------------
// Launcher

/** Whether the child ended by SIGKILL within the limit (it is reaped). */
bool TorTestKilled(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds{5})
{
    const auto deadline{std::chrono::steady_clock::now() + limit};
    while (true) {
        int status{0};
        // With WNOHANG the result is 0 while the child runs, its pid once it has ended, and
        // negative if there is no such child left to wait for. The call reaps the child, so asking
        // twice about one pid gives false the second time.
        const pid_t r{::waitpid(pid, &status, WNOHANG)};
        // A child that exited by itself, or by another signal, counts as not killed.
        if (r == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (r < 0) return false;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}

/** The processes whose parent is this one, reaped or not yet (read from /proc). */
std::set<pid_t> TorTestChildren()
{
    std::set<pid_t> children;
    for (const auto& entry : fs::directory_iterator{"/proc"}) {
        const std::string name{fs::PathToString(entry.path().filename())};
        // Processes are the entries whose names are all digits; /proc holds other files and
        // directories too.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat{entry.path() / "stat"};
        std::string line;
        if (!std::getline(stat, line)) continue; // gone meanwhile
        // "pid (command) state ppid ...": the command may hold spaces and parentheses.
        const size_t close{line.rfind(')')};
        if (close == std::string::npos) continue;
        std::istringstream rest{line.substr(close + 1)};
        char state{0};
        long ppid{0};
        if (rest >> state >> ppid && ppid == ::getpid()) children.insert(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

class TorLauncherTest : public TorControllerTest
{
protected:
    void Launch(const std::string& options)
    {
        // Nobody answers on this port, so the first connection attempt fails and the controller
        // turns to launching.
        dead = "127.0.0.1:" + std::to_string(TorTestDeadPort());
        settings.Force("-torcontrol", dead);
        // The options are appended as they stand, so they have to begin with a space to be apart
        // from the script's path.
        settings.Force("-torexecute", FakeTorPython() + " " + FakeTorScript() + options);
        Start();
    }
    fs::path TorDir() const { return g_args_manager.DataDirPath(true) / "tor"; }
    fs::path FakeLog() const { return TorDir() / "fake_tor.log"; }
    // Each start of the fake writes one such line, so the order is that of the launches and index
    // 0 is the first process.
    std::vector<pid_t> Pids() const
    {
        std::vector<pid_t> pids;
        for (const std::string& line : FakeTorLogLines(FakeLog())) {
            if (line.starts_with("PID ")) pids.push_back(pid_t(std::stol(line.substr(4))));
        }
        return pids;
    }
    std::string dead;
};

TEST_F(TorLauncherTest, LaunchedTorIsOwnedAndServes)
{
    Launch(" --quiet");
    ASSERT_TRUE(TorTestWaitFor([] { return PublishedOnion().has_value(); }, std::chrono::seconds{20}));

    const fs::path config{TorDir() / "generated_config"};
    const std::string tor_dir{fs::PathToString(TorDir())};
    EXPECT_EQ(ReadFileBytes(config).second,
              "# This config file is autogenerated at startup, DO NOT MODIFY!\n"
              "SOCKSPort 0\n"
              "DataDirectory " + tor_dir + "\n"
              "ControlPort auto\n"
              "ControlPortWriteToFile " + tor_dir + "/controlport.env\n"
              "CookieAuthentication 1\n");
    const std::vector<std::string> lines{FakeTorLogLines(FakeLog())};
    ASSERT_FALSE(lines.empty());
    // The configured arguments come first, and the controller adds "-f" with its generated file
    // behind them.
    EXPECT_EQ(lines[0], "ARGS [\"" + FakeTorScript() + "\", \"--quiet\", \"-f\", \"" + fs::PathToString(config) + "\"]");

    const std::vector<std::string> requests{FakeTorRequests(FakeLog())};
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0], "PROTOCOLINFO 1");
    EXPECT_TRUE(requests[1].starts_with("AUTHCHALLENGE SAFECOOKIE "));
    EXPECT_TRUE(requests[2].starts_with("AUTHENTICATE "));
    // A launched Tor is asked to tie its life to this connection. Its configuration turns the
    // SOCKS listener off, so the listener question seen with an outside Tor is missing, and the
    // count is five again.
    EXPECT_EQ(requests[3], "TAKEOWNERSHIP");
    EXPECT_EQ(requests[4], ExpectedAddOnion("NEW:ED25519-V3"));
    EXPECT_TRUE(FakeTorWaitForLine(FakeLog(), "AUTH 0 SAFECOOKIE"));
    const std::string key{TorTestMadeKey(FakeLog())};
    EXPECT_EQ(ReadFileBytes(KeyFile()).second, key);
    EXPECT_TRUE(log.Contains("tor: Not connected to Tor control port " + dead + ", trying to launch via "));

    // Stopping lets go of Tor: it sees its owner and its input go.
    const std::vector<pid_t> first_pids{Pids()};
    ASSERT_EQ(first_pids.size(), 1u);
    Restart();
    // The fake writes this line when it ends by itself, so the first process is gone through the
    // loss of its owner and not through a kill.
    ASSERT_TRUE(FakeTorWaitForLine(FakeLog(), "EXIT "));
    // The second process adds to the same log, hence ten requests for two dialogues of five.
    ASSERT_TRUE(TorTestWaitFor([&] { return FakeTorRequests(FakeLog()).size() == 10; }, std::chrono::seconds{20}));
    EXPECT_EQ(FakeTorRequests(FakeLog()).back(), ExpectedAddOnion(key));

    const std::string text{log.Text()};
    EXPECT_EQ(text.find(key), std::string::npos);
    const std::string cookie{ReadFileBytes(TorDir() / "control_auth_cookie").second};
    // Checked first because an unreadable file would give an empty text, and searching for that
    // proves nothing.
    ASSERT_EQ(cookie.size(), 32u);
    EXPECT_EQ(text.find(HexStr(std::vector<uint8_t>(cookie.begin(), cookie.end()))), std::string::npos);
    for (const std::string& r : FakeTorRequests(FakeLog())) {
        if (r.starts_with("AUTHENTICATE ")) {
            EXPECT_EQ(text.find(r.substr(13)), std::string::npos);
        }
    }
}

TEST_F(TorLauncherTest, ArgumentsAreSplitAtEverySpace)
{
    // The script is followed by two spaces and a tab. The empty text between the spaces becomes an
    // argument of its own, and the tab separates like a space, which gives "", "--quiet" and "-x".
    Launch("  --quiet\t-x");
    ASSERT_TRUE(FakeTorWaitForLine(FakeLog(), "ARGS "));
    const std::string config{fs::PathToString(TorDir() / "generated_config")};
    EXPECT_EQ(FakeTorLogLines(FakeLog())[0],
              "ARGS [\"" + FakeTorScript() + "\", \"\", \"--quiet\", \"-x\", \"-f\", \"" + config + "\"]");
}

TEST_F(TorLauncherTest, SecondLaunchKillsTheFirst)
{
    // The control port it names does not answer, so the controller launches again at once.
    Launch(" --dead-port");
    ASSERT_TRUE(TorTestWaitFor([&] { return Pids().size() >= 2; }, std::chrono::seconds{20}));
    // The first process is ended by the controller itself before the next one takes its place, so
    // two do not run side by side.
    EXPECT_TRUE(TorTestKilled(Pids()[0]));
    ASSERT_TRUE(FakeTorWaitForLine(FakeLog(), "CONFIG "));
}

TEST_F(TorLauncherTest, FailedLaunchesFallBackToDelayedReconnection)
{
    struct Case {
        std::string options;
        std::string debug;
        bool killed;
    };
    for (const Case& c : {Case{" --exit", "tor: Tor process died before making control port file", false},
                          Case{" --bad-port-line", "tor: Unrecognized control port line in file", true}}) {
        SCOPED_TRACE(c.options);
        // The log is shared by the cases, and the retry message looks alike in each. Searching
        // from here on keeps a message of an earlier case from satisfying this one.
        const size_t from{log.Text().size()};
        const auto since{[&](const std::string& t) { return log.Text().find(t, from) != std::string::npos; }};
        const auto start{std::chrono::steady_clock::now()};
        Launch(c.options);
        ASSERT_TRUE(TorTestWaitFor([&] { return since("Not connected to Tor control port " + dead + ", retrying in 1.00 s"); }, std::chrono::seconds{20}));
        // Noticed at the next look, a second or so after it happened.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{5});
        EXPECT_TRUE(since(c.debug));
        ASSERT_FALSE(Pids().empty());
        // A process that exited by itself needs no kill; one that is still running after writing a
        // useless port file does.
        if (c.killed) {
            EXPECT_TRUE(TorTestKilled(Pids()[0]));
        }
        InterruptTorControl();
        StopTorControl();
        // Removed so that the first PID line in the next case belongs to that case's process.
        fs::remove(FakeLog());
    }

    // A program that cannot be run.
    const size_t from{log.Text().size()};
    const auto since{[&](const std::string& t) { return log.Text().find(t, from) != std::string::npos; }};
    // The port of the last Launch is used again, and the settings are forced directly because
    // Launch would put the fake's command in place of the missing program.
    settings.Force("-torcontrol", dead);
    settings.Force("-torexecute", "/nonexistent/tor --quiet");
    Start();
    ASSERT_TRUE(TorTestWaitFor([&] { return since("Not connected to Tor control port " + dead + ", retrying in 1.00 s"); }));
    EXPECT_TRUE(since("tor: Failed to execute Tor process"));
}

TEST_F(TorLauncherTest, WaitForTheControlPortEnds)
{
    // An interrupt ends the wait at once, and the process goes.
    Launch(" --no-port-file");
    ASSERT_TRUE(TorTestWaitFor([&] { return !Pids().empty(); }, std::chrono::seconds{20}));
    // Gives the controller time to be well into its wait for the port file, which is what the
    // interrupt is to end.
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    const auto start{std::chrono::steady_clock::now()};
    InterruptTorControl();
    StopTorControl();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{1});
    EXPECT_TRUE(TorTestKilled(Pids()[0]));
    fs::remove(FakeLog());

    // So does the time limit. The process is told by being this one's new child: on a loaded machine
    // the fake may not have said who it is before the limit.
    g_tor_launch_timeout = std::chrono::milliseconds{1500};
    const std::set<pid_t> children_before{TorTestChildren()};
    // The retry message is looked for behind this point, so that earlier log text cannot match.
    const size_t from{log.Text().size()};
    const auto launched{std::chrono::steady_clock::now()};
    Launch(" --no-port-file");
    ASSERT_TRUE(TorTestWaitFor([&] { return log.Text().find("Not connected to Tor control port " + dead + ", retrying in 1.00 s", from) != std::string::npos; }, std::chrono::seconds{20}));
    EXPECT_GE(std::chrono::steady_clock::now() - launched, std::chrono::milliseconds{1500});
    // A retry may have launched another by now: stopped, it goes too, killed likewise.
    InterruptTorControl();
    StopTorControl();
    std::vector<pid_t> launched_children;
    // set_difference needs both ranges sorted, which a std::set gives. With {10, 20} before and
    // {10, 20, 31} after, 31 is the process to check; children that existed earlier are left out.
    // Ended processes stay listed until they are waited for, so a killed one is still found.
    std::ranges::set_difference(TorTestChildren(), children_before, std::back_inserter(launched_children));
    ASSERT_FALSE(launched_children.empty());
    for (const pid_t pid : launched_children) EXPECT_TRUE(TorTestKilled(pid)) << pid;
}

} // namespace
