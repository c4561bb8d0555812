// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TXMEMPOOL_H
#define TARNWICK_TXMEMPOOL_H

#include <coins.h>
#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_limits.h>
#include <kernel/mempool_options.h>
#include <kernel/mempool_removal_reason.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <threadsafety.h>
#include <uint256.h>
#include <util/epochguard.h>
#include <util/feefrac.h>
#include <util/hasher.h>
#include <util/result.h>
#include <util/translation.h>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class CBlockIndex;
class CChain;
class MempoolStagedChanges;

extern RecursiveMutex cs_main;

/** Height given to coins created by pool transactions, and by transactions not yet in the pool. */
static constexpr uint32_t MEMPOOL_COIN_HEIGHT{0x7FFFFFFF};

/** What relay, persistence and the RPC learn of one pool transaction. */
struct MempoolTxInfo {
    //! None for the empty record.
    CTransactionRef tx;
    //! Entry time in seconds.
    int64_t m_time{0};
    //! Base fee.
    CAmount fee{0};
    //! Virtual size with the extra data weight.
    int64_t vsize{0};
    //! The operator's prioritisation only (a sub-dust penalty is not part of it).
    CAmount nFeeDelta{0};
};

/**
 * Relay and listing order: fewer in-pool ancestors first, then the higher base-fee rate (compared
 * with double products), then the larger txid bytes. Parents therefore come before their children.
 */
struct CompareTxMemPoolEntryByDepthAndScore {
    bool operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const
    {
        if (a.GetCountWithAncestors() != b.GetCountWithAncestors()) {
            return a.GetCountWithAncestors() < b.GetCountWithAncestors();
        }
        const double f1 = static_cast<double>(a.GetFee()) * static_cast<double>(b.GetTxSize());
        const double f2 = static_cast<double>(b.GetFee()) * static_cast<double>(a.GetTxSize());
        if (f1 != f2) return f1 > f2;
        return b.GetTx().GetHash() < a.GetTx().GetHash();
    }
};

/** Index key of an entry: its txid. */
struct mempoolentry_txid {
    typedef Txid result_type;
    result_type operator()(const CTxMemPoolEntry& entry) const { return entry.GetTx().GetHash(); }
};

/** Index key of an entry: its witness txid. */
struct mempoolentry_wtxid {
    typedef Wtxid result_type;
    result_type operator()(const CTxMemPoolEntry& entry) const { return entry.GetTx().GetWitnessHash(); }
};

/**
 * Eviction order: the higher of an entry's own fee rate and its rate with descendants counts, so a
 * parent that a well-paying child depends on is not evicted first. The first entry has the lowest
 * score. Equal scores put the newer entry first, then the smaller txid bytes, so the order is strict.
 */
class CompareTxMemPoolEntryByDescendantScore
{
public:
    bool operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const;
    /** The (fee, size) pair the entry is ranked by. */
    static std::pair<double, double> GetModFeeAndSize(const CTxMemPoolEntry& e);
};

/** Entry time, oldest first; equal times keep their insertion order. */
class CompareTxMemPoolEntryByEntryTime
{
public:
    bool operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const { return a.GetTime() < b.GetTime(); }
};

/**
 * Mining order: the lower of an entry's own fee rate and its rate with ancestors, best first, so a
 * child cannot lift a cheap parent. Equal scores put the smaller txid bytes first.
 */
class CompareTxMemPoolEntryByAncestorFee
{
public:
    bool operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const;
    /** The (fee, size) pair the entry is ranked by. */
    static std::pair<double, double> GetModFeeAndSize(const CTxMemPoolEntry& e);
};

// The score orders are inline: the indexes call them on every step of every insertion and modify().
inline bool CompareTxMemPoolEntryByDescendantScore::operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const
{
    const auto [a_fee, a_size] = GetModFeeAndSize(a);
    const auto [b_fee, b_size] = GetModFeeAndSize(b);
    const double f1 = a_fee * b_size;
    const double f2 = a_size * b_fee;
    if (f1 != f2) return f1 < f2;
    // Equal scores: evict the newer entry first; the txid makes the order strict.
    if (a.GetTime() != b.GetTime()) return a.GetTime() > b.GetTime();
    return a.GetTx().GetHash() < b.GetTx().GetHash();
}

