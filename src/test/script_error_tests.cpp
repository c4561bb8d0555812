/*
 * Fixes the number and the text of script errors 0 to 54, so that a renumbered, reworded or
 * swapped entry fails a test. One table pairs each enumerator with its expected integer and
 * string, and a loop compares both. A second test feeds in integers that have no text of their own
 * and expects the generic fallback. The last one sees the texts from the caller's side, as part of
 * a longer rejection message and as strings with a common frame. The tests share no state and can
 * run in any order.
 */
#include <script/script_error.h>

#include <tinyformat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Number and text are checked apart because they can go wrong apart: an enumerator inserted in the
// middle shifts the later numbers while the texts still match, and a swapped text leaves the
// numbers right.
TEST(ScriptErrorTest, Texts)
{
    struct Case {
        ScriptError_t code;
        // Written out by hand, since comparing the enumerator with itself would notice no
        // renumbering.
        int number;
        std::string text;
    };
    const std::vector<Case> cases{
        {SCRIPT_ERR_OK, 0, "No error"},
        {SCRIPT_ERR_UNKNOWN, 1, "unknown error"},
        {SCRIPT_ERR_EVAL_FALSE, 2, "Script evaluated without error but finished with a false/empty top stack element"},
        {SCRIPT_ERR_OP_RETURN, 3, "OP_RETURN was encountered"},
        {SCRIPT_ERR_SCRIPT_TOO_BIG, 4, "Script is too big"},
        {SCRIPT_ERR_PUSH_SIZE, 5, "Push value size limit exceeded"},
        {SCRIPT_ERR_OP_LIMIT, 6, "Operation limit exceeded"},
        {SCRIPT_ERR_STACK_SIZE, 7, "Stack size limit exceeded"},
        {SCRIPT_ERR_SIG_COUNT, 8, "Signature count negative or greater than pubkey count"},
        {SCRIPT_ERR_PUBKEY_COUNT, 9, "Pubkey count negative or limit exceeded"},
        {SCRIPT_ERR_VERIFY, 10, "Script failed an OP_VERIFY operation"},
        {SCRIPT_ERR_EQUALVERIFY, 11, "Script failed an OP_EQUALVERIFY operation"},
        {SCRIPT_ERR_CHECKMULTISIGVERIFY, 12, "Script failed an OP_CHECKMULTISIGVERIFY operation"},
        {SCRIPT_ERR_CHECKSIGVERIFY, 13, "Script failed an OP_CHECKSIGVERIFY operation"},
        {SCRIPT_ERR_NUMEQUALVERIFY, 14, "Script failed an OP_NUMEQUALVERIFY operation"},
        {SCRIPT_ERR_BAD_OPCODE, 15, "Opcode missing or not understood"},
        {SCRIPT_ERR_DISABLED_OPCODE, 16, "Attempted to use a disabled opcode"},
        {SCRIPT_ERR_STACK_OPERATION, 17, "Operation not valid with the current stack size"},
        {SCRIPT_ERR_ALTSTACK_OPERATION, 18, "Operation not valid with the current altstack size"},
        {SCRIPT_ERR_INVALID_IF, 19, "Invalid OP_IF construction"},
        {SCRIPT_ERR_NEGATIVE_LOCKTIME, 20, "Negative locktime"},
        {SCRIPT_ERR_UNSATISFIED_LOCKTIME, 21, "Locktime requirement not satisfied"},
        {SCRIPT_ERR_SIG_HASHTYPE, 22, "Signature hash type missing or not understood"},
        {SCRIPT_ERR_SIG_HARDFORK_INACTIVE, 23, "Signature opts in to the hardfork, which is not active here"},
        {SCRIPT_ERR_SIG_DER, 24, "Non-canonical DER signature"},
        {SCRIPT_ERR_MINIMAL_PUSH, 25, "Data push larger than necessary"},
        {SCRIPT_ERR_SIG_PUSHONLY, 26, "Only push operators allowed in signatures"},
        {SCRIPT_ERR_SIG_HIGH_S, 27, "Non-canonical signature: S value is unnecessarily high"},
        {SCRIPT_ERR_MULTISIG_DUMMY, 28, "Dummy CHECKMULTISIG argument must be zero"},
        {SCRIPT_ERR_PUBKEY_ENCODING, 29, "Public key is neither compressed or uncompressed"},
        {SCRIPT_ERR_FINAL_STACK_SIZE, 30, "Stack size must be exactly one after execution"},
        {SCRIPT_ERR_MINIMAL_IF, 31, "OP_IF/NOTIF argument must be minimal"},
        {SCRIPT_ERR_FAILED_SIG_NOT_ZERO, 32, "Signature must be zero for failed CHECK(MULTI)SIG operation"},
        {SCRIPT_ERR_RESERVED_NOP, 33, "NOPx reserved for soft-fork upgrades"},
        {SCRIPT_ERR_RESERVED_WITNESS_VERSION, 34, "Witness version reserved for soft-fork upgrades"},
        {SCRIPT_ERR_RESERVED_TAPROOT_VERSION, 35, "Taproot version reserved for soft-fork upgrades"},
        {SCRIPT_ERR_RESERVED_OP_SUCCESS, 36, "OP_SUCCESSx reserved for soft-fork upgrades"},
        {SCRIPT_ERR_RESERVED_PUBKEY_VERSION, 37, "Public key version reserved for soft-fork upgrades"},
        {SCRIPT_ERR_WITNESS_PROGRAM_LENGTH, 38, "Witness program has incorrect length"},
        {SCRIPT_ERR_WITNESS_EMPTY, 39, "Witness program was passed an empty witness"},
        {SCRIPT_ERR_WITNESS_HASH_MISMATCH, 40, "Witness program hash mismatch"},
        {SCRIPT_ERR_WITNESS_SCRIPTSIG_NOT_EMPTY, 41, "Witness requires empty scriptSig"},
        {SCRIPT_ERR_WITNESS_SCRIPTSIG_NOT_REDEEMSCRIPT, 42, "Witness requires only-redeemscript scriptSig"},
        {SCRIPT_ERR_WITNESS_UNEXPECTED, 43, "Witness provided for non-witness script"},
        {SCRIPT_ERR_WITNESS_UNCOMPRESSED_KEY, 44, "Using non-compressed keys in segwit"},
        {SCRIPT_ERR_TAPROOT_NOT_ENABLED, 45, "Taproot is not enabled; witness v1 spends are invalid"},
        {SCRIPT_ERR_SCHNORR_SIG_SIZE, 46, "Invalid Schnorr signature size"},
        {SCRIPT_ERR_SCHNORR_SIG_HASHTYPE, 47, "Invalid Schnorr signature hash type"},
        {SCRIPT_ERR_SCHNORR_SIG, 48, "Invalid Schnorr signature"},
        {SCRIPT_ERR_TAPROOT_CONTROL_SIZE, 49, "Invalid Taproot control block size"},
        {SCRIPT_ERR_VALIDATION_WEIGHT, 50, "Too much signature validation relative to witness weight"},
        {SCRIPT_ERR_TAPSCRIPT_CHECKMULTISIG, 51, "OP_CHECKMULTISIG(VERIFY) is not available in tapscript"},
        {SCRIPT_ERR_TAPSCRIPT_MINIMAL_IF, 52, "OP_IF/NOTIF argument must be minimal in tapscript"},
        {SCRIPT_ERR_CODESEPARATOR_NON_WITNESS, 53, "Using OP_CODESEPARATOR in non-witness script"},
        {SCRIPT_ERR_SIG_IN_SCRIPTCODE, 54, "Signature is found in scriptCode"},
    };
    // Codes 0 to 54 without a gap make 55 rows. A row dropped by accident stops the test here,
    // before the loop could pass on a shorter table.
    ASSERT_EQ(cases.size(), 55u);
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.code), c.number);
        EXPECT_EQ(ScriptErrorText(c.code), c.text) << c.number;
    }
}

