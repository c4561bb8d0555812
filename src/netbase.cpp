/*
 * Turns text into addresses and opens TCP or Unix-socket connections, directly or through a SOCKS5
 * proxy. Lookups funnel into ResolveNameOrSpecial, which answers onion and I2P names itself and
 * passes the rest to a replaceable resolver. ConnectDirectly and Proxy::Connect get sockets from
 * g_sock_factory and finish the connection in ConnectToSocket; ConnectThroughProxy then runs the
 * SOCKS5 handshake on the socket Proxy::Connect returns. The proxy table and the reachable-network
 * set are process-wide and guarded by separate mutexes. MapFc00ToCJDNS consults that set, so its
 * results depend on the set's contents at the time of the call.
 */
#include <netbase.h>

#include <logging.h>
#include <crypto/hex_base.h>
#include <random.h>
#include <util/check.h>
#include <util/string.h>
#include <util/syserror.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>

// The lookup functions below don't read this flag; they act on their allow_lookup argument.
bool g_name_lookup{true};

// The switch has no default label, so a compiler can warn when a new enumerator lacks a name.
// NET_MAX and out-of-range values fall through to the assertion.
std::string GetNetworkName(enum Network net)
{
    switch (net) {
    case NET_UNROUTABLE: return "not_publicly_routable";
    case NET_IPV4: return "ipv4";
    case NET_IPV6: return "ipv6";
    case NET_ONION: return "onion";
    case NET_I2P: return "i2p";
    case NET_CJDNS: return "cjdns";
    case NET_INTERNAL: return "internal";
    case NET_MAX: break;
    }
    AssertionFail(__FILE__, __LINE__, __func__, "no such network");
}

// Yields ipv4, ipv6, onion, i2p and cjdns in enum order, plus "not_publicly_routable" at the end
// on request. The loop stops before NET_MAX, which GetNetworkName would reject with an assertion.
std::vector<std::string> GetNetworkNames(bool append_unroutable)
{
    std::vector<std::string> names;
    for (int n = 0; n < NET_MAX; ++n) {
        const auto net = static_cast<Network>(n);
        if (net == NET_UNROUTABLE || net == NET_INTERNAL) continue;
        names.emplace_back(GetNetworkName(net));
    }
    if (append_unroutable) names.emplace_back(GetNetworkName(NET_UNROUTABLE));
    return names;
}

// Case is ignored. NET_UNROUTABLE doubles as the failure value, so callers must test for it.
// "internal" and "not_publicly_routable" also give NET_UNROUTABLE: only the five names that
// GetNetworkNames lists by default survive the round trip.
enum Network ParseNetwork(const std::string& net_in)
{
    const std::string net = ToLower(net_in);
    if (net == "ipv4") return NET_IPV4;
    if (net == "ipv6") return NET_IPV6;
    if (net == "onion") return NET_ONION;
    if (net == "tor") {
        LogWarning("Net name 'tor' is deprecated and will be removed in the future. You should use 'onion' instead.\n");
        return NET_ONION;
    }
    if (net == "i2p") return NET_I2P;
    if (net == "cjdns") return NET_CJDNS;
    return NET_UNROUTABLE;
}

// Starts with each enumerator below NET_MAX, including NET_UNROUTABLE and NET_INTERNAL, so
// networks are restricted by removal. No lock is needed because the object is not shared during
// construction.
ReachableNetworks::ReachableNetworks()
{
    for (int n = NET_UNROUTABLE; n < NET_MAX; ++n) m_reachable.insert(static_cast<Network>(n));
}

void ReachableNetworks::Add(Network net)
{
    LOCK(m_mutex);
    m_reachable.insert(net);
}

void ReachableNetworks::Remove(Network net)
{
    LOCK(m_mutex);
    m_reachable.erase(net);
}

void ReachableNetworks::RemoveAll()
{
    LOCK(m_mutex);
    m_reachable.clear();
}

bool ReachableNetworks::Contains(Network net) const
{
    LOCK(m_mutex);
    return m_reachable.contains(net);
}

// Takes no lock itself; the overload it calls does. The address is judged by GetNetwork, so one
// classified as NET_UNROUTABLE is reachable only while that value is in the set.
bool ReachableNetworks::Contains(const CNetAddr& addr) const
{
    return Contains(addr.GetNetwork());
}

