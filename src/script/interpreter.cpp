/*
 * Runs a script opcode by opcode on a stack supplied by the caller, and ends with success or one
 * error code. EvalScript decodes each opcode, applies the limits that also hold in skipped
 * branches, and executes it only while all enclosing conditions are true. Single-signature opcodes
 * go through EvalChecksig, which picks the ECDSA or the tapscript rules by signature version;
 * multisig matches signatures to keys in the main loop, and the modern signature opcodes have an
 * evaluator of their own. ECDSA and Schnorr checks, lock times and the unified message are reached
 * through the checker. A false return ends the script with its reason in serror, while a failed
 * ECDSA check can merely push a false item.
 */
#include <script/interpreter.h>

#include <script/modernsig.h>
#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha256.h>
#include <pubkey.h>
#include <util/check.h>

#include <algorithm>
#include <stdexcept>

namespace {

// The error pointer is optional, so both setters test it. Returning the outcome lets callers
// record the reason and leave in one statement.
inline bool set_success(ScriptError* ret)
{
    if (ret) *ret = SCRIPT_ERR_OK;
    return true;
}

inline bool set_error(ScriptError* ret, ScriptError serror)
{
    if (ret) *ret = serror;
    return false;
}

// Built once and shared read-only by every evaluation on every thread.
const valtype& TrueItem()
{
    // The braces matter: they build one byte of value 1, whereas parentheses would build one zero
    // byte, which counts as false.
    static const valtype item{1};
    return item;
}

// False is the empty item, which is also the script encoding of the number zero, so a pushed
// result can feed arithmetic opcodes as 0 or 1.
const valtype& FalseItem()
{
    static const valtype item{};
    return item;
}

// Item i places from the top, counted as -1 for the top; callers check the depth first.
inline valtype& stacktop(std::vector<valtype>& stack, int i)
{
    // The negative i is converted to unsigned and the sum wraps round to the right index: with
    // five items, -1 gives 4 and -5 gives 0.
    return stack[stack.size() + i];
}

inline void popstack(std::vector<valtype>& stack)
{
    // The opcode cases test the depth before they pop, so this is a backstop; EvalScript catches
    // the exception and reports SCRIPT_ERR_UNKNOWN.
    if (stack.empty()) throw std::runtime_error("popstack(): stack empty");
    stack.pop_back();
}

// EvalScript asks this before it looks at the conditions, so one of these opcodes fails the script
// even inside a branch that is not taken.
bool IsDisabledOpcode(opcodetype opcode)
{
    switch (opcode) {
    case OP_CAT:
    case OP_SUBSTR:
    case OP_LEFT:
    case OP_RIGHT:
    case OP_INVERT:
    case OP_AND:
    case OP_OR:
    case OP_XOR:
    case OP_2MUL:
    case OP_2DIV:
    case OP_MUL:
    case OP_DIV:
    case OP_MOD:
    case OP_LSHIFT:
    case OP_RSHIFT:
        return true;
    default:
        return false;
    }
}

/**
 * The conditions of nested OP_IFs. Only whether any entry is false matters to execution, so the stack
 * is two counters: its depth and the depth of its first false entry.
 */
class ConditionStack
{
    // Marks that no entry is false. A real position cannot collide with it, since that would take
    // about four billion nested conditions.
    static constexpr uint32_t NO_FALSE = 0xFFFFFFFF;
    uint32_t m_stack_size = 0;
    // Counted from the bottom, starting at 0. The values of entries above this position are not
    // kept: they cannot matter until this entry is popped or toggled, and by then they have been
    // popped themselves.
    uint32_t m_first_false_pos = NO_FALSE;

public:
    bool empty() const { return m_stack_size == 0; }
    // Also true for the empty stack, which is why code outside any OP_IF executes.
    bool all_true() const { return m_first_false_pos == NO_FALSE; }
    void push_back(bool value)
    {
        // A later false must not overwrite the first. Pushing true, false, false leaves size 3 and
        // first false position 1.
        if (m_first_false_pos == NO_FALSE && !value) m_first_false_pos = m_stack_size;
        ++m_stack_size;
    }
    // The stack must not be empty, or the counter would wrap; OP_ENDIF checks that first. The size
    // is decreased before the comparison because it then equals the index of the removed entry:
    // with size 2 and first false 1, the size becomes 1 and the mark is cleared.
    void pop_back()
    {
        --m_stack_size;
        if (m_first_false_pos == m_stack_size) m_first_false_pos = NO_FALSE;
    }
    // Needs at least one entry. With all entries true the top becomes the first false one, and if
    // the top was the first false one all are true again. When the first false lies deeper,
    // nothing changes, because the outer branch is skipped whatever the inner one says.
    void toggle_top()
    {
        if (m_first_false_pos == NO_FALSE) {
            m_first_false_pos = m_stack_size - 1;
        } else if (m_first_false_pos == m_stack_size - 1) {
            m_first_false_pos = NO_FALSE;
        }
    }
};

// Judges only the prefix byte and the length it implies, not whether the bytes name a point on the
// curve. The length test comes first so that pubkey[0] exists even for an empty item.
bool IsCompressedOrUncompressedPubKey(const valtype& pubkey)
{
    if (pubkey.size() < 33) return false;
    if (pubkey[0] == 0x04) return pubkey.size() == 65;
    if (pubkey[0] == 0x02 || pubkey[0] == 0x03) return pubkey.size() == 33;
    return false;
}

bool IsCompressedPubKey(const valtype& pubkey)
{
    return pubkey.size() == 33 && (pubkey[0] == 0x02 || pubkey[0] == 0x03);
}

// Two results are kept apart: a false return ends the script with an error, while a signature that
// merely does not verify returns true with success set to false. On most error paths success is
// not written, so callers must not read it after a false return.
bool EvalChecksigEcdsa(const valtype& sig, const valtype& pubkey, CScript::const_iterator code_begin,
                       CScript::const_iterator code_end, uint32_t flags, const BaseSignatureChecker& checker,
                       SigVersion sigversion, ScriptError* serror, bool& success)
{
    CScript script_code(code_begin, code_end);
    // A signature cannot sign itself: drop its pushes from the signed code of base scripts.
    if (sigversion == SigVersion::BASE) {
        // The search is for the signature in the push form that CScript writes, and it works on
        // the copy, so the script being executed stays as it is. Witness scripts skip this step.
        const int found = DeleteScriptOccurrences(script_code, CScript() << sig);
        if (found > 0 && (flags & SCRIPT_VERIFY_FIXED_SCRIPTCODE)) return set_error(serror, SCRIPT_ERR_SIG_IN_SCRIPTCODE);
    }
    // Encoding is judged before the signature is verified, so a malformed item fails the whole
    // script instead of pushing false.
    if (!CheckEcdsaSigEncoding(sig, flags, serror) || !CheckEcdsaPubKeyEncoding(pubkey, flags, sigversion, serror)) {
        return false;
    }
    success = checker.CheckECDSASignature(sig, pubkey, script_code, sigversion, SighashRulesForFlags(flags));
    // Under this flag a script that expects a check to fail must supply the empty signature; any
    // other failing signature ends the script.
    if (!success && (flags & SCRIPT_VERIFY_EMPTY_FAILED_SIGS) && !sig.empty()) {
        return set_error(serror, SCRIPT_ERR_FAILED_SIG_NOT_ZERO);
    }
    return true;
}

// The empty signature is the only way to get a false result without ending the script. A non-empty
// one has to pay from the weight budget and, with a 32-byte key, has to verify, or the script
// fails.
bool EvalChecksigTapscript(const valtype& sig, const valtype& pubkey, ScriptExecutionData& execdata, uint32_t flags,
                           const BaseSignatureChecker& checker, ScriptError* serror, bool& success)
{
    success = !sig.empty();
    if (success) {
        // Charged before the key is looked at, so the budget bounds every kind of key.
        Assert(execdata.m_validation_weight_left_init);
        execdata.m_validation_weight_left -= VALIDATION_WEIGHT_PER_SIGOP_PASSED;
        // Zero is still allowed: a budget worth exactly one charge pays for one signature, and the
        // next non-empty signature drives it negative and fails.
        if (execdata.m_validation_weight_left < 0) return set_error(serror, SCRIPT_ERR_VALIDATION_WEIGHT);
    }
    // Applies even when the signature is empty, so an empty key can never be used to obtain a
    // plain false.
    if (pubkey.empty()) return set_error(serror, SCRIPT_ERR_PUBKEY_ENCODING);
    if (pubkey.size() == 32) {
        if (success && !checker.CheckSchnorrSignature(sig, pubkey, SigVersion::TAPSCRIPT, execdata, serror,
                                                      SighashRulesForFlags(flags))) {
            return false; // the checker has said why
        }
    } else if (flags & SCRIPT_VERIFY_REJECT_RESERVED_PUBKEY_VERSIONS) {
        // Without this flag a key of any other non-zero length is accepted unchecked: success then
        // depends only on whether the signature is non-empty. That leaves room for later key types
        // to be given rules.
        return set_error(serror, SCRIPT_ERR_RESERVED_PUBKEY_VERSION);
    }
    return true;
}

} // namespace

