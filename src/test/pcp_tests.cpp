// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <common/pcp.h>

#include <crypto/common.h>
#include <logging.h>
#include <netaddress.h>
#include <netbase.h>
#include <test/util/fake_gateway.h>
#include <test/util/logcapture.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using PcpBytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

using PcpFakeGateway = FakePcpGateway;

// Twelve different byte values, so a nonce that is shifted, cut or reordered on its way into bytes
// 24 to 35 of the request no longer compares equal.
const PCPMappingNonce PCP_TEST_NONCE{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

CNetAddr PcpAddr(const std::string& text)
{
    // With lookup off the text must be a numeric address, so no test depends on DNS. A bad literal
    // records a non-fatal failure and yields a default address, which lets the caller go on to its
    // own checks.
    auto addr = LookupHost(text, /*allow_lookup=*/false);
    EXPECT_TRUE(addr.has_value()) << text;
    return addr.value_or(CNetAddr{});
}

/** A PCP MAP reply to request with the given result, lifetime and external endpoint (16 bytes). */
PcpBytes PcpReply(const PcpBytes& request, uint8_t result, uint32_t lifetime, uint16_t ext_port, const PcpBytes& ext_addr16)
{
    // The 60 bytes are a 24-byte header followed by a 36-byte MAP part. Fields not written below,
    // such as the epoch and the reserved bytes, stay zero.
    PcpBytes reply(60, 0);
    reply[0] = 2;
    // The top bit marks a response; the low bits repeat opcode 1, MAP.
    reply[1] = 0x81;
    reply[3] = result;
    WriteBE32(reply.data() + 4, lifetime);
    // The client matches a reply to its request by nonce, protocol and internal port, so these
    // three are echoed. The request must therefore reach at least byte 41, which a 60-byte MAP
    // request does.
    std::copy(request.begin() + 24, request.begin() + 36, reply.begin() + 24); // nonce
    reply[36] = request[36];
    // The port is copied as two raw bytes because it is already in network order; ext_port is a
    // host integer and goes through WriteBE16 instead.
    std::copy(request.begin() + 40, request.begin() + 42, reply.begin() + 40); // internal port
    WriteBE16(reply.data() + 42, ext_port);
    // ext_addr16 must hold exactly 16 bytes: 44 + 16 = 60 ends at the last byte of the reply, and
    // a longer vector would be written past its end.
    std::copy(ext_addr16.begin(), ext_addr16.end(), reply.begin() + 44);
    return reply;
}

// The IPv4-mapped IPv6 form: ten zero bytes, two 0xff bytes, then the four octets.
PcpBytes PcpMapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}; }

/** Captures log lines with the "net" category on; restores the category afterwards. */
struct PcpLog {
    // Members are constructed before the constructor body runs and destroyed after the destructor
    // body, so the capture is in place for the whole time the category is on.
    LogCapture log;
    PcpLog() { GetLogger().EnableCategory(VLog::NET); }
    ~PcpLog() { GetLogger().DisableCategory(VLog::NET); }
    size_t Count(const std::string& text) const
    {
        size_t n = 0;
        const std::string all = log.Text();
        // The search resumes one character after the last match, so overlapping matches count too:
        // "aa" is found twice in "aaa". The captured text is read once, before the loop, so lines
        // logged meanwhile are not counted.
        for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
        return n;
    }
};

/** Restores the process-wide flags after a test. */
struct PcpFlagsGuard {
    // All three flags are set to false, whatever they held when the guard was made.
    ~PcpFlagsGuard() { g_portmap_user_requested = g_pcp_refused_before = g_natpmp_refused_before = false; }
};

} // namespace

