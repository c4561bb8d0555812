// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UTIL_TASK_RUNNER_H
#define TARNWICK_UTIL_TASK_RUNNER_H

#include <cstddef>
#include <functional>

namespace util {
/** A queue of callbacks that some executor runs later. */
class TaskRunnerInterface
{
public:
    virtual ~TaskRunnerInterface() = default;
    /** Queues a callback; the caller never waits for it. */
    virtual void insert(std::function<void()> func) = 0;
    /** Runs every queued callback on the calling thread, including ones queued meanwhile. */
    virtual void flush() = 0;
    /** Number of callbacks queued and not yet started. */
    virtual size_t size() = 0;
};
} // namespace util

#endif // TARNWICK_UTIL_TASK_RUNNER_H