// Returns a copy made under the lock, so the caller can iterate it freely while other threads
// change the set.
std::unordered_set<Network> ReachableNetworks::All() const
{
    LOCK(m_mutex);
    return m_reachable;
}

ReachableNetworks g_reachable_networks;

// Converts a name through getaddrinfo and keeps IPv4 and IPv6 results in the order the system
// returns them. A failed lookup and a lookup without usable results both give an empty vector.
std::vector<CNetAddr> WrappedGetAddrInfo(const std::string& name, bool allow_lookup)
{
    struct addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type and protocol keeps getaddrinfo from listing the same address once per
    // socket type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Without lookups only numeric text is converted: no DNS query leaves the process.
    hints.ai_flags = allow_lookup ? AI_ADDRCONFIG : AI_NUMERICHOST;

    struct addrinfo* res{nullptr};
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    // Only a lookup made with AI_ADDRCONFIG is retried. A numeric conversion fails at the first
    // attempt, as a second one would run with the same flags.
    if (rc != 0 && (hints.ai_flags & AI_ADDRCONFIG)) {
        // A host without configured addresses of either family still resolves names such as "localhost".
        hints.ai_flags &= ~AI_ADDRCONFIG;
        rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    }
    if (rc != 0) return {};
    // The guard is created only after success, when res holds a list to free. It releases the list
    // on return, and also if adding to the vector throws.
    const std::unique_ptr<struct addrinfo, decltype(&freeaddrinfo)> guard{res, &freeaddrinfo};

    std::vector<CNetAddr> out;
    for (const struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            Assert(ai->ai_addrlen >= sizeof(sockaddr_in));
            struct sockaddr_in sin;
            // Copying into a local structure avoids reading the generic sockaddr through a pointer
            // of another type.
            std::memcpy(&sin, ai->ai_addr, sizeof(sin));
            out.emplace_back(sin.sin_addr);
        } else if (ai->ai_family == AF_INET6) {
            Assert(ai->ai_addrlen >= sizeof(sockaddr_in6));
            struct sockaddr_in6 sin6;
            std::memcpy(&sin6, ai->ai_addr, sizeof(sin6));
            // The scope id is kept because a link-local IPv6 address can't be used for a
            // connection without its interface.
            out.emplace_back(sin6.sin6_addr, sin6.sin6_scope_id);
        }
    }
    return out;
}

// Default resolver, held in a variable so it can be replaced. LookupSubNet reads it directly,
// while the other lookup functions use the resolver they are passed.
DnsLookupFunction g_dns_lookup_function{WrappedGetAddrInfo};

// Common end of the host and service lookups. A max_solutions of 0 means no limit. Onion and I2P
// names yield one address even when allow_lookup is false, since decoding them needs no query.
std::vector<CNetAddr> ResolveNameOrSpecial(const std::string& name, unsigned int max_solutions, bool allow_lookup,
                                           DnsLookupFunction dns_lookup_function)
{
    // The resolver receives a C string, which would end at an embedded NUL, so a different,
    // shorter name would be looked up.
    if (!util::ContainsNoNUL(name)) return {};
    {
        CNetAddr special;
        // Onion and I2P names never reach a resolver.
        if (special.SetSpecial(name)) return {special};
    }
    std::vector<CNetAddr> out;
    for (const CNetAddr& addr : dns_lookup_function(name, allow_lookup)) {
        // Tested before the internal filter and against the kept results, so skipped internal
        // addresses don't use up the limit.
        if (max_solutions > 0 && out.size() >= max_solutions) break;
        // Internal addresses are ours to make; a resolver cannot hand them out.
        if (addr.IsInternal()) continue;
        out.push_back(addr);
    }
    return out;
}

std::vector<CNetAddr> LookupHosts(const std::string& name, unsigned int max_solutions, bool allow_lookup,
                                  DnsLookupFunction dns_lookup_function)
{
    if (!util::ContainsNoNUL(name) || name.empty()) return {};
    std::string host = name;
    // Removes one pair of brackets, so "[::1]" becomes "::1". A lone bracket stays in place and is
    // left for the resolver to judge.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return ResolveNameOrSpecial(host, max_solutions, allow_lookup, std::move(dns_lookup_function));
}

std::optional<CNetAddr> LookupHost(const std::string& name, bool allow_lookup, DnsLookupFunction dns_lookup_function)
{
    const auto addrs = LookupHosts(name, 1, allow_lookup, std::move(dns_lookup_function));
    if (addrs.empty()) return std::nullopt;
    return addrs.front();
}

