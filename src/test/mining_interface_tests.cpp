// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <interfaces/mining.h>

#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <consensus/tx_verify.h>
#include <hash.h>
#include <init.h>
#include <interfaces/init.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/forced_settings.h>
#include <test/util/mining.h>
#include <test/util/policy_pool.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

CScript MiningIfaceScript(unsigned char fill) { return CScript() << OP_0 << std::vector<unsigned char>(20, fill); }

/** A script of `size` bytes that begins like a witness commitment. */
CScript MiningIfaceCommitmentShaped(size_t size, unsigned char fill)
{
    std::vector<unsigned char> bytes{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
    bytes.resize(size, fill);
    return CScript(bytes.begin(), bytes.end());
}

/** A regtest node whose pool takes any script, with a few blocks mined through the interface. */
struct MiningIfaceNode {
    ::TempDir dir{"tw_mining_interface"};
    std::unique_ptr<MiningTestNode> test_node;

    explicit MiningIfaceNode(int blocks = 3)
    {
        kernel::MemPoolOptions pool_options;
        pool_options.require_standard = false;
        test_node = std::make_unique<MiningTestNode>(dir.path(), pool_options);
        if (blocks > 0) Assert(MineThroughInterface(Mining(), Consensus(), blocks, MiningIfaceScript(0x11)));
    }

    interfaces::Mining& Mining() { return test_node->Mining(); }
    node::NodeContext& Node() { return test_node->node; }
    const Consensus::Params& Consensus() const { return test_node->Consensus(); }
    interfaces::BlockRef Tip() { return *Mining().getTip(); }

    /** A pool transaction spending a fresh confirmed coin, paying `fee`. */
    CTransactionRef AddPoolTx(CAmount fee)
    {
        LOCK(::cs_main);
        Chainstate& chainstate{test_node->ActiveChainstate()};
        const COutPoint coin{AddTestFundingCoin(chainstate.CoinsTip(), m_counter, 0x62, 1'000'000, 1)};
        CMutableTransaction mtx;
        mtx.vin.emplace_back(coin);
        mtx.vout.emplace_back(1'000'000 - fee, MiningIfaceScript(0x22));
        const CTransactionRef tx{MakeTransactionRef(mtx)};
        const MempoolAcceptResult result{AcceptToMemoryPool(chainstate, tx, GetTime(), {}, /*test_accept=*/false)};
        EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
        return tx;
    }

private:
    uint32_t m_counter{0};
};

/** The root a coinbase and its merkle path lead to: the coinbase is always the left node. */
uint256 MiningIfaceRootFromPath(const uint256& leaf, const std::vector<uint256>& path)
{
    uint256 hash{leaf};
    for (const uint256& sibling : path) hash = Hash(hash, sibling);
    return hash;
}

TEST(MiningInterface, SolvedTemplateOfEachKindMovesTheTip)
{
    MiningIfaceNode chain;
    EXPECT_TRUE(chain.Mining().isTestChain());
    EXPECT_EQ(chain.Mining().context(), &chain.Node());
    for (uint8_t kind = 0; kind < 4; ++kind) {
        const interfaces::BlockRef before{chain.Tip()};
        node::BlockAssembler::Options options;
        options.work_kind = kind;
        const auto block_template{chain.Mining().createNewBlock(options)};
        ASSERT_TRUE(block_template);
        EXPECT_EQ(block_template->getBlock().GetWorkKindIndex(), kind);
        EXPECT_EQ(block_template->getBlockHeader().hashPrevBlock, before.hash);
        const std::optional<CBlock> solved{SolveBlockTemplate(*block_template, chain.Consensus())};
        ASSERT_TRUE(solved) << "kind " << int{kind};
        const interfaces::BlockRef after{chain.Tip()};
        EXPECT_EQ(after.height, before.height + 1);
        EXPECT_EQ(after.hash, GetBlockIdentity(*solved));
    }
}

TEST(MiningInterface, NonceFailingTheTargetIsRefused)
{
    MiningIfaceNode chain;
    const interfaces::BlockRef before{chain.Tip()};
    const auto block_template{chain.Mining().createNewBlock({})};
    ASSERT_TRUE(block_template);
    CBlock block{block_template->getBlock()};
    block.hashMerkleRoot = MerkleRootOfBlock(block);
    // The first nonce whose header misses the target.
    while (CheckProofOfWork(block, chain.Consensus())) ++block.nNonce;
    EXPECT_FALSE(block_template->submitSolution(static_cast<uint32_t>(block.nVersion), block.nTime, block.nNonce, block.vtx[0]));
    EXPECT_EQ(chain.Tip(), before);
    // The refusal left the template whole: it can still be solved.
    EXPECT_TRUE(SolveBlockTemplate(*block_template, chain.Consensus()));
    EXPECT_EQ(chain.Tip().height, before.height + 1);
}

TEST(MiningInterface, TemplateReportsPoolTransactions)
{
    MiningIfaceNode chain;
    const CTransactionRef tx{chain.AddPoolTx(12'345)};
    const auto block_template{chain.Mining().createNewBlock({})};
    ASSERT_TRUE(block_template);
    const CBlock& block{block_template->getBlock()};
    ASSERT_EQ(block.vtx.size(), 2u);
    EXPECT_EQ(block.vtx[1]->GetHash(), tx->GetHash());
    EXPECT_EQ(block_template->getTxFees(), (std::vector<CAmount>{-12'345, 12'345}));
    const std::vector<int64_t>& sigops{block_template->getTxSigops()};
    ASSERT_EQ(sigops.size(), 2u);
    EXPECT_EQ(sigops[0], 4 * static_cast<int64_t>(GetLegacySigOpCount(*block.vtx[0])));
    {
        const CTxMemPool& pool{*chain.Node().mempool};
        LOCK(pool.cs_pool);
        EXPECT_EQ(sigops[1], (*Assert(pool.FindEntry(tx->GetHash())))->GetSigOpCost());
    }
    EXPECT_EQ(block_template->getCoinbaseTx(), block.vtx[0]);
    const std::vector<uint256> path{block_template->getCoinbaseMerklePath()};
    ASSERT_EQ(path.size(), 1u);
    EXPECT_EQ(path[0], block.vtx[1]->GetHash().ToUint256());
    // The template leaves the root to the miner, who computes it with its own coinbase.
    EXPECT_EQ(MiningIfaceRootFromPath(block.vtx[0]->GetHash().ToUint256(), path), MerkleRootOfBlock(block));
    EXPECT_TRUE(block_template->getTxPriorities().empty());

    // A block holding the transaction is accepted and empties the pool.
    ASSERT_TRUE(SolveBlockTemplate(*block_template, chain.Consensus()));
    EXPECT_EQ(chain.Node().mempool->size(), 0u);
}

TEST(MiningInterface, PrioritiesOnlyWithPrintPriority)
{
    MiningIfaceNode chain;
    chain.AddPoolTx(20'000);
    EXPECT_TRUE(chain.Mining().createNewBlock({})->getTxPriorities().empty());
    // The node's setting overrides the client's options.
    chain.test_node->args.ForceSetting("-printpriority", "1");
    const auto block_template{chain.Mining().createNewBlock({})};
    const std::vector<double>& priorities{block_template->getTxPriorities()};
    ASSERT_EQ(priorities.size(), 2u);
    EXPECT_EQ(priorities[0], -1.0);
    EXPECT_GE(priorities[1], 0.0);
    // Building directly takes the options as given.
    EXPECT_TRUE(chain.Mining().buildBlockTemplate({})->getTxPriorities().empty());
}

TEST(MiningInterface, NodeOptionsOverrideOnlyWhereGiven)
{
    MiningIfaceNode chain;
    // No coin-age area, which would take the transaction whatever its fee rate.
    ForcedSettings forced;
    forced.Force("-blockprioritysize", "0");
    const CTransactionRef tx{chain.AddPoolTx(1'000)};
    node::BlockAssembler::Options options;
    options.min_package_fee_rate = CFeeRate{1'000'000};
    // Nothing set on the node: the client's fee floor keeps the transaction out.
    EXPECT_EQ(chain.Mining().createNewBlock(options)->getBlock().vtx.size(), 1u);
    chain.test_node->args.ForceSetting("-blockmintxfee", "0");
    EXPECT_EQ(chain.Mining().createNewBlock(options)->getBlock().vtx.size(), 2u);
    // The mempool flag is the client's alone.
    options.include_mempool_txs = false;
    EXPECT_EQ(chain.Mining().createNewBlock(options)->getBlock().vtx.size(), 1u);
}

TEST(MiningInterface, WitnessCommitmentIndex)
{
    MiningIfaceNode chain;
    chain.AddPoolTx(10'000);
    const auto plain{chain.Mining().createNewBlock({})};
    const std::vector<CTxOut>& plain_outputs{plain->getBlock().vtx[0]->vout};
    ASSERT_FALSE(plain->getCoinbaseCommitment().empty());
    const int real{plain->getWitnessCommitmentIndex()};
    ASSERT_GE(real, 0);
    EXPECT_EQ(std::vector<unsigned char>(plain_outputs[real].scriptPubKey.begin(), plain_outputs[real].scriptPubKey.end()),
              plain->getCoinbaseCommitment());

    // The rule the template reads by: exactly 37 bytes do not count; no transactions, no index.
    CBlock block;
    EXPECT_FALSE(WitnessCommitmentIndex(block));
    CMutableTransaction coinbase;
    coinbase.vout.emplace_back(0, MiningIfaceCommitmentShaped(37, 0x44));
    block.vtx.push_back(MakeTransactionRef(coinbase));
    EXPECT_FALSE(WitnessCommitmentIndex(block));
    coinbase.vout.emplace_back(0, MiningIfaceCommitmentShaped(38, 0x44));
    coinbase.vout.emplace_back(0, MiningIfaceScript(0x44));
    block.vtx[0] = MakeTransactionRef(coinbase);
    EXPECT_EQ(WitnessCommitmentIndex(block), std::optional<size_t>{1});
    // Two shaped outputs: the later one.
    coinbase.vout.emplace_back(0, MiningIfaceCommitmentShaped(45, 0x45));
    block.vtx[0] = MakeTransactionRef(coinbase);
    EXPECT_EQ(WitnessCommitmentIndex(block), std::optional<size_t>{3});
}

TEST(MiningInterface, SubmitSolutionKeepsTheTemplate)
{
    MiningIfaceNode chain;
    const interfaces::BlockRef start{chain.Tip()};
    const auto block_template{chain.Mining().createNewBlock({})};
    const CBlock original{block_template->getBlock()};

    // Another coinbase: a different payout.
    CMutableTransaction coinbase{*block_template->getCoinbaseTx()};
    coinbase.vout[0].scriptPubKey = MiningIfaceScript(0x55);
    const CTransactionRef other{MakeTransactionRef(coinbase)};
    ASSERT_NE(other->GetHash(), original.vtx[0]->GetHash());

    CBlock expected{original};
    expected.vtx[0] = other;
    expected.hashMerkleRoot = MerkleRootOfBlock(expected);
    ASSERT_NE(expected.hashMerkleRoot, original.hashMerkleRoot);
    ASSERT_TRUE(GrindHeaderNonce(expected, chain.Consensus()));
    ASSERT_TRUE(block_template->submitSolution(static_cast<uint32_t>(expected.nVersion), expected.nTime, expected.nNonce, other));
    // The accepted block is the template's header with only version, time, nonce and root changed,
    // the version-2 fields included.
    EXPECT_EQ(chain.Tip(), (interfaces::BlockRef{GetBlockIdentity(expected), start.height + 1}));
    EXPECT_TRUE(expected.fHeaderV2);
    EXPECT_EQ(GetBlockIdentity(block_template->getBlock()), GetBlockIdentity(original));
    EXPECT_EQ(block_template->getBlock().vtx[0], original.vtx[0]);
    EXPECT_EQ(block_template->getBlockHeader(), static_cast<const CBlockHeader&>(original));

    // A second solution of the same template (its own coinbase) competes at the same height.
    const std::optional<CBlock> second{SolveBlockTemplate(*block_template, chain.Consensus())};
    ASSERT_TRUE(second);
    const CBlockIndex* index{WITH_LOCK(::cs_main, return chain.Node().chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*second)))};
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->nHeight, start.height + 1);
}

TEST(MiningInterface, WaitTipChanged)
{
    using namespace std::chrono_literals;
    MiningIfaceNode chain;
    const interfaces::BlockRef tip{chain.Tip()};
    // Timeout 0 (or below): the tip at once.
    for (const double timeout : {0.0, -5.0, std::nan("")}) {
        const auto start{std::chrono::steady_clock::now()};
        EXPECT_EQ(chain.Mining().waitTipChanged(tip.hash, timeout), tip);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    // A different hash than the tip's: the tip at once, whatever the timeout.
    EXPECT_EQ(chain.Mining().waitTipChanged(uint256{}, std::numeric_limits<double>::infinity()), tip);
    // A short timeout passes without a new tip.
    EXPECT_EQ(chain.Mining().waitTipChanged(tip.hash, 20), tip);

    // 1e300 and infinity wait (cut to 100 years) until another thread mines a block.
    for (const double timeout : {1e300, std::numeric_limits<double>::infinity()}) {
        const interfaces::BlockRef before{chain.Tip()};
        std::optional<interfaces::BlockRef> mined;
        std::thread miner{[&] {
            std::this_thread::sleep_for(50ms);
            mined = MineThroughInterface(chain.Mining(), chain.Consensus(), 1, MiningIfaceScript(0x66));
        }};
        const std::optional<interfaces::BlockRef> seen{chain.Mining().waitTipChanged(before.hash, timeout)};
        miner.join();
        ASSERT_TRUE(mined);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->height, before.height + 1);
        EXPECT_EQ(*seen, *mined);
    }
}

TEST(MiningInterface, ShutdownEndsWaitsAndTemplates)
{
    using namespace std::chrono_literals;
    MiningIfaceNode chain;
    const interfaces::BlockRef tip{chain.Tip()};
    std::atomic<bool> waiting{false};
    std::optional<std::optional<interfaces::BlockRef>> result;
    std::thread waiter{[&] {
        waiting = true;
        result = chain.Mining().waitTipChanged(tip.hash, 1e300);
    }};
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(chain.Node().shutdown_request());
    waiter.join();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    // Once shutting down: no wait, no template.
    EXPECT_FALSE(chain.Mining().waitTipChanged(tip.hash, 0));
    EXPECT_EQ(chain.Mining().createNewBlock({}), nullptr);
}

TEST(MiningInterface, FirstTemplateWaitsForATip)
{
    // Notifications that have seen no tip yet: the wait ends on the interrupt alone, and nothing
    // else of the node is touched.
    util::SignalInterrupt shutdown;
    node::NodeContext node;
    node.shutdown_signal = &shutdown;
    node.warnings = std::make_unique<node::Warnings>();
    node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_status, *node.warnings);
    const std::unique_ptr<interfaces::Mining> mining{interfaces::CreateMiningInterface(node)};
    std::unique_ptr<interfaces::BlockTemplate> result;
    std::atomic<bool> done{false};
    std::thread waiter{[&] {
        result = mining->createNewBlock({});
        done = true;
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    EXPECT_FALSE(done);
    ASSERT_TRUE(shutdown());
    {
        LOCK(node.notifications->m_tip_mutex);
        node.notifications->m_tip_changed.notify_all();
    }
    waiter.join();
    EXPECT_EQ(result, nullptr);
}

/** An init object that makes mining interfaces only. */
class MiningIfaceInit : public interfaces::Init
{
public:
    explicit MiningIfaceInit(node::NodeContext& node) : m_node{node} {}
    std::unique_ptr<interfaces::Mining> makeMining() override { return interfaces::CreateMiningInterface(m_node); }

private:
    node::NodeContext& m_node;
};

TEST(MiningInterface, AppInitCreateInterfacesFillsMining)
{
    node::NodeContext node;
    MiningIfaceInit init{node};
    node.init = &init;
    EXPECT_TRUE(AppInitCreateInterfaces(node));
    ASSERT_TRUE(node.mining);
    EXPECT_EQ(node.mining->context(), &node);
    const interfaces::Mining* first{node.mining.get()};
    EXPECT_TRUE(AppInitCreateInterfaces(node));
    ASSERT_TRUE(node.mining);
    EXPECT_NE(node.mining.get(), first);

    // The base init object offers none.
    interfaces::Init bare;
    EXPECT_EQ(bare.makeMining(), nullptr);
}

} // namespace
