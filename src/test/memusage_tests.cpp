#include <memusage.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace memusage_tests {

//! Bytes the counting allocator has handed out and not taken back.
size_t g_live_bytes{0};

/** The standard allocator, counting what it hands out; stateless, so a string keeps its size. */
template <typename C>
struct CountingAllocator {
    using value_type = C;
    CountingAllocator() = default;
    template <typename U>
    CountingAllocator(const CountingAllocator<U>&) {}
    C* allocate(size_t n)
    {
        g_live_bytes += n * sizeof(C);
        return std::allocator<C>{}.allocate(n);
    }
    void deallocate(C* p, size_t n)
    {
        g_live_bytes -= n * sizeof(C);
        std::allocator<C>{}.deallocate(p, n);
    }
    friend bool operator==(const CountingAllocator&, const CountingAllocator&) { return true; }
};

/** For each capacity 0 to 64, a string of that length against the library's own allocations. */
template <typename C>
void CheckStringUsageAgainstAllocations()
{
    using CountedString = std::basic_string<C, std::char_traits<C>, CountingAllocator<C>>;
    static_assert(sizeof(CountedString) == sizeof(std::basic_string<C>));
    for (size_t capacity{0}; capacity <= 64; ++capacity) {
        SCOPED_TRACE(capacity);
        g_live_bytes = 0;
        const CountedString s(capacity, C{'x'});
        ASSERT_EQ(s.capacity(), std::max(capacity, CountedString{}.capacity()));
        EXPECT_EQ(memusage::DynamicUsage(s), memusage::MallocUsage(g_live_bytes));
        // The plain string of the same capacity is counted alike.
        EXPECT_EQ(memusage::DynamicUsage(std::basic_string<C>(capacity, C{'x'})), memusage::MallocUsage(g_live_bytes));
    }
}

TEST(MemusageTest, HeapBlockRounding)
{
    struct Case {
        size_t n, usage;
    };
    const Case cases[] = {{0, 0}, {1, 32}, {16, 32}, {17, 48}, {32, 48}, {33, 64}, {100, 128}, {1000, 1024}};
    for (const auto& c : cases) EXPECT_EQ(HeapBlockUsage(c.n), c.usage) << c.n;
}

TEST(MemusageTest, Containers)
{
    std::vector<uint64_t> v;
    EXPECT_EQ(memusage::DynamicUsage(v), 0u);
    v.reserve(10);
    EXPECT_EQ(memusage::DynamicUsage(v), HeapBlockUsage(v.capacity() * 8));

    prevector<8, unsigned char> pv(8);
    EXPECT_EQ(memusage::DynamicUsage(pv), 0u);
    pv.resize(9);
    EXPECT_EQ(memusage::DynamicUsage(pv), HeapBlockUsage(pv.capacity()));

    // A list node of a pointer-sized value counts as three pointers.
    std::list<void*> l(4);
    EXPECT_EQ(memusage::DynamicUsage(l), 4 * HeapBlockUsage(3 * sizeof(void*)));

    std::map<int, int> m{{1, 1}, {2, 2}};
    EXPECT_EQ(memusage::DynamicUsage(m), 2 * memusage::IncrementalDynamicUsage(m));

    DataStream ds;
    EXPECT_EQ(DataStreamMemoryUsage(ds), sizeof(DataStream));
    ds.reserve(100);
    EXPECT_EQ(DataStreamMemoryUsage(ds), sizeof(DataStream) + HeapBlockUsage(ds.capacity()));
}

TEST(MemusageTest, StringsCountWhatTheLibraryAllocates)
{
    {
        SCOPED_TRACE("char");
        CheckStringUsageAgainstAllocations<char>();
    }
    {
        SCOPED_TRACE("wchar_t");
        CheckStringUsageAgainstAllocations<wchar_t>();
    }
}

} // namespace memusage_tests
