// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <cli_convert.h>

#include <common/args.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

/**
 * The conversion rows that disagree with the commands of an argument map (rows [method, position,
 * name, also-string]): for each row whose method the map knows, the name must be an argument name
 * (or an alternative name) at that position, or an option of the options object there.
 */
std::vector<std::string> CliConvDisagreements(const UniValue& arg_map)
{
    // The map is read into two sets because a failed lookup has two meanings. A method missing
    // from this set means the row can't be judged, while a known method with no matching triple is
    // a real disagreement.
    std::set<std::string> methods;
    std::set<std::tuple<std::string, int, std::string>> known;
    for (const UniValue& row : arg_map.get_values()) {
        methods.insert(row[0].get_str());
        // Only the first three columns matter here. The also-string column is left out, so this
        // check says nothing about whether a row's text fallback suits the argument.
        known.emplace(row[0].get_str(), row[1].getInt<int>(), row[2].get_str());
    }
    std::vector<std::string> out;
    for (const RpcConvertRow& row : RpcConvertRows()) {
        if (!methods.contains(row.method)) continue;
        // The triple has to match as a whole, so a right name at the wrong position counts as a
        // disagreement. With "keys" known at position 2, a row that says position 1 is reported.
        if (!known.contains({row.method, row.index, row.name})) {
            // Entries come out in the order of RpcConvertRows(), so an expected list has to follow
            // table order too.
            out.push_back(std::string{row.method} + " " + std::to_string(row.index) + " " + row.name);
        }
    }
    return out;
}

JSONRPCRequest CliConvArgMapRequest()
{
    // A default UniValue is null, so params is set to an empty array to give dumpArgMap a request
    // with an argument list of length zero.
    JSONRPCRequest req;
    req.params = UniValue{UniValue::VARR};
    return req;
}

RPCHelpMan CliConvBlockStatsMan()
{
    // The name has to be spelled as in the conversion table, since CliConvDisagreements skips the
    // rows of a method it can't find. Both arguments sit where the table puts them, which makes
    // this the agreeing example.
    return RPCHelpMan{"getblockstats", "Test description.",
                      {
                          {"hash_or_height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "block"},
                          {"stats", RPCArg::Type::ARR, RPCArg::DefaultText{"all values"}, "values", {{"stat", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "one"}}},
                      },
                      {RPCResult{RPCResult::Type::ANY_TYPE, "", ""}}, "",
                      [](const RPCHelpMan&, const JSONRPCRequest&) { return UniValue{}; }};
}

// Named-parameter options beside the object they belong to; "sort" is missing on purpose, and
// "keys" sits at a position the table does not give it.
RPCHelpMan CliConvMultisigMan()
{
    // The extra "other" argument pushes "keys" from position 1 to 2 and "options" from 2 to 3, so
    // the table's rows for both miss. "nrequired" stays at position 0 and is not reported.
    return RPCHelpMan{"createmultisig", "Test description.",
                      {
                          {"nrequired", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "n"},
                          {"other", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "x"},
                          {"keys", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "keys", {{"key", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "k"}}},
                          {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "o", {{"address_type", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "t"}}},
                      },
                      {RPCResult{RPCResult::Type::ANY_TYPE, "", ""}}, "",
                      [](const RPCHelpMan&, const JSONRPCRequest&) { return UniValue{}; }};
}

} // namespace

