// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NET_H
#define TARNWICK_NET_H

#include <crypto/siphash.h>
#include <i2p.h>
#include <key.h>
#include <logging/repeatlimit.h>
#include <net_permissions.h>
#include <netaddress.h>
#include <node/connection_types.h>
#include <protocol.h>
#include <streams.h>
#include <sync.h>
#include <uint256.h>
#include <util/semaphore.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <vep324.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class AddrMan;
class BanMan;
class CChainParams;
class CScheduler;
class NetGroupManager;
class UiNotifier;

/** Identifier of a peer connection, handed out from 0 upward. */
using NodeId = int64_t;

/** Largest payload of any message type other than the block-carrying ones. */
static constexpr uint64_t MAX_PROTOCOL_MESSAGE_LENGTH{4'000'000};

/** The largest payload accepted for a message of this type: the adaptive block-weight ceiling
 *  (read anew on every call) for "block", "cmpctblock" and "blocktxn", else 4,000,000. */
uint64_t MaxMessageSizeForType(const std::string& msg_type);

/** Memory an allocation of a std::string's buffer costs: 0 while the text lives inside the object. */
size_t StringHeapUsage(const std::string& s);

/** An outgoing message: moved, never copied, into the transport. */
struct CSerializedNetMsg {
    CSerializedNetMsg() = default;
    CSerializedNetMsg(CSerializedNetMsg&&) = default;
    CSerializedNetMsg& operator=(CSerializedNetMsg&&) = default;
    // Copies only on request, through Copy().
    CSerializedNetMsg(const CSerializedNetMsg&) = delete;
    CSerializedNetMsg& operator=(const CSerializedNetMsg&) = delete;

    /** A duplicate of both the type and the payload. */
    CSerializedNetMsg Copy() const
    {
        CSerializedNetMsg copy;
        copy.data = data;
        copy.m_type = m_type;
        return copy;
    }

    /** Record size, the type's heap block when not inline, the payload's heap block by capacity. */
    size_t GetMemoryUsage() const noexcept;

    std::vector<unsigned char> data;
    std::string m_type;
};

/** The sending side's size rule: a block-carrying message ("block", "cmpctblock", "blocktxn") is
 *  never oversized, whatever its size; any other is when its payload exceeds MaxMessageSizeForType
 *  of its type. Transports apply it in IsMessageOversized and SetMessageToSend. */
bool IsMessageOversizedForSending(const CSerializedNetMsg& msg);

/** A received message, handed from the transport to message processing. */
class CNetMessage
{
public:
    /** The payload; its buffer is wiped when freed. */
    DataStream m_payload;
    /** Receive time. */
    std::chrono::microseconds m_time{0};
    /** Payload length in bytes. */
    uint64_t m_payload_size{0};
    /** Bytes the message is accounted to have used on the wire. */
    uint64_t m_wire_size{0};
    std::string m_type;

    explicit CNetMessage(DataStream&& payload) : m_payload(std::move(payload)) {}
    CNetMessage(CNetMessage&&) = default;
    CNetMessage& operator=(CNetMessage&&) = default;
    CNetMessage(const CNetMessage&) = delete;
    CNetMessage& operator=(const CNetMessage&) = delete;

    /** Record size, the payload stream's usage, the type's heap block when not inline. */
    size_t GetMemoryUsage() const noexcept;
};

/** Turns the byte stream of one connection into whole received messages, and whole outgoing
 *  messages into bytes for the socket. The receive side and the send side each have their own lock,
 *  the receive lock always taken first. */
class Transport
{
public:
    virtual ~Transport() = default;

    struct Info {
        TransportProtocolType transport_type;
        /** Present once the encrypted session is established. */
        std::optional<uint256> session_id;
    };

    /** The transport protocol type and session id as seen now. */
    virtual Info GetInfo() const noexcept = 0;

    // Receive side.

    /** Whether a complete received message waits for GetReceivedMessage. */
    virtual bool ReceivedMessageComplete() const = 0;

    /** Consumes bytes from the front of msg_bytes, advancing the view past them. Stops early when a
     *  complete message is waiting. False: the peer broke the protocol and must be disconnected. */
    virtual bool ReceivedBytes(std::span<const uint8_t>& msg_bytes) = 0;

    /** Hands over the complete message (only after ReceivedMessageComplete answered true). When
     *  reject is set the message must be discarded, though the connection stays up. */
    virtual CNetMessage GetReceivedMessage(std::chrono::microseconds time, bool& reject) = 0;

    // Send side.

    /** Offers the next message. True: taken (its payload moved out and released). False: not now,
     *  or refused as oversized; the caller keeps it. */
    virtual bool SetMessageToSend(CSerializedNetMsg& msg) noexcept = 0;

    /** Whether the message is too large to be sent at all. */
    virtual bool IsMessageOversized(const CSerializedNetMsg& msg) const noexcept = 0;

    /** The bytes that may be written now (maybe empty), whether more will follow once they are
     *  sent, and the type of the message they belong to. */
    using BytesToSend = std::tuple<std::span<const uint8_t> /*to_send*/, bool /*more*/, const std::string& /*m_type*/>;

    /** have_next_message: whether the caller has another message queued after the current one. */
    virtual BytesToSend GetBytesToSend(bool have_next_message) const noexcept = 0;

    /** That many bytes from the front of the last GetBytesToSend view were written. */
    virtual void MarkBytesSent(size_t bytes_sent) noexcept = 0;

    /** Memory held by the send side. */
    virtual size_t GetSendMemoryUsage() const noexcept = 0;

    /** Memory held by the receive side: what the peer's input has made this transport allocate. */
    virtual size_t GetReceiveMemoryUsage() const noexcept = 0;
};

/** Message types by short id: index 0 stands for the long form (a 12-byte type follows); 29 to 32
 *  are the empty type, assigned to no message. */
extern const std::array<std::string, 33> V2_SHORT_MESSAGE_IDS;
/** Short id of each type in V2_SHORT_MESSAGE_IDS (the first of equal types wins: "" is 29). */
extern const std::unordered_map<std::string, uint8_t> V2_SHORT_ID_MAP;

/** An allocator whose resize leaves new bytes uninitialised: for buffers that are written in full
 *  right after they grow, such as the encrypted frames of a message. */
template <typename T>
struct UninitializedGrowthAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedGrowthAllocator<U>;
    };
    UninitializedGrowthAllocator() noexcept = default;
    template <typename U>
    UninitializedGrowthAllocator(const UninitializedGrowthAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

/** The encrypted transport: an ElligatorSwift handshake with garbage, garbage terminators and a
 *  version packet in v2 packets, then every application message in V3 frames. The plaintext
 *  protocol is refused, never fallen back to. */
class V2Transport final : public Transport
{
public:
    /** Longest garbage either side may send before its terminator. */
    static constexpr uint32_t MAX_GARBAGE_LEN{4095};
    /** Most bytes that may precede the peer's garbage terminator's end. */
    static constexpr size_t MAX_HANDSHAKE_ITEM{MAX_GARBAGE_LEN + VEP324Cipher::GARBAGE_TERMINATOR_LEN};
    /** Most a peer can make the node hold beyond the payload bytes it actually sent: the largest
     *  piece in which a message's payload is collected. */
    static constexpr size_t RESERVE_AHEAD{256 * 1024};
    /** Contents of our version packet; the peer's are not interpreted. */
    static constexpr uint8_t VERSION_CONTENTS{0x03};

    /** A fresh random key, ElligatorSwift entropy and garbage of random length. */
    V2Transport(NodeId nodeid, bool initiating) noexcept;
    /** Given key, 32 bytes of entropy and garbage (at most MAX_GARBAGE_LEN bytes). */
    V2Transport(NodeId nodeid, bool initiating, const CKey& key, std::span<const std::byte> ent32,
                std::vector<uint8_t> garbage) noexcept;

    Info GetInfo() const noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex);

    bool ReceivedMessageComplete() const override EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex);
    bool ReceivedBytes(std::span<const uint8_t>& msg_bytes) override EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex, !m_send_mutex);
    CNetMessage GetReceivedMessage(std::chrono::microseconds time, bool& reject) override EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex);

    bool SetMessageToSend(CSerializedNetMsg& msg) noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex, !m_send_mutex);
    bool IsMessageOversized(const CSerializedNetMsg& msg) const noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_send_mutex);
    BytesToSend GetBytesToSend(bool have_next_message) const noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_send_mutex);
    void MarkBytesSent(size_t bytes_sent) noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_send_mutex);
    size_t GetSendMemoryUsage() const noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_send_mutex);

    /** Buffered handshake bytes, the peer's garbage and the payload of the message being assembled
     *  or waiting. Of a packet or frame only the payload of a message is ever kept: the rest of its
     *  bytes are authenticated as they arrive. */
    size_t GetReceiveMemoryUsage() const noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex);

    /** Decodes the encoded message type at the front of a first frame's contents and advances past
     *  it; nothing for an empty, unknown or malformed type. */
    static std::optional<std::string> DecodeMessageType(std::span<const uint8_t>& contents) noexcept;

