// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BENCH_UTIL_TEARDOWN_H
#define TARNWICK_BENCH_UTIL_TEARDOWN_H

#include <functional>
#include <map>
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

/** One `T` a key for the whole process, made from the key on first use and destroyed with the
 *  teardowns: for shared nodes whose destruction takes locks. */
template <typename T, typename Key>
T& BenchSharedFor(const Key& key)
{
    static std::map<Key, std::unique_ptr<T>> shared{[] {
        BenchTeardowns().emplace_back([] { shared.clear(); });
        return std::map<Key, std::unique_ptr<T>>{};
    }()};
    auto& slot{shared[key]};
    if (!slot) slot = std::make_unique<T>(key);
    return *slot;
}

#endif // TARNWICK_BENCH_UTIL_TEARDOWN_H
