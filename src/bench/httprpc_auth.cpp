// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <httprpc.h>
#include <rpc/request.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// One rpcauth entry for bob with the password "pass-one" (salt "5ad1...d3").
const std::string BENCH_RPCAUTH_LINE{
    "bob:5ad1c0f1e2d3a4b5c6d7e8f9a0b1c2d3$ba2cdad2bcd4953e76a6e1cbd205b2ddd5b27ac45cbe76b155cfe7a962aa3a81"};

void CheckCredentials(benchmark::State& state, const std::string& password, bool expected)
{
    rpc_auth_detail::ClearRPCAuthentication();
    if (!ParseRpcAuthEntry(BENCH_RPCAUTH_LINE)) state.SkipWithError("bad entry");
    const std::string authorization = "Basic " + Base64Encode("bob:" + password);
    for (auto _ : state) {
        JSONRPCRequest request;
        const bool ok = CheckRpcCredentials(authorization, request);
        if (ok != expected) state.SkipWithError("unexpected check result");
        benchmark::DoNotOptimize(ok);
    }
    rpc_auth_detail::ClearRPCAuthentication();
}

void RpcAuthRightPassword(benchmark::State& state) { CheckCredentials(state, "pass-one", true); }
void RpcAuthWrongFirstChar(benchmark::State& state) { CheckCredentials(state, "Xass-one", false); }
void RpcAuthWrongLastChar(benchmark::State& state) { CheckCredentials(state, "pass-onX", false); }

} // namespace

BENCHMARK(RpcAuthRightPassword);
BENCHMARK(RpcAuthWrongFirstChar);
BENCHMARK(RpcAuthWrongLastChar);
