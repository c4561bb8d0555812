#ifndef TARNWICK_SUPPORT_ALLOCATORS_POOL_H
#define TARNWICK_SUPPORT_ALLOCATORS_POOL_H

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_POOL_ASAN 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define TW_POOL_ASAN 1
#endif
#ifdef TW_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

/**
 * A memory resource for node-based containers that hold many blocks of a few equal sizes.
 *
 * Memory comes from the system in large chunks; blocks of up to MAX_BLOCK_SIZE_BYTES (rounded up to
 * a multiple of ALIGN_BYTES) are carved from the current chunk and, once freed, kept on one free
 * list per rounded size for the next request of that size. Larger or more strictly aligned
 * requests go to the general allocator. Chunks go back to the system only when the resource is
 * destroyed, so a map of millions of nodes costs one system allocation per chunk.
 *
 * A thread keeps a few chunks of the default size from the pools it destroyed and gives them to the
 * next pools it creates (ChunkRecycler): the many short-lived caches of a node (one per transaction
 * or block checked) then take no system allocation for their first chunk.
 *
 * Not thread safe; one resource serves one container.
 */
template <std::size_t MAX_BLOCK_SIZE_BYTES, std::size_t ALIGN_BYTES>
class PoolResource final
{
    static_assert(ALIGN_BYTES > 0, "alignment must be positive");
    static_assert((ALIGN_BYTES & (ALIGN_BYTES - 1)) == 0, "alignment must be a power of two");

    /** A freed block, reused to hold the link to the next free block of its size. */
    struct ListNode {
        ListNode* m_next;
        explicit ListNode(ListNode* next) : m_next(next) {}
    };
    static_assert(std::is_trivially_destructible_v<ListNode>);
    static_assert(ALIGN_BYTES >= alignof(ListNode), "blocks must be able to hold a free-list link");
    static_assert(ALIGN_BYTES >= sizeof(ListNode), "the smallest block must hold a free-list link");

    const std::size_t m_chunk_size_bytes;
    /** Every chunk taken from the system, released in the destructor. */
    std::list<std::byte*> m_allocated_chunks{};
    /** Free list heads, indexed by the block size in units of ALIGN_BYTES. */
    std::array<ListNode*, (MAX_BLOCK_SIZE_BYTES + ALIGN_BYTES - 1) / ALIGN_BYTES + 1> m_free_lists{};
    /** The untouched part of the current chunk. */
    std::byte* m_available_memory_it = nullptr;
    std::byte* m_available_memory_end = nullptr;

    /** Default-size chunks of destroyed pools, kept by their thread for its next pools. */
    class ChunkRecycler
    {
        static constexpr std::size_t MAX_KEPT{4};
        std::array<std::byte*, MAX_KEPT> m_chunks{};
        std::size_t m_count{0};

    public:
        ChunkRecycler() = default;
        ChunkRecycler(const ChunkRecycler&) = delete;
        ChunkRecycler& operator=(const ChunkRecycler&) = delete;
        ~ChunkRecycler()
        {
            while (m_count > 0) ReleaseToSystem(Take());
            t_recycler_gone = true;
        }
        /** A kept chunk, or nullptr when there is none. */
        std::byte* Take()
        {
            if (m_count == 0) return nullptr;
            std::byte* chunk = m_chunks[--m_count];
#ifdef TW_POOL_ASAN
            ASAN_UNPOISON_MEMORY_REGION(chunk, DefaultChunkBytes());
#endif
            return chunk;
        }
        /** Keeps the chunk when there is room; false when the caller must release it. */
        bool Keep(std::byte* chunk)
        {
            if (m_count == MAX_KEPT) return false;
            // Use of a destroyed pool's memory stays an error the address sanitizer reports.
#ifdef TW_POOL_ASAN
            ASAN_POISON_MEMORY_REGION(chunk, DefaultChunkBytes());
#endif
            m_chunks[m_count++] = chunk;
            return true;
        }
        std::size_t Count() const { return m_count; }
    };
    /** Set when this thread's recycler is gone (thread exit): pools destroyed later release their chunks. */
    static inline thread_local bool t_recycler_gone{false};
    static ChunkRecycler* Recycler()
    {
        if (t_recycler_gone) return nullptr;
        thread_local ChunkRecycler recycler;
        return &recycler;
    }
    static constexpr std::size_t DefaultChunkBytes();
    static void ReleaseToSystem(std::byte* chunk) { ::operator delete(chunk, std::align_val_t{ALIGN_BYTES}); }

    /** Units of ALIGN_BYTES that a request of `bytes` takes; 0 bytes take one unit. */
    static constexpr std::size_t NumElemAlignBytes(std::size_t bytes)
    {
        return (bytes + ALIGN_BYTES - 1) / ALIGN_BYTES + (bytes == 0);
    }

    static constexpr bool IsFreeListUsable(std::size_t bytes, std::size_t alignment)
    {
        return alignment <= ALIGN_BYTES && bytes <= MAX_BLOCK_SIZE_BYTES;
    }

    void PlacementAddToList(void* p, ListNode*& node) { node = new (p) ListNode{node}; }

