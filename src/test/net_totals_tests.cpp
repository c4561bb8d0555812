// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Byte totals with the upload target, and the message capture files.

#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <crypto/common.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks byte accounting against an upload target and the files that message capture writes, both
// driven by mock time so cycle boundaries and record timestamps are exact. The fixture points the
// data directory at a temporary folder, and the tests build a connection manager on its shared
// address tables and event sink. Accounting tests feed byte counts in directly and read back what
// is left, while capture tests compare files with records assembled independently in the fixture.
// Settings, path cache, mock clock and the static capture hook are process-wide, so teardown puts
// them back after each test.
class NetTotalsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    TempDir m_dir{"tw_nettotals"};
    const SelectedChain m_chain{ChainType::REGTEST};
    ForcedSettings m_settings;
    // Must stay declared above m_addrman, whose constructor takes it; members are initialised in
    // declaration order.
    NetGroupManager m_netgroup{{}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    TestNetEvents m_events;
    // Taken at construction, before a test body can replace the static hook.
    CConnman::CaptureMessageFn m_saved_capture{CConnman::CaptureMessage};

    void SetUp() override
    {
        m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
        // The cached path has to go after -datadir is forced and before NetDir() is called,
        // otherwise a directory resolved earlier could still be returned.
        g_args_manager.ResetPathCache();
        fs::create_directories(NetDir());
    }

    void TearDown() override
    {
        // A test may install a lambda that captures its own locals by reference; leaving it in
        // place would let later captures reach destroyed objects.
        CConnman::CaptureMessage = m_saved_capture;
        m_settings.Clear();
        g_args_manager.ResetPathCache();
        SetMockTime(0);
    }

    fs::path NetDir() const { return g_args_manager.DataDirPath(/*net_specific=*/true); }

    std::unique_ptr<CConnman> MakeConnman(uint64_t upload_target, bool capture = false)
    {
        auto connman{std::make_unique<CConnman>(0x1337, 0x1338, m_addrman, m_netgroup, Params())};
        CConnman::Options opts;
        // A raw pointer to a fixture member: the returned manager must be destroyed before the
        // fixture, which holds when the test body keeps it in a local.
        opts.m_msgproc = &m_events;
        opts.m_max_outbound_limit = upload_target;
        opts.m_send_buffer_max_size = 1'000'000;
        opts.m_capture_messages = capture;
        connman->Init(opts);
        return connman;
    }

    static std::vector<uint8_t> ReadFile(const fs::path& path)
    {
        std::ifstream f{path, std::ios::binary};
        // Stream buffer iterators copy raw bytes without skipping whitespace. A file that cannot
        // be opened yields an empty vector, so a comparison with an expected record fails instead
        // of throwing.
        return {std::istreambuf_iterator<char>{f}, std::istreambuf_iterator<char>{}};
    }

    /** The record the capture format prescribes. */
    static std::vector<uint8_t> Record(int64_t time_us, const std::string& type, const std::vector<uint8_t>& payload)
    {
        // The header is 8 bytes of time, 12 of type and 4 of payload length, both integers
        // little-endian. The vector starts zeroed, which supplies the padding after a short type;
        // a type may have at most 12 characters or it would run into the length field.
        std::vector<uint8_t> rec(24);
        WriteLE64(rec.data(), static_cast<uint64_t>(time_us));
        std::copy(type.begin(), type.end(), rec.begin() + 8);
        WriteLE32(rec.data() + 20, static_cast<uint32_t>(payload.size()));
        rec.insert(rec.end(), payload.begin(), payload.end());
        return rec;
    }

    static CAddress Addr(const std::string& ip, uint16_t port) { return CAddress{LookupNumeric(ip, port), NODE_NETWORK}; }
};

