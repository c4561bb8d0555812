// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UTIL_DURABLE_STEPS_H
#define TARNWICK_UTIL_DURABLE_STEPS_H

#include <util/fs.h>

namespace util {

/** A step that decides what survives a power cut: a file synced, a synced database batch, a file
 *  removed. */
enum class DurableStep {
    FILE_SYNC,
    SYNCED_BATCH,
    UNLINK,
};

/** Receives every durable step in the order it happens; the path names the file or database. */
using DurableStepObserver = void (*)(DurableStep step, const fs::path& path);

/**
 * Installs the process-wide observer (null removes it). Killing a process cannot show the order in
 * which data reached stable storage, as the page cache survives; tests record the order instead.
 */
void SetDurableStepObserver(DurableStepObserver observer);

/** Tells the observer, when one is installed, that the step has just completed. */
void NoteDurableStep(DurableStep step, const fs::path& path);

} // namespace util

#endif // TARNWICK_UTIL_DURABLE_STEPS_H
