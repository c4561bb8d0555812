// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_POLICY_REPLACEABILITY_H
#define TARNWICK_POLICY_REPLACEABILITY_H

#include <cstdint>

class CTransaction;
struct CMutableTransaction;

/** The highest input sequence number that signals opt-in replacement. */
static constexpr uint32_t MAX_REPLACEABLE_SEQUENCE{0xfffffffd};

/**
 * Whether the transaction itself signals that it may be replaced: some input has a sequence number
 * of at most MAX_REPLACEABLE_SEQUENCE. A transaction without inputs does not signal.
 */
bool SignalsReplaceability(const CTransaction& tx);
bool SignalsReplaceability(const CMutableTransaction& tx);

#endif // TARNWICK_POLICY_REPLACEABILITY_H
