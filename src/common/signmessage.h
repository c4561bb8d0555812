#ifndef TARNWICK_COMMON_SIGNMESSAGE_H
#define TARNWICK_COMMON_SIGNMESSAGE_H

// Signed messages: the legacy compact recoverable signature, and the script-based proofs in which a
// virtual transaction spends an output paying to the address.

#include <addresstype.h>
#include <primitives/transaction.h>
#include <uint256.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

class CKey;
class HashWriter;

enum class MessageSignatureFormat : uint8_t {
    LEGACY = 0, //!< compact recoverable signature
    SIMPLE = 1, //!< witness stack of to_sign only
    FULL = 2,   //!< the whole to_sign transaction
};

enum class SigningResult {
    OK = 0,
    NO_PRIVATE_KEY = 1,
    SIGN_FAILED = 2,
};

enum class MessageVerifyResult {
    INVALID_ADDRESS = 0,            //!< the address does not decode to a valid destination
    ADDRESS_HAS_NO_KEY = 1,         //!< no legacy signature possible and no proof could be read
    MALFORMED_SIGNATURE = 2,        //!< not Base64, empty, or unreadable
    KEY_NOT_RECOVERED = 3,          //!< no key recovered from a legacy signature
    NOT_SIGNED = 4,                 //!< the recovered key does not belong to the address
    OK = 5,                         //!< valid proof
    INCONCLUSIVE = 6,               //!< valid under the required rules, but uses features whose meaning may change
    PROOF_INVALID = 7,              //!< a script-based proof is malformed or fails its script check
    PROOF_OF_FUNDS_UNSUPPORTED = 8, //!< a full proof spending more than one input
};

/** Text that the legacy message hash starts with. */
extern const std::string SIGNED_MESSAGE_MAGIC;

/** SHA-256 writer primed with the tag of script-based message proofs; use a copy. */
extern const HashWriter MESSAGE_PROOF_HASHER;

/** Verification flags a script-based proof must pass. */
constexpr uint32_t MESSAGE_PROOF_REQUIRED_FLAGS = 0x0043694B;
/** Flags that refuse features reserved for later upgrades. */
constexpr uint32_t MESSAGE_PROOF_UPGRADABLE_FLAGS = 0x001C1080;

/** The hash a message signature commits to, in the given format. */
uint256 MessageHash(const std::string& message, MessageSignatureFormat format);

/** Legacy compact signature of the message, Base64 into `signature`; false (output untouched) on failure. */
bool SignMessageWithKey(const CKey& privkey, const std::string& message, std::string& signature);

/**
 * The virtual transactions (to_spend, to_sign) of a script-based proof for the destination. With
 * proof bytes, to_sign is read from them (a whole transaction, or the witness stack of the built
 * one); otherwise it is built with an empty witness for signing. No result when the destination has
 * no output script or the proof cannot be used; `result` is then set when the proof was read and
 * found unusable, and left unchanged otherwise.
 */
std::optional<std::pair<CTransaction, CTransaction>> BuildMessageProofTransactions(
    const CTxDestination& destination, const std::string& message, MessageVerifyResult& result,
    std::optional<std::span<const uint8_t>> proof = std::nullopt);

/** Verifies a script-based proof; `default_result` is returned when the proof cannot even be read. */
MessageVerifyResult VerifyMessageProof(const CTxDestination& destination, std::span<const uint8_t> proof,
                                       const std::string& message, MessageVerifyResult default_result);

/** Verifies a Base64 signature (legacy or script-based) of the message for the address. */
MessageVerifyResult VerifySignedMessage(const std::string& address, const std::string& signature,
                                        const std::string& message);

std::string SigningResultString(SigningResult res);

#endif // TARNWICK_COMMON_SIGNMESSAGE_H
