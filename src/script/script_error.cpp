/*
 * Turns the result code of a script evaluation into an English sentence for display. A single
 * switch picks a string literal and reads no shared state, so calls from several threads do not
 * disturb each other. Some of the codes are set by CheckSchnorrSignature in
 * src/script/sighash.cpp, which stores one through an optional pointer and returns false; this
 * table makes such a code readable.
 */
#include <script/script_error.h>

// Returns a new string by value, so the caller owns it. The text names the rule that failed, not
// the input or operation where it failed; a caller that wants the place has to add it.
std::string ScriptErrorText(ScriptError_t error)
{
    // There is no default label: a value without a case leaves the switch and reaches the final
    // return. A code added to the enum but not here still gets an answer, just not a specific one.
    switch (error) {
    // Success has a text as well, so a code can be passed in without testing it first.
    case SCRIPT_ERR_OK:
        return "No error";
    case SCRIPT_ERR_EVAL_FALSE:
        return "Script evaluated without error but finished with a false/empty top stack element";
    case SCRIPT_ERR_OP_RETURN:
        return "OP_RETURN was encountered";
    case SCRIPT_ERR_SCRIPT_TOO_BIG:
        return "Script is too big";
    case SCRIPT_ERR_PUSH_SIZE:
        return "Push value size limit exceeded";
    case SCRIPT_ERR_OP_LIMIT:
        return "Operation limit exceeded";
    case SCRIPT_ERR_STACK_SIZE:
        return "Stack size limit exceeded";
    case SCRIPT_ERR_SIG_COUNT:
        return "Signature count negative or greater than pubkey count";
    case SCRIPT_ERR_PUBKEY_COUNT:
        return "Pubkey count negative or limit exceeded";
    case SCRIPT_ERR_VERIFY:
        return "Script failed an OP_VERIFY operation";
    case SCRIPT_ERR_EQUALVERIFY:
        return "Script failed an OP_EQUALVERIFY operation";
    case SCRIPT_ERR_CHECKMULTISIGVERIFY:
        return "Script failed an OP_CHECKMULTISIGVERIFY operation";
    case SCRIPT_ERR_CHECKSIGVERIFY:
        return "Script failed an OP_CHECKSIGVERIFY operation";
    case SCRIPT_ERR_NUMEQUALVERIFY:
        return "Script failed an OP_NUMEQUALVERIFY operation";
    case SCRIPT_ERR_BAD_OPCODE:
        return "Opcode missing or not understood";
    case SCRIPT_ERR_DISABLED_OPCODE:
        return "Attempted to use a disabled opcode";
    case SCRIPT_ERR_STACK_OPERATION:
        return "Operation not valid with the current stack size";
    case SCRIPT_ERR_ALTSTACK_OPERATION:
        return "Operation not valid with the current altstack size";
    case SCRIPT_ERR_INVALID_IF:
        return "Invalid OP_IF construction";
    case SCRIPT_ERR_NEGATIVE_LOCKTIME:
        return "Negative locktime";
    case SCRIPT_ERR_UNSATISFIED_LOCKTIME:
        return "Locktime requirement not satisfied";
    // CheckSchnorrSignature gives this when the checker insists on SIGHASH_ALL and byte 65 of the
    // signature, with the unified bit masked off, says something else.
    case SCRIPT_ERR_SIG_HASHTYPE:
        return "Signature hash type missing or not understood";
    case SCRIPT_ERR_SIG_HARDFORK_INACTIVE:
        return "Signature opts in to the hardfork, which is not active here";
    case SCRIPT_ERR_SIG_DER:
        return "Non-canonical DER signature";
    case SCRIPT_ERR_MINIMAL_PUSH:
        return "Data push larger than necessary";
    case SCRIPT_ERR_SIG_PUSHONLY:
        return "Only push operators allowed in signatures";
    case SCRIPT_ERR_SIG_HIGH_S:
        return "Non-canonical signature: S value is unnecessarily high";
    case SCRIPT_ERR_MULTISIG_DUMMY:
        return "Dummy CHECKMULTISIG argument must be zero";
    case SCRIPT_ERR_PUBKEY_ENCODING:
        return "Public key is neither compressed or uncompressed";
    case SCRIPT_ERR_FINAL_STACK_SIZE:
        return "Stack size must be exactly one after execution";
    case SCRIPT_ERR_MINIMAL_IF:
        return "OP_IF/NOTIF argument must be minimal";
    case SCRIPT_ERR_FAILED_SIG_NOT_ZERO:
        return "Signature must be zero for failed CHECK(MULTI)SIG operation";
    case SCRIPT_ERR_RESERVED_NOP:
        return "NOPx reserved for soft-fork upgrades";
    case SCRIPT_ERR_RESERVED_WITNESS_VERSION:
        return "Witness version reserved for soft-fork upgrades";
    case SCRIPT_ERR_RESERVED_TAPROOT_VERSION:
        return "Taproot version reserved for soft-fork upgrades";
    case SCRIPT_ERR_RESERVED_OP_SUCCESS:
        return "OP_SUCCESSx reserved for soft-fork upgrades";
    case SCRIPT_ERR_RESERVED_PUBKEY_VERSION:
        return "Public key version reserved for soft-fork upgrades";
    case SCRIPT_ERR_WITNESS_PROGRAM_LENGTH:
        return "Witness program has incorrect length";
    case SCRIPT_ERR_WITNESS_EMPTY:
        return "Witness program was passed an empty witness";
    case SCRIPT_ERR_WITNESS_HASH_MISMATCH:
        return "Witness program hash mismatch";
    case SCRIPT_ERR_WITNESS_SCRIPTSIG_NOT_EMPTY:
        return "Witness requires empty scriptSig";
    case SCRIPT_ERR_WITNESS_SCRIPTSIG_NOT_REDEEMSCRIPT:
        return "Witness requires only-redeemscript scriptSig";
    case SCRIPT_ERR_WITNESS_UNEXPECTED:
        return "Witness provided for non-witness script";
    case SCRIPT_ERR_WITNESS_UNCOMPRESSED_KEY:
        return "Using non-compressed keys in segwit";
    case SCRIPT_ERR_TAPROOT_NOT_ENABLED:
        return "Taproot is not enabled; witness v1 spends are invalid";
    // Given for a length other than 64 or 65 bytes. 64 means the default hash type, 65 carries the
    // type in its last byte.
    case SCRIPT_ERR_SCHNORR_SIG_SIZE:
        return "Invalid Schnorr signature size";
    // Covers two cases in CheckSchnorrSignature: a 65-byte signature that spells out the default
    // type, and a message that could not be built, such as SINGLE on input 2 of a transaction with
    // outputs 0 and 1.
    case SCRIPT_ERR_SCHNORR_SIG_HASHTYPE:
        return "Invalid Schnorr signature hash type";
    // The last of the Schnorr outcomes: length and hash type were accepted and the message was
    // built, but the signature does not match key and message.
    case SCRIPT_ERR_SCHNORR_SIG:
        return "Invalid Schnorr signature";
    case SCRIPT_ERR_TAPROOT_CONTROL_SIZE:
        return "Invalid Taproot control block size";
    case SCRIPT_ERR_VALIDATION_WEIGHT:
        return "Too much signature validation relative to witness weight";
    case SCRIPT_ERR_TAPSCRIPT_CHECKMULTISIG:
        return "OP_CHECKMULTISIG(VERIFY) is not available in tapscript";
    case SCRIPT_ERR_TAPSCRIPT_MINIMAL_IF:
        return "OP_IF/NOTIF argument must be minimal in tapscript";
    case SCRIPT_ERR_CODESEPARATOR_NON_WITNESS:
        return "Using OP_CODESEPARATOR in non-witness script";
    case SCRIPT_ERR_SIG_IN_SCRIPTCODE:
        return "Signature is found in scriptCode";
    // Leaves the switch for the same return that serves values without a case, so the text does
    // not tell the two apart.
    case SCRIPT_ERR_UNKNOWN:
        break;
    }
    // Reasons are displayed, never trusted: a value from outside the table gets the generic text.
    return "unknown error";
}
