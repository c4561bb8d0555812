#include <primitives/block.h>

#include <crypto/blake2b.h>
#include <crypto/common.h>
#include <hash.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <cstring>

namespace {

// Domain tags of the version-2 header hash. Their exact bytes are consensus rules.
const HashWriter& XorKeyHashWriter()
{
    static const HashWriter w = TaggedHash("Veldrin block hash PoW XOR key");
    return w;
}
const HashWriter& XorMaskWriter()
{
    static const HashWriter w = TaggedHash("Veldrin block hash PoW XOR mask");
    return w;
}
const HashWriter& PrevBlockWriter()
{
    static const HashWriter w = TaggedHash("Veldrin prevblock header, hashed");
    return w;
}
const HashWriter& Header1Writer()
{
    static const HashWriter w = TaggedHash("Veldrin block header 1");
    return w;
}
const HashWriter& MergeMiningWriter()
{
    static const HashWriter w = TaggedHash("Merge-mining hook");
    return w;
}

constexpr uint64_t TAG_PREFIX_BYTES = 64;

/** Fixed-capacity byte builder for the hash inputs, which live on the caller's stack. */
template <size_t N>
struct ByteBuf {
    std::array<uint8_t, N> b{};
    size_t len{0};

    void Put(std::span<const uint8_t> in)
    {
        Assert(len + in.size() <= N);
        std::copy(in.begin(), in.end(), b.begin() + len);
        len += in.size();
    }
    void Put32(uint32_t v)
    {
        uint8_t tmp[4];
        WriteLE32(tmp, v);
        Put(tmp);
    }
    void Put8(uint8_t v) { Put(std::span<const uint8_t>{&v, 1}); }
    void Zeros(size_t n)
    {
        Assert(len + n <= N);
        std::fill_n(b.begin() + len, n, 0);
        len += n;
    }
    std::span<const uint8_t> Span() const { return {b.data(), len}; }
    // Stream interface, so that a header can be serialized into it.
    void write(std::span<const std::byte> src) { Put({UCharCast(src.data()), src.size()}); }
};

uint256 TaggedSingle(const HashWriter& tagged, std::span<const uint8_t> data, uint64_t expect_total)
{
    HashWriter w = tagged;
    w.write(std::as_bytes(data));
    Assert(w.BytesWritten() == expect_total);
    return w.GetSHA256();
}

void Blake2b256(uint8_t out[32], std::span<const uint8_t> in)
{
    const int rc = blake2b_nokey(out, 32, in.data(), in.size());
    Assert(rc == 0);
}

uint256 HeaderHashV2(const CBlockHeader& h)
{
    // 1-2: the XOR key's hash, and the mask with its top nXorKeyMaskClearBits bits cleared.
    const uint256 xor_key_hash = TaggedSingle(XorKeyHashWriter(), h.xorKey, TAG_PREFIX_BYTES + 16);
    const std::array<uint8_t, 32> mask = HeaderHashXorMask(h.xorKey, h.nXorKeyMaskClearBits);

    // 3: the previous identity in display order.
    std::array<uint8_t, 32> prev_rev;
    std::reverse_copy(h.hashPrevBlock.begin(), h.hashPrevBlock.end(), prev_rev.begin());

    // 5: the committed header fields.
    ByteBuf<119> in1;
    in1.Put32(h.GetVersionWord());
    in1.Put(prev_rev);
    in1.Put32(static_cast<uint32_t>(h.nHeight));
    in1.Put(h.hashMerkleRoot);
    in1.Put32(h.GetWireTime());
    in1.Zeros(1);
    in1.Put32(h.nBits);
    in1.Put32(h.nTxCount);
    in1.Put8(h.nHeaderFlags);
    in1.Put8(h.nXorKeyMaskClearBits);
    in1.Put(xor_key_hash);
    Assert(in1.len == 119);
    const uint256 h1 = TaggedSingle(Header1Writer(), in1.Span(), TAG_PREFIX_BYTES + 119);

    // 6: the merge-mining hook.
    ByteBuf<96> in2;
    in2.Put(h1);
    in2.Zeros(32);
    in2.Put(h.mmRhs);
    const uint256 h2 = TaggedSingle(MergeMiningWriter(), in2.Span(), TAG_PREFIX_BYTES + 96);

    // 7: first BLAKE2b, over the extranonce.
    ByteBuf<52> inb1;
    inb1.Zeros(4);
    inb1.Put(h2);
    inb1.Put(h.extraNonce);
    Assert(inb1.len == 52);
    uint8_t b1[32];
    Blake2b256(b1, inb1.Span());

    // 8-9: second BLAKE2b, over the nonces in the layout of the header's profile.
    ByteBuf<160> inb2;
    switch (h.nHeaderFlags & CBlockHeader::HEADER_FLAG_PROFILE_MASK) {
    case 0: {
        const uint256 prevh = TaggedSingle(PrevBlockWriter(), prev_rev, TAG_PREFIX_BYTES + 32);
        std::array<uint8_t, 32> p;
        std::copy(prevh.begin(), prevh.end(), p.begin());
        std::fill_n(p.begin(), 6, 0);
        inb2.Put(p);
        inb2.Put32(h.nNonce);
        inb2.Put32(h.nNonce2);
        inb2.Put32(h.nTimeOffset);
        inb2.Put32(h.nNonce3);
        inb2.Put(b1);
        Assert(inb2.len == 80);
        break;
    }
    case 1:
        inb2.Put32(h.nNonce);
        inb2.Put32(h.nNonce2);
        inb2.Put32(h.nNonce3);
        inb2.Put32(h.nTimeOffset);
        inb2.Put(b1);
        inb2.Put(h2);
        Assert(inb2.len == 80);
        break;
    case 2:
    case 3: {
        const bool wide = (h.nHeaderFlags & CBlockHeader::HEADER_FLAG_PROFILE_MASK) == 3;
        inb2.Zeros(wide ? 80 : 48);
        inb2.Put(h2);
        inb2.Put32(h.nNonce);
        inb2.Put32(h.nNonce2);
        inb2.Put32(h.nTimeOffset);
        inb2.Put32(h.nNonce3);
        inb2.Put(b1);
        Assert(inb2.len == (wide ? 160u : 128u));
        break;
    }
    }
    uint8_t b2[32];
    Blake2b256(b2, inb2.Span());

    // 10: mask, then reverse so that the hex text shows b2 XOR mask in digest order.
    uint256 result;
    for (int i = 0; i < 32; ++i) result.data()[i] = b2[31 - i] ^ mask[31 - i];
    return result;
}

} // namespace

