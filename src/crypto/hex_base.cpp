/*
 * Turns bytes into lowercase hex text and single hex characters back into values, both through
 * 256-entry tables built at compile time.
 */
#include <crypto/hex_base.h>

#include <array>
#include <cassert>

namespace {

using ByteAsHex = std::array<char, 2>;

constexpr std::array<ByteAsHex, 256> CreateByteToHexMap()
{
    constexpr char digits[] = "0123456789abcdef";
    std::array<ByteAsHex, 256> map{};
    for (size_t i = 0; i < 256; ++i) {
        // High nibble first: 0xA7 gives 'a' (10), then '7'.
        map[i][0] = digits[i >> 4];
        map[i][1] = digits[i & 15];
    }
    return map;
}

constexpr std::array<signed char, 256> CreateHexDigitMap()
{
    std::array<signed char, 256> map{};
    // Zero is a valid digit value, so -1 marks characters that are not hex digits.
    for (auto& v : map) v = -1;
    for (int i = 0; i < 10; ++i) map['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
        map['a' + i] = static_cast<signed char>(10 + i);
        map['A' + i] = static_cast<signed char>(10 + i);
    }
    return map;
}

constexpr auto kByteToHex = CreateByteToHexMap();
constexpr auto kHexDigit = CreateHexDigitMap();

} // namespace

std::string HexStr(std::span<const uint8_t> s)
{
    std::string rv(s.size() * 2, '\0');
    char* it = rv.data();
    for (uint8_t v : s) {
        const ByteAsHex& hex = kByteToHex[v];
        *it++ = hex[0];
        *it++ = hex[1];
    }
    assert(it == rv.data() + rv.size());
    return rv;
}

signed char HexDigitValue(char c)
{
    // Where plain char is signed, characters from 0x80 up would give a negative index without this
    // cast.
    return kHexDigit[static_cast<unsigned char>(c)];
}