private:
    enum class ReceiveState : uint8_t {
        /** A responder comparing the first bytes with the plaintext protocol's opening. */
        DETECT_V1,
        /** Collecting the peer's 64-byte ElligatorSwift key. */
        KEY,
        /** Collecting the peer's garbage up to its terminator. */
        GARBAGE,
        /** v2 packets until the version packet (decoys may come first). */
        VERSION,
        /** V3 frames of the next application message. */
        V3_FRAMES,
        /** A complete message waits for GetReceivedMessage. */
        V3_READY,
    };

    enum class SendState : uint8_t {
        /** A responder that has not yet decided the peer speaks v2: nothing queued. */
        DETECT_V1,
        /** Our key and garbage queued; the peer's key not yet in. */
        AWAITING_KEY,
        /** Ciphers set up; our terminator and version packet queued; messages may follow. */
        READY,
    };

    /** Where the packet or frame being received stands, in VERSION and V3_FRAMES. */
    enum class RecvPart : uint8_t {
        /** Its encrypted length field. */
        LENGTH,
        /** Its header byte. */
        HEADER,
        /** Its contents: kept only where they are a message's payload, otherwise only authenticated. */
        CONTENTS,
        /** Its 16-byte tag. */
        TAG,
    };

    /** Bytes held in chunks, so that growing moves at most one chunk's bytes: receiving stays
     *  linear in the bytes received, and memory follows what arrived, not what was announced. */
    class RecvBuffer
    {
    public:
        size_t size() const noexcept { return m_size; }
        /** Appends bytes, each chunk filled by fill(in, out) (a copy, or a decryption) from its part
         *  of bytes. Chunks hold at most max_chunk bytes, never more than the item still lacks,
         *  wanted (at least bytes.size()): the first grows to what arrives, at most doubling what
         *  it holds; each later one, started once a chunk is full, has its room at once. So the
         *  buffer holds at most max_chunk bytes more than arrived, and at most twice what arrived. */
        template <typename Fill>
        void Append(std::span<const uint8_t> bytes, size_t wanted, size_t max_chunk, Fill fill);
        void Append(std::span<const uint8_t> bytes, size_t wanted, size_t max_chunk);
        /** Drops everything and releases the memory. */
        void Release() noexcept;
        /** The first chunk: all bytes while the item fits one chunk. */
        std::span<const uint8_t> Front() const noexcept;
        /** All bytes in one buffer (the chunk itself when there is one, without a copy); leaves the
         *  buffer empty. */
        SerializeData Take();
        size_t MemoryUsage() const noexcept;

    private:
        std::vector<SerializeData> m_chunks;
        size_t m_size{0};
    };

    VEP324Cipher m_cipher;
    const bool m_initiating;
    const NodeId m_nodeid;
    /** The plaintext protocol's opening: message start, "version", five zero bytes. */
    const std::array<uint8_t, 16> m_v1_prefix;

    mutable Mutex m_recv_mutex ACQUIRED_BEFORE(m_send_mutex);
    ReceiveState m_recv_state GUARDED_BY(m_recv_mutex);
    /** What arrives before the first packet: the opening bytes, the key, the garbage. */
    RecvBuffer m_recv_buffer GUARDED_BY(m_recv_mutex);
    RecvPart m_recv_part GUARDED_BY(m_recv_mutex){RecvPart::LENGTH};
    /** Bytes of the current part received so far. */
    uint64_t m_recv_part_have GUARDED_BY(m_recv_mutex){0};
    /** The length field or the tag, as far as it has arrived (never both at once). */
    std::array<std::byte, FSChaCha20Poly1305::EXPANSION> m_recv_field GUARDED_BY(m_recv_mutex){};
    /** Decrypted length of the packet or frame being received. */
    uint64_t m_recv_len GUARDED_BY(m_recv_mutex){0};
    /** Its header byte, decrypted; authenticated only once the tag has been checked. */
    std::byte m_recv_header GUARDED_BY(m_recv_mutex){0};
    /** The peer's garbage: associated data of its first packet only. */
    std::vector<uint8_t> m_recv_aad GUARDED_BY(m_recv_mutex);
    /** Longest encoded type and total at the start of a first frame (the long form). */
    static constexpr size_t V3_MAX_HEAD_LEN{1 + 12 + 8};
    /** The encoded type and total at the front of a first frame, as far as they have arrived. */
    std::array<uint8_t, V3_MAX_HEAD_LEN> m_v3_head GUARDED_BY(m_recv_mutex){};
    size_t m_v3_head_have GUARDED_BY(m_recv_mutex){0};
    /** A first frame's type and total have been accepted; the message is incomplete or waiting. */
    bool m_v3_assembling GUARDED_BY(m_recv_mutex){false};
    uint64_t m_v3_total GUARDED_BY(m_recv_mutex){0};
    /** Payload collected so far, grown only by payload received, never beyond the total. */
    RecvBuffer m_v3_assembly GUARDED_BY(m_recv_mutex);
    std::string m_v3_type GUARDED_BY(m_recv_mutex);

    mutable Mutex m_send_mutex;
    SendState m_send_state GUARDED_BY(m_send_mutex);
    std::vector<uint8_t, UninitializedGrowthAllocator<uint8_t>> m_send_buffer GUARDED_BY(m_send_mutex);
    /** Bytes of m_send_buffer already handed to the socket. */
    size_t m_send_pos GUARDED_BY(m_send_mutex){0};
    /** Our garbage, until it has authenticated our version packet. */
    std::vector<uint8_t> m_send_garbage GUARDED_BY(m_send_mutex);
    /** Type of the message whose frames are in m_send_buffer. */
    std::string m_send_type GUARDED_BY(m_send_mutex);

    /** Bytes the current receive state takes next; 0 when it takes none. */
    size_t BytesWantedNext() const noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    /** Queues our key and garbage. */
    void StartSendingHandshake() noexcept EXCLUSIVE_LOCKS_REQUIRED(m_send_mutex);

    bool ProcessReceivedMaybeV1Bytes() noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex, !m_send_mutex);
    bool ProcessReceivedKeyBytes() noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex, !m_send_mutex);
    bool ProcessReceivedGarbageBytes() noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    /** A v2 packet's or V3 frame's bytes of the current part (at most what BytesWantedNext asked
     *  for): its length, header and tag are read, its contents authenticated as they arrive. */
    bool ProcessReceivedPacketBytes(std::span<const uint8_t> bytes) noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    /** The decrypted length of a packet or frame: whether the peer may send one that long now. */
    bool AcceptRecvLength() noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    /** Whether the header byte just decrypted starts a frame the message under way can take. */
    bool AcceptRecvHeader() noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    /** Contents bytes of the packet or frame being received, in order. */
    bool ProcessReceivedContents(std::span<const uint8_t> bytes) noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    /** The tag is in: authenticates the packet or frame and acts on it. */
    bool FinishReceivedPacket() noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    /** Whether the contents now arriving are the encoded type and total of a first frame. */
    bool CollectingV3Head() const noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    /** How many bytes of a first frame's contents form its head: 1 until the first has arrived, then
     *  the head of that form, never more than the contents. */
    size_t V3HeadWanted() const noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    /** The first frame of a message, once its head is in: the type and total are checked, and the
     *  frame may carry no more payload than the total. */
    bool AssembleV3FirstFrame() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    /** Checks the assembled length against the total after a frame. */
    bool FinishV3Assembly(bool more) noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
};

/** Local services with the plain v2 bit cleared and the V3 framing bit set: what the node reports
 *  and what decides the encrypted transport on our side. */
