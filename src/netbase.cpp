#include <netbase.h>

#include <logging.h>
#include <util/string.h>

#include <algorithm>
#include <array>
#include <util/check.h>
#include <memory>

#include <netdb.h>
#include <sys/un.h>

bool g_name_lookup{true};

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

bool ReachableNetworks::Contains(const CNetAddr& addr) const
{
    return Contains(addr.GetNetwork());
}

std::unordered_set<Network> ReachableNetworks::All() const
{
    LOCK(m_mutex);
    return m_reachable;
}

ReachableNetworks g_reachable_networks;

std::vector<CNetAddr> WrappedGetAddrInfo(const std::string& name, bool allow_lookup)
{
    struct addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Without lookups only numeric text is converted: no DNS query leaves the process.
    hints.ai_flags = allow_lookup ? AI_ADDRCONFIG : AI_NUMERICHOST;

    struct addrinfo* res{nullptr};
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0 && (hints.ai_flags & AI_ADDRCONFIG)) {
        // A host without configured addresses of either family still resolves names such as "localhost".
        hints.ai_flags &= ~AI_ADDRCONFIG;
        rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    }
    if (rc != 0) return {};
    const std::unique_ptr<struct addrinfo, decltype(&freeaddrinfo)> guard{res, &freeaddrinfo};

    std::vector<CNetAddr> out;
    for (const struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            Assert(ai->ai_addrlen >= sizeof(sockaddr_in));
            struct sockaddr_in sin;
            std::memcpy(&sin, ai->ai_addr, sizeof(sin));
            out.emplace_back(sin.sin_addr);
        } else if (ai->ai_family == AF_INET6) {
            Assert(ai->ai_addrlen >= sizeof(sockaddr_in6));
            struct sockaddr_in6 sin6;
            std::memcpy(&sin6, ai->ai_addr, sizeof(sin6));
            out.emplace_back(sin6.sin6_addr, sin6.sin6_scope_id);
        }
    }
    return out;
}

DnsLookupFunction g_dns_lookup_function{WrappedGetAddrInfo};

std::vector<CNetAddr> ResolveNameOrSpecial(const std::string& name, unsigned int max_solutions, bool allow_lookup,
                                           DnsLookupFunction dns_lookup_function)
{
    if (!util::ContainsNoNUL(name)) return {};
    {
        CNetAddr special;
        // Onion and I2P names never reach a resolver.
        if (special.SetSpecial(name)) return {special};
    }
    std::vector<CNetAddr> out;
    for (const CNetAddr& addr : dns_lookup_function(name, allow_lookup)) {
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
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return ResolveNameOrSpecial(host, max_solutions, allow_lookup, std::move(dns_lookup_function));
}

std::optional<CNetAddr> LookupHost(const std::string& name, bool allow_lookup, DnsLookupFunction dns_lookup_function)
{
    const auto addrs = LookupHosts(name, 1, allow_lookup, std::move(dns_lookup_function));
    if (addrs.empty()) return std::nullopt;
    return addrs.front();
}

std::vector<CService> LookupServices(const std::string& name, uint16_t default_port, bool allow_lookup,
                                     unsigned int max_solutions, DnsLookupFunction dns_lookup_function)
{
    if (name.empty() || !util::ContainsNoNUL(name)) return {};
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
    const std::string addr_str = subnet_str.substr(0, slash);
    const std::optional<CNetAddr> addr = LookupHost(addr_str, /*allow_lookup=*/false, g_dns_lookup_function);
    if (!addr) return subnet;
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

bool IsBadPort(uint16_t port)
{
    static constexpr std::array<uint16_t, 85> BAD_PORTS{
        1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,   53,
        69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,  123,
        135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,  532,
        540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3306,
        3389, 3659, 4045, 5060, 5061, 5432, 5900, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080, 27017,
    };
    static_assert(std::is_sorted(BAD_PORTS.begin(), BAD_PORTS.end()));
    return std::binary_search(BAD_PORTS.begin(), BAD_PORTS.end(), port);
}