// Every resolved address gets the same port. Given "host:80" and a default of 8080, the services
// carry port 80; given plain "host", they carry 8080.
std::vector<CService> LookupServices(const std::string& name, uint16_t default_port, bool allow_lookup,
                                     unsigned int max_solutions, DnsLookupFunction dns_lookup_function)
{
    if (name.empty() || !util::ContainsNoNUL(name)) return {};
    // Starts as the default, so that value stands unless SplitHostAndPort writes another.
    uint16_t port{default_port};
    std::string host;
    // The result only says whether a non-zero port was found; port and host are what count.
    (void)SplitHostAndPort(name, port, host);
    std::vector<CService> out;
    for (const CNetAddr& addr : ResolveNameOrSpecial(host, max_solutions, allow_lookup, std::move(dns_lookup_function))) {
        out.emplace_back(addr, port);
    }
    return out;
}

std::optional<CService> LookupService(const std::string& name, uint16_t default_port, bool allow_lookup,
                                      DnsLookupFunction dns_lookup_function)
{
    const auto services = LookupServices(name, default_port, allow_lookup, 1, std::move(dns_lookup_function));
    if (services.empty()) return std::nullopt;
    return services.front();
}

// Passes allow_lookup as false, so WrappedGetAddrInfo converts numeric text only. Failure gives a
// default CService rather than an empty optional; callers must check the result before using it.
CService LookupNumeric(const std::string& name, uint16_t default_port, DnsLookupFunction dns_lookup_function)
{
    if (!util::ContainsNoNUL(name)) return {};
    return LookupService(name, default_port, /*allow_lookup=*/false, std::move(dns_lookup_function)).value_or(CService{});
}

CSubNet LookupSubNet(const std::string& subnet_str)
{
    CSubNet subnet;
    if (!util::ContainsNoNUL(subnet_str)) return subnet;

    const size_t slash = subnet_str.find_last_of('/');
    // Without a slash, find_last_of returns npos and substr takes the whole text, so one path
    // serves the forms with and without a suffix.
    const std::string addr_str = subnet_str.substr(0, slash);
    const std::optional<CNetAddr> addr = LookupHost(addr_str, /*allow_lookup=*/false, g_dns_lookup_function);
    if (!addr) return subnet;
    // CNetAddr equality includes the network, so an fc address has to be mapped here to compare
    // equal to addresses mapped elsewhere. Port 0 is a filler: only the address part is kept.
    const CNetAddr network = MapFc00ToCJDNS(CService{*addr, 0});

    if (slash == std::string::npos) return CSubNet{network};

    const std::string suffix = subnet_str.substr(slash + 1);
    uint8_t prefix_len;
    if (ParseUInt8Strict(suffix, &prefix_len)) return CSubNet{network, prefix_len};
    if (const auto mask = LookupHost(suffix, /*allow_lookup=*/false, g_dns_lookup_function)) {
        return CSubNet{network, *mask};
    }
    return subnet;
}

// Relabels an IPv6 address whose first byte is 0xFC as CJDNS, provided CJDNS is reachable; 0xFD
// addresses stay IPv6. Both networks use 16 bytes, so changing m_net alone keeps the length in
// step with the network. Call it after the reachable networks are configured, or equal text may
// map differently before and after.
CService MapFc00ToCJDNS(const CService& service)
{
    CService ret{service};
    if (ret.IsIPv6() && ret.m_addr[0] == 0xFC && g_reachable_networks.Contains(NET_CJDNS)) {
        ret.m_net = NET_CJDNS;
    }
    return ret;
}

bool IsUnixSocketPath(const std::string& name)
{
    static constexpr std::string_view PREFIX{"unix:"};
    if (!name.starts_with(PREFIX)) return false;
    // The path and its terminating zero must fit sockaddr_un's path field.
    return name.size() - PREFIX.size() < sizeof(sockaddr_un::sun_path);
}

// Tells whether a port is in a fixed list of ports to avoid.
bool IsBadPort(uint16_t port)
{
    static constexpr std::array<uint16_t, 85> BAD_PORTS{
        1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,   53,
        69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,  123,
        135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,  532,
        540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3306,
        3389, 3659, 4045, 5060, 5061, 5432, 5900, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080, 27017,
    };
    // Binary search needs ascending order. The check also catches an entry removed without
    // lowering the array size: the missing element would become a trailing 0 and break the order.
    static_assert(std::is_sorted(BAD_PORTS.begin(), BAD_PORTS.end()));
    return std::binary_search(BAD_PORTS.begin(), BAD_PORTS.end(), port);
}

