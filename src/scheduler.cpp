// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <scheduler.h>

#include <util/check.h>

#include <utility>

CScheduler::CScheduler() = default;

CScheduler::~CScheduler()
{
    // An unjoined m_service_thread terminates the process in its own destructor.
    Assert(WITH_LOCK(newTaskMutex, return nThreadsServicingQueue) == 0);
}

void CScheduler::RunServiceLoop()
{
    WAIT_LOCK(newTaskMutex, lock);
    ++nThreadsServicingQueue;

    // Keeps the count right when a task throws and the exception leaves the loop.
    struct CountGuard {
        CScheduler& s;
        ~CountGuard() NO_THREAD_SAFETY_ANALYSIS
        {
            --s.nThreadsServicingQueue;
            s.newTaskScheduled.notify_one();
        }
    } guard{*this};

    while (!stopRequested) {
        while (!stopRequested && taskQueue.empty()) {
            newTaskScheduled.wait(lock);
        }
        // Sleep until the earliest task is due; a new earlier task, a mock-forward or stop wakes us.
        while (!stopRequested && !taskQueue.empty()) {
            const std::chrono::steady_clock::time_point due = taskQueue.begin()->first;
            newTaskScheduled.wait_until(lock, due);
            if (std::chrono::steady_clock::now() >= due) break;
        }
        if (stopRequested || taskQueue.empty()) continue;

        Function f = taskQueue.begin()->second;
        taskQueue.erase(taskQueue.begin());

        // Run without the lock so that tasks may schedule further tasks.
        lock.unlock();
        try {
            f();
        } catch (...) {
            lock.lock();
            throw;
        }
        lock.lock();
    }
}

void CScheduler::schedule(Function f, std::chrono::steady_clock::time_point t)
{
    {
        LOCK(newTaskMutex);
        // A multimap inserts after every element with an equal key.
        taskQueue.emplace(t, std::move(f));
    }
    newTaskScheduled.notify_one();
}

void CScheduler::MockForward(std::chrono::seconds delta_seconds)
{
    Assert(delta_seconds > std::chrono::seconds{0} && delta_seconds <= std::chrono::hours{1});
    {
        LOCK(newTaskMutex);
        std::multimap<std::chrono::steady_clock::time_point, Function> moved;
        for (auto& [time, task] : taskQueue) {
            moved.emplace_hint(moved.end(), time - delta_seconds, std::move(task));
        }
        taskQueue = std::move(moved);
    }
    newTaskScheduled.notify_one();
}

static void Repeat(CScheduler& s, CScheduler::Function f, std::chrono::milliseconds delta)
{
    f();
    s.scheduleAfter([=, &s] { Repeat(s, f, delta); }, delta);
}

void CScheduler::scheduleEvery(Function f, std::chrono::milliseconds delta)
{
    scheduleAfter([this, f = std::move(f), delta] { Repeat(*this, f, delta); }, delta);
}

void CScheduler::stop()
{
    WITH_LOCK(newTaskMutex, stopRequested = true);
    newTaskScheduled.notify_all();
    if (m_service_thread.joinable()) m_service_thread.join();
}

bool CScheduler::AreThreadsServicingQueue() const
{
    LOCK(newTaskMutex);
    return nThreadsServicingQueue != 0;
}

void SerialTaskRunner::MaybeScheduleProcessQueue()
{
    {
        LOCK(m_callbacks_mutex);
        if (m_are_callbacks_running || m_callbacks_pending.empty()) return;
    }
    m_scheduler.schedule([this] { ProcessQueue(); }, std::chrono::steady_clock::now());
}

void SerialTaskRunner::ProcessQueue()
{
    std::function<void()> callback;
    {
        LOCK(m_callbacks_mutex);
        if (m_are_callbacks_running || m_callbacks_pending.empty()) return;
        m_are_callbacks_running = true;
        callback = std::move(m_callbacks_pending.front());
        m_callbacks_pending.pop_front();
    }

    // Clears the running flag and schedules the next callback even when this one throws.
    struct RaiiCallbacksRunning {
        SerialTaskRunner* instance;
        explicit RaiiCallbacksRunning(SerialTaskRunner* in) : instance{in} {}
        ~RaiiCallbacksRunning()
        {
            WITH_LOCK(instance->m_callbacks_mutex, instance->m_are_callbacks_running = false);
            instance->MaybeScheduleProcessQueue();
        }
    } raii_callbacks_running{this};

    callback();
}

void SerialTaskRunner::insert(std::function<void()> func)
{
    WITH_LOCK(m_callbacks_mutex, m_callbacks_pending.emplace_back(std::move(func)));
    MaybeScheduleProcessQueue();
}

void SerialTaskRunner::flush()
{
    Assert(!m_scheduler.AreThreadsServicingQueue());
    bool should_continue = true;
    while (should_continue) {
        ProcessQueue();
        should_continue = WITH_LOCK(m_callbacks_mutex, return !m_callbacks_pending.empty());
    }
}

size_t SerialTaskRunner::size()
{
    LOCK(m_callbacks_mutex);
    return m_callbacks_pending.size();
}
