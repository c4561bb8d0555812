/*
 * Checks that the batch proof-of-work check gives the same yes or no as calling CheckProofOfWork
 * on each header in turn, whatever the batch, the thread count or the digest routine. One fixture,
 * built on first use and then only read, supplies passing and failing headers to the tests. They
 * assemble batches from copies of these and pass them to CheckProofOfWorkBatch or to
 * CheckProofOfWorkBatchWith, which also takes a thread count and can report the workers used.
 */
#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <crypto/blake2b.h>
#include <crypto/fp8gym.h>
#include <pow.h>
#include <primitives/block.h>
#include <test/util/powparams.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_pow::EasyPowParams;
using test_pow::MinedHeader;

/** Headers that pass, of every kind, and headers that fail for each of the reasons a header can. */
struct Fixture {
    // Declared first so that it is initialized before the constructor body mines headers against
    // it.
    Consensus::Params params{EasyPowParams()};
    std::vector<CBlockHeader> good;
    std::vector<CBlockHeader> bad;
    // fp8gym headers sit apart: each digest is a matrix product, too costly for every batch.
    CBlockHeader fp8_good;
    CBlockHeader fp8_bad;

    Fixture()
    {
        for (uint32_t i = 0; i < 24; ++i) {
            // Kind 2 is skipped here and mined separately below. For i = 0, 1, 2, 3 the kinds are
            // 0, 1, 3, 0, and the failing headers below rely on that order when they pick good[1]
            // or good[2].
            const uint8_t kind = static_cast<uint8_t>(i % 3 == 2 ? 3 : i % 3); // blake2b, sha256d, poseidon2
            good.push_back(MinedHeader(kind, i, params).value());
        }
        fp8_good = MinedHeader(2, 1000, params).value();
        fp8_bad = fp8_good;
        fp8_bad.nBits = 0x03000001; // the target test fails only after the digest

        // Each failing header is a changed copy of a passing one, so only the change can make it
        // fail.
        CBlockHeader digest_fails = good[0];
        digest_fails.nBits = 0x03000001; // target 1
        bad.push_back(digest_fails);
        CBlockHeader forbidden_field = good[1]; // sha256d allows no extra nonce
        forbidden_field.nNonce2 = 1;
        bad.push_back(forbidden_field);
        CBlockHeader version1 = good[2];
        version1.fHeaderV2 = false;
        bad.push_back(version1);
        CBlockHeader reserved = good[3];
        reserved.nVersion |= 0x400;
        reserved.nHeight = -1;
        bad.push_back(reserved);
        CBlockHeader negative_bits = good[4];
        // In the compact encoding 0x00800000 is the sign bit; the mantissa ffffff has it set, so
        // the target is negative.
        negative_bits.nBits = 0x20ffffff;
        bad.push_back(negative_bits);
    }
};

const Fixture& Headers()
{
    static const Fixture fixture;
    return fixture;
}

bool OneByOne(const std::vector<CBlockHeader>& headers, const Consensus::Params& params)
{
    // An empty vector yields true, which makes true the expected answer for the empty batch.
    return std::all_of(headers.begin(), headers.end(), [&](const CBlockHeader& h) { return CheckProofOfWork(h, params); });
}

// The comparison tests would still agree if a "bad" header in fact passed, so the fixture's own
// claims are checked here against the single-header function.
TEST(PowBatchTest, FixtureHeadersAreWhatTheyClaim)
{
    const Fixture& f = Headers();
    for (const CBlockHeader& h : f.good) EXPECT_TRUE(CheckProofOfWork(h, f.params));
    for (const CBlockHeader& h : f.bad) EXPECT_FALSE(CheckProofOfWork(h, f.params));
    EXPECT_TRUE(CheckProofOfWork(f.fp8_good, f.params));
    EXPECT_FALSE(CheckProofOfWork(f.fp8_bad, f.params));
}

TEST(PowBatchTest, SameAnswersAsOneByOne)
{
    const Fixture& f = Headers();
    std::vector<std::vector<CBlockHeader>> batches;
    batches.push_back({});
    batches.push_back({f.good[0]});
    batches.push_back({f.bad[0]});
    batches.push_back(f.good);
    batches.push_back({f.good[0], f.bad[0]}); // the second of two fails
    batches.push_back({f.bad[1], f.good[0]});
    for (const CBlockHeader& b : f.bad) {
        // Front, middle and end: positions 0, 12 and 24 of 24. With six batches already queued,
        // failure messages number these 6 to 20; batch 10 is bad[1] in the middle.
        for (size_t pos : {size_t{0}, f.good.size() / 2, f.good.size()}) {
            std::vector<CBlockHeader> batch = f.good;
            batch.insert(batch.begin() + static_cast<std::ptrdiff_t>(pos), b);
            batches.push_back(batch);
        }
    }
    batches.push_back(f.bad);

    for (size_t i = 0; i < batches.size(); ++i) {
        const bool expected = OneByOne(batches[i], f.params);
        EXPECT_EQ(CheckProofOfWorkBatch(batches[i], f.params), expected) << "batch " << i;
        for (unsigned threads : {1u, 4u}) {
            EXPECT_EQ(pow_detail::CheckProofOfWorkBatchWith(batches[i], f.params, threads), expected)
                << "batch " << i << " on " << threads << " threads";
        }
    }

    // fp8gym headers, whose target test needs the digest, on one and on several workers.
    const std::vector<CBlockHeader> with_fp8{f.good[0], f.fp8_good, f.good[1]};
    const std::vector<CBlockHeader> fp8_fails{f.good[0], f.fp8_bad};
    for (unsigned threads : {1u, 3u}) {
        EXPECT_TRUE(pow_detail::CheckProofOfWorkBatchWith(with_fp8, f.params, threads)) << threads;
        EXPECT_FALSE(pow_detail::CheckProofOfWorkBatchWith(fp8_fails, f.params, threads)) << threads;
    }
}

