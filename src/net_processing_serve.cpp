// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Answers peers' requests for chain data (blocks, merkle blocks, compact blocks, headers, block
// hashes and compact block filters) and keeps the bloom filter a light client loads.

#include <net_processing_impl.h>

#include <merkleblock.h>
#include <node/blockstorage.h>

#include <cstring>

namespace peerman_detail {

namespace {

/** Items of one "getdata". */
constexpr uint64_t SERVE_MAX_GETDATA_ITEMS{50000};
/** Hashes of a "getblocks" or "getheaders" locator. */
constexpr uint64_t SERVE_MAX_LOCATOR_HASHES{101};
/** Hashes listed for one "getblocks". */
constexpr int SERVE_GETBLOCKS_LIMIT{500};
/** Blocks older than this (against the best header) count as historical for the upload target. */
constexpr int64_t SERVE_HISTORICAL_BLOCK_AGE{7 * 24 * 60 * 60};
/** Side-chain blocks are served only while this close to the best header, by time and by work. */
constexpr int64_t SERVE_RELAY_AGE_LIMIT{30 * 24 * 60 * 60};
/** Depth a node that announces itself as limited serves. */
constexpr int SERVE_LIMITED_DEPTH{288 + 2};
/** Depth below the tip to which a compact block is answered as such. */
constexpr int SERVE_COMPACT_DEPTH{5};
/** Blocks a pruning node keeps. */
constexpr int SERVE_MIN_BLOCKS_TO_KEEP{288};
/** Filters per "getcfilters", filter hashes per "getcfheaders", blocks per checkpoint. */
constexpr uint32_t SERVE_MAX_GETCFILTERS{1000};
constexpr uint32_t SERVE_MAX_GETCFHEADERS{2000};
constexpr int SERVE_CFCHECKPT_INTERVAL{1000};
/** Bloom filter bounds a peer may load or add. */
constexpr uint64_t SERVE_MAX_BLOOM_FILTER_BYTES{36000};
constexpr uint64_t SERVE_MAX_FILTERADD_BYTES{520};

/** The compact-size count at the read position, without consuming it, so that a limit can be
 *  checked before anything is allocated for the items. Throws when the stream is too short. */
uint64_t ServePeekCompactSize(const DataStream& s)
{
    DataStream peek{std::span{s}.first(std::min<size_t>(s.size(), 9))};
    return ReadCompactSize(peek, /*range_check=*/false);
}

bool ServeIsBlockItem(uint32_t type)
{
    return type == INV_BLOCK || type == INV_FILTERED_BLOCK || type == INV_CMPCT_BLOCK || type == INV_WITNESS_BLOCK ||
           type == (INV_FILTERED_BLOCK | INV_WITNESS_FLAG);
}

/** Reads the version, locator and stop hash of a "getblocks" or "getheaders". A locator longer than
 *  the limit disconnects the peer before its hashes are read; false then. */
bool ServeReadLocatorRequest(CNode& pfrom, const char* what, DataStream& vRecv, CBlockLocator& locator, uint256& stop_hash)
{
    int32_t version{0};
    vRecv >> version;
    const uint64_t count{ServePeekCompactSize(vRecv)};
    if (count > SERVE_MAX_LOCATOR_HASHES) {
        LogDebug(VLog::NET, "%s locator size %lld > %d, %s\n", what, count, SERVE_MAX_LOCATOR_HASHES,
                 pfrom.DisconnectLogText(g_log_ips));
        pfrom.m_disconnect = true;
        return false;
    }
    vRecv >> locator.vHave >> stop_hash;
    return true;
}

} // namespace

bool PeerManagerImpl::ProcessServeMessage(CNode& pfrom, Peer& peer, const std::string& msg_type, DataStream& vRecv,
                                          const std::atomic<bool>& interrupt)
{
    if (msg_type == NetMsgType::GETDATA) {
        ProcessGetData(pfrom, peer, vRecv, interrupt);
    } else if (msg_type == NetMsgType::GETBLOCKS) {
        ProcessGetBlocks(pfrom, peer, vRecv);
    } else if (msg_type == NetMsgType::GETHEADERS) {
        ProcessGetHeaders(pfrom, peer, vRecv);
    } else if (msg_type == NetMsgType::GETCFILTERS) {
        ProcessGetCFilters(pfrom, peer, vRecv);
    } else if (msg_type == NetMsgType::GETCFHEADERS) {
        ProcessGetCFHeaders(pfrom, peer, vRecv);
    } else if (msg_type == NetMsgType::GETCFCHECKPT) {
        ProcessGetCFCheckPt(pfrom, peer, vRecv);
    } else if (msg_type == NetMsgType::FILTERLOAD) {
        ProcessFilterLoad(pfrom, peer, vRecv);
    } else if (msg_type == NetMsgType::FILTERADD) {
        ProcessFilterAdd(pfrom, peer, vRecv);
    } else if (msg_type == NetMsgType::FILTERCLEAR) {
        ProcessFilterClear(pfrom, peer);
    } else {
        return false;
    }
    return true;
}

bool PeerManagerImpl::MayServeBlock(const CBlockIndex& index)
{
    AssertLockHeld(::cs_main);
    if (m_chainman.ActiveChain().Includes(&index)) return true;
    const CBlockIndex* best{m_chainman.m_best_header};
    return index.IsValid(BLOCK_VALID_SCRIPTS) && best != nullptr &&
           best->GetBlockTime() - index.GetBlockTime() < SERVE_RELAY_AGE_LIMIT &&
           WorkEquivalentTime(*best, index, *best, m_chainparams.GetConsensus()) < SERVE_RELAY_AGE_LIMIT;
}

void PeerManagerImpl::PushInventoryMessage(CNode& node, const std::string& msg_type, const std::vector<CInv>& items)
{
    m_connman.PushMessage(&node, PeermanMakeMsg(msg_type, items));
}

void PeerManagerImpl::PushBlockMessage(CNode& node, const std::string& msg_type, const CBlock& block, bool with_witness)
{
    if (with_witness) {
        m_connman.PushMessage(&node, PeermanMakeMsg(msg_type, TX_WITH_WITNESS(block)));
    } else {
        m_connman.PushMessage(&node, PeermanMakeMsg(msg_type, TX_NO_WITNESS(block)));
    }
}

void PeerManagerImpl::ProcessGetData(CNode& pfrom, Peer& peer, DataStream& vRecv, const std::atomic<bool>& interrupt)
{
    // The count is checked before any item is read, so an oversized message allocates nothing.
    const uint64_t count{ServePeekCompactSize(vRecv)};
    if (count > SERVE_MAX_GETDATA_ITEMS) {
        Misbehaving(peer, strprintf("getdata message size = %u", count));
        return;
    }
    std::vector<CInv> items;
    UnserializeInvVector(vRecv, items);

    LogDebug(VLog::NET, "received getdata (%u invsz) peer=%d\n", items.size(), pfrom.GetId());
    if (!items.empty()) {
        LogDebug(VLog::NET, "received getdata for: %s peer=%d\n", items.front().ToString(), pfrom.GetId());
    }

    LOCK(peer.m_getdata_lock);
    peer.m_getdata_queue.insert(peer.m_getdata_queue.end(), items.begin(), items.end());
    ServeGetDataQueue(pfrom, peer, interrupt);
}

void PeerManagerImpl::ServeGetDataQueue(CNode& pfrom, Peer& peer, const std::atomic<bool>& interrupt)
{
    AssertLockHeld(peer.m_getdata_lock);
    auto& queue{peer.m_getdata_queue};
    auto it{queue.begin()};

    // Transaction items first, served by transaction relay.
    std::vector<CInv> not_found;
    if (!ServeTxItems(pfrom, peer, interrupt, it, not_found)) return;

    // One block per call, so that one peer's long request does not hold up the others.
    if (it != queue.end() && !pfrom.m_pause_send) {
        const CInv inv{*it++};
        if (ServeIsBlockItem(inv.type)) ProcessGetBlockData(pfrom, peer, inv);
    }

    queue.erase(queue.begin(), it);
    if (!not_found.empty()) m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::NOTFOUND, not_found));
}

