#ifndef TARNWICK_CRYPTO_SHA1_H
#define TARNWICK_CRYPTO_SHA1_H

#include <cstddef>
#include <cstdint>

/** Streaming SHA-1 (FIPS 180-4) hasher. */
class CSHA1
{
private:
    uint32_t s[5];
    unsigned char buf[64];
    uint64_t bytes{0};

public:
    static constexpr size_t OUTPUT_SIZE = 20;

    CSHA1();
    CSHA1& Write(const unsigned char* data, size_t len);
    /** Writes the digest; the hasher must be Reset before it absorbs again. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CSHA1& Reset();
};

#endif // TARNWICK_CRYPTO_SHA1_H
