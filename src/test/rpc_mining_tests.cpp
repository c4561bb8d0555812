// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/mining.h>

#include <addresstype.h>
#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <interfaces/mining.h>
#include <key.h>
#include <key_io.h>
#include <node/context.h>
#include <node/miner.h>
#include <pow.h>
#include <primitives/block.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <test/util/mining.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Checks block solving, block generation, the network hash rate estimate and the mining RPC
// commands against a regtest node whose clock is fixed. RpcMiningNode owns a temporary directory
// and a node, and hands out templates, while RpcMiningCountingMiner wraps the node's miner to show
// how often a template was asked for. Solver tests call solveBlock directly and compare its budget
// with a nonce found by plain search. Hash rate tests need no node, because they run on
// hand-linked index entries. Command tests go through RpcMiningCall, which shares one command
// table across the process, so tests reset the process-wide state they depend on.
CScript RpcMiningScript(unsigned char fill) { return CScript() << OP_0 << std::vector<unsigned char>(20, fill); }

/** Compact bits no digest meets in practice: a target of 1. */
constexpr uint32_t RPC_MINING_UNREACHABLE_BITS{0x03000001};

/** Mining.createNewBlock with a count of the templates asked for. */
class RpcMiningCountingMiner : public interfaces::Mining
{
public:
    // Keeps only a reference, so the wrapped miner has to outlive this object.
    explicit RpcMiningCountingMiner(interfaces::Mining& inner) : m_inner{inner} {}
    int templates{0};

    bool isTestChain() override { return m_inner.isTestChain(); }
    bool isInitialBlockDownload() override { return m_inner.isInitialBlockDownload(); }
    std::optional<interfaces::BlockRef> getTip() override { return m_inner.getTip(); }
    std::optional<interfaces::BlockRef> waitTipChanged(uint256 current_tip, double timeout) override
    {
        return m_inner.waitTipChanged(current_tip, timeout);
    }
    std::unique_ptr<interfaces::BlockTemplate> createNewBlock(const node::BlockAssembler::Options& options) override
    {
        // Counted before the call is passed on, so a request that throws counts too.
        ++templates;
        return m_inner.createNewBlock(options);
    }
    std::unique_ptr<interfaces::BlockTemplate> buildBlockTemplate(const node::BlockAssembler::Options& options) override
    {
        // Passed on without counting: `templates` covers createNewBlock alone.
        return m_inner.buildBlockTemplate(options);
    }
    node::NodeContext* context() override { return m_inner.context(); }

private:
    interfaces::Mining& m_inner;
};

/** A regtest node at a fixed clock, so that two such nodes build identical templates. */
struct RpcMiningNode {
    ::TempDir dir{"tw_rpc_mining"};
    std::unique_ptr<MiningTestNode> test_node;

