// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <net_processing_impl.h>

#include <chain.h>
#include <validation.h>

// Header synchronisation and outbound eviction.

namespace peerman_detail {

// True until importing has stopped and the file index is ready. Headers messages are dropped,
// inventory starts no sync, and both the initial getheaders and the stale-tip check wait while
// this holds.
bool PeerManagerImpl::BlockFilesLoading() const
{
    return m_chainman.m_blockman.m_importing.load() || !m_chainman.m_blockman.m_files_indexed.load();
}

// Compares the tip's own timestamp, not its arrival time, with the clock. Were the spacing 600 s
// and the constant 20, the limit would be 12,000 s: a tip stamped 11,999 s ago passes, one stamped
// 12,000 s ago does not. Without a tip the answer is false.
bool PeerManagerImpl::TipCanDirectFetch()
{
    AssertLockHeld(::cs_main);
    const CBlockIndex* tip{m_chainman.ActiveChain().Tip()};
    if (!tip) return false;
    const int64_t spacing{m_chainparams.GetConsensus().nTargetSpacing};
    return tip->GetBlockTime() > GetTime<std::chrono::seconds>().count() - spacing * PEERMAN_DIRECT_FETCH_SPACINGS;
}

// Work a chain must reach before its headers are stored without a low-work sync first. It is the
// larger of the configured minimum and the tip's work less a margin of some blocks, so forks near
// the tip still qualify.
arith_uint256 PeerManagerImpl::AntiDoSWorkThreshold()
{
    AssertLockHeld(::cs_main);
    arith_uint256 near_chaintip_work{0};
    if (const CBlockIndex* tip{m_chainman.ActiveChain().Tip()}) {
        // The margin values the blocks at the tip's own work, which saves a walk back through the
        // chain.
        const arith_uint256 buffer{BlockIndexWork(*tip) * arith_uint256{static_cast<uint64_t>(PEERMAN_ANTI_DOS_TIP_BLOCKS)}};
        // The values are unsigned, so the margin is capped at the tip's total work. With a total
        // of 1000 and a margin of 1440 the result is 0 rather than a huge wrapped number; with a
        // total of 5000 it is 3560.
        near_chaintip_work = tip->nChainWork - std::min(buffer, tip->nChainWork);
    }
    return std::max(near_chaintip_work, m_chainman.MinimumChainWork());
}

// Throttles getheaders to one unanswered request per peer within the response time. Callers that
// have just had a usable answer reset m_last_getheaders_time, which lets the next request go at
// once. Returns true only if the message was pushed.
bool PeerManagerImpl::SendGetHeadersIfDue(CNode& pfrom, const CBlockLocator& locator, Peer& peer)
{
    const auto now{NodeClock::now()};
    if (now - peer.m_last_getheaders_time <= PEERMAN_HEADERS_RESPONSE_TIME) return false;
    m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::GETHEADERS, locator, uint256{}));
    peer.m_last_getheaders_time = now;
    return true;
}

// Retries the one hash this peer announced before we had its header. Once the index knows the
// block, it may become the peer's best known block and the pending slot is freed; until then
// nothing changes.
void PeerManagerImpl::ProcessBlockAvailability(NodeId nodeid)
{
    AssertLockHeld(::cs_main);
    NodeSyncState* state{Assert(NodeStateFor(nodeid))};
    if (state->m_last_unknown_block_hash.IsNull()) return;
    const CBlockIndex* pindex{m_chainman.m_blockman.LookupBlockIndex(state->m_last_unknown_block_hash)};
    if (pindex && pindex->nChainWork > 0) {
        // On equal work the block announced later wins.
        if (!state->m_best_known_block || pindex->nChainWork >= state->m_best_known_block->nChainWork) {
            state->m_best_known_block = pindex;
        }
        state->m_last_unknown_block_hash.SetNull();
    }
}

// Records that the peer has this block. The best known block moves only to equal or greater work,
// so an announcement of an old block does not lower it.
void PeerManagerImpl::UpdateBlockAvailability(NodeId nodeid, const uint256& hash)
{
    AssertLockHeld(::cs_main);
    NodeSyncState* state{Assert(NodeStateFor(nodeid))};
    // There is a single slot for an unknown hash, and it may be overwritten below. Resolving the
    // old one first keeps an announcement whose header has since arrived.
    ProcessBlockAvailability(nodeid);
    const CBlockIndex* pindex{m_chainman.m_blockman.LookupBlockIndex(hash)};
    if (pindex && pindex->nChainWork > 0) {
        if (!state->m_best_known_block || pindex->nChainWork >= state->m_best_known_block->nChainWork) {
            state->m_best_known_block = pindex;
        }
    } else {
        // Resolved once the header arrives.
        state->m_last_unknown_block_hash = hash;
    }
}

void PeerManagerImpl::ProcessHeaders(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (BlockFilesLoading()) {
        LogDebug(VLog::NET, "Unexpected headers message received from peer %d\n", pfrom.GetId());
        return;
    }
    const uint64_t count{ReadCompactSize(vRecv, /*range_check=*/false)};
    // The count comes from the peer and was read without a range check, so it must be bounded
    // here, before the vector is sized from it.
    if (count > m_opts.max_headers_result) {
        Misbehaving(peer, strprintf("headers message size = %u", count));
        return;
    }
    std::vector<CBlockHeader> headers(count);
    for (CBlockHeader& header : headers) {
        UnserializeBlockHeader(vRecv, header);
        // Reading the count moves the stream on to the next header; the value is discarded.
        ReadCompactSize(vRecv, /*range_check=*/false); // transaction count, always zero
    }
    ProcessHeadersMessage(pfrom, peer, std::move(headers), /*via_compact_block=*/false);
    // Runs after the message is handled, when the locks taken there are released, since the report
    // calls into the chainstate manager.
    ReportPresyncIfSignalled();
}

