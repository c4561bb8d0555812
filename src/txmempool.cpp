// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <txmempool.h>

#include <chain.h>
#include <consensus/consensus.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <logging.h>
#include <memusage.h>
#include <policy/coin_age_priority.h>
#include <policy/fees.h>
#include <random.h>
#include <scheduler.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/overflow.h>
#include <util/time.h>
#include <validationinterface.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>

namespace {

// Checks only one rule between options: the size must be at least 40 times the descendant size
// limit. A breach fills error but still returns the options, so the caller has to look at error
// itself. The product is computed in 128 bits so that a huge descendant limit cannot overflow, and
// a negative limit counts as 0.
CTxMemPool::Options ClampOptions(CTxMemPool::Options opts, bilingual_str& error)
{
    // Every value above a million is treated as a million, and a negative ratio becomes 0, which
    // turns check() off.
    opts.check_ratio = std::clamp<int32_t>(opts.check_ratio, 0, 1'000'000);
    // The pool must hold at least a few full descendant packages.
    const __int128 min_size = std::max<__int128>(0, __int128{40} * opts.limits.descendant_size_vbytes);
    if (opts.max_size_bytes < min_size) {
        // Rounded up so that the size named in the message is itself enough. A descendant limit of
        // 101,000 vbytes needs 4,040,000 bytes, and the message asks for 5 MB, not 4.
        const int64_t megabytes =
            static_cast<int64_t>(std::ceil(40.0 * static_cast<double>(opts.limits.descendant_size_vbytes) / 1'000'000.0));
        error = FormatBilingual(_("-maxmempool must be at least %d MB"), megabytes);
    }
    return opts;
}

/** A double rounded half away from zero into the signed 64-bit range (NaN gives 0). */
CAmount RoundToAmount(double value)
{
    // NaN is the one value unequal to itself. It has to be caught here, because both range tests
    // below are false for it and the cast would be undefined.
    if (!(value == value)) return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double limit{9223372036854775808.0};
    if (value >= limit) return std::numeric_limits<CAmount>::max();
    if (value <= -limit) return std::numeric_limits<CAmount>::min();
    // Rounding cannot push the value out of range at this point: doubles anywhere near 2^63 are
    // already whole numbers, so std::round leaves them as they are.
    return static_cast<CAmount>(std::round(value));
}

} // namespace

// With a scheduler, the configured dust feerate becomes the floor and UpdateDynamicDustFeerate
// runs every 15 minutes, raising the rate above that floor or bringing it back. The task captures
// this, so the pool must outlive the scheduler's use of it.
CTxMemPool::CTxMemPool(Options opts, bilingual_str& error)
    : m_last_rolling_fee_update{GetTimeSeconds()}, m_opts{ClampOptions(std::move(opts), error)}
{
    if (m_opts.scheduler) {
        m_opts.dust_relay_feerate_floor = m_opts.dust_relay_feerate;
        m_opts.scheduler->scheduleEvery([this] { UpdateDynamicDustFeerate(); }, std::chrono::milliseconds{900'000});
    } else {
        // In this branch there is no scheduler, so the assertion demands a zero dust_relay_target:
        // a dynamic target without a periodic task would never take effect.
        Assert(m_opts.scheduler || !m_opts.dust_relay_target);
        m_opts.dust_relay_feerate_floor = m_opts.dust_relay_feerate;
    }
}

// Ends the load whether it succeeded or not: finished records only the outcome, while m_load_over
// is set in both cases. The withdrawn ids serve the load alone, so they are dropped here, and
// WithdrawFromLoad stops recording new ones.
void CTxMemPool::SetLoadFinished(bool finished)
{
    LOCK(cs_pool);
    m_load_finished = finished;
    m_load_over = true;
    m_withdrawn_from_load.clear();
}

// False means that the transaction is already in the pool and withdrawing comes too late. True
// means either that the id was recorded for IsWithdrawnFromLoad to report, or that the load is
// over and there was nothing to record.
bool CTxMemPool::WithdrawFromLoad(const Txid& txid)
{
    AssertLockHeld(::cs_main);
    LOCK(cs_pool);
    if (m_load_over) return true;
    if (mapTx.count(txid) != 0) return false;
    m_withdrawn_from_load.insert(txid);
    return true;
}

bool CTxMemPool::IsWithdrawnFromLoad(const Txid& txid) const
{
    AssertLockHeld(::cs_main);
    LOCK(cs_pool);
    return m_withdrawn_from_load.count(txid) != 0;
}

bool CTxMemPool::IsLoadFinished() const
{
    LOCK(cs_pool);
    return m_load_finished;
}

// Takes the lock itself, and a transaction may be asked for by either kind of id: wtxids go
// through their own index, txids through the primary one.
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

// The pointer leads into the pool's own entry, so it may be used only while cs_pool stays held and
// the entry has not been removed.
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
    // The rest of the class works with iterators of index 0, so the position found in the wtxid
    // index is translated to that index before it is returned.
    return mapTx.project<0>(it);
}

// Counts 64 bytes per link in cachedInnerUsage, but only when the set really changed. Adding a
// link twice or erasing an absent one must not move the figure, since check() recomputes it from
// the set sizes and demands equality. This sets one direction only; the matching child link is
// made through SetChildLink.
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
    // Only the children's parent links go. The entry's own child set keeps its members, and
    // removeUnchecked subtracts their 64 bytes each from the usage figure.
    for (const CTxMemPoolEntry& child : children) SetParentLink(mapTx.iterator_to(child), entry, false);
}

// Ids that are not in the pool are skipped without notice, so the result may be smaller than the
// input; FindAllEntries is the all-or-nothing variant.
CTxMemPool::setEntries CTxMemPool::FindEntrySet(const std::set<Txid>& txids) const
{
    AssertLockHeld(cs_pool);
    setEntries result;
    for (const Txid& txid : txids) {
        if (const auto it = FindEntry(txid)) result.insert(*it);
    }
    return result;
}

// One unknown id empties the whole result, so an empty vector for a non-empty input means that
// something was missing. Order and length follow the input otherwise.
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

// Walks upwards from the staged parents, moving one entry at a time from staged to ancestors and
// stopping at the first limit that would break. entry_size and entry_count describe what is to be
// added: one transaction, or a whole package taken as one. staged_ancestors is used up by the
// walk. The result leaves out the new transaction itself.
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

        // Each ancestor would gain the new transaction as a descendant, so its own descendant
        // totals are tested as well. Those totals include the ancestor itself: with a limit of 25,
        // an ancestor whose count is already 25 refuses one more, as 25 + 1 > 25.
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
            // An entry reachable along several paths is walked once: those already walked are
            // skipped here, and the staged set drops duplicates by itself. Without this, sizes of
            // shared ancestors would be counted repeatedly.
            if (ancestors.count(parent_it) == 0) staged_ancestors.insert(parent_it);
            // Entries still waiting in the staged set count too, so the walk gives up as soon as
            // the limit is certain to be broken. With entry_count 1 and a limit of 25, 24
            // ancestors pass and the 25th fails, since 25 + 1 > 25.
            if (staged_ancestors.size() + ancestors.size() + entry_count > static_cast<uint64_t>(limits.ancestor_count)) {
                return util::Error{
                    Untranslated(strprintf("too many unconfirmed ancestors [limit: %u]", limits.ancestor_count))};
            }
        }
    }
    return ancestors;
}

// Finds the direct parents and leaves the rest to WalkAncestorsWithinLimits. With
// search_for_parents they are looked up through the inputs, which works for an entry that is not
// in the pool. Without it the stored parent links are used, and the entry must be an element of
// mapTx, because iterator_to is undefined for any other object.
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
            // An input whose transaction is not in the pool adds no ancestor; this lookup does not
            // tell a confirmed coin from a missing one.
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

// For callers that cannot act on a failure, in this file always with Limits::Unlimited. A failure
// is logged as an error and turned into an empty set, so the caller goes on as though the entry
// had no ancestors.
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

// Treats the package as a single transaction of total_vsize and pack_count members. The four tests
// on the package alone come first because they need no pool lookups and give exact messages; only
// the walk over pool ancestors can overestimate.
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
            // Every pool parent is charged against all members of the package, even if only one of
            // them spends it. With a limit of 25 and a package of 3, 22 distinct parents pass and
            // the 23rd is refused.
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

// Adds the entry and everything below it to the set, which may already hold results of earlier
// calls. Anything found in the set is taken as fully walked, so the set must contain the
// descendants of each of its members. Sets built only by this method do, which lets callers gather
// several starting points without walking shared parts again.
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

// Climbs to every ancestor that has no pool parents and returns the largest descendant count among
// them, each count including that root. If a transaction spends roots A with 4 and B with 7
// entries in their descendant totals, the result is 7. An entry without parents answers with its
// own count.
uint64_t CTxMemPool::LargestRootDescendantCount(txiter entry) const
{
    AssertLockHeld(cs_pool);
    uint64_t result{0};
    std::vector<txiter> stack{entry};
    setEntries seen;
    while (!stack.empty()) {
        const txiter it = stack.back();
        stack.pop_back();
        // Two paths can push the same entry before either copy is popped, so duplicates are
        // filtered here and not when pushing.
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

// Only the direct parents gain or lose a child link, while every ancestor has its descendant
// totals changed by the entry's size, modified fee and count. The caller must pass the full
// ancestor set; an ancestor left out would keep wrong totals.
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
        // Descendant totals feed the order of the descendant_score index, so they are changed
        // through modify, which puts the element back in its right place. Writing to the entry
        // directly would leave the index out of order.
        mapTx.modify(ancestor, [&](CTxMemPoolEntry& e) { e.UpdateDescendantState(update_size, update_fee, direction); });
    }
}

