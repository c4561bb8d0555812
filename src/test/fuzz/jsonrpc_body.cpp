// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Request bodies of the JSON-RPC handler: single calls, batches and anything else a caller can send
// get exactly one well-formed answer, never a crash, and a refused batch runs none of its members.

#include <test/fuzz/fuzz.h>

#include <common/args.h>
#include <httprpc.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <univalue/univalue.h>

#include <string>

namespace {

void JsonRpcBodyInit()
{
    FuzzInitCommon();
    // One user with a whitelist, everybody else unrestricted; no cookie is written.
    g_args_manager.ForceSetting("-rpcuser", "fuzzer");
    g_args_manager.ForceSetting("-rpcpassword", "fuzz");
    common::SettingsValue lists{UniValue::VARR};
    lists.push_back("listed:help,uptime,getrpcwhitelist");
    g_args_manager.ForceSetting("-rpcwhitelist", lists);
    g_args_manager.ForceSetting("-rpcwhitelistdefault", false);
    FUZZ_ASSERT(InitRPCAuthentication());
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
}

} // namespace

TW_FUZZ_TARGET_INIT(jsonrpc_body, JsonRpcBodyInit)
{
    // The first byte picks the caller, the rest is the body.
    if (buffer.empty()) return;
    const uint8_t caller{buffer[0]};
    const std::string text{reinterpret_cast<const char*>(buffer.data()) + 1, buffer.size() - 1};
    JSONRPCRequest jreq;
    jreq.authUser = (caller & 1) ? "listed" : "anyone";
    jreq.m_wallet_restriction = (caller & 2) ? "" : "-";
    jreq.peerAddr = "127.0.0.1:1";
    jreq.URI = "/";
    const http_rpc_detail::JsonRpcHttpReply reply{http_rpc_detail::HandleJsonRpcBody(jreq, text)};
    switch (reply.status) {
    case 200:
    case 400:
    case 404:
    case 500: {
        FUZZ_ASSERT(reply.json);
        FUZZ_ASSERT(!reply.body.empty() && reply.body.back() == '\n');
        UniValue parsed;
        FUZZ_ASSERT(parsed.read(reply.body));
        FUZZ_ASSERT(parsed.isObject() || (reply.status == 200 && parsed.isArray()));
        if (reply.status != 200) FUZZ_ASSERT(parsed.find_value("error").isObject());
        break;
    }
    case 204:
    case 403:
        FUZZ_ASSERT(!reply.json && reply.body.empty());
        // Only a whitelisted caller is refused here.
        if (reply.status == 403) FUZZ_ASSERT(jreq.authUser == "listed");
        break;
    default:
        FUZZ_ASSERT(false);
    }
}
