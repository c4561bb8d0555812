/*
 * Exercises a two-pass header sync: in PRESYNC a chain is summed up and sparse one-bit commitments
 * are kept, and in REDOWNLOAD the same chain is sent again, checked against those bits and
 * released. Synthetic linked headers are built above a small index, fed in batches to a sync with
 * a seeded generator, and the outcome is read from the result, the state, the locator and the
 * captured log lines. The commitment offset is worked out separately from the same generator, so
 * tests can place a minimum or a fault exactly on or off a committed height. The fixture's Use
 * must come first, because it sets the parameters, the index and the clock that its other helpers
 * read.
 */
#include <headerssync.h>

#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <logging.h>
#include <pow.h>
#include <primitives/block.h>
#include <random.h>
#include <test/util/chainselect.h>
#include <test/util/logcapture.h>
#include <test/util/powparams.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Arbitrary peer number; it matters only because the expected log lines repeat it.
constexpr NodeId HEADERSSYNC_PEER{7};
// One header in every 378 carries a commitment, at heights whose remainder by this period equals
// the sync's offset.
constexpr int64_t HEADERSSYNC_PERIOD{HeadersSyncState::COMMITMENT_PERIOD};
// 8,609 headers, the number that stays buffered in the second pass while the minimum work has not
// been reached.
constexpr size_t HEADERSSYNC_BUFFER{HeadersSyncState::REDOWNLOAD_BUFFER_SIZE};
// Seconds between consecutive synthetic headers.
constexpr int64_t HEADERSSYNC_SPACING{720};
/** Headers the test parameters put between two retargets. */
constexpr int64_t HEADERSSYNC_RETARGET_INTERVAL{100};
/** Kind index standing for a version-1 header. */
constexpr int HEADERSSYNC_V1{-1};

/** A sync whose commitment offset and salt come from the generator the test hands in. */
class HeadersSyncSeeded : public HeadersSyncState
{
public:
    // Passes the caller's generator on to the base class, which makes the offset and the salt
    // repeatable from run to run.
    HeadersSyncSeeded(const Consensus::Params& params, const CBlockIndex* start, const arith_uint256& min_work, FastRandomContext& rng)
        : HeadersSyncState(HEADERSSYNC_PEER, params, start, min_work, rng)
    {
    }
};

/** A deterministic generator after `draws` 9-bit draws, so each value gives another commitment offset. */
std::unique_ptr<FastRandomContext> HeadersSyncRng(int draws)
{
    // The argument true selects the fixed seed, so two generators made with the same number of
    // draws continue identically. HeadersSyncExpectedOffset relies on this.
    auto rng = std::make_unique<FastRandomContext>(true);
    for (int i = 0; i < draws; ++i) rng->randbits(9);
    return rng;
}

/** The offset that a generator made by HeadersSyncRng(draws) gives: the first 9-bit value at most 377. */
int64_t HeadersSyncExpectedOffset(int draws)
{
    // Repeats the sync's own choice on a twin generator. Nine bits give 0..511; values above 377
    // are thrown away instead of reduced, so that every offset in 0..377 is equally likely. It
    // holds only as long as the offset is the first thing the sync draws.
    auto rng = HeadersSyncRng(draws);
    uint64_t v;
    do {
        v = rng->randbits(9);
    } while (v > 377);
    return static_cast<int64_t>(v);
}

/** The first height above `above` at which a header carries a commitment. */
int64_t HeadersSyncFirstCommitHeight(int64_t above, int64_t offset)
{
    // Starts one above, so a header at `above` itself does not count. From height 14, offset 20
    // gives 20, while offset 10 gives 388, one period later. The offset must be below the period
    // or the loop would not end.
    int64_t h = above + 1;
    while (h % HEADERSSYNC_PERIOD != offset) ++h;
    return h;
}

/** Main-network proof-of-work values, retargeting every 100 headers. */
Consensus::Params HeadersSyncRetargetParams()
{
    // The timespan becomes 720 * 100 = 72,000 seconds, which puts retargets at heights divisible
    // by 100.
    Consensus::Params params = test_pow::MainPowParams();
    params.nTargetSpacing = HEADERSSYNC_SPACING;
    params.nTargetTimespan = HEADERSSYNC_SPACING * HEADERSSYNC_RETARGET_INTERVAL;
    return params;
}

/** How the headers of a synthetic chain look at each height. */
struct HeadersSyncShape {
    /** Kind index at a height (HEADERSSYNC_V1 for a version-1 header). */
    std::function<int(int64_t)> kind_at{[](int64_t) { return 1; }};
    /** Work scale at a height; changes only at retarget heights in the retargeting tests. */
    std::function<uint64_t(int64_t)> scale_at{[](int64_t) { return uint64_t{1}; }};
    /** Varies the headers' contents, so two seeds give two different chains of equal shape. */
    uint32_t seed{0};
};

// Builds one header that links to prev. The nonce is computed and not searched for, so nothing
// here makes the hash meet nBits.
CBlockHeader HeadersSyncMakeHeader(const Consensus::Params& params, const uint256& prev, uint32_t prev_time, int64_t height,
                                   const HeadersSyncShape& shape)
{
    CBlockHeader h;
    const int kind = shape.kind_at(height);
    h.nVersion = 4;
    if (kind != HEADERSSYNC_V1) {
        h.SetWorkKind(static_cast<uint8_t>(kind));
        // Only these headers store their height. A version-1 header leaves the field at 0, which
        // the tests below check for.
        h.nHeight = static_cast<int32_t>(height);
        h.nBits = KindBitsFromScale(arith_uint256{shape.scale_at(height)}, params, static_cast<unsigned>(kind));
    } else {
        // Version-1 headers have no kind of their own and take their bits from kind 1.
        h.nBits = KindBitsFromScale(arith_uint256{shape.scale_at(height)}, params, 1);
    }
    h.hashPrevBlock = prev;
    // The seed enters as two bytes and the height's low byte as a third. Seed 900 gives 901 mod
    // 256 = 133 and 900 / 256 = 3.
    h.hashMerkleRoot = uint256{static_cast<uint8_t>(shape.seed + 1)};
    h.hashMerkleRoot.data()[1] = static_cast<uint8_t>(shape.seed >> 8);
    h.hashMerkleRoot.data()[2] = static_cast<uint8_t>(height);
    h.nTime = prev_time + HEADERSSYNC_SPACING;
    // The multiplier is odd, so different seeds give different 32-bit products and hence different
    // nonces at the same height. With seed 0 the nonce is the height itself.
    h.nNonce = static_cast<uint32_t>(height) ^ (shape.seed * 0x9e3779b9u);
    h.nTxCount = 1;
    return h;
}