// Compares the table with a listing kept as test data, in order as well as content, because the
// lookups let the first row with a given key win and a reordering could change a result.
TEST(CliConvertTable, RowsAsListed)
{
    const auto rows = RpcConvertRows();
    std::ifstream file{std::string{TW_TEST_DATA_DIR} + "/cli_convert_rows.txt"};
    ASSERT_TRUE(file.is_open());
    std::string line;
    size_t i = 0;
    while (std::getline(file, line)) {
        // Skipped lines do not advance i, so the row number in a failure message counts data rows
        // and not lines of the file.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields{line};
        std::string method, name;
        int index{-1}, fallback{-1};
        fields >> method >> index >> name >> fallback;
        // This must be an ASSERT and come before the indexing below: if the file lists more rows
        // than the table has, rows[i] would read past the end.
        ASSERT_LT(i, rows.size()) << line;
        EXPECT_EQ(rows[i].method, method) << "row " << i + 1;
        EXPECT_EQ(rows[i].index, index) << "row " << i + 1;
        EXPECT_EQ(rows[i].name, name) << "row " << i + 1;
        EXPECT_EQ(rows[i].textFallback, fallback == 1) << "row " << i + 1;
        ++i;
    }
    // The loop only notices a file that is too long. This catches one that is too short and leaves
    // table rows unchecked.
    EXPECT_EQ(i, rows.size());
    // The fixed number also catches a row dropped from the table and the file together, which the
    // comparison above would accept.
    EXPECT_EQ(rows.size(), 332u);

    std::set<std::string> methods;
    std::vector<std::string> fallbacks;
    for (const RpcConvertRow& row : rows) {
        methods.insert(row.method);
        if (row.textFallback) fallbacks.push_back(std::string{row.method} + " " + row.name);
    }
    EXPECT_EQ(methods.size(), 113u);
    // Rows with the text fallback are spelled out because they accept input that isn't JSON as a
    // string instead of failing. Adding one means extending this list, in table order.
    EXPECT_EQ(fallbacks, (std::vector<std::string>{"descriptorprocesspsvt options", "gettxoutsetinfo hash_or_height",
                                                   "dumptxoutset rollback", "getblockstats hash_or_height"}));
}

TEST(CliConvertTable, LookupsFirstRowWinsCaseSensitive)
{
    // A lookup has three outcomes: nullopt means no row, so the argument stays a string; false
    // means it must parse as JSON; true means it is tried as JSON and kept as a string if that
    // fails.
    const RpcConvertTable& table = GetRpcConvertTable();
    // Position 2 of dumptxoutset takes the flag of its first row ("format"), the name "rollback" its own.
    EXPECT_EQ(table.ByIndex("dumptxoutset", 2), std::optional<bool>{false});
    EXPECT_EQ(table.ByName("dumptxoutset", "rollback"), std::optional<bool>{true});
    EXPECT_EQ(table.ByName("dumptxoutset", "format"), std::optional<bool>{false});
    EXPECT_EQ(table.ByIndex("getblockstats", 0), std::optional<bool>{true});
    EXPECT_EQ(table.ByIndex("send", 4), std::optional<bool>{false});
    EXPECT_EQ(table.ByName("send", "psvt"), std::optional<bool>{false});
    EXPECT_EQ(table.ByName("getblockfrompeer", "nodeid"), std::optional<bool>{false});
    EXPECT_EQ(table.ByIndex("getblockcount", 0), std::nullopt);
    EXPECT_EQ(table.ByIndex("sendtoaddress", 0), std::nullopt);
    EXPECT_EQ(table.ByIndex("sendtoaddress", 11), std::nullopt);
    EXPECT_EQ(table.ByName("listunspent", "minimumAmount"), std::optional<bool>{false});
    EXPECT_EQ(table.ByName("listunspent", "minimumamount"), std::nullopt);
    EXPECT_EQ(table.ByName("fundrawtransaction", "feeRate"), std::optional<bool>{false});
    EXPECT_EQ(table.ByName("fundrawtransaction", "feerate"), std::nullopt);
    EXPECT_EQ(table.ByName("GetBlockStats", "hash_or_height"), std::nullopt);

    // A table of its own keeps the first of two rows sharing a key, in either map.
    const RpcConvertRow rows[] = {{"m", 0, "a", true}, {"m", 0, "b"}, {"m", 1, "a"}};
    const RpcConvertTable own{rows};
    EXPECT_EQ(own.ByIndex("m", 0), std::optional<bool>{true});
    EXPECT_EQ(own.ByName("m", "a"), std::optional<bool>{true});
    // The second row loses position 0 to the first but keeps its own name entry, because the two
    // maps drop duplicates independently. Its flag is false since the fourth field was left out.
    EXPECT_EQ(own.ByName("m", "b"), std::optional<bool>{false});
}