// An item is false when it is empty, all zero bytes, or zeros ending in the sign byte 0x80. So {00
// 80} is false but {80 00} is true, because its 0x80 is not the last byte.
bool StackItemIsTrue(const valtype& item)
{
    for (size_t i = 0; i < item.size(); ++i) {
        if (item[i] != 0) {
            // Negative zero is false too.
            return !(i == item.size() - 1 && item[i] == 0x80);
        }
    }
    return false;
}

// Checks only the layout, never the curve arithmetic. The order of the tests matters: each length
// byte is bounded before it is used as an index, and the overall sum is confirmed before the bytes
// of S are read.
bool IsStrictDerSignature(const valtype& sig)
{
    // 0x30 [total] 0x02 [lenR] [R] 0x02 [lenS] [S] [hashtype]
    if (sig.size() < 9 || sig.size() > 73) return false;
    if (sig[0] != 0x30) return false;
    // The total leaves out the 0x30 tag, the length byte itself and the hash type at the end. With
    // R and S of 32 bytes each the item has 71 bytes and this byte must be 68.
    if (sig[1] != sig.size() - 3) return false;
    const size_t len_r = sig[3];
    // The length of S stands right after R at index 5 + len_r, so that index must lie inside the
    // item before it is read.
    if (5 + len_r >= sig.size()) return false;
    const size_t len_s = sig[5 + len_r];
    // The 7 is the two outer header bytes, a tag and a length for each integer, and the hash type.
    // For 32-byte R and S this gives 32 + 32 + 7 = 71.
    if (len_r + len_s + 7 != sig.size()) return false;
    if (sig[2] != 0x02 || len_r == 0) return false;
    if (sig[4] & 0x80) return false; // R negative
    // A leading zero is allowed only where the next byte has its high bit set, as the number would
    // otherwise read as negative. So 00 80 passes and 00 7f is refused as padding.
    if (len_r > 1 && sig[4] == 0x00 && !(sig[5] & 0x80)) return false;
    if (sig[len_r + 4] != 0x02 || len_s == 0) return false;
    if (sig[len_r + 6] & 0x80) return false; // S negative
    if (len_s > 1 && sig[len_r + 6] == 0x00 && !(sig[len_r + 7] & 0x80)) return false;
    return true;
}

