// gmock first: it declares names that the check macros would rewrite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chain.h>
#include <consensus/params.h>
#include <deploymentinfo.h>
#include <test/util/check_failure.h>
#include <util/check.h>
#include <versionbits.h>

#include <deque>
#include <functional>
#include <random>
#include <string>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace versionbits_tests {

namespace {

// With these values 1512 of 1680 blocks must signal, so a period can miss at most 168 of them and
// still lock in. The limits in the statistics test and the cases with T - 1 signals follow from
// that difference.
constexpr int P = 1680;
constexpr int T = 1512;
constexpr int64_t BASE_TIME = 1'000'000;
// Equals 0x30000000: the top three bits are 001, which marks a version that can signal, and bit 28
// is set just below them.
constexpr int32_t SIGNAL_DUMMY = 0x20000000 | (1 << 28);

/** A single chain whose block versions come from a function of the height; block times advance 600 s a block. */
class TestChain
{
    // Both containers are deques because emplace_back on a deque leaves references to existing
    // elements valid. Each entry keeps raw pointers to its hash and to the entry before it, which
    // a growing vector would leave dangling. The pointers lead into this object, so a chain must
    // outlive every use of what At() returns.
    std::deque<uint256> m_hashes;
    std::deque<CBlockIndex> m_entries;

public:
    TestChain(int length, const std::function<int32_t(int)>& version)
    {
        CBlockIndex* prev = nullptr;
        for (int h = 0; h < length; ++h) {
            CBlockIndex& e = m_entries.emplace_back();
            uint256& hash = m_hashes.emplace_back();
            // The height is written into the low three bytes, so the hashes stay distinct for
            // heights below 2^24. Height 1680, which is 0x0690, gives the bytes 0x90, 0x06, 0x00.
            hash.data()[0] = static_cast<uint8_t>(h);
            hash.data()[1] = static_cast<uint8_t>(h >> 8);
            hash.data()[2] = static_cast<uint8_t>(h >> 16);
            e.phashBlock = &hash;
            e.pprev = prev;
            e.nHeight = h;
            e.nTime = static_cast<uint32_t>(BASE_TIME + 600 * h);
            e.nVersion = version(h);
            // Runs once pprev and nHeight are set, on top of an already finished previous entry.
            e.LinkSkip();
            prev = &e;
        }
    }
    // Height -1 gives null, the "previous block" of the first block, so tests can ask for the
    // state of block 0. A height past the end throws from at() instead of reading out of range.
    const CBlockIndex* At(int height) const { return height < 0 ? nullptr : &m_entries.at(static_cast<size_t>(height)); }
};

Consensus::Params MakeParams()
{
    Consensus::Params params;
    params.nMinerConfirmationWindow = P;
    params.nActivationThreshold = T;
    // Every deployment gets the same open schedule, not just the two that the tests query. With no
    // other change a deployment is defined in period 0 and started from height P on, and no
    // timeout ends it.
    for (auto& d : params.deployments) {
        d.nStartTime = BASE_TIME; // the first period's end is past it
        d.nTimeout = Consensus::VersionBitsDeployment::NO_TIMEOUT;
    }
    params.deployments[Consensus::DEPLOYMENT_TESTDUMMY].bit = 28;
    params.deployments[Consensus::DEPLOYMENT_TAPROOT].bit = 2;
    return params;
}

/** Versions that signal bit 28 in the first `count` blocks of the given period and nowhere else. */
std::function<int32_t(int)> SignalInPeriod(int period_index, int count)
{
    // Captures by value, because the returned function is called after the arguments are gone.
    // SignalInPeriod(1, 1512) signals at heights 1680 to 3191; the other blocks carry 0x20000000,
    // a valid version with no deployment bit set.
    return [=](int h) {
        const int start = period_index * P;
        return (h >= start && h < start + count) ? SIGNAL_DUMMY : 0x20000000;
    };
}

// One expected answer. States change only at period boundaries, so `since` is the first height of
// the period in which the state began, or 0 for a state held from the start of the chain.
struct StateAt {
    int prev_height; // state of the block after this one
    ThresholdState state;
    int since;
};

// Checks the testdummy deployment only. The caches are created inside, so a test may change the
// params between two calls without meeting answers computed under the old ones.
void ExpectStates(const TestChain& chain, const Consensus::Params& params, const std::vector<StateAt>& expected, const std::string& label)
{
    // Once with one cache shared by all queries, once with a fresh cache per query, once in reverse order.
    VersionBitsCache shared;
    for (const StateAt& s : expected) {
        EXPECT_EQ(shared.State(chain.At(s.prev_height), params, Consensus::DEPLOYMENT_TESTDUMMY), s.state) << label << " after " << s.prev_height;
        EXPECT_EQ(shared.StateSinceHeight(chain.At(s.prev_height), params, Consensus::DEPLOYMENT_TESTDUMMY), s.since) << label << " after " << s.prev_height;
        // The fresh cache is asked for the since height first, the opposite of the shared one, so
        // that StateSinceHeight has to work without an earlier State call having filled anything
        // in.
        VersionBitsCache fresh;
        EXPECT_EQ(fresh.StateSinceHeight(chain.At(s.prev_height), params, Consensus::DEPLOYMENT_TESTDUMMY), s.since) << label << " fresh after " << s.prev_height;
        EXPECT_EQ(fresh.State(chain.At(s.prev_height), params, Consensus::DEPLOYMENT_TESTDUMMY), s.state) << label << " fresh after " << s.prev_height;
    }
    // The rows are listed by rising height, so walking them backwards asks about the latest period
    // first. Entries stored on that first walk must not change the answers for earlier heights.
    VersionBitsCache reverse;
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
        EXPECT_EQ(reverse.State(chain.At(it->prev_height), params, Consensus::DEPLOYMENT_TESTDUMMY), it->state) << label << " reverse after " << it->prev_height;
    }
}

} // namespace

