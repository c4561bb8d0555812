// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NET_H
#define TARNWICK_NET_H

#include <key.h>
#include <node/connection_types.h>
#include <streams.h>
#include <sync.h>
#include <uint256.h>
#include <vep324.h>

#include <array>
#include <chrono>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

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
    /** Most a peer can make the receive buffer hold beyond the bytes it actually sent. */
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

    /** Memory held by the receive side (buffered bytes, the peer's garbage, the message being
     *  assembled or waiting): what peer input has made this transport allocate. */
    size_t GetReceiveMemoryUsage() const noexcept EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex);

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

    /** The item being received (opening bytes, key, garbage, one packet or one frame), held in
     *  chunks so that growing it never moves what has arrived: receiving stays linear in the bytes
     *  received while each chunk is allocated only as its first byte arrives. */
    class RecvBuffer
    {
    public:
        size_t size() const noexcept { return m_size; }
        /** Appends bytes; a chunk started for them gets room for min(max_chunk, wanted) bytes, where
         *  wanted (at least bytes.size()) is what the item still lacks. */
        void Append(std::span<const uint8_t> bytes, size_t wanted, size_t max_chunk);
        /** Drops everything and releases the memory. */
        void Release() noexcept;
        /** Copies the bytes from offset on into out. */
        void CopyOut(size_t offset, std::span<uint8_t> out) const noexcept;
        /** Writable views of the count bytes from offset on, one per chunk touched. */
        std::vector<std::span<std::byte>> Pieces(size_t offset, size_t count) noexcept;
        /** The first chunk: all bytes while the item fits one chunk. */
        std::span<const uint8_t> Front() const noexcept;
        size_t MemoryUsage() const noexcept;

    private:
        std::vector<std::vector<uint8_t>> m_chunks;
        size_t m_size{0};
    };

    VEP324Cipher m_cipher;
    const bool m_initiating;
    const NodeId m_nodeid;
    /** The plaintext protocol's opening: message start, "version", five zero bytes. */
    const std::array<uint8_t, 16> m_v1_prefix;

    mutable Mutex m_recv_mutex ACQUIRED_BEFORE(m_send_mutex);
    ReceiveState m_recv_state GUARDED_BY(m_recv_mutex);
    RecvBuffer m_recv_buffer GUARDED_BY(m_recv_mutex);
    /** Decrypted length of the packet or frame being received. */
    uint64_t m_recv_len GUARDED_BY(m_recv_mutex){0};
    /** The peer's garbage: associated data of its first packet only. */
    std::vector<uint8_t> m_recv_aad GUARDED_BY(m_recv_mutex);
    /** A first frame's type and total have been accepted; the message is incomplete or waiting. */
    bool m_v3_assembling GUARDED_BY(m_recv_mutex){false};
    uint64_t m_v3_total GUARDED_BY(m_recv_mutex){0};
    /** Payload collected so far, grown only by payload received; handed over without a copy. */
    SerializeData m_v3_assembly GUARDED_BY(m_recv_mutex);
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
    bool ProcessReceivedPacketBytes() noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    bool ProcessReceivedFrameBytes() noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);

    /** Copies out the 16-byte tag at the end of the buffered packet or frame and returns views of
     *  its header and contents (after the len_len-byte length field). */
    std::vector<std::span<std::byte>> BodyPieces(size_t len_len, std::span<std::byte> tag) noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    /** The first frame of a message: type, total, first payload bytes (contents at offset). */
    bool AssembleV3FirstFrame(size_t offset, size_t contents_len) EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    /** Appends payload bytes from the buffer to the assembly, growing it by exactly that much. */
    void AppendToAssembly(size_t offset, size_t count) EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    /** Checks the assembled length against the total after a frame. */
    bool FinishV3Assembly(bool more) noexcept EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
};

#endif // TARNWICK_NET_H
