// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <threadsafety.h>
#include <netbase.h>

#include <crypto/hex_base.h>
#include <logging.h>
#include <netaddress.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <util/sock.h>
#include <util/strencodings.h>
#include <util/syserror.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using ProxyTestBytes = std::vector<uint8_t>;
using ProxyTestClock = std::chrono::steady_clock;

/** Whether a line of the log starts with `start` (the level prefix included, if any). */
bool ProxyTestHasLine(const LogCapture& log, const std::string& start)
{
    // The second search puts a newline before `start`, so a match in the middle of a line does not
    // count. The end of the line is left open, which is why most expected texts below carry their
    // own "\n": with it, the whole rest of the line has to agree.
    const std::string text{log.Text()};
    return text.starts_with(start) || text.find("\n" + start) != std::string::npos;
}

// The cast is needed because HexStr is given bytes here. The span uses the view's own length, so
// no terminating null is required and embedded zero bytes would be kept.
std::string ProxyTestHex(std::string_view text)
{
    return HexStr(std::span{reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

/** The CONNECT request a client sends for dest:port (destination as a name). */
std::string ProxyTestRequestHex(const std::string& dest, uint16_t port)
{
    // The fields are version 05, command 01, reserved 00, address type 03, a length byte, the name
    // and the port, high byte first. For peer.example:8333 that is 05010003, 0c, 12 name bytes and
    // 208d, 19 bytes together. A name over 255 bytes would print three length digits, so this is
    // called only for names that fit.
    return strprintf("05010003%02x%s%04x", dest.size(), ProxyTestHex(dest), port);
}

/** One step of a scripted SOCKS5 server. */
struct ProxyTestStep {
    // Read and ReadAuth receive, Write sends and Close ends the connection. `n` has a meaning only
    // for Read and `data` only for Write, so the other kinds leave them at their defaults.
    enum class Kind { Read, ReadAuth, Write, Close };
    Kind kind;
    size_t n{0};
    ProxyTestBytes data{};
};

ProxyTestStep SocksRead(size_t n) { return {ProxyTestStep::Kind::Read, n}; }
/** Reads a user/password sub-negotiation of whatever length it has. */
ProxyTestStep SocksReadAuth() { return {ProxyTestStep::Kind::ReadAuth}; }
// The hex text is turned into bytes when the script is built, so the serving threads only send
// what is already there.
ProxyTestStep SocksWrite(std::string_view hex) { return {ProxyTestStep::Kind::Write, 0, ParseHex(hex)}; }
ProxyTestStep SocksClose() { return {ProxyTestStep::Kind::Close}; }

/**
 * A SOCKS5 server of our own on 127.0.0.1 (or on a UNIX socket path) that plays a script on each of
 * the connections it accepts, each in a thread of its own, and records every byte it receives. After
 * the script it keeps reading until the client closes, so that bytes sent too many are seen as well.
 */
class ProxyTestServer
{
public:
    // When the constructor returns the socket is listening, so a client may connect right away
    // even if the acceptor thread has not run yet: the connection waits in the backlog. With
    // `connections` at 0 the server takes a port and accepts nobody.
    explicit ProxyTestServer(std::vector<ProxyTestStep> script, size_t connections = 1,
                             const std::string& unix_path = "")
        : m_script{std::move(script)}, m_connections{connections}
    {
        if (unix_path.empty()) {
            m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Port 0 lets the kernel pick a free one, so servers in one process or in parallel
            // runs do not collide. The getsockname call below reads back which port it was.
            addr.sin_port = 0;
            EXPECT_EQ(::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
            socklen_t len{sizeof(addr)};
            EXPECT_EQ(::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
            m_port = ntohs(addr.sin_port);
        } else {
            m_listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // The address was zeroed above and at most size - 1 bytes are copied, so the path
            // stays null-terminated. A longer path would be cut, and clients using the full path
            // would not find the socket.
            std::strncpy(addr.sun_path, unix_path.c_str(), sizeof(addr.sun_path) - 1);
            EXPECT_EQ(::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        }
        EXPECT_EQ(::listen(m_listen_fd, 64), 0);
        // Each connection writes to the slot of its index, so all slots must exist before the
        // acceptor starts. Resizing later could move the vectors while a handler appends to one of
        // them.
        m_received.resize(connections);
        // Started last, because the thread uses the listening socket, the connection count and the
        // slots set up above.
        m_acceptor = std::thread{[this] { AcceptLoop(); }};
    }

    // Destroying a std::thread that is still joinable terminates the process, so a test that
    // leaves early, through a failed ASSERT for example, still gets its threads joined here.
    ~ProxyTestServer() { Finish(); }

    // The threads hold `this`, and the descriptor has a single owner, so a copy would share both.
    ProxyTestServer(const ProxyTestServer&) = delete;
    ProxyTestServer& operator=(const ProxyTestServer&) = delete;

    // Meaningful only for the TCP form. A server on a UNIX path leaves m_port at 0, and tests
    // reach it through the path instead.
    CService Endpoint() const { return LookupNumeric("127.0.0.1", m_port); }
    uint16_t Port() const { return m_port; }

    /** Waits for every connection to end; the bytes received on each, in the order accepted. */
    std::vector<ProxyTestBytes> Finish()
    {
        // The acceptor goes first because it appends to m_handlers; once it has ended, the vector
        // can be walked without a lock. Each step leaves nothing to do for a second call, so a
        // test may call this and the destructor may call it again.
        if (m_acceptor.joinable()) m_acceptor.join();
        // A handler ends when its client closes or its deadline passes. A test should therefore
        // drop its socket before calling Finish, or it waits for up to SERVER_PATIENCE.
        for (auto& t : m_handlers) t.join();
        m_handlers.clear();
        if (m_listen_fd >= 0) ::close(m_listen_fd);
        m_listen_fd = -1;
        std::lock_guard lock{m_mutex};
        return m_received;
    }

    size_t Accepted() const { return m_accepted.load(); }

private:
    // The accept loop has one such budget and each connection has another, counted from its own
    // start. Client timeouts under test must stay well below it, or the server would close first
    // and change the outcome.
    static constexpr auto SERVER_PATIENCE{std::chrono::seconds{5}};

    void AcceptLoop()
    {
        const auto deadline{ProxyTestClock::now() + SERVER_PATIENCE};
        // `i` moves on only after a successful accept, so a poll that times out or a failed accept
        // is retried until the deadline. A test that opens fewer connections than announced makes
        // the loop run the full SERVER_PATIENCE.
        for (size_t i = 0; i < m_connections && ProxyTestClock::now() < deadline; ) {
            pollfd pfd{m_listen_fd, POLLIN, 0};
            // The short wait of 50 ms brings the loop back to its deadline check even when no
            // client ever arrives.
            if (::poll(&pfd, 1, 50) <= 0) continue;
            const int fd{::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC)};
            if (fd < 0) continue;
            ++m_accepted;
            // `fd` and `i` are captured by value: the loop reuses both, and the handler needs its
            // own descriptor and slot. From here Serve is responsible for closing the descriptor.
            m_handlers.emplace_back([this, fd, i] { Serve(fd, i); });
            ++i;
        }
    }

    /** Reads exactly n bytes, recording them; false at end of stream, on an error or after the deadline. */
    bool ReadExact(int fd, size_t n, size_t index, ProxyTestClock::time_point deadline, ProxyTestBytes* out = nullptr)
    {
        while (n > 0) {
            // Computed again on each pass, so many small pieces share one deadline and do not each
            // get a new wait. The cast drops fractions, so less than a millisecond left counts as
            // expired.
            const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProxyTestClock::now())};
            if (left.count() <= 0) return false;
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
            uint8_t buf[512];
            // Limiting the read to the `n` bytes still wanted leaves later bytes in the socket for
            // the next step. Longer messages take several passes: the 262-byte request for a
            // 255-byte name fits in one buffer, but may still arrive in parts.
            const ssize_t got{::recv(fd, buf, std::min(n, sizeof(buf)), 0)};
            if (got <= 0) return false;
            {
                std::lock_guard lock{m_mutex};
                // Recorded piece by piece, before the step is complete, so the bytes of a read
                // that later fails are still there for the test to compare.
                m_received[index].insert(m_received[index].end(), buf, buf + got);
            }
            if (out) out->insert(out->end(), buf, buf + got);
            n -= static_cast<size_t>(got);
        }
        // Also reached at once for n == 0, so an empty user name or password in ReadAuth is no
        // failure.
        return true;
    }

    // Plays the script in order on one connection. A step that fails ends the script but not the
    // connection: the reading loop at the end still runs until the client closes or the deadline
    // is reached.
    void Serve(int fd, size_t index)
    {
        const auto deadline{ProxyTestClock::now() + SERVER_PATIENCE};
        bool closed{false};
        for (const auto& step : m_script) {
            bool ok{true};
            switch (step.kind) {
            case ProxyTestStep::Kind::Read:
                ok = ReadExact(fd, step.n, index, deadline);
                break;
            case ProxyTestStep::Kind::ReadAuth: {
                ProxyTestBytes head;
                // The first two bytes are the version and the user name's length, and the second
                // tells how much to read next. The && keeps head[1] from being read when fewer
                // than two bytes came. For alice/s3cret the four reads take 2 + 5 + 1 + 6 = 14
                // bytes.
                ok = ReadExact(fd, 2, index, deadline, &head) && ReadExact(fd, head[1], index, deadline);
                ProxyTestBytes pass_len;
                ok = ok && ReadExact(fd, 1, index, deadline, &pass_len) && ReadExact(fd, pass_len[0], index, deadline);
                break;
            }
            case ProxyTestStep::Kind::Write:
                // MSG_NOSIGNAL turns a write to a client that is gone into an error return; a
                // SIGPIPE would end the whole test process. A partial send counts as a failed
                // step.
                ok = ::send(fd, step.data.data(), step.data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(step.data.size());
                break;
            case ProxyTestStep::Kind::Close:
                ::close(fd);
                // Remembered so that the descriptor is not used again. After close its number may
                // be given to a socket opened by another thread, and a second close would hit that
                // one.
                closed = true;
                break;
            }
            if (!ok || closed) break;
        }
        // A Close step has already given the descriptor back, so neither the reading loop nor the
        // final close may run.
        if (closed) return;
        // Whatever else the client sends, until it closes.
        while (ReadExact(fd, 1, index, deadline)) {
        }
        ::close(fd);
    }

    // Shared by all handler threads without a lock, which works because nothing changes it once
    // the acceptor has started.
    std::vector<ProxyTestStep> m_script;
    size_t m_connections;
    int m_listen_fd{-1};
    uint16_t m_port{0};
    std::thread m_acceptor;
    std::vector<std::thread> m_handlers;
    // Atomic because a test may read the count while the acceptor is still running. It is final
    // only after Finish.
    std::atomic<size_t> m_accepted{0};
    // Guards m_received, which the handlers fill and Finish copies.
    mutable StdMutex m_mutex;
    std::vector<ProxyTestBytes> m_received;
};

/** The credentials of a user/password sub-negotiation that starts at `offset`, checked for form. */
std::optional<ProxyCredentials> ProxyTestParseAuth(const ProxyTestBytes& bytes, size_t offset)
{
    // The layout from `offset` is 01, user length, user, password length, password. Each length is
    // checked against the buffer before it is used, so truncated input gives nullopt and no read
    // goes past the end. Bytes after the password are allowed, since the CONNECT request follows.
    if (bytes.size() < offset + 2 || bytes[offset] != 0x01) return std::nullopt;
    const size_t ulen{bytes[offset + 1]};
    if (bytes.size() < offset + 2 + ulen + 1) return std::nullopt;
    // With offset 4 and the user alice, the password length is at 4 + 2 + 5 = 11. A six-byte
    // password then ends at 4 + 3 + 5 + 6 = 18, the smallest size the next check accepts.
    const size_t plen{bytes[offset + 2 + ulen]};
    if (bytes.size() < offset + 3 + ulen + plen) return std::nullopt;
    ProxyCredentials creds;
    creds.username.assign(bytes.begin() + offset + 2, bytes.begin() + offset + 2 + ulen);
    creds.password.assign(bytes.begin() + offset + 3 + ulen, bytes.begin() + offset + 3 + ulen + plen);
    return creds;
}

/** Splits "<16 lowercase hex>-<decimal>" into prefix and number. */
std::optional<std::pair<std::string, uint64_t>> ProxyTestSplitIsolation(const std::string& name)
{
    // Sixteen hex digits plus the hyphen. The prefix that is returned keeps its hyphen.
    constexpr size_t PREFIX_LEN{17};
    // At least one digit has to follow the prefix, and at most 20, the number of digits of the
    // largest uint64_t. Checking the size first also makes the index and the iterator ranges below
    // valid.
    if (name.size() <= PREFIX_LEN || name.size() > PREFIX_LEN + 20 || name[PREFIX_LEN - 1] != '-') return std::nullopt;
    const auto is_lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (!std::all_of(name.begin(), name.begin() + PREFIX_LEN - 1, is_lower_hex)) return std::nullopt;
    const std::string number{name.substr(PREFIX_LEN)};
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // A leading zero is refused so that each number has one spelling: "0" passes and "07" does
    // not.
    if (number.size() > 1 && number[0] == '0') return std::nullopt;
    return std::make_pair(name.substr(0, PREFIX_LEN), std::stoull(number));
}

/** Captures the log with the "net" and "proxy" debug categories on; restores the categories after. */
class NetbaseProxyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Saved before the categories are switched on, so that TearDown can tell which of them
        // were already enabled.
        m_saved_mask = GetLogger().GetCategoryMask();
        GetLogger().EnableCategory(VLog::NET);
        GetLogger().EnableCategory(VLog::PROXY);
        m_log.emplace();
    }
    void TearDown() override
    {
        m_log.reset();
        for (const auto flag : {VLog::NET, VLog::PROXY}) {
            // Only a category that was off before SetUp is switched off, so logging asked for by
            // the whole run stays on for later tests.
            if ((m_saved_mask & flag) == 0) GetLogger().DisableCategory(flag);
        }
    }

    // Optional so that a test can call emplace again between cases. That drops the old capture and
    // starts an empty one, so a line from an earlier case cannot satisfy a later check.
    std::optional<LogCapture> m_log;
    uint64_t m_saved_mask{0};
};

/** Puts the socket factory back when it goes away. */
struct ProxyTestFactoryGuard {
    // The copy is taken when the guard is created, so the guard must be declared before the test
    // assigns its own factory. The destructor runs on early returns from a failed ASSERT too.
    SockFactory saved{g_sock_factory};
    ~ProxyTestFactoryGuard() { g_sock_factory = saved; }
};

// Saves both timeouts on creation and restores them on destruction, whichever of them the test
// changes. As with the factory guard, it has to be declared before the assignment.
struct ProxyTestTimeoutGuard {
    std::chrono::milliseconds saved_socks5{g_socks5_timeout};
    int saved_connect{g_connect_timeout};
    ~ProxyTestTimeoutGuard()
    {
        g_socks5_timeout = saved_socks5;
        g_connect_timeout = saved_connect;
    }
};

const std::string PROXY_TEST_DEST{"peer.example"};
// 8333 is 208d in hex, which is how it appears at the end of the CONNECT request and in the
// scripted replies.
constexpr uint16_t PROXY_TEST_PORT{8333};
// Five bytes that a script appends directly to a successful reply. A client that reads too much of
// the reply would swallow some of them, and one that reads too little would find reply bytes in
// their place.
const std::string PROXY_TEST_MARKER_HEX{ProxyTestHex("hello")};

// One exchange: the arguments of the client, the script of the server and the expected result. An
// empty `log` means that no line is checked. `randomize` applies only when no `credentials` are
// given, since those go to Socks5 directly.
struct ProxyTestCase {
    const char* name;
    std::string dest;
    bool randomize;
    /** Set: Socks5 itself runs with these on a socket connected to the proxy. */
    std::optional<ProxyCredentials> credentials;
    std::vector<ProxyTestStep> script;
    bool ok;
    /** What the proxy must have received; "<auth>" stands for the random credentials' sub-negotiation. */
    std::string sent_hex;
    /** A line the log must hold, with its level prefix. */
    std::string log;
};

// The greeting is 3 bytes when only "no authentication" is offered and 4 when user/password is
// offered too, hence SocksRead(3) or SocksRead(4) at the start. The limits are tried from both
// sides: 255 bytes pass and 256 fail. A too long destination fails before anything is sent, too
// long credentials only after the proxy has chosen method 02.
std::vector<ProxyTestCase> ProxyTestCases()
{
    const std::string req{ProxyTestRequestHex(PROXY_TEST_DEST, PROXY_TEST_PORT)};
    // Two hex digits are one byte, so the 38 digits for peer.example:8333 become a read of 19
    // bytes.
    const size_t req_len{req.size() / 2};
    const std::string long_name(251, 'a');
    // 251 letters and the 4 characters of ".net" make 255, the most a one-byte length can hold.
    // The name below is one longer.
    const std::string name255{long_name + ".net"};
    const std::string name256{"b" + name255};
    const std::string req255{ProxyTestRequestHex(name255, PROXY_TEST_PORT)};
    const std::string user255(255, 'u');
    const std::string fail_prefix{"[net:debug] Socks5() connect to peer.example:8333 failed: "};
    const std::string ipv4_reply{"050000017f000001208d"};

    return {
        {"success without credentials", PROXY_TEST_DEST, false, std::nullopt,
         {SocksRead(3), SocksWrite("0500"), SocksRead(req_len), SocksWrite(ipv4_reply + PROXY_TEST_MARKER_HEX)},
         true, "050100" + req, "[net:debug] SOCKS5 connected peer.example\n"},
        {"success with random credentials, IPv6 bound address", PROXY_TEST_DEST, true, std::nullopt,
         {SocksRead(4), SocksWrite("0502"), SocksReadAuth(), SocksWrite("0100"), SocksRead(req_len),
          SocksWrite("0500000400112233445566778899aabbccddeeff1f90" + PROXY_TEST_MARKER_HEX)},
         true, "05020002<auth>" + req, "[proxy:debug] SOCKS5 sending username/password authentication\n"},
        {"success with given credentials", PROXY_TEST_DEST, false, ProxyCredentials{"alice", "s3cret"},
         {SocksRead(4), SocksWrite("0502"), SocksRead(14), SocksWrite("0100"), SocksRead(req_len),
          SocksWrite(ipv4_reply + PROXY_TEST_MARKER_HEX)},
         true, "05020002" "0105" + ProxyTestHex("alice") + "06" + ProxyTestHex("s3cret") + req, ""},
        {"user name of 255 bytes", PROXY_TEST_DEST, false, ProxyCredentials{user255, "p"},
         {SocksRead(4), SocksWrite("0502"), SocksRead(3 + 255 + 1), SocksWrite("0100"), SocksRead(req_len),
          SocksWrite(ipv4_reply + PROXY_TEST_MARKER_HEX)},
         true, "05020002" "01ff" + ProxyTestHex(user255) + "01" + ProxyTestHex("p") + req, ""},
        {"credentials offered, proxy picks none", PROXY_TEST_DEST, true, std::nullopt,
         {SocksRead(4), SocksWrite("0500"), SocksRead(req_len), SocksWrite(ipv4_reply + PROXY_TEST_MARKER_HEX)},
         true, "05020002" + req, ""},
        {"name of 255 bytes", name255, false, std::nullopt,
         {SocksRead(3), SocksWrite("0500"), SocksRead(req255.size() / 2),
          SocksWrite(ipv4_reply + PROXY_TEST_MARKER_HEX)},
         true, "050100" + req255, ""},
        {"name of 256 bytes", name256, false, std::nullopt, {}, false, "", "[error] Hostname too long\n"},
        {"user name of 256 bytes", PROXY_TEST_DEST, false, ProxyCredentials{std::string(256, 'u'), "p"},
         {SocksRead(4), SocksWrite("0502")}, false, "05020002", "[error] Proxy username or password too long\n"},
        {"password of 256 bytes", PROXY_TEST_DEST, false, ProxyCredentials{"u", std::string(256, 'p')},
         {SocksRead(4), SocksWrite("0502")}, false, "05020002", "[error] Proxy username or password too long\n"},
        {"method 02 without offered credentials", PROXY_TEST_DEST, false, std::nullopt,
         {SocksRead(3), SocksWrite("0502")}, false, "050100",
         "[error] Proxy requested wrong authentication method 02\n"},
        {"no acceptable method", PROXY_TEST_DEST, true, std::nullopt, {SocksRead(4), SocksWrite("05ff")}, false,
         "05020002", "[error] Proxy requested wrong authentication method ff\n"},
        {"greeting answered with another version", PROXY_TEST_DEST, false, std::nullopt,
         {SocksRead(3), SocksWrite("0400")}, false, "050100", "[error] Proxy failed to initialize\n"},
        {"proxy closes before the method choice", PROXY_TEST_DEST, false, std::nullopt,
         {SocksRead(3), SocksWrite("05"), SocksClose()}, false, "050100",
         "Socks5() connect to peer.example:8333 failed: InterruptibleRecv() timeout or other failure\n"},
        {"authentication refused", PROXY_TEST_DEST, true, std::nullopt,
         {SocksRead(4), SocksWrite("0502"), SocksReadAuth(), SocksWrite("0101")}, false, "05020002<auth>",
         "[error] Proxy authentication unsuccessful\n"},
        {"authentication answer cut short", PROXY_TEST_DEST, true, std::nullopt,
         {SocksRead(4), SocksWrite("0502"), SocksReadAuth(), SocksWrite("01"), SocksClose()}, false,
         "05020002<auth>", "[error] Error reading proxy authentication response\n"},
        {"reply F2", PROXY_TEST_DEST, false, std::nullopt,
         {SocksRead(3), SocksWrite("0500"), SocksRead(req_len), SocksWrite("05f20001")}, false, "050100" + req,
         fail_prefix + "onion service introduction failed\n"},
        {"reply 09", PROXY_TEST_DEST, false, std::nullopt,
         {SocksRead(3), SocksWrite("0500"), SocksRead(req_len), SocksWrite("05090001")}, false, "050100" + req,
         fail_prefix + "unknown (0x09)\n"},
        {"reply with another version", PROXY_TEST_DEST, false, std::nullopt,
         {SocksRead(3), SocksWrite("0500"), SocksRead(req_len), SocksWrite("04000001")}, false, "050100" + req,
         "[error] Proxy failed to accept request\n"},
        {"reserved byte 01", PROXY_TEST_DEST, false, std::nullopt,
         {SocksRead(3), SocksWrite("0500"), SocksRead(req_len), SocksWrite("05000101")}, false, "050100" + req,
         "[error] Error: malformed proxy response\n"},
        {"bound name of length 0", PROXY_TEST_DEST, false, std::nullopt,
         {SocksRead(3), SocksWrite("0500"), SocksRead(req_len), SocksWrite("05000003001f90" + PROXY_TEST_MARKER_HEX)},
         true, "050100" + req, ""},
        {"bound name of length 3", PROXY_TEST_DEST, false, std::nullopt,
         {SocksRead(3), SocksWrite("0500"), SocksRead(req_len),
          SocksWrite("0500000303" + ProxyTestHex("abc") + "1f90" + PROXY_TEST_MARKER_HEX)},
         true, "050100" + req, ""},
        {"unknown bound address type", PROXY_TEST_DEST, false, std::nullopt,
         {SocksRead(3), SocksWrite("0500"), SocksRead(req_len), SocksWrite("050000057f000001208d")}, false,
         "050100" + req, "[error] Error: malformed proxy response\n"},
        {"proxy closes mid-reply", PROXY_TEST_DEST, false, std::nullopt,
         {SocksRead(3), SocksWrite("0500"), SocksRead(req_len), SocksWrite("050000"), SocksClose()}, false,
         "050100" + req, "[error] Error while reading proxy response\n"},
        {"proxy closes within the bound address", PROXY_TEST_DEST, false, std::nullopt,
         {SocksRead(3), SocksWrite("0500"), SocksRead(req_len), SocksWrite("050000017f00"), SocksClose()}, false,
         "050100" + req, "[error] Error reading from proxy\n"},
        {"proxy closes before the bound name's length", PROXY_TEST_DEST, false, std::nullopt,
         {SocksRead(3), SocksWrite("0500"), SocksRead(req_len), SocksWrite("05000003"), SocksClose()}, false,
         "050100" + req, "[error] Error reading from proxy\n"},
        {"proxy closes before the bound port", PROXY_TEST_DEST, false, std::nullopt,
         {SocksRead(3), SocksWrite("0500"), SocksRead(req_len), SocksWrite("050000017f000001"), SocksClose()},
         false, "050100" + req, "[error] Error reading from proxy\n"},
    };
}

TEST_F(NetbaseProxyTest, Socks5ExchangeTable)
{
    for (const auto& c : ProxyTestCases()) {
        SCOPED_TRACE(c.name);
        // Starts an empty capture for each case, which matters above all for the check that a
        // failed case logged no "SOCKS5 connected".
        m_log.emplace();
        ProxyTestServer server{c.script};
        std::unique_ptr<Sock> sock;
        bool proxy_failed{false};
        // ConnectThroughProxy takes no credentials of the caller's choice, so these cases connect
        // to the proxy first and run the handshake themselves. Dropping the socket on failure
        // gives both branches the same result: null means failed.
        if (c.credentials) {
            sock = Proxy{server.Endpoint()}.Connect();
            ASSERT_TRUE(sock);
            if (!Socks5(c.dest, PROXY_TEST_PORT, c.credentials, *sock)) sock.reset();
        } else {
            sock = ConnectThroughProxy(Proxy{server.Endpoint(), c.randomize}, c.dest, PROXY_TEST_PORT, proxy_failed);
        }
        EXPECT_EQ(sock != nullptr, c.ok);
        // Even the failing cases reached the proxy, and the flag is about reaching it and not
        // about its answer.
        EXPECT_FALSE(proxy_failed);
        if (sock) {
            // The reply is consumed exactly: the stream continues with the destination's first byte.
            uint8_t marker[5];
            EXPECT_EQ(InterruptibleRecv(marker, sizeof(marker), std::chrono::seconds{5}, *sock), RecvResult::Ok);
            EXPECT_EQ(HexStr(marker), PROXY_TEST_MARKER_HEX);
            // Closing the client end lets the server's final reading loop finish. With the socket
            // still open, Finish below would wait until the server's deadline.
            sock.reset();
        }
        const auto received{server.Finish()};
        ASSERT_EQ(received.size(), 1U);
        std::string expected{c.sent_hex};
        if (const auto pos{expected.find("<auth>")}; pos != std::string::npos) {
            // Offset 4 skips the greeting 05020002. The random credentials cannot be known
            // beforehand, so they are taken from the recording, checked for form, and written back
            // into the expected text in place of the six characters "<auth>".
            const auto creds{ProxyTestParseAuth(received[0], 4)};
            ASSERT_TRUE(creds);
            EXPECT_EQ(creds->username, creds->password);
            EXPECT_TRUE(ProxyTestSplitIsolation(creds->username)) << creds->username;
            expected.replace(pos, 6, strprintf("01%02x%s%02x%s", creds->username.size(), ProxyTestHex(creds->username),
                                               creds->password.size(), ProxyTestHex(creds->password)));
        }
        // The comparison covers the whole recording, so a missing byte and a surplus one after the
        // last message both fail.
        EXPECT_EQ(HexStr(received[0]), expected);
        if (!c.log.empty()) {
            EXPECT_TRUE(ProxyTestHasLine(*m_log, c.log)) << m_log->Text();
        }
        if (!c.ok) {
            EXPECT_FALSE(m_log->Contains("SOCKS5 connected")) << m_log->Text();
        }
    }
}

TEST_F(NetbaseProxyTest, Socks5ReplyTexts)
{
    // Besides the known codes, the table holds the unknown ones at the edges of both ranges: 00
    // and 09 around 01 to 08, and f8 after f0 to f7. For those the text carries the code as two
    // lowercase hex digits.
    const std::vector<std::pair<uint8_t, std::string>> texts{
        {0x01, "general failure"},
        {0x02, "connection not allowed"},
        {0x03, "network unreachable"},
        {0x04, "host unreachable"},
        {0x05, "connection refused"},
        {0x06, "TTL expired"},
        {0x07, "protocol error"},
        {0x08, "address type not supported"},
        {0xF0, "onion service descriptor can not be found"},
        {0xF1, "onion service descriptor is invalid"},
        {0xF2, "onion service introduction failed"},
        {0xF3, "onion service rendezvous failed"},
        {0xF4, "onion service missing client authorization"},
        {0xF5, "onion service wrong client authorization"},
        {0xF6, "onion service invalid address"},
        {0xF7, "onion service introduction timed out"},
        {0x00, "unknown (0x00)"},
        {0x09, "unknown (0x09)"},
        {0xF8, "unknown (0xf8)"},
        {0xFF, "unknown (0xff)"},
    };
    // A uint8_t would be streamed as a character, so it is widened to show a number in a failure
    // message.
    for (const auto& [code, text] : texts) EXPECT_EQ(Socks5ReplyText(code), text) << int{code};
}

TEST_F(NetbaseProxyTest, UnreachableProxySetsTheFlag)
{
    // A port that nobody listens on: bound and released again.
    uint16_t port;
    {
        // Zero connections make the acceptor end at once, and leaving the block closes the
        // listening socket. The port was free a moment ago and now has no listener, so connecting
        // to it is refused.
        ProxyTestServer closed{{}, 0};
        port = closed.Port();
    }
    bool proxy_failed{false};
    EXPECT_FALSE(ConnectThroughProxy(Proxy{LookupNumeric("127.0.0.1", port)}, PROXY_TEST_DEST, PROXY_TEST_PORT,
                                     proxy_failed));
    EXPECT_TRUE(proxy_failed);

    // An invalid proxy cannot be reached either.
    proxy_failed = false;
    EXPECT_FALSE(ConnectThroughProxy(Proxy{}, PROXY_TEST_DEST, PROXY_TEST_PORT, proxy_failed));
    EXPECT_TRUE(proxy_failed);

    // A refusal by a reachable proxy is no proxy failure.
    ProxyTestServer server{{SocksRead(3), SocksWrite("0500"), SocksRead(ProxyTestRequestHex(PROXY_TEST_DEST, PROXY_TEST_PORT).size() / 2),
                            SocksWrite("05050001")}};
    // Cleared again because the previous call set it; otherwise a call that leaves the flag
    // untouched would look like a proxy failure.
    proxy_failed = false;
    EXPECT_FALSE(ConnectThroughProxy(Proxy{server.Endpoint()}, PROXY_TEST_DEST, PROXY_TEST_PORT, proxy_failed));
    EXPECT_FALSE(proxy_failed);
    EXPECT_TRUE(ProxyTestHasLine(*m_log, "[net:debug] Socks5() connect to peer.example:8333 failed: connection refused\n"));
}

TEST_F(NetbaseProxyTest, SilentProxyTimesOut)
{
    ProxyTestTimeoutGuard guard;
    // Far shorter than the server's 5 seconds, so it is the client that gives up. The guard above
    // restores the normal value for later tests.
    g_socks5_timeout = std::chrono::milliseconds{300};
    bool proxy_failed{false};

    // No answer to the greeting.
    {
        ProxyTestServer server{{SocksRead(3)}};
        const auto start{ProxyTestClock::now()};
        EXPECT_FALSE(ConnectThroughProxy(Proxy{server.Endpoint()}, PROXY_TEST_DEST, PROXY_TEST_PORT, proxy_failed));
        // The lower bound shows that the client waited for its full timeout and did not fail early
        // for another reason.
        EXPECT_GE(ProxyTestClock::now() - start, std::chrono::milliseconds{300});
        EXPECT_TRUE(ProxyTestHasLine(*m_log,
            "Socks5() connect to peer.example:8333 failed: InterruptibleRecv() timeout or other failure\n"));
    }
    // No answer to the request: false without a line of its own.
    {
        // The first block has logged a "failed" line, so the capture is renewed before the checks
        // below look for the absence of that word.
        m_log.emplace();
        const auto req_len{ProxyTestRequestHex(PROXY_TEST_DEST, PROXY_TEST_PORT).size() / 2};
        ProxyTestServer server{{SocksRead(3), SocksWrite("0500"), SocksRead(req_len)}};
        EXPECT_FALSE(ConnectThroughProxy(Proxy{server.Endpoint()}, PROXY_TEST_DEST, PROXY_TEST_PORT, proxy_failed));
        // The complete request arrived, so the failure comes from waiting for the reply and not
        // from an earlier step.
        EXPECT_EQ(HexStr(server.Finish().at(0)), "050100" + ProxyTestRequestHex(PROXY_TEST_DEST, PROXY_TEST_PORT));
        EXPECT_FALSE(m_log->Contains("[error]")) << m_log->Text();
        EXPECT_FALSE(m_log->Contains("failed")) << m_log->Text();
    }
    // Shared by both blocks and never cleared between them, so neither timeout may have set it.
    EXPECT_FALSE(proxy_failed);
}

TEST_F(NetbaseProxyTest, StreamIsolationCredentialsAreConsecutive)
{
    const auto req_len{ProxyTestRequestHex(PROXY_TEST_DEST, PROXY_TEST_PORT).size() / 2};
    // The same script is played on both connections. ReadAuth is used because the length of the
    // credentials depends on the number in them.
    ProxyTestServer server{{SocksRead(4), SocksWrite("0502"), SocksReadAuth(), SocksWrite("0100"), SocksRead(req_len),
                            SocksWrite("050000017f000001208d")},
                           2};
    const Proxy proxy{server.Endpoint(), /*randomize_credentials=*/true};
    bool proxy_failed{false};
    for (int i = 0; i < 2; ++i) {
        // The returned socket is a temporary that goes away at the end of the statement, so the
        // first connection is over before the second begins. The recordings are therefore in the
        // order in which the credentials were made.
        EXPECT_TRUE(ConnectThroughProxy(proxy, PROXY_TEST_DEST, PROXY_TEST_PORT, proxy_failed));
    }
    const auto received{server.Finish()};
    std::vector<std::pair<std::string, uint64_t>> names;
    for (const auto& bytes : received) {
        const auto creds{ProxyTestParseAuth(bytes, 4)};
        ASSERT_TRUE(creds);
        EXPECT_EQ(creds->username, creds->password);
        const auto split{ProxyTestSplitIsolation(creds->username)};
        ASSERT_TRUE(split) << creds->username;
        names.push_back(*split);
    }
    // The prefix is the same for both connections and only the number goes up by one. A random
    // prefix per connection would fail here.
    EXPECT_EQ(names[0].first, names[1].first);
    EXPECT_EQ(names[1].second, names[0].second + 1);
}

TEST_F(NetbaseProxyTest, ConcurrentStreamsNeverShareCredentials)
{
    constexpr size_t THREADS{6};
    constexpr size_t PER_THREAD{4};
    const auto req_len{ProxyTestRequestHex(PROXY_TEST_DEST, PROXY_TEST_PORT).size() / 2};
    // Six threads with four connections each make 24, below the listen backlog of 64, so all of
    // them can be pending at once.
    ProxyTestServer server{{SocksRead(4), SocksWrite("0502"), SocksReadAuth(), SocksWrite("0100"), SocksRead(req_len),
                            SocksWrite("050000017f000001208d")},
                           THREADS * PER_THREAD};
    const Proxy proxy{server.Endpoint(), /*randomize_credentials=*/true};
    std::atomic<size_t> connected{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < THREADS; ++t) {
        // The threads share the const proxy and the atomic counter by reference. Each attempt has
        // its own proxy_failed, because a shared bool would be written by several threads at once.
        threads.emplace_back([&] {
            for (size_t i = 0; i < PER_THREAD; ++i) {
                bool proxy_failed{false};
                if (ConnectThroughProxy(proxy, PROXY_TEST_DEST, PROXY_TEST_PORT, proxy_failed)) ++connected;
            }
        });
    }
    // Joined before the counter is read and before the locals captured by reference go out of
    // scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(connected.load(), THREADS * PER_THREAD);

    std::set<std::string> seen;
    std::set<std::string> prefixes;
    for (const auto& bytes : server.Finish()) {
        const auto creds{ProxyTestParseAuth(bytes, 4)};
        ASSERT_TRUE(creds);
        EXPECT_EQ(creds->username, creds->password);
        const auto split{ProxyTestSplitIsolation(creds->username)};
        ASSERT_TRUE(split) << creds->username;
        prefixes.insert(split->first);
        // insert reports false for a name that is already there, so a repeated credential is named
        // in the failure. The numbers are not compared with the connection order, which depends on
        // thread scheduling here.
        EXPECT_TRUE(seen.insert(creds->username).second) << "repeated " << creds->username;
    }
    EXPECT_EQ(seen.size(), THREADS * PER_THREAD);
    EXPECT_EQ(prefixes.size(), 1U);
}

/** Two connected non-blocking UNIX stream sockets. */
struct ProxyTestSockPair {
    std::unique_ptr<Sock> a;
    std::unique_ptr<Sock> b;
    ProxyTestSockPair()
    {
        int fds[2];
        // Non-blocking, so that a read with no data or a write into a full buffer returns at once
        // and the waiting is left to the code under test.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        a = std::make_unique<Sock>(fds[0]);
        b = std::make_unique<Sock>(fds[1]);
    }
};

TEST(NetbaseInterruptibleRecvTest, OutcomesWithoutInterrupt)
{
    using namespace std::chrono_literals;
    uint8_t buf[10];

    {
        ProxyTestSockPair pair;
        // A request for zero bytes is complete from the start and gives Ok even with a timeout of
        // zero and nothing to read.
        EXPECT_EQ(InterruptibleRecv(buf, 0, 0ms, *pair.a), RecvResult::Ok);
        const auto start{ProxyTestClock::now()};
        EXPECT_EQ(InterruptibleRecv(buf, 4, 150ms, *pair.a), RecvResult::Timeout);
        const auto took{ProxyTestClock::now() - start};
        EXPECT_GE(took, 150ms);
        // A generous upper bound: it catches a timeout that is ignored or counted several times,
        // yet leaves room for a busy machine.
        EXPECT_LT(took, 1000ms);
    }
    {
        // Several partial sends make up one receive.
        ProxyTestSockPair pair;
        std::thread sender{[&] {
            // Parts of 3, 4 and 3 bytes fill the 10-byte buffer. With 30 ms before each part, the
            // receive has to wait more than once and append at the right position.
            for (const std::string_view part : {"abc", "defg", "hij"}) {
                std::this_thread::sleep_for(30ms);
                EXPECT_EQ(pair.b->Send(part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
            }
        }};
        EXPECT_EQ(InterruptibleRecv(buf, sizeof(buf), 5s, *pair.a), RecvResult::Ok);
        sender.join();
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), sizeof(buf)), "abcdefghij");
    }
    {
        // Part of the bytes, then the other side closes.
        ProxyTestSockPair pair;
        EXPECT_EQ(pair.b->Send("ab", 2, MSG_NOSIGNAL), 2);
        pair.b.reset();
        // Two of four bytes had arrived, but an incomplete receive is not Ok. The end of the
        // stream is told apart from a timeout, and with 5 seconds allowed the result cannot come
        // from the clock.
        EXPECT_EQ(InterruptibleRecv(buf, 4, 5s, *pair.a), RecvResult::Disconnected);
    }
    {
        // recv(2) on a TCP socket that is not connected fails outright.
        Sock unconnected{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        EXPECT_EQ(InterruptibleRecv(buf, 4, 5s, unconnected), RecvResult::NetworkError);
    }
}

/** Runs in a child process: the proxy interrupt is never reset once triggered. */
[[noreturn]] void ProxyTestInterruptChild()
{
    using namespace std::chrono_literals;
    // The parent sees only the exit code and the error output, so a failed check is printed and
    // turned into exit code 1. A gtest expectation would not change the exit code by itself.
    auto fail = [](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::exit(1);
    };
    {
        // A receive that waits ends soon after the interrupt, long before its timeout.
        ProxyTestSockPair pair;
        // The trigger comes from another thread after 200 ms, so that the receive is already
        // waiting by then.
        std::thread trigger{[] {
            std::this_thread::sleep_for(200ms);
            g_proxy_interrupt.Trigger();
        }};
        uint8_t buf[4];
        const auto start{ProxyTestClock::now()};
        const RecvResult res{InterruptibleRecv(buf, sizeof(buf), 20s, *pair.a)};
        const auto took{ProxyTestClock::now() - start};
        // Joined before the checks, because `fail` leaves the process and the thread should have
        // finished by then.
        trigger.join();
        if (res != RecvResult::Interrupted) fail("receive not interrupted");
        // The limit lies far below the 20 s timeout, so only the interrupt can explain an end
        // within it.
        if (took > 1500ms) fail("interrupted receive took too long");

        // Once triggered, arriving bytes do not make a receive succeed.
        if (pair.b->Send("abcd", 4, MSG_NOSIGNAL) != 4) fail("send to pair failed");
        // The four bytes are all there and would satisfy the request, so this pins down the order:
        // the interrupt is looked at before data is accepted.
        if (InterruptibleRecv(buf, sizeof(buf), 5s, *pair.a) != RecvResult::Interrupted) fail("data after interrupt");
    }
    {
        // A send that cannot complete at once fails with the interrupt's text.
        ProxyTestSockPair pair;
        const std::vector<uint8_t> filler(65536, 0);
        // Sends until the buffer takes no more and Send stops returning a positive count. Nobody
        // reads from `b`, so the buffer stays full and the handshake cannot send even its first
        // byte.
        while (pair.a->Send(filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
        }
        LogCapture log;
        if (Socks5(PROXY_TEST_DEST, PROXY_TEST_PORT, std::nullopt, *pair.a)) fail("handshake over a full socket");
        // The greeting without credentials is the 3 bytes 050100, hence "0 of 3". The interrupt is
        // still triggered from the block above, which is why the send stops at once.
        if (!ProxyTestHasLine(log, "[error] Error during SOCKS5 proxy handshake: Send interrupted (sent only 0 of 3 bytes "
                          "before that)\n")) {
            fail(log.Text().c_str());
        }
    }
    std::exit(0);
}

[[noreturn]] void ProxyTestInterruptExchangeChild()
{
    using namespace std::chrono_literals;
    // A proxy that takes the greeting and never answers: shutdown ends the exchange within a second.
    ProxyTestServer server{{SocksRead(3)}};
    LogCapture log;
    std::thread trigger{[] {
        // Gives the client 300 ms to send its greeting and start waiting for the answer before the
        // interrupt comes.
        std::this_thread::sleep_for(300ms);
        g_proxy_interrupt.Trigger();
    }};
    bool proxy_failed{false};
    const auto start{ProxyTestClock::now()};
    const bool connected{ConnectThroughProxy(Proxy{server.Endpoint()}, PROXY_TEST_DEST, PROXY_TEST_PORT,
                                             proxy_failed) != nullptr};
    const auto took{ProxyTestClock::now() - start};
    trigger.join();
    // std::exit does not destroy local objects, so the server's threads are joined by hand before
    // the process ends.
    server.Finish();
    int code{0};
    if (connected || proxy_failed) code = 1;
    // Allows 1.5 seconds after the trigger at 300 ms. That is well below the server's 5 seconds,
    // so a client that only noticed the server closing would be too late. When several checks
    // fail, the last one sets the code.
    if (took > 1800ms) code = 2;
    if (!ProxyTestHasLine(log, "Socks5() connect to peer.example:8333 failed: InterruptibleRecv() timeout or other failure\n")) {
        code = 3;
    }
    if (code != 0) std::fprintf(stderr, "code %d after %lld ms\n%s", code,
                                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                                log.Text().c_str());
    std::exit(code);
}

TEST(NetbaseProxyInterruptTest, ReceiveAndSendEndAfterInterrupt)
{
    // In this style gtest runs the test binary again for the child and does not continue from a
    // plain fork, which suits code that starts threads. It also keeps the triggered interrupt out
    // of the parent process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ProxyTestInterruptChild(), ::testing::ExitedWithCode(0), "");
}

TEST(NetbaseProxyInterruptTest, ExchangeEndsSoonAfterInterrupt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ProxyTestInterruptExchangeChild(), ::testing::ExitedWithCode(0), "");
}

TEST(NetbaseProxyTableTest, ProxyValidityAndText)
{
    // On Linux sun_path holds 108 bytes including the terminating null, so a path of 107 is the
    // longest that fits and 108 is one too many.
    const std::string path107(107, 'p');
    const std::string path108(108, 'p');
    // An invalid proxy still has a text: the default one prints as "[::]:0", and the too long or
    // unprefixed paths print as given, so they can be named in a message. A path without "unix:"
    // is not taken for a socket.
    const struct {
        Proxy proxy;
        bool valid;
        std::string text;
    } cases[]{
        {Proxy{}, false, "[::]:0"},
        {Proxy{LookupNumeric("127.0.0.1", 9050)}, true, "127.0.0.1:9050"},
        {Proxy{LookupNumeric("::1", 9050), true}, true, "[::1]:9050"},
        {Proxy{std::string{"unix:/run/tor/socks"}}, true, "unix:/run/tor/socks"},
        {Proxy{"unix:" + path107}, true, "unix:" + path107},
        {Proxy{"unix:" + path108}, false, "unix:" + path108},
        {Proxy{std::string{"/run/tor/socks"}}, false, "/run/tor/socks"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.proxy.IsValid(), c.valid) << c.text;
        EXPECT_EQ(c.proxy.ToString(), c.text);
    }
    const Proxy unix_proxy{std::string{"unix:/x"}, true};
    EXPECT_TRUE(unix_proxy.is_unix_socket);
    EXPECT_TRUE(unix_proxy.randomize_credentials);
    // Random credentials have to be asked for; without the second argument they are off.
    EXPECT_FALSE(Proxy{LookupNumeric("127.0.0.1", 9050)}.randomize_credentials);
}

TEST(NetbaseProxyTableTest, SetProxyRefusesInvalidAndKeepsTheOld)
{
    const Proxy tcp{LookupNumeric("127.0.0.1", 9050), true};
    // Nothing unsets a proxy: it is set in a child, out of the way of the tests after this one.
    RunTestInChild([&] {
        ASSERT_TRUE(SetProxy(NET_CJDNS, tcp));
        // Four kinds of invalid proxy: a default one, a path one byte too long, a path without
        // "unix:" and the unspecified address 0.0.0.0. Each is tried on top of the valid proxy,
        // which must survive all of them.
        for (const Proxy& bad : {Proxy{}, Proxy{"unix:" + std::string(108, 'p')}, Proxy{std::string{"/run/socks"}},
                                 Proxy{LookupNumeric("0.0.0.0", 9050)}}) {
            EXPECT_FALSE(SetProxy(NET_CJDNS, bad)) << bad.ToString();
            // A new object on each pass, so its contents can only come from the GetProxy call that
            // follows.
            Proxy out;
            ASSERT_TRUE(GetProxy(NET_CJDNS, out));
            EXPECT_EQ(out.ToString(), "127.0.0.1:9050");
            EXPECT_TRUE(out.randomize_credentials);
        }
        // A slash and 106 letters give 107 bytes, the longest valid path. It also shows that a
        // valid proxy does replace the earlier one and that the path comes back whole.
        const Proxy unix_proxy{"unix:/" + std::string(106, 'p')};
        EXPECT_TRUE(SetProxy(NET_CJDNS, unix_proxy));
        Proxy out;
        ASSERT_TRUE(GetProxy(NET_CJDNS, out));
        EXPECT_TRUE(out.is_unix_socket);
        EXPECT_EQ(out.unix_socket_path, unix_proxy.unix_socket_path);
    });

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // NET_MAX is not a network a proxy can belong to, and passing it ends the process instead of
    // returning false. The empty pattern accepts whatever is printed.
    EXPECT_DEATH(SetProxy(NET_MAX, tcp), "");
}

TEST(NetbaseProxyTableTest, GetProxyLeavesOutputAloneWithoutProxy)
{
    // Nothing in the tests ever sets a proxy for internal names.
    const Proxy before{LookupNumeric("10.1.2.3", 1234), true};
    // Filled with recognisable values beforehand, so that any write by the failing call, even of
    // defaults, would show.
    Proxy out{before};
    EXPECT_FALSE(GetProxy(NET_INTERNAL, out));
    EXPECT_EQ(out.endpoint, before.endpoint);
    EXPECT_TRUE(out.randomize_credentials);
}

TEST(NetbaseProxyTableTest, IsProxyIgnoresPorts)
{
    // Nothing unsets a proxy: it is set in a child, out of the way of the tests after this one.
    RunTestInChild([&] {
        ASSERT_TRUE(SetProxy(NET_IPV4, Proxy{LookupNumeric("127.0.0.1", 9050)}));
        EXPECT_TRUE(IsProxy(LookupNumeric("127.0.0.1", 9050)));
        EXPECT_TRUE(IsProxy(LookupNumeric("127.0.0.1", 18333)));
        EXPECT_TRUE(IsProxy(*LookupHost("127.0.0.1", false)));
        EXPECT_FALSE(IsProxy(LookupNumeric("127.0.0.2", 9050)));
        EXPECT_FALSE(IsProxy(LookupNumeric("1.2.3.4", 9050)));
    });
}

TEST(NetbaseProxyTableTest, NameProxy)
{
    // Nothing unsets a proxy: it is set in a child, out of the way of the tests after this one.
    RunTestInChild([&] {
        // Tried before any name proxy exists, and again after one is set. The second refusal must
        // leave the working proxy with its port 9150 and its random credentials.
        EXPECT_FALSE(SetNameProxy(Proxy{}));
        EXPECT_FALSE(SetNameProxy(Proxy{"unix:" + std::string(108, 'p')}));
        ASSERT_TRUE(SetNameProxy(Proxy{LookupNumeric("127.0.0.1", 9150), true}));
        EXPECT_TRUE(HaveNameProxy());
        EXPECT_FALSE(SetNameProxy(Proxy{}));
        Proxy out;
        ASSERT_TRUE(GetNameProxy(out));
        EXPECT_EQ(out.ToString(), "127.0.0.1:9150");
        EXPECT_TRUE(out.randomize_credentials);
    });
}

TEST_F(NetbaseProxyTest, UnixSocketProxy)
{
    TempDir dir{"tw_proxy"};
    // The socket lives in a temporary directory, so runs do not meet each other's files. The whole
    // path has to stay within 107 bytes for the proxy to be valid.
    const std::string path{fs::PathToString(dir / "socks")};
    const auto req_len{ProxyTestRequestHex(PROXY_TEST_DEST, PROXY_TEST_PORT).size() / 2};
    {
        ProxyTestServer server{{SocksRead(3), SocksWrite("0500"), SocksRead(req_len),
                                SocksWrite("050000017f000001208d")},
                               1, path};
        const Proxy proxy{"unix:" + path};
        ASSERT_TRUE(proxy.IsValid());
        bool proxy_failed{false};
        EXPECT_TRUE(ConnectThroughProxy(proxy, PROXY_TEST_DEST, PROXY_TEST_PORT, proxy_failed));
        EXPECT_FALSE(proxy_failed);
        // The bytes are the same as over TCP: the kind of socket to the proxy does not change the
        // exchange.
        EXPECT_EQ(HexStr(server.Finish().at(0)), "050100" + ProxyTestRequestHex(PROXY_TEST_DEST, PROXY_TEST_PORT));
    }
    // Nobody listens any more: a manual connection's failure is always logged, with the bare path.
    const Proxy gone{"unix:" + path + ".none"};
    bool proxy_failed{false};
    // With the category off, a net debug line would be suppressed. Finding the line, and without a
    // level prefix, shows that it does not depend on the category.
    GetLogger().DisableCategory(VLog::NET);
    EXPECT_FALSE(ConnectThroughProxy(gone, PROXY_TEST_DEST, PROXY_TEST_PORT, proxy_failed));
    EXPECT_TRUE(proxy_failed);
    EXPECT_TRUE(ProxyTestHasLine(*m_log, "connect() to " + path + ".none failed: ")) << m_log->Text();
}

/** A socket whose connect stays in progress, with a wait and a socket error chosen by the test. */
class ProxyTestPendingSock : public Sock
{
public:
    // Fails makes Wait itself return false, TimesOut makes it succeed with no event, and Writable
    // makes it report SEND, after which the socket error decides the result.
    enum class WaitOutcome { Fails, TimesOut, Writable };
    // `waited` points to a variable of the test and is written by Wait, so it must outlive the
    // socket.
    ProxyTestPendingSock(WaitOutcome outcome, int so_error, bool getsockopt_fails, std::chrono::milliseconds* waited)
        : m_outcome{outcome}, m_so_error{so_error}, m_getsockopt_fails{getsockopt_fails}, m_waited{waited} {}

    int Connect(const sockaddr*, socklen_t) const override
    {
        // This is how a non-blocking connect says that it is still under way, and it sends the
        // caller on to Wait and then GetSockOpt.
        errno = EINPROGRESS;
        return -1;
    }
    bool Wait(std::chrono::milliseconds timeout, Event, Event* occurred) const override
    {
        *m_waited = timeout;
        if (m_outcome == WaitOutcome::Fails) {
            errno = EBADF;
            return false;
        }
        // A timeout returns true with no event set, so the caller has to look at `occurred` to
        // tell it from a finished connect.
        if (occurred) *occurred = m_outcome == WaitOutcome::Writable ? SEND : 0;
        return true;
    }
    int GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const override
    {
        // Fails before the argument checks and leaves opt_val unwritten, as a failed call would.
        // In the other cases the caller must be asking for SO_ERROR with room for an int.
        if (m_getsockopt_fails) {
            errno = ENOTSOCK;
            return -1;
        }
        EXPECT_EQ(level, SOL_SOCKET);
        EXPECT_EQ(opt_name, SO_ERROR);
        EXPECT_EQ(*opt_len, sizeof(int));
        std::memcpy(opt_val, &m_so_error, sizeof(int));
        return 0;
    }

private:
    WaitOutcome m_outcome;
    int m_so_error;
    bool m_getsockopt_fails;
    std::chrono::milliseconds* m_waited;
};

TEST_F(NetbaseProxyTest, ConnectDirectlyWithPendingConnects)
{
    ProxyTestFactoryGuard factory_guard;
    ProxyTestTimeoutGuard timeout_guard;
    // An unusual value, so that finding it in `waited` shows that the configured timeout was
    // passed on unchanged.
    g_connect_timeout = 1234;
    using Outcome = ProxyTestPendingSock::WaitOutcome;
    // The two ECONNREFUSED cases differ only in `manual`: a manual connection logs the failure
    // without a prefix, an automatic one as net debug. The timeout is a debug line even for a
    // manual connection.
    const struct {
        Outcome outcome;
        int so_error;
        bool getsockopt_fails;
        bool manual;
        bool ok;
        std::string log;
    } cases[]{
        {Outcome::TimesOut, 0, false, true, false, "[net:debug] connection attempt to 127.0.0.1:8333 timed out\n"},
        {Outcome::Fails, 0, false, false, false, "wait for connect to 127.0.0.1:8333 failed: "},
        {Outcome::Writable, 0, true, false, false, "getsockopt() for 127.0.0.1:8333 failed: "},
        {Outcome::Writable, ECONNREFUSED, false, true, false,
         "connect() to 127.0.0.1:8333 failed after wait: " + SocketErrorString(ECONNREFUSED) + "\n"},
        {Outcome::Writable, ECONNREFUSED, false, false, false,
         "[net:debug] connect() to 127.0.0.1:8333 failed after wait: " + SocketErrorString(ECONNREFUSED) + "\n"},
        {Outcome::Writable, 0, false, false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        m_log.emplace();
        // The starting values 0 and -1 differ from the expected ones, so a factory or a Wait that
        // was never called shows up below.
        std::chrono::milliseconds waited{0};
        int family{-1};
        // The lambda refers to variables of this pass, so it must not be called after the pass
        // ends. The next pass replaces it, and the guard puts the saved factory back at the end of
        // the test.
        g_sock_factory = [&](int domain, int type, int protocol) -> std::unique_ptr<Sock> {
            family = domain;
            EXPECT_EQ(type, SOCK_STREAM);
            EXPECT_EQ(protocol, IPPROTO_TCP);
            return std::make_unique<ProxyTestPendingSock>(c.outcome, c.so_error, c.getsockopt_fails, &waited);
        };
        const auto sock{ConnectDirectly(LookupNumeric("127.0.0.1", 8333), c.manual)};
        EXPECT_EQ(sock != nullptr, c.ok);
        EXPECT_EQ(family, AF_INET);
        EXPECT_EQ(waited, std::chrono::milliseconds{1234});
        if (!c.log.empty()) {
            EXPECT_TRUE(ProxyTestHasLine(*m_log, c.log)) << m_log->Text();
        }
    }
}

TEST_F(NetbaseProxyTest, ConnectDirectlyOnLoopback)
{
    {
        // With an empty script the server only reads until the client closes, which is enough for
        // a connection that exchanges nothing.
        ProxyTestServer server{{}, 1};
        auto sock{ConnectDirectly(server.Endpoint(), /*manual_connection=*/false)};
        ASSERT_TRUE(sock);
        std::string err;
        // A returned socket must be fully connected and not still in progress, so it can be used
        // right away.
        EXPECT_TRUE(sock->IsConnected(err)) << err;
        sock.reset();
        server.Finish();
        EXPECT_EQ(server.Accepted(), 1U);
    }

    uint16_t closed_port;
    {
        // Same way to get a port without a listener as above: a server for zero connections,
        // destroyed at the end of the block.
        ProxyTestServer closed{{}, 0};
        closed_port = closed.Port();
    }
    const CService closed{LookupNumeric("127.0.0.1", closed_port)};
    const std::string line{"connect() to " + closed.ToStringWithPort() + " failed"};
    // A manual failure is logged even with the category off, an automatic one only as debug when
    // it is on, and otherwise there is no line.
    const struct {
        bool manual;
        bool net_enabled;
        std::string expected; // empty: no line at all
    } cases[]{
        {true, false, line},
        {false, true, "[net:debug] " + line},
        {false, false, ""},
    };
    for (const auto& c : cases) {
        m_log.emplace();
        if (c.net_enabled) {
            GetLogger().EnableCategory(VLog::NET);
        } else {
            GetLogger().DisableCategory(VLog::NET);
        }
        EXPECT_FALSE(ConnectDirectly(closed, c.manual));
        if (c.expected.empty()) {
            // Searched anywhere in the text and not only at a line start, so a prefixed line would
            // be found too.
            EXPECT_FALSE(m_log->Contains("connect() to")) << m_log->Text();
        } else {
            EXPECT_TRUE(ProxyTestHasLine(*m_log, c.expected)) << m_log->Text();
            EXPECT_TRUE(m_log->Contains(SocketErrorString(ECONNREFUSED))) << m_log->Text();
        }
    }
}

TEST_F(NetbaseProxyTest, ConnectDirectlyToOnionHasNoSocket)
{
    const std::string onion{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};
    const CService dest{LookupNumeric(onion, 8333)};
    // Makes sure the text was parsed as an onion address. Otherwise the connect below could fail
    // for another reason and the test would prove little.
    ASSERT_TRUE(dest.IsOnion());
    // There is no socket family to connect to an onion address directly, so the attempt ends
    // before any connect. The log line names it as an error, not as a debug message.
    EXPECT_FALSE(ConnectDirectly(dest, /*manual_connection=*/true));
    EXPECT_TRUE(ProxyTestHasLine(*m_log, "[net:error] Cannot create a socket for connecting to " + onion + ":8333\n"))
        << m_log->Text();
}

TEST(NetbaseCreateSockTest, PreparesSockets)
{
    // An unspecified family gives no usable socket, and the answer is null and not an object
    // without a descriptor.
    EXPECT_FALSE(CreateSockOS(AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP));

    const auto tcp{CreateSockOS(AF_INET6, SOCK_STREAM, IPPROTO_TCP)};
    ASSERT_TRUE(tcp);
    // Starts at 0, so the 1 expected below can only come from the socket.
    int nodelay{0};
    socklen_t len{sizeof(nodelay)};
    ASSERT_EQ(tcp->GetSockOpt(IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1);

    // Non-blocking: on a connected socket with nothing to read, a receive returns at once even with
    // a long receive timeout set.
    TempDir dir{"tw_sock"};
    const std::string path{fs::PathToString(dir / "listener")};
    ProxyTestServer tcp_server{{}, 1};
    ProxyTestServer unix_server{{}, 1, path};
    const Proxy tcp_proxy{tcp_server.Endpoint()};
    const Proxy unix_proxy{"unix:" + path};
    for (const Proxy* proxy : {&tcp_proxy, &unix_proxy}) {
        // Both are made by CreateSockOS, through the socket factory.
        const auto sock{proxy->Connect()};
        ASSERT_TRUE(sock) << proxy->ToString();
        // A blocking socket with this timeout would also end with -1 and EAGAIN, but only after 2
        // seconds. The time limit of 1 second below is what tells the two apart.
        const timeval two_seconds{2, 0};
        ASSERT_EQ(sock->SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof(two_seconds)), 0);
        uint8_t byte;
        const auto start{ProxyTestClock::now()};
        EXPECT_EQ(sock->Recv(&byte, 1, 0), -1);
        // errno is read directly after the receive, before another call can overwrite it.
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_LT(ProxyTestClock::now() - start, std::chrono::milliseconds{1000});
    }
}

} // namespace
