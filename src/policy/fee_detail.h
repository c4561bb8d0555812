// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_POLICY_FEE_DETAIL_H
#define TARNWICK_POLICY_FEE_DETAIL_H

#include <common/messages.h>

// The record of how a fee estimate came about, apart from the estimator so that the estimator's
// clients (the wallet) can fill and read it without the node's headers.

/** Decayed counts of one range of fee-rate buckets. */
struct EstimationBucketRange {
    double start{-1}; //!< lower bound of the range, exclusive (-1 when unset)
    double end{-1};   //!< upper bound of the range, inclusive (-1 when unset)
    double withinTarget{0};
    double totalConfirmed{0};
    double inMempool{0};
    double leftMempool{0};
};

/** How one estimate came about: the passing range and the failing range just below it. */
struct EstimationResult {
    EstimationBucketRange pass;
    EstimationBucketRange fail;
    double decay{0};
    unsigned int scale{0};
};

/** Detail of an estimate with fallback. */
struct FeeEstimateDetail {
    EstimationResult result;
    FeeEstimateReason reason{FeeEstimateReason::REASON_NONE};
    int requestedTarget{0};
    int usedTarget{0}; //!< the target actually answered
};

#endif // TARNWICK_POLICY_FEE_DETAIL_H
