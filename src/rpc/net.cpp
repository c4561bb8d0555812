// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/net.h>

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <clientversion.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <netbase.h>
#include <node/connection_types.h>
#include <node/context.h>
#include <node/warnings.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Implements the node's network RPC commands: they report peers, traffic, bans and known
// addresses, and change connections, bans and address tables. Each command function builds an
// RPCHelpMan that joins the help text, the argument and result descriptions and a handler lambda,
// and RegisterNetRPCCommands puts these functions into the RPC table. A handler takes the manager
// it needs from the node context of the request, checks its arguments, calls the manager and turns
// the answer into a UniValue. Many refusals leave as thrown errors, while addpeeraddress reports
// failure in its result. Handlers keep no state between calls.
extern RecursiveMutex cs_main;

// These entries are help text only. getpeerinfo and addnode join them with a comma and a line
// break, so an entry carries neither at its end. ConnectionTypeFromString compares with
// ConnectionTypeAsString and does not read this list: a changed word here alters the help but not
// the values a caller may pass.
const std::vector<std::string> CONNECTION_TYPE_HELP{
    "outbound-full-relay (default automatic connections)",
    "block-relay-only (does not relay transactions or addresses)",
    "inbound (initiated by the peer)",
    "manual (added via addnode RPC or -addnode/-connect configuration options; protected from DoS disconnection and not required to be full nodes as other outbound peers are)",
    "addr-fetch (short-lived automatic connection for soliciting addresses)",
    "feeler (short-lived automatic connection for testing addresses)",
};

// Joined into the getpeerinfo help. The value reported there comes from TransportTypeAsString, so
// the leading word of an entry has to stay equal to what that function gives, or the help
// describes values that callers do not see.
const std::vector<std::string> TRANSPORT_TYPE_HELP{
    "detecting (peer could be v1 or v2)",
    "v1 (plaintext transport protocol)",
    "v2 (VEP324 encrypted transport protocol)",
};

// Yields one string for each name from ServiceFlagNames, in the same order. It takes the raw
// 64-bit value, so getpeerinfo and getnetworkinfo cast their flags once and use the same number
// for the hex string and for these names, which keeps the two members in agreement.
UniValue ServiceFlagsToJson(uint64_t flags)
{
    UniValue names{UniValue::VARR};
    for (const std::string& name : ServiceFlagNames(flags)) names.push_back(name);
    return names;
}

// Calling this function only describes the command; the lambda runs when a request comes in.
// EnsureConnman hands back a reference, so there is no pointer to test here, unlike in
// getnetworkinfo, which looks at node.connman itself.
RPCHelpMan getconnectioncount()
{
    return RPCHelpMan{
        "getconnectioncount",
        "\nReturns the number of connections to other nodes.\n",
        {},
        {RPCResult{RPCResult::Type::NUM, "", "The connection count"}},
        CliHelpExample("getconnectioncount", "") + RpcHelpExample("getconnectioncount", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureConnman(node)};
            // The braces turn the count into one fixed integer type for UniValue and would fail to
            // compile if the conversion could lose bits. The same form is used for the other
            // counts, ports and AS numbers.
            return uint64_t{connman.CountPeers(ConnectionDirection::Both)};
        }};
}

// The handler passes the request on and returns null at once, without waiting for a peer to
// answer. A caller reads the outcome later from getpeerinfo, where pingtime may still be that of
// an earlier ping until the new answer is in.
RPCHelpMan ping()
{
    return RPCHelpMan{
        "ping",
        "\nRequests that a ping be sent to all other nodes, to measure ping time.\n"
        "Results are provided in getpeerinfo.\n"
        "Ping command is handled in queue with all other commands, so it measures processing backlog, not just network ping.\n",
        {},
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("ping", "") + RpcHelpExample("ping", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            EnsurePeerman(node).RequestPingAll();
            return UniValue{};
        }};
}

namespace {

//! The sentinel of a minimum ping time that was never measured.
constexpr int64_t NET_RPC_NO_MIN_PING{std::numeric_limits<int64_t>::max()};

//! Microseconds as a real number of seconds.
UniValue NetRpcMicrosToSeconds(std::chrono::microseconds us)
{
    // The count becomes a double before the division, so fractions survive: 250,000 microseconds
    // give 0.25, where an integer division by 1,000,000 would give 0.
    return UniValue{static_cast<double>(us.count()) / 1e6};
}

// Drops message types with a zero count, which keeps the object short; the result description
// tells callers to read an absent type as 0. For example, addr with 0 and ping with 32 give an
// object with ping alone. The map is ordered, so the keys come out sorted by type name.
UniValue NetRpcBytesPerMsg(const std::map<std::string, uint64_t>& counts)
{
    UniValue obj{UniValue::VOBJ};
    for (const auto& [type, bytes] : counts) {
        if (bytes > 0) obj.pushKV(type, bytes);
    }
    return obj;
}

} // namespace

