// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <net.h>

#include <chainparams.h>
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
#include <util/strencodings.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

namespace {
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

bool IsMessageOversizedForSending(const CSerializedNetMsg& msg)
{
    if (IsBlockCarrying(msg.m_type)) return false;
    return msg.data.size() > MaxMessageSizeForType(msg.m_type);
}

size_t StringHeapUsage(const std::string& s)
{
    // Inline storage is the only way the characters can lie within the object itself.
    const auto* obj = reinterpret_cast<const char*>(&s);
    const char* text = s.data();
    if (std::greater_equal<const char*>{}(text, obj) && std::less<const char*>{}(text, obj + sizeof(s))) return 0;
    return HeapBlockUsage(s.capacity() + 1);
}

size_t CSerializedNetMsg::GetMemoryUsage() const noexcept
{
    return sizeof(*this) + StringHeapUsage(m_type) + HeapBlockUsage(data.capacity());
}

size_t CNetMessage::GetMemoryUsage() const noexcept
{
    return sizeof(*this) + DataStreamMemoryUsage(m_payload) + StringHeapUsage(m_type);
}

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
    V{}.swap(v);
}

/** Length of a long-form message type: the type's characters padded with zeros. */
constexpr size_t V3_LONG_TYPE_LEN{12};
/** Longest encoded type and total at the start of a first frame. */
constexpr size_t V3_MAX_HEAD_LEN{1 + V3_LONG_TYPE_LEN + 8};

std::array<uint8_t, 16> MakeV1Prefix()
{
    std::array<uint8_t, 16> prefix{};
    const auto& message_start = Params().MessageStart();
    std::ranges::copy(message_start, prefix.begin());
    const std::string_view version{"version"};
    std::ranges::copy(version, prefix.begin() + message_start.size());
    return prefix;
}

std::array<std::byte, 32> MakeEllSwiftEntropy() noexcept
{
    std::array<std::byte, 32> ent;
    GetRandBytes(MakeWritableUCharSpan(ent));
    return ent;
}

std::vector<uint8_t> MakeGarbage() noexcept
{
    FastRandomContext rng;
    std::vector<uint8_t> garbage(rng.randbits(12));
    rng.FillBytes(garbage);
    return garbage;
}

} // namespace

void V2Transport::RecvBuffer::Append(std::span<const uint8_t> bytes, size_t wanted, size_t max_chunk)
{
    Assume(wanted >= bytes.size());
    while (!bytes.empty()) {
        if (m_chunks.empty() || m_chunks.back().size() == m_chunks.back().capacity()) {
            m_chunks.emplace_back().reserve(std::min(max_chunk, wanted));
        }
        auto& chunk = m_chunks.back();
        const size_t take = std::min(bytes.size(), chunk.capacity() - chunk.size());
        chunk.insert(chunk.end(), bytes.begin(), bytes.begin() + take);
        bytes = bytes.subspan(take);
        m_size += take;
        wanted -= take;
    }
}

void V2Transport::RecvBuffer::Release() noexcept
{
    ReleaseMemory(m_chunks);
    m_size = 0;
}

void V2Transport::RecvBuffer::CopyOut(size_t offset, std::span<uint8_t> out) const noexcept
{
    Assume(offset + out.size() <= m_size);
    for (const auto& chunk : m_chunks) {
        if (out.empty()) break;
        if (offset >= chunk.size()) {
            offset -= chunk.size();
            continue;
        }
        const size_t take = std::min(out.size(), chunk.size() - offset);
        std::memcpy(out.data(), chunk.data() + offset, take);
        out = out.subspan(take);
        offset = 0;
    }
}

std::vector<std::span<std::byte>> V2Transport::RecvBuffer::Pieces(size_t offset, size_t count) noexcept
{
    Assume(offset + count <= m_size);
    std::vector<std::span<std::byte>> pieces;
    for (auto& chunk : m_chunks) {
        if (count == 0) break;
        if (offset >= chunk.size()) {
            offset -= chunk.size();
            continue;
        }
        const size_t take = std::min(count, chunk.size() - offset);
        pieces.push_back(std::as_writable_bytes(std::span{chunk}.subspan(offset, take)));
        count -= take;
        offset = 0;
    }
    return pieces;
}

