// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_CONTEXT_H
#define TARNWICK_NODE_CONTEXT_H

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

class AddrMan;
class ArgsManager;
class BanMan;
class BaseIndex;
class CBlockPolicyEstimator;
class CConnman;
class ChainstateManager;
class CScheduler;
class CTxMemPool;
class NetGroupManager;
class PeerManager;
class SigningContextGuard;
class ValidationSignals;
namespace interfaces {
class Chain;
class ChainClient;
class Init;
class Mining;
class WalletLoader;
} // namespace interfaces
namespace kernel {
struct Context;
} // namespace kernel
namespace util {
class SignalInterrupt;
} // namespace util

namespace node {
class KernelNotifications;
class Warnings;

/**
 * Every long-lived component of a running node. The entry point keeps it on its stack, start-up
 * fills it, the interfaces and RPC handlers reach the components through it, and shutdown empties
 * it. Any member other than `args`, `shutdown_signal`, `shutdown_request` and `init` may be empty
 * at any time (start-up can stop at any step), so every user tests a member before using it.
 *
 * The context has no lock: the main thread creates and resets members during start-up and
 * shutdown, and the components guard their own use from other threads. Members are released in
 * reverse declaration order; the destructor is out of line, where every member type is complete.
 */
struct NodeContext {
    std::unique_ptr<kernel::Context> kernel;
    //! Ties the process-wide signing context to the node's lifetime.
    std::unique_ptr<SigningContextGuard> ecc_context;
    //! Not owned: the entry point keeps the init object.
    interfaces::Init* init{nullptr};
    //! Raises the shutdown signal and wakes threads waiting for a new tip; callable from any
    //! thread. False when the signal could not be raised.
    std::function<bool()> shutdown_request;
    //! Not owned: the process-wide g_shutdown.
    util::SignalInterrupt* shutdown_signal{nullptr};
    std::unique_ptr<AddrMan> addrman;
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<CTxMemPool> mempool;
    //! Read-only once built.
    std::unique_ptr<const NetGroupManager> netgroupman;
    std::unique_ptr<CBlockPolicyEstimator> fee_estimator;
    std::unique_ptr<PeerManager> peerman;
    std::unique_ptr<ChainstateManager> chainman;
    //! Its destruction writes the ban list.
    std::unique_ptr<BanMan> banman;
    //! Not owned: the process-wide argument manager.
    ArgsManager* args{nullptr};
    //! Released one by one in list order.
    std::vector<std::unique_ptr<interfaces::ChainClient>> chain_clients;
    //! The enabled indexes, in start-up order; each is owned by its process-wide holder.
    std::vector<BaseIndex*> indexes;
    //! Set by AppInitCreateInterfaces; chain clients reach the node through it.
    std::unique_ptr<interfaces::Chain> chain;
    //! Set by AppInitCreateInterfaces; the mining commands reach the node through it.
    std::unique_ptr<interfaces::Mining> mining;
    //! Not owned: the wallet entry of `chain_clients`, put there by the wallet's start-up hook; never
    //! released through this pointer.
    interfaces::WalletLoader* wallet_loader{nullptr};
    std::unique_ptr<CScheduler> scheduler;
    //! Called between steps of long RPC work over the UTXO set; once the RPC server runs it raises
    //! "Shutting down" when the server has stopped.
    std::function<void()> rpc_interruption_point = [] {};
    std::unique_ptr<KernelNotifications> notifications;
    std::unique_ptr<ValidationSignals> validation_signals;
    //! Set to failure by fatal-error handling on any thread; the process's exit status.
    std::atomic<int> exit_status{EXIT_SUCCESS};
    std::unique_ptr<Warnings> warnings;
    //! The "initload" thread. Shutdown must join it: a context destroyed while it is still
    //! joinable ends the process.
    std::thread background_init_thread;

    NodeContext();
    ~NodeContext();
    NodeContext(const NodeContext&) = delete;
    NodeContext& operator=(const NodeContext&) = delete;
};
} // namespace node

/** The process-wide shutdown signal: empty until InitContext, raised by SIGTERM, SIGINT and the
 *  node's shutdown_request, waited on by the main thread. */
extern std::optional<util::SignalInterrupt> g_shutdown;

/**
 * Binds `node` to the process: creates g_shutdown (a second call in one process is a failed
 * assertion, as is a pipe that cannot be made) and sets `args`, `shutdown_signal` and
 * `shutdown_request`.
 */
void InitContext(node::NodeContext& node);

/** Whether the node's shutdown signal has been raised; the signal must be set. */
bool ShutdownRequested(node::NodeContext& node);

#endif // TARNWICK_NODE_CONTEXT_H
