// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <interfaces/node.h>

#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <common/args.h>
#include <common/handler.h>
#include <common/interface_ui.h>
#include <external_signer.h>
#include <init.h>
#include <init/common.h>
#include <interfaces/handler.h>
#include <kernel/context.h>
#include <key.h>
#include <logging.h>
#include <mapport.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/transaction.h>
#include <node/warnings.h>
#include <rpc/server.h>
#include <sync.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/string.h>
#include <validation.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace node {
namespace {

/** One signer the -signer program reported. */
class ExternalSignerImpl : public interfaces::ExternalSigner
{
public:
    // Taken by value and moved in, so listExternalSigners can hand over the entries of its own
    // list.
    explicit ExternalSignerImpl(::ExternalSigner signer) : m_signer{std::move(signer)} {}
    std::string getName() override { return m_signer.m_name; }

private:
    ::ExternalSigner m_signer;
};

// Passes the calls of a front end on to the parts held in a NodeContext that it borrows and does
// not own. connman, peerman, banman and mempool may be null: most queries about them then give a
// fallback such as 0, false or an empty result, while a method that must return a reference, such
// as getMempool, asserts. The context pointer has to be set for nearly every call, as many methods
// follow it unchecked.
class NodeImpl : public interfaces::Node
{
public:
    explicit NodeImpl(NodeContext& context) { setContext(&context); }

    void initLogging() override
    {
        // Options first, so that the version line is already logged under them.
        init::ApplyLoggingOptions(args());
        init::LogPackageVersion();
    }

    void initParameterInteraction() override { InitParameterInteraction(args()); }

    bilingual_str getWarnings() override
    {
        // baseInitialize creates the warning registry, so a call before it fails the Assert. The
        // separator is an HTML rule, which suits a front end that renders rich text: messages A
        // and B come out as "A<hr />B".
        return util::Join(Assert(m_context->warnings)->AllMessages(), Untranslated("<hr />"),
                    [](const bilingual_str& message) { return message; });
    }

    // An atomic load, so it may run while another thread stores a failure.
    int getExitStatus() override { return Assert(m_context)->exit_status.load(); }

    uint64_t getLogCategories() override { return GetLogger().GetCategoryMask(); }

    // The early part of a start. The steps run in this order, and the first failure ends the call
    // with the later ones not attempted. Unlike appInitMain, this method stores no exit status
    // itself, so a caller has to act on the false result.
    bool baseInitialize() override
    {
        NodeContext& node{*Assert(context())};
        const ArgsManager& args{*Assert(node.args)};
        if (!AppInitProcessSetup(args)) return false;
        if (!AppInitParameterInteraction(args)) return false;

        // Each replaces (and destroys) what an earlier start left; the old signing context stops.
        node.warnings = std::make_unique<Warnings>();
        node.kernel = std::make_unique<kernel::Context>();
        node.ecc_context = std::make_unique<SigningContextGuard>();
        // The checks take the kernel context made just above. They come before the directory
        // locks, so a failed check ends the start before any lock is tried.
        if (!AppInitRunSanityChecks(*node.kernel)) return false;
        if (!AppInitLockDataDirs()) return false;
        return AppInitCreateInterfaces(node);
    }

    bool appInitMain(interfaces::BlockAndHeaderTipInfo* tip_info) override
    {
        NodeContext& node{*Assert(m_context)};
        const bool ok{AppInitMain(node, tip_info)};
        // getExitStatus reads this value, so a failed start shows up there. A successful one
        // leaves the status as it was.
        if (!ok) node.exit_status.store(EXIT_FAILURE);
        return ok;
    }

    void appShutdown() override
    {
        // Interrupt before shutdown: running threads are told to stop before the parts they use
        // are taken down.
        InterruptNode(*Assert(m_context));
        Shutdown(*m_context);
    }

    // Asks for the end of the program but does not carry it out: the teardown is the job of
    // appShutdown. If the request fails, that is logged and the RPC server is stopped all the
    // same.
    void startShutdown() override
    {
        NodeContext& ctx{*Assert(m_context)};
        // Assert checks that the function is set and hands it back; the second pair of parentheses
        // calls it. A false result means the request was not delivered.
        if (!Assert(ctx.shutdown_request)()) {
            LogError("Failed to send shutdown signal\n");
        }
        // Commands waiting in the server (a long wait for a new block) end once it stops.
        if (args().GetBool("-server", false)) {
            InterruptRPC();
            StopRPC();
        }
    }

