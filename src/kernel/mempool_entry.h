#ifndef TARNWICK_KERNEL_MEMPOOL_ENTRY_H
#define TARNWICK_KERNEL_MEMPOOL_ENTRY_H

#include <consensus/amount.h>
#include <policy/coin_age_priority.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>
#include <util/epochguard.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>

class CBlockIndex;
class CScript;

/** What the relative time locks of a transaction's inputs require of the block that includes it. */
struct LockPoints {
    //! The next block's height must exceed it.
    int32_t height{0};
    //! The next block's previous-block median time past must exceed it.
    int64_t time{0};
    //! The tip's ancestor at the height of the highest input coin that is not a pool coin (may be none).
    CBlockIndex* maxInputBlock{nullptr};
};

/** Orders entries, and handles of entries, by the stored bytes of their txids, first byte first. */
struct CompareIteratorByHash {
    template <typename T>
    bool operator()(const std::reference_wrapper<T>& a, const std::reference_wrapper<T>& b) const
    {
        return a.get().GetTx().GetHash() < b.get().GetTx().GetHash();
    }
    template <typename T>
    bool operator()(const T& a, const T& b) const
    {
        return a->GetTx().GetHash() < b->GetTx().GetHash();
    }
};

/** How a transaction touches an output script; a script may carry both bits. */
namespace ScriptUse {
//! An input spends a coin locked by the script.
static constexpr uint32_t SPENT{1};
//! An output pays to the script.
static constexpr uint32_t PAID_TO{2};
} // namespace ScriptUse

/** The key of an output script in the reuse bookkeeping: one RIPEMD-160 of its raw bytes. */
uint160 ScriptUseKey(const CScript& script);

/**
 * The pool's record of one unconfirmed transaction: everything ranking, limits, eviction and mining
 * need, so that none of them looks at the inputs again, plus running totals over the in-pool
 * ancestors and descendants.
 *
 * Entries live in the pool's container. The fields its ordered indexes sort by (the modified fee and
 * the totals) change only through the container's modify(); the rest that change after construction
 * are mutable and belong to the pool under its lock. The link sets hold references to other entries
 * of the same container; the pool keeps both directions consistent and unlinks an entry before it is
 * destroyed.
 */
class CTxMemPoolEntry
{
public:
    typedef std::reference_wrapper<const CTxMemPoolEntry> CTxMemPoolEntryRef;
    //! In-pool relatives, by txid bytes.
    typedef std::set<CTxMemPoolEntryRef, CompareIteratorByHash> Parents;
    typedef std::set<CTxMemPoolEntryRef, CompareIteratorByHash> Children;
    //! Output scripts the transaction spends from or pays to, with their ScriptUse bits.
    typedef std::map<uint160, uint32_t> ScriptStates;

private:
    const CTransactionRef m_tx;
    mutable Parents m_mempool_parents;
    mutable Children m_mempool_children;
    const CAmount m_fee;
    const int64_t m_weight;
    const uint64_t m_usage_size;
    const int64_t m_entry_time;
    const uint64_t m_entry_sequence;
    const int64_t m_sigop_cost;
    const int32_t m_extra_data_weight;
    const uint64_t m_priority_size;
    const double m_start_priority;
    const uint32_t m_entry_height;
    mutable double m_cached_priority;
    mutable uint32_t m_cached_priority_height;
    mutable CAmount inChainInputValue;
    const bool m_spends_coinbase;
    CAmount m_fee_with_delta;
    //! Taken off the modified fee for outputs below their dust threshold; never an operator delta.
    CAmount m_subdust_penalty{0};
    mutable LockPoints m_lock_points;

    int64_t m_count_with_descendants{1};
    int64_t nSizeWithDescendants;
    CAmount m_fees_with_descendants;

    int64_t m_count_with_ancestors{1};
    int64_t nSizeWithAncestors;
    CAmount m_fees_with_ancestors;
    int64_t nSigOpCostWithAncestors;

public:
    //! Position of the transaction in the pool's randomized vector.
    mutable uint64_t m_random_index{0};
    //! Mark of the last graph walk that visited the entry.
    mutable Epoch::Marker m_visit_mark;
    //! Filled by acceptance before the entry enters the pool.
    ScriptStates m_script_states;

    /**
     * Sizes the transaction (ThrowArithOutOfBounds on overflow, or for a negative extra data weight)
     * and starts every total at the entry's own figures with a count of 1.
     */
    CTxMemPoolEntry(const CTransactionRef& tx, CAmount fee, int64_t entry_time, uint32_t entry_height,
                    uint64_t entry_sequence, CoinAgeCache coin_age, bool spends_coinbase,
                    int32_t extra_data_weight, int64_t sigop_cost, LockPoints lp);

    CTxMemPoolEntry(const CTxMemPoolEntry&) = delete;
    CTxMemPoolEntry& operator=(const CTxMemPoolEntry&) = delete;
    CTxMemPoolEntry(CTxMemPoolEntry&&) = delete;
    CTxMemPoolEntry& operator=(CTxMemPoolEntry&&) = delete;