// The two protocols number their results differently: NO_RESOURCES is 4 in NAT-PMP but 8 in PCP.
// Codes 9 and 14 have no name in their tables and must still print with their number.
TEST(PcpTest, ResultTextsAndFormat)
{
    EXPECT_EQ(NATPMPResultText(9), "(unknown) (code 9)");
    EXPECT_EQ(NATPMPResultText(4), "NO_RESOURCES (code 4)");
    EXPECT_EQ(NATPMPResultText(3), "NETWORK_FAILURE (code 3)");
    EXPECT_EQ(PCPResultText(8), "NO_RESOURCES (code 8)");
    EXPECT_EQ(PCPResultText(13), "EXCESSIVE_REMOTE_PEER (code 13)");
    EXPECT_EQ(PCPResultText(14), "(unknown) (code 14)");

    // The constructor takes the internal endpoint before the external one, while Format prints the
    // external one first. The differing addresses make a swap visible.
    const MappingResult pcp(2, CService(PcpAddr("192.168.1.2"), 8333), CService(PcpAddr("203.0.113.5"), 8333), 2400);
    EXPECT_EQ(pcp.Format(), "pcp:203.0.113.5:8333 -> 192.168.1.2:8333 (for 2400s)");
    // Version 0 selects the "natpmp" label. The ports 1 and 2 differ for the same reason as the
    // addresses, and the IPv6 address must appear in brackets so its colons stay apart from the
    // port.
    const MappingResult natpmp(0, CService(PcpAddr("10.0.0.2"), 1), CService(PcpAddr("2001:db8::1"), 2), 0);
    EXPECT_EQ(natpmp.Format(), "natpmp:[2001:db8::1]:2 -> 10.0.0.2:1 (for 0s)");
}

TEST(PcpTest, MapRequestBytesAndGrantedMapping)
{
    PcpLog log;
    // The handler receives the request bytes and returns the datagrams to send back. The granted
    // lifetime 2400 and port 18444 differ from the requested 3600 and 8333, so the mapping can
    // match only if it is filled from the reply.
    PcpFakeGateway gateway{"127.0.84.1", [](const PcpBytes& req, size_t) {
        return std::vector<PcpBytes>{PcpReply(req, 0, 2400, 18444, PcpMapped(203, 0, 113, 5))};
    }};
    CThreadInterrupt interrupt;
    const auto res = PCPRequestPortMap(PCP_TEST_NONCE, PcpAddr("127.0.84.1"), PcpAddr("0.0.0.0"), 8333, 3600, interrupt, 3, 1000ms);
    ASSERT_TRUE(std::holds_alternative<MappingResult>(res));
    const auto& mapping = std::get<MappingResult>(res);
    EXPECT_EQ(mapping.protocol_version, 2);
    EXPECT_EQ(mapping.external_endpoint.ToStringWithPort(), "203.0.113.5:18444");
    EXPECT_TRUE(mapping.external_endpoint.IsIPv4());
    EXPECT_EQ(mapping.internal_endpoint.ToStringWithPort(), "127.0.0.1:8333");
    EXPECT_EQ(mapping.lifetime_seconds, 2400u);

    const auto requests = gateway.Requests();
    // The first reply is accepted, so two of the three tries stay unused. The size is asserted
    // fatally because requests[0] is read below.
    ASSERT_EQ(requests.size(), 1u);
    // The parts add up to 8 + 16 + 12 + 8 + 16 = 60 bytes. Numbers are big-endian: 3600 is 0x0e10
    // and 8333 is 0x208d.
    const PcpBytes expected{
        2, 1, 0, 0, 0, 0, 0x0e, 0x10,                                // version, MAP, reserved, lifetime 3600
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1,      // client address
        1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,                       // nonce
        6, 0, 0, 0, 0x20, 0x8d, 0x20, 0x8d,                          // TCP, reserved, internal and suggested port
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0,        // suggested external address
    };
    EXPECT_EQ(requests[0], expected);
    EXPECT_TRUE(log.log.Contains("pcp: Requesting port mapping for addr 0.0.0.0 port 8333 from gateway 127.0.84.1\n"));
    EXPECT_TRUE(log.log.Contains("pcp: Internal address after connect: 127.0.0.1\n"));
}

