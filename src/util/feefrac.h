#ifndef TARNWICK_UTIL_FEEFRAC_H
#define TARNWICK_UTIL_FEEFRAC_H

#include <util/check.h>

#include <compare>
#include <cstdint>
#include <limits>
#include <span>

/**
 * A fee and a size, standing for the fee rate fee / size. Ordered by fee rate, compared exactly by
 * cross multiplication; at equal rates the smaller size is the greater (it reaches the rate with
 * less). Two fractions are equal only when both fee and size are.
 */
struct FeeFrac {
    int64_t fee;
    int32_t size;

    constexpr FeeFrac() noexcept : fee{0}, size{0} {}
    constexpr FeeFrac(int64_t f, int32_t s) noexcept : fee{f}, size{s} {}

    constexpr bool IsEmpty() const noexcept { return size == 0; }

    constexpr FeeFrac& operator+=(const FeeFrac& other) noexcept
    {
        fee += other.fee;
        size += other.size;
        return *this;
    }
    constexpr FeeFrac& operator-=(const FeeFrac& other) noexcept
    {
        fee -= other.fee;
        size -= other.size;
        return *this;
    }
    friend constexpr FeeFrac operator+(const FeeFrac& a, const FeeFrac& b) noexcept
    {
        return {a.fee + b.fee, a.size + b.size};
    }
    friend constexpr FeeFrac operator-(const FeeFrac& a, const FeeFrac& b) noexcept
    {
        return {a.fee - b.fee, a.size - b.size};
    }

    /** a * b without overflow: a 64-bit fee times a 32-bit size needs up to 96 bits. */
    static constexpr __int128 Mul(int64_t a, int32_t b) noexcept { return static_cast<__int128>(a) * b; }

    friend constexpr bool operator==(const FeeFrac& a, const FeeFrac& b) noexcept
    {
        return a.fee == b.fee && a.size == b.size;
    }

    /** Fee rate first; at equal rates the smaller size is greater. */
    friend constexpr std::strong_ordering operator<=>(const FeeFrac& a, const FeeFrac& b) noexcept
    {
        const __int128 cross_a = Mul(a.fee, b.size), cross_b = Mul(b.fee, a.size);
        if (cross_a != cross_b) return cross_a <=> cross_b;
        return b.size <=> a.size;
    }

    /** Compares the fee rates alone. */
    friend constexpr std::weak_ordering FeeRateCompare(const FeeFrac& a, const FeeFrac& b) noexcept
    {
        return Mul(a.fee, b.size) <=> Mul(b.fee, a.size);
    }

    /** Whether a has a strictly higher fee rate than b. */
    friend constexpr bool operator>>(const FeeFrac& a, const FeeFrac& b) noexcept
    {
        return Mul(a.fee, b.size) > Mul(b.fee, a.size);
    }

    /** Whether a has a strictly lower fee rate than b. */
    friend constexpr bool operator<<(const FeeFrac& a, const FeeFrac& b) noexcept
    {
        return Mul(a.fee, b.size) < Mul(b.fee, a.size);
    }
};

/** Whether a has a strictly higher fee rate than b. */
constexpr bool HasHigherFeeRate(const FeeFrac& a, const FeeFrac& b) noexcept { return a >> b; }

/** The size of a fee fraction for a virtual size, which must lie in 0 .. 2^31 - 1. */
inline int32_t FeeFracSizeFromVsize(int64_t vsize)
{
    Assert(vsize >= 0);
    Assert(vsize <= std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(vsize);
}

/**
 * Compares two fee-rate diagrams, each given as its chunks in decreasing fee-rate order. A diagram
 * is the line through the running totals (size, fee) from (0, 0); past its last point it stays flat.
 * Greater: a is nowhere below b and above it somewhere; less: the reverse; equivalent: they coincide;
 * unordered: each is above the other somewhere.
 */
std::partial_ordering CompareFeeChunks(std::span<const FeeFrac> chunks_a, std::span<const FeeFrac> chunks_b);

#endif // TARNWICK_UTIL_FEEFRAC_H
