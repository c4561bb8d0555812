// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/fees.h>

#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <scheduler.h>
#include <test/util/forced_settings.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/moneystr.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rpc_fees_tests {

/** The three fee commands in a table of their own, registered as start-up does. */
RPCCommandTable& FeeTable()
{
    static RPCCommandTable table;
    static std::once_flag registered;
    std::call_once(registered, [] { RegisterFeeRPCs(table); });
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    return table;
}

UniValue Params(const std::string& json)
{
    UniValue v;
    Assert(v.read(json));
    return v;
}

CTransactionRef FeeRpcTx(uint32_t n)
{
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    mtx.vin[0].prevout.n = n;
    mtx.nLockTime = n;
    return MakeTransactionRef(std::move(mtx));
}

struct NodeParts {
    bool estimator{true};
    bool mempool{true};
    bool pool_signals{true};
    bool node_signals{true};
    CFeeRate min_relay{1000};
};

/**
 * A node context with the parts the fee commands reach: a fee estimator listening to validation
 * signals served by a real scheduler thread, and a pool. Events raised through Added/Block stay
 * queued until something waits for the queue, as on a running node.
 */
class FeeRpcNode
{
public:
    ::TempDir dir{"tw_rpc_fees"};
    ForcedSettings settings;
    node::NodeContext node;

    explicit FeeRpcNode(const NodeParts& parts = {})
    {
        settings.Force("-rpcdoccheck", true);
        node.scheduler = std::make_unique<CScheduler>();
        CScheduler& scheduler{*node.scheduler};
        scheduler.m_service_thread = std::thread{[&scheduler] { scheduler.RunServiceLoop(); }};
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
        if (parts.estimator) {
            node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(dir.path() / "fee_estimates.dat", false);
            node.validation_signals->RegisterValidationInterface(node.fee_estimator.get());
        }
        if (parts.mempool) {
            CTxMemPool::Options opts;
            opts.min_relay_feerate = parts.min_relay;
            if (parts.pool_signals) opts.signals = node.validation_signals.get();
            bilingual_str error;
            node.mempool = std::make_unique<CTxMemPool>(opts, error);
            Assert(error.empty());
        }
        if (!parts.node_signals) m_detached_signals = std::move(node.validation_signals);
    }

    ~FeeRpcNode()
    {
        ValidationSignals& signals{node.validation_signals ? *node.validation_signals : *m_detached_signals};
        signals.UnregisterAll();
        node.scheduler->stop();
        node.mempool.reset();
        node.fee_estimator.reset();
    }

    ValidationSignals& Signals() { return node.validation_signals ? *node.validation_signals : *m_detached_signals; }
    CBlockPolicyEstimator& Estimator() { return *node.fee_estimator; }

    /** `count` transactions of `rate` per 1000 virtual bytes entering now, confirmed `wait` blocks later. */
    void Add(int count, CAmount rate, unsigned int wait)
    {
        for (int i = 0; i < count; ++i) {
            const CTransactionRef tx{FeeRpcTx(m_next_id++)};
            Signals().TransactionAddedToMempool(
                NewMempoolTransactionInfo{tx, rate, 1000, static_cast<int32_t>(m_height), {}, false, true, true}, m_next_id);
            m_due[m_height + wait].emplace_back(tx, rate, 1000, m_height);
        }
    }
    /** Connects the next block with the transactions due in it. */
    void Block()
    {
        ++m_height;
        Signals().MempoolTransactionsRemovedForBlock(m_due[m_height], m_height);
        m_due.erase(m_height);
    }
    unsigned int Height() const { return m_height; }

    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        JSONRPCRequest request;
        request.strMethod = method;
        request.params = Params(params);
        request.context = &node;
        return FeeTable().execute(request);
    }

    /** (code, message) of a call that must fail. */
    std::pair<int, std::string> Error(const std::string& method, const std::string& params = "[]")
    {
        try {
            Call(method, params);
        } catch (const UniValue& error) {
            return {error["code"].getInt<int>(), error["message"].get_str()};
        }
        return {0, "no error"};
    }