TEST(VersionBitsTest, AlwaysAndNeverActive)
{
    const TestChain chain(3 * P, [](int) { return 0x20000000; });
    Consensus::Params params = MakeParams();
    struct Case {
        int64_t start;
        ThresholdState state;
    };
    // A start time of -1 makes the deployment active and -2 makes it failed at every height, even
    // for a null previous block. No state change ever takes place, hence the since height of 0
    // throughout.
    for (const Case c : {Case{-1, ThresholdState::ACTIVE}, Case{-2, ThresholdState::FAILED}}) {
        params.deployments[Consensus::DEPLOYMENT_TESTDUMMY].nStartTime = c.start;
        // The answers depend on the start time set just above, so each case begins with an empty
        // cache.
        VersionBitsCache cache;
        // Covers no block at all, the first block, both sides of the first boundary and a height
        // in mid-period.
        for (int h : {-1, 0, P - 2, P - 1, 2 * P + 5}) {
            EXPECT_EQ(cache.State(chain.At(h), params, Consensus::DEPLOYMENT_TESTDUMMY), c.state) << c.start << " " << h;
            EXPECT_EQ(cache.StateSinceHeight(chain.At(h), params, Consensus::DEPLOYMENT_TESTDUMMY), 0) << c.start << " " << h;
        }
    }
}

