// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <threadsafety.h>
#include <cli_call.h>
#include <cli_driver.h>
#include <cli_getinfo.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <test/util/forced_settings.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Checks the client's -getinfo command in stages: the batch request, the merge of its reply, the
// dashboard text, the per-wallet balances and the whole command run. Small helpers assemble
// replies as raw JSON text, and the parsed, merged result is what the dashboard formatter
// receives. Tests that make real calls point the client's settings at a scripted loopback server,
// whose own thread answers and records requests. That server must be listening before the settings
// take its port, and its request list is compared after the client has returned. Colour depends on
// the -color setting and on standard output, so tests force the setting or swap the stream for a
// pseudo-terminal.
UniValue GetinfoJson(const std::string& text)
{
    UniValue v;
    if (!v.read(text)) throw std::runtime_error("bad JSON in test: " + text);
    return v;
}

/** The text of the exception f throws, or "no exception". */
std::string GetinfoThrown(const std::function<void()>& f)
{
    try {
        // Exceptions not derived from std::exception pass through to the test framework.
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    // A fixed text instead of an empty string, so that a missing exception shows up readably in
    // the failed comparison.
    return "no exception";
}

/** A getnetworkinfo result with the given warnings and networks. */
std::string GetinfoNetworkResult(const std::string& warnings = "\"\"", const std::string& networks = "[]")
{
    // Both arguments are pasted in as raw JSON, so a string must bring its own quotes: the default
    // for warnings is the two characters of an empty JSON string. The trailing zeros of relayfee
    // matter, because the expected dashboards repeat the number's text digit for digit.
    return R"({"version":290601,"subversion":"/x/","timeoffset":-3,"connections":7,"connections_in":3,)"
           R"("connections_out":4,"networks":)" + networks + R"(,"relayfee":0.00001000,"warnings":)" + warnings + "}";
}

std::string GetinfoChainResult(const std::string& progress = "0.5")
{
    // The progress text goes in unquoted and so has to be a valid JSON number. The difficulty in
    // exponent form checks that numbers reach the output without being reformatted.
    return R"({"chain":"regtest","blocks":200,"headers":201,"verificationprogress":)" + progress +
           R"(,"difficulty":4.656542373906925e-10})";
}

/** One member of a batch reply. */
std::string GetinfoMember(int id, const std::string& result, const std::string& error = "null")
{
    // The result and the error are raw JSON too. GetinfoMember(2, "null") gives
    // {"result":null,"error":null,"id":2}, a member with neither a value nor a failure.
    return "{\"result\":" + result + ",\"error\":" + error + ",\"id\":" + std::to_string(id) + "}";
}

UniValue GetinfoMerge(const std::string& batch)
{
    // A new handler for each merge, with no BuildRequest call before it: merging needs nothing
    // remembered from the request.
    GetinfoRequestHandler handler;
    return handler.HandleReply(GetinfoJson(batch));
}

/** The merged result of a batch of four members with the given wallet results. */
UniValue GetinfoMerged(const std::string& network, const std::string& chain, const std::string& wallet = "null",
                       const std::string& balances = "null")
{
    // The ids follow the order of the batch that BuildRequest makes: network, chain, wallet,
    // balances. With the last two left at null the merged result has no wallet members, which is
    // how the tests get a dashboard without a wallet block.
    const UniValue reply = GetinfoMerge("[" + GetinfoMember(0, network) + "," + GetinfoMember(1, chain) + "," +
                                        GetinfoMember(2, wallet) + "," + GetinfoMember(3, balances) + "]");
    return reply["result"];
}

std::string GetinfoRepeat(const char* shade, int n)
{
    // A shade is a UTF-8 sequence of several bytes, so it is appended as a string; the fill
    // constructor of std::string repeats a single char only. n counts shades, not bytes, and zero
    // gives an empty string.
    std::string s;
    for (int i = 0; i < n; ++i) s += shade;
    return s;
}

/** -color forced for the length of a test, on a clean registry. */
class GetinfoDashboardTest : public ::testing::Test
{
protected:
    ForcedSettings m_settings;
    // Without a forced value the colours would depend on where standard output goes, and the
    // expected texts contain no escape sequences.
    void SetUp() override { m_settings.Force("-color", "never"); }
};

/**
 * A loopback HTTP server answering each request with the JSON its script returns for the request's
 * target and body; it records every request.
 */
class GetinfoScriptedServer
{
public:
    using Script = std::function<std::string(const std::string& target, const UniValue& body)>;

    explicit GetinfoScriptedServer(Script script) : m_script{std::move(script)}
    {
        // The address is left at port 0, so bind picks a free port and getsockname reads it back.
        // Connections wait in the listen backlog while the single server thread is busy with
        // another one.
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(m_fd, 16) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        m_port = ntohs(addr.sin_port);
        // Started last, in the body: Run uses m_fd, and Serve uses m_mutex and m_requests, which
        // are declared after m_thread and would not exist yet if the thread began in the
        // initializer list.
        m_thread = std::thread([this] { Run(); });
    }
    ~GetinfoScriptedServer()
    {
        // The order matters. Run sees the flag after at most one 20 ms poll, or once the
        // connection it is serving ends, and the listening socket is closed only when no thread
        // can still poll or accept on it.
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    // The thread holds this object's address and the destructor closes its socket, so a copy or a
    // move must not exist.
    GetinfoScriptedServer(const GetinfoScriptedServer&) = delete;
    GetinfoScriptedServer& operator=(const GetinfoScriptedServer&) = delete;

    uint16_t Port() const { return m_port; }
    /** Target and method of each request so far, as "target method". */
    std::vector<std::string> Requests()
    {
        // Returns a copy taken under the lock, since the server thread may be appending. Serve
        // records a request before it answers, so a client that has its reply will find the
        // request here.
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_requests;
    }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The short timeout exists for m_stop: a blocking accept would leave the destructor
            // waiting in join when no further client connects.
            if (poll(&p, 1, 20) != 1) continue;
            const int conn = accept(m_fd, nullptr, nullptr);
            if (conn < 0) continue;
            // One connection at a time, one request on each, so the script is never run
            // concurrently and the recorded order is the order of serving.
            Serve(conn);
            close(conn);
        }
    }
    void Serve(int conn)
    {
        std::string in;
        // npos means that the blank line ending the headers has not arrived yet. Headers and body
        // may come in any number of pieces, so the loop appends to the buffer and tests it again
        // after each read.
        size_t body_start{std::string::npos};
        size_t length{0};
        char buf[4096];
        while (true) {
            if (body_start == std::string::npos) {
                const size_t end = in.find("\r\n\r\n");
                if (end != std::string::npos) {
                    body_start = end + 4;
                    const size_t cl = in.find("Content-Length: ");
                    // The match must lie before the blank line, so the same words inside a body
                    // are ignored. 16 is the length of "Content-Length: " with its space. The name
                    // is matched with exactly this spelling, and without it the length stays 0.
                    if (cl != std::string::npos && cl < end) length = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
                }
            }
            if (body_start != std::string::npos && in.size() >= body_start + length) break;
            pollfd p{conn, POLLIN, 0};
            // After five seconds of silence, or when the peer closes early, the request is dropped
            // without a reply or a record, and Run closes the connection. This bounds how long a
            // stalled client can hold up the destructor.
            if (poll(&p, 1, 5000) != 1) return;
            const ssize_t n = recv(conn, buf, sizeof(buf), 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        // Takes the text between the first two spaces of the request line. In "POST /wallet/a
        // HTTP/1.1" they are at 4 and 14, so 14 - 4 - 1 = 9 characters are taken from index 5:
        // "/wallet/a".
        const std::string target = in.substr(in.find(' ') + 1, in.find(' ', in.find(' ') + 1) - in.find(' ') - 1);
        const UniValue body = GetinfoJson(in.substr(body_start, length));
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            // A batch is an array and has no single method name, so it is recorded as "batch"; a
            // -getinfo request to the root reads "/ batch". The braces end the lock before the
            // script runs.
            m_requests.push_back(target + " " + (body.isArray() ? std::string{"batch"} : body["method"].getValStr()));
        }
        // The script runs on the server thread, so it may only touch data that outlives the server
        // or is not changed meanwhile. It must not throw, as an exception leaving a thread
        // function ends the process.
        const std::string reply = m_script(target, body);
        // The HTTP status is 200 even when the JSON carries an error, so the client finds such
        // failures in the body alone. "Connection: close" matches Run, which closes after one
        // request.
        const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
        size_t sent{0};
        while (sent < out.size()) {
            // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client
            // that has gone away into an error return; otherwise SIGPIPE could end the test
            // process.
            const ssize_t n = send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    Script m_script;
    int m_fd{-1};
    uint16_t m_port{0};
    // Written by the destroying thread and read by the server thread, hence atomic. The script,
    // socket and port need no lock because they are set before the thread starts and do not change
    // while it runs.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Guards m_requests.
    StdMutex m_mutex;
    std::vector<std::string> m_requests;
};

/** Standard output pointed at a pseudo-terminal for the guard's lifetime. */
class GetinfoStdoutOnPty
{
public:
    GetinfoStdoutOnPty()
    {
        // Text still buffered belongs to the old destination, so it has to leave before the
        // descriptor is switched.
        std::fflush(stdout);
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process. The slave side can be opened only after grantpt and unlockpt.
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) throw std::runtime_error("no pty");
        const int slave = open(ptsname(m_master), O_RDWR | O_NOCTTY);
        if (slave < 0) throw std::runtime_error("no pty slave");
        m_saved = dup(STDOUT_FILENO);
        dup2(slave, STDOUT_FILENO);
        // Descriptor 1 now refers to the slave, so this extra one is not needed.
        close(slave);
    }
    ~GetinfoStdoutOnPty()
    {
        // The reverse order of the constructor: text written under the guard goes to the
        // pseudo-terminal, then the saved descriptor takes its place as standard output, and the
        // master is closed last.
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        close(m_master);
    }
    GetinfoStdoutOnPty(const GetinfoStdoutOnPty&) = delete;
    GetinfoStdoutOnPty& operator=(const GetinfoStdoutOnPty&) = delete;

private:
    // Kept open while the slave is standard output, since writes to a slave without a master fail.
    // Nothing reads from it, so large output under the guard would fill the terminal's buffer and
    // block.
    int m_master{-1};
    int m_saved{-1};
};

} // namespace

TEST(CliGetinfo, BatchRequestAndArguments)
{
    GetinfoRequestHandler handler;
    // The ids 0 to 3 are the slots by which the merge later finds each result, whatever the order
    // of the reply. Without arguments "params" is null.
    EXPECT_EQ(handler.BuildRequest("", {}).write(),
              R"([{"method":"getnetworkinfo","params":null,"id":0,"jsonrpc":"2.0"},)"
              R"({"method":"getblockchaininfo","params":null,"id":1,"jsonrpc":"2.0"},)"
              R"({"method":"getwalletinfo","params":null,"id":2,"jsonrpc":"2.0"},)"
              R"({"method":"getbalances","params":null,"id":3,"jsonrpc":"2.0"}])");
    EXPECT_EQ(GetinfoThrown([&] { handler.BuildRequest("", {"x"}); }), "-getinfo takes no arguments");
}

TEST(CliGetinfo, MergeBatchReply)
{
    const std::string net = GetinfoMember(0, GetinfoNetworkResult());
    const std::string chain = GetinfoMember(1, GetinfoChainResult());
    const std::string wallet_ok = GetinfoMember(2, R"({"walletname":"w","keypoolsize":1000,"paytxfee":0.00000000,"unlocked_until":0})");
    const std::string balances_ok = GetinfoMember(3, R"({"mine":{"trusted":1.25000000,"untrusted_pending":0}})");
    const std::string wallet_err = GetinfoMember(2, "null", R"({"code":-19,"message":"Wallet file not specified"})");
    const std::string balances_err = GetinfoMember(3, "null", R"({"code":-19,"message":"Wallet file not specified"})");
    const std::string net_err = GetinfoMember(0, "null", R"({"code":-1,"message":"net failed"})");
    const std::string chain_err = GetinfoMember(1, "null", R"({"code":-2,"message":"chain failed"})");

    // Ids out of order land in their slots; values keep their text.
    const UniValue full = GetinfoMerge("[" + balances_ok + "," + chain + "," + wallet_ok + "," + net + "]");
    // The member order is fixed by the merge, not by the batch. The three connection counts are
    // gathered into one object, "subversion" and "untrusted_pending" are dropped, and the merged
    // reply has id 1 whatever ids its parts had.
    EXPECT_EQ(full.write(),
              R"({"jsonrpc":"2.0","result":{"version":290601,"blocks":200,"headers":201,"verificationprogress":0.5,)"
              R"("timeoffset":-3,"connections":{"in":3,"out":4,"total":7},"networks":[],)"
              R"("difficulty":4.656542373906925e-10,"chain":"regtest","has_wallet":true,"keypoolsize":1000,)"
              R"("walletname":"w","unlocked_until":0,"paytxfee":0.00000000,"balance":1.25000000,)"
              R"("relayfee":0.00001000,"warnings":""},"id":1})");

    struct Case {
        std::string batch;
        std::string expected; //!< compact reply, or the members expected / absent
    };
    // An error of getnetworkinfo or getblockchaininfo is the reply, getnetworkinfo's first.
    for (const Case& c : std::vector<Case>{
             {"[" + net_err + "," + chain_err + "," + wallet_ok + "," + balances_ok + "]", net_err},
             {"[" + chain_err + "," + net + "," + wallet_ok + "," + balances_ok + "]", chain_err},
         }) {
        // The failing member comes back whole, with its own id: a getnetworkinfo failure keeps id
        // 0. In the first row both calls fail and the network error wins; in the second the chain
        // error is found although it stands first in the array.
        EXPECT_EQ(GetinfoMerge(c.batch).write(), GetinfoJson(c.expected).write());
    }

    // Wallet errors only leave the wallet members and the balance out.
    const UniValue no_wallet = GetinfoMerge("[" + net + "," + chain + "," + wallet_err + "," + balances_err + "]");
    EXPECT_TRUE(no_wallet["error"].isNull());
    for (const char* key : {"has_wallet", "keypoolsize", "walletname", "unlocked_until", "paytxfee", "balance"}) {
        // "has_wallet" is absent here rather than false, so readers have to test whether the key
        // exists.
        EXPECT_FALSE(no_wallet["result"].exists(key)) << key;
    }
    EXPECT_EQ(no_wallet["result"]["warnings"].write(), "\"\"");

    // A null "unlocked_until" is left out; a missing value is copied as null.
    const UniValue unlocked_null = GetinfoMerge("[" + net + "," + chain + "," +
                                                GetinfoMember(2, R"({"walletname":"","unlocked_until":null})") + "," +
                                                balances_err + "]");
    // The wallet result names neither a keypool size nor a fee. Those two appear as null, while
    // "unlocked_until" appears only with a value and "balance" only when getbalances succeeded.
    EXPECT_FALSE(unlocked_null["result"].exists("unlocked_until"));
    EXPECT_TRUE(unlocked_null["result"].exists("keypoolsize"));
    EXPECT_TRUE(unlocked_null["result"]["keypoolsize"].isNull());
    EXPECT_TRUE(unlocked_null["result"].exists("paytxfee"));
    EXPECT_FALSE(unlocked_null["result"].exists("balance"));

    // Malformed batches.
    for (const auto& [batch, message] : std::vector<std::pair<std::string, std::string>>{
             {"{}", "Batch must be an array"},
             {"[1]", "Batch member must be an object"},
             {"[" + GetinfoMember(1, "null") + "]", "Batch member id is larger than batch size"},
             {"[" + GetinfoMember(-1, "null") + "]", "Batch member id is larger than batch size"},
             {R"([{"result":null,"error":null,"id":4294967296}])", "JSON integer out of range"},
             {R"([{"result":null,"error":null,"id":"0"}])", "JSON value of type string is not of expected type number"},
         }) {
        // The init-capture is needed because C++17 does not let a lambda capture a structured
        // binding by name. In a batch of one the only valid id is 0, so 1 and -1 are both refused,
        // and 4294967296 fails as too large for an int instead of wrapping round to 0.
        EXPECT_EQ(GetinfoThrown([&batch = batch] { GetinfoMerge(batch); }), message) << batch;
    }

    // Two members: the missing ones read as null, never past the end.
    const UniValue two = GetinfoMerge("[" + chain + "," + net + "]");
    // A batch of two allows the ids 0 and 1, so both of these members are accepted even in reverse
    // order.
    EXPECT_EQ(two["result"]["blocks"].write(), "200");
    EXPECT_FALSE(two["result"].exists("has_wallet"));
    EXPECT_FALSE(two["result"].exists("balance"));
    // ... and a result that lacks a value needed for the dashboard fails with the type error.
    ForcedSettings settings;
    settings.Force("-color", "never");
    // An empty chain result passes the merge, which copies the absent values as null. The failure
    // comes later, when the formatter needs a number.
    const UniValue two_bare = GetinfoMerge("[" + net + "," + GetinfoMember(1, "{}") + "]");
    EXPECT_EQ(GetinfoThrown([&] { FormatGetinfoDashboard(two_bare["result"]); }),
              "JSON value of type null is not of expected type number");
}

TEST_F(GetinfoDashboardTest, GoldenDashboards)
{
    const std::string dark{"\u2592"};
    const std::string light{"\u2591"};
    const std::string head = "Chain: regtest\nBlocks: 200\nHeaders: 201\n";
    const std::string net_block = "Difficulty: 4.656542373906925e-10\n\n"
                                  "Network: in 3, out 4, total 7\nVersion: 290601\nTime offset (s): -3\n";

    // Progress bar and percentage.
    for (const auto& [progress, line] : std::vector<std::pair<std::string, std::string>>{
             {"0.5", GetinfoRepeat("\u2592", 10) + GetinfoRepeat("\u2591", 10) + " 50.0000%"},
             {"0.123", GetinfoRepeat("\u2592", 3) + GetinfoRepeat("\u2591", 18) + " 12.3000%"},
             {"0", GetinfoRepeat("\u2591", 20) + " 0.0000%"},
             {"0.999", "99.9000%"},
             // Outside 0..1: no shades, only the space below 0.99.
             {"-0.5", " -50.0000%"},
             {"1.5", "150.0000%"},
         }) {
        // The dark and light parts of the bar are each rounded up from 20 shades. For 0.123 that
        // is 2.46 to 3 dark and 17.54 to 18 light, so the bar is 21 wide; 0.5 gives 10 and 10. At
        // 0.999 there is no bar at all.
        const UniValue result = GetinfoMerged(GetinfoNetworkResult(), GetinfoChainResult(progress));
        EXPECT_EQ(FormatGetinfoDashboard(result),
                  head + "Verification progress: " + line + "\n" + net_block +
                      "Proxies: n/a\nMin tx relay fee rate (COIN/kvB): 0.00001000\n\nWarnings: (none)")
            << progress;
    }

    // Proxies grouped by first use; warnings as a string, an array, or empty.
    const std::string networks =
        R"([{"name":"ipv4","proxy":"127.0.0.1:9050"},{"name":"ipv6","proxy":"127.0.0.1:9050"},)"
        R"({"name":"onion","proxy":"127.0.0.1:9150"},{"name":"i2p","proxy":""},{"name":"cjdns","proxy":"127.0.0.1:9050"}])";
    for (const auto& [warnings, text] : std::vector<std::pair<std::string, std::string>>{
             {R"("Disk space is low")", "Disk space is low"},
             {R"(["first warning","second warning"])", "first warning\nsecond warning"},
             {"[]", "(none)"},
             {R"("")", "(none)"},
         }) {
        // Progress 0.999 leaves the bar out, so the rows differ in the warnings alone. The i2p
        // entry has an empty proxy and is listed nowhere, and cjdns joins the first group although
        // onion stands between them.
        const UniValue result = GetinfoMerged(GetinfoNetworkResult(warnings, networks), GetinfoChainResult("0.999"));
        EXPECT_EQ(FormatGetinfoDashboard(result),
                  head + "Verification progress: 99.9000%\n" + net_block +
                      "Proxies: 127.0.0.1:9050 (ipv4, ipv6, cjdns), 127.0.0.1:9150 (onion)\n"
                      "Min tx relay fee rate (COIN/kvB): 0.00001000\n\nWarnings: " + text)
            << warnings;
    }

    // The wallet block with an empty name, the balance, and the balances table of several wallets.
    UniValue result = GetinfoMerged(GetinfoNetworkResult(), GetinfoChainResult("0.999"),
                                    R"({"walletname":"","keypoolsize":1000,"paytxfee":0.00000000,"unlocked_until":0})",
                                    R"({"mine":{"trusted":1.50000000}})");
    // The merge does not produce "balances" and "total_balance"; in a real run FetchWalletBalances
    // adds them, so they are put in by hand here. Building the numbers from text keeps their
    // trailing zeros.
    UniValue balances{UniValue::VOBJ};
    balances.pushKV("", UniValue{UniValue::VNUM, "1.50000000"});
    balances.pushKV("savings", UniValue{UniValue::VNUM, "0.25000000"});
    result.pushKV("balances", balances);
    result.pushKV("total_balance", UniValue{UniValue::VNUM, "1.75000000"});
    const std::string tail = "Wallet: \"\"\nKeypool size: 1000\nUnlocked until: 0\n"
                             "Transaction fee rate (-paytxfee) (COIN/kvB): 0.00000000\n\n"
                             "Balance: 1.50000000\n\n";
    EXPECT_EQ(FormatGetinfoDashboard(result),
              head + "Verification progress: 99.9000%\n" + net_block +
                  "Proxies: n/a\nMin tx relay fee rate (COIN/kvB): 0.00001000\n\n" + tail +
                  "Balances\n1.50000000 \"\"\n0.25000000 savings\n\nTotal balance: 1.75000000\n\nWarnings: (none)");

    // A 12-character balance widens the column to 12.
    balances.pushKV("big", UniValue{UniValue::VNUM, "100.00000000"});
    result.pushKV("balances", balances);
    const std::string text = FormatGetinfoDashboard(result);
    // Ten-character balances get two spaces to line up on the right with the twelve of
    // "100.00000000". Only the table is searched for: the total was not raised for the new wallet,
    // so it is no sum of these rows.
    EXPECT_NE(text.find("Balances\n  1.50000000 \"\"\n  0.25000000 savings\n100.00000000 big\n\n"), std::string::npos) << text;
    // No wallet: no wallet lines at all.
    const std::string bare = FormatGetinfoDashboard(GetinfoMerged(GetinfoNetworkResult(), GetinfoChainResult()));
    for (const char* absent : {"Wallet", "Keypool", "Balance", "Unlocked"}) {
        EXPECT_EQ(bare.find(absent), std::string::npos) << absent;
    }

    // A "networks" value that is neither array nor object is a type error.
    result.pushKV("networks", "none");
    EXPECT_EQ(GetinfoThrown([&] { FormatGetinfoDashboard(result); }),
              "JSON value of type string is not of expected type array");
}

TEST_F(GetinfoDashboardTest, ColourSetting)
{
    const UniValue result = GetinfoMerged(GetinfoNetworkResult(R"("w")"), GetinfoChainResult("0.999"),
                                          R"({"walletname":"w","keypoolsize":1,"paytxfee":0})",
                                          R"({"mine":{"trusted":2}})");
    // The chain, network and wallet headings are coloured as whole lines, but for the balance and
    // the warnings the colour ends after the label.
    const std::string coloured =
        "\x1b[34mChain: regtest\x1b[0m\nBlocks: 200\nHeaders: 201\nVerification progress: 99.9000%\n"
        "Difficulty: 4.656542373906925e-10\n\n\x1b[32mNetwork: in 3, out 4, total 7\x1b[0m\nVersion: 290601\n"
        "Time offset (s): -3\nProxies: n/a\nMin tx relay fee rate (COIN/kvB): 0.00001000\n\n"
        "\x1b[35mWallet: w\x1b[0m\nKeypool size: 1\nTransaction fee rate (-paytxfee) (COIN/kvB): 0\n\n"
        "\x1b[36mBalance:\x1b[0m 2\n\n\x1b[33mWarnings:\x1b[0m w";
    std::string plain;
    for (size_t i = 0; i < coloured.size(); ++i) {
        if (coloured[i] == '\x1b') {
            // Derives the plain text from the coloured one so the two cannot drift apart. In
            // "\x1b[34mChain" the escape is at 0 and the search stops at the "m" at 4; the loop's
            // increment then moves on to "C".
            i = coloured.find('m', i);
        } else {
            plain += coloured[i];
        }
    }
    // The rows with "auto" or no setting and no pseudo-terminal expect plain text, which holds
    // only if standard output is not a terminal to begin with.
    ASSERT_EQ(isatty(STDOUT_FILENO), 0) << "tests run with standard output on a pipe or file";

    struct Case {
        // Empty means that the option is not set at all, which has to behave like "auto".
        std::optional<std::string> setting;
        bool pty;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {"always", false, coloured},
             {"never", true, plain},
             {"never", false, plain},
             {"auto", true, coloured},
             {"auto", false, plain},
             {std::nullopt, true, coloured},
             {std::nullopt, false, plain},
         }) {
        // Removes the "never" forced by SetUp as well as the previous row's value; otherwise the
        // rows without a setting would not test an unset option.
        m_settings.Clear();
        if (c.setting) m_settings.Force("-color", *c.setting);
        std::string text;
        if (c.pty) {
            // The guard lives only in this block, so standard output is restored before a failed
            // comparison prints its message.
            GetinfoStdoutOnPty pty;
            text = FormatGetinfoDashboard(result);
        } else {
            text = FormatGetinfoDashboard(result);
        }
        EXPECT_EQ(text, c.expected) << c.setting.value_or("(none)") << " pty " << c.pty;
    }
    for (const char* bad : {"sometimes", "", "ALWAYS"}) {
        // An empty value is refused, unlike an unset option, and the match is case-sensitive.
        m_settings.Force("-color", bad);
        EXPECT_EQ(GetinfoThrown([&] { FormatGetinfoDashboard(result); }),
                  "Invalid value for -color option. Valid values: always, auto, never.")
            << bad;
    }
}

