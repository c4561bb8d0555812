/*
 * Hands out small blocks of memory from large page ranges that are locked in RAM where the system
 * allows it. A request to the pool goes through its arenas in turn, and the first one with a large
 * enough free chunk serves it; when none can, the pool asks its page allocator for another range
 * and wraps it in a new arena. A freed block goes back to the arena whose address range holds it
 * and merges with free neighbours there. The pool's mutex guards the arenas, which do no locking
 * of their own. One process-wide manager, created on first use, supplies the page allocator and
 * the hook called when locking fails.
 */
#include <support/lockedpool.h>

#include <crypto/cleanse.h>
#include <logging.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Works only when align is a power of two, since the mask clears the low bits: align_up(33, 16) is
// 48 & ~15 = 48. Zero stays zero.
size_t align_up(size_t x, size_t align) { return (x + align - 1) & ~(align - 1); }
} // namespace

Arena::Arena(void* base_in, size_t size_in, size_t alignment_in)
    : base(static_cast<char*>(base_in)), end(static_cast<char*>(base_in) + size_in), alignment(alignment_in)
{
    // The whole range starts as one free chunk.
    auto it = size_to_free_chunk.emplace(size_in, base);
    // Each free chunk is indexed by size, by start and by end. The last two hold iterators into
    // the size index, so all three must change together.
    chunks_free.emplace(base, it);
    chunks_free_end.emplace(base + size_in, it);
}

void* Arena::alloc(size_t size)
{
    size = align_up(size, alignment);
    if (size == 0) return nullptr;

    // Best fit: the smallest free chunk that is large enough.
    auto size_ptr_it = size_to_free_chunk.lower_bound(size);
    if (size_ptr_it == size_to_free_chunk.end()) return nullptr;

    // Take the allocation from the end of the chunk, so the free part keeps its start.
    const size_t size_remaining = size_ptr_it->first - size;
    // With 16-byte alignment, a request for 100 bytes becomes 112; from a 4096-byte chunk that
    // leaves 3984 free at the start, and the block begins at offset 3984.
    char* const free_start = size_ptr_it->second;
    char* const allocated = free_start + size_remaining;
    chunks_used.emplace(allocated, size);
    // The end key is computed from the size entry, so this must come before that entry is erased.
    chunks_free_end.erase(free_start + size_ptr_it->first);
    size_to_free_chunk.erase(size_ptr_it);
    chunks_free.erase(free_start);
    if (size_remaining > 0) {
        auto it = size_to_free_chunk.emplace(size_remaining, free_start);
        chunks_free[free_start] = it;
        chunks_free_end.emplace(free_start + size_remaining, it);
    }
    return allocated;
}

void Arena::free(void* ptr)
{
    if (ptr == nullptr) return;
    auto i = chunks_used.find(static_cast<char*>(ptr));
    // Only the exact address that alloc returned is found; a pointer into the middle of a block
    // throws too.
    if (i == chunks_used.end()) throw std::runtime_error("Arena: invalid or double free");
    char* start = i->first;
    size_t size = i->second;
    chunks_used.erase(i);

    // Merge with the free chunk that ends where this one starts...
    if (auto prev = chunks_free_end.find(start); prev != chunks_free_end.end()) {
        auto sz = prev->second;
        start = sz->second;
        size += sz->first;
        size_to_free_chunk.erase(sz);
        chunks_free.erase(start);
        chunks_free_end.erase(prev);
    }
    // ...and with the one that starts where it ends.
    if (auto next = chunks_free.find(start + size); next != chunks_free.end()) {
        // After a merge to the left, start + size is still the end of the freed block, so this
        // lookup holds in both cases.
        auto sz = next->second;
        size += sz->first;
        chunks_free_end.erase(sz->second + sz->first);
        size_to_free_chunk.erase(sz);
        chunks_free.erase(next);
    }
    // Both neighbours have been absorbed by now, so no two free chunks ever touch and the free
    // space stays in the largest possible pieces.
    auto it = size_to_free_chunk.emplace(size, start);
    chunks_free[start] = it;
    chunks_free_end[start + size] = it;
}

Arena::Stats Arena::stats() const
{
    Stats r{0, 0, 0, chunks_used.size(), chunks_free.size()};
    for (const auto& [ptr, size] : chunks_used) r.used += size;
    for (const auto& [ptr, it] : chunks_free) r.free += it->first;
    r.total = r.used + r.free;
    return r;
}

namespace {
/** Pages from mmap, locked with mlock and left out of core dumps. */
class PosixLockedPageAllocator : public LockedPageAllocator
{
public:
    PosixLockedPageAllocator()
    {
        const long sz = sysconf(_SC_PAGESIZE);
        page_size = sz > 0 ? static_cast<size_t>(sz) : 4096;
    }

