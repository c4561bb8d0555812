// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <protocol.h>

#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <stdexcept>

namespace {
/** Display name of one service bit, or nullptr for a bit without one. */
const char* ServiceBitName(unsigned bit)
{
    switch (bit) {
    case 0: return "NETWORK";
    case 2: return "BLOOM";
    case 3: return "WITNESS";
    case 6: return "COMPACT_FILTERS";
    case 10: return "NETWORK_LIMITED";
    case 11: return "P2P_V2";
    case 12: return "UTREEXO";
    case 13: return "UTREEXO_ARCHIVE";
    case 14: return "P2P_V3";
    // Several bits named here, such as 12, 24 and 29, have no ServiceFlags enumerator; their names
    // serve display only.
    case 24: return "UTREEXO_TMP?";
    case 26: return "REPLACE_BY_FEE?";
    case 27: return "REDUCED_DATA?";
    case 28: return "BLAKE2B?";
    case 29: return "MALICIOUS?";
    }
    return nullptr;
}
} // namespace

std::vector<std::string> ServiceFlagNames(uint64_t flags)
{
    std::vector<std::string> names;
    for (unsigned bit = 0; bit < 64; ++bit) {
        // The one is 64 bits wide because the shift reaches 63, which would be undefined for a
        // plain int.
        if (!(flags & (uint64_t{1} << bit))) continue;
        const char* name = ServiceBitName(bit);
        // Flags 0x0b (bits 0, 1 and 3) give "NETWORK", "UNKNOWN[2^1]", "WITNESS".
        names.emplace_back(name ? std::string{name} : strprintf("UNKNOWN[2^%u]", bit));
    }
    return names;
}

std::string CInv::GetMessageType() const
{
    std::string prefix;
    // The mask below drops this flag, so 0x40000001 is matched as INV_TX and reads "witness-tx".
    if (type & INV_WITNESS_FLAG) prefix = "witness-";
    // Bit 31 takes no part in naming.
    switch (type & 0x3FFFFFFF) {
    case INV_TX: return prefix + NetMsgType::TX;
    case INV_BLOCK: return prefix + NetMsgType::BLOCK;
    case INV_FILTERED_BLOCK: return prefix + NetMsgType::MERKLEBLOCK;
    case INV_CMPCT_BLOCK: return prefix + NetMsgType::CMPCTBLOCK;
    case INV_WTX: return prefix + "wtx";
    }
    // INV_UNDEFINED ends here too, as does any base type above 5.
    throw std::out_of_range(strprintf("CInv::GetMessageType(): type=%d unknown type", type));
}

std::string CInv::ToString() const
{
    try {
        return strprintf("%s %s", GetMessageType(), hash.ToString());
    } catch (const std::out_of_range&) {
        return strprintf("0x%08x %s", type, hash.ToString());
    }
}

GenTxid ToGenTxid(const CInv& inv)
{
    Assert(inv.IsGenTxMsg());
    // INV_WITNESS_TX takes the txid branch: its flag concerns witness data, while the hash is
    // still a txid. The result no longer shows that the flag was set.
    return inv.type == INV_WTX ? GenTxid::Wtxid(inv.hash) : GenTxid::Txid(inv.hash);
}

void UnserializeInvVector(DataStream& s, std::vector<CInv>& v)
{
    // The vector's size is the loop counter below, so leftover items would be counted as read.
    v.clear();
    const uint64_t count = ReadCompactSize(s, /*range_check=*/true);
    while (v.size() < count) {
        // The last batch is cut to what remains: a count of 300,000 gives targets 138,888, 277,776
        // and 300,000.
        const size_t target = v.size() + static_cast<size_t>(std::min<uint64_t>(INV_VECTOR_BATCH, count - v.size()));
        v.reserve(target);
        while (v.size() < target) {
            CInv inv;
            // If this read throws, v keeps the items read before it.
            s >> inv;
            v.push_back(inv);
        }
    }
}
