#include <support/allocators/pool.h>

#include <random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {
using SmallPool = PoolResource<64, 8>;

bool Aligned(const void* p, std::size_t a) { return reinterpret_cast<std::uintptr_t>(p) % a == 0; }

// A fresh thread starts with no kept chunks, so what a case sees does not depend on earlier cases.
template <typename F>
void OnFreshThread(F f)
{
    std::thread t{f};
    t.join();
}
} // namespace

TEST(PoolTest, FirstChunkAndRounding)
{
    SmallPool pool(1024);
    EXPECT_EQ(pool.NumAllocatedChunks(), 1u);
    EXPECT_EQ(pool.ChunkSizeBytes(), 1024u);
    EXPECT_EQ(pool.AvailableBytesInChunk(), 1024u);

    // Requests are carved in multiples of 8; a request of 0 bytes takes 8.
    struct Case {
        std::size_t bytes;
        std::size_t carved;
    };
    const Case cases[] = {{0, 8}, {1, 8}, {8, 8}, {9, 16}, {17, 24}, {63, 64}, {64, 64}};
    std::vector<void*> blocks;
    for (const auto& c : cases) {
        const std::size_t before = pool.AvailableBytesInChunk();
        blocks.push_back(pool.Allocate(c.bytes, 8));
        EXPECT_TRUE(Aligned(blocks.back(), 8));
        EXPECT_EQ(before - pool.AvailableBytesInChunk(), c.carved) << c.bytes;
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) pool.Deallocate(blocks[i], cases[i].bytes, 8);
    // Freed blocks sit on the list of their rounded size: 0, 1 and 8 share one list.
    EXPECT_EQ(pool.FreeListLength(8), 3u);
    EXPECT_EQ(pool.FreeListLength(16), 1u);
    EXPECT_EQ(pool.FreeListLength(64), 2u);
}

TEST(PoolTest, FreedBlocksAreReusedLastInFirstOut)
{
    SmallPool pool(1024);
    void* a = pool.Allocate(24, 8);
    void* b = pool.Allocate(24, 8);
    EXPECT_NE(a, b);
    pool.Deallocate(a, 24, 8);
    pool.Deallocate(b, 24, 8);
    const std::size_t available = pool.AvailableBytesInChunk();
    EXPECT_EQ(pool.Allocate(20, 8), b); // same rounded size, head of the list
    EXPECT_EQ(pool.Allocate(24, 4), a);
    EXPECT_EQ(pool.AvailableBytesInChunk(), available);
    EXPECT_EQ(pool.FreeListLength(24), 0u);
    // A different size does not take from that list.
    pool.Deallocate(a, 24, 8);
    void* c = pool.Allocate(32, 8);
    EXPECT_NE(c, a);
    EXPECT_EQ(pool.FreeListLength(24), 1u);
}

TEST(PoolTest, LargeOrOveralignedRequestsBypassThePool)
{
    SmallPool pool(1024);
    const std::size_t available = pool.AvailableBytesInChunk();
    void* big = pool.Allocate(65, 8);
    void* aligned = pool.Allocate(32, 32);
    EXPECT_TRUE(Aligned(aligned, 32));
    EXPECT_EQ(pool.AvailableBytesInChunk(), available);
    pool.Deallocate(big, 65, 8);
    pool.Deallocate(aligned, 32, 32);
    // Nothing of them lands on a free list either.
    for (std::size_t size = 8; size <= 64; size += 8) EXPECT_EQ(pool.FreeListLength(size), 0u);
    EXPECT_EQ(pool.NumAllocatedChunks(), 1u);
}

TEST(PoolTest, ChunkRemainderGoesToItsFreeList)
{
    SmallPool pool(100); // rounded up to 104
    EXPECT_EQ(pool.ChunkSizeBytes(), 104u);
    auto* first = static_cast<std::byte*>(pool.Allocate(64, 8));
    EXPECT_EQ(pool.AvailableBytesInChunk(), 40u);
    // 48 bytes do not fit in the 40 left: those 40 go to the 40-byte list and a new chunk starts.
    void* second = pool.Allocate(48, 8);
    EXPECT_EQ(pool.NumAllocatedChunks(), 2u);
    EXPECT_EQ(pool.FreeListLength(40), 1u);
    EXPECT_EQ(pool.AvailableBytesInChunk(), 104u - 48u);
    EXPECT_EQ(pool.Allocate(33, 8), first + 64);
    // An exactly used-up chunk leaves no remainder behind.
    SmallPool exact(128);
    exact.Allocate(64, 8);
    exact.Allocate(64, 8);
    exact.Allocate(8, 8);
    EXPECT_EQ(exact.NumAllocatedChunks(), 2u);
    for (std::size_t size = 8; size <= 64; size += 8) EXPECT_EQ(exact.FreeListLength(size), 0u);
    pool.Deallocate(second, 48, 8);
}

