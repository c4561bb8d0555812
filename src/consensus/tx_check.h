#ifndef TARNWICK_CONSENSUS_TX_CHECK_H
#define TARNWICK_CONSENSUS_TX_CHECK_H

class CTransaction;
class TxValidationState;

/**
 * The checks a transaction must pass on its own, before coins, lock times or scripts are looked at.
 * On failure state holds TX_CONSENSUS and the reason of the first failing check.
 */
bool CheckTransactionSanity(const CTransaction& tx, TxValidationState& state);

#endif // TARNWICK_CONSENSUS_TX_CHECK_H
