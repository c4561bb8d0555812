// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <net_processing_impl.h>

#include <chain.h>
#include <core_memusage.h>
#include <validation.h>

// Compact block relay: negotiation, high-bandwidth peers, announcement of new blocks as compact
// blocks, reconstruction from peers and the extra transactions it searches.

namespace peerman_detail {

namespace {

/** The only compact-block version this node sends and accepts. */
constexpr uint64_t PEERMAN_CMPCTBLOCKS_VERSION{2};
/** Peers below this version may be punished for an invalid compact block; they get no fast announcements. */
constexpr int PEERMAN_INVALID_CB_NO_BAN_VERSION{70015};
/** At most this many peers announce new blocks to us as compact blocks. */
constexpr size_t PEERMAN_MAX_HB_COMPACT_PEERS{3};
/** A "getblocktxn" this close to the tip is answered from block storage, deeper ones with the block. */
constexpr int PEERMAN_MAX_BLOCKTXN_DEPTH{10};

/** At most this many peers download one block as a compact block at a time. */
constexpr size_t PEERMAN_MAX_CMPCTBLOCKS_INFLIGHT_PER_BLOCK{3};

/** The one-item "getdata" of a whole block, with witness data when the peer offers it. */
std::vector<CInv> CompactFetchInv(const Peer& peer, const uint256& hash)
{
    const bool witness{(peer.m_remote_services.load() & NODE_WITNESS) != 0};
    return {CInv{witness ? uint32_t{INV_WITNESS_BLOCK} : uint32_t{INV_BLOCK}, hash}};
}

} // namespace

void PeerManagerImpl::PushGetBlockTxn(CNode& pnode, const BlockTxnRequest& req)
{
    m_connman.PushMessage(&pnode, PeermanMakeMsg(NetMsgType::GETBLOCKTXN, req));
}

void PeerManagerImpl::PushCmpctBlock(CNode& pnode, const CBlockHeaderAndShortTxIDs& cmpct)
{
    m_connman.PushMessage(&pnode, MakeCmpctBlockMsg(cmpct));
}

// Negotiation.

void PeerManagerImpl::ProcessSendCmpct(CNode& pfrom, DataStream& vRecv)
{
    bool high_bandwidth{false};
    uint64_t version{0};
    vRecv >> high_bandwidth >> version;
    if (version != PEERMAN_CMPCTBLOCKS_VERSION) return;
    LOCK(::cs_main);
    NodeSyncState* state{NodeStateFor(pfrom.GetId())};
    if (!state) return;
    // The latest message wins, whenever it comes.
    state->m_sends_compact = true;
    state->m_wants_hb_compact = high_bandwidth;
    pfrom.m_compact_hb_from = high_bandwidth;
}

void PeerManagerImpl::MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId nodeid)
{
    AssertLockHeld(::cs_main);
    // Without a mempool of its own the node rebuilds nothing from compact blocks.
    if (m_opts.ignore_incoming_txs) return;
    const NodeSyncState* state{NodeStateFor(nodeid)};
    if (!state || !state->m_sends_compact) return;

    int num_outbound_hb_peers{0};
    for (auto it{m_hb_compact_peers.begin()}; it != m_hb_compact_peers.end(); ++it) {
        if (*it == nodeid) {
            m_hb_compact_peers.erase(it);
            m_hb_compact_peers.push_back(nodeid);
            return;
        }
        const PeerRef other{GetPeerRef(*it)};
        if (other && !other->m_inbound) ++num_outbound_hb_peers;
    }
    const PeerRef peer{GetPeerRef(nodeid)};
    if (peer && peer->m_inbound) {
        // An inbound peer must not push out the only outbound one: outbound peers are the harder ones to
        // fake, so one of them keeps announcing to us.
        if (m_hb_compact_peers.size() >= PEERMAN_MAX_HB_COMPACT_PEERS && num_outbound_hb_peers == 1) {
            const PeerRef front{GetPeerRef(m_hb_compact_peers.front())};
            if (front && !front->m_inbound) std::swap(*m_hb_compact_peers.begin(), *std::next(m_hb_compact_peers.begin()));
        }
    }
    m_connman.ForNode(nodeid, [this](CNode* pfrom) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        AssertLockHeld(::cs_main);
        if (m_hb_compact_peers.size() >= PEERMAN_MAX_HB_COMPACT_PEERS) {
            m_connman.ForNode(m_hb_compact_peers.front(), [this](CNode* pnode_stop) {
                m_connman.PushMessage(pnode_stop, PeermanMakeMsg(NetMsgType::SENDCMPCT, /*high_bandwidth=*/false,
                                                                 PEERMAN_CMPCTBLOCKS_VERSION));
                pnode_stop->m_compact_hb_to = false;
                return true;
            });
            m_hb_compact_peers.pop_front();
        }
        m_connman.PushMessage(pfrom, PeermanMakeMsg(NetMsgType::SENDCMPCT, /*high_bandwidth=*/true,
                                                    PEERMAN_CMPCTBLOCKS_VERSION));
        pfrom->m_compact_hb_to = true;
        m_hb_compact_peers.push_back(pfrom->GetId());
        return true;
    });
}

