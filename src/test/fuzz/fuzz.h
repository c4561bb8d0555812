// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_FUZZ_FUZZ_H
#define TARNWICK_TEST_FUZZ_FUZZ_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Fuzz targets: each feeds arbitrary bytes to one parser that reads outside input. The same targets
// are built two ways: for libFuzzer (TW_FUZZ, clang), which searches for new inputs, and as a replay
// program in the ordinary test tree, which runs every committed corpus input once.

using FuzzBuffer = std::span<const uint8_t>;
using FuzzTargetFn = void (*)(FuzzBuffer);
using FuzzInitFn = void (*)();

/** Adds a target under its name; called by TW_FUZZ_TARGET before main. */
void RegisterFuzzTarget(std::string_view name, FuzzTargetFn run, FuzzInitFn init);

/** A check inside a target: a failure aborts, so that both drivers report the input. */
#define FUZZ_ASSERT(cond)                                                                                        \
    do {                                                                                                         \
        if (!(cond)) FuzzAssertionFailed(#cond, __FILE__, __LINE__);                                             \
    } while (0)
[[noreturn]] void FuzzAssertionFailed(const char* expr, const char* file, int line);

/** Set-up shared by targets: quiet logging and the main network's parameters. */
void FuzzInitCommon();

#define TW_FUZZ_TARGET_INIT(name, init_fn)                                                                       \
    static void FuzzTarget_##name(FuzzBuffer buffer);                                                            \
    static const bool g_fuzz_registered_##name = (RegisterFuzzTarget(#name, FuzzTarget_##name, init_fn), true); \
    static void FuzzTarget_##name(FuzzBuffer buffer)
#define TW_FUZZ_TARGET(name) TW_FUZZ_TARGET_INIT(name, FuzzInitCommon)

/** Takes typed values from the front of a fuzz input; past the end it yields zeros and empty values. */
class FuzzInput
{
public:
    explicit FuzzInput(FuzzBuffer data) : m_data{data} {}

    size_t Remaining() const { return m_data.size(); }
    bool Empty() const { return m_data.empty(); }

    template <typename T>
    T Integral()
    {
        static_assert(std::is_integral_v<T>);
        std::make_unsigned_t<T> v{0};
        const size_t n = std::min(sizeof(T), m_data.size());
        for (size_t i = 0; i < n; ++i) v |= static_cast<std::make_unsigned_t<T>>(m_data[i]) << (8 * i);
        m_data = m_data.subspan(n);
        return static_cast<T>(v);
    }
    bool Bool() { return Integral<uint8_t>() & 1; }

    /** A length (one or two bytes, at most max_len), then that many bytes (fewer at the end). */
    std::span<const uint8_t> Bytes(size_t max_len)
    {
        size_t len = Integral<uint8_t>();
        if (len == 0xff) len = Integral<uint16_t>();
        len = std::min({len, max_len, m_data.size()});
        const auto out = m_data.first(len);
        m_data = m_data.subspan(len);
        return out;
    }
    std::vector<uint8_t> ByteVector(size_t max_len)
    {
        const auto b = Bytes(max_len);
        return {b.begin(), b.end()};
    }
    std::string String(size_t max_len)
    {
        const auto b = Bytes(max_len);
        return {reinterpret_cast<const char*>(b.data()), b.size()};
    }
    std::span<const uint8_t> Rest()
    {
        const auto out = m_data;
        m_data = {};
        return out;
    }
    std::string RestString()
    {
        const auto b = Rest();
        return {reinterpret_cast<const char*>(b.data()), b.size()};
    }

private:
    FuzzBuffer m_data;
};

#endif // TARNWICK_TEST_FUZZ_FUZZ_H
