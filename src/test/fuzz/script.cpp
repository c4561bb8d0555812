// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Scripts and witnesses from untrusted transactions, evaluated under every rule combination.

#include <test/fuzz/fuzz.h>

#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/sighash.h>
#include <script/verify.h>
#include <zozo_io.h>

#include <ios>
#include <stdexcept>
#include <vector>

namespace {

CScript FuzzScript(FuzzInput& input, size_t max_len)
{
    const auto bytes = input.Bytes(max_len);
    return CScript(bytes.begin(), bytes.end());
}

/** A spending transaction with one input and one output, so that signature checks hash real data. */
CMutableTransaction FuzzSpender(FuzzInput& input)
{
    CMutableTransaction tx;
    tx.version = input.Integral<uint32_t>();
    tx.nLockTime = input.Integral<uint32_t>();
    tx.vin.resize(1);
    tx.vin[0].prevout.n = input.Integral<uint32_t>();
    tx.vin[0].nSequence = input.Integral<uint32_t>();
    tx.vout.resize(1);
    tx.vout[0].nValue = input.Integral<uint32_t>();
    return tx;
}

} // namespace

TW_FUZZ_TARGET(script_eval)
{
    FuzzInput input{buffer};
    const uint32_t flags = input.Integral<uint32_t>();
    constexpr SigVersion versions[] = {SigVersion::BASE, SigVersion::WITNESS_V0, SigVersion::TAPSCRIPT};
    const SigVersion sigversion = versions[input.Integral<uint8_t>() % 3];
    std::vector<std::vector<unsigned char>> initial;
    for (int n = input.Integral<uint8_t>() % 8; n > 0; --n) initial.push_back(input.ByteVector(600));
    const CScript script = FuzzScript(input, 20000);

    const BaseSignatureChecker checker;
    // The verdict and the error are a function of the input alone.
    ScriptError first_error, second_error;
    auto stack_a = initial, stack_b = initial;
    ScriptExecutionData exec_a, exec_b;
    exec_a.m_validation_weight_left = exec_b.m_validation_weight_left = 10000;
    exec_a.m_validation_weight_left_init = exec_b.m_validation_weight_left_init = true;
    exec_a.m_codeseparator_pos_init = exec_b.m_codeseparator_pos_init = true;
    exec_a.m_codeseparator_pos = exec_b.m_codeseparator_pos = 0xFFFFFFFF;
    exec_a.m_tapleaf_hash_init = exec_b.m_tapleaf_hash_init = true;
    exec_a.m_annex_init = exec_b.m_annex_init = true;
    const bool first = EvalScript(stack_a, script, flags, checker, sigversion, exec_a, &first_error);
    const bool second = EvalScript(stack_b, script, flags, checker, sigversion, exec_b, &second_error);
    FUZZ_ASSERT(first == second);
    FUZZ_ASSERT(first_error == second_error);
    FUZZ_ASSERT(stack_a == stack_b);
    FUZZ_ASSERT(first == (first_error == SCRIPT_ERR_OK));
}

TW_FUZZ_TARGET(script_verify)
{
    FuzzInput input{buffer};
    uint32_t flags = input.Integral<uint32_t>();
    // The combinations every caller keeps: a clean stack is only asked with witness rules, and
    // witness rules only with pay-to-script-hash.
    if (flags & SCRIPT_VERIFY_CLEAN_STACK) flags |= SCRIPT_VERIFY_WITNESS;
    if (flags & SCRIPT_VERIFY_WITNESS) flags |= SCRIPT_VERIFY_P2SH;
    CMutableTransaction tx = FuzzSpender(input);
    const CScript script_sig = FuzzScript(input, 10000);
    const CScript script_pubkey = FuzzScript(input, 10000);
    CScriptWitness witness;
    for (int n = input.Integral<uint8_t>() % 16; n > 0; --n) witness.stack.push_back(input.ByteVector(20000));
    const CAmount amount = input.Integral<uint32_t>();
    tx.vin[0].scriptSig = script_sig;
    tx.vin[0].scriptWitness = witness;

    PrecomputedTransactionData txdata;
    txdata.Init(tx, {CTxOut{amount, script_pubkey}}, /*force=*/true);
    const MutableTransactionSignatureChecker checker{&tx, 0, amount, txdata, MissingDataBehavior::REJECT};
    ScriptError first_error, second_error;
    bool first = false, second = false;
    try {
        first = VerifyScript(script_sig, script_pubkey, &witness, flags, checker, &first_error);
        second = VerifyScript(script_sig, script_pubkey, &witness, flags, checker, &second_error);
    } catch (const std::ios_base::failure&) {
        return; // a tapscript budget beyond 64 bits; cannot come from an input of this size
    }
    FUZZ_ASSERT(first == second);
    FUZZ_ASSERT(first_error == second_error);
    FUZZ_ASSERT(first == (first_error == SCRIPT_ERR_OK));
}

// Script assembly typed by users (RPC arguments, test vectors): what is read prints back to text that
// reads to the same script.
TW_FUZZ_TARGET(script_asm)
{
    const std::string text{reinterpret_cast<const char*>(buffer.data()), buffer.size()};
    CScript script;
    try {
        script = ParseScriptAsm(text);
    } catch (const std::runtime_error&) {
        return;
    }
    FUZZ_ASSERT(ParseScriptAsm(ScriptToParsableAsm(script)) == script);
    (void)ScriptToAsmText(script, true);
}
