// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/blockchain.h>

#include <chain.h>
#include <interfaces/mining.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <flatfile.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <tinyformat.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/logcapture.h>
#include <test/util/mining.h>
#include <test/util/tempdir.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

CScript BcCtlScript(unsigned char fill) { return CScript() << OP_0 << std::vector<unsigned char>(20, fill); }

/** A regtest node with the blockchain commands in a table of its own. */
struct BcCtlNode {
    ::TempDir dir{"tw_rpc_bcctl"};
    MiningTestNode test_node;
    RPCCommandTable table;

    explicit BcCtlNode(int32_t script_threads = 0) : test_node{dir.path(), {}, script_threads}
    {
        RegisterBlockchainRPCs(table);
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    }

    ChainstateManager& Chainman() { return *test_node.node.chainman; }
    CBlockIndex* Tip() { return WITH_LOCK(::cs_main, return Chainman().ActiveChain().Tip()); }
    interfaces::BlockRef Mine(int n, unsigned char fill = 1)
    {
        return *Assert(MineThroughInterface(test_node.Mining(), test_node.Consensus(), n, BcCtlScript(fill)));
    }

    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        JSONRPCRequest req;
        req.strMethod = method;
        UniValue parsed;
        Assert(parsed.read(params));
        req.params = parsed;
        req.context = &test_node.node;
        return table.execute(req);
    }
    /** The error object a call throws, or null when it succeeds. */
    UniValue CallError(const std::string& method, const std::string& params)
    {
        try {
            Call(method, params);
        } catch (const UniValue& error) {
            return error;
        }
        return UniValue{};
    }
    std::string ErrorText(const std::string& method, const std::string& params)
    {
        const UniValue error{CallError(method, params)};
        if (error.isNull()) return "success";
        return error.find_value("code").write() + " " + error.find_value("message").get_str();
    }
};

std::string BcCtlQuoted(const uint256& hash) { return "[\"" + hash.GetHex() + "\"]"; }

TEST(RpcBlockchainControl, InvalidateAndReconsiderMoveTheTip)
{
    BcCtlNode chain;
    const interfaces::BlockRef top{chain.Mine(3)};
    CBlockIndex* tip{chain.Tip()};
    const uint256 genesis{WITH_LOCK(::cs_main, return chain.Chainman().ActiveChain().Genesis()->GetBlockHash())};

    // The genesis block cannot be left: nothing changes and nothing fails.
    EXPECT_EQ(chain.Call("invalidateblock", BcCtlQuoted(genesis)).write(), "null");
    EXPECT_EQ(chain.Tip(), tip);

    InvalidateBlockByHash(chain.Chainman(), top.hash);
    EXPECT_EQ(chain.Tip(), tip->pprev);
    EXPECT_TRUE(WITH_LOCK(::cs_main, return tip->nStatus & BLOCK_FAILED_VALID));

    EXPECT_EQ(chain.Call("reconsiderblock", BcCtlQuoted(top.hash)).write(), "null");
    EXPECT_EQ(chain.Tip(), tip);
    EXPECT_FALSE(WITH_LOCK(::cs_main, return tip->nStatus & BLOCK_FAILED_MASK));

    // Reconsidering a block that was never invalid leaves the chain as it is.
    ReconsiderBlockByHash(chain.Chainman(), tip->pprev->GetBlockHash());
    EXPECT_EQ(chain.Tip(), tip);

    const std::string unknown{BcCtlQuoted(uint256::ONE)};
    for (const char* method : {"invalidateblock", "reconsiderblock", "preciousblock"}) {
        EXPECT_EQ(chain.ErrorText(method, unknown), "-5 Block not found") << method;
        EXPECT_EQ(chain.ErrorText(method, R"(["abc"])"),
                  "-8 blockhash must be of length 64 (not 3, for 'abc')")
            << method;
    }
    EXPECT_EQ(chain.Tip(), tip);
}

