/*
 * Converts 16-, 32- and 64-bit integers to and from bytes in memory; the big-endian functions are
 * the little-endian ones plus a byte swap, so both orders rest on the host check below.
 */
#ifndef TARNWICK_CRYPTO_COMMON_H
#define TARNWICK_CRYPTO_COMMON_H

#include <bit>
#include <cstdint>
#include <cstring>

// Fixed-order integer loads and stores on unaligned byte pointers. memcpy compiles to a single move.

static_assert(std::endian::native == std::endian::little, "little-endian hosts only");

// Copying avoids the alignment and aliasing rules that dereferencing a cast pointer would break.
// The bytes 34 12 read as 0x1234.
inline uint16_t ReadLE16(const unsigned char* ptr) { uint16_t x; std::memcpy(&x, ptr, 2); return x; }
inline uint32_t ReadLE32(const unsigned char* ptr) { uint32_t x; std::memcpy(&x, ptr, 4); return x; }
inline uint64_t ReadLE64(const unsigned char* ptr) { uint64_t x; std::memcpy(&x, ptr, 8); return x; }
// The caller provides room for the full width of x, here two bytes.
inline void WriteLE16(unsigned char* ptr, uint16_t x) { std::memcpy(ptr, &x, 2); }
inline void WriteLE32(unsigned char* ptr, uint32_t x) { std::memcpy(ptr, &x, 4); }
inline void WriteLE64(unsigned char* ptr, uint64_t x) { std::memcpy(ptr, &x, 8); }

// The bytes 12 34 load as 0x3412, which the swap turns into 0x1234.
inline uint16_t ReadBE16(const unsigned char* ptr) { return __builtin_bswap16(ReadLE16(ptr)); }
inline uint32_t ReadBE32(const unsigned char* ptr) { return __builtin_bswap32(ReadLE32(ptr)); }
inline uint64_t ReadBE64(const unsigned char* ptr) { return __builtin_bswap64(ReadLE64(ptr)); }
// Swapping first puts the most significant byte at ptr[0].
inline void WriteBE16(unsigned char* ptr, uint16_t x) { WriteLE16(ptr, __builtin_bswap16(x)); }
inline void WriteBE32(unsigned char* ptr, uint32_t x) { WriteLE32(ptr, __builtin_bswap32(x)); }
inline void WriteBE64(unsigned char* ptr, uint64_t x) { WriteLE64(ptr, __builtin_bswap64(x)); }

/** Number of bits needed to represent x (0 for 0). */
inline int CountBits(uint64_t x) { return x == 0 ? 0 : 64 - std::countl_zero(x); }

#endif // TARNWICK_CRYPTO_COMMON_H