// In milliseconds; bounds the single wait in ConnectToSocket.
int g_connect_timeout{DEFAULT_CONNECT_TIMEOUT};
// Applies to each send and receive of the handshake separately, so a slow proxy can hold the whole
// exchange for longer than this.
std::chrono::milliseconds g_socks5_timeout{20000};
// Once set, InterruptibleRecv gives up with Interrupted. The handshake's sends are given the same
// object.
CThreadInterrupt g_proxy_interrupt;

namespace {

// Guards both the per-network table and the name proxy. Accessors copy a Proxy in or out under the
// lock, so no connection is made while holding it.
Mutex g_proxy_mutex;
Proxy g_network_proxies[NET_MAX] GUARDED_BY(g_proxy_mutex);
Proxy g_name_proxy GUARDED_BY(g_proxy_mutex);

constexpr std::string_view UNIX_PREFIX{"unix:"};

} // namespace

// Checks form only: for a Unix socket the prefix and length, otherwise the endpoint address. It
// doesn't test that anything is listening.
bool Proxy::IsValid() const
{
    if (is_unix_socket) return IsUnixSocketPath(unix_socket_path);
    return endpoint.IsValid();
}

std::string Proxy::ToString() const
{
    if (is_unix_socket) return unix_socket_path;
    return endpoint.ToStringWithPort();
}

// An invalid proxy is refused and the previous entry stays, so this function can replace an entry
// but not clear it. The assertion keeps net within the table, which has NET_MAX slots.
bool SetProxy(enum Network net, const Proxy& proxy)
{
    Assert(net >= 0 && net < NET_MAX);
    if (!proxy.IsValid()) return false;
    LOCK(g_proxy_mutex);
    g_network_proxies[net] = proxy;
    return true;
}

// Returns false and leaves proxy_out untouched when the slot holds no valid proxy.
bool GetProxy(enum Network net, Proxy& proxy_out)
{
    Assert(net >= 0 && net < NET_MAX);
    LOCK(g_proxy_mutex);
    if (!g_network_proxies[net].IsValid()) return false;
    proxy_out = g_network_proxies[net];
    return true;
}

// Compares addresses only, so a match on a different port still counts. The name proxy is not
// searched.
bool IsProxy(const CNetAddr& addr)
{
    LOCK(g_proxy_mutex);
    return std::any_of(std::begin(g_network_proxies), std::end(g_network_proxies),
                       [&](const Proxy& p) { return addr == static_cast<const CNetAddr&>(p.endpoint); });
}

bool SetNameProxy(const Proxy& proxy)
{
    if (!proxy.IsValid()) return false;
    LOCK(g_proxy_mutex);
    g_name_proxy = proxy;
    return true;
}

bool HaveNameProxy()
{
    LOCK(g_proxy_mutex);
    return g_name_proxy.IsValid();
}

bool GetNameProxy(Proxy& proxy_out)
{
    LOCK(g_proxy_mutex);
    if (!g_name_proxy.IsValid()) return false;
    proxy_out = g_name_proxy;
    return true;
}

// Returns null on failure. TCP and Unix sockets come back non-blocking and usable with select;
// sockets of other families are returned just as the system created them.
std::unique_ptr<Sock> CreateSockOS(int domain, int type, int protocol)
{
    // Onion, I2P and internal services have no socket family.
    if (domain == AF_UNSPEC) return nullptr;

    // Close-on-exec: commands the node runs must not inherit peer connections.
    const int fd{::socket(domain, type | SOCK_CLOEXEC, protocol)};
    if (fd < 0) return nullptr;
    auto sock{std::make_unique<Sock>(fd)};

    if (domain != AF_INET && domain != AF_INET6 && domain != AF_UNIX) return sock;

    // A descriptor at or above FD_SETSIZE can't be stored in an fd_set, so a select-based wait
    // could not handle it.
    if (!sock->IsSelectable()) {
        LogInfo("Cannot create connection: non-selectable socket created (fd >= FD_SETSIZE ?)\n");
        return nullptr;
    }
    // ConnectToSocket relies on this: a blocking connect would sit in the system call and ignore
    // g_connect_timeout.
    if (!sock->SetNonBlocking()) {
        LogInfo("Error setting socket to non-blocking: %s\n", SocketErrorString(errno));
        return nullptr;
    }
    // TCP_NODELAY turns off the batching of small writes. It is an optimization, so failing to set
    // it only leaves a log entry.
    if (domain != AF_UNIX && protocol == IPPROTO_TCP) {
        const int on{1};
        if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == -1) {
            LogDebug(VLog::NET, "Unable to set TCP_NODELAY on a newly created socket, continuing anyway\n");
        }
    }
    return sock;
}

