// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_MINER_H
#define TARNWICK_NODE_MINER_H

#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <script/script.h>
#include <sync.h>
#include <txmempool.h>
#include <util/feefrac.h>

#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class ArgsManager;
class CChainParams;
class CBlockIndex;
class Chainstate;
class ChainstateManager;
namespace Consensus {
struct Params;
} // namespace Consensus

namespace node {
struct NodeContext;

/** Above every value the flex cap can take: the ceiling of the weight and size options. */
static constexpr uint64_t FLEX_CAP_WEIGHT_CEILING{87'841'638'446'235};
/** The least weight a template may reserve for its header and coinbase. */
static constexpr uint64_t MINIMUM_BLOCK_RESERVED_WEIGHT{2000};
/** Default configured block weight limit. */
static constexpr uint64_t DEFAULT_BLOCK_MAX_WEIGHT{2'400'000};
/** Default bytes of the coin-age priority area (-blockprioritysize). */
static constexpr int64_t DEFAULT_BLOCK_PRIORITY_SIZE{100'000};
/** An entry of at most this priority is the last one the priority area takes: one coin aged one day
 *  (144 blocks) in 250 bytes. */
static constexpr double PRIORITY_AREA_MIN_PRIORITY{100'000'000.0 * 144 / 250};

/** A candidate block and what miners and the mining commands need to know of each transaction. */
struct CBlockTemplate {
    CBlock block;
    //! One per transaction, coinbase first; the coinbase's entry is minus the total fees.
    std::vector<CAmount> tx_fees;
    //! One per transaction; the coinbase's entry is 4 × its legacy signature-operation count.
    std::vector<int64_t> tx_sigops_cost;
    //! Only with log_priority: -1 for the coinbase, then each added transaction's priority.
    std::vector<double> tx_priorities;
    //! The witness commitment output script added to the coinbase.
    std::vector<unsigned char> coinbase_commitment;
    //! One (fees, size) per package chosen by fee rate, in selection order.
    std::vector<FeeFrac> package_fee_rates;
};

/** A pool entry whose ancestor totals have lost the ancestors already in the block. */
struct ModifiedPackageEntry {
    CTxMemPool::txiter iter;
    uint64_t nSizeWithAncestors;
    CAmount nModFeesWithAncestors;
    int64_t nSigOpCostWithAncestors;

    /** Starts from the entry's ancestor totals as the pool keeps them. */
    explicit ModifiedPackageEntry(CTxMemPool::txiter entry)
        : iter{entry}, nSizeWithAncestors{static_cast<uint64_t>(entry->GetSizeWithAncestors())},
          nModFeesWithAncestors{entry->GetModFeesWithAncestors()}, nSigOpCostWithAncestors{entry->GetSigOpCostWithAncestors()}
    {
    }
};

/**
 * Mining order of packages: the lower of an item's own fee rate and its rate with ancestors, best
 * first (products in double precision); equal scores put the smaller txid bytes first. Agrees with
 * the pool's ancestor-score index, so an unchanged modified entry sorts like its pool entry.
 */
struct AncestorScoreOrder {
    bool operator()(const ModifiedPackageEntry& a, const ModifiedPackageEntry& b) const
    {
        const auto [a_fee, a_size] = GetModFeeAndSize(a);
        const auto [b_fee, b_size] = GetModFeeAndSize(b);
        const double f1 = a_fee * b_size;
        const double f2 = b_fee * a_size;
        if (f1 != f2) return f1 > f2;
        return a.iter->GetTx().GetHash() < b.iter->GetTx().GetHash();
    }

    static std::pair<double, double> GetModFeeAndSize(const ModifiedPackageEntry& e)
    {
        const double own_fee = static_cast<double>(e.iter->GetModifiedFee());
        const double own_size = static_cast<double>(e.iter->GetTxSize());
        const double fees = static_cast<double>(e.nModFeesWithAncestors);
        const double size = static_cast<double>(e.nSizeWithAncestors);
        if (own_fee * size > fees * own_size) return {fees, size};
        return {own_fee, own_size};
    }
};

/** Keys modified entries by the pool entry they stand for. */
struct ModifiedEntryByIter {
    bool operator()(const CTxMemPool::txiter& a, const CTxMemPool::txiter& b) const
    {
        return a->GetTx().GetHash() < b->GetTx().GetHash();
    }
};

struct modified_by_entry {};
struct modified_by_score {};

/** Modified entries, at most one per pool entry, by entry and by mining order (best first). */
typedef boost::multi_index_container<
    ModifiedPackageEntry,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<modified_by_entry>,
                                           boost::multi_index::member<ModifiedPackageEntry, CTxMemPool::txiter, &ModifiedPackageEntry::iter>,
                                           ModifiedEntryByIter>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<modified_by_score>,
                                               boost::multi_index::identity<ModifiedPackageEntry>, AncestorScoreOrder>>>
    ModifiedPackageSet;

/**
 * Order of the coin-age priority heap; true when a ranks below b. Higher priority ranks higher, then
 * the higher base-fee rate, then the greater txid bytes. A priority that is not a number ranks below
 * every number, so the order stays strict whatever a prioritisation recorded.
 */
struct CoinAgePriorityOrder {
    bool operator()(const std::pair<double, CTxMemPool::txiter>& a, const std::pair<double, CTxMemPool::txiter>& b) const;
};

/** Builds block templates on the active tip from the pool: the priority area first, then packages by fee rate. */
class BlockAssembler
{
public:
    struct Options {
        //! False gives a template with the coinbase alone.
        bool include_mempool_txs{true};
        //! Serialized bytes reserved for header, transaction count and coinbase.
        uint64_t block_reserved_size{1000};
        //! Weight reserved likewise.
        uint64_t block_reserved_weight{8000};
        //! Signature-operation cost reserved for the coinbase.
        uint64_t coinbase_output_max_additional_sigops{400};
        CScript coinbase_payout_script{CScript() << OP_0 << std::vector<unsigned char>(20, 0)};
        uint64_t nBlockMaxWeight{DEFAULT_BLOCK_MAX_WEIGHT};
        //! A value below FLEX_CAP_WEIGHT_CEILING switches size accounting on.
        uint64_t nBlockMaxSize{FLEX_CAP_WEIGHT_CEILING};
        CFeeRate min_package_fee_rate{0};
        bool check_validity{true};
        //! Log and record the priority of every added transaction (-printpriority).
        bool log_priority{false};
        //! Proof-of-work kind of the header; only the low two bits count.
        uint8_t work_kind{0};
    };

    /** Raises the non-fatal internal check error for options Clamped refuses. */
    BlockAssembler(Chainstate& chainstate, const CTxMemPool* mempool, const Options& options, NodeContext& node);

    /**
     * A new template on the active tip. Raises a runtime error when the validity test fails; the
     * last-template totals are updated all the same. Takes cs_main (the caller may hold it already),
     * then the pool's lock.
     */
    std::shared_ptr<CBlockTemplate> CreateNewBlock();

    /** The running totals back at the reserved amounts, nothing in the block. */
    void ResetBlockState();

    /** Fills the coin-age priority area; each added transaction counts one package. */
    void addPriorityTxs(const CTxMemPool& mempool, int32_t& nPackagesSelected) EXCLUSIVE_LOCKS_REQUIRED(mempool.cs_pool);
    /** Whether some in-pool parent of the entry is not in the block yet. */
    bool isStillDependent(const CTxMemPool& mempool, CTxMemPool::txiter iter) const EXCLUSIVE_LOCKS_REQUIRED(mempool.cs_pool);
    /** Whether the entry may enter the priority area now; ends the area when the block is full enough. */
    bool TestPriorityCandidate(CTxMemPool::txiter iter);

    /** Ancestor packages in mining order until the block is full or the fee rate too low. */
    void addPackageTxs(const CTxMemPool& mempool, int32_t& nPackagesSelected, int32_t& nDescendantsUpdated)
        EXCLUSIVE_LOCKS_REQUIRED(mempool.cs_pool);
    /** Whether a package of that virtual size and cost stays strictly below the weight and sigop limits. */
    bool TestPackage(uint64_t packageSize, int64_t packageSigOpsCost) const;
    /** Every transaction final for the new block and, with size accounting, the block below its size limit. */
    bool TestPackageFinalityAndSize(const CTxMemPool::setEntries& package) const;
    void AddToBlock(const CTxMemPool& mempool, CTxMemPool::txiter iter) EXCLUSIVE_LOCKS_REQUIRED(mempool.cs_pool);
    /** Parents before children: by ancestor count, then txid bytes. */
    std::vector<CTxMemPool::txiter> OrderPackageForBlock(const CTxMemPool::setEntries& package) const;
    /** Takes the added entries off the totals of their descendants outside `alreadyAdded`; returns how
     *  many descendant updates were made. */
    int32_t UpdateModifiedDescendants(const CTxMemPool& mempool, const CTxMemPool::setEntries& alreadyAdded,
                                      ModifiedPackageSet& mapModifiedTx) EXCLUSIVE_LOCKS_REQUIRED(mempool.cs_pool);

private:
    std::shared_ptr<CBlockTemplate> m_template;

    bool fSizeAccounting{false};
    uint64_t nBlockWeightUsed{0};
    uint64_t nBlockSizeUsed{0};
    uint64_t nBlockTxCount{0};
    uint64_t nBlockSigOpsCost{0};
    CAmount nBlockFees{0};
    CTxMemPool::setEntries inBlock;

    int32_t nHeight{0};
    int64_t m_locktime_cutoff{0};
    const CChainParams& chainparams;
    const CTxMemPool* const m_mempool;
    Chainstate& m_chainstate;
    NodeContext& m_node;

    int32_t nNearFullMisses{0};
    bool fBlockFinished{false};

    const Options m_options;
    uint64_t nEffectiveMaxWeight{0};
};

/** The options with limits below their reserves raised to them; raises the non-fatal internal check
 *  error for reserves or limits above the ceilings, a reserved weight below the minimum, or a
 *  coinbase sigop reserve above the sigop cap. Never lowers a value. */
BlockAssembler::Options Clamped(const BlockAssembler::Options& options);

/** Overwrites the option fields that settings give: -blockmaxweight, -blockmaxsize, -blockmintxfee,
 *  -printpriority, -blockreservedweight. */
void ApplyArgsManOptions(const ArgsManager& args, BlockAssembler::Options& options);

/** Moves the header's time up to the earliest allowed time or the clock; returns new minus old time
 *  (negative when the header was already later, and then unchanged). */
int64_t UpdateBlockTime(CBlockHeader* pblock, const Consensus::Params& consensus, const CBlockIndex* pindexPrev);

/** Earliest time a block on `pindexPrev` may carry; on a retarget boundary also no earlier than ten
 *  minutes before the previous block. */
int64_t MedianTimePastForSpacing(const CBlockIndex* pindexPrev, int64_t retarget_interval);

/** After the block's transactions changed: a fresh witness commitment, transaction count and merkle
 *  root. Takes cs_main for the lookup of the previous block. */
void RegenerateWitnessCommitment(CBlock& block, ChainstateManager& chainman);

//! Totals of the last template built; empty until the first one. Written under cs_main.
extern std::optional<int64_t> g_last_block_tx_count;
extern std::optional<int64_t> g_last_block_weight;
//! Present only when the last template counted serialized sizes.
extern std::optional<int64_t> g_last_block_size;

} // namespace node

#endif // TARNWICK_NODE_MINER_H
