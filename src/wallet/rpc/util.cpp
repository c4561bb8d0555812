// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/util.h>

#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/translation.h>
#include <util/url.h>
#include <wallet/context.h>
#include <wallet/wallet.h>

#include <string_view>
#include <utility>

namespace wallet {

// Helpers that wallet commands call to find the wallet a request acts on, read arguments, build
// JSON-RPC errors and add shared members to results. Wallet selection starts from the request's
// URI: GetWalletNameFromEndpoint extracts a name, then GetWalletForJSONRPCRequest applies the
// caller's restriction before it tries the named wallet or the default one. Errors are made as
// UniValue objects; some helpers throw them, others return them for the caller to throw. No state
// is kept between calls: the texts and the result description are constants, and descriptor texts
// are cached only in a map that the caller owns.
const std::string UNLOCK_REQUIRED_HELP_TEXT{
    "\nRequires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n"};
const std::string WALLET_ENDPOINT_BASE{"/wallet/"};

const RPCResult LAST_PROCESSED_BLOCK_RESULT{
    RPCResult::Type::OBJ, "lastprocessedblock", "hash and height of the block this information was generated on",
    {
        {RPCResult::Type::STR_HEX, "hash", "hash of the block this information was generated on"},
        {RPCResult::Type::NUM, "height", "height of the block this information was generated on"},
    }};

namespace {

const std::string NO_WALLET_LOADED_TEXT{
    "No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. (Note: A default wallet "
    "is no longer automatically created)"};
const std::string WALLET_NOT_LOADED_TEXT{"Requested wallet does not exist or is not loaded"};

/** The -18 error for a wallet the caller cannot reach: named when the call came through an endpoint. */
UniValue WalletNotFoundError(bool endpoint)
{
    return MakeJsonRpcError(RPC_WALLET_NOT_FOUND, endpoint ? WALLET_NOT_LOADED_TEXT : NO_WALLET_LOADED_TEXT);
}

/** The wallet of a caller restricted to the one named `allowed` ("-": none). */
std::shared_ptr<CWallet> RestrictedWallet(WalletContext& context, const std::string& allowed,
                                          const std::optional<std::string>& endpoint_name)
{
    // Presence counts, not content: the path "/wallet/" yields an empty name, which is still an
    // endpoint and is compared with the allowed name below.
    const bool endpoint{endpoint_name.has_value()};
    // Tested before any lookup, so a restriction of "-" never reaches a wallet, not even one with
    // that name.
    if (allowed == "-") throw WalletNotFoundError(endpoint);
    // The error equals the one for a wallet that is not loaded, so the reply does not tell a
    // restricted caller whether the other wallet exists.
    if (endpoint && *endpoint_name != allowed) throw WalletNotFoundError(endpoint);
    // The allowed wallet is reached even while others are loaded.
    std::shared_ptr<CWallet> wallet{GetWallet(context, allowed)};
    if (!wallet) throw WalletNotFoundError(endpoint);
    return wallet;
}

} // namespace

void EnsureValidWalletName(const std::string& name)
{
    if (!IsValidWalletName(name)) throw MakeJsonRpcError(RPC_WALLET_ERROR, InvalidWalletNameError(name).original);
}

void EnsureValidFileName(const std::string& name)
{
    if (name.find('\0') != std::string::npos) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid file name: it holds a NUL character");
    }
}

bool GetWalletNameFromEndpoint(const JSONRPCRequest& request, std::string& wallet_name)
{
    const std::string_view path{request.URI};
    // The prefix is compared before decoding, so "/wallet%2Fa" is not an endpoint path, while
    // "/wallet/my%20w" names the wallet "my w".
    if (!path.starts_with(WALLET_ENDPOINT_BASE)) return false;
    // "%00" decodes to a NUL.
    std::string name{UrlDecode(path.substr(WALLET_ENDPOINT_BASE.size()))};
    // Must follow the decoding, which is what can produce the NUL, and precede the assignment, so
    // that a refused name leaves wallet_name untouched.
    EnsureValidWalletName(name);
    wallet_name = std::move(name);
    return true;
}

