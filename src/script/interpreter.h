#ifndef TARNWICK_SCRIPT_INTERPRETER_H
#define TARNWICK_SCRIPT_INTERPRETER_H

#include <script/script.h>
#include <script/script_error.h>
#include <uint256.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

/**
 * Script verification flags. The bit values are shared with callers that store or exchange flag
 * sets as raw numbers; bits above SCRIPT_VERIFY_HARDFORK mean nothing and are ignored.
 */
enum : uint32_t {
    // Evaluate the redeem script of pay-to-script-hash outputs.
    SCRIPT_VERIFY_P2SH = (1U << 0),
    // Strict DER signatures with a defined hash type; public keys in compressed or uncompressed form.
    SCRIPT_VERIFY_STRICT_ENCODING = (1U << 1),
    // Non-empty ECDSA signatures must be strict DER.
    SCRIPT_VERIFY_DER_SIGNATURES = (1U << 2),
    // Non-empty ECDSA signatures must be strict DER with a low S.
    SCRIPT_VERIFY_LOW_S_SIGNATURES = (1U << 3),
    // The extra item OP_CHECKMULTISIG(VERIFY) consumes must be empty.
    SCRIPT_VERIFY_EMPTY_MULTISIG_DUMMY = (1U << 4),
    // The scriptSig may hold pushes only.
    SCRIPT_VERIFY_PUSH_ONLY_SCRIPTSIG = (1U << 5),
    // Executed pushes use the shortest opcode; numeric operands are minimally encoded.
    SCRIPT_VERIFY_MINIMAL_PUSHES = (1U << 6),
    // Executing OP_NOP1 or OP_NOP4..OP_NOP10 fails, keeping them free for upgrades.
    SCRIPT_VERIFY_REJECT_RESERVED_NOPS = (1U << 7),
    // Exactly one stack item must remain; needs P2SH and WITNESS.
    SCRIPT_VERIFY_CLEAN_STACK = (1U << 8),
    // Enforce OP_CHECKLOCKTIMEVERIFY.
    SCRIPT_VERIFY_CHECK_LOCK_TIME = (1U << 9),
    // Enforce OP_CHECKSEQUENCEVERIFY.
    SCRIPT_VERIFY_CHECK_SEQUENCE = (1U << 10),
    // Verify witness programs and modern output scripts; needs P2SH.
    SCRIPT_VERIFY_WITNESS = (1U << 11),
    // Spends of witness programs without rules of their own fail.
    SCRIPT_VERIFY_REJECT_RESERVED_WITNESS_VERSIONS = (1U << 12),
    // At witness version 0 the OP_IF/OP_NOTIF argument must be empty or exactly 0x01.
    SCRIPT_VERIFY_MINIMAL_IF = (1U << 13),
    // A failed ECDSA check requires all the signatures it consumed to be empty.
    SCRIPT_VERIFY_EMPTY_FAILED_SIGS = (1U << 14),
    // At witness version 0 ECDSA public keys must be compressed.
    SCRIPT_VERIFY_WITNESS_COMPRESSED_KEYS = (1U << 15),
    // In base scripts OP_CODESEPARATOR, and a signature found in the signed script code, fail.
    SCRIPT_VERIFY_FIXED_SCRIPTCODE = (1U << 16),
    // Verify 32-byte witness version 1 programs as taproot; without it their spends fail.
    SCRIPT_VERIFY_TAPROOT = (1U << 17),
    // Script paths with a leaf version other than 0xc0 fail.
    SCRIPT_VERIFY_REJECT_RESERVED_TAPROOT_VERSIONS = (1U << 18),
    // A tapscript holding a success opcode fails instead of succeeding.
    SCRIPT_VERIFY_REJECT_OP_SUCCESS = (1U << 19),
    // In tapscript a public key that is neither empty nor 32 bytes fails.
    SCRIPT_VERIFY_REJECT_RESERVED_PUBKEY_VERSIONS = (1U << 20),
    // 256-byte push and witness-item limit, no OP_IF/OP_NOTIF in tapscript, no annex, short control blocks.
    SCRIPT_VERIFY_RESTRICT_DATA = (1U << 21),
    // Unified signature messages for ECDSA and, on request, Schnorr; modern outputs become spendable.
    SCRIPT_VERIFY_HARDFORK = (1U << 22),
};

/** Which signature rules apply to a script; the numeric values are part of the interface. */
enum class SigVersion {
    BASE = 0,       // scriptSig, scriptPubKey and pay-to-script-hash redeem scripts
    WITNESS_V0 = 1, // modern output scripts and witness version 0 scripts
    TAPROOT = 2,    // the taproot key-path signature only
    TAPSCRIPT = 3,  // leaf scripts of version 0xc0
};

/** Which signature messages a signature check may use; the value of the HARDFORK flag of the evaluation. */
enum class SighashRules {
    TAPROOT_ONLY = 0,  // ECDSA checks fail; Schnorr checks use the taproot message
    ALLOW_UNIFIED = 1, // ECDSA uses the unified message; a Schnorr hash type with 0x20 selects it too
};

/** The rules that an evaluation under these flags hands to every signature check. */
constexpr SighashRules SighashRulesForFlags(uint32_t flags)
{
    return (flags & SCRIPT_VERIFY_HARDFORK) ? SighashRules::ALLOW_UNIFIED : SighashRules::TAPROOT_ONLY;
}

/** What one input's evaluation learns along the way and signature hashing needs. */
struct ScriptExecutionData {
    // Tapleaf hash of the executing leaf.
    bool m_tapleaf_hash_init = false;
    uint256 m_tapleaf_hash;