// Passes on the progress of the best pre-synchronisation. The exchange clears the signal as it
// reads it, so of several threads arriving together one reports. The figures are copied under
// m_presync_lock and reported after it is released.
void PeerManagerImpl::ReportPresyncIfSignalled()
{
    if (!m_presync_signal.exchange(false)) return;
    std::optional<PresyncStats> stats;
    {
        LOCK(m_presync_lock);
        auto it{m_presync_stats.find(m_presync_best_peer)};
        if (it != m_presync_stats.end()) stats = it->second;
    }
    // height_time is filled in the PRESYNC state only, so a sync that has moved on to a later
    // state yields no report.
    if (stats && stats->height_time) {
        m_chainman.ReportHeadersPresync(stats->work, stats->height_time->first, stats->height_time->second);
    }
}

// Runs the checks from cheap to costly: form of each header, links between them, difficulty
// against the parent, proof of work, then total work. What passes goes to header acceptance, and
// the peer's sync state and block downloads are updated from the last header.
void PeerManagerImpl::ProcessHeadersMessage(CNode& pfrom, Peer& peer, std::vector<CBlockHeader>&& headers,
                                            bool via_compact_block)
{
    const Consensus::Params& params{m_chainparams.GetConsensus()};
    const size_t nCount{headers.size()};

    if (nCount == 0) {
        // An empty answer ends whatever we asked for, a running pre-synchronisation included.
        LOCK(peer.m_low_work_sync_lock);
        if (peer.m_low_work_sync) {
            peer.m_low_work_sync.reset();
            LOCK(m_presync_lock);
            m_presync_stats.erase(pfrom.GetId());
        }
        // The request has been answered, so the throttle is lifted for the next one.
        peer.m_last_getheaders_time = {};
        return;
    }

    for (const CBlockHeader& header : headers) {
        if (!header.fHeaderV2) {
            Misbehaving(peer, "bad-header-version");
            return;
        }
        const std::optional<uint8_t> kind{WorkKindIndexOf(header, params)};
        if (!kind) {
            Misbehaving(peer, "bad-work-kind");
            return;
        }
        if (!CheckHeaderWorkKind(header, params)) {
            Misbehaving(peer, "bad-work-tail");
            return;
        }
        if (!ScaleFromBits(header.nBits, *kind, params)) {
            Misbehaving(peer, "bad-diffbits");
            return;
        }
    }
    // After this loop the batch is one unbroken chain, which lets the code below look up just the
    // first header's parent and treat the last header as the end. A single header has no link to
    // check.
    for (size_t i = 1; i < nCount; ++i) {
        if (headers[i].hashPrevBlock != GetBlockIdentity(headers[i - 1])) {
            Misbehaving(peer, "non-continuous headers sequence");
            return;
        }
    }

    // With an unknown parent there is nothing to compare the difficulty with, so next_work_ok
    // stays true and the proof of work is not computed here either. Such a batch is either taken
    // by a running low-work sync or ends in HandleUnconnectingHeaders.
    bool parent_known{false};
    bool next_work_ok{true};
    {
        LOCK(::cs_main);
        if (const CBlockIndex* chain_start{m_chainman.m_blockman.LookupBlockIndex(headers[0].hashPrevBlock)}) {
            parent_known = true;
            next_work_ok = CheckHeadersNextWork(headers.data(), nCount, chain_start, params);
        }
    }
    if (!next_work_ok) {
        Misbehaving(peer, "bad-diffbits");
        return;
    }
    // Proof of work on all cores, with the main lock free for everyone else.
    // The headers found valid are remembered, so their blocks are not digested again on arrival.
    if (parent_known && !CheckProofOfWorkBatch(std::span<const CBlockHeader>{headers}, params, &m_chainman.m_blockman.WorkMemo())) {
        Misbehaving(peer, "header with invalid proof of work");
        return;
    }

    bool already_validated_work{false};
    bool have_headers_sync{false};
    {
        LOCK(peer.m_low_work_sync_lock);
        // This may replace the contents of headers with those the sync releases, or with none.
        // From here on the vector need not match the message, while nCount still holds the
        // message's size.
        already_validated_work = IsContinuationOfLowWorkHeadersSync(peer, pfrom, headers);
        // The sync took the whole batch and has released nothing yet.
        if (headers.empty()) return;
        have_headers_sync = peer.m_low_work_sync != nullptr;
    }
    // Headers released by a pre-synchronisation come from earlier messages, whose parents were not
    // known when they arrived: their proof of work is left to header acceptance.
    const bool pow_checked{parent_known && !already_validated_work};

    // Looked up afresh, because headers may now begin elsewhere and ::cs_main was released since
    // the first lookup.
    const CBlockIndex* chain_start{
        WITH_LOCK(::cs_main, return m_chainman.m_blockman.LookupBlockIndex(headers[0].hashPrevBlock))};
    if (!chain_start) {
        HandleUnconnectingHeaders(pfrom, peer, headers);
        return;
    }

    // A connecting answer arrived. Without this reset the follow-up request for a full message
    // could be held back by the throttle.
    peer.m_last_getheaders_time = {};

    const CBlockIndex* last_received_header{nullptr};
    {
        LOCK(::cs_main);
        last_received_header = m_chainman.m_blockman.LookupBlockIndex(GetBlockIdentity(headers.back()));
        // A last header already on the best header chain or the active chain brings no new
        // low-work data to store, so the work threshold need not be applied. A known header on
        // some other branch does not get this exemption.
        if (last_received_header &&
            ((m_chainman.m_best_header && m_chainman.m_best_header->GetAncestor(last_received_header->nHeight) == last_received_header) ||
             m_chainman.ActiveChain().Includes(last_received_header))) {
            already_validated_work = true;
        }
    }
    // Peers with this permission skip the work threshold, not the checks above or the proof of
    // work.
    if (pfrom.HasPermission(NetPermissionFlags::NoBan)) already_validated_work = true;

    // True means the batch was handed to a new low-work sync or dropped; in both cases nothing is
    // left to accept.
    if (!already_validated_work && TryLowWorkHeadersSync(peer, pfrom, chain_start, headers)) return;

    // Must be settled before ProcessNewBlockHeaders, which may add the last header to the index;
    // afterwards a new header could not be told from a known one.
    const bool received_new_header{last_received_header == nullptr};

    BlockValidationState state;
    const CBlockIndex* pindexLast{nullptr};
    // Low-work batches have left by now or were exempted, hence min_pow_checked is true. check_pow
    // is false just for batches whose proof of work passed above, so it is not computed twice.
    if (!m_chainman.ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state, &pindexLast, /*check_pow=*/!pow_checked)) {
        if (state.IsInvalid()) {
            MaybePunishNodeForBlock(pfrom.GetId(), state, via_compact_block, "invalid header received");
            return;
        }
    }
    // A failure that is not marked invalid also reaches this point, and the code below
    // dereferences the pointer.
    Assume(pindexLast);
    if (!pindexLast) return;

    // A full message suggests the peer has more. The size of the message counts, not that of
    // headers, which a sync may have swapped. While a low-work sync is still running, it sends its
    // own requests.
    if (nCount == m_opts.max_headers_result && !have_headers_sync) {
        if (SendGetHeadersIfDue(pfrom, CBlockLocator{WITH_LOCK(::cs_main, return LocatorHashes(pindexLast))}, peer)) {
            LogDebug(VLog::NET, "more getheaders (%d) to end to peer=%d (startheight:%d)\n", pindexLast->nHeight,
                     pfrom.GetId(), peer.m_start_height.load());
        }
    }

    LOCK(::cs_main);
    UpdatePeerStateForReceivedHeaders(pfrom, peer, *pindexLast, received_new_header,
                                      nCount == m_opts.max_headers_result);
    HeadersDirectFetchBlocks(pfrom, peer, *pindexLast);
}

