// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NET_TYPES_H
#define TARNWICK_NET_TYPES_H

#include <netaddress.h>

#include <cstdint>
#include <map>

class UniValue;

/** One ban: when it was made and when it ends, in seconds since the epoch. */
struct CBanEntry {
    static constexpr int32_t CURRENT_VERSION{1};

    int32_t m_version{CURRENT_VERSION};
    int64_t m_create_time{0};
    int64_t m_ban_until{0};

    /** {"version", "ban_created", "banned_until"}, in this order. */
    UniValue ToJsonObject() const;

    /**
     * Reads "version", "ban_created" and "banned_until"; other members are ignored. Throws the JSON
     * value's error for a missing member, a wrong type or an integer that does not fit.
     */
    static CBanEntry FromJsonObject(const UniValue& json);
};

/** The bans by subnet, in subnet order. */
using banmap_t = std::map<CSubNet, CBanEntry>;

/** One object per ban, in map order: the entry's members followed by "address", the subnet's text. */
UniValue BanMapToJson(const banmap_t& bans);

/**
 * Adds the bans of a JSON array (or of an object's member values) to `bans`, a later element for a
 * subnet replacing an earlier one. Elements of an unknown version or with an unparsable subnet are
 * dropped with an information line. A missing member, a wrong type or an integer out of range throws
 * the JSON value's error and ends the read there, keeping what was added before it; so does a value
 * that is neither an array nor an object.
 */
void BanMapFromJson(const UniValue& bans_json, banmap_t& bans);

#endif // TARNWICK_NET_TYPES_H