TEST(RpcBlockchainControl, SideBranchesAndPreciousTies)
{
    BcCtlNode chain;
    const interfaces::BlockRef first{chain.Mine(2, 1)};
    CBlockIndex* first_tip{chain.Tip()};

    // A competing block at the same height, mined after the first one was set aside.
    InvalidateBlockByHash(chain.Chainman(), first.hash);
    const interfaces::BlockRef second{chain.Mine(1, 2)};
    ASSERT_NE(second.hash, first.hash);
    ASSERT_EQ(second.height, first.height);
    CBlockIndex* second_tip{chain.Tip()};

    // Equal work: the block that was received first takes the tip back once it is valid again.
    ReconsiderBlockByHash(chain.Chainman(), first.hash);
    EXPECT_EQ(chain.Tip(), first_tip);

    // A block of less work than the tip changes nothing.
    EXPECT_EQ(chain.Call("preciousblock", BcCtlQuoted(first_tip->pprev->GetBlockHash())).write(), "null");
    EXPECT_EQ(chain.Tip(), first_tip);

    // The second of two equal-work tips wins once made precious, and a later call overrides it.
    EXPECT_EQ(chain.Call("preciousblock", BcCtlQuoted(second.hash)).write(), "null");
    EXPECT_EQ(chain.Tip(), second_tip);
    EXPECT_EQ(chain.Call("preciousblock", BcCtlQuoted(first.hash)).write(), "null");
    EXPECT_EQ(chain.Tip(), first_tip);
    EXPECT_EQ(chain.Call("preciousblock", BcCtlQuoted(second.hash)).write(), "null");
    EXPECT_EQ(chain.Tip(), second_tip);

    // Invalidating the branch off the active chain leaves the tip and marks the block.
    InvalidateBlockByHash(chain.Chainman(), first.hash);
    EXPECT_EQ(chain.Tip(), second_tip);
    EXPECT_TRUE(WITH_LOCK(::cs_main, return first_tip->nStatus & BLOCK_FAILED_VALID));
    // A marked block cannot win even when made precious.
    EXPECT_EQ(chain.Call("preciousblock", BcCtlQuoted(first.hash)).write(), "null");
    EXPECT_EQ(chain.Tip(), second_tip);
}

TEST(RpcBlockchainControl, FailingChainstateCallReportsTheStateText)
{
    BcCtlNode chain;
    const interfaces::BlockRef top{chain.Mine(2)};
    CBlockIndex* tip{chain.Tip()};
    InvalidateBlockByHash(chain.Chainman(), top.hash);

    // Cut the set-aside block off its file, so that reconnecting it cannot read it back.
    const FlatFilePos pos{WITH_LOCK(::cs_main, return FlatFilePos(tip->nFile, tip->nDataOffset))};
    const fs::path block_file{chain.Chainman().m_blockman.BlockFileName(pos)};
    ASSERT_TRUE(fs::exists(block_file));
    fs::resize_file(block_file, pos.nPos);

    const UniValue error{chain.CallError("reconsiderblock", BcCtlQuoted(top.hash))};
    ASSERT_FALSE(error.isNull());
    EXPECT_EQ(error.find_value("code").getInt<int>(), RPC_DATABASE_ERROR);
    // Without peers that have it, the block cut off its file stops the node with what to do.
    EXPECT_EQ(error.find_value("message").get_str(),
              strprintf("Block %s at height %d cannot be read back from %s: the data there is damaged or missing, and no connected peer "
                        "has the block. Its stored copy is set aside: restart the node connected to a peer that has the block to "
                        "download it again.",
                        top.hash.GetHex(), tip->nHeight, fs::PathToString(block_file)));
    // The flags were cleared before the failure and stay cleared; the tip did not move.
    EXPECT_EQ(chain.Tip(), tip->pprev);
    EXPECT_FALSE(WITH_LOCK(::cs_main, return tip->nStatus & BLOCK_FAILED_MASK));
}

