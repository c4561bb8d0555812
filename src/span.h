#ifndef TARNWICK_SPAN_H
#define TARNWICK_SPAN_H

#include <cstddef>
#include <span>
#include <type_traits>

// Byte-view helpers over std::span. Serialization works on std::byte; hashing and hex code mostly on
// unsigned char. These convert between the two without copying.

/** Read-only view of the object representation of a span's elements. */
template <typename T, std::size_t N>
auto AsBytes(std::span<T, N> s) noexcept
{
    return std::as_bytes(s);
}

/** Writable view of the object representation of a span's elements. */
template <typename T, std::size_t N>
auto AsWritableBytes(std::span<T, N> s) noexcept
{
    return std::as_writable_bytes(s);
}

/** Read-only byte view of any contiguous container or array. */
template <typename V>
auto MakeByteSpan(const V& v) noexcept
{
    return std::as_bytes(std::span{v});
}

/** Writable byte view of any contiguous container or array. */
template <typename V>
auto MakeWritableByteSpan(V&& v) noexcept
{
    return std::as_writable_bytes(std::span{std::forward<V>(v)});
}

// Pointer casts between the character-like byte types.
inline unsigned char* UCharCast(char* c) { return reinterpret_cast<unsigned char*>(c); }
inline unsigned char* UCharCast(unsigned char* c) { return c; }
inline unsigned char* UCharCast(signed char* c) { return reinterpret_cast<unsigned char*>(c); }
inline unsigned char* UCharCast(std::byte* c) { return reinterpret_cast<unsigned char*>(c); }
inline const unsigned char* UCharCast(const char* c) { return reinterpret_cast<const unsigned char*>(c); }
inline const unsigned char* UCharCast(const unsigned char* c) { return c; }
inline const unsigned char* UCharCast(const signed char* c) { return reinterpret_cast<const unsigned char*>(c); }
inline const unsigned char* UCharCast(const std::byte* c) { return reinterpret_cast<const unsigned char*>(c); }

/** Whether a pointer to T can be viewed as unsigned char through UCharCast. */
template <typename T>
concept ByteLike = requires(T* p) { UCharCast(p); };

/** The same bytes seen as unsigned char, keeping const-ness and a static extent. */
template <ByteLike T, std::size_t N>
auto UCharSpanCast(std::span<T, N> s)
{
    using U = std::remove_pointer_t<decltype(UCharCast(s.data()))>;
    return std::span<U, N>{UCharCast(s.data()), s.size()};
}

/** Read-only unsigned-char view of a container of byte-like elements. */
template <typename V>
auto MakeUCharSpan(const V& v) -> decltype(UCharSpanCast(std::span{v}))
{
    return UCharSpanCast(std::span{v});
}

/** Writable unsigned-char view of a container of byte-like elements. */
template <typename V>
auto MakeWritableUCharSpan(V&& v) -> decltype(UCharSpanCast(std::span{std::forward<V>(v)}))
{
    return UCharSpanCast(std::span{std::forward<V>(v)});
}

#endif // TARNWICK_SPAN_H