// Fast announcement.

void PeerManagerImpl::NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& pblock)
{
    auto cmpct{std::make_shared<const CBlockHeaderAndShortTxIDs>(*pblock, FastRandomContext().rand64())};

    LOCK(::cs_main);
    if (pindex->nHeight <= m_last_fast_announce_height) return;
    m_last_fast_announce_height = pindex->nHeight;
    // Before segregated witness the short ids of a peer's mempool may not match the block's.
    if (pindex->nHeight < m_chainparams.GetConsensus().nSegwitHeight) return;

    const uint256 hash{GetBlockIdentity(*pblock)};
    {
        auto txs{std::make_unique<std::map<uint256, CTransactionRef>>()};
        for (const CTransactionRef& tx : pblock->vtx) {
            txs->emplace(tx->GetHash().ToUint256(), tx);
            txs->emplace(tx->GetWitnessHash().ToUint256(), tx);
        }
        LOCK(m_recent_block_lock);
        m_recent_block_hash = hash;
        m_recent_block = pblock;
        m_recent_compact_block = cmpct;
        m_recent_block_txs = std::move(txs);
    }

    // Serialized once, by the first peer that takes it, and copied for the others.
    std::optional<CSerializedNetMsg> msg;
    m_connman.ForEachNode([&](CNode* pnode) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        AssertLockHeld(::cs_main);
        SendCmpctBlockToPeer(*pnode, *pindex, *cmpct, msg);
    });
}

void PeerManagerImpl::SendCmpctBlockToPeer(CNode& pnode, const CBlockIndex& index, const CBlockHeaderAndShortTxIDs& cmpct,
                                           std::optional<CSerializedNetMsg>& msg)
{
    AssertLockHeld(::cs_main);
    if (pnode.GetCommonVersion() < PEERMAN_INVALID_CB_NO_BAN_VERSION || pnode.m_disconnect) return;
    ProcessBlockAvailability(pnode.GetId());
    NodeSyncState* state{NodeStateFor(pnode.GetId())};
    if (!state || !state->m_wants_hb_compact) return;
    if (PeerHasHeader(*state, &index)) return;
    // A block that does not connect to what the peer has would only make it ask for headers.
    if (!PeerHasHeader(*state, index.pprev)) return;

    LogDebug(VLog::NET, "%s sending header-and-ids %s to peer=%d\n", "PeerManager::NewPoWValidBlock",
             index.GetBlockHash().ToString(), pnode.GetId());
    if (!msg) msg = MakeCmpctBlockMsg(cmpct);
    m_connman.PushMessage(&pnode, msg->Copy());
    state->m_best_header_sent = &index;
}

// Serving block transactions.

