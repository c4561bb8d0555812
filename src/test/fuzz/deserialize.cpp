// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Wire and disk forms read from untrusted bytes: whatever is read must write back to the same bytes.

#include <test/fuzz/fuzz.h>

#include <coins.h>
#include <compressor.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <consensus/tx_check.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <span.h>
#include <streams.h>

#include <algorithm>
#include <ios>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

namespace {

/** The bytes a reading took, if it succeeded: a later write must reproduce them. */
std::vector<uint8_t> ConsumedPrefix(FuzzBuffer buffer, const DataStream& after)
{
    return {buffer.begin(), buffer.begin() + (buffer.size() - after.size())};
}

template <typename T>
std::vector<uint8_t> Written(const T& obj)
{
    DataStream out;
    out << obj;
    return {reinterpret_cast<const uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(out.data()) + out.size()};
}

template <typename T>
std::vector<uint8_t> WrittenWith(const TxSerParams& params, const T& obj)
{
    DataStream out;
    ParamsStream ps{out, params};
    ps << obj;
    return {reinterpret_cast<const uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(out.data()) + out.size()};
}

/** Everything a walk over a transaction's bytes tells of its fields. */
struct RecordedFields : WireTxFields {
    std::vector<std::vector<unsigned char>> scripts;
    //! Input, item count, first item.
    std::vector<std::tuple<uint64_t, uint64_t, std::vector<unsigned char>>> stacks;

    void OutputScript(std::span<const std::byte> script) override
    {
        const auto bytes{UCharSpanCast(script)};
        scripts.emplace_back(bytes.begin(), bytes.end());
    }
    void WitnessStack(uint64_t input, uint64_t items, std::span<const std::byte> first_item) override
    {
        const auto bytes{UCharSpanCast(first_item)};
        stacks.emplace_back(input, items, std::vector<unsigned char>(bytes.begin(), bytes.end()));
    }
    /** Whether these are the fields of tx, read in its witness form or not. */
    bool Match(const CTransaction& tx, bool witness_form) const
    {
        if (scripts.size() != tx.vout.size() || stacks.size() != (witness_form ? tx.vin.size() : 0)) return false;
        for (size_t i = 0; i < scripts.size(); ++i) {
            if (!std::equal(scripts[i].begin(), scripts[i].end(), tx.vout[i].scriptPubKey.begin(), tx.vout[i].scriptPubKey.end())) return false;
        }
        for (size_t i = 0; i < stacks.size(); ++i) {
            const auto& stack{tx.vin[i].scriptWitness.stack};
            const auto& [input, items, first] = stacks[i];
            if (input != i || items != stack.size() || first != (stack.empty() ? std::vector<unsigned char>{} : stack[0])) return false;
        }
        return true;
    }
};

/** The ids hashed from the bytes without building the transaction, or none when that refuses them. */
std::optional<WireTxIds> WireIds(FuzzBuffer buffer, RecordedFields& fields)
{
    try {
        return HashWireTransaction(std::as_bytes(buffer), /*witness_id=*/true, &fields);
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}

} // namespace

TW_FUZZ_TARGET(transaction)
{
    RecordedFields fields;
    const std::optional<WireTxIds> wire_ids{WireIds(buffer, fields)};
    for (const TxSerParams* params : {&TX_WITH_WITNESS, &TX_NO_WITNESS}) {
        DataStream s{buffer};
        ParamsStream ps{s, *params};
        CMutableTransaction mtx;
        try {
            ps >> mtx;
        } catch (const std::ios_base::failure&) {
            // Hashing from the bytes refuses exactly what the decode with witness data refuses.
            if (params == &TX_WITH_WITNESS) FUZZ_ASSERT(!wire_ids);
            continue;
        }
        const CTransaction tx{mtx};
        // A witness reading of a transaction without witness data takes the legacy form, which
        // writes back the same way; otherwise the witness form round-trips exactly.
        FUZZ_ASSERT(WrittenWith(*params, tx) == ConsumedPrefix(buffer, s));
        FUZZ_ASSERT(tx.GetHash() == CTransaction{CMutableTransaction{tx}}.GetHash());
        // Stored blocks hash their transactions' ids from the bytes read: the same ids.
        const std::vector<uint8_t> wire{ConsumedPrefix(buffer, s)};
        const CTransaction from_wire{CMutableTransaction{tx}, std::as_bytes(std::span{wire})};
        FUZZ_ASSERT(from_wire.GetHash() == tx.GetHash());
        FUZZ_ASSERT(from_wire.GetWitnessHash() == tx.GetWitnessHash());
        if (params == &TX_WITH_WITNESS) {
            FUZZ_ASSERT(wire_ids && wire_ids->size == wire.size());
            FUZZ_ASSERT(wire_ids->txid == tx.GetHash() && wire_ids->wtxid == tx.GetWitnessHash());
            FUZZ_ASSERT(wire_ids->has_witness == tx.HasWitness());
            FUZZ_ASSERT(fields.Match(tx, wire_ids->has_witness));
        }
        TxValidationState state;
        (void)CheckTransactionSanity(tx, state);
        (void)tx.GetTotalSize();
        if (!tx.HasWitness()) FUZZ_ASSERT(tx.GetHash().ToUint256() == tx.GetWitnessHash().ToUint256());
    }
}

TW_FUZZ_TARGET(block_header)
{
    DataStream s{buffer};
    CBlockHeader header;
    try {
        s >> header;
    } catch (const std::ios_base::failure&) {
        return;
    }
    FUZZ_ASSERT(Written(header) == ConsumedPrefix(buffer, s));
    (void)header.GetHash();
    (void)GetBlockIdentity(header);
}

TW_FUZZ_TARGET(block)
{
    std::optional<WireBlock> wire;
    RecordedFields coinbase_fields;
    try {
        wire = ReadWireBlock(std::as_bytes(buffer), &coinbase_fields);
    } catch (const std::ios_base::failure&) {
    }
    DataStream s{buffer};
    ParamsStream ps{s, TX_WITH_WITNESS};
    CBlock block;
    try {
        ps >> block;
    } catch (const std::ios_base::failure&) {
        // Read without building, the block is refused just the same.
        FUZZ_ASSERT(!wire);
        return;
    }
    FUZZ_ASSERT(WrittenWith(TX_WITH_WITNESS, block) == ConsumedPrefix(buffer, s));
    // The same bytes, header, coinbase fields and ids.
    FUZZ_ASSERT(wire && wire->size == buffer.size() - s.size());
    FUZZ_ASSERT(wire->header == static_cast<const CBlockHeader&>(block));
    FUZZ_ASSERT(wire->txids.size() == block.vtx.size() && wire->wtxids.size() == block.vtx.size());
    FUZZ_ASSERT(block.vtx.empty() ? coinbase_fields.scripts.empty() && coinbase_fields.stacks.empty()
                                  : coinbase_fields.Match(*block.vtx[0], block.vtx[0]->HasWitness()));
    bool any_witness{false};
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        FUZZ_ASSERT(wire->txids[i] == block.vtx[i]->GetHash().ToUint256());
        FUZZ_ASSERT(wire->wtxids[i] == (i == 0 ? uint256{} : block.vtx[i]->GetWitnessHash().ToUint256()));
        any_witness |= block.vtx[i]->HasWitness();
    }
    FUZZ_ASSERT(wire->any_witness == any_witness);
    // With the header expected, a version-2 header is taken from it, the rest read the same; with
    // another header expected, the stored one is decoded.
    const CBlockHeader& header{block};
    CBlockHeader other{header};
    other.nNonce ^= 1;
    for (const CBlockHeader* expected : {&header, static_cast<const CBlockHeader*>(&other)}) {
        const WireBlock again{ReadWireBlock(std::as_bytes(buffer), nullptr, expected)};
        FUZZ_ASSERT(again.header_as_expected == (expected == &header && header.fHeaderV2));
        FUZZ_ASSERT(again.header == header && again.size == wire->size && again.any_witness == wire->any_witness);
        FUZZ_ASSERT(std::equal(again.txids.begin(), again.txids.end(), wire->txids.begin(), wire->txids.end()));
        FUZZ_ASSERT(std::equal(again.wtxids.begin(), again.wtxids.end(), wire->wtxids.begin(), wire->wtxids.end()));
    }
    bool mutated = false;
    (void)MerkleRootOfBlock(block, &mutated);
    if (!block.vtx.empty()) (void)WitnessMerkleRootOfBlock(block, &mutated);
    (void)block.GetHash();
}

