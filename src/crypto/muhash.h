#ifndef TARNWICK_CRYPTO_MUHASH_H
#define TARNWICK_CRYPTO_MUHASH_H

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

/** A number modulo p = 2^3072 - 1103717, held as 48 little-endian 64-bit limbs. Values in [p, 2^3072)
 *  occur after a multiplication; only division and finalisation guarantee a result below p. */
class Num3072
{
private:
    void FullReduce();
    bool IsOverflow() const;
    Num3072 GetInverse() const;

public:
    static constexpr size_t BYTE_SIZE = 384;
    static constexpr int LIMBS = 48;
    static constexpr int LIMB_SIZE = 64;
    uint64_t limbs[LIMBS];

    /** Value times a modulo p, as a number below 2^3072. */
    void Multiply(const Num3072& a);
    /** Value divided by a modulo p, fully reduced. */
    void Divide(const Num3072& a);
    void SetToOne();
    void ToBytes(unsigned char (&out)[BYTE_SIZE]) const;

    /** True when the value is at least p. */
    bool IsAtLeastModulus() const { return IsOverflow(); }
    /** Adds 1103717 modulo 2^3072: subtracts p from a value that is at least p. */
    void SubtractModulus() { FullReduce(); }
    /** The inverse modulo p of a value below p (0 for 0), by variable-time safegcd. */
    Num3072 Inverse() const { return GetInverse(); }

    Num3072() { SetToOne(); }
    explicit Num3072(const unsigned char (&data)[BYTE_SIZE]);
    static Num3072 FromBytes(std::span<const unsigned char, BYTE_SIZE> data);

    friend bool operator==(const Num3072&, const Num3072&) = default;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        unsigned char b[BYTE_SIZE];
        ToBytes(b);
        s.write(std::as_bytes(std::span{b}));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        unsigned char b[BYTE_SIZE];
        s.read(std::as_writable_bytes(std::span{b}));
        *this = Num3072(b);
    }
};

/** A 32-byte output type whose bytes are reachable through data() (uint256 and friends). */
template <typename T>
concept MuHashDigest256 = requires(T& t) {
    { t.data() } -> std::convertible_to<unsigned char*>;
    requires T::size() == 32;
};

/** A rolling hash of a multiset of byte strings: each item maps to a number modulo p, the set is the
 *  product of its items' numbers, and removals go into a separate denominator so that only
 *  finalisation needs an inverse. The digest depends only on the multiset, not on the order of
 *  insertions, removals and combinations.
 *
 *  Serialized form: the numerator's 48 limbs then the denominator's, each little-endian, 768 bytes,
 *  as held (not normalised). */
class MuHash3072
{
private:
    Num3072 m_numerator;
    Num3072 m_denominator;

public:
    static constexpr size_t SERIALIZED_SIZE = 2 * Num3072::BYTE_SIZE;

    /** The item's number: the first 384 bytes of ChaCha20 keyed with SHA-256 of the item. */
    static Num3072 ItemToNum3072(std::span<const unsigned char> in);

    /** The empty set. */
    MuHash3072() noexcept = default;
    /** The set of the one item. */
    explicit MuHash3072(std::span<const unsigned char> in) noexcept;
    explicit MuHash3072(std::span<const std::byte> in) noexcept
        : MuHash3072(std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(in.data()), in.size()}) {}

    MuHash3072& Insert(std::span<const unsigned char> in) noexcept;
    MuHash3072& Insert(std::span<const std::byte> in) noexcept
    {
        return Insert(std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(in.data()), in.size()});
    }
    MuHash3072& Remove(std::span<const unsigned char> in) noexcept;
    MuHash3072& Remove(std::span<const std::byte> in) noexcept
    {
        return Remove(std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(in.data()), in.size()});
    }

    /** Multiset union. */
    MuHash3072& operator*=(const MuHash3072& mul) noexcept;
    /** Multiset difference. */
    MuHash3072& operator/=(const MuHash3072& div) noexcept;

    /** Writes the 32-byte digest and leaves the object in normal form (numerator reduced,
     *  denominator 1). */
    void Finalize(std::span<unsigned char, 32> out) noexcept;
    template <MuHashDigest256 T>
    void Finalize(T& out) noexcept
    {
        Finalize(std::span<unsigned char, 32>{out.data(), 32});
    }

    /** The 768-byte serialized form, and the object it describes. */
    std::array<unsigned char, SERIALIZED_SIZE> ToBytes() const;
    static MuHash3072 FromBytes(std::span<const unsigned char, SERIALIZED_SIZE> data);

    friend bool operator==(const MuHash3072&, const MuHash3072&) = default;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        m_numerator.Serialize(s);
        m_denominator.Serialize(s);
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        m_numerator.Unserialize(s);
        m_denominator.Unserialize(s);
    }
};

#endif // TARNWICK_CRYPTO_MUHASH_H