void PeerManagerImpl::ProcessGetBlockData(CNode& pfrom, Peer& peer, const CInv& inv)
{
    std::shared_ptr<const CBlock> recent_block;
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> recent_compact_block;
    {
        LOCK(m_recent_block_lock);
        recent_block = m_recent_block;
        recent_compact_block = m_recent_compact_block;
    }

    // A block that was received but not yet connected is connected first, so that it can be served.
    bool need_activate{false};
    {
        LOCK(::cs_main);
        const CBlockIndex* index{m_chainman.m_blockman.LookupBlockIndex(inv.hash)};
        need_activate = index != nullptr && index->m_chain_tx_count != 0 && index->IsValid(BLOCK_VALID_TREE) &&
                        !index->IsValid(BLOCK_VALID_SCRIPTS);
    }
    if (need_activate) {
        BlockValidationState state;
        if (!m_chainman.ActiveChainstate().ActivateBestChain(state, recent_block)) {
            LogDebug(VLog::NET, "failed to activate chain (%s)\n", state.ToString());
        }
    }

    const CBlockIndex* index{nullptr};
    bool can_direct_fetch{false};
    int tip_height{0};
    node::StoredBlockRef stored;
    {
        LOCK(::cs_main);
        index = m_chainman.m_blockman.LookupBlockIndex(inv.hash);
        if (index == nullptr) return;
        if (!MayServeBlock(*index)) {
            LogDebug(VLog::NET, "%s: ignoring request from peer=%i for old block that isn't in the main chain\n",
                     "ProcessGetBlockData", pfrom.GetId());
            return;
        }
        const CBlockIndex* best{m_chainman.m_best_header};
        const bool filtered{inv.type == INV_FILTERED_BLOCK || inv.type == (INV_FILTERED_BLOCK | INV_WITNESS_FLAG)};
        if (m_connman.OutboundTargetReached(/*historical_block_serving=*/true) &&
            ((best != nullptr && best->GetBlockTime() - index->GetBlockTime() > SERVE_HISTORICAL_BLOCK_AGE) || filtered) &&
            !pfrom.HasPermission(NetPermissionFlags::Download)) {
            LogDebug(VLog::NET, "historical block serving limit reached, %s\n", pfrom.DisconnectLogText(g_log_ips));
            pfrom.m_disconnect = true;
            return;
        }
        tip_height = m_chainman.ActiveChain().Height();
        if (!pfrom.HasPermission(NetPermissionFlags::NoBan) && (peer.m_local_services & NODE_NETWORK_LIMITED) &&
            !(peer.m_local_services & NODE_NETWORK) && tip_height - index->nHeight > SERVE_LIMITED_DEPTH) {
            LogDebug(VLog::NET, "Ignore block request below NODE_NETWORK_LIMITED threshold, %s\n",
                     pfrom.DisconnectLogText(g_log_ips));
            pfrom.m_disconnect = true;
            return;
        }
        // Pruned: nothing to send.
        if (!(index->nStatus & BLOCK_HAVE_DATA)) return;
        can_direct_fetch = TipCanDirectFetch();
        // Taken with the lock held here, not again for the read.
        if (inv.type == INV_WITNESS_BLOCK) stored = m_chainman.m_blockman.StoredBlockOf(*index);
    }

    const auto read_failed{[&]() {
        if (WITH_LOCK(::cs_main, return m_chainman.m_blockman.BlockDataMissing(*index))) {
            LogDebug(VLog::NET, "Block was pruned before it could be read, %s\n", pfrom.DisconnectLogText(g_log_ips));
        } else {
            LogError("Cannot load block from disk, %s\n", pfrom.DisconnectLogText(g_log_ips));
        }
        pfrom.m_disconnect = true;
    }};

    std::shared_ptr<const CBlock> block;
    bool sent{false};
    if (recent_block && GetBlockIdentity(*recent_block) == index->GetBlockHash()) {
        block = recent_block;
    } else if (inv.type == INV_WITNESS_BLOCK) {
        // The stored form is the witness wire form: send it as it lies on disk.
        std::vector<std::byte> raw;
        if (!m_chainman.m_blockman.ReadRawBlock(raw, stored)) {
            read_failed();
            return;
        }
        CSerializedNetMsg msg;
        msg.m_type = NetMsgType::BLOCK;
        msg.data.resize(raw.size());
        std::memcpy(msg.data.data(), raw.data(), raw.size());
        m_connman.PushMessage(&pfrom, std::move(msg));
        sent = true;
    } else {
        auto read{std::make_shared<CBlock>()};
        if (!m_chainman.m_blockman.ReadBlock(*read, *index)) {
            read_failed();
            return;
        }
        block = std::move(read);
    }

    if (!sent) {
        switch (inv.type) {
        case INV_BLOCK:
            PushBlockMessage(pfrom, NetMsgType::BLOCK, *block, /*with_witness=*/false);
            break;
        case INV_WITNESS_BLOCK:
            PushBlockMessage(pfrom, NetMsgType::BLOCK, *block, /*with_witness=*/true);
            break;
        case INV_FILTERED_BLOCK:
        case INV_FILTERED_BLOCK | INV_WITNESS_FLAG: {
            std::optional<CMerkleBlock> merkle_block;
            if (PeerTxRelay* tx_relay{peer.GetTxRelay()}) {
                LOCK(tx_relay->m_filter_lock);
                if (tx_relay->m_peer_filter) {
                    merkle_block.emplace(*block, tx_relay->m_peer_filter.get(), nullptr, /*witness=*/false);
                }
            }
            if (merkle_block) {
                m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::MERKLEBLOCK, *merkle_block));
                const bool with_witness{inv.type != INV_FILTERED_BLOCK};
                for (const auto& [pos, txid] : merkle_block->m_matched) {
                    const CTransaction& tx{*block->vtx[pos]};
                    if (with_witness) {
                        m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::TX, TX_WITH_WITNESS(tx)));
                    } else {
                        m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::TX, TX_NO_WITNESS(tx)));
                    }
                }
            }
            break;
        }
        case INV_CMPCT_BLOCK:
            if (can_direct_fetch && index->nHeight >= tip_height - SERVE_COMPACT_DEPTH) {
                if (recent_compact_block && GetBlockIdentity(recent_compact_block->header) == index->GetBlockHash()) {
                    m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::CMPCTBLOCK, *recent_compact_block));
                } else {
                    const CBlockHeaderAndShortTxIDs compact{*block, m_random.rand64()};
                    m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::CMPCTBLOCK, compact));
                }
            } else {
                PushBlockMessage(pfrom, NetMsgType::BLOCK, *block, /*with_witness=*/true);
            }
            break;
        default:
            break;
        }
    }

    // The peer reached the end of a "getblocks" answer: tell it where the chain goes on.
    LOCK(peer.m_block_announce_lock);
    if (inv.hash == peer.m_getblocks_resume_hash) {
        const uint256 tip_hash{WITH_LOCK(::cs_main, return m_chainman.ActiveChain().Tip()->GetBlockHash())};
        PushInventoryMessage(pfrom, NetMsgType::INV, {CInv{INV_BLOCK, tip_hash}});
        peer.m_getblocks_resume_hash.SetNull();
    }
}

