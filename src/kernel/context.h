// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_KERNEL_CONTEXT_H
#define TARNWICK_KERNEL_CONTEXT_H

#include <util/result.h>

#include <functional>

namespace kernel {
/**
 * The process-wide set-up validation needs: the SHA-256 routines and the random source. It runs
 * once per process, however many contexts are created.
 */
struct Context {
    Context();
};

/** The checks the self-tests run, in order; replaceable so that each failure can be shown. */
struct SelfTestChecks {
    std::function<util::Result<void>()> database;
    std::function<bool()> compiler;
    std::function<bool()> random_source;
};

/** The checks of this build and system. */
SelfTestChecks DefaultSelfTestChecks();

/** Checks the database layer, the compiled code and the system's random source; the first
 *  failure's text is the error. */
util::Result<void> RunSelfTests(const Context& context);
util::Result<void> RunSelfTests(const SelfTestChecks& checks);
} // namespace kernel

#endif // TARNWICK_KERNEL_CONTEXT_H
