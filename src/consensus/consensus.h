#ifndef TARNWICK_CONSENSUS_CONSENSUS_H
#define TARNWICK_CONSENSUS_CONSENSUS_H

#include <cstddef>
#include <cstdint>

/** A coinbase output may be spent only at this depth or more. */
static constexpr int COINBASE_MATURITY = 100;
/** One legacy or P2SH signature operation costs this much; witness bytes weigh one, others this. */
static constexpr int WITNESS_SCALE_FACTOR = 4;
/** The inclusive bounds of a coinbase scriptSig's length. */
static constexpr size_t MIN_COINBASE_SCRIPTSIG_SIZE = 2;
static constexpr size_t MAX_COINBASE_SCRIPTSIG_SIZE = 48;
/** Lock-time flags bit 0: enforce relative lock times of input sequence numbers. */
static constexpr unsigned int LOCKTIME_VERIFY_SEQUENCE = (1 << 0);

#endif // TARNWICK_CONSENSUS_CONSENSUS_H
