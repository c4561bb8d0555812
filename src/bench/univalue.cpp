// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <univalue/univalue.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {
// About 200 KB: an array of objects shaped like block and transaction summaries.
std::string MakeDocument()
{
    UniValue doc{UniValue::VARR};
    for (int i = 0; i < 500; ++i) {
        UniValue entry{UniValue::VOBJ};
        entry.push_kv("hash", std::string(64, "0123456789abcdef"[i % 16]));
        entry.push_kv("height", 800000 + i);
        entry.push_kv("fee", UniValue{UniValue::VNUM, "0.00012345"});
        entry.push_kv("confirmed", i % 3 == 0);
        entry.push_kv("label", "payment \"" + std::to_string(i) + "\"\twith escapes");
        UniValue inputs{UniValue::VARR};
        for (int j = 0; j < 4; ++j) {
            UniValue in{UniValue::VOBJ};
            in.push_kv("txid", std::string(64, 'a'));
            in.push_kv("vout", j);
            in.push_kv("sequence", uint64_t{4294967295U});
            inputs.push_back(std::move(in));
        }
        entry.push_kv("vin", std::move(inputs));
        doc.push_back(std::move(entry));
    }
    return doc.write();
}

void UniValueRead(benchmark::State& state)
{
    const std::string text = MakeDocument();
    for (auto _ : state) {
        UniValue v;
        benchmark::DoNotOptimize(v.read(text));
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void UniValueWrite(benchmark::State& state)
{
    UniValue v;
    v.read(MakeDocument());
    const auto indent = static_cast<unsigned int>(state.range(0));
    size_t size = 0;
    for (auto _ : state) {
        const std::string out = v.write(indent);
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
} // namespace

BENCHMARK(UniValueRead);
BENCHMARK(UniValueWrite)->Arg(0)->Arg(4);
