// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_POLICY_REPLACEABILITY_H
#define TARNWICK_POLICY_REPLACEABILITY_H

#include <cstdint>

class CTransaction;
struct CMutableTransaction;

/** Whether a transaction may be replaced, as far as the pool knows. The node's chain clients (the
 *  wallet) read it too, so it lives beside the pure signalling rule rather than with the pool's. */
enum class ReplaceabilityState {
    UNKNOWN = 0,     //!< it does not signal and is not in the pool, so its ancestors are unknown
    REPLACEABLE = 1, //!< it or one of its in-pool ancestors signals
    FINAL = 2,       //!< in the pool, and neither it nor any in-pool ancestor signals
};

/** The highest input sequence number that signals opt-in replacement. */
static constexpr uint32_t MAX_REPLACEABLE_SEQUENCE{0xfffffffd};

/**
 * Whether the transaction itself signals that it may be replaced: some input has a sequence number
 * of at most MAX_REPLACEABLE_SEQUENCE. A transaction without inputs does not signal.
 */
bool SignalsReplaceability(const CTransaction& tx);
bool SignalsReplaceability(const CMutableTransaction& tx);

#endif // TARNWICK_POLICY_REPLACEABILITY_H