// Feeds the batch to the peer's running low-work sync, if there is one. The caller must hold
// m_low_work_sync_lock. On true, headers holds what the sync released, possibly nothing; on false
// it is unchanged and is handled like an ordinary message.
bool PeerManagerImpl::IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& pfrom, std::vector<CBlockHeader>& headers)
{
    if (!peer.m_low_work_sync) return false;
    HeadersSyncState::ProcessingResult result{
        peer.m_low_work_sync->ProcessNextHeaders(headers, headers.size() == m_opts.max_headers_result)};
    // Has to come before the request below, which the throttle would otherwise refuse.
    if (result.success) peer.m_last_getheaders_time = {};
    if (result.request_more) {
        const CBlockLocator locator{peer.m_low_work_sync->NextHeadersRequestLocator()};
        if (!locator.vHave.empty()) {
            SendGetHeadersIfDue(pfrom, locator, peer);
            LogDebug(VLog::NET, "more getheaders (from %s) to peer=%d\n", locator.vHave.front().ToString(), pfrom.GetId());
        }
    }

    // The sync has ended, whether it succeeded or not. Its object and its statistics go together,
    // so m_presync_stats lists running syncs only.
    if (peer.m_low_work_sync->GetState() == HeadersSyncState::State::FINAL) {
        peer.m_low_work_sync.reset();
        LOCK(m_presync_lock);
        m_presync_stats.erase(pfrom.GetId());
    } else {
        PresyncStats stats{.work = peer.m_low_work_sync->GetPresyncWork(), .height_time = std::nullopt};
        if (peer.m_low_work_sync->GetState() == HeadersSyncState::State::PRESYNC) {
            stats.height_time = std::make_pair(peer.m_low_work_sync->GetPresyncHeight(),
                                               peer.m_low_work_sync->GetPresyncTime());
        }
        LOCK(m_presync_lock);
        m_presync_stats[pfrom.GetId()] = stats;
        bool best_updated{false};
        auto best_it{m_presync_stats.find(m_presync_best_peer)};
        // Ending a sync erases its entry but leaves m_presync_best_peer as it was. A failed lookup
        // therefore means that the best peer is gone, and the remaining entries, this peer's
        // included, are scanned for a new one.
        if (best_it == m_presync_stats.end()) {
            NodeId best{-1};
            const PresyncStats* best_stats{nullptr};
            for (const auto& [id, entry] : m_presync_stats) {
                if (!best_stats || PresyncStatsGreater(entry, *best_stats)) {
                    best = id;
                    best_stats = &entry;
                }
            }
            m_presync_best_peer = best;
            best_updated = best == pfrom.GetId();
        } else if (best_it->first == pfrom.GetId() || PresyncStatsGreater(stats, best_it->second)) {
            m_presync_best_peer = pfrom.GetId();
            best_updated = true;
        }
        // Progress is signalled when this peer is the best one, so slower syncs do not trigger
        // reports. ReportPresyncIfSignalled picks the flag up later, without these locks.
        if (best_updated && stats.height_time) m_presync_signal = true;
    }

    if (result.success) headers.swap(result.pow_validated_headers);
    return result.success;
}

