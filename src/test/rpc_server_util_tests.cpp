// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/server_util.h>

#include <common/args.h>
#include <interfaces/mining.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <policy/fees.h>
#include <rpc/request.h>
#include <test/util/chainman.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/translation.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks the accessors that fetch node components from a NodeContext or from a request's std::any,
// either by the address they return or by the JSON-RPC error they throw. ServerUtilRaised runs one
// call and folds its outcome into a code and message pair, so tables of failures can be compared
// with EXPECT_EQ. The tests move from contexts that give no node, through a node with no
// components set, to a node that has them and then loses its mempool.
struct ServerUtilError {
    int code{0};
    std::string message;
    bool operator==(const ServerUtilError&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the struct's
// namespace; it makes a mismatch print as code and message.
std::ostream& operator<<(std::ostream& os, const ServerUtilError& e)
{
    return os << "{" << e.code << ", \"" << e.message << "\"}";
}

/** The JSON-RPC error f raises; {0, "none"} when it raises nothing. */
ServerUtilError ServerUtilRaised(const std::function<void()>& f)
{
    try {
        f();
    } catch (const UniValue& error) {
        // The keys are compared as an ordered vector, so an extra key or message before code fails
        // too. Only UniValue is caught here; another exception type escapes to the test.
        EXPECT_EQ(error.get_keys(), (std::vector<std::string>{"code", "message"}));
        return {error["code"].getInt<int>(), error["message"].get_str()};
    }
    return {0, "none"};
}

// -32603 is the JSON-RPC code for an internal error.
const ServerUtilError SERVER_UTIL_NO_CONTEXT{-32603, "Node context not found"};

/** Every request-context accessor, named for the failure messages. */
const std::vector<std::pair<std::string, std::function<void(const std::any&)>>>& ServerUtilAnyAccessors()
{
    // Built once, on the first call, so the returned reference stays valid. The lambdas drop each
    // accessor's result, which lets functions with different return types share one signature.
    static const std::vector<std::pair<std::string, std::function<void(const std::any&)>>> accessors{
        {"EnsureAnyNodeContext", [](const std::any& c) { EnsureAnyNodeContext(c); }},
        {"EnsureAnyMemPool", [](const std::any& c) { EnsureAnyMemPool(c); }},
        {"EnsureAnyArgsman", [](const std::any& c) { EnsureAnyArgsman(c); }},
        {"EnsureAnyChainman", [](const std::any& c) { EnsureAnyChainman(c); }},
        {"EnsureAnyFeeEstimator", [](const std::any& c) { EnsureAnyFeeEstimator(c); }},
    };
    return accessors;
}

TEST(RpcServerUtil, ContextsWithoutANode)
{
    node::NodeContext node;
    const node::NodeContext* const_node{&node};
    struct Row {
        std::string what;
        std::any context;
    };
    // std::any gives its value back only for the exact stored type, with no pointer conversions,
    // so const NodeContext* and void* do not match NodeContext*. The null row has the right type
    // and must still be refused.
    const Row rows[] = {
        {"empty", std::any{}},
        {"an integer", std::any{42}},
        {"a pointer to const", std::any{const_node}},
        {"the context by value's address as void*", std::any{static_cast<void*>(&node)}},
        {"a null pointer", std::any{static_cast<node::NodeContext*>(nullptr)}},
        {"a reference wrapper", std::any{std::ref(node)}},
    };
    for (const Row& row : rows) {
        for (const auto& [name, accessor] : ServerUtilAnyAccessors()) {
            // The init-capture gives the lambda a real reference to the structured binding, which
            // some compilers cannot capture by default. Component accessors must report the
            // missing node here, not their own missing component.
            EXPECT_EQ(ServerUtilRaised([&, &accessor = accessor] { accessor(row.context); }), SERVER_UTIL_NO_CONTEXT) << name << ", " << row.what;
        }
    }
    // A fresh request carries no node.
    const JSONRPCRequest request;
    EXPECT_EQ(ServerUtilRaised([&] { EnsureAnyNodeContext(request.context); }), SERVER_UTIL_NO_CONTEXT);
}

TEST(RpcServerUtil, MissingComponents)
{
    node::NodeContext node;
    JSONRPCRequest request;
    // The context holds a plain pointer, so node must outlive the request, and copying the request
    // copies just the pointer.
    request.context = &node;
    EXPECT_EQ(&EnsureAnyNodeContext(request.context), &node);
    // A copied request points at the same node.
    const JSONRPCRequest copy{request};
    EXPECT_EQ(&EnsureAnyNodeContext(copy.context), &node);

    struct Row {
        std::string name;
        std::function<void()> node_form;
        std::function<void()> any_form;
        ServerUtilError error;
    };
    // Both forms of an accessor must raise the same error. Only the mempool row has code -33; the
    // others use -32603.
    const Row rows[] = {
        {"mempool", [&] { EnsureMemPool(node); }, [&] { EnsureAnyMemPool(request.context); },
         {-33, "Mempool disabled or instance not found"}},
        {"args", [&] { EnsureArgsman(node); }, [&] { EnsureAnyArgsman(request.context); }, {-32603, "Node args not found"}},
        {"chainman", [&] { EnsureChainman(node); }, [&] { EnsureAnyChainman(request.context); },
         {-32603, "Node chainman not found"}},
        {"fee estimator", [&] { EnsureFeeEstimator(node); }, [&] { EnsureAnyFeeEstimator(request.context); },
         {-32603, "Fee estimation disabled"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ServerUtilRaised(row.node_form), row.error) << row.name;
        EXPECT_EQ(ServerUtilRaised(row.any_form), row.error) << row.name;
    }
    // The mining interface has the node form only.
    EXPECT_EQ(ServerUtilRaised([&] { EnsureMining(node); }), (ServerUtilError{-32603, "Node miner not found"}));
}

TEST(RpcServerUtil, PresentComponents)
{
    ::TempDir dir{"tw_rpc_server_util"};
    TestChainmanEnv env;
    node::NodeContext node;
    ArgsManager args;
    node.args = &args;
    bilingual_str error;
    node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    // ASSERT ends the test here if the mempool options were rejected, before anything uses the
    // pool.
    ASSERT_TRUE(error.empty());
    node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(dir / "fee_estimates.dat", /*accept_stale=*/false);
    std::unique_ptr<TestChainstateManager> chainman{env.Make()};
    // Ownership moves to the node and the local pointer is left null, so later checks compare with
    // node.chainman.
    node.chainman = std::move(chainman);

    std::any context{&node};
    // Comparing addresses proves that the accessors hand out the node's own objects, not copies.
    EXPECT_EQ(&EnsureMemPool(node), node.mempool.get());
    EXPECT_EQ(&EnsureAnyMemPool(context), node.mempool.get());
    EXPECT_EQ(&EnsureArgsman(node), &args);
    EXPECT_EQ(&EnsureAnyArgsman(context), &args);
    EXPECT_EQ(&EnsureChainman(node), node.chainman.get());
    EXPECT_EQ(&EnsureAnyChainman(context), node.chainman.get());
    EXPECT_EQ(&EnsureFeeEstimator(node), node.fee_estimator.get());
    EXPECT_EQ(&EnsureAnyFeeEstimator(context), node.fee_estimator.get());
    node.mining = interfaces::CreateMiningInterface(node);
    EXPECT_EQ(&EnsureMining(node), node.mining.get());
    EXPECT_EQ(EnsureMining(node).context(), &node);

    // Each accessor asks for its own member only.
    node.mempool.reset();
    // The std::any still points at the same node, so the reset shows at once without rebuilding
    // the context.
    EXPECT_EQ(ServerUtilRaised([&] { EnsureAnyMemPool(context); }), (ServerUtilError{-33, "Mempool disabled or instance not found"}));
    EXPECT_EQ(&EnsureAnyChainman(context), node.chainman.get());
    node.chainman.reset();
    node.fee_estimator.reset();
}

} // namespace
