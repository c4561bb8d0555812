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
#include <test/util/wait.h>
#include <util/fs.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstddef>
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

/** Both ends of a TCP connection over loopback. */
std::pair<std::shared_ptr<Sock>, std::shared_ptr<Sock>> NetLoopTcpPair()
{
    // The whole exchange runs on one thread. The kernel completes a loopback connection from the
    // listen backlog, so the connect call returns before accept is called.
    const int listen_fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (listen_fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    // The port in addr is still zero here, so bind picks a free one and parallel runs do not
    // collide. Reading the name back writes the chosen port into addr, which the connect call
    // below needs.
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
    // The connecting end comes first and the accepted end second. NetLoopPair relies on this when
    // it gives the first to its outbound peer and the second to its inbound one.
    return {std::make_shared<Sock>(connect_fd), std::make_shared<Sock>(accept_fd)};
}

// A message reduced to what the tests compare: its type and its plain payload bytes, without
// receive time or wire framing.
struct NetLoopMessage {
    std::string type;
    std::vector<uint8_t> payload;
    // Memberwise equality lets whole vectors be compared with ==, which checks count, order, types
    // and every payload byte at once.
    bool operator==(const NetLoopMessage&) const = default;
};

// The payload is taken by value: a caller that still needs its bytes passes an lvalue and pays for
// a copy, while a temporary is moved all the way into the message.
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
    // Must be set before the first pass, since both message methods use it without a null check.
    // The processor does not own the manager.
    CConnman* m_connman{nullptr};
    // The switches are atomic because a test flips them from its own thread while the handler
    // thread reads them.
    std::atomic<bool> m_polling{true};
    // Makes ProcessMessages report more work even when nothing was polled, so a test can see how
    // the handler reacts to such a claim.
    std::atomic<bool> m_claim_more{false};
    std::atomic<bool> m_wake_in_next_call{false};
    std::atomic<bool> m_burn_cpu{false};

    void RegisterPeer(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasDesiredServiceFlags(ServiceFlags) const override { return true; }

    // Records the call first and only then obeys the switches, so calls are counted and timed even
    // while polling is off. A call takes at most one message off the peer's queue; the return
    // value says whether another pass is wanted without waiting.
    bool ProcessMessages(CNode* pnode, std::atomic<bool>&) override EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex)
    {
        {
            // The lock covers just the bookkeeping. Throughout this class m_mutex is released
            // before any call into the manager or the peer, so it is never held while their locks
            // are taken.
            LOCK(m_mutex);
            ++m_process_calls[pnode->GetId()];
            m_call_times.push_back(std::chrono::steady_clock::now());
            m_thread_names.insert(util::ThreadGetInternalName());
        }
        // The exchange clears the switch, so one setting wakes the handler from exactly one call.
        if (m_wake_in_next_call.exchange(false)) {
            m_connman->WakeMessageHandler();
            LOCK(m_mutex);
            // This call's own time was appended above, so the last index is its index.
            m_wake_index = m_call_times.size() - 1;
        }
        if (m_burn_cpu) {
            // Spins on the thread's CPU clock, not the wall clock: a thread that is preempted
            // midway still burns the full 200'000 ns.
            const int64_t start{ThreadCpuTimeNanos()};
            while (ThreadCpuTimeNanos() - start < 200'000) {
            }
        }
        // With polling off the messages stay in the peer's queue, which is how the flood test
        // makes it grow.
        if (!m_polling) return m_claim_more;

        auto polled{pnode->PollMessage()};
        if (!polled) return m_claim_more;
        auto& [msg, more]{*polled};
        std::vector<uint8_t> payload(msg.m_payload.size());
        // The guard matters because an empty vector may hand out a null pointer, which memcpy must
        // not be given even for zero bytes.
        if (!payload.empty()) std::memcpy(payload.data(), msg.m_payload.data(), payload.size());
        // The payload is copied here since the record below takes it by move. The answer is pushed
        // before the ping is recorded, so a test that sees the ping in Received knows its pong has
        // already been handed to the manager.
        if (msg.m_type == "ping") m_connman->PushMessage(pnode, NetLoopMsg("pong", payload));
        LOCK(m_mutex);
        m_received[pnode->GetId()].push_back({msg.m_type, std::move(payload)});
        return more || m_claim_more;
    }

    // Takes up to 64 queued messages under the lock, pushes them without it, and returns to the
    // queue whatever a pause kept back.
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
        // The pause flag is read again before each push, because the push itself can set it. A
        // batch therefore stops right after the message that crosses the send limit.
        for (; pushed < batch.size() && !pnode->m_pause_send; ++pushed) {
            m_connman->PushMessage(pnode, NetLoopMsg(batch[pushed].type, batch[pushed].payload));
        }
        if (pushed < batch.size()) {
            LOCK(m_mutex);
            auto& queue{m_outgoing[pnode->GetId()]};
            // Walking backwards with push_front restores the order. With a batch of 5 and 2
            // pushed, indices 4, 3 and 2 go to the front in turn, leaving 2, 3, 4 ahead of
            // anything queued meanwhile.
            for (size_t i = batch.size(); i > pushed; --i) queue.push_front(std::move(batch[i - 1]));
        }
        return true;
    }

    // Only stores the messages; the handler is not woken, so they leave on a later pass through
    // SendMessages.
    void Queue(NodeId id, std::vector<NetLoopMessage> msgs)
    {
        LOCK(m_mutex);
        for (auto& msg : msgs) m_outgoing[id].push_back(std::move(msg));
    }
    // Returns a copy, so the caller can look at it while the handler thread goes on appending. An
    // unknown id gives an empty list, as the map lookup creates the entry.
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
    // One list for all peers, in call order. Gaps between neighbours measure whole passes only
    // when the manager has a single peer.
    std::vector<std::chrono::steady_clock::time_point> CallTimes()
    {
        LOCK(m_mutex);
        return m_call_times;
    }
    /** Index in CallTimes() of the call that woke the handler; -1 before that. */
    int WakeIndex()
    {
        LOCK(m_mutex);
        return m_wake_index;
    }
    std::set<std::string> ThreadNames()
    {
        LOCK(m_mutex);
        return m_thread_names;
    }