// The assigned external address is IPv4 only behind the IPv4-mapped prefix.
TEST(PcpTest, ExternalAddressForms)
{
    struct Case {
        PcpBytes addr16;
        std::string expected;
        bool ipv4;
    };
    // The second address differs from the mapped form in one prefix byte, 0xfe for 0xff, and must
    // be read as plain IPv6: 203, 0, 113, 5 then prints as cb00:7105.
    const Case cases[] = {
        {PcpMapped(203, 0, 113, 5), "203.0.113.5:9", true},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 203, 0, 113, 5}, "[::fffe:cb00:7105]:9", false},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, "[2001:db8::7]:9", false},
    };
    for (const auto& c : cases) {
        // The gateway lives for one iteration, so it is gone before the next one takes the same
        // address. The handler refers to the loop's current case, which outlives it.
        PcpFakeGateway gateway{"127.0.84.2", [&](const PcpBytes& req, size_t) {
            return std::vector<PcpBytes>{PcpReply(req, 0, 60, 9, c.addr16)};
        }};
        CThreadInterrupt interrupt;
        const auto res = PCPRequestPortMap(PCP_TEST_NONCE, PcpAddr("127.0.84.2"), PcpAddr("0.0.0.0"), 9, 60, interrupt, 1, 1000ms);
        ASSERT_TRUE(std::holds_alternative<MappingResult>(res)) << c.expected;
        EXPECT_EQ(std::get<MappingResult>(res).external_endpoint.ToStringWithPort(), c.expected);
        EXPECT_EQ(std::get<MappingResult>(res).external_endpoint.IsIPv4(), c.ipv4);
    }
}

TEST(PcpTest, NatPmpOnlyGatewayAndShortReplies)
{
    {
        // Eight bytes are too few for a MAP reply, yet version 0 with result 1 is how a NAT-PMP
        // gateway turns down an unknown version. The client must recognise this before it applies
        // the size check, so that a caller can fall back to NAT-PMP.
        PcpFakeGateway gateway{"127.0.84.3", [](const PcpBytes&, size_t) {
            return std::vector<PcpBytes>{{0, 0x80, 0, 1, 0, 0, 0, 0}};
        }};
        CThreadInterrupt interrupt;
        const auto res = PCPRequestPortMap(PCP_TEST_NONCE, PcpAddr("127.0.84.3"), PcpAddr("0.0.0.0"), 1, 60, interrupt, 1, 1000ms);
        ASSERT_TRUE(std::holds_alternative<MappingError>(res));
        EXPECT_EQ(std::get<MappingError>(res), MappingError::UnsupportedVersion);
    }
    {
        PcpLog log;
        // The same reply with result 2 instead of 1 is merely short. It is skipped, the try runs
        // into its timeout, and the error becomes Network rather than UnsupportedVersion.
        PcpFakeGateway gateway{"127.0.84.3", [](const PcpBytes&, size_t) {
            return std::vector<PcpBytes>{{0, 0x80, 0, 2, 0, 0, 0, 0}};
        }};
        CThreadInterrupt interrupt;
        // The whole timeout is waited out here, hence 300 ms instead of a second.
        const auto res = PCPRequestPortMap(PCP_TEST_NONCE, PcpAddr("127.0.84.3"), PcpAddr("0.0.0.0"), 1, 60, interrupt, 1, 300ms);
        ASSERT_TRUE(std::holds_alternative<MappingError>(res));
        EXPECT_EQ(std::get<MappingError>(res), MappingError::Network);
        EXPECT_EQ(log.Count("pcp: Response too small\n"), 1u);
        EXPECT_TRUE(log.log.Contains("pcp: Received response of 8 bytes: 0080000200000000\n"));
        EXPECT_TRUE(log.log.Contains("pcp: Giving up after 1 tries\n"));
    }
}