/** count linked headers after a header at start_height. */
std::vector<CBlockHeader> HeadersSyncMakeChain(const Consensus::Params& params, const CBlockHeader& start, int64_t start_height,
                                               size_t count, const HeadersSyncShape& shape)
{
    std::vector<CBlockHeader> out;
    out.reserve(count);
    // Each header links to the identity of the one before it, so a change in one header changes
    // every later one too.
    uint256 prev = GetBlockIdentity(start);
    uint32_t prev_time = start.nTime;
    for (size_t i = 0; i < count; ++i) {
        // The first header produced lies one above the start: index i is at height start_height +
        // 1 + i.
        out.push_back(HeadersSyncMakeHeader(params, prev, prev_time, start_height + 1 + static_cast<int64_t>(i), shape));
        prev = GetBlockIdentity(out.back());
        prev_time = out.back().nTime;
    }
    return out;
}

/** Work of the first n headers. */
arith_uint256 HeadersSyncWork(const Consensus::Params& params, const std::vector<CBlockHeader>& headers, size_t n)
{
    // The sum begins at zero and leaves out the chain start's own work, which WorkAt adds. n must
    // not exceed the number of headers.
    arith_uint256 w;
    for (size_t i = 0; i < n; ++i) w += HeaderWorkFromBits(headers[i], params);
    return w;
}

/** A small block index: a genesis header and a few synthetic headers above it. */
class HeadersSyncIndex
{
public:
    // Holds above_genesis + 1 entries, so with 14 the tip is at height 14.
    HeadersSyncIndex(const Consensus::Params& params, const CBlockHeader& genesis, size_t above_genesis)
    {
        std::vector<CBlockHeader> headers{genesis};
        // Seed 900 is used by no other chain here, so the index headers differ in content from the
        // ones the tests send.
        const std::vector<CBlockHeader> rest = HeadersSyncMakeChain(params, genesis, 0, above_genesis, HeadersSyncShape{.seed = 900});
        headers.insert(headers.end(), rest.begin(), rest.end());
        for (const CBlockHeader& header : headers) Add(params, header);
    }

    // The constructor adds the genesis in every case, so there is a last entry to point at.
    const CBlockIndex* Tip() const { return &m_entries.back(); }
    // For the height test, which rewrites the chain start in place.
    CBlockIndex* TipMutable() { return &m_entries.back(); }

private:
    void Add(const Consensus::Params& params, const CBlockHeader& header)
    {
        // Stored before the entry is made, because the entry keeps a pointer to this element and
        // not a copy of the hash.
        m_hashes.push_back(GetBlockIdentity(header));
        // Taken before the new entry is appended. The pointer stays good because adding at the end
        // of a deque does not move its elements.
        CBlockIndex* prev = m_entries.empty() ? nullptr : &m_entries.back();
        CBlockIndex& entry = m_entries.emplace_back(header);
        entry.phashBlock = &m_hashes.back();
        entry.pprev = prev;
        entry.nHeight = prev ? prev->nHeight + 1 : 0;
        // Chain work is cumulative: the parent's total, or zero for the genesis, plus this
        // header's own.
        entry.nChainWork = (prev ? prev->nChainWork : arith_uint256{}) + HeaderWorkFromBits(header, params);
        // Comes last, once the parent link and the height are in place.
        entry.LinkSkip();
    }

    // Both containers are deques because entries point into m_hashes and at each other; a growing
    // vector would leave those pointers dangling.
    std::deque<uint256> m_hashes;
    std::deque<CBlockIndex> m_entries;
};

/** Headers sync lines of a capture, each checked to be a debug line of the "net" category. */
std::vector<std::string> HeadersSyncLines(const LogCapture& log)
{
    const std::string prefix{"[net:debug] "};
    std::vector<std::string> out;
    for (const std::string& line : log.lines) {
        // Lines from other parts of the program are skipped. For the rest, the text before the
        // match must be the category prefix and nothing more, and the returned line starts at the
        // match.
        const size_t at = line.find("Initial headers sync");
        if (at == std::string::npos) continue;
        EXPECT_EQ(line.substr(0, at), prefix);
        out.push_back(line.substr(at));
    }
    return out;
}

std::string HeadersSyncAbortLine(const std::string& what, int64_t height, const std::string& phase)
{
    // Must match the sync's message character for character, including the newline that captured
    // lines keep.
    return strprintf("Initial headers sync aborted with peer=%d: %s at height=%i (%s phase)\n", HEADERSSYNC_PEER, what, height, phase);
}

/** Batches of a slice of a chain. */
std::vector<CBlockHeader> HeadersSyncSlice(const std::vector<CBlockHeader>& chain, size_t from, size_t to)
{
    // Half-open and zero-based: index i is the header at StartHeight() + 1 + i, so a slice ending
    // at `to` ends at height StartHeight() + to.
    return {chain.begin() + static_cast<std::ptrdiff_t>(from), chain.begin() + static_cast<std::ptrdiff_t>(to)};
}

// REGTEST lets the bits change at any height; one test jumps from scale 1 to 1000 right after the
// start. RETARGET enforces the transition rules, with a retarget every 100 headers.
enum class HeadersSyncNet { REGTEST, RETARGET };

/** Network, chain start (height 14 of a small index) and a clock 30 days after the chain start. */
class HeadersSyncTest : public ::testing::Test
{
protected:
    // May be called again within one test. It replaces the index, so pointers obtained from
    // Start() before the call no longer hold.
    void Use(HeadersSyncNet net)
    {
        if (net == HeadersSyncNet::REGTEST) {
            // The chain has to be selected before Params() is read on the next lines.
            m_selected = std::make_unique<SelectedChain>(ChainType::REGTEST);
            m_params = Params().GetConsensus();
            m_index = std::make_unique<HeadersSyncIndex>(m_params, Params().GenesisBlock().GetBlockHeader(), 14);
        } else {
            m_params = HeadersSyncRetargetParams();
            // These parameters have no ready-made genesis, so a version-2 header of kind 1 at
            // scale 1 with a fixed time stands in for it.
            CBlockHeader genesis;
            genesis.nVersion = 4;
            genesis.SetWorkKind(1);
            genesis.nBits = KindBitsFromScale(arith_uint256{1}, m_params, 1);
            genesis.nTime = 1'700'000'000;
            m_index = std::make_unique<HeadersSyncIndex>(m_params, genesis, 14);
        }
        // Needs the index built above, because the clock is set relative to its tip.
        SetClockFromStart(30 * 24 * 3600);
        // The sync's messages are debug lines of this category and would not reach LogCapture
        // without it.
        GetLogger().EnableCategory(VLog::NET);
    }

