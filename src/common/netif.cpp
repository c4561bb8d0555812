// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <common/netif.h>

#include <logging.h>
#include <netbase.h>
#include <util/sock.h>
#include <util/syserror.h>

#include <cerrno>
#include <cstring>

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

/** The gateway of the first route in one netlink route dump that names one of the family's size. */
std::optional<CNetAddr> QueryDefaultGatewayImpl(sa_family_t family)
{
    // Routing data is asked for over a netlink socket, where one datagram can carry several
    // messages back to back, so the reply is walked as two nested lists: messages, and the
    // attributes inside each.
    auto sock = g_sock_factory(AF_NETLINK, SOCK_DGRAM, NETLINK_ROUTE);
    if (!sock) {
        LogPrintLevel(VLog::NET, VLog::Level::Error, "socket(AF_NETLINK): %s\n", SocketErrorString(errno));
        return std::nullopt;
    }

    // A dump of the routes towards the all-zero destination with prefix length 0: the default route.
    const size_t addr_len = family == AF_INET ? 4 : 16;
    // The members follow each other without padding: 16 bytes of header, 12 of rtmsg, 4 of
    // attribute header, then the destination. The empty initializer zeroes dst_data, which is what
    // makes the requested destination the all-zero address.
    struct {
        nlmsghdr hdr;
        rtmsg data;
        nlattr dst_hdr;
        unsigned char dst_data[16];
    } request{};
    // The length counts just the bytes in use, and Send transmits exactly that many: 16 + 12 + 4 +
    // 4 = 36 for IPv4 and 48 for IPv6, so the unused tail of dst_data is not sent for IPv4.
    request.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg) + sizeof(nlattr) + addr_len);
    request.hdr.nlmsg_type = RTM_GETROUTE;
    request.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.hdr.nlmsg_seq = 0;
    request.hdr.nlmsg_pid = 0;
    request.data.rtm_family = family;
    request.data.rtm_dst_len = 0;
    request.dst_hdr.nla_len = sizeof(nlattr) + addr_len;
    request.dst_hdr.nla_type = RTA_DST;

    if (sock->Send(&request, request.hdr.nlmsg_len, 0) != static_cast<ssize_t>(request.hdr.nlmsg_len)) {
        LogPrintLevel(VLog::NET, VLog::Level::Error, "send() to netlink socket: %s\n", SocketErrorString(errno));
        return std::nullopt;
    }

    // One datagram is examined; 4096 bytes hold the default route of any ordinary host.
    alignas(nlmsghdr) unsigned char response[4096];
    ssize_t recv_result;
    // A receive that was interrupted or found nothing yet is repeated; other errors end the query.
    do {
        recv_result = sock->Recv(response, sizeof(response), 0);
    } while (recv_result < 0 && (errno == EINTR || errno == EAGAIN));
    if (recv_result < 0) {
        LogPrintLevel(VLog::NET, VLog::Level::Error, "recv() from netlink socket: %s\n", SocketErrorString(errno));
        return std::nullopt;
    }

    // Every length below comes from the kernel's reply and is checked against the bytes received
    // before it is used.
    constexpr size_t HDR = 16, RTMSG_END = 28, RTA_HDR = 4;
    // pos + remaining stays equal to the bytes received, so remaining bounds each read that starts
    // at pos.
    size_t pos = 0, remaining = static_cast<size_t>(recv_result);
    while (remaining >= HDR) {
        uint32_t msg_len;
        std::memcpy(&msg_len, response + pos, 4);
        // A length below the header size could not advance the walk properly, and one above
        // remaining would read past the received bytes.
        if (msg_len < HDR || msg_len > remaining) break;
        const unsigned char* msg = response + pos;
        const unsigned char* gateway = nullptr;
        size_t gateway_len = 0;
        uint32_t ifindex = 0;
        // A message of 28 bytes or fewer has no attributes, so gateway stays null and the walk
        // moves on.
        if (msg_len > RTMSG_END) {
            size_t apos = RTMSG_END, aleft = msg_len - RTMSG_END;
            while (aleft >= RTA_HDR) {
                uint16_t rta_len, rta_type;
                std::memcpy(&rta_len, msg + apos, 2);
                std::memcpy(&rta_type, msg + apos + 2, 2);
                if (rta_len < RTA_HDR || rta_len > aleft) break;
                if (rta_type == RTA_GATEWAY) {
                    gateway = msg + apos + RTA_HDR;
                    // This length includes the 4-byte attribute header, hence the later
                    // comparisons with 8 for IPv4 and 20 for IPv6.
                    gateway_len = rta_len;
                } else if (rta_type == RTA_OIF && rta_len == RTA_HDR + 4) {
                    std::memcpy(&ifindex, msg + apos + RTA_HDR, 4);
                }
                // Attributes start on 4-byte boundaries, so a length of 6 advances by 8. The last
                // one may lack its padding; stopping when step reaches aleft keeps the unsigned
                // subtraction from wrapping.
                const size_t step = (static_cast<size_t>(rta_len) + 3) & ~size_t{3};
                if (step >= aleft) break;
                apos += step;
                aleft -= step;
            }
        }
        // This is decided only after the whole attribute walk, because the interface index may
        // come after the gateway. A gateway of an unexpected size is passed over and the next
        // message is tried.
        if (gateway) {
            if (family == AF_INET && gateway_len == RTA_HDR + 4) {
                struct in_addr gw;
                std::memcpy(&gw, gateway, 4);
                return CNetAddr{gw};
            }
            if (family == AF_INET6 && gateway_len == RTA_HDR + 16) {
                struct in6_addr gw;
                std::memcpy(&gw, gateway, 16);
                // The interface index serves as the scope: a link-local IPv6 gateway is ambiguous
                // without it.
                return CNetAddr{gw, ifindex};
            }
        }
        // Messages use the same 4-byte rounding and the same guard against wrapping as attributes.
        const size_t step = (static_cast<size_t>(msg_len) + 3) & ~size_t{3};
        if (step >= remaining) break;
        pos += step;
        remaining -= step;
    }
    return std::nullopt;
}

} // namespace

std::optional<CNetAddr> QueryDefaultGateway(Network network)
{
    std::optional<CNetAddr> gateway;
    if (network == NET_IPV4) {
        gateway = QueryDefaultGatewayImpl(AF_INET);
    } else if (network == NET_IPV6) {
        gateway = QueryDefaultGatewayImpl(AF_INET6);
    }
    if (gateway && gateway->IsBindAny()) return std::nullopt;
    return gateway;
}

std::vector<CNetAddr> GetLocalInterfaceAddresses()
{
    std::vector<CNetAddr> addresses;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (const struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        // An interface without an address is listed with a null pointer, which must be ruled out
        // before sa_family is read.
        if (!ifa->ifa_addr) continue;
        if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            addresses.emplace_back(reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr)->sin_addr);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            addresses.emplace_back(reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
        }
    }
    // This pairs with the successful getifaddrs; the early return above has no list to release.
    freeifaddrs(list);
    return addresses;
}
