// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/connection_types.h>
#include <protocol.h>
#include <serialize.h>
#include <streams.h>
#include <crypto/hex_base.h>
#include <test/util/exception_text.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** A hash whose display form is easy to recognise: stored byte i is i + 1. */
uint256 ProtocolTestHash()
{
    uint256 h;
    for (int i = 0; i < 32; ++i) *(h.begin() + i) = static_cast<unsigned char>(i + 1);
    return h;
}

// The display form prints the stored bytes last to first: byte 31 is 0x20 and leads, byte 0 is
// 0x01 and ends the string.
const std::string PROTOCOL_TEST_HASH_HEX{"201f1e1d1c1b1a191817161514131211100f0e0d0c0b0a090807060504030201"};

} // namespace

TEST(Protocol, KnownMessageTypesInOrder)
{
    const std::vector<std::string> expected{
        "version", "verack", "addr", "addrv2", "sendaddrv2", "inv", "getdata", "merkleblock", "getblocks",
        "getheaders", "tx", "headers", "block", "getaddr", "mempool", "ping", "pong", "notfound", "filterload",
        "filteradd", "filterclear", "sendheaders", "feefilter", "sendcmpct", "cmpctblock", "getblocktxn",
        "blocktxn", "getcfilters", "cfilter", "getcfheaders", "cfheaders", "getcfcheckpt", "cfcheckpt",
        "wtxidrelay", "sendtxrcncl"};
    EXPECT_EQ(std::vector<std::string>(KNOWN_MESSAGE_TYPES.begin(), KNOWN_MESSAGE_TYPES.end()), expected);
    // 12 is the width of the message type field in a v1 message header; "getcfcheckpt" fills it
    // completely.
    for (const auto& type : KNOWN_MESSAGE_TYPES) EXPECT_LE(type.size(), 12u) << type;
    EXPECT_EQ(MESSAGE_TYPE_OTHER, "*other*");
}

TEST(Protocol, InventoryNamesAndTexts)
{
    struct Case {
        uint32_t type;
        const char* name; // nullptr: no message type
        const char* text_prefix;
    };
    // Bit 30 is the witness flag and the bits below it select the base name: 0x40000002 is the
    // flag plus 2, hence "witness-block". 0xC0000001 has bits 31 and 30 set over base 1 and is
    // named like 0x40000001.
    const Case cases[] = {
        {1, "tx", "tx "},
        {2, "block", "block "},
        {3, "merkleblock", "merkleblock "},
        {4, "cmpctblock", "cmpctblock "},
        {5, "wtx", "wtx "},
        {0x40000001, "witness-tx", "witness-tx "},
        {0x40000002, "witness-block", "witness-block "},
        {0x40000003, "witness-merkleblock", "witness-merkleblock "},
        {0x40000004, "witness-cmpctblock", "witness-cmpctblock "},
        {0x40000005, "witness-wtx", "witness-wtx "},
        // Bit 31 takes no part in naming.
        {0x80000002, "block", "block "},
        {0xC0000001, "witness-tx", "witness-tx "},
        // Base types without a name, whatever the witness flag.
        {0, nullptr, "0x00000000 "},
        {6, nullptr, "0x00000006 "},
        {0x40000000, nullptr, "0x40000000 "},
        {0x80000000, nullptr, "0x80000000 "},
        {0xFFFFFFFF, nullptr, "0xffffffff "},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.type);
        const CInv inv{tc.type, ProtocolTestHash()};
        if (tc.name) {
            EXPECT_EQ(inv.GetMessageType(), tc.name);
        } else {
            // The full 32-bit type, in decimal.
            EXPECT_EQ(ExceptionText<std::out_of_range>([&] { (void)inv.GetMessageType(); }),
                      "CInv::GetMessageType(): type=" + std::to_string(tc.type) + " unknown type");
        }
        // ToString also runs for the types on which GetMessageType throws, so it must not let that
        // exception out; it falls back to the type as eight hex digits.
        EXPECT_EQ(inv.ToString(), tc.text_prefix + PROTOCOL_TEST_HASH_HEX);
    }
    const CInv none;
    EXPECT_EQ(none.type, 0u);
    EXPECT_TRUE(none.hash.IsNull());
}

