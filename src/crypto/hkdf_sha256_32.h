#ifndef TARNWICK_CRYPTO_HKDF_SHA256_32_H
#define TARNWICK_CRYPTO_HKDF_SHA256_32_H

#include <cstddef>
#include <cstdint>
#include <string>

/** HKDF with HMAC-SHA256 (RFC 5869), producing exactly one 32-byte output block per info text. */
class CHKDF_HMAC_SHA256_L32
{
private:
    unsigned char m_prk[32];
    static constexpr size_t OUTPUT_SIZE = 32;

public:
    /** Extract: the pseudorandom key is HMAC-SHA256 keyed with the salt over the key material. */
    CHKDF_HMAC_SHA256_L32(const unsigned char* ikm, size_t ikmlen, const std::string& salt);
    ~CHKDF_HMAC_SHA256_L32();
    CHKDF_HMAC_SHA256_L32(const CHKDF_HMAC_SHA256_L32&) = default;
    CHKDF_HMAC_SHA256_L32& operator=(const CHKDF_HMAC_SHA256_L32&) = default;

    /** Expand: the first output block for this info text (at most 128 bytes). */
    void Expand32(const std::string& info, unsigned char hash[OUTPUT_SIZE]) const;
};

#endif // TARNWICK_CRYPTO_HKDF_SHA256_32_H
