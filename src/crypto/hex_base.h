#ifndef TARNWICK_CRYPTO_HEX_BASE_H
#define TARNWICK_CRYPTO_HEX_BASE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

/** Lowercase hexadecimal text of the bytes, high nibble first, in input order. */
std::string HexStr(std::span<const uint8_t> s);
inline std::string HexStr(std::span<const char> s) { return HexStr(std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
inline std::string HexStr(std::span<const std::byte> s) { return HexStr(std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

/** Value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other character. */
signed char HexDigitValue(char c);

#endif // TARNWICK_CRYPTO_HEX_BASE_H