    void* AllocateLocked(size_t len, bool* locking_success) override
    {
        len = align_up(len, page_size);
        void* addr = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure with MAP_FAILED, which is not null, while new_arena tests for null.
        if (addr == MAP_FAILED) return nullptr;
        // Called through syscall() so that instrumented builds, which replace mlock with a no-op,
        // see the real outcome as well.
        *locking_success = syscall(SYS_mlock, addr, len) == 0;
        madvise(addr, len, MADV_DONTDUMP);
        return addr;
    }

    void FreeLocked(void* addr, size_t len) override
    {
        len = align_up(len, page_size);
        // Wiping comes before unlocking, because an unlocked page could be written to swap with
        // its contents still in it.
        CleanseMemory(addr, len);
        syscall(SYS_munlock, addr, len);
        munmap(addr, len);
    }

    size_t GetLimit() override
    {
        struct rlimit rlim;
        if (getrlimit(RLIMIT_MEMLOCK, &rlim) == 0 && rlim.rlim_cur != RLIM_INFINITY) {
            return static_cast<size_t>(rlim.rlim_cur);
        }
        // No limit, or one that could not be read, is reported as the largest size.
        return SIZE_MAX;
    }

private:
    size_t page_size;
};
} // namespace

LockedPool::LockedPool(std::unique_ptr<LockedPageAllocator> allocator_in, LockingFailed_Callback lf_cb_in)
    : allocator(std::move(allocator_in)), lf_cb(lf_cb_in)
{
}

LockedPool::~LockedPool() = default;

void* LockedPool::alloc(size_t size)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A block cannot span arenas, so a larger request is refused before a useless arena is added
    // for it.
    if (size == 0 || size > ARENA_SIZE) return nullptr;

    for (auto& arena : arenas) {
        if (void* addr = arena.alloc(size)) return addr;
    }
    // All full: add an arena and take the block from it.
    if (new_arena(ARENA_SIZE, ARENA_ALIGN)) return arenas.back().alloc(size);
    return nullptr;
}

void LockedPool::free(void* ptr)
{
    if (ptr == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& arena : arenas) {
        if (arena.addressInArena(ptr)) {
            arena.free(ptr);
            return;
        }
    }
    throw std::runtime_error("LockedPool: invalid address not pointing to any arena");
}

LockedPool::Stats LockedPool::stats() const
{
    std::lock_guard<std::mutex> lock(mutex);
    Stats r{0, 0, 0, cumulative_bytes_locked, 0, 0};
    for (const auto& arena : arenas) {
        const Arena::Stats i = arena.stats();
        r.used += i.used;
        r.free += i.free;
        r.total += i.total;
        r.chunks_used += i.chunks_used;
        r.chunks_free += i.chunks_free;
    }
    return r;
}

// Called with the mutex held. Memory that could not be locked still becomes an arena when there is
// no hook or the hook returns true, but it is not counted in cumulative_bytes_locked.
bool LockedPool::new_arena(size_t size, size_t align)
{
    bool locked = false;
    void* addr = allocator->AllocateLocked(size, &locked);
    if (!addr) return false;
    if (locked) {
        cumulative_bytes_locked += size;
    } else if (lf_cb && !lf_cb()) {
        // The hook refuses unlocked memory.
        allocator->FreeLocked(addr, size);
        return false;
    }
    arenas.emplace_back(allocator.get(), addr, size, align);
    return true;
}

LockedPool::LockedPageArena::LockedPageArena(LockedPageAllocator* allocator_in, void* base_in, size_t size_in,
                                             size_t align_in)
    : Arena(base_in, size_in, align_in), base(base_in), size(size_in), allocator(allocator_in)
{
}

LockedPool::LockedPageArena::~LockedPageArena()
{
    // Gives back the whole range, including blocks still in use, so the allocator must outlive its
    // arenas.
    allocator->FreeLocked(base, size);
}

LockedPoolManager::LockedPoolManager(std::unique_ptr<LockedPageAllocator> allocator_in)
    : LockedPool(std::move(allocator_in), &LockedPoolManager::LockingFailed)
{
}

bool LockedPoolManager::LockingFailed()
{
    static std::once_flag warned;
    std::call_once(warned, [] {
        LogWarning("Could not lock memory pages in RAM (the limit may be too low); secrets may be swapped to disk\n");
    });
    // Returning true makes new_arena keep the unlocked pages, so allocation goes on after the
    // single warning.
    return true;
}

LockedPoolManager& LockedPoolManager::Instance()
{
    // Made once, thread-safely, and deliberately never destroyed: objects holding secrets may be
    // destroyed during process exit after any other static, and must still be able to free.
    static LockedPoolManager* const instance =
        new LockedPoolManager(std::make_unique<PosixLockedPageAllocator>());
    return *instance;
}
