#ifndef TARNWICK_CONSENSUS_AMOUNT_H
#define TARNWICK_CONSENSUS_AMOUNT_H

#include <cstdint>

/** An amount in the smallest currency unit. */
using CAmount = int64_t;

/** The smallest units in one coin. */
static constexpr CAmount COIN = 100000000;

/**
 * No amount larger than this (in the smallest unit) is valid. It is a sanity bound used by
 * validation, not the amount of coins in existence.
 */
static constexpr CAmount MAX_MONEY = 21000000 * COIN;

inline bool MoneyRange(const CAmount& value) { return value >= 0 && value <= MAX_MONEY; }

#endif // TARNWICK_CONSENSUS_AMOUNT_H
