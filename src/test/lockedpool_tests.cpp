#include <support/allocators/secure.h>
#include <support/allocators/zeroafterfree.h>
#include <support/lockedpool.h>

#include <logging.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/** Page source for tests: plain heap memory, reporting locking as succeeding or not. */
class TestPageAllocator : public LockedPageAllocator
{
public:
    TestPageAllocator(int* live, bool lock_ok) : m_live{live}, m_lock_ok{lock_ok} {}
    void* AllocateLocked(size_t len, bool* locking_success) override
    {
        *locking_success = m_lock_ok;
        ++*m_live;
        return std::aligned_alloc(4096, len);
    }
    void FreeLocked(void* addr, size_t) override
    {
        --*m_live;
        std::free(addr);
    }
    size_t GetLimit() override { return SIZE_MAX; }

private:
    int* m_live;
    bool m_lock_ok;
};

void ExpectStats(const LockedPool::Stats& s, size_t used, size_t free, size_t locked, size_t chunks_used,
                 size_t chunks_free)
{
    EXPECT_EQ(s.used, used);
    EXPECT_EQ(s.free, free);
    EXPECT_EQ(s.total, used + free);
    EXPECT_EQ(s.locked, locked);
    EXPECT_EQ(s.chunks_used, chunks_used);
    EXPECT_EQ(s.chunks_free, chunks_free);
}

