// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// What the node reads from its own files (which a user may be handed), from peers and from the I2P
// bridge: undo data, peers.dat, snapshot headers, the ban list, SAM replies and the encrypted
// transport's byte stream.

#include <test/fuzz/fuzz.h>

#include <addrman.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <i2p.h>
#include <key.h>
#include <net.h>
#include <net_types.h>
#include <netgroup.h>
#include <node/utxo_snapshot.h>
#include <random.h>
#include <streams.h>
#include <undo.h>
#include <univalue/univalue.h>

#include <array>
#include <ios>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void FuzzInitWithKeys()
{
    FuzzInitCommon();
    ECC_Start();
}

} // namespace

TW_FUZZ_TARGET(block_undo)
{
    DataStream s{buffer};
    CBlockUndo undo;
    try {
        s >> undo;
    } catch (const std::ios_base::failure&) {
        return;
    }
    // Only amounts that can exist compress without wrapping.
    for (const CTxUndo& txundo : undo.vtxundo) {
        for (const Coin& coin : txundo.vprevout) {
            if (!MoneyRange(coin.out.nValue)) return;
        }
    }
    // Coins compress to one form; reading it back gives the same undo data.
    DataStream out;
    out << undo;
    CBlockUndo again;
    out >> again;
    FUZZ_ASSERT(out.empty());
    FUZZ_ASSERT(again.vtxundo.size() == undo.vtxundo.size());
    for (size_t i = 0; i < undo.vtxundo.size(); ++i) FUZZ_ASSERT(again.vtxundo[i].vprevout == undo.vtxundo[i].vprevout);
}

