// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The block filter index's records read back from disk: a height entry's value (block hash and
// filter entry), a hash entry's value, the next-filter position, and a filter file record rebuilt
// into a filter. A value that parses must serialize back to the bytes it used.

#include <test/fuzz/fuzz.h>

#include <blockfilter.h>
#include <flatfile.h>
#include <index/blockfilterindex.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <algorithm>
#include <ios>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {
template <typename T>
void BlockFilterIndexFuzzRoundTrip(std::span<const uint8_t> value)
{
    DataStream s{value};
    T parsed;
    try {
        s >> parsed;
    } catch (const std::ios_base::failure&) {
        return;
    }
    DataStream out;
    out << parsed;
    const size_t used{value.size() - s.size()};
    FUZZ_ASSERT(out.size() == used);
    FUZZ_ASSERT(std::equal(out.begin(), out.end(), reinterpret_cast<const std::byte*>(value.data())));
}
} // namespace

TW_FUZZ_TARGET(block_filter_index_records)
{
    if (buffer.empty()) return;
    const std::span<const uint8_t> value{buffer.subspan(1)};
    switch (buffer[0] % 4) {
    case 0:
        BlockFilterIndexFuzzRoundTrip<std::pair<uint256, BlockFilterIndex::DBVal>>(value);
        break;
    case 1:
        BlockFilterIndexFuzzRoundTrip<BlockFilterIndex::DBVal>(value);
        break;
    case 2:
        BlockFilterIndexFuzzRoundTrip<FlatFilePos>(value);
        break;
    default: {
        // A filter file record: block hash, then the encoded filter with its length.
        SpanReader s{value};
        uint256 block_hash;
        std::vector<unsigned char> encoded;
        try {
            s >> block_hash >> encoded;
            const BlockFilter filter{BlockFilterType::BASIC, block_hash, encoded, /*skip_decode_check=*/false};
            FUZZ_ASSERT(filter.GetEncodedFilter() == encoded);
            (void)filter.GetFilter().Match(encoded);
        } catch (const std::ios_base::failure&) {
        }
        break;
    }
    }
}
