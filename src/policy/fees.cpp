// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <policy/fees.h>

#include <logging.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <util/check.h>
#include <util/serfloat.h>
#include <util/syserror.h>
#include <util/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

std::string StringForFeeEstimateHorizon(FeeEstimateHorizon horizon)
{
    switch (horizon) {
    case FeeEstimateHorizon::Short: return "short";
    case FeeEstimateHorizon::Medium: return "medium";
    case FeeEstimateHorizon::Long: return "long";
    }
    Assert(false);
    return {};
}

namespace {

// The built-in horizons: periods, decay per block, blocks per period.
constexpr unsigned int SHORT_PERIODS{12};
// The decay sets how fast old blocks fade: a count halves after about 18 blocks at 0.962, 144
// blocks at 0.9952 and 1004 blocks at 0.99931.
constexpr double SHORT_DECAY{0.962};
// Periods times scale is the highest target a horizon answers: 12 * 1 = 12 blocks for short, 24 *
// 2 = 48 for medium and 42 * 24 = 1008 for long.
constexpr unsigned int SHORT_SCALE{1};
constexpr unsigned int MEDIUM_PERIODS{24};
constexpr double MEDIUM_DECAY{0.9952};
constexpr unsigned int MEDIUM_SCALE{2};
constexpr unsigned int LONG_PERIODS{42};
constexpr double LONG_DECAY{0.99931};
constexpr unsigned int LONG_SCALE{24};

// Decayed transactions a bucket range needs before it is judged.
constexpr double SUFFICIENT_TXS_SHORT{0.5};
// EstimateMedianVal divides these by 1 - decay to get the decayed count a range must reach: 0.5 /
// 0.038 is about 13.2 for short, 0.1 / 0.0048 about 20.8 for medium and 0.1 / 0.00069 about 145
// for long.
constexpr double SUFFICIENT_TXS{0.1};

// Built-in bucket bounds: from MIN_BUCKET_FEERATE by FEE_SPACING while at most MAX_BUCKET_FEERATE,
// then one bucket that catches everything above.
constexpr double MIN_BUCKET_FEERATE{1000};
constexpr double MAX_BUCKET_FEERATE{1e7};
constexpr double FEE_SPACING{1.05};
// Lies far above the largest signed 64-bit amount, so with the built-in bounds every fee rate
// finds a bound that is not below it.
constexpr double INF_FEERATE{1e99};

// Loaded history counts only while the best seen height is at most this far past its end.
constexpr unsigned int OLDEST_ESTIMATE_HISTORY{6 * 1008};
// The most confirmations a horizon read from a file may track.
constexpr uint64_t MAX_FILE_CONFIRMS{1008};
constexpr uint64_t MIN_FILE_BUCKETS{2};
constexpr uint64_t MAX_FILE_BUCKETS{1000};

// The quantizer's values: from its base by FEE_FILTER_SPACING while at most MAX_FILTER_FEERATE.
constexpr double MAX_FILTER_FEERATE{1e7};
constexpr double FEE_FILTER_SPACING{1.1};

/** A double stored as its exact binary64 bit pattern. */
struct EncodedDoubleFormatter {
    template <typename Stream>
    void Ser(Stream& s, double v)
    {
        s << DoubleToBits(v);
    }
    template <typename Stream>
    void Unser(Stream& s, double& v)
    {
        uint64_t bits;
        s >> bits;
        v = BitsToDouble(bits);
    }
};
using DoubleVectorFormatter = VectorFormatter<EncodedDoubleFormatter>;

/** A stored average or bound that no valid file holds. */
bool IsBadStoredValue(double v) { return !std::isfinite(v) || v < 0; }

/** Fee rate per 1000 virtual bytes of a pool transaction, as the statistics use it. */
double TxFeeRate(CAmount fee, int64_t virtual_size)
{
    // CFeeRate takes a 32-bit size, so a larger one is capped rather than truncated. A negative
    // size becomes 0, for which the rate is 0.
    const int64_t clamped = std::clamp<int64_t>(virtual_size, 0, std::numeric_limits<uint32_t>::max());
    return static_cast<double>(CFeeRate{fee, static_cast<uint32_t>(clamped)}.GetFeePerK());
}

/** A median fee rate rounded half away from zero, kept inside the amount range. */
CFeeRate RoundedFeeRate(double median)
{
    // 2^63 is exactly representable; every double below it fits a signed 64-bit amount.
    if (median >= 9223372036854775808.0) return CFeeRate{std::numeric_limits<CAmount>::max()};
    return CFeeRate{static_cast<CAmount>(std::llround(median))};
}

} // namespace

/** The statistics of one time horizon, over bucket bounds its estimator owns. */
class TxConfirmStats
{
public:
    TxConfirmStats(const std::vector<double>& bucket_bounds, unsigned int periods, double decay, unsigned int scale);

    void ResizeUnconfirmedCounters(size_t bucket_count);
    /** Counts a new pool transaction at its entry height; its bucket. */
    unsigned int AddUnconfirmed(unsigned int height, double fee_rate);
    void RecordConfirmed(int blocks_to_confirm, double fee_rate);
    void removeTx(unsigned int entry_height, unsigned int best_seen_height, unsigned int bucket, bool in_block);
    void RollUnconfirmedSlot(unsigned int height);
    void UpdateMovingAverages();
    /** The median fee rate of the best passing bucket range; -1 when there is none. */
    double EstimateMedianVal(int target, double sufficient_tx_val, double success_break_point, unsigned int block_height,
                             EstimationResult* result) const;
    unsigned int MaxConfirms() const { return scale * static_cast<unsigned int>(confAvg.size()); }

    void Write(AutoFile& file) const;
    /** Reads one horizon record for `bucket_count` buckets; throws with the reason when invalid. */
    void Read(AutoFile& file, size_t bucket_count);

private:
    /** The bucket of a fee rate: the first bound not below it, else the last. */
    unsigned int BucketIndex(double fee_rate) const;

