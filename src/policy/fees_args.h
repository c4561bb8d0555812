#ifndef TARNWICK_POLICY_FEES_ARGS_H
#define TARNWICK_POLICY_FEES_ARGS_H

#include <util/fs.h>

class ArgsManager;

/** The fee estimator's file in the network's data directory. */
fs::path FeeEstimatesFilePath(const ArgsManager& args);

#endif // TARNWICK_POLICY_FEES_ARGS_H
