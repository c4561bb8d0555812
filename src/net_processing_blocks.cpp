// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <net_processing_impl.h>

#include <chain.h>
#include <kernel/notifications_interface.h>
#include <validation.h>

// Block download and block announcement.

namespace peerman_detail {

namespace {

// True for a peer that advertises NODE_NETWORK_LIMITED without NODE_NETWORK. A peer with both bits
// counts as full, and one with neither is not limited either, so a false result alone does not
// mean that blocks can be had from it: PeermanCanServeBlocks answers that.
bool PeermanIsLimitedPeer(const Peer& peer)
{
    const ServiceFlags services{peer.m_remote_services.load()};
    return (services & NODE_NETWORK_LIMITED) && !(services & NODE_NETWORK);
}

// Either bit is enough here. How deep below its tip a limited peer may be asked is checked
// separately, against PEERMAN_LIMITED_SERVE_DEPTH.
bool PeermanCanServeBlocks(const Peer& peer)
{
    return (peer.m_remote_services.load() & (NODE_NETWORK | NODE_NETWORK_LIMITED)) != 0;
}

/** Whether the peer's best known chain holds the block. */
bool PeerChainHolds(const NodeSyncState& state, const CBlockIndex& index) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    // Index entries are compared by pointer at the block's own height, so a best known block on
    // another branch yields a different entry there and does not match. A peer with no best known
    // block holds nothing as far as we know.
    return state.m_best_known_block && state.m_best_known_block->GetAncestor(index.nHeight) == &index;
}

} // namespace

// In-flight bookkeeping.

bool PeerManagerImpl::BlockRequested(NodeId nodeid, const CBlockIndex& block, std::list<QueuedBlock>::iterator* out)
{
    // A request is kept in two linked places: an entry in the peer's own list and one in
    // mapBlocksInFlight that stores the peer and an iterator to that entry. Several peers may hold
    // the same hash, but each at most once: a repeat returns false and changes nothing. With out
    // given, the caller gets the entry either way, and a new entry also carries a
    // PartiallyDownloadedBlock.
    AssertLockHeld(::cs_main);
    NodeSyncState* state{NodeStateFor(nodeid)};
    Assert(state != nullptr);
    const uint256& hash{block.GetBlockHash()};

    auto [first, last] = mapBlocksInFlight.equal_range(hash);
    for (auto it{first}; it != last; ++it) {
        if (it->second.first == nodeid) {
            if (out) *out = it->second.second;
            return false;
        }
    }
    // Nothing of this hash is left for the peer at this point; the call keeps the counters exact
    // should that ever change.
    RemoveBlockRequest(hash, nodeid);

    // New entries go to the end, so the front of the list is the oldest request, the one the
    // download timeout reports. List iterators survive the removal of other entries, which is what
    // allows the map to store them.
    auto it{state->m_blocks_in_flight.insert(
        state->m_blocks_in_flight.end(),
        QueuedBlock{&block, out ? std::make_unique<PartiallyDownloadedBlock>(&m_mempool, IsBlockMutated) : nullptr})};
    // A size of one means the peer was idle until now. Three requests in a row therefore start the
    // clock and raise m_peers_downloading_from only on the first; RemoveBlockRequest lowers the
    // counter when the list becomes empty again.
    if (state->m_blocks_in_flight.size() == 1) {
        state->m_download_start = GetTime<std::chrono::microseconds>();
        ++m_peers_downloading_from;
    }
    mapBlocksInFlight.emplace(hash, std::make_pair(nodeid, it));
    if (out) *out = it;
    return true;
}

// Drops the request of one peer, or those of all peers when from_peer is empty. If nothing
// matches, nothing changes, so callers need not check first. List, map, download clock and peer
// counter are updated together here; erasing from just one of them would leave dangling iterators
// or a wrong count.
void PeerManagerImpl::RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer)
{
    AssertLockHeld(::cs_main);
    auto [first, last] = mapBlocksInFlight.equal_range(hash);
    while (first != last) {
        const auto [nodeid, list_it] = first->second;
        if (from_peer && nodeid != *from_peer) {
            ++first;
            continue;
        }
        NodeSyncState* state{NodeStateFor(nodeid)};
        Assert(state != nullptr);
        // This comparison has to come before the erase below, which invalidates list_it. With A
        // and B in flight, dropping B leaves the clock alone, while dropping A restarts it so that
        // B gets a full period of its own.
        if (state->m_blocks_in_flight.begin() == list_it) {
            // The next block starts downloading now, not when it was asked for.
            state->m_download_start = std::max(state->m_download_start, GetTime<std::chrono::microseconds>());
        }
        state->m_blocks_in_flight.erase(list_it);
        if (state->m_blocks_in_flight.empty()) --m_peers_downloading_from;
        // Removing a request may let the download window move, so the peer is no longer held to be
        // stalling. RequestBlocks sets the mark again if it still is.
        state->m_stall_start = 0us;
        first = mapBlocksInFlight.erase(first);
    }
}

// Counts the peers asked for the block, since a peer appears at most once per hash.
size_t PeerManagerImpl::InFlightCount(const uint256& hash) const
{
    AssertLockHeld(::cs_main);
    return mapBlocksInFlight.count(hash);
}

// A header counts as known if it lies on the chain of the peer's best known block or on that of
// the last header we sent it, even if the peer never confirmed the latter. pindex must not be
// null.
bool PeerManagerImpl::PeerHasHeader(const NodeSyncState& state, const CBlockIndex* pindex) const
{
    AssertLockHeld(::cs_main);
    if (state.m_best_known_block && pindex == state.m_best_known_block->GetAncestor(pindex->nHeight)) return true;
    if (state.m_best_header_sent && pindex == state.m_best_header_sent->GetAncestor(pindex->nHeight)) return true;
    return false;
}

// Block selection.

