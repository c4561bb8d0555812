// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <net.h>

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <common/netif.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/eviction.h>
#include <scheduler.h>
#include <util/time.h>
#include <util/translation.h>
#include <consensus/flexcap.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <memusage.h>
#include <protocol.h>
#include <random.h>
#include <span.h>
#include <util/check.h>
#include <util/overflow.h>
#include <util/resources.h>
#include <util/strencodings.h>
#include <util/syserror.h>
#include <util/thread.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string_view>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {
// Names the message types that carry a block or parts of one. MaxMessageSizeForType gives them the
// adaptive ceiling, and IsMessageOversizedForSending exempts them.
bool IsBlockCarrying(const std::string& msg_type)
{
    return msg_type == "block" || msg_type == "cmpctblock" || msg_type == "blocktxn";
}
} // namespace

uint64_t MaxMessageSizeForType(const std::string& msg_type)
{
    // Blocks may grow with the adaptive limit: read it anew every time.
    if (IsBlockCarrying(msg_type)) return FlexCapCeilingWeight();
    return MAX_PROTOCOL_MESSAGE_LENGTH;
}

// SocketSendData asks this, through the transport, when a message was not taken: an oversized one
// is dropped, while any other stays queued until the transport is free. The exempt types therefore
// wait and are not dropped for their size.
bool IsMessageOversizedForSending(const CSerializedNetMsg& msg)
{
    if (IsBlockCarrying(msg.m_type)) return false;
    return msg.data.size() > MaxMessageSizeForType(msg.m_type);
}

// Tells inline from heap storage by testing whether the character pointer falls inside the string
// object, which works whatever inline capacity the library has. std::less and std::greater_equal
// give a defined order even for pointers into unrelated objects, where the built-in operators do
// not.
size_t StringHeapUsage(const std::string& s)
{
    // Inline storage is the only way the characters can lie within the object itself.
    const auto* obj = reinterpret_cast<const char*>(&s);
    const char* text = s.data();
    if (std::greater_equal<const char*>{}(text, obj) && std::less<const char*>{}(text, obj + sizeof(s))) return 0;
    return HeapBlockUsage(s.capacity() + 1);
}

// Counts capacity rather than size, so the figure follows the memory held. PushMessage adds this
// value and SocketSendData subtracts it, so it must not change while the message sits in the
// queue.
size_t CSerializedNetMsg::GetMemoryUsage() const noexcept
{
    return sizeof(*this) + StringHeapUsage(m_type) + HeapBlockUsage(data.capacity());
}

size_t CNetMessage::GetMemoryUsage() const noexcept
{
    return sizeof(*this) + DataStreamMemoryUsage(m_payload) + StringHeapUsage(m_type);
}

// The index is the one-byte id on the wire, so the order is part of the protocol: moving an entry
// would make peers read one message type as another. DecodeMessageType reads this table and
// V2_SHORT_ID_MAP inverts it for sending.
const std::array<std::string, 33> V2_SHORT_MESSAGE_IDS{
    "", // the long form: a 12-byte type follows
    NetMsgType::ADDR,
    NetMsgType::BLOCK,
    NetMsgType::BLOCKTXN,
    NetMsgType::CMPCTBLOCK,
    NetMsgType::FEEFILTER,
    NetMsgType::FILTERADD,
    NetMsgType::FILTERCLEAR,
    NetMsgType::FILTERLOAD,
    NetMsgType::GETBLOCKS,
    NetMsgType::GETBLOCKTXN,
    NetMsgType::GETDATA,
    NetMsgType::GETHEADERS,
    NetMsgType::HEADERS,
    NetMsgType::INV,
    NetMsgType::MEMPOOL,
    NetMsgType::MERKLEBLOCK,
    NetMsgType::NOTFOUND,
    NetMsgType::PING,
    NetMsgType::PONG,
    NetMsgType::SENDCMPCT,
    NetMsgType::TX,
    NetMsgType::GETCFILTERS,
    NetMsgType::CFILTER,
    NetMsgType::GETCFHEADERS,
    NetMsgType::CFHEADERS,
    NetMsgType::GETCFCHECKPT,
    NetMsgType::CFCHECKPT,
    NetMsgType::ADDRV2,
    // Unassigned ids decode to the empty type.
    "",
    "",
    "",
    "",
};

// The inverse of the table above, which has to be defined earlier in this file because the
// initialiser reads it. The loop starts at 1, since 0 on the wire announces the long form. emplace
// keeps the first id for a text that occurs more than once.
const std::unordered_map<std::string, uint8_t> V2_SHORT_ID_MAP = [] {
    std::unordered_map<std::string, uint8_t> map;
    for (size_t id = 1; id < V2_SHORT_MESSAGE_IDS.size(); ++id) {
        map.emplace(V2_SHORT_MESSAGE_IDS[id], static_cast<uint8_t>(id));
    }
    return map;
}();

namespace {

/** Empties a container and gives its memory back (assigning {} would keep the capacity). */
template <typename V>
void ReleaseMemory(V& v) noexcept
{
    // The swap hands the old storage to an empty temporary, which frees it at the end of the
    // statement.
    V{}.swap(v);
}

/** Length of a long-form message type: the type's characters padded with zeros. */
constexpr size_t V3_LONG_TYPE_LEN{12};

// The first 16 bytes of a plaintext version message: the 4 network bytes, then the type in a
// 12-byte field. The word takes 7 bytes, and the 5 zeros after it are there from the
// initialisation.
std::array<uint8_t, 16> MakeV1Prefix()
{
    std::array<uint8_t, 16> prefix{};
    const auto& message_start = Params().MessageStart();
    std::ranges::copy(message_start, prefix.begin());
    const std::string_view version{"version"};
    std::ranges::copy(version, prefix.begin() + message_start.size());
    return prefix;
}

// Random input for encoding our public key; the same key with other entropy gives a different
// encoding of the same point.
std::array<std::byte, 32> MakeEllSwiftEntropy() noexcept
{
    std::array<std::byte, 32> ent;
    GetRandBytes(MakeWritableUCharSpan(ent));
    return ent;
}

// randbits(12) yields 0 to 4095, so the garbage may be empty. The constructor asserts that its
// length stays within MAX_GARBAGE_LEN.
std::vector<uint8_t> MakeGarbage() noexcept
{
    FastRandomContext rng;
    std::vector<uint8_t> garbage(rng.randbits(12));
    rng.FillBytes(garbage);
    return garbage;
}

} // namespace

// Spreads arriving bytes over chunks of at most max_chunk and lets fill write them, by copying or
// by decrypting. wanted is what the item still lacks, these bytes included; it shrinks with each
// round, so reservations stop at the item's end. With chunks of 100 and 250 bytes wanted in total,
// the chunks end up holding 100, 100 and 50.
template <typename Fill>
void V2Transport::RecvBuffer::Append(std::span<const uint8_t> bytes, size_t wanted, size_t max_chunk, Fill fill)
{
    Assume(wanted >= bytes.size());
    while (!bytes.empty()) {
        if (m_chunks.empty() || m_chunks.back().size() == max_chunk) {
            // After a full chunk the item has proven that large: the next gets its whole room at
            // once, so that it never moves.
            const bool after_full{!m_chunks.empty()};
            m_chunks.emplace_back();
            if (after_full) m_chunks.back().reserve(std::min(max_chunk, wanted));
        }
        auto& chunk = m_chunks.back();
        const size_t take = std::min(bytes.size(), max_chunk - chunk.size());
        const size_t old_size = chunk.size();
        if (chunk.capacity() < old_size + take) {
            // Room for what arrives, doubling what the chunk holds, so that bytes dribbled in cost
            // amortised constant copying; never beyond the chunk's largest size nor the item's end.
            chunk.reserve(std::min({max_chunk, old_size + wanted, std::max(old_size + take, 2 * chunk.capacity())}));
        }
        // Follows the reserve above, so it does not reallocate by the container's own growth rule.
        // fill then gets the source and a tail of the chunk of the same length.
        chunk.resize(old_size + take);
        fill(std::as_bytes(bytes.first(take)), std::span{chunk}.subspan(old_size));
        bytes = bytes.subspan(take);
        m_size += take;
        wanted -= take;
    }
}

void V2Transport::RecvBuffer::Append(std::span<const uint8_t> bytes, size_t wanted, size_t max_chunk)
{
    Append(bytes, wanted, max_chunk, [](std::span<const std::byte> in, std::span<std::byte> out) {
        std::memcpy(out.data(), in.data(), in.size());
    });
}

void V2Transport::RecvBuffer::Release() noexcept
{
    ReleaseMemory(m_chunks);
    m_size = 0;
}

// Shows the first chunk alone. The handshake steps treat it as the whole buffer, which holds
// because ReceivedBytes appends handshake bytes with a largest chunk of MAX_HANDSHAKE_ITEM.
std::span<const uint8_t> V2Transport::RecvBuffer::Front() const noexcept
{
    if (m_chunks.empty()) return {};
    return MakeUCharSpan(m_chunks.front());
}

// A lone chunk is moved out without copying, and several are joined into one buffer. Either way
// the buffer is empty afterwards and can start the next message. With no chunks, as for a message
// without payload, the result is empty.
SerializeData V2Transport::RecvBuffer::Take()
{
    SerializeData all;
    if (m_chunks.size() == 1) {
        all = std::move(m_chunks.front());
    } else if (!m_chunks.empty()) {
        // Grown once, then filled by block copies (inserting would copy byte by byte through the allocator).
        all.resize(m_size);
        size_t pos{0};
        for (const auto& chunk : m_chunks) {
            std::memcpy(all.data() + pos, chunk.data(), chunk.size());
            pos += chunk.size();
        }
    }
    Release();
    return all;
}

// Includes the vector that holds the chunks and room that was reserved but not yet filled. sizeof
// does not evaluate m_chunks[0], so an empty vector is fine here.
size_t V2Transport::RecvBuffer::MemoryUsage() const noexcept
{
    size_t usage = HeapBlockUsage(m_chunks.capacity() * sizeof(m_chunks[0]));
    for (const auto& chunk : m_chunks) usage += HeapBlockUsage(chunk.capacity());
    return usage;
}

V2Transport::V2Transport(NodeId nodeid, bool initiating) noexcept
    : V2Transport(nodeid, initiating, GenerateRandomKey(), MakeEllSwiftEntropy(), MakeGarbage())
{
}

// The receive and send sides are separate state machines with a mutex each. An initiator expects
// the peer's key at once, while a responder first compares incoming bytes with the plaintext
// prefix. Both roles pass through AWAITING_KEY before READY, the one state in which
// SetMessageToSend accepts a message.
V2Transport::V2Transport(NodeId nodeid, bool initiating, const CKey& key, std::span<const std::byte> ent32,
                         std::vector<uint8_t> garbage) noexcept
    : m_cipher{key, ent32},
      m_initiating{initiating},
      m_nodeid{nodeid},
      m_v1_prefix{MakeV1Prefix()},
      m_recv_state{initiating ? ReceiveState::KEY : ReceiveState::DETECT_V1},
      m_send_state{initiating ? SendState::AWAITING_KEY : SendState::DETECT_V1},
      m_send_garbage{std::move(garbage)}
{
    Assert(m_send_garbage.size() <= MAX_GARBAGE_LEN);
    // An initiator speaks first; a responder waits until it knows the peer is no plaintext one.
    if (m_initiating) {
        LOCK(m_send_mutex);
        StartSendingHandshake();
    }
}

// Queues our encoded key and the garbage in one buffer. The garbage terminator and the version
// packet follow later from ProcessReceivedKeyBytes, because they depend on the secret shared with
// the peer.
void V2Transport::StartSendingHandshake() noexcept
{
    AssertLockHeld(m_send_mutex);
    Assume(m_send_buffer.empty());
    const auto& pubkey = m_cipher.GetOurPubKey();
    m_send_buffer.reserve(EllSwiftPubKey::size() + m_send_garbage.size());
    m_send_buffer.insert(m_send_buffer.end(), UCharCast(pubkey.data()), UCharCast(pubkey.data()) + pubkey.size());
    m_send_buffer.insert(m_send_buffer.end(), m_send_garbage.begin(), m_send_garbage.end());
    // m_send_garbage stays: it authenticates our version packet.
}

// The session id is reported from V3_FRAMES on, that is, once the peer's version packet has been
// authenticated. Until then the type stays DETECTING, by which InactivityCheck recognises a
// transport handshake that got stuck.
Transport::Info V2Transport::GetInfo() const noexcept
{
    LOCK(m_recv_mutex);
    if (m_recv_state == ReceiveState::V3_FRAMES || m_recv_state == ReceiveState::V3_READY) {
        return {TransportProtocolType::V3, uint256{MakeUCharSpan(m_cipher.GetSessionID())}};
    }
    return {TransportProtocolType::DETECTING, std::nullopt};
}

bool V2Transport::ReceivedMessageComplete() const
{
    LOCK(m_recv_mutex);
    return m_recv_state == ReceiveState::V3_READY;
}

// Says how many bytes complete the next step, so that ReceivedBytes does not hand a step more than
// it can use. Zero has two meanings, a finished message waiting to be collected or a garbage phase
// that has run out of room, and ReceivedBytes tells them apart by the state.
size_t V2Transport::BytesWantedNext() const noexcept
{
    AssertLockHeld(m_recv_mutex);
    const size_t have = m_recv_buffer.size();
    switch (m_recv_state) {
    case ReceiveState::DETECT_V1:
        return m_v1_prefix.size() - have;
    case ReceiveState::KEY:
        return EllSwiftPubKey::size() - have;
    case ReceiveState::GARBAGE:
        // Garbage has no announced length, so its terminator may end at any byte. Taking one byte
        // at a time keeps the start of the version packet from being swallowed with it.
        return have < MAX_HANDSHAKE_ITEM ? 1 : 0;
    case ReceiveState::VERSION:
    case ReceiveState::V3_FRAMES:
        switch (m_recv_part) {
        case RecvPart::LENGTH:
            return (m_recv_state == ReceiveState::VERSION ? VEP324Cipher::LENGTH_LEN : VEP324Cipher::V3_LENGTH_LEN) - m_recv_part_have;
        case RecvPart::HEADER:
            return VEP324Cipher::HEADER_LEN;
        case RecvPart::CONTENTS:
            // A first frame's head is taken on its own, so that it is judged before any payload.
            if (CollectingV3Head()) return V3HeadWanted() - m_v3_head_have;
            return m_recv_len - m_recv_part_have;
        case RecvPart::TAG:
            return FSChaCha20Poly1305::EXPANSION - m_recv_part_have;
        }
        return 0;
    case ReceiveState::V3_READY:
        return 0;
    }
    return 0;
}

// Consumes from the front of msg_bytes, which the caller sees shortened. It returns with input
// left over once a message is complete, so that the message can be collected before the next frame
// is read. False means the stream cannot go on and the connection has to end.
bool V2Transport::ReceivedBytes(std::span<const uint8_t>& msg_bytes)
{
    LOCK(m_recv_mutex);
    while (!msg_bytes.empty()) {
        const size_t wanted = BytesWantedNext();
        if (wanted == 0) return m_recv_state == ReceiveState::V3_READY;

        const size_t take = std::min(wanted, msg_bytes.size());
        const auto bytes = msg_bytes.first(take);
        msg_bytes = msg_bytes.subspan(take);
        const bool handshake = m_recv_state == ReceiveState::DETECT_V1 || m_recv_state == ReceiveState::KEY ||
                               m_recv_state == ReceiveState::GARBAGE;
        // Everything before the first packet fits one buffer of MAX_HANDSHAKE_ITEM bytes; packets
        // and frames are taken as they come.
        if (handshake) m_recv_buffer.Append(bytes, MAX_HANDSHAKE_ITEM, MAX_HANDSHAKE_ITEM);

        bool ok{false};
        switch (m_recv_state) {
        case ReceiveState::DETECT_V1: ok = ProcessReceivedMaybeV1Bytes(); break;
        case ReceiveState::KEY: ok = ProcessReceivedKeyBytes(); break;
        case ReceiveState::GARBAGE: ok = ProcessReceivedGarbageBytes(); break;
        case ReceiveState::VERSION:
        case ReceiveState::V3_FRAMES: ok = ProcessReceivedPacketBytes(bytes); break;
        case ReceiveState::V3_READY: ok = false; break;
        }
        if (!ok) return false;
    }
    return true;
}

// Compares what has arrived with the start of a plaintext version message. The first difference
// settles that the peer does not open that way; the buffer is kept then, because its bytes are the
// beginning of the peer's key. A full match of all 16 bytes ends the connection.
bool V2Transport::ProcessReceivedMaybeV1Bytes() noexcept
{
    AssertLockHeld(m_recv_mutex);
    const auto received = m_recv_buffer.Front().first(m_recv_buffer.size());
    if (!std::ranges::equal(received, std::span{m_v1_prefix}.first(received.size()))) {
        // The peer speaks v2: the bytes compared are the start of its key.
        m_recv_state = ReceiveState::KEY;
        {
            LOCK(m_send_mutex);
            m_send_state = SendState::AWAITING_KEY;
            StartSendingHandshake();
        }
        // The kept bytes may already show another network's plaintext opening.
        return ProcessReceivedKeyBytes();
    }
    if (received.size() == m_v1_prefix.size()) {
        LogDebug(VLog::NET, "V1 transport is not offered, peer=%d\n", m_nodeid);
        return false;
    }
    return true;
}

// Waits for the whole key, apart from one check a responder makes from 16 bytes on: a zero-padded
// version type behind four other bytes shows a plaintext peer of a different network, which would
// otherwise be taken for part of a key.
bool V2Transport::ProcessReceivedKeyBytes() noexcept
{
    AssertLockHeld(m_recv_mutex);
    const auto received = m_recv_buffer.Front().first(m_recv_buffer.size());
    if (!m_initiating && received.size() >= m_v1_prefix.size() &&
        std::ranges::equal(received.subspan(4, 12), std::span{m_v1_prefix}.subspan(4))) {
        LogDebug(VLog::NET, "V2 transport error: V1 peer with wrong MessageStart %s\n", HexStr(received.first(4)));
        return false;
    }
    if (received.size() == EllSwiftPubKey::size()) {
        const EllSwiftPubKey their_pubkey{std::as_bytes(received)};
        LOCK(m_send_mutex);
        // Both locks held: the send side never sees half-initialised ciphers.
        m_cipher.Initialize(their_pubkey, m_initiating);
        m_recv_state = ReceiveState::GARBAGE;
        m_recv_buffer.Release();
        m_send_state = SendState::READY;
        const auto terminator = m_cipher.GetSendGarbageTerminator();
        const size_t old_size = m_send_buffer.size();
        // Appended behind our key and garbage if those are still unsent. The version packet has
        // one content byte and authenticates our garbage as associated data, after which the
        // garbage is not needed any more and is released.
        m_send_buffer.resize(old_size + terminator.size() + 1 + VEP324Cipher::EXPANSION);
        std::ranges::copy(MakeUCharSpan(terminator), m_send_buffer.begin() + old_size);
        const std::byte contents[1]{std::byte{VERSION_CONTENTS}};
        m_cipher.Encrypt(contents, MakeByteSpan(m_send_garbage), /*ignore=*/false,
                         MakeWritableByteSpan(m_send_buffer).subspan(old_size + terminator.size()));
        ReleaseMemory(m_send_garbage);
    }
    return true;
}

// Looks for the terminator at the end of what has arrived; as garbage comes in single bytes, each
// possible end is tested. The bytes before the terminator become the associated data of the next
// packet, so garbage altered on the way makes that packet fail.
bool V2Transport::ProcessReceivedGarbageBytes() noexcept
{
    AssertLockHeld(m_recv_mutex);
    const auto received = m_recv_buffer.Front().first(m_recv_buffer.size());
    constexpr size_t TERM_LEN{VEP324Cipher::GARBAGE_TERMINATOR_LEN};
    if (received.size() >= TERM_LEN &&
        std::ranges::equal(received.last(TERM_LEN), MakeUCharSpan(m_cipher.GetReceiveGarbageTerminator()))) {
        m_recv_aad.assign(received.begin(), received.end() - TERM_LEN);
        m_recv_buffer.Release();
        m_recv_state = ReceiveState::VERSION;
        return true;
    }
    if (received.size() == MAX_HANDSHAKE_ITEM) {
        LogDebug(VLog::NET, "V2 transport error: missing garbage terminator, peer=%d\n", m_nodeid);
        return false;
    }
    return true;
}

// Takes one packet or frame through length, header, contents and tag. The input does not cross the
// end of a part, because BytesWantedNext limited it. Length and tag may arrive in pieces and are
// gathered in m_recv_field, whereas contents go to the cipher as they come. A message becomes
// available only after FinishReceivedPacket has checked the tag.
bool V2Transport::ProcessReceivedPacketBytes(std::span<const uint8_t> bytes) noexcept
{
    AssertLockHeld(m_recv_mutex);
    switch (m_recv_part) {
    case RecvPart::LENGTH: {
        std::ranges::copy(std::as_bytes(bytes), m_recv_field.begin() + m_recv_part_have);
        m_recv_part_have += bytes.size();
        const bool v3 = m_recv_state == ReceiveState::V3_FRAMES;
        const size_t len_len = v3 ? VEP324Cipher::V3_LENGTH_LEN : VEP324Cipher::LENGTH_LEN;
        if (m_recv_part_have < len_len) return true;
        const auto field = std::span{m_recv_field}.first(len_len);
        m_recv_len = v3 ? m_cipher.DecryptLengthV3(field) : m_cipher.DecryptLength(field);
        if (!AcceptRecvLength()) return false;
        // The associated data is the peer's garbage for the first packet and empty for later ones,
        // since FinishReceivedPacket releases it.
        m_cipher.StartReceiving(MakeByteSpan(m_recv_aad));
        m_recv_part = RecvPart::HEADER;
        m_recv_part_have = 0;
        return true;
    }
    case RecvPart::HEADER:
        m_recv_header = m_cipher.ReceiveHeader(std::byte{bytes[0]});
        m_recv_part = RecvPart::CONTENTS;
        m_recv_part_have = 0;
        if (!AcceptRecvHeader()) return false;
        // Contents of no length: what they settle (an empty first frame) is settled now.
        return ProcessReceivedContents({});
    case RecvPart::CONTENTS:
        return ProcessReceivedContents(bytes);
    case RecvPart::TAG:
        std::ranges::copy(std::as_bytes(bytes), m_recv_field.begin() + m_recv_part_have);
        m_recv_part_have += bytes.size();
        if (m_recv_part_have < FSChaCha20Poly1305::EXPANSION) return true;
        return FinishReceivedPacket();
    }
    return false;
}

