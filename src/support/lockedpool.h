#ifndef TARNWICK_SUPPORT_LOCKEDPOOL_H
#define TARNWICK_SUPPORT_LOCKEDPOOL_H

#include <threadsafety.h>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

/** Source of page ranges locked in RAM (kept out of swap and core dumps). */
class LockedPageAllocator
{
public:
    virtual ~LockedPageAllocator() = default;
    /**
     * Maps len bytes (rounded up to whole pages) and tries to lock them. Null when no memory could be
     * mapped; locking_success tells whether the pages were locked as well.
     */
    virtual void* AllocateLocked(size_t len, bool* locking_success) = 0;
    /** Wipes, unlocks and unmaps a range returned by AllocateLocked. */
    virtual void FreeLocked(void* addr, size_t len) = 0;
    /** How many bytes the process may lock (SIZE_MAX when unlimited). */
    virtual size_t GetLimit() = 0;
};

/**
 * One contiguous range carved into chunks. Free chunks are merged with free neighbours when
 * released, so the range never fragments into adjacent free pieces.
 */
class Arena
{
public:
    Arena(void* base, size_t size, size_t alignment);
    virtual ~Arena() = default;

    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    struct Stats {
        size_t used;
        size_t free;
        size_t total;
        size_t chunks_used;
        size_t chunks_free;
    };

    /** A chunk of at least size bytes (rounded up to the alignment), or null: size 0, or no room. */
    void* alloc(size_t size);
    /** Returns a chunk; a pointer that is not a chunk of this arena throws std::runtime_error. */
    void free(void* ptr);

    Stats stats() const;

    bool addressInArena(void* ptr) const { return ptr >= base && ptr < end; }

private:
    using SizeToChunkSortedMap = std::multimap<size_t, char*>;
    SizeToChunkSortedMap size_to_free_chunk;          // free chunks by size, for best fit
    using ChunkToSizeMap = std::unordered_map<char*, SizeToChunkSortedMap::const_iterator>;
    ChunkToSizeMap chunks_free;                       // free chunks by start
    ChunkToSizeMap chunks_free_end;                   // free chunks by end
    std::unordered_map<char*, size_t> chunks_used;    // chunks in use: start -> size

    char* base;
    char* end;
    size_t alignment;
};

/**
 * Pool of locked memory for secrets, made of 256 KiB arenas that are added as needed. All methods
 * are thread-safe.
 *
 * Where the process may not lock memory (for example under RLIMIT_MEMLOCK), the arena is kept
 * unlocked, is left out of the locked-bytes total, and the locking-failed hook is called; it decides
 * whether to go on (true) or to give no memory (false).
 */
class LockedPool
{
public:
    /** Size of one arena. Larger requests cannot be served. */
    static constexpr size_t ARENA_SIZE = 256 * 1024;
    /** Alignment of every chunk. */
    static constexpr size_t ARENA_ALIGN = 16;

    using LockingFailed_Callback = bool (*)();

    struct Stats {
        size_t used;
        size_t free;
        size_t total;
        size_t locked;
        size_t chunks_used;
        size_t chunks_free;
    };

    explicit LockedPool(std::unique_ptr<LockedPageAllocator> allocator, LockingFailed_Callback lf_cb_in = nullptr);
    ~LockedPool();

    LockedPool(const LockedPool&) = delete;
    LockedPool& operator=(const LockedPool&) = delete;

    /** A block of size bytes (1 to ARENA_SIZE), or null when there is none or the size is out of range. */
    void* alloc(size_t size);

    /**
     * Returns a block; the caller wipes it first. A null pointer is ignored; a pointer in no arena
     * throws std::runtime_error "LockedPool: invalid address not pointing to any arena".
     */
    void free(void* ptr);

    /** Used, free, total, locked bytes and used and free chunks, summed over the arenas. */
    Stats stats() const;
    Stats GetStats() const { return stats(); }

private:
    std::unique_ptr<LockedPageAllocator> allocator;

    /** An arena whose range comes from the page allocator and goes back to it. */
    class LockedPageArena : public Arena
    {
    public:
        LockedPageArena(LockedPageAllocator* alloc_in, void* base_in, size_t size, size_t align);
        ~LockedPageArena() override;

    private:
        void* base;
        size_t size;
        LockedPageAllocator* allocator;
    };

    bool new_arena(size_t size, size_t align);

    std::list<LockedPageArena> arenas;
    LockingFailed_Callback lf_cb;
    size_t cumulative_bytes_locked{0};
    /** Guards the arenas; held for every operation on them. */
    mutable StdMutex mutex;
};

/**
 * The process-wide locked pool. It is made on first use (other threads wait for it) and is never
 * destroyed, so that secrets in static objects can still be freed during process exit.
 */
class LockedPoolManager : public LockedPool
{
public:
    static LockedPoolManager& Instance();

private:
    explicit LockedPoolManager(std::unique_ptr<LockedPageAllocator> allocator);
    /** Logs, once, that memory could not be locked; secrets then live in ordinary memory. */
    static bool LockingFailed();
};

#endif // TARNWICK_SUPPORT_LOCKEDPOOL_H