void PeerManagerImpl::ProcessGetBlocks(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    CBlockLocator locator;
    uint256 stop_hash;
    if (!ServeReadLocatorRequest(pfrom, "getblocks", vRecv, locator, stop_hash)) return;

    // Connect whatever is pending first, so the answer reflects the best chain.
    {
        std::shared_ptr<const CBlock> recent_block{WITH_LOCK(m_recent_block_lock, return m_recent_block)};
        BlockValidationState state;
        if (!m_chainman.ActiveChainstate().ActivateBestChain(state, recent_block)) {
            LogDebug(VLog::NET, "failed to activate chain (%s)\n", state.ToString());
        }
    }

    LOCK(::cs_main);
    const CChain& chain{m_chainman.ActiveChain()};
    const CBlockIndex* fork{m_chainman.ActiveChainstate().FindForkFromLocator(locator)};
    const CBlockIndex* index{fork ? chain.Successor(fork) : nullptr};
    LogDebug(VLog::NET, "getblocks %d to %s limit %d from peer=%d\n", index ? index->nHeight : -1,
             stop_hash.IsNull() ? "end" : stop_hash.ToString(), SERVE_GETBLOCKS_LIMIT, pfrom.GetId());
    const int64_t spacing{std::max<int64_t>(1, m_chainparams.GetConsensus().nTargetSpacing)};
    const int prune_floor{chain.Height() - (SERVE_MIN_BLOCKS_TO_KEEP - static_cast<int>(3600 / spacing))};
    int limit{SERVE_GETBLOCKS_LIMIT};
    for (; index != nullptr; index = chain.Successor(index)) {
        if (index->GetBlockHash() == stop_hash) {
            LogDebug(VLog::NET, "  getblocks stopping at %d %s\n", index->nHeight, index->GetBlockHash().ToString());
            break;
        }
        // A pruning node lists only blocks it will still have when the peer asks for them.
        if (m_chainman.m_blockman.IsPruneMode() && (!(index->nStatus & BLOCK_HAVE_DATA) || index->nHeight <= prune_floor)) {
            LogDebug(VLog::NET, " getblocks stopping, pruned or too old block at %d %s\n", index->nHeight,
                     index->GetBlockHash().ToString());
            break;
        }
        LOCK(peer.m_block_announce_lock);
        peer.m_inv_block_queue.push_back(index->GetBlockHash());
        if (--limit <= 0) {
            LogDebug(VLog::NET, "  getblocks stopping at limit %d %s\n", index->nHeight, index->GetBlockHash().ToString());
            peer.m_getblocks_resume_hash = index->GetBlockHash();
            break;
        }
    }
}