std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request)
{
    CHECK_NONFATAL(request.mode == JSONRPCRequest::EXECUTE);
    WalletContext& context{EnsureWalletContext(request.context)};

    std::optional<std::string> endpoint_name;
    // A malformed name in the path throws here, before the restriction is consulted, so a
    // restricted caller also gets -4 for it rather than -18.
    if (std::string name; GetWalletNameFromEndpoint(request, name)) endpoint_name = std::move(name);
    // Has to come before the lookups below: returning from this branch keeps a restricted caller
    // away from the default wallet.
    if (std::string allowed; request.GetWalletRestriction(allowed)) {
        return RestrictedWallet(context, allowed, endpoint_name);
    }

    if (endpoint_name) {
        std::shared_ptr<CWallet> wallet{GetWallet(context, *endpoint_name)};
        if (!wallet) throw WalletNotFoundError(/*endpoint=*/true);
        return wallet;
    }
    size_t count{0};
    // A null result covers both no wallet and several, and count tells them apart: 0 gives -18, 2
    // gives -19.
    std::shared_ptr<CWallet> wallet{GetDefaultWallet(context, count)};
    if (wallet) return wallet;
    if (count == 0) throw WalletNotFoundError(/*endpoint=*/false);
    throw MakeJsonRpcError(RPC_WALLET_NOT_SPECIFIED,
                           "Multiple wallets are loaded. Please select which wallet to use by requesting the RPC "
                           "through the /wallet/<walletname> URI path.");
}

WalletContext& EnsureWalletContext(const std::any& context)
{
    // Only the exact pointer type counts: any other value, or a null pointer, holds no context.
    WalletContext* const* held{std::any_cast<WalletContext*>(&context)};
    // The pointer form of any_cast yields null on a type mismatch instead of throwing, so held
    // must be tested before it is dereferenced.
    if (!held || !*held) throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Wallet context not found");
    return **held;
}

std::string ResolveWalletNameArgument(const JSONRPCRequest& request, const std::optional<std::string>& wallet_name)
{
    if (std::string endpoint_name; GetWalletNameFromEndpoint(request, endpoint_name)) {
        // With the endpoint naming "a", an argument "b" fails, while an argument "a" or none at
        // all resolves to "a".
        if (wallet_name && *wallet_name != endpoint_name) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                   "The RPC endpoint wallet and the wallet name parameter specify different wallets");
        }
        return endpoint_name;
    }
    if (!wallet_name) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                               "Either the RPC endpoint wallet or the wallet name parameter must be provided");
    }
    // Only the argument needs this check, as an endpoint name was already validated when it was
    // extracted.
    EnsureValidWalletName(*wallet_name);
    return *wallet_name;
}

void HandleWalletError(const std::shared_ptr<CWallet>& wallet, DatabaseStatus status, const bilingual_str& error)
{
    if (wallet) return;
    RPCErrorCode code{RPC_WALLET_ERROR};
    switch (status) {
    case DatabaseStatus::FAILED_BAD_FORMAT:
    case DatabaseStatus::FAILED_NOT_FOUND:
        code = RPC_WALLET_NOT_FOUND;
        break;
    case DatabaseStatus::FAILED_ALREADY_LOADED:
        code = RPC_WALLET_ALREADY_LOADED;
        break;
    case DatabaseStatus::FAILED_ALREADY_EXISTS:
        code = RPC_WALLET_ALREADY_EXISTS;
        break;
    case DatabaseStatus::FAILED_INVALID_BACKUP_FILE:
        code = RPC_INVALID_PARAMETER;
        break;
    default:
        // Creation, loading, verification and encryption failures, a bad path and anything else.
        break;
    }
    // Reached for every status once the wallet is null; a status without its own case above goes
    // out as -4.
    throw MakeJsonRpcError(code, error.original);
}

// Tests the state at this moment only; nothing here keeps the wallet unlocked afterwards.
void EnsureWalletIsUnlocked(const CWallet& wallet)
{
    if (wallet.IsLocked()) {
        throw MakeJsonRpcError(RPC_WALLET_UNLOCK_NEEDED, "Error: Please enter the wallet passphrase with walletpassphrase first.");
    }
}

UniValue NotStoredError(const CWallet& wallet, const WriteFailureWatch& watch, const std::string& what)
{
    return MakeJsonRpcError(RPC_WALLET_ERROR, "Error: " + what + " could not be stored: " + watch.FailureText(wallet.GetDisplayName()));
}

// The watch has to exist before the writes it is meant to cover, and this call has to come after
// them.
void EnsureStored(const CWallet& wallet, const WriteFailureWatch& watch, const std::string& what)
{
    if (watch.Failed()) throw NotStoredError(wallet, watch, what);
}