// Forged or stray datagrams are skipped one by one; the right reply later in the same try is taken.
TEST(PcpTest, BadRepliesAreSkipped)
{
    PcpLog log;
    // Each bad datagram is a valid reply with one field altered, so it can be refused for that
    // field alone.
    PcpFakeGateway gateway{"127.0.84.4", [](const PcpBytes& req, size_t) {
        PcpBytes wrong_nonce = PcpReply(req, 0, 60, 7, PcpMapped(1, 2, 3, 4));
        // Byte 30 lies inside the nonce, which spans bytes 24 to 35.
        wrong_nonce[30] ^= 1;
        PcpBytes wrong_command = PcpReply(req, 0, 60, 7, PcpMapped(1, 2, 3, 4));
        wrong_command[1] = 0x82;
        PcpBytes wrong_port = PcpReply(req, 0, 60, 7, PcpMapped(1, 2, 3, 4));
        // Byte 41 is the low byte of the echoed internal port.
        wrong_port[41] ^= 1;
        PcpBytes wrong_protocol = PcpReply(req, 0, 60, 7, PcpMapped(1, 2, 3, 4));
        // Protocol 17 is UDP; the request asked for TCP, which is 6.
        wrong_protocol[36] = 17;
        // The good reply comes last and the call has a single try, so giving up or resending at
        // the first bad datagram would fail the test.
        return std::vector<PcpBytes>{wrong_nonce, wrong_command, wrong_port, wrong_protocol, PcpReply(req, 0, 60, 7, PcpMapped(1, 2, 3, 4))};
    }};
    CThreadInterrupt interrupt;
    const auto res = PCPRequestPortMap(PCP_TEST_NONCE, PcpAddr("127.0.84.4"), PcpAddr("0.0.0.0"), 5, 60, interrupt, 1, 2000ms);
    ASSERT_TRUE(std::holds_alternative<MappingResult>(res));
    EXPECT_EQ(std::get<MappingResult>(res).external_endpoint.ToStringWithPort(), "1.2.3.4:7");
    EXPECT_EQ(log.Count("pcp: Mapping nonce mismatch\n"), 1u);
    EXPECT_EQ(log.Count("pcp: Response to wrong command\n"), 1u);
    // The wrong port and the wrong protocol share one message, hence two.
    EXPECT_EQ(log.Count("pcp: Response protocol or port doesn't match request\n"), 2u);
    EXPECT_EQ(gateway.Requests().size(), 1u);
}

TEST(PcpTest, SilentGatewayIsRetried)
{
    PcpLog log;
    // An empty list means the request is recorded but not answered.
    PcpFakeGateway gateway{"127.0.84.5", [](const PcpBytes&, size_t) { return std::vector<PcpBytes>{}; }};
    CThreadInterrupt interrupt;
    const auto start = std::chrono::steady_clock::now();
    const auto res = PCPRequestPortMap(PCP_TEST_NONCE, PcpAddr("127.0.84.5"), PcpAddr("0.0.0.0"), 1, 60, interrupt, 3, 150ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms); // three tries of 150 ms, less poll rounding
    ASSERT_TRUE(std::holds_alternative<MappingError>(res));
    EXPECT_EQ(std::get<MappingError>(res), MappingError::Network);
    EXPECT_EQ(gateway.Requests().size(), 3u);
    EXPECT_EQ(log.Count("pcp: Timeout\n"), 3u);
    EXPECT_EQ(log.Count("pcp: Retrying (1)\n"), 1u);
    EXPECT_EQ(log.Count("pcp: Retrying (2)\n"), 1u);
    // A retry line precedes the second and third tries, so three tries write two such lines and no
    // third.
    EXPECT_EQ(log.Count("pcp: Retrying (3)\n"), 0u);
    EXPECT_EQ(log.Count("pcp: Giving up after 3 tries\n"), 1u);

    // No tries: nothing is sent and only the last line is written.
    PcpLog none;
    // std::get throws if the call returned a mapping, so a wrong alternative also fails the test.
    EXPECT_EQ(std::get<MappingError>(PCPRequestPortMap(PCP_TEST_NONCE, PcpAddr("127.0.84.5"), PcpAddr("0.0.0.0"), 1, 60, interrupt, 0, 150ms)),
              MappingError::Network);
    // The gateway's record is cumulative; three means that this call added nothing.
    EXPECT_EQ(gateway.Requests().size(), 3u);
    EXPECT_EQ(none.Count("pcp: Giving up after 0 tries\n"), 1u);

    // An interrupt ends the exchange at once, without a line of its own.
    interrupt.Trigger();
    const auto before = std::chrono::steady_clock::now();
    // Three tries of 5000 ms could take 15 seconds. Returning within one second shows that the
    // interrupt, triggered before the call, cuts the wait short.
    EXPECT_EQ(std::get<MappingError>(PCPRequestPortMap(PCP_TEST_NONCE, PcpAddr("127.0.84.5"), PcpAddr("0.0.0.0"), 1, 60, interrupt, 3, 5000ms)),
              MappingError::Network);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
}

