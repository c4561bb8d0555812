// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INTERFACES_TYPES_H
#define TARNWICK_INTERFACES_TYPES_H

#include <uint256.h>

#include <cstdint>

namespace interfaces {

/** A block's hash and height. */
struct BlockRef {
    uint256 hash;
    int32_t height{0};

    friend bool operator==(const BlockRef&, const BlockRef&) = default;
};

} // namespace interfaces

#endif // TARNWICK_INTERFACES_TYPES_H
