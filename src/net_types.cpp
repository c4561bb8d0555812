// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <net_types.h>

#include <logging.h>
#include <netbase.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>

#include <optional>
#include <string>

namespace {
constexpr const char* BAN_JSON_VERSION_KEY{"version"};
constexpr const char* BAN_JSON_CREATED_KEY{"ban_created"};
constexpr const char* BAN_JSON_UNTIL_KEY{"banned_until"};
constexpr const char* BAN_JSON_ADDR_KEY{"address"};
} // namespace

CBanEntry CBanEntry::FromJsonObject(const UniValue& json)
{
    return CBanEntry{.m_version = json[BAN_JSON_VERSION_KEY].getInt<int32_t>(),
                     .m_create_time = json[BAN_JSON_CREATED_KEY].getInt<int64_t>(),
                     .m_ban_until = json[BAN_JSON_UNTIL_KEY].getInt<int64_t>()};
}

UniValue CBanEntry::ToJsonObject() const
{
    UniValue json(UniValue::VOBJ);
    json.pushKV(BAN_JSON_VERSION_KEY, m_version);
    json.pushKV(BAN_JSON_CREATED_KEY, m_create_time);
    json.pushKV(BAN_JSON_UNTIL_KEY, m_ban_until);
    return json;
}

UniValue BanMapToJson(const banmap_t& bans)
{
    UniValue bans_json(UniValue::VARR);
    for (const auto& [subnet, entry] : bans) {
        UniValue json{entry.ToJsonObject()};
        json.pushKV(BAN_JSON_ADDR_KEY, subnet.ToString());
        bans_json.push_back(std::move(json));
    }
    return bans_json;
}

namespace {
/**
 * An IPv6 subnet inside fc00::/8 is written as text that reads as a CJDNS address, which takes no
 * mask: read such text with a prefix length as the IPv6 subnet it was written from, so that the ban
 * survives a restart.
 */
CSubNet IPv6SubNetInFc00(const std::string& subnet_str)
{
    const size_t slash = subnet_str.find('/');
    if (slash == std::string::npos) return {};
    const std::optional<CNetAddr> addr{LookupHost(subnet_str.substr(0, slash), /*allow_lookup=*/false)};
    uint8_t prefix_len;
    if (!addr || !addr->IsIPv6() || addr->GetAddrBytes()[0] != 0xFC) return {};
    if (!ParseUInt8Strict(subnet_str.substr(slash + 1), &prefix_len)) return {};
    return CSubNet{*addr, prefix_len};
}
} // namespace

void BanMapFromJson(const UniValue& bans_json, banmap_t& bans)
{
    for (const UniValue& ban_entry_json : bans_json.get_values()) {
        const int32_t version{ban_entry_json[BAN_JSON_VERSION_KEY].getInt<int32_t>()};
        if (version != CBanEntry::CURRENT_VERSION) {
            LogInfo("Dropping entry with unknown version (%s) from ban list\n", version);
            continue;
        }
        const std::string& subnet_str{ban_entry_json[BAN_JSON_ADDR_KEY].get_str()};
        CSubNet subnet{LookupSubNet(subnet_str)};
        if (!subnet.IsValid()) subnet = IPv6SubNetInFc00(subnet_str);
        if (!subnet.IsValid()) {
            LogInfo("Dropping entry with unparseable address or subnet (%s) from ban list\n", subnet_str);
            continue;
        }
        bans.insert_or_assign(subnet, CBanEntry::FromJsonObject(ban_entry_json));
    }
}