constexpr ServiceFlags LocalServiceFlagsFrom(ServiceFlags services)
{
    return static_cast<ServiceFlags>((static_cast<uint64_t>(services) & ~uint64_t{NODE_P2P_V2}) | uint64_t{NODE_P2P_V3});
}

/** Whether the flags announce the encrypted transport (either bit). */
constexpr bool SupportsEncryptedTransport(ServiceFlags services)
{
    return (static_cast<uint64_t>(services) & (uint64_t{NODE_P2P_V2} | uint64_t{NODE_P2P_V3})) != 0;
}

/** Settings of a new peer record that its creator decides. */
struct CNodeOptions {
    NetPermissionFlags permission_flags{NetPermissionFlags::None};
    /** Session of a transient outbound I2P connection; the record takes it over. */
    std::unique_ptr<i2p::sam::Session> i2p_sam_session{};
    /** An inbound peer from a discouraged address. */
    bool prefer_evict{false};
    /** Admitted by evicting another inbound peer. */
    bool forced_inbound{false};
    /** Bytes the process queue may hold before reads pause. */
    uint64_t recv_flood_size{5'000'000};
    bool use_v2transport{false};
};

/** A snapshot of one peer for RPC and the node interfaces. */
struct CNodeStats {
    NodeId m_node_id{0};
    std::chrono::seconds m_last_send{0};
    std::chrono::seconds m_last_recv{0};
    std::chrono::seconds m_last_tx_time{0};
    std::chrono::seconds m_last_block_time{0};
    std::chrono::seconds m_connected{0};
    std::string m_addr_name;
    int m_version{0};
    std::string m_clean_subver;
    bool m_inbound{false};
    bool m_compact_hb_to{false};
    bool m_compact_hb_from{false};
    uint64_t m_bytes_sent{0};
    std::map<std::string, uint64_t> m_send_bytes_per_msg_type;
    uint64_t m_bytes_recv{0};
    std::map<std::string, uint64_t> m_recv_bytes_per_msg_type;
    NetPermissionFlags m_permission_flags{NetPermissionFlags::None};
    std::chrono::microseconds m_last_ping_time{0};
    std::chrono::microseconds m_min_ping_time{0};
    std::string m_addr_local;
    CAddress m_addr;
    CService m_addr_bind;
    Network m_network{NET_UNROUTABLE};
    uint32_t m_mapped_as{0};
    ConnectionType m_conn_type{ConnectionType::INBOUND};
    TransportProtocolType m_transport_type{TransportProtocolType::DETECTING};
    std::string m_session_id;
    bool m_forced_inbound{false};
    uint64_t m_processing_cpu_time{0};
};

/** The record of one peer connection. Freed only by CConnman::DeleteNode once no thread holds a
 *  reference on it. */
class CNode
{
public:
    /** Always an encrypted transport; it initiates the handshake unless the peer connected to us. */
    const std::unique_ptr<Transport> m_transport;

    const NetPermissionFlags m_permission_flags;

    /** Empty once the socket is closed. */
    std::shared_ptr<Sock> m_sock GUARDED_BY(m_sock_mutex);

    /** Memory usage of the messages in m_send_queue. */
    size_t m_send_memusage GUARDED_BY(m_send_mutex){0};
    uint64_t m_bytes_sent GUARDED_BY(m_send_mutex){0};
    std::deque<CSerializedNetMsg> m_send_queue GUARDED_BY(m_send_mutex);
    Mutex m_send_mutex ACQUIRED_BEFORE(m_sock_mutex);
    Mutex m_sock_mutex;
    Mutex m_recv_mutex;

    uint64_t m_bytes_recv GUARDED_BY(m_recv_mutex){0};

    /** Last successful send and last received bytes; 0 means never. */
    std::atomic<std::chrono::seconds> m_last_send{std::chrono::seconds{0}};
    std::atomic<std::chrono::seconds> m_last_recv{std::chrono::seconds{0}};

    /** When the record was created, in whole seconds. */
    const std::chrono::seconds m_connected;
    const CAddress m_addr;
    /** Our side of the connection. */
    const CService m_addr_bind;
    /** The destination string when one was given, else the address with port. */
    const std::string m_addr_name;
    /** The destination string given at construction; empty when none. */
    const std::string m_dest;
    /** Inbound connection that arrived through our onion service. */
    const bool m_inbound_onion;
    /** Protocol version the peer announced; 0 until its version message. */
    std::atomic<int> m_version{0};
    Mutex m_subver_mutex;
    /** The peer's user agent, made safe to print. */
    std::string m_clean_subver GUARDED_BY(m_subver_mutex);
    const bool m_prefer_evict;
    const bool m_forced_inbound;
    /** The handshake completed. */
    std::atomic<bool> m_successfully_connected{false};
    /** To be disconnected: the socket thread takes the peer out on its next pass. Never cleared. */
    std::atomic<bool> m_disconnect{false};
    /** Outbound slot held by the peer; given back on disconnection or destruction. */
    CSemaphoreGrant m_outbound_grant;
    /** References held by threads working on the peer. */
    std::atomic<int> nRefCount{0};

    const uint64_t m_keyed_net_group;
    /** The process queue holds more than m_recv_flood_size bytes: reads wait. */
    std::atomic<bool> m_pause_recv{false};
    /** Set by the poll that ends a receive pause; the message handler clears it and wakes the socket
     *  loop, whose wait left this peer out while it was paused. */
    std::atomic<bool> m_recv_resumed{false};
    /** The send buffer is over its limit: processing waits. */
    std::atomic<bool> m_pause_send{false};
    /** When m_pause_send last turned on; 0 until then. */
    std::atomic<std::chrono::microseconds> m_pause_send_since{std::chrono::microseconds{0}};
    /** Key of the (network, local bind address) pair: selects the address-response cache. */
    const uint64_t m_network_key;
    const ConnectionType m_conn_type;

    /** High-bandwidth compact-block relay chosen by us for the peer, and by the peer for us. */
    std::atomic<bool> m_compact_hb_to{false};
    std::atomic<bool> m_compact_hb_from{false};
    std::atomic<bool> m_has_all_wanted_services{false};
    /** Outbound peer kept in a stale-consensus slot. */
    std::atomic<bool> m_is_stale_outbound{false};
    std::atomic<bool> m_relays_txs{false};
    std::atomic<bool> m_bloom_filter_loaded{false};
    /** Last new block and last new accepted transaction from the peer; 0 = never. */
    std::atomic<std::chrono::seconds> m_last_block_time{std::chrono::seconds{0}};
    std::atomic<std::chrono::seconds> m_last_tx_time{std::chrono::seconds{0}};
    /** Last measured round trip; 0 = none. */
    std::atomic<std::chrono::microseconds> m_last_ping_time{std::chrono::microseconds{0}};
    /** Lowest measured round trip. */
    std::atomic<std::chrono::microseconds> m_min_ping_time{std::chrono::microseconds::max()};
    /** Thread CPU time the message handler spent on the peer, in nanoseconds. */
    std::atomic<uint64_t> m_processing_cpu_time{0};

    CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& addr, uint64_t keyed_net_group,
          uint64_t local_host_nonce, const CService& addr_bind, const std::string& addr_name,
          ConnectionType conn_type_in, bool inbound_onion, uint64_t network_key, CNodeOptions&& node_opts = {});
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;

    NodeId GetId() const { return m_id; }
    uint64_t GetLocalNonce() const { return m_local_host_nonce; }
    int GetCommonVersion() const { return m_greatest_common_version; }
    void SetCommonVersion(int version) { m_greatest_common_version = version; }
    ConnectionType GetConnectionType() const { return m_conn_type; }
    bool IsInboundConn() const { return m_conn_type == ConnectionType::INBOUND; }
    bool IsFullOutboundConn() const { return m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY; }
    bool IsManualConn() const { return m_conn_type == ConnectionType::MANUAL; }
    bool IsFeelerConn() const { return m_conn_type == ConnectionType::FEELER; }
    bool IsBlockOnlyConn() const { return m_conn_type == ConnectionType::BLOCK_RELAY_ONLY; }
    bool IsAddrFetchConn() const { return m_conn_type == ConnectionType::ADDR_FETCH; }
    bool HasPermission(NetPermissionFlags permission) const { return ::HasPermission(m_permission_flags, permission); }

    bool IsManualOrFullOutboundConn() const;
    bool IsOutboundOrBlockRelayConn() const;
    bool ExpectServicesFromConn() const;
    bool PunishInvalidBlocks() const;

    /** The network the connection runs over: onion for an inbound onion connection. */
    Network ConnectedThroughNetwork() const;
    bool IsConnectedThroughPrivacyNet() const;

    void AddRef() { ++nRefCount; }
    void Release() { --nRefCount; }
    int GetRefCount() const;

    /** Feeds the bytes of one socket read to the transport and queues the messages completed.
     *  False: the peer broke the protocol. Socket thread only. */
    bool ReceiveMsgBytes(std::span<const uint8_t> msg_bytes, bool& complete) EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex);
    /** Moves the completed messages to the process queue; socket thread only. */
    void MarkReceivedMsgsForProcessing() EXCLUSIVE_LOCKS_REQUIRED(!m_process_queue_mutex);
    /** Takes the next message to process, with whether more wait after it. */
    std::optional<std::pair<CNetMessage, bool>> PollMessage() EXCLUSIVE_LOCKS_REQUIRED(!m_process_queue_mutex);

    /** Stores our address as the peer sees it, unless one is stored already. */
    void SetAddrLocal(const CService& addr_local) EXCLUSIVE_LOCKS_REQUIRED(!m_addr_local_mutex);
    CService GetAddrLocal() const EXCLUSIVE_LOCKS_REQUIRED(!m_addr_local_mutex);

    /** Records a measured round trip: the last, and the minimum of all. */
    void PongReceived(std::chrono::microseconds ping_time);

    /** " peeraddr=<address:port>" when peer addresses are logged, else nothing. */
    std::string LogPeerAddr(bool log_ip) const;
    /** "disconnecting peer=<id>" and LogPeerAddr. */
    std::string DisconnectLogText(bool log_ip) const;

    /** Marks the peer, closes our share of the socket and ends its I2P session. */
    void CloseSocketDisconnect() EXCLUSIVE_LOCKS_REQUIRED(!m_sock_mutex);

    /** Every field but m_mapped_as. */
    void CopyStats(CNodeStats& stats) EXCLUSIVE_LOCKS_REQUIRED(!m_subver_mutex, !m_addr_local_mutex, !m_send_mutex, !m_recv_mutex);

private:
    const NodeId m_id;
    /** Nonce of our version message, to detect connections to ourselves. */
    const uint64_t m_local_host_nonce;
    std::atomic<int> m_greatest_common_version{209};
    const size_t m_recv_flood_size;
    /** Completed messages not yet handed over; socket thread only. */
    std::list<CNetMessage> m_recv_queue;

    Mutex m_process_queue_mutex;
    std::list<CNetMessage> m_process_queue GUARDED_BY(m_process_queue_mutex);
    size_t m_process_queue_size GUARDED_BY(m_process_queue_mutex){0};

    mutable Mutex m_addr_local_mutex;
    CService m_addr_local GUARDED_BY(m_addr_local_mutex);

    std::map<std::string, uint64_t> mapSendBytesPerMsgType GUARDED_BY(m_send_mutex);
    std::map<std::string, uint64_t> mapRecvBytesPerMsgType GUARDED_BY(m_recv_mutex);

    std::unique_ptr<i2p::sam::Session> m_i2p_sam_session GUARDED_BY(m_sock_mutex);

    friend struct ConnmanTestAccess;
    // Sending counts bytes per message type on the peer.
    friend class CConnman;
};

/** The handshake completed and the peer is not marked for disconnection. */
bool NodeFullyConnected(const CNode* pnode);

/** The process-wide lock that serialises message processing; the message handler holds it. */
extern Mutex g_msg_processing_mutex;

/** How the connection manager drives the message processor. */
class NetEventsInterface
{
public:
    /** A new peer record; called before it is published. */
    virtual void RegisterPeer(const CNode& node, ServiceFlags our_services) = 0;
    /** The peer record is about to be freed. */
    virtual void FinalizeNode(const CNode& node) = 0;
    /** Whether the services include those wanted from full-relay and block-relay-only peers. */
    virtual bool HasDesiredServiceFlags(ServiceFlags services) const = 0;
    /** Handles received messages of the peer; whether more wait. */
    virtual bool ProcessMessages(CNode* pnode, std::atomic<bool>& interrupt) EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex) = 0;
    /** Produces what is due to the peer. */
    virtual bool SendMessages(CNode* pnode) EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex) = 0;

protected:
    ~NetEventsInterface() = default;
};

/** Where an address of our own comes from; the value is the score it starts with. */
enum LocalAddressSource : int {
    INTERFACE = 1, //!< an address of one of the machine's network interfaces
    BOUND = 2,     //!< a publicly routable address a listening socket was bound to
    MAPPED = 3,    //!< the external address obtained by port mapping
    MANUAL = 4,    //!< -externalip, the onion service address, our I2P address
};

/** An address of our own: how sure we are of it, and the port to advertise with it. */
struct LocalAddressInfo {
    int m_score{0};
    uint16_t m_port{0};
};

/** Whether the node accepts incoming connections (-listen). */
extern std::atomic<bool> g_listen;
/** Whether the node looks for and takes in addresses of its own (-discover). */
extern std::atomic<bool> g_discover;

// The functions below take this lock themselves. Callers all over the node know nothing of it, so
// they are marked LOCKS_EXCLUDED rather than with a negative requirement each caller would repeat.
extern GlobalMutex g_local_addresses_mutex;
/** Our own public addresses, keyed by address alone (any port). */
extern std::map<CNetAddr, LocalAddressInfo> g_local_addresses GUARDED_BY(g_local_addresses_mutex);

/** Records an address of our own with a score; false when it is refused (not publicly routable,
 *  a low score while discovery is off, or its network unreachable). */
bool AddLocal(const CService& addr, int score) LOCKS_EXCLUDED(g_local_addresses_mutex);
/** The same with GetListenPort() as the port. */
bool AddLocal(const CNetAddr& addr, int score) LOCKS_EXCLUDED(g_local_addresses_mutex);
/** Forgets the address, whatever the port. */
void RemoveLocal(const CService& addr) LOCKS_EXCLUDED(g_local_addresses_mutex);
/** A peer sees us at the address: raises its score when it is ours. */
bool MarkLocalAddressSeen(const CService& addr) LOCKS_EXCLUDED(g_local_addresses_mutex);
/** Takes in the addresses of the machine's interfaces while discovery is on. */
void Discover() LOCKS_EXCLUDED(g_local_addresses_mutex);
/** The port the node listens on, as peers should see it. */
uint16_t GetListenPort();
/** The address to advertise to the peer, when it is publicly routable. */
std::optional<CService> GetLocalAddrForPeer(CNode& node) LOCKS_EXCLUDED(g_local_addresses_mutex);
/** A copy of the table of our own addresses. */
std::map<CNetAddr, LocalAddressInfo> GetLocalAddressBook() LOCKS_EXCLUDED(g_local_addresses_mutex);
/** Whether the address (port ignored) is one of our own. */
bool IsOwnAddress(const CService& addr) LOCKS_EXCLUDED(g_local_addresses_mutex);

/** The local address of a socket; an unset service when the system cannot tell it. */
CService GetBindAddress(const Sock& sock);

/** Directions of peers to count: inbound, outbound or both. */
enum class ConnectionDirection : uint8_t {
    None = 0,
    In = 1U << 0,
    Out = 1U << 1,
    Both = In | Out,
};

/** One entry of the added-node list. */
struct AddedNodeSpec {
    std::string m_added_node;
    bool m_use_v2transport{true};
};

/** One added-node entry with the state of its connection. */
struct AddedNodeInfo {
    AddedNodeSpec m_params;
    /** The connected peer's service; the default (invalid) service when not connected. */
    CService m_resolved_address;
    bool m_connected{false};
    bool m_inbound{false};
};

class PeerListSnapshot;

