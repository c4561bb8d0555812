// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/server.h>

#include <common/args.h>
#include <common/system.h>
#include <httprpc.h>
#include <interfaces/wallet.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/server_util.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <any>
#include <condition_variable>
#include <list>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>

RPCCommandTable g_rpc_command_table;
std::atomic<bool> g_rpc_running{false};

namespace {

Mutex g_rpc_warmup_mutex;
bool fRPCInWarmup GUARDED_BY(g_rpc_warmup_mutex){true};
std::string rpcWarmupStatus GUARDED_BY(g_rpc_warmup_mutex){"RPC server started"};

Mutex g_active_commands_mutex;
std::list<RPCCommandExecutionInfo> g_active_commands GUARDED_BY(g_active_commands_mutex);

/** Lists a command as running for as long as it lives. */
class ActiveCommandGuard
{
public:
    explicit ActiveCommandGuard(const std::string& method)
    {
        LOCK(g_active_commands_mutex);
        m_it = g_active_commands.insert(g_active_commands.end(), {method, std::chrono::steady_clock::now()});
    }
    ~ActiveCommandGuard()
    {
        LOCK(g_active_commands_mutex);
        g_active_commands.erase(m_it);
    }
    ActiveCommandGuard(const ActiveCommandGuard&) = delete;
    ActiveCommandGuard& operator=(const ActiveCommandGuard&) = delete;

private:
    std::list<RPCCommandExecutionInfo>::iterator m_it;
};

UniValue InvalidParameter(const std::string& message) { return MakeJsonRpcError(RPC_INVALID_PARAMETER, message); }

} // namespace

bool IsRPCRunning() { return g_rpc_running; }

void SetRPCWarmupStatus(const std::string& status)
{
    LOCK(g_rpc_warmup_mutex);
    rpcWarmupStatus = status;
}

void SetRPCWarmupFinished()
{
    LOCK(g_rpc_warmup_mutex);
    if (!fRPCInWarmup) AssertionFail(__FILE__, __LINE__, __func__, "fRPCInWarmup");
    fRPCInWarmup = false;
}

bool IsRPCInWarmup(std::string* out_status)
{
    LOCK(g_rpc_warmup_mutex);
    if (out_status) *out_status = rpcWarmupStatus;
    return fRPCInWarmup;
}

void RestartRPCWarmupForTesting(const std::string& status)
{
    LOCK(g_rpc_warmup_mutex);
    fRPCInWarmup = true;
    rpcWarmupStatus = status;
}

std::vector<RPCCommandExecutionInfo> ListActiveRPCCommands()
{
    LOCK(g_active_commands_mutex);
    return {g_active_commands.begin(), g_active_commands.end()};
}

UniValue TransformNamedArguments(const UniValue& params, const std::vector<std::pair<std::string, bool>>& arg_names)
{
    const std::vector<std::string>& keys{params.get_keys()};
    const std::vector<UniValue>& values{params.get_values()};
    std::unordered_map<std::string, const UniValue*> args_in;
    for (size_t i{0}; i < keys.size(); ++i) {
        if (!args_in.emplace(keys[i], &values[i]).second) {
            throw InvalidParameter("Parameter " + keys[i] + " specified multiple times");
        }
    }
    // An "args" array carries positional params beside the named ones.
    const UniValue* positional{nullptr};
    if (auto it{args_in.find("args")}; it != args_in.end() && it->second->isArray()) {
        positional = it->second;
        args_in.erase(it);
    }

    UniValue out{UniValue::VARR};
    int hole{0};
    int initial_hole{0};
    std::optional<std::string> first_positional;
    // An empty object, one with members, or null once the options object comes from "args".
    UniValue options{UniValue::VOBJ};
    const auto has_options{[&] { return options.isObject() && !options.empty(); }};

    for (const auto& [pattern, named_only] : arg_names) {
        auto found{args_in.end()};
        for (const std::string& alt : SplitString(pattern, '|')) {
            found = args_in.find(alt);
            if (found != args_in.end()) break;
        }
        if (named_only) {
            if (has_options()) {
                if (found != args_in.end()) {
                    if (options.exists(found->first)) {
                        throw InvalidParameter("Parameter " + found->first + " specified multiple times");
                    }
                    options.pushKVEnd(found->first, *found->second);
                    args_in.erase(found);
                }
            } else if (options.isObject()) {
                if (positional && positional->size() > static_cast<size_t>(hole)) {
                    options = UniValue{};
                } else if (found != args_in.end()) {
                    options.pushKVEnd(found->first, *found->second);
                    args_in.erase(found);
                }
            }
            continue;
        }
        if (found != args_in.end() || has_options()) {
            for (; hole > 0; --hole) out.push_back(UniValue{});
            if (!first_positional) first_positional = pattern;
            if (found != args_in.end()) {
                if (has_options()) {
                    throw InvalidParameter("Parameter " + found->first + " conflicts with parameter " +
                                           options.get_keys().front());
                }
                out.push_back(*found->second);
                args_in.erase(found);
            }
            if (has_options()) {
                out.push_back(std::move(options));
                options = UniValue{UniValue::VOBJ};
            }
        } else {
            // Nulls fill holes only up to the last given position.
            ++hole;
            if (out.empty()) initial_hole = hole;
        }
    }

    if (positional) {
        if (static_cast<int32_t>(positional->size()) > initial_hole && first_positional) {
            throw InvalidParameter("Parameter " + *first_positional +
                                   " specified twice both as positional and named argument");
        }
        UniValue merged{*positional};
        for (size_t i{positional->size()}; i < out.size(); ++i) merged.push_back(out[i]);
        out = std::move(merged);
    }
    if (!args_in.empty()) {
        const std::string& name{args_in.begin()->first};
        if (options.isNull()) throw InvalidParameter("Cannot specify both 'options' and named parameter " + name);
        throw InvalidParameter("Unknown named parameter " + name);
    }
    return out;
}