void PeerManagerImpl::FindNextBlocksToDownload(const Peer& peer, unsigned int count,
                                               std::vector<const CBlockIndex*>& blocks, NodeId& staller)
{
    // Appends up to count blocks that this peer has and we lack, going up from the last block both
    // chains share. If nothing can be fetched because another peer holds up the window, staller is
    // set to that peer; otherwise it is left as it was.
    AssertLockHeld(::cs_main);
    if (count == 0) return;
    blocks.reserve(blocks.size() + count);
    NodeSyncState* state{Assert(NodeStateFor(peer.m_id))};

    ProcessBlockAvailability(peer.m_id);
    const CChain& active{m_chainman.ActiveChain()};
    const CBlockIndex* tip{active.Tip()};
    // A chain with less work than our tip, or less than the configured minimum, is not worth
    // fetching. Equal work passes. The tip may be null, in which case only the minimum counts.
    if (state->m_best_known_block == nullptr ||
        (tip && state->m_best_known_block->nChainWork < tip->nChainWork) ||
        state->m_best_known_block->nChainWork < m_chainman.MinimumChainWork()) {
        return;
    }

    const CBlockIndex* snap_base{m_chainman.GetSnapshotBaseBlock()};
    if (snap_base && state->m_best_known_block->GetAncestor(snap_base->nHeight) != snap_base) {
        LogDebug(VLog::NET, "Not downloading blocks from peer=%d, which doesn't have the snapshot block in its best chain.\n",
                 peer.m_id);
        return;
    }

    // This is only a first guess, taken from our chain at the lower of the two heights. Say our
    // tip is at 100 and the peer's chain reaches 120 but left ours at 90: the guess is our block
    // 100, and LastCommonAncestor then brings it down to 90.
    if (state->m_last_common_block == nullptr || (snap_base && state->m_last_common_block->nHeight < snap_base->nHeight)) {
        state->m_last_common_block = active[std::min(state->m_best_known_block->nHeight, active.Height())];
    }
    // The last common block only ever moves down to where the peer's best chain leaves ours.
    if (state->m_last_common_block) {
        state->m_last_common_block = LastCommonAncestor(state->m_last_common_block, state->m_best_known_block);
    }
    // Equal means that the peer has nothing beyond the shared part. Null remains when our active
    // chain had no block to start from.
    if (state->m_last_common_block == state->m_best_known_block || state->m_last_common_block == nullptr) return;

    // The window is fixed from the starting block for this call, although CollectBlocksToFetch may
    // move m_last_common_block upwards meanwhile. The next call then starts higher, with a window
    // that has moved along.
    const CBlockIndex* walk{state->m_last_common_block};
    CollectBlocksToFetch(blocks, peer, *state, walk, count, walk->nHeight + PEERMAN_BLOCK_DOWNLOAD_WINDOW, &active,
                         &staller);
}

// Fills blocks up to count entries in total, counting those already there, with blocks between
// from_tip and target_block. Without an active chain the walk leaves m_last_common_block alone,
// and without a staller it blames no peer, so the background download does not disturb the state
// of the main one.
void PeerManagerImpl::TryDownloadingHistoricalBlocks(const Peer& peer, unsigned int count,
                                                     std::vector<const CBlockIndex*>& blocks,
                                                     const CBlockIndex* from_tip, const CBlockIndex* target_block)
{
    AssertLockHeld(::cs_main);
    Assert(from_tip);
    Assert(target_block);
    if (blocks.size() >= count) return;
    blocks.reserve(count);
    NodeSyncState* state{NodeStateFor(peer.m_id)};
    Assert(state != nullptr);
    if (state->m_best_known_block == nullptr ||
        state->m_best_known_block->GetAncestor(target_block->nHeight) != target_block) {
        return;
    }
    CollectBlocksToFetch(blocks, peer, *state, from_tip, count,
                         std::min<int>(from_tip->nHeight + PEERMAN_BLOCK_DOWNLOAD_WINDOW, target_block->nHeight),
                         /*active_chain=*/nullptr, /*staller=*/nullptr);
}

// Appends blocks in rising height until blocks holds count entries. The peer's best known block
// must be set and walk must be one of its ancestors, or the parent walk below would not meet it.
// In the inner loop, continue passes over one block, while return ends the search because nothing
// higher is of use either.
void PeerManagerImpl::CollectBlocksToFetch(std::vector<const CBlockIndex*>& blocks, const Peer& peer,
                                           NodeSyncState& state, const CBlockIndex* walk, unsigned int count,
                                           int window_end, const CChain* active_chain, NodeId* staller)
{
    AssertLockHeld(::cs_main);
    // The walk looks one block past the window on purpose. With a window ending at 200 and a peer
    // at 500 the limit is 201: block 200 may still be requested, while 201 only serves to find out
    // that the window is blocked.
    const int max_height{std::min<int>(state.m_best_known_block->nHeight, window_end + 1)};
    const bool limited{PeermanIsLimitedPeer(peer)};
    const bool witness_peer{(peer.m_remote_services.load() & NODE_WITNESS) != 0};
    const int segwit_height{m_chainparams.GetConsensus().nSegwitHeight};
    NodeId waiting_for{-1};
    std::vector<const CBlockIndex*> scratch;

    while (walk->nHeight < max_height) {
        // One skip-list lookup per batch, then a walk back along the parents.
        const int n{std::min<int>(max_height - walk->nHeight,
                                  std::max<int>(static_cast<int>(count) - static_cast<int>(blocks.size()),
                                                PEERMAN_BLOCK_COLLECT_BATCH))};
        // With walk at 100, a limit of 105 and room for more, n is 5: walk jumps to block 105, and
        // the loop below fills scratch from the back, giving 101 to 105 in rising order. Walk
        // itself then stands at the start of the next batch.
        walk = state.m_best_known_block->GetAncestor(walk->nHeight + n);
        scratch.assign(static_cast<size_t>(n), nullptr);
        const CBlockIndex* fill{walk};
        for (int i = n - 1; i >= 0; --i) {
            scratch[static_cast<size_t>(i)] = fill;
            fill = fill->pprev;
        }

        for (const CBlockIndex* entry : scratch) {
            // Every later entry descends from this one, so a block that failed rules out all that
            // follow.
            if (!entry->IsValid(BLOCK_VALID_TREE) || (entry->nStatus & BLOCK_FAILED_MASK)) return;
            // A peer without NODE_WITNESS would send the block without its witness data, and from
            // the activation height on every higher block has the same problem.
            if (!witness_peer && entry->nHeight >= segwit_height) return;
            if ((entry->nStatus & BLOCK_HAVE_DATA) || (active_chain && active_chain->Includes(entry))) {
                // m_chain_tx_count is nonzero only when the transactions of the block and of all
                // its ancestors have been received. The last common block thus never moves past a
                // gap; a block stored ahead of a missing one is skipped without moving it.
                if (active_chain && entry->m_chain_tx_count != 0) state.m_last_common_block = entry;
                continue;
            }
            if (mapBlocksInFlight.contains(entry->GetBlockHash())) {
                // Only the first block found in flight matters, being the lowest one that holds
                // the window back. If several peers were asked for it, the first entry in the map
                // is named.
                if (waiting_for == -1) waiting_for = mapBlocksInFlight.lower_bound(entry->GetBlockHash())->second.first;
                continue;
            }
            // Suppose the window ends at 200, all blocks missing up to there are in flight, the
            // lowest of them from peer 7, and 201 is free. Nothing was collected, so peer 7 is
            // reported, unless the search is on behalf of peer 7 itself. If nothing was in flight,
            // waiting_for is still -1, which RequestBlocks ignores.
            if (entry->nHeight > window_end) {
                // The window cannot move: whoever holds its first missing block stalls it.
                if (blocks.empty() && waiting_for != peer.m_id && staller) *staller = waiting_for;
                return;
            }
            // Skipped, not ended: the depth shrinks as the walk rises, so a later entry may be
            // near enough to the peer's best block.
            if (limited && state.m_best_known_block->nHeight - entry->nHeight >= PEERMAN_LIMITED_SERVE_DEPTH) continue;
            // This peer already answered that it does not have the block, and asking again would
            // only repeat that.
            if (LostBlockDeclined(peer.m_id, *entry)) continue;
            blocks.push_back(entry);
            if (blocks.size() == count) return;
        }
    }
}

