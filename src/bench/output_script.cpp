// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <rpc/output_script.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <span>
#include <string>

namespace {

//! Positions derived by one call.
constexpr int OUTSCRIPT_BENCH_POSITIONS{1000};

/** One deriveaddresses call over positions 0 to 999 of the descriptor made from the master key. */
void DeriveThousand(benchmark::State& state, bool mldsa)
{
    SelectChainParams(ChainType::REGTEST);
    const unsigned char seed[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    CExtKey master;
    master.FromSeed(std::as_bytes(std::span{seed}));
    // ML-DSA keys come from secret material; wpkh needs only the public side.
    const std::string text{mldsa ? "mldsa(" + EncodeExtendedKey(master) + "/0/*)" : "wpkh(" + EncodeExtendedPubKey(master.ToExtPubKey()) + "/0/*)"};
    const CRPCCommand command{"util", &deriveaddresses};
    JSONRPCRequest request;
    request.strMethod = command.name;
    request.params = UniValue{UniValue::VARR};
    request.params.push_back(AppendDescriptorChecksum(text));
    UniValue range{UniValue::VARR};
    range.push_back(0);
    range.push_back(OUTSCRIPT_BENCH_POSITIONS - 1);
    request.params.push_back(range);
    for (auto _ : state) {
        UniValue result;
        RunCommandHandler(command, request, result, /*last_handler=*/true);
        if (result.size() != static_cast<size_t>(OUTSCRIPT_BENCH_POSITIONS)) state.SkipWithError("wrong address count");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * OUTSCRIPT_BENCH_POSITIONS);
}

/** Compare with 1,000 times MlDsa44KeyGen for the ML-DSA form. */
void DeriveAddressesWpkh1000(benchmark::State& state) { DeriveThousand(state, /*mldsa=*/false); }
void DeriveAddressesMldsa44_1000(benchmark::State& state) { DeriveThousand(state, /*mldsa=*/true); }

} // namespace

BENCHMARK(DeriveAddressesWpkh1000)->Unit(benchmark::kMillisecond);
BENCHMARK(DeriveAddressesMldsa44_1000)->Unit(benchmark::kMillisecond);
