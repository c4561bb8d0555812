/*
 * Computes HMAC-SHA512 by priming an inner and an outer hash with one padded 128-byte key block,
 * feeding the message to the inner hash and its digest to the outer.
 */
#include <crypto/hmac_sha512.h>

#include <crypto/cleanse.h>

#include <cstring>

CHMAC_SHA512::CHMAC_SHA512(const unsigned char* key, size_t keylen)
{
    unsigned char rkey[128];
    if (keylen <= 128) {
        // The guard keeps a null key pointer with zero length out of memcpy; the memset below then
        // yields an all-zero block.
        if (keylen) std::memcpy(rkey, key, keylen);
        std::memset(rkey + keylen, 0, 128 - keylen);
    } else {
        CSHA512().Write(key, keylen).Finalize(rkey);
        std::memset(rkey + 64, 0, 64);
    }

    for (unsigned char& b : rkey) b ^= 0x5c;
    outer.Write(rkey, 128);

    // 0x5c ^ 0x6a == 0x36: the inner pad.
    for (unsigned char& b : rkey) b ^= 0x5c ^ 0x36;
    inner.Write(rkey, 128);
    CleanseMemory(rkey, sizeof(rkey));
}

void CHMAC_SHA512::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    unsigned char temp[64];
    inner.Finalize(temp);
    outer.Write(temp, 64).Finalize(hash);
    CleanseMemory(temp, sizeof(temp));
}

CHMAC_SHA512::~CHMAC_SHA512()
{
    CleanseMemory(&outer, sizeof(outer));
    CleanseMemory(&inner, sizeof(inner));
}
