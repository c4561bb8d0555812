// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrdb.h>
#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <scheduler.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

/** Counts the non-overlapping occurrences of a text. */
size_t ConnmanCount(const std::string& text, const std::string& what)
{
    size_t count{0};
    // The search resumes behind the match, so "aaa" holds "aa" once. The searched text must not be
    // empty: it would match at every position and the loop would not advance.
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++count;
    return count;
}

/** An asmap program of one instruction: every address maps to the AS number. */
std::vector<bool> ConnmanAsmapReturning(uint32_t asn)
{
    // RETURN opcode (0), then asn - 1 in the first class of the AS number encoding: a 0 bit and 15
    // bits, so asn must lie in 1..32768.
    std::vector<bool> bits{false, false};
    // The bits go highest first. For 3000 the value is 2999, or 000101110110111 in 15 bits. With
    // the two leading zeros that makes 17 bits, and the padding below fills them up to 24, which
    // is whole bytes. Bits of a number above the range would be dropped here without notice.
    for (int b = 14; b >= 0; --b) bits.push_back(((asn - 1) >> b) & 1);
    while (bits.size() % 8 != 0) bits.push_back(false);
    return bits;
}

// Gives each test its own data directory, the regtest chain, an address manager and a recording
// event handler, and puts process-wide state back afterwards. Tests build a manager with
// MakeConnman, start it or merely Init it with Opts, and inspect its insides through
// ConnmanTestAccess. A test that needs full control over when peers are dropped uses Init alone or
// stops the threads, then calls DisconnectNodes itself. Managers are locals of the test body, so
// they are gone before the fixture members they use.
class NetConnmanTest : public ::testing::Test
{
protected:
    // Key operations of the encrypted transport need this. It runs once per suite rather than per
    // test, and the derived inactivity suite inherits the pair and runs it for itself.
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    TempDir m_dir{"tw_connman"};
    const SelectedChain m_chain{ChainType::REGTEST};
    ForcedSettings m_settings;
    // Must stay above m_addrman, which is constructed from it: members are initialised in the
    // order of their declaration.
    NetGroupManager m_netgroup{{}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    TestNetEvents m_events;
    // Read while the fixture is constructed, before a test body can change the global.
    bool m_saved_log_ips{g_log_ips};

    void SetUp() override
    {
        m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
        // A data directory path cached earlier would otherwise still be in use. The reset has to
        // come after the new setting and before NetDir(), which resolves the path again.
        g_args_manager.ResetPathCache();
        fs::create_directories(NetDir());
        // Several tests match log lines of the net category, so it is on for the whole test.
        GetLogger().EnableCategory(VLog::NET);
    }

    void TearDown() override
    {
        GetLogger().DisableCategory(VLog::NET);
        g_log_ips = m_saved_log_ips;
        // A stopped manager triggers the process-wide proxy interrupt; later tests need it clear.
        g_proxy_interrupt.Reset();
        // The setting goes first and the path cache second, so that a later lookup cannot pick up
        // the temporary directory of this test.
        m_settings.Clear();
        g_args_manager.ResetPathCache();
        // Both mock clocks are process-wide, so a time set by one test must not reach the next.
        SetMockTime(0);
        MockSteadyClock::SetMockTime(std::chrono::milliseconds{0});
    }

    fs::path NetDir() const { return g_args_manager.DataDirPath(/*net_specific=*/true); }

    // Null arguments stand for the fixture's own objects. A test that passes its own declares them
    // before the manager, so that they are destroyed after it, and passes both together so that
    // the address manager and the manager agree on the grouping.
    std::unique_ptr<CConnman> MakeConnman(const NetGroupManager* netgroup = nullptr, AddrMan* addrman = nullptr)
    {
        return std::make_unique<CConnman>(0x1337, 0x1338, addrman ? *addrman : m_addrman,
                                          netgroup ? *netgroup : m_netgroup, Params());
    }

    CConnman::Options Opts(int max_connections = 125)
    {
        CConnman::Options opts;
        // Every manager set up through these options reports to m_events, which is how tests count
        // the peers it has finalized.
        opts.m_msgproc = &m_events;
        opts.m_max_automatic_connections = max_connections;
        return opts;
    }

    /** A heap peer record, as the manager frees it itself. */
    static CNode* NewNode(NodeId id, ConnectionType type, const std::string& ip = "1.2.3.4", uint16_t port = 8333,
                          const std::string& name = "")
    {
        // The null pointer is the socket: such a peer has no connection behind it and serves for
        // bookkeeping tests. Once passed to AddNode it belongs to the manager; a test that keeps
        // it wraps it in a unique_ptr instead.
        return new CNode(id, nullptr, CAddress{LookupNumeric(ip, port), NODE_NETWORK}, 0, 0, CService{}, name, type,
                         /*inbound_onion=*/false, 0);
    }

    static CAddress Addr(const std::string& ip) { return CAddress{LookupNumeric(ip, 8333), NODE_NETWORK}; }

    static int FreeSlots(CSemaphore& sem)
    {
        // Counts by taking every slot it can get and posting the same number back. While it runs
        // other threads may find no slot, and slots they hold are missing from the result, so the
        // number is exact only when nothing else uses the semaphore.
        int n{0};
        while (sem.try_wait()) ++n;
        for (int i = 0; i < n; ++i) sem.post();
        return n;
    }

    /** The manager's threads hold a grant for a moment on each pass: wait for the settled count. */
    static int SettledFreeSlots(CSemaphore& sem, int expected)
    {
        // Uses the real steady clock, not the mocked one, so the wait ends after ten seconds in
        // any case. The last count is returned even when it is wrong, so a failing check shows the
        // actual number.
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{10}};
        int n{FreeSlots(sem)};
        while (n != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
            n = FreeSlots(sem);
        }
        return n;
    }
};

