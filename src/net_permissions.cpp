// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <net_permissions.h>

#include <common/messages.h>
#include <netbase.h>
#include <util/string.h>

#include <optional>

// Turns the text of -whitebind and -whitelist values into permission flags plus an address or
// subnet, and turns flags back into names. Both entry parsers hand the whole text to
// ParsePermissionFlags, cut off the prefix length it reports and parse the rest. Each works in
// locals and fills the caller's objects after its last check, so a rejected value leaves them as
// they were. The functions share no state apart from this constant list, which WhitebindOptionHelp
// joins into its text.
const std::vector<std::string> NET_PERMISSION_HELP{
    "bloomfilter (allow requesting VEP37 filtered blocks and transactions)",
    "blockfilters (serve compact block filters to peers per VEP157)",
    "noban (do not ban for misbehavior; implies download)",
    "forcerelay (relay transactions that are already in the mempool; implies relay)",
    "relay (relay even in -blocksonly mode, and unlimited transaction announcements)",
    "mempool (allow requesting VEP35 mempool contents)",
    "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit)",
    "addr (responses to GETADDR avoid hitting the cache and contain random records with the most up-to-date info)",
    "forceinbound (when connections are full, attempt to evict a random unprotected inbound peer to open a slot; implies noban)",
};

// The list is read when this is called, so it must not run from another file's static initialiser,
// where NET_PERMISSION_HELP may still be unconstructed.
std::string WhitebindOptionHelp()
{
    return "Bind to the given address and add permission flags to the peers connecting to it. Use [host]:port "
           "notation for IPv6. Allowed permissions: " +
           util::Join(NET_PERMISSION_HELP, ", ") +
           ". Specify multiple permissions separated by commas (default: download,noban,mempool,relay). Can be "
           "specified multiple times.";
}

namespace {
/** The permission a name grants; none for a name that is not a permission. Names are case-sensitive. */
std::optional<NetPermissionFlags> PermissionByName(std::string_view name)
{
    if (name == "bloomfilter" || name == "bloom") return NetPermissionFlags::BloomFilter;
    // These names set both bits of BlockFilters, 0x300 in total, while "all" by itself sets 0x100
    // and leaves 0x200 clear.
    if (name == "blockfilters" || name == "compactfilters" || name == "cfilters") return NetPermissionFlags::BlockFilters;
    if (name == "noban") return NetPermissionFlags::NoBan;
    if (name == "forcerelay") return NetPermissionFlags::ForceRelay;
    if (name == "mempool") return NetPermissionFlags::Mempool;
    if (name == "download") return NetPermissionFlags::Download;
    if (name == "all") return NetPermissionFlags::All;
    if (name == "relay") return NetPermissionFlags::Relay;
    if (name == "addr") return NetPermissionFlags::Addr;
    if (name == "forceinbound") return NetPermissionFlags::ForceInbound;
    // An empty optional, unlike None, tells the caller that the word is no permission, so it can
    // still try "in" and "out" before rejecting it.
    return std::nullopt;
}
} // namespace

// Collects into local flags and dir and writes the outputs after the loop, which keeps them
// untouched on failure. Example: the prefix "noban,out@" with a direction pointer gives NoBan
// (0x50, since it contains Download), Out and a consumed length of 10.
bool ParsePermissionFlags(std::string_view text, NetPermissionFlags& permissions, WhitelistDirection* direction,
                          size_t& consumed, bilingual_str& error)
{
    const size_t at = text.find('@');
    if (at == std::string_view::npos) {
        // A missing "@" differs from an empty list: a value that starts with "@" goes through the
        // loop with one empty piece and ends with None, not Implicit.
        permissions = NetPermissionFlags::Implicit;
        if (direction) *direction = WhitelistDirection::In;
        consumed = 0;
        error.clear();
        return true;
    }

    NetPermissionFlags flags{NetPermissionFlags::None};
    WhitelistDirection dir{WhitelistDirection::None};
    const std::string_view list{text.substr(0, at)};
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        // Without a further comma the piece runs to the end of the list. A start equal to the
        // list's length is valid for substr, so "noban," gives an empty last piece and no
        // exception.
        const std::string_view piece{list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)};
        if (piece.empty()) {
            // Leading, trailing and doubled commas are harmless.
        } else if (const auto permission = PermissionByName(piece)) {
            // Flags are combined by OR, so order and repeats do not matter: "relay,forcerelay" and
            // "forcerelay" both give 0xC.
            AddPermission(flags, *permission);
        } else if (piece == "in") {
            dir = dir | WhitelistDirection::In;
        } else if (piece == "out") {
            // A null direction marks a value for incoming connections. There "in" is accepted,
            // though "in@" still fails below because it names no permission.
            if (!direction) {
                error = _("whitebind may only be used for incoming connections (\"out\" was passed)");
                return false;
            }
            dir = dir | WhitelistDirection::Out;
        } else {
            error = FormatBilingual(_("Invalid P2P permission: '%s'"), std::string{piece});
            return false;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }

    // An empty list passes, because dir is None as well; "in@" and "in,out@" fail, since a
    // direction alone grants nothing.
    if (dir != WhitelistDirection::None && flags == NetPermissionFlags::None) {
        error = FormatBilingual(_("Only direction was set, no permissions: '%s'"), std::string{text});
        return false;
    }
    permissions = flags;
    if (direction) *direction = dir == WhitelistDirection::None ? WhitelistDirection::In : dir;
    consumed = at + 1;
    error.clear();
    return true;
}

