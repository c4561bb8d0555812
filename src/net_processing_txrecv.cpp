// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <net_processing_impl.h>

#include <core_memusage.h>

// Transaction relay, receiving side: announced transactions, "tx", "notfound", the mempool's verdicts,
// orphans, one-parent-one-child packages and the transaction requests of the send step.

namespace peerman_detail {

namespace {

/** Inventory types that name a block, in any of its served forms. */
bool TxRecvIsBlockType(uint32_t type)
{
    // Clearing the witness bit first folds a witness form onto its base type, so INV_WITNESS_BLOCK
    // compares equal to INV_BLOCK and needs no entry of its own.
    const uint32_t base{type & ~static_cast<uint32_t>(INV_WITNESS_FLAG)};
    return base == INV_BLOCK || base == INV_FILTERED_BLOCK || base == INV_CMPCT_BLOCK;
}

} // namespace

// Returns how many leading items were dealt with: the full size when the loop runs through, or the
// index of the item at which an interrupt or a disconnect stopped it. With five items and an
// interrupt seen before the fourth, the result is 3. Block items pass through silently here.
size_t PeerManagerImpl::ProcessTxInv(CNode& pfrom, Peer& peer, const std::vector<CInv>& invs,
                                     const std::atomic<bool>& interrupt)
{
    const bool reject{RejectIncomingTxs(pfrom)};
    const bool wtxid_mode{peer.m_relays_wtxid.load()};
    // Where both locks are needed, cs_main is taken before m_tx_download_lock. The other functions
    // here follow the same order, and reversing it in one place could deadlock.
    LOCK2(::cs_main, m_tx_download_lock);
    // One timestamp and one initial-download answer serve the whole batch, so all items of a
    // message are treated alike.
    const auto now{GetTime<std::chrono::microseconds>()};
    const bool ibd{m_chainman.IsInitialBlockDownload()};
    for (size_t i = 0; i < invs.size(); ++i) {
        if (interrupt) return i;
        const CInv& inv{invs[i]};
        // Each peer announces in one mode; items of the other mode are noise (the witness form by txid
        // is taken either way).
        if (wtxid_mode && inv.type == INV_TX) continue;
        if (!wtxid_mode && inv.type == INV_WTX) continue;
        if (inv.IsGenTxMsg()) {
            // Only transaction items count as a violation; a peer whose transactions are refused
            // may still announce blocks.
            if (reject) {
                LogDebug(VLog::NET, "transaction (%s) inv sent in violation of protocol, %s\n", inv.hash.ToString(),
                         pfrom.DisconnectLogText(g_log_ips));
                pfrom.m_disconnect = true;
                return i;
            }
            // Recorded even during initial download, when the item is otherwise ignored: the peer
            // evidently has this transaction, so it need not be announced back.
            MarkTxKnown(peer, inv.hash);
            if (ibd) continue;
            // INV_WITNESS_TX also lands in the txid branch, because its hash is a txid; only
            // INV_WTX carries a witness hash.
            const GenTxid gtxid{inv.type == INV_WTX ? GenTxid::Wtxid(inv.hash) : GenTxid::Txid(inv.hash)};
            const bool known{m_txdownload.OnTxAnnounced(pfrom.GetId(), gtxid, now)};
            LogDebug(VLog::NET, "got inv: %s  %s peer=%d\n", inv.ToString(), known ? "have" : "new", pfrom.GetId());
        } else if (!TxRecvIsBlockType(inv.type)) {
            LogDebug(VLog::NET, "Unknown inv type \"%s\" received from peer=%d\n", inv.ToString(), pfrom.GetId());
        }
    }
    return invs.size();
}

// Takes one "tx" message from the wire to a verdict. The download manager first decides whether
// the transaction goes to the mempool at all; the outcome then goes to ProcessValidTx or
// ProcessInvalidTx, and either route of failure can yield a package to try instead.
void PeerManagerImpl::ProcessTxMessage(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (RejectIncomingTxs(pfrom)) {
        LogDebug(VLog::NET, "transaction sent in violation of protocol, %s", pfrom.DisconnectLogText(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    // Until the chain is caught up the pool cannot judge transactions; the sender is not at fault.
    if (m_chainman.IsInitialBlockDownload()) return;

    CTransactionRef ptx;
    vRecv >> TX_WITH_WITNESS(ptx);
    const CTransaction& tx{*ptx};
    const Txid& txid{tx.GetHash()};
    const Wtxid& wtxid{tx.GetWitnessHash()};
    // The hash must be in the form this peer announces with, the same form ProcessTxInv records,
    // or later lookups for the peer would miss it.
    MarkTxKnown(peer, peer.m_relays_wtxid ? wtxid.ToUint256() : txid.ToUint256());

    LOCK2(::cs_main, m_tx_download_lock);
    auto [submit, package]{m_txdownload.ReceivedTx(pfrom.GetId(), ptx)};
    // Not submitting does not always mean nothing to do: the manager may hand back a package
    // containing the transaction, which is evaluated below.
    if (!submit) {
        if (pfrom.HasPermission(NetPermissionFlags::ForceRelay)) {
            // Forced relay re-announces only what our own pool holds: we never vouch for a
            // transaction we did not accept.
            if (m_mempool.exists(GenTxid::Txid(txid))) {
                LogInfo("Force relaying tx %s (wtxid=%s) from peer=%d\n", txid.ToString(), wtxid.ToString(), pfrom.GetId());
                QueueTxForRelay(txid, wtxid);
            } else {
                LogInfo("Not relaying non-mempool transaction %s (wtxid=%s) from forcerelay peer=%d\n", txid.ToString(),
                        wtxid.ToString(), pfrom.GetId());
            }
        }
        if (package) ProcessPackage(*package);
        return;
    }

    const MempoolAcceptResult result{m_chainman.SubmitToMempool(ptx, /*test_accept=*/false, {})};
    if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
        ProcessValidTx(pfrom.GetId(), ptx, result.m_replaced_transactions);
        // Only an accepted transaction refreshes this time, so sending rejected or repeated ones
        // earns the peer nothing.
        pfrom.m_last_tx_time = GetTime<std::chrono::seconds>();
    }
    if (result.m_state.IsInvalid()) {
        if (auto package_to_validate{ProcessInvalidTx(pfrom.GetId(), ptx, result.m_state, /*first_time_failure=*/true)}) {
            ProcessPackage(*package_to_validate);
        }
    }
}

// Submits the package for real, not as a test, and passes the verdicts on. The caller must hold
// m_tx_download_lock, which HandlePackageResult asserts; ProcessTxMessage calls this with cs_main
// held as well.
void PeerManagerImpl::ProcessPackage(const node::PackageToValidate& package)
{
    const PackageMempoolAcceptResult result{ProcessNewPackage(m_chainman.ActiveChainstate(), m_mempool,
                                                              package.m_transactions, /*test_accept=*/false,
                                                              /*client_maxfeerate=*/std::nullopt, {})};
    LogDebug(VLog::TXPACKAGES, "package evaluation for %s: %s\n", package.ToString(),
             result.m_state.IsValid() ? "package accepted" : "package rejected");
    HandlePackageResult(package, result);
}

// Common path for every acceptance: single transactions, package members and reconsidered orphans.
// It updates the download manager, queues the announcement and saves what was replaced.
void PeerManagerImpl::ProcessValidTx(NodeId nodeid, const CTransactionRef& tx, const std::list<CTransactionRef>& replaced)
{
    AssertLockHeld(m_tx_download_lock);
    m_txdownload.OnMempoolAccepted(tx);
    LogDebug(VLog::MEMPOOL, "AcceptToMemoryPool: peer=%d: accepted %s (wtxid=%s) (poolsz %u txn, %u kB)\n", nodeid,
             tx->GetHash().ToString(), tx->GetWitnessHash().ToString(), m_mempool.size(),
             m_mempool.DynamicMemoryUsage() / 1000);
    QueueTxForRelay(tx->GetHash(), tx->GetWitnessHash());
    if (m_opts.max_extra_txs > 0) {
        // What the new transaction displaced may still turn up in a block.
        for (const CTransactionRef& removed : replaced) AddToExtraTxPool(removed, TransactionMemoryUsage(*removed));
    }
}

// Common path for rejections. The download manager decides what follows from the verdict, and the
// rest carries that out. The return value is a package worth trying, or empty; the caller chooses
// whether to act on it.
std::optional<node::PackageToValidate> PeerManagerImpl::ProcessInvalidTx(NodeId nodeid, const CTransactionRef& ptx,
                                                                        const TxValidationState& state,
                                                                        bool first_time_failure)
{
    AssertLockHeld(m_tx_download_lock);
    // The sender may have disconnected since, for instance when an orphan it supplied is judged
    // later. The pointer is then null and only the per-peer marking is skipped.
    const PeerRef peer{GetPeerRef(nodeid)};
    LogDebug(VLog::MEMPOOLREJ, "%s (wtxid=%s) from peer=%d was not accepted: %s\n", ptx->GetHash().ToString(),
             ptx->GetWitnessHash().ToString(), nodeid, state.ToString());
    node::RejectedTxTodo todo{m_txdownload.MempoolRejectedTx(ptx, state, nodeid, first_time_failure)};
    if (todo.m_keep_for_compact && m_opts.max_extra_txs > 0) {
        // A very large rejected transaction would crowd the ring out for the sake of one block.
        const uint64_t usage{TransactionMemoryUsage(*ptx)};
        if (usage < PEERMAN_MAX_EXTRA_TX_USAGE) AddToExtraTxPool(ptx, usage);
    }
    if (peer) {
        // Whoever sent the child is taken to have its parents too, so they are not announced to
        // it.
        for (const Txid& parent : todo.m_parent_txids) MarkTxKnown(*peer, parent.ToUint256());
    }
    // A rejected transaction never punishes its sender: the pool's rules are policy, not protocol.
    return std::move(todo.m_package);
}

void PeerManagerImpl::HandlePackageResult(const node::PackageToValidate& package,
                                          const PackageMempoolAcceptResult& result)
{
    AssertLockHeld(m_tx_download_lock);
    // The failure of the combination is recorded separately from the verdicts on its members, and
    // before the size check, so it is kept for a package of any shape.
    if (result.m_state.IsInvalid()) m_txdownload.OnPackageRejected(package.m_transactions);
    // The loop below relies on exactly one parent at index 0 and one child at index 1, each with
    // its sender at the same index.
    if (package.m_transactions.size() != 2 || package.m_sender_ids.size() != 2) return;
    // The child first: its verdict decides what the reject filters keep of the parent.
    for (size_t i : {size_t{1}, size_t{0}}) {
        const CTransactionRef& tx{package.m_transactions[i]};
        const NodeId sender{package.m_sender_ids[i]};
        // Results are keyed by witness hash, not txid. A member without an entry received no
        // verdict of its own and is left alone.
        const auto it{result.m_tx_results.find(tx->GetWitnessHash())};
        if (it == result.m_tx_results.end()) continue;
        const MempoolAcceptResult& tx_result{it->second};
        switch (tx_result.m_result_type) {
        case MempoolAcceptResult::ResultType::ACCEPTED:
            ProcessValidTx(sender, tx, tx_result.m_replaced_transactions);
            break;
        case MempoolAcceptResult::ResultType::REJECTED:
        case MempoolAcceptResult::ResultType::WITNESS_VARIANT_ENTRY:
            // The returned package is dropped on purpose here: acting on it would start another
            // package evaluation from within the handling of this one.
            ProcessInvalidTx(sender, tx, tx_result.m_state, /*first_time_failure=*/false);
            break;
        case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY:
            break;
        }
    }
}

// Settles at most one orphan per call, which bounds the work done in one go. True means one was
// accepted or finally turned down, and more may be waiting; false means the manager had none left
// to offer for this peer.
bool PeerManagerImpl::ProcessOrphanTx(Peer& peer)
{
    LOCK2(::cs_main, m_tx_download_lock);
    while (CTransactionRef orphan{m_txdownload.NextOrphanToReconsider(peer.m_id)}) {
        const MempoolAcceptResult result{m_chainman.SubmitToMempool(orphan, /*test_accept=*/false, {})};
        const TxValidationState& state{result.m_state};
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
            LogDebug(VLog::TXPACKAGES, "   accepted orphan tx %s (wtxid=%s)\n", orphan->GetHash().ToString(),
                     orphan->GetWitnessHash().ToString());
            ProcessValidTx(peer.m_id, orphan, result.m_replaced_transactions);
            return true;
        }
        if (state.GetResult() != TxValidationResult::TX_INPUTS_MISSING) {
            LogDebug(VLog::TXPACKAGES, "   invalid orphan tx %s (wtxid=%s) from peer=%d. %s\n", orphan->GetHash().ToString(),
                     orphan->GetWitnessHash().ToString(), peer.m_id, state.ToString());
            // An unset result or TX_NO_POOL says nothing about the transaction itself, so it must
            // not be recorded as a rejection.
            if (state.IsInvalid() && state.GetResult() != TxValidationResult::TX_RESULT_UNSET &&
                state.GetResult() != TxValidationResult::TX_NO_POOL) {
                ProcessInvalidTx(peer.m_id, orphan, state, /*first_time_failure=*/false);
            }
            return true;
        }
        // Still missing inputs: it waits for another parent; look at the next one.
    }
    return false;
}

void PeerManagerImpl::ProcessNotFound(CNode& pfrom, DataStream& vRecv)
{
    // The count alone decides an oversized message: its items are neither read nor looked at.
    const uint64_t count{ReadCompactSize(vRecv, /*range_check=*/false)};
    std::vector<uint256> hashes;
    std::vector<uint256> blocks;
    if (count <= PEERMAN_MAX_PEER_TX_NOTFOUND) {
        // The reservation is capped by the bytes present, at 36 per item (4 for the type, 32 for
        // the hash). A claimed count of 50 with 72 bytes left reserves 2 slots, not 50.
        hashes.reserve(static_cast<size_t>(std::min<uint64_t>(count, vRecv.size() / 36)));
        for (uint64_t i = 0; i < count; ++i) {
            CInv inv;
            vRecv >> inv;
            if (inv.IsGenTxMsg()) {
                hashes.push_back(inv.hash);
            } else if (inv.type == INV_BLOCK || inv.type == INV_WITNESS_BLOCK) {
                blocks.push_back(inv.hash);
            }
        }
    }
    // For an oversized message both lists are empty, so this call and the one below have nothing
    // to report.
    LostBlocksNotFound(pfrom.GetId(), blocks);
    LOCK(m_tx_download_lock);
    m_txdownload.OnNotFound(pfrom.GetId(), hashes);
}

// Turns the requests now due into "getdata" messages. Anything already in getdata goes out with
// the first one, and the vector is empty on return.
void PeerManagerImpl::RequestAnnouncedTxs(CNode& node, Peer& peer, std::chrono::microseconds now,
                                          std::vector<CInv>& getdata)
{
    LOCK(m_tx_download_lock);
    const bool witness{(peer.m_remote_services.load() & NODE_WITNESS) != 0};
    for (const GenTxid& gtxid : m_txdownload.GetRequestsToSend(node.GetId(), now)) {
        // The request must use the hash kind that was announced. For a txid, the witness form is
        // asked for only if the peer offers NODE_WITNESS; otherwise the plain form is used.
        const uint32_t type{gtxid.IsWtxid() ? uint32_t{INV_WTX} : witness ? uint32_t{INV_WITNESS_TX} : uint32_t{INV_TX}};
        getdata.emplace_back(type, gtxid.GetHash());
        // A full batch is sent at once, so no message exceeds the limit: with a limit of 1000 and
        // an empty start, 2001 requests would make messages of 1000, 1000 and 1.
        if (getdata.size() >= PEERMAN_MAX_GETDATA_SEND) {
            m_connman.PushMessage(&node, PeermanMakeMsg(NetMsgType::GETDATA, getdata));
            getdata.clear();
        }
    }
    if (!getdata.empty()) {
        m_connman.PushMessage(&node, PeermanMakeMsg(NetMsgType::GETDATA, getdata));
        getdata.clear();
    }
}

std::vector<OrphanInfo> PeerManagerImpl::ListOrphans()
{
    // The list is built under the lock and returned by value, so the caller can walk it without
    // holding the lock.
    LOCK(m_tx_download_lock);
    return m_txdownload.OrphanEntries();
}

void PeerManagerImpl::LimitOrphanPool(uint32_t count)
{
    // The message processing mutex comes first, ahead of cs_main and m_tx_download_lock, so the
    // limit cannot change while another thread holds that mutex to process messages.
    LOCK(g_msg_processing_mutex);
    LOCK2(::cs_main, m_tx_download_lock);
    m_txdownload.SetMaxOrphans(count);
}

} // namespace peerman_detail