    explicit RpcMiningNode(int64_t mock_time = 1'789'700'000)
    {
        // The clock is set before the node is built, so that everything the node does from its
        // construction on sees the fixed time.
        SetMockTime(mock_time);
        test_node = std::make_unique<MiningTestNode>(dir.path());
    }
    ~RpcMiningNode()
    {
        // The node goes first, while the mock clock still holds and its directory still exists.
        // Setting the mock time to 0 then gives the process its real clock back. The clock is
        // process-wide, so destroying one RpcMiningNode also changes the time for another one
        // still alive.
        test_node.reset();
        SetMockTime(0);
    }

    ChainstateManager& Chainman() { return *test_node->node.chainman; }
    interfaces::Mining& Mining() { return test_node->Mining(); }
    const Consensus::Params& Consensus() const { return test_node->Consensus(); }
    // The lock covers the lookup alone; callers read the returned entry after it is released.
    CBlockIndex* Tip() { return WITH_LOCK(::cs_main, return Chainman().ActiveChain().Tip()); }

    // Builds a template on the current tip without solving or submitting it. The payout script is
    // fixed, so a caller who wants generateBlocks to produce the same blocks must pass
    // RpcMiningScript(0x42) and the same kind.
    CBlock Template(uint8_t kind = 0)
    {
        node::BlockAssembler::Options options;
        options.coinbase_payout_script = RpcMiningScript(0x42);
        options.work_kind = kind;
        const std::unique_ptr<interfaces::BlockTemplate> block_template{Mining().createNewBlock(options)};
        Assert(block_template);
        return block_template->getBlock();
    }
};

/** The first nonce from the block's own on that meets its target, as solveBlock computes the header. */
uint32_t RpcMiningFirstSolvingNonce(CBlock block, const Consensus::Params& params)
{
    // The merkle root is part of the hashed header, so it has to be in place before the search, or
    // the nonce found would belong to another header. The block is a copy, so the caller's stays
    // unchanged. The search has no limit of its own and needs a target that can be reached.
    block.hashMerkleRoot = MerkleRootOfBlock(block);
    while (!CheckProofOfWork(block, params)) ++block.nNonce;
    return block.nNonce;
}

// Pins the budget arithmetic: each failed try costs one, the successful try costs nothing. With a
// first solution at nonce 2, a budget of 2 tries nonces 0 and 1 and fails with 0 left, while a
// budget of 3 reaches nonce 2 and ends with 1 left.
TEST(RpcMining, SolveBlockTriesExactlyTheBudgetFromNonceZero)
{
    RpcMiningNode chain;
    // A template whose first solution is not at nonce 0 shows where the search starts and stops.
    CBlock block{chain.Template()};
    // The nonce found can stand for a number of failed tries only if the search starts at 0.
    ASSERT_EQ(block.nNonce, 0U);
    while (RpcMiningFirstSolvingNonce(block, chain.Consensus()) < 2) ++block.nTime;
    const uint32_t solution{RpcMiningFirstSolvingNonce(block, chain.Consensus())};

    // Starts out non-null, so that the nullptr expected below proves that solveBlock clears it on
    // failure.
    std::shared_ptr<const CBlock> out{std::make_shared<const CBlock>()};
    uint64_t budget{solution};
    EXPECT_FALSE(solveBlock(chain.Chainman(), block, budget, out, /*process_new_block=*/false));
    EXPECT_EQ(budget, 0U);
    EXPECT_EQ(out, nullptr);

    // The earlier call left `block` as it was, so this search starts at nonce 0 again, with just
    // one more try allowed.
    budget = uint64_t{solution} + 1;
    ASSERT_TRUE(solveBlock(chain.Chainman(), block, budget, out, /*process_new_block=*/false));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->nNonce, solution);
    // The root is computed for the solved block; the template passed in does not need to carry it.
    EXPECT_EQ(out->hashMerkleRoot, MerkleRootOfBlock(block));
    // The one try left is the successful one, which is not charged.
    EXPECT_EQ(budget, 1U);
    // Not submitted.
    EXPECT_EQ(chain.Tip()->nHeight, 0);

    // An unreachable target spends the whole budget and yields nothing.
    CBlock hopeless{block};
    hopeless.nBits = RPC_MINING_UNREACHABLE_BITS;
    budget = 5000;
    // `out` still holds the block solved above, so this also checks that an old result does not
    // survive a failed search.
    EXPECT_FALSE(solveBlock(chain.Chainman(), hopeless, budget, out, /*process_new_block=*/true));
    EXPECT_EQ(budget, 0U);
    EXPECT_EQ(out, nullptr);

    // No budget: nothing tried, not even a solving nonce 0.
    budget = 0;
    CBlock at_solution{block};
    at_solution.nNonce = solution;
    // The first nonce would solve the block, so only the empty budget can make this fail.
    EXPECT_FALSE(solveBlock(chain.Chainman(), at_solution, budget, out, /*process_new_block=*/false));
    EXPECT_EQ(out, nullptr);
}

// Covers the third outcome of solveBlock: true with a null `out` means the nonces ran out while
// budget remains, so the caller should go on with a new template. False means that the whole call
// should stop.
TEST(RpcMining, SolveBlockNeverTriesTheLastNonce)
{
    RpcMiningNode chain;
    CBlock block{chain.Template()};
    block.nBits = RPC_MINING_UNREACHABLE_BITS;
    std::shared_ptr<const CBlock> out;

    // One try at 0xFFFFFFFE, one increment, then the range is used up: a new template is needed.
    block.nNonce = 0xFFFFFFFE;
    uint64_t budget{10};
    EXPECT_TRUE(solveBlock(chain.Chainman(), block, budget, out, /*process_new_block=*/true));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(budget, 9U);

    // Starting on the last nonce, no try is made at all, so the budget stays at 10.
    block.nNonce = 0xFFFFFFFF;
    budget = 10;
    EXPECT_TRUE(solveBlock(chain.Chainman(), block, budget, out, /*process_new_block=*/true));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(budget, 10U);
    EXPECT_EQ(chain.Tip()->nHeight, 0);
}

