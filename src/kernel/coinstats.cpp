// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <kernel/coinstats.h>

#include <chain.h>
#include <coins.h>
#include <crypto/muhash.h>
#include <hash.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <script/script.h>
#include <serialize.h>
#include <sync.h>
#include <util/check.h>
#include <util/overflow.h>

#include <memory>
#include <span>
#include <utility>
#include <variant>

uint64_t GetBogoSize(const CScript& script_pub_key)
{
    return 50 + script_pub_key.size();
}

namespace kernel {

DataStream SerializeCoinEntry(const COutPoint& outpoint, const Coin& coin)
{
    DataStream ss{};
    // txid, index, code, amount and a one-byte length cover most coins.
    ss.reserve(32 + 4 + 4 + 8 + 1 + coin.out.scriptPubKey.size());
    SerializeCoinEntry(ss, outpoint, coin);
    return ss;
}

void MuHashInsertCoin(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    const DataStream ss{SerializeCoinEntry(outpoint, coin)};
    muhash.Insert(std::span<const std::byte>{ss});
}

void MuHashRemoveCoin(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    const DataStream ss{SerializeCoinEntry(outpoint, coin)};
    muhash.Remove(std::span<const std::byte>{ss});
}

void HashTxOutputs(HashWriter& ss, const Txid& txid, const TxOutputMap& outputs)
{
    for (const auto& [n, coin] : outputs) {
        SerializeCoinEntry(ss, COutPoint{txid, n}, coin);
    }
}

void ApplyStats(CCoinsStats& stats, const Txid& /*txid*/, const TxOutputMap& outputs)
{
    Assert(!outputs.empty());
    stats.transaction_count++;
    for (const auto& [_, coin] : outputs) {
        stats.output_count++;
        if (stats.total_amount) stats.total_amount = CheckedAdd(*stats.total_amount, coin.out.nValue);
        stats.bogo_size += GetBogoSize(coin.out.scriptPubKey);
    }
}

namespace {

using StatsHasher = std::variant<std::monostate, HashWriter, MuHash3072>;

void ApplyHash(StatsHasher& hasher, const Txid& txid, const TxOutputMap& outputs)
{
    if (auto* writer = std::get_if<HashWriter>(&hasher)) {
        HashTxOutputs(*writer, txid, outputs);
    } else if (auto* muhash = std::get_if<MuHash3072>(&hasher)) {
        for (const auto& [n, coin] : outputs) MuHashInsertCoin(*muhash, COutPoint{txid, n}, coin);
    }
}

StatsHasher MakeHasher(CoinStatsHashType hash_type)
{
    switch (hash_type) {
    case CoinStatsHashType::HASH_SERIALIZED: return HashWriter{};
    case CoinStatsHashType::MUHASH: return MuHash3072{};
    case CoinStatsHashType::NONE: return std::monostate{};
    }
    Assert(false);
    return std::monostate{};
}

uint256 FinalizeHash(StatsHasher& hasher)
{
    uint256 out;
    if (auto* writer = std::get_if<HashWriter>(&hasher)) {
        out = writer->GetHash();
    } else if (auto* muhash = std::get_if<MuHash3072>(&hasher)) {
        muhash->Finalize(out);
    }
    return out;
}

} // namespace

std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsView* view, node::BlockManager& blockman,
                                            const std::function<void()>& interruption_point)
{
    StatsHasher hasher{MakeHasher(hash_type)};

    // The block comes from the cursor itself: its best block and its coins are one snapshot, so a
    // flush on another thread cannot make the statistics name one block while hashing another set.
    std::unique_ptr<CCoinsViewCursor> pcursor{view->Cursor()};
    Assert(pcursor);
    const uint256 best_block{pcursor->GetBestBlock()};
    if (best_block.IsNull()) {
        // No best block in the snapshot: a write was in progress and the set is half written.
        LogError("%s: unable to read value", __func__);
        return std::nullopt;
    }
    CCoinsStats stats;
    {
        LOCK(::cs_main);
        const CBlockIndex* pindex{blockman.LookupBlockIndex(best_block)};
        Assert(pindex);
        stats = CCoinsStats{pindex->nHeight, pindex->GetBlockHash()};
    }

    Txid prevkey;
    TxOutputMap outputs;
    while (pcursor->Valid()) {
        if (interruption_point) interruption_point();
        COutPoint key;
        Coin coin;
        if (!pcursor->GetKey(key) || !pcursor->GetValue(coin)) {
            LogError("%s: unable to read value", __func__);
            return std::nullopt;
        }
        if (!outputs.empty() && key.hash != prevkey) {
            ApplyStats(stats, prevkey, outputs);
            ApplyHash(hasher, prevkey, outputs);
            outputs.clear();
        }
        prevkey = key.hash;
        outputs.insert_or_assign(key.n, std::move(coin));
        ++stats.coins_count;
        pcursor->Next();
    }
    if (!outputs.empty()) {
        ApplyStats(stats, prevkey, outputs);
        ApplyHash(hasher, prevkey, outputs);
    }

    stats.set_hash = FinalizeHash(hasher);
    stats.disk_size = view->EstimateSize();
    return stats;
}

} // namespace kernel
