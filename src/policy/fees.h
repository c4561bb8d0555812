// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_POLICY_FEES_H
#define TARNWICK_POLICY_FEES_H

#include <common/messages.h>
#include <consensus/amount.h>
#include <policy/fee_detail.h>
#include <policy/feerate.h>
#include <sync.h>
#include <threadsafety.h>
#include <uint256.h>
#include <util/fs.h>
#include <validationinterface.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class AutoFile;
class FastRandomContext;
class TxConfirmStats;

/** The time horizons the estimator keeps statistics for. */
enum class FeeEstimateHorizon {
    Short = 0,
    Medium = 1,
    Long = 2,
};

/** "short", "medium" or "long". */
std::string StringForFeeEstimateHorizon(FeeEstimateHorizon horizon);

/**
 * Learns from transactions entering the pool and the blocks that later confirm them how long each
 * fee rate waits, and answers which fee rate confirms within a number of blocks. It is fed only
 * through the three pool listener hooks; its statistics outlive restarts in one file.
 */
class CBlockPolicyEstimator : public CValidationInterface
{
public:
    /** Version written to the estimates file; larger versions are refused, smaller ones skipped. */
    static constexpr int FILE_VERSION{149900};
    /** Files older than this many hours are not read unless stale files are accepted. */
    static constexpr int64_t MAX_FILE_AGE_HOURS{60};

    /** Success thresholds of the fallback estimate. */
    static constexpr double HALF_SUCCESS_PCT{0.6};
    static constexpr double SUCCESS_PCT{0.85};
    static constexpr double DOUBLE_SUCCESS_PCT{0.95};

    /** Builds the buckets and horizons, then loads the file at `estimates_file_path` when usable. */
    CBlockPolicyEstimator(const fs::path& estimates_file_path, bool accept_stale);
    virtual ~CBlockPolicyEstimator();

    CBlockPolicyEstimator(const CBlockPolicyEstimator&) = delete;
    CBlockPolicyEstimator& operator=(const CBlockPolicyEstimator&) = delete;

    /** Starts tracking a transaction that entered the pool at the best seen height. */
    void processTransaction(const NewMempoolTransactionInfo& tx) EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);
    /** Decays every average once and records the confirmations of a newly connected block. */
    void processBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block, unsigned int height)
        EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);
    /** Stops tracking a transaction that left the pool unconfirmed; false when it was not tracked. */
    bool StopTracking(const uint256& txid) EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /** One horizon's answer at one threshold; 0 when there is none. */
    CFeeRate estimateRawFee(int target, double success_threshold, FeeEstimateHorizon horizon,
                            EstimationResult* result = nullptr) const EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);
    /** The best answer for a target across thresholds and horizons; 0 when there is none. */
    CFeeRate estimateFeeWithFallback(int target, FeeEstimateDetail* detail, bool conservative) const
        EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /** The largest target a horizon answers. */
    unsigned int HighestTargetTracked(FeeEstimateHorizon horizon) const EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /** Writes the whole file; false (after a warning) when it could not be written. */
    bool FlushFeeEstimates() EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex, !m_flush_mutex);
    /** Records every still-tracked transaction as left unconfirmed. */
    void FlushUnconfirmed() EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);
    /** The shutdown path: FlushUnconfirmed, then FlushFeeEstimates. */
    void FlushAll() EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex, !m_flush_mutex);

    /** Writes the statistics to an open file; false when the stream failed. */
    bool Write(AutoFile& file) const EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);
    /** Reads statistics and installs them only when all of them are valid; false with the reason logged. */
    bool Read(AutoFile& file) EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /** Whole hours since the file was last written (negative for a time in the future). */
    int64_t EstimatesFileAgeHours() const;

protected:
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t /*mempool_sequence*/) override
        EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason /*reason*/,
                                       uint64_t /*mempool_sequence*/) override EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
                                            unsigned int height) override EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

private:
    struct TrackedTxInfo {
        unsigned int entryHeight{0};
        unsigned int bucketIndex{0};
    };

    const fs::path estimatesFilePath;

    /** Guards all state below; nothing else is taken while it is held. */
    mutable Mutex estimatorMutex;
    /** Serialises whole file writes, so two flushes never interleave on the one path. */
    Mutex m_flush_mutex ACQUIRED_BEFORE(estimatorMutex);

    unsigned int nBestSeenHeight GUARDED_BY(estimatorMutex){0};
    unsigned int firstRecordedHeight GUARDED_BY(estimatorMutex){0};
    unsigned int historicalFirst GUARDED_BY(estimatorMutex){0};
    unsigned int historicalBest GUARDED_BY(estimatorMutex){0};

    std::map<uint256, TrackedTxInfo> trackedMap GUARDED_BY(estimatorMutex);

    std::unique_ptr<TxConfirmStats> mediumHorizon PT_GUARDED_BY(estimatorMutex);
    std::unique_ptr<TxConfirmStats> shortHorizon PT_GUARDED_BY(estimatorMutex);
    std::unique_ptr<TxConfirmStats> longHorizon PT_GUARDED_BY(estimatorMutex);

    unsigned int trackedCount GUARDED_BY(estimatorMutex){0};
    unsigned int untrackedCount GUARDED_BY(estimatorMutex){0};

    /** Inclusive upper bounds of the fee-rate buckets, strictly ascending; the horizons refer to it. */
    std::vector<double> buckets GUARDED_BY(estimatorMutex);

    bool processBlockTx(unsigned int height, const RemovedMempoolTransactionInfo& tx) EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    bool RemoveTracked(const uint256& txid, bool in_block) EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    double EstimateOverHorizons(unsigned int target, double threshold, bool check_shorter, EstimationResult* result) const
        EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    double EstimateConservative(unsigned int double_target, EstimationResult* result) const
        EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    unsigned int BlockSpan() const EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    unsigned int HistoricalBlockSpan() const EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    unsigned int MaxUsableTarget() const EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
};

/**
 * Quantizes the fee filter announced to peers to a fixed set of values, rounding down at random
 * two times in three so that the announced value reveals less about the node's own pool.
 */
class FeeFilterQuantizer
{
public:
    /** `random` belongs to the creator and must outlive this object. */
    FeeFilterQuantizer(const CFeeRate& min_incremental_fee, FastRandomContext& random);

    /** One of the set's values near `fee`. */
    CAmount Round(CAmount fee) EXCLUSIVE_LOCKS_REQUIRED(!randomMutex);

    /** The values a fee filter may take, ascending. */
    const std::set<double>& FeeSet() const { return feeSet; }

private:
    const std::set<double> feeSet;
    Mutex randomMutex;
    FastRandomContext& random GUARDED_BY(randomMutex);
};

#endif // TARNWICK_POLICY_FEES_H
