#ifndef TARNWICK_UTIL_ASMAP_H
#define TARNWICK_UTIL_ASMAP_H

#include <util/fs.h>

#include <cstdint>
#include <span>
#include <vector>

/** Decoding failure of DecodeAsmapBits. */
inline constexpr uint32_t ASMAP_INVALID{0xFFFFFFFF};

/**
 * Decodes one variable-length number at pos and advances pos. minimum is the value of the shortest
 * encoding; size_classes are the mantissa widths, in order. ASMAP_INVALID when the map ends early.
 */
uint32_t DecodeAsmapBits(std::vector<bool>::const_iterator& pos, const std::vector<bool>::const_iterator& end,
                         uint32_t minimum, const std::vector<uint8_t>& size_classes);

/** Runs the map over the input bits and returns the AS number; the map must have passed CheckAsmapProgram. */
uint32_t Interpret(const std::vector<bool>& asmap, const std::vector<bool>& ip);

/** The map's bits packed into bytes, least significant bit first (the file form). */
std::vector<uint8_t> PackAsmap(const std::vector<bool>& asmap);

/** Interpret over a packed map of asmap_bits bits and ip_bits input bits packed most significant
 *  bit first; for lookups, which must not allocate. */
uint32_t InterpretPacked(std::span<const uint8_t> asmap_bytes, size_t asmap_bits, std::span<const uint8_t> ip, int ip_bits);

/** Whether the map is a well-formed program for inputs of input_bit_count bits. */
bool CheckAsmapProgram(const std::vector<bool>& asmap, int input_bit_count);

/** Reads and checks an asmap file; empty on any failure. */
std::vector<bool> DecodeAsmap(const fs::path& path);

#endif // TARNWICK_UTIL_ASMAP_H