    // Operation index of the last executed OP_CODESEPARATOR (0xFFFFFFFF for none).
    bool m_codeseparator_pos_init = false;
    uint32_t m_codeseparator_pos = 0;

    // The taproot annex, if any, and its hash.
    bool m_annex_init = false;
    bool m_annex_present = false;
    uint256 m_annex_hash;

    // What remains of the tapscript signature budget.
    bool m_validation_weight_left_init = false;
    int64_t m_validation_weight_left = 0;

    // Hash of the output at this input's index, kept once a taproot message has needed it.
    std::optional<uint256> m_single_output_hash;
};

/**
 * The transaction-dependent questions an evaluation asks. This base answers "no" to everything
 * and holds no data; checkers bound to a transaction override it. An evaluation never owns its
 * checker: the caller builds one per input and passes it to every evaluation of that input.
 */
class BaseSignatureChecker
{
public:
    virtual bool CheckECDSASignature(const std::vector<unsigned char>& /*sig*/, const std::vector<unsigned char>& /*pubkey*/,
                                     const CScript& /*script_code*/, SigVersion /*sigversion*/, SighashRules /*rules*/) const
    {
        return false;
    }

    virtual bool CheckSchnorrSignature(std::span<const unsigned char> /*sig*/, std::span<const unsigned char> /*pubkey*/,
                                       SigVersion /*sigversion*/, ScriptExecutionData& /*execdata*/, ScriptError* /*serror*/,
                                       SighashRules /*rules*/) const
    {
        return false;
    }

    virtual bool CheckLockTime(const CScriptNum& /*lock_time*/) const
    {
        return false;
    }

    virtual bool CheckSequence(const CScriptNum& /*sequence*/) const
    {
        return false;
    }

    virtual bool CheckUnifiedWitnessSpend(std::span<const unsigned char> /*program*/,
                                          const std::vector<std::vector<unsigned char>>& /*witness*/) const
    {
        return false;
    }

    /** Writes the input's unified signature message hash; false (and hash_out untouched) when unavailable. */
    virtual bool UnifiedSighash(uint256& /*hash_out*/) const
    {
        return false;
    }

    virtual ~BaseSignatureChecker() = default;
};

/** Scripts longer than this fail before they run, except in tapscript. */
static constexpr unsigned int MAX_SCRIPT_SIZE = 10000;
/** Push limit under SCRIPT_VERIFY_RESTRICT_DATA. */
static constexpr unsigned int MAX_RESTRICTED_ELEMENT_SIZE = 256;
/** Counted operations (opcodes above OP_16, plus multisig key counts) allowed in one base or v0 script. */
static constexpr int MAX_OPS_PER_SCRIPT = 201;
/** Items the main stack and the altstack may hold together. */
static constexpr unsigned int MAX_STACK_SIZE = 1000;
/** Keys one OP_CHECKMULTISIG(VERIFY) may name. */
static constexpr int MAX_PUBKEYS_PER_MULTISIG = 20;
/** Tapscript budget charged for each non-empty signature. */
static constexpr int64_t VALIDATION_WEIGHT_PER_SIGOP_PASSED = 50;

/** Truth of a stack item: false when empty or all zero bytes, a last byte of 0x80 (negative zero) included. */
bool StackItemIsTrue(const valtype& item);

/** Strict DER form of an ECDSA signature followed by its hash-type byte. */
bool IsStrictDerSignature(const valtype& sig);
/** Encoding rules for an ECDSA signature (with hash type) under the flags; an empty signature passes. */
bool CheckEcdsaSigEncoding(const valtype& sig, uint32_t flags, ScriptError* serror);
/** Encoding rules for a public key of an ECDSA check. */
bool CheckEcdsaPubKeyEncoding(const valtype& pubkey, uint32_t flags, SigVersion sigversion, ScriptError* serror);

/** Removes every occurrence of pattern that starts at an operation boundary of script; returns how many. */
int DeleteScriptOccurrences(CScript& script, const CScript& pattern);

/**
 * The signature check behind OP_CHECKSIG, OP_CHECKSIGVERIFY and OP_CHECKSIGADD. [code_begin, code_end)
 * is the signed script code. Returns false when the evaluation must stop (serror says why); otherwise
 * true with the outcome of the check in success.
 */
bool EvalChecksig(const valtype& sig, const valtype& pubkey, CScript::const_iterator code_begin,
                  CScript::const_iterator code_end, ScriptExecutionData& execdata, uint32_t flags,
                  const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError* serror, bool& success);

/**
 * Runs OP_CHECKMODERNSIG or OP_CHECKMODERNPOLICY on the stack. Returns false (serror set) when the opcode
 * fails; a spend that does not verify fails here rather than leaving false on the stack.
 */
bool EvalModernSigOpcode(opcodetype opcode, std::vector<valtype>& stack, const BaseSignatureChecker& checker,
                         bool require_minimal, ScriptError* serror);

/**
 * Runs one script on the stack. True (serror SCRIPT_ERR_OK) when every operation succeeded and every
 * conditional was closed; the final stack is the caller's to judge. sigversion must be BASE, WITNESS_V0
 * or TAPSCRIPT.
 */
bool EvalScript(std::vector<valtype>& stack, const CScript& script, uint32_t flags, const BaseSignatureChecker& checker,
                SigVersion sigversion, ScriptExecutionData& execdata, ScriptError* serror = nullptr);
bool EvalScript(std::vector<valtype>& stack, const CScript& script, uint32_t flags, const BaseSignatureChecker& checker,
                SigVersion sigversion, ScriptError* serror = nullptr);

#endif // TARNWICK_SCRIPT_INTERPRETER_H
