#ifndef TARNWICK_RANDOM_H
#define TARNWICK_RANDOM_H

#include <crypto/chacha20.h>
#include <crypto/common.h>
#include <util/check.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

// Randomness.
//
// The process random source feeds all its entropy into SHA-512 and extracts output and the next pool
// state from the digest. It is thread-safe, and never fails: without a working operating-system
// source the process stops rather than hand out weak randomness. Its entropy is the operating
// system's (getrandom), the processor's random-number instructions when present and working, the
// time-stamp counter, events and environment data.
//
// - GetRandomBytes: the fast level (pool state, counter and time-stamp counter); for nonces, salts of
//   hash tables and seeds of FastRandomContext.
// - GetStrongRandomBytes: the slow level, which mixes fresh operating-system entropy on every call;
//   for secret keys and wallet master keys.
//
// FastRandomContext is a ChaCha20 keystream generator for everything that is not secret.

/** Fills up to 32 bytes from the process random source (fast level). */
void GetRandomBytes(std::span<unsigned char> bytes) noexcept;
/** Fills up to 32 bytes from the process random source, first mixing in fresh operating-system
 *  entropy (slow level). */
void GetStrongRandomBytes(std::span<unsigned char> bytes) noexcept;

inline void GetRandomBytes(std::span<std::byte> bytes) noexcept
{
    GetRandomBytes(std::span<unsigned char>{reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()});
}
inline void GetStrongRandomBytes(std::span<std::byte> bytes) noexcept
{
    GetStrongRandomBytes(std::span<unsigned char>{reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()});
}

inline void GetRandBytes(std::span<unsigned char> bytes) noexcept { GetRandomBytes(bytes); }
inline void GetStrongRandBytes(std::span<unsigned char> bytes) noexcept { GetStrongRandomBytes(bytes); }

/** Mixes a value (a new inbound peer's id) and the time-stamp counter into the event entropy. */
void AddEventEntropy(uint32_t event_info) noexcept;

/** Mixes time-varying environment data into the pool; start-up schedules it every minute. */
void AddPeriodicEntropy() noexcept;

/** True when the operating-system source delivers data and the time-stamp counter advances. */
bool CheckRandomSourceSanity() noexcept;

/** Seeds the process source, then logs which processor random-number instructions it uses. */
void ReportHardwareRand();

/** A uniform 64-bit value to an exponentially distributed double of mean 1. */
inline double UniformToExponential(uint64_t uniform) noexcept
{
    return -std::log1p((uniform >> 11) * -0x1.0p-53);
}

/** A fast random generator (never for secrets): a ChaCha20 keystream
 *  with a 64-bit bit buffer. Deterministic instances use the zero key, so every run draws the same
 *  sequence; others seed themselves from the process source before their first output. Satisfies
 *  the standard uniform random bit generator requirements. */
class FastRandomContext
{
private:
    bool m_requires_seed;
    ChaCha20 m_rng;
    uint64_t m_bitbuf{0};
    int m_bitbuf_size{0};

    void RandomSeed() noexcept;

    void Reseed() noexcept
    {
        if (m_requires_seed) RandomSeed();
    }

public:
    explicit FastRandomContext(bool deterministic = false) noexcept;
    ~FastRandomContext();

    FastRandomContext(const FastRandomContext&) = delete;
    FastRandomContext& operator=(const FastRandomContext&) = delete;
    FastRandomContext(FastRandomContext&&) = delete;
    FastRandomContext& operator=(FastRandomContext&&) = delete;

    /** The next 8 keystream bytes as a little-endian number; the bit buffer is not touched. */
    uint64_t rand64() noexcept
    {
        Reseed();
        unsigned char buf[8];
        m_rng.Keystream(std::as_writable_bytes(std::span{buf}));
        return ReadLE64(buf);
    }

    /** A uniform value in [0, 2^bits), bits from 0 to 64. */
    uint64_t randbits(int bits) noexcept
    {
        Assert(bits >= 0 && bits <= 64);
        if (bits == 0) return 0;
        if (bits == 64) return rand64();
        if (m_bitbuf_size >= bits) {
            const uint64_t ret = m_bitbuf & ((uint64_t{1} << bits) - 1);
            m_bitbuf >>= bits;
            m_bitbuf_size -= bits;
            return ret;
        }
        // The buffer's bits, then the low bits of a fresh word above them; the rest of the word
        // becomes the buffer.
        const uint64_t w = rand64();
        const int take = bits - m_bitbuf_size; // 1..63
        const uint64_t ret = m_bitbuf | ((w & ((uint64_t{1} << take) - 1)) << m_bitbuf_size);
        m_bitbuf = w >> take;
        m_bitbuf_size = 64 - take;
        return ret;
    }

    template <int Bits>
        requires(Bits >= 0 && Bits <= 64)
    uint64_t randbits() noexcept
    {
        return randbits(Bits);
    }

    bool randbool() noexcept { return randbits(1); }
    uint32_t rand32() noexcept { return static_cast<uint32_t>(randbits(32)); }
    uint16_t rand16() noexcept { return static_cast<uint16_t>(randbits(16)); }

    /** A uniform value in [0, range), range >= 1: draws of the fewest bits that cover range - 1,
     *  retried while above range - 1. A range of 1 consumes nothing. */
    template <std::integral I>
    I randrange(I range) noexcept
    {
        static_assert(std::numeric_limits<I>::max() <= std::numeric_limits<uint64_t>::max());
        Assert(range > 0);
        const uint64_t maxval = static_cast<uint64_t>(range) - 1;
        const int bits = std::bit_width(maxval);
        while (true) {
            const uint64_t ret = randbits(bits);
            if (ret <= maxval) return static_cast<I>(ret);
        }
    }

    /** Fills the buffer with the next keystream bytes. */
    void FillBytes(std::span<std::byte> output) noexcept
    {
        Reseed();
        m_rng.Keystream(output);
    }
    void FillBytes(std::span<unsigned char> output) noexcept { FillBytes(std::as_writable_bytes(output)); }

    /** A uniform duration in [0, range). */
    template <typename Dur>
    Dur rand_uniform_duration(Dur range) noexcept
    {
        using Rep = typename Dur::rep;
        return Dur{randrange<Rep>(range.count())};
    }

    /** An exponentially distributed duration with the given mean, rounded to the nearest microsecond. */
    std::chrono::microseconds rand_exp_duration(std::chrono::microseconds mean) noexcept
    {
        const double unscaled = UniformToExponential(rand64());
        return std::chrono::microseconds{static_cast<int64_t>(unscaled * mean.count() + 0.5)};
    }

    // Uniform random bit generator interface.
    using result_type = uint64_t;
    static constexpr uint64_t min() noexcept { return 0; }
    static constexpr uint64_t max() noexcept { return std::numeric_limits<uint64_t>::max(); }
    uint64_t operator()() noexcept { return rand64(); }
};

/** Shuffles [first, last) uniformly: from the last position down, each element is swapped with a
 *  uniformly chosen position at or before it (so deterministic generators give reproducible orders). */
template <typename I, typename R>
void Shuffle(I first, I last, R&& rng)
{
    const auto n = last - first;
    for (decltype(last - first) i = n - 1; i > 0; --i) {
        const auto j = rng.randrange(static_cast<uint64_t>(i) + 1);
        if (static_cast<decltype(i)>(j) != i) {
            using std::swap;
            swap(first[i], first[j]);
        }
    }
}

#endif // TARNWICK_RANDOM_H
