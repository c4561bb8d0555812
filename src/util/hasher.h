#ifndef TARNWICK_UTIL_HASHER_H
#define TARNWICK_UTIL_HASHER_H

#include <crypto/siphash.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Salted hash functors for hash tables: SipHash-2-4 under two 64-bit keys drawn from the process
// random source when the functor is constructed, so an outsider cannot predict which keys collide.

namespace hasher_detail {
/** The 32 stored bytes of a transaction-id-like value: a uint256, or a wrapper that converts to one. */
template <typename T>
const uint256& AsUint256(const T& id)
{
    if constexpr (requires { id.ToUint256(); }) {
        return id.ToUint256();
    } else {
        return static_cast<const uint256&>(id);
    }
}
} // namespace hasher_detail

/** Hashes a transaction id (or any 256-bit identifier). */
class SaltedIdHasher
{
private:
    const uint64_t k0, k1;

public:
    SaltedIdHasher();

    size_t operator()(const uint256& id) const { return SipHashHash256(k0, k1, id); }

    template <typename T>
        requires(!std::is_same_v<T, uint256>)
    size_t operator()(const T& id) const
    {
        return SipHashHash256(k0, k1, hasher_detail::AsUint256(id));
    }
};

using SaltedTxidHasher = SaltedIdHasher;
using SaltedWtxidHasher = SaltedIdHasher;

/** Hashes an outpoint (transaction id `hash` and output index `n`). Deterministic instances use two
 *  fixed keys, so runs that need reproducible table layouts get them. */
class SaltedPrevoutHasher
{
private:
    const uint64_t k0, k1;

public:
    explicit SaltedPrevoutHasher(bool deterministic = false);

    template <typename Outpoint>
    size_t operator()(const Outpoint& id) const noexcept
    {
        return SipHashHash256WithExtra(k0, k1, hasher_detail::AsUint256(id.hash), id.n);
    }
};

using SaltedOutpointHasher = SaltedPrevoutHasher;

/** Hashes byte strings (scripts, 20-byte key ids, ...). */
class SaltedBytesHasher
{
private:
    const uint64_t k0, k1;

public:
    SaltedBytesHasher();

    size_t operator()(std::span<const unsigned char> bytes) const
    {
        return CSipHasher(k0, k1).WriteBytes(bytes).Finalize();
    }

    template <typename T>
        requires requires(const T& t) { std::span<const unsigned char>{t.data(), t.size()}; }
    size_t operator()(const T& bytes) const
    {
        return (*this)(std::span<const unsigned char>{bytes.data(), bytes.size()});
    }
};

/** Hashes byte vectors. */
class ByteVectorHasher
{
private:
    const uint64_t k0, k1;

public:
    ByteVectorHasher();

    size_t operator()(const std::vector<unsigned char>& input) const
    {
        return CSipHasher(k0, k1).WriteBytes(input).Finalize();
    }
};

#endif // TARNWICK_UTIL_HASHER_H
