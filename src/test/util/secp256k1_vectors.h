#ifndef TARNWICK_TEST_UTIL_SECP256K1_VECTORS_H
#define TARNWICK_TEST_UTIL_SECP256K1_VECTORS_H

// Reading the secp256k1 key fixtures: one vector per line, whitespace-separated fields, the first
// naming the kind of vector; "#" starts a comment line.

#include <uint256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace secp256k1_vectors {

using Bytes = std::vector<unsigned char>;

inline std::vector<std::vector<std::string>> LoadVectors(const std::string& kind)
{
    std::ifstream file(std::string(TW_TEST_DATA_DIR) + "/secp256k1_keys.txt");
    EXPECT_TRUE(file.good());
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::vector<std::string> row;
        std::string field;
        while (fields >> field) row.push_back(field);
        if (!row.empty() && row[0] == kind) rows.push_back(row);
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
