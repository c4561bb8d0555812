#ifndef TARNWICK_UINT256_H
#define TARNWICK_UINT256_H

#include <crypto/hex_base.h>
#include <span.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Hex literals are checked while compiling. clang before 15 crashes generating a function that holds
// two temporaries made by a consteval constructor; there the literals are constexpr instead (still
// checked while compiling where the value is a constant, otherwise when the line runs).
#if defined(__clang__) && __clang_major__ < 15
#define TW_HEX_LITERAL constexpr
#else
#define TW_HEX_LITERAL consteval
#endif

/**
 * Opaque fixed-size byte string (hashes, identifiers). The bytes are kept in the order written; the
 * text form shows them last byte first, which is how hashes are displayed.
 */
template <unsigned int BITS>
class base_blob
{
protected:
    static_assert(BITS % 8 == 0, "base_blob holds whole bytes");
    static constexpr int WIDTH = BITS / 8;
    std::array<uint8_t, WIDTH> m_data;

public:
    /** All zero. */
    constexpr base_blob() : m_data() {}

    /** First byte v, the rest zero (so that uint256{1} reads as the number one). */
    constexpr explicit base_blob(uint8_t v) : m_data{v} {}

    /** Copies exactly WIDTH bytes; any other length is a programming error. */
    explicit base_blob(std::span<const unsigned char> vch)
    {
        Assert(vch.size() == WIDTH);
        std::copy(vch.begin(), vch.end(), m_data.begin());
    }

    /** Compile-time literal in display order (2 * WIDTH hex digits, last byte first). */
    TW_HEX_LITERAL explicit base_blob(std::string_view hex_str);

    constexpr bool IsNull() const
    {
        return std::all_of(m_data.begin(), m_data.end(), [](uint8_t b) { return b == 0; });
    }

    constexpr void SetNull() { std::fill(m_data.begin(), m_data.end(), 0); }

    /** Byte-wise comparison from the first stored byte: negative, zero or positive. */
    constexpr int Compare(const base_blob& other) const
    {
        for (int i = 0; i < WIDTH; ++i) {
            if (m_data[i] != other.m_data[i]) return m_data[i] < other.m_data[i] ? -1 : 1;
        }
        return 0;
    }

    friend constexpr bool operator==(const base_blob& a, const base_blob& b) { return a.Compare(b) == 0; }
    friend constexpr std::strong_ordering operator<=>(const base_blob& a, const base_blob& b)
    {
        return a.Compare(b) <=> 0;
    }

    /** Lower-case hex of the bytes in reverse storage order. */
    std::string GetHex() const;
    std::string ToString() const { return GetHex(); }
    std::string HexText() const { return GetHex(); }

    /**
     * Sets the value from display-order hex text, forgivingly: leading white space and an optional
     * "0x" are skipped, the run of hex digits up to the first other character is taken right-aligned,
     * missing high bytes become zero and excess leading digits are ignored.
     */
    void SetHexLenient(std::string_view str);

    constexpr const unsigned char* data() const { return m_data.data(); }
    constexpr unsigned char* data() { return m_data.data(); }
    constexpr unsigned char* begin() { return m_data.data(); }
    constexpr unsigned char* end() { return m_data.data() + WIDTH; }
    constexpr const unsigned char* begin() const { return m_data.data(); }
    constexpr const unsigned char* end() const { return m_data.data() + WIDTH; }
    static constexpr unsigned int size() { return WIDTH; }

    /** The pos-th little-endian 64-bit word of the stored bytes. */
    constexpr uint64_t GetUint64(int pos) const
    {
        uint64_t x = 0;
        for (int i = 7; i >= 0; --i) x = (x << 8) | m_data[pos * 8 + i];
        return x;
    }

    // The stored bytes go out exactly as they are; only the display form is reversed.
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(std::span{m_data}));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s.read(std::as_writable_bytes(std::span{m_data}));
    }
};

namespace detail {
/** Parses exactly 2 * WIDTH display-order hex digits; nothing for any other input. */
template <class uintN>
std::optional<uintN> FromHex(std::string_view str)
{
    if (str.size() != uintN::size() * 2) return std::nullopt;
    uintN rv;
    unsigned char* p = rv.data();
    for (size_t i = 0; i < uintN::size(); ++i) {
        // Byte i is shown at position (size - 1 - i) of the text.
        const size_t at = (uintN::size() - 1 - i) * 2;
        const signed char hi = HexDigitValue(str[at]);
        const signed char lo = HexDigitValue(str[at + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        p[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    return rv;
}

TW_HEX_LITERAL int ConstevalHexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
}
} // namespace detail

template <unsigned int BITS>
TW_HEX_LITERAL base_blob<BITS>::base_blob(std::string_view hex_str) : m_data()
{
    if (hex_str.size() != m_data.size() * 2) throw std::invalid_argument("hex literal has the wrong length");
    for (size_t i = 0; i < m_data.size(); ++i) {
        const size_t at = (m_data.size() - 1 - i) * 2;
        m_data[i] = static_cast<uint8_t>(detail::ConstevalHexDigit(hex_str[at]) * 16 +
                                         detail::ConstevalHexDigit(hex_str[at + 1]));
    }
}

/** 160-bit opaque blob (key and script hashes). */
class uint160 : public base_blob<160>
{
public:
    static std::optional<uint160> FromHex(std::string_view str) { return detail::FromHex<uint160>(str); }
    constexpr uint160() = default;
    constexpr explicit uint160(uint8_t v) : base_blob<160>(v) {}
    explicit uint160(std::span<const unsigned char> vch) : base_blob<160>(vch) {}
    TW_HEX_LITERAL explicit uint160(std::string_view hex_str) : base_blob<160>(hex_str) {}
};

/** 256-bit opaque blob (hashes, transaction and block identities). */
class uint256 : public base_blob<256>
{
public:
    static std::optional<uint256> FromHex(std::string_view str) { return detail::FromHex<uint256>(str); }
    constexpr uint256() = default;
    constexpr explicit uint256(uint8_t v) : base_blob<256>(v) {}
    explicit uint256(std::span<const unsigned char> vch) : base_blob<256>(vch) {}
    TW_HEX_LITERAL explicit uint256(std::string_view hex_str) : base_blob<256>(hex_str) {}
    static const uint256 ZERO;
    static const uint256 ONE;
};

#endif // TARNWICK_UINT256_H
