// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_MINI_MINER_H
#define TARNWICK_NODE_MINI_MINER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

class CTxMemPool;

namespace node {

/** One transaction of the copy: fixed own figures and ancestor totals that shrink as ancestors are selected. */
class MiniMinerEntry
{
public:
    MiniMinerEntry(const CTransactionRef& tx, int64_t vsize_self, int64_t vsize_ancestor, CAmount fee_self,
                   CAmount fee_ancestor)
        : m_tx{tx}, m_vsize_individual{vsize_self}, m_vsize_with_ancestors{vsize_ancestor}, m_fee_individual{fee_self},
          m_fee_with_ancestors{fee_ancestor}
    {
    }

    const CTransactionRef& GetTx() const { return m_tx; }
    int64_t GetTxSize() const { return m_vsize_individual; }
    int64_t GetSizeWithAncestors() const { return m_vsize_with_ancestors; }
    CAmount GetModifiedFee() const { return m_fee_individual; }
    CAmount GetModFeesWithAncestors() const { return m_fee_with_ancestors; }
    void UpdateAncestorState(int64_t vsize_change, CAmount fee_change)
    {
        m_vsize_with_ancestors += vsize_change;
        m_fee_with_ancestors += fee_change;
    }

private:
    CTransactionRef m_tx;
    int64_t m_vsize_individual;
    int64_t m_vsize_with_ancestors;
    CAmount m_fee_individual;
    CAmount m_fee_with_ancestors;
};

/**
 * The fee needed at the rate for the virtual size, never below the consensus minimum of one unit per
 * 12 virtual bytes; 0 for a size below 1.
 */
CAmount SelectionMinFee(const CFeeRate& rate, int64_t vsize);

/**
 * How much a new transaction spending outputs of unconfirmed pool transactions must add so that
 * those transactions and their unconfirmed ancestors reach a target fee rate with it. Works on a
 * private copy of the clusters around the requested outputs (at most 500 transactions), made under
 * the pool lock, and simulates block building on it. One calculation per object.
 */
class MiniMiner
{
public:
    /** Copies what the pool holds around the outpoints; holds the pool lock throughout. */
    MiniMiner(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints);
    /** Copies given entries; every descendant set holds the txid itself. */
    MiniMiner(const std::vector<MiniMinerEntry>& manual_entries, const std::map<Txid, std::set<Txid>>& descendant_caches);

    bool IsReadyToCalculate() const { return m_ready; }

    /** The bump fee of every requested outpoint at the target rate; empty when not ready. */
    std::map<COutPoint, CAmount> BumpFeesPerOutpoint(const CFeeRate& target_feerate);
    /** One bump fee for all requested outpoints together, shared ancestors counted once; none when not ready. */
    std::optional<CAmount> TotalBumpFee(const CFeeRate& target_feerate);
    /** The step of the simulation in which each transaction was selected, with no target. */
    std::map<Txid, uint32_t> SelectionOrder();

private:
    using EntryIter = std::map<Txid, MiniMinerEntry>::iterator;
    struct IterByTxid {
        bool operator()(const EntryIter& a, const EntryIter& b) const { return a->first < b->first; }
    };
    using EntrySet = std::set<EntryIter, IterByTxid>;

    void SimulateSelection(const std::optional<CFeeRate>& target_feerate);
    void RemoveSelectedPackage(const EntrySet& package);

    bool m_ready{true};
    std::set<Txid> m_replaced_txids;
    std::map<Txid, std::vector<COutPoint>> m_requested_outpoints;
    std::map<Txid, uint32_t> m_selection_order;
    std::map<COutPoint, CAmount> m_outpoint_bump_fees;
    std::set<Txid> m_selected_txids;
    CAmount m_selected_fees{0};
    int64_t m_selected_vsize{0};
    std::map<Txid, MiniMinerEntry> m_entry_map;
    std::vector<EntryIter> m_entry_list;
    std::map<Txid, std::vector<EntryIter>> m_descendant_lists;
};

} // namespace node

#endif // TARNWICK_NODE_MINI_MINER_H