    // A reference into the estimator, so the estimator's vector must outlive this object. Its
    // contents can be replaced in place, but the tables below must then have the same number of
    // buckets.
    const std::vector<double>& buckets;
    // Per bucket, the decayed number of confirmed transactions, however long each one took.
    std::vector<double> txCountAvg;
    // Row p, bucket b: the decayed number confirmed within (p + 1) * scale blocks. Rows are
    // cumulative, so a fast confirmation counts in every later row too.
    std::vector<std::vector<double>> confAvg;
    // Row p, bucket b: the decayed number that left the pool unconfirmed after waiting at least (p
    // + 1) * scale blocks.
    std::vector<std::vector<double>> failAvg;
    // Per bucket, the decayed sum of confirmed fee rates; divided by txCountAvg it gives the
    // bucket's average rate.
    std::vector<double> feeRateSumAvg;
    double decay;
    unsigned int scale;
    // A ring of pool counts indexed by entry height modulo MaxConfirms(), then by bucket.
    // RollUnconfirmedSlot has to empty a slot before a new height reuses it.
    std::vector<std::vector<int>> unconfByBlock;
    // Per bucket, the transactions still in the pool whose entry height has rolled out of the
    // ring.
    std::vector<int> unconfOld;
};

TxConfirmStats::TxConfirmStats(const std::vector<double>& bucket_bounds, unsigned int periods, double decay_, unsigned int scale_)
    : buckets{bucket_bounds}, decay{decay_}, scale{scale_}
{
    // Scale is a divisor in the period arithmetic, and with a scale of 0 the ring would have no
    // slots.
    Assert(scale_ != 0 && "_scale must be non-zero");
    confAvg.assign(periods, std::vector<double>(buckets.size(), 0.0));
    failAvg.assign(periods, std::vector<double>(buckets.size(), 0.0));
    txCountAvg.assign(buckets.size(), 0.0);
    feeRateSumAvg.assign(buckets.size(), 0.0);
    ResizeUnconfirmedCounters(buckets.size());
}

// The ring length comes from MaxConfirms(), so confAvg and scale must be set before this is
// called. Counters that survive the resize keep their values, and new ones start at 0.
void TxConfirmStats::ResizeUnconfirmedCounters(size_t bucket_count)
{
    unconfByBlock.resize(MaxConfirms());
    for (auto& row : unconfByBlock) row.resize(bucket_count);
    unconfOld.resize(bucket_count);
}

// Bounds are inclusive upper limits: with bounds 1000 and 1050, a rate of 1000 falls in bucket 0
// and a rate of 1020 in bucket 1. The search relies on ascending bounds and at least one bucket.
unsigned int TxConfirmStats::BucketIndex(double fee_rate) const
{
    const auto it = std::lower_bound(buckets.begin(), buckets.end(), fee_rate);
    if (it == buckets.end()) return static_cast<unsigned int>(buckets.size() - 1);
    return static_cast<unsigned int>(it - buckets.begin());
}

unsigned int TxConfirmStats::AddUnconfirmed(unsigned int height, double fee_rate)
{
    const unsigned int bucket = BucketIndex(fee_rate);
    ++unconfByBlock[height % unconfByBlock.size()][bucket];
    return bucket;
}

// Credits a confirmation to every period long enough to have contained it. Call it after the
// block's decay, so that the new transaction enters at full weight.
void TxConfirmStats::RecordConfirmed(int blocks_to_confirm, double fee_rate)
{
    if (blocks_to_confirm < 1) return;
    // Rounds up to whole periods: at scale 2, a wait of 3 blocks gives (3 + 1) / 2 = 2 periods, so
    // counting starts at row 1.
    const unsigned int periods_to_confirm = (static_cast<unsigned int>(blocks_to_confirm) + scale - 1) / scale;
    const unsigned int bucket = BucketIndex(fee_rate);
    // A wait longer than MaxConfirms() touches no row here but still raises txCountAvg below,
    // which lowers the success rate for every target.
    for (size_t p = periods_to_confirm - 1; p < confAvg.size(); ++p) confAvg[p][bucket] += 1;
    txCountAvg[bucket] += 1;
    feeRateSumAvg[bucket] += fee_rate;
}

// Takes a transaction out of the counter that holds it now, the ring or unconfOld, and records a
// failure if it left unconfirmed after at least one full period. The caller passes the entry
// height and bucket used when it was added; other values would decrement the wrong counter.
void TxConfirmStats::removeTx(unsigned int entry_height, unsigned int best_seen_height, unsigned int bucket, bool in_block)
{
    // Unsigned subtraction followed by a signed cast, so an entry height above the best seen
    // height shows up as negative.
    int blocks_ago = static_cast<int>(best_seen_height - entry_height);
    if (best_seen_height == 0) blocks_ago = 0; // no block seen yet
    if (blocks_ago < 0) {
        LogDebug(VLog::ESTIMATEFEE, "Blockpolicy error, blocks ago is negative for mempool tx\n");
        return;
    }
    // Must agree with RollUnconfirmedSlot. With 12 slots, an entry from height 100 moves to
    // unconfOld when block 112 arrives, and from then on its age of 12 sends the removal there as
    // well.
    if (static_cast<size_t>(blocks_ago) >= unconfByBlock.size()) {
        // The counters are signed and are kept from going below zero, since a negative count would
        // make the success rate look better than it is.
        if (unconfOld[bucket] > 0) {
            --unconfOld[bucket];
        } else {
            LogDebug(VLog::ESTIMATEFEE, "Blockpolicy error, mempool tx removed from >25 blocks,bucketIndex=%u already\n", bucket);
        }
    } else {
        const unsigned int slot = entry_height % unconfByBlock.size();
        if (unconfByBlock[slot][bucket] > 0) {
            --unconfByBlock[slot][bucket];
        } else {
            LogDebug(VLog::ESTIMATEFEE, "Blockpolicy error, mempool tx removed from blockIndex=%u,bucketIndex=%u already\n", slot, bucket);
        }
    }
    // Leaving before a whole period has passed says nothing about how long that fee rate waits.
    if (!in_block && static_cast<unsigned int>(blocks_ago) >= scale) {
        const size_t periods_ago = static_cast<unsigned int>(blocks_ago) / scale;
        // At scale 2, a transaction that left after 5 blocks waited 2 whole periods, so rows 0 and
        // 1 record a failure, which covers targets up to 4 blocks.
        for (size_t p = 0; p < std::min(periods_ago, failAvg.size()); ++p) failAvg[p][bucket] += 1;
    }
}

// Empties the slot that the new height is about to reuse. What it still holds entered a full ring
// length earlier, so it moves to unconfOld instead of being mixed with new arrivals.
void TxConfirmStats::RollUnconfirmedSlot(unsigned int height)
{
    auto& slot = unconfByBlock[height % unconfByBlock.size()];
    for (size_t b = 0; b < slot.size(); ++b) {
        unconfOld[b] += slot[b];
        slot[b] = 0;
    }
}

