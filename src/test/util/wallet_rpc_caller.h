// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_WALLET_RPC_CALLER_H
#define TARNWICK_TEST_UTIL_WALLET_RPC_CALLER_H

#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/rpc_table_caller.h>
#include <test/util/wallet_requests.h>
#include <univalue/univalue.h>
#include <wallet/rpc/wallet.h>

#include <string>
#include <utility>
#include <vector>

/**
 * The wallet command table over a WalletRequestFixture: each call goes through the table as the server
 * sends it, to the wallet named in its endpoint path, every reply checked against its command's
 * description (-rpcdoccheck). One test thread drives it.
 */
class WalletRpcCaller : public WalletRequestFixture
{
public:
    explicit WalletRpcCaller(int blocks) : WalletRequestFixture{blocks} {}
    WalletRpcCaller(int blocks, const WalletTestNode::Options& node_options) : WalletRequestFixture{blocks, node_options} {}

    /** The request of method on wallet `wallet_name` (through its endpoint path). */
    JSONRPCRequest WalletRequest(const std::string& wallet_name, const std::string& method, UniValue params)
    {
        JSONRPCRequest request;
        request.strMethod = method;
        request.params = std::move(params);
        request.URI = "/wallet/" + wallet_name;
        request.m_wallet_restriction = "";
        request.context = &context;
        return request;
    }

    /** The reply; an error is thrown as the JSON-RPC error object. */
    UniValue CallWallet(const std::string& wallet_name, const std::string& method, UniValue params = UniValue{UniValue::VARR})
    {
        return caller.Table().execute(WalletRequest(wallet_name, method, std::move(params)));
    }

    /** (code, message) of a call that must fail, or (0, "no error"). */
    std::pair<int, std::string> WalletError(const std::string& wallet_name, const std::string& method,
                                            UniValue params = UniValue{UniValue::VARR})
    {
        try {
            CallWallet(wallet_name, method, std::move(params));
        } catch (const UniValue& error) {
            return {error["code"].getInt<int>(), error["message"].get_str()};
        }
        return {0, "no error"};
    }

    /** A JSON array of the values. */
    static UniValue Params(std::vector<UniValue> values)
    {
        UniValue arr{UniValue::VARR};
        for (UniValue& v : values) arr.push_back(std::move(v));
        return arr;
    }

    RpcTableCaller caller{&RegisterWalletCommandRows};

private:
    static void RegisterWalletCommandRows(RPCCommandTable& table)
    {
        for (const CRPCCommand& row : wallet::WalletRPCCommands()) table.appendCommand(row.name, &row);
    }
};

#endif // TARNWICK_TEST_UTIL_WALLET_RPC_CALLER_H
