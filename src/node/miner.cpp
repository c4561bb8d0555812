// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/miner.h>

#include <chain.h>
#include <common/args.h>
#include <consensus/consensus.h>
#include <consensus/flexcap.h>
#include <consensus/merkle.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <consensus/work/kind.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <node/context.h>
#include <policy/policy.h>
#include <pow.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace node {

std::optional<int64_t> g_last_block_tx_count;
std::optional<int64_t> g_last_block_weight;
std::optional<int64_t> g_last_block_size;

namespace {

/** Serialized size with witness plus three times the size without. */
uint64_t CheckedBlockWeight(const CBlock& block)
{
    const uint64_t with_witness{block.SerializeSize(TX_WITH_WITNESS)};
    const uint64_t without_witness{block.SerializeSize(TX_NO_WITNESS)};
    uint64_t tripled, weight;
    if (__builtin_mul_overflow(without_witness, uint64_t{3}, &tripled) || __builtin_add_overflow(with_witness, tripled, &weight)) {
        ThrowArithOutOfBounds();
    }
    return weight;
}

double MillisSince(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

int64_t NowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch()).count();
}

} // namespace

bool CoinAgePriorityOrder::operator()(const std::pair<double, CTxMemPool::txiter>& a,
                                      const std::pair<double, CTxMemPool::txiter>& b) const
{
    const bool a_nan{std::isnan(a.first)};
    const bool b_nan{std::isnan(b.first)};
    if (a_nan != b_nan) return a_nan;
    if (!a_nan && a.first != b.first) return a.first < b.first;
    const double a_rate = static_cast<double>(a.second->GetTxSize()) * static_cast<double>(b.second->GetFee());
    const double b_rate = static_cast<double>(b.second->GetTxSize()) * static_cast<double>(a.second->GetFee());
    if (a_rate != b_rate) return a_rate > b_rate;
    return a.second->GetTx().GetHash() < b.second->GetTx().GetHash();
}

BlockAssembler::Options Clamped(const BlockAssembler::Options& options_in)
{
    BlockAssembler::Options options{options_in};
    const uint64_t size_ceiling{FLEX_CAP_WEIGHT_CEILING};
    const uint64_t weight_ceiling{FLEX_CAP_WEIGHT_CEILING};
    const int64_t sigops_cap{static_cast<int64_t>(DeriveBlockLimits(FLEX_CAP_WEIGHT_CEILING).max_sigops_cost)};
    CHECK_NONFATAL(options.block_reserved_size <= size_ceiling);
    CHECK_NONFATAL(options.block_reserved_weight <= weight_ceiling);
    CHECK_NONFATAL(options.block_reserved_weight >= MINIMUM_BLOCK_RESERVED_WEIGHT);
    CHECK_NONFATAL(sigops_cap >= 0);
    CHECK_NONFATAL(options.coinbase_output_max_additional_sigops <= static_cast<uint64_t>(sigops_cap));
    options.nBlockMaxSize = std::max(options.nBlockMaxSize, options.block_reserved_size);
    CHECK_NONFATAL(options.nBlockMaxSize <= size_ceiling);
    options.nBlockMaxWeight = std::max(options.nBlockMaxWeight, options.block_reserved_weight);
    CHECK_NONFATAL(options.nBlockMaxWeight <= weight_ceiling);
    return options;
}

void ApplyArgsManOptions(const ArgsManager& args, BlockAssembler::Options& options)
{
    if (args.HasSetting("-blockmaxweight")) {
        options.nBlockMaxWeight = static_cast<uint64_t>(args.GetInt("-blockmaxweight", static_cast<int64_t>(DEFAULT_BLOCK_MAX_WEIGHT)));
        options.nBlockMaxSize = FLEX_CAP_WEIGHT_CEILING;
    }
    if (args.HasSetting("-blockmaxsize")) {
        options.nBlockMaxSize = static_cast<uint64_t>(args.GetInt("-blockmaxsize", static_cast<int64_t>(FLEX_CAP_WEIGHT_CEILING)));
    }
    if (const auto text{args.GetStringOpt("-blockmintxfee")}) {
        if (const auto amount{ParseAmount(*text)}) options.min_package_fee_rate = CFeeRate{*amount};
    }
    options.log_priority = args.GetBool("-printpriority", options.log_priority);
    options.block_reserved_weight = static_cast<uint64_t>(
        args.GetInt("-blockreservedweight", static_cast<int64_t>(options.block_reserved_weight)));
}