// Keeps headers of a chain with too little work out of the block index. Returns false when the
// work suffices and the caller should go on; otherwise it empties headers and returns true.
bool PeerManagerImpl::TryLowWorkHeadersSync(Peer& peer, CNode& pfrom, const CBlockIndex* chain_start,
                                            std::vector<CBlockHeader>& headers)
{
    // Adds the work the headers claim to that of the chain they extend. With 500 at chain_start,
    // 200 claimed and a threshold of 1000, the total of 700 is too low and the batch is not
    // stored.
    const arith_uint256 total_work{chain_start->nChainWork + CalculateHeadersWork(headers, m_chainparams.GetConsensus())};
    const arith_uint256 minimum_chain_work{WITH_LOCK(::cs_main, return AntiDoSWorkThreshold())};
    if (total_work >= minimum_chain_work) return false;

    // A full message may be the start of a longer chain that reaches the threshold later, so a
    // sync is begun. A shorter one is the end of what the peer has, and its total is already known
    // to be too low.
    if (headers.size() == m_opts.max_headers_result) {
        LOCK(peer.m_low_work_sync_lock);
        peer.m_low_work_sync = std::make_unique<HeadersSyncState>(peer.m_id, m_chainparams.GetConsensus(), chain_start,
                                                                  minimum_chain_work);
        // The first batch is the same message again; its result decides nothing here.
        (void)IsContinuationOfLowWorkHeadersSync(peer, pfrom, headers);
    } else {
        LogDebug(VLog::NET, "Ignoring low-work chain (height=%u) from peer=%d\n", chain_start->nHeight + headers.size(),
                 pfrom.GetId());
    }
    headers.clear();
    return true;
}

// The first header's parent is unknown. Asks for headers from our best header onwards to fill the
// gap, and notes the last announced hash for the peer.
void PeerManagerImpl::HandleUnconnectingHeaders(CNode& pfrom, Peer& peer, const std::vector<CBlockHeader>& headers)
{
    const auto [locator, best_height]{WITH_LOCK(::cs_main, return std::make_pair(
        CBlockLocator{LocatorHashes(m_chainman.m_best_header)},
        m_chainman.m_best_header ? m_chainman.m_best_header->nHeight : -1))};
    if (SendGetHeadersIfDue(pfrom, locator, peer)) {
        LogDebug(VLog::NET, "received header %s: missing prev block %s, sending getheaders (%d) to end (peer=%d)\n",
                 GetBlockIdentity(headers[0]).ToString(), headers[0].hashPrevBlock.ToString(), best_height, pfrom.GetId());
    }
    // The hash goes into the peer's pending slot if its header is unknown, and counts towards its
    // best known block once the gap is filled.
    WITH_LOCK(::cs_main, UpdateBlockAvailability(pfrom.GetId(), GetBlockIdentity(headers.back())));
    // Outbound-type peers are expected to serve a connecting chain; others may simply be behind.
    if (!pfrom.HasPermission(NetPermissionFlags::NoBan) && pfrom.PunishInvalidBlocks()) pfrom.m_disconnect = true;
}

void PeerManagerImpl::UpdatePeerStateForReceivedHeaders(CNode& pfrom, Peer& peer, const CBlockIndex& last_header,
                                                        bool received_new_header, bool may_have_more_headers)
{
    AssertLockHeld(::cs_main);
    (void)peer;
    NodeSyncState* nodestate{Assert(NodeStateFor(pfrom.GetId()))};
    UpdateBlockAvailability(pfrom.GetId(), last_header.GetBlockHash());
    const CBlockIndex* tip{m_chainman.ActiveChain().Tip()};
    const arith_uint256 tip_work{tip ? tip->nChainWork : arith_uint256{0}};
    // This time ranks full outbound peers in EvictExtraOutboundPeers. Repeating known headers or
    // sending a branch with no more work than our tip does not improve a peer's rank.
    if (received_new_header && last_header.nChainWork > tip_work) {
        nodestate->m_last_block_announce_time = GetTime<std::chrono::seconds>().count();
    }
    // A message that is not full ends the peer's chain. If that chain lacks the minimum work, the
    // peer cannot help the initial download, and its outbound slot is better given to another.
    // After a full message more work may still follow.
    if (m_chainman.IsInitialBlockDownload() && !may_have_more_headers && pfrom.IsOutboundOrBlockRelayConn() &&
        (!nodestate->m_best_known_block || nodestate->m_best_known_block->nChainWork < m_chainman.MinimumChainWork())) {
        LogInfo("outbound peer headers chain has insufficient work, %s\n", pfrom.DisconnectLogText(g_log_ips));
        pfrom.m_disconnect = true;
    }
    if (!pfrom.m_disconnect && pfrom.IsFullOutboundConn() && !pfrom.m_is_stale_outbound && nodestate->m_best_known_block) {
        // Protection exempts a peer from ConsiderEviction and from the surplus full outbound
        // eviction. The number of protected peers is capped so that some slots can still rotate,
        // and testing m_protected keeps a peer from being counted twice.
        if (m_outbound_peers_with_protect_from_disconnect < PEERMAN_MAX_OUTBOUND_PROTECTED &&
            nodestate->m_best_known_block->nChainWork >= tip_work && !nodestate->m_chain_sync.m_protected) {
            LogDebug(VLog::NET, "Protecting outbound peer=%d from eviction\n", pfrom.GetId());
            nodestate->m_chain_sync.m_protected = true;
            ++m_outbound_peers_with_protect_from_disconnect;
        }
    }
}

