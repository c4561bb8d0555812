// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_SERVER_H
#define TARNWICK_RPC_SERVER_H

#include <rpc/command.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/** The process-wide RPC dispatcher. Read without a lock: changed only while no call can be dispatched. */
class RPCCommandTable
{
public:
    RPCCommandTable() = default;

    std::string help(const std::string& name, const JSONRPCRequest& helpreq) const;
    /** Runs the request's method; throws JSON-RPC error objects. */
    UniValue execute(const JSONRPCRequest& request) const;
    /** Runs the named method with the given request, whatever method the request names. */
    UniValue executeMethod(const std::string& method, const JSONRPCRequest& request) const;
    /** Every name in the table, also names whose commands were all removed. */
    std::vector<std::string> listCommands() const;
    /** The argument-map rows of every command. */
    UniValue dumpArgMap(const JSONRPCRequest& request) const;
    /** Registers a command; raises NonFatalCheckError while the server runs. */
    void appendCommand(const std::string& name, const CRPCCommand* pcmd);
    /** Unregisters every occurrence of the pointer under the name; false when none was there. */
    bool removeCommand(const std::string& name, const CRPCCommand* pcmd);

private:
    std::map<std::string, std::vector<const CRPCCommand*>> mapCommands;
};

extern RPCCommandTable g_rpc_command_table;

/** True while the server accepts calls. */
extern std::atomic<bool> g_rpc_running;
bool IsRPCRunning();

/** Sets the text that calls during warm-up are refused with. */
void SetRPCWarmupStatus(const std::string& status);
/** Ends warm-up; ending it twice is a broken invariant and ends the process. */
void SetRPCWarmupFinished();
/** Whether warm-up is on; copies the status text into the output when one is given. */
bool IsRPCInWarmup(std::string* out_status);
/** Puts RPC back into warm-up with the status text; for tests of the warm-up replies only. */
void RestartRPCWarmupForTesting(const std::string& status);

/** A command whose actor runs now. */
struct RPCCommandExecutionInfo {
    std::string method;
    std::chrono::steady_clock::time_point start;
};
/** The commands running now, in start order. */
std::vector<RPCCommandExecutionInfo> ListActiveRPCCommands();

/** Runs one command: named parameters mapped to positions, failures turned into JSON-RPC errors. */
bool RunCommandHandler(const CRPCCommand& command, const JSONRPCRequest& request, UniValue& result,
                       bool last_handler);

/** The positional params for a params object, given a command's argument names; throws -8 errors. */
UniValue TransformNamedArguments(const UniValue& params, const std::vector<std::pair<std::string, bool>>& arg_names);

/** Executes one call on g_rpc_command_table and returns its reply object; with catch_errors, errors
 *  become error replies, else they pass to the caller. */
UniValue JSONRPCExecOne(const JSONRPCRequest& request, bool catch_errors);

// ---------------------------------------------------------------------------------------------
// Lifecycle, deadline timers and deprecation switches

/** Opens the server for calls. */
void StartRPC();
/** Closes it: interruption points raise "Shutting down" from now on. Runs once per process. */
void InterruptRPC();
/** Ends RPC after InterruptRPC: pending timers are dropped and the cookie deleted. Runs once per
 *  process; called while the server is still open it ends the process. */
void StopRPC();
/** Returns while RPC runs, else raises -9 "Shutting down"; long commands call it between steps. */
void RpcInterruptionPoint();
/** Whether the operator re-enabled the deprecated behaviour: an exact -deprecatedrpc value. */
bool IsDeprecatedRPCEnabled(const std::string& method);

/** One pending deadline timer; destroying it cancels it when it has not fired. */
class RPCTimerBase
{
public:
    virtual ~RPCTimerBase() = default;
};

/** Where deadline timers run: a backend makes timers that call a function once after a delay. */
class RPCTimerInterface
{
public:
    virtual ~RPCTimerInterface() = default;
    virtual const char* Name() = 0;
    /** A timer, owned by the caller, that runs the function once after the delay. */
    virtual RPCTimerBase* NewTimer(std::function<void()> func, int64_t millis) = 0;
};

/** Installs the backend unless one is installed. Start-up and shutdown only: no lock. */
void RPCSetTimerInterfaceIfUnset(RPCTimerInterface* iface);
/** Installs the backend in place of any other. */
void RPCSetTimerInterface(RPCTimerInterface* iface);
/** Removes the backend when it is the installed one. */
void RPCUnsetTimerInterface(RPCTimerInterface* iface);
/** Runs the function once after the delay, replacing an earlier timer of the same name; -32603
 *  "No timer handler registered for RPC" without a backend. */
void RPCRunLater(const std::string& name, std::function<void()> func, int64_t seconds);

namespace rpc_server_detail {
/** Makes the lifecycle startable again, as in a fresh process: closed, once-only marks unused,
 *  no timers. For tests that run the server several times in one process. */
void ResetRPCLifecycle();
} // namespace rpc_server_detail

#endif // TARNWICK_RPC_SERVER_H
