// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chainparams.h>
#include <key.h>
#include <node/psvt.h>
#include <psvt.h>
#include <pubkey.h>
#include <rpc/rawtransaction.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

namespace {

/**
 * A PSVT of n key-hash witness inputs, each given by its witness UTXO and carrying its signature as a
 * partial signature: what a finalizer receives from a signer. Finalizing and analysing it verify one
 * signature per input, so the work should grow linearly with n.
 */
PartiallySignedTransaction SignedPsvt(size_t n)
{
    SelectChainParams(ChainType::REGTEST);
    unsigned char secret[32]{};
    secret[31] = 7;
    CKey key;
    key.SetSecret(secret, true);
    const CPubKey pubkey = key.GetPubKey();
    const CKeyID id = pubkey.GetID();
    FlatSigningProvider provider;
    provider.keys[id] = key;
    provider.pubkeys[id] = pubkey;
    const CScript spent_script = CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end());

    CMutableTransaction tx;
    for (size_t i = 0; i < n; ++i) {
        uint256 prev;
        prev.data()[0] = static_cast<unsigned char>(i);
        prev.data()[1] = static_cast<unsigned char>(i >> 8);
        tx.vin.emplace_back(COutPoint(Txid::FromUint256(prev), 0));
    }
    tx.vout.emplace_back(static_cast<CAmount>(n) * 9000, CScript() << OP_0 << std::vector<unsigned char>(20, 0x11));
    PartiallySignedTransaction psvt{tx};
    for (size_t i = 0; i < n; ++i) psvt.inputs[i].witness_utxo = CTxOut(10000, spent_script);
    const PrecomputedTransactionData txdata = PrecomputePSVTData(psvt);
    for (size_t i = 0; i < n; ++i) {
        SignPSVTInput(provider, psvt, static_cast<int>(i), &txdata, SIGHASH_DEFAULT, nullptr, /*finalize=*/false);
    }
    return psvt;
}

void PsvtFinalize(benchmark::State& state)
{
    const PartiallySignedTransaction signed_psvt = SignedPsvt(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        PartiallySignedTransaction psvt = signed_psvt;
        state.ResumeTiming();
        if (!FinalizePSVT(psvt)) state.SkipWithError("not finalized");
        benchmark::DoNotOptimize(psvt);
    }
}

void PsvtAnalyze(benchmark::State& state)
{
    const PartiallySignedTransaction signed_psvt = SignedPsvt(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        const node::PSVTAnalysis result = node::AnalyzePSVT(signed_psvt);
        if (result.next != PSVTRole::FINALIZER || !result.estimated_vsize) state.SkipWithError("unexpected analysis");
        benchmark::DoNotOptimize(result);
    }
}

/** decodepsvt and analyzepsvt of the signed PSVT, as a user calls them: Base64 text in, JSON out. */
void RpcPsvtCommand(benchmark::State& state, RPCHelpMan (*command)())
{
    DataStream stream;
    SerializePSVT(SignedPsvt(static_cast<size_t>(state.range(0))), stream);
    JSONRPCRequest request;
    request.params = UniValue{UniValue::VARR};
    request.params.push_back(Base64Encode(std::span{stream}));
    for (auto _ : state) {
        const UniValue reply{command().HandleRequest(request)};
        benchmark::DoNotOptimize(reply);
    }
}

void RpcDecodePsvt(benchmark::State& state) { RpcPsvtCommand(state, &decodepsvt); }
void RpcAnalyzePsvt(benchmark::State& state) { RpcPsvtCommand(state, &analyzepsvt); }

} // namespace

BENCHMARK(RpcDecodePsvt)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(RpcAnalyzePsvt)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(PsvtFinalize)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(PsvtAnalyze)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
