/*
 * Checks the fast generator against a keystream computed separately, and the process-wide random
 * source by the properties its output must have. A deterministic FastRandomContext is ChaCha20
 * under an all-zero key, so ZeroKeyWords can predict its draws and show how many bits each call
 * consumes. The RandomSource tests have no expected values and look at distinct results, exact
 * write bounds and use from several threads. The last test captures log lines through the global
 * logger and puts its settings back afterwards.
 */
#include <crypto/chacha20.h>
#include <crypto/common.h>
#include <logging.h>
#include <random.h>
#include <test/util/cipher_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cpuid.h>
#include <map>
#include <new>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace random_tests {

using cipher_test::ToHex;

namespace {

/** The keystream of the all-zero key as 64-bit little-endian words: what a deterministic context draws. */
std::vector<uint64_t> ZeroKeyWords(size_t n)
{
    // Generates the whole keystream in one request and then cuts it into words. The explicit
    // little-endian read makes the words the same on any platform.
    std::vector<std::byte> bytes(n * 8);
    const std::array<std::byte, 32> key{};
    ChaCha20 c{key};
    c.Keystream(bytes);
    std::vector<uint64_t> words(n);
    for (size_t i = 0; i < n; ++i) words[i] = ReadLE64(reinterpret_cast<const unsigned char*>(bytes.data()) + 8 * i);
    return words;
}

} // namespace

TEST(FastRandomContext, DeterministicStreamIsTheZeroKeyKeystream)
{
    // RFC 8439 Appendix A.1, test vector 1: key 0, nonce 0, block 0.
    FastRandomContext ctx{true};
    std::array<unsigned char, 64> out;
    ctx.FillBytes(out);
    EXPECT_EQ(ToHex(out), "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                          "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
    FastRandomContext ctx2{true};
    // The first eight keystream bytes, 76 b8 e0 ad a0 f1 3d 90, read as a little-endian number.
    EXPECT_EQ(ctx2.rand64(), 0x903df1a0ade0b876ULL);
    // FillBytes and rand64 draw from one stream.
    FastRandomContext ctx3{true};
    // Five bytes leave the stream in the middle of a word, so the next 64-bit draw must be bytes 5
    // to 12, taken from both of the first two words.
    std::array<unsigned char, 5> five;
    ctx3.FillBytes(five);
    const auto words = ZeroKeyWords(2);
    std::array<unsigned char, 16> both;
    WriteLE64(both.data(), words[0]);
    WriteLE64(both.data() + 8, words[1]);
    uint64_t next = ctx3.rand64();
    unsigned char nb[8];
    WriteLE64(nb, next);
    EXPECT_TRUE(std::equal(nb, nb + 8, both.begin() + 5));
}

// Follows the bit buffer draw by draw. Bits are used from the low end, a request larger than the
// remainder takes what is left first, and full 64-bit draws go straight to the stream.
TEST(FastRandomContext, RandbitsBufferArithmetic)
{
    // Word 0 serves the small draws, word 1 the direct 64-bit one, word 2 the refill, and so on,
    // so the index in each expectation shows when a new word is fetched.
    const auto w = ZeroKeyWords(8);
    FastRandomContext ctx{true};
    EXPECT_EQ(ctx.randbits(0), 0u);                      // consumes nothing
    EXPECT_EQ(ctx.randbits(3), w[0] & 7);                // buffer: 61 bits of w0
    EXPECT_EQ(ctx.randbits(64), w[1]);                   // bypasses the buffer
    EXPECT_EQ(ctx.randbits(62), (w[0] >> 3) | ((w[2] & 1) << 61)); // 61 buffered bits, then 1 of w2
    EXPECT_EQ(ctx.randbits(63), w[2] >> 1);              // exactly the rest of w2
    EXPECT_EQ(ctx.randbits(1), w[3] & 1);
    EXPECT_EQ(ctx.rand64(), w[4]);                       // rand64 leaves the 63-bit buffer alone
    EXPECT_EQ(ctx.randbits(63), w[3] >> 1);
    // The draw before emptied the buffer, so word 5 is fetched here and shared out: bits 0 to 31,
    // 32 to 47, 48, and 49 to 63. That uses all 64, and the final draw has to fetch word 6.
    EXPECT_EQ(ctx.rand32(), static_cast<uint32_t>(w[5]));
    EXPECT_EQ(ctx.rand16(), static_cast<uint16_t>(w[5] >> 32));
    EXPECT_EQ(ctx.randbool(), ((w[5] >> 48) & 1) != 0);
    EXPECT_EQ(ctx.randbits<15>(), (w[5] >> 49) & 0x7fff);
    EXPECT_EQ(ctx.randbits(1), w[6] & 1);
}

TEST(FastRandomContext, RandrangeConsumptionAndRange)
{
    const auto w = ZeroKeyWords(4);
    {
        FastRandomContext ctx{true};
        // A range of 1 has a single answer and must consume no bits, which the next draw proves by
        // starting at bit 0 of the first word.
        for (int i = 0; i < 10; ++i) EXPECT_EQ(ctx.randrange(1), 0);
        EXPECT_EQ(ctx.randbits(8), w[0] & 0xff);
    }
    {
        // randrange(6): 3-bit chunks of the stream, rejecting 6 and 7.
        FastRandomContext ctx{true};
        std::vector<uint64_t> expect;
        // 21 chunks of 3 bits are 63 bits, so the model stays within one word. It stops after ten
        // accepted values or when the word runs out, and only those are compared.
        for (int chunk = 0; chunk < 21 && expect.size() < 10; ++chunk) {
            const uint64_t v = (w[0] >> (3 * chunk)) & 7;
            if (v < 6) expect.push_back(v);
        }
        for (const auto e : expect) EXPECT_EQ(ctx.randrange<uint64_t>(6), e);
    }
    FastRandomContext ctx{true};
    // 2^32 + 1 needs 33 bits and rejects almost half of the candidates, and the largest value
    // exercises full-width draws.
    for (const uint64_t n : {2ULL, 3ULL, 7ULL, 1000ULL, (1ULL << 32) + 1, ~0ULL}) {
        for (int i = 0; i < 200; ++i) ASSERT_LT(ctx.randrange(n), n);
    }
    for (int i = 0; i < 200; ++i) {
        const int v = ctx.randrange(5);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 5);
    }
}