// Adds the sums over the ancestors to totals that already count the entry itself, which is why
// check() compares the count with ancestors.size() + 1. It must run once per entry, as a second
// run would add everything again. It takes a plain entry so that it also works on one still in the
// staged container.
void CTxMemPool::ApplyAncestorTotals(CTxMemPoolEntry& entry, const setEntries& ancestors)
{
    int64_t update_size{0};
    CAmount update_fee{0};
    int64_t update_sigops{0};
    for (const txiter ancestor : ancestors) {
        update_size += ancestor->GetTxSize();
        update_fee = SaturatingAdd(update_fee, ancestor->GetModifiedFee());
        update_sigops += ancestor->GetSigOpCost();
    }
    entry.UpdateAncestorState(update_size, update_fee, static_cast<int64_t>(ancestors.size()), update_sigops);
}

void CTxMemPool::AddAncestorTotals(txiter entry, const setEntries& ancestors)
{
    AssertLockHeld(cs_pool);
    mapTx.modify(entry, [&](CTxMemPoolEntry& e) { ApplyAncestorTotals(e, ancestors); });
}

// Grows the list while walking it: every parent and child not met before is appended and visited
// in its turn, until whole connected groups are covered. The result is empty if an id is unknown,
// if no ids were given or if more than 500 entries come together, and the caller cannot tell these
// apart.
std::vector<CTxMemPool::txiter> CTxMemPool::CollectClusters(const std::vector<Txid>& txids) const
{
    AssertLockHeld(cs_pool);
    std::vector<txiter> clustered_txs = FindAllEntries(txids);
    if (clustered_txs.empty()) return {};
    static constexpr size_t CLUSTER_LIMIT{500};
    const Epoch::Guard epoch_guard{m_epoch};
    // Marks the starting entries so that the walk does not append them a second time when it
    // reaches them through a relative.
    for (const txiter it : clustered_txs) visited(it);
    for (size_t i = 0; i < clustered_txs.size(); ++i) {
        // Tested before each entry is expanded. An entry that pushes the list past the limit also
        // leaves a further one to visit, so the test is reached again and a list of more than 500
        // is never returned.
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

// Accepts only conflicts that stand alone or form a pair of one parent and one child, and returns
// the reason for the first that does not. The counts include the entry itself, so 2 means one
// relative. ChunksBeforeAndAfter relies on this shape when it splits a conflict into at most two
// chunks.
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
            // The conflict sees just one child, but that child may have further parents, which
            // would make the group larger than two. A count above 2 (child, this parent, another
            // ancestor) shows it. The parent's side is tested the same way below.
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

// Tells pool spenders of tx that its outputs have entered the chain at this height, or left it
// when connected is false; the value is then passed with its sign reversed. Two ways lead to the
// same spenders: child links when tx itself is in the pool, and the spent-outpoint records
// otherwise.
void CTxMemPool::UpdateSpenderPriorities(const CTransaction& tx, uint32_t height, bool connected)
{
    LOCK(cs_pool);
    const Txid& txid = tx.GetHash();
    if (const auto self = FindEntry(txid)) {
        // The pool spenders of a pool transaction are its children: no search of the spent outpoints.
        for (const CTxMemPoolEntry& child : (*self)->GetMemPoolChildrenConst()) {
            for (const CTxIn& txin : child.GetTx().vin) {
                // A child may also spend outputs of other transactions, and those inputs must not
                // count here. The index is tested before it is used to reach into vout.
                if (txin.prevout.hash != txid || txin.prevout.n >= tx.vout.size()) continue;
                const CAmount value = tx.vout[txin.prevout.n].nValue;
                child.UpdateCachedPriority(height, connected ? value : -value);
            }
        }
        return;
    }
    // The records are ordered by outpoint: one search finds the spends of all outputs.
    const COutPoint first{txid, 0};
    for (auto spender = mapNextTx.lower_bound(&first); spender != mapNextTx.end() && spender->first->hash == txid;
         ++spender) {
        const uint32_t i = spender->first->n;
        if (i >= tx.vout.size()) continue;
        const auto entry = FindEntry(spender->second->GetHash());
        if (!entry) continue;
        const CAmount value = tx.vout[i].nValue;
        // Only the cached priority and the in-chain value change: no index sorts by them.
        (*entry)->UpdateCachedPriority(height, connected ? value : -value);
    }
}

// Derives a dust feerate from recent fees and stores it if it differs from the current one. A
// negative target asks the fee estimator for that many blocks, a positive one looks at the pool
// itself to a depth of that many thousand vbytes, and 0 leaves the estimate at zero, so the floor
// applies.
void CTxMemPool::UpdateDynamicDustFeerate()
{
    const int32_t target = m_opts.dust_relay_target;
    CFeeRate estimate{0};
    if (target < 0) {
        // The estimator has locks of its own: never ask it under the pool lock. A target beyond
        // every horizon (the negation of the lowest value included) gets no estimate.
        const int blocks = target == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int>::max() : -target;
        if (m_opts.estimator) {
            estimate = m_opts.estimator->estimateRawFee(blocks, /*success_threshold=*/0.8, FeeEstimateHorizon::Long,
                                                        /*result=*/nullptr);
        }
    } else if (target > 0) {
        LOCK(cs_pool);
        int64_t budget = int64_t{target} * 1000;
        // Goes through the entries in ancestor_score order until the depth is used up and takes
        // the feerate of the entry that crosses it. With target 2 the budget is 2000: sizes of
        // 900, 900 and 300 leave 1100, 200 and then -100, so the third entry sets the rate. A pool
        // shallower than the target leaves the estimate at zero.
        for (const CTxMemPoolEntry& entry : mapTx.get<ancestor_score>()) {
            const int64_t size = entry.GetTxSize();
            budget -= size;
            if (budget <= 0) {
                estimate = CFeeRate(entry.GetFee(), static_cast<uint32_t>(size));
                break;
            }
        }
    }

    // Thousandths, truncated toward zero; a product beyond the 64-bit range saturates.
    const __int128 product = static_cast<__int128>(estimate.GetFeePerK()) * m_opts.dust_relay_multiplier / 1000;
    // The multiplier counts in thousandths: a rate of 3000 with a multiplier of 1500 gives 3000 *
    // 1500 / 1000 = 4500. The clamp comes before the cast, since narrowing an out-of-range 128-bit
    // value would not keep it.
    const int64_t scaled = static_cast<int64_t>(std::clamp<__int128>(product, std::numeric_limits<int64_t>::min(),
                                                                     std::numeric_limits<int64_t>::max()));
    LOCK(cs_pool);
    CFeeRate new_rate{scaled};
    // The configured rate is the lowest value the dynamic one can take, so a quiet pool, or an
    // estimator without an answer, brings the rate back to it.
    if (new_rate < m_opts.dust_relay_feerate_floor) new_rate = m_opts.dust_relay_feerate_floor;
    if (new_rate != m_opts.dust_relay_feerate) {
        LogDebug(VLog::MEMPOOL, "Updating dust feerate to %s\n", new_rate.ToString(FeeEstimateMode::TOKEN_VB));
        m_opts.dust_relay_feerate = new_rate;
    }
}

// Memory use, size limit, expiry, rolling minimum fee.

uint64_t CTxMemPool::DynamicMemoryUsage() const
{
    LOCK(cs_pool);
    // Fixed figures per container node, so the estimate costs the same at any pool size.
    return uint64_t{512} * mapTx.size() + uint64_t{64} * mapNextTx.size() + uint64_t{96} * m_tx_deltas.size() +
           HeapBlockUsage(sizeof(CTransactionRef) * txns_randomized.capacity()) + cachedInnerUsage;
}

// Returns the feerate a new transaction has to reach and lets it decay on the way:
// m_rolling_min_fee and its time stamp are changed by this const method. Decay starts only after a
// block has arrived since the last rise, and it is worked out at most once in more than ten
// seconds.
CFeeRate CTxMemPool::RollingMinFeeRate(int64_t size_limit) const
{
    LOCK(cs_pool);
    // While no block has come since the last eviction, the stored rate is returned as it is,
    // without decay. A rate of zero also ends here, so an unpressed pool is not lifted to the
    // incremental rate by the last line.
    if (!m_block_since_fee_bump || m_rolling_min_fee == 0) return CFeeRate{RoundToAmount(m_rolling_min_fee)};

    const int64_t now = GetTimeSeconds();
    if (now > m_last_rolling_fee_update + 10) {
        // The emptier the pool, the faster a past squeeze is forgotten.
        double half_life{43'200};
        const uint64_t usage = DynamicMemoryUsage();
        if (static_cast<int64_t>(usage) < size_limit / 4) {
            half_life = 10'800;
        } else if (static_cast<int64_t>(usage) < size_limit / 2) {
            half_life = 21'600;
        }
        // Exponential decay over the seconds since the last update. After 21,600 seconds a pool at
        // least half full divides the rate by 2^0.5, about 1.41; one under half by 2; one under a
        // quarter by 2^2 = 4.
        m_rolling_min_fee /= std::pow(2.0, static_cast<double>(now - m_last_rolling_fee_update) / half_life);
        m_last_rolling_fee_update = now;
        // Below half the incremental rate the minimum drops to zero at once, because exponential
        // decay alone would never get there. Between that half and the full incremental rate, the
        // incremental rate is returned.
        if (m_rolling_min_fee < static_cast<double>(m_opts.incremental_relay_feerate.GetFeePerK()) / 2) {
            m_rolling_min_fee = 0;
            return CFeeRate{0};
        }
    }
    return std::max(CFeeRate{RoundToAmount(m_rolling_min_fee)}, m_opts.incremental_relay_feerate);
}

// Only ever raises the rate. Clearing m_block_since_fee_bump holds it at the new level until
// RemoveForConnectedBlock sets the flag again.
void CTxMemPool::RaiseRollingMinFee(const CFeeRate& rate)
{
    AssertLockHeld(cs_pool);
    if (static_cast<double>(rate.GetFeePerK()) > m_rolling_min_fee) {
        m_rolling_min_fee = static_cast<double>(rate.GetFeePerK());
        m_block_since_fee_bump = false;
    }
}

// Evicts the first entry of the descendant_score index together with all its descendants, and
// repeats until the usage estimate fits or the pool is empty. The descendants have to go too,
// because they spend outputs that would no longer exist. If given, no_spends_remaining collects
// outpoints whose pool spender was evicted.
void CTxMemPool::TrimToSize(int64_t size_limit, std::vector<COutPoint>* no_spends_remaining)
{
    AssertLockHeld(cs_pool);
    if (mapTx.empty()) return;
    size_t removed_count{0};
    CFeeRate max_rate_removed{0};
    while (!mapTx.empty() && static_cast<int64_t>(DynamicMemoryUsage()) > size_limit) {
        const txiter it = mapTx.project<0>(mapTx.get<descendant_score>().begin());
        // The next transaction must beat the evicted package by the incremental rate.
        CFeeRate removed{it->GetModFeesWithDescendants(), static_cast<uint32_t>(it->GetSizeWithDescendants())};
        // The sum is taken per thousand vbytes: a package evicted at 2000 with an incremental rate
        // of 1000 sets the minimum to 3000. Using the evicted rate alone would let an equal
        // transaction take the freed place straight away.
        removed = CFeeRate{SaturatingAdd(removed.GetFeePerK(), m_opts.incremental_relay_feerate.GetFeePerK())};
        RaiseRollingMinFee(removed);
        max_rate_removed = std::max(max_rate_removed, removed);

        setEntries stage;
        CollectDescendants(it, stage);
        removed_count += stage.size();

        std::vector<CTransactionRef> txn;
        if (no_spends_remaining) {
            txn.reserve(stage.size());
            // The transactions are kept alive here because the removal below destroys the entries,
            // and their inputs are still needed afterwards.
            for (const txiter entry : stage) txn.push_back(entry->GetSharedTx());
        }
        RemoveSet(stage, /*update_descendants=*/false, MemPoolRemovalReason::SizeLimit);
        if (no_spends_remaining) {
            for (const CTransactionRef& tx : txn) {
                for (const CTxIn& txin : tx->vin) {
                    // Runs after the removal, so an outpoint is skipped only if the transaction
                    // creating it is still in the pool. Outputs of a parent evicted in the same
                    // round are reported along with those from outside the pool.
                    if (FindEntry(txin.prevout.hash)) continue;
                    no_spends_remaining->push_back(txin.prevout);
                }
            }
        }
    }
    if (max_rate_removed > CFeeRate{0}) {
        LogDebug(VLog::MEMPOOL, "Removed %u txn, rolling minimum fee bumped to %s\n", removed_count,
                 max_rate_removed.ToString());
    }
}

// Removes entries that entered before the given time, and their descendants even when these are
// newer. The index is ordered by time, so the scan ends at the first entry that is young enough.
// The return value counts the descendants as well.
size_t CTxMemPool::ExpireOlderThan(std::chrono::seconds time)
{
    AssertLockHeld(cs_pool);
    setEntries to_remove;
    const auto& by_time = mapTx.get<entry_time>();
    for (auto it = by_time.begin(); it != by_time.end() && it->GetTime() < time.count(); ++it) {
        to_remove.insert(mapTx.project<0>(it));
    }
    setEntries stage;
    for (const txiter removed : to_remove) CollectDescendants(removed, stage);
    RemoveSet(stage, /*update_descendants=*/false, MemPoolRemovalReason::Expiry);
    return stage.size();
}

// Upkeep on blocks and reorganisations.

void CTxMemPool::RemoveForConnectedBlock(const std::vector<CTransactionRef>& vtx, unsigned int block_height)
{
    // Block transactions are handled in block order. One that is in the pool leaves alone and its
    // children remain; one that is not drives out whatever pool transaction spends the same coins.
    AssertLockHeld(cs_pool);
    std::vector<RemovedMempoolTransactionInfo> txs_removed_for_block;
    if (!mapTx.empty() || !mapNextTx.empty() || !m_tx_deltas.empty()) {
        txs_removed_for_block.reserve(vtx.size());
        for (const CTransactionRef& tx : vtx) {
            // Comes before the removal below, because it finds the spenders of a pool transaction
            // through its child links, and they are gone once the entry is.
            UpdateSpenderPriorities(*tx, block_height, /*connected=*/true);
            if (const auto it = FindEntry(tx->GetHash())) {
                const CTxMemPoolEntry& entry = **it;
                txs_removed_for_block.emplace_back(entry.GetSharedTx(), entry.GetFee(), entry.GetTxSize(),
                                                   entry.GetHeight());
                // Alone: its pool children stay, one ancestor fewer.
                RemoveSet(setEntries{*it}, /*update_descendants=*/true, MemPoolRemovalReason::Block);
                // Its inputs had no other pool spender: an outpoint has one record, and it was this one.
            } else {
                RemoveSpendConflicts(*tx);
            }
            // A confirmed transaction needs no fee adjustment any more. This runs for transactions
            // that were never in the pool too, since a delta may be recorded ahead of arrival.
            ClearDeltas(tx->GetHash());
        }
    }
    if (m_opts.signals) m_opts.signals->MempoolTransactionsRemovedForBlock(txs_removed_for_block, block_height);
    m_last_rolling_fee_update = GetTimeSeconds();
    // Lets RollingMinFeeRate begin to decay, with time counted from this block. Both fields are
    // set even when the pool was empty and the loop above was skipped.
    m_block_since_fee_bump = true;
}

// For each input, finds the pool transaction that spends the same outpoint and removes it with all
// its descendants. A conflict over several inputs is removed at the first of them; its records are
// gone by then, so the later inputs find nothing.
void CTxMemPool::RemoveSpendConflicts(const CTransaction& tx)
{
    AssertLockHeld(cs_pool);
    for (const CTxIn& txin : tx.vin) {
        const auto next = mapNextTx.find(&txin.prevout);
        if (next == mapNextTx.end()) continue;
        // Hold the spender: its removal frees the record it came from.
        const CTransactionRef spender = get(next->second->GetHash());
        if (!spender || spender->GetHash() == tx.GetHash()) continue;
        ClearDeltas(spender->GetHash());
        removeRecursive(*spender, MemPoolRemovalReason::Conflict);
    }
}

// Works in two passes: all entries are judged first, and only then are the rejected ones removed
// with their descendants. Removing during the first pass would pull entries out from under the
// list of iterators.
void CTxMemPool::removeForReorg(const CChain& chain, const std::function<bool(txiter)>& filter_final_and_mature)
{
    AssertLockHeld(cs_pool);
    // The predicate refreshes lock points as it goes: ask it in txid order, as every pool walk goes.
    std::vector<txiter> entries;
    entries.reserve(mapTx.size());
    for (txiter it = mapTx.begin(); it != mapTx.end(); ++it) entries.push_back(it);
    std::sort(entries.begin(), entries.end(), CompareIteratorByHash{});
    setEntries to_remove;
    for (const txiter it : entries) {
        if (filter_final_and_mature(it)) to_remove.insert(it);
    }
    setEntries stage;
    for (const txiter it : to_remove) CollectDescendants(it, stage);
    RemoveSet(stage, /*update_descendants=*/false, MemPoolRemovalReason::Reorg);
    // Every survivor must by now have lock points measured from a block of the current chain,
    // which puts the duty of refreshing them on the predicate. One that does not ends the process.
    for (txiter it = mapTx.begin(); it != mapTx.end(); ++it) {
        if (!TestLockPointValidity(chain, it->GetLockPoints())) {
            AssertionFail(__FILE__, __LINE__, __func__, "TestLockPointValidity(chain, it->GetLockPoints())");
        }
    }
}

// Repairs the pool after transactions of disconnected blocks were put back. Entries already in the
// pool may spend their outputs without being linked to them, so links and totals are rebuilt from
// the spent-outpoint records. The ids must be listed with parents before children, since the
// reverse walk needs each child finished first.
void CTxMemPool::UpdateTransactionsFromBlock(const std::vector<Txid>& hashes_to_update)
{
    AssertLockHeld(cs_pool);
    DescendantCache cache;
    // Links among the resubmitted transactions were made when each entered the pool.
    const std::set<Txid> exclude(hashes_to_update.begin(), hashes_to_update.end());
    std::set<Txid> to_remove;

    // Last to first: an entry's descendants among them are done before it, so the cache is complete.
    for (auto hash = hashes_to_update.rbegin(); hash != hashes_to_update.rend(); ++hash) {
        const auto found = FindEntry(*hash);
        if (!found) continue;
        const txiter it = *found;
        {
            const Epoch::Guard epoch_guard{m_epoch};
            const COutPoint first{*hash, 0};
            for (auto next = mapNextTx.lower_bound(&first); next != mapNextTx.end() && next->first->hash == *hash;
                 ++next) {
                const auto child = mapTx.find(next->second->GetHash());
                if (child == mapTx.end()) AssertionFail(__FILE__, __LINE__, __func__, "childIter != mapTx.end()");
                // A child spending several outputs is linked once.
                if (!visited(child) && exclude.count(child->GetTx().GetHash()) == 0) {
                    SetChildLink(it, child, true);
                    SetParentLink(child, it, true);
                }
            }
        }
        RefreshDescendantTotals(it, cache, exclude, to_remove);
    }
    // Looked up by id and not by iterator: removing one entry takes its descendants along, and
    // these may be on the list too.
    for (const Txid& txid : to_remove) {
        if (const CTransactionRef tx = get(txid)) removeRecursive(*tx, MemPoolRemovalReason::SizeLimit);
    }
}

// Adds the newly linked descendants to the entry's totals, and the entry to each of theirs.
// Descendants that belong to the resubmitted transactions are left out, since both sides were
// counted when they entered the pool. Entries that now break an ancestor limit are only noted in
// to_remove.
void CTxMemPool::RefreshDescendantTotals(txiter entry, DescendantCache& cache, const std::set<Txid>& exclude,
                                         std::set<Txid>& to_remove)
{
    AssertLockHeld(cs_pool);
    setEntries stage;
    for (const CTxMemPoolEntry& child : entry->GetMemPoolChildrenConst()) stage.insert(mapTx.iterator_to(child));
    setEntries descendants;
    while (!stage.empty()) {
        const txiter current = *stage.begin();
        stage.erase(stage.begin());
        descendants.insert(current);
        for (const CTxMemPoolEntry& child : current->GetMemPoolChildrenConst()) {
            const txiter child_it = mapTx.iterator_to(child);
            const auto cached = cache.find(child_it);
            // The cached child itself is not inserted. It is one of the resubmitted transactions,
            // which the loop below skips anyway, so only the set found beneath it matters.
            if (cached != cache.end()) {
                // Already walked for a later transaction: take its set without walking again.
                descendants.insert(cached->second.begin(), cached->second.end());
            } else if (descendants.count(child_it) == 0) {
                stage.insert(child_it);
            }
        }
    }

    int64_t modify_size{0};
    CAmount modify_fee{0};
    int64_t modify_count{0};
    // Filled in the loop below with what this entry's walk found, without the excluded ones.
    // Earlier transactions in the list that have this one as a descendant then reuse the set.
    setEntries& all_descendants = cache[entry];
    const int64_t entry_size = entry->GetTxSize();
    const CAmount entry_fee = entry->GetModifiedFee();
    const int64_t entry_sigops = entry->GetSigOpCost();
    const Limits& limits = m_opts.limits;
    for (const txiter descendant : descendants) {
        if (exclude.count(descendant->GetTx().GetHash()) != 0) continue;
        modify_size += descendant->GetTxSize();
        modify_fee = SaturatingAdd(modify_fee, descendant->GetModifiedFee());
        ++modify_count;
        all_descendants.insert(descendant);
        // The descendant gains exactly one ancestor here. Further resubmitted ancestors add
        // themselves when their own turn comes, so every pair is counted once.
        mapTx.modify(descendant,
                     [&](CTxMemPoolEntry& e) { e.UpdateAncestorState(entry_size, entry_fee, 1, entry_sigops); });
        // Removing it now would leave stale members in the cache: it goes once the repair is done.
        if (descendant->GetCountWithAncestors() > static_cast<int64_t>(limits.ancestor_count) ||
            descendant->GetSizeWithAncestors() > limits.ancestor_size_vbytes) {
            to_remove.insert(descendant->GetTx().GetHash());
        }
    }
    mapTx.modify(entry, [&](CTxMemPoolEntry& e) { e.UpdateDescendantState(modify_size, modify_fee, modify_count); });
}

bool TestLockPointValidity(const CChain& chain, const LockPoints& lp)
{
    // A block that left the chain invalidates the heights and times measured from it.
    if (lp.maxInputBlock) return chain.Includes(lp.maxInputBlock);
    // Without a block to depend on, no reorganisation can make the lock points stale.
    return true;
}

// Finality and relative locks for the next block.

bool IsFinalForNextBlock(const CBlockIndex* tip, const CTransaction& tx)
{
    Assert(tip != nullptr);
    // The next block's lock-time cutoff is the tip's median time past.
    return IsFinalTx(tx, tip->nHeight + 1, tip->MedianTimePast());
}

// Works out the height and time from which the relative locks of tx are met, and the highest chain
// block that this result depends on. As long as that block stays in the chain,
// TestLockPointValidity lets the stored result be used again. Returns nothing if an input's coin
// cannot be found.
std::optional<LockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& coins_view,
                                                   const CTransaction& tx)
{
    Assert(tip != nullptr);
    const int next_height = tip->nHeight + 1;
    std::vector<int> prev_heights;
    prev_heights.reserve(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const std::optional<Coin> coin = coins_view.GetCoin(tx.vin[i].prevout);
        if (!coin) {
            LogInfo("ERROR: %s: Missing input %d in transaction '%s'\n", "CalculatePrevHeights", i,
                    tx.GetHash().ToString());
            return std::nullopt;
        }
        // A pool transaction's output would be confirmed in the next block at the earliest.
        prev_heights.push_back(coin->nHeight == MEMPOOL_COIN_HEIGHT ? next_height : static_cast<int>(coin->nHeight));
    }

    // A temporary entry for the block after the tip, on the stack and known to no index. Only the
    // parent link and height are filled in, so that locks are measured as seen from that block.
    CBlockIndex next;
    next.pprev = tip;
    next.nHeight = next_height;
    const auto [height, time] = CalculateSequenceLocks(tx, LOCKTIME_VERIFY_SEQUENCE, prev_heights, next);

    // Pool inputs are left out: with a lock at all they fail the check against the next block anyway.
    int max_input_height{0};
    // The highest input block is enough, because a chain that still contains it contains the
    // blocks below it too. With inputs at heights 100, 250 and one from the pool the result is
    // 250. If all inputs are from the pool it stays 0, the first block of the chain.
    for (const int prev_height : prev_heights) {
        if (prev_height != next_height) max_input_height = std::max(max_input_height, prev_height);
    }
    CBlockIndex* const max_input_block = tip->GetAncestor(max_input_height);
    if (!max_input_block) AssertionFail(__FILE__, __LINE__, __func__, "tip->GetAncestor(max_input_height)");
    return LockPoints{height, time, max_input_block};
}

// Tests stored lock points against the block after the tip without reading any coins. They must
// still be valid for the tip's chain, which this function does not check.
bool CheckSequenceLocksAtTip(CBlockIndex* tip, const LockPoints& lock_points)
{
    Assert(tip != nullptr);
    CBlockIndex next;
    next.pprev = tip;
    next.nHeight = tip->nHeight + 1;
    return EvaluateSequenceLocks(next, {lock_points.height, lock_points.time});
}

// Prioritisation and queries.

void CTxMemPool::PrioritiseTransaction(const Txid& txid, double priority_delta, CAmount fee_delta)
{
    LOCK(cs_pool);
    // Creates a zero record if there is none, so deltas add up over several calls and can be set
    // before the transaction arrives; StageEntry then applies the fee part. The two references
    // point into the record and are dead once it is erased below.
    auto& [priority, delta] = m_tx_deltas[txid];
    priority += priority_delta;
    delta = SaturatingAdd(delta, fee_delta);
    const auto it = FindEntry(txid);
    if (it) {
        // Three groups of totals contain this fee: the entry's own, the descendant totals of its
        // ancestors and the ancestor totals of its descendants. All are changed by the increment
        // fee_delta, not by the accumulated delta, since earlier increments are already in them.
        mapTx.modify(*it, [&](CTxMemPoolEntry& e) { e.UpdateFeeDelta(fee_delta); });
        const setEntries ancestors =
            AssumeCalculateMemPoolAncestors("PrioritiseTransaction", **it, Limits::Unlimited, false);
        for (const txiter ancestor : ancestors) {
            mapTx.modify(ancestor, [&](CTxMemPoolEntry& e) { e.UpdateDescendantState(0, fee_delta, 0); });
        }
        setEntries descendants;
        CollectDescendants(*it, descendants);
        // CollectDescendants includes its starting entry, whose own fee was already updated above;
        // leaving it in would count the change twice.
        descendants.erase(*it);
        for (const txiter descendant : descendants) {
            mapTx.modify(descendant, [&](CTxMemPoolEntry& e) { e.UpdateAncestorState(0, fee_delta, 0, 0); });
        }
        ++m_update_count;
    }
    const char* const in_pool = it ? "" : "not ";
    if (priority == 0.0 && delta == 0) {
        // Adjustments that cancel out, such as +500 and later -500, leave no record behind, so
        // ListPrioritised shows only those in effect.
        m_tx_deltas.erase(txid);
        LogInfo("PrioritiseTransaction: %s (%sin mempool) delta cleared\n", txid.ToString(), in_pool);
    } else {
        LogInfo("PrioritiseTransaction: %s (%sin mempool) priority += %f, fee += %s, new delta=%s\n", txid.ToString(),
                in_pool, priority_delta, FormatAmount(fee_delta), FormatAmount(delta));
    }
}

// Adds to the caller's values and does not set them, so they have to be initialised first. An id
// without a record leaves them unchanged.
void CTxMemPool::AccumulateDeltas(const Txid& txid, double& priority_delta, CAmount& fee_delta) const
{
    AssertLockHeld(cs_pool);
    const auto pos = m_tx_deltas.find(txid);
    if (pos == m_tx_deltas.end()) return;
    priority_delta += pos->second.first;
    fee_delta += pos->second.second;
}

void CTxMemPool::ClearDeltas(const Txid& txid)
{
    AssertLockHeld(cs_pool);
    m_tx_deltas.erase(txid);
}

// Includes records for transactions that are not in the pool; for those the modified fee is left
// empty.
std::vector<CTxMemPool::DeltaRecord> CTxMemPool::ListPrioritised() const
{
    LOCK(cs_pool);
    std::vector<DeltaRecord> result;
    result.reserve(m_tx_deltas.size());
    for (const auto& [txid, deltas] : m_tx_deltas) {
        const auto it = FindEntry(txid);
        std::optional<CAmount> modified_fee;
        if (it) modified_fee = (*it)->GetModifiedFee();
        result.push_back(DeltaRecord{it.has_value(), deltas.second, deltas.first, modified_fee, txid});
    }
    return result;
}

CTransactionRef CTxMemPool::get(const Txid& txid) const
{
    LOCK(cs_pool);
    const auto it = FindEntry(txid);
    if (!it) return nullptr;
    return (*it)->GetSharedTx();
}

MempoolTxInfo CTxMemPool::GetInfo(txiter it)
{
    return MempoolTxInfo{it->GetSharedTx(), it->GetTime(), it->GetFee(), it->GetTxSize(), it->GetFeeDelta()};
}

std::optional<CTxMemPool::txiter> CTxMemPool::FindByGenTxid(const GenTxid& gtxid) const
{
    AssertLockHeld(cs_pool);
    if (gtxid.IsWtxid()) return FindEntryByWtxid(Wtxid::FromUint256(gtxid.GetHash()));
    return FindEntry(Txid::FromUint256(gtxid.GetHash()));
}

// An unknown id gives a default-constructed record, so the caller has to recognise that as absent.
// The record is built under the lock and holds its own reference to the transaction.
MempoolTxInfo CTxMemPool::LookupInfo(const GenTxid& gtxid) const
{
    LOCK(cs_pool);
    const auto it = FindByGenTxid(gtxid);
    if (!it) return MempoolTxInfo{};
    return GetInfo(*it);
}

MempoolTxInfo CTxMemPool::LookupInfoForRelay(const GenTxid& gtxid, uint64_t last_sequence) const
{
    LOCK(cs_pool);
    const auto it = FindByGenTxid(gtxid);
    // A transaction that entered after the peer's last pool request is not served from it.
    if (!it || (*it)->GetSequence() >= last_sequence) return MempoolTxInfo{};
    return GetInfo(*it);
}

namespace {

/**
 * An entry's relay-order key, read once: sorting these instead of the entries keeps every comparison
 * inside one contiguous array, where comparing entries would reach into two scattered entries and
 * their transactions, and recompute both virtual sizes, each time.
 */
struct PoolDepthAndScoreKey {
    int64_t count_with_ancestors;
    CAmount fee;
    int64_t vsize;
    CTxMemPool::txiter it;
    Txid txid;
    //! Position in the walk's order.
    size_t walk_index;
};

/** CompareTxMemPoolEntryByDepthAndScore over the keys: the same order, entry for entry. */
bool PoolDepthAndScoreKeyLess(const PoolDepthAndScoreKey& a, const PoolDepthAndScoreKey& b)
{
    // Fewer ancestors first: a child's ancestor count is always larger than that of any of its
    // parents, so parents sort before their children. check() depends on this.
    if (a.count_with_ancestors != b.count_with_ancestors) return a.count_with_ancestors < b.count_with_ancestors;
    // Compares feerates without dividing, by multiplying each fee with the other's size. Fee 1000
    // at 200 vbytes against 900 at 150 gives 150,000 against 180,000, so the second goes first: 6
    // per vbyte beats 5.
    const double f1 = static_cast<double>(a.fee) * static_cast<double>(b.vsize);
    const double f2 = static_cast<double>(b.fee) * static_cast<double>(a.vsize);
    if (f1 != f2) return f1 > f2;
    // Equal rates are settled by txid, the larger one first. As txids differ within the pool, no
    // two keys tie and the order is the same on every run.
    return b.txid < a.txid;
}

/** The keys of every entry in relay order; `walked(it)` sees each entry once, in order of arrival. */
template <typename Walked>
std::vector<PoolDepthAndScoreKey> PoolKeysByDepthAndScore(const CTxMemPool::indexed_transaction_set& entries, Walked&& walked)
{
    std::vector<PoolDepthAndScoreKey> keys;
    keys.reserve(entries.size());
    // In the order of arrival, which is close to the order of the entries in memory: the walk then
    // reads memory mostly forwards, where the hash order would jump all over it for every entry. The
    // sort below orders the keys completely, so the walk's order does not show in the result.
    const auto& by_time{entries.get<entry_time>()};
    for (auto time_it = by_time.begin(); time_it != by_time.end(); ++time_it) {
        const CTxMemPool::txiter it{entries.project<0>(time_it)};
        // keys.size() is read before the new key is added, so it is the entry's position in the
        // walk. AllTxInfo uses it to find the record its callback stored at the same position.
        keys.push_back(PoolDepthAndScoreKey{it->GetCountWithAncestors(), it->GetFee(), it->GetTxSize(), it, it->GetTx().GetHash(), keys.size()});
        walked(it);
    }
    std::sort(keys.begin(), keys.end(), PoolDepthAndScoreKeyLess);
    return keys;
}

std::vector<PoolDepthAndScoreKey> PoolKeysByDepthAndScore(const CTxMemPool::indexed_transaction_set& entries)
{
    return PoolKeysByDepthAndScore(entries, [](CTxMemPool::txiter) {});
}

} // namespace

std::vector<CTxMemPool::txiter> CTxMemPool::IteratorsByDepthAndScore() const
{
    AssertLockHeld(cs_pool);
    std::vector<txiter> iters;
    iters.reserve(mapTx.size());
    for (const PoolDepthAndScoreKey& key : PoolKeysByDepthAndScore(mapTx)) iters.push_back(key.it);
    return iters;
}

std::vector<std::reference_wrapper<const CTxMemPoolEntry>> CTxMemPool::AllEntriesSorted() const
{
    AssertLockHeld(cs_pool);
    std::vector<std::reference_wrapper<const CTxMemPoolEntry>> entries;
    entries.reserve(mapTx.size());
    for (const PoolDepthAndScoreKey& key : PoolKeysByDepthAndScore(mapTx)) entries.emplace_back(*key.it);
    return entries;
}

std::vector<Txid> CTxMemPool::TxidsSorted() const
{
    AssertLockHeld(cs_pool);
    // From the sort keys, which hold the txids already: no second visit to each entry's transaction,
    // in an order that reaches all over the heap.
    std::vector<Txid> txids;
    txids.reserve(mapTx.size());
    for (const PoolDepthAndScoreKey& key : PoolKeysByDepthAndScore(mapTx)) txids.push_back(key.txid);
    return txids;
}

std::vector<MempoolTxInfo> CTxMemPool::AllTxInfo() const
{
    LOCK(cs_pool);
    // The records are read while the keys are, walking the entries where they lie, and then only
    // moved into relay order: going back to each entry in that order would reach all over the heap.
    std::vector<MempoolTxInfo> walked;
    walked.reserve(mapTx.size());
    const auto keys{PoolKeysByDepthAndScore(mapTx, [&](txiter it) { walked.push_back(GetInfo(it)); })};
    std::vector<MempoolTxInfo> result;
    result.reserve(keys.size());
    for (const PoolDepthAndScoreKey& key : keys) result.push_back(std::move(walked[key.walk_index]));
    return result;
}

// An absent b gives false and an absent a with b present gives true, so unknown ids sort before
// known ones. Two unknown ids compare as equal, which keeps this usable as a strict ordering.
bool CTxMemPool::CompareByDepthAndScore(const uint256& hasha, const uint256& hashb, bool wtxid) const
{
    LOCK(cs_pool);
    const auto b = FindByGenTxid(wtxid ? GenTxid::Wtxid(hashb) : GenTxid::Txid(hashb));
    if (!b) return false;
    const auto a = FindByGenTxid(wtxid ? GenTxid::Wtxid(hasha) : GenTxid::Txid(hasha));
    if (!a) return true;
    return CompareTxMemPoolEntryByDepthAndScore()(**a, **b);
}

// For an unknown id both counts are 0 and the optional outputs are not written. Otherwise
// ancestors counts the transaction itself.
void CTxMemPool::AncestryCounts(const Txid& txid, size_t& ancestors, size_t& descendants, size_t* ancestorsize,
                                CAmount* ancestorfees) const
{
    LOCK(cs_pool);
    const auto it = FindEntry(txid);
    ancestors = descendants = 0;
    if (!it) return;
    ancestors = static_cast<size_t>((*it)->GetCountWithAncestors());
    if (ancestorsize) *ancestorsize = static_cast<size_t>((*it)->GetSizeWithAncestors());
    if (ancestorfees) *ancestorfees = (*it)->GetModFeesWithAncestors();
    // Not the transaction's own descendant count but the largest one found at any root above it,
    // which shows how close the whole chain is to the descendant limit.
    descendants = static_cast<size_t>(LargestRootDescendantCount(*it));
}

bool CTxMemPool::IsOutpointSpent(const COutPoint& outpoint) const
{
    LOCK(cs_pool);
    return mapNextTx.count(&outpoint) != 0;
}

const CTransaction* CTxMemPool::SpenderOf(const COutPoint& outpoint) const
{
    AssertLockHeld(cs_pool);
    const auto it = mapNextTx.find(&outpoint);
    return it == mapNextTx.end() ? nullptr : it->second;
}

// Each input takes and releases the lock by itself in exists(). A caller that needs one answer for
// an unchanging pool has to hold cs_pool around the call.
bool CTxMemPool::SpendsNoPoolOutputs(const CTransaction& tx) const
{
    for (const CTxIn& txin : tx.vin) {
        if (exists(GenTxid::Txid(txin.prevout.hash))) return false;
    }
    return true;
}

// Adds to the map and leaves outpoints already in it as they are. The coins carry
// MEMPOOL_COIN_HEIGHT to mark them as unconfirmed. Outputs are listed even if another pool
// transaction spends them.
void CTxMemPool::FindOutputsToScripts(const std::set<CScript>& scripts, std::map<COutPoint, Coin>& coins) const
{
    LOCK(cs_pool);
    for (const CTxMemPoolEntry& entry : mapTx) {
        const CTransaction& tx = entry.GetTx();
        for (size_t n = tx.vout.size(); n-- > 0;) {
            const CTxOut& out = tx.vout[n];
            if (scripts.count(out.scriptPubKey) == 0) continue;
            coins.emplace(COutPoint{tx.GetHash(), static_cast<uint32_t>(n)},
                          Coin{out, static_cast<int>(MEMPOOL_COIN_HEIGHT), false});
        }
    }
}

// Staged changes.

std::unique_ptr<MempoolStagedChanges> CTxMemPool::StartStagedChanges()
{
    return std::make_unique<MempoolStagedChanges>(*this);
}

// Builds the entry in the staging container, where the pool's indexes and totals do not see it
// until Commit. A fee delta recorded earlier is applied at once, so feerate decisions on the
// staged entry already use the modified fee. Staging the same transaction twice fails the
// assertion.
CTxMemPool::txiter MempoolStagedChanges::StageEntry(const CTransactionRef& tx, CAmount fee, int64_t entry_time,
                                                    uint32_t entry_height, uint64_t entry_sequence,
                                                    CoinAgeCache coin_age, bool spends_coinbase,
                                                    int32_t extra_data_weight, int64_t sigop_cost, LockPoints lp)
{
    LOCK(m_pool->cs_pool);
    const auto [it, inserted] = m_entries.emplace(tx, fee, entry_time, entry_height, entry_sequence, coin_age,
                                                  spends_coinbase, extra_data_weight, sigop_cost, lp);
    Assert(inserted);
    double priority_delta{0.0};
    CAmount fee_delta{0};
    m_pool->AccumulateDeltas(tx->GetHash(), priority_delta, fee_delta);
    // The priority delta is added only where block assembly ranks by coin age.
    if (fee_delta != 0) m_entries.modify(it, [&](CTxMemPoolEntry& e) { e.UpdateFeeDelta(fee_delta); });
    m_entry_order.push_back(it);
    return it;
}

// Only successes are cached, so a refused entry can be tried again with other limits. A cached set
// is returned without looking at limits. The inputs are searched because a staged entry has no
// parent links yet, and staged parents are not found, as only the pool is searched.
util::Result<CTxMemPool::setEntries> MempoolStagedChanges::AncestorsOf(CTxMemPool::txiter it,
                                                                      const CTxMemPool::Limits& limits)
{
    if (const auto cached = m_ancestor_cache.find(it); cached != m_ancestor_cache.end()) return cached->second;
    LOCK(m_pool->cs_pool);
    auto ancestors = m_pool->CalculateMemPoolAncestors(*it, limits, /*search_for_parents=*/true);
    if (ancestors) m_ancestor_cache.emplace(it, *ancestors);
    return ancestors;
}

// Describes the affected groups as chunks of fee and size, sorted from the highest feerate down,
// before and after the replacement. All staged entries together form a single new chunk. Conflicts
// of a shape that CheckConflictShape refuses give an error.
util::Result<std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>>> MempoolStagedChanges::ChunksBeforeAndAfter() const
{
    LOCK(m_pool->cs_pool);
    FeeFrac replacement;
    for (const CTxMemPool::txiter it : m_entry_order) {
        replacement += FeeFrac{it->GetModifiedFee(), FeeFracSizeFromVsize(it->GetTxSize())};
    }
    if (auto error = m_pool->CheckConflictShape(m_removals)) return util::Error{Untranslated(std::move(*error))};

    std::vector<FeeFrac> old_chunks;
    for (const CTxMemPool::txiter it : m_removals) {
        // A conflict with a child is counted through the child's package.
        if (it->GetCountWithDescendants() > 1) continue;
        const FeeFrac individual{it->GetModifiedFee(), FeeFracSizeFromVsize(it->GetTxSize())};
        if (it->GetCountWithAncestors() > 1) {
            const FeeFrac package{it->GetModFeesWithAncestors(), FeeFracSizeFromVsize(it->GetSizeWithAncestors())};
            // A child with a higher feerate than the pair pulls its parent up, so both make one
            // chunk: parent 100/100 and child 500/100 give 600/200. In the other case the parent
            // stands by itself first: parent 500/100 and child 100/100 stay two chunks.
            if (individual >> package) {
                old_chunks.push_back(package);
            } else {
                old_chunks.push_back(package - individual);
                old_chunks.push_back(individual);
            }
        } else {
            old_chunks.push_back(individual);
        }
    }
    std::sort(old_chunks.begin(), old_chunks.end(), std::greater{});

    std::vector<FeeFrac> new_chunks;
    for (const CTxMemPool::txiter it : m_removals) {
        const auto& parents = it->GetMemPoolParentsConst();
        if (parents.empty()) continue;
        const CTxMemPoolEntry& parent = parents.begin()->get();
        // A parent that remains in the pool loses its child and becomes a chunk of its own. One
        // that is being removed too must not appear in the result. The shape test above has made
        // sure there is at most one parent.
        if (m_removals.count(m_pool->mapTx.iterator_to(parent)) != 0) continue;
        new_chunks.push_back(FeeFrac{parent.GetModifiedFee(), FeeFracSizeFromVsize(parent.GetTxSize())});
    }
    new_chunks.push_back(replacement);
    std::sort(new_chunks.begin(), new_chunks.end(), std::greater{});
    return std::make_pair(std::move(old_chunks), std::move(new_chunks));
}

// The lock is held over removals and additions together, so no other thread sees the pool with the
// old transactions gone and the new ones missing. Afterwards the object is empty and can be used
// for another set of changes.
void MempoolStagedChanges::Commit()
{
    LOCK(m_pool->cs_pool);
    m_pool->ApplyStagedChanges(*this);
    m_entries.clear();
    m_removals.clear();
    m_entry_order.clear();
    m_ancestor_cache.clear();
}

// Removes the conflicts first and then adds the staged entries in the order they were staged, so
// parents have to be staged before their children. The removal passes update_descendants as false,
// which requires m_removals to hold every descendant of its members.
void CTxMemPool::ApplyStagedChanges(MempoolStagedChanges& stage)
{
    AssertLockHeld(cs_pool);
    Assert(stage.m_pool == this);
    // A cached ancestor that is about to leave would be used after it is freed: abort instead.
    if (!stage.m_entry_order.empty()) {
        const auto cached = stage.m_ancestor_cache.find(stage.m_entry_order.front());
        if (cached != stage.m_ancestor_cache.end()) {
            const setEntries& cached_ancestors = cached->second;
            Assert(std::none_of(stage.m_removals.begin(), stage.m_removals.end(),
                                [&](const txiter& removal) { return cached_ancestors.count(removal) != 0; }));
        }
    }
    RemoveSet(stage.m_removals, /*update_descendants=*/false, MemPoolRemovalReason::Replaced);
    stage.m_removals.clear();
    bool first{true};
    for (const txiter staged : stage.m_entry_order) {
        // Later entries may have parents among the earlier ones, which no cached set holds; those
        // are in the pool by now, so searching the inputs finds them.
        const setEntries ancestors =
            first ? *Assert(stage.AncestorsOf(staged, Limits::Unlimited))
                  : AssumeCalculateMemPoolAncestors("addNewTransaction", *staged, Limits::Unlimited, true);
        first = false;
        // The entry's own ancestor totals are set while it is still in the small staged container,
        // so its place in the pool's score indexes is found once.
        stage.m_entries.modify(staged, [&](CTxMemPoolEntry& e) { ApplyAncestorTotals(e, ancestors); });
        // The node moves: the entry keeps its address and nothing is copied.
        auto node = stage.m_entries.extract(staged);
        // Insertion would be refused if an equal transaction were already in the pool; the
        // assertion turns that into an abort, as the entry has left the staging container by now.
        const auto result = mapTx.insert(std::move(node));
        Assert(result.inserted);
        BookNewEntry(result.position, ancestors);
    }
    stage.m_entry_order.clear();
    stage.m_ancestor_cache.clear();
}

void CTxMemPool::addNewTransaction(txiter it)
{
    AssertLockHeld(cs_pool);
    const setEntries ancestors = AssumeCalculateMemPoolAncestors("addNewTransaction", *it, Limits::Unlimited, true);
    addNewTransaction(it, ancestors);
}

// For an entry already inserted in mapTx. The ancestors must be its full set in the pool, because
// all totals are derived from them.
void CTxMemPool::addNewTransaction(txiter it, const setEntries& ancestors)
{
    AssertLockHeld(cs_pool);
    mapTx.modify(it, [&](CTxMemPoolEntry& e) { ApplyAncestorTotals(e, ancestors); });
    BookNewEntry(it, ancestors);
}

// Does everything that follows insertion except the entry's own ancestor totals, which both
// callers set before. removeUnchecked and UpdateForRemoveFromMempool undo these steps, so a figure
// or record added here needs its counterpart there.
void CTxMemPool::BookNewEntry(txiter it, const setEntries& ancestors)
{
    AssertLockHeld(cs_pool);
    const CTxMemPoolEntry& entry = *it;
    const CTransaction& tx = entry.GetTx();
    cachedInnerUsage += entry.DynamicMemoryUsage();

    std::set<Txid> parent_txids;
    for (const CTxIn& txin : tx.vin) {
        // Key and value are pointers into the transaction the entry holds, not copies. They stay
        // good only as long as that transaction lives, so the records must be erased before the
        // entry is.
        mapNextTx.emplace(&txin.prevout, &tx);
        parent_txids.insert(txin.prevout.hash);
    }
    // Parent ids were gathered in a set, so spending several outputs of one parent makes a single
    // link.
    for (const txiter parent : FindEntrySet(parent_txids)) SetParentLink(it, parent, true);

    UpdateAncestorsForEntry(true, it, ancestors);

    ++m_update_count;
    totalTxSize += static_cast<uint64_t>(entry.GetTxSize());
    m_total_fee += entry.GetFee();

    txns_randomized.push_back(entry.GetSharedTx());
    // Each entry remembers its slot in txns_randomized, which lets removeUnchecked take it out
    // without searching the vector.
    entry.m_random_index = txns_randomized.size() - 1;

    // Records for each script the entry touches which pool transaction pays to it and which spends
    // from it. A newer transaction replaces an older one in the same role.
    for (const auto& [key, bits] : entry.m_script_states) {
        auto& [creator, spender] = m_script_users[key];
        if (bits & ScriptUse::PAID_TO) creator = &tx;
        if (bits & ScriptUse::SPENT) spender = &tx;
    }
}

// Takes out one entry and its bookkeeping. Totals and links of its relatives must have been
// corrected by UpdateForRemoveFromMempool before, which is why RemoveSet calls the two in that
// order. Listeners are told while the entry still exists; removals for a block are reported by
// RemoveForConnectedBlock instead.
void CTxMemPool::removeUnchecked(txiter it, MemPoolRemovalReason reason)
{
    AssertLockHeld(cs_pool);
    const CTxMemPoolEntry& entry = *it;
    const CTransaction& tx = entry.GetTx();
    // The number is used up for every removal, including those for a block that send no signal
    // from here.
    const uint64_t sequence = m_pool_sequence++;
    if (reason != MemPoolRemovalReason::Block && m_opts.signals) {
        m_opts.signals->TransactionRemovedFromMempool(entry.GetSharedTx(), reason, sequence);
    }
    for (const CTxIn& txin : tx.vin) mapNextTx.erase(&txin.prevout);
    RemoveUnbroadcastTx(tx.GetHash(), /*unchecked=*/true);

    if (txns_randomized.size() > 1) {
        // Fills the gap with the last element, so removal costs the same at any size; the moved
        // entry has to learn its new slot. With 5 elements and slot 1 removed, the element from
        // slot 4 moves to slot 1. The entry itself may be the last, and it is still in mapTx, so
        // this lookup finds it.
        const CTxMemPoolEntry* last = Assert(GetEntry(txns_randomized.back()->GetHash()));
        last->m_random_index = entry.m_random_index;
        txns_randomized[entry.m_random_index] = std::move(txns_randomized.back());
        txns_randomized.pop_back();
        if (txns_randomized.size() * 2 < txns_randomized.capacity()) txns_randomized.shrink_to_fit();
    } else {
        txns_randomized.clear();
    }

    for (const auto& script_state : entry.m_script_states) {
        const auto user = m_script_users.find(script_state.first);
        if (user == m_script_users.end()) continue;
        auto& [creator, spender] = user->second;
        // A role is cleared only if it still names this transaction, since a later one may have
        // taken it over. The record goes when both roles are empty.
        if (creator == &tx) creator = nullptr;
        if (spender == &tx) spender = nullptr;
        if (creator == nullptr && spender == nullptr) m_script_users.erase(user);
    }

    totalTxSize -= static_cast<uint64_t>(entry.GetTxSize());
    m_total_fee -= entry.GetFee();
    // Gives back 64 bytes for each link still in this entry's own sets. Links already cut by
    // SetChildLink and SetParentLink were subtracted there and are no longer in the sets, so none
    // is counted twice.
    cachedInnerUsage -= 64 * (entry.GetMemPoolParentsConst().size() + entry.GetMemPoolChildrenConst().size()) +
                        entry.DynamicMemoryUsage();
    mapTx.erase(it);
    ++m_update_count;
}

void CTxMemPool::UpdateForRemoveFromMempool(const setEntries& entries_to_remove, bool update_descendants)
{
    AssertLockHeld(cs_pool);
    if (update_descendants) {
        // Needed when an entry leaves but its descendants stay, as for a block: each loses one
        // ancestor with its size, fee and sigops. It must come first, because the walk follows
        // child links that the next loop cuts. If the descendants are all leaving too, their
        // totals no longer matter and this is skipped.
        for (const txiter removed : entries_to_remove) {
            setEntries descendants;
            CollectDescendants(removed, descendants);
            descendants.erase(removed);
            const int64_t size = removed->GetTxSize();
            const CAmount fee = removed->GetModifiedFee();
            const int64_t sigops = removed->GetSigOpCost();
            for (const txiter descendant : descendants) {
                mapTx.modify(descendant, [&](CTxMemPoolEntry& e) { e.UpdateAncestorState(-size, -fee, -1, -sigops); });
            }
        }
    }
    for (const txiter removed : entries_to_remove) {
        // The cached parent links are walked, which holds even in the middle of a reorganisation.
        const setEntries ancestors =
            AssumeCalculateMemPoolAncestors("UpdateForRemoveFromMempool", *removed, Limits::Unlimited, false);
        UpdateAncestorsForEntry(false, removed, ancestors);
    }
    // A loop of its own, after all ancestor sets have been computed: it cuts parent links, and the
    // loop above still follows those when one removed entry is an ancestor of another.
    for (const txiter removed : entries_to_remove) UnlinkFromChildren(removed);
}

// With update_descendants false the set must be closed, that is, contain every descendant of its
// members; otherwise entries left behind would keep counting ancestors that are gone.
void CTxMemPool::RemoveSet(const setEntries& set, bool update_descendants, MemPoolRemovalReason reason)
{
    AssertLockHeld(cs_pool);
    UpdateForRemoveFromMempool(set, update_descendants);
    for (const txiter it : set) removeUnchecked(it, reason);
}

// Removes tx and all its descendants. If tx is not in the pool, it starts from the pool
// transactions that spend its outputs. The reference must not depend on the pool's own copy
// staying alive, as that copy may be freed during the call.
void CTxMemPool::removeRecursive(const CTransaction& tx, MemPoolRemovalReason reason)
{
    LOCK(cs_pool);
    setEntries starts;
    if (const auto it = FindEntry(tx.GetHash())) {
        starts.insert(*it);
    } else {
        // A transaction that left before its spenders: they and theirs go too.
        for (uint32_t n = 0; n < tx.vout.size(); ++n) {
            const COutPoint outpoint{tx.GetHash(), n};
            const auto spender = mapNextTx.find(&outpoint);
            if (spender == mapNextTx.end()) continue;
            const auto nextit = mapTx.find(spender->second->GetHash());
            Assert(nextit != mapTx.end());
            starts.insert(nextit);
        }
    }
    setEntries to_remove;
    for (const txiter start : starts) CollectDescendants(start, to_remove);
    RemoveSet(to_remove, /*update_descendants=*/false, reason);
}

// Ids not in the pool are ignored, and removeUnchecked drops the id with its entry, so the set
// names only pool transactions.
void CTxMemPool::AddUnbroadcast(const Txid& txid)
{
    LOCK(cs_pool);
    if (FindEntry(txid)) m_unbroadcast_set.insert(txid);
}

std::set<Txid> CTxMemPool::UnbroadcastCopy() const
{
    LOCK(cs_pool);
    return m_unbroadcast_set;
}

size_t CTxMemPool::UnbroadcastSize() const
{
    LOCK(cs_pool);
    return m_unbroadcast_set.size();
}

void CTxMemPool::RemoveUnbroadcastTx(const Txid& txid, bool unchecked)
{
    LOCK(cs_pool);
    if (m_unbroadcast_set.erase(txid) != 0) {
        LogDebug(VLog::MEMPOOL, "Removed %i from set of unbroadcast txns%s\n", txid.ToString(),
                 unchecked ? " before confirmation that txn was sent out" : "");
    }
}

// Coins view.

CCoinsViewMemPool::CCoinsViewMemPool(CCoinsView* baseIn, const CTxMemPool& mempoolIn)
    : CCoinsViewBacked{baseIn}, mempool{mempoolIn}
{
}

// Looks in three places in a fixed order: temporary outputs, the pool, then the view beneath.
// Spending inside the pool is not considered, so a coin that another pool transaction already
// spends is still returned.
std::optional<Coin> CCoinsViewMemPool::GetCoin(const COutPoint& outpoint) const
{
    if (const auto temp = m_temp_added.find(outpoint); temp != m_temp_added.end()) return temp->second;
    const CTransactionRef ptx = mempool.get(outpoint.hash);
    if (ptx) {
        // A pool transaction without that output settles it: the chain cannot hold the coin either.
        if (outpoint.n >= ptx->vout.size()) return std::nullopt;
        // Remembers that this coin did not come from the base view. The set is filled even by this
        // const lookup and is emptied by ClearTemporaryCoins.
        m_non_base_coins.insert(outpoint);
        return Coin{ptx->vout[outpoint.n], static_cast<int>(MEMPOOL_COIN_HEIGHT), false};
    }
    return base->GetCoin(outpoint);
}

// Makes the outputs of a transaction visible before it is in the pool, so that a later one can be
// evaluated against them. An outpoint added before keeps its first coin.
void CCoinsViewMemPool::AddTemporaryOutputs(const CTransaction& tx)
{
    for (uint32_t n = 0; n < tx.vout.size(); ++n) {
        const COutPoint outpoint{tx.GetHash(), n};
        m_temp_added.emplace(outpoint, Coin{tx.vout[n], static_cast<int>(MEMPOOL_COIN_HEIGHT), false});
        m_non_base_coins.insert(outpoint);
    }
}

void CCoinsViewMemPool::ClearTemporaryCoins()
{
    m_temp_added.clear();
    m_non_base_coins.clear();
}

// Consistency check.

void CTxMemPool::check(const CCoinsViewCache& active_coins_tip, int64_t spendheight) const
{
    if (m_opts.check_ratio == 0) return;
    // Runs the check in one of check_ratio calls on average: with 1 every time, with 100 about
    // once in a hundred. The pool lock is not taken for a skipped call.
    if (FastRandomContext().randrange(m_opts.check_ratio) != 0) return;

    LOCK(cs_pool);
    LogDebug(VLog::MEMPOOL, "Checking mempool with %u transactions and %u inputs\n", mapTx.size(), mapNextTx.size());

    uint64_t checkTotal{0};
    CAmount check_total_fee{0};
    uint64_t innerUsage{0};
    int64_t prev_ancestor_count{0};
    // The duplicate only reads through its base; every change stays in the duplicate.
    CCoinsViewCache mempoolDuplicate(const_cast<CCoinsViewCache*>(&active_coins_tip));
    const uint32_t height = static_cast<uint32_t>(spendheight);

    // Parents come before their children in this order, so their outputs are in the duplicate view.
    for (const txiter it : IteratorsByDepthAndScore()) {
        const CTransaction& tx = it->GetTx();
        checkTotal += static_cast<uint64_t>(it->GetTxSize());

        const double freshPriority = PriorityFromCoinAge(
            CalculateModifiedSize(tx, static_cast<uint32_t>(it->GetTxSize())),
            CoinAgeOfInputs(tx, active_coins_tip, static_cast<int32_t>(spendheight)).second);
        // The stored priority is brought forward step by step while the other is computed afresh,
        // so floating-point differences are expected. The tolerance is one ten-thousandth of the
        // fresh value plus 1, the constant covering priorities near zero.
        const double priDiff = std::abs(it->PriorityAtHeight(height) - freshPriority);
        Assert(priDiff < .0001 * freshPriority + 1);

        check_total_fee += it->GetFee();
        innerUsage += it->DynamicMemoryUsage() +
                      64 * (it->GetMemPoolParentsConst().size() + it->GetMemPoolChildrenConst().size());

        CTxMemPoolEntry::Parents setParentCheck;
        for (const CTxIn& txin : tx.vin) {
            const auto parent = mapTx.find(txin.prevout.hash);
            if (parent != mapTx.end()) {
                const CTransaction& parent_tx = parent->GetTx();
                Assert(parent_tx.vout.size() > txin.prevout.n && !parent_tx.vout[txin.prevout.n].IsNull());
                setParentCheck.insert(*parent);
            }
            // Coins spent by entries already visited are gone from the duplicate, so this also
            // catches two pool transactions spending the same outpoint.
            Assert(mempoolDuplicate.HaveCoin(txin.prevout));
            const auto next = mapNextTx.find(&txin.prevout);
            Assert(next != mapNextTx.end());
            // Compares addresses and not contents: the record has to point into this very
            // transaction, or it would dangle after some other removal.
            Assert(next->first == &txin.prevout);
            Assert(next->second == &tx);
        }
        Assert(setParentCheck.size() == it->GetMemPoolParentsConst().size());
        Assert(std::equal(setParentCheck.begin(), setParentCheck.end(), it->GetMemPoolParentsConst().begin(),
                          [](const auto& a, const auto& b) { return &a.get() == &b.get(); }));

        // Searches through the inputs and not the stored links, so the totals below are compared
        // with a result that does not depend on the links of this entry itself.
        const setEntries ancestors = AssumeCalculateMemPoolAncestors("check", *it, Limits::Unlimited, true);
        const int64_t nCountCheck = static_cast<int64_t>(ancestors.size()) + 1;
        int64_t nSizeCheck = it->GetTxSize();
        CAmount nFeesCheck = it->GetModifiedFee();
        int64_t nSigOpCheck = it->GetSigOpCost();
        for (const txiter ancestor : ancestors) {
            nSizeCheck += ancestor->GetTxSize();
            nFeesCheck = SaturatingAdd(nFeesCheck, ancestor->GetModifiedFee());
            nSigOpCheck += ancestor->GetSigOpCost();
        }
        Assert(it->GetCountWithAncestors() == nCountCheck);
        Assert(it->GetSizeWithAncestors() == nSizeCheck);
        Assert(it->GetSigOpCostWithAncestors() == nSigOpCheck);
        Assert(it->GetModFeesWithAncestors() == nFeesCheck);

        Assert(prev_ancestor_count <= it->GetCountWithAncestors());
        prev_ancestor_count = it->GetCountWithAncestors();

        CTxMemPoolEntry::Children setChildrenCheck;
        int64_t child_sizes{0};
        const COutPoint first_output{tx.GetHash(), 0};
        for (auto next = mapNextTx.lower_bound(&first_output);
             next != mapNextTx.end() && next->first->hash == tx.GetHash(); ++next) {
            const auto child = mapTx.find(next->second->GetHash());
            Assert(child != mapTx.end());
            if (setChildrenCheck.insert(*child).second) child_sizes += child->GetTxSize();
        }
        Assert(setChildrenCheck.size() == it->GetMemPoolChildrenConst().size());
        Assert(std::equal(setChildrenCheck.begin(), setChildrenCheck.end(), it->GetMemPoolChildrenConst().begin(),
                          [](const auto& a, const auto& b) { return &a.get() == &b.get(); }));
        // Only a lower bound, as child_sizes covers direct children while the stored total
        // includes grandchildren and beyond.
        Assert(it->GetSizeWithDescendants() >= child_sizes + it->GetTxSize());

        Assert(!tx.IsCoinBase());
        TxValidationState dummy_state;
        CAmount txfee{0};
        Assert(Consensus::CheckTxInputs(tx, dummy_state, mempoolDuplicate, static_cast<int>(spendheight), txfee,
                                        CheckTxInputsRules::None));
        // Applies the transaction to the duplicate only after its inputs passed, so each following
        // entry is judged against the chain plus everything before it.
        for (const CTxIn& txin : tx.vin) mempoolDuplicate.SpendCoin(txin.prevout);
        AddCoins(mempoolDuplicate, tx, static_cast<int>(MEMPOOL_COIN_HEIGHT), false);
    }
    // The loop above proved that every input has a record; this is the reverse, that no record is
    // left from a transaction no longer in the pool.
    for (const auto& [outpoint, spender] : mapNextTx) {
        const auto it = mapTx.find(spender->GetHash());
        Assert(it != mapTx.end());
        Assert(&it->GetTx() == spender);
    }

    Assert(totalTxSize == checkTotal);
    Assert(m_total_fee == check_total_fee);
    Assert(cachedInnerUsage == innerUsage);
}
