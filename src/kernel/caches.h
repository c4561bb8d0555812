// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_KERNEL_CACHES_H
#define TARNWICK_KERNEL_CACHES_H

#include <cstddef>

namespace kernel {
/** The cache budgets of the validation databases, in bytes. */
struct CacheSizes {
    size_t block_tree_db_bytes{0};
    //! Shared by all chainstates.
    size_t coins_db_bytes{0};
    //! The in-memory coins caches of all chainstates together.
    size_t coins_cache_bytes{0};
};
} // namespace kernel

#endif // TARNWICK_KERNEL_CACHES_H
