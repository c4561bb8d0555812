// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Hex texts that miners hand to the block and header submission commands.

#include <test/fuzz/fuzz.h>

#include <crypto/hex_base.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>
#include <zozo_io.h>

#include <string>
#include <string_view>

TW_FUZZ_TARGET(submission_hex)
{
    const std::string_view text{reinterpret_cast<const char*>(buffer.data()), buffer.size()};

    CBlockHeader header;
    if (DecodeBlockHeaderHex(header, text)) {
        DataStream written;
        written << header;
        FUZZ_ASSERT(written.size() == (header.fHeaderV2 ? BLOCK_HEADER_V2_SERIALIZED_SIZE : BLOCK_HEADER_V1_SERIALIZED_SIZE));
        CBlockHeader again;
        FUZZ_ASSERT(DecodeBlockHeaderHex(again, HexStr(written)));
        FUZZ_ASSERT(again == header);
        (void)GetBlockIdentity(header);
    }

    CBlock block;
    if (DecodeBlockHex(block, text)) {
        // What a command would hand back as hex is read back as the same block.
        DataStream written;
        written << TX_WITH_WITNESS(block);
        CBlock again;
        FUZZ_ASSERT(DecodeBlockHex(again, HexStr(written)));
        FUZZ_ASSERT(static_cast<const CBlockHeader&>(again) == static_cast<const CBlockHeader&>(block));
        FUZZ_ASSERT(again.vtx.size() == block.vtx.size());
        for (size_t i = 0; i < block.vtx.size(); ++i) FUZZ_ASSERT(again.vtx[i]->GetWitnessHash() == block.vtx[i]->GetWitnessHash());
        (void)GetBlockIdentity(block);
    }
}
