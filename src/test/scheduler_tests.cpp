// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <threadsafety.h>
#include <scheduler.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using SchedClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/** Records task labels and lets the test wait for a number of them. */
class SchedRecorder
{
public:
    // Runs on whichever thread executes the task. The lock is released before notifying, so a
    // woken waiter does not at once block on the mutex.
    void Add(const std::string& label)
    {
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            m_labels.push_back(label);
        }
        m_cv.notify_all();
    }
    /** Waits (bounded, so a broken scheduler fails instead of hanging) until `n` labels came. */
    bool WaitFor(size_t n, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock{m_mutex};
        // The predicate is tested before the first sleep, so labels added before this call count
        // too. On timeout its last value is returned, and extra labels beyond `n` still satisfy
        // it.
        return m_cv.wait_for(lock, limit, [&] { return m_labels.size() >= n; });
    }
    // Returns a copy taken under the lock, so tests can compare it while tasks may still be adding
    // labels.
    std::vector<std::string> Labels()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_labels;
    }

private:
    StdMutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_labels;
};

// The thread keeps a reference to `s`, so the scheduler must outlive the loop. Call it once per
// scheduler: assigning over a std::thread that is still joinable terminates the process.
void SchedStart(CScheduler& s)
{
    s.m_service_thread = std::thread{[&s] { s.RunServiceLoop(); }};
}

} // namespace

TEST(SchedulerTest, EqualDueTimesRunInSchedulingOrderAndEarlierFirst)
{
    CScheduler s;
    SchedRecorder rec;
    // One shared base gives a, b and c exactly the same due time. Reading the clock for each call
    // would make them differ and leave the tie untested.
    const auto t0 = SchedClock::now();
    s.schedule([&] { rec.Add("a"); }, t0 + 40ms);
    s.schedule([&] { rec.Add("b"); }, t0 + 40ms);
    s.schedule([&] { rec.Add("c"); }, t0 + 40ms);
    s.schedule([&] { rec.Add("early"); }, t0 + 5ms);
    s.schedule([&] { rec.Add("past"); }, t0 - 1h);
    // The loop starts after all five tasks are queued, so the order comes from the queue and not
    // from a race between scheduling and running.
    SchedStart(s);
    ASSERT_TRUE(rec.WaitFor(5));
    EXPECT_GE(SchedClock::now(), t0 + 40ms);
    EXPECT_EQ(rec.Labels(), (std::vector<std::string>{"past", "early", "a", "b", "c"}));
    s.stop();
    EXPECT_FALSE(s.AreThreadsServicingQueue());
}

TEST(SchedulerTest, TaskAheadOfEarliestWakesTheLoop)
{
    CScheduler s;
    SchedRecorder rec;
    SchedStart(s);
    s.scheduleAfter([&] { rec.Add("late"); }, 1h);
    // Let the loop go to sleep until the hour-away task before scheduling ahead of it. On a loaded
    // machine the thread may take a while to enter the loop at all: wait for it, then for the sleep.
    const auto deadline = SchedClock::now() + 5s;
    while (!s.AreThreadsServicingQueue() && SchedClock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(s.AreThreadsServicingQueue());
    // A servicing thread has entered the loop but may not be asleep yet, and this pause gives it
    // time to get there.
    std::this_thread::sleep_for(20ms);
    s.scheduleAfter([&] { rec.Add("soon"); }, 0ms);
    // The limit is far below one hour, so a loop that slept on until the first task's due time
    // would fail here.
    ASSERT_TRUE(rec.WaitFor(1, 5s));
    EXPECT_EQ(rec.Labels(), (std::vector<std::string>{"soon"}));
    s.stop();
    // The hour-away task was dropped, not run, by stop.
    EXPECT_EQ(rec.Labels().size(), 1U);
}

TEST(SchedulerTest, ScheduleEveryPeriodIsDelayPlusRunTime)
{
    CScheduler s;
    StdMutex m;
    std::vector<SchedClock::time_point> starts;
    std::condition_variable cv;
    SchedStart(s);
    // Taken before scheduling, so the first start can be checked against a full 50ms delay. The
    // timing checks are lower bounds, since a loaded machine can only add time.
    const auto t0 = SchedClock::now();
    s.scheduleEvery([&] {
        {
            std::lock_guard<std::mutex> lock{m};
            starts.push_back(SchedClock::now());
        }
        cv.notify_all();
        // Sleeps outside the lock, so the waiting test can look at `starts` during the run. These
        // 30ms plus the 50ms delay give the 80ms minimum between starts checked below.
        std::this_thread::sleep_for(30ms);
    },
                    50ms);
    {
        std::unique_lock<std::mutex> lock{m};
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return starts.size() >= 4; }));
    }
    s.stop();
    std::lock_guard<std::mutex> lock{m};
    EXPECT_GE(starts[0] - t0, 50ms);
    for (size_t i = 1; i < starts.size(); ++i) {
        // Each run starts one delay after the previous run finished.
        EXPECT_GE(starts[i] - starts[i - 1], 80ms) << "run " << i;
    }
}