// ConnectDirectly and Proxy::Connect both create their sockets through this variable, so replacing
// it redirects both.
SockFactory g_sock_factory{CreateSockOS};

// Starts a connect and, if it can't finish at once, waits for the outcome. True means the
// connection is established; the socket stays with the caller in either case.
bool ConnectToSocket(const Sock& sock, const sockaddr* addr, socklen_t addr_len, const std::string& dest_str,
                     bool manual_connection)
{
    if (sock.Connect(addr, addr_len) == 0) return true;
    // Saved at once, because later calls, logging included, may overwrite errno.
    const int err{errno};
    // EINPROGRESS is the usual answer of a non-blocking connect. The codes listed here lead to the
    // wait below; others are final failures.
    if (err != EINPROGRESS && err != EAGAIN && err != EWOULDBLOCK && err != EINVAL) {
        LogConnectFailure(manual_connection, "connect() to %s failed: %s", dest_str, SocketErrorString(err));
        return false;
    }

    Sock::Event occurred{0};
    if (!sock.Wait(std::chrono::milliseconds{g_connect_timeout}, Sock::RECV | Sock::SEND, &occurred)) {
        LogInfo("wait for connect to %s failed: %s\n", dest_str, SocketErrorString(errno));
        return false;
    }
    // Wait succeeded but reported no event, which means the time ran out.
    if (occurred == 0) {
        LogDebug(VLog::NET, "connection attempt to %s timed out\n", dest_str);
        return false;
    }

    // A socket also becomes ready when its connect fails, so readiness proves nothing by itself.
    // SO_ERROR holds the real outcome, with 0 for success.
    int sock_err{0};
    socklen_t sock_err_len{sizeof(sock_err)};
    if (sock.GetSockOpt(SOL_SOCKET, SO_ERROR, &sock_err, &sock_err_len) == -1) {
        LogInfo("getsockopt() for %s failed: %s\n", dest_str, SocketErrorString(errno));
        return false;
    }
    if (sock_err != 0) {
        LogConnectFailure(manual_connection, "connect() to %s failed after wait: %s", dest_str,
                          SocketErrorString(sock_err));
        return false;
    }
    return true;
}

// Works for destinations with a socket family. For onion, I2P or internal ones the default factory
// returns null, and those networks have to be reached by other means.
std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection)
{
    auto sock{g_sock_factory(dest.GetSAFamily(), SOCK_STREAM, IPPROTO_TCP)};
    if (!sock) {
        LogPrintLevel(VLog::NET, VLog::Level::Error, "Cannot create a socket for connecting to %s\n",
                      dest.ToStringWithPort());
        return nullptr;
    }

    sockaddr_storage sockaddr{};
    static_assert(sizeof(sockaddr) >= 128);
    // Goes in as the buffer's capacity and comes back as the length of the address written, which
    // connect needs.
    socklen_t len{sizeof(sockaddr)};
    if (!dest.FillSockAddr(reinterpret_cast<struct sockaddr*>(&sockaddr), &len)) {
        LogInfo("Cannot get sockaddr for %s: unsupported network\n", dest.ToStringWithPort());
        return nullptr;
    }

    if (!ConnectToSocket(*sock, reinterpret_cast<struct sockaddr*>(&sockaddr), len, dest.ToStringWithPort(),
                         manual_connection)) {
        return nullptr;
    }
    return sock;
}