void PeerManagerImpl::ProcessGetHeaders(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    CBlockLocator locator;
    uint256 stop_hash;
    if (!ServeReadLocatorRequest(pfrom, "getheaders", vRecv, locator, stop_hash)) return;

    if (BlockFilesLoading()) {
        LogDebug(VLog::NET, "Ignoring getheaders from peer=%d while importing/reindexing\n", pfrom.GetId());
        return;
    }

    LOCK(::cs_main);
    const CChain& chain{m_chainman.ActiveChain()};
    const CBlockIndex* tip{chain.Tip()};
    if (tip == nullptr ||
        (tip->nChainWork < m_chainman.MinimumChainWork() && !pfrom.HasPermission(NetPermissionFlags::Download))) {
        LogDebug(VLog::NET, "Ignoring getheaders from peer=%d because active chain has too little work; sending empty response\n",
                 pfrom.GetId());
        CSerializedNetMsg empty;
        empty.m_type = NetMsgType::HEADERS;
        empty.data = {0};
        m_connman.PushMessage(&pfrom, std::move(empty));
        return;
    }

    const CBlockIndex* index{nullptr};
    if (locator.vHave.empty()) {
        index = m_chainman.m_blockman.LookupBlockIndex(stop_hash);
        if (index == nullptr) return;
        if (!MayServeBlock(*index)) {
            LogDebug(VLog::NET, "%s: ignoring request from peer=%i for old block header that isn't in the main chain\n",
                     "ProcessMessage", pfrom.GetId());
            return;
        }
    } else {
        const CBlockIndex* fork{m_chainman.ActiveChainstate().FindForkFromLocator(locator)};
        if (fork != nullptr) index = chain.Successor(fork);
    }

    LogDebug(VLog::NET, "getheaders %d to %s from peer=%d\n", index ? index->nHeight : -1,
             stop_hash.IsNull() ? "end" : stop_hash.ToString(), pfrom.GetId());

    CSerializedNetMsg msg;
    msg.m_type = NetMsgType::HEADERS;
    std::vector<CBlockHeader> headers;
    const CBlockIndex* last{nullptr};
    for (; index != nullptr; index = chain.Successor(index)) {
        headers.push_back(index->GetBlockHeader());
        last = index;
        if (headers.size() >= m_opts.max_headers_result || index->GetBlockHash() == stop_hash) break;
    }
    {
        VectorWriter writer{msg.data, 0};
        WriteCompactSize(writer, headers.size());
        for (const CBlockHeader& header : headers) {
            writer << header;
            WriteCompactSize(writer, 0);
        }
    }
    if (NodeSyncState* state{NodeStateFor(pfrom.GetId())}) state->m_best_header_sent = last ? last : tip;
    m_connman.PushMessage(&pfrom, std::move(msg));
}