/** Owns every peer connection: the peer list, the outbound slots, the network threads. */
class CConnman
{
public:
    struct Options {
        ServiceFlags m_local_services{NODE_NONE};
        int m_max_automatic_connections{0};
        UiNotifier* m_client_interface{nullptr};
        NetEventsInterface* m_msgproc{nullptr};
        BanMan* m_banman{nullptr};
        uint32_t m_send_buffer_max_size{0};
        uint32_t m_receive_flood_size{0};
        uint64_t m_max_outbound_limit{0};
        int64_t m_peer_connect_timeout{60};
        std::vector<std::string> m_seed_nodes;
        std::vector<WhitelistEntry> m_whitelisted_range_incoming;
        std::vector<WhitelistEntry> m_whitelisted_range_outgoing;
        std::vector<WhitebindEntry> m_white_binds;
        std::vector<CService> m_binds;
        std::vector<CService> m_onion_binds;
        bool m_listen_onion{false};
        bool m_bind_on_any{false};
        bool m_use_addrman_outgoing{true};
        std::vector<std::string> m_specified_outgoing;
        std::vector<std::string> m_added_nodes;
        bool m_i2p_accept_incoming{false};
        bool m_whitelist_forcerelay{false};
        bool m_whitelist_relay{true};
        bool m_capture_messages{false};
        bool m_v2_only_clearnet{false};
    };

    /** Silence, in either direction, after which a connection is dropped. */
    static constexpr std::chrono::seconds INACTIVITY_TIMEOUT{20 * 60};
    static constexpr int MAX_OUTBOUND_FULL_RELAY{8};
    static constexpr int MAX_BLOCK_RELAY_ONLY{2};
    /** Anchors read at start and written at stop. */
    static constexpr size_t MAX_BLOCK_RELAY_ONLY_ANCHORS{2};

    CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
             const CChainParams& params, bool network_active = true);
    ~CConnman();
    CConnman(const CConnman&) = delete;
    CConnman& operator=(const CConnman&) = delete;

    void Init(const Options& options) EXCLUSIVE_LOCKS_REQUIRED(!m_added_nodes_mutex, !m_total_bytes_sent_mutex);
    bool Start(CScheduler& scheduler, const Options& options) EXCLUSIVE_LOCKS_REQUIRED(!m_added_nodes_mutex, !m_total_bytes_sent_mutex, !m_msgproc_mutex);
    /** Makes every network thread end its loop; may be called any number of times. */
    void Interrupt() EXCLUSIVE_LOCKS_REQUIRED(!m_msgproc_mutex);
    void JoinThreads();
    void StopNodes();
    void Stop()
    {
        JoinThreads();
        StopNodes();
    }

    NodeId GetNewNodeId() { return m_last_node_id.fetch_add(1, std::memory_order_relaxed); }

    void SetNetworkActive(bool active);
    bool GetNetworkActive() const { return m_network_active; }
    bool GetUseAddrmanOutgoing() const { return m_use_addrman_outgoing; }

    /** The configured local services. */
    ServiceFlags GetLocalServices() const { return static_cast<ServiceFlags>(m_local_services.load()); }
    /** The local services as announced: the V3 framing bit set, the plain v2 bit cleared. */
    ServiceFlags LocalServiceFlags() const { return LocalServiceFlagsFrom(GetLocalServices()); }
    /** Sets the bits, atomically with respect to other changes. */
    void AddLocalServices(ServiceFlags services) { m_local_services.fetch_or(static_cast<uint64_t>(services)); }
    /** Clears the bits, atomically with respect to other changes. */
    void RemoveLocalServices(ServiceFlags services) { m_local_services.fetch_and(~static_cast<uint64_t>(services)); }

    /** Runs func on every fully connected peer, holding the peer-list lock. */
    void ForEachNode(const std::function<void(CNode*)>& func);

    void GetNodeStats(std::vector<CNodeStats>& stats) const;
    /** Reports a changed peer count to the user interface; socket thread, once per pass. */
    void NotifyNumConnectionsChanged();

    /** Adds the permissions of every list entry matching addr, then turns the implicit bit into the
     *  default permissions. */
    void AddWhitelistPermissionFlags(NetPermissionFlags& flags, std::optional<CNetAddr> addr,
                                     const std::vector<WhitelistEntry>& ranges) const;
    /** With -v2onlyclearnet, whether to skip a connection the peer may answer only in plaintext. */
    bool ShouldSkipV1Connection(const CNetAddr& addr, size_t dest_len) const;

    /** Block-relay-only peers that are not stale, in peer-list order. */
    std::vector<CAddress> CollectAnchorCandidates() const;

    /** Writes the address manager to peers.dat; a scheduler task. */
    void DumpAddresses();
    /** Logs how much of the known clearnet addresses the AS map covers. */
    void ASMapHealthCheck();

    uint32_t LookupAsn(const CNetAddr& addr) const;
    std::vector<CAddress> SelectKnownAddresses(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                               bool filtered = true) const;
    /** The first peer whose address name equals the text; valid while the peer-list lock is held. */
    CNode* FindNodeByName(const std::string& addr_name);
    /** The first peer at the address, any port; valid while the peer-list lock is held. */
    CNode* FindNodeByAddr(const CNetAddr& addr);
    /** The first peer at the address and port; valid while the peer-list lock is held. */
    CNode* FindNodeByService(const CService& addr);
    /** A peer at the address (any port), or one connected by the name "address:port". */
    bool AlreadyConnectedToAddress(const CAddress& addr);
    /** False when the nonce is that of one of our own outbound connections still in its handshake:
     *  the incoming connection is ourselves. */
    bool CheckIncomingNonce(uint64_t nonce);
    /** Peers of the directions, those marked for disconnection included. */
    size_t CountPeers(ConnectionDirection direction) const;

    /** A listening socket and the permissions every peer accepted on it receives. */
    struct ListenSocket {
        std::shared_ptr<Sock> sock;
        NetPermissionFlags m_permissions{NetPermissionFlags::None};
        /** Not waited on before then: accepting on it ran out of descriptors or memory. Socket
         *  thread only. */
        mutable MockSteadyClock::time_point m_rest_until{MockSteadyClock::time_point::min()};
        ListenSocket(std::shared_ptr<Sock> sock_in, NetPermissionFlags permissions)
            : sock{std::move(sock_in)}, m_permissions{permissions} {}
    };

    enum BindFlags : unsigned int {
        BIND_NONE = 0,
        BIND_REPORT_ERROR = 1U << 0,  //!< a failure is shown to the user
        BIND_NO_ADVERTISE = 1U << 1,  //!< the address is never advertised as ours
    };

    /** Opens every configured listening socket; false at the first failure of a reported bind. */
    bool InitBinds(const Options& options);
    bool Bind(const CService& addr, unsigned int flags, NetPermissionFlags permissions);
    bool BindListenPort(const CService& addr, bilingual_str& error, NetPermissionFlags permissions);

    /** Whether the peer's connect-time grace period lies strictly before now. */
    bool PeerConnectTimeoutElapsed(const CNode& node, std::chrono::microseconds now) const;
    /** Whether the peer has gone silent or stalled and must be disconnected. */
    bool InactivityCheck(const CNode& node, std::chrono::microseconds now) const;

    /** Each marks the matching peers; whether any matched. */
    bool DisconnectNode(const std::string& node);
    bool DisconnectNode(const CSubNet& subnet);
    bool DisconnectNode(const CNetAddr& addr);
    bool DisconnectNode(NodeId id);

    /** Takes marked peers out of the list and frees those no thread holds; socket thread. */
    void DisconnectNodes();
    /** Finalizes and frees a peer record. */
    void DeleteNode(CNode* pnode);

    /** Receive-side memory that freed peers held, above which the heap's free memory is handed back
     *  to the system: peers that leave in the middle of large messages would otherwise leave their
     *  memory with the process. */
    static constexpr size_t HEAP_RELEASE_THRESHOLD{1 << 20};
    /** Shortest time between two such hand-backs (each walks the heap's free blocks). */
    static constexpr std::chrono::seconds HEAP_RELEASE_INTERVAL{1};

