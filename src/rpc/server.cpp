// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/server.h>

#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <list>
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
            JSONRPCRequest positional{request};
            positional.params = TransformNamedArguments(request.params, command.argNames);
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