TEST(Protocol, InventoryWireForm)
{
    const CInv inv{0x40000001, ProtocolTestHash()};
    DataStream s;
    s << inv;
    ASSERT_EQ(s.size(), 36u);
    // The type is written little-endian, so 0x40000001 starts with 01 and its witness flag lands
    // in the fourth byte. The 32 hash bytes follow, which makes 36.
    EXPECT_EQ(HexStr(std::span{s}.first(4)), "01000040");
    CInv back;
    s >> back;
    EXPECT_EQ(back, inv);
}

TEST(Protocol, ToGenTxid)
{
    const uint256 h = ProtocolTestHash();
    const GenTxid wtx = ToGenTxid(CInv{INV_WTX, h});
    EXPECT_TRUE(wtx.IsWtxid());
    EXPECT_EQ(wtx.GetHash(), h);
    // The witness flag on a transaction request does not change the kind of id: both types carry a
    // txid, and only INV_WTX yields a wtxid.
    for (const uint32_t type : {uint32_t{INV_TX}, uint32_t{INV_WITNESS_TX}}) {
        const GenTxid txid = ToGenTxid(CInv{type, h});
        EXPECT_FALSE(txid.IsWtxid());
        EXPECT_EQ(txid.GetHash(), h);
    }
}

// 0x40000005 has the name "witness-wtx" but is still refused: INV_WTX is accepted only without the
// witness flag.
TEST(ProtocolDeathTest, ToGenTxidOfOtherTypes)
{
    // In this style the child process runs the test binary again from the start, so it does not
    // depend on threads that were alive at the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const uint32_t type : {uint32_t{INV_BLOCK}, uint32_t{INV_WITNESS_BLOCK}, uint32_t{0x40000005}, uint32_t{0}}) {
        EXPECT_DEATH((void)ToGenTxid(CInv(type, uint256::ONE)), "inv.IsGenTxMsg\\(\\)") << type;
    }
}

TEST(Protocol, ServiceFlagNames)
{
    struct Case {
        uint64_t flags;
        std::vector<std::string> names;
    };
    // Names come out from the lowest bit to the highest. The last case, 268435465, is 2^28 + 8 +
    // 1, so it gives NETWORK for bit 0, WITNESS for bit 3 and "BLAKE2B?" for bit 28.
    const Case cases[] = {
        {0, {}},
        {NODE_NETWORK | NODE_WITNESS | NODE_P2P_V2 | NODE_P2P_V3 | NODE_BLAKE2B,
         {"NETWORK", "WITNESS", "P2P_V2", "P2P_V3", "BLAKE2B?"}},
        {NODE_BLOOM | NODE_COMPACT_FILTERS | NODE_NETWORK_LIMITED, {"BLOOM", "COMPACT_FILTERS", "NETWORK_LIMITED"}},
        {(1ULL << 12) | (1ULL << 13) | (1ULL << 24) | (1ULL << 26) | (1ULL << 27) | (1ULL << 29),
         {"UTREEXO", "UTREEXO_ARCHIVE", "UTREEXO_TMP?", "REPLACE_BY_FEE?", "REDUCED_DATA?", "MALICIOUS?"}},
        {(1ULL << 1) | (1ULL << 5) | (1ULL << 25) | (1ULL << 30) | (1ULL << 63),
         {"UNKNOWN[2^1]", "UNKNOWN[2^5]", "UNKNOWN[2^25]", "UNKNOWN[2^30]", "UNKNOWN[2^63]"}},
        {268435465, {"NETWORK", "WITNESS", "BLAKE2B?"}},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(ServiceFlagNames(tc.flags), tc.names) << tc.flags;
    }
    // With all bits set there must be one entry per bit, named or unknown, with none dropped or
    // merged.
    EXPECT_EQ(ServiceFlagNames(~uint64_t{0}).size(), 64u);
}

