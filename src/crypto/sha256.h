#ifndef TARNWICK_CRYPTO_SHA256_H
#define TARNWICK_CRYPTO_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

/** Streaming SHA-256 hasher (FIPS 180-4). */
class CSHA256
{
private:
    uint32_t s[8];
    unsigned char buf[64];
    uint64_t bytes{0};

    // The serialising hash writer reports its byte count from this one without a counter of its own.
    friend class HashWriter;

public:
    static constexpr size_t OUTPUT_SIZE = 32;

    CSHA256();
    CSHA256& Write(const unsigned char* data, size_t len);
    /** Pads and writes the digest. The hasher is spent afterwards: Reset before reusing it. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CSHA256& Reset();
};

namespace sha256_implementation {
/** Which processor-specific routines the selection may install (a set of bits). */
enum UseImplementation : uint8_t {
    STANDARD = 0,
    ALLOW_SSE4 = 1 << 0,
    ALLOW_AVX2 = 1 << 1,
    ALLOW_SHANI = 1 << 2,
    ALLOW_ALL = ALLOW_SSE4 | ALLOW_AVX2 | ALLOW_SHANI,
};
} // namespace sha256_implementation

/** Installs the fastest allowed SHA-256 routines the processor supports, proves them against
 *  stored results and returns a description of the choice. Call once, before other threads hash. */
std::string SHA256AutoDetect(sha256_implementation::UseImplementation use_implementation = sha256_implementation::ALLOW_ALL);

/** Double SHA-256 of `blocks` consecutive 64-byte inputs into 32-byte outputs; out may equal in. */
void SHA256D64Batch(unsigned char* out, const unsigned char* in, size_t blocks);

/** Same as SHA256D64Batch. */
inline void SHA256D64(unsigned char* out, const unsigned char* in, size_t blocks) { SHA256D64Batch(out, in, blocks); }

#endif // TARNWICK_CRYPTO_SHA256_H
