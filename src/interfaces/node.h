// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INTERFACES_NODE_H
#define TARNWICK_INTERFACES_NODE_H

#include <common/settings.h>
#include <consensus/amount.h>
#include <net_types.h>
#include <netaddress.h>
#include <node/transaction.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

class Coin;
class CTxMemPool;
class Proxy;
class RPCTimerInterface;
class UniValue;
struct CNodeStats;
struct LocalAddressInfo;
struct PeerSyncStats;
enum class ConnectionDirection : uint8_t;
enum class SynchronizationState;
namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {
class Handler;
class WalletLoader;

/** The chain tip and the best header once start-up has a tip. */
struct BlockAndHeaderTipInfo {
    int block_height{0};
    int64_t block_time{0};
    //! Only filled when a best header exists.
    int header_height{0};
    int64_t header_time{0};
    double verification_progress{0.0};
};

/** A block or header tip as the tip signals report it to a front end. */
struct BlockTip {
    int block_height{0};
    int64_t block_time{0};
    //! All zero for a header tip.
    uint256 block_hash;
};

/** A signing device reached through the -signer program. */
class ExternalSigner
{
public:
    virtual ~ExternalSigner() = default;

    //! The device model the signer program reported.
    virtual std::string getName() = 0;
};

/**
 * The control interface of a running node for a front end that drives it in process: start-up and
 * shutdown steps, settings, peers, bans, chain and pool state, in-process RPC, external signers and
 * the user-interface signals. Every operation may be called from any front-end thread. A component
 * the context lacks gives a neutral answer (zero, false, empty) unless the operation says it
 * stops the process; the functions passed to the handle operations run on the thread that raises
 * the signal, and stay connected until their handler is destroyed or disconnected.
 */
class Node
{
public:
    virtual ~Node() = default;

    //! Configures the logger from the arguments and logs the program version.
    virtual void initLogging() = 0;

    //! Fills in the options that other options imply.
    virtual void initParameterInteraction() = 0;

    //! Every warning in force, joined by "<hr />" in both texts.
    virtual bilingual_str getWarnings() = 0;

    virtual int getExitStatus() = 0;

    //! The logger's enabled categories.
    virtual uint64_t getLogCategories() = 0;

    //! The entry point's steps before the start-up sequence: process set-up, option validation,
    //! the warning registry, kernel and signing contexts, sanity checks, the directory locks and the
    //! chain and mining interfaces. False at the first step that fails (it has reported why).
    virtual bool baseInitialize() = 0;

    //! The start-up sequence; `tip_info`, when given, receives the tip. A failure sets exit status 1.
    virtual bool appInitMain(interfaces::BlockAndHeaderTipInfo* tip_info = nullptr) = 0;

    //! Interrupts the node, then shuts it down.
    virtual void appShutdown() = 0;

    //! Raises the shutdown signal; with -server also interrupts and stops the RPC server, so that
    //! commands waiting in it end.
    virtual void startShutdown() = 0;

    virtual bool shutdownRequested() = 0;

    //! Whether the command line gives the setting, so that a persistent value of it has no effect.
    virtual bool isSettingIgnored(const std::string& name) = 0;

    //! The value from the settings file and configuration files only.
    virtual common::SettingsValue getPersistentSetting(const std::string& name) = 0;

    //! Sets (null: erases) the settings-file value, then writes the file (without backup); whether
    //! the write succeeded.
    virtual bool updateRwSetting(const std::string& name, const common::SettingsValue& value) = 0;

    //! Sets (null: erases) a forced value, which wins over every other source and is never saved.
    virtual void forceSetting(const std::string& name, const common::SettingsValue& value) = 0;

    //! Writes the settings file to its backup, then keeps only "consensusrules" and writes it again.
    virtual void resetSettings() = 0;

    //! Starts, stops or adjusts port mapping; asking for NAT-PMP while it is off marks it as
    //! explicitly requested.
    virtual void mapPort(bool use_upnp, bool use_natpmp) = 0;

    virtual bool getProxy(Network net, Proxy& proxy_info) = 0;

    //! Connected peers in the direction (inbound, outbound or both).
    virtual size_t getNodeCount(ConnectionDirection flags) = 0;

    //! Every peer's statistics, its peer-manager state statistics and whether those were taken.
    using NodesStats = std::vector<std::tuple<CNodeStats, bool, PeerSyncStats>>;
    //! Never waits for cs_main: while it is busy the state statistics are left out (flags false).
    //! False without a connection manager.
    virtual bool getNodesStats(NodesStats& stats) = 0;

    virtual bool getBanned(banmap_t& banmap) = 0;

    //! Bans the address for `ban_time_offset` seconds from now.
    virtual bool ban(const CNetAddr& net_addr, int64_t ban_time_offset) = 0;

    virtual bool unban(const CSubNet& ip) = 0;

    //! Disconnects every peer at the address; false when none matched.
    virtual bool disconnectByAddress(const CNetAddr& net_addr) = 0;

    virtual bool disconnectById(int64_t id) = 0;

    //! The signers the -signer program reports, in its order; empty without -signer (nothing runs).
    //! The program's failures are thrown as the signer bridge raises them.
    virtual std::vector<std::unique_ptr<ExternalSigner>> listExternalSigners() = 0;

    virtual int64_t getTotalBytesRecv() = 0;
    virtual int64_t getTotalBytesSent() = 0;

    //! The node's pool; stops the process when there is none.
    virtual CTxMemPool& getMempool() = 0;

    virtual size_t getMempoolSize() = 0;
    virtual size_t getMempoolDynamicUsage() = 0;
    virtual size_t getMempoolMaxUsage() = 0;

    //! The best header's height and time; false (outputs untouched) without a best header.
    virtual bool getHeaderTip(int& height, int64_t& block_time) = 0;

    //! The active chain's height, -1 when it is empty.
    virtual int getNumBlocks() = 0;

    virtual std::map<CNetAddr, LocalAddressInfo> getNetLocalAddresses() = 0;

    //! The tip's hash; the network's genesis block's for an empty chain.
    virtual uint256 getBestBlockHash() = 0;

    //! The tip's block time; the network's genesis block's for an empty chain.
    virtual int64_t getLastBlockTime() = 0;

    virtual double getVerificationProgress() = 0;

    virtual bool isInitialBlockDownload() = 0;

    //! Whether the block store imports blocks or has not yet indexed its block files.
    virtual bool isLoadingBlocks() = 0;

    virtual void setNetworkActive(bool active) = 0;
    virtual bool getNetworkActive() = 0;

    virtual CFeeRate getDustRelayFee() = 0;

    //! Runs the command in process; JSON-RPC error objects it throws reach the caller.
    virtual UniValue executeRpc(const std::string& command, const UniValue& params, const std::string& uri) = 0;

    virtual std::vector<std::string> listRpcCommands() = 0;

    //! Installs the RPC timer backend unless one is installed.
    virtual void rpcSetTimerInterfaceIfUnset(RPCTimerInterface* iface) = 0;

    //! Removes the RPC timer backend when it is this one.
    virtual void rpcUnsetTimerInterface(RPCTimerInterface* iface) = 0;

    //! The unspent coin of the outpoint in the active chainstate's coins cache.
    virtual std::optional<Coin> getUnspentOutput(const COutPoint& output) = 0;

    //! Broadcasts with relay, without waiting for the validation queue.
    virtual node::TransactionError broadcastTransaction(CTransactionRef tx, const node::MaxTxFee& max_tx_fee,
                                                        std::string& err_string) = 0;

    //! The context's wallet loader; stops the process when there is none.
    virtual WalletLoader& walletLoader() = 0;

    using InitMessageFn = std::function<void(const std::string& message)>;
    virtual std::unique_ptr<Handler> handleInitMessage(InitMessageFn fn) = 0;

    using MessageBoxFn = std::function<bool(const bilingual_str& message, const std::string& caption, unsigned int style)>;
    virtual std::unique_ptr<Handler> handleMessageBox(MessageBoxFn fn) = 0;

    using QuestionFn = std::function<bool(const bilingual_str& message, const std::string& non_interactive_message,
                                          const std::string& caption, unsigned int style)>;
    virtual std::unique_ptr<Handler> handleQuestion(QuestionFn fn) = 0;

    using ProgressFn = std::function<void(const std::string& title, int percent, bool resume_possible)>;
    virtual std::unique_ptr<Handler> handleProgress(ProgressFn fn) = 0;

    //! Raised once start-up has put the wallet loader into the context.
    using WalletInitializedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleWalletInitialized(WalletInitializedFn fn) = 0;

    using ConnectionCountChangedFn = std::function<void(int new_num_connections)>;
    virtual std::unique_ptr<Handler> handleConnectionCountChanged(ConnectionCountChangedFn fn) = 0;

    using NetworkActiveChangedFn = std::function<void(bool network_active)>;
    virtual std::unique_ptr<Handler> handleNetworkActiveChanged(NetworkActiveChangedFn fn) = 0;

    using LocalAddressChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleLocalAddressChanged(LocalAddressChangedFn fn) = 0;

    using AlertChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleAlertChanged(AlertChangedFn fn) = 0;

    //! Also starts the ban manager's timed sweeps of expired bans (once).
    using BanListChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleBanListChanged(BanListChangedFn fn) = 0;

    using NotifyBlockTipFn = std::function<void(SynchronizationState state, BlockTip tip, double verification_progress)>;
    virtual std::unique_ptr<Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) = 0;

    using NotifyHeaderTipFn = std::function<void(SynchronizationState state, BlockTip tip, bool presync)>;
    virtual std::unique_ptr<Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) = 0;

    //! The context the interface works on (not owned).
    virtual node::NodeContext* context() = 0;
    virtual void setContext(node::NodeContext* context) = 0;
};

/** A new node interface over `context`, which it does not own and which must outlive it (or be
 *  replaced through setContext first). */
std::unique_ptr<Node> CreateNodeInterface(node::NodeContext& context);

} // namespace interfaces

#endif // TARNWICK_INTERFACES_NODE_H
