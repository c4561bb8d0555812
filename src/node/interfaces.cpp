// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <interfaces/mining.h>
#include <interfaces/chain.h>

#include <blockfilter.h>
#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <common/messages.h>
#include <common/settings.h>
#include <index/blockfilterindex.h>
#include <interfaces/handler.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_limits.h>
#include <kernel/mempool_options.h>
#include <node/abort.h>
#include <node/blockstorage.h>
#include <node/coin.h>
#include <node/mini_miner.h>
#include <node/transaction.h>
#include <policy/coin_age_priority.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <rpc/blockchain.h>
#include <rpc/server.h>
#include <txdb.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/result.h>
#include <util/translation.h>
#include <validationinterface.h>
#include <consensus/merkle.h>
#include <kernel/chainparams.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <uint256.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace node {
namespace {

/** The longest wait: 100 years in milliseconds, so that no timeout overflows a clock duration. */
constexpr double MAX_WAIT_TIP_MS{3.1556952e12};

bool Interrupted(const NodeContext& node)
{
    return node.shutdown_signal != nullptr && node.shutdown_signal->IsInterrupted();
}

class BlockTemplateImpl : public interfaces::BlockTemplate
{
public:
    BlockTemplateImpl(std::shared_ptr<CBlockTemplate> block_template, NodeContext& node)
        : m_block_template{std::move(block_template)}, m_node{node}
    {
        Assert(m_block_template);
    }

    const CBlockHeader& getBlockHeader() override { return m_block_template->block; }
    const CBlock& getBlock() override { return m_block_template->block; }
    const std::vector<CAmount>& getTxFees() override { return m_block_template->tx_fees; }
    const std::vector<int64_t>& getTxSigops() override { return m_block_template->tx_sigops_cost; }
    const std::vector<double>& getTxPriorities() override { return m_block_template->tx_priorities; }
    CTransactionRef getCoinbaseTx() override { return m_block_template->block.vtx.at(0); }
    const std::vector<unsigned char>& getCoinbaseCommitment() override { return m_block_template->coinbase_commitment; }

    int getWitnessCommitmentIndex() override
    {
        // The last commitment-shaped output of the coinbase, as block validation reads it.
        const std::optional<size_t> index{WitnessCommitmentIndex(m_block_template->block)};
        return index ? static_cast<int>(*index) : -1;
    }

    std::vector<uint256> getCoinbaseMerklePath() override { return BlockMerkleBranch(m_block_template->block, 0); }

    bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase) override
    {
        // A copy: the template stays as built, so one template may be solved more than once.
        CBlock block{m_block_template->block};
        if (block.vtx.empty()) {
            block.vtx.push_back(std::move(coinbase));
        } else {
            block.vtx[0] = std::move(coinbase);
        }
        block.nVersion = static_cast<int32_t>(version);
        block.nTime = timestamp;
        block.nNonce = nonce;
        block.hashMerkleRoot = MerkleRootOfBlock(block);
        ChainstateManager& chainman{*Assert(m_node.chainman)};
        return chainman.ProcessNewBlock(std::make_shared<const CBlock>(std::move(block)), /*force_processing=*/true,
                                        /*min_pow_checked=*/true, /*new_block=*/nullptr);
    }

private:
    const std::shared_ptr<CBlockTemplate> m_block_template;
    NodeContext& m_node;
};

class MinerImpl : public interfaces::Mining
{
public:
    explicit MinerImpl(NodeContext& node) : m_node{node} {}

    bool isTestChain() override { return chainman().GetParams().IsTestChain(); }
    bool isInitialBlockDownload() override { return chainman().IsInitialBlockDownload(); }

    std::optional<interfaces::BlockRef> getTip() override
    {
        LOCK(::cs_main);
        const CBlockIndex* tip{chainman().ActiveChain().Tip()};
        if (tip == nullptr) return std::nullopt;
        return interfaces::BlockRef{tip->GetBlockHash(), tip->nHeight};
    }

