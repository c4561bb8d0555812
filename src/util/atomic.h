// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UTIL_ATOMIC_H
#define TARNWICK_UTIL_ATOMIC_H

#include <atomic>
#include <concepts>
#include <type_traits>

namespace util::detail {
/** a + b with the wrap-around of the atomic addition itself, so that a signed sum never overflows. */
template <std::integral T>
constexpr T WrappingAdd(T a, T b) noexcept
{
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
} // namespace util::detail

/** Adds amount to value atomically and returns the new value (wrapping around like the addition). */
template <std::integral T>
T AtomicAddFetch(std::atomic<T>& value, std::type_identity_t<T> amount) noexcept
{
    return util::detail::WrappingAdd<T>(value.fetch_add(amount), amount);
}

/**
 * Adds amount atomically to an integer that is not declared atomic, and returns the new value. Every
 * concurrent access to that integer must then be atomic too (this function, or std::atomic_ref).
 */
template <std::integral T>
T AtomicAddFetch(T& value, std::type_identity_t<T> amount) noexcept
{
    static_assert(std::atomic_ref<T>::required_alignment == alignof(T), "every such integer must be usable atomically");
    return util::detail::WrappingAdd<T>(std::atomic_ref<T>{value}.fetch_add(amount), amount);
}

#endif // TARNWICK_UTIL_ATOMIC_H
