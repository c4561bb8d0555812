#include <threadsafety.h>
#include <checkqueue.h>
#include <util/threadnames.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Failure = std::pair<int, std::string>;

/** A check that counts its runs, notes its thread's label and fails when told to. */
struct TestCheck {
    int id{0};
    bool fail{false};
    std::atomic<int>* runs{nullptr};
    std::chrono::microseconds delay{0};
    std::mutex* names_mutex{nullptr};
    std::set<std::string>* names{nullptr};

    std::optional<Failure> operator()()
    {
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        if (runs) runs->fetch_add(1);
        if (names) {
            std::lock_guard<std::mutex> lock(*names_mutex);
            names->insert(util::ThreadGetInternalName());
        }
        if (fail) return Failure{id, "check " + std::to_string(id)};
        return std::nullopt;
    }
};

using Queue = CCheckQueue<TestCheck>;
using Control = CCheckQueueControl<TestCheck>;

std::vector<TestCheck> MakeChecks(int first, int count, std::atomic<int>& runs, const std::set<int>& failing = {})
{
    std::vector<TestCheck> v;
    for (int i = first; i < first + count; ++i) v.push_back(TestCheck{i, failing.count(i) > 0, &runs});
    return v;
}

} // namespace

static_assert(std::is_same_v<CCheckQueue<TestCheck>, CCheckQueue<TestCheck, Failure>>);

TEST(CheckQueue, AllPassRunsEveryCheckOnce)
{
    for (int workers : {0, 1, 3, 15}) {
        Queue queue{/*batch_size=*/128, workers};
        EXPECT_EQ(queue.HasThreads(), workers > 0);
        for (int block = 0; block < 5; ++block) {
            std::atomic<int> runs{0};
            const int sizes[] = {0, 1, 7, 128, 1000, 3};
            int total = 0;
            Control control{&queue};
            for (int n : sizes) {
                control.Add(MakeChecks(total, n, runs));
                total += n;
            }
            EXPECT_EQ(control.Complete(), std::nullopt) << workers;
            EXPECT_EQ(runs.load(), total) << workers;
        }
    }
}

TEST(CheckQueue, MasterAloneTakesBatchesFromTheEnd)
{
    // With no workers a batch is max(1, min(batch, pending / 2)) checks from the end, run in order.
    struct Case {
        int count;
        std::set<int> failing;
        unsigned batch;
        int expected_failure;
        int expected_runs;
    };
    const Case cases[] = {
        // 10 pending: first batch is 5..9, which fails at 7 after running 5, 6, 7.
        {10, {2, 7}, 128, 7, 3},
        // Only 2 fails: 5..9 (5 runs), then 5 pending -> 3,4, then 3 pending -> 2, which fails.
        {10, {2}, 128, 2, 8},
        // Batch size 2 caps each take: 8,9 then 6,7 then 4,5 -> fails at 4 after 5 runs.
        {10, {1, 4}, 2, 4, 5},
        // One check: a batch of one.
        {1, {0}, 128, 0, 1},
    };
    for (const auto& c : cases) {
        Queue queue{c.batch, 0};
        std::atomic<int> runs{0};
        Control control{&queue};
        control.Add(MakeChecks(0, c.count, runs, c.failing));
        const auto result = control.Complete();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->first, c.expected_failure);
        EXPECT_EQ(result->second, "check " + std::to_string(c.expected_failure));
        EXPECT_EQ(runs.load(), c.expected_runs);
    }
}

TEST(CheckQueue, FirstFailureWithWorkersAndResetAfterwards)
{
    for (int workers : {0, 2, 15}) {
        Queue queue{128, workers};
        for (int fail_at : {0, 500, 1999}) {
            std::atomic<int> runs{0};
            {
                Control control{&queue};
                control.Add(MakeChecks(0, 1000, runs, {fail_at}));
                control.Add(MakeChecks(1000, 1000, runs, {fail_at}));
                const auto result = control.Complete();
                ASSERT_TRUE(result.has_value()) << workers << " " << fail_at;
                EXPECT_EQ(result->first, fail_at);
                EXPECT_LE(runs.load(), 2000);
            }
            // The next block starts with an empty result.
            Control next{&queue};
            next.Add(MakeChecks(0, 50, runs));
            EXPECT_EQ(next.Complete(), std::nullopt);
        }
        // Several failures: the result is one of them.
        std::atomic<int> runs{0};
        Control control{&queue};
        control.Add(MakeChecks(0, 300, runs, {10, 20, 290}));
        const auto result = control.Complete();
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->first == 10 || result->first == 20 || result->first == 290);
    }
}

