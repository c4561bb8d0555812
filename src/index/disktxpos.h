// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INDEX_DISKTXPOS_H
#define TARNWICK_INDEX_DISKTXPOS_H

#include <flatfile.h>
#include <serialize.h>

#include <cstdint>

/** Where one transaction lies: the block's file and data position, and the transaction's offset
 *  counted from the end of the block header. */
struct TxDiskPos : public FlatFilePos {
    uint32_t nTxOffset{0};

    SERIALIZE_METHODS(TxDiskPos, obj)
    {
        READWRITE(AsBase<FlatFilePos>(obj), VARINT(obj.nTxOffset));
    }

    TxDiskPos() = default;
    TxDiskPos(const FlatFilePos& block_in, uint32_t tx_offset) : FlatFilePos{block_in}, nTxOffset{tx_offset} {}

    friend bool operator==(const TxDiskPos& a, const TxDiskPos& b)
    {
        return static_cast<const FlatFilePos&>(a) == static_cast<const FlatFilePos&>(b) && a.nTxOffset == b.nTxOffset;
    }
};

#endif // TARNWICK_INDEX_DISKTXPOS_H