// Merges two sources for each peer: the CNodeStats from the connection manager and the
// PeerSyncStats that the peer manager copies by peer id. They are read one after the other, so a
// peer's traffic figures and its sync state can differ by a moment. The members marked optional in
// the result are those the handler pushes under a condition; if a push becomes conditional or
// stops being so, its description has to change with it.
RPCHelpMan getpeerinfo()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "getpeerinfo",
        "Returns data about each connected network peer as a json array of objects.",
        {},
        {RPCResult{
            T::ARR, "", "",
            {{T::OBJ, "", "",
              {
                  {T::NUM, "id", "Peer index"},
                  {T::STR, "addr", "(host:port) The IP address and port of the peer"},
                  {T::STR, "addrbind", /*optional=*/true, "(ip:port) Bind address of the connection to the peer"},
                  {T::STR, "addrlocal", /*optional=*/true, "(ip:port) Local address as reported by the peer"},
                  {T::STR, "network", "Network (" + util::Join(GetNetworkNames(/*append_unroutable=*/true), ", ") + ")"},
                  {T::NUM, "mapped_as", /*optional=*/true,
                   "Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for diversifying\n"
                   "peer selection (only displayed if the -asmap config option is set)"},
                  {T::STR_HEX, "services", "The services offered"},
                  {T::ARR, "servicesnames", "the services offered, in human-readable form",
                   {{T::STR, "SERVICE_NAME", "the service name if it is recognised"}}},
                  {T::BOOL, "relaytxes", "Whether we relay transactions to this peer"},
                  {T::NUM_TIMESTAMP, "lastsend", "The " + UNIX_EPOCH_TIME + " of the last send"},
                  {T::NUM_TIMESTAMP, "lastrecv", "The " + UNIX_EPOCH_TIME + " of the last receive"},
                  {T::NUM_TIMESTAMP, "last_transaction", "The " + UNIX_EPOCH_TIME + " of the last valid transaction received from this peer"},
                  {T::NUM_TIMESTAMP, "last_block", "The " + UNIX_EPOCH_TIME + " of the last block received from this peer"},
                  {T::NUM_TIMESTAMP, "last_block_announcement", "The " + UNIX_EPOCH_TIME + " this peer was first to announce a block"},
                  {T::NUM, "bytessent", "The total bytes sent"},
                  {T::NUM, "bytesrecv", "The total bytes received"},
                  {T::NUM, "cpu_load", /*optional=*/true,
                   "Total CPU time spent processing messages to/from the peer, in per milles (‰) of the connection duration, "
                   "if supported by the platform and measured. High CPU time is not necessarily a bad thing - new valid "
                   "transactions and blocks require it be validated."},
                  {T::NUM_TIMESTAMP, "conntime", "The " + UNIX_EPOCH_TIME + " of the connection"},
                  {T::NUM, "timeoffset", "The time offset in seconds"},
                  {T::NUM, "pingtime", /*optional=*/true, "The last ping time in seconds, if any"},
                  {T::NUM, "minping", /*optional=*/true, "The minimum observed ping time in seconds, if any"},
                  {T::NUM, "pingwait", /*optional=*/true, "The duration in seconds of an outstanding ping (if non-zero)"},
                  {T::NUM, "version", "The peer version, such as 70001"},
                  {T::STR, "subver", "The string version"},
                  {T::BOOL, "inbound", "Inbound (true) or Outbound (false)"},
                  {T::BOOL, "vep152_hb_to", "Whether we selected peer as (compact blocks) high-bandwidth peer"},
                  {T::BOOL, "vep152_hb_from", "Whether peer selected us as (compact blocks) high-bandwidth peer"},
                  {T::NUM, "startingheight", "The starting height (block) of the peer"},
                  {T::NUM, "presynced_headers", "The current height of header pre-synchronization with this peer, or -1 if no low-work sync is in progress"},
                  {T::NUM, "synced_headers", "The last header we have in common with this peer"},
                  {T::NUM, "synced_blocks", "The last block we have in common with this peer"},
                  {T::ARR, "inflight", "",
                   {{T::NUM, "n", "The heights of blocks we're currently asking from this peer"}}},
                  {T::BOOL, "addr_relay_enabled", "Whether we participate in address relay with this peer"},
                  {T::NUM, "addr_processed", "The total number of addresses processed, excluding those dropped due to rate limiting"},
                  {T::NUM, "addr_rate_limited", "The total number of addresses dropped due to rate limiting"},
                  {T::ARR, "permissions", "Any special permissions that have been granted to this peer",
                   {{T::STR, "permission_type", util::Join(NET_PERMISSION_HELP, ",\n") + ".\n"}}},
                  {T::BOOL, "forced_inbound", "Whether this peer forced a connection by evicting another."},
                  {T::NUM, "minfeefilter", "The minimum fee rate for transactions this peer accepts"},
                  {T::OBJ_USER_KEYS, "bytessent_per_msg", "",
                   {{T::NUM, "msg", "The total bytes sent aggregated by message type\n"
                                    "When a message type is not listed in this json object, the bytes sent are 0.\n"
                                    "Only known message types can appear as keys in the object."}}},
                  {T::OBJ_USER_KEYS, "bytesrecv_per_msg", "",
                   {{T::NUM, "msg", "The total bytes received aggregated by message type\n"
                                    "When a message type is not listed in this json object, the bytes received are 0.\n"
                                    "Only known message types can appear as keys in the object and all bytes received\n"
                                    "of unknown message types are listed under '" + MESSAGE_TYPE_OTHER + "'."}}},
                  {T::STR, "connection_type", "Type of connection: \n" + util::Join(CONNECTION_TYPE_HELP, ",\n") +
                                                  ".\nPlease note this output is unlikely to be stable in upcoming releases as we iterate to\n"
                                                  "best capture connection behaviors."},
                  {T::STR, "transport_protocol_type", "Type of transport protocol: \n" + util::Join(TRANSPORT_TYPE_HELP, ",\n") + ".\n"},
                  {T::STR, "session_id", "The session ID for this connection, or \"\" if there is none (\"v2\" transport protocol only).\n"},
                  {T::NUM, "misbehavior_score", "The misbehavior score for this peer. Always 0, but may be 100 if the peer is about to be disconnected. (DEPRECATED)\n"},
              }}}}},
        CliHelpExample("getpeerinfo", "") + RpcHelpExample("getpeerinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureConnman(node)};
            const PeerManager& peerman{EnsurePeerman(node)};

            std::vector<CNodeStats> stats;
            // Collects the connection figures of all peers in one call, so the loop below walks
            // its own vector while peers come and go. A peer that connects after this point shows
            // up only in the next request.
            connman.GetNodeStats(stats);

            UniValue result{UniValue::VARR};
            // Read once, so that all peers are measured against the same moment. It is in whole
            // seconds because it is compared with m_connected and has it subtracted below, which
            // counts in the same unit.
            const int64_t now{TicksSinceEpoch<std::chrono::seconds>(NodeClock::now())};
            for (const CNodeStats& s : stats) {
                // Declared inside the loop, so nothing of the previous peer can show through. The
                // presets are what a caller sees for a value that CopyNodeStats does not set: -1
                // means no known height, since 0 is already the height of the first block.
                PeerSyncStats sync;
                sync.nSyncHeight = -1;
                sync.nCommonHeight = -1;
                sync.m_starting_height = 0;
                sync.presync_height = -1;
                // A peer that left after the connection snapshot has no state any more: leave it out.
                if (!peerman.CopyNodeStats(s.m_node_id, sync)) continue;

                UniValue obj{UniValue::VOBJ};
                obj.pushKV("id", s.m_node_id);
                obj.pushKV("addr", s.m_addr_name);
                // An invalid bind address and, on the next line, an empty local address are left
                // out rather than printed as blank text. Callers therefore have to test for these
                // keys.
                if (s.m_addr_bind.IsValid()) obj.pushKV("addrbind", s.m_addr_bind.ToStringWithPort());
                if (!s.m_addr_local.empty()) obj.pushKV("addrlocal", s.m_addr_local);
                obj.pushKV("network", GetNetworkName(s.m_network));
                // AS number 0 is taken as no mapping, so the key is absent then instead of showing
                // a 0.
                if (s.m_mapped_as != 0) obj.pushKV("mapped_as", uint64_t{s.m_mapped_as});
                const uint64_t services{static_cast<uint64_t>(sync.their_services)};
                // Printed as 16 hex digits with leading zeros, the full width of 64 bits: a value
                // of 9 gives 0000000000000009. As a string it also survives JSON readers that hold
                // numbers as doubles, which cannot keep each integer above 2^53 apart. The address
                // commands further down return their services as plain numbers instead.
                obj.pushKV("services", strprintf("%016x", services));
                obj.pushKV("servicesnames", ServiceFlagsToJson(services));
                obj.pushKV("relaytxes", sync.m_relay_txs);
                obj.pushKV("lastsend", int64_t{s.m_last_send.count()});
                obj.pushKV("lastrecv", int64_t{s.m_last_recv.count()});
                obj.pushKV("last_transaction", int64_t{s.m_last_tx_time.count()});
                obj.pushKV("last_block", int64_t{s.m_last_block_time.count()});
                obj.pushKV("last_block_announcement", sync.m_last_block_announcement);
                obj.pushKV("bytessent", s.m_bytes_sent);
                obj.pushKV("bytesrecv", s.m_bytes_recv);
                const int64_t connected{s.m_connected.count()};
                // CPU time is in nanoseconds and connection time in seconds, hence the factor of a
                // billion in the divisor; the factor 1000 makes the result per mille. For example,
                // 2,000,000,000 ns over 100 s gives 2e12 / 1e11 = 20. Requiring connected < now
                // keeps the divisor above zero: a peer that connected within the current second,
                // or a clock that was set back, yields no cpu_load.
                if (s.m_processing_cpu_time > 0 && connected < now) {
                    const double load{static_cast<double>(s.m_processing_cpu_time) * 1000.0 /
                                      (static_cast<double>(now - connected) * 1'000'000'000.0)};
                    obj.pushKV("cpu_load", load);
                }
                obj.pushKV("conntime", connected);
                obj.pushKV("timeoffset", int64_t{sync.time_offset.count()});
                // Zero means that there is no ping to report, for the last ping here and for the
                // outstanding one two lines down. Without these tests a peer with no measurement
                // would look like one that answers in 0 seconds.
                if (s.m_last_ping_time.count() > 0) obj.pushKV("pingtime", NetRpcMicrosToSeconds(s.m_last_ping_time));
                // An unmeasured minimum holds the largest int64 value and not zero, so the > 0
                // test of the neighbouring lines would let it through and report about 9.2
                // trillion seconds.
                if (s.m_min_ping_time.count() != NET_RPC_NO_MIN_PING) obj.pushKV("minping", NetRpcMicrosToSeconds(s.m_min_ping_time));
                if (sync.m_ping_wait.count() > 0) obj.pushKV("pingwait", NetRpcMicrosToSeconds(sync.m_ping_wait));
                obj.pushKV("version", s.m_version);
                obj.pushKV("subver", s.m_clean_subver);
                obj.pushKV("inbound", s.m_inbound);
                obj.pushKV("vep152_hb_to", s.m_compact_hb_to);
                obj.pushKV("vep152_hb_from", s.m_compact_hb_from);
                obj.pushKV("startingheight", sync.m_starting_height);
                obj.pushKV("presynced_headers", sync.presync_height);
                obj.pushKV("synced_headers", sync.nSyncHeight);
                obj.pushKV("synced_blocks", sync.nCommonHeight);
                UniValue heights{UniValue::VARR};
                // This array is pushed even when no block is in flight, and so is the one for
                // permissions below. A caller can loop over both without testing for the key.
                for (const int height : sync.vHeightInFlight) heights.push_back(height);
                obj.pushKV("inflight", std::move(heights));
                obj.pushKV("addr_relay_enabled", sync.m_addr_relay_enabled);
                obj.pushKV("addr_processed", sync.m_addr_processed);
                obj.pushKV("addr_rate_limited", sync.m_addr_rate_limited);
                UniValue permissions{UniValue::VARR};
                for (const std::string& name : PermissionFlagNames(s.m_permission_flags)) permissions.push_back(name);
                obj.pushKV("permissions", std::move(permissions));
                obj.pushKV("forced_inbound", s.m_forced_inbound);
                obj.pushKV("minfeefilter", AmountToJson(sync.m_fee_filter_received));
                obj.pushKV("bytessent_per_msg", NetRpcBytesPerMsg(s.m_send_bytes_per_msg_type));
                obj.pushKV("bytesrecv_per_msg", NetRpcBytesPerMsg(s.m_recv_bytes_per_msg_type));
                obj.pushKV("connection_type", ConnectionTypeAsString(s.m_conn_type));
                obj.pushKV("transport_protocol_type", TransportTypeAsString(s.m_transport_type));
                obj.pushKV("session_id", s.m_session_id);
                obj.pushKV("misbehavior_score", sync.m_misbehavior_score);
                result.push_back(std::move(obj));
            }
            return result;
        }};
}