BlockAssembler::BlockAssembler(Chainstate& chainstate, const CTxMemPool* mempool, const Options& options, NodeContext& node)
    : chainparams{chainstate.m_chainman.GetParams()},
      m_mempool{options.include_mempool_txs ? mempool : nullptr},
      m_chainstate{chainstate},
      m_node{node},
      m_options{Clamped(options)}
{
    // A size limit below the ceiling is what a configured -blockmaxsize looks like.
    fSizeAccounting = m_options.nBlockMaxSize < DeriveBlockLimits(FLEX_CAP_WEIGHT_CEILING).max_serialized_size;
    nEffectiveMaxWeight = m_options.nBlockMaxWeight;
}

void BlockAssembler::ResetBlockState()
{
    inBlock.clear();
    nBlockSizeUsed = m_options.block_reserved_size;
    nBlockWeightUsed = m_options.block_reserved_weight;
    nBlockSigOpsCost = m_options.coinbase_output_max_additional_sigops;
    nBlockTxCount = 0;
    nBlockFees = 0;
    nNearFullMisses = 0;
    fBlockFinished = false;
}

std::shared_ptr<CBlockTemplate> BlockAssembler::CreateNewBlock()
{
    const auto time_start{std::chrono::steady_clock::now()};
    ResetBlockState();

    m_template = std::make_shared<CBlockTemplate>();
    CBlock& block{m_template->block};
    block.vtx.emplace_back();
    m_template->tx_fees.push_back(-1);
    m_template->tx_sigops_cost.push_back(-1);
    if (m_options.log_priority) m_template->tx_priorities.push_back(-1.0);

    LOCK(::cs_main);
    CBlockIndex* pindexPrev{m_chainstate.m_chain.Tip()};
    Assert(pindexPrev != nullptr);
    nHeight = pindexPrev->nHeight + 1;

    const Consensus::Params& consensus{chainparams.GetConsensus()};
    const uint64_t flex_cap{FlexCapForHeight(pindexPrev->nFlexCap, pindexPrev->nFlexNearFullCount, pindexPrev->nFlexSmallCount,
                                             nHeight, consensus.nHalvingInterval)
                                .cap};
    nEffectiveMaxWeight = std::min(flex_cap, m_options.nBlockMaxWeight);

    block.fHeaderV2 = true;
    block.nVersion = m_chainstate.m_chainman.m_deployment_cache.ComputeBlockVersion(pindexPrev, consensus);
    block.SetWorkKind(m_options.work_kind & 3);
    if (const Consensus::WorkKind* kind{Consensus::WorkKindByIndex(m_options.work_kind & 3)}) kind->ClearKindFields(block);
    // Test networks may override the whole version, kind bits included.
    if (consensus.fNoRetargeting) {
        block.nVersion = static_cast<int32_t>(static_cast<uint32_t>(g_args_manager.GetInt("-blockversion", block.nVersion)));
    }

    block.nTime = static_cast<uint32_t>(NowSeconds());
    m_locktime_cutoff = pindexPrev->MedianTimePast();

    int32_t nPackagesSelected{0};
    int32_t nDescendantsUpdated{0};
    if (m_mempool) {
        LOCK(m_mempool->cs_pool);
        addPriorityTxs(*m_mempool, nPackagesSelected);
        addPackageTxs(*m_mempool, nPackagesSelected, nDescendantsUpdated);
    }

    const auto time_1{std::chrono::steady_clock::now()};
    g_last_block_tx_count = static_cast<int64_t>(nBlockTxCount);
    g_last_block_weight = static_cast<int64_t>(nBlockWeightUsed);
    if (fSizeAccounting) {
        g_last_block_size = static_cast<int64_t>(nBlockSizeUsed);
    } else {
        g_last_block_size.reset();
    }

    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].prevout.SetNull();
    coinbase.vin[0].scriptSig = CScript().PushInteger(nHeight) << OP_0;
    coinbase.vout.resize(1);
    coinbase.vout[0].nValue = nBlockFees + GetBlockSubsidy(nHeight, consensus);
    coinbase.vout[0].scriptPubKey = m_options.coinbase_payout_script;
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));

    m_template->coinbase_commitment = m_chainstate.m_chainman.BuildCoinbaseWitnessCommitment(block, pindexPrev);
    m_template->tx_fees[0] = -nBlockFees;

    LogInfo("CreateNewBlock(): total size: %u block weight: %u txs: %u fees: %ld sigops %d\n", block.SerializeSize(TX_WITH_WITNESS),
            CheckedBlockWeight(block), nBlockTxCount, nBlockFees, nBlockSigOpsCost);

    block.hashPrevBlock = pindexPrev->GetBlockHash();
    block.nHeight = block.fHeaderV2 ? nHeight : 0;
    UpdateBlockTime(&block, consensus, pindexPrev);
    block.nTxCount = block.fHeaderV2 ? static_cast<uint32_t>(block.vtx.size()) : 0;
    block.nBits = NextWorkRequired(pindexPrev, block, consensus);
    block.nNonce = 0;
    m_template->tx_sigops_cost[0] = WITNESS_SCALE_FACTOR * static_cast<int64_t>(GetLegacySigOpCount(*block.vtx[0]));

    if (m_options.check_validity) {
        BlockValidationState state;
        if (!TestBlockValidity(state, chainparams, m_chainstate, block, pindexPrev, /*check_pow=*/false, /*check_merkle_root=*/false)) {
            throw std::runtime_error(strprintf("%s: TestBlockValidity failed: %s", __func__, state.ToString()));
        }
    }
    const auto time_2{std::chrono::steady_clock::now()};
    if (GetLogger().ShouldLog(VLog::BENCH, VLog::Level::Debug)) {
        LogPrintLevelNoRateLimit(VLog::BENCH, VLog::Level::Debug,
                                 "CreateNewBlock() packages: %.2fms (%d packages, %d updated descendants), validity: %.2fms (total %.2fms)\n",
                                 MillisSince(time_start, time_1), nPackagesSelected, nDescendantsUpdated, MillisSince(time_1, time_2),
                                 MillisSince(time_start, time_2));
    }

    if (m_node.validation_signals) m_node.validation_signals->NewBlockTemplate(m_template);
    return std::move(m_template);
}

