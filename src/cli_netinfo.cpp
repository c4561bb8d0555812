// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <cli_netinfo.h>

#include <cli_call.h>
#include <clientversion.h>
#include <common/args.h>
#include <rpc/request.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

/** The product name at the start of the header line. */
constexpr const char* NETINFO_PRODUCT_NAME{"Tarnwick"};

// The highest level is formatted in from MAX_DETAIL_LEVEL, so the help follows the constant. Only
// the pieces with a number go through strprintf; the rest are plain strings, where a percent sign
// would need no doubling. The service letters described here must be kept in step with
// FormatServiceLetters by hand.
std::string NetinfoHelpText()
{
    const int level{NetinfoRequestHandler::MAX_DETAIL_LEVEL};
    return std::string{
        "-netinfo (level [outonly]) | help\n"
        "\n"
        "Returns a network peer connections dashboard with information from the remote server.\n"
        "This human-readable interface will change regularly and is not intended to be a stable API.\n"
        "Under the hood, -netinfo fetches the data by calling getpeerinfo and getnetworkinfo.\n"
    } +
    strprintf("An optional argument from 0 to %d can be passed for different peers listings; values above %d up to 255 are parsed as %d.\n", level, level, level) +
    std::string{
        "If that argument is passed, an optional additional \"outonly\" argument may be passed to obtain the listing with outbound peers only.\n"
        "Pass \"help\" or \"h\" to see this detailed help documentation.\n"
        "If more than two arguments are passed, only the first two are read and parsed.\n"
        "Suggestion: use -netinfo with the Linux watch(1) command for a live dashboard; see example below.\n"
        "\n"
        "Arguments:\n"
    } +
    strprintf("1. level (integer 0-%d, optional)  Specify the info level of the peers dashboard (default 0):\n", level) +
    std::string{
        "                                  0 - Peer counts for each reachable network as well as for block relay peers\n"
        "                                      and manual peers, and the list of local addresses and ports\n"
        "                                  1 - Like 0 but preceded by a peers listing (without address and version columns)\n"
        "                                  2 - Like 1 but with an address column\n"
        "                                  3 - Like 1 but with a version column\n"
    } +
    strprintf("                                  %d - Like 1 but with both address and version columns\n", level) +
    std::string{
        "2. outonly (\"outonly\" or \"o\", optional) Return the peers listing with outbound peers only, i.e. to save screen space\n"
        "                                        when a node has many inbound peers. Only valid if a level is passed.\n"
        "\n"
        "help (\"help\" or \"h\", optional) Print this help documentation instead of the dashboard.\n"
        "\n"
        "Result:\n"
        "\n"
    } +
    strprintf("* The peers listing in levels 1-%d displays all of the peers sorted by direction and minimum ping time:\n", level) +
    std::string{
        "\n"
        "  Column   Description\n"
        "  ------   -----------\n"
        "  <->      Direction\n"
        "           \"in\"  - inbound connections are those initiated by the peer\n"
        "           \"out\" - outbound connections are those initiated by us\n"
        "  type     Type of peer connection\n"
        "           \"full\"   - full relay, the default\n"
        "           \"block\"  - block relay; like full relay but does not relay transactions or addresses\n"
        "           \"manual\" - peer we manually added using RPC addnode or the -addnode/-connect config options\n"
        "           \"feeler\" - short-lived connection for testing addresses\n"
        "           \"addr\"   - address fetch; short-lived connection for requesting addresses\n"
        "  net      Network the peer connected through (\"ipv4\", \"ipv6\", \"onion\", \"i2p\", \"cjdns\", or \"npr\" (not publicly routable))\n"
        "  serv     Services offered by the peer\n"
        "           \"n\" - NETWORK: peer can serve the full block chain\n"
        "           \"b\" - BLOOM: peer can handle bloom-filtered connections (see VEP 111)\n"
        "           \"w\" - WITNESS: peer can be asked for blocks and transactions with witness data (SegWit)\n"
        "           \"c\" - COMPACT_FILTERS: peer can handle basic block filter requests (see VEPs 157 and 158)\n"
        "           \"l\" - NETWORK_LIMITED: peer limited to serving only the last 288 blocks (~2 days)\n"
        "           \"2\" - P2P_V2: peer supports version 2 P2P transport protocol, as defined in VEP 324\n"
        "           \"3\" - P2P_V3: peer supports TWK-P2P-v3 application frames after the VEP 324 handshake\n"
        "           \"t\" - UTREEXO peer can handle Utreexo proof requests for blocks it serves\n"
        "           \"T\" - UTREEXO_ARCHIVE peer can handle Utreexo proof requests for all  historical blocks\n"
        "           \"y\" - UTREEXO_TMP? peer can handle Utreexo proof requests\n"
        "           \"r\" - REPLACE_BY_FEE? peer supports replacement of transactions without VEP 125 signalling\n"
        "           \"4\" - REDUCED_DATA? peer enforces the ReducedData SoftFork\n"
        "           \"B\" - BLAKE2B? peer enforces the BLAKE2b hardfork rules\n"
        "           \"m\" - MALICIOUS? peer openly seeks to aid in bypassing network policy/spam filters (OR to sabotage nodes that seek to)\n"
        "           \"u\" - UNKNOWN: unrecognized bit flag\n"
        "  v        Version of transport protocol used for the connection\n"
        "  mping    Minimum observed ping time, in milliseconds (ms)\n"
        "  ping     Last observed ping time, in milliseconds (ms)\n"
        "  send     Time since last message sent to the peer, in seconds\n"
        "  recv     Time since last message received from the peer, in seconds\n"
        "  txn      Time since last novel transaction received from the peer and accepted into our mempool, in minutes\n"
        "           \"*\" - we do not relay transactions to this peer (getpeerinfo \"relaytxes\" is false)\n"
        "  blk      Time since last novel block passing initial validity checks received from the peer, in minutes\n"
        "  hb       High-bandwidth VEP152 compact block relay\n"
        "           \".\" (to)   - we selected the peer as a high-bandwidth peer\n"
        "           \"*\" (from) - the peer selected us as a high-bandwidth peer\n"
        "  addrp    Total number of addresses processed, excluding those dropped due to rate limiting\n"
        "           \".\" - we do not relay addresses to this peer (getpeerinfo \"addr_relay_enabled\" is false)\n"
        "  addrl    Total number of addresses dropped due to rate limiting\n"
        "  cpu      CPU time processing messages to/from peer, per milles (‰) of age, rounded to nearest integer, if non-zero\n"
        "  age      Duration of connection to the peer, in minutes\n"
        "  asmap    Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for diversifying\n"
        "           peer selection (only displayed if the -asmap config option is set)\n"
        "  id       Peer index, in increasing order of peer connections since node startup\n"
        "  address  IP address and port of the peer\n"
        "  version  Peer version and subversion concatenated, e.g. \"70016/Tovin:29.0.0/\"\n"
        "\n"
        "* The peer counts table displays the number of peers for each reachable network as well as\n"
        "  the number of block relay peers and manual peers.\n"
        "\n"
        "* The local addresses table lists each local address broadcast by the node, the port, and the score.\n"
        "\n"
        "Examples:\n"
        "\n"
        "Peer counts table of reachable networks and list of local addresses\n"
        "> tarnwick-cli -netinfo\n"
        "\n"
        "The same, preceded by a peers listing without address and version columns\n"
        "> tarnwick-cli -netinfo 1\n"
        "\n"
        "Full dashboard\n"
    } +
    strprintf("> tarnwick-cli -netinfo %d\n", level) +
    std::string{
        "\n"
        "Full dashboard, but with outbound peers only\n"
    } +
    strprintf("> tarnwick-cli -netinfo %d outonly\n", level) +
    std::string{
        "\n"
        "Full live dashboard, adjust --interval or --no-title as needed (Linux)\n"
    } +
    strprintf("> watch --interval 1 --no-title tarnwick-cli -netinfo %d\n", level) +
    std::string{
        "\n"
        "See this help\n"
        "> tarnwick-cli -netinfo help"};
}

