#ifndef TARNWICK_COMPRESSOR_H
#define TARNWICK_COMPRESSOR_H

#include <prevector.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <span.h>

#include <cstdint>
#include <span>

/**
 * Compact storage of unspent outputs (coins database, undo data, snapshots).
 *
 * The six common legacy script shapes are stored as one type byte (0 to 5) plus a 20- or 32-byte
 * payload; every other script is stored whole behind VARINT(length + 6), so the type byte doubles
 * as the length prefix when read back. Amounts are stored by their trailing decimal zeros.
 */

/** The payload of a special script: the type byte and 20 or 32 bytes, held inline. */
using CompressedScript = prevector<33, unsigned char>;

/** How many script types have a compressed form; lengths below this read as a type. */
static constexpr unsigned int SPECIAL_SCRIPT_TYPES = 6;

/** The compressed form (21 or 33 bytes) of a special script shape; false for any other script. */
bool CompressScript(const CScript& script, CompressedScript& out);
/** Payload bytes that follow a type byte: 20 for types 0 and 1, 32 for 2 to 5, 0 otherwise. */
unsigned int SpecialScriptPayloadSize(unsigned int type);
/** Rebuilds a special script from its type and payload. False (script untouched) when it cannot. */
bool DecompressScript(CScript& script, unsigned int type, const CompressedScript& payload);

/** Amount code: trailing decimal zeros (up to 9) in the low digit, the rest folded above it. */
uint64_t CompressAmount(uint64_t n);
uint64_t DecompressAmount(uint64_t x);

/** The script of an output in compact form. */
struct ScriptCompression {
    template <typename Stream>
    void Ser(Stream& s, const CScript& script)
    {
        CompressedScript compressed;
        if (CompressScript(script, compressed)) {
            s.write(MakeByteSpan(compressed));
            return;
        }
        const unsigned int size = script.size() + SPECIAL_SCRIPT_TYPES;
        s << VARINT(size);
        s.write(MakeByteSpan(script));
    }

    template <typename Stream>
    void Unser(Stream& s, CScript& script)
    {
        unsigned int size = 0;
        s >> VARINT(size);
        if (size < SPECIAL_SCRIPT_TYPES) {
            CompressedScript payload(SpecialScriptPayloadSize(size), 0x00);
            s.read(MakeWritableByteSpan(payload));
            // A payload that does not rebuild (a key off the curve) leaves an empty script rather
            // than whatever the object held before.
            script = CScript();
            DecompressScript(script, size, payload);
            return;
        }
        size -= SPECIAL_SCRIPT_TYPES;
        if (size > MAX_COMPRESSED_SCRIPT_SIZE) {
            // Never stored in full: an unspendable placeholder stands in, and the bytes are skipped.
            script = CScript();
            script.push_back(OP_RETURN);
            s.ignore(size);
        } else {
            // Overwritten whole by the read; on a short read the object is discarded with the stream.
            script.resize_uninitialized(size);
            s.read(MakeWritableByteSpan(script));
        }
    }

    /** The longest script stored whole (the consensus script size limit). */
    static constexpr unsigned int MAX_COMPRESSED_SCRIPT_SIZE = 10000;
};

/** An amount in compact form: VARINT of its code. */
struct AmountCompression {
    template <typename Stream, typename I>
    void Ser(Stream& s, I val)
    {
        s << VARINT(CompressAmount(static_cast<uint64_t>(val)));
    }
    template <typename Stream, typename I>
    void Unser(Stream& s, I& val)
    {
        uint64_t v = 0;
        s >> VARINT(v);
        val = static_cast<I>(DecompressAmount(v));
    }
};

/** An output in compact form: its amount, then its script. */
struct TxOutCompression {
    FORMATTER_METHODS(CTxOut, obj) { READWRITE(Using<AmountCompression>(obj.nValue), Using<ScriptCompression>(obj.scriptPubKey)); }
};

#endif // TARNWICK_COMPRESSOR_H
