// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/resources.h>

#include <logging.h>
#include <util/check.h>
#include <util/syserror.h>

#include <algorithm>
#include <climits>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>

std::atomic<uint64_t> g_low_memory_threshold{0};

int RaiseFileDescriptorLimit(int min_fd)
{
    Assert(min_fd >= 0);
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return min_fd;
    if (limit.rlim_cur == RLIM_INFINITY) return INT_MAX;
    if (limit.rlim_cur < static_cast<rlim_t>(min_fd)) {
        limit.rlim_cur = std::min(static_cast<rlim_t>(min_fd), limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
        // Whatever the system made of the request is what counts.
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return min_fd;
        if (limit.rlim_cur == RLIM_INFINITY) return INT_MAX;
    }
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

void ScheduleBatchPriority()
{
    const sched_param param{};
    const int rc{pthread_setschedparam(pthread_self(), SCHED_BATCH, &param)};
    if (rc != 0) LogInfo("Failed to pthread_setschedparam: %s\n", SystemErrorText(rc));
}

bool SystemNeedsMemoryReleased()
{
    const uint64_t threshold{g_low_memory_threshold.load(std::memory_order_relaxed)};
    if (threshold == 0) return false;
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return false;
    // In 128 bits: the product of a memory size and its unit may not fit in 64.
    const unsigned __int128 available{(static_cast<unsigned __int128>(info.freeram) + info.bufferram) * info.mem_unit};
    return available < threshold;
}

bool TuneHeapAllocator()
{
#ifdef __GLIBC__
    // Setting either threshold turns the allocator's adaptation off, so both are set.
    constexpr int mmap_threshold{32 << 20};
    constexpr int trim_threshold{64 << 20};
    return mallopt(M_MMAP_THRESHOLD, mmap_threshold) == 1 && mallopt(M_TRIM_THRESHOLD, trim_threshold) == 1;
#else
    return false;
#endif
}

bool ReleaseFreeHeapMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
    return true;
#else
    return false;
#endif
}