private:
    std::unique_ptr<ValidationSignals> m_detached_signals;
    uint32_t m_next_id{1};
    unsigned int m_height{0};
    std::map<unsigned int, std::vector<RemovedMempoolTransactionInfo>> m_due;
};

/** 20000 confirm in the next block, 5000 five blocks after entry; up to height 40. */
void FeeRpcTwoRates(FeeRpcNode& node)
{
    while (node.Height() < 40) {
        node.Block();
        node.Add(10, 20000, 1);
        node.Add(10, 5000, 5);
    }
}

std::vector<std::string> Keys(const UniValue& obj) { return obj.get_keys(); }

double Rounded2(double x) { return std::round(x * 100) / 100; }

/** The range object as the command must show the estimator's record. */
void ExpectRange(const UniValue& json, const EstimationBucketRange& range)
{
    EXPECT_EQ(Keys(json), (std::vector<std::string>{"startrange", "endrange", "withintarget", "totalconfirmed",
                                                    "inmempool", "leftmempool"}));
    EXPECT_EQ(json["startrange"].get_real(), std::round(range.start));
    EXPECT_EQ(json["endrange"].get_real(), std::round(range.end));
    EXPECT_EQ(json["withintarget"].get_real(), Rounded2(range.withinTarget));
    EXPECT_EQ(json["totalconfirmed"].get_real(), Rounded2(range.totalConfirmed));
    EXPECT_EQ(json["inmempool"].get_real(), Rounded2(range.inMempool));
    EXPECT_EQ(json["leftmempool"].get_real(), Rounded2(range.leftMempool));
}

TEST(RpcFees, RangeJsonRoundsBoundsToIntegersAndCountsToTwoDecimals)
{
    EstimationBucketRange range;
    range.start = 4764.4;
    range.end = 5003.5;
    range.withinTarget = 3.14159;
    range.totalConfirmed = 0.125; // a half away from zero
    range.inMempool = 40;
    range.leftMempool = 2.994;
    const UniValue json{FeeEstimationRangeToJSON(range)};
    EXPECT_EQ(json.write(), "{\"startrange\":4764,\"endrange\":5004,\"withintarget\":3.14,\"totalconfirmed\":0.13,"
                            "\"inmempool\":40,\"leftmempool\":2.99}");
    // An unset range keeps its -1 markers.
    EXPECT_EQ(FeeEstimationRangeToJSON(EstimationBucketRange{}).write(),
              "{\"startrange\":-1,\"endrange\":-1,\"withintarget\":0,\"totalconfirmed\":0,\"inmempool\":0,\"leftmempool\":0}");
}

TEST(RpcFees, NoDataAnswersErrorsWithTargetsAndHorizonShapes)
{
    FeeRpcNode node;
    for (const std::string params : {"[1]", "[6]", "[1008, \"conservative\"]"}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(node.Call("estimatesmartfee", params).write(),
                  "{\"errors\":[\"Insufficient data or no feerate found\"],\"blocks\":0}");
    }

    // Every horizon tracks 6: each answers its decay and scale, a failing range and the error.
    const UniValue raw{node.Call("estimaterawfee", "[6]")};
    EXPECT_EQ(Keys(raw), (std::vector<std::string>{"short", "medium", "long"}));
    const std::vector<std::pair<std::string, std::string>> shapes{
        {"short", "\"decay\":0.962,\"scale\":1"}, {"medium", "\"decay\":0.9952,\"scale\":2"},
        {"long", "\"decay\":0.99931,\"scale\":24"}};
    for (const auto& [name, decay_scale] : shapes) {
        SCOPED_TRACE(name);
        const UniValue& h{raw[name]};
        EXPECT_EQ(Keys(h), (std::vector<std::string>{"decay", "scale", "fail", "errors"}));
        EXPECT_NE(h.write().find(decay_scale), std::string::npos) << h.write();
        EXPECT_EQ(h["errors"].write(), "[\"Insufficient data or no feerate found which meets threshold\"]");
    }
}

