// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <common/pcp.h>

#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <netbase.h>
#include <tinyformat.h>
#include <util/sock.h>
#include <util/syserror.h>
#include <util/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

// While true, each NOT_AUTHORIZED answer is logged as a warning; while false, repeats drop to
// debug level. The code here only reads it.
bool g_portmap_user_requested{false};
// These two remember, for each protocol, whether the latest mapping reply was NOT_AUTHORIZED. Any
// other result clears the flag, while an exchange that ends without a mapping reply leaves it as
// it was.
bool g_pcp_refused_before{false};
bool g_natpmp_refused_before{false};

namespace {

// NAT-PMP (RFC 6886).
constexpr uint8_t NATPMP_VERSION = 0;
// The second byte of a packet combines direction and operation: a TCP mapping request carries 0x02
// and its reply 0x80 | 0x02 = 0x82.
constexpr uint8_t NATPMP_REQUEST = 0x00;
constexpr uint8_t NATPMP_RESPONSE = 0x80;
constexpr uint8_t NATPMP_OP_GETEXTERNAL = 0x00;
constexpr uint8_t NATPMP_OP_MAP_TCP = 0x02;
// The sizes that follow from these headers are 2 and 12 bytes for the two requests, and 12 and 16
// bytes for their replies. The replies' sizes are used as minimums, so longer ones pass.
constexpr size_t NATPMP_REQUEST_HDR_SIZE = 2;
constexpr size_t NATPMP_RESPONSE_HDR_SIZE = 8;
constexpr size_t NATPMP_GETEXTERNAL_REQUEST_SIZE = NATPMP_REQUEST_HDR_SIZE;
constexpr size_t NATPMP_GETEXTERNAL_RESPONSE_SIZE = NATPMP_RESPONSE_HDR_SIZE + 4;
constexpr size_t NATPMP_MAP_REQUEST_SIZE = NATPMP_REQUEST_HDR_SIZE + 10;
constexpr size_t NATPMP_MAP_RESPONSE_SIZE = NATPMP_RESPONSE_HDR_SIZE + 8;
constexpr uint16_t NATPMP_RESULT_SUCCESS = 0;
constexpr uint16_t NATPMP_RESULT_UNSUPP_VERSION = 1;
constexpr uint16_t NATPMP_RESULT_NOT_AUTHORIZED = 2;
constexpr uint16_t NATPMP_RESULT_NO_RESOURCES = 4;

// PCP MAP (RFC 6887).
constexpr uint8_t PCP_VERSION = 2;
constexpr uint8_t PCP_REQUEST = 0x00;
constexpr uint8_t PCP_RESPONSE = 0x80;
constexpr uint8_t PCP_OP_MAP = 0x01;
constexpr uint8_t PCP_PROTOCOL_TCP = 6;
// A mapping request is 24 + 36 = 60 bytes. The reply has the same layout, so the sum also serves
// as the shortest acceptable mapping reply.
constexpr size_t PCP_HDR_SIZE = 24;
constexpr size_t PCP_MAP_SIZE = 36;
constexpr size_t PCP_MAP_REQUEST_SIZE = PCP_HDR_SIZE + PCP_MAP_SIZE;
// PCP numbers its results differently from NAT-PMP, with NO_RESOURCES being 8 here and 4 there, so
// codes and name tables must not be mixed between the protocols.
constexpr uint8_t PCP_RESULT_SUCCESS = 0;
constexpr uint8_t PCP_RESULT_NOT_AUTHORIZED = 2;
constexpr uint8_t PCP_RESULT_NO_RESOURCES = 8;

// The names are used for log text alone; decisions compare the numeric codes.
const std::map<uint16_t, std::string> NATPMP_RESULT_NAMES{
    {0, "SUCCESS"}, {1, "UNSUPP_VERSION"}, {2, "NOT_AUTHORIZED"}, {3, "NETWORK_FAILURE"}, {4, "NO_RESOURCES"}, {5, "UNSUPP_OPCODE"},
};
const std::map<uint8_t, std::string> PCP_RESULT_NAMES{
    {0, "SUCCESS"}, {1, "UNSUPP_VERSION"}, {2, "NOT_AUTHORIZED"}, {3, "MALFORMED_REQUEST"}, {4, "UNSUPP_OPCODE"},
    {5, "UNSUPP_OPTION"}, {6, "MALFORMED_OPTION"}, {7, "NETWORK_FAILURE"}, {8, "NO_RESOURCES"}, {9, "UNSUPP_PROTOCOL"},
    {10, "USER_EX_QUOTA"}, {11, "CANNOT_PROVIDE_EXTERNAL"}, {12, "ADDRESS_MISMATCH"}, {13, "EXCESSIVE_REMOTE_PEER"},
};

// The prefix fills bytes 0 to 11 of the 16-byte field and the IPv4 address bytes 12 to 15.
constexpr std::array<uint8_t, 12> IPV4_MAPPED_PREFIX{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

/** An IPv4 address as the IPv4-mapped IPv6 form, an IPv6 one as is; false for any other network. */
bool EncodePCPAddress(std::span<uint8_t, 16> out, const CNetAddr& addr)
{
    if (addr.IsIPv4()) {
        struct in_addr a4;
        if (!addr.GetInAddr(&a4)) return false;
        std::copy(IPV4_MAPPED_PREFIX.begin(), IPV4_MAPPED_PREFIX.end(), out.begin());
        std::memcpy(out.data() + 12, &a4, 4);
        return true;
    }
    if (addr.IsIPv6()) {
        struct in6_addr a6;
        if (!addr.GetIn6Addr(&a6)) return false;
        std::memcpy(out.data(), &a6, 16);
        return true;
    }
    return false;
}

// Reverses EncodePCPAddress: a mapped prefix yields an IPv4 address and anything else is taken as
// IPv6. The 16 bytes have no room for a scope, so an IPv6 result carries none from the packet.
CNetAddr DecodePCPAddress(std::span<const uint8_t, 16> in)
{
    if (std::equal(IPV4_MAPPED_PREFIX.begin(), IPV4_MAPPED_PREFIX.end(), in.begin())) {
        struct in_addr a4;
        std::memcpy(&a4, in.data() + 12, 4);
        return CNetAddr{a4};
    }
    struct in6_addr a6;
    std::memcpy(&a6, in.data(), 16);
    return CNetAddr{a6};
}

/** How often a wait for a reply looks at the interrupt. */
constexpr std::chrono::milliseconds PCP_INTERRUPT_CHECK{50};

/**
 * Sends request on the connected socket and returns the first datagram check_packet accepts. Only
 * silence leads to another try; a rejected datagram is skipped without ending the try, and a
 * failed send, wait or receive ends the exchange.
 */
std::optional<std::vector<uint8_t>> PCPSendRecv(Sock& sock, const std::string& protocol, std::span<const uint8_t> request,
                                                int num_tries, std::chrono::milliseconds timeout_per_try,
                                                const std::function<bool(std::span<const uint8_t>)>& check_packet,
                                                CThreadInterrupt& interrupt)
{
    // One buffer serves all tries; an accepted packet is copied out before returning. A datagram
    // longer than the buffer is cut to its size.
    uint8_t response[PCP_RECV_BUFFER];
    // With num_tries of zero or less nothing is sent and the result is empty.
    for (int ntry = 0; ntry < num_tries; ++ntry) {
        if (ntry > 0) LogDebug(VLog::NET, "%s: Retrying (%d)\n", protocol, ntry);
        const ssize_t sent = sock.Send(request.data(), request.size(), 0);
        if (sent < 0 || static_cast<size_t>(sent) != request.size()) {
            LogDebug(VLog::NET, "%s: Could not send request: %s\n", protocol, SocketErrorString(errno));
            return std::nullopt;
        }
        // The deadline is set once per try, after the send. Rejected datagrams do not extend it,
        // so three silent tries of 1000 ms take about three seconds in total.
        const auto deadline = MockSteadyClock::now() + timeout_per_try;
        while (true) {
            const auto now = MockSteadyClock::now();
            // Control returns here after each rejected datagram, so a stream of unwanted packets
            // cannot hold a try open beyond its deadline.
            if (now >= deadline) break;
            if (interrupt) return std::nullopt;
            Sock::Event occurred = 0;
            // The conversion drops fractions, so less than a millisecond left becomes 0; the clamp
            // below raises that to a 1 ms wait.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            // Waits in short slices so that an interrupt ends the exchange at once, not after the try.
            while (true) {
                // With 120 ms left the waits are 50, 50 and 20 ms, and the interrupt is looked at
                // between them.
                const auto slice = std::clamp(left, std::chrono::milliseconds{1}, PCP_INTERRUPT_CHECK);
                if (!sock.Wait(slice, Sock::RECV, &occurred)) {
                    LogPrintLevel(VLog::NET, VLog::Level::Warning, "%s: Could not wait on socket: %s\n", protocol, SocketErrorString(errno));
                    return std::nullopt;
                }
                left -= slice;
                if (occurred || left <= std::chrono::milliseconds{0}) break;
                if (interrupt) return std::nullopt;
            }
            // No event in any slice means the try timed out; this break leaves the receive loop
            // and the outer loop sends the request again.
            if (!occurred) {
                LogDebug(VLog::NET, "%s: Timeout\n", protocol);
                break;
            }
            // A socket can be reported readable and still have nothing to deliver, for instance
            // after a datagram with a bad checksum is dropped. MSG_DONTWAIT turns that into an
            // error return instead of a block that ignores both deadline and interrupt.
            const ssize_t got = sock.Recv(response, sizeof(response), MSG_DONTWAIT);
            if (got < 0) {
                LogDebug(VLog::NET, "%s: Could not receive response: %s\n", protocol, SocketErrorString(errno));
                return std::nullopt;
            }
            const std::span<const uint8_t> packet{response, static_cast<size_t>(got)};
            LogDebug(VLog::NET, "%s: Received response of %d bytes: %s\n", protocol, got, HexStr(packet));
            // The whole datagram is returned, so callers may read at fixed offsets up to the
            // minimum size their check_packet enforced.
            if (check_packet(packet)) return std::vector<uint8_t>(packet.begin(), packet.end());
        }
    }
    LogDebug(VLog::NET, "%s: Giving up after %d tries\n", protocol, num_tries);
    return std::nullopt;
}

} // namespace

std::string MappingResult::Format() const
{
    // The external endpoint comes first and the internal one second. Version 0 is printed as
    // natpmp and any other version as pcp.
    return strprintf("%s:%s -> %s (for %ds)", protocol_version == 0 ? "natpmp" : "pcp", external_endpoint.ToStringWithPort(),
                     internal_endpoint.ToStringWithPort(), lifetime_seconds);
}

std::string NATPMPResultText(uint16_t code)
{
    // A code missing from the table still shows its number, as in "(unknown) (code 9)".
    const auto it = NATPMP_RESULT_NAMES.find(code);
    return strprintf("%s (code %d)", it == NATPMP_RESULT_NAMES.end() ? "(unknown)" : it->second, code);
}

std::string PCPResultText(uint8_t code)
{
    const auto it = PCP_RESULT_NAMES.find(code);
    return strprintf("%s (code %d)", it == PCP_RESULT_NAMES.end() ? "(unknown)" : it->second, code);
}

// Runs two exchanges on one socket, since NAT-PMP reports the external address and the mapping
// separately; the result joins the address from the first with the port and lifetime from the
// second. Local failures and missing replies give Network, while an error code from the gateway
// gives Protocol or NoResources.
std::variant<MappingResult, MappingError> NATPMPRequestPortMap(const CNetAddr& gateway, uint16_t port, uint32_t lifetime,
                                                               CThreadInterrupt& interrupt, int num_tries,
                                                               std::chrono::milliseconds timeout_per_try)
{
    LogDebug(VLog::NET, "natpmp: Requesting port mapping port %d from gateway %s\n", port, gateway.ToStringAddr());

    struct sockaddr_storage dest_addr;
    socklen_t dest_addrlen = sizeof(dest_addr);
    if (!CService(gateway, PCP_PORT).FillSockAddr(reinterpret_cast<struct sockaddr*>(&dest_addr), &dest_addrlen)) {
        return MappingError::Network;
    }
    // NAT-PMP covers IPv4 only, so a gateway of another family is turned down before a socket is
    // opened.
    if (dest_addr.ss_family != AF_INET) return MappingError::Network;

    auto sock = g_sock_factory(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!sock) {
        LogPrintLevel(VLog::NET, VLog::Level::Warning, "natpmp: Could not create UDP socket: %s\n", SocketErrorString(errno));
        return MappingError::Network;
    }
    // Connecting a UDP socket sends nothing. It makes the kernel pick the local address for this
    // route, which GetSockName reads next, and limits received datagrams to those from the
    // gateway's address and port.
    if (sock->Connect(reinterpret_cast<struct sockaddr*>(&dest_addr), dest_addrlen) != 0) {
        LogPrintLevel(VLog::NET, VLog::Level::Warning, "natpmp: Could not connect to gateway: %s\n", SocketErrorString(errno));
        return MappingError::Network;
    }
    struct sockaddr_in internal;
    socklen_t internal_addrlen = sizeof(internal);
    if (sock->GetSockName(reinterpret_cast<struct sockaddr*>(&internal), &internal_addrlen) != 0) {
        LogPrintLevel(VLog::NET, VLog::Level::Warning, "natpmp: Could not get sock name: %s\n", SocketErrorString(errno));
        return MappingError::Network;
    }

    // The gateway's external address.
    uint8_t request[NATPMP_MAP_REQUEST_SIZE]{};
    // The buffer is sized for the larger mapping request; this first request sends only its two
    // leading bytes.
    request[0] = NATPMP_VERSION;
    request[1] = NATPMP_REQUEST | NATPMP_OP_GETEXTERNAL;
    // The check settles only whether a datagram answers this request. An error result is accepted
    // too and examined afterwards, so a refusal ends the exchange instead of causing another try.
    auto reply = PCPSendRecv(*sock, "natpmp", std::span{request, NATPMP_GETEXTERNAL_REQUEST_SIZE}, num_tries, timeout_per_try,
        [](std::span<const uint8_t> response) {
            if (response.size() < NATPMP_GETEXTERNAL_RESPONSE_SIZE) {
                LogPrintLevel(VLog::NET, VLog::Level::Warning, "natpmp: Response too small\n");
                return false;
            }
            if (response[0] != NATPMP_VERSION || response[1] != (NATPMP_RESPONSE | NATPMP_OP_GETEXTERNAL)) {
                LogPrintLevel(VLog::NET, VLog::Level::Warning, "natpmp: Response to wrong command\n");
                return false;
            }
            return true;
        },
        interrupt);
    if (!reply) return MappingError::Network;
    // The result is a big-endian 16-bit value at offset 2, and the address occupies bytes 8 to 11,
    // which the 12-byte minimum guarantees to be present.
    const uint16_t external_result = ReadBE16(reply->data() + 2);
    if (external_result != NATPMP_RESULT_SUCCESS) {
        LogPrintLevel(VLog::NET, VLog::Level::Warning, "natpmp: Getting external address failed with result %s\n",
                      NATPMPResultText(external_result));
        return MappingError::Protocol;
    }
    struct in_addr external_addr;
    std::memcpy(&external_addr, reply->data() + 8, 4);

    // The mapping.
    request[0] = NATPMP_VERSION;
    request[1] = NATPMP_REQUEST | NATPMP_OP_MAP_TCP;
    // Bytes 2 and 3 are reserved. The internal port follows at 4, the suggested external port at 6
    // and the lifetime in seconds at 8. Both ports are the same, so port 8000 is written as 1F 40
    // twice.
    WriteBE16(request + 2, 0);
    WriteBE16(request + 4, port);
    WriteBE16(request + 6, port);
    WriteBE32(request + 8, lifetime);
    reply = PCPSendRecv(*sock, "natpmp", std::span{request, NATPMP_MAP_REQUEST_SIZE}, num_tries, timeout_per_try,
        [port](std::span<const uint8_t> response) {
            if (response.size() < NATPMP_MAP_RESPONSE_SIZE) {
                LogPrintLevel(VLog::NET, VLog::Level::Warning, "natpmp: Response too small\n");
                return false;
            }
            // Since the socket is shared, a late duplicate of the external address reply can
            // arrive here; its operation byte is 0x80 rather than 0x82, so it is skipped.
            if (response[0] != NATPMP_VERSION || response[1] != (NATPMP_RESPONSE | NATPMP_OP_MAP_TCP)) {
                LogPrintLevel(VLog::NET, VLog::Level::Warning, "natpmp: Response to wrong command\n");
                return false;
            }
            // Offset 8 of the reply holds the internal port, which has to match the request. The
            // external port at offset 10 is left unchecked because the gateway may assign another
            // one.
            if (ReadBE16(response.data() + 8) != port) {
                LogPrintLevel(VLog::NET, VLog::Level::Warning, "natpmp: Response port doesn't match request\n");
                return false;
            }
            return true;
        },
        interrupt);
    if (!reply) return MappingError::Network;

    const uint16_t result = ReadBE16(reply->data() + 2);
    if (result == NATPMP_RESULT_NOT_AUTHORIZED) {
        // A gateway that keeps refusing is reported once, unless the user asked for the mapping.
        if (g_natpmp_refused_before && !g_portmap_user_requested) {
            LogDebug(VLog::NET, "natpmp: Port mapping failed with result %s\n", NATPMPResultText(result));
            return MappingError::Protocol;
        }
        // The first refusal sets the flag and goes on to the warning below; the next one in a row
        // takes the quiet return above. A different result in between clears the flag, so a later
        // refusal is warned about again.
        g_natpmp_refused_before = true;
    } else {
        g_natpmp_refused_before = false;
    }
    if (result != NATPMP_RESULT_SUCCESS) {
        LogPrintLevel(VLog::NET, VLog::Level::Warning, "natpmp: Port mapping failed with result %s\n", NATPMPResultText(result));
        return result == NATPMP_RESULT_NO_RESOURCES ? MappingError::NoResources : MappingError::Protocol;
    }
    // These are the gateway's own values and may differ from the port and lifetime requested, so
    // callers should go by the returned ones.
    const uint16_t external_port = ReadBE16(reply->data() + 10);
    const uint32_t granted = ReadBE32(reply->data() + 12);
    return MappingResult(NATPMP_VERSION, CService(internal.sin_addr, port), CService(external_addr, external_port), granted);
}

// Needs a single exchange, because a PCP reply carries the external address, port and lifetime
// together. The nonce identifies the mapping: a caller renewing one must pass the same nonce
// again. UnsupportedVersion is kept apart from the other errors and tells the caller that the
// gateway answered as NAT-PMP.
std::variant<MappingResult, MappingError> PCPRequestPortMap(const PCPMappingNonce& nonce, const CNetAddr& gateway,
                                                            const CNetAddr& bind, uint16_t port, uint32_t lifetime,
                                                            CThreadInterrupt& interrupt, int num_tries,
                                                            std::chrono::milliseconds timeout_per_try)
{
    LogDebug(VLog::NET, "pcp: Requesting port mapping for addr %s port %d from gateway %s\n", bind.ToStringAddr(), port,
             gateway.ToStringAddr());

    struct sockaddr_storage dest_addr, bind_addr;
    socklen_t dest_addrlen = sizeof(dest_addr), bind_addrlen = sizeof(bind_addr);
    if (!CService(gateway, PCP_PORT).FillSockAddr(reinterpret_cast<struct sockaddr*>(&dest_addr), &dest_addrlen)) {
        return MappingError::Network;
    }
    // Port 0 lets the kernel choose the source port of the request; it is unrelated to the port
    // being mapped.
    if (!CService(bind, 0).FillSockAddr(reinterpret_cast<struct sockaddr*>(&bind_addr), &bind_addrlen)) {
        return MappingError::Network;
    }
    // One socket cannot bind in one family and connect in the other.
    if (dest_addr.ss_family != bind_addr.ss_family) return MappingError::Network;

    auto sock = g_sock_factory(dest_addr.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (!sock) {
        LogPrintLevel(VLog::NET, VLog::Level::Warning, "pcp: Could not create UDP socket: %s\n", SocketErrorString(errno));
        return MappingError::Network;
    }
    // Binding has to come before Connect, which would otherwise choose the source address itself.
    // The gateway must see the request come from the address the mapping is for.
    if (sock->Bind(reinterpret_cast<struct sockaddr*>(&bind_addr), bind_addrlen) != 0) {
        LogPrintLevel(VLog::NET, VLog::Level::Warning, "pcp: Could not bind to address: %s\n", SocketErrorString(errno));
        return MappingError::Network;
    }
    if (sock->Connect(reinterpret_cast<struct sockaddr*>(&dest_addr), dest_addrlen) != 0) {
        LogPrintLevel(VLog::NET, VLog::Level::Warning, "pcp: Could not connect to gateway: %s\n", SocketErrorString(errno));
        return MappingError::Network;
    }
    // The address the gateway sees us at: the one the kernel chose for this route.
    uint8_t local_buf[128];
    socklen_t local_len = sizeof(local_buf);
    if (sock->GetSockName(reinterpret_cast<struct sockaddr*>(local_buf), &local_len) != 0) {
        LogPrintLevel(VLog::NET, VLog::Level::Warning, "pcp: Could not get sock name: %s\n", SocketErrorString(errno));
        return MappingError::Network;
    }
    CService internal;
    if (!internal.SetSockAddr(reinterpret_cast<struct sockaddr*>(local_buf), local_len)) return MappingError::Network;
    LogDebug(VLog::NET, "pcp: Internal address after connect: %s\n", internal.ToStringAddr());

    // Zero filling covers the reserved bytes 2, 3 and 37 to 39, which are not written below.
    uint8_t request[PCP_MAP_REQUEST_SIZE]{};
    request[0] = PCP_VERSION;
    request[1] = PCP_REQUEST | PCP_OP_MAP;
    // The common header holds the lifetime in bytes 4 to 7 and the client address in bytes 8 to
    // 23. That address must equal the packet's source, or the gateway answers ADDRESS_MISMATCH.
    WriteBE32(request + 4, lifetime);
    if (!EncodePCPAddress(std::span<uint8_t, 16>{request + 8, 16}, internal)) return MappingError::Network;
    // The mapping part starts here: the nonce takes bytes 24 to 35, directly before the protocol
    // at 36, then come the internal port at 40, the suggested external port at 42 and the
    // suggested external address at 44.
    std::copy(nonce.begin(), nonce.end(), request + 24);
    request[36] = PCP_PROTOCOL_TCP;
    WriteBE16(request + 40, port);
    WriteBE16(request + 42, port);
    // The bind address doubles as the suggested external address. For IPv6 without translation the
    // two are the same; for IPv4 the gateway is free to answer with another.
    if (!EncodePCPAddress(std::span<uint8_t, 16>{request + 44, 16}, bind)) return MappingError::Network;

    bool is_natpmp = false;
    const auto reply = PCPSendRecv(*sock, "pcp", request, num_tries, timeout_per_try,
        [&](std::span<const uint8_t> response) {
            // A NAT-PMP gateway answers any version but its own with an 8-byte UNSUPP_VERSION reply.
            if (response.size() == NATPMP_RESPONSE_HDR_SIZE && response[0] == NATPMP_VERSION &&
                response[3] == NATPMP_RESULT_UNSUPP_VERSION) {
                // Accepting this reply ends the exchange at once; the flag, captured by reference,
                // tells the code after it that the packet is not a PCP one.
                is_natpmp = true;
                return true;
            }
            if (response.size() < PCP_MAP_REQUEST_SIZE) {
                LogPrintLevel(VLog::NET, VLog::Level::Warning, "pcp: Response too small\n");
                return false;
            }
            if (response[0] != PCP_VERSION || response[1] != (PCP_RESPONSE | PCP_OP_MAP)) {
                LogPrintLevel(VLog::NET, VLog::Level::Warning, "pcp: Response to wrong command\n");
                return false;
            }
            // The reply must echo the nonce, which keeps an answer about another mapping from
            // being taken for this one.
            if (!std::equal(nonce.begin(), nonce.end(), response.begin() + 24)) {
                LogPrintLevel(VLog::NET, VLog::Level::Warning, "pcp: Mapping nonce mismatch\n");
                return false;
            }
            if (response[36] != PCP_PROTOCOL_TCP || ReadBE16(response.data() + 40) != port) {
                LogPrintLevel(VLog::NET, VLog::Level::Warning, "pcp: Response protocol or port doesn't match request\n");
                return false;
            }
            return true;
        },
        interrupt);
    if (!reply) return MappingError::Network;
    // This must precede the reads below: the accepted NAT-PMP reply has just 8 bytes, while they
    // reach up to byte 59.
    if (is_natpmp) return MappingError::UnsupportedVersion;

    // The PCP result is the single byte at offset 3, unlike NAT-PMP's two bytes. The values read
    // next are used only if it is SUCCESS.
    const uint8_t result = (*reply)[3];
    const uint32_t granted = ReadBE32(reply->data() + 4);
    const uint16_t external_port = ReadBE16(reply->data() + 42);
    const CNetAddr external_addr = DecodePCPAddress(std::span<const uint8_t, 16>{reply->data() + 44, 16});
    if (result == PCP_RESULT_NOT_AUTHORIZED) {
        // A gateway that keeps refusing is reported once, unless the user asked for the mapping.
        if (g_pcp_refused_before && !g_portmap_user_requested) {
            LogDebug(VLog::NET, "pcp: Mapping failed with result %s\n", PCPResultText(result));
            return MappingError::Protocol;
        }
        // This follows the same first-warning rule as NAT-PMP but with its own flag, so a refusal
        // over one protocol does not quiet the other.
        g_pcp_refused_before = true;
    } else {
        g_pcp_refused_before = false;
    }
    if (result != PCP_RESULT_SUCCESS) {
        LogPrintLevel(VLog::NET, VLog::Level::Warning, "pcp: Mapping failed with result %s\n", PCPResultText(result));
        // NoResources is reported separately so that a caller can tell a full gateway from one
        // that rejects the request.
        return result == PCP_RESULT_NO_RESOURCES ? MappingError::NoResources : MappingError::Protocol;
    }
    // The internal endpoint combines the address found after Connect with the mapped port,
    // replacing the source port the kernel picked for the request socket.
    return MappingResult(PCP_VERSION, CService(internal, port), CService(external_addr, external_port), granted);
}
