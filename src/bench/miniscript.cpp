// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <script/miniscript.h>
#include <test/util/miniscript.h>
#include <util/check.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <optional>
#include <span>
#include <string>

namespace {

/** A P2WSH threshold over 97 keys, padded with n: wrappers to a 3,600-byte script. */
std::string LargestWitnessScriptText()
{
    // The sizes add up to 3,600: the first pk takes 35 bytes (a 34-byte key push and a CHECKSIG),
    // the other 96 take 37 each with their SWAP and ADD, which makes 3,587; the threshold 50 and
    // EQUAL add 3, and the ten n: wrappers one byte each.
    std::string text = std::string(10, 'n') + ":thresh(50,pk(K0)";
    for (int i = 1; i < 97; ++i) text += ",s:pk(K" + std::to_string(i) + ")";
    return text + ")";
}

void MiniscriptParse3600(benchmark::State& state)
{
    const std::string text = LargestWitnessScriptText();
    {
        // Checked once outside the timed loop, which then uses the node without a null test. The
        // braces drop this context and node before timing starts.
        const miniscript_testing::KeyContext ctx{miniscript::MiniscriptContext::P2WSH};
        const auto node = miniscript::internal::Parse<uint32_t>(std::span<const char>{text}, ctx);
        Assert(node && node->ScriptSize() == 3600 && node->IsWellFormedTopLevel());
    }
    for (auto _ : state) {
        // A new context each round keeps a round from seeing anything an earlier one left behind;
        // building it and freeing the node are part of the measured time.
        const miniscript_testing::KeyContext ctx{miniscript::MiniscriptContext::P2WSH};
        const auto node = miniscript::internal::Parse<uint32_t>(std::span<const char>{text}, ctx);
        benchmark::DoNotOptimize(node->GetType());
    }
}
BENCHMARK(MiniscriptParse3600)->Unit(benchmark::kMicrosecond);

/** Every key signs with a fixed 72-byte signature; every lock passes; no preimages. */
struct BenchSatisfier : miniscript_testing::KeyContext {
    using KeyContext::KeyContext;
    miniscript::Availability Sign(uint32_t, std::vector<unsigned char>& sig) const
    {
        // The key is ignored and the bytes are a filler: the benchmarks build witnesses but do not
        // run the script on them.
        sig.assign(72, 0x30);
        return miniscript::Availability::YES;
    }
    bool CheckOlder(uint32_t) const { return true; }
    bool CheckAfter(uint32_t) const { return true; }
    // The four hash lookups end here: the preimage buffer is left untouched and NO rules that
    // branch out.
    miniscript::Availability Sat(std::vector<unsigned char>&) const { return miniscript::Availability::NO; }
    miniscript::Availability SatSHA256(const std::vector<unsigned char>&, std::vector<unsigned char>& p) const { return Sat(p); }
    miniscript::Availability SatHASH256(const std::vector<unsigned char>&, std::vector<unsigned char>& p) const { return Sat(p); }
    miniscript::Availability SatRIPEMD160(const std::vector<unsigned char>&, std::vector<unsigned char>& p) const { return Sat(p); }
    miniscript::Availability SatHASH160(const std::vector<unsigned char>&, std::vector<unsigned char>& p) const { return Sat(p); }
};

/** Peak resident memory of the process so far, in bytes. */
uint64_t PeakResidentBytes()
{
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        // VmHWM is the kernel's high-water mark in kB, so memory freed later does not lower it.
        // stoull skips the blanks after the six-character label and stops at the unit: 2048 kB
        // gives 2,097,152 bytes.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

void MiniscriptSatisfyAndorThresh(benchmark::State& state)
{
    // 50 nodes: andor and thresh over keys, timelocks and nested choices.
    const std::string text =
        "andor(pk(A),thresh(3,pk(B),sn:pk(C),s:pk(D),sln:older(144),an:pkh(E)),"
        "or_d(thresh(2,pk(F),s:pk(G),an:pk(H)),andor(pk(I),and_v(v:pk(J),and_v(v:pk(M),after(100))),"
        "or_i(pk(K),pk(L)))))";
    const BenchSatisfier ctx{miniscript::MiniscriptContext::P2WSH};
    const auto node = miniscript::internal::Parse<uint32_t>(std::span<const char>{text}, ctx);
    size_t nodes = 0;
    // The visitor's comma expression counts the node and returns a dummy 0; the check below then
    // holds the expression to its 50 nodes.
    node->TreeEval<int>([&nodes](const auto&, std::span<int>) { return ++nodes, 0; });
    Assert(nodes == 50 && node->IsSaneScript());
    for (auto _ : state) {
        const auto res = node->ProduceInput(ctx);
        benchmark::DoNotOptimize(res.sat.size);
    }
}
BENCHMARK(MiniscriptSatisfyAndorThresh)->Unit(benchmark::kMicrosecond);

void MiniscriptSatisfyMultiA999(benchmark::State& state)
{
    std::string text = "multi_a(500";
    for (int i = 0; i < 999; ++i) text += ",K" + std::to_string(i);
    text += ")";
    const BenchSatisfier ctx{miniscript::MiniscriptContext::TAPSCRIPT};
    const auto node = miniscript::internal::Parse<uint32_t>(std::span<const char>{text}, ctx);
    Assert(node);
    // The process's peak memory grows by what one satisfaction needs at most; measured on the first
    // run in the process (the benchmark library calls this function several times), so run this
    // benchmark alone for the figure.
    static std::optional<double> growth_mb;
    const uint64_t peak_before = PeakResidentBytes();
    for (auto _ : state) {
        const auto res = node->ProduceInput(ctx);
        // One stack element per key: 500 signatures and 499 empty items for the keys left out.
        Assert(res.sat.available == miniscript::Availability::YES && res.sat.stack.size() == 999);
    }
    // Later calls repeat the first figure, because the high-water mark has by then already risen
    // and the difference would come out near zero.
    if (!growth_mb) growth_mb = static_cast<double>(PeakResidentBytes() - peak_before) / (1024 * 1024);
    state.counters["peak_rss_growth_MB"] = *growth_mb;
}
BENCHMARK(MiniscriptSatisfyMultiA999)->Unit(benchmark::kMillisecond);

void MiniscriptDecode3600(benchmark::State& state)
{
    const std::string text = LargestWitnessScriptText();
    const miniscript_testing::KeyContext reader{miniscript::MiniscriptContext::P2WSH};
    // Parsing and serialising happen once, before timing, so the loop measures only the way back
    // from script to node.
    const CScript script = miniscript::internal::Parse<uint32_t>(std::span<const char>{text}, reader)->ToScript(reader);
    Assert(script.size() == 3600);
    for (auto _ : state) {
        const miniscript_testing::KeyContext ctx{miniscript::MiniscriptContext::P2WSH};
        const auto node = miniscript::NodeFromScript<uint32_t>(script, ctx);
        Assert(node);
    }
}
BENCHMARK(MiniscriptDecode3600)->Unit(benchmark::kMicrosecond);

void MiniscriptDecode2MB(benchmark::State& state)
{
    // 68 verified multi_a of 999 keys and one of 342 under 28 n: wrappers: the largest tapscript.
    std::string multi_a = "multi_a(1";
    // The closing parenthesis is left off here; the one added below closes each multi_a, while its
    // and_v stays open until the last 68 parentheses. In all the script holds 68 * 999 + 342 =
    // 68,274 key pushes.
    for (int i = 0; i < 999; ++i) multi_a += ",K" + std::to_string(i);
    std::string text = std::string(28, 'n') + ":";
    for (int i = 0; i < 68; ++i) text += "and_v(v:" + multi_a + "),";
    std::string last = "multi_a(1";
    for (int i = 0; i < 342; ++i) last += ",K" + std::to_string(i);
    text += last + ")" + std::string(68, ')');
    const miniscript_testing::KeyContext reader{miniscript::MiniscriptContext::TAPSCRIPT};
    const CScript script = miniscript::internal::Parse<uint32_t>(std::span<const char>{text}, reader)->ToScript(reader);
    // The key counts and the 28 wrappers together reach the limit exactly, so a change to the
    // limit or to an encoding stops the benchmark here.
    Assert(script.size() == miniscript::MAX_TAPSCRIPT_SIZE);
    for (auto _ : state) {
        const miniscript_testing::KeyContext ctx{miniscript::MiniscriptContext::TAPSCRIPT};
        const auto node = miniscript::NodeFromScript<uint32_t>(script, ctx);
        Assert(node);
    }
}
BENCHMARK(MiniscriptDecode2MB)->Unit(benchmark::kMillisecond);

} // namespace
