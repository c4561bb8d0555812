#ifndef TARNWICK_CRYPTO_SIPHASH_H
#define TARNWICK_CRYPTO_SIPHASH_H

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

/** SipHash-2-4, the keyed 64-bit pseudorandom function, under a 128-bit key given as two 64-bit halves.
 *  Copyable: callers prime a hasher and extend copies of it. */
class CSipHasher
{
private:
    uint64_t v[4];
    /** Bytes of the incomplete current word, little-endian in the low bytes. */
    uint64_t tmp{0};
    /** Bytes absorbed so far, modulo 256: SipHash's length byte. */
    uint8_t count{0};

public:
    CSipHasher(uint64_t k0, uint64_t k1);

    /** Absorbs a 64-bit word as 8 little-endian bytes; only at a multiple of 8 bytes absorbed. */
    CSipHasher& Write(uint64_t data);

    /** Absorbs bytes. */
    CSipHasher& WriteBytes(std::span<const unsigned char> data);
    CSipHasher& WriteBytes(std::span<const std::byte> data)
    {
        return WriteBytes(std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(data.data()), data.size()});
    }

    /** The SipHash-2-4 value of everything absorbed; the hasher is not changed. */
    uint64_t Finalize() const;
};

/** The bytes (len < 8) as the low bytes of a little-endian number. */
uint64_t ReadU64ByLenLE(const unsigned char* data, size_t len);

/** SipHash-2-4 of exactly 32 bytes, and of 32 bytes followed by the 4 little-endian bytes of extra. */
uint64_t SipHashHash256(uint64_t k0, uint64_t k1, std::span<const unsigned char, 32> val);
uint64_t SipHashHash256WithExtra(uint64_t k0, uint64_t k1, std::span<const unsigned char, 32> val, uint32_t extra);

/** Any 256-bit value type whose 32 stored bytes are reachable through data() (uint256 and friends). */
template <typename T>
concept SipHashBlob256 = requires(const T& t) {
    { t.data() } -> std::convertible_to<const unsigned char*>;
    requires T::size() == 32;
};

template <SipHashBlob256 T>
uint64_t SipHashHash256(uint64_t k0, uint64_t k1, const T& val)
{
    return SipHashHash256(k0, k1, std::span<const unsigned char, 32>{val.data(), 32});
}

template <SipHashBlob256 T>
uint64_t SipHashHash256WithExtra(uint64_t k0, uint64_t k1, const T& val, uint32_t extra)
{
    return SipHashHash256WithExtra(k0, k1, std::span<const unsigned char, 32>{val.data(), 32}, extra);
}

#endif // TARNWICK_CRYPTO_SIPHASH_H
