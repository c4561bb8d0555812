#include <random.h>

#include <crypto/cleanse.h>
#include <crypto/sha256.h>
#include <crypto/sha512.h>
#include <logging.h>
#include <randomenv.h>
#include <sync.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <cpuid.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

[[noreturn]] void RandFailure()
{
    LogError("Failed to read randomness, aborting\n");
    std::abort();
}

inline int64_t GetPerformanceCounter() noexcept
{
    return static_cast<int64_t>(__builtin_ia32_rdtsc());
}

// --- Processor random-number instructions ---------------------------------------------------

bool g_rdrand_supported = false;
bool g_rdseed_supported = false;

/** One RDRAND value; the instruction may fail transiently, so a few tries are made. False when it
 *  kept failing: the caller then skips it. */
bool RdRand64(uint64_t& out) noexcept
{
    for (int i = 0; i < 10; ++i) {
        unsigned char ok;
        __asm__ volatile("rdrand %0; setc %1" : "=r"(out), "=qm"(ok) : : "cc");
        if (ok) return true;
    }
    return false;
}

/** One RDSEED value; RDSEED fails whenever its entropy pool is drained, so it is retried with pauses
 *  a bounded number of times. */
bool RdSeed64(uint64_t& out) noexcept
{
    for (int i = 0; i < 1000; ++i) {
        unsigned char ok;
        __asm__ volatile("rdseed %0; setc %1" : "=r"(out), "=qm"(ok) : : "cc");
        if (ok) return true;
        __asm__ volatile("pause");
    }
    return false;
}

/** A source that fails outright, returns all-ones words or repeats itself is broken (some processors
 *  ship such firmware); it is then not used at all. */
template <typename Fn>
bool HardwareSourceLooksSound(Fn draw)
{
    uint64_t v[4];
    for (auto& x : v) {
        if (!draw(x)) return false;
        if (x == 0 || x == ~uint64_t{0}) return false;
    }
    return !(v[0] == v[1] || v[1] == v[2] || v[2] == v[3] || v[0] == v[2]);
}

void InitHardwareRand()
{
    uint32_t eax, ebx, ecx, edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_RDRND)) {
        g_rdrand_supported = HardwareSourceLooksSound(RdRand64);
    }
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        if (ebx & bit_RDSEED) g_rdseed_supported = HardwareSourceLooksSound(RdSeed64);
    }
}

void SeedHardwareFast(CSHA512& hasher) noexcept
{
    if (g_rdrand_supported) {
        uint64_t out;
        if (RdRand64(out)) hasher.Write(reinterpret_cast<const unsigned char*>(&out), sizeof(out));
    }
}

void SeedHardwareSlow(CSHA512& hasher) noexcept
{
    if (g_rdseed_supported) {
        for (int i = 0; i < 4; ++i) {
            uint64_t out;
            if (RdSeed64(out)) hasher.Write(reinterpret_cast<const unsigned char*>(&out), sizeof(out));
        }
        return;
    }
    if (g_rdrand_supported) {
        // Without RDSEED, XOR many RDRAND outputs per word so that each word spans reseeds of the
        // generator behind it.
        for (int i = 0; i < 4; ++i) {
            uint64_t acc = 0;
            int good = 0;
            for (int j = 0; j < 1024; ++j) {
                uint64_t out;
                if (RdRand64(out)) {
                    acc ^= out;
                    ++good;
                }
            }
            if (good) hasher.Write(reinterpret_cast<const unsigned char*>(&acc), sizeof(acc));
        }
    }
}

// --- Operating-system source ------------------------------------------------------------------

/** 32 bytes from the operating system. getrandom may return early on a signal or with fewer bytes
 *  than asked; both are retried. Without getrandom, /dev/urandom is read the same way. */
