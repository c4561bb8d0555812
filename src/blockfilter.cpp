// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <blockfilter.h>

#include <crypto/common.h>
#include <crypto/siphash.h>
#include <hash.h>
#include <primitives/block.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <undo.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <ios>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

// Ordered by value.
const std::array<std::pair<BlockFilterType, std::string>, 2> g_filter_types{{
    {BlockFilterType::BASIC, "basic"},
    {BlockFilterType::V0, "v0"},
}};

} // namespace

// Yields an empty string for a type outside the table, INVALID included. Both possible results are
// statics, so the returned reference outlives the call.
const std::string& BlockFilterTypeName(BlockFilterType filter_type)
{
    static const std::string unknown;
    for (const auto& [type, name] : g_filter_types) {
        if (type == filter_type) return name;
    }
    return unknown;
}

// The match is exact and case-sensitive. On failure filter_type keeps the value the caller gave
// it.
bool BlockFilterTypeByName(std::string_view name, BlockFilterType& filter_type)
{
    for (const auto& [type, type_name] : g_filter_types) {
        if (type_name == name) {
            filter_type = type;
            return true;
        }
    }
    return false;
}

// Joins the table's names in table order, giving "basic, v0". The text is built on the first call
// and shared by later ones.
const std::string& ListBlockFilterTypes()
{
    static const std::string list{[] {
        std::string text;
        for (const auto& [type, name] : g_filter_types) {
            if (!text.empty()) text += ", ";
            text += name;
        }
        return text;
    }()};
    return list;
}

namespace {

// Golomb-Rice coding of one value: the quotient in unary (runs of at most 64 one-bits), a zero, then
// the low P bits.
template <typename OStream>
void GolombRiceEncode(BitStreamWriter<OStream>& bitwriter, uint8_t P, uint64_t x)
{
    uint64_t q{x >> P};
    // Long quotients go out in pieces: q = 130 is written as runs of 64, 64 and 2. With P = 2, x =
    // 9 has quotient 2 and remainder 1, so its bits are 11, 0, 01.
    while (q > 0) {
        const int nbits{q <= 64 ? static_cast<int>(q) : 64};
        bitwriter.Write(~uint64_t{0}, nbits);
        q -= static_cast<uint64_t>(nbits);
    }
    bitwriter.Write(0, 1);
    bitwriter.Write(x, P);
}

template <typename IStream>
uint64_t GolombRiceDecode(BitStreamReader<IStream>& bitreader, uint8_t P)
{
    uint64_t q{0};
    while (bitreader.Read(1) == 1) ++q;
    const uint64_t r{bitreader.Read(P)};
    // Reverses GolombRiceEncode: with P = 2, the bits 11 0 01 give q = 2 and r = 1, so (2 << 2) +
    // 1 = 9.
    return (q << P) + r;
}

// The upper 64 bits of the 128-bit product: a uniform map of a 64-bit hash onto [0, n).
uint64_t MapIntoRange(uint64_t x, uint64_t n)
{
    // Widening before the multiplication keeps the high bits. For example, x = 2^63 and n = 10
    // give 5. With n = 0 the result is 0.
    return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * n) >> 64);
}

// Collects the scripts a block creates and, through the undo data, those it spends, so a filter
// matches both receipts and spends. A script that occurs several times is one element.
GCSFilter::ElementSet BasicFilterElements(const CBlock& block, const CBlockUndo& block_undo, bool v0_only)
{
    const auto wanted{[v0_only](const CScript& script) {
        // Rejecting empty scripts here is also what makes the script[0] test on outputs valid;
        // that test must stay after the call to wanted.
        if (script.empty()) return false;
        if (!v0_only) return true;
        int version;
        std::vector<unsigned char> program;
        return script.IsWitnessProgram(version, program) && version == 0 && (program.size() == 20 || program.size() == 32);
    }};
    GCSFilter::ElementSet elements;
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& out : tx->vout) {
            const CScript& script{out.scriptPubKey};
            if (!wanted(script) || script[0] == OP_RETURN) continue;
            elements.emplace(script.begin(), script.end());
        }
    }
    for (const CTxUndo& tx_undo : block_undo.vtxundo) {
        for (const Coin& prevout : tx_undo.vprevout) {
            const CScript& script{prevout.out.scriptPubKey};
            if (!wanted(script)) continue;
            elements.emplace(script.begin(), script.end());
        }
    }
    return elements;
}

} // namespace

const std::set<BlockFilterType>& AllBlockFilterTypes()
{
    static const std::set<BlockFilterType> types{[] {
        std::set<BlockFilterType> all;
        for (const auto& entry : g_filter_types) all.insert(entry.first);
        return all;
    }()};
    return types;
}

// The encoding is a single zero byte, the compact size of a count of zero. MatchInternal reads
// that count even from an empty filter, so the byte has to be there.
GCSFilter::GCSFilter(const Params& params) : m_params{params}, m_N{0}, m_F{0}, m_encoded{0} {}

GCSFilter::GCSFilter(const Params& params, std::vector<unsigned char> encoded_filter, bool skip_decode_check)
    : m_params{params}, m_encoded{std::move(encoded_filter)}
{
    SpanReader stream{m_encoded};
    const uint64_t N{ReadCompactSize(stream)};
    m_N = static_cast<uint32_t>(N); // the size check above caps N at 2^25
    m_F = uint64_t{m_N} * m_params.m_M;
    // With the check skipped, only the count has been read; a truncated stream then shows up when
    // a match decodes it.
    if (skip_decode_check) return;

    // Decoding every value checks that the stream holds N codes; the values themselves may be anything.
    BitStreamReader bitreader{stream};
    for (uint64_t i = 0; i < m_N; ++i) GolombRiceDecode(bitreader, m_params.m_P);
    // Bits are taken from the stream in whole bytes, so padding within the last byte passes and
    // only further bytes are refused.
    if (!stream.empty()) throw std::ios_base::failure("encoded_filter contains excess data");
}

