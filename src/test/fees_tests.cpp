// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <policy/fees.h>

#include <logging.h>
#include <primitives/transaction.h>
#include <random.h>
#include <scheduler.h>
#include <streams.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <util/serfloat.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Bucket bounds as an independent binary64 computation (repeated multiplication by 1.05) gives them.
constexpr double FEE_EST_BOUND_4764 = 0x1.29cf104161eb7p+12;  // bucket 32
constexpr double FEE_EST_BOUND_5003 = 0x1.38b30444a6d0dp+12;  // bucket 33, holds 5000
constexpr double FEE_EST_BOUND_19613 = 0x1.327494ac61639p+14; // bucket 61
constexpr double FEE_EST_BOUND_20593 = 0x1.41c735b4ffdbcp+14; // bucket 62, holds 20000
constexpr double FEE_EST_BOUND_LAST_FINITE = 0x1.25dbc81c06f4ap+23; // bucket 188, about 9,629,156

constexpr size_t FEE_EST_FILE_SIZE{247985};

CTransactionRef FeeEstTx(uint32_t n)
{
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    mtx.vin[0].prevout.n = n;
    mtx.nLockTime = n;
    return MakeTransactionRef(std::move(mtx));
}

/** A pool transaction of `rate` per 1000 virtual bytes (1000 virtual bytes, so fee = rate). */
NewMempoolTransactionInfo FeeEstNewTx(const CTransactionRef& tx, CAmount rate, int32_t height)
{
    return NewMempoolTransactionInfo{tx, rate, 1000, height, {}, false, true, true};
}

RemovedMempoolTransactionInfo FeeEstRemoved(const CTransactionRef& tx, CAmount rate, uint32_t height)
{
    return RemovedMempoolTransactionInfo{tx, rate, 1000, height};
}

/** Where a synthetic event stream sends its events. */
class FeeEstSink
{
public:
    virtual ~FeeEstSink() = default;
    virtual void Added(const NewMempoolTransactionInfo& tx) = 0;
    virtual void Removed(const CTransactionRef& tx) = 0;
    virtual void Block(const std::vector<RemovedMempoolTransactionInfo>& txs, unsigned int height) = 0;
};

class FeeEstDirectSink : public FeeEstSink
{
public:
    explicit FeeEstDirectSink(CBlockPolicyEstimator& est) : m_est{est} {}
    void Added(const NewMempoolTransactionInfo& tx) override { m_est.processTransaction(tx); }
    void Removed(const CTransactionRef& tx) override { m_est.StopTracking(tx->GetHash().ToUint256()); }
    void Block(const std::vector<RemovedMempoolTransactionInfo>& txs, unsigned int height) override
    {
        m_est.processBlock(txs, height);
    }

private:
    CBlockPolicyEstimator& m_est;
};

/** Forwards the events to another sink and counts them, so that a caller running beside the stream
 *  can wait for it to move on between its own calls: one that takes the estimator's lock again at
 *  once can keep the stream from ever taking it. */
class FeeEstCountingSink : public FeeEstSink
{
public:
    explicit FeeEstCountingSink(FeeEstSink& inner) : m_inner{inner} {}
    void Added(const NewMempoolTransactionInfo& tx) override
    {
        m_inner.Added(tx);
        Advance();
    }
    void Removed(const CTransactionRef& tx) override
    {
        m_inner.Removed(tx);
        Advance();
    }
    void Block(const std::vector<RemovedMempoolTransactionInfo>& txs, unsigned int height) override
    {
        m_inner.Block(txs, height);
        Advance();
    }
    /** Counts one more event (also the end of the stream) and wakes the waiters. */
    void Advance()
    {
        ++m_events;
        m_events.notify_all();
    }
    /** Waits until an event after the one `seen` counts; returns the count now. */
    uint64_t AwaitAfter(uint64_t seen)
    {
        m_events.wait(seen);
        return m_events.load();
    }

private:
    FeeEstSink& m_inner;
    std::atomic<uint64_t> m_events{0};
};

/** Raises the events through the validation signals; they are delivered on FlushCallbacks. */
class FeeEstSignalSink : public FeeEstSink
{
public:
    explicit FeeEstSignalSink(ValidationSignals& signals) : m_signals{signals} {}
    void Added(const NewMempoolTransactionInfo& tx) override { m_signals.TransactionAddedToMempool(tx, ++m_seq); }
    void Removed(const CTransactionRef& tx) override
    {
        m_signals.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::Expiry, ++m_seq);
    }
    void Block(const std::vector<RemovedMempoolTransactionInfo>& txs, unsigned int height) override
    {
        m_signals.MempoolTransactionsRemovedForBlock(txs, height);
    }

private:
    ValidationSignals& m_signals;
    uint64_t m_seq{0};
};

/** A synthetic stream: transactions enter at the current height and confirm a fixed number of
 *  blocks later (or never). */
class FeeEstFeed
{
public:
    explicit FeeEstFeed(FeeEstSink& sink) : m_sink{sink} {}

    /** `count` transactions of `rate`, confirmed `wait` blocks after entry (0: never). */
    std::vector<CTransactionRef> Add(int count, CAmount rate, unsigned int wait)
    {
        std::vector<CTransactionRef> added;
        for (int i = 0; i < count; ++i) {
            auto tx = FeeEstTx(m_next_id++);
            m_sink.Added(FeeEstNewTx(tx, rate, static_cast<int32_t>(m_height)));
            if (wait > 0) m_due[m_height + wait].push_back(FeeEstRemoved(tx, rate, m_height));
            added.push_back(tx);
        }
        return added;
    }
    /** Connects the next block with the transactions due in it. */
    void Block()
    {
        ++m_height;
        m_sink.Block(m_due[m_height], m_height);
        m_due.erase(m_height);
    }
    void Remove(const CTransactionRef& tx) { m_sink.Removed(tx); }
    unsigned int Height() const { return m_height; }

private:
    FeeEstSink& m_sink;
    uint32_t m_next_id{1};
    unsigned int m_height{0};
    std::map<unsigned int, std::vector<RemovedMempoolTransactionInfo>> m_due;
};

/** Two rates: 20000 confirm in the next block, 5000 five blocks after entry; up to height 40. */
void FeeEstTwoRates(FeeEstFeed& feed)
{
    while (feed.Height() < 40) {
        feed.Block();
        feed.Add(10, 20000, 1);
        feed.Add(10, 5000, 5);
    }
}

/** 30000 always in the next block; of every ten at 10000, `quick` in the next block and the rest
 *  eight blocks later; up to height 40. */
void FeeEstMixedRates(FeeEstFeed& feed, int quick)
{
    while (feed.Height() < 40) {
        feed.Block();
        feed.Add(10, 30000, 1);
        feed.Add(quick, 10000, 1);
        feed.Add(10 - quick, 10000, 8);
    }
}

/** One horizon record as stored. */
struct FeeEstFileHorizon {
    double decay{0};
    uint32_t scale{0};
    std::vector<double> sums;
    std::vector<double> counts;
    std::vector<std::vector<double>> conf;
    std::vector<std::vector<double>> fail;
};

/** The estimates file, read and written by this test's own little-endian code. */
struct FeeEstFileImage {
    int32_t version{149900};
    int32_t reserved{0};
    uint32_t best{0};
    uint32_t first{0};
    uint32_t last{0};
    std::vector<double> buckets;
    FeeEstFileHorizon medium;
    FeeEstFileHorizon shortH;
    FeeEstFileHorizon longH;
};

