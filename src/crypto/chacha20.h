#ifndef TARNWICK_CRYPTO_CHACHA20_H
#define TARNWICK_CRYPTO_CHACHA20_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

// ChaCha20 (RFC 8439) in three layers: the block function over whole 64-byte blocks, a byte stream
// on top of it, and a forward-secure stream that replaces its own key after a fixed number of
// messages.

namespace chacha20_implementation {
/** Which processor-specific block routines the selection may install (a set of bits). */
enum UseImplementation : uint8_t {
    STANDARD = 0,
    ALLOW_AVX2 = 1 << 0,
    ALLOW_AVX512 = 1 << 1,
    ALLOW_ALL = ALLOW_AVX2 | ALLOW_AVX512,
};
} // namespace chacha20_implementation

/** Installs the fastest allowed ChaCha20 block routine the processor supports, proves it against the
 *  portable routine and returns a description of the choice ("standard", "avx2(8way)" or "avx512vl(8way)"). Until it
 *  is called the portable routine serves. Call once, before other threads use ChaCha20. */
std::string ChaCha20AutoDetect(chacha20_implementation::UseImplementation use = chacha20_implementation::ALLOW_ALL);

/** The block function over whole 64-byte blocks, with a 32-byte key, a 96-bit nonce and a 32-bit
 *  block counter. The counter carries into the nonce's first part, so together they act as one
 *  64-bit block counter. */
class ChaCha20Aligned
{
private:
    uint32_t input[12];

public:
    static constexpr unsigned KEYLEN{32};
    static constexpr unsigned BLOCKLEN{64};

    /** The 96-bit nonce: a 32-bit first part and a 64-bit second part, serialised as 4 and then 8
     *  little-endian bytes (RFC 8439 nonce bytes 0-3 and 4-11). */
    using Nonce96 = std::pair<uint32_t, uint64_t>;

    ChaCha20Aligned() noexcept = delete;
    explicit ChaCha20Aligned(std::span<const std::byte> key) noexcept;
    ~ChaCha20Aligned();

    /** Sets the key; the block counter and both nonce parts return to zero. */
    void SetKey(std::span<const std::byte> key) noexcept;

    /** Positions the stream at a nonce and block counter; the key stays. */
    void Seek(Nonce96 nonce, uint32_t block_counter) noexcept;

    /** Writes output.size() / 64 consecutive keystream blocks; output must be a whole number of blocks. */
    void Keystream(std::span<std::byte> output) noexcept;

    /** out_bytes = in_bytes XOR the next keystream blocks; equal sizes, whole blocks. */
    void Crypt(std::span<const std::byte> in_bytes, std::span<std::byte> out_bytes) noexcept;
};

/** A ChaCha20 stream of any length: the rest of the last block is kept for the next request. */
class ChaCha20
{
private:
    ChaCha20Aligned m_aligned;
    std::array<std::byte, ChaCha20Aligned::BLOCKLEN> m_buffer;
    /** Unused bytes at the end of m_buffer (positions 64 - m_bufleft to 63). */
    unsigned m_bufleft{0};

public:
    static constexpr unsigned KEYLEN = ChaCha20Aligned::KEYLEN;
    using Nonce96 = ChaCha20Aligned::Nonce96;

    ChaCha20() noexcept = delete;
    explicit ChaCha20(std::span<const std::byte> key) noexcept : m_aligned(key) {}
    ~ChaCha20();

    /** Sets the key (nonce and counter back to zero) and wipes the unused keystream bytes. */
    void SetKey(std::span<const std::byte> key) noexcept;

    /** Positions the stream; unused bytes of the previous block are dropped. */
    void Seek(Nonce96 nonce, uint32_t block_counter) noexcept
    {
        m_aligned.Seek(nonce, block_counter);
        m_bufleft = 0;
    }

    /** output = input XOR the next input.size() keystream bytes. */
    void Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept;

    /** Writes the next output.size() keystream bytes. */
    void Keystream(std::span<std::byte> output) noexcept;
};

/** Forward-secure ChaCha20 for short messages: consecutive messages use consecutive bytes of one
 *  keystream, and after every rekey_interval messages the next 32 keystream bytes become the new key,
 *  with the nonce (0, number of key changes so far). */
class FSChaCha20
{
private:
    ChaCha20 m_chacha20;
    const uint32_t m_rekey_interval;
    uint32_t m_chunk_counter{0};
    uint64_t m_rekey_counter{0};

public:
    static constexpr unsigned KEYLEN = ChaCha20::KEYLEN;

    FSChaCha20() noexcept = delete;
    FSChaCha20(const FSChaCha20&) = delete;
    FSChaCha20(FSChaCha20&&) = delete;
    FSChaCha20& operator=(const FSChaCha20&) = delete;
    FSChaCha20& operator=(FSChaCha20&&) = delete;

    FSChaCha20(std::span<const std::byte> key, uint32_t rekey_interval) noexcept;

    /** Encrypts or decrypts one message (the same operation) and counts it. */
    void Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept;
};

#endif // TARNWICK_CRYPTO_CHACHA20_H