// A gateway that keeps refusing is reported once, unless the user asked for mapping; any other
// validated reply re-arms the warning.
TEST(PcpTest, RefusalsWarnOnceUnlessRequested)
{
    PcpFlagsGuard flags;
    // The request call blocks the test thread until a reply arrives, so the handlers run elsewhere
    // while the test changes these values between calls; hence the atomics.
    std::atomic<uint8_t> pcp_result{2};
    PcpFakeGateway pcp{"127.0.84.6", [&](const PcpBytes& req, size_t) {
        return std::vector<PcpBytes>{PcpReply(req, pcp_result, 0, 1, PcpMapped(0, 0, 0, 0))};
    }};
    std::atomic<uint16_t> natpmp_result{2};
    PcpFakeGateway natpmp{"127.0.84.7", [&](const PcpBytes& req, size_t) {
        PcpBytes reply;
        // The request's length tells the two NAT-PMP steps apart: two bytes ask for the external
        // address, the longer one asks for the mapping. The first step succeeds here so that the
        // refusal comes from the second.
        if (req.size() == 2) {
            reply = {0, 0x80, 0, 0, 0, 0, 0, 0, 198, 51, 100, 7};
        } else {
            // Bytes 4 to 7 of the request, internal and suggested port, are echoed. 0x1c20 is a
            // lifetime of 7200. The result goes into bytes 2 and 3 afterwards.
            reply = {0, 0x82, 0, 0, 0, 0, 0, 0, req[4], req[5], req[6], req[7], 0, 0, 0x1c, 0x20};
            WriteBE16(reply.data() + 2, natpmp_result);
        }
        return std::vector<PcpBytes>{reply};
    }};
    CThreadInterrupt interrupt;
    const auto pcp_call = [&] {
        return std::get<MappingError>(PCPRequestPortMap(PCP_TEST_NONCE, PcpAddr("127.0.84.6"), PcpAddr("0.0.0.0"), 1, 60, interrupt, 1, 1000ms));
    };
    const auto natpmp_call = [&] {
        return std::get<MappingError>(NATPMPRequestPortMap(PcpAddr("127.0.84.7"), 1, 60, interrupt, 1, 1000ms));
    };
    for (const bool requested : {false, true}) {
        SCOPED_TRACE(requested);
        g_portmap_user_requested = requested;
        // Both rounds start as if no refusal had been seen, so the flags found set at the end of a
        // round were set in it.
        g_pcp_refused_before = g_natpmp_refused_before = false;
        pcp_result = 2;
        natpmp_result = 2;
        // A new capture for each round starts the counts from zero.
        PcpLog log;
        EXPECT_EQ(pcp_call(), MappingError::Protocol);
        EXPECT_EQ(pcp_call(), MappingError::Protocol);
        EXPECT_EQ(natpmp_call(), MappingError::Protocol);
        EXPECT_EQ(natpmp_call(), MappingError::Protocol);
        const size_t warnings = requested ? 2 : 1;
        EXPECT_EQ(log.Count("[net:warning] pcp: Mapping failed with result NOT_AUTHORIZED (code 2)\n"), warnings);
        // Without the level prefix the text matches at any level: the second refusal is still
        // logged, just not as a warning when mapping was not requested.
        EXPECT_EQ(log.Count("pcp: Mapping failed with result NOT_AUTHORIZED (code 2)\n"), 2u);
        EXPECT_EQ(log.Count("[net:warning] natpmp: Port mapping failed with result NOT_AUTHORIZED (code 2)\n"), warnings);
        EXPECT_EQ(log.Count("natpmp: Port mapping failed with result NOT_AUTHORIZED (code 2)\n"), 2u);
        EXPECT_TRUE(g_pcp_refused_before);
        EXPECT_TRUE(g_natpmp_refused_before);
    }

    // Another result re-arms the warning; NO_RESOURCES has a kind of its own.
    g_portmap_user_requested = false;
    pcp_result = 8;
    natpmp_result = 4;
    PcpLog log;
    EXPECT_EQ(pcp_call(), MappingError::NoResources);
    EXPECT_EQ(natpmp_call(), MappingError::NoResources);
    // Any validated result other than NOT_AUTHORIZED clears the flag, which is why the refusals
    // further down warn again.
    EXPECT_FALSE(g_pcp_refused_before);
    EXPECT_FALSE(g_natpmp_refused_before);
    EXPECT_TRUE(log.log.Contains("pcp: Mapping failed with result NO_RESOURCES (code 8)\n"));
    EXPECT_TRUE(log.log.Contains("natpmp: Port mapping failed with result NO_RESOURCES (code 4)\n"));
    pcp_result = 2;
    natpmp_result = 2;
    EXPECT_EQ(pcp_call(), MappingError::Protocol);
    EXPECT_EQ(natpmp_call(), MappingError::Protocol);
    EXPECT_EQ(log.Count("[net:warning] pcp: Mapping failed with result NOT_AUTHORIZED (code 2)\n"), 1u);
    EXPECT_EQ(log.Count("[net:warning] natpmp: Port mapping failed with result NOT_AUTHORIZED (code 2)\n"), 1u);
}

