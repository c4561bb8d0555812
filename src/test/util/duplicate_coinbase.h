// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_DUPLICATE_COINBASE_H
#define TARNWICK_TEST_UTIL_DUPLICATE_COINBASE_H

#include <uint256.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

/** Makes IsUnspendableDuplicateCoinbaseBlock answer for these (height, hash) pairs instead of its
 *  fixed list, which names no block of this system's networks; none restores the fixed list.
 *  Defined in validation.cpp. */
void SetUnspendableDuplicateCoinbaseBlocksForTesting(std::optional<std::vector<std::pair<int32_t, uint256>>> blocks);

#endif // TARNWICK_TEST_UTIL_DUPLICATE_COINBASE_H
