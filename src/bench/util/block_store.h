// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BENCH_UTIL_BLOCK_STORE_H
#define TARNWICK_BENCH_UTIL_BLOCK_STORE_H

#include <bench/util/temp_dir.h>
#include <chain.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

/** A regtest block manager over block files in a temporary directory of its own ("blocks" in it). */
struct BenchBlockStore {
    BenchTempDir dir;
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    CRegTestParams params{CRegTestParams::RegTestOptions{}};
    std::unique_ptr<node::BlockManager> man;

    explicit BenchBlockStore(std::string_view tag) : dir{tag}
    {
        fs::create_directories(dir.path / "blocks");
        man = std::make_unique<node::BlockManager>(
            interrupt, node::BlockManager::Options{
                           .chainparams = params,
                           .blocks_dir = dir.path / "blocks",
                           .notifications = notifications,
                           .block_tree_db = DBParams{.db_path = dir.path / "blocks" / "index", .cache_size = 8 << 20},
                       });
    }
};

/** Makes the coinbase commit to the block's witness data (with a zero reserved value) and the header
 *  to its transactions, as in every block a node stores; no transaction may spend the coinbase. */
inline void BenchSealBlock(CBlock& block)
{
    CMutableTransaction coinbase{*block.vtx[0]};
    coinbase.vin[0].scriptWitness.stack = {std::vector<uint8_t>(32, 0)};
    const uint256 commitment{Hash(WitnessMerkleRootOfBlock(block), std::vector<uint8_t>(32, 0))};
    std::vector<uint8_t> script{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
    script.insert(script.end(), commitment.begin(), commitment.end());
    coinbase.vout.emplace_back(CAmount{0}, CScript(script.begin(), script.end()));
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    block.hashMerkleRoot = MerkleRootOfBlock(block);
    block.nTxCount = uint32_t(block.vtx.size());
}

/** A block on parent (the genesis block when null) of the work kind, of about `bytes` bytes: a
 *  coinbase and a chain of one-input, two-output transactions with a witness each, sealed and mined
 *  for regtest. */
inline CBlock BenchWitnessBlock(const CChainParams& params, size_t bytes, uint8_t kind, const CBlockIndex* parent = nullptr)
{
    CBlock block;
    block.nVersion = 0x20000004;
    block.SetWorkKind(kind);
    block.hashPrevBlock = parent ? parent->GetBlockHash() : params.GenesisBlock().GetHash();
    block.nHeight = parent ? parent->nHeight + 1 : 1;
    block.nTime = params.GenesisBlock().nTime + 600 * uint32_t(block.nHeight);
    block.nBits = 0x207fffff;
    CMutableTransaction cb;
    cb.vin.resize(1);
    cb.vin[0].scriptSig = CScript() << std::vector<uint8_t>{1, 0};
    cb.vout.emplace_back(CAmount{50}, CScript() << OP_1);
    block.vtx.push_back(MakeTransactionRef(std::move(cb)));
    size_t size{200};
    for (uint32_t i = 0; size < bytes; ++i) {
        CMutableTransaction tx;
        tx.vin.resize(1);
        // The chain starts at a coin of its own: the coinbase changes when the block is sealed.
        tx.vin[0].prevout = COutPoint{i == 0 ? Txid::FromUint256(block.hashPrevBlock) : block.vtx.back()->GetHash(), i % 2};
        tx.vin[0].scriptWitness.stack = {std::vector<uint8_t>(72, uint8_t(i)), std::vector<uint8_t>(33, 2)};
        tx.vout.emplace_back(CAmount{1000 + i}, CScript() << OP_0 << std::vector<uint8_t>(20, uint8_t(i)));
        tx.vout.emplace_back(CAmount{2000 + i}, CScript() << OP_1 << std::vector<uint8_t>(32, uint8_t(i >> 8)));
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
        size += GetSerializeSize(TX_WITH_WITNESS(*block.vtx.back()));
    }
    BenchSealBlock(block);
    while (!CheckProofOfWork(block, params.GetConsensus())) ++block.nNonce;
    return block;
}

#endif // TARNWICK_BENCH_UTIL_BLOCK_STORE_H
