// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/mining.h>

#include <addrman.h>
#include <chain.h>
#include <chainparams.h>
#include <clientversion.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <crypto/hex_base.h>
#include <interfaces/mining.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/context.h>
#include <node/miner.h>
#include <policy/policy.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <test/util/forced_settings.h>
#include <test/util/mining.h>
#include <test/util/net.h>
#include <test/util/policy_pool.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/time.h>
#include <validation.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rpc_mining_template_tests {
namespace {

// Runs getblocktemplate against a regtest node at a fixed clock and checks the template's fields,
// the request options, block proposals and long polling. GbtNode owns the node and offers two ways
// in: Call goes through the command table as a client would, while Format builds a fresh template
// and turns it into JSON directly, past the request handling. The command table, the template
// cache, the RPC running flag and the mock clock are shared by the whole process, so GbtNode
// resets the last three when it goes. A test that needs the running flag has to set it through
// SetRpcRunning, which fills the table first.
constexpr int64_t GBT_TEST_T0{1'789'700'000};

// A version 0 witness program of twenty equal bytes; the fill byte tells apart the outputs of
// mined blocks (0x11) and of pool transactions (0x22).
CScript GbtScript(unsigned char fill) { return CScript() << OP_0 << std::vector<unsigned char>(20, fill); }

/** A regtest node whose pool takes any script, at a fixed clock, with the template cache emptied
 *  on both ends so that no test sees another node's template. */
struct GbtNode {
    ::TempDir dir{"tw_rpc_gbt"};
    // Lives in the directory above, so it has to be destroyed before that directory is removed;
    // the destructor resets it explicitly.
    std::unique_ptr<MiningTestNode> test_node;
    ForcedSettings forced;
    uint32_t counter{0};

    explicit GbtNode(int blocks = 3, const CChainParams::RegTestOptions& chain_options = {})
    {
        // The clock, the empty cache and the forced setting have to be in place before the node is
        // created and mines its first blocks, so that all of them see the same time and options.
        SetMockTime(GBT_TEST_T0);
        ResetBlockTemplateCache();
        // No coin-age area, so that templates take transactions by fee rate alone.
        forced.Force("-blockprioritysize", "0");
        kernel::MemPoolOptions pool_options;
        pool_options.require_standard = false;
        test_node = std::make_unique<MiningTestNode>(dir.path(), pool_options, 0, chain_options);
        // With 0 blocks the chain stays at genesis; the default of 3 makes the next template's
        // height 4.
        if (blocks > 0) Mine(blocks);
    }
    ~GbtNode()
    {
        // The cache is emptied while the node still exists, and the clock goes back to real time
        // last, after the node has shut down under the fixed one.
        ResetBlockTemplateCache();
        test_node.reset();
        g_rpc_running = false;
        SetMockTime(0);
    }

    node::NodeContext& Node() { return test_node->node; }
    ChainstateManager& Chainman() { return *Node().chainman; }
    interfaces::Mining& Mining() { return test_node->Mining(); }
    const Consensus::Params& Consensus() const { return test_node->Consensus(); }
    // The lock covers just the lookup. The returned entry belongs to the node's chain state, so it
    // must not be used after the node is gone.
    CBlockIndex* Tip() { return WITH_LOCK(::cs_main, return Chainman().ActiveChain().Tip()); }

    void Mine(int n, uint8_t kind = 0)
    {
        Assert(MineThroughInterface(Mining(), Consensus(), n, GbtScript(0x11), kind));
    }

    /** Accepts a transaction spending the given coins (fresh confirmed ones when none), with these outputs. */
    CTransactionRef AddPoolTx(std::vector<COutPoint> prevouts, std::vector<CAmount> outputs)
    {
        // Held from the funding coin to the pool's verdict, so the tip and its coins cannot change
        // between the two steps.
        LOCK(::cs_main);
        Chainstate& chainstate{test_node->ActiveChainstate()};
        // The coin is worth 1'000'000, so the fee is whatever the outputs leave of it: a single
        // output of 999'900 pays 100.
        if (prevouts.empty()) prevouts.push_back(AddTestFundingCoin(chainstate.CoinsTip(), counter, 0x77, 1'000'000, 1));
        CMutableTransaction mtx;
        for (const COutPoint& prevout : prevouts) mtx.vin.emplace_back(prevout);
        for (const CAmount value : outputs) mtx.vout.emplace_back(value, GbtScript(0x22));
        const CTransactionRef tx{MakeTransactionRef(mtx)};
        const MempoolAcceptResult result{AcceptToMemoryPool(chainstate, tx, GetTime(), {}, /*test_accept=*/false)};
        // A refusal is recorded but does not stop the test; the transaction is returned even
        // though the pool does not hold it.
        EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
        return tx;
    }

    /** The mining commands' table, filled once; a table refuses new commands while RPC runs, so the
     *  first caller must not have set the running flag yet (see `SetRpcRunning`). */
    static RPCCommandTable& Table()
    {
        static RPCCommandTable table;
        static std::once_flag registered;
        std::call_once(registered, [] { RegisterMiningRPCs(table); });
        return table;
    }

    /** Marks RPC running (a shutdown then ends long polls) once the table is filled. */
    static void SetRpcRunning()
    {
        Table();
        g_rpc_running = true;
    }

    UniValue Call(UniValue request)
    {
        RPCCommandTable& table{Table()};
        // Warmup is a state of the whole process, so the first call ends it and later calls, from
        // other tests too, find it already over.
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
        JSONRPCRequest req;
        req.strMethod = "getblocktemplate";
        // The request object is the command's single positional argument, hence the array around
        // it.
        req.params = UniValue{UniValue::VARR};
        req.params.push_back(std::move(request));
        req.context = &Node();
        return table.execute(req);
    }

    /** TemplateToJSON of a fresh default template on the tip for a client declaring both rules. */
    UniValue Format(const std::set<std::string>& rules = {"segwit", "blake2b"}, const CBlockIndex* prev = nullptr)
    {
        // Built anew on the current tip for each call, so the template cache plays no part. A
        // given prev changes what the JSON is computed from, not the block inside, which lets a
        // test ask about heights below the tip.
        const std::unique_ptr<interfaces::BlockTemplate> tmpl{Mining().createNewBlock({})};
        LOCK(::cs_main);
        return TemplateToJSON(Consensus(), Chainman(), tmpl.get(), prev ? prev : Chainman().ActiveChain().Tip(), rules,
                              Node().mempool->TransactionsUpdatedCount());
    }
};

UniValue GbtRequest(const std::string& json)
{
    UniValue value;
    Assert(value.read(json));
    return value;
}

/** The code and message the call raises; {0, ""} when it answers. */
template <typename F>
std::pair<int, std::string> GbtError(F call)
{
    try {
        call();
    } catch (const UniValue& error) {
        return {error.find_value("code").getInt<int>(), error.find_value("message").get_str()};
    } catch (const std::exception& e) {
        // Code 1 marks an exception that did not arrive as a JSON-RPC error object, which keeps it
        // apart from the negative codes the tests expect.
        return {1, e.what()};
    }
    return {0, ""};
}

// Keeps the template's order, so a comparison with a list checks the order of the transactions as
// well as the set.
std::vector<std::string> GbtTxids(const UniValue& tmpl)
{
    std::vector<std::string> txids;
    for (const UniValue& entry : tmpl["transactions"].get_values()) txids.push_back(entry["txid"].get_str());
    return txids;
}

} // namespace

TEST(RpcMiningTemplate, ObjectKeysLimitsAndRulesOfADefaultTemplate)
{
    GbtNode chain;
    const UniValue tmpl{chain.Call(GbtRequest(R"({"rules": ["segwit", "blake2b"]})"))};
    // The keys come back in the order they were added, so this pins their order too; a new or
    // moved field has to be entered here at its place.
    EXPECT_EQ(tmpl.get_keys(),
              (std::vector<std::string>{"capabilities", "version", "rules", "vbavailable", "vbrequired", "previousblockhash", "work_kind",
                                        "transactions", "coinbaseaux", "coinbasevalue", "longpollid", "target", "mintime", "mutable",
                                        "noncerange", "sigoplimit", "sizelimit", "weightlimit", "curtime", "bits", "height",
                                        "default_witness_commitment"}));
    EXPECT_EQ(tmpl["capabilities"].write(), R"(["proposal","work_kind"])");
    EXPECT_EQ(tmpl["rules"].write(), R"(["csv","!segwit","!blake2b","!sha256d","!fp8gym","!poseidon2","reduced_data"])");
    // A version-2 header: bit 31 set and printed unsigned.
    EXPECT_GE(tmpl["version"].getInt<int64_t>(), int64_t{2147483648});
    EXPECT_EQ(tmpl["work_kind"].get_str(), "blake2b");
    EXPECT_EQ(tmpl["transactions"].write(), "[]");
    EXPECT_EQ(tmpl["coinbaseaux"].write(), "{}");
    EXPECT_EQ(tmpl["noncerange"].get_str(), "00000000ffffffff");
    EXPECT_EQ(tmpl["mutable"].write(), R"(["time","transactions","prevblock"])");
    EXPECT_EQ(tmpl["sigoplimit"].getInt<int64_t>(), 48'000);
    EXPECT_EQ(tmpl["sizelimit"].getInt<int64_t>(), 2'400'000);
    EXPECT_EQ(tmpl["weightlimit"].getInt<int64_t>(), 2'400'000);
    EXPECT_EQ(tmpl["height"].getInt<int>(), 4);
    EXPECT_EQ(tmpl["previousblockhash"].get_str(), chain.Tip()->GetBlockHash().GetHex());
    const std::string lpid{tmpl["longpollid"].get_str()};
    // The id is the tip's hash in 64 hex digits followed directly by the pool's update counter in
    // decimal.
    EXPECT_EQ(lpid, chain.Tip()->GetBlockHash().GetHex() + std::to_string(chain.Node().mempool->TransactionsUpdatedCount()));
    EXPECT_EQ(tmpl["mintime"].getInt<int64_t>(), chain.Tip()->MedianTimePast() + 1);
    // The offered time does not fall below the minimum: if the mined blocks have pushed the median
    // past the fixed clock, curtime equals mintime.
    EXPECT_EQ(tmpl["curtime"].getInt<int64_t>(), std::max(GBT_TEST_T0, tmpl["mintime"].getInt<int64_t>()));

    // Every kind names itself; the rules of a version-2 template need the client's "blake2b".
    for (const char* kind : {"sha256d", "fp8gym", "poseidon2"}) {
        EXPECT_EQ(chain.Call(GbtRequest(strprintf(R"({"rules": ["segwit", "blake2b"], "work_kind": "%s"})", kind)))["work_kind"].get_str(), kind);
    }
    EXPECT_EQ(GbtError([&] { chain.Call(GbtRequest(R"({"rules": ["segwit"]})")); }),
              std::make_pair(-8, std::string{"Support for 'blake2b' rule requires explicit client support"}));
    EXPECT_EQ(GbtError([&] { chain.Call(GbtRequest(R"({"rules": ["blake2b"]})")); }),
              std::make_pair(-8, std::string{"getblocktemplate must be called with the segwit rule set (call with {\"rules\": [\"segwit\"]})"}));
}

TEST(RpcMiningTemplate, CheckedSerializedSizeCountsBothForms)
{
    GbtNode chain{1};
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 3});
    // A push of 300 bytes needs a three-byte opcode prefix, making a script of 303 bytes. That is
    // above 252, so its length field takes three bytes instead of one, and the size count has to
    // get this right as well as the witness.
    mtx.vin[0].scriptSig = CScript() << std::vector<unsigned char>(300, 7);
    mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 1), std::vector<unsigned char>(33, 2)};
    mtx.vout.emplace_back(5, GbtScript(1));
    const CTransaction tx{mtx};
    EXPECT_EQ(CheckedSerializedSize(tx, true), tx.GetTotalSize());
    EXPECT_EQ(CheckedSerializedSize(tx, false), ::GetSerializeSize(TX_NO_WITNESS, tx));
    // Without witness data both forms are the same bytes.
    CMutableTransaction bare{mtx};
    // With the witness cleared the two forms coincide, so the full size of this copy must equal
    // the stripped size of the original.
    bare.vin[0].scriptWitness.stack.clear();
    EXPECT_EQ(CheckedSerializedSize(CTransaction{bare}, true), CheckedSerializedSize(tx, false));
    EXPECT_LT(CheckedSerializedSize(tx, false), CheckedSerializedSize(tx, true));
    EXPECT_EQ(DeploymentRuleName(Consensus::DEPLOYMENT_TESTDUMMY), "testdummy");
    EXPECT_EQ(DeploymentRuleName(Consensus::DEPLOYMENT_TAPROOT), "taproot");
}

