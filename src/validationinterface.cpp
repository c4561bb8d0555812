// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validationinterface.h>

#include <chain.h>
#include <consensus/validation.h>
#include <logging.h>
#include <sync.h>
#include <util/check.h>
#include <util/task_runner.h>

#include <future>
#include <list>
#include <unordered_map>
#include <utility>

/**
 * The listener list and the queue. A listener's entry stays in the list while it is registered or a
 * delivery is inside it, so that a walk can go on from it after the call even when the listener was
 * unregistered meanwhile.
 */
class ValidationSignalsImpl
{
private:
    // Not held while a listener runs, so a listener may itself register, unregister or raise an
    // event.
    Mutex m_mutex;
    struct ListEntry {
        std::shared_ptr<CValidationInterface> callbacks;
        // One unit for the registration plus one per delivery inside the listener; whoever brings
        // it to zero erases the entry. With one delivery running it is 2: Unregister lowers it to
        // 1 and the entry stays, then the delivery lowers it to 0 and erases it.
        int32_t count = 1;
    };
    // The map and running walks hold iterators into this list, which stay valid while other
    // entries come and go. New entries are appended, so listeners are called in order of
    // registration.
    std::list<ListEntry> m_list GUARDED_BY(m_mutex);
    std::unordered_map<CValidationInterface*, std::list<ListEntry>::iterator> m_map GUARDED_BY(m_mutex);

public:
    // Declared last and so destroyed first, while the list, map and mutex that queued deliveries
    // use still exist.
    std::unique_ptr<util::TaskRunnerInterface> m_task_runner;

    explicit ValidationSignalsImpl(std::unique_ptr<util::TaskRunnerInterface> task_runner)
        : m_task_runner{std::move(Assert(task_runner))} {}

    // Registering an address already present only replaces the stored pointer: the entry keeps its
    // place and its count. One Unregister therefore undoes repeated registrations.
    void Register(std::shared_ptr<CValidationInterface> callbacks) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        LOCK(m_mutex);
        // The end iterator is a placeholder, replaced below only when the address is new. The key
        // is taken here, before the pointer is moved from.
        auto inserted = m_map.emplace(callbacks.get(), m_list.end());
        if (inserted.second) inserted.first->second = m_list.emplace(m_list.end());
        inserted.first->second->callbacks = std::move(callbacks);
    }

    // An unknown address is ignored. A delivery on another thread may still be inside the listener
    // when this returns.
    void Unregister(CValidationInterface* callbacks) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        LOCK(m_mutex);
        auto it = m_map.find(callbacks);
        if (it != m_map.end()) {
            if (!--it->second->count) m_list.erase(it->second);
            m_map.erase(it);
        }
    }

    /** Drops every registration; entries a delivery is still inside stay until it leaves. */
    void Clear() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        LOCK(m_mutex);
        for (const auto& entry : m_map) {
            if (!--entry.second->count) m_list.erase(entry.second);
        }
        // Must happen under the same lock, as the map now holds iterators to erased entries.
        m_map.clear();
    }

    // Calls f for the listeners in list order. The walk reads the live list, so a listener
    // registered during a call is appended and still gets this event. Several threads may walk at
    // once, each adding its own unit to the counts.
    template <typename F>
    void Iterate(F&& f) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        WAIT_LOCK(m_mutex, lock);
        for (auto it = m_list.begin(); it != m_list.end();) {
            // Without this unit, an Unregister during the call could erase the entry and leave
            // both the iterator and the listener reference dangling.
            ++it->count;
            // The listener runs without the registry lock.
            lock.unlock();
            try {
                f(*it->callbacks);
            } catch (...) {
                // Leave the entry's count as the invariant needs it before the exception goes on.
                lock.lock();
                if (!--it->count) m_list.erase(it);
                // The exception ends the walk, so listeners further down the list do not get the
                // event.
                throw;
            }
            lock.lock();
            // The successor is read only now: listeners may have been added or removed during the call.
            auto next = std::next(it);
            // Zero here means that the registration was dropped during the call. The successor had
            // to be read first, because erasing invalidates the iterator.
            if (!--it->count) m_list.erase(it);
            it = next;
        }
    }
};

ValidationSignals::ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner)
    : m_internals{std::make_unique<ValidationSignalsImpl>(std::move(task_runner))} {}

// Defaulted here because destroying the unique_ptr needs the complete ValidationSignalsImpl, which
// the header only declares.
ValidationSignals::~ValidationSignals() = default;

void ValidationSignals::FlushCallbacks() { m_internals->m_task_runner->flush(); }

size_t ValidationSignals::PendingCallbackCount() { return m_internals->m_task_runner->size(); }

void ValidationSignals::RegisterSharedValidationInterface(std::shared_ptr<CValidationInterface> callbacks)
{
    m_internals->Register(std::move(callbacks));
}