// Requests the blocks between the active chain and the last header straight away when our tip is
// recent. Three steps: walk back from the header to the fork, collect what is missing, then
// request it from the lowest block up.
void PeerManagerImpl::HeadersDirectFetchBlocks(CNode& pfrom, const Peer& peer, const CBlockIndex& last_header)
{
    AssertLockHeld(::cs_main);
    const CChain& active{m_chainman.ActiveChain()};
    const CBlockIndex* tip{active.Tip()};
    // Equal work is enough to go on; a branch with less work than the tip is not fetched this way.
    if (!TipCanDirectFetch() || !last_header.IsValid(BLOCK_VALID_TREE) || (last_header.nStatus & BLOCK_FAILED_MASK) ||
        (tip && tip->nChainWork > last_header.nChainWork)) {
        return;
    }
    const bool witness_peer{(peer.m_remote_services.load() & NODE_WITNESS) != 0};
    const int segwit_height{m_chainparams.GetConsensus().nSegwitHeight};
    std::vector<const CBlockIndex*> to_fetch;
    const CBlockIndex* walk{&last_header};
    // The walk may collect one block more than the limit. With a limit of 16 it stops at 17
    // entries, and if it is still off the active chain then, the branch is left to the other
    // download paths. Blocks that are skipped do not count.
    while (walk && !active.Includes(walk) && to_fetch.size() <= static_cast<size_t>(PEERMAN_MAX_BLOCKS_IN_TRANSIT_PER_PEER)) {
        // Leaves out blocks we have, blocks in flight from whichever peer, and blocks from the
        // segwit height on if this peer cannot serve witness data.
        if (!(walk->nStatus & BLOCK_HAVE_DATA) && !mapBlocksInFlight.contains(walk->GetBlockHash()) &&
            (walk->nHeight < segwit_height || witness_peer)) {
            to_fetch.push_back(walk);
        }
        walk = walk->pprev;
    }
    if (walk && !active.Includes(walk)) {
        LogDebug(VLog::NET, "Large reorg, won't direct fetch to %s (%d)\n", last_header.GetBlockHash().ToString(),
                 last_header.nHeight);
        return;
    }
    NodeSyncState* nodestate{Assert(NodeStateFor(pfrom.GetId()))};
    std::vector<CInv> vGetData;
    // The list runs from the newest block back, so it is read in reverse: parents are requested
    // before their children and can be connected as they arrive.
    for (auto it{to_fetch.rbegin()}; it != to_fetch.rend(); ++it) {
        // Blocks requested earlier from this peer use up the same allowance, so fewer than the
        // collected blocks may be asked for.
        if (nodestate->m_blocks_in_flight.size() >= static_cast<size_t>(PEERMAN_MAX_BLOCKS_IN_TRANSIT_PER_PEER)) break;
        vGetData.emplace_back(witness_peer ? uint32_t{INV_WITNESS_BLOCK} : uint32_t{INV_BLOCK}, (*it)->GetBlockHash());
        AddBlockInFlight(pfrom.GetId(), *it);
        LogDebug(VLog::NET, "Requesting block %s from  peer=%d\n", (*it)->GetBlockHash().ToString(), pfrom.GetId());
    }
    if (vGetData.size() > 1) {
        LogDebug(VLog::NET, "Downloading blocks toward %s (%d) via headers direct fetch\n",
                 last_header.GetBlockHash().ToString(), last_header.nHeight);
    }
    if (vGetData.empty()) return;
    // The block was marked in flight above, so a map size of 1 means that nothing else is being
    // downloaded. A compact block is rebuilt largely from the mempool, which is of little use when
    // incoming transactions are ignored.
    if (!m_opts.ignore_incoming_txs && nodestate->m_sends_compact && vGetData.size() == 1 && mapBlocksInFlight.size() == 1 &&
        last_header.pprev && last_header.pprev->IsValid(BLOCK_VALID_CHAIN) && !(last_header.pprev->nStatus & BLOCK_FAILED_MASK)) {
        // The only block on the way: a compact block may arrive faster than the whole one.
        vGetData[0] = CInv{INV_CMPCT_BLOCK, vGetData[0].hash};
    }
    m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::GETDATA, vGetData));
}

// Block announcements are answered with getheaders rather than a direct block request, so the
// block itself is fetched once its header is known. If several unknown blocks are announced, the
// last one counts.
void PeerManagerImpl::ProcessBlockInv(CNode& pfrom, Peer& peer, const std::vector<CInv>& invs,
                                      const std::atomic<bool>& interrupt)
{
    LOCK(::cs_main);
    std::optional<uint256> best_block;
    for (const CInv& inv : invs) {
        if (interrupt) return;
        if (inv.type != INV_BLOCK) continue;
        const bool have{m_chainman.m_blockman.LookupBlockIndex(inv.hash) != nullptr};
        LogDebug(VLog::NET, "got inv: %s  %s peer=%d\n", inv.ToString(), have ? "have" : "new", pfrom.GetId());
        // Done for known blocks too, as it shows what the peer can serve.
        UpdateBlockAvailability(pfrom.GetId(), inv.hash);
        if (!have && !BlockFilesLoading() && !mapBlocksInFlight.contains(inv.hash)) best_block = inv.hash;
    }
    if (!best_block) return;
    NodeSyncState* state{Assert(NodeStateFor(pfrom.GetId()))};
    // A peer we already sync from is asked whenever the throttle allows. Another peer gets one
    // such chance, and not for a hash that has just been used: if ten idle peers announce the same
    // new block in a row, the first is asked and the other nine are passed over.
    if (state->m_sync_started || (!peer.m_inv_getheaders_sent && *best_block != m_last_inv_sync_trigger)) {
        if (SendGetHeadersIfDue(pfrom, CBlockLocator{LocatorHashes(m_chainman.m_best_header)}, peer)) {
            LogDebug(VLog::NET, "getheaders (%d) %s to peer=%d\n",
                     m_chainman.m_best_header ? m_chainman.m_best_header->nHeight : -1, best_block->ToString(),
                     pfrom.GetId());
        }
        if (!state->m_sync_started) {
            peer.m_inv_getheaders_sent = true;
            m_last_inv_sync_trigger = *best_block;
        }
    }
}