bool RunCommandHandler(const CRPCCommand& command, const JSONRPCRequest& request, UniValue& result, bool last_handler)
{
    try {
        ActiveCommandGuard guard{request.strMethod};
        if (request.params.isObject()) {
            const JSONRPCRequest positional{request.WithParams(TransformNamedArguments(request.params, command.argNames))};
            return command.actor(positional, result, last_handler);
        }
        return command.actor(request, result, last_handler);
    } catch (const UniValue::type_error& e) {
        throw MakeJsonRpcError(RPC_TYPE_ERROR, e.what());
    } catch (const std::exception& e) {
        throw MakeJsonRpcError(RPC_MISC_ERROR, e.what());
    }
}

void RPCCommandTable::appendCommand(const std::string& name, const CRPCCommand* pcmd)
{
    // Dispatch reads the map without a lock, so it may change only while the server is stopped.
    if (IsRPCRunning()) throw NonFatalCheckError("!IsRPCRunning()", "./rpc/server", 331, "appendCommand");
    mapCommands[name].push_back(pcmd);
}

bool RPCCommandTable::removeCommand(const std::string& name, const CRPCCommand* pcmd)
{
    auto it{mapCommands.find(name)};
    if (it == mapCommands.end()) return false;
    const auto removed{std::erase(it->second, pcmd)};
    return removed > 0;
}

std::vector<std::string> RPCCommandTable::listCommands() const
{
    std::vector<std::string> names;
    names.reserve(mapCommands.size());
    for (const auto& [name, _] : mapCommands) names.push_back(name);
    return names;
}

UniValue RPCCommandTable::execute(const JSONRPCRequest& request) const
{
    return executeMethod(std::string{request.strMethod}, request);
}

UniValue RPCCommandTable::executeMethod(const std::string& method, const JSONRPCRequest& request) const
{
    {
        LOCK(g_rpc_warmup_mutex);
        if (fRPCInWarmup) throw MakeJsonRpcError(RPC_IN_WARMUP, rpcWarmupStatus);
    }
    UniValue result;
    if (auto it{mapCommands.find(method)}; it != mapCommands.end()) {
        const std::vector<const CRPCCommand*>& commands{it->second};
        for (size_t i{0}; i < commands.size(); ++i) {
            if (RunCommandHandler(*commands[i], request, result, i + 1 == commands.size())) return result;
        }
    }
    throw MakeJsonRpcError(RPC_METHOD_NOT_FOUND, "Method not found");
}