TEST(LockedPoolTest, BookkeepingAcrossTwoArenas)
{
    constexpr size_t A = LockedPool::ARENA_SIZE;
    int live = 0;
    {
        LockedPool pool{std::make_unique<TestPageAllocator>(&live, true)};
        ExpectStats(pool.GetStats(), 0, 0, 0, 0, 0);
        EXPECT_EQ(pool.alloc(0), nullptr);
        EXPECT_EQ(pool.alloc(A + 1), nullptr);
        EXPECT_EQ(live, 0);

        void* a = pool.alloc(100'000);
        void* b = pool.alloc(100'001); // rounded up to 16
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
        EXPECT_EQ(live, 1);
        ExpectStats(pool.GetStats(), 200'016, A - 200'016, A, 2, 1);

        // Does not fit in what is left: a second arena.
        void* c = pool.alloc(100'000);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(live, 2);
        ExpectStats(pool.GetStats(), 300'016, 2 * A - 300'016, 2 * A, 3, 2);
        // Small blocks still go to the first arena's remainder.
        void* d = pool.alloc(32);
        ASSERT_NE(d, nullptr);
        ExpectStats(pool.GetStats(), 300'048, 2 * A - 300'048, 2 * A, 4, 2);

        std::memset(a, 0xaa, 100'000); // the blocks are usable
        pool.free(b);
        ExpectStats(pool.GetStats(), 200'032, 2 * A - 200'032, 2 * A, 3, 3);
        pool.free(a);
        pool.free(d);
        // Freed neighbours merge back into one free chunk per arena.
        ExpectStats(pool.GetStats(), 100'000, 2 * A - 100'000, 2 * A, 1, 2);
        pool.free(c);
        ExpectStats(pool.GetStats(), 0, 2 * A, 2 * A, 0, 2);
        pool.free(nullptr);
        // A whole arena can be taken at once.
        void* whole = pool.alloc(A);
        ASSERT_NE(whole, nullptr);
        pool.free(whole);

        int outside = 0;
        try {
            pool.free(&outside);
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "LockedPool: invalid address not pointing to any arena");
        }
    }
    EXPECT_EQ(live, 0); // the arenas went back to the page source
}

bool g_refuse_unlocked_called = false;
bool RefuseUnlocked()
{
    g_refuse_unlocked_called = true;
    return false;
}
int g_accept_calls = 0;
bool AcceptUnlocked()
{
    ++g_accept_calls;
    return true;
}

TEST(LockedPoolTest, LockingFailure)
{
    int live = 0;
    {
        // Unlocked memory is still served when the hook allows it, and is not counted as locked.
        g_accept_calls = 0;
        LockedPool pool{std::make_unique<TestPageAllocator>(&live, false), AcceptUnlocked};
        void* p = pool.alloc(64);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(pool.GetStats().locked, 0u);
        EXPECT_EQ(pool.GetStats().total, LockedPool::ARENA_SIZE);
        EXPECT_EQ(g_accept_calls, 1);
        pool.free(p);
    }
    {
        LockedPool pool{std::make_unique<TestPageAllocator>(&live, false), RefuseUnlocked};
        EXPECT_EQ(pool.alloc(64), nullptr);
        EXPECT_TRUE(g_refuse_unlocked_called);
        EXPECT_EQ(live, 0);
    }
    // The process-wide pool works whether or not this process may lock memory.
    void* p = LockedPoolManager::Instance().alloc(32);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(LockedPoolManager::Instance().GetStats().total, LockedPool::ARENA_SIZE);
    LockedPoolManager::Instance().free(p);
}

TEST(LockedPoolTest, ProcessPoolWorksWithoutLockingAndWarns)
{
    // In a child process: forbid locking, force a new arena, and watch for the warning.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<std::string> lines;
        auto& logger = GetLogger();
        logger.DisconnectTestLogger();
        logger.PushBackCallback([&lines](const std::string& s) { lines.push_back(s); });
        logger.StartLogging();
        // Give up the capability that would let root lock memory regardless of the limit.
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        if (syscall(SYS_capget, &hdr, caps) == 0) {
            caps[0].effective &= ~(1u << CAP_IPC_LOCK);
            caps[0].permitted &= ~(1u << CAP_IPC_LOCK);
            syscall(SYS_capset, &hdr, caps);
        }
        struct rlimit none {0, 0};
        if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) _exit(3);
        auto& pool = LockedPoolManager::Instance();
        bool unlocked = false;
        for (int i = 0; i < 4 && !unlocked; ++i) {
            void* p = pool.alloc(LockedPool::ARENA_SIZE);
            if (p == nullptr) _exit(1);
            std::memset(p, 1, LockedPool::ARENA_SIZE);
            const auto st = pool.GetStats();
            unlocked = st.locked < st.total;
        }
        if (!unlocked) _exit(2); // privileged: locking works regardless of the limit
        bool warned = false;
        for (const auto& l : lines) warned |= l.find("Could not lock memory pages in RAM") != std::string::npos;
        _exit(warned ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "this process may lock memory beyond its limit";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LockedPoolTest, SecureAllocatorWipesOnFree)
{
    const LockedPool::Stats before = LockedPoolManager::Instance().GetStats();
    const unsigned char* data = nullptr;
    size_t capacity = 0;
    {
        CKeyingMaterial key(100, 0x5a);
        data = key.data();
        capacity = key.capacity();
        EXPECT_EQ(LockedPoolManager::Instance().GetStats().used, before.used + 112);
    }
    // The pool keeps its pages, so the released block can be inspected: it is all zeros.
    EXPECT_EQ(LockedPoolManager::Instance().GetStats().used, before.used);
    for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(data[i], 0) << i;

    const char* text = nullptr;
    {
        SecureString pass(64, 'p'); // longer than the in-object buffer
        text = pass.data();
    }
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(text[i], 0) << i;

    unsigned char* secret = SecureAlloc32();
    std::memset(secret, 0xee, SECURE_SECRET_SIZE);
    SecureFree(secret);
    for (size_t i = 0; i < SECURE_SECRET_SIZE; ++i) ASSERT_EQ(secret[i], 0) << i;
    SecureFree(nullptr);
    EXPECT_EQ(LockedPoolManager::Instance().GetStats().used, before.used);

    EXPECT_THROW(CKeyingMaterial(LockedPool::ARENA_SIZE + 1), std::bad_alloc);
}

} // namespace