TEST(RpcFees, ArgumentErrors)
{
    FeeRpcNode node;
    const std::string bad_target{"Invalid conf_target, must be between 1 and 1008"};
    for (const std::string method : {"estimatesmartfee", "estimaterawfee"}) {
        SCOPED_TRACE(method);
        for (const std::string target : {"0", "-1", "1009"}) {
            EXPECT_EQ(node.Error(method, "[" + target + "]"), std::make_pair(-8, bad_target));
        }
        EXPECT_EQ(node.Error(method, "[2147483648]"), std::make_pair(-1, std::string{"JSON integer out of range"}));
        EXPECT_EQ(node.Error(method, "[\"6\"]").first, -3);
    }
    EXPECT_EQ(node.Error("estimatesmartfee", "[6, \"fast\"]"),
              std::make_pair(-8, std::string{"Invalid estimate_mode parameter, must be one of: \"unset\", "
                                             "\"economical\", \"conservative\""}));
    for (const std::string mode : {"ECONOMICAL", "Unset", "conservative", "eConomical"}) {
        EXPECT_EQ(node.Call("estimatesmartfee", "[6, \"" + mode + "\"]")["blocks"].getInt<int>(), 0) << mode;
    }
    for (const std::string threshold : {"1.5", "-0.1", "1.0000001"}) {
        EXPECT_EQ(node.Error("estimaterawfee", "[6, " + threshold + "]"), std::make_pair(-8, std::string{"Invalid threshold"}))
            << threshold;
    }
    for (const std::string threshold : {"0", "1", "0.5"}) {
        EXPECT_EQ(Keys(node.Call("estimaterawfee", "[6, " + threshold + "]")).size(), 3U) << threshold;
    }
}

TEST(RpcFees, RawHorizonsPresentOnlyWhenTheyTrackTheTarget)
{
    FeeRpcNode node;
    const std::vector<std::pair<int, std::vector<std::string>>> cases{
        {1, {"short", "medium", "long"}}, {12, {"short", "medium", "long"}}, {13, {"medium", "long"}},
        {48, {"medium", "long"}},         {49, {"long"}},                    {1008, {"long"}},
    };
    for (const auto& [target, keys] : cases) {
        EXPECT_EQ(Keys(node.Call("estimaterawfee", "[" + std::to_string(target) + "]")), keys) << target;
    }
}

