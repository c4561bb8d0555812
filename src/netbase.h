#ifndef TARNWICK_NETBASE_H
#define TARNWICK_NETBASE_H

#include <netaddress.h>
#include <sync.h>
#include <util/strencodings.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

/** Whether peer names may be resolved through DNS (-dns). */
extern bool g_name_lookup;

/** The name of a network ("ipv4", "onion", ...). */
std::string GetNetworkName(enum Network net);
/** The names of the networks a user can choose, optionally with "not_publicly_routable". */
std::vector<std::string> GetNetworkNames(bool append_unroutable = false);
/** The network a name stands for, in any case; NET_UNROUTABLE when it names none. */
enum Network ParseNetwork(const std::string& net);

inline bool IsIPv4OrIPv6(Network net) { return net == NET_IPV4 || net == NET_IPV6; }

/** The networks outbound connections may use. */
class ReachableNetworks
{
public:
    ReachableNetworks();

    void Add(Network net) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void Remove(Network net) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void RemoveAll() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    [[nodiscard]] bool Contains(Network net) const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** Whether the address's network (GetNetwork) is reachable. */
    [[nodiscard]] bool Contains(const CNetAddr& addr) const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    [[nodiscard]] std::unordered_set<Network> All() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    mutable Mutex m_mutex;
    std::unordered_set<Network> m_reachable GUARDED_BY(m_mutex);
};

extern ReachableNetworks g_reachable_networks;

/** Resolves a name to addresses; the flag says whether a DNS query may be made. */
using DnsLookupFunction = std::function<std::vector<CNetAddr>(const std::string&, bool)>;

/** The operating system resolver: numeric text only when lookups are not allowed. */
std::vector<CNetAddr> WrappedGetAddrInfo(const std::string& name, bool allow_lookup);

/** The resolver every lookup uses unless given another; tests replace it. */
extern DnsLookupFunction g_dns_lookup_function;

/**
 * An onion or I2P name as its single address; any other name through the lookup function, without
 * internal addresses, at most max_solutions of them (0: no limit).
 */
std::vector<CNetAddr> ResolveNameOrSpecial(const std::string& name, unsigned int max_solutions, bool allow_lookup,
                                           DnsLookupFunction dns_lookup_function);

/** Addresses of a host name (brackets around it are removed). */
std::vector<CNetAddr> LookupHosts(const std::string& name, unsigned int max_solutions, bool allow_lookup,
                                  DnsLookupFunction dns_lookup_function = g_dns_lookup_function);
/** The first address of a host name. */
std::optional<CNetAddr> LookupHost(const std::string& name, bool allow_lookup,
                                   DnsLookupFunction dns_lookup_function = g_dns_lookup_function);
/** Services of "host", "host:port" or "[ipv6]:port"; default_port when the text has no valid port. */
std::vector<CService> LookupServices(const std::string& name, uint16_t default_port, bool allow_lookup,
                                     unsigned int max_solutions,
                                     DnsLookupFunction dns_lookup_function = g_dns_lookup_function);
/** The first service of such a text. */
std::optional<CService> LookupService(const std::string& name, uint16_t default_port, bool allow_lookup,
                                      DnsLookupFunction dns_lookup_function = g_dns_lookup_function);
/** A numeric address or onion/I2P name with an optional port; the default service (:: port 0) otherwise. */
CService LookupNumeric(const std::string& name, uint16_t default_port = 0,
                       DnsLookupFunction dns_lookup_function = g_dns_lookup_function);
/** "address", "address/prefix length" or "address/mask address"; an invalid subnet when unparsable. */
CSubNet LookupSubNet(const std::string& subnet_str);

/** The service with an fc00::/8 IPv6 address turned into a CJDNS one while CJDNS is reachable. */
CService MapFc00ToCJDNS(const CService& service);

/** Whether the text is "unix:" and a path that fits a UNIX socket address. */
bool IsUnixSocketPath(const std::string& name);

/** Whether outbound connections avoid the port (well-known services of other protocols). */
bool IsBadPort(uint16_t port);

#endif // TARNWICK_NETBASE_H