class FeeEstBytesWriter
{
public:
    std::vector<unsigned char> out;
    void U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    void U64(uint64_t v)
    {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    void Dbl(double d)
    {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        U64(bits);
    }
    void Compact(uint64_t n)
    {
        if (n < 253) {
            out.push_back(static_cast<unsigned char>(n));
        } else if (n <= 0xffff) {
            out.push_back(253);
            out.push_back(static_cast<unsigned char>(n));
            out.push_back(static_cast<unsigned char>(n >> 8));
        } else {
            out.push_back(254);
            U32(static_cast<uint32_t>(n));
        }
    }
    void Doubles(const std::vector<double>& v)
    {
        Compact(v.size());
        for (double d : v) Dbl(d);
    }
    void Table(const std::vector<std::vector<double>>& t)
    {
        Compact(t.size());
        for (const auto& row : t) Doubles(row);
    }
    void Horizon(const FeeEstFileHorizon& h)
    {
        Dbl(h.decay);
        U32(h.scale);
        Doubles(h.sums);
        Doubles(h.counts);
        Table(h.conf);
        Table(h.fail);
    }
};

std::vector<unsigned char> FeeEstSerialize(const FeeEstFileImage& img)
{
    FeeEstBytesWriter w;
    w.U32(static_cast<uint32_t>(img.version));
    w.U32(static_cast<uint32_t>(img.reserved));
    w.U32(img.best);
    w.U32(img.first);
    w.U32(img.last);
    w.Doubles(img.buckets);
    w.Horizon(img.medium);
    w.Horizon(img.shortH);
    w.Horizon(img.longH);
    return w.out;
}

class FeeEstBytesReader
{
public:
    explicit FeeEstBytesReader(const std::vector<unsigned char>& in) : m_in{in} {}
    bool ok{true};
    uint64_t Le(int n)
    {
        uint64_t v = 0;
        if (m_pos + n > m_in.size()) {
            ok = false;
            return 0;
        }
        for (int i = 0; i < n; ++i) v |= uint64_t{m_in[m_pos++]} << (8 * i);
        return v;
    }
    double Dbl()
    {
        const uint64_t bits = Le(8);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    uint64_t Compact()
    {
        const uint64_t first = Le(1);
        if (first == 253) return Le(2);
        if (first == 254) return Le(4);
        if (first == 255) return Le(8);
        return first;
    }
    std::vector<double> Doubles()
    {
        std::vector<double> v(Compact());
        for (auto& d : v) d = Dbl();
        return v;
    }
    std::vector<std::vector<double>> Table()
    {
        std::vector<std::vector<double>> t(Compact());
        for (auto& row : t) row = Doubles();
        return t;
    }
    FeeEstFileHorizon Horizon()
    {
        FeeEstFileHorizon h;
        h.decay = Dbl();
        h.scale = static_cast<uint32_t>(Le(4));
        h.sums = Doubles();
        h.counts = Doubles();
        h.conf = Table();
        h.fail = Table();
        return h;
    }
    bool AtEnd() const { return m_pos == m_in.size(); }

private:
    const std::vector<unsigned char>& m_in;
    size_t m_pos{0};
};

std::optional<FeeEstFileImage> FeeEstParse(const std::vector<unsigned char>& bytes)
{
    FeeEstBytesReader r{bytes};
    FeeEstFileImage img;
    img.version = static_cast<int32_t>(r.Le(4));
    img.reserved = static_cast<int32_t>(r.Le(4));
    img.best = static_cast<uint32_t>(r.Le(4));
    img.first = static_cast<uint32_t>(r.Le(4));
    img.last = static_cast<uint32_t>(r.Le(4));
    img.buckets = r.Doubles();
    img.medium = r.Horizon();
    img.shortH = r.Horizon();
    img.longH = r.Horizon();
    if (!r.ok || !r.AtEnd()) return std::nullopt;
    return img;
}

std::vector<unsigned char> FeeEstReadFile(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void FeeEstWriteFile(const fs::path& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/** Enables the estimator's debug lines while it lives. */
class FeeEstDebugLog
{
public:
    FeeEstDebugLog() { GetLogger().EnableCategory(VLog::ESTIMATEFEE); }
    ~FeeEstDebugLog() { GetLogger().DisableCategory(VLog::ESTIMATEFEE); }
    FeeEstDebugLog(const FeeEstDebugLog&) = delete;
    FeeEstDebugLog& operator=(const FeeEstDebugLog&) = delete;
};

/** The statistics as the estimator writes them, taken through a temporary stream. */
FeeEstFileImage FeeEstSnapshot(const CBlockPolicyEstimator& est)
{
    AutoFile file{std::tmpfile()};
    EXPECT_FALSE(file.IsNull());
    EXPECT_TRUE(est.Write(file));
    std::FILE* raw = file.release();
    std::rewind(raw);
    std::vector<unsigned char> bytes;
    unsigned char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof(chunk), raw)) > 0;) bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(raw);
    auto img = FeeEstParse(bytes);
    EXPECT_TRUE(img.has_value());
    return img.value_or(FeeEstFileImage{});
}

/** The largest target the fallback estimate answers now. */
int FeeEstUsable(const CBlockPolicyEstimator& est)
{
    FeeEstimateDetail d;
    est.estimateFeeWithFallback(1008, &d, false);
    return d.usedTarget;
}

/** In a child: loads the estimates file args[0], reports, and rewrites the file without pause
 *  until it is killed. */
void FeeEstRewriteUntilKilled(const std::vector<std::string>& args, const ChildReport& report)
{
    CBlockPolicyEstimator writer{fs::PathFromString(args.at(0)), false};
    report(1);
    for (;;) writer.FlushFeeEstimates();
}
const ChildPartRegistration FEE_EST_REWRITE_UNTIL_KILLED{"FeeEstimatorTest.RewriteUntilKilled", &FeeEstRewriteUntilKilled};

} // namespace

class FeeEstimatorTest : public ::testing::Test
{
protected:
    TempDir dir{"tw_fees"};
    fs::path path{dir / "fee_estimates.dat"};

    std::unique_ptr<CBlockPolicyEstimator> Make(bool accept_stale = false)
    {
        return std::make_unique<CBlockPolicyEstimator>(path, accept_stale);
    }
    /** The file the estimator writes now, parsed. */
    FeeEstFileImage Written(CBlockPolicyEstimator& est)
    {
        EXPECT_TRUE(est.FlushFeeEstimates());
        auto img = FeeEstParse(FeeEstReadFile(path));
        EXPECT_TRUE(img.has_value());
        return img.value_or(FeeEstFileImage{});
    }
};

