// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <vep324.h>

#include <chainparams.h>
#include <crypto/cleanse.h>
#include <crypto/common.h>
#include <crypto/hkdf_sha256_32.h>
#include <util/check.h>

#include <algorithm>
#include <cstring>
#include <string>

// Turns an ElligatorSwift key exchange into a two-way encrypted channel, then seals and opens its
// packets and frames. The constructor makes the public key to send; Initialize derives separate
// keys per direction and assigns them by the initiator flag, so that one end's sending ciphers
// match the other's receiving ones. Writers encrypt a length field with the length cipher and the
// rest with the packet cipher. Readers decrypt the length first, then open the rest at once or
// piece by piece. The ciphers advance with use, so packets must be handled in order, each exactly
// once.
VEP324Cipher::VEP324Cipher(const CKey& key, std::span<const std::byte> ent32) noexcept
    : m_key(key)
{
    Assert(ent32.size() == 32);
    m_our_pubkey = m_key.EllSwiftCreate(ent32);
}

// The two ends must pass opposite initiator values, or neither can read the other. A second call
// fails the key check, because the first drops the key.
void VEP324Cipher::Initialize(const EllSwiftPubKey& their_pubkey, bool initiator) noexcept
{
    Assert(m_key.IsValid());
    // Both ends must agree on the network: its message start is part of the salt.
    const auto& message_start = Params().MessageStart();
    std::string salt{"veldrin_v2_shared_secret"};
    salt.append(reinterpret_cast<const char*>(message_start.data()), message_start.size());

    ECDHSecret ecdh_secret = m_key.ComputeVEP324ECDHSecret(their_pubkey, m_our_pubkey, initiator);
    {
        const CHKDF_HMAC_SHA256_L32 hkdf(reinterpret_cast<const unsigned char*>(ecdh_secret.data()), ecdh_secret.size(), salt);
        std::array<std::byte, 32> hkdf_32_okm;
        // Every expansion overwrites this one buffer, so each result must be used before the next
        // Expand32. Both ends must use the same labels.
        auto okm = reinterpret_cast<unsigned char*>(hkdf_32_okm.data());

        hkdf.Expand32("initiator_L", okm);
        (initiator ? m_send_length_cipher : m_recv_length_cipher).emplace(hkdf_32_okm, REKEY_INTERVAL);
        hkdf.Expand32("initiator_P", okm);
        (initiator ? m_send_packet_cipher : m_recv_packet_cipher).emplace(hkdf_32_okm, REKEY_INTERVAL);
        hkdf.Expand32("responder_L", okm);
        (initiator ? m_recv_length_cipher : m_send_length_cipher).emplace(hkdf_32_okm, REKEY_INTERVAL);
        hkdf.Expand32("responder_P", okm);
        (initiator ? m_recv_packet_cipher : m_send_packet_cipher).emplace(hkdf_32_okm, REKEY_INTERVAL);

        // The first half ends the initiator's garbage, the second half the responder's.
        hkdf.Expand32("garbage_terminators", okm);
        // Bytes 0 to 15 of the 32 derived; the other half is bytes 16 to 31.
        const auto first_half = std::span{hkdf_32_okm}.first(GARBAGE_TERMINATOR_LEN);
        const auto second_half = std::span{hkdf_32_okm}.subspan(GARBAGE_TERMINATOR_LEN);
        std::ranges::copy(initiator ? first_half : second_half, m_send_garbage_terminator.begin());
        std::ranges::copy(initiator ? second_half : first_half, m_recv_garbage_terminator.begin());

        hkdf.Expand32("session_id", okm);
        std::ranges::copy(hkdf_32_okm, m_session_id.begin());

        CleanseMemory(hkdf_32_okm.data(), hkdf_32_okm.size());
        // Leaving the scope wipes the HKDF state.
    }
    CleanseMemory(ecdh_secret.data(), ecdh_secret.size());
    // The private key is no longer needed; its locked memory is wiped and released.
    m_key = CKey();
}

