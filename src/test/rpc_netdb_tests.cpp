// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/net.h>

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <key.h>
#include <common/settings.h>
#include <net.h>
#include <netaddress.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <univalue/univalue.h>
#include <util/asmap.h>
#include <util/fs.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The fixture freezes the mock clock at this value, so creation times, ban ends and address times
// come out as fixed numbers and whole replies can be compared as exact text, such as
// "ban_created":1900000000.
constexpr int64_t NETDB_T0{1'900'000'000};
// The value at which a ban end saturates: a relative ban time that would run past 64 bits is
// stored with this end instead of wrapping round.
constexpr int64_t NETDB_MAX{std::numeric_limits<int64_t>::max()};

/** What a call gave: its result, or the code and message of the error it raised. */
struct NetDbOutcome {
    UniValue result;
    // Empty means the call returned normally, so a test can compare this field directly with
    // std::nullopt or with an error number.
    std::optional<int> code;
    std::string message;
};

/** One node context with a real address manager, ban manager and connection manager (not
 *  started), reached through the network command table the way the RPC server reaches it. */
class NetDbRpcTest : public ::testing::Test
{
protected:
    // Peers made for the disconnection case build their transport keys.
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    // Declared ahead of the other members so that the chain is selected before anything else is
    // built; Make later reads it through Params().
    const SelectedChain m_chain{ChainType::REGTEST};
    // Declared before m_node, and members are destroyed in reverse order, so the directory
    // outlives the components that keep files in it.
    TempDir m_dir{"tw_netdb_rpc"};
    node::NodeContext m_node;
    RPCCommandTable m_table;
    ForcedSettings m_settings;
    // Copied when the fixture is constructed, which is before SetUp installs its own resolver, so
    // it still holds the global function that TearDown puts back.
    DnsLookupFunction m_saved_dns{g_dns_lookup_function};
    //! Every resolver call and whether it allowed a name lookup.
    std::vector<std::pair<std::string, bool>> m_dns_calls;
    // Source of the ids for Peer. It only goes up, so each peer of a test gets its own id and
    // nonce.
    NodeId m_next_id{0};

    void SetUp() override
    {
        // The clock is fixed before any component exists, so nothing built below can pick up the
        // real time.
        SetMockTime(NETDB_T0);
        rpc_server_detail::ResetRPCLifecycle();
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
        // Every reply is checked against its documented shape.
        m_settings.Force("-rpcdoccheck", true);
        // A resolver that would answer any name: the commands must never ask it to look one up.
        g_dns_lookup_function = [this](const std::string& name, bool allow_lookup) {
            // Calls are recorded here and judged in TearDown, so a forbidden lookup fails the test
            // even when the command's reply looks right.
            m_dns_calls.emplace_back(name, allow_lookup);
            // If a command did allow a lookup, a name such as example.com would turn into a valid
            // address here. The command would then accept the name, and the rows that expect names
            // to be refused would fail as well.
            if (allow_lookup) return std::vector<CNetAddr>{static_cast<CNetAddr>(LookupNumeric("93.184.216.34"))};
            // Numeric text still has to parse, so it goes on to the real function, with lookups
            // switched off explicitly.
            return WrappedGetAddrInfo(name, false);
        };
        RegisterNetRPCCommands(m_table);
        // The usual setup has no AS map and a default ban of one day (86400 seconds). Tests that
        // need other values call Make again.
        Make({}, 86400);
    }

    void TearDown() override
    {
        Drop();
        // The installed resolver captures this fixture's pointer, so it must be replaced before
        // the fixture is destroyed or a later lookup would use a dangling pointer.
        g_dns_lookup_function = m_saved_dns;
        for (const auto& [name, allow_lookup] : m_dns_calls) EXPECT_FALSE(allow_lookup) << name;
        SetMockTime(0);
    }

    void Drop()
    {
        // Users go before what they use: the connection manager was built from the ban manager,
        // address manager and group manager, and the address manager from the group manager.
        // Another order would leave a live object referring to a destroyed one. Calling this again
        // on empty pointers does nothing.
        m_node.connman.reset();
        m_node.banman.reset();
        m_node.addrman.reset();
        m_node.netgroupman.reset();
    }

    /** Fresh components over the same ban list file. */
    void Make(std::vector<bool> asmap, int64_t default_ban_time)
    {
        // The old set has to go first. Replacing the pointers one by one would destroy the group
        // manager while the old address manager still refers to it, and two ban managers would
        // share one file for a while.
        Drop();
        m_node.netgroupman = std::make_unique<NetGroupManager>(std::move(asmap));
        // Deterministic placement gives the same buckets and positions on each run, so a test that
        // adds many addresses does not depend on chance collisions. The ratio of 1 asks for the
        // internal consistency check on every operation.
        m_node.addrman = std::make_unique<AddrMan>(*m_node.netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/1);
        // The path has no extension, while the file the tests read back is banlist.json. The
        // directory stays the same across calls, so a second Make loads the bans the previous
        // manager stored.
        m_node.banman = std::make_unique<BanMan>(m_dir / "banlist", nullptr, default_ban_time);
        m_node.connman = std::make_unique<CConnman>(0x61, 0x62, *m_node.addrman, *m_node.netgroupman, Params());
        CConnman::Options opts;
        opts.m_banman = m_node.banman.get();
        opts.m_max_automatic_connections = 125;
        m_node.connman->Init(opts);
    }

    // Sends one call through the command table and turns a raised JSON error into data. Only
    // UniValue is caught, so an exception of another type escapes and fails the test. With
    // with_context false the request carries no node context, which is how the tests reach error
    // -32603.
    NetDbOutcome Run(const std::string& method, const UniValue& params, bool with_context = true)
    {
        JSONRPCRequest request;
        request.strMethod = method;
        request.params = params;
        if (with_context) request.context = &m_node;
        NetDbOutcome out;
        try {
            out.result = m_table.executeMethod(method, request);
        } catch (const UniValue& e) {
            out.code = e["code"].getInt<int>();
            out.message = e["message"].get_str();
        }
        return out;
    }

    /** The result of a call that must succeed. */
    UniValue Ok(const std::string& method, const UniValue& params = UniValue{UniValue::VARR})
    {
        NetDbOutcome out{Run(method, params)};
        // The streamed text is evaluated only when the expectation fails, and then the code is
        // present, so dereferencing the optional here is valid.
        EXPECT_FALSE(out.code.has_value()) << method << " " << params.write() << ": " << *out.code << " " << out.message;
        return out.result;
    }

    /** The addresses in the ban list file, in file order. */
    std::vector<std::string> FileBans()
    {
        std::ifstream file{fs::PathToString(m_dir / "banlist.json")};
        std::stringstream text;
        text << file.rdbuf();
        UniValue doc;
        // A missing file reads as empty text, which is not valid JSON. The marker entry keeps that
        // case apart from a file that holds an empty ban list, which gives an empty vector.
        if (!doc.read(text.str())) return {"<unreadable>"};
        std::vector<std::string> out;
        for (const UniValue& rec : doc["banned_nets"].get_values()) out.push_back(rec["address"].get_str());
        return out;
    }

    /** listbanned's addresses, in reply order. */
    std::vector<std::string> Listed()
    {
        std::vector<std::string> out;
        // The reply needs a name: get_values() returns a reference into it, and a temporary inside
        // the loop header would be gone before the first step.
        const UniValue listed{Ok("listbanned")};
        for (const UniValue& rec : listed.get_values()) out.push_back(rec["address"].get_str());
        return out;
    }

    // Builds an inbound peer without a socket and hands it to the connection manager. The fixture
    // never deletes the node, and the caller gets a reference for reading its flags. The address
    // must be numeric, and the port is fixed at 8333.
    CNode& Peer(const std::string& ip)
    {
        const NodeId id{m_next_id++};
        const CAddress addr{LookupNumeric(ip, 8333), NODE_NETWORK};
        CNode* node{new CNode(id, nullptr, addr, 0, /*local_host_nonce=*/0x5150 + id, CService{}, ip + ":8333",
                              ConnectionType::INBOUND, /*inbound_onion=*/false, 0, CNodeOptions{})};
        ConnmanTestAccess::AddNode(*m_node.connman, *node);
        return *node;
    }
};

// Builds the positional argument array. Strings, numbers, booleans and null convert to UniValue
// and can be mixed, and an explicit null stays in its place: a list of one null becomes [null],
// not [].
UniValue NetDbParams(std::initializer_list<UniValue> values)
{
    UniValue params{UniValue::VARR};
    for (const UniValue& v : values) params.push_back(v);
    return params;
}

/** A JSON value written as text, for cases whose argument is a raw number text. */
UniValue NetDbJson(const std::string& text)
{
    UniValue v;
    // Text that does not parse marks the test as failed, but the function still returns a value,
    // so the table being built is completed.
    if (!v.read(text)) ADD_FAILURE() << text;
    return v;
}

// ---- Ban list commands -------------------------------------------------------------------------

TEST_F(NetDbRpcTest, SetbanCommandWordIsCheckedFirst)
{
    const std::string help{setban().ToString()};
    Drop(); // no component at all: the word is judged before any is looked up
    // The word must match exactly: upper case, an empty word and a leading space are all refused.
    // The address is invalid too, yet the reply is the help text with code -1, so the address was
    // not what stopped the call.
    for (const UniValue& word : {UniValue{"ADD"}, UniValue{"Remove"}, UniValue{""}, UniValue{" add"}}) {
        const NetDbOutcome out{Run("setban", NetDbParams({"not an address", word}))};
        EXPECT_EQ(out.code, -1) << word.write();
        EXPECT_EQ(out.message, help);
    }
    // rfind with start position 0 can match only at the beginning, so a result of 0 means the help
    // text starts with this line.
    EXPECT_EQ(help.rfind("setban \"subnet\" \"command\" ( bantime absolute )\n", 0), 0U) << help;

    for (const char* method : {"listbanned", "clearbanned"}) {
        const NetDbOutcome out{Run(method, UniValue{UniValue::VARR})};
        EXPECT_EQ(out.code, -20) << method;
        EXPECT_EQ(out.message, "Error: Ban database not loaded");
    }
    // With a valid word the call gets as far as the ban manager, which Drop removed, hence -20.
    // Without a context it stops earlier, with -32603.
    NetDbOutcome out{Run("setban", NetDbParams({"1.2.3.4", "add"}))};
    EXPECT_EQ(out.code, -20);
    out = Run("setban", NetDbParams({"1.2.3.4", "add"}), /*with_context=*/false);
    EXPECT_EQ(out.code, -32603);
    EXPECT_EQ(out.message, "Node context not found");
}

TEST_F(NetDbRpcTest, SetbanAddressAndSubnetForms)
{
    ASSERT_TRUE(Ok("setban", NetDbParams({"192.168.0.0/24", "add"})).isNull());
    const struct {
        std::string text;
        std::string command;
        std::optional<int> code; // none: accepted
        std::string message;
    } cases[]{
        // An address inside a banned subnet is banned; a different subnet is its own key.
        {"192.168.0.6", "add", -23, "Error: IP/Subnet already banned"},
        {"192.168.0.0/24", "add", -23, "Error: IP/Subnet already banned"},
        {"192.168.0.0/255.255.255.0", "add", -23, "Error: IP/Subnet already banned"},
        {"192.168.0.0/25", "add", std::nullopt, ""},
        {"192.168.0.6", "remove", -30, "Error: Unban failed. Requested address/subnet was not previously manually banned."},
        {"192.168.0.0/16", "remove", -30, "Error: Unban failed. Requested address/subnet was not previously manually banned."},
        // IPv6 without '/' is one address; with "/128" a subnet of the same key.
        {"2001:4860::8888", "add", std::nullopt, ""},
        {"2001:4860::8888/128", "add", -23, "Error: IP/Subnet already banned"},
        {"[2001:4860::8888]", "add", -23, "Error: IP/Subnet already banned"},
        {"::1/128", "add", std::nullopt, ""},
        {"::1", "add", -23, "Error: IP/Subnet already banned"},
        // Names are never resolved; malformed subnets are refused for both commands.
        {"example.com", "add", -30, "Error: Invalid IP/Subnet"},
        {"example.com", "remove", -30, "Error: Invalid IP/Subnet"},
        {"localhost", "add", -30, "Error: Invalid IP/Subnet"},
        {"1.2.3.4/33", "add", -30, "Error: Invalid IP/Subnet"},
        {"1.2.3.4/", "remove", -30, "Error: Invalid IP/Subnet"},
        {"/24", "add", -30, "Error: Invalid IP/Subnet"},
        {"1.2.3.4:8333", "add", -30, "Error: Invalid IP/Subnet"},
        {"", "add", -30, "Error: Invalid IP/Subnet"},
        // Onion names are addresses of their own network.
        {"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion", "add", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const NetDbOutcome out{Run("setban", NetDbParams({c.text, c.command}))};
        EXPECT_EQ(out.code, c.code) << c.text << " " << c.command;
        EXPECT_EQ(out.message, c.message) << c.text << " " << c.command;
    }
    // The order is that of the subnet keys, not of insertion: ::1 was added after 2001:4860::8888
    // but comes before it. The onion address is written without a prefix length.
    const std::vector<std::string> expected{"192.168.0.0/24", "192.168.0.0/25", "::1/128", "2001:4860::8888/128",
                                            "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};
    EXPECT_EQ(Listed(), expected);
    EXPECT_EQ(FileBans(), expected);

    // "remove" takes exactly a stored key.
    EXPECT_TRUE(Ok("setban", NetDbParams({"2001:4860::8888", "remove"})).isNull());
    EXPECT_TRUE(Ok("setban", NetDbParams({"192.168.0.0/255.255.255.128", "remove"})).isNull());
    const std::vector<std::string> left{"192.168.0.0/24", "::1/128",
                                        "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};
    EXPECT_EQ(Listed(), left);
    EXPECT_EQ(FileBans(), left);
}

TEST_F(NetDbRpcTest, SetbanBanTimes)
{
    // A ban time of zero or less means the default duration when it is relative, but an absolute
    // end before now is an error. A relative time is added to the clock and clamped: NETDB_T0 +
    // (NETDB_MAX - 10) would overflow, so the end becomes NETDB_MAX.
    const struct {
        std::string name;
        UniValue bantime; // null: argument left out
        UniValue absolute;
        std::optional<int64_t> until; // none: refused
        int code;
        std::string message;
    } cases[]{
        {"absent", UniValue{}, UniValue{}, NETDB_T0 + 86400, 0, ""},
        {"null", UniValue{}, UniValue{false}, NETDB_T0 + 86400, 0, ""},
        {"zero", UniValue{0}, UniValue{}, NETDB_T0 + 86400, 0, ""},
        {"negative", UniValue{-5}, UniValue{}, NETDB_T0 + 86400, 0, ""},
        {"relative", UniValue{100}, UniValue{}, NETDB_T0 + 100, 0, ""},
        {"absolute", UniValue{NETDB_T0 + 500}, UniValue{true}, NETDB_T0 + 500, 0, ""},
        {"saturating", UniValue{NETDB_MAX - 10}, UniValue{false}, NETDB_MAX, 0, ""},
        {"largest", UniValue{NETDB_MAX}, UniValue{}, NETDB_MAX, 0, ""},
        {"absolute past", UniValue{NETDB_T0 - 1}, UniValue{true}, std::nullopt, -8, "Error: Absolute timestamp is in the past"},
        {"absolute zero", UniValue{0}, UniValue{true}, std::nullopt, -8, "Error: Absolute timestamp is in the past"},
        {"absolute negative", UniValue{-1}, UniValue{true}, std::nullopt, -8, "Error: Absolute timestamp is in the past"},
        {"fraction", NetDbJson("1.5"), UniValue{}, std::nullopt, -1, "JSON integer out of range"},
        {"beyond 64 bits", NetDbJson("9223372036854775808"), UniValue{}, std::nullopt, -1, "JSON integer out of range"},
        {"text", UniValue{"100"}, UniValue{}, std::nullopt, -3, ""},
    };
    int n{0};
    for (const auto& c : cases) {
        // Each row bans its own address, numbered from 1 by its position, so no row meets an
        // earlier ban. The check after the loop relies on this numbering, so moving rows changes
        // the address it must look for.
        const std::string ip{"10.20.0." + std::to_string(++n)};
        UniValue params{NetDbParams({ip, "add"})};
        // Arguments are positional, so a row that sets only the absolute flag still needs a null
        // in the ban time's place. A row with neither stops after the command word.
        if (!c.bantime.isNull() || !c.absolute.isNull()) params.push_back(c.bantime);
        if (!c.absolute.isNull()) params.push_back(c.absolute);
        const NetDbOutcome out{Run("setban", params)};
        banmap_t bans;
        m_node.banman->GetBanned(bans);
        const auto it{bans.find(CSubNet{LookupNumeric(ip)})};
        if (!c.until) {
            EXPECT_EQ(out.code, c.code) << c.name;
            // An empty message means that only the code is compared, as in the row that passes the
            // ban time as text.
            if (!c.message.empty()) {
                EXPECT_EQ(out.message, c.message) << c.name;
            }
            // A refused call must also leave no entry behind, not just report the error.
            EXPECT_EQ(it, bans.end()) << c.name;
            continue;
        }
        EXPECT_FALSE(out.code.has_value()) << c.name << ": " << out.message;
        ASSERT_NE(it, bans.end()) << c.name;
        EXPECT_EQ(it->second.m_create_time, NETDB_T0) << c.name;
        EXPECT_EQ(it->second.m_ban_until, *c.until) << c.name;
    }

    // The saturated end is listed without overflow in the derived values.
    const UniValue listed{Ok("listbanned")};
    for (const UniValue& rec : listed.get_values()) {
        if (rec["address"].get_str() != "10.20.0.7/32") continue;
        EXPECT_EQ(rec["banned_until"].getInt<int64_t>(), NETDB_MAX);
        EXPECT_EQ(rec["ban_duration"].getInt<int64_t>(), NETDB_MAX - NETDB_T0);
        EXPECT_EQ(rec["time_remaining"].getInt<int64_t>(), NETDB_MAX - NETDB_T0);
    }

    // An absolute end equal to now is stored, no longer in force, and gone at the next listing.
    EXPECT_TRUE(Ok("setban", NetDbParams({"10.30.0.1", "add", NETDB_T0, true})).isNull());
    EXPECT_FALSE(m_node.banman->IsBanned(static_cast<CNetAddr>(LookupNumeric("10.30.0.1"))));
    for (const std::string& address : Listed()) EXPECT_NE(address, "10.30.0.1/32");
}

TEST_F(NetDbRpcTest, SetbanDefaultDurationFollowsTheBanManager)
{
    // A default of 100 differs from the fixture's 86400, so the expected end can only come from
    // the ban manager's own setting and not from a constant in the command.
    Make({}, 100); // as with -bantime=100
    for (const UniValue& bantime : {UniValue{}, UniValue{0}, UniValue{-1}}) {
        // The clock does not move, so the ban from the previous round is still in force and adding
        // the same address again would fail with -23.
        EXPECT_TRUE(Ok("clearbanned").isNull());
        UniValue params{NetDbParams({"10.40.0.1", "add"})};
        if (!bantime.isNull()) params.push_back(bantime);
        EXPECT_TRUE(Ok("setban", params).isNull());
        const UniValue listed{Ok("listbanned")};
        ASSERT_EQ(listed.size(), 1U);
        EXPECT_EQ(listed[0]["banned_until"].getInt<int64_t>(), NETDB_T0 + 100) << bantime.write();
    }
}

TEST_F(NetDbRpcTest, ListbannedTimesUnderMockTime)
{
    EXPECT_EQ(Ok("listbanned").write(), "[]");
    EXPECT_TRUE(Ok("setban", NetDbParams({"10.50.0.0/16", "add", 100})).isNull());
    const UniValue first{Ok("listbanned")};
    ASSERT_EQ(first.size(), 1U);
    // The order of the members is part of the reply, so it is compared as a list.
    EXPECT_EQ(first[0].get_keys(),
              (std::vector<std::string>{"address", "ban_created", "banned_until", "ban_duration", "time_remaining"}));
    EXPECT_EQ(first[0].write(),
              R"({"address":"10.50.0.0/16","ban_created":1900000000,"banned_until":1900000100,"ban_duration":100,"time_remaining":100})");

    SetMockTime(NETDB_T0 + 40);
    const UniValue later{Ok("listbanned")};
    ASSERT_EQ(later.size(), 1U);
    // The duration is the end minus the creation time and stays at 100. Only the remaining time
    // follows the clock: 1900000100 - 1900000040 = 60.
    EXPECT_EQ(later[0]["ban_duration"].getInt<int64_t>(), 100);
    EXPECT_EQ(later[0]["time_remaining"].getInt<int64_t>(), 60);

    // Expired but still stored (no sweep ran): banning it again replaces the entry.
    SetMockTime(NETDB_T0 + 150);
    EXPECT_TRUE(Ok("setban", NetDbParams({"10.50.0.0/16", "add", 30})).isNull());
    const UniValue again{Ok("listbanned")};
    ASSERT_EQ(again.size(), 1U);
    // The ban ended at NETDB_T0 + 100. The fresh creation time shows that a new entry was stored
    // and the old one was not extended.
    EXPECT_EQ(again[0]["ban_created"].getInt<int64_t>(), NETDB_T0 + 150);
    EXPECT_EQ(again[0]["time_remaining"].getInt<int64_t>(), 30);

    // An expired entry still stored can be removed by its key.
    SetMockTime(NETDB_T0 + 200);
    // The second ban ended at NETDB_T0 + 180, so it is 20 seconds past its end here. Removal looks
    // for the stored key and does not ask whether the ban is still in force.
    EXPECT_TRUE(Ok("setban", NetDbParams({"10.50.0.0/16", "remove"})).isNull());
    EXPECT_EQ(Ok("listbanned").write(), "[]");

    // Expiry alone drops a ban from the listing.
    EXPECT_TRUE(Ok("setban", NetDbParams({"10.60.0.1", "add", 10})).isNull());
    // Added at NETDB_T0 + 200 for 10 seconds, so the clock now stands exactly on the end, and the
    // ban already counts as over.
    SetMockTime(NETDB_T0 + 210);
    EXPECT_EQ(Ok("listbanned").write(), "[]");
}

TEST_F(NetDbRpcTest, EveryChangeIsInTheFileAndSurvivesARestart)
{
    const fs::path file{m_dir / "banlist.json"};
    // Each step starts from the list the previous one left, and bans holds the whole file content
    // after it, not just the change.
    const struct {
        UniValue params; // null: clearbanned
        std::vector<std::string> bans;
    } steps[]{
        {NetDbParams({"10.70.0.1", "add", 1000}), {"10.70.0.1/32"}},
        {NetDbParams({"10.71.0.0/16", "add"}), {"10.70.0.1/32", "10.71.0.0/16"}},
        {NetDbParams({"10.70.0.1", "remove"}), {"10.71.0.0/16"}},
        {UniValue{}, {}},
        {UniValue{}, {}}, // an empty list is written again
        {NetDbParams({"2001:4860::1", "add", NETDB_T0 + 5000, true}), {"2001:4860::1/128"}},
    };
    for (const auto& step : steps) {
        // The file is deleted before each step, so finding it afterwards proves that this very
        // call wrote it. Without this, a step that wrote nothing could pass on an older file.
        fs::remove(file);
        EXPECT_TRUE((step.params.isNull() ? Ok("clearbanned") : Ok("setban", step.params)).isNull());
        ASSERT_TRUE(fs::exists(file)) << step.params.write();
        EXPECT_EQ(FileBans(), step.bans) << step.params.write();
    }
    const std::string before{Ok("listbanned").write()};
    // Stands in for a restart: the old ban manager is destroyed and a new one is built over the
    // same directory, so the listing that follows can come only from the file.
    Make({}, 86400);
    EXPECT_EQ(Ok("listbanned").write(), before);
    EXPECT_EQ(before,
              R"([{"address":"2001:4860::1/128","ban_created":1900000000,"banned_until":1900005000,"ban_duration":5000,"time_remaining":5000}])");

    // A refused change leaves the file alone.
    fs::remove(file);
    // The address is still banned, so the add fails with -23. The file was deleted just before, so
    // its absence shows that a refused call writes nothing.
    EXPECT_EQ(Run("setban", NetDbParams({"2001:4860::1", "add"})).code, -23);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(NetDbRpcTest, SetbanDisconnectsCoveredPeers)
{
    CNode& inside{Peer("100.64.3.4")};
    CNode& other{Peer("100.65.3.4")};
    EXPECT_TRUE(Ok("setban", NetDbParams({"100.64.0.0/16", "add"})).isNull());
    EXPECT_TRUE(inside.m_disconnect);
    EXPECT_FALSE(other.m_disconnect);
    EXPECT_TRUE(Ok("setban", NetDbParams({"100.65.3.4", "add"})).isNull());
    EXPECT_TRUE(other.m_disconnect);

    // Without a connection manager the ban still stands.
    m_node.connman.reset();
    EXPECT_TRUE(Ok("setban", NetDbParams({"100.66.0.1", "add"})).isNull());
    EXPECT_TRUE(m_node.banman->IsBanned(static_cast<CNetAddr>(LookupNumeric("100.66.0.1"))));
}

// ---- Address manager commands ------------------------------------------------------------------

TEST_F(NetDbRpcTest, EmptyAddressManager)
{
    // Each network is reported even when its counts are zero, so a caller can read any of them
    // without testing for the member first.
    EXPECT_EQ(Ok("getaddrmaninfo").write(),
              R"({"ipv4":{"new":0,"tried":0,"total":0},"ipv6":{"new":0,"tried":0,"total":0},)"
              R"("onion":{"new":0,"tried":0,"total":0},"i2p":{"new":0,"tried":0,"total":0},)"
              R"("cjdns":{"new":0,"tried":0,"total":0},"all_networks":{"new":0,"tried":0,"total":0}})");
    EXPECT_EQ(Ok("getrawaddrman").write(), R"({"new":{},"tried":{}})");
    // A count of 0 asks for all addresses, so this empty array means there are none, not that none
    // were requested.
    EXPECT_EQ(Ok("getnodeaddresses", NetDbParams({0})).write(), "[]");
}

TEST_F(NetDbRpcTest, MissingComponents)
{
    m_node.connman.reset();
    // The address manager still exists here, so the error names the connection manager. In the
    // second part both are gone and getrawaddrman names the address manager, which shows that it
    // checks that one first.
    for (const char* method : {"getnodeaddresses", "getrawaddrman"}) {
        const NetDbOutcome out{Run(method, UniValue{UniValue::VARR})};
        EXPECT_EQ(out.code, -31) << method;
        EXPECT_EQ(out.message, "Error: Peer-to-peer functionality missing or disabled") << method;
    }
    m_node.banman.reset();
    m_node.addrman.reset();
    for (const auto& [method, params] : {std::pair{"getaddrmaninfo", UniValue{UniValue::VARR}},
                                         std::pair{"getrawaddrman", UniValue{UniValue::VARR}},
                                         std::pair{"addpeeraddress", NetDbParams({"1.2.3.4", 8333})}}) {
        const NetDbOutcome out{Run(method, params)};
        EXPECT_EQ(out.code, -31) << method;
        EXPECT_EQ(out.message, "Error: Address manager functionality missing or disabled") << method;
        // Without a context the call fails before any component is looked for, so the code is
        // -32603 and not -31.
        EXPECT_EQ(Run(method, params, /*with_context=*/false).code, -32603) << method;
    }
}

TEST_F(NetDbRpcTest, AddpeeraddressReplies)
{
    // The rows share one address manager, so a repeated row fails because the earlier one
    // succeeded. Text that is not a numeric address, such as a name or an address with a trailing
    // dot, gives only success false. An address that parses but is not accepted, such as a
    // loopback or private one, also carries the error member.
    const struct {
        UniValue params;
        std::string reply; // empty: an error
        std::string error;
    } cases[]{
        {NetDbParams({"93.184.1.1", 8333}), R"({"success":true})", ""},
        {NetDbParams({"93.184.1.1", 8333}), R"({"error":"failed-adding-to-new","success":false})", ""},
        {NetDbParams({"example.com", 8333}), R"({"success":false})", ""},
        {NetDbParams({"93.184.1.1.", 8333}), R"({"success":false})", ""},
        {NetDbParams({"127.0.0.1", 8333}), R"({"error":"failed-adding-to-new","success":false})", ""},
        {NetDbParams({"10.1.2.3", 8333}), R"({"error":"failed-adding-to-new","success":false})", ""},
        {NetDbParams({"192.168.7.7", 8333, true}), R"({"error":"failed-adding-to-new","success":false})", ""},
        {NetDbParams({"::1", 8333}), R"({"error":"failed-adding-to-new","success":false})", ""},
        {NetDbParams({"94.1.2.3", 8333, true}), R"({"success":true})", ""},
        {NetDbParams({"94.1.2.3", 8333, true}), R"({"error":"failed-adding-to-new","success":false})", ""},
        {NetDbParams({"95.1.2.3", 0}), R"({"success":true})", ""},
        {NetDbParams({"[2001:4860::5]", 65535, false, 1}), R"({"success":true})", ""},
        {NetDbParams({"96.1.2.3", 70000}), "", "JSON integer out of range"},
        {NetDbParams({"96.1.2.3", -1}), "", "JSON integer out of range"},
        {NetDbParams({"96.1.2.3", 8333, false, -1}), "", "JSON integer out of range"},
        {NetDbParams({"96.1.2.3", NetDbJson("8333.5")}), "", "JSON integer out of range"},
    };
    for (const auto& c : cases) {
        const NetDbOutcome out{Run("addpeeraddress", c.params)};
        // An empty reply marks the rows whose number does not fit its parameter: 70000 and -1 as a
        // port, -1 as services, and a fraction. They raise an error and produce no result object.
        if (c.reply.empty()) {
            EXPECT_EQ(out.code, -1) << c.params.write();
            EXPECT_EQ(out.message, c.error) << c.params.write();
        } else {
            EXPECT_FALSE(out.code.has_value()) << c.params.write() << ": " << out.message;
            EXPECT_EQ(out.result.write(), c.reply) << c.params.write();
        }
    }
    EXPECT_EQ(m_node.addrman->Size(std::nullopt, /*in_new=*/true), 3U);
    EXPECT_EQ(m_node.addrman->Size(std::nullopt, /*in_new=*/false), 1U);

    // The stored services and ports: the default bits, 1 as given, port 0 as given.
    std::set<std::string> stored;
    for (const bool tried : {false, true}) {
        for (const auto& [info, location] : m_node.addrman->GetEntries(tried)) {
            stored.insert(info.ToStringWithPort() + " " + std::to_string(static_cast<uint64_t>(info.nServices)));
        }
    }
    // 268435465 is 1 + 8 + 2^28, the three default service bits. The last address was given
    // services 1 explicitly, and that value replaces the default instead of being added to it.
    EXPECT_EQ(stored, (std::set<std::string>{"93.184.1.1:8333 268435465", "94.1.2.3:8333 268435465",
                                             "95.1.2.3:0 268435465", "[2001:4860::5]:65535 1"}));
}

TEST_F(NetDbRpcTest, AddrmanInfoAndRawEntriesFollowTheTables)
{
    ASSERT_EQ(Ok("addpeeraddress", NetDbParams({"93.184.2.2", 8333})).write(), R"({"success":true})");
    UniValue info{Ok("getaddrmaninfo")};
    EXPECT_EQ(info["ipv4"].write(), R"({"new":1,"tried":0,"total":1})");
    EXPECT_EQ(info["all_networks"].write(), R"({"new":1,"tried":0,"total":1})");
    EXPECT_EQ(info["ipv6"].write(), R"({"new":0,"tried":0,"total":0})");

    UniValue raw{Ok("getrawaddrman")};
    ASSERT_EQ(raw["new"].size(), 1U);
    EXPECT_EQ(raw["tried"].size(), 0U);
    const auto entries{m_node.addrman->GetEntries(false)};
    ASSERT_EQ(entries.size(), 1U);
    // The expected key is built from the address manager's own location, as bucket/position, so
    // the test does not fix a particular slot.
    const std::string key{std::to_string(entries[0].second.nBucket) + "/" + std::to_string(entries[0].second.nPosition)};
    EXPECT_EQ(raw["new"].get_keys(), std::vector<std::string>{key});
    // The address is its own source: both source fields repeat the entry's address and network.
    // The time is the mock clock.
    EXPECT_EQ(raw["new"][key].write(),
              R"({"address":"93.184.2.2","port":8333,"services":268435465,"time":1900000000,)"
              R"("network":"ipv4","source":"93.184.2.2","source_network":"ipv4"})");

    // Moved to tried: one count moves for the network and for all networks.
    ASSERT_TRUE(m_node.addrman->Good(LookupNumeric("93.184.2.2", 8333), NodeSeconds{std::chrono::seconds{NETDB_T0}}));
    // The total stays at 1 because the entry changed tables and was not copied. The raw listing
    // below must agree: nothing in new and one entry in tried.
    info = Ok("getaddrmaninfo");
    EXPECT_EQ(info["ipv4"].write(), R"({"new":0,"tried":1,"total":1})");
    EXPECT_EQ(info["all_networks"].write(), R"({"new":0,"tried":1,"total":1})");
    raw = Ok("getrawaddrman");
    EXPECT_EQ(raw["new"].size(), 0U);
    ASSERT_EQ(raw["tried"].size(), 1U);
    EXPECT_EQ(raw["tried"].get_values()[0]["address"].get_str(), "93.184.2.2");
    EXPECT_EQ(raw.get_keys(), (std::vector<std::string>{"new", "tried"}));
}

TEST_F(NetDbRpcTest, RawEntriesOfOtherNetworksAndKeyOrder)
{
    const std::string onion{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};
    ASSERT_EQ(Ok("addpeeraddress", NetDbParams({onion, 9735})).write(), R"({"success":true})");
    // 6to4 embeds the IPv4 address 5.6.7.8, so the entry counts as IPv4.
    ASSERT_EQ(Ok("addpeeraddress", NetDbParams({"2002:506:708::1", 8333})).write(), R"({"success":true})");
    for (int i = 1; i <= 40; ++i) {
        const std::string ip{std::to_string(20 + i) + "." + std::to_string(i * 3) + ".1.1"};
        ASSERT_EQ(Ok("addpeeraddress", NetDbParams({ip, 8333, i % 4 == 0})).write(), R"({"success":true})") << ip;
    }
    const UniValue raw{Ok("getrawaddrman")};
    std::map<std::string, UniValue> by_address;
    for (const char* table : {"new", "tried"}) {
        // Lower than any real slot, so the first key of each table passes the comparison.
        std::pair<int, int> last{-1, -1};
        for (const std::string& key : raw[table].get_keys()) {
            const size_t slash{key.find('/')};
            ASSERT_NE(slash, std::string::npos) << key;
            // The keys are compared as numbers, since as text 10/0 would sort before 9/0. The
            // strict comparison below also rules out a repeated slot.
            const std::pair<int, int> slot{std::stoi(key.substr(0, slash)), std::stoi(key.substr(slash + 1))};
            EXPECT_LT(last, slot) << table << " " << key;
            // The new table has 1024 buckets and the tried table 256, with 64 positions in each
            // bucket, so indexes stay below these limits.
            EXPECT_LT(slot.first, std::string{table} == "new" ? 1024 : 256) << key;
            EXPECT_LT(slot.second, 64) << key;
            last = slot;
            const UniValue& entry{raw[table][key]};
            EXPECT_EQ(entry.get_keys(), (std::vector<std::string>{"address", "port", "services", "time", "network",
                                                                  "source", "source_network"}))
                << key;
            by_address[entry["address"].get_str()] = entry;
        }
    }
    EXPECT_EQ(raw["new"].size() + raw["tried"].size(), 42U);
    EXPECT_EQ(raw["tried"].size(), 10U);
    ASSERT_EQ(by_address.count(onion), 1U);
    EXPECT_EQ(by_address[onion]["network"].get_str(), "onion");
    EXPECT_EQ(by_address[onion]["port"].getInt<int>(), 9735);
    EXPECT_EQ(by_address[onion]["source_network"].get_str(), "onion");
    ASSERT_EQ(by_address.count("2002:506:708::1"), 1U);
    // The address keeps its IPv6 text, but the network reported is that of the embedded IPv4
    // address.
    EXPECT_EQ(by_address["2002:506:708::1"]["network"].get_str(), "ipv4");
    EXPECT_EQ(Ok("getaddrmaninfo")["onion"].write(), R"({"new":1,"tried":0,"total":1})");
}

TEST_F(NetDbRpcTest, RawEntriesCarryMappedAsOnlyWithAnAsMap)
{
    // One instruction: every IP address maps to AS 100.
    const fs::path map_file{m_dir / "ip_asn.map"};
    {
        // The inner block closes the stream before the map is read back, so the bytes are on disk
        // when DecodeAsmap opens the file.
        std::ofstream out{fs::PathToString(map_file), std::ios::binary};
        // The length is given explicitly because the first byte is zero, and writing the literal
        // as a C string would stop there and leave the file empty.
        out.write("\x00\x8c\x01", 3);
    }
    std::vector<bool> asmap{DecodeAsmap(map_file)};
    // An empty map is the same as having none, so without this stop the checks below would fail
    // for a misleading reason.
    ASSERT_FALSE(asmap.empty());
    // The components are rebuilt because the group manager takes the map only when it is
    // constructed. This must come before the addresses are added, since the rebuild starts with an
    // empty address manager.
    Make(std::move(asmap), 86400);
    const std::string onion{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaam2dqd.onion"};
    ASSERT_EQ(Ok("addpeeraddress", NetDbParams({"93.184.3.3", 8333})).write(), R"({"success":true})");
    ASSERT_EQ(Ok("addpeeraddress", NetDbParams({onion, 9735})).write(), R"({"success":true})");
    const UniValue raw{Ok("getrawaddrman")};
    ASSERT_EQ(raw["new"].size(), 2U);
    for (const UniValue& entry : raw["new"].get_values()) {
        // An onion address has no AS number even with a map loaded, so both AS members are left
        // out of its entry and not written as zero.
        if (entry["address"].get_str() == onion) {
            EXPECT_EQ(entry.get_keys(), (std::vector<std::string>{"address", "port", "services", "time", "network",
                                                                  "source", "source_network"}));
            continue;
        }
        EXPECT_EQ(entry.write(),
                  R"({"address":"93.184.3.3","mapped_as":100,"port":8333,"services":268435465,"time":1900000000,)"
                  R"("network":"ipv4","source":"93.184.3.3","source_network":"ipv4","source_mapped_as":100})");
    }
}

TEST_F(NetDbRpcTest, GetnodeaddressesCountsNetworksAndBans)
{
    const std::vector<std::string> ipv4{"93.1.1.1", "94.2.2.2", "95.3.3.3", "96.4.4.4", "97.5.5.5"};
    const std::vector<std::string> ipv6{"2001:4860::1", "2a00:1450::1"};
    const std::string onion{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};
    // Five IPv4, two IPv6 and one onion address make the total of 8 that the counts below rely on.
    for (const auto& list : {ipv4, ipv6, std::vector<std::string>{onion}}) {
        for (const std::string& a : list) ASSERT_EQ(Ok("addpeeraddress", NetDbParams({a, 8333})).write(), R"({"success":true})") << a;
    }

    // A missing or null count means 1, 0 means no limit, and a count above the number stored gives
    // what there is: 100 yields 8. Network names ignore case, and tor is accepted for onion,
    // though the reply says onion.
    const struct {
        UniValue params;
        size_t size;
        std::string network; // every element's, when set
    } counts[]{
        {UniValue{UniValue::VARR}, 1, ""},
        {NetDbParams({UniValue{}}), 1, ""},
        {NetDbParams({0}), 8, ""},
        {NetDbParams({3}), 3, ""},
        {NetDbParams({100}), 8, ""},
        {NetDbParams({0, "IPv4"}), 5, "ipv4"},
        {NetDbParams({2, "ipv4"}), 2, "ipv4"},
        {NetDbParams({0, "ipv6"}), 2, "ipv6"},
        {NetDbParams({0, "TOR"}), 1, "onion"},
        {NetDbParams({0, "Onion"}), 1, "onion"},
        {NetDbParams({0, "i2p"}), 0, ""},
        {NetDbParams({0, "cjdns"}), 0, ""},
    };
    for (const auto& c : counts) {
        const UniValue got{Ok("getnodeaddresses", c.params)};
        EXPECT_EQ(got.size(), c.size) << c.params.write();
        for (const UniValue& rec : got.get_values()) {
            EXPECT_EQ(rec.get_keys(), (std::vector<std::string>{"time", "services", "address", "port", "network"}));
            if (!c.network.empty()) {
                EXPECT_EQ(rec["network"].get_str(), c.network) << c.params.write();
            }
        }
    }
    const UniValue tor{Ok("getnodeaddresses", NetDbParams({0, "tor"}))};
    ASSERT_EQ(tor.size(), 1U);
    EXPECT_EQ(tor[0].write(), R"({"time":1900000000,"services":268435465,"address":")" + onion +
                                  R"(","port":8333,"network":"onion"})");

    // A count that fits an int but is negative is refused by the command with -8. One that does
    // not fit, such as 2147483648, already fails in the conversion with -1. Network names that
    // exist only internally are refused like unknown ones.
    const struct {
        UniValue params;
        int code;
        std::string message;
    } errors[]{
        {NetDbParams({-1}), -8, "Address count out of range"},
        {NetDbParams({0, "internal"}), -8, "Network not recognized: internal"},
        {NetDbParams({0, "not_publicly_routable"}), -8, "Network not recognized: not_publicly_routable"},
        {NetDbParams({0, ""}), -8, "Network not recognized: "},
        {NetDbParams({NetDbJson("2147483648")}), -1, "JSON integer out of range"},
        {NetDbParams({NetDbJson("1.5")}), -1, "JSON integer out of range"},
    };
    for (const auto& e : errors) {
        const NetDbOutcome out{Run("getnodeaddresses", e.params)};
        EXPECT_EQ(out.code, e.code) << e.params.write();
        EXPECT_EQ(out.message, e.message) << e.params.write();
    }

    // Banned and discouraged addresses are removed after the count was taken.
    EXPECT_TRUE(Ok("setban", NetDbParams({"93.1.1.1", "add"})).isNull());
    // Discouraged addresses are held apart from the ban list, so this covers a second reason for
    // leaving an address out.
    m_node.banman->Discourage(static_cast<CNetAddr>(LookupNumeric("94.2.2.2")));
    // A set is used because the order in which addresses are returned is not something to rely on.
    std::set<std::string> seen;
    const UniValue sample{Ok("getnodeaddresses", NetDbParams({0, "ipv4"}))};
    for (const UniValue& rec : sample.get_values()) seen.insert(rec["address"].get_str());
    EXPECT_EQ(seen, (std::set<std::string>{"95.3.3.3", "96.4.4.4", "97.5.5.5"}));
    // Eight are requested and eight are stored, but the banned and the discouraged one are dropped
    // afterwards and not replaced, so 6 come back.
    EXPECT_EQ(Ok("getnodeaddresses", NetDbParams({8})).size(), 6U);
}

// Help needs only the command table, so this test runs without the fixture and has no node context
// or components.
TEST(NetDbRpcHelp, TableRowsAndHelpTexts)
{
    RPCCommandTable table;
    RegisterNetRPCCommands(table);
    JSONRPCRequest request;
    const std::string general{table.help("", request)};
    for (const char* shown : {"setban", "listbanned", "clearbanned", "getnodeaddresses", "getaddrmaninfo"}) {
        // The leading newline ties the match to the start of a row, so a command name mentioned
        // inside another line does not count.
        EXPECT_NE(general.find(std::string{"\n"} + shown), std::string::npos) << shown;
    }
    for (const char* hidden : {"getrawaddrman", "addpeeraddress"}) {
        EXPECT_EQ(general.find(hidden), std::string::npos) << hidden;
        // A hidden command is missing only from the general list. Asked for by name, it still
        // returns its help text, which starts with that name.
        EXPECT_EQ(table.help(hidden, request).rfind(hidden, 0), 0U) << hidden;
    }
    const std::string addpeer{addpeeraddress().ToString()};
    // This is the readable form of the default services value that the address manager tests see
    // as 268435465.
    EXPECT_NE(addpeer.find("(numeric, optional, default=NETWORK | WITNESS | BLAKE2B?) The services believed to be offered by the peer"),
              std::string::npos)
        << addpeer;
    const std::string nodeaddrs{getnodeaddresses().ToString()};
    EXPECT_NE(nodeaddrs.find("Can be one of: ipv4, ipv6, onion, i2p, cjdns."), std::string::npos) << nodeaddrs;
    EXPECT_NE(nodeaddrs.find("> tarnwick-cli -named getnodeaddresses network=onion count=12\n"), std::string::npos) << nodeaddrs;
    const std::string info{getaddrmaninfo().ToString()};
    EXPECT_NE(info.find("the network (ipv4, ipv6, onion, i2p, cjdns, all_networks)"), std::string::npos) << info;
}

} // namespace