SecureString PassphraseFromRequest(const std::string& text)
{
    SecureString passphrase;
    passphrase.reserve(100);
    // Copied by pointer and length because the two string types differ in their allocator. A text
    // longer than the reserved room is still taken whole.
    passphrase.assign(text.data(), text.size());
    return passphrase;
}

namespace {
UniValue LegacyOnlyError()
{
    return MakeJsonRpcError(RPC_WALLET_ERROR, "Only legacy wallets are supported by this command");
}
} // namespace

LegacyScriptPubKeyMan& EnsureLegacyScriptPubKeyMan(CWallet& wallet, bool create)
{
    LegacyScriptPubKeyMan* manager{wallet.GetLegacyScriptPubKeyMan()};
    // Creation is tried only when the lookup found nothing, and it may itself yield null, so the
    // check below serves both routes.
    if (!manager && create) manager = wallet.GetOrCreateLegacyScriptPubKeyMan();
    if (!manager) throw LegacyOnlyError();
    return *manager;
}

const LegacyScriptPubKeyMan& EnsureConstLegacyScriptPubKeyMan(const CWallet& wallet)
{
    const LegacyScriptPubKeyMan* manager{wallet.GetLegacyScriptPubKeyMan()};
    if (!manager) throw LegacyOnlyError();
    return *manager;
}

// Does not test whether expansion failed: an error object comes back in either case, so call it
// only after a failure.
UniValue DescriptorExpandError(const FlatSigningProvider& expanded)
{
    if (!expanded.mldsa_pending.empty()) {
        return MakeJsonRpcError(RPC_WALLET_ERROR,
                                "ML-DSA descriptors need their private keys to derive addresses; import them with their private keys");
    }
    return MakeJsonRpcError(RPC_WALLET_ERROR, "Cannot expand descriptor. Probably because of hardened derivations without private keys provided");
}

std::string ParseLabel(const UniValue& value)
{
    // An omitted label and an explicit empty one both give "", so callers cannot tell them apart
    // afterwards.
    if (value.isNull()) return "";
    const std::string& label{value.get_str()};
    // Only the exact text "*" is refused; a label such as "a*" passes.
    if (label == "*") throw MakeJsonRpcError(RPC_WALLET_INVALID_LABEL_NAME, "Invalid label name");
    return label;
}

bool GetAvoidReuseFlag(const CWallet& wallet, const UniValue& param)
{
    const bool can_avoid_reuse{wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_ADDRESS_REUSE)};
    if (param.isNull()) return can_avoid_reuse;
    const bool avoid_reuse{param.get_bool()};
    // Only an explicit true depends on the wallet's flag. An explicit false is accepted on any
    // wallet and overrides a set flag.
    if (avoid_reuse && !can_avoid_reuse) {
        throw MakeJsonRpcError(RPC_WALLET_ERROR, "wallet does not have the \"avoid reuse\" feature enabled");
    }
    return avoid_reuse;
}

bool ParseIncludeWatchonly(const UniValue& param, const CWallet& wallet)
{
    // A wallet without private keys holds nothing but watch-only entries, so it shows them by default.
    if (param.isNull()) return wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    return param.get_bool();
}

// Hash and height come from two separate calls; the wallet lock held across both makes them
// describe the same block.
void PushLastProcessedBlock(UniValue& entry, const CWallet& wallet)
{
    UniValue block{UniValue::VOBJ};
    block.pushKV("hash", wallet.GetLastBlockHash().GetHex());
    block.pushKV("height", wallet.GetLastBlockHeight());
    entry.pushKV("lastprocessedblock", std::move(block));
}

void PushParentDescriptors(const CWallet& wallet, const CScript& script, UniValue& entry, DescriptorTextCache* texts)
{
    UniValue parent_descs{UniValue::VARR};
    for (const WalletDescriptor& desc : wallet.GetParentDescriptors(script)) {
        if (!texts) {
            parent_descs.push_back(desc.descriptor->ToString(/*compat_format=*/false));
            continue;
        }
        // One lookup serves both cases: a new id gets an empty slot to fill, a known id returns
        // its stored text. If two entries share a descriptor, the first call writes the text and
        // the second only reads it.
        const auto [it, inserted]{texts->try_emplace(desc.id)};
        if (inserted) it->second = desc.descriptor->ToString(/*compat_format=*/false);
        parent_descs.push_back(it->second);
    }
    entry.pushKV("parent_descs", std::move(parent_descs));
}

} // namespace wallet
