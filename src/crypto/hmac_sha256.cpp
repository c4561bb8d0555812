/*
 * Computes HMAC-SHA256 with two running hashes, both primed with the padded key at construction;
 * message bytes enter the inner one, whose digest the outer one absorbs at the end.
 */
#include <crypto/hmac_sha256.h>

#include <crypto/cleanse.h>

#include <cstring>

CHMAC_SHA256::CHMAC_SHA256(const unsigned char* key, size_t keylen)
{
    unsigned char rkey[64];
    if (keylen <= 64) {
        if (keylen) std::memcpy(rkey, key, keylen);
        std::memset(rkey + keylen, 0, 64 - keylen);
    } else {
        // A 65-byte key, for instance, becomes its 32-byte digest, and zeros fill the rest of the
        // block.
        CSHA256().Write(key, keylen).Finalize(rkey);
        std::memset(rkey + 32, 0, 32);
    }

    for (unsigned char& b : rkey) b ^= 0x5c;
    outer.Write(rkey, 64);

    // 0x5c ^ 0x6a == 0x36: the inner pad.
    for (unsigned char& b : rkey) b ^= 0x5c ^ 0x36;
    inner.Write(rkey, 64);
    CleanseMemory(rkey, sizeof(rkey));
}

void CHMAC_SHA256::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    unsigned char temp[32];
    inner.Finalize(temp);
    outer.Write(temp, 32).Finalize(hash);
    CleanseMemory(temp, sizeof(temp));
}

CHMAC_SHA256::~CHMAC_SHA256()
{
    CleanseMemory(&outer, sizeof(outer));
    CleanseMemory(&inner, sizeof(inner));
}