TEST(VersionBitsTest, ThresholdLockInAndActivation)
{
    const Consensus::Params params = MakeParams();
    {
        const TestChain chain(4 * P, SignalInPeriod(1, T));
        // The rows come in pairs around each boundary: after block P - 2 the next block still
        // belongs to period 0, while after P - 1 the next block is P, the first of period 1.
        // Lock-in then lasts one full period, from 2P to 3P, before the deployment becomes active.
        ExpectStates(chain, params,
                     {
                         {-1, ThresholdState::DEFINED, 0},
                         {0, ThresholdState::DEFINED, 0},
                         {P - 2, ThresholdState::DEFINED, 0},
                         {P - 1, ThresholdState::STARTED, P},
                         {2 * P - 2, ThresholdState::STARTED, P},
                         {2 * P - 1, ThresholdState::LOCKED_IN, 2 * P},
                         {3 * P - 2, ThresholdState::LOCKED_IN, 2 * P},
                         {3 * P - 1, ThresholdState::ACTIVE, 3 * P},
                         {4 * P - 1, ThresholdState::ACTIVE, 3 * P},
                     },
                     "1512 signalling");
    }
    {
        // One signal short of the threshold. The later periods have no signals at all and there is
        // no timeout, so the state is still started at the end of the chain.
        const TestChain chain(4 * P, SignalInPeriod(1, T - 1));
        ExpectStates(chain, params, {{2 * P - 1, ThresholdState::STARTED, P}, {4 * P - 1, ThresholdState::STARTED, P}}, "1511 signalling");
    }
    {
        // Signalling before the deployment started does not count.
        const TestChain chain(3 * P, SignalInPeriod(0, P));
        // All 1680 blocks of period 0 signal, but the deployment is only defined then. The row at
        // 2P - 1 judges period 1, which has no signals.
        ExpectStates(chain, params, {{P - 1, ThresholdState::STARTED, P}, {2 * P - 1, ThresholdState::STARTED, P}}, "early signalling");
    }
    {
        // Blocks whose top bits are not 001 never signal, even with the bit set.
        const TestChain chain(3 * P, [](int) { return 0x60000000 | (1 << 28); });
        ExpectStates(chain, params, {{2 * P - 1, ThresholdState::STARTED, P}}, "wrong top bits");
    }
}

TEST(VersionBitsTest, StartTimeAndTimeout)
{
    Consensus::Params params = MakeParams();
    // A reference into params, so each later change to dep takes effect in the next ExpectStates
    // call.
    auto& dep = params.deployments[Consensus::DEPLOYMENT_TESTDUMMY];
    // Start when the median time past of a period's last block reaches the start; the median of
    // blocks h-10..h is block h-5's time.
    dep.nStartTime = BASE_TIME + 600 * (2 * P - 1 - 5);
    // For block 4P - 1 = 6719 the median is the time of block 6714, 1000000 + 600 * 6714 =
    // 5028400. The timeout equals it exactly, which shows that reaching the timeout is enough to
    // fail.
    dep.nTimeout = BASE_TIME + 600 * (4 * P - 1 - 5);
    // The signals come in period 5, after the failure at 4P, and would be enough to lock in if a
    // failed deployment could still change.
    const TestChain chain(6 * P, SignalInPeriod(5, T));
    ExpectStates(chain, params,
                 {
                     {P - 1, ThresholdState::DEFINED, 0},
                     {2 * P - 2, ThresholdState::DEFINED, 0},
                     {2 * P - 1, ThresholdState::STARTED, 2 * P},
                     {3 * P - 1, ThresholdState::STARTED, 2 * P},
                     {4 * P - 1, ThresholdState::FAILED, 4 * P},
                     {6 * P - 1, ThresholdState::FAILED, 4 * P}, // final, whatever signals later
                 },
                 "timeout");

    // One second later the start is missed at that period end.
    dep.nStartTime += 1;
    // The start is now 3012401 while the median at block 2P - 1 is 3012400. The start time is
    // compared only at period ends, so one second costs a whole period.
    ExpectStates(chain, params, {{2 * P - 1, ThresholdState::DEFINED, 0}, {3 * P - 1, ThresholdState::STARTED, 3 * P}}, "late start");
}