TEST_F(FeeEstimatorTest, BucketsAndHorizonShapes)
{
    auto est = Make();
    const auto b = FeeEstSnapshot(*est).buckets;
    ASSERT_EQ(b.size(), 190U);
    EXPECT_EQ(b[0], 1000.0);
    EXPECT_EQ(b[1], 1050.0);
    EXPECT_EQ(b[2], 1102.5);
    EXPECT_EQ(b[3], 1157.625);
    EXPECT_EQ(b[33], FEE_EST_BOUND_5003);
    EXPECT_EQ(b[62], FEE_EST_BOUND_20593);
    EXPECT_EQ(b[188], FEE_EST_BOUND_LAST_FINITE);
    EXPECT_EQ(b[189], 1e99);

    EXPECT_EQ(est->HighestTargetTracked(FeeEstimateHorizon::Short), 12U);
    EXPECT_EQ(est->HighestTargetTracked(FeeEstimateHorizon::Medium), 48U);
    EXPECT_EQ(est->HighestTargetTracked(FeeEstimateHorizon::Long), 1008U);
    EXPECT_EQ(StringForFeeEstimateHorizon(FeeEstimateHorizon::Short), "short");
    EXPECT_EQ(StringForFeeEstimateHorizon(FeeEstimateHorizon::Medium), "medium");
    EXPECT_EQ(StringForFeeEstimateHorizon(FeeEstimateHorizon::Long), "long");
}

TEST_F(FeeEstimatorTest, EmptyEstimatorWritesZeroHorizonsOfBuiltInShapes)
{
    auto est = Make();
    ASSERT_TRUE(est->FlushFeeEstimates());
    const auto bytes = FeeEstReadFile(path);
    EXPECT_EQ(bytes.size(), FEE_EST_FILE_SIZE);
    const auto img = FeeEstParse(bytes);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->version, 149900);
    EXPECT_EQ(img->reserved, 0);
    EXPECT_EQ(img->best, 0U);
    EXPECT_EQ(img->first, 0U);
    EXPECT_EQ(img->last, 0U);
    EXPECT_EQ(img->buckets, FeeEstSnapshot(*est).buckets);
    struct Shape {
        const FeeEstFileHorizon* h;
        double decay;
        uint32_t scale;
        size_t periods;
    };
    for (const Shape& s : {Shape{&img->medium, 0.9952, 2, 24}, Shape{&img->shortH, 0.962, 1, 12}, Shape{&img->longH, 0.99931, 24, 42}}) {
        EXPECT_EQ(s.h->decay, s.decay);
        EXPECT_EQ(s.h->scale, s.scale);
        EXPECT_EQ(s.h->sums, std::vector<double>(190, 0.0));
        EXPECT_EQ(s.h->counts, std::vector<double>(190, 0.0));
        EXPECT_EQ(s.h->conf, std::vector<std::vector<double>>(s.periods, std::vector<double>(190, 0.0)));
        EXPECT_EQ(s.h->fail, std::vector<std::vector<double>>(s.periods, std::vector<double>(190, 0.0)));
    }
}

TEST_F(FeeEstimatorTest, RawEstimatesOfTwoRates)
{
    auto est = Make();
    FeeEstDirectSink sink{*est};
    FeeEstFeed feed{sink};
    FeeEstTwoRates(feed);

    // Within one block only the 20000 range passes; the 5000 range below it fails with the 40
    // transactions of heights 36 to 39 still waiting.
    EstimationResult r;
    EXPECT_EQ(est->estimateRawFee(1, 0.95, FeeEstimateHorizon::Short, &r), CFeeRate{20000});
    EXPECT_EQ(r.pass.start, FEE_EST_BOUND_19613);
    EXPECT_EQ(r.pass.end, 1e99);
    EXPECT_EQ(r.pass.withinTarget, r.pass.totalConfirmed);
    EXPECT_EQ(r.pass.inMempool, 0);
    EXPECT_EQ(r.pass.leftMempool, 0);
    // Ten confirmations a block at blocks 2 to 40, each block decaying what came before.
    double expected_count = 0;
    for (int h = 2; h <= 40; ++h) {
        expected_count *= 0.962;
        for (int i = 0; i < 10; ++i) expected_count += 1;
    }
    EXPECT_DOUBLE_EQ(r.pass.totalConfirmed, expected_count);
    EXPECT_EQ(r.fail.start, FEE_EST_BOUND_4764);
    EXPECT_EQ(r.fail.end, FEE_EST_BOUND_19613);
    EXPECT_EQ(r.fail.withinTarget, 0);
    EXPECT_EQ(r.fail.inMempool, 40);
    EXPECT_EQ(r.fail.leftMempool, 0);
    EXPECT_EQ(r.decay, 0.962);
    EXPECT_EQ(r.scale, 1U);

    // Within five blocks both pass: the lowest passing range answers, and nothing failed below it.
    EXPECT_EQ(est->estimateRawFee(5, 0.95, FeeEstimateHorizon::Short, &r), CFeeRate{5000});
    EXPECT_EQ(r.pass.start, FEE_EST_BOUND_4764);
    EXPECT_EQ(r.pass.end, FEE_EST_BOUND_19613);
    // The buckets below hold no data: the scan ends in a range never judged, reported as failing.
    EXPECT_EQ(r.fail.start, 0);
    EXPECT_EQ(r.fail.end, FEE_EST_BOUND_4764);
    EXPECT_EQ(r.fail.totalConfirmed, 0);
    EXPECT_EQ(est->estimateRawFee(4, 0.95, FeeEstimateHorizon::Short), CFeeRate{20000});

    // Medium counts periods of two blocks: target 4 covers the 5000 transactions only at 6 blocks.
    EXPECT_EQ(est->estimateRawFee(4, 0.95, FeeEstimateHorizon::Medium, &r), CFeeRate{20000});
    EXPECT_EQ(r.scale, 2U);
    EXPECT_EQ(est->estimateRawFee(5, 0.95, FeeEstimateHorizon::Medium), CFeeRate{5000});
    // The long horizon's slot index wraps below height 1008: the unsigned 40 - c for c from 41
    // to 1007 reaches the slots of heights 36 to 40 too, so the 50 waiting 5000 transactions and
    // the 10 just entered at 20000 count as waiting beyond 24 blocks.
    EXPECT_EQ(est->estimateRawFee(24, 0.95, FeeEstimateHorizon::Long, &r), CFeeRate{20000});
    EXPECT_EQ(r.decay, 0.99931);
    EXPECT_EQ(r.pass.inMempool, 10);
    EXPECT_EQ(r.fail.inMempool, 50);
    EXPECT_EQ(r.fail.withinTarget, r.fail.totalConfirmed);

    // Out of range: no answer, and the record is left as it was.
    r = EstimationResult{};
    r.decay = 7;
    EXPECT_EQ(est->estimateRawFee(13, 0.95, FeeEstimateHorizon::Short, &r), CFeeRate{0});
    EXPECT_EQ(est->estimateRawFee(49, 0.95, FeeEstimateHorizon::Medium, &r), CFeeRate{0});
    EXPECT_EQ(est->estimateRawFee(1009, 0.95, FeeEstimateHorizon::Long, &r), CFeeRate{0});
    EXPECT_EQ(est->estimateRawFee(0, 0.95, FeeEstimateHorizon::Short, &r), CFeeRate{0});
    EXPECT_EQ(est->estimateRawFee(5, 1.01, FeeEstimateHorizon::Short, &r), CFeeRate{0});
    EXPECT_EQ(r.decay, 7);
    // A threshold of exactly 1 is allowed.
    EXPECT_EQ(est->estimateRawFee(5, 1.0, FeeEstimateHorizon::Short), CFeeRate{5000});
}

