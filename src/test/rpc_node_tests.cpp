// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/node.h>

#include <blockfilter.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/system.h>
#include <index/blockfilterindex.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <net.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <support/lockedpool.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <test/util/txindex_node.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// libevent's own debug-logging mask, to see whether the switch was thrown.
extern "C" uint32_t event_debug_logging_mask_;

namespace {

/** The error object a call raises (null when it raises none); other exceptions pass through. */
UniValue NodeRpcError(const std::function<void()>& f)
{
    // A command reports failure by throwing its error object as a UniValue, so that type alone is
    // turned into a return value here.
    try {
        f();
    } catch (const UniValue& e) {
        return e;
    }
    // A default UniValue is null, so callers can tell success from failure with isNull().
    return UniValue{};
}

// Runs one command from its factory function and returns its reply; an error leaves as a thrown
// UniValue, which NodeRpcError can catch. Leaving out params means an empty argument array, not
// null.
UniValue NodeRpcCall(RPCHelpMan (*factory)(), UniValue params = UniValue{UniValue::VARR}, const node::NodeContext* context = nullptr)
{
    // Through the command's record, as a server runs it: plain failures become error objects.
    const CRPCCommand command{"test", factory};
    JSONRPCRequest request;
    request.params = std::move(params);
    // With no context given, request.context stays as constructed. The "Node context not found"
    // check depends on that difference from a context that merely lacks its args.
    if (context) request.context = const_cast<node::NodeContext*>(context);
    UniValue result;
    RunCommandHandler(command, request, result, /*last_handler=*/true);
    return result;
}

// Parses the positional arguments of a call from JSON text. EXPECT_TRUE does not stop the test, so
// a typo in a table row is reported with its text and the call still goes ahead.
UniValue NodeRpcParams(const std::string& json)
{
    UniValue params;
    EXPECT_TRUE(params.read(json)) << json;
    return params;
}

// The category names in the order the logging reply and the help text give them, which is
// alphabetical. The tests compare whole lists, so a new logger category needs an entry here at its
// sorted place. The special names "all" and "1" are accepted as arguments but are not part of the
// list.
const std::vector<std::string> NODE_RPC_CATEGORIES{
    "addrman", "bench", "blockstorage", "cmpctblock", "coindb", "estimatefee", "http", "i2p", "ipc", "leveldb",
    "libevent", "mempool", "mempoolrej", "net", "proxy", "prune", "qt", "rand", "reindex", "rpc", "scan",
    "selectcoins", "tor", "txpackages", "txreconciliation", "validation", "walletdb", "zmq"};

/** Restores the logger's category mask and libevent's switch when a test ends. */
class RpcNodeLoggingTest : public ::testing::Test
{
protected:
    // Read while the fixture object is constructed, which gtest does before it calls SetUp, so
    // this is the mask from before the clearing below.
    const uint64_t m_saved_mask{GetLogger().GetCategoryMask()};

    void SetUp() override
    {
        // The tables list the exact set of enabled categories, so each test has to start with
        // none.
        GetLogger().DisableCategoryByName("all");
        event_debug_logging_mask_ = 0;
    }
    void TearDown() override
    {
        // Clearing comes first because enabling only adds bits: a category the test switched on,
        // but which was off before, would otherwise survive.
        GetLogger().DisableCategoryByName("all");
        // The saved mask may hold several flags at once; the cast passes them on as one value.
        GetLogger().EnableCategory(static_cast<VLog::LogFlags>(m_saved_mask));
        event_debug_logging_mask_ = 0;
    }

