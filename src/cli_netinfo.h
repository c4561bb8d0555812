// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_CLI_NETINFO_H
#define TARNWICK_CLI_NETINFO_H

#include <cli_call.h>
#include <univalue/univalue.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/** A network of the peer dashboards: the name the server uses and the dashboard's short name. */
struct CliNetwork {
    const char* name;
    const char* short_name;
};

/** The networks of -netinfo and -addrinfo, in display order. */
inline constexpr std::array<CliNetwork, 7> CLI_NETWORK_TABLE{{
    {"not_publicly_routable", "npr"},
    {"ipv4", "ipv4"},
    {"ipv6", "ipv6"},
    {"onion", "onion"},
    {"i2p", "i2p"},
    {"cjdns", "cjdns"},
    {"internal", "int"},
}};

/** The index of a server network name in CLI_NETWORK_TABLE, or -1 when it is not there. */
int CliNetworkIndex(const std::string& name);

/**
 * One letter per service-flag name, in order: "l" NETWORK_LIMITED, "2" P2P_V2, "3" P2P_V3,
 * "t" UTREEXO, "T" UTREEXO_ARCHIVE, "y" UTREEXO_TMP?, "4" REDUCED_DATA?, "B" BLAKE2B?, any other
 * name its first character in lower case. Null gives the empty text; a non-string name throws the
 * JSON type error.
 */
std::string FormatServiceLetters(const UniValue& names);

/**
 * -netinfo: one batch of getpeerinfo and getnetworkinfo turned into the peer dashboard text: the
 * header line, at levels 1 to 4 a peer listing, the peer counts per network and direction, the
 * local services (level 0) and the local addresses.
 */
class NetinfoRequestHandler : public BaseRequestHandler
{
public:
    static constexpr uint8_t MAX_DETAIL_LEVEL{4};
    static constexpr int ID_PEERINFO{0};
    static constexpr int ID_NETWORKINFO{1};
    /** The oldest server whose replies carry everything the dashboard reads. */
    static constexpr int MIN_SERVER_VERSION{209900};

    NetinfoRequestHandler();

    /** Printed for -netinfo help (or h), without contacting the server. */
    const std::string m_help_doc;

    /** Checks the level and outonly arguments (throwing before anything is sent) and returns the batch. */
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    /** The failed batch member, or a reply whose result is the dashboard text. A batch with fewer
     *  members reads the missing ones as null. */
    UniValue HandleReply(const UniValue& reply) override;

    /** The header's network suffix: "" on main, " testnet", " testnet4", " signet", " regtest". */
    std::string ChainToString() const;

private:
    /** One listed peer, as read from its getpeerinfo entry. */
    struct Peer {
        std::string addr;
        std::string sub_version;
        std::string conn_type;
        std::string network;
        std::string age;
        std::string services;
        std::string transport_protocol_type;
        double min_ping;
        double ping;
        int64_t addr_processed;
        int64_t addr_rate_limited;
        int64_t last_blck;
        int64_t last_recv;
        int64_t last_send;
        int64_t last_trxn;
        int id;
        int cpu_load;
        int mapped_as;
        int version;
        bool is_addr_relay_enabled;
        bool is_vep152_hb_from;
        bool is_vep152_hb_to;
        bool is_outbound;
        bool is_tx_relay;
    };

    std::string PeersListing(int64_t now) const;
    std::string CountsTable(const UniValue& networkinfo) const;

    /** Rows: inbound, outbound, both; columns: the networks of CLI_NETWORK_TABLE, then all. Wide, so
     *  no number of peers wraps them. */
    std::array<std::array<uint64_t, CLI_NETWORK_TABLE.size() + 1>, 3> m_counts{};
    uint64_t m_block_relay_peers_count{0};
    uint64_t m_manual_peers_count{0};
    uint8_t m_details_level{0};
    bool m_outbound_only_selected{false};
    bool m_is_asmap_on{false};
    size_t m_max_addr_length{0};
    size_t m_max_addr_processed_length{5};
    size_t m_max_addr_rate_limited_length{6};
    size_t m_max_age_length{5};
    size_t m_max_id_length{2};
    size_t m_max_services_length{6};
    std::vector<Peer> m_peers;
};

#endif // TARNWICK_CLI_NETINFO_H
