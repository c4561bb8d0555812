// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/mempool_stats.h>

#include <node/mempool_stats.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <cstdint>
#include <vector>

namespace {

RPCHelpMan getmempoolstats()
{
    return RPCHelpMan{
        "getmempoolstats",
        "\nReturns the collected mempool statistics (non-linear non-interpolated samples).\n",
        std::vector<RPCArg>{},
        std::vector<RPCResult>{RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM_TIMESTAMP, "time_from", "Timestamp, first sample"},
                      {RPCResult::Type::NUM_TIMESTAMP, "time_to", "Timestamp, last sample"},
                      {RPCResult::Type::ARR, "samples", "",
                       {
                           {RPCResult::Type::ARR_TUPLE, "", "",
                            {
                                {RPCResult::Type::NUM, "", "Sample time in seconds (relative to other sample times only)"},
                                {RPCResult::Type::NUM, "", "Number of transactions in the memory pool"},
                                {RPCResult::Type::NUM, "", "Memory usage by memory pool"},
                                {RPCResult::Type::NUM, "", "Minimum fee per kB"},
                            }},
                       }},
                  }}},
        CliHelpExample("getmempoolstats", "") + RpcHelpExample("getmempoolstats", ""),
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            uint64_t time_from{0};
            uint64_t time_to{0};
            const std::vector<MempoolSample> samples = MempoolStats::Instance().SamplesInRange(time_from, time_to);

            UniValue result{UniValue::VOBJ};
            result.pushKV("time_from", time_from);
            result.pushKV("time_to", time_to);
            UniValue list{UniValue::VARR};
            for (const MempoolSample& sample : samples) {
                UniValue row{UniValue::VARR};
                row.push_back(uint64_t{sample.m_time_delta});
                row.push_back(sample.m_tx_count);
                row.push_back(sample.m_dyn_mem_usage);
                row.push_back(sample.m_min_fee_per_k);
                list.push_back(std::move(row));
            }
            result.pushKV("samples", std::move(list));
            return result;
        },
    };
}

} // namespace

void RegisterMempoolStatsCommands(RPCCommandTable& table)
{
    // Built on the first call and kept: the table holds plain pointers.
    static const CRPCCommand commands[]{
        {"stats", &getmempoolstats},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