void PeerManagerImpl::ProcessGetBlockTxn(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    BlockTxnRequest req;
    UnserializeBlockTxnRequest(vRecv, req);

    std::shared_ptr<const CBlock> recent;
    {
        LOCK(m_recent_block_lock);
        if (m_recent_block_hash == req.block_hash) recent = m_recent_block;
    }
    if (recent) {
        ServeBlockTransactions(pfrom, peer, *recent, req);
        return;
    }

    const CBlockIndex* stored{nullptr};
    {
        LOCK(::cs_main);
        const CBlockIndex* pindex{m_chainman.m_blockman.LookupBlockIndex(req.block_hash)};
        if (!pindex || !(pindex->nStatus & BLOCK_HAVE_DATA)) {
            LogDebug(VLog::NET, "Peer %d sent us a getblocktxn for a block we don't have\n", pfrom.GetId());
            return;
        }
        if (pindex->nHeight >= m_chainman.ActiveChain().Height() - PEERMAN_MAX_BLOCKTXN_DEPTH) stored = pindex;
    }
    if (stored) {
        // So close to the tip the block cannot have been pruned since the lookup.
        CBlock block;
        if (!m_chainman.m_blockman.ReadBlock(block, *stored)) {
            // Damaged on disk (the read logged it): nothing trustworthy to send.
            LogDebug(VLog::NET, "Peer %d sent us a getblocktxn for a block we cannot read back\n", pfrom.GetId());
            return;
        }
        ServeBlockTransactions(pfrom, peer, block, req);
        return;
    }

    // Deeper blocks go out whole, through the queue of requested items.
    LogDebug(VLog::NET, "Peer %d sent us a getblocktxn for a block > %i deep\n", pfrom.GetId(), PEERMAN_MAX_BLOCKTXN_DEPTH);
    LOCK(peer.m_getdata_lock);
    peer.m_getdata_queue.emplace_back(uint32_t{INV_WITNESS_BLOCK}, req.block_hash);
}

void PeerManagerImpl::ServeBlockTransactions(CNode& pfrom, Peer& peer, const CBlock& block, const BlockTxnRequest& req)
{
    // The positions strictly increase, so more of them than the block has transactions means one is out
    // of bounds: refuse before the reply is sized by the request.
    if (req.indexes.size() > block.vtx.size()) {
        Misbehaving(peer, "getblocktxn with out-of-bounds tx indices");
        return;
    }
    BlockTransactions resp(req);
    for (size_t i = 0; i < req.indexes.size(); ++i) {
        if (req.indexes[i] >= block.vtx.size()) {
            Misbehaving(peer, "getblocktxn with out-of-bounds tx indices");
            return;
        }
        resp.txs[i] = block.vtx[req.indexes[i]];
    }
    m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::BLOCKTXN, resp.block_hash, TX_WITH_WITNESS(resp.txs)));
}

// Reception and reconstruction.

