#ifndef TARNWICK_CRYPTO_CHACHA20POLY1305_H
#define TARNWICK_CRYPTO_CHACHA20POLY1305_H

#include <crypto/chacha20.h>
#include <crypto/poly1305.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

/** AEAD_CHACHA20_POLY1305 (RFC 8439 section 2.8) with a key held across calls and a nonce per call.
 *  The plaintext may be given in two pieces; the ciphertext is their concatenation encrypted,
 *  followed by the 16-byte tag. */
class AEADChaCha20Poly1305
{
    ChaCha20 m_chacha20;

    /** The tag of a cipher text being opened piece by piece, and how much of it has been seen. */
    struct Opening {
        Poly1305 poly1305;
        uint64_t aad_size;
        uint64_t cipher_size{0};
        /** Bytes were taken into the tag without decryption: the keystream no longer lines up. */
        bool absorbed{false};
        Opening(std::span<const std::byte> key, uint64_t aad_size_in) noexcept : poly1305{key}, aad_size{aad_size_in} {}
    };
    std::optional<Opening> m_opening;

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

    /** Opens a cipher text whose bytes arrive over several calls, so that a receiver need hold none
     *  of them: StartOpening at the nonce; then the cipher text in order, each piece through
     *  OpenPiece (taken into the tag and decrypted into plain, which may be the piece itself) or,
     *  for bytes the caller drops, AbsorbPiece (taken into the tag only; after it only AbsorbPiece
     *  may follow); then FinishOpening with the separate 16-byte tag, false on a mismatch.
     *  Plaintext handed out before FinishOpening has answered true is unauthenticated. One opening
     *  at a time, and no other call on this object until it has been finished. */
    void StartOpening(std::span<const std::byte> aad, Nonce96 nonce) noexcept;
    void OpenPiece(std::span<const std::byte> cipher, std::span<std::byte> plain) noexcept;
    void AbsorbPiece(std::span<const std::byte> cipher) noexcept;
    [[nodiscard]] bool FinishOpening(std::span<const std::byte> tag) noexcept;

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

    /** AEADChaCha20Poly1305's opening piece by piece, at the next packet nonce; FinishOpening
     *  consumes the nonce whatever it answers. */
    void StartOpening(std::span<const std::byte> aad) noexcept { m_aead.StartOpening(aad, {m_packet_counter, m_rekey_counter}); }
    void OpenPiece(std::span<const std::byte> cipher, std::span<std::byte> plain) noexcept { m_aead.OpenPiece(cipher, plain); }
    void AbsorbPiece(std::span<const std::byte> cipher) noexcept { m_aead.AbsorbPiece(cipher); }
    [[nodiscard]] bool FinishOpening(std::span<const std::byte> tag) noexcept;
};

#endif // TARNWICK_CRYPTO_CHACHA20POLY1305_H
