// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_VEP324_H
#define TARNWICK_VEP324_H

#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <key.h>
#include <pubkey.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

/** Key material and packet ciphers of one encrypted peer connection.
 *
 *  Before the handshake it holds our private key and ElligatorSwift public key; Initialize turns the
 *  peer's key into four forward-secure ciphers (a length cipher and a packet cipher per direction),
 *  the two garbage terminators and the session id, and drops the private key.
 *
 *  Two wire formats share the ciphers: the v2 packet (3-byte length, header, contents, tag), used for
 *  the handshake's version packet and decoys before it, and the V3 frame (8-byte length, header,
 *  contents, tag), used for application messages. Each packet or frame uses each of the sender's
 *  ciphers once, in the order sent, so both ends must switch formats at the same packet.
 *
 *  Not thread-safe: the transport calls it under its own locks. */
class VEP324Cipher
{
public:
    static constexpr unsigned GARBAGE_TERMINATOR_LEN{16};
    static constexpr unsigned REKEY_INTERVAL{224};
    static constexpr unsigned LENGTH_LEN{3};
    static constexpr unsigned HEADER_LEN{1};
    static constexpr unsigned EXPANSION = LENGTH_LEN + HEADER_LEN + FSChaCha20Poly1305::EXPANSION;
    static constexpr uint32_t MAX_CONTENTS_LEN{0xFFFFFF};
    static constexpr unsigned V3_LENGTH_LEN{8};
    static constexpr unsigned V3_EXPANSION = V3_LENGTH_LEN + HEADER_LEN + FSChaCha20Poly1305::EXPANSION;
    static constexpr uint32_t MAX_AEAD_FRAME{0xFFFFFF};
    /** Header bit of a decoy packet or frame, to be dropped by the receiver. */
    static constexpr std::byte IGNORE_BIT{0x80};
    /** Header bit of a V3 frame followed by another frame of the same message. */
    static constexpr std::byte MORE_BIT{0x40};
    /** Header bits of a V3 frame that must be zero. */
    static constexpr std::byte V3_RESERVED_BITS{0x3F};

    static_assert(EXPANSION == 20);
    static_assert(V3_EXPANSION == 25);

    /** Keeps a copy of the key in locked memory and encodes its public key with the entropy (32 bytes). */
    VEP324Cipher(const CKey& key, std::span<const std::byte> ent32) noexcept;

    VEP324Cipher(const VEP324Cipher&) = delete;
    VEP324Cipher& operator=(const VEP324Cipher&) = delete;

    /** Derives the ciphers, terminators and session id from the peer's public key. Call once. */
    void Initialize(const EllSwiftPubKey& their_pubkey, bool initiator) noexcept;

    /** Whether Initialize has run. */
    explicit operator bool() const noexcept { return m_send_length_cipher.has_value(); }

    const EllSwiftPubKey& GetOurPubKey() const noexcept { return m_our_pubkey; }
    /** Only after Initialize. */
    std::span<const std::byte> GetSessionID() const noexcept { return m_session_id; }
    std::span<const std::byte> GetSendGarbageTerminator() const noexcept { return m_send_garbage_terminator; }
    std::span<const std::byte> GetReceiveGarbageTerminator() const noexcept { return m_recv_garbage_terminator; }

    // v2 packets.

    /** Writes one packet; output must be exactly contents.size() + EXPANSION bytes. */
    void Encrypt(std::span<const std::byte> contents, std::span<const std::byte> aad, bool ignore,
                 std::span<std::byte> output) noexcept;
    /** Decrypts the 3-byte length field of the next packet. */
    uint32_t DecryptLength(std::span<const std::byte> input) noexcept;
    /** Authenticates and decrypts the header, contents and tag that follow the length (input is
     *  1 + n + 16 bytes, contents n bytes). False on a tag mismatch; else ignore is the decoy bit. */
    bool Decrypt(std::span<const std::byte> input, std::span<const std::byte> aad, bool& ignore,
                 std::span<std::byte> contents) noexcept;

    // V3 frames.

    /** Writes one frame with the given header byte; output must be contents.size() + V3_EXPANSION bytes. */
    void EncryptV3(std::span<const std::byte> contents, std::span<const std::byte> aad, std::byte header,
                   std::span<std::byte> output) noexcept;
    /** The same, with the header formed from the decoy and MORE flags. */
    void EncryptV3(std::span<const std::byte> contents, std::span<const std::byte> aad, bool ignore, bool more,
                   std::span<std::byte> output) noexcept
    {
        const std::byte header = (ignore ? IGNORE_BIT : std::byte{0}) | (more ? MORE_BIT : std::byte{0});
        EncryptV3(contents, aad, header, output);
    }
    /** The same for the contents head || rest, without joining them first (head at most 32 bytes):
     *  a message's type and total go before its payload without copying the payload. */
    void EncryptV3(std::span<const std::byte> head, std::span<const std::byte> rest, std::span<const std::byte> aad,
                   bool ignore, bool more, std::span<std::byte> output) noexcept;
    /** Decrypts the 8-byte length field of the next frame. */
    uint64_t DecryptLengthV3(std::span<const std::byte> input) noexcept;
    /** As Decrypt, also reporting MORE; false as well when a reserved header bit is set. */
    bool DecryptV3(std::span<const std::byte> input, std::span<const std::byte> aad, bool& ignore, bool& more,
                   std::span<std::byte> contents) noexcept;

    // Receiving a packet or frame as its bytes arrive, after its length (either format).

    /** Starts on the packet or frame whose length was just decrypted, with the associated data to
     *  authenticate it. Then, in order: ReceiveHeader with its first byte; its contents through
     *  ReceiveContents (decrypted into out, which may be the input itself) or, for contents the
     *  receiver drops, SkipContents (authenticated only; after it only SkipContents may follow);
     *  then FinishReceiving with the 16-byte tag. A receiver thus holds no more of a packet than it
     *  keeps of its contents; but header and contents are unauthenticated until FinishReceiving
     *  has answered true. */
    void StartReceiving(std::span<const std::byte> aad) noexcept;
    /** The header byte decrypted (IGNORE_BIT, MORE_BIT, V3_RESERVED_BITS). */
    std::byte ReceiveHeader(std::byte encrypted) noexcept;
    void ReceiveContents(std::span<const std::byte> in, std::span<std::byte> out) noexcept;
    void SkipContents(std::span<const std::byte> in) noexcept;
    /** False on a tag mismatch; consumes the packet's nonce either way. */
    [[nodiscard]] bool FinishReceiving(std::span<const std::byte> tag) noexcept;

private:
    std::optional<FSChaCha20> m_send_length_cipher;
    std::optional<FSChaCha20> m_recv_length_cipher;
    std::optional<FSChaCha20Poly1305> m_send_packet_cipher;
    std::optional<FSChaCha20Poly1305> m_recv_packet_cipher;

    /** Our private key, in locked memory until Initialize drops it. */
    CKey m_key;
    EllSwiftPubKey m_our_pubkey;

    std::array<std::byte, 32> m_session_id;
    std::array<std::byte, GARBAGE_TERMINATOR_LEN> m_send_garbage_terminator;
    std::array<std::byte, GARBAGE_TERMINATOR_LEN> m_recv_garbage_terminator;

    /** Runs the sender's packet cipher over header and contents into output (from the byte after
     *  the length field on), and the length cipher over the length bytes. */
    void Seal(std::span<const std::byte> length_bytes, std::byte header, std::span<const std::byte> contents,
              std::span<const std::byte> aad, std::span<std::byte> output) noexcept;
};

#endif // TARNWICK_VEP324_H
