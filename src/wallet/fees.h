// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_FEES_H
#define TARNWICK_WALLET_FEES_H

#include <consensus/amount.h>
#include <policy/feerate.h>

#include <cstdint>

struct FeeEstimateDetail;

namespace wallet {

class CCoinControl;
class CWallet;

/**
 * The least whole rate (per 1000 virtual bytes) that pays the consensus minimum of one token per 12
 * virtual bytes; wallet-chosen rates are raised to it, explicit coin-control rates are not.
 */
static constexpr CAmount WALLET_CONSENSUS_FLOOR_FEERATE{84};

/**
 * The rules below ask the wallet's chain (the wallet must be attached to one) and read the wallet's
 * fee settings; they change nothing and take no wallet lock.
 */

/** The greater of the node's minimum relay rate and the wallet's -mintxfee rate. */
CFeeRate GetRequiredFeeRate(const CWallet& wallet);

/** The required rate's fee for bytes virtual bytes; no consensus floor. */
CAmount GetRequiredFee(const CWallet& wallet, uint32_t bytes);

/**
 * The rate a new transaction pays: the coin control's explicit rate (returned as it is when it
 * overrides), else -paytxfee when no confirmation target is given, else the estimate for the target
 * (or -fallbackfee without one; 0 at once when that is 0 too) raised to the mempool minimum; then
 * raised to the required rate and, unless the rate is the coin control's, to
 * WALLET_CONSENSUS_FLOOR_FEERATE. fee_calc (may be null) receives the estimator's details and the
 * reason of the final choice.
 */
CFeeRate GetMinimumFeeRate(const CWallet& wallet, const CCoinControl& coin_control, FeeEstimateDetail* fee_calc);

/** The greater of the minimum rate's fee for bytes and the consensus minimum fee of that size. */
CAmount GetMinimumFee(const CWallet& wallet, uint32_t bytes, const CCoinControl& coin_control, FeeEstimateDetail* fee_calc);

/**
 * The rate below which change is not worth an output: the smaller of the economical estimate at the
 * estimator's longest target and -discardfee (-discardfee alone without an estimate), raised to the
 * node's dust relay rate. No consensus floor.
 */
CFeeRate GetDiscardRate(const CWallet& wallet);

} // namespace wallet

#endif // TARNWICK_WALLET_FEES_H
