// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addresstype.h>
#include <chainparams.h>
#include <key_io.h>
#include <rpc/rawtransaction.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Used for the inputs and the outputs alike. It must not exceed 256: the loop index goes into one
// byte of each key hash, so index 256 would wrap to 0 and repeat the first address.
constexpr int CREATE_SIZE{100};
constexpr size_t SCRIPT_BYTES{10'000};

/** createpsvt of 100 inputs and 100 outputs to distinct addresses. */
void CreatePsvt100(benchmark::State& state)
{
    // Chosen before any address is encoded, because a witness address carries the prefix of its
    // chain.
    SelectChainParams(ChainType::REGTEST);
    UniValue inputs{UniValue::VARR};
    UniValue outputs{UniValue::VARR};
    for (int i{0}; i < CREATE_SIZE; ++i) {
        UniValue input{UniValue::VOBJ};
        // The txid is the same for all inputs; the vout alone makes each outpoint distinct.
        input.pushKV("txid", std::string(64, 'a'));
        input.pushKV("vout", i);
        inputs.push_back(std::move(input));
        std::vector<unsigned char> hash(20, 0);
        hash[0] = static_cast<unsigned char>(i);
        UniValue output{UniValue::VOBJ};
        output.pushKV(EncodeAddress(WitnessV0KeyHash(uint160{std::span<const unsigned char>{hash}})), "0.001");
        outputs.push_back(std::move(output));
    }
    JSONRPCRequest request;
    request.strMethod = "createpsvt";
    request.params = UniValue{UniValue::VARR};
    request.params.push_back(inputs);
    request.params.push_back(outputs);
    for (auto _ : state) {
        // createpsvt() builds its command description anew in each round, so that cost is timed
        // together with the handling.
        const UniValue reply{createpsvt().HandleRequest(request)};
        benchmark::DoNotOptimize(reply);
    }
}

/** decodescript of a 10,000-byte script of small pushes: disassembly, inference and both wrappings. */
void DecodeScript10000(benchmark::State& state)
{
    SelectChainParams(ChainType::REGTEST);
    // 0x51 is the one-byte opcode OP_1, so 10,000 bytes make 10,000 operations and 20,000 hex
    // characters.
    const std::vector<unsigned char> script(SCRIPT_BYTES, 0x51);
    JSONRPCRequest request;
    request.strMethod = "decodescript";
    request.params = UniValue{UniValue::VARR};
    request.params.push_back(HexStr(script));
    for (auto _ : state) {
        const UniValue reply{decodescript().HandleRequest(request)};
        // A reply without the witness wrapping would mean less work was timed, so the run is
        // marked as failed.
        if (!reply.exists("segwit")) state.SkipWithError("not wrapped");
        benchmark::DoNotOptimize(reply);
    }
}

} // namespace

BENCHMARK(CreatePsvt100)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeScript10000)->Unit(benchmark::kMillisecond);
