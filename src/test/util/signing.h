// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_SIGNING_H
#define TARNWICK_TEST_UTIL_SIGNING_H

#include <crypto/sha256.h>
#include <key.h>
#include <pubkey.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/verify.h>
#include <script/signingprovider.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

// Keys, output scripts and providers for signing tests.
namespace signing_testing {

using Bytes = std::vector<unsigned char>;

/** Tests that sign need the process-wide signing context. */
class SigningContextTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }
};

/** The key whose secret is the number n. */
inline CKey KeyFromNumber(uint8_t n, bool compressed = true)
{
    std::array<unsigned char, 32> secret{};
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, compressed);
    return key;
}

inline Bytes ToBytes(const CPubKey& key) { return {key.begin(), key.end()}; }
inline Bytes ToBytes(const CScript& script) { return {script.begin(), script.end()}; }
inline Bytes ToBytes(const XOnlyPubKey& key) { return {key.begin(), key.end()}; }
inline Bytes ToBytes(const uint256& hash) { return {hash.begin(), hash.end()}; }

inline uint256 Sha256(std::span<const unsigned char> bytes)
{
    uint256 out;
    CSHA256().Write(bytes.data(), bytes.size()).Finalize(out.begin());
    return out;
}

inline CScript P2PKH(const CPubKey& key)
{
    const CKeyID id = key.GetID();
    return CScript() << OP_DUP << OP_HASH160 << std::span<const unsigned char>{id.begin(), id.end()} << OP_EQUALVERIFY << OP_CHECKSIG;
}
inline CScript P2WPKH(const CPubKey& key)
{
    const CKeyID id = key.GetID();
    return CScript() << OP_0 << std::span<const unsigned char>{id.begin(), id.end()};
}
inline CScript P2SH(const CScript& redeem)
{
    const CScriptID id{redeem};
    return CScript() << OP_HASH160 << std::span<const unsigned char>{id.begin(), id.end()} << OP_EQUAL;
}
inline CScript P2WSH(const CScript& witness_script) { return CScript() << OP_0 << ToBytes(Sha256(ToBytes(witness_script))); }
inline CScript P2TR(const XOnlyPubKey& output) { return CScript() << OP_1 << ToBytes(output); }

/** Gives the provider the private key with its public key. */
inline void AddKey(FlatSigningProvider& provider, const CKey& key)
{
    provider.keys[key.GetPubKey().GetID()] = key;
    provider.pubkeys[key.GetPubKey().GetID()] = key.GetPubKey();
}
inline void AddPubKey(FlatSigningProvider& provider, const CPubKey& key) { provider.pubkeys[key.GetID()] = key; }
inline void AddScript(FlatSigningProvider& provider, const CScript& script) { provider.scripts[CScriptID{script}] = script; }

/** A transaction spending one output of the amount per script, with its precomputed data knowing them all. */
struct Spend {
    CMutableTransaction tx;
    std::vector<CTxOut> spent;
    PrecomputedTransactionData txdata;

    explicit Spend(const std::vector<CScript>& scripts, CAmount amount = 100000)
    {
        for (size_t i = 0; i < scripts.size(); ++i) {
            tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), static_cast<uint32_t>(i)));
            spent.emplace_back(amount, scripts[i]);
        }
        tx.vout.emplace_back(amount - 1000, CScript() << OP_1);
        txdata.Init(tx, std::vector<CTxOut>(spent), true);
    }

    /** Signs input n with a real creator of the mode; sigdata keeps what was learnt. */
    bool Sign(const SigningProvider& provider, unsigned int n, SignatureData& sigdata, int mode = 1,
              int hash_type = SIGHASH_DEFAULT) const
    {
        MutableTransactionSignatureCreator creator(tx, n, spent[n].nValue, &txdata, hash_type);
        creator.SetOptInSigningMode(mode);
        return ProduceInputSignature(provider, creator, spent[n].scriptPubKey, sigdata);
    }

    /** See WitnessScriptRuns below. */
    bool WitnessScriptRuns(unsigned int n, const SignatureData& sigdata) const;

    /** Whether the built scripts, written into a copy of the transaction, verify with a checker of its own. */
    bool Verifies(unsigned int n, const SignatureData& sigdata, ScriptError* error = nullptr) const;
};


/** Whether input n of tx, spending spent[n] (one spent output per input), verifies under the standard flags. */
inline bool InputVerifies(const CMutableTransaction& tx, const std::vector<CTxOut>& spent, unsigned int n,
                          ScriptError* error = nullptr)
{
    const CTransaction final_tx{tx};
    PrecomputedTransactionData data;
    data.Init(final_tx, std::vector<CTxOut>(spent), true);
    const TransactionSignatureChecker checker(&final_tx, n, spent[n].nValue, data, MissingDataBehavior::REJECT);
    return VerifyScript(final_tx.vin[n].scriptSig, spent[n].scriptPubKey, &final_tx.vin[n].scriptWitness,
                        STANDARD_SCRIPT_VERIFY_FLAGS, checker, error);
}

/**
 * Whether the witness script (the last item of witness) runs on the other items with input n's
 * checker and leaves exactly one true item: version 0 script-hash spends are never executed by
 * verification under the standard flags, so this is how their satisfactions are checked.
 */
inline bool WitnessScriptRuns(const CMutableTransaction& tx, const std::vector<CTxOut>& spent, unsigned int n,
                              const std::vector<Bytes>& witness)
{
    if (witness.empty()) return false;
    PrecomputedTransactionData data;
    data.Init(tx, std::vector<CTxOut>(spent), true);
    const MutableTransactionSignatureChecker checker(&tx, n, spent[n].nValue, data, MissingDataBehavior::REJECT);
    std::vector<Bytes> stack(witness.begin(), witness.end() - 1);
    const CScript witness_script(witness.back().begin(), witness.back().end());
    if (!EvalScript(stack, witness_script, STANDARD_SCRIPT_VERIFY_FLAGS, checker, SigVersion::WITNESS_V0)) return false;
    return stack.size() == 1 && StackItemIsTrue(stack.back());
}

inline bool Spend::WitnessScriptRuns(unsigned int n, const SignatureData& sigdata) const
{
    return signing_testing::WitnessScriptRuns(tx, spent, n, sigdata.witness_stack);
}

inline bool Spend::Verifies(unsigned int n, const SignatureData& sigdata, ScriptError* error) const
{
    CMutableTransaction signed_tx = tx;
    signed_tx.vin[n].scriptSig = sigdata.script_sig;
    signed_tx.vin[n].scriptWitness.stack = sigdata.witness_stack;
    return InputVerifies(signed_tx, spent, n, error);
}

} // namespace signing_testing

#endif // TARNWICK_TEST_UTIL_SIGNING_H