void GetOSRand(unsigned char* ent32)
{
    size_t got = 0;
    while (got < 32) {
        const ssize_t n = getrandom(ent32 + got, 32 - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSYS) break;
            RandFailure();
        }
        got += static_cast<size_t>(n);
    }
    if (got == 32) return;

    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd == -1) RandFailure();
    while (got < 32) {
        const ssize_t n = read(fd, ent32 + got, 32 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            RandFailure();
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
}

// --- The pool -----------------------------------------------------------------------------------

class RNGState
{
    Mutex m_mutex;
    /** The pool: each extraction hashes it with the new entropy and replaces it by half of the digest. */
    unsigned char m_state[32] GUARDED_BY(m_mutex) = {0};
    uint64_t m_counter GUARDED_BY(m_mutex) = 0;
    bool m_strongly_seeded GUARDED_BY(m_mutex) = false;

    Mutex m_events_mutex;
    CSHA256 m_events_hasher GUARDED_BY(m_events_mutex);

public:
    RNGState() noexcept { InitHardwareRand(); }

    void AddEvent(uint32_t event_info) noexcept EXCLUSIVE_LOCKS_REQUIRED(!m_events_mutex)
    {
        LOCK(m_events_mutex);
        m_events_hasher.Write(reinterpret_cast<const unsigned char*>(&event_info), sizeof(event_info));
        // Only the low bits of the counter carry much entropy.
        const uint32_t perfcounter = static_cast<uint32_t>(GetPerformanceCounter() & 0xffffffff);
        m_events_hasher.Write(reinterpret_cast<const unsigned char*>(&perfcounter), sizeof(perfcounter));
    }

    /** Feeds the events gathered so far into hasher, keeping their digest as the new event state. */
    void SeedEvents(CSHA512& hasher) noexcept EXCLUSIVE_LOCKS_REQUIRED(!m_events_mutex)
    {
        LOCK(m_events_mutex);
        unsigned char events_hash[32];
        m_events_hasher.Finalize(events_hash);
        hasher.Write(events_hash, 32);
        m_events_hasher.Reset();
        m_events_hasher.Write(events_hash, 32);
        CleanseMemory(events_hash, sizeof(events_hash));
    }

    /** Mixes hasher's input into the pool and extracts num (at most 32) bytes. Returns whether the
     *  pool has ever been seeded strongly (including by this call when strong_seed is set). */
    bool MixExtract(unsigned char* out, size_t num, CSHA512&& hasher, bool strong_seed) noexcept
        EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        Assert(num <= 32);
        unsigned char buf[64];
        bool ret;
        {
            LOCK(m_mutex);
            ret = (m_strongly_seeded |= strong_seed);
            hasher.Write(m_state, 32);
            hasher.Write(reinterpret_cast<const unsigned char*>(&m_counter), sizeof(m_counter));
            ++m_counter;
            hasher.Finalize(buf);
            std::memcpy(m_state, buf + 32, 32);
        }
        if (num) {
            Assert(out != nullptr);
            std::memcpy(out, buf, num);
        }
        hasher.Reset();
        CleanseMemory(buf, sizeof(buf));
        return ret;
    }
};

RNGState& GetRNGState() noexcept
{
    // Never destroyed, so that code running during exit can still draw randomness.
    static RNGState* const g_rng = new RNGState();
    return *g_rng;
}

void SeedTimestamp(CSHA512& hasher) noexcept
{
    const int64_t perfcounter = GetPerformanceCounter();
    hasher.Write(reinterpret_cast<const unsigned char*>(&perfcounter), sizeof(perfcounter));
}

void SeedFast(CSHA512& hasher) noexcept
{
    unsigned char buffer[32];
    // The stack address differs per thread and per run.
    const unsigned char* ptr = buffer;
    hasher.Write(reinterpret_cast<const unsigned char*>(&ptr), sizeof(ptr));
    SeedHardwareFast(hasher);
    SeedTimestamp(hasher);
}

void SeedSlow(CSHA512& hasher, RNGState& rng) noexcept
{
    unsigned char buffer[32];
    SeedFast(hasher);
    GetOSRand(buffer);
    hasher.Write(buffer, sizeof(buffer));
    rng.SeedEvents(hasher);
    SeedHardwareSlow(hasher);
    SeedTimestamp(hasher);
    CleanseMemory(buffer, sizeof(buffer));
}

void SeedPeriodic(CSHA512& hasher, RNGState& rng) noexcept
{
    SeedFast(hasher);
    SeedTimestamp(hasher);
    rng.SeedEvents(hasher);
    const auto old_size = hasher.Size();
    RandAddDynamicEnv(hasher);
    LogDebug(VLog::RAND, "Feeding %i bytes of dynamic environment data into RNG\n", hasher.Size() - old_size);
    SeedTimestamp(hasher);
}

