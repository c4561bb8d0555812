// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/node.h>

#include <chain.h>
#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/system.h>
#include <httpserver.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <logging.h>
#include <net.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <scheduler.h>
#include <support/lockedpool.h>
#include <sync.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/time.h>
#include <validationinterface.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

/** The C library's XML heap report, or the empty string when it cannot be had. */
std::string RpcNodeMallocInfo()
{
#ifdef __GLIBC__
    // The memory stream owns these two until it is closed: it allocates and grows the buffer
    // itself and stores the address and length here. Both start empty so that the check after the
    // close can tell whether a buffer was ever delivered.
    char* ptr{nullptr};
    size_t size{0};
    FILE* stream{open_memstream(&ptr, &size)};
    if (!stream) return "";
    // The first argument must be zero, because glibc defines no options for this call. The report
    // goes to the stream as text, so no size has to be guessed beforehand.
    malloc_info(0, stream);
    // Closing comes before any read of the buffer: the pointer and the size are only guaranteed to
    // be up to date after a flush or a close. The close leaves the buffer itself allocated.
    std::fclose(stream);
    if (!ptr) return "";
    // Built from the pointer and the explicit length, so the copy covers just the bytes the stream
    // counted. The copy must be complete before the buffer is released below.
    std::string report{ptr, size};
    // The stream's buffer comes from malloc and passes to the caller, hence free and not delete.
    // The early returns above hold no buffer, so they have nothing to release.
    std::free(ptr);
    return report;
#else
    // Without glibc the function still exists and compiles, so the "mallocinfo" mode stays a known
    // mode there and answers with an empty string, not with an error.
    return "";
#endif
}

// Builds the reply of the "stats" mode. The figures sit one level down, under a single key, so the
// shape has to stay in step with the result declared in getmemoryinfo.
UniValue RpcNodeLockedStats()
{
    // One call, so the six figures come from one pass under the pool's mutex.
    const LockedPool::Stats stats{LockedPoolManager::Instance().GetStats()};
    UniValue locked{UniValue::VOBJ};
    // The braces turn each counter into a 64-bit unsigned JSON number and refuse a narrowing
    // conversion at compile time.
    locked.pushKV("used", uint64_t{stats.used});
    locked.pushKV("free", uint64_t{stats.free});
    locked.pushKV("total", uint64_t{stats.total});
    locked.pushKV("locked", uint64_t{stats.locked});
    locked.pushKV("chunks_used", uint64_t{stats.chunks_used});
    locked.pushKV("chunks_free", uint64_t{stats.chunks_free});
    UniValue obj{UniValue::VOBJ};
    // The name "locked" occurs at two levels: this outer key holds the whole group of figures,
    // while the inner one is a byte count. A client reads the count as locked.locked.
    obj.pushKV("locked", std::move(locked));
    return obj;
}

/** Returns once the scheduler thread has run every task that is due now. Tasks due at one time
 *  run in queue order, so a marker queued for now runs after all of them. */
void RpcNodeWaitForDueTasks(CScheduler& scheduler)
{
    if (!scheduler.AreThreadsServicingQueue()) return;
    // Shared, so that a marker dropped by a stopping scheduler still releases the wait.
    auto passed{std::make_shared<std::promise<void>>()};
    std::future<void> done{passed->get_future()};
    scheduler.schedule([passed] { passed->set_value(); }, std::chrono::steady_clock::now());
    done.wait();
}

} // namespace