TEST(VersionBitsTest, MaximumActivationHeightForcesLockIn)
{
    Consensus::Params params = MakeParams();
    auto& dep = params.deployments[Consensus::DEPLOYMENT_TESTDUMMY];
    // M is 4P = 6720, so lock-in is forced at M - P = 5040 = 3P, leaving the one locked-in period
    // that must come before activation.
    dep.max_activation_height = 4 * P;
    const TestChain chain(6 * P, [](int) { return 0x20000000; }); // nobody signals
    ExpectStates(chain, params,
                 {
                     {P - 1, ThresholdState::STARTED, P},
                     {2 * P - 1, ThresholdState::STARTED, P},
                     {3 * P - 2, ThresholdState::STARTED, P},
                     {3 * P - 1, ThresholdState::LOCKED_IN, 3 * P}, // n = M - P
                     {4 * P - 1, ThresholdState::ACTIVE, 4 * P},    // active at M
                     {6 * P - 1, ThresholdState::ACTIVE, 4 * P},
                 },
                 "max activation height");

    // A maximum that is not a period boundary locks in at the first boundary n >= M - P.
    dep.max_activation_height = 3 * P + 1;
    // M is 5041 and M - P is 3361. The boundary 2P = 3360 is one block too early, so lock-in waits
    // for 3P = 5040.
    ExpectStates(chain, params, {{2 * P - 1, ThresholdState::STARTED, P}, {3 * P - 1, ThresholdState::LOCKED_IN, 3 * P}}, "unaligned maximum");

    // Forced lock-in comes before the timeout at the same boundary.
    dep.max_activation_height = 3 * P;
    // This timeout has already passed at the first boundary, yet the deployment still goes from
    // defined to started at P. At 2P both the timeout and the forced lock-in (3P - P) apply, and
    // the lock-in wins.
    dep.nTimeout = BASE_TIME;
    ExpectStates(chain, params, {{P - 1, ThresholdState::STARTED, P}, {2 * P - 1, ThresholdState::LOCKED_IN, 2 * P}}, "timeout and maximum");
}

TEST(VersionBitsTest, MinimumActivationHeightAndOwnThreshold)
{
    Consensus::Params params = MakeParams();
    auto& dep = params.deployments[Consensus::DEPLOYMENT_TESTDUMMY];
    // One block past a boundary, so that 3P = 5040 falls just short of 5041. The deployment stays
    // locked in for a second period and keeps its since height of 2P.
    dep.min_activation_height = 3 * P + 1;
    dep.threshold = 100;
    const TestChain chain(6 * P, SignalInPeriod(1, 100));
    ExpectStates(chain, params,
                 {
                     {2 * P - 1, ThresholdState::LOCKED_IN, 2 * P},
                     {3 * P - 1, ThresholdState::LOCKED_IN, 2 * P}, // 3P is below the minimum
                     {4 * P - 1, ThresholdState::ACTIVE, 4 * P},
                 },
                 "minimum height, own threshold");

    // The chain still has 100 signals in period 1, so raising the threshold by one is enough to
    // miss lock-in.
    dep.threshold = 101;
    ExpectStates(chain, params, {{2 * P - 1, ThresholdState::STARTED, P}}, "own threshold missed");
    dep.threshold = 0; // back to the network's 1512
    ExpectStates(chain, params, {{2 * P - 1, ThresholdState::STARTED, P}}, "network threshold");
}