// Ages every average by one block. All tables shrink by the same factor, so ratios between them,
// such as the success rate and the average fee rate, change only when new data arrives.
void TxConfirmStats::UpdateMovingAverages()
{
    Assert(confAvg.size() == failAvg.size());
    for (size_t b = 0; b < buckets.size(); ++b) {
        for (size_t p = 0; p < confAvg.size(); ++p) {
            confAvg[p][b] *= decay;
            failAvg[p][b] *= decay;
        }
        feeRateSumAvg[b] *= decay;
        txCountAvg[b] *= decay;
    }
}

// Scans buckets from the highest fee rate down, joining neighbours until a range holds enough
// data, and compares the share confirmed in time with the break point. The last range that passes,
// which is the cheapest, supplies the median. Returns -1 if none passes; block_height is the
// height that waiting times are measured against.
double TxConfirmStats::EstimateMedianVal(int target, double sufficient_tx_val, double success_break_point,
                                         unsigned int block_height, EstimationResult* result) const
{
    // A horizon read from a file may be shaped smaller than the built-in one: it answers no target
    // beyond its own table.
    if (target < 1 || static_cast<unsigned int>(target) > MaxConfirms()) return -1;

    // Rounds the target up to whole periods: at scale 2, target 3 reads row 1, which counts
    // confirmations within 4 blocks.
    const unsigned int period_target = (static_cast<unsigned int>(target) + scale - 1) / scale;
    const size_t bins = unconfByBlock.size();
    const int max_bucket = static_cast<int>(buckets.size()) - 1;

    double n_conf = 0;      // confirmed within the target in the current range
    double total_num = 0;   // confirmed at all in the current range
    double fail_num = 0;    // left the pool unconfirmed beyond the target
    int extra_num = 0;      // still in the pool beyond the target
    double partial_num = 0; // confirmed since the range was last judged

    int cur_near = max_bucket;
    int cur_far = max_bucket;
    int best_near = max_bucket;
    int best_far = max_bucket;
    bool new_range = true;
    bool passing = true;
    bool found_answer = false;
    EstimationBucketRange pass;
    EstimationBucketRange fail;

    // Copies the running totals into the failing range. Index 0 has no bound below it, so its
    // range starts at 0.
    const auto record_fail = [&] {
        const int lo = std::min(cur_near, cur_far);
        const int hi = std::max(cur_near, cur_far);
        fail.start = lo ? buckets[lo - 1] : 0;
        fail.end = buckets[hi];
        fail.withinTarget = n_conf;
        fail.totalConfirmed = total_num;
        fail.inMempool = extra_num;
        fail.leftMempool = fail_num;
    };

    // Highest fee rates first: grow a range until it holds enough data, then judge it.
    for (int b = max_bucket; b >= 0; --b) {
        if (new_range) {
            cur_near = b;
            new_range = false;
        }
        cur_far = b;
        n_conf += confAvg[period_target - 1][b];
        partial_num += txCountAvg[b];
        total_num += txCountAvg[b];
        fail_num += failAvg[period_target - 1][b];
        // Transactions that entered c blocks ago have already waited at least the target without
        // confirming. The ring covers ages up to MaxConfirms() - 1, and unconfOld adds the older
        // ones.
        for (unsigned int c = static_cast<unsigned int>(target); c < MaxConfirms(); ++c) {
            extra_num += unconfByBlock[(block_height - c) % bins][b];
        }
        extra_num += unconfOld[b];
        // Only data gathered since the last judgement counts here, so a failing range must collect
        // a full new portion before it is judged again.
        if (partial_num < sufficient_tx_val / (1 - decay)) continue;

        partial_num = 0;
        // The divisor cannot be zero: reaching this line needs a positive partial_num, and
        // total_num includes it. With 90 confirmed in time out of 95 confirmed, 3 failed and 2
        // waiting, the share is 90 / 100 = 0.9.
        const double cur_pct = n_conf / (total_num + fail_num + extra_num);
        if (cur_pct < success_break_point) {
            // The failing range keeps growing into lower buckets.
            if (passing) {
                // Only the first failure after a pass is recorded, so the reported range lies next
                // to the passing one even if the scan goes on growing it.
                record_fail();
                passing = false;
            }
            continue;
        }
        // A pass below an earlier failure proves the grown range good enough, so that failure is
        // dropped and the scan starts a new range at the next lower bucket.
        fail = EstimationBucketRange{};
        found_answer = true;
        passing = true;
        pass.withinTarget = n_conf;
        pass.totalConfirmed = total_num;
        pass.inMempool = extra_num;
        pass.leftMempool = fail_num;
        n_conf = 0;
        total_num = 0;
        fail_num = 0;
        extra_num = 0;
        best_near = cur_near;
        best_far = cur_far;
        new_range = true;
    }

    double median = -1;
    const int lo = std::min(best_near, best_far);
    const int hi = std::max(best_near, best_far);
    double tx_sum = 0;
    // Uses txCountAvg, so transactions that confirmed later than the target also weigh in the
    // median.
    for (int j = lo; j <= hi; ++j) tx_sum += txCountAvg[j];
    if (found_answer && tx_sum != 0) {
        // The average fee rate of the bucket holding the median transaction of the passing range.
        tx_sum = tx_sum / 2;
        for (int j = lo; j <= hi; ++j) {
            // Walks up from the cheapest bucket until half the transactions are covered. With
            // counts 10, 30 and 20 the half is 30; the first bucket leaves 20, and the second
            // holds at least that, so its average is the answer. Empty buckets are skipped because
            // the remainder stays above zero, which also keeps the division valid.
            if (txCountAvg[j] < tx_sum) {
                tx_sum -= txCountAvg[j];
            } else {
                median = feeRateSumAvg[j] / txCountAvg[j];
                break;
            }
        }
        pass.start = lo ? buckets[lo - 1] : 0;
        pass.end = buckets[hi];
    }

    // The scan ended in a range with too little data after passing.
    if (passing && !new_range) record_fail();

    if (GetLogger().ShouldLog(VLog::ESTIMATEFEE, VLog::Level::Debug)) {
        const double pass_sum = pass.totalConfirmed + pass.inMempool + pass.leftMempool;
        const double fail_sum = fail.totalConfirmed + fail.inMempool + fail.leftMempool;
        const float pass_pct = pass_sum != 0 ? static_cast<float>(100 * pass.withinTarget / pass_sum) : 0.0f;
        const float fail_pct = fail_sum != 0 ? static_cast<float>(100 * fail.withinTarget / fail_sum) : 0.0f;
        LogDebug(VLog::ESTIMATEFEE, "FeeEst: %d > %.0f%% decay %.5f: feerate: %g from (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
                 target, 100.0 * success_break_point, decay, median, pass.start, pass.end, pass_pct, pass.withinTarget,
                 pass.totalConfirmed, static_cast<int>(pass.inMempool), pass.leftMempool, fail.start, fail.end, fail_pct,
                 fail.withinTarget, fail.totalConfirmed, static_cast<int>(fail.inMempool), fail.leftMempool);
    }

    // Filled even when the scan finds no answer, but left untouched when the target was rejected
    // at the top.
    if (result) {
        result->pass = pass;
        result->fail = fail;
        result->decay = decay;
        result->scale = scale;
    }
    return median;
}

