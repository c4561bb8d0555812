// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Caller-chosen parameters of the added-node, disconnection, test-connection and message commands
// against a connection manager that runs no threads: every input gets a result or an error, never
// a crash, and the added-node list never holds one entry twice. The network is off and the manager
// has no outbound slots, so no input can open a connection.

#include <test/fuzz/fuzz.h>

#include <addrman.h>
#include <chainparams.h>
#include <net.h>
#include <netgroup.h>
#include <node/context.h>
#include <rpc/net.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

namespace {

struct NetRpcFuzzNode {
    NetGroupManager netgroup{{}};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    node::NodeContext node;
};

NetRpcFuzzNode& NetRpcFuzzState()
{
    static NetRpcFuzzNode* state{[] {
        auto* s{new NetRpcFuzzNode};
        s->node.connman = std::make_unique<CConnman>(0x71, 0x72, s->addrman, s->netgroup, Params());
        CConnman::Options opts;
        opts.m_local_services = ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_P2P_V2);
        opts.m_max_automatic_connections = 125;
        opts.m_use_addrman_outgoing = false;
        s->node.connman->Init(opts);
        s->node.connman->SetNetworkActive(false);
        return s;
    }()};
    return *state;
}

void NetRpcFuzzCall(RPCHelpMan (*factory)(), const UniValue& params)
{
    JSONRPCRequest request;
    request.params = params;
    request.context = &NetRpcFuzzState().node;
    try {
        const UniValue result{factory().HandleRequest(request)};
        FUZZ_ASSERT(result.isNull() || result.isObject() || result.isArray());
    } catch (const UniValue& error) {
        FUZZ_ASSERT(error["code"].isNum() && error["message"].isStr());
    } catch (const std::runtime_error&) {
    }
}

} // namespace

TW_FUZZ_TARGET(net_rpc_commands)
{
    if (buffer.empty()) return;
    const std::string text{reinterpret_cast<const char*>(buffer.data()) + 1, buffer.size() - 1};
    UniValue params;
    if (!params.read(text) || !params.isArray()) return;
    switch (buffer[0] % 5) {
    case 0:
        // With the network off an attempt returns before dialing, so "onetry" is fuzzed too; an
        // inbound type reaching the attempt would abort the process.
        NetRpcFuzzCall(&addnode, params);
        break;
    case 1:
        NetRpcFuzzCall(&getaddednodeinfo, params);
        break;
    case 2:
        NetRpcFuzzCall(&disconnectnode, params);
        break;
    case 3:
        // The manager has no outbound slots before it starts, so no attempt can begin.
        NetRpcFuzzCall(&addconnection, params);
        break;
    case 4:
        NetRpcFuzzCall(&sendmsgtopeer, params);
        break;
    }
    std::set<std::string> seen;
    for (const AddedNodeInfo& info : NetRpcFuzzState().node.connman->GetAddedNodeInfo(/*include_connected=*/true)) {
        FUZZ_ASSERT(seen.insert(info.m_params.m_added_node).second);
    }
}
