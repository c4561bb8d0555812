#ifndef TARNWICK_CONSENSUS_VALIDATION_H
#define TARNWICK_CONSENSUS_VALIDATION_H

#include <string>

/** Why a transaction was rejected. Some codes carry two names used by different callers. */
enum class TxValidationResult {
    TX_RESULT_UNSET = 0,
    TX_NO_RESULT = 0,
    TX_CONSENSUS = 1,            //!< a consensus rule is broken
    TX_INPUTS_POLICY = 2,        //!< spent inputs fail relay policy
    TX_INPUTS_NOT_STANDARD = 2,
    TX_POLICY = 3,               //!< the transaction fails relay policy
    TX_NOT_STANDARD = 3,
    TX_INPUTS_MISSING = 4,       //!< a spent coin is missing or already spent
    TX_INPUTS_ABSENT = 4,
    TX_PREMATURE = 5,            //!< a coin is spent too early, or a lock is not yet satisfied
    TX_TOO_EARLY = 5,
    TX_WITNESS_POLICY = 6,       //!< nonstandard witness
    TX_WITNESS_MISSING = 7,      //!< a script failure that a stripped witness may explain
    TX_ALREADY_KNOWN = 8,        //!< already in the pool or confirmed
    TX_POOL_POLICY = 9,          //!< conflicts, chain limits, replacement rules, pool fee rules
    TX_NO_POOL = 10,             //!< the node has no transaction pool
    TX_PACKAGE_RETRY = 11,       //!< fee failures that evaluation in a package may overcome
};

/** Why a block was rejected. */
enum class BlockValidationResult {
    BLOCK_RESULT_UNSET = 0,
    BLOCK_CONSENSUS = 1,       //!< a consensus rule is broken
    BLOCK_CACHED_INVALID = 2,  //!< the block was found invalid before
    BLOCK_INVALID_HEADER = 3,  //!< bad proof of work or timestamp
    BLOCK_MUTATED = 4,         //!< the data does not match the header's commitments
    BLOCK_MISSING_PREV = 5,    //!< the previous block is not known
    BLOCK_INVALID_PREV = 6,    //!< the previous block is invalid
    BLOCK_TIME_FUTURE = 7,     //!< the timestamp is too far in the future
    BLOCK_CHECKPOINT = 8,      //!< the block conflicts with a checkpoint
    BLOCK_HEADER_LOW_WORK = 9, //!< the header chain has too little work
};

/** The outcome of a check: valid, invalid (with a result code) or an internal error. */
template <typename Result>
class ValidationState
{
    enum class ModeState {
        M_VALID,
        M_INVALID,
        M_ERROR,
    } m_mode{ModeState::M_VALID};
    Result m_result{};
    std::string m_reject_reason;
    std::string m_debug_message;

public:
    /** Records a broken rule; an error state stays an error. Returns false. */
    bool Invalid(Result result, const std::string& reject_reason = "", const std::string& debug_message = "")
    {
        m_result = result;
        m_reject_reason = reject_reason;
        m_debug_message = debug_message;
        if (m_mode != ModeState::M_ERROR) m_mode = ModeState::M_INVALID;
        return false;
    }
    bool MarkInvalid(Result result, const std::string& reject_reason = "", const std::string& debug_message = "")
    {
        return Invalid(result, reject_reason, debug_message);
    }
    /** Records an internal error; the first reason recorded while valid is kept. Returns false. */
    bool Error(const std::string& reject_reason)
    {
        if (m_mode == ModeState::M_VALID) m_reject_reason = reject_reason;
        m_mode = ModeState::M_ERROR;
        return false;
    }
    bool IsValid() const { return m_mode == ModeState::M_VALID; }
    bool IsInvalid() const { return m_mode == ModeState::M_INVALID; }
    bool IsError() const { return m_mode == ModeState::M_ERROR; }
    Result GetResult() const { return m_result; }
    std::string GetRejectReason() const { return m_reject_reason; }
    std::string GetDebugMessage() const { return m_debug_message; }
    std::string ToString() const
    {
        if (IsValid()) return "Valid";
        if (!m_debug_message.empty()) return m_reject_reason + ", " + m_debug_message;
        return m_reject_reason;
    }
};

class TxValidationState : public ValidationState<TxValidationResult>
{
};
class BlockValidationState : public ValidationState<BlockValidationResult>
{
};

#endif // TARNWICK_CONSENSUS_VALIDATION_H