// Judges the length as soon as it is decrypted, before any contents arrive. Frames have a fixed
// cap. A packet before them may be as long as the adaptive ceiling plus 13, but no longer than
// MAX_CONTENTS_LEN, and a ceiling so large that the addition overflows counts as a failure.
bool V2Transport::AcceptRecvLength() noexcept
{
    AssertLockHeld(m_recv_mutex);
    if (m_recv_state == ReceiveState::V3_FRAMES) {
        if (m_recv_len > VEP324Cipher::MAX_AEAD_FRAME) {
            LogDebug(VLog::NET, "V3 transport error: frame too large (%llu bytes), peer=%d\n", m_recv_len, m_nodeid);
            return false;
        }
        return true;
    }
    const uint64_t ceiling = FlexCapCeilingWeight();
    const auto ceiling_plus = CheckedAdd<uint64_t>(ceiling, 13);
    if (!ceiling_plus) {
        LogError("math exceeds bounds, block cannot be validated, it may be time to fork\n");
        return false;
    }
    // Room for the largest block message in a packet; never beyond what a packet can say.
    const uint64_t packet_cap = std::min<uint64_t>(*ceiling_plus, VEP324Cipher::MAX_CONTENTS_LEN);
    if (m_recv_len > packet_cap) {
        LogDebug(VLog::NET, "V2 transport error: packet too large (%u bytes), peer=%d\n", m_recv_len, m_nodeid);
        return false;
    }
    return true;
}

// The subtraction below cannot wrap: AssembleV3FirstFrame bounds the first frame by the announced
// total and this check bounds the later ones, so the assembly stays within it.
bool V2Transport::AcceptRecvHeader() noexcept
{
    AssertLockHeld(m_recv_mutex);
    // Decoys, and packets before the version packet, are kept nowhere: any length will do.
    if (m_recv_state != ReceiveState::V3_FRAMES || (m_recv_header & VEP324Cipher::IGNORE_BIT) != std::byte{0}) return true;
    // A frame that continues a message may carry no more than the payload still missing.
    if (m_v3_assembling && m_recv_len > m_v3_total - m_v3_assembly.size()) {
        LogDebug(VLog::NET, "V3 transport error: assembled past total_payload, peer=%d\n", m_nodeid);
        return false;
    }
    return true;
}

// True while a message's first frame still owes its type and size. AssembleV3FirstFrame ends this
// by setting m_v3_assembling, and GetReceivedMessage clears that flag again for the next message.
bool V2Transport::CollectingV3Head() const noexcept
{
    AssertLockHeld(m_recv_mutex);
    return m_recv_state == ReceiveState::V3_FRAMES && (m_recv_header & VEP324Cipher::IGNORE_BIT) == std::byte{0} &&
           !m_v3_assembling;
}

// The first byte decides how long the head is: a short id is followed by the 8-byte size, a zero
// by the 12-byte type and then the size. The cap at m_recv_len lets a frame too short for its head
// reach AssembleV3FirstFrame, which refuses it, instead of waiting for bytes that belong to the
// tag.
size_t V2Transport::V3HeadWanted() const noexcept
{
    AssertLockHeld(m_recv_mutex);
    size_t head{1};
    if (m_v3_head_have > 0) head = m_v3_head[0] == 0 ? V3_MAX_HEAD_LEN : 1 + 8;
    return std::min<uint64_t>(head, m_recv_len);
}

// Called once without bytes right after the header and then for each piece. The empty call lets a
// frame of length zero move on to its tag; an empty first frame fails there, as it names no type.
// Decoys advance the part counter too, so that the tag is expected at the right place.
bool V2Transport::ProcessReceivedContents(std::span<const uint8_t> bytes) noexcept
{
    AssertLockHeld(m_recv_mutex);
    const bool decoy = (m_recv_header & VEP324Cipher::IGNORE_BIT) != std::byte{0};
    if (m_recv_state == ReceiveState::VERSION || decoy) {
        // Not interpreted (the version packet) or dropped (a decoy): authenticated, never held.
        m_cipher.SkipContents(std::as_bytes(bytes));
    } else if (CollectingV3Head()) {
        const auto head = std::span{m_v3_head}.subspan(m_v3_head_have, bytes.size());
        m_cipher.ReceiveContents(std::as_bytes(bytes), std::as_writable_bytes(head));
        m_v3_head_have += bytes.size();
        // The wanted length is asked for again after the count has grown. Following the first byte
        // it normally rises from 1 to 9 or to the long head, so the frame is not judged until the
        // rest is there.
        if (m_v3_head_have == V3HeadWanted() && !AssembleV3FirstFrame()) return false;
    } else if (!bytes.empty()) {
        // Payload, decrypted straight into the message; room at most RESERVE_AHEAD beyond it.
        m_v3_assembly.Append(bytes, m_v3_total - m_v3_assembly.size(), RESERVE_AHEAD,
                             [this](std::span<const std::byte> in, std::span<std::byte> out) {
                                 m_cipher.ReceiveContents(in, out);
                             });
    }
    m_recv_part_have += bytes.size();
    if (m_recv_part_have == m_recv_len) {
        m_recv_part = RecvPart::TAG;
        m_recv_part_have = 0;
    }
    return true;
}

// The tag is checked before the header's flags are acted on, and the part is reset first so that
// the next packet starts with its length. A decoy before the version packet leaves the state
// alone, so several may come before it.
bool V2Transport::FinishReceivedPacket() noexcept
{
    AssertLockHeld(m_recv_mutex);
    const bool v3 = m_recv_state == ReceiveState::V3_FRAMES;
    const auto tag = std::span{m_recv_field}.first(FSChaCha20Poly1305::EXPANSION);
    const bool authentic = m_cipher.FinishReceiving(tag);
    m_recv_part = RecvPart::LENGTH;
    m_recv_part_have = 0;
    if (!authentic || (v3 && (m_recv_header & VEP324Cipher::V3_RESERVED_BITS) != std::byte{0})) {
        if (v3) {
            LogDebug(VLog::NET, "V3 transport error: packet decryption failure (%llu bytes), peer=%d\n", m_recv_len, m_nodeid);
        } else {
            LogDebug(VLog::NET, "V2 transport error: packet decryption failure (%u bytes), peer=%d\n", m_recv_len, m_nodeid);
        }
        return false;
    }
    // Only the first packet after the garbage is authenticated with it.
    ReleaseMemory(m_recv_aad);
    AddEventEntropy(ReadLE32(UCharCast(tag.data() + tag.size() - 4)));
    const bool decoy = (m_recv_header & VEP324Cipher::IGNORE_BIT) != std::byte{0};
    // A decoy is dropped wherever it comes, whatever its MORE flag.
    if (decoy) return true;
    // The version packet's contents are not interpreted.
    if (!v3) {
        m_recv_state = ReceiveState::V3_FRAMES;
        return true;
    }
    return FinishV3Assembly((m_recv_header & VEP324Cipher::MORE_BIT) != std::byte{0});
}

// Judges the type, the announced total and the frame's own length before payload is stored.
// DecodeMessageType moves head past the type, which leaves the 8-byte little-endian size. A frame
// of 109 bytes with a short id has a head of 9, so its 100 bytes of payload are held against the
// total.
bool V2Transport::AssembleV3FirstFrame()
{
    AssertLockHeld(m_recv_mutex);
    std::span<const uint8_t> head{m_v3_head.data(), m_v3_head_have};
    const auto type = DecodeMessageType(head);
    if (!type || head.size() < 8) {
        LogDebug(VLog::NET, "V3 transport error: invalid first frame (%u bytes), peer=%d\n", m_recv_len, m_nodeid);
        return false;
    }
    // Saved before the counter is cleared for the next message. It is at most m_recv_len, so the
    // subtraction further down does not wrap.
    const uint64_t head_len = m_v3_head_have;
    m_v3_head_have = 0;
    m_v3_type = *type;
    m_v3_total = ReadLE64(head.data());
    if (MaxMessageSizeForType(m_v3_type) < m_v3_total) {
        LogDebug(VLog::NET, "V3 transport error: %s total_payload too large (%llu), peer=%d\n",
                 FilterSafeChars(m_v3_type), m_v3_total, m_nodeid);
        return false;
    }
    // The frame may carry no more than the message: refused before any payload is kept.
    if (m_recv_len - head_len > m_v3_total) {
        LogDebug(VLog::NET, "V3 transport error: assembled past total_payload, peer=%d\n", m_nodeid);
        return false;
    }
    // Nothing is reserved for the announced total: memory grows only as payload arrives.
    m_v3_assembling = true;
    return true;
}

// Flag and byte count have to agree: a frame with MORE must leave payload outstanding, and one
// without it must complete the total exactly. With a total of 300 and 200 assembled, MORE keeps
// the message open, while its absence is an error.
bool V2Transport::FinishV3Assembly(bool more) noexcept
{
    AssertLockHeld(m_recv_mutex);
    const uint64_t assembled = m_v3_assembly.size();
    if (assembled > m_v3_total) {
        LogDebug(VLog::NET, "V3 transport error: assembled past total_payload, peer=%d\n", m_nodeid);
        return false;
    }
    if (more) {
        if (assembled == m_v3_total) {
            LogDebug(VLog::NET, "V3 transport error: MORE after complete payload, peer=%d\n", m_nodeid);
            return false;
        }
        return true;
    }
    if (assembled != m_v3_total) {
        LogDebug(VLog::NET, "V3 transport error: short assembly, peer=%d\n", m_nodeid);
        return false;
    }
    m_recv_state = ReceiveState::V3_READY;
    return true;
}

// Moves contents past the type, so the caller finds the size field next. No result means empty
// input, an id beyond the table or a malformed long type. In the long form the first zero starts
// the padding: tx followed by ten zeros is accepted, tx, a zero and another letter is not.
std::optional<std::string> V2Transport::DecodeMessageType(std::span<const uint8_t>& contents) noexcept
{
    if (contents.empty()) return std::nullopt;
    const uint8_t first = contents.front();
    contents = contents.subspan(1);
    if (first != 0) {
        if (first < V2_SHORT_MESSAGE_IDS.size()) return V2_SHORT_MESSAGE_IDS[first];
        return std::nullopt;
    }
    if (contents.size() < V3_LONG_TYPE_LEN) return std::nullopt;
    std::string type;
    bool padding{false};
    for (const uint8_t c : contents.first(V3_LONG_TYPE_LEN)) {
        if (padding) {
            if (c != 0) return std::nullopt;
        } else if (c == 0) {
            padding = true;
        } else if (c < 0x20 || c > 0x7F) {
            return std::nullopt;
        } else {
            type.push_back(static_cast<char>(c));
        }
    }
    contents = contents.subspan(V3_LONG_TYPE_LEN);
    return type;
}

// Expects ReceivedMessageComplete to have returned true. It clears the assembly state and goes
// back to V3_FRAMES; without this call ReceivedBytes would keep returning without consuming input.
// reject is set to false on this path, so the caller keeps the message.
CNetMessage V2Transport::GetReceivedMessage(std::chrono::microseconds time, bool& reject)
{
    LOCK(m_recv_mutex);
    Assume(m_recv_state == ReceiveState::V3_READY);
    reject = false;
    const uint64_t size = m_v3_assembly.size();
    // The assembled payload becomes the message's own: no copy while it fits one chunk.
    CNetMessage msg{DataStream{m_v3_assembly.Take()}};
    msg.m_type = std::move(m_v3_type);
    m_v3_type = {};
    msg.m_time = time;
    msg.m_payload_size = size;
    msg.m_wire_size = size + VEP324Cipher::V3_EXPANSION;
    m_v3_assembling = false;
    m_v3_total = 0;
    m_recv_state = ReceiveState::V3_FRAMES;
    return msg;
}

// Covers the handshake buffer, the peer's garbage and the message being assembled. DeleteNode
// reads it to judge how much heap a departing peer gives back.
size_t V2Transport::GetReceiveMemoryUsage() const noexcept
{
    LOCK(m_recv_mutex);
    return m_recv_buffer.MemoryUsage() + HeapBlockUsage(m_recv_aad.capacity()) + m_v3_assembly.MemoryUsage();
}

// Takes a message only when the ciphers are ready and the previous one has left the buffer. False
// leaves msg as it was, so the caller can keep or drop it. True means the payload has been
// encrypted into the send buffer and the memory of msg.data has been given back.
bool V2Transport::SetMessageToSend(CSerializedNetMsg& msg) noexcept
{
    LOCK2(m_recv_mutex, m_send_mutex);
    if (m_send_state != SendState::READY || !m_send_buffer.empty()) return false;
    if (IsMessageOversizedForSending(msg)) return false;

    std::array<std::byte, V3_MAX_HEAD_LEN> head_bytes{};
    size_t head_len;
    if (const auto it = V2_SHORT_ID_MAP.find(msg.m_type); it != V2_SHORT_ID_MAP.end()) {
        head_bytes[0] = std::byte{it->second};
        head_len = 1;
    } else {
        // Callers keep types within 12 characters; a longer one is cut rather than overrun.
        const size_t type_len = std::min(msg.m_type.size(), V3_LONG_TYPE_LEN);
        head_bytes[0] = std::byte{0};
        std::memcpy(head_bytes.data() + 1, msg.m_type.data(), type_len);
        head_len = 1 + V3_LONG_TYPE_LEN;
    }
    WriteLE64(UCharCast(head_bytes.data() + head_len), msg.data.size());
    head_len += 8;
    const std::span<const std::byte> head{head_bytes.data(), head_len};
    std::span<const std::byte> payload = MakeByteSpan(msg.data);

    // Frames of at most MAX_AEAD_FRAME contents over head || payload; all but the last carry MORE.
    const uint64_t stream = head_len + payload.size();
    // Rounded up. With frames of 100 bytes, a head of 9 and a payload of 200, the stream is 209
    // bytes and needs 3 frames, which carry 91, 100 and 9 bytes of payload. The buffer must come
    // out exactly as long as what the loop writes, which the Assume after it checks.
    const uint64_t frames = std::max<uint64_t>(1, (stream + VEP324Cipher::MAX_AEAD_FRAME - 1) / VEP324Cipher::MAX_AEAD_FRAME);
    m_send_buffer.resize(stream + frames * VEP324Cipher::V3_EXPANSION);
    auto out = MakeWritableByteSpan(m_send_buffer);
    bool first{true};
    // first makes the loop run once for an empty payload, whose single frame holds just the head.
    while (first || !payload.empty()) {
        const size_t room = VEP324Cipher::MAX_AEAD_FRAME - (first ? head.size() : 0);
        const size_t take = std::min(payload.size(), room);
        const bool more = payload.size() > take;
        const size_t frame_len = (first ? head.size() : 0) + take + VEP324Cipher::V3_EXPANSION;
        m_cipher.EncryptV3(first ? head : std::span<const std::byte>{}, payload.first(take), {}, /*ignore=*/false, more,
                           out.first(frame_len));
        out = out.subspan(frame_len);
        payload = payload.subspan(take);
        first = false;
    }
    Assume(out.empty());
    m_send_type = msg.m_type;
    ReleaseMemory(msg.data);
    return true;
}

// Lets SocketSendData tell a message that is too large to be sent from one that merely has to wait
// for the transport.
bool V2Transport::IsMessageOversized(const CSerializedNetMsg& msg) const noexcept
{
    LOCK(m_send_mutex);
    return IsMessageOversizedForSending(msg);
}

// Gives a view into the send buffer, which holds until the buffer next changes. more says that
// further data could follow at once; it stays false during the handshake, when queued messages
// cannot be encrypted yet.
Transport::BytesToSend V2Transport::GetBytesToSend(bool have_next_message) const noexcept
{
    LOCK(m_send_mutex);
    const bool more = m_send_state == SendState::READY && have_next_message;
    return {std::span{m_send_buffer}.subspan(m_send_pos), more, m_send_type};
}

// Moves past the bytes the socket has accepted. Emptying the buffer here is what lets
// SetMessageToSend take the next message, since it refuses while the buffer holds something.
void V2Transport::MarkBytesSent(size_t bytes_sent) noexcept
{
    LOCK(m_send_mutex);
    if (m_send_state == SendState::AWAITING_KEY && m_send_pos == 0 && bytes_sent > 0) {
        LogDebug(VLog::NET, "start sending v2 handshake to peer=%d\n", m_nodeid);
    }
    Assume(m_send_pos + bytes_sent <= m_send_buffer.size());
    m_send_pos = std::min(m_send_pos + bytes_sent, m_send_buffer.size());
    if (m_send_pos == m_send_buffer.size()) {
        // Sent in full: give the memory back rather than hold a message's worth per idle peer.
        ReleaseMemory(m_send_buffer);
        m_send_pos = 0;
    }
}

size_t V2Transport::GetSendMemoryUsage() const noexcept
{
    LOCK(m_send_mutex);
    return sizeof(m_send_buffer) + HeapBlockUsage(m_send_buffer.capacity());
}

// Peer record

Mutex g_msg_processing_mutex;

// The connection type decides who opens the handshake: for everything but INBOUND the transport
// queues its key here, before the peer is in the connection manager's list. m_addr_name falls back
// to the address text when no name is given, while m_dest keeps the name as passed, possibly
// empty.
CNode::CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& addr, uint64_t keyed_net_group,
             uint64_t local_host_nonce, const CService& addr_bind, const std::string& addr_name,
             ConnectionType conn_type_in, bool inbound_onion, uint64_t network_key, CNodeOptions&& node_opts)
    : m_transport{std::make_unique<V2Transport>(id, /*initiating=*/conn_type_in != ConnectionType::INBOUND)},
      m_permission_flags{node_opts.permission_flags},
      m_sock{std::move(sock)},
      m_connected{GetTime<std::chrono::seconds>()},
      m_addr{addr},
      m_addr_bind{addr_bind},
      m_addr_name{addr_name.empty() ? addr.ToStringWithPort() : addr_name},
      m_dest{addr_name},
      m_inbound_onion{inbound_onion},
      m_prefer_evict{node_opts.prefer_evict},
      m_forced_inbound{node_opts.forced_inbound},
      m_keyed_net_group{keyed_net_group},
      m_network_key{network_key},
      m_conn_type{conn_type_in},
      m_id{id},
      m_local_host_nonce{local_host_nonce},
      m_recv_flood_size{static_cast<size_t>(node_opts.recv_flood_size)},
      m_i2p_sam_session{std::move(node_opts.i2p_sam_session)}
{
    // Only an inbound connection can have arrived through our onion service.
    if (inbound_onion) Assert(conn_type_in == ConnectionType::INBOUND);

    // The counters exist from the start, so ReceiveMsgBytes can look a type up without inserting.
    // The bucket for other types has to be among them, because it is the fallback that method
    // asserts on.
    for (const std::string& msg : KNOWN_MESSAGE_TYPES) mapRecvBytesPerMsgType[msg] = 0;
    mapRecvBytesPerMsgType[MESSAGE_TYPE_OTHER] = 0;

    if (g_log_ips) {
        LogDebug(VLog::NET, "Added connection to %s peer=%d\n", m_addr_name, m_id);
    } else {
        LogDebug(VLog::NET, "Added connection peer=%d\n", m_id);
    }
}

namespace {
// The switches that end here name each connection type and have no default, so a compiler can warn
// when a new type is added without a decision. This call is reached only if the field holds a
// value outside the enumeration.
[[noreturn]] void UnknownConnectionType(const char* predicate)
{
    AssertionFail(__FILE__, __LINE__, predicate, "connection type out of range");
}
} // namespace

// OpenNetworkConnection, DisconnectNodes and DemoteToStaleOutbound use this test to keep
// m_network_conn_counts; changing the set of types for one of them alone would make the counts
// drift.
bool CNode::IsManualOrFullOutboundConn() const
{
    switch (m_conn_type) {
    case ConnectionType::INBOUND:
    case ConnectionType::FEELER:
    case ConnectionType::BLOCK_RELAY_ONLY:
    case ConnectionType::ADDR_FETCH:
        return false;
    case ConnectionType::OUTBOUND_FULL_RELAY:
    case ConnectionType::MANUAL:
        return true;
    }
    UnknownConnectionType("CNode::IsManualOrFullOutboundConn");
}

bool CNode::IsOutboundOrBlockRelayConn() const
{
    switch (m_conn_type) {
    case ConnectionType::OUTBOUND_FULL_RELAY:
    case ConnectionType::BLOCK_RELAY_ONLY:
        return true;
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
    case ConnectionType::FEELER:
    case ConnectionType::ADDR_FETCH:
        return false;
    }
    UnknownConnectionType("CNode::IsOutboundOrBlockRelayConn");
}

bool CNode::ExpectServicesFromConn() const
{
    switch (m_conn_type) {
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
    case ConnectionType::FEELER:
        return false;
    case ConnectionType::OUTBOUND_FULL_RELAY:
    case ConnectionType::BLOCK_RELAY_ONLY:
    case ConnectionType::ADDR_FETCH:
        return true;
    }
    UnknownConnectionType("CNode::ExpectServicesFromConn");
}