    const CTransaction& GetTx() const { return *m_tx; }
    CTransactionRef GetSharedTx() const { return m_tx; }
    const CAmount& GetFee() const { return m_fee; }
    int64_t GetWeight() const { return m_weight; }
    int32_t GetExtraDataWeight() const { return m_extra_data_weight; }
    /** The virtual size with the extra data weight, recomputed on every call; ThrowArithOutOfBounds
     *  when the extra weight is negative or the sum leaves the range. */
    int64_t GetTxSize() const
    {
        int64_t weight;
        if (m_extra_data_weight < 0 || __builtin_add_overflow(m_weight, int64_t{m_extra_data_weight}, &weight)) {
            ThrowArithOutOfBounds();
        }
        return VirtualSizeFromWeight(weight, m_sigop_cost, g_bytes_per_sigop);
    }
    size_t DynamicMemoryUsage() const { return m_usage_size; }
    int64_t GetTime() const { return m_entry_time; }
    uint64_t GetSequence() const { return m_entry_sequence; }
    int64_t GetSigOpCost() const { return m_sigop_cost; }
    uint64_t GetPrioritySize() const { return m_priority_size; }
    double GetStartingPriority() const { return m_start_priority; }
    uint32_t GetHeight() const { return m_entry_height; }
    double GetCachedPriority() const { return m_cached_priority; }
    uint32_t GetCachedPriorityHeight() const { return m_cached_priority_height; }
    CAmount GetInChainInputValue() const { return inChainInputValue; }
    bool GetSpendsCoinbase() const { return m_spends_coinbase; }
    CAmount GetModifiedFee() const { return m_fee_with_delta; }
    CAmount GetSubDustPenalty() const { return m_subdust_penalty; }
    /** The operator's prioritisation inside the modified fee: the sub-dust penalty does not count. */
    CAmount GetFeeDelta() const;
    const LockPoints& GetLockPoints() const { return m_lock_points; }
    void UpdateLockPoints(const LockPoints& lp) const { m_lock_points = lp; }

    int64_t GetCountWithDescendants() const { return m_count_with_descendants; }
    int64_t GetSizeWithDescendants() const { return nSizeWithDescendants; }
    CAmount GetModFeesWithDescendants() const { return m_fees_with_descendants; }
    int64_t GetCountWithAncestors() const { return m_count_with_ancestors; }
    int64_t GetSizeWithAncestors() const { return nSizeWithAncestors; }
    CAmount GetModFeesWithAncestors() const { return m_fees_with_ancestors; }
    int64_t GetSigOpCostWithAncestors() const { return nSigOpCostWithAncestors; }

    const Parents& GetMemPoolParentsConst() const { return m_mempool_parents; }
    const Children& GetMemPoolChildrenConst() const { return m_mempool_children; }
    Parents& GetMemPoolParents() const { return m_mempool_parents; }
    Children& GetMemPoolChildren() const { return m_mempool_children; }

    /** Adds to the descendant totals (the fee saturating); the totals must stay positive. */
    void UpdateDescendantState(int64_t modify_size, CAmount modify_fee, int64_t modify_count);
    /** Adds to the ancestor totals (the fee saturating); the totals must stay positive. */
    void UpdateAncestorState(int64_t modify_size, CAmount modify_fee, int64_t modify_count, int64_t modify_sigops);
    /** Adds an operator's fee delta, saturating, to both fee totals and the modified fee. */
    void UpdateFeeDelta(CAmount fee_delta);
    /**
     * Lowers the modified fee and both fee totals by a sub-dust penalty (saturating) and records it,
     * so that reports of the operator's delta, and what is persisted from them, leave it out.
     */
    void ApplySubDustPenalty(CAmount penalty);

    /**
     * Brings the cached priority to `height`: the in-chain value held so far ages by the blocks since
     * the cached height, then the in-chain value moves by `value_delta` (a parent confirmed or
     * disconnected). The in-chain value must stay within the money range.
     */
    void UpdateCachedPriority(uint32_t height, CAmount value_delta) const;
    /** The priority the entry has at `height` without storing it; never below 0. */
    double PriorityAtHeight(uint32_t height) const;
};

/** What listeners learn of a transaction that entered the pool. */
struct NewMempoolTransactionInfo {
    CTransactionRef m_tx;
    //! Fee without operator deltas.
    CAmount m_fee{0};
    int64_t m_virtual_transaction_size{0};
    //! Tip height when the transaction was staged.
    int32_t m_entry_height{0};
    //! The reject reasons the submitter asked to ignore.
    ignore_rejects_type m_ignore_rejects;
    bool m_submitted_in_package{false};
    //! Whether the chainstate was current enough for fee estimation when it was accepted.
    bool m_chainstate_is_current{false};
    bool m_has_no_mempool_parents{false};

    NewMempoolTransactionInfo(CTransactionRef tx, CAmount fee, int64_t virtual_transaction_size, int32_t entry_height,
                              ignore_rejects_type ignore_rejects, bool submitted_in_package,
                              bool chainstate_is_current, bool has_no_mempool_parents)
        : m_tx{std::move(tx)}, m_fee{fee}, m_virtual_transaction_size{virtual_transaction_size},
          m_entry_height{entry_height}, m_ignore_rejects{std::move(ignore_rejects)},
          m_submitted_in_package{submitted_in_package}, m_chainstate_is_current{chainstate_is_current},
          m_has_no_mempool_parents{has_no_mempool_parents}
    {
    }
};

/** A pool transaction that a connected block confirmed, as the pool held it. */
struct RemovedMempoolTransactionInfo {
    CTransactionRef m_tx;
    //! Fee without operator deltas.
    CAmount m_fee{0};
    int64_t m_virtual_transaction_size{0};
    uint32_t m_entry_height{0};

    RemovedMempoolTransactionInfo(CTransactionRef tx, CAmount fee, int64_t virtual_transaction_size, uint32_t entry_height)
        : m_tx{std::move(tx)}, m_fee{fee}, m_virtual_transaction_size{virtual_transaction_size}, m_entry_height{entry_height}
    {
    }
};

#endif // TARNWICK_KERNEL_MEMPOOL_ENTRY_H
