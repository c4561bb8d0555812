// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The socket loop, the message handler, sending and flow control, over real sockets.

#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <protocol.h>
#include <random.h>
#include <scheduler.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** Both ends of a TCP connection over loopback. */
std::pair<std::shared_ptr<Sock>, std::shared_ptr<Sock>> NetLoopTcpPair()
{
    const int listen_fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (listen_fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd, 1) != 0 ||
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listen_fd);
        throw std::runtime_error("listen failed");
    }
    const int connect_fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (connect_fd < 0 || ::connect(connect_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(listen_fd);
        throw std::runtime_error("connect failed");
    }
    const int accept_fd{::accept(listen_fd, nullptr, nullptr)};
    ::close(listen_fd);
    if (accept_fd < 0) throw std::runtime_error("accept failed");
    return {std::make_shared<Sock>(connect_fd), std::make_shared<Sock>(accept_fd)};
}

struct NetLoopMessage {
    std::string type;
    std::vector<uint8_t> payload;
    bool operator==(const NetLoopMessage&) const = default;
};

CSerializedNetMsg NetLoopMsg(const std::string& type, std::vector<uint8_t> payload)
{
    CSerializedNetMsg msg;
    msg.m_type = type;
    msg.data = std::move(payload);
    return msg;
}

/** A message processor for the loop's tests: takes one message per call and keeps it, answers
 *  "ping" with "pong", pushes the messages queued for a peer while the peer is not paused, and can
 *  stop polling, claim more work, burn CPU time or wake the handler from inside a pass. */
class NetLoopEvents final : public NetEventsInterface
{
public:
    CConnman* m_connman{nullptr};
    std::atomic<bool> m_polling{true};
    std::atomic<bool> m_claim_more{false};
    std::atomic<bool> m_wake_in_next_call{false};
    std::atomic<bool> m_burn_cpu{false};

    void RegisterPeer(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasDesiredServiceFlags(ServiceFlags) const override { return true; }

    bool ProcessMessages(CNode* pnode, std::atomic<bool>&) override EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex)
    {
        {
            LOCK(m_mutex);
            ++m_process_calls[pnode->GetId()];
            m_call_times.push_back(std::chrono::steady_clock::now());
            m_thread_names.insert(util::ThreadGetInternalName());
        }
        if (m_wake_in_next_call.exchange(false)) m_connman->WakeMessageHandler();
        if (m_burn_cpu) {
            const int64_t start{ThreadCpuTimeNanos()};
            while (ThreadCpuTimeNanos() - start < 200'000) {
            }
        }
        if (!m_polling) return m_claim_more;

        auto polled{pnode->PollMessage()};
        if (!polled) return m_claim_more;
        auto& [msg, more]{*polled};
        std::vector<uint8_t> payload(msg.m_payload.size());
        if (!payload.empty()) std::memcpy(payload.data(), msg.m_payload.data(), payload.size());
        if (msg.m_type == "ping") m_connman->PushMessage(pnode, NetLoopMsg("pong", payload));
        LOCK(m_mutex);
        m_received[pnode->GetId()].push_back({msg.m_type, std::move(payload)});
        return more || m_claim_more;
    }

    bool SendMessages(CNode* pnode) override EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex)
    {
        std::vector<NetLoopMessage> batch;
        {
            LOCK(m_mutex);
            ++m_send_calls[pnode->GetId()];
            auto& queue{m_outgoing[pnode->GetId()]};
            while (!queue.empty() && batch.size() < 64) {
                batch.push_back(std::move(queue.front()));
                queue.pop_front();
            }
        }
        size_t pushed{0};
        for (; pushed < batch.size() && !pnode->m_pause_send; ++pushed) {
            m_connman->PushMessage(pnode, NetLoopMsg(batch[pushed].type, batch[pushed].payload));
        }
        if (pushed < batch.size()) {
            LOCK(m_mutex);
            auto& queue{m_outgoing[pnode->GetId()]};
            for (size_t i = batch.size(); i > pushed; --i) queue.push_front(std::move(batch[i - 1]));
        }
        return true;
    }

    void Queue(NodeId id, std::vector<NetLoopMessage> msgs)
    {
        LOCK(m_mutex);
        for (auto& msg : msgs) m_outgoing[id].push_back(std::move(msg));
    }
    std::vector<NetLoopMessage> Received(NodeId id)
    {
        LOCK(m_mutex);
        return m_received[id];
    }
    size_t ReceivedCount(NodeId id)
    {
        LOCK(m_mutex);
        return m_received[id].size();
    }
    int ProcessCalls(NodeId id)
    {
        LOCK(m_mutex);
        return m_process_calls[id];
    }
    int SendCalls(NodeId id)
    {
        LOCK(m_mutex);
        return m_send_calls[id];
    }
    std::vector<std::chrono::steady_clock::time_point> CallTimes()
    {
        LOCK(m_mutex);
        return m_call_times;
    }
    std::set<std::string> ThreadNames()
    {
        LOCK(m_mutex);
        return m_thread_names;
    }