// Requests, stalling and timeouts in the send step.

bool PeerManagerImpl::CheckBlockDownloadTimeouts(CNode& pto, std::chrono::microseconds now)
{
    // Returns true when the peer has been marked for disconnection, either because it holds up the
    // download window or because its current block takes too long.
    AssertLockHeld(::cs_main);
    NodeSyncState* state{Assert(NodeStateFor(pto.GetId()))};
    const std::chrono::seconds stalling_timeout{m_stalling_timeout.load()};
    if (state->m_stall_start != 0us && state->m_stall_start < now - stalling_timeout) {
        LogInfo("Peer is stalling block download, %s\n", pto.DisconnectLogText(g_log_ips));
        pto.m_disconnect = true;
        // Each disconnection for stalling doubles the timeout up to the maximum, so that if our
        // own connection is the slow part, the next peers get more time and are not dropped one
        // after another. DecayStallingTimeout brings it down again as blocks connect.
        const std::chrono::seconds new_timeout{std::min(2 * stalling_timeout, PEERMAN_BLOCK_STALLING_TIMEOUT_MAX)};
        if (new_timeout != stalling_timeout) {
            std::chrono::seconds expected{stalling_timeout};
            // The exchange succeeds only if the value is still the one read above, so an
            // adjustment made in between is not overwritten.
            if (m_stalling_timeout.compare_exchange_strong(expected, new_timeout)) {
                LogDebug(VLog::NET, "Increased stalling timeout temporarily to %d seconds\n", new_timeout.count());
            }
        }
        return true;
    }
    if (!state->m_blocks_in_flight.empty()) {
        // The time allowed grows with the number of other peers we download from, since they share
        // our bandwidth. With three such peers in all, others is 2 and the limit is the block
        // spacing times (base + 2 * per-peer share), counted from m_download_start. This peer is
        // in the counter because its list is not empty, so the subtraction cannot go below zero.
        const double spacing_us{static_cast<double>(m_chainparams.GetConsensus().nTargetSpacing) * 1'000'000.0};
        const double others{static_cast<double>(m_peers_downloading_from - 1)};
        const double deadline{static_cast<double>(state->m_download_start.count()) +
                              spacing_us * (PEERMAN_BLOCK_DOWNLOAD_TIMEOUT_BASE + PEERMAN_BLOCK_DOWNLOAD_TIMEOUT_PER_PEER * others)};
        if (static_cast<double>(now.count()) > deadline) {
            LogInfo("Timeout downloading block %s, %s\n",
                    state->m_blocks_in_flight.front().pindex->GetBlockHash().ToString(), pto.DisconnectLogText(g_log_ips));
            pto.m_disconnect = true;
            return true;
        }
    }
    return false;
}

// Tops up the peer's requests to its limit and records each one before the message goes out. What
// is left in getdata on return has not been sent: that is up to the caller.
void PeerManagerImpl::RequestBlocks(CNode& pto, Peer& peer, std::chrono::microseconds now, std::vector<CInv>& getdata)
{
    AssertLockHeld(::cs_main);
    NodeSyncState* state{Assert(NodeStateFor(pto.GetId()))};
    const bool limited{PeermanIsLimitedPeer(peer)};
    // A peer that is not preferred is used only when there is no preferred peer, or when no block
    // is in flight from anyone.
    const bool sync_candidate{state->m_preferred_download ||
                              (PeermanCanServeBlocks(peer) && !pto.IsAddrFetchConn() &&
                               (m_num_preferred_download_peers == 0 || mapBlocksInFlight.empty()))};
    const size_t in_flight{state->m_blocks_in_flight.size()};
    // During initial download only full peers that are sync candidates are asked. Afterwards any
    // peer that serves blocks will do, including limited ones, for which the collection step skips
    // blocks that lie too deep.
    if (!PeermanCanServeBlocks(peer) || !((sync_candidate && !limited) || !m_chainman.IsInitialBlockDownload()) ||
        in_flight >= static_cast<size_t>(PEERMAN_MAX_BLOCKS_IN_TRANSIT_PER_PEER)) {
        return;
    }
    const unsigned int room{static_cast<unsigned int>(PEERMAN_MAX_BLOCKS_IN_TRANSIT_PER_PEER - in_flight)};
    std::vector<const CBlockIndex*> to_download;
    NodeId staller{-1};
    FindNextBlocksToDownload(peer, room, to_download, staller);
    if (m_chainman.BackgroundSyncInProgress() && !limited) {
        const CBlockIndex* base{m_chainman.GetSnapshotBaseBlock()};
        Assert(base);
        const CBlockIndex* from_tip{LastCommonAncestor(m_chainman.GetBackgroundSyncTip(), base)};
        // Blocks for the snapshot chainstate come first; history fills what room is left.
        TryDownloadingHistoricalBlocks(peer, room, to_download, from_tip, base);
    }
    const bool witness_peer{(peer.m_remote_services.load() & NODE_WITNESS) != 0};
    for (const CBlockIndex* entry : to_download) {
        getdata.emplace_back(witness_peer ? uint32_t{INV_WITNESS_BLOCK} : uint32_t{INV_BLOCK}, entry->GetBlockHash());
        BlockRequested(pto.GetId(), *entry);
        LogDebug(VLog::NET, "Requesting block %s (%d) peer=%d\n", entry->GetBlockHash().ToString(), entry->nHeight,
                 pto.GetId());
        // A full message is sent at once and the list reused, so getdata never exceeds the limit,
        // even when it came in with entries already in it.
        if (getdata.size() >= PEERMAN_MAX_GETDATA_SEND) {
            m_connman.PushMessage(&pto, PeermanMakeMsg(NetMsgType::GETDATA, getdata));
            getdata.clear();
        }
    }
    // The other peer is marked only if this one is left idle because of it. An existing mark is
    // kept, since restarting it on each pass would keep the stalling timeout from ever being
    // reached.
    if (state->m_blocks_in_flight.empty() && staller != -1) {
        NodeSyncState* staller_state{NodeStateFor(staller)};
        if (staller_state && staller_state->m_stall_start == 0us) {
            staller_state->m_stall_start = now;
            LogDebug(VLog::NET, "Stall started peer=%d\n", staller);
        }
    }
}