void BlockAssembler::addPriorityTxs(const CTxMemPool& mempool, int32_t& nPackagesSelected)
{
    AssertLockHeld(mempool.cs_pool);
    const int64_t priority_setting{g_args_manager.GetInt("-blockprioritysize", DEFAULT_BLOCK_PRIORITY_SIZE)};
    if (priority_setting <= 0) return;
    const uint64_t nBlockPrioritySize{std::min(static_cast<uint64_t>(priority_setting), m_options.nBlockMaxSize)};
    if (nBlockPrioritySize == 0) return;

    // The area is measured in bytes, so sizes are counted for its duration whatever the options say.
    const bool saved_size_accounting{fSizeAccounting};
    fSizeAccounting = true;
    struct RestoreSizeAccounting {
        bool& flag;
        bool saved;
        ~RestoreSizeAccounting() { flag = saved; }
    } restore{fSizeAccounting, saved_size_accounting};

    using PriorityItem = std::pair<double, CTxMemPool::txiter>;
    std::vector<PriorityItem> vecPriority;
    vecPriority.reserve(mempool.mapTx.size());
    for (auto mi = mempool.mapTx.begin(); mi != mempool.mapTx.end(); ++mi) {
        double priority{mi->PriorityAtHeight(static_cast<uint32_t>(nHeight))};
        CAmount unused_fee_delta{0};
        mempool.AccumulateDeltas(mi->GetTx().GetHash(), priority, unused_fee_delta);
        vecPriority.emplace_back(priority, mi);
    }
    const CoinAgePriorityOrder order;
    std::make_heap(vecPriority.begin(), vecPriority.end(), order);

    // Children whose parents are not in the block yet, with the priority found for them at the start.
    std::map<CTxMemPool::txiter, double, CompareIteratorByHash> waitPriMap;

    while (!vecPriority.empty() && !fBlockFinished) {
        std::pop_heap(vecPriority.begin(), vecPriority.end(), order);
        const auto [actualPriority, iter] = vecPriority.back();
        vecPriority.pop_back();

        if (inBlock.count(iter)) {
            Assert(false);
        }

        if (isStillDependent(mempool, iter)) {
            waitPriMap.emplace(iter, actualPriority);
            continue;
        }
        if (!TestPriorityCandidate(iter)) continue;

        AddToBlock(mempool, iter);
        ++nPackagesSelected;

        // Past the area, or past the last entry with enough coin age, fee rate takes over.
        if (nBlockSizeUsed >= nBlockPrioritySize || !(actualPriority > PRIORITY_AREA_MIN_PRIORITY)) break;

        for (const CTxMemPoolEntry& child : iter->GetMemPoolChildrenConst()) {
            const auto child_it{mempool.mapTx.iterator_to(child)};
            const auto waiting{waitPriMap.find(child_it)};
            if (waiting != waitPriMap.end()) {
                vecPriority.emplace_back(waiting->second, waiting->first);
                std::push_heap(vecPriority.begin(), vecPriority.end(), order);
                waitPriMap.erase(waiting);
            }
        }
    }
}