void PeerManagerImpl::MaybeSendInitialGetHeaders(CNode& pto, Peer& peer, std::chrono::microseconds now)
{
    AssertLockHeld(::cs_main);
    // Without a best header yet, the active tip serves as the starting point.
    if (!m_chainman.m_best_header) m_chainman.m_best_header = m_chainman.ActiveChain().Tip();
    if (!m_chainman.m_best_header) return;
    NodeSyncState* state{Assert(NodeStateFor(pto.GetId()))};
    const ServiceFlags services{peer.m_remote_services.load()};
    const bool serves_blocks{(services & (NODE_NETWORK | NODE_NETWORK_LIMITED)) != 0};
    // Preferred peers qualify at once. Others that serve blocks step in when no preferred peer
    // exists or nothing is being downloaded.
    const bool sync_candidate{state->m_preferred_download ||
                              (serves_blocks && !pto.IsAddrFetchConn() &&
                               (m_num_preferred_download_peers == 0 || mapBlocksInFlight.empty()))};
    if (state->m_sync_started || !serves_blocks || BlockFilesLoading()) return;
    const CBlockIndex* best{m_chainman.m_best_header};
    const auto now_s{std::chrono::duration_cast<std::chrono::seconds>(now)};
    // While our headers are old, one candidate at a time is used, which avoids fetching the same
    // long chain from many peers. Once the best header is recent, the other block-serving peers
    // are asked as well.
    if ((m_sync_started_count == 0 && sync_candidate) ||
        std::chrono::seconds{best->GetBlockTime()} > now_s - PEERMAN_HEADERS_CAUGHT_UP_AGE) {
        // Starting one block back means a peer with the same best header still has a header to
        // send, so its answer is not empty and shows what it has.
        const CBlockIndex* start{best->pprev ? best->pprev : best};
        if (SendGetHeadersIfDue(pto, CBlockLocator{LocatorHashes(start)}, peer)) {
            LogDebug(VLog::NET, "initial getheaders (%d) to peer=%d (startheight:%d)\n", start->nHeight, pto.GetId(),
                     peer.m_start_height.load());
            // Set only if the request went out; a throttled peer is tried again on a later call.
            state->m_sync_started = true;
            const int64_t behind{now_s.count() - best->GetBlockTime()};
            // The allowance grows with the number of headers expected. A best header 6,000 s old
            // at a spacing of 600 s adds ten times the per-header time to the base.
            peer.m_headers_deadline = now + PEERMAN_HEADERS_DOWNLOAD_TIMEOUT_BASE +
                                      PEERMAN_HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER * (behind / m_chainparams.GetConsensus().nTargetSpacing);
            ++m_sync_started_count;
        }
    }
}

// Watches the deadline set by MaybeSendInitialGetHeaders. Returns true only when it has marked the
// peer for disconnection. A deadline of max() means that none is running.
bool PeerManagerImpl::CheckHeadersSyncDeadline(CNode& pto, Peer& peer, std::chrono::microseconds now)
{
    AssertLockHeld(::cs_main);
    NodeSyncState* state{Assert(NodeStateFor(pto.GetId()))};
    if (!state->m_sync_started || peer.m_headers_deadline == std::chrono::microseconds::max()) return false;
    const CBlockIndex* best{m_chainman.m_best_header};
    if (best && std::chrono::seconds{best->GetBlockTime()} >
                    std::chrono::duration_cast<std::chrono::seconds>(now) - PEERMAN_HEADERS_CAUGHT_UP_AGE) {
        // The headers have caught up, so this peer no longer has a deadline to meet.
        peer.m_headers_deadline = std::chrono::microseconds::max();
        return false;
    }
    // The flag is subtracted as 0 or 1 to leave the other preferred peers: with 3 in total and
    // this peer among them, 2 remain and the timeout applies.
    if (now > peer.m_headers_deadline && m_sync_started_count == 1 &&
        m_num_preferred_download_peers - state->m_preferred_download >= 1) {
        // Only the sole headers source is timed out, and only when another peer can take over.
        if (!pto.HasPermission(NetPermissionFlags::NoBan)) {
            LogInfo("Timeout downloading headers, %s\n", pto.DisconnectLogText(g_log_ips));
            pto.m_disconnect = true;
            return true;
        }
        LogInfo("Timeout downloading headers from noban peer, not %s\n", pto.DisconnectLogText(g_log_ips));
        // The peer stays connected but gives up its role. With the count lowered,
        // MaybeSendInitialGetHeaders can start a sync again and set a new deadline.
        state->m_sync_started = false;
        --m_sync_started_count;
        peer.m_headers_deadline = 0us;
    }
    return false;
}