TEST(PowBatchTest, Fp8GymOnSeveralThreadsWithEveryRoutine)
{
    // The digest's routines forced in turn (portable, up to AVX2, everything), each serving several
    // workers at once: the same answers as the headers were mined with.
    const Fixture& f = Headers();
    std::vector<CBlockHeader> fp8{f.fp8_good};
    // Together with fp8_good this makes four headers, one for each of the four threads requested
    // below.
    for (uint32_t seed = 1001; seed < 1004; ++seed) fp8.push_back(MinedHeader(2, seed, f.params).value());
    std::vector<CBlockHeader> fp8_fails = fp8;
    fp8_fails.insert(fp8_fails.begin() + 2, f.fp8_bad);
    const struct {
        blake2b_implementation::UseImplementation expand;
        fp8gym_implementation::UseImplementation product;
    } routines[] = {
        {blake2b_implementation::STANDARD, fp8gym_implementation::STANDARD},
        {blake2b_implementation::ALLOW_AVX2, fp8gym_implementation::ALLOW_AVX2},
        {blake2b_implementation::ALLOW_ALL, fp8gym_implementation::ALLOW_ALL},
    };
    for (const auto& r : routines) {
        // These calls do more than build the label: they select the routines, so they must run
        // before the two checks.
        const std::string label = Blake2bAutoDetect(r.expand) + " " + Fp8GymAutoDetect(r.product);
        EXPECT_TRUE(pow_detail::CheckProofOfWorkBatchWith(fp8, f.params, 4)) << label;
        EXPECT_FALSE(pow_detail::CheckProofOfWorkBatchWith(fp8_fails, f.params, 4)) << label;
    }
    // The selection outlives the test, so it is reset for later ones. The checks above are
    // EXPECTs, which do not return early, so a failed check still reaches this point.
    Blake2bAutoDetect(blake2b_implementation::ALLOW_ALL);
    Fp8GymAutoDetect(fp8gym_implementation::ALLOW_ALL);
}

TEST(PowBatchTest, WorkerCount)
{
    const Fixture& f = Headers();
    const std::vector<CBlockHeader> three(f.good.begin(), f.good.begin() + 3);
    struct Case {
        size_t headers;
        unsigned hardware;
        unsigned workers;
    };
    // From two headers up, the count is the smaller of headers and hardware threads, with zero
    // threads taken as one: {3, 2} gives 2 and {3, 8} gives 3.
    const Case cases[] = {
        {0, 8, 0}, // nothing to do
        {1, 8, 0}, // one header: the calling thread checks it
        {3, 0, 1}, // no reported concurrency: one worker
        {3, 1, 1}, {3, 2, 2}, {3, 8, 3}, {3, 3, 3},
    };
    for (const Case& c : cases) {
        const std::vector<CBlockHeader> batch(three.begin(), three.begin() + static_cast<std::ptrdiff_t>(c.headers));
        // No case expects 99, so a call that left the count unwritten would show, even where 0 is
        // expected.
        unsigned used = 99;
        EXPECT_TRUE(pow_detail::CheckProofOfWorkBatchWith(batch, f.params, c.hardware, &used));
        EXPECT_EQ(used, c.workers) << c.headers << " headers, " << c.hardware << " hardware threads";
    }
    // A failure still reports (and joins) every worker that was started.
    std::vector<CBlockHeader> failing = three;
    failing[0] = f.bad[0];
    unsigned used = 0;
    EXPECT_FALSE(pow_detail::CheckProofOfWorkBatchWith(failing, f.params, 8, &used));
    EXPECT_EQ(used, 3u);
}

TEST(PowBatchTest, ConcurrentBatchesKeepTheirOwnAnswers)
{
    const Fixture& f = Headers();
    std::vector<CBlockHeader> failing = f.good;
    failing.insert(failing.begin() + 5, f.bad[1]);
    std::vector<CBlockHeader> passing(f.good.begin(), f.good.end() - 1);

    // Sized before the threads start, so no element moves, and each caller writes only its own
    // int. A vector<bool> would pack neighbours into shared storage and race. -1 marks a result
    // never written.
    std::vector<int> results(8, -1);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop goes on changing i; the rest is by
        // reference and outlives the threads, which are joined before results are read.
        callers.emplace_back([&, i] {
            results[i] = pow_detail::CheckProofOfWorkBatchWith(i % 2 ? failing : passing, f.params, 4) ? 1 : 0;
        });
    }
    for (std::thread& t : callers) t.join();
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], i % 2 ? 0 : 1) << i;
}

} // namespace