void PeerManagerImpl::ProcessCmpctBlock(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (BlockFilesLoading()) {
        LogDebug(VLog::NET, "Unexpected cmpctblock message received from peer %d\n", pfrom.GetId());
        return;
    }
    CBlockHeaderAndShortTxIDs cmpctblock;
    UnserializeHeaderAndShortIds(vRecv, cmpctblock);
    const uint256 hash{GetBlockIdentity(cmpctblock.header)};
    const Consensus::Params& consensus{m_chainparams.GetConsensus()};

    bool received_new_header{false};
    {
        LOCK(::cs_main);
        const CBlockIndex* prev{m_chainman.m_blockman.LookupBlockIndex(cmpctblock.header.hashPrevBlock)};
        if (!prev) {
            // A block we cannot place yet: its headers come first.
            if (!m_chainman.IsInitialBlockDownload()) {
                SendGetHeadersIfDue(pfrom, CBlockLocator{LocatorHashes(m_chainman.m_best_header)}, peer);
            }
            return;
        }
        if (prev->nChainWork + CalculateHeadersWork({cmpctblock.header}, consensus) < AntiDoSWorkThreshold()) {
            LogDebug(VLog::NET, "Ignoring low-work compact block from peer %d\n", pfrom.GetId());
            return;
        }
        received_new_header = m_chainman.m_blockman.LookupBlockIndex(hash) == nullptr;
    }

    const CBlockIndex* pindex{nullptr};
    BlockValidationState state;
    if (!m_chainman.ProcessNewBlockHeaders(std::span{&cmpctblock.header, 1}, /*min_pow_checked=*/true, state, &pindex)) {
        if (state.IsInvalid()) {
            MaybePunishNodeForBlock(pfrom.GetId(), state, /*via_compact_block=*/true, "invalid header via cmpctblock");
            return;
        }
    }
    if (!pindex) return;
    if (received_new_header) LogInfo("Saw new cmpctblock header hash=%s peer=%d\n", hash.ToString(), pfrom.GetId());

    bool process_as_headers{false};
    bool process_blocktxn{false};
    bool block_reconstructed{false};
    auto pblock{std::make_shared<CBlock>()};
    {
        LOCK(::cs_main);
        UpdateBlockAvailability(pfrom.GetId(), pindex->GetBlockHash());
        NodeSyncState& nodestate{*Assert(NodeStateFor(pfrom.GetId()))};
        const CBlockIndex* tip{m_chainman.ActiveChain().Tip()};
        if (received_new_header && pindex->nChainWork > tip->nChainWork) {
            nodestate.m_last_block_announce_time = GetTime();
        }
        if (pindex->nStatus & BLOCK_HAVE_DATA) return;

        auto [first, last] = mapBlocksInFlight.equal_range(pindex->GetBlockHash());
        const size_t already_in_flight{static_cast<size_t>(std::distance(first, last))};
        const bool first_in_flight{already_in_flight == 0 || first->second.first == pfrom.GetId()};
        bool requested_from_peer{false};
        for (auto it{first}; it != last; ++it) {
            if (it->second.first == pfrom.GetId()) {
                requested_from_peer = true;
                break;
            }
        }
        const std::vector<CInv> fetch{CompactFetchInv(peer, hash)};

        if (pindex->nChainWork <= tip->nChainWork || pindex->nTx != 0) {
            // Nothing to gain from it now (or it was held and pruned): a request of ours is answered in full.
            if (requested_from_peer) m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::GETDATA, fetch));
            return;
        }
        if (already_in_flight == 0 && !TipCanDirectFetch()) return;

        if (pindex->nHeight > m_chainman.ActiveChain().Height() + 2) {
            if (requested_from_peer) {
                m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::GETDATA, fetch));
                return;
            }
            process_as_headers = true;
        } else if ((already_in_flight < PEERMAN_MAX_CMPCTBLOCKS_INFLIGHT_PER_BLOCK &&
                    nodestate.m_blocks_in_flight.size() < PEERMAN_MAX_BLOCKS_IN_TRANSIT_PER_PEER) ||
                   requested_from_peer) {
            std::list<QueuedBlock>::iterator queued;
            if (!BlockRequested(pfrom.GetId(), *pindex, &queued)) {
                if (queued->partialBlock) {
                    LogDebug(VLog::NET, "Peer sent us compact block we were already syncing!\n");
                    return;
                }
                queued->partialBlock = std::make_unique<PartiallyDownloadedBlock>(&m_mempool, IsBlockMutated);
            }
            PartiallyDownloadedBlock& partial{*queued->partialBlock};
            const ReadStatus status{partial.InitData(cmpctblock, m_extra_txs)};
            if (status == ReadStatus::Invalid) {
                // Dropped first, so the block can still come from elsewhere.
                RemoveBlockRequest(hash, pfrom.GetId());
                Misbehaving(peer, "invalid compact block");
                return;
            }
            if (status == ReadStatus::Failed) {
                if (first_in_flight) {
                    m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::GETDATA, fetch));
                } else {
                    RemoveBlockRequest(hash, pfrom.GetId());
                }
                return;
            }
            BlockTxnRequest req;
            req.block_hash = hash;
            for (size_t i = 0; i < cmpctblock.TransactionCount(); ++i) {
                if (!partial.IsTxAvailable(i)) req.indexes.push_back(static_cast<uint32_t>(i));
            }
            if (req.indexes.empty()) {
                process_blocktxn = true;
            } else if (first_in_flight) {
                PushGetBlockTxn(pfrom, req);
            } else if (pfrom.m_compact_hb_to && (!pfrom.IsInboundConn() || IsBlockRequestedFromOutbound(hash) ||
                                                 already_in_flight < PEERMAN_MAX_CMPCTBLOCKS_INFLIGHT_PER_BLOCK - 1)) {
                // A second request in parallel, from a peer we chose to announce to us, speeds the block up
                // when the first one is slow.
                PushGetBlockTxn(pfrom, req);
            } else {
                RemoveBlockRequest(hash, pfrom.GetId());
            }
        } else {
            // Already on its way from enough peers: rebuild it without a round trip, or leave it.
            PartiallyDownloadedBlock temp{&m_mempool, IsBlockMutated};
            if (temp.InitData(cmpctblock, m_extra_txs) != ReadStatus::Ok) return;
            const bool segwit_active{pindex->nHeight >= consensus.nSegwitHeight};
            if (temp.FillBlock(*pblock, {}, segwit_active) != ReadStatus::Ok) return;
            block_reconstructed = true;
        }
    }

    if (process_as_headers) {
        ProcessHeadersMessage(pfrom, peer, {cmpctblock.header}, /*via_compact_block=*/true);
        return;
    }
    if (process_blocktxn) {
        BlockTransactions txn;
        txn.block_hash = hash;
        ProcessCompactBlockTxns(pfrom, peer, txn);
        return;
    }
    if (block_reconstructed) {
        // A compact block may be relayed after header checks only: its sender is not punished as for a
        // full block.
        WITH_LOCK(::cs_main, m_block_sources.emplace(hash, std::make_pair(pfrom.GetId(), false)));
        SubmitReceivedBlock(pfrom, pblock, /*force_processing=*/true, /*min_pow_checked=*/true);
        LOCK(::cs_main);
        if (pindex->IsValid(BLOCK_VALID_TRANSACTIONS) && !(pindex->nStatus & BLOCK_FAILED_MASK)) {
            RemoveBlockRequest(hash, std::nullopt);
        }
    }
}

