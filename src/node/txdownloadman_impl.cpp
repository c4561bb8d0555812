// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/txdownloadman_impl.h>

#include <logging.h>
#include <random.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>

namespace node {

namespace {
// The span is a view of the hash's own bytes, not a copy. Passing a temporary hash is fine as long
// as the filter call is in the same full expression, as it is throughout this file.
std::span<const unsigned char> HashKey(const uint256& hash) { return {hash.data(), 32}; }
const char* KindText(const GenTxid& gtxid) { return gtxid.IsWtxid() ? "wtx" : "tx"; }
} // namespace

std::string PackageToValidate::ToString() const
{
    // The front is the parent and the back the child, in both vectors, as the constructor fills
    // them.
    Assume(m_transactions.size() == 2);
    return strprintf("parent %s (wtxid=%s, sender=%d) + child %s (wtxid=%s, sender=%d)",
                     m_transactions.front()->GetHash().ToString(), m_transactions.front()->GetWitnessHash().ToString(),
                     m_sender_ids.front(), m_transactions.back()->GetHash().ToString(),
                     m_transactions.back()->GetWitnessHash().ToString(), m_sender_ids.back());
}

// The settings are copied, but the mempool and the random source inside them are references, so
// both must outlive this object.
TxDownloadManagerImpl::TxDownloadManagerImpl(const TxDownloadSettings& options)
    : m_opts{options}, m_txrequest{options.m_deterministic_txrequest}
{
}

// A Bloom filter can answer yes for a hash it never received, so a new transaction may on rare
// occasions count as rejected. Creating the filter here is also why the lookups that use it are
// not const.
RollingBloomFilter& TxDownloadManagerImpl::RecentRejectsFilter()
{
    if (!m_lazy_recent_rejects) m_lazy_recent_rejects = std::make_unique<RollingBloomFilter>(120'000, 0.000'001);
    return *m_lazy_recent_rejects;
}

// Holds the wtxids of transactions that failed but may still pass in a package, and the hashes of
// packages that failed. Keeping them apart from the plain rejects lets IsKnownTx leave them out on
// request.
RollingBloomFilter& TxDownloadManagerImpl::RecentRejectsReconsiderableFilter()
{
    if (!m_lazy_recent_rejects_reconsiderable) {
        m_lazy_recent_rejects_reconsiderable = std::make_unique<RollingBloomFilter>(120'000, 0.000'001);
    }
    return *m_lazy_recent_rejects_reconsiderable;
}

RollingBloomFilter& TxDownloadManagerImpl::RecentConfirmedTransactionsFilter()
{
    if (!m_lazy_recent_confirmed_transactions) {
        m_lazy_recent_confirmed_transactions = std::make_unique<RollingBloomFilter>(48'000, 0.000'001);
    }
    return *m_lazy_recent_confirmed_transactions;
}

bool TxDownloadManagerImpl::RecentRejectsContains(const uint256& hash) { return RecentRejectsFilter().Contains(HashKey(hash)); }
bool TxDownloadManagerImpl::ReconsiderableRejectsContains(const uint256& hash)
{
    return RecentRejectsReconsiderableFilter().Contains(HashKey(hash));
}
bool TxDownloadManagerImpl::ConfirmedRecentlyContains(const uint256& hash)
{
    return RecentConfirmedTransactionsFilter().Contains(HashKey(hash));
}

// Both ids are remembered because a later announcement may name either. Without a witness they are
// the same hash, so one insertion is enough. Pending requests for the block's transactions are
// dropped under both ids too.
void TxDownloadManagerImpl::OnBlockConnected(const std::shared_ptr<const CBlock>& pblock)
{
    m_orphanage.EraseForBlock(*pblock);
    for (const CTransactionRef& ptx : pblock->vtx) {
        RecentConfirmedTransactionsFilter().Insert(HashKey(ptx->GetHash().ToUint256()));
        if (ptx->HasWitness()) RecentConfirmedTransactionsFilter().Insert(HashKey(ptx->GetWitnessHash().ToUint256()));
        m_txrequest.DropTxHash(ptx->GetHash().ToUint256());
        m_txrequest.DropTxHash(ptx->GetWitnessHash().ToUint256());
    }
}

// Single entries cannot be taken out of a Bloom filter, so the whole memory of confirmed
// transactions goes, not just the disconnected block's.
void TxDownloadManagerImpl::OnBlockDisconnected()
{
    // A transaction of a disconnected block may be valid again and must be requestable.
    RecentConfirmedTransactionsFilter().Reset();
}

// The confirmed filter is left alone here: a newly connected block also moves the tip, and a reset
// would lose what OnBlockConnected has just recorded.
void TxDownloadManagerImpl::OnTipChange()
{
    // Rejections may depend on the tip (locks, policy changes at heights): forget them.
    RecentRejectsFilter().Reset();
    RecentRejectsReconsiderableFilter().Reset();
}

// Callers pass false for include_reconsiderable when a transaction that failed on its own is still
// worth fetching, as with the missing parent of an orphan. Only OnTxAnnounced passes true, so a
// plain announcement of such a transaction does not cause a new download.
bool TxDownloadManagerImpl::IsKnownTx(const GenTxid& gtxid, bool include_reconsiderable)
{
    const uint256& hash = gtxid.GetHash();
    // The pool is looked up by wtxid whatever the flag: for a transaction without witness both ids agree.
    if (m_orphanage.HasOrphan(Wtxid::FromUint256(hash))) return true;
    if (include_reconsiderable && RecentRejectsReconsiderableFilter().Contains(HashKey(hash))) return true;
    if (RecentConfirmedTransactionsFilter().Contains(HashKey(hash))) return true;
    if (RecentRejectsFilter().Contains(HashKey(hash))) return true;
    return m_opts.m_mempool.exists(gtxid);
}

// A second call for the same peer changes nothing, neither the stored info nor the count. The
// count thus equals the number of stored peers that use wtxids, and it decides whether txid
// requests are delayed.
void TxDownloadManagerImpl::OnPeerConnected(NodeId nodeid, const PeerDownloadInfo& info)
{
    if (!m_peer_info.emplace(nodeid, info).second) return;
    if (info.m_uses_wtxid) ++m_num_wtxid_peers;
}

void TxDownloadManagerImpl::OnPeerDisconnected(NodeId nodeid)
{
    m_orphanage.EraseForPeer(nodeid);
    m_txrequest.DropPeer(nodeid);
    auto it = m_peer_info.find(nodeid);
    if (it != m_peer_info.end()) {
        // The flag is read before the entry is erased, since erasing invalidates the iterator.
        if (it->second.m_uses_wtxid) --m_num_wtxid_peers;
        m_peer_info.erase(it);
    }
}

// A false result does not promise a request: it is also returned for an unregistered peer and for
// one that has reached its announcement limit. A known orphan gives true, yet may still schedule
// requests for its parents from this peer.
bool TxDownloadManagerImpl::OnTxAnnounced(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now)
{
    if (gtxid.IsWtxid()) {
        const auto wtxid = Wtxid::FromUint256(gtxid.GetHash());
        if (const CTransactionRef orphan = m_orphanage.FindOrphan(wtxid)) {
            // The announcer has the orphan, so it may well have its parents: ask it for them.
            std::vector<Txid> parents = DistinctParents(*orphan);
            // Parents that failed but are reconsiderable stay in the list, since this orphan may
            // be the child that pays for them.
            std::erase_if(parents, [&](const Txid& txid) { return IsKnownTx(GenTxid::Txid(txid), false); });
            if (parents.empty()) return true;
            // The peer becomes an announcer of the orphan only if its parent requests were
            // accepted.
            if (MaybeAddOrphanResolutionCandidate(parents, wtxid, peer, now)) m_orphanage.AddAnnouncer(wtxid, peer);
            return true;
        }
    }
    if (IsKnownTx(gtxid, true)) return true;

    auto it = m_peer_info.find(peer);
    if (it == m_peer_info.end()) return false;
    const PeerDownloadInfo& info = it->second;
    if (!info.m_has_relay_permission && m_txrequest.Count(peer) >= MAX_PEER_TX_ANNOUNCEMENTS) return false;

    // The delays add up. A non-preferred, overloaded peer announcing by txid while a wtxid peer is
    // connected waits 2 + 2 + 2 = 6 seconds, which gives better sources time to be asked first.
    std::chrono::microseconds delay{0};
    if (!info.m_preferred) delay += NONPREF_PEER_TX_DELAY;
    if (!gtxid.IsWtxid() && m_num_wtxid_peers > 0) delay += TXID_RELAY_DELAY;
    if (!info.m_has_relay_permission && m_txrequest.InFlightCount(peer) >= MAX_PEER_TX_REQUEST_IN_FLIGHT) {
        delay += OVERLOADED_PEER_TX_DELAY;
    }
    m_txrequest.AddAnnouncement(peer, gtxid, info.m_preferred, now + delay);
    return false;
}

// Schedules either all the parents from this peer or none. A peer that is unknown or already
// linked to the orphan is refused. An empty parent list passes the checks and returns true without
// scheduling anything, so MempoolRejectedTx can still store an orphan whose parents have all
// become known.
bool TxDownloadManagerImpl::MaybeAddOrphanResolutionCandidate(const std::vector<Txid>& unique_parents, const Wtxid& wtxid,
                                                              NodeId nodeid, std::chrono::microseconds now)
{
    auto it = m_peer_info.find(nodeid);
    if (it == m_peer_info.end()) return false;
    if (m_orphanage.HasOrphanFromPeer(wtxid, nodeid)) return false;
    const PeerDownloadInfo& info = it->second;
    // The whole batch must fit: with 4998 announcements two parents bring the count to 5000 and
    // are accepted, while three would make 5001 and are refused.
    if (!info.m_has_relay_permission && m_txrequest.Count(nodeid) + unique_parents.size() > MAX_PEER_TX_ANNOUNCEMENTS) {
        return false;
    }
    std::chrono::microseconds delay{0};
    if (!info.m_preferred) delay += NONPREF_PEER_TX_DELAY;
    // Parents are requested by txid.
    if (m_num_wtxid_peers > 0) delay += TXID_RELAY_DELAY;
    if (!info.m_has_relay_permission && m_txrequest.InFlightCount(nodeid) >= MAX_PEER_TX_REQUEST_IN_FLIGHT) {
        delay += OVERLOADED_PEER_TX_DELAY;
    }
    for (const Txid& parent : unique_parents) {
        m_txrequest.AddAnnouncement(nodeid, GenTxid::Txid(parent), info.m_preferred, now + delay);
    }
    LogDebug(VLog::TXPACKAGES, "added peer=%d as a candidate for resolving orphan %s\n", nodeid, wtxid.ToString());
    return true;
}

// Expired requests are only logged here. Each requestable transaction is then either dropped as
// known or returned and marked as requested, so the caller has to send what it gets.
std::vector<GenTxid> TxDownloadManagerImpl::GetRequestsToSend(NodeId nodeid, std::chrono::microseconds current_time)
{
    std::vector<GenTxid> ret;
    std::vector<std::pair<NodeId, GenTxid>> expired;
    auto requestable = m_txrequest.RequestableFor(nodeid, current_time, &expired);
    for (const auto& [peer, gtxid] : expired) {
        LogDebug(VLog::NET, "timeout of inflight %s %s from peer=%d\n", KindText(gtxid), gtxid.GetHash().ToString(), peer);
    }
    for (const GenTxid& gtxid : requestable) {
        // Checked again because the transaction may have arrived from another peer or in a block
        // since it was announced.
        if (IsKnownTx(gtxid, false)) {
            m_txrequest.DropTxHash(gtxid.GetHash());
        } else {
            LogDebug(VLog::NET, "Requesting %s %s peer=%d\n", KindText(gtxid), gtxid.GetHash().ToString(), nodeid);
            ret.push_back(gtxid);
            // The deadline is absolute: a request made at second 100 expires at second 160.
            m_txrequest.MarkRequested(nodeid, gtxid.GetHash(), current_time + GETDATA_TX_INTERVAL);
        }
    }
    return ret;
}

// Counts as an answer from this peer alone, just like a delivery in ReceivedTx; announcements by
// other peers are not touched here.
void TxDownloadManagerImpl::OnNotFound(NodeId nodeid, const std::vector<uint256>& txhashes)
{
    for (const uint256& hash : txhashes) m_txrequest.MarkResponded(nodeid, hash);
}

std::optional<PackageToValidate> TxDownloadManagerImpl::FindParentChildPackage(const CTransactionRef& ptx, NodeId nodeid)
{
    // Only the same peer's orphans: pairing with another peer's child would let one peer spend the
    // other's attempt.
    for (const CTransactionRef& child : m_orphanage.ChildrenFromPeer(ptx, nodeid)) {
        // The first child that passes both tests wins. The package hash filters out pairs that
        // OnPackageRejected recorded, so the same parent can still be tried with a different
        // child.
        const Package maybe_cpfp{ptx, child};
        if (!RecentRejectsReconsiderableFilter().Contains(HashKey(ComputePackageHash(maybe_cpfp))) &&
            !RecentRejectsFilter().Contains(HashKey(child->GetHash().ToUint256()))) {
            return PackageToValidate{ptx, child, nodeid, nodeid};
        }
    }
    return std::nullopt;
}

// Requests end under both ids, since another peer may have announced either. Orphans spending this
// transaction go into the work set, which NextOrphanToReconsider draws from, and the transaction
// leaves the orphanage if it was an orphan itself.
void TxDownloadManagerImpl::OnMempoolAccepted(const CTransactionRef& tx)
{
    m_txrequest.DropTxHash(tx->GetHash().ToUint256());
    m_txrequest.DropTxHash(tx->GetWitnessHash().ToUint256());
    m_orphanage.AddChildrenToWorkSet(*tx, m_opts.m_rng);
    m_orphanage.EraseTx(tx->GetWitnessHash());
}

// Inputs spending A, B and A again give just A and B. Duplicates would inflate the announcement
// count, and would make MempoolRejectedTx take one reconsiderable parent for two and reject the
// child.
std::vector<Txid> TxDownloadManagerImpl::DistinctParents(const CTransaction& tx) const
{
    std::vector<Txid> parents;
    parents.reserve(tx.vin.size());
    for (const CTxIn& txin : tx.vin) parents.push_back(txin.prevout.hash);
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    return parents;
}

// Sorts a failure into one of three paths. Missing inputs make the transaction an orphan, unless
// its parents rule it out, and return early. A missing witness leaves no trace in the filters. Any
// other failure is recorded in one of the two reject filters, and a reconsiderable one may yield a
// package to try next.
RejectedTxTodo TxDownloadManagerImpl::MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state,
                                                        NodeId nodeid, bool first_time_failure)
{
    const CTransaction& tx = *ptx;
    const uint256 txid = tx.GetHash().ToUint256();
    const uint256 wtxid = tx.GetWitnessHash().ToUint256();
    bool keep_for_compact{first_time_failure};
    std::vector<Txid> unique_parents;
    std::optional<PackageToValidate> package_to_validate;

    if (state.GetResult() == TxValidationResult::TX_INPUTS_MISSING) {
        // A repeated failure for missing inputs changes no state, so an orphan that still lacks a
        // parent stays stored.
        if (!first_time_failure) return RejectedTxTodo{false, {}, std::nullopt};
        if (!RecentRejectsFilter().Contains(HashKey(wtxid))) {
            unique_parents = DistinctParents(tx);
            bool fRejectedParents{false};
            std::optional<Txid> rejected_parent_reconsiderable;
            for (const Txid& parent : unique_parents) {
                // A child cannot be valid when a parent is not, so one rejected parent settles it.
                if (RecentRejectsFilter().Contains(HashKey(parent.ToUint256()))) {
                    fRejectedParents = true;
                    break;
                }
                if (RecentRejectsReconsiderableFilter().Contains(HashKey(parent.ToUint256())) &&
                    !m_opts.m_mempool.exists(GenTxid::Txid(parent))) {
                    // One such parent may still be carried by this child as a package; two cannot.
                    if (rejected_parent_reconsiderable.has_value()) {
                        fRejectedParents = true;
                        break;
                    }
                    rejected_parent_reconsiderable = parent;
                }
            }
            if (fRejectedParents) {
                unique_parents.clear();
                LogDebug(VLog::MEMPOOL, "not keeping orphan with rejected parents %s (wtxid=%s)\n",
                         tx.GetHash().ToString(), tx.GetWitnessHash().ToString());
                // The txid commits to the inputs, so a different witness would still spend the
                // same rejected parents. That is why both ids are rejected here, unlike for most
                // failures.
                RecentRejectsFilter().Insert(HashKey(txid));
                RecentRejectsFilter().Insert(HashKey(wtxid));
                m_txrequest.DropTxHash(txid);
                m_txrequest.DropTxHash(wtxid);
            } else {
                std::erase_if(unique_parents, [&](const Txid& parent) { return IsKnownTx(GenTxid::Txid(parent), false); });
                // Must be read before the loop below stores the orphan, or it would come out false
                // for a new one as well.
                keep_for_compact = !m_orphanage.HasOrphan(tx.GetWitnessHash());
                std::vector<NodeId> candidates{nodeid};
                // Peers that announced this transaction probably have its parents too. They have
                // to be collected before the hashes are dropped further down, which removes those
                // announcements.
                m_txrequest.CandidatePeers(txid, candidates);
                if (tx.HasWitness()) m_txrequest.CandidatePeers(wtxid, candidates);
                const auto now = GetTime<std::chrono::microseconds>();
                for (NodeId candidate : candidates) {
                    // A peer listed under both ids is handled once: after AddTx it is linked to
                    // the orphan, and the second attempt is refused.
                    if (MaybeAddOrphanResolutionCandidate(unique_parents, tx.GetWitnessHash(), candidate, now)) {
                        m_orphanage.AddTx(ptx, candidate);
                    }
                }
                // Do not request the orphan itself again.
                m_txrequest.DropTxHash(txid);
                m_txrequest.DropTxHash(wtxid);
                // The limit is applied once all candidates are in, so the orphanage may exceed it
                // for a moment.
                m_orphanage.LimitOrphans(m_opts.m_max_orphan_txs, m_opts.m_rng);
            }
        }
        return RejectedTxTodo{keep_for_compact, std::move(unique_parents), std::nullopt};
    }

    if (state.GetResult() == TxValidationResult::TX_WITNESS_MISSING) {
        // The witness may have been stripped in transit: remembering the id would block the real one.
        keep_for_compact = false;
    } else {
        if (state.GetResult() == TxValidationResult::TX_PACKAGE_RETRY) {
            // Kept out of the plain rejects so that ReceivedTx can recognise the transaction when
            // it comes again and look for a child to pair it with.
            RecentRejectsReconsiderableFilter().Insert(HashKey(wtxid));
            // Only a first failure looks for a child here; a repeated one is recorded without
            // proposing another package.
            if (first_time_failure) {
                LogDebug(VLog::TXPACKAGES, "tx %s (wtxid=%s) failed but reconsiderable, looking for child in orphanage\n",
                         tx.GetHash().ToString(), tx.GetWitnessHash().ToString());
                package_to_validate = FindParentChildPackage(ptx, nodeid);
            }
        } else {
            RecentRejectsFilter().Insert(HashKey(wtxid));
        }
        // Only the wtxid is dropped, since the same txid with another witness may still be valid.
        m_txrequest.DropTxHash(wtxid);
        // Non-standard inputs fail whatever the witness says, so the txid may be rejected too.
        if (state.GetResult() == TxValidationResult::TX_INPUTS_NOT_STANDARD && tx.HasWitness()) {
            RecentRejectsFilter().Insert(HashKey(txid));
            m_txrequest.DropTxHash(txid);
        }
    }

    // Every failure that gets this far ends the transaction's time as an orphan; those with
    // missing inputs have already returned.
    if (m_orphanage.EraseTx(tx.GetWitnessHash()) > 0) {
        LogDebug(VLog::TXPACKAGES, "   removed orphan tx %s (wtxid=%s)\n", tx.GetHash().ToString(),
                 tx.GetWitnessHash().ToString());
    }
    return RejectedTxTodo{keep_for_compact, std::move(unique_parents), std::move(package_to_validate)};
}