// Each figure is fetched by its own call, so together they are no exact snapshot: bytes sent in
// between can make target_reached and bytes_left_in_cycle disagree for a moment. To get a rate, a
// caller divides the growth of a total by the growth of timemillis between two requests: 3,000,000
// more bytes over 1,500 ms are 2,000,000 bytes per second.
RPCHelpMan getnettotals()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "getnettotals",
        "Returns information about network traffic, including bytes in, bytes out,\nand current system time.",
        {},
        {RPCResult{T::OBJ, "", "",
                   {
                       {T::NUM, "totalbytesrecv", "Total bytes received"},
                       {T::NUM, "totalbytessent", "Total bytes sent"},
                       {T::NUM_TIMESTAMP, "timemillis", "Current system " + UNIX_EPOCH_TIME + " in milliseconds"},
                       {T::OBJ, "uploadtarget", "",
                        {
                            {T::NUM, "timeframe", "Length of the measuring timeframe in seconds"},
                            {T::NUM, "target", "Target in bytes"},
                            {T::BOOL, "target_reached", "True if target is reached"},
                            {T::BOOL, "serve_historical_blocks", "True if serving historical blocks"},
                            {T::NUM, "bytes_left_in_cycle", "Bytes left in current time cycle"},
                            {T::NUM, "time_left_in_cycle", "Seconds left in current time cycle"},
                        }},
                   }}},
        CliHelpExample("getnettotals", "") + RpcHelpExample("getnettotals", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureConnman(node)};

            UniValue obj{UniValue::VOBJ};
            obj.pushKV("totalbytesrecv", connman.GetTotalBytesRecv());
            obj.pushKV("totalbytessent", connman.GetTotalBytesSent());
            // The real clock on purpose: a mock time never shows here.
            const auto real_now{std::chrono::system_clock::now().time_since_epoch()};
            obj.pushKV("timemillis", int64_t{std::chrono::duration_cast<std::chrono::milliseconds>(real_now).count()});

            UniValue target{UniValue::VOBJ};
            target.pushKV("timeframe", int64_t{CConnman::GetMaxOutboundTimeframe().count()});
            target.pushKV("target", connman.GetMaxOutboundTarget());
            // The same question is asked twice with a different flag. The call with true concerns
            // historical blocks and is negated, because the member says whether they are still
            // served. The two members are separate answers, so neither can be derived from the
            // other.
            target.pushKV("target_reached", connman.OutboundTargetReached(false));
            target.pushKV("serve_historical_blocks", !connman.OutboundTargetReached(true));
            target.pushKV("bytes_left_in_cycle", connman.GetOutboundTargetBytesLeft());
            target.pushKV("time_left_in_cycle", int64_t{connman.GetMaxOutboundTimeLeftInCycle().count()});
            obj.pushKV("uploadtarget", std::move(target));
            return obj;
        }};
}

namespace {

/** The "warnings" result element; its form follows -deprecatedrpc=warnings at the time of the call. */
RPCResult NetRpcWarningsResult()
{
    // The getnetworkinfo handler reads the same switch before it calls ListMessages. Both places
    // must test the same name, or the described type, a single string or an array of strings,
    // would not match the value returned.
    if (IsDeprecatedRPCEnabled("warnings")) {
        return RPCResult{RPCResult::Type::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"};
    }
    return RPCResult{RPCResult::Type::ARR, "warnings",
                     "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest warning as a single string)",
                     {{RPCResult::Type::STR, "", "warning"}}};
}

//! The networks getnetworkinfo describes, in their order.
UniValue NetRpcNetworksInfo()
{
    UniValue networks{UniValue::VARR};
    // Walks the Network enumeration by number, so a network added below NET_MAX appears in the
    // output without a change here. getaddrmaninfo has the same loop and skips the same two
    // values; NET_UNROUTABLE is also what ParseNetwork gives for an unknown name in
    // getnodeaddresses.
    for (int n = 0; n < NET_MAX; ++n) {
        const auto network{static_cast<Network>(n)};
        if (network == NET_UNROUTABLE || network == NET_INTERNAL) continue;
        // A fresh Proxy for each network. The result of GetProxy is not looked at: if it sets
        // nothing, the object stays default-built and IsValid below chooses the empty string.
        // Declared outside the loop, a proxy found for one network could be shown again for the
        // next.
        Proxy proxy;
        GetProxy(network, proxy);
        UniValue obj{UniValue::VOBJ};
        obj.pushKV("name", GetNetworkName(network));
        // limited and reachable are one fact in two forms, each the opposite of the other, and
        // both come from g_reachable_networks.
        obj.pushKV("limited", !g_reachable_networks.Contains(network));
        obj.pushKV("reachable", g_reachable_networks.Contains(network));
        obj.pushKV("proxy", proxy.IsValid() ? proxy.ToString() : std::string{});
        obj.pushKV("proxy_randomize_credentials", proxy.randomize_credentials);
        networks.push_back(std::move(obj));
    }
    return networks;
}

} // namespace

// Answers with whatever parts of the node exist: if connman, peerman or mempool is missing, its
// members are left out and the call still succeeds. Of the four pointers tested in the handler,
// only a missing warnings object ends the call with an error.
RPCHelpMan getnetworkinfo()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "getnetworkinfo",
        "Returns an object containing various state info regarding P2P networking.\n",
        {},
        {RPCResult{T::OBJ, "", "",
                   {
                       {T::NUM, "version", "the server version"},
                       {T::STR, "subversion", "the server subversion string"},
                       {T::NUM, "protocolversion", "the protocol version"},
                       {T::STR_HEX, "localservices", "the services we offer to the network"},
                       {T::ARR, "localservicesnames", "the services we offer to the network, in human-readable form",
                        {{T::STR, "SERVICE_NAME", "the service name"}}},
                       {T::BOOL, "localrelay", "true if transaction relay is requested from peers"},
                       {T::NUM, "timeoffset", "the time offset"},
                       {T::NUM, "connections", "the total number of connections"},
                       {T::NUM, "connections_in", "the number of inbound connections"},
                       {T::NUM, "connections_out", "the number of outbound connections"},
                       {T::BOOL, "networkactive", "whether p2p networking is enabled"},
                       {T::ARR, "networks", "information per network",
                        {{T::OBJ, "", "",
                          {
                              {T::STR, "name", "network (" + util::Join(GetNetworkNames(), ", ") + ")"},
                              {T::BOOL, "limited", "is the network limited using -onlynet?"},
                              {T::BOOL, "reachable", "is the network reachable?"},
                              {T::STR, "proxy", "(\"host:port\") the proxy that is used for this network, or empty if none"},
                              {T::BOOL, "proxy_randomize_credentials", "Whether randomized credentials are used"},
                          }}}},
                       {T::NUM, "relayfee", "minimum relay fee rate for transactions in " + CURRENCY_UNIT + "/kvB"},
                       {T::NUM, "incrementalfee", "minimum fee rate increment for mempool limiting or replacement in " + CURRENCY_UNIT + "/kvB"},
                       {T::ARR, "localaddresses", "list of local addresses",
                        {{T::OBJ, "", "",
                          {
                              {T::STR, "address", "network address"},
                              {T::NUM, "port", "network port"},
                              {T::NUM, "score", "relative score"},
                          }}}},
                       NetRpcWarningsResult(),
                   }}},
        CliHelpExample("getnetworkinfo", "") + RpcHelpExample("getnetworkinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Held until the handler returns. g_local_addresses_mutex is taken further down while
            // this lock is held, which fixes the order as cs_main first; code that took the two
            // the other way round could deadlock against this call.
            LOCK(cs_main);
            UniValue obj{UniValue::VOBJ};
            obj.pushKV("version", CLIENT_VERSION);
            obj.pushKV("subversion", g_user_agent);
            obj.pushKV("protocolversion", PROTOCOL_VERSION);
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            if (node.connman) {
                const uint64_t services{static_cast<uint64_t>(node.connman->LocalServiceFlags())};
                obj.pushKV("localservices", strprintf("%016x", services));
                obj.pushKV("localservicesnames", ServiceFlagsToJson(services));
            }
            if (node.peerman) {
                const PeerManagerInfo info{node.peerman->Summary()};
                // The summary says whether incoming transactions are ignored and the member
                // whether relay is wanted, so the value is turned round: a node that ignores them
                // reports localrelay false.
                obj.pushKV("localrelay", !info.ignores_incoming_txs);
                obj.pushKV("timeoffset", int64_t{info.median_outbound_time_offset.count()});
            }
            if (node.connman) {
                obj.pushKV("networkactive", node.connman->GetNetworkActive());
                // The total is counted on its own rather than added up from the two lines below,
                // so the three numbers agree only as far as the peer list stands still between the
                // calls.
                obj.pushKV("connections", uint64_t{node.connman->CountPeers(ConnectionDirection::Both)});
                obj.pushKV("connections_in", uint64_t{node.connman->CountPeers(ConnectionDirection::In)});
                obj.pushKV("connections_out", uint64_t{node.connman->CountPeers(ConnectionDirection::Out)});
            }
            obj.pushKV("networks", NetRpcNetworksInfo());
            if (node.mempool) {
                // Both rates come from the options of the running mempool, so they show the values
                // in force for it. GetFeePerK gives the fee for 1000 virtual bytes, which matches
                // the /kvB unit in the result description.
                obj.pushKV("relayfee", AmountToJson(node.mempool->m_opts.min_relay_feerate.GetFeePerK()));
                obj.pushKV("incrementalfee", AmountToJson(node.mempool->m_opts.incremental_relay_feerate.GetFeePerK()));
            }
            UniValue local_addresses{UniValue::VARR};
            {
                // The inner block limits this lock to the walk over the shared map. The rows are
                // copied into local_addresses, so nothing after the block touches the map.
                LOCK(g_local_addresses_mutex);
                for (const auto& [addr, info] : g_local_addresses) {
                    UniValue rec{UniValue::VOBJ};
                    rec.pushKV("address", addr.ToStringAddr());
                    rec.pushKV("port", uint64_t{info.m_port});
                    rec.pushKV("score", info.m_score);
                    local_addresses.push_back(std::move(rec));
                }
            }
            obj.pushKV("localaddresses", std::move(local_addresses));
            const bool joined{IsDeprecatedRPCEnabled("warnings")};
            // Every started node has a warnings object; its absence is a bug reported at a fixed place.
            if (!node.warnings) throw NonFatalCheckError("node.warnings", "./rpc/net", 785, "operator()");
            // True asks for a single string and false for an array, the same two forms that
            // NetRpcWarningsResult describes.
            obj.pushKV("warnings", node.warnings->ListMessages(joined));
            return obj;
        }};
}