TEST(FastRandomContext, RandrangeIsUniform)
{
    // Chi-square over 7 buckets (6 degrees of freedom); 40.0 is far beyond the 0.0001 quantile (27.9).
    // A deterministic context makes the outcome fixed, so the test cannot flake.
    FastRandomContext ctx{true};
    const int draws = 70000;
    std::array<int, 7> counts{};
    for (int i = 0; i < draws; ++i) ++counts[ctx.randrange(7)];
    double chi2 = 0;
    // Each bucket expects 10000 draws and adds its squared deviation divided by that. A count of
    // 10100 adds 1.
    for (const int c : counts) chi2 += (c - draws / 7.0) * (c - draws / 7.0) / (draws / 7.0);
    EXPECT_LT(chi2, 40.0);

    // Shuffles of 3 elements: all 6 orders about equally often.
    std::map<std::array<int, 3>, int> orders;
    for (int i = 0; i < 6000; ++i) {
        std::array<int, 3> a{0, 1, 2};
        Shuffle(a.begin(), a.end(), ctx);
        ++orders[a];
    }
    ASSERT_EQ(orders.size(), 6u);
    // The standard deviation of one count is about 29, so a margin of 150 is roughly five of them.
    for (const auto& [order, n] : orders) EXPECT_NEAR(n, 1000, 150);

    // A standard shuffle accepts the context as its bit generator; every element survives.
    std::vector<int> v(100);
    std::iota(v.begin(), v.end(), 0);
    // The standard leaves the exact permutation to the library, so only the surviving elements and
    // the changed order are checked.
    std::shuffle(v.begin(), v.end(), ctx);
    std::vector<int> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(sorted[i], i);
    EXPECT_FALSE(std::is_sorted(v.begin(), v.end()));
}

TEST(FastRandomContext, ExponentialDraws)
{
    EXPECT_EQ(UniformToExponential(0), 0.0);
    EXPECT_NEAR(UniformToExponential(uint64_t{1} << 63), std::log(2.0), 1e-12);
    // The largest input still gives a finite result, about 36.7, because the remaining probability
    // bottoms out at 2^-53 instead of 0.
    EXPECT_NEAR(UniformToExponential(~uint64_t{0}), 53 * std::log(2.0), 1e-9);

    FastRandomContext ctx{true};
    const auto mean = std::chrono::microseconds{1000000};
    double sum = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const auto d = ctx.rand_exp_duration(mean);
        ASSERT_GE(d.count(), 0);
        sum += d.count();
    }
    // The standard error of this mean is 1e6 / sqrt(20000), about 7071, so the tolerance is a
    // little over four of them.
    EXPECT_NEAR(sum / n, 1e6, 3e4);

    // One draw is one 64-bit value, rounded to the nearest microsecond.
    const auto w = ZeroKeyWords(1);
    FastRandomContext one{true};
    EXPECT_EQ(one.rand_exp_duration(std::chrono::microseconds{1000}).count(),
              static_cast<int64_t>(UniformToExponential(w[0]) * 1000 + 0.5));

    const auto range = std::chrono::hours{24};
    for (int i = 0; i < 100; ++i) {
        // The range is given in hours and the result in nanoseconds, so the draw runs over 8.64e13
        // steps and excludes the upper end.
        const auto d = ctx.rand_uniform_duration<std::chrono::nanoseconds>(range);
        ASSERT_GE(d.count(), 0);
        ASSERT_LT(d, range);
    }
}

TEST(FastRandomContext, SeededContextsDiffer)
{
    FastRandomContext a, b;
    FastRandomContext det{true};
    // Two independently seeded contexts give equal words with a chance of 2^-64, so a match means
    // shared seeding.
    const uint64_t x = a.rand64(), y = b.rand64();
    EXPECT_NE(x, y);
    EXPECT_NE(x, det.rand64());
}