TEST(VersionBitsTest, ActiveDurationExpires)
{
    Consensus::Params params = MakeParams();
    auto& dep = params.deployments[Consensus::DEPLOYMENT_TESTDUMMY];
    // Locks in at 2P and becomes active at 3P = 5040, the height from which the durations below
    // are counted.
    const TestChain chain(7 * P, SignalInPeriod(1, P));
    // Active from 3P.
    struct Case {
        int duration;
        std::vector<StateAt> states;
    };
    // With P + 1 the end is 5040 + 1681 = 6721, one past the boundary 4P = 6720, so expiry moves
    // to 5P = 8400. With PERMANENT the deployment is still active at the end of the chain.
    const Case cases[] = {
        // Expires at the first boundary at or after 3P + 2000, that is 5P.
        {2000, {{3 * P - 1, ThresholdState::ACTIVE, 3 * P}, {4 * P - 1, ThresholdState::ACTIVE, 3 * P}, {5 * P - 1, ThresholdState::EXPIRED, 5 * P}, {7 * P - 1, ThresholdState::EXPIRED, 5 * P}}},
        // Exactly one period: expires at 4P.
        {P, {{3 * P - 1, ThresholdState::ACTIVE, 3 * P}, {4 * P - 2, ThresholdState::ACTIVE, 3 * P}, {4 * P - 1, ThresholdState::EXPIRED, 4 * P}}},
        {P + 1, {{4 * P - 1, ThresholdState::ACTIVE, 3 * P}, {5 * P - 1, ThresholdState::EXPIRED, 5 * P}}},
        {Consensus::VersionBitsDeployment::PERMANENT, {{7 * P - 1, ThresholdState::ACTIVE, 3 * P}}},
    };
    for (const Case& c : cases) {
        // Only the duration differs between cases; lock-in and activation stay the same, as they
        // come from the shared chain.
        dep.active_duration = c.duration;
        ExpectStates(chain, params, c.states, "duration " + std::to_string(c.duration));
    }
}

TEST(VersionBitsTest, ComputeBlockVersion)
{
    Consensus::Params params = MakeParams();
    // Taproot signals in period 1 and locks in; testdummy is merely started.
    const TestChain chain(4 * P, [](int h) { return (h >= P && h < 2 * P) ? (0x20000000 | 4) : 0x20000000; });
    struct Case {
        int64_t dummy_start;
        int64_t taproot_start;
        int prev_height;
        int32_t version;
    };
    // The time a block at height 100P would have. The chain ends at 4P, so a deployment with this
    // start stays defined throughout.
    const int64_t far_future = BASE_TIME + 600 * 100 * P;
    // Each started or locked-in deployment adds its bit to the base 0x20000000: bit 28 gives
    // 0x30000000, and bit 2 as well gives 0x30000004. The version is that of the block after
    // prev_height, so 2P - 1 asks about the first locked-in block and 3P - 1 about the first
    // active one.
    const Case cases[] = {
        {far_future, far_future, 3 * P, 0x20000000},           // both defined
        {far_future, far_future, -1, 0x20000000},
        {BASE_TIME, far_future, P - 1, 0x30000000},            // testdummy started
        {BASE_TIME, BASE_TIME, P - 1, 0x30000004},             // both started
        {far_future, BASE_TIME, 2 * P - 1, 0x20000004},        // taproot locked in still signals
        {far_future, BASE_TIME, 3 * P - 1, 0x20000000},        // taproot active: no longer
        {-1, -2, 3 * P - 1, 0x20000000},                       // always active and never active do not signal
    };
    for (const Case& c : cases) {
        params.deployments[Consensus::DEPLOYMENT_TESTDUMMY].nStartTime = c.dummy_start;
        params.deployments[Consensus::DEPLOYMENT_TAPROOT].nStartTime = c.taproot_start;
        // A new cache for each case, since the start times of both deployments have just changed.
        VersionBitsCache cache;
        EXPECT_EQ(cache.ComputeBlockVersion(chain.At(c.prev_height), params), c.version) << c.prev_height;
        // Cached answers survive a clear.
        cache.Clear();
        // Asks the same cache again, so the version must not depend on whether Clear() has been
        // called in between.
        EXPECT_EQ(cache.ComputeBlockVersion(chain.At(c.prev_height), params), c.version) << c.prev_height;
    }
    EXPECT_EQ(VersionBitsCache::Mask(params, Consensus::DEPLOYMENT_TESTDUMMY), 1u << 28);
    EXPECT_EQ(VersionBitsCache::Mask(params, Consensus::DEPLOYMENT_TAPROOT), 4u);
}

