#ifndef TARNWICK_UTIL_CHECK_H
#define TARNWICK_UTIL_CHECK_H

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

/** The "Internal bug detected" report for a failed check at file:line in func. */
std::string FormatInternalBugMessage(std::string_view msg, std::string_view file, int line, std::string_view func);

/** Raised by CHECK_NONFATAL and NONFATAL_UNREACHABLE; its text is FormatInternalBugMessage(...). */
class NonFatalCheckError : public std::runtime_error
{
public:
    NonFatalCheckError(std::string_view msg, std::string_view file, int line, std::string_view func);
};

/**
 * When set, failed fatal checks throw NonFatalCheckError instead of aborting.
 * Only tests set it, to exercise failure paths without ending the process.
 */
extern std::atomic<bool> g_detail_test_only_CheckFailuresAreExceptionsNotAborts;

/** Reports a broken internal invariant on standard error and aborts the process. */
[[noreturn]] void AssertionFail(std::string_view file, int line, std::string_view func, std::string_view assertion);

namespace util::detail {

template <typename T>
T&& InlineCheckNonFatal(T&& val, const char* file, int line, const char* func, const char* assertion)
{
    if (!val) throw NonFatalCheckError{assertion, file, line, func};
    return std::forward<T>(val);
}

template <bool IS_ASSERT, typename T>
T&& InlineAssertionCheck(T&& val, [[maybe_unused]] const char* file, [[maybe_unused]] int line,
                         [[maybe_unused]] const char* func, [[maybe_unused]] const char* assertion)
{
#ifdef NDEBUG
    constexpr bool enabled = IS_ASSERT;
#else
    constexpr bool enabled = true;
#endif
    if constexpr (enabled) {
        if (!val) AssertionFail(file, line, func, assertion);
    }
    return std::forward<T>(val);
}

} // namespace util::detail

/**
 * Throws NonFatalCheckError when the condition is false (or the pointer null, or the optional empty);
 * otherwise yields the checked value. For invariants whose failure should reach the caller (e.g. as an
 * RPC error) rather than end the process.
 */
#define CHECK_NONFATAL(condition) \
    ::util::detail::InlineCheckNonFatal(condition, __FILE__, __LINE__, __func__, #condition)

/** Marks code that cannot be reached; throws NonFatalCheckError if it is. */
#define NONFATAL_UNREACHABLE() \
    throw NonFatalCheckError("Unreachable code reached (non-fatal)", __FILE__, __LINE__, __func__)

/** Aborts through AssertionFail when the value is false/null/empty; otherwise yields it. Always active. */
#define Assert(val) ::util::detail::InlineAssertionCheck<true>(val, __FILE__, __LINE__, __func__, #val)

/**
 * Documents an assumption: checked like Assert in debug builds, not checked in release builds.
 * Yields the value either way, so it may wrap an expression whose result is used.
 */
#define Assume(val) ::util::detail::InlineAssertionCheck<false>(val, __FILE__, __LINE__, __func__, #val)

#endif // TARNWICK_UTIL_CHECK_H
