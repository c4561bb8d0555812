/*
 * Derives 32-byte values from key material in two HMAC-SHA256 passes: construction condenses the
 * material into a key kept in the object, and each expansion then runs under that key with its own
 * info text.
 */
#include <crypto/hkdf_sha256_32.h>

#include <crypto/cleanse.h>
#include <crypto/hmac_sha256.h>

#include <cstdio>
#include <cstdlib>

CHKDF_HMAC_SHA256_L32::CHKDF_HMAC_SHA256_L32(const unsigned char* ikm, size_t ikmlen, const std::string& salt)
{
    CHMAC_SHA256(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()).Write(ikm, ikmlen).Finalize(m_prk);
}

CHKDF_HMAC_SHA256_L32::~CHKDF_HMAC_SHA256_L32()
{
    CleanseMemory(m_prk, sizeof(m_prk));
}

void CHKDF_HMAC_SHA256_L32::Expand32(const std::string& info, unsigned char hash[OUTPUT_SIZE]) const
{
    // Callers pass short fixed labels; anything longer is a programming error.
    if (!(info.size() <= 128)) {
        std::fprintf(stderr, "%s:%d %s: Assertion `%s' failed.\n", __FILE__, __LINE__, __func__, "info.size() <= 128");
        std::abort();
    }
    // Counter of the first output block; with no earlier block to chain in, the input is simply
    // info followed by 0x01.
    static const unsigned char one[1] = {1};
    CHMAC_SHA256(m_prk, 32).Write(reinterpret_cast<const unsigned char*>(info.data()), info.size()).Write(one, 1).Finalize(hash);
}