RPCHelpMan setnetworkactive()
{
    return RPCHelpMan{
        "setnetworkactive",
        "\nDisable/enable all p2p network activity.\n",
        {
            {"state", RPCArg::Type::BOOL, RPCArg::Presence::REQUIRED, "true to enable networking, false to disable"},
        },
        {RPCResult{RPCResult::Type::BOOL, "", "The value that was passed in"}},
        "",
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureConnman(node)};
            connman.SetNetworkActive(self.ArgValue<bool>(0));
            // The state is read back from the connection manager instead of repeating the
            // argument, so the caller sees what is in force after the switch. If another request
            // flips it in between, that request's value is returned.
            return connman.GetNetworkActive();
        }};
}

void RegisterNetRPCCommands(RPCCommandTable& table)
{
    // Static because appendCommand is given the address of each element, which has to stay valid
    // for as long as the table uses it; a plain local array would leave dangling pointers behind.
    // The array is built once, at the first call. A command that is not listed here is not
    // registered by this function.
    static const CRPCCommand commands[]{
        {"network", &getconnectioncount},
        {"network", &ping},
        {"network", &getpeerinfo},
        {"network", &addnode},
        {"network", &disconnectnode},
        {"network", &getaddednodeinfo},
        {"network", &getnettotals},
        {"network", &getnetworkinfo},
        {"network", &setban},
        {"network", &listbanned},
        {"network", &clearbanned},
        {"network", &setnetworkactive},
        {"network", &getnodeaddresses},
        {"network", &getaddrmaninfo},
        {"hidden", &addconnection},
        {"hidden", &addpeeraddress},
        {"hidden", &sendmsgtopeer},
        {"hidden", &getrawaddrman},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}

// Added nodes, disconnection, test connections and hand-made messages.

namespace {

/** The add-node thread's own connection slots, shown in the help of addnode. */
constexpr unsigned NET_RPC_MAX_ADDNODE_CONNECTIONS{8};
/** Width of the message-type field of a message header. */
constexpr size_t NET_RPC_MESSAGE_TYPE_SIZE{12};
/** Largest body sendmsgtopeer zero-fills to: above every message size limit, far below the memory
 *  a caller could otherwise make the node allocate. */
constexpr uint64_t NET_RPC_MAX_FILL_SIZE{64'000'000};

/** The positional parameter i, or null when the call has fewer. */
const UniValue& NetRpcParam(const JSONRPCRequest& request, size_t i)
{
    // Lets a handler read an optional trailing argument without counting the arguments first. A
    // missing one and an explicit JSON null look the same to it. The reference points into
    // request.params or to the shared null value, so it must not outlive the request. For example,
    // addnode called with two arguments reads index 2, gets null and keeps its default transport.
    return i < request.params.size() ? request.params[i] : NullUniValue;
}

} // namespace

// Finds the type whose ConnectionTypeAsString text equals the input, so the spelling is not
// repeated here. The match is exact: a different case or an extra space ends in
// RPC_INVALID_PARAMETER. The inbound type is found as well, so a caller that opens connections has
// to refuse it itself, as addnode does. A new enumerator must be put into the list below before
// its name is accepted.
ConnectionType ConnectionTypeFromString(const std::string& text)
{
    for (const ConnectionType type : {ConnectionType::INBOUND, ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::MANUAL,
                                      ConnectionType::FEELER, ConnectionType::BLOCK_RELAY_ONLY, ConnectionType::ADDR_FETCH}) {
        if (ConnectionTypeAsString(type) == text) return type;
    }
    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Unknown connection type " + text);
}

// Serves three commands with one argument list: onetry starts a connection now, while add and
// remove change the list of added nodes. The arguments are settled before any of them acts, so a
// call refused for its arguments changes nothing. A wrong form of call is answered with the whole
// help text as a runtime_error, a wrong value with a specific RPC error.
RPCHelpMan addnode()
{
    return RPCHelpMan{
        "addnode",
        strprintf("\nAttempts to add or remove a node from the addnode list.\n"
                  "Or try a connection to a node once.\n"
                  "Addnode connections are limited to %u at a time",
                  NET_RPC_MAX_ADDNODE_CONNECTIONS) +
            " and are counted separately from the -maxconnections limit.\n",
        {
            {"node", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The address of the peer to connect to"},
            {"command", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "'add' to add a node to the list, 'remove' to remove a node from the list, 'onetry' to try a connection to the node once"},
            {"v2transport|connection_type_compat", {RPCArg::Type::BOOL, RPCArg::Type::STR}, RPCArg::DefaultText{"true"},
             "Must be true or omitted. Connections use v3 from genesis (ignored for 'remove' command)"},
            {"connection_type", RPCArg::Type::STR, RPCArg::Default{"manual"},
             "Type of connection: \n" + util::Join(CONNECTION_TYPE_HELP, ",\n") +
                 "\nOnly supported for command \"onetry\" for now."},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("addnode", "\"192.168.0.6:53333\" \"onetry\" true") +
            RpcHelpExample("addnode", "\"192.168.0.6:53333\", \"onetry\", true"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string command{self.ArgValue<const std::string&>(1)};
            if (command != "onetry" && command != "add" && command != "remove") throw std::runtime_error(self.ToString());

            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureConnman(node)};
            const std::string node_text{self.ArgValue<const std::string&>(0)};
            // The default comes from this node's own service flags. It stays in force when the
            // caller gives no transport flag, which includes the call form that has a connection
            // type in the third place.
            const bool default_v2{SupportsEncryptedTransport(connman.LocalServiceFlags())};

            const UniValue& third{NetRpcParam(request, 2)};
            const UniValue& fourth{NetRpcParam(request, 3)};
            ConnectionType conn_type{ConnectionType::MANUAL};
            bool use_v2{default_v2};
            // The JSON type of the third argument tells two call forms apart. With host, "onetry",
            // "feeler" it is a string: conn_type becomes FEELER and use_v2 keeps its default. With
            // host, "onetry", true, "feeler" it is a bool: use_v2 is taken from it and the type
            // comes from the fourth argument. With neither given, the type stays manual.
            if (third.isStr()) {
                // The older form: the connection type in the third place, and nothing after it.
                if (command == "remove" || request.params.size() > 3) throw std::runtime_error(self.ToString());
                conn_type = ConnectionTypeFromString(third.get_str());
            } else {
                // get_bool throws for a value that is not a bool, so a number in the third place
                // is an error and is not read as a flag.
                if (!third.isNull()) use_v2 = third.get_bool();
                if (!fourth.isNull()) {
                    if (command == "remove") throw std::runtime_error(self.ToString());
                    conn_type = ConnectionTypeFromString(fourth.get_str());
                }
            }
            // Past this line the flag is known to be true, which is why the calls below pass a
            // literal true and not use_v2.
            if (!use_v2) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Error: v1 transport is not offered");

            if (command == "onetry") {
                // A connection attempt treats the inbound type as a broken invariant and ends the
                // process: no caller may reach it with that type.
                if (conn_type == ConnectionType::INBOUND) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Error: inbound connections cannot be opened with onetry");
                }
                // The target is handed over as text, next to an empty CAddress. node_text is a
                // copy owned by this handler, so the pointer from c_str() stays valid for the
                // whole call. No outcome is reported: the caller gets null whether or not a
                // connection comes about and has to look for the peer in getpeerinfo.
                connman.OpenNetworkConnection(CAddress{}, /*count_failure=*/false, CSemaphoreGrant{}, node_text.c_str(),
                                              conn_type, /*use_v2transport=*/true);
                return UniValue{};
            }
            if (command == "add") {
                // AddNode receives just the node text and the transport flag, so another
                // connection type would be dropped without a word. Refusing it tells the caller
                // that the request cannot be met.
                if (conn_type != ConnectionType::MANUAL) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                           "connection_type != manual is only supported for the \"onetry\" command for now");
                }
                // A false from AddNode is reported as already added, and a false from
                // RemoveAddedNode below as not added before. Neither passes for success, so a
                // script can tell that its call changed nothing.
                if (!connman.AddNode({node_text, /*m_use_v2transport=*/true})) {
                    throw MakeJsonRpcError(RPC_CLIENT_NODE_ALREADY_ADDED, "Error: Node already added");
                }
                return UniValue{};
            }
            if (!connman.RemoveAddedNode(node_text)) {
                throw MakeJsonRpcError(RPC_CLIENT_NODE_NOT_ADDED,
                                       "Error: Node could not be removed. It has not been added previously.");
            }
            return UniValue{};
        }};
}

