// Assertions here guard buffer sizes and must stay active in every build.
#undef NDEBUG
#include <crypto/chacha20poly1305.h>

#include <crypto/cleanse.h>
#include <crypto/common.h>

#include <algorithm>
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

/** Writes the one-time Poly1305 key from block 0 of the stream, which must stand at block 0 with no
 *  unused bytes; it is left at block 1, where the plaintext's keystream begins. */
void DrawTagKey(ChaCha20& chacha20, std::span<std::byte> key) noexcept
{
    // Drawing a whole block keeps the stream's buffer empty.
    std::byte first_block[ChaCha20Aligned::BLOCKLEN];
    chacha20.Keystream(first_block);
    std::copy_n(first_block, Poly1305::KEYLEN, key.begin());
    CleanseMemory(first_block, sizeof(first_block));
}

/** Takes in the associated data and its padding. */
void WriteAad(Poly1305& poly1305, std::span<const std::byte> aad) noexcept
{
    poly1305.Write(aad).Write(std::span{PADDING}.first((16 - aad.size() % 16) % 16));
}

/** Pads the cipher text, takes in both lengths and writes the tag. */
void FinishTag(Poly1305& poly1305, uint64_t aad_size, uint64_t cipher_size, std::span<std::byte> tag) noexcept
{
    poly1305.Write(std::span{PADDING}.first((16 - cipher_size % 16) % 16));
    unsigned char lengths[16];
    WriteLE64(lengths, aad_size);
    WriteLE64(lengths + 8, cipher_size);
    poly1305.Write(std::as_bytes(std::span{lengths}));
    poly1305.Finalize(tag);
}

/** Computes the tag over aad and the cipher text. The stream must stand at block 0 of the nonce with
 *  no unused bytes; it is left at block 1. */
void ComputeTag(ChaCha20& chacha20, std::span<const std::byte> aad, std::span<const std::byte> cipher,
                std::span<std::byte> tag) noexcept
{
    std::byte key[Poly1305::KEYLEN];
    DrawTagKey(chacha20, key);
    Poly1305 poly1305{key};
    CleanseMemory(key, sizeof(key));
    WriteAad(poly1305, aad);
    poly1305.Write(cipher);
    FinishTag(poly1305, aad.size(), cipher.size(), tag);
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
    assert(!m_opening);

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
    assert(!m_opening);

    m_chacha20.Seek(nonce, 0);
    std::byte expected_tag[EXPANSION];
    ComputeTag(m_chacha20, aad, cipher.first(cipher.size() - EXPANSION), expected_tag);

    if (!TagsEqual(expected_tag, cipher.last(EXPANSION))) return false;

    m_chacha20.Crypt(cipher.first(plain1.size()), plain1);
    m_chacha20.Crypt(cipher.subspan(plain1.size()).first(plain2.size()), plain2);
    return true;
}

void AEADChaCha20Poly1305::StartOpening(std::span<const std::byte> aad, Nonce96 nonce) noexcept
{
    assert(!m_opening);
    m_chacha20.Seek(nonce, 0);
    std::byte key[Poly1305::KEYLEN];
    DrawTagKey(m_chacha20, key);
    m_opening.emplace(key, aad.size());
    CleanseMemory(key, sizeof(key));
    WriteAad(m_opening->poly1305, aad);
}

void AEADChaCha20Poly1305::OpenPiece(std::span<const std::byte> cipher, std::span<std::byte> plain) noexcept
{
    assert(m_opening && !m_opening->absorbed);
    assert(plain.size() == cipher.size());
    // Into the tag first: plain may be the cipher text itself.
    m_opening->poly1305.Write(cipher);
    m_opening->cipher_size += cipher.size();
    m_chacha20.Crypt(cipher, plain);
}

void AEADChaCha20Poly1305::AbsorbPiece(std::span<const std::byte> cipher) noexcept
{
    assert(m_opening);
    m_opening->poly1305.Write(cipher);
    m_opening->cipher_size += cipher.size();
    m_opening->absorbed = true;
}

bool AEADChaCha20Poly1305::FinishOpening(std::span<const std::byte> tag) noexcept
{
    assert(m_opening);
    assert(tag.size() == EXPANSION);
    std::byte expected_tag[EXPANSION];
    FinishTag(m_opening->poly1305, m_opening->aad_size, m_opening->cipher_size, expected_tag);
    m_opening.reset();
    return TagsEqual(expected_tag, tag);
}

void AEADChaCha20Poly1305::Keystream(Nonce96 nonce, std::span<std::byte> keystream) noexcept
{
    assert(!m_opening);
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

bool FSChaCha20Poly1305::FinishOpening(std::span<const std::byte> tag) noexcept
{
    const bool ok = m_aead.FinishOpening(tag);
    NextPacket();
    return ok;
}
