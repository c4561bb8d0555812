// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_SCRIPT_DEFERRING_CHECKER_H
#define TARNWICK_SCRIPT_DEFERRING_CHECKER_H

#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <uint256.h>

#include <span>
#include <vector>

/**
 * A checker that forwards every question to another one: the base of checkers that watch or adjust
 * what an evaluation asks. The wrapped checker is not owned and must outlive this one.
 */
class DeferringSignatureChecker : public BaseSignatureChecker
{
protected:
    const BaseSignatureChecker& m_checker;

public:
    explicit DeferringSignatureChecker(const BaseSignatureChecker& checker) : m_checker{checker} {}

    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion, SighashRules rules) const override
    {
        return m_checker.CheckECDSASignature(sig, pubkey, script_code, sigversion, rules);
    }

    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                               SigVersion sigversion, ScriptExecutionData& execdata, ScriptError* serror,
                               SighashRules rules) const override
    {
        return m_checker.CheckSchnorrSignature(sig, pubkey, sigversion, execdata, serror, rules);
    }

    bool CheckLockTime(const CScriptNum& lock_time) const override { return m_checker.CheckLockTime(lock_time); }

    bool CheckSequence(const CScriptNum& sequence) const override { return m_checker.CheckSequence(sequence); }

    bool CheckUnifiedWitnessSpend(std::span<const unsigned char> program,
                                  const std::vector<std::vector<unsigned char>>& witness) const override
    {
        return m_checker.CheckUnifiedWitnessSpend(program, witness);
    }

    bool UnifiedSighash(uint256& hash_out) const override { return m_checker.UnifiedSighash(hash_out); }
};

#endif // TARNWICK_SCRIPT_DEFERRING_CHECKER_H