// True means that the form is acceptable under the flags, not that the signature is valid. With
// none of the three encoding flags set, any bytes pass.
bool CheckEcdsaSigEncoding(const valtype& sig, uint32_t flags, ScriptError* serror)
{
    // The empty signature is the compact way to give a failing one.
    if (sig.empty()) return true;
    // Each of these flags demands strict DER, because the later steps rely on it: a hash type must
    // stand at the end and parseable integers before it.
    if ((flags & (SCRIPT_VERIFY_DER_SIGNATURES | SCRIPT_VERIFY_LOW_S_SIGNATURES | SCRIPT_VERIFY_STRICT_ENCODING)) &&
        !IsStrictDerSignature(sig)) {
        return set_error(serror, SCRIPT_ERR_SIG_DER);
    }
    // The last byte is the hash type and not part of the DER structure, so it is cut off before S
    // is examined.
    if ((flags & SCRIPT_VERIFY_LOW_S_SIGNATURES) && !CPubKey::CheckLowS(valtype(sig.begin(), sig.end() - 1))) {
        return set_error(serror, SCRIPT_ERR_SIG_HIGH_S);
    }
    if (flags & SCRIPT_VERIFY_STRICT_ENCODING) {
        const unsigned char h = sig.back();
        const bool hardfork = flags & SCRIPT_VERIFY_HARDFORK;
        // Removes the modifier bits so that only the base type is left, which must be 1 (ALL), 2
        // (NONE) or 3 (SINGLE). 0x81 gives 1 and passes. 0x21 gives 1 only with the hard fork
        // flag; without it the bit stays and 0x21 is out of range.
        const unsigned char base = h & ~(0x80 | (hardfork ? 0x20 : 0x00));
        if (base >= 1 && base <= 3) return true;
        const unsigned char stripped = h & ~(0x80 | 0x20);
        // Separates a hash type that would be valid under the hard fork rules from one that is
        // never valid: without the flag 0x21 gets the inactive error, while 0x24 strips to 4 and
        // gets the plain hash type error.
        if ((h & 0x20) && !hardfork && stripped >= 1 && stripped <= 3) {
            return set_error(serror, SCRIPT_ERR_SIG_HARDFORK_INACTIVE);
        }
        return set_error(serror, SCRIPT_ERR_SIG_HASHTYPE);
    }
    return true;
}

// The two rules are independent, each behind its own flag, and the compressed key rule touches
// only version 0 witness scripts. An uncompressed key that passes the first test can therefore
// still fail the second.
bool CheckEcdsaPubKeyEncoding(const valtype& pubkey, uint32_t flags, SigVersion sigversion, ScriptError* serror)
{
    if ((flags & SCRIPT_VERIFY_STRICT_ENCODING) && !IsCompressedOrUncompressedPubKey(pubkey)) {
        return set_error(serror, SCRIPT_ERR_PUBKEY_ENCODING);
    }
    if ((flags & SCRIPT_VERIFY_WITNESS_COMPRESSED_KEYS) && sigversion == SigVersion::WITNESS_V0 &&
        !IsCompressedPubKey(pubkey)) {
        return set_error(serror, SCRIPT_ERR_WITNESS_UNCOMPRESSED_KEY);
    }
    return true;
}

// Matches are tried only where an opcode starts, so the same bytes inside the data of a longer
// push stay. The script is replaced only if something was found. With pattern 01 aa, the script 01
// aa 01 aa ac becomes ac and the result is 2.
int DeleteScriptOccurrences(CScript& script, const CScript& pattern)
{
    // An empty pattern would match everywhere without moving pc, and the inner loop below would
    // never end.
    if (pattern.empty()) return 0;
    int found = 0;
    CScript result;
    CScript::const_iterator pc = script.begin(), copied_to = pc;
    const CScript::const_iterator end = script.end();
    const size_t n = pattern.size();
    opcodetype opcode;
    do {
        // Copies the opcode stepped over in the last round. On the first round the range is empty.
        result.insert(result.end(), copied_to, pc);
        // Adjacent occurrences are removed in one go, before another opcode is decoded. The length
        // test keeps the comparison from running past the end.
        while (static_cast<size_t>(end - pc) >= n && std::equal(pattern.begin(), pattern.end(), pc)) {
            pc += n;
            ++found;
        }
        copied_to = pc;
    } while (ReadScriptOp(pc, end, opcode, nullptr));
    if (found > 0) {
        // Decoding may have stopped at a truncated push. The tail is taken from copied_to, not
        // from pc, so those undecodable bytes are kept as they are.
        result.insert(result.end(), copied_to, end);
        script = std::move(result);
    }
    return found;
}

// Picks the rules by signature version. A false return ends the script with serror set; otherwise
// success tells whether the check passed, and the opcode decides what to do with it. The stack is
// left alone, so the caller may pass references into it and pop afterwards.
bool EvalChecksig(const valtype& sig, const valtype& pubkey, CScript::const_iterator code_begin,
                  CScript::const_iterator code_end, ScriptExecutionData& execdata, uint32_t flags,
                  const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError* serror, bool& success)
{
    switch (sigversion) {
    case SigVersion::BASE:
    case SigVersion::WITNESS_V0:
        return EvalChecksigEcdsa(sig, pubkey, code_begin, code_end, flags, checker, sigversion, serror, success);
    case SigVersion::TAPSCRIPT:
        return EvalChecksigTapscript(sig, pubkey, execdata, flags, checker, serror, success);
    case SigVersion::TAPROOT:
        break;
    }
    // A taproot key path spend runs no script, so arriving here is a programming error and not a
    // property of the transaction.
    Assert(false);
    return false;
}