    /** The enabled categories of a reply, in its order. */
    static std::vector<std::string> Enabled(const UniValue& reply)
    {
        std::vector<std::string> out;
        // Walks the keys in reply order, so the result can be compared directly with a slice of
        // NODE_RPC_CATEGORIES. get_bool throws if a value is not a boolean, which fails the test
        // as well.
        for (const std::string& key : reply.get_keys()) {
            if (reply[key].get_bool()) out.push_back(key);
        }
        return out;
    }
};

TEST(RpcNodeTable, RegistersEachCommandOnceAndHelpLeavesNothingHidden)
{
    // A local table holds nothing but what the registration call below adds, so the list can be
    // compared in full.
    RPCCommandTable table;
    RegisterNodeRPCCommands(table);
    // Sorted by name and including the hidden commands: echo, echoipc, echojson, format,
    // mockscheduler and setmocktime are here but not in the general help checked further down.
    const std::vector<std::string> expected{"echo", "echoipc", "echojson", "format", "getgeneralinfo", "getindexinfo",
                                            "getmemoryinfo", "logging", "mockscheduler", "setmocktime"};
    EXPECT_EQ(table.listCommands(), expected);
    JSONRPCRequest request;
    // An empty name asks for the general listing, one usage line for each visible command under
    // its category heading.
    const std::string general{table.help("", request)};
    EXPECT_EQ(general, "== Control ==\ngetgeneralinfo\ngetmemoryinfo ( \"mode\" )\nlogging ( [\"include_category\",...] [\"exclude_category\",...] )\n\n"
                       "== Util ==\ngetindexinfo ( \"index_name\" )")
        << general;
    // rfind with position 0 can only match at the start, so a result of 0 means "begins with";
    // otherwise it gives npos.
    EXPECT_EQ(table.help("getindexinfo", request).rfind("getindexinfo ( \"index_name\" )\n", 0), 0U);
    // Hidden commands stay out of the listing but have their help by name.
    EXPECT_EQ(table.help("setmocktime", request).rfind("setmocktime timestamp\n\nSet the local time to given timestamp (-regtest only)\n", 0), 0U);
}

TEST(RpcNodeMemory, StatsModesAndErrors)
{
    // Something in the pool, so that the figures are not all zero.
    void* block{LockedPoolManager::Instance().alloc(64)};
    ASSERT_NE(block, nullptr);
    const UniValue plain{NodeRpcCall(&getmemoryinfo)};
    const UniValue stats{NodeRpcCall(&getmemoryinfo, NodeRpcParams(R"(["stats"])"))};
    // Freed only after both replies were taken, since the lower bounds below count on these 64
    // bytes being in use.
    LockedPoolManager::Instance().free(block);
    // Leaving the mode out and naming "stats" have to give the same shape of reply.
    for (const UniValue* reply : {&plain, &stats}) {
        ASSERT_EQ(reply->get_keys(), std::vector<std::string>{"locked"});
        const UniValue& locked{(*reply)["locked"]};
        EXPECT_EQ(locked.get_keys(), (std::vector<std::string>{"used", "free", "total", "locked", "chunks_used", "chunks_free"}));
        // A lower bound, not an exact figure: the pool is shared by the whole process and other
        // holders may add to it.
        EXPECT_GE(locked["used"].getInt<uint64_t>(), 64U);
        EXPECT_GE(locked["chunks_used"].getInt<uint64_t>(), 1U);
        EXPECT_EQ(locked["used"].getInt<uint64_t>() + locked["free"].getInt<uint64_t>(), locked["total"].getInt<uint64_t>());
    }
    // The mode is matched exactly. Upper case, a trailing space and a shortened name are refused,
    // and an empty string does not fall back to the default mode.
    for (const std::string mode : {"STATS", "malloc", "", "stats "}) {
        UniValue params{UniValue::VARR};
        params.push_back(mode);
        EXPECT_EQ(NodeRpcError([&] { NodeRpcCall(&getmemoryinfo, params); }).write(),
                  R"({"code":-8,"message":"unknown mode )" + mode + R"("})");
    }
    // A number in place of the mode string is a type error (-3), distinct from the -8 for an
    // unknown name.
    EXPECT_EQ(NodeRpcError([] { NodeRpcCall(&getmemoryinfo, NodeRpcParams("[1]")); })["code"].getInt<int>(), -3);
    // This mode replies with a plain string of XML from the C library, not with an object.
    const UniValue malloc_reply{NodeRpcCall(&getmemoryinfo, NodeRpcParams(R"(["mallocinfo"])"))};
    ASSERT_TRUE(malloc_reply.isStr());
    EXPECT_EQ(malloc_reply.get_str().rfind("<malloc version=\"1\">", 0), 0U) << malloc_reply.get_str().substr(0, 80);
}

TEST(RpcNodeGeneral, PathsVersionUserAgentAndStartTime)
{
    // The chain decides the "regtest" directory that the expected paths below contain.
    const SelectedChain chain{ChainType::REGTEST};
    ::TempDir dir{"tw_rpcnode_general"};
    ForcedSettings settings;
    settings.Force("-datadir", fs::PathToString(dir.path()));
    // The user agent is a process-wide global, so it is kept here and put back by hand before the
    // error cases.
    const std::string saved_agent{g_user_agent};
    // A text no build would produce shows that the reply takes the global as it stands.
    g_user_agent = "/Tarnwick:29.6.1(probe)/";
    node::NodeContext context;
    // The args pointer is the one member the command needs from the context in this test.
    context.args = &g_args_manager;

    struct {
        bool own_blocksdir;
    } cases[]{{false}, {true}};
    // The order of the rounds matters: the second one forces -blocksdir, and that setting stays in
    // force until settings.Clear() near the end.
    for (const auto& c : cases) {
        fs::create_directories(dir.path() / "elsewhere");
        if (c.own_blocksdir) settings.Force("-blocksdir", fs::PathToString(dir.path() / "elsewhere"));
        // Paths resolved in the first round would otherwise still be served after -blocksdir
        // changes, and the second round would see the old blocks directory.
        g_args_manager.ResetPathCache();
        const UniValue reply{NodeRpcCall(&getgeneralinfo, UniValue{UniValue::VARR}, &context)};
        EXPECT_EQ(reply.get_keys(), (std::vector<std::string>{"clientversion", "useragent", "datadir", "blocksdir", "startuptime"}));
        EXPECT_EQ(reply["clientversion"].get_str(), FullVersionString());
        EXPECT_EQ(reply["clientversion"].get_str().rfind("v29.6.1", 0), 0U);
        EXPECT_EQ(reply["useragent"].get_str(), "/Tarnwick:29.6.1(probe)/");
        EXPECT_EQ(reply["datadir"].get_str(), fs::PathToString(dir.path() / "regtest"));
        // With the temporary directory called D, the first round expects D/regtest/blocks and the
        // second D/elsewhere/regtest/blocks. The chain directory is appended to -blocksdir too,
        // while datadir stays D/regtest in both.
        const fs::path blocks_base{c.own_blocksdir ? dir.path() / "elsewhere" : dir.path()};
        EXPECT_EQ(reply["blocksdir"].get_str(), fs::PathToString(blocks_base / "regtest" / "blocks"));
    }

    // The start time is the current clock minus the steady uptime in whole seconds: at 1000 with
    // an uptime of 12.7 seconds the result is 988.
    const auto expected_start{[](std::chrono::seconds now) {
        return (now - std::chrono::duration_cast<std::chrono::seconds>(SteadyUptime())).count();
    }};
    const int64_t real{NodeRpcCall(&getgeneralinfo, UniValue{UniValue::VARR}, &context)["startuptime"].getInt<int64_t>()};
    // One second of tolerance, because the command and the test read their clocks at different
    // moments and a second may tick over in between.
    EXPECT_NEAR(real, expected_start(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())), 1);
    constexpr int64_t mock{1'900'000'000};
    // Mocking moves the wall clock but not the steady uptime, so the reported start time moves
    // along with the mocked value.
    SetMockTime(mock);
    const int64_t mocked{NodeRpcCall(&getgeneralinfo, UniValue{UniValue::VARR}, &context)["startuptime"].getInt<int64_t>()};
    SetMockTime(0);
    EXPECT_NEAR(mocked, expected_start(std::chrono::seconds{mock}), 1);
    // Asked again after the mock is lifted, to show that the start time is worked out on each call
    // and not kept from the mocked one.
    const int64_t back{NodeRpcCall(&getgeneralinfo, UniValue{UniValue::VARR}, &context)["startuptime"].getInt<int64_t>()};
    EXPECT_NEAR(back, real, 1);

    g_user_agent = saved_agent;
    settings.Clear();
    // Must follow Clear(), so that later tests do not get paths inside this test's temporary
    // directory.
    g_args_manager.ResetPathCache();

    // A context whose args pointer is null and no context at all are two separate internal errors
    // with their own messages.
    node::NodeContext without_args;
    EXPECT_EQ(NodeRpcError([&] { NodeRpcCall(&getgeneralinfo, UniValue{UniValue::VARR}, &without_args); }).write(),
              R"({"code":-32603,"message":"Node args not found"})");
    EXPECT_EQ(NodeRpcError([] { NodeRpcCall(&getgeneralinfo); }).write(),
              R"({"code":-32603,"message":"Node context not found"})");
}

TEST_F(RpcNodeLoggingTest, IncludesExcludesAndErrors)
{
    const std::vector<std::string> none;
    // The rows run in order on one logger and are not independent: each starts with the categories
    // the row before left enabled. Moving or removing a row can therefore change what later rows
    // should expect.
    const struct {
        std::string params;
        std::vector<std::string> enabled_after; //!< the whole reply's enabled list, or the state after an error
        std::string error;                     //!< the error object, empty for success
    } cases[]{
        {"[]", none, ""},
        {R"([["all"]])", NODE_RPC_CATEGORIES, ""},
        {R"([[], ["all"]])", none, ""},
        {R"([["1"]])", NODE_RPC_CATEGORIES, ""},
        {R"([null, ["1"]])", none, ""},
        {R"([[""]])", NODE_RPC_CATEGORIES, ""},
        {R"([null, [""]])", none, ""},
        {R"([["net", "http"], ["net"]])", {"http"}, ""},
        {R"([null, ["http"]])", none, ""},
        {R"([["none"]])", none, R"({"code":-8,"message":"unknown logging category none"})"},
        {R"([["0"]])", none, R"({"code":-8,"message":"unknown logging category 0"})"},
        {R"([["NET"]])", none, R"({"code":-8,"message":"unknown logging category NET"})"},
        {R"([["net", "bogus", "tor"]])", {"net"}, R"({"code":-8,"message":"unknown logging category bogus"})"},
        {R"([["tor"], ["net", "nope", "tor"]])", {"tor"}, R"({"code":-8,"message":"unknown logging category nope"})"},
        {R"([null, ["tor"]])", none, ""},
        {R"([[42]])", none, R"({"code":-3,"message":"JSON value of type number is not of expected type string"})"},
        {R"([["net", 42]])", {"net"}, R"({"code":-3,"message":"JSON value of type number is not of expected type string"})"},
    };
    // Items take effect one by one, and a bad one does not undo those before it. Including net,
    // bogus, tor enables net, stops at bogus and never reaches tor. The next row starts with net
    // on, adds tor, removes net, then fails at "nope" before its exclusion of tor, leaving tor
    // alone.
    for (const auto& c : cases) {
        const UniValue params{NodeRpcParams(c.params)};
        UniValue reply;
        // If the call throws, the assignment never happens and reply stays null, so it is read
        // only in the success branch.
        const UniValue error{NodeRpcError([&] { reply = NodeRpcCall(&logging, params); })};
        if (c.error.empty()) {
            ASSERT_TRUE(error.isNull()) << c.params << " " << error.write();
            EXPECT_EQ(reply.get_keys(), NODE_RPC_CATEGORIES) << c.params;
            EXPECT_EQ(Enabled(reply), c.enabled_after) << c.params;
        } else {
            EXPECT_EQ(error.write(), c.error) << c.params;
        }
        // A call without arguments changes nothing, which makes it usable for reading the state
        // left behind, also after an error.
        EXPECT_EQ(Enabled(NodeRpcCall(&logging)), c.enabled_after) << c.params;
    }
    // "all" sets every bit of the mask, not only the named ones.
    NodeRpcCall(&logging, NodeRpcParams(R"([["all"]])"));
    EXPECT_EQ(GetLogger().GetCategoryMask(), ~uint64_t{0});
    // A bare string is not accepted as a one-element list.
    EXPECT_EQ(NodeRpcError([] { NodeRpcCall(&logging, NodeRpcParams(R"(["net"])")); })["code"].getInt<int>(), -3);
}

TEST_F(RpcNodeLoggingTest, LibeventSwitchFollowsOnlyAChangeOfItsBit)
{
    // The logger's libevent bit carries over from row to row, while libevent's own mask is
    // overwritten before each call. 0x1234 is neither the on value nor the off value, so finding
    // it afterwards proves the call left the mask alone.
    const struct {
        std::string params;
        uint32_t set_before; //!< libevent's mask put in place before the call
        uint32_t after;
    } cases[]{
        {R"([["libevent"]])", 0, 0xffffffffU},
        // Already enabled: no change of the bit, so the switch (reset behind its back) stays off.
        {R"([["libevent"]])", 0, 0},
        {R"([["net"]])", 0x1234, 0x1234},
        {R"([null, ["libevent"]])", 0xffffffffU, 0},
        {R"([null, ["libevent"]])", 0x1234, 0x1234},
        {R"([["all"]])", 0, 0xffffffffU},
        {R"([["libevent"], ["libevent"]])", 0x1234, 0},
        // A failing call does not reach the comparison.
        {R"([["libevent", "bogus"]])", 0x1234, 0x1234},
        {R"([["http"]])", 0x1234, 0x1234},
    };
    // The bit is compared before and after the whole call, not per argument. In the row that
    // includes and excludes libevent, the bit is on from the "all" row and ends off, so the mask
    // goes to 0. The failing row then leaves the bit on without touching the mask, and the http
    // row sees no change of it.
    for (const auto& c : cases) {
        event_debug_logging_mask_ = c.set_before;
        // The returned error is dropped on purpose: one row is meant to fail, and only the mask
        // matters here.
        NodeRpcError([&] { NodeRpcCall(&logging, NodeRpcParams(c.params)); });
        EXPECT_EQ(event_debug_logging_mask_, c.after) << c.params;
    }
}

TEST(RpcNodeLoggingHelp, DescriptionListsEveryCategoryBetweenTheFixedTexts)
{
    const std::string head{
        "Gets and sets the logging configuration.\n"
        "When called without an argument, returns the list of categories with status that are currently being debug logged or not.\n"
        "When called with arguments, adds or removes categories from debug logging and return the lists above.\n"
        "The arguments are evaluated in order \"include\", \"exclude\".\n"
        "If an item is both included and excluded, it will thus end up being excluded.\n"
        "The valid logging categories are: "};
    const std::string tail{
        "\nIn addition, the following are available as category names with special meanings:\n"
        "  - \"all\",  \"1\" : represent all logging categories.\n"};
    // The lengths pin the two literals, so an accidental edit to either is caught here; a
    // deliberate change of the text has to update the number too.
    ASSERT_EQ(head.size(), 436U);
    ASSERT_EQ(tail.size(), 135U);
    std::string names;
    for (const std::string& name : NODE_RPC_CATEGORIES) names += (names.empty() ? "" : ", ") + name;
    // Builds the help text from the command's description alone; no call is run and the logger is
    // not touched.
    const std::string help{logging().ToString()};
    EXPECT_EQ(help.rfind("logging ( [\"include_category\",...] [\"exclude_category\",...] )\n\n" + head + names + tail, 0), 0U) << help;
    EXPECT_NE(help.find("> tarnwick-cli logging \"[\\\"all\\\"]\" \"[\\\"http\\\"]\"\n"), std::string::npos) << help;
}

TEST_F(RpcNodeLoggingTest, ConcurrentChangesWhileThreadsLog)
{
    LogCapture capture;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // These two threads take indexes 0 and 1 and log until stop is set; the joins below depend on
    // those positions.
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            while (!stop.load()) LogDebug(VLog::NET, "rpc node probe line\n");
        });
    }
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop variable changes while the thread runs.
        // The rest is captured by reference and outlives the threads, which are joined before the
        // test ends.
        threads.emplace_back([&, i] {
            // Even threads switch the two categories on and odd ones off, so the calls race in
            // both directions.
            const std::string toggle{i % 2 == 0 ? R"([["net", "libevent"]])" : R"([null, ["net", "libevent"]])"};
            for (int round = 0; round < 200; ++round) {
                const UniValue reply{NodeRpcCall(&logging, NodeRpcParams(toggle))};
                if (reply.size() != NODE_RPC_CATEGORIES.size()) ++failures;
            }
        });
    }
    // The changing threads finish by themselves and are joined first. The logging threads end only
    // once stop is set, so joining them before that would wait forever.
    for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
    stop = true;
    threads[0].join();
    threads[1].join();
    EXPECT_EQ(failures.load(), 0);
    // The switch ends at the bit's final value once a last call changes it.
    NodeRpcCall(&logging, NodeRpcParams(R"([null, ["libevent"]])"));
    // Which thread won the race is unknown, so the bit is first forced off. This call is then sure
    // to change it, and the mask must follow.
    NodeRpcCall(&logging, NodeRpcParams(R"([["libevent"]])"));
    EXPECT_EQ(event_debug_logging_mask_, 0xffffffffU);
}

