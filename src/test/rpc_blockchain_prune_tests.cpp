// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Prune locks set over RPC in process: which changes reach the block index database, and when.

#include <rpc/blockchain.h>

#include <node/blockstorage.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <sync.h>
#include <test/util/mining.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <univalue/univalue.h>
#include <util/durable_steps.h>
#include <util/fs.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

StdMutex g_prune_rpc_steps_mutex;
std::vector<std::string> g_prune_rpc_steps;

void PruneRpcRecordStep(util::DurableStep step, const fs::path& path)
{
    const char* kind{step == util::DurableStep::SYNCED_BATCH ? "batch" : step == util::DurableStep::FILE_SYNC ? "sync" : "other"};
    std::lock_guard<std::mutex> lock{g_prune_rpc_steps_mutex};
    g_prune_rpc_steps.push_back(std::string{kind} + " " + fs::PathToString(path.filename()));
}

/** Records every durable step while it lives. */
struct PruneRpcStepRecorder {
    PruneRpcStepRecorder()
    {
        Clear();
        util::SetDurableStepObserver(PruneRpcRecordStep);
    }
    ~PruneRpcStepRecorder() { util::SetDurableStepObserver(nullptr); }
    PruneRpcStepRecorder(const PruneRpcStepRecorder&) = delete;
    PruneRpcStepRecorder& operator=(const PruneRpcStepRecorder&) = delete;

    void Clear()
    {
        std::lock_guard<std::mutex> lock{g_prune_rpc_steps_mutex};
        g_prune_rpc_steps.clear();
    }
    std::vector<std::string> Steps()
    {
        std::lock_guard<std::mutex> lock{g_prune_rpc_steps_mutex};
        return g_prune_rpc_steps;
    }
};

/** A regtest node on disk with the blockchain commands in a table of its own. */
struct PruneRpcNode {
    ::TempDir dir{"tw_rpc_prune"};
    MiningTestNode test_node;
    RPCCommandTable table;

    PruneRpcNode() : test_node{dir.path()}
    {
        RegisterBlockchainRPCs(table);
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    }

    node::BlockManager& Blockman() { return test_node.node.chainman->m_blockman; }

    UniValue Call(const std::string& method, const std::string& params)
    {
        JSONRPCRequest req;
        req.strMethod = method;
        UniValue parsed;
        Assert(parsed.read(params));
        req.params = parsed;
        req.context = &test_node.node;
        return table.execute(req);
    }

    /** The locks the block index database holds now. */
    node::PruneLockMap Stored()
    {
        node::PruneLockMap locks;
        LOCK(::cs_main);
        EXPECT_TRUE(Blockman().m_tree_db->LoadPruneLocks(locks, test_node.interrupt));
        return locks;
    }
};

TEST(RpcBlockchainPrune, SyncedLockIsWrittenWithASyncedBatch)
{
    PruneRpcNode node;
    PruneRpcStepRecorder recorder;

    // With sync, the record is in the database and the write was a synced batch of the block index.
    EXPECT_EQ(node.Call("setprunelock", R"(["backup", {"desc": "keep", "height": [5, 9], "sync": true}])").write(),
              R"({"success":true})");
    EXPECT_EQ(recorder.Steps(), std::vector<std::string>{"batch index"});
    ASSERT_EQ(node.Stored().count("backup"), 1U);
    EXPECT_EQ(node.Stored().at("backup").desc, "keep");
    EXPECT_EQ(node.Stored().at("backup").height_first, 5U);
    EXPECT_EQ(node.Stored().at("backup").height_last, 9U);

    // Without sync nothing is written until the next block index write.
    recorder.Clear();
    EXPECT_EQ(node.Call("setprunelock", R"(["later", {"desc": "d", "height": 7}])").write(), R"({"success":true})");
    EXPECT_TRUE(recorder.Steps().empty());
    EXPECT_EQ(node.Stored().count("later"), 0U);
    ASSERT_TRUE(WITH_LOCK(::cs_main, return node.Blockman().WriteBlockIndexDB()));
    EXPECT_EQ(node.Stored().count("later"), 1U);

    // A temporary lock never reaches the disk, whatever "sync" says.
    recorder.Clear();
    EXPECT_EQ(node.Call("setprunelock", R"(["scratch", {"desc": "t", "height": 3, "sync": true, "temporary": true}])").write(),
              R"({"success":true})");
    EXPECT_TRUE(recorder.Steps().empty());
    EXPECT_EQ(node.Stored().count("scratch"), 0U);
    EXPECT_TRUE(WITH_LOCK(::cs_main, return node.Blockman().PruneLockExists("scratch")));
}

TEST(RpcBlockchainPrune, StoredLockTurnedTemporaryAndDeletedLeavesTheDatabase)
{
    PruneRpcNode node;
    EXPECT_EQ(node.Call("setprunelock", R"(["wallet", {"desc": "w", "height": 10, "sync": true}])").write(), R"({"success":true})");
    ASSERT_EQ(node.Stored().count("wallet"), 1U);

    // Made temporary without sync, the record goes at once.
    EXPECT_EQ(node.Call("setprunelock", R"(["wallet", {"desc": "w", "height": 11, "temporary": true}])").write(),
              R"({"success":true})");
    EXPECT_EQ(node.Stored().count("wallet"), 0U);
    EXPECT_EQ(node.Call("listprunelocks", "[]").write(),
              R"({"prune_locks":[{"id":"wallet","desc":"w","height":[11],"temporary":true}]})");

    // Deleting: a present id reports true, a missing one false; "*" reports true even when empty.
    EXPECT_EQ(node.Call("setprunelock", R"(["stored", {"desc": "s", "height": [0, 4], "sync": true}])").write(),
              R"({"success":true})");
    EXPECT_EQ(node.Call("setprunelock", R"(["stored", {"height": []}])").write(), R"({"success":true})");
    EXPECT_EQ(node.Stored().count("stored"), 0U);
    EXPECT_EQ(node.Call("setprunelock", R"(["stored", {}])").write(), R"({"success":false})");
    EXPECT_EQ(node.Call("setprunelock", R"(["*", {"height": [null]}])").write(), R"({"success":true})");
    EXPECT_EQ(node.Call("listprunelocks", "[]").write(), R"({"prune_locks":[]})");
    EXPECT_EQ(node.Call("setprunelock", R"(["*", {}])").write(), R"({"success":true})");
}

} // namespace
