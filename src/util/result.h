#ifndef TARNWICK_UTIL_RESULT_H
#define TARNWICK_UTIL_RESULT_H

#include <util/check.h>
#include <util/translation.h>

#include <optional>
#include <utility>
#include <variant>

namespace util {

/** The error form of a Result; the message may be empty. */
struct Error {
    bilingual_str message;
};

/**
 * A value or an error message, for operations that report failures to users.
 * Result<void> holds nothing on success.
 */
template <typename T>
class Result
{
    std::variant<bilingual_str, T> m_variant;

    template <typename U>
    friend bilingual_str ErrorString(const Result<U>& result);

public:
    Result(T value) : m_variant{std::in_place_index<1>, std::move(value)} {}
    Result(Error error) : m_variant{std::in_place_index<0>, std::move(error.message)} {}

    bool has_value() const noexcept { return m_variant.index() == 1; }
    explicit operator bool() const noexcept { return has_value(); }

    const T& value() const
    {
        Assert(has_value());
        return std::get<1>(m_variant);
    }
    T& value()
    {
        Assert(has_value());
        return std::get<1>(m_variant);
    }
    template <typename U>
    T value_or(U&& default_value) const&
    {
        return has_value() ? value() : static_cast<T>(std::forward<U>(default_value));
    }
    template <typename U>
    T value_or(U&& default_value) &&
    {
        return has_value() ? std::move(value()) : static_cast<T>(std::forward<U>(default_value));
    }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }
    const T& operator*() const { return value(); }
    T& operator*() { return value(); }
};

template <>
class Result<void>
{
    std::optional<bilingual_str> m_error;

    template <typename U>
    friend bilingual_str ErrorString(const Result<U>& result);

public:
    Result() = default;
    Result(Error error) : m_error{std::move(error.message)} {}

    bool has_value() const noexcept { return !m_error.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
};

/** The error message of a result; empty when it holds a value. */
template <typename T>
bilingual_str ErrorString(const Result<T>& result)
{
    if constexpr (std::is_void_v<T>) {
        return result.m_error.value_or(bilingual_str{});
    } else {
        return result.has_value() ? bilingual_str{} : std::get<0>(result.m_variant);
    }
}

} // namespace util

#endif // TARNWICK_UTIL_RESULT_H
