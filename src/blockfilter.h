// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BLOCKFILTER_H
#define TARNWICK_BLOCKFILTER_H

#include <uint256.h>
#include <util/hasher.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class CBlock;
class CBlockUndo;

/** The kinds of compact block filter. The values are stored and sent, so they never change. */
enum class BlockFilterType : uint8_t {
    BASIC = 0,
    V0 = 2,
    INVALID = 255,
};

/** The type's name, or an empty string for a type without one. */
const std::string& BlockFilterTypeName(BlockFilterType filter_type);

/** Sets `filter_type` when `name` is exactly (case included) the name of a type. */
bool BlockFilterTypeByName(std::string_view name, BlockFilterType& filter_type);

/** Every type that has a name. */
const std::set<BlockFilterType>& AllBlockFilterTypes();

/** The names of all types, in value order, joined with ", ". */
const std::string& ListBlockFilterTypes();

/**
 * A Golomb-coded set: N elements hashed into [0, N * M), sorted, and their differences Golomb-Rice
 * coded with P remainder bits. Membership tests give no false negatives and false positives with a
 * probability of about 1/M.
 */
class GCSFilter
{
public:
    using Element = std::vector<unsigned char>;
    using ElementSet = std::unordered_set<Element, ByteVectorHasher>;

    struct Params {
        uint64_t m_siphash_k0;
        uint64_t m_siphash_k1;
        uint8_t m_P; //!< Golomb-Rice remainder bits
        uint32_t m_M; //!< inverse false-positive rate

        Params(uint64_t siphash_k0 = 0, uint64_t siphash_k1 = 0, uint8_t P = 0, uint32_t M = 1)
            : m_siphash_k0{siphash_k0}, m_siphash_k1{siphash_k1}, m_P{P}, m_M{M}
        {
        }
    };

    /** An empty filter. */
    explicit GCSFilter(const Params& params = Params());

    /** A filter from its encoded bytes; unless skip_decode_check, the whole stream is decoded to validate it. */
    GCSFilter(const Params& params, std::vector<unsigned char> encoded_filter, bool skip_decode_check);

    /** The filter of a set of elements. */
    GCSFilter(const Params& params, const ElementSet& elements);

    uint32_t GetN() const { return m_N; }
    const Params& GetParams() const { return m_params; }
    const std::vector<unsigned char>& GetEncoded() const { return m_encoded; }

    /** The element's value in [0, F). */
    uint64_t HashToRange(const Element& element) const;

    /** The values of all elements, sorted ascending. */
    std::vector<uint64_t> BuildHashedSet(const ElementSet& elements) const;

    /** Whether the element may be in the set. */
    bool Match(const Element& element) const;

    /** Whether any of the elements may be in the set. */
    bool MatchAny(const ElementSet& elements) const;

private:
    /** One pass over the coded values beside `size` sorted query values. */
    bool MatchInternal(const uint64_t* element_hashes, size_t size) const;

    Params m_params;
    uint32_t m_N{0};
    uint64_t m_F{0};
    std::vector<unsigned char> m_encoded;
};

/** The filter of one type for one block, over the scripts the block creates and spends. */
class BlockFilter
{
public:
    BlockFilter() = default;

    /** Rebuilds a stored or received filter; throws std::invalid_argument for a type without parameters. */
    BlockFilter(BlockFilterType filter_type, const uint256& block_hash, std::vector<unsigned char> filter, bool skip_decode_check);

    /** Builds the filter of a block from the block and its undo data. */
    BlockFilter(BlockFilterType filter_type, const CBlock& block, const CBlockUndo& block_undo);

    BlockFilterType GetFilterType() const { return m_filter_type; }
    const uint256& GetBlockHash() const { return m_block_hash; }
    const GCSFilter& GetFilter() const { return m_filter; }
    const std::vector<unsigned char>& GetEncodedFilter() const { return m_filter.GetEncoded(); }

    /** Fills params for this filter's type and block; false for a type without parameters. */
    bool BuildParams(GCSFilter::Params& params) const;

    /** Double SHA-256 of the encoded filter. */
    uint256 GetHash() const;

    /** The filter header that follows prev_header. */
    uint256 ComputeHeader(const uint256& prev_header) const;

    /** Type, block hash, then the encoded filter with its length. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << static_cast<uint8_t>(m_filter_type) << m_block_hash << m_filter.GetEncoded();
    }

private:
    BlockFilterType m_filter_type{BlockFilterType::INVALID};
    uint256 m_block_hash;
    GCSFilter m_filter;
};

/** Golomb-Rice inverse false-positive rate and remainder bits of both filter types. */
constexpr uint8_t BASIC_FILTER_P = 19;
constexpr uint32_t BASIC_FILTER_M = 784931;

#endif // TARNWICK_BLOCKFILTER_H
