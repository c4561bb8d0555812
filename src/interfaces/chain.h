// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INTERFACES_CHAIN_H
#define TARNWICK_INTERFACES_CHAIN_H

#include <blockfilter.h>
#include <chain.h>
#include <common/settings.h>
#include <consensus/amount.h>
#include <interfaces/handler.h>
#include <interfaces/types.h>
#include <kernel/mempool_removal_reason.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/result.h>
#include <util/translation.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CBlock;
class CRPCCommand;
class CScheduler;
class Coin;
struct CBlockLocator;
struct FeeEstimateDetail;
enum class ReplaceabilityState;
namespace node {
struct NodeContext;
struct PruneLockInfo;
} // namespace node

namespace interfaces {

/**
 * A component that attaches to the node's chain interface (the wallet loader). The node owns its
 * clients and drives them from its start-up and shutdown thread: registerRpcs, verify, load and
 * start at start-up; flush and then stop at shutdown.
 */
class ChainClient
{
public:
    virtual ~ChainClient() = default;

    //! Points an RPC request's context holder at the client's own context. Does nothing by default.
    virtual void attachContext(std::any& context) {}

    //! Adds the client's RPC commands to the node's command table.
    virtual void registerRpcs() = 0;

    //! Checks what the client will load; false stops start-up.
    virtual bool verify() = 0;

    //! Loads the client's state; false stops start-up.
    virtual bool load() = 0;

    //! Starts the client's periodic work on the node's scheduler.
    virtual void start(CScheduler& scheduler) = 0;

    //! Writes what the client holds in memory.
    virtual void flush() = 0;

    //! Stops the client and releases what it loaded.
    virtual void stop() = 0;

    //! Sets the mock time (seconds; 0 clears it).
    virtual void setMockTime(int64_t time) = 0;

    //! Moves the client's scheduled work forward by `delta`.
    virtual void schedulerMockForward(std::chrono::seconds delta) = 0;
};

/**
 * Which facts about a block a caller wants: each setter stores an out-pointer and returns the
 * record, so one chained expression asks for several facts. Only the facts asked for are written.
 */
class FoundBlock
{
public:
    FoundBlock& hash(uint256& hash) { m_hash = &hash; return *this; }
    FoundBlock& height(int& height) { m_height = &height; return *this; }
    FoundBlock& time(int64_t& time) { m_time = &time; return *this; }
    FoundBlock& maxTime(int64_t& max_time) { m_max_time = &max_time; return *this; }
    FoundBlock& mtpTime(int64_t& mtp_time) { m_mtp_time = &mtp_time; return *this; }
    //! Whether the block is the active chain's entry at its height.
    FoundBlock& inActiveChain(bool& in_active_chain) { m_in_active_chain = &in_active_chain; return *this; }
    FoundBlock& locator(CBlockLocator& locator) { m_locator = &locator; return *this; }
    //! A nested request, filled for the active-chain successor of the block.
    FoundBlock& nextBlock(const FoundBlock& next_block) { m_next_block = &next_block; return *this; }
    //! The whole block read from storage; reset to an empty block when the read fails.
    FoundBlock& data(CBlock& data) { m_data = &data; return *this; }

    uint256* m_hash{nullptr};
    int* m_height{nullptr};
    int64_t* m_time{nullptr};
    int64_t* m_max_time{nullptr};
    int64_t* m_mtp_time{nullptr};
    bool* m_in_active_chain{nullptr};
    CBlockLocator* m_locator{nullptr};
    const FoundBlock* m_next_block{nullptr};
    CBlock* m_data{nullptr};
    //! Set by the filler when the block exists.
    mutable bool found{false};
};

//! What a settings update wants done with the settings file afterwards.
enum class SettingsAction {
    WRITE = 0,
    SKIP_WRITE = 1,
};

//! Changes one read-write setting in place (the null value removes it); none means "failed".
using SettingsUpdate = std::function<std::optional<interfaces::SettingsAction>(common::SettingsValue&)>;

/**
 * The node as its chain clients and indexes see it. Every operation may be called from any thread.
 * Operations that read the block index take cs_main; pool reads take the pool's lock; the two are
 * only taken together in requestMempoolTransactions and withdrawFromMempoolLoad, cs_main first.
 * Without a mempool or a fee estimator the pool and fee queries give neutral answers, as each one
 * states.
 */
class Chain
{
public:
    virtual ~Chain() = default;

    //! Height of the active chain's tip; none when the chain is empty.
    virtual std::optional<int> tipHeight() = 0;

