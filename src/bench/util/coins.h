// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BENCH_UTIL_COINS_H
#define TARNWICK_BENCH_UTIL_COINS_H

#include <coins.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>

#include <cstdint>
#include <cstring>
#include <vector>

/** The i-th of a spread of distinct outpoints (txids scattered over the key space, as real ones are). */
inline COutPoint BenchOutpoint(uint64_t i)
{
    uint256 h;
    const uint64_t mixed = i * 0x9e3779b97f4a7c15ULL;
    std::memcpy(h.data(), &mixed, sizeof(mixed));
    std::memcpy(h.data() + 8, &i, sizeof(i));
    return COutPoint{Txid::FromUint256(h), static_cast<uint32_t>(i % 3)};
}

/** A key-hash witness coin that differs with i in amount, script and height. */
inline Coin BenchCoin(uint64_t i)
{
    CScript script;
    script << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i));
    return Coin{CTxOut{static_cast<CAmount>(1000 + i), script}, static_cast<int>(i % 800000), false};
}

#endif // TARNWICK_BENCH_UTIL_COINS_H
