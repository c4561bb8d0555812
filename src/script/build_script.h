// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_SCRIPT_BUILD_SCRIPT_H
#define TARNWICK_SCRIPT_BUILD_SCRIPT_H

#include <script/script.h>
#include <util/check.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

namespace build_script_detail {
template <typename T>
using Bare = std::remove_cvref_t<T>;
} // namespace build_script_detail

/**
 * A script assembled from items, appended left to right:
 * - a CScript: the first item becomes the start of the result (moved, not copied, when given as an
 *   rvalue); a later one is appended byte for byte, without a push prefix;
 * - an opcodetype: one byte (a value outside 0..255 throws std::runtime_error);
 * - an integer (up to 2^63 - 1): OP_0, OP_1..OP_16 or a push of its minimal script-number encoding;
 * - a byte string (anything that views as contiguous unsigned chars): its shortest push prefix,
 *   then the bytes.
 */
template <typename... Items>
CScript BuildScript(Items&&... items)
{
    CScript ret;
    [[maybe_unused]] bool first = true;
    [[maybe_unused]] const auto append = [&]<typename Item>(Item&& item) {
        using T = build_script_detail::Bare<Item>;
        if constexpr (std::is_same_v<T, CScript>) {
            if (first) {
                ret = std::forward<Item>(item);
            } else {
                ret.insert(ret.end(), item.begin(), item.end());
            }
        } else if constexpr (std::is_same_v<T, opcodetype>) {
            ret << item;
        } else if constexpr (std::is_integral_v<T>) {
            static_assert(!std::is_same_v<T, bool>, "a flag is not a script item");
            if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
                Assert(item <= static_cast<T>(std::numeric_limits<int64_t>::max()));
            }
            ret.PushInteger(static_cast<int64_t>(item));
        } else {
            ret << std::span<const unsigned char>{item};
        }
        first = false;
    };
    (append(std::forward<Items>(items)), ...);
    return ret;
}

#endif // TARNWICK_SCRIPT_BUILD_SCRIPT_H