TEST(RpcBlockchainControl, VerifyChainLevelsAndDepths)
{
    BcCtlNode chain;
    chain.Mine(8);
    // Start-up gives the coins cache its budget; levels 3 and 4 need it.
    ASSERT_TRUE(WITH_LOCK(::cs_main, return chain.Chainman().ActiveChainstate().ResizeCoinsCaches(8 << 20, 1 << 20)));
    struct Case {
        std::string params;
        std::string log;
    };
    const Case cases[]{
        {"[]", "Verifying last 6 blocks at level 3"},
        {"[9]", "Verifying last 6 blocks at level 4"},
        {"[null, 0]", "Verifying last 8 blocks at level 3"},
        {"[0, 2]", "Verifying last 2 blocks at level 0"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(chain.Call("verifychain", c.params).write(), "true") << c.params << "\n" << log.Text();
        EXPECT_NE(log.Text().find(c.log), std::string::npos) << c.params << "\n" << log.Text();
    }
    // Too small a coins cache for level 3: no error, but not a success either.
    ASSERT_TRUE(WITH_LOCK(::cs_main, return chain.Chainman().ActiveChainstate().ResizeCoinsCaches(1024, 1 << 20)));
    EXPECT_EQ(chain.Call("verifychain", "[3, 2]").write(), "false");
    EXPECT_EQ(chain.Call("verifychain", "[2, 2]").write(), "true");
    EXPECT_EQ(chain.ErrorText("verifychain", "[1.5]"), "-1 JSON integer out of range");
    EXPECT_EQ(chain.ErrorText("verifychain", "[3, 2147483648]"), "-1 JSON integer out of range");
}

TEST(RpcBlockchainControl, WaitsReturnAtOnceWhenAlreadyThere)
{
    BcCtlNode chain;
    const interfaces::BlockRef top{chain.Mine(2)};
    const std::string expected{R"({"hash":")" + top.hash.GetHex() + R"(","height":2})"};

    EXPECT_EQ(chain.Call("waitforblockheight", "[2]").write(), expected);
    EXPECT_EQ(chain.Call("waitforblockheight", "[1, 0]").write(), expected);
    EXPECT_EQ(chain.Call("waitforblock", BcCtlQuoted(top.hash)).write(), expected);
    EXPECT_EQ(chain.Call("waitfornewblock", "[0, \"" + uint256::ONE.GetHex() + "\"]").write(), expected);

    const auto start{std::chrono::steady_clock::now()};
    EXPECT_EQ(chain.Call("waitfornewblock", "[1]").write(), expected);
    EXPECT_EQ(chain.Call("waitforblockheight", "[5, 20]").write(), expected);
    EXPECT_EQ(chain.Call("waitforblock", "[\"" + uint256::ONE.GetHex() + "\", 20]").write(), expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{5});
}

TEST(RpcBlockchainControl, WaitArgumentsAreCheckedInEachCommandsOrder)
{
    BcCtlNode chain;
    EXPECT_EQ(chain.ErrorText("waitforblock", R"(["xyz", -1])"), "-8 blockhash must be of length 64 (not 3, for 'xyz')");
    EXPECT_EQ(chain.ErrorText("waitfornewblock", R"([-1, "xyz"])"), "-1 Negative timeout");
    EXPECT_EQ(chain.ErrorText("waitfornewblock", R"([0, "xyz"])"), "-8 current_tip must be of length 64 (not 3, for 'xyz')");
    EXPECT_EQ(chain.ErrorText("waitforblockheight", "[1, -5]"), "-1 Negative timeout");
    EXPECT_EQ(chain.ErrorText("waitforblockheight", "[1.5]"), "-1 JSON integer out of range");
    EXPECT_EQ(chain.ErrorText("waitforblock", "[\"" + uint256::ONE.GetHex() + "\", 2147483648]"), "-1 JSON integer out of range");

    // Without a mining interface the waits cannot run.
    chain.test_node.node.mining.reset();
    EXPECT_EQ(chain.ErrorText("waitforblockheight", "[1]"), "-32603 Node miner not found");
    chain.test_node.node.mining = interfaces::CreateMiningInterface(chain.test_node.node);
    // This node has no validation queue.
    EXPECT_NE(chain.ErrorText("syncwithvalidationinterfacequeue", "[]").find("node.validation_signals"), std::string::npos);
}

TEST(RpcBlockchainControl, WaitsFollowNewBlocksAndEndAtShutdown)
{
    BcCtlNode chain;
    const interfaces::BlockRef start{chain.Mine(1)};

    // Waits for a block that is mined while they wait; naming the tip keeps the first one exact even if
    // the block arrives before it starts.
    auto new_block{std::async(std::launch::async, [&] { return chain.Call("waitfornewblock", "[0, \"" + start.hash.GetHex() + "\"]"); })};
    auto height_3{std::async(std::launch::async, [&] { return chain.Call("waitforblockheight", "[3, 60000]"); })};
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    const interfaces::BlockRef second{chain.Mine(1)};
    const UniValue got{new_block.get()};
    EXPECT_EQ(got.find_value("height").getInt<int>(), 2);
    const interfaces::BlockRef third{chain.Mine(1)};
    EXPECT_EQ(height_3.get().write(), R"({"hash":")" + third.hash.GetHex() + R"(","height":3})");
    (void)second;

    // An untimed wait ends with the last block it saw once the node is asked to stop.
    auto forever{std::async(std::launch::async, [&] { return chain.Call("waitforblockheight", "[100]"); })};
    auto other{std::async(std::launch::async, [&] { return chain.Call("waitforblock", BcCtlQuoted(uint256::ONE)); })};
    EXPECT_EQ(forever.wait_for(std::chrono::milliseconds{100}), std::future_status::timeout);
    const auto stop_at{std::chrono::steady_clock::now()};
    ASSERT_TRUE(chain.test_node.node.shutdown_request());
    const std::string expected{R"({"hash":")" + third.hash.GetHex() + R"(","height":3})"};
    EXPECT_EQ(forever.get().write(), expected);
    EXPECT_EQ(other.get().write(), expected);
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds{5});
}