TEST(CheckQueue, EmptyAddAndEmptyComplete)
{
    for (int workers : {0, 4}) {
        Queue queue{128, workers};
        Control control{&queue};
        control.Add({});
        EXPECT_EQ(control.Complete(), std::nullopt);
    }
    // Without a queue the control does nothing at all.
    Control none{nullptr};
    std::atomic<int> runs{0};
    none.Add(MakeChecks(0, 3, runs, {1}));
    EXPECT_EQ(none.Complete(), std::nullopt);
    EXPECT_EQ(runs.load(), 0);
}

TEST(CheckQueue, ControlDestructionWaitsForAddedChecks)
{
    for (int workers : {0, 3}) {
        Queue queue{128, workers};
        auto runs = std::make_unique<std::atomic<int>>(0);
        {
            Control control{&queue};
            std::vector<TestCheck> checks;
            for (int i = 0; i < 40; ++i) checks.push_back(TestCheck{i, false, runs.get(), std::chrono::microseconds{200}});
            control.Add(std::move(checks));
            // Destroyed without Complete, as when connecting a block fails early.
        }
        EXPECT_EQ(runs->load(), 40) << workers;
        // The control mutex is free again: a completed control only unlocks it.
        {
            Control control{&queue};
            EXPECT_EQ(control.Complete(), std::nullopt);
        }
        const bool control_free = queue.m_control_mutex.try_lock();
        EXPECT_TRUE(control_free);
        if (control_free) queue.m_control_mutex.unlock();
    }
}

TEST(CheckQueue, WorkersAreNamed)
{
    constexpr int WORKERS = 4;
    Queue queue{1, WORKERS};
    StdMutex names_mutex;
    std::set<std::string> names;
    util::ThreadSetInternalName("master");
    std::atomic<int> runs{0};
    Control control{&queue};
    std::vector<TestCheck> checks;
    for (int i = 0; i < 200; ++i) {
        checks.push_back(TestCheck{i, false, &runs, std::chrono::microseconds{100}, &names_mutex, &names});
    }
    control.Add(std::move(checks));
    EXPECT_EQ(control.Complete(), std::nullopt);
    EXPECT_EQ(runs.load(), 200);
    std::set<std::string> allowed{"master"};
    for (int i = 0; i < WORKERS; ++i) allowed.insert("scriptch." + std::to_string(i));
    bool worker_seen = false;
    for (const auto& n : names) {
        EXPECT_TRUE(allowed.count(n)) << n;
        worker_seen |= n.rfind("scriptch.", 0) == 0;
    }
    EXPECT_TRUE(worker_seen);
    util::ThreadSetInternalName("");
}

TEST(CheckQueue, FifteenWorkersManyBlocksConcurrentAdds)
{
    // Meant to run clean under ThreadSanitizer as well.
    Queue queue{128, 15};
    for (int block = 0; block < 20; ++block) {
        std::atomic<int> runs{0};
        Control control{&queue};
        const int fail_at = block % 2 == 0 ? -1 : block * 37;
        int total = 0;
        for (int tx = 0; tx < 40; ++tx) {
            const int n = 1 + (tx * 7 + block) % 23;
            control.Add(MakeChecks(total, n, runs, fail_at >= 0 ? std::set<int>{fail_at} : std::set<int>{}));
            total += n;
        }
        const auto result = control.Complete();
        if (fail_at < 0 || fail_at >= total) {
            EXPECT_EQ(result, std::nullopt) << block;
            EXPECT_EQ(runs.load(), total);
        } else {
            ASSERT_TRUE(result.has_value()) << block;
            EXPECT_EQ(result->first, fail_at);
        }
    }
}