TEST(Protocol, InventoryVectorReading)
{
    // Types repeat every 6 items and hash bytes every 256, so a type and hash pair recurs only
    // after 768 items. Items lost or swapped at a batch boundary therefore show up in the
    // comparison.
    const auto items = [](size_t n) {
        std::vector<CInv> v;
        for (size_t i = 0; i < n; ++i) v.emplace_back(static_cast<uint32_t>(i % 6), uint256{static_cast<uint8_t>(i)});
        return v;
    };

    // A well-formed vector is read back whole, replacing whatever the target held.
    {
        DataStream s;
        // 150,000 is more than one batch of 138,888, so the read has to continue into a second
        // batch of 11,112.
        s << items(150000);
        std::vector<CInv> got{CInv{7, uint256::ONE}};
        UnserializeInvVector(s, got);
        EXPECT_EQ(got, items(150000));
        EXPECT_TRUE(s.empty());
        DataStream empty_vector;
        // got still holds the 150,000 items here, so a count of zero has to clear it.
        WriteCompactSize(empty_vector, 0);
        UnserializeInvVector(empty_vector, got);
        EXPECT_TRUE(got.empty());
    }
    // 200,000 announced, 10 sent: fails at the end of the data having reserved one batch only.
    {
        DataStream s;
        WriteCompactSize(s, 200000);
        for (const auto& inv : items(10)) s << inv;
        std::vector<CInv> got;
        EXPECT_EQ(ExceptionText<std::ios_base::failure>([&] { UnserializeInvVector(s, got); }),
                  "DataStream::read(): end of data");
        EXPECT_LE(got.capacity(), INV_VECTOR_BATCH);
        // 138,888 is 5,000,000 / 36 rounded down; at 36 bytes an item a full batch comes to
        // 4,999,968 bytes.
        EXPECT_EQ(INV_VECTOR_BATCH, 138888u);
        EXPECT_LT(INV_VECTOR_BATCH * 36, 5000000u);
    }
    // Counts are checked before any item is read.
    struct BadCount {
        std::vector<uint8_t> prefix;
        bool items_follow; // enough bytes for many items, so only the count can be at fault
        const char* error;
    };
    // The first byte gives the width of the little-endian count: fd two bytes, fe four, ff eight.
    // The second case is 2^32, whose low 32 bits are zero, so a count cut to 32 bits would pass as
    // empty. The third encodes 16, which fits in a single byte, and the fourth ends after one of
    // its two bytes.
    const BadCount bad[] = {
        {{0xfe, 0x01, 0x00, 0x00, 0x02}, true, "ReadCompactSize(): size too large"}, // 33,554,433
        {{0xff, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, true, "ReadCompactSize(): size too large"},
        {{0xfd, 0x10, 0x00}, true, "non-canonical ReadCompactSize()"},
        {{0xfd, 0x01}, false, "DataStream::read(): end of data"},
    };
    for (const auto& tc : bad) {
        DataStream s{std::span<const uint8_t>{tc.prefix}};
        if (tc.items_follow) {
            for (const auto& inv : items(20)) s << inv;
        }
        // One old item gives the target a capacity of 1. After the failure it must be empty, and
        // the unchanged capacity shows that the announced count led to no allocation.
        std::vector<CInv> got{CInv{}};
        EXPECT_EQ(ExceptionText<std::ios_base::failure>([&] { UnserializeInvVector(s, got); }), tc.error);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(got.capacity(), 1u) << "nothing reserved";
    }
}

TEST(Protocol, ConnectionAndTransportNames)
{
    const std::pair<ConnectionType, const char*> conns[] = {
        {ConnectionType::INBOUND, "inbound"},
        {ConnectionType::OUTBOUND_FULL_RELAY, "outbound-full-relay"},
        {ConnectionType::MANUAL, "manual"},
        {ConnectionType::FEELER, "feeler"},
        {ConnectionType::BLOCK_RELAY_ONLY, "block-relay-only"},
        {ConnectionType::ADDR_FETCH, "addr-fetch"},
    };
    for (size_t i = 0; i < std::size(conns); ++i) {
        // Ties each enumerator's value to its place in the table, so reordering the enumeration
        // fails here even if the names still match.
        EXPECT_EQ(static_cast<size_t>(conns[i].first), i);
        EXPECT_EQ(ConnectionTypeAsString(conns[i].first), conns[i].second);
    }
    const std::pair<TransportProtocolType, const char*> transports[] = {
        {TransportProtocolType::DETECTING, "detecting"},
        {TransportProtocolType::V1, "v1"},
        {TransportProtocolType::V2, "v2"},
        {TransportProtocolType::V3, "v3"},
    };
    for (size_t i = 0; i < std::size(transports); ++i) {
        EXPECT_EQ(static_cast<size_t>(transports[i].first), i);
        EXPECT_EQ(TransportTypeAsString(transports[i].first), transports[i].second);
    }
}

TEST(ProtocolDeathTest, NamesOutsideTheEnumerations)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 6 and 4 are the first values past the ends of the two tables above, so they have to move
    // when an enumerator is appended.
    EXPECT_DEATH((void)ConnectionTypeAsString(static_cast<ConnectionType>(6)), "connection type out of range");
    EXPECT_DEATH((void)TransportTypeAsString(static_cast<TransportProtocolType>(4)), "transport type out of range");
}
