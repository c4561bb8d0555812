// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BENCH_UTIL_TEARDOWN_H
#define TARNWICK_BENCH_UTIL_TEARDOWN_H

#include <functional>
#include <memory>
#include <utility>
#include <vector>

/** Work left for when the benchmarks are done, run by main before it returns, last registered first:
 *  by the time static objects are destroyed, the main thread's thread-local state (the lock
 *  tracking's among it) is already gone. */
inline std::vector<std::function<void()>>& BenchTeardowns()
{
    static std::vector<std::function<void()>> teardowns;
    return teardowns;
}

inline void BenchRunTeardowns()
{
    auto& teardowns{BenchTeardowns()};
    while (!teardowns.empty()) {
        auto teardown{std::move(teardowns.back())};
        teardowns.pop_back();
        teardown();
    }
}

/** One `T` for the whole process, built on first use and destroyed with the teardowns. */
template <typename T>
T& BenchShared()
{
    static std::unique_ptr<T> shared{[] {
        BenchTeardowns().emplace_back([] { shared.reset(); });
        return std::make_unique<T>();
    }()};
    return *shared;
}

#endif // TARNWICK_BENCH_UTIL_TEARDOWN_H