// Lists the nodes on the addnode list together with the connection each one has at the moment. A
// node without a connection still gets a row, with connected false and an empty addresses array,
// so that array holds either no element or one.
RPCHelpMan getaddednodeinfo()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "getaddednodeinfo",
        "\nReturns information about the given added node, or all added nodes\n"
        "(note that onetry addnodes are not listed here)\n",
        {
            {"node", RPCArg::Type::STR, RPCArg::DefaultText{"all nodes"},
             "If provided, return information about this specific node, otherwise all nodes are returned."},
        },
        {RPCResult{
            T::ARR, "", "",
            {{T::OBJ, "", "",
              {
                  {T::STR, "addednode", "The node IP address or name (as provided to addnode)"},
                  {T::BOOL, "connected", "If connected"},
                  {T::ARR, "addresses", "Only when connected = true",
                   {{T::OBJ, "", "",
                     {
                         {T::STR, "address", "The server IP and port we're connected to"},
                         {T::STR, "connected", "connection, inbound or outbound"},
                     }}}},
              }}}}},
        CliHelpExample("getaddednodeinfo", "\"192.168.0.201\"") + RpcHelpExample("getaddednodeinfo", "\"192.168.0.201\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureConnman(node)};

            std::vector<AddedNodeInfo> rows{connman.GetAddedNodeInfo(/*include_connected=*/true)};
            const UniValue& wanted{NetRpcParam(request, 0)};
            if (!wanted.isNull()) {
                const std::string& text{wanted.get_str()};
                const auto it{std::find_if(rows.begin(), rows.end(),
                                           [&](const AddedNodeInfo& row) { return row.m_params.m_added_node == text; })};
                if (it == rows.end()) throw MakeJsonRpcError(RPC_CLIENT_NODE_NOT_ADDED, "Error: Node has not been added.");
                // The braces copy the row into a temporary list before the assignment replaces the
                // vector, so it does not matter that the iterator points into that same vector.
                // The iterator is invalid after this line.
                rows = {*it};
            }

            UniValue result{UniValue::VARR};
            for (const AddedNodeInfo& row : rows) {
                UniValue obj{UniValue::VOBJ};
                obj.pushKV("addednode", row.m_params.m_added_node);
                obj.pushKV("connected", row.m_connected);
                UniValue addresses{UniValue::VARR};
                if (row.m_connected) {
                    UniValue address{UniValue::VOBJ};
                    address.pushKV("address", row.m_resolved_address.ToStringWithPort());
                    address.pushKV("connected", row.m_inbound ? "inbound" : "outbound");
                    addresses.push_back(std::move(address));
                }
                obj.pushKV("addresses", std::move(addresses));
                result.push_back(std::move(obj));
            }
            return result;
        }};
}

// Selects peers by either an address or a node id. An address alone is tried as one peer and then
// as a subnet; an id is used if the address is null or the empty string, which serves positional
// callers who cannot skip the first argument. Both together, or neither, is an error. The paths
// that make an attempt meet in marked, whose false value becomes the error for a node that is not
// connected.
RPCHelpMan disconnectnode()
{
    return RPCHelpMan{
        "disconnectnode",
        "\nImmediately disconnects from the specified peer node.\n"
        "\nStrictly one out of 'address' and 'nodeid' can be provided to identify the node.\n"
        "\nTo disconnect by nodeid, either set 'address' to the empty string, or call using the named 'nodeid' argument only.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::DefaultText{"fallback to nodeid"}, "The IP address/port of the node or subnet"},
            {"nodeid", RPCArg::Type::NUM, RPCArg::DefaultText{"fallback to address"}, "The node ID (see getpeerinfo for node IDs)"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("disconnectnode", "\"192.168.0.6:53333\"") + CliHelpExample("disconnectnode", "\"\" 1") +
            RpcHelpExample("disconnectnode", "\"192.168.0.6:53333\"") + RpcHelpExample("disconnectnode", "\"\", 1"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureConnman(node)};

            const UniValue& address{NetRpcParam(request, 0)};
            const UniValue& id{NetRpcParam(request, 1)};
            bool marked{false};
            if (!address.isNull() && id.isNull()) {
                const std::string& text{address.get_str()};
                const bool has_slash{text.find('/') != std::string::npos};
                if (!has_slash) marked = connman.DisconnectNode(text);
                if (!marked) {
                    const CSubNet subnet{LookupSubNet(text)};
                    if (subnet.IsValid()) {
                        marked = connman.DisconnectNode(subnet);
                    } else if (has_slash) {
                        // Text with a slash was meant as a subnet, so only there is a failed parse
                        // reported as such. Other text that does not parse falls through with
                        // marked still false and ends in the "Node not found" error.
                        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid subnet");
                    }
                }
            } else if (!id.isNull() && (address.isNull() || (address.isStr() && address.get_str().empty()))) {
                // getInt throws if the value is not an integer or does not fit into 64 bits. The
                // condition above tests isStr before get_str for a similar reason: get_str throws
                // on any other JSON type.
                marked = connman.DisconnectNode(NodeId{id.getInt<int64_t>()});
            } else {
                throw MakeJsonRpcError(RPC_INVALID_PARAMS, "Only one of address and nodeid should be provided.");
            }
            if (!marked) throw MakeJsonRpcError(RPC_CLIENT_NODE_NOT_CONNECTED, "Node not found in connected nodes");
            return UniValue{};
        }};
}

// Opens an outbound connection of a chosen type and, unlike onetry in addnode, tells the caller
// when it was refused. It compares with four names of its own instead of using
// ConnectionTypeFromString, which keeps the inbound and manual types out. Spaces around the type
// are trimmed, and the result repeats the trimmed text.
RPCHelpMan addconnection()
{
    return RPCHelpMan{
        "addconnection",
        "\nOpen an outbound connection to a specified node. This RPC is for testing only.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The IP address and port to attempt connecting to."},
            {"connection_type", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "Type of connection to open (\"outbound-full-relay\", \"block-relay-only\", \"addr-fetch\" or \"feeler\")."},
            {"v2transport", RPCArg::Type::BOOL, RPCArg::Presence::REQUIRED, "Must be true. Connections use v3 from genesis."},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::STR, "address", "Address of newly added connection."},
                       {RPCResult::Type::STR, "connection_type", "Type of connection opened."},
                   }}},
        CliHelpExample("addconnection", "\"192.168.0.6:53333\" \"outbound-full-relay\" true") +
            RpcHelpExample("addconnection", "\"192.168.0.6:53333\", \"outbound-full-relay\", true"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string address{self.ArgValue<const std::string&>(0)};
            const std::string type_text{TrimString(self.ArgValue<const std::string&>(1))};
            // Has no value yet: each branch below either sets it or throws, so it is not read
            // unset. A branch added later has to do the same.
            ConnectionType conn_type;
            if (type_text == "outbound-full-relay") {
                conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
            } else if (type_text == "block-relay-only") {
                conn_type = ConnectionType::BLOCK_RELAY_ONLY;
            } else if (type_text == "addr-fetch") {
                conn_type = ConnectionType::ADDR_FETCH;
            } else if (type_text == "feeler") {
                conn_type = ConnectionType::FEELER;
            } else {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, self.ToString());
            }
            const bool use_v2{self.ArgValue<bool>(2)};

            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureConnman(node)};
            if (!use_v2) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Error: v1 transport is not offered");
            if (!connman.AddConnection(address, conn_type, /*use_v2transport=*/true)) {
                throw MakeJsonRpcError(RPC_CLIENT_NODE_CAPACITY_REACHED, "Error: Already at capacity for specified connection type.");
            }

            UniValue result{UniValue::VOBJ};
            result.pushKV("address", address);
            result.pushKV("connection_type", type_text);
            return result;
        }};
}

