// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

/** A trivial command with a few arguments, so that the per-call description and checks are measured. */
RPCHelpMan BenchTrivialMan()
{
    return RPCHelpMan{"trivial", "Returns its first argument.",
                      {
                          {"label", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "a label"},
                          {"count", RPCArg::Type::NUM, RPCArg::Default{1}, "a count"},
                          {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, "more detail"},
                          {"note", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "a note"},
                      },
                      {RPCResult{RPCResult::Type::STR, "", "the label"}},
                      "",
                      [](const RPCHelpMan& self, const JSONRPCRequest&) {
                          return UniValue{self.ArgValue<const std::string&>(0)};
                      }};
}

void ExecuteTrivial(benchmark::State& state, const char* params)
{
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    RPCCommandTable table;
    const CRPCCommand command{"bench", BenchTrivialMan};
    table.appendCommand(command.name, &command);
    JSONRPCRequest request;
    request.strMethod = "trivial";
    if (!request.params.read(params)) state.SkipWithError("bad params");
    for (auto _ : state) benchmark::DoNotOptimize(table.execute(request));
}

/** execute() of a trivial command with positional params. */
void RpcExecutePositional(benchmark::State& state) { ExecuteTrivial(state, R"(["abc", 3, true])"); }
/** The same call with named params, mapped to positions first. */
void RpcExecuteNamed(benchmark::State& state) { ExecuteTrivial(state, R"({"label": "abc", "verbose": true})"); }

BENCHMARK(RpcExecutePositional);
BENCHMARK(RpcExecuteNamed);

} // namespace
