// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <txmempool.h>

#include <logging.h>
#include <scheduler.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/overflow.h>
#include <util/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>

namespace {

CTxMemPool::Options ClampOptions(CTxMemPool::Options opts, bilingual_str& error)
{
    opts.check_ratio = std::clamp<int32_t>(opts.check_ratio, 0, 1'000'000);
    // The pool must hold at least a few full descendant packages.
    const __int128 min_size = std::max<__int128>(0, __int128{40} * opts.limits.descendant_size_vbytes);
    if (opts.max_size_bytes < min_size) {
        const int64_t megabytes =
            static_cast<int64_t>(std::ceil(40.0 * static_cast<double>(opts.limits.descendant_size_vbytes) / 1'000'000.0));
        error = FormatBilingual(_("-maxmempool must be at least %d MB"), megabytes);
    }
    return opts;
}

} // namespace

CTxMemPool::CTxMemPool(Options opts, bilingual_str& error)
    : m_last_rolling_fee_update{GetTimeSeconds()}, m_opts{ClampOptions(std::move(opts), error)}
{
    if (m_opts.scheduler) {
        m_opts.dust_relay_feerate_floor = m_opts.dust_relay_feerate;
        m_opts.scheduler->scheduleEvery([this] { UpdateDynamicDustFeerate(); }, std::chrono::milliseconds{900'000});
    } else {
        Assert(m_opts.scheduler || !m_opts.dust_relay_target);
        m_opts.dust_relay_feerate_floor = m_opts.dust_relay_feerate;
    }
}

void CTxMemPool::SetLoadFinished(bool finished)
{
    LOCK(cs_pool);
    m_load_finished = finished;
}

bool CTxMemPool::IsLoadFinished() const
{
    LOCK(cs_pool);
    return m_load_finished;
}

bool CTxMemPool::exists(const GenTxid& gtxid) const
{
    LOCK(cs_pool);
    if (gtxid.IsWtxid()) return mapTx.get<index_by_wtxid>().count(Wtxid::FromUint256(gtxid.GetHash())) != 0;
    return mapTx.count(Txid::FromUint256(gtxid.GetHash())) != 0;
}

std::optional<CTxMemPool::txiter> CTxMemPool::FindEntry(const Txid& txid) const
{
    AssertLockHeld(cs_pool);
    const auto it = mapTx.find(txid);
    if (it == mapTx.end()) return std::nullopt;
    return it;
}

const CTxMemPoolEntry* CTxMemPool::GetEntry(const Txid& txid) const
{
    AssertLockHeld(cs_pool);
    const auto it = mapTx.find(txid);
    return it == mapTx.end() ? nullptr : &*it;
}

std::optional<CTxMemPool::txiter> CTxMemPool::FindEntryByWtxid(const Wtxid& wtxid) const
{
    AssertLockHeld(cs_pool);
    const auto& by_wtxid = mapTx.get<index_by_wtxid>();
    const auto it = by_wtxid.find(wtxid);
    if (it == by_wtxid.end()) return std::nullopt;
    return mapTx.project<0>(it);
}

void CTxMemPool::SetParentLink(txiter entry, txiter parent, bool add)
{
    AssertLockHeld(cs_pool);
    CTxMemPoolEntry::Parents& parents = entry->GetMemPoolParents();
    if (add) {
        if (parents.insert(*parent).second) cachedInnerUsage += 64;
    } else {
        if (parents.erase(*parent) != 0) cachedInnerUsage -= 64;
    }
}

void CTxMemPool::SetChildLink(txiter entry, txiter child, bool add)
{
    AssertLockHeld(cs_pool);
    CTxMemPoolEntry::Children& children = entry->GetMemPoolChildren();
    if (add) {
        if (children.insert(*child).second) cachedInnerUsage += 64;
    } else {
        if (children.erase(*child) != 0) cachedInnerUsage -= 64;
    }
}

void CTxMemPool::UnlinkFromChildren(txiter entry)
{
    AssertLockHeld(cs_pool);
    // Copy: erasing from a child's parent set never touches this set, but keep the walk independent.
    const CTxMemPoolEntry::Children children = entry->GetMemPoolChildrenConst();
    for (const CTxMemPoolEntry& child : children) SetParentLink(mapTx.iterator_to(child), entry, false);
}

CTxMemPool::setEntries CTxMemPool::FindEntrySet(const std::set<Txid>& txids) const
{
    AssertLockHeld(cs_pool);
    setEntries result;
    for (const Txid& txid : txids) {
        if (const auto it = FindEntry(txid)) result.insert(*it);
    }
    return result;
}

std::vector<CTxMemPool::txiter> CTxMemPool::FindAllEntries(const std::vector<Txid>& txids) const
{
    AssertLockHeld(cs_pool);
    std::vector<txiter> result;
    result.reserve(txids.size());
    for (const Txid& txid : txids) {
        const auto it = FindEntry(txid);
        if (!it) return {};
        result.push_back(*it);
    }
    return result;
}

util::Result<CTxMemPool::setEntries> CTxMemPool::WalkAncestorsWithinLimits(int64_t entry_size, size_t entry_count,
                                                                           setEntries& staged_ancestors,
                                                                           const Limits& limits) const
{
    AssertLockHeld(cs_pool);
    int64_t total_size = entry_size;
    setEntries ancestors;
    while (!staged_ancestors.empty()) {
        const txiter stage = *staged_ancestors.begin();
        staged_ancestors.erase(staged_ancestors.begin());
        ancestors.insert(stage);
        total_size += stage->GetTxSize();

        if (stage->GetSizeWithDescendants() + entry_size > limits.descendant_size_vbytes) {
            return util::Error{Untranslated(strprintf("exceeds descendant size limit for tx %s [limit: %u]",
                                                      stage->GetTx().GetHash().ToString(),
                                                      limits.descendant_size_vbytes))};
        }
        // Unsigned on purpose: a negative count limit never triggers.
        if (static_cast<uint64_t>(stage->GetCountWithDescendants()) + entry_count >
            static_cast<uint64_t>(limits.descendant_count)) {
            return util::Error{Untranslated(strprintf("too many descendants for tx %s [limit: %u]",
                                                      stage->GetTx().GetHash().ToString(), limits.descendant_count))};
        }
        if (total_size > limits.ancestor_size_vbytes) {
            return util::Error{
                Untranslated(strprintf("exceeds ancestor size limit [limit: %u]", limits.ancestor_size_vbytes))};
        }

        for (const CTxMemPoolEntry& parent : stage->GetMemPoolParentsConst()) {
            const txiter parent_it = mapTx.iterator_to(parent);
            if (ancestors.count(parent_it) == 0) staged_ancestors.insert(parent_it);
            if (staged_ancestors.size() + ancestors.size() + entry_count > static_cast<uint64_t>(limits.ancestor_count)) {
                return util::Error{
                    Untranslated(strprintf("too many unconfirmed ancestors [limit: %u]", limits.ancestor_count))};
            }
        }
    }
    return ancestors;
}

util::Result<CTxMemPool::setEntries> CTxMemPool::CalculateMemPoolAncestors(const CTxMemPoolEntry& entry,
                                                                           const Limits& limits,
                                                                           bool search_for_parents) const
{
    AssertLockHeld(cs_pool);
    setEntries staged_ancestors;
    const CTransaction& tx = entry.GetTx();
    if (search_for_parents) {
        for (const CTxIn& txin : tx.vin) {
            const auto parent = FindEntry(txin.prevout.hash);
            if (!parent) continue;
            staged_ancestors.insert(*parent);
            if (staged_ancestors.size() + 1 > static_cast<uint64_t>(limits.ancestor_count)) {
                return util::Error{
                    Untranslated(strprintf("too many unconfirmed parents [limit: %u]", limits.ancestor_count))};
            }
        }
    } else {
        const txiter it = mapTx.iterator_to(entry);
        for (const CTxMemPoolEntry& parent : it->GetMemPoolParentsConst()) {
            staged_ancestors.insert(mapTx.iterator_to(parent));
        }
    }
    return WalkAncestorsWithinLimits(entry.GetTxSize(), 1, staged_ancestors, limits);
}

CTxMemPool::setEntries CTxMemPool::AssumeCalculateMemPoolAncestors(std::string_view calling_fn_name,
                                                                   const CTxMemPoolEntry& entry,
                                                                   const Limits& limits,
                                                                   bool search_for_parents) const
{
    AssertLockHeld(cs_pool);
    auto result = CalculateMemPoolAncestors(entry, limits, search_for_parents);
    if (!result) {
        LogPrintLevel(VLog::MEMPOOL, VLog::Level::Error,
                      "%s: CalculateMemPoolAncestors failed unexpectedly, continuing with empty ancestor set (%s)\n",
                      calling_fn_name, util::ErrorString(result).original);
        return {};
    }
    return std::move(*result);
}

util::Result<void> CTxMemPool::CheckPackageChainLimits(const std::vector<CTransactionRef>& package,
                                                       int64_t total_vsize) const
{
    AssertLockHeld(cs_pool);
    const size_t pack_count = package.size();
    const Limits& limits = m_opts.limits;
    if (pack_count > static_cast<uint64_t>(limits.ancestor_count)) {
        return util::Error{Untranslated(strprintf("package count %u exceeds ancestor count limit [limit: %u]",
                                                  pack_count, limits.ancestor_count))};
    }
    if (pack_count > static_cast<uint64_t>(limits.descendant_count)) {
        return util::Error{Untranslated(strprintf("package count %u exceeds descendant count limit [limit: %u]",
                                                  pack_count, limits.descendant_count))};
    }
    if (total_vsize > limits.ancestor_size_vbytes) {
        return util::Error{Untranslated(strprintf("package size %u exceeds ancestor size limit [limit: %u]",
                                                  total_vsize, limits.ancestor_size_vbytes))};
    }
    if (total_vsize > limits.descendant_size_vbytes) {
        return util::Error{Untranslated(strprintf("package size %u exceeds descendant size limit [limit: %u]",
                                                  total_vsize, limits.descendant_size_vbytes))};
    }

    setEntries staged_ancestors;
    for (const CTransactionRef& tx : package) {
        for (const CTxIn& txin : tx->vin) {
            const auto parent = FindEntry(txin.prevout.hash);
            if (!parent) continue;
            staged_ancestors.insert(*parent);
            if (staged_ancestors.size() + pack_count > static_cast<uint64_t>(limits.ancestor_count)) {
                return util::Error{
                    Untranslated(strprintf("too many unconfirmed parents [limit: %u]", limits.ancestor_count))};
            }
        }
    }
    // The whole package stands in for one transaction, so a breach may be an overestimate.
    const auto ancestors = WalkAncestorsWithinLimits(total_vsize, pack_count, staged_ancestors, limits);
    if (!ancestors) return util::Error{Untranslated("possibly " + util::ErrorString(ancestors).original)};
    return {};
}

void CTxMemPool::CollectDescendants(txiter entry, setEntries& set_descendants) const
{
    AssertLockHeld(cs_pool);
    if (set_descendants.count(entry) != 0) return;
    setEntries stage{entry};
    while (!stage.empty()) {
        const txiter it = *stage.begin();
        stage.erase(stage.begin());
        set_descendants.insert(it);
        for (const CTxMemPoolEntry& child : it->GetMemPoolChildrenConst()) {
            const txiter child_it = mapTx.iterator_to(child);
            if (set_descendants.count(child_it) == 0) stage.insert(child_it);
        }
    }
}

uint64_t CTxMemPool::LargestRootDescendantCount(txiter entry) const
{
    AssertLockHeld(cs_pool);
    uint64_t result{0};
    std::vector<txiter> stack{entry};
    setEntries seen;
    while (!stack.empty()) {
        const txiter it = stack.back();
        stack.pop_back();
        if (!seen.insert(it).second) continue;
        const auto& parents = it->GetMemPoolParentsConst();
        if (parents.empty()) {
            result = std::max<uint64_t>(result, static_cast<uint64_t>(it->GetCountWithDescendants()));
        } else {
            for (const CTxMemPoolEntry& parent : parents) stack.push_back(mapTx.iterator_to(parent));
        }
    }
    return result;
}

void CTxMemPool::UpdateAncestorsForEntry(bool add, txiter entry, const setEntries& ancestors)
{
    AssertLockHeld(cs_pool);
    // Copy: the parent set is not changed here, but the links are.
    const CTxMemPoolEntry::Parents parents = entry->GetMemPoolParentsConst();
    for (const CTxMemPoolEntry& parent : parents) SetChildLink(mapTx.iterator_to(parent), entry, add);
    const int64_t direction = add ? 1 : -1;
    const int64_t update_size = direction * entry->GetTxSize();
    const CAmount update_fee = direction * entry->GetModifiedFee();
    for (const txiter ancestor : ancestors) {
        mapTx.modify(ancestor, [&](CTxMemPoolEntry& e) { e.UpdateDescendantState(update_size, update_fee, direction); });
    }
}

void CTxMemPool::AddAncestorTotals(txiter entry, const setEntries& ancestors)
{
    AssertLockHeld(cs_pool);
    int64_t update_size{0};
    CAmount update_fee{0};
    int64_t update_sigops{0};
    for (const txiter ancestor : ancestors) {
        update_size += ancestor->GetTxSize();
        update_fee = SaturatingAdd(update_fee, ancestor->GetModifiedFee());
        update_sigops += ancestor->GetSigOpCost();
    }
    const int64_t update_count = static_cast<int64_t>(ancestors.size());
    mapTx.modify(entry, [&](CTxMemPoolEntry& e) { e.UpdateAncestorState(update_size, update_fee, update_count, update_sigops); });
}

std::vector<CTxMemPool::txiter> CTxMemPool::CollectClusters(const std::vector<Txid>& txids) const
{
    AssertLockHeld(cs_pool);
    std::vector<txiter> clustered_txs = FindAllEntries(txids);
    if (clustered_txs.empty()) return {};
    static constexpr size_t CLUSTER_LIMIT{500};
    const Epoch::Guard epoch_guard{m_epoch};
    for (const txiter it : clustered_txs) visited(it);
    for (size_t i = 0; i < clustered_txs.size(); ++i) {
        if (clustered_txs.size() > CLUSTER_LIMIT) return {};
        const txiter current = clustered_txs[i];
        for (const CTxMemPoolEntry& parent : current->GetMemPoolParentsConst()) {
            const txiter parent_it = mapTx.iterator_to(parent);
            if (!visited(parent_it)) clustered_txs.push_back(parent_it);
        }
        for (const CTxMemPoolEntry& child : current->GetMemPoolChildrenConst()) {
            const txiter child_it = mapTx.iterator_to(child);
            if (!visited(child_it)) clustered_txs.push_back(child_it);
        }
    }
    return clustered_txs;
}

std::optional<std::string> CTxMemPool::CheckConflictShape(const setEntries& direct_conflicts) const
{
    AssertLockHeld(cs_pool);
    for (const txiter it : direct_conflicts) {
        const int64_t ancestor_count = it->GetCountWithAncestors();
        const int64_t descendant_count = it->GetCountWithDescendants();
        const std::string txid = it->GetTx().GetHash().ToString();
        if (ancestor_count > 2) {
            return strprintf("%s has %u ancestors, max 1 allowed", txid, ancestor_count - 1);
        } else if (descendant_count > 2) {
            return strprintf("%s has %u descendants, max 1 allowed", txid, descendant_count - 1);
        } else if (ancestor_count > 1 && descendant_count > 1) {
            return strprintf("%s has both ancestor and descendant, exceeding cluster limit of 2", txid);
        }
        if (descendant_count == 2) {
            const CTxMemPoolEntry& child = *it->GetMemPoolChildrenConst().begin();
            if (child.GetCountWithAncestors() > 2) {
                return strprintf("%s is not the only parent of child %s", txid, child.GetTx().GetHash().ToString());
            }
        } else if (ancestor_count == 2) {
            const CTxMemPoolEntry& parent = *it->GetMemPoolParentsConst().begin();
            if (parent.GetCountWithDescendants() > 2) {
                return strprintf("%s is not the only child of parent %s", txid, parent.GetTx().GetHash().ToString());
            }
        }
    }
    return std::nullopt;
}

void CTxMemPool::UpdateSpenderPriorities(const CTransaction& tx, uint32_t height, bool connected)
{
    LOCK(cs_pool);
    const Txid& txid = tx.GetHash();
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const COutPoint outpoint{txid, i};
        const auto spender = mapNextTx.find(&outpoint);
        if (spender == mapNextTx.end()) continue;
        const auto entry = FindEntry(spender->second->GetHash());
        if (!entry) continue;
        const CAmount value = tx.vout[i].nValue;
        // Only the cached priority and the in-chain value change: no index sorts by them.
        (*entry)->UpdateCachedPriority(height, connected ? value : -value);
    }
}

void CTxMemPool::UpdateDynamicDustFeerate()
{
    const int32_t target = m_opts.dust_relay_target;
    CFeeRate estimate{0};
    if (target > 0) {
        LOCK(cs_pool);
        int64_t budget = int64_t{target} * 1000;
        for (const CTxMemPoolEntry& entry : mapTx.get<ancestor_score>()) {
            const int64_t size = entry.GetTxSize();
            budget -= size;
            if (budget <= 0) {
                estimate = CFeeRate(entry.GetFee(), static_cast<uint32_t>(size));
                break;
            }
        }
    }
    // A negative target asks the fee estimator, which this node does not run yet: no estimate, so the
    // floor applies.

    // Thousandths, truncated toward zero; a product beyond the 64-bit range saturates.
    const __int128 product = static_cast<__int128>(estimate.GetFeePerK()) * m_opts.dust_relay_multiplier / 1000;
    const int64_t scaled = static_cast<int64_t>(std::clamp<__int128>(product, std::numeric_limits<int64_t>::min(),
                                                                     std::numeric_limits<int64_t>::max()));
    LOCK(cs_pool);
    CFeeRate new_rate{scaled};
    if (new_rate < m_opts.dust_relay_feerate_floor) new_rate = m_opts.dust_relay_feerate_floor;
    if (new_rate != m_opts.dust_relay_feerate) {
        LogDebug(VLog::MEMPOOL, "Updating dust feerate to %s\n", new_rate.ToString(FeeEstimateMode::TOKEN_VB));
        m_opts.dust_relay_feerate = new_rate;
    }
}
