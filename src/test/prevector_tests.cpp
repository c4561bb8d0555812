/*
 * Checks prevector, a vector that holds up to N elements inside the object and moves to the heap
 * beyond that. Fixed sequences on a 36-byte instance pin its capacities, its ordering and its wire
 * form. RunDifferential drives a prevector and a std::vector through the same seeded random
 * operations, with the std::vector as the reference for size and contents.
 */
#include <prevector.h>
#include <serialize.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Script = prevector<36, unsigned char>;

TEST(PrevectorTest, StorageRules)
{
    Script s;
    EXPECT_EQ(sizeof(s.size()), 4u);
    EXPECT_EQ(s.capacity(), 36u);
    EXPECT_TRUE(s.is_inline());
    for (int i = 0; i < 36; ++i) s.push_back(static_cast<unsigned char>(i));
    EXPECT_TRUE(s.is_inline());
    EXPECT_EQ(s.allocated_memory(), 0u);
    // The first growth out of the inline bytes, to 37, reserves 37 + 18.
    s.push_back(36);
    EXPECT_FALSE(s.is_inline());
    EXPECT_EQ(s.capacity(), 55u);
    while (s.size() < 55) s.push_back(0);
    EXPECT_EQ(s.capacity(), 55u);
    s.push_back(0); // 56 -> 84
    EXPECT_EQ(s.capacity(), 84u);
    // 56 elements plus 40 new ones make 96, more than the 84 reserved, so a single growth step
    // reserves 96 + 48.
    s.insert(s.begin(), 40, 1); // 96 -> 144
    EXPECT_EQ(s.capacity(), 144u);

    // A copy of a long script allocates exactly its size; a short copy lives inline.
    const Script copy{s};
    EXPECT_EQ(copy.capacity(), copy.size());
    Script heap_short{s};
    heap_short.resize(10); // still on the heap
    EXPECT_FALSE(heap_short.is_inline());
    const Script short_copy{heap_short};
    EXPECT_TRUE(short_copy.is_inline());
    EXPECT_EQ(short_copy, heap_short);

    // Assignment keeps the target's heap block when it is large enough...
    Script target{s};
    const size_t cap = target.capacity();
    target = short_copy;
    EXPECT_EQ(target.capacity(), cap);
    EXPECT_EQ(target, short_copy);
    // ...and otherwise allocates exactly the new size.
    Script small;
    small = s;
    EXPECT_EQ(small.capacity(), s.size());
    EXPECT_EQ(small, s);
    // With 96 elements in a block of 96 there is no spare room to give back. resize(3) keeps the
    // block, so the second shrink_to_fit is the one that brings the elements inline.
    small.shrink_to_fit();
    small.resize(3);
    small.shrink_to_fit();
    EXPECT_TRUE(small.is_inline());
    EXPECT_EQ(small.size(), 3u);
}

TEST(PrevectorTest, OrderIsSizeFirst)
{
    // a has the larger bytes but two elements against three, so it sorts first. b and c are
    // equally long and are decided at index 1, where 1 < 2.
    const Script a{9, 9}, b{1, 1, 1}, c{1, 2, 0};
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_FALSE(c < b);
    EXPECT_FALSE(a == b);
}

