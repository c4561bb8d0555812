// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Encoded filters read back from files and built from arbitrary element sets.

#include <test/fuzz/fuzz.h>

#include <blockfilter.h>
#include <streams.h>

#include <algorithm>
#include <cstdint>
#include <ios>
#include <vector>

TW_FUZZ_TARGET(block_filter)
{
    FuzzInput in{buffer};
    const uint64_t k0{in.Integral<uint64_t>()};
    const uint64_t k1{in.Integral<uint64_t>()};
    const uint8_t P{static_cast<uint8_t>(in.Integral<uint8_t>() % 33)};
    // M below 2^(P+2) keeps the unary quotients of a built filter short; any P and M decode safely.
    const uint64_t m_bound{std::min<uint64_t>(uint64_t{1} << (P + 2), 0xffffffff)};
    const GCSFilter::Params params{k0, k1, P, static_cast<uint32_t>(1 + in.Integral<uint32_t>() % m_bound)};
    const bool skip_check{in.Bool()};
    const GCSFilter::Element query{in.ByteVector(64)};
    std::vector<unsigned char> encoded{in.ByteVector(4096)};

    // A filter that decodes may be matched; one read unchecked may run out of bytes while matching.
    try {
        const GCSFilter filter{params, encoded, skip_check};
        try {
            (void)filter.Match(query);
            (void)filter.MatchAny(GCSFilter::ElementSet{query, encoded});
        } catch (const std::ios_base::failure&) {
            FUZZ_ASSERT(skip_check);
        }
    } catch (const std::ios_base::failure&) {
    }

    // Whatever set is given, the filter built from it decodes and holds every element.
    GCSFilter::ElementSet elements;
    while (!in.Empty() && elements.size() < 64) elements.insert(in.ByteVector(40));
    const GCSFilter built{params, elements};
    const GCSFilter decoded{params, built.GetEncoded(), /*skip_decode_check=*/false};
    FUZZ_ASSERT(decoded.GetN() == elements.size());
    for (const auto& e : elements) FUZZ_ASSERT(decoded.Match(e));
}
