// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_VALIDATIONINTERFACE_H
#define TARNWICK_VALIDATIONINTERFACE_H

#include <chain.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_removal_reason.h>
#include <primitives/block.h>
#include <primitives/transaction.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class BlockValidationState;
class CBlockIndex;
namespace node {
struct CBlockTemplate;
} // namespace node
namespace util {
class TaskRunnerInterface;
} // namespace util

/**
 * A listener of validation events. Every operation has an empty default body, so a listener
 * overrides only what it needs. Queued events arrive on the scheduler thread one at a time in the
 * order they were raised; synchronous ones arrive on the raising thread and may overlap with them.
 */
class CValidationInterface
{
protected:
    /** Not virtual: listeners are never destroyed through this base. */
    ~CValidationInterface() = default;

    virtual void UpdatedBlockTip(const CBlockIndex* /*pindexNew*/, const CBlockIndex* /*pindexFork*/, bool /*fInitialDownload*/) {}
    virtual void ActiveTipChange(const CBlockIndex& /*new_tip*/, bool /*is_ibd*/) {}
    virtual void TransactionAddedToMempool(const NewMempoolTransactionInfo& /*tx*/, uint64_t /*mempool_sequence*/) {}
    virtual void TransactionRemovedFromMempool(const CTransactionRef& /*tx*/, MemPoolRemovalReason /*reason*/, uint64_t /*mempool_sequence*/) {}
    virtual void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& /*txs_removed_for_block*/, unsigned int /*nBlockHeight*/) {}
    virtual void BlockConnected(kernel::ChainstateRole /*role*/, const std::shared_ptr<const CBlock>& /*block*/, const CBlockIndex* /*pindex*/) {}
    virtual void BlockDisconnected(const std::shared_ptr<const CBlock>& /*block*/, const CBlockIndex* /*pindex*/) {}
    virtual void ChainStateFlushed(kernel::ChainstateRole /*role*/, const CBlockLocator& /*locator*/) {}
    virtual void BlockChecked(const CBlock&, const BlockValidationState&) {}
    virtual void NewPoWValidBlock(const CBlockIndex* /*pindex*/, const std::shared_ptr<const CBlock>& /*block*/) {}
    virtual void NewBlockTemplate(const std::shared_ptr<node::CBlockTemplate>& /*block_template*/) {}
    /** Run when the listener is unregistered. */
    virtual void OnUnregister() {}

    friend class ValidationSignals;
    friend class ValidationSignalsImpl;
};

class ValidationSignalsImpl;

/** The registry of validation listeners and the queue through which most events reach them. */
class ValidationSignals
{
private:
    std::unique_ptr<ValidationSignalsImpl> m_internals;

public:
    /** Takes ownership of the runner that delivers queued events (it must not be null). */
    explicit ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner);
    ~ValidationSignals();

    ValidationSignals(const ValidationSignals&) = delete;
    ValidationSignals& operator=(const ValidationSignals&) = delete;

    /** Delivers every pending event on the caller's thread; no thread may serve the scheduler. */
    void FlushCallbacks();
    /** Queued events and callbacks not yet started. */
    size_t PendingCallbackCount();

    /** Registers a listener its owner keeps alive until unregistered and no delivery is inside it. */
    void RegisterValidationInterface(CValidationInterface* callbacks);
    void UnregisterValidationInterface(CValidationInterface* callbacks);
    /** Registers a listener the registry keeps alive while registered or while a delivery is inside it. */
    void RegisterSharedValidationInterface(std::shared_ptr<CValidationInterface> callbacks);
    void UnregisterSharedValidationInterface(std::shared_ptr<CValidationInterface> callbacks);
    void UnregisterAll();

    /** Runs `func` on the scheduler thread after everything queued before it. */
    void QueueCallback(std::function<void()> func);

    /**
     * Returns once every event and callback queued before the call has been delivered. Must not be
     * called from a queued delivery, without a thread serving the scheduler, or holding a lock a
     * pending delivery needs.
     */
    void SyncWithValidationInterfaceQueue();

    // Queued events.
    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool fInitialDownload);
    void TransactionAddedToMempool(const NewMempoolTransactionInfo&, uint64_t mempool_sequence);
    void TransactionRemovedFromMempool(const CTransactionRef&, MemPoolRemovalReason, uint64_t mempool_sequence);
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>&, unsigned int nBlockHeight);
    void BlockConnected(kernel::ChainstateRole, const std::shared_ptr<const CBlock>&, const CBlockIndex* pindex);
    void BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex* pindex);
    void ChainStateFlushed(kernel::ChainstateRole, const CBlockLocator&);
    // Synchronous events.
    void ActiveTipChange(const CBlockIndex&, bool);
    void BlockChecked(const CBlock&, const BlockValidationState&);
    void NewPoWValidBlock(const CBlockIndex*, const std::shared_ptr<const CBlock>&);
    void NewBlockTemplate(const std::shared_ptr<node::CBlockTemplate>&);
};

#endif // TARNWICK_VALIDATIONINTERFACE_H