// Wrapping the pointer lets both kinds of listener share one path, keyed by address. If the
// listener was already registered through an owning pointer, this replaces it and the registry
// stops keeping the listener alive.
void ValidationSignals::RegisterValidationInterface(CValidationInterface* callbacks)
{
    // The registry must never destroy a listener handed over by plain pointer.
    RegisterSharedValidationInterface({callbacks, [](CValidationInterface*) {}});
}

void ValidationSignals::UnregisterSharedValidationInterface(std::shared_ptr<CValidationInterface> callbacks)
{
    UnregisterValidationInterface(callbacks.get());
}

void ValidationSignals::UnregisterValidationInterface(CValidationInterface* callbacks)
{
    // The hook comes first because Unregister may release the last reference to a shared listener.
    // It runs even if the listener is not registered, and the pointer must not be null.
    callbacks->OnUnregister();
    m_internals->Unregister(callbacks);
}

// The hooks run through Iterate, without the registry lock, before the registrations are dropped.
// Events already queued are not removed; at delivery they reach whichever listeners are registered
// then.
void ValidationSignals::UnregisterAll()
{
    m_internals->Iterate([](CValidationInterface& callbacks) { callbacks.OnUnregister(); });
    m_internals->Clear();
}

void ValidationSignals::QueueCallback(std::function<void()> func)
{
    m_internals->m_task_runner->insert(std::move(func));
}

void ValidationSignals::SyncWithValidationInterfaceQueue()
{
    std::promise<void> promise;
    // Capturing the local promise by reference works because this frame waits until the callback
    // has set it. With three events pending the callback is fourth, so the wait covers those three
    // but nothing queued later.
    QueueCallback([&promise] { promise.set_value(); });
    promise.get_future().wait();
}

namespace {
// Lets an event without a fork block be logged without dereferencing null.
std::string HashOrNull(const CBlockIndex* pindex) { return pindex ? pindex->GetBlockHash().ToString() : "null"; }
} // namespace

// Each queued event logs when raised and again when delivered; LogDebug builds the texts only when
// the "validation" line would be written.
#define ENQUEUE_AND_LOG_EVENT(event, fmt, name, ...)                         \
    do {                                                                     \
        LogDebug(VLog::VALIDATION, "Enqueuing " fmt, name, __VA_ARGS__);     \
        QueueCallback([event = std::move(event)] {                           \
            event();                                                         \
        });                                                                  \
    } while (0)

// Shows the pattern of the queued events: a lambda holds the arguments by value, the macro logs
// and queues it, and delivery logs again and walks the listeners registered by then. The index
// entries are held as plain pointers and must outlive the delivery. Only pindexFork may be null.
void ValidationSignals::UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload)
{
    auto event = [pindexNew, pindexFork, fInitialDownload, this] {
        LogDebug(VLog::VALIDATION, "%s: new block hash=%s fork block hash=%s (in IBD=%s)\n", "UpdatedBlockTip", pindexNew->GetBlockHash().ToString(), HashOrNull(pindexFork), fInitialDownload);
        m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.UpdatedBlockTip(pindexNew, pindexFork, fInitialDownload); });
    };
    ENQUEUE_AND_LOG_EVENT(event, "%s: new block hash=%s fork block hash=%s (in IBD=%s)\n", "UpdatedBlockTip",
                          pindexNew->GetBlockHash().ToString(), HashOrNull(pindexFork), fInitialDownload);
}

// The walk finishes before this returns, so references suffice. It can overtake queued events: an
// UpdatedBlockTip raised earlier may still be waiting.
void ValidationSignals::ActiveTipChange(const CBlockIndex& new_tip, bool is_ibd)
{
    LogDebug(VLog::VALIDATION, "%s: new block hash=%s block height=%d\n", "ActiveTipChange", new_tip.GetBlockHash().ToString(), new_tip.nHeight);
    m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.ActiveTipChange(new_tip, is_ibd); });
}

void ValidationSignals::TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence)
{
    // Copies tx, since the caller's object may be gone by delivery.
    auto event = [tx, mempool_sequence, this] {
        LogDebug(VLog::VALIDATION, "%s: txid=%s wtxid=%s\n", "TransactionAddedToMempool", tx.m_tx->GetHash().ToString(), tx.m_tx->GetWitnessHash().ToString());
        m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.TransactionAddedToMempool(tx, mempool_sequence); });
    };
    ENQUEUE_AND_LOG_EVENT(event, "%s: txid=%s wtxid=%s\n", "TransactionAddedToMempool",
                          tx.m_tx->GetHash().ToString(), tx.m_tx->GetWitnessHash().ToString());
}

