// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INTERFACES_NODE_H
#define TARNWICK_INTERFACES_NODE_H

#include <cstdint>

namespace interfaces {

/** The chain tip and the best header once start-up has a tip. */
struct BlockAndHeaderTipInfo {
    int block_height{0};
    int64_t block_time{0};
    //! Only filled when a best header exists.
    int header_height{0};
    int64_t header_time{0};
    double verification_progress{0.0};
};

} // namespace interfaces

#endif // TARNWICK_INTERFACES_NODE_H