TEST_F(FeeEstimatorTest, FallbackReasonsAndTargets)
{
    struct Case {
        int quick; // of every ten 10000 transactions, those confirmed in the next block
        int target;
        bool conservative;
        CAmount fee;
        FeeEstimateReason reason;
        int used;
    };
    // 8 in 10 pass 60% within one block but not 85% within two; 9 in 10 pass 85% but not 95%
    // within four; the best seen height 40 and first recorded 2 make 19 the largest usable target.
    const Case cases[] = {
        {8, 2, false, 30000, FeeEstimateReason::TARGET_85, 2},
        {9, 2, false, 30000, FeeEstimateReason::DOUBLE_TARGET_95, 2},
        {9, 1, false, 30000, FeeEstimateReason::DOUBLE_TARGET_95, 2},
        {10, 2, false, 10000, FeeEstimateReason::HALF_TARGET_60, 2},
        {8, 16, false, 10000, FeeEstimateReason::HALF_TARGET_60, 16},
        {8, 25, false, 10000, FeeEstimateReason::HALF_TARGET_60, 19},
        // The long horizon (wrapped slot index near the chain start) sees the 22 waiting 10000
        // transactions of heights 33 to 40 beyond 38 blocks: 10000 fails 95% there.
        {8, 1008, true, 30000, FeeEstimateReason::CONSERVATIVE_LONGER, 19},
        {8, 1008, false, 10000, FeeEstimateReason::HALF_TARGET_60, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "quick " << c.quick << " target " << c.target);
        auto est = Make();
        FeeEstDirectSink sink{*est};
        FeeEstFeed feed{sink};
        FeeEstMixedRates(feed, c.quick);
        EXPECT_EQ(FeeEstUsable(*est), 19);
        FeeEstimateDetail d;
        EXPECT_EQ(est->estimateFeeWithFallback(c.target, &d, c.conservative), CFeeRate{c.fee});
        EXPECT_EQ(d.reason, c.reason);
        EXPECT_EQ(d.requestedTarget, c.target);
        EXPECT_EQ(d.usedTarget, c.used);
    }
}

TEST_F(FeeEstimatorTest, ConservativeFallbackWhenShortHorizonForgot)
{
    // Two transactions a block at 8000 for 30 blocks, then 40 empty blocks: the short horizon has
    // decayed below its sufficient data, the medium one has not, the long one never had enough.
    auto est = Make();
    FeeEstDirectSink sink{*est};
    FeeEstFeed feed{sink};
    while (feed.Height() < 30) {
        feed.Block();
        feed.Add(2, 8000, 1);
    }
    while (feed.Height() < 71) feed.Block();
    EXPECT_EQ(est->estimateRawFee(6, 0.6, FeeEstimateHorizon::Short), CFeeRate{0});
    EXPECT_EQ(est->estimateRawFee(12, 0.95, FeeEstimateHorizon::Long), CFeeRate{0});

    for (bool conservative : {false, true}) {
        FeeEstimateDetail d;
        EXPECT_EQ(est->estimateFeeWithFallback(6, &d, conservative), CFeeRate{8000});
        EXPECT_EQ(d.reason, FeeEstimateReason::CONSERVATIVE_LONGER);
        EXPECT_EQ(d.result.decay, 0.9952);
        EXPECT_EQ(d.usedTarget, 6);
    }
    // Double 14 lies beyond the short horizon, so the medium one answers the double target.
    FeeEstimateDetail d;
    EXPECT_EQ(est->estimateFeeWithFallback(7, &d, false), CFeeRate{8000});
    EXPECT_EQ(d.reason, FeeEstimateReason::DOUBLE_TARGET_95);
}

TEST_F(FeeEstimatorTest, FallbackEdgeCases)
{
    auto est = Make();
    // Nothing processed: no answer, and every valid target is cut to 0.
    for (int target : {1, 2, 5, 1008}) {
        FeeEstimateDetail d;
        EXPECT_EQ(est->estimateFeeWithFallback(target, &d, false), CFeeRate{0});
        EXPECT_EQ(d.requestedTarget, target);
        EXPECT_EQ(d.usedTarget, 0);
    }
    // Out of range: both targets stay as given.
    for (int target : {0, -3, 1009}) {
        FeeEstimateDetail d;
        EXPECT_EQ(est->estimateFeeWithFallback(target, &d, true), CFeeRate{0});
        EXPECT_EQ(d.requestedTarget, target);
        EXPECT_EQ(d.usedTarget, target);
    }
    EXPECT_EQ(est->estimateFeeWithFallback(3, nullptr, false), CFeeRate{0});

    // First confirmation at height 2, best seen 22: half of 20 blocks of history.
    FeeEstDirectSink sink{*est};
    FeeEstFeed feed{sink};
    feed.Block();
    for (int i = 0; i < 20; ++i) {
        feed.Add(1, 3000, 1);
        feed.Block();
    }
    feed.Block();
    ASSERT_EQ(feed.Height(), 22U);
    EXPECT_EQ(FeeEstUsable(*est), 10);
    FeeEstimateDetail d;
    est->estimateFeeWithFallback(25, &d, false);
    EXPECT_EQ(d.usedTarget, 10);
    est->estimateFeeWithFallback(1, &d, false);
    EXPECT_EQ(d.usedTarget, 2);
    EXPECT_EQ(d.requestedTarget, 1);
}

TEST_F(FeeEstimatorTest, SignalsDeliverTheSameStatistics)
{
    auto direct = Make();
    {
        FeeEstDirectSink sink{*direct};
        FeeEstFeed feed{sink};
        FeeEstMixedRates(feed, 8);
        // Some leave the pool unconfirmed.
        for (const auto& tx : feed.Add(3, 2000, 0)) feed.Remove(tx);
        feed.Block();
    }
    const auto direct_bytes = (direct->FlushFeeEstimates(), FeeEstReadFile(path));

    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    auto est = std::make_shared<CBlockPolicyEstimator>(dir / "other.dat", false);
    signals.RegisterSharedValidationInterface(est);
    {
        FeeEstSignalSink sink{signals};
        FeeEstFeed feed{sink};
        FeeEstMixedRates(feed, 8);
        for (const auto& tx : feed.Add(3, 2000, 0)) feed.Remove(tx);
        feed.Block();
    }
    signals.FlushCallbacks();
    signals.UnregisterAll();
    ASSERT_TRUE(est->FlushFeeEstimates());
    EXPECT_EQ(FeeEstReadFile(dir / "other.dat"), direct_bytes);
    EXPECT_EQ(FeeEstSnapshot(*est).best, 41U);
    EXPECT_EQ(est->estimateFeeWithFallback(2, nullptr, false), CFeeRate{30000});
}

TEST_F(FeeEstimatorTest, BlockNotAboveBestSeenChangesNothing)
{
    auto est = Make();
    FeeEstDirectSink sink{*est};
    FeeEstFeed feed{sink};
    FeeEstTwoRates(feed);
    const auto tx = FeeEstTx(999999);
    est->processTransaction(FeeEstNewTx(tx, 7000, 40));
    const auto before = (est->FlushFeeEstimates(), FeeEstReadFile(path));

    // A replay at the best height and a lower one: no decay, no confirmation, no roll.
    est->processBlock({FeeEstRemoved(tx, 7000, 40)}, 40);
    est->processBlock({FeeEstRemoved(tx, 7000, 39)}, 39);
    est->processBlock({}, 0);
    EXPECT_EQ((est->FlushFeeEstimates(), FeeEstReadFile(path)), before);
    EXPECT_TRUE(est->StopTracking(tx->GetHash().ToUint256())); // still waiting
    EXPECT_EQ(FeeEstSnapshot(*est).best, 40U);
}

