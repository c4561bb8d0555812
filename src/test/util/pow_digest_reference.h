#ifndef TARNWICK_TEST_UTIL_POW_DIGEST_REFERENCE_H
#define TARNWICK_TEST_UTIL_POW_DIGEST_REFERENCE_H

// Literal, slow transcriptions of the fp8gym and poseidon2 work procedures, kept apart from the
// production code so the tests can compare the two. Floats travel as their 32-bit patterns.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace powref {

/** One block: false when a pair holds a NaN code. */
bool Dot32(const uint8_t* a, const uint8_t* b, uint32_t acc, uint32_t& out);
uint32_t NormalizeRz(int64_t s, int32_t x);
uint8_t Encode(uint32_t fp32_bits);
/** A and B, 65,536 codes each, from the 166 header bytes. */
void Expand(std::span<const uint8_t> header, std::vector<uint8_t>& a, std::vector<uint8_t>& b);
/** C[row][col] after all eight blocks (bits); empty when a dot product fails. */
std::optional<uint32_t> Entry(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t row, size_t col);
/** The packed FP8 result of the whole product; empty when a dot product fails. */
std::optional<std::vector<uint8_t>> PackedProduct(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
std::optional<std::array<uint8_t, 32>> Fp8GymDigest(std::span<const uint8_t> header);

uint64_t FieldMul(uint64_t a, uint64_t b);
void Permute(std::array<uint64_t, 12>& x);
std::array<uint8_t, 64> Sponge(std::span<const uint8_t> message);
std::array<uint8_t, 32> Preimage(std::span<const uint8_t> header);
std::array<uint8_t, 32> Poseidon2WorkHash(std::span<const uint8_t> header);

} // namespace powref

#endif // TARNWICK_TEST_UTIL_POW_DIGEST_REFERENCE_H