// Builds a message from a type and raw bytes and queues it for one peer. The body is not checked
// against the type, so tests can send malformed messages. The arguments are checked before the
// peer is looked up, so a bad size is reported even if the peer id is unknown.
RPCHelpMan sendmsgtopeer()
{
    return RPCHelpMan{
        "sendmsgtopeer",
        "Send a p2p message to a peer specified by id.\n"
        "The message type and body must be provided, the message header will be generated.\n"
        "This RPC is for testing only.",
        {
            {"peer_id", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The peer to send the message to."},
            {"msg_type", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             strprintf("The message type (maximum length %i)", NET_RPC_MESSAGE_TYPE_SIZE)},
            {"msg", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
             "The serialized message body to send, in hex, without a message header"},
            {"msg_size", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT,
             "If set, zero-fill the body to this length before sending. Used to test oversized P2P frames without a 32MB HTTP hex payload."},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "", {}}},
        CliHelpExample("sendmsgtopeer", "0 \"addr\" \"ffffff\"") + RpcHelpExample("sendmsgtopeer", "0, \"addr\", \"ffffff\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const NodeId peer_id{self.ArgValue<const UniValue&>(0).getInt<int64_t>()};
            const std::string msg_type{self.ArgValue<const std::string&>(1)};
            // The length is counted in bytes: a type of 12 is accepted and one of 13 is refused,
            // since it could not be sent whole in the header field.
            if (msg_type.size() > NET_RPC_MESSAGE_TYPE_SIZE) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                       strprintf("Error: msg_type too long, max length is %i", NET_RPC_MESSAGE_TYPE_SIZE));
            }
            // The optional keeps a failed parse apart from an empty body, which is a message of
            // its own and has to pass.
            std::optional<std::vector<uint8_t>> body{TryParseHexBytes(self.ArgValue<const std::string&>(2))};
            if (!body) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Error parsing input for msg");

            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureConnman(node)};

            CSerializedNetMsg msg;
            msg.m_type = msg_type;
            msg.data = std::move(*body);
            const UniValue& size_arg{NetRpcParam(request, 3)};
            if (!size_arg.isNull()) {
                // Read as unsigned so that every negative size lands above the limit.
                const uint64_t size{static_cast<uint64_t>(size_arg.getInt<int64_t>())};
                // Checked before the resize, where the memory is taken. A size of -1 reads as
                // 18446744073709551615 and fails here, while 64,000,000 itself still passes.
                if (size > NET_RPC_MAX_FILL_SIZE) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Error: msg_size out of range");
                // resize would cut the body off if the size were smaller than it. The hex text
                // "ffffff" is 3 bytes: msg_size 2 is refused, 3 leaves the body as it is, and 10
                // adds seven zero bytes at its end.
                if (size < msg.data.size()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Error: msg_size smaller than msg");
                msg.data.resize(size, 0);
            }

            // The callback moves msg away, so it may run once at most, which fits a lookup by a
            // single id. It returns true itself, so a false in sent means that ForNode did not run
            // it and nothing was pushed.
            const bool sent{connman.ForNode(peer_id, [&](CNode* peer) {
                connman.PushMessage(peer, std::move(msg));
                return true;
            })};
            if (!sent) throw MakeJsonRpcError(RPC_MISC_ERROR, "Error: Could not send message to peer");
            return UniValue{UniValue::VOBJ};
        }};
}

// Ban list and address manager commands.

namespace {

//! The difference of two second counts, clamped to the 64-bit range (stored ends may saturate).
int64_t NetRpcSecondsBetween(int64_t later, int64_t earlier)
{
    int64_t diff;
    // The builtin reports overflow instead of running into undefined behaviour as a plain signed
    // subtraction would. If the exact difference does not fit, comparing the operands tells which
    // end it ran past. For example, 100 and 40 give 60; the largest value and -1 overflow and give
    // the largest value; the smallest value and 1 overflow and give the smallest.
    if (__builtin_sub_overflow(later, earlier, &diff)) {
        return later < earlier ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return diff;
}

//! The node clock in whole seconds, as address times are kept.
NodeSeconds NetRpcNowSeconds()
{
    // The cast cuts off the part below a second, since the node clock is finer than the stored
    // address times.
    return std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now());
}

//! The default service bits of addpeeraddress: NETWORK | WITNESS | BLAKE2B?.
constexpr uint64_t NET_RPC_ADDPEER_DEFAULT_SERVICES{268435465};

//! The network names the address commands document, joined.
std::string NetRpcNetworkList()
{
    return util::Join(GetNetworkNames(), ", ");
}

} // namespace

// Adds or removes a ban for one address or a whole subnet. is_subnet is decided once from the text
// and then selects the overload at each later step, from the validity test to the ban or unban.
// All of these steps have to follow it, because only one of subnet and addr gets filled.
RPCHelpMan setban()
{
    return RPCHelpMan{
        "setban",
        "\nAttempts to add or remove an IP/Subnet from the banned list.\n",
        {
            {"subnet", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The IP/Subnet (see getpeerinfo for nodes IP) with an optional netmask (default is /32 = single IP)"},
            {"command", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "'add' to add an IP/Subnet to the list, 'remove' to remove an IP/Subnet from the list"},
            {"bantime", RPCArg::Type::NUM, RPCArg::Default{0}, "time in seconds how long (or until when if [absolute] is set) the IP is banned (0 or empty means using the default time of 24h which can also be overwritten by the -bantime startup argument)"},
            {"absolute", RPCArg::Type::BOOL, RPCArg::Default{false}, "If set, the bantime must be an absolute timestamp expressed in " + UNIX_EPOCH_TIME},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("setban", "\"192.168.0.6\" \"add\" 86400") + CliHelpExample("setban", "\"192.168.0.0/24\" \"add\"") +
            RpcHelpExample("setban", "\"192.168.0.6\", \"add\", 86400"),
        [](const RPCHelpMan& help, const JSONRPCRequest& request) -> UniValue {
            // A missing command becomes an empty string, which matches neither word and so ends in
            // the help text.
            const std::string command{request.params[1].isNull() ? std::string{} : request.params[1].get_str()};
            if (command != "add" && command != "remove") throw std::runtime_error(help.ToString());
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            BanMan& banman{EnsureBanMan(node)};

            const std::string& text{request.params[0].get_str()};
            const bool is_subnet{text.find('/') != std::string::npos};
            CSubNet subnet;
            CNetAddr addr;
            if (is_subnet) {
                // The other branch looks the text up with allow_lookup false, so a host name is
                // not resolved through DNS and a ban applies to the address as typed. If that
                // lookup gives nothing, addr stays default-built and the validity test below turns
                // it into an error.
                subnet = LookupSubNet(text);
            } else if (const std::optional<CNetAddr> host{LookupHost(text, /*allow_lookup=*/false)}) {
                // MapFc00ToCJDNS works on a CService, so the address is wrapped with port 0 for
                // the call and the cast takes the address part out again.
                addr = static_cast<CNetAddr>(MapFc00ToCJDNS(CService{*host, 0}));
            }
            if (is_subnet ? !subnet.IsValid() : !addr.IsValid()) {
                throw MakeJsonRpcError(RPC_CLIENT_INVALID_IP_OR_SUBNET, "Error: Invalid IP/Subnet");
            }

            if (command == "add") {
                // A target that is already banned is refused and its ban is not replaced. To
                // change the end of a ban, the caller has to remove it first and then add it
                // again.
                if (is_subnet ? banman.IsBanned(subnet) : banman.IsBanned(addr)) {
                    throw MakeJsonRpcError(RPC_CLIENT_NODE_ALREADY_ADDED, "Error: IP/Subnet already banned");
                }
                const int64_t ban_time{request.params[2].isNull() ? 0 : request.params[2].getInt<int64_t>()};
                const bool absolute{request.params[3].isNull() ? false : request.params[3].get_bool()};
                // Only an absolute end is compared with the clock. With absolute set, a bantime of
                // 0 is refused because it lies in the past; without it, 0 is passed on and means
                // the default duration, as the help says. An end equal to the current second is
                // accepted.
                if (absolute && ban_time < GetTimeSeconds()) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Error: Absolute timestamp is in the past");
                }
                if (is_subnet) {
                    // The ban is stored before the peers are dropped. In the other order a peer
                    // could be dropped and connect again before the ban took hold. Without a
                    // connection manager the ban is still recorded and just the disconnection is
                    // skipped; the branch for a single address works the same way.
                    banman.Ban(subnet, ban_time, absolute);
                    if (node.connman) node.connman->DisconnectNode(subnet);
                } else {
                    banman.Ban(addr, ban_time, absolute);
                    if (node.connman) node.connman->DisconnectNode(addr);
                }
            } else if (!(is_subnet ? banman.Unban(subnet) : banman.Unban(addr))) {
                throw MakeJsonRpcError(RPC_CLIENT_INVALID_IP_OR_SUBNET,
                                       "Error: Unban failed. Requested address/subnet was not previously manually banned.");
            }
            return UniValue{};
        }};
}

RPCHelpMan listbanned()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "listbanned",
        "\nList all manually banned IPs/Subnets.\n",
        {},
        {RPCResult{T::ARR, "", "",
                   {{T::OBJ, "", "",
                     {
                         {T::STR, "address", "The IP/Subnet of the banned node"},
                         {T::NUM_TIMESTAMP, "ban_created", "The " + UNIX_EPOCH_TIME + " the ban was created"},
                         {T::NUM_TIMESTAMP, "banned_until", "The " + UNIX_EPOCH_TIME + " the ban expires"},
                         {T::NUM_TIMESTAMP, "ban_duration", "The ban duration, in seconds"},
                         {T::NUM_TIMESTAMP, "time_remaining", "The time remaining until the ban expires, in seconds"},
                     }}}}},
        CliHelpExample("listbanned", "") + RpcHelpExample("listbanned", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            BanMan& banman{EnsureAnyBanMan(request.context)};
            // GetBanned fills this local map, so the loop below walks a fixed set of entries even
            // if bans change meanwhile.
            banmap_t banmap;
            banman.GetBanned(banmap);
            // One reading serves all rows, so their remaining times can be compared. An entry
            // whose end has already passed would show a negative time_remaining: an end of 1,000
            // with a clock at 1,060 gives -60.
            const int64_t now{GetTimeSeconds()};

            UniValue bans{UniValue::VARR};
            for (const auto& [subnet, entry] : banmap) {
                UniValue rec{UniValue::VOBJ};
                rec.pushKV("address", subnet.ToString());
                rec.pushKV("ban_created", entry.m_create_time);
                rec.pushKV("banned_until", entry.m_ban_until);
                rec.pushKV("ban_duration", NetRpcSecondsBetween(entry.m_ban_until, entry.m_create_time));
                rec.pushKV("time_remaining", NetRpcSecondsBetween(entry.m_ban_until, now));
                bans.push_back(std::move(rec));
            }
            return bans;
        }};
}

