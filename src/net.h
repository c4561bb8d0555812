// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NET_H
#define TARNWICK_NET_H

#include <node/connection_types.h>
#include <streams.h>
#include <uint256.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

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

#endif // TARNWICK_NET_H
