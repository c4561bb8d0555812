// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Bytes from a peer through its peer record: the per-type receive counters stay bounded whatever
// types arrive, every byte is counted, and the process queue hands over exactly what completed.

#include <test/fuzz/fuzz.h>

#include <key.h>
#include <net.h>
#include <protocol.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

void PeerRecordFuzzInit()
{
    FuzzInitCommon();
    ECC_Start();
}

/** Feeds one read to the record and moves what completed to the process queue; false on a
 *  protocol failure. */
bool PeerRecordFeed(CNode& node, std::span<const uint8_t> bytes, uint64_t& fed)
{
    bool complete{false};
    const bool ok{node.ReceiveMsgBytes(bytes, complete)};
    fed += bytes.size();
    if (complete) node.MarkReceivedMsgsForProcessing();
    return ok;
}

void PeerRecordCheck(CNode& node, uint64_t fed, size_t& polled)
{
    CNodeStats stats;
    node.CopyStats(stats);
    FUZZ_ASSERT(stats.m_recv_bytes_per_msg_type.size() == KNOWN_MESSAGE_TYPES.size() + 1);
    FUZZ_ASSERT(stats.m_bytes_recv == fed);
    while (node.PollMessage()) ++polled;
    FUZZ_ASSERT(!node.m_pause_recv);
}

} // namespace

TW_FUZZ_TARGET_INIT(peer_record, PeerRecordFuzzInit)
{
    FuzzInput input{buffer};
    const bool raw{input.Bool()};
    const size_t slice{1 + size_t{input.Integral<uint16_t>()} % 4096};
    CNodeOptions opts;
    opts.recv_flood_size = input.Integral<uint16_t>();
    CNode node{1, nullptr, CAddress{}, 0, 0, CService{}, "", ConnectionType::INBOUND, false, 0, std::move(opts)};
    uint64_t fed{0};
    size_t polled{0};

    if (raw) {
        const auto bytes{input.Rest()};
        for (size_t pos = 0; pos < bytes.size(); pos += slice) {
            if (!PeerRecordFeed(node, bytes.subspan(pos, std::min(slice, bytes.size() - pos)), fed)) break;
        }
        PeerRecordCheck(node, fed, polled);
        return;
    }

    // An honest remote peer sending messages of the input's types, unknown ones included.
    V2Transport peer{2, /*initiating=*/true};
    std::vector<uint8_t> wire;
    const auto drain = [&](Transport& from) {
        std::vector<uint8_t> out;
        while (true) {
            const auto [bytes, more, type]{from.GetBytesToSend(false)};
            if (bytes.empty()) break;
            out.insert(out.end(), bytes.begin(), bytes.end());
            from.MarkBytesSent(bytes.size());
        }
        return out;
    };
    for (int round = 0; round < 4; ++round) {
        const std::vector<uint8_t> to_node{drain(peer)};
        if (!to_node.empty() && !PeerRecordFeed(node, to_node, fed)) FUZZ_ASSERT(false);
        std::vector<uint8_t> to_peer{drain(*node.m_transport)};
        std::span<const uint8_t> view{to_peer};
        while (!view.empty()) FUZZ_ASSERT(peer.ReceivedBytes(view));
    }
    size_t sent{0};
    for (int n = input.Integral<uint8_t>() % 8; n > 0; --n) {
        static const char* const types[]{"ping", "tx", "block", "inv", "zzz", "unknowntype1", "version", "addr"};
        CSerializedNetMsg msg;
        msg.m_type = types[input.Integral<uint8_t>() % 8];
        msg.data = input.ByteVector(2000);
        if (!peer.SetMessageToSend(msg)) break;
        const std::vector<uint8_t> bytes{drain(peer)};
        wire.insert(wire.end(), bytes.begin(), bytes.end());
        ++sent;
    }
    for (size_t pos = 0; pos < wire.size(); pos += slice) {
        FUZZ_ASSERT(PeerRecordFeed(node, std::span{wire}.subspan(pos, std::min(slice, wire.size() - pos)), fed));
    }
    PeerRecordCheck(node, fed, polled);
    FUZZ_ASSERT(polled == sent);
}