TW_FUZZ_TARGET(addrman_peers)
{
    static const NetGroupManager netgroupman{std::vector<bool>{}};
    AddrMan addrman{netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    DataStream s{buffer};
    try {
        s >> addrman;
    } catch (const std::ios_base::failure&) {
        return;
    }
    // What was read writes out to a payload that reads back to a manager of the same size.
    DataStream out;
    out << addrman;
    AddrMan again{netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    out >> again;
    FUZZ_ASSERT(again.Size() == addrman.Size());
}

TW_FUZZ_TARGET(snapshot_metadata)
{
    node::SnapshotMetadata metadata{Params().MessageStart()};
    DataStream s{buffer};
    try {
        s >> metadata;
    } catch (const std::ios_base::failure&) {
        return;
    }
    DataStream out;
    out << metadata;
    FUZZ_ASSERT(out.size() == buffer.size() - s.size());
}

TW_FUZZ_TARGET(banlist_json)
{
    UniValue json;
    if (!json.read(std::string_view{reinterpret_cast<const char*>(buffer.data()), buffer.size()})) return;
    banmap_t bans;
    try {
        BanMapFromJson(json, bans);
    } catch (const std::runtime_error&) {
    }
    // Whatever was kept writes out to JSON that reads back to the same entries.
    banmap_t again;
    BanMapFromJson(BanMapToJson(bans), again);
    FUZZ_ASSERT(again.size() == bans.size());
    for (const auto& [subnet, entry] : bans) {
        const auto it = again.find(subnet);
        FUZZ_ASSERT(it != again.end());
        FUZZ_ASSERT(it->second.m_create_time == entry.m_create_time && it->second.m_ban_until == entry.m_ban_until);
    }
}

TW_FUZZ_TARGET(sam_reply)
{
    const i2p::sam::SamReply reply{"HELLO VERSION MIN=3.1 MAX=3.1",
                                   std::string{reinterpret_cast<const char*>(buffer.data()), buffer.size()}};
    for (const char* key : {"RESULT", "DESTINATION", "PUB", "PRIV", "MESSAGE", "VALUE"}) {
        try {
            (void)reply.Value(key);
        } catch (const std::runtime_error&) {
        }
    }
    try {
        (void)i2p::I2PBase64Decode(reply.line);
    } catch (const std::exception&) {
    }
}

// Bytes from a stranger to a listening node: the handshake and everything after it. A second part
// runs an honest session whose messages, slicing and one corrupted byte the input chooses: messages
// arrive in order and unchanged until the corruption, which only ever ends the session.
TW_FUZZ_TARGET_INIT(v2transport, FuzzInitWithKeys)
{
    FuzzInput input{buffer};
    const auto key_for = [](uint8_t seed) {
        std::array<unsigned char, 32> secret{};
        secret[0] = 1;
        secret[31] = seed;
        CKey key;
        key.SetSecret(secret, true);
        return key;
    };
    const std::array<std::byte, 32> ent{};
    const bool raw = input.Bool();
    if (raw) {
        V2Transport responder{1, /*initiating=*/false, key_for(1), ent, {}};
        auto bytes = input.Rest();
        while (!bytes.empty()) {
            if (!responder.ReceivedBytes(bytes)) return;
            if (responder.ReceivedMessageComplete()) {
                bool reject = false;
                (void)responder.GetReceivedMessage(std::chrono::microseconds{0}, reject);
            }
        }
        return;
    }

    // Garbage of the input's lengths but of bytes it cannot choose: garbage that holds its own
    // terminator is the sender's fault, and the fuzzer would learn to plant it.
    const auto garbage = [&](size_t len) {
        FastRandomContext rng{/*deterministic=*/true};
        std::vector<uint8_t> bytes(len);
        rng.FillBytes(bytes);
        return bytes;
    };
    V2Transport initiator{1, /*initiating=*/true, key_for(2), ent, garbage(input.Integral<uint8_t>() % 65)};
    V2Transport responder{2, /*initiating=*/false, key_for(3), ent, garbage(input.Integral<uint8_t>() % 65)};
    const uint32_t corrupt_at = input.Integral<uint16_t>();
    const uint8_t corrupt_mask = input.Integral<uint8_t>() | 1;
    struct Sent {
        std::string type;
        std::vector<uint8_t> payload;
    };
    std::vector<Sent> queued;
    for (int n = input.Integral<uint8_t>() % 8; n > 0; --n) {
        static const char* const types[] = {"ping", "tx", "block", "headers", "version", "inv", "x", ""};
        queued.push_back({types[input.Integral<uint8_t>() % 8], input.ByteVector(3000)});
    }
    const size_t slice = 1 + input.Integral<uint8_t>();

    size_t moved = 0, next_to_send = 0, received = 0;
    bool corrupted = false;
    const auto move = [&](Transport& from, Transport& to) {
        const auto [bytes, more, type] = from.GetBytesToSend(next_to_send < queued.size());
        std::vector<uint8_t> copy(bytes.begin(), bytes.end());
        from.MarkBytesSent(copy.size());
        for (size_t i = 0; i < copy.size(); ++i, ++moved) {
            if (moved == corrupt_at) {
                copy[i] ^= corrupt_mask;
                corrupted = true;
            }
        }
        for (size_t pos = 0; pos < copy.size(); pos += slice) {
            std::span<const uint8_t> view{copy.data() + pos, std::min(slice, copy.size() - pos)};
            while (!view.empty()) {
                if (!to.ReceivedBytes(view)) return false;
                if (to.ReceivedMessageComplete()) {
                    bool reject = false;
                    CNetMessage msg = to.GetReceivedMessage(std::chrono::microseconds{0}, reject);
                    if (reject) return false;
                    if (&to == &responder && !corrupted) {
                        FUZZ_ASSERT(received < queued.size());
                        FUZZ_ASSERT(msg.m_type == queued[received].type);
                        FUZZ_ASSERT(msg.m_payload.size() == queued[received].payload.size());
                        ++received;
                    }
                }
            }
        }
        return true;
    };
    for (int round = 0; round < 64; ++round) {
        if (next_to_send < queued.size()) {
            CSerializedNetMsg msg;
            msg.m_type = queued[next_to_send].type;
            msg.data = queued[next_to_send].payload;
            if (initiator.SetMessageToSend(msg)) ++next_to_send;
        }
        if (!move(initiator, responder) || !move(responder, initiator)) return;
    }
    if (!corrupted) FUZZ_ASSERT(received == queued.size());
}