TEST(PcpTest, NatPmpExchange)
{
    PcpLog log;
    PcpFakeGateway gateway{"127.0.84.8", [](const PcpBytes& req, size_t index) {
        // The external address arrives in this first 12-byte reply and the external port in the
        // second exchange; the mapping joins the two.
        if (req.size() == 2) return std::vector<PcpBytes>{{0, 0x80, 0, 0, 0, 0, 1, 0, 198, 51, 100, 7}};
        // A reply to the wrong command and one for another port come first; both are skipped.
        PcpBytes granted{0, 0x82, 0, 0, 0, 0, 1, 0, req[4], req[5], 0x4e, 0x20, 0, 0, 0x1c, 0x20};
        PcpBytes other_port = granted;
        // Byte 9 is the low byte of the echoed internal port.
        other_port[9] ^= 1;
        PcpBytes wrong_command = granted;
        // 0x81 answers a UDP mapping request; the client asked for TCP, opcode 2, and expects
        // 0x82.
        wrong_command[1] = 0x81;
        // One byte short of the 16 that a mapping reply needs.
        PcpBytes short_reply(granted.begin(), granted.begin() + 15);
        return std::vector<PcpBytes>{short_reply, wrong_command, other_port, granted};
    }};
    CThreadInterrupt interrupt;
    const auto res = NATPMPRequestPortMap(PcpAddr("127.0.84.8"), 8333, 7200, interrupt, 2, 1000ms);
    ASSERT_TRUE(std::holds_alternative<MappingResult>(res));
    const auto& mapping = std::get<MappingResult>(res);
    // 0x4e20 in the reply is port 20000.
    EXPECT_EQ(mapping.Format(), "natpmp:198.51.100.7:20000 -> 127.0.0.1:8333 (for 7200s)");
    const auto requests = gateway.Requests();
    // One request for each step: the three bad replies did not use up a try.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], (PcpBytes{0, 0}));
    EXPECT_EQ(requests[1], (PcpBytes{0, 2, 0, 0, 0x20, 0x8d, 0x20, 0x8d, 0, 0, 0x1c, 0x20}));
    EXPECT_EQ(log.Count("natpmp: Response too small\n"), 1u);
    EXPECT_EQ(log.Count("natpmp: Response to wrong command\n"), 1u);
    EXPECT_EQ(log.Count("natpmp: Response port doesn't match request\n"), 1u);
    EXPECT_TRUE(log.log.Contains("natpmp: Requesting port mapping port 8333 from gateway 127.0.84.8\n"));

    // The external address request refused.
    PcpFakeGateway refusing{"127.0.84.9", [](const PcpBytes&, size_t) {
        // The reply has its full 12 bytes, so it fails on result 3 and not on its size. The
        // handler gives the same answer to whatever is asked, but the exchange ends at this step.
        return std::vector<PcpBytes>{{0, 0x80, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}};
    }};
    EXPECT_EQ(std::get<MappingError>(NATPMPRequestPortMap(PcpAddr("127.0.84.9"), 1, 60, interrupt, 1, 1000ms)), MappingError::Protocol);
    EXPECT_TRUE(log.log.Contains("natpmp: Getting external address failed with result NETWORK_FAILURE (code 3)\n"));
}

