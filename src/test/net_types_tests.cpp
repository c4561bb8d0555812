// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <net_types.h>

#include <netbase.h>
#include <test/util/logcapture.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// A parse failure is recorded without ending the test, so the caller still gets a value back; the
// failing text goes into the message.
UniValue BanJsonParse(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.read(text)) << text;
    return value;
}

// LookupSubNet decides from the reachable networks whether fc00::/8 text is CJDNS, so a test that
// uses such text must hold a BanJsonReachableGuard before it calls this.
CSubNet BanJsonSubnet(const std::string& text)
{
    const CSubNet subnet{LookupSubNet(text)};
    EXPECT_TRUE(subnet.IsValid()) << text;
    return subnet;
}

/** Makes every network reachable for the test, so fc00::/8 reads as CJDNS, and restores the set after. */
class BanJsonReachableGuard
{
public:
    // The member is initialised before the constructor body runs, so the copy is taken before the
    // loop below adds to the set.
    BanJsonReachableGuard() : m_saved{g_reachable_networks.All()}
    {
        // NET_MAX is the bound and is not itself added. The loop counts in int because an unscoped
        // enum has no built-in increment, hence the cast.
        for (int n = NET_UNROUTABLE; n < NET_MAX; ++n) g_reachable_networks.Add(static_cast<Network>(n));
    }
    ~BanJsonReachableGuard()
    {
        // The set is emptied first because adding the saved networks back would not take out the
        // extra ones. As a destructor this also runs when an ASSERT leaves the test early.
        g_reachable_networks.RemoveAll();
        for (Network net : m_saved) g_reachable_networks.Add(net);
    }

private:
    std::unordered_set<Network> m_saved;
};

} // namespace

TEST(BanJsonTest, EmptyMapAndEmptyArray)
{
    EXPECT_EQ(BanMapToJson(banmap_t{}).write(), "[]");

    banmap_t bans{{BanJsonSubnet("1.2.3.4"), CBanEntry{.m_create_time = 10, .m_ban_until = 20}}};
    const banmap_t before{bans};
    // The reader adds to the map it is given and does not clear it, so an empty array must leave
    // the one entry in place.
    BanMapFromJson(BanJsonParse("[]"), bans);
    // A fatal check, since begin() is dereferenced next and that is undefined on an empty map.
    ASSERT_EQ(bans.size(), before.size());
    EXPECT_EQ(bans.begin()->first, before.begin()->first);
    EXPECT_EQ(bans.begin()->second.m_ban_until, 20);
}