// Marks this exact combination as failed, which makes FindParentChildPackage skip it. The parent
// and the child are not rejected one by one here.
void TxDownloadManagerImpl::OnPackageRejected(const Package& package)
{
    RecentRejectsReconsiderableFilter().Insert(HashKey(ComputePackageHash(package)));
}

// The flag and the package are never both set: a transaction is submitted alone, tried with a
// child, or ignored. For a reconsiderable one without a suitable child the result is false and no
// package.
std::pair<bool, std::optional<PackageToValidate>> TxDownloadManagerImpl::ReceivedTx(NodeId nodeid, const CTransactionRef& ptx)
{
    const uint256 txid = ptx->GetHash().ToUint256();
    const uint256 wtxid = ptx->GetWitnessHash().ToUint256();
    // The request may have been made by either id, and it is answered even when the transaction
    // turns out to be known, so this comes before the early returns.
    m_txrequest.MarkResponded(nodeid, txid);
    if (ptx->HasWitness()) m_txrequest.MarkResponded(nodeid, wtxid);

    if (IsKnownTx(GenTxid::Wtxid(wtxid), false)) return {false, std::nullopt};
    if (RecentRejectsReconsiderableFilter().Contains(HashKey(wtxid))) {
        LogDebug(VLog::TXPACKAGES, "found tx %s (wtxid=%s) in reconsiderable rejects, looking for child in orphanage\n",
                 ptx->GetHash().ToString(), ptx->GetWitnessHash().ToString());
        return {false, FindParentChildPackage(ptx, nodeid)};
    }
    return {true, std::nullopt};
}

