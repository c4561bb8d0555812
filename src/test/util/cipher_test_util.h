#ifndef TARNWICK_TEST_UTIL_CIPHER_TEST_UTIL_H
#define TARNWICK_TEST_UTIL_CIPHER_TEST_UTIL_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cipher_test {

/** Bytes of a hexadecimal text (whitespace ignored); throws on a malformed text so that a typo in
 *  a vector table fails loudly. */
inline std::vector<std::byte> Hex(std::string_view hex)
{
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::byte> out;
    int hi = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n') continue;
        const int v = val(c);
        if (v < 0) throw std::invalid_argument("bad hex digit");
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(std::byte(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd hex length");
    return out;
}

inline std::vector<unsigned char> HexU(std::string_view hex)
{
    const auto b = Hex(hex);
    return {reinterpret_cast<const unsigned char*>(b.data()), reinterpret_cast<const unsigned char*>(b.data()) + b.size()};
}

template <typename T>
std::string ToHex(const T& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        const auto v = static_cast<uint8_t>(b);
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

inline std::vector<std::byte> Bytes(std::string_view text)
{
    std::vector<std::byte> out(text.size());
    for (size_t i = 0; i < text.size(); ++i) out[i] = std::byte(static_cast<unsigned char>(text[i]));
    return out;
}

/** A small deterministic generator for test inputs (splitmix64), independent of the code under test. */
class TestRng
{
    uint64_t m_state;

public:
    explicit TestRng(uint64_t seed) : m_state(seed) {}
    uint64_t Next()
    {
        uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
    std::vector<std::byte> RandBytes(size_t n)
    {
        std::vector<std::byte> v(n);
        for (auto& b : v) b = std::byte(Next() & 0xff);
        return v;
    }
};

} // namespace cipher_test

#endif // TARNWICK_TEST_UTIL_CIPHER_TEST_UTIL_H
