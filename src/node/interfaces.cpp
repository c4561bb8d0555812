// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <interfaces/mining.h>
#include <interfaces/chain.h>

#include <chain.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <kernel/chainparams.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <uint256.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace node {
namespace {

/** The longest wait: 100 years in milliseconds, so that no timeout overflows a clock duration. */
constexpr double MAX_WAIT_TIP_MS{3.1556952e12};

bool Interrupted(const NodeContext& node)
{
    return node.shutdown_signal != nullptr && node.shutdown_signal->IsInterrupted();
}

class BlockTemplateImpl : public interfaces::BlockTemplate
{
public:
    BlockTemplateImpl(std::shared_ptr<CBlockTemplate> block_template, NodeContext& node)
        : m_block_template{std::move(block_template)}, m_node{node}
    {
        Assert(m_block_template);
    }

    const CBlockHeader& getBlockHeader() override { return m_block_template->block; }
    const CBlock& getBlock() override { return m_block_template->block; }
    const std::vector<CAmount>& getTxFees() override { return m_block_template->tx_fees; }
    const std::vector<int64_t>& getTxSigops() override { return m_block_template->tx_sigops_cost; }
    const std::vector<double>& getTxPriorities() override { return m_block_template->tx_priorities; }
    CTransactionRef getCoinbaseTx() override { return m_block_template->block.vtx.at(0); }
    const std::vector<unsigned char>& getCoinbaseCommitment() override { return m_block_template->coinbase_commitment; }

    int getWitnessCommitmentIndex() override
    {
        // The last commitment-shaped output of the coinbase, as block validation reads it.
        const std::optional<size_t> index{WitnessCommitmentIndex(m_block_template->block)};
        return index ? static_cast<int>(*index) : -1;
    }

    std::vector<uint256> getCoinbaseMerklePath() override { return BlockMerkleBranch(m_block_template->block, 0); }

    bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase) override
    {
        // A copy: the template stays as built, so one template may be solved more than once.
        CBlock block{m_block_template->block};
        if (block.vtx.empty()) {
            block.vtx.push_back(std::move(coinbase));
        } else {
            block.vtx[0] = std::move(coinbase);
        }
        block.nVersion = static_cast<int32_t>(version);
        block.nTime = timestamp;
        block.nNonce = nonce;
        block.hashMerkleRoot = MerkleRootOfBlock(block);
        ChainstateManager& chainman{*Assert(m_node.chainman)};
        return chainman.ProcessNewBlock(std::make_shared<const CBlock>(std::move(block)), /*force_processing=*/true,
                                        /*min_pow_checked=*/true, /*new_block=*/nullptr);
    }

private:
    const std::shared_ptr<CBlockTemplate> m_block_template;
    NodeContext& m_node;
};

class MinerImpl : public interfaces::Mining
{
public:
    explicit MinerImpl(NodeContext& node) : m_node{node} {}

    bool isTestChain() override { return chainman().GetParams().IsTestChain(); }
    bool isInitialBlockDownload() override { return chainman().IsInitialBlockDownload(); }

    std::optional<interfaces::BlockRef> getTip() override
    {
        LOCK(::cs_main);
        const CBlockIndex* tip{chainman().ActiveChain().Tip()};
        if (tip == nullptr) return std::nullopt;
        return interfaces::BlockRef{tip->GetBlockHash(), tip->nHeight};
    }

    std::optional<interfaces::BlockRef> waitTipChanged(uint256 current_tip, double timeout) override
    {
        // Cut before converting: 1e300 or infinity would overflow any duration. NaN waits not at all.
        if (!(timeout <= MAX_WAIT_TIP_MS)) timeout = timeout > 0 ? MAX_WAIT_TIP_MS : 0;
        const auto start{std::chrono::steady_clock::now()};
        KernelNotifications& notifications{*Assert(m_node.notifications)};
        {
            WAIT_LOCK(notifications.m_tip_mutex, lock);
            notifications.m_tip_changed.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(notifications.m_tip_mutex) {
                return notifications.TipHash().has_value() || Interrupted(m_node);
            });
            if (Interrupted(m_node)) return std::nullopt;
            const auto deadline{start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double, std::milli>{timeout})};
            notifications.m_tip_changed.wait_until(lock, deadline, [&]() EXCLUSIVE_LOCKS_REQUIRED(notifications.m_tip_mutex) {
                const std::optional<uint256> tip{notifications.TipHash()};
                return !tip || *tip != current_tip || Interrupted(m_node);
            });
        }
        if (Interrupted(m_node)) return std::nullopt;
        // The active tip may be newer than the one that ended the wait.
        return getTip();
    }

    std::unique_ptr<interfaces::BlockTemplate> createNewBlock(const BlockAssembler::Options& options) override
    {
        if (!waitTipChanged(uint256{}, std::numeric_limits<double>::max())) return nullptr;
        BlockAssembler::Options adjusted{options};
        ApplyArgsManOptions(*Assert(m_node.args), adjusted);
        return buildBlockTemplate(adjusted);
    }

    std::unique_ptr<interfaces::BlockTemplate> buildBlockTemplate(const BlockAssembler::Options& options) override
    {
        Chainstate& chainstate{chainman().ActiveChainstate()};
        const CTxMemPool* mempool{options.include_mempool_txs ? m_node.mempool.get() : nullptr};
        return std::make_unique<BlockTemplateImpl>(BlockAssembler{chainstate, mempool, options, m_node}.CreateNewBlock(), m_node);
    }

    NodeContext* context() override { return &m_node; }

private:
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }

    NodeContext& m_node;
};

} // namespace
} // namespace node

namespace interfaces {
std::unique_ptr<Mining> CreateMiningInterface(node::NodeContext& node)
{
    return std::make_unique<node::MinerImpl>(node);
}
} // namespace interfaces

namespace node {
namespace {

class ChainImpl : public interfaces::Chain
{
public:
    explicit ChainImpl(NodeContext& node) : m_node{node} {}

    uint256 getBlockHash(int height) override
    {
        LOCK(::cs_main);
        return Assert(chainman().ActiveChain()[height])->GetBlockHash();
    }

    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override
    {
        LOCK(::cs_main);
        const CBlockIndex* index{chainman().m_blockman.LookupBlockIndex(hash)};
        if (index == nullptr) return false;
        if (block.m_hash) *block.m_hash = index->GetBlockHash();
        if (block.m_height) *block.m_height = index->nHeight;
        if (block.m_locator) *block.m_locator = CBlockLocator{LocatorHashes(index)};
        block.found = true;
        return true;
    }

    NodeContext* context() override { return &m_node; }

private:
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }

    NodeContext& m_node;
};

} // namespace
} // namespace node

namespace interfaces {
std::unique_ptr<Chain> CreateChainInterface(node::NodeContext& node)
{
    return std::make_unique<node::ChainImpl>(node);
}
} // namespace interfaces