TEST_F(NetTotalsTest, WithoutATargetNothingIsReached)
{
    auto connman{MakeConnman(0)};
    SetMockTime(1'000'000);
    connman->RecordBytesSent(5'000);
    connman->RecordBytesRecv(7);
    connman->RecordBytesRecv(8);
    EXPECT_EQ(connman->GetTotalBytesSent(), 5'000u);
    EXPECT_EQ(connman->GetTotalBytesRecv(), 15u);
    EXPECT_EQ(connman->GetMaxOutboundTarget(), 0u);
    EXPECT_FALSE(connman->OutboundTargetReached(false));
    EXPECT_FALSE(connman->OutboundTargetReached(true));
    // Zero left does not mean the target is reached here: with a target of 0 there is no limit,
    // and both checks above stay false.
    EXPECT_EQ(connman->GetOutboundTargetBytesLeft(), 0u);
    EXPECT_EQ(connman->GetMaxOutboundTimeLeftInCycle(), std::chrono::seconds{0});
    EXPECT_EQ(CConnman::GetMaxOutboundTimeframe(), std::chrono::seconds{86'400});
}

TEST_F(NetTotalsTest, CyclesOpenOnlyWithASendAfterTheLastOneEnded)
{
    constexpr int64_t T0{1'000'000};
    auto connman{MakeConnman(1'000)};
    SetMockTime(T0);
    // Before the first send no cycle is running, so the full length is reported.
    EXPECT_EQ(connman->GetMaxOutboundTimeLeftInCycle(), std::chrono::seconds{86'400});
    EXPECT_EQ(connman->GetOutboundTargetBytesLeft(), 1'000u);

    connman->RecordBytesSent(300);
    SetMockTime(T0 + 100);
    EXPECT_EQ(connman->GetMaxOutboundTimeLeftInCycle(), std::chrono::seconds{86'300});
    EXPECT_EQ(connman->GetOutboundTargetBytesLeft(), 700u);

    // Exactly one cycle later the cycle still runs; a second later the next send opens a new one.
    SetMockTime(T0 + 86'400);
    connman->RecordBytesSent(100);
    EXPECT_EQ(connman->GetOutboundTargetBytesLeft(), 600u);
    EXPECT_EQ(connman->GetMaxOutboundTimeLeftInCycle(), std::chrono::seconds{0});
    // Passing the end is not enough to reset anything: until a send arrives, the old cycle's 600
    // bytes left and zero time remain visible.
    SetMockTime(T0 + 86'401);
    EXPECT_EQ(connman->GetMaxOutboundTimeLeftInCycle(), std::chrono::seconds{0});
    EXPECT_EQ(connman->GetOutboundTargetBytesLeft(), 600u);
    connman->RecordBytesSent(50);
    // The 50 bytes count towards the new cycle, 1,000 - 50 = 950, while the overall total keeps
    // growing: 300 + 100 + 50 = 450.
    EXPECT_EQ(connman->GetOutboundTargetBytesLeft(), 950u);
    EXPECT_EQ(connman->GetMaxOutboundTimeLeftInCycle(), std::chrono::seconds{86'400});
    EXPECT_EQ(connman->GetTotalBytesSent(), 450u);

    connman->RecordBytesSent(950);
    EXPECT_EQ(connman->GetOutboundTargetBytesLeft(), 0u);
    EXPECT_TRUE(connman->OutboundTargetReached(false));
    // One byte over the target must clamp to zero; an unsigned subtraction would wrap to a huge
    // allowance.
    connman->RecordBytesSent(1);
    EXPECT_EQ(connman->GetOutboundTargetBytesLeft(), 0u);
}

TEST_F(NetTotalsTest, HistoricalServingKeepsAReserveForNewBlocks)
{
    constexpr int64_t T0{1'000'000};
    // The reserve figures below are worked out from this spacing, so a different value stops the
    // test here.
    ASSERT_EQ(Params().GetConsensus().nTargetSpacing, 720);
    // 100 MB with the default unit: 104,857,600 bytes.
    auto connman{MakeConnman(104'857'600)};
    SetMockTime(T0);
    connman->RecordBytesSent(1);
    SetMockTime(T0 + 86'400 - 3'600);
    ASSERT_EQ(connman->GetMaxOutboundTimeLeftInCycle(), std::chrono::seconds{3'600});
    // 3,600 s left: 5 block intervals of 2,400,000 bytes each are kept back.
    connman->RecordBytesSent(92'857'600 - 2);
    EXPECT_FALSE(connman->OutboundTargetReached(true));
    connman->RecordBytesSent(1);
    EXPECT_TRUE(connman->OutboundTargetReached(true));
    EXPECT_FALSE(connman->OutboundTargetReached(false));
    EXPECT_EQ(connman->GetOutboundTargetBytesLeft(), 12'000'000u);

    // A target below the reserve stops historical serving for the whole cycle, before any send too:
    // the reserve falls below 2,000,000 only in the last 720 seconds.
    auto small{MakeConnman(2'000'000)};
    EXPECT_TRUE(small->OutboundTargetReached(true));
    EXPECT_FALSE(small->OutboundTargetReached(false));
    small->RecordBytesSent(1);
    // The small manager's cycle began with its send at T0 + 82,800, so 720 seconds remain: one
    // whole interval, reserving 2,400,000 against 1,999,999 left. At 719 seconds the division by
    // 720 gives zero intervals and the reserve vanishes.
    SetMockTime(T0 + 86'400 - 3'600 + 86'400 - 720);
    EXPECT_TRUE(small->OutboundTargetReached(true));
    SetMockTime(T0 + 86'400 - 3'600 + 86'400 - 719);
    EXPECT_FALSE(small->OutboundTargetReached(true));
}

TEST_F(NetTotalsTest, CaptureRecordsByteForByte)
{
    SetMockTime(1'700'000'000);
    const int64_t now_us{1'700'000'000'000'000};
    const std::vector<uint8_t> nonce{1, 2, 3, 4, 5, 6, 7, 8};
    AppendMessageCapture(Addr("192.0.2.1", 53333), "ping", nonce, /*is_incoming=*/false);
    AppendMessageCapture(Addr("192.0.2.1", 53333), "verack", {}, /*is_incoming=*/true);
    // This type is exactly 12 characters, filling its field with no terminating zero.
    AppendMessageCapture(Addr("192.0.2.1", 53333), "getcfcheckpt", nonce, /*is_incoming=*/true);
    AppendMessageCapture(Addr("2001:db8::1", 53333), "pong", nonce, /*is_incoming=*/true);

    const fs::path v4{NetDir() / "message_capture" / "192.0.2.1_53333"};
    const std::vector<uint8_t> sent{ReadFile(v4 / "msgs_sent.dat")};
    // 24 header bytes plus 8 of payload; stopping on a mismatch also keeps the iterator range
    // below within bounds.
    ASSERT_EQ(sent.size(), 32u);
    EXPECT_EQ(sent, Record(now_us, "ping", nonce));
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 8, sent.begin() + 20),
              (std::vector<uint8_t>{'p', 'i', 'n', 'g', 0, 0, 0, 0, 0, 0, 0, 0}));

    // An empty payload still produces a full header, and the next incoming message follows it
    // directly, giving 24 + 32 = 56 bytes in call order.
    std::vector<uint8_t> recv_expected{Record(now_us, "verack", {})};
    ASSERT_EQ(recv_expected.size(), 24u);
    const std::vector<uint8_t> twelve{Record(now_us, "getcfcheckpt", nonce)};
    recv_expected.insert(recv_expected.end(), twelve.begin(), twelve.end());
    EXPECT_EQ(ReadFile(v4 / "msgs_recv.dat"), recv_expected);

    // Colons in the address and before the port become underscores in the directory name, while
    // the brackets stay.
    const fs::path v6{NetDir() / "message_capture" / "[2001_db8__1]_53333"};
    EXPECT_EQ(ReadFile(v6 / "msgs_recv.dat"), Record(now_us, "pong", nonce));
    EXPECT_FALSE(fs::exists(v6 / "msgs_sent.dat"));
}

TEST_F(NetTotalsTest, PushedMessagesAreCapturedAndAppendedAcrossRestarts)
{
    const std::vector<uint8_t> nonce{8, 7, 6, 5, 4, 3, 2, 1};
    const fs::path file{NetDir() / "message_capture" / "192.0.2.1_53333" / "msgs_sent.dat"};
    std::vector<uint8_t> expected;
    // Each pass destroys its manager at the end, so the second one meets an existing file and must
    // append: 32 bytes after the first pass, 64 after the second.
    for (int64_t start : {1'600'000'000, 1'600'000'100}) {
        SetMockTime(start);
        auto connman{MakeConnman(0, /*capture=*/true)};
        CNode* node{new CNode(1, nullptr, Addr("192.0.2.1", 53333), 0, 0, CService{}, "", ConnectionType::INBOUND,
                              /*inbound_onion=*/false, 0)};
        ConnmanTestAccess::AddNode(*connman, *node);
        CSerializedNetMsg msg;
        msg.m_type = "ping";
        msg.data = nonce;
        connman->PushMessage(node, std::move(msg));
        const std::vector<uint8_t> rec{Record(start * 1'000'000, "ping", nonce)};
        expected.insert(expected.end(), rec.begin(), rec.end());
        EXPECT_EQ(ReadFile(file), expected);
    }

    // Without the option nothing is written.
    auto quiet{MakeConnman(0)};
    CNode* node{new CNode(2, nullptr, Addr("192.0.2.1", 53333), 0, 0, CService{}, "", ConnectionType::INBOUND,
                          /*inbound_onion=*/false, 0)};
    ConnmanTestAccess::AddNode(*quiet, *node);
    CSerializedNetMsg msg;
    msg.m_type = "ping";
    msg.data = nonce;
    quiet->PushMessage(node, std::move(msg));
    EXPECT_EQ(ReadFile(file), expected);
}

TEST_F(NetTotalsTest, FailedCaptureIsLoggedAndTheMessageStillQueued)
{
    // A file where the capture directory should be: nothing can be written below it.
    std::ofstream{NetDir() / "message_capture"} << "x";
    // Called directly, the capture function lets the error out; the pushes below show that
    // PushMessage catches and logs it.
    EXPECT_THROW(AppendMessageCapture(Addr("192.0.2.1", 53333), "ping", {}, false), std::exception);

    auto connman{MakeConnman(0, /*capture=*/true)};
    CNode* node{new CNode(1, nullptr, Addr("192.0.2.1", 53333), 0, 0, CService{}, "", ConnectionType::INBOUND,
                          /*inbound_onion=*/false, 0)};
    ConnmanTestAccess::AddNode(*connman, *node);
    {
        LogCapture capture;
        CSerializedNetMsg msg;
        msg.m_type = "ping";
        msg.data.resize(8);
        connman->PushMessage(node, std::move(msg));
        EXPECT_TRUE(capture.Contains("message capture failed: "));
    }
    // The queue holds the ping although its capture failed, so capture errors do not cost a
    // message.
    EXPECT_EQ(ConnmanTestAccess::SendQueueSize(*node), 1u);

    // A replacement receives every capture, and its failure is handled the same way.
    std::vector<std::string> seen;
    // The hook is static, so replacing it affects the manager already built above.
    CConnman::CaptureMessage = [&](const CAddress& addr, const std::string& type, std::span<const unsigned char> data,
                                   bool incoming) {
        // The call is noted before the throw, so the list proves the hook ran once, with 8 payload
        // bytes and the incoming flag 0 for a sent message.
        seen.push_back(strprintf("%s %s %u %d", addr.ToStringWithPort(), type, data.size(), incoming));
        throw std::ios_base::failure("disk gone");
    };
    {
        LogCapture capture;
        CSerializedNetMsg msg;
        msg.m_type = "pong";
        msg.data.resize(8);
        connman->PushMessage(node, std::move(msg));
        EXPECT_TRUE(capture.Contains("message capture failed: disk gone"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"192.0.2.1:53333 pong 8 0"}));
    EXPECT_EQ(ConnmanTestAccess::SendQueueSize(*node), 2u);
}

} // namespace