    std::optional<interfaces::BlockRef> waitTipChanged(uint256 current_tip, double timeout) override
    {
        // Cut before converting: 1e300 or infinity would overflow any duration. NaN waits not at all.
        if (!(timeout <= MAX_WAIT_TIP_MS)) timeout = timeout > 0 ? MAX_WAIT_TIP_MS : 0;
        const auto start{std::chrono::steady_clock::now()};
        KernelNotifications& notifications{*Assert(m_node.notifications)};
        {
            WAIT_LOCK(notifications.m_tip_mutex, lock);
            notifications.m_tip_changed.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(notifications.m_tip_mutex) {
                return notifications.TipHash().has_value() || Interrupted(m_node);
            });
            if (Interrupted(m_node)) return std::nullopt;
            const auto deadline{start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double, std::milli>{timeout})};
            notifications.m_tip_changed.wait_until(lock, deadline, [&]() EXCLUSIVE_LOCKS_REQUIRED(notifications.m_tip_mutex) {
                const std::optional<uint256> tip{notifications.TipHash()};
                return !tip || *tip != current_tip || Interrupted(m_node);
            });
        }
        if (Interrupted(m_node)) return std::nullopt;
        // The active tip may be newer than the one that ended the wait.
        return getTip();
    }

    std::unique_ptr<interfaces::BlockTemplate> createNewBlock(const BlockAssembler::Options& options) override
    {
        if (!waitTipChanged(uint256{}, std::numeric_limits<double>::max())) return nullptr;
        BlockAssembler::Options adjusted{options};
        ApplyArgsManOptions(*Assert(m_node.args), adjusted);
        return buildBlockTemplate(adjusted);
    }

    std::unique_ptr<interfaces::BlockTemplate> buildBlockTemplate(const BlockAssembler::Options& options) override
    {
        Chainstate& chainstate{chainman().ActiveChainstate()};
        const CTxMemPool* mempool{options.include_mempool_txs ? m_node.mempool.get() : nullptr};
        return std::make_unique<BlockTemplateImpl>(BlockAssembler{chainstate, mempool, options, m_node}.CreateNewBlock(), m_node);
    }

    NodeContext* context() override { return &m_node; }

private:
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }

    NodeContext& m_node;
};

} // namespace
} // namespace node

namespace interfaces {
std::unique_ptr<Mining> CreateMiningInterface(node::NodeContext& node)
{
    return std::make_unique<node::MinerImpl>(node);
}
} // namespace interfaces


namespace node {
namespace {

//! The code wallet commands answer with when the requested wallet is not loaded: another handler of
//! the same name may serve it.
constexpr int RPC_WALLET_NOT_FOUND_CODE{-18};

/** Forwards the validation events a chain client listens to; every other event is dropped. */
class NotificationsProxy final : public CValidationInterface
{
public:
    explicit NotificationsProxy(std::shared_ptr<interfaces::Chain::Notifications> notifications)
        : m_notifications{std::move(notifications)}
    {
    }
    virtual ~NotificationsProxy() = default;

    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t /*mempool_sequence*/) override
    {
        m_notifications->transactionAddedToMempool(tx.m_tx);
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t /*mempool_sequence*/) override
    {
        m_notifications->transactionRemovedFromMempool(tx, reason);
    }
    void BlockConnected(kernel::ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        m_notifications->blockConnected(role, kernel::MakeBlockInfo(index, block.get()));
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        m_notifications->blockDisconnected(kernel::MakeBlockInfo(index, block.get()));
    }
    void UpdatedBlockTip(const CBlockIndex* /*new_tip*/, const CBlockIndex* /*fork*/, bool /*initial_download*/) override
    {
        m_notifications->updatedBlockTip();
    }
    void ChainStateFlushed(kernel::ChainstateRole role, const CBlockLocator& locator) override
    {
        m_notifications->chainStateFlushed(role, locator);
    }

private:
    std::shared_ptr<interfaces::Chain::Notifications> m_notifications;
};

/** Keeps a listener registered until disconnected; the registry keeps its own reference to the proxy,
 *  so an event already being delivered finishes on a live listener. */
class NotificationsHandlerImpl : public interfaces::Handler
{
public:
    NotificationsHandlerImpl(ValidationSignals& signals, std::shared_ptr<interfaces::Chain::Notifications> notifications)
        : m_signals{signals}, m_proxy{std::make_shared<NotificationsProxy>(std::move(notifications))}
    {
        m_signals.RegisterSharedValidationInterface(m_proxy);
    }
    ~NotificationsHandlerImpl() override { disconnect(); }

