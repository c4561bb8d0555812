/*
 * Times the script interpreter on two fixed workloads: a 2-of-3 multisig under witness v0 rules
 * and a tapscript of 100 signature checks. Script and witness are built once before the timed
 * loop, and a stub checker takes the place of the curve arithmetic. EvalScript changes its stack
 * in place, so each iteration evaluates a fresh copy of the witness, and that copy is part of the
 * measured time. Evaluation must succeed and leave exactly one element, or the benchmark reports
 * an error.
 */
#include <script/interpreter.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

/** Accepts every signature, so the figures measure the interpreter alone. */
class AcceptAllChecker : public BaseSignatureChecker
{
public:
    bool CheckECDSASignature(const std::vector<unsigned char>&, const std::vector<unsigned char>&, const CScript&,
                             SigVersion, SighashRules) const override
    {
        return true;
    }
    bool CheckSchnorrSignature(std::span<const unsigned char>, std::span<const unsigned char>, SigVersion,
                               ScriptExecutionData&, ScriptError*, SighashRules) const override
    {
        return true;
    }
};

std::vector<unsigned char> DerSignature(unsigned char fill)
{
    // A DER sequence of 0x44 = 68 bytes: two integers of 2 + 32 bytes each. Fills below 0x80 keep
    // both integers positive without a padding byte, so the fixed lengths hold; the hash type
    // brings the total to 71 bytes.
    std::vector<unsigned char> sig{0x30, 0x44, 0x02, 0x20};
    sig.insert(sig.end(), 32, fill);
    sig.push_back(0x02);
    sig.push_back(0x20);
    sig.insert(sig.end(), 32, 0x22);
    sig.push_back(0x21); // SIGHASH_ALL with the unified bit
    return sig;
}

void EvalMultisig2of3(benchmark::State& state)
{
    CScript script;
    script << OP_2;
    for (unsigned char k = 0; k < 3; ++k) {
        std::vector<unsigned char> key(33, static_cast<unsigned char>(0x40 + k));
        key[0] = 0x02;
        script << key;
    }
    script << OP_3 << OP_CHECKMULTISIG;
    // The empty first element is the extra one that OP_CHECKMULTISIG pops below the signatures.
    const std::vector<std::vector<unsigned char>> witness{{}, DerSignature(0x11), DerSignature(0x12)};
    const uint32_t flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_STRICT_ENCODING | SCRIPT_VERIFY_LOW_S_SIGNATURES |
                           SCRIPT_VERIFY_EMPTY_MULTISIG_DUMMY | SCRIPT_VERIFY_MINIMAL_PUSHES | SCRIPT_VERIFY_EMPTY_FAILED_SIGS |
                           SCRIPT_VERIFY_WITNESS_COMPRESSED_KEYS | SCRIPT_VERIFY_HARDFORK;
    const AcceptAllChecker checker;
    for (auto _ : state) {
        std::vector<std::vector<unsigned char>> stack = witness;
        ScriptError err;
        const bool ok = EvalScript(stack, script, flags, checker, SigVersion::WITNESS_V0, &err);
        if (!ok || stack.size() != 1) state.SkipWithError("evaluation failed");
        benchmark::DoNotOptimize(stack);
    }
}
BENCHMARK(EvalMultisig2of3);

void EvalTapscript100Checks(benchmark::State& state)
{
    constexpr int CHECKS = 100;
    CScript script;
    std::vector<std::vector<unsigned char>> witness;
    for (int i = 0; i < CHECKS; ++i) {
        // OP_CHECKSIGVERIFY takes its signature from the top of the stack, so key 0 meets the last
        // one, filled with 99; the pairing does not matter to this checker. It leaves nothing
        // behind, and OP_1 supplies the single final element.
        script << std::vector<unsigned char>(32, static_cast<unsigned char>(i)) << OP_CHECKSIGVERIFY;
        witness.emplace_back(64, static_cast<unsigned char>(i));
    }
    script << OP_1;
    const AcceptAllChecker checker;
    for (auto _ : state) {
        std::vector<std::vector<unsigned char>> stack = witness;
        ScriptExecutionData execdata;
        execdata.m_validation_weight_left_init = true;
        // A budget for exactly 100 passing checks, set anew for each run because the checks draw
        // it down.
        execdata.m_validation_weight_left = CHECKS * VALIDATION_WEIGHT_PER_SIGOP_PASSED;
        ScriptError err;
        const bool ok = EvalScript(stack, script, SCRIPT_VERIFY_HARDFORK | SCRIPT_VERIFY_REJECT_RESERVED_PUBKEY_VERSIONS,
                                   checker, SigVersion::TAPSCRIPT, execdata, &err);
        if (!ok || stack.size() != 1) state.SkipWithError("evaluation failed");
        benchmark::DoNotOptimize(stack);
    }
    state.SetItemsProcessed(state.iterations() * CHECKS);
}
BENCHMARK(EvalTapscript100Checks);

} // namespace