    bool shutdownRequested() override { return ShutdownRequested(*Assert(m_context)); }

    // Answers for the command line alone: values in the settings file and forced values play no
    // part, so a name set only through updateRwSetting gives false.
    bool isSettingIgnored(const std::string& name) override
    {
        bool ignored{false};
        args().LockSettings([&](common::Settings& settings) {
            const auto it{settings.command_line_values.find(name)};
            // A name that is present with an empty list of values counts as not given. The answer
            // leaves through the captured variable, as the settings are reached only inside the
            // callback.
            ignored = it != settings.command_line_values.end() && !it->second.empty();
        });
        return ignored;
    }

    common::SettingsValue getPersistentSetting(const std::string& name) override
    {
        return args().PersistentSetting(name);
    }

    // Changes the setting in memory, then writes the file. The result speaks for the write alone:
    // after false, the change in memory still stands.
    bool updateRwSetting(const std::string& name, const common::SettingsValue& value) override
    {
        args().LockSettings([&](common::Settings& settings) {
            // Null means "remove", so it is never stored as a value; erasing a name that is absent
            // does nothing.
            if (value.isNull()) {
                settings.rw_settings.erase(name);
            } else {
                settings.rw_settings[name] = value;
            }
        });
        // Written outside the lock: other threads read settings meanwhile.
        return args().SaveSettingsFile();
    }

    // Lasts only in memory: unlike updateRwSetting, no file is written. A null value lifts an
    // earlier force.
    void forceSetting(const std::string& name, const common::SettingsValue& value) override
    {
        args().LockSettings([&](common::Settings& settings) {
            if (value.isNull()) {
                settings.forced_values.erase(name);
            } else {
                settings.forced_values[name] = value;
            }
        });
    }

    void resetSettings() override
    {
        // The backup keeps what the reset throws away.
        args().SaveSettingsFile(/*errors=*/nullptr, /*backup=*/true);
        // The replacement map is built and moved in within one locked section, so no other thread
        // sees the settings without the kept entry.
        args().LockSettings([&](common::Settings& settings) {
            std::map<std::string, common::SettingsValue> kept;
            // The consensus rules a node follows are not a preference a reset should change.
            if (const auto it{settings.rw_settings.find("consensusrules")}; it != settings.rw_settings.end()) {
                // Copied rather than referenced, because the assignment below destroys the old map
                // and its entries with it.
                kept.emplace(it->first, it->second);
            }
            settings.rw_settings = std::move(kept);
        });
        args().SaveSettingsFile();
    }

    void mapPort(bool use_upnp, bool use_natpmp) override
    {
        // Set only when PCP is not enabled yet, so a repeated call with the mapping already on
        // leaves the flag as it is. Passing false does not clear it.
        if (use_natpmp && !IsMapPortProtocolEnabled(MapPortProtocol::Pcp)) g_natpmp_explicitly_requested = true;
        StartMapPort(use_upnp, use_natpmp);
    }

    bool getProxy(Network net, Proxy& proxy_info) override { return GetProxy(net, proxy_info); }

    size_t getNodeCount(ConnectionDirection flags) override
    {
        return m_context->connman ? m_context->connman->CountPeers(flags) : 0;
    }

    // Fills the list in two steps: connection data from connman, then sync data from peerman if
    // cs_main is free. The flag in each row tells whether its sync data was filled. False comes
    // back only when there is no connman, with the list emptied.
    bool getNodesStats(NodesStats& stats) override
    {
        stats.clear();
        if (!m_context->connman) return false;
        std::vector<CNodeStats> peers;
        m_context->connman->GetNodeStats(peers);
        stats.reserve(peers.size());
        // Rows start out marked as without sync data, so the marking is already right for a row
        // the second step never reaches.
        for (CNodeStats& peer : peers) stats.emplace_back(std::move(peer), false, PeerSyncStats{});

        // A front end refreshes its peer table often: it must not stall behind block validation.
        if (m_context->peerman) {
            TRY_LOCK(::cs_main, locked);
            // When the lock is busy the method still returns true: the caller gets the connection
            // data, with the flag false in every row.
            if (locked) {
                for (auto& [peer, valid, state] : stats) {
                    // The peer list was taken before this lock, so a peer may have gone since. The
                    // flag is therefore set peer by peer from what CopyNodeStats answers.
                    valid = m_context->peerman->CopyNodeStats(peer.m_node_id, state);
                }
            }
        }
        return true;
    }

