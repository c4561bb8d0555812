// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <policy/coin_age_priority.h>

#include <coins.h>
#include <primitives/transaction.h>
#include <util/check.h>

#include <algorithm>

std::pair<CAmount, double> CoinAgeOfInputs(const CTransaction& tx, const CCoinsViewCache& view, int32_t height)
{
    if (tx.IsCoinBase()) return {0, 0.0};
    CAmount in_chain_value{0};
    double value_age_sum{0.0};
    for (const CTxIn& txin : tx.vin) {
        const Coin& coin = view.LookupCoin(txin.prevout);
        if (coin.IsSpent()) continue;
        const int64_t coin_height{coin.nHeight};
        if (coin_height > height) continue;
        in_chain_value += coin.out.nValue;
        value_age_sum += static_cast<double>(height - coin_height) * static_cast<double>(coin.out.nValue);
    }
    return {in_chain_value, value_age_sum};
}

uint32_t CalculateModifiedSize(const CTransaction& tx, uint32_t nTxSize)
{
    Assert(nTxSize > 0);
    // Every spend needs an outpoint, a sequence and some signature: up to 41 + 110 bytes of each input
    // do not count against it.
    for (const CTxIn& txin : tx.vin) {
        const uint32_t allowance = 41 + static_cast<uint32_t>(std::min<size_t>(txin.scriptSig.size(), 110));
        if (nTxSize > allowance) nTxSize -= allowance;
    }
    return nTxSize;
}

double PriorityFromCoinAge(uint32_t modified_size, double value_age_sum)
{
    if (modified_size == 0) return 0.0;
    return value_age_sum / modified_size;
}