// The field order and widths are the file format, and Read must take them in the same order. The
// pool counters are not stored, since they describe only the current pool.
void TxConfirmStats::Write(AutoFile& file) const
{
    file << DoubleToBits(decay);
    file << scale;
    file << Using<DoubleVectorFormatter>(feeRateSumAvg);
    file << Using<DoubleVectorFormatter>(txCountAvg);
    file << Using<VectorFormatter<DoubleVectorFormatter>>(confAvg);
    file << Using<VectorFormatter<DoubleVectorFormatter>>(failAvg);
}

// Overwrites the members as it goes, so after an exception the object is half filled and must be
// discarded. The estimator therefore reads into new objects and installs them only when all three
// have succeeded.
void TxConfirmStats::Read(AutoFile& file, size_t bucket_count)
{
    uint64_t decay_bits;
    file >> decay_bits;
    decay = BitsToDouble(decay_bits);
    // Written so that a NaN fails too.
    if (!(decay > 0 && decay < 1)) {
        throw std::runtime_error("Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)");
    }
    file >> scale;
    if (scale == 0) throw std::runtime_error("Corrupt estimates file. Scale must be non-zero");

    file >> Using<DoubleVectorFormatter>(feeRateSumAvg);
    // Every table must match the number of bounds in the file, because one bucket index is used
    // for all of them without a range check.
    if (feeRateSumAvg.size() != bucket_count) {
        throw std::runtime_error("Corrupt estimates file. Mismatch in feerate average bucket count");
    }
    file >> Using<DoubleVectorFormatter>(txCountAvg);
    if (txCountAvg.size() != bucket_count) {
        throw std::runtime_error("Corrupt estimates file. Mismatch in tx count bucket count");
    }

    // The period count is checked before its rows are read, so a huge count cannot take memory.
    // The product is formed in 64 bits: in 32 it could wrap to a small value.
    const uint64_t periods = ReadCompactSize(file);
    // For example, scale 2^31 with 2 periods gives 2^32, which would be 0 in 32 bits and pass the
    // limit.
    if (periods == 0 || uint64_t{scale} * periods > MAX_FILE_CONFIRMS) {
        throw std::runtime_error("Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms");
    }
    confAvg.assign(periods, {});
    for (auto& row : confAvg) file >> Using<DoubleVectorFormatter>(row);
    for (const auto& row : confAvg) {
        if (row.size() != bucket_count) {
            throw std::runtime_error("Corrupt estimates file. Mismatch in feerate conf average bucket count");
        }
    }

    const uint64_t fail_periods = ReadCompactSize(file);
    if (fail_periods != periods) {
        throw std::runtime_error("Corrupt estimates file. Mismatch in confirms tracked for failures");
    }
    failAvg.assign(periods, {});
    for (auto& row : failAvg) file >> Using<DoubleVectorFormatter>(row);
    for (const auto& row : failAvg) {
        if (row.size() != bucket_count) {
            throw std::runtime_error("Corrupt estimates file. Mismatch in one of failure average bucket counts");
        }
    }

    // Averages are decayed counts and sums of fee rates: never negative, never infinite.
    const auto bad_row = [](const std::vector<double>& row) { return std::any_of(row.begin(), row.end(), IsBadStoredValue); };
    if (bad_row(feeRateSumAvg) || bad_row(txCountAvg) || std::any_of(confAvg.begin(), confAvg.end(), bad_row) ||
        std::any_of(failAvg.begin(), failAvg.end(), bad_row)) {
        throw std::runtime_error("Corrupt estimates file. Averages must be finite and not negative");
    }

    // Runs last because the ring length depends on the period count and scale just read, which may
    // differ from the built-in ones.
    ResizeUnconfirmedCounters(bucket_count);
    LogDebug(VLog::ESTIMATEFEE, "Reading estimates: %u buckets counting confirms up to %u blocks\n", bucket_count, MaxConfirms());
}

// Sets up empty built-in horizons first and then tries the file. A missing, stale or unreadable
// file leaves the built-in state in use, so construction goes on without saved data.
CBlockPolicyEstimator::CBlockPolicyEstimator(const fs::path& estimates_file_path, bool accept_stale)
    : estimatesFilePath{estimates_file_path}
{
    {
        LOCK(estimatorMutex);
        // Multiplying by 1.05 from 1000 up to at most 1e7 gives 189 bounds; the catch-all makes
        // 190. The bounds must exist before the horizons, whose constructors size their tables
        // from them.
        for (double bound = MIN_BUCKET_FEERATE; bound <= MAX_BUCKET_FEERATE; bound *= FEE_SPACING) buckets.push_back(bound);
        buckets.push_back(INF_FEERATE);

        mediumHorizon = std::make_unique<TxConfirmStats>(buckets, MEDIUM_PERIODS, MEDIUM_DECAY, MEDIUM_SCALE);
        shortHorizon = std::make_unique<TxConfirmStats>(buckets, SHORT_PERIODS, SHORT_DECAY, SHORT_SCALE);
        longHorizon = std::make_unique<TxConfirmStats>(buckets, LONG_PERIODS, LONG_DECAY, LONG_SCALE);
    }

    AutoFile file{fsbridge::fopen(estimatesFilePath, "rb")};
    if (file.IsNull()) {
        LogInfo("%s is not found. Continue anyway.\n", fs::PathToString(estimatesFilePath));
        return;
    }
    const int64_t age = EstimatesFileAgeHours();
    if (age > MAX_FILE_AGE_HOURS && !accept_stale) {
        LogWarning("Fee estimation file %s too old (age=%lld > %lld hours) and will not be used to avoid serving stale estimates.",
                   fs::PathToString(estimatesFilePath), age, MAX_FILE_AGE_HOURS);
        return;
    }
    if (!Read(file)) {
        LogWarning("Failed to read fee estimates from %s. Continue anyway.", fs::PathToString(estimatesFilePath));
    }
}