bool BlockAssembler::isStillDependent(const CTxMemPool& mempool, CTxMemPool::txiter iter) const
{
    AssertLockHeld(mempool.cs_pool);
    Assert(iter != mempool.mapTx.end());
    for (const CTxMemPoolEntry& parent : iter->GetMemPoolParentsConst()) {
        if (!inBlock.count(mempool.mapTx.iterator_to(parent))) return true;
    }
    return false;
}

bool BlockAssembler::TestPriorityCandidate(CTxMemPool::txiter iter)
{
    if (!TestPackage(static_cast<uint64_t>(iter->GetSizeWithAncestors()), iter->GetSigOpCostWithAncestors())) {
        const uint64_t sigops_cap{nEffectiveMaxWeight / 50};
        // Room for smaller transactions may remain: give up only when the block is close to full.
        if (sigops_cap > 8 && nBlockSigOpsCost + 8 <= sigops_cap && nBlockWeightUsed + 400 <= nEffectiveMaxWeight &&
            nNearFullMisses <= 50) {
            if (nBlockWeightUsed + 4000 > nEffectiveMaxWeight) ++nNearFullMisses;
            return false;
        }
        fBlockFinished = true;
        return false;
    }

    const CTxMemPool::setEntries package{iter};
    if (!TestPackageFinalityAndSize(package)) {
        if (nBlockSizeUsed + 100 > m_options.nBlockMaxSize || nNearFullMisses > 50) {
            fBlockFinished = true;
        } else if (nBlockSizeUsed + 1000 > m_options.nBlockMaxSize) {
            ++nNearFullMisses;
        }
        return false;
    }
    return true;
}

bool BlockAssembler::TestPackage(uint64_t packageSize, int64_t packageSigOpsCost) const
{
    if (nBlockWeightUsed + 4 * packageSize >= nEffectiveMaxWeight) return false;
    const int64_t sigops_cap{static_cast<int64_t>(DeriveBlockLimits(nEffectiveMaxWeight).max_sigops_cost)};
    Assert(sigops_cap >= 0);
    Assert(packageSigOpsCost >= 0);
    Assert(nBlockSigOpsCost <= std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(packageSigOpsCost));
    return nBlockSigOpsCost + static_cast<uint64_t>(packageSigOpsCost) < static_cast<uint64_t>(sigops_cap);
}

bool BlockAssembler::TestPackageFinalityAndSize(const CTxMemPool::setEntries& package) const
{
    uint64_t running_size{nBlockSizeUsed};
    for (const CTxMemPool::txiter& it : package) {
        if (!IsFinalTx(it->GetTx(), nHeight, m_locktime_cutoff)) return false;
        if (fSizeAccounting) {
            running_size += ::GetSerializeSize(TX_WITH_WITNESS, it->GetTx());
            if (running_size >= m_options.nBlockMaxSize) return false;
        }
    }
    return true;
}