private:
    // Guards everything below, which the handler thread writes and the test thread reads or fills.
    Mutex m_mutex;
    std::map<NodeId, std::deque<NetLoopMessage>> m_outgoing GUARDED_BY(m_mutex);
    std::map<NodeId, std::vector<NetLoopMessage>> m_received GUARDED_BY(m_mutex);
    std::map<NodeId, int> m_process_calls GUARDED_BY(m_mutex);
    std::map<NodeId, int> m_send_calls GUARDED_BY(m_mutex);
    // Taken from the steady clock, so a mocked time does not distort the measured gaps.
    std::vector<std::chrono::steady_clock::time_point> m_call_times GUARDED_BY(m_mutex);
    std::set<std::string> m_thread_names GUARDED_BY(m_mutex);
    int m_wake_index GUARDED_BY(m_mutex){-1};
};

// The options keep a pointer to the processor, so it must outlive the manager's use of it. The
// default send limit of 1'000'000 bytes is the figure the pause test counts against.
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

// Draws one byte at a time, so a deterministic generator yields the same payloads on every run.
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
    // The search resumes behind the whole match, so "aa" is counted twice in "aaaa", not three
    // times. The searched text must not be empty, or the position would stop advancing.
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++count;
    return count;
}

/** Polls the condition every millisecond for up to the limit. */
template <typename Pred>
bool NetLoopWaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds{60})
{
    const auto deadline{std::chrono::steady_clock::now() + limit};
    // The condition is tested before the deadline, so it gets at least one try even with a limit
    // of zero, and a condition that came true during the last sleep still counts.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

// The common ground of these tests: a temporary data directory, a regtest chain and an address
// manager, with the process-wide settings saved at construction and put back in TearDown. The
// elliptic curve context is started once for the whole suite, since the peers' transports make
// keys.
class NetLoopTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    TempDir m_dir{"tw_netloop"};
    const SelectedChain m_chain{ChainType::REGTEST};
    ForcedSettings m_settings;
    // Declared before the address manager because it is passed to that constructor, and members
    // are built in declaration order.
    NetGroupManager m_netgroup{{}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    // These initializers run before SetUp changes any global, so they hold the values from before
    // the test.
    bool m_saved_log_ips{g_log_ips};
    bool m_saved_listen{g_listen};
    CConnman::CaptureMessageFn m_saved_capture{CConnman::CaptureMessage};

    void SetUp() override
    {
        m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
        // The data directory path is cached, so the cache is dropped after the setting changes;
        // otherwise an earlier path could be used for the directories created next.
        g_args_manager.ResetPathCache();
        fs::create_directories(g_args_manager.DataDirPath(/*net_specific=*/true));
        // Several tests look for lines of this category in the captured log, so it has to be
        // enabled.
        GetLogger().EnableCategory(VLog::NET);
        g_listen = false;
    }

    void TearDown() override
    {
        GetLogger().DisableCategory(VLog::NET);
        g_log_ips = m_saved_log_ips;
        g_listen = m_saved_listen;
        CConnman::CaptureMessage = m_saved_capture;
        // The interrupt, like the mock clock reset below, is shared by the process; left set, it
        // would reach into the next test.
        g_proxy_interrupt.Reset();
        m_settings.Clear();
        // Dropped again after the forced setting is gone, so no later code sees the path of this
        // test's temporary directory.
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
        // The flood size is set per peer through its options, so a test can lower it for one end
        // of a connection and leave the other at the default.
        CNodeOptions opts;
        opts.recv_flood_size = flood_size;
        return new CNode(id, std::move(sock), CAddress{LookupNumeric(ip, port), NODE_NETWORK}, 0, 0, CService{}, "", type,
                         /*inbound_onion=*/false, 0, std::move(opts));
    }

protected:
    /** Random messages of known types (never "pong", which only answers), sizes up to max_size. */
    static std::vector<NetLoopMessage> RandomMessages(FastRandomContext& rng, size_t count, size_t max_size)
    {
        // Leaving out "pong" is what lets NetLoopSplitPongs tell answers from sent messages by
        // type alone.
        std::vector<std::string> types;
        for (const std::string& type : KNOWN_MESSAGE_TYPES) {
            if (type != "pong") types.push_back(type);
        }
        std::vector<NetLoopMessage> msgs;
        for (size_t i = 0; i < count; ++i) {
            // Braced initializers are evaluated left to right, so the type is drawn before the
            // size and the sequence is reproducible. Sizes run from 0 to max_size inclusive, so
            // empty payloads occur too.
            NetLoopMessage msg{types[rng.randrange(types.size())], NetLoopRandomBytes(rng, rng.randrange(max_size + 1))};
            // A ping carries an 8-byte nonce in the protocol, so the random payload is replaced by
            // one of that length.
            if (msg.type == "ping") msg.payload = NetLoopRandomBytes(rng, 8);
            msgs.push_back(std::move(msg));
        }
        return msgs;
    }
};

/** Two started managers joined by one loopback connection: the outbound peer 0 in `a`, the
 *  inbound peer 1 in `b`, each driven by its own test processor. */
struct NetLoopPair {
    // Declared ahead of the managers so that they are destroyed after them: the managers' options
    // point to these processors.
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
        // Set before the managers start and before any peer is added, since the handler threads
        // use the pointer from the first pass with a peer.
        events_a.m_connman = a.get();
        events_b.m_connman = b.get();
        if (!a->Start(scheduler, NetLoopOpts(events_a)) || !b->Start(scheduler, NetLoopOpts(events_b))) {
            throw std::runtime_error("start failed");
        }
        auto [sock_a, sock_b]{NetLoopTcpPair()};
        // The loopback addresses with ports 1 and 2 are mere labels on the records; the sockets
        // are connected already. The ids differ, so each side's entries in the processors have
        // their own key.
        node_a = NetLoopTest::NewNode(0, sock_a, ConnectionType::OUTBOUND_FULL_RELAY, 5'000'000, "127.0.0.1", 1);
        node_b = NetLoopTest::NewNode(1, sock_b, ConnectionType::INBOUND, flood_b, "127.0.0.1", 2);
        // They stand for peers past the version handshake, which these tests do not speak: else the
        // handshake timeout would cut the connection after a minute on a slow machine.
        node_a->m_successfully_connected = true;
        node_b->m_successfully_connected = true;
        // Held by the test too, so that the records outlive any disconnection until the end.
        node_a->AddRef();
        node_b->AddRef();
        // From here on the manager's threads work with the record, so the flags and the extra
        // reference above have to be in place first.
        ConnmanTestAccess::AddNode(*a, *node_a);
        ConnmanTestAccess::AddNode(*b, *node_b);
    }

    ~NetLoopPair()
    {
        // The threads run until interrupted, so a join without this would not return. Both
        // managers are told to stop before either is waited for.
        a->Interrupt();
        b->Interrupt();
        a->JoinThreads();
        b->JoinThreads();
        // Given back after the threads are gone, but before StopNodes, while the records certainly
        // still exist.
        node_a->Release();
        node_b->Release();
        a->StopNodes();
        b->StopNodes();
    }

    // Managers and processors point at each other, so the pair must stay where it was built.
    // Deleting the copy operations also rules out moving it.
    NetLoopPair(const NetLoopPair&) = delete;
    NetLoopPair& operator=(const NetLoopPair&) = delete;
};