std::span<const uint8_t> V2Transport::RecvBuffer::Front() const noexcept
{
    if (m_chunks.empty()) return {};
    return m_chunks.front();
}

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
        return have < MAX_HANDSHAKE_ITEM ? 1 : 0;
    case ReceiveState::VERSION:
        if (have < VEP324Cipher::LENGTH_LEN) return VEP324Cipher::LENGTH_LEN - have;
        return m_recv_len + VEP324Cipher::EXPANSION - have;
    case ReceiveState::V3_FRAMES:
        if (have < VEP324Cipher::V3_LENGTH_LEN) return VEP324Cipher::V3_LENGTH_LEN - have;
        return m_recv_len + VEP324Cipher::V3_EXPANSION - have;
    case ReceiveState::V3_READY:
        return 0;
    }
    return 0;
}

bool V2Transport::ReceivedBytes(std::span<const uint8_t>& msg_bytes)
{
    LOCK(m_recv_mutex);
    while (!msg_bytes.empty()) {
        const size_t wanted = BytesWantedNext();
        if (wanted == 0) return m_recv_state == ReceiveState::V3_READY;

        const size_t take = std::min(wanted, msg_bytes.size());
        const bool handshake = m_recv_state == ReceiveState::DETECT_V1 || m_recv_state == ReceiveState::KEY ||
                               m_recv_state == ReceiveState::GARBAGE;
        if (handshake) {
            // Everything before the first packet fits one buffer of MAX_HANDSHAKE_ITEM bytes.
            m_recv_buffer.Append(msg_bytes.first(take), MAX_HANDSHAKE_ITEM, MAX_HANDSHAKE_ITEM);
        } else {
            // Room only for what has arrived plus at most RESERVE_AHEAD: an announced length alone
            // makes the node allocate nothing.
            m_recv_buffer.Append(msg_bytes.first(take), wanted, RESERVE_AHEAD);
        }
        msg_bytes = msg_bytes.subspan(take);

        bool ok{false};
        switch (m_recv_state) {
        case ReceiveState::DETECT_V1: ok = ProcessReceivedMaybeV1Bytes(); break;
        case ReceiveState::KEY: ok = ProcessReceivedKeyBytes(); break;
        case ReceiveState::GARBAGE: ok = ProcessReceivedGarbageBytes(); break;
        case ReceiveState::VERSION: ok = ProcessReceivedPacketBytes(); break;
        case ReceiveState::V3_FRAMES: ok = ProcessReceivedFrameBytes(); break;
        case ReceiveState::V3_READY: ok = false; break;
        }
        if (!ok) return false;
    }
    return true;
}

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
        m_send_buffer.resize(old_size + terminator.size() + 1 + VEP324Cipher::EXPANSION);
        std::ranges::copy(MakeUCharSpan(terminator), m_send_buffer.begin() + old_size);
        const std::byte contents[1]{std::byte{VERSION_CONTENTS}};
        m_cipher.Encrypt(contents, MakeByteSpan(m_send_garbage), /*ignore=*/false,
                         MakeWritableByteSpan(m_send_buffer).subspan(old_size + terminator.size()));
        ReleaseMemory(m_send_garbage);
    }
    return true;
}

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

std::vector<std::span<std::byte>> V2Transport::BodyPieces(size_t len_len, std::span<std::byte> tag) noexcept
{
    AssertLockHeld(m_recv_mutex);
    const size_t tag_pos = m_recv_buffer.size() - tag.size();
    m_recv_buffer.CopyOut(tag_pos, MakeWritableUCharSpan(tag));
    return m_recv_buffer.Pieces(len_len, tag_pos - len_len);
}

