// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/walletutil.h>

#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/time.h>

#include <array>
#include <utility>
#include <vector>
#include <system_error>

fs::path GetWalletDir()
{
    std::error_code ec;
    if (g_args_manager.HasSetting("-walletdir")) {
        fs::path path{g_args_manager.GetPath("-walletdir")};
        if (!fs::is_directory(path, ec)) path.clear();
        return path;
    }
    fs::path path{g_args_manager.DataDirPath(/*net_specific=*/true)};
    if (fs::is_directory(path / "wallets", ec)) path /= "wallets";
    return path;
}

namespace wallet {

const std::map<std::string, WalletFlags> WALLET_FLAG_NAMES{
    {"avoid_reuse", WALLET_FLAG_AVOID_ADDRESS_REUSE},
    {"blank", WALLET_FLAG_BLANK_WALLET},
    {"descriptor_wallet", WALLET_FLAG_DESCRIPTORS},
    {"disable_private_keys", WALLET_FLAG_DISABLE_PRIVATE_KEYS},
    {"external_signer", WALLET_FLAG_EXTERNAL_SIGNER},
    {"key_origin_metadata", WALLET_FLAG_KEY_ORIGINS_UPGRADED},
    {"last_hardened_xpub_cached", WALLET_FLAG_HARDENED_XPUBS_CACHED},
};

const std::map<WalletFlags, std::string> WALLET_FLAG_CAVEAT_TEXTS{
    {WALLET_FLAG_AVOID_ADDRESS_REUSE,
     "You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this is done, "
     "some destinations may be considered unused, even if the opposite is the case."},
    {WALLET_FLAG_EXTERNAL_SIGNER,
     "Wallet must be unloaded and loaded for change to take effect. The ability to toggle this flag may be removed in "
     "a future update."},
};

bool IsWalletFeatureSupported(int wallet_version, int feature_version)
{
    return wallet_version >= feature_version;
}

WalletFeature ClosestWalletFeature(int version)
{
    static constexpr std::array<WalletFeature, 7> NEWEST_FIRST{FEATURE_LATEST, FEATURE_PRE_LATEST, FEATURE_HD_SPLIT,
                                                               FEATURE_HD, FEATURE_COMPRESSED_KEYS, FEATURE_ENCRYPTION,
                                                               FEATURE_BASE};
    for (const WalletFeature feature : NEWEST_FIRST) {
        if (version >= feature) return feature;
    }
    return static_cast<WalletFeature>(0);
}

namespace {

/** The function text that opens a type's default descriptor, and its purpose step. */
struct DescriptorShape {
    const char* prefix;
    const char* purpose;
};

DescriptorShape ShapeOf(OutputType type)
{
    switch (type) {
    case OutputType::LEGACY: return {"pkh(", "/44h"};
    case OutputType::P2SH_SEGWIT: return {"sh(wpkh(", "/49h"};
    case OutputType::BECH32: return {"wpkh(", "/84h"};
    case OutputType::BECH32M: return {"tr(", "/86h"};
    case OutputType::MLDSA87: return {"mldsa87(", "/87h"};
    case OutputType::MLDSA44: return {"mldsa(", "/44h"};
    case OutputType::UNKNOWN: break;
    }
    Assert(false);
    return {"", ""};
}

} // namespace

std::string DefaultDescriptorText(const CExtPubKey& xpub, OutputType type, bool internal)
{
    const DescriptorShape shape{ShapeOf(type)};
    std::string text{shape.prefix};
    text += EncodeExtendedPubKey(xpub);
    text += shape.purpose;
    text += Params().GetChainType() == ChainType::MAIN ? "/0h" : "/1h";
    text += "/0h";
    text += internal ? "/1" : "/0";
    text += "/*)";
    if (type == OutputType::P2SH_SEGWIT) text += ")";
    return text;
}

void WalletDescriptor::DeserializeDescriptor(std::string_view text)
{
    FlatSigningProvider keys;
    std::string error;
    std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/true)};
    if (parsed.empty()) throw StreamError{"Invalid descriptor: " + error};
    if (parsed.size() > 1) throw StreamError{"Can't load a multipath descriptor from databases"};
    descriptor = std::move(parsed.front());
    id = DescriptorIdHash(*descriptor);
}

WalletDescriptor GenerateWalletDescriptor(const CExtPubKey& xpub, OutputType type, bool internal)
{
    WalletDescriptor generated;
    generated.creation_time = GetTimeSeconds();
    const std::string text{DefaultDescriptorText(xpub, type, internal)};
    FlatSigningProvider keys;
    std::string error;
    std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
    // The text of a valid extended key always parses.
    Assert(!parsed.empty());
    generated.descriptor = std::move(parsed.front());
    generated.id = DescriptorIdHash(*generated.descriptor);
    return generated;
}

} // namespace wallet
