// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_FORWARDING_CHAIN_H
#define TARNWICK_TEST_UTIL_FORWARDING_CHAIN_H

#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <policy/fee_detail.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/**
 * A chain interface that hands every call to another one (a real node's): tests derive from it and
 * override only the answers they need to set, such as fee estimates and rates.
 */
class ForwardingChain : public interfaces::Chain
{
public:
    // Keeps a reference and takes no ownership: the inner chain has to outlive this object and any
    // object derived from it.
    explicit ForwardingChain(interfaces::Chain& inner) : m_inner{inner} {}

    // The forwards below pass their arguments on in the same order and give back the inner chain's
    // answer unchanged. A new pure virtual in interfaces::Chain needs a forward here too, or
    // neither this class nor one that leaves it out can be created; a new virtual with a default
    // body would compile without one, but run that body instead of asking the inner chain.
    std::optional<int> tipHeight() override { return m_inner.tipHeight(); }
    uint256 getBlockHash(int height) override { return m_inner.getBlockHash(height); }
    bool hasBlockDataAt(int height) override { return m_inner.hasBlockDataAt(height); }
    bool pruneLockExists(const std::string& name) override { return m_inner.pruneLockExists(name); }
    bool updatePruneLock(const std::string& name, const node::PruneLockInfo& info, bool persist) override { return m_inner.updatePruneLock(name, info, persist); }
    bool deletePruneLock(const std::string& name) override { return m_inner.deletePruneLock(name); }
    CBlockLocator tipLocator() override { return m_inner.tipLocator(); }
    CBlockLocator blockLocator(const uint256& block_hash) override { return m_inner.blockLocator(block_hash); }
    std::optional<int> findLocatorFork(const CBlockLocator& locator) override { return m_inner.findLocatorFork(locator); }
    bool hasBlockFilterIndex(BlockFilterType filter_type) override { return m_inner.hasBlockFilterIndex(filter_type); }
    std::optional<bool> blockFilterMatchesAny(BlockFilterType filter_type, const uint256& block_hash, const GCSFilter::ElementSet& filter_set) override { return m_inner.blockFilterMatchesAny(filter_type, block_hash, filter_set); }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override { return m_inner.findBlock(hash, block); }
    bool findFirstBlockWithTimeAndHeight(int64_t min_time, int min_height, const interfaces::FoundBlock& block) override { return m_inner.findFirstBlockWithTimeAndHeight(min_time, min_height, block); }
    // The FoundBlock goes on by reference, here and in the other find calls, so what the inner
    // chain stores through it lands with the caller and not in a copy held here.
    bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const interfaces::FoundBlock& ancestor_out) override { return m_inner.findAncestorByHeight(block_hash, ancestor_height, ancestor_out); }
    bool findAncestorByHash(const uint256& block_hash, const uint256& ancestor_hash, const interfaces::FoundBlock& ancestor_out) override { return m_inner.findAncestorByHash(block_hash, ancestor_hash, ancestor_out); }
    bool findCommonAncestor(const uint256& block_hash1, const uint256& block_hash2, const interfaces::FoundBlock& ancestor_out, const interfaces::FoundBlock& block1_out, const interfaces::FoundBlock& block2_out) override { return m_inner.findCommonAncestor(block_hash1, block_hash2, ancestor_out, block1_out, block2_out); }
    // The map is the caller's own: the inner chain works on it in place, and there is no return
    // value to check.
    void findCoins(std::map<COutPoint, Coin>& coins) override { m_inner.findCoins(coins); }
    double guessVerificationProgress(const uint256& block_hash) override { return m_inner.guessVerificationProgress(block_hash); }
    bool hasBlocks(const uint256& block_hash, int min_height, std::optional<int> max_height) override { return m_inner.hasBlocks(block_hash, min_height, max_height); }
    ReplaceabilityState isRBFOptIn(const CTransaction& tx) override { return m_inner.isRBFOptIn(tx); }
    bool isInMempool(const Txid& txid) override { return m_inner.isInMempool(txid); }
    bool hasDescendantsInMempool(const Txid& txid) override { return m_inner.hasDescendantsInMempool(txid); }
    bool withdrawFromMempoolLoad(const std::vector<Txid>& txids) override { return m_inner.withdrawFromMempoolLoad(txids); }
    // The inner chain handles this call with its own state. It knows nothing of the object wrapped
    // around it, so a fee rate overridden in a derived class does not change how the node judges
    // the transaction.
    bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay, std::string& err_string) override { return m_inner.broadcastTransaction(tx, max_tx_fee, relay, err_string); }
    // The two pointers go on unchecked, null included. This override declares no default
    // arguments: a call through a ForwardingChain must spell out all five, while any defaults of
    // the base apply to calls made through an interfaces::Chain.
    void getTransactionAncestry(const Txid& txid, size_t& ancestors, size_t& descendants, size_t* ancestorsize, CAmount* ancestorfees) override { m_inner.getTransactionAncestry(txid, ancestors, descendants, ancestorsize, ancestorfees); }
    std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override { return m_inner.calculateIndividualBumpFees(outpoints, target_feerate); }
    std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override { return m_inner.calculateCombinedBumpFee(outpoints, target_feerate); }
    void getPackageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) override { m_inner.getPackageLimits(limit_ancestor_count, limit_descendant_count); }
    util::Result<void> checkChainLimits(const CTransactionRef& tx) override { return m_inner.checkChainLimits(tx); }
    CFeeRate estimateSmartFee(int num_blocks, bool conservative, FeeEstimateDetail* calc) override { return m_inner.estimateSmartFee(num_blocks, conservative, calc); }
    unsigned int estimateMaxBlocks() override { return m_inner.estimateMaxBlocks(); }
    CFeeRate mempoolMinFee() override { return m_inner.mempoolMinFee(); }
    CFeeRate relayMinFee() override { return m_inner.relayMinFee(); }
    CFeeRate relayIncrementalFee() override { return m_inner.relayIncrementalFee(); }
    CFeeRate relayDustFee() override { return m_inner.relayDustFee(); }
    bool havePruned() override { return m_inner.havePruned(); }
    std::optional<int> getPruneHeight() override { return m_inner.getPruneHeight(); }
    bool isReadyToBroadcast() override { return m_inner.isReadyToBroadcast(); }
    bool isInitialBlockDownload() override { return m_inner.isInitialBlockDownload(); }
    bool shutdownRequested() override { return m_inner.shutdownRequested(); }
    void initMessage(const std::string& message) override { m_inner.initMessage(message); }
    void initWarning(const bilingual_str& message) override { m_inner.initWarning(message); }
    void initError(const bilingual_str& message) override { m_inner.initError(message); }
    void fatalError(const bilingual_str& message) override { m_inner.fatalError(message); }
    bool askQuestion(const bilingual_str& message, const bilingual_str& non_interactive_message, const bilingual_str& caption, unsigned int style) override { return m_inner.askQuestion(message, non_interactive_message, caption, style); }
    void showProgress(const std::string& title, int progress, bool resume_possible) override { m_inner.showProgress(title, progress, resume_possible); }
    // The pointer is taken by value and moved on, so the wrapper keeps no share in the
    // notifications object. The handler returned belongs to the caller, and its lifetime does not
    // depend on this wrapper.
    std::unique_ptr<interfaces::Handler> handleNotifications(std::shared_ptr<Notifications> notifications) override { return m_inner.handleNotifications(std::move(notifications)); }
    void waitForNotificationsIfTipChanged(const uint256& old_tip) override { m_inner.waitForNotificationsIfTipChanged(old_tip); }
    void waitForNotifications() override { m_inner.waitForNotifications(); }
    std::unique_ptr<interfaces::Handler> handleRpc(const CRPCCommand& command) override { return m_inner.handleRpc(command); }
    bool rpcEnableDeprecated(const std::string& method) override { return m_inner.rpcEnableDeprecated(method); }
    // The function is moved into the inner call; nothing of it stays here, so the wrapper has no
    // part in when it runs.
    void rpcRunLater(const std::string& name, std::function<void()> fn, int64_t seconds) override { m_inner.rpcRunLater(name, std::move(fn), seconds); }
    common::SettingsValue getSetting(const std::string& arg) override { return m_inner.getSetting(arg); }
    std::vector<common::SettingsValue> getSettingsList(const std::string& arg) override { return m_inner.getSettingsList(arg); }
    common::SettingsValue getRwSetting(const std::string& name) override { return m_inner.getRwSetting(name); }
    bool updateRwSetting(const std::string& name, const interfaces::SettingsUpdate& update_function) override { return m_inner.updateRwSetting(name, update_function); }
    bool overwriteRwSetting(const std::string& name, common::SettingsValue value, interfaces::SettingsAction action) override { return m_inner.overwriteRwSetting(name, std::move(value), action); }
    bool deleteRwSetting(const std::string& name, interfaces::SettingsAction action) override { return m_inner.deleteRwSetting(name, action); }
    void requestMempoolTransactions(Notifications& notifications) override { m_inner.requestMempoolTransactions(notifications); }
    bool hasAssumedValidChain() override { return m_inner.hasAssumedValidChain(); }
    // Hands out the inner chain's own context. Code that reaches the node through this pointer
    // goes past the overrides of a derived class.
    node::NodeContext* context() override { return m_inner.context(); }