// Gives an outbound peer that lags behind our tip time to catch up, then one direct question, then
// disconnects it. With waits of 1,200 s and 120 s, for example, a peer found behind at 0 is asked
// at 1,201 and dropped at 1,322 if it shows no progress.
void PeerManagerImpl::ConsiderEviction(CNode& pto, Peer& peer, std::chrono::seconds time_in_seconds)
{
    AssertLockHeld(::cs_main);
    NodeSyncState& state{*Assert(NodeStateFor(pto.GetId()))};
    if (state.m_chain_sync.m_protected || !(pto.IsFullOutboundConn() || pto.IsBlockOnlyConn()) || !state.m_sync_started) {
        return;
    }
    const CBlockIndex* tip{m_chainman.ActiveChain().Tip()};
    const arith_uint256 tip_work{tip ? tip->nChainWork : arith_uint256{0}};
    if (state.m_best_known_block && state.m_best_known_block->nChainWork >= tip_work) {
        // The peer has caught up, so the wait ends and a later lag starts from the beginning.
        if (state.m_chain_sync.m_deadline != 0s) {
            state.m_chain_sync.m_deadline = 0s;
            state.m_chain_sync.m_work_header = nullptr;
            state.m_chain_sync.m_getheaders_sent = false;
        }
    } else if (state.m_chain_sync.m_deadline == 0s ||
               (state.m_chain_sync.m_work_header && state.m_best_known_block &&
                state.m_best_known_block->nChainWork >= state.m_chain_sync.m_work_header->nChainWork)) {
        // The peer caught up with the previous benchmark (or none was set): a new wait against our tip.
        state.m_chain_sync.m_deadline = time_in_seconds + PEERMAN_CHAIN_SYNC_TIMEOUT;
        // The benchmark stays fixed during the wait. A peer that follows the chain with some delay
        // meets it and gets a new wait, even though our tip has moved on.
        state.m_chain_sync.m_work_header = tip;
        state.m_chain_sync.m_getheaders_sent = false;
    } else if (state.m_chain_sync.m_deadline > 0s && time_in_seconds > state.m_chain_sync.m_deadline) {
        const std::string best_known{state.m_best_known_block ? state.m_best_known_block->GetBlockHash().ToString() : "<none>"};
        if (state.m_chain_sync.m_getheaders_sent) {
            LogInfo("Outbound peer has old chain, best known block = %s, %s\n", best_known,
                    pto.DisconnectLogText(g_log_ips));
            pto.m_disconnect = true;
        } else {
            const CBlockIndex* work_header{Assert(state.m_chain_sync.m_work_header)};
            // The locator starts at the benchmark's parent, so a peer that has the benchmark can
            // reply with at least that header.
            SendGetHeadersIfDue(pto, CBlockLocator{LocatorHashes(work_header->pprev)}, peer);
            LogDebug(VLog::NET,
                     "sending getheaders to outbound peer=%d to verify chain work (current best known block:%s, benchmark blockhash: %s)\n",
                     pto.GetId(), best_known, work_header->GetBlockHash().ToString());
            state.m_chain_sync.m_getheaders_sent = true;
            state.m_chain_sync.m_deadline = time_in_seconds + PEERMAN_CHAIN_SYNC_RESPONSE_TIME;
        }
    }
}

// Drops at most one surplus peer of each kind per call. Block-relay-only peers are judged by their
// last block, full outbound peers by their last announcement of a better chain.
void PeerManagerImpl::EvictExtraOutboundPeers(std::chrono::seconds now)
{
    AssertLockHeld(::cs_main);
    if (m_connman.GetExtraBlockRelayCount() > 0) {
        std::pair<NodeId, std::chrono::seconds> youngest{-1, 0s}, next_youngest{-1, 0s};
        m_connman.ForEachNode([&](CNode* pnode) {
            if (!pnode->IsBlockOnlyConn() || pnode->m_disconnect || pnode->m_is_stale_outbound) return;
            // The runner-up is kept by shifting the old maximum, which relies on nodes being
            // visited in ascending id order: 3, 7, 9 leaves 9 and 7. If 9 has the later block
            // time, 7 is chosen; on a tie, 9 is.
            if (pnode->GetId() > youngest.first) {
                next_youngest = youngest;
                youngest = {pnode->GetId(), pnode->m_last_block_time.load()};
            }
        });
        NodeId to_disconnect{youngest.first};
        if (youngest.second > next_youngest.second) {
            // The youngest brought us a block more recently: keep it.
            to_disconnect = next_youngest.first;
        }
        m_connman.ForNode(to_disconnect, [&](CNode* pnode) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            AssertLockHeld(::cs_main);
            const NodeSyncState* node_state{NodeStateFor(pnode->GetId())};
            // A peer connected for too short a time has had no fair chance, and dropping one with
            // blocks in flight would waste the download. The next call chooses again.
            if (!node_state || (now - pnode->m_connected >= PEERMAN_MINIMUM_CONNECT_TIME && node_state->m_blocks_in_flight.empty())) {
                pnode->m_disconnect = true;
                LogDebug(VLog::NET, "disconnecting extra block-relay-only peer=%d (last block received at time %d)\n",
                         pnode->GetId(), pnode->m_last_block_time.load().count());
                return true;
            }
            LogDebug(VLog::NET, "keeping block-relay-only peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                     pnode->GetId(), pnode->m_connected.count(), node_state->m_blocks_in_flight.size());
            return false;
        });
    }

    if (m_connman.GetExtraFullOutboundCount() > 0) {
        NodeId worst_peer{-1};
        int64_t oldest_block_announcement{std::numeric_limits<int64_t>::max()};
        m_connman.ForEachNode([&](CNode* pnode) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            AssertLockHeld(::cs_main);
            if (!pnode->IsFullOutboundConn() || pnode->m_disconnect || pnode->m_is_stale_outbound) return;
            const NodeSyncState* state{NodeStateFor(pnode->GetId())};
            if (!state || state->m_chain_sync.m_protected) return;
            // The last full outbound connection on a network is kept, however poor its record, so
            // that the node does not lose its view of that network.
            if (!m_connman.HasMultipleFullOutboundOnNetwork(pnode->ConnectedThroughNetwork())) return;
            // The oldest announcement loses, and among equals the higher id. With times of 500 for
            // peer 4 and 0 for peers 6 and 9, peer 9 is chosen. Starting from the maximum lets the
            // first eligible peer become the candidate.
            if (state->m_last_block_announce_time < oldest_block_announcement ||
                (state->m_last_block_announce_time == oldest_block_announcement && pnode->GetId() > worst_peer)) {
                worst_peer = pnode->GetId();
                oldest_block_announcement = state->m_last_block_announce_time;
            }
        });
        if (worst_peer != -1) {
            const bool disconnected{m_connman.ForNode(worst_peer, [&](CNode* pnode) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
                AssertLockHeld(::cs_main);
                const NodeSyncState& state{*Assert(NodeStateFor(pnode->GetId()))};
                if (now - pnode->m_connected > PEERMAN_MINIMUM_CONNECT_TIME && state.m_blocks_in_flight.empty()) {
                    LogDebug(VLog::NET, "disconnecting extra outbound peer=%d (last block announcement received at time %d)\n",
                             pnode->GetId(), oldest_block_announcement);
                    pnode->m_disconnect = true;
                    return true;
                }
                LogDebug(VLog::NET, "keeping outbound peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                         pnode->GetId(), pnode->m_connected.count(), state.m_blocks_in_flight.size());
                return false;
            })};
            // The surplus is gone; no further peer is needed until the tip looks stale again.
            if (disconnected) m_connman.SetTryNewOutboundPeer(false);
        }
    }
}

