// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_RPC_UTIL_H
#define TARNWICK_WALLET_RPC_UTIL_H

#include <outputtype.h>
#include <rpc/util.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

class FlatSigningProvider;
class JSONRPCRequest;
struct bilingual_str;

namespace wallet {
struct WalletContext;

// Tables shared by the wallet commands. They are complete after static initialisation and never
// change, so any thread may read them without a lock.

//! The "lastprocessedblock" result element, as the commands that report it describe it.
extern const RPCResult LAST_PROCESSED_BLOCK_RESULT;
//! Unit names of help texts: the coin, and its smallest unit.
inline const std::string& CURRENCY_UNIT_NAME{CURRENCY_UNIT};
inline const std::string& CURRENCY_ATOM_NAME{CURRENCY_ATOM};
//! The output types a legacy key manager serves; the wallet registers one for exactly these.
inline const std::set<OutputType>& LEGACY_MANAGER_OUTPUT_TYPES{LEGACY_OUTPUT_TYPES};
//! Appended to the description of every command that may need the wallet unlocked.
extern const std::string UNLOCK_REQUIRED_HELP_TEXT;
/** The output types that address_type and change_type arguments accept (those ParseOutputType names). */
inline constexpr char OUTPUT_TYPE_OPTIONS_HELP_TEXT[]{
    "Options are \"mldsa87\", \"mldsa44\", and \"bech32\". \"segwit\" is accepted as an alias for bech32."};
//! A request whose URI path starts with this (byte for byte) is addressed to one wallet.
extern const std::string WALLET_ENDPOINT_BASE;

// Finding the wallet a request acts on. Every failure is thrown as a JSON-RPC error object.

/** -4 with the invalid wallet name message when the name cannot name a wallet (a NUL in it), before
 *  anything is looked up or a path is formed. */
void EnsureValidWalletName(const std::string& name);
/** -8 when a file name given by the caller holds a NUL, which would end it early at the file system. */
void EnsureValidFileName(const std::string& name);

/** True when the request's path starts with the wallet endpoint; the name is then the rest of the
 *  path, percent-decoded (empty: the unnamed wallet), and must be a valid wallet name (else -4, as
 *  EnsureValidWalletName). False, name untouched, otherwise. */
bool GetWalletNameFromEndpoint(const JSONRPCRequest& request, std::string& wallet_name);

/**
 * The wallet the request acts on: the endpoint's or, without one, the only loaded wallet; a caller
 * restricted to one wallet reaches that wallet only, and "-" none. Never null: -18 when the wallet
 * is not loaded or the caller may not use it, -19 when several are loaded and none was named; the
 * internal-check error when the request is not being executed. Callers keep the reference for the
 * whole call, so that an unload meanwhile waits for them.
 */
std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request);

/** The wallet context in a request's context slot; -32603 "Wallet context not found" when the slot
 *  holds no WalletContext pointer, or a null one. */
WalletContext& EnsureWalletContext(const std::any& context);

/** The wallet named by the endpoint or by the argument, which must agree when both are given; -8
 *  when they differ or when neither is given, -4 for a name EnsureValidWalletName refuses. */
std::string ResolveWalletNameArgument(const JSONRPCRequest& request, const std::optional<std::string>& wallet_name);

/** Nothing when wallet is set; otherwise throws the error's untranslated text with the code that
 *  fits the status (-18, -35, -36, -8 or -4). */
void HandleWalletError(const std::shared_ptr<CWallet>& wallet, DatabaseStatus status, const bilingual_str& error);

/** -13 when the wallet is encrypted and locked. */
void EnsureWalletIsUnlocked(const CWallet& wallet);

/** The -4 error of a change that the wallet's file could not take: "Error: <what> could not be stored:
 *  a write to the wallet file of <wallet> failed[: <the store's reason>]" (WriteFailureWatch). */
UniValue NotStoredError(const CWallet& wallet, const WriteFailureWatch& watch, const std::string& what);
/** Throws NotStoredError when a write of the wallet's store failed since watch was made. */
void EnsureStored(const CWallet& wallet, const WriteFailureWatch& watch, const std::string& what);

/** A passphrase of a request in a secure string: room for 100 characters reserved before the copy,
 *  so that the text never lands in an ordinary buffer freed unwiped; taken by its length, NUL bytes
 *  kept. */
SecureString PassphraseFromRequest(const std::string& text);

/** The wallet's legacy key manager, made first when create is set and the wallet may have one; -4
 *  when there is none. The caller holds the wallet lock. */
LegacyScriptPubKeyMan& EnsureLegacyScriptPubKeyMan(CWallet& wallet, bool create = false)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);
/** The same without ever making one. */
const LegacyScriptPubKeyMan& EnsureConstLegacyScriptPubKeyMan(const CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

// Argument readers and result pieces.

/** The label of a label argument: "" for null; a string otherwise (else the JSON type error); "*"
 *  is refused with -11. */
std::string ParseLabel(const UniValue& value);
/** Whether to leave reused addresses out: the wallet's avoid-reuse flag when param is null, else
 *  the boolean; true on a wallet without the flag fails with -4. */
bool GetAvoidReuseFlag(const CWallet& wallet, const UniValue& param);
/** Whether to include watch-only entries: by default only on wallets without private keys. */
bool ParseIncludeWatchonly(const UniValue& param, const CWallet& wallet);
/** Sets entry["lastprocessedblock"] to the hash and height of the wallet's last processed block.
 *  The caller holds the wallet lock. */
void PushLastProcessedBlock(UniValue& entry, const CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);
/** The -4 error object of an import whose descriptor did not expand; expanded is what the failed
 *  expansion recorded. An ML-DSA key hash is derived from the private key, so a public ML-DSA
 *  descriptor cannot expand however it derives: its error says so rather than blaming hardened steps. */
UniValue DescriptorExpandError(const FlatSigningProvider& expanded);
//! Public descriptor texts by descriptor id, for one command that reports many entries.
using DescriptorTextCache = std::map<uint256, std::string>;
/** Sets entry["parent_descs"] to the public texts of the wallet descriptors that produce script
 *  (an empty array when none does). With texts, each descriptor is written once and then taken
 *  from there: writing one encodes its keys, which dominates a long list. The caller holds the
 *  wallet lock for as long as it keeps texts, so no descriptor changes meanwhile. */
void PushParentDescriptors(const CWallet& wallet, const CScript& script, UniValue& entry, DescriptorTextCache* texts = nullptr)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

} // namespace wallet

#endif // TARNWICK_WALLET_RPC_UTIL_H
