// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_COMMON_PCP_H
#define TARNWICK_COMMON_PCP_H

#include <netaddress.h>
#include <util/threadinterrupt.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

// Asks the local gateway to forward a TCP port to this node: the Port Control Protocol (RFC 6887,
// opcode MAP) for IPv4 and IPv6, and NAT-PMP (RFC 6886) for IPv4. Each call owns its UDP socket.

/** The gateway's UDP port for both protocols. */
static constexpr uint16_t PCP_PORT = 5351;
/** The most of one datagram that is read. */
static constexpr size_t PCP_RECV_BUFFER = 1100;

/** Random, chosen by the caller; sent in every PCP request and required back in the reply. */
using PCPMappingNonce = std::array<uint8_t, 12>;

/** Why a request gave no mapping. */
enum class MappingError {
    Network = 0,            //!< no usable reply: socket set-up, send or receive failed, silence, interrupt
    Protocol = 1,           //!< the gateway refused with another result code
    UnsupportedVersion = 2, //!< a PCP request answered by a gateway that speaks only NAT-PMP
    NoResources = 3,        //!< the gateway has no room for another mapping
};

/** A mapping the gateway granted. */
struct MappingResult {
    MappingResult(uint8_t version, const CService& internal, const CService& external, uint32_t lifetime)
        : protocol_version{version}, internal_endpoint{internal}, external_endpoint{external}, lifetime_seconds{lifetime} {}

    uint8_t protocol_version; //!< 0 for NAT-PMP, 2 for PCP
    CService internal_endpoint;
    CService external_endpoint;
    uint32_t lifetime_seconds;

    /** "pcp:<external> -> <internal> (for <lifetime>s)", "natpmp:..." for NAT-PMP. */
    std::string Format() const;
};

/** The user asked for port mapping explicitly: then every refusal is a warning. */
extern bool g_portmap_user_requested;
/** The last validated PCP mapping reply was NOT_AUTHORIZED. */
extern bool g_pcp_refused_before;
/** The last validated NAT-PMP mapping reply was NOT_AUTHORIZED. */
extern bool g_natpmp_refused_before;

/** "<name> (code <n>)", the name "(unknown)" for a code without one. */
std::string NATPMPResultText(uint16_t code);
std::string PCPResultText(uint8_t code);

/**
 * Asks a NAT-PMP gateway (IPv4 only) for its external address, then for a TCP mapping of port to the
 * same external port for lifetime seconds. Each exchange makes up to num_tries tries of
 * timeout_per_try; an interrupt ends it early.
 */
std::variant<MappingResult, MappingError> NATPMPRequestPortMap(const CNetAddr& gateway, uint16_t port, uint32_t lifetime,
                                                               CThreadInterrupt& interrupt, int num_tries,
                                                               std::chrono::milliseconds timeout_per_try);

/**
 * Asks a PCP gateway for a TCP mapping of port, from a UDP socket bound to bind (0.0.0.0 for IPv4, a
 * local address for an IPv6 pinhole), suggesting bind and port as the external endpoint.
 */
std::variant<MappingResult, MappingError> PCPRequestPortMap(const PCPMappingNonce& nonce, const CNetAddr& gateway,
                                                            const CNetAddr& bind, uint16_t port, uint32_t lifetime,
                                                            CThreadInterrupt& interrupt, int num_tries,
                                                            std::chrono::milliseconds timeout_per_try);

#endif // TARNWICK_COMMON_PCP_H
