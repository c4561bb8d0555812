#ifndef TARNWICK_TEST_UTIL_MLDSA_VECTORS_H
#define TARNWICK_TEST_UTIL_MLDSA_VECTORS_H

// Reader for src/test/data/mldsa_vectors.txt: one case per line, space-separated fields, the first
// field naming the kind of case; byte strings are hex, "-" is the empty string.

#include <crypto/hex_base.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace mldsa_test {

inline std::vector<uint8_t> Hex(const std::string& s)
{
    std::vector<uint8_t> out;
    if (s == "-") return out;
    if (s.size() % 2 != 0) throw std::runtime_error("odd hex length: " + s);
    for (size_t i = 0; i < s.size(); i += 2) {
        const signed char hi = HexDigitValue(s[i]), lo = HexDigitValue(s[i + 1]);
        if (hi < 0 || lo < 0) throw std::runtime_error("bad hex: " + s);
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

/** All lines of the vector file whose first field is kind, split into fields. */
inline std::vector<std::vector<std::string>> Vectors(const std::string& kind)
{
    std::ifstream file(std::string{TW_TEST_DATA_DIR} + "/mldsa_vectors.txt");
    if (!file) throw std::runtime_error("cannot open mldsa_vectors.txt");
    std::vector<std::vector<std::string>> result;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        for (std::string f; fields >> f;) row.push_back(f);
        if (!row.empty() && row[0] == kind) result.push_back(row);
    }
    return result;
}

} // namespace mldsa_test

#endif // TARNWICK_TEST_UTIL_MLDSA_VECTORS_H