TEST(SchedulerTest, MockForwardMovesEveryTaskEarlierKeepingOrder)
{
    CScheduler s;
    SchedRecorder rec;
    const auto t0 = SchedClock::now();
    s.schedule([&] { rec.Add("a"); }, t0 + 3600s);
    s.schedule([&] { rec.Add("b"); }, t0 + 3600s);
    s.schedule([&] { rec.Add("first"); }, t0 + 3599s);
    s.schedule([&] { rec.Add("two-hours"); }, t0 + 7200s);
    SchedStart(s);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(rec.Labels().empty());
    // Moving everything an hour earlier makes a and b due at t0 and "first" at t0 - 1s, while
    // "two-hours" is still due at t0 + 3600s. So three tasks run, and a and b keep their tie
    // order.
    s.MockForward(3600s);
    ASSERT_TRUE(rec.WaitFor(3, 5s));
    // Gives a wrongly released "two-hours" time to show up before the exact comparison.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rec.Labels(), (std::vector<std::string>{"first", "a", "b"}));
    s.stop();
}

// Deltas of 0 and 3601 seconds must abort, while exactly 3600 is accepted by the test above. The
// string is matched against what the dying process writes to stderr.
TEST(SchedulerDeathTest, MockForwardOutsideOneHourAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CScheduler s;
            s.MockForward(0s);
        },
        "delta_seconds");
    EXPECT_DEATH(
        {
            CScheduler s;
            s.MockForward(3601s);
        },
        "delta_seconds");
}

TEST(SchedulerTest, NothingRunsAfterStop)
{
    CScheduler s;
    SchedRecorder rec;
    SchedStart(s);
    s.scheduleAfter([&] { rec.Add("queued"); }, 100ms);
    s.stop();
    EXPECT_FALSE(s.AreThreadsServicingQueue());
    s.scheduleAfter([&] { rec.Add("after"); }, 0ms);
    // Outlasts the 100ms delay, so the queued task would have come due if stop had left it
    // runnable.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(rec.Labels().empty());
    // A loop entered after stop leaves at once.
    s.RunServiceLoop();
    EXPECT_TRUE(rec.Labels().empty());
}

TEST(SchedulerTest, ThrowingTaskLeavesTheLoopCountRight)
{
    CScheduler s;
    s.scheduleAfter([] { throw std::runtime_error{"task failed"}; }, 0ms);
    // The loop runs on the test's own thread so that the exception can be caught here. Escaping
    // from a std::thread's function, it would terminate the process.
    EXPECT_THROW(s.RunServiceLoop(), std::runtime_error);
    EXPECT_FALSE(s.AreThreadsServicingQueue());
}

