/*
 * Times the scanning and building of scripts and the coding of script numbers. Three benchmarks
 * walk the same script, built once before their loops, and report throughput over its size. The
 * other two build a small witness script and send integers through CScriptNum and back. Results go
 * to DoNotOptimize so that the compiler cannot drop the work.
 */
#include <script/script.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

/** A 2-of-3 multisig redeem script followed by a dropped data push and an OP_0 OP_IF envelope. */
CScript TypicalScript()
{
    CScript s;
    s << OP_2;
    for (unsigned char k = 0; k < 3; ++k) s << std::vector<unsigned char>(33, static_cast<unsigned char>(0x02 + k));
    s << OP_3 << OP_CHECKMULTISIG;
    s << std::vector<unsigned char>(80, 0xaa) << OP_DROP;
    // The 300 and 520 byte pushes need a two-byte length and the 80 byte push above a one-byte
    // length, while the keys use direct pushes, so a scan meets three push forms. The whole script
    // is 1,018 bytes.
    s << OP_0 << OP_IF << std::vector<unsigned char>(300, 0xbb) << std::vector<unsigned char>(520, 0xcc) << OP_ENDIF;
    s << OP_1;
    return s;
}

void ScriptCountSigOps(benchmark::State& state)
{
    const CScript script = TypicalScript();
    for (auto _ : state) {
        // With true, the OP_3 before OP_CHECKMULTISIG sets the count to 3 instead of the flat 20.
        benchmark::DoNotOptimize(script.CountSigOps(true));
    }
    state.SetBytesProcessed(state.iterations() * script.size());
}
BENCHMARK(ScriptCountSigOps);

void ScriptCountEmbeddedDataBytes(benchmark::State& state)
{
    const CScript script = TypicalScript();
    for (auto _ : state) {
        benchmark::DoNotOptimize(CountEmbeddedDataBytes(script, 1));
    }
    state.SetBytesProcessed(state.iterations() * script.size());
}
BENCHMARK(ScriptCountEmbeddedDataBytes);

void ScriptHasValidOps(benchmark::State& state)
{
    const CScript script = TypicalScript();
    for (auto _ : state) {
        benchmark::DoNotOptimize(script.HasValidOps());
    }
    state.SetBytesProcessed(state.iterations() * script.size());
}
BENCHMARK(ScriptHasValidOps);

void ScriptBuildPayToWitnessKeyHash(benchmark::State& state)
{
    const std::vector<unsigned char> hash(20, 0x5a);
    for (auto _ : state) {
        CScript s;
        s << OP_0 << hash;
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(ScriptBuildPayToWitnessKeyHash);

void ScriptNumRoundTrip(benchmark::State& state)
{
    // Plus and minus 549,755,813,887 (2^39 - 1) are the limits of a five-byte script number,
    // matching the maximum size of 5 below.
    int64_t v = -549755813887LL;
    for (auto _ : state) {
        const std::vector<unsigned char> bytes = CScriptNum::Encode(v);
        benchmark::DoNotOptimize(CScriptNum(bytes, true, 5).GetInt64());
        v += 104729;
        // Wraps before a value would need a sixth byte, which CScriptNum rejects by throwing.
        if (v > 549755813887LL) v = -549755813887LL;
    }
}
BENCHMARK(ScriptNumRoundTrip);

} // namespace