TEST(RpcMining, SolveAndGenerateStopAtOnceOnShutdown)
{
    RpcMiningNode chain;
    CBlock block{chain.Template()};
    block.nBits = RPC_MINING_UNREACHABLE_BITS;
    // Raises the node's interrupt before any work starts, so both calls below meet it on entry.
    ASSERT_TRUE(chain.test_node->interrupt());

    std::shared_ptr<const CBlock> out;
    uint64_t budget{1'000'000};
    EXPECT_FALSE(solveBlock(chain.Chainman(), block, budget, out, /*process_new_block=*/true));
    // The target cannot be met, so a single try would have lowered the budget. The full amount
    // shows that the interrupt is looked at before the first hash.
    EXPECT_EQ(budget, 1'000'000U);
    EXPECT_EQ(out, nullptr);

    RpcMiningCountingMiner miner{chain.Mining()};
    EXPECT_EQ(generateBlocks(chain.Chainman(), miner, RpcMiningScript(1), 3, 1'000'000, 0).write(), "[]");
    // The interrupt is also checked before a template is requested, and the call returns an empty
    // list rather than an error.
    EXPECT_EQ(miner.templates, 0);
    ASSERT_TRUE(chain.test_node->interrupt.Reset());
}

TEST(RpcMining, GenerateBlocksCountsAndBudget)
{
    RpcMiningNode chain;
    RpcMiningCountingMiner miner{chain.Mining()};
    // Counts of zero and below mean no work. The smallest int is included because a loop that
    // decrements before comparing would overflow on it.
    for (const int count : {0, -1, std::numeric_limits<int>::min()}) {
        EXPECT_EQ(generateBlocks(chain.Chainman(), miner, RpcMiningScript(1), count, 1'000'000, 0).write(), "[]");
    }
    EXPECT_EQ(miner.templates, 0);

    // A budget of 0 asks for one template and tests nothing.
    EXPECT_EQ(generateBlocks(chain.Chainman(), miner, RpcMiningScript(1), 2, 0, 0).write(), "[]");
    // The counter runs on from the zero above. Two blocks were asked for, but the spent budget
    // ends the call at the first template instead of moving on to the second.
    EXPECT_EQ(miner.templates, 1);
    EXPECT_EQ(chain.Tip()->nHeight, 0);
}

TEST(RpcMining, GeneratedHashesAreIdentitiesOfTheNewTipsOfEachKind)
{
    RpcMiningNode chain;
    // All four kinds extend the same chain by two blocks each, so after kind 2, for example, the
    // tip stands at height 6.
    for (uint8_t kind = 0; kind < 4; ++kind) {
        const UniValue hashes{generateBlocks(chain.Chainman(), chain.Mining(), RpcMiningScript(7), 2, DEFAULT_MAX_TRIES, kind)};
        ASSERT_EQ(hashes.size(), 2U) << int{kind};
        CBlockIndex* tip{chain.Tip()};
        EXPECT_EQ(tip->nHeight, 2 * (kind + 1));
        // Hashes are listed in the order mined, so the last one is the tip and the first its
        // parent.
        EXPECT_EQ(hashes[1].get_str(), tip->GetBlockHash().GetHex());
        EXPECT_EQ(hashes[0].get_str(), tip->pprev->GetBlockHash().GetHex());
        const CBlockHeader header{tip->GetBlockHeader()};
        // The kind asked for has to be readable from the header itself, and the hash the index
        // keeps has to equal the identity computed from that header.
        EXPECT_EQ(header.GetWorkKindIndex(), kind);
        EXPECT_EQ(GetBlockIdentity(header), tip->GetBlockHash());
    }
}