TEST(VersionBitsTest, PeriodStatistics)
{
    const Consensus::Params params = MakeParams();
    // In period 1 every third block signals.
    const TestChain chain(2 * P, [](int h) { return (h >= P && h % 3 == 0) ? SIGNAL_DUMMY : (h % 2 ? 0x60000000 | (1 << 28) : 0x20000000); });

    // Without a block the period and threshold are still filled in from the params, while the
    // counts are zero and lock-in is reported as not possible.
    const VersionBitsStats none = VersionBitsCache::Statistics(nullptr, params, Consensus::DEPLOYMENT_TESTDUMMY);
    EXPECT_EQ(none.period, P);
    EXPECT_EQ(none.threshold, T);
    EXPECT_EQ(none.elapsed, 0);
    EXPECT_EQ(none.count, 0);
    EXPECT_FALSE(none.possible);

    // Here the height is that of the last block counted, not of the block before the one asked
    // about. Elapsed therefore includes the block itself and is 1 at the first block of a period.
    struct Case {
        int height;
        int elapsed;
        int count;
        bool possible;
    };
    // Lock-in stays possible while elapsed - count is at most P - T = 168. At P + 251 that is 252
    // - 84 = 168, at P + 254 it is 255 - 85 = 170. The last block of a period reports the full
    // period, not zero.
    const Case cases[] = {
        {P, 1, 1, true},            // first block of the period
        {P + 1, 2, 1, true},
        {P + 167, 168, 56, true},   // 112 missed: still possible (168 allowed)
        {P + 251, 252, 84, true},   // 168 missed: exactly the allowance
        {P + 254, 255, 85, false},  // 170 missed
        {2 * P - 1, P, 560, false},
        {P - 1, P, 0, false},       // the bit set under the wrong top bits never counts
    };
    for (const Case& c : cases) {
        // Starts with two stale entries to show that they are replaced and not appended to: the
        // case at height P must end with a single entry.
        std::vector<bool> signals{true, true};
        const VersionBitsStats s = VersionBitsCache::Statistics(chain.At(c.height), params, Consensus::DEPLOYMENT_TESTDUMMY, &signals);
        EXPECT_EQ(s.elapsed, c.elapsed) << c.height;
        EXPECT_EQ(s.count, c.count) << c.height;
        EXPECT_EQ(s.possible, c.possible) << c.height;
        // Fatal, because the loop below indexes the vector up to c.elapsed.
        ASSERT_EQ(signals.size(), static_cast<size_t>(c.elapsed)) << c.height;
        for (int i = 0; i < c.elapsed; ++i) {
            // Entry 0 is the first block of the period. For height P + 167 with 168 elapsed, i = 0
            // gives 1847 - 168 + 1 = 1680 = P.
            const int h = c.height - c.elapsed + 1 + i;
            // The h >= P part makes every entry false in the period 0 case, where multiples of
            // three do not signal either.
            EXPECT_EQ(signals[static_cast<size_t>(i)], h >= P && h % 3 == 0) << h;
        }
    }
}