TEST(SerialTaskRunnerTest, CallbacksFromThreeThreadsRunOneAtATimeInOrder)
{
    CScheduler s;
    SerialTaskRunner runner{s};
    SchedStart(s);
    constexpr int kPerThread = 300;
    std::atomic<int> in_flight{0};
    std::atomic<bool> overlap{false};
    StdMutex m;
    std::vector<std::pair<int, int>> seen; // (thread, sequence)
    std::condition_variable cv;

    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                runner.insert([&, t, i] {
                    // fetch_add returns the previous value, so anything but 0 means another
                    // callback had begun and not yet finished.
                    if (in_flight.fetch_add(1) != 0) overlap = true;
                    EXPECT_EQ(std::this_thread::get_id(), s.m_service_thread.get_id());
                    {
                        std::lock_guard<std::mutex> lock{m};
                        seen.emplace_back(t, i);
                    }
                    in_flight.fetch_sub(1);
                    cv.notify_all();
                });
            }
        });
    }
    for (auto& p : producers) p.join();
    {
        std::unique_lock<std::mutex> lock{m};
        // Each callback appends one entry, so the count reaches exactly 900.
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return seen.size() == 3 * kPerThread; }));
    }
    s.stop();
    EXPECT_FALSE(overlap);
    std::vector<int> next(3, 0);
    for (const auto& [t, i] : seen) {
        // Order is checked per producer, as the interleaving between producers is free. For
        // example (0,0), (2,0), (0,1) passes, but (0,1) before (0,0) fails because 1 is not the
        // expected 0.
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
    EXPECT_EQ(runner.size(), 0U);
}

TEST(SerialTaskRunnerTest, FlushRunsCallbacksInsertedDuringIt)
{
    CScheduler s;
    SerialTaskRunner runner{s};
    // No loop is started in this test, so flush runs the callbacks on the calling thread and the
    // plain vectors need no lock.
    runner.flush(); // empty: returns at once
    std::vector<int> order;
    std::vector<size_t> sizes_seen;
    runner.insert([&] {
        order.push_back(1);
        // Inserted while 1 is running, this goes behind 2, which is already waiting, hence the
        // order 1, 2, 3.
        runner.insert([&] {
            order.push_back(3);
            sizes_seen.push_back(runner.size());
        });
    });
    runner.insert([&] { order.push_back(2); });
    EXPECT_EQ(runner.size(), 2U);
    runner.flush();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // The last callback does not count itself.
    EXPECT_EQ(sizes_seen, (std::vector<size_t>{0}));
    EXPECT_EQ(runner.size(), 0U);
}

TEST(SerialTaskRunnerTest, ThrowingCallbackLeavesRunnerUsable)
{
    CScheduler s;
    SerialTaskRunner runner{s};
    int ran = 0;
    runner.insert([] { throw std::runtime_error{"callback failed"}; });
    runner.insert([&] { ++ran; });
    EXPECT_THROW(runner.flush(), std::runtime_error);
    // The throwing callback has left the queue and the second one is still waiting, so a second
    // flush carries on from there.
    EXPECT_EQ(runner.size(), 1U);
    runner.flush();
    EXPECT_EQ(ran, 1);
    // The same holds when the scheduler's loop runs the callbacks: the loop passes the exception on,
    // and the next callback is already scheduled for the next loop.
    runner.insert([] { throw std::runtime_error{"callback failed"}; });
    runner.insert([&] { ++ran; });
    EXPECT_THROW(s.RunServiceLoop(), std::runtime_error);
    std::thread loop{[&] { s.RunServiceLoop(); }};
    // Polls for at most about 5s. A size of 0 can be seen while the last callback is still
    // running, so `ran` is read only after the join.
    for (int i = 0; i < 500 && runner.size() != 0; ++i) std::this_thread::sleep_for(10ms);
    // Must come before the join, since the loop would otherwise keep waiting for tasks and the
    // join would not return.
    s.stop();
    loop.join();
    EXPECT_EQ(ran, 2);
}

TEST(SerialTaskRunnerTest, DestroyingRunnerDropsPendingCallbacks)
{
    CScheduler s;
    auto token = std::make_shared<int>(0);
    bool ran = false;
    {
        SerialTaskRunner runner{s};
        runner.insert([&ran, token] { ran = true; });
        // One owner is the local `token` and the other is the copy captured by the pending
        // callback. Falling back to 1 after the block shows that the callback was destroyed along
        // with its captures.
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(ran);
}

// The loop is started inside the death statement so that its thread exists in the process that is
// to die. The wait ensures the loop is already counted as servicing when flush is called.
TEST(SerialTaskRunnerDeathTest, FlushWhileTheLoopRunsAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CScheduler s;
            SerialTaskRunner runner{s};
            SchedStart(s);
            while (!s.AreThreadsServicingQueue()) std::this_thread::yield();
            runner.flush();
        },
        "AreThreadsServicingQueue");
}