protected:
    // Protected, so that an override in a derived class can still ask the real chain and adjust
    // its answer. A reference cannot be reseated: one wrapper serves one chain for its whole life.
    interfaces::Chain& m_inner;
};

/** Fee answers set by the test; the rest comes from the node. */
class SetFeesChain : public ForwardingChain
{
public:
    using ForwardingChain::ForwardingChain;

    //! Answer of estimateSmartFee (0: no estimate); the reason it reports with it.
    CFeeRate estimate{0};
    // Used only when the caller passes a detail to fill and estimate is not zero.
    FeeEstimateReason estimate_reason{FeeEstimateReason::TARGET_85};
    // Reported by estimateMaxBlocks and not enforced: with 1008 here, estimateSmartFee for 2000
    // blocks still returns estimate.
    unsigned int max_blocks{1008};
    // Returned as it stands, with no floor taken from relay_min: with the defaults, mempoolMinFee
    // gives 0 while relayMinFee gives 1000.
    CFeeRate mempool_min{0};
    // Does not touch relayIncrementalFee, which has no override here and still answers from the
    // node.
    CFeeRate relay_min{1000};
    // Like the other values, it can be changed between calls, and the next call returns the new
    // one.
    CFeeRate dust_relay{3000};
    //! The arguments of the last estimateSmartFee call.
    std::optional<std::pair<int, bool>> last_estimate_request;