TEST(VersionBitsTest, CacheAgreesWithFreshComputationInAnyOrder)
{
    Consensus::Params params = MakeParams();
    auto& dep = params.deployments[Consensus::DEPLOYMENT_TESTDUMMY];
    // These settings take the deployment through several states along the chain: signals in period
    // 2 lock it in at 3P, the minimum height holds it there past 4P until 5P, and the duration
    // ends it later.
    dep.active_duration = 2 * P + 7;
    dep.min_activation_height = 5 * P;
    const TestChain chain(10 * P, SignalInPeriod(2, T));
    VersionBitsCache shared;
    // The seed is fixed and the output of mt19937 is set by the standard, so every run asks for
    // the same heights and a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        // Gives -1 to 10P - 2, so the null previous block is among the possible queries.
        const int h = static_cast<int>(rng() % (10 * P)) - 1;
        VersionBitsCache fresh;
        // The fresh cache computes its answer without help from earlier queries and serves as the
        // reference for the shared one, which has seen all the earlier heights in random order.
        ASSERT_EQ(shared.State(chain.At(h), params, Consensus::DEPLOYMENT_TESTDUMMY), fresh.State(chain.At(h), params, Consensus::DEPLOYMENT_TESTDUMMY)) << h;
        ASSERT_EQ(shared.StateSinceHeight(chain.At(h), params, Consensus::DEPLOYMENT_TESTDUMMY), fresh.StateSinceHeight(chain.At(h), params, Consensus::DEPLOYMENT_TESTDUMMY)) << h;
    }
    // Spot checks of that schedule: locked in at 3P, active at 5P, expired at 8P (5P + 2P + 7 rounds up).
    EXPECT_EQ(shared.State(chain.At(3 * P - 1), params, Consensus::DEPLOYMENT_TESTDUMMY), ThresholdState::LOCKED_IN);
    EXPECT_EQ(shared.State(chain.At(5 * P - 1), params, Consensus::DEPLOYMENT_TESTDUMMY), ThresholdState::ACTIVE);
    // The duration ends at 8400 + 3367 = 11767. Block 7P = 11760 is seven blocks short of that and
    // still active, so expiry falls on 8P.
    EXPECT_EQ(shared.State(chain.At(7 * P - 1), params, Consensus::DEPLOYMENT_TESTDUMMY), ThresholdState::ACTIVE);
    EXPECT_EQ(shared.State(chain.At(8 * P - 1), params, Consensus::DEPLOYMENT_TESTDUMMY), ThresholdState::EXPIRED);
}

