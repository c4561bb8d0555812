#ifndef TARNWICK_PROTOCOL_H
#define TARNWICK_PROTOCOL_H

#include <netaddress.h>
#include <serialize.h>
#include <util/time.h>

#include <cstdint>
#include <limits>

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