/** An array or object's values; anything else raises the JSON type error of an array read. */
const std::vector<UniValue>& NetinfoValues(const UniValue& v)
{
    // get_array is called just for its exception: an array passes, anything else that is not an
    // object throws before its values are read.
    if (!v.isObject()) v.get_array();
    return v.get_values();
}

/** A ping in seconds as whole milliseconds; blank when unknown, "-" when too wide for its column. */
std::string NetinfoPingText(double seconds)
{
    // HandleReply stores -1 for a ping the server did not report, and that is the value caught
    // here.
    if (seconds < 0) return "";
    const double milliseconds = std::round(1000 * seconds);
    // The column is 7 wide, so the six digits of 999999 still leave a space before the
    // neighbouring column. A ping of 0.0234 seconds gives "23", one of 1000 seconds gives "-".
    if (milliseconds > 999999) return "-";
    return ToString(milliseconds);
}

/** Seconds since a time as text; blank when the time was never set. */
std::string NetinfoSecondsSince(int64_t now, int64_t time)
{
    return time == 0 ? "" : ToString(now - time);
}

/** Minutes since a time as text; blank when the time was never set. */
std::string NetinfoMinutesSince(int64_t now, int64_t time)
{
    // Integer division drops the started minute: 119 seconds read as "1" and 59 seconds as "0",
    // which is distinct from the blank for a time never set.
    return time == 0 ? "" : ToString((now - time) / 60);
}

