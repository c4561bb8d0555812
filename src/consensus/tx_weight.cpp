// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <consensus/tx_weight.h>

#include <consensus/consensus.h>
#include <primitives/transaction.h>
#include <serialize.h>

#include <limits>

int64_t CheckedTransactionWeight(const CTransaction& tx)
{
    const uint64_t base_size = GetSerializeSize(TX_NO_WITNESS(tx));
    const uint64_t total_size = GetSerializeSize(TX_WITH_WITNESS(tx));
    uint64_t weight;
    // The chain stops at the first overflow, so the sum never builds on a wrapped product, and the
    // last test keeps the signed cast from changing the value. Sizes of 200 and 250 give 850.
    if (__builtin_mul_overflow(base_size, uint64_t{WITNESS_SCALE_FACTOR - 1}, &weight) ||
        __builtin_add_overflow(weight, total_size, &weight) ||
        weight > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        ThrowArithOutOfBounds();
    }
    return static_cast<int64_t>(weight);
}
