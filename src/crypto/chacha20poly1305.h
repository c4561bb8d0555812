#ifndef TARNWICK_CRYPTO_CHACHA20POLY1305_H
#define TARNWICK_CRYPTO_CHACHA20POLY1305_H

#include <crypto/chacha20.h>
#include <crypto/poly1305.h>

#include <cstddef>
#include <cstdint>
#include <span>

/** AEAD_CHACHA20_POLY1305 (RFC 8439 section 2.8) with a key held across calls and a nonce per call.
 *  The plaintext may be given in two pieces; the ciphertext is their concatenation encrypted,
 *  followed by the 16-byte tag. */
class AEADChaCha20Poly1305
{
    ChaCha20 m_chacha20;

public:
    static constexpr unsigned KEYLEN = 32;
    static constexpr unsigned EXPANSION = Poly1305::TAGLEN;

    using Nonce96 = ChaCha20::Nonce96;

    explicit AEADChaCha20Poly1305(std::span<const std::byte> key) noexcept;

    void SetKey(std::span<const std::byte> key) noexcept;

    /** cipher = encrypt(plain1 || plain2) || tag; cipher.size() must be the two sizes plus EXPANSION. */
    void Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                 std::span<const std::byte> aad, Nonce96 nonce, std::span<std::byte> cipher) noexcept;

    void Encrypt(std::span<const std::byte> plain, std::span<const std::byte> aad, Nonce96 nonce,
                 std::span<std::byte> cipher) noexcept
    {
        Encrypt(plain, {}, aad, nonce, cipher);
    }

    /** Checks the tag and, only when it is right, writes the plaintext split over plain1 and plain2.
     *  Returns false (writing nothing) on a mismatch. */
    bool Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad, Nonce96 nonce,
                 std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept;

    bool Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad, Nonce96 nonce,
                 std::span<std::byte> plain) noexcept
    {
        return Decrypt(cipher, aad, nonce, plain, {});
    }

    /** Decrypts a cipher text held in consecutive pieces where it lies, after checking it against
     *  the separate 16-byte tag; on a mismatch returns false and leaves the pieces untouched. Lets a
     *  receiver keep a long packet in fixed-size chunks instead of one contiguous buffer. */
    bool DecryptInPlace(std::span<const std::span<std::byte>> pieces, std::span<const std::byte> aad, Nonce96 nonce,
                        std::span<const std::byte> tag) noexcept;

    /** The keystream of this key at the nonce from block 1 on (what Encrypt XORs the plaintext with). */
    void Keystream(Nonce96 nonce, std::span<std::byte> keystream) noexcept;
};

/** Forward-secure ChaCha20-Poly1305: packet i of epoch k uses nonce (i, k); after rekey_interval
 *  packets the key becomes the first 32 bytes of the AEAD keystream at nonce (0xFFFFFFFF, k). Every
 *  Encrypt and every Decrypt, successful or not, consumes one packet nonce. */
class FSChaCha20Poly1305
{
private:
    AEADChaCha20Poly1305 m_aead;
    const uint32_t m_rekey_interval;
    uint32_t m_packet_counter{0};
    uint64_t m_rekey_counter{0};

    void NextPacket() noexcept;

public:
    static constexpr auto KEYLEN = AEADChaCha20Poly1305::KEYLEN;
    static constexpr auto EXPANSION = AEADChaCha20Poly1305::EXPANSION;

    FSChaCha20Poly1305(std::span<const std::byte> key, uint32_t rekey_interval) noexcept
        : m_aead(key), m_rekey_interval(rekey_interval) {}

    void Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                 std::span<const std::byte> aad, std::span<std::byte> cipher) noexcept;

    void Encrypt(std::span<const std::byte> plain, std::span<const std::byte> aad, std::span<std::byte> cipher) noexcept
    {
        Encrypt(plain, {}, aad, cipher);
    }

    bool Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad,
                 std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept;

    bool Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad, std::span<std::byte> plain) noexcept
    {
        return Decrypt(cipher, aad, plain, {});
    }

    /** AEADChaCha20Poly1305::DecryptInPlace at the next packet nonce (consumed either way). */
    bool DecryptInPlace(std::span<const std::span<std::byte>> pieces, std::span<const std::byte> aad,
                        std::span<const std::byte> tag) noexcept;
};

#endif // TARNWICK_CRYPTO_CHACHA20POLY1305_H