// Evaluates both modern signature opcodes, whose top two items are the type and, below it, the
// version. Unlike OP_CHECKSIG, a failed verification ends the script. On success all operands are
// replaced by one true item.
bool EvalModernSigOpcode(opcodetype opcode, std::vector<valtype>& stack, const BaseSignatureChecker& checker,
                         bool require_minimal, ScriptError* serror)
{
    try {
        if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
        const int32_t type = CScriptNum(stacktop(stack, -1), require_minimal).GetInt32();
        const int32_t version = CScriptNum(stacktop(stack, -2), require_minimal).GetInt32();
        popstack(stack);
        popstack(stack);
        // Negative numbers become values that name no kind.
        const ModernSigKind* kind = ModernSigKindFor(static_cast<uint32_t>(version), static_cast<uint32_t>(type));
        // An unknown pair fails the script; it is not treated as reserved for later use.
        if (!kind) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);

        // The message comes first: without it nothing the witness holds can be judged.
        uint256 sighash;
        if (!checker.UnifiedSighash(sighash)) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);

        bool result = false;
        if (opcode == OP_CHECKMODERNSIG) {
            // pubkey signature key_hash (top)
            if (stack.size() < 3) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
            const valtype& key_hash = stacktop(stack, -1);
            // A uint256 holds exactly this many bytes, so the length is settled before one is
            // built from the item.
            if (key_hash.size() != uint256::size()) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
            if (stacktop(stack, -3).size() > kind->MaxStackItemSize() ||
                stacktop(stack, -2).size() > kind->MaxStackItemSize()) {
                return set_error(serror, SCRIPT_ERR_PUSH_SIZE);
            }
            // Passed as public key, then signature. The pops wait until after the call because
            // key_hash still refers to an item on the stack.
            const std::vector<valtype> items{stacktop(stack, -3), stacktop(stack, -2)};
            result = kind->VerifySingleKeySpend(uint256{key_hash}, items, sighash);
            popstack(stack);
            popstack(stack);
            popstack(stack);
        } else {
            // item_1 .. item_n m key_hash_1 .. key_hash_n n (top)
            if (stack.empty()) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
            const int32_t n = CScriptNum(stacktop(stack, -1), require_minimal).GetInt32();
            popstack(stack);
            // The count comes from the script, so it is bounded before it is cast to an unsigned
            // type and used as a vector size.
            if (n < 1 || static_cast<size_t>(n) > kind->MaxPolicyKeys()) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
            // The extra one is the threshold m, which lies under the n hashes.
            if (stack.size() < static_cast<size_t>(n) + 1) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
            std::vector<uint256> key_hashes(n);
            // The top item is key_hash_n, so filling from the back restores the order in which the
            // script lists the keys: with n = 3 the pops fill indexes 2, 1 and 0.
            for (int32_t k = n - 1; k >= 0; --k) {
                const valtype& key_hash = stacktop(stack, -1);
                if (key_hash.size() != uint256::size()) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
                key_hashes[k] = uint256{key_hash};
                popstack(stack);
            }
            const int32_t m = CScriptNum(stacktop(stack, -1), require_minimal).GetInt32();
            popstack(stack);
            if (m < 1 || m > n) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
            // There must be one item per key, so n items are required and not just m of them.
            if (stack.size() < static_cast<size_t>(n)) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
            std::vector<valtype> items;
            items.reserve(n);
            // Walks from the deepest item up, so items[0] is item_1 and lines up with
            // key_hashes[0]. For n = 3 the depths read are -3, -2 and -1.
            for (int32_t k = n; k >= 1; --k) {
                if (stacktop(stack, -k).size() > kind->MaxStackItemSize()) return set_error(serror, SCRIPT_ERR_PUSH_SIZE);
                items.push_back(stacktop(stack, -k));
            }
            result = kind->VerifyPolicySpend(static_cast<uint8_t>(m), key_hashes, items, sighash);
            for (int32_t k = 0; k < n; ++k) popstack(stack);
        }
        stack.push_back(result ? TrueItem() : FalseItem());
        if (!result) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
        return true;
    } catch (const scriptnum_error&) {
        // Raised for operands that are too long or, where required, not minimally encoded. Other
        // exceptions pass through to the caller.
        return set_error(serror, SCRIPT_ERR_UNKNOWN);
    }
}