    // Does not ask the node: the target and the mode are recorded but have no effect on the rate
    // returned.
    CFeeRate estimateSmartFee(int num_blocks, bool conservative, FeeEstimateDetail* calc) override
    {
        // Recorded before calc is looked at, so a call without a detail counts too:
        // estimateSmartFee(6, true, nullptr) leaves {6, true}. Each call overwrites the one
        // before; the optional is empty until the first.
        last_estimate_request = std::make_pair(num_blocks, conservative);
        // A null calc means that the caller wants the rate alone.
        if (calc) {
            *calc = FeeEstimateDetail{};
            // The detail was reset just above, so a caller that reuses one sees nothing left from
            // an earlier call.
            calc->requestedTarget = num_blocks;
            // The target used equals the one asked for, even without an estimate: a request for 6
            // blocks reports 6 and 6.
            calc->usedTarget = num_blocks;
            // With a zero estimate the reason keeps the value of a fresh FeeEstimateDetail; with
            // CFeeRate{2000} it becomes estimate_reason, TARGET_85 unless the test changed it.
            if (estimate != CFeeRate{0}) calc->reason = estimate_reason;
        }
        // A zero rate is returned like any other; it is up to the caller to treat it as no
        // estimate.
        return estimate;
    }
    // These overrides answer callers of this object only; the inner chain goes on using its own
    // limits and rates.
    unsigned int estimateMaxBlocks() override { return max_blocks; }
    CFeeRate mempoolMinFee() override { return mempool_min; }
    CFeeRate relayMinFee() override { return relay_min; }
    CFeeRate relayDustFee() override { return dust_relay; }
};

#endif // TARNWICK_TEST_UTIL_FORWARDING_CHAIN_H
