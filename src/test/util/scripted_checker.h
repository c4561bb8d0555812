#ifndef TARNWICK_TEST_UTIL_SCRIPTED_CHECKER_H
#define TARNWICK_TEST_UTIL_SCRIPTED_CHECKER_H

#include <script/interpreter.h>

#include <optional>
#include <set>
#include <utility>
#include <vector>

/**
 * A signature checker with answers set by the test, recording what the interpreter asked. ECDSA checks
 * succeed for the (signature, key) pairs listed in ecdsa_valid; Schnorr checks answer schnorr_result and
 * set schnorr_error on failure; lock-time and sequence checks answer fixed values; the unified hash is
 * given when unified_sighash holds one.
 */
class ScriptedChecker : public BaseSignatureChecker
{
public:
    using Bytes = std::vector<unsigned char>;

    std::set<std::pair<Bytes, Bytes>> ecdsa_valid;
    bool schnorr_result{false};
    ScriptError schnorr_error{SCRIPT_ERR_SCHNORR_SIG};
    bool locktime_result{false};
    bool sequence_result{false};
    std::optional<uint256> unified_sighash;

    mutable int ecdsa_calls{0};
    mutable int schnorr_calls{0};
    mutable int locktime_calls{0};
    mutable int sequence_calls{0};
    mutable int sighash_calls{0};
    mutable std::vector<CScript> script_codes;
    mutable std::vector<SighashRules> rules_seen;

    bool CheckECDSASignature(const Bytes& sig, const Bytes& pubkey, const CScript& script_code, SigVersion,
                             SighashRules rules) const override
    {
        ++ecdsa_calls;
        script_codes.push_back(script_code);
        rules_seen.push_back(rules);
        return ecdsa_valid.count({sig, pubkey}) > 0;
    }

    bool CheckSchnorrSignature(std::span<const unsigned char>, std::span<const unsigned char>, SigVersion,
                               ScriptExecutionData&, ScriptError* serror, SighashRules rules) const override
    {
        ++schnorr_calls;
        rules_seen.push_back(rules);
        if (!schnorr_result && serror) *serror = schnorr_error;
        return schnorr_result;
    }

    bool CheckLockTime(const CScriptNum&) const override
    {
        ++locktime_calls;
        return locktime_result;
    }

    bool CheckSequence(const CScriptNum&) const override
    {
        ++sequence_calls;
        return sequence_result;
    }

    bool UnifiedSighash(uint256& hash_out) const override
    {
        ++sighash_calls;
        if (!unified_sighash) return false;
        hash_out = *unified_sighash;
        return true;
    }
};

#endif // TARNWICK_TEST_UTIL_SCRIPTED_CHECKER_H