    /** Keeps what is left of the current chunk on its free list, then starts a new chunk. */
    void AllocateChunk()
    {
        if (m_available_memory_it != m_available_memory_end) {
            const std::size_t remaining = static_cast<std::size_t>(m_available_memory_end - m_available_memory_it);
            // Every carve is a multiple of ALIGN_BYTES and the remainder is smaller than the request
            // that did not fit, so it names a valid free list.
            PlacementAddToList(m_available_memory_it, m_free_lists[remaining / ALIGN_BYTES]);
        }
        std::byte* chunk = nullptr;
        if (m_chunk_size_bytes == DefaultChunkBytes()) {
            if (ChunkRecycler* recycler = Recycler()) chunk = recycler->Take();
        }
        if (chunk == nullptr) chunk = static_cast<std::byte*>(::operator new(m_chunk_size_bytes, std::align_val_t{ALIGN_BYTES}));
        m_available_memory_it = chunk;
        m_available_memory_end = m_available_memory_it + m_chunk_size_bytes;
        m_allocated_chunks.push_back(m_available_memory_it);
    }

public:
    static constexpr std::size_t DEFAULT_CHUNK_SIZE_BYTES = 262144;

    /** Allocates the first chunk at once. The chunk size must be a positive multiple of the alignment
     *  and hold at least one block of the largest size. */
    explicit PoolResource(std::size_t chunk_size_bytes = DEFAULT_CHUNK_SIZE_BYTES)
        : m_chunk_size_bytes(NumElemAlignBytes(chunk_size_bytes) * ALIGN_BYTES)
    {
        assert(m_chunk_size_bytes >= MAX_BLOCK_SIZE_BYTES);
        AllocateChunk();
    }

    PoolResource(const PoolResource&) = delete;
    PoolResource& operator=(const PoolResource&) = delete;

    ~PoolResource()
    {
        ChunkRecycler* recycler = m_chunk_size_bytes == DefaultChunkBytes() ? Recycler() : nullptr;
        for (std::byte* chunk : m_allocated_chunks) {
            if (recycler == nullptr || !recycler->Keep(chunk)) ReleaseToSystem(chunk);
        }
    }

    void* Allocate(std::size_t bytes, std::size_t alignment)
    {
        if (IsFreeListUsable(bytes, alignment)) {
            const std::size_t num_alignments = NumElemAlignBytes(bytes);
            ListNode*& head = m_free_lists[num_alignments];
            if (head != nullptr) {
                ListNode* node = head;
                head = node->m_next;
                return node;
            }
            const std::size_t round_bytes = num_alignments * ALIGN_BYTES;
            if (round_bytes > static_cast<std::size_t>(m_available_memory_end - m_available_memory_it)) {
                AllocateChunk();
            }
            void* p = m_available_memory_it;
            m_available_memory_it += round_bytes;
            return p;
        }
        return ::operator new(bytes, std::align_val_t{alignment});
    }

    void Deallocate(void* p, std::size_t bytes, std::size_t alignment) noexcept
    {
        if (IsFreeListUsable(bytes, alignment)) {
            PlacementAddToList(p, m_free_lists[NumElemAlignBytes(bytes)]);
        } else {
            ::operator delete(p, std::align_val_t{alignment});
        }
    }

    std::size_t NumAllocatedChunks() const { return m_allocated_chunks.size(); }
    std::size_t ChunkSizeBytes() const { return m_chunk_size_bytes; }
    static constexpr std::size_t MaxBlockSizeBytes() { return MAX_BLOCK_SIZE_BYTES; }
    static constexpr std::size_t AlignBytes() { return ALIGN_BYTES; }

    /** Blocks on the free list of a rounded size (for tests and diagnostics; walks the list). */
    std::size_t FreeListLength(std::size_t bytes) const
    {
        std::size_t n = 0;
        for (const ListNode* node = m_free_lists[NumElemAlignBytes(bytes)]; node != nullptr; node = node->m_next) ++n;
        return n;
    }
    /** Chunks this thread keeps for its next pools (for tests and diagnostics). */
    static std::size_t KeptChunksOnThisThread()
    {
        const ChunkRecycler* recycler = Recycler();
        return recycler == nullptr ? 0 : recycler->Count();
    }
    /** Bytes of the current chunk not yet carved. */
    std::size_t AvailableBytesInChunk() const
    {
        return static_cast<std::size_t>(m_available_memory_end - m_available_memory_it);
    }
};

template <std::size_t MAX_BLOCK_SIZE_BYTES, std::size_t ALIGN_BYTES>
constexpr std::size_t PoolResource<MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>::DefaultChunkBytes()
{
    return NumElemAlignBytes(DEFAULT_CHUNK_SIZE_BYTES) * ALIGN_BYTES;
}

/** A standard allocator over a PoolResource, for containers such as std::unordered_map. */
template <class T, std::size_t MAX_BLOCK_SIZE_BYTES, std::size_t ALIGN_BYTES = alignof(T)>
class PoolAllocator
{
    PoolResource<MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>* m_resource;

    template <typename U, std::size_t M, std::size_t A>
    friend class PoolAllocator;

public:
    using value_type = T;
    using ResourceType = PoolResource<MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>;

    PoolAllocator(ResourceType* resource) noexcept : m_resource(resource) {}

    template <typename U>
    PoolAllocator(const PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>& other) noexcept
        : m_resource(other.resource())
    {
    }

    template <typename U>
    struct rebind {
        using other = PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>;
    };

    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(m_resource->Allocate(n * sizeof(T), alignof(T)));
    }

    void deallocate(T* p, std::size_t n) noexcept { m_resource->Deallocate(p, n * sizeof(T), alignof(T)); }

    ResourceType* resource() const noexcept { return m_resource; }

    template <typename U>
    friend bool operator==(const PoolAllocator& a, const PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>& b) noexcept
    {
        return a.resource() == b.resource();
    }
};

#endif // TARNWICK_SUPPORT_ALLOCATORS_POOL_H
