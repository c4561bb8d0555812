#ifndef TARNWICK_PRIMITIVES_BLOCK_H
#define TARNWICK_PRIMITIVES_BLOCK_H

#include <prevector.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

class DataStream;
class HashWriter;

/** Bytes of the version-1 header form. */
static constexpr size_t BLOCK_HEADER_V1_SERIALIZED_SIZE = 80;
/** Bytes of the version-2 header form: the version-1 fields and 86 more. */
static constexpr size_t BLOCK_HEADER_V2_SERIALIZED_SIZE = 166;

/**
 * A block header, in its 80-byte version-1 or 166-byte version-2 form. On the wire the two are told
 * apart by bit 31 of the version word, which in memory is fHeaderV2 and never part of nVersion.
 */
class CBlockHeader
{
public:
    /** nHeaderFlags bits 0-1: the layout of the second BLAKE2b input of the header hash. */
    static constexpr uint8_t HEADER_FLAG_PROFILE_MASK = 0x03;
    /** nHeaderFlags bit 2: the wire time is nTime - nTimeOffset. */
    static constexpr uint8_t HEADER_FLAG_TIME_OFFSET = 0x04;
    static constexpr uint32_t VERSION_WORD_V2_BIT = 0x80000000u;

    bool fHeaderV2{false};
    int32_t nVersion{0};
    uint256 hashPrevBlock;
    uint256 hashMerkleRoot;
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};
    // Version-2 fields (all zero in a version-1 header), in wire order.
    uint32_t nNonce2{0};
    uint32_t nNonce3{0};
    std::array<uint8_t, 16> extraNonce{};
    uint32_t nTimeOffset{0};
    uint32_t nTxCount{0};
    uint8_t nHeaderFlags{0};
    uint8_t nXorKeyMaskClearBits{0};
    std::array<uint8_t, 16> xorKey{};
    int32_t nHeight{0};
    uint256 mmRhs;

    CBlockHeader() = default;

    void SetNull() { *this = CBlockHeader{}; }
    bool IsNull() const { return nBits == 0; }

    /** nVersion's low 31 bits with bit 31 set for a version-2 header. */
    /**
     * Makes this a version-2 header of the given work kind (its low two bits): bits 8-9 of nVersion
     * take the kind, and a version with no other significant bit left gets the low byte 4.
     */
    void SetWorkKind(uint8_t kind);
    uint32_t GetVersionWord() const { return (static_cast<uint32_t>(nVersion) & ~VERSION_WORD_V2_BIT) | (fHeaderV2 ? VERSION_WORD_V2_BIT : 0); }
    bool UsesTimeOffset() const { return (nHeaderFlags & HEADER_FLAG_TIME_OFFSET) != 0; }
    /** The time as it stands on the wire (modulo 2^32). */
    uint32_t GetWireTime() const { return UsesTimeOffset() ? nTime - nTimeOffset : nTime; }
    /** Proof-of-work kind index carried in version bits 8-9. */
    int GetWorkKindIndex() const { return (nVersion >> 8) & 3; }
    int64_t GetBlockTime() const { return static_cast<int64_t>(nTime); }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, GetVersionWord());
        ::Serialize(s, hashPrevBlock);
        ::Serialize(s, hashMerkleRoot);
        ::Serialize(s, GetWireTime());
        ::Serialize(s, nBits);
        ::Serialize(s, nNonce);
        if (fHeaderV2) {
            ::SerializeMany(s, nNonce2, nNonce3, extraNonce, nTimeOffset, nTxCount, nHeaderFlags, nXorKeyMaskClearBits, xorKey,
                            nHeight, mmRhs);
        }
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint32_t version_word;
        uint32_t wire_time;
        ::Unserialize(s, version_word);
        ::UnserializeMany(s, hashPrevBlock, hashMerkleRoot, wire_time, nBits, nNonce);
        fHeaderV2 = (version_word & VERSION_WORD_V2_BIT) != 0;
        nVersion = static_cast<int32_t>(version_word & ~VERSION_WORD_V2_BIT);
        if (fHeaderV2) {
            ::UnserializeMany(s, nNonce2, nNonce3, extraNonce, nTimeOffset, nTxCount, nHeaderFlags, nXorKeyMaskClearBits, xorKey,
                              nHeight, mmRhs);
        } else {
            nNonce2 = nNonce3 = nTimeOffset = nTxCount = 0;
            extraNonce.fill(0);
            xorKey.fill(0);
            nHeaderFlags = nXorKeyMaskClearBits = 0;
            nHeight = 0;
            mmRhs.SetNull();
        }
        nTime = UsesTimeOffset() ? wire_time + nTimeOffset : wire_time;
    }

    /** Writes the header's wire form (80 or 166 bytes). */
    void SerializeToHash(HashWriter& writer) const;

    /**
     * The header hash: double SHA-256 of the wire form for version 1; for version 2 the chain of
     * tagged hashes, merge-mining hook and BLAKE2b, masked by the XOR key.
     */
    uint256 GetHash() const;

    friend bool operator==(const CBlockHeader&, const CBlockHeader&) = default;
};