bool V2Transport::ProcessReceivedPacketBytes() noexcept
{
    AssertLockHeld(m_recv_mutex);
    if (m_recv_buffer.size() == VEP324Cipher::LENGTH_LEN) {
        const uint64_t ceiling = FlexCapCeilingWeight();
        const auto ceiling_plus = CheckedAdd<uint64_t>(ceiling, 13);
        if (!ceiling_plus) {
            LogError("math exceeds bounds, block cannot be validated, it may be time to fork\n");
            return false;
        }
        // Room for the largest block message in a packet; never beyond what a packet can say.
        const uint64_t packet_cap = std::min<uint64_t>(*ceiling_plus, VEP324Cipher::MAX_CONTENTS_LEN);
        std::array<uint8_t, VEP324Cipher::LENGTH_LEN> len;
        m_recv_buffer.CopyOut(0, len);
        m_recv_len = m_cipher.DecryptLength(MakeByteSpan(len));
        if (m_recv_len > packet_cap) {
            LogDebug(VLog::NET, "V2 transport error: packet too large (%u bytes), peer=%d\n", m_recv_len, m_nodeid);
            return false;
        }
    } else if (m_recv_buffer.size() > VEP324Cipher::LENGTH_LEN &&
               m_recv_buffer.size() == m_recv_len + VEP324Cipher::EXPANSION) {
        std::array<std::byte, FSChaCha20Poly1305::EXPANSION> tag;
        const auto pieces = BodyPieces(VEP324Cipher::LENGTH_LEN, tag);
        bool ignore{false};
        if (!m_cipher.DecryptInPlace(pieces, tag, MakeByteSpan(m_recv_aad), ignore)) {
            LogDebug(VLog::NET, "V2 transport error: packet decryption failure (%u bytes), peer=%d\n", m_recv_len, m_nodeid);
            return false;
        }
        // Only the first packet after the garbage is authenticated with it.
        ReleaseMemory(m_recv_aad);
        AddEventEntropy(ReadLE32(UCharCast(tag.data() + tag.size() - 4)));
        // The version packet's contents are not interpreted.
        if (!ignore) m_recv_state = ReceiveState::V3_FRAMES;
        m_recv_buffer.Release();
    }
    return true;
}

bool V2Transport::ProcessReceivedFrameBytes() noexcept
{
    AssertLockHeld(m_recv_mutex);
    if (m_recv_buffer.size() == VEP324Cipher::V3_LENGTH_LEN) {
        std::array<uint8_t, VEP324Cipher::V3_LENGTH_LEN> len;
        m_recv_buffer.CopyOut(0, len);
        m_recv_len = m_cipher.DecryptLengthV3(MakeByteSpan(len));
        if (m_recv_len > VEP324Cipher::MAX_AEAD_FRAME) {
            LogDebug(VLog::NET, "V3 transport error: frame too large (%llu bytes), peer=%d\n", m_recv_len, m_nodeid);
            return false;
        }
    } else if (m_recv_buffer.size() > VEP324Cipher::V3_LENGTH_LEN &&
               m_recv_buffer.size() == m_recv_len + VEP324Cipher::V3_EXPANSION) {
        std::array<std::byte, FSChaCha20Poly1305::EXPANSION> tag;
        const auto pieces = BodyPieces(VEP324Cipher::V3_LENGTH_LEN, tag);
        bool ignore{false}, more{false};
        if (!m_cipher.DecryptV3InPlace(pieces, tag, MakeByteSpan(m_recv_aad), ignore, more)) {
            LogDebug(VLog::NET, "V3 transport error: packet decryption failure (%llu bytes), peer=%d\n", m_recv_len, m_nodeid);
            return false;
        }
        ReleaseMemory(m_recv_aad);
        AddEventEntropy(ReadLE32(UCharCast(tag.data() + tag.size() - 4)));
        // A decoy is dropped wherever it comes, whatever its MORE flag.
        if (!ignore) {
            const size_t contents_pos = VEP324Cipher::V3_LENGTH_LEN + 1;
            if (!m_v3_assembling) {
                if (!AssembleV3FirstFrame(contents_pos, m_recv_len)) return false;
            } else {
                AppendToAssembly(contents_pos, m_recv_len);
            }
            if (!FinishV3Assembly(more)) return false;
        }
        m_recv_buffer.Release();
    }
    return true;
}

