// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <net.h>

#include <consensus/flexcap.h>
#include <memusage.h>

#include <functional>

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