    void disconnect() override
    {
        if (m_proxy) {
            m_signals.UnregisterSharedValidationInterface(m_proxy);
            m_proxy.reset();
        }
    }

private:
    ValidationSignals& m_signals;
    std::shared_ptr<NotificationsProxy> m_proxy;
};

/** A client's command in the RPC table, through a wrapper that stops calling the client once disconnected. */
class RpcHandlerImpl : public interfaces::Handler
{
public:
    explicit RpcHandlerImpl(const CRPCCommand& command)
        : m_command{command.category, command.name, {}, command.argNames, command.unique_id},
          m_wrapped_command{&command}
    {
        m_command.actor = [this](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
            // A lookup that found this entry before the disconnect passes the call on.
            const CRPCCommand* wrapped{m_wrapped_command.load()};
            if (wrapped == nullptr) return false;
            try {
                return wrapped->actor(request, result, last_handler);
            } catch (const UniValue& e) {
                // A wallet command for a wallet it does not hold: let the next handler of the name try.
                if (!last_handler) {
                    const UniValue& code{e["code"]};
                    if (code.isNum() && code.getInt<int>() == RPC_WALLET_NOT_FOUND_CODE) return false;
                }
                throw;
            }
        };
        g_rpc_command_table.appendCommand(m_command.name, &m_command);
    }
    ~RpcHandlerImpl() override { disconnect(); }

    void disconnect() final
    {
        if (m_wrapped_command.exchange(nullptr) != nullptr) {
            g_rpc_command_table.removeCommand(m_command.name, &m_command);
        }
    }

private:
    CRPCCommand m_command;
    std::atomic<const CRPCCommand*> m_wrapped_command;
};

/**
 * Fills `block` for `index` (none: false, nothing touched). Releases cs_main while reading block
 * data, so the caller's view of the chain may change during such a request.
 */
// The analysis cannot follow cs_main through the caller's lock object, released and retaken here.
bool FillBlock(const CBlockIndex* index, const interfaces::FoundBlock& block, UniqueLock<RecursiveMutex>& lock,
               const CChain& active, const BlockManager& blockman) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) NO_THREAD_SAFETY_ANALYSIS
{
    if (index == nullptr) return false;
    if (block.m_hash) *block.m_hash = index->GetBlockHash();
    if (block.m_height) *block.m_height = index->nHeight;
    if (block.m_time) *block.m_time = index->GetBlockTime();
    if (block.m_max_time) *block.m_max_time = index->nMaxChainTime;
    if (block.m_mtp_time) *block.m_mtp_time = index->MedianTimePast();
    if (block.m_in_active_chain) *block.m_in_active_chain = active[index->nHeight] == index;
    if (block.m_locator) *block.m_locator = CBlockLocator{LocatorHashes(index)};
    if (block.m_next_block) {
        const CBlockIndex* next{active[index->nHeight] == index ? active[index->nHeight + 1] : nullptr};
        FillBlock(next, *block.m_next_block, lock, active, blockman);
    }
    if (block.m_data) {
        // The read may take a while; other threads keep working on the chain meanwhile.
        lock.unlock();
        const bool read{blockman.ReadBlock(*block.m_data, *index)};
        lock.lock();
        if (!read) block.m_data->SetNull();
    }
    block.found = true;
    return true;
}

class ChainImpl : public interfaces::Chain
{
public:
    explicit ChainImpl(NodeContext& node) : m_node{node} {}

    std::optional<int> tipHeight() override
    {
        LOCK(::cs_main);
        const int height{chainman().ActiveChain().Height()};
        if (height < 0) return std::nullopt;
        return height;
    }

    uint256 getBlockHash(int height) override
    {
        LOCK(::cs_main);
        return Assert(chainman().ActiveChain()[height])->GetBlockHash();
    }

    bool hasBlockDataAt(int height) override
    {
        LOCK(::cs_main);
        const CBlockIndex* block{chainman().ActiveChain()[height]};
        return block != nullptr && (block->nStatus & BLOCK_HAVE_DATA) && block->nTx > 0;
    }

    bool pruneLockExists(const std::string& name) override
    {
        LOCK(::cs_main);
        return chainman().m_blockman.PruneLockExists(name);
    }