// The returned object carries both the documentation and the handler. A new mode needs a branch in
// the handler, a line in the argument's help and a result entry, since nothing ties the three
// together.
RPCHelpMan getmemoryinfo()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "getmemoryinfo",
        "Returns an object containing information about memory usage.\n",
        {
            {"mode", RPCArg::Type::STR, RPCArg::Default{"stats"},
             "determines what kind of information is returned.\n"
             "  - \"stats\" returns general statistics about memory usage in the daemon.\n"
             "  - \"mallocinfo\" returns an XML string describing low-level heap state (only available if compiled with glibc)."},
        },
        {
            RPCResult{"mode \"stats\"", T::OBJ, "", "",
                      {
                          {T::OBJ, "locked", "Information about locked memory manager",
                           {
                               {T::NUM, "used", "Number of bytes used"},
                               {T::NUM, "free", "Number of bytes available in current arenas"},
                               {T::NUM, "total", "Total number of bytes managed"},
                               {T::NUM, "locked", "Amount of bytes that succeeded locking. If this number is smaller than total, locking pages failed at some point and key data could be swapped to disk."},
                               {T::NUM, "chunks_used", "Number allocated chunks"},
                               {T::NUM, "chunks_free", "Number unused chunks"},
                           }},
                      }},
            RPCResult{"mode \"mallocinfo\"", T::STR, "", "\"<malloc version=\"1\">...\""},
        },
        CliHelpExample("getmemoryinfo", "") + RpcHelpExample("getmemoryinfo", ""),
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            // Reads the argument through the declaration above, so an omitted mode arrives as the
            // declared default "stats" and takes the first branch. The comparisons are exact:
            // "Stats" would end in the error below.
            const std::string& mode{self.ArgValue<const std::string&>(0)};
            if (mode == "stats") return RpcNodeLockedStats();
            if (mode == "mallocinfo") return RpcNodeMallocInfo();
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "unknown mode " + mode);
        }};
}

RPCHelpMan getgeneralinfo()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "getgeneralinfo",
        "Returns data about the Tarnwick daemon.\n",
        {},
        {
            RPCResult{T::OBJ, "", "",
                      {
                          {T::STR, "clientversion", "Client version"},
                          {T::STR, "useragent", "Client name"},
                          {T::STR, "datadir", "Data directory path"},
                          {T::STR, "blocksdir", "Blocks directory path"},
                          {T::NUM, "startuptime", "Startup time"},
                      }},
        },
        CliHelpExample("getgeneralinfo", "") + RpcHelpExample("getgeneralinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const ArgsManager& args{EnsureAnyArgsman(request.context)};
            UniValue obj{UniValue::VOBJ};
            obj.pushKV("clientversion", FullVersionString());
            obj.pushKV("useragent", std::string{g_user_agent});
            // Asks for the directory of the network in use, not the base directory that several
            // networks can share.
            obj.pushKV("datadir", fs::PathToString(args.DataDirPath(/*net_specific=*/true)));
            obj.pushKV("blocksdir", fs::PathToString(args.BlocksDirPath()));
            // The node clock follows mock time, the uptime does not: under mock time the start
            // moves with it.
            const auto now{std::chrono::duration_cast<std::chrono::nanoseconds>(NodeClock::now().time_since_epoch())};
            // Brought to nanoseconds like the clock reading above, so that the two can be
            // subtracted without losing fractions of a second.
            const auto uptime{std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyUptime())};
            // Subtract first, then cut to whole seconds. With the clock at 1000.2 s and an uptime
            // of 0.5 s the start is 999.7 s, reported as 999; cutting both values first would give
            // 1000 - 0 = 1000.
            obj.pushKV("startuptime", int64_t{(now - uptime).count() / 1'000'000'000});
            return obj;
        }};
}

// Switches every named category on or off, in list order. Each name takes effect at once and
// nothing is rolled back: for ["http", "nosuch"] the http category is already switched when the
// second name raises the error.
void ApplyLogCategoryList(UniValue cats, bool enable)
{
    // Throws if the value is not an array; the logging handler tests for that before it calls. The
    // reference points into the by-value parameter, which lives until the function returns.
    const UniValue& list{cats.get_array()};
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string& name{list[i].get_str()};
        // Both logger calls report whether the name was recognised, not whether the state changed,
        // as the error below depends on it. An entry that is not a string has already thrown in
        // get_str.
        const bool known{enable ? GetLogger().EnableCategoryByName(name) : GetLogger().DisableCategoryByName(name)};
        if (!known) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "unknown logging category " + name);
    }
}