bool PeerManagerImpl::TipMayBeStale()
{
    AssertLockHeld(::cs_main);
    const auto now{GetTime<std::chrono::seconds>()};
    // Zero means no tip update has been recorded, so the age is counted from this first call
    // instead of from the epoch.
    if (m_last_tip_update.load() == 0s) m_last_tip_update = now;
    const std::chrono::seconds stale_age{m_chainparams.GetConsensus().nTargetSpacing * PEERMAN_STALE_TIP_SPACINGS};
    // A block on its way suggests that the tip is about to move, so a stale tip also requires that
    // nothing is in flight. At 600 s and three spacings, the tip would have to be more than 1,800
    // s old.
    return m_last_tip_update.load() < now - stale_age && mapBlocksInFlight.empty();
}

// Eviction runs on each call, the stale-tip check on its own longer interval. A stale tip permits
// an extra outbound peer, whose surplus the eviction step removes on a later call; a tip found
// fresh again withdraws the permission.
void PeerManagerImpl::CheckForStaleTipAndEvictPeers()
{
    LOCK(::cs_main);
    const auto now{GetTime<std::chrono::seconds>()};
    EvictExtraOutboundPeers(now);
    if (now > m_next_stale_tip_check) {
        if (!BlockFilesLoading() && m_connman.GetNetworkActive() && m_connman.GetUseAddrmanOutgoing() && TipMayBeStale()) {
            LogInfo("Potential stale tip detected, will try using extra outbound peer (last tip update: %d seconds ago)\n",
                    (now - m_last_tip_update.load()).count());
            m_connman.SetTryNewOutboundPeer(true);
        } else if (m_connman.GetTryNewOutboundPeer()) {
            m_connman.SetTryNewOutboundPeer(false);
        }
        m_next_stale_tip_check = now + PEERMAN_STALE_CHECK_INTERVAL;
    }
    // Happens once, when the tip first becomes recent; the flag is not cleared here.
    if (!m_initial_sync_finished && TipCanDirectFetch()) {
        m_connman.StartExtraBlockRelayPeers();
        m_initial_sync_finished = true;
    }
}

void PeerManagerImpl::StartScheduledTasks(CScheduler& scheduler)
{
    // The task captures this, so the object must outlive the scheduler's last run of it.
    scheduler.scheduleEvery([this] { CheckForStaleTipAndEvictPeers(); },
                            std::chrono::duration_cast<std::chrono::milliseconds>(PEERMAN_EXTRA_PEER_CHECK_INTERVAL));
    ScheduleUnbroadcastRetry(scheduler);
    // A block set aside while the node started waits for peers from now on, when they can connect.
    LOCK(::cs_main);
    // Stored without ownership, and set before the loop so that the waits started there can find
    // the scheduler. The lock also covers m_lost_blocks.
    m_scheduler = &scheduler;
    for (auto& [_, lost] : m_lost_blocks) StartLostBlockWait(lost);
}

// Copies the sync state of one peer for tests. The locks are taken one after another, never
// nested, so the fields may come from slightly different moments. An unknown peer gives the
// default values with registered unset.
PeerManagerTestAccess::HeaderSync PeerManagerImpl::GetHeaderSync(NodeId nodeid)
{
    PeerManagerTestAccess::HeaderSync out;
    PeerRef peer{GetPeerRef(nodeid)};
    if (!peer) return out;
    out.registered = true;
    out.headers_deadline = peer->m_headers_deadline;
    // A default time point is the value the reset code writes, so it reads as no request
    // outstanding.
    out.has_getheaders_time = peer->m_last_getheaders_time != NodeClock::time_point{};
    out.low_work_sync = WITH_LOCK(peer->m_low_work_sync_lock, return peer->m_low_work_sync != nullptr);
    {
        LOCK(::cs_main);
        if (const NodeSyncState* state{NodeStateFor(nodeid)}) {
            out.sync_started = state->m_sync_started;
            out.best_known_block = state->m_best_known_block;
            out.chain_sync_deadline = state->m_chain_sync.m_deadline;
            out.chain_sync_work_header = state->m_chain_sync.m_work_header;
            out.chain_sync_getheaders_sent = state->m_chain_sync.m_getheaders_sent;
            out.chain_sync_protected = state->m_chain_sync.m_protected;
            out.last_block_announce_time = state->m_last_block_announce_time;
        }
    }
    LOCK(m_presync_lock);
    out.presync_best_peer = m_presync_best_peer;
    out.has_presync_stats = m_presync_stats.contains(nodeid);
    return out;
}

} // namespace peerman_detail

// Forwards to the method above, which takes its own locks; the caller should not hold them.
PeerManagerTestAccess::HeaderSync PeerManagerTestAccess::GetHeaderSync(PeerManager& peerman, NodeId nodeid)
{
    return peerman_detail::PeermanImplOf(peerman).GetHeaderSync(nodeid);
}

void PeerManagerTestAccess::SetSyncStarted(PeerManager& peerman, NodeId nodeid)
{
    peerman_detail::PeermanImplOf(peerman).SetSyncStartedForTest(nodeid);
}