// Defined after TxConfirmStats is complete, because destroying a unique_ptr to it needs the full
// type.
CBlockPolicyEstimator::~CBlockPolicyEstimator() = default;

void CBlockPolicyEstimator::TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t)
{
    processTransaction(tx);
}

// Counts as leaving unconfirmed whatever the removal reason. A transaction that is not tracked
// changes nothing.
void CBlockPolicyEstimator::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason, uint64_t)
{
    StopTracking(tx->GetHash().ToUint256());
}

void CBlockPolicyEstimator::MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
                                                               unsigned int height)
{
    processBlock(txs_removed_for_block, height);
}

// Returns whether the transaction was tracked. All three horizons counted it on entry, so all
// three must release it together with the map entry; otherwise a later removal would count it
// twice or not at all.
bool CBlockPolicyEstimator::RemoveTracked(const uint256& txid, bool in_block)
{
    AssertLockHeld(estimatorMutex);
    const auto it = trackedMap.find(txid);
    if (it == trackedMap.end()) return false;
    const TrackedTxInfo info = it->second;
    mediumHorizon->removeTx(info.entryHeight, nBestSeenHeight, info.bucketIndex, in_block);
    shortHorizon->removeTx(info.entryHeight, nBestSeenHeight, info.bucketIndex, in_block);
    longHorizon->removeTx(info.entryHeight, nBestSeenHeight, info.bucketIndex, in_block);
    trackedMap.erase(it);
    return true;
}

bool CBlockPolicyEstimator::StopTracking(const uint256& txid)
{
    LOCK(estimatorMutex);
    return RemoveTracked(txid, /*in_block=*/false);
}

// Starts tracking a new pool transaction in all three horizons. The checks come before any counter
// changes, so a rejected transaction leaves nothing to undo.
void CBlockPolicyEstimator::processTransaction(const NewMempoolTransactionInfo& tx)
{
    LOCK(estimatorMutex);
    const uint256 txid = tx.m_tx->GetHash().ToUint256();
    if (trackedMap.count(txid)) {
        LogDebug(VLog::ESTIMATEFEE, "Blockpolicy error mempool tx %s already being tracked\n", txid.ToString());
        return;
    }
    // A transaction entering while the estimator lags the chain would be counted against the
    // wrong block; it is left out altogether.
    if (tx.m_entry_height < 0 || static_cast<unsigned int>(tx.m_entry_height) != nBestSeenHeight) return;

    // Fee rates the submitter forced, that depend on a package or on pool parents, or that were
    // chosen while the chain was behind, say nothing about what the market pays.
    if (!tx.m_ignore_rejects.empty() || tx.m_submitted_in_package || !tx.m_chainstate_is_current ||
        !tx.m_has_no_mempool_parents) {
        // Used only for the log line in processBlock, which resets it.
        ++untrackedCount;
        return;
    }
    ++trackedCount;

    const double fee_rate = TxFeeRate(tx.m_fee, tx.m_virtual_transaction_size);
    const unsigned int height = static_cast<unsigned int>(tx.m_entry_height);
    // One entry serves all horizons, since they share the same bounds and so get the same bucket.
    // The assertions below hold them to that, as removal uses this single index for each of them.
    TrackedTxInfo& info = trackedMap[txid];
    info.entryHeight = height;
    info.bucketIndex = mediumHorizon->AddUnconfirmed(height, fee_rate);
    const unsigned int bucketIndex = info.bucketIndex;
    const unsigned int bucketIndex2 = shortHorizon->AddUnconfirmed(height, fee_rate);
    Assert(bucketIndex == bucketIndex2);
    const unsigned int bucketIndex3 = longHorizon->AddUnconfirmed(height, fee_rate);
    Assert(bucketIndex == bucketIndex3);
}

// Returns true only if the transaction was tracked and its confirmation was recorded. One that
// never met the conditions for tracking says nothing here even when it is mined.
bool CBlockPolicyEstimator::processBlockTx(unsigned int height, const RemovedMempoolTransactionInfo& tx)
{
    AssertLockHeld(estimatorMutex);
    if (!RemoveTracked(tx.m_tx->GetHash().ToUint256(), /*in_block=*/true)) return false;

    // Entering at height 100 and being mined in block 101 gives 1, the shortest wait that counts.
    const int blocks_to_confirm = static_cast<int>(height - tx.m_entry_height);
    if (blocks_to_confirm <= 0) {
        LogDebug(VLog::ESTIMATEFEE, "Blockpolicy error Transaction had negative blocksToConfirm\n");
        return false;
    }
    const double fee_rate = TxFeeRate(tx.m_fee, tx.m_virtual_transaction_size);
    mediumHorizon->RecordConfirmed(blocks_to_confirm, fee_rate);
    shortHorizon->RecordConfirmed(blocks_to_confirm, fee_rate);
    longHorizon->RecordConfirmed(blocks_to_confirm, fee_rate);
    return true;
}