TEST_F(FeeEstimatorTest, ConfirmationAndFailureRecording)
{
    auto est = Make();
    est->processBlock({}, 1);
    const auto quick = FeeEstTx(1);
    const auto stale = FeeEstTx(2);
    est->processTransaction(FeeEstNewTx(quick, 1050, 1)); // exactly on bound 1
    est->processTransaction(FeeEstNewTx(stale, 1051, 1)); // just above it
    // Confirmed in the next block: every row of every horizon counts it.
    est->processBlock({FeeEstRemoved(quick, 1050, 1)}, 2);
    auto img = Written(*est);
    for (const FeeEstFileHorizon* h : {&img.medium, &img.shortH, &img.longH}) {
        for (const auto& row : h->conf) {
            EXPECT_EQ(row[1], 1.0);
            EXPECT_EQ(row[0] + row[2], 0.0);
        }
        EXPECT_EQ(h->counts[1], 1.0);
        EXPECT_EQ(h->sums[1], 1050.0);
    }
    // A span of 0 blocks is not more than half of no history: the (empty) loaded range is written.
    EXPECT_EQ(img.first, 0U);
    EXPECT_EQ(img.last, 0U);

    // Removed unconfirmed five blocks after entry: five short periods, two medium ones, and no
    // whole long period.
    for (unsigned int h = 3; h <= 6; ++h) est->processBlock({}, h);
    EXPECT_TRUE(est->StopTracking(stale->GetHash().ToUint256()));
    EXPECT_FALSE(est->StopTracking(stale->GetHash().ToUint256()));
    img = Written(*est);
    for (size_t p = 0; p < 12; ++p) EXPECT_EQ(img.shortH.fail[p][2], p < 5 ? 1.0 : 0.0) << p;
    for (size_t p = 0; p < 24; ++p) EXPECT_EQ(img.medium.fail[p][2], p < 2 ? 1.0 : 0.0) << p;
    for (const auto& row : img.longH.fail) EXPECT_EQ(row[2], 0.0);

    // A removal in the block of entry adds no failure anywhere.
    const auto early = FeeEstTx(3);
    est->processTransaction(FeeEstNewTx(early, 1051, 6));
    EXPECT_TRUE(est->StopTracking(early->GetHash().ToUint256()));
    EXPECT_EQ(Written(*est).shortH.fail, img.shortH.fail);
}

TEST_F(FeeEstimatorTest, BucketEdgesInEstimates)
{
    struct Case {
        CAmount rate;
        double start; // the bound below the rate's bucket
    };
    const Case cases[] = {
        {1050, 1000.0}, // exactly on a bound: that bound's bucket
        {1051, 1050.0},
        {1000, 0.0},
        {500, 0.0},
        {20'000'000, FEE_EST_BOUND_LAST_FINITE}, // above every finite bound
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        TempDir local{"tw_fees_edge"};
        CBlockPolicyEstimator est{local / "f.dat", false};
        FeeEstDirectSink sink{est};
        FeeEstFeed feed{sink};
        while (feed.Height() < 30) {
            feed.Block();
            feed.Add(5, c.rate, 1);
        }
        feed.Block();
        EstimationResult r;
        EXPECT_EQ(est.estimateRawFee(1, 0.95, FeeEstimateHorizon::Short, &r), CFeeRate{c.rate});
        // Only this bucket holds data, so the passing range reaches from it to the top.
        EXPECT_EQ(r.pass.start, c.start);
        EXPECT_EQ(r.pass.end, 1e99);
        // The next range down, with too little data, is the failing tail ending at the bound below.
        EXPECT_EQ(r.fail.end, c.start == 0.0 ? -1 : c.start);
    }
}

TEST_F(FeeEstimatorTest, TrackingFiltersAndLogLines)
{
    FeeEstDebugLog debug;
    LogCapture log;
    auto est = Make();
    est->processBlock({}, 5);

    const auto tracked = FeeEstTx(1);
    est->processTransaction(FeeEstNewTx(tracked, 4000, 5));
    // Each of these counts as untracked.
    NewMempoolTransactionInfo ignoring{FeeEstTx(2), 4000, 1000, 5, {"dust"}, false, true, true};
    NewMempoolTransactionInfo package{FeeEstTx(3), 4000, 1000, 5, {}, true, true, true};
    NewMempoolTransactionInfo behind{FeeEstTx(4), 4000, 1000, 5, {}, false, false, true};
    NewMempoolTransactionInfo child{FeeEstTx(5), 4000, 1000, 5, {}, false, true, false};
    for (const auto* info : {&ignoring, &package, &behind, &child}) est->processTransaction(*info);
    // Neither tracked nor counted: entered at a height the estimator has not seen.
    est->processTransaction(FeeEstNewTx(FeeEstTx(6), 4000, 6));
    est->processTransaction(FeeEstNewTx(FeeEstTx(7), 4000, 4));
    // Announced twice.
    est->processTransaction(FeeEstNewTx(tracked, 4000, 5));
    for (uint32_t n = 2; n <= 7; ++n) EXPECT_FALSE(est->StopTracking(FeeEstTx(n)->GetHash().ToUint256())) << n;
    EXPECT_TRUE(log.Contains("Blockpolicy error mempool tx " + tracked->GetHash().ToUint256().ToString() + " already being tracked\n"));

    est->processBlock({FeeEstRemoved(tracked, 4000, 5), FeeEstRemoved(FeeEstTx(2), 4000, 5)}, 6);
    EXPECT_TRUE(log.Contains("Blockpolicy first recorded height 6\n"));
    EXPECT_TRUE(log.Contains("Blockpolicy estimates updated by 1 of 2 block txs, since last block 1 of 5 tracked, mempool map size 0, max target 0 from current\n"));
    // The counters start again at every block.
    est->processBlock({}, 7);
    EXPECT_TRUE(log.Contains("Blockpolicy estimates updated by 0 of 0 block txs, since last block 0 of 0 tracked, mempool map size 0, max target 0 from current\n"));

    // Confirmation at or below the entry height is refused.
    const auto odd = FeeEstTx(8);
    est->processTransaction(FeeEstNewTx(odd, 4000, 7));
    est->processBlock({FeeEstRemoved(odd, 4000, 9)}, 8);
    EXPECT_TRUE(log.Contains("Blockpolicy error Transaction had negative blocksToConfirm\n"));
    EXPECT_FALSE(est->StopTracking(odd->GetHash().ToUint256()));

    est->estimateRawFee(2, 0.95, FeeEstimateHorizon::Short);
    // Too little data anywhere: no answer, and the whole scan is the failing range.
    EXPECT_TRUE(log.Contains("FeeEst: 2 > 95% decay 0.96200: feerate: -1 from (-1 - -1) 0.00% 0.0/(0.0 0 mem 0.0 out) Fail: (0 - 1e+99) 100.00% 0.9/(0.9 0 mem 0.0 out)\n"))
        << log.Text();

    const auto left = FeeEstTx(9);
    est->processTransaction(FeeEstNewTx(left, 4000, 8));
    est->FlushUnconfirmed();
    EXPECT_FALSE(est->StopTracking(left->GetHash().ToUint256()));
    EXPECT_TRUE(log.Contains("Recorded 1 unconfirmed txs from mempool in "));
}