bool V2Transport::AssembleV3FirstFrame(size_t offset, size_t contents_len)
{
    AssertLockHeld(m_recv_mutex);
    std::array<uint8_t, V3_MAX_HEAD_LEN> head_bytes;
    const size_t head_avail = std::min(contents_len, head_bytes.size());
    m_recv_buffer.CopyOut(offset, std::span{head_bytes}.first(head_avail));
    std::span<const uint8_t> head{head_bytes.data(), head_avail};
    const auto type = DecodeMessageType(head);
    if (!type || head.size() < 8) {
        LogDebug(VLog::NET, "V3 transport error: invalid first frame (%u bytes), peer=%d\n", contents_len, m_nodeid);
        return false;
    }
    m_v3_type = *type;
    m_v3_total = ReadLE64(head.data());
    if (MaxMessageSizeForType(m_v3_type) < m_v3_total) {
        LogDebug(VLog::NET, "V3 transport error: %s total_payload too large (%llu), peer=%d\n",
                 FilterSafeChars(m_v3_type), m_v3_total, m_nodeid);
        return false;
    }
    m_v3_assembling = true;
    // Nothing is reserved for the announced total: memory grows only as payload arrives.
    const size_t head_len = head_avail - head.size() + 8;
    AppendToAssembly(offset + head_len, contents_len - head_len);
    return true;
}

void V2Transport::AppendToAssembly(size_t offset, size_t count)
{
    AssertLockHeld(m_recv_mutex);
    if (count == 0) return;
    const size_t old_size = m_v3_assembly.size();
    // Exact growth: a frame adds only payload that has arrived.
    if (m_v3_assembly.capacity() < old_size + count) m_v3_assembly.reserve(old_size + count);
    // Grown, then filled by block copies (inserting would copy byte by byte through the allocator).
    m_v3_assembly.resize(old_size + count);
    m_recv_buffer.CopyOut(offset, MakeWritableUCharSpan(std::span{m_v3_assembly}.subspan(old_size)));
}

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

CNetMessage V2Transport::GetReceivedMessage(std::chrono::microseconds time, bool& reject)
{
    LOCK(m_recv_mutex);
    Assume(m_recv_state == ReceiveState::V3_READY);
    reject = false;
    const uint64_t size = m_v3_assembly.size();
    // The assembled payload becomes the message's own: no copy.
    CNetMessage msg{DataStream{std::move(m_v3_assembly)}};
    ReleaseMemory(m_v3_assembly);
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

size_t V2Transport::GetReceiveMemoryUsage() const noexcept
{
    LOCK(m_recv_mutex);
    return m_recv_buffer.MemoryUsage() + HeapBlockUsage(m_recv_aad.capacity()) + HeapBlockUsage(m_v3_assembly.capacity());
}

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
    const uint64_t frames = std::max<uint64_t>(1, (stream + VEP324Cipher::MAX_AEAD_FRAME - 1) / VEP324Cipher::MAX_AEAD_FRAME);
    m_send_buffer.resize(stream + frames * VEP324Cipher::V3_EXPANSION);
    auto out = MakeWritableByteSpan(m_send_buffer);
    bool first{true};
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

bool V2Transport::IsMessageOversized(const CSerializedNetMsg& msg) const noexcept
{
    LOCK(m_send_mutex);
    return IsMessageOversizedForSending(msg);
}

Transport::BytesToSend V2Transport::GetBytesToSend(bool have_next_message) const noexcept
{
    LOCK(m_send_mutex);
    const bool more = m_send_state == SendState::READY && have_next_message;
    return {std::span{m_send_buffer}.subspan(m_send_pos), more, m_send_type};
}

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
