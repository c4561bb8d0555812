#ifndef TARNWICK_KERNEL_MEMPOOL_LIMITS_H
#define TARNWICK_KERNEL_MEMPOOL_LIMITS_H

#include <cstdint>
#include <limits>

namespace kernel {

/** Limits on the in-pool relatives of a transaction. */
struct MemPoolLimits {
    //! Most in-pool ancestors, the transaction itself included.
    int64_t ancestor_count{25};
    //! Largest virtual size of a transaction with all its in-pool ancestors.
    int64_t ancestor_size_vbytes{598'000};
    //! Most in-pool descendants of any ancestor, the ancestor itself included.
    int64_t descendant_count{25};
    //! Largest virtual size of an ancestor with all its in-pool descendants.
    int64_t descendant_size_vbytes{598'000};

    //! Every limit at the largest value: for the pool's own walks, which must not fail.
    static const MemPoolLimits Unlimited;
};

inline constexpr MemPoolLimits MemPoolLimits::Unlimited{
    std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(),
    std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()};

} // namespace kernel

#endif // TARNWICK_KERNEL_MEMPOOL_LIMITS_H