    // The log category and the mock clock are global, so they are put back for the tests that run
    // afterwards.
    void TearDown() override
    {
        GetLogger().DisableCategory(VLog::NET);
        SetMockTime(0);
    }

    // Counts from the start's median time past, the same base from which the sync derives its
    // limit on commitments.
    void SetClockFromStart(int64_t seconds) { SetMockTime(Start()->MedianTimePast() + seconds); }

    const CBlockIndex* Start() const { return m_index->Tip(); }
    int64_t StartHeight() const { return Start()->nHeight; }
    CBlockHeader StartHeader() const { return Start()->GetBlockHeader(); }

    std::vector<CBlockHeader> Chain(size_t count, const HeadersSyncShape& shape = {}) const
    {
        return HeadersSyncMakeChain(m_params, StartHeader(), StartHeight(), count, shape);
    }
    /** The work of the chain start plus that of the first n headers: reached exactly at header n. */
    arith_uint256 WorkAt(const std::vector<CBlockHeader>& chain, size_t n) const
    {
        // The start's accumulated work is included, as a sync's minimum is compared with the total
        // and not with the new headers alone.
        return Start()->nChainWork + HeadersSyncWork(m_params, chain, n);
    }

    std::unique_ptr<HeadersSyncSeeded> NewSync(const arith_uint256& min_work, int draws = 0)
    {
        // A new generator each time, so syncs made with the same number of draws share offset and
        // salt. The sync receives a reference, and the member keeps the generator alive until the
        // next call.
        m_rng = HeadersSyncRng(draws);
        return std::make_unique<HeadersSyncSeeded>(m_params, Start(), min_work, *m_rng);
    }

    /** Locator expected in REDOWNLOAD before any header was resent, or in PRESYNC before any arrived. */
    std::vector<uint256> StartLocator(const uint256& first) const
    {
        // The start's locator follows in full, also when `first` is the start's own hash.
        std::vector<uint256> want{first};
        const std::vector<uint256> rest = LocatorHashes(Start());
        want.insert(want.end(), rest.begin(), rest.end());
        return want;
    }

    std::unique_ptr<SelectedChain> m_selected;
    // A copy and not a reference, since the retargeting values belong to no selected chain.
    Consensus::Params m_params;
    std::unique_ptr<HeadersSyncIndex> m_index;
    std::unique_ptr<FastRandomContext> m_rng;
};

using HeadersSyncPhase = HeadersSyncState::State;

} // namespace

TEST(HeadersSyncPackedBitQueueTest, KeepsOrderAcrossWordsAndGivesMemoryBack)
{
    PackedBitQueue queue;
    // A plain deque takes the same pushes and pops, and the packed queue must agree with it at
    // each step.
    std::deque<bool> model;
    FastRandomContext rng{true};
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.WordBytes(), 0U);

    // Runs of pushes and pops that cross word boundaries at both ends.
    const size_t word = PackedBitQueue::WORD_BITS;
    // With words of w bits the size after each round is w - 1, w + 1, w + 9, 2w + 2 and 2w + 3.
    // The pops add up to 3w + 4, so the front also moves through several words.
    const std::vector<std::pair<size_t, size_t>> rounds{{word - 1, 0}, {2, 0}, {word + 5, word - 3}, {3 * word, 2 * word + 7}, {1, 0}};
    for (const auto& [pushes, pops] : rounds) {
        for (size_t i = 0; i < pushes; ++i) {
            const bool bit = rng.randbool();
            queue.push_back(bit);
            model.push_back(bit);
        }
        for (size_t i = 0; i < pops; ++i) {
            // Compared before the pop, and with ASSERT so that one wrong bit does not produce a
            // flood of follow-up failures.
            ASSERT_EQ(queue.front(), model.front());
            queue.pop_front();
            model.pop_front();
        }
        ASSERT_EQ(queue.size(), model.size());
        // Bits are packed: never more words than the bits need, plus one partly used at each end.
        EXPECT_LE(queue.WordBytes() / (word / 8), model.size() / word + 2);
    }
    // Once drained, the queue must report no words at all; a word kept for reuse would show in
    // WordBytes.
    while (!model.empty()) {
        ASSERT_EQ(queue.front(), model.front());
        queue.pop_front();
        model.pop_front();
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.WordBytes(), 0U);

    queue.push_back(true);
    queue.push_back(false);
    EXPECT_EQ(queue.size(), 2U);
    EXPECT_TRUE(queue.front());
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.WordBytes(), 0U);
    // The first bit before clear() was true, so reading false here shows that no old bit remains
    // at the front.
    queue.push_back(false);
    EXPECT_FALSE(queue.front());
}