TEST(RpcMiningTemplate, PreSegwitLimitsAreQuarters)
{
    CChainParams::RegTestOptions options;
    // The next block has height 3, far below 100, so segwit is not yet active for the template.
    options.activation_heights[Consensus::DEPLOYMENT_SEGWIT] = 100;
    GbtNode chain{2, options};
    const UniValue tmpl{chain.Format()};
    // A quarter of the later values: 48'000 / 4 = 12'000 and 2'400'000 / 4 = 600'000. The weight
    // limit is absent and so is "!segwit" among the rules, even though the client declares segwit.
    EXPECT_EQ(tmpl["sigoplimit"].getInt<int64_t>(), 12'000);
    EXPECT_EQ(tmpl["sizelimit"].getInt<int64_t>(), 600'000);
    EXPECT_FALSE(tmpl.exists("weightlimit"));
    EXPECT_EQ(tmpl["rules"].write(), R"(["csv","!blake2b","!sha256d","!fp8gym","!poseidon2","reduced_data"])");
}

TEST(RpcMiningTemplate, VbRequiredExactlyTheWindowBeforeForcedLockIn)
{
    // Started from the second window (P = 120) with M = 3P: its bit is required for next heights
    // M - 2P = 120 to M - P - 1 = 239 only.
    CChainParams::RegTestOptions options;
    CChainParams::VersionBitsParameters vb;
    vb.nStartTime = 0;
    vb.nTimeout = Consensus::VersionBitsDeployment::NO_TIMEOUT;
    // Three windows of 120 blocks: the forced activation is at 360, so lock-in has to begin at 240
    // and the window 120 to 239 is the last one for signalling.
    vb.max_activation_height = 360;
    options.version_bits_parameters[Consensus::DEPLOYMENT_TESTDUMMY] = vb;
    // Next height 240 needs the block at 239 as its parent, so the chain must reach at least that
    // far.
    GbtNode chain{240, options};
    const uint32_t bit28{1u << 28};
    const auto at_next_height{[&](int h) {
        // The parent of height h is the block at h - 1; for h = 120 that is 119, the last block of
        // the first window.
        const CBlockIndex* prev{WITH_LOCK(::cs_main, return chain.Chainman().ActiveChain()[h - 1])};
        return chain.Format({"segwit", "blake2b"}, prev);
    }};
    const UniValue before{at_next_height(119)};
    // Height 119 still belongs to the first window, where the deployment has not started: its bit
    // is neither required nor on offer.
    EXPECT_EQ(before["vbrequired"].getInt<int64_t>(), 0);
    EXPECT_FALSE(before["vbavailable"].exists("testdummy"));
    for (const int h : {120, 200, 239}) {
        const UniValue tmpl{at_next_height(h)};
        EXPECT_EQ(tmpl["vbrequired"].getInt<int64_t>(), bit28) << h;
        EXPECT_EQ(tmpl["vbavailable"]["testdummy"].getInt<int>(), 28) << h;
        EXPECT_NE(tmpl["version"].getInt<int64_t>() & bit28, 0) << h;
    }
    // Once locked in, the bit is no longer required, yet it stays on offer and set in the version.
    const UniValue locked{at_next_height(240)};
    EXPECT_EQ(locked["vbrequired"].getInt<int64_t>(), 0);
    EXPECT_EQ(locked["vbavailable"]["testdummy"].getInt<int>(), 28);
    EXPECT_NE(locked["version"].getInt<int64_t>() & bit28, 0);
}

TEST(RpcMiningTemplate, SoftwareExpiryFailsTheCall)
{
    GbtNode chain;
    // The expiry is not part of GbtNode, so the test has to put it back itself. The last line is
    // reached even when a check fails, because EXPECT goes on and GbtError catches the errors.
    const int64_t saved{GetSoftwareExpiry()};
    // One second behind the fixed clock counts as expired; an hour ahead of it does not.
    SetSoftwareExpiry(GBT_TEST_T0 - 1);
    EXPECT_EQ(GbtError([&] { chain.Format(); }), std::make_pair(-9, std::string{"node software has expired"}));
    SetSoftwareExpiry(GBT_TEST_T0 + 3600);
    EXPECT_EQ(GbtError([&] { chain.Format(); }).first, 0);
    SetSoftwareExpiry(saved);
}

TEST(RpcMiningTemplate, RequestOptionErrors)
{
    GbtNode chain{1};
    // Each request goes through the whole command, so the expected message also shows which check
    // comes first when a request has several faults.
    const auto error{[&](const std::string& json) { return GbtError([&] { chain.Call(GbtRequest(json)); }); }};
    EXPECT_EQ(error(R"({"mode": 5})"), std::make_pair(-8, std::string{"Invalid mode"}));
    // A named mode other than the two is refused only after the options were read.
    EXPECT_EQ(error(R"({"mode": "other", "blockmaxsize": 87841638446236})").second,
              "Specified blockmaxsize (87841638446236) exceeds consensus maximum block size");
    // With nothing wrong in the options, the unknown mode itself is what gets reported.
    EXPECT_EQ(error(R"({"mode": "other", "rules": ["segwit", "blake2b"]})"), std::make_pair(-8, std::string{"Invalid mode"}));
    EXPECT_EQ(error(R"({"rules": ["segwit", "blake2b"], "blockmaxweight": 87841638446236})"),
              std::make_pair(-8, std::string{"Specified blockmaxweight (87841638446236) exceeds consensus maximum block weight"}));
    // One less than the refused value above, and accepted: the bound is inclusive.
    EXPECT_EQ(error(R"({"rules": ["segwit", "blake2b"], "blockmaxsize": 87841638446235})").first, 0);
    // A negative size fails in the conversion to an integer and does not wrap round to a huge one.
    EXPECT_EQ(error(R"({"rules": ["segwit", "blake2b"], "blockmaxsize": -1})").second, "JSON integer out of range");
    EXPECT_EQ(error(R"({"rules": ["segwit", "blake2b"], "minfeerate": -1})"), std::make_pair(-3, std::string{"Amount out of range"}));
    EXPECT_EQ(error(R"({"rules": ["segwit", "blake2b"], "work_kind": "SHA256D"})"),
              std::make_pair(-8, std::string{"work_kind must be blake2b, sha256d, fp8gym, or poseidon2"}));
    const auto [code, text]{error(R"({"rules": ["segwit", "blake2b"], "blockreservedweight": 1999})")};
    EXPECT_NE(text.find("Internal bug detected"), std::string::npos) << text;
    // The message quotes the failed condition among other text, so the checks search for parts of
    // it. The bound itself is allowed: 1999 fails and 2000 passes.
    EXPECT_NE(text.find("options.block_reserved_weight >= MINIMUM_BLOCK_RESERVED_WEIGHT"), std::string::npos) << text;
    EXPECT_EQ(error(R"({"rules": ["segwit", "blake2b"], "blockreservedweight": 2000})").first, 0);
    EXPECT_EQ(error(R"({"rules": []})").first, -8);
}

TEST(RpcMiningTemplate, MinFeeRateLeavesOutCheaperTransactions)
{
    GbtNode chain;
    // 82 virtual bytes each: 20 tokens is below 500 per 1000, 100 tokens above.
    const CTransactionRef cheap{chain.AddPoolTx({}, {1'000'000 - 20})};
    const CTransactionRef paying{chain.AddPoolTx({}, {1'000'000 - 100})};
    // Four times 82 holds because the spend carries no witness, so each byte weighs four units.
    // The fee rates of this test rest on that size.
    ASSERT_EQ(GetTransactionWeight(*cheap), 4 * 82);
    const UniValue tmpl{chain.Call(GbtRequest(R"({"rules": ["segwit", "blake2b"], "minfeerate": 0.5})"))};
    EXPECT_EQ(GbtTxids(tmpl), std::vector<std::string>{paying->GetHash().GetHex()});
    // Without the option both transactions are taken, which shows that the cheap one was in the
    // pool and was left out for its rate.
    EXPECT_EQ(GbtTxids(chain.Call(GbtRequest(R"({"rules": ["segwit", "blake2b"]})"))).size(), 2u);
}

TEST(RpcMiningTemplate, ProposalsAnswerWithoutStoring)
{
    GbtNode chain;
    const auto propose{[&](const CBlock& block) {
        DataStream stream;
        // Serialized with witness data, the form in which the proposal is read back from hex.
        stream << TX_WITH_WITNESS(block);
        return chain.Call(GbtRequest(strprintf(R"({"mode": "proposal", "data": "%s"})", HexStr(stream))));
    }};
    node::BlockAssembler::Options options;
    options.work_kind = 1;
    CBlock fresh{chain.Mining().createNewBlock(options)->getBlock()};
    // The template's block comes without a matching merkle root, so it is filled in first. The
    // bad_root case below skips this step and is refused for it.
    fresh.hashMerkleRoot = MerkleRootOfBlock(fresh);
    // A null answer means the block was found valid. No nonce has been searched for yet, so a
    // proposal does not need proof of work, and the height check after it shows that the block was
    // not added.
    EXPECT_TRUE(propose(fresh).isNull());
    EXPECT_EQ(chain.Tip()->nHeight, 3);

    // A stored block, and a copy whose height field its sha256d identity does not cover.
    CBlock stored{fresh};
    // Unlike a proposal, a block that is to be stored needs real work, so the nonce is found
    // before processing. The tip then moves from 3 to 4.
    ASSERT_TRUE(GrindHeaderNonce(stored, chain.Consensus()));
    ASSERT_TRUE(chain.Chainman().ProcessNewBlock(std::make_shared<const CBlock>(stored), /*force_processing=*/true,
                                                 /*min_pow_checked=*/true, /*new_block=*/nullptr));
    EXPECT_EQ(propose(stored).get_str(), "duplicate");
    CBlock mutated{stored};
    // The identity stays that of the stored block while the header differs, so the answer must be
    // the mutation and not "duplicate".
    mutated.nHeight += 1;
    ASSERT_EQ(GetBlockIdentity(mutated), GetBlockIdentity(stored));
    EXPECT_EQ(propose(mutated).get_str(), "bad-header-mutated");

    // The old template's parent is no longer the tip.
    CBlock stale{fresh};
    // The changed time keeps this block from being taken for the stored one, so the check on its
    // parent at height 3 is what answers.
    stale.nTime += 1;
    EXPECT_EQ(propose(stale).get_str(), "inconclusive-not-best-prevblk");

    CBlock bad_root{chain.Mining().createNewBlock(options)->getBlock()};
    EXPECT_EQ(propose(bad_root).get_str(), "bad-txnmrklroot");
    EXPECT_EQ(GbtError([&] { chain.Call(GbtRequest(R"({"mode": "proposal", "data": "00zz"})")); }),
              std::make_pair(-22, std::string{"Block decode failed"}));
    EXPECT_EQ(GbtError([&] { chain.Call(GbtRequest(R"({"mode": "proposal"})")); }),
              std::make_pair(-3, std::string{"Missing data String key for proposal"}));
    // Four is the height the stored block gave; none of the later proposals has moved the tip.
    EXPECT_EQ(chain.Tip()->nHeight, 4);
}

TEST(RpcMiningTemplate, LongPollWaitsForTheTipWithoutTheMainLock)
{
    GbtNode chain;
    // Must come before the first Call: it fills the command table and then sets the flag that the
    // long poll depends on.
    GbtNode::SetRpcRunning();
    const UniValue first{chain.Call(GbtRequest(R"({"rules": ["segwit", "blake2b"]})"))};
    const std::string tip_id{first["longpollid"].get_str()};

    // Another block's id answers at once with the current tip.
    const std::string other_id{chain.Tip()->pprev->GetBlockHash().GetHex() + "0"};
    EXPECT_EQ(chain.Call(GbtRequest(strprintf(R"({"rules": ["segwit", "blake2b"], "longpollid": "%s"})", other_id)))["height"].getInt<int>(), 4);

    // The id lacks one digit of the hash. The rules leave out "blake2b" as well, so this also
    // shows that the length is checked before that rule.
    EXPECT_EQ(GbtError([&] { chain.Call(GbtRequest(strprintf(R"({"rules": ["segwit"], "longpollid": "%s"})", tip_id.substr(0, 63)))); }),
              std::make_pair(-8, strprintf("longpollid must be of length 64 (not 63, for '%s')", tip_id.substr(0, 63))));

    // The tip's id waits until another client mines; mining needs cs_main, so the wait must not hold it.
    std::future<UniValue> waiting{std::async(std::launch::async, [&] {
        return chain.Call(GbtRequest(strprintf(R"({"rules": ["segwit", "blake2b"], "longpollid": "%s"})", tip_id)));
    })};
    // Still unanswered after 100 ms, which shows that the call is waiting; the block mined next
    // has to wake it.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds{100}), std::future_status::timeout);
    chain.Mine(1);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds{20}), std::future_status::ready);
    EXPECT_EQ(waiting.get()["height"].getInt<int>(), 5);

    // A shutdown ends a wait at once.
    const std::string new_id{chain.Call(GbtRequest(R"({"rules": ["segwit", "blake2b"]})"))["longpollid"].get_str()};
    std::future<std::pair<int, std::string>> stopping{std::async(std::launch::async, [&] {
        return GbtError([&] { chain.Call(GbtRequest(strprintf(R"({"rules": ["segwit", "blake2b"], "longpollid": "%s"})", new_id))); });
    })};
    EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds{100}), std::future_status::timeout);
    // The flag is cleared before the shutdown is requested, so a wait woken by the request already
    // finds RPC stopped and ends with the error instead of a template.
    g_rpc_running = false;
    ASSERT_TRUE(chain.Node().shutdown_request());
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds{20}), std::future_status::ready);
    EXPECT_EQ(stopping.get(), std::make_pair(-9, std::string{"Shutting down"}));
}

} // namespace rpc_mining_template_tests