std::string RPCCommandTable::help(const std::string& name, const JSONRPCRequest& helpreq) const
{
    std::vector<std::pair<std::string, const CRPCCommand*>> sorted;
    for (const auto& [_, commands] : mapCommands) {
        if (commands.empty()) continue;
        sorted.emplace_back(commands.front()->category + commands.front()->name, commands.front());
    }
    std::sort(sorted.begin(), sorted.end());

    JSONRPCRequest request{helpreq};
    request.mode = JSONRPCRequest::HELP;
    request.params = UniValue{};

    std::string text;
    std::string category;
    std::set<intptr_t> seen;
    for (const auto& [_, pcmd] : sorted) {
        const CRPCCommand& cmd{*pcmd};
        if ((!name.empty() || cmd.category == "hidden") && cmd.name != name) continue;
        request.strMethod = cmd.name;
        if (!seen.insert(cmd.unique_id).second) continue;
        try {
            UniValue unused;
            cmd.actor(request, unused, true);
        } catch (const std::exception& e) {
            std::string help_text{e.what()};
            if (name.empty()) {
                if (const auto lf{help_text.find('\n')}; lf != std::string::npos) help_text.resize(lf);
                if (cmd.category != category) {
                    if (!category.empty()) text += "\n";
                    category = cmd.category;
                    text += "== " + CapitalizeFirst(category) + " ==\n";
                }
            }
            text += help_text + "\n";
        }
    }
    if (text.empty()) text = strprintf("help: unknown command: %s\n", name);
    text.pop_back();
    return text;
}

UniValue RPCCommandTable::dumpArgMap(const JSONRPCRequest& args_request) const
{
    JSONRPCRequest request{args_request};
    request.mode = JSONRPCRequest::ARG_MAP;
    UniValue ret{UniValue::VARR};
    for (const auto& [_, commands] : mapCommands) {
        UniValue result;
        for (size_t i{0}; i < commands.size(); ++i) {
            if (RunCommandHandler(*commands[i], request, result, i + 1 == commands.size())) {
                for (const UniValue& row : result.get_values()) ret.push_back(row);
                break;
            }
        }
    }
    return ret;
}

UniValue JSONRPCExecOne(const JSONRPCRequest& request, bool catch_errors)
{
    if (!catch_errors) {
        return MakeJsonRpcReply(g_rpc_command_table.execute(request), UniValue{}, request.id, request.m_json_version);
    }
    try {
        UniValue result{g_rpc_command_table.execute(request)};
        return MakeJsonRpcReply(std::move(result), UniValue{}, request.id, request.m_json_version);
    } catch (const UniValue& error) {
        return MakeJsonRpcReply(UniValue{}, error, request.id, request.m_json_version);
    } catch (const std::exception& e) {
        return MakeJsonRpcReply(UniValue{}, MakeJsonRpcError(RPC_MISC_ERROR, e.what()), request.id,
                                request.m_json_version);
    }
}

// ---------------------------------------------------------------------------------------------
// Lifecycle, deadline timers and the control commands

namespace {

// Guards the once-only marks, so that a waiting `stop` cannot miss the interruption.
Mutex g_rpc_lifecycle_mutex;
std::condition_variable g_rpc_interrupted_cv;
bool g_rpc_interrupted GUARDED_BY(g_rpc_lifecycle_mutex){false};
bool g_rpc_stopped GUARDED_BY(g_rpc_lifecycle_mutex){false};

// Changed only by start-up and shutdown, while no command should schedule a timer; atomic all the
// same, as a command may still be running then.
std::atomic<RPCTimerInterface*> g_rpc_timer_interface{nullptr};

Mutex g_rpc_timers_mutex;
std::map<std::string, std::unique_ptr<RPCTimerBase>> g_rpc_timers GUARDED_BY(g_rpc_timers_mutex);

/** Waits up to the duration, or until RPC is interrupted, whichever comes first. */
void SleepUntilRPCInterrupted(std::chrono::milliseconds duration)
{
    WAIT_LOCK(g_rpc_lifecycle_mutex, lock);
    g_rpc_interrupted_cv.wait_for(lock, duration, []() EXCLUSIVE_LOCKS_REQUIRED(g_rpc_lifecycle_mutex) { return g_rpc_interrupted; });
}

RPCHelpMan getrpcinfo()
{
    return RPCHelpMan{
        "getrpcinfo",
        "\nReturns details of the RPC server.\n",
        {},
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::ARR, "active_commands", "All active commands",
                        {
                            {RPCResult::Type::OBJ, "", "Information about an active command",
                             {
                                 {RPCResult::Type::STR, "method", "The name of the RPC command"},
                                 {RPCResult::Type::NUM, "duration", "The running time in microseconds"},
                             }},
                        }},
                       {RPCResult::Type::STR, "logpath", "The complete file path to the debug log"},
                   }}},
        CliHelpExample("getrpcinfo", "") + RpcHelpExample("getrpcinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            UniValue active{UniValue::VARR};
            {
                LOCK(g_active_commands_mutex);
                const auto now{std::chrono::steady_clock::now()};
                for (const RPCCommandExecutionInfo& info : g_active_commands) {
                    UniValue entry{UniValue::VOBJ};
                    entry.pushKV("method", info.method);
                    entry.pushKV("duration", int64_t{std::chrono::duration_cast<std::chrono::microseconds>(now - info.start).count()});
                    active.push_back(std::move(entry));
                }
            }
            UniValue result{UniValue::VOBJ};
            result.pushKV("active_commands", std::move(active));
            result.pushKV("logpath", fs::PathToString(GetLogger().m_file_path));
            return result;
        }};
}