// The stack is changed in place and keeps its partial state after a failure. True means only that
// the script ran to its end; whether the top item is true is left to the caller. For tapscript the
// caller must have set the validation weight in execdata, or the first non-empty signature trips
// an assertion.
bool EvalScript(std::vector<valtype>& stack, const CScript& script, uint32_t flags, const BaseSignatureChecker& checker,
                SigVersion sigversion, ScriptExecutionData& execdata, ScriptError* serror)
{
    // Sets a default reason for the time being; each later exit overwrites it.
    set_error(serror, SCRIPT_ERR_UNKNOWN);
    Assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0 || sigversion == SigVersion::TAPSCRIPT);
    // Base and version 0 scripts are limited in bytes and in counted opcodes. Tapscript has
    // neither limit, and its signature checks are bounded by the validation weight instead.
    const bool counted = sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0;
    if (counted && script.size() > MAX_SCRIPT_SIZE) return set_error(serror, SCRIPT_ERR_SCRIPT_TOO_BIG);

    CScript::const_iterator pc = script.begin();
    const CScript::const_iterator pend = script.end();
    CScript::const_iterator code_begin = script.begin();
    // Stands for no OP_CODESEPARATOR executed yet. It is reset on each run so that a position from
    // an earlier script cannot leak into this one.
    execdata.m_codeseparator_pos = 0xFFFFFFFF;
    execdata.m_codeseparator_pos_init = true;

    const size_t push_limit = (flags & SCRIPT_VERIFY_RESTRICT_DATA) ? MAX_RESTRICTED_ELEMENT_SIZE : MAX_SCRIPT_ELEMENT_SIZE;
    const bool require_minimal = flags & SCRIPT_VERIFY_MINIMAL_PUSHES;
    const SighashRules rules = SighashRulesForFlags(flags);

    opcodetype opcode;
    valtype push_value;
    ConditionStack exec_stack;
    // Lives only for this call, so items left here at the end are lost and cannot pass from one
    // script to the next.
    std::vector<valtype> altstack;
    int op_count = 0;
    // Counts opcodes, not bytes, and includes skipped ones, since the loop header increases it in
    // every round.
    uint32_t opcode_pos = 0;

    try {
        for (; pc < pend; ++opcode_pos) {
            // Taken before the opcode acts, so OP_IF, OP_ELSE and OP_ENDIF are handled according
            // to the state they were found in.
            const bool executing = exec_stack.all_true();

            if (!ReadScriptOp(pc, pend, opcode, &push_value)) return set_error(serror, SCRIPT_ERR_BAD_OPCODE);
            // The size limit applies to pushes in skipped branches as well.
            if (push_value.size() > push_limit) return set_error(serror, SCRIPT_ERR_PUSH_SIZE);

            // Pushes and the small number opcodes up to OP_16 are free. Others count even when
            // skipped, and a script with exactly the maximum still passes.
            if (counted && opcode > OP_16 && ++op_count > MAX_OPS_PER_SCRIPT) {
                return set_error(serror, SCRIPT_ERR_OP_LIMIT);
            }
            if (IsDisabledOpcode(opcode)) return set_error(serror, SCRIPT_ERR_DISABLED_OPCODE);
            // Fails before the conditions are considered, so even a separator in a branch that is
            // not taken is refused.
            if (opcode == OP_CODESEPARATOR && sigversion == SigVersion::BASE && (flags & SCRIPT_VERIFY_FIXED_SCRIPTCODE)) {
                return set_error(serror, SCRIPT_ERR_CODESEPARATOR_NON_WITNESS);
            }

            if (executing && opcode <= OP_PUSHDATA4) {
                // Checked only for pushes that execute; a wasteful push in a skipped branch is
                // tolerated.
                if (require_minimal && !CheckMinimalPush(push_value, opcode)) {
                    return set_error(serror, SCRIPT_ERR_MINIMAL_PUSH);
                }
                stack.push_back(std::move(push_value));
                // A moved-from vector has an unspecified content, so it is brought to a known
                // state before the next round.
                push_value.clear();
            } else if (executing || (OP_IF <= opcode && opcode <= OP_ENDIF)) {
                // The conditional opcodes come here even in a skipped branch, to keep the nesting
                // in step. OP_VERIF and OP_VERNOTIF lie in the same range, so they reach the
                // default case and fail the script even when not executed, unlike OP_VER or
                // OP_RESERVED.
                switch (opcode) {
                case OP_1NEGATE:
                case OP_1: case OP_2: case OP_3: case OP_4: case OP_5: case OP_6: case OP_7: case OP_8:
                case OP_9: case OP_10: case OP_11: case OP_12: case OP_13: case OP_14: case OP_15: case OP_16:
                    // OP_1 - 1 is the zero point of the range: OP_1 gives 1, OP_16 gives 16, and
                    // OP_1NEGATE, two below OP_1, gives -1.
                    stack.push_back(CScriptNum::Encode(static_cast<int>(opcode) - static_cast<int>(OP_1 - 1)));
                    break;

                case OP_NOP:
                    break;

                case OP_CHECKLOCKTIMEVERIFY: {
                    // Without the flag the opcode does nothing, as it did when it was a reserved
                    // NOP. Even when enforced it leaves its operand on the stack, so scripts
                    // usually drop it afterwards.
                    if (!(flags & SCRIPT_VERIFY_CHECK_LOCK_TIME)) break;
                    if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    // Five bytes: lock times reach 2^32 - 1, beyond what four signed bytes hold.
                    const CScriptNum lock_time(stacktop(stack, -1), require_minimal, 5);
                    if (lock_time < 0) return set_error(serror, SCRIPT_ERR_NEGATIVE_LOCKTIME);
                    if (!checker.CheckLockTime(lock_time)) return set_error(serror, SCRIPT_ERR_UNSATISFIED_LOCKTIME);
                    break;
                }

                case OP_CHECKSEQUENCEVERIFY: {
                    if (!(flags & SCRIPT_VERIFY_CHECK_SEQUENCE)) break;
                    if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    const CScriptNum sequence(stacktop(stack, -1), require_minimal, 5);
                    // Refused before the disable bit is read: every negative number has that bit set.
                    if (sequence < 0) return set_error(serror, SCRIPT_ERR_NEGATIVE_LOCKTIME);
                    // Bit 31 of the operand switches the check off, so an operand of 2147483648
                    // passes whatever the input's sequence is.
                    if (sequence.GetInt64() & (int64_t{1} << 31)) break;
                    if (!checker.CheckSequence(sequence)) return set_error(serror, SCRIPT_ERR_UNSATISFIED_LOCKTIME);
                    break;
                }

                case OP_NOP1: case OP_NOP4: case OP_NOP5: case OP_NOP6: case OP_NOP7: case OP_NOP8:
                case OP_NOP9: case OP_NOP10:
                    if (flags & SCRIPT_VERIFY_REJECT_RESERVED_NOPS) return set_error(serror, SCRIPT_ERR_RESERVED_NOP);
                    break;

                case OP_IF:
                case OP_NOTIF: {
                    // In a skipped branch no item is popped and false is pushed only to pair with
                    // the matching OP_ENDIF. A false entry above an existing false one changes
                    // nothing, nor does toggling it.
                    bool value = false;
                    if (executing) {
                        if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_INVALID_IF);
                        const valtype& arg = stacktop(stack, -1);
                        const bool minimal_arg = arg.empty() || (arg.size() == 1 && arg[0] == 1);
                        if (sigversion == SigVersion::TAPSCRIPT) {
                            // An argument other than empty or a single 01 byte is an error in
                            // tapscript whatever the flags are; version 0 scripts need a flag for
                            // that, and base scripts accept any value.
                            if (!minimal_arg) return set_error(serror, SCRIPT_ERR_TAPSCRIPT_MINIMAL_IF);
                            // With restricted data, executing OP_IF or OP_NOTIF in tapscript fails
                            // even for a minimal argument.
                            if (flags & SCRIPT_VERIFY_RESTRICT_DATA) return set_error(serror, SCRIPT_ERR_TAPSCRIPT_MINIMAL_IF);
                        }
                        if (sigversion == SigVersion::WITNESS_V0 && (flags & SCRIPT_VERIFY_MINIMAL_IF) && !minimal_arg) {
                            return set_error(serror, SCRIPT_ERR_MINIMAL_IF);
                        }
                        value = StackItemIsTrue(arg);
                        if (opcode == OP_NOTIF) value = !value;
                        popstack(stack);
                    }
                    exec_stack.push_back(value);
                    break;
                }

                case OP_ELSE:
                    if (exec_stack.empty()) return set_error(serror, SCRIPT_ERR_INVALID_IF);
                    // More than one OP_ELSE per OP_IF is accepted, each flipping the branch again:
                    // with a true condition, IF a ELSE b ELSE c ENDIF runs a and c.
                    exec_stack.toggle_top();
                    break;

                case OP_ENDIF:
                    if (exec_stack.empty()) return set_error(serror, SCRIPT_ERR_INVALID_IF);
                    exec_stack.pop_back();
                    break;

                case OP_VERIFY:
                    if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    if (!StackItemIsTrue(stacktop(stack, -1))) return set_error(serror, SCRIPT_ERR_VERIFY);
                    popstack(stack);
                    break;

                case OP_RETURN:
                    return set_error(serror, SCRIPT_ERR_OP_RETURN);

                case OP_TOALTSTACK:
                    if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    altstack.push_back(std::move(stacktop(stack, -1)));
                    popstack(stack);
                    break;

                case OP_FROMALTSTACK:
                    if (altstack.empty()) return set_error(serror, SCRIPT_ERR_ALTSTACK_OPERATION);
                    stack.push_back(std::move(altstack.back()));
                    altstack.pop_back();
                    break;

                case OP_2DROP:
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    popstack(stack);
                    popstack(stack);
                    break;

                case OP_2DUP: {
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    // Copies are taken first because push_back may reallocate the stack and leave
                    // references into it dangling.
                    valtype a = stacktop(stack, -2);
                    valtype b = stacktop(stack, -1);
                    stack.push_back(std::move(a));
                    stack.push_back(std::move(b));
                    break;
                }

                case OP_3DUP: {
                    if (stack.size() < 3) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    valtype a = stacktop(stack, -3);
                    valtype b = stacktop(stack, -2);
                    valtype c = stacktop(stack, -1);
                    stack.push_back(std::move(a));
                    stack.push_back(std::move(b));
                    stack.push_back(std::move(c));
                    break;
                }

                case OP_2OVER: {
                    if (stack.size() < 4) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    valtype a = stacktop(stack, -4);
                    valtype b = stacktop(stack, -3);
                    stack.push_back(std::move(a));
                    stack.push_back(std::move(b));
                    break;
                }

                case OP_2ROT: {
                    // a b c d e f -> c d e f a b
                    if (stack.size() < 6) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    valtype a = std::move(stacktop(stack, -6));
                    valtype b = std::move(stacktop(stack, -5));
                    // Removes the two emptied slots at the bottom of the six; the four items above
                    // move down before a and b are put on top.
                    stack.erase(stack.end() - 6, stack.end() - 4);
                    stack.push_back(std::move(a));
                    stack.push_back(std::move(b));
                    break;
                }

                case OP_2SWAP:
                    if (stack.size() < 4) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    std::swap(stacktop(stack, -4), stacktop(stack, -2));
                    std::swap(stacktop(stack, -3), stacktop(stack, -1));
                    break;

                case OP_IFDUP:
                    if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    if (StackItemIsTrue(stacktop(stack, -1))) {
                        valtype a = stacktop(stack, -1);
                        stack.push_back(std::move(a));
                    }
                    break;

                case OP_DEPTH:
                    // The depth is taken before the result is pushed, so an empty stack yields
                    // zero.
                    stack.push_back(CScriptNum::Encode(static_cast<int64_t>(stack.size())));
                    break;

                case OP_DROP:
                    if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    popstack(stack);
                    break;

                case OP_DUP: {
                    if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    valtype a = stacktop(stack, -1);
                    stack.push_back(std::move(a));
                    break;
                }

                case OP_NIP:
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    stack.erase(stack.end() - 2);
                    break;

                case OP_OVER: {
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    valtype a = stacktop(stack, -2);
                    stack.push_back(std::move(a));
                    break;
                }

                case OP_PICK:
                case OP_ROLL: {
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    const int n = CScriptNum(stacktop(stack, -1), require_minimal).GetInt32();
                    popstack(stack);
                    // Checked after the count itself is popped. With a b c left, n = 2 reaches a:
                    // OP_PICK gives a b c a and OP_ROLL gives b c a, while n = 3 is refused.
                    if (n < 0 || static_cast<size_t>(n) >= stack.size()) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    if (opcode == OP_ROLL) {
                        valtype item = std::move(stacktop(stack, -n - 1));
                        stack.erase(stack.end() - n - 1);
                        stack.push_back(std::move(item));
                    } else {
                        valtype item = stacktop(stack, -n - 1);
                        stack.push_back(std::move(item));
                    }
                    break;
                }

                case OP_ROT:
                    // a b c -> b c a
                    if (stack.size() < 3) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    std::swap(stacktop(stack, -3), stacktop(stack, -2));
                    std::swap(stacktop(stack, -2), stacktop(stack, -1));
                    break;

                case OP_SWAP:
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    std::swap(stacktop(stack, -2), stacktop(stack, -1));
                    break;

                case OP_TUCK: {
                    // a b -> b a b
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    valtype b = stacktop(stack, -1);
                    stack.insert(stack.end() - 2, std::move(b));
                    break;
                }

                case OP_SIZE:
                    if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    // The measured item stays on the stack under its size.
                    stack.push_back(CScriptNum::Encode(static_cast<int64_t>(stacktop(stack, -1).size())));
                    break;

                case OP_EQUAL:
                case OP_EQUALVERIFY: {
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    // Compares bytes, not numbers: the empty item and a single 00 byte are unequal
                    // although both count as false.
                    const bool equal = stacktop(stack, -2) == stacktop(stack, -1);
                    popstack(stack);
                    popstack(stack);
                    stack.push_back(equal ? TrueItem() : FalseItem());
                    if (opcode == OP_EQUALVERIFY) {
                        if (!equal) return set_error(serror, SCRIPT_ERR_EQUALVERIFY);
                        popstack(stack);
                    }
                    break;
                }

                case OP_1ADD:
                case OP_1SUB:
                case OP_NEGATE:
                case OP_ABS:
                case OP_NOT:
                case OP_0NOTEQUAL: {
                    if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    // Operands are limited to four bytes, but a result may need five: 2147483647
                    // plus 1 is pushed correctly, yet the next arithmetic opcode that reads it
                    // fails.
                    CScriptNum bn(stacktop(stack, -1), require_minimal);
                    switch (opcode) {
                    case OP_1ADD: bn += 1; break;
                    case OP_1SUB: bn -= 1; break;
                    case OP_NEGATE: bn = -bn; break;
                    case OP_ABS: if (bn < 0) bn = -bn; break;
                    case OP_NOT: bn = CScriptNum(bn == 0 ? 1 : 0); break;
                    case OP_0NOTEQUAL: bn = CScriptNum(bn != 0 ? 1 : 0); break;
                    default: break;
                    }
                    popstack(stack);
                    stack.push_back(bn.ToBytes());
                    break;
                }

                case OP_ADD:
                case OP_SUB:
                case OP_BOOLAND:
                case OP_BOOLOR:
                case OP_NUMEQUAL:
                case OP_NUMEQUALVERIFY:
                case OP_NUMNOTEQUAL:
                case OP_LESSTHAN:
                case OP_GREATERTHAN:
                case OP_LESSTHANOREQUAL:
                case OP_GREATERTHANOREQUAL:
                case OP_MIN:
                case OP_MAX: {
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    const CScriptNum a(stacktop(stack, -2), require_minimal);
                    const CScriptNum b(stacktop(stack, -1), require_minimal);
                    CScriptNum result(0);
                    switch (opcode) {
                    case OP_ADD: result = a + b; break;
                    // The deeper item is the left operand, so 5 3 OP_SUB gives 2, and the
                    // comparisons read in the same order.
                    case OP_SUB: result = a - b; break;
                    case OP_BOOLAND: result = CScriptNum(a != 0 && b != 0); break;
                    case OP_BOOLOR: result = CScriptNum(a != 0 || b != 0); break;
                    case OP_NUMEQUAL:
                    case OP_NUMEQUALVERIFY: result = CScriptNum(a == b); break;
                    case OP_NUMNOTEQUAL: result = CScriptNum(a != b); break;
                    case OP_LESSTHAN: result = CScriptNum(a < b); break;
                    case OP_GREATERTHAN: result = CScriptNum(a > b); break;
                    case OP_LESSTHANOREQUAL: result = CScriptNum(a <= b); break;
                    case OP_GREATERTHANOREQUAL: result = CScriptNum(a >= b); break;
                    case OP_MIN: result = a < b ? a : b; break;
                    case OP_MAX: result = a > b ? a : b; break;
                    default: break;
                    }
                    popstack(stack);
                    popstack(stack);
                    stack.push_back(result.ToBytes());
                    if (opcode == OP_NUMEQUALVERIFY) {
                        // On failure the false item stays on the stack; on success the result is
                        // dropped, leaving no trace of the operands.
                        if (!StackItemIsTrue(stacktop(stack, -1))) return set_error(serror, SCRIPT_ERR_NUMEQUALVERIFY);
                        popstack(stack);
                    }
                    break;
                }

                case OP_WITHIN: {
                    if (stack.size() < 3) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    const CScriptNum x(stacktop(stack, -3), require_minimal);
                    const CScriptNum lo(stacktop(stack, -2), require_minimal);
                    const CScriptNum hi(stacktop(stack, -1), require_minimal);
                    // The lower bound is included and the upper one is not: between 5 and 10, 5 is
                    // within and 10 is outside.
                    const bool within = lo <= x && x < hi;
                    popstack(stack);
                    popstack(stack);
                    popstack(stack);
                    stack.push_back(within ? TrueItem() : FalseItem());
                    break;
                }

                case OP_RIPEMD160:
                case OP_SHA1:
                case OP_SHA256:
                case OP_HASH160:
                case OP_HASH256: {
                    if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    const valtype& in = stacktop(stack, -1);
                    // The digest has a buffer of its own because the input still refers to the
                    // stack item, which is overwritten only once hashing is done.
                    valtype digest((opcode == OP_RIPEMD160 || opcode == OP_SHA1 || opcode == OP_HASH160) ? 20 : 32);
                    if (opcode == OP_RIPEMD160) {
                        CRIPEMD160().Write(in.data(), in.size()).Finalize(digest.data());
                    } else if (opcode == OP_SHA1) {
                        CSHA1().Write(in.data(), in.size()).Finalize(digest.data());
                    } else if (opcode == OP_SHA256) {
                        CSHA256().Write(in.data(), in.size()).Finalize(digest.data());
                    } else {
                        unsigned char inner[CSHA256::OUTPUT_SIZE];
                        CSHA256().Write(in.data(), in.size()).Finalize(inner);
                        if (opcode == OP_HASH160) {
                            CRIPEMD160().Write(inner, sizeof(inner)).Finalize(digest.data());
                        } else {
                            CSHA256().Write(inner, sizeof(inner)).Finalize(digest.data());
                        }
                    }
                    stacktop(stack, -1) = std::move(digest);
                    break;
                }

                case OP_CODESEPARATOR:
                    // Signatures after this point sign only the code after it.
                    code_begin = pc;
                    // The position by opcode index travels in execdata to the tapscript signature
                    // check, while code_begin serves the ECDSA script code.
                    execdata.m_codeseparator_pos = opcode_pos;
                    break;

                case OP_CHECKSIG:
                case OP_CHECKSIGVERIFY: {
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    const valtype& sig = stacktop(stack, -2);
                    const valtype& pubkey = stacktop(stack, -1);
                    bool success = true;
                    // A false return has already set the reason, so it is passed on unchanged. The
                    // operands are popped only afterwards, as sig and pubkey refer to them.
                    if (!EvalChecksig(sig, pubkey, code_begin, pend, execdata, flags, checker, sigversion, serror, success)) {
                        return false;
                    }
                    popstack(stack);
                    popstack(stack);
                    stack.push_back(success ? TrueItem() : FalseItem());
                    if (opcode == OP_CHECKSIGVERIFY) {
                        if (!success) return set_error(serror, SCRIPT_ERR_CHECKSIGVERIFY);
                        popstack(stack);
                    }
                    break;
                }

                case OP_CHECKSIGADD: {
                    // Outside tapscript the opcode is unassigned and fails as any unknown one
                    // does.
                    if (sigversion != SigVersion::TAPSCRIPT) return set_error(serror, SCRIPT_ERR_BAD_OPCODE);
                    if (stack.size() < 3) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    const valtype& sig = stacktop(stack, -3);
                    const CScriptNum num(stacktop(stack, -2), require_minimal);
                    const valtype& pubkey = stacktop(stack, -1);
                    bool success = true;
                    if (!EvalChecksig(sig, pubkey, code_begin, pend, execdata, flags, checker, sigversion, serror, success)) {
                        return false;
                    }
                    popstack(stack);
                    popstack(stack);
                    popstack(stack);
                    // Carries a running count: from 1, a valid signature gives 2 and an empty one
                    // leaves 1. A final numeric comparison can then express a threshold.
                    stack.push_back((num + (success ? 1 : 0)).ToBytes());
                    break;
                }

                case OP_CHECKMULTISIG:
                case OP_CHECKMULTISIGVERIFY: {
                    // Tapscript builds thresholds from OP_CHECKSIGADD instead.
                    if (sigversion == SigVersion::TAPSCRIPT) return set_error(serror, SCRIPT_ERR_TAPSCRIPT_CHECKMULTISIG);

                    // Depths below are counted from the top, 1 being the top item.
                    int i = 1;
                    if (static_cast<int>(stack.size()) < i) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    // For 2 of 3 the stack is dummy s1 s2 2 k1 k2 k3 3. The key count is at depth
                    // 1, the keys start at 2 (k3), the signature count is at 5, the signatures
                    // start at 6 (s2) and the dummy is at 8, where i ends.
                    int keys_left = CScriptNum(stacktop(stack, -i), require_minimal).GetInt32();
                    if (keys_left < 0 || keys_left > MAX_PUBKEYS_PER_MULTISIG) return set_error(serror, SCRIPT_ERR_PUBKEY_COUNT);
                    // Every listed key counts as an operation, whether or not it is tried later.
                    // The key count was bounded just above, so the sum cannot overflow.
                    op_count += keys_left;
                    if (op_count > MAX_OPS_PER_SCRIPT) return set_error(serror, SCRIPT_ERR_OP_LIMIT);
                    int ikey = ++i;
                    // Items above the signatures: the key count, the keys and the signature count.
                    int above_sigs = keys_left + 2;
                    i += keys_left;
                    if (static_cast<int>(stack.size()) < i) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);

                    int sigs_left = CScriptNum(stacktop(stack, -i), require_minimal).GetInt32();
                    if (sigs_left < 0 || sigs_left > keys_left) return set_error(serror, SCRIPT_ERR_SIG_COUNT);
                    int isig = ++i;
                    i += sigs_left;
                    // The extra dummy item lies under the signatures.
                    if (static_cast<int>(stack.size()) < i) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);

                    // One script code serves all signatures of this opcode, so every one of them
                    // is removed from it before the first is checked.
                    CScript script_code(code_begin, pend);
                    if (sigversion == SigVersion::BASE) {
                        for (int k = 0; k < sigs_left; ++k) {
                            const int found = DeleteScriptOccurrences(script_code, CScript() << stacktop(stack, -isig - k));
                            if (found > 0 && (flags & SCRIPT_VERIFY_FIXED_SCRIPTCODE)) {
                                return set_error(serror, SCRIPT_ERR_SIG_IN_SCRIPTCODE);
                            }
                        }
                    }

                    bool success = true;
                    // Matching runs from the top down, so signatures must stand in the same order
                    // as their keys. With s1 for k1 and s2 for k3, s2 matches k3, s1 fails on k2
                    // and then matches k1. Swapped, two keys are used up without a match and the
                    // check fails. Zero signatures succeed without a key being looked at.
                    while (success && sigs_left > 0) {
                        const valtype& sig = stacktop(stack, -isig);
                        const valtype& pubkey = stacktop(stack, -ikey);
                        // Only pairs that are actually tried have their encoding checked, so a
                        // malformed key that is never reached does no harm.
                        if (!CheckEcdsaSigEncoding(sig, flags, serror) ||
                            !CheckEcdsaPubKeyEncoding(pubkey, flags, sigversion, serror)) {
                            return false;
                        }
                        if (checker.CheckECDSASignature(sig, pubkey, script_code, sigversion, rules)) {
                            ++isig;
                            --sigs_left;
                        }
                        ++ikey;
                        --keys_left;
                        // Keys are tried once each, in order: too few left means failure.
                        if (sigs_left > keys_left) success = false;
                    }

                    // Pop everything but the dummy (i - 1 items), checking failed signatures on the way.
                    while (i-- > 1) {
                        // The counter reaches zero once the key count, the keys and the signature
                        // count are popped, five items for 2 of 3. From then on the top item is a
                        // signature, and it must be empty if the check failed.
                        if (!success && (flags & SCRIPT_VERIFY_EMPTY_FAILED_SIGS) && above_sigs == 0 &&
                            !stacktop(stack, -1).empty()) {
                            return set_error(serror, SCRIPT_ERR_FAILED_SIG_NOT_ZERO);
                        }
                        if (above_sigs > 0) --above_sigs;
                        popstack(stack);
                    }

                    if (stack.empty()) return set_error(serror, SCRIPT_ERR_STACK_OPERATION);
                    // The dummy takes no part in the check, so without this rule anyone could
                    // change its bytes and the script would still pass.
                    if ((flags & SCRIPT_VERIFY_EMPTY_MULTISIG_DUMMY) && !stacktop(stack, -1).empty()) {
                        return set_error(serror, SCRIPT_ERR_MULTISIG_DUMMY);
                    }
                    popstack(stack);

                    stack.push_back(success ? TrueItem() : FalseItem());
                    if (opcode == OP_CHECKMULTISIGVERIFY) {
                        if (!success) return set_error(serror, SCRIPT_ERR_CHECKMULTISIGVERIFY);
                        popstack(stack);
                    }
                    break;
                }

                case OP_CHECKMODERNSIG:
                case OP_CHECKMODERNPOLICY:
                    if (sigversion != SigVersion::WITNESS_V0) return set_error(serror, SCRIPT_ERR_BAD_OPCODE);
                    // The evaluator has already pushed its result and set the error on failure, so
                    // nothing is left to do here.
                    if (!EvalModernSigOpcode(opcode, stack, checker, require_minimal, serror)) return false;
                    break;

                default:
                    // OP_RESERVED, OP_VER, OP_VERIF, OP_VERNOTIF, OP_RESERVED1/2 and unnamed opcodes.
                    return set_error(serror, SCRIPT_ERR_BAD_OPCODE);
                }
            }

            // Both stacks share one limit, tested after each opcode, so moving items to the
            // alternative stack gains no room.
            if (stack.size() + altstack.size() > MAX_STACK_SIZE) return set_error(serror, SCRIPT_ERR_STACK_SIZE);
        }
    } catch (...) {
        // Chiefly reached by operands that are not acceptable script numbers, which CScriptNum
        // reports by throwing. No exception leaves the interpreter from the loop.
        return set_error(serror, SCRIPT_ERR_UNKNOWN);
    }

    // An OP_IF without its OP_ENDIF fails the script even if everything in it executed well.
    if (!exec_stack.empty()) return set_error(serror, SCRIPT_ERR_INVALID_IF);
    return set_success(serror);
}

// For callers that have no validation weight to supply and do not need the separator position; the
// execution data is dropped when the run ends.
bool EvalScript(std::vector<valtype>& stack, const CScript& script, uint32_t flags, const BaseSignatureChecker& checker,
                SigVersion sigversion, ScriptError* serror)
{
    ScriptExecutionData execdata;
    return EvalScript(stack, script, flags, checker, sigversion, execdata, serror);
}