TEST_F(FeeEstimatorTest, HistoryFromFileAndWrittenRange)
{
    // A file covering heights 100 to 1100.
    std::vector<unsigned char> history;
    {
        auto est = Make();
        auto img = Written(*est);
        img.best = 1100;
        img.first = 100;
        img.last = 1100;
        history = FeeEstSerialize(img);
    }
    FeeEstWriteFile(path, history);
    auto est = Make();
    EXPECT_EQ(FeeEstSnapshot(*est).best, 1100U);
    EXPECT_EQ(FeeEstUsable(*est), 500);
    // Blocks at or below the loaded best height are ignored.
    est->processBlock({}, 1100);
    EXPECT_EQ(FeeEstSnapshot(*est).best, 1100U);

    // This run's range is written only once it covers more than half the loaded one.
    est->processBlock({}, 1101);
    const auto tx = FeeEstTx(1);
    est->processTransaction(FeeEstNewTx(tx, 4000, 1101));
    est->processBlock({FeeEstRemoved(tx, 4000, 1101)}, 1102);
    auto img = Written(*est);
    EXPECT_EQ(img.first, 100U);
    EXPECT_EQ(img.last, 1100U);
    // Heights may jump: only the best seen height matters for the spans.
    est->processBlock({}, 1602);
    img = Written(*est);
    EXPECT_EQ(img.first, 100U);
    EXPECT_EQ(img.last, 1100U);
    est->processBlock({}, 1603);
    img = Written(*est);
    EXPECT_EQ(img.first, 1102U);
    EXPECT_EQ(img.last, 1603U);
    EXPECT_EQ(img.best, 1603U);

    // Loaded history counts while the best seen height is at most 6048 past its end.
    FeeEstWriteFile(path, history);
    auto idle = Make();
    idle->processBlock({}, 1100 + 6048);
    EXPECT_EQ(FeeEstUsable(*idle), 500);
    idle->processBlock({}, 1100 + 6049);
    EXPECT_EQ(FeeEstUsable(*idle), 0);
}

TEST_F(FeeEstimatorTest, WriteThenReadIsBitExact)
{
    {
        auto est = Make();
        FeeEstDirectSink sink{*est};
        FeeEstFeed feed{sink};
        FeeEstMixedRates(feed, 9);
        const auto waiting = feed.Add(4, 2500, 0);
        est->FlushAll(); // the waiting transactions become failures
        for (const auto& tx : waiting) EXPECT_FALSE(est->StopTracking(tx->GetHash().ToUint256()));
    }
    const auto first = FeeEstReadFile(path);
    ASSERT_EQ(first.size(), FEE_EST_FILE_SIZE);
    auto est = Make();
    EXPECT_EQ(FeeEstSnapshot(*est).best, 40U);
    ASSERT_TRUE(est->FlushFeeEstimates());
    EXPECT_EQ(FeeEstReadFile(path), first);
    EXPECT_EQ(est->estimateFeeWithFallback(2, nullptr, false), CFeeRate{30000});
}

TEST_F(FeeEstimatorTest, FileLoadingMessages)
{
    const std::string p = fs::PathToString(path);
    {
        LogCapture log;
        Make();
        EXPECT_TRUE(log.Contains(p + " is not found. Continue anyway.\n"));
    }
    {
        auto est = Make();
        LogCapture log;
        ASSERT_TRUE(est->FlushFeeEstimates());
        EXPECT_TRUE(log.Contains("Flushed fee estimates to fee_estimates.dat.\n"));
    }
    {
        CBlockPolicyEstimator est{dir / "missing" / "f.dat", false};
        LogCapture log;
        EXPECT_FALSE(est.FlushFeeEstimates());
        EXPECT_TRUE(log.Contains("Failed to write fee estimates to " + fs::PathToString(dir / "missing" / "f.dat") + ". Continue anyway."));
    }
    // An older version is a successful read that loads nothing.
    auto img = FeeEstParse(FeeEstReadFile(path));
    ASSERT_TRUE(img);
    img->version = 149899;
    img->best = 500;
    FeeEstWriteFile(path, FeeEstSerialize(*img));
    {
        LogCapture log;
        auto est = Make();
        EXPECT_TRUE(log.Contains("Incompatible old fee estimation data (non-fatal). Version: 149899"));
        EXPECT_FALSE(log.Contains("Failed to read fee estimates"));
        EXPECT_EQ(FeeEstSnapshot(*est).best, 0U);
    }
}

TEST_F(FeeEstimatorTest, StaleFilesAreSkippedUnlessAccepted)
{
    {
        auto est = Make();
        est->processBlock({}, 77);
        ASSERT_TRUE(est->FlushFeeEstimates());
    }
    const auto now = fs::last_write_time(path);
    struct Case {
        std::chrono::minutes age;
        bool accept_stale;
        bool loads;
    };
    using std::chrono::hours;
    const Case cases[] = {
        {hours{61}, false, false},
        {hours{61}, true, true},
        {hours{60} + std::chrono::minutes{30}, false, true}, // 60 whole hours
        {hours{1000}, true, true},
        {-hours{5}, false, true}, // written in the future
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age.count());
        fs::last_write_time(path, now - c.age);
        LogCapture log;
        auto est = Make(c.accept_stale);
        EXPECT_EQ(FeeEstSnapshot(*est).best, c.loads ? 77U : 0U);
        const bool warned = log.Contains("Fee estimation file " + fs::PathToString(path) + " too old (age=61 > 60 hours) and will not be used to avoid serving stale estimates.");
        EXPECT_EQ(warned, !c.loads);
    }
}

