// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <cli_driver.h>
#include <cli_netinfo.h>

#include <chainparamsbase.h>
#include <clientversion.h>
#include <common/args.h>
#include <test/util/forced_settings.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** The fixed clock of the dashboards. */
constexpr int64_t NETINFO_NOW{1'700'000'000};

// Parses a literal and throws when it is malformed, so a typo in a fixture shows up as its own
// error instead of as a null value further on. Bare scalars are read too, which lets the builders
// below pass texts such as 0.0123, true or null.
UniValue NetinfoJson(const std::string& text)
{
    UniValue v;
    if (!v.read(text)) throw std::runtime_error("bad JSON in test: " + text);
    return v;
}

// Reduces a call to its exception message, so a test can compare it with one EXPECT_EQ. A call
// that returns normally yields the marker text, which then fails against the expected message.
std::string NetinfoThrown(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

/** A getpeerinfo entry: every key the dashboard reads, then the given members replaced or added
 *  (a null value removes the member). */
UniValue NetinfoPeer(const std::map<std::string, std::string>& changes)
{
    // The timestamps and address counters default to 0, which the listing shows as blank cells, so
    // a test sees numbers only in the columns it sets itself.
    UniValue base = NetinfoJson(
        R"({"id":1,"addr":"1.2.3.4:8333","network":"ipv4","servicesnames":["NETWORK","WITNESS"],)"
        R"("relaytxes":true,"lastsend":0,"lastrecv":0,"last_transaction":0,"last_block":0,"conntime":0,)"
        R"("pingtime":0.001,"minping":0.001,"version":70016,"subver":"/x:1/","inbound":false,)"
        R"("vep152_hb_to":false,"vep152_hb_from":false,"addr_relay_enabled":true,"addr_processed":0,)"
        R"("addr_rate_limited":0,"connection_type":"outbound-full-relay","transport_protocol_type":"v1"})");
    UniValue peer{UniValue::VOBJ};
    // Walking the base keys keeps their order whatever the map holds. The replacement values are
    // JSON text, so a string needs its own quotes inside the C++ literal: R"("v2")" is a string,
    // while 70016 is a number.
    for (const std::string& key : base.get_keys()) {
        const auto it = changes.find(key);
        if (it == changes.end()) {
            peer.pushKV(key, base[key]);
        } else if (it->second != "null") {
            peer.pushKV(key, NetinfoJson(it->second));
        }
    }
    // The second pass appends members the base lacks, such as cpu_load and mapped_as, which the
    // first pass cannot reach. A null for such a key adds nothing.
    for (const auto& [key, value] : changes) {
        if (!base.find_key_index(key) && value != "null") peer.pushKV(key, NetinfoJson(value));
    }
    return peer;
}

/** A getnetworkinfo result: ipv4 and ipv6 reachable, onion not; the given members replaced. */
UniValue NetinfoNetworkInfo(const std::map<std::string, std::string>& changes = {})
{
    UniValue base = NetinfoJson(
        R"({"version":290601,"subversion":"/Tarnwick:29.6.1/","protocolversion":70016,)"
        R"("localservicesnames":["NETWORK_LIMITED","P2P_V2"],)"
        R"("networks":[{"name":"ipv4","reachable":true},{"name":"ipv6","reachable":true},)"
        R"({"name":"onion","reachable":false},{"name":"elsewhere","reachable":true}],)"
        R"("localaddresses":[]})");
    UniValue info{UniValue::VOBJ};
    // Unlike the peer builder, this one walks the base keys alone: a change under any other name
    // is dropped silently, and a null value is stored as null instead of removing the member.
    for (const std::string& key : base.get_keys()) {
        const auto it = changes.find(key);
        info.pushKV(key, it == changes.end() ? base[key] : NetinfoJson(it->second));
    }
    return info;
}

/** The batch reply of the two calls. */
UniValue NetinfoBatch(const std::vector<UniValue>& peers, const UniValue& networkinfo)
{
    UniValue result{UniValue::VARR};
    for (const UniValue& p : peers) result.push_back(p);
    UniValue batch{UniValue::VARR};
    // The replies go in with id 1 ahead of id 0, the reverse of the request order, so a handler
    // that paired replies with calls by position instead of by id would fail these tests.
    for (const auto& [id, value] : {std::pair<int, UniValue>{1, networkinfo}, {0, result}}) {
        UniValue member{UniValue::VOBJ};
        member.pushKV("result", value);
        member.pushKV("error", UniValue{});
        member.pushKV("id", id);
        batch.push_back(member);
    }
    return batch;
}

/** The dashboard for the arguments and batch reply, at the fixed time; "!" and the message on failure. */
std::string NetinfoDashboard(const std::vector<std::string>& args, const UniValue& batch)
{
    // A new handler for each call keeps the level and outonly choice of one dashboard out of the
    // next. BuildRequest has to run before HandleReply, because the arguments go to the former
    // while the text comes from the latter.
    NetinfoRequestHandler handler;
    SetMockTime(NETINFO_NOW);
    std::string text;
    try {
        handler.BuildRequest("", args);
        const UniValue reply = handler.HandleReply(batch);
        // An error carried inside the reply gets the prefix "error ", whereas a thrown exception
        // gets "!", so the tests can tell the two ways of failing apart.
        text = reply["error"].isNull() ? reply["result"].get_str() : "error " + reply["error"].write();
    } catch (const std::exception& e) {
        text = std::string{"!"} + e.what();
    }
    // Reached after a caught exception as well, so the fixed clock does not leak into later tests.
    SetMockTime(0);
    return text;
}

/** Four peers seen on two networks plus one on an unknown network: the listing's fixture. */
std::vector<UniValue> NetinfoFixturePeers()
{
    // Turns an age into the absolute timestamp a peer entry holds: ago(600) is 1699999400, which
    // the age column shows as 10 minutes at the fixed clock.
    const auto ago = [](int64_t seconds) { return std::to_string(NETINFO_NOW - seconds); };
    // The ids come in the order 3, 12, 100, 9, 2, while the listing is expected as 12, 2, 100, 3,
    // so the golden text also proves the sorting. Changing a value here means changing the rows,
    // addresses, versions and counts of GoldenDashboards.
    return {
        // Outbound full relay on ipv4, a 21-character address.
        NetinfoPeer({{"id", "3"}, {"addr", R"("123.145.167.189:18333")"}, {"minping", "0.0123"}, {"pingtime", "0.0456"},
                     {"servicesnames", R"(["NETWORK","WITNESS","NETWORK_LIMITED","P2P_V2"])"},
                     {"transport_protocol_type", R"("v2")"}, {"conntime", ago(600)}, {"lastsend", ago(5)},
                     {"lastrecv", ago(7)}, {"last_transaction", ago(180)}, {"last_block", ago(3600)},
                     {"vep152_hb_to", "true"}, {"addr_processed", "1234"}, {"cpu_load", "2.4"},
                     {"subver", R"("/Tarnwick:29.6.1/")"}}),
        // Inbound, unroutable, 10-character address, never pinged and silent.
        NetinfoPeer({{"id", "12"}, {"addr", R"("10.0.0.1:9")"}, {"network", R"("not_publicly_routable")"},
                     {"inbound", "true"}, {"connection_type", R"("inbound")"}, {"minping", "null"},
                     {"pingtime", "1000"}, {"servicesnames", "[]"}, {"transport_protocol_type", R"("detecting")"},
                     {"relaytxes", "false"}, {"vep152_hb_from", "true"}, {"addr_relay_enabled", "false"},
                     {"addr_rate_limited", "5"}, {"version", "0"}, {"subver", R"("")"}}),
        // Outbound block relay on ipv4 over v3.
        NetinfoPeer({{"id", "100"}, {"addr", R"("5.6.7.8:8333")"}, {"connection_type", R"("block-relay-only")"},
                     {"minping", "0.002"}, {"pingtime", "0.0031"}, {"servicesnames", R"(["NETWORK","P2P_V3"])"},
                     {"transport_protocol_type", R"("v3")"}, {"relaytxes", "false"}, {"conntime", ago(7200)}}),
        // A network outside the table: neither counted nor listed.
        NetinfoPeer({{"id", "9"}, {"network", R"("elsewhere")"}, {"connection_type", R"("manual")"}}),
        // Outbound manual without a minimum ping yet: first of the outbound peers.
        NetinfoPeer({{"id", "2"}, {"addr", R"("9.9.9.9:8333")"}, {"connection_type", R"("manual")"},
                     {"minping", "null"}, {"pingtime", "null"}, {"conntime", ago(59)}}),
    };
}

} // namespace

TEST(CliNetinfo, HelpText)
{
    std::ifstream file{std::string{TW_TEST_DATA_DIR} + "/cli_netinfo_help.txt"};
    // Stops here if the data file cannot be opened, so a wrong path is not reported as a
    // difference in the help text.
    ASSERT_TRUE(file.good());
    std::stringstream golden;
    golden << file.rdbuf();
    // The stored text ends with one newline more than m_help_doc. The driver test compares the
    // printed help with the same file, so both tests depend on that final newline.
    EXPECT_EQ(NetinfoRequestHandler().m_help_doc + "\n", golden.str());
}

TEST(CliNetinfo, Arguments)
{
    NetinfoRequestHandler handler;
    // The method name passed in leaves no trace in the request, and an empty argument list is
    // accepted. Id 0 belongs to the peers and id 1 to the network info, the pairing NetinfoBatch
    // relies on.
    EXPECT_EQ(handler.BuildRequest("ignored", {}).write(),
              R"([{"method":"getpeerinfo","params":null,"id":0,"jsonrpc":"2.0"},)"
              R"({"method":"getnetworkinfo","params":null,"id":1,"jsonrpc":"2.0"}])");

    // The leading "!" is the one NetinfoDashboard puts before an exception message. It also marks
    // the case as an error for the loop below.
    const auto level_msg = [&](const std::string& arg) {
        return "!invalid -netinfo level argument: " + arg + "\nFor more information, run: tarnwick-cli -netinfo help";
    };
    const UniValue batch = NetinfoBatch(NetinfoFixturePeers(), NetinfoNetworkInfo());
    struct Case {
        std::vector<std::string> args;
        std::string same_as; //!< the dashboard equals that of these arguments (space-separated), or an error
    };
    // Levels must be whole numbers that fit 8 bits: 255 is accepted and acts like 4, while 256 is
    // refused. A plus sign and leading zeros are allowed, but "+-2", an empty text and trailing
    // characters are not. The second argument matches "o" or "outonly" exactly, is refused at
    // level 0, and whatever follows it is ignored.
    const std::vector<Case> cases{
        {{"HELP"}, level_msg("HELP")},
        {{"256"}, level_msg("256")},
        {{"1x"}, level_msg("1x")},
        {{"-1"}, level_msg("-1")},
        {{""}, level_msg("")},
        {{"+-2"}, level_msg("+-2")},
        {{"0", "outonly"},
         "!invalid -netinfo outonly argument: outonly\nThe outonly argument is only valid for a level greater than 0 "
         "(the first argument). For more information, run: tarnwick-cli -netinfo help"},
        {{"1", "out"}, "!invalid -netinfo outonly argument: out\nFor more information, run: tarnwick-cli -netinfo help"},
        {{"1", "OUTONLY"}, "!invalid -netinfo outonly argument: OUTONLY\nFor more information, run: tarnwick-cli -netinfo help"},
        {{"7"}, "4"},
        {{"255"}, "4"},
        {{"+2"}, "2"},
        {{"004"}, "4"},
        {{"1", "o", "extra"}, "1 outonly"},
        {{"3", "outonly", "x", "y"}, "3 o"},
    };
    for (const Case& c : cases) {
        const std::string got = NetinfoDashboard(c.args, batch);
        // Reads the first character without a length check, so same_as must not be empty in any
        // case.
        if (c.same_as[0] == '!') {
            EXPECT_EQ(got, c.same_as) << c.args[0];
            continue;
        }
        // Splits the reference at spaces, so "1 outonly" becomes the two arguments "1" and
        // "outonly".
        std::vector<std::string> reference;
        std::stringstream words{c.same_as};
        for (std::string w; words >> w;) reference.push_back(w);
        EXPECT_EQ(got, NetinfoDashboard(reference, batch)) << c.args[0];
        // If both dashboards failed with the same message, the comparison above would still pass;
        // this check rules that out.
        EXPECT_NE(got[0], '!') << got;
    }
    // The levels really differ, so the comparisons above mean something.
    EXPECT_NE(NetinfoDashboard({"4"}, batch), NetinfoDashboard({"3"}, batch));
    // Depends on the fixture holding an inbound peer, whose row outonly takes away.
    EXPECT_NE(NetinfoDashboard({"1"}, batch), NetinfoDashboard({"1", "o"}, batch));
}

TEST(CliNetinfo, FormatServiceLetters)
{
    // Letters follow the order of the input, one for each name. Most names give their first letter
    // in lower case, but some need another one to stay distinct: NETWORK is n, so NETWORK_LIMITED
    // is l, and UTREEXO is t while UTREEXO_ARCHIVE is T.
    EXPECT_EQ(FormatServiceLetters(NetinfoJson(
                  R"(["NETWORK","BLOOM","WITNESS","COMPACT_FILTERS","NETWORK_LIMITED","P2P_V2","UTREEXO",)"
                  R"("UTREEXO_ARCHIVE","P2P_V3","UTREEXO_TMP?","REPLACE_BY_FEE?","REDUCED_DATA?","BLAKE2B?",)"
                  R"("MALICIOUS?","UNKNOWN[2^5]"])")),
              "nbwcl2tT3yr4Bmu");
    EXPECT_EQ(FormatServiceLetters(NetinfoJson("[]")), "");
    // A null is treated like an empty list instead of raising a type error.
    EXPECT_EQ(FormatServiceLetters(UniValue{}), "");
    // Names outside the known set fall back to their first character, digits included.
    EXPECT_EQ(FormatServiceLetters(NetinfoJson(R"(["9LIVES","xyz"])")), "9x");
    // One element that is not a string makes the whole call throw, even after a valid name.
    EXPECT_EQ(NetinfoThrown([] { FormatServiceLetters(NetinfoJson(R"(["NETWORK",3])")); }),
              "JSON value of type number is not of expected type string");
}

TEST(CliNetinfo, GoldenDashboards)
{
    SelectBaseParams(ChainType::REGTEST);
    ForcedSettings settings;
    settings.Force("-chain", "regtest");
    // The full version string is computed, not written out, so a new client version leaves this
    // golden text valid.
    const std::string header = "Tarnwick client " + FullVersionString() + " regtest - server 70016/Tarnwick:29.6.1/";
    const UniValue batch = NetinfoBatch(NetinfoFixturePeers(), NetinfoNetworkInfo());
    // The peer on an unknown network is not counted; the unroutable one adds an "npr" column.
    const std::string counts =
        "         ipv4    ipv6     npr   total   block  manual\n"
        "in          0       0       1       1\n"
        "out         3       0       0       3       1       1\n"
        "total       3       0       1       4";
    const std::string no_local_addresses{"\n\nLocal addresses: n/a\n"};
    // Column widths are part of the contract: each row below must line up with this heading
    // character by character. The id column is as wide as the longest id, here the three digits of
    // 100.
    const std::string listing_head =
        "<->   type   net   serv  v  mping   ping send recv  txn  blk  hb addrp addrl cpu  age  id ";
    const std::string footer =
        "                               ms     ms  sec  sec  min  min                   \u2030  min\n"
        "\n";
    // Inbound first; within a direction a peer without a minimum ping leads, then by minimum ping.
    const std::vector<std::string> rows{
        " in          npr                       -              *        *     .     5           12 ",
        "out manual  ipv4     nw  1                                                          0   2 ",
        "out  block  ipv4     n3  3      2      3              *                           120 100 ",
        "out   full  ipv4   nwl2  2     12     46    5    7    3   60  .   1234         2   10   3 ",
    };
    // Padded to the longest listed address, 21 characters, plus one separating space. This array,
    // the versions and the rows share one index, so they must be kept in the same order.
    const std::vector<std::string> addresses{"10.0.0.1:9            ", "9.9.9.9:8333          ",
                                             "5.6.7.8:8333          ", "123.145.167.189:18333 "};
    // The protocol version and the subversion are joined without a space, the slash coming from
    // the subversion itself. The first peer has version 0 and an empty subversion, which leaves
    // its cell blank.
    const std::vector<std::string> versions{"", "70016/x:1/", "70016/x:1/", "70016/Tarnwick:29.6.1/"};
    // Builds the expected listing for one level: 2 adds addresses, 3 adds versions and 4 adds
    // both. Passing 1 as first drops the inbound row, which works because inbound peers sort to
    // the top and the fixture has just one.
    const auto listing = [&](bool with_address, bool with_version, size_t first) {
        std::string text = listing_head + (with_address ? "address               " : "") +
                           (with_version ? "version" : "") + "\n";
        for (size_t i = first; i < rows.size(); ++i) {
            text += rows[i] + (with_address ? addresses[i] : "") + (with_version ? versions[i] : "") + "\n";
        }
        return text + footer;
    };
    // From level 1 on, the local services appear as letters in the header, here l and 2 for
    // NETWORK_LIMITED and P2P_V2. Level 0 spells them out after the counts instead.
    const std::string services = " - services l2\n\n";

    EXPECT_EQ(NetinfoDashboard({}, batch),
              header + "\n\n" + counts + "\n\nLocal services: network limited, p2p v2" + no_local_addresses);
    EXPECT_EQ(NetinfoDashboard({"1"}, batch), header + services + listing(false, false, 0) + counts + no_local_addresses);
    EXPECT_EQ(NetinfoDashboard({"2"}, batch), header + services + listing(true, false, 0) + counts + no_local_addresses);
    EXPECT_EQ(NetinfoDashboard({"3"}, batch), header + services + listing(false, true, 0) + counts + no_local_addresses);
    EXPECT_EQ(NetinfoDashboard({"4"}, batch), header + services + listing(true, true, 0) + counts + no_local_addresses);
    // outonly: the inbound peer is counted but not listed.
    EXPECT_EQ(NetinfoDashboard({"4", "o"}, batch), header + services + listing(true, true, 1) + counts + no_local_addresses);
}

TEST(CliNetinfo, GoldenDashboardEdges)
{
    SelectBaseParams(ChainType::REGTEST);
    ForcedSettings settings;
    // Differs on purpose from the REGTEST base parameters above: the expected header says testnet,
    // so the chain name shown follows the -chain setting.
    settings.Force("-chain", "test");
    const std::string header = "Tarnwick client " + FullVersionString() + " testnet - server 70016/Tarnwick:29.6.1/";

    // No peers: zeros everywhere and no manual column; local addresses aligned on the longest.
    const UniValue local = NetinfoNetworkInfo(
        {{"localservicesnames", "[]"},
         {"localaddresses", R"([{"address":"1.2.3.4","port":8333,"score":1},{"address":"abcdef.onion","port":18333,"score":123456}])"}});
    const std::string empty_counts =
        "         ipv4    ipv6   total   block\n"
        "in          0       0       0\n"
        "out         0       0       0       0\n"
        "total       0       0       0";
    // The shorter address is padded to the 12 characters of the longer one, and the scores are
    // aligned to the right. Unlike the "n/a" text, this list ends without a newline.
    const std::string local_addresses =
        "\n\nLocal addresses\n"
        "1.2.3.4          port   8333    score      1\n"
        "abcdef.onion     port  18333    score 123456";
    // With no peers to list, even at level 1, the listing's heading and unit line are left out and
    // the counts follow the header directly.
    EXPECT_EQ(NetinfoDashboard({"1"}, NetinfoBatch({}, local)),
              header + " - services \n\n" + empty_counts + local_addresses);
    EXPECT_EQ(NetinfoDashboard({}, NetinfoBatch({}, local)),
              header + "\n\n" + empty_counts + "\n\nLocal services: " + local_addresses);

    // outonly with inbound peers only: no listing at all, the peers still counted; an internal peer
    // gets an "int" column.
    const std::vector<UniValue> inbound{
        NetinfoPeer({{"inbound", "true"}, {"connection_type", R"("inbound")"}}),
        NetinfoPeer({{"inbound", "true"}, {"network", R"("internal")"}, {"connection_type", R"("inbound")"}})};
    // The counts are taken before outonly filters anything: both inbound peers appear in the table
    // although neither has a row.
    EXPECT_EQ(NetinfoDashboard({"4", "outonly"}, NetinfoBatch(inbound, NetinfoNetworkInfo())),
              header + " - services l2\n\n"
                       "         ipv4    ipv6     int   total   block\n"
                       "in          1       0       1       2\n"
                       "out         0       0       0       0       0\n"
                       "total       1       0       1       2\n"
                       "\n"
                       "Local addresses: n/a\n");

    // A mapped AS adds the asmap column; a CPU load rounding to 0 and a ping below half a
    // millisecond; a missing transport reads as v1.
    const std::vector<UniValue> mapped{
        NetinfoPeer({{"id", "4"}, {"mapped_as", "64512"}, {"cpu_load", "0.4"}, {"addr_processed", "7"}}),
        NetinfoPeer({{"id", "5"}, {"minping", "0.0004"}, {"transport_protocol_type", "null"}})};
    // Peer 5 comes first because its minimum ping of 0.0004 s is below the 0.001 s of peer 4; it
    // shows as 0 after rounding to milliseconds. A CPU load of 0.4 also rounds to 0, but its cell
    // stays blank. A peer without a mapped AS leaves a blank in the asmap column, and the address
    // column shrinks to the 12 characters present.
    EXPECT_EQ(NetinfoDashboard({"4"}, NetinfoBatch(mapped, NetinfoNetworkInfo())),
              header + " - services l2\n\n"
                       "<->   type   net   serv  v  mping   ping send recv  txn  blk  hb addrp addrl cpu  age  asmap id address      version\n"
                       "out   full  ipv4     nw  1      0      1                                                      5 1.2.3.4:8333 70016/x:1/\n"
                       "out   full  ipv4     nw  1      1      1                             7                 64512  4 1.2.3.4:8333 70016/x:1/\n"
                       "                               ms     ms  sec  sec  min  min                   \u2030  min\n"
                       "\n"
                       "         ipv4    ipv6   total   block\n"
                       "in          0       0       0\n"
                       "out         2       0       2       0\n"
                       "total       2       0       2\n"
                       "\n"
                       "Local addresses: n/a\n");
}

TEST(CliNetinfo, PingTexts)
{
    SelectBaseParams(ChainType::REGTEST);
    ForcedSettings settings;
    settings.Force("-chain", "regtest");
    // mping and ping columns of one peer, and the v column, as the row shows them.
    struct Case {
        // JSON text in seconds, as the peer builder takes it; null removes the member.
        std::string minping;
        std::string pingtime;
        std::string transport;
        std::string expected; //!< the row from the v column to the ping column
    };
    // Pings are rounded to whole milliseconds: 0.0025 s is 2.5 ms and shows 3, and 12.3456 s shows
    // 12346. 999.9994 s still fits as 999999, while 1000 s turns into a dash. A missing or
    // negative minimum ping is blank, but a ping of 0 prints 0. The version column takes "v" and
    // one digit, so "v10" and "x1" leave it blank.
    const std::vector<Case> cases{
        {"0.0123", "0", R"("v2")", " 2     12      0"},
        {"999.9994", "1000", R"("v3")", " 3 999999      -"},
        {"null", "1e-4", R"("detecting")", "               0"},
        {"0.0025", "12.3456", R"("v10")", "        3  12346"},
        {"-1", "0.0016", R"("x1")", "               2"},
    };
    for (const Case& c : cases) {
        const UniValue batch = NetinfoBatch(
            {NetinfoPeer({{"minping", c.minping}, {"pingtime", c.pingtime}, {"transport_protocol_type", c.transport}})},
            NetinfoNetworkInfo());
        const std::string text = NetinfoDashboard({"1"}, batch);
        // Finds the row by its leading columns, which come from the defaults of NetinfoPeer; a
        // change to the default type, network or services breaks this search.
        const size_t row = text.find("\nout   full  ipv4     nw ");
        ASSERT_NE(row, std::string::npos) << text;
        // The search text is 25 characters long, a newline and 24 columns, so the comparison
        // starts at the version column. Each expected text spans 16 characters: 2 for the version
        // and 7 for each ping.
        EXPECT_EQ(text.substr(row + 25, c.expected.size()), c.expected) << c.minping << " " << c.pingtime;
    }
}

TEST(CliNetinfo, ReplyFailures)
{
    SelectBaseParams(ChainType::REGTEST);
    ForcedSettings settings;
    settings.Force("-chain", "regtest");
    // Both calls fail here, and the expected result is the error of the peers call, so that one
    // takes precedence.
    const UniValue peers_error = NetinfoJson(
        R"([{"result":null,"error":{"code":-1,"message":"p"},"id":0},{"result":null,"error":{"code":-2,"message":"n"},"id":1}])");
    // Here the peers succeed and the network info fails, which must still end in an error and not
    // in a partial dashboard.
    const UniValue net_error = NetinfoJson(
        R"([{"result":[],"error":null,"id":0},{"result":null,"error":{"code":-2,"message":"n"},"id":1}])");
    struct Case {
        UniValue batch;
        std::string expected;
    };
    // The version limit is inclusive: 209899 is refused and 209900 passes. An empty array
    // complains about a missing number, not about the peers, because the server version is read
    // first. The id 4294967296 is 2^32, one more than 32 bits can hold. An empty expected text
    // stands for success.
    const std::vector<Case> cases{
        {peers_error, R"(error {"code":-1,"message":"p"})"},
        {net_error, R"(error {"code":-2,"message":"n"})"},
        {NetinfoBatch({}, NetinfoNetworkInfo({{"version", "209899"}})),
         "!-netinfo requires tarnwickd server to be running v0.21.0 and up"},
        {NetinfoBatch({}, NetinfoNetworkInfo({{"version", "209900"}})), ""},
        // Fewer members than sent: the missing one reads as null.
        {NetinfoJson(R"([{"result":[],"error":null,"id":0}])"),
         "!JSON value of type null is not of expected type number"},
        {NetinfoJson(R"([])"), "!JSON value of type null is not of expected type number"},
        {NetinfoJson(R"({"result":[]})"), "!Batch must be an array"},
        {NetinfoBatch({NetinfoPeer({{"inbound", "null"}})}, NetinfoNetworkInfo()),
         "!JSON value of type null is not of expected type bool"},
        {NetinfoBatch({NetinfoPeer({{"id", "4294967296"}})}, NetinfoNetworkInfo()), "!JSON integer out of range"},
    };
    for (const Case& c : cases) {
        const std::string got = NetinfoDashboard({"1"}, c.batch);
        // For success it is enough that the dashboard starts with its header; the full text is
        // covered by the golden tests.
        if (c.expected.empty()) {
            EXPECT_EQ(got.rfind("Tarnwick client ", 0), 0U) << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.batch.write();
        }
    }
}

TEST(CliNetinfo, CountersDoNotWrap)
{
    SelectBaseParams(ChainType::REGTEST);
    ForcedSettings settings;
    settings.Force("-chain", "regtest");
    // More block-relay and manual peers than 8 bits could count.
    // Level 0 reads only these members of a peer.
    const UniValue block_relay = NetinfoJson(R"({"network":"ipv4","inbound":false,"connection_type":"block-relay-only"})");
    const UniValue manual = NetinfoJson(R"({"network":"ipv4","inbound":false,"connection_type":"manual"})");
    std::vector<UniValue> peers(300, block_relay);
    peers.insert(peers.end(), 260, manual);
    const std::string text = NetinfoDashboard({}, NetinfoBatch(peers, NetinfoNetworkInfo()));
    // An 8-bit counter would wrap 300 to 44, 260 to 4 and the total of 560 to 48. The newlines in
    // the search text tie the match to the whole row.
    EXPECT_NE(text.find("\nout       560       0     560     300     260\n"), std::string::npos) << text;
}

TEST(CliNetinfo, DriverAnswersHelpWithoutConnecting)
{
    SelectBaseParams(ChainType::REGTEST);
    // A listener that records whether anyone connected.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Zeroing the structure leaves the port at 0, which makes the system pick a free one, so
    // parallel test runs do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    // Reads back the port that was picked; the loop below hands it to the client as -rpcport.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // Without this, the accept in the loop would wait forever in the expected case where nobody
    // connects. The kernel queues connections on a listening socket by itself, so an attempt would
    // still be found afterwards.
    fcntl(fd, F_SETFL, O_NONBLOCK);

    std::ifstream file{std::string{TW_TEST_DATA_DIR} + "/cli_netinfo_help.txt"};
    std::stringstream golden;
    golden << file.rdbuf();

    struct Case {
        std::vector<std::pair<std::string, std::string>> options;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // Help wins over further arguments and goes to standard output with status 0. Argument errors
    // go to standard error with the prefix "error: " and status 1, leaving standard output empty.
    const std::vector<Case> cases{
        {{{"-netinfo", "1"}}, {"help"}, 0, golden.str(), ""},
        {{{"-netinfo", "1"}}, {"h", "x"}, 0, golden.str(), ""},
        {{{"-netinfo", "1"}}, {"2x"}, 1, "",
         "error: invalid -netinfo level argument: 2x\nFor more information, run: tarnwick-cli -netinfo help\n"},
        {{{"-addrinfo", "1"}}, {"x"}, 1, "", "error: -addrinfo takes no arguments\n"},
    };
    for (const Case& c : cases) {
        // Built inside the loop so that each case starts from its own set of forced options. The
        // address and port point at the listener above, where a request would be noticed.
        ForcedSettings settings;
        settings.Force("-rpcconnect", "127.0.0.1");
        settings.Force("-rpcport", std::to_string(ntohs(addr.sin_port)));
        settings.Force("-rpcuser", "u");
        settings.Force("-rpcpassword", "p");
        for (const auto& [name, value] : c.options) settings.Force(name, value);
        // Mirrors a real command line: program name, the option that selects the handler, then the
        // plain arguments.
        std::vector<std::string> words{"tarnwick-cli", c.options.front().first};
        for (const std::string& a : c.args) words.push_back(a);
        std::vector<char*> argv;
        // The pointers refer to the buffers of the strings in words, so words must be complete
        // before this loop and stay unchanged until the call returns. The null entry that follows
        // ends the array and is not part of the count passed on.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = CommandLineRPC(static_cast<int>(words.size()), argv.data());
        // Pushes buffered output into the capture before it is closed; text still in the stream
        // would otherwise be missing from the comparison.
        std::cout.flush();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << words.back();
        EXPECT_EQ(out, c.out) << words.back();
        EXPECT_EQ(err, c.err) << words.back();
        // Nothing was sent.
        EXPECT_LT(accept(fd, nullptr, nullptr), 0);
        // Tells an empty connection queue apart from other accept failures, which would also
        // return a negative value and prove nothing.
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    }
    close(fd);
}