bool TxDownloadManagerImpl::HasOrphanWork(NodeId peer) const { return m_orphanage.HasWork(peer); }

CTransactionRef TxDownloadManagerImpl::NextOrphanToReconsider(NodeId peer) { return m_orphanage.TakeWork(peer); }

std::vector<OrphanInfo> TxDownloadManagerImpl::OrphanEntries() const { return m_orphanage.ListEntries(); }

// The new limit takes effect at once by trimming the orphanage, and is stored for the trimming
// after each later orphan.
void TxDownloadManagerImpl::SetMaxOrphans(uint32_t max_orphans)
{
    m_opts.m_max_orphan_txs = max_orphans;
    m_orphanage.LimitOrphans(max_orphans, m_opts.m_rng);
}

// Meant for use after OnPeerDisconnected, which clears both the requests and the orphans of the
// peer.
void TxDownloadManagerImpl::CheckIsEmpty(NodeId nodeid)
{
    Assert(m_txrequest.Count(nodeid) == 0);
    Assert(m_orphanage.UsageByPeer(nodeid) == 0);
}

void TxDownloadManagerImpl::CheckIsEmpty()
{
    Assert(m_orphanage.TotalOrphanUsage() == 0);
    Assert(m_orphanage.Size() == 0);
    Assert(m_txrequest.Size() == 0);
    // A remainder here would mean that connections and disconnections were not counted in pairs.
    Assert(m_num_wtxid_peers == 0);
}

} // namespace node