TEST(RpcMining, OneBudgetServesAllBlocksOfACall)
{
    // Tries each of three blocks needs, measured on one node; a second node at the same clock builds the
    // same templates. Clocks are tried until the third block does not solve at its first nonce, so that a
    // budget for two cannot stretch to three.
    for (int64_t mock_time = 1'789'700'000; mock_time < 1'789'700'040; ++mock_time) {
        std::vector<std::string> measured;
        // Starts at 1 because a successful try is free but still needs budget left to be made. If
        // the first two blocks solve at nonces 3 and 5, the budget is 9: the first leaves 6, the
        // second leaves 1, and the third spends that on nonce 0 and fails.
        uint64_t two_blocks{1};
        bool third_needs_a_try{false};
        {
            // Lives in its own scope, so that its destructor, which resets the shared clock, has
            // run before the second node sets it.
            RpcMiningNode first{mock_time};
            for (int i = 0; i < 3; ++i) {
                const CBlock block{first.Template(1)};
                const uint32_t solution{RpcMiningFirstSolvingNonce(block, first.Consensus())};
                if (i < 2) two_blocks += solution;
                // Overwritten in each round, so after the loop it speaks for the third block
                // alone.
                third_needs_a_try = solution > 0;
                std::shared_ptr<const CBlock> out;
                uint64_t budget{DEFAULT_MAX_TRIES};
                // Submits the block, so that the next round's template builds on it as it would
                // inside generateBlocks.
                ASSERT_TRUE(solveBlock(first.Chainman(), block, budget, out, /*process_new_block=*/true));
                ASSERT_NE(out, nullptr);
                measured.push_back(GetBlockIdentity(*out).GetHex());
            }
        }
        // With a third solution at nonce 0, the one try left over would mine a third block, so
        // this clock cannot be used.
        if (!third_needs_a_try) continue;

        RpcMiningNode second{mock_time};
        // Script and kind match those of Template(1), which the comparison of hashes depends on.
        const UniValue hashes{generateBlocks(second.Chainman(), second.Mining(), RpcMiningScript(0x42), 3, two_blocks, 1)};
        // Running out of budget is no error: the blocks already mined are returned.
        ASSERT_EQ(hashes.size(), 2U);
        EXPECT_EQ(hashes[0].get_str(), measured[0]);
        EXPECT_EQ(hashes[1].get_str(), measured[1]);
        EXPECT_EQ(second.Tip()->nHeight, 2);
        return;
    }
    FAIL() << "no clock gave a third block that needs a try";
}

/** A chain of entries with chosen times and chain work. */
struct RpcMiningHandChain {
    // Owns the entries through pointers, so the raw pointers in `pprev` and `chain` stay valid
    // while the vector grows.
    std::vector<std::unique_ptr<CBlockIndex>> entries;
    CChain chain;

    RpcMiningHandChain(const std::vector<uint32_t>& times, uint64_t work_step)
    {
        for (size_t i = 0; i < times.size(); ++i) {
            auto entry{std::make_unique<CBlockIndex>()};
            entry->nHeight = static_cast<int32_t>(i);
            entry->nTime = times[i];
            // Chain work is cumulative: with a step of 5, heights 0, 1 and 2 carry 5, 10 and 15.
            // The work between two heights is therefore the step times their distance.
            entry->nChainWork = arith_uint256{work_step * (i + 1)};
            // The new entry is not yet in the vector, so back() is still its predecessor.
            entry->pprev = i == 0 ? nullptr : entries.back().get();
            entries.push_back(std::move(entry));
        }
        // No times at all gives a chain without a tip.
        chain.RebuildToTip(entries.empty() ? nullptr : entries.back().get());
    }
};

/** The -8 message of a call, or "" when it succeeds. */
std::string RpcMiningHashPsError(int nblocks, int height, const CChain& chain, const Consensus::Params& params)
{
    try {
        GetNetworkHashPS(nblocks, height, chain, params);
    } catch (const UniValue& error) {
        EXPECT_EQ(error.find_value("code").getInt<int>(), RPC_INVALID_PARAMETER);
        return error.find_value("message").get_str();
    }
    return "";
}