TEST(VersionBitsTest, Names)
{
    EXPECT_STREQ(VersionBitsDeploymentNames[Consensus::DEPLOYMENT_TESTDUMMY].name, "testdummy");
    EXPECT_TRUE(VersionBitsDeploymentNames[Consensus::DEPLOYMENT_TESTDUMMY].forceInTemplate);
    EXPECT_STREQ(VersionBitsDeploymentNames[Consensus::DEPLOYMENT_TAPROOT].name, "taproot");
    EXPECT_TRUE(VersionBitsDeploymentNames[Consensus::DEPLOYMENT_TAPROOT].forceInTemplate);
    EXPECT_EQ(DeploymentName(Consensus::DEPLOYMENT_TAPROOT), "taproot");

    // Printing and looking up use separate names: for two of the deployments the printed name is
    // not the one that lookup accepts.
    struct Buried {
        int16_t value;
        const char* printed;
        const char* looked_up;
    };
    // The numeric values are fixed here too, running up from the smallest int16_t.
    const Buried buried[] = {
        {-32768, "vep34", "vep34"}, {-32767, "vep65", "cltv"}, {-32766, "vep66", "dersig"}, {-32765, "csv", "csv"}, {-32764, "segwit", "segwit"},
    };
    for (const Buried& b : buried) {
        const auto dep = static_cast<Consensus::BuriedDeployment>(b.value);
        EXPECT_EQ(DeploymentName(dep), b.printed);
        EXPECT_EQ(BuriedDeploymentFromName(b.looked_up), dep) << b.looked_up;
    }
    // Lookup needs an exact match: another case or a trailing space is refused. So are the printed
    // names "vep65" and "vep66", and the names of deployments that are signalled through version
    // bits.
    for (const char* unknown : {"vep65", "vep66", "taproot", "testdummy", "", "CSV", "segwit "}) {
        EXPECT_EQ(BuriedDeploymentFromName(unknown), std::nullopt) << unknown;
    }

    // Has to be alive during the call below, so that the failed check arrives as an exception the
    // test can catch. The value passed, -32763, is one past the last buried deployment.
    ChecksThrow checks_throw;
    try {
        (void)DeploymentName(static_cast<Consensus::BuriedDeployment>(-32763));
        ADD_FAILURE() << "no failure";
    } catch (const NonFatalCheckError& e) {
        // The message must quote the failed condition and the source path, so renaming either in
        // deploymentinfo.cpp breaks this test.
        EXPECT_THAT(e.what(), ::testing::HasSubstr("ValidDeployment(dep)"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("./deploymentinfo.cpp"));
    }

    const std::pair<ThresholdState, const char*> states[] = {
        {ThresholdState::DEFINED, "defined"}, {ThresholdState::STARTED, "started"}, {ThresholdState::LOCKED_IN, "locked_in"},
        {ThresholdState::ACTIVE, "active"},   {ThresholdState::FAILED, "failed"},   {ThresholdState::EXPIRED, "expired"},
    };
    for (const auto& [state, name] : states) EXPECT_EQ(ThresholdStateName(state), name);
}

TEST(VersionBitsTest, NewDeploymentDefaultsAndMissingPeriod)
{
    // The default start time is -2, the value that reads as failed at every height, so a
    // deployment that nobody configures cannot activate. A threshold of 0 falls back to the
    // network's, and the two maximum values set no practical limit.
    const Consensus::VersionBitsDeployment fresh;
    EXPECT_EQ(fresh.bit, 28);
    EXPECT_EQ(fresh.nStartTime, -2);
    EXPECT_EQ(fresh.nTimeout, -2);
    EXPECT_EQ(fresh.min_activation_height, 0);
    EXPECT_EQ(fresh.max_activation_height, 2147483647);
    EXPECT_EQ(fresh.active_duration, 2147483647);
    EXPECT_EQ(fresh.threshold, 0);

    Consensus::Params params = MakeParams();
    // Five different heights, so that a mix-up between two deployments in DeploymentHeight shows.
    params.nVep34Height = 1;
    params.nVep65Height = 2;
    params.nVep66Height = 3;
    params.nCsvHeight = 4;
    params.nSegwitHeight = 5;
    EXPECT_EQ(params.DeploymentHeight(Consensus::DEPLOYMENT_VEP34), 1);
    EXPECT_EQ(params.DeploymentHeight(Consensus::DEPLOYMENT_CLTV), 2);
    EXPECT_EQ(params.DeploymentHeight(Consensus::DEPLOYMENT_DERSIG), 3);
    EXPECT_EQ(params.DeploymentHeight(Consensus::DEPLOYMENT_CSV), 4);
    EXPECT_EQ(params.DeploymentHeight(Consensus::DEPLOYMENT_SEGWIT), 5);

    // Without a signalling period nothing can be counted: the deployment stays defined, no crash.
    params.nMinerConfirmationWindow = 0;
    // Every block signals, and the median time at block 49 is that of block 44, past the start
    // time. Only the zero window can therefore keep the deployment defined.
    const TestChain chain(50, [](int) { return SIGNAL_DUMMY; });
    VersionBitsCache cache;
    EXPECT_EQ(cache.State(chain.At(49), params, Consensus::DEPLOYMENT_TESTDUMMY), ThresholdState::DEFINED);
    EXPECT_EQ(cache.StateSinceHeight(chain.At(49), params, Consensus::DEPLOYMENT_TESTDUMMY), 0);
    // A deployment that is only defined adds no bit, so the plain base version comes back although
    // the chain itself signals.
    EXPECT_EQ(cache.ComputeBlockVersion(chain.At(49), params), 0x20000000);
    const VersionBitsStats stats = VersionBitsCache::Statistics(chain.At(49), params, Consensus::DEPLOYMENT_TESTDUMMY);
    EXPECT_EQ(stats.period, 0);
    EXPECT_EQ(stats.elapsed, 0);
    EXPECT_EQ(stats.count, 0);

    // A bit outside the version word can never be signalled.
    params.deployments[Consensus::DEPLOYMENT_TESTDUMMY].bit = 40;
    // The mask must be zero, not a wrapped bit: shifting a 32-bit value by 40 is undefined in C++,
    // so the range has to be checked before the shift.
    EXPECT_EQ(VersionBitsCache::Mask(params, Consensus::DEPLOYMENT_TESTDUMMY), 0u);
}

} // namespace versionbits_tests
