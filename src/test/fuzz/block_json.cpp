// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The JSON of a stored block as the block commands write it: the header object of an entry made
// from the block's header, the counted sizes and the transaction list, from bytes read off disk.

#include <test/fuzz/fuzz.h>

#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <serialize.h>
#include <streams.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <zozo_io.h>

#include <ios>
#include <optional>

TW_FUZZ_TARGET(block_json)
{
    DataStream s{buffer};
    CBlock block;
    try {
        s >> TX_WITH_WITNESS(block);
    } catch (const std::ios_base::failure&) {
        return;
    }
    const arith_uint256 pow_limit{Params().GetConsensus().nPowLimit};
    const uint256 hash{GetBlockIdentity(block)};
    CBlockIndex entry{block};
    entry.phashBlock = &hash;
    entry.nTx = static_cast<uint32_t>(block.vtx.size());

    // The sizes are counted exactly as the wire form is written.
    const BlockSizes sizes{CountBlockSizes(block)};
    FUZZ_ASSERT(sizes.size == GetSerializeSize(TX_WITH_WITNESS(block)));
    FUZZ_ASSERT(sizes.stripped_size == GetSerializeSize(TX_NO_WITNESS(block)));
    FUZZ_ASSERT(sizes.weight == sizes.size + 3 * sizes.stripped_size);

    std::optional<UniValue> header;
    try {
        header = BlockHeaderToJSON(entry, entry, pow_limit);
    } catch (const NonFatalCheckError&) {
        // Only a compact target outside the limit is refused.
        FUZZ_ASSERT(!DeriveTarget(entry.nBits, pow_limit));
        return;
    }
    FUZZ_ASSERT((*header)["confirmations"].getInt<int>() == 1);
    FUZZ_ASSERT((*header)["header_version"].getInt<int>() == (block.fHeaderV2 ? 2 : 0));
    FUZZ_ASSERT(header->exists("nonce2") == block.fHeaderV2);
    FUZZ_ASSERT(!header->exists("previousblockhash") && !header->exists("nextblockhash"));
    for (const CTransactionRef& tx : block.vtx) {
        UniValue tx_json{UniValue::VOBJ};
        TxToUniv(*tx, uint256{}, tx_json, /*with_hex=*/true, /*undo=*/nullptr, TxVerbosity::SHOW_DETAILS);
        FUZZ_ASSERT(tx_json["txid"].get_str() == tx->GetHash().GetHex());
        FUZZ_ASSERT(!tx_json.exists("fee"));
    }
}
