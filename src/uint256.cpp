/*
 * Converts fixed-size blobs to and from hex text that shows the last stored byte first, and
 * instantiates these template members for 160 and 256 bits, since their bodies are not in the
 * header.
 */
#include <uint256.h>

#include <cctype>

template <unsigned int BITS>
std::string base_blob<BITS>::GetHex() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(WIDTH * 2, '0');
    for (int i = 0; i < WIDTH; ++i) {
        const uint8_t b = m_data[WIDTH - 1 - i];
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 0xf];
    }
    return out;
}

template <unsigned int BITS>
void base_blob<BITS>::SetHexLenient(std::string_view str)
{
    SetNull();
    size_t pos = 0;
    while (pos < str.size() && std::isspace(static_cast<unsigned char>(str[pos]))) ++pos;
    if (str.size() - pos >= 2 && str[pos] == '0' && (str[pos + 1] == 'x' || str[pos + 1] == 'X')) pos += 2;
    size_t end = pos;
    while (end < str.size() && HexDigitValue(str[end]) >= 0) ++end;
    // Walk the digits from the last one: it is the low nibble of byte 0.
    size_t nibble = 0;
    // From "abc", c and b make byte 0 equal 0xbc, and a becomes the low nibble of byte 1. The
    // nibble limit drops excess leading digits.
    while (end > pos && nibble < static_cast<size_t>(WIDTH) * 2) {
        const auto v = static_cast<uint8_t>(HexDigitValue(str[--end]));
        m_data[nibble / 2] |= (nibble % 2 == 0) ? v : static_cast<uint8_t>(v << 4);
        ++nibble;
    }
}

template class base_blob<160>;
template class base_blob<256>;

const uint256 uint256::ZERO{0};
const uint256 uint256::ONE{1};
