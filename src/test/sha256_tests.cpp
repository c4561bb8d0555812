/*
 * Checks SHA-256 on two levels. The streaming hasher and the batched double hash run under each
 * selection of routines in a table, with a scoped object that installs the selection into global
 * function slots and reselects when it is destroyed. After that the single routines are called
 * directly and compared with the portable ones, which are tied to fixed digests. Before a routine
 * runs that needs special instructions, the processor is asked whether it has them. Because the
 * slots are global, a test has to hold its scoped object for as long as it hashes.
 */
#include <crypto/hex_base.h>
#include <crypto/routines.h>
#include <crypto/sha256.h>
#include <crypto/sha256_impl.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace sha256_tests {

using namespace sha256_implementation;
using sha256_detail::DoubleHash64Type;
using sha256_detail::TransformType;

namespace {

// Hashes in one go with a temporary hasher, through whatever routines are installed at the time of
// the call.
std::string Sha256Hex(const unsigned char* data, size_t len)
{
    unsigned char out[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(data, len).Finalize(out);
    return HexStr(out);
}

// Takes the length from the string, so empty messages and embedded zero bytes work.
std::string Sha256Hex(const std::string& s)
{
    return Sha256Hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Bytes 3, 10, 17 and so on, modulo 256. Several fixed digests below were taken over this
// sequence, so changing the formula invalidates them.
std::vector<unsigned char> Pattern(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 3);
    return v;
}

// The standard fixes the output of std::mt19937, so a seed gives the same bytes on every platform
// and a failure can be repeated.
std::vector<unsigned char> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

/** Installs a selection for the scope of a test and puts the program's selection back afterwards. */
class ScopedSelection
{
public:
    // The call installs the routines and returns their description, so construction alone changes
    // what every hasher in the process uses.
    explicit ScopedSelection(UseImplementation use) : m_description(SHA256AutoDetect(use)) {}
    // Runs the program's own selection again instead of restoring saved slots, so nesting two of
    // these would not bring back the outer selection.
    ~ScopedSelection() { SelectCryptoRoutines(); }
    // A copy would reselect in its destructor while the first object is still in use.
    ScopedSelection(const ScopedSelection&) = delete;
    ScopedSelection& operator=(const ScopedSelection&) = delete;
    const std::string& Description() const { return m_description; }

private:
    std::string m_description;
};

// Pairs the flags passed to the selection with the processor features needed for the expected
// description to come out.
struct SelectionCase {
    const char* name;
    UseImplementation use;
    bool need_sse41, need_avx2, need_shani;
    const char* description;
};

// RepeatedCallsStartAfresh refers to rows 2 and 4 by index, so new rows belong at the end or those
// indexes must change too.
const SelectionCase SELECTIONS[] = {
    {"standard", STANDARD, false, false, false, "standard"},
    {"sse4", ALLOW_SSE4, true, false, false, "sse4(1way);sse41(4way)"},
    {"sse4_avx2", UseImplementation(ALLOW_SSE4 | ALLOW_AVX2), true, true, false, "sse4(1way);sse41(4way);avx2(8way)"},
    {"sse4_shani", UseImplementation(ALLOW_SSE4 | ALLOW_SHANI), true, false, true, "x86_shani(1way;2way)"},
    {"all", ALLOW_ALL, true, true, true, "x86_shani(1way;2way)"},
};

/** Why this processor cannot run a selection as the case describes, or empty when it can. */
std::string MissingFeature(const SelectionCase& c)
{
    const auto f = sha256_detail::DetectX86Features();
    // The first missing feature is reported; the order affects only the skip message.
    if (c.need_sse41 && !f.sse41) return "processor lacks SSE4.1";
    if (c.need_shani && !f.shani) return "processor lacks the SHA extensions";
    // With both allowed the SHA path wins, so AVX2 only matters where the SHA extensions are not used.
    if (c.need_avx2 && !c.need_shani && !(f.avx2 && f.avx_usable)) return "processor or OS lacks usable AVX2";
    return {};
}

// Skipping in SetUp keeps the test body from running, so no selection is installed on a processor
// that cannot produce the expected one.
class Sha256Selection : public ::testing::TestWithParam<SelectionCase>
{
protected:
    void SetUp() override
    {
        const std::string missing = MissingFeature(GetParam());
        if (!missing.empty()) GTEST_SKIP() << "selection " << GetParam().name << " not testable here: " << missing;
    }
};

// GoogleTest appends this to the test name and accepts only letters, digits and underscores, which
// limits the name column of the table.
std::string ParamName(const ::testing::TestParamInfo<SelectionCase>& info) { return info.param.name; }

} // namespace

TEST_P(Sha256Selection, DescriptionAndSlots)
{
    const ScopedSelection sel(GetParam().use);
    EXPECT_EQ(sel.Description(), GetParam().description);
    const std::string desc = sel.Description();
    // The 2-way slot belongs to the SHA path only; 4- and 8-way only to the SSE4 path.
    EXPECT_EQ(sha256_detail::g_sha256d64_2way != nullptr, desc.find("2way") != std::string::npos);
    // The expected slots are read off the description. For "sse4(1way);sse41(4way);avx2(8way)" the
    // 4-way and 8-way slots must be set and the 2-way slot null.
    EXPECT_EQ(sha256_detail::g_sha256d64_4way != nullptr, desc.find("4way") != std::string::npos);
    EXPECT_EQ(sha256_detail::g_sha256d64_8way != nullptr, desc.find("8way") != std::string::npos);
}

TEST_P(Sha256Selection, PublishedVectors)
{
    const ScopedSelection sel(GetParam().use);
    // Padding takes at least 9 bytes, one marker and eight for the length. So 55 bytes still fit
    // one block (55 + 9 = 64) and 56 need a second, while 119 bytes exactly fill two (119 + 9 =
    // 128).
    const struct { std::string msg; const char* digest; } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        // One or two final compressions around the padding boundary.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    };
    for (const auto& c : cases) EXPECT_EQ(Sha256Hex(c.msg), c.digest) << "length " << c.msg.size();
}

TEST_P(Sha256Selection, MillionA)
{
    const ScopedSelection sel(GetParam().use);
    // 1,000,000 bytes are exactly 15625 blocks, so the padding gets a block of its own.
    const std::string million(1000000, 'a');
    const char* want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    EXPECT_EQ(Sha256Hex(million), want);
    // Byte by byte: every write but one per block only copies.
    CSHA256 h;
    for (char c : million) h.Write(reinterpret_cast<const unsigned char*>(&c), 1);
    unsigned char out[32];
    h.Finalize(out);
    EXPECT_EQ(HexStr(out), want);
}

TEST_P(Sha256Selection, EveryLengthAndSplit)
{
    const ScopedSelection sel(GetParam().use);
    const auto pat = Pattern(1000);
    // SHA-256 over the concatenated digests of every prefix length 0..299 (reference computed
    // independently).
    CSHA256 chain;
    // Chaining the 300 digests lets one fixed value cover every length from empty to four full
    // blocks plus 43 bytes. A mismatch shows that some length is wrong, but not which one.
    for (size_t len = 0; len < 300; ++len) {
        unsigned char d[32];
        CSHA256().Write(pat.data(), len).Finalize(d);
        chain.Write(d, sizeof(d));
    }
    unsigned char out[32];
    chain.Finalize(out);
    EXPECT_EQ(HexStr(out), "7b074096cabb18dd0d1b468a173cb2f97f80e952525bca29542e606fd6d0753a");

    // Digest of all 1000 pattern bytes; it must not depend on how the writes are split.
    const char* want1000 = "1e9bc38cbf860b9ec31918b065f9b52476c549a782e0e7990bed8ce3868d2371";
    std::mt19937 rng(42);
    for (int round = 0; round < 200; ++round) {
        CSHA256 h;
        size_t pos = 0;
        while (pos < pat.size()) {
            // The first 100 rounds write 0 to 69 bytes at a time, mostly filling up a partial
            // block. Later rounds write up to 299, so one call can finish a partial block, hash
            // whole ones and leave a rest. The minimum keeps the last write inside the pattern.
            const size_t n = std::min<size_t>(pat.size() - pos, rng() % (round < 100 ? 70 : 300));
            h.Write(pat.data() + pos, n); // includes zero-length writes
            pos += n;
        }
        h.Finalize(out);
        ASSERT_EQ(HexStr(out), want1000) << "round " << round;
    }
}

TEST_P(Sha256Selection, ResetAfterFinalize)
{
    const ScopedSelection sel(GetParam().use);
    CSHA256 h;
    unsigned char out1[32], out2[32];
    h.Write(reinterpret_cast<const unsigned char*>("garbage"), 7).Finalize(out1);
    // Finalizing uses up the state, so Reset must restore the starting state and drop all trace of
    // the first message.
    h.Reset().Write(reinterpret_cast<const unsigned char*>("abc"), 3).Finalize(out2);
    EXPECT_EQ(HexStr(out2), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A copy continues the computation independently.
    CSHA256 a;
    // Two bytes do not fill a block, so the copy has to carry the pending bytes and the length as
    // well as the hash state.
    a.Write(reinterpret_cast<const unsigned char*>("ab"), 2);
    CSHA256 b = a;
    a.Write(reinterpret_cast<const unsigned char*>("c"), 1).Finalize(out1);
    b.Write(reinterpret_cast<const unsigned char*>("c"), 1).Finalize(out2);
    EXPECT_EQ(HexStr(out1), HexStr(out2));
}

TEST_P(Sha256Selection, BatchMatchesBlockByBlock)
{
    const ScopedSelection sel(GetParam().use);
    const auto data = RandomBytes(64 * 17, 7);
    // Counts up to 17 go past two full 8-way groups and leave every remainder that a 2-, 4- or
    // 8-way routine can meet. Zero blocks must write nothing.
    for (size_t blocks = 0; blocks <= 17; ++blocks) {
        // Reference: the streaming hasher, twice.
        std::vector<unsigned char> want(32 * blocks + 8, 0xee);
        // Message i starts at 64 * i and its digest at 32 * i. The 8 extra bytes of 0xee behind
        // the digests are part of each comparison.
        for (size_t i = 0; i < blocks; ++i) {
            unsigned char first[32];
            CSHA256().Write(data.data() + 64 * i, 64).Finalize(first);
            CSHA256().Write(first, 32).Finalize(want.data() + 32 * i);
        }
        // Also the 1-way slot directly, block by block.
        std::vector<unsigned char> one(32 * blocks + 8, 0xee);
        for (size_t i = 0; i < blocks; ++i) sha256_detail::g_sha256d64(one.data() + 32 * i, data.data() + 64 * i);
        EXPECT_EQ(one, want) << blocks;

        std::vector<unsigned char> out(32 * blocks + 8, 0xee);
        SHA256D64Batch(out.data(), data.data(), blocks);
        EXPECT_EQ(out, want) << blocks << " blocks, separate buffers"; // also checks nothing written past the end

        // Digest i ends at 32 * i + 32, which from i = 1 on is no later than the start of message
        // i. Going forward therefore overwrites only messages already read, provided each routine
        // loads its input before it stores.
        std::vector<unsigned char> inplace(data.begin(), data.begin() + 64 * blocks);
        SHA256D64(inplace.data(), inplace.data(), blocks);
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + 32 * blocks, inplace.begin())) << blocks << " blocks, in place";
        // The second half of the buffer keeps the input bytes that were not overwritten.
        EXPECT_TRUE(std::equal(inplace.begin() + 32 * blocks, inplace.end(), data.begin() + 32 * blocks)) << blocks;
    }
}

