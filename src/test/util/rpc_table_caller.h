// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_RPC_TABLE_CALLER_H
#define TARNWICK_TEST_UTIL_RPC_TABLE_CALLER_H

#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/forced_settings.h>
#include <univalue/univalue.h>

#include <string>
#include <utility>

namespace node {
struct NodeContext;
} // namespace node

/**
 * Commands on a table of their own, called as the server calls them, over a node context (or none),
 * with -rpcdoccheck forced for the caller's life so that every reply is checked against its command's
 * description. One test thread drives it.
 */
class RpcTableCaller
{
public:
    /** Fills the table with `register_commands`; more can be added through Table(). */
    explicit RpcTableCaller(void (*register_commands)(RPCCommandTable&), node::NodeContext* context = nullptr)
        : m_context{context}
    {
        m_settings.Force("-rpcdoccheck", true);
        register_commands(m_table);
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    }

    RPCCommandTable& Table() { return m_table; }

    /** Calls from now on come from a user who may use any wallet, as the node's own users do. By
     *  default the caller may use none, and the commands closed to wallet-restricted users refuse it. */
    void AllowAnyWallet() { m_wallet_restriction.clear(); }

    /** The reply; an error is thrown as the JSON-RPC error object. */
    UniValue Call(const std::string& method, UniValue params)
    {
        JSONRPCRequest request;
        request.strMethod = method;
        request.params = std::move(params);
        if (m_context) request.context = m_context;
        request.m_wallet_restriction = m_wallet_restriction;
        return m_table.execute(request);
    }

    /** (code, message) of a call that must fail, or (0, "no error"). */
    std::pair<int, std::string> Error(const std::string& method, UniValue params)
    {
        try {
            Call(method, std::move(params));
        } catch (const UniValue& error) {
            return {error["code"].getInt<int>(), error["message"].get_str()};
        }
        return {0, "no error"};
    }

private:
    node::NodeContext* m_context;
    std::string m_wallet_restriction{JSONRPCRequest{}.m_wallet_restriction};
    ForcedSettings m_settings;
    RPCCommandTable m_table;
};

#endif // TARNWICK_TEST_UTIL_RPC_TABLE_CALLER_H