// Checks how one connection limit is split into slots, and that Stop releases the semaphores built
// from them.
TEST_F(NetConnmanTest, SlotsFromMaxConnections)
{
    struct Case {
        int n;
        ConnmanTestAccess::Slots slots;
        int outbound_semaphore;
    };
    // For 125: 8 full-relay, 2 block-relay and 1 feeler make 11 automatic outbound, leaving 125 -
    // 11 = 114 inbound. For 9: one place is left for block relay, the sum with the feeler is 10,
    // and inbound stops at 0 rather than going negative. The feeler counts even when the limit is
    // 0. The last number is the outbound semaphore, which is the smaller of the outbound sum and
    // the limit: 11, 9 and 0.
    for (const Case& c : {Case{125, {8, 2, 11, 114, 8, 1}, 11}, Case{9, {8, 1, 10, 0, 8, 1}, 9},
                          Case{0, {0, 0, 1, 0, 8, 1}, 0}}) {
        SCOPED_TRACE(c.n);
        auto connman{MakeConnman()};
        // Interrupting a manager that never started is harmless, however often, and posts nothing.
        connman->Interrupt();
        connman->Interrupt();
        // Nothing runs this scheduler's loop, so tasks that Start puts on it do not execute during
        // the test.
        CScheduler scheduler;
        ASSERT_TRUE(connman->Start(scheduler, Opts(c.n)));
        const auto slots{ConnmanTestAccess::GetSlots(*connman)};
        EXPECT_EQ(slots.full_relay, c.slots.full_relay);
        EXPECT_EQ(slots.block_relay, c.slots.block_relay);
        EXPECT_EQ(slots.automatic_outbound, c.slots.automatic_outbound);
        EXPECT_EQ(slots.inbound, c.slots.inbound);
        EXPECT_EQ(slots.addnode, 8);
        EXPECT_EQ(slots.feeler, 1);
        // The manager's threads are running at this point, so a single count could miss a slot
        // held for a moment.
        EXPECT_EQ(SettledFreeSlots(*ConnmanTestAccess::OutboundSemaphore(*connman), c.outbound_semaphore),
                  c.outbound_semaphore);
        EXPECT_EQ(SettledFreeSlots(*ConnmanTestAccess::AddnodeSemaphore(*connman), 8), 8);
        connman->Interrupt();
        connman->Stop();
        // Stop drops the semaphore itself, so a pointer or reference fetched earlier must not be
        // used after it.
        EXPECT_EQ(ConnmanTestAccess::OutboundSemaphore(*connman), nullptr);
    }
}

TEST_F(NetConnmanTest, OptionsAndLocalServices)
{
    auto connman{MakeConnman()};
    CConnman::Options opts{Opts()};
    opts.m_added_nodes = {"10.0.0.1:8333", "node.example"};
    // NETWORK and WITNESS are followed through both getters below; the transport bit is the one in
    // which they differ.
    opts.m_local_services = static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_P2P_V2);
    connman->Init(opts);
    const auto added{ConnmanTestAccess::AddedNodes(*connman)};
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].m_added_node, "10.0.0.1:8333");
    EXPECT_EQ(added[1].m_added_node, "node.example");
    EXPECT_TRUE(added[0].m_use_v2transport && added[1].m_use_v2transport);

    EXPECT_EQ(connman->GetLocalServices(), NODE_NETWORK | NODE_WITNESS | NODE_P2P_V2);
    // The derived flags are expected to differ from the stored ones: NODE_P2P_V2 went in, and
    // NODE_P2P_V3 is what comes out, with the other bits unchanged.
    EXPECT_EQ(connman->LocalServiceFlags(), NODE_NETWORK | NODE_WITNESS | NODE_P2P_V3);
    // Adding and removing touch just the named bits, so WITNESS and P2P_V2 survive both calls.
    connman->RemoveLocalServices(NODE_NETWORK);
    connman->AddLocalServices(NODE_NETWORK_LIMITED);
    EXPECT_EQ(connman->GetLocalServices(), NODE_NETWORK_LIMITED | NODE_WITNESS | NODE_P2P_V2);
    EXPECT_TRUE(SupportsEncryptedTransport(connman->LocalServiceFlags()));
    // Derived flags include encrypted transport even when nothing is stored, whereas plain
    // NODE_NETWORK does not imply it.
    EXPECT_TRUE(SupportsEncryptedTransport(LocalServiceFlagsFrom(NODE_NONE)));
    EXPECT_FALSE(SupportsEncryptedTransport(NODE_NETWORK));
    EXPECT_TRUE(connman->GetUseAddrmanOutgoing());
    EXPECT_TRUE(connman->GetNetworkActive());
}

TEST_F(NetConnmanTest, WhitelistPermissionFlags)
{
    const auto P = [](uint32_t v) { return static_cast<NetPermissionFlags>(v); };
    const std::vector<WhitelistEntry> ranges{{NetPermissionFlags::Implicit, LookupSubNet("10.0.0.0/8")},
                                             {NetPermissionFlags::BloomFilter, LookupSubNet("10.1.0.0/16")}};
    struct Case {
        uint32_t flags_in;
        std::optional<std::string> addr;
        bool forcerelay, relay;
        uint32_t expected;
    };
    // How 0xFA comes about: the implicit bit resolves to 0xF0, the relay switch adds 0x8 and the
    // bloom filter entry 0x2. With forcerelay, 0xC takes the place of 0x8 and gives 0xFE. The
    // implicit bit itself is gone from each result, and without it the two switches have no
    // effect, as the 0x20 rows show.
    const Case cases[]{
        {0x0, std::nullopt, false, true, 0x0},          // no address: nothing from the list
        {0x0, "192.168.1.1", false, true, 0x0},         // no entry matches
        {0x0, "10.1.2.3", false, true, 0xFA},           // implicit + bloomfilter: 0xF0, relay, 0x2
        {0x0, "10.1.2.3", true, false, 0xFE},           // forcerelay instead of relay
        {0x0, "10.1.2.3", false, false, 0xF2},          // neither switch
        {0x0, "10.2.0.1", false, true, 0xF8},           // implicit only
        {0x20, "192.168.1.1", true, true, 0x20},        // explicit flags without the implicit bit kept
        {0x20, std::nullopt, true, true, 0x20},
        {0x80000000, std::nullopt, false, false, 0xF0}, // the implicit bit alone resolves too
    };
    for (const Case& c : cases) {
        auto connman{MakeConnman()};
        CConnman::Options opts{Opts()};
        opts.m_whitelist_forcerelay = c.forcerelay;
        opts.m_whitelist_relay = c.relay;
        connman->Init(opts);
        NetPermissionFlags flags{P(c.flags_in)};
        std::optional<CNetAddr> addr;
        // Without an address the optional stays empty, which is a different case from an address
        // that no range contains.
        if (c.addr) addr = LookupNumeric(*c.addr, 0);
        // The flags are both input and output: whatever the caller put in is kept and added to.
        connman->AddWhitelistPermissionFlags(flags, addr, ranges);
        EXPECT_EQ(static_cast<uint32_t>(flags), c.expected) << c.addr.value_or("none") << " " << c.flags_in;
    }
}