// Connects to the proxy itself, not to a destination behind it; the SOCKS5 handshake is a separate
// step for the caller.
std::unique_ptr<Sock> Proxy::Connect() const
{
    if (!IsValid()) return nullptr;
    if (!is_unix_socket) return ConnectDirectly(endpoint, /*manual_connection=*/true);

    auto sock{g_sock_factory(AF_UNIX, SOCK_STREAM, 0)};
    if (!sock) {
        LogPrintLevel(VLog::NET, VLog::Level::Error, "Cannot create a socket for connecting to %s\n",
                      unix_socket_path);
        return nullptr;
    }

    // The stored text keeps its "unix:" prefix, which is not part of the file name: "unix:/tmp/s"
    // connects to "/tmp/s".
    const std::string path{unix_socket_path.substr(UNIX_PREFIX.size())};
    // Zero-initialized, so the bytes after the copied path already terminate it.
    sockaddr_un addrun{};
    addrun.sun_family = AF_UNIX;
    // Leave room for the terminating zero; a valid proxy's path always fits.
    std::memcpy(addrun.sun_path, path.data(), std::min(path.size(), sizeof(addrun.sun_path) - 1));
    if (!ConnectToSocket(*sock, reinterpret_cast<const struct sockaddr*>(&addrun), sizeof(addrun), path,
                         /*manual_connection=*/true)) {
        return nullptr;
    }
    return sock;
}

// Reads exactly len bytes or reports why it couldn't. The timeout covers the whole read, not each
// chunk. On any result but Ok, part of the buffer may be filled and those bytes are gone from the
// stream, so the connection can't be resumed.
RecvResult InterruptibleRecv(uint8_t* data, size_t len, std::chrono::milliseconds timeout, const Sock& sock)
{
    if (len == 0) return RecvResult::Ok;
    using Clock = std::chrono::steady_clock;
    // Caps one wait, so an interrupt is noticed within about a second even if the proxy stays
    // silent for a 20-second timeout.
    static constexpr std::chrono::milliseconds MAX_WAIT{1000};
    auto now{Clock::now()};
    const auto deadline{now + timeout};
    while (now < deadline) {
        // MSG_DONTWAIT: even a blocking socket must not sit in recv(2) past the interrupt.
        const ssize_t ret{sock.Recv(data, len, MSG_DONTWAIT)};
        if (ret > 0) {
            if (g_proxy_interrupt) return RecvResult::Interrupted;
            now = Clock::now();
            const auto got{static_cast<size_t>(ret)};
            if (got >= len) return RecvResult::Ok;
            data += got;
            len -= got;
            continue;
        }
        // Zero from recv means the other side closed the stream; len is above zero here, so it
        // can't be an empty read.
        if (ret == 0) return RecvResult::Disconnected;

        const int err{errno};
        if (err != EINPROGRESS && err != EAGAIN && err != EWOULDBLOCK && err != EINVAL) {
            return RecvResult::NetworkError;
        }
        // Rounded up, so that a remainder of 0.4 ms waits for 1 ms. Truncation would give a zero
        // wait and spin until the deadline.
        const auto left{std::chrono::ceil<std::chrono::milliseconds>(deadline - now)};
        if (!sock.Wait(std::min(left, MAX_WAIT), Sock::RECV)) return RecvResult::NetworkError;
        if (g_proxy_interrupt) return RecvResult::Interrupted;
        now = Clock::now();
    }
    return RecvResult::Timeout;
}

// The low codes are the standard SOCKS5 replies; those from 0xF0 are Tor's extensions for onion
// services.
std::string Socks5ReplyText(uint8_t reply)
{
    switch (reply) {
    case 0x01: return "general failure";
    case 0x02: return "connection not allowed";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "protocol error";
    case 0x08: return "address type not supported";
    case 0xF0: return "onion service descriptor can not be found";
    case 0xF1: return "onion service descriptor is invalid";
    case 0xF2: return "onion service introduction failed";
    case 0xF3: return "onion service rendezvous failed";
    case 0xF4: return "onion service missing client authorization";
    case 0xF5: return "onion service wrong client authorization";
    case 0xF6: return "onion service invalid address";
    case 0xF7: return "onion service introduction timed out";
    }
    return strprintf("unknown (0x%02x)", reply);
}