// Called for each connected block, this shrinks a raised stalling timeout by a constant factor
// until it is back at the default. The product is cut to whole seconds and never falls below the
// default. If another thread changed the value meanwhile, the exchange fails and this step is
// simply left out.
void PeerManagerImpl::DecayStallingTimeout()
{
    std::chrono::seconds old_timeout{m_stalling_timeout.load()};
    if (old_timeout == PEERMAN_BLOCK_STALLING_TIMEOUT_DEFAULT) return;
    const auto decayed{static_cast<int64_t>(static_cast<double>(old_timeout.count()) * PEERMAN_BLOCK_STALLING_TIMEOUT_DECAY)};
    const std::chrono::seconds new_timeout{std::max(std::chrono::seconds{decayed}, PEERMAN_BLOCK_STALLING_TIMEOUT_DEFAULT)};
    if (m_stalling_timeout.compare_exchange_strong(old_timeout, new_timeout)) {
        LogDebug(VLog::NET, "Decreased stalling timeout to %d seconds\n", new_timeout.count());
    }
}

// Received blocks.

void PeerManagerImpl::SubmitReceivedBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force_processing,
                                          bool min_pow_checked)
{
    // Callers record the sender in m_block_sources first, as BlockChecked looks it up there to
    // punish or reward it. The main lock is taken only after ProcessNewBlock has returned.
    bool new_block{false};
    m_chainman.ProcessNewBlock(block, force_processing, min_pow_checked, &new_block);
    const uint256 hash{GetBlockIdentity(*block)};
    if (new_block) {
        node.m_last_block_time = GetTime<std::chrono::seconds>();
        // Whoever else was asked for it need not deliver it any more.
        LOCK(::cs_main);
        RemoveBlockRequest(hash, std::nullopt);
    } else {
        // The block was not new to us, so no later check is counted on to clear the entry, and it
        // is removed here.
        LOCK(::cs_main);
        m_block_sources.erase(hash);
    }
}

// Takes a full block from a peer: a mutated one is refused before it can touch any state,
// otherwise the request is settled, the sender noted and the block handed to validation.
void PeerManagerImpl::ProcessBlockMessage(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (BlockFilesLoading()) {
        LogDebug(VLog::NET, "Unexpected block message received from peer %d\n", pfrom.GetId());
        return;
    }
    auto block{std::make_shared<CBlock>()};
    vRecv >> TX_WITH_WITNESS(*block);
    const uint256 hash{GetBlockIdentity(*block)};
    LogDebug(VLog::NET, "received block %s peer=%d\n", hash.ToString(), pfrom.GetId());

    const CBlockIndex* prev{WITH_LOCK(::cs_main, return m_chainman.m_blockman.LookupBlockIndex(block->hashPrevBlock))};
    // The new block's height is that of its parent plus one, which decides whether witness rules
    // apply. With an unknown parent the height is not known, so the check is left out here.
    if (prev && IsBlockMutated(*block, prev->nHeight + 1 >= m_chainparams.GetConsensus().nSegwitHeight)) {
        LogDebug(VLog::NET, "Received mutated block from peer=%d\n", peer.m_id);
        Misbehaving(peer, "mutated block");
        // Only this peer's request is dropped. The hash may belong to a valid block whose copy was
        // altered, so requests to other peers stay open.
        WITH_LOCK(::cs_main, RemoveBlockRequest(hash, peer.m_id));
        return;
    }

    bool force_processing{false};
    bool min_pow_checked{false};
    {
        LOCK(::cs_main);
        // Must be read before the removal below: if this peer was the only one asked, the count
        // would be zero afterwards and a block we requested would be treated as unsolicited.
        force_processing = InFlightCount(hash) != 0;
        RemoveBlockRequest(hash, pfrom.GetId());
        // emplace keeps an existing entry, so the first peer recorded for a hash remains its
        // source. True stands for a full block, as opposed to one rebuilt from a compact block.
        m_block_sources.emplace(hash, std::make_pair(pfrom.GetId(), true));
        if (prev) {
            // Adds the work of this one header to that of the parent's chain. With an unknown
            // parent the flag stays false, and validation is told that the work was not checked.
            min_pow_checked = prev->nChainWork + CalculateHeadersWork({*block}, m_chainparams.GetConsensus()) >=
                              AntiDoSWorkThreshold();
        }
    }
    SubmitReceivedBlock(pfrom, block, force_processing, min_pow_checked);
}

// Requests one block from a chosen peer and returns an error text, or nothing once the request is
// sent. Without an index entry the message still goes out, but no request is recorded, since the
// in-flight list needs the entry.
std::optional<std::string> PeerManagerImpl::FetchBlock(NodeId peer_id, const uint256& hash, const CBlockIndex* index)
{
    if (BlockFilesLoading()) return "Loading blocks ...";
    PeerRef peer{GetPeerRef(peer_id)};
    if (peer == nullptr) return "Peer does not exist";
    if (!(peer->m_remote_services.load() & NODE_WITNESS)) return "Pre-SegWit peer";

    {
        LOCK(::cs_main);
        auto [first, last] = mapBlocksInFlight.equal_range(hash);
        for (auto it{first}; it != last; ++it) {
            if (it->second.first == peer_id) return "Already requested from this peer";
        }
        if (index) {
            // The chosen peer takes the request over from everyone else.
            RemoveBlockRequest(hash, std::nullopt);
            if (NodeStateFor(peer_id)) BlockRequested(peer_id, *index);
        }
    }

    const std::vector<CInv> invs{CInv{INV_WITNESS_BLOCK, hash}};
    // The callback returns true whenever it runs, so a false result means that no matching
    // connection was found.
    const bool sent{m_connman.ForNode(peer_id, [&](CNode* node) {
        m_connman.PushMessage(node, PeermanMakeMsg(NetMsgType::GETDATA, invs));
        return true;
    })};
    if (!sent) return "Peer not fully connected";
    LogDebug(VLog::NET, "Requesting block %s from peer=%d\n", hash.ToString(), peer_id);
    return std::nullopt;
}