bool PeerManagerImpl::PrepareBlockFilterRequest(CNode& node, Peer& peer, BlockFilterType filter_type,
                                                uint32_t start_height, const uint256& stop_hash,
                                                uint32_t max_height_diff, const CBlockIndex*& stop_index,
                                                BlockFilterIndex*& filter_index)
{
    const bool supported{filter_type == BlockFilterType::BASIC && (peer.m_local_services & NODE_COMPACT_FILTERS)};
    if (!supported) {
        LogDebug(VLog::NET, "peer requested unsupported block filter type: %d, %s\n", static_cast<uint8_t>(filter_type),
                 node.DisconnectLogText(g_log_ips));
        node.m_disconnect = true;
        return false;
    }
    {
        LOCK(::cs_main);
        stop_index = m_chainman.m_blockman.LookupBlockIndex(stop_hash);
        if (stop_index == nullptr || !MayServeBlock(*stop_index)) {
            LogDebug(VLog::NET, "peer requested invalid block hash: %s, %s\n", stop_hash.ToString(),
                     node.DisconnectLogText(g_log_ips));
            node.m_disconnect = true;
            return false;
        }
    }
    const uint32_t stop_height{static_cast<uint32_t>(stop_index->nHeight)};
    if (start_height > stop_height) {
        LogDebug(VLog::NET, "peer sent invalid getcfilters/getcfheaders with start height %d and stop height %d, %s\n",
                 start_height, stop_height, node.DisconnectLogText(g_log_ips));
        node.m_disconnect = true;
        return false;
    }
    if (stop_height - start_height >= max_height_diff) {
        LogDebug(VLog::NET, "peer requested too many cfilters/cfheaders: %d / %d, %s\n", stop_height - start_height + 1,
                 max_height_diff, node.DisconnectLogText(g_log_ips));
        node.m_disconnect = true;
        return false;
    }
    filter_index = GetBlockFilterIndex(filter_type);
    if (filter_index == nullptr) {
        LogDebug(VLog::NET, "Filter index for supported type %s not found\n", BlockFilterTypeName(filter_type));
        return false;
    }
    return true;
}

