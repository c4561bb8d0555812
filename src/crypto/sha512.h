#ifndef TARNWICK_CRYPTO_SHA512_H
#define TARNWICK_CRYPTO_SHA512_H

#include <cstddef>
#include <cstdint>

/** Streaming SHA-512 hasher (FIPS 180-4). */
class CSHA512
{
private:
    uint64_t s[8];
    unsigned char buf[128];
    uint64_t bytes{0};

public:
    static constexpr size_t OUTPUT_SIZE = 64;

    CSHA512();
    CSHA512& Write(const unsigned char* data, size_t len);
    /** Writes the digest; the hasher must be Reset before it absorbs again. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CSHA512& Reset();
    /** Bytes absorbed so far. */
    uint64_t Size() const { return bytes; }
};

#endif // TARNWICK_CRYPTO_SHA512_H