TEST(RpcMining, NetworkHashPsOnHandBuiltChains)
{
    const CChainParams::RegTestOptions options{};
    const TestChainmanParams params{options};
    const Consensus::Params& consensus{params.GetConsensus()};
    // The cases with -1 further down rely on this interval of 120 blocks.
    ASSERT_EQ(consensus.nTargetTimespan / consensus.nTargetSpacing, 120);

    const RpcMiningHandChain empty{{}, 1};
    EXPECT_EQ(GetNetworkHashPS(120, -1, empty.chain, consensus).write(), "0");
    const RpcMiningHandChain genesis{{1000}, 5};
    EXPECT_EQ(GetNetworkHashPS(120, -1, genesis.chain, consensus).write(), "0");
    EXPECT_EQ(GetNetworkHashPS(-1, 0, genesis.chain, consensus).write(), "0");

    // Work grows here but time does not; the result must be 0 rather than a division by zero.
    const RpcMiningHandChain flat{{1000, 1000, 1000, 1000}, 5};
    EXPECT_EQ(GetNetworkHashPS(120, -1, flat.chain, consensus).write(), "0");

    // Times out of order: the window's least and greatest times count, wherever they stand.
    const RpcMiningHandChain five{{1000, 1300, 1100, 1500, 1700}, 1'000'000};
    EXPECT_EQ(GetNetworkHashPS(120, 0, five.chain, consensus).write(), "0");
    // nblocks beyond the height is cut to it: the window reaches back to genesis.
    EXPECT_DOUBLE_EQ(GetNetworkHashPS(120, -1, five.chain, consensus).get_real(), 4'000'000.0 / 700.0);
    // Two blocks back from height 4 the window holds the times 1100, 1500 and 1700: a span of 600
    // for two steps of work.
    EXPECT_DOUBLE_EQ(GetNetworkHashPS(2, -1, five.chain, consensus).get_real(), 2'000'000.0 / 600.0);
    // Height 2 is stamped 200 seconds before height 1, yet the span comes out as a positive 200.
    EXPECT_DOUBLE_EQ(GetNetworkHashPS(1, 2, five.chain, consensus).get_real(), 1'000'000.0 / 200.0);
    // A height equal to the tip's is the tip.
    EXPECT_EQ(GetNetworkHashPS(3, 4, five.chain, consensus).write(), GetNetworkHashPS(3, -1, five.chain, consensus).write());
    // -1 below the first adjustment reaches back height + 1 blocks, cut to the height.
    EXPECT_EQ(GetNetworkHashPS(-1, 3, five.chain, consensus).write(), GetNetworkHashPS(3, 3, five.chain, consensus).write());

    // -1 at a multiple of the interval walks back one block; one later, two.
    std::vector<uint32_t> times;
    // The extra 30 at height 120 makes the window length visible. Heights 119, 120 and 121 get the
    // times 6190, 6230 and 6210, so both windows span 40 seconds but hold one and two steps of
    // work. With even spacing both rates would be the same.
    for (uint32_t i = 0; i <= 121; ++i) times.push_back(5000 + 10 * i + (i == 120 ? 30 : 0));
    const RpcMiningHandChain long_chain{times, 7};
    EXPECT_DOUBLE_EQ(GetNetworkHashPS(-1, 120, long_chain.chain, consensus).get_real(), 7.0 / 40.0);
    EXPECT_DOUBLE_EQ(GetNetworkHashPS(-1, 121, long_chain.chain, consensus).get_real(), 14.0 / 40.0);

    const std::string bad_nblocks{"Invalid nblocks. Must be a positive number or -1."};
    const std::string bad_height{"Block does not exist at specified height"};
    EXPECT_EQ(RpcMiningHashPsError(0, -1, five.chain, consensus), bad_nblocks);
    EXPECT_EQ(RpcMiningHashPsError(-2, -1, five.chain, consensus), bad_nblocks);
    // Both arguments are wrong here, which shows that nblocks is checked first.
    EXPECT_EQ(RpcMiningHashPsError(0, 99, five.chain, consensus), bad_nblocks);
    // The tip is at height 4, so 5 is the first height that does not exist.
    EXPECT_EQ(RpcMiningHashPsError(120, 5, five.chain, consensus), bad_height);
    EXPECT_EQ(RpcMiningHashPsError(120, -2, five.chain, consensus), bad_height);
    // An explicit height 0 is an error on an empty chain, whereas -1 gave 0 above.
    EXPECT_EQ(RpcMiningHashPsError(120, 0, empty.chain, consensus), bad_height);
}

} // namespace

namespace {

/** Runs a mining command with the node as the request's context. */
UniValue RpcMiningCall(node::NodeContext& node, const std::string& method, UniValue params = UniValue{UniValue::VARR})
{
    static RPCCommandTable table;
    static std::once_flag registered;
    // The table is static and shared by all tests, so the commands are registered just once.
    std::call_once(registered, [] { RegisterMiningRPCs(table); });
    // Warmup is process-wide as well; it is ended by whichever call comes first.
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    JSONRPCRequest request;
    request.strMethod = method;
    request.params = std::move(params);
    request.context = &node;
    return table.execute(request);
}

std::vector<std::string> RpcMiningKeys(const UniValue& object) { return object.get_keys(); }

} // namespace