private:
    Mutex m_mutex;
    std::map<NodeId, std::deque<NetLoopMessage>> m_outgoing GUARDED_BY(m_mutex);
    std::map<NodeId, std::vector<NetLoopMessage>> m_received GUARDED_BY(m_mutex);
    std::map<NodeId, int> m_process_calls GUARDED_BY(m_mutex);
    std::map<NodeId, int> m_send_calls GUARDED_BY(m_mutex);
    std::vector<std::chrono::steady_clock::time_point> m_call_times GUARDED_BY(m_mutex);
    std::set<std::string> m_thread_names GUARDED_BY(m_mutex);
};

CConnman::Options NetLoopOpts(NetEventsInterface& events, uint32_t send_buffer = 1'000'000)
{
    CConnman::Options opts;
    opts.m_msgproc = &events;
    opts.m_max_automatic_connections = 125;
    opts.m_use_addrman_outgoing = false;
    opts.m_send_buffer_max_size = send_buffer;
    opts.m_receive_flood_size = 5'000'000;
    return opts;
}

std::vector<uint8_t> NetLoopRandomBytes(FastRandomContext& rng, size_t n)
{
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng.randbits(8));
    return out;
}

/** Counts the non-overlapping occurrences of a text. */
size_t ConnmanLoopCount(const std::string& text, const std::string& what)
{
    size_t count{0};
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++count;
    return count;
}