// The help text contains the logger's own category list, so it is put together when this function
// runs and needs no edit when a category is added.
RPCHelpMan logging()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "logging",
        "Gets and sets the logging configuration.\n"
        "When called without an argument, returns the list of categories with status that are currently being debug logged or not.\n"
        "When called with arguments, adds or removes categories from debug logging and return the lists above.\n"
        "The arguments are evaluated in order \"include\", \"exclude\".\n"
        "If an item is both included and excluded, it will thus end up being excluded.\n"
        "The valid logging categories are: " +
            GetLogger().CategoryListText() +
            "\n"
            "In addition, the following are available as category names with special meanings:\n"
            "  - \"all\",  \"1\" : represent all logging categories.\n",
        {
            {"include", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "The categories to add to debug logging",
             {
                 {"include_category", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "the valid logging category"},
             }},
            {"exclude", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "The categories to remove from debug logging",
             {
                 {"exclude_category", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "the valid logging category"},
             }},
        },
        {
            RPCResult{T::OBJ_USER_KEYS, "", "keys are the logging categories, and values indicates its status",
                      {
                          {T::BOOL, "category", "if being debug logged or not. false:inactive, true:active"},
                      }},
        },
        CliHelpExample("logging", "\"[\\\"all\\\"]\" \"[\\\"http\\\"]\"") +
            RpcHelpExample("logging", "[\"all\"], [\"libevent\"]"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            VLog::Logger& logger{GetLogger()};
            // Snapshot of the category bits before either list is applied; it is compared with a
            // second one to find what the call as a whole changed.
            const uint64_t before{logger.GetCategoryMask()};
            // An omitted or null list is skipped, so a client can pass null here to use only the
            // second one. Include runs before exclude, which is what lets exclude win: "http" in
            // both lists ends up off.
            if (request.params.size() > 0 && request.params[0].isArray()) ApplyLogCategoryList(request.params[0], true);
            if (request.params.size() > 1 && request.params[1].isArray()) ApplyLogCategoryList(request.params[1], false);
            // Taken after both lists, so only the net effect counts. If libevent was off and is
            // both included and excluded, its bit is equal in both snapshots and the XOR below
            // yields zero for it.
            const uint64_t after{logger.GetCategoryMask()};
            // libevent keeps a switch of its own; touch it only when this call saw the bit change.
            if ((before ^ after) & VLog::LIBEVENT) SetHTTPServerDebugLogging(logger.CategoryEnabled(VLog::LIBEVENT));

            UniValue result{UniValue::VOBJ};
            // Reports the state after the changes and covers every listed category, not just those
            // named in the call. Without arguments this is all the handler does.
            for (const auto& category : logger.ListCategories()) result.pushKV(category.category, category.active);
            return result;
        }};
}

// Yields an object with one entry keyed by the index name, or an empty object if the filter names
// another index. An empty filter lets every index through. The empty object lets the caller merge
// results without checking for a match.
UniValue IndexSummaryToJson(const IndexSummary& summary, const std::string& index_name)
{
    UniValue obj{UniValue::VOBJ};
    if (!index_name.empty() && index_name != summary.name) return obj;
    UniValue entry{UniValue::VOBJ};
    entry.pushKV("synced", summary.synced);
    entry.pushKV("best_block_height", summary.best_block_height);
    obj.pushKV(summary.name, std::move(entry));
    return obj;
}

RPCHelpMan getindexinfo()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "getindexinfo",
        "\nReturns the status of one or all available indices currently running in the node.\n",
        {
            {"index_name", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Filter results for an index with a specific name."},
        },
        {
            RPCResult{T::OBJ_USER_KEYS, "", "",
                      {
                          {T::OBJ, "name", "The name of the index",
                           {
                               {T::BOOL, "synced", "Whether the index is synced or not"},
                               {T::NUM, "best_block_height", "The block height to which the index is synced"},
                           }},
                      }},
        },
        CliHelpExample("getindexinfo", "") + RpcHelpExample("getindexinfo", "") +
            CliHelpExample("getindexinfo", "txindex") + RpcHelpExample("getindexinfo", "\"txindex\""),
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            // A null pointer stands for an omitted argument. It is turned into an empty string
            // below, so leaving the argument out and passing "" both list every running index.
            const std::string* filter{self.MaybeArg<const std::string*>(0)};
            const std::string index_name{filter ? *filter : std::string{}};
            UniValue result{UniValue::VOBJ};
            // Takes the common base class, so one lambda serves all the index kinds below. Merging
            // an empty object adds no key, which is how filtered indexes vanish; a name that
            // matches nothing gives {} and no error.
            const auto add{[&](const BaseIndex& index) {
                result.pushKVs(IndexSummaryToJson(index.GetSummary(), index_name));
            }};
            // The two single indexes are global pointers that are null when the index is not
            // running, so each is tested before it is dereferenced. Block filter indexes can be
            // several and are visited through a callback.
            if (g_tx_index) add(*g_tx_index);
            if (g_coin_stats_index) add(*g_coin_stats_index);
            ForEachBlockFilterIndex([&](BlockFilterIndex& index) { add(index); });
            return result;
        }};
}

