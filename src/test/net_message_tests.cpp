// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <consensus/flexcap.h>
#include <net.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

/** Heap block estimate written out independently: 0 for nothing, else n + 31 rounded down to 16. */
size_t NetMessageTestHeapBlock(size_t n) { return n == 0 ? 0 : (n + 31) / 16 * 16; }

/** Restores the process-wide adaptive caps after a test changed them. */
struct NetMessageFlexCapReset {
    ~NetMessageFlexCapReset()
    {
        SetFlexCapCurrent(FLEX_CAP_FLOOR);
        SetFlexCapPeak(FLEX_CAP_FLOOR);
    }
};

CSerializedNetMsg NetMessageTestMsg(const std::string& type, size_t payload)
{
    CSerializedNetMsg msg;
    msg.m_type = type;
    msg.data.resize(payload);
    return msg;
}

} // namespace

TEST(NetMessage, MaxMessageSizeForType)
{
    NetMessageFlexCapReset reset;
    for (const char* type : {"block", "cmpctblock", "blocktxn"}) {
        EXPECT_EQ(MaxMessageSizeForType(type), FlexCapCeilingWeight()) << type;
    }
    // Only the exact type strings get the block limit.
    for (const char* type : {"tx", "blocktx", "Block", "block ", "", "headers", "*other*"}) {
        EXPECT_EQ(MaxMessageSizeForType(type), 4'000'000u) << type;
    }

    // A new cap is seen by the very next call.
    const uint64_t before = MaxMessageSizeForType("block");
    SetFlexCapCurrent(FLEX_CAP_FLOOR * 4);
    const uint64_t after = MaxMessageSizeForType("cmpctblock");
    EXPECT_GT(after, before);
    EXPECT_EQ(after, FlexCapCeilingWeight());
    EXPECT_EQ(MaxMessageSizeForType("tx"), 4'000'000u);
}

TEST(NetMessage, OversizedForSending)
{
    NetMessageFlexCapReset reset;
    struct Case {
        const char* type;
        size_t payload;
        bool oversized;
    };
    const uint64_t ceiling = FlexCapCeilingWeight();
    const Case cases[] = {
        {"tx", 4'000'000, false},
        {"tx", 4'000'001, true},
        {"blocktx", 4'000'001, true}, // not a block-carrying type
        {"", 0, false},
        {"block", 4'000'001, false},
        {"block", ceiling + 1, false},
        {"cmpctblock", ceiling + 1, false},
        {"blocktxn", ceiling + 1, false},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(IsMessageOversizedForSending(NetMessageTestMsg(tc.type, tc.payload)), tc.oversized)
            << tc.type << " " << tc.payload;
    }
}

TEST(NetMessage, SerializedMessageCopyAndMove)
{
    CSerializedNetMsg msg = NetMessageTestMsg("ping", 8);
    msg.data[3] = 0x7f;
    const CSerializedNetMsg copy = msg.Copy();
    EXPECT_EQ(copy.m_type, "ping");
    EXPECT_EQ(copy.data, msg.data);
    // The copy is independent of the original.
    msg.data[3] = 0;
    msg.m_type = "pong";
    EXPECT_EQ(copy.data[3], 0x7f);
    EXPECT_EQ(copy.m_type, "ping");

    CSerializedNetMsg moved = std::move(msg);
    EXPECT_EQ(moved.m_type, "pong");
    EXPECT_EQ(moved.data.size(), 8u);
}

TEST(NetMessage, MemoryUsageEstimates)
{
    // Message types (at most 12 characters) live inside the string object; longer texts need a heap
    // block of capacity + 1 bytes. 20 characters already do with this library's 15-character buffer.
    struct TypeCase {
        std::string type;
        bool on_heap;
    };
    const TypeCase type_cases[] = {
        {"", false},
        {"ping", false},
        {"sendtxrcncl", false},
#if defined(__GLIBCXX__)
        {std::string(20, 'x'), true},
#endif
        {std::string(40, 'y'), true},
    };
    for (const auto& tc : type_cases) {
        for (const size_t capacity : {size_t{0}, size_t{1}, size_t{16}, size_t{17}, size_t{1000}}) {
            SCOPED_TRACE(tc.type + " " + std::to_string(capacity));

            CSerializedNetMsg msg;
            msg.m_type = tc.type;
            msg.data.reserve(capacity);
            const size_t type_heap = tc.on_heap ? NetMessageTestHeapBlock(msg.m_type.capacity() + 1) : 0;
            EXPECT_EQ(StringHeapUsage(msg.m_type), type_heap);
            EXPECT_EQ(msg.GetMemoryUsage(),
                      sizeof(CSerializedNetMsg) + type_heap + NetMessageTestHeapBlock(msg.data.capacity()));

            DataStream payload;
            payload.reserve(capacity);
            const size_t stream_heap = NetMessageTestHeapBlock(payload.capacity());
            CNetMessage received{std::move(payload)};
            received.m_type = tc.type;
            const size_t rec_type_heap = tc.on_heap ? NetMessageTestHeapBlock(received.m_type.capacity() + 1) : 0;
            // The record, then the stream's own usage (its record and its buffer), then the type.
            EXPECT_EQ(received.GetMemoryUsage(), sizeof(CNetMessage) + sizeof(DataStream) + stream_heap + rec_type_heap);
        }
    }

    // Fixed points of the rounding.
    struct Rounding {
        size_t bytes;
        size_t block;
    };
    for (const auto& r : {Rounding{0, 0}, Rounding{1, 32}, Rounding{16, 32}, Rounding{17, 48}, Rounding{1000, 1024}}) {
        CSerializedNetMsg msg = NetMessageTestMsg("tx", 0);
        msg.data.shrink_to_fit();
        msg.data.reserve(r.bytes);
        if (msg.data.capacity() != r.bytes) continue; // the library chose another capacity
        EXPECT_EQ(msg.GetMemoryUsage(), sizeof(CSerializedNetMsg) + r.block) << r.bytes;
    }
}