TEST(RpcMining, MiningInfoReportsTipNextBlockAndLastTemplate)
{
    RpcMiningNode chain;
    node::NodeContext& node{chain.test_node->node};
    // These values are globals that earlier tests in the same process may have set. Cleared, they
    // leave the current block fields out of the first answer.
    WITH_LOCK(::cs_main, node::g_last_block_size.reset(); node::g_last_block_weight.reset(); node::g_last_block_tx_count.reset());

    const UniValue fresh{RpcMiningCall(node, "getmininginfo")};
    EXPECT_EQ(RpcMiningKeys(fresh), (std::vector<std::string>{"blocks", "bits", "difficulty", "target", "networkhashps",
                                                               "pooledtx", "chain", "next", "warnings"}));
    EXPECT_EQ(fresh["blocks"].getInt<int>(), 0);
    EXPECT_EQ(fresh["networkhashps"].write(), "0");
    EXPECT_EQ(fresh["pooledtx"].getInt<int>(), 0);
    EXPECT_EQ(fresh["chain"].get_str(), "regtest");
    EXPECT_TRUE(fresh["warnings"].isArray());
    const CBlockIndex* genesis{chain.Tip()};
    EXPECT_EQ(fresh["bits"].get_str(), strprintf("%08x", genesis->nBits));
    EXPECT_EQ(fresh["target"].get_str(), ArithToUint256(*DeriveTarget(genesis->nBits, chain.Consensus().nPowLimit)).GetHex());
    EXPECT_EQ(RpcMiningKeys(fresh["next"]), (std::vector<std::string>{"height", "bits", "difficulty", "target"}));

    // A tip of each kind: the next block's bits are those its own kind's template carries.
    for (uint8_t kind = 0; kind < 4; ++kind) {
        ASSERT_EQ(generateBlocks(chain.Chainman(), chain.Mining(), RpcMiningScript(3), 1, DEFAULT_MAX_TRIES, kind).size(), 1U);
        // Built after the block was mined, so its bits are those for the height after the tip, for
        // the same kind.
        const uint32_t next_bits{chain.Template(kind).nBits};
        const UniValue info{RpcMiningCall(node, "getmininginfo")};
        EXPECT_EQ(info["blocks"].getInt<int>(), kind + 1);
        EXPECT_EQ(info["next"]["height"].getInt<int>(), kind + 2);
        EXPECT_EQ(info["next"]["bits"].get_str(), strprintf("%08x", next_bits)) << int{kind};
        EXPECT_EQ(info["bits"].get_str(), strprintf("%08x", chain.Tip()->nBits));
        // Templates were built: their weight and count show, the size only with a size limit.
        EXPECT_EQ(RpcMiningKeys(info),
                  (std::vector<std::string>{"blocks", "currentblockweight", "currentblocktx", "bits", "difficulty", "target",
                                            "networkhashps", "pooledtx", "chain", "next", "warnings"}));
        // The coinbase is not counted, so a template from an empty pool reports 0.
        EXPECT_EQ(info["currentblocktx"].getInt<int>(), 0);
        EXPECT_EQ(info["currentblockweight"].getInt<int64_t>(), *WITH_LOCK(::cs_main, return node::g_last_block_weight));
    }
    // The inner estimate is getnetworkhashps with its defaults on the same chain.
    EXPECT_EQ(RpcMiningCall(node, "getmininginfo")["networkhashps"].write(), RpcMiningCall(node, "getnetworkhashps").write());
}

TEST(RpcMining, GenerateIsRetired)
{
    RpcMiningNode chain;
    try {
        RpcMiningCall(chain.test_node->node, "generate");
        FAIL() << "generate answered";
    } catch (const UniValue& error) {
        EXPECT_EQ(error["code"].getInt<int>(), RPC_METHOD_NOT_FOUND);
        // rfind with position 0 tests for a prefix: the message has to open with the command's
        // name on its own line.
        EXPECT_EQ(error["message"].get_str().rfind("generate\n", 0), 0U) << error["message"].get_str();
        EXPECT_NE(error["message"].get_str().find("has been replaced by the -generate cli option."), std::string::npos);
    }
}

