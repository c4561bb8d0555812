#ifndef TARNWICK_TEST_UTIL_SECP256K1_VECTORS_H
#define TARNWICK_TEST_UTIL_SECP256K1_VECTORS_H

// Reading the secp256k1 key fixtures: one vector per line, whitespace-separated fields, the first
// naming the kind of vector; "#" starts a comment line.

#include <test/util/fixture_records.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace secp256k1_vectors {

using Bytes = std::vector<unsigned char>;

inline std::vector<std::vector<std::string>> LoadVectors(const std::string& kind)
{
    std::vector<std::vector<std::string>> rows;
    for (auto& record : ReadFixtureRecords("secp256k1_keys.txt")) {
        if (record[0] == kind) rows.push_back(std::move(record));
    }
    EXPECT_FALSE(rows.empty()) << kind;
    return rows;
}

inline Bytes Hex(const std::string& s)
{
    auto b = TryParseHex(s);
    EXPECT_TRUE(b.has_value()) << s;
    return b.value_or(Bytes{});
}

inline uint256 U256(const std::string& s)
{
    const Bytes b = Hex(s);
    EXPECT_EQ(b.size(), 32u);
    return uint256{std::span<const unsigned char>{b}};
}

} // namespace secp256k1_vectors

#endif // TARNWICK_TEST_UTIL_SECP256K1_VECTORS_H
