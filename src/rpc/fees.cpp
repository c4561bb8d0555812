// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/fees.h>

#include <common/messages.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <sync.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <validationinterface.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

namespace {

// Answers three fee commands from the node's CBlockPolicyEstimator: a recommended fee rate, the
// raw figures per time horizon, and a dump of the estimates to disk. Each command is a factory
// returning an RPCHelpMan that holds its argument table, result description and handler, and
// RegisterFeeRPCs puts them into the RPC table. Both estimating handlers first drain the
// validation event queue, then read the highest tracked target, parse the arguments against it and
// query the estimator. A rate of zero from the estimator means no estimate and is reported as an
// errors array inside a normal result, not thrown.
const std::string FEE_NO_ESTIMATE_ERROR{"Insufficient data or no feerate found"};
// Goes with estimaterawfee, whose threshold argument takes part in deciding whether a rate is
// found; like the text above, it lands in an errors array.
const std::string FEE_NO_RAW_ESTIMATE_ERROR{"Insufficient data or no feerate found which meets threshold"};

// The keys and their order mirror what FeeEstimationRangeToJSON writes. A field added, renamed or
// dropped there has to change here too, or the help and the real reply disagree. FeeHorizonDoc
// uses the list twice, for pass and for fail.
std::vector<RPCResult> FeeRangeDoc()
{
    return {
        {RPCResult::Type::NUM, "startrange", "start of feerate range"},
        {RPCResult::Type::NUM, "endrange", "end of feerate range"},
        {RPCResult::Type::NUM, "withintarget", "number of txs over history horizon in the feerate range that were confirmed within target"},
        {RPCResult::Type::NUM, "totalconfirmed", "number of txs over history horizon in the feerate range that were confirmed at any point"},
        {RPCResult::Type::NUM, "inmempool", "current number of txs in mempool in the feerate range unconfirmed for at least target blocks"},
        {RPCResult::Type::NUM, "leftmempool", "number of txs over history horizon in the feerate range that left mempool unconfirmed after target"},
    };
}

/** The horizon objects share one shape; only the description of the key differs. */
RPCResult FeeHorizonDoc(const std::string& key, const std::string& description)
{
    // The optional marks follow the handler of estimaterawfee: a horizon that does not track the
    // target is left out altogether, feerate and pass appear only when a rate was found, errors
    // only when none was, and fail is missing when a rate was found and no range failed. Decay and
    // scale are written on both paths.
    return {RPCResult::Type::OBJ, key, /*optional=*/true, description,
            {
                {RPCResult::Type::NUM, "feerate", /*optional=*/true, "estimate fee rate in " + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::NUM, "decay", "exponential decay (per block) for historical moving average of confirmation data"},
                {RPCResult::Type::NUM, "scale", "The resolution of confirmation targets at this time horizon"},
                {RPCResult::Type::OBJ, "pass", /*optional=*/true, "information about the lowest range of feerates to succeed in meeting the threshold", FeeRangeDoc()},
                {RPCResult::Type::OBJ, "fail", /*optional=*/true, "information about the highest range of feerates to fail to meet the threshold", FeeRangeDoc()},
                {RPCResult::Type::ARR, "errors", /*optional=*/true, "Errors encountered during processing (if there are any)",
                    {
                        {RPCResult::Type::STR, "error", ""},
                    }},
            }};
}

} // namespace

namespace {
/** Counts are decayed averages: two decimals say all a reader can use. */
double RoundFeeRangeCount(double count) { return std::round(count * 100) / 100; }
} // namespace

// Renders a range without judging it, so one whose start is -1 comes out like any other; the
// caller decides whether to show it.
UniValue FeeEstimationRangeToJSON(const EstimationBucketRange& range)
{
    UniValue out{UniValue::VOBJ};
    // std::round takes halves away from zero: a start of 1024.5 is shown as 1025, one of 1024.4 as
    // 1024.
    out.pushKV("startrange", std::round(range.start));
    out.pushKV("endrange", std::round(range.end));
    // A count of 12.3456 is scaled to 1234.56, rounds to 1235 and is shown as 12.35; a count of
    // 0.004 is shown as 0.
    out.pushKV("withintarget", RoundFeeRangeCount(range.withinTarget));
    out.pushKV("totalconfirmed", RoundFeeRangeCount(range.totalConfirmed));
    out.pushKV("inmempool", RoundFeeRangeCount(range.inMempool));
    out.pushKV("leftmempool", RoundFeeRangeCount(range.leftMempool));
    return out;
}