// Advances the statistics by one block. The order matters: the new height, then the ring, then the
// decay, then the confirmations.
void CBlockPolicyEstimator::processBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
                                         unsigned int height)
{
    LOCK(estimatorMutex);
    // A block not above the best seen one is a reorganisation or a replay: it changes nothing,
    // not even the decay.
    if (height <= nBestSeenHeight) return;

    // Set first, so that the ages of removed transactions count against this block.
    nBestSeenHeight = height;

    // Must come before the transactions are removed: by the new height, the oldest entries belong
    // to unconfOld, and removeTx looks for them there.
    mediumHorizon->RollUnconfirmedSlot(height);
    shortHorizon->RollUnconfirmedSlot(height);
    longHorizon->RollUnconfirmedSlot(height);

    // Decay before this block's confirmations are recorded.
    mediumHorizon->UpdateMovingAverages();
    shortHorizon->UpdateMovingAverages();
    longHorizon->UpdateMovingAverages();

    unsigned int counted{0};
    for (const auto& tx : txs_removed_for_block) {
        if (processBlockTx(height, tx)) ++counted;
    }

    // Recording starts at the first block that confirms a tracked transaction, so blocks seen
    // before any data do not lengthen BlockSpan().
    if (firstRecordedHeight == 0 && counted > 0) {
        firstRecordedHeight = nBestSeenHeight;
        LogDebug(VLog::ESTIMATEFEE, "Blockpolicy first recorded height %u\n", firstRecordedHeight);
    }

    LogDebug(VLog::ESTIMATEFEE, "Blockpolicy estimates updated by %u of %u block txs, since last block %u of %u tracked, mempool map size %u, max target %u from %s\n",
             counted, txs_removed_for_block.size(), trackedCount, trackedCount + untrackedCount, trackedMap.size(),
             MaxUsableTarget(), HistoricalBlockSpan() > BlockSpan() ? "historical" : "current");

    trackedCount = 0;
    untrackedCount = 0;
}

// Answers from exactly one horizon, with the caller's threshold and no fallback. A rate of 0 means
// no answer; when the target or threshold is rejected, result is not filled.
CFeeRate CBlockPolicyEstimator::estimateRawFee(int target, double success_threshold, FeeEstimateHorizon horizon,
                                               EstimationResult* result) const
{
    LOCK(estimatorMutex);
    const TxConfirmStats* stats{nullptr};
    double sufficient_txs{SUFFICIENT_TXS};
    switch (horizon) {
    case FeeEstimateHorizon::Short:
        stats = shortHorizon.get();
        sufficient_txs = SUFFICIENT_TXS_SHORT;
        break;
    case FeeEstimateHorizon::Medium:
        stats = mediumHorizon.get();
        break;
    case FeeEstimateHorizon::Long:
        stats = longHorizon.get();
        break;
    }
    Assert(stats);

    if (target <= 0 || static_cast<unsigned int>(target) > stats->MaxConfirms()) return CFeeRate{0};
    if (success_threshold > 1) return CFeeRate{0};

    const double median = stats->EstimateMedianVal(target, sufficient_txs, success_threshold, nBestSeenHeight, result);
    if (median < 0) return CFeeRate{0};
    return RoundedFeeRate(median);
}

// The limits are 12, 48 and 1008 with the built-in horizons, but loaded horizons bring their own
// shape, so callers should ask instead of assuming these numbers.
unsigned int CBlockPolicyEstimator::HighestTargetTracked(FeeEstimateHorizon horizon) const
{
    LOCK(estimatorMutex);
    switch (horizon) {
    case FeeEstimateHorizon::Short: return shortHorizon->MaxConfirms();
    case FeeEstimateHorizon::Medium: return mediumHorizon->MaxConfirms();
    case FeeEstimateHorizon::Long: return longHorizon->MaxConfirms();
    }
    Assert(false);
    return 0;
}

// Blocks covered by this run's own data, or 0 before the first recorded confirmation. The caller
// must hold the lock.
unsigned int CBlockPolicyEstimator::BlockSpan() const
{
    AssertLockHeld(estimatorMutex);
    if (firstRecordedHeight == 0) return 0;
    Assert(nBestSeenHeight >= firstRecordedHeight);
    return nBestSeenHeight - firstRecordedHeight;
}

// Blocks covered by the loaded data, or 0 when there is none or it has become too old. The
// subtraction cannot wrap: Read requires the loaded range to end at or below the best seen height,
// which afterwards only rises.
unsigned int CBlockPolicyEstimator::HistoricalBlockSpan() const
{
    AssertLockHeld(estimatorMutex);
    if (historicalFirst == 0) return 0;
    Assert(historicalBest >= historicalFirst);
    if (nBestSeenHeight - historicalBest > OLDEST_ESTIMATE_HISTORY) return 0;
    return historicalBest - historicalFirst;
}

unsigned int CBlockPolicyEstimator::MaxUsableTarget() const
{
    AssertLockHeld(estimatorMutex);
    // Half the span, so that transactions had time both to meet a target and to miss it: 100
    // recorded blocks allow targets up to 50. The longer of the two spans counts; they are not
    // added.
    return std::min(longHorizon->MaxConfirms(), std::max(BlockSpan(), HistoricalBlockSpan()) / 2);
}

// Asks the shortest horizon that covers the target, since it reacts fastest to recent blocks.
// Returns -1 for no answer, and for an out-of-range target leaves result as it was.
double CBlockPolicyEstimator::EstimateOverHorizons(unsigned int target, double threshold, bool check_shorter,
                                                   EstimationResult* result) const
{
    AssertLockHeld(estimatorMutex);
    double estimate = -1;
    if (target == 0 || target > longHorizon->MaxConfirms()) return estimate;
    const int t = static_cast<int>(target);
    if (target <= shortHorizon->MaxConfirms()) {
        estimate = shortHorizon->EstimateMedianVal(t, SUFFICIENT_TXS_SHORT, threshold, nBestSeenHeight, result);
    } else if (target <= mediumHorizon->MaxConfirms()) {
        estimate = mediumHorizon->EstimateMedianVal(t, SUFFICIENT_TXS, threshold, nBestSeenHeight, result);
    } else {
        estimate = longHorizon->EstimateMedianVal(t, SUFFICIENT_TXS, threshold, nBestSeenHeight, result);
    }
    if (check_shorter) {
        // A shorter horizon that answers lower than the current estimate replaces it.
        EstimationResult temp;
        // A rate that meets 48 blocks at this threshold also serves any longer target, so the
        // shorter horizon is asked at its own maximum and wins if it is cheaper. This keeps a
        // longer target from costing more than a shorter one.
        if (target > mediumHorizon->MaxConfirms()) {
            const double m = mediumHorizon->EstimateMedianVal(static_cast<int>(mediumHorizon->MaxConfirms()), SUFFICIENT_TXS,
                                                              threshold, nBestSeenHeight, &temp);
            if (m > 0 && (estimate == -1 || m < estimate)) {
                estimate = m;
                if (result) *result = temp;
            }
        }
        if (target > shortHorizon->MaxConfirms()) {
            const double s = shortHorizon->EstimateMedianVal(static_cast<int>(shortHorizon->MaxConfirms()),
                                                             SUFFICIENT_TXS_SHORT, threshold, nBestSeenHeight, &temp);
            if (s > 0 && (estimate == -1 || s < estimate)) {
                estimate = s;
                // The detail must follow the estimate it explains, so it is copied only when the
                // value is taken.
                if (result) *result = temp;
            }
        }
    }
    return estimate;
}