void BlockAssembler::AddToBlock(const CTxMemPool& mempool, CTxMemPool::txiter iter)
{
    AssertLockHeld(mempool.cs_pool);
    m_template->block.vtx.emplace_back(iter->GetSharedTx());
    m_template->tx_fees.push_back(iter->GetFee());
    m_template->tx_sigops_cost.push_back(iter->GetSigOpCost());
    if (fSizeAccounting) nBlockSizeUsed += ::GetSerializeSize(TX_WITH_WITNESS, iter->GetTx());
    nBlockWeightUsed += static_cast<uint64_t>(iter->GetWeight());
    ++nBlockTxCount;
    nBlockSigOpsCost += static_cast<uint64_t>(iter->GetSigOpCost());
    nBlockFees += iter->GetFee();
    inBlock.insert(iter);

    if (m_options.log_priority) {
        double priority{iter->PriorityAtHeight(static_cast<uint32_t>(nHeight))};
        CAmount unused_fee_delta{0};
        mempool.AccumulateDeltas(iter->GetTx().GetHash(), priority, unused_fee_delta);
        LogInfo("priority %.1f fee rate %s txid %s\n", priority,
                CFeeRate(iter->GetModifiedFee(), static_cast<uint32_t>(iter->GetTxSize())).ToString(),
                iter->GetTx().GetHash().ToString());
        m_template->tx_priorities.push_back(priority);
    }
}

std::vector<CTxMemPool::txiter> BlockAssembler::OrderPackageForBlock(const CTxMemPool::setEntries& package) const
{
    std::vector<CTxMemPool::txiter> sorted(package.begin(), package.end());
    std::sort(sorted.begin(), sorted.end(), [](const CTxMemPool::txiter& a, const CTxMemPool::txiter& b) {
        if (a->GetCountWithAncestors() != b->GetCountWithAncestors()) return a->GetCountWithAncestors() < b->GetCountWithAncestors();
        return a->GetTx().GetHash() < b->GetTx().GetHash();
    });
    return sorted;
}

int32_t BlockAssembler::UpdateModifiedDescendants(const CTxMemPool& mempool, const CTxMemPool::setEntries& alreadyAdded,
                                                  ModifiedPackageSet& mapModifiedTx)
{
    AssertLockHeld(mempool.cs_pool);
    int32_t nDescendantsUpdated{0};
    auto& by_entry{mapModifiedTx.get<modified_by_entry>()};
    for (const CTxMemPool::txiter& added : alreadyAdded) {
        CTxMemPool::setEntries descendants;
        mempool.CollectDescendants(added, descendants);
        const uint64_t added_size{static_cast<uint64_t>(added->GetTxSize())};
        const CAmount added_fee{added->GetModifiedFee()};
        const int64_t added_sigops{added->GetSigOpCost()};
        for (const CTxMemPool::txiter& desc : descendants) {
            if (alreadyAdded.count(desc)) continue;
            ++nDescendantsUpdated;
            auto mit{by_entry.find(desc)};
            if (mit == by_entry.end()) mit = by_entry.insert(ModifiedPackageEntry{desc}).first;
            by_entry.modify(mit, [&](ModifiedPackageEntry& e) {
                e.nSizeWithAncestors -= added_size;
                e.nModFeesWithAncestors -= added_fee;
                e.nSigOpCostWithAncestors -= added_sigops;
            });
        }
    }
    return nDescendantsUpdated;
}