std::array<uint8_t, 32> HeaderHashXorMask(const std::array<uint8_t, 16>& xor_key, uint8_t clear_bits)
{
    std::array<uint8_t, 32> mask{};
    if (std::none_of(xor_key.begin(), xor_key.end(), [](uint8_t b) { return b != 0; })) return mask;
    const uint256 m = TaggedSingle(XorMaskWriter(), xor_key, TAG_PREFIX_BYTES + 16);
    std::copy(m.begin(), m.end(), mask.begin());
    // At most 255 bits: the partial byte's index stays within the 32 bytes.
    const unsigned c = clear_bits;
    std::fill_n(mask.begin(), c / 8, 0);
    mask[c / 8] &= static_cast<uint8_t>(0xff >> (c % 8));
    return mask;
}

void CBlockHeader::SerializeToHash(HashWriter& writer) const
{
    writer << *this;
}

uint256 CBlockHeader::GetHash() const
{
    if (!fHeaderV2) return (HashWriter{} << *this).GetHash();
    return HeaderHashV2(*this);
}

uint256 GetBlockIdentity(const CBlockHeader& header)
{
    if (!header.fHeaderV2 || header.GetWorkKindIndex() == 0) return header.GetHash();
    ByteBuf<BLOCK_HEADER_V2_SERIALIZED_SIZE> wire;
    ::Serialize(wire, header);
    Assert(wire.len == BLOCK_HEADER_V2_SERIALIZED_SIZE);
    const auto bytes = wire.Span();
    if (header.GetWorkKindIndex() == 1) return Hash(bytes.first(BLOCK_HEADER_V1_SERIALIZED_SIZE));
    return Hash(bytes);
}

