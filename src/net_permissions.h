// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NET_PERMISSIONS_H
#define TARNWICK_NET_PERMISSIONS_H

#include <netaddress.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/** The help line of every permission a -whitebind or -whitelist entry can grant, in display order. */
extern const std::vector<std::string> NET_PERMISSION_HELP;

/** The -whitebind option's help text, listing the permissions. */
std::string WhitebindOptionHelp();

/**
 * Permissions of a connection. A permission is held only when every bit of its value is set, so a
 * permission whose value contains another's bits implies that one.
 */
enum class NetPermissionFlags : uint32_t {
    None = 0,
    // Answers filtered-block and filtered-transaction requests.
    BloomFilter = 1U << 1,
    // Relays transactions even in -blocksonly mode, with unlimited announcements.
    Relay = 1U << 3,
    // Relays transactions already in the mempool; implies Relay.
    ForceRelay = (1U << 2) | Relay,
    // Headers during initial block download, and no disconnection once the upload target is hit.
    Download = 1U << 6,
    // Never banned or discouraged; implies Download.
    NoBan = (1U << 4) | Download,
    // Answers mempool-content requests.
    Mempool = 1U << 5,
    // Address requests bypass the address-response cache.
    Addr = 1U << 7,
    // The service bit that makes us serve compact block filters to the peer.
    BlockFilterService = 1U << 8,
    // Granted by name: 0x200 records that, so start-up can demand the filter index for it alone.
    BlockFilters = BlockFilterService | (1U << 9),
    // When inbound slots are full, evicts an unprotected inbound peer to make room; implies NoBan.
    ForceInbound = (1U << 10) | NoBan,
    // Marks an entry written without permissions; the connection manager turns it into the defaults.
    Implicit = 1U << 31,
    // Every permission, but not the by-name bit of BlockFilters.
    All = BloomFilter | ForceRelay | Relay | NoBan | Mempool | Download | Addr | BlockFilterService | ForceInbound,
};

constexpr NetPermissionFlags operator|(NetPermissionFlags a, NetPermissionFlags b)
{
    return static_cast<NetPermissionFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

/** Whether every bit of `permission` is set in `flags`. */
constexpr bool HasPermission(NetPermissionFlags flags, NetPermissionFlags permission)
{
    return (static_cast<uint32_t>(flags) & static_cast<uint32_t>(permission)) == static_cast<uint32_t>(permission);
}

/** Sets every bit of `permission`. */
constexpr void AddPermission(NetPermissionFlags& flags, NetPermissionFlags permission) { flags = flags | permission; }

/** Clears every bit of `permission`, including bits it shares with permissions it implies. */
constexpr void ClearPermission(NetPermissionFlags& flags, NetPermissionFlags permission)
{
    flags = static_cast<NetPermissionFlags>(static_cast<uint32_t>(flags) & ~static_cast<uint32_t>(permission));
}

/** The directions a -whitelist entry applies to. */
enum class WhitelistDirection : uint8_t {
    None = 0,
    In = 1U << 0,
    Out = 1U << 1,
};

constexpr WhitelistDirection operator|(WhitelistDirection a, WhitelistDirection b)
{
    return static_cast<WhitelistDirection>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

/** Whether `direction` holds every bit of `wanted`. */
constexpr bool HasDirection(WhitelistDirection direction, WhitelistDirection wanted)
{
    return (static_cast<uint8_t>(direction) & static_cast<uint8_t>(wanted)) == static_cast<uint8_t>(wanted);
}

/** A -whitebind value: every connection accepted on the address gets the permissions. */
struct WhitebindEntry {
    NetPermissionFlags m_permissions{NetPermissionFlags::None};
    CService m_bind_addr; //!< never has port 0
};

/** A -whitelist value: peers inside the range get the permissions. */
struct WhitelistEntry {
    NetPermissionFlags m_permissions{NetPermissionFlags::None};
    CSubNet m_range; //!< always valid
};

/**
 * Reads the permission prefix of a -whitebind or -whitelist value: comma-separated names before the
 * first "@". Without "@" the permissions are Implicit and nothing is consumed. `direction` is null
 * for a -whitebind value, which refuses "out". On success `consumed` is the length of the prefix
 * including the "@", the direction is In unless one was named, and `error` is emptied; on failure
 * only `error` is written.
 */
bool ParsePermissionFlags(std::string_view text, NetPermissionFlags& permissions, WhitelistDirection* direction,
                          size_t& consumed, bilingual_str& error);

/** Reads "[permissions@]address:port" (numeric address, no name resolution). `entry` is written only on success. */
bool ParseWhitebindEntry(std::string_view text, WhitebindEntry& entry, bilingual_str& error);

/** Reads "[permissions@]subnet". `entry` and `direction` are written only on success. */
bool ParseWhitelistEntry(std::string_view text, WhitelistEntry& entry, WhitelistDirection& direction,
                         bilingual_str& error);

/** The names of the permissions held, as RPC reports them. */
std::vector<std::string> PermissionFlagNames(NetPermissionFlags permissions);

#endif // TARNWICK_NET_PERMISSIONS_H
