// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <policy/replaceability.h>

#include <primitives/transaction.h>

#include <algorithm>
#include <span>

namespace {
bool AnyInputSignals(std::span<const CTxIn> inputs)
{
    return std::any_of(inputs.begin(), inputs.end(),
                       [](const CTxIn& in) { return in.nSequence <= MAX_REPLACEABLE_SEQUENCE; });
}
} // namespace

bool SignalsReplaceability(const CTransaction& tx)
{
    return AnyInputSignals(tx.vin);
}

bool SignalsReplaceability(const CMutableTransaction& tx)
{
    return AnyInputSignals(tx.vin);
}