inline std::pair<double, double> CompareTxMemPoolEntryByDescendantScore::GetModFeeAndSize(const CTxMemPoolEntry& e)
{
    const double size = static_cast<double>(e.GetTxSize());
    const double f1 = static_cast<double>(e.GetModifiedFee()) * static_cast<double>(e.GetSizeWithDescendants());
    const double f2 = static_cast<double>(e.GetModFeesWithDescendants()) * size;
    if (f2 > f1) {
        return {static_cast<double>(e.GetModFeesWithDescendants()), static_cast<double>(e.GetSizeWithDescendants())};
    }
    return {static_cast<double>(e.GetModifiedFee()), size};
}

inline bool CompareTxMemPoolEntryByAncestorFee::operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const
{
    const auto [a_fee, a_size] = GetModFeeAndSize(a);
    const auto [b_fee, b_size] = GetModFeeAndSize(b);
    const double f1 = a_fee * b_size;
    const double f2 = a_size * b_fee;
    if (f1 != f2) return f1 > f2;
    return a.GetTx().GetHash() < b.GetTx().GetHash();
}

inline std::pair<double, double> CompareTxMemPoolEntryByAncestorFee::GetModFeeAndSize(const CTxMemPoolEntry& e)
{
    const double size = static_cast<double>(e.GetTxSize());
    const double f1 = static_cast<double>(e.GetModifiedFee()) * static_cast<double>(e.GetSizeWithAncestors());
    const double f2 = static_cast<double>(e.GetModFeesWithAncestors()) * size;
    if (f1 > f2) {
        return {static_cast<double>(e.GetModFeesWithAncestors()), static_cast<double>(e.GetSizeWithAncestors())};
    }
    return {static_cast<double>(e.GetModifiedFee()), size};
}

// Index tags.
struct index_by_wtxid {};
struct descendant_score {};
struct entry_time {};
struct ancestor_score {};

/** Orders pointers to outpoints by the outpoints they point at. */
struct CompareOutPointPtr {
    bool operator()(const COutPoint* a, const COutPoint* b) const { return *a < *b; }
};

/**
 * The node's pool of unconfirmed transactions: one container of entries with five indexes, the map
 * of spent outpoints, the operator's prioritisation deltas, the rolling minimum fee, the dynamic dust
 * fee rate, the output-script users, the local transactions not yet announced, and the options.
 *
 * Every member except the update counter is guarded by cs_pool, a recursive lock so that pool
 * operations may call one another; when both are needed, cs_main is taken first. Operations that say
 * "under the lock" take it themselves; the others require the caller to hold it.
 */
class CTxMemPool
{
public:
    using Options = kernel::MemPoolOptions;
    using Limits = kernel::MemPoolLimits;

    typedef boost::multi_index_container<
        CTxMemPoolEntry,
        boost::multi_index::indexed_by<
            // 0: by txid
            boost::multi_index::hashed_unique<mempoolentry_txid, SaltedIdHasher>,
            // 1: by witness txid
            boost::multi_index::hashed_unique<boost::multi_index::tag<index_by_wtxid>, mempoolentry_wtxid,
                                              SaltedIdHasher>,
            // 2: eviction order
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<descendant_score>,
                                                   boost::multi_index::identity<CTxMemPoolEntry>,
                                                   CompareTxMemPoolEntryByDescendantScore>,
            // 3: age
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<entry_time>,
                                                   boost::multi_index::identity<CTxMemPoolEntry>,
                                                   CompareTxMemPoolEntryByEntryTime>,
            // 4: mining order
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<ancestor_score>,
                                                   boost::multi_index::identity<CTxMemPoolEntry>,
                                                   CompareTxMemPoolEntryByAncestorFee>>>
        indexed_transaction_set;

