// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_KERNEL_WARNING_H
#define TARNWICK_KERNEL_WARNING_H

#include <cstdint>

namespace kernel {
/** Warnings that validation raises. */
enum class WarningKind : int32_t {
    UnknownRulesActivated = 0,
    LargeWorkInvalidChain = 1,
    UnknownRulesSignalled = 2,
    UnknownBlockVersions = 3,
    SoftwareExpiry = 4,
};
} // namespace kernel

#endif // TARNWICK_KERNEL_WARNING_H