// Blocks whose stored copy was set aside.

void PeerManagerImpl::RequestBlockAgain(const CBlockIndex& index, const bilingual_str& no_peer_error)
{
    // Starts the search for a block whose stored copy is no longer usable. The parent is required
    // because headers are later asked for from there on and the download walk may be set back to
    // it, which rules out the genesis block.
    AssertLockHeld(::cs_main);
    Assert(index.pprev);
    const uint256& hash{index.GetBlockHash()};
    // Lost again after it was stored again: a new record, whose wait starts afresh.
    auto [it, _] = m_lost_blocks.insert_or_assign(hash, LostBlock{.index = &index, .id = m_next_lost_block_id++, .no_peer_error = no_peer_error});
    // If block 50 is lost and a peer's last common block is 80 on the same chain, it goes back to
    // 49, so the next walk looks at 50 again. Peers whose last common block is below 50 will reach
    // it anyway.
    for (auto& [id, state] : m_node_states) {
        if (!PeerChainHolds(state, index)) continue;
        // The download walk starts at the last common block and never looks below it again.
        if (state.m_last_common_block && state.m_last_common_block->GetAncestor(index.nHeight) == &index) {
            state.m_last_common_block = index.pprev;
        }
        LogDebug(VLog::NET, "Block %s will be requested again, peer=%d has it\n", hash.ToString(), id);
    }
    StartLostBlockWait(it->second);
}

// Starts the timer once per record, and does nothing without a scheduler. The timer carries the
// hash and the record's id by value, not a reference, because the record may be gone or replaced
// by the time it fires.
void PeerManagerImpl::StartLostBlockWait(LostBlock& lost)
{
    AssertLockHeld(::cs_main);
    if (lost.wait_started || m_scheduler == nullptr) return;
    lost.wait_started = true;
    LogInfo("Block %s at height %d, set aside as damaged, is waited for from a connected peer that has it for at most %d seconds\n",
            lost.index->GetBlockHash().ToString(), lost.index->nHeight, Ticks<std::chrono::seconds>(PEERMAN_LOST_BLOCK_WAIT));
    m_scheduler->scheduleAfter([this, hash = lost.index->GetBlockHash(), id = lost.id] { EndLostBlockWait(hash, id); },
                               std::chrono::duration_cast<std::chrono::milliseconds>(PEERMAN_LOST_BLOCK_WAIT));
}

// Whether a request to this peer makes sense: it serves blocks, has not declined this one, has it
// on its best known chain, can send witness data if the height calls for it and, if limited, still
// keeps blocks that deep. The chain test comes before the last line, which relies on a best known
// block being set.
bool PeerManagerImpl::PeerCanServeLostBlock(const Peer& peer, const NodeSyncState& state, const LostBlock& lost) const
{
    AssertLockHeld(::cs_main);
    const CBlockIndex& index{*lost.index};
    if (!PeermanCanServeBlocks(peer) || lost.declined.contains(peer.m_id) || !PeerChainHolds(state, index)) return false;
    if (!(peer.m_remote_services.load() & NODE_WITNESS) && index.nHeight >= m_chainparams.GetConsensus().nSegwitHeight) return false;
    return !PeermanIsLimitedPeer(peer) || state.m_best_known_block->nHeight - index.nHeight < PEERMAN_LIMITED_SERVE_DEPTH;
}

// Called for every candidate of the download walk, hence the quick exit when no block is lost.
bool PeerManagerImpl::LostBlockDeclined(NodeId nodeid, const CBlockIndex& index) const
{
    AssertLockHeld(::cs_main);
    if (m_lost_blocks.empty()) return false;
    const auto it{m_lost_blocks.find(index.GetBlockHash())};
    return it != m_lost_blocks.end() && it->second.declined.contains(nodeid);
}

// Goes through all lost blocks for one peer in the send step, dropping finished records and adding
// a request where this peer can help. Each request is recorded through BlockRequested like any
// other, so the usual limits and timeouts apply to it.
void PeerManagerImpl::RequestLostBlocks(CNode& pto, Peer& peer, std::chrono::microseconds now, std::vector<CInv>& getdata)
{
    AssertLockHeld(::cs_main);
    // While the block files load, blocks and headers from peers are not taken; connections that
    // last for their addresses or their handshake only are not asked.
    if (m_lost_blocks.empty() || !PeermanCanServeBlocks(peer) || pto.IsAddrFetchConn() || pto.IsFeelerConn() || BlockFilesLoading()) {
        return;
    }
    const NodeId id{pto.GetId()};
    NodeSyncState* state{Assert(NodeStateFor(id))};
    ProcessBlockAvailability(id);
    for (auto it{m_lost_blocks.begin()}; it != m_lost_blocks.end();) {
        LostBlock& lost{it->second};
        const CBlockIndex& index{*lost.index};
        const uint256& hash{index.GetBlockHash()};
        // A record ends when the block is stored again, whoever delivered it, or when it has been
        // marked invalid. Its pending timer then finds no record and does nothing.
        if (index.nStatus & (BLOCK_HAVE_DATA | BLOCK_FAILED_MASK)) {
            LogDebug(VLog::NET, "Block %s, set aside as damaged, is %s\n", hash.ToString(),
                     (index.nStatus & BLOCK_HAVE_DATA) ? "stored again" : "marked invalid: no longer asked for");
            it = m_lost_blocks.erase(it);
            continue;
        }
        // Advanced here so that every continue below moves on to the next record; lost, index and
        // hash still refer to the current one.
        ++it;
        if (!PeerCanServeLostBlock(peer, *state, lost)) {
            // Its headers from the block's parent on say whether its chain holds the block: a peer that
            // shares our tip, one whose chain we only know on another branch, or one that connected
            // after the loss. One whose chain holds it but cannot serve it is not asked.
            if (PeerChainHolds(*state, index) || lost.declined.contains(id) || !lost.headers_asked.insert(id).second) continue;
            // The locator starts at the parent, so a peer whose chain holds the lost block answers
            // with headers beginning at that block. These update its best known block, and a later
            // pass can then request the block. headers_asked limits this to once per peer and
            // record.
            m_connman.PushMessage(&pto, PeermanMakeMsg(NetMsgType::GETHEADERS, CBlockLocator{LocatorHashes(index.pprev)}, uint256{}));
            peer.m_last_getheaders_time = NodeClock::now();
            LogDebug(VLog::NET, "getheaders (%d) for block %s, set aside as damaged, to peer=%d\n", index.pprev->nHeight,
                     hash.ToString(), id);
            continue;
        }
        const size_t in_flight{InFlightCount(hash)};
        if (in_flight != 0) {
            auto [first, last] = mapBlocksInFlight.equal_range(hash);
            // Being asked once is enough. A peer that is merely slow is left to the ordinary
            // download timeout.
            if (std::any_of(first, last, [&](const auto& entry) { return entry.second.first == id; })) continue;
            // A request the download walk made is timed from when it is first seen here.
            if (lost.last_request == 0us) lost.last_request = now;
            // Another peer is asked in addition only when the last request has gone unanswered for
            // this long. The earlier requests stay open, and whichever answer comes first settles
            // them all.
            if (now - lost.last_request < PEERMAN_LOST_BLOCK_REQUEST_TIMEOUT) continue;
        }
        if (state->m_blocks_in_flight.size() >= static_cast<size_t>(PEERMAN_MAX_BLOCKS_IN_TRANSIT_PER_PEER)) continue;
        const bool witness_peer{(peer.m_remote_services.load() & NODE_WITNESS) != 0};
        getdata.emplace_back(witness_peer ? uint32_t{INV_WITNESS_BLOCK} : uint32_t{INV_BLOCK}, hash);
        BlockRequested(id, index);
        lost.last_request = now;
        LogDebug(VLog::NET, "Requesting block %s (%d), set aside as damaged, from peer=%d%s\n", hash.ToString(), index.nHeight, id,
                 in_flight != 0 ? " too: no earlier peer sent it in time" : "");
    }
}