// Asks the horizons longer than the one that would normally answer and keeps the higher value, so
// that a brief lull in fees does not pull the estimate down. Beyond the medium horizon's reach
// there is none left to ask, and it returns -1.
double CBlockPolicyEstimator::EstimateConservative(unsigned int double_target, EstimationResult* result) const
{
    AssertLockHeld(estimatorMutex);
    double estimate = -1;
    EstimationResult temp;
    const int t = static_cast<int>(double_target);
    if (double_target <= shortHorizon->MaxConfirms()) {
        estimate = mediumHorizon->EstimateMedianVal(t, SUFFICIENT_TXS, DOUBLE_SUCCESS_PCT, nBestSeenHeight, result);
    }
    if (double_target <= mediumHorizon->MaxConfirms()) {
        const double l = longHorizon->EstimateMedianVal(t, SUFFICIENT_TXS, DOUBLE_SUCCESS_PCT, nBestSeenHeight, &temp);
        if (l > estimate) {
            estimate = l;
            if (result) *result = temp;
        }
    }
    return estimate;
}

// Takes the highest of several estimates: half the target at a lower threshold, the target itself,
// and twice the target at a higher one. For target 6 it asks about 3, 6 and 12 blocks. A rate of 0
// means no answer.
CFeeRate CBlockPolicyEstimator::estimateFeeWithFallback(int target, FeeEstimateDetail* detail, bool conservative) const
{
    LOCK(estimatorMutex);
    if (detail) {
        detail->requestedTarget = target;
        detail->usedTarget = target;
    }
    if (target <= 0 || static_cast<unsigned int>(target) > longHorizon->MaxConfirms()) return CFeeRate{0};

    // One block cannot be answered apart from two: both mean "the next blocks".
    if (target == 1) target = 2;
    const unsigned int max_usable = MaxUsableTarget();
    // Too long a target is shortened to what the data supports: with 20 recorded blocks, a target
    // of 30 becomes 10. With fewer than 4 blocks the result is at most 1, and no answer is given.
    if (static_cast<unsigned int>(target) > max_usable) target = static_cast<int>(max_usable);
    if (detail) detail->usedTarget = target;
    if (target <= 1) return CFeeRate{0};

    const unsigned int t = static_cast<unsigned int>(target);
    EstimationResult temp;
    // The reason is set even if this first estimate is -1; the later ones replace it only when
    // they are higher.
    double median = EstimateOverHorizons(t / 2, HALF_SUCCESS_PCT, true, &temp);
    if (detail) {
        detail->result = temp;
        detail->reason = FeeEstimateReason::HALF_TARGET_60;
    }
    double e = EstimateOverHorizons(t, SUCCESS_PCT, true, &temp);
    // A query that returns -1 may leave temp holding an earlier result, but -1 never exceeds
    // median, so stale details are not copied.
    if (e > median) {
        median = e;
        if (detail) {
            detail->result = temp;
            detail->reason = FeeEstimateReason::TARGET_85;
        }
    }
    // In conservative mode the cheaper shorter horizons are not allowed to lower this estimate.
    // When twice the target exceeds the long horizon, as with 600 * 2 = 1200 against 1008, it
    // yields -1 and the other estimates decide.
    e = EstimateOverHorizons(2 * t, DOUBLE_SUCCESS_PCT, !conservative, &temp);
    if (e > median) {
        median = e;
        if (detail) {
            detail->result = temp;
            detail->reason = FeeEstimateReason::DOUBLE_TARGET_95;
        }
    }
    // Also runs in the other mode when nothing has answered so far, as a last attempt before
    // giving up.
    if (conservative || median == -1) {
        e = EstimateConservative(2 * t, &temp);
        if (e > median) {
            median = e;
            if (detail) {
                detail->result = temp;
                detail->reason = FeeEstimateReason::CONSERVATIVE_LONGER;
            }
        }
    }
    if (median < 0) return CFeeRate{0};
    return RoundedFeeRate(median);
}

// Removing the waiting transactions as unconfirmed puts their waits into failAvg, which is saved,
// while the pool counters are not. Tracking ends for all of them, so blocks that mine them later
// record nothing.
void CBlockPolicyEstimator::FlushUnconfirmed()
{
    const auto start = SteadyClock::now();
    size_t count{0};
    {
        LOCK(estimatorMutex);
        count = trackedMap.size();
        // Every transaction still waiting has left the pool as far as the statistics know.
        while (!trackedMap.empty()) RemoveTracked(trackedMap.begin()->first, /*in_block=*/false);
    }
    const auto elapsed = std::chrono::duration<double>(SteadyClock::now() - start);
    LogDebug(VLog::ESTIMATEFEE, "Recorded %u unconfirmed txs from mempool in %.3fs\n", count, elapsed.count());
}

void CBlockPolicyEstimator::FlushAll()
{
    // Must precede the write, or the failures of still waiting transactions would be absent from
    // the file.
    FlushUnconfirmed();
    FlushFeeEstimates();
}

bool CBlockPolicyEstimator::FlushFeeEstimates()
{
    // Keeps two flushes from writing the same file at once. It is taken before estimatorMutex,
    // which Write locks, so code that needs both must keep that order.
    LOCK(m_flush_mutex);
    AutoFile file{fsbridge::fopen(estimatesFilePath, "wb")};
    if (file.IsNull() || !Write(file)) {
        LogWarning("Failed to write fee estimates to %s. Continue anyway.", fs::PathToString(estimatesFilePath));
        (void)file.fclose();
        return false;
    }
    // Buffered data may reach the disk only on closing, so a full disk can first show up here;
    // closing explicitly makes that failure visible.
    if (file.fclose() != 0) {
        LogWarning("Failed to close fee estimates file %s: %s. Continuing anyway.", fs::PathToString(estimatesFilePath),
                   SystemErrorText(errno));
        return false;
    }
    LogInfo("Flushed fee estimates to %s.\n", fs::PathToString(estimatesFilePath.filename()));
    return true;
}