void BlockAssembler::addPackageTxs(const CTxMemPool& mempool, int32_t& nPackagesSelected, int32_t& nDescendantsUpdated)
{
    AssertLockHeld(mempool.cs_pool);
    ModifiedPackageSet mapModifiedTx;
    CTxMemPool::setEntries failedTx;
    int64_t nConsecutiveFailed{0};

    nDescendantsUpdated += UpdateModifiedDescendants(mempool, inBlock, mapModifiedTx);

    auto& by_entry{mapModifiedTx.get<modified_by_entry>()};
    auto& by_score{mapModifiedTx.get<modified_by_score>()};
    const auto& pool_by_score{mempool.mapTx.get<ancestor_score>()};
    auto mi{pool_by_score.begin()};
    const AncestorScoreOrder score_order;

    while (mi != pool_by_score.end() || !mapModifiedTx.empty()) {
        if (mi != pool_by_score.end()) {
            const CTxMemPool::txiter cursor{mempool.mapTx.project<0>(mi)};
            if (by_entry.count(cursor) || inBlock.count(cursor) || failedTx.count(cursor)) {
                ++mi;
                continue;
            }
        }

        CTxMemPool::txiter iter;
        bool fUsingModified{false};
        auto modit{by_score.begin()};
        if (mi == pool_by_score.end()) {
            iter = modit->iter;
            fUsingModified = true;
        } else {
            iter = mempool.mapTx.project<0>(mi);
            if (modit != by_score.end() && score_order(*modit, ModifiedPackageEntry{iter})) {
                iter = modit->iter;
                fUsingModified = true;
            } else {
                ++mi;
            }
        }

        Assert(!inBlock.count(iter));

        uint64_t packageSize{static_cast<uint64_t>(iter->GetSizeWithAncestors())};
        CAmount packageFees{iter->GetModFeesWithAncestors()};
        int64_t packageSigOpsCost{iter->GetSigOpCostWithAncestors()};
        if (fUsingModified) {
            packageSize = modit->nSizeWithAncestors;
            packageFees = modit->nModFeesWithAncestors;
            packageSigOpsCost = modit->nSigOpCostWithAncestors;
        }

        const CAmount min_fee{std::max(MinimumFeeForVsize(static_cast<int64_t>(packageSize)),
                                       m_options.min_package_fee_rate.FeeFor(static_cast<uint32_t>(packageSize)))};
        if (packageFees < min_fee) {
            // Everything after this pays less.
            return;
        }

        if (!TestPackage(packageSize, packageSigOpsCost)) {
            if (fUsingModified) {
                by_score.erase(modit);
                failedTx.insert(iter);
            }
            ++nConsecutiveFailed;
            if (nConsecutiveFailed > 1000 && nBlockWeightUsed + 4000 > nEffectiveMaxWeight) return;
            continue;
        }

        CTxMemPool::setEntries ancestors{
            mempool.AssumeCalculateMemPoolAncestors(__func__, *iter, CTxMemPool::Limits::Unlimited, /*search_for_parents=*/false)};
        for (auto it = ancestors.begin(); it != ancestors.end();) {
            if (inBlock.count(*it)) {
                it = ancestors.erase(it);
            } else {
                ++it;
            }
        }
        ancestors.insert(iter);

        if (!TestPackageFinalityAndSize(ancestors)) {
            if (fUsingModified) {
                by_score.erase(modit);
                failedTx.insert(iter);
            }
            if (fSizeAccounting) {
                ++nConsecutiveFailed;
                if (nConsecutiveFailed > 1000 && nBlockSizeUsed + 1000 > m_options.nBlockMaxSize) return;
            }
            continue;
        }

        for (const CTxMemPool::txiter& entry : OrderPackageForBlock(ancestors)) {
            AddToBlock(mempool, entry);
            by_entry.erase(entry);
        }
        ++nPackagesSelected;
        m_template->package_fee_rates.emplace_back(packageFees, static_cast<int32_t>(packageSize));

        nDescendantsUpdated += UpdateModifiedDescendants(mempool, ancestors, mapModifiedTx);
        nConsecutiveFailed = 0;
    }
}

int64_t MedianTimePastForSpacing(const CBlockIndex* pindexPrev, int64_t retarget_interval)
{
    int64_t result{pindexPrev->MedianTimePast() + 1};
    if (retarget_interval > 0 && (int64_t{pindexPrev->nHeight} + 1) % retarget_interval == 0) {
        result = std::max(result, pindexPrev->GetBlockTime() - 600);
    }
    return result;
}

int64_t UpdateBlockTime(CBlockHeader* pblock, const Consensus::Params& consensus, const CBlockIndex* pindexPrev)
{
    const int64_t old_time{static_cast<int64_t>(pblock->nTime)};
    const int64_t interval{consensus.nTargetSpacing > 0 ? consensus.nTargetTimespan / consensus.nTargetSpacing : 0};
    const int64_t new_time{std::max(MedianTimePastForSpacing(pindexPrev, interval), NowSeconds())};
    if (old_time < new_time) pblock->nTime = static_cast<uint32_t>(new_time);
    if (consensus.fAllowMinDifficultyBlocks) pblock->nBits = NextWorkRequired(pindexPrev, *pblock, consensus);
    return new_time - old_time;
}

void RegenerateWitnessCommitment(CBlock& block, ChainstateManager& chainman)
{
    CMutableTransaction coinbase{*block.vtx.at(0)};
    if (const auto index{WitnessCommitmentIndex(block)}) coinbase.vout.erase(coinbase.vout.begin() + *index);
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));

    const CBlockIndex* prev{WITH_LOCK(::cs_main, return chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock))};
    chainman.BuildCoinbaseWitnessCommitment(block, prev);

    block.nTxCount = block.fHeaderV2 ? static_cast<uint32_t>(block.vtx.size()) : 0;
    block.hashMerkleRoot = MerkleRootOfBlock(block);
}

} // namespace node