// The size of length_bytes sets the format: with 3 bytes the encrypted header lands at output[3],
// with 8 at output[8].
void VEP324Cipher::Seal(std::span<const std::byte> length_bytes, std::byte header, std::span<const std::byte> contents,
                        std::span<const std::byte> aad, std::span<std::byte> output) noexcept
{
    m_send_length_cipher->Crypt(length_bytes, output.first(length_bytes.size()));
    const std::byte header_bytes[HEADER_LEN]{header};
    m_send_packet_cipher->Encrypt(header_bytes, contents, aad, output.subspan(length_bytes.size()));
}

void VEP324Cipher::Encrypt(std::span<const std::byte> contents, std::span<const std::byte> aad, bool ignore,
                           std::span<std::byte> output) noexcept
{
    // For 100 bytes of contents the output is 3 + 1 + 100 + 16 = 120 bytes.
    Assert(output.size() == contents.size() + EXPANSION);
    Assert(contents.size() <= MAX_CONTENTS_LEN);
    Assert(m_send_length_cipher);
    std::byte len[LENGTH_LEN];
    // Little-endian: 70000 is 0x011170 and gives 0x70, 0x11, 0x01. The limit asserted above is the
    // largest value three bytes can hold.
    len[0] = std::byte(contents.size() & 0xFF);
    len[1] = std::byte((contents.size() >> 8) & 0xFF);
    len[2] = std::byte((contents.size() >> 16) & 0xFF);
    Seal(len, ignore ? IGNORE_BIT : std::byte{0}, contents, aad, output);
}

// Call it once per packet, since each call advances the length cipher. The length carries no tag
// of its own, so the result is not yet authenticated.
uint32_t VEP324Cipher::DecryptLength(std::span<const std::byte> input) noexcept
{
    Assert(input.size() == LENGTH_LEN);
    Assert(m_recv_length_cipher);
    std::byte buf[LENGTH_LEN];
    m_recv_length_cipher->Crypt(input, buf);
    return uint32_t(std::to_integer<uint8_t>(buf[0])) |
           uint32_t(std::to_integer<uint8_t>(buf[1])) << 8 |
           uint32_t(std::to_integer<uint8_t>(buf[2])) << 16;
}

bool VEP324Cipher::Decrypt(std::span<const std::byte> input, std::span<const std::byte> aad, bool& ignore,
                           std::span<std::byte> contents) noexcept
{
    // The length field was consumed earlier: 100 bytes of contents need 117 of input, and 117 + 3
    // = 100 + 20.
    Assert(input.size() + LENGTH_LEN == contents.size() + EXPANSION);
    Assert(m_recv_packet_cipher);
    std::byte header[HEADER_LEN];
    // On a mismatch ignore keeps its old value.
    if (!m_recv_packet_cipher->Decrypt(input, aad, header, contents)) return false;
    ignore = (header[0] & IGNORE_BIT) == IGNORE_BIT;
    return true;
}

// The header is sent as given; the peer's DecryptV3 refuses one with a bit of V3_RESERVED_BITS
// set.
void VEP324Cipher::EncryptV3(std::span<const std::byte> contents, std::span<const std::byte> aad, std::byte header,
                             std::span<std::byte> output) noexcept
{
    Assert(output.size() == contents.size() + V3_EXPANSION);
    Assert(contents.size() <= MAX_AEAD_FRAME);
    Assert(m_send_length_cipher);
    std::byte len[V3_LENGTH_LEN];
    WriteLE64(reinterpret_cast<unsigned char*>(len), contents.size());
    Seal(len, header, contents, aad, output);
}