/** Polls the condition every millisecond for up to the limit. */
template <typename Pred>
bool NetLoopWaitFor(Pred pred, std::chrono::milliseconds limit = 60s)
{
    const auto deadline{std::chrono::steady_clock::now() + limit};
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class NetLoopTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    TempDir m_dir{"tw_netloop"};
    const SelectedChain m_chain{ChainType::REGTEST};
    ForcedSettings m_settings;
    NetGroupManager m_netgroup{{}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    bool m_saved_log_ips{g_log_ips};
    bool m_saved_listen{g_listen};
    CConnman::CaptureMessageFn m_saved_capture{CConnman::CaptureMessage};

    void SetUp() override
    {
        m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
        g_args_manager.ResetPathCache();
        fs::create_directories(g_args_manager.DataDirPath(/*net_specific=*/true));
        GetLogger().EnableCategory(VLog::NET);
        g_listen = false;
    }

    void TearDown() override
    {
        GetLogger().DisableCategory(VLog::NET);
        g_log_ips = m_saved_log_ips;
        g_listen = m_saved_listen;
        CConnman::CaptureMessage = m_saved_capture;
        g_proxy_interrupt.Reset();
        m_settings.Clear();
        g_args_manager.ResetPathCache();
        SetMockTime(0);
    }

    std::unique_ptr<CConnman> MakeConnman()
    {
        return std::make_unique<CConnman>(0x1337, 0x1338, m_addrman, m_netgroup, Params());
    }

    static CConnman::Options Opts(NetEventsInterface& events, uint32_t send_buffer = 1'000'000)
    {
        return NetLoopOpts(events, send_buffer);
    }

public:
    /** A heap peer record on the socket, as the manager frees it itself. */
    static CNode* NewNode(NodeId id, std::shared_ptr<Sock> sock, ConnectionType type, uint64_t flood_size = 5'000'000,
                          const std::string& ip = "192.0.2.1", uint16_t port = 53333)
    {
        CNodeOptions opts;
        opts.recv_flood_size = flood_size;
        return new CNode(id, std::move(sock), CAddress{LookupNumeric(ip, port), NODE_NETWORK}, 0, 0, CService{}, "", type,
                         /*inbound_onion=*/false, 0, std::move(opts));
    }

protected:
    /** Random messages of known types (never "pong", which only answers), sizes up to max_size. */
    static std::vector<NetLoopMessage> RandomMessages(FastRandomContext& rng, size_t count, size_t max_size)
    {
        std::vector<std::string> types;
        for (const std::string& type : KNOWN_MESSAGE_TYPES) {
            if (type != "pong") types.push_back(type);
        }
        std::vector<NetLoopMessage> msgs;
        for (size_t i = 0; i < count; ++i) {
            NetLoopMessage msg{types[rng.randrange(types.size())], NetLoopRandomBytes(rng, rng.randrange(max_size + 1))};
            if (msg.type == "ping") msg.payload = NetLoopRandomBytes(rng, 8);
            msgs.push_back(std::move(msg));
        }
        return msgs;
    }
};

/** Two started managers joined by one loopback connection: the outbound peer 0 in `a`, the
 *  inbound peer 1 in `b`, each driven by its own test processor. */
struct NetLoopPair {
    NetLoopEvents events_a;
    NetLoopEvents events_b;
    std::unique_ptr<CConnman> a;
    std::unique_ptr<CConnman> b;
    CScheduler scheduler;
    CNode* node_a{nullptr};
    CNode* node_b{nullptr};

    NetLoopPair(std::unique_ptr<CConnman> a_in, std::unique_ptr<CConnman> b_in, uint64_t flood_b = 5'000'000)
        : a{std::move(a_in)}, b{std::move(b_in)}
    {
        events_a.m_connman = a.get();
        events_b.m_connman = b.get();
        if (!a->Start(scheduler, NetLoopOpts(events_a)) || !b->Start(scheduler, NetLoopOpts(events_b))) {
            throw std::runtime_error("start failed");
        }
        auto [sock_a, sock_b]{NetLoopTcpPair()};
        node_a = NetLoopTest::NewNode(0, sock_a, ConnectionType::OUTBOUND_FULL_RELAY, 5'000'000, "127.0.0.1", 1);
        node_b = NetLoopTest::NewNode(1, sock_b, ConnectionType::INBOUND, flood_b, "127.0.0.1", 2);
        // Held by the test too, so that the records outlive any disconnection until the end.
        node_a->AddRef();
        node_b->AddRef();
        ConnmanTestAccess::AddNode(*a, *node_a);
        ConnmanTestAccess::AddNode(*b, *node_b);
    }

    ~NetLoopPair()
    {
        a->Interrupt();
        b->Interrupt();
        a->JoinThreads();
        b->JoinThreads();
        node_a->Release();
        node_b->Release();
        a->StopNodes();
        b->StopNodes();
    }

    NetLoopPair(const NetLoopPair&) = delete;
    NetLoopPair& operator=(const NetLoopPair&) = delete;
};

std::vector<NetLoopMessage> NetLoopPongsFor(const std::vector<NetLoopMessage>& msgs)
{
    std::vector<NetLoopMessage> pongs;
    for (const auto& msg : msgs) {
        if (msg.type == "ping") pongs.push_back({"pong", msg.payload});
    }
    return pongs;
}

/** The messages of the list other than "pong", and the "pong"s, each in order. */
std::pair<std::vector<NetLoopMessage>, std::vector<NetLoopMessage>> NetLoopSplitPongs(const std::vector<NetLoopMessage>& msgs)
{
    std::pair<std::vector<NetLoopMessage>, std::vector<NetLoopMessage>> split;
    for (const auto& msg : msgs) (msg.type == "pong" ? split.second : split.first).push_back(msg);
    return split;
}

TEST_F(NetLoopTest, TwoManagersExchangeTenThousandMessagesEachWayInOrder)
{
    constexpr size_t COUNT{10'000};
    FastRandomContext rng{/*deterministic=*/true};
    const std::vector<NetLoopMessage> to_b{RandomMessages(rng, COUNT, 2'000)};
    const std::vector<NetLoopMessage> to_a{RandomMessages(rng, COUNT, 2'000)};
    const std::vector<NetLoopMessage> pongs_to_a{NetLoopPongsFor(to_b)};
    const std::vector<NetLoopMessage> pongs_to_b{NetLoopPongsFor(to_a)};
    ASSERT_FALSE(pongs_to_a.empty());
    ASSERT_FALSE(pongs_to_b.empty());

    LogCapture capture;
    {
        NetLoopPair pair{MakeConnman(), MakeConnman()};
        pair.events_a.Queue(0, to_b);
        pair.events_b.Queue(1, to_a);

        ASSERT_TRUE(NetLoopWaitFor([&] {
            return pair.events_a.ReceivedCount(0) == COUNT + pongs_to_a.size() &&
                   pair.events_b.ReceivedCount(1) == COUNT + pongs_to_b.size();
        })) << pair.events_a.ReceivedCount(0) << " " << pair.events_b.ReceivedCount(1);

        const auto [at_a, pongs_at_a]{NetLoopSplitPongs(pair.events_a.Received(0))};
        const auto [at_b, pongs_at_b]{NetLoopSplitPongs(pair.events_b.Received(1))};
        EXPECT_TRUE(at_b == to_b);
        EXPECT_TRUE(at_a == to_a);
        EXPECT_TRUE(pongs_at_a == pongs_to_a);
        EXPECT_TRUE(pongs_at_b == pongs_to_b);
        EXPECT_FALSE(pair.node_a->m_disconnect);
        EXPECT_FALSE(pair.node_b->m_disconnect);

        // Every byte either side wrote is a byte the other read.
        ASSERT_TRUE(NetLoopWaitFor([&] {
            return pair.a->GetTotalBytesSent() == pair.b->GetTotalBytesRecv() &&
                   pair.b->GetTotalBytesSent() == pair.a->GetTotalBytesRecv();
        }));
        EXPECT_GT(pair.a->GetTotalBytesSent(), COUNT * 25);

        EXPECT_EQ(pair.events_a.ThreadNames(), (std::set<std::string>{"msghand"}));
        EXPECT_EQ(pair.events_b.ThreadNames(), (std::set<std::string>{"msghand"}));
    }
    EXPECT_EQ(ConnmanLoopCount(capture.Text(), "net thread start"), 2u);
    EXPECT_EQ(ConnmanLoopCount(capture.Text(), "msghand thread start"), 2u);
    EXPECT_EQ(ConnmanLoopCount(capture.Text(), "net thread exit"), 2u);
    EXPECT_EQ(ConnmanLoopCount(capture.Text(), "msghand thread exit"), 2u);
}

} // namespace
