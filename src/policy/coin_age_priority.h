// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_POLICY_COIN_AGE_PRIORITY_H
#define TARNWICK_POLICY_COIN_AGE_PRIORITY_H

#include <consensus/amount.h>

#include <cstdint>
#include <utility>

class CCoinsViewCache;
class CTransaction;

/** The coin-age figures of a transaction's inputs, computed by acceptance for its pool entry. */
struct CoinAgeCache {
    //! Sum over the confirmed inputs of value times age in blocks.
    double value_age_sum{0.0};
    //! Total value of the confirmed inputs.
    CAmount in_chain_input_value{0};
};

/**
 * (in-chain input value, value-age sum) of the inputs whose coins the view holds at a height not
 * above `height`; each contributes value × (height − coin height). A coinbase gives (0, 0.0).
 */
std::pair<CAmount, double> CoinAgeOfInputs(const CTransaction& tx, const CCoinsViewCache& view, int32_t height);

/**
 * The size that priority divides by: each input's allowance (41 plus its scriptSig length, at most
 * 151) is taken off while the running size is greater than it, so the bytes every spend needs cost
 * nothing. A size of 0 is a caller error and aborts.
 */
uint32_t CalculateModifiedSize(const CTransaction& tx, uint32_t nTxSize);

/** The value-age sum over the modified size; 0 for a size of 0. */
double PriorityFromCoinAge(uint32_t modified_size, double value_age_sum);

#endif // TARNWICK_POLICY_COIN_AGE_PRIORITY_H
