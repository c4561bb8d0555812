#ifndef TARNWICK_CRYPTO_RIPEMD160_H
#define TARNWICK_CRYPTO_RIPEMD160_H

#include <cstddef>
#include <cstdint>

/** Streaming RIPEMD-160 hasher. */
class CRIPEMD160
{
private:
    uint32_t s[5];
    unsigned char buf[64];
    uint64_t bytes{0};

public:
    static constexpr size_t OUTPUT_SIZE = 20;

    CRIPEMD160();
    CRIPEMD160& Write(const unsigned char* data, size_t len);
    /** Writes the digest; the hasher must be Reset before it absorbs again. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CRIPEMD160& Reset();
};

#endif // TARNWICK_CRYPTO_RIPEMD160_H