// Handles a peer's answer that it does not have certain blocks. For a lost block the peer's
// request is dropped and the peer noted as declined, so the send step turns to others.
void PeerManagerImpl::LostBlocksNotFound(NodeId nodeid, const std::vector<uint256>& hashes)
{
    if (hashes.empty()) return;
    LOCK(::cs_main);
    for (const uint256& hash : hashes) {
        const auto lost{m_lost_blocks.find(hash)};
        if (lost == m_lost_blocks.end()) continue;
        // Only the answer to our own request counts.
        auto [first, last] = mapBlocksInFlight.equal_range(hash);
        if (std::none_of(first, last, [&](const auto& entry) { return entry.second.first == nodeid; })) continue;
        RemoveBlockRequest(hash, nodeid);
        lost->second.declined.insert(nodeid);
        // With no request left open, the time is cleared so that a request made later by the
        // download walk is timed from when it is noticed, not from this failed one.
        if (InFlightCount(hash) == 0) lost->second.last_request = 0us;
        LogDebug(VLog::NET, "peer=%d does not have block %s, set aside as damaged: it is asked of the next peer that has it\n", nodeid,
                 hash.ToString());
    }
}

// There is still hope if the block is in flight from anyone or a connected peer could be asked for
// it. The download limit of a peer is not considered, so a busy peer counts too.
bool PeerManagerImpl::LostBlockAwaited(const LostBlock& lost)
{
    AssertLockHeld(::cs_main);
    if (InFlightCount(lost.index->GetBlockHash()) != 0) return true;
    for (auto& [id, state] : m_node_states) {
        const PeerRef peer{GetPeerRef(id)};
        if (peer && PeerCanServeLostBlock(*peer, state, lost)) return true;
    }
    return false;
}

// Runs when the wait for a lost block is over. It ends in one of four ways: the record is settled
// and removed, the wait is extended, the block is given up as off the best chain, or the node
// reports a fatal error.
void PeerManagerImpl::EndLostBlockWait(const uint256& hash, uint64_t id)
{
    bilingual_str stop;
    {
        LOCK(::cs_main);
        const auto it{m_lost_blocks.find(hash)};
        // A block lost a second time has a new record with a new id, so a timer left over from the
        // first must not end the second wait early.
        if (it == m_lost_blocks.end() || it->second.id != id) return;
        LostBlock& lost{it->second};
        const CBlockIndex& index{*lost.index};
        if (index.nStatus & (BLOCK_HAVE_DATA | BLOCK_FAILED_MASK)) {
            m_lost_blocks.erase(it);
            return;
        }
        // Peers may have announced blocks whose headers we learned only afterwards. Bringing their
        // best known blocks up to date first avoids giving up while one of them does have the
        // block.
        for (auto& [peer_id, state] : m_node_states) ProcessBlockAvailability(peer_id);
        // The record is kept and looked at again later, so the wait lasts as long as some peer may
        // still deliver the block.
        if (LostBlockAwaited(lost)) {
            if (m_scheduler) {
                m_scheduler->scheduleAfter([this, hash, id] { EndLostBlockWait(hash, id); },
                                           std::chrono::duration_cast<std::chrono::milliseconds>(PEERMAN_LOST_BLOCK_RECHECK));
            }
            return;
        }
        const CBlockIndex* best{m_chainman.m_best_header};
        if (best == nullptr || best->GetAncestor(index.nHeight) != &index) {
            // A branch the chain has left behind: not worth stopping for.
            LogInfo("Block %s at height %d, set aside as damaged, is not on the best chain and no connected peer has it: it is no "
                    "longer asked for\n",
                    hash.ToString(), index.nHeight);
            m_lost_blocks.erase(it);
            return;
        }
        // Copied out before the record is erased, as the text is needed after the lock is
        // released.
        stop = lost.no_peer_error;
        m_lost_blocks.erase(it);
    }
    // The stop is reported without the main lock, as every fatal error.
    m_chainman.GetNotifications().fatalError(stop);
}

std::vector<uint256> PeerManagerImpl::LostBlockHashes()
{
    LOCK(::cs_main);
    std::vector<uint256> hashes;
    for (const auto& [hash, _] : m_lost_blocks) hashes.push_back(hash);
    return hashes;
}

// Validation hooks.

