// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_CONNECTION_TYPES_H
#define TARNWICK_NODE_CONNECTION_TYPES_H

#include <cstdint>
#include <string>

/** The kind of a peer connection, fixed when the connection is made. */
enum class ConnectionType : uint8_t {
    /** Opened by the peer. */
    INBOUND = 0,
    /** Automatic outbound connection relaying transactions, blocks and addresses. */
    OUTBOUND_FULL_RELAY = 1,
    /** Opened at the user's request (-connect, -addnode, RPC). */
    MANUAL = 2,
    /** Short-lived connection to test whether an address is reachable. */
    FEELER = 3,
    /** Automatic outbound connection relaying blocks only. */
    BLOCK_RELAY_ONLY = 4,
    /** Short-lived connection to ask a peer for addresses. */
    ADDR_FETCH = 5,
};

/** The transport a connection runs, as the transport reports it. */
enum class TransportProtocolType : uint8_t {
    DETECTING = 0,
    V1 = 1,
    V2 = 2,
    V3 = 3,
};

/** "inbound", "outbound-full-relay", "manual", "feeler", "block-relay-only" or "addr-fetch". */
std::string ConnectionTypeAsString(ConnectionType conn_type);

/** "detecting", "v1", "v2" or "v3". */
std::string TransportTypeAsString(TransportProtocolType transport_type);

#endif // TARNWICK_NODE_CONNECTION_TYPES_H