// Runs every TEST_P above once for each row of the table; without it they would have no parameters
// to run with.
INSTANTIATE_TEST_SUITE_P(Forced, Sha256Selection, ::testing::ValuesIn(SELECTIONS), ParamName);

TEST(Sha256AutoDetect, WithoutSse4IsAlwaysStandard)
{
    // None of these contain ALLOW_SSE4, which acts as the gate for every faster path: even the SHA
    // flag has no effect without it. The outcome is the same on any processor, so no feature check
    // is needed.
    for (auto use : {STANDARD, ALLOW_AVX2, ALLOW_SHANI, UseImplementation(ALLOW_AVX2 | ALLOW_SHANI)}) {
        const ScopedSelection sel(use);
        EXPECT_EQ(sel.Description(), "standard") << int(use);
        EXPECT_EQ(sha256_detail::g_sha256_transform, &sha256_standard::Transform);
        EXPECT_EQ(sha256_detail::g_sha256d64, &sha256_standard::DoubleHash64);
        EXPECT_EQ(sha256_detail::g_sha256d64_2way, nullptr);
        EXPECT_EQ(sha256_detail::g_sha256d64_4way, nullptr);
        EXPECT_EQ(sha256_detail::g_sha256d64_8way, nullptr);
    }
}

TEST(Sha256AutoDetect, RepeatedCallsStartAfresh)
{
    // Row 4 allows everything and row 2 allows SSE4 with AVX2. The sequence below needs both to
    // give their full description.
    if (!MissingFeature(SELECTIONS[4]).empty() || !MissingFeature(SELECTIONS[2]).empty()) {
        GTEST_SKIP() << "needs SSE4.1, AVX2 and the SHA extensions";
    }
    EXPECT_EQ(SHA256AutoDetect(ALLOW_ALL), "x86_shani(1way;2way)");
    // Moves from the SHA path to the SSE4 path, so the 2-way slot filled by the previous call has
    // to be cleared. The step to STANDARD then has to clear the 4-way and 8-way slots.
    EXPECT_EQ(SHA256AutoDetect(UseImplementation(ALLOW_SSE4 | ALLOW_AVX2)), "sse4(1way);sse41(4way);avx2(8way)");
    EXPECT_EQ(sha256_detail::g_sha256d64_2way, nullptr);
    EXPECT_EQ(SHA256AutoDetect(STANDARD), "standard");
    EXPECT_EQ(sha256_detail::g_sha256d64_4way, nullptr);
    EXPECT_EQ(sha256_detail::g_sha256d64_8way, nullptr);
    // No scoped object is used here, so the program's selection is put back by hand. The checks
    // above are EXPECT, which continue after a failure, so this line is still reached.
    SelectCryptoRoutines();
}