// With the v2-only option on, a v1 connection is to be skipped for clearnet addresses, IPv4 inside
// IPv6 included, and for a host name not resolved yet. Onion addresses, and a call with neither
// address nor name, are not skipped. With the option off nothing is.
TEST_F(NetConnmanTest, ShouldSkipV1Connection)
{
    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecial("aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"));
    struct Case {
        std::string name;
        CNetAddr addr;
        // Length of the destination name. It matters here when the address is unset: a non-zero
        // length then means there is a name still to be resolved.
        size_t dest_len;
        bool on, off;
    };
    const Case cases[]{
        {"ipv4", LookupNumeric("1.2.3.4", 0), 0, true, false},
        {"ipv6", LookupNumeric("2001:4860::1", 0), 0, true, false},
        {"ipv4 in ipv6", LookupNumeric("::ffff:1.2.3.4", 0), 0, true, false},
        {"onion", onion, 0, false, false},
        {"unresolved name", CNetAddr{}, 12, true, false},
        {"no address and no name", CNetAddr{}, 0, false, false},
    };
    for (const bool v2_only : {true, false}) {
        auto connman{MakeConnman()};
        CConnman::Options opts{Opts()};
        opts.m_v2_only_clearnet = v2_only;
        connman->Init(opts);
        for (const Case& c : cases) {
            EXPECT_EQ(connman->ShouldSkipV1Connection(c.addr, c.dest_len), v2_only ? c.on : c.off) << c.name << v2_only;
        }
    }
}

// Follows the anchors through a whole run: Start reads them and removes the file, Stop picks new
// ones from the connected block-relay peers and writes the file again.
TEST_F(NetConnmanTest, AnchorsReadAtStartAndWrittenAtStop)
{
    const fs::path anchors_path{NetDir() / "anchors.dat"};
    // Five entries against a limit of two, so the test also shows that the first ones in the file
    // are the ones kept.
    DumpAnchors(anchors_path, {Addr("1.1.1.1"), Addr("2.2.2.2"), Addr("3.3.3.3"), Addr("4.4.4.4"), Addr("5.5.5.5")});
    ASSERT_TRUE(fs::exists(anchors_path));

    auto connman{MakeConnman()};
    CScheduler scheduler;
    {
        LogCapture capture;
        ASSERT_TRUE(connman->Start(scheduler, Opts()));
        EXPECT_TRUE(capture.Contains("2 block-relay-only anchors will be tried for connections."));
    }
    // The file is consumed by reading it, so the anchors of one run are not used for a second
    // start unless Stop writes them again.
    EXPECT_FALSE(fs::exists(anchors_path));
    const auto& anchors{ConnmanTestAccess::Anchors(*connman)};
    ASSERT_EQ(anchors.size(), 2u);
    EXPECT_EQ(anchors[0].ToStringWithPort(), "1.1.1.1:8333");
    EXPECT_EQ(anchors[1].ToStringWithPort(), "2.2.2.2:8333");

    ConnmanTestAccess::AddNode(*connman, *NewNode(0, ConnectionType::OUTBOUND_FULL_RELAY, "6.6.6.6"));
    CNode* stale{NewNode(1, ConnectionType::BLOCK_RELAY_ONLY, "7.7.7.7")};
    // A stale peer is no anchor candidate even though it has the right connection type.
    stale->m_is_stale_outbound = true;
    ConnmanTestAccess::AddNode(*connman, *stale);
    for (const auto& [id, ip] : std::vector<std::pair<NodeId, std::string>>{{2, "8.8.8.8"}, {3, "9.9.9.9"}, {4, "10.10.10.10"}}) {
        ConnmanTestAccess::AddNode(*connman, *NewNode(id, ConnectionType::BLOCK_RELAY_ONLY, ip));
    }
    // Five peers are connected, but peer 0 has the wrong type and peer 1 is stale, which leaves 2,
    // 3 and 4.
    EXPECT_EQ(connman->CollectAnchorCandidates().size(), 3u);

    connman->Interrupt();
    {
        LogCapture capture;
        connman->Stop();
        EXPECT_TRUE(capture.Contains("Stopping node, disconnecting peer=0"));
    }
    const std::vector<CAddress> written{ReadAnchors(anchors_path)};
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].ToStringWithPort(), "8.8.8.8:8333");
    EXPECT_EQ(written[1].ToStringWithPort(), "9.9.9.9:8333");
    EXPECT_TRUE(fs::exists(NetDir() / "peers.dat"));
    const auto finalized{m_events.Finalized()};
    // Finalizing is not tied to being an anchor: Stop ends all five peers, and each must be
    // reported exactly once.
    EXPECT_EQ(finalized.size(), 5u);
    for (const auto& [id, count] : finalized) EXPECT_EQ(count, 1) << id;

    // A second stop writes nothing more.
    fs::remove(NetDir() / "peers.dat");
    connman->Stop();
    EXPECT_FALSE(fs::exists(NetDir() / "peers.dat"));
    // ReadAnchors above removed the file while reading it, so its absence here shows that the
    // second stop did not write it again.
    EXPECT_FALSE(fs::exists(anchors_path));
}

TEST_F(NetConnmanTest, WithConnectAnchorsAreNeitherReadNorWritten)
{
    const fs::path anchors_path{NetDir() / "anchors.dat"};
    DumpAnchors(anchors_path, {Addr("1.1.1.1"), Addr("2.2.2.2"), Addr("3.3.3.3"), Addr("4.4.4.4"), Addr("5.5.5.5")});

    auto connman{MakeConnman()};
    CConnman::Options opts{Opts()};
    // These two options belong together: specified peers are accepted when automatic outbound
    // selection is off. The next test covers the combination that is refused.
    opts.m_use_addrman_outgoing = false;
    opts.m_specified_outgoing = {"1.2.3.4:8333"};
    CScheduler scheduler;
    LogCapture capture;
    ASSERT_TRUE(connman->Start(scheduler, opts));
    EXPECT_FALSE(capture.Contains("anchors will be tried"));
    EXPECT_TRUE(ConnmanTestAccess::Anchors(*connman).empty());
    EXPECT_TRUE(fs::exists(anchors_path));
    EXPECT_FALSE(connman->GetUseAddrmanOutgoing());

    // This peer would be an anchor candidate in an ordinary run, so a manager that wrote anchors
    // in this mode would replace the five entries on disk.
    ConnmanTestAccess::AddNode(*connman, *NewNode(0, ConnectionType::BLOCK_RELAY_ONLY, "8.8.8.8"));
    connman->Interrupt();
    connman->Stop();
    EXPECT_EQ(ReadAnchors(anchors_path).size(), 5u);
}