void PeerManagerImpl::ProcessBlockTxn(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (BlockFilesLoading()) {
        LogDebug(VLog::NET, "Unexpected blocktxn message received from peer %d\n", pfrom.GetId());
        return;
    }
    BlockTransactions resp;
    UnserializeBlockTxns(vRecv, resp);
    ProcessCompactBlockTxns(pfrom, peer, resp);
}

void PeerManagerImpl::ProcessCompactBlockTxns(CNode& pfrom, Peer& peer, const BlockTransactions& resp)
{
    auto pblock{std::make_shared<CBlock>()};
    {
        LOCK(::cs_main);
        auto [first, last] = mapBlocksInFlight.equal_range(resp.block_hash);
        const bool first_in_flight{first != last && first->second.first == pfrom.GetId()};
        PartiallyDownloadedBlock* partial{nullptr};
        for (auto it{first}; it != last; ++it) {
            if (it->second.first == pfrom.GetId() && it->second.second->partialBlock) {
                partial = it->second.second->partialBlock.get();
                break;
            }
        }
        if (!partial) {
            LogDebug(VLog::NET, "Peer %d sent us block transactions for block we weren't expecting\n", pfrom.GetId());
            return;
        }
        if (partial->header.IsNull()) {
            RemoveBlockRequest(resp.block_hash, pfrom.GetId());
            Misbehaving(peer, "previous compact block reconstruction attempt failed");
            LogDebug(VLog::NET, "Peer %d sent compact block transactions multiple times", pfrom.GetId());
            return;
        }
        const CBlockIndex* prev{m_chainman.m_blockman.LookupBlockIndex(partial->header.hashPrevBlock)};
        const int height{prev ? prev->nHeight + 1 : 0};
        const ReadStatus status{partial->FillBlock(*pblock, resp.txs, height >= m_chainparams.GetConsensus().nSegwitHeight)};
        if (status == ReadStatus::Invalid) {
            RemoveBlockRequest(resp.block_hash, pfrom.GetId());
            Misbehaving(peer, "invalid compact block/non-matching block transactions");
            return;
        }
        if (status == ReadStatus::Failed) {
            if (first_in_flight) {
                // The used partial block stays with the request: the full block comes under the same
                // download timer, and this peer cannot start another reconstruction of it.
                m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::GETDATA, CompactFetchInv(peer, resp.block_hash)));
            } else {
                RemoveBlockRequest(resp.block_hash, pfrom.GetId());
                LogDebug(VLog::NET, "Peer %d sent us a compact block but it failed to reconstruct, waiting on first download to complete\n",
                         pfrom.GetId());
            }
            return;
        }
        RemoveBlockRequest(resp.block_hash, pfrom.GetId());
        m_block_sources.emplace(resp.block_hash, std::make_pair(pfrom.GetId(), false));
    }
    SubmitReceivedBlock(pfrom, pblock, /*force_processing=*/true, /*min_pow_checked=*/true);
}

