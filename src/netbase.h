#ifndef TARNWICK_NETBASE_H
#define TARNWICK_NETBASE_H

#include <logging.h>
#include <netaddress.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/sock.h>
#include <util/strencodings.h>
#include <util/threadinterrupt.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <sys/socket.h>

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

static constexpr int DEFAULT_CONNECT_TIMEOUT{5000};
/** Milliseconds an outbound connect may take (-timeout); set by start-up before connections begin. */
extern int g_connect_timeout;

/** Time allowed for each send and receive of a SOCKS5 exchange. Not an option; tests shorten it. */
extern std::chrono::milliseconds g_socks5_timeout;

/** Aborts SOCKS5 exchanges in progress; triggered once at shutdown and never reset. */
extern CThreadInterrupt g_proxy_interrupt;

/** A SOCKS5 proxy: a TCP endpoint, or a UNIX socket given as "unix:<path>". */
class Proxy
{
public:
    Proxy() = default;
    explicit Proxy(const CService& endpoint_in, bool randomize_credentials_in = false)
        : endpoint{endpoint_in}, randomize_credentials{randomize_credentials_in} {}
    explicit Proxy(std::string unix_socket_path_in, bool randomize_credentials_in = false)
        : unix_socket_path{std::move(unix_socket_path_in)}, is_unix_socket{true},
          randomize_credentials{randomize_credentials_in} {}

    CService endpoint;
    /** The whole text, "unix:" prefix included. */
    std::string unix_socket_path;
    bool is_unix_socket{false};
    /** Fresh credentials per connection, so that the proxy keeps our streams apart. */
    bool randomize_credentials{false};

    bool IsValid() const;
    /** The UNIX path text, or the endpoint with its port. */
    std::string ToString() const;
    /** A connected socket to the proxy itself, or null. */
    std::unique_ptr<Sock> Connect() const;
};

/** User name and password for the SOCKS5 user/password method. */
struct ProxyCredentials {
    std::string username;
    std::string password;
};

/** Stores the proxy for a network; false, changing nothing, when the proxy is invalid. */
bool SetProxy(enum Network net, const Proxy& proxy);
/** Copies out the network's proxy when one is set; false, leaving `proxy_out` untouched, otherwise. */
bool GetProxy(enum Network net, Proxy& proxy_out);
/** Whether the address (port ignored) is the endpoint of any network's proxy. */
bool IsProxy(const CNetAddr& addr);
/** The proxy for connections to names that are not resolved locally. */
bool SetNameProxy(const Proxy& proxy);
bool HaveNameProxy();
bool GetNameProxy(Proxy& proxy_out);

/** Makes a socket for (domain, type, protocol), or null. */
using SockFactory = std::function<std::unique_ptr<Sock>(int, int, int)>;

/**
 * The operating system's socket, prepared for our use: non-blocking, and TCP_NODELAY for TCP. Null
 * for AF_UNSPEC (networks without a socket family) and on any failure.
 */
std::unique_ptr<Sock> CreateSockOS(int domain, int type, int protocol);

/** Every socket of this file is made through it; tests substitute their own. */
extern SockFactory g_sock_factory;

/** Logs a failed connect: always for a manual connection, as a "net" debug line otherwise. */
template <typename... Args>
void LogConnectFailure(bool manual_connection, const char* fmt, const Args&... args)
{
    if (manual_connection) {
        LogInfo("%s\n", tinyformat::format(fmt, args...));
    } else {
        LogDebug(VLog::NET, "%s\n", tinyformat::format(fmt, args...));
    }
}

/** Connects the (non-blocking) socket, waiting at most g_connect_timeout; false after logging why. */
bool ConnectToSocket(const Sock& sock, const sockaddr* addr, socklen_t addr_len, const std::string& dest_str,
                     bool manual_connection);

/** A socket connected to the destination without a proxy, or null. */
std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection);

enum class RecvResult : uint8_t {
    Ok = 0,
    Timeout = 1,
    Disconnected = 2,
    NetworkError = 3,
    Interrupted = 4,
};

/**
 * Receives exactly `len` bytes within `timeout`, giving up soon after g_proxy_interrupt fires (it
 * never waits more than a second between looks at it).
 */
RecvResult InterruptibleRecv(uint8_t* data, size_t len, std::chrono::milliseconds timeout, const Sock& sock);

/** The text of a SOCKS5 reply code. */
std::string Socks5ReplyText(uint8_t reply);

/**
 * Asks the SOCKS5 proxy on `sock` to connect to dest:port, the destination always sent as a name.
 * False after logging why; never throws.
 */
bool Socks5(const std::string& dest, uint16_t port, const std::optional<ProxyCredentials>& credentials,
            const Sock& sock);

/**
 * A socket connected through the proxy to dest:port, or null. `proxy_connection_failed` is set only
 * when the proxy itself cannot be reached; a refusal by the proxy leaves it alone.
 */
std::unique_ptr<Sock> ConnectThroughProxy(const Proxy& proxy, const std::string& dest, uint16_t port,
                                          bool& proxy_connection_failed);

#endif // TARNWICK_NETBASE_H