    //! Hash of the active chain's block at that height; the height must lie within the chain.
    virtual uint256 getBlockHash(int height) = 0;

    //! Whether the active-chain block at that height has its data stored.
    virtual bool hasBlockDataAt(int height) = 0;

    virtual bool pruneLockExists(const std::string& name) = 0;

    //! Adds or replaces a prune lock, writing it to the block-tree database when `persist` asks.
    virtual bool updatePruneLock(const std::string& name, const node::PruneLockInfo& info, bool persist) = 0;

    //! Removes a prune lock from memory and the block-tree database.
    virtual bool deletePruneLock(const std::string& name) = 0;

    //! Locator of the active tip; empty for an empty chain.
    virtual CBlockLocator tipLocator() = 0;

    //! Locator of the block with that hash; empty when the hash is unknown.
    virtual CBlockLocator blockLocator(const uint256& block_hash) = 0;

    //! Height of the active chain's fork point with the locator; none when there is none.
    virtual std::optional<int> findLocatorFork(const CBlockLocator& locator) = 0;

    //! Whether a block filter index of that type exists.
    virtual bool hasBlockFilterIndex(BlockFilterType filter_type) = 0;

    //! Whether any element matches the block's filter; none without the index or the filter.
    virtual std::optional<bool> blockFilterMatchesAny(BlockFilterType filter_type, const uint256& block_hash,
                                                      const GCSFilter::ElementSet& filter_set) = 0;

    //! Fills the facts `block` asks for about the block with that hash; false when it is unknown.
    virtual bool findBlock(const uint256& hash, const FoundBlock& block) = 0;

    //! Fills `block` for the first active-chain block with at least this maximum time and height.
    virtual bool findFirstBlockWithTimeAndHeight(int64_t min_time, int min_height, const FoundBlock& block) = 0;

    //! Fills `ancestor_out` for the ancestor at that height of the block with that hash.
    virtual bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const FoundBlock& ancestor_out) = 0;

    //! Fills `ancestor_out` for the candidate unless the block is known and does not descend from it.
    virtual bool findAncestorByHash(const uint256& block_hash, const uint256& ancestor_hash, const FoundBlock& ancestor_out) = 0;

    //! Fills all three requests; true only when both blocks and a common ancestor were found.
    virtual bool findCommonAncestor(const uint256& block_hash1, const uint256& block_hash2, const FoundBlock& ancestor_out,
                                    const FoundBlock& block1_out, const FoundBlock& block2_out) = 0;

    //! Fills the coins of the requested outpoints from the pool or the UTXO set.
    virtual void findCoins(std::map<COutPoint, Coin>& coins) = 0;

    virtual double guessVerificationProgress(const uint256& block_hash) = 0;

    //! Whether every block from the given one (or its ancestor at max_height) down to min_height has data.
    virtual bool hasBlocks(const uint256& block_hash, int min_height = 0, std::optional<int> max_height = {}) = 0;

    virtual ReplaceabilityState isRBFOptIn(const CTransaction& tx) = 0;

    virtual bool isInMempool(const Txid& txid) = 0;

    virtual bool hasDescendantsInMempool(const Txid& txid) = 0;

    //! Keeps the transactions out of the node's start-up load of its mempool file, for a wallet that
    //! abandoned them before that load reaches them (what spends one then fails there for want of its
    //! inputs). False when the pool holds one of them already: the caller is to treat it as in the
    //! mempool. True otherwise; without a mempool, or once that load has ended, nothing is done.
    virtual bool withdrawFromMempoolLoad(const std::vector<Txid>& txids) = 0;

