// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/blockchain_scan.h>

#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <univalue/univalue.h>
#include <util/check.h>

// The sweep of a program without the wallet. Only the wallet's hook makes a wallet loader, so a node
// of such a program never has one and the sweep's first check fails, as on any node without wallets.
UniValue sweepprivkeys_handler(const JSONRPCRequest& request)
{
    EnsureAnyNodeContext(request.context);
    throw NonFatalCheckError("node.wallet_loader && node.wallet_loader->context()", __FILE__, __LINE__, __func__);
}