TEST(CliConvertParams, Table)
{
    // Sixty-four letters are not valid JSON, so this value takes the text fallback of
    // hash_or_height, while "1000" in the same position becomes a number.
    const std::string hash(64, 'a');
    struct Case {
        std::string method;
        // Selects ConvertNamedParams when true and ConvertPositionalParams when false.
        bool named;
        std::vector<std::string> args;
        std::string expected; //!< compact JSON, or the error text after "!"
    };
    // In the named form a token is split at its first "=", so "label=a=b" gives the value "a=b"
    // and "=v" an empty key. Tokens without "=" are gathered in order into an "args" array written
    // after the named keys. A repeated name keeps its first place but takes the last value:
    // minconf=1 and then minconf=2 yields 2, ahead of include_watchonly. An explicit "args=5" is
    // not merged with the gathered array, so both keys appear.
    const std::vector<Case> cases{
        // Listed positions are JSON; the rest stay strings however they look.
        {"sendtoaddress", false, {"tw1qaddr", "0.1"}, R"(["tw1qaddr",0.1])"},
        {"sendtoaddress", false, {"123", "1e-8"}, R"(["123",1e-8])"},
        {"getblockstats", false, {hash}, "[\"" + hash + "\"]"},
        {"getblockstats", false, {"1000", R"(["height"])"}, R"([1000,["height"]])"},
        {"gettxoutsetinfo", false, {"muhash", "not-json"}, R"(["muhash","not-json"])"},
        {"gettxout", false, {"txid", "nonsense"}, "!Error parsing JSON: nonsense"},
        {"gettxout", false, {"txid", ""}, "!Error parsing JSON: "},
        {"importprivkey", false, {"key", "true", "true"}, R"(["key","true",true])"},
        {"setlabel", false, {"addr", "true"}, R"(["addr","true"])"},
        {"getblockcount", false, {"1", "true", "{}"}, R"(["1","true","{}"])"},
        {"getbalance", false, {"minconf=1"}, R"(["minconf=1"])"},
        {"getblockcount", false, {}, "[]"},
        {"echojson", false, {"null", "\"s\"", "-5", "{\"a\":[1]}"}, R"([null,"s",-5,{"a":[1]}])"},
        // Position 2 of dumptxoutset has no fallback (its first row), the name "rollback" has one.
        {"dumptxoutset", false, {"utxo.dat", "[]", "abc"}, "!Error parsing JSON: abc"},
        {"dumptxoutset", true, {"path=utxo.dat", "rollback=abc"}, R"({"path":"utxo.dat","rollback":"abc"})"},
        {"dumptxoutset", true, {"rollback=850000"}, R"({"rollback":850000})"},
        {"dumptxoutset", true, {"format=abc"}, "!Error parsing JSON: abc"},
        // The third position of descriptorprocesspsvt is an options object or a bare sighash name; its
        // flags stay JSON in both places.
        {"descriptorprocesspsvt", false, {"p", "[]", "ALL|UNIFIED", "true", "false"}, R"(["p",[],"ALL|UNIFIED",true,false])"},
        {"descriptorprocesspsvt", false, {"p", "[]", R"({"finalize":false})"}, R"(["p",[],{"finalize":false}])"},
        {"descriptorprocesspsvt", false, {"p", "[]", "ALL", "yes"}, "!Error parsing JSON: yes"},
        {"descriptorprocesspsvt", true, {"psvt=p", "sighashtype=SINGLE", "finalize=false"},
         R"({"psvt":"p","sighashtype":"SINGLE","finalize":false})"},
        {"descriptorprocesspsvt", true, {"options=NONE|UNIFIED"}, R"({"options":"NONE|UNIFIED"})"},
        // Named form.
        {"getbalance", true, {"minconf=1", "x"}, R"({"minconf":1,"args":["x"]})"},
        {"getbalance", true, {"*", "minconf=1", "6"}, R"({"minconf":1,"args":["*",6]})"},
        {"getbalance", true, {}, "{}"},
        {"setlabel", true, {"label=true"}, R"({"label":"true"})"},
        {"setlabel", true, {"=v"}, R"({"":"v"})"},
        {"setlabel", true, {"label=a=b"}, R"({"label":"a=b"})"},
        {"setlabel", true, {""}, R"({"args":[""]})"},
        {"getbalance", true, {"minconf=1", "include_watchonly=true", "minconf=2"},
         R"({"minconf":2,"include_watchonly":true})"},
        {"getbalance", true, {"args=5", "x"}, R"({"args":"5","args":["x"]})"},
        {"listunspent", true, {"minimumAmount=5", "minimumamount=5"}, R"({"minimumAmount":5,"minimumamount":"5"})"},
        {"gettxout", true, {"n=nonsense"}, "!Error parsing JSON: nonsense"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + (c.named ? " -named" : "") + " case " + c.expected);
        try {
            const UniValue params = c.named ? ConvertNamedParams(c.method, c.args) : ConvertPositionalParams(c.method, c.args);
            // The written text is compared, so key order and the spelling of numbers count: 1e-8
            // has to come back as 1e-8. A case that expects an error but doesn't throw fails here,
            // since no JSON text starts with "!".
            EXPECT_EQ(params.write(), c.expected);
        } catch (const std::runtime_error& e) {
            // Catching inside the loop lets the remaining cases run after an error. If a case that
            // expects JSON throws, the "!" prefix makes this comparison fail.
            EXPECT_EQ(std::string{"!"} + e.what(), c.expected);
        }
    }
}

