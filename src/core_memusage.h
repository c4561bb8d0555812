// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_CORE_MEMUSAGE_H
#define TARNWICK_CORE_MEMUSAGE_H

#include <memusage.h>
#include <primitives/transaction.h>

#include <cstdint>

/** A shared transaction object with its reference count: one allocation of this many bytes. */
static constexpr uint64_t TX_OBJECT_USAGE{192};

/** Heap bytes a shared transaction holds: its object, its inputs and outputs, their scripts and
 *  witness items. The pools that bound their memory count transactions by it. */
inline uint64_t RecursiveDynamicUsage(const CTransaction& tx)
{
    uint64_t usage{TX_OBJECT_USAGE};
    usage += memusage::DynamicUsage(tx.vin) + memusage::DynamicUsage(tx.vout);
    for (const CTxIn& txin : tx.vin) {
        usage += memusage::DynamicUsage(txin.scriptSig);
        usage += memusage::DynamicUsage(txin.scriptWitness.stack);
        for (const auto& item : txin.scriptWitness.stack) usage += memusage::DynamicUsage(item);
    }
    for (const CTxOut& txout : tx.vout) usage += memusage::DynamicUsage(txout.scriptPubKey);
    return usage;
}

/** Heap bytes of the transaction's contents alone (inputs, outputs, scripts, witness items), without
 *  the shared object itself: the measure the extra-transaction ring counts. */
inline uint64_t TransactionMemoryUsage(const CTransaction& tx)
{
    return RecursiveDynamicUsage(tx) - TX_OBJECT_USAGE;
}

#endif // TARNWICK_CORE_MEMUSAGE_H