// Start has to fail, not pick one mode, when specific peers are given while addrman selection is
// still on, and it tells the user why through the client interface.
TEST_F(NetConnmanTest, ConnectWithAutomaticOutboundIsRefused)
{
    UiNotifier notifier;
    std::vector<std::string> messages;
    std::vector<std::string> init_messages;
    auto box{notifier.ThreadSafeMessageBox_connect([&](const bilingual_str& msg, const std::string&, unsigned int style) {
        messages.push_back(msg.original);
        EXPECT_EQ(style, UiNotifier::MSG_ERROR);
        return false;
    })};
    auto init{notifier.InitMessage_connect([&](const std::string& msg) { init_messages.push_back(msg); })};

    auto connman{MakeConnman()};
    CConnman::Options opts{Opts()};
    opts.m_client_interface = &notifier;
    // m_use_addrman_outgoing is left at its default, which is on, and that is what makes this list
    // a conflict.
    opts.m_specified_outgoing = {"1.2.3.4:8333"};
    CScheduler scheduler;
    EXPECT_FALSE(connman->Start(scheduler, opts));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Cannot provide specific connections and have addrman find outgoing connections at the same time.");
    // The progress message arrives although Start then fails: it is sent before the options are
    // refused.
    ASSERT_EQ(init_messages.size(), 1u);
    EXPECT_EQ(init_messages[0], "Starting network threads\u2026");
    // A start that failed half-way must still be possible to interrupt and stop.
    connman->Interrupt();
    connman->Stop();
    // The handlers refer to local vectors, so they are disconnected before those go out of scope.
    box.disconnect();
    init.disconnect();
}

// A manager that was neither initialised nor started must not leave files behind, since it has no
// state worth writing.
TEST_F(NetConnmanTest, OnlyConstructedManagerDiesCleanly)
{
    {
        auto connman{MakeConnman()};
        connman->Interrupt();
        connman->Interrupt();
    }
    {
        auto connman{MakeConnman()};
    }
    // The destructor runs at the end of each block above, so these checks also cover what it might
    // write.
    EXPECT_FALSE(fs::exists(NetDir() / "peers.dat"));
    EXPECT_FALSE(fs::exists(NetDir() / "anchors.dat"));
    EXPECT_TRUE(m_events.Finalized().empty());
}

TEST_F(NetConnmanTest, AddressesFlushedEveryFifteenMinutes)
{
    // A single address makes the expected log line exact: "Flushed 1 addresses".
    m_addrman.Add({Addr("20.1.2.3")}, LookupNumeric("30.1.1.1", 0));
    ASSERT_EQ(m_addrman.Size(), 1u);
    CScheduler scheduler;
    // Unlike in the other tests the scheduler really runs here. The thread refers to the local
    // scheduler, so it has to be stopped before the test ends.
    scheduler.m_service_thread = std::thread{[&scheduler] { scheduler.RunServiceLoop(); }};
    auto connman{MakeConnman()};
    LogCapture capture;
    ASSERT_TRUE(connman->Start(scheduler, Opts()));
    EXPECT_FALSE(capture.Contains("Flushed"));
    EXPECT_FALSE(fs::exists(NetDir() / "peers.dat"));

    // Moves the queued tasks 15 minutes nearer instead of waiting, so the periodic flush falls due
    // at once.
    scheduler.MockForward(std::chrono::minutes{15});
    const std::regex line{"Flushed 1 addresses to peers\\.dat  [0-9]+ms"};
    bool seen{false};
    // The flush happens on the scheduler's thread, so its log line is polled for, at most 500
    // times 10 ms or about five seconds.
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = std::regex_search(capture.Text(), line);
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    EXPECT_TRUE(seen) << capture.Text();
    // Stopping the scheduler joins its thread, so the flush is finished before the file is looked
    // for. The check must also come before Stop, which writes peers.dat itself and would hide a
    // missing flush.
    scheduler.stop();
    EXPECT_TRUE(fs::exists(NetDir() / "peers.dat"));
    connman->Interrupt();
    connman->Stop();
}

// Follows what a peer gives back when it goes: its outbound slot, its place in the per-network
// count and its memory.
TEST_F(NetConnmanTest, DisconnectedPeerLeavesAndGivesBack)
{
    auto connman{MakeConnman()};
    CScheduler scheduler;
    ASSERT_TRUE(connman->Start(scheduler, Opts()));
    // The test takes the socket thread's place in disconnecting peers.
    ConnmanTestAccess::StopThreads(*connman);
    CSemaphore& outbound{*ConnmanTestAccess::OutboundSemaphore(*connman)};

    CNode* full{NewNode(0, ConnectionType::OUTBOUND_FULL_RELAY, "1.1.1.1")};
    // The grant belongs to the peer, so the slot comes back when the peer lets go of it. With
    // try_only the constructor does not wait, hence the check that a slot was really obtained.
    full->m_outbound_grant = CSemaphoreGrant{outbound, /*try_only=*/true};
    ASSERT_TRUE(full->m_outbound_grant);
    ConnmanTestAccess::AddNode(*connman, *full);
    CNode* stale{NewNode(1, ConnectionType::OUTBOUND_FULL_RELAY, "2.2.2.2")};
    stale->m_is_stale_outbound = true;
    ConnmanTestAccess::AddNode(*connman, *stale);
    ConnmanTestAccess::AddNode(*connman, *NewNode(2, ConnectionType::INBOUND, "3.3.3.3"));
    // Of the 11 outbound slots one is held by peer 0. The other two peers were added without a
    // grant.
    EXPECT_EQ(FreeSlots(outbound), 10);
    // Just the full-relay peer that is not stale counts; the stale one and the inbound one are
    // left out.
    EXPECT_EQ(ConnmanTestAccess::NetworkCount(*connman, NET_IPV4), 1);

    // A stale peer leaves the per-network count alone.
    stale->m_disconnect = true;
    connman->DisconnectNodes();
    EXPECT_EQ(ConnmanTestAccess::NetworkCount(*connman, NET_IPV4), 1);
    EXPECT_EQ(ConnmanTestAccess::Nodes(*connman).size(), 2u);

    full->m_disconnect = true;
    connman->DisconnectNodes();
    EXPECT_EQ(ConnmanTestAccess::NetworkCount(*connman, NET_IPV4), 0);
    EXPECT_EQ(FreeSlots(outbound), 11);
    const auto nodes{ConnmanTestAccess::Nodes(*connman)};
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->GetId(), 2);
    // Nobody else held a reference, so both peers were deleted in the same pass that took them off
    // the list.
    EXPECT_EQ(ConnmanTestAccess::DisconnectedCount(*connman), 0u);
    EXPECT_EQ(m_events.Finalized(), (std::map<NodeId, int>{{0, 1}, {1, 1}}));

    connman->Interrupt();
    connman->Stop();
    EXPECT_EQ(m_events.Finalized(), (std::map<NodeId, int>{{0, 1}, {1, 1}, {2, 1}}));
}