    typedef indexed_transaction_set::nth_index<0>::type::const_iterator txiter;
    //! Entries by txid bytes.
    typedef std::set<txiter, CompareIteratorByHash> setEntries;

private:
    std::atomic<uint32_t> m_update_count{0};
    uint64_t totalTxSize GUARDED_BY(cs_pool){0};
    CAmount m_total_fee GUARDED_BY(cs_pool){0};
    uint64_t cachedInnerUsage GUARDED_BY(cs_pool){0};
    //! The rolling minimum fee decays on read, so a const reader may move these three.
    mutable int64_t m_last_rolling_fee_update GUARDED_BY(cs_pool);
    mutable bool m_block_since_fee_bump GUARDED_BY(cs_pool){false};
    mutable double m_rolling_min_fee GUARDED_BY(cs_pool){0};
    mutable Epoch m_epoch GUARDED_BY(cs_pool);
    uint64_t m_pool_sequence GUARDED_BY(cs_pool){1};
    bool m_load_finished GUARDED_BY(cs_pool){false};
    //! Whether SetLoadFinished was called: the start-up load has ended, finished or not.
    bool m_load_over GUARDED_BY(cs_pool){false};
    //! What chain clients withdrew from the start-up load before it ended (WithdrawFromLoad).
    std::set<Txid> m_withdrawn_from_load GUARDED_BY(cs_pool);

public:
    mutable RecursiveMutex cs_pool;
    //! Each hashed index default-constructs a hasher of its own, so the two never share a salt.
    indexed_transaction_set mapTx GUARDED_BY(cs_pool);
    //! Every pool transaction once; an entry's m_random_index is its position.
    std::vector<CTransactionRef> txns_randomized GUARDED_BY(cs_pool);
    //! Per output-script key: the pool transaction paying to it and the one spending from it.
    std::map<uint160, std::pair<const CTransaction*, const CTransaction*>> m_script_users GUARDED_BY(cs_pool);
    //! Local transactions no peer has asked for yet.
    std::set<Txid> m_unbroadcast_set GUARDED_BY(cs_pool);
    //! Spent outpoint (inside the spender's input) → the pool transaction spending it.
    std::map<const COutPoint*, const CTransaction*, CompareOutPointPtr> mapNextTx GUARDED_BY(cs_pool);
    //! Operator prioritisation per txid: (priority delta, fee delta); may name absent transactions.
    std::map<Txid, std::pair<double, CAmount>> m_tx_deltas GUARDED_BY(cs_pool);
    //! The options in force; the dust fee rate in them changes under cs_pool.
    Options m_opts;

    /** One prioritisation record as the RPC lists it. */
    struct DeltaRecord {
        bool in_mempool{false};
        CAmount delta{0};
        double priority_delta{0.0};
        //! The entry's modified fee, present when the transaction is in the pool.
        std::optional<CAmount> modified_fee;
        Txid txid;
    };

    /**
     * Builds an empty pool. A size limit below 40 times the descendant size limit sets `error` (the
     * pool is still built; start-up treats it as a failed start). With a scheduler the dynamic dust
     * update runs every 900 seconds; without one a dust target is a programming error and aborts.
     */
    CTxMemPool(Options opts, bilingual_str& error);
    CTxMemPool(const CTxMemPool&) = delete;
    CTxMemPool& operator=(const CTxMemPool&) = delete;

    uint32_t TransactionsUpdatedCount() const { return m_update_count.load(); }
    void BumpUpdateCounter(uint32_t n) { m_update_count += n; }

    /** Marks the start-up load of the mempool file ended, finished or not; the withdrawals go. */
    void SetLoadFinished(bool finished) EXCLUSIVE_LOCKS_REQUIRED(!cs_pool);
    bool IsLoadFinished() const EXCLUSIVE_LOCKS_REQUIRED(!cs_pool);