    bool updatePruneLock(const std::string& name, const PruneLockInfo& info, bool persist) override
    {
        LOCK(::cs_main);
        return chainman().m_blockman.UpdatePruneLock(name, info, persist);
    }

    bool deletePruneLock(const std::string& name) override
    {
        LOCK(::cs_main);
        return chainman().m_blockman.DeletePruneLock(name);
    }

    CBlockLocator tipLocator() override
    {
        LOCK(::cs_main);
        return CBlockLocator{chainman().ActiveChain().TipLocatorHashes()};
    }

    CBlockLocator blockLocator(const uint256& block_hash) override
    {
        LOCK(::cs_main);
        const CBlockIndex* index{chainman().m_blockman.LookupBlockIndex(block_hash)};
        if (index == nullptr) return {};
        return CBlockLocator{LocatorHashes(index)};
    }

    std::optional<int> findLocatorFork(const CBlockLocator& locator) override
    {
        LOCK(::cs_main);
        const CBlockIndex* fork{chainman().ActiveChainstate().FindForkFromLocator(locator)};
        if (fork == nullptr) return std::nullopt;
        return fork->nHeight;
    }

    bool hasBlockFilterIndex(BlockFilterType filter_type) override { return GetBlockFilterIndex(filter_type) != nullptr; }

    std::optional<bool> blockFilterMatchesAny(BlockFilterType filter_type, const uint256& block_hash,
                                              const GCSFilter::ElementSet& filter_set) override
    {
        const BlockFilterIndex* index{GetBlockFilterIndex(filter_type)};
        if (index == nullptr) return std::nullopt;
        const CBlockIndex* block{WITH_LOCK(::cs_main, return chainman().m_blockman.LookupBlockIndex(block_hash))};
        if (block == nullptr) return std::nullopt;
        BlockFilter filter;
        if (!index->LookupFilter(block, filter)) return std::nullopt;
        return filter.GetFilter().MatchAny(filter_set);
    }

    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override
    {
        WAIT_LOCK(::cs_main, lock);
        return FillBlock(chainman().m_blockman.LookupBlockIndex(hash), block, lock, chainman().ActiveChain(), chainman().m_blockman);
    }

    bool findFirstBlockWithTimeAndHeight(int64_t min_time, int min_height, const interfaces::FoundBlock& block) override
    {
        WAIT_LOCK(::cs_main, lock);
        const CChain& active{chainman().ActiveChain()};
        return FillBlock(active.FindFirstAtOrAfter(min_time, min_height), block, lock, active, chainman().m_blockman);
    }

    bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const interfaces::FoundBlock& ancestor_out) override
    {
        WAIT_LOCK(::cs_main, lock);
        const CChain& active{chainman().ActiveChain()};
        const CBlockIndex* block{chainman().m_blockman.LookupBlockIndex(block_hash)};
        const CBlockIndex* ancestor{block != nullptr ? block->GetAncestor(ancestor_height) : nullptr};
        return FillBlock(ancestor, ancestor_out, lock, active, chainman().m_blockman);
    }

    bool findAncestorByHash(const uint256& block_hash, const uint256& ancestor_hash, const interfaces::FoundBlock& ancestor_out) override
    {
        WAIT_LOCK(::cs_main, lock);
        const CBlockIndex* block{chainman().m_blockman.LookupBlockIndex(block_hash)};
        const CBlockIndex* ancestor{chainman().m_blockman.LookupBlockIndex(ancestor_hash)};
        // An unknown descendant cannot rule the candidate out, so the candidate is still filled.
        if (block != nullptr && ancestor != nullptr && block->GetAncestor(ancestor->nHeight) != ancestor) ancestor = nullptr;
        return FillBlock(ancestor, ancestor_out, lock, chainman().ActiveChain(), chainman().m_blockman);
    }

    bool findCommonAncestor(const uint256& block_hash1, const uint256& block_hash2, const interfaces::FoundBlock& ancestor_out,
                            const interfaces::FoundBlock& block1_out, const interfaces::FoundBlock& block2_out) override
    {
        WAIT_LOCK(::cs_main, lock);
        const CChain& active{chainman().ActiveChain()};
        const BlockManager& blockman{chainman().m_blockman};
        const CBlockIndex* block1{blockman.LookupBlockIndex(block_hash1)};
        const CBlockIndex* block2{blockman.LookupBlockIndex(block_hash2)};
        const CBlockIndex* ancestor{block1 != nullptr && block2 != nullptr ? LastCommonAncestor(block1, block2) : nullptr};
        // All three requests are filled whatever the others give.
        const bool found_ancestor{FillBlock(ancestor, ancestor_out, lock, active, blockman)};
        const bool found1{FillBlock(block1, block1_out, lock, active, blockman)};
        const bool found2{FillBlock(block2, block2_out, lock, active, blockman)};
        return found_ancestor && found1 && found2;
    }

    void findCoins(std::map<COutPoint, Coin>& coins) override
    {
        if (m_node.mempool) return FindCoins(m_node, coins);
        // Without a pool only confirmed coins exist; the pool lookup would stop the process.
        LOCK(::cs_main);
        CCoinsViewCache& view{chainman().ActiveChainstate().CoinsTip()};
        for (auto& [outpoint, coin] : coins) {
            if (std::optional<Coin> found{view.GetCoin(outpoint)}) {
                coin = std::move(*found);
            } else {
                coin.Clear();
            }
        }
    }

    double guessVerificationProgress(const uint256& block_hash) override
    {
        LOCK(::cs_main);
        return chainman().GuessVerificationProgress(chainman().m_blockman.LookupBlockIndex(block_hash));
    }

    bool hasBlocks(const uint256& block_hash, int min_height, std::optional<int> max_height) override
    {
        LOCK(::cs_main);
        const CBlockIndex* block{chainman().m_blockman.LookupBlockIndex(block_hash)};
        if (block == nullptr) return false;
        if (max_height && block->nHeight >= *max_height) block = block->GetAncestor(*max_height);
        for (; block != nullptr && (block->nStatus & BLOCK_HAVE_DATA); block = block->pprev) {
            if (block->nHeight <= min_height || block->pprev == nullptr) return true;
        }
        return false;
    }

    ReplaceabilityState isRBFOptIn(const CTransaction& tx) override
    {
        if (!m_node.mempool) return IsRBFOptInWithoutMempool(tx);
        LOCK(m_node.mempool->cs_pool);
        return IsRBFOptIn(tx, *m_node.mempool);
    }

    bool isInMempool(const Txid& txid) override
    {
        if (!m_node.mempool) return false;
        LOCK(m_node.mempool->cs_pool);
        return m_node.mempool->GetEntry(txid) != nullptr;
    }

    bool hasDescendantsInMempool(const Txid& txid) override
    {
        if (!m_node.mempool) return false;
        LOCK(m_node.mempool->cs_pool);
        const CTxMemPoolEntry* entry{m_node.mempool->GetEntry(txid)};
        return entry != nullptr && entry->GetCountWithDescendants() > 1;
    }

    bool withdrawFromMempoolLoad(const std::vector<Txid>& txids) override
    {
        if (!m_node.mempool) return true;
        // The load holds cs_main around each transaction's look and acceptance.
        LOCK(::cs_main);
        bool kept_out{true};
        for (const Txid& txid : txids) kept_out = m_node.mempool->WithdrawFromLoad(txid) && kept_out;
        return kept_out;
    }

    bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay, std::string& err_string) override;

    void getTransactionAncestry(const Txid& txid, size_t& ancestors, size_t& descendants, size_t* ancestorsize,
                                CAmount* ancestorfees) override
    {
        ancestors = descendants = 0;
        if (!m_node.mempool) return;
        m_node.mempool->AncestryCounts(txid, ancestors, descendants, ancestorsize, ancestorfees);
    }

    std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>& outpoints,
                                                            const CFeeRate& target_feerate) override
    {
        if (!m_node.mempool) {
            std::map<COutPoint, CAmount> bump_fees;
            for (const COutPoint& outpoint : outpoints) bump_fees.emplace(outpoint, 0);
            return bump_fees;
        }
        return MiniMiner{*m_node.mempool, outpoints}.BumpFeesPerOutpoint(target_feerate);
    }

    std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override
    {
        if (!m_node.mempool) return 0;
        return MiniMiner{*m_node.mempool, outpoints}.TotalBumpFee(target_feerate);
    }

    void getPackageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) override
    {
        const kernel::MemPoolLimits limits{m_node.mempool ? m_node.mempool->m_opts.limits : kernel::MemPoolLimits{}};
        limit_ancestor_count = static_cast<unsigned int>(limits.ancestor_count);
        limit_descendant_count = static_cast<unsigned int>(limits.descendant_count);
    }

    util::Result<void> checkChainLimits(const CTransactionRef& tx) override
    {
        if (!m_node.mempool) return {};
        const CTxMemPoolEntry entry{tx, /*fee=*/0, /*entry_time=*/0, /*entry_height=*/0, /*entry_sequence=*/0,
                                    CoinAgeCache{}, /*spends_coinbase=*/false, /*extra_data_weight=*/0,
                                    /*sigop_cost=*/0, LockPoints{}};
        LOCK(m_node.mempool->cs_pool);
        const int64_t vsize{VirtualSizeFromWeight(entry.GetWeight(), entry.GetSigOpCost(), g_bytes_per_sigop)};
        return m_node.mempool->CheckPackageChainLimits({tx}, vsize);
    }

    CFeeRate estimateSmartFee(int num_blocks, bool conservative, FeeEstimateDetail* calc) override
    {
        if (!m_node.fee_estimator) return {};
        return m_node.fee_estimator->estimateFeeWithFallback(num_blocks, calc, conservative);
    }

    unsigned int estimateMaxBlocks() override
    {
        if (!m_node.fee_estimator) return 0;
        return m_node.fee_estimator->HighestTargetTracked(FeeEstimateHorizon::Long);
    }

    CFeeRate mempoolMinFee() override
    {
        if (!m_node.mempool) return {};
        return m_node.mempool->RollingMinFeeRate(m_node.mempool->m_opts.max_size_bytes);
    }

    CFeeRate relayMinFee() override
    {
        if (!m_node.mempool) return CFeeRate{0};
        return m_node.mempool->m_opts.min_relay_feerate;
    }

    CFeeRate relayIncrementalFee() override
    {
        if (!m_node.mempool) return CFeeRate{DEFAULT_INCREMENTAL_RELAY_FEE};
        return m_node.mempool->m_opts.incremental_relay_feerate;
    }

    CFeeRate relayDustFee() override
    {
        if (!m_node.mempool) return CFeeRate{DUST_RELAY_TX_FEE};
        return m_node.mempool->m_opts.dust_relay_feerate;
    }

    bool havePruned() override
    {
        LOCK(::cs_main);
        return chainman().m_blockman.m_have_pruned;
    }

    std::optional<int> getPruneHeight() override
    {
        LOCK(::cs_main);
        // GetPruneHeight names the highest block without data; clients want the first one with it.
        const std::optional<int> last_pruned{GetPruneHeight(chainman().m_blockman, chainman().ActiveChain())};
        if (!last_pruned) return std::nullopt;
        return *last_pruned + 1;
    }

    bool isReadyToBroadcast() override
    {
        const BlockManager& blockman{chainman().m_blockman};
        const bool loading{blockman.m_importing || !blockman.m_files_indexed};
        return !loading && !isInitialBlockDownload();
    }

    bool isInitialBlockDownload() override { return chainman().IsInitialBlockDownload(); }

    bool shutdownRequested() override { return ShutdownRequested(m_node); }

    void initMessage(const std::string& message) override { g_ui_notifier.InitMessage(message); }

    void initWarning(const bilingual_str& message) override { ReportInitWarning(message); }

    void initError(const bilingual_str& message) override { ReportInitError(message); }

    void fatalError(const bilingual_str& message) override
    {
        AbortNode(m_node.shutdown_request, m_node.exit_status, message, m_node.warnings.get());
    }

    bool askQuestion(const bilingual_str& message, const bilingual_str& non_interactive_message,
                     const bilingual_str& caption, unsigned int style) override
    {
        return g_ui_notifier.ThreadSafeQuestion(message, non_interactive_message.translated, caption.translated, style);
    }

    void showProgress(const std::string& title, int progress, bool resume_possible) override
    {
        g_ui_notifier.Progress(title, progress, resume_possible);
    }

    std::unique_ptr<interfaces::Handler> handleNotifications(std::shared_ptr<Notifications> notifications) override
    {
        return std::make_unique<NotificationsHandlerImpl>(validation_signals(), std::move(notifications));
    }

    void waitForNotificationsIfTipChanged(const uint256& old_tip) override
    {
        if (!old_tip.IsNull()) {
            LOCK(::cs_main);
            const CBlockIndex* tip{chainman().ActiveChain().Tip()};
            if (tip != nullptr && tip->GetBlockHash() == old_tip) return;
        }
        validation_signals().SyncWithValidationInterfaceQueue();
    }

    void waitForNotifications() override { validation_signals().SyncWithValidationInterfaceQueue(); }

    std::unique_ptr<interfaces::Handler> handleRpc(const CRPCCommand& command) override
    {
        return std::make_unique<RpcHandlerImpl>(command);
    }

    bool rpcEnableDeprecated(const std::string& method) override { return IsDeprecatedRPCEnabled(method); }

    void rpcRunLater(const std::string& name, std::function<void()> fn, int64_t seconds) override
    {
        RPCRunLater(name, std::move(fn), seconds);
    }

    common::SettingsValue getSetting(const std::string& name) override { return args().MergedSetting(name); }

    std::vector<common::SettingsValue> getSettingsList(const std::string& name) override
    {
        return args().MergedSettingList(name);
    }

    common::SettingsValue getRwSetting(const std::string& name) override
    {
        common::SettingsValue result;
        args().LockSettings([&](const common::Settings& settings) {
            if (const auto it{settings.rw_settings.find(name)}; it != settings.rw_settings.end()) result = it->second;
        });
        return result;
    }

    bool updateRwSetting(const std::string& name, const interfaces::SettingsUpdate& update_function) override
    {
        std::optional<interfaces::SettingsAction> action;
        args().LockSettings([&](common::Settings& settings) {
            if (const auto it{settings.rw_settings.find(name)}; it != settings.rw_settings.end()) {
                action = update_function(it->second);
                if (it->second.isNull()) settings.rw_settings.erase(it);
            } else {
                common::SettingsValue value;
                action = update_function(value);
                if (!value.isNull()) settings.rw_settings.emplace(name, std::move(value));
            }
        });
        // The file is written with the lock released: readers are not held up by the disk.
        if (!action) return false;
        if (*action == interfaces::SettingsAction::SKIP_WRITE) return true;
        return args().SaveSettingsFile(/*errors=*/nullptr, /*backup=*/false);
    }

    bool overwriteRwSetting(const std::string& name, common::SettingsValue value, interfaces::SettingsAction action) override
    {
        return updateRwSetting(name, [&](common::SettingsValue& setting) -> std::optional<interfaces::SettingsAction> {
            setting = std::move(value);
            return action;
        });
    }

    bool deleteRwSetting(const std::string& name, interfaces::SettingsAction action) override
    {
        return overwriteRwSetting(name, {}, action);
    }

    void requestMempoolTransactions(Notifications& notifications) override
    {
        if (!m_node.mempool) return;
        LOCK2(::cs_main, m_node.mempool->cs_pool);
        for (const CTxMemPoolEntry& entry : m_node.mempool->AllEntriesSorted()) {
            notifications.transactionAddedToMempool(entry.GetSharedTx());
        }
    }

    bool hasAssumedValidChain() override { return chainman().IsSnapshotActive(); }

    NodeContext* context() override { return &m_node; }

private:
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    ArgsManager& args() { return *Assert(m_node.args); }
    ValidationSignals& validation_signals() { return *Assert(m_node.validation_signals); }

    NodeContext& m_node;
};

bool ChainImpl::broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay, std::string& err_string)
{
    // A chain client never waits for its own notifications here: it may be the one delivering them.
    const TransactionError error{BroadcastTransaction(m_node, tx, err_string, MaxTxFee{max_tx_fee}, relay,
                                                      /*wait_callback=*/false, /*ignore_rejects=*/{})};
    if (error == TransactionError::SUCCESS) return true;
    // Some refusals (a fee above the maximum) carry no text of their own: the caller still learns why.
    if (err_string.empty()) err_string = common::TransactionErrorString(error).original;
    return false;
}

} // namespace
} // namespace node

namespace interfaces {
std::unique_ptr<Chain> CreateChainInterface(node::NodeContext& node)
{
    return std::make_unique<node::ChainImpl>(node);
}
} // namespace interfaces