bool ParseWhitebindEntry(std::string_view text, WhitebindEntry& entry, bilingual_str& error)
{
    NetPermissionFlags flags;
    size_t consumed;
    if (!ParsePermissionFlags(text, flags, /*direction=*/nullptr, consumed, error)) return false;

    const std::string address{text.substr(consumed)};
    // Port 0 stands for "no port given", which the check further down turns into an error of its
    // own; an explicit port 0 ends the same way.
    const std::optional<CService> service{LookupService(address, /*default_port=*/0, /*allow_lookup=*/false)};
    if (!service) {
        error = common::ResolveFailedMessage("whitebind", address);
        return false;
    }
    if (service->GetPort() == 0) {
        error = FormatBilingual(_("Need to specify a port with -whitebind: '%s'"), address);
        return false;
    }
    entry.m_permissions = flags;
    entry.m_bind_addr = *service;
    error.clear();
    return true;
}

bool ParseWhitelistEntry(std::string_view text, WhitelistEntry& entry, WhitelistDirection& direction,
                         bilingual_str& error)
{
    NetPermissionFlags flags;
    WhitelistDirection dir;
    size_t consumed;
    if (!ParsePermissionFlags(text, flags, &dir, consumed, error)) return false;

    const std::string subnet_text{text.substr(consumed)};
    const CSubNet subnet{LookupSubNet(subnet_text)};
    if (!subnet.IsValid()) {
        error = FormatBilingual(_("Invalid netmask specified in -whitelist: '%s'"), subnet_text);
        return false;
    }
    entry.m_permissions = flags;
    entry.m_range = subnet;
    // dir is never None here: ParsePermissionFlags has replaced a missing direction by In on both
    // of its successful paths.
    direction = dir;
    error.clear();
    return true;
}

// The tests are independent, so an implied permission is listed beside the one that implies it:
// NoBan gives "noban" and "download", ForceRelay gives "forcerelay" and "relay".
std::vector<std::string> PermissionFlagNames(NetPermissionFlags permissions)
{
    std::vector<std::string> names;
    // Tests the service bit alone, so the name also appears for flags from "all", where the 0x200
    // bit is clear and a test for BlockFilters would fail.
    if (HasPermission(permissions, NetPermissionFlags::BlockFilterService)) names.emplace_back("blockfilters");
    if (HasPermission(permissions, NetPermissionFlags::BloomFilter)) names.emplace_back("bloomfilter");
    if (HasPermission(permissions, NetPermissionFlags::NoBan)) names.emplace_back("noban");
    if (HasPermission(permissions, NetPermissionFlags::ForceRelay)) names.emplace_back("forcerelay");
    if (HasPermission(permissions, NetPermissionFlags::Relay)) names.emplace_back("relay");
    if (HasPermission(permissions, NetPermissionFlags::Mempool)) names.emplace_back("mempool");
    if (HasPermission(permissions, NetPermissionFlags::Download)) names.emplace_back("download");
    if (HasPermission(permissions, NetPermissionFlags::Addr)) names.emplace_back("addr");
    return names;
}