// A peer taken off the list may still be in use by another thread, so it is parked among the
// disconnected ones and deleted by a later pass, once its extra reference is gone.
TEST_F(NetConnmanTest, DeletionWaitsForAnotherThreadsSnapshot)
{
    auto connman{MakeConnman()};
    connman->Init(Opts());
    CNode* node{NewNode(7, ConnectionType::INBOUND)};
    ConnmanTestAccess::AddNode(*connman, *node);

    // The first promise tells the test that the snapshot exists, the second keeps it alive until
    // the test has looked at the parked peer.
    std::promise<void> taken;
    std::promise<void> release;
    std::thread holder{[&] {
        PeerListSnapshot snapshot{*connman, /*shuffle=*/true};
        EXPECT_EQ(snapshot.Nodes().size(), 1u);
        taken.set_value();
        release.get_future().wait();
    }};
    taken.get_future().wait();
    // One reference is the manager's own, the other the snapshot's.
    EXPECT_EQ(node->GetRefCount(), 2);

    EXPECT_TRUE(connman->DisconnectNode(NodeId{7}));
    connman->DisconnectNodes();
    EXPECT_TRUE(ConnmanTestAccess::Nodes(*connman).empty());
    EXPECT_EQ(ConnmanTestAccess::DisconnectedCount(*connman), 1u);
    EXPECT_TRUE(m_events.Finalized().empty());
    // A further pass while the reference is held must leave the peer parked and report nothing.
    connman->DisconnectNodes();
    EXPECT_TRUE(m_events.Finalized().empty());

    release.set_value();
    // The snapshot gives its reference back when the thread function returns, so the join makes
    // sure this happened before the next pass.
    holder.join();
    connman->DisconnectNodes();
    EXPECT_EQ(ConnmanTestAccess::DisconnectedCount(*connman), 0u);
    EXPECT_EQ(m_events.Finalized(), (std::map<NodeId, int>{{7, 1}}));
    connman->DisconnectNodes();
    EXPECT_EQ(m_events.Finalized(), (std::map<NodeId, int>{{7, 1}}));
}

// Stop is the last chance to free a peer, so it deletes parked peers whatever their reference
// count says. This relies on no other thread using them any more.
TEST_F(NetConnmanTest, StopDeletesPeersStillReferenced)
{
    auto connman{MakeConnman()};
    connman->Init(Opts());
    CNode* node{NewNode(3, ConnectionType::INBOUND)};
    ConnmanTestAccess::AddNode(*connman, *node);
    node->AddRef(); // a reference no thread will give back before the stop
    node->m_disconnect = true;
    connman->DisconnectNodes();
    EXPECT_EQ(ConnmanTestAccess::DisconnectedCount(*connman), 1u);
    EXPECT_TRUE(m_events.Finalized().empty());
    connman->Interrupt();
    connman->Stop();
    EXPECT_EQ(ConnmanTestAccess::DisconnectedCount(*connman), 0u);
    EXPECT_EQ(m_events.Finalized(), (std::map<NodeId, int>{{3, 1}}));
}

TEST_F(NetConnmanTest, InactiveNetworkDisconnectsEveryone)
{
    UiNotifier notifier;
    std::vector<bool> notified;
    auto conn{notifier.NetworkActiveChanged_connect([&](bool active) { notified.push_back(active); })};
    auto connman{MakeConnman()};
    CConnman::Options opts{Opts()};
    opts.m_client_interface = &notifier;
    connman->Init(opts);
    for (NodeId id = 0; id < 3; ++id) ConnmanTestAccess::AddNode(*connman, *NewNode(id, ConnectionType::INBOUND));

    LogCapture capture;
    connman->SetNetworkActive(false);
    // Repeating the same state is logged again but not announced again: two log lines against one
    // notification.
    connman->SetNetworkActive(false);
    EXPECT_EQ(ConnmanCount(capture.Text(), "SetNetworkActive: false"), 2u);
    EXPECT_EQ(notified, std::vector<bool>{false});
    EXPECT_FALSE(connman->GetNetworkActive());

    // None of the peers is marked by the test; the pass marks all of them itself because the
    // network is off.
    connman->DisconnectNodes();
    EXPECT_TRUE(ConnmanTestAccess::Nodes(*connman).empty());
    EXPECT_EQ(ConnmanCount(capture.Text(), "Network not active, disconnecting peer="), 3u);
    EXPECT_EQ(m_events.Finalized().size(), 3u);

    connman->SetNetworkActive(true);
    EXPECT_EQ(notified, (std::vector<bool>{false, true}));
    conn.disconnect();
}

// Covers the ways to name a peer to disconnect: by name, by address, by subnet and by id. Each
// runs with address logging off and on, since log lines may show names and addresses only when it
// is on.
TEST_F(NetConnmanTest, DisconnectNodeForms)
{
    for (const bool log_ips : {false, true}) {
        SCOPED_TRACE(log_ips);
        // TearDown restores the saved value, also when an assertion ends the test early.
        g_log_ips = log_ips;
        auto connman{MakeConnman()};
        connman->Init(Opts());
        CNode* a{NewNode(0, ConnectionType::INBOUND, "1.2.3.4", 8333)};
        CNode* b{NewNode(1, ConnectionType::INBOUND, "1.2.3.4", 9999)};
        CNode* c{NewNode(2, ConnectionType::MANUAL, "5.6.7.8", 8333, "peer.example:8333")};
        CNode* d{NewNode(3, ConnectionType::INBOUND, "9.9.9.9", 8333)};
        for (CNode* n : {a, b, c, d}) ConnmanTestAccess::AddNode(*connman, *n);
        // The tail each disconnect line is expected to have: the peer's address if address logging
        // is on, otherwise nothing.
        const auto suffix = [&](const std::string& addr) { return log_ips ? " peeraddr=" + addr : std::string{}; };

        LogCapture capture;
        // The explicit types here choose the overload. A call that matches no peer returns false
        // and leaves no log line.
        EXPECT_FALSE(connman->DisconnectNode(std::string{"nothing.example:1"}));
        EXPECT_FALSE(connman->DisconnectNode(NodeId{42}));
        EXPECT_FALSE(connman->DisconnectNode(LookupSubNet("11.0.0.0/8")));
        EXPECT_TRUE(capture.lines.empty());

        // This matches the name the peer was added under, not its address 5.6.7.8.
        EXPECT_TRUE(connman->DisconnectNode(std::string{"peer.example:8333"}));
        EXPECT_TRUE(c->m_disconnect);
        EXPECT_TRUE(capture.Contains(std::string{"disconnect by address"} + (log_ips ? "=peer.example:8333" : "") +
                                     " match, disconnecting peer=2" + suffix("5.6.7.8:8333")));

        // One address, two peers on different ports: both marked.
        EXPECT_TRUE(connman->DisconnectNode(CNetAddr{LookupNumeric("1.2.3.4", 0)}));
        EXPECT_TRUE(a->m_disconnect);
        EXPECT_TRUE(b->m_disconnect);
        EXPECT_FALSE(d->m_disconnect);
        // A single address is handled as a subnet of one, so the log shows it as /32.
        const std::string subnet{log_ips ? "=1.2.3.4/32" : ""};
        EXPECT_TRUE(capture.Contains("disconnect by subnet" + subnet + " match, disconnecting peer=0" + suffix("1.2.3.4:8333")));
        EXPECT_TRUE(capture.Contains("disconnect by subnet" + subnet + " match, disconnecting peer=1" + suffix("1.2.3.4:9999")));

        EXPECT_TRUE(connman->DisconnectNode(LookupSubNet("9.9.0.0/16")));
        EXPECT_TRUE(d->m_disconnect);
        EXPECT_TRUE(capture.Contains(std::string{"disconnect by subnet"} + (log_ips ? "=9.9.0.0/16" : "") +
                                     " match, disconnecting peer=3" + suffix("9.9.9.9:8333")));

        // Marking again logs again and changes nothing.
        EXPECT_TRUE(connman->DisconnectNode(NodeId{1}));
        EXPECT_TRUE(capture.Contains("disconnect by id, disconnecting peer=1" + suffix("1.2.3.4:9999")));
        connman->DisconnectNodes();
        EXPECT_TRUE(ConnmanTestAccess::Nodes(*connman).empty());
    }
}