TEST(HeadersSyncCompressedHeaderTest, ExpandsWithTheGivenLinkAndHeight)
{
    const Consensus::Params params = HeadersSyncRetargetParams();
    // The following lines give the optional fields values other than their defaults, so a field
    // lost in compression would break the equality below.
    CBlockHeader v2 = HeadersSyncMakeHeader(params, uint256{7}, 1'700'000'000, 1234, HeadersSyncShape{.seed = 3});
    v2.nNonce2 = 11;
    v2.nNonce3 = 12;
    v2.extraNonce.fill(0x5a);
    v2.nTimeOffset = 9;
    v2.nTxCount = 77;
    v2.nHeaderFlags = CBlockHeader::HEADER_FLAG_TIME_OFFSET | 1;
    v2.nXorKeyMaskClearBits = 8;
    v2.xorKey.fill(0xa5);
    v2.mmRhs = uint256{0x33};
    const CompressedHeader c2{v2};
    // The previous hash and the height are not taken from the compressed form; the caller supplies
    // them on expansion.
    EXPECT_EQ(c2.GetFullHeader(uint256{7}, 1234), v2);
    EXPECT_EQ(c2.GetVersionWord(), v2.GetVersionWord());
    // With another link and height the result must follow the arguments and not the header it was
    // made from.
    CBlockHeader moved = c2.GetFullHeader(uint256{8}, 99);
    EXPECT_EQ(moved.hashPrevBlock, uint256{8});
    EXPECT_EQ(moved.nHeight, 99);

    const CBlockHeader v1 = HeadersSyncMakeHeader(params, uint256{7}, 1'700'000'000, 55,
                                                  HeadersSyncShape{.kind_at = [](int64_t) { return HEADERSSYNC_V1; }});
    ASSERT_FALSE(v1.fHeaderV2);
    const CBlockHeader back = CompressedHeader{v1}.GetFullHeader(uint256{7}, 55);
    EXPECT_EQ(back, v1);
    // The height given was 55, but a version-1 header does not carry one, so it stays 0.
    EXPECT_EQ(back.nHeight, 0);
}

namespace {

// One row of the full-sync test; name appears in the failure trace.
struct HeadersSyncFullCase {
    const char* name;
    HeadersSyncNet net;
    HeadersSyncShape shape;
    size_t length;
};

std::vector<HeadersSyncFullCase> HeadersSyncFullCases()
{
    // Heights 0..99 give scale 1, 100..199 scale 2, 200..299 scale 3, and then it starts over. The
    // largest change, from 3 back to 1, is within the fourfold step allowed at a retarget.
    const auto alternating_scale = [](int64_t h) { return uint64_t{1} + static_cast<uint64_t>((h / HEADERSSYNC_RETARGET_INTERVAL) % 3); };
    // Cycles through kinds 0 to 3, so neighbouring headers differ in kind.
    const auto all_kinds = [](int64_t h) { return static_cast<int>(h % 4); };
    // All lengths exceed the buffer's 8,609 headers. The mixed-version row changes from version 1
    // to version 2 after height 3,000, in the middle of both passes.
    return {
        {"regtest_sha256d", HeadersSyncNet::REGTEST, HeadersSyncShape{}, 10'000},
        {"regtest_blake2b", HeadersSyncNet::REGTEST, HeadersSyncShape{.kind_at = [](int64_t) { return 0; }}, 10'000},
        {"regtest_all_kinds", HeadersSyncNet::REGTEST, HeadersSyncShape{.kind_at = all_kinds}, 9'000},
        {"regtest_version1_then_version2", HeadersSyncNet::REGTEST,
         HeadersSyncShape{.kind_at = [](int64_t h) { return h <= 3'000 ? HEADERSSYNC_V1 : 1; }}, 9'500},
        {"retarget_sha256d", HeadersSyncNet::RETARGET, HeadersSyncShape{.scale_at = alternating_scale}, 10'000},
        {"retarget_all_kinds", HeadersSyncNet::RETARGET, HeadersSyncShape{.kind_at = all_kinds, .scale_at = alternating_scale}, 9'000},
    };
}

} // namespace

TEST_F(HeadersSyncTest, FullSyncReleasesTheWholeChainInOrder)
{
    for (const HeadersSyncFullCase& c : HeadersSyncFullCases()) {
        SCOPED_TRACE(c.name);
        Use(c.net);
        const std::vector<CBlockHeader> chain = Chain(c.length, c.shape);
        // The minimum equals the work of the whole chain, so the first pass can end only at the
        // last header. The next line confirms that this header really adds work.
        const arith_uint256 min_work = WorkAt(chain, chain.size());
        ASSERT_GT(min_work, WorkAt(chain, chain.size() - 1));
        const int64_t top = StartHeight() + static_cast<int64_t>(c.length);
        constexpr size_t batch = 2000;

        // Opened before the sync is created, because the "started" line is logged by the
        // construction.
        LogCapture log;
        auto sync = NewSync(min_work);
        EXPECT_EQ(sync->GetState(), HeadersSyncPhase::PRESYNC);
        EXPECT_EQ(sync->NextHeadersRequestLocator().vHave, StartLocator(Start()->GetBlockHash()));

        for (size_t from = 0; from < chain.size(); from += batch) {
            const size_t to = std::min(chain.size(), from + batch);
            // The flag tells whether the message was full. A last batch of 1,000 is passed as
            // short, which is fine because the minimum is reached in it.
            const auto result = sync->ProcessNextHeaders(HeadersSyncSlice(chain, from, to), to - from == batch);
            ASSERT_TRUE(result.success);
            ASSERT_TRUE(result.request_more);
            EXPECT_TRUE(result.pow_validated_headers.empty());
            EXPECT_EQ(sync->GetPresyncHeight(), StartHeight() + static_cast<int64_t>(to));
            EXPECT_EQ(sync->GetPresyncWork(), WorkAt(chain, to));
            EXPECT_EQ(sync->GetPresyncTime(), chain[to - 1].nTime);
            if (to < chain.size()) {
                EXPECT_EQ(sync->GetState(), HeadersSyncPhase::PRESYNC);
                // In the first pass the request continues after the last header received, with the
                // start's locator behind it.
                EXPECT_EQ(sync->NextHeadersRequestLocator().vHave, StartLocator(GetBlockIdentity(chain[to - 1])));
            }
        }
        ASSERT_EQ(sync->GetState(), HeadersSyncPhase::REDOWNLOAD);
        // The second pass begins again from the chain start, so the locator returns to its first
        // form.
        EXPECT_EQ(sync->NextHeadersRequestLocator().vHave, StartLocator(Start()->GetBlockHash()));

        std::vector<CBlockHeader> released;
        // Same batches again. The largest intermediate `to` is 8,000, below the 8,609 of the
        // buffer, so with these lengths everything is released by the last batch.
        for (size_t from = 0; from < chain.size(); from += batch) {
            const size_t to = std::min(chain.size(), from + batch);
            const auto result = sync->ProcessNextHeaders(HeadersSyncSlice(chain, from, to), to - from == batch);
            ASSERT_TRUE(result.success);
            released.insert(released.end(), result.pow_validated_headers.begin(), result.pow_validated_headers.end());
            if (to < chain.size()) {
                // Below the minimum only what lies more than the buffer's size behind is released.
                EXPECT_EQ(released.size(), to > HEADERSSYNC_BUFFER ? to - HEADERSSYNC_BUFFER : 0);
                EXPECT_TRUE(result.request_more);
                EXPECT_EQ(sync->NextHeadersRequestLocator().vHave.front(), GetBlockIdentity(chain[to - 1]));
            } else {
                EXPECT_FALSE(result.request_more);
            }
        }
        EXPECT_EQ(sync->GetState(), HeadersSyncPhase::FINAL);
        // A finished sync has nothing more to ask for and returns an empty locator.
        EXPECT_TRUE(sync->NextHeadersRequestLocator().vHave.empty());

        ASSERT_EQ(released.size(), chain.size());
        uint256 prev = Start()->GetBlockHash();
        for (size_t i = 0; i < released.size(); ++i) {
            const CBlockHeader& h = released[i];
            ASSERT_EQ(h.hashPrevBlock, prev) << i;
            // Restored version-2 headers carry their real height, version-1 headers 0.
            ASSERT_EQ(h.nHeight, h.fHeaderV2 ? static_cast<int32_t>(StartHeight() + 1 + static_cast<int64_t>(i)) : 0) << i;
            ASSERT_EQ(h, chain[i]) << i;
            prev = GetBlockIdentity(h);
        }

        // The limit is six commitments' worth of headers per second since the start's median time
        // plus two hours, divided by the period: 6 * (2,592,000 + 7,200) / 378 gives 41,257 in
        // whole numbers.
        const std::vector<std::string> want{
            strprintf("Initial headers sync started with peer=%d: height=%i, max_commitments=%i, min_work=%s\n", HEADERSSYNC_PEER,
                      StartHeight(), (6 * 30 * 24 * 3600 + 43200) / 378, min_work.GetHex()),
            strprintf("Initial headers sync transition with peer=%d: reached sufficient work at height=%i, redownloading from height=%i\n",
                      HEADERSSYNC_PEER, top, StartHeight()),
            strprintf("Initial headers sync complete with peer=%d: releasing all at height=%i (redownload phase)\n", HEADERSSYNC_PEER, top),
        };
        EXPECT_EQ(HeadersSyncLines(log), want);
        // The work is printed with leading zeros, at a fixed width of 64 digits.
        ASSERT_EQ(min_work.GetHex().size(), 64U);
    }
}

TEST_F(HeadersSyncTest, MinimumReachedMidBatchFinishesTheBatchAndSkipsLaterCommitments)
{
    Use(HeadersSyncNet::REGTEST);
    for (int draws : {0, 3}) {
        SCOPED_TRACE(draws);
        const int64_t offset = HeadersSyncExpectedOffset(draws);
        const std::vector<CBlockHeader> chain = Chain(1000);
        // The minimum is met on a header that carries a commitment.
        const int64_t commit_height = HeadersSyncFirstCommitHeight(StartHeight(), offset);
        // Counts headers, so chain[at - 1] is the one at commit_height. With the start at 14 and a
        // commitment at 20, `at` is 6 and the header is chain[5].
        const size_t at = static_cast<size_t>(commit_height - StartHeight());
        const arith_uint256 min_work = WorkAt(chain, at);

        LogCapture log;
        auto sync = NewSync(min_work, draws);
        // A short message normally ends a sync below its minimum. Here the minimum is met inside
        // the batch, so the sync moves on instead, and its height still covers all 1,000 headers.
        const auto pre = sync->ProcessNextHeaders(chain, /*full_headers_message=*/false);
        EXPECT_TRUE(pre.success);
        EXPECT_TRUE(pre.request_more);
        EXPECT_EQ(sync->GetState(), HeadersSyncPhase::REDOWNLOAD);
        EXPECT_EQ(sync->GetPresyncHeight(), StartHeight() + 1000);
        EXPECT_EQ(sync->GetPresyncWork(), WorkAt(chain, 1000));
        EXPECT_EQ(sync->NextHeadersRequestLocator().vHave, StartLocator(Start()->GetBlockHash()));
        EXPECT_TRUE(log.Contains(strprintf("reached sufficient work at height=%i, redownloading from height=%i\n", StartHeight() + 1000,
                                           StartHeight())));

        // Resent chains that leave the presync chain on the header that meets the minimum: nothing
        // from there on is checked against a commitment, so every one of them goes through.
        for (uint32_t seed = 0; seed < 8; ++seed) {
            SCOPED_TRACE(seed);
            // Shares everything below the committed header. If that is the first header above the
            // start, the shared part is empty and the tail grows from the start itself.
            std::vector<CBlockHeader> resent = HeadersSyncSlice(chain, 0, at - 1);
            // The tail fills the chain up to 1,000 headers again. Eight seeds are tried because a
            // single differing header passes a commitment check half of the time.
            const std::vector<CBlockHeader> tail =
                HeadersSyncMakeChain(m_params, resent.empty() ? StartHeader() : resent.back(), commit_height - 1, 1000 - (at - 1),
                                     HeadersSyncShape{.seed = 100 + seed});
            resent.insert(resent.end(), tail.begin(), tail.end());
            if (seed > 0) {
                // The previous round left the sync finished. The same draws give the new one the
                // same offset, so commit_height still applies.
                sync = NewSync(min_work, draws);
                ASSERT_TRUE(sync->ProcessNextHeaders(chain, false).request_more);
            }
            const auto re = sync->ProcessNextHeaders(resent, /*full_headers_message=*/false);
            EXPECT_TRUE(re.success);
            EXPECT_FALSE(re.request_more);
            EXPECT_EQ(re.pow_validated_headers, resent);
            EXPECT_EQ(sync->GetState(), HeadersSyncPhase::FINAL);
        }
    }
}

TEST_F(HeadersSyncTest, ShortMessagesBelowTheMinimumEndTheSync)
{
    Use(HeadersSyncNet::REGTEST);
    const std::vector<CBlockHeader> chain = Chain(12'000);
    const arith_uint256 min_work = WorkAt(chain, chain.size());

    {
        LogCapture log;
        auto sync = NewSync(min_work);
        const auto result = sync->ProcessNextHeaders(HeadersSyncSlice(chain, 0, 500), false);
        // Success stays true: the sync ends without treating the peer's headers as invalid.
        EXPECT_TRUE(result.success);
        EXPECT_FALSE(result.request_more);
        EXPECT_EQ(sync->GetState(), HeadersSyncPhase::FINAL);
        EXPECT_EQ(HeadersSyncLines(log).back(), HeadersSyncAbortLine("incomplete headers message", StartHeight() + 500, "presync"));
    }
    {
        // A short resent message below the minimum: what was ready is still handed out.
        LogCapture log;
        auto sync = NewSync(min_work);
        ASSERT_TRUE(sync->ProcessNextHeaders(chain, true).request_more);
        // This call already releases the first 9,000 - 8,609 = 391 headers, which is why the next
        // release starts there.
        ASSERT_TRUE(sync->ProcessNextHeaders(HeadersSyncSlice(chain, 0, 9'000), true).request_more);
        const auto result = sync->ProcessNextHeaders(HeadersSyncSlice(chain, 9'000, 9'100), false);
        EXPECT_TRUE(result.success);
        EXPECT_FALSE(result.request_more);
        // The last 100 headers push out exactly 100: indices 391 up to, but not including, 491.
        EXPECT_EQ(result.pow_validated_headers, HeadersSyncSlice(chain, 9'000 - HEADERSSYNC_BUFFER, 9'100 - HEADERSSYNC_BUFFER));
        EXPECT_EQ(sync->GetState(), HeadersSyncPhase::FINAL);
        EXPECT_EQ(HeadersSyncLines(log).back(), HeadersSyncAbortLine("incomplete headers message", StartHeight() + 9'100, "redownload"));
    }
}

TEST_F(HeadersSyncTest, ReleasesOnlyWhatLiesBeyondTheBufferUntilTheMinimum)
{
    Use(HeadersSyncNet::REGTEST);
    const std::vector<CBlockHeader> chain = Chain(9'000);
    auto sync = NewSync(WorkAt(chain, chain.size()));
    ASSERT_TRUE(sync->ProcessNextHeaders(chain, true).request_more);

    struct Step {
        size_t to;
        size_t released_before; // headers released by earlier steps
        size_t released;
    };
    // 8,609 buffered headers stay; each one more pushes the oldest out, until the last header
    // meets the minimum and everything left goes.
    const std::vector<Step> steps{{8'000, 0, 0}, {8'609, 0, 0}, {8'610, 0, 1}, {8'615, 1, 5}, {9'000, 6, 8'994}};
    size_t from = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.to);
        const auto r = sync->ProcessNextHeaders(HeadersSyncSlice(chain, from, step.to), true);
        ASSERT_TRUE(r.success);
        EXPECT_EQ(r.pow_validated_headers, HeadersSyncSlice(chain, step.released_before, step.released_before + step.released));
        // Only the last step, which reaches the minimum, stops the requests.
        EXPECT_EQ(r.request_more, step.to < chain.size());
        from = step.to;
    }
    EXPECT_EQ(sync->GetState(), HeadersSyncPhase::FINAL);
}

TEST_F(HeadersSyncTest, EmptyBatchesAndCallsAfterTheEndChangeNothing)
{
    Use(HeadersSyncNet::REGTEST);
    const std::vector<CBlockHeader> chain = Chain(3000);
    // The minimum lies at header 2,000 of 3,000, so both passes reach it inside their second
    // batch.
    auto sync = NewSync(WorkAt(chain, 2000));

    // Records height, work and locator, makes a call that must be refused, and compares. It
    // captures sync by reference, so each use sees the state the test has reached by then.
    const auto expect_unchanged = [&](HeadersSyncPhase state, const std::vector<CBlockHeader>& batch) {
        const int64_t height = sync->GetPresyncHeight();
        const arith_uint256 work = sync->GetPresyncWork();
        const std::vector<uint256> locator = sync->NextHeadersRequestLocator().vHave;
        const auto result = sync->ProcessNextHeaders(batch, true);
        EXPECT_FALSE(result.success);
        EXPECT_FALSE(result.request_more);
        EXPECT_TRUE(result.pow_validated_headers.empty());
        EXPECT_EQ(sync->GetState(), state);
        EXPECT_EQ(sync->GetPresyncHeight(), height);
        EXPECT_EQ(sync->GetPresyncWork(), work);
        EXPECT_EQ(sync->NextHeadersRequestLocator().vHave, locator);
    };

    // An empty batch is refused but does not end the sync; the calls after it carry on where it
    // stood.
    expect_unchanged(HeadersSyncPhase::PRESYNC, {});
    ASSERT_TRUE(sync->ProcessNextHeaders(HeadersSyncSlice(chain, 0, 1000), true).request_more);
    expect_unchanged(HeadersSyncPhase::PRESYNC, {});
    ASSERT_TRUE(sync->ProcessNextHeaders(HeadersSyncSlice(chain, 1000, 3000), true).request_more);
    ASSERT_EQ(sync->GetState(), HeadersSyncPhase::REDOWNLOAD);
    expect_unchanged(HeadersSyncPhase::REDOWNLOAD, {});
    ASSERT_TRUE(sync->ProcessNextHeaders(HeadersSyncSlice(chain, 0, 1000), true).request_more);
    expect_unchanged(HeadersSyncPhase::REDOWNLOAD, {});
    const auto done = sync->ProcessNextHeaders(HeadersSyncSlice(chain, 1000, 3000), true);
    ASSERT_TRUE(done.success);
    // All 3,000 come out, including the 1,000 beyond the minimum, since the batch that reaches it
    // is finished.
    EXPECT_EQ(done.pow_validated_headers, chain);
    ASSERT_EQ(sync->GetState(), HeadersSyncPhase::FINAL);
    // The presync figures are cleared at the end, so from here on unchanged means zero height and
    // an empty locator.
    EXPECT_EQ(sync->GetPresyncHeight(), 0);
    expect_unchanged(HeadersSyncPhase::FINAL, {});
    // After the end even well-formed headers are refused.
    expect_unchanged(HeadersSyncPhase::FINAL, HeadersSyncSlice(chain, 0, 10));
}

TEST_F(HeadersSyncTest, PresyncCommitsExactlyAtTheOffsetWithinTheClockBound)
{
    Use(HeadersSyncNet::REGTEST);
    // Long enough for the largest bound below; the work is never reached.
    const std::vector<CBlockHeader> chain = Chain(44'000);
    // One unit more than the chain can supply, so the commitment limit is the only way for these
    // runs to end.
    const arith_uint256 min_work = WorkAt(chain, chain.size()) + arith_uint256{1};

    struct Row {
        int64_t clock_from_start;
        uint64_t max_commitments;
    };
    // The clock three hours behind the chain start gives a negative numerator: no commitment at all.
    const std::vector<Row> rows{{-3 * 3600, 0}, {-2 * 3600, 0}, {-2 * 3600 + 63, 1}, {-3600, 57}, {0, 114}};
    for (int draws : {0, 1, 7}) {
        const int64_t offset = HeadersSyncExpectedOffset(draws);
        const int64_t first = HeadersSyncFirstCommitHeight(StartHeight(), offset);
        for (const Row& row : rows) {
            SCOPED_TRACE(strprintf("draws=%d clock=%d", draws, row.clock_from_start));
            // Set before the sync is made, as the limit is already in the line logged at its
            // start.
            SetClockFromStart(row.clock_from_start);
            LogCapture log;
            auto sync = NewSync(min_work, draws);
            // The failing header is the first committed one past the limit. With a limit of 0 that
            // is `first` itself, with 1 the one a period later. At 114 it lies at most 392 +
            // 43,092 = 43,484 high, inside the chain.
            const int64_t abort_height = first + static_cast<int64_t>(row.max_commitments) * HEADERSSYNC_PERIOD;
            ASSERT_EQ(abort_height % HEADERSSYNC_PERIOD, offset);
            std::optional<size_t> failed_batch;
            for (size_t from = 0; from < chain.size() && !failed_batch; from += 2000) {
                // The flag is true even for a smaller last batch, so no run can end as an
                // incomplete message.
                const auto r = sync->ProcessNextHeaders(HeadersSyncSlice(chain, from, std::min(chain.size(), from + 2000)), true);
                if (!r.success) failed_batch = from;
            }
            ASSERT_TRUE(failed_batch.has_value());
            EXPECT_EQ(sync->GetState(), HeadersSyncPhase::FINAL);
            const std::vector<std::string> lines = HeadersSyncLines(log);
            // One line for the start and one for the abort, so nothing else was logged between
            // them.
            ASSERT_EQ(lines.size(), 2U);
            EXPECT_NE(lines[0].find(strprintf("max_commitments=%i,", row.max_commitments)), std::string::npos) << lines[0];
            EXPECT_EQ(lines[1], HeadersSyncAbortLine("exceeded max commitments", abort_height, "presync"));
        }
    }
}

TEST_F(HeadersSyncTest, RedownloadChecksCommitmentsOnlyAtTheOffset)
{
    Use(HeadersSyncNet::REGTEST);
    for (int draws : {0, 2}) {
        const int64_t offset = HeadersSyncExpectedOffset(draws);
        const int64_t h1 = HeadersSyncFirstCommitHeight(StartHeight(), offset);
        const int64_t h2 = h1 + HEADERSSYNC_PERIOD;
        // The presync chain carries much work per header and stores a single commitment (at h1).
        const size_t presync_len = static_cast<size_t>(h1 - StartHeight() + 10);
        const std::vector<CBlockHeader> heavy = Chain(presync_len, HeadersSyncShape{.scale_at = [](int64_t) { return uint64_t{1000}; }});
        const arith_uint256 min_work = WorkAt(heavy, heavy.size());
        // Resent chains of light headers: they differ from the presync chain everywhere and need
        // far more headers than it had to reach the minimum.
        const size_t resent_len = static_cast<size_t>(h2 - StartHeight() + 5);
        size_t mismatches{0};
        size_t overruns{0};
        for (uint32_t seed = 0; seed < 16; ++seed) {
            SCOPED_TRACE(strprintf("draws=%d seed=%u", draws, seed));
            LogCapture log;
            auto sync = NewSync(min_work, draws);
            ASSERT_TRUE(sync->ProcessNextHeaders(heavy, false).request_more);
            // A light header has scale 1 against 1000, so even the longest resent chain stays far
            // below the minimum and its checks remain active.
            const auto r = sync->ProcessNextHeaders(Chain(resent_len, HeadersSyncShape{.seed = 1 + seed}), true);
            EXPECT_FALSE(r.success);
            EXPECT_TRUE(r.pow_validated_headers.empty());
            EXPECT_EQ(sync->GetState(), HeadersSyncPhase::FINAL);
            const std::string last = HeadersSyncLines(log).back();
            // At h1 the differing header matches the stored bit by chance or fails. If it matches,
            // the next committed height finds no bit left and reports an overrun. No third outcome
            // is accepted.
            if (last == HeadersSyncAbortLine("commitment mismatch", h1, "redownload")) {
                ++mismatches;
            } else {
                EXPECT_EQ(last, HeadersSyncAbortLine("commitment overrun", h2, "redownload"));
                ++overruns;
            }
        }
        // Each differing committed header fails with probability one half.
        EXPECT_GT(mismatches, 0U);
        // Both outcomes must appear among the 16 seeds. Offset and salt come from the seeded
        // generator, so the split does not vary between runs.
        EXPECT_GT(overruns, 0U);

        // The presync chain itself passes its commitment and is released whole.
        auto sync = NewSync(min_work, draws);
        ASSERT_TRUE(sync->ProcessNextHeaders(heavy, false).request_more);
        // The minimum is met by the last header, so the short message completes the sync and does
        // not abort it.
        const auto ok = sync->ProcessNextHeaders(heavy, false);
        EXPECT_TRUE(ok.success);
        EXPECT_EQ(ok.pow_validated_headers, heavy);
    }
}

TEST_F(HeadersSyncTest, RefusedBatchesReleaseNothing)
{
    struct Row {
        const char* name;
        HeadersSyncNet net;
        bool fault_in_presync;
        bool gap; // else a bits change off a retarget height
    };
    const std::vector<Row> rows{
        {"presync_gap", HeadersSyncNet::REGTEST, true, true},
        {"redownload_gap", HeadersSyncNet::REGTEST, false, true},
        {"presync_bits", HeadersSyncNet::RETARGET, true, false},
        {"redownload_bits", HeadersSyncNet::RETARGET, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Use(row.net);
        const std::vector<CBlockHeader> chain = Chain(12'000);
        const arith_uint256 min_work = WorkAt(chain, chain.size());
        // The fault sits at the 8,750th header, off a retarget height, when more than the buffer's
        // size is already waiting: even the headers that were ready stay back.
        constexpr size_t fault = 8'750;
        // Index 8,750 stands at height 14 + 8,750 + 1 = 8,765, which is not divisible by 100.
        const int64_t fault_height = StartHeight() + static_cast<int64_t>(fault) + 1;
        ASSERT_NE(fault_height % HEADERSSYNC_RETARGET_INTERVAL, 0);
        std::vector<CBlockHeader> bad;
        if (row.gap) {
            bad = chain;
            // The header of height 8,766 now follows that of 8,764, so its previous hash no longer
            // fits.
            bad.erase(bad.begin() + static_cast<std::ptrdiff_t>(fault));
        } else {
            // Scale 2 at this single height. The seed is the same, so all headers below it equal
            // those of the good chain.
            bad = Chain(12'000, HeadersSyncShape{.scale_at = [fault_height](int64_t h) { return uint64_t{h == fault_height ? 2U : 1U}; }});
        }

        LogCapture log;
        auto sync = NewSync(min_work);
        if (row.fault_in_presync) {
            // The good part goes in first, so the fault is the first header of the next batch.
            ASSERT_TRUE(sync->ProcessNextHeaders(HeadersSyncSlice(bad, 0, fault), true).request_more);
            const auto r = sync->ProcessNextHeaders(HeadersSyncSlice(bad, fault, fault + 1000), true);
            EXPECT_FALSE(r.success);
            // In the first pass a gap is reported at the last good height, 8,764, and wrong bits
            // at the height of the faulty header, 8,765.
            const int64_t reported = row.gap ? StartHeight() + static_cast<int64_t>(fault) : fault_height;
            EXPECT_EQ(HeadersSyncLines(log).back(),
                      HeadersSyncAbortLine(row.gap ? "non-continuous headers" : "invalid difficulty transition", reported, "presync"));
        } else {
            // The first pass sees the good chain, so that the fault appears only when the headers
            // are resent.
            ASSERT_TRUE(sync->ProcessNextHeaders(chain, true).request_more);
            ASSERT_EQ(sync->GetState(), HeadersSyncPhase::REDOWNLOAD);
            // By the time the fault is met, 8,750 - 8,609 = 141 headers are beyond the buffer. The
            // refusal withholds them as well.
            const auto r = sync->ProcessNextHeaders(HeadersSyncSlice(bad, 0, 9'500), true);
            EXPECT_FALSE(r.success);
            EXPECT_FALSE(r.request_more);
            EXPECT_TRUE(r.pow_validated_headers.empty());
            // Unlike in the first pass, both kinds of fault are reported at the same height here.
            EXPECT_EQ(HeadersSyncLines(log).back(),
                      HeadersSyncAbortLine(row.gap ? "non-continuous headers" : "invalid difficulty transition", fault_height, "redownload"));
        }
        EXPECT_EQ(sync->GetState(), HeadersSyncPhase::FINAL);
        EXPECT_TRUE(sync->NextHeadersRequestLocator().vHave.empty());
    }
}

TEST_F(HeadersSyncTest, RetargetHeightsAllowAFourfoldStepOnly)
{
    Use(HeadersSyncNet::RETARGET);
    // The next multiple of 100 above the start: (14 / 100 + 1) * 100 = 100.
    const int64_t retarget = (StartHeight() / HEADERSSYNC_RETARGET_INTERVAL + 1) * HEADERSSYNC_RETARGET_INTERVAL;
    for (uint64_t step : {4U, 5U}) {
        SCOPED_TRACE(step);
        // The scale goes from 1 to step at height 100 and stays there, so the retargets at 200 and
        // 300 see no change.
        const std::vector<CBlockHeader> chain =
            Chain(300, HeadersSyncShape{.scale_at = [retarget, step](int64_t h) { return h >= retarget ? step : uint64_t{1}; }});
        LogCapture log;
        // Just out of reach, which keeps the whole chain in the first pass.
        auto sync = NewSync(WorkAt(chain, chain.size()) + arith_uint256{1});
        const auto r = sync->ProcessNextHeaders(chain, true);
        EXPECT_EQ(r.success, step == 4);
        if (step != 4) {
            EXPECT_EQ(HeadersSyncLines(log).back(), HeadersSyncAbortLine("invalid difficulty transition", retarget, "presync"));
        }
    }
}

TEST_F(HeadersSyncTest, HeightsPastTheSigned32BitRangeAreRefused)
{
    Use(HeadersSyncNet::REGTEST);
    // A chain start whose ancestors are not loaded, a few headers below the largest height; ten
    // headers follow it and the eighth meets the minimum.
    std::deque<uint256> start_hashes;
    for (int32_t below_max : {10, 9, 4}) {
        SCOPED_TRACE(below_max);
        // The same entry is rewritten in each round, and m_index keeps the changes.
        CBlockIndex* start = m_index->TipMutable();
        // The real ancestors sit at heights 0 to 13 and would contradict the new height.
        start->pprev = nullptr;
        start->pskip = nullptr;
        start->nHeight = std::numeric_limits<int32_t>::max() - below_max;
        // The entry's name follows its rebuilt header, as in a real index.
        start->phashBlock = &start_hashes.emplace_back(GetBlockIdentity(start->GetBlockHeader()));
        // Widened to 64 bits, so that adding 10 to a height near the limit does not overflow.
        const int64_t start_height = start->nHeight;
        const std::vector<CBlockHeader> chain = HeadersSyncMakeChain(m_params, start->GetBlockHeader(), start_height, 10, {});
        const arith_uint256 min_work = start->nChainWork + HeadersSyncWork(m_params, chain, 8);

        LogCapture log;
        auto sync = NewSync(min_work);
        // The first pass accepts the chain in all three rounds; the height range is enforced only
        // when headers are released.
        ASSERT_TRUE(sync->ProcessNextHeaders(chain, true).request_more);
        ASSERT_EQ(sync->GetState(), HeadersSyncPhase::REDOWNLOAD);
        const auto r = sync->ProcessNextHeaders(chain, true);
        // Success is reported even when the range check fails; what shows the refusal is the empty
        // release and the log line.
        EXPECT_TRUE(r.success);
        EXPECT_FALSE(r.request_more);
        EXPECT_EQ(sync->GetState(), HeadersSyncPhase::FINAL);
        if (below_max >= 10) {
            // The last header takes the largest height there is.
            ASSERT_EQ(r.pow_validated_headers, chain);
            EXPECT_EQ(r.pow_validated_headers.back().nHeight, std::numeric_limits<int32_t>::max() - below_max + 10);
        } else {
            EXPECT_TRUE(r.pow_validated_headers.empty());
            // The height reported is that of the last header sent: with 9 below the maximum it is
            // one past the signed 32-bit range, with 4 it is six past.
            EXPECT_EQ(HeadersSyncLines(log).back(), HeadersSyncAbortLine("invalid height range", start_height + 10, "redownload"));
        }
    }
}
