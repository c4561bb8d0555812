// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_SCHEDULER_H
#define TARNWICK_SCHEDULER_H

#include <sync.h>
#include <threadsafety.h>
#include <util/task_runner.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <thread>

/**
 * Runs timed tasks on a background thread (the "scheduler" thread).
 *
 * Start-up launches one thread whose body is RunServiceLoop() and stores it in m_service_thread;
 * stop() ends the loop and joins that thread, and must be called before destruction.
 */
class CScheduler
{
public:
    CScheduler();
    ~CScheduler();

    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    std::thread m_service_thread;

    typedef std::function<void()> Function;

    /** Queues `f` to run at `time`, after every task already due at that same time. */
    void schedule(Function f, std::chrono::steady_clock::time_point time) EXCLUSIVE_LOCKS_REQUIRED(!newTaskMutex);

    /** Queues `f` to run `delta` from now. */
    void scheduleAfter(Function f, std::chrono::milliseconds delta) EXCLUSIVE_LOCKS_REQUIRED(!newTaskMutex)
    {
        schedule(std::move(f), std::chrono::steady_clock::now() + delta);
    }

    /** Runs `f` every `delta` until the scheduler stops; each period counts from the end of the previous run. */
    void scheduleEvery(Function f, std::chrono::milliseconds delta) EXCLUSIVE_LOCKS_REQUIRED(!newTaskMutex);

    /** Moves every queued task `delta_seconds` earlier (1 to 3600 seconds; anything else aborts). */
    void MockForward(std::chrono::seconds delta_seconds) EXCLUSIVE_LOCKS_REQUIRED(!newTaskMutex);

    /** The body of the service thread: runs due tasks until stop(). */
    void RunServiceLoop() EXCLUSIVE_LOCKS_REQUIRED(!newTaskMutex);

    /** Ends the service loop after the task it is running, if any; queued tasks never run. */
    void stop() EXCLUSIVE_LOCKS_REQUIRED(!newTaskMutex);

    /** Whether some thread is inside RunServiceLoop(). */
    bool AreThreadsServicingQueue() const EXCLUSIVE_LOCKS_REQUIRED(!newTaskMutex);

private:
    mutable Mutex newTaskMutex;
    std::condition_variable newTaskScheduled;
    std::multimap<std::chrono::steady_clock::time_point, Function> taskQueue GUARDED_BY(newTaskMutex);
    int32_t nThreadsServicingQueue GUARDED_BY(newTaskMutex){0};
    bool stopRequested GUARDED_BY(newTaskMutex){false};
};

/**
 * Runs callbacks one at a time, in insertion order, each as a task of a scheduler.
 *
 * Neither its own lock nor the scheduler's is held while a callback runs.
 */
class SerialTaskRunner : public util::TaskRunnerInterface
{
public:
    explicit SerialTaskRunner(CScheduler& scheduler) : m_scheduler{scheduler} {}

    void insert(std::function<void()> func) override EXCLUSIVE_LOCKS_REQUIRED(!m_callbacks_mutex);
    /** Runs every pending callback on the caller's thread; no thread may be in the scheduler's loop,
     *  and it must not be called from inside a callback of this runner. */
    void flush() override EXCLUSIVE_LOCKS_REQUIRED(!m_callbacks_mutex);
    /** Pending callbacks; the one being run is not counted. */
    size_t size() override EXCLUSIVE_LOCKS_REQUIRED(!m_callbacks_mutex);

private:
    CScheduler& m_scheduler;

    Mutex m_callbacks_mutex;
    std::list<std::function<void()>> m_callbacks_pending GUARDED_BY(m_callbacks_mutex);
    bool m_are_callbacks_running GUARDED_BY(m_callbacks_mutex){false};

    void MaybeScheduleProcessQueue() EXCLUSIVE_LOCKS_REQUIRED(!m_callbacks_mutex);
    void ProcessQueue() EXCLUSIVE_LOCKS_REQUIRED(!m_callbacks_mutex);
};

#endif // TARNWICK_SCHEDULER_H