GCSFilter::GCSFilter(const Params& params, const ElementSet& elements) : m_params{params}
{
    const size_t N{elements.size()};
    if (N > std::numeric_limits<uint32_t>::max()) throw std::invalid_argument("N must be <2^32");
    m_N = static_cast<uint32_t>(N);
    // m_F must be set before BuildHashedSet runs below, because HashToRange maps into [0, m_F).
    m_F = uint64_t{m_N} * m_params.m_M;

    VectorWriter stream{m_encoded, 0};
    WriteCompactSize(stream, m_N);
    // An empty set ends with just its count, the same encoding the params-only constructor
    // produces.
    if (elements.empty()) return;

    BitStreamWriter bitwriter{stream};
    uint64_t last{0};
    for (const uint64_t value : BuildHashedSet(elements)) {
        // Differences are stored rather than values: 3, 9, 9 becomes 3, 6, 0. The ascending order
        // keeps the subtraction from wrapping.
        GolombRiceEncode(bitwriter, m_params.m_P, value - last);
        last = value;
    }
    // Writes out the last, partly filled byte, as the codes need not end on a byte boundary.
    bitwriter.Flush();
}

uint64_t GCSFilter::HashToRange(const Element& element) const
{
    const uint64_t hash{CSipHasher(m_params.m_siphash_k0, m_params.m_siphash_k1).WriteBytes(element).Finalize()};
    return MapIntoRange(hash, m_F);
}

// Equal hashes of different elements are kept, so the result has exactly one value per element and
// agrees with the count written in the filter.
std::vector<uint64_t> GCSFilter::BuildHashedSet(const ElementSet& elements) const
{
    std::vector<uint64_t> hashed;
    hashed.reserve(elements.size());
    for (const Element& element : elements) hashed.push_back(HashToRange(element));
    std::sort(hashed.begin(), hashed.end());
    return hashed;
}

// Walks two ascending sequences in one pass, so element_hashes must be sorted. With filter values
// 3, 9, 20 and queries 5, 20, query 5 is dropped at 9 and 20 matches. A true result can be a hash
// collision, since different elements may map to one value.
bool GCSFilter::MatchInternal(const uint64_t* element_hashes, size_t size) const
{
    SpanReader stream{m_encoded};
    const uint64_t N{ReadCompactSize(stream)};
    Assert(N == m_N);

    BitStreamReader bitreader{stream};
    uint64_t value{0};
    size_t index{0};
    for (uint32_t i = 0; i < m_N; ++i) {
        value += GolombRiceDecode(bitreader, m_params.m_P);
        while (true) {
            // Once the queries run out, the remaining codes need no decoding. This also ends a
            // call with no queries.
            if (index == size) return false;
            if (element_hashes[index] == value) return true;
            // The query lies beyond this filter value, so it is kept and compared with the next
            // one.
            if (element_hashes[index] > value) break;
            ++index;
        }
    }
    return false;
}

bool GCSFilter::Match(const Element& element) const
{
    const uint64_t query{HashToRange(element)};
    return MatchInternal(&query, 1);
}

bool GCSFilter::MatchAny(const ElementSet& elements) const
{
    const std::vector<uint64_t> queries{BuildHashedSet(elements)};
    return MatchInternal(queries.data(), queries.size());
}

BlockFilter::BlockFilter(BlockFilterType filter_type, const uint256& block_hash, std::vector<unsigned char> filter, bool skip_decode_check)
    : m_filter_type{filter_type}, m_block_hash{block_hash}
{
    GCSFilter::Params params;
    // BuildParams reads m_filter_type and m_block_hash, so both are set in the initializer list
    // beforehand.
    if (!BuildParams(params)) throw std::invalid_argument("unknown filter_type");
    m_filter = GCSFilter(params, std::move(filter), skip_decode_check);
}

BlockFilter::BlockFilter(BlockFilterType filter_type, const CBlock& block, const CBlockUndo& block_undo)
    : m_filter_type{filter_type}, m_block_hash{GetBlockIdentity(block)}
{
    GCSFilter::Params params;
    if (!BuildParams(params)) throw std::invalid_argument("unknown filter_type");
    // A type newly accepted by BuildParams stops here until its own choice of elements is written,
    // instead of silently getting the basic ones.
    Assert(m_filter_type == BlockFilterType::BASIC || m_filter_type == BlockFilterType::V0);
    m_filter = GCSFilter(params, BasicFilterElements(block, block_undo, m_filter_type == BlockFilterType::V0));
}

bool BlockFilter::BuildParams(GCSFilter::Params& params) const
{
    switch (m_filter_type) {
    case BlockFilterType::BASIC:
    case BlockFilterType::V0:
        // The keys are the hash's first 16 bytes as stored, read as two little-endian words.
        params.m_siphash_k0 = ReadLE64(m_block_hash.begin());
        params.m_siphash_k1 = ReadLE64(m_block_hash.begin() + 8);
        params.m_P = BASIC_FILTER_P;
        params.m_M = BASIC_FILTER_M;
        return true;
    case BlockFilterType::INVALID:
        return false;
    }
    // Reached when the stored value matches none of the enumerators above; both constructors turn
    // false into an exception.
    return false;
}

uint256 BlockFilter::GetHash() const
{
    return Hash(GetEncodedFilter());
}

// Hashes the filter's hash first and the previous header second; swapping them gives different
// headers. Chained from block to block, a header commits to its own filter and those before it.
uint256 BlockFilter::ComputeHeader(const uint256& prev_header) const
{
    return Hash(GetHash(), prev_header);
}
