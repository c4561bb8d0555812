#ifndef TARNWICK_CRYPTO_HMAC_SHA512_H
#define TARNWICK_CRYPTO_HMAC_SHA512_H

#include <crypto/sha512.h>

#include <cstddef>
#include <cstdint>

/** HMAC-SHA512 (RFC 2104). Keyed at construction, fed, finalised once. */
class CHMAC_SHA512
{
private:
    CSHA512 outer;
    CSHA512 inner;

public:
    static constexpr size_t OUTPUT_SIZE = 64;

    CHMAC_SHA512(const unsigned char* key, size_t keylen);
    /** The hasher midstates are derived from the key: wipe them. */
    ~CHMAC_SHA512();
    CHMAC_SHA512(const CHMAC_SHA512&) = default;
    CHMAC_SHA512& operator=(const CHMAC_SHA512&) = default;
    CHMAC_SHA512& Write(const unsigned char* data, size_t len)
    {
        inner.Write(data, len);
        return *this;
    }
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
};

#endif // TARNWICK_CRYPTO_HMAC_SHA512_H