TEST(BanJsonTest, EntryForm)
{
    // The expected text has no address member: the entry knows only its version and times, and
    // BanMapToJson adds the subnet from the map key. The two times are 86400 seconds, one day,
    // apart.
    const CBanEntry entry{.m_version = 1, .m_create_time = 1700000000, .m_ban_until = 1700086400};
    EXPECT_EQ(entry.ToJsonObject().write(), R"({"version":1,"ban_created":1700000000,"banned_until":1700086400})");
    const CBanEntry defaults;
    EXPECT_EQ(defaults.ToJsonObject().write(), R"({"version":1,"ban_created":0,"banned_until":0})");

    // Other members are ignored; 64-bit times keep their full range.
    const CBanEntry read{CBanEntry::FromJsonObject(BanJsonParse(
        R"({"address":"x","banned_until":9223372036854775807,"extra":[],"ban_created":-9223372036854775808,"version":7})"))};
    // FromJsonObject takes version 7 as it stands. Refusing unknown versions is left to
    // BanMapFromJson, which drops version 2 in a later test.
    EXPECT_EQ(read.m_version, 7);
    EXPECT_EQ(read.m_create_time, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(read.m_ban_until, std::numeric_limits<int64_t>::max());
}

TEST(BanJsonTest, RoundTripOfEveryNetworkInSubnetOrder)
{
    // Must come before the first subnet is built, or fc00::1 would be keyed as a plain IPv6
    // address.
    BanJsonReachableGuard guard;
    banmap_t bans;
    // Inserted in no particular order; the map orders them by network, then address, then mask.
    bans[BanJsonSubnet("aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion")] = {1, 5, 6};
    bans[BanJsonSubnet("fc00::1")] = {1, 7, 8};
    bans[BanJsonSubnet("2a01:4f8::/32")] = {1, 3, 4};
    bans[BanJsonSubnet("10.0.0.0/8")] = {1, 1, 2};
    bans[BanJsonSubnet("10.0.0.0/16")] = {1, 11, 12};
    bans[BanJsonSubnet("1.2.3.4")] = {1, 9, 10};
    // Checks the guard's effect: a CJDNS subnet prints without a mask, where IPv6 would give
    // fc00::1/128. It also shows that two parses of one text give the same key.
    ASSERT_TRUE(bans.count(BanJsonSubnet("fc00::1")) == 1 && BanJsonSubnet("fc00::1").ToString() == "fc00::1");

    const UniValue json{BanMapToJson(bans)};
    EXPECT_EQ(json.write(),
              "["
              R"({"version":1,"ban_created":9,"banned_until":10,"address":"1.2.3.4/32"},)"
              R"({"version":1,"ban_created":1,"banned_until":2,"address":"10.0.0.0/8"},)"
              R"({"version":1,"ban_created":11,"banned_until":12,"address":"10.0.0.0/16"},)"
              R"({"version":1,"ban_created":3,"banned_until":4,"address":"2a01:4f8::/32"},)"
              R"({"version":1,"ban_created":5,"banned_until":6,"address":"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"},)"
              R"({"version":1,"ban_created":7,"banned_until":8,"address":"fc00::1"})"
              "]");

    // Read back through the text, as the ban list file does.
    banmap_t read;
    BanMapFromJson(BanJsonParse(json.write()), read);
    // Equal sizes are required before the walk below, which would otherwise run past the end of
    // the map that was read.
    ASSERT_EQ(read.size(), bans.size());
    // Walking both maps in step works because both are sorted by the same key order.
    auto it = read.begin();
    for (const auto& [subnet, entry] : bans) {
        EXPECT_EQ(it->first, subnet) << subnet.ToString();
        EXPECT_EQ(it->second.m_version, entry.m_version);
        EXPECT_EQ(it->second.m_create_time, entry.m_create_time);
        EXPECT_EQ(it->second.m_ban_until, entry.m_ban_until);
        ++it;
    }
}

TEST(BanJsonTest, DroppedElementsAreLoggedAndTheReadGoesOn)
{
    // Constructed before the read so that the messages of the read are captured.
    LogCapture log;
    banmap_t bans{{BanJsonSubnet("9.9.9.9"), CBanEntry{.m_create_time = 1, .m_ban_until = 2}}};
    // Of the seven elements four are dropped and two of the rest name the same subnet, so with the
    // entry already held the map ends at 1 + 2 = 3. The version -1 element has no times yet raises
    // no error: the version is judged before the times are needed.
    BanMapFromJson(BanJsonParse(R"([
        {"version":2,"ban_created":1,"banned_until":2,"address":"1.1.1.1/32"},
        {"version":1,"ban_created":3,"banned_until":4,"address":"2.2.2.2/32"},
        {"version":1,"ban_created":5,"banned_until":6,"address":"example.com"},
        {"version":1,"ban_created":7,"banned_until":8,"address":"1.2.3.4/33"},
        {"version":-1,"address":"3.3.3.3/32"},
        {"version":1,"ban_created":9,"banned_until":10,"address":"2.2.2.2"},
        {"version":1,"ban_created":11,"banned_until":12,"address":"4.4.4.0/24"}
    ])"),
                   bans);
    // The whole list is compared, so an extra message, a missing one or a changed order fails.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Dropping entry with unknown version (2) from ban list\n",
                             "Dropping entry with unparseable address or subnet (example.com) from ban list\n",
                             "Dropping entry with unparseable address or subnet (1.2.3.4/33) from ban list\n",
                             "Dropping entry with unknown version (-1) from ban list\n",
                         }));
    // The entry already held stays; a later element for a subnet replaces an earlier one.
    ASSERT_EQ(bans.size(), 3u);
    EXPECT_EQ(bans.at(BanJsonSubnet("9.9.9.9")).m_ban_until, 2);
    EXPECT_EQ(bans.at(BanJsonSubnet("2.2.2.2")).m_create_time, 9);
    EXPECT_EQ(bans.at(BanJsonSubnet("2.2.2.2")).m_ban_until, 10);
    EXPECT_EQ(bans.at(BanJsonSubnet("4.4.4.0/24")).m_ban_until, 12);
    // Looked up with count() because operator[] would insert the very entry whose absence is
    // checked.
    EXPECT_EQ(bans.count(BanJsonSubnet("1.1.1.1")), 0u);
}