void SeedStartup(CSHA512& hasher, RNGState& rng) noexcept
{
    SeedSlow(hasher, rng);
    const auto old_size = hasher.Size();
    RandAddDynamicEnv(hasher);
    RandAddStaticEnv(hasher);
    LogDebug(VLog::RAND, "Feeding %i bytes of environment data into RNG\n", hasher.Size() - old_size);
    SeedTimestamp(hasher);
}

enum class RNGLevel {
    FAST,     //!< pool state, counter, time-stamp counter and processor random number
    SLOW,     //!< plus fresh operating-system entropy, events and processor seed
    PERIODIC, //!< plus dynamic environment data
};

void ProcRand(unsigned char* out, size_t num, RNGLevel level) noexcept
{
    RNGState& rng = GetRNGState();
    Assert(num <= 32);

    CSHA512 hasher;
    switch (level) {
    case RNGLevel::FAST: SeedFast(hasher); break;
    case RNGLevel::SLOW: SeedSlow(hasher, rng); break;
    case RNGLevel::PERIODIC: SeedPeriodic(hasher, rng); break;
    }

    if (!rng.MixExtract(out, num, std::move(hasher), false)) {
        // The pool's first use: seed it with everything available, and extract again.
        CSHA512 startup_hasher;
        SeedStartup(startup_hasher, rng);
        rng.MixExtract(out, num, std::move(startup_hasher), true);
    }
}

/** Deterministic contexts run on the all-zero key; others are rekeyed before their first output. */
constexpr std::byte ZERO_KEY[32]{};

} // namespace

void GetRandomBytes(std::span<unsigned char> bytes) noexcept
{
    ProcRand(bytes.data(), bytes.size(), RNGLevel::FAST);
}

void GetStrongRandomBytes(std::span<unsigned char> bytes) noexcept
{
    ProcRand(bytes.data(), bytes.size(), RNGLevel::SLOW);
}

void AddEventEntropy(uint32_t event_info) noexcept
{
    GetRNGState().AddEvent(event_info);
}

void AddPeriodicEntropy() noexcept
{
    ProcRand(nullptr, 0, RNGLevel::PERIODIC);
}

bool CheckRandomSourceSanity() noexcept
{
    const int64_t start = GetPerformanceCounter();

    // Every byte of the operating system's output must be seen changing within a bounded number of
    // reads (a stuck or silently failing source would leave the buffer as it was).
    static constexpr int MAX_TRIES = 1024;
    unsigned char data[32];
    bool overwritten[32] = {};
    int num_overwritten;
    int tries = 0;
    do {
        std::memset(data, 0, sizeof(data));
        GetOSRand(data);
        for (int x = 0; x < 32; ++x) overwritten[x] |= (data[x] != 0);
        num_overwritten = 0;
        for (int x = 0; x < 32; ++x) num_overwritten += overwritten[x];
        ++tries;
    } while (num_overwritten < 32 && tries < MAX_TRIES);
    if (num_overwritten != 32) return false;

    // The time-stamp counter must advance across a short sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int64_t stop = GetPerformanceCounter();
    if (stop == start) return false;

    // The timings are entropy too.
    CSHA512 to_add;
    to_add.Write(reinterpret_cast<const unsigned char*>(&start), sizeof(start));
    to_add.Write(reinterpret_cast<const unsigned char*>(&stop), sizeof(stop));
    GetRNGState().MixExtract(nullptr, 0, std::move(to_add), false);
    CleanseMemory(data, sizeof(data));
    return true;
}

void ReportHardwareRand()
{
    // The processor sources are probed when the pool is created.
    ProcRand(nullptr, 0, RNGLevel::FAST);
    if (g_rdseed_supported) LogInfo("Using RdSeed as an additional entropy source\n");
    if (g_rdrand_supported) LogInfo("Using RdRand as an additional entropy source\n");
}

FastRandomContext::FastRandomContext(bool deterministic) noexcept
    : m_requires_seed(!deterministic), m_rng(ZERO_KEY)
{
}

FastRandomContext::~FastRandomContext()
{
    // The stream wipes its own key and buffer; the bit buffer holds unused output.
    CleanseMemory(&m_bitbuf, sizeof(m_bitbuf));
    CleanseMemory(&m_bitbuf_size, sizeof(m_bitbuf_size));
}

void FastRandomContext::RandomSeed() noexcept
{
    unsigned char seed[32];
    GetRandomBytes(seed);
    m_rng.SetKey(std::as_bytes(std::span{seed}));
    CleanseMemory(seed, sizeof(seed));
    m_requires_seed = false;
}
