// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INTERFACES_INIT_H
#define TARNWICK_INTERFACES_INIT_H

#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>

#include <memory>

namespace ipc {
class Ipc;
} // namespace ipc
namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

/**
 * The process's factory of interfaces: the entry point and the start-up sequence obtain the
 * interfaces a process offers from it. Every factory answers nothing unless a process overrides it,
 * and every caller accepts an empty result.
 */
class Init
{
public:
    virtual ~Init() = default;

    virtual std::unique_ptr<Node> makeNode() { return nullptr; }
    virtual std::unique_ptr<Chain> makeChain() { return nullptr; }
    virtual std::unique_ptr<Mining> makeMining() { return nullptr; }
    //! A wallet loader whose wallets use `chain`.
    virtual std::unique_ptr<WalletLoader> makeWalletLoader(Chain& chain) { return nullptr; }
    virtual std::unique_ptr<Echo> makeEcho() { return nullptr; }

    //! The process's inter-process channel; none for a single-process program.
    virtual ipc::Ipc* getIpc() { return nullptr; }

    //! Whether the process may listen for inter-process connections.
    virtual bool ipcListenAllowed() { return false; }
};

/**
 * The daemon's init object over `node` (which it does not own). Binds the context to the process's
 * shutdown signal (InitContext) and records the new object in `node.init`; the caller keeps it until
 * the process ends. Never empty.
 */
std::unique_ptr<Init> CreateDaemonInit(node::NodeContext& node);

} // namespace interfaces

#endif // TARNWICK_INTERFACES_INIT_H
