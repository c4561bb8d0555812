// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BENCH_UTIL_POOL_TX_H
#define TARNWICK_BENCH_UTIL_POOL_TX_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>

#include <cstdint>
#include <vector>

/** An outpoint of a transaction id that `number` (its first four bytes) and `tag` (its last byte)
 *  make unique: the coins and parents of stand-in pool entries. */
inline COutPoint BenchNumberedOutpoint(uint32_t number, unsigned char tag, uint32_t index = 0)
{
    uint256 id;
    for (int i = 0; i < 4; ++i) id.data()[i] = static_cast<unsigned char>(number >> (8 * i));
    id.data()[31] = tag;
    return COutPoint{Txid::FromUint256(id), index};
}

/** A stand-in spend of the usual key-hash witness size, entered into pools without acceptance:
 *  `prevouts` in (the first with a placeholder signature and key), two key-hash witness outputs of
 *  the two values out. */
inline CTransactionRef BenchStandInSpend(const std::vector<COutPoint>& prevouts, CAmount first_value, CAmount second_value)
{
    CMutableTransaction mtx;
    for (const COutPoint& prevout : prevouts) mtx.vin.emplace_back(prevout);
    mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
    mtx.vout.emplace_back(first_value, CScript() << OP_0 << std::vector<unsigned char>(20, 0x11));
    mtx.vout.emplace_back(second_value, CScript() << OP_0 << std::vector<unsigned char>(20, 0x22));
    return MakeTransactionRef(mtx);
}

#endif // TARNWICK_BENCH_UTIL_POOL_TX_H