// CRPCCommand runs this factory twice while it is constructed, for the argument names and for the
// command name, and once more on every call, so the factory must stay free of side effects. The
// handler captures nothing and takes its state from the request's context.
RPCHelpMan estimatesmartfee()
{
    return RPCHelpMan{
        "estimatesmartfee",
        "\nEstimates the approximate fee per kilobyte needed for a transaction to begin\n"
        "confirmation within conf_target blocks if possible and return the number of blocks\n"
        "for which the estimate is valid. Uses virtual transaction size as defined\n"
        "in VEP 141 (witness data is discounted).\n",
        {
            {"conf_target", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "Confirmation target in blocks (1 - 1008)"},
            {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"economical"},
             "The fee estimate mode.\n" + common::FeeModesHelp("default mode will be used")},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::NUM, "feerate", /*optional=*/true, "estimate fee rate in " + CURRENCY_UNIT + "/kvB (only present if no errors were encountered)"},
                {RPCResult::Type::ARR, "errors", /*optional=*/true, "Errors encountered during processing (if there are any)",
                    {
                        {RPCResult::Type::STR, "", "error"},
                    }},
                {RPCResult::Type::NUM, "blocks", "block number where estimate was found\n"
                 "The request target will be clamped between 2 and the highest target\n"
                 "fee estimation is able to return based on how long it has been running.\n"
                 "An error is returned if not enough transactions and blocks\n"
                 "have been observed to make an estimate for any number of blocks."},
            }}},
        CliHelpExample("estimatesmartfee", "6") + RpcHelpExample("estimatesmartfee", "6"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CBlockPolicyEstimator& fee_estimator{EnsureAnyFeeEstimator(request.context)};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CTxMemPool& mempool{EnsureMemPool(node)};

            // Everything the caller may already have seen (a block, an accepted transaction) must
            // reach the estimator before it answers.
            CHECK_NONFATAL(mempool.m_opts.signals)->SyncWithValidationInterfaceQueue();

            // The reach of the long horizon is handed to ParseConfTarget as the upper bound, so
            // the limit comes from the estimator and not from the 1008 quoted in the help.
            const unsigned int max_target{fee_estimator.HighestTargetTracked(FeeEstimateHorizon::Long)};
            const unsigned int conf_target{ParseConfTarget(request.params[0], max_target)};
            // An absent or null mode leaves this false, which matches the economical default in
            // the argument table. A recognised mode other than conservative also ends up false; an
            // unrecognised one is an error.
            bool conservative{false};
            if (!request.params[1].isNull()) {
                FeeEstimateMode mode;
                if (!common::ParseFeeMode(request.params[1].get_str(), mode)) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, common::InvalidFeeModeMessage());
                }
                conservative = mode == FeeEstimateMode::CONSERVATIVE;
            }

            UniValue result{UniValue::VOBJ};
            // Filled by the estimator through the pointer. Its usedTarget is what the caller gets
            // as blocks, and it may differ from the conf_target that was asked for.
            FeeEstimateDetail detail;
            const CFeeRate fee{fee_estimator.estimateFeeWithFallback(static_cast<int>(conf_target), &detail, conservative)};
            // The zero test has to come before the minimums are applied: taking the maximum first
            // would turn a missing estimate into the pool's minimum and hide the failure.
            if (fee != CFeeRate{0}) {
                // An estimate this node's own pool would refuse is of no use to the caller.
                const CFeeRate min_mempool_feerate{mempool.RollingMinFeeRate(mempool.m_opts.max_size_bytes)};
                // The highest of the three wins. With an estimate of 500 per kvB, a rolling pool
                // minimum of 1200 and a relay minimum of 1000, the reply is 1200; an estimate of
                // 3000 would be returned unchanged.
                const CFeeRate feerate{std::max({fee, min_mempool_feerate, mempool.m_opts.min_relay_feerate})};
                result.pushKV("feerate", AmountToJson(feerate.GetFeePerK()));
            } else {
                UniValue errors{UniValue::VARR};
                errors.push_back(FEE_NO_ESTIMATE_ERROR);
                result.pushKV("errors", std::move(errors));
            }
            // Written on both paths, so blocks is present beside errors as well.
            result.pushKV("blocks", detail.usedTarget);
            return result;
        },
    };
}

