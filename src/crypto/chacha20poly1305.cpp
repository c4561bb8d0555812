// Assertions here guard buffer sizes and must stay active in every build.
#undef NDEBUG
#include <crypto/chacha20poly1305.h>

#include <crypto/cleanse.h>
#include <crypto/common.h>

#include <cassert>
#include <cstring>

AEADChaCha20Poly1305::AEADChaCha20Poly1305(std::span<const std::byte> key) noexcept : m_chacha20(key)
{
    assert(key.size() == KEYLEN);
}

void AEADChaCha20Poly1305::SetKey(std::span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    m_chacha20.SetKey(key);
}

namespace {

constexpr std::byte PADDING[16] = {};

/** Computes the tag over aad and the cipher text given as consecutive pieces. The stream must
 *  stand at block 0 of the nonce with no unused bytes; it is left at block 1. */
void ComputeTag(ChaCha20& chacha20, std::span<const std::byte> aad, std::span<const std::span<std::byte>> pieces,
                std::span<const std::byte> one_piece, std::span<std::byte> tag) noexcept
{
    // Block 0 gives the one-time Poly1305 key; drawing a whole block keeps the stream's buffer empty.
    std::byte first_block[ChaCha20Aligned::BLOCKLEN];
    chacha20.Keystream(first_block);

    Poly1305 poly1305{std::span{first_block}.first(Poly1305::KEYLEN)};
    poly1305.Write(aad).Write(std::span{PADDING}.first((16 - aad.size() % 16) % 16));
    // Poly1305 buffers partial blocks itself, so pieces of any length chain correctly.
    uint64_t cipher_size = one_piece.size();
    poly1305.Write(one_piece);
    for (const auto& piece : pieces) {
        poly1305.Write(piece);
        cipher_size += piece.size();
    }
    poly1305.Write(std::span{PADDING}.first((16 - cipher_size % 16) % 16));
    unsigned char lengths[16];
    WriteLE64(lengths, aad.size());
    WriteLE64(lengths + 8, cipher_size);
    poly1305.Write(std::as_bytes(std::span{lengths}));
    poly1305.Finalize(tag);

    CleanseMemory(first_block, sizeof(first_block));
}

void ComputeTag(ChaCha20& chacha20, std::span<const std::byte> aad, std::span<const std::byte> cipher,
                std::span<std::byte> tag) noexcept
{
    ComputeTag(chacha20, aad, {}, cipher, tag);
}

/** Constant-time comparison: no early exit. */
bool TagsEqual(std::span<const std::byte> a, std::span<const std::byte> b) noexcept
{
    unsigned diff = 0;
    for (unsigned i = 0; i < Poly1305::TAGLEN; ++i) diff |= std::to_integer<unsigned>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

void AEADChaCha20Poly1305::Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                                   std::span<const std::byte> aad, Nonce96 nonce, std::span<std::byte> cipher) noexcept
{
    assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);

    m_chacha20.Seek(nonce, 1);
    m_chacha20.Crypt(plain1, cipher.first(plain1.size()));
    m_chacha20.Crypt(plain2, cipher.subspan(plain1.size()).first(plain2.size()));

    m_chacha20.Seek(nonce, 0);
    ComputeTag(m_chacha20, aad, cipher.first(cipher.size() - EXPANSION), cipher.last(EXPANSION));
}

bool AEADChaCha20Poly1305::Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad, Nonce96 nonce,
                                   std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept
{
    assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);

    m_chacha20.Seek(nonce, 0);
    std::byte expected_tag[EXPANSION];
    ComputeTag(m_chacha20, aad, cipher.first(cipher.size() - EXPANSION), expected_tag);

    if (!TagsEqual(expected_tag, cipher.last(EXPANSION))) return false;

    m_chacha20.Crypt(cipher.first(plain1.size()), plain1);
    m_chacha20.Crypt(cipher.subspan(plain1.size()).first(plain2.size()), plain2);
    return true;
}

bool AEADChaCha20Poly1305::DecryptInPlace(std::span<const std::span<std::byte>> pieces, std::span<const std::byte> aad,
                                          Nonce96 nonce, std::span<const std::byte> tag) noexcept
{
    assert(tag.size() == EXPANSION);

    m_chacha20.Seek(nonce, 0);
    std::byte expected_tag[EXPANSION];
    ComputeTag(m_chacha20, aad, pieces, {}, expected_tag);
    if (!TagsEqual(expected_tag, tag)) return false;

    // The stream carries partial blocks over from one piece to the next.
    for (const auto& piece : pieces) m_chacha20.Crypt(piece, piece);
    return true;
}

void AEADChaCha20Poly1305::Keystream(Nonce96 nonce, std::span<std::byte> keystream) noexcept
{
    m_chacha20.Seek(nonce, 1);
    m_chacha20.Keystream(keystream);
}

void FSChaCha20Poly1305::NextPacket() noexcept
{
    if (++m_packet_counter == m_rekey_interval) {
        // A whole block of keystream at the reserved first part 0xFFFFFFFF; its first 32 bytes are the
        // next key. No packet nonce ever uses that first part.
        std::byte one_block[ChaCha20Aligned::BLOCKLEN];
        m_aead.Keystream({0xFFFFFFFF, m_rekey_counter}, one_block);
        m_aead.SetKey(std::span{one_block}.first(KEYLEN));
        CleanseMemory(one_block, sizeof(one_block));
        ++m_rekey_counter;
        m_packet_counter = 0;
    }
}

void FSChaCha20Poly1305::Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                                 std::span<const std::byte> aad, std::span<std::byte> cipher) noexcept
{
    m_aead.Encrypt(plain1, plain2, aad, {m_packet_counter, m_rekey_counter}, cipher);
    NextPacket();
}

bool FSChaCha20Poly1305::Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad,
                                 std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept
{
    const bool ok = m_aead.Decrypt(cipher, aad, {m_packet_counter, m_rekey_counter}, plain1, plain2);
    NextPacket();
    return ok;
}

bool FSChaCha20Poly1305::DecryptInPlace(std::span<const std::span<std::byte>> pieces, std::span<const std::byte> aad,
                                        std::span<const std::byte> tag) noexcept
{
    const bool ok = m_aead.DecryptInPlace(pieces, aad, {m_packet_counter, m_rekey_counter}, tag);
    NextPacket();
    return ok;
}