TEST(FastRandomContext, StateIsWipedOnDestruction)
{
    for (const bool deterministic : {false, true}) {
        // Building the object in a zeroed byte array lets the test read the same memory after the
        // destructor has run. The alignment is required for placement new.
        alignas(FastRandomContext) unsigned char storage[sizeof(FastRandomContext)] = {};
        auto* ctx = new (storage) FastRandomContext{deterministic};
        ctx->randbits(5);     // leaves 59 bits in the bit buffer
        unsigned char b[7];
        ctx->FillBytes(b);    // leaves 57 unused keystream bytes in the stream's buffer
        const size_t nonzero_before = std::count_if(storage, storage + sizeof(storage), [](unsigned char c) { return c != 0; });
        // Shows that the state is really visible in the storage, so the check after destruction is
        // not passed by an object that was mostly zero anyway.
        EXPECT_GT(nonzero_before, 64u);
        ctx->~FastRandomContext();
        const size_t nonzero_after = std::count_if(storage, storage + sizeof(storage), [](unsigned char c) { return c != 0; });
        // Only the "needs seed" flag may remain.
        EXPECT_LE(nonzero_after, 1u) << deterministic;
    }
}

TEST(RandomSource, BytesDifferAndSizesAreHonoured)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::array<unsigned char, 32> fast, strong;
        GetRandomBytes(fast);
        GetStrongRandomBytes(strong);
        // The insertion fails on a repeated value, so one set checks all outputs of both functions
        // against each other.
        EXPECT_TRUE(seen.insert(ToHex(fast)).second);
        EXPECT_TRUE(seen.insert(ToHex(strong)).second);
    }
    // Shorter requests write exactly their bytes.
    for (size_t n = 0; n <= 32; ++n) {
        // Two bytes more than the longest request leave a guard on each side. For n = 32 the
        // request covers bytes 1 to 32, and byte 33 must keep its value.
        std::array<unsigned char, 34> buf;
        buf.fill(0xa5);
        GetRandomBytes(std::span{buf}.subspan(1, n));
        EXPECT_EQ(buf[0], 0xa5);
        EXPECT_EQ(buf[n + 1], 0xa5);
    }
    // An empty request is allowed and must return without writing.
    GetRandBytes({});
    GetStrongRandBytes({});
    std::array<std::byte, 32> as_bytes{}, as_bytes2{};
    GetRandomBytes(as_bytes);
    GetStrongRandomBytes(as_bytes2);
    EXPECT_NE(as_bytes, as_bytes2);
    EXPECT_NE(as_bytes, (std::array<std::byte, 32>{}));
    AddEventEntropy(12345);
    AddPeriodicEntropy();
    std::array<unsigned char, 32> after;
    GetRandomBytes(after);
    EXPECT_TRUE(seen.insert(ToHex(after)).second);
}

TEST(RandomSource, ConcurrentUse)
{
    std::vector<std::thread> threads;
    // Each thread writes only to its own set, so the test needs no lock, and the only shared state
    // under load is that of the random source.
    std::vector<std::set<std::string>> results(4);
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([t, &results] {
            for (int i = 0; i < 200; ++i) {
                std::array<unsigned char, 16> b;
                if (i % 2) GetRandomBytes(b); else GetStrongRandomBytes(b);
                results[t].insert(ToHex(b));
                AddEventEntropy(static_cast<uint32_t>(i));
                FastRandomContext ctx;
                ctx.rand64();
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& r : results) all.insert(r.begin(), r.end());
    // Four threads with 200 draws each make 800 values. A state handed to two threads at once
    // would repeat an output and shrink the merged set.
    EXPECT_EQ(all.size(), 800u);
}

TEST(RandomSource, SanityCheckPasses)
{
    EXPECT_TRUE(CheckRandomSourceSanity());
}

TEST(RandomSource, ReportHardwareRandLogsTheInstructionsInUse)
{
    auto& logger = GetLogger();
    // The logger is shared by the whole process, so its setting is saved here and restored after
    // the capture.
    const bool saved_timestamps = logger.m_timestamps;
    logger.m_timestamps = false;
    ASSERT_TRUE(logger.StartLogging());
    std::vector<std::string> lines;
    auto handle = logger.PushBackCallback([&](const std::string& s) { lines.push_back(s); });
    ReportHardwareRand();
    // The callback holds a reference to the local vector, so it has to be removed before this
    // function returns.
    logger.DeleteCallback(handle);
    logger.DisconnectTestLogger();
    logger.m_timestamps = saved_timestamps;

    uint32_t a, b, c, d;
    // The query returns 0 if the processor lacks the leaf, and the short circuit then keeps c from
    // being read unset.
    const bool rdrand = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_RDRND);
    bool rdseed = false;
    // Leaf 7 is queried only after the highest supported leaf is known, because the macro does no
    // such check itself.
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        rdseed = b & bit_RDSEED;
    }
    auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    // Exactly the instructions the processor offers are reported (their start-up self-check passes on
    // sound hardware).
    EXPECT_EQ(has("Using RdRand as an additional entropy source"), rdrand);
    EXPECT_EQ(has("Using RdSeed as an additional entropy source"), rdseed);
}

} // namespace random_tests
