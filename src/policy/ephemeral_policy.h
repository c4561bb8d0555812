// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_POLICY_EPHEMERAL_POLICY_H
#define TARNWICK_POLICY_EPHEMERAL_POLICY_H

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <primitives/transaction.h>

class CTxMemPool;

/**
 * A transaction with a dust output must pay nothing, base or modified, so that it can only be mined
 * with a child that spends the dust. On failure the state holds TX_POLICY "dust".
 */
bool CheckEphemeralDustZeroFee(const CTransaction& tx, const CFeeRate& dust_relay_rate, CAmount base_fee,
                               CAmount modified_fee, TxValidationState& state);

/**
 * Every package transaction spends all dust outputs of its parents in the package or the pool, so
 * that no dust stays unspent. On failure the state holds TX_POOL_POLICY "missing-ephemeral-spends"
 * and out_child_wtxid names the transaction that left dust. Takes the pool lock per parent lookup.
 */
bool CheckEphemeralDustSpent(const Package& package, const CFeeRate& dust_relay_rate, const CTxMemPool& tx_pool,
                             TxValidationState& out_child_state, Wtxid& out_child_wtxid);

#endif // TARNWICK_POLICY_EPHEMERAL_POLICY_H