void ValidationSignals::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t mempool_sequence)
{
    // The copied CTransactionRef shares ownership, so the transaction lives until delivery even
    // after the mempool lets it go.
    auto event = [tx, reason, mempool_sequence, this] {
        LogDebug(VLog::VALIDATION, "%s: txid=%s wtxid=%s reason=%s\n", "TransactionRemovedFromMempool", tx->GetHash().ToString(), tx->GetWitnessHash().ToString(), RemovalReasonToString(reason));
        m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.TransactionRemovedFromMempool(tx, reason, mempool_sequence); });
    };
    ENQUEUE_AND_LOG_EVENT(event, "%s: txid=%s wtxid=%s reason=%s\n", "TransactionRemovedFromMempool",
                          tx->GetHash().ToString(), tx->GetWitnessHash().ToString(), RemovalReasonToString(reason));
}

void ValidationSignals::MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block, unsigned int nBlockHeight)
{
    // Copies the whole vector, so the caller may change or free its own at once.
    auto event = [txs_removed_for_block, nBlockHeight, this] {
        LogDebug(VLog::VALIDATION, "%s: block height=%s txs removed=%s\n", "MempoolTransactionsRemovedForBlock", nBlockHeight, txs_removed_for_block.size());
        m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.MempoolTransactionsRemovedForBlock(txs_removed_for_block, nBlockHeight); });
    };
    ENQUEUE_AND_LOG_EVENT(event, "%s: block height=%s txs removed=%s\n", "MempoolTransactionsRemovedForBlock",
                          nBlockHeight, txs_removed_for_block.size());
}

void ValidationSignals::BlockConnected(kernel::ChainstateRole role, const std::shared_ptr<const CBlock>& pblock, const CBlockIndex* pindex)
{
    // The shared pointer keeps the block alive until delivery; pindex does no such thing for its
    // index entry.
    auto event = [role, pblock, pindex, this] {
        LogDebug(VLog::VALIDATION, "%s: block hash=%s block height=%d\n", "BlockConnected", pblock->GetHash().ToString(), pindex->nHeight);
        m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.BlockConnected(role, pblock, pindex); });
    };
    ENQUEUE_AND_LOG_EVENT(event, "%s: block hash=%s block height=%d\n", "BlockConnected",
                          pblock->GetHash().ToString(), pindex->nHeight);
}

void ValidationSignals::BlockDisconnected(const std::shared_ptr<const CBlock>& pblock, const CBlockIndex* pindex)
{
    // Shares the queue with BlockConnected, so listeners see disconnects and connects in the order
    // they were raised.
    auto event = [pblock, pindex, this] {
        LogDebug(VLog::VALIDATION, "%s: block hash=%s block height=%d\n", "BlockDisconnected", pblock->GetHash().ToString(), pindex->nHeight);
        m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.BlockDisconnected(pblock, pindex); });
    };
    ENQUEUE_AND_LOG_EVENT(event, "%s: block hash=%s block height=%d\n", "BlockDisconnected",
                          pblock->GetHash().ToString(), pindex->nHeight);
}

void ValidationSignals::ChainStateFlushed(kernel::ChainstateRole role, const CBlockLocator& locator)
{
    // Queued behind earlier block events, so those are delivered before listeners hear of the
    // flush. IsNull is asked before front(), which needs a non-empty vHave.
    auto event = [role, locator, this] {
        LogDebug(VLog::VALIDATION, "%s: block hash=%s\n", "ChainStateFlushed", locator.IsNull() ? std::string{"null"} : locator.vHave.front().ToString());
        m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.ChainStateFlushed(role, locator); });
    };
    ENQUEUE_AND_LOG_EVENT(event, "%s: block hash=%s\n", "ChainStateFlushed",
                          locator.IsNull() ? std::string{"null"} : locator.vHave.front().ToString());
}

// Block and state are passed on without a copy, so a listener must copy whatever it needs after
// returning.
void ValidationSignals::BlockChecked(const CBlock& block, const BlockValidationState& state)
{
    LogDebug(VLog::VALIDATION, "%s: block hash=%s state=%s\n", "BlockChecked", block.GetHash().ToString(), state.ToString());
    m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.BlockChecked(block, state); });
}

// Listeners run on the raising thread, so a slow one holds up the caller.
void ValidationSignals::NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& block)
{
    LogDebug(VLog::VALIDATION, "%s: block hash=%s\n", "NewPoWValidBlock", block->GetHash().ToString());
    m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.NewPoWValidBlock(pindex, block); });
}

void ValidationSignals::NewBlockTemplate(const std::shared_ptr<node::CBlockTemplate>& block_template)
{
    LogDebug(VLog::VALIDATION, "%s\n", "NewBlockTemplate");
    m_internals->Iterate([&](CValidationInterface& callbacks) { callbacks.NewBlockTemplate(block_template); });
}