    /**
     * Keeps txid out of the start-up load of the mempool file, for a chain client that gave it up
     * before that load reached it (a wallet abandoning a payment that the file may hold). True when the
     * load will not take it: it is recorded, or the load has ended (SetLoadFinished) and nothing is
     * done. False, nothing recorded, when the pool holds it already, taken first by the load or
     * otherwise. Under cs_main, which the load holds from its look at this record to the end of each
     * acceptance: a withdrawal comes either before the load reads the id or after the pool has it.
     */
    bool WithdrawFromLoad(const Txid& txid) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, !cs_pool);
    /** Whether txid was withdrawn from the start-up load (WithdrawFromLoad) that has not ended yet. */
    bool IsWithdrawnFromLoad(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main, !cs_pool);

    /** Number of entries, under the lock. */
    unsigned long size() const
    {
        LOCK(cs_pool);
        return mapTx.size();
    }
    uint64_t GetTotalTxSize() const EXCLUSIVE_LOCKS_REQUIRED(cs_pool) { return totalTxSize; }
    CAmount GetTotalFee() const EXCLUSIVE_LOCKS_REQUIRED(cs_pool) { return m_total_fee; }
    /** Heap bytes of the entries' transactions plus 64 per parent and per child link. */
    uint64_t GetCachedInnerUsage() const EXCLUSIVE_LOCKS_REQUIRED(cs_pool) { return cachedInnerUsage; }

    /** Whether the pool holds the transaction, by txid or witness txid as the identifier says; under the lock. */
    bool exists(const GenTxid& gtxid) const;

    std::optional<txiter> FindEntry(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    const CTxMemPoolEntry* GetEntry(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /** The entry with that witness txid, if any. */
    std::optional<txiter> FindEntryByWtxid(const Wtxid& wtxid) const EXCLUSIVE_LOCKS_REQUIRED(cs_pool);

    /** Inserts (add) or erases the parent in the entry's parent set; the inner usage follows a real change. */
    void SetParentLink(txiter entry, txiter parent, bool add) EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /** Inserts (add) or erases the child in the entry's child set; the inner usage follows a real change. */
    void SetChildLink(txiter entry, txiter child, bool add) EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /** Drops the entry from the parent set of each of its children. */
    void UnlinkFromChildren(txiter entry) EXCLUSIVE_LOCKS_REQUIRED(cs_pool);

    /** The entries of those txids that are in the pool. */
    setEntries FindEntrySet(const std::set<Txid>& txids) const EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /** Handles of all the txids in order, or none at all when one is missing. */
    std::vector<txiter> FindAllEntries(const std::vector<Txid>& txids) const EXCLUSIVE_LOCKS_REQUIRED(cs_pool);

    /**
     * The in-pool ancestors of the entry (not the entry itself), or the text of the first limit it
     * breaks. With search_for_parents the parents are found through the inputs (the entry need not be
     * in the pool); without, the entry must be in the pool and its parent links are used.
     */
    util::Result<setEntries> CalculateMemPoolAncestors(const CTxMemPoolEntry& entry, const Limits& limits,
                                                       bool search_for_parents = true) const
        EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /** The same for the pool's own callers, which must not fail: a failure is logged and gives no ancestors. */
    setEntries AssumeCalculateMemPoolAncestors(std::string_view calling_fn_name, const CTxMemPoolEntry& entry,
                                               const Limits& limits, bool search_for_parents = true) const
        EXCLUSIVE_LOCKS_REQUIRED(cs_pool);

    /** The pool's limits applied to a package as if it were one transaction of the total virtual size. */
    util::Result<void> CheckPackageChainLimits(const std::vector<CTransactionRef>& package, int64_t total_vsize) const
        EXCLUSIVE_LOCKS_REQUIRED(cs_pool);

    /** Adds the entry and all its in-pool descendants to the set; nothing when it is already there. */
    void CollectDescendants(txiter entry, setEntries& set_descendants) const EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /** The largest descendant count among the entry's ancestors without parents (the entry's own if it has none). */
    uint64_t LargestRootDescendantCount(txiter entry) const EXCLUSIVE_LOCKS_REQUIRED(cs_pool);

    /** Links the entry's parents to it (or unlinks them) and moves every ancestor's descendant totals. */
    void UpdateAncestorsForEntry(bool add, txiter entry, const setEntries& ancestors) EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /** Adds the ancestors' sizes, modified fees, count and signature operations to the entry's ancestor totals. */
    void AddAncestorTotals(txiter entry, const setEntries& ancestors) EXCLUSIVE_LOCKS_REQUIRED(cs_pool);

    /**
     * The connected component of the given transactions: they come first, in the given order, then the
     * others in discovery order. Empty when a txid is missing or the component exceeds 500 entries.
     */
    std::vector<txiter> CollectClusters(const std::vector<Txid>& txids) const EXCLUSIVE_LOCKS_REQUIRED(cs_pool);

    /** Why the conflicts are not each alone or in a two-transaction chain; none when they all are. */
    std::optional<std::string> CheckConflictShape(const setEntries& direct_conflicts) const
        EXCLUSIVE_LOCKS_REQUIRED(cs_pool);

    /**
     * After a block confirms (connected) or unconfirms the transaction: the pool transactions spending
     * its outputs gain or lose those values as in-chain inputs, their priorities brought to `height`.
     * Under the lock.
     */
    void UpdateSpenderPriorities(const CTransaction& tx, uint32_t height, bool connected);

    // Memory use, size limit, expiry, rolling minimum fee.

    /**
     * The pool's heap estimate in constant time: 512 bytes per entry, 64 per spent-outpoint record,
     * 96 per prioritisation record, the random-order array and the entries' kept inner usage. Under the lock.
     */
    uint64_t DynamicMemoryUsage() const;
    /**
     * The fee rate a new transaction must pay to enter a pool limited to `size_limit` bytes. After a
     * block, the raised rate halves every 12, 6 or 3 hours as the pool is fuller or emptier, and
     * drops to 0 below half the incremental rate. Under the lock.
     */
    CFeeRate RollingMinFeeRate(int64_t size_limit) const;
    /** Raises the rolling minimum fee to `rate` when that is higher; decay waits for the next block. */
    void RaiseRollingMinFee(const CFeeRate& rate) EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /**
     * Evicts whole packages, lowest descendant score first, until the estimate is within `size_limit`,
     * raising the rolling minimum fee past each. With `no_spends_remaining`, appends the outpoints the
     * evicted transactions spent that no pool transaction created (the caller uncaches those coins).
     */
    void TrimToSize(int64_t size_limit, std::vector<COutPoint>* no_spends_remaining = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /** Removes the entries that entered strictly before `time`, and their descendants; returns how many left. */
    size_t ExpireOlderThan(std::chrono::seconds time) EXCLUSIVE_LOCKS_REQUIRED(cs_pool);

    /**
     * Recomputes the dust fee rate from the pool's contents or the fee estimator. The estimator is asked
     * outside the pool lock; the lock is taken only for the pool walk and the store.
     */
    void UpdateDynamicDustFeerate() EXCLUSIVE_LOCKS_REQUIRED(!cs_pool);

    // Upkeep on blocks and reorganisations.

    /**
     * The block's transactions leave (reason "block", descendants kept), pool transactions spending
     * the same outpoints leave as conflicts, their prioritisation records go, and listeners hear of
     * the removal once, also when nothing was in the pool. Restarts the rolling fee's decay clock.
     */
    void RemoveForConnectedBlock(const std::vector<CTransactionRef>& vtx, unsigned int block_height)
        EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /** Removes (reason "conflict") every other pool transaction spending one of the transaction's inputs. */
    void RemoveSpendConflicts(const CTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /**
     * After a reorganisation: removes the entries the predicate marks (no longer final, locked or
     * mature at the new tip) with their descendants, reason "reorg". Every remaining entry's lock
     * points must name a block of the chain; the predicate refreshed those it kept.
     */
    void removeForReorg(const CChain& chain, const std::function<bool(txiter)>& filter_final_and_mature)
        EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /**
     * Links the transactions of disconnected blocks, resubmitted in this order, to the pool children
     * that already spend them and repairs the totals on both sides. Children that now break the
     * ancestor limits leave afterwards with their descendants, reason "sizelimit".
     */
    void UpdateTransactionsFromBlock(const std::vector<Txid>& hashes_to_update) EXCLUSIVE_LOCKS_REQUIRED(cs_pool);

    //! An entry's in-pool descendants outside the resubmitted transactions, kept during one repair.
    using DescendantCache = std::map<txiter, setEntries, CompareIteratorByHash>;
    /**
     * Adds the entry to the ancestor totals of its descendants not in `exclude`, and theirs to its
     * descendant totals; descendants that then break the ancestor limits are named in `to_remove`.
     */
    void RefreshDescendantTotals(txiter entry, DescendantCache& cache, const std::set<Txid>& exclude,
                                 std::set<Txid>& to_remove) EXCLUSIVE_LOCKS_REQUIRED(cs_pool);

    // Prioritisation and queries.

    /**
     * Adds an operator's deltas to the txid's record (created when absent; the fee saturating), in the
     * pool or not. A fee delta moves the entry's modified fee and its relatives' totals; a priority
     * delta is only recorded. A record back at zero is dropped. Under the lock.
     */
    void PrioritiseTransaction(const Txid& txid, double priority_delta, CAmount fee_delta);
    /**
     * Exactly (double, CAmount): the two deltas convert into each other silently, so arguments of
     * any other types, as swapped ones would be, do not compile.
     */
    template <typename P, typename F>
        requires(!std::is_same_v<P, double> || !std::is_same_v<F, CAmount>)
    void PrioritiseTransaction(const Txid& txid, P priority_delta, F fee_delta) = delete;
    /** Adds the txid's recorded deltas to the two totals; leaves them when there is no record. */
    void AccumulateDeltas(const Txid& txid, double& priority_delta, CAmount& fee_delta) const
        EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    void ClearDeltas(const Txid& txid) EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /** Every prioritisation record, by txid bytes. Under the lock. */
    std::vector<DeltaRecord> ListPrioritised() const;

    /** The pool transaction with that txid, or none. Under the lock. */
    CTransactionRef get(const Txid& txid) const;
    /** The transaction's record, looked up by txid or witness txid; the empty record when absent. Under the lock. */
    MempoolTxInfo LookupInfo(const GenTxid& gtxid) const;
    /** As LookupInfo, but also empty for an entry whose sequence is not below `last_sequence`. Under the lock. */
    MempoolTxInfo LookupInfoForRelay(const GenTxid& gtxid, uint64_t last_sequence) const;
    /** The record of every entry in depth-and-score order. Under the lock. */
    std::vector<MempoolTxInfo> AllTxInfo() const;
    /** Every entry in depth-and-score order. */
    std::vector<std::reference_wrapper<const CTxMemPoolEntry>> AllEntriesSorted() const EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /** The txid of every entry in depth-and-score order: the order of AllEntriesSorted. */
    std::vector<Txid> TxidsSorted() const EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /** Every handle in depth-and-score order (equal elements in no particular order). */
    std::vector<txiter> IteratorsByDepthAndScore() const EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /**
     * Whether a comes before b in depth-and-score order: false when b is absent, true when only a is.
     * The hashes are witness txids when `wtxid` is set. Under the lock.
     */
    bool CompareByDepthAndScore(const uint256& hasha, const uint256& hashb, bool wtxid = false) const;
    /**
     * Counts with ancestors and the descendant count the descendant limit applies to; both 0 (and the
     * optional outputs untouched) when the txid is absent. Under the lock.
     */
    void AncestryCounts(const Txid& txid, size_t& ancestors, size_t& descendants, size_t* ancestorsize = nullptr,
                        CAmount* ancestorfees = nullptr) const;
    /** Whether a pool transaction spends the outpoint. Under the lock. */
    bool IsOutpointSpent(const COutPoint& outpoint) const;
    /** The pool transaction spending the outpoint, or none. */
    const CTransaction* SpenderOf(const COutPoint& outpoint) const EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /** False as soon as an input spends a pool transaction. Takes the lock per input. */
    bool SpendsNoPoolOutputs(const CTransaction& tx) const;
    /**
     * Adds every pool output paying to one of the scripts as a coin at MEMPOOL_COIN_HEIGHT; an outpoint
     * already in the map keeps its value. Under the lock.
     */
    void FindOutputsToScripts(const std::set<CScript>& scripts, std::map<COutPoint, Coin>& coins) const;

    // Staged changes, adding and removing.

    /** A new, empty stage for one acceptance. */
    std::unique_ptr<MempoolStagedChanges> StartStagedChanges();
    /** Removes the staged removals (reason "replaced"), then moves the staged entries in, in staging order. */
    void ApplyStagedChanges(MempoolStagedChanges& stage) EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /** Books an entry just placed in mapTx: links, totals, spent outpoints, random slot, script users. */
    void addNewTransaction(txiter it) EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    void addNewTransaction(txiter it, const setEntries& ancestors) EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /**
     * Erases an entry whose links UpdateForRemoveFromMempool has already cut, taking one sequence
     * number and notifying listeners unless the reason is a block.
     */
    void removeUnchecked(txiter it, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /** Cuts the links of the leaving entries and takes them out of their relatives' totals. */
    void UpdateForRemoveFromMempool(const setEntries& entries_to_remove, bool update_descendants)
        EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    void RemoveSet(const setEntries& set, bool update_descendants, MemPoolRemovalReason reason)
        EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    /** Removes the transaction (or, when it is absent, the pool transactions spending its outputs) and all descendants. Under the lock. */
    void removeRecursive(const CTransaction& tx, MemPoolRemovalReason reason);

    /** Adds the txid to the unbroadcast set when a pool transaction has it. Under the lock. */
    void AddUnbroadcast(const Txid& txid);
    /** A copy of the unbroadcast set. Under the lock. */
    std::set<Txid> UnbroadcastCopy() const;
    size_t UnbroadcastSize() const;
    /** Drops the txid from the unbroadcast set; `unchecked` when it leaves before any peer asked for it. Under the lock. */
    void RemoveUnbroadcastTx(const Txid& txid, bool unchecked = false);

    /**
     * Re-derives every cached figure and aborts on the first mismatch; runs on average once per
     * check-ratio calls. The view is the chain tip's coins, spendheight the next block's height.
     */
    void check(const CCoinsViewCache& active_coins_tip, int64_t spendheight) const EXCLUSIVE_LOCKS_REQUIRED(!cs_pool);

    /** The pool's sequence counter: the number the next notification will carry. */
    uint64_t GetSequence() const EXCLUSIVE_LOCKS_REQUIRED(cs_pool) { return m_pool_sequence; }
    /** Takes the counter's number for a notification and advances it. */
    uint64_t GetAndIncrementSequence() EXCLUSIVE_LOCKS_REQUIRED(cs_pool) { return m_pool_sequence++; }

private:
    /** The ancestor walk shared by the single and package forms; stops at the first breach. */
    util::Result<setEntries> WalkAncestorsWithinLimits(int64_t entry_size, size_t entry_count,
                                                       setEntries& staged_ancestors, const Limits& limits) const
        EXCLUSIVE_LOCKS_REQUIRED(cs_pool);

    bool visited(txiter it) const EXCLUSIVE_LOCKS_REQUIRED(cs_pool, m_epoch) { return m_epoch.visited(it->m_visit_mark); }

    /** The record of an entry. */
    static MempoolTxInfo GetInfo(txiter it);
    /** Adds the ancestors' sizes, modified fees, count and signature operations to the entry's ancestor totals. */
    static void ApplyAncestorTotals(CTxMemPoolEntry& entry, const setEntries& ancestors);
    /** addNewTransaction once the entry's ancestor totals are in place. */
    void BookNewEntry(txiter it, const setEntries& ancestors) EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
    std::optional<txiter> FindByGenTxid(const GenTxid& gtxid) const EXCLUSIVE_LOCKS_REQUIRED(cs_pool);
};

/** Whether the lock points' highest input block, if any, is still on the chain. */
bool TestLockPointValidity(const CChain& chain, const LockPoints& lp);

// Finality and relative locks for the block after the tip (the caller holds cs_main).

/** Whether the transaction's lock time lets it into the block after `tip`. */
bool IsFinalForNextBlock(const CBlockIndex* tip, const CTransaction& tx);
/**
 * The relative locks of the transaction's inputs as the block after `tip` sees them; coins of pool
 * transactions count as confirmed in that block. None (with an error line) when an input's coin is missing.
 */
std::optional<LockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& coins_view,
                                                   const CTransaction& tx);
/** Whether the lock points let the transaction into the block after `tip`. */
bool CheckSequenceLocksAtTip(CBlockIndex* tip, const LockPoints& lock_points);

/**
 * The new entries of one acceptance and the pool transactions they replace, held apart from the pool
 * until the decision is made; Commit applies them in one step. Owned by the acceptance, used by one
 * thread; the methods that touch the pool take its lock. Destroying a stage frees the entries still in it.
 */
class MempoolStagedChanges
{
public:
    explicit MempoolStagedChanges(CTxMemPool& pool) : m_pool{&pool} {}
    MempoolStagedChanges(const MempoolStagedChanges&) = delete;
    MempoolStagedChanges& operator=(const MempoolStagedChanges&) = delete;

    /** Builds the entry in the stage with the txid's fee delta applied (never its priority delta). */
    CTxMemPool::txiter StageEntry(const CTransactionRef& tx, CAmount fee, int64_t entry_time, uint32_t entry_height,
                                  uint64_t entry_sequence, CoinAgeCache coin_age, bool spends_coinbase,
                                  int32_t extra_data_weight, int64_t sigop_cost, LockPoints lp);
    void MarkForRemoval(CTxMemPool::txiter it) { m_removals.insert(it); }
    /** The pool ancestors of a staged entry; successful results are cached. */
    util::Result<CTxMemPool::setEntries> AncestorsOf(CTxMemPool::txiter it, const CTxMemPool::Limits& limits);
    /** (chunks of the staged removals, chunks after the replacement), each highest fee rate first. */
    util::Result<std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>>> ChunksBeforeAndAfter() const;
    /** Applies the stage to the pool and empties it for reuse. */
    void Commit();

    /** Changes a staged entry (a penalty, the script states) so the stage's indexes follow. */
    template <typename F>
    void ModifyStagedEntry(CTxMemPool::txiter it, F&& f)
    {
        m_entries.modify(it, std::forward<F>(f));
    }
    const std::vector<CTxMemPool::txiter>& GetEntryOrder() const { return m_entry_order; }
    const CTxMemPool::setEntries& GetRemovals() const { return m_removals; }

private:
    friend class CTxMemPool;

    CTxMemPool* const m_pool;
    //! Its own hasher salts, as every container gets.
    CTxMemPool::indexed_transaction_set m_entries;
    std::vector<CTxMemPool::txiter> m_entry_order;
    std::map<CTxMemPool::txiter, CTxMemPool::setEntries, CompareIteratorByHash> m_ancestor_cache;
    CTxMemPool::setEntries m_removals;
};

/**
 * A coins view that shows the outputs of pool transactions, and temporary outputs of transactions
 * being accepted, above a backing view. Only GetCoin sees the pool: HaveCoin and the rest are the
 * backing view's. Belongs to one operation; every pool lookup takes the pool lock.
 */
class CCoinsViewMemPool : public CCoinsViewBacked
{
    std::unordered_map<COutPoint, Coin, SaltedPrevoutHasher> m_temp_added;
    //! Outpoints served from the pool or added as temporary coins: not the backing view's coins.
    mutable std::unordered_set<COutPoint, SaltedPrevoutHasher> m_non_base_coins;

protected:
    const CTxMemPool& mempool;

public:
    CCoinsViewMemPool(CCoinsView* baseIn, const CTxMemPool& mempoolIn);
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    /** Makes the outputs of a transaction not (yet) in the pool visible; earlier coins are kept. */
    void AddTemporaryOutputs(const CTransaction& tx);
    void ClearTemporaryCoins();
    const std::unordered_set<COutPoint, SaltedPrevoutHasher>& GetNonBaseCoins() const { return m_non_base_coins; }
};

#endif // TARNWICK_TXMEMPOOL_H