void PeerManagerImpl::UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload)
{
    // Publishes the new tip, then queues the blocks since the fork for every peer. The queues are
    // only filled here; SendBlockAnnouncements decides later, peer by peer, in which form they go
    // out.
    m_tip_height.exchange(pindexNew->nHeight);
    m_tip_time.exchange(std::chrono::seconds{pindexNew->GetBlockTime()});
    if (fInitialDownload) return;

    std::vector<uint256> hashes;
    // With a fork at 100 and a new tip at 103 this collects 103, 102, 101, and the reversed
    // insertion below queues them as 101, 102, 103, the order in which headers connect. When more
    // blocks were added than the limit, the newest are kept.
    for (const CBlockIndex* walk{pindexNew}; walk != pindexFork && walk != nullptr; walk = walk->pprev) {
        hashes.push_back(walk->GetBlockHash());
        if (hashes.size() == PEERMAN_MAX_BLOCKS_TO_ANNOUNCE) break;
    }
    {
        LOCK(m_peer_lock);
        for (auto& [id, peer] : m_peer_map) {
            LOCK(peer->m_block_announce_lock);
            peer->m_header_announce_queue.insert(peer->m_header_announce_queue.end(), hashes.rbegin(), hashes.rend());
        }
    }
    m_connman.WakeMessageHandler();
}

void PeerManagerImpl::ActiveTipChange(const CBlockIndex& /*new_tip*/, bool is_ibd)
{
    if (is_ibd) return;
    LOCK(m_tx_download_lock);
    m_txdownload.OnTipChange();
}

// The tip time and the stalling timeout are updated for every chainstate, since blocks connected
// in the background are progress as well.
void PeerManagerImpl::BlockConnected(kernel::ChainstateRole role, const std::shared_ptr<const CBlock>& pblock,
                                     const CBlockIndex* /*pindex*/)
{
    m_last_tip_update.exchange(GetTime<std::chrono::seconds>());
    DecayStallingTimeout();
    // The background chainstate connects history: the mempool and its requests never saw those blocks.
    if (role == kernel::ChainstateRole::BACKGROUND) return;
    LOCK(m_tx_download_lock);
    m_txdownload.OnBlockConnected(pblock);
}

void PeerManagerImpl::BlockDisconnected(const std::shared_ptr<const CBlock>& /*block*/, const CBlockIndex* /*pindex*/)
{
    LOCK(m_tx_download_lock);
    m_txdownload.OnBlockDisconnected();
}

// Receives the verdict on a block and settles the account with its sender. The source entry is
// removed in every case, so each recorded sender is judged once.
void PeerManagerImpl::BlockChecked(const CBlock& block, const BlockValidationState& state)
{
    LOCK(::cs_main);
    const uint256 hash{GetBlockIdentity(block)};
    const auto it{m_block_sources.find(hash)};
    // The sender may have disconnected since, in which case there is no state left to hold
    // anything against. The last argument is the stored flag negated: true means that the block
    // came as a compact block.
    if (state.IsInvalid() && it != m_block_sources.end() && NodeStateFor(it->second.first)) {
        MaybePunishNodeForBlock(/*nodeid=*/it->second.first, state, /*via_compact_block=*/!it->second.second);
    }
    // A valid block outside initial download that was the only one in flight makes its sender a
    // high-bandwidth compact announcer: it was the fastest to deliver.
    else if (state.IsValid() && !m_chainman.IsInitialBlockDownload() &&
             mapBlocksInFlight.count(hash) == mapBlocksInFlight.size()) {
        if (it != m_block_sources.end()) MaybeSetPeerAsAnnouncingHeaderAndIDs(it->second.first);
    }
    if (it != m_block_sources.end()) m_block_sources.erase(it);
}

// Announcements in the send step.

void PeerManagerImpl::MaybeSendSendHeaders(CNode& node, Peer& peer)
{
    // Sent at most once per connection. The flag is set only when the message is sent, so the
    // check repeats on later passes until the peer's chain has enough work.
    if (peer.m_sendheaders_sent.load() || node.GetCommonVersion() < PEERMAN_SENDHEADERS_VERSION) return;
    LOCK(::cs_main);
    const NodeSyncState* state{NodeStateFor(node.GetId())};
    if (state && state->m_best_known_block && state->m_best_known_block->nChainWork > m_chainman.MinimumChainWork()) {
        // Only now can the peer's announcements be trusted to lead somewhere useful.
        m_connman.PushMessage(&node, PeermanMakeMsg(NetMsgType::SENDHEADERS));
        peer.m_sendheaders_sent = true;
    }
}

