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
#include <map>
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

/**
 * The bits of a wallet's flag word. Bits 0 to 31 may be ignored by software that does not know them;
 * bits 32 and above must be understood to open the wallet.
 */
enum WalletFlags : uint64_t {
    //! Coins are told apart by whether their address was already spent from; spending avoids reused ones.
    WALLET_FLAG_AVOID_ADDRESS_REUSE = (1ULL << 0),
    //! The legacy key metadata already carries key origins (a one-time upgrade).
    WALLET_FLAG_KEY_ORIGINS_UPGRADED = (1ULL << 1),
    //! The descriptor caches already hold the last hardened extended public keys (a one-time upgrade).
    WALLET_FLAG_HARDENED_XPUBS_CACHED = (1ULL << 2),
    //! The wallet never holds private keys (watch-only).
    WALLET_FLAG_DISABLE_PRIVATE_KEYS = (1ULL << 32),
    //! Created without seed, keys or scripts; cleared when a key manager first stores keys or a seed.
    WALLET_FLAG_BLANK_WALLET = (1ULL << 33),
    //! The wallet uses descriptor key managers; without it the wallet is a legacy wallet.
    WALLET_FLAG_DESCRIPTORS = (1ULL << 34),
    //! Private keys live on an external signer.
    WALLET_FLAG_EXTERNAL_SIGNER = (1ULL << 35),
};

//! The union of every assigned flag.
constexpr uint64_t KNOWN_WALLET_FLAGS{WALLET_FLAG_AVOID_ADDRESS_REUSE | WALLET_FLAG_KEY_ORIGINS_UPGRADED |
                                      WALLET_FLAG_HARDENED_XPUBS_CACHED | WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                                      WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER};
//! The only flags that may be set or cleared on an existing wallet.
constexpr uint64_t CHANGEABLE_WALLET_FLAGS{WALLET_FLAG_AVOID_ADDRESS_REUSE | WALLET_FLAG_EXTERNAL_SIGNER};
//! The flags a wallet must understand: the upper half of the word.
constexpr uint64_t MANDATORY_WALLET_FLAGS_MASK{0xFFFFFFFF00000000ULL};

/** Whether a stored flag word may be opened: its upper half holds only known flags (no bit at or
 *  above bit 36); unknown bits of the lower half are allowed and kept. */
constexpr bool IsAcceptableWalletFlagWord(uint64_t flags)
{
    return (flags & MANDATORY_WALLET_FLAGS_MASK & ~KNOWN_WALLET_FLAGS) == 0;
}

//! The flags by the names the wallet commands use, ordered by name.
extern const std::map<std::string, WalletFlags> WALLET_FLAG_NAMES;
//! The warning given when a flag is turned on, ordered by bit; flags without one are absent.
extern const std::map<WalletFlags, std::string> WALLET_FLAG_CAVEAT_TEXTS;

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