void PeerManagerImpl::ProcessGetCFilters(CNode& node, Peer& peer, DataStream& vRecv)
{
    uint8_t filter_type_ser;
    uint32_t start_height;
    uint256 stop_hash;
    vRecv >> filter_type_ser >> start_height >> stop_hash;
    const auto filter_type{static_cast<BlockFilterType>(filter_type_ser)};

    const CBlockIndex* stop_index{nullptr};
    BlockFilterIndex* filter_index{nullptr};
    if (!PrepareBlockFilterRequest(node, peer, filter_type, start_height, stop_hash, SERVE_MAX_GETCFILTERS, stop_index,
                                   filter_index)) {
        return;
    }
    std::vector<BlockFilter> filters;
    if (!filter_index->LookupFilterRange(static_cast<int>(start_height), stop_index, filters)) {
        LogDebug(VLog::NET, "Failed to find block filter in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                 BlockFilterTypeName(filter_type), start_height, stop_hash.ToString());
        return;
    }
    for (const BlockFilter& filter : filters) {
        m_connman.PushMessage(&node, PeermanMakeMsg(NetMsgType::CFILTER, filter));
    }
}

void PeerManagerImpl::ProcessGetCFHeaders(CNode& node, Peer& peer, DataStream& vRecv)
{
    uint8_t filter_type_ser;
    uint32_t start_height;
    uint256 stop_hash;
    vRecv >> filter_type_ser >> start_height >> stop_hash;
    const auto filter_type{static_cast<BlockFilterType>(filter_type_ser)};

    const CBlockIndex* stop_index{nullptr};
    BlockFilterIndex* filter_index{nullptr};
    if (!PrepareBlockFilterRequest(node, peer, filter_type, start_height, stop_hash, SERVE_MAX_GETCFHEADERS, stop_index,
                                   filter_index)) {
        return;
    }
    uint256 prev_header;
    if (start_height > 0) {
        const CBlockIndex* prev_index{stop_index->GetAncestor(static_cast<int>(start_height - 1))};
        if (!filter_index->LookupFilterHeader(prev_index, prev_header)) {
            LogDebug(VLog::NET, "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n",
                     BlockFilterTypeName(filter_type), prev_index->GetBlockHash().ToString());
            return;
        }
    }
    std::vector<uint256> filter_hashes;
    if (!filter_index->LookupFilterHashRange(static_cast<int>(start_height), stop_index, filter_hashes)) {
        LogDebug(VLog::NET, "Failed to find block filter hashes in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                 BlockFilterTypeName(filter_type), start_height, stop_hash.ToString());
        return;
    }
    m_connman.PushMessage(&node, PeermanMakeMsg(NetMsgType::CFHEADERS, filter_type_ser, stop_index->GetBlockHash(),
                                                prev_header, filter_hashes));
}

void PeerManagerImpl::ProcessGetCFCheckPt(CNode& node, Peer& peer, DataStream& vRecv)
{
    uint8_t filter_type_ser;
    uint256 stop_hash;
    vRecv >> filter_type_ser >> stop_hash;
    const auto filter_type{static_cast<BlockFilterType>(filter_type_ser)};

    const CBlockIndex* stop_index{nullptr};
    BlockFilterIndex* filter_index{nullptr};
    if (!PrepareBlockFilterRequest(node, peer, filter_type, /*start_height=*/0, stop_hash,
                                   std::numeric_limits<uint32_t>::max(), stop_index, filter_index)) {
        return;
    }
    std::vector<uint256> headers(static_cast<size_t>(stop_index->nHeight / SERVE_CFCHECKPT_INTERVAL));
    // Walk down from the stop block, each lookup starting from the previous checkpoint.
    const CBlockIndex* block_index{stop_index};
    for (int i = static_cast<int>(headers.size()) - 1; i >= 0; --i) {
        block_index = block_index->GetAncestor((i + 1) * SERVE_CFCHECKPT_INTERVAL);
        if (!filter_index->LookupFilterHeader(block_index, headers[static_cast<size_t>(i)])) {
            LogDebug(VLog::NET, "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n",
                     BlockFilterTypeName(filter_type), block_index->GetBlockHash().ToString());
            return;
        }
    }
    m_connman.PushMessage(&node, PeermanMakeMsg(NetMsgType::CFCHECKPT, filter_type_ser, stop_index->GetBlockHash(), headers));
}

void PeerManagerImpl::ProcessFilterLoad(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (!(peer.m_local_services & NODE_BLOOM)) {
        LogDebug(VLog::NET, "filterload received despite not offering bloom services, %s\n",
                 pfrom.DisconnectLogText(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    // The data length is checked before the data is read, so an oversized filter allocates nothing.
    if (ServePeekCompactSize(vRecv) > SERVE_MAX_BLOOM_FILTER_BYTES) {
        Misbehaving(peer, "too-large bloom filter");
        return;
    }
    BloomFilter filter;
    UnserializeBloomFilter(vRecv, filter);
    if (!filter.IsWithinSizeConstraints()) {
        Misbehaving(peer, "too-large bloom filter");
        return;
    }
    if (PeerTxRelay* tx_relay{peer.GetTxRelay()}) {
        {
            LOCK(tx_relay->m_filter_lock);
            tx_relay->m_peer_filter = std::make_unique<BloomFilter>(filter);
            tx_relay->m_wants_txs = true;
        }
        pfrom.m_bloom_filter_loaded = true;
        pfrom.m_relays_txs = true;
    }
}

void PeerManagerImpl::ProcessFilterAdd(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (!(peer.m_local_services & NODE_BLOOM)) {
        LogDebug(VLog::NET, "filteradd received despite not offering bloom services, %s\n",
                 pfrom.DisconnectLogText(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    // An element over the limit is refused before it is read.
    bool bad{ServePeekCompactSize(vRecv) > SERVE_MAX_FILTERADD_BYTES};
    if (!bad) {
        std::vector<unsigned char> data;
        vRecv >> data;
        if (PeerTxRelay* tx_relay{peer.GetTxRelay()}) {
            LOCK(tx_relay->m_filter_lock);
            if (tx_relay->m_peer_filter) {
                tx_relay->m_peer_filter->Insert(data);
            } else {
                bad = true;
            }
        }
    }
    if (bad) Misbehaving(peer, "bad filteradd message");
}

void PeerManagerImpl::ProcessFilterClear(CNode& pfrom, Peer& peer)
{
    if (!(peer.m_local_services & NODE_BLOOM)) {
        LogDebug(VLog::NET, "filterclear received despite not offering bloom services, %s\n",
                 pfrom.DisconnectLogText(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    PeerTxRelay* tx_relay{peer.GetTxRelay()};
    if (tx_relay == nullptr) return;
    {
        LOCK(tx_relay->m_filter_lock);
        tx_relay->m_peer_filter.reset();
        tx_relay->m_wants_txs = true;
    }
    pfrom.m_bloom_filter_loaded = false;
    pfrom.m_relays_txs = true;
}

// Test access.

std::vector<uint256> PeerManagerImpl::GetInvBlockQueue(NodeId nodeid)
{
    PeerRef peer{GetPeerRef(nodeid)};
    if (!peer) return {};
    LOCK(peer->m_block_announce_lock);
    return peer->m_inv_block_queue;
}

size_t PeerManagerImpl::GetDataQueueSize(NodeId nodeid)
{
    PeerRef peer{GetPeerRef(nodeid)};
    if (!peer) return 0;
    LOCK(peer->m_getdata_lock);
    return peer->m_getdata_queue.size();
}

const CBlockIndex* PeerManagerImpl::GetBestHeaderSent(NodeId nodeid)
{
    LOCK(::cs_main);
    const NodeSyncState* state{NodeStateFor(nodeid)};
    return state ? state->m_best_header_sent : nullptr;
}

bool PeerManagerImpl::HasPeerBloomFilter(NodeId nodeid)
{
    PeerRef peer{GetPeerRef(nodeid)};
    if (!peer) return false;
    PeerTxRelay* tx_relay{peer->GetTxRelay()};
    if (tx_relay == nullptr) return false;
    LOCK(tx_relay->m_filter_lock);
    return tx_relay->m_peer_filter != nullptr;
}

} // namespace peerman_detail

std::vector<uint256> PeerManagerTestAccess::GetInvBlockQueue(PeerManager& peerman, NodeId nodeid)
{
    return peerman_detail::PeermanImplOf(peerman).GetInvBlockQueue(nodeid);
}

size_t PeerManagerTestAccess::GetDataQueueSize(PeerManager& peerman, NodeId nodeid)
{
    return peerman_detail::PeermanImplOf(peerman).GetDataQueueSize(nodeid);
}

const CBlockIndex* PeerManagerTestAccess::GetBestHeaderSent(PeerManager& peerman, NodeId nodeid)
{
    return peerman_detail::PeermanImplOf(peerman).GetBestHeaderSent(nodeid);
}

bool PeerManagerTestAccess::HasPeerBloomFilter(PeerManager& peerman, NodeId nodeid)
{
    return peerman_detail::PeermanImplOf(peerman).HasPeerBloomFilter(nodeid);
}
