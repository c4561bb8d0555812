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
        // One hex digit repeated 64 times: i = 17 gives index 1, a string of '1'.
        entry.push_kv("hash", std::string(64, "0123456789abcdef"[i % 16]));
        entry.push_kv("height", 800000 + i);
        // Built from its digits as a number, without passing through a double.
        entry.push_kv("fee", UniValue{UniValue::VNUM, "0.00012345"});
        entry.push_kv("confirmed", i % 3 == 0);
        // The quotes and the tab have to be escaped when written and unescaped when read, so both
        // directions leave the plain-character path.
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
        // Declared inside the loop, so each round parses into an empty value and also pays for
        // destroying the tree.
        UniValue v;
        benchmark::DoNotOptimize(v.read(text));
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// Requests of about 1 MB as callers send them: a batch of small calls, one call carrying a large hex
// string, and descriptors to import with labels beyond ASCII.
std::string MakeRequest(int64_t kind)
{
    constexpr size_t SIZE{1'000'000};
    // Only a running length for cases 0 and 2; its contents are never used.
    std::string text;
    switch (kind) {
    case 0: {
        UniValue batch{UniValue::VARR};
        for (int i = 0; text.size() < SIZE; ++i) {
            UniValue call{UniValue::VOBJ};
            call.push_kv("jsonrpc", "2.0");
            call.push_kv("method", "getrawtransaction");
            UniValue params{UniValue::VARR};
            params.push_back(std::string(64, "0123456789abcdef"[i % 16]));
            params.push_back(true);
            call.push_kv("params", std::move(params));
            call.push_kv("id", i);
            // Adds the call's compact length plus one for the comma: the call with id 0 takes 136
            // + 1 bytes. The loop stops after about 7,150 calls, when the sum reaches SIZE.
            // Measure before the move below, which gives the call's contents away.
            text.resize(text.size() + call.write().size() + 1);
            batch.push_back(std::move(call));
        }
        return batch.write();
    }
    case 1: {
        UniValue call{UniValue::VOBJ};
        call.push_kv("method", "sendrawtransaction");
        UniValue params{UniValue::VARR};
        // A single run of a million characters with nothing to escape, so string scanning
        // dominates rather than building many small values.
        params.push_back(std::string(SIZE, 'a'));
        call.push_kv("params", std::move(params));
        call.push_kv("id", 1);
        return call.write();
    }
    default: {
        UniValue requests{UniValue::VARR};
        for (int i = 0; text.size() < SIZE; ++i) {
            UniValue req{UniValue::VOBJ};
            req.push_kv("desc", "wpkh(" + std::string(111, 'x') + "/0/*)#abcdefgh");
            req.push_kv("timestamp", "now");
            req.push_kv("range", UniValue{UniValue::VARR});
            // The label mixes UTF-8 sequences of two, three and four bytes with ASCII, so the
            // parser meets each multi-byte length.
            req.push_kv("label", "caf\xc3\xa9 \xe2\x82\xac" + std::to_string(i) + " \xf0\x9f\x98\x80");
            req.push_kv("active", i % 2 == 0);
            // Counts the requests and their commas but not the enclosing call, so the final text
            // is somewhat longer than SIZE.
            text.resize(text.size() + req.write().size() + 1);
            requests.push_back(std::move(req));
        }
        UniValue call{UniValue::VOBJ};
        call.push_kv("method", "importdescriptors");
        UniValue params{UniValue::VARR};
        // The requests array is itself the one parameter, which makes params an array within an
        // array.
        params.push_back(std::move(requests));
        call.push_kv("params", std::move(params));
        return call.write();
    }
    }
}

void JsonRpcRequestRead(benchmark::State& state)
{
    // The text is built once, before the loop. An argument of 2 reaches the default case of
    // MakeRequest.
    const std::string text = MakeRequest(state.range(0));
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
    // 0 writes compact text on one line; 4 indents each nesting level by four spaces.
    const auto indent = static_cast<unsigned int>(state.range(0));
    size_t size = 0;
    for (auto _ : state) {
        const std::string out = v.write(indent);
        // Each round writes the same value, so the last length stands for all of them. It includes
        // the indentation, so compare times as well as bytes per second between the two arguments.
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
} // namespace

BENCHMARK(UniValueRead);
// 0: a batch of small calls; 1: one call with a large string; 2: objects with labels beyond ASCII.
BENCHMARK(JsonRpcRequestRead)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(UniValueWrite)->Arg(0)->Arg(4);