bool PeerManagerImpl::IsBlockRequestedFromOutbound(const uint256& hash)
{
    AssertLockHeld(::cs_main);
    auto [first, last] = mapBlocksInFlight.equal_range(hash);
    for (auto it{first}; it != last; ++it) {
        const PeerRef peer{GetPeerRef(it->second.first)};
        if (peer && !peer->m_inbound) return true;
    }
    return false;
}

// The extra transactions.

void PeerManagerImpl::AddToExtraTxPool(const CTransactionRef& tx, size_t usage)
{
    const uint32_t max_txs{m_opts.max_extra_txs};
    if (max_txs == 0) return;
    if (m_extra_txs.empty()) {
        m_extra_txs.resize(max_txs);
        m_extra_txs_sizes.assign(max_txs, 0);
    }
    // The sizes are kept beside the ring so that what leaves subtracts exactly what it added.
    if (m_extra_txs[m_extra_txs_next]) m_extra_txs_usage -= m_extra_txs_sizes[m_extra_txs_next];
    m_extra_txs[m_extra_txs_next] = tx;
    m_extra_txs_sizes[m_extra_txs_next] = usage;
    m_extra_txs_usage += usage;
    m_extra_txs_next = (m_extra_txs_next + 1) % max_txs;
    while (m_extra_txs_usage > m_opts.max_extra_txs_bytes) {
        if (m_extra_txs[m_extra_txs_next]) {
            m_extra_txs_usage -= m_extra_txs_sizes[m_extra_txs_next];
            m_extra_txs[m_extra_txs_next].reset();
            m_extra_txs_sizes[m_extra_txs_next] = 0;
        }
        m_extra_txs_next = (m_extra_txs_next + 1) % max_txs;
    }
}

std::vector<CInv> PeerManagerImpl::PendingGetData(NodeId nodeid)
{
    const PeerRef peer{GetPeerRef(nodeid)};
    if (!peer) return {};
    LOCK(peer->m_getdata_lock);
    return {peer->m_getdata_queue.begin(), peer->m_getdata_queue.end()};
}

PeerManagerTestAccess::CompactRelay PeerManagerImpl::GetCompactRelay()
{
    PeerManagerTestAccess::CompactRelay out;
    {
        LOCK(::cs_main);
        out.hb_peers.assign(m_hb_compact_peers.begin(), m_hb_compact_peers.end());
        out.last_fast_announce_height = m_last_fast_announce_height;
        for (const auto& [id, state] : m_node_states) {
            out.peer_flags.emplace(id, std::make_pair(state.m_sends_compact, state.m_wants_hb_compact));
        }
    }
    {
        LOCK(m_recent_block_lock);
        out.recent_block_hash = m_recent_block_hash;
        out.recent_block_txs = m_recent_block_txs ? m_recent_block_txs->size() : 0;
    }
    out.extra_txs = m_extra_txs;
    out.extra_txs_next = m_extra_txs_next;
    out.extra_txs_usage = m_extra_txs_usage;
    return out;
}

} // namespace peerman_detail

// Test access.

PeerManagerTestAccess::CompactRelay PeerManagerTestAccess::GetCompactRelay(PeerManager& peerman)
{
    return peerman_detail::PeermanImplOf(peerman).GetCompactRelay();
}

void PeerManagerTestAccess::MaybeSetPeerAsAnnouncingHeaderAndIDs(PeerManager& peerman, NodeId nodeid)
{
    LOCK(::cs_main);
    peerman_detail::PeermanImplOf(peerman).MaybeSetPeerAsAnnouncingHeaderAndIDs(nodeid);
}

void PeerManagerTestAccess::AddToExtraTxPool(PeerManager& peerman, const CTransactionRef& tx, size_t usage)
{
    peerman_detail::PeermanImplOf(peerman).AddToExtraTxPool(tx, usage);
}

std::vector<CInv> PeerManagerTestAccess::PendingGetData(PeerManager& peerman, NodeId nodeid)
{
    return peerman_detail::PeermanImplOf(peerman).PendingGetData(nodeid);
}

void PeerManagerTestAccess::NewPoWValidBlock(PeerManager& peerman, const CBlockIndex* pindex,
                                             const std::shared_ptr<const CBlock>& block)
{
    peerman_detail::PeermanImplOf(peerman).NewPoWValidBlock(pindex, block);
}