RPCHelpMan getrpcwhitelist()
{
    return RPCHelpMan{
        "getrpcwhitelist",
        "\nReturns whitelisted RPCs for the current user.\n",
        {},
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::OBJ_USER_KEYS, "methods", "List of RPCs that the user is allowed to call",
                        {
                            {RPCResult::Type::JSON_NULL, "rpc", "Key is name of RPC method, value is null"},
                        }},
                       {RPCResult::Type::OBJ_USER_KEYS, "wallets", "List of wallets that the user is allowed to access",
                        {
                            {RPCResult::Type::JSON_NULL, "wallet_name", "Key is name of wallet, value is null"},
                        }},
                   }}},
        CliHelpExample("getrpcwhitelist", "") + RpcHelpExample("getrpcwhitelist", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            UniValue methods{UniValue::VOBJ};
            for (const std::string& method : GetAllowedRPCMethods(request.authUser)) {
                methods.pushKV(method, UniValue{});
            }
            UniValue wallets{UniValue::VOBJ};
            if (!request.m_wallet_restriction.empty() && request.m_wallet_restriction != "-") {
                wallets.pushKV(request.m_wallet_restriction, UniValue{});
            }
            if (request.m_wallet_restriction.empty()) {
                // An unrestricted caller may use every loaded wallet.
                node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&request.context)};
                interfaces::WalletLoader* loader{node && *node ? (*node)->wallet_loader : nullptr};
                if (loader && loader->context()) {
                    for (const auto& wallet : loader->getWallets()) wallets.pushKV(wallet->getWalletName(), UniValue{});
                }
            }
            UniValue result{UniValue::VOBJ};
            result.pushKV("methods", std::move(methods));
            result.pushKV("wallets", std::move(wallets));
            return result;
        }};
}

RPCHelpMan help()
{
    return RPCHelpMan{
        "help",
        "\nList all commands, or get help for a specified command.\n",
        {
            {"command", RPCArg::Type::STR, RPCArg::DefaultText{"all commands"}, "The command to get help on"},
        },
        {
            RPCResult{RPCResult::Type::STR, "", "The help text"},
            RPCResult{RPCResult::Type::ANY_TYPE, "", ""},
        },
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& jsonRequest) -> UniValue {
            std::string command;
            if (jsonRequest.params.size() > 0) command = jsonRequest.params[0].get_str();
            if (command == "dump_all_command_conversions") {
                // Not documented: the client's conversion table is generated from it.
                return g_rpc_command_table.dumpArgMap(jsonRequest);
            }
            return g_rpc_command_table.help(command, jsonRequest);
        }};
}

RPCHelpMan stop()
{
    static const std::string RESULT{"Tarnwick stopping"};
    return RPCHelpMan{
        "stop",
        "\nRequest a graceful shutdown of Tarnwick.",
        {
            {"wait", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, "how long to wait in ms", RPCArgOpts{.hide_in_help = true}},
        },
        {RPCResult{RPCResult::Type::STR, "", "A string with the content '" + RESULT + "'"}},
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& jsonRequest) -> UniValue {
            const std::function<bool()>& shutdown_request{EnsureAnyNodeContext(jsonRequest.context).shutdown_request};
            if (!shutdown_request) {
                throw NonFatalCheckError("EnsureAnyNodeContext(jsonRequest.context).shutdown_request", "./rpc/server",
                                         180, "operator()");
            }
            if (!shutdown_request()) {
                throw NonFatalCheckError("(CHECK_NONFATAL(EnsureAnyNodeContext(jsonRequest.context).shutdown_request))()",
                                         "./rpc/server", 180, "operator()");
            }
            if (jsonRequest.params[0].isNum()) {
                // The wait ends early once RPC is interrupted, so that it never holds up the shutdown
                // it has just requested.
                const int wait_ms{jsonRequest.params[0].getInt<int>()};
                if (wait_ms > 0) SleepUntilRPCInterrupted(std::chrono::milliseconds{wait_ms});
            }
            return RESULT;
        }};
}