TEST(CliConvertParams, ParseJsonOrString)
{
    // Numbers keep the text they were given, trailing zero included, so an amount is not
    // reformatted on its way through.
    EXPECT_EQ(ParseJsonOrString("1.50", false).write(), "1.50");
    EXPECT_EQ(ParseJsonOrString("\"q\"", false).write(), "\"q\"");
    EXPECT_EQ(ParseJsonOrString("false", false).write(), "false");
    EXPECT_EQ(ParseJsonOrString("[1, {}]", false).write(), "[1,{}]");
    EXPECT_EQ(ParseJsonOrString("00ab", true).write(), "\"00ab\"");
    // One valid value followed by more text is not a JSON document. With the fallback the whole
    // input becomes a string; without it, the same input throws.
    EXPECT_EQ(ParseJsonOrString("1 2", true).write(), "\"1 2\"");
    EXPECT_THROW(ParseJsonOrString("1 2", false), std::runtime_error);
    EXPECT_EQ(GetRpcConvertTable().ArgToJson("7", "getblockhash", 0).write(), "7");
    // Position 0 has a row, so "7" became a number above. Position 1 has none, so the same text
    // stays a quoted string.
    EXPECT_EQ(GetRpcConvertTable().ArgToJson("7", "getblockhash", 1).write(), "\"7\"");
}

TEST(CliConvertAgreement, CheckerFindsDisagreements)
{
    // The table below is handed pointers to these two commands, so they are declared first and
    // outlive it.
    const CRPCCommand blockstats{"test", &CliConvBlockStatsMan};
    const CRPCCommand multisig{"test", &CliConvMultisigMan};
    // A local table keeps the altered createmultisig out of g_rpc_command_table, where
    // RegisteredCommandsAgree would report it.
    RPCCommandTable table;
    table.appendCommand(blockstats.name, &blockstats);
    table.appendCommand(multisig.name, &multisig);
    const UniValue arg_map = table.dumpArgMap(CliConvArgMapRequest());
    // Rows of methods the map lacks are not judged; getblockstats agrees; createmultisig's "keys"
    // sits elsewhere and "sort" is no option there.
    EXPECT_EQ(CliConvDisagreements(arg_map),
              (std::vector<std::string>{"createmultisig 1 keys", "createmultisig 2 options", "createmultisig 2 sort"}));
}

TEST(CliConvertAgreement, RegisteredCommandsAgree)
{
    // Every command this build registers with the server's table.
    const UniValue arg_map = g_rpc_command_table.dumpArgMap(CliConvArgMapRequest());
    // The check runs one way, from rows to arguments: an argument that no row mentions is not
    // reported and is sent as a string. Comparing with an empty list makes a failure print the
    // offending rows.
    EXPECT_EQ(CliConvDisagreements(arg_map), std::vector<std::string>{});
}