TEST(RpcMining, GenerateCommandsRefuseWhatBlockValidationRefuses)
{
    SigningContextGuard signing;
    // Addresses are encoded and decoded with the globally selected chain's parameters, so the
    // chain is chosen before any address is made.
    SelectChainParams(ChainType::REGTEST);
    RpcMiningNode chain;
    node::NodeContext& node{chain.test_node->node};
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, 0x21), /*fCompressedIn=*/true);
    const std::string pub{HexStr(key.GetPubKey())};
    const std::string only{" cannot be paid on this chain: only key-hash witness and ML-DSA outputs are allowed"};
    const std::string pkh{EncodeAddress(PKHash{key.GetPubKey()})};
    const std::string sh{EncodeAddress(ScriptHash{uint160{std::vector<unsigned char>(20, 2)}})};
    const std::string wsh{EncodeAddress(WitnessV0ScriptHash{uint256{std::vector<unsigned char>(32, 3)}})};
    const CScript mldsa{ModernSigScript(uint256{std::vector<unsigned char>(32, 4)}, 1, 2)};
    const std::string mldsa_address{EncodeAddress(ModernSigDestination{mldsa})};
    auto params = [](const std::vector<UniValue>& values) {
        UniValue array{UniValue::VARR};
        for (const UniValue& value : values) array.push_back(value);
        return array;
    };
    struct Case {
        std::string method;
        UniValue params;
        CScript script;
        std::string error; // empty: a block is mined
    };
    const UniValue none{UniValue::VARR};
    // Each row pairs a command with the script its argument stands for. The script lets the loop
    // hand the same output to the miner directly, past the command's own check.
    const std::vector<Case> cases{
        {"generatetoaddress", params({1, pkh}), ScriptForDestination(DecodeAddress(pkh)), "Address " + pkh + only},
        {"generatetoaddress", params({1, sh}), ScriptForDestination(DecodeAddress(sh)), "Address " + sh + only},
        {"generatetoaddress", params({1, wsh}), ScriptForDestination(DecodeAddress(wsh)), "Address " + wsh + only},
        {"generatetodescriptor", params({1, "pkh(" + pub + ")"}), ScriptForDestination(DecodeAddress(pkh)), "Address " + pkh + only},
        {"generatetodescriptor", params({1, "raw(6a0100)"}), CScript() << OP_RETURN << std::vector<unsigned char>{0x00},
         "Data outputs cannot be created on this chain"},
        {"generateblock", params({sh, none}), ScriptForDestination(DecodeAddress(sh)), "Address " + sh + only},
        {"generateblock", params({"raw(51)", none}), CScript() << OP_1, "Output script 51" + only},
        {"generatetoaddress", params({1, mldsa_address}), mldsa, ""},
        {"generatetodescriptor", params({1, "wpkh(" + pub + ")"}), ScriptForDestination(WitnessV0KeyHash{key.GetPubKey()}), ""},
        {"generateblock", params({mldsa_address, none}), mldsa, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params.write());
        const uint256 tip{chain.Tip()->GetBlockHash()};
        // Cleared for each case, so that a value present afterwards can only come from a template
        // built by this command.
        WITH_LOCK(::cs_main, node::g_last_block_weight.reset());
        std::string error;
        try {
            RpcMiningCall(node, c.method, c.params);
        } catch (const UniValue& e) {
            EXPECT_EQ(e["code"].getInt<int>(), RPC_INVALID_ADDRESS_OR_KEY);
            error = e["message"].get_str();
        }
        EXPECT_EQ(error, c.error);
        // A refusal comes before any block is built; block validation refuses exactly those scripts.
        EXPECT_EQ(chain.Tip()->GetBlockHash() == tip, !c.error.empty());
        if (c.error.empty()) continue;
        EXPECT_FALSE(WITH_LOCK(::cs_main, return node::g_last_block_weight.has_value()));
        node::BlockAssembler::Options options;
        options.coinbase_payout_script = c.script;
        std::string validity;
        try {
            // Asks the miner for a block paying the refused script. If it does not throw,
            // `validity` stays empty and the expectation below fails.
            chain.Mining().createNewBlock(options);
        } catch (const std::runtime_error& e) {
            validity = e.what();
        }
        EXPECT_NE(validity.find("bad-txns-vout-script"), std::string::npos) << validity;
    }
}

