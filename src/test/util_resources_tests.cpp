// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/resources.h>

#include <test/util/logcapture.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <thread>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/** Runs body in a forked child (whose limits may be changed freely) and returns its exit status. */
template <typename F>
int InChild(F body)
{
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(body());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

rlim_t SoftLimit()
{
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

bool SetLimits(rlim_t soft, rlim_t hard)
{
    const struct rlimit limit {soft, hard};
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(ResourcesTest, FileDescriptorLimitRisesToTheHardLimitAndNoFurther)
{
    EXPECT_EQ(InChild([] {
                  // A soft limit below the hard one is raised to what is asked.
                  if (!SetLimits(64, 512)) return 10;
                  if (RaiseFileDescriptorLimit(100) != 100) return 11;
                  if (SoftLimit() != 100) return 12;
                  // Asking for less leaves it where it is and reports it.
                  if (RaiseFileDescriptorLimit(50) != 100) return 13;
                  if (RaiseFileDescriptorLimit(0) != 100) return 14;
                  if (SoftLimit() != 100) return 15;
                  // Asking beyond the hard limit stops at the hard limit.
                  if (RaiseFileDescriptorLimit(5000) != 512) return 16;
                  if (SoftLimit() != 512) return 17;
                  if (RaiseFileDescriptorLimit(INT_MAX) != 512) return 18;
                  return 0;
              }),
              0);
}

TEST(ResourcesDeathTest, NegativeFileDescriptorCountStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(RaiseFileDescriptorLimit(-1), "Assertion `min_fd >= 0' failed");
}

TEST(ResourcesTest, BatchPriorityAppliesToTheCallingThread)
{
    int policy_after = -1;
    std::thread worker{[&] {
        ScheduleBatchPriority();
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policy_after, &param);
    }};
    worker.join();
    EXPECT_EQ(policy_after, SCHED_BATCH);

    // Other threads keep their policy.
    int own_policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &own_policy, &param);
    EXPECT_NE(own_policy, SCHED_BATCH);
}

TEST(ResourcesTest, BatchPriorityFailureIsLoggedAndIgnored)
{
    // In a child whose scheduler changes are refused by a system-call filter.
    EXPECT_EQ(InChild([] {
                  sock_filter filter[] = {
                      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_setscheduler, 0, 1),
                      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
                      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                  };
                  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
                  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
                      return 10;
                  }
                  LogCapture capture;
                  ScheduleBatchPriority();
                  if (!capture.Contains("Failed to pthread_setschedparam: Operation not permitted (1)")) return 11;
                  int policy = -1;
                  sched_param param{};
                  pthread_getschedparam(pthread_self(), &policy, &param);
                  return policy == SCHED_BATCH ? 12 : 0;
              }),
              0);
}

TEST(ResourcesTest, MemoryReleaseFollowsTheThreshold)
{
    const uint64_t saved{g_low_memory_threshold.load()};
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    const uint64_t total{static_cast<uint64_t>(info.totalram) * info.mem_unit};

    g_low_memory_threshold = 0; // off
    EXPECT_FALSE(SystemNeedsMemoryReleased());
    g_low_memory_threshold = total + 1; // more than the machine has: always short
    EXPECT_TRUE(SystemNeedsMemoryReleased());
    g_low_memory_threshold = std::numeric_limits<uint64_t>::max();
    EXPECT_TRUE(SystemNeedsMemoryReleased());
    g_low_memory_threshold = 1; // a single byte is always free
    EXPECT_FALSE(SystemNeedsMemoryReleased());
    g_low_memory_threshold = saved;
}

} // namespace