TEST_F(FeeEstimatorTest, CorruptFilesAreRejectedWhole)
{
    std::vector<unsigned char> good;
    {
        auto est = Make();
        FeeEstDirectSink sink{*est};
        FeeEstFeed feed{sink};
        FeeEstTwoRates(feed);
        ASSERT_TRUE(est->FlushFeeEstimates());
        good = FeeEstReadFile(path);
    }
    const FeeEstFileImage base = *FeeEstParse(good);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    struct Case {
        const char* name;
        std::function<void(FeeEstFileImage&)> mutate;
        std::string reason; // empty: accepted
    };
    const Case cases[] = {
        {"version too high", [](auto& i) { i.version = 149901; }, "File version (149901) too high to be read."},
        {"reserved ignored", [](auto& i) { i.reserved = -7; }, ""},
        {"first above last", [](auto& i) { i.first = 30; i.last = 29; }, "Corrupt estimates file. Historical block range for estimates is invalid"},
        {"last above best", [](auto& i) { i.last = 41; }, "Corrupt estimates file. Historical block range for estimates is invalid"},
        {"empty range", [](auto& i) { i.first = 0; i.last = 0; }, ""},
        {"one bucket", [](auto& i) { i.buckets.resize(1); }, "Corrupt estimates file. Must have between 2 and 1000 feerate buckets"},
        {"decay 0", [](auto& i) { i.medium.decay = 0; }, "Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)"},
        {"decay 1", [](auto& i) { i.longH.decay = 1; }, "Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)"},
        {"decay NaN", [nan](auto& i) { i.shortH.decay = nan; }, "Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)"},
        {"scale 0", [](auto& i) { i.shortH.scale = 0; }, "Corrupt estimates file. Scale must be non-zero"},
        {"sums count", [](auto& i) { i.medium.sums.pop_back(); }, "Corrupt estimates file. Mismatch in feerate average bucket count"},
        {"counts count", [](auto& i) { i.longH.counts.push_back(0); }, "Corrupt estimates file. Mismatch in tx count bucket count"},
        {"43 long periods", [](auto& i) { i.longH.conf.push_back(i.longH.conf[0]); i.longH.fail.push_back(i.longH.fail[0]); },
         "Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms"},
        {"no periods", [](auto& i) { i.shortH.conf.clear(); i.shortH.fail.clear(); },
         "Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms"},
        {"scale times periods wraps in 32 bits", [](auto& i) { i.medium.scale = 0x80000000U; i.medium.conf.resize(2); i.medium.fail.resize(2); },
         "Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms"},
        {"conf row", [](auto& i) { i.medium.conf[3].pop_back(); }, "Corrupt estimates file. Mismatch in feerate conf average bucket count"},
        {"fail rows", [](auto& i) { i.shortH.fail.pop_back(); }, "Corrupt estimates file. Mismatch in confirms tracked for failures"},
        {"fail row", [](auto& i) { i.longH.fail[41].push_back(1); }, "Corrupt estimates file. Mismatch in one of failure average bucket counts"},
        {"bounds descending", [](auto& i) { std::swap(i.buckets[3], i.buckets[4]); },
         "Corrupt estimates file. Feerate buckets must be finite, not negative and strictly ascending"},
        {"bounds repeated", [](auto& i) { i.buckets[4] = i.buckets[3]; },
         "Corrupt estimates file. Feerate buckets must be finite, not negative and strictly ascending"},
        {"bound infinite", [inf](auto& i) { i.buckets.back() = inf; },
         "Corrupt estimates file. Feerate buckets must be finite, not negative and strictly ascending"},
        {"bound NaN", [nan](auto& i) { i.buckets[0] = nan; },
         "Corrupt estimates file. Feerate buckets must be finite, not negative and strictly ascending"},
        {"bound negative", [](auto& i) { i.buckets[0] = -1; },
         "Corrupt estimates file. Feerate buckets must be finite, not negative and strictly ascending"},
        {"average NaN", [nan](auto& i) { i.longH.sums[7] = nan; }, "Corrupt estimates file. Averages must be finite and not negative"},
        {"average negative", [](auto& i) { i.shortH.conf[2][7] = -0.5; }, "Corrupt estimates file. Averages must be finite and not negative"},
        {"average infinite", [inf](auto& i) { i.medium.fail[0][0] = inf; }, "Corrupt estimates file. Averages must be finite and not negative"},
        {"42 long periods", [](auto&) {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeeEstFileImage img = base;
        c.mutate(img);
        FeeEstWriteFile(path, FeeEstSerialize(img));
        LogCapture log;
        auto est = Make();
        if (c.reason.empty()) {
            EXPECT_FALSE(log.Contains("Unable to read")) << log.Text();
            EXPECT_EQ(FeeEstSnapshot(*est).best, 40U);
        } else {
            EXPECT_TRUE(log.Contains("Unable to read policy estimator data (non-fatal): " + c.reason)) << log.Text();
            EXPECT_TRUE(log.Contains("Failed to read fee estimates from " + fs::PathToString(path) + ". Continue anyway."));
            // Nothing of the file was installed.
            EXPECT_EQ(FeeEstSnapshot(*est).best, 0U);
            EXPECT_EQ(FeeEstSnapshot(*est).buckets.size(), 190U);
            EXPECT_EQ(est->HighestTargetTracked(FeeEstimateHorizon::Long), 1008U);
            EXPECT_EQ(est->estimateRawFee(1, 0.95, FeeEstimateHorizon::Short), CFeeRate{0});
        }
    }

    // Stream errors: truncation anywhere and an oversized length.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{19}, size_t{1000}, good.size() / 2, good.size() - 1}) {
        SCOPED_TRACE(cut);
        FeeEstWriteFile(path, std::vector<unsigned char>(good.begin(), good.begin() + cut));
        LogCapture log;
        auto est = Make();
        EXPECT_TRUE(log.Contains("Unable to read policy estimator data (non-fatal): AutoFile::read: end of file")) << log.Text();
        EXPECT_EQ(FeeEstSnapshot(*est).best, 0U);
    }
    std::vector<unsigned char> oversized(good.begin(), good.begin() + 20);
    for (unsigned char b : {0xfe, 0x01, 0x00, 0x00, 0x02}) oversized.push_back(b);
    FeeEstWriteFile(path, oversized);
    LogCapture log;
    auto est = Make();
    EXPECT_TRUE(log.Contains("Unable to read policy estimator data (non-fatal): ReadCompactSize(): size too large")) << log.Text();
}

TEST_F(FeeEstimatorTest, BucketCountLimits)
{
    // 2 and 1000 bounds are accepted, 1001 refused; the last bound catches every higher rate.
    struct Case {
        size_t n;
        bool accepted;
    };
    for (const Case& c : {Case{2, true}, Case{1000, true}, Case{1001, false}}) {
        SCOPED_TRACE(c.n);
        FeeEstFileImage img;
        img.best = 10;
        for (size_t i = 0; i < c.n; ++i) img.buckets.push_back(1000.0 + 10.0 * static_cast<double>(i));
        const auto horizon = [&](double decay, uint32_t scale, size_t periods) {
            FeeEstFileHorizon h;
            h.decay = decay;
            h.scale = scale;
            h.sums.assign(c.n, 0);
            h.counts.assign(c.n, 0);
            h.conf.assign(periods, std::vector<double>(c.n, 0));
            h.fail = h.conf;
            return h;
        };
        img.medium = horizon(0.9952, 2, 24);
        img.shortH = horizon(0.962, 1, 12);
        img.longH = horizon(0.99931, 24, 42);
        FeeEstWriteFile(path, FeeEstSerialize(img));
        LogCapture log;
        auto est = Make();
        if (!c.accepted) {
            EXPECT_TRUE(log.Contains("Corrupt estimates file. Must have between 2 and 1000 feerate buckets"));
            EXPECT_EQ(FeeEstSnapshot(*est).buckets.size(), 190U);
            continue;
        }
        EXPECT_EQ(FeeEstSnapshot(*est).buckets, img.buckets);
        FeeEstDirectSink sink{*est};
        FeeEstFeed feed{sink};
        while (feed.Height() < 10) feed.Block();
        while (feed.Height() < 40) {
            feed.Block();
            feed.Add(5, 50'000'000, 1);
        }
        EstimationResult r;
        EXPECT_EQ(est->estimateRawFee(1, 0.95, FeeEstimateHorizon::Short, &r), CFeeRate{50'000'000});
        EXPECT_EQ(r.pass.end, img.buckets.back());
        // The same shapes written back.
        ASSERT_TRUE(est->FlushFeeEstimates());
        const auto back = FeeEstParse(FeeEstReadFile(path));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->buckets, img.buckets);
        EXPECT_EQ(back->longH.conf.size(), 42U);
    }
}

