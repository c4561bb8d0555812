// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_MINER_H
#define TARNWICK_TEST_UTIL_MINER_H

#include <chain.h>
#include <consensus/merkle.h>
#include <consensus/params.h>
#include <hash.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <validation.h>

#include <cstdint>
#include <utility>
#include <vector>

/** What a test block looks like beyond its parent and transactions. */
struct TestMinerOptions {
    //! Proof-of-work kind (0..3).
    uint8_t work_kind{0};
    //! Seconds after the parent.
    uint32_t spacing{720};
    //! Makes otherwise equal blocks differ (put in the coinbase).
    int64_t salt{0};
};

/**
 * A small CPU miner for tests: a block on prev with a coinbase paying the subsidy to script, the
 * transactions after it, the witness commitment, the work kind's bits and a ground nonce.
 */
inline CBlock TestMineBlock(const CBlockIndex& prev, const Consensus::Params& params, const CScript& script,
                            std::vector<CTransactionRef> txs = {}, const TestMinerOptions& options = {})
{
    CBlock block;
    block.nVersion = 0x20000000;
    block.SetWorkKind(options.work_kind);
    block.hashPrevBlock = prev.GetBlockHash();
    block.nHeight = prev.nHeight + 1;
    block.nTime = prev.nTime + options.spacing;
    block.nBits = NextWorkRequired(&prev, block, params);

    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].scriptSig.PushInteger(block.nHeight);
    coinbase.vin[0].scriptSig.PushInteger(options.salt);
    coinbase.vin[0].scriptWitness.stack = {std::vector<unsigned char>(32, 0)};
    coinbase.vout.emplace_back(GetBlockSubsidy(block.nHeight, params), script);
    coinbase.vout.emplace_back(0, CScript{});
    block.vtx.push_back(MakeTransactionRef(coinbase));
    for (CTransactionRef& tx : txs) block.vtx.push_back(std::move(tx));

    // The commitment covers the witness root with the coinbase's reserved value.
    const uint256 commitment{Hash(WitnessMerkleRootOfBlock(block), std::vector<unsigned char>(32, 0))};
    std::vector<unsigned char> bytes{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
    bytes.insert(bytes.end(), commitment.begin(), commitment.end());
    coinbase.vout.back().scriptPubKey = CScript(bytes.begin(), bytes.end());
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));

    block.nTxCount = static_cast<uint32_t>(block.vtx.size());
    block.hashMerkleRoot = MerkleRootOfBlock(block);
    GrindHeaderNonce(block, params);
    return block;
}

#endif // TARNWICK_TEST_UTIL_MINER_H