// Read expects exactly this order: version, reserved word, best height, block range, bounds, then
// the medium, short and long horizons. The lock is held throughout, so the file shows one
// consistent moment.
bool CBlockPolicyEstimator::Write(AutoFile& file) const
{
    try {
        LOCK(estimatorMutex);
        file << int32_t{FILE_VERSION};
        file << int32_t{0}; // reserved
        file << nBestSeenHeight;
        // This run's range when it covers more than half the loaded one, else the loaded one.
        if (BlockSpan() > HistoricalBlockSpan() / 2) {
            // With 30 blocks in this run and 50 loaded, 30 > 25 selects this run's range; with 20
            // blocks the loaded range is kept.
            file << firstRecordedHeight << nBestSeenHeight;
        } else {
            file << historicalFirst << historicalBest;
        }
        file << Using<DoubleVectorFormatter>(buckets);
        mediumHorizon->Write(file);
        shortHorizon->Write(file);
        longHorizon->Write(file);
    } catch (const std::exception&) {
        LogWarning("Unable to write policy estimator data (non-fatal)");
        return false;
    }
    return true;
}

// Returns false if the data is corrupt or too new, with the current state unchanged. Tracked
// entries hold bucket indexes into the present bounds, so it must run before anything is tracked,
// as the constructor does.
bool CBlockPolicyEstimator::Read(AutoFile& file)
{
    try {
        LOCK(estimatorMutex);
        int32_t version;
        int32_t reserved;
        file >> version >> reserved;
        if (version > FILE_VERSION) {
            throw std::runtime_error(strprintf("File version (%d) too high to be read.", version));
        }
        unsigned int file_best_seen;
        file >> file_best_seen;
        if (version < FILE_VERSION) {
            LogWarning("Incompatible old fee estimation data (non-fatal). Version: %d", version);
            // An older file is not an error: its contents are skipped and the built-in horizons
            // start empty.
            return true;
        }

        unsigned int file_first;
        unsigned int file_best;
        file >> file_first >> file_best;
        if (file_first > file_best || file_best > file_best_seen) {
            throw std::runtime_error("Corrupt estimates file. Historical block range for estimates is invalid");
        }

        std::vector<double> file_buckets;
        file >> Using<DoubleVectorFormatter>(file_buckets);
        const size_t n = file_buckets.size();
        if (n < MIN_FILE_BUCKETS || n > MAX_FILE_BUCKETS) {
            throw std::runtime_error("Corrupt estimates file. Must have between 2 and 1000 feerate buckets");
        }
        // Bucket lookup is a search over ascending bounds; anything else would misfile fee rates.
        for (size_t i = 0; i < n; ++i) {
            if (IsBadStoredValue(file_buckets[i]) || (i > 0 && !(file_buckets[i - 1] < file_buckets[i]))) {
                throw std::runtime_error("Corrupt estimates file. Feerate buckets must be finite, not negative and strictly ascending");
            }
        }

        // The constructor arguments are only starting values, since Read replaces the decay, scale
        // and tables. Bounds from the file are still local at this point, so their count is passed
        // in.
        auto file_medium = std::make_unique<TxConfirmStats>(buckets, MEDIUM_PERIODS, MEDIUM_DECAY, MEDIUM_SCALE);
        file_medium->Read(file, n);
        auto file_short = std::make_unique<TxConfirmStats>(buckets, SHORT_PERIODS, SHORT_DECAY, SHORT_SCALE);
        file_short->Read(file, n);
        auto file_long = std::make_unique<TxConfirmStats>(buckets, LONG_PERIODS, LONG_DECAY, LONG_SCALE);
        file_long->Read(file, n);

        // Everything parsed: install it all at once. The horizons refer to `buckets`, which is
        // replaced in place.
        buckets = std::move(file_buckets);
        mediumHorizon = std::move(file_medium);
        shortHorizon = std::move(file_short);
        longHorizon = std::move(file_long);
        nBestSeenHeight = file_best_seen;
        historicalFirst = file_first;
        historicalBest = file_best;
    } catch (const std::exception& e) {
        LogWarning("Unable to read policy estimator data (non-fatal): %s", e.what());
        return false;
    }
    return true;
}

// Whole hours since the last write, rounded toward zero: 90 minutes gives 1. A modification time
// in the future gives zero or a negative number, which passes the constructor's age limit.
int64_t CBlockPolicyEstimator::EstimatesFileAgeHours() const
{
    std::error_code ec;
    const auto file_time = fs::last_write_time(estimatesFilePath, ec);
    // A file that was just opened but cannot be examined is treated as fresh.
    if (ec) return 0;
    // The file clock may have a different epoch from the system clock, so the time is converted
    // before subtracting.
    const auto written = std::chrono::file_clock::to_sys(file_time);
    return std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now() - written).count();
}

namespace {
// Builds the announced values: 0 and a geometric series from half the incremental fee. An
// incremental rate of 1000 gives 0, 500, 550, 605 and so on, each a tenth above the last.
std::set<double> MakeFeeSet(const CFeeRate& min_incremental_fee)
{
    std::set<double> fee_set;
    const CAmount f = min_incremental_fee.GetFeePerK();
    // The base must be at least 1, because a series starting from 0 would never grow and the loop
    // would not end.
    const CAmount base = f <= 3 ? 1 : f / 2;
    fee_set.insert(0);
    for (double value = static_cast<double>(base); value <= MAX_FILTER_FEERATE; value *= FEE_FILTER_SPACING) {
        fee_set.insert(value);
    }
    return fee_set;
}
} // namespace

FeeFilterQuantizer::FeeFilterQuantizer(const CFeeRate& min_incremental_fee, FastRandomContext& random_)
    : feeSet{MakeFeeSet(min_incremental_fee)}, random{random_}
{
}

// Replaces a fee with a nearby value from the fixed set, chosen partly at random, so the result
// does not reveal the exact fee. With 500 and 550 in the set, 520 becomes 500 two times in three
// and otherwise 550.
CAmount FeeFilterQuantizer::Round(CAmount fee)
{
    // Finds the first value not below the fee, so an exact match can be lowered by a step as well.
    // The set always contains 0, so stepping back from the end is valid; a fee above the largest
    // value gets that value.
    auto it = feeSet.lower_bound(static_cast<double>(fee));
    if (it == feeSet.end()) {
        it = std::prev(it);
    } else if (it != feeSet.begin()) {
        // Announce the next lower value two times in three.
        LOCK(randomMutex);
        if (random.rand32() % 3 != 0) --it;
    }
    return static_cast<CAmount>(*it);
}
