// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/node.h>

#include <clientversion.h>
#include <common/args.h>
#include <common/system.h>
#include <httpserver.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <logging.h>
#include <net.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <support/lockedpool.h>
#include <util/fs.h>
#include <util/time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

/** The C library's XML heap report, or the empty string when it cannot be had. */
std::string RpcNodeMallocInfo()
{
#ifdef __GLIBC__
    char* ptr{nullptr};
    size_t size{0};
    FILE* stream{open_memstream(&ptr, &size)};
    if (!stream) return "";
    malloc_info(0, stream);
    std::fclose(stream);
    if (!ptr) return "";
    std::string report{ptr, size};
    std::free(ptr);
    return report;
#else
    return "";
#endif
}

UniValue RpcNodeLockedStats()
{
    // One call, so the six figures come from one pass under the pool's mutex.
    const LockedPool::Stats stats{LockedPoolManager::Instance().GetStats()};
    UniValue locked{UniValue::VOBJ};
    locked.pushKV("used", uint64_t{stats.used});
    locked.pushKV("free", uint64_t{stats.free});
    locked.pushKV("total", uint64_t{stats.total});
    locked.pushKV("locked", uint64_t{stats.locked});
    locked.pushKV("chunks_used", uint64_t{stats.chunks_used});
    locked.pushKV("chunks_free", uint64_t{stats.chunks_free});
    UniValue obj{UniValue::VOBJ};
    obj.pushKV("locked", std::move(locked));
    return obj;
}

} // namespace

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
        "Returns data about the veldrin daemon.\n",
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
            obj.pushKV("datadir", fs::PathToString(args.DataDirPath(/*net_specific=*/true)));
            obj.pushKV("blocksdir", fs::PathToString(args.BlocksDirPath()));
            // The node clock follows mock time, the uptime does not: under mock time the start
            // moves with it.
            const auto now{std::chrono::duration_cast<std::chrono::nanoseconds>(NodeClock::now().time_since_epoch())};
            const auto uptime{std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyUptime())};
            obj.pushKV("startuptime", int64_t{(now - uptime).count() / 1'000'000'000});
            return obj;
        }};
}

void ApplyLogCategoryList(UniValue cats, bool enable)
{
    const UniValue& list{cats.get_array()};
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string& name{list[i].get_str()};
        const bool known{enable ? GetLogger().EnableCategoryByName(name) : GetLogger().DisableCategoryByName(name)};
        if (!known) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "unknown logging category " + name);
    }
}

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
            const uint64_t before{logger.GetCategoryMask()};
            if (request.params.size() > 0 && request.params[0].isArray()) ApplyLogCategoryList(request.params[0], true);
            if (request.params.size() > 1 && request.params[1].isArray()) ApplyLogCategoryList(request.params[1], false);
            const uint64_t after{logger.GetCategoryMask()};
            // libevent keeps a switch of its own; touch it only when this call saw the bit change.
            if ((before ^ after) & VLog::LIBEVENT) SetHTTPServerDebugLogging(logger.CategoryEnabled(VLog::LIBEVENT));

            UniValue result{UniValue::VOBJ};
            for (const auto& category : logger.ListCategories()) result.pushKV(category.category, category.active);
            return result;
        }};
}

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
            CliHelpExample("getindexinfo", "txindex") + RpcHelpExample("getindexinfo", "txindex"),
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            const std::string* filter{self.MaybeArg<const std::string*>(0)};
            const std::string index_name{filter ? *filter : std::string{}};
            UniValue result{UniValue::VOBJ};
            const auto add{[&](const BaseIndex& index) {
                result.pushKVs(IndexSummaryToJson(index.GetSummary(), index_name));
            }};
            if (g_tx_index) add(*g_tx_index);
            if (g_coin_stats_index) add(*g_coin_stats_index);
            ForEachBlockFilterIndex([&](BlockFilterIndex& index) { add(index); });
            return result;
        }};
}

void RegisterNodeRPCCommands(RPCCommandTable& table)
{
    static const CRPCCommand commands[]{
        {"control", &getmemoryinfo},
        {"control", &getgeneralinfo},
        {"control", &logging},
        {"util", &getindexinfo},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
