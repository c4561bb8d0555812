// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UNDO_H
#define TARNWICK_UNDO_H

#include <coins.h>
#include <compressor.h>
#include <serialize.h>

#include <cstdint>
#include <vector>

/**
 * A spent coin in undo form: VARINT(height * 2 + coinbase), then for a height above 0 one more
 * VARINT (always written as 0x00; read and ignored whatever its value), then the compressed output.
 */
struct TxInUndoFormatter {
    template <typename Stream>
    void Ser(Stream& s, const Coin& coin)
    {
        const uint32_t code = static_cast<uint32_t>(coin.nHeight) * 2 + coin.fCoinBase;
        ::Serialize(s, VARINT(code));
        if (coin.nHeight > 0) {
            // The byte that older writers kept for a version field; readers skip it.
            ::Serialize(s, uint8_t{0});
        }
        ::Serialize(s, Using<TxOutCompression>(coin.out));
    }

    template <typename Stream>
    void Unser(Stream& s, Coin& coin)
    {
        uint32_t code = 0;
        ::Unserialize(s, VARINT(code));
        coin.nHeight = code >> 1;
        coin.fCoinBase = code & 1;
        if (coin.nHeight > 0) {
            uint32_t ignored = 0;
            ::Unserialize(s, VARINT(ignored));
        }
        ::Unserialize(s, Using<TxOutCompression>(coin.out));
    }
};

/** The coins one transaction spent, one per input in input order. */
class CTxUndo
{
public:
    std::vector<Coin> vprevout;

    SERIALIZE_METHODS(CTxUndo, obj) { READWRITE(Using<VectorFormatter<TxInUndoFormatter>>(obj.vprevout)); }
};

/** What disconnecting a block needs: the spent coins of every transaction after the coinbase, in block order. */
class CBlockUndo
{
public:
    std::vector<CTxUndo> vtxundo;

    SERIALIZE_METHODS(CBlockUndo, obj) { READWRITE(obj.vtxundo); }
};

#endif // TARNWICK_UNDO_H
