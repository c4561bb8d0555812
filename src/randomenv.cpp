#include <randomenv.h>

#include <crypto/cleanse.h>

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

#include <cpuid.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

/** Hashes a trivially copyable value as its bytes. */
template <typename T>
CSHA512& operator<<(CSHA512& hasher, const T& data)
{
    static_assert(!std::is_same_v<std::decay_t<T>, char*>, "hash strings with AddText");
    static_assert(std::is_trivially_copyable_v<T>);
    hasher.Write(reinterpret_cast<const unsigned char*>(&data), sizeof(data));
    return hasher;
}

void AddText(CSHA512& hasher, const char* text)
{
    if (!text) return;
    const size_t len = std::strlen(text) + 1; // the terminator separates consecutive texts
    hasher << len;
    hasher.Write(reinterpret_cast<const unsigned char*>(text), len);
}

/** Hashes up to max_bytes of a file, if it can be read. */
void AddFile(CSHA512& hasher, const char* path, size_t max_bytes = 1 << 20)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return;
    unsigned char buf[4096];
    size_t total = 0;
    while (total < max_bytes) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        hasher.Write(buf, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
    }
    hasher << total;
    close(fd);
    CleanseMemory(buf, sizeof(buf));
}

void AddClock(CSHA512& hasher, clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    hasher << ts;
}

void AddCpuid(CSHA512& hasher, uint32_t leaf, uint32_t subleaf)
{
    uint32_t ax, bx, cx, dx;
    __cpuid_count(leaf, subleaf, ax, bx, cx, dx);
    hasher << leaf << subleaf << ax << bx << cx << dx;
}

void AddAllCpuid(CSHA512& hasher)
{
    uint32_t max = __get_cpuid_max(0, nullptr);
    for (uint32_t leaf = 0; leaf <= max && leaf <= 0x1f; ++leaf) {
        // Leaves 4, 7, 0xb and 0xd have several sub-leaves; a handful of each is enough.
        const uint32_t subleaves = (leaf == 4 || leaf == 7 || leaf == 0xb || leaf == 0xd) ? 8 : 1;
        for (uint32_t sub = 0; sub < subleaves; ++sub) AddCpuid(hasher, leaf, sub);
    }
    const uint32_t ext_max = __get_cpuid_max(0x80000000, nullptr);
    for (uint32_t leaf = 0x80000000; leaf <= ext_max && leaf <= 0x80000020; ++leaf) AddCpuid(hasher, leaf, 0);
}

} // namespace

void RandAddDynamicEnv(CSHA512& hasher)
{
    // Clocks.
    AddClock(hasher, CLOCK_MONOTONIC);
    AddClock(hasher, CLOCK_REALTIME);
    AddClock(hasher, CLOCK_BOOTTIME);
    AddClock(hasher, CLOCK_PROCESS_CPUTIME_ID);
    AddClock(hasher, CLOCK_THREAD_CPUTIME_ID);
    hasher << std::chrono::system_clock::now().time_since_epoch().count();
    hasher << std::chrono::steady_clock::now().time_since_epoch().count();
    hasher << std::chrono::high_resolution_clock::now().time_since_epoch().count();

    // Resource usage of the process.
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) hasher << usage;

    // Kernel statistics that move all the time.
    AddFile(hasher, "/proc/diskstats");
    AddFile(hasher, "/proc/vmstat");
    AddFile(hasher, "/proc/schedstat");
    AddFile(hasher, "/proc/zoneinfo");
    AddFile(hasher, "/proc/meminfo");
    AddFile(hasher, "/proc/softirqs");
    AddFile(hasher, "/proc/stat");
    AddFile(hasher, "/proc/self/schedstat");
    AddFile(hasher, "/proc/self/status");

    // Stack addresses differ per thread and per run.
    void* addr = __builtin_frame_address(0);
    hasher << addr;
    hasher << std::this_thread::get_id();
}

void RandAddStaticEnv(CSHA512& hasher)
{
    // Processor identity and features.
    AddAllCpuid(hasher);

    // Host and kernel.
    utsname name{};
    if (uname(&name) != -1) {
        AddText(hasher, name.sysname);
        AddText(hasher, name.nodename);
        AddText(hasher, name.release);
        AddText(hasher, name.version);
        AddText(hasher, name.machine);
    }
    char hostname[256] = {};
    if (gethostname(hostname, sizeof(hostname) - 1) == 0) AddText(hasher, hostname);
    AddFile(hasher, "/proc/sys/kernel/random/boot_id");
    AddFile(hasher, "/proc/cpuinfo", 1 << 16);
    AddFile(hasher, "/proc/self/cmdline");

    // Process identity.
    hasher << getpid() << getppid() << getsid(0) << getpgid(0) << getuid() << geteuid() << getgid() << getegid();

    // The environment.
    for (char** env = environ; env && *env; ++env) AddText(hasher, *env);

    // Memory layout (address-space randomisation).
    void* heap = &hasher; // the caller's object, wherever it lives
    void* code = reinterpret_cast<void*>(&RandAddStaticEnv);
    void* data = reinterpret_cast<void*>(&environ);
    hasher << heap << code << data;

    // Clock resolutions.
    timespec res{};
    clock_getres(CLOCK_MONOTONIC, &res);
    hasher << res;
    clock_getres(CLOCK_REALTIME, &res);
    hasher << res;
}
