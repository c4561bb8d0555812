// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UTIL_RESOURCES_H
#define TARNWICK_UTIL_RESOURCES_H

#include <atomic>
#include <cstdint>

/**
 * Raises the soft limit on open files to at least min_fd where the hard limit allows, and returns
 * the soft limit in force then (capped at the largest int; an unlimited limit gives the largest int).
 * When the limit cannot be read, returns min_fd. A negative min_fd is a programming error that aborts.
 */
int RaiseFileDescriptorLimit(int min_fd);

/** Moves the calling thread to batch scheduling (for long CPU-bound work); a failure is logged and
 *  otherwise ignored. */
void ScheduleBatchPriority();

/**
 * Available system memory, in bytes, below which caches are released early; 0 turns the check off.
 * Set once at start-up.
 */
extern std::atomic<uint64_t> g_low_memory_threshold;

/** True when the system's free plus buffer memory is below g_low_memory_threshold (never when it is 0,
 *  nor when the system cannot say). */
bool SystemNeedsMemoryReleased();

/**
 * Fixes the heap allocator's thresholds for a long-running node: buffers below 32 MiB (messages,
 * blocks, undo records) come from the heap rather than fresh mappings, and freed heap memory is handed
 * back to the system only once 64 MiB of it lie free at the top. Without this, every such buffer
 * and every freed megabyte costs a round of page faults and heap shrinking, which on virtual machines
 * outweighs the work done on the data. These are the values the allocator's own adaptive thresholds
 * reach after the first large buffer is freed; fixing them from the start makes the cost predictable.
 * Call once at process start, before threads are created. Returns false where the allocator has no
 * such settings or refused them.
 */
bool TuneHeapAllocator();

/**
 * Hands the heap's free memory back to the system, wherever in the heap it lies (with the thresholds
 * of TuneHeapAllocator it otherwise stays with the process for reuse). It walks the heap's free
 * blocks: for after an unusual release, such as many peers leaving with large unfinished messages,
 * not after every free. Returns false where the allocator has no such operation.
 */
bool ReleaseFreeHeapMemory();

#endif // TARNWICK_UTIL_RESOURCES_H