RPCHelpMan setmocktime()
{
    return RPCHelpMan{
        "setmocktime",
        "\nSet the local time to given timestamp (-regtest only)\n",
        {
            {"timestamp", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
             "UNIX epoch time\n"
             "Pass 0 to go back to using the system time."},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Checked before anything else, so on a chain that cannot be mocked the call fails
            // without touching the clock or reading the argument.
            if (!Params().IsMockableChain()) {
                throw std::runtime_error("setmocktime is for regression testing (-regtest mode) only");
            }
            // Readers of the clock that hold cs_main see one time for the whole of their work.
            LOCK(cs_main);
            const int64_t time{request.params[0].getInt<int64_t>()};
            // One unsigned comparison covers both ends of the range: a negative time such as -1
            // becomes 18446744073709551615 and exceeds the maximum. Zero passes, as it is the
            // request to return to system time.
            if (static_cast<uint64_t>(time) > static_cast<uint64_t>(MAX_MOCK_TIME_SECONDS)) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Mocktime must be in the range [0, %s], not %s.", MAX_MOCK_TIME_SECONDS, time));
            }
            SetMockTimeSeconds(time);
            const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
            // Chain clients get the same value as the node, zero included, so that they switch to
            // mock time and back together with it. With no clients the loop does nothing.
            for (const auto& chain_client : node_context.chain_clients) chain_client->setMockTime(time);
            return UniValue::VNULL;
        }};
}

RPCHelpMan mockscheduler()
{
    return RPCHelpMan{
        "mockscheduler",
        "\nBump the scheduler into the future (-regtest only)\n",
        {
            {"delta_time", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "Number of seconds to forward the scheduler into the future."},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            if (!Params().IsMockableChain()) {
                throw std::runtime_error("mockscheduler is for regression testing (-regtest mode) only");
            }
            const int64_t delta_seconds{request.params[0].getInt<int64_t>()};
            // Subtracting one in unsigned arithmetic rejects zero too: 0 wraps to the largest
            // 64-bit value, 1 gives 0 and passes, 3600 gives 3599 and passes, 3601 gives 3600 and
            // fails. Negative values become huge and fail as well.
            if (static_cast<uint64_t>(delta_seconds) - 1 > 3599) {
                throw std::runtime_error("delta_time must be between 1 and 3600 seconds (1 hr)");
            }
            const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
            const std::chrono::seconds delta{delta_seconds};
            // A node without a scheduler ends in a failed check and an error reply here, before a
            // null pointer could be dereferenced.
            CScheduler& scheduler{*CHECK_NONFATAL(node_context.scheduler)};
            // Moves the queued tasks closer by the given time; this thread does not run them. That
            // is why the steps below wait for the scheduler thread before they drain the
            // validation queue.
            scheduler.MockForward(delta);
            // The tasks that became due must have run, and queued their events, before the
            // validation queue is drained; otherwise their events could arrive after the reply.
            RpcNodeWaitForDueTasks(scheduler);
            // Events raised by the tasks that became due reach their listeners before the reply.
            CHECK_NONFATAL(node_context.validation_signals)->SyncWithValidationInterfaceQueue();
            // Clients come last, after the node's own due tasks have run and their validation
            // events have been delivered, so their forwarded work starts from a node that has
            // caught up.
            for (const auto& chain_client : node_context.chain_clients) chain_client->schedulerMockForward(delta);
            return UniValue::VNULL;
        }};
}