RPCHelpMan clearbanned()
{
    return RPCHelpMan{
        "clearbanned",
        "\nClear all banned IPs.\n",
        {},
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("clearbanned", "") + RpcHelpExample("clearbanned", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            EnsureAnyBanMan(request.context).ClearBanned();
            return UniValue{};
        }};
}

RPCHelpMan getaddrmaninfo()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "getaddrmaninfo",
        "\nProvides information about the node's address manager by returning the number of addresses in the `new` and `tried` tables and their sum for all networks.\n",
        {},
        {RPCResult{T::OBJ_USER_KEYS, "", "json object with network type as keys",
                   {{T::OBJ, "network", "the network (" + NetRpcNetworkList() + ", all_networks)",
                     {
                         {T::NUM, "new", "number of addresses in the new table, which represent potential peers the node has discovered but hasn't yet successfully connected to."},
                         {T::NUM, "tried", "number of addresses in the tried table, which represent peers the node has successfully connected to in the past."},
                         {T::NUM, "total", "total number of addresses in both new/tried tables"},
                     }}}}},
        CliHelpExample("getaddrmaninfo", "") + RpcHelpExample("getaddrmaninfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const AddrMan& addrman{EnsureAnyAddrman(request.context)};
            UniValue ret{UniValue::VOBJ};
            for (int n = 0; n < NET_MAX; ++n) {
                const auto network{static_cast<Network>(n)};
                if (network == NET_UNROUTABLE || network == NET_INTERNAL) continue;
                UniValue counts{UniValue::VOBJ};
                // The second argument picks the table, true for new and false for tried, and
                // leaving it out counts both. The three calls are independent, so if an address is
                // added between them, new and tried may not add up to total.
                counts.pushKV("new", uint64_t{addrman.Size(network, true)});
                counts.pushKV("tried", uint64_t{addrman.Size(network, false)});
                counts.pushKV("total", uint64_t{addrman.Size(network)});
                ret.pushKV(GetNetworkName(network), std::move(counts));
            }
            UniValue all{UniValue::VOBJ};
            // nullopt means no network filter. These totals are counted by calls of their own and
            // not summed from the rows above, so they do not depend on which networks the loop
            // lists.
            all.pushKV("new", uint64_t{addrman.Size(std::nullopt, true)});
            all.pushKV("tried", uint64_t{addrman.Size(std::nullopt, false)});
            all.pushKV("total", uint64_t{addrman.Size()});
            ret.pushKV("all_networks", std::move(all));
            return ret;
        }};
}

namespace {
/**
 * An address entry object with all of its members in output order and null values, one for each
 * presence of the two optional AS members. A copy allocates its member lists once at their final
 * size, where an object grown member by member allocates and frees a list at every doubling: over
 * the tens of thousands of entries of a full address manager that churn fragmented the heap until
 * each allocation cost more the more entries there were.
 */
const UniValue& AddrEntryShape(bool mapped_as, bool source_mapped_as)
{
    // Filled once, at the first call, by a lambda that is invoked on the spot; simultaneous first
    // callers wait for it, and afterwards the array is only read. Bit 0 of the index stands for
    // mapped_as and bit 1 for source_mapped_as: shape 0 has 7 members, shapes 1 and 2 have 8, and
    // shape 3 has all 9.
    static const std::array<UniValue, 4> shapes{[] {
        std::array<UniValue, 4> out;
        for (size_t i = 0; i < out.size(); ++i) {
            UniValue obj{UniValue::VOBJ};
            // pushKVEnd appends without searching for the key, which suits a list whose keys all
            // differ. The order of these appends is the order of the members in the output of
            // getrawaddrman.
            obj.pushKVEnd("address", UniValue{});
            if (i & 1) obj.pushKVEnd("mapped_as", UniValue{});
            for (const char* key : {"port", "services", "time", "network", "source", "source_network"}) {
                obj.pushKVEnd(key, UniValue{});
            }
            if (i & 2) obj.pushKVEnd("source_mapped_as", UniValue{});
            out[i] = std::move(obj);
        }
        return out;
    }()};
    // Uses the same bits as the loop above: mapped_as alone gives 1, source_mapped_as alone gives
    // 2, both give 3. If one side changes, the other has to follow, or AddrEntryToJson fills a
    // shape with the wrong keys.
    return shapes[(mapped_as ? 1 : 0) | (source_mapped_as ? 2 : 0)];
}
} // namespace

// Describes one address manager entry. The two AS numbers are looked up first, because whether
// they are zero decides which shape is copied. After that, pushKV finds each key and replaces its
// null value, so the member order is set by AddrEntryShape and not by the order of the calls here.
UniValue AddrEntryToJson(const CConnman& connman, const AddrInfo& info)
{
    const uint32_t asn{connman.LookupAsn(info)};
    const uint32_t source_asn{connman.LookupAsn(info.addrSource)};
    // Filled in place: each key is already there, so no member is added or moved.
    UniValue ret{AddrEntryShape(asn != 0, source_asn != 0)};
    ret.pushKV("address", info.ToStringAddr());
    // Must use the same test as the choice of the shape. Otherwise the key would stay behind with
    // a null value, or would be appended after the other members. The same holds for
    // source_mapped_as below.
    if (asn != 0) ret.pushKV("mapped_as", uint64_t{asn});
    ret.pushKV("port", uint64_t{info.GetPort()});
    ret.pushKV("services", static_cast<uint64_t>(info.nServices));
    ret.pushKV("time", int64_t{TicksSinceEpoch<std::chrono::seconds>(info.nTime)});
    ret.pushKV("network", GetNetworkName(info.GetGroupNetwork()));
    ret.pushKV("source", info.addrSource.ToStringAddr());
    ret.pushKV("source_network", GetNetworkName(info.addrSource.GetGroupNetwork()));
    if (source_asn != 0) ret.pushKV("source_mapped_as", uint64_t{source_asn});
    return ret;
}