private:
    friend class PeerListSnapshot;
    friend struct ConnmanTestAccess;

    mutable Mutex m_total_bytes_sent_mutex;
    uint64_t m_max_outbound_limit GUARDED_BY(m_total_bytes_sent_mutex){0};

    int64_t m_peer_connect_timeout{60};
    std::vector<WhitelistEntry> m_whitelisted_range_incoming;
    std::vector<WhitelistEntry> m_whitelisted_range_outgoing;
    uint32_t m_send_buffer_max_size{0};
    uint32_t m_receive_flood_size{0};

    std::atomic<bool> m_network_active{true};
    bool m_addresses_initialized{false};
    AddrMan& m_addrman;
    const NetGroupManager& m_netgroupman;

    Mutex m_added_nodes_mutex;
    std::vector<AddedNodeSpec> m_added_node_params GUARDED_BY(m_added_nodes_mutex);

    mutable RecursiveMutex m_nodes_mutex;
    std::vector<CNode*> m_nodes GUARDED_BY(m_nodes_mutex);
    /** Out of m_nodes, waiting for their references to drop: the socket thread's, or StopNodes'
     *  once the threads are joined. */
    std::list<CNode*> m_nodes_disconnected;
    /** Receive-side memory of the peers freed since the heap was last handed back, and the earliest
     *  time of the next hand-back; socket thread only (StopNodes once it is joined). */
    size_t m_released_receive_memory{0};
    MockSteadyClock::time_point m_next_heap_release{MockSteadyClock::time_point::min()};
    uint64_t m_heap_releases{0};
    std::atomic<NodeId> m_last_node_id{0};
    unsigned int m_prev_node_count{0};
    /** Full-relay and manual outbound peers per network. */
    std::array<int, NET_MAX> m_network_conn_counts GUARDED_BY(m_nodes_mutex){};

    /** ServiceFlags as configured, one atomic word. */
    std::atomic<uint64_t> m_local_services{NODE_NONE};

    std::unique_ptr<CSemaphore> m_outbound_semaphore;
    std::unique_ptr<CSemaphore> m_addnode_semaphore;
    int m_max_automatic_connections{0};
    int m_max_outbound_full_relay{0};
    int m_max_outbound_block_relay{0};
    int m_max_addnode{8};
    int m_max_feeler{1};
    int m_max_automatic_outbound{0};
    int m_max_inbound{0};

    bool m_use_addrman_outgoing{true};
    UiNotifier* m_client_interface{nullptr};
    NetEventsInterface* m_msgproc{nullptr};
    BanMan* m_banman{nullptr};
    std::vector<CAddress> m_anchors;

    const uint64_t m_seed0;
    const uint64_t m_seed1;

    bool m_msgproc_wake GUARDED_BY(m_msgproc_mutex){false};
    std::condition_variable m_msgproc_cond;
    Mutex m_msgproc_mutex;
    std::atomic<bool> m_interrupt_msgproc{false};
    CThreadInterrupt m_interrupt_net;
    /** A socket pair that ends the socket loop's readiness wait: the loop waits on the first for
     *  reading, `WakeSocketHandler` writes a byte to the second. Made with the manager; null where the
     *  system refuses a pair (the loop then waits its full time, as without it). */
    std::shared_ptr<Sock> m_wake_recv_sock;
    std::unique_ptr<Sock> m_wake_send_sock;
    /** Set by the first wake since the loop began its pass; later wakes write nothing. */
    std::atomic<bool> m_socket_handler_woken{false};

    /** The session that accepts incoming I2P connections. */
    std::unique_ptr<i2p::sam::Session> m_i2p_sam_session;

    std::thread m_thread_dns_seed;
    std::thread m_thread_socket_handler;
    std::thread m_thread_open_added_connections;
    std::thread m_thread_open_connections;
    std::thread m_thread_message_handler;
    std::thread m_thread_i2p_accept;

    std::atomic<bool> m_try_another_outbound_peer{false};
    std::atomic<bool> m_start_extra_block_relay_peers{false};

    std::vector<CService> m_binds;
    std::vector<CService> m_onion_binds;
    bool m_listen_onion{false};
    /** Opened by Start, closed by StopNodes once the threads are gone. */
    std::vector<ListenSocket> m_listen_sockets;
    /** Failed accepts on the listening sockets, logged at most once a second. */
    VLog::RepeatedFailureLog m_accept_failures;
    bool m_whitelist_forcerelay{false};
    bool m_whitelist_relay{true};
    bool m_capture_messages{false};
    bool m_v2_only_clearnet{false};

    const CChainParams& m_params;

    // Socket loop, message handler, byte totals and message capture.
public:
    /** Length of an upload-target cycle. */
    static constexpr std::chrono::seconds MAX_UPLOAD_TIMEFRAME{60 * 60 * 24};
    /** Most bytes read from one peer in one pass of the socket loop. */
    static constexpr size_t MAX_RECV_PER_PASS{0x10000};
    /** Longest the socket loop waits for readiness, and sleeps when it has nothing to wait on. */
    static constexpr std::chrono::milliseconds SELECT_TIMEOUT{50};
    /** Longest the message handler sleeps between passes when no peer has more work. */
    static constexpr std::chrono::milliseconds MSGPROC_WAIT{100};

    /** Appends one record of a message sent or received to the peer's capture file; replaceable
     *  for the whole process (tests capture to memory). */
    using CaptureMessageFn = std::function<void(const CAddress& addr, const std::string& msg_type,
                                                std::span<const unsigned char> data, bool is_incoming)>;
    static CaptureMessageFn CaptureMessage;

    /** Queues the message on the peer and, when the peer was idle, sends it at once from this
     *  thread. Never fails to queue. */
    void PushMessage(CNode* pnode, CSerializedNetMsg&& msg) EXCLUSIVE_LOCKS_REQUIRED(!m_total_bytes_sent_mutex);
    /** Runs func on the peer with that id under the peer-list lock when it is fully connected;
     *  its result, or false when there is no such peer. */
    bool ForNode(NodeId id, const std::function<bool(CNode* pnode)>& func);
    /** Ends the message handler's current or next wait at once. */
    void WakeMessageHandler() EXCLUSIVE_LOCKS_REQUIRED(!m_msgproc_mutex);
    /** Ends the socket loop's current or next readiness wait at once. */
    void WakeSocketHandler();

    void RecordBytesRecv(uint64_t bytes) { m_total_bytes_recv.fetch_add(bytes, std::memory_order_relaxed); }
    void RecordBytesSent(uint64_t bytes) EXCLUSIVE_LOCKS_REQUIRED(!m_total_bytes_sent_mutex);
    uint64_t GetTotalBytesRecv() const { return m_total_bytes_recv.load(std::memory_order_relaxed); }
    uint64_t GetTotalBytesSent() const EXCLUSIVE_LOCKS_REQUIRED(!m_total_bytes_sent_mutex);
    /** The upload target in bytes per cycle; 0 = none. */
    uint64_t GetMaxOutboundTarget() const EXCLUSIVE_LOCKS_REQUIRED(!m_total_bytes_sent_mutex);
    static constexpr std::chrono::seconds GetMaxOutboundTimeframe() { return MAX_UPLOAD_TIMEFRAME; }
    /** Seconds until the cycle ends: 0 without a target, a whole cycle before the first send. */
    std::chrono::seconds GetMaxOutboundTimeLeftInCycle() const EXCLUSIVE_LOCKS_REQUIRED(!m_total_bytes_sent_mutex);
    /** Bytes the cycle may still send under the target; 0 without a target. */
    uint64_t GetOutboundTargetBytesLeft() const EXCLUSIVE_LOCKS_REQUIRED(!m_total_bytes_sent_mutex);
    /** Whether the upload target is reached; serving historical data keeps room for one block per
     *  block interval until the cycle ends, so it counts as reached earlier. */
    bool OutboundTargetReached(bool historical_block_serving) const EXCLUSIVE_LOCKS_REQUIRED(!m_total_bytes_sent_mutex);