TEST(RpcMining, DescriptorScriptPickAndRefusals)
{
    SigningContextGuard signing;
    SelectChainParams(ChainType::REGTEST);
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, 0x21), /*fCompressedIn=*/true);
    CKey uncompressed;
    // The same secret as `key`, but its public key serializes uncompressed and so has a different
    // hash.
    uncompressed.SetSecret(std::vector<unsigned char>(32, 0x21), /*fCompressedIn=*/false);
    const std::string pub{HexStr(key.GetPubKey())};
    const std::string upub{HexStr(uncompressed.GetPubKey())};
    CExtKey root;
    const std::vector<unsigned char> seed(32, 0x17);
    root.FromSeed(std::as_bytes(std::span{seed}));
    const std::string xpub{EncodeExtendedPubKey(root.ToExtPubKey())};
    const std::string xprv{EncodeExtendedKey(root)};
    CExtKey hardened_child;
    // The top bit marks a hardened index, so this is the child that "/1h" names in the descriptor
    // below.
    ASSERT_TRUE(root.Derive(hardened_child, 0x80000001));

    struct Case {
        std::string desc;
        std::optional<CScript> script; // empty: the call raises code with message
        int code;
        std::string message;
    };
    const std::string ranged_error{"Ranged descriptor not accepted. Maybe pass through deriveaddresses first?"};
    const std::vector<Case> cases{
        {"wpkh(" + pub + ")", ScriptForDestination(WitnessV0KeyHash(key.GetPubKey())), 0, ""},
        {AppendDescriptorChecksum("pkh(" + pub + ")"), ScriptForDestination(PKHash(key.GetPubKey())), 0, ""},
        // Four scripts (bare key, key hash, witness key hash, wrapped witness key hash): the third.
        {"combo(" + pub + ")", ScriptForDestination(WitnessV0KeyHash(key.GetPubKey())), 0, ""},
        // Two scripts (bare key, key hash): the second.
        {"combo(" + upub + ")", ScriptForDestination(PKHash(uncompressed.GetPubKey())), 0, ""},
        {"wpkh(" + xprv + "/1h)", ScriptForDestination(WitnessV0KeyHash(hardened_child.key.GetPubKey())), 0, ""},
        {"wpkh(" + xpub + "/<0;1>)", std::nullopt, RPC_INVALID_PARAMETER, "Multipath descriptor not accepted"},
        // Multipath is refused before ranged, ranged before expansion.
        {"wpkh(" + xpub + "/<0;1>/*h)", std::nullopt, RPC_INVALID_PARAMETER, "Multipath descriptor not accepted"},
        {"wpkh(" + xpub + "/*)", std::nullopt, RPC_INVALID_PARAMETER, ranged_error},
        {"wpkh(" + xpub + "/*h)", std::nullopt, RPC_INVALID_PARAMETER, ranged_error},
        {"wpkh(" + xpub + "/1h)", std::nullopt, RPC_INVALID_ADDRESS_OR_KEY, "Cannot derive script without private keys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        CScript script;
        std::string error;
        try {
            ASSERT_TRUE(getScriptFromDescriptor(c.desc, script, error)) << error;
            // Checked before the dereference on the next line; a call that should have raised an
            // error stops here.
            ASSERT_TRUE(c.script) << "no error";
            EXPECT_EQ(script, *c.script);
        } catch (const UniValue& rpc_error) {
            EXPECT_FALSE(c.script);
            EXPECT_EQ(rpc_error["code"].getInt<int>(), c.code);
            EXPECT_EQ(rpc_error["message"].get_str(), c.message);
        }
    }

    // Not a descriptor: false with the parser's message, the script untouched.
    for (const std::string& text : {std::string{"bcrt1qnotadescriptor"}, "wpkh(" + pub + ")#00000000"}) {
        SCOPED_TRACE(text);
        // Filled beforehand, so that a write on the failing path would show.
        CScript script{CScript() << OP_1};
        std::string error;
        FlatSigningProvider provider;
        std::string parser_error;
        // The parser is asked directly, so the expected message is its own and not a copy kept in
        // this test.
        ASSERT_TRUE(ParseDescriptor(text, provider, parser_error).empty());
        EXPECT_FALSE(getScriptFromDescriptor(text, script, error));
        EXPECT_EQ(error, parser_error);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(script, CScript() << OP_1);
    }
}
