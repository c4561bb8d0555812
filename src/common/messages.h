#ifndef TARNWICK_COMMON_MESSAGES_H
#define TARNWICK_COMMON_MESSAGES_H

#include <util/fs.h>
#include <util/translation.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CScript;

//! How a fee estimate weighs short-term fee drops.
enum class FeeEstimateMode {
    UNSET = 0,
    ECONOMICAL = 1,
    CONSERVATIVE = 2,
    COIN_KVB = 3, //!< no estimate: a fee rate shown in whole units per 1000 virtual bytes
    TOKEN_VB = 4, //!< no estimate: a fee rate shown in smallest units per virtual byte
};

//! Why a fee estimate came out as it did.
enum class FeeEstimateReason {
    REASON_NONE = 0,
    HALF_TARGET_60 = 1,
    TARGET_85 = 2,
    DOUBLE_TARGET_95 = 3,
    CONSERVATIVE_LONGER = 4,
    MEMPOOL_MIN_FEE = 5,
    PAY_TX_FEE_SET = 6,
    FALLBACK_FEE = 7,
    MIN_REQUIRED_FEE = 8,
};

namespace node {
//! Result codes of transaction broadcast and creation.
enum class TransactionError {
    SUCCESS = 0,
    INPUTS_MISSING_OR_SPENT = 1,
    OUTPUTS_IN_UTXO_SET = 2,
    REJECTED_BY_MEMPOOL = 3,
    MEMPOOL_INTERNAL = 4,
    FEE_ABOVE_MAXIMUM = 5,
    BURN_ABOVE_MAXIMUM = 6,
    PACKAGE_INVALID = 7,
};
} // namespace node

namespace common {

//! Error codes of partially signed transaction operations.
enum class PSVTError {
    INPUTS_MISSING = 0,
    SIGHASH_DIFFERS = 1,
    SIGNER_ABSENT = 2,
    SIGNER_FAILED = 3,
    SIGNER_UNSUPPORTED = 4,
    //! The external signer answered with a PSVT of another transaction than the one it was asked to sign.
    SIGNER_OTHER_TRANSACTION = 5,
};

bilingual_str PSVTErrorString(PSVTError code);
bilingual_str TransactionErrorString(node::TransactionError code);

//! The fee estimate modes by name, in their listing order.
const std::vector<std::pair<std::string, FeeEstimateMode>>& FeeModeTable();
//! True, with `mode` set, when `text` names a mode in any letter case.
bool ParseFeeMode(const std::string& text, FeeEstimateMode& mode);
std::string FeeModeList(const std::string& separator);
std::string InvalidFeeModeMessage();
std::string FeeModeInfo(const std::pair<std::string, FeeEstimateMode>& entry, std::string& default_info);
std::string FeeModesHelp(std::string default_info);
std::string FeeReasonString(FeeEstimateReason reason);

bilingual_str AmountTooHighWarning(const std::string& option);
bilingual_str ResolveFailedMessage(const std::string& option, const std::string& value);
bilingual_str InvalidPortMessage(const std::string& option, const std::string& value);
bilingual_str InvalidAmountMessage(const std::string& option, const std::string& value);
//! An option value outside the range its setting can hold: "Invalid value for -%s: %s (allowed: %s to %s)".
bilingual_str OutOfRangeMessage(const std::string& option, const std::string& value, const std::string& min, const std::string& max);

//! Why an output with this script can never appear on the chain, by the consensus output-type rule
//! (with a coinbase's allowance when in_coinbase); nothing when it may. A data carrier gives "Data
//! outputs cannot be created on this chain"; any other script "Address %s cannot be paid on this
//! chain: ..." with its address, or "Output script %s ..." with its hex when it has no address.
std::optional<bilingual_str> UnpayableOutputError(const CScript& script, bool in_coinbase);

//! What stops a write for lack of disk space: "Disk space is too low for %s: %u MiB free, at least %u MiB
//! needed." with the directory quoted, the space free now rounded down and needed_bytes rounded up (or
//! why the free space cannot be read).
bilingual_str DiskSpaceTooLowMessage(const fs::path& dir, uint64_t needed_bytes);
//! Nothing when dir's file system has needed_bytes available, else DiskSpaceTooLowMessage.
std::optional<bilingual_str> DiskSpaceShortage(const fs::path& dir, uint64_t needed_bytes);

} // namespace common

#endif // TARNWICK_COMMON_MESSAGES_H
