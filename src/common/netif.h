// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_COMMON_NETIF_H
#define TARNWICK_COMMON_NETIF_H

#include <netaddress.h>

#include <optional>
#include <vector>

/** The default gateway of IPv4 or IPv6 from the kernel's routing table; nothing for other networks,
 *  on failure, or when the gateway is the all-zero address. */
std::optional<CNetAddr> QueryDefaultGateway(Network network);

/** The IPv4 and IPv6 addresses of the interfaces that are up and not loopback, in the system's order. */
std::vector<CNetAddr> GetLocalInterfaceAddresses();

#endif // TARNWICK_COMMON_NETIF_H