// NAT-PMP is IPv4 only: an IPv6 gateway fails before any socket exists. PCP needs bind and gateway
// of one family.
TEST(PcpTest, AddressFamiliesChecked)
{
    const SockFactory saved = g_sock_factory;
    int sockets = 0;
    // The wrapper counts calls and passes them on, so sockets would still work if one were asked
    // for.
    g_sock_factory = [&](int domain, int type, int protocol) {
        ++sockets;
        return saved(domain, type, protocol);
    };
    CThreadInterrupt interrupt;
    EXPECT_EQ(std::get<MappingError>(NATPMPRequestPortMap(PcpAddr("::1"), 1, 60, interrupt, 1, 100ms)), MappingError::Network);
    EXPECT_EQ(std::get<MappingError>(PCPRequestPortMap(PCP_TEST_NONCE, PcpAddr("::1"), PcpAddr("0.0.0.0"), 1, 60, interrupt, 1, 100ms)),
              MappingError::Network);
    EXPECT_EQ(sockets, 0);
    // The factory is global and the lambda refers to this test's locals, so the saved one must
    // return before they go out of scope.
    g_sock_factory = saved;
}

// An IPv6 pinhole request from ::1: the client and suggested addresses are the plain IPv6 bytes.
TEST(PcpTest, Ipv6Mapping)
{
    PcpFakeGateway gateway{"::1", [](const PcpBytes& req, size_t) {
        // The suggested external address, bytes 44 to 59 of the request, is granted unchanged, so
        // the expected mapping has the same endpoint on both sides.
        return std::vector<PcpBytes>{PcpReply(req, 0, 120, 8333, PcpBytes(req.begin() + 44, req.begin() + 60))};
    }};
    CThreadInterrupt interrupt;
    const auto res = PCPRequestPortMap(PCP_TEST_NONCE, PcpAddr("::1"), PcpAddr("::1"), 8333, 120, interrupt, 1, 1000ms);
    ASSERT_TRUE(std::holds_alternative<MappingResult>(res));
    EXPECT_EQ(std::get<MappingResult>(res).Format(), "pcp:[::1]:8333 -> [::1]:8333 (for 120s)");
    const auto requests = gateway.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const PcpBytes loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Bytes 8 to 23 hold the client address. No 0xffff marker may appear there, since ::1 is not
    // an IPv4 address in mapped form.
    EXPECT_EQ(PcpBytes(requests[0].begin() + 8, requests[0].begin() + 24), loopback6);
    EXPECT_EQ(PcpBytes(requests[0].begin() + 44, requests[0].begin() + 60), loopback6);
}