TEST(CliGetinfo, FetchWalletBalances)
{
    SelectBaseParams(ChainType::REGTEST);
    struct Case {
        std::string listwallets;                                 //!< the listwallets reply
        std::vector<std::pair<std::string, std::string>> wallets; //!< wallet path -> getbalances reply
        std::string expected;                                    //!< members added, or "!" and the error
    };
    // The balance is pasted in unquoted, so a row can also supply a JSON string, as with
    // "\"1.5\"".
    const auto ok = [](const std::string& balance) {
        return R"({"result":{"mine":{"trusted":)" + balance + R"(,"untrusted_pending":0}},"error":null,"id":1})";
    };
    const std::string failed{R"({"result":null,"error":{"code":-18,"message":"Requested wallet does not exist"},"id":1})"};
    // Each balance keeps its text while the total is printed with eight decimals: "1.5" and 1 give
    // 2.50000000, and 20999999.99999999 plus 0.00000001 gives 21000000.00000000. A ninth decimal
    // is an invalid amount; a negative one, or one above 21000000, is out of range. If every
    // wallet fails, the table is empty and the total zero, which differs from adding nothing.
    const std::vector<Case> cases{
        {R"({"result":["a","b"],"error":null,"id":1})",
         {{"/wallet/a", ok("1.50000000")}, {"/wallet/b", ok("0.25000000")}},
         R"({"balances":{"a":1.50000000,"b":0.25000000},"total_balance":1.75000000})"},
        // A wallet whose getbalances fails is left out; the empty name travels as an empty path.
        {R"({"result":["","gone","c"],"error":null,"id":1})",
         {{"/wallet/", ok("0.00000001")}, {"/wallet/gone", failed}, {"/wallet/c", ok("20999999.99999999")}},
         R"({"balances":{"":0.00000001,"c":20999999.99999999},"total_balance":21000000.00000000})"},
        {R"({"result":["a","b"],"error":null,"id":1})", {{"/wallet/a", failed}, {"/wallet/b", failed}},
         R"({"balances":{},"total_balance":0.00000000})"},
        {R"({"result":["a","b"],"error":null,"id":1})", {{"/wallet/a", ok("\"1.5\"")}, {"/wallet/b", ok("1")}},
         R"({"balances":{"a":"1.5","b":1},"total_balance":2.50000000})"},
        {R"({"result":["a","b"],"error":null,"id":1})", {{"/wallet/a", ok("\"abc\"")}, {"/wallet/b", ok("1")}}, "!Invalid amount"},
        {R"({"result":["a","b"],"error":null,"id":1})", {{"/wallet/a", ok("1")}, {"/wallet/b", ok("0.000000001")}}, "!Invalid amount"},
        {R"({"result":["a","b"],"error":null,"id":1})", {{"/wallet/a", ok("21000000.00000001")}, {"/wallet/b", ok("1")}}, "!Amount out of range"},
        {R"({"result":["a","b"],"error":null,"id":1})", {{"/wallet/a", ok("1")}, {"/wallet/b", ok("-0.00000001")}}, "!Amount out of range"},
        // Nothing to add: listwallets failed, or at most one wallet.
        {R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1})", {}, "{}"},
        {R"({"result":["only"],"error":null,"id":1})", {}, "{}"},
        {R"({"result":[],"error":null,"id":1})", {}, "{}"},
    };
    for (const Case& c : cases) {
        GetinfoScriptedServer server([&c](const std::string& target, const UniValue& body) -> std::string {
            if (target == "/" && body["method"].getValStr() == "listwallets") return c.listwallets;
            for (const auto& [path, reply] : c.wallets) {
                if (target == path && body["method"].getValStr() == "getbalances") return reply;
            }
            // A request no row foresees still gets a well-formed error reply, so the client does
            // not hang, and the recorded list then shows the extra call.
            return R"({"result":null,"error":{"code":-32601,"message":"unexpected"},"id":1})";
        });
        ForcedSettings settings;
        settings.Force("-rpcconnect", "127.0.0.1");
        settings.Force("-rpcport", std::to_string(server.Port()));
        // With a user and a password set, the client needs no cookie file. The scripted server
        // does not look at the credentials.
        settings.Force("-rpcuser", "user");
        settings.Force("-rpcpassword", "pass");
        // Starts as an empty object because FetchWalletBalances adds members to it; when there is
        // nothing to add it is written as "{}".
        UniValue result{UniValue::VOBJ};
        std::string outcome;
        try {
            FetchWalletBalances(result);
            outcome = result.write();
        } catch (const std::runtime_error& e) {
            outcome = std::string{"!"} + e.what();
        }
        EXPECT_EQ(outcome, c.expected) << c.listwallets;
        // listwallets on the server's root, then each wallet's getbalances on its own path, in order.
        if (c.expected[0] == '!') continue;
        std::vector<std::string> expected_requests{"/ listwallets"};
        // The rows with nothing to add list no wallets, so they expect the listwallets request
        // alone: a single loaded wallet must not be asked for its balance here.
        for (const auto& [path, reply] : c.wallets) expected_requests.push_back(path + " getbalances");
        EXPECT_EQ(server.Requests(), expected_requests) << c.listwallets;
    }
}