bool CNode::PunishInvalidBlocks() const
{
    switch (m_conn_type) {
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
    case ConnectionType::FEELER:
        return false;
    case ConnectionType::OUTBOUND_FULL_RELAY:
    case ConnectionType::BLOCK_RELAY_ONLY:
    case ConnectionType::ADDR_FETCH:
        return true;
    }
    UnknownConnectionType("CNode::PunishInvalidBlocks");
}

// A peer that came through our onion service shows the address of the local forwarder, so the flag
// has to take precedence over m_addr.
Network CNode::ConnectedThroughNetwork() const
{
    return m_inbound_onion ? NET_ONION : m_addr.GetGroupNetwork();
}

bool CNode::IsConnectedThroughPrivacyNet() const
{
    return m_inbound_onion || m_addr.IsOnion() || m_addr.IsI2P();
}

int CNode::GetRefCount() const
{
    const int count{nRefCount.load()};
    Assert(count >= 0);
    return count;
}

// Feeds the transport until the input is used up. One read may finish several messages: each stops
// ReceivedBytes early, is queued, and the loop goes on with the rest. False means the stream is
// broken, yet messages finished earlier in the same call stay in m_recv_queue, and complete tells
// the caller to pass them on.
bool CNode::ReceiveMsgBytes(std::span<const uint8_t> msg_bytes, bool& complete)
{
    complete = false;
    const auto time{GetTime<std::chrono::microseconds>()};
    LOCK(m_recv_mutex);
    m_last_recv = std::chrono::duration_cast<std::chrono::seconds>(time);
    m_bytes_recv += msg_bytes.size();
    while (!msg_bytes.empty()) {
        if (!m_transport->ReceivedBytes(msg_bytes)) return false;
        if (!m_transport->ReceivedMessageComplete()) continue;

        bool reject{false};
        CNetMessage msg{m_transport->GetReceivedMessage(time, reject)};
        // Counters exist only for known types and the bucket for the rest, so a peer cannot grow
        // the map by inventing types.
        auto it{reject ? mapRecvBytesPerMsgType.end() : mapRecvBytesPerMsgType.find(msg.m_type)};
        if (it == mapRecvBytesPerMsgType.end()) it = mapRecvBytesPerMsgType.find(MESSAGE_TYPE_OTHER);
        assert(it != mapRecvBytesPerMsgType.end());
        it->second += msg.m_wire_size;
        if (reject) continue;
        m_recv_queue.push_back(std::move(msg));
        complete = true;
    }
    return true;
}

// Called by the socket loop after ReceiveMsgBytes. The sizes are added up before the lock is
// taken, and splice then moves the list nodes without copying a message, which also leaves
// m_recv_queue empty.
void CNode::MarkReceivedMsgsForProcessing()
{
    size_t size_added{0};
    for (const CNetMessage& msg : m_recv_queue) size_added += msg.GetMemoryUsage();

    LOCK(m_process_queue_mutex);
    m_process_queue.splice(m_process_queue.end(), m_recv_queue);
    m_process_queue_size += size_added;
    // The limit is soft: with a flood size of 5,000 bytes and 4,900 queued, a message of 3,000 is
    // still queued, and reading pauses afterwards.
    m_pause_recv = m_process_queue_size > m_recv_flood_size;
}

// The processing side of MarkReceivedMsgsForProcessing. Moving the list node leaves the message's
// buffers alone, so the amount subtracted equals the amount added. The second value tells the
// caller whether more messages wait.
std::optional<std::pair<CNetMessage, bool>> CNode::PollMessage()
{
    LOCK(m_process_queue_mutex);
    if (m_process_queue.empty()) return std::nullopt;

    std::list<CNetMessage> msgs;
    msgs.splice(msgs.begin(), m_process_queue, m_process_queue.begin());
    m_process_queue_size -= msgs.front().GetMemoryUsage();
    const bool was_paused{m_pause_recv};
    m_pause_recv = m_process_queue_size > m_recv_flood_size;
    // Records the change from paused to running. ThreadMessageHandler takes the flag with an
    // exchange and wakes the socket loop, whose current wait may have left this peer out.
    if (was_paused && !m_pause_recv) m_recv_resumed = true;
    return std::make_pair(std::move(msgs.front()), !m_process_queue.empty());
}

// The first valid address learnt stays for the rest of the connection; later ones are ignored.
void CNode::SetAddrLocal(const CService& addr_local)
{
    LOCK(m_addr_local_mutex);
    if (m_addr_local.IsValid()) return;
    m_addr_local = addr_local;
}

CService CNode::GetAddrLocal() const
{
    LOCK(m_addr_local_mutex);
    return m_addr_local;
}

void CNode::PongReceived(std::chrono::microseconds ping_time)
{
    m_last_ping_time = ping_time;
    // Only this peer's message processing writes it, but readers may look at any time.
    auto min{m_min_ping_time.load()};
    // A failed exchange reloads min, so the loop ends as soon as the stored value is no larger
    // than the new one.
    while (ping_time < min && !m_min_ping_time.compare_exchange_weak(min, ping_time)) {
    }
}

// The address reaches a log line only when asked for; the disconnect messages pass g_log_ips, so
// the option governs them through this one place.
std::string CNode::LogPeerAddr(bool log_ip) const
{
    return log_ip ? strprintf(" peeraddr=%s", m_addr.ToStringWithPort()) : std::string{};
}

std::string CNode::DisconnectLogText(bool log_ip) const
{
    return strprintf("disconnecting peer=%d%s", m_id, LogPeerAddr(log_ip));
}

// Sets the flag before dropping the socket, so that threads which test it pass the peer over. The
// socket closes once the wait set that shares it is gone too. The peer object itself stays until
// DisconnectNodes removes it, and a second call finds no socket and changes nothing.
void CNode::CloseSocketDisconnect()
{
    m_disconnect = true;
    LOCK(m_sock_mutex);
    if (m_sock) {
        LogDebug(VLog::NET, "Resetting socket for peer=%d%s\n", m_id, LogPeerAddr(g_log_ips));
        m_sock.reset();
    }
    m_i2p_sam_session.reset();
}

// Takes the peer's locks one after another, never two at once, so no lock order arises here. The
// price is that the copy may combine values from slightly different moments, such as byte totals
// and ping times.
void CNode::CopyStats(CNodeStats& stats)
{
    stats.m_node_id = m_id;
    stats.m_last_send = m_last_send;
    stats.m_last_recv = m_last_recv;
    stats.m_last_tx_time = m_last_tx_time;
    stats.m_last_block_time = m_last_block_time;
    stats.m_connected = m_connected;
    stats.m_addr_name = m_addr_name;
    stats.m_version = m_version;
    {
        LOCK(m_subver_mutex);
        stats.m_clean_subver = m_clean_subver;
    }
    stats.m_inbound = IsInboundConn();
    stats.m_compact_hb_to = m_compact_hb_to;
    stats.m_compact_hb_from = m_compact_hb_from;
    {
        LOCK(m_send_mutex);
        stats.m_bytes_sent = m_bytes_sent;
        stats.m_send_bytes_per_msg_type = mapSendBytesPerMsgType;
    }
    {
        LOCK(m_recv_mutex);
        stats.m_bytes_recv = m_bytes_recv;
        stats.m_recv_bytes_per_msg_type = mapRecvBytesPerMsgType;
    }
    stats.m_permission_flags = m_permission_flags;
    stats.m_last_ping_time = m_last_ping_time;
    stats.m_min_ping_time = m_min_ping_time;
    const CService addr_local{GetAddrLocal()};
    stats.m_addr_local = addr_local.IsValid() ? addr_local.ToStringWithPort() : std::string{};
    stats.m_addr = m_addr;
    stats.m_addr_bind = m_addr_bind;
    stats.m_network = ConnectedThroughNetwork();
    stats.m_conn_type = m_conn_type;
    const Transport::Info info{m_transport->GetInfo()};
    stats.m_transport_type = info.transport_type;
    stats.m_session_id = info.session_id ? HexStr(std::span<const uint8_t>{info.session_id->begin(), info.session_id->end()}) : std::string{};
    stats.m_forced_inbound = m_forced_inbound;
    stats.m_processing_cpu_time = m_processing_cpu_time;
}

// Null is accepted and gives false. The disconnect flag matters because a marked peer stays in
// m_nodes until the socket loop's next pass.
bool NodeFullyConnected(const CNode* pnode)
{
    return pnode && pnode->m_successfully_connected && !pnode->m_disconnect;
}

// Connection manager

CConnman::CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
                   const CChainParams& params, bool network_active)
    : m_addrman{addrman}, m_netgroupman{netgroupman}, m_seed0{seed0}, m_seed1{seed1}, m_params{params}
{
    m_try_another_outbound_peer = false;
    // A connected pair of local sockets lets other threads end the socket loop's wait: a byte
    // written to one end makes the other readable. If the pair cannot be made both pointers stay
    // null, wakes do nothing, and the loop relies on its wait running out.
    if (int fds[2]; ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
        m_wake_recv_sock = std::make_shared<Sock>(fds[0]);
        m_wake_send_sock = std::make_unique<Sock>(fds[1]);
    }
    // Puts defaults into the limits and pointers; Start calls Init again with the real options.
    Init(Options{});
    SetNetworkActive(network_active);
}

CConnman::~CConnman()
{
    Interrupt();
    Stop();
}

// Divides the connection budget: full-relay peers first, block-relay-only ones from what is left,
// feelers on top and the remainder for inbound. With limits of 8, 2 and 1, a budget of 20 leaves 9
// inbound places. A budget of 5 gives 5 full-relay peers and no block-relay ones, and the inbound
// figure of -1 is raised to 0.
void CConnman::Init(const Options& options)
{
    m_local_services = static_cast<uint64_t>(options.m_local_services);
    m_max_automatic_connections = options.m_max_automatic_connections;
    m_max_outbound_full_relay = std::min(MAX_OUTBOUND_FULL_RELAY, m_max_automatic_connections);
    m_max_outbound_block_relay = std::min(MAX_BLOCK_RELAY_ONLY, m_max_automatic_connections - m_max_outbound_full_relay);
    m_max_automatic_outbound = m_max_outbound_full_relay + m_max_outbound_block_relay + m_max_feeler;
    m_max_inbound = std::max(0, m_max_automatic_connections - m_max_automatic_outbound);
    m_use_addrman_outgoing = options.m_use_addrman_outgoing;
    m_client_interface = options.m_client_interface;
    m_banman = options.m_banman;
    m_msgproc = options.m_msgproc;
    m_send_buffer_max_size = options.m_send_buffer_max_size;
    m_receive_flood_size = options.m_receive_flood_size;
    m_peer_connect_timeout = options.m_peer_connect_timeout;
    {
        LOCK(m_total_bytes_sent_mutex);
        m_max_outbound_limit = options.m_max_outbound_limit;
    }
    m_whitelisted_range_incoming = options.m_whitelisted_range_incoming;
    m_whitelisted_range_outgoing = options.m_whitelisted_range_outgoing;
    {
        LOCK(m_added_nodes_mutex);
        for (const std::string& added_node : options.m_added_nodes) {
            m_added_node_params.push_back({added_node, SupportsEncryptedTransport(LocalServiceFlags())});
        }
    }
    m_binds = options.m_binds;
    m_onion_binds = options.m_onion_binds;
    m_listen_onion = options.m_listen_onion;
    m_whitelist_forcerelay = options.m_whitelist_forcerelay;
    m_whitelist_relay = options.m_whitelist_relay;
    m_capture_messages = options.m_capture_messages;
    m_v2_only_clearnet = options.m_v2_only_clearnet;
}

// Options, listening sockets and semaphores come before the threads that use them. A failed bind
// returns before a thread exists. The refusal of conflicting outgoing options comes after some
// threads have begun, so the caller still has to shut the manager down in that case.
bool CConnman::Start(CScheduler& scheduler, const Options& options)
{
    Init(options);

    if (g_listen && !InitBinds(options)) {
        if (m_client_interface) {
            m_client_interface->ThreadSafeMessageBox(_("Failed to listen on any port. Use -listen=0 if you want this."),
                                                     "", UiNotifier::MSG_ERROR);
        }
        return false;
    }

    Proxy i2p_sam;
    if (GetProxy(NET_I2P, i2p_sam) && options.m_i2p_accept_incoming) {
        m_i2p_sam_session = std::make_unique<i2p::sam::Session>(
            g_args_manager.DataDirPath(/*net_specific=*/true) / "i2p_private_key", i2p_sam, &m_interrupt_net);
    }

    std::vector<std::string> seed_nodes{options.m_seed_nodes};
    if (!seed_nodes.empty()) {
        FastRandomContext rng;
        // The connection thread takes seeds from the back of this list, so the shuffle makes the
        // choice of the first one random.
        Shuffle(seed_nodes.begin(), seed_nodes.end(), rng);
    }

    if (m_use_addrman_outgoing) {
        m_anchors = ReadAnchors(g_args_manager.DataDirPath(/*net_specific=*/true) / "anchors.dat");
        if (m_anchors.size() > MAX_BLOCK_RELAY_ONLY_ANCHORS) m_anchors.resize(MAX_BLOCK_RELAY_ONLY_ANCHORS);
        LogInfo("%i block-relay-only anchors will be tried for connections.\n", m_anchors.size());
    }

    if (m_client_interface) m_client_interface->InitMessage(_("Starting network threads…").translated);

    m_addresses_initialized = true;

    if (!m_outbound_semaphore) {
        // One slot per automatic outbound connection, limited by the total budget. A peer holds
        // its slot in m_outbound_grant until it is disconnected or demoted to a stale one.
        m_outbound_semaphore = std::make_unique<CSemaphore>(std::min(m_max_automatic_outbound, m_max_automatic_connections));
    }
    if (!m_addnode_semaphore) m_addnode_semaphore = std::make_unique<CSemaphore>(m_max_addnode);

    assert(m_msgproc);

    // Both interrupts are cleared before the first thread starts; otherwise a thread could see the
    // signal of an earlier run and leave at once.
    m_interrupt_net.Reset();
    m_interrupt_msgproc = false;
    {
        LOCK(m_msgproc_mutex);
        m_msgproc_wake = false;
    }

    m_thread_socket_handler = std::thread(&util::TraceThread, "net", [this] { ThreadSocketHandler(); });

    if (g_args_manager.GetBool("-dnsseed", true)) {
        m_thread_dns_seed = std::thread(&util::TraceThread, "dnsseed", [this] { ThreadDNSAddressSeed(); });
    } else {
        LogInfo("DNS seeding disabled\n");
    }

    m_thread_open_added_connections = std::thread(&util::TraceThread, "addcon", [this] { ThreadOpenAddedConnections(); });

    if (m_use_addrman_outgoing && !options.m_specified_outgoing.empty()) {
        if (m_client_interface) {
            m_client_interface->ThreadSafeMessageBox(
                _("Cannot provide specific connections and have addrman find outgoing connections at the same time."),
                "", UiNotifier::MSG_ERROR);
        }
        return false;
    }

    if (m_use_addrman_outgoing || !options.m_specified_outgoing.empty()) {
        // The lists are captured by value, because the thread goes on after this call has
        // returned.
        m_thread_open_connections = std::thread(&util::TraceThread, "opencon",
                                                [this, connect = options.m_specified_outgoing, seed_nodes = std::move(seed_nodes)] {
                                                    ThreadOpenConnections(connect, seed_nodes);
                                                });
    }

    m_thread_message_handler = std::thread(&util::TraceThread, "msghand", [this] { ThreadMessageHandler(); });

    if (m_i2p_sam_session) {
        m_thread_i2p_accept = std::thread(&util::TraceThread, "i2paccept", [this] { ThreadI2PAcceptIncoming(); });
    }

    scheduler.scheduleEvery([this] { DumpAddresses(); }, std::chrono::minutes{15});

    if (m_netgroupman.UsingASMap()) {
        ASMapHealthCheck();
        scheduler.scheduleEvery([this] { ASMapHealthCheck(); }, std::chrono::hours{24});
    }

    return true;
}

