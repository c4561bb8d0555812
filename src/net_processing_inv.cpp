// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <net_processing_impl.h>

// Received "inv" messages: the size limit and the hand-off of the items.

namespace peerman_detail {

void PeerManagerImpl::ProcessInv(CNode& pfrom, Peer& peer, DataStream& vRecv, const std::atomic<bool>& interrupt)
{
    // The count alone decides an oversized message: no item of it is read or kept.
    const uint64_t count{ReadCompactSize(vRecv, /*range_check=*/false)};
    if (count > PEERMAN_MAX_INV_SZ) {
        Misbehaving(peer, strprintf("inv message size = %u", count));
        return;
    }
    std::vector<CInv> invs;
    // Room only for the items the payload can hold (36 bytes each), whatever the count claims.
    invs.reserve(static_cast<size_t>(std::min<uint64_t>(count, vRecv.size() / 36)));
    for (uint64_t i = 0; i < count; ++i) {
        CInv inv;
        vRecv >> inv;
        invs.push_back(inv);
    }
    // A transaction item that ends the message also ends it for the block items after it.
    invs.resize(ProcessTxInv(pfrom, peer, invs, interrupt));
    ProcessBlockInv(pfrom, peer, invs, interrupt);
}

} // namespace peerman_detail
