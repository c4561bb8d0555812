// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <policy/ephemeral_policy.h>

#include <policy/policy.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/hasher.h>

#include <unordered_map>
#include <unordered_set>

bool CheckEphemeralDustZeroFee(const CTransaction& tx, const CFeeRate& dust_relay_rate, CAmount base_fee,
                               CAmount modified_fee, TxValidationState& state)
{
    // Two zero fees settle the matter without scanning the outputs. A base fee of 0 with a
    // modified fee of 500 still reaches the dust scan, and so does a base fee of 500 that was
    // modified down to 0.
    if (base_fee == 0 && modified_fee == 0) return true;
    if (!DustOutputIndices(tx, dust_relay_rate).empty()) {
        return state.Invalid(TxValidationResult::TX_POLICY, "dust", "tx with dust output must be 0-fee");
    }
    return true;
}

bool CheckEphemeralDustSpent(const Package& package, const CFeeRate& dust_relay_rate, const CTxMemPool& tx_pool,
                             TxValidationState& out_child_state, Wtxid& out_child_wtxid)
{
    std::unordered_map<Txid, CTransactionRef, SaltedIdHasher> by_txid;
    by_txid.reserve(package.size());
    // Indexes the whole package first, so that a parent is found whatever its position in the
    // package.
    for (const CTransactionRef& tx : package) by_txid.emplace(tx->GetHash(), tx);

    for (const CTransactionRef& tx : package) {
        std::unordered_set<Txid, SaltedIdHasher> parents_seen;
        std::unordered_set<COutPoint, SaltedPrevoutHasher> unspent_dust;
        for (const CTxIn& input : tx->vin) {
            const Txid& parent_txid = input.prevout.hash;
            // Several inputs may spend the same parent; its outputs need scanning only once.
            if (!parents_seen.insert(parent_txid).second) continue;
            CTransactionRef parent;
            if (const auto found = by_txid.find(parent_txid); found != by_txid.end()) {
                parent = found->second;
            } else {
                parent = tx_pool.get(parent_txid);
            }
            if (!parent) continue; // confirmed: its dust is the chain's business
            for (uint32_t i = 0; i < parent->vout.size(); ++i) {
                if (IsDustOutput(parent->vout[i], dust_relay_rate)) unspent_dust.insert(COutPoint{parent_txid, i});
            }
        }
        if (unspent_dust.empty()) continue;
        // Erasing starts only after the dust of all parents is gathered. If a parent has dust at
        // outputs 0 and 2 and the child spends only output 0, output 2 stays in the set and the
        // child fails.
        for (const CTxIn& input : tx->vin) unspent_dust.erase(input.prevout);
        if (!unspent_dust.empty()) {
            // The out parameters are written only here, for the first failing transaction in
            // package order.
            out_child_wtxid = tx->GetWitnessHash();
            return out_child_state.Invalid(TxValidationResult::TX_POOL_POLICY, "missing-ephemeral-spends",
                                           strprintf("tx %s (wtxid=%s) did not spend parent's ephemeral dust",
                                                     tx->GetHash().ToString(), tx->GetWitnessHash().ToString()));
        }
    }
    return true;
}