TEST(CliGetinfo, DriverRunsTheDashboard)
{
    SelectBaseParams(ChainType::REGTEST);
    const std::string batch_reply =
        "[" + GetinfoMember(0, GetinfoNetworkResult()) + "," + GetinfoMember(1, GetinfoChainResult("0.999")) + "," +
        GetinfoMember(2, R"({"walletname":"w","keypoolsize":7,"paytxfee":0.00000000})") + "," +
        GetinfoMember(3, R"({"mine":{"trusted":3.00000000}})") + "]";
    // Both wallet calls fail, yet the command goes on: these errors only remove the wallet block,
    // and the balances table takes its place.
    const std::string no_wallet_batch_reply =
        "[" + GetinfoMember(0, GetinfoNetworkResult()) + "," + GetinfoMember(1, GetinfoChainResult("0.999")) + "," +
        GetinfoMember(2, "null", R"({"code":-19,"message":"Wallet file not specified"})") + "," +
        GetinfoMember(3, "null", R"({"code":-19,"message":"Wallet file not specified"})") + "]";
    const std::string common = "Chain: regtest\nBlocks: 200\nHeaders: 201\nVerification progress: 99.9000%\n"
                               "Difficulty: 4.656542373906925e-10\n\nNetwork: in 3, out 4, total 7\nVersion: 290601\n"
                               "Time offset (s): -3\nProxies: n/a\nMin tx relay fee rate (COIN/kvB): 0.00001000\n\n";
    struct Case {
        std::vector<std::pair<std::string, std::string>> settings;
        std::string batch_reply;
        std::string balance_b; //!< getbalances "trusted" of wallet b
        // The value returned by CommandLineRPC, before any shortening by the shell: code -32601
        // gives 32601.
        int status;
        std::string out;
        std::string err;
        std::vector<std::string> requests;
    };
    const std::vector<Case> cases{
        // No wallet named: the batch, then every loaded wallet's balance.
        {{}, no_wallet_batch_reply, "0.25000000", 0,
         common + "Balances\n1.50000000 a\n0.25000000 b\n\nTotal balance: 1.75000000\n\nWarnings: (none)\n", "",
         {"/ batch", "/ listwallets", "/wallet/a getbalances", "/wallet/b getbalances"}},
        // A named wallet: the batch on its path and nothing more.
        {{{"-rpcwallet", "w"}}, batch_reply, "0.25000000", 0,
         common + "Wallet: w\nKeypool size: 7\nTransaction fee rate (-paytxfee) (COIN/kvB): 0.00000000\n\n"
                  "Balance: 3.00000000\n\nWarnings: (none)\n",
         "", {"/wallet/w batch"}},
        // A bad -color is found only after all calls.
        {{{"-color", "sometimes"}}, no_wallet_batch_reply, "0.25000000", 1, "",
         "error: Invalid value for -color option. Valid values: always, auto, never.\n",
         {"/ batch", "/ listwallets", "/wallet/a getbalances", "/wallet/b getbalances"}},
        // A bad balance ends the command without a dashboard.
        {{}, no_wallet_batch_reply, "\"x\"", 1, "", "error: Invalid amount\n",
         {"/ batch", "/ listwallets", "/wallet/a getbalances", "/wallet/b getbalances"}},
        // A failed getnetworkinfo is the command's error; nothing else is asked.
        {{}, "[" + GetinfoMember(0, "null", R"({"code":-32601,"message":"Method not found"})") + "]", "0", 32601, "",
         "error code: -32601\nerror message:\nMethod not found\n", {"/ batch"}},
    };
    for (const Case& c : cases) {
        GetinfoScriptedServer server([&c](const std::string& target, const UniValue& body) -> std::string {
            // The batch is answered alike on every path; whether it went to the root or to the
            // named wallet is checked through the recorded requests.
            if (body.isArray()) return c.batch_reply;
            const std::string& method = body["method"].getValStr();
            if (method == "listwallets") return R"({"result":["a","b"],"error":null,"id":1})";
            const std::string balance = target == "/wallet/a" ? "1.50000000" : c.balance_b;
            return R"({"result":{"mine":{"trusted":)" + balance + R"(}},"error":null,"id":1})";
        });
        ForcedSettings settings;
        settings.Force("-rpcconnect", "127.0.0.1");
        settings.Force("-rpcport", std::to_string(server.Port()));
        settings.Force("-rpcuser", "user");
        settings.Force("-rpcpassword", "pass");
        settings.Force("-getinfo", true);
        settings.Force("-color", "never");
        // Applied after the defaults so that a row can replace them, as the one with a bad -color
        // does.
        for (const auto& [name, value] : c.settings) settings.Force(name, value);
        // Writable arrays, because argv has the type char*[] and string literals are constant. The
        // count passed on is 2, without the closing null pointer.
        char program[] = "tarnwick-cli";
        char option[] = "-getinfo";
        char* argv[] = {program, option, nullptr};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = CommandLineRPC(2, argv);
        // Text still held by std::cout would miss the capture. Both captures end before the
        // checks, so that failure messages reach the real output.
        std::cout.flush();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << err;
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(server.Requests(), c.requests);
    }
}