TEST(PoolTest, BacksAnUnorderedMap)
{
    using Alloc = PoolAllocator<std::pair<const uint64_t, uint64_t>, 64, 8>;
    using Map = std::unordered_map<uint64_t, uint64_t, std::hash<uint64_t>, std::equal_to<uint64_t>, Alloc>;
    Alloc::ResourceType resource(4096);
    std::map<uint64_t, uint64_t> model;
    {
        Map map(0, std::hash<uint64_t>{}, std::equal_to<uint64_t>{}, Alloc{&resource});
        FastRandomContext rng(/*fDeterministic=*/true);
        for (int i = 0; i < 20000; ++i) {
            const uint64_t key = rng.randrange(2000);
            if (rng.randbool()) {
                map[key] = i;
                model[key] = i;
            } else {
                EXPECT_EQ(map.erase(key), model.erase(key));
            }
        }
        ASSERT_EQ(map.size(), model.size());
        for (const auto& [k, v] : model) EXPECT_EQ(map.at(k), v);
        // Nodes freed by erasing are reused: refilling to the same size takes no new chunk.
        const std::size_t chunks = resource.NumAllocatedChunks();
        const std::size_t size = map.size();
        map.clear();
        for (uint64_t k = 0; k < size; ++k) map.emplace(k, k);
        EXPECT_EQ(resource.NumAllocatedChunks(), chunks);
    }
    EXPECT_TRUE(Alloc{&resource} == Alloc{&resource});
    Alloc::ResourceType other(4096);
    EXPECT_FALSE(Alloc{&resource} == Alloc{&other});
}

TEST(PoolTest, DestroyedPoolsChunksServeTheThreadsNextPools)
{
    OnFreshThread([] {
        auto first = std::make_unique<SmallPool>();
        auto* chunk = static_cast<std::byte*>(first->Allocate(8, 8));
        first.reset();
#ifdef TW_POOL_ASAN
        // Kept, but no longer usable through the destroyed pool.
        EXPECT_TRUE(__asan_address_is_poisoned(chunk));
        EXPECT_TRUE(__asan_address_is_poisoned(chunk + SmallPool::DEFAULT_CHUNK_SIZE_BYTES - 1));
#endif
        // A pool of another chunk size does not take it.
        SmallPool odd(1024);
        EXPECT_NE(odd.Allocate(8, 8), chunk);
        // Nor does a pool on another thread.
        OnFreshThread([chunk] {
            SmallPool elsewhere;
            EXPECT_NE(elsewhere.Allocate(8, 8), chunk);
        });
        // The next default-size pool of this thread starts on it, whole and usable.
        SmallPool second;
        EXPECT_EQ(second.NumAllocatedChunks(), 1u);
        EXPECT_EQ(second.AvailableBytesInChunk(), SmallPool::DEFAULT_CHUNK_SIZE_BYTES);
        EXPECT_EQ(second.Allocate(8, 8), chunk);
        chunk[SmallPool::DEFAULT_CHUNK_SIZE_BYTES - 1] = std::byte{1};
    });
}

TEST(PoolTest, AThreadKeepsOnlyAFewChunks)
{
    OnFreshThread([] {
        // A pool of six chunks, each chunk's first block noted.
        std::vector<std::byte*> chunks;
        {
            SmallPool big;
            const std::size_t blocks_per_chunk = SmallPool::DEFAULT_CHUNK_SIZE_BYTES / 64;
            for (std::size_t i = 0; i < 6 * blocks_per_chunk; ++i) {
                auto* p = static_cast<std::byte*>(big.Allocate(64, 8));
                if (i % blocks_per_chunk == 0) chunks.push_back(p);
            }
            ASSERT_EQ(big.NumAllocatedChunks(), 6u);
        }
        // Four are kept, the rest released; the next pools take the kept ones last in, first out.
        EXPECT_EQ(SmallPool::KeptChunksOnThisThread(), 4u);
        std::vector<std::unique_ptr<SmallPool>> pools;
        for (int i = 3; i >= 0; --i) {
            pools.push_back(std::make_unique<SmallPool>());
            EXPECT_EQ(pools.back()->Allocate(8, 8), chunks[i]);
        }
        EXPECT_EQ(SmallPool::KeptChunksOnThisThread(), 0u);
        pools.push_back(std::make_unique<SmallPool>());
        EXPECT_EQ(std::find(chunks.begin(), chunks.begin() + 4, pools.back()->Allocate(8, 8)), chunks.begin() + 4);
        // Pools of another chunk size keep nothing.
        { SmallPool odd(1024); }
        EXPECT_EQ(SmallPool::KeptChunksOnThisThread(), 0u);
    });
}