// Turns one address table into an object keyed by slot: bucket 12 and position 5 become "12/5".
// The keys keep the order of the entries and are not sorted.
UniValue AddrTableToJson(const CConnman& connman, const std::vector<std::pair<AddrInfo, AddressLocation>>& entries)
{
    UniValue table{UniValue::VOBJ};
    for (const auto& [info, location] : entries) {
        std::string key{std::to_string(location.nBucket)};
        key += '/';
        key += std::to_string(location.nPosition);
        // A slot occurs once per table, so the key is appended without a search.
        table.pushKVEnd(std::move(key), AddrEntryToJson(connman, info));
    }
    return table;
}

RPCHelpMan getrawaddrman()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "getrawaddrman",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n"
        "\nReturns information on all address manager entries for the new and tried tables.\n",
        {},
        {RPCResult{T::OBJ_USER_KEYS, "", "",
                   {{T::OBJ_USER_KEYS, "table", "buckets with addresses in the address manager table ( new, tried )",
                     {{T::OBJ, "bucket/position", "the location in the address manager table (<bucket>/<position>)",
                       {
                           {T::STR, "address", "The address of the node"},
                           {T::NUM, "mapped_as", /*optional=*/true, "Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for diversifying peer selection (only displayed if the -asmap config option is set)"},
                           {T::NUM, "port", "The port number of the node"},
                           {T::STR, "network", "The network (" + NetRpcNetworkList() + ") of the address"},
                           {T::NUM, "services", "The services offered by the node"},
                           {T::NUM_TIMESTAMP, "time", "The " + UNIX_EPOCH_TIME + " when the node was last seen"},
                           {T::STR, "source", "The address that relayed the address to us"},
                           {T::STR, "source_network", "The network (" + NetRpcNetworkList() + ") of the source address"},
                           {T::NUM, "source_mapped_as", /*optional=*/true, "Mapped AS (Autonomous System) number at the end of the BGP route to the source, used for diversifying peer selection (only displayed if the -asmap config option is set)"},
                       }}}}}}},
        CliHelpExample("getrawaddrman", "") + RpcHelpExample("getrawaddrman", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const AddrMan& addrman{EnsureAnyAddrman(request.context)};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureConnman(node)};
            UniValue ret{UniValue::VOBJ};
            // The two tables are fetched by separate calls, so an address that moves from new to
            // tried in between shows up in both. The entries passed here live until the end of the
            // statement, long enough for AddrTableToJson to read them by reference.
            ret.pushKVEnd("new", AddrTableToJson(connman, addrman.GetEntries(/*from_tried=*/false)));
            ret.pushKVEnd("tried", AddrTableToJson(connman, addrman.GetEntries(/*from_tried=*/true)));
            return ret;
        }};
}

RPCHelpMan getnodeaddresses()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "getnodeaddresses",
        "Return known addresses, after filtering for quality and recency.\n"
        "These can potentially be used to find new peers in the network.\n"
        "The total number of addresses known to the node may be higher.",
        {
            {"count", RPCArg::Type::NUM, RPCArg::Default{1}, "The maximum number of addresses to return. Specify 0 to return all known addresses."},
            {"network", RPCArg::Type::STR, RPCArg::DefaultText{"all networks"}, "Return only addresses of the specified network. Can be one of: " + NetRpcNetworkList() + "."},
        },
        {RPCResult{T::ARR, "", "",
                   {{T::OBJ, "", "",
                     {
                         {T::NUM_TIMESTAMP, "time", "The " + UNIX_EPOCH_TIME + " when the node was last seen"},
                         {T::NUM, "services", "The services offered by the node"},
                         {T::STR, "address", "The address of the node"},
                         {T::NUM, "port", "The port number of the node"},
                         {T::STR, "network", "The network (" + NetRpcNetworkList() + ") the node connected through"},
                     }}}}},
        CliHelpExample("getnodeaddresses", "8") + CliHelpExample("getnodeaddresses", "4 \"i2p\"") +
            CliHelpExample("-named getnodeaddresses", "network=onion count=12") + RpcHelpExample("getnodeaddresses", "8") +
            RpcHelpExample("getnodeaddresses", "4, \"i2p\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureConnman(node)};

            // Without the argument a single address is returned. getInt throws for a number that
            // does not fit an int, so only the sign is left to check. That has to happen before
            // the cast to size_t below, where -1 would turn into a huge count. 0 passes and asks
            // for all addresses.
            const int count{request.params[0].isNull() ? 1 : request.params[0].getInt<int>()};
            if (count < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Address count out of range");

            std::optional<Network> network;
            if (!request.params[1].isNull()) {
                const std::string& name{request.params[1].get_str()};
                // ParseNetwork reports an unknown name as NET_UNROUTABLE, so that value is the
                // error case here. If the caller names no network, the optional stays empty and
                // the selection is not narrowed to one.
                network = ParseNetwork(name);
                if (*network == NET_UNROUTABLE) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Network not recognized: %s", name));
                }
            }

            // A max_pct of 0 sets no percentage limit, just as a count of 0 sets no limit on the
            // number; with a real percentage the help's promise for count 0 would not hold. The
            // filter can leave fewer addresses than were asked for, so callers must not rely on
            // getting count entries.
            const std::vector<CAddress> addresses{
                connman.SelectKnownAddresses(static_cast<size_t>(count), /*max_pct=*/0, network, /*filtered=*/true)};
            UniValue ret{UniValue::VARR};
            for (const CAddress& addr : addresses) {
                UniValue obj{UniValue::VOBJ};
                obj.pushKV("time", int64_t{TicksSinceEpoch<std::chrono::seconds>(addr.nTime)});
                obj.pushKV("services", static_cast<uint64_t>(addr.nServices));
                obj.pushKV("address", addr.ToStringAddr());
                obj.pushKV("port", uint64_t{addr.GetPort()});
                obj.pushKV("network", GetNetworkName(addr.GetGroupNetwork()));
                ret.push_back(std::move(obj));
            }
            return ret;
        }};
}

// Puts an address into the new table and, if asked, on into the tried table. Failure there is part
// of the result and is not thrown, so a test reads success and, where present, error. Arguments of
// the wrong type still throw.
RPCHelpMan addpeeraddress()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "addpeeraddress",
        "Add the address of a potential peer to an address manager table. This RPC is for testing only.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The IP address of the peer"},
            {"port", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The port of the peer"},
            {"tried", RPCArg::Type::BOOL, RPCArg::Default{false}, "If true, attempt to add the peer to the tried addresses table"},
            {"services", RPCArg::Type::NUM, RPCArg::DefaultText{util::Join(ServiceFlagNames(NET_RPC_ADDPEER_DEFAULT_SERVICES), " | ")},
             "The services believed to be offered by the peer"},
        },
        {RPCResult{T::OBJ, "", "",
                   {
                       {T::BOOL, "success", "whether the peer address was successfully added to the address manager table"},
                       {T::STR, "error", /*optional=*/true, "error description, if the address could not be added"},
                   }}},
        CliHelpExample("addpeeraddress", "\"1.2.3.4\" 53333 true") + RpcHelpExample("addpeeraddress", "\"1.2.3.4\", 53333, true"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            AddrMan& addrman{EnsureAnyAddrman(request.context)};

            const std::string& addr_text{request.params[0].get_str()};
            // getInt with this type throws for a number outside 0 to 65535, so an oversized port
            // is refused and not cut down to another one.
            const auto port{request.params[1].getInt<uint16_t>()};
            const bool tried{request.params[2].isNull() ? false : request.params[2].get_bool()};
            const uint64_t services{request.params[3].isNull() ? NET_RPC_ADDPEER_DEFAULT_SERVICES
                                                               : request.params[3].getInt<uint64_t>()};

            UniValue ret{UniValue::VOBJ};
            bool success{false};
            // Only a literal address is accepted, since lookups are off. Text that is not one
            // skips the whole block and gives success false without an error member.
            if (const std::optional<CNetAddr> host{LookupHost(addr_text, /*allow_lookup=*/false)}) {
                const CService service{MapFc00ToCJDNS(CService{*host, port})};
                // The current time is used as the time the address was last seen, so the new entry
                // does not start out looking old.
                const CAddress address{service, static_cast<ServiceFlags>(services), NetRpcNowSeconds()};
                // The address is its own source, as if the peer had announced itself.
                if (addrman.Add({address}, address)) {
                    success = true;
                    // Good runs only if tried was asked for, and only after Add has succeeded. If
                    // it fails, success goes back to false although Add has already accepted the
                    // address; nothing here takes that entry out again.
                    if (tried && !addrman.Good(address, NetRpcNowSeconds())) {
                        ret.pushKV("error", "failed-adding-to-tried");
                        success = false;
                    }
                } else {
                    ret.pushKV("error", "failed-adding-to-new");
                }
            }
            ret.pushKV("success", success);
            return ret;
        }};
}