namespace {

constexpr uint8_t SOCKS5_VERSION{0x05};
// The username/password step has its own version number, distinct from the SOCKS version byte.
constexpr uint8_t SOCKS5_AUTH_VERSION{0x01};
constexpr uint8_t SOCKS5_METHOD_NONE{0x00};
constexpr uint8_t SOCKS5_METHOD_USER_PASSWORD{0x02};
constexpr uint8_t SOCKS5_CMD_CONNECT{0x01};
constexpr uint8_t SOCKS5_ATYP_IPV4{0x01};
constexpr uint8_t SOCKS5_ATYP_DOMAINNAME{0x03};
constexpr uint8_t SOCKS5_ATYP_IPV6{0x04};
// Lengths are sent in one byte, which limits names, usernames and passwords to 255 bytes.
constexpr size_t SOCKS5_MAX_FIELD{255};

// Runs the handshake in protocol order: greeting, optional login, connect request, reply. After
// true the socket carries the destination's data; after false the stream may be at any point and
// should be dropped. The destination goes out as a name, so the proxy resolves it and no local
// lookup occurs.
bool Socks5Exchange(const std::string& dest, uint16_t port, const std::optional<ProxyCredentials>& credentials,
                    const Sock& sock)
{
    LogDebug(VLog::NET, "SOCKS5 connecting %s\n", dest);
    // Checked before anything is sent, since the cast to one byte further down would shorten the
    // length: 256 would become 0.
    if (dest.size() > SOCKS5_MAX_FIELD) {
        LogError("Hostname too long\n");
        return false;
    }

    // Version, number of methods, then the methods: 05 02 00 02 with credentials, 05 01 00
    // without.
    std::vector<uint8_t> greeting{SOCKS5_VERSION};
    if (credentials) {
        greeting.insert(greeting.end(), {0x02, SOCKS5_METHOD_NONE, SOCKS5_METHOD_USER_PASSWORD});
    } else {
        greeting.insert(greeting.end(), {0x01, SOCKS5_METHOD_NONE});
    }
    sock.SendComplete(greeting, g_socks5_timeout, g_proxy_interrupt);

    uint8_t method_reply[2];
    if (InterruptibleRecv(method_reply, sizeof(method_reply), g_socks5_timeout, sock) != RecvResult::Ok) {
        LogInfo("Socks5() connect to %s:%d failed: InterruptibleRecv() timeout or other failure\n", dest, port);
        return false;
    }
    if (method_reply[0] != SOCKS5_VERSION) {
        LogError("Proxy failed to initialize\n");
        return false;
    }
    // The proxy may still pick "no authentication" after credentials were offered; the login is
    // then skipped.
    if (method_reply[1] == SOCKS5_METHOD_USER_PASSWORD && credentials) {
        if (credentials->username.size() > SOCKS5_MAX_FIELD || credentials->password.size() > SOCKS5_MAX_FIELD) {
            LogError("Proxy username or password too long\n");
            return false;
        }
        LogDebug(VLog::PROXY, "SOCKS5 sending username/password authentication\n");
        std::vector<uint8_t> auth{SOCKS5_AUTH_VERSION};
        auth.push_back(static_cast<uint8_t>(credentials->username.size()));
        auth.insert(auth.end(), credentials->username.begin(), credentials->username.end());
        auth.push_back(static_cast<uint8_t>(credentials->password.size()));
        auth.insert(auth.end(), credentials->password.begin(), credentials->password.end());
        sock.SendComplete(auth, g_socks5_timeout, g_proxy_interrupt);

        uint8_t auth_reply[2];
        if (InterruptibleRecv(auth_reply, sizeof(auth_reply), g_socks5_timeout, sock) != RecvResult::Ok) {
            LogError("Error reading proxy authentication response\n");
            return false;
        }
        if (auth_reply[0] != SOCKS5_AUTH_VERSION || auth_reply[1] != 0x00) {
            LogError("Proxy authentication unsuccessful\n");
            return false;
        }
    } else if (method_reply[1] != SOCKS5_METHOD_NONE) {
        // Reached also when the proxy demands a password although none was offered, or accepts
        // none of the offered methods.
        LogError("Proxy requested wrong authentication method %02x\n", method_reply[1]);
        return false;
    }

    // For "abc" and port 443 the request is 05 01 00 03, 03, 61 62 63, 01 BB: header, name length,
    // name, and the port with its high byte first.
    std::vector<uint8_t> request{SOCKS5_VERSION, SOCKS5_CMD_CONNECT, 0x00, SOCKS5_ATYP_DOMAINNAME};
    request.push_back(static_cast<uint8_t>(dest.size()));
    request.insert(request.end(), dest.begin(), dest.end());
    request.push_back(static_cast<uint8_t>(port >> 8));
    request.push_back(static_cast<uint8_t>(port & 0xFF));
    sock.SendComplete(request, g_socks5_timeout, g_proxy_interrupt);

    uint8_t reply[4];
    if (const RecvResult res{InterruptibleRecv(reply, sizeof(reply), g_socks5_timeout, sock)};
        res != RecvResult::Ok) {
        // A timeout is not logged as an error: the proxy replies after trying the destination, so
        // an unresponsive peer can look just like this.
        if (res != RecvResult::Timeout) LogError("Error while reading proxy response\n");
        return false;
    }
    if (reply[0] != SOCKS5_VERSION) {
        LogError("Proxy failed to accept request\n");
        return false;
    }
    if (reply[1] != 0x00) {
        LogDebug(VLog::NET, "Socks5() connect to %s:%d failed: %s\n", dest, port, Socks5ReplyText(reply[1]));
        return false;
    }
    if (reply[2] != 0x00) {
        LogError("Error: malformed proxy response\n");
        return false;
    }

    // The bound address and port are read only to leave the stream at the peer's first byte.
    uint8_t bound[SOCKS5_MAX_FIELD];
    RecvResult res;
    // The length of the bound address depends on its type, so an unknown type leaves no way to
    // find the end of the reply.
    switch (reply[3]) {
    case SOCKS5_ATYP_IPV4:
        res = InterruptibleRecv(bound, 4, g_socks5_timeout, sock);
        break;
    case SOCKS5_ATYP_IPV6:
        res = InterruptibleRecv(bound, 16, g_socks5_timeout, sock);
        break;
    case SOCKS5_ATYP_DOMAINNAME: {
        uint8_t name_len;
        if (InterruptibleRecv(&name_len, 1, g_socks5_timeout, sock) != RecvResult::Ok) {
            LogError("Error reading from proxy\n");
            return false;
        }
        // A one-byte length can't exceed the 255-byte buffer. A length of 0 returns Ok without
        // reading.
        res = InterruptibleRecv(bound, name_len, g_socks5_timeout, sock);
        break;
    }
    default:
        LogError("Error: malformed proxy response\n");
        return false;
    }
    if (res != RecvResult::Ok) {
        LogError("Error reading from proxy\n");
        return false;
    }
    if (InterruptibleRecv(bound, 2, g_socks5_timeout, sock) != RecvResult::Ok) {
        LogError("Error reading from proxy\n");
        return false;
    }
    LogDebug(VLog::NET, "SOCKS5 connected %s\n", dest);
    return true;
}

} // namespace