// Repeats the steps of Seal because the plaintext comes in two parts. A head of 12 bytes and a
// rest of 1000 give a first part of 13 bytes and an output of 1012 + 25 = 1037.
void VEP324Cipher::EncryptV3(std::span<const std::byte> head, std::span<const std::byte> rest, std::span<const std::byte> aad,
                             bool ignore, bool more, std::span<std::byte> output) noexcept
{
    constexpr size_t MAX_HEAD{32};
    Assert(head.size() <= MAX_HEAD);
    const size_t contents_size = head.size() + rest.size();
    Assert(output.size() == contents_size + V3_EXPANSION);
    Assert(contents_size <= MAX_AEAD_FRAME);
    Assert(m_send_length_cipher);
    std::byte len[V3_LENGTH_LEN];
    WriteLE64(reinterpret_cast<unsigned char*>(len), contents_size);
    m_send_length_cipher->Crypt(len, output.first(V3_LENGTH_LEN));
    // The header byte and the head form the first plaintext part, the rest the second.
    std::byte first[HEADER_LEN + MAX_HEAD];
    first[0] = (ignore ? IGNORE_BIT : std::byte{0}) | (more ? MORE_BIT : std::byte{0});
    std::ranges::copy(head, first + HEADER_LEN);
    m_send_packet_cipher->Encrypt(std::span{first}.first(HEADER_LEN + head.size()), rest, aad, output.subspan(V3_LENGTH_LEN));
}

// Can return any 64-bit value, although EncryptV3 sends at most MAX_AEAD_FRAME, so the caller must
// check it before sizing a buffer by it.
uint64_t VEP324Cipher::DecryptLengthV3(std::span<const std::byte> input) noexcept
{
    Assert(input.size() == V3_LENGTH_LEN);
    Assert(m_recv_length_cipher);
    std::byte buf[V3_LENGTH_LEN];
    m_recv_length_cipher->Crypt(input, buf);
    return ReadLE64(reinterpret_cast<const unsigned char*>(buf));
}

bool VEP324Cipher::DecryptV3(std::span<const std::byte> input, std::span<const std::byte> aad, bool& ignore, bool& more,
                             std::span<std::byte> contents) noexcept
{
    Assert(input.size() + V3_LENGTH_LEN == contents.size() + V3_EXPANSION);
    Assert(m_recv_packet_cipher);
    std::byte header[HEADER_LEN];
    if (!m_recv_packet_cipher->Decrypt(input, aad, header, contents)) return false;
    ignore = (header[0] & IGNORE_BIT) == IGNORE_BIT;
    more = (header[0] & MORE_BIT) == MORE_BIT;
    // By now the tag has matched and the flags and contents are filled in, even if this gives
    // false. Header 0xC0 sets both flags and passes; 0x41 sets more but fails on bit 0x01.
    return (header[0] & V3_RESERVED_BITS) == std::byte{0};
}

void VEP324Cipher::StartReceiving(std::span<const std::byte> aad) noexcept
{
    // The piecewise calls after this one use the cipher without checking that it exists.
    Assert(m_recv_packet_cipher);
    m_recv_packet_cipher->StartOpening(aad);
}

// Reserved bits are returned untested, unlike in DecryptV3.
std::byte VEP324Cipher::ReceiveHeader(std::byte encrypted) noexcept
{
    const std::byte in[HEADER_LEN]{encrypted};
    std::byte header[HEADER_LEN];
    m_recv_packet_cipher->OpenPiece(in, header);
    return header[0];
}

void VEP324Cipher::ReceiveContents(std::span<const std::byte> in, std::span<std::byte> out) noexcept
{
    m_recv_packet_cipher->OpenPiece(in, out);
}

// Dropped bytes must still be fed in, because the tag covers them.
void VEP324Cipher::SkipContents(std::span<const std::byte> in) noexcept
{
    m_recv_packet_cipher->AbsorbPiece(in);
}

// Pieces were handed out before this check, so on false the caller must discard what it kept of
// them.
bool VEP324Cipher::FinishReceiving(std::span<const std::byte> tag) noexcept
{
    Assert(tag.size() == FSChaCha20Poly1305::EXPANSION);
    return m_recv_packet_cipher->FinishOpening(tag);
}
