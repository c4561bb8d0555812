// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UTIL_DURABLE_STEPS_H
#define TARNWICK_UTIL_DURABLE_STEPS_H

#include <util/fs.h>

namespace util {

/** A step that decides what survives a power cut: a file synced, a synced database batch, a file
 *  removed; or what survives a killed process: an unsynced partial batch of a larger write, a file
 *  renamed into place, its directory synced. */
enum class DurableStep {
    FILE_SYNC,
    SYNCED_BATCH,
    UNLINK,
    PARTIAL_BATCH,
    RENAME,
    DIRECTORY_SYNC,
};

/** Receives every durable step in the order it happens; the path names the file or database. */
using DurableStepObserver = void (*)(DurableStep step, const fs::path& path);

/**
 * Installs the process-wide observer (null removes it). Killing a process cannot show the order in
 * which data reached stable storage, as the page cache survives; tests record the order instead, and
 * crash tests stop a child process at a chosen step. Normal runs never install one.
 */
void SetDurableStepObserver(DurableStepObserver observer);

/** Tells the observer, when one is installed, that the step has just completed. */
void NoteDurableStep(DurableStep step, const fs::path& path);

} // namespace util

#endif // TARNWICK_UTIL_DURABLE_STEPS_H