#if defined(TW_SHA256_X86)
TEST(Sha256AutoDetect, ChoiceForEveryProcessorShape)
{
    using sha256_detail::X86Features;
    // Made-up processors are passed in, which covers each path whatever machine the test runs on.
    // The chosen routines are compared by address and never called, so their instructions need not
    // be present.
    const X86Features all{.sse41 = true, .avx_usable = true, .avx2 = true, .shani = true};
    // AVX2 is present but not usable. This rules out the 8-way routine while leaving the SSE4 and
    // SHA paths available.
    const X86Features no_avx_state{.sse41 = true, .avx_usable = false, .avx2 = true, .shani = true};
    const X86Features no_sse41{.sse41 = false, .avx_usable = true, .avx2 = true, .shani = true};
    const X86Features sse41_only{.sse41 = true, .avx_usable = false, .avx2 = false, .shani = false};
    const X86Features sse41_avx2{.sse41 = true, .avx_usable = true, .avx2 = true, .shani = false};
    // Names the family whose transform and double hash are expected; the slots for several lanes
    // follow from it.
    enum Path { STD, SSE4, SHA };
    const struct {
        X86Features features;
        UseImplementation use;
        const char* description;
        Path path;
    } cases[] = {
        {all, ALLOW_ALL, "x86_shani(1way;2way)", SHA},
        {all, UseImplementation(ALLOW_SSE4 | ALLOW_SHANI), "x86_shani(1way;2way)", SHA},
        {all, UseImplementation(ALLOW_SSE4 | ALLOW_AVX2), "sse4(1way);sse41(4way);avx2(8way)", SSE4},
        {all, ALLOW_SSE4, "sse4(1way);sse41(4way)", SSE4},
        {all, STANDARD, "standard", STD},
        {all, UseImplementation(ALLOW_AVX2 | ALLOW_SHANI), "standard", STD},
        {no_avx_state, UseImplementation(ALLOW_SSE4 | ALLOW_AVX2), "sse4(1way);sse41(4way)", SSE4},
        {no_avx_state, ALLOW_ALL, "x86_shani(1way;2way)", SHA},
        {no_sse41, ALLOW_ALL, "standard", STD},
        {sse41_only, ALLOW_ALL, "sse4(1way);sse41(4way)", SSE4},
        {sse41_avx2, ALLOW_ALL, "sse4(1way);sse41(4way);avx2(8way)", SSE4},
        {X86Features{}, ALLOW_ALL, "standard", STD},
    };
    for (const auto& c : cases) {
        const auto r = sha256_detail::ChooseRoutines(c.features, c.use);
        const std::string what = std::string(c.description) + " for use " + std::to_string(int(c.use));
        EXPECT_EQ(r.description, c.description) << what;
        switch (c.path) {
        case STD:
            EXPECT_EQ(r.transform, &sha256_standard::Transform) << what;
            EXPECT_EQ(r.d64, &sha256_standard::DoubleHash64) << what;
            break;
        case SSE4:
            EXPECT_EQ(r.transform, &sha256_sse4::Transform) << what;
            // This path has no double hash of its own for one message; it is built from the
            // transform by a template. The SHA path does the same.
            EXPECT_EQ(r.d64, &sha256_detail::DoubleHash64FromTransform<sha256_sse4::Transform>) << what;
            break;
        case SHA:
            EXPECT_EQ(r.transform, &sha256_x86_shani::Transform) << what;
            EXPECT_EQ(r.d64, &sha256_detail::DoubleHash64FromTransform<sha256_x86_shani::Transform>) << what;
            break;
        }
        EXPECT_EQ(r.d64_2way != nullptr, c.path == SHA) << what;
        EXPECT_EQ(r.d64_4way != nullptr, c.path == SSE4) << what;
        // Taken from the description, since two SSE4 rows with the same path can differ in AVX2.
        EXPECT_EQ(r.d64_8way != nullptr, std::string(c.description).find("avx2") != std::string::npos) << what;
    }
}
#endif