TEST(RpcFees, EstimatesWaitForQueuedEventsAndMatchTheEstimator)
{
    FeeRpcNode node;
    // Hold the queue behind a gate, then queue forty blocks of events behind it.
    std::promise<void> gate;
    std::shared_future<void> gate_open{gate.get_future()};
    node.Signals().QueueCallback([gate_open] { gate_open.wait(); });
    FeeRpcTwoRates(node);

    auto call{std::async(std::launch::async, [&node] { return node.Call("estimatesmartfee", "[2]"); })};
    // The command waits for the queue rather than answer from stale statistics.
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds{100}), std::future_status::timeout);
    gate.set_value();
    const UniValue smart{call.get()};
    EXPECT_EQ(smart.write(), "{\"feerate\":0.00020000,\"blocks\":2}");

    // Targets the estimator cannot serve yet are lowered: 40 blocks seen from height 2 serve 19.
    for (const bool conservative : {false, true}) {
        for (const int target : {1, 5, 500}) {
            SCOPED_TRACE(testing::Message() << "target " << target << " conservative " << conservative);
            FeeEstimateDetail detail;
            const CFeeRate direct{node.Estimator().estimateFeeWithFallback(target, &detail, conservative)};
            const UniValue reply{node.Call("estimatesmartfee", "[" + std::to_string(target) + ", \"" +
                                                                   (conservative ? "conservative" : "economical") + "\"]")};
            EXPECT_EQ(reply["feerate"].getValStr(), AmountToJson(direct.GetFeePerK()).getValStr());
            EXPECT_EQ(reply["blocks"].getInt<int>(), detail.usedTarget);
        }
    }
    EXPECT_EQ(node.Call("estimatesmartfee", "[500]")["blocks"].getInt<int>(), 19);
    // No mode, "unset" and "economical" are one estimate.
    EXPECT_EQ(node.Call("estimatesmartfee", "[5]").write(), node.Call("estimatesmartfee", "[5, \"unset\"]").write());
    EXPECT_EQ(node.Call("estimatesmartfee", "[5]").write(), node.Call("estimatesmartfee", "[5, \"economical\"]").write());

    // Within one block only the 20000 range passes; the 5000 range below it fails.
    const UniValue raw{node.Call("estimaterawfee", "[1]")};
    for (const auto horizon : {FeeEstimateHorizon::Short, FeeEstimateHorizon::Medium, FeeEstimateHorizon::Long}) {
        const std::string name{StringForFeeEstimateHorizon(horizon)};
        SCOPED_TRACE(name);
        EstimationResult detail;
        const CFeeRate direct{node.Estimator().estimateRawFee(1, 0.95, horizon, &detail)};
        const UniValue& h{raw[name]};
        if (direct == CFeeRate{0}) {
            EXPECT_EQ(Keys(h), (std::vector<std::string>{"decay", "scale", "fail", "errors"}));
            ExpectRange(h["fail"], detail.fail);
            continue;
        }
        EXPECT_EQ(Keys(h), (std::vector<std::string>{"feerate", "decay", "scale", "pass", "fail"}));
        EXPECT_EQ(h["feerate"].getValStr(), AmountToJson(direct.GetFeePerK()).getValStr());
        EXPECT_EQ(h["decay"].get_real(), detail.decay);
        EXPECT_EQ(h["scale"].getInt<unsigned int>(), detail.scale);
        ExpectRange(h["pass"], detail.pass);
        ExpectRange(h["fail"], detail.fail);
    }
    EXPECT_EQ(raw["short"]["feerate"].getValStr(), "0.00020000");
    // Bucket bounds 19613.1 and 4764.9, shown whole.
    EXPECT_EQ(raw["short"]["pass"]["startrange"].getInt<int>(), 19613);
    EXPECT_EQ(raw["short"]["fail"]["startrange"].getInt<int>(), 4765);
    EXPECT_EQ(raw["short"]["fail"]["inmempool"].get_real(), 40);
}

TEST(RpcFees, PassWithoutFailWhenTheLowestBucketPasses)
{
    FeeRpcNode node;
    // Every transaction pays 1000 per 1000 virtual bytes, the lowest bucket, and confirms at once.
    while (node.Height() < 30) {
        node.Block();
        node.Add(10, 1000, 1);
    }
    const UniValue h{node.Call("estimaterawfee", "[1]")["short"]};
    EXPECT_EQ(Keys(h), (std::vector<std::string>{"feerate", "decay", "scale", "pass"}));
    EXPECT_EQ(h["feerate"].getValStr(), "0.00001000");
    // The passing range grew from the top bucket down to the lowest, which holds all the data.
    EXPECT_EQ(h["pass"]["startrange"].getInt<int>(), 0);
    EXPECT_EQ(h["pass"]["endrange"].get_real(), 1e99);
}

TEST(RpcFees, SmartEstimateRaisedToTheRelayFloorButRawIsNot)
{
    FeeRpcNode node{NodeParts{.min_relay = CFeeRate{50000}}};
    FeeRpcTwoRates(node);
    EXPECT_EQ(node.Call("estimatesmartfee", "[2]").write(), "{\"feerate\":0.00050000,\"blocks\":2}");
    EXPECT_EQ(node.Call("estimaterawfee", "[1]")["short"]["feerate"].getValStr(), "0.00020000");
    // A floor is never an answer of its own: no estimate stays no estimate.
    FeeRpcNode empty{NodeParts{.min_relay = CFeeRate{50000}}};
    EXPECT_EQ(empty.Call("estimatesmartfee", "[2]").write(),
              "{\"errors\":[\"Insufficient data or no feerate found\"],\"blocks\":0}");
}

