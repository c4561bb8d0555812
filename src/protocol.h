#ifndef TARNWICK_PROTOCOL_H
#define TARNWICK_PROTOCOL_H

#include <netaddress.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>
#include <util/time.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

class DataStream;

/** Names of the message types the node knows (at most 12 characters each). */
namespace NetMsgType {
inline constexpr const char* VERSION{"version"};
inline constexpr const char* VERACK{"verack"};
inline constexpr const char* ADDR{"addr"};
inline constexpr const char* ADDRV2{"addrv2"};
inline constexpr const char* SENDADDRV2{"sendaddrv2"};
inline constexpr const char* INV{"inv"};
inline constexpr const char* GETDATA{"getdata"};
inline constexpr const char* MERKLEBLOCK{"merkleblock"};
inline constexpr const char* GETBLOCKS{"getblocks"};
inline constexpr const char* GETHEADERS{"getheaders"};
inline constexpr const char* TX{"tx"};
inline constexpr const char* HEADERS{"headers"};
inline constexpr const char* BLOCK{"block"};
inline constexpr const char* GETADDR{"getaddr"};
inline constexpr const char* MEMPOOL{"mempool"};
inline constexpr const char* PING{"ping"};
inline constexpr const char* PONG{"pong"};
inline constexpr const char* NOTFOUND{"notfound"};
inline constexpr const char* FILTERLOAD{"filterload"};
inline constexpr const char* FILTERADD{"filteradd"};
inline constexpr const char* FILTERCLEAR{"filterclear"};
inline constexpr const char* SENDHEADERS{"sendheaders"};
inline constexpr const char* FEEFILTER{"feefilter"};
inline constexpr const char* SENDCMPCT{"sendcmpct"};
inline constexpr const char* CMPCTBLOCK{"cmpctblock"};
inline constexpr const char* GETBLOCKTXN{"getblocktxn"};
inline constexpr const char* BLOCKTXN{"blocktxn"};
inline constexpr const char* GETCFILTERS{"getcfilters"};
inline constexpr const char* CFILTER{"cfilter"};
inline constexpr const char* GETCFHEADERS{"getcfheaders"};
inline constexpr const char* CFHEADERS{"cfheaders"};
inline constexpr const char* GETCFCHECKPT{"getcfcheckpt"};
inline constexpr const char* CFCHECKPT{"cfcheckpt"};
inline constexpr const char* WTXIDRELAY{"wtxidrelay"};
inline constexpr const char* SENDTXRCNCL{"sendtxrcncl"};
} // namespace NetMsgType

/** Every message type the node knows, in a fixed order (per-type byte counters follow it). */
inline const std::array<std::string, 35> KNOWN_MESSAGE_TYPES{
    NetMsgType::VERSION, NetMsgType::VERACK, NetMsgType::ADDR, NetMsgType::ADDRV2, NetMsgType::SENDADDRV2,
    NetMsgType::INV, NetMsgType::GETDATA, NetMsgType::MERKLEBLOCK, NetMsgType::GETBLOCKS, NetMsgType::GETHEADERS,
    NetMsgType::TX, NetMsgType::HEADERS, NetMsgType::BLOCK, NetMsgType::GETADDR, NetMsgType::MEMPOOL,
    NetMsgType::PING, NetMsgType::PONG, NetMsgType::NOTFOUND, NetMsgType::FILTERLOAD, NetMsgType::FILTERADD,
    NetMsgType::FILTERCLEAR, NetMsgType::SENDHEADERS, NetMsgType::FEEFILTER, NetMsgType::SENDCMPCT,
    NetMsgType::CMPCTBLOCK, NetMsgType::GETBLOCKTXN, NetMsgType::BLOCKTXN, NetMsgType::GETCFILTERS,
    NetMsgType::CFILTER, NetMsgType::GETCFHEADERS, NetMsgType::CFHEADERS, NetMsgType::GETCFCHECKPT,
    NetMsgType::CFCHECKPT, NetMsgType::WTXIDRELAY, NetMsgType::SENDTXRCNCL,
};

/** The per-type byte counters' bucket for every type outside KNOWN_MESSAGE_TYPES. */
inline const std::string MESSAGE_TYPE_OTHER{"*other*"};

/** Service bits a node advertises and address records carry. */
enum ServiceFlags : uint64_t {
    NODE_NONE = 0,
    NODE_NETWORK = (1 << 0),
    NODE_BLOOM = (1 << 2),
    NODE_WITNESS = (1 << 3),
    NODE_COMPACT_FILTERS = (1 << 6),
    NODE_NETWORK_LIMITED = (1 << 10),
    NODE_P2P_V2 = (1 << 11),
    NODE_P2P_V3 = (1 << 14),
    NODE_BLAKE2B = (1 << 28),
};

/** Display names of the set bits, lowest bit first; bits without a name read "UNKNOWN[2^n]". */
std::vector<std::string> ServiceFlagNames(uint64_t flags);

/** Inventory types: the low 30 bits are the base type, bit 30 marks witness data, bit 31 is unused. */
enum GetDataMsg : uint32_t {
    INV_UNDEFINED = 0,
    INV_TX = 1,
    INV_BLOCK = 2,
    INV_FILTERED_BLOCK = 3,
    INV_CMPCT_BLOCK = 4,
    INV_WTX = 5,
    INV_WITNESS_FLAG = 1u << 30,
    INV_WITNESS_TX = INV_TX | INV_WITNESS_FLAG,
    INV_WITNESS_BLOCK = INV_BLOCK | INV_WITNESS_FLAG,
};

