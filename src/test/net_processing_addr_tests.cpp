// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <common/args.h>
#include <crypto/siphash.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <streams.h>
#include <test/util/sent_messages.h>
#include <test/util/chainman.h>
#include <test/util/chainselect.h>
#include <test/util/logcapture.h>
#include <test/util/net.h>
#include <test/util/peerman_fixture.h>
#include <txmempool.h>
#include <util/semaphore.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

/** A chainstate manager that can be told initial block download is over. */
class PeermanAddrChainman : public TestChainstateManager
{
public:
    using TestChainstateManager::TestChainstateManager;
    // Sets the inherited flag by which initial block download counts as over. A fresh manager
    // starts without it, and the self-announcement test calls this at the moment it wants the node
    // to begin announcing its own address.
    void LeaveIBD() { m_ibd_done = true; }
};

// Mock clock reading at the start of each test. Waits are expressed as offsets from it, so entry
// ages and token refills come out the same on every run.
constexpr int64_t PEERMAN_ADDR_T0{1'900'000'000};
// Salt tag for the keyed hash that picks forwarding targets. PeermanAddrTargets can agree with the
// peer manager only while both use the same tag.
constexpr uint64_t PEERMAN_ADDR_FORWARD_TAG{0x3cac0035b5866b90ULL};

/** A routable IPv4 address with full services, dated `time` (seconds); consecutive ones lie in
 *  different /16 groups so that the address manager's table has room for them. */
CAddress PeermanAddrIPv4(int i, int64_t time, uint16_t port = 8333)
{
    const std::string ip{strprintf("20.%d.%d.%d", i % 250 + 1, (i / 250) % 250, i / 62500 + 1)};
    return CAddress{CService{LookupNumeric(ip, port)}, ServiceFlags(NODE_NETWORK | NODE_WITNESS),
                    NodeSeconds{std::chrono::seconds{time}}};
}

// Consecutive indexes from `first`, all with the same date. Callers pick ranges that do not
// overlap, because a repeated address would already be stored or already known to a peer and would
// change the result.
std::vector<CAddress> PeermanAddrBatch(int first, int count, int64_t time)
{
    std::vector<CAddress> out;
    for (int i = 0; i < count; ++i) out.push_back(PeermanAddrIPv4(first + i, time));
    return out;
}

// The format has to fit the message type the payload is delivered as: V1 for "addr", V2 for
// "addrv2".
DataStream PeermanAddrPayload(const std::vector<CAddress>& addrs, bool v2 = false)
{
    DataStream s;
    if (v2) {
        s << CAddress::V2_NETWORK(addrs);
    } else {
        s << CAddress::V1_NETWORK(addrs);
    }
    return s;
}

/** The peers an address goes to, worked out from its definition: the `n` largest keyed hashes
 *  among the candidates, n = 2 for reachable addresses, else 1 plus the low bit of the base hash. */
std::set<NodeId> PeermanAddrTargets(const CConnman& connman, const CAddress& addr, int64_t now,
                                    const std::vector<NodeId>& candidates, bool reachable)
{
    // Hashes the address and port but not the entry's date, so the same address announced again
    // with a newer time keeps its hash, and with it its period boundaries.
    const uint64_t h{CServiceHash{0, 0}(addr)};
    // Adding the hash before dividing gives each address its own moment of change instead of a
    // common midnight. If h leaves remainder 400 when divided by 86400, the period steps when the
    // clock leaves remainder 86000. The sum is unsigned, so wrapping past 64 bits is well defined.
    const uint64_t period{(static_cast<uint64_t>(now) + h) / 86400};
    CSipHasher base{connman.SaltedHasher(PEERMAN_ADDR_FORWARD_TAG)};
    base.Write(h).Write(period);
    // Finalize leaves the hasher's state as it was, so `base` can still be extended per candidate
    // below. For an unreachable address an even hash gives one target and an odd hash two.
    const size_t n{reachable ? size_t{2} : size_t{1} + static_cast<size_t>(base.Finalize() & 1)};
    std::vector<std::pair<uint64_t, NodeId>> keys;
    // Each candidate extends its own copy of the common prefix. Writing into `base` itself would
    // make a key depend on the candidates before it.
    for (NodeId id : candidates) keys.emplace_back(CSipHasher{base}.Write(static_cast<uint64_t>(id)).Finalize(), id);
    // Sorting through reverse iterators puts the largest key first; equal keys would be ordered by
    // the larger node id.
    std::sort(keys.rbegin(), keys.rend());
    std::set<NodeId> out;
    // With fewer candidates than `n` all of them are chosen, and with none the result is empty.
    for (size_t i = 0; i < std::min(n, keys.size()); ++i) out.insert(keys[i].second);
    return out;
}

// Fixture that gives each test its own chainstate manager, mempool, ban manager and peer manager
// under a mock clock. Tests drive it by handing messages in with Receive, running a send step with
// Send, and then reading the peer's state or the messages captured for it.
class PeermanAddrTest : public ::testing::Test, protected PeermanFixture
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    // Declared ahead of the other members, so it is constructed before them and destroyed after
    // them; SetUp reads Params() while it is alive.
    const SelectedChain m_chain{ChainType::REGTEST};
    TestChainmanEnv m_env;
    std::unique_ptr<PeermanAddrChainman> m_chainman;
    std::unique_ptr<CTxMemPool> m_pool;
    // Takes the global's value at construction, before a test can change it, so that TearDown can
    // put it back for the tests that follow.
    bool m_saved_listen{g_listen};
    // Set only by a test that registered a local address. That registration is global and would
    // outlive the fixture, so TearDown removes it.
    std::optional<CService> m_local;

    void SetUp() override
    {
        // The clock is fixed before anything else is built, so no object picks up a real time that
        // lies years away from the mock one.
        SetMockTime(PEERMAN_ADDR_T0);
        m_env.params.SetTargetSpacing(600);
        // The blocks directory has to exist before the chainstate manager is built on it.
        fs::create_directories(m_env.dir / "blocks");
        m_chainman = std::make_unique<PeermanAddrChainman>(m_env.interrupt, m_env.Options(), m_env.BlockmanOptions());
        WITH_LOCK(::cs_main, m_chainman->InitializeChainstate(nullptr));
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        // Created before the peer manager, which is given its collaborators at construction. The
        // entry test later bans and discourages addresses through this object.
        m_banman = std::make_unique<BanMan>(m_env.dir / "banlist", nullptr, 86400);
        // Constant seeds keep the keyed choice of targets repeatable. This matters for the check
        // that eight addresses show both target counts: with random salts all eight would agree in
        // about 2 of 256 runs.
        CreatePeerman(*m_chainman, *m_pool, Params(), {.seed0 = 0x61, .seed1 = 0x62});
    }

    void TearDown() override
    {
        // The peer manager's side is released first, while the chainstate manager and mempool it
        // was given still exist; the process-wide settings are restored afterwards.
        Release();
        g_listen = m_saved_listen;
        if (m_local) RemoveLocal(*m_local);
        // Zero switches the mock clock off, so later tests see real time again.
        SetMockTime(0);
    }

    CNode& Add(ConnectionType type, NetPermissionFlags perms = NetPermissionFlags::None, const std::string& ip = "1.2.3.4")
    {
        // The id also feeds the port and the local nonce, so peers sharing the default IP still
        // differ: id 3 gets port 10003 and nonce 0xadd003. The peer is registered here but has not
        // shaken hands.
        const NodeId id{m_next_id++};
        const CAddress addr{CService{LookupNumeric(ip, static_cast<uint16_t>(10000 + id))}, NODE_NETWORK};
        return AddPeer(id, type, addr, /*local_nonce=*/0xadd000 + id, {.perms = perms});
    }

    /** A send step; a ping it sent is then ended with an empty pong, so that the long waits of
     *  these tests never time the peer out. */
    void Send(CNode& node)
    {
        // The qualified name is needed because this method hides the base one; a plain Send would
        // call itself.
        PeermanFixture::Send(node);
        if (node.m_successfully_connected) Receive(node, "pong");
    }

    /** Our "version" out (outbound), the peer's "version", optionally "sendaddrv2", and "verack" in. */
    void Handshake(CNode& node, bool addrv2 = false)
    {
        if (!node.IsInboundConn()) Send(node);
        // The peer's nonce comes from another range than the local nonces handed out in Add, since
        // a version message carrying our own nonce would be taken for a connection to ourselves.
        Receive(node, "version", VersionPayload({.nonce = static_cast<uint64_t>(0x77 + node.GetId()), .height = 7}));
        // The request for addrv2 counts only between "version" and "verack", hence its place here.
        if (addrv2) Receive(node, "sendaddrv2");
        Receive(node, "verack");
        // A failed ASSERT returns from this helper alone; the calling test records the failure and
        // runs on.
        ASSERT_TRUE(node.m_successfully_connected);
    }

    CNode& Connected(ConnectionType type, NetPermissionFlags perms = NetPermissionFlags::None, bool addrv2 = false)
    {
        CNode& node{Add(type, perms)};
        Handshake(node, addrv2);
        return node;
    }

    // Reads the state as it is at the moment of the call, so it has to be asked for again after
    // each Receive or Send. The `known` flags in the result follow the order of `probes`.
    PeerAddrRelayTestAccess::State State(const CNode& node, const std::vector<CAddress>& probes = {})
    {
        return PeerAddrRelayTestAccess::Get(*m_peerman, node.GetId(), probes);
    }

    /** The address messages sent to the node, decoded. */
    static std::vector<std::vector<CAddress>> SentAddrs(const CNode& node, const std::string& type = "addr")
    {
        // One inner vector per message, so a test can check both how many messages went out and
        // what each held. Messages accumulate until ClearSent.
        std::vector<std::vector<CAddress>> out;
        for (const auto& msg : Sent(node, type)) {
            DataStream s{msg.data};
            std::vector<CAddress> addrs;
            if (type == "addrv2") {
                s >> CAddress::V2_NETWORK(addrs);
            } else {
                s >> CAddress::V1_NETWORK(addrs);
            }
            out.push_back(std::move(addrs));
        }
        return out;
    }

    /** Whether the address manager holds the address. */
    bool Stored(const CAddress& addr) { return m_addrman.FindAddressEntry(addr).has_value(); }
};

