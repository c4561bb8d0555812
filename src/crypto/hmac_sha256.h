#ifndef TARNWICK_CRYPTO_HMAC_SHA256_H
#define TARNWICK_CRYPTO_HMAC_SHA256_H

#include <crypto/sha256.h>

#include <cstddef>
#include <cstdint>

/** HMAC-SHA256 (RFC 2104). Keyed at construction, fed, finalised once. */
class CHMAC_SHA256
{
private:
    CSHA256 outer;
    CSHA256 inner;

public:
    static constexpr size_t OUTPUT_SIZE = 32;

    CHMAC_SHA256(const unsigned char* key, size_t keylen);
    /** The hasher midstates are derived from the key: wipe them. */
    ~CHMAC_SHA256();
    CHMAC_SHA256(const CHMAC_SHA256&) = default;
    CHMAC_SHA256& operator=(const CHMAC_SHA256&) = default;
    CHMAC_SHA256& Write(const unsigned char* data, size_t len)
    {
        inner.Write(data, len);
        return *this;
    }
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
};

#endif // TARNWICK_CRYPTO_HMAC_SHA256_H