TEST(RpcNodeIndexes, SummariesFiltersAndSyncState)
{
    // With no index created, the reply is an empty object and not an error.
    EXPECT_EQ(NodeRpcCall(&getindexinfo).write(), "{}");
    const IndexSummary summary{"txindex", true, 7, uint256{}};
    const struct {
        std::string filter;
        std::string json;
    } filter_cases[]{
        {"", R"({"txindex":{"synced":true,"best_block_height":7}})"},
        {"txindex", R"({"txindex":{"synced":true,"best_block_height":7}})"},
        {"TxIndex", "{}"},
        {"txindex ", "{}"},
        {"basic block filter index", "{}"},
    };
    // The filter must equal the index name exactly, including case and spaces. An empty filter
    // lets the summary through, and a name that does not match gives an empty object.
    for (const auto& c : filter_cases) EXPECT_EQ(IndexSummaryToJson(summary, c.filter).write(), c.json) << c.filter;

    ::TempDir dir{"tw_rpcnode_indexes"};
    // Declared after the directory, so it is destroyed before the directory is.
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_NE(n.Mine(3), nullptr);
    g_tx_index = std::make_unique<TxIndex>(interfaces::CreateChainInterface(n.node), 1 << 20, /*f_memory=*/true);
    ASSERT_TRUE(InitBlockFilterIndex([&n] { return interfaces::CreateChainInterface(n.node); }, BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true));
    // Only the transaction index is initialised at this point; the filter index merely exists, and
    // both report height 0 and not synced.
    ASSERT_TRUE(g_tx_index->Init());
    // Neither has synced nor processed a block yet; the call needs no node context.
    EXPECT_EQ(NodeRpcCall(&getindexinfo).write(),
              R"({"txindex":{"synced":false,"best_block_height":0},"basic block filter index":{"synced":false,"best_block_height":0}})");

    ASSERT_TRUE(g_tx_index->StartBackgroundSync());
    BlockFilterIndex& filters{*GetBlockFilterIndex(BlockFilterType::BASIC)};
    ASSERT_TRUE(filters.Init());
    ASSERT_TRUE(filters.StartBackgroundSync());
    // The wait is bounded: if an index never syncs, the loop ends and the table below fails
    // instead of the test hanging.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
    while (!(g_tx_index->GetSummary().synced && filters.GetSummary().synced) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    // The blocks were mined before the indexes registered; their connection notifications may still
    // be queued, and a synced index steps back for such a block before the later ones bring it to the
    // tip again. The heights are read once every queued notification has run.
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    const struct {
        std::string filter;
        std::string json;
    } synced_cases[]{
        {"", R"({"txindex":{"synced":true,"best_block_height":3},"basic block filter index":{"synced":true,"best_block_height":3}})"},
        {"txindex", R"({"txindex":{"synced":true,"best_block_height":3}})"},
        {"basic block filter index", R"({"basic block filter index":{"synced":true,"best_block_height":3}})"},
        {"TxIndex", "{}"},
        {"coinstatsindex", "{}"},
    };
    // With three blocks mined, both indexes must report height 3, the transaction index first. A
    // name that belongs to no running index yields an empty object.
    for (const auto& c : synced_cases) {
        UniValue params{UniValue::VARR};
        params.push_back(c.filter);
        EXPECT_EQ(NodeRpcCall(&getindexinfo, params).write(), c.json) << c.filter;
    }
    // Both indexes are stopped, and then the queue is drained, before either is destroyed, so that
    // no queued notification runs on a deleted index.
    g_tx_index->Interrupt();
    g_tx_index->Stop();
    filters.Interrupt();
    filters.Stop();
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    g_tx_index.reset();
    // The indexes are globals. Clearing them while the node is still alive also lets the "no
    // index" check at the top hold if the test is repeated.
    DestroyAllBlockFilterIndexes();
}

} // namespace