private:
    /** Hands the heap's free memory back once freed peers' receive memory reached
     *  HEAP_RELEASE_THRESHOLD, at most once per HEAP_RELEASE_INTERVAL. */
    void ReleaseHeapMemoryIfDue();
    /** Body of "net". */
    void ThreadSocketHandler() EXCLUSIVE_LOCKS_REQUIRED(!m_total_bytes_sent_mutex, !m_msgproc_mutex, !m_nodes_mutex);
    /** One pass of the socket loop. */
    void SocketHandler() EXCLUSIVE_LOCKS_REQUIRED(!m_total_bytes_sent_mutex, !m_msgproc_mutex, !m_nodes_mutex);
    /** The sockets to wait on and for what. */
    Sock::EventsPerSock GenerateWaitSockets(std::span<CNode* const> nodes);
    /** Sends, receives and checks inactivity for the peers of the pass. */
    void SocketHandlerConnected(std::span<CNode* const> nodes, const Sock::EventsPerSock& events_per_sock)
        EXCLUSIVE_LOCKS_REQUIRED(!m_total_bytes_sent_mutex, !m_msgproc_mutex);
    /** Readable listening sockets. */
    void SocketHandlerListening(const Sock::EventsPerSock& events_per_sock) EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** Moves queued messages into the transport and its bytes onto the socket: the bytes sent, and
     *  whether bytes are left unsent. */
    std::pair<size_t, bool> SocketSendData(CNode& node) const EXCLUSIVE_LOCKS_REQUIRED(node.m_send_mutex);
    /** Body of "msghand". */
    void ThreadMessageHandler() EXCLUSIVE_LOCKS_REQUIRED(!m_msgproc_mutex);
    std::chrono::seconds TimeLeftInCycleLocked() const EXCLUSIVE_LOCKS_REQUIRED(m_total_bytes_sent_mutex);

    std::atomic<uint64_t> m_total_bytes_recv{0};
    uint64_t m_total_bytes_sent GUARDED_BY(m_total_bytes_sent_mutex){0};
    uint64_t m_cycle_bytes_sent GUARDED_BY(m_total_bytes_sent_mutex){0};
    /** Start of the current cycle; 0 before the first send. */
    std::chrono::seconds m_cycle_start GUARDED_BY(m_total_bytes_sent_mutex){0};

    // Outbound peer quality: stale peers, extra peers and counts.
public:
    /** Keeps an outbound full-relay or block-relay-only peer that runs stale consensus rules as a
     *  stale outbound peer (true), or marks it for disconnection (false) when the stale limit, its
     *  type's target or the room for inbound peers is reached, or it is already marked. */
    bool DemoteToStaleOutbound(CNode& node, unsigned int stale_limit) EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** Asks the outbound thread for one full-relay connection beyond the target (or stops asking). */
    void SetTryNewOutboundPeer(bool flag);
    bool GetTryNewOutboundPeer() const { return m_try_another_outbound_peer; }
    /** Lets the outbound thread open periodic extra block-relay-only connections; never undone. */
    void StartExtraBlockRelayPeers();
    /** Fully connected full-relay peers that are not stale, beyond the full-relay limit; 0 when none. */
    int GetExtraFullOutboundCount() const EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** The same for block-relay-only peers and their limit. */
    int GetExtraBlockRelayCount() const EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** Fully connected full-relay peers that are not stale, those marked for disconnection included. */
    int CountConnectedFullOutbound() const EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** More than one manual or full-relay outbound peer on the network. */
    bool HasMultipleFullOutboundOnNetwork(Network net) const;

private:
    /** Fully connected, not marked, not stale peers of the type beyond the limit; 0 when none. */
    int ExtraNonStaleCount(ConnectionType type, int limit) const EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);

    // Opening outbound connections and the identity values of connections.
public:
    /** Purpose tags of SaltedHasher: one per value derived from the manager's keys. */
    static constexpr uint64_t SALT_TAG_NETGROUP{0x6c0edd8036ef4036ULL};
    static constexpr uint64_t SALT_TAG_LOCAL_NONCE{0xd93e69e2bbfa5735ULL};
    static constexpr uint64_t SALT_TAG_NETWORK_KEY{0x0e8a2b136c592a7dULL};
    /** Idle transient I2P sessions kept for later outbound connections. */
    static constexpr size_t MAX_UNUSED_I2P_SESSIONS{10};

    /** Opens an outbound connection unless the manager is interrupted or inactive, or the target is
     *  banned, discouraged, our own or already connected (by address, or by name with dest). On
     *  success the grant moves into the new peer; otherwise it stays with the caller. dest may be
     *  null; the type must not be inbound. Call without the peer-list lock held. */
    void OpenNetworkConnection(const CAddress& addr_connect, bool count_failure, CSemaphoreGrant&& grant_outbound,
                               const char* dest, ConnectionType conn_type, bool use_v2transport)
        EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex, !m_unused_i2p_sessions_mutex);
    /** Opens an outbound connection of the type to the destination text when its per-type limit
     *  (non-stale peers) and a free outbound slot allow; whether an attempt was started. Inbound and
     *  manual connections are refused. */
    bool AddConnection(const std::string& address, ConnectionType conn_type, bool use_v2transport = false)
        EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex, !m_unused_i2p_sessions_mutex);

    /** SipHash-2-4 keyed with the manager's keys, having absorbed the tag. */
    CSipHasher SaltedHasher(uint64_t tag) const;
    /** The address's network group hashed with the manager's keys. */
    uint64_t KeyedNetGroup(const CNetAddr& address) const;
    /** 0 for I2P, else the chain's default port. */
    uint16_t DefaultPortForNetwork(Network net) const;
    /** The default port of an onion or I2P name's network, else the chain's default port. */
    uint16_t DefaultPortForName(const std::string& name) const;

private:
    /** Resolves the destination (or takes the target), connects and builds the peer record with one
     *  reference taken; null when nothing could be connected. */
    CNode* ConnectNode(CAddress addr_connect, const char* dest, bool count_failure, ConnectionType conn_type,
                       bool use_v2transport) EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex, !m_unused_i2p_sessions_mutex);
    /** A connected stream to an I2P target through the persistent session, or a pooled or new transient
     *  one (handed back in transient_session when it carries the stream). */
    std::unique_ptr<Sock> ConnectI2P(const CAddress& target, const Proxy& proxy, CService& addr_bind,
                                     std::unique_ptr<i2p::sam::Session>& transient_session, bool& proxy_failed)
        EXCLUSIVE_LOCKS_REQUIRED(!m_unused_i2p_sessions_mutex);

    Mutex m_unused_i2p_sessions_mutex;
    /** Oldest first; sessions bound to m_interrupt_net, so declared after it. */
    std::deque<std::unique_ptr<i2p::sam::Session>> m_unused_i2p_sessions GUARDED_BY(m_unused_i2p_sessions_mutex);

    // Added nodes.
public:
    /** Appends the entry unless one with the same text or the same numeric service (for CJDNS the same
     *  address on any port) is listed; whether it was added. */
    bool AddNode(const AddedNodeSpec& add) EXCLUSIVE_LOCKS_REQUIRED(!m_added_nodes_mutex);
    /** Removes the first entry whose text is exactly the given one; closes no connection. */
    bool RemoveAddedNode(const std::string& node) EXCLUSIVE_LOCKS_REQUIRED(!m_added_nodes_mutex);
    /** Every entry in list order with its connection state; connected ones only when asked for. */
    std::vector<AddedNodeInfo> GetAddedNodeInfo(bool include_connected)
        EXCLUSIVE_LOCKS_REQUIRED(!m_added_nodes_mutex, !m_nodes_mutex);
    /** Whether an entry names the address, with or without its port; false while more than 23
     *  entries exist. */
    bool IsAddedNodeAddress(const CAddress& addr) EXCLUSIVE_LOCKS_REQUIRED(!m_added_nodes_mutex);
    /** Body of "addcon": keeps connecting the entries that are not connected until interrupted. */
    void ThreadOpenAddedConnections()
        EXCLUSIVE_LOCKS_REQUIRED(!m_added_nodes_mutex, !m_nodes_mutex, !m_unused_i2p_sessions_mutex);

    /** Pause of "addcon" after a pass that attempted a connection, and after one that did not. */
    static constexpr std::chrono::seconds ADDED_NODES_RETRY_AFTER_ATTEMPT{60};
    static constexpr std::chrono::seconds ADDED_NODES_RETRY_IDLE{2};
    /** Pause between two attempts of one pass. */
    static constexpr std::chrono::milliseconds ADDED_NODES_ATTEMPT_SPACING{500};
    /** Above this many entries no entry's address counts as an added node's. */
    static constexpr size_t ADDED_NODES_ADDRESS_CHECK_MAX{23};

private:
    /** The numeric service the entry's text names (no lookup); invalid for a host name. */
    CService ResolveAddedNode(const std::string& text) const;

    // Seeding, address fetches and the outbound connection thread.