/**
 * The proof-of-work XOR mask of a version-2 header hash, in digest order: zero for an all-zero key,
 * else the key's tagged hash with its first clear_bits bits cleared.
 */
std::array<uint8_t, 32> HeaderHashXorMask(const std::array<uint8_t, 16>& xor_key, uint8_t clear_bits);

/** Block hashes describing a position in the chain, newest first. */
struct CBlockLocator {
    /** Written in place of a protocol version, which readers ignore. */
    static constexpr int32_t DUMMY_VERSION = 70016;

    std::vector<uint256> vHave;

    CBlockLocator() = default;
    explicit CBlockLocator(std::vector<uint256>&& have) : vHave{std::move(have)} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, DUMMY_VERSION);
        ::Serialize(s, vHave);
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        int32_t ignored_version{0};
        ::Unserialize(s, ignored_version);
        ::Unserialize(s, vHave);
    }

    void SetNull() { vHave.clear(); }
    bool IsNull() const { return vHave.empty(); }
};

/** The name of a block throughout the node (index key, inventory, RPC). */
uint256 GetBlockIdentity(const CBlockHeader& header);

/** Reads an 80- or 166-byte header. */
void UnserializeBlockHeader(DataStream& s, CBlockHeader& header);

class CBlock : public CBlockHeader
{
public:
    std::vector<CTransactionRef> vtx;

    // Memory only: block validation marks work it need not repeat.
    mutable bool m_checked{false};
    mutable bool m_witness_commitment_checked{false};
    mutable bool m_merkle_root_checked{false};

    CBlock() = default;
    explicit CBlock(const CBlockHeader& header) : CBlockHeader{header} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        CBlockHeader::Serialize(s);
        ::Serialize(s, vtx);
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        CBlockHeader::Unserialize(s);
        ::Unserialize(s, vtx);
    }

    void SetNull()
    {
        CBlockHeader::SetNull();
        vtx.clear();
        m_checked = m_witness_commitment_checked = m_merkle_root_checked = false;
    }

    const CBlockHeader& GetBlockHeader() const { return *this; }

    /** Wire size in the form the parameters select; throws on counter overflow. */
    uint64_t SerializeSize(const TxSerParams& params) const;

    std::string ToString() const;
};

/** The transaction count up to which a WireBlock holds its ids without allocating. */
static constexpr unsigned int WIRE_BLOCK_INLINE_IDS{8};

/** A block's wire form with witness data read without building its transactions. */
struct WireBlock {
    CBlockHeader header;
    //! Of every transaction, hashed from its bytes; the coinbase's wtxid as zero, as the witness
    //! merkle root takes it (the coinbase commits to the others, not to itself). Those of a small
    //! block are held in place: reading one allocates nothing.
    prevector<WIRE_BLOCK_INLINE_IDS, uint256> txids;
    prevector<WIRE_BLOCK_INLINE_IDS, uint256> wtxids;
    bool any_witness{false};
    //! Bytes the block took from the front of those read.
    size_t size{0};
    //! Whether the header was taken from the one expected, the bytes being its exact form.
    bool header_as_expected{false};
};

/** The size of header's wire form when bytes begin with it and decoding that form gives header
 *  back exactly (a version-2 header whose version leaves bit 31 clear), else 0. */
size_t WireHeaderMatches(std::span<const std::byte> bytes, const CBlockHeader& header);

/** The block at the front of bytes, read as decoding it with witness data reads it: the same bytes,
 *  and the same stream errors for an encoding the decode refuses. coinbase_fields, when given, is
 *  told of the fields of the first transaction. When the bytes begin with expected_header's form
 *  (WireHeaderMatches), the header is taken from it rather than decoded. */
WireBlock ReadWireBlock(std::span<const std::byte> bytes, WireTxFields* coinbase_fields = nullptr,
                        const CBlockHeader* expected_header = nullptr);

/** Reads a whole block from a stream that carries TxSerParams. */
template <typename Stream>
void UnserializeBlock(Stream& s, CBlock& block)
{
    block.Unserialize(s);
}

#endif // TARNWICK_PRIMITIVES_BLOCK_H