TEST_F(FeeEstimatorTest, HorizonsShapedByFileAnswerOnlyWithinTheirTables)
{
    // A file whose medium horizon tracks 6 confirmations and whose long one tracks 20: targets beyond
    // a table get no answer from it instead of reading past it.
    auto est0 = Make();
    auto img = Written(*est0);
    img.best = 300;
    img.first = 1;
    img.last = 300;
    img.medium.conf.resize(3);
    img.medium.fail.resize(3);
    img.longH.scale = 5;
    img.longH.conf.resize(4);
    img.longH.fail.resize(4);
    for (auto* h : {&img.medium, &img.shortH, &img.longH}) {
        for (auto& row : h->conf) row[50] = 500;
        h->counts[50] = 500;
        h->sums[50] = 500 * 11000.0;
    }
    FeeEstWriteFile(path, FeeEstSerialize(img));
    auto est = Make();
    ASSERT_EQ(FeeEstSnapshot(*est).best, 300U);
    EXPECT_EQ(est->HighestTargetTracked(FeeEstimateHorizon::Medium), 6U);
    EXPECT_EQ(est->HighestTargetTracked(FeeEstimateHorizon::Long), 20U);
    for (int target = -1; target <= 1010; ++target) {
        for (bool conservative : {false, true}) {
            FeeEstimateDetail d;
            const CFeeRate fee = est->estimateFeeWithFallback(target, &d, conservative);
            if (target >= 1 && target <= 20) {
                EXPECT_EQ(fee, CFeeRate{11000}) << target;
            } else {
                EXPECT_EQ(fee, CFeeRate{0}) << target;
            }
        }
        for (auto horizon : {FeeEstimateHorizon::Short, FeeEstimateHorizon::Medium, FeeEstimateHorizon::Long}) {
            est->estimateRawFee(target, 0.95, horizon);
        }
    }
    EXPECT_EQ(est->estimateRawFee(7, 0.95, FeeEstimateHorizon::Medium), CFeeRate{0});
    EXPECT_EQ(est->estimateRawFee(6, 0.95, FeeEstimateHorizon::Medium), CFeeRate{11000});
}

TEST_F(FeeEstimatorTest, KilledWriterLeavesAnIgnoredFile)
{
    {
        auto est = Make();
        FeeEstDirectSink sink{*est};
        FeeEstFeed feed{sink};
        FeeEstTwoRates(feed);
        ASSERT_TRUE(est->FlushFeeEstimates());
    }
    // The writer rewrites the file in place without pause; it is killed as soon as the file is
    // seen part-written. A kill that happens to fall between two writes is tried again.
    bool truncated = false;
    for (int attempt = 0; attempt < 50 && !truncated; ++attempt) {
        const KilledChild child{RunAndKillChildOnReport(
            ChildCall{.part = "FeeEstimatorTest.RewriteUntilKilled", .args = {fs::PathToString(path)}},
            [&](uint32_t) {
                for (int polls = 0; polls < 200000; ++polls) {
                    std::error_code ec;
                    const auto size = fs::file_size(path, ec);
                    if (!ec && size > 0 && size < FEE_EST_FILE_SIZE) break;
                }
                return true;
            },
            std::chrono::microseconds{0})};
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "the writer ended before it was killed, status " << child.status;
        EXPECT_EQ(WTERMSIG(child.status), SIGKILL);
        truncated = fs::file_size(path) < FEE_EST_FILE_SIZE;
        if (!truncated) {
            // Leave a complete file for the next writer to start from.
            auto est = Make();
            ASSERT_EQ(FeeEstSnapshot(*est).best, 40U);
        }
    }
    ASSERT_TRUE(truncated);
    LogCapture log;
    auto est = Make();
    EXPECT_TRUE(log.Contains("Unable to read policy estimator data (non-fatal): ")) << log.Text();
    EXPECT_TRUE(log.Contains("Failed to read fee estimates from " + fs::PathToString(path) + ". Continue anyway."));
    EXPECT_EQ(FeeEstSnapshot(*est).best, 0U);
    EXPECT_EQ(est->estimateFeeWithFallback(2, nullptr, false), CFeeRate{0});
}

TEST_F(FeeEstimatorTest, ConcurrentFlushesAndEventsLeaveAValidFile)
{
    auto est = Make();
    FeeEstDirectSink direct{*est};
    FeeEstCountingSink sink{direct};
    FeeEstFeed feed{sink};
    std::atomic<bool> done{false};
    // Each runs once per event of the stream at most, so that all three interleave with it.
    std::vector<std::thread> flushers;
    for (int i = 0; i < 2; ++i) {
        flushers.emplace_back([&] {
            for (uint64_t seen{0}; !done; seen = sink.AwaitAfter(seen)) est->FlushFeeEstimates();
        });
    }
    std::thread reader{[&] {
        for (uint64_t seen{0}; !done; seen = sink.AwaitAfter(seen)) {
            est->estimateFeeWithFallback(4, nullptr, true);
            est->HighestTargetTracked(FeeEstimateHorizon::Long);
        }
    }};
    FeeEstTwoRates(feed);
    done = true;
    sink.Advance();
    for (auto& t : flushers) t.join();
    reader.join();
    ASSERT_TRUE(est->FlushFeeEstimates());
    const auto bytes = FeeEstReadFile(path);
    EXPECT_EQ(bytes.size(), FEE_EST_FILE_SIZE);
    EXPECT_TRUE(FeeEstParse(bytes));
    auto loaded = Make();
    EXPECT_EQ(FeeEstSnapshot(*loaded).best, 40U);
}

TEST(FeeFilterQuantizerTest, ValueSet)
{
    FastRandomContext rng{true};
    const FeeFilterQuantizer q{CFeeRate{1000}, rng};
    const auto& set = q.FeeSet();
    ASSERT_EQ(set.size(), 105U);
    std::vector<double> head(set.begin(), std::next(set.begin(), 6));
    EXPECT_EQ(head, (std::vector<double>{0, 500, 550, 605, 665.5, 732.0500000000001}));
    EXPECT_EQ(*set.rbegin(), 0x1.17e06b0638c26p+23); // about 9,170,997.5

    // Small incremental rates start from 1.
    for (CAmount f : {CAmount{-5}, CAmount{0}, CAmount{3}}) {
        const FeeFilterQuantizer small{CFeeRate{f}, rng};
        EXPECT_EQ(*std::next(small.FeeSet().begin()), 1.0);
    }
    const FeeFilterQuantizer four{CFeeRate{4}, rng};
    EXPECT_EQ(*std::next(four.FeeSet().begin()), 2.0);
}

TEST(FeeFilterQuantizerTest, RoundDownTwoTimesInThree)
{
    FastRandomContext rng{true};
    FastRandomContext twin{true};
    FeeFilterQuantizer q{CFeeRate{1000}, rng};

    // No draw for a fee of 0 or less, nor above every value.
    EXPECT_EQ(q.Round(0), 0);
    EXPECT_EQ(q.Round(-100), 0);
    EXPECT_EQ(q.Round(20'000'000), 9170997);
    EXPECT_EQ(rng.rand32(), twin.rand32());

    int lower = 0;
    const int draws = 3000;
    for (int i = 0; i < draws; ++i) {
        const bool keep = twin.rand32() % 3 == 0;
        const CAmount got = q.Round(605);
        EXPECT_EQ(got, keep ? 605 : 550);
        if (got == 550) ++lower;
    }
    EXPECT_NEAR(lower, draws * 2 / 3, 90);
    // Between two values the upper one is found, then maybe lowered; the result truncates.
    for (int i = 0; i < 30; ++i) {
        const bool keep = twin.rand32() % 3 == 0;
        EXPECT_EQ(q.Round(600), keep ? 605 : 550);
        const bool keep2 = twin.rand32() % 3 == 0;
        EXPECT_EQ(q.Round(666), keep2 ? 732 : 665);
    }
}
