// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <threadsafety.h>
#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <consensus/validation.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <pow.h>
#include <primitives/block.h>
#include <node/warnings.h>
#include <streams.h>
#include <test/util/killed_child.h>
#include <test/util/sent_messages.h>
#include <test/util/chainman.h>
#include <test/util/chainselect.h>
#include <test/util/logcapture.h>
#include <test/util/net.h>
#include <test/util/peerman_fixture.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <util/semaphore.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

/** One message the node queued for a peer, seen through the message-capture hook. */
/** A "version" as a peer sends it; `fields` says how many of the optional fields are present. */
struct PeermanVersion {
    int32_t version{70016};
    uint64_t services{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};
    // A time of 0 means "now" to Handshake, which fills in the mocked clock. Tests that pass
    // Payload() straight to Receive bypass that step and set the time themselves, usually to
    // PEERMAN_T0 so that the clock offset is zero.
    int64_t time{0};
    // This is the address under which the peer claims to see us, which the node can take as its
    // own local address. The peer's own address is not configurable: Payload writes a blank
    // CService for it.
    CService addr_me{};
    uint64_t nonce{0x1234};
    std::string user_agent{"/Peer:1.0/"};
    int32_t height{7};
    uint8_t relay{1};
    // Counts how far the message runs past its mandatory part: 0 stops after our address, 1 adds
    // the sender's address and the nonce, 2 the user agent, 3 the height and 4 the relay flag.
    // Fields can be dropped only from the end, as the format has no markers for missing ones.
    int fields{4};

    // Serialises the fields in wire order and cuts the message after the group that `fields`
    // selects. With the default agent the sizes are 4+8+8+8+18 = 46 bytes for 0, then 80 with
    // sender and nonce (+34), 91 with the agent (+1 length byte +10 characters), 95 with the
    // height and 96 with the relay flag.
    DataStream Payload() const
    {
        DataStream s;
        // Each address in a "version" is a service word, 16 address bytes and a two-byte port,
        // without the timestamp that addresses carry in other messages. The service word is
        // written as 0 in both places.
        s << version << services << time << uint64_t{0} << CNetAddr::V1(addr_me);
        if (fields >= 1) {
            s << uint64_t{0} << CNetAddr::V1(CService{}) << nonce;
        }
        if (fields >= 2) s << user_agent;
        if (fields >= 3) s << height;
        if (fields >= 4) s << relay;
        return s;
    }
};

