// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_KERNEL_COINSTATS_H
#define TARNWICK_KERNEL_COINSTATS_H

#include <coins.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <uint256.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

class CCoinsView;
class CScript;
class HashWriter;
class MuHash3072;
namespace node {
class BlockManager;
} // namespace node

/** Size estimate of one UTXO entry that does not depend on how a database stores it: 50 bytes plus
 *  the output script's length. */
uint64_t GetBogoSize(const CScript& script_pub_key);

namespace kernel {

/** Which hash of the UTXO set to compute. */
enum class CoinStatsHashType {
    //! Double SHA-256 of every serialised coin in cursor order ("hash_serialized_3").
    HASH_SERIALIZED = 0,
    //! MuHash3072 of the set of serialised coins, independent of order ("muhash").
    MUHASH = 1,
    //! No hash; set_hash stays zero ("none").
    NONE = 2,
};

/** A summary of a UTXO set as of one block. */
struct CCoinsStats {
    //! The block whose coins were summarised.
    int height{0};
    uint256 hashBlock{};
    //! Transactions with at least one unspent output.
    uint64_t transaction_count{0};
    uint64_t output_count{0};
    uint64_t bogo_size{0};
    //! Zero for CoinStatsHashType::NONE.
    uint256 set_hash{};
    //! The view's estimate of its size on disk.
    uint64_t disk_size{0};
    //! Sum of all amounts; empty for good once a checked addition overflowed.
    std::optional<CAmount> total_amount{0};
    //! Coin records read.
    uint64_t coins_count{0};
    //! True only when the UTXO-statistics index filled the record.
    bool from_index{false};

    // Running totals up to and including the block, filled only by the UTXO-statistics index.
    CAmount total_subsidy{0};
    CAmount total_unspendable_amount{0};
    CAmount total_prevout_spent{0};
    CAmount total_new_outputs_ex_coinbase{0};
    CAmount total_coinbase{0};
    CAmount total_unspendables_genesis_block{0};
    CAmount total_unspendables_vep30{0};
    CAmount total_unspendables_scripts{0};
    CAmount total_unspendables_unclaimed_rewards{0};

    CCoinsStats() = default;
    CCoinsStats(int block_height, const uint256& block_hash) : height{block_height}, hashBlock{block_hash} {}
};

/** One transaction's unspent outputs by output index. */
using TxOutputMap = std::map<uint32_t, Coin>;

/**
 * Writes the serialised form of one coin that both set hashes consume: txid (32 bytes as stored),
 * output index (LE32), code = height * 2 + coinbase (LE32), amount (LE64), CompactSize script length
 * and the script. Every node must produce exactly these bytes.
 */
template <typename Stream>
void SerializeCoinEntry(Stream& s, const COutPoint& outpoint, const Coin& coin)
{
    s << outpoint.hash;
    ser_writedata32(s, outpoint.n);
    ser_writedata32(s, static_cast<uint32_t>(coin.nHeight) * 2 + coin.fCoinBase);
    ser_writedata64(s, static_cast<uint64_t>(coin.out.nValue));
    s << coin.out.scriptPubKey;
}

/** The serialised coin in a fresh stream, whose bytes are wiped when it is freed. */
DataStream SerializeCoinEntry(const COutPoint& outpoint, const Coin& coin);

/** Adds one transaction's outputs (a non-empty map) to the counts, sizes and total amount. */
void ApplyStats(CCoinsStats& stats, const Txid& txid, const TxOutputMap& outputs);

/** Inserts the serialised coin into the accumulator. */
void MuHashInsertCoin(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);
/** Removes the serialised coin from the accumulator. */
void MuHashRemoveCoin(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);

/** Writes the serialised coin of every output of one transaction, in ascending index. */
void HashTxOutputs(HashWriter& ss, const Txid& txid, const TxOutputMap& outputs);

/**
 * Walks every coin of the view and summarises it with the requested hash.
 *
 * The statistics name the best block of the cursor's own snapshot, so they describe exactly the
 * coins hashed even while another thread flushes. Empty when a coin record cannot be read or the
 * snapshot has no best block (a write was in progress); both log an error. cs_main is taken only to
 * look the block up; a block unknown to the index, a view without cursor and an unknown hash kind
 * stop the process. The interruption callback is called before each coin and may throw to abandon
 * the walk; the exception reaches the caller.
 */
std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsView* view, node::BlockManager& blockman,
                                            const std::function<void()>& interruption_point = {});

} // namespace kernel

#endif // TARNWICK_KERNEL_COINSTATS_H