TEST(ScriptErrorTest, UnknownCodes)
{
    // Code 1 is a defined error whose text is the fallback itself. 55 is the first number past the
    // last defined code, 54, and 0x7fffffff is the largest 32-bit signed value.
    for (int code : {1, 55, 56, 100, 1000, 0x7fffffff}) {
        EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(code)), "unknown error") << code;
    }
    // The success text differs in case from the generic failure.
    EXPECT_EQ(ScriptErrorText(SCRIPT_ERR_OK), "No error");
}

TEST(ScriptErrorTest, TextsInRejectReasons)
{
    const std::string eval_false = ScriptErrorText(SCRIPT_ERR_EVAL_FALSE);
    EXPECT_EQ(eval_false.size(), 80u);
    EXPECT_EQ(strprintf("mandatory-script-verify-flag-failed (%s)", eval_false),
              "mandatory-script-verify-flag-failed (Script evaluated without error but finished with a false/empty top stack element)");
    // Only the opcode name differs between these texts; the frame around it has to stay the same.
    for (ScriptError code : {SCRIPT_ERR_CHECKMULTISIGVERIFY, SCRIPT_ERR_CHECKSIGVERIFY, SCRIPT_ERR_NUMEQUALVERIFY}) {
        const std::string text = ScriptErrorText(code);
        // With start position 0, rfind can match only at the very beginning, so it acts as a
        // prefix test.
        EXPECT_EQ(text.rfind("Script failed an OP_", 0), 0u) << text;
        // The ending compared has 16 characters: 6 for VERIFY, 1 blank and 9 for the last word.
        // For OP_CHECKSIGVERIFY the cut falls inside the opcode name, right after CHECKSIG.
        EXPECT_EQ(text.substr(text.size() - 16), "VERIFY operation") << text;
    }
}

} // namespace