// A peer is visited when its handshake is complete and it is not marked for disconnecting; each of
// the two skipped peers fails one of these conditions.
TEST_F(NetConnmanTest, ForEachNodeVisitsFullyConnectedPeers)
{
    auto connman{MakeConnman()};
    connman->Init(Opts());
    CNode* ready{NewNode(0, ConnectionType::INBOUND)};
    ready->m_successfully_connected = true;
    CNode* handshaking{NewNode(1, ConnectionType::INBOUND)};
    CNode* leaving{NewNode(2, ConnectionType::INBOUND)};
    leaving->m_successfully_connected = true;
    leaving->m_disconnect = true;
    for (CNode* n : {ready, handshaking, leaving}) ConnmanTestAccess::AddNode(*connman, *n);
    std::vector<NodeId> visited;
    connman->ForEachNode([&](CNode* n) { visited.push_back(n->GetId()); });
    // The braces make a list with the one element 0, the id of the ready peer, not an empty
    // vector.
    EXPECT_EQ(visited, std::vector<NodeId>{0});
    EXPECT_FALSE(NodeFullyConnected(nullptr));
}

TEST_F(NetConnmanTest, NodeStatsInListOrderWithTheAS)
{
    const NetGroupManager asmap_netgroup{ConnmanAsmapReturning(3000)};
    ASSERT_EQ(asmap_netgroup.GetMappedAS(LookupNumeric("1.2.3.4", 0)), 3000u);
    // Built on the same mapping as the manager below, and declared before it so that it lives
    // longer.
    AddrMan addrman{asmap_netgroup, /*deterministic=*/true, 0};
    auto connman{MakeConnman(&asmap_netgroup, &addrman)};
    connman->Init(Opts());
    // The ids are out of order on purpose of the check: sorted by id the result would be 3, 5, 9,
    // in list order it is 5, 3, 9.
    for (const NodeId id : {5, 3, 9}) ConnmanTestAccess::AddNode(*connman, *NewNode(id, ConnectionType::INBOUND));
    // Starts with four entries to show that the call replaces the old content instead of appending
    // to it.
    std::vector<CNodeStats> stats(4);
    connman->GetNodeStats(stats);
    ASSERT_EQ(stats.size(), 3u);
    EXPECT_EQ(stats[0].m_node_id, 5);
    EXPECT_EQ(stats[1].m_node_id, 3);
    EXPECT_EQ(stats[2].m_node_id, 9);
    for (const CNodeStats& s : stats) {
        EXPECT_EQ(s.m_mapped_as, 3000u);
        EXPECT_TRUE(s.m_inbound);
        EXPECT_EQ(s.m_addr_name, "1.2.3.4:8333");
    }
    EXPECT_EQ(connman->LookupAsn(LookupNumeric("8.8.8.8", 0)), 3000u);
}

// The counter belongs to the manager and works without Init.
TEST_F(NetConnmanTest, NewNodeIdsCountFromZero)
{
    auto connman{MakeConnman()};
    EXPECT_EQ(connman->GetNewNodeId(), 0);
    EXPECT_EQ(connman->GetNewNodeId(), 1);
    EXPECT_EQ(connman->GetNewNodeId(), 2);
}

TEST_F(NetConnmanTest, ConnectionCountReportedOnChange)
{
    UiNotifier notifier;
    std::vector<int> counts;
    auto conn{notifier.ConnectionCountChanged_connect([&](int n) { counts.push_back(n); })};
    auto connman{MakeConnman()};
    CConnman::Options opts{Opts()};
    opts.m_client_interface = &notifier;
    connman->Init(opts);
    // With no peers the count is still the initial 0, so nothing is reported.
    connman->NotifyNumConnectionsChanged();
    ConnmanTestAccess::AddNode(*connman, *NewNode(0, ConnectionType::INBOUND));
    ConnmanTestAccess::AddNode(*connman, *NewNode(1, ConnectionType::INBOUND));
    connman->NotifyNumConnectionsChanged();
    // The count is unchanged since the previous call, so this one stays silent.
    connman->NotifyNumConnectionsChanged();
    // One element of value 2. The peers were added one by one, but a report comes from the notify
    // call, not from adding.
    EXPECT_EQ(counts, std::vector<int>{2});
    conn.disconnect();
}