    // Here and in ban and unban, false means that there is no ban manager. Without one, banmap is
    // left as the caller passed it.
    bool getBanned(banmap_t& banmap) override
    {
        if (!m_context->banman) return false;
        m_context->banman->GetBanned(banmap);
        return true;
    }

    bool ban(const CNetAddr& net_addr, int64_t ban_time_offset) override
    {
        if (!m_context->banman) return false;
        m_context->banman->Ban(net_addr, ban_time_offset);
        return true;
    }

    // True says that the request reached the ban manager; whatever Unban itself reports is not
    // passed on.
    bool unban(const CSubNet& ip) override
    {
        if (!m_context->banman) return false;
        m_context->banman->Unban(ip);
        return true;
    }

    bool disconnectByAddress(const CNetAddr& net_addr) override
    {
        return m_context->connman && m_context->connman->DisconnectNode(net_addr);
    }

    bool disconnectById(int64_t id) override { return m_context->connman && m_context->connman->DisconnectNode(NodeId{id}); }

    std::vector<std::unique_ptr<interfaces::ExternalSigner>> listExternalSigners() override
    {
        const std::string command{args().GetString("-signer", "")};
        // With no -signer command there is no program to ask, so the list is empty and nothing is
        // started.
        if (command.empty()) return {};
        std::vector<::ExternalSigner> signers;
        ::ExternalSigner::ListSigners(command, signers, args().ChainTypeName());
        std::vector<std::unique_ptr<interfaces::ExternalSigner>> result;
        result.reserve(signers.size());
        // The leading :: picks the global ExternalSigner, not the interfaces class of the same
        // name that the result is made of.
        for (::ExternalSigner& signer : signers) result.push_back(std::make_unique<ExternalSignerImpl>(std::move(signer)));
        return result;
    }

    int64_t getTotalBytesRecv() override
    {
        return m_context->connman ? static_cast<int64_t>(m_context->connman->GetTotalBytesRecv()) : 0;
    }

    int64_t getTotalBytesSent() override
    {
        return m_context->connman ? static_cast<int64_t>(m_context->connman->GetTotalBytesSent()) : 0;
    }

    // A reference cannot express "no pool", so this asserts where the size queries below answer 0.
    // Check that a pool exists before calling it.
    CTxMemPool& getMempool() override { return *Assert(m_context->mempool); }

    size_t getMempoolSize() override { return m_context->mempool ? m_context->mempool->size() : 0; }

    size_t getMempoolDynamicUsage() override
    {
        return m_context->mempool ? m_context->mempool->DynamicMemoryUsage() : 0;
    }

    size_t getMempoolMaxUsage() override
    {
        // The configured limit, not the memory in use. It is loaded atomically, so the pool's lock
        // is not taken.
        return m_context->mempool ? static_cast<size_t>(m_context->mempool->m_opts.max_size_bytes.load()) : 0;
    }

    // Reports the best known header, which can be ahead of the last connected block given by
    // getNumBlocks. On false, height and block_time keep the values the caller had in them.
    bool getHeaderTip(int& height, int64_t& block_time) override
    {
        LOCK(::cs_main);
        const CBlockIndex* best_header{chainman().m_best_header};
        if (best_header == nullptr) return false;
        height = best_header->nHeight;
        block_time = best_header->GetBlockTime();
        return true;
    }

    int getNumBlocks() override
    {
        // The result is a height and not a count: a chain holding just the genesis block gives 0.
        LOCK(::cs_main);
        return chainman().ActiveChain().Height();
    }

    std::map<CNetAddr, LocalAddressInfo> getNetLocalAddresses() override
    {
        // The address book is not reached through connman; the test makes the answer empty while
        // there is no connection manager.
        if (!m_context->connman) return {};
        return GetLocalAddressBook();
    }

