#ifndef TARNWICK_UTIL_OVERFLOW_H
#define TARNWICK_UTIL_OVERFLOW_H

#include <climits>
#include <concepts>
#include <limits>
#include <optional>
#include <type_traits>

/** True when i + j does not fit in T. */
template <std::integral T>
[[nodiscard]] constexpr bool AdditionOverflow(const T i, const T j) noexcept
{
    T sum;
    return __builtin_add_overflow(i, j, &sum);
}

/** i + j, or nullopt when it does not fit in T. */
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> CheckedAdd(const T i, const T j) noexcept
{
    T sum;
    if (__builtin_add_overflow(i, j, &sum)) return std::nullopt;
    return sum;
}

/** i + j, clamped to T's range. */
template <std::integral T>
[[nodiscard]] constexpr T SaturatingAdd(const T i, const T j) noexcept
{
    T sum;
    if (!__builtin_add_overflow(i, j, &sum)) return sum;
    if constexpr (std::is_signed_v<T>) {
        return i < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    } else {
        return std::numeric_limits<T>::max();
    }
}

/** i * j, or nullopt when it does not fit in T. */
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> CheckedMul(const T i, const T j) noexcept
{
    T product;
    if (__builtin_mul_overflow(i, j, &product)) return std::nullopt;
    return product;
}

/** x / y rounded up, for non-negative x and positive y. */
template <std::unsigned_integral Dividend, std::unsigned_integral Divisor>
[[nodiscard]] constexpr auto CeilDiv(const Dividend x, const Divisor y) noexcept
{
    return (x + y - 1) / y;
}

/** i << shift, or nullopt when bits would be lost (or the shift is not smaller than T's width, or i < 0). */
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> CheckedLeftShift(T i, unsigned shift) noexcept
{
    if (shift == 0 || i == 0) return i;
    if constexpr (std::is_signed_v<T>) {
        if (i < 0) return std::nullopt;
    }
    if (shift >= sizeof(T) * CHAR_BIT) return std::nullopt;
    if (i > (std::numeric_limits<T>::max() >> shift)) return std::nullopt;
    return static_cast<T>(i << shift);
}

/** i << shift, clamped to T's maximum (non-negative i only; a negative i gives T's minimum). */
template <std::integral T>
[[nodiscard]] constexpr T SaturatingLeftShift(T i, unsigned shift) noexcept
{
    if (auto result = CheckedLeftShift(i, shift)) return *result;
    if constexpr (std::is_signed_v<T>) {
        if (i < 0) return std::numeric_limits<T>::min();
    }
    return std::numeric_limits<T>::max();
}

#endif // TARNWICK_UTIL_OVERFLOW_H