TEST(RpcBlockchainControl, ScriptThreadSwitch)
{
    {
        BcCtlNode chain{2};
        EXPECT_EQ(chain.Call("scriptthreadsinfo").write(), R"({"enabled":true,"num_script_check_threads":3})");
        EXPECT_EQ(chain.Call("setscriptthreadsenabled", "[false]").write(), "null");
        EXPECT_EQ(chain.Call("scriptthreadsinfo").write(), R"({"enabled":false,"num_script_check_threads":1})");
        // Blocks still connect, on the connecting thread alone.
        EXPECT_EQ(chain.Mine(2).height, 2);
        EXPECT_EQ(chain.Call("setscriptthreadsenabled", "[true]").write(), "null");
        EXPECT_EQ(chain.Call("scriptthreadsinfo").write(), R"({"enabled":true,"num_script_check_threads":3})");
        EXPECT_EQ(chain.ErrorText("setscriptthreadsenabled", R"(["yes"])").substr(0, 3), "-3 ");
    }
    {
        BcCtlNode single;
        EXPECT_EQ(single.Call("scriptthreadsinfo").write(), R"({"enabled":false,"num_script_check_threads":1})");
        EXPECT_EQ(single.ErrorText("setscriptthreadsenabled", "[true]"),
                  "-1 Script verification threads are disabled (single zozo machine or -par=<-<numcores>)");
        EXPECT_EQ(single.Call("setscriptthreadsenabled", "[false]").write(), "null");
        EXPECT_EQ(single.Call("scriptthreadsinfo").write(), R"({"enabled":false,"num_script_check_threads":1})");
    }
}

TEST(RpcBlockchainControl, ScriptThreadSwitchBesideBlockConnection)
{
    BcCtlNode chain{2};
    std::atomic<bool> done{false};
    std::thread toggler{[&] {
        for (int i = 0; !done.load(); ++i) chain.Call("setscriptthreadsenabled", i % 2 ? "[true]" : "[false]");
    }};
    std::thread reader{[&] {
        while (!done.load()) {
            const UniValue info{chain.Call("scriptthreadsinfo")};
            const bool enabled{info.find_value("enabled").get_bool()};
            EXPECT_EQ(info.find_value("num_script_check_threads").getInt<int>(), enabled ? 3 : 1);
        }
    }};
    const interfaces::BlockRef top{chain.Mine(6)};
    done = true;
    toggler.join();
    reader.join();
    EXPECT_EQ(top.height, 6);
}

} // namespace