void UnserializeBlockHeader(DataStream& s, CBlockHeader& header)
{
    s >> header;
}

namespace {
/** Writes a header's form into room that always holds it. */
class HeaderFormWriter
{
public:
    std::array<std::byte, BLOCK_HEADER_V2_SERIALIZED_SIZE> bytes;
    size_t size{0};

    void write(std::span<const std::byte> src)
    {
        Assert(src.size() <= bytes.size() - size);
        std::memcpy(bytes.data() + size, src.data(), src.size());
        size += src.size();
    }
};
} // namespace

size_t WireHeaderMatches(std::span<const std::byte> bytes, const CBlockHeader& header)
{
    // A version-1 form leaves fields out, and a version with bit 31 set reads back without it: the
    // decode of either may differ from the header whose form it is.
    if (!header.fHeaderV2 || (static_cast<uint32_t>(header.nVersion) & CBlockHeader::VERSION_WORD_V2_BIT) != 0) return 0;
    HeaderFormWriter form;
    header.Serialize(form);
    if (bytes.size() < form.size || std::memcmp(bytes.data(), form.bytes.data(), form.size) != 0) return 0;
    return form.size;
}

WireBlock ReadWireBlock(std::span<const std::byte> bytes, WireTxFields* coinbase_fields, const CBlockHeader* expected_header)
{
    WireBlock block;
    SpanReader reader{bytes};
    if (const size_t matched{expected_header ? WireHeaderMatches(bytes, *expected_header) : 0}) {
        // What a decode of these bytes would give, without the field-by-field reads.
        block.header = *expected_header;
        block.header_as_expected = true;
        reader.ignore(matched);
    } else {
        reader >> block.header;
    }
    const uint64_t count{ReadCompactSize(reader)};
    // A transaction takes ten bytes at least: no more can follow than the bytes left can hold.
    const size_t room{static_cast<size_t>(std::min<uint64_t>(count, reader.size() / 10))};
    block.txids.reserve(room);
    block.wtxids.reserve(room);
    for (uint64_t i = 0; i < count; ++i) {
        const std::span<const std::byte> rest{bytes.last(reader.size())};
        const WireTxIds ids{HashWireTransaction(rest, /*witness_id=*/i > 0, i == 0 ? coinbase_fields : nullptr)};
        reader.ignore(ids.size);
        block.txids.push_back(ids.txid.ToUint256());
        block.wtxids.push_back(ids.wtxid.ToUint256());
        block.any_witness |= ids.has_witness;
    }
    block.size = bytes.size() - reader.size();
    return block;
}

uint64_t CBlock::SerializeSize(const TxSerParams& params) const
{
    return ::GetSerializeSize(params, *this);
}

std::string CBlock::ToString() const
{
    std::string s = strprintf("CBlock(hash=%s, ver=0x%08x, hashPrevBlock=%s, hashMerkleRoot=%s, nTime=%u, nBits=%08x, nNonce=%u, vtx=%u)\n",
                              GetHash().ToString(), GetVersionWord(), hashPrevBlock.ToString(), hashMerkleRoot.ToString(), nTime, nBits,
                              nNonce, vtx.size());
    for (const auto& tx : vtx) s += "  " + tx->ToString() + "\n";
    return s;
}

void CBlockHeader::SetWorkKind(uint8_t kind)
{
    fHeaderV2 = true;
    uint32_t v = static_cast<uint32_t>(nVersion);
    v = (v & ~uint32_t{0x300}) | ((uint32_t{kind} & 3) << 8);
    if ((v & 0x7FFFFFFCu) == 0) v = (v & ~uint32_t{0xFF}) | 4;
    nVersion = static_cast<int32_t>(v);
}
