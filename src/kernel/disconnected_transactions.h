// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_KERNEL_DISCONNECTED_TRANSACTIONS_H
#define TARNWICK_KERNEL_DISCONNECTED_TRANSACTIONS_H

#include <core_memusage.h>
#include <primitives/transaction.h>
#include <util/hasher.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

/** Memory limit of every pool that block validation creates, in bytes. */
static constexpr size_t MAX_DISCONNECTED_TX_POOL_BYTES{20'000'000};

/**
 * The transactions of blocks taken off the tip during a reorganisation or an invalidation, held
 * until the new branch is connected: each connected block takes its own transactions back out, and
 * what remains is taken all at once at the end.
 *
 * Blocks are added from the tip downwards and each block's transactions from last to first, so the
 * list read from back to front is in chain order, and a spending transaction always stands in front
 * of the transactions it spends: eviction from the front never leaves a spender without its parent.
 *
 * Memory is accounted by a fixed rule (see DynamicMemoryUsage), whatever the real sizes of the
 * records. No lock: one object belongs to one activation step or invalidation, on one thread. It
 * must be emptied with TakeAll before it is destroyed.
 */
class DisconnectedBlockTransactions
{
protected:
    //! Usage of the held transactions, kept as a running total so usage never walks them.
    uint64_t cachedInnerUsage{0};
    const size_t m_memory_limit;
    //! Front = inserted first.
    std::list<CTransactionRef> queuedTx;
    using TxList = decltype(queuedTx);
    std::unordered_map<Txid, TxList::iterator, SaltedIdHasher> iters_by_txid;

private:
    //! Evicts from the front while usage is above the limit; the evicted, front first.
    std::vector<CTransactionRef> EvictOverLimit();
    void Clear();

public:
    explicit DisconnectedBlockTransactions(size_t max_mem_usage);
    ~DisconnectedBlockTransactions();
    DisconnectedBlockTransactions(const DisconnectedBlockTransactions&) = delete;
    DisconnectedBlockTransactions& operator=(const DisconnectedBlockTransactions&) = delete;

    /** Fixed figures of the accounting rule. */
    static constexpr size_t TX_OBJECT_USAGE{::TX_OBJECT_USAGE};
    static constexpr size_t LIST_ELEMENT_USAGE{48};
    static constexpr size_t INDEX_ENTRY_USAGE{64};
    static constexpr size_t BUCKET_USAGE{8};

    /** The usage counted for one held transaction: the fixed object figure plus the heap blocks of
     *  its input and output arrays, of scripts too long for their inline room, and of the witness
     *  stacks and their items. */
    static uint64_t TransactionUsage(const CTransaction& tx);

    /**
     * Adds a disconnected block's transactions (given in block order), then evicts from the front
     * while usage exceeds the limit. Returns the evicted transactions in eviction order; the caller
     * must remove them from the mempool. A txid already held stops the process.
     */
    [[nodiscard]] std::vector<CTransactionRef> AddTransactionsFromBlock(const std::vector<CTransactionRef>& vtx);

    /** Removes those of a newly connected block's transactions that are held; never evicts. */
    void DropBlockTransactions(const std::vector<CTransactionRef>& vtx);

    /** Every held transaction in insertion order; leaves the pool empty. */
    std::list<CTransactionRef> TakeAll();

    /** Held usage + 48 per list element + 64 per index entry + the heap block of the bucket array
     *  (8 bytes per bucket). */
    size_t DynamicMemoryUsage() const;
};

#endif // TARNWICK_KERNEL_DISCONNECTED_TRANSACTIONS_H