// Reports the estimator's own figures, horizon by horizon. Unlike estimatesmartfee it does not
// raise a rate to the pool or relay minimum, so a rate returned here may be lower than this node
// accepts.
RPCHelpMan estimaterawfee()
{
    return RPCHelpMan{
        "estimaterawfee",
        "\nWARNING: This interface is unstable and may disappear or change!\n"
        "\nWARNING: This is an advanced API call that is tightly coupled to the specific\n"
        "implementation of fee estimation. The parameters it can be called with\n"
        "and the results it returns will change if the internal implementation changes.\n"
        "\nEstimates the approximate fee per kilobyte needed for a transaction to begin\n"
        "confirmation within conf_target blocks if possible. Uses virtual transaction size as\n"
        "defined in VEP 141 (witness data is discounted).\n",
        {
            {"conf_target", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "Confirmation target in blocks (1 - 1008)"},
            {"threshold", RPCArg::Type::NUM, RPCArg::Default{0.95},
             "The proportion of transactions in a given feerate range that must have been\n"
             "confirmed within conf_target in order to consider those feerates as high enough and proceed to check\n"
             "lower buckets."},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "Results are returned for any horizon which tracks blocks up to the confirmation target",
            {
                FeeHorizonDoc("short", "estimate for short time horizon"),
                FeeHorizonDoc("medium", "estimate for medium time horizon"),
                FeeHorizonDoc("long", "estimate for long time horizon"),
            }}},
        CliHelpExample("estimaterawfee", "6 0.9"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CBlockPolicyEstimator& fee_estimator{EnsureAnyFeeEstimator(request.context)};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};

            // As for estimatesmartfee: the estimator first takes in every event already raised.
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();

            const unsigned int max_target{fee_estimator.HighestTargetTracked(FeeEstimateHorizon::Long)};
            const unsigned int conf_target{ParseConfTarget(request.params[0], max_target)};
            // Has to stay equal to the default in the argument table, which is not read here. Both
            // ends of the range are valid: 0 and 1 pass, 1.01 is refused.
            double threshold{0.95};
            if (!request.params[1].isNull()) threshold = request.params[1].get_real();
            // Written so that NaN fails too.
            if (!(threshold >= 0 && threshold <= 1)) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid threshold");

            UniValue result{UniValue::VOBJ};
            // If the horizons tracked 12, 48 and 1008 blocks, a target of 30 would leave out short
            // and give entries for medium and long. The order of this array is also the order of
            // the keys in the reply.
            for (const FeeEstimateHorizon horizon :
                 std::array{FeeEstimateHorizon::Short, FeeEstimateHorizon::Medium, FeeEstimateHorizon::Long}) {
                // Only the horizons that track the target answer.
                if (fee_estimator.HighestTargetTracked(horizon) < conf_target) continue;

                // Declared inside the loop so that each horizon starts with a fresh result and
                // cannot show figures left from the one before.
                EstimationResult detail;
                const CFeeRate fee{fee_estimator.estimateRawFee(static_cast<int>(conf_target), threshold, horizon, &detail)};
                UniValue horizon_result{UniValue::VOBJ};
                // Both ranges are rendered before the outcome is known; each is then moved at most
                // once, in whichever branch runs.
                UniValue pass{FeeEstimationRangeToJSON(detail.pass)};
                UniValue fail{FeeEstimationRangeToJSON(detail.fail)};
                if (fee != CFeeRate{0}) {
                    horizon_result.pushKV("feerate", AmountToJson(fee.GetFeePerK()));
                    horizon_result.pushKV("decay", detail.decay);
                    horizon_result.pushKV("scale", static_cast<int>(detail.scale));
                    horizon_result.pushKV("pass", std::move(pass));
                    // A start of -1 means every range evaluated met the threshold.
                    if (detail.fail.start != -1) horizon_result.pushKV("fail", std::move(fail));
                } else {
                    // Without a rate there is no passing range to show, so pass is dropped, and
                    // fail is written without the start test of the other branch.
                    horizon_result.pushKV("decay", detail.decay);
                    horizon_result.pushKV("scale", static_cast<int>(detail.scale));
                    horizon_result.pushKV("fail", std::move(fail));
                    UniValue errors{UniValue::VARR};
                    errors.push_back(FEE_NO_RAW_ESTIMATE_ERROR);
                    horizon_result.pushKV("errors", std::move(errors));
                }
                // These keys have to match the short, medium and long named in the result
                // description.
                result.pushKV(StringForFeeEstimateHorizon(horizon), std::move(horizon_result));
            }
            return result;
        },
    };
}

RPCHelpMan savefeeestimates()
{
    return RPCHelpMan{
        "savefeeestimates",
        "\nDumps the fee estimates to disk. It will fail until the previous dump is fully loaded.\n",
        {},
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("savefeeestimates", "") + RpcHelpExample("savefeeestimates", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // One dump at a time: two writers truncating the same file would interleave.
            static GlobalMutex dump_mutex;
            // The mutex is static, so one instance serves calls from all threads, and it is held
            // until the handler returns, which covers the whole dump. A second caller waits its
            // turn and then writes its own dump.
            LOCK(dump_mutex);
            CBlockPolicyEstimator& fee_estimator{EnsureAnyFeeEstimator(request.context)};
            // A failed flush becomes an error reply, so a null result means the estimator reported
            // success.
            if (!fee_estimator.FlushFeeEstimates()) {
                throw MakeJsonRpcError(RPC_MISC_ERROR, "Unable to dump fee estimates to disk");
            }
            return UniValue{};
        },
    };
}

// Only the category is chosen in these rows. The command name is taken from the RPCHelpMan each
// factory returns, so renaming a command is done in its factory.
void RegisterFeeRPCs(RPCCommandTable& table)
{
    // Built on the first call and kept: the table holds plain pointers.
    static const CRPCCommand commands[]{
        {"util", &estimatesmartfee},
        {"util", &savefeeestimates},
        {"hidden", &estimaterawfee},
    };
    // The loop variable has to be a reference, because the table keeps the address it is given. A
    // copy would leave the table pointing at a variable that is gone after the iteration.
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