TEST_F(PeermanAddrTest, EntryCountLimitAndSentGetaddr)
{
    struct Case {
        const char* name;
        int count;
        bool truncated;
        bool misbehaves;
        bool sent_getaddr_after;
    };
    // The limit is 1,000 entries inclusive. One more costs the full score and nothing is
    // processed. A message of exactly 1,000 may have a sequel, so the request stays open; 999
    // entries end it.
    const Case cases[]{
        {"1,001 entries", 1001, false, true, true},
        {"a count of 1,001 without the entries", 1001, true, true, true},
        {"1,000 entries", 1000, false, false, true},
        {"999 entries", 999, false, false, false},
    };
    // Advances through all cases, including the rejected ones. The 999-entry case therefore brings
    // addresses the 1,000-entry case has not stored, and the address manager can be seen to grow.
    int first{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // An outbound full-relay peer is sent "getaddr" during connection and gets a token
        // allowance for the answer, which is why even 1,000 entries are not rate limited here.
        CNode& peer{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
        ASSERT_TRUE(State(peer).sent_getaddr);
        const auto entries{PeermanAddrBatch(first, c.count, GetTime())};
        first += c.count;
        DataStream payload;
        if (c.truncated) {
            // The payload ends after the count. That this still gives the size verdict shows the
            // count is judged before any entry is read.
            WriteCompactSize(payload, static_cast<uint64_t>(c.count));
        } else {
            payload = PeermanAddrPayload(entries);
        }
        const size_t stored_before{m_addrman.Size()};
        Receive(peer, "addr", std::move(payload));

        EXPECT_EQ(Stats(peer).m_misbehavior_score, c.misbehaves ? 100 : 0);
        EXPECT_EQ(log.Contains(strprintf("addr message size = %d", c.count)), c.misbehaves);
        EXPECT_EQ(State(peer).sent_getaddr, c.sent_getaddr_after);
        EXPECT_EQ(Stats(peer).m_addr_processed, c.misbehaves ? 0u : static_cast<uint64_t>(c.count));
        EXPECT_EQ(Stats(peer).m_addr_rate_limited, 0u);
        if (c.misbehaves) {
            EXPECT_EQ(m_addrman.Size(), stored_before);
        } else {
            // Checks growth and not an exact number, because entries can collide in the address
            // manager's table and be dropped.
            EXPECT_GT(m_addrman.Size(), stored_before);
        }
    }
}

TEST_F(PeermanAddrTest, TokenBucketLimitsPeersWithoutTheAddrPermission)
{
    struct Case {
        const char* name;
        NetPermissionFlags perms;
        int wait_s;
        int sent;
        uint64_t processed;
        uint64_t limited;
    };
    // An inbound peer starts with one token and gains 0.1 per second, and whole tokens are spent.
    // After 25 s it holds 1 + 2.5 = 3.5, so three of five entries pass. A day would add 8,640, but
    // the bucket stops at 1,000.
    const Case cases[]{
        {"new inbound peer: one token", NetPermissionFlags::None, 0, 5, 1, 4},
        {"25 s later: 3.5 tokens", NetPermissionFlags::None, 25, 5, 3, 2},
        {"addr permission", NetPermissionFlags::Addr, 0, 5, 5, 0},
        {"a day later the bucket is capped", NetPermissionFlags::None, 86400, 1000, 1000, 0},
    };
    int first{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock goes back before the peer connects, so that `wait_s` is exactly the time its
        // bucket has had to refill.
        SetMockTime(PEERMAN_ADDR_T0);
        CNode& peer{Connected(ConnectionType::INBOUND, c.perms)};
        SetMockTime(PEERMAN_ADDR_T0 + c.wait_s);
        Receive(peer, "addr", PeermanAddrPayload(PeermanAddrBatch(first, c.sent, GetTime())));
        first += c.sent;
        EXPECT_EQ(Stats(peer).m_addr_processed, c.processed);
        EXPECT_EQ(Stats(peer).m_addr_rate_limited, c.limited);
    }

    // The capped bucket: 1,000 spent, nothing left for the next one.
    SetMockTime(PEERMAN_ADDR_T0);
    CNode& capped{Connected(ConnectionType::INBOUND)};
    // Ten days would earn 86,400 tokens, of which 1,000 are kept. The first message spends 999;
    // the second arrives at the same mock second, so one entry passes and the other is limited.
    SetMockTime(PEERMAN_ADDR_T0 + 10 * 86400);
    Receive(capped, "addr", PeermanAddrPayload(PeermanAddrBatch(50'000, 999, GetTime())));
    Receive(capped, "addr", PeermanAddrPayload(PeermanAddrBatch(51'000, 2, GetTime())));
    EXPECT_EQ(Stats(capped).m_addr_processed, 1000u);
    EXPECT_EQ(Stats(capped).m_addr_rate_limited, 1u);

    // An outbound peer we asked holds 1,001 tokens.
    CNode& outbound{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    // The starting token plus 1,000 granted with our "getaddr". The grant may lift the bucket
    // above its refill cap, so a full answer fits.
    EXPECT_DOUBLE_EQ(State(outbound).tokens, 1001.0);

    // The addr permission does not drain the bucket below zero or charge it.
    CNode& privileged{Connected(ConnectionType::INBOUND, NetPermissionFlags::Addr)};
    Receive(privileged, "addr", PeermanAddrPayload(PeermanAddrBatch(60'000, 10, GetTime())));
    // The first entry spends the starting token; the other nine are accepted with the bucket at
    // zero instead of taking it to -9.
    EXPECT_DOUBLE_EQ(State(privileged).tokens, 0.0);
    SetMockTime(GetTime() + 10);
    Receive(privileged, "addr", PeermanAddrPayload(PeermanAddrBatch(61'000, 1, GetTime())));
    // Ten seconds earn one token and the single entry spends it. The refill is floating-point
    // arithmetic, hence the tolerance.
    EXPECT_NEAR(State(privileged).tokens, 0.0, 1e-9);
    EXPECT_EQ(Stats(privileged).m_addr_processed, 11u);
    EXPECT_EQ(Stats(privileged).m_addr_rate_limited, 0u);
}

TEST_F(PeermanAddrTest, EntryChecksServicesTimesAndBans)
{
    // The addr permission keeps the rate limiter out of the way: an inbound peer's single token
    // would not cover eight entries.
    CNode& peer{Connected(ConnectionType::INBOUND, NetPermissionFlags::Addr)};
    const int64_t now{GetTime()};
    // Five days back, the date given to entries whose own time is implausible: too old, or more
    // than ten minutes ahead.
    const int64_t default_time{now - 432'000};
    struct Case {
        const char* name;
        CAddress addr;
        bool processed;
        std::optional<int64_t> stored_time; // before the address manager's two-hour penalty
        bool time_replaced{false};
    };
    CAddress no_services{PeermanAddrIPv4(1, now)};
    no_services.nServices = NODE_WITNESS;
    CAddress limited{PeermanAddrIPv4(2, now)};
    limited.nServices = NODE_NETWORK_LIMITED;
    const CAddress discouraged{PeermanAddrIPv4(7, now)};
    const CAddress banned{PeermanAddrIPv4(8, now)};
    m_banman->Discourage(discouraged);
    m_banman->Ban(banned, 3600);
    const std::vector<Case> cases{
        {"without useful services", no_services, false, std::nullopt},
        {"limited node", limited, true, now},
        {"dated 0", PeermanAddrIPv4(3, 0), true, default_time, true},
        {"dated 100,000,000", PeermanAddrIPv4(4, 100'000'000), true, default_time, true},
        {"601 s ahead", PeermanAddrIPv4(5, now + 601), true, default_time, true},
        {"600 s ahead", PeermanAddrIPv4(6, now + 600), true, now + 600},
        {"discouraged", discouraged, false, std::nullopt},
        {"banned", banned, false, std::nullopt},
    };
    std::vector<CAddress> entries;
    // Keeps the order of `cases`, so known[i] below belongs to cases[i].
    for (const Case& c : cases) entries.push_back(c.addr);
    // Two messages of four keep each at or below the forwarding size; no other peer listens anyway.
    Receive(peer, "addr", PeermanAddrPayload({entries.begin(), entries.begin() + 4}));
    Receive(peer, "addr", PeermanAddrPayload({entries.begin() + 4, entries.end()}));

    uint64_t processed{0};
    const auto known{State(peer, entries).known};
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(c.name);
        processed += c.processed;
        const auto entry{m_addrman.FindAddressEntry(c.addr)};
        EXPECT_EQ(entry.has_value(), c.stored_time.has_value());
        // Every entry with useful services is marked known, the banned ones included.
        EXPECT_EQ(known[i], c.addr.nServices != NODE_WITNESS);
        // The exact date is checked just for entries whose time was replaced; for the others
        // presence or absence is enough.
        if (!c.time_replaced) continue;
        const auto stored{m_addrman.GetEntries(/*from_tried=*/false)};
        const auto it{std::find_if(stored.begin(), stored.end(), [&](const auto& e) {
            // Compares address and port alone, because the stored date differs from the one that
            // was sent.
            return static_cast<const CService&>(e.first) == static_cast<const CService&>(c.addr);
        })};
        ASSERT_NE(it, stored.end());
        // The two-hour penalty comes on top of the replacement: now - 432,000 - 7,200 = now -
        // 439,200.
        EXPECT_EQ(TicksSinceEpoch<std::chrono::seconds>(it->first.nTime), *c.stored_time - 7200);
    }
    EXPECT_EQ(Stats(peer).m_addr_processed, processed);
}

TEST_F(PeermanAddrTest, BlockRelayOnlyIgnoredAndAddressFetchClosed)
{
    LogCapture log;
    CNode& block_only{Connected(ConnectionType::BLOCK_RELAY_ONLY)};
    Receive(block_only, "addr", PeermanAddrPayload(PeermanAddrBatch(0, 1, GetTime())));
    Receive(block_only, "addrv2", PeermanAddrPayload(PeermanAddrBatch(1, 1, GetTime()), /*v2=*/true));
    EXPECT_TRUE(log.Contains(strprintf("ignoring addr message from block-relay-only peer=%d", block_only.GetId())));
    EXPECT_TRUE(log.Contains(strprintf("ignoring addrv2 message from block-relay-only peer=%d", block_only.GetId())));
    EXPECT_FALSE(State(block_only).relay_on);
    EXPECT_EQ(m_addrman.Size(), 0u);
    // Not even an oversized list is held against it.
    DataStream huge;
    // A bare count of 5,000 would cost another peer the full score. Here the message is dropped
    // because of the connection type before its size matters.
    WriteCompactSize(huge, 5000);
    Receive(block_only, "addr", std::move(huge));
    EXPECT_EQ(Stats(block_only).m_misbehavior_score, 0);

    struct Case {
        int entries;
        bool disconnected;
    };
    int first{10};
    // A single address may be just the peer announcing itself, so the connection waits for more;
    // two addresses count as the answer it was opened for.
    for (const Case c : {Case{1, false}, Case{2, true}}) {
        SCOPED_TRACE(c.entries);
        CNode& fetch{Connected(ConnectionType::ADDR_FETCH)};
        const auto batch{PeermanAddrBatch(first, c.entries, GetTime())};
        first += c.entries;
        Receive(fetch, "addr", PeermanAddrPayload(batch));
        EXPECT_EQ(fetch.m_disconnect.load(), c.disconnected);
        EXPECT_EQ(log.Contains(strprintf("addrfetch connection completed, disconnecting peer=%d", fetch.GetId())),
                  c.disconnected);
        // The addresses are stored either way.
        for (const CAddress& addr : batch) EXPECT_TRUE(Stored(addr));
    }
}

TEST_F(PeermanAddrTest, ForwardingBySizeFreshnessAndGetaddrState)
{
    std::vector<CNode*> listeners;
    std::vector<NodeId> listener_ids;
    for (int i = 0; i < 6; ++i) {
        listeners.push_back(&Connected(ConnectionType::INBOUND));
        // An inbound peer takes part in address relay from its first address message.
        Receive(*listeners.back(), "getaddr");
        listener_ids.push_back(listeners.back()->GetId());
    }
    CNode& sender{Connected(ConnectionType::INBOUND, NetPermissionFlags::Addr)};
    // The peers the choice is made among. The sender is left out because an address does not go
    // back to its source.
    std::vector<NodeId> candidates{listener_ids};

    const auto queued{[&] {
        std::map<NodeId, std::vector<CAddress>> out;
        for (CNode* node : listeners) out[node->GetId()] = State(*node).queue;
        return out;
    }};
    const auto expect_forwarded{[&](const std::vector<CAddress>& batch, bool forwarded) {
        const auto queues{queued()};
        for (const CAddress& addr : batch) {
            // Uses the current clock, so this check has to run before the clock is moved on, or it
            // could compute the targets of another period.
            const std::set<NodeId> targets{PeermanAddrTargets(*m_connman, addr, GetTime(), candidates, true)};
            for (NodeId id : listener_ids) {
                const auto& q{queues.at(id)};
                const bool has{std::find(q.begin(), q.end(), addr) != q.end()};
                // Checks both directions for every listener: the chosen ones hold the address and
                // the others do not.
                EXPECT_EQ(has, forwarded && targets.count(id)) << addr.ToStringWithPort() << " to peer " << id;
            }
        }
    }};
    const auto clear_queues{[&] {
        for (CNode* node : listeners) {
            // An hour per listener makes its next address send due, so the queue really empties.
            // The clock moves six hours per call, so later batches are dated from GetTime()
            // afresh.
            SetMockTime(GetTime() + 3600);
            Send(*node);
        }
        ClearSent();
    }};
    clear_queues();

    // 11 fresh entries: stored, none forwarded.
    const auto eleven{PeermanAddrBatch(100, 11, GetTime())};
    // Ten entries is the largest message that is forwarded, so eleven fresh ones test the first
    // size beyond it.
    Receive(sender, "addr", PeermanAddrPayload(eleven));
    for (const CAddress& addr : eleven) EXPECT_TRUE(Stored(addr));
    expect_forwarded(eleven, false);

    // 10 fresh entries: each to its two chosen peers.
    const auto ten{PeermanAddrBatch(200, 10, GetTime())};
    Receive(sender, "addr", PeermanAddrPayload(ten));
    expect_forwarded(ten, true);
    clear_queues();

    // Entries 600 s old are not fresh; 599 s old ones are.
    const auto stale{PeermanAddrBatch(300, 3, GetTime() - 600)};
    Receive(sender, "addr", PeermanAddrPayload(stale));
    expect_forwarded(stale, false);
    const auto fresh{PeermanAddrBatch(310, 3, GetTime() - 599)};
    Receive(sender, "addr", PeermanAddrPayload(fresh));
    expect_forwarded(fresh, true);
    clear_queues();

    // An outbound peer we asked for addresses: its answer is stored, not forwarded, until a reply of
    // fewer than 1,000 entries says the answer is complete.
    CNode& asked{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    // The sender took part in address relay once it sent addresses, so it now competes for
    // addresses coming from `asked`. Its own queue is not inspected, but omitting it would make
    // the expected targets wrong.
    candidates.push_back(sender.GetId());
    clear_queues();
    const auto answer{PeermanAddrBatch(400, 5, GetTime())};
    // Five entries complete the answer, yet this message itself still counts as part of it; the
    // request is closed for the next one.
    Receive(asked, "addr", PeermanAddrPayload(answer));
    expect_forwarded(answer, false);
    for (const CAddress& addr : answer) EXPECT_TRUE(Stored(addr));
    const auto later{PeermanAddrBatch(410, 5, GetTime())};
    Receive(asked, "addr", PeermanAddrPayload(later));
    expect_forwarded(later, true);

    // Addresses of unreachable networks go to one or two peers and are not stored.
    clear_queues();
    // Removed only around the delivery, since reachability is judged while the message is
    // processed. The set is global and is restored before the checks below.
    g_reachable_networks.Remove(NET_IPV4);
    const auto unreachable{PeermanAddrBatch(500, 8, GetTime())};
    Receive(asked, "addr", PeermanAddrPayload(unreachable));
    g_reachable_networks.Add(NET_IPV4);
    // The six listeners and the sender; `asked` is the source here and so no candidate.
    std::vector<NodeId> with_asked{candidates};
    const auto queues{queued()};
    std::set<size_t> counts;
    for (const CAddress& addr : unreachable) {
        EXPECT_FALSE(Stored(addr));
        const std::set<NodeId> targets{PeermanAddrTargets(*m_connman, addr, GetTime(), with_asked, false)};
        counts.insert(targets.size());
        for (NodeId id : listener_ids) {
            const auto& q{queues.at(id)};
            EXPECT_EQ(std::find(q.begin(), q.end(), addr) != q.end(), targets.count(id) == 1);
        }
    }
    EXPECT_EQ(counts, (std::set<size_t>{1, 2})) << "eight addresses show both target counts";
}

TEST_F(PeermanAddrTest, TargetsStayForADayAndAddrv2OnlyToThoseWhoAsked)
{
    // Ten listeners; the sender is privileged so that the bucket plays no part.
    std::vector<CNode*> listeners;
    std::vector<NodeId> ids;
    for (int i = 0; i < 10; ++i) {
        listeners.push_back(&Connected(ConnectionType::INBOUND));
        Receive(*listeners.back(), "getaddr");
        ids.push_back(listeners.back()->GetId());
    }
    CNode& sender{Connected(ConnectionType::INBOUND, NetPermissionFlags::Addr)};
    Receive(sender, "getaddr");

    const CAddress probe{PeermanAddrIPv4(77, 0)};
    const uint64_t h{CServiceHash{0, 0}(probe)};
    // The start of one of the address's periods, more than a day ahead.
    const int64_t boundary{static_cast<int64_t>(((PEERMAN_ADDR_T0 + 2 * 86400 + h) / 86400 + 1) * 86400 - h)};
    const auto queued_at{[&](const CAddress& addr) {
        std::set<NodeId> out;
        for (CNode* node : listeners) {
            const auto q{State(*node).queue};
            if (std::find(q.begin(), q.end(), addr) != q.end()) out.insert(node->GetId());
        }
        return out;
    }};
    const auto flush_all{[&] {
        for (CNode* node : listeners) Send(*node);
    }};

    // Moves the mock clock as well as dating the entry, so each announcement is fresh when it is
    // received.
    auto at{[&](int64_t t) {
        SetMockTime(t);
        CAddress addr{probe};
        addr.nTime = NodeSeconds{std::chrono::seconds{t}};
        return addr;
    }};
    flush_all();
    const CAddress first{at(boundary - 3600)};
    Receive(sender, "addr", PeermanAddrPayload({first}));
    const std::set<NodeId> day_one{queued_at(first)};
    EXPECT_EQ(day_one, PeermanAddrTargets(*m_connman, first, boundary - 3600, ids, true));
    ASSERT_EQ(day_one.size(), 2u);
    // Sent out; the same day the same peers are chosen and their filters stop the repeat.
    SetMockTime(boundary - 1);
    flush_all();
    for (CNode* node : listeners) {
        // Sent messages have not been cleared, so this counts from the start: one message for each
        // of the two targets and none for the other peers.
        EXPECT_EQ(SentAddrs(*node).size(), day_one.count(node->GetId())) << "peer " << node->GetId();
    }
    const CAddress again{at(boundary - 1)};
    Receive(sender, "addr", PeermanAddrPayload({again}));
    EXPECT_TRUE(queued_at(again).empty());

    // The next period picks anew: only the new targets the address had not reached get it.
    const CAddress next{at(boundary)};
    Receive(sender, "addr", PeermanAddrPayload({next}));
    const std::set<NodeId> day_two{PeermanAddrTargets(*m_connman, next, boundary, ids, true)};
    std::set<NodeId> fresh_targets;
    // A peer chosen in both periods already knows the address and is not given it again, so zero,
    // one or two new targets are all valid outcomes.
    std::set_difference(day_two.begin(), day_two.end(), day_one.begin(), day_one.end(),
                        std::inserter(fresh_targets, fresh_targets.end()));
    EXPECT_EQ(queued_at(next), fresh_targets);

    // An onion address reaches only peers that asked for addrv2.
    CNode& v2_peer{Connected(ConnectionType::INBOUND, NetPermissionFlags::None, /*addrv2=*/true)};
    Receive(v2_peer, "getaddr");
    CNetAddr onion_net;
    DataStream onion_bytes;
    onion_bytes << uint8_t{CNetAddr::VEP155_TORV3};
    WriteCompactSize(onion_bytes, 32);
    // An addrv2 address is a network byte, a length and the raw bytes. Torv3 needs exactly 32 of
    // them; their values do not matter here.
    for (int i = 0; i < 32; ++i) onion_bytes << static_cast<uint8_t>(0x40 + i);
    onion_bytes >> CNetAddr::V2(onion_net);
    ASSERT_TRUE(onion_net.IsOnion());
    const CAddress onion{CService{onion_net, 8333}, ServiceFlags(NODE_NETWORK | NODE_WITNESS),
                         NodeSeconds{std::chrono::seconds{GetTime()}}};
    Receive(sender, "addrv2", PeermanAddrPayload({onion}, /*v2=*/true));
    EXPECT_TRUE(queued_at(onion).empty());
    const auto v2_queue{State(v2_peer).queue};
    // It is the one peer able to receive the address, so it is chosen whether one or two targets
    // are wanted.
    EXPECT_EQ(std::count(v2_queue.begin(), v2_queue.end(), onion), 1);
    SetMockTime(GetTime() + 3600);
    Send(v2_peer);
    const auto v2_sent{SentAddrs(v2_peer, "addrv2")};
    ASSERT_FALSE(v2_sent.empty());
    // This peer's "getaddr" was answered from stored addresses too, so the onion address is looked
    // for at the end of the last message.
    EXPECT_EQ(v2_sent.back().back(), onion);
    EXPECT_TRUE(Stored(onion));
}

TEST_F(PeermanAddrTest, GetaddrAnsweredOncePerInboundConnection)
{
    LogCapture log;
    // 200 known addresses; an answer carries at most 23 % of them.
    const auto known{PeermanAddrBatch(1000, 200, GetTime() - 3600)};
    m_addrman.Add(known, LookupNumeric("250.1.1.1", 0));
    // The limit is worked out from what was really stored, since collisions may have dropped some
    // of the 200. With all of them held, an answer has at most 46 entries.
    const size_t known_count{m_addrman.Size()};
    ASSERT_GT(known_count, 100u);

    CNode& outbound{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    Receive(outbound, "getaddr");
    EXPECT_TRUE(log.Contains(strprintf("Ignoring \"getaddr\" from outbound-full-relay connection. peer=%d",
                                       outbound.GetId())));
    EXPECT_FALSE(State(outbound).answered_getaddr);

    CNode& inbound{Connected(ConnectionType::INBOUND)};
    EXPECT_FALSE(State(inbound).relay_on);
    Receive(inbound, "getaddr");
    EXPECT_TRUE(State(inbound).relay_on);
    Send(inbound);
    const auto replies{SentAddrs(inbound)};
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_GT(replies[0].size(), 0u);
    EXPECT_LE(replies[0].size(), known_count * 23 / 100);
    for (const CAddress& addr : replies[0]) {
        EXPECT_NE(std::find(known.begin(), known.end(), addr), known.end());
    }

    Receive(inbound, "getaddr");
    EXPECT_TRUE(log.Contains(strprintf("Ignoring repeated \"getaddr\". peer=%d", inbound.GetId())));
    // An hour is long enough for a second answer to have been sent, had one been queued; the count
    // below still includes the first.
    SetMockTime(GetTime() + 3600);
    Send(inbound);
    EXPECT_EQ(SentAddrs(inbound).size(), 1u);
}

TEST_F(PeermanAddrTest, QueueSendsDuplicatesOnceAndSelfAnnouncesDaily)
{
    // Two senders forward the same address; the one listener queues it twice and sends it once.
    CNode& listener{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& first{Connected(ConnectionType::INBOUND, NetPermissionFlags::Addr)};
    CNode& second{Connected(ConnectionType::INBOUND, NetPermissionFlags::Addr)};
    Send(listener);
    ClearSent();
    const CAddress addr{PeermanAddrIPv4(5, GetTime())};
    Receive(first, "addr", PeermanAddrPayload({addr}));
    Receive(second, "addr", PeermanAddrPayload({addr}));
    const auto queue{State(listener).queue};
    // The filter learns an address when it is sent, not when it is queued, so the second copy gets
    // in. The send step then drops it.
    ASSERT_EQ(std::count(queue.begin(), queue.end(), addr), 2);
    SetMockTime(GetTime() + 3600);
    Send(listener);
    auto sent{SentAddrs(listener)};
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::vector<CAddress>{addr});
    EXPECT_TRUE(State(listener).queue.empty());

    // Once out of initial block download, a listening node announces itself and, a day or so later,
    // again after forgetting what the peer knew.
    const CService local{LookupNumeric("30.40.50.60", 18444)};
    ASSERT_TRUE(AddLocal(local, LocalAddressSource::MANUAL));
    // Recorded right after the registration, so that TearDown undoes it even if a later assertion
    // ends the test.
    m_local = local;
    g_listen = true;
    m_chainman->LeaveIBD();
    SetMockTime(GetTime() + 3600);
    Send(listener);
    sent = SentAddrs(listener);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[1].size(), 1u);
    EXPECT_EQ(static_cast<const CService&>(sent[1][0]), local);
    EXPECT_EQ(sent[1][0].nServices, ServiceFlags(NODE_NETWORK | NODE_WITNESS));
    // The first self-announcement leaves the filter alone; it is a later one that clears it, as
    // the last check shows.
    EXPECT_TRUE(State(listener, {addr}).known[0]);

    // Within the next hours nothing new goes out; after 30 days the filter was reset.
    SetMockTime(GetTime() + 7200);
    Send(listener);
    EXPECT_EQ(SentAddrs(listener).size(), 2u);
    // Thirty days leave the randomly timed daily announcement overdue. It goes out a second time
    // only because the filter, which already held our own address, is reset first.
    SetMockTime(GetTime() + 30 * 86400);
    Send(listener);
    sent = SentAddrs(listener);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(static_cast<const CService&>(sent[2][0]), local);
    EXPECT_FALSE(State(listener, {addr}).known[0]);
}

} // namespace