    uint256 getBestBlockHash() override
    {
        // cs_main is held only to fetch the tip pointer. The hash of an index entry does not
        // change afterwards, so it can be read without the lock.
        const CBlockIndex* tip{WITH_LOCK(::cs_main, return chainman().ActiveChain().Tip())};
        // The tip is null until a block is connected. The genesis block of the selected chain
        // stands in, and getLastBlockTime does the same, so the two answers agree.
        return tip ? tip->GetBlockHash() : Params().GenesisBlock().GetHash();
    }

    int64_t getLastBlockTime() override
    {
        LOCK(::cs_main);
        const CBlockIndex* tip{chainman().ActiveChain().Tip()};
        return tip ? tip->GetBlockTime() : Params().GenesisBlock().GetBlockTime();
    }

    double getVerificationProgress() override
    {
        // The estimate reads the entry's transaction count, which validation writes under cs_main.
        LOCK(::cs_main);
        return chainman().GuessVerificationProgress(chainman().ActiveChain().Tip());
    }

    bool isInitialBlockDownload() override { return chainman().IsInitialBlockDownload(); }

    bool isLoadingBlocks() override
    {
        const BlockManager& blockman{chainman().m_blockman};
        // Both flags are read without cs_main, so this can answer while validation holds the lock.
        return blockman.m_importing || !blockman.m_files_indexed;
    }

    void setNetworkActive(bool active) override
    {
        if (m_context->connman) m_context->connman->SetNetworkActive(active);
    }

    bool getNetworkActive() override { return m_context->connman && m_context->connman->GetNetworkActive(); }

    CFeeRate getDustRelayFee() override
    {
        // Without a pool the built-in default rate is reported, not one taken from the options.
        if (!m_context->mempool) return CFeeRate{DUST_RELAY_TX_FEE};
        CTxMemPool& pool{*m_context->mempool};
        // This field is read under the pool's own lock, unlike max_size_bytes, which is loaded
        // atomically.
        return WITH_LOCK(pool.cs_pool, return pool.m_opts.dust_relay_feerate);
    }

    UniValue executeRpc(const std::string& command, const UniValue& params, const std::string& uri) override
    {
        JSONRPCRequest req;
        req.id = UniValue{};
        req.strMethod = command;
        req.params = params;
        req.mode = JSONRPCRequest::EXECUTE;
        req.URI = uri;
        // In process: the caller may use every wallet.
        req.m_wallet_restriction = "";
        req.m_json_version = JsonRpcVersion::LEGACY;
        // The command table is global and tied to no particular node, so the request has to carry
        // the context the command works on.
        req.context = m_context;
        return g_rpc_command_table.execute(req);
    }

    std::vector<std::string> listRpcCommands() override { return g_rpc_command_table.listCommands(); }

    void rpcSetTimerInterfaceIfUnset(RPCTimerInterface* iface) override { RPCSetTimerInterfaceIfUnset(iface); }

    void rpcUnsetTimerInterface(RPCTimerInterface* iface) override { RPCUnsetTimerInterface(iface); }

    // Looks in the coin set of the active chain, so an output created only by a mempool
    // transaction is not found. A spent or unknown output gives an empty result.
    std::optional<Coin> getUnspentOutput(const COutPoint& output) override
    {
        LOCK(::cs_main);
        return chainman().ActiveChainstate().CoinsTip().GetCoin(output);
    }

    TransactionError broadcastTransaction(CTransactionRef tx, const MaxTxFee& max_tx_fee, std::string& err_string) override
    {
        // With wait_callback false the call does not wait for the callbacks about the transaction,
        // so other listeners may not have heard of it yet on return.
        return BroadcastTransaction(*m_context, std::move(tx), err_string, max_tx_fee, /*relay=*/true,
                                    /*wait_callback=*/false, /*ignore_rejects=*/{});
    }

    interfaces::WalletLoader& walletLoader() override
    {
        Assert(m_context);
        return *Assert(m_context->wallet_loader);
    }

    // Connects the callback to a signal of the global notifier. The returned handler owns that
    // connection, so the caller must keep it for as long as it wants the calls. The other handle
    // methods follow the same pattern.
    std::unique_ptr<interfaces::Handler> handleInitMessage(InitMessageFn fn) override
    {
        return common::MakeSignalHandler(g_ui_notifier.InitMessage_connect(std::move(fn)));
    }

    std::unique_ptr<interfaces::Handler> handleMessageBox(MessageBoxFn fn) override
    {
        return common::MakeSignalHandler(g_ui_notifier.ThreadSafeMessageBox_connect(std::move(fn)));
    }

