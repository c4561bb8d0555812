// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/connection_types.h>

#include <util/check.h>

// Turns the two connection enums into fixed lower-case names, one switch for each, with an
// assertion behind each switch.
std::string ConnectionTypeAsString(ConnectionType conn_type)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a newly added one.
    switch (conn_type) {
    case ConnectionType::INBOUND: return "inbound";
    case ConnectionType::OUTBOUND_FULL_RELAY: return "outbound-full-relay";
    case ConnectionType::MANUAL: return "manual";
    case ConnectionType::FEELER: return "feeler";
    case ConnectionType::BLOCK_RELAY_ONLY: return "block-relay-only";
    case ConnectionType::ADDR_FETCH: return "addr-fetch";
    }
    // Each enumerator returns above; just a value cast from outside the enum gets here.
    Assert(false && "connection type out of range");
    return {};
}

std::string TransportTypeAsString(TransportProtocolType transport_type)
{
    switch (transport_type) {
    case TransportProtocolType::DETECTING: return "detecting";
    case TransportProtocolType::V1: return "v1";
    case TransportProtocolType::V2: return "v2";
    case TransportProtocolType::V3: return "v3";
    }
    Assert(false && "transport type out of range");
    return {};
}
