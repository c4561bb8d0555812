// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/ecc.h>
#include <script/miniscript.h>
#include <test/util/miniscript.h>
#include <util/check.h>

#include <benchmark/benchmark.h>

#include <span>
#include <string>

namespace {

/** A P2WSH threshold over 97 keys, padded with n: wrappers to a 3,600-byte script. */
std::string LargestWitnessScriptText()
{
    std::string text = std::string(10, 'n') + ":thresh(50,pk(K0)";
    for (int i = 1; i < 97; ++i) text += ",s:pk(K" + std::to_string(i) + ")";
    return text + ")";
}

void MiniscriptParse3600(benchmark::State& state)
{
    BenchRestartEcc();
    const std::string text = LargestWitnessScriptText();
    {
        const miniscript_testing::KeyContext ctx{miniscript::MiniscriptContext::P2WSH};
        const auto node = miniscript::internal::Parse<uint32_t>(std::span<const char>{text}, ctx);
        Assert(node && node->ScriptSize() == 3600 && node->IsWellFormedTopLevel());
    }
    for (auto _ : state) {
        const miniscript_testing::KeyContext ctx{miniscript::MiniscriptContext::P2WSH};
        const auto node = miniscript::internal::Parse<uint32_t>(std::span<const char>{text}, ctx);
        benchmark::DoNotOptimize(node->GetType());
    }
}
BENCHMARK(MiniscriptParse3600)->Unit(benchmark::kMicrosecond);

} // namespace
