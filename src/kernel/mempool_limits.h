#ifndef TARNWICK_KERNEL_MEMPOOL_LIMITS_H
#define TARNWICK_KERNEL_MEMPOOL_LIMITS_H

#include <cstdint>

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
};

} // namespace kernel

#endif // TARNWICK_KERNEL_MEMPOOL_LIMITS_H