public:
    /** Services given to addresses learned from DNS and fixed seeds, asked of DNS seeds, and
     *  required of the addresses that count as useful when deciding whether to query DNS seeds. */
    static constexpr ServiceFlags SEED_SERVICES{static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B)};
    static constexpr std::chrono::seconds FEELER_INTERVAL{120};
    static constexpr std::chrono::seconds EXTRA_BLOCK_RELAY_ONLY_PEER_INTERVAL{300};
    static constexpr std::chrono::seconds EXTRA_NETWORK_PEER_INTERVAL{300};
    /** Pause at the start of every pass of "opencon", and the unit of its connect-list pauses. */
    static constexpr std::chrono::milliseconds OPENCON_PAUSE{500};
    static constexpr std::chrono::seconds SEED_NODE_DELAY{10};
    /** Full-relay peers below which seed nodes keep being used and NODE_BLAKE2B is preferred. */
    static constexpr int SEED_OUTBOUND_CONNECTION_THRESHOLD{2};
    static constexpr std::chrono::seconds ADD_FIXED_SEEDS_AFTER{60};
    static constexpr int MAX_ADDRMAN_DRAWS{100};
    static constexpr std::chrono::seconds SEEDNODE_HEAD_START{30};
    static constexpr std::chrono::milliseconds SEEDNODE_CHECK_STEP{500};
    static constexpr size_t USEFUL_ADDRESSES_ENOUGH{1000};
    static constexpr std::chrono::seconds DNSSEEDS_DELAY_FEW_PEERS{11};
    static constexpr std::chrono::seconds DNSSEEDS_DELAY_MANY_PEERS{300};
    static constexpr std::chrono::seconds DNSSEEDS_DELAY_STEP{11};
    static constexpr int DNSSEEDS_TO_QUERY_AT_ONCE{3};
    static constexpr unsigned int MAX_DNS_SEED_ANSWERS{32};

    /** Body of "opencon": keeps the outbound slots filled from the anchors and the address manager,
     *  or, with a connect list, keeps reconnecting its destinations; seed_nodes is consumed from its
     *  end. Returns only when interrupted. */
    void ThreadOpenConnections(std::vector<std::string> connect, std::vector<std::string> seed_nodes)
        EXCLUSIVE_LOCKS_REQUIRED(!m_added_nodes_mutex, !m_nodes_mutex, !m_unused_i2p_sessions_mutex, !m_addr_fetches_mutex);
    /** Body of "dnsseed": gives seed nodes a head start, then asks the DNS seeds, sparingly when
     *  useful addresses are already known. */
    void ThreadDNSAddressSeed() EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex, !m_addr_fetches_mutex);
    /** Queues a destination for a short-lived address-fetch connection. */
    void QueueAddrFetch(const std::string& dest) EXCLUSIVE_LOCKS_REQUIRED(!m_addr_fetches_mutex);
    /** Opens at most one queued address-fetch connection; the destination is dropped when no
     *  outbound slot is free. */
    void ProcessAddrFetch() EXCLUSIVE_LOCKS_REQUIRED(!m_addr_fetches_mutex, !m_nodes_mutex, !m_unused_i2p_sessions_mutex);
    /** Reachable networks (IPv4, IPv6, onion, I2P, CJDNS) of which the address manager knows nothing. */
    std::unordered_set<Network> EmptyReachableNetworks() const;
    /** A random reachable network with addresses known but no full-relay or manual peer; false when
     *  none qualifies (network untouched). */
    bool PickUnderservedNetwork(std::optional<Network>& network) const EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);

private:
    /** The sleeps of "opencon", "dnsseed" and "i2paccept": false when interrupted. Tests put a clock
     *  they advance in its place. */
    bool NetSleep(std::chrono::microseconds duration);
    /** Adds the chain's fixed seeds of the given networks to the address manager. */
    void AddFixedSeeds(const std::unordered_set<Network>& networks);

    std::function<bool(std::chrono::microseconds)> m_net_sleep;
    /** How long the socket loop waits for readiness: SELECT_TIMEOUT; tests that show what ends the
     *  wait early lengthen it (before the loop runs), so that only the event can have ended it. */
    std::chrono::milliseconds m_socket_wait{SELECT_TIMEOUT};
    /** Passes of the socket loop that have chosen what to wait on: a test that must act while a pass
     *  waits knows so when this grows. */
    std::atomic<uint64_t> m_socket_waits_begun{0};
    Mutex m_addr_fetches_mutex;
    std::deque<std::string> m_addr_fetches GUARDED_BY(m_addr_fetches_mutex);

    // Inbound connections, eviction and address responses.
public:
    /** Longest wait of "i2paccept" between failed I2P listens or accepts. */
    static constexpr std::chrono::seconds MAX_I2P_ACCEPT_WAIT{300};

    /** Accepts one connection on a readable listening socket and hands it to admission. */
    void AcceptConnection(const ListenSocket& listen_socket) EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** Admits the connection or closes the socket: onion detection, permissions, network active,
     *  selectable, banned, discouraged, inbound slots (evicting one inbound peer when full). */
    void CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permission_flags,
                                      const CService& addr_bind, const CService& addr) EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** Body of "i2paccept": listens and accepts through the I2P session until interrupted. */
    void ThreadI2PAcceptIncoming() EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** Marks one inbound peer for disconnection to make room; whether one was marked. */
    bool AttemptToEvictConnection(bool force) EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** The cached answer to a peer's address request, refreshed once expired. Message handler only. */
    std::vector<CAddress> GetAddressesForPeer(const CNode& requestor, size_t max_addresses, size_t max_pct);
    /** Peers occupying inbound slots: inbound peers and stale outbound peers, marked ones included. */
    int CountInboundSlotsUsed() const EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);

    /** Life of a cached address answer: this plus a random part below ADDR_CACHE_SPREAD. */
    static constexpr std::chrono::hours ADDR_CACHE_LIFETIME{21};
    static constexpr std::chrono::hours ADDR_CACHE_SPREAD{6};

private:
    /** Whether a connection that arrived on addr_bind from addr came through our onion service. */
    bool IsInboundOnion(const CService& addr_bind, const CService& addr) const;
    /** Sleeps for the wait on the network interrupt, then lengthens it by a second up to the cap. */
    void I2PAcceptBackoff(std::chrono::seconds& wait);

    struct CachedAddrReply {
        std::vector<CAddress> m_addrs;
        std::chrono::microseconds m_expires{0};
    };
    /** One answer per network key; used only by the message handler thread. */
    std::map<uint64_t, CachedAddrReply> m_addr_response_caches;
};

/** The chain's fixed-seed bytes (addrv2 address, big-endian port, repeated) as addresses with the
 *  seed services and an age of 7 to 14 days. Stops at the first malformed record. */
std::vector<CAddress> ConvertSeeds(std::span<const uint8_t> data);

/** Appends one record (time, type padded to 12 bytes, payload length, payload) to the peer's
 *  capture file for the direction, under "message_capture" in the network data directory. Throws
 *  when the file cannot be written. */
void AppendMessageCapture(const CAddress& addr, const std::string& msg_type, std::span<const unsigned char> data,
                          bool is_incoming);

/** A copy of the peer list with a reference held on every peer until the copy goes: the way every
 *  loop walks the peers, so that a peer stays alive while the loop holds it. */
class PeerListSnapshot
{
public:
    explicit PeerListSnapshot(const CConnman& connman, bool shuffle = false);
    ~PeerListSnapshot();
    PeerListSnapshot(const PeerListSnapshot&) = delete;
    PeerListSnapshot& operator=(const PeerListSnapshot&) = delete;

    const std::vector<CNode*>& Nodes() const { return m_nodes; }

private:
    std::vector<CNode*> m_nodes;
};

/** Service bits this node starts from: witness, limited network, bit 27 and BLAKE2b headers. */
inline constexpr uint64_t INITIAL_LOCAL_SERVICES{NODE_WITNESS | NODE_NETWORK_LIMITED | (uint64_t{1} << 27) | NODE_BLAKE2B};

/** The service bits this node advertises. Start-up adds bits (load, OR, store) before the connection
 *  manager starts; later readers only load. */
extern std::atomic<ServiceFlags> g_node_local_services;

/** Adds `flags` to g_node_local_services. */
void AddLocalServices(ServiceFlags flags);

/** The user agent sent in our "version" messages: at most 256 bytes. Start-up sets it from the client
 *  name, version and -uacomment before the connection manager starts; later readers only read. */
extern std::string g_user_agent;

#endif // TARNWICK_NET_H