TEST(RpcFees, SaveWritesTheFileAndReportsAFailedWrite)
{
    FeeRpcNode node;
    FeeRpcTwoRates(node);
    // Unlike the estimates, the dump does not wait for the queue: the test does.
    node.Signals().SyncWithValidationInterfaceQueue();
    const fs::path path{node.dir.path() / "fee_estimates.dat"};
    EXPECT_TRUE(node.Call("savefeeestimates").isNull());
    ASSERT_TRUE(fs::exists(path));
    EXPECT_GT(fs::file_size(path), 0U);
    // The file carries the statistics.
    CBlockPolicyEstimator reread{path, false};
    EXPECT_EQ(reread.estimateRawFee(1, 0.95, FeeEstimateHorizon::Short), CFeeRate{20000});

    // A directory in the file's place cannot be opened for writing, even by root.
    fs::remove(path);
    fs::create_directories(path);
    EXPECT_EQ(node.Error("savefeeestimates"), std::make_pair(-1, std::string{"Unable to dump fee estimates to disk"}));
    // The estimator carries on.
    EXPECT_EQ(node.Call("estimatesmartfee", "[2]")["feerate"].getValStr(), "0.00020000");
    EXPECT_EQ(node.Error("savefeeestimates", "[1]").first, -1); // help text: no arguments taken
}

TEST(RpcFees, MissingNodePartsAreReported)
{
    struct Case {
        NodeParts parts;
        std::string method;
        int code;
        std::string message; // the whole message, or a part of an internal-bug text
    };
    const std::vector<Case> cases{
        {{.estimator = false}, "estimatesmartfee", -32603, "Fee estimation disabled"},
        {{.estimator = false}, "estimaterawfee", -32603, "Fee estimation disabled"},
        {{.estimator = false}, "savefeeestimates", -32603, "Fee estimation disabled"},
        {{.mempool = false}, "estimatesmartfee", -33, "Mempool disabled or instance not found"},
        {{.pool_signals = false}, "estimatesmartfee", -1, "mempool.m_opts.signals"},
        {{.node_signals = false}, "estimaterawfee", -1, "node.validation_signals"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.message);
        FeeRpcNode node{c.parts};
        const std::string params{c.method == "savefeeestimates" ? "[]" : "[6]"};
        const auto [code, message] = node.Error(c.method, params);
        EXPECT_EQ(code, c.code);
        if (c.code == -1) {
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
    // Without a node context at all.
    JSONRPCRequest request;
    request.strMethod = "estimatesmartfee";
    request.params = Params("[6]");
    try {
        FeeTable().execute(request);
        ADD_FAILURE() << "no error";
    } catch (const UniValue& error) {
        EXPECT_EQ(error["message"].get_str(), "Node context not found");
    }
}

TEST(RpcFees, TableRowsAndHelpListing)
{
    RPCCommandTable table;
    RegisterFeeRPCs(table);
    EXPECT_EQ(table.listCommands(), (std::vector<std::string>{"estimaterawfee", "estimatesmartfee", "savefeeestimates"}));
    JSONRPCRequest help_request;
    const std::string listing{table.help("", help_request)};
    EXPECT_NE(listing.find("== Util =="), std::string::npos) << listing;
    EXPECT_NE(listing.find("estimatesmartfee conf_target"), std::string::npos) << listing;
    EXPECT_NE(listing.find("savefeeestimates"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("estimaterawfee"), std::string::npos) << listing;
    // Help for the hidden command by name still works.
    EXPECT_NE(table.help("estimaterawfee", help_request).find("WARNING: This interface is unstable"), std::string::npos);
}

} // namespace rpc_fees_tests