    //! Submits the transaction to the pool and, with `relay`, to peers; false with the reason in `err_string`.
    virtual bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay,
                                      std::string& err_string) = 0;

    virtual void getTransactionAncestry(const Txid& txid, size_t& ancestors, size_t& descendants,
                                        size_t* ancestorsize = nullptr, CAmount* ancestorfees = nullptr) = 0;

    //! Fee each outpoint needs so its unconfirmed ancestors reach the target rate; 0 each without a pool.
    virtual std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>& outpoints,
                                                                    const CFeeRate& target_feerate) = 0;

    //! The same for all outpoints together; 0 without a pool, none when it cannot be computed.
    virtual std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints,
                                                            const CFeeRate& target_feerate) = 0;

    //! The pool's ancestor and descendant count limits; 25 and 25 without a pool.
    virtual void getPackageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) = 0;

    //! Whether the transaction would stay within the pool's chain limits.
    virtual util::Result<void> checkChainLimits(const CTransactionRef& tx) = 0;

    virtual CFeeRate estimateSmartFee(int num_blocks, bool conservative, FeeEstimateDetail* calc = nullptr) = 0;

    virtual unsigned int estimateMaxBlocks() = 0;

    virtual CFeeRate mempoolMinFee() = 0;

    virtual CFeeRate relayMinFee() = 0;

    virtual CFeeRate relayIncrementalFee() = 0;

    virtual CFeeRate relayDustFee() = 0;

    virtual bool havePruned() = 0;

    //! Height of the first block that still has data once pruned; none when nothing was pruned.
    virtual std::optional<int> getPruneHeight() = 0;

    //! Not loading blocks and not in initial block download.
    virtual bool isReadyToBroadcast() = 0;

    virtual bool isInitialBlockDownload() = 0;

    virtual bool shutdownRequested() = 0;

    virtual void initMessage(const std::string& message) = 0;

    virtual void initWarning(const bilingual_str& message) = 0;

    virtual void initError(const bilingual_str& message) = 0;

    //! An error the client cannot get past: the node records and reports it, sets the failure exit
    //! status and stops, as on a fatal error of its own (a full disk, a failed block write).
    virtual void fatalError(const bilingual_str& message) = 0;

    virtual bool askQuestion(const bilingual_str& message, const bilingual_str& non_interactive_message,
                             const bilingual_str& caption, unsigned int style) = 0;

    virtual void showProgress(const std::string& title, int progress, bool resume_possible) = 0;

    /** A chain client's listener: every event has an empty default body. */
    class Notifications
    {
    public:
        virtual ~Notifications() = default;
        virtual void transactionAddedToMempool(const CTransactionRef& tx) {}
        virtual void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) {}
        virtual void blockConnected(kernel::ChainstateRole role, const BlockInfo& block) {}
        virtual void blockDisconnected(const BlockInfo& block) {}
        virtual void updatedBlockTip() {}
        virtual void chainStateFlushed(kernel::ChainstateRole role, const CBlockLocator& locator) {}
    };

    //! Registers the listener for validation events until the handler is disconnected or destroyed.
    virtual std::unique_ptr<Handler> handleNotifications(std::shared_ptr<Notifications> notifications) = 0;

    //! Waits for queued validation events unless the active tip still is `old_tip` (the zero hash always waits).
    virtual void waitForNotificationsIfTipChanged(const uint256& old_tip) = 0;

    //! Returns once every validation event queued so far has been delivered.
    virtual void waitForNotifications() = 0;

    //! Registers the command (which must outlive the handler) after any of the same name.
    virtual std::unique_ptr<Handler> handleRpc(const CRPCCommand& command) = 0;

    virtual bool rpcEnableDeprecated(const std::string& method) = 0;

    virtual void rpcRunLater(const std::string& name, std::function<void()> fn, int64_t seconds) = 0;

    //! The merged value of the option from all sources.
    virtual common::SettingsValue getSetting(const std::string& arg) = 0;

    //! Every value of the option from all sources, in precedence order.
    virtual std::vector<common::SettingsValue> getSettingsList(const std::string& arg) = 0;

    //! The read-write setting of that name; the null value when there is none.
    virtual common::SettingsValue getRwSetting(const std::string& name) = 0;

    /**
     * Runs `update_function` on the read-write setting (null when absent; a null result removes it)
     * under the argument manager's lock, then writes the settings file when the update asks. False
     * when the update returned no action or the file could not be written.
     */
    virtual bool updateRwSetting(const std::string& name, const SettingsUpdate& update_function) = 0;

    //! Replaces the setting (the null value removes it).
    virtual bool overwriteRwSetting(const std::string& name, common::SettingsValue value,
                                    SettingsAction action = SettingsAction::WRITE) = 0;

    //! Removes the setting.
    virtual bool deleteRwSetting(const std::string& name, SettingsAction action = SettingsAction::WRITE) = 0;

    //! Calls transactionAddedToMempool for every pool transaction, in depth-then-score order.
    virtual void requestMempoolTransactions(Notifications& notifications) = 0;

    //! Whether a snapshot chainstate exists and is the active one.
    virtual bool hasAssumedValidChain() = 0;

    //! The node context the interface was made over.
    virtual node::NodeContext* context() = 0;
};

/** A chain interface over the node; the context must outlive it. */
std::unique_ptr<Chain> CreateChainInterface(node::NodeContext& node);

} // namespace interfaces

#endif // TARNWICK_INTERFACES_CHAIN_H