// Turns the queued hashes into a compact block, a headers message or a single inv entry, whichever
// the peer asked for and can connect. Every path ends with an empty queue. An inv is only placed
// in m_inv_block_queue here, and SendBlockInventory sends it.
void PeerManagerImpl::SendBlockAnnouncements(CNode& pto, Peer& peer)
{
    AssertLockHeld(::cs_main);
    NodeSyncState* state{Assert(NodeStateFor(pto.GetId()))};
    const CChain& active{m_chainman.ActiveChain()};
    LOCK(peer.m_block_announce_lock);
    auto& queue{peer.m_header_announce_queue};

    // Headers are for peers that asked for them, up to the limit. A peer that only wants compact
    // blocks gets one if at most a single block is queued, because one compact block cannot
    // announce several.
    bool revert_to_inv{!((peer.m_wants_headers && queue.size() <= PEERMAN_MAX_BLOCKS_TO_ANNOUNCE) ||
                         (!peer.m_wants_headers && state->m_wants_hb_compact && queue.size() <= 1))};
    ProcessBlockAvailability(pto.GetId());

    std::vector<CBlockHeader> headers;
    const CBlockIndex* best_index{nullptr};
    if (!revert_to_inv) {
        bool found_start{false};
        // If 101, 102 and 103 are queued and the peer has 101, that one is passed over, 102 starts
        // the list because its parent is known, and 103 follows without a further check, as the
        // queue has been shown to be linked.
        for (const uint256& hash : queue) {
            const CBlockIndex* pindex{m_chainman.m_blockman.LookupBlockIndex(hash)};
            Assert(pindex);
            if (!active.Includes(pindex)) {
                // Reorganised away since it was queued.
                revert_to_inv = true;
                break;
            }
            if (best_index != nullptr && pindex->pprev != best_index) {
                // The queue does not form one chain.
                revert_to_inv = true;
                break;
            }
            best_index = pindex;
            if (found_start) {
                headers.push_back(pindex->GetBlockHeader());
            } else if (PeerHasHeader(*state, pindex)) {
                continue;
            } else if (pindex->pprev == nullptr || PeerHasHeader(*state, pindex->pprev)) {
                found_start = true;
                headers.push_back(pindex->GetBlockHeader());
            } else {
                // Nothing we could send would connect to what the peer has.
                revert_to_inv = true;
                break;
            }
        }
    }
    if (!revert_to_inv && !headers.empty()) {
        if (headers.size() == 1 && state->m_wants_hb_compact) {
            LogDebug(VLog::NET, "%s sending header-and-ids %s to peer=%d\n", "SendMessages",
                     GetBlockIdentity(headers.front()).ToString(), pto.GetId());
            std::optional<CSerializedNetMsg> cached;
            {
                // The lock covers only building the message from the shared compact block; pushing
                // it happens after release. If the newest compact block is for another hash, the
                // block is read from disk and encoded for this peer alone.
                LOCK(m_recent_block_lock);
                if (m_recent_block_hash == best_index->GetBlockHash() && m_recent_compact_block) {
                    cached = PeermanMakeMsg(NetMsgType::CMPCTBLOCK, *m_recent_compact_block);
                }
            }
            CBlock block;
            if (cached) {
                m_connman.PushMessage(&pto, std::move(*cached));
                state->m_best_header_sent = best_index;
            } else if (m_chainman.m_blockman.ReadBlock(block, *best_index)) {
                const CBlockHeaderAndShortTxIDs compact{block, m_random.rand64()};
                m_connman.PushMessage(&pto, PeermanMakeMsg(NetMsgType::CMPCTBLOCK, compact));
                state->m_best_header_sent = best_index;
            } else {
                // The stored copy cannot be read back (the read logged why): announced the plain way.
                revert_to_inv = true;
            }
        } else if (peer.m_wants_headers) {
            if (headers.size() > 1) {
                LogDebug(VLog::NET, "%s: %u headers, range (%s, %s), to peer=%d\n", "SendMessages", headers.size(),
                         GetBlockIdentity(headers.front()).ToString(), GetBlockIdentity(headers.back()).ToString(),
                         pto.GetId());
            } else {
                LogDebug(VLog::NET, "%s: sending header %s to peer=%d\n", "SendMessages",
                         GetBlockIdentity(headers.front()).ToString(), pto.GetId());
            }
            // Each entry of a headers message is a header followed by a transaction count, which
            // is written as zero here.
            CSerializedNetMsg msg;
            msg.m_type = NetMsgType::HEADERS;
            VectorWriter writer{msg.data, 0};
            WriteCompactSize(writer, headers.size());
            for (const CBlockHeader& header : headers) {
                writer << header;
                WriteCompactSize(writer, 0);
            }
            m_connman.PushMessage(&pto, std::move(msg));
            // Noting the last header sent lets PeerHasHeader treat this chain as known, so the
            // next block can be announced by its header even if the peer has not replied.
            state->m_best_header_sent = best_index;
        } else {
            revert_to_inv = true;
        }
    }
    // Only the newest hash is announced this way; the peer can ask for the headers in between. It
    // is left out if the peer already has that header.
    if (revert_to_inv && !queue.empty()) {
        const uint256& hash_to_announce{queue.back()};
        const CBlockIndex* pindex{m_chainman.m_blockman.LookupBlockIndex(hash_to_announce)};
        Assert(pindex);
        if (!active.Includes(pindex)) {
            LogDebug(VLog::NET, "Announcing block %s not on main chain (tip=%s)\n", hash_to_announce.ToString(),
                     active.Tip() ? active.Tip()->GetBlockHash().ToString() : "none");
        }
        if (!PeerHasHeader(*state, pindex)) {
            peer.m_inv_block_queue.push_back(hash_to_announce);
            LogDebug(VLog::NET, "%s: sending inv peer=%d hash=%s\n", "SendMessages", pto.GetId(),
                     hash_to_announce.ToString());
        }
    }
    queue.clear();
}

// Moves the queued block hashes into inv, sending each full message as it fills up. A last, partly
// filled list stays in inv for the caller to add to and send.
void PeerManagerImpl::SendBlockInventory(CNode& pto, Peer& peer, std::vector<CInv>& inv)
{
    LOCK(peer.m_block_announce_lock);
    inv.reserve(std::max<size_t>(peer.m_inv_block_queue.size(), PEERMAN_INVENTORY_BROADCAST_TARGET));
    for (const uint256& hash : peer.m_inv_block_queue) {
        inv.emplace_back(uint32_t{INV_BLOCK}, hash);
        if (inv.size() == PEERMAN_MAX_INV_SZ) {
            m_connman.PushMessage(&pto, PeermanMakeMsg(NetMsgType::INV, inv));
            inv.clear();
        }
    }
    peer.m_inv_block_queue.clear();
}

// Test access.

PeerManagerTestAccess::BlockDownload PeerManagerImpl::GetBlockDownload(NodeId nodeid)
{
    // Copies the state under the main lock, so the values belong together. For an unknown peer
    // only the timeout and the source count are filled in, and registered is left untouched.
    LOCK(::cs_main);
    PeerManagerTestAccess::BlockDownload out;
    out.stalling_timeout = m_stalling_timeout.load();
    out.block_sources = m_block_sources.size();
    const NodeSyncState* state{NodeStateFor(nodeid)};
    if (!state) return out;
    out.registered = true;
    out.stall_start = state->m_stall_start;
    out.download_start = state->m_download_start;
    for (const QueuedBlock& queued : state->m_blocks_in_flight) out.in_flight.push_back(queued.pindex);
    out.last_common_block = state->m_last_common_block;
    out.best_header_sent = state->m_best_header_sent;
    return out;
}

} // namespace peerman_detail

std::vector<uint256> PeerManagerTestAccess::LostBlocks(PeerManager& peerman)
{
    return peerman_detail::PeermanImplOf(peerman).LostBlockHashes();
}

// Ends the wait now instead of when the timer fires. The id is read under the lock, which is
// released before the call because that path may report a fatal error, something done without the
// main lock. An unknown hash does nothing.
void PeerManagerTestAccess::EndLostBlockWait(PeerManager& peerman, const uint256& hash)
{
    auto& impl{peerman_detail::PeermanImplOf(peerman)};
    std::optional<uint64_t> id;
    {
        LOCK(::cs_main);
        const auto it{impl.m_lost_blocks.find(hash)};
        if (it != impl.m_lost_blocks.end()) id = it->second.id;
    }
    if (id) impl.EndLostBlockWait(hash, *id);
}

PeerManagerTestAccess::BlockDownload PeerManagerTestAccess::GetBlockDownload(PeerManager& peerman, NodeId nodeid)
{
    return peerman_detail::PeermanImplOf(peerman).GetBlockDownload(nodeid);
}

// Like the message handler, this keeps an entry that already exists for the hash.
void PeerManagerTestAccess::AddBlockSource(PeerManager& peerman, const uint256& hash, NodeId nodeid, bool full_block)
{
    auto& impl{peerman_detail::PeermanImplOf(peerman)};
    LOCK(::cs_main);
    impl.m_block_sources.emplace(hash, std::make_pair(nodeid, full_block));
}
