#include <memusage.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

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

} // namespace