    std::unique_ptr<interfaces::Handler> handleQuestion(QuestionFn fn) override
    {
        return common::MakeSignalHandler(g_ui_notifier.ThreadSafeQuestion_connect(std::move(fn)));
    }

    std::unique_ptr<interfaces::Handler> handleProgress(ProgressFn fn) override
    {
        return common::MakeSignalHandler(g_ui_notifier.Progress_connect(std::move(fn)));
    }

    std::unique_ptr<interfaces::Handler> handleWalletInitialized(WalletInitializedFn fn) override
    {
        return common::MakeSignalHandler(g_ui_notifier.WalletInitialized_connect(std::move(fn)));
    }

    std::unique_ptr<interfaces::Handler> handleConnectionCountChanged(ConnectionCountChangedFn fn) override
    {
        return common::MakeSignalHandler(g_ui_notifier.ConnectionCountChanged_connect(std::move(fn)));
    }

    std::unique_ptr<interfaces::Handler> handleNetworkActiveChanged(NetworkActiveChangedFn fn) override
    {
        return common::MakeSignalHandler(g_ui_notifier.NetworkActiveChanged_connect(std::move(fn)));
    }

    std::unique_ptr<interfaces::Handler> handleLocalAddressChanged(LocalAddressChangedFn fn) override
    {
        return common::MakeSignalHandler(g_ui_notifier.LocalAddressChanged_connect(std::move(fn)));
    }

    std::unique_ptr<interfaces::Handler> handleAlertChanged(AlertChangedFn fn) override
    {
        return common::MakeSignalHandler(g_ui_notifier.AlertChanged_connect(std::move(fn)));
    }

    std::unique_ptr<interfaces::Handler> handleBanListChanged(BanListChangedFn fn) override
    {
        // A front end shows the list, so expired bans must leave it on time.
        if (m_context && m_context->banman) m_context->banman->StartScheduledSweeps();
        return common::MakeSignalHandler(g_ui_notifier.BanListChanged_connect(std::move(fn)));
    }

    // The callback reaches chainman through this object, so the object, its context and the
    // chainstate manager must last as long as the connection. KernelNotifications::blockTip emits
    // the signal after releasing m_tip_mutex, so that mutex is not held when cs_main is taken
    // here.
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) override
    {
        return common::MakeSignalHandler(g_ui_notifier.BlockTipChanged_connect(
            [this, fn = std::move(fn)](SynchronizationState state, const CBlockIndex* index) {
                // The lock covers the estimate alone and ends with this line, so fn does not run
                // under a lock taken here.
                const double progress{WITH_LOCK(::cs_main, return chainman().GuessVerificationProgress(index))};
                fn(state, interfaces::BlockTip{index->nHeight, index->GetBlockTime(), index->GetBlockHash()}, progress);
            }));
    }

    std::unique_ptr<interfaces::Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) override
    {
        return common::MakeSignalHandler(g_ui_notifier.HeaderTipChanged_connect(
            [fn = std::move(fn)](SynchronizationState state, int64_t height, int64_t time, bool presync) {
                // The signal carries no block hash, so the tip gets a default one: a listener must
                // use only height and time. Height arrives as 64 bits and is narrowed to the int
                // of BlockTip.
                fn(state, interfaces::BlockTip{static_cast<int>(height), time, uint256{}}, presync);
            }));
    }

    NodeContext* context() override { return m_context; }
    // Stores the bare pointer, with no ownership and no locking. Null is accepted, but args() then
    // asserts.
    void setContext(NodeContext* context) override { m_context = context; }

private:
    // Two checks: the context must be set, and it must already hold the parsed arguments.
    ArgsManager& args() { return *Assert(Assert(m_context)->args); }
    ChainstateManager& chainman() { return *Assert(m_context->chainman); }

    // Borrowed: whoever created the context keeps it alive for as long as this object uses it.
    NodeContext* m_context{nullptr};
};

} // namespace
} // namespace node

namespace interfaces {
// The node keeps a pointer to the context it is given, so the context must outlive the returned
// object.
std::unique_ptr<Node> CreateNodeInterface(node::NodeContext& context)
{
    return std::make_unique<node::NodeImpl>(context);
}
} // namespace interfaces
