// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/server.h>

#include <clientversion.h>
#include <common/args.h>
#include <common/settings.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <test/util/check_failure.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

UniValue SrvJson(const std::string& text)
{
    UniValue v;
    if (!v.read(text)) throw std::runtime_error("bad JSON in test: " + text);
    return v;
}

/** Runs f and returns the thrown JSON-RPC error object (null when none). */
template <typename F>
UniValue SrvRpcError(F&& f)
{
    // Only a thrown UniValue is caught. A help text or another std::exception passes on to the
    // caller, and a null result means that f returned normally.
    try {
        f();
    } catch (const UniValue& e) {
        return e;
    }
    return UniValue{};
}

void SrvEndWarmup()
{
    // Warm-up can be ended only once in a process, and a second SetRPCWarmupFinished aborts. The
    // check lets a test call this helper whichever test ran first.
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
}

// Forces -rpcdoccheck for a scope. The destructor erases the forced value rather than putting an
// earlier one back, so two of these must not overlap: the end of the inner one would also drop the
// setting of the outer one.
struct SrvDocCheck {
    explicit SrvDocCheck(bool on) { g_args_manager.ForceSetting("-rpcdoccheck", on); }
    ~SrvDocCheck()
    {
        g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.erase("rpcdoccheck"); });
    }
};

JSONRPCRequest SrvRequest(const std::string& method, const std::string& params)
{
    JSONRPCRequest r;
    r.strMethod = method;
    r.params = SrvJson(params);
    return r;
}

// First in the file, so that warm-up ends during its concurrent calls also when all tests share a process.
TEST(RpcServerThreads, ActiveEntriesAndConcurrentCalls)
{
    // Handshake with the slow command: it sets entered once it runs and then waits for release, so
    // the main thread can read the active list while the call is surely in progress.
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    RPCCommandTable table;
    const CRPCCommand slow{"test", "slow", [&](const JSONRPCRequest& req, UniValue&, bool) -> bool {
                               entered = true;
                               while (!release) std::this_thread::yield();
                               if (req.params[0].isTrue()) throw std::runtime_error("thrown");
                               return true;
                           }, {}, 12};
    const CRPCCommand quick{"test", "quick", [](const JSONRPCRequest&, UniValue& r, bool) { r = UniValue{1}; return true; }, {}, 13};
    table.appendCommand("slow", &slow);
    table.appendCommand("quick", &quick);
    // Read before the threads start. Where another test has already ended warm-up in this process,
    // ending it again would abort.
    const bool was_warm{IsRPCInWarmup(nullptr)};

    // Workers call while warm-up ends and the active list is read.
    std::atomic<int> answered{0};
    std::vector<std::thread> workers;
    for (int t{0}; t < 4; ++t) {
        workers.emplace_back([&] {
            // At least 500 calls, and on until warm-up has ended for this worker too.
            bool mine{false};
            for (int i{0}; i < 500 || !mine; ++i) {
                try {
                    table.execute(SrvRequest("quick", "[]"));
                    ++answered;
                    mine = true;
                } catch (const UniValue& e) {
                    // While warm-up lasts, the refusal is the only error allowed. Such a call
                    // leaves mine unset, so a worker that uses up its 500 calls during warm-up
                    // keeps trying.
                    EXPECT_EQ(e["code"].getInt<int>(), RPC_IN_WARMUP);
                }
            }
        });
    }
    std::thread reader{[] { for (int i{0}; i < 500; ++i) ListActiveRPCCommands(); }};
    // Comes after the workers are started, so that the change can fall between their calls. If
    // warm-up stayed on, no worker would get an answer and join would wait forever.
    if (was_warm) SetRPCWarmupFinished();
    for (std::thread& w : workers) w.join();
    reader.join();
    // A worker leaves its loop only after an answer, which makes 4 the lowest sure total; the rest
    // depends on timing.
    EXPECT_GE(answered.load(), 4);
    EXPECT_TRUE(ListActiveRPCCommands().empty());

    for (const bool throws : {false, true}) {
        // Both flags must be down before the next thread starts. A leftover entered would let the
        // list be read too early, and a leftover release would let the command finish before it is
        // read.
        entered = false;
        release = false;
        std::thread runner{[&] {
            // The wrapper takes the error of the throwing round; an exception that left the
            // thread's function would terminate the program.
            SrvRpcError([&] { table.execute(SrvRequest("slow", throws ? "[true]" : "[false]")); });
        }};
        while (!entered) std::this_thread::yield();
        const auto active{ListActiveRPCCommands()};
        release = true;
        runner.join();
        EXPECT_EQ(active.size(), 1u);
        if (!active.empty()) {
            EXPECT_EQ(active[0].method, "slow");
        }
        EXPECT_TRUE(ListActiveRPCCommands().empty()) << (throws ? "after a throw" : "after a return");
    }
}