// Predicts what NetLoopEvents answers to these messages: one pong per ping, with the same payload
// and in the same order.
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
    // How pongs mix with ordinary traffic depends on timing, but the order within each group does
    // not, so each group can be compared exactly.
    for (const auto& msg : msgs) (msg.type == "pong" ? split.second : split.first).push_back(msg);
    return split;
}

TEST_F(NetLoopTest, TwoManagersExchangeTenThousandMessagesEachWayInOrder)
{
    constexpr size_t COUNT{10'000};
    FastRandomContext rng{/*deterministic=*/true};
    const std::vector<NetLoopMessage> to_b{RandomMessages(rng, COUNT, 2'000)};
    const std::vector<NetLoopMessage> to_a{RandomMessages(rng, COUNT, 2'000)};
    // Pings sent to b are answered by b, so their pongs arrive at a, and the other way round.
    const std::vector<NetLoopMessage> pongs_to_a{NetLoopPongsFor(to_b)};
    const std::vector<NetLoopMessage> pongs_to_b{NetLoopPongsFor(to_a)};
    // Without at least one ping each way the pong comparisons below would hold for two empty lists
    // and prove nothing.
    ASSERT_FALSE(pongs_to_a.empty());
    ASSERT_FALSE(pongs_to_b.empty());

    // Declared outside the block so that it outlives the pair, whose destructor joins the threads
    // and so brings out their exit lines.
    LogCapture capture;
    {
        NetLoopPair pair{MakeConnman(), MakeConnman()};
        pair.events_a.Queue(0, to_b);
        pair.events_b.Queue(1, to_a);

        // However slow a loaded machine makes the exchange, it fails only when it stops moving.
        ASSERT_TRUE(WaitWhileProgressing(
            [&] {
                // Each side expects the 10'000 messages queued for it plus one pong for every ping
                // it sent itself.
                return pair.events_a.ReceivedCount(0) == COUNT + pongs_to_a.size() &&
                       pair.events_b.ReceivedCount(1) == COUNT + pongs_to_b.size();
            },
            [&] { return pair.events_a.ReceivedCount(0) + pair.events_b.ReceivedCount(1); }))
            << pair.events_a.ReceivedCount(0) << " " << pair.events_b.ReceivedCount(1);

        const auto [at_a, pongs_at_a]{NetLoopSplitPongs(pair.events_a.Received(0))};
        const auto [at_b, pongs_at_b]{NetLoopSplitPongs(pair.events_b.Received(1))};
        EXPECT_TRUE(at_b == to_b);
        EXPECT_TRUE(at_a == to_a);
        EXPECT_TRUE(pongs_at_a == pongs_to_a);
        EXPECT_TRUE(pongs_at_b == pongs_to_b);
        EXPECT_FALSE(pair.node_a->m_disconnect);
        EXPECT_FALSE(pair.node_b->m_disconnect);

        // Every byte either side wrote is a byte the other read.
        ASSERT_TRUE(WaitWhileProgressing(
            [&] {
                // The counters belong to two managers and are updated by different threads, so
                // equality is awaited, not checked once.
                return pair.a->GetTotalBytesSent() == pair.b->GetTotalBytesRecv() &&
                       pair.b->GetTotalBytesSent() == pair.a->GetTotalBytesRecv();
            },
            [&] { return pair.a->GetTotalBytesRecv() + pair.b->GetTotalBytesRecv(); }));
        EXPECT_GT(pair.a->GetTotalBytesSent(), COUNT * 25);

        // Names are collected on every ProcessMessages call, so a set with one entry shows that no
        // other thread ever processed a message.
        EXPECT_EQ(pair.events_a.ThreadNames(), (std::set<std::string>{"msghand"}));
        EXPECT_EQ(pair.events_b.ThreadNames(), (std::set<std::string>{"msghand"}));
    }
    // Checked after the block, when all threads have been joined. Each line is expected twice,
    // once per manager.
    EXPECT_EQ(ConnmanLoopCount(capture.Text(), "net thread start"), 2u);
    EXPECT_EQ(ConnmanLoopCount(capture.Text(), "msghand thread start"), 2u);
    EXPECT_EQ(ConnmanLoopCount(capture.Text(), "net thread exit"), 2u);
    EXPECT_EQ(ConnmanLoopCount(capture.Text(), "msghand thread exit"), 2u);
}

TEST_F(NetLoopTest, ReadingStopsAboveTheFloodSizeAndResumesWithPolling)
{
    constexpr uint64_t FLOOD{100'000};
    constexpr size_t PAYLOAD{20'000};
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<NetLoopMessage> msgs;
    // Together 100 times 20'000 bytes, or 2'000'000, which is twenty times the flood size, so the
    // receiver must pause long before the end.
    for (int i = 0; i < 100; ++i) msgs.push_back({"tx", NetLoopRandomBytes(rng, PAYLOAD)});

    NetLoopPair pair{MakeConnman(), MakeConnman(), FLOOD};
    // Turned off before anything is queued, so that not a single message leaves the receiver's
    // queue early.
    pair.events_b.m_polling = false;
    pair.events_a.Queue(0, msgs);

    ASSERT_TRUE(NetLoopWaitFor([&] { return pair.node_b->m_pause_recv.load(); }));
    // Once paused the receiver reads nothing more, however much the sender has queued.
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    // Sampled after a first wait, so a read that was under way when the flag was seen has had time
    // to finish. The total must then stay the same over the second wait.
    const uint64_t recv_before{pair.b->GetTotalBytesRecv()};
    const size_t held{ConnmanTestAccess::ProcessQueueSize(*pair.node_b)};
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    EXPECT_EQ(pair.b->GetTotalBytesRecv(), recv_before);
    EXPECT_TRUE(pair.node_b->m_pause_recv);
    // The pause begins above the limit, not at it, so the held size must have crossed it.
    EXPECT_GT(held, FLOOD);
    // At most one read past the flood size, plus the part of a message assembled before it and the
    // records' own overhead.
    EXPECT_LE(held, FLOOD + CConnman::MAX_RECV_PER_PASS + PAYLOAD + 2'000);
    // Shows that the sender still had data waiting, so the standstill comes from the pause and not
    // from a lack of bytes.
    EXPECT_LT(recv_before, msgs.size() * PAYLOAD);
    EXPECT_EQ(pair.events_b.ReceivedCount(1), 0u);
    {
        CNode* const nodes[]{pair.node_b};
        // A paused peer must not be waited on for reading: its unread bytes would end every wait
        // at once and make the loop spin.
        const auto events{ConnmanTestAccess::GenerateWaitSockets(*pair.b, nodes)};
        for (const auto& [sock, ev] : events) EXPECT_FALSE(ev.requested & Sock::RECV);
    }

    // Polling drains the queue, which lifts the pause. All 100 messages must then arrive unchanged
    // and in order, since unread bytes merely waited in the sockets and the sender's queue.
    pair.events_b.m_polling = true;
    ASSERT_TRUE(NetLoopWaitFor([&] { return pair.events_b.ReceivedCount(1) == msgs.size(); }));
    EXPECT_TRUE(pair.events_b.Received(1) == msgs);
    EXPECT_FALSE(pair.node_b->m_pause_recv);
    EXPECT_FALSE(pair.node_a->m_disconnect);
    EXPECT_FALSE(pair.node_b->m_disconnect);
}

/** A manager that runs no threads, and peer records on socket pairs whose remote ends the test
 *  plays with transports of their own. */
class NetLoopDirectTest : public NetLoopTest
{
protected:
    NetLoopEvents m_events;
    // Built after the processor and destroyed before it, as the options passed in SetUp point to
    // the processor.
    std::unique_ptr<CConnman> m_connman{MakeConnman()};

    void SetUp() override
    {
        NetLoopTest::SetUp();
        m_events.m_connman = m_connman.get();
        // Init sets the options without starting threads, so nothing is sent or read unless the
        // test calls for it, and counts and sizes can be checked exactly.
        m_connman->Init(NetLoopOpts(m_events));
    }

    /** An inbound peer record in the manager, its handshake done with the remote transport. */
    struct Peer {
        TestSocketPair socks{MakeTestSocketPair()};
        CNode* node{nullptr};
        // The remote end initiates because the record is inbound and therefore responds. The id 99
        // belongs to this transport alone and names no peer in the manager.
        V2Transport remote{/*nodeid=*/99, /*initiating=*/true};
    };

    // With the small send buffer a 1 MiB message cannot leave in one go, which is how the tests
    // get a peer with bytes stuck in its transport. The kernel may adjust the requested 4096
    // bytes, so no test depends on the exact room.
    std::unique_ptr<Peer> ConnectedPeer(NodeId id, bool small_send_buffer = false)
    {
        auto peer{std::make_unique<Peer>()};
        if (small_send_buffer) {
            const int size{4096};
            EXPECT_EQ(peer->socks.node_side->SetSockOpt(SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
        }
        peer->node = NewNode(id, peer->socks.node_side, ConnectionType::INBOUND);
        ConnmanTestAccess::AddNode(*m_connman, *peer->node);
        EXPECT_TRUE(TestCompleteHandshake(*peer->node, peer->remote, peer->socks));
        return peer;
    }

    /** Everything the remote end can read now, without waiting. */
    static std::vector<uint8_t> DrainRemote(Peer& peer, size_t limit = SIZE_MAX)
    {
        // These are raw encrypted bytes. To be decoded they must go to RemoteReceive complete and
        // in order; a test that throws some away can no longer read what follows in that
        // direction.
        std::vector<uint8_t> out;
        std::array<uint8_t, 65536> buf;
        while (out.size() < limit) {
            const ssize_t n{peer.socks.peer_side->Recv(buf.data(), std::min(buf.size(), limit - out.size()), MSG_DONTWAIT)};
            // Covers an empty socket, a closed one and an error alike: each just ends the drain
            // with what was collected so far.
            if (n <= 0) break;
            out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
        return out;
    }

    /** Feeds bytes to the remote transport and collects the messages completed. */
    static std::vector<NetLoopMessage> RemoteReceive(Peer& peer, std::span<const uint8_t> bytes)
    {
        std::vector<NetLoopMessage> out;
        while (!bytes.empty()) {
            // The transport takes what it can use off the front of the span and may stop at the
            // end of a message, hence the loop. An unfinished message stays inside it, so the next
            // call can continue with later bytes.
            EXPECT_TRUE(peer.remote.ReceivedBytes(bytes));
            // A completed message has to be collected before more bytes are fed in.
            if (!peer.remote.ReceivedMessageComplete()) continue;
            bool reject{false};
            CNetMessage msg{peer.remote.GetReceivedMessage(std::chrono::microseconds{0}, reject)};
            EXPECT_FALSE(reject);
            std::vector<uint8_t> payload(msg.m_payload.size());
            if (!payload.empty()) std::memcpy(payload.data(), msg.m_payload.data(), payload.size());
            out.push_back({msg.m_type, std::move(payload)});
        }
        return out;
    }

    /** Sends and drains until the peer's queue and transport are empty; what the remote got. */
    std::vector<NetLoopMessage> FlushToRemote(Peer& peer)
    {
        std::vector<NetLoopMessage> got;
        // The bound turns a send path that stops making progress into a failed comparison in the
        // caller instead of a hang.
        for (int round = 0; round < 100'000; ++round) {
            const auto [sent, left]{ConnmanTestAccess::SocketSendData(*m_connman, *peer.node)};
            // SocketSendData only returns its count; adding it to the manager's total is left to
            // the caller.
            if (sent > 0) m_connman->RecordBytesSent(sent);
            const std::vector<uint8_t> bytes{DrainRemote(peer)};
            for (auto& msg : RemoteReceive(peer, bytes)) got.push_back(std::move(msg));
            // All three conditions are needed. A transport with nothing left to send may still
            // have refused a queued message, and bytes read in this round may have made room for
            // more.
            if (!left && bytes.empty() && ConnmanTestAccess::SendQueueSize(*peer.node) == 0) break;
        }
        return got;
    }
};

TEST_F(NetLoopDirectTest, PushesPastTheSendLimitPauseAndStampTheTimeOnce)
{
    // Before its handshake the transport takes no message: everything pushed stays queued.
    TestSocketPair socks{MakeTestSocketPair()};
    // An outbound record starts the handshake, but no remote transport answers here, so it stays
    // without the peer's key throughout the test.
    CNode* node{NewNode(1, socks.node_side, ConnectionType::OUTBOUND_FULL_RELAY)};
    ConnmanTestAccess::AddNode(*m_connman, *node);

    SetMockTime(1'000'000);
    m_connman->PushMessage(node, NetLoopMsg("tx", std::vector<uint8_t>(400'000)));
    m_connman->PushMessage(node, NetLoopMsg("tx", std::vector<uint8_t>(400'000)));
    // Two pushes make about 800'000 bytes, still under the limit of 1'000'000. The third brings
    // the queue to about 1'200'000 and starts the pause.
    EXPECT_FALSE(node->m_pause_send);
    EXPECT_EQ(node->m_pause_send_since.load(), std::chrono::microseconds{0});
    m_connman->PushMessage(node, NetLoopMsg("tx", std::vector<uint8_t>(400'000)));
    EXPECT_TRUE(node->m_pause_send);
    EXPECT_EQ(node->m_pause_send_since.load(), std::chrono::seconds{1'000'000});

    SetMockTime(1'000'060);
    // A minute later on the mock clock, another push must leave the stamp alone, as it tells since
    // when sending has been paused.
    m_connman->PushMessage(node, NetLoopMsg("tx", std::vector<uint8_t>(400'000)));
    // Only handshake bytes can leave here. All four messages stay queued, so the pause remains.
    EXPECT_EQ(ConnmanTestAccess::SocketSendData(*m_connman, *node).second, false);
    EXPECT_TRUE(node->m_pause_send);
    EXPECT_EQ(node->m_pause_send_since.load(), std::chrono::seconds{1'000'000});
    EXPECT_EQ(ConnmanTestAccess::SendQueueSize(*node), 4u);
}

TEST_F(NetLoopDirectTest, IdlePeerSendsAtOnceBusyPeerOnlyQueues)
{
    auto peer{ConnectedPeer(1, /*small_send_buffer=*/true)};
    const std::vector<uint8_t> nonce{1, 2, 3, 4, 5, 6, 7, 8};

    m_connman->PushMessage(peer->node, NetLoopMsg("ping", nonce));
    // An idle peer's message goes out inside PushMessage itself, without a pass of the socket
    // loop.
    EXPECT_EQ(ConnmanTestAccess::SendQueueSize(*peer->node), 0u);
    // The 8-byte nonce takes 42 bytes on the wire. The total is exactly that, so the bytes of the
    // handshake done by the test helper are not in it.
    EXPECT_EQ(m_connman->GetTotalBytesSent(), 42u);
    EXPECT_EQ(ConnmanTestAccess::SentBytesOfType(*peer->node, "ping"), 42u);
    const std::vector<uint8_t> bytes{DrainRemote(*peer)};
    EXPECT_EQ(bytes.size(), 42u);
    EXPECT_TRUE(RemoteReceive(*peer, bytes) == (std::vector<NetLoopMessage>{{"ping", nonce}}));

    // A message larger than the socket takes leaves bytes in the transport: the peer is busy.
    FastRandomContext rng{/*deterministic=*/true};
    const std::vector<uint8_t> block{NetLoopRandomBytes(rng, 1 << 20)};
    m_connman->PushMessage(peer->node, NetLoopMsg("block", block));
    // The queue is empty although most of the block is unsent: the message moved whole into the
    // transport, which feeds the socket piece by piece.
    EXPECT_EQ(ConnmanTestAccess::SendQueueSize(*peer->node), 0u);
    const uint64_t sent_so_far{m_connman->GetTotalBytesSent()};
    EXPECT_GT(sent_so_far, 42u);
    // The block is 1'048'576 bytes long, so staying below that plus the earlier 42 shows that the
    // send was partial.
    EXPECT_LT(sent_so_far, 42u + block.size());

    m_connman->PushMessage(peer->node, NetLoopMsg("ping", nonce));
    EXPECT_EQ(ConnmanTestAccess::SendQueueSize(*peer->node), 1u);
    // While the transport still holds bytes a push does not touch the socket, so the total stands
    // still.
    EXPECT_EQ(m_connman->GetTotalBytesSent(), sent_so_far);

    const auto got{FlushToRemote(*peer)};
    EXPECT_TRUE(got == (std::vector<NetLoopMessage>{{"block", block}, {"ping", nonce}}));
    EXPECT_EQ(ConnmanTestAccess::SendMemoryUsage(*peer->node), 0u);
    EXPECT_FALSE(peer->node->m_pause_send);
}

TEST_F(NetLoopDirectTest, PartialSendReturnsItsCountAndSkipsThatPassRead)
{
    auto peer{ConnectedPeer(1, /*small_send_buffer=*/true)};
    FastRandomContext rng{/*deterministic=*/true};
    // Fills the small socket buffer and leaves the rest of the block in the transport, ready for
    // the partial sends below.
    m_connman->PushMessage(peer->node, NetLoopMsg("block", NetLoopRandomBytes(rng, 1 << 20)));

    // The remote makes room, and has a message for us waiting on the socket.
    (void)DrainRemote(*peer);
    // Remote to node is a separate direction with its own cipher state, so the node can decode
    // this ping even though the bytes drained above were discarded.
    TestSendAll(*peer->socks.peer_side, TestMessageBytes(peer->remote, "ping", std::vector<uint8_t>(8, 7)));
    const auto [sent, left]{ConnmanTestAccess::SocketSendData(*m_connman, *peer->node)};
    EXPECT_GT(sent, 0u);
    EXPECT_TRUE(left);

    (void)DrainRemote(*peer);
    // The drain above makes room again, so the coming pass has something to send and the waiting
    // ping to read, and must choose.
    CNodeStats before;
    peer->node->CopyStats(before);
    ConnmanTestAccess::SocketHandler(*m_connman);
    CNodeStats after;
    peer->node->CopyStats(after);
    EXPECT_GT(after.m_bytes_sent, before.m_bytes_sent);
    // The pass sent some bytes and still had some left, so it skipped reading although the ping
    // was already on the socket.
    EXPECT_EQ(after.m_bytes_recv, before.m_bytes_recv);
    EXPECT_FALSE(peer->node->PollMessage());

    // With nothing drained, the next pass cannot send and reads as asked.
    ConnmanTestAccess::SocketHandler(*m_connman);
    // The previous pass filled the buffer again, so this one sends nothing and the peer's turn
    // goes to reading.
    peer->node->CopyStats(after);
    EXPECT_GT(after.m_bytes_recv, before.m_bytes_recv);
    const auto polled{peer->node->PollMessage()};
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->first.m_type, "ping");
    EXPECT_FALSE(peer->node->m_disconnect);
}

TEST_F(NetLoopDirectTest, RefusedMessageStaysAtTheHead)
{
    // The transport refuses messages until the peer's key arrives.
    TestSocketPair socks{MakeTestSocketPair()};
    CNode* node{NewNode(1, socks.node_side, ConnectionType::OUTBOUND_FULL_RELAY)};
    ConnmanTestAccess::AddNode(*m_connman, *node);
    m_connman->PushMessage(node, NetLoopMsg("ping", std::vector<uint8_t>(8)));
    m_connman->PushMessage(node, NetLoopMsg("pong", std::vector<uint8_t>(8)));
    // Taken as the reference for the loop below: a refused message must stay charged to the queue.
    const size_t usage{ConnmanTestAccess::SendMemoryUsage(*node)};
    EXPECT_GT(usage, 0u);

    const auto [sent, left]{ConnmanTestAccess::SocketSendData(*m_connman, *node)};
    EXPECT_GE(sent, 64u); // our key, then our garbage
    EXPECT_FALSE(left);
    // Two rounds show that repeated refusals neither drop, reorder nor discharge anything, and
    // that the handshake bytes are not sent again.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ConnmanTestAccess::SendQueueSize(*node), 2u);
        EXPECT_EQ(ConnmanTestAccess::SendQueueFrontType(*node), "ping");
        EXPECT_EQ(ConnmanTestAccess::SendMemoryUsage(*node), usage);
        EXPECT_EQ(ConnmanTestAccess::SocketSendData(*m_connman, *node), (std::pair<size_t, bool>{0, false}));
    }
}

TEST_F(NetLoopDirectTest, OversizedMessageInTheMiddleIsDroppedWithItsLine)
{
    auto peer{ConnectedPeer(1, /*small_send_buffer=*/true)};
    FastRandomContext rng{/*deterministic=*/true};
    const std::vector<uint8_t> block{NetLoopRandomBytes(rng, 1 << 20)};
    // Sent first to make the peer busy, so the three messages after it stay queued and the
    // oversized one sits between two ordinary ones.
    m_connman->PushMessage(peer->node, NetLoopMsg("block", block));
    m_connman->PushMessage(peer->node, NetLoopMsg("ping", std::vector<uint8_t>(8, 1)));
    // One byte over the limit, 4'000'001 in all, which is the size the log line below must show.
    m_connman->PushMessage(peer->node, NetLoopMsg("tx", std::vector<uint8_t>(MAX_PROTOCOL_MESSAGE_LENGTH + 1)));
    m_connman->PushMessage(peer->node, NetLoopMsg("pong", std::vector<uint8_t>(8, 2)));
    EXPECT_EQ(ConnmanTestAccess::SendQueueSize(*peer->node), 3u);

    LogCapture capture;
    const auto got{FlushToRemote(*peer)};
    // The pong behind the dropped message still arrives, so the drop neither stalls the queue nor
    // upsets the cipher stream.
    EXPECT_TRUE(got == (std::vector<NetLoopMessage>{{"block", block}, {"ping", std::vector<uint8_t>(8, 1)},
                                                     {"pong", std::vector<uint8_t>(8, 2)}}));
    EXPECT_TRUE(capture.Contains("dropping oversized tx (4000001 bytes) for peer=1"));
    EXPECT_EQ(ConnmanTestAccess::SendMemoryUsage(*peer->node), 0u);
    EXPECT_EQ(ConnmanTestAccess::SendQueueSize(*peer->node), 0u);
    EXPECT_FALSE(peer->node->m_disconnect);
}

TEST_F(NetLoopDirectTest, SocketClosedByThePeerIsLoggedOnce)
{
    auto peer{ConnectedPeer(1)};
    peer->socks.peer_side.reset();
    LogCapture capture;
    // The first pass finds the end of the stream and closes the socket; the next two find no
    // socket and must not log again.
    for (int pass = 0; pass < 3; ++pass) ConnmanTestAccess::SocketHandler(*m_connman);
    EXPECT_EQ(ConnmanLoopCount(capture.Text(), "socket closed, disconnecting peer=1"), 1u);
    EXPECT_TRUE(peer->node->m_disconnect);
    // The pointer is read under its mutex, as other code may reset it. Null means the record has
    // let go of the socket, though the record itself still exists.
    EXPECT_TRUE(WITH_LOCK(peer->node->m_sock_mutex, return peer->node->m_sock == nullptr));
}

TEST_F(NetLoopDirectTest, SendToAClosedPeerClosesTheConnectionWithoutASignal)
{
    auto peer{ConnectedPeer(1)};
    peer->socks.peer_side.reset();
    LogCapture capture;
    // Without MSG_NOSIGNAL the process would die of SIGPIPE here.
    m_connman->PushMessage(peer->node, NetLoopMsg("ping", std::vector<uint8_t>(8)));
    // The peer is idle, so the send and its failure happen inside PushMessage. Just the prefix is
    // matched, because the error text after the colon depends on the system.
    EXPECT_TRUE(capture.Contains("socket send error, disconnecting peer=1: "));
    EXPECT_TRUE(peer->node->m_disconnect);
    EXPECT_TRUE(WITH_LOCK(peer->node->m_sock_mutex, return peer->node->m_sock == nullptr));
    EXPECT_EQ(m_connman->GetTotalBytesSent(), 0u);
}

/** The message handler's loop on a thread of its own, stopped by the manager's interrupt. */
struct NetLoopHandlerThread {
    // Declared before the thread so that it is initialized first: the lambda reads it as soon as
    // the thread runs.
    CConnman& connman;
    std::thread thread;
    explicit NetLoopHandlerThread(CConnman& c) : connman{c}, thread{[this] { ConnmanTestAccess::RunMessageHandler(connman); }} {}
    ~NetLoopHandlerThread()
    {
        // Must come before the join, as the loop ends only on the interrupt. It also runs when a
        // failed assertion leaves the test early.
        connman.Interrupt();
        thread.join();
    }
    // The running thread captured this object's address, so the object must not be copied or
    // moved.
    NetLoopHandlerThread(const NetLoopHandlerThread&) = delete;
    NetLoopHandlerThread& operator=(const NetLoopHandlerThread&) = delete;
};

TEST_F(NetLoopDirectTest, MarkedPeerIsNeitherProcessedNorCharged)
{
    m_events.m_burn_cpu = true;
    // The message handler works on the record alone, so no socket is needed.
    CNode* live{NewNode(1, nullptr, ConnectionType::INBOUND)};
    CNode* marked{NewNode(2, nullptr, ConnectionType::INBOUND)};
    // Marked before it is added, so no pass can meet the peer unmarked.
    marked->m_disconnect = true;
    ConnmanTestAccess::AddNode(*m_connman, *live);
    ConnmanTestAccess::AddNode(*m_connman, *marked);
    {
        NetLoopHandlerThread handler{*m_connman};
        // Leaving this block joins the handler, so the counts and CPU times read below are final.
        ASSERT_TRUE(NetLoopWaitFor([&] { return m_events.SendCalls(1) >= 5; }));
    }
    EXPECT_EQ(m_events.ProcessCalls(2), 0);
    EXPECT_EQ(m_events.SendCalls(2), 0);
    // With burning on, even a single call would have left at least 200'000 ns here.
    EXPECT_EQ(marked->m_processing_cpu_time.load(), 0u);
    // Each call burnt at least 0.2 ms of the thread's CPU time.
    EXPECT_GE(live->m_processing_cpu_time.load(), 5u * 200'000u);
}

TEST_F(NetLoopDirectTest, WaitsEndOnAWakeAndOnlyForUnpausedWork)
{
    CNode* node{NewNode(1, nullptr, ConnectionType::INBOUND)};
    ConnmanTestAccess::AddNode(*m_connman, *node);
    // The time from call i to the next one. With a single peer a pass makes one call, so this is
    // the handler's wait. Both entries must exist, or at() throws; each use therefore first waits
    // for enough calls.
    const auto gap{[&](size_t i) {
        const auto times{m_events.CallTimes()};
        return std::chrono::duration_cast<std::chrono::milliseconds>(times.at(i + 1) - times.at(i));
    }};
    NetLoopHandlerThread handler{*m_connman};

    // Idle: one pass per wait of 100 ms.
    ASSERT_TRUE(NetLoopWaitFor([&] { return m_events.CallTimes().size() >= 3; }));
    // The bound is 95 and not 100 to allow for the cast, which cuts off fractions, and for small
    // timer differences.
    EXPECT_GE(gap(0), std::chrono::milliseconds{95});
    EXPECT_GE(gap(1), std::chrono::milliseconds{95});

    // A wake-up during a pass ends the following wait at once; the one after that is whole again.
    m_events.m_wake_in_next_call = true;
    ASSERT_TRUE(NetLoopWaitFor([&] { return m_events.WakeIndex() >= 0; }));
    const size_t woke{static_cast<size_t>(m_events.WakeIndex())};
    // The two gaps checked need the calls woke, woke + 1 and woke + 2, hence three entries from
    // woke on.
    ASSERT_TRUE(NetLoopWaitFor([&] { return m_events.CallTimes().size() >= woke + 3; }));
    // Clearly under the idle wait of 100 ms, with room for a slow machine.
    EXPECT_LT(gap(woke), std::chrono::milliseconds{80});
    EXPECT_GE(gap(woke + 1), std::chrono::milliseconds{95});

    // More work from a peer whose sending is paused is no reason to stay awake.
    node->m_pause_send = true;
    // Set after the pause, so no pass sees the claim of more work while the peer is still
    // unpaused.
    m_events.m_claim_more = true;
    // Read after both switches are set, so the call with this index is the first one known to
    // start under them.
    size_t start{m_events.CallTimes().size()};
    ASSERT_TRUE(NetLoopWaitFor([&] { return m_events.CallTimes().size() >= start + 3; }));
    EXPECT_GE(gap(start), std::chrono::milliseconds{95});
    EXPECT_GE(gap(start + 1), std::chrono::milliseconds{95});

    // The same work from an unpaused peer runs pass after pass.
    node->m_pause_send = false;
    ASSERT_TRUE(NetLoopWaitFor([&] { return m_events.CallTimes().size() >= start + 4; }));
    // Counted anew once a further call has come in, so an idle wait begun under the pause does not
    // use up the time allowed below.
    start = m_events.CallTimes().size();
    // With a wait of 100 ms per pass 20 calls would take about 2 seconds, so finishing within 1.5
    // seconds needs passes that do not wait.
    ASSERT_TRUE(NetLoopWaitFor([&] { return m_events.CallTimes().size() >= start + 20; }, std::chrono::milliseconds{1500}));
}

TEST_F(NetLoopDirectTest, ForNodeOnlyForFullyConnectedPeers)
{
    CNode* node{NewNode(5, nullptr, ConnectionType::OUTBOUND_FULL_RELAY)};
    ConnmanTestAccess::AddNode(*m_connman, *node);
    int calls{0};
    // The counter separates the two ways to get false: the callback was not run, or it ran and
    // returned false.
    const auto yes{[&](CNode* pnode) { ++calls; return pnode->GetId() == 5; }};
    const auto no{[&](CNode*) { ++calls; return false; }};

    EXPECT_FALSE(m_connman->ForNode(5, yes)); // still in its handshake
    EXPECT_EQ(calls, 0);
    node->m_successfully_connected = true;
    EXPECT_TRUE(m_connman->ForNode(5, yes));
    // The callback's own answer is passed on: this call returns false although the peer was found,
    // and it still raises the count to 2.
    EXPECT_FALSE(m_connman->ForNode(5, no));
    EXPECT_EQ(calls, 2);
    // No peer has this id, so the callback is not run.
    EXPECT_FALSE(m_connman->ForNode(6, yes));
    node->m_disconnect = true;
    // A peer marked for disconnection counts as absent even though it finished its handshake, so
    // the count stays at 2.
    EXPECT_FALSE(m_connman->ForNode(5, yes));
    EXPECT_EQ(calls, 2);
}

} // namespace