// The routines on their own, each against the portable ones.

namespace {
// A block transform with the features it needs before it may be called.
struct TransformCase {
    const char* name;
    TransformType fn;
    bool need_sse41, need_shani;
};
// A double hash that handles lanes messages per call: it reads 64 * lanes bytes and writes 32 *
// lanes bytes.
struct DoubleHashCase {
    const char* name;
    DoubleHash64Type fn;
    size_t lanes;
    bool need_sse41, need_avx2, need_shani;
};

// Tests each requirement by itself. MissingFeature ignores AVX2 where the SHA path wins, but here
// the routine is called directly and no selection takes place.
std::string Missing(bool sse41, bool avx2, bool shani)
{
    const auto f = sha256_detail::DetectX86Features();
    if (sse41 && !f.sse41) return "processor lacks SSE4.1";
    if (avx2 && !(f.avx2 && f.avx_usable)) return "processor or OS lacks usable AVX2";
    if (shani && !f.shani) return "processor lacks the SHA extensions";
    return {};
}
} // namespace

TEST(Sha256Routines, TransformsAgreeWithPortable)
{
    std::vector<TransformCase> cases{{"standard", sha256_standard::Transform, false, false}};
#if defined(TW_SHA256_X86)
    cases.push_back({"sse4", sha256_sse4::Transform, true, false});
    cases.push_back({"x86_shani", sha256_x86_shani::Transform, true, true});
#endif
    // The highest offset is 63 and a call reads 8 blocks, so at most 63 + 512 = 575 of the 640
    // bytes are used.
    const auto data = RandomBytes(64 * 9 + 64, 99);
    size_t tested = 0;
    for (const auto& c : cases) {
        const std::string missing = Missing(c.need_sse41, false, c.need_shani);
        if (!missing.empty()) {
            // Only printed, because GTEST_SKIP would return and leave the remaining routines
            // untested.
            std::cout << "[ SKIPPED  ] " << c.name << ": " << missing << "\n";
            continue;
        }
        ++tested;
        // Starting at each of 64 consecutive addresses covers every alignment within a block, so a
        // routine that relies on aligned loads would show up.
        for (size_t offset = 0; offset < 64; ++offset) {
            const unsigned char* in = data.data() + offset;
            uint32_t want[8], got[8];
            std::memcpy(want, sha256_detail::IV, sizeof(want));
            std::memcpy(got, sha256_detail::IV, sizeof(got));
            sha256_standard::Transform(want, in, 8);
            c.fn(got, in, 8);
            ASSERT_EQ(0, std::memcmp(want, got, sizeof(want))) << c.name << " offset " << offset;
        }
        // n = 0 leaves the state alone; one call over 8 blocks equals eight calls over one.
        uint32_t st[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        c.fn(st, data.data(), 0);
        const uint32_t unchanged[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(0, std::memcmp(st, unchanged, sizeof(st))) << c.name;
        uint32_t one_call[8], eight_calls[8];
        std::memcpy(one_call, sha256_detail::IV, sizeof(one_call));
        std::memcpy(eight_calls, sha256_detail::IV, sizeof(eight_calls));
        c.fn(one_call, data.data(), 8);
        // The state carries over from call to call, so this also checks that a routine stores it
        // in the same word order in which it loads it.
        for (int i = 0; i < 8; ++i) c.fn(eight_calls, data.data() + 64 * i, 1);
        EXPECT_EQ(0, std::memcmp(one_call, eight_calls, sizeof(one_call))) << c.name;
    }
    // Comes last because it ends the test; mismatches found earlier are still reported.
    if (tested < cases.size()) GTEST_SKIP() << (cases.size() - tested) << " routine(s) not supported by this processor";
}

TEST(Sha256Routines, DoubleHashesAgreeWithPortable)
{
    // The portable double hash against the streaming hasher (independently checked above).
    const auto pat = Pattern(64);
    unsigned char d[32];
    sha256_standard::DoubleHash64(d, pat.data());
    // Ties the portable routine to a fixed digest before it serves as the reference for all the
    // others.
    EXPECT_EQ(HexStr(d), "083d6e6e2184d63a0876508b85a3c61a41c49989c894d3a51804b23ff14f012a");

    std::vector<DoubleHashCase> cases{
        {"standard", sha256_standard::DoubleHash64, 1, false, false, false},
        {"from standard transform", sha256_detail::DoubleHash64FromTransform<sha256_standard::Transform>, 1, false, false, false},
    };
#if defined(TW_SHA256_X86)
    cases.push_back({"from sse4 transform", sha256_detail::DoubleHash64FromTransform<sha256_sse4::Transform>, 1, true, false, false});
    cases.push_back({"from x86_shani transform", sha256_detail::DoubleHash64FromTransform<sha256_x86_shani::Transform>, 1, true, false, true});
    cases.push_back({"x86_shani 2-way", sha256_x86_shani::DoubleHash64x2, 2, true, false, true});
    cases.push_back({"sse41 4-way", sha256_sse41::DoubleHash64x4, 4, true, false, false});
    cases.push_back({"avx2 8-way", sha256_avx2::DoubleHash64x8, 8, false, true, false});
#endif
    // Eight messages at offset 63 end at byte 575, just inside the 576 available.
    const auto data = RandomBytes(64 * 8 + 64, 5);
    size_t tested = 0;
    for (const auto& c : cases) {
        const std::string missing = Missing(c.need_sse41, c.need_avx2, c.need_shani);
        if (!missing.empty()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": " << missing << "\n";
            continue;
        }
        ++tested;
        std::vector<unsigned char> want(32 * c.lanes);
        for (size_t offset = 0; offset < 64; ++offset) {
            const unsigned char* in = data.data() + offset;
            // The reference is built one message at a time, so it does not depend on any code that
            // handles several lanes.
            for (size_t j = 0; j < c.lanes; ++j) sha256_standard::DoubleHash64(want.data() + 32 * j, in + 64 * j);
            std::vector<unsigned char> outbuf(32 * c.lanes + 64);
            // The output offset falls as the input offset rises, from 63 down to 0, so the two are
            // never equal. The 64 spare bytes leave room for the largest shift.
            unsigned char* out = outbuf.data() + (63 - offset);
            c.fn(out, in);
            ASSERT_EQ(0, std::memcmp(out, want.data(), want.size())) << c.name << " offset " << offset;
        }
        // In place.
        std::vector<unsigned char> buf(data.begin(), data.begin() + 64 * c.lanes);
        // Computed again from offset 0, because the loop above left the digests for offset 63 in
        // want. The lane check below uses these values too.
        for (size_t j = 0; j < c.lanes; ++j) sha256_standard::DoubleHash64(want.data() + 32 * j, data.data() + 64 * j);
        // With 8 lanes the 256 output bytes cover the first four messages, so a routine must have
        // loaded all its input before it stores the first digest.
        c.fn(buf.data(), buf.data());
        EXPECT_EQ(0, std::memcmp(buf.data(), want.data(), want.size())) << c.name << " in place";
        // Changing one message changes only its own lane.
        for (size_t j = 0; j < c.lanes; ++j) {
            std::vector<unsigned char> in(data.begin(), data.begin() + 64 * c.lanes);
            // Flips one bit in message j. Digest j must then differ and all others stay equal,
            // which catches lanes that are swapped or mixed.
            in[64 * j + 17] ^= 0x01;
            std::vector<unsigned char> out(32 * c.lanes);
            c.fn(out.data(), in.data());
            for (size_t k = 0; k < c.lanes; ++k) {
                const bool same = std::memcmp(out.data() + 32 * k, want.data() + 32 * k, 32) == 0;
                EXPECT_EQ(same, k != j) << c.name << " changed lane " << j << ", looked at lane " << k;
            }
        }
    }
    if (tested < cases.size()) GTEST_SKIP() << (cases.size() - tested) << " routine(s) not supported by this processor";
}

} // namespace sha256_tests