// Turns standard exceptions thrown during the exchange into a logged false, so callers have one
// failure path.
bool Socks5(const std::string& dest, uint16_t port, const std::optional<ProxyCredentials>& credentials,
            const Sock& sock)
{
    try {
        return Socks5Exchange(dest, port, credentials, sock);
    } catch (const std::exception& e) {
        LogError("Error during SOCKS5 proxy handshake: %s\n", e.what());
        return false;
    }
}

// Sets proxy_connection_failed only when the proxy itself can't be reached, which separates that
// case from a failed handshake or destination. The flag is never cleared here, so the caller must
// initialize it to false.
std::unique_ptr<Sock> ConnectThroughProxy(const Proxy& proxy, const std::string& dest, uint16_t port,
                                          bool& proxy_connection_failed)
{
    auto sock{proxy.Connect()};
    if (!sock) {
        proxy_connection_failed = true;
        return nullptr;
    }

    std::optional<ProxyCredentials> credentials;
    if (proxy.randomize_credentials) {
        // One prefix per process, so that streams of different runs never share credentials, and a
        // counter that makes each connection's pair unique within the run.
        static const std::string prefix{[] {
            unsigned char bytes[8];
            GetRandomBytes(bytes);
            return HexStr(bytes) + "-";
        }()};
        // Relaxed ordering is enough: the counter only has to give distinct values and orders no
        // other data.
        static std::atomic<uint64_t> counter{0};
        // Eight random bytes make 16 hex digits, so the first name is those digits, a dash and 0.
        // It serves as both username and password; a proxy that isolates streams by credentials,
        // as Tor does, then keeps the connections apart.
        const std::string name{strprintf("%s%i", prefix, counter.fetch_add(1, std::memory_order_relaxed))};
        credentials = ProxyCredentials{name, name};
    }

    if (!Socks5(dest, port, credentials, *sock)) return nullptr;
    return sock;
}
