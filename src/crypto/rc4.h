#ifndef TARNWICK_CRYPTO_RC4_H
#define TARNWICK_CRYPTO_RC4_H

#include <cstddef>
#include <cstdint>
#include <span>

/**
 * The RC4 stream cipher. Not for secrecy: relay policy uses its key stream only to recognise data
 * that others obfuscated with it.
 */
class RC4
{
    uint8_t m_state[256];
    uint8_t m_i{0};
    uint8_t m_j{0};

public:
    /** Key schedule over a key of 1 to 256 bytes; an empty key is a programming error and aborts. */
    explicit RC4(std::span<const uint8_t> key);

    /** Writes the next out.size() bytes of the key stream. */
    void Keystream(std::span<uint8_t> out);
};

#endif // TARNWICK_CRYPTO_RC4_H