/** Applies the same random operations to a prevector and a std::vector and compares after each. */
template <unsigned N, typename T>
void RunDifferential(uint32_t seed)
{
    std::mt19937 rng{seed};
    prevector<N, T> pv;
    std::vector<T> sv;
    // Gives a value in 0..n-1, or 0 for n == 0, where the modulo would divide by zero. The
    // standard fixes mt19937's output, so a reported seed and step can be replayed.
    auto rnd = [&](uint32_t n) { return n == 0 ? 0u : static_cast<uint32_t>(rng() % n); };
    for (int step = 0; step < 3000; ++step) {
        const uint32_t op = rnd(13);
        const T val = static_cast<T>(rng());
        switch (op) {
        case 0:
        case 1:
            pv.push_back(val);
            sv.push_back(val);
            break;
        case 2: {
            const uint32_t pos = rnd(sv.size() + 1);
            pv.insert(pv.begin() + pos, val);
            sv.insert(sv.begin() + pos, val);
            break;
        }
        case 3: {
            const uint32_t pos = rnd(sv.size() + 1), count = rnd(30);
            // When T is uint32_t, count and val have the same type, so the call also has the shape
            // of insert(pos, first, last). It must still be taken as a count and a value.
            pv.insert(pv.begin() + pos, count, val);
            sv.insert(sv.begin() + pos, count, val);
            break;
        }
        case 4: {
            // Insert a range taken from the container itself.
            if (sv.empty()) break;
            const uint32_t from = rnd(sv.size()), len = rnd(sv.size() - from + 1), pos = rnd(sv.size() + 1);
            // std::vector may not insert a range of its own elements, so the reference works from
            // a copy. prevector gets its own iterators and must insert the values as they were
            // before the call.
            const std::vector<T> src(sv.begin() + from, sv.begin() + from + len);
            pv.insert(pv.begin() + pos, pv.begin() + from, pv.begin() + from + len);
            sv.insert(sv.begin() + pos, src.begin(), src.end());
            break;
        }
        case 5:
            if (!sv.empty()) {
                const uint32_t from = rnd(sv.size()), len = rnd(sv.size() - from + 1);
                pv.erase(pv.begin() + from, pv.begin() + from + len);
                sv.erase(sv.begin() + from, sv.begin() + from + len);
            }
            break;
        case 6:
            if (!sv.empty()) {
                pv.pop_back();
                sv.pop_back();
            }
            break;
        case 7: {
            const uint32_t n = rnd(2 * N + 20);
            pv.resize(n);
            sv.resize(n);
            break;
        }
        case 8: {
            const uint32_t n = rnd(2 * N + 20);
            pv.assign(n, val);
            sv.assign(n, val);
            break;
        }
        case 9:
            pv.shrink_to_fit();
            break;
        case 10: {
            // Copy, assignment, move and swap in a row must leave pv's contents as they were, so
            // sv has no matching step.
            prevector<N, T> copy{pv};
            pv = copy;
            prevector<N, T> moved{std::move(copy)};
            pv.swap(moved);
            break;
        }
        case 11:
            pv.reserve(rnd(3 * N));
            break;
        case 12:
            if (!sv.empty()) {
                const uint32_t pos = rnd(sv.size());
                pv[pos] = val;
                sv[pos] = val;
            }
            break;
        }
        // Size is compared first because std::equal below reads pv.size() elements from sv and
        // would run past its end if sv were shorter.
        ASSERT_EQ(pv.size(), sv.size()) << "seed " << seed << " step " << step;
        ASSERT_GE(pv.capacity(), pv.size());
        ASSERT_TRUE(std::equal(pv.begin(), pv.end(), sv.begin())) << "seed " << seed << " step " << step;
        ASSERT_EQ(pv.empty(), sv.empty());
        if (!sv.empty()) {
            ASSERT_EQ(pv.front(), sv.front());
            ASSERT_EQ(pv.back(), sv.back());
        }
    }
}

TEST(PrevectorTest, MatchesStdVector)
{
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        RunDifferential<8, int>(seed);
        RunDifferential<36, unsigned char>(seed);
        RunDifferential<1, uint64_t>(seed);
        RunDifferential<5, uint32_t>(seed); // element type equal to the size type
    }
}

TEST(PrevectorTest, SerializesLikeVector)
{
    // 36 and 37 lie on either side of the inline limit. 300 is above 252, so its length prefix
    // takes three bytes (fd 2c 01) instead of one.
    for (size_t n : {0, 1, 36, 37, 300}) {
        Script s;
        std::vector<unsigned char> v;
        for (size_t i = 0; i < n; ++i) {
            s.push_back(static_cast<unsigned char>(i));
            v.push_back(static_cast<unsigned char>(i));
        }
        DataStream a, b;
        a << s;
        b << v;
        // The bytes must be compared before the read below consumes them from a.
        EXPECT_EQ(a.str(), b.str());
        Script back{1, 2, 3};
        a >> back;
        EXPECT_EQ(back, s);
    }
}

} // namespace