// CompactSize, VARINT in both modes and length-prefixed vectors, read in the order the input picks.
TW_FUZZ_TARGET(serialize_primitives)
{
    DataStream s{buffer};
    try {
        while (!s.empty()) {
            uint8_t kind;
            s >> kind;
            DataStream out;
            const size_t before = s.size();
            switch (kind % 5) {
            case 0: {
                const uint64_t n = ReadCompactSize(s, kind & 0x80);
                WriteCompactSize(out, n);
                break;
            }
            case 1: {
                uint64_t n;
                s >> VARINT(n);
                out << VARINT(n);
                break;
            }
            case 2: {
                int64_t n;
                s >> VARINT_MODE(n, VarIntMode::NONNEGATIVE_SIGNED);
                FUZZ_ASSERT(n >= 0);
                out << VARINT_MODE(n, VarIntMode::NONNEGATIVE_SIGNED);
                break;
            }
            case 3: {
                std::vector<uint8_t> v;
                s >> v;
                out << v;
                break;
            }
            case 4: {
                std::vector<std::vector<uint32_t>> v;
                s >> v;
                out << v;
                break;
            }
            }
            // Every form read is canonical: writing it gives back the bytes it came from.
            FUZZ_ASSERT(out.size() == before - s.size());
        }
    } catch (const std::ios_base::failure&) {
    }
}

TW_FUZZ_TARGET(coin)
{
    DataStream s{buffer};
    Coin coin;
    try {
        s >> coin;
    } catch (const std::ios_base::failure&) {
        return;
    }
    // Only amounts that can exist compress without wrapping.
    if (!MoneyRange(coin.out.nValue)) return;
    // Compression may pick a shorter form for a script written the long way; it must read back equal.
    DataStream again{Written(coin)};
    Coin reread;
    again >> reread;
    FUZZ_ASSERT(reread == coin);
    FUZZ_ASSERT(again.empty());
}

TW_FUZZ_TARGET(compressor)
{
    FuzzInput input{buffer};
    // Round trips hold for every amount that can exist; far beyond that the arithmetic wraps.
    const uint64_t amount = input.Integral<uint64_t>() % (MAX_MONEY + 1);
    FUZZ_ASSERT(DecompressAmount(CompressAmount(amount)) == amount);
    (void)DecompressAmount(input.Integral<uint64_t>());

    const auto bytes = input.Bytes(20000);
    const CScript script(bytes.begin(), bytes.end());
    CompressedScript compressed;
    if (CompressScript(script, compressed)) {
        FUZZ_ASSERT(!compressed.empty());
        CScript back;
        FUZZ_ASSERT(DecompressScript(back, compressed[0], CompressedScript(compressed.begin() + 1, compressed.end())));
        FUZZ_ASSERT(back == script);
    }
    const unsigned int type = input.Integral<uint8_t>() % 6;
    const auto payload = input.Rest();
    CScript out;
    (void)DecompressScript(out, type, CompressedScript(payload.begin(), payload.end()));
}
