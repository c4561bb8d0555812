// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_CONSENSUS_TX_WEIGHT_H
#define TARNWICK_CONSENSUS_TX_WEIGHT_H

#include <cstdint>

class CTransaction;

/**
 * Three times the serialized size without witness data plus the serialized size with it, in 64-bit
 * arithmetic: a size or a result that leaves the signed 64-bit range raises ThrowArithOutOfBounds.
 */
int64_t CheckedTransactionWeight(const CTransaction& tx);

#endif // TARNWICK_CONSENSUS_TX_WEIGHT_H
