#ifndef TARNWICK_CRYPTO_POLY1305_H
#define TARNWICK_CRYPTO_POLY1305_H

#include <cstddef>
#include <cstdint>
#include <span>

/** The Poly1305 one-time authenticator (RFC 8439 section 2.5): a 32-byte one-time key, a 16-byte
 *  tag. One object yields one tag. */
class Poly1305
{
    // 44-, 44- and 42-bit limbs in 64-bit words.
    struct State {
        uint64_t r[3];
        uint64_t rr[3]; // r^2
        uint64_t h[3];
        uint64_t pad[2];
        size_t leftover;
        unsigned char buffer[16];
        unsigned char final;
    } m_ctx;

public:
    static constexpr unsigned TAGLEN{16};
    static constexpr unsigned KEYLEN{32};

    /** Sets up the authenticator from its one-time key (32 bytes). */
    explicit Poly1305(std::span<const std::byte> key) noexcept;
    ~Poly1305();

    /** Absorbs message bytes. */
    Poly1305& Write(std::span<const std::byte> msg) noexcept;

    /** Writes the 16-byte tag and wipes the key parts of the state. */
    void Finalize(std::span<std::byte> out) noexcept;
};

#endif // TARNWICK_CRYPTO_POLY1305_H
