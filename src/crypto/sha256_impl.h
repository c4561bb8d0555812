#ifndef TARNWICK_CRYPTO_SHA256_IMPL_H
#define TARNWICK_CRYPTO_SHA256_IMPL_H

// Compression routines behind CSHA256 and SHA256D64Batch, and the table that selects among them.
// No intrinsics here: each processor-specific family lives in a source file built with its own flags.

#include <crypto/common.h>
#include <crypto/sha256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace sha256_standard {
void Transform(uint32_t* s, const unsigned char* chunk, size_t blocks);
void DoubleHash64(unsigned char* out, const unsigned char* in);
} // namespace sha256_standard

namespace sha256_detail {

using TransformType = void (*)(uint32_t* s, const unsigned char* chunk, size_t blocks);
using DoubleHash64Type = void (*)(unsigned char* out, const unsigned char* in);

inline constexpr uint32_t IV[8] = {
    0x6a09e667ul, 0xbb67ae85ul, 0x3c6ef372ul, 0xa54ff53aul, 0x510e527ful, 0x9b05688cul, 0x1f83d9abul, 0x5be0cd19ul};

inline constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/** The second block of a 64-byte message: 0x80, zeros, and the bit length 512 big-endian. */
inline constexpr unsigned char PAD64[64] = {
    0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00};

constexpr uint32_t RotR(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr uint32_t SmallSigma0(uint32_t x) { return RotR(x, 7) ^ RotR(x, 18) ^ (x >> 3); }
constexpr uint32_t SmallSigma1(uint32_t x) { return RotR(x, 17) ^ RotR(x, 19) ^ (x >> 10); }

/** Round constant plus schedule word for each round of a block whose first 16 words are given. */
constexpr std::array<uint32_t, 64> ScheduleSums(const std::array<uint32_t, 16>& first)
{
    std::array<uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i) w[i] = first[i];
    for (int i = 16; i < 64; ++i) w[i] = SmallSigma1(w[i - 2]) + w[i - 7] + SmallSigma0(w[i - 15]) + w[i - 16];
    for (int i = 0; i < 64; ++i) w[i] += K[i];
    return w;
}

/** The schedule of PAD64 never depends on the message, so its sums are fixed. */
inline constexpr std::array<uint32_t, 64> PAD64_SUMS = ScheduleSums({0x80000000u, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 512});

/** Words 8..15 of the block hashed in the second pass of a double hash (a 32-byte message). */
inline constexpr uint32_t SECOND_TAIL[8] = {0x80000000u, 0, 0, 0, 0, 0, 0, 256};

/** Double hash of one 64-byte message built from any single-block transform. */
template <TransformType T>
void DoubleHash64FromTransform(unsigned char* out, const unsigned char* in)
{
    uint32_t s[8];
    std::memcpy(s, IV, sizeof(s));
    T(s, in, 1);
    T(s, PAD64, 1);
    unsigned char block[64] = {0};
    for (int i = 0; i < 8; ++i) WriteBE32(block + 4 * i, s[i]);
    block[32] = 0x80;
    WriteBE64(block + 56, 256);
    std::memcpy(s, IV, sizeof(s));
    T(s, block, 1);
    for (int i = 0; i < 8; ++i) WriteBE32(out + 4 * i, s[i]);
}

/** The dispatch table. Constant-initialised with the portable routines, so hashing during static
 *  initialisation is correct; replaced only by SHA256AutoDetect. */
extern TransformType g_sha256_transform;
extern DoubleHash64Type g_sha256d64;
extern DoubleHash64Type g_sha256d64_2way;
extern DoubleHash64Type g_sha256d64_4way;
extern DoubleHash64Type g_sha256d64_8way;

/** What the processor and operating system offer for the selection. */
struct X86Features {
    bool sse41{false};
    bool avx_usable{false};
    bool avx2{false};
    bool shani{false};
};
X86Features DetectX86Features();

/** The routines a selection installs, and its description. */
struct Routines {
    TransformType transform{sha256_standard::Transform};
    DoubleHash64Type d64{sha256_standard::DoubleHash64};
    DoubleHash64Type d64_2way{nullptr};
    DoubleHash64Type d64_4way{nullptr};
    DoubleHash64Type d64_8way{nullptr};
    std::string description{"standard"};
};

/** The choice SHA256AutoDetect makes for the given processor features and permissions. */
Routines ChooseRoutines(const X86Features& features, sha256_implementation::UseImplementation use);

} // namespace sha256_detail

#if defined(__x86_64__) || defined(__amd64__)
#define TW_SHA256_X86 1
namespace sha256_sse4 {
void Transform(uint32_t* s, const unsigned char* chunk, size_t blocks);
} // namespace sha256_sse4
namespace sha256_sse41 {
void DoubleHash64x4(unsigned char* out, const unsigned char* in);
} // namespace sha256_sse41
namespace sha256_avx2 {
void DoubleHash64x8(unsigned char* out, const unsigned char* in);
} // namespace sha256_avx2
namespace sha256_x86_shani {
void Transform(uint32_t* s, const unsigned char* chunk, size_t blocks);
void DoubleHash64x2(unsigned char* out, const unsigned char* in);
} // namespace sha256_x86_shani
#endif

#endif // TARNWICK_CRYPTO_SHA256_IMPL_H