// Two required arguments (a string, a number or bool by name), an optional number, an amount.
RPCHelpMan SrvCheckedMan()
{
    // The declared result is an object with a number a and an optional string o. The handler keeps
    // to that except when the first argument is "extra": it then adds an undeclared key x, which
    // gives the doc check something to find.
    return RPCHelpMan{"checked", "First line.\nSecond line.",
                      {
                          {"s", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "text"},
                          {"n|b", {RPCArg::Type::NUM, RPCArg::Type::BOOL}, RPCArg::Presence::REQUIRED, "n or b"},
                          {"opt", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, "optional"},
                          {"amt", RPCArg::Type::AMOUNT, RPCArg::Presence::MAY_OMIT, "amount"},
                      },
                      {RPCResult{RPCResult::Type::OBJ, "", "", {{RPCResult::Type::NUM, "a", "a"},
                                                               {RPCResult::Type::STR, "o", true, "o"}}}},
                      "",
                      [](const RPCHelpMan&, const JSONRPCRequest& req) { return req.params[0].isStr() && req.params[0].get_str() == "extra" ? SrvJson(R"({"a":1,"x":2})") : SrvJson(R"({"a":1})"); }};
}

std::string SrvRuntimeText(const RPCHelpMan& man, const JSONRPCRequest& req)
{
    // Help texts and internal bug messages arrive as std::runtime_error. JSON-RPC errors are
    // thrown as UniValue and pass through, and an empty text means that the call returned.
    try {
        man.HandleRequest(req);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(RpcServerHandleRequest, ModesCountsAndTypes)
{
    const RPCHelpMan man{SrvCheckedMan()};
    JSONRPCRequest req{SrvRequest("checked", R"(["x", 1])")};
    req.mode = JSONRPCRequest::ARG_MAP;
    EXPECT_EQ(man.HandleRequest(req).write(), man.ArgMapRows().write());

    req.mode = JSONRPCRequest::HELP;
    EXPECT_EQ(SrvRuntimeText(man, req), man.ToString());
    // A wrong count answers with help, never with a type error.
    EXPECT_EQ(SrvRuntimeText(man, SrvRequest("checked", R"([7])")), man.ToString());
    EXPECT_EQ(SrvRuntimeText(man, SrvRequest("checked", R"([1, "a", 2, 3, 4])")), man.ToString());

    struct Case {
        const char* params;
        const char* error; // "" when accepted
    };
    // Null stands for an omitted argument, so it passes for opt but not for the required s. The
    // amount may be a number or a string. Wrong positions are gathered in one message, as in the
    // last case with 1 and 3, and for n|b only the first declared type, number, is named.
    const Case cases[]{
        {R"(["x", 1])", ""},
        {R"(["x", true, null, "1.5"])", ""},
        {R"(["x", 1, null, 2])", ""},
        {R"([null, 1])", "Wrong type passed:\n{\n    \"Position 1 (s)\": \"JSON value of type null is not of expected type string\"\n}"},
        {R"(["x", "1"])", "Wrong type passed:\n{\n    \"Position 2 (n|b)\": \"JSON value of type string is not of expected type number\"\n}"},
        {R"([1, 1, "2"])", "Wrong type passed:\n{\n    \"Position 1 (s)\": \"JSON value of type number is not of expected type string\",\n    \"Position 3 (opt)\": \"JSON value of type string is not of expected type number\"\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const UniValue err{SrvRpcError([&] { man.HandleRequest(SrvRequest("checked", c.params)); })};
        if (std::string{c.error}.empty()) {
            EXPECT_TRUE(err.isNull()) << err.write();
        } else {
            EXPECT_EQ(err["code"].getInt<int>(), RPC_TYPE_ERROR);
            EXPECT_EQ(err["message"].get_str(), c.error);
        }
    }
}

TEST(RpcServerHandleRequest, FormatMethodSelectsHelpFormat)
{
    const RPCHelpMan man{SrvCheckedMan()};
    // The method name format changes what HELP mode does: the second parameter then selects which
    // help text is given.
    JSONRPCRequest req{SrvRequest("format", R"(["checked", "args_cli"])")};
    req.mode = JSONRPCRequest::HELP;
    EXPECT_EQ(SrvRuntimeText(man, req), man.ArgsCliText());
    req.params = SrvJson(R"(["checked", "default"])");
    EXPECT_EQ(SrvRuntimeText(man, req), man.ToString());
    req.params = SrvJson(R"(["checked", "fancy"])");
    EXPECT_EQ(SrvRuntimeText(man, req), "unrecogonized help format");
    // Without a second parameter there is null where a string is read, so the JSON library's type
    // error comes out instead of a default format.
    req.params = SrvJson(R"(["checked"])");
    EXPECT_THROW(man.HandleRequest(req), UniValue::type_error);
}

TEST(RpcServerHandleRequest, ResultCheckedOnlyWithDocCheck)
{
    const RPCHelpMan man{SrvCheckedMan()};
    const JSONRPCRequest extra{SrvRequest("checked", R"(["extra", 1])")};
    {
        // The inner scope ends this setting before the next one is made; its destructor would
        // otherwise erase the forced value that the checks below need.
        SrvDocCheck off{false};
        EXPECT_EQ(man.HandleRequest(extra).write(), R"({"a":1,"x":2})");
    }
    SrvDocCheck on{true};
    EXPECT_EQ(man.HandleRequest(SrvRequest("checked", R"(["fine", 1])")).write(), R"({"a":1})");
    const std::string tail{"\nTarnwick " + FormatFullVersion() + "\nPlease report this issue here: " PACKAGE_BUGREPORT "\n"};
    EXPECT_EQ(SrvRuntimeText(man, extra), "Internal bug detected: RPC call \"checked\" returned incorrect type:\n"
                                          "{\n    \"x\": \"key returned that was not in doc\"\n}" + tail);

    // Returns a string for both mans below. The first declares no result at all; the second
    // declares a number and a bool, and as a string fits neither, its message has one entry for
    // each.
    const auto ret_one{[](const RPCHelpMan&, const JSONRPCRequest&) { return UniValue{"s"}; }};
    const RPCHelpMan none{"none", "", {}, {}, "", ret_one};
    EXPECT_EQ(SrvRuntimeText(none, SrvRequest("none", "[]")),
              "Internal bug detected: RPC call \"none\" returned incorrect type:\nno possible results defined" + tail);
    const RPCHelpMan two{"two", "", {}, {RPCResult{RPCResult::Type::NUM, "", ""}, RPCResult{RPCResult::Type::BOOL, "", ""}}, "", ret_one};
    EXPECT_EQ(SrvRuntimeText(two, SrvRequest("two", "[]")),
              "Internal bug detected: RPC call \"two\" returned incorrect type:\n[\n    \"returned type is string, but declared as number in doc\",\n    \"returned type is string, but declared as bool in doc\"\n]" + tail);
}

TEST(RpcServerHandleRequest, CheckReturnedShapes)
{
    // The last inner type covers the remaining elements: element 0 must be a string and those from
    // 1 on numbers. Mismatches are keyed by position, so "b" is reported under 2 and true under 4.
    const RPCResult arr{RPCResult::Type::ARR, "", "", {{RPCResult::Type::STR, "", ""}, {RPCResult::Type::NUM, "", ""}}};
    EXPECT_TRUE(arr.CheckReturned(SrvJson(R"(["a", 1, 2, 3, 4])")).isTrue());
    EXPECT_EQ(arr.CheckReturned(SrvJson(R"(["a", 1, "b", 3, true])")).write(),
              R"({"2":"returned type is string, but declared as number in doc","4":"returned type is bool, but declared as number in doc"})");
    // An object declared without keys accepts only an empty one. The unknown keys come back
    // sorted, a before b, though the input has b first.
    const RPCResult empty_obj{RPCResult::Type::OBJ, "", "", {}};
    EXPECT_TRUE(empty_obj.CheckReturned(SrvJson("{}")).isTrue());
    EXPECT_EQ(empty_obj.CheckReturned(SrvJson(R"({"b":1,"a":2})")).write(),
              R"({"a":"key returned that was not in doc","b":"key returned that was not in doc"})");
    const RPCResult obj{RPCResult::Type::OBJ, "", "", {{RPCResult::Type::NUM, "n", ""}, {RPCResult::Type::STR, "o", true, ""}}};
    EXPECT_EQ(obj.CheckReturned(SrvJson("{}")).write(), R"({"n":"key missing, despite not being optional in doc"})");
    // The single inner type applies to the value under any key, so z and y are not unknown here; y
    // is reported only for its type.
    const RPCResult user{RPCResult::Type::OBJ_USER_KEYS, "", "", {{RPCResult::Type::BOOL, "", ""}}};
    EXPECT_EQ(user.CheckReturned(SrvJson(R"({"z":true,"y":1})")).write(),
              R"({"y":"returned type is number, but declared as bool in doc"})");
}

const std::vector<std::pair<std::string, bool>> kSrvPlainNames{{"p1", false}, {"p2|q2", false}, {"p3", false}};
// The bool marks a name that is a key of the options object rather than a position of its own.
// Here p1 is position 0 and options position 1, while o1 and o2 take none.
const std::vector<std::pair<std::string, bool>> kSrvOptionNames{{"p1", false}, {"o1", true}, {"o2", true}, {"options", false}};

TEST(RpcServerNamedParams, MappingTable)
{
    struct Case {
        const std::vector<std::pair<std::string, bool>>* names;
        const char* params;
        const char* result; // positional array, or the -8 message
    };
    // Skipped positions before the last given one are filled with null, so p3 alone gives
    // [null,null,1]. An args array fills the first positions: [1] leaves position 1 free for p2,
    // while [1, 2] already takes it. An args value that is not an array is treated as an ordinary
    // name, which these lists do not have.
    const Case cases[]{
        {&kSrvPlainNames, R"({"p2": 5})", "[null,5]"},
        {&kSrvPlainNames, R"({"q2": 5})", "[null,5]"},
        {&kSrvPlainNames, R"({"p3": 1})", "[null,null,1]"},
        {&kSrvPlainNames, R"({"p1": 1, "p1": 2})", "Parameter p1 specified multiple times"},
        {&kSrvPlainNames, R"({"p4": 1})", "Unknown named parameter p4"},
        {&kSrvPlainNames, R"({"args": [1, 2], "p3": 3})", "[1,2,3]"},
        {&kSrvPlainNames, R"({"args": [1], "p2": 5})", "[1,5]"},
        {&kSrvPlainNames, R"({"args": [1, 2], "p2": 5})", "Parameter p2|q2 specified twice both as positional and named argument"},
        {&kSrvPlainNames, R"({"args": 7})", "Unknown named parameter args"},
        {&kSrvPlainNames, R"({})", "[]"},
        {&kSrvOptionNames, R"({"o1": true})", R"([null,{"o1":true}])"},
        {&kSrvOptionNames, R"({"p1": 1, "o2": 2})", R"([1,{"o2":2}])"},
        {&kSrvOptionNames, R"({"o1": true, "options": {}})", "Parameter options conflicts with parameter o1"},
        {&kSrvOptionNames, R"({"args": [1, {"o1": false}], "o1": true})", "Cannot specify both 'options' and named parameter o1"},
        {&kSrvOptionNames, R"({"args": [1], "o1": true})", R"([1,{"o1":true}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        // Holds the array or the error message, so one comparison serves both kinds of case.
        std::string got;
        try {
            got = TransformNamedArguments(SrvJson(c.params), *c.names).write();
        } catch (const UniValue& e) {
            EXPECT_EQ(e["code"].getInt<int>(), RPC_INVALID_PARAMETER);
            got = e["message"].get_str();
        }
        EXPECT_EQ(got, c.result);
    }
}

// A table with two handlers under the name dup and single commands that answer or fail in
// different ways. A handler returns true when it has answered and false to let the next one under
// its name try; order records which dup handlers ran and whether each was told it was the last.
struct SrvTableFixture : ::testing::Test {
    RPCCommandTable table;
    std::vector<std::string> order;
    // Hands the call on, yet leaves a value in the result. As answer does not touch the result in
    // execute mode, the caller gets this "left".
    CRPCCommand pass{"test", "dup", [this](const JSONRPCRequest&, UniValue& r, bool last) {
                         order.push_back(last ? "pass-last" : "pass");
                         r = UniValue{"left"};
                         return false;
                     }, {}, 1};
    CRPCCommand answer{"test", "dup", [this](const JSONRPCRequest& req, UniValue& r, bool last) {
                           order.push_back(last ? "answer-last" : "answer");
                           if (req.mode == JSONRPCRequest::ARG_MAP) r = UniValue{UniValue::VARR};
                           return true;
                       }, {}, 2};
    CRPCCommand checked{"util", SrvCheckedMan};
    CRPCCommand hidden{"hidden", "secret", [](const JSONRPCRequest& req, UniValue& r, bool) -> bool {
                           if (req.mode == JSONRPCRequest::HELP) throw std::runtime_error("secret\nfull help");
                           if (req.mode == JSONRPCRequest::ARG_MAP) r = UniValue{UniValue::VARR};
                           return true;
                       }, {}, 3};
    // The help list shows only the first line of this text, so "more" appears only when help is
    // asked for alpha itself.
    CRPCCommand alpha{"control", "alpha", [](const JSONRPCRequest& req, UniValue& r, bool) -> bool {
                          if (req.mode == JSONRPCRequest::HELP) throw std::runtime_error("alpha ( x )\n\nmore");
                          if (req.mode == JSONRPCRequest::ARG_MAP) r = SrvJson(R"([["alpha",0,"x",false]])");
                          return true;
                      }, {}, 4};
    // The first parameter picks the failure: a number throws a std::runtime_error, a string a
    // JSON-RPC error of its own, and another type fails in get_str with the JSON library's type
    // error.
    CRPCCommand boom{"control", "boom", [](const JSONRPCRequest& req, UniValue&, bool) -> bool {
                         if (req.mode == JSONRPCRequest::HELP) throw std::runtime_error("boom");
                         if (req.mode == JSONRPCRequest::ARG_MAP) throw std::logic_error("no map");
                         if (req.params[0].isNum()) throw std::runtime_error("T");
                         req.params[0].get_str();
                         throw MakeJsonRpcError(-5, "own");
                     }, {}, 5};

    void SetUp() override
    {
        // Needed before the tests call execute, which refuses calls during warm-up.
        SrvEndWarmup();
        for (const CRPCCommand* c : {&pass, &answer, &checked, &hidden, &alpha, &boom}) table.appendCommand(c->name, c);
    }
};

TEST_F(SrvTableFixture, DispatchAndErrors)
{
    EXPECT_TRUE(table.execute(SrvRequest("dup", "[]")).isStr()); // the passed-on result stays
    EXPECT_EQ(order, (std::vector<std::string>{"pass", "answer-last"}));
    // An entry is found by name and address together, so the second removal fails. Only pass is
    // left under dup, and as it declines, the call ends as if the name were unknown.
    EXPECT_TRUE(table.removeCommand("dup", &answer));
    EXPECT_FALSE(table.removeCommand("dup", &answer));
    EXPECT_FALSE(table.removeCommand("nosuch", &answer));
    for (const char* name : {"dup", "nosuch"}) {
        const UniValue err{SrvRpcError([&] { table.execute(SrvRequest(name, "[]")); })};
        EXPECT_EQ(err.write(), R"({"code":-32601,"message":"Method not found"})");
    }
    EXPECT_EQ(table.listCommands(), (std::vector<std::string>{"alpha", "boom", "checked", "dup", "secret"}));

    // A std::runtime_error becomes code -1 with its text, a JSON type error becomes
    // RPC_TYPE_ERROR, and a thrown JSON-RPC error keeps its own code and message.
    EXPECT_EQ(SrvRpcError([&] { table.execute(SrvRequest("boom", "[1]")); }).write(), R"({"code":-1,"message":"T"})");
    EXPECT_EQ(SrvRpcError([&] { table.execute(SrvRequest("boom", "[true]")); })["code"].getInt<int>(), RPC_TYPE_ERROR);
    EXPECT_EQ(SrvRpcError([&] { table.execute(SrvRequest("boom", R"(["s"])")); }).write(), R"({"code":-5,"message":"own"})");
    // A wrong count reaches the caller as -1 with the help text.
    const UniValue help_err{SrvRpcError([&] { table.execute(SrvRequest("checked", "[]")); })};
    EXPECT_EQ(help_err["code"].getInt<int>(), RPC_MISC_ERROR);
    EXPECT_EQ(help_err["message"].get_str(), SrvCheckedMan().ToString());
    EXPECT_EQ(table.execute(SrvRequest("checked", R"({"s": "x", "b": true})")).write(), R"({"a":1})");
    EXPECT_EQ(SrvRpcError([&] { table.execute(SrvRequest("checked", R"({"s": "x", "zz": 1})")); })["message"].get_str(),
              "Unknown named parameter zz");
}

TEST_F(SrvTableFixture, HelpListingAndArgMap)
{
    JSONRPCRequest req;
    // "dup" answers help by returning, so it adds nothing; hidden commands stay out of the list.
    EXPECT_EQ(table.help("", req), "== Control ==\nalpha ( x )\nboom\n\n== Util ==\nchecked \"s\" n ( opt amt )");
    EXPECT_EQ(table.help("secret", req), "secret\nfull help");
    EXPECT_EQ(table.help("alpha", req), "alpha ( x )\n\nmore");
    EXPECT_EQ(table.help("x", req), "help: unknown command: x");
    EXPECT_EQ(order, (std::vector<std::string>{"pass-last"})); // help always sets the last-handler flag
    order.clear();
    // A command failing in argument-map mode stops the dump with its error.
    EXPECT_EQ(SrvRpcError([&] { table.dumpArgMap(req); }).write(), R"({"code":-1,"message":"no map"})");
    // The dump goes by name, so boom stopped it before dup was reached and order is still empty.
    // With boom gone the next dump can finish.
    table.removeCommand("boom", &boom);
    const UniValue map{table.dumpArgMap(req)};
    EXPECT_EQ(map[0].write(), R"(["alpha",0,"x",false])");
    EXPECT_EQ(map.size(), 1 + SrvCheckedMan().ArgMapRows().size());
    EXPECT_EQ(order, (std::vector<std::string>{"pass", "answer-last"}));
}

TEST_F(SrvTableFixture, AppendWhileRunningIsRefused)
{
    // Set by hand to look like a running server without starting one. It is lowered again before
    // the checks, so that later tests can append.
    g_rpc_running = true;
    const std::string text{CheckFailureText([&] { table.appendCommand("late", &alpha); })};
    g_rpc_running = false;
    // The text is compared exactly, with the file, line and function of the check, so moving that
    // check in rpc/server changes this expectation.
    EXPECT_EQ(text, FormatInternalBugMessage("!IsRPCRunning()", "./rpc/server", 331, "appendCommand"));
    EXPECT_EQ(table.listCommands().size(), 5u);
}

TEST(RpcServerGlobal, WarmupGatesEveryName)
{
    if (!IsRPCInWarmup(nullptr)) GTEST_SKIP() << "warm-up already ended in this process";
    static const CRPCCommand cmd{"test", "srvwarm", [](const JSONRPCRequest&, UniValue& r, bool) { r = UniValue{1}; return true; }, {}, 9};
    g_rpc_command_table.appendCommand("srvwarm", &cmd);
    // A registered name, an unknown one and help get the same refusal: warm-up is checked before
    // the name is looked up.
    for (const char* name : {"srvwarm", "nosuch", "help"}) {
        EXPECT_EQ(SrvRpcError([&] { g_rpc_command_table.execute(SrvRequest(name, "[]")); }).write(),
                  R"({"code":-28,"message":"RPC server started"})");
    }
    SetRPCWarmupStatus("Loading blocks...");
    std::string status;
    EXPECT_TRUE(IsRPCInWarmup(&status));
    EXPECT_EQ(status, "Loading blocks...");
    EXPECT_EQ(SrvRpcError([&] { g_rpc_command_table.execute(SrvRequest("nosuch", "[]")); })["message"].get_str(), "Loading blocks...");
    SetRPCWarmupFinished();
    EXPECT_EQ(g_rpc_command_table.execute(SrvRequest("srvwarm", "[]")).write(), "1");
    EXPECT_TRUE(g_rpc_command_table.removeCommand("srvwarm", &cmd));
}

TEST(RpcServerGlobalDeathTest, WarmupFinishedTwiceAborts)
{
    // The statement runs in a child process, so the warm-up state here is untouched. There the
    // helper ends warm-up if it is still on, and the next call finds it ended and aborts.
    EXPECT_DEATH({
        SrvEndWarmup();
        SetRPCWarmupFinished();
    }, "fRPCInWarmup");
}

TEST(RpcServerGlobal, ExecOneRepliesAndErrors)
{
    SrvEndWarmup();
    static const CRPCCommand ok{"test", "srvok", [](const JSONRPCRequest&, UniValue& r, bool) { r = UniValue{"yes"}; return true; }, {}, 10};
    static const CRPCCommand bad{"test", "srvbad", [](const JSONRPCRequest&, UniValue&, bool) -> bool { throw std::runtime_error("T"); }, {}, 11};
    g_rpc_command_table.appendCommand("srvok", &ok);
    g_rpc_command_table.appendCommand("srvbad", &bad);
    JSONRPCRequest req{SrvRequest("srvok", "[]")};
    req.id = UniValue{7};
    req.m_json_version = JsonRpcVersion::V2_0;
    // A 2.0 reply has the jsonrpc field and either result or error. The legacy reply further down
    // has no such field and carries both, with result null on an error.
    EXPECT_EQ(JSONRPCExecOne(req, true).write(), R"({"jsonrpc":"2.0","result":"yes","id":7})");
    req.strMethod = "srvbad";
    EXPECT_EQ(JSONRPCExecOne(req, true).write(), R"({"jsonrpc":"2.0","error":{"code":-1,"message":"T"},"id":7})");
    req.m_json_version = JsonRpcVersion::LEGACY;
    req.strMethod = "nosuch";
    EXPECT_EQ(JSONRPCExecOne(req, true).write(), R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":7})");
    // With true, as above, an error becomes part of the reply; with false it is thrown to the
    // caller.
    EXPECT_EQ(SrvRpcError([&] { JSONRPCExecOne(req, false); })["code"].getInt<int>(), RPC_METHOD_NOT_FOUND);
    g_rpc_command_table.removeCommand("srvok", &ok);
    g_rpc_command_table.removeCommand("srvbad", &bad);
}

} // namespace