/** An inventory item: announces or requests a transaction or block by hash. 36 bytes on the wire. */
class CInv
{
public:
    uint32_t type{0};
    uint256 hash;

    CInv() = default;
    CInv(uint32_t type_in, const uint256& hash_in) : type{type_in}, hash{hash_in} {}

    SERIALIZE_METHODS(CInv, obj) { READWRITE(obj.type, obj.hash); }

    friend bool operator==(const CInv& a, const CInv& b) { return a.type == b.type && a.hash == b.hash; }

    /** "witness-" for the witness flag, then the base type's name; throws std::out_of_range for a
     *  base type without one. */
    std::string GetMessageType() const;
    /** Message type and hash; "0x%08x <hash>" when the type has no name. */
    std::string ToString() const;

    /** Whether the item names a transaction by txid or wtxid (the types ToGenTxid accepts). */
    bool IsGenTxMsg() const { return type == INV_TX || type == INV_WTX || type == INV_WITNESS_TX; }
};

/** The transaction identifier an inventory item names; the item must satisfy IsGenTxMsg. */
GenTxid ToGenTxid(const CInv& inv);

/** Items per batch of UnserializeInvVector: 138,888 x 36 bytes stays just under 5,000,000 bytes. */
inline constexpr size_t INV_VECTOR_BATCH{138888};

/** Clears v and reads a count and that many items. Room is reserved one batch at a time, so a peer
 *  that announces a large count costs memory only in step with the bytes it actually sends. */
void UnserializeInvVector(DataStream& s, std::vector<CInv>& v);

/** A service with the time it was last seen and the services it offers, as peers exchange them. */
class CAddress : public CService
{
    static constexpr std::chrono::seconds TIME_INIT{100000000};

    /** The version word of the disk form: its low 19 bits are not read. */
    static constexpr uint32_t DISK_VERSION_INIT{220000};
    static constexpr uint32_t DISK_VERSION_IGNORE_MASK{0b00000000'00000111'11111111'11111111};
    /** Set in the disk version word when the body uses the addrv2 encoding. */
    static constexpr uint32_t DISK_VERSION_ADDRV2{1 << 29};
    static_assert((DISK_VERSION_INIT & ~DISK_VERSION_IGNORE_MASK) == 0);
    static_assert((DISK_VERSION_ADDRV2 & DISK_VERSION_IGNORE_MASK) == 0);

public:
    CAddress() : CService{} {}
    CAddress(CService ip, ServiceFlags services) : CService{ip}, nServices{services} {}
    CAddress(CService ip, ServiceFlags services, NodeSeconds time) : CService{ip}, nTime{time}, nServices{services} {}

    enum class Format {
        Disk,    //!< peers file and anchors: with a version word
        Network, //!< "addr" and "addrv2" entries
    };
    struct SerParams : CNetAddr::SerParams {
        const Format fmt;
        SER_PARAMS_OPFUNC
    };
    static constexpr SerParams V1_NETWORK{{CNetAddr::Encoding::V1}, Format::Network};
    static constexpr SerParams V2_NETWORK{{CNetAddr::Encoding::V2}, Format::Network};
    static constexpr SerParams V1_DISK{{CNetAddr::Encoding::V1}, Format::Disk};
    static constexpr SerParams V2_DISK{{CNetAddr::Encoding::V2}, Format::Disk};

    /** The last time the address was seen. */
    NodeSeconds nTime{TIME_INIT};
    ServiceFlags nServices{NODE_NONE};

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const auto& params = s.template GetParams<SerParams>();
        const bool use_v2 = params.enc == CNetAddr::Encoding::V2;
        if (params.fmt == Format::Disk) {
            const uint32_t version = DISK_VERSION_INIT | (use_v2 ? DISK_VERSION_ADDRV2 : 0);
            ::Serialize(s, version);
        }
        // Times outside 32 bits are cut to their low 32 bits.
        ::Serialize(s, static_cast<uint32_t>(nTime.time_since_epoch().count()));
        if (use_v2) {
            WriteCompactSize(s, static_cast<uint64_t>(nServices));
        } else {
            ::Serialize(s, static_cast<uint64_t>(nServices));
        }
        ::Serialize(s, (use_v2 ? CNetAddr::V2 : CNetAddr::V1)(AsBase<CService>(*this)));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const auto& params = s.template GetParams<SerParams>();
        bool use_v2 = params.enc == CNetAddr::Encoding::V2;
        if (params.fmt == Format::Disk) {
            uint32_t version;
            ::Unserialize(s, version);
            version &= ~DISK_VERSION_IGNORE_MASK;
            if (version == 0) {
                use_v2 = false;
            } else if (version == DISK_VERSION_ADDRV2 && use_v2) {
                use_v2 = true;
            } else {
                throw StreamError("Unsupported CAddress disk format version");
            }
        }
        uint32_t time;
        ::Unserialize(s, time);
        uint64_t services;
        if (use_v2) {
            services = ReadCompactSize(s, /*range_check=*/false);
        } else {
            ::Unserialize(s, services);
        }
        CService service;
        ::Unserialize(s, (use_v2 ? CNetAddr::V2 : CNetAddr::V1)(service));
        // Assigned only once the whole entry has been read.
        nTime = NodeSeconds{std::chrono::seconds{time}};
        nServices = static_cast<ServiceFlags>(services);
        static_cast<CService&>(*this) = service;
    }

    friend bool operator==(const CAddress& a, const CAddress& b)
    {
        return a.nTime == b.nTime && a.nServices == b.nServices &&
               static_cast<const CService&>(a) == static_cast<const CService&>(b);
    }
};

#endif // TARNWICK_PROTOCOL_H