// The base of the mocked clock. Deadlines in the tests are written as offsets from it, such as
// PEERMAN_T0 + 1201, so that one second on either side of a limit can be told apart. It is large
// enough that subtracting a tip age of several days stays positive.
constexpr int64_t PEERMAN_T0{1'900'000'000};

// Runs a real peer manager against peers that exist only as CNode objects. Receive hands the
// manager one message from a peer, Send runs its periodic send step for a peer, and the messages
// it queues are read back through Sent, SentTypes and LastSent. Time moves only through
// SetMockTime, so a timeout fires exactly when a test advances the clock and calls Send.
class PeermanTest : public ::testing::Test, protected PeermanFixture
{
protected:
    // Key operations need the elliptic-curve context, and it may be started only once before it is
    // stopped, so it is tied to the whole suite and not to each test.
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    // Declared ahead of the other members, so it is constructed before the environment and
    // chainstate manager and destroyed after them; Make also reads the chosen chain through
    // Params().
    const SelectedChain m_chain{ChainType::REGTEST};
    TestChainmanEnv m_env;
    std::unique_ptr<TestChainstateManager> m_chainman;
    std::unique_ptr<CTxMemPool> m_pool;

    void SetUp() override
    {
        // The clock is frozen before anything is constructed, so timestamps taken while the
        // managers and peers are created start at PEERMAN_T0 and not at the real time.
        SetMockTime(PEERMAN_T0);
        // Ten-minute spacing is an input to several limits checked later: a tip counts as stale
        // after three spacings, 1800 seconds, and the headers deadline grows with the number of
        // blocks expected since the best header.
        m_env.params.SetTargetSpacing(600);
        m_chainman = m_env.Make();
        // An empty chain: the send step looks at the active chain's tip.
        WITH_LOCK(::cs_main, m_chainman->InitializeChainstate(nullptr));
        // The pool constructor reports bad options through this string. With default options
        // nothing is expected in it, so it is not examined.
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        m_banman = std::make_unique<BanMan>(m_env.dir / "banlist", nullptr, 86400);
        // This comes last because the peer manager is built on the chainstate manager, the pool
        // and the ban manager set up above. A test that needs other options calls Make again and
        // gets a new manager, with counters and peer states starting from zero.
        Make({});
    }

    void TearDown() override
    {
        // The managers live in the base class, while the chainstate manager and the pool are
        // members here. C++ destroys derived members first, so without this explicit release the
        // peer manager would outlive the objects it refers to.
        Release();
        // Zero switches back to the real clock, since the mocked time is process-wide and would
        // otherwise carry over into later tests.
        SetMockTime(0);
    }

    /** A fresh connection manager (not started; 8 full-relay and 2 block-relay-only slots) with a
     *  peer manager of these options. */
    void Make(PeerManager::Options opts, int max_connections = 125)
    {
        CreatePeerman(*m_chainman, *m_pool, Params(), {.peerman = opts, .max_connections = max_connections});
    }

    /** A published, registered peer; `ip` may be an onion name. Port 10000 + id keeps the captured
     *  messages of each peer apart. */
    CNode& Add(ConnectionType type, const std::string& ip = "1.2.3.4", NetPermissionFlags perms = NetPermissionFlags::None,
               ServiceFlags our_services = ServiceFlags(NODE_NETWORK | NODE_WITNESS), bool inbound_onion = false,
               std::shared_ptr<Sock> sock = nullptr)
    {
        const NodeId id{m_next_id++};
        CNetAddr net_addr;
        // SetSpecial accepts only names such as onion addresses and fails for a plain IP, which
        // then goes through the numeric parser. No DNS lookup takes place in either case.
        if (!net_addr.SetSpecial(ip)) net_addr = LookupNumeric(ip, 0);
        const CAddress addr{CService{net_addr, static_cast<uint16_t>(10000 + id)}, NODE_NETWORK};
        // The local nonce differs for each id, because a "version" carrying the nonce of one of
        // our own outbound connections is treated as a connection to ourselves. VersionRefusals
        // triggers that check on purpose by echoing one of these nonces.
        return AddPeer(id, type, addr, /*local_nonce=*/0xabc000 + id,
                       {.perms = perms, .our_services = our_services, .inbound_onion = inbound_onion, .sock = std::move(sock)});
    }

    /** Our "version" out (outbound), the peer's "version" and "verack" in. */
    void Handshake(CNode& node, PeermanVersion version = {})
    {
        // An outbound peer must be sent our "version" first, as its messages are not read before
        // that. For an inbound peer the order is reversed: receiving its "version" is what makes
        // the node send its own.
        if (!node.IsInboundConn()) Send(node);
        // Only an exact 0 is replaced. A negative time is passed through unchanged, which
        // OutboundHandshakeRecordsAddressAndClock uses to send a time before the epoch.
        if (version.time == 0) version.time = GetTime();
        Receive(node, "version", version.Payload());
        Receive(node, "verack");
    }

    // Finds the newest captured message of a type by letting each match overwrite the one before,
    // and returns nullopt if there is none. Messages dropped by ClearSent no longer count, so
    // tests clear the capture first when an earlier handshake could have sent the same type.
    static std::optional<CapturedSentMessage> LastSent(const CNode& node, const std::string& type)
    {
        std::optional<CapturedSentMessage> found;
        for (auto& msg : Sent(node)) {
            if (msg.type == type) found = std::move(msg);
        }
        return found;
    }
};

/** The fields of one of our "version" messages. */
struct PeermanDecodedVersion {
    int32_t version;
    uint64_t services;
    int64_t time;
    uint64_t your_services;
    std::array<uint8_t, 16> your_addr;
    uint16_t your_port;
    uint64_t my_services;
    std::array<uint8_t, 16> my_addr;
    uint16_t my_port;
    uint64_t nonce;
    std::string user_agent;
    int32_t height;
    uint8_t relay;
    // Bytes still unread after the last known field. Checking that it is 0 proves that our
    // "version" has no trailing data, which matching the other fields alone would not show.
    size_t left;
};

// Reads one of our own "version" payloads field by field, independently of the node's parser. It
// expects the full form including the relay flag; a shorter payload makes the stream throw, which
// fails the test.
PeermanDecodedVersion PeermanDecode(const std::vector<unsigned char>& data)
{
    DataStream s{data};
    PeermanDecodedVersion v;
    // Ports travel in big-endian order while the stream reads integers as little-endian, so the
    // two bytes are read raw and combined by hand. Port 8333 arrives as 0x20 0x8d and becomes 0x20
    // << 8 | 0x8d.
    uint8_t port[2];
    s >> v.version >> v.services >> v.time >> v.your_services >> v.your_addr >> port;
    v.your_port = static_cast<uint16_t>(port[0] << 8 | port[1]);
    s >> v.my_services >> v.my_addr >> port;
    v.my_port = static_cast<uint16_t>(port[0] << 8 | port[1]);
    s >> v.nonce >> v.user_agent >> v.height >> v.relay;
    v.left = s.size();
    return v;
}

// Feeds one command-line setting at a time through ApplyArgsManOptions and compares a single
// resulting option. Values outside the range of the option are pulled to the nearest limit, and
// only the reduction of -maxstaleoutbound is reported to the user.
TEST(PeermanOptionsTest, OptionsAreClampedAndOneIsReported)
{
    struct Case {
        std::string name;
        std::string value;
        // Selects the option a row checks and widens it to int64_t, so that unsigned, boolean and
        // signed options share one table and the 32-bit maximum fits.
        std::function<int64_t(const PeerManager::Options&)> field;
        int64_t want;
        bool warns;
    };
    // The extra transaction size is given in megabytes of 1,000,000 bytes and stored in bytes:
    // 0.0001 gives 100 and 0.5 gives 500,000. Counts of 5,000,000,000 do not fit 32 bits and stop
    // at 4,294,967,295 instead of wrapping, and negative values become 0.
    const Case cases[]{
        {"-maxstaleoutbound", "25", [](const auto& o) { return o.max_stale_outbound; }, 10, true},
        {"-maxstaleoutbound", "10", [](const auto& o) { return o.max_stale_outbound; }, 10, false},
        {"-maxstaleoutbound", "-3", [](const auto& o) { return o.max_stale_outbound; }, 0, false},
        {"-maxstaleoutbound", "3", [](const auto& o) { return o.max_stale_outbound; }, 3, false},
        {"-blockreconstructionextratxnsize", "0.0001", [](const auto& o) { return int64_t(o.max_extra_txs_bytes); }, 100, false},
        {"-blockreconstructionextratxnsize", "0.5", [](const auto& o) { return int64_t(o.max_extra_txs_bytes); }, 500'000, false},
        {"-blockreconstructionextratxnsize", "-2", [](const auto& o) { return int64_t(o.max_extra_txs_bytes); }, 0, false},
        {"-maxorphantx", "5000000000", [](const auto& o) { return int64_t(o.max_orphan_txs); }, 4'294'967'295, false},
        {"-maxorphantx", "-1", [](const auto& o) { return int64_t(o.max_orphan_txs); }, 0, false},
        {"-blockreconstructionextratxn", "5000000000", [](const auto& o) { return int64_t(o.max_extra_txs); }, 4'294'967'295, false},
        {"-txreconciliation", "1", [](const auto& o) { return int64_t(o.reconcile_txs); }, 1, false},
        {"-capturemessages", "1", [](const auto& o) { return int64_t(o.capture_messages); }, 1, false},
        {"-blocksonly", "1", [](const auto& o) { return int64_t(o.ignore_incoming_txs); }, 1, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> warnings;
        // Warnings reach the user through a process-wide notifier, so the test subscribes to it to
        // see them. The handler holds a reference to the vector of this loop pass.
        auto conn{g_ui_notifier.ThreadSafeMessageBox_connect(
            [&warnings](const bilingual_str& msg, const std::string&, unsigned int) {
                warnings.push_back(msg.original);
                return false;
            })};
        ArgsManager args;
        args.ForceSetting(c.name, c.value);
        PeerManager::Options opts;
        ApplyArgsManOptions(args, opts);
        // The handler must be gone before `warnings` is destroyed at the end of this pass; left
        // connected, the next message box would write into a dead vector.
        conn.disconnect();
        EXPECT_EQ(c.field(opts), c.want) << c.name << "=" << c.value;
        if (c.warns) {
            EXPECT_EQ(warnings, std::vector<std::string>{"Reducing -maxstaleoutbound from 25 to 10, the maximum supported value."});
        } else {
            EXPECT_TRUE(warnings.empty()) << c.name << "=" << c.value;
        }
    }

    // Unset options keep the defaults.
    ArgsManager args;
    PeerManager::Options opts;
    ApplyArgsManOptions(args, opts);
    EXPECT_EQ(opts.max_stale_outbound, 8);
    EXPECT_EQ(opts.max_orphan_txs, 100u);
    EXPECT_EQ(opts.max_extra_txs, 32768u);
    EXPECT_EQ(opts.max_extra_txs_bytes, 10'000'000u);
    EXPECT_FALSE(opts.reconcile_txs);

    // Text that is not a number is an error and not a value to clamp, so the whole call throws. A
    // negative number, by contrast, parses and becomes 0.
    ArgsManager bad;
    bad.ForceSetting("-blockreconstructionextratxnsize", "lots");
    EXPECT_THROW(ApplyArgsManOptions(bad, opts), std::runtime_error);
}

// The integer version packs the three parts as major * 10000 + minor * 100 + build: 29 * 10000 + 6
// * 100 + 1 = 290601. The readable version and the user agent must show the same three numbers, so
// a version bump has to change all the expectations here together.
TEST(PeermanClientVersionTest, VersionAndUserAgent)
{
    EXPECT_EQ(CLIENT_VERSION, 290601);
    EXPECT_EQ(FormatFullVersion(), "v29.6.1");
    EXPECT_EQ(g_user_agent, "/Tovin:29.6.1/");
}

// Takes the constant apart as two length-prefixed parts. Byte 0 is 0x60, so the alert body fills
// bytes 1 to 96; byte 97 is 0x46, so the signature fills the 70 bytes from 98 to 167, which gives
// the total of 168.
TEST(PeermanAlertTest, FinalAlertPayloadFields)
{
    const auto& p{FinalAlertPayload};
    // This one is an ASSERT because the lines below index as far as byte 135 and take a span of 96
    // bytes, which would run out of bounds on a shorter array.
    ASSERT_EQ(p.size(), 168u);
    EXPECT_EQ(p[0], 0x60);
    // Only the body goes into the stream, without its length prefix, so an empty stream after the
    // last field shows that the fields account for exactly 96 bytes.
    DataStream s{std::span{p}.subspan(1, 96)};
    int32_t version, id, cancel, min_ver, max_ver, priority;
    int64_t relay_until, expiration;
    std::vector<int32_t> cancels;
    std::vector<std::string> subvers;
    std::string comment, status, reserved;
    s >> version >> relay_until >> expiration >> id >> cancel >> cancels >> min_ver >> max_ver >> subvers >> priority >>
        comment >> status >> reserved;
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(version, 1);
    EXPECT_EQ(relay_until, 0);
    EXPECT_EQ(expiration, 2147483647);
    EXPECT_EQ(id, 2147483647);
    EXPECT_EQ(cancel, 2147483646);
    EXPECT_EQ(cancels, std::vector<int32_t>{2147483647});
    EXPECT_EQ(min_ver, 0);
    EXPECT_EQ(max_ver, 2147483647);
    EXPECT_TRUE(subvers.empty());
    EXPECT_EQ(priority, 2147483647);
    EXPECT_EQ(comment, "");
    EXPECT_EQ(status, "URGENT: Alert key compromised, upgrade required");
    EXPECT_EQ(reserved, "");
    // A DER signature of two 32-byte integers.
    EXPECT_EQ(p[97], 0x46);
    // The DER sequence announces 0x44 = 68 bytes, which is two integers of 2 + 32 bytes each. The
    // first begins at byte 100, so the second begins at 100 + 34 = 134.
    EXPECT_EQ(p[98], 0x30);
    EXPECT_EQ(p[99], 0x44);
    EXPECT_EQ(p[100], 0x02);
    EXPECT_EQ(p[101], 0x20);
    EXPECT_EQ(p[134], 0x02);
    EXPECT_EQ(p[135], 0x20);
}

// Which services the node wants from a peer depends on the age of its own tip. With a tip less
// than 24 hours old, a peer that offers limited block history is enough (0x408, limited plus
// witness); otherwise full history is required (0x9, network plus witness).
TEST_F(PeermanTest, DesiredServicesFollowTheTipAge)
{
    const ServiceFlags limited{ServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS)};
    const ServiceFlags full{ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
    struct Case {
        int64_t age;
        ServiceFlags offered;
        uint64_t desired;
        bool has;
    };
    // The first two rows sit on either side of the limit: 86,399 seconds is still recent, 86,400
    // is not. The recent-tip allowance applies only if the peer itself offers limited history, so
    // a peer with only NODE_NETWORK is measured against 0x9 and fails for lack of the witness bit.
    const Case cases[]{
        {86'399, limited, 0x408, true},
        {86'400, limited, 0x9, false},
        {-5'000, limited, 0x408, true}, // a tip in the future counts as recent
        {0, full, 0x9, true},
        {0, ServiceFlags(NODE_NETWORK), 0x9, false},
        {0, ServiceFlags(NODE_NETWORK_LIMITED | NODE_NETWORK | NODE_WITNESS), 0x408, true},
    };
    for (const Case& c : cases) {
        m_peerman->SetBestBlockInfo(100, std::chrono::seconds{PEERMAN_T0 - c.age});
        EXPECT_EQ(static_cast<uint64_t>(m_peerman->DesiredServiceFlags(c.offered)), c.desired) << c.age;
        EXPECT_EQ(m_peerman->HasDesiredServiceFlags(c.offered), c.has) << c.age;
    }
}

// A destroyed connection manager triggers the process-wide proxy interrupt: the fixture clears it,
// or every proxy connection of a later test in this process would end at once.
TEST_F(PeermanTest, ReplacedOrReleasedManagerLeavesTheProxyInterruptClear)
{
    // Make replaces the connection manager that SetUp created, so this covers destruction by
    // replacement, while Release below covers destruction without a successor.
    Make({});
    EXPECT_FALSE(g_proxy_interrupt);
    Release();
    EXPECT_FALSE(g_proxy_interrupt);
}

// Checks what we reveal about ourselves and about the peer in an outbound "version". The peer's
// address is echoed only if it is publicly routable and not one of our proxies; otherwise 16 zero
// bytes and port 0 go out.
TEST_F(PeermanTest, OurVersionFieldByField)
{
    // Nothing unsets a proxy: it is set in a child, out of the way of the tests after this one.
    RunTestInChild([&] {
        m_peerman->SetBestBlockInfo(321, std::chrono::seconds{PEERMAN_T0});
        // The proxy's address is the same as that of the third peer below. That address is
        // routable like the first one, so only the proxy check can account for it being withheld.
        ASSERT_TRUE(SetProxy(NET_ONION, Proxy{LookupNumeric("5.6.7.8", 9050)}));
        struct Case {
            const char* ip;
            bool shared;
        };
        const Case cases[]{
            {"1.2.3.4", true},
            {"10.0.0.1", false},
            {"5.6.7.8", false}, // a configured proxy
            {"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion", false},
        };
        for (const Case& c : cases) {
            CNode& node{Add(ConnectionType::OUTBOUND_FULL_RELAY, c.ip)};
            EXPECT_TRUE(Send(node));
            const auto msg{LastSent(node, "version")};
            ASSERT_TRUE(msg) << c.ip;
            const PeermanDecodedVersion v{PeermanDecode(msg->data)};
            EXPECT_EQ(v.version, 70016);
            EXPECT_EQ(v.services, uint64_t{NODE_NETWORK | NODE_WITNESS});
            EXPECT_EQ(v.time, PEERMAN_T0);
            EXPECT_EQ(v.my_services, v.services);
            // Our own address is sent as zeros in each case, whether or not the peer's address is
            // echoed.
            EXPECT_EQ(v.my_addr, (std::array<uint8_t, 16>{}));
            EXPECT_EQ(v.my_port, 0);
            EXPECT_EQ(v.nonce, node.GetLocalNonce());
            EXPECT_EQ(v.user_agent, g_user_agent);
            EXPECT_EQ(v.height, 321);
            EXPECT_EQ(v.relay, 1);
            EXPECT_EQ(v.left, 0u);
            // The services recorded for the peer's address go out whether or not the address does.
            EXPECT_EQ(v.your_services, uint64_t{NODE_NETWORK});
            if (c.shared) {
                EXPECT_EQ(v.your_addr, node.m_addr.SerializeV1Array());
                EXPECT_EQ(v.your_port, node.m_addr.GetPort());
            } else {
                EXPECT_EQ(v.your_addr, (std::array<uint8_t, 16>{})) << c.ip;
                EXPECT_EQ(v.your_port, 0) << c.ip;
            }
            // Sent once only.
            Send(node);
            EXPECT_EQ(SentTypes(node), std::vector<std::string>{"version"});
        }
        // Block-relay-only peers are told not to relay transactions to us.
        CNode& block_only{Add(ConnectionType::BLOCK_RELAY_ONLY)};
        Send(block_only);
        EXPECT_EQ(PeermanDecode(LastSent(block_only, "version")->data).relay, 0);
    });
}

// Permissions granted to a connection widen the services announced on it: bloom filters and
// compact block filters are each offered only to peers holding that permission. NoBan is listed to
// show that a permission without a service of its own changes nothing.
TEST_F(PeermanTest, OfferedServicesByPermission)
{
    const ServiceFlags base{ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
    struct Case {
        NetPermissionFlags perms;
        uint64_t offered;
    };
    const Case cases[]{
        {NetPermissionFlags::None, base},
        {NetPermissionFlags::BloomFilter, base | NODE_BLOOM},
        {NetPermissionFlags::BlockFilters, base | NODE_COMPACT_FILTERS},
        {NetPermissionFlags::NoBan, base},
    };
    for (const Case& c : cases) {
        CNode& node{Add(ConnectionType::INBOUND, "1.2.3.4", c.perms)};
        // The peer's "version" triggers our reply at once for an inbound connection, so no Send is
        // needed before looking at the captured message.
        Receive(node, "version", PeermanVersion{.time = PEERMAN_T0}.Payload());
        const auto msg{LastSent(node, "version")};
        ASSERT_TRUE(msg);
        EXPECT_EQ(PeermanDecode(msg->data).services, c.offered);
    }
}

// Follows one inbound connection through the handshake. The "version" alone produces four
// messages, and the feature messages must lie between our "version" and "verack", because they are
// refused after "verack". The connection counts as complete only when the peer's own "verack"
// arrives.
TEST_F(PeermanTest, InboundHandshakeInOrder)
{
    LogCapture log;
    CNode& node{Add(ConnectionType::INBOUND, "1.2.3.4")};
    // The clock is 30 seconds ahead, which must appear as the peer's time offset, and addr_me must
    // become the local address recorded for this connection.
    PeermanVersion version{.time = PEERMAN_T0 + 30, .addr_me = LookupNumeric("8.8.8.8", 8333)};
    Receive(node, "version", version.Payload());
    EXPECT_EQ(SentTypes(node), (std::vector<std::string>{"version", "wtxidrelay", "sendaddrv2", "verack"}));
    EXPECT_EQ(node.m_version, 70016);
    EXPECT_EQ(node.GetCommonVersion(), 70016);
    EXPECT_EQ(WITH_LOCK(node.m_subver_mutex, return node.m_clean_subver), "/Peer:1.0/");
    EXPECT_EQ(node.GetAddrLocal(), LookupNumeric("8.8.8.8", 8333));
    EXPECT_TRUE(node.m_relays_txs);
    EXPECT_TRUE(node.m_has_all_wanted_services);
    EXPECT_FALSE(node.m_successfully_connected);
    EXPECT_TRUE(log.Contains("receive version message: /Peer:1.0/: version 70016, blocks=7, us=8.8.8.8:8333, txrelay=1, peer=0"));
    const PeerSyncStats stats{Stats(node)};
    EXPECT_EQ(stats.m_starting_height, 7);
    EXPECT_EQ(stats.time_offset, std::chrono::seconds{30});
    EXPECT_TRUE(stats.m_relay_txs);
    EXPECT_FALSE(stats.m_addr_relay_enabled);
    EXPECT_EQ(static_cast<uint64_t>(stats.their_services), version.services);
    // Inbound peers are no preferred download source.
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(*m_peerman).preferred_download, 0);

    // A repeated "version" is logged and ignored, so a peer cannot change its negotiated version
    // or services halfway through.
    Receive(node, "version", version.Payload());
    EXPECT_TRUE(log.Contains("redundant version message from peer=0"));

    Receive(node, "verack");
    EXPECT_TRUE(node.m_successfully_connected);
    EXPECT_EQ(SentTypes(node).back(), "sendcmpct");
    const auto sendcmpct{LastSent(node, "sendcmpct")};
    // Nine bytes: an announcement flag of 0, which asks for no unannounced compact blocks, and the
    // compact block version 2 as a 64-bit little-endian number.
    EXPECT_EQ(sendcmpct->data, (std::vector<unsigned char>{0, 2, 0, 0, 0, 0, 0, 0, 0}));
    // Inbound peers are announced only with "net" logging on (it is on here).
    EXPECT_TRUE(log.Contains("New inbound "));
    EXPECT_TRUE(log.Contains(" peer connected: version: 70016, blocks=7, peer=0"));
    Receive(node, "verack");
    EXPECT_TRUE(log.Contains("ignoring redundant verack message from peer=0"));
    // Inbound peers sample nobody's clock.
    EXPECT_EQ(m_peerman->Summary().median_outbound_time_offset, std::chrono::seconds{0});
}

// The end of a "version" is optional, and older peers leave it out. The node must complete the
// handshake with each length and use defaults for what is missing: nonce 1, an empty agent, height
// -1 and transaction relay switched on.
TEST_F(PeermanTest, ReceivedVersionsOfEveryLength)
{
    struct Case {
        int fields;
        size_t size;
        uint64_t nonce;
        std::string agent;
        int height;
        bool relay;
    };
    const Case cases[]{
        {0, 46, 1, "", -1, true},
        {1, 80, 0x1234, "", -1, true},
        {2, 91, 0x1234, "/Peer:1.0/", -1, true},
        {3, 95, 0x1234, "/Peer:1.0/", 7, true},
        {4, 96, 0x1234, "/Peer:1.0/", 7, true},
    };
    for (const Case& c : cases) {
        CNode& node{Add(ConnectionType::INBOUND)};
        PeermanVersion version{.time = PEERMAN_T0, .fields = c.fields};
        // The size is checked before the message is delivered, so a change to Payload that breaks
        // the intended cut shows up as a wrong size and not as a misleading parser result.
        DataStream payload{version.Payload()};
        EXPECT_EQ(payload.size(), c.size);
        Receive(node, "version", std::move(payload));
        EXPECT_EQ(node.m_version, 70016) << c.size;
        EXPECT_EQ(WITH_LOCK(node.m_subver_mutex, return node.m_clean_subver), c.agent);
        EXPECT_EQ(Stats(node).m_starting_height, c.height);
        EXPECT_EQ(node.m_relays_txs, c.relay);
        EXPECT_EQ(SentTypes(node).back(), "verack");
    }
    // A relay flag of 2 counts as set, 0 as clear; the agent is stripped to printable ASCII.
    CNode& two{Add(ConnectionType::INBOUND)};
    Receive(two, "version", PeermanVersion{.time = PEERMAN_T0, .user_agent = "/A\x01\nB:1/", .relay = 2}.Payload());
    EXPECT_TRUE(two.m_relays_txs);
    EXPECT_EQ(WITH_LOCK(two.m_subver_mutex, return two.m_clean_subver), "/AB:1/");
    CNode& zero{Add(ConnectionType::INBOUND)};
    Receive(zero, "version", PeermanVersion{.time = PEERMAN_T0, .relay = 0}.Payload());
    EXPECT_FALSE(zero.m_relays_txs);
    EXPECT_FALSE(Stats(zero).m_relay_txs);
}

// Covers the reasons for ending a connection while its "version" is handled. Peers share one log
// and ids follow the order of Add, so the expected "peer=0" and "peer=2" depend on the order of
// these blocks.
TEST_F(PeermanTest, VersionRefusals)
{
    LogCapture log;
    // Too old.
    CNode& old{Add(ConnectionType::INBOUND)};
    Receive(old, "version", PeermanVersion{.version = 31799, .time = PEERMAN_T0}.Payload());
    EXPECT_TRUE(old.m_disconnect);
    // The refusal comes before anything is stored or answered, so the version stays 0 and no
    // message goes out. The lowest accepted value, 31800, is just one higher.
    EXPECT_EQ(old.m_version, 0);
    EXPECT_TRUE(Sent(old).empty());
    EXPECT_TRUE(log.Contains("peer using obsolete version 31799, disconnecting peer=0"));
    CNode& oldest_ok{Add(ConnectionType::INBOUND)};
    Receive(oldest_ok, "version", PeermanVersion{.version = 31800, .time = PEERMAN_T0}.Payload());
    EXPECT_FALSE(oldest_ok.m_disconnect);
    EXPECT_EQ(oldest_ok.GetCommonVersion(), 31800);
    // Feature negotiation is left out for old peers; the final alert goes out.
    EXPECT_EQ(SentTypes(oldest_ok), (std::vector<std::string>{"version", "verack", "alert"}));

    // An outbound peer without the wanted services.
    CNode& outbound{Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    // Sends our "version" first, as the peer's would not be read otherwise. It is also the only
    // message expected later: the refusal precedes the feature messages and "verack".
    Send(outbound);
    Receive(outbound, "version",
            PeermanVersion{.services = NODE_WITNESS | NODE_BLAKE2B, .time = PEERMAN_T0}.Payload());
    EXPECT_TRUE(outbound.m_disconnect);
    EXPECT_TRUE(log.Contains("peer does not offer the expected services (10000008 offered, 00000009 expected), disconnecting peer=2"));
    EXPECT_EQ(SentTypes(outbound), std::vector<std::string>{"version"});
    // Manual connections expect nothing.
    CNode& manual{Add(ConnectionType::MANUAL)};
    Handshake(manual, PeermanVersion{.services = NODE_WITNESS | NODE_BLAKE2B});
    EXPECT_FALSE(manual.m_disconnect);
    EXPECT_TRUE(manual.m_successfully_connected);
    EXPECT_FALSE(manual.m_has_all_wanted_services);

    // A peer whose nonce is one of our own outbound handshakes is ourselves.
    CNode& ours{Add(ConnectionType::OUTBOUND_FULL_RELAY, "9.9.9.9")};
    CNode& self{Add(ConnectionType::INBOUND, "9.9.9.10")};
    Receive(self, "version", PeermanVersion{.time = PEERMAN_T0, .nonce = ours.GetLocalNonce()}.Payload());
    EXPECT_TRUE(self.m_disconnect);
    EXPECT_TRUE(log.Contains(strprintf("connected to self at %s, disconnecting", self.m_addr.ToStringWithPort())));
    EXPECT_TRUE(Sent(self).empty());
}

// The agent string is limited to 256 bytes while it is being read. One byte more makes the stream
// throw, and Receive lets the exception through to the test, whereas ProcessMessages catches and
// logs it.
TEST_F(PeermanTest, OverlongUserAgentIsADecodingFailure)
{
    CNode& node{Add(ConnectionType::INBOUND)};
    PeermanVersion version{.time = PEERMAN_T0, .user_agent = std::string(257, 'a')};
    EXPECT_THROW(Receive(node, "version", version.Payload()), std::ios_base::failure);
    // Parsing fails before the version is stored, so the peer is not marked as having completed
    // this step. That is why the same connection can send a valid "version" below and have it
    // accepted.
    EXPECT_EQ(node.m_version, 0);
    EXPECT_FALSE(node.m_disconnect);
    const auto types{SentTypes(node)};
    EXPECT_EQ(std::count(types.begin(), types.end(), "verack"), 0);
    // 256 bytes pass.
    version.user_agent = std::string(256, 'a');
    Receive(node, "version", version.Payload());
    EXPECT_EQ(node.m_version, 70016);
}

// A completed outbound handshake has effects beyond the peer itself: the address moves to the
// tried table of the address manager, the peer becomes a preferred download source and its clock
// enters the shared offset median.
TEST_F(PeermanTest, OutboundHandshakeRecordsAddressAndClock)
{
    LogCapture log;
    // The port must equal the one Add derives from id 0, or the address manager would not
    // recognise the connected peer as this entry. The ASSERT after Add guards that link.
    CAddress addr{LookupNumeric("1.2.3.4", 10000), NODE_NONE};
    ASSERT_TRUE(m_addrman.Add({addr}, LookupNumeric("2.2.2.2", 0)));
    // With in_new set to false, only tried addresses are counted. The entry starts in the new
    // table, so this is 0 now and 1 after the handshake.
    EXPECT_EQ(m_addrman.Size(std::nullopt, /*in_new=*/false), 0u);

    CNode& node{Add(ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    ASSERT_EQ(node.m_addr.GetPort(), 10000);
    {
        // Nothing is read from an outbound peer before our "version" went out.
        LOCK(g_msg_processing_mutex);
        EXPECT_FALSE(m_peerman->ProcessMessages(&node, m_interrupt));
    }
    Handshake(node, PeermanVersion{.time = PEERMAN_T0 - 1000});
    EXPECT_EQ(SentTypes(node), (std::vector<std::string>{"version", "wtxidrelay", "sendaddrv2", "verack", "getaddr", "sendcmpct"}));
    EXPECT_EQ(m_addrman.Size(std::nullopt, /*in_new=*/false), 1u);
    EXPECT_TRUE(Stats(node).m_addr_relay_enabled);
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(*m_peerman).preferred_download, 1);
    EXPECT_TRUE(log.Contains("New outbound-full-relay "));
    EXPECT_TRUE(log.Contains(" peer connected: version: 70016, blocks=7, peer=0"));

    // Four more outbound samples make a median; inbound clocks never count.
    for (int i = 0; i < 4; ++i) {
        CNode& in{Add(ConnectionType::INBOUND)};
        Handshake(in, PeermanVersion{.time = PEERMAN_T0 + 5000});
    }
    // The four inbound peers were 5000 seconds ahead. The median stays at 0 because only one
    // outbound sample exists so far; four more bring it to five, and with all of them at -1000 the
    // median is -1000.
    EXPECT_EQ(m_peerman->Summary().median_outbound_time_offset, std::chrono::seconds{0});
    for (int i = 0; i < 4; ++i) {
        CNode& out{Add(ConnectionType::OUTBOUND_FULL_RELAY)};
        Handshake(out, PeermanVersion{.time = PEERMAN_T0 - 1000});
    }
    EXPECT_EQ(m_peerman->Summary().median_outbound_time_offset, std::chrono::seconds{-1000});
    EXPECT_TRUE(log.Contains("Added time offset -1000s, total samples 5"));
    // A time before the epoch counts as 0.
    CNode& negative{Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Handshake(negative, PeermanVersion{.time = -50});
    // With the time taken as 0, the offset is 0 - PEERMAN_T0. Without that limit it would be 50
    // seconds further off.
    EXPECT_EQ(Stats(negative).time_offset, std::chrono::seconds{-PEERMAN_T0});

    // Block-relay-only peers get no "getaddr" and are no address source.
    CNode& block_only{Add(ConnectionType::BLOCK_RELAY_ONLY)};
    Handshake(block_only);
    EXPECT_EQ(SentTypes(block_only), (std::vector<std::string>{"version", "wtxidrelay", "sendaddrv2", "verack", "sendcmpct"}));
    EXPECT_FALSE(Stats(block_only).m_relay_txs);
    EXPECT_FALSE(Stats(block_only).m_addr_relay_enabled);
}

// A peer is preferred for downloads if it can serve blocks and is either a regular outbound
// connection or has the NoBan permission. Address fetch connections are left out although they are
// outbound, and manual peers must still offer blocks.
TEST_F(PeermanTest, PreferredDownloadByConnectionAndServices)
{
    struct Case {
        ConnectionType type;
        NetPermissionFlags perms;
        uint64_t services;
        bool preferred;
    };
    const uint64_t limited{NODE_NETWORK_LIMITED | NODE_WITNESS | NODE_BLAKE2B};
    const Case cases[]{
        {ConnectionType::OUTBOUND_FULL_RELAY, NetPermissionFlags::None, NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B, true},
        {ConnectionType::OUTBOUND_FULL_RELAY, NetPermissionFlags::None, limited, true},
        {ConnectionType::MANUAL, NetPermissionFlags::None, NODE_WITNESS, false},
        {ConnectionType::ADDR_FETCH, NetPermissionFlags::None, NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B, false},
        {ConnectionType::INBOUND, NetPermissionFlags::None, NODE_NETWORK | NODE_WITNESS, false},
        {ConnectionType::INBOUND, NetPermissionFlags::NoBan, NODE_NETWORK | NODE_WITNESS, true},
        {ConnectionType::INBOUND, NetPermissionFlags::NoBan, NODE_WITNESS, false},
    };
    // A recent tip makes limited history sufficient. Without it the second row would fail the
    // service check and be disconnected instead of counted.
    m_peerman->SetBestBlockInfo(1, std::chrono::seconds{PEERMAN_T0});
    int expected{0};
    for (const Case& c : cases) {
        CNode& node{Add(c.type, "1.2.3.4", c.perms)};
        Handshake(node, PeermanVersion{.services = c.services});
        EXPECT_FALSE(node.m_disconnect);
        // Earlier peers stay connected, so the counter accumulates over the rows: 1, 2, 2, 2, 2,
        // 3, 3. A peer that is wrongly counted fails at its own row.
        expected += c.preferred;
        EXPECT_EQ(PeerManagerTestAccess::GetCounters(*m_peerman).preferred_download, expected)
            << ConnectionTypeAsString(c.type) << " " << c.services;
    }
}

// Outbound peers without NODE_BLAKE2B are tolerated only up to max_stale_outbound. With a limit of
// 1 the first is kept and marked, and the second is refused even though it is of another outbound
// type, which shows that full-relay and block-relay-only peers share the limit.
TEST_F(PeermanTest, StaleOutboundDemotionKeptAndRefused)
{
    Make(PeerManager::Options{.max_stale_outbound = 1});
    LogCapture log;
    const uint64_t no_blake{NODE_NETWORK | NODE_WITNESS};
    CNode& first{Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Handshake(first, PeermanVersion{.services = no_blake});
    EXPECT_TRUE(first.m_is_stale_outbound);
    EXPECT_FALSE(first.m_disconnect);
    EXPECT_TRUE(first.m_successfully_connected);
    EXPECT_TRUE(log.Contains("connected to stale outbound peer (1/1)"));

    CNode& second{Add(ConnectionType::BLOCK_RELAY_ONLY)};
    // The second handshake is driven by hand because it ends at the "version"; Handshake would go
    // on to deliver a "verack" to a connection already marked for closing.
    Send(second);
    Receive(second, "version", PeermanVersion{.services = no_blake, .time = PEERMAN_T0}.Payload());
    EXPECT_TRUE(second.m_disconnect);
    EXPECT_FALSE(second.m_is_stale_outbound);
    EXPECT_TRUE(log.Contains("peer lacks NODE_BLAKE2B and already have 1 stale outbound peers (limit 1)"));
    // Stopped after the feature messages: no services recorded, no "verack".
    EXPECT_EQ(SentTypes(second), (std::vector<std::string>{"version", "wtxidrelay", "sendaddrv2"}));
    EXPECT_EQ(Stats(second).their_services, NODE_NONE);

    // Other connection types are never demoted.
    CNode& manual{Add(ConnectionType::MANUAL)};
    Handshake(manual, PeermanVersion{.services = no_blake});
    EXPECT_FALSE(manual.m_is_stale_outbound);
    EXPECT_FALSE(manual.m_disconnect);
}

// Walks one peer through the phases of a connection and checks which messages count in each: only
// "version" at first, negotiation messages until "verack", and ordinary messages after it.
// Messages that come too early are dropped, while negotiation messages that come too late end the
// connection.
TEST_F(PeermanTest, FeatureMessagesAroundVerack)
{
    LogCapture log;
    // Before "version": logged and dropped.
    CNode& early{Add(ConnectionType::INBOUND)};
    Receive(early, "sendheaders");
    EXPECT_TRUE(log.Contains("non-version message before version handshake. Message \"sendheaders\" from peer=0"));
    Receive(early, "version", PeermanVersion{.time = PEERMAN_T0}.Payload());
    // Topic messages wait for "verack".
    Receive(early, "ping", [] { DataStream s; s << uint64_t{5}; return s; }());
    EXPECT_TRUE(log.Contains("Unsupported message \"ping\" prior to verack from peer=0"));
    EXPECT_FALSE(LastSent(early, "pong"));
    Receive(early, "wtxidrelay");
    Receive(early, "wtxidrelay");
    EXPECT_TRUE(log.Contains("ignoring duplicate wtxidrelay from peer=0"));
    // The duplicate must not raise the counter, because removing the peer takes off only one and
    // the total would then stay too high.
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(*m_peerman).wtxid_relay, 1);
    Receive(early, "sendaddrv2");
    Receive(early, "verack");
    Receive(early, "ping", [] { DataStream s; s << uint64_t{5}; return s; }());
    // The pong returns the nonce unchanged, here 5 as a 64-bit little-endian number. The identical
    // ping sent before "verack" got no answer.
    EXPECT_EQ(LastSent(early, "pong")->data, (std::vector<unsigned char>{5, 0, 0, 0, 0, 0, 0, 0}));
    // The control character is stripped before the name is logged, so a peer cannot put arbitrary
    // bytes into the log. An unknown message is otherwise ignored, which leaves room for protocol
    // extensions.
    Receive(early, "bogus\x01");
    EXPECT_TRUE(log.Contains("Unknown command \"bogus\" from peer=0"));
    EXPECT_FALSE(early.m_disconnect);

    // After "verack" the negotiation messages disconnect; "sendheaders" is honoured any time.
    struct Case {
        const char* type;
        const char* line;
    };
    const Case after[]{
        {"wtxidrelay", "wtxidrelay received after verack, disconnecting peer="},
        {"sendaddrv2", "sendaddrv2 received after verack, disconnecting peer="},
    };
    for (const Case& c : after) {
        CNode& node{Add(ConnectionType::INBOUND)};
        Handshake(node);
        Receive(node, c.type);
        EXPECT_TRUE(node.m_disconnect) << c.type;
        EXPECT_TRUE(log.Contains(strprintf("%s%d", c.line, node.GetId())));
    }
    CNode& headers{Add(ConnectionType::INBOUND)};
    Handshake(headers);
    Receive(headers, "sendheaders");
    EXPECT_FALSE(headers.m_disconnect);

    // "wtxidrelay" from an old peer is ignored.
    CNode& old{Add(ConnectionType::INBOUND)};
    Receive(old, "version", PeermanVersion{.version = 70015, .time = PEERMAN_T0}.Payload());
    Receive(old, "wtxidrelay");
    EXPECT_TRUE(log.Contains(strprintf("ignoring wtxidrelay due to old common version=70015 from peer=%d", old.GetId())));
    // Still 1, from the first peer: the old peer's message had no effect. Nor was it sent
    // "wtxidrelay" by us, as the feature needs a common version of 70016.
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(*m_peerman).wtxid_relay, 1);
    const auto old_types{SentTypes(old)};
    EXPECT_EQ(std::count(old_types.begin(), old_types.end(), "wtxidrelay"), 0);
}

// The reconciliation offer is valid only once, between "version" and "verack", and only if both
// sides relay transactions. Each violation ends the connection with its own log line, while offers
// the node never invited are ignored.
TEST_F(PeermanTest, SendTxRcnclCases)
{
    LogCapture log;
    const auto offer{[](uint32_t version) {
        DataStream s;
        // The payload is a 32-bit version followed by a 64-bit salt, 12 bytes in all, which is
        // also the size expected of our own offer below.
        s << version << uint64_t{0x77};
        return s;
    }};
    // Without the tracker: ignored.
    CNode& plain{Add(ConnectionType::INBOUND)};
    Receive(plain, "version", PeermanVersion{.time = PEERMAN_T0}.Payload());
    EXPECT_FALSE(LastSent(plain, "sendtxrcncl"));
    Receive(plain, "sendtxrcncl", offer(1));
    EXPECT_FALSE(plain.m_disconnect);
    EXPECT_TRUE(log.Contains("sendtxrcncl from peer=0 ignored, as our node does not have txreconciliation enabled"));

    // The feature is fixed when the manager is built, so a new one is needed. Ids are not assumed
    // to restart at 0, which is why the lines expected from here on are built with GetId().
    Make(PeerManager::Options{.reconcile_txs = true});
    // Offered to a relaying peer, before "verack"; registered on its offer.
    CNode& good{Add(ConnectionType::INBOUND)};
    Receive(good, "version", PeermanVersion{.time = PEERMAN_T0}.Payload());
    EXPECT_EQ(SentTypes(good), (std::vector<std::string>{"version", "wtxidrelay", "sendaddrv2", "sendtxrcncl", "verack"}));
    const auto sent{LastSent(good, "sendtxrcncl")};
    EXPECT_EQ(sent->data.size(), 12u);
    EXPECT_EQ(std::vector<unsigned char>(sent->data.begin(), sent->data.begin() + 4), (std::vector<unsigned char>{1, 0, 0, 0}));
    Receive(good, "wtxidrelay");
    Receive(good, "sendtxrcncl", offer(1));
    EXPECT_FALSE(good.m_disconnect);
    Receive(good, "sendtxrcncl", offer(1));
    EXPECT_TRUE(good.m_disconnect);
    EXPECT_TRUE(log.Contains(strprintf("txreconciliation protocol violation (sendtxrcncl received from already registered peer), disconnecting peer=%d", good.GetId())));

    struct Case {
        ConnectionType type;
        uint8_t relay;
        uint32_t version;
        bool handshake_done;
        bool disconnect;
        std::string line;
    };
    const Case cases[]{
        {ConnectionType::INBOUND, 1, 0, false, true, "txreconciliation protocol violation, disconnecting peer="},
        {ConnectionType::INBOUND, 1, 1, true, true, "sendtxrcncl received after verack, disconnecting peer="},
        {ConnectionType::INBOUND, 0, 1, false, true, "sendtxrcncl received which indicated no tx relay to us, disconnecting peer="},
        {ConnectionType::BLOCK_RELAY_ONLY, 1, 1, false, true, "sendtxrcncl received to which we indicated no tx relay, disconnecting peer="},
    };
    // The rows are, in order, an offer of version 0, an offer after "verack", a peer that
    // announced no relay, and a connection on which we announced none. Apart from the point under
    // test each handshake is ordinary, so the log line identifies the rule that fired.
    for (const Case& c : cases) {
        CNode& node{Add(c.type)};
        if (!node.IsInboundConn()) Send(node);
        Receive(node, "version", PeermanVersion{.time = PEERMAN_T0, .relay = c.relay}.Payload());
        if (c.handshake_done) Receive(node, "verack");
        Receive(node, "sendtxrcncl", offer(c.version));
        EXPECT_EQ(node.m_disconnect.load(), c.disconnect) << c.line;
        EXPECT_TRUE(log.Contains(c.line + std::to_string(node.GetId()))) << c.line;
    }
    // A peer we did not pre-register (no "sendtxrcncl" of ours: address fetch) is ignored.
    CNode& fetch{Add(ConnectionType::ADDR_FETCH)};
    Send(fetch);
    Receive(fetch, "version", PeermanVersion{.time = PEERMAN_T0}.Payload());
    EXPECT_FALSE(LastSent(fetch, "sendtxrcncl"));
    Receive(fetch, "sendtxrcncl", offer(1));
    EXPECT_FALSE(fetch.m_disconnect);
    EXPECT_TRUE(log.Contains(strprintf("Ignore unexpected txreconciliation signal from peer=%d", fetch.GetId())));
}

// A feeler only tests whether an address answers, so it closes as soon as the peer's "version"
// arrives, and it asks for no transactions. The second part checks the last version that still
// gets the final alert: 70012 does, 70013 does not.
TEST_F(PeermanTest, FeelerAndAlert)
{
    LogCapture log;
    CNode& feeler{Add(ConnectionType::FEELER)};
    Send(feeler);
    Receive(feeler, "version", PeermanVersion{.time = PEERMAN_T0}.Payload());
    EXPECT_TRUE(feeler.m_disconnect);
    EXPECT_TRUE(log.Contains(strprintf("feeler connection completed, disconnecting peer=%d", feeler.GetId())));
    EXPECT_EQ(PeermanDecode(LastSent(feeler, "version")->data).relay, 0);
    EXPECT_FALSE(Stats(feeler).m_relay_txs);

    for (int version : {70012, 70013}) {
        CNode& node{Add(ConnectionType::INBOUND)};
        Handshake(node, PeermanVersion{.version = version});
        const auto types{SentTypes(node)};
        const auto alerts{std::count(types.begin(), types.end(), "alert")};
        EXPECT_EQ(alerts, version == 70012 ? 1 : 0);
        if (version == 70012) {
            EXPECT_EQ(LastSent(node, "alert")->data, FinalAlertPayload);
            // "sendcmpct" needs a common version of 70014.
            EXPECT_EQ(std::count(types.begin(), types.end(), "sendcmpct"), 0);
        }
    }
}

// Follows a ping from the send step to the answer. A pong counts only if it repeats the
// outstanding nonce, and only then is a round-trip time recorded. Answers that are clearly broken
// clear the outstanding ping without recording a time.
TEST_F(PeermanTest, PingAndPong)
{
    LogCapture log;
    CNode& node{Add(ConnectionType::INBOUND)};
    Handshake(node);
    ClearSent();
    Send(node);
    const auto ping{LastSent(node, "ping")};
    ASSERT_TRUE(ping);
    ASSERT_EQ(ping->data.size(), 8u);
    uint64_t nonce;
    DataStream{ping->data} >> nonce;
    // A nonce of 0 is how the node marks that no ping is outstanding, so it must never be sent as
    // a real one.
    EXPECT_NE(nonce, 0u);
    const auto t0{GetTime<std::chrono::microseconds>()};
    // The clock advances by three seconds without a pong, and the time spent waiting so far must
    // already appear in the statistics.
    SetMockTime(PEERMAN_T0 + 3);
    EXPECT_EQ(Stats(node).m_ping_wait, std::chrono::seconds{3});
    // No second ping while one is outstanding.
    Send(node);
    const auto types_after{SentTypes(node)};
    EXPECT_EQ(std::count(types_after.begin(), types_after.end(), "ping"), 1);

    const auto pong{[](uint64_t n) {
        DataStream s;
        s << n;
        return s;
    }};
    // Unrelated nonces leave the ping outstanding.
    Receive(node, "pong", pong(nonce + 1));
    EXPECT_TRUE(log.Contains(strprintf("pong peer=0: Nonce mismatch, %x expected, %x received, 8 bytes", nonce, nonce + 1)));
    EXPECT_NE(Stats(node).m_ping_wait, std::chrono::microseconds{0});
    // A matching pong finishes it and records the round trip.
    Receive(node, "pong", pong(nonce), t0 + std::chrono::milliseconds{250});
    EXPECT_EQ(Stats(node).m_ping_wait, std::chrono::microseconds{0});
    EXPECT_EQ(node.m_last_ping_time.load(), std::chrono::milliseconds{250});
    EXPECT_EQ(node.m_min_ping_time.load(), std::chrono::milliseconds{250});
    Receive(node, "pong", pong(nonce));
    EXPECT_TRUE(log.Contains(strprintf("pong peer=0: Unsolicited pong without ping, 0 expected, %x received, 8 bytes", nonce)));

    struct Case {
        std::string name;
        std::function<DataStream(uint64_t)> payload;
        bool early;
        std::string problem;
        bool finished;
    };
    // A nonce of zero, a payload of 1 + 4 + 2 = 7 bytes where 8 are needed, and a matching nonce
    // received one second before the ping was sent. Each finishes the ping, unlike a nonzero
    // mismatch, which leaves it outstanding.
    const Case cases[]{
        {"zero", [&](uint64_t) { return pong(0); }, false, "Nonce zero", true},
        {"short", [](uint64_t) { DataStream s; s << uint8_t{1} << uint32_t{2} << uint16_t{3}; return s; }, false, "Short payload", true},
        {"mishap", [&](uint64_t n) { return pong(n); }, true, "Timing mishap", true},
    };
    for (const Case& c : cases) {
        // The previous pong has just finished, so the regular interval would hold back the next
        // ping. The request makes the following Send issue one at once.
        m_peerman->RequestPingAll();
        ClearSent();
        const auto sent_at{GetTime<std::chrono::microseconds>()};
        Send(node);
        const auto p{LastSent(node, "ping")};
        ASSERT_TRUE(p) << c.name;
        uint64_t n;
        DataStream{p->data} >> n;
        const auto last_ping{node.m_last_ping_time.load()};
        Receive(node, "pong", c.payload(n), c.early ? sent_at - std::chrono::seconds{1} : sent_at);
        EXPECT_TRUE(log.Contains("pong peer=0: " + c.problem)) << c.name;
        EXPECT_EQ(Stats(node).m_ping_wait == std::chrono::microseconds{0}, c.finished) << c.name;
        // The last measured time must be the one from before this pong. In the third case the
        // difference would be negative, so accepting it would spoil the ping statistics.
        EXPECT_EQ(node.m_last_ping_time.load(), last_ping) << c.name;
    }
}

// Checks the limits on both sides. An unanswered ping is tolerated for exactly 1200 seconds and
// ends the connection at 1201, and a new ping needs more than 120 seconds since the previous one.
TEST_F(PeermanTest, PingIntervalAndTimeout)
{
    LogCapture log;
    CNode& node{Add(ConnectionType::INBOUND)};
    Handshake(node);
    Send(node);
    const auto first_types{SentTypes(node)};
    EXPECT_EQ(std::count(first_types.begin(), first_types.end(), "ping"), 1);
    const size_t sent{Sent(node).size()};
    SetMockTime(PEERMAN_T0 + 1200);
    Send(node);
    EXPECT_FALSE(node.m_disconnect);
    // Nothing new has been sent after 1200 seconds: with a ping outstanding, the elapsed interval
    // alone does not start another.
    EXPECT_EQ(Sent(node).size(), sent);
    SetMockTime(PEERMAN_T0 + 1201);
    Send(node);
    EXPECT_TRUE(node.m_disconnect);
    EXPECT_TRUE(log.Contains("ping timeout: 1201.000000s, disconnecting peer=0"));

    // At common version 60000 pings are empty, expect nothing and never time out.
    SetMockTime(PEERMAN_T0);
    CNode& old{Add(ConnectionType::INBOUND)};
    Handshake(old, PeermanVersion{.version = 60000});
    Send(old);
    // Peers at this version know no ping nonce, so no answer can be matched. The node therefore
    // records nothing as outstanding, and 10,000 seconds of silence do not count as a timeout.
    EXPECT_TRUE(LastSent(old, "ping")->data.empty());
    SetMockTime(PEERMAN_T0 + 10'000);
    Send(old);
    EXPECT_FALSE(old.m_disconnect);
    // The interval passed: another empty ping, and a received ping gets no pong.
    const auto old_types{SentTypes(old)};
    EXPECT_EQ(std::count(old_types.begin(), old_types.end(), "ping"), 2);
    Receive(old, "ping");
    EXPECT_FALSE(LastSent(old, "pong"));

    // After a pong the next ping waits for the 120-second interval, unless requested.
    CNode& fresh{Add(ConnectionType::INBOUND)};
    Handshake(fresh);
    Send(fresh);
    uint64_t nonce;
    DataStream{LastSent(fresh, "ping")->data} >> nonce;
    Receive(fresh, "pong", [&] { DataStream s; s << nonce; return s; }());
    const auto pings{[&] { const auto t{SentTypes(fresh)}; return std::count(t.begin(), t.end(), "ping"); }};
    // Exactly 120 seconds after the ping was sent, counted from the clock's current position at
    // PEERMAN_T0 + 10,000. The interval has to be exceeded, so no ping is due yet.
    SetMockTime(PEERMAN_T0 + 10'000 + 120);
    Send(fresh);
    EXPECT_EQ(pings(), 1);
    m_peerman->RequestPingAll();
    Send(fresh);
    EXPECT_EQ(pings(), 2);
}

// Misbehaviour is handled in two steps: reporting it only marks the peer, and the next Send for
// that peer carries out the punishment. The address is then discouraged and its connections
// dropped, including peers that did nothing wrong themselves.
TEST_F(PeermanTest, MisbehaviourDiscouragesRoutablePeers)
{
    LogCapture log;
    CNode& bad{Add(ConnectionType::INBOUND, "1.2.3.4")};
    CNode& same_addr{Add(ConnectionType::INBOUND, "1.2.3.4")};
    CNode& other{Add(ConnectionType::INBOUND, "1.2.3.5")};
    for (CNode* node : {&bad, &same_addr, &other}) Handshake(*node);

    EXPECT_EQ(Stats(bad).m_misbehavior_score, 0);
    m_peerman->UnitTestMisbehaving(bad.GetId());
    m_peerman->UnitTestMisbehaving(bad.GetId());
    EXPECT_TRUE(log.Contains("Misbehaving: peer=0"));
    // Marked, not yet punished.
    EXPECT_EQ(Stats(bad).m_misbehavior_score, 100);
    EXPECT_FALSE(bad.m_disconnect);
    EXPECT_FALSE(m_banman->IsDiscouraged(bad.m_addr));

    ClearSent();
    // The send step still reports success but sends nothing to the peer, as the punishment ends
    // the step early.
    EXPECT_TRUE(Send(bad));
    EXPECT_TRUE(Sent(bad).empty());
    EXPECT_TRUE(bad.m_disconnect);
    EXPECT_TRUE(same_addr.m_disconnect);
    EXPECT_FALSE(other.m_disconnect);
    EXPECT_TRUE(m_banman->IsDiscouraged(bad.m_addr));
    EXPECT_FALSE(m_banman->IsDiscouraged(other.m_addr));
    // Carrying out the punishment clears the mark. The score is 100 while a mark waits and 0
    // otherwise, so it does not add up over reports.
    EXPECT_EQ(Stats(bad).m_misbehavior_score, 0);
    const std::string text{log.Text()};
    size_t count{0};
    // Counts every occurrence in the log, since Contains would also be satisfied by two
    // punishments. Two reports before one Send must lead to a single one.
    for (size_t pos = text.find("Disconnecting and discouraging peer 0!"); pos != std::string::npos;
         pos = text.find("Disconnecting and discouraging peer 0!", pos + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u);
    // The two marks were one.
    Send(bad);
    EXPECT_EQ(text, log.Text());
}

// Some peers are spared all or part of the punishment. NoBan and manual peers stay connected;
// local and inbound onion peers are dropped but not discouraged, because many unrelated peers can
// share such an address.
TEST_F(PeermanTest, MisbehaviourOfProtectedAndLocalPeers)
{
    LogCapture log;
    struct Case {
        std::string name;
        ConnectionType type;
        std::string ip;
        NetPermissionFlags perms;
        bool inbound_onion;
        bool disconnect;
        std::string line;
    };
    const Case cases[]{
        {"noban", ConnectionType::INBOUND, "1.2.3.4", NetPermissionFlags::NoBan, false, false, "Not punishing noban peer %d!"},
        {"manual", ConnectionType::MANUAL, "1.2.3.4", NetPermissionFlags::None, false, false, "Not punishing manually connected peer %d!"},
        {"local", ConnectionType::INBOUND, "127.0.0.1", NetPermissionFlags::None, false, true, "Warning: disconnecting but not discouraging local peer %d!"},
        {"onion", ConnectionType::INBOUND, "127.0.0.1", NetPermissionFlags::None, true, true, "Warning: disconnecting but not discouraging inbound onion peer %d!"},
    };
    for (const Case& c : cases) {
        CNode& node{Add(c.type, c.ip, c.perms, ServiceFlags(NODE_NETWORK | NODE_WITNESS), c.inbound_onion)};
        Handshake(node);
        m_peerman->UnitTestMisbehaving(node.GetId());
        Send(node);
        EXPECT_EQ(node.m_disconnect.load(), c.disconnect) << c.name;
        const std::string line{strprintf(c.line, node.GetId())};
        EXPECT_TRUE(log.Contains(line)) << c.name;
        EXPECT_FALSE(m_banman->IsDiscouraged(node.m_addr)) << c.name;
        EXPECT_EQ(Stats(node).m_misbehavior_score, 0) << c.name;
        // The mark is consumed: warned once.
        Send(node);
        const std::string text{log.Text()};
        // The first and last position are the same only if the line occurs once. That it occurs at
        // all is checked above; otherwise both searches would return npos and compare equal.
        EXPECT_EQ(text.find(line), text.rfind(line)) << c.name;
    }
}

// Tries each validation result with each connection type, in normal and compact form. The result
// decides whether the peer is at fault, and the connection type decides whether that costs it the
// connection. None of the combinations discourages the address.
TEST_F(PeermanTest, BlockVerdictsByCodeAndConnection)
{
    LogCapture log;
    enum Treatment { NONE, BLOCK, HEADER };
    const std::pair<BlockValidationResult, Treatment> codes[]{
        {BlockValidationResult::BLOCK_RESULT_UNSET, NONE},    {BlockValidationResult::BLOCK_CONSENSUS, BLOCK},
        {BlockValidationResult::BLOCK_CACHED_INVALID, BLOCK}, {BlockValidationResult::BLOCK_INVALID_HEADER, HEADER},
        {BlockValidationResult::BLOCK_MUTATED, BLOCK},        {BlockValidationResult::BLOCK_MISSING_PREV, HEADER},
        {BlockValidationResult::BLOCK_INVALID_PREV, HEADER},  {BlockValidationResult::BLOCK_TIME_FUTURE, NONE},
        {BlockValidationResult::BLOCK_CHECKPOINT, HEADER},    {BlockValidationResult::BLOCK_HEADER_LOW_WORK, NONE},
    };
    const std::pair<ConnectionType, bool> types[]{
        {ConnectionType::INBOUND, false},          {ConnectionType::OUTBOUND_FULL_RELAY, true},
        {ConnectionType::MANUAL, false},           {ConnectionType::FEELER, false},
        {ConnectionType::BLOCK_RELAY_ONLY, true},  {ConnectionType::ADDR_FETCH, true},
    };
    for (const auto& [code, treatment] : codes) {
        for (const auto& [type, punishable] : types) {
            for (const bool compact : {false, true}) {
                CNode& node{Add(type)};
                // The handshake is skipped to keep the many combinations short, so the flag that
                // it would set is set by hand.
                node.m_successfully_connected = true;
                BlockValidationState state;
                if (code != BlockValidationResult::BLOCK_RESULT_UNSET) state.Invalid(code, "reason");
                PeerManagerTestAccess::MaybePunishNodeForBlock(*m_peerman, node.GetId(), state, compact, "the message");
                // A block passed on in compact form may be relayed before it is fully validated,
                // so faults in its content are not held against the sender. Header faults are, as
                // the header can be checked before relaying: BLOCK_CONSENSUS with compact set goes
                // unpunished, BLOCK_INVALID_HEADER does not.
                const bool punished{treatment == HEADER || (treatment == BLOCK && !compact)};
                const std::string what{treatment == HEADER ? "block header" : "block"};
                EXPECT_EQ(node.m_disconnect.load(), punished && punishable)
                    << int(code) << " " << ConnectionTypeAsString(type) << " " << compact;
                // The id is followed by a fixed word or a colon in each searched line, so peer 1
                // cannot be matched by a line about peer 12 in the shared log.
                const std::string base{strprintf("peer=%d got DoS score 100 on invalid %s", node.GetId(), what)};
                if (punished) {
                    EXPECT_TRUE(log.Contains(base + (punishable ? "; simply disconnecting" : "; tolerating")));
                } else {
                    EXPECT_TRUE(log.Contains(strprintf("peer=%d: the message", node.GetId())));
                    EXPECT_FALSE(log.Contains(strprintf("peer=%d got DoS", node.GetId())));
                }
                EXPECT_FALSE(m_banman->IsDiscouraged(node.m_addr));
                // Leaves the table without a lasting mark.
                node.m_disconnect = true;
            }
        }
    }
    // A noban outbound peer is tolerated.
    CNode& noban{Add(ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.4", NetPermissionFlags::NoBan)};
    noban.m_successfully_connected = true;
    BlockValidationState state;
    state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-missing");
    PeerManagerTestAccess::MaybePunishNodeForBlock(*m_peerman, noban.GetId(), state, false, "");
    EXPECT_FALSE(noban.m_disconnect);
    EXPECT_TRUE(log.Contains(strprintf("peer=%d got DoS score 100 on invalid block; tolerating", noban.GetId())));
}

// Removing a peer must take back exactly its own share of the shared counters and tables. Four
// peers overlap on purpose, two of them requesting the same block, and after the last one has gone
// each counter has to be 0; a remainder would skew decisions about all later peers.
TEST_F(PeermanTest, FinalisationLeavesOnlyOthersEntries)
{
    CBlockIndex index1, index2;
    // The index entries keep only pointers to these hashes, so the hashes must live as long as the
    // entries do.
    const uint256 hash1{uint256::ONE}, hash2{uint256{2}};
    index1.phashBlock = &hash1;
    index1.nHeight = 5;
    index2.phashBlock = &hash2;
    index2.nHeight = 6;

    CNode& a{Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& b{Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& c{Add(ConnectionType::INBOUND)};
    for (CNode* node : {&a, &b, &c}) Handshake(*node);
    // This peer's handshake is done by hand because "wtxidrelay" has to arrive between "version"
    // and "verack", and Handshake leaves no gap there.
    CNode& d{Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Send(d);
    Receive(d, "version", PeermanVersion{.time = PEERMAN_T0}.Payload());
    Receive(d, "wtxidrelay");
    Receive(d, "verack");

    ASSERT_TRUE(PeerManagerTestAccess::AddBlockInFlight(*m_peerman, a.GetId(), &index1));
    ASSERT_TRUE(PeerManagerTestAccess::AddBlockInFlight(*m_peerman, b.GetId(), &index1));
    ASSERT_TRUE(PeerManagerTestAccess::AddBlockInFlight(*m_peerman, b.GetId(), &index2));
    EXPECT_EQ(m_peerman->PeersDownloadingFromCount(), 2);
    EXPECT_EQ(Stats(b).vHeightInFlight, (std::vector<int>{5, 6}));
    m_peerman->SetLastBlockAnnounceTime(a.GetId(), 1234);
    EXPECT_EQ(Stats(a).m_last_block_announcement, 1234);

    auto counters{PeerManagerTestAccess::GetCounters(*m_peerman)};
    // Three preferred sources are the outbound peers a, b and d. Only d sent "wtxidrelay". The
    // three blocks in flight are two requests for the first block and one for the second, as the
    // table holds one entry for each peer and block.
    EXPECT_EQ(counters.preferred_download, 3);
    EXPECT_EQ(counters.wtxid_relay, 1);
    EXPECT_EQ(counters.blocks_in_flight, 3u);
    EXPECT_EQ(counters.sync_states, 4u);

    // The id is copied while the node still exists; the checks after Remove need it to look up a
    // peer that is gone.
    const NodeId a_id{a.GetId()};
    Remove(a);
    counters = PeerManagerTestAccess::GetCounters(*m_peerman);
    EXPECT_EQ(counters.blocks_in_flight, 2u); // b's request of the same block stays
    EXPECT_EQ(counters.downloading_from, 1);
    EXPECT_EQ(counters.preferred_download, 2);
    PeerSyncStats gone;
    EXPECT_FALSE(m_peerman->CopyNodeStats(a_id, gone));
    // An announcement time for a removed peer must be ignored and must not create a new state for
    // it, which the final count of sync states would reveal.
    m_peerman->SetLastBlockAnnounceTime(a_id, 1);
    EXPECT_EQ(Stats(b).vHeightInFlight, (std::vector<int>{5, 6}));

    Remove(d);
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(*m_peerman).wtxid_relay, 0);
    Remove(b);
    Remove(c);
    counters = PeerManagerTestAccess::GetCounters(*m_peerman);
    EXPECT_EQ(counters.sync_states, 0u);
    EXPECT_EQ(counters.blocks_in_flight, 0u);
    EXPECT_EQ(counters.downloading_from, 0);
    EXPECT_EQ(counters.preferred_download, 0);
    EXPECT_EQ(counters.protected_outbound, 0);
    EXPECT_EQ(counters.wtxid_relay, 0);
    EXPECT_EQ(counters.sync_started, 0);
    EXPECT_EQ(m_peerman->PeersDownloadingFromCount(), 0);
}

/** An inbound peer on a socket pair whose encrypted handshake is done, so that whole messages can
 *  be fed through its transport into its process queue. */
struct PeermanWiredPeer {
    TestSocketPair socks{MakeTestSocketPair()};
    // Stands for the far end of the connection and encrypts what Feed sends. Its cipher state
    // advances with each message, so messages must be delivered in the order in which they are
    // encoded.
    V2Transport remote{/*nodeid=*/99, /*initiating=*/true};
    CNode* node{nullptr};

    // Encrypts one message as the remote side would, pushes the bytes through the node's receive
    // path and moves the result to the process queue. The peer must be assigned and its encrypted
    // handshake finished beforehand. An ASSERT here leaves only this method, not the calling test.
    void Feed(const std::string& type, const DataStream& payload)
    {
        const auto bytes{TestMessageBytes(remote, type, {UCharCast(payload.data()), UCharCast(payload.data() + payload.size())})};
        bool complete{false};
        ASSERT_TRUE(node->ReceiveMsgBytes(bytes, complete));
        ASSERT_TRUE(complete);
        node->MarkReceivedMsgsForProcessing();
    }
};

// Drives the real message loop, with transport and queue, where the other tests mostly call the
// handler directly. Each call takes at most one message from the queue, and its result tells the
// caller whether more work is waiting.
TEST_F(PeermanTest, ProcessMessagesTakesOneMessageAtATime)
{
    LogCapture log;
    PeermanWiredPeer wired;
    wired.node = &Add(ConnectionType::INBOUND, "1.2.3.4", NetPermissionFlags::None,
                      ServiceFlags(NODE_NETWORK | NODE_WITNESS), false, wired.socks.node_side);
    // The encrypted transport handshake has to finish before any application message can be
    // decoded; it is separate from the "version" and "verack" exchange fed below.
    ASSERT_TRUE(TestCompleteHandshake(*wired.node, wired.remote, wired.socks));
    CNode& node{*wired.node};

    const auto process{[&] {
        LOCK(g_msg_processing_mutex);
        return m_peerman->ProcessMessages(&node, m_interrupt);
    }};
    EXPECT_FALSE(process()); // nothing queued

    // A decoding failure is logged and the peer stays.
    wired.Feed("version", PeermanVersion{.time = PEERMAN_T0, .user_agent = std::string(257, 'x')}.Payload());
    EXPECT_FALSE(process());
    // The size follows from the fields: 80 bytes up to the nonce, a 3-byte length because 257 does
    // not fit in one byte, 257 characters, 4 for the height and 1 for the relay flag make 345.
    EXPECT_TRUE(log.Contains("ProcessMessages(version, 345 bytes): Exception 'String length limit exceeded"));
    EXPECT_EQ(node.m_version, 0);
    EXPECT_FALSE(node.m_disconnect);

    wired.Feed("version", PeermanVersion{.time = PEERMAN_T0}.Payload());
    wired.Feed("verack", DataStream{});
    wired.Feed("sendheaders", DataStream{});
    EXPECT_EQ(ConnmanTestAccess::ProcessQueueSize(node) > 0, true);
    // Only "version" is handled, and true is returned because two messages are still queued. The
    // peer is therefore not yet fully connected, although its "verack" has already been received.
    EXPECT_TRUE(process());
    EXPECT_EQ(node.m_version, 70016);
    EXPECT_FALSE(node.m_successfully_connected);

    // While sending is paused nothing is read.
    node.m_pause_send = true;
    EXPECT_FALSE(process());
    EXPECT_FALSE(node.m_successfully_connected);
    node.m_pause_send = false;

    // Nor while the peer's requested items wait: a pass serves one block item, and reads nothing
    // while another is left.
    ASSERT_TRUE(PeerManagerTestAccess::QueueGetData(*m_peerman, node.GetId(), CInv{INV_BLOCK, uint256::ONE}));
    ASSERT_TRUE(PeerManagerTestAccess::QueueGetData(*m_peerman, node.GetId(), CInv{INV_BLOCK, uint256::ONE}));
    EXPECT_TRUE(process());
    EXPECT_FALSE(node.m_successfully_connected);
    EXPECT_EQ(PeerManagerTestAccess::GetDataQueueSize(*m_peerman, node.GetId()), 1u);
}

// Complements the test before: the return value turns false on the call that takes the last
// message, and a peer marked for disconnection leaves its queued messages unread.
TEST_F(PeermanTest, ProcessMessagesReadsUntilEmpty)
{
    PeermanWiredPeer wired;
    wired.node = &Add(ConnectionType::INBOUND, "1.2.3.4", NetPermissionFlags::None,
                      ServiceFlags(NODE_NETWORK | NODE_WITNESS), false, wired.socks.node_side);
    ASSERT_TRUE(TestCompleteHandshake(*wired.node, wired.remote, wired.socks));
    CNode& node{*wired.node};
    const auto process{[&] {
        LOCK(g_msg_processing_mutex);
        return m_peerman->ProcessMessages(&node, m_interrupt);
    }};
    wired.Feed("version", PeermanVersion{.time = PEERMAN_T0}.Payload());
    wired.Feed("verack", DataStream{});
    EXPECT_TRUE(process());
    EXPECT_FALSE(process()); // the last one: nothing more waits
    EXPECT_TRUE(node.m_successfully_connected);
    // A marked peer is not read.
    wired.Feed("sendheaders", DataStream{});
    node.m_disconnect = true;
    EXPECT_FALSE(process());
    EXPECT_GT(ConnmanTestAccess::ProcessQueueSize(node), 0u);
}

// An address fetch connection exists only to obtain addresses and may last 300 seconds. The limit
// has to be exceeded, so the check at exactly 300 leaves the peer alone and the one at 301 drops
// it.
TEST_F(PeermanTest, AddressFetchLifetime)
{
    LogCapture log;
    CNode& fetch{Add(ConnectionType::ADDR_FETCH)};
    Handshake(fetch);
    SetMockTime(PEERMAN_T0 + 300);
    Send(fetch);
    EXPECT_FALSE(fetch.m_disconnect);
    SetMockTime(PEERMAN_T0 + 301);
    Send(fetch);
    EXPECT_TRUE(fetch.m_disconnect);
    EXPECT_TRUE(log.Contains(strprintf("addrfetch connection timeout, disconnecting peer=%d", fetch.GetId())));
}

// Runs the statistics and ping requests, which may come from other threads, against the handshake
// and message handling. It has few expectations of its own; its main use is to give deadlocks and
// data races a chance to appear, above all under a thread sanitizer.
TEST_F(PeermanTest, StatsAndPingsFromOtherThreads)
{
    std::vector<CNode*> nodes;
    // All peers are added before the threads start, and the vector is not changed afterwards, so
    // the threads can read it without a lock.
    for (int i = 0; i < 8; ++i) nodes.push_back(&Add(i % 2 ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY));
    std::atomic<bool> stop{false};
    std::atomic<int> copied{0};
    std::thread reader{[&] {
        while (!stop) {
            for (CNode* node : nodes) {
                PeerSyncStats stats;
                if (m_peerman->CopyNodeStats(node->GetId(), stats)) ++copied;
            }
            m_peerman->Summary();
        }
    }};
    std::thread pinger{[&] {
        while (!stop) {
            m_peerman->RequestPingAll();
            std::this_thread::yield();
        }
    }};
    for (CNode* node : nodes) Handshake(*node);
    for (int round = 0; round < 50; ++round) {
        for (CNode* node : nodes) {
            Send(*node);
            // Stays 0 if no ping with a nonce was captured. The pong is sent all the same, so the
            // code for unsolicited answers also runs alongside the other threads.
            uint64_t nonce{0};
            if (auto ping{LastSent(*node, "ping")}; ping && ping->data.size() == 8) DataStream{ping->data} >> nonce;
            Receive(*node, "pong", [&] { DataStream s; s << nonce; return s; }());
            // The mark is set halfway through and takes effect at the next Send in round 26.
            // Punishment therefore runs while the other threads are still reading these peers.
            if (round == 25) m_peerman->UnitTestMisbehaving(node->GetId());
        }
    }
    // Both threads use local variables by reference and must be joined before this function
    // returns. Destroying a joinable std::thread also terminates the process, so the code in
    // between contains no ASSERT that could leave early.
    stop = true;
    reader.join();
    pinger.join();
    EXPECT_GT(copied.load(), 0);
    for (CNode* node : nodes) EXPECT_TRUE(node->m_disconnect);
}


// Header synchronisation and outbound eviction.

constexpr int PEERMAN_HDR_TIP_HEIGHT{10};

/** The peer manager over a chain of PEERMAN_HDR_TIP_HEIGHT blocks whose tip is ten minutes old. */
class PeermanHeadersTest : public PeermanTest
{
protected:
    // The tip and the blocks below it, indexed by height with genesis at 0. Rebuild replaces them
    // together with the chainstate manager that owns the entries, so pointers taken before a
    // Rebuild are no longer valid.
    CBlockIndex* m_tip{nullptr};
    std::vector<CBlockIndex*> m_blocks;

    // Read during construction, before SetUp turns the expiry off, so TearDown can restore the
    // process-wide value for later tests.
    int64_t m_saved_expiry{GetSoftwareExpiry()};

    void SetUp() override
    {
        PeermanTest::SetUp();
        // The mock clock lies past the release's expiry, which would refuse the headers.
        SetSoftwareExpiry(0);
        // Replaces the empty chainstate made by the base class with one that has a chain. A
        // minimum work of zero means any chain counts as having enough work, so headers enter the
        // index directly unless a test raises the limit.
        Rebuild(arith_uint256{0});
    }

    void TearDown() override
    {
        PeermanTest::TearDown();
        SetSoftwareExpiry(m_saved_expiry);
    }

    const Consensus::Params& Consensus() const { return m_env.params.GetConsensus(); }

    /** A fresh chainstate manager (with this minimum chain work) and peer manager; tip age in seconds. */
    void Rebuild(const arith_uint256& min_work, int64_t tip_age = 600, PeerManager::Options opts = {})
    {
        // The managers go first because the peer manager refers to the chainstate manager. The
        // chain parameters can then be changed while nothing built from them is alive.
        m_connman.reset();
        m_peerman.reset();
        m_chainman.reset();
        m_env.params.SetMinimumChainWork(min_work);
        m_env.params.SetVersionReservedUnlockHeight(1000);
        // The index entries below carry no transactions, which the index's self-check would refuse.
        m_env.params.SetConsistencyChecksDefault(false);
        m_chainman = m_env.Make();
        {
            LOCK(::cs_main);
            Chainstate& chainstate{m_chainman->InitializeChainstate(m_pool.get())};
            TestChainstateOpenCoins(chainstate, /*in_memory=*/true, /*cache_bytes=*/1 << 20);
            m_blocks.clear();
            m_tip = m_chainman->m_blockman.AddToBlockIndex(m_env.params.GenesisBlock(), m_chainman->m_best_header);
            // Marks the entry as fully validated without validating anything; together with
            // BLOCK_HAVE_DATA below, the blocks look downloaded and checked although only their
            // headers exist.
            m_tip->RaiseValidity(BLOCK_VALID_SCRIPTS);
            m_blocks.push_back(m_tip);
            for (int h = 1; h <= PEERMAN_HDR_TIP_HEIGHT; ++h) {
                CBlockHeader header{Header(m_tip, 1)};
                // Times are counted back from the tip in ten-minute steps. With the default age of
                // 600, block 10 lies at PEERMAN_T0 - 600, block 9 at - 1200 and block 1 at - 6000.
                // They depend on the constant and not on the clock, so each Rebuild with the same
                // age yields the same blocks.
                header.nTime = static_cast<uint32_t>(PEERMAN_T0 - tip_age - 600 * (PEERMAN_HDR_TIP_HEIGHT - h));
                // Grinding must follow the last change to the header, since any changed field
                // gives a new hash and would invalidate the nonce found before.
                EXPECT_TRUE(GrindHeaderNonce(header, Consensus()));
                m_tip = m_chainman->m_blockman.AddToBlockIndex(header, m_chainman->m_best_header);
                m_tip->RaiseValidity(BLOCK_VALID_SCRIPTS);
                m_tip->nStatus |= BLOCK_HAVE_DATA;
                m_blocks.push_back(m_tip);
            }
            // The coin database and the active chain have to name the same tip; this line sets the
            // first and RebuildToTip the second.
            chainstate.CoinsTip().SetBestBlock(m_tip->GetBlockHash());
            chainstate.m_chain.RebuildToTip(m_tip);
        }
        Make(opts);
    }

    /** A version-2 header of kind 0 after prev, with the bits it must carry, not yet ground. */
    CBlockHeader Header(const CBlockIndex* prev, uint32_t salt) const
    {
        CBlockHeader header{TestChainmanHeader(prev, salt)};
        header.nTime = prev->nTime + 600;
        header.nBits = NextWorkRequired(prev, header, Consensus());
        return header;
    }

    /** n connecting headers after prev with valid proof of work; `mutate` may change header i after
     *  it is ground (later headers follow the changed one). */
    std::vector<CBlockHeader> Chain(const CBlockIndex* prev, int n, uint32_t salt = 7,
                                    const std::function<void(int, CBlockHeader&)>& mutate = {}) const
    {
        // Each header is ground, optionally changed and only then used as the parent of the next.
        // A change to header 1 therefore does not break the link from header 2, and a test sees
        // only the fault it introduced. Different salts give different hashes, so chains of
        // separate cases do not collide.
        std::vector<CBlockHeader> out;
        CBlockHeader next{Header(prev, salt)};
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(GrindHeaderNonce(next, Consensus()));
            if (mutate) mutate(i, next);
            out.push_back(next);
            CBlockHeader after{next};
            after.hashPrevBlock = GetBlockIdentity(next);
            after.nHeight = next.nHeight + 1;
            // Close together: a long message must not run past the two hours a header may lead the clock.
            after.nTime = next.nTime + 1;
            after.nNonce = 0;
            after.fHeaderV2 = true;
            after.nVersion = 0x20000004;
            after.SetWorkKind(0);
            after.nHeaderFlags = 0;
            after.nBits = prev->nBits;
            next = after;
        }
        return out;
    }

    // Builds the payload of a "headers" message: a count, then each header followed by a
    // transaction count of 0, which the format requires because a header is sent as a block
    // without its transactions.
    static DataStream HeadersPayload(const std::vector<CBlockHeader>& headers)
    {
        DataStream s;
        WriteCompactSize(s, headers.size());
        for (const CBlockHeader& header : headers) {
            s << header;
            WriteCompactSize(s, 0);
        }
        return s;
    }

    // Tells whether the header has been accepted into the block index. Tests use it to show that
    // refused or low-work headers leave no trace in memory.
    bool Known(const CBlockHeader& header)
    {
        LOCK(::cs_main);
        return m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(header)) != nullptr;
    }

    PeerManagerTestAccess::HeaderSync Sync(const CNode& node)
    {
        return PeerManagerTestAccess::GetHeaderSync(*m_peerman, node.GetId());
    }

    /** The locator of the last "getheaders" sent to the node. */
    std::vector<uint256> LastLocator(const CNode& node)
    {
        auto msg{LastSent(node, "getheaders")};
        if (!msg) return {};
        DataStream s{msg->data};
        uint32_t version;
        std::vector<uint256> have;
        uint256 stop;
        s >> version >> have >> stop;
        EXPECT_EQ(version, 70016u);
        EXPECT_TRUE(stop.IsNull());
        return have;
    }

    size_t CountSent(const CNode& node, const std::string& type)
    {
        size_t n{0};
        for (const auto& t : SentTypes(node)) n += t == type;
        return n;
    }

    CNode& Connected(ConnectionType type, NetPermissionFlags perms = NetPermissionFlags::None)
    {
        CNode& node{Add(type, "1.2.3.4", perms)};
        Handshake(node);
        return node;
    }
};

// Each case spoils one property of three otherwise valid headers and expects the matching reason.
// Since the first failing check names the reason, the cases also fix the order of the checks, and
// none of the three headers may be stored, not even a valid one before the fault.
TEST_F(PeermanHeadersTest, EachCheckPunishesWithItsReason)
{
    struct Case {
        const char* name;
        std::function<void(int, CBlockHeader&)> mutate;
        std::string reason;
    };
    // Needed when a test changes a header but wants its proof of work to hold. New bits alter both
    // the hash and the target, so without a new nonce the header could fail for the wrong reason.
    const auto regrind{[this](CBlockHeader& h) { EXPECT_TRUE(GrindHeaderNonce(h, Consensus())); }};
    // In the second case the first header does not connect either, yet the version is reported, so
    // versions are checked before the connection to a known block. The "wrong next bits" header
    // has valid work for the bits it claims; only the comparison with the required bits can refuse
    // it.
    const Case cases[]{
        {"version 1 last", [](int i, CBlockHeader& h) { if (i == 2) h.fHeaderV2 = false; }, "bad-header-version"},
        {"version 1 after a gap", [](int i, CBlockHeader& h) {
             if (i == 0) h.hashPrevBlock = uint256::ONE;
             if (i == 2) h.fHeaderV2 = false;
         }, "bad-header-version"},
        {"reserved version bit", [](int i, CBlockHeader& h) { if (i == 1) h.nVersion |= 0x00010000; }, "bad-work-kind"},
        {"forbidden kind field", [](int i, CBlockHeader& h) {
             if (i == 1) {
                 h.SetWorkKind(1);
                 h.nHeaderFlags = 1;
             }
         }, "bad-work-tail"},
        {"bits without scale", [](int i, CBlockHeader& h) { if (i == 1) h.nBits = 0; }, "bad-diffbits"},
        {"wrong next bits", [regrind](int i, CBlockHeader& h) {
             if (i == 1) {
                 h.nBits = 0x1f7fffff;
                 regrind(h);
             }
         }, "bad-diffbits"},
        {"discontinuity", [](int i, CBlockHeader& h) { if (i == 2) h.hashPrevBlock = uint256::ONE; }, "non-continuous headers sequence"},
        {"proof of work", [this](int i, CBlockHeader& h) {
             if (i == 1) {
                 while (CheckProofOfWork(h, Consensus())) ++h.nNonce;
             }
         }, "header with invalid proof of work"},
    };
    for (const Case& c : cases) {
        CNode& node{Connected(ConnectionType::INBOUND)};
        // The salt includes the node id, so each case has headers of its own and a header accepted
        // in one case cannot make Known true in another.
        const std::vector<CBlockHeader> headers{Chain(m_tip, 3, 40 + node.GetId(), c.mutate)};
        LogCapture log;
        Receive(node, "headers", HeadersPayload(headers));
        EXPECT_TRUE(log.Contains(strprintf("Misbehaving: peer=%d: %s", node.GetId(), c.reason))) << c.name << "\n" << log.Text();
        EXPECT_EQ(Stats(node).m_misbehavior_score, 100) << c.name;
        for (const CBlockHeader& h : headers) EXPECT_FALSE(Known(h)) << c.name;
    }

    // The same message unchanged is accepted.
    CNode& good{Connected(ConnectionType::INBOUND)};
    const std::vector<CBlockHeader> headers{Chain(m_tip, 3, 99)};
    Receive(good, "headers", HeadersPayload(headers));
    EXPECT_EQ(Stats(good).m_misbehavior_score, 0);
    for (const CBlockHeader& h : headers) EXPECT_TRUE(Known(h));
    // Accepted headers also raise the best block this peer is known to have, here to height 10 + 3
    // = 13.
    EXPECT_EQ(Sync(good).best_known_block->nHeight, PEERMAN_HDR_TIP_HEIGHT + 3);
}

// A "headers" message may hold up to 2000 entries. A full one suggests that the peer has more and
// triggers the next request, while an empty one means that it has nothing further to offer.
TEST_F(PeermanHeadersTest, MessageSizesAndTheEmptyMessage)
{
    // 2,001 is punished from the count alone: no header follows it in the payload.
    CNode& over{Connected(ConnectionType::INBOUND)};
    DataStream count_only;
    WriteCompactSize(count_only, 2001);
    LogCapture log;
    Receive(over, "headers", std::move(count_only));
    EXPECT_TRUE(log.Contains(strprintf("Misbehaving: peer=%d: headers message size = 2001", over.GetId())));

    // 2,000 are stored and more are asked for from the last one.
    CNode& full{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    ClearSent();
    // With one second between headers, the last lies at PEERMAN_T0 + 1999, well within the two
    // hours a header may be ahead of the clock.
    const std::vector<CBlockHeader> headers{Chain(m_tip, 2000)};
    Receive(full, "headers", HeadersPayload(headers));
    EXPECT_EQ(Stats(full).m_misbehavior_score, 0);
    EXPECT_TRUE(Known(headers.back()));
    const std::vector<uint256> locator{LastLocator(full)};
    ASSERT_FALSE(locator.empty());
    EXPECT_EQ(locator.front(), GetBlockIdentity(headers.back()));
    EXPECT_TRUE(Sync(full).has_getheaders_time);

    // An empty answer clears the outstanding request and does nothing else.
    ClearSent();
    Receive(full, "headers", HeadersPayload({}));
    EXPECT_FALSE(Sync(full).has_getheaders_time);
    EXPECT_TRUE(Sent(full).empty());
    EXPECT_FALSE(full.m_disconnect);
    EXPECT_EQ(Stats(full).m_misbehavior_score, 0);
}

// Headers that do not connect to a known block are not misbehaviour; the node asks for the missing
// part instead. Outbound peers are also disconnected unless they have NoBan, as their slots are
// scarce, while inbound and manual peers stay.
TEST_F(PeermanHeadersTest, UnconnectingHeadersByConnectionType)
{
    struct Case {
        ConnectionType type;
        NetPermissionFlags perms;
        bool disconnected;
    };
    const Case cases[]{
        {ConnectionType::OUTBOUND_FULL_RELAY, NetPermissionFlags::None, true},
        {ConnectionType::BLOCK_RELAY_ONLY, NetPermissionFlags::None, true},
        {ConnectionType::ADDR_FETCH, NetPermissionFlags::None, true},
        {ConnectionType::OUTBOUND_FULL_RELAY, NetPermissionFlags::NoBan, false},
        {ConnectionType::INBOUND, NetPermissionFlags::None, false},
        {ConnectionType::MANUAL, NetPermissionFlags::None, false},
    };
    for (const Case& c : cases) {
        CNode& node{Connected(c.type, c.perms)};
        ClearSent();
        auto headers{Chain(m_tip, 2, 60 + node.GetId(), [](int i, CBlockHeader& h) { if (i == 0) h.hashPrevBlock = uint256::ONE; })};
        Receive(node, "headers", HeadersPayload(headers));
        EXPECT_EQ(node.m_disconnect, c.disconnected) << ConnectionTypeAsString(c.type);
        EXPECT_EQ(Stats(node).m_misbehavior_score, 0);
        EXPECT_EQ(CountSent(node, "getheaders"), 1u);
        EXPECT_EQ(LastLocator(node).front(), m_tip->GetBlockHash());
        EXPECT_FALSE(Known(headers[1]));
    }

    // One "getheaders" per two minutes however many unconnecting messages arrive.
    CNode& inbound{Connected(ConnectionType::INBOUND)};
    ClearSent();
    const auto unconnecting{Chain(m_tip, 1, 77, [](int, CBlockHeader& h) { h.hashPrevBlock = uint256::ONE; })};
    // The request at 0 blocks those at 60 and 120, as two minutes must be exceeded. At 121 the
    // second goes out, and 200 is only 79 seconds after it, which gives two in total.
    for (int64_t offset : {0, 60, 120, 121, 200}) {
        SetMockTime(PEERMAN_T0 + offset);
        Receive(inbound, "headers", HeadersPayload(unconnecting));
    }
    EXPECT_EQ(CountSent(inbound, "getheaders"), 2u);
    EXPECT_FALSE(inbound.m_disconnect);
}

// Headers cost memory, so a chain below the required work is not stored. A full message of 2000
// may be the start of a longer chain and begins a pre-synchronisation that tracks the work without
// storing headers; a short message ends there, so its chain is ignored.
TEST_F(PeermanHeadersTest, LowWorkChainsStayOutOfTheIndex)
{
    // Sets the required work to 2^200, far more than thousands of easy test headers can reach. The
    // ASSERT confirms that our own chain falls short as well.
    Rebuild(arith_uint256{1} << 200);
    ASSERT_GT(m_chainman->MinimumChainWork(), m_tip->nChainWork);

    CNode& full{Connected(ConnectionType::INBOUND)};
    CNode& shortp{Connected(ConnectionType::INBOUND)};
    const std::vector<CBlockHeader> headers{Chain(m_tip, 2000)};
    ClearSent();
    Receive(full, "headers", HeadersPayload(headers));
    EXPECT_FALSE(Known(headers.front()));
    EXPECT_FALSE(Known(headers.back()));
    auto sync{Sync(full)};
    EXPECT_TRUE(sync.low_work_sync);
    EXPECT_TRUE(sync.has_presync_stats);
    EXPECT_EQ(sync.presync_best_peer, full.GetId());
    // The pre-synchronisation asks for the next batch itself.
    EXPECT_EQ(LastLocator(full).front(), GetBlockIdentity(headers.back()));
    bool reported{false};
    // Progress before storage is reported to the user interface with the presync flag. The height
    // expected is that of the last header received, 10 + 2000, although none of these headers is
    // in the index.
    for (const auto& tip : m_env.notifications.HeaderTips()) {
        if (tip.presync && tip.height == PEERMAN_HDR_TIP_HEIGHT + 2000) reported = true;
    }
    EXPECT_TRUE(reported);

    LogCapture log;
    const std::vector<CBlockHeader> few{Chain(m_tip, 5, 8)};
    Receive(shortp, "headers", HeadersPayload(few));
    EXPECT_TRUE(log.Contains(strprintf("Ignoring low-work chain (height=%u) from peer=%d", PEERMAN_HDR_TIP_HEIGHT + 5, shortp.GetId())));
    EXPECT_FALSE(Known(few.front()));
    EXPECT_FALSE(Sync(shortp).low_work_sync);

    // An empty answer ends the pre-synchronisation and its statistics.
    Receive(full, "headers", HeadersPayload({}));
    sync = Sync(full);
    EXPECT_FALSE(sync.low_work_sync);
    EXPECT_FALSE(sync.has_presync_stats);
}

// Up to four outbound peers are shielded from eviction once their headers reach the work of our
// tip, so that some proven peers remain. The second half checks the opposite case, an outbound
// peer whose complete chain has too little work.
TEST_F(PeermanHeadersTest, OutboundPeersProtectedAndInsufficientWork)
{
    // Four outbound peers whose headers reach our tip are protected, the fifth is not.
    std::vector<CNode*> peers;
    for (int i = 0; i < 5; ++i) peers.push_back(&Connected(ConnectionType::OUTBOUND_FULL_RELAY));
    // Builds block 10 again: the same parent, salt, time and search for the nonce give the same
    // hash, which the ASSERT confirms. The header is thus already known, and sending it only
    // proves that the peer has our tip.
    const std::vector<CBlockHeader> tip_header{Chain(m_blocks[PEERMAN_HDR_TIP_HEIGHT - 1], 1, 1)};
    ASSERT_EQ(GetBlockIdentity(tip_header[0]), m_tip->GetBlockHash());
    for (CNode* node : peers) Receive(*node, "headers", HeadersPayload(tip_header));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Sync(*peers[i]).chain_sync_protected, i < 4) << i;
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(*m_peerman).protected_outbound, 4);

    // During initial download an outbound peer whose whole chain lacks the minimum work goes.
    Rebuild(arith_uint256{1} << 200);
    ASSERT_TRUE(m_chainman->IsInitialBlockDownload());
    CNode& outbound{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& inbound{Connected(ConnectionType::INBOUND)};
    LogCapture log;
    Receive(outbound, "headers", HeadersPayload(tip_header));
    Receive(inbound, "headers", HeadersPayload(tip_header));
    EXPECT_TRUE(outbound.m_disconnect);
    EXPECT_TRUE(log.Contains("outbound peer headers chain has insufficient work, "));
    EXPECT_FALSE(inbound.m_disconnect);
}

// When new headers extend our chain, the blocks are requested at once, without waiting for the
// next send step. A peer may have 16 blocks in flight, so of 17 new blocks the oldest 16 are
// requested, as later blocks cannot be connected without them.
TEST_F(PeermanHeadersTest, DirectFetchOldestFirstUpToSixteen)
{
    CNode& node{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    ClearSent();
    // 17 new headers: the walk back reaches our chain, and the oldest 16 fill the peer's slots.
    const std::vector<CBlockHeader> headers{Chain(m_tip, 17)};
    Receive(node, "headers", HeadersPayload(headers));
    auto getdata{LastSent(node, "getdata")};
    ASSERT_TRUE(getdata);
    DataStream s{getdata->data};
    std::vector<CInv> invs;
    s >> invs;
    ASSERT_EQ(invs.size(), 16u);
    for (size_t i = 0; i < invs.size(); ++i) {
        EXPECT_EQ(invs[i].hash, GetBlockIdentity(headers[i])) << i;
        EXPECT_EQ(invs[i].type, uint32_t{INV_WITNESS_BLOCK});
    }
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(*m_peerman).blocks_in_flight, 16u);

    // A branch leaving our chain more than 16 blocks down is not fetched directly.
    CNode& other{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    ClearSent();
    LogCapture log;
    // The branch leaves our chain at height 1 and runs for 40 blocks. The walk back from its last
    // header gives up before reaching a block of our chain, so the headers are kept but no blocks
    // are requested here.
    const std::vector<CBlockHeader> fork{Chain(m_blocks[1], 40, 5)};
    Receive(other, "headers", HeadersPayload(fork));
    EXPECT_TRUE(Known(fork.back()));
    EXPECT_TRUE(log.Contains("Large reorg, won't direct fetch to " + GetBlockIdentity(fork.back()).ToString()));
    EXPECT_FALSE(LastSent(other, "getdata"));
}

// A compact block is rebuilt mostly from transactions already in the pool, which works best for
// the one block right after our tip. It is requested only if the peer supports it and nothing else
// is being downloaded; otherwise whole blocks are requested.
TEST_F(PeermanHeadersTest, DirectFetchOfTheOnlyBlockOnTheWayAsksForItsCompactForm)
{
    CNode& node{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    DataStream sendcmpct;
    // Announces support for compact blocks of version 2 with the flag for unannounced sending off.
    // Without this message the node would have to request the whole block from this peer.
    sendcmpct << uint8_t{0} << uint64_t{2};
    Receive(node, "sendcmpct", std::move(sendcmpct));
    ClearSent();
    const std::vector<CBlockHeader> one{Chain(m_tip, 1)};
    Receive(node, "headers", HeadersPayload(one));
    auto getdata{LastSent(node, "getdata")};
    ASSERT_TRUE(getdata);
    DataStream s{getdata->data};
    std::vector<CInv> invs;
    s >> invs;
    ASSERT_EQ(invs.size(), 1u);
    EXPECT_EQ(invs[0].type, uint32_t{INV_CMPCT_BLOCK});
    EXPECT_EQ(invs[0].hash, GetBlockIdentity(one[0]));

    // A second peer's next block is not the only one on the way: it comes whole.
    CNode& other{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    DataStream other_sendcmpct;
    other_sendcmpct << uint8_t{0} << uint64_t{2};
    Receive(other, "sendcmpct", std::move(other_sendcmpct));
    ClearSent();
    // Uses the same salt as the chain above, so its first header is the block already on its way
    // from the first peer, and the second header is the new one.
    const std::vector<CBlockHeader> next{Chain(m_tip, 2)};
    Receive(other, "headers", HeadersPayload(next));
    getdata = LastSent(other, "getdata");
    ASSERT_TRUE(getdata);
    DataStream t{getdata->data};
    invs.clear();
    t >> invs;
    ASSERT_FALSE(invs.empty());
    for (const CInv& inv : invs) EXPECT_EQ(inv.type, uint32_t{INV_WITNESS_BLOCK});
}

// An announcement of an unknown block leads to a "getheaders", but only one peer is asked for each
// new block hash; otherwise a single block would make the node send the same request to all its
// peers.
TEST_F(PeermanHeadersTest, BlockInvAsksForHeadersOncePerTrigger)
{
    CNode& a{Connected(ConnectionType::INBOUND)};
    CNode& b{Connected(ConnectionType::INBOUND)};
    const auto inv_payload{[](const uint256& hash) {
        DataStream s;
        s << std::vector<CInv>{CInv{INV_BLOCK, hash}};
        return s;
    }};
    ClearSent();
    const uint256 unknown{uint256::ONE};
    Receive(a, "inv", inv_payload(unknown));
    Receive(b, "inv", inv_payload(unknown));
    EXPECT_EQ(CountSent(a, "getheaders"), 1u);
    EXPECT_EQ(CountSent(b, "getheaders"), 0u);
    EXPECT_EQ(LastLocator(a).front(), m_tip->GetBlockHash());

    // A known block asks for nothing but raises what the peer is known to have.
    Receive(b, "inv", inv_payload(m_blocks[4]->GetBlockHash()));
    EXPECT_EQ(CountSent(b, "getheaders"), 0u);
    EXPECT_EQ(Sync(b).best_known_block, m_blocks[4]);

    // A peer whose headers sync runs is asked whenever the two-minute limit allows.
    PeerManagerTestAccess::SetSyncStarted(*m_peerman, b.GetId());
    Receive(b, "inv", inv_payload(unknown));
    EXPECT_EQ(CountSent(b, "getheaders"), 1u);
}

// How many peers are asked for headers at the start depends on the age of the best header. With a
// recent one, asking several peers costs little; with an old one, a long download lies ahead, so
// it is left to a single peer with a deadline.
TEST_F(PeermanHeadersTest, InitialGetheadersCandidatesAndDeadline)
{
    // A recent best header: every block-serving peer is asked.
    CNode& first{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& second{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    ClearSent();
    Send(first);
    Send(second);
    EXPECT_EQ(CountSent(first, "getheaders"), 1u);
    EXPECT_EQ(CountSent(second, "getheaders"), 1u);
    // The request starts from the parent of our best header. A peer with the same tip can then
    // still answer with one header, which shows that it has the chain; starting from the tip
    // itself would bring an empty answer.
    EXPECT_EQ(LastLocator(first).front(), m_tip->pprev->GetBlockHash());
    // Already caught up: the deadline is never checked.
    EXPECT_EQ(Sync(first).headers_deadline, std::chrono::microseconds::max());

    // An old best header: only the first sync candidate is asked.
    Rebuild(arith_uint256{0}, /*tip_age=*/3 * 86400);
    CNode& a{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& b{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    ClearSent();
    Send(a);
    Send(b);
    EXPECT_EQ(CountSent(a, "getheaders"), 1u);
    EXPECT_EQ(CountSent(b, "getheaders"), 0u);
    EXPECT_TRUE(Sync(a).sync_started);
    EXPECT_FALSE(Sync(b).sync_started);
    const auto deadline{Sync(a).headers_deadline};
    // The deadline is 15 minutes plus one millisecond for each header expected since the best one:
    // 3 days are 259,200 seconds, or 432 blocks at 600 seconds each, which adds 432 milliseconds.
    EXPECT_EQ(deadline, std::chrono::seconds{PEERMAN_T0} + 15min + std::chrono::milliseconds{3 * 86400 / 600});
}

// A peer that is too slow with the initial headers must not block the sync. An ordinary peer is
// disconnected; a NoBan peer stays, but loses its role so that another can be chosen.
TEST_F(PeermanHeadersTest, HeadersTimeoutDisconnectsOrDemotesNoban)
{
    for (const bool noban : {false, true}) {
        Rebuild(arith_uint256{0}, /*tip_age=*/3 * 86400);
        // The pass before left the clock beyond its deadline. It is set back before the peers
        // connect, so that their deadlines are counted from PEERMAN_T0 again.
        SetMockTime(PEERMAN_T0);
        CNode& syncing{Connected(ConnectionType::OUTBOUND_FULL_RELAY, noban ? NetPermissionFlags::NoBan : NetPermissionFlags::None)};
        CNode& other{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
        Send(syncing);
        Send(other);
        ASSERT_TRUE(Sync(syncing).sync_started);
        const auto deadline{Sync(syncing).headers_deadline};
        // Casting to whole seconds drops the 432 milliseconds, so the clock stands at PEERMAN_T0 +
        // 900, just before the deadline. One second more, at 901, lies past it.
        SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(deadline));
        Send(syncing);
        EXPECT_FALSE(syncing.m_disconnect);
        LogCapture log;
        SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(deadline) + 1s);
        Send(syncing);
        EXPECT_EQ(syncing.m_disconnect, !noban);
        EXPECT_TRUE(log.Contains(noban ? "Timeout downloading headers from noban peer, not " : "Timeout downloading headers, "));
        EXPECT_EQ(Sync(syncing).sync_started, !noban);
        // The disconnected peer still counts until it is removed, so the total is 1. For the NoBan
        // peer the count returns to 0, which opens the sync to the next candidate.
        EXPECT_EQ(PeerManagerTestAccess::GetCounters(*m_peerman).sync_started, noban ? 0 : 1);
    }
}

// An outbound peer has to show a chain with at least as much work as our tip. It gets 20 minutes,
// then one "getheaders" as a last chance and two more minutes to answer. Inbound peers are exempt,
// even when marked as syncing.
TEST_F(PeermanHeadersTest, ChainSyncVerificationAndDisconnection)
{
    CNode& outbound{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& inbound{Connected(ConnectionType::INBOUND)};
    PeerManagerTestAccess::SetSyncStarted(*m_peerman, inbound.GetId());
    ClearSent();
    Send(outbound);
    Send(inbound);
    auto sync{Sync(outbound)};
    ASSERT_TRUE(sync.sync_started);
    EXPECT_EQ(sync.chain_sync_deadline, std::chrono::seconds{PEERMAN_T0 + 1200});
    EXPECT_EQ(sync.chain_sync_work_header, m_tip);
    EXPECT_EQ(Sync(inbound).chain_sync_deadline, 0s);
    const size_t initial{CountSent(outbound, "getheaders")};

    // Keep pings answered so only the chain check can act.
    const auto at{[&](int64_t offset) {
        SetMockTime(PEERMAN_T0 + offset);
        for (CNode* node : {&outbound, &inbound}) {
            Send(*node);
            if (auto ping{LastSent(*node, "ping")}) Receive(*node, "pong", DataStream{ping->data});
        }
    }};
    at(1200);
    EXPECT_EQ(CountSent(outbound, "getheaders"), initial);
    LogCapture log;
    at(1201);
    EXPECT_EQ(CountSent(outbound, "getheaders"), initial + 1);
    EXPECT_EQ(LastLocator(outbound).front(), m_tip->pprev->GetBlockHash());
    EXPECT_TRUE(Sync(outbound).chain_sync_getheaders_sent);
    // The second deadline starts when the request is sent and not when the first one ended: 1201 +
    // 120 = 1321. It too must be exceeded, so the peer is dropped at 1322.
    EXPECT_EQ(Sync(outbound).chain_sync_deadline, std::chrono::seconds{PEERMAN_T0 + 1201 + 120});
    at(1321);
    EXPECT_FALSE(outbound.m_disconnect);
    at(1322);
    EXPECT_TRUE(outbound.m_disconnect);
    EXPECT_TRUE(log.Contains("Outbound peer has old chain, best known block = <none>, "));
    Send(inbound);
    EXPECT_EQ(Sync(inbound).chain_sync_deadline, 0s);
    EXPECT_FALSE(inbound.m_disconnect);

    // Reaching our tip's work returns the check to idle.
    CNode& caught_up{Connected(ConnectionType::BLOCK_RELAY_ONLY)};
    Send(caught_up);
    ASSERT_TRUE(Sync(caught_up).sync_started);
    EXPECT_NE(Sync(caught_up).chain_sync_deadline, 0s);
    // Sends the header of our own tip, built again from its parent with the salt used by Rebuild.
    // This proves equal work without adding anything to the index.
    Receive(caught_up, "headers", HeadersPayload(Chain(m_blocks[PEERMAN_HDR_TIP_HEIGHT - 1], 1, 1)));
    Send(caught_up);
    EXPECT_EQ(Sync(caught_up).chain_sync_deadline, 0s);
    EXPECT_EQ(Sync(caught_up).chain_sync_work_header, nullptr);
}

// The node sometimes opens one block-relay-only connection more than its two slots allow and then
// closes one of the two youngest. The youngest goes unless it delivered a block more recently than
// the second youngest, so useful new peers can replace older ones.
TEST_F(PeermanHeadersTest, ExtraBlockRelayPeerChoice)
{
    struct Case {
        int64_t block_time_7;
        int64_t block_time_9;
        NodeId evicted;
    };
    // Peer 9 is the youngest; it is spared only when its last block came later than peer 7's.
    const Case cases[]{{100, 50, 9}, {50, 100, 7}, {100, 100, 9}};
    for (const Case& c : cases) {
        Make({});
        // Ids must match positions in `nodes`, because the check below uses the id as an index. A
        // higher id also means a younger peer.
        m_next_id = 0;
        std::vector<CNode*> nodes;
        for (int i = 0; i < 10; ++i) {
            const ConnectionType type{(i == 3 || i == 7 || i == 9) ? ConnectionType::BLOCK_RELAY_ONLY : ConnectionType::INBOUND};
            nodes.push_back(&Connected(type));
        }
        nodes[7]->m_last_block_time = std::chrono::seconds{c.block_time_7};
        nodes[9]->m_last_block_time = std::chrono::seconds{c.block_time_9};
        SetMockTime(PEERMAN_T0 + 30);
        m_peerman->CheckForStaleTipAndEvictPeers();
        for (NodeId id : {3, 7, 9}) EXPECT_EQ(nodes[id]->m_disconnect, id == c.evicted) << id;
        SetMockTime(PEERMAN_T0);
    }

    // Exactly 30 seconds is old enough for a block-relay-only peer, but a full-relay one needs more.
    Make({});
    std::vector<CNode*> full;
    // Nine full-relay peers are one more than the eight slots, so exactly one has to go.
    for (int i = 0; i < 9; ++i) full.push_back(&Connected(ConnectionType::OUTBOUND_FULL_RELAY));
    SetMockTime(PEERMAN_T0 + 30);
    m_peerman->CheckForStaleTipAndEvictPeers();
    for (CNode* node : full) EXPECT_FALSE(node->m_disconnect);
    SetMockTime(PEERMAN_T0 + 31);
    m_peerman->CheckForStaleTipAndEvictPeers();
    // All announce at time 0: the youngest goes.
    for (size_t i = 0; i < full.size(); ++i) EXPECT_EQ(full[i]->m_disconnect, i + 1 == full.size()) << i;
}

// If the tip has not moved for too long, our peers may be withholding blocks, so the node allows
// one extra outbound connection. A block in flight is a sign of progress and suppresses this.
TEST_F(PeermanHeadersTest, StaleTipAndExtraBlockRelayStart)
{
    for (const bool in_flight : {false, true}) {
        Make({});
        CNode& node{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
        if (in_flight) {
            LOCK(::cs_main);
            ASSERT_TRUE(PeerManagerTestAccess::AddBlockInFlight(*m_peerman, node.GetId(), m_tip));
        }
        LogCapture log;
        SetMockTime(PEERMAN_T0);
        // This first check starts the measurement at PEERMAN_T0 and finds nothing stale. The
        // second, 1801 seconds later, exceeds three spacings of 600 seconds, and that is the age
        // the log line has to report.
        m_peerman->CheckForStaleTipAndEvictPeers();
        EXPECT_FALSE(m_connman->GetTryNewOutboundPeer());
        // Three spacings (3 x 600 s) without a block, checked at the next ten-minute mark.
        SetMockTime(PEERMAN_T0 + 1801);
        m_peerman->CheckForStaleTipAndEvictPeers();
        EXPECT_EQ(m_connman->GetTryNewOutboundPeer(), !in_flight);
        EXPECT_EQ(log.Contains("Potential stale tip detected, will try using extra outbound peer (last tip update: 1801 seconds ago)"),
                  !in_flight);
        // Extra block-relay-only peers are enabled once, the tip being recent enough.
        size_t enabled{0};
        // Counts matching lines over both checks: a result of 1 shows that the feature starts once
        // and is not announced again at the second check.
        for (const std::string& line : log.lines) enabled += line.find("enabling extra block-relay-only peers") != std::string::npos;
        EXPECT_EQ(enabled, 1u);
        SetMockTime(PEERMAN_T0);
    }
}

} // namespace