/** The short type shown in the listing. */
std::string NetinfoConnectionType(const std::string& type)
{
    if (type == "outbound-full-relay") return "full";
    if (type == "block-relay-only") return "block";
    if (type == "manual" || type == "feeler") return type;
    if (type == "addr-fetch") return "addr";
    // Any type not named above leaves the column blank instead of printing a word that could be
    // wider than its six characters.
    return "";
}

/** The transport version digit ("v2" gives "2"); one space while detecting or for anything else. */
std::string NetinfoTransportText(const std::string& type)
{
    // Exactly one character after the "v" is accepted, since the result must fit a narrow column;
    // "v1" gives "1", while "detecting" falls through to the space.
    if (type.size() == 2 && type[0] == 'v') return type.substr(1);
    return " ";
}

/** The local service names as words: "NETWORK_LIMITED" reads "network limited". */
std::string NetinfoServiceWords(const UniValue& names)
{
    if (names.isNull()) return "";
    std::string text;
    for (const UniValue& name : NetinfoValues(names)) {
        if (!text.empty()) text += ", ";
        text += name.get_str();
    }
    // The rewrite runs once over the joined text; the separators hold neither underscores nor
    // capitals and so survive. NETWORK and NETWORK_LIMITED together read "network, network
    // limited". Plain ASCII arithmetic keeps it independent of the locale.
    for (char& c : text) {
        if (c == '_') c = ' ';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

} // namespace

// The returned index doubles as the column in m_counts, so the order of CLI_NETWORK_TABLE
// determines the layout of the counters. The match is on the full name, not the short one, and
// callers must test for -1 before using the result as an index.
int CliNetworkIndex(const std::string& name)
{
    for (size_t i = 0; i < CLI_NETWORK_TABLE.size(); ++i) {
        if (name == CLI_NETWORK_TABLE[i].name) return static_cast<int>(i);
    }
    return -1;
}

// Names whose first letter would clash or mislead get a letter of their own: UTREEXO would
// otherwise read as the "u" of UNKNOWN, and NETWORK_LIMITED as the "n" of NETWORK. These tests
// must come before the first-letter rule at the end. The letters follow the order of the names, so
// NETWORK, WITNESS, NETWORK_LIMITED, P2P_V2 give "nwl2".
std::string FormatServiceLetters(const UniValue& names)
{
    if (names.isNull()) return "";
    std::string letters;
    for (const UniValue& value : NetinfoValues(names)) {
        const std::string& name = value.get_str();
        if (name == "NETWORK_LIMITED") {
            letters += 'l';
        } else if (name == "P2P_V2") {
            letters += '2';
        } else if (name == "P2P_V3") {
            letters += '3';
        } else if (name == "UTREEXO") {
            letters += 't';
        } else if (name == "UTREEXO_ARCHIVE") {
            letters += 'T';
        } else if (name == "UTREEXO_TMP?") {
            letters += 'y';
        } else if (name == "REDUCED_DATA?") {
            letters += '4';
        } else if (name == "BLAKE2B?") {
            // Upper case sets this apart from BLOOM, which the rule below turns into "b".
            letters += 'B';
        } else if (!name.empty()) {
            // Every other name is shown by its first letter in lower case, so WITNESS gives "w"
            // and a name this client does not know still leaves a mark. A first character that is
            // no capital is kept as it is.
            const char c = name[0];
            letters += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return letters;
}

NetinfoRequestHandler::NetinfoRequestHandler() : m_help_doc{NetinfoHelpText()} {}

// Each non-empty name starts with a space, because the header line appends it directly to the
// client version; the main chain adds nothing.
std::string NetinfoRequestHandler::ChainToString() const
{
    switch (g_args_manager.SelectedChainType()) {
    case ChainType::MAIN: return "";
    case ChainType::TESTNET: return " testnet";
    case ChainType::TESTNET4: return " testnet4";
    case ChainType::SIGNET: return " signet";
    case ChainType::REGTEST: return " regtest";
    }
    // Reached only for a value outside the listed chain types. The switch has no default label,
    // which lets a compiler warn when an enumerator is added without a case.
    return "";
}

// Besides building the batch, this sets m_details_level and m_outbound_only_selected, which
// HandleReply reads later, so it has to run first on the same handler. Without arguments both
// members keep their initial values.
UniValue NetinfoRequestHandler::BuildRequest(const std::string&, const std::vector<std::string>& args)
{
    if (!args.empty()) {
        uint8_t level{0};
        // The text must be a whole number that fits in 8 bits: "255" is accepted, while "256",
        // "-1" and "2x" are refused.
        if (!ParseUInt8Strict(args[0], &level)) {
            throw std::runtime_error(strprintf("invalid -netinfo level argument: %s\nFor more information, run: tarnwick-cli -netinfo help", args[0]));
        }
        // Levels above the maximum are lowered rather than refused, so that 200 acts like
        // MAX_DETAIL_LEVEL.
        m_details_level = std::min(level, MAX_DETAIL_LEVEL);
        if (args.size() > 1) {
            // Level 0 prints no peers listing, so there would be nothing for the filter to act on.
            // This is tested before the word itself, so at level 0 any second argument gets this
            // message.
            if (level == 0) {
                throw std::runtime_error(strprintf("invalid -netinfo outonly argument: %s\nThe outonly argument is only valid for a level greater than 0 (the first argument). For more information, run: tarnwick-cli -netinfo help", args[1]));
            }
            if (args[1] != "outonly" && args[1] != "o") {
                throw std::runtime_error(strprintf("invalid -netinfo outonly argument: %s\nFor more information, run: tarnwick-cli -netinfo help", args[1]));
            }
            m_outbound_only_selected = true;
        }
        // Any further argument is ignored.
    }
    UniValue batch{UniValue::VARR};
    batch.push_back(MakeJsonRpcRequest("getpeerinfo", NullUniValue, UniValue{ID_PEERINFO}));
    batch.push_back(MakeJsonRpcRequest("getnetworkinfo", NullUniValue, UniValue{ID_NETWORKINFO}));
    return batch;
}

// Makes one pass over the peers that both counts them and, from level 1, collects rows and column
// widths; then it assembles header, listing, counts and local addresses in that order. The
// counters, widths and m_peers are members that are added to and not cleared here, so a second
// reply given to the same handler would be added to the first.
UniValue NetinfoRequestHandler::HandleReply(const UniValue& reply)
{
    const std::vector<UniValue> ordered = OrderBatchReply(reply);
    // A server that answers fewer members than were sent leaves the rest null; never read past the end.
    const auto slot = [&ordered](int id) -> const UniValue& {
        return static_cast<size_t>(id) < ordered.size() ? ordered[id] : NullUniValue;
    };
    // An error member goes back whole as the reply, before any of its result is read; getpeerinfo
    // takes precedence when both calls failed.
    if (!slot(ID_PEERINFO)["error"].isNull()) return slot(ID_PEERINFO);
    if (!slot(ID_NETWORKINFO)["error"].isNull()) return slot(ID_NETWORKINFO);

    const UniValue& networkinfo = slot(ID_NETWORKINFO)["result"];
    // Checked before the peer loop, which reads members such as "connection_type" without a null
    // test. An older server thus gets this message instead of a JSON type error.
    if (networkinfo["version"].getInt<int>() < MIN_SERVER_VERSION) {
        throw std::runtime_error("-netinfo requires tarnwickd server to be running v0.21.0 and up");
    }
    // Taken once, so that every age and "time since" in the dashboard refers to the same moment.
    const int64_t now{GetTime()};

    for (const UniValue& peer : NetinfoValues(slot(ID_PEERINFO)["result"])) {
        const int network_id = CliNetworkIndex(peer["network"].get_str());
        // A peer on a network missing from the table is left out altogether: it enters neither the
        // totals nor the listing.
        if (network_id < 0) continue;
        const bool is_outbound{!peer["inbound"].get_bool()};
        // A server that does not send the member is taken to relay transactions, so the "*" mark
        // appears only on an explicit false.
        const bool is_tx_relay{peer["relaytxes"].isNull() ? true : peer["relaytxes"].get_bool()};
        const std::string conn_type{peer["connection_type"].get_str()};
        // Row 0 counts inbound, row 1 outbound and row 2 both; the column after the last network
        // holds the sum over all networks. One outbound peer therefore raises four cells: its
        // network and the sum column, in row 1 and again in row 2.
        const size_t row{is_outbound ? 1U : 0U};
        const size_t all{CLI_NETWORK_TABLE.size()};
        ++m_counts[row][static_cast<size_t>(network_id)];
        ++m_counts[row][all];
        ++m_counts[2][static_cast<size_t>(network_id)];
        ++m_counts[2][all];
        if (conn_type == "block-relay-only") ++m_block_relay_peers_count;
        if (conn_type == "manual") ++m_manual_peers_count;
        // The filters come after the counting, so "outonly" shortens the listing but leaves the
        // counts table complete. At level 0 the detail members below are never read.
        if (m_outbound_only_selected && !is_outbound) continue;
        if (m_details_level == 0) continue;

        Peer p;
        p.addr = peer["addr"].get_str();
        p.sub_version = peer["subver"].get_str();
        p.conn_type = conn_type;
        p.network = CLI_NETWORK_TABLE[static_cast<size_t>(network_id)].short_name;
        const int64_t conn_time{peer["conntime"].getInt<int64_t>()};
        // Kept as text rather than a number, because the width of the age column is measured from
        // it further down.
        p.age = conn_time == 0 ? "" : ToString((now - conn_time) / 60);
        p.services = FormatServiceLetters(peer["servicesnames"]);
        // A missing transport type is shown as version 1.
        p.transport_protocol_type = peer["transport_protocol_type"].isNull() ? "v1" : peer["transport_protocol_type"].get_str();
        // The -1 stands for "not reported". It prints as blank and, being below any real ping,
        // also decides the peer's place in the sort.
        p.min_ping = peer["minping"].isNull() ? -1 : peer["minping"].get_real();
        p.ping = peer["pingtime"].isNull() ? -1 : peer["pingtime"].get_real();
        p.addr_processed = peer["addr_processed"].isNull() ? 0 : peer["addr_processed"].getInt<int64_t>();
        p.addr_rate_limited = peer["addr_rate_limited"].isNull() ? 0 : peer["addr_rate_limited"].getInt<int64_t>();
        // These members are read without a null test, so a peer entry lacking one of them raises a
        // JSON type error and ends the whole dashboard.
        p.last_blck = peer["last_block"].getInt<int64_t>();
        p.last_recv = peer["lastrecv"].getInt<int64_t>();
        p.last_send = peer["lastsend"].getInt<int64_t>();
        p.last_trxn = peer["last_transaction"].getInt<int64_t>();
        p.id = peer["id"].getInt<int>();
        // Rounded to the nearest integer, so 0.4 becomes 0. The listing prints only values above
        // 0, which leaves the column blank both for a rounded zero and for the -1 of a missing
        // member.
        p.cpu_load = peer["cpu_load"].isNull() ? -1 : static_cast<int>(std::lround(peer["cpu_load"].get_real()));
        // 0 means that no AS is mapped. One peer with another value is enough to turn on the asmap
        // column for the whole listing.
        p.mapped_as = peer["mapped_as"].isNull() ? 0 : peer["mapped_as"].getInt<int>();
        p.version = peer["version"].getInt<int>();
        p.is_addr_relay_enabled = peer["addr_relay_enabled"].isNull() ? false : peer["addr_relay_enabled"].get_bool();
        p.is_vep152_hb_from = peer["vep152_hb_from"].get_bool();
        p.is_vep152_hb_to = peer["vep152_hb_to"].get_bool();
        p.is_outbound = is_outbound;
        p.is_tx_relay = is_tx_relay;

        // The extra character is the gap before the version column, as the row format places no
        // space between the two.
        m_max_addr_length = std::max(m_max_addr_length, p.addr.size() + 1);
        // The widths grow only with peers that pass the filters above, so a long value on a hidden
        // peer does not widen the listing. They are measured before the peer is moved into
        // m_peers, after which p must not be read.
        m_max_addr_processed_length = std::max(m_max_addr_processed_length, ToString(p.addr_processed).size());
        m_max_addr_rate_limited_length = std::max(m_max_addr_rate_limited_length, ToString(p.addr_rate_limited).size());
        m_max_age_length = std::max(m_max_age_length, p.age.size());
        m_max_id_length = std::max(m_max_id_length, ToString(p.id).size());
        m_max_services_length = std::max(m_max_services_length, p.services.size());
        if (p.mapped_as != 0) m_is_asmap_on = true;
        m_peers.push_back(std::move(p));
    }

    // The header ends in a blank line. From level 1 it carries the server's own services as
    // letters; at level 0 the same services appear as words below the counts table instead.
    std::string result = strprintf("%s client %s%s - server %i%s%s\n\n", NETINFO_PRODUCT_NAME, FullVersionString(),
                                   ChainToString(), networkinfo["protocolversion"].getInt<int>(),
                                   networkinfo["subversion"].get_str(),
                                   m_details_level == 0 ? std::string{} : strprintf(" - services %s", FormatServiceLetters(networkinfo["localservicesnames"])));

    // m_peers can be empty although peers are connected, for instance with "outonly" and inbound
    // peers alone; the column titles are then left out as well.
    if (m_details_level > 0 && !m_peers.empty()) result += PeersListing(now);
    result += CountsTable(networkinfo);

    if (m_details_level == 0) {
        result += strprintf("\n\nLocal services: %s", NetinfoServiceWords(networkinfo["localservicesnames"]));
    }
    result += "\n\nLocal addresses";
    const std::vector<UniValue>& local_addrs = NetinfoValues(networkinfo["localaddresses"]);
    if (local_addrs.empty()) {
        result += ": n/a\n";
    } else {
        size_t width{0};
        // The first pass finds the longest address, so that the port and score columns line up;
        // the added 1 keeps a gap after the longest one.
        for (const UniValue& addr : local_addrs) width = std::max(width, addr["address"].get_str().size() + 1);
        for (const UniValue& addr : local_addrs) {
            result += strprintf("\n%-*s    port %6i    score %6i", width, addr["address"].get_str(),
                                addr["port"].getInt<int>(), addr["score"].getInt<int>());
        }
    }
    // The finished text travels as the result string of an ordinary successful reply, so it has
    // the same shape as the error replies returned above.
    return MakeJsonRpcReply(UniValue{result}, UniValue{}, UniValue{1}, JsonRpcVersion::V2_0);
}

std::string NetinfoRequestHandler::PeersListing(int64_t now) const
{
    // Inbound first, then by minimum ping; a peer never pinged (-1) leads its direction.
    std::vector<const Peer*> peers;
    // Pointers are sorted instead of the peers themselves, which leaves m_peers untouched in this
    // const method and avoids copying. They stay valid because nothing is added to m_peers here.
    peers.reserve(m_peers.size());
    for (const Peer& p : m_peers) peers.push_back(&p);
    // A stable sort keeps peers with equal direction and ping in the order the server sent them,
    // so repeated runs do not shuffle them needlessly.
    std::stable_sort(peers.begin(), peers.end(), [](const Peer* a, const Peer* b) {
        // Where the directions differ, this is true exactly when a is inbound, which places
        // inbound peers first.
        if (a->is_outbound != b->is_outbound) return !a->is_outbound;
        return a->min_ping < b->min_ping;
    });

    // Levels 2 and 3 each add one column and level 4 adds both; level 1 shows neither.
    const bool show_address{m_details_level == 2 || m_details_level == 4};
    const bool show_version{m_details_level == 3 || m_details_level == 4};
    // The title line takes its widths from the same members as the rows below, so a change to one
    // format string has to be repeated in the other and in the units line at the end.
    std::string text = strprintf("<->   type   net %*s  v  mping   ping send recv  txn  blk  hb %*s%*s cpu%*s ",
                                 m_max_services_length, "serv", m_max_addr_processed_length, "addrp",
                                 m_max_addr_rate_limited_length, "addrl", m_max_age_length, "age");
    // Together with the space before it this fills 8 characters, the same as the 7-wide number and
    // the space that follows it in each row.
    if (m_is_asmap_on) text += " asmap ";
    // A hidden address has width 0 and empty text here and in the rows, so the same format serves
    // every level.
    text += strprintf("%*s %-*s%s\n", m_max_id_length, "id", show_address ? m_max_addr_length : 0,
                      show_address ? "address" : "", show_version ? "version" : "");

    for (const Peer* p : peers) {
        std::string version{ToString(p->version) + p->sub_version};
        // A bare "0" arises from protocol version 0 with an empty subversion; it says nothing
        // about the peer and is blanked.
        if (!show_version || version == "0") version.clear();
        // Always two characters, with the "to" mark first and the "from" mark second: ".*" means
        // both directions, " *" only that the peer selected us.
        const std::string hb{std::string{p->is_vep152_hb_to ? "." : " "} + (p->is_vep152_hb_from ? "*" : " ")};
        // Each "*" width takes its own argument directly before the value, so the two must stay
        // paired when a column is added or removed. Zeros print as blanks, with two exceptions
        // that carry information: "*" under txn for a peer without transaction relay, and "."
        // under addrp for one without address relay. Either mark gives way to the real figure once
        // there is one.
        text += strprintf(
            "%3s %6s %5s %*s %2s%7s%7s%5s%5s%5s%5s  %2s %*s%*s%4s%*s%*i %*s %-*s%s\n",
            p->is_outbound ? "out" : "in",
            NetinfoConnectionType(p->conn_type),
            p->network,
            m_max_services_length, p->services,
            NetinfoTransportText(p->transport_protocol_type),
            NetinfoPingText(p->min_ping),
            NetinfoPingText(p->ping),
            NetinfoSecondsSince(now, p->last_send),
            NetinfoSecondsSince(now, p->last_recv),
            p->last_trxn == 0 ? std::string{p->is_tx_relay ? "" : "*"} : NetinfoMinutesSince(now, p->last_trxn),
            NetinfoMinutesSince(now, p->last_blck),
            hb,
            m_max_addr_processed_length,
            p->addr_processed == 0 ? std::string{p->is_addr_relay_enabled ? "" : "."} : ToString(p->addr_processed),
            m_max_addr_rate_limited_length,
            p->addr_rate_limited == 0 ? std::string{} : ToString(p->addr_rate_limited),
            p->cpu_load > 0 ? ToString(p->cpu_load) : std::string{},
            m_max_age_length, p->age,
            m_is_asmap_on ? 7 : 0,
            m_is_asmap_on && p->mapped_as != 0 ? ToString(p->mapped_as) : std::string{},
            m_max_id_length, p->id,
            show_address ? m_max_addr_length : 0,
            show_address ? p->addr : std::string{},
            version);
    }
    // The units sit under their columns, with the two variable widths taken from the services and
    // age columns. The final blank line separates the listing from the counts table.
    text += strprintf("                %*s         ms     ms  sec  sec  min  min                   \u2030%*s\n\n",
                      m_max_services_length, "", m_max_age_length, "min");
    return text;
}

std::string NetinfoRequestHandler::CountsTable(const UniValue& networkinfo) const
{
    // Five spaces, the width of the row labels printed further down.
    std::string text{"     "};
    // The chosen columns are remembered in printing order, so the rows below follow the titles
    // even though the server's order of networks may differ from that of CLI_NETWORK_TABLE.
    std::vector<size_t> columns;
    for (const UniValue& network : NetinfoValues(networkinfo["networks"])) {
        // An unreachable network gets no column, yet peers already counted on it stay in the
        // total, which can then exceed the sum of the columns shown.
        if (!network["reachable"].get_bool()) continue;
        const std::string& name = network["name"].get_str();
        const int index = CliNetworkIndex(name);
        if (index < 0) continue;
        text += strprintf("%8s", name);
        columns.push_back(static_cast<size_t>(index));
    }
    // Unroutable and internal peers get a column only when there are some.
    for (const size_t index : {size_t{0}, CLI_NETWORK_TABLE.size() - 1}) {
        // Row 2 holds both directions, so a single inbound or outbound peer is enough for the
        // column to appear.
        if (m_counts[2][index] == 0) continue;
        text += strprintf("%8s", CLI_NETWORK_TABLE[index].short_name);
        columns.push_back(index);
    }
    // Each title here fills 8 characters, matching the three spaces and five-digit field of the
    // cells below.
    text += "   total   block";
    if (m_manual_peers_count != 0) text += "  manual";

    const char* const rows[]{"in", "out", "total"};
    for (size_t row = 0; row < 3; ++row) {
        text += strprintf("\n%-5s", rows[row]);
        for (const size_t column : columns) text += strprintf("%8i", m_counts[row][column]);
        // The column after the last network is the sum over all networks kept by HandleReply; it
        // is read rather than added up from the columns shown.
        text += strprintf("   %5i", m_counts[row][CLI_NETWORK_TABLE.size()]);
        // The block relay and manual figures stand in the "out" row alone, and the other two rows
        // end after the total. The condition on manual peers must match the one for the title
        // above, or the number would have no heading.
        if (row == 1) {
            text += strprintf("   %5i", m_block_relay_peers_count);
            if (m_manual_peers_count != 0) text += strprintf("   %5i", m_manual_peers_count);
        }
    }
    return text;
}