// A wrong JSON type or an out-of-range number raises an error, unlike an unknown version or a bad
// address, which is only logged and skipped.
TEST(BanJsonTest, TypeErrorsEndTheReadKeepingEarlierElements)
{
    struct Case {
        std::string bad_element;
        std::string what;
    };
    // 4294967297 is 2^32 + 1 and would turn into a valid version 1 if cut to 32 bits;
    // 9223372036854775808 is one above the largest int64_t. The element [1] has no named members,
    // so its version reads as null.
    const Case cases[] = {
        {R"({"version":"1","ban_created":1,"banned_until":2,"address":"2.2.2.2"})",
         "JSON value of type string is not of expected type number"},
        {R"({"ban_created":1,"banned_until":2,"address":"2.2.2.2"})",
         "JSON value of type null is not of expected type number"},
        {R"({"version":1,"ban_created":1,"banned_until":2,"address":5})",
         "JSON value of type number is not of expected type string"},
        {R"({"version":1,"banned_until":2,"address":"2.2.2.2"})",
         "JSON value of type null is not of expected type number"},
        {R"({"version":1,"ban_created":1,"banned_until":2.5,"address":"2.2.2.2"})", "JSON integer out of range"},
        {R"({"version":4294967297,"ban_created":1,"banned_until":2,"address":"2.2.2.2"})",
         "JSON integer out of range"},
        {R"({"version":1,"ban_created":1,"banned_until":9223372036854775808,"address":"2.2.2.2"})",
         "JSON integer out of range"},
        {R"([1])", "JSON value of type null is not of expected type number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bad_element);
        banmap_t bans;
        // The bad element sits between two good ones: the first shows what is kept, the last that
        // reading stopped.
        const UniValue json{BanJsonParse(R"([{"version":1,"ban_created":1,"banned_until":2,"address":"1.1.1.1"},)" +
                                         c.bad_element +
                                         R"(,{"version":1,"ban_created":1,"banned_until":2,"address":"3.3.3.3"}])")};
        // Caught by hand instead of with EXPECT_THROW so that the message can be compared too.
        try {
            BanMapFromJson(json, bans);
            ADD_FAILURE() << "no error raised";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, c.what);
        }
        ASSERT_EQ(bans.size(), 1u);
        EXPECT_EQ(bans.begin()->first, BanJsonSubnet("1.1.1.1"));
    }
}

TEST(BanJsonTest, ObjectsAreReadByMemberValuesAndOtherValuesAreRefused)
{
    banmap_t bans;
    // The outer value is an object here; its key "a" plays no part and the member's value is read
    // like an array element.
    BanMapFromJson(BanJsonParse(R"({"a":{"version":1,"ban_created":1,"banned_until":2,"address":"5.5.5.5"}})"), bans);
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans.begin()->first, BanJsonSubnet("5.5.5.5"));

    // The second text is a JSON string that holds brackets, not an array.
    for (const char* text : {"5", "\"[]\"", "null", "true"}) {
        SCOPED_TRACE(text);
        try {
            BanMapFromJson(BanJsonParse(text), bans);
            ADD_FAILURE() << "no error raised";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, "JSON value is not an object or array as expected");
        }
        EXPECT_EQ(bans.size(), 1u);
    }
}

// The text of an IPv6 subnet inside fc00::/8 reads as a CJDNS address, which takes no mask; the
// reader takes it back as the IPv6 subnet it was written from, so such a ban survives a restart.
TEST(BanJsonTest, Fc00SubnetsSurviveTheirText)
{
    const BanJsonReachableGuard reachable;
    banmap_t bans;
    // A /7 mask clears the last bit of the first byte, 0xfd & 0xfe = 0xfc, so this is stored and
    // written as fc00::/7.
    bans[LookupSubNet("fd00::/7")] = {1, 1, 2};
    bans[LookupSubNet("2001:db8::/32")] = {1, 3, 4};
    ASSERT_EQ(bans.size(), 2u);
    const UniValue json{BanMapToJson(bans)};
    EXPECT_NE(json.write().find("\"fc00::/7\""), std::string::npos);
    banmap_t read;
    // The value is passed on directly, without a trip through text as in the round-trip test.
    BanMapFromJson(json, read);
    ASSERT_EQ(read.size(), bans.size());
    for (const auto& [subnet, entry] : bans) {
        // A fatal check first, because at() throws for a missing key.
        ASSERT_TRUE(read.count(subnet)) << subnet.ToString();
        EXPECT_EQ(read.at(subnet).m_ban_until, entry.m_ban_until);
    }
    // A CJDNS address without a mask still reads as one.
    banmap_t single;
    BanMapFromJson(BanJsonParse(R"([{"version":1,"ban_created":1,"banned_until":2,"address":"fc00::1"}])"), single);
    ASSERT_EQ(single.size(), 1u);
    // LookupHost gives the IPv6 form of fc00::1, so it is mapped to CJDNS before matching; the
    // same bytes under IPv6 would not match.
    EXPECT_TRUE(single.begin()->first.Match(MapFc00ToCJDNS(CService{*LookupHost("fc00::1", false), 0})));
}
