// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <net_permissions.h>

#include <netbase.h>
#include <util/string.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The tests compare permission sets as plain numbers through this cast, which lets a table row
// state the exact bits, including combinations that have no enumerator of their own.
uint32_t NetPermBits(NetPermissionFlags flags) { return static_cast<uint32_t>(flags); }

/** A sentinel the parsers must leave alone when they fail. */
constexpr NetPermissionFlags NET_PERM_SENTINEL{static_cast<NetPermissionFlags>(0x12345678)};

// A typed empty list, because EXPECT_EQ cannot deduce a type from bare braces.
const std::vector<std::string> NET_PERM_NO_NAMES{};

} // namespace

TEST(NetPermissionsTest, NamesAndAliasesWithTheirBitsAndReportedNames)
{
    struct Case {
        std::string list;
        uint32_t bits;
        // Names reported back for the bits. They can differ from the list that was parsed, since
        // aliases and implied permissions are reported under their own main names.
        std::vector<std::string> names;
    };
    // A name sets its own bit plus those it implies: noban is 0x10 + 0x40 (download) = 0x50,
    // forcerelay is 0x4 + 0x8 (relay) = 0xC, and forceinbound is 0x400 + 0x50 = 0x450. Bit 0x400
    // has no reported name, so forceinbound comes back as noban and download. "all" lacks 0x200,
    // which is why adding blockfilters (0x300) turns 0x5FE into 0x7FE without changing the names.
    // Names come out in a fixed order, not in the order typed: "relay,bloom,addr" reports
    // bloomfilter first.
    const Case cases[] = {
        {"bloomfilter", 0x2, {"bloomfilter"}},
        {"bloom", 0x2, {"bloomfilter"}},
        {"blockfilters", 0x300, {"blockfilters"}},
        {"compactfilters", 0x300, {"blockfilters"}},
        {"cfilters", 0x300, {"blockfilters"}},
        {"noban", 0x50, {"noban", "download"}},
        {"forcerelay", 0xC, {"forcerelay", "relay"}},
        {"relay", 0x8, {"relay"}},
        {"mempool", 0x20, {"mempool"}},
        {"download", 0x40, {"download"}},
        {"addr", 0x80, {"addr"}},
        {"forceinbound", 0x450, {"noban", "download"}},
        {"all", 0x5FE,
         {"blockfilters", "bloomfilter", "noban", "forcerelay", "relay", "mempool", "download", "addr"}},
        // Combinations add every bit of every name; order of the list does not matter.
        {"noban,mempool", 0x70, {"noban", "mempool", "download"}},
        {"relay,bloom,addr", 0x8A, {"bloomfilter", "relay", "addr"}},
        {"all,blockfilters", 0x7FE,
         {"blockfilters", "bloomfilter", "noban", "forcerelay", "relay", "mempool", "download", "addr"}},
        {"download,forceinbound,download", 0x450, {"noban", "download"}},
        // Empty pieces are ignored.
        {",noban", 0x50, {"noban", "download"}},
        {"noban,,relay,", 0x58, {"noban", "relay", "download"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        // Directions share the comma list with permissions but must not affect the bits or the
        // names.
        for (const char* direction : {"", "in,", "out,", "in,out,"}) {
            const std::string text = std::string{direction} + c.list + "@1.2.3.0/24";
            WhitelistEntry entry;
            WhitelistDirection dir{WhitelistDirection::None};
            // Starts with text in it, so the emptiness check below proves that success clears an
            // old error.
            bilingual_str error{Untranslated("stale")};
            ASSERT_TRUE(ParseWhitelistEntry(text, entry, dir, error)) << text << ": " << error.original;
            EXPECT_TRUE(error.empty());
            EXPECT_EQ(NetPermBits(entry.m_permissions), c.bits) << text;
            EXPECT_EQ(PermissionFlagNames(entry.m_permissions), c.names) << text;
        }
        // The same list in a -whitebind value gives the same bits.
        WhitebindEntry bind;
        bilingual_str error;
        // Tried without a direction prefix, because "out" is an error in a -whitebind value.
        ASSERT_TRUE(ParseWhitebindEntry(c.list + "@127.0.0.1:8333", bind, error)) << error.original;
        EXPECT_EQ(NetPermBits(bind.m_permissions), c.bits);
    }
}

TEST(NetPermissionsTest, HoldingAPermissionNeedsAllItsBits)
{
    // forceinbound passes the noban and download checks through the bits it implies.
    EXPECT_TRUE(HasPermission(NetPermissionFlags::ForceInbound, NetPermissionFlags::NoBan));
    // Download is 0x40, which 0x450 contains; relay's 0x8 in the next check is not in it.
    EXPECT_TRUE(HasPermission(NetPermissionFlags::ForceInbound, NetPermissionFlags::Download));
    EXPECT_FALSE(HasPermission(NetPermissionFlags::ForceInbound, NetPermissionFlags::Relay));
    // forcerelay's own bit alone (0x4) is not forcerelay, and relay alone is not forcerelay.
    EXPECT_FALSE(HasPermission(static_cast<NetPermissionFlags>(0x4), NetPermissionFlags::ForceRelay));
    EXPECT_FALSE(HasPermission(NetPermissionFlags::Relay, NetPermissionFlags::ForceRelay));
    // A permission that implies another is named only when both bits are there: 0x4 without 0x8
    // gives no name.
    EXPECT_EQ(PermissionFlagNames(static_cast<NetPermissionFlags>(0x4)), NET_PERM_NO_NAMES);
    // noban's own bit alone is not noban.
    EXPECT_FALSE(HasPermission(static_cast<NetPermissionFlags>(0x10), NetPermissionFlags::NoBan));
    EXPECT_EQ(PermissionFlagNames(static_cast<NetPermissionFlags>(0x10)), NET_PERM_NO_NAMES);
    // all serves filters but does not carry the by-name bit.
    EXPECT_TRUE(HasPermission(NetPermissionFlags::All, NetPermissionFlags::BlockFilterService));
    // BlockFilters is 0x300 and 0x5FE holds just 0x100 of it; holding part of the asked bits is
    // not enough.
    EXPECT_FALSE(HasPermission(NetPermissionFlags::All, NetPermissionFlags::BlockFilters));
    // All of 0x450 lies within 0x5FE.
    EXPECT_TRUE(HasPermission(NetPermissionFlags::All, NetPermissionFlags::ForceInbound));
    // Bits that have no name of their own produce none.
    EXPECT_EQ(PermissionFlagNames(NetPermissionFlags::Implicit), NET_PERM_NO_NAMES);
    // Of the two blockfilters bits, 0x200 yields no name by itself; it is 0x100 that gets
    // "blockfilters" reported, as the result for "all" shows.
    EXPECT_EQ(PermissionFlagNames(static_cast<NetPermissionFlags>(0x200)), NET_PERM_NO_NAMES);
    EXPECT_EQ(PermissionFlagNames(static_cast<NetPermissionFlags>(0x400)), NET_PERM_NO_NAMES);
    // The empty set gives an empty list, not an error.
    EXPECT_EQ(PermissionFlagNames(NetPermissionFlags::None), NET_PERM_NO_NAMES);

    NetPermissionFlags flags{NetPermissionFlags::Implicit};
    // Adding keeps the bits already set: 0x80000000 becomes 0x80000050. Clearing Implicit then
    // removes that one bit and leaves noban's 0x50.
    AddPermission(flags, NetPermissionFlags::NoBan);
    ClearPermission(flags, NetPermissionFlags::Implicit);
    EXPECT_EQ(NetPermBits(flags), 0x50u);
}

TEST(NetPermissionsTest, PrefixForms)
{
    struct Case {
        std::string text;
        bool whitelist;
        uint32_t bits;
        // Compared only in whitelist rows; the other rows pass no direction pointer.
        WhitelistDirection direction;
        // Number of characters up to and including the "@", and so the offset at which the address
        // starts. "in,noban@" is 3 + 5 + 1 = 9.
        size_t consumed;
    };
    // The presence of "@" alone separates the implicit set (0x80000000) from an empty one (0).
    // Without a direction word the result is In, while naming both gives In and Out together. For
    // "relay@a@b" 6 characters are consumed, so "a@b" is left for the address parser.
    const Case cases[] = {
        // No "@": implicit permissions, nothing consumed, incoming.
        {"1.2.3.4", true, 0x80000000, WhitelistDirection::In, 0},
        {"127.0.0.1:8333", false, 0x80000000, WhitelistDirection::In, 0},
        // A leading "@" names nothing: the empty set, not the implicit one.
        {"@1.2.3.4", true, 0, WhitelistDirection::In, 1},
        {"@127.0.0.1:8333", false, 0, WhitelistDirection::In, 1},
        {",,@1.2.3.4", true, 0, WhitelistDirection::In, 3},
        // Directions.
        {"in,noban@1.2.3.4", true, 0x50, WhitelistDirection::In, 9},
        {"out,noban@1.2.3.4", true, 0x50, WhitelistDirection::Out, 10},
        {"noban,in,out@1.2.3.4", true, 0x50, WhitelistDirection::In | WhitelistDirection::Out, 13},
        // Only the first "@" splits.
        {"relay@a@b", true, 0x8, WhitelistDirection::In, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The outputs start with values that no row expects, so a parser that forgot to write one
        // would fail the comparison.
        NetPermissionFlags flags{NET_PERM_SENTINEL};
        WhitelistDirection dir{WhitelistDirection::None};
        size_t consumed{99};
        bilingual_str error{Untranslated("stale")};
        // The direction pointer is null for the -whitebind form, which has no direction to report.
        ASSERT_TRUE(ParsePermissionFlags(c.text, flags, c.whitelist ? &dir : nullptr, consumed, error));
        EXPECT_EQ(NetPermBits(flags), c.bits);
        EXPECT_EQ(consumed, c.consumed);
        EXPECT_TRUE(error.empty());
        if (c.whitelist) {
            EXPECT_EQ(dir, c.direction);
        }
    }
}

TEST(NetPermissionsTest, WhitebindEntries)
{
    WhitebindEntry entry;
    bilingual_str error;
    ASSERT_TRUE(ParseWhitebindEntry("127.0.0.1:8333", entry, error));
    // A bare address carries just the implicit bit.
    EXPECT_EQ(NetPermBits(entry.m_permissions), 0x80000000u);
    EXPECT_EQ(entry.m_bind_addr.ToStringWithPort(), "127.0.0.1:8333");

    // Parses into the entry used above, so old permissions must be replaced and not added to: 0x50
    // + 0x8 = 0x58 has no implicit bit left.
    ASSERT_TRUE(ParseWhitebindEntry("noban,relay@[::1]:18444", entry, error));
    EXPECT_EQ(NetPermBits(entry.m_permissions), 0x58u);
    EXPECT_EQ(entry.m_bind_addr.ToStringWithPort(), "[::1]:18444");
    EXPECT_EQ(entry.m_bind_addr.GetPort(), 18444);
}

TEST(NetPermissionsTest, WhitelistEntries)
{
    WhitelistEntry entry;
    WhitelistDirection dir{WhitelistDirection::None};
    bilingual_str error;
    ASSERT_TRUE(ParseWhitelistEntry("in,out,bloomfilter@127.0.0.0/8", entry, dir, error));
    EXPECT_EQ(NetPermBits(entry.m_permissions), 0x2u);
    EXPECT_EQ(entry.m_range.ToString(), "127.0.0.0/8");
    EXPECT_TRUE(HasDirection(dir, WhitelistDirection::In));
    EXPECT_TRUE(HasDirection(dir, WhitelistDirection::Out));

    ASSERT_TRUE(ParseWhitelistEntry("in,out,bloomfilter@[::1]/128", entry, dir, error));
    // Brackets around an IPv6 address are accepted on input and dropped when the range is printed.
    EXPECT_EQ(entry.m_range.ToString(), "::1/128");

    ASSERT_TRUE(ParseWhitelistEntry("10.0.0.0/255.255.0.0", entry, dir, error));
    EXPECT_EQ(NetPermBits(entry.m_permissions), 0x80000000u);
    EXPECT_EQ(entry.m_range.ToString(), "10.0.0.0/16");
    // The variable held both directions from the previous parse, so equality with In shows that it
    // was overwritten.
    EXPECT_EQ(dir, WhitelistDirection::In);

    // "out" alone makes an outgoing-only entry.
    ASSERT_TRUE(ParseWhitelistEntry("out,mempool@1.2.3.4", entry, dir, error));
    EXPECT_FALSE(HasDirection(dir, WhitelistDirection::In));
    EXPECT_TRUE(HasDirection(dir, WhitelistDirection::Out));
    // An address without a mask covers that one host, which is /32 for IPv4.
    EXPECT_EQ(entry.m_range.ToString(), "1.2.3.4/32");
}

TEST(NetPermissionsTest, ErrorsLeaveOutputsUnchanged)
{
    struct Case {
        std::string text;
        bool whitelist;
        std::string message;
    };
    // A direction with no permission is an error, and empty pieces do not count as one, so
    // ",out,,@" fails where ",,@" is accepted. Names and directions are matched exactly, without
    // case folding or trimming: "Noban", "In" and "noban " are all unknown. Permission messages
    // quote the single bad piece, or the whole text when only directions were given; address
    // messages quote just the part after the "@". A host name is refused instead of being looked
    // up.
    const Case cases[] = {
        {"in@1.2.3.4", true, "Only direction was set, no permissions: 'in@1.2.3.4'"},
        {"in,out@1.2.3.4/8", true, "Only direction was set, no permissions: 'in,out@1.2.3.4/8'"},
        {",out,,@1.2.3.4", true, "Only direction was set, no permissions: ',out,,@1.2.3.4'"},
        {"in@127.0.0.1:8333", false, "Only direction was set, no permissions: 'in@127.0.0.1:8333'"},
        {"out,noban@127.0.0.1:8333", false, "whitebind may only be used for incoming connections (\"out\" was passed)"},
        {"noban,bogus@1.2.3.4", true, "Invalid P2P permission: 'bogus'"},
        {"Noban@1.2.3.4", true, "Invalid P2P permission: 'Noban'"},
        {"NOBAN@127.0.0.1:8333", false, "Invalid P2P permission: 'NOBAN'"},
        {"In,noban@1.2.3.4", true, "Invalid P2P permission: 'In'"},
        {"noban @1.2.3.4", true, "Invalid P2P permission: 'noban '"},
        {"noban@127.0.0.1", false, "Need to specify a port with -whitebind: '127.0.0.1'"},
        {"[::1]", false, "Need to specify a port with -whitebind: '[::1]'"},
        {"noban@example.com:8333", false, "Cannot resolve -whitebind address: 'example.com:8333'"},
        {"noban@", false, "Cannot resolve -whitebind address: ''"},
        {"noban@1.2.3.4/33", true, "Invalid netmask specified in -whitelist: '1.2.3.4/33'"},
        {"example.com", true, "Invalid netmask specified in -whitelist: 'example.com'"},
        {"noban@", true, "Invalid netmask specified in -whitelist: ''"},
    };
    // Address and range of the outputs before the call. No row contains them, so a partial write
    // would be noticed.
    const CService sentinel_addr{LookupNumeric("9.9.9.9", 9)};
    const CSubNet sentinel_range{LookupSubNet("9.9.9.0/24")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bilingual_str error;
        if (c.whitelist) {
            WhitelistEntry entry{NET_PERM_SENTINEL, sentinel_range};
            // A value outside the named directions used in these tests, so setting In, Out or None
            // would show.
            WhitelistDirection dir{static_cast<WhitelistDirection>(0x40)};
            ASSERT_FALSE(ParseWhitelistEntry(c.text, entry, dir, error));
            EXPECT_EQ(NetPermBits(entry.m_permissions), NetPermBits(NET_PERM_SENTINEL));
            EXPECT_EQ(entry.m_range, sentinel_range);
            EXPECT_EQ(dir, static_cast<WhitelistDirection>(0x40));
        } else {
            WhitebindEntry entry{NET_PERM_SENTINEL, sentinel_addr};
            ASSERT_FALSE(ParseWhitebindEntry(c.text, entry, error));
            EXPECT_EQ(NetPermBits(entry.m_permissions), NetPermBits(NET_PERM_SENTINEL));
            EXPECT_EQ(entry.m_bind_addr, sentinel_addr);
        }
        EXPECT_EQ(error.original, c.message);
        // No translation is installed, so the translated form is the same text.
        EXPECT_EQ(error.translated, c.message);
    }

    // The prefix parser writes nothing on failure either.
    NetPermissionFlags flags{NET_PERM_SENTINEL};
    WhitelistDirection dir{static_cast<WhitelistDirection>(0x40)};
    size_t consumed{99};
    bilingual_str error;
    // The valid "relay" comes before the unknown name, so this fails if flags are written while
    // the list is still being read.
    ASSERT_FALSE(ParsePermissionFlags("relay,nope@x", flags, &dir, consumed, error));
    EXPECT_EQ(NetPermBits(flags), NetPermBits(NET_PERM_SENTINEL));
    EXPECT_EQ(dir, static_cast<WhitelistDirection>(0x40));
    EXPECT_EQ(consumed, 99u);
}

TEST(NetPermissionsTest, ErrorsAreTranslated)
{
    // Marks translated text with a "T:" prefix. The hook is global state and stays in force until
    // it is replaced at the end of this test.
    SetTranslationHook([](const char* literal) { return std::string{"T:"} + literal; });
    WhitelistEntry entry;
    WhitelistDirection dir{WhitelistDirection::None};
    bilingual_str error;
    EXPECT_FALSE(ParseWhitelistEntry("Relay@1.2.3.4", entry, dir, error));
    // The original form bypasses the hook and stays as it is in English.
    EXPECT_EQ(error.original, "Invalid P2P permission: 'Relay'");
    // The mark appears once, in front, and the offending name is still filled in, so the hook
    // changes the message and not its argument.
    EXPECT_EQ(error.translated, "T:Invalid P2P permission: 'Relay'");
    EXPECT_FALSE(ParseWhitelistEntry("in@1.2.3.4", entry, dir, error));
    EXPECT_EQ(error.translated, "T:Only direction was set, no permissions: 'in@1.2.3.4'");
    // 40 is beyond the 32 bits of an IPv4 address.
    EXPECT_FALSE(ParseWhitelistEntry("noban@1.2.3.4/40", entry, dir, error));
    EXPECT_EQ(error.translated, "T:Invalid netmask specified in -whitelist: '1.2.3.4/40'");
    WhitebindEntry bind;
    EXPECT_FALSE(ParseWhitebindEntry("out,noban@127.0.0.1:1", bind, error));
    EXPECT_EQ(error.translated, "T:whitebind may only be used for incoming connections (\"out\" was passed)");
    EXPECT_FALSE(ParseWhitebindEntry("noban@127.0.0.1", bind, error));
    EXPECT_EQ(error.original, "Need to specify a port with -whitebind: '127.0.0.1'");
    EXPECT_EQ(error.translated, "T:Need to specify a port with -whitebind: '127.0.0.1'");
    EXPECT_FALSE(ParseWhitebindEntry("noban@host.invalid:1", bind, error));
    EXPECT_EQ(error.translated, "T:Cannot resolve -whitebind address: 'host.invalid:1'");
    // Removes the hook, or other tests in this process that expect the translated text to equal
    // the original would fail. The checks above are EXPECTs and not ASSERTs, so a failing one does
    // not return before this line.
    SetTranslationHook({});
}

TEST(NetPermissionsTest, HelpTexts)
{
    // Compares the complete text, so rewording any permission's help means updating both
    // expectations in this test. The "implies" notes must also agree with the bits checked in the
    // first test, for example noban with download as 0x50. The list order is that of the help
    // table, which starts with bloomfilter, whereas PermissionFlagNames reports blockfilters
    // first.
    EXPECT_EQ(WhitebindOptionHelp(),
              "Bind to the given address and add permission flags to the peers connecting to it. Use [host]:port "
              "notation for IPv6. Allowed permissions: "
              "bloomfilter (allow requesting VEP37 filtered blocks and transactions), "
              "blockfilters (serve compact block filters to peers per VEP157), "
              "noban (do not ban for misbehavior; implies download), "
              "forcerelay (relay transactions that are already in the mempool; implies relay), "
              "relay (relay even in -blocksonly mode, and unlimited transaction announcements), "
              "mempool (allow requesting VEP35 mempool contents), "
              "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit), "
              "addr (responses to GETADDR avoid hitting the cache and contain random records with the most "
              "up-to-date info), "
              "forceinbound (when connections are full, attempt to evict a random unprotected inbound peer to open "
              "a slot; implies noban). "
              "Specify multiple permissions separated by commas (default: download,noban,mempool,relay). Can be "
              "specified multiple times.");
    // The peer-information RPC help joins the same list line by line.
    EXPECT_EQ(util::Join(NET_PERMISSION_HELP, ",\n") + ".\n",
              "bloomfilter (allow requesting VEP37 filtered blocks and transactions),\n"
              "blockfilters (serve compact block filters to peers per VEP157),\n"
              "noban (do not ban for misbehavior; implies download),\n"
              "forcerelay (relay transactions that are already in the mempool; implies relay),\n"
              "relay (relay even in -blocksonly mode, and unlimited transaction announcements),\n"
              "mempool (allow requesting VEP35 mempool contents),\n"
              "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit),\n"
              "addr (responses to GETADDR avoid hitting the cache and contain random records with the most "
              "up-to-date info),\n"
              "forceinbound (when connections are full, attempt to evict a random unprotected inbound peer to open "
              "a slot; implies noban).\n");
}