RPCHelpMan uptime()
{
    return RPCHelpMan{
        "uptime",
        "\nReturns the total uptime of the server.\n",
        {},
        {RPCResult{RPCResult::Type::NUM, "", "The number of seconds that the server has been running"}},
        CliHelpExample("uptime", "") + RpcHelpExample("uptime", ""),
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            return int64_t{std::chrono::duration_cast<std::chrono::seconds>(SteadyUptime()).count()};
        }};
}

/** The built-in commands, appended to the process-wide table before main runs. */
bool AppendControlRPCCommands(RPCCommandTable& table)
{
    static const CRPCCommand commands[]{
        {"control", &getrpcinfo},
        {"control", &getrpcwhitelist},
        {"control", &help},
        {"control", &stop},
        {"control", &uptime},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
    return true;
}

[[maybe_unused]] const bool g_rpc_control_commands_appended{AppendControlRPCCommands(g_rpc_command_table)};

} // namespace

void StartRPC()
{
    LogDebug(VLog::RPC, "Starting RPC\n");
    g_rpc_running.exchange(true);
}

void InterruptRPC()
{
    {
        LOCK(g_rpc_lifecycle_mutex);
        if (g_rpc_interrupted) return;
        g_rpc_interrupted = true;
        LogDebug(VLog::RPC, "Interrupting RPC\n");
        g_rpc_running = false;
    }
    g_rpc_interrupted_cv.notify_all();
}

void StopRPC()
{
    if (g_rpc_running) AssertionFail("./rpc/server", 370, "void StopRPC()", "!g_rpc_running");
    {
        LOCK(g_rpc_lifecycle_mutex);
        if (g_rpc_stopped) return;
        g_rpc_stopped = true;
    }
    LogDebug(VLog::RPC, "Stopping RPC\n");
    {
        // Destroying a timer cancels it; none of them fires from here on.
        LOCK(g_rpc_timers_mutex);
        g_rpc_timers.clear();
    }
    DeleteAuthCookie();
    LogDebug(VLog::RPC, "RPC stopped.\n");
}

void RpcInterruptionPoint()
{
    if (!IsRPCRunning()) throw MakeJsonRpcError(RPC_CLIENT_NOT_CONNECTED, "Shutting down");
}

bool IsDeprecatedRPCEnabled(const std::string& method)
{
    const std::vector<std::string> enabled{g_args_manager.GetStrings("-deprecatedrpc")};
    return std::find(enabled.begin(), enabled.end(), method) != enabled.end();
}

void RPCSetTimerInterfaceIfUnset(RPCTimerInterface* iface)
{
    RPCTimerInterface* none{nullptr};
    g_rpc_timer_interface.compare_exchange_strong(none, iface);
}

void RPCSetTimerInterface(RPCTimerInterface* iface)
{
    g_rpc_timer_interface = iface;
}

void RPCUnsetTimerInterface(RPCTimerInterface* iface)
{
    g_rpc_timer_interface.compare_exchange_strong(iface, nullptr);
}

void RPCRunLater(const std::string& name, std::function<void()> func, int64_t seconds)
{
    RPCTimerInterface* const backend{g_rpc_timer_interface.load()};
    if (!backend) throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "No timer handler registered for RPC");
    LOCK(g_rpc_timers_mutex);
    g_rpc_timers.erase(name);
    LogDebug(VLog::RPC, "queue run of timer %s in %i seconds (using %s)\n", name, seconds, backend->Name());
    g_rpc_timers.emplace(name, std::unique_ptr<RPCTimerBase>{backend->NewTimer(std::move(func), seconds * 1000)});
}

void rpc_server_detail::ResetRPCLifecycle()
{
    {
        LOCK(g_rpc_timers_mutex);
        g_rpc_timers.clear();
    }
    LOCK(g_rpc_lifecycle_mutex);
    g_rpc_running = false;
    g_rpc_interrupted = false;
    g_rpc_stopped = false;
}