RPCHelpMan format()
{
    return RPCHelpMan{
        "format",
        "\nFormat data we have about an RPC command in the format specified\n",
        {
            {"command", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Command to query"},
            {"output", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Output format. Accepted values: args_cli"},
        },
        {RPCResult{RPCResult::Type::STR, "data", "Formated data about command"}},
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::string command{request.params[0].get_str()};
            // The copy keeps the method name "format", which tells the help run to read the output
            // format from the second parameter.
            JSONRPCRequest help_request{request};
            // Set on the copy because the incoming request is const. The parameters are left as
            // they came: the command's name stays first and the output format second.
            help_request.mode = JSONRPCRequest::HELP;
            try {
                // The return value is dropped on purpose: the text is expected as a thrown
                // UniValue, whose "message" member becomes the reply. Exceptions of other types
                // pass through this handler.
                g_rpc_command_table.executeMethod(command, help_request);
            } catch (const UniValue& error) {
                return error.find_value("message");
            }
            // Reached only when the call returned without throwing, in which case there is no text
            // to hand back.
            return UniValue::VNULL;
        }};
}

// Shared builder of echo and echojson, which differ on the server only in the name passed in. A
// change to the arguments or the handler therefore affects both commands.
RPCHelpMan echo(const std::string& name)
{
    std::vector<RPCArg> args;
    for (int i = 0; i < 10; ++i) {
        // The type check is switched off because the arguments are declared as strings but may be
        // any JSON value; otherwise a number or an object would be refused before it could be
        // echoed. The names run from arg0 to arg9.
        args.emplace_back("arg" + std::to_string(i), RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "",
                          RPCArgOpts{.no_type_check = true});
    }
    return RPCHelpMan{
        name,
        "\nSimply echo back the input arguments. This command is for testing.\n"
        "\nIt will return an internal bug report when arg9='trigger_internal_bug' is passed.\n"
        "\nThe difference between echo and echojson is that echojson has argument conversion enabled in the client-side table in "
        "tarnwick-cli. There is no server-side difference.",
        std::move(args),
        {RPCResult{RPCResult::Type::ANY_TYPE, "", "Returns whatever was passed in"}},
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The size is tested first, as arg9 sits at index 9 and exists only when ten
            // parameters were sent. The type test then keeps get_str from throwing on a number or
            // an object, which is simply echoed.
            if (request.params.size() > 9 && request.params[9].isStr()) {
                CHECK_NONFATAL(request.params[9].get_str() != "trigger_internal_bug");
            }
            // Returns the parameter list itself, so one argument still comes back inside the list:
            // [5] gives [5], not 5.
            return request.params;
        }};
}

// Overload without parameters, needed because the command table stores a plain function without
// arguments. It must stay distinct from the builder above, which takes the name.
RPCHelpMan echo() { return echo("echo"); }
RPCHelpMan echojson() { return echo("echojson"); }

RPCHelpMan echoipc()
{
    return RPCHelpMan{
        "echoipc",
        "\nEcho back the input argument, passing it through a spawned process in a multiprocess build.\n"
        "This command is for testing.\n",
        {
            {"arg", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The string to echo"},
        },
        {RPCResult{RPCResult::Type::STR, "echo", "The echoed string."}},
        CliHelpExample("echo", "\"Hello world\"") + RpcHelpExample("echo", "\"Hello world\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
            // The init interface makes the echo object, so it has to be set in the node context; a
            // null pointer fails the check and becomes an error reply.
            interfaces::Init& init{*CHECK_NONFATAL(node_context.init)};
            // This program has no inter-process channel: the echo object lives in this process.
            const std::unique_ptr<interfaces::Echo> echo{CHECK_NONFATAL(init.makeEcho())};
            // Unlike echo, this accepts only a string: get_str throws on any other type. The
            // object is owned by the local pointer and destroyed once the reply has been built.
            return echo->echo(request.params[0].get_str());
        }};
}

void RegisterNodeRPCCommands(RPCCommandTable& table)
{
    // Static because the table is handed pointers to these entries: they have to outlive this
    // function. For the overloaded echo, the entry's expected function type picks the version
    // without parameters.
    static const CRPCCommand commands[]{
        {"control", &getmemoryinfo},
        {"control", &getgeneralinfo},
        {"control", &logging},
        {"util", &getindexinfo},
        {"hidden", &setmocktime},
        {"hidden", &mockscheduler},
        {"hidden", &format},
        {"hidden", &echo},
        {"hidden", &echojson},
        {"hidden", &echoipc},
    };
    // The loop variable must remain a reference. With a copy, the address passed on would be that
    // of a temporary that is gone after each round, not that of the static entry.
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
