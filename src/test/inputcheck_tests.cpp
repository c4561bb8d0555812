#include <logging.h>
#include <primitives/transaction.h>
#include <script/inputcheck.h>
#include <uint256.h>

#include <test/util/logcapture.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

class ValidationCacheLogTest : public ::testing::Test
{
protected:
    LogCapture m_log;
    std::vector<std::string>& lines{m_log.lines};
};

Wtxid MakeWtxid(unsigned char fill)
{
    uint256 u;
    for (unsigned i = 0; i < 32; ++i) u.data()[i] = static_cast<unsigned char>(fill + i);
    return Wtxid::FromUint256(u);
}

} // namespace

TEST_F(ValidationCacheLogTest, SizingLinesSignatureCacheFirst)
{
    struct Case {
        size_t script_bytes;
        size_t sig_bytes;
        std::string sig_line;
        std::string script_line;
    };
    const Case cases[] = {
        {size_t{16} << 20, size_t{16} << 20,
         "Using 16 MiB out of 16 MiB requested for signature cache, able to store 524288 elements\n",
         "Using 16 MiB out of 16 MiB requested for script execution cache, able to store 524288 elements\n"},
        // -maxsigcachesize=0: both caches fall back to two entries.
        {0, 0,
         "Using 0 MiB out of 0 MiB requested for signature cache, able to store 2 elements\n",
         "Using 0 MiB out of 0 MiB requested for script execution cache, able to store 2 elements\n"},
        {size_t{1} << 19, size_t{5} << 20,
         "Using 5 MiB out of 5 MiB requested for signature cache, able to store 163840 elements\n",
         "Using 0 MiB out of 0 MiB requested for script execution cache, able to store 16384 elements\n"},
    };
    for (const auto& c : cases) {
        lines.clear();
        ValidationCache cache{c.script_bytes, c.sig_bytes};
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find(c.sig_line), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find(c.script_line), std::string::npos) << lines[1];
    }
}

TEST(ValidationCache, ScriptExecutionKeys)
{
    ValidationCache a{1 << 16, 1 << 16}, b{1 << 16, 1 << 16};
    const Wtxid w1 = MakeWtxid(1), w2 = MakeWtxid(2);
    EXPECT_EQ(a.ScriptExecutionCacheKey(w1, 0x7fffdf), a.ScriptExecutionCacheKey(w1, 0x7fffdf));
    EXPECT_NE(a.ScriptExecutionCacheKey(w1, 0x7fffdf), b.ScriptExecutionCacheKey(w1, 0x7fffdf)); // salted per cache
    std::set<uint256> keys;
    for (const Wtxid& w : {w1, w2}) {
        for (uint32_t flags : {0u, 1u, 0x100u, 0x10000u, 0x1000000u, 0x6e1e15u, 0x7fffdfu}) {
            keys.insert(a.ScriptExecutionCacheKey(w, flags));
        }
    }
    EXPECT_EQ(keys.size(), 14u); // every flag byte and the wtxid enter the key

    // Keys go straight into the script execution cache.
    const uint256 k = a.ScriptExecutionCacheKey(w1, 0x6e1e15);
    EXPECT_FALSE(a.m_script_execution_cache.Contains(k, false));
    a.m_script_execution_cache.Insert(k);
    EXPECT_TRUE(a.m_script_execution_cache.Contains(k, false));
    EXPECT_FALSE(a.m_script_execution_cache.Contains(a.ScriptExecutionCacheKey(w1, 0x7fffdf), false));
}