// Signals and does not wait; JoinThreads does the waiting. The message flag is set under
// m_msgproc_mutex so that the handler cannot test its condition, miss the change and then sleep
// through the notification.
void CConnman::Interrupt()
{
    {
        LOCK(m_msgproc_mutex);
        m_interrupt_msgproc = true;
    }
    m_msgproc_cond.notify_all();

    m_interrupt_net.Trigger();
    g_proxy_interrupt.Trigger();
    // The socket loop may be in its readiness wait, which the interrupt alone does not end. Written
    // whatever the wake flag says: a flag left set by a wake the loop already drained would hold it back.
    if (m_wake_send_sock) {
        const uint8_t byte{0};
        (void)m_wake_send_sock->Send(&byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    // Threads waiting for a slot must see the interrupt too.
    if (m_outbound_semaphore) {
        // Posts as many times as there are slots, so that a blocked thread gets through even when
        // peers hold them. ThreadOpenConnections tests the interrupt right after it obtains a slot
        // and leaves.
        for (int i = 0; i < m_max_automatic_outbound; ++i) m_outbound_semaphore->post();
    }
    if (m_addnode_semaphore) {
        for (int i = 0; i < m_max_addnode; ++i) m_addnode_semaphore->post();
    }
}

void CConnman::JoinThreads()
{
    // The test for joinable is needed because some threads, such as those for I2P and DNS seeding,
    // are started under conditions, and joining a thread that was not started would throw.
    for (std::thread* thread : {&m_thread_i2p_accept, &m_thread_message_handler, &m_thread_open_connections,
                                &m_thread_open_added_connections, &m_thread_dns_seed, &m_thread_socket_handler}) {
        if (thread->joinable()) thread->join();
    }
}

// Expects the threads to have ended, because peers are deleted here without a look at their
// reference counts. Addresses and anchors are written first: CollectAnchorCandidates reads
// m_nodes, which is emptied further down.
void CConnman::StopNodes()
{
    if (m_addresses_initialized) {
        DumpAddresses();
        // Keeps a second call from writing the files again when no peers are left, which would
        // replace the saved anchors with an empty list.
        m_addresses_initialized = false;
        if (m_use_addrman_outgoing) {
            std::vector<CAddress> anchors{CollectAnchorCandidates()};
            if (anchors.size() > MAX_BLOCK_RELAY_ONLY_ANCHORS) anchors.resize(MAX_BLOCK_RELAY_ONLY_ANCHORS);
            DumpAnchors(g_args_manager.DataDirPath(/*net_specific=*/true) / "anchors.dat", anchors);
        }
    }

    std::vector<CNode*> nodes;
    // The list is swapped out under the lock and the peers are closed outside it, since DeleteNode
    // calls into the message processor, which may take locks of its own.
    WITH_LOCK(m_nodes_mutex, nodes.swap(m_nodes));
    for (CNode* pnode : nodes) {
        LogDebug(VLog::NET, "Stopping node, %s\n", pnode->DisconnectLogText(g_log_ips));
        pnode->CloseSocketDisconnect();
        DeleteNode(pnode);
    }
    for (CNode* pnode : m_nodes_disconnected) DeleteNode(pnode);
    m_nodes_disconnected.clear();

    m_listen_sockets.clear();
    m_outbound_semaphore.reset();
    m_addnode_semaphore.reset();
}

void CConnman::DumpAddresses()
{
    const auto start{std::chrono::steady_clock::now()};
    DumpPeerAddresses(g_args_manager, m_addrman);
    LogDebug(VLog::NET, "Flushed %d addresses to peers.dat  %dms\n", m_addrman.Size(),
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

void CConnman::ASMapHealthCheck()
{
    const std::vector<CAddress> v4{SelectKnownAddresses(0, 0, NET_IPV4, /*filtered=*/false)};
    const std::vector<CAddress> v6{SelectKnownAddresses(0, 0, NET_IPV6, /*filtered=*/false)};
    std::vector<CNetAddr> clearnet;
    clearnet.reserve(v4.size() + v6.size());
    for (const CAddress& addr : v4) clearnet.push_back(addr);
    for (const CAddress& addr : v6) clearnet.push_back(addr);
    m_netgroupman.ASMapHealthCheck(clearnet);
}

void CConnman::SetNetworkActive(bool active)
{
    LogInfo("%s: %s\n", "SetNetworkActive", active);
    if (m_network_active == active) return;
    m_network_active = active;
    if (m_client_interface) m_client_interface->NetworkActiveChanged(active);
}

// func runs with m_nodes_mutex held, so it has to be brief and must not wait for a thread that
// needs the lock. Peers still shaking hands or marked for disconnection are left out.
void CConnman::ForEachNode(const std::function<void(CNode*)>& func)
{
    LOCK(m_nodes_mutex);
    for (CNode* pnode : m_nodes) {
        if (NodeFullyConnected(pnode)) func(pnode);
    }
}

void CConnman::GetNodeStats(std::vector<CNodeStats>& stats) const
{
    stats.clear();
    // Held for the whole loop: DisconnectNodes needs the same lock to take a peer out, so the
    // pointers stay valid while their figures are copied.
    LOCK(m_nodes_mutex);
    stats.reserve(m_nodes.size());
    for (CNode* pnode : m_nodes) {
        CNodeStats& node_stats{stats.emplace_back()};
        pnode->CopyStats(node_stats);
        node_stats.m_mapped_as = LookupAsn(pnode->m_addr);
    }
}

// Counts under the lock and notifies outside it. A peer gained and another lost between two passes
// leave the number equal, and then nothing is reported.
void CConnman::NotifyNumConnectionsChanged()
{
    size_t count;
    {
        LOCK(m_nodes_mutex);
        count = m_nodes.size();
    }
    if (count == m_prev_node_count) return;
    m_prev_node_count = count;
    if (m_client_interface) m_client_interface->ConnectionCountChanged(count);
}

// Without an address no range matches, which is how peers from the onion service are handled.
// Implicit is a placeholder, from a range or from the flags passed in: it is replaced by noban,
// mempool and addr, with forcerelay and relay added when those options are on.
void CConnman::AddWhitelistPermissionFlags(NetPermissionFlags& flags, std::optional<CNetAddr> addr,
                                           const std::vector<WhitelistEntry>& ranges) const
{
    for (const WhitelistEntry& entry : ranges) {
        if (addr.has_value() && entry.m_range.Match(*addr)) AddPermission(flags, entry.m_permissions);
    }
    if (::HasPermission(flags, NetPermissionFlags::Implicit)) {
        ClearPermission(flags, NetPermissionFlags::Implicit);
        if (m_whitelist_forcerelay) AddPermission(flags, NetPermissionFlags::ForceRelay);
        if (m_whitelist_relay) AddPermission(flags, NetPermissionFlags::Relay);
        AddPermission(flags, NetPermissionFlags::NoBan | NetPermissionFlags::Mempool | NetPermissionFlags::Addr);
    }
}

bool CConnman::ShouldSkipV1Connection(const CNetAddr& addr, size_t dest_len) const
{
    if (!m_v2_only_clearnet) return false;
    const Network net{addr.GetGroupNetwork()};
    if (net == NET_IPV4 || net == NET_IPV6) return true;
    // An unresolved name may still turn out to be a clearnet address.
    if (!addr.IsValid()) return dest_len != 0;
    return false;
}

std::vector<CAddress> CConnman::CollectAnchorCandidates() const
{
    std::vector<CAddress> anchors;
    LOCK(m_nodes_mutex);
    for (const CNode* pnode : m_nodes) {
        // Stale peers are left out, so the anchors saved for the next start are block-relay peers
        // that kept their outbound slot.
        if (pnode->IsBlockOnlyConn() && !pnode->m_is_stale_outbound) anchors.push_back(pnode->m_addr);
    }
    return anchors;
}

uint32_t CConnman::LookupAsn(const CNetAddr& addr) const
{
    return m_netgroupman.GetMappedAS(addr);
}

// The ban list is applied after the address manager has chosen, so the result may hold fewer
// addresses than max_addresses even when more are known.
std::vector<CAddress> CConnman::SelectKnownAddresses(size_t max_addresses, size_t max_pct,
                                                     std::optional<Network> network, bool filtered) const
{
    std::vector<CAddress> addresses{m_addrman.GetAddr(max_addresses, max_pct, network, filtered)};
    if (m_banman) {
        addresses.erase(std::remove_if(addresses.begin(), addresses.end(),
                                       [this](const CAddress& addr) {
                                           return m_banman->IsDiscouraged(addr) || m_banman->IsBanned(addr);
                                       }),
                        addresses.end());
    }
    return addresses;
}

// Compares with the name the peer was opened with, or with its address and port if it had none.
// The lock is released on return, so the callers here either use the pointer as a yes or no or
// hold m_nodes_mutex around the call.
CNode* CConnman::FindNodeByName(const std::string& addr_name)
{
    LOCK(m_nodes_mutex);
    for (CNode* pnode : m_nodes) {
        if (pnode->m_addr_name == addr_name) return pnode;
    }
    return nullptr;
}

bool CConnman::PeerConnectTimeoutElapsed(const CNode& node, std::chrono::microseconds now) const
{
    // (connected + timeout) in microseconds < now, compared without forming the sum: the time-out
    // may be any positive number of seconds. For integers, x * 10^6 < now exactly when x is at most
    // floor((now - 1) / 10^6).
    constexpr int64_t US{1'000'000};
    // Example: connected at second 100 with a time-out of 60. At 160,000,000 microseconds m is
    // 159,999,999 and limit is 159, and 60 <= 59 fails; one microsecond later limit is 160 and the
    // time-out has elapsed. The smallest value is turned away first because subtracting 1 from it
    // would overflow.
    const int64_t now_us{now.count()};
    if (now_us == std::numeric_limits<int64_t>::min()) return false;
    const int64_t m{now_us - 1};
    // Division truncates toward zero, so a negative m with a remainder needs one less: -1 /
    // 1,000,000 is 0, while the floor is -1.
    const int64_t limit{m / US - ((m % US < 0) ? 1 : 0)};
    const int64_t connected{node.m_connected.count()};
    const int64_t timeout{m_peer_connect_timeout};
    // connected + timeout <= limit, arranged so that no step can overflow.
    if (connected > 0 && limit < std::numeric_limits<int64_t>::min() + connected) return false;
    if (connected < 0 && limit > std::numeric_limits<int64_t>::max() + connected) return true;
    return timeout <= limit - connected;
}

// Judges nothing until the connect time-out has passed. Then it looks for a direction without any
// traffic, a direction silent for too long, a send buffer stuck at its limit and at last a
// handshake that has not finished. True makes the socket loop mark the peer for disconnection.
bool CConnman::InactivityCheck(const CNode& node, std::chrono::microseconds now) const
{
    const std::chrono::seconds last_send{node.m_last_send.load()};
    const std::chrono::seconds last_recv{node.m_last_recv.load()};

    if (!PeerConnectTimeoutElapsed(node, now)) return false;

    if (last_recv.count() == 0 || last_send.count() == 0) {
        LogDebug(VLog::NET, "socket no message in first %i seconds%s, %s\n", m_peer_connect_timeout,
                 std::string{last_recv.count() == 0 ? ", never received from peer" : ""} +
                     (last_send.count() == 0 ? ", never sent to peer" : ""),
                 node.DisconnectLogText(g_log_ips));
        return true;
    }

    if (now > last_send + INACTIVITY_TIMEOUT) {
        LogDebug(VLog::NET, "socket sending timeout: %is, %s\n",
                 std::chrono::duration_cast<std::chrono::seconds>(now - last_send).count(), node.DisconnectLogText(g_log_ips));
        return true;
    }

    if (now > last_recv + INACTIVITY_TIMEOUT) {
        LogDebug(VLog::NET, "socket receive timeout: %is, %s\n",
                 std::chrono::duration_cast<std::chrono::seconds>(now - last_recv).count(), node.DisconnectLogText(g_log_ips));
        return true;
    }

    // Stamped when a pause begins and not cleared when it ends, so the value counts only together
    // with m_pause_send.
    const std::chrono::microseconds pause_since{node.m_pause_send_since.load()};
    if (node.m_pause_send && now > pause_since + INACTIVITY_TIMEOUT) {
        LogDebug(VLog::NET, "send buffer full for %is, %s\n",
                 std::chrono::duration_cast<std::chrono::seconds>(now - pause_since).count(), node.DisconnectLogText(g_log_ips));
        return true;
    }

    if (!node.m_successfully_connected) {
        if (node.m_transport->GetInfo().transport_type == TransportProtocolType::DETECTING) {
            LogDebug(VLog::NET, "V2 handshake timeout, %s\n", node.DisconnectLogText(g_log_ips));
        } else {
            LogDebug(VLog::NET, "version handshake timeout, %s\n", node.DisconnectLogText(g_log_ips));
        }
        return true;
    }

    return false;
}

// The mutex is taken here and again inside FindNodeByName, so it has to be recursive. Holding it
// across both steps keeps the peer from being deleted between the lookup and the flag. Like the
// other variants, this one marks the peer and leaves the closing to the socket loop.
bool CConnman::DisconnectNode(const std::string& node)
{
    LOCK(m_nodes_mutex);
    CNode* pnode{FindNodeByName(node)};
    if (!pnode) return false;
    LogDebug(VLog::NET, "disconnect by address%s match, %s\n", g_log_ips ? strprintf("=%s", node) : std::string{},
             pnode->DisconnectLogText(g_log_ips));
    pnode->m_disconnect = true;
    return true;
}

// Marks each peer in the subnet, whereas the variants for a name and an id stop at the first
// match. False means that no peer matched.
bool CConnman::DisconnectNode(const CSubNet& subnet)
{
    bool disconnected{false};
    LOCK(m_nodes_mutex);
    for (CNode* pnode : m_nodes) {
        if (!subnet.Match(pnode->m_addr)) continue;
        LogDebug(VLog::NET, "disconnect by subnet%s match, %s\n", g_log_ips ? strprintf("=%s", subnet.ToString()) : std::string{},
                 pnode->DisconnectLogText(g_log_ips));
        pnode->m_disconnect = true;
        disconnected = true;
    }
    return disconnected;
}

// The address is treated as a subnet that holds it alone, so several peers at that address with
// different ports are all marked.
bool CConnman::DisconnectNode(const CNetAddr& addr)
{
    return DisconnectNode(CSubNet{addr});
}

bool CConnman::DisconnectNode(NodeId id)
{
    LOCK(m_nodes_mutex);
    for (CNode* pnode : m_nodes) {
        if (pnode->GetId() != id) continue;
        LogDebug(VLog::NET, "disconnect by id, %s\n", pnode->DisconnectLogText(g_log_ips));
        pnode->m_disconnect = true;
        return true;
    }
    return false;
}

// Marks the peers when the network is off, moves marked peers from m_nodes to
// m_nodes_disconnected, and deletes those that nobody refers to any more. A peer held by a
// snapshot on another thread stays in the second list until a later pass finds its count at zero.
void CConnman::DisconnectNodes()
{
    {
        LOCK(m_nodes_mutex);
        if (!m_network_active) {
            for (CNode* pnode : m_nodes) {
                if (pnode->m_disconnect) continue;
                LogDebug(VLog::NET, "Network not active, %s\n", pnode->DisconnectLogText(g_log_ips));
                pnode->m_disconnect = true;
            }
        }

        // The copy is walked because the body erases from m_nodes, which would invalidate the
        // iteration.
        const std::vector<CNode*> nodes_copy{m_nodes};
        for (CNode* pnode : nodes_copy) {
            if (!pnode->m_disconnect) continue;
            m_nodes.erase(std::remove(m_nodes.begin(), m_nodes.end(), pnode), m_nodes.end());
            // The slot comes free as soon as the peer leaves the list, so a reference held
            // elsewhere does not hold up a replacement.
            pnode->m_outbound_grant.Release();
            pnode->CloseSocketDisconnect();
            // Undoes the count made in OpenNetworkConnection. A stale peer was already subtracted
            // by DemoteToStaleOutbound and must not be subtracted again.
            if (pnode->IsManualOrFullOutboundConn() && !pnode->m_is_stale_outbound) {
                --m_network_conn_counts[pnode->m_addr.GetNetwork()];
            }
            // Gives up the reference taken when the peer was created. Snapshots may still hold
            // others, which is why deletion is a separate step.
            pnode->Release();
            m_nodes_disconnected.push_back(pnode);
        }
    }

    // Finalizing calls into the message processor, which may take its own locks: not under ours.
    const std::list<CNode*> disconnected_copy{m_nodes_disconnected};
    for (CNode* pnode : disconnected_copy) {
        if (pnode->GetRefCount() > 0) continue;
        m_nodes_disconnected.remove(pnode);
        DeleteNode(pnode);
    }
    ReleaseHeapMemoryIfDue();
}

// The message processor is told first, while the object still exists. The receive memory is read
// before the delete as well, because it feeds the total that ReleaseHeapMemoryIfDue looks at.
void CConnman::DeleteNode(CNode* pnode)
{
    assert(pnode);
    if (m_msgproc) m_msgproc->FinalizeNode(*pnode);
    m_released_receive_memory += pnode->m_transport->GetReceiveMemoryUsage();
    delete pnode;
}

// Needs both a large enough total freed with departed peers and HEAP_RELEASE_INTERVAL since the
// last release. The total is cleared only when memory is handed back, so an early call loses
// nothing.
void CConnman::ReleaseHeapMemoryIfDue()
{
    if (m_released_receive_memory < HEAP_RELEASE_THRESHOLD) return;
    // A later pass hands it back when this one is too soon.
    const auto now{MockSteadyClock::now()};
    if (now < m_next_heap_release) return;
    ReleaseFreeHeapMemory();
    m_next_heap_release = now + HEAP_RELEASE_INTERVAL;
    m_released_receive_memory = 0;
    ++m_heap_releases;
}

// The references are taken under the same lock as the copy, so DisconnectNodes cannot remove and
// delete a peer between the two steps. Afterwards the list can be walked without the lock, and the
// destructor gives back one reference per peer.
PeerListSnapshot::PeerListSnapshot(const CConnman& connman, bool shuffle)
{
    {
        LOCK(connman.m_nodes_mutex);
        m_nodes = connman.m_nodes;
        for (CNode* pnode : m_nodes) pnode->AddRef();
    }
    if (shuffle) {
        FastRandomContext rng;
        Shuffle(m_nodes.begin(), m_nodes.end(), rng);
    }
}

PeerListSnapshot::~PeerListSnapshot()
{
    for (CNode* pnode : m_nodes) pnode->Release();
}

// Local addresses

std::atomic<bool> g_listen{true};
std::atomic<bool> g_discover{true};
GlobalMutex g_local_addresses_mutex;
// Keyed by the address without its port, so one address has one entry, and a later announcement
// with another port can replace m_port.
std::map<CNetAddr, LocalAddressInfo> g_local_addresses;

namespace {
/** score + 1, held at the largest value instead of wrapping. */
int IncrementedScore(int score)
{
    return score == std::numeric_limits<int>::max() ? score : score + 1;
}
} // namespace

bool AddLocal(const CService& addr_in, int score)
{
    const CService addr{MapFc00ToCJDNS(addr_in)};
    if (!addr.IsPubliclyRoutable()) return false;
    // With discovery off, sources ranked below MANUAL are ignored, while addresses given
    // explicitly still get in.
    if (!g_discover && score < MANUAL) return false;
    // Our onion service address is ours whether or not we make outbound onion connections.
    if (!addr.IsOnion() && !g_reachable_networks.Contains(addr)) return false;

    LogInfo("AddLocal(%s,%i)\n", addr.ToStringWithPort(), score);

    bool is_new{false};
    {
        LOCK(g_local_addresses_mutex);
        const auto [it, inserted]{g_local_addresses.try_emplace(addr, LocalAddressInfo{score, addr.GetPort()})};
        is_new = inserted;
        // A new entry keeps its score as given. For a known address an equal or higher score is
        // stored plus one, and a lower one changes nothing: three additions with score 3 store 3,
        // then 4, and then leave 4.
        if (!inserted && it->second.m_score <= score) {
            it->second.m_score = IncrementedScore(score);
            it->second.m_port = addr.GetPort();
        }
    }
    // Outside the lock: handlers may read the table.
    if (is_new) g_ui_notifier.LocalAddressChanged();
    return true;
}

bool AddLocal(const CNetAddr& addr, int score)
{
    return AddLocal(CService{addr, GetListenPort()}, score);
}

void RemoveLocal(const CService& addr)
{
    {
        LOCK(g_local_addresses_mutex);
        LogInfo("RemoveLocal(%s)\n", addr.ToStringWithPort());
        g_local_addresses.erase(addr);
    }
    g_ui_notifier.LocalAddressChanged();
}

// Adds one to the score of an address already in the table and leaves the port alone. Other
// addresses are not added; false reports that case.
bool MarkLocalAddressSeen(const CService& addr)
{
    LOCK(g_local_addresses_mutex);
    const auto it{g_local_addresses.find(addr)};
    if (it == g_local_addresses.end()) return false;
    it->second.m_score = IncrementedScore(it->second.m_score);
    return true;
}

void Discover()
{
    if (!g_discover) return;
    for (const CNetAddr& addr : GetLocalInterfaceAddresses()) {
        if (AddLocal(addr, INTERFACE)) LogInfo("%s: %s\n", "Discover", addr.ToStringAddr());
    }
}

// Takes the first -bind that names a port, then the first -whitebind without noban, then -port or
// the chain's default. A -bind without a port resolves to port 0 and is passed over, and host
// names are not looked up, so the call does not wait for DNS.
uint16_t GetListenPort()
{
    for (const std::string& bind : g_args_manager.GetStrings("-bind")) {
        const std::optional<CService> addr{LookupService(bind, /*default_port=*/0, /*allow_lookup=*/false)};
        if (addr && addr->GetPort() != 0) return addr->GetPort();
    }
    // A noban whitebind is for trusted peers only: its port is not the one to advertise.
    for (const std::string& whitebind : g_args_manager.GetStrings("-whitebind")) {
        WhitebindEntry entry;
        bilingual_str error;
        if (ParseWhitebindEntry(whitebind, entry, error) && !HasPermission(entry.m_permissions, NetPermissionFlags::NoBan)) {
            return entry.m_bind_addr.GetPort();
        }
    }
    return static_cast<uint16_t>(g_args_manager.GetInt("-port", Params().DefaultP2PPort()));
}

namespace {
/** Our best address for the peer from the table: the one it reaches best, then the surest. */
std::optional<CService> BestLocalAddressFor(const CNode& node) LOCKS_EXCLUDED(g_local_addresses_mutex)
{
    if (!g_listen) return std::nullopt;
    const Network peer_net{node.ConnectedThroughNetwork()};
    const bool peer_private{peer_net == NET_ONION || peer_net == NET_I2P};
    std::optional<CService> best;
    int best_reachability{-1};
    int best_score{-1};
    LOCK(g_local_addresses_mutex);
    for (const auto& [addr, info] : g_local_addresses) {
        // Onion and I2P addresses would tie our clearnet identity to them, and the other way round.
        const bool private_entry{addr.IsOnion() || addr.IsI2P()};
        if (addr.GetNetwork() != peer_net && (private_entry || peer_private)) continue;
        const int reachability{addr.GetReachabilityFrom(node.m_addr)};
        // Reachability outranks the score: an entry with reachability 3 and score 1 beats one with
        // 2 and 9. On a full tie the entry met first stays.
        if (reachability > best_reachability || (reachability == best_reachability && info.m_score > best_score)) {
            best = CService{addr, info.m_port};
            best_reachability = reachability;
            best_score = info.m_score;
        }
    }
    return best;
}
} // namespace

std::optional<CService> GetLocalAddrForPeer(CNode& node)
{
    // Starts from the best entry of the table, or from the unspecified address with our listening
    // port when there is none. The latter is not publicly routable, so unless the peer's view
    // replaces it below the result is empty.
    CService addr_local{BestLocalAddressFor(node).value_or(CService{CNetAddr{in6addr_any}, GetListenPort()})};
    const CService peer_view{node.GetAddrLocal()};
    if (g_discover && node.m_addr.IsPubliclyRoutable() && peer_view.IsPubliclyRoutable() &&
        g_reachable_networks.Contains(peer_view)) {
        bool replace{true};
        if (addr_local.IsPubliclyRoutable()) {
            int score{0};
            {
                LOCK(g_local_addresses_mutex);
                const auto it{g_local_addresses.find(addr_local)};
                if (it != g_local_addresses.end()) score = it->second.m_score;
            }
            // The surer we are of our own address, the less often a peer's view replaces it.
            FastRandomContext rng;
            // randbits(1) is zero in one of two draws and randbits(3) in one of eight, so a score
            // of 5 or more lowers the chance of the peer's view from 1/2 to 1/8. Without a
            // routable address of our own no draw is made and the view is used.
            replace = rng.randbits(score >= 5 ? 3 : 1) == 0;
        }
        if (replace) {
            // An inbound peer dialled our listening port, so its view is taken whole. An outbound
            // peer sees the temporary port of our outgoing connection, so its address is combined
            // with the port we already had.
            addr_local = node.IsInboundConn() ? peer_view : CService{peer_view, addr_local.GetPort()};
        }
    }
    if (!addr_local.IsPubliclyRoutable()) return std::nullopt;
    LogDebug(VLog::NET, "Advertising address %s to peer=%d\n", addr_local.ToStringWithPort(), node.GetId());
    return addr_local;
}

std::map<CNetAddr, LocalAddressInfo> GetLocalAddressBook()
{
    LOCK(g_local_addresses_mutex);
    return g_local_addresses;
}

// The table's key has no port, so our address with a different port counts as our own too.
bool IsOwnAddress(const CService& addr)
{
    LOCK(g_local_addresses_mutex);
    return g_local_addresses.contains(addr);
}

// Listening sockets

CService GetBindAddress(const Sock& sock)
{
    CService addr_bind;
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    if (sock.GetSockName(reinterpret_cast<sockaddr*>(&storage), &len) == 0) {
        addr_bind.SetSockAddr(reinterpret_cast<const sockaddr*>(&storage), len);
    } else {
        LogPrintLevel(VLog::NET, VLog::Level::Warning, "getsockname failed\n");
    }
    return addr_bind;
}

// error is also filled when one of the two socket options cannot be set, although binding goes on
// then, so a caller has to go by the return value.
bool CConnman::BindListenPort(const CService& addr, bilingual_str& error, NetPermissionFlags permissions)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    if (!addr.FillSockAddr(reinterpret_cast<sockaddr*>(&storage), &len)) {
        error = Untranslated(strprintf("Bind address family for %s not supported", addr.ToStringWithPort()));
        LogPrintLevel(VLog::NET, VLog::Level::Error, "%s\n", error.original);
        return false;
    }

    std::unique_ptr<Sock> sock{g_sock_factory(storage.ss_family, SOCK_STREAM, IPPROTO_TCP)};
    if (!sock) {
        error = Untranslated(strprintf("Couldn't open socket for incoming connections (socket returned error %s)",
                                       SocketErrorString(errno)));
        LogPrintLevel(VLog::NET, VLog::Level::Error, "%s\n", error.original);
        return false;
    }

    // Rebinding right after a restart must not wait for old connections in TIME_WAIT.
    const int one{1};
    if (sock->SetSockOpt(SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        error = Untranslated(strprintf("Error setting SO_REUSEADDR on socket: %s, continuing anyway",
                                       SocketErrorString(errno)));
        LogInfo("%s\n", error.original);
    }
    // The IPv4 wildcard gets its own socket; an IPv6 one must not take its connections.
    if (storage.ss_family == AF_INET6 && sock->SetSockOpt(IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
        error = Untranslated(strprintf("Error setting IPV6_V6ONLY on socket: %s, continuing anyway",
                                       SocketErrorString(errno)));
        LogInfo("%s\n", error.original);
    }

    if (sock->Bind(reinterpret_cast<const sockaddr*>(&storage), len) != 0) {
        // Saved at once, because the formatting calls below could change errno.
        const int err{errno};
        if (err == EADDRINUSE) {
            error = FormatBilingual(_("Unable to bind to %s on this computer. %s is probably already running."),
                                    addr.ToStringWithPort(), "Tarnwick");
        } else {
            error = FormatBilingual(_("Unable to bind to %s on this computer (bind returned error %s)"),
                                    addr.ToStringWithPort(), SocketErrorString(err));
        }
        LogPrintLevel(VLog::NET, VLog::Level::Error, "%s\n", error.original);
        return false;
    }
    LogInfo("Bound to %s\n", addr.ToStringWithPort());

    if (sock->Listen(4096) != 0) {
        error = FormatBilingual(_("Listening for incoming connections failed (listen returned error %s)"),
                                SocketErrorString(errno));
        LogPrintLevel(VLog::NET, VLog::Level::Error, "%s\n", error.original);
        return false;
    }

    // Shared ownership lets the wait set of the socket loop refer to the same socket. The
    // permissions stay with it and are given to the peers accepted through it.
    m_listen_sockets.emplace_back(std::shared_ptr<Sock>{std::move(sock)}, permissions);
    return true;
}

bool CConnman::Bind(const CService& addr_in, unsigned int flags, NetPermissionFlags permissions)
{
    const CService addr{MapFc00ToCJDNS(addr_in)};
    bilingual_str error;
    if (!BindListenPort(addr, error, permissions)) {
        if ((flags & BIND_REPORT_ERROR) && m_client_interface) {
            m_client_interface->ThreadSafeMessageBox(error, "", UiNotifier::MSG_ERROR);
        }
        return false;
    }
    // Advertised only if routable and with discovery on, and not when the flag forbids it, as for
    // onion binds, or when the bind grants noban.
    if (addr.IsPubliclyRoutable() && g_discover && !(flags & BIND_NO_ADVERTISE) &&
        !::HasPermission(permissions, NetPermissionFlags::NoBan)) {
        AddLocal(addr, BOUND);
    }
    return true;
}

// An address that was asked for by name and cannot be bound ends the call with false at once;
// sockets bound before it stay in m_listen_sockets. The wildcard addresses follow only when
// m_bind_on_any is set.
bool CConnman::InitBinds(const Options& options)
{
    for (const CService& addr : options.m_binds) {
        if (!Bind(addr, BIND_REPORT_ERROR, NetPermissionFlags::None)) return false;
    }
    for (const WhitebindEntry& entry : options.m_white_binds) {
        if (!Bind(entry.m_bind_addr, BIND_REPORT_ERROR, entry.m_permissions)) return false;
    }
    for (const CService& addr : options.m_onion_binds) {
        if (!Bind(addr, BIND_REPORT_ERROR | BIND_NO_ADVERTISE, NetPermissionFlags::None)) return false;
    }
    if (!options.m_bind_on_any) return true;

    in_addr inaddr_any{};
    inaddr_any.s_addr = htonl(INADDR_ANY);
    const uint16_t port{GetListenPort()};
    // The host may have no IPv6: that failure is never reported.
    Bind(CService{in6addr_any, port}, BIND_NONE, NetPermissionFlags::None);
    if (Bind(CService{inaddr_any, port}, BIND_REPORT_ERROR, NetPermissionFlags::None)) return true;

    const uint16_t default_port{m_params.DefaultP2PPort()};
    if (port == default_port) return true;
    const bilingual_str question{FormatBilingual(
        _("Do you want to use the standard network port for %s (port %s) instead?"), "Tarnwick", default_port)};
    const bilingual_str non_interactive{FormatBilingual(_("Listen on port %s failed."), port)};
    constexpr unsigned int style{UiNotifier::MODAL | UiNotifier::BTN_OK | UiNotifier::BTN_ABORT | UiNotifier::MSG_INFORMATION};
    if (!g_ui_notifier.ThreadSafeQuestion(question, non_interactive.translated, "", style)) return true;
    // Overwrites the setting so that GetListenPort, and with it the port we advertise, follows the
    // port now being bound.
    g_args_manager.ForceInt("-port", default_port);
    Bind(CService{in6addr_any, default_port}, BIND_NONE, NetPermissionFlags::None);
    return Bind(CService{inaddr_any, default_port}, BIND_REPORT_ERROR, NetPermissionFlags::None);
}

// Peer queries

CNode* CConnman::FindNodeByAddr(const CNetAddr& addr)
{
    LOCK(m_nodes_mutex);
    for (CNode* pnode : m_nodes) {
        if (static_cast<const CNetAddr&>(pnode->m_addr) == addr) return pnode;
    }
    return nullptr;
}

CNode* CConnman::FindNodeByService(const CService& addr)
{
    LOCK(m_nodes_mutex);
    for (CNode* pnode : m_nodes) {
        if (static_cast<const CService&>(pnode->m_addr) == addr) return pnode;
    }
    return nullptr;
}

bool CConnman::AlreadyConnectedToAddress(const CAddress& addr)
{
    // A peer reached by name through a proxy has no address of its own, only the name.
    return FindNodeByAddr(addr) != nullptr || FindNodeByName(addr.ToStringWithPort()) != nullptr;
}

// Detects a connection to ourselves: the nonce of one of our outgoing connections comes back on an
// incoming one. Peers that have finished their handshake are not compared. False means the nonce
// is ours and the connection should not go on.
bool CConnman::CheckIncomingNonce(uint64_t nonce)
{
    LOCK(m_nodes_mutex);
    for (const CNode* pnode : m_nodes) {
        if (!pnode->m_successfully_connected && !pnode->IsInboundConn() && pnode->GetLocalNonce() == nonce) {
            return false;
        }
    }
    return true;
}

size_t CConnman::CountPeers(ConnectionDirection direction) const
{
    LOCK(m_nodes_mutex);
    if (direction == ConnectionDirection::Both) return m_nodes.size();
    // The direction is used as a bit set, with one bit for In and one for Out. Peers marked for
    // disconnection are still counted until they leave the list.
    const auto bits{static_cast<uint8_t>(direction)};
    size_t count{0};
    for (const CNode* pnode : m_nodes) {
        const auto own{static_cast<uint8_t>(pnode->IsInboundConn() ? ConnectionDirection::In : ConnectionDirection::Out)};
        if (bits & own) ++count;
    }
    return count;
}

std::atomic<ServiceFlags> g_node_local_services{ServiceFlags{INITIAL_LOCAL_SERVICES}};

void AddLocalServices(ServiceFlags flags)
{
    g_node_local_services.store(ServiceFlags(g_node_local_services.load() | flags));
}

// Socket loop and sending

namespace {
/** Socket errors after which the connection stays up: the call is simply tried again later. */
bool IsTransientSocketError(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EMSGSIZE || err == EINTR || err == EINPROGRESS;
}
} // namespace

// One pass clears out ended peers, reports a changed count, then waits on the sockets and serves
// them. Peers are deleted at the top of the pass, when this thread's own snapshot from the pass
// before is gone and no longer holds references.
void CConnman::ThreadSocketHandler()
{
    while (!m_interrupt_net) {
        DisconnectNodes();
        NotifyNumConnectionsChanged();
        SocketHandler();
    }
}

// One wait and the work that comes of it. The snapshot keeps the peers alive through the block
// without m_nodes_mutex being held during the wait. Listening sockets are served after the block,
// so a peer accepted now joins the next pass.
void CConnman::SocketHandler()
{
    Sock::EventsPerSock events_per_sock;
    {
        // Cleared before the peers are looked at: what is queued after this point wakes the wait
        // below, what was queued before is seen by GenerateWaitSockets.
        m_socket_handler_woken.store(false);
        const PeerListSnapshot snapshot{*this};
        events_per_sock = GenerateWaitSockets(snapshot.Nodes());
        // Waited on even with no peer to watch: a peer left out (paused, nothing to send) may need
        // the loop again before the wait's end.
        if (m_wake_recv_sock) events_per_sock.emplace(m_wake_recv_sock, Sock::Events{Sock::RECV});
        const bool have_sockets{!events_per_sock.empty()};
        ++m_socket_waits_begun;
        // WaitMany waits on every socket of the map, whichever socket it is called on.
        if (!have_sockets || !events_per_sock.begin()->first->WaitMany(m_socket_wait, events_per_sock)) {
            // Nothing to wait on, or the wait failed: never spin.
            (void)m_interrupt_net.SleepFor(m_socket_wait);
        }
        if (m_wake_recv_sock) {
            const auto it{events_per_sock.find(m_wake_recv_sock)};
            if (it != events_per_sock.end() && (it->second.occurred & Sock::RECV)) {
                // Drained in full: a byte left behind would end every later wait at once.
                std::array<uint8_t, 64> drain;
                while (m_wake_recv_sock->Recv(drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
                }
            }
        }
        SocketHandlerConnected(snapshot.Nodes(), events_per_sock);
    }
    SocketHandlerListening(events_per_sock);
}

// Builds the wait set from what each peer needs at this moment. A peer that is paused for reading
// and has nothing to send is left out, so a later change on another thread has to call
// WakeSocketHandler, or it would go unnoticed until the wait runs out.
Sock::EventsPerSock CConnman::GenerateWaitSockets(std::span<CNode* const> nodes)
{
    Sock::EventsPerSock events_per_sock;

    const auto steady_now{MockSteadyClock::now()};
    for (const ListenSocket& listen_socket : m_listen_sockets) {
        // A socket that ran out of descriptors stays readable: waiting on it would end every wait at once.
        if (steady_now < listen_socket.m_rest_until) continue;
        events_per_sock.emplace(listen_socket.sock, Sock::Events{Sock::RECV});
    }

    for (CNode* pnode : nodes) {
        // A peer whose process queue is over its flood size is not read from until it drains.
        const bool select_recv{!pnode->m_pause_recv};
        bool select_send;
        {
            LOCK(pnode->m_send_mutex);
            // more is true only when the transport is ready for a queued message. A queue held up
            // by an unfinished handshake therefore does not ask for writability, which would end
            // each wait at once with nothing to send.
            const auto& [to_send, more, msg_type]{pnode->m_transport->GetBytesToSend(!pnode->m_send_queue.empty())};
            select_send = !to_send.empty() || more;
        }
        if (!select_recv && !select_send) continue;

        LOCK(pnode->m_sock_mutex);
        if (pnode->m_sock) {
            const Sock::Event requested = static_cast<Sock::Event>((select_recv ? Sock::RECV : 0) | (select_send ? Sock::SEND : 0));
            events_per_sock.emplace(pnode->m_sock, Sock::Events{requested});
        }
    }
    return events_per_sock;
}

// Serves each peer in the order of sending, receiving and the inactivity check. The socket is
// looked at afresh under its mutex in each step, because a failed send on the message handler's
// thread may have dropped it since the wait.
void CConnman::SocketHandlerConnected(std::span<CNode* const> nodes, const Sock::EventsPerSock& events_per_sock)
{
    const auto now{GetTime<std::chrono::microseconds>()};

    for (CNode* pnode : nodes) {
        if (m_interrupt_net) return;

        bool recv_set{false};
        bool send_set{false};
        bool error_set{false};
        {
            LOCK(pnode->m_sock_mutex);
            if (!pnode->m_sock) continue;
            const auto it{events_per_sock.find(pnode->m_sock)};
            if (it != events_per_sock.end()) {
                recv_set = it->second.occurred & Sock::RECV;
                send_set = it->second.occurred & Sock::SEND;
                error_set = it->second.occurred & Sock::ERR;
            }
        }

        if (send_set) {
            const bool was_paused{pnode->m_pause_send};
            const auto [bytes_sent, data_left]{WITH_LOCK(pnode->m_send_mutex, return SocketSendData(*pnode))};
            if (bytes_sent > 0) {
                RecordBytesSent(bytes_sent);
                // The remote side is not keeping up: let it drain before taking more from it.
                if (data_left) recv_set = false;
            }
            // The peer's processing may go on now: it need not wait out the handler's sleep.
            if (was_paused && !pnode->m_pause_send) WakeMessageHandler();
        }

        // An error flag leads to a read as well: Recv returns the pending error, and the branches
        // below then close the connection.
        if (recv_set || error_set) {
            std::array<uint8_t, MAX_RECV_PER_PASS> buf;
            ssize_t n_bytes;
            int err{0};
            {
                LOCK(pnode->m_sock_mutex);
                if (!pnode->m_sock) continue;
                n_bytes = pnode->m_sock->Recv(buf.data(), buf.size(), MSG_DONTWAIT);
                if (n_bytes < 0) err = errno;
            }
            if (n_bytes > 0) {
                bool complete{false};
                if (!pnode->ReceiveMsgBytes(std::span<const uint8_t>{buf.data(), static_cast<size_t>(n_bytes)}, complete)) {
                    LogDebug(VLog::NET, "receiving message bytes failed, %s\n", pnode->DisconnectLogText(g_log_ips));
                    pnode->CloseSocketDisconnect();
                }
                // Counted even when the bytes could not be parsed. Messages completed before the
                // faulty part of the same read are still passed on.
                RecordBytesRecv(static_cast<uint64_t>(n_bytes));
                if (complete) {
                    pnode->MarkReceivedMsgsForProcessing();
                    WakeMessageHandler();
                }
            } else if (n_bytes == 0) {
                // A read of zero bytes means the other side has closed its end of the connection.
                if (!pnode->m_disconnect) LogDebug(VLog::NET, "socket closed, %s\n", pnode->DisconnectLogText(g_log_ips));
                pnode->CloseSocketDisconnect();
            } else if (!IsTransientSocketError(err)) {
                if (!pnode->m_disconnect) {
                    LogDebug(VLog::NET, "socket recv error, %s: %s\n", pnode->DisconnectLogText(g_log_ips), SocketErrorString(err));
                }
                pnode->CloseSocketDisconnect();
            }
        }

        if (InactivityCheck(*pnode, now)) pnode->m_disconnect = true;
    }
}

// Accepts one connection per listening socket and pass. Further pending ones keep the socket
// readable, so the next wait ends at once and takes the next, with the existing peers served in
// between.
void CConnman::SocketHandlerListening(const Sock::EventsPerSock& events_per_sock)
{
    for (const ListenSocket& listen_socket : m_listen_sockets) {
        if (m_interrupt_net) return;
        const auto it{events_per_sock.find(listen_socket.sock)};
        if (it == events_per_sock.end() || !(it->second.occurred & Sock::RECV)) continue;
        AcceptConnection(listen_socket);
    }
}

// The caller holds m_send_mutex. Messages move from the queue into the transport and its bytes
// into the socket until nothing is left, the socket takes less than offered, or the transport has
// to wait. it marks the first message not yet taken, and those before it are erased at the end.
// The result is the bytes sent and whether the transport still had some when sending stopped.
std::pair<size_t, bool> CConnman::SocketSendData(CNode& node) const
{
    auto it{node.m_send_queue.begin()};
    size_t sent_total{0};
    bool data_left{false};

    while (true) {
        if (it != node.m_send_queue.end()) {
            // Measured before SetMessageToSend, which releases the payload; measured afterwards it
            // would be too small, and m_send_memusage would not return to zero.
            const size_t memusage{it->GetMemoryUsage()};
            if (node.m_transport->SetMessageToSend(*it)) {
                node.m_send_memusage -= memusage;
                ++it;
            } else if (node.m_transport->IsMessageOversized(*it)) {
                LogDebug(VLog::NET, "dropping oversized %s (%u bytes) for peer=%d\n", FilterSafeChars(it->m_type),
                         it->data.size(), node.GetId());
                node.m_send_memusage -= memusage;
                // Its memory goes now, not when the queue is next trimmed.
                it->data = std::vector<unsigned char>{};
                ++it;
            }
            // Otherwise the transport is still busy with an earlier message or its handshake.
        }

        const auto& [data, more, msg_type]{node.m_transport->GetBytesToSend(it != node.m_send_queue.end())};
        // Set anew before each send, so it stays true after a short write and makes
        // SocketHandlerConnected put off reading from this peer.
        data_left = !data.empty();
        if (data.empty()) break;

        ssize_t n_bytes;
        int err{0};
        {
            LOCK(node.m_sock_mutex);
            if (!node.m_sock) break;
            int flags{MSG_NOSIGNAL | MSG_DONTWAIT};
#ifdef MSG_MORE
            // Tells the kernel that more data follows, so that small messages can share a segment.
            if (more) flags |= MSG_MORE;
#endif
            n_bytes = node.m_sock->Send(data.data(), data.size(), flags);
            if (n_bytes < 0) err = errno;
        }

        if (n_bytes > 0) {
            const size_t n{static_cast<size_t>(n_bytes)};
            const bool partial{n != data.size()};
            node.m_last_send = GetTime<std::chrono::seconds>();
            node.m_bytes_sent += n;
            // The type names the transport's state: count it before the transport moves on.
            if (!msg_type.empty()) node.mapSendBytesPerMsgType[msg_type] += n;
            node.m_transport->MarkBytesSent(n);
            sent_total += n;
            // A short write means the socket's buffer is full, and another attempt now would gain
            // nothing.
            if (partial) break;
        } else {
            if (n_bytes < 0 && !IsTransientSocketError(err)) {
                LogDebug(VLog::NET, "socket send error, %s: %s\n", node.DisconnectLogText(g_log_ips), SocketErrorString(err));
                node.CloseSocketDisconnect();
            }
            break;
        }
    }

    // Counts the queue and the encrypted bytes still in the transport, as a large message leaves
    // the queue long before it is sent. The start is stamped on the change from running to paused
    // and not again, because InactivityCheck measures the length of the pause from it.
    const bool paused{node.m_send_memusage + node.m_transport->GetSendMemoryUsage() > m_send_buffer_max_size};
    if (paused && !node.m_pause_send) node.m_pause_send_since = GetTime<std::chrono::microseconds>();
    node.m_pause_send = paused;

    // A check on the accounting: with the queue used up, what PushMessage added and what was
    // subtracted above must cancel out.
    if (it == node.m_send_queue.end()) assert(node.m_send_memusage == 0);
    node.m_send_queue.erase(node.m_send_queue.begin(), it);
    return {sent_total, data_left};
}

// Message handler and pushing

CConnman::CaptureMessageFn CConnman::CaptureMessage{AppendMessageCapture};

// Ends the socket loop's wait early when something has changed that the wait does not cover, such
// as a new peer. The byte is sent without blocking, so the calling thread is not held up, and
// without the socket pair the call does nothing.
void CConnman::WakeSocketHandler()
{
    // One byte per pass is enough; the loop drains them all after its wait.
    if (!m_wake_send_sock || m_socket_handler_woken.exchange(true)) return;
    const uint8_t byte{0};
    (void)m_wake_send_sock->Send(&byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void CConnman::WakeMessageHandler()
{
    {
        LOCK(m_msgproc_mutex);
        m_msgproc_wake = true;
    }
    m_msgproc_cond.notify_one();
}

// Gives each peer one round of processing and one of sending. The interrupt is tested after both,
// so a shutdown does not wait for the remaining peers, and the time used is charged to the peer
// before the thread leaves.
void CConnman::ThreadMessageHandler()
{
    // The CPU time used on the peer since the reading; nothing when the clock cannot be read.
    const auto charge{[](CNode& node, int64_t start) {
        const int64_t end{ThreadCpuTimeNanos()};
        if (start > 0 && end > start) node.m_processing_cpu_time.fetch_add(static_cast<uint64_t>(end - start));
    }};

    while (!m_interrupt_msgproc) {
        bool more_work{false};
        {
            // Held for the pass, not across the wait: anything else that needs message processing
            // to stand still (another manager in the same process included) gets its turn between
            // passes instead of waiting until shutdown.
            LOCK(g_msg_processing_mutex);
            // A fresh order every pass, so that no position in the peer list is favoured.
            const PeerListSnapshot snapshot{*this, /*shuffle=*/true};
            for (CNode* pnode : snapshot.Nodes()) {
                if (pnode->m_disconnect) continue;

                const int64_t start{ThreadCpuTimeNanos()};
                const bool more{m_msgproc->ProcessMessages(pnode, m_interrupt_msgproc)};
                // Polling brought the peer back under its flood size: the socket loop's wait does
                // not watch it for reading, so end that wait rather than let it run out.
                if (pnode->m_recv_resumed.exchange(false)) WakeSocketHandler();
                // A peer that is not reading what we send waits: it is no reason to stay awake.
                more_work |= (more && !pnode->m_pause_send);
                if (m_interrupt_msgproc) {
                    charge(*pnode, start);
                    return;
                }
                m_msgproc->SendMessages(pnode);
                charge(*pnode, start);
                if (m_interrupt_msgproc) return;
            }
        }

        WAIT_LOCK(m_msgproc_mutex, lock);
        if (!more_work) {
            // The flag is set under the mutex, so a wake-up during the pass is seen here at once.
            m_msgproc_cond.wait_until(lock, std::chrono::steady_clock::now() + MSGPROC_WAIT,
                                      [this]() EXCLUSIVE_LOCKS_REQUIRED(m_msgproc_mutex) {
                                          return m_msgproc_wake || m_interrupt_msgproc;
                                      });
        }
        // Cleared also when the wait was skipped because work remained: the pass that follows
        // looks at the peers again, so a wake-up from the pass just done is not lost.
        m_msgproc_wake = false;
    }
}

// Queues the message and, for an idle peer, sends it on the calling thread. The totals are
// recorded and the socket loop is woken after m_send_mutex has been released, so the lock for the
// totals is not nested in the peer's.
void CConnman::PushMessage(CNode* pnode, CSerializedNetMsg&& msg)
{
    const size_t payload_size{msg.data.size()};
    LogDebug(VLog::NET, "sending %s (%d bytes) peer=%d\n", msg.m_type, payload_size, pnode->GetId());
    if (m_capture_messages) {
        // A capture that fails costs the record, never the message or the thread.
        try {
            CaptureMessage(pnode->m_addr, msg.m_type, msg.data, /*is_incoming=*/false);
        } catch (const std::exception& e) {
            LogError("message capture failed: %s\n", e.what());
        }
    }

    size_t bytes_sent{0};
    bool wake_socket_handler{false};
    {
        LOCK(pnode->m_send_mutex);
        // Asked as if a message were waiting, which turns more into the question of whether the
        // transport can take one now.
        const auto& [to_send, more, msg_type]{pnode->m_transport->GetBytesToSend(/*have_next_message=*/true)};
        // Determined before the new message joins the queue. If something is already waiting, the
        // message takes its turn behind it and the socket loop does the sending.
        const bool queue_was_empty{to_send.empty() && pnode->m_send_queue.empty()};
        const bool transport_ready{more};

        // Whether the socket loop's wait already covers sending to this peer.
        const bool loop_had_send{!to_send.empty() || (transport_ready && !pnode->m_send_queue.empty())};

        // Added while msg still has its contents, as push_back moves it away. Reaching the limit
        // does not refuse the message; it sets the pause, which ThreadMessageHandler reads when it
        // decides whether to stay awake for this peer.
        pnode->m_send_memusage += msg.GetMemoryUsage();
        if (pnode->m_send_memusage + pnode->m_transport->GetSendMemoryUsage() > m_send_buffer_max_size && !pnode->m_pause_send) {
            pnode->m_pause_send_since = GetTime<std::chrono::microseconds>();
            pnode->m_pause_send = true;
        }
        pnode->m_send_queue.push_back(std::move(msg));

        // An idle peer gets the message now rather than on the socket loop's next pass.
        if (queue_was_empty && transport_ready) bytes_sent = SocketSendData(*pnode).first;

        // Bytes or messages left for the socket loop that its current wait may not cover (it may
        // have found nothing to send to this peer): without a wake they would wait for its timeout.
        if (!loop_had_send) {
            const auto& [left, left_more, left_type]{pnode->m_transport->GetBytesToSend(!pnode->m_send_queue.empty())};
            wake_socket_handler = !left.empty() || left_more;
        }
    }
    if (bytes_sent > 0) RecordBytesSent(bytes_sent);
    if (wake_socket_handler) WakeSocketHandler();
}

// func runs under m_nodes_mutex, and only for a peer that has finished its handshake and is not
// marked for disconnection. False also covers the case that no peer has the id, so it does not
// tell a missing peer from a func that declined.
bool CConnman::ForNode(NodeId id, const std::function<bool(CNode* pnode)>& func)
{
    LOCK(m_nodes_mutex);
    for (CNode* pnode : m_nodes) {
        if (pnode->GetId() != id) continue;
        return NodeFullyConnected(pnode) && func(pnode);
    }
    return false;
}

// Byte totals and upload target

void CConnman::RecordBytesSent(uint64_t bytes)
{
    LOCK(m_total_bytes_sent_mutex);
    m_total_bytes_sent += bytes;
    const auto now{GetTime<std::chrono::seconds>()};
    // A start of zero lies far in the past, so the first send opens the first cycle. Later cycles
    // do not line up with the clock: each begins with the first send after the one before has run
    // out.
    if (m_cycle_start + MAX_UPLOAD_TIMEFRAME < now) {
        // A cycle opens only with a send.
        m_cycle_start = now;
        m_cycle_bytes_sent = bytes;
    } else {
        m_cycle_bytes_sent += bytes;
    }
}

uint64_t CConnman::GetTotalBytesSent() const
{
    LOCK(m_total_bytes_sent_mutex);
    return m_total_bytes_sent;
}

uint64_t CConnman::GetMaxOutboundTarget() const
{
    LOCK(m_total_bytes_sent_mutex);
    return m_max_outbound_limit;
}

// The caller holds m_total_bytes_sent_mutex. Zero means that no limit is set or that the cycle has
// run out; before the first send the full timeframe is left.
std::chrono::seconds CConnman::TimeLeftInCycleLocked() const
{
    if (m_max_outbound_limit == 0) return std::chrono::seconds{0};
    if (m_cycle_start.count() == 0) return MAX_UPLOAD_TIMEFRAME;
    const auto cycle_end{m_cycle_start + MAX_UPLOAD_TIMEFRAME};
    const auto now{GetTime<std::chrono::seconds>()};
    return cycle_end < now ? std::chrono::seconds{0} : cycle_end - now;
}

std::chrono::seconds CConnman::GetMaxOutboundTimeLeftInCycle() const
{
    LOCK(m_total_bytes_sent_mutex);
    return TimeLeftInCycleLocked();
}

// Zero stands for no limit as well as for a limit used up; OutboundTargetReached tells the two
// apart.
uint64_t CConnman::GetOutboundTargetBytesLeft() const
{
    LOCK(m_total_bytes_sent_mutex);
    if (m_max_outbound_limit == 0) return 0;
    return m_cycle_bytes_sent >= m_max_outbound_limit ? 0 : m_max_outbound_limit - m_cycle_bytes_sent;
}

bool CConnman::OutboundTargetReached(bool historical_block_serving) const
{
    // The serialized-size limit of blocks of weight 2,400,000: fixed, whatever the adaptive limit.
    static constexpr uint64_t RESERVED_BLOCK_BYTES{2'400'000};

    LOCK(m_total_bytes_sent_mutex);
    if (m_max_outbound_limit == 0) return false;
    if (!historical_block_serving) return m_cycle_bytes_sent >= m_max_outbound_limit;

    // Serving old blocks stops early, to keep room for one block per spacing until the cycle ends.
    // With 3,600 seconds left and a spacing of 600, 6 blocks reserve 14,400,000 bytes, so under a
    // limit of 20,000,000 old blocks stop once 5,600,000 have been sent. The lower bound of 1
    // keeps the division from failing.
    const int64_t spacing{std::max<int64_t>(1, m_params.GetConsensus().nTargetSpacing)};
    const uint64_t blocks_left{static_cast<uint64_t>(TimeLeftInCycleLocked().count() / spacing)};
    const uint64_t reserve{blocks_left * RESERVED_BLOCK_BYTES};
    // The first comparison has to come first: a reserve above the limit would make the unsigned
    // subtraction wrap.
    return reserve >= m_max_outbound_limit || m_cycle_bytes_sent >= m_max_outbound_limit - reserve;
}

// Message capture

void AppendMessageCapture(const CAddress& addr, const std::string& msg_type, std::span<const unsigned char> data,
                          bool is_incoming)
{
    const auto now{GetTime<std::chrono::microseconds>()};

    // Colons cannot appear in directory names everywhere.
    std::string clean_addr{addr.ToStringWithPort()};
    std::replace(clean_addr.begin(), clean_addr.end(), ':', '_');

    const fs::path base_path{g_args_manager.DataDirPath(/*net_specific=*/true) / "message_capture" / fs::u8path(clean_addr)};
    fs::create_directories(base_path);

    const fs::path path{base_path / (is_incoming ? "msgs_recv.dat" : "msgs_sent.dat")};
    AutoFile f{fsbridge::fopen(path, "ab")};
    if (f.IsNull()) throw std::ios_base::failure(strprintf("Error opening %s for appending", fs::PathToString(path)));

    // A record starts with 24 bytes: 8 for the time in microseconds, 12 for the type padded with
    // zeros or cut, and 4 for the payload length, the integers in little-endian order. The payload
    // follows, so a reader can step from one record to the next.
    std::array<unsigned char, 24> head{};
    WriteLE64(head.data(), static_cast<uint64_t>(now.count()));
    std::memcpy(head.data() + 8, msg_type.data(), std::min<size_t>(msg_type.size(), 12));
    WriteLE32(head.data() + 20, static_cast<uint32_t>(data.size()));
    f.write(std::as_bytes(std::span{head}));
    if (!data.empty()) f.write(std::as_bytes(data));

    // Buffered data may fail to reach the disk as late as the close, so its result is checked. The
    // exception is caught in PushMessage for outgoing messages.
    if (f.fclose() != 0) {
        throw std::ios_base::failure(
            strprintf("Error closing %s after write, file contents are likely incomplete", fs::PathToString(path)));
    }
}

// Outbound peer quality

bool CConnman::DemoteToStaleOutbound(CNode& node, unsigned int stale_limit)
{
    Assert(!node.m_is_stale_outbound);

    // Held through the counting and the decision, so that two peers cannot both take the last
    // place. Each of the three refusals marks the node for disconnection: too many stale peers, a
    // filled target for its type, or no inbound place left.
    LOCK(m_nodes_mutex);
    if (node.m_disconnect) return false;

    unsigned int stale_count{0};
    int occupied{0};
    int same_type{0};
    for (const CNode* pnode : m_nodes) {
        if (pnode->m_disconnect) continue;
        const bool stale{pnode->m_is_stale_outbound};
        if (stale) ++stale_count;
        // A stale peer uses up an inbound place, because its outbound slot is given back;
        // CountInboundSlotsUsed counts in the same way.
        if (stale || pnode->IsInboundConn()) ++occupied;
        if (pnode->m_conn_type == node.m_conn_type) ++same_type;
    }

    if (stale_count >= stale_limit) {
        LogDebug(VLog::NET, "peer lacks NODE_BLAKE2B and already have %u stale outbound peers (limit %u), %s\n",
                 stale_count, stale_limit, node.DisconnectLogText(g_log_ips));
        node.m_disconnect = true;
        return false;
    }

    const int target{node.IsFullOutboundConn() ? m_max_outbound_full_relay : m_max_outbound_block_relay};
    // The node itself is part of same_type, so with a target of 8 the ninth peer is the first one
    // over; the log line takes it off again.
    if (same_type > target) {
        LogDebug(VLog::NET, "peer lacks NODE_BLAKE2B and the outbound target is already full (%d/%d), %s\n",
                 same_type - 1, target, node.DisconnectLogText(g_log_ips));
        node.m_disconnect = true;
        return false;
    }

    if (occupied >= m_max_inbound) {
        LogDebug(VLog::NET, "peer lacks NODE_BLAKE2B and no room within -maxconnections, %s\n",
                 node.DisconnectLogText(g_log_ips));
        node.m_disconnect = true;
        return false;
    }

    // The flag also tells DisconnectNodes later that this peer no longer counts toward its
    // network, so the decrement below is not repeated there.
    node.m_is_stale_outbound = true;
    // The slot goes back so that the outbound thread can find a replacement.
    node.m_outbound_grant.Release();
    if (node.IsManualOrFullOutboundConn()) --m_network_conn_counts[node.m_addr.GetNetwork()];
    LogDebug(VLog::NET, "connected to stale outbound peer (%u/%u), %s\n", stale_count + 1, stale_limit,
             ConnectionTypeAsString(node.m_conn_type));
    return true;
}

// ThreadOpenConnections reads the flag once its regular slots are filled and then tries one more
// full-relay peer.
void CConnman::SetTryNewOutboundPeer(bool flag)
{
    m_try_another_outbound_peer = flag;
    LogDebug(VLog::NET, "setting try another outbound peer=%s\n", flag ? "true" : "false");
}

void CConnman::StartExtraBlockRelayPeers()
{
    LogDebug(VLog::NET, "enabling extra block-relay-only peers\n");
    m_start_extra_block_relay_peers = true;
}

// How many peers of the type go beyond the limit, never less than zero: 10 connected with a limit
// of 8 gives 2. Stale peers are left out because they gave their slot back, and peers still
// shaking hands do not count yet.
int CConnman::ExtraNonStaleCount(ConnectionType type, int limit) const
{
    int count{0};
    {
        LOCK(m_nodes_mutex);
        for (const CNode* pnode : m_nodes) {
            if (pnode->m_successfully_connected && !pnode->m_disconnect && pnode->m_conn_type == type &&
                !pnode->m_is_stale_outbound) {
                ++count;
            }
        }
    }
    return std::max(count - limit, 0);
}

int CConnman::GetExtraFullOutboundCount() const
{
    return ExtraNonStaleCount(ConnectionType::OUTBOUND_FULL_RELAY, m_max_outbound_full_relay);
}

int CConnman::GetExtraBlockRelayCount() const
{
    return ExtraNonStaleCount(ConnectionType::BLOCK_RELAY_ONLY, m_max_outbound_block_relay);
}

// ThreadDNSAddressSeed polls this and stops seeding once the number reaches its threshold. Stale
// peers do not count toward it.
int CConnman::CountConnectedFullOutbound() const
{
    int count{0};
    LOCK(m_nodes_mutex);
    for (const CNode* pnode : m_nodes) {
        if (pnode->m_successfully_connected && pnode->IsFullOutboundConn() && !pnode->m_is_stale_outbound) ++count;
    }
    return count;
}

// The counter includes manual peers, because it is kept with IsManualOrFullOutboundConn.
bool CConnman::HasMultipleFullOutboundOnNetwork(Network net) const
{
    LOCK(m_nodes_mutex);
    return m_network_conn_counts[net] > 1;
}

// Opening outbound connections

CSipHasher CConnman::SaltedHasher(uint64_t tag) const
{
    // The tag keeps hashes for net groups, nonces and network keys apart, although they share the
    // same two seeds.
    return CSipHasher(m_seed0, m_seed1).Write(tag);
}

uint64_t CConnman::KeyedNetGroup(const CNetAddr& address) const
{
    const std::vector<unsigned char> group{m_netgroupman.GetGroup(address)};
    return SaltedHasher(SALT_TAG_NETGROUP).WriteBytes(group).Finalize();
}

uint16_t CConnman::DefaultPortForNetwork(Network net) const
{
    return net == NET_I2P ? i2p::sam::I2P_STREAM_PORT : m_params.DefaultP2PPort();
}

// Onion and I2P names are recognised from their text, without a lookup, and get the port of their
// network. Other names get the chain's default port.
uint16_t CConnman::DefaultPortForName(const std::string& name) const
{
    CNetAddr special;
    if (special.SetSpecial(name)) return DefaultPortForNetwork(special.GetNetwork());
    return m_params.DefaultP2PPort();
}

// With a listening session, connections leave through it and carry its address. Otherwise a
// separate session is used for this one connection, and its ownership goes to the peer through
// transient_session, so that it lives as long as the connection. A failure returns null, and
// proxy_failed tells the caller whether the target is to blame.
std::unique_ptr<Sock> CConnman::ConnectI2P(const CAddress& target, const Proxy& proxy, CService& addr_bind,
                                           std::unique_ptr<i2p::sam::Session>& transient_session, bool& proxy_failed)
{
    i2p::Connection conn;
    if (m_i2p_sam_session) {
        if (!m_i2p_sam_session->Connect(target, conn, proxy_failed)) return nullptr;
    } else {
        std::unique_ptr<i2p::sam::Session> session;
        {
            LOCK(m_unused_i2p_sessions_mutex);
            if (!m_unused_i2p_sessions.empty()) {
                session = std::move(m_unused_i2p_sessions.front());
                m_unused_i2p_sessions.pop_front();
            }
        }
        if (!session) session = std::make_unique<i2p::sam::Session>(proxy, &m_interrupt_net);
        // The session is not locked here: connecting may take minutes.
        if (!session->Connect(target, conn, proxy_failed)) {
            // The target was not reached, but the session was not spent: it is kept for a later
            // attempt unless enough are stored already, in which case it is destroyed here.
            LOCK(m_unused_i2p_sessions_mutex);
            if (m_unused_i2p_sessions.size() < MAX_UNUSED_I2P_SESSIONS) {
                m_unused_i2p_sessions.push_back(std::move(session));
            }
            return nullptr;
        }
        transient_session = std::move(session);
    }
    addr_bind = CAddress{conn.local, NODE_NONE};
    return std::move(conn.stream);
}

// Opens a socket and wraps it in a peer with one reference, which passes to the caller together
// with the pointer. A name, when given, takes the place of addr_connect unless it cannot be
// resolved. Null means that a check refused the target or that none could be reached. The peer is
// not in m_nodes yet.
CNode* CConnman::ConnectNode(CAddress addr_connect, const char* dest, bool count_failure, ConnectionType conn_type,
                             bool use_v2transport)
{
    AssertLockNotHeld(m_nodes_mutex);
    AssertLockNotHeld(m_unused_i2p_sessions_mutex);
    Assert(conn_type != ConnectionType::INBOUND);

    if (dest == nullptr) {
        if (IsOwnAddress(addr_connect)) return nullptr;
        if (FindNodeByService(addr_connect)) {
            LogInfo("Failed to open new connection, already connected\n");
            return nullptr;
        }
    }

    LogDebug(VLog::NET, "trying v3 connection %s lastseen=%.1fhrs\n", dest ? std::string{dest} : addr_connect.ToStringWithPort(),
             dest ? 0.0 : static_cast<double>(GetTime() - TicksSinceEpoch<std::chrono::seconds>(addr_connect.nTime)) / 3600.0);

    const uint16_t default_port{dest != nullptr ? DefaultPortForName(dest) : m_params.DefaultP2PPort()};

    std::vector<CAddress> targets;
    if (dest != nullptr) {
        // With a name proxy the lookup is not allowed to use DNS, so a host name reaches the proxy
        // and not the local resolver.
        std::vector<CService> resolved{LookupServices(dest, default_port, g_name_lookup && !HaveNameProxy(), 256,
                                                      g_dns_lookup_function)};
        if (resolved.empty()) {
            // A name that gave no address leaves addr_connect, which is invalid for the callers
            // here that pass a name. That leads to the name proxy branch below.
            targets.push_back(addr_connect);
        } else {
            FastRandomContext rng;
            Shuffle(resolved.begin(), resolved.end(), rng);
            for (const CService& service : resolved) {
                const CAddress candidate{MapFc00ToCJDNS(service), NODE_NONE};
                if (!candidate.IsValid()) {
                    LogDebug(VLog::NET, "Resolver returned invalid address %s for %s\n", candidate.ToStringWithPort(), dest);
                    return nullptr;
                }
                // One connection per destination: refuse the name whole when any of its services is connected.
                LOCK(m_nodes_mutex);
                if (FindNodeByService(candidate)) {
                    LogInfo("Not opening a connection to %s, already connected to %s\n", dest, candidate.ToStringWithPort());
                    return nullptr;
                }
                targets.push_back(candidate);
            }
        }
    } else {
        targets.push_back(addr_connect);
    }

    const size_t dest_len{dest != nullptr ? std::strlen(dest) : 0};
    for (const CAddress& target : targets) {
        if (!use_v2transport && ShouldSkipV1Connection(target, dest_len)) {
            LogDebug(VLog::NET, "skipping v1 connection to %s (-v2onlyclearnet)\n", target.ToStringWithPort());
            continue;
        }

        std::unique_ptr<Sock> sock;
        CService addr_bind;
        std::unique_ptr<i2p::sam::Session> transient_session;
        if (target.IsValid()) {
            Proxy proxy;
            bool proxy_failed{false};
            if (target.GetNetwork() == NET_I2P && GetProxy(NET_I2P, proxy)) {
                sock = ConnectI2P(target, proxy, addr_bind, transient_session, proxy_failed);
            } else if (GetProxy(target.GetNetwork(), proxy)) {
                LogDebug(VLog::PROXY, "Using proxy: %s to connect to %s\n", proxy.ToString(), target.ToStringWithPort());
                sock = ConnectThroughProxy(proxy, target.ToStringAddr(), target.GetPort(), proxy_failed);
            } else {
                sock = ConnectDirectly(target, conn_type == ConnectionType::MANUAL);
            }
            // A proxy that failed says nothing about the target.
            if (!proxy_failed) m_addrman.Attempt(target, count_failure, std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()));
        } else if (dest_len != 0) {
            Proxy name_proxy;
            if (GetNameProxy(name_proxy)) {
                std::string host;
                uint16_t port{default_port};
                SplitHostAndPort(dest, port, host);
                bool proxy_failed{false};
                sock = ConnectThroughProxy(name_proxy, host, port, proxy_failed);
            }
        }
        // One address that fails does not end the attempt: the next resolved one is tried, and the
        // first that connects is returned.
        if (!sock) continue;

        NetPermissionFlags permissions{NetPermissionFlags::None};
        AddWhitelistPermissionFlags(permissions, target, m_whitelisted_range_outgoing);

        const NodeId id{GetNewNodeId()};
        // A keyed hash of the id, so it differs between connections and cannot be worked out
        // without the seeds. CheckIncomingNonce compares incoming nonces with it.
        const uint64_t nonce{SaltedHasher(SALT_TAG_LOCAL_NONCE).Write(static_cast<uint64_t>(id)).Finalize()};
        if (!addr_bind.IsValid()) addr_bind = GetBindAddress(*sock);
        // The port goes in as zero, because an outgoing connection has a temporary local port.
        // Including it would give nearly each connection a key of its own, and GetAddressesForPeer
        // keeps one cached answer per key.
        const uint64_t network_key{SaltedHasher(SALT_TAG_NETWORK_KEY)
                                       .Write(static_cast<uint64_t>(target.GetGroupNetwork()))
                                       .WriteBytes(addr_bind.GetAddrBytes())
                                       .Write(uint64_t{0})
                                       .Finalize()};

        CNodeOptions options;
        options.permission_flags = permissions;
        options.i2p_sam_session = std::move(transient_session);
        options.recv_flood_size = m_receive_flood_size;
        options.use_v2transport = use_v2transport;
        CNode* pnode{new CNode(id, std::shared_ptr<Sock>{std::move(sock)}, target, KeyedNetGroup(target), nonce, addr_bind,
                               dest != nullptr ? std::string{dest} : std::string{}, conn_type, /*inbound_onion=*/false,
                               network_key, std::move(options))};
        // This reference stands for the peer's place in m_nodes; DisconnectNodes releases it when
        // the peer leaves the list.
        pnode->AddRef();
        AddEventEntropy(static_cast<uint32_t>(id));
        return pnode;
    }
    return nullptr;
}

// The slot moves into the peer only when a connection results; on the earlier returns it stays in
// the caller's object. Addresses are checked against bans, our own addresses and existing peers,
// whereas a name is compared only with the names of connected peers.
void CConnman::OpenNetworkConnection(const CAddress& addr_connect, bool count_failure, CSemaphoreGrant&& grant_outbound,
                                     const char* dest, ConnectionType conn_type, bool use_v2transport)
{
    AssertLockNotHeld(m_nodes_mutex);
    Assert(conn_type != ConnectionType::INBOUND);

    if (m_interrupt_net || !m_network_active) return;

    if (dest == nullptr) {
        if (m_banman && (m_banman->IsDiscouraged(addr_connect) || m_banman->IsBanned(addr_connect))) return;
        if (IsOwnAddress(addr_connect)) return;
        if (AlreadyConnectedToAddress(addr_connect)) return;
    } else if (FindNodeByName(dest)) {
        return;
    }

    CNode* pnode{ConnectNode(addr_connect, dest, count_failure, conn_type, use_v2transport)};
    if (pnode == nullptr) return;

    pnode->m_outbound_grant = std::move(grant_outbound);
    // Registered before the peer is listed, because the message handler may pick it up from
    // m_nodes right away and expects the processor to know it.
    m_msgproc->RegisterPeer(*pnode, GetLocalServices());

    {
        LOCK(m_nodes_mutex);
        m_nodes.push_back(pnode);
        if (pnode->IsManualOrFullOutboundConn()) ++m_network_conn_counts[pnode->m_addr.GetNetwork()];
    }
    // The socket loop's current wait does not watch the new socket: start its handshake now.
    WakeSocketHandler();
}

// True means that an attempt was made, not that a peer is connected: the outcome of
// OpenNetworkConnection is not passed on. Inbound and manual types are refused.
bool CConnman::AddConnection(const std::string& address, ConnectionType conn_type, bool use_v2transport)
{
    std::optional<int> max_connections;
    switch (conn_type) {
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
        return false;
    case ConnectionType::OUTBOUND_FULL_RELAY:
        max_connections = m_max_outbound_full_relay;
        break;
    case ConnectionType::BLOCK_RELAY_ONLY:
        max_connections = m_max_outbound_block_relay;
        break;
    case ConnectionType::ADDR_FETCH:
    case ConnectionType::FEELER:
        break;
    default:
        return false;
    }

    // Feelers and address fetches have no limit of their own here and are held back only by the
    // shared slots.
    if (max_connections.has_value()) {
        LOCK(m_nodes_mutex);
        const int existing{static_cast<int>(std::count_if(m_nodes.begin(), m_nodes.end(), [conn_type](const CNode* pnode) {
            return pnode->m_conn_type == conn_type && !pnode->m_is_stale_outbound;
        }))};
        if (existing >= *max_connections) return false;
    }

    // No slots exist before Start nor after a stop.
    if (!m_outbound_semaphore) return false;
    // Taken without waiting, so a call with no slot free returns false and does not block until a
    // peer leaves.
    CSemaphoreGrant grant{*m_outbound_semaphore, /*try_only=*/true};
    if (!grant) return false;

    OpenNetworkConnection(CAddress{}, /*count_failure=*/false, std::move(grant), address.c_str(), conn_type, use_v2transport);
    return true;
}

// Added nodes

CService CConnman::ResolveAddedNode(const std::string& text) const
{
    // Numeric only: a host name is compared as text, never looked up here.
    return MapFc00ToCJDNS(LookupNumeric(text, DefaultPortForName(text)));
}

// Refuses an entry that repeats the text of an existing one or, for numeric addresses, its address
// and port. Host names do not resolve here and are compared as text only, so two names for the
// same host can both be listed.
bool CConnman::AddNode(const AddedNodeSpec& add)
{
    const CService resolved{ResolveAddedNode(add.m_added_node)};
    const bool resolved_valid{resolved.IsValid()};

    LOCK(m_added_nodes_mutex);
    for (const AddedNodeSpec& existing : m_added_node_params) {
        if (existing.m_added_node == add.m_added_node) return false;
        if (!resolved_valid) continue;
        const CService existing_service{ResolveAddedNode(existing.m_added_node)};
        if (existing_service == resolved) return false;
        // A CJDNS address names one peer whatever the port.
        if (resolved.IsCJDNS() && static_cast<const CNetAddr&>(existing_service) == static_cast<const CNetAddr&>(resolved)) {
            return false;
        }
    }
    m_added_node_params.push_back(add);
    return true;
}

bool CConnman::RemoveAddedNode(const std::string& node)
{
    LOCK(m_added_nodes_mutex);
    for (auto it = m_added_node_params.begin(); it != m_added_node_params.end(); ++it) {
        if (it->m_added_node == node) {
            m_added_node_params.erase(it);
            return true;
        }
    }
    return false;
}

// Copies both lists under their own locks, one after the other, and matches them without a lock.
// Numeric entries are matched by address and port, names by the text a peer was opened with.
// Without include_connected the connected entries are left out, which gives
// ThreadOpenAddedConnections its list of work.
std::vector<AddedNodeInfo> CConnman::GetAddedNodeInfo(bool include_connected)
{
    std::vector<AddedNodeInfo> result;
    std::vector<AddedNodeSpec> entries;
    {
        LOCK(m_added_nodes_mutex);
        result.reserve(m_added_node_params.size());
        entries = m_added_node_params;
    }

    std::map<CService, bool> inbound_by_service;
    std::map<std::string, std::pair<bool, CService>> connected_by_name;
    {
        LOCK(m_nodes_mutex);
        for (const CNode* pnode : m_nodes) {
            if (pnode->m_addr.IsValid()) inbound_by_service[pnode->m_addr] = pnode->IsInboundConn();
            if (!pnode->m_addr_name.empty()) {
                connected_by_name[pnode->m_addr_name] = {pnode->IsInboundConn(), static_cast<const CService&>(pnode->m_addr)};
            }
        }
    }

    for (const AddedNodeSpec& entry : entries) {
        const CService service{ResolveAddedNode(entry.m_added_node)};
        AddedNodeInfo info{entry, CService{}, false, false};
        if (service.IsValid()) {
            const auto it{inbound_by_service.find(service)};
            if (it != inbound_by_service.end()) {
                if (!include_connected) continue;
                info.m_resolved_address = service;
                info.m_connected = true;
                info.m_inbound = it->second;
            }
        } else {
            const auto it{connected_by_name.find(entry.m_added_node)};
            if (it != connected_by_name.end()) {
                if (!include_connected) continue;
                info.m_resolved_address = it->second.second;
                info.m_connected = true;
                info.m_inbound = it->second.first;
            }
        }
        result.push_back(std::move(info));
    }
    return result;
}

bool CConnman::IsAddedNodeAddress(const CAddress& addr)
{
    // Both spellings are prepared because the user may have entered the address with or without a
    // port, and the comparison is with the text as entered.
    const std::string without_port{addr.ToStringAddr()};
    const std::string with_port{addr.ToStringWithPort()};
    LOCK(m_added_nodes_mutex);
    // A long list is left to the operator: every address is then open to automatic connections.
    if (m_added_node_params.size() > ADDED_NODES_ADDRESS_CHECK_MAX) return false;
    return std::any_of(m_added_node_params.begin(), m_added_node_params.end(), [&](const AddedNodeSpec& entry) {
        return entry.m_added_node == without_port || entry.m_added_node == with_port;
    });
}

// Waits for a slot, tries the entries that are not connected, then pauses. The blocking wait is
// ended at shutdown by the posts in Interrupt, so the interrupt is tested straight after it.
void CConnman::ThreadOpenAddedConnections()
{
    AssertLockNotHeld(m_added_nodes_mutex);
    AssertLockNotHeld(m_nodes_mutex);
    while (true) {
        CSemaphoreGrant grant{*m_addnode_semaphore};
        if (m_interrupt_net) return;
        bool tried{false};
        for (const AddedNodeInfo& info : GetAddedNodeInfo(/*include_connected=*/false)) {
            // No free slot is left, so the remaining entries wait for the next round.
            if (!grant) break;
            tried = true;
            OpenNetworkConnection(CAddress{}, /*count_failure=*/false, std::move(grant), info.m_params.m_added_node.c_str(),
                                  ConnectionType::MANUAL, info.m_params.m_use_v2transport);
            if (!m_interrupt_net.SleepFor(ADDED_NODES_ATTEMPT_SPACING)) return;
            // The moved grant is tied to no semaphore any more: take a fresh one.
            grant = CSemaphoreGrant{*m_addnode_semaphore, /*try_only=*/true};
        }
        // A slot still held goes back before the pause.
        grant.Release();
        if (!m_interrupt_net.SleepFor(tried ? ADDED_NODES_RETRY_AFTER_ATTEMPT : ADDED_NODES_RETRY_IDLE)) return;
    }
}

std::string g_user_agent{FormatUserAgent("Tovin", CLIENT_VERSION, {})};

// Seeding, address fetches and the outbound connection thread.

bool CConnman::NetSleep(std::chrono::microseconds duration)
{
    // A function in m_net_sleep, when set, stands in for the wait on the interrupt. In both cases
    // false tells a thread to stop, and the seeding and connection loops return on it.
    if (m_net_sleep) return m_net_sleep(duration);
    return m_interrupt_net.SleepFor(duration);
}

void CConnman::QueueAddrFetch(const std::string& dest)
{
    LOCK(m_addr_fetches_mutex);
    m_addr_fetches.push_back(dest);
}

// Handles at most one destination per call. The queue's lock covers just the removal, since the
// connection attempt that follows can take long and other threads may queue destinations
// meanwhile.
void CConnman::ProcessAddrFetch()
{
    std::string dest;
    {
        LOCK(m_addr_fetches_mutex);
        if (m_addr_fetches.empty()) return;
        dest = std::move(m_addr_fetches.front());
        m_addr_fetches.pop_front();
    }
    if (!m_outbound_semaphore) return;
    CSemaphoreGrant grant{*m_outbound_semaphore, /*try_only=*/true};
    // Without a free slot the destination is dropped: seeds are not worth waiting for.
    if (!grant) return;
    OpenNetworkConnection(CAddress{}, /*count_failure=*/false, std::move(grant), dest.c_str(), ConnectionType::ADDR_FETCH,
                          SupportsEncryptedTransport(LocalServiceFlags()));
}

// Reads records until the data ends or one is malformed; seeds read before a bad record are kept.
// The seeds carry assumed service bits, as the records hold only an endpoint.
std::vector<CAddress> ConvertSeeds(std::span<const uint8_t> data)
{
    constexpr int64_t one_week{7 * 24 * 60 * 60};
    std::vector<CAddress> result;
    FastRandomContext rng;
    DataStream stream{data};
    while (!stream.empty()) {
        CService endpoint;
        try {
            stream >> CNetAddr::V2(endpoint);
        } catch (const std::ios_base::failure& e) {
            LogDebug(VLog::NET, "Malformed fixed seed record: %s\n", e.what());
            break;
        }
        CAddress addr{endpoint, CConnman::SEED_SERVICES};
        // The last-seen time lies between one and two weeks ago: 604,800 seconds plus a random 0
        // to 604,799 are taken off the present. The seeds thus do not pass for recently seen
        // peers.
        addr.nTime = NodeSeconds{std::chrono::seconds{GetTime() - one_week - rng.randrange<int64_t>(one_week)}};
        LogDebug(VLog::NET, "Added hardcoded seed: %s\n", addr.ToStringWithPort());
        result.push_back(addr);
    }
    return result;
}

// Judged per network, so a node that knows many IPv4 addresses but no onion one still counts onion
// as empty and can get fixed seeds for it.
std::unordered_set<Network> CConnman::EmptyReachableNetworks() const
{
    std::unordered_set<Network> networks;
    for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) {
        if (g_reachable_networks.Contains(net) && m_addrman.Size(net, std::nullopt) == 0) networks.insert(net);
    }
    return networks;
}

// The random order keeps one network from being favoured when several qualify. A network qualifies
// when it is reachable, has no counted connection and has addresses to draw from. network is
// written only when true is returned.
bool CConnman::PickUnderservedNetwork(std::optional<Network>& network) const
{
    std::array<Network, 5> networks{NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};
    FastRandomContext rng;
    Shuffle(networks.begin(), networks.end(), rng);
    LOCK(m_nodes_mutex);
    for (const Network net : networks) {
        if (g_reachable_networks.Contains(net) && m_network_conn_counts[net] == 0 && m_addrman.Size(net) != 0) {
            network = net;
            return true;
        }
    }
    return false;
}

void CConnman::AddFixedSeeds(const std::unordered_set<Network>& networks)
{
    std::vector<CAddress> seeds{ConvertSeeds(m_params.FixedSeeds())};
    // Networks that already have addresses get none of the fixed seeds.
    std::erase_if(seeds, [&](const CAddress& addr) { return !networks.contains(addr.GetNetwork()); });
    CNetAddr source;
    source.SetInternal("fixedseeds");
    m_addrman.Add(seeds, source);
    LogInfo("Added %d fixed seeds from reachable networks.\n", seeds.size());
}

// With a connect list it serves those destinations until it is interrupted and does nothing else.
// Otherwise each pass aims at one connection: a slot is taken, the peers are counted, the kind of
// connection is chosen from what is lacking, an address is drawn and the attempt is made with that
// slot.
void CConnman::ThreadOpenConnections(std::vector<std::string> connect, std::vector<std::string> seed_nodes)
{
    AssertLockNotHeld(m_nodes_mutex);
    AssertLockNotHeld(m_added_nodes_mutex);
    FastRandomContext rng;

    if (!connect.empty()) {
        const bool use_v2{SupportsEncryptedTransport(LocalServiceFlags())};
        for (int64_t pass{0};; ++pass) {
            for (const std::string& dest : connect) {
                // The empty grant means that listed destinations do not use the automatic outbound
                // slots.
                OpenNetworkConnection(CAddress{}, /*count_failure=*/false, CSemaphoreGrant{}, dest.c_str(),
                                      ConnectionType::MANUAL, use_v2);
                // The pauses grow with the passes: none after a destination in the first pass, one
                // in the second and ten from the eleventh on, besides the one that ends each pass.
                for (int64_t i{0}; i < std::min<int64_t>(pass, 10); ++i) {
                    if (!NetSleep(OPENCON_PAUSE)) return;
                }
            }
            if (!NetSleep(OPENCON_PAUSE)) return;
        }
    }

    const auto start{GetTime<std::chrono::microseconds>()};
    // Exponential intervals keep the average rate but make the moment of the next extra connection
    // hard to predict.
    auto next_feeler{start + rng.rand_exp_duration(FEELER_INTERVAL)};
    auto next_extra_block_relay{start + rng.rand_exp_duration(EXTRA_BLOCK_RELAY_ONLY_PEER_INTERVAL)};
    auto next_extra_network_peer{start + rng.rand_exp_duration(EXTRA_NETWORK_PEER_INTERVAL)};
    const bool dns_seed{g_args_manager.GetBool("-dnsseed", true)};
    bool add_fixed_seeds{g_args_manager.GetBool("-fixedseeds", true)};
    const bool use_seednodes{!g_args_manager.GetStrings("-seednode").empty()};
    auto seed_node_timer{NodeClock::now()};
    // At the start a seed node is asked at once only when no address is known. Later the flag is
    // set again while full-relay peers stay below the threshold and SEED_NODE_DELAY has passed
    // since the last one.
    bool add_addr_fetch{!seed_nodes.empty() && m_addrman.Size() == 0};

    if (!add_fixed_seeds) LogInfo("Fixed seeds are disabled\n");

    while (!m_interrupt_net) {
        if (add_addr_fetch) {
            add_addr_fetch = false;
            // The flag is set only while the list has entries, so back is valid here. Each seed is
            // used once.
            const std::string seed{seed_nodes.back()};
            seed_nodes.pop_back();
            QueueAddrFetch(seed);
            if (m_addrman.Size() == 0) {
                LogInfo("Empty addrman, adding seednode (%s) to addrfetch\n", seed);
            } else {
                LogInfo("Couldn't connect to peers from addrman after %d seconds. Adding seednode (%s) to addrfetch\n",
                        SEED_NODE_DELAY.count(), seed);
            }
        }

        ProcessAddrFetch();

        if (!NetSleep(OPENCON_PAUSE)) return;

        // No lock is held while waiting: a slot comes free when a peer ends.
        CSemaphoreGrant grant{*m_outbound_semaphore};
        if (m_interrupt_net) return;

        const std::unordered_set<Network> empty_networks{EmptyReachableNetworks()};
        // Fixed seeds are added at most once: after a wait, or right away when DNS seeding, seed
        // nodes and added nodes are all absent and could not supply addresses.
        if (add_fixed_seeds && !empty_networks.empty()) {
            bool add_now{false};
            if (GetTime<std::chrono::seconds>() > std::chrono::duration_cast<std::chrono::seconds>(start) + ADD_FIXED_SEEDS_AFTER) {
                add_now = true;
                LogInfo("Adding fixed seeds as 60 seconds have passed and addrman is empty for at least one reachable network\n");
            } else if (!dns_seed && !use_seednodes) {
                LOCK(m_added_nodes_mutex);
                if (m_added_node_params.empty()) {
                    add_now = true;
                    LogInfo("Adding fixed seeds as -dnsseed=0 (or IPv4/IPv6 connections are disabled via -onlynet) and neither -addnode nor -seednode are provided\n");
                }
            }
            if (add_now) {
                AddFixedSeeds(empty_networks);
                add_fixed_seeds = false;
            }
        }

        int full_relay{0};
        int block_relay{0};
        int privacy_peers{0};
        std::set<std::vector<unsigned char>> groups;
        {
            LOCK(m_nodes_mutex);
            for (const CNode* pnode : m_nodes) {
                const ConnectionType type{pnode->GetConnectionType()};
                const bool stale{pnode->m_is_stale_outbound};
                if (type == ConnectionType::OUTBOUND_FULL_RELAY && !stale) ++full_relay;
                if (type == ConnectionType::BLOCK_RELAY_ONLY && !stale) ++block_relay;
                if (type == ConnectionType::OUTBOUND_FULL_RELAY || type == ConnectionType::MANUAL ||
                    type == ConnectionType::BLOCK_RELAY_ONLY) {
                    // A stale peer still occupies its group, so no second peer of that group is chosen.
                    const Network net{pnode->m_addr.GetNetwork()};
                    // Peers on these networks are counted but not entered in groups, so they take
                    // no part in the rule of one peer per group. The number serves the decision on
                    // counting failures further down.
                    if (net == NET_ONION || net == NET_I2P || net == NET_CJDNS) {
                        ++privacy_peers;
                    } else {
                        groups.insert(m_netgroupman.GetGroup(pnode->m_addr));
                    }
                }
            }
        }

        if (!seed_nodes.empty() && full_relay < SEED_OUTBOUND_CONNECTION_THRESHOLD &&
            NodeClock::now() > seed_node_timer + SEED_NODE_DELAY) {
            seed_node_timer = NodeClock::now();
            add_addr_fetch = true;
        }

        ConnectionType conn_type{ConnectionType::OUTBOUND_FULL_RELAY};
        bool anchor{false};
        bool feeler{false};
        std::optional<Network> preferred_net;
        const auto now{GetTime<std::chrono::microseconds>()};
        // The first branch that applies wins: anchors, open full-relay slots, open block-relay
        // slots, and only with those filled the extra peers, feelers and a network without a
        // connection. A timer is restarted when its branch is taken. If nothing is due, the
        // continue ends the pass, and the slot goes back with grant.
        if (!m_anchors.empty() && block_relay < m_max_outbound_block_relay) {
            conn_type = ConnectionType::BLOCK_RELAY_ONLY;
            anchor = true;
        } else if (full_relay < m_max_outbound_full_relay) {
            // conn_type stays full-relay
        } else if (block_relay < m_max_outbound_block_relay) {
            conn_type = ConnectionType::BLOCK_RELAY_ONLY;
        } else if (GetTryNewOutboundPeer()) {
            // conn_type stays full-relay
        } else if (now > next_extra_block_relay && m_start_extra_block_relay_peers) {
            next_extra_block_relay = now + rng.rand_exp_duration(EXTRA_BLOCK_RELAY_ONLY_PEER_INTERVAL);
            conn_type = ConnectionType::BLOCK_RELAY_ONLY;
        } else if (now > next_feeler) {
            next_feeler = now + rng.rand_exp_duration(FEELER_INTERVAL);
            conn_type = ConnectionType::FEELER;
            feeler = true;
        } else if (full_relay == m_max_outbound_full_relay && m_max_outbound_full_relay == MAX_OUTBOUND_FULL_RELAY &&
                   now > next_extra_network_peer && PickUnderservedNetwork(preferred_net)) {
            next_extra_network_peer = now + rng.rand_exp_duration(EXTRA_NETWORK_PEER_INTERVAL);
            // conn_type stays full-relay, on the preferred network
        } else {
            continue;
        }

        m_addrman.ResolveCollisions();
        const auto tried_now{NodeClock::now()};
        const std::unordered_set<Network> reachable{g_reachable_networks.All()};

        CAddress addr_connect;
        int tries{0};
        // tries counts draws from the address manager and not anchors. The filters loosen as it
        // grows: up to 29 draws, addresses tried in the last ten minutes and, while peers are few,
        // those without NODE_BLAKE2B are passed over; up to 49, addresses with bad ports. After
        // that such addresses are accepted, so a small address book still yields a peer.
        while (!m_interrupt_net) {
            // An anchor is removed when drawn, so a refused one is not tried again in this run.
            // When they run out the loop goes on with the address manager, still looking for a
            // block-relay-only peer.
            if (anchor && !m_anchors.empty()) {
                const CAddress candidate{m_anchors.back()};
                m_anchors.pop_back();
                if (!candidate.IsValid() || IsOwnAddress(candidate) || !g_reachable_networks.Contains(candidate) ||
                    !m_msgproc->HasDesiredServiceFlags(candidate.nServices) ||
                    groups.contains(m_netgroupman.GetGroup(candidate))) {
                    continue;
                }
                addr_connect = candidate;
                LogDebug(VLog::NET, "Trying to make an anchor connection to %s\n", addr_connect.ToStringWithPort());
                break;
            }

            if (++tries > MAX_ADDRMAN_DRAWS) break;

            CAddress candidate;
            NodeSeconds last_try{};
            if (feeler) {
                // A feeler first tests an address whose place in the table of tried addresses is
                // contested, which settles the collision. If there is none, it probes a new
                // address.
                std::tie(candidate, last_try) = m_addrman.SelectTriedCollision();
                if (!candidate.IsValid()) {
                    std::tie(candidate, last_try) = m_addrman.Select(/*new_only=*/true, reachable);
                } else if (AlreadyConnectedToAddress(candidate)) {
                    // Already a peer, so it works: no need to probe it.
                    m_addrman.Good(candidate, std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()));
                    std::tie(candidate, last_try) = m_addrman.Select(/*new_only=*/true, reachable);
                }
            } else if (preferred_net) {
                std::tie(candidate, last_try) = m_addrman.Select(/*new_only=*/false, {*preferred_net});
            } else {
                std::tie(candidate, last_try) = m_addrman.Select(/*new_only=*/false, reachable);
            }

            // One peer per network group, so that no single operator gets several of our slots.
            if (!feeler && groups.contains(m_netgroupman.GetGroup(candidate))) continue;
            // An invalid or own address means the address manager has nothing better to give.
            if (!candidate.IsValid() || IsOwnAddress(candidate)) break;
            if (!g_reachable_networks.Contains(candidate)) continue;
            if (tries < 30 && tried_now - last_try < std::chrono::minutes{10}) continue;
            if (feeler) {
                // A feeler asks for less than a lasting peer: any address that claims to serve
                // blocks, fully or in part, is worth a probe.
                if (!(candidate.nServices & (NODE_NETWORK | NODE_NETWORK_LIMITED))) continue;
            } else if (!m_msgproc->HasDesiredServiceFlags(candidate.nServices)) {
                continue;
            }
            if (conn_type == ConnectionType::OUTBOUND_FULL_RELAY && full_relay < SEED_OUTBOUND_CONNECTION_THRESHOLD &&
                !(candidate.nServices & NODE_BLAKE2B) && tries < 30) {
                continue;
            }
            if (tries < 50 && (candidate.IsIPv4() || candidate.IsIPv6()) && IsBadPort(candidate.GetPort())) continue;
            if (IsAddedNodeAddress(candidate)) {
                LogDebug(VLog::NET, "Not making automatic %s%s connection to %s peer selected for manual (addnode) connection%s\n",
                         preferred_net ? "network-specific " : "", ConnectionTypeAsString(conn_type),
                         GetNetworkName(candidate.GetNetwork()), g_log_ips ? ": " + candidate.ToStringWithPort() : "");
                continue;
            }
            addr_connect = candidate;
            break;
        }

        // The address stays invalid when the draws gave nothing usable. The pass then ends without
        // an attempt and the slot is released.
        if (addr_connect.IsValid()) {
            if (feeler) {
                // A random delay of up to a second separates the probe from the moment it fell
                // due.
                if (!NetSleep(rng.rand_uniform_duration<std::chrono::microseconds>(std::chrono::seconds{1}))) return;
                LogDebug(VLog::NET, "Making feeler connection to %s\n", addr_connect.ToStringWithPort());
            }
            if (preferred_net) {
                LogDebug(VLog::NET, "Making network specific connection to %s on %s.\n", addr_connect.ToStringWithPort(),
                         GetNetworkName(*preferred_net));
            }
            // A failure is held against the address only when other connections suggest that our
            // own network works: two groups or privacy peers, or one with a budget of 2, since
            // min(2 - 1, 2) is 1. Otherwise being offline would spoil the record of good
            // addresses.
            const bool count_failure{privacy_peers + static_cast<int>(groups.size()) >=
                                     std::min(m_max_automatic_connections - 1, 2)};
            const bool use_v2{SupportsEncryptedTransport(addr_connect.nServices) &&
                              SupportsEncryptedTransport(LocalServiceFlags())};
            OpenNetworkConnection(addr_connect, count_failure, std::move(grant), nullptr, conn_type, use_v2);
        }
    }
}

// Asks the DNS seeds only as far as needed. Peers from -seednode get a head start, then it is
// settled how many seeds may be asked without waiting, and then the seeds are gone through in
// random order, with a wait before each batch during which enough connected peers end the work.
void CConnman::ThreadDNSAddressSeed()
{
    int outbound_peers{0};
    if (!g_args_manager.GetStrings("-seednode").empty()) {
        const auto head_start{GetTime<std::chrono::seconds>()};
        LogInfo("-seednode enabled. Trying the provided seeds for %d seconds before defaulting to the dnsseeds.\n",
                SEEDNODE_HEAD_START.count());
        while (outbound_peers < SEED_OUTBOUND_CONNECTION_THRESHOLD) {
            if (m_interrupt_net) break;
            if (!NetSleep(SEEDNODE_CHECK_STEP)) return;
            if (GetTime<std::chrono::seconds>() - head_start > SEEDNODE_HEAD_START) {
                LogInfo("Couldn't connect to enough peers via seed nodes. Handing fetch logic to the DNS seeds.\n");
                break;
            }
            outbound_peers = CountConnectedFullOutbound();
        }
        if (outbound_peers >= SEED_OUTBOUND_CONNECTION_THRESHOLD) {
            LogInfo("P2P peers available. Finished fetching data from seed nodes.\n");
        }
    }

    FastRandomContext rng;
    std::vector<std::string> seeds{m_params.DnsSeeds()};
    Shuffle(seeds.begin(), seeds.end(), rng);

    int seeds_now{0};
    std::chrono::seconds wait{DNSSEEDS_DELAY_FEW_PEERS};
    const size_t useful{m_addrman.CountAddressesWithServices(SEED_SERVICES, USEFUL_ADDRESSES_ENOUGH)};
    if (g_args_manager.GetBool("-forcednsseed", false) || useful == 0) {
        // With the option forcing it, or without a single useful address, the whole list is asked
        // without waits. In the other case seeds_now stays 0, so the loop below waits before the
        // first query.
        seeds_now = static_cast<int>(seeds.size());
        if (seeds.empty() && outbound_peers >= SEED_OUTBOUND_CONNECTION_THRESHOLD) {
            LogInfo("Skipping DNS seeds. Enough peers have been found\n");
            return;
        }
    } else {
        if (outbound_peers >= SEED_OUTBOUND_CONNECTION_THRESHOLD) {
            LogInfo("Skipping DNS seeds. Enough peers have been found\n");
            return;
        }
        wait = useful >= USEFUL_ADDRESSES_ENOUGH ? DNSSEEDS_DELAY_MANY_PEERS : DNSSEEDS_DELAY_FEW_PEERS;
    }

    int found{0};
    for (const std::string& seed : seeds) {
        if (seeds_now == 0) {
            // With no known addresses there is nothing that could lead to peers during the wait,
            // so it is skipped.
            if (m_addrman.Size() > 0) {
                LogInfo("Waiting %d seconds before querying DNS seeds.\n", wait.count());
                // The wait is cut into steps so that enough full-relay peers are noticed early and
                // the remaining seeds are left alone.
                for (std::chrono::seconds left{wait}; left > std::chrono::seconds{0};) {
                    const std::chrono::seconds step{std::min(left, DNSSEEDS_DELAY_STEP)};
                    if (!NetSleep(step)) return;
                    left -= step;
                    if (CountConnectedFullOutbound() >= SEED_OUTBOUND_CONNECTION_THRESHOLD) {
                        if (found > 0) {
                            LogInfo("%d addresses found from DNS seeds\n", found);
                            LogInfo("P2P peers available. Finished DNS seeding.\n");
                        } else {
                            LogInfo("P2P peers available. Skipped DNS seeding.\n");
                        }
                        return;
                    }
                }
            }
            seeds_now = DNSSEEDS_TO_QUERY_AT_ONCE;
        }

        if (m_interrupt_net) return;

        if (!m_network_active) {
            LogInfo("Waiting for network to be reactivated before querying DNS seeds.\n");
            do {
                if (!NetSleep(std::chrono::seconds{1})) return;
            } while (!m_network_active);
        }

        LogInfo("Loading addresses from DNS seed %s\n", seed);
        if (HaveNameProxy()) {
            // The proxy resolves names, so the seed's peers are asked directly.
            QueueAddrFetch(seed);
        } else {
            // The wanted service bits go in front of the seed's name in hexadecimal: bits of 0x9
            // would give x9, a dot and the name. The same text serves as the source under which
            // the answers enter the address manager.
            const std::string host{strprintf("x%x.%s", static_cast<uint64_t>(SEED_SERVICES), seed)};
            CNetAddr source;
            if (!source.SetInternal(host)) continue;
            const std::vector<CNetAddr> answers{LookupHosts(host, MAX_DNS_SEED_ANSWERS, /*allow_lookup=*/true)};
            if (answers.empty()) {
                // Without an answer the seed itself becomes a destination for an address fetch
                // over a normal connection.
                QueueAddrFetch(seed);
            } else {
                constexpr int64_t three_days{3 * 24 * 60 * 60};
                constexpr int64_t four_days{4 * 24 * 60 * 60};
                std::vector<CAddress> addresses;
                addresses.reserve(answers.size());
                for (const CNetAddr& ip : answers) {
                    CAddress addr{CService{ip, m_params.DefaultP2PPort()}, SEED_SERVICES};
                    // The last-seen time is put 3 to 7 days back: three days plus a random part of
                    // four. A DNS answer thus does not count as a fresh sighting.
                    addr.nTime = NodeSeconds{std::chrono::seconds{GetTime() - three_days - rng.randrange<int64_t>(four_days)}};
                    addresses.push_back(addr);
                    ++found;
                }
                m_addrman.Add(addresses, source);
            }
        }
        --seeds_now;
    }
    LogInfo("%d addresses found from DNS seeds\n", found);
}

// Inbound connections, eviction and address responses

void CConnman::AcceptConnection(const ListenSocket& listen_socket)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    std::unique_ptr<Sock> sock{listen_socket.sock->Accept(reinterpret_cast<sockaddr*>(&storage), &len)};
    if (!sock) {
        const int err{errno};
        // Readiness can vanish before the accept, for instance when the other side has given up;
        // that is not worth a log line.
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (const auto more{m_accept_failures.Record()}) LogInfo("socket error accept failed: %s%s\n", SocketErrorString(err), *more);
        if (IsAcceptResourceError(err)) listen_socket.m_rest_until = MockSteadyClock::now() + ACCEPT_RESOURCE_REST;
        return;
    }

    CService addr;
    if (!addr.SetSockAddr(reinterpret_cast<const sockaddr*>(&storage), len)) {
        LogPrintLevel(VLog::NET, VLog::Level::Warning, "Unknown socket family\n");
    } else {
        addr = MapFc00ToCJDNS(addr);
    }
    const CService addr_bind{MapFc00ToCJDNS(GetBindAddress(*sock))};
    CreateNodeFromAcceptedSocket(std::move(sock), listen_socket.m_permissions, addr_bind, addr);
}

// The answer decides which network the peer belongs to, whether whitelist ranges apply to it and
// what its network key is. It rests on the local address the connection came in on, as the remote
// one is that of the forwarder.
bool CConnman::IsInboundOnion(const CService& addr_bind, const CService& addr) const
{
    if (std::find(m_onion_binds.begin(), m_onion_binds.end(), addr_bind) != m_onion_binds.end()) return true;
    // With -listenonion and no explicit onion bind, the onion service forwards to the first plain
    // bind; on an any-address only a local peer can be the forwarding service.
    if (m_onion_binds.empty() && m_listen_onion && !m_binds.empty() && addr_bind == m_binds.front()) {
        return !addr_bind.IsBindAny() || addr.IsLocal();
    }
    return false;
}

// Stale outbound peers are included because DemoteToStaleOutbound moved them from the outbound
// slots into this budget.
int CConnman::CountInboundSlotsUsed() const
{
    LOCK(m_nodes_mutex);
    return static_cast<int>(std::count_if(m_nodes.begin(), m_nodes.end(), [](const CNode* pnode) {
        return pnode->IsInboundConn() || pnode->m_is_stale_outbound;
    }));
}

// Goes from refusals that need no other peer to the eviction, and builds the peer last. A return
// on the way destroys the socket, which closes the connection. Eviction has to follow the ban
// checks, or a peer about to be refused would cost another one its place.
void CConnman::CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permission_flags,
                                            const CService& addr_bind, const CService& addr)
{
    const bool inbound_onion{IsInboundOnion(addr_bind, addr)};
    // Through the onion service every peer shows as the service itself: no range applies.
    AddWhitelistPermissionFlags(permission_flags, inbound_onion ? std::optional<CNetAddr>{} : std::optional<CNetAddr>{addr},
                                m_whitelisted_range_incoming);

    const int inbound_count{CountInboundSlotsUsed()};

    if (!m_network_active) {
        LogDebug(VLog::NET, "connection from %s dropped: not accepting new connections\n", addr.ToStringWithPort());
        return;
    }
    if (!sock->IsSelectable()) {
        LogInfo("connection from %s dropped: non-selectable socket\n", addr.ToStringWithPort());
        return;
    }
    // Small messages should leave at once and not wait to be merged with later ones. A failure
    // costs only some delay, so the connection goes on.
    const int one{1};
    if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        LogDebug(VLog::NET, "connection from %s: unable to set TCP_NODELAY, continuing anyway\n", addr.ToStringWithPort());
    }

    const bool noban{HasPermission(permission_flags, NetPermissionFlags::NoBan)};
    if (m_banman && !noban && m_banman->IsBanned(addr)) {
        LogDebug(VLog::NET, "connection from %s dropped (banned)\n", addr.ToStringWithPort());
        return;
    }
    const bool discouraged{m_banman && m_banman->IsDiscouraged(addr)};
    // Discouraged peers are turned away one place early: with room for 100, from 99 on. Banned
    // peers were refused above whatever the number, and noban exempts from both.
    if (!noban && inbound_count + 1 >= m_max_inbound && discouraged) {
        LogDebug(VLog::NET, "connection from %s dropped (discouraged)\n", addr.ToStringWithPort());
        return;
    }

    bool forced_inbound{false};
    if (inbound_count >= m_max_inbound) {
        // The chosen peer is only marked here. Until the socket loop removes it, there may be one
        // inbound peer more than the limit.
        forced_inbound = AttemptToEvictConnection(HasPermission(permission_flags, NetPermissionFlags::ForceInbound));
        if (!forced_inbound) {
            LogDebug(VLog::NET, "failed to find an eviction candidate - connection dropped (full)\n");
            return;
        }
    }

    const NodeId id{GetNewNodeId()};
    const uint64_t nonce{SaltedHasher(SALT_TAG_LOCAL_NONCE).Write(static_cast<uint64_t>(id)).Finalize()};
    const Network network{inbound_onion ? NET_ONION : addr.GetGroupNetwork()};
    // Unlike for outgoing connections, the local port goes in, since it is that of the listening
    // socket. Peers that reach us through different binds then get separate cached address
    // answers.
    const uint64_t network_key{SaltedHasher(SALT_TAG_NETWORK_KEY)
                                   .Write(static_cast<uint64_t>(network))
                                   .WriteBytes(addr_bind.GetAddrBytes())
                                   .Write(uint64_t{addr_bind.GetPort()})
                                   .Finalize()};
    const ServiceFlags local_services{LocalServiceFlags()};

    CNodeOptions options;
    options.permission_flags = permission_flags;
    options.prefer_evict = discouraged;
    options.forced_inbound = forced_inbound;
    options.recv_flood_size = m_receive_flood_size;
    CNode* pnode{new CNode(id, std::shared_ptr<Sock>{std::move(sock)}, CAddress{addr, NODE_NONE}, KeyedNetGroup(addr),
                           nonce, addr_bind, /*dest=*/std::string{}, ConnectionType::INBOUND, inbound_onion, network_key,
                           std::move(options))};
    pnode->AddRef();
    m_msgproc->RegisterPeer(*pnode, local_services);
    WITH_LOCK(m_nodes_mutex, m_nodes.push_back(pnode));
    LogDebug(VLog::NET, "connection from %s accepted\n", addr.ToStringWithPort());
    AddEventEntropy(static_cast<uint32_t>(id));
}

// Copies what the choice needs under the lock, lets SelectNodeToEvict decide without it and looks
// the id up again afterwards. The peer may be gone by then, in which case the result is false
// although one was chosen.
bool CConnman::AttemptToEvictConnection(bool force)
{
    std::vector<NodeEvictionCandidate> candidates;
    {
        LOCK(m_nodes_mutex);
        candidates.reserve(m_nodes.size());
        for (const CNode* pnode : m_nodes) {
            if (pnode->m_disconnect) continue;
            // Outbound peers are offered too; their connection type and the noban permission go
            // along, so that the selection can take them into account.
            candidates.push_back(NodeEvictionCandidate{
                .id = pnode->GetId(),
                .m_connect_time = pnode->m_connected.count(),
                .m_best_ping = pnode->m_min_ping_time.load().count(),
                .m_last_novel_block_time = pnode->m_last_block_time.load().count(),
                .m_last_novel_tx_time = pnode->m_last_tx_time.load().count(),
                .m_wanted_services = pnode->m_has_all_wanted_services,
                .m_tx_relay = pnode->m_relays_txs,
                .m_bloom_loaded = pnode->m_bloom_filter_loaded,
                .m_keyed_netgroup = pnode->m_keyed_net_group,
                .m_evict_first = pnode->m_prefer_evict,
                .m_local_addr = pnode->m_addr.IsLocal(),
                .m_net = pnode->m_inbound_onion ? NET_ONION : pnode->m_addr.GetGroupNetwork(),
                .m_has_noban = HasPermission(pnode->m_permission_flags, NetPermissionFlags::NoBan),
                .m_connection_type = pnode->m_conn_type,
            });
        }
    }

    const std::optional<NodeId> chosen{SelectNodeToEvict(std::move(candidates), force)};
    if (!chosen) return false;

    LOCK(m_nodes_mutex);
    for (CNode* pnode : m_nodes) {
        if (pnode->GetId() != *chosen) continue;
        LogDebug(VLog::NET, "selected %s connection for eviction, %s\n", ConnectionTypeAsString(pnode->m_conn_type),
                 pnode->DisconnectLogText(g_log_ips));
        pnode->m_disconnect = true;
        return true;
    }
    return false;
}

// The wait grows by a second with each failure, 1 then 2 then 3, until it reaches
// MAX_I2P_ACCEPT_WAIT. The result of the sleep is ignored because the calling loop tests the
// interrupt itself.
void CConnman::I2PAcceptBackoff(std::chrono::seconds& wait)
{
    (void)NetSleep(wait);
    if (wait < MAX_I2P_ACCEPT_WAIT) wait += std::chrono::seconds{1};
}

// Our I2P address is added to the local addresses once listening works and withdrawn when it fails
// later; advertising remembers which of the two applies, so neither step is repeated. A peer
// accepted puts the wait back to one second, while a failed accept keeps the address and just
// waits.
void CConnman::ThreadI2PAcceptIncoming()
{
    static constexpr std::chrono::seconds first_wait{1};
    std::chrono::seconds wait{first_wait};
    bool advertising{false};

    while (!m_interrupt_net) {
        i2p::Connection conn;
        if (!m_i2p_sam_session->Listen(conn)) {
            if (advertising && conn.local.IsValid()) {
                RemoveLocal(conn.local);
                advertising = false;
            }
            I2PAcceptBackoff(wait);
            continue;
        }
        if (!advertising) {
            AddLocal(conn.local, LocalAddressSource::MANUAL);
            advertising = true;
        }
        if (!m_i2p_sam_session->Accept(conn)) {
            I2PAcceptBackoff(wait);
            continue;
        }
        CreateNodeFromAcceptedSocket(std::move(conn.stream), NetPermissionFlags::None, conn.local, conn.remote);
        wait = first_wait;
    }
}

// Peers with the same network key share one cached answer, so asking again over new connections
// does not reveal more of the address book. The two limits take effect only when an entry is
// refreshed; until then the stored answer is returned whatever limits the caller passes.
std::vector<CAddress> CConnman::GetAddressesForPeer(const CNode& requestor, size_t max_addresses, size_t max_pct)
{
    const auto now{GetTime<std::chrono::microseconds>()};
    CachedAddrReply& entry{m_addr_response_caches[requestor.m_network_key]};
    // An entry is served through its expiry instant and refreshed only strictly after it.
    if (entry.m_expires < now) {
        entry.m_addrs = SelectKnownAddresses(max_addresses, max_pct, std::nullopt);
        FastRandomContext rng;
        // The random part makes entries filled at the same moment expire at different times.
        entry.m_expires = now + std::chrono::duration_cast<std::chrono::microseconds>(ADDR_CACHE_LIFETIME) +
                          rng.rand_uniform_duration(std::chrono::duration_cast<std::chrono::microseconds>(ADDR_CACHE_SPREAD));
    }
    return entry.m_addrs;
}
