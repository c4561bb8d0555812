// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_WALLETUTIL_H
#define TARNWICK_WALLET_WALLETUTIL_H

#include <outputtype.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <serialize.h>
#include <uint256.h>
#include <util/check.h>
#include <util/fs.h>

#include <cstdint>
#include <memory>
#include <string>

/**
 * The wallets directory: -walletdir when it is set (the empty path when that names no existing
 * directory), else the network's data directory's "wallets" subdirectory when there is one, else the
 * network's data directory. Creates nothing; reporting a bad -walletdir is left to the start-up checks.
 */
fs::path GetWalletDir();

namespace wallet {

/** The known wallet versions. A wallet records its version; legacy features need a minimum one. */
enum WalletFeature : int32_t {
    FEATURE_BASE = 10500,             //!< lowest known version
    FEATURE_ENCRYPTION = 40000,       //!< an encrypted wallet's minimum version
    FEATURE_COMPRESSED_KEYS = 60000,  //!< new legacy keys compressed from here on
    FEATURE_HD = 130000,              //!< hierarchical derivation of legacy wallets
    FEATURE_HD_SPLIT = 139900,        //!< separate change chain of legacy HD wallets
    FEATURE_PRE_LATEST = 159900,
    FEATURE_LATEST = 169900,          //!< given to new wallets; a higher one is refused at loading
};

/** Whether a wallet of wallet_version has the feature of feature_version. */
bool IsWalletFeatureSupported(int wallet_version, int feature_version);
/** The highest known version not above version; 0 when version is below every known one. */
WalletFeature ClosestWalletFeature(int version);

/** A descriptor as a wallet keeps it: with its id, creation time, derived range and key cache. */
struct WalletDescriptor {
    std::shared_ptr<Descriptor> descriptor;
    uint256 id;
    int64_t creation_time{0}; //!< seconds since the epoch
    int32_t range_start{0};   //!< first derived position
    int32_t range_end{0};     //!< one past the last derived position
    int32_t next_index{0};    //!< the next position to hand out
    DescriptorCache cache;

    /**
     * Sets descriptor and id from stored text, which must carry its checksum and give exactly one
     * descriptor. Throws StreamError ("Invalid descriptor: " and the parse error, or the multipath
     * refusal) so that a record holding such text fails like any malformed value.
     */
    void DeserializeDescriptor(std::string_view text);

    //! The "walletdescriptor" value: public text with checksum, creation time, next index, then the range.
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << Assert(descriptor)->ToString() << static_cast<uint64_t>(creation_time) << next_index << range_start << range_end;
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::string text;
        uint64_t time{0};
        s >> text >> time >> next_index >> range_start >> range_end;
        creation_time = static_cast<int64_t>(time);
        DeserializeDescriptor(text);
    }
};

/**
 * The default descriptor text of an output type over an extended public key, receiving or (internal)
 * change: the type's function, the key, purpose/coin/account steps ("h" for hardened), the chain step
 * and the range; no checksum. The unknown output type is a programming error.
 */
std::string DefaultDescriptorText(const CExtPubKey& xpub, OutputType type, bool internal);

/**
 * The default descriptor of an output type over an extended public key (see DefaultDescriptorText),
 * parsed, with its id, created now, range 0 to 0, next index 0 and an empty cache. The unknown output
 * type is a programming error.
 */
WalletDescriptor GenerateWalletDescriptor(const CExtPubKey& xpub, OutputType type, bool internal);

} // namespace wallet

#endif // TARNWICK_WALLET_WALLETUTIL_H
