// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_MEMPOOL_ARGS_H
#define TARNWICK_NODE_MEMPOOL_ARGS_H

#include <util/result.h>

class ArgsManager;
class CChainParams;
namespace kernel {
struct MemPoolOptions;
} // namespace kernel

/** The -dustdynamic bound on "target:" when the record has no fee estimator. */
static constexpr unsigned int DUST_DYNAMIC_TARGET_BOUND_WITHOUT_ESTIMATOR{1008};

/**
 * Reads the mempool and relay-policy options into `options`, in a fixed order; an option that is not
 * given leaves its field as it was. Stops at the first invalid value and returns its message; the
 * fields read before it are already changed, so a caller discards the record then. Values whose
 * scaled size or whose 32-bit field would not hold them are refused, naming the option.
 * Adjusted values (a raised minimum relay fee rate, a lowered data-carrier size) are logged unless
 * `log_adjustments` is false: start-up reads the options once as a dry run and again for the mempool,
 * and says so only once.
 */
[[nodiscard]] util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const CChainParams& chainparams,
                                                     kernel::MemPoolOptions& options, bool log_adjustments = true);

#endif // TARNWICK_NODE_MEMPOOL_ARGS_H