// Tests the time-outs of a peer against fixed times. Peers are created while the mock clock stands
// at T0, and the present is then passed to the checks as an argument, so no test has to wait.
class NetConnmanInactivityTest : public NetConnmanTest
{
protected:
    static constexpr int64_t T0{1'700'000'000};
    // Converts to the microseconds the checks take. The extra part allows a test to step just past
    // a limit that is given in whole seconds.
    static constexpr std::chrono::microseconds At(int64_t seconds, int64_t extra_us = 0)
    {
        return std::chrono::microseconds{seconds * 1'000'000 + extra_us};
    }
};

// Each row is one peer state with the verdict and the log line it must give. Rows come in pairs
// around a limit where possible, because a limit that is exactly reached does not yet count as
// exceeded.
TEST_F(NetConnmanInactivityTest, Verdicts)
{
    using std::chrono::seconds;
    // Must precede the creation of the peers, which take their connection time from this clock.
    SetMockTime(T0);
    struct Case {
        std::string name;
        int64_t last_send, last_recv; // seconds after T0; -1: never
        bool pause_send;
        int64_t pause_since; // seconds after T0
        bool handshake_done;
        std::chrono::microseconds now;
        bool expected;
        std::string line;
    };
    const int64_t now_s{T0 + 3000};
    // The connect time-out of 60 seconds comes first: until it has passed no other check applies,
    // so the first row is fine although nothing was exchanged. For the later limits, a last send
    // at second 1799 seen at 3000 is 1201 seconds old and fails, while one at 1800 is 1200 old and
    // passes.
    const Case cases[]{
        {"inside the connect time-out", -1, -1, false, 0, false, At(T0 + 60), false, ""},
        {"never anything", -1, -1, false, 0, true, At(T0 + 60, 1), true,
         "socket no message in first 60 seconds, never received from peer, never sent to peer, disconnecting peer=1"},
        {"received, never sent", -1, 30, false, 0, true, At(T0 + 61), true,
         "socket no message in first 60 seconds, never sent to peer, disconnecting peer=1"},
        {"sent, never received", 30, -1, false, 0, true, At(T0 + 61), true,
         "socket no message in first 60 seconds, never received from peer, disconnecting peer=1"},
        {"send timeout", 3000 - 1201, 3000, false, 0, true, At(now_s), true, "socket sending timeout: 1201s, disconnecting peer=1"},
        {"send at the limit", 3000 - 1200, 3000, false, 0, true, At(now_s), false, ""},
        {"receive timeout", 3000, 3000 - 1201, false, 0, true, At(now_s), true, "socket receive timeout: 1201s, disconnecting peer=1"},
        {"send buffer full", 3000, 3000, true, 3000 - 1201, true, At(now_s), true, "send buffer full for 1201s, disconnecting peer=1"},
        {"send buffer full at the limit", 3000, 3000, true, 3000 - 1200, true, At(now_s), false, ""},
        {"no handshake", 3000, 3000, false, 0, false, At(now_s), true, "V2 handshake timeout, disconnecting peer=1"},
        {"healthy", 3000, 3000, false, 0, true, At(now_s), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto connman{MakeConnman()};
        connman->Init(Opts());
        // This peer is not handed to the manager, so the test owns and frees it.
        std::unique_ptr<CNode> node{NewNode(1, ConnectionType::OUTBOUND_FULL_RELAY)};
        ASSERT_EQ(node->m_connected, seconds{T0});
        // Skipping the assignment for -1 leaves the peer's initial value, which the check reads as
        // never.
        if (c.last_send >= 0) node->m_last_send = seconds{T0 + c.last_send};
        if (c.last_recv >= 0) node->m_last_recv = seconds{T0 + c.last_recv};
        node->m_pause_send = c.pause_send;
        // Set even when sending is not paused. In the "healthy" row it lies 3000 seconds back and
        // must have no effect, because the pause flag is off.
        node->m_pause_send_since = At(T0 + c.pause_since);
        node->m_successfully_connected = c.handshake_done;
        LogCapture capture;
        EXPECT_EQ(connman->InactivityCheck(*node, c.now), c.expected);
        if (c.line.empty()) {
            // A peer that passes must not be logged at all.
            EXPECT_TRUE(capture.lines.empty()) << capture.Text();
        } else {
            EXPECT_TRUE(capture.Contains(c.line)) << capture.Text();
        }
    }
}

// The two handshakes have separate messages: here the encrypted transport is established, but the
// version exchange on top of it is not.
TEST_F(NetConnmanInactivityTest, VersionHandshakeTimeoutAfterTheTransportHandshake)
{
    SetMockTime(T0);
    auto connman{MakeConnman()};
    connman->Init(Opts());
    TestSocketPair socks{MakeTestSocketPair()};
    CNode node{1, socks.node_side, Addr("1.2.3.4"), 0, 0, CService{}, "", ConnectionType::INBOUND, false, 0};
    // The node under test is inbound, so the remote end has to be the initiating side.
    V2Transport peer{99, /*initiating=*/true};
    ASSERT_TRUE(TestCompleteHandshake(node, peer, socks));
    // 100 seconds old at the time of the check, well inside the 1200 second limits, so the
    // unfinished version handshake is the one reason left. 200 seconds after connecting, the
    // connect time-out has passed too.
    node.m_last_send = std::chrono::seconds{T0 + 100};
    node.m_last_recv = std::chrono::seconds{T0 + 100};
    LogCapture capture;
    EXPECT_TRUE(connman->InactivityCheck(node, At(T0 + 200)));
    EXPECT_TRUE(capture.Contains("version handshake timeout, disconnecting peer=1"));
    EXPECT_FALSE(capture.Contains("V2 handshake timeout"));
}

// The time-out is a user-supplied number of seconds, and adding it to the connection time or
// converting the sum to microseconds may exceed 64 bits. Such a deadline must count as never
// reached rather than wrap to a time in the past.
TEST_F(NetConnmanInactivityTest, ConnectTimeoutNeverOverflows)
{
    SetMockTime(T0);
    constexpr int64_t MAX{std::numeric_limits<int64_t>::max()};
    // The last whole second x with x * 10^6 < INT64_MAX.
    constexpr int64_t LIMIT{(MAX - 1) / 1'000'000};
    struct Case {
        int64_t timeout;
        std::chrono::microseconds now;
        bool elapsed;
    };
    // MAX overflows in the addition, MAX - T0 in the conversion. LIMIT - T0 gives a deadline of
    // 9223372036854 seconds, the last one that still fits, and is reached one microsecond later
    // but not at the deadline itself. One second more lies beyond the largest possible time, so it
    // is not reached even there.
    const Case cases[]{
        {60, At(T0 + 60), false},
        {60, At(T0 + 60, 1), true},
        {60, std::chrono::microseconds{MAX}, true},
        {MAX, std::chrono::microseconds{MAX}, false},
        {MAX, At(T0 + 1'000'000), false},
        {MAX - T0, std::chrono::microseconds{MAX}, false},
        {LIMIT - T0, std::chrono::microseconds{MAX}, true},
        {LIMIT - T0 + 1, std::chrono::microseconds{MAX}, false},
        {LIMIT - T0, std::chrono::microseconds{LIMIT * 1'000'000}, false},
        {LIMIT - T0, std::chrono::microseconds{LIMIT * 1'000'000 + 1}, true},
    };
    for (const Case& c : cases) {
        auto connman{MakeConnman()};
        CConnman::Options opts{Opts()};
        opts.m_peer_connect_timeout = c.timeout;
        connman->Init(opts);
        std::unique_ptr<CNode> node{NewNode(1, ConnectionType::OUTBOUND_FULL_RELAY)};
        EXPECT_EQ(connman->PeerConnectTimeoutElapsed(*node, c.now), c.elapsed) << c.timeout << " " << c.now.count();
        // The connect time-out guards the whole check: this peer never sent or received anything
        // and still passes.
        if (!c.elapsed) {
            EXPECT_FALSE(connman->InactivityCheck(*node, c.now));
        }
    }
}

// Peers that leave in the middle of large messages have their memory handed back to the system once
// 1 MiB of it has been freed, at most once a second; a later pass hands back what was left too soon.
TEST_F(NetConnmanTest, PeersLeavingInsideLargeMessagesGiveMemoryBack)
{
    using std::chrono::milliseconds;
    auto connman{MakeConnman()};
    connman->Init(Opts());
    std::vector<std::unique_ptr<V2Transport>> remotes;
    std::vector<TestSocketPair> pairs;
    // A peer that sent all but the last bytes of a "block" of the given size, then is marked to go.
    auto leaving_peer = [&](NodeId id, size_t block_size) {
        pairs.push_back(MakeTestSocketPair());
        CNode* node{new CNode(id, pairs.back().node_side, Addr("1.2.3.4"), 0, 0, CService{}, "", ConnectionType::INBOUND, false, 0)};
        remotes.push_back(std::make_unique<V2Transport>(1000 + id, /*initiating=*/true));
        EXPECT_TRUE(TestCompleteHandshake(*node, *remotes.back(), pairs.back()));
        if (block_size > 0) {
            const auto wire{TestMessageBytes(*remotes.back(), "block", std::vector<uint8_t>(block_size, 7))};
            bool complete{false};
            // Holding back the last 100 bytes keeps the message incomplete, so the transport still
            // owns the large buffer when the peer is deleted.
            EXPECT_TRUE(node->ReceiveMsgBytes(std::span{wire}.first(wire.size() - 100), complete));
            EXPECT_FALSE(complete);
            EXPECT_GE(node->m_transport->GetReceiveMemoryUsage(), block_size - 100);
        }
        ConnmanTestAccess::AddNode(*connman, *node);
        node->m_disconnect = true;
    };

    MockSteadyClock::SetMockTime(milliseconds{100'000});
    // Handshakes only: far below the threshold, nothing is handed back.
    leaving_peer(1, 0);
    leaving_peer(2, 0);
    connman->DisconnectNodes();
    EXPECT_EQ(ConnmanTestAccess::HeapReleases(*connman), 0u);
    EXPECT_LT(ConnmanTestAccess::ReleasedReceiveMemory(*connman), CConnman::HEAP_RELEASE_THRESHOLD);

    // 2,000,000 bytes exceed the 1 MiB threshold of 1,048,576 with one peer. There was no release
    // before, so no waiting time applies.
    leaving_peer(3, 2'000'000);
    connman->DisconnectNodes();
    EXPECT_EQ(ConnmanTestAccess::HeapReleases(*connman), 1u);
    // A release starts the count again from zero.
    EXPECT_EQ(ConnmanTestAccess::ReleasedReceiveMemory(*connman), 0u);

    // Within the second: kept for later.
    MockSteadyClock::SetMockTime(milliseconds{100'500});
    leaving_peer(4, 2'000'000);
    connman->DisconnectNodes();
    EXPECT_EQ(ConnmanTestAccess::HeapReleases(*connman), 1u);
    EXPECT_GE(ConnmanTestAccess::ReleasedReceiveMemory(*connman), CConnman::HEAP_RELEASE_THRESHOLD);
    MockSteadyClock::SetMockTime(milliseconds{100'999});
    // 999 ms after the release at 100,000 is still too soon; the pass below, at exactly 1,000 ms,
    // is not.
    connman->DisconnectNodes();
    EXPECT_EQ(ConnmanTestAccess::HeapReleases(*connman), 1u);
    // A pass with no peer leaving hands it back once the second is over.
    MockSteadyClock::SetMockTime(milliseconds{101'000});
    connman->DisconnectNodes();
    EXPECT_EQ(ConnmanTestAccess::HeapReleases(*connman), 2u);
    EXPECT_EQ(ConnmanTestAccess::ReleasedReceiveMemory(*connman), 0u);
    EXPECT_EQ(m_events.Finalized().size(), 4u);
}

// Reads statistics while one thread receives and another polls messages, to show that each set of
// numbers is consistent in itself.
TEST_F(NetConnmanTest, StatisticsWhileBytesArrive)
{
    auto connman{MakeConnman()};
    connman->Init(Opts());
    TestSocketPair socks{MakeTestSocketPair()};
    CNode* node{new CNode(4, socks.node_side, Addr("1.2.3.4"), 0, 0, CService{}, "", ConnectionType::INBOUND, false, 0)};
    V2Transport peer{99, /*initiating=*/true};
    ASSERT_TRUE(TestCompleteHandshake(*node, peer, socks));
    ConnmanTestAccess::AddNode(*connman, *node);

    constexpr int MESSAGES{200};
    std::vector<std::vector<uint8_t>> wire;
    // Encrypted before the threads start. The cipher state advances with each message, so they
    // must be delivered in this order.
    for (int i = 0; i < MESSAGES; ++i) wire.push_back(TestMessageBytes(peer, "ping", std::vector<uint8_t>(8, uint8_t(i))));

    std::atomic<bool> done{false};
    std::thread receiver{[&] {
        for (const auto& bytes : wire) {
            bool complete{false};
            EXPECT_TRUE(node->ReceiveMsgBytes(bytes, complete));
            // Complete messages become visible to PollMessage only after this call.
            if (complete) node->MarkReceivedMsgsForProcessing();
        }
        done = true;
    }};
    std::thread reader{[&] {
        std::vector<CNodeStats> stats;
        while (!done) {
            connman->GetNodeStats(stats);
            ASSERT_EQ(stats.size(), 1u);
            // Both numbers must come from the same moment: if the total were read before more
            // bytes arrived and the per-type count after, the part could exceed the whole.
            EXPECT_LE(stats[0].m_recv_bytes_per_msg_type.at("ping"), stats[0].m_bytes_recv);
        }
    }};
    int polled{0};
    // The test thread acts as the message handler and takes messages out while more arrive, until
    // all 200 have been seen.
    while (polled < MESSAGES) {
        if (node->PollMessage()) {
            ++polled;
        } else {
            std::this_thread::yield();
        }
    }
    // The receiver sets the flag that ends the reader, so both joins return once all bytes are
    // delivered.
    receiver.join();
    reader.join();
    std::vector<CNodeStats> stats;
    connman->GetNodeStats(stats);
    ASSERT_EQ(stats.size(), 1u);
    // Each message counts its 8 payload bytes plus 25 more, so 200 messages give 1600 + 5000 =
    // 6600. The exact value can be checked only now that no thread is receiving.
    EXPECT_EQ(stats[0].m_recv_bytes_per_msg_type.at("ping"), uint64_t{MESSAGES} * 8 + uint64_t{MESSAGES} * 25);
}

} // namespace
