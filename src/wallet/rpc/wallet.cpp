// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/wallet.h>

#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/moneystr.h>
#include <util/result.h>
#include <tinyformat.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/receive.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/backup_file.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/encrypt.h>
#include <wallet/rpc/importkeys.h>
#include <wallet/rpc/signmessage.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace wallet {

namespace {

// Implements the wallet RPC commands that act on a wallet as a whole: listing, loading, creating,
// unloading, migrating and upgrading it, reporting its state, changing its flags, and handling its
// HD keys and seed. Each command function returns an RPCHelpMan that bundles help text, argument
// list, result schema and a handler lambda, and the handler runs when a request arrives. A typical
// handler finds the wallet or the wallet context, checks access and arguments, takes cs_wallet
// where wallet state is read or changed, and leaves the longer work to the helpers in the unnamed
// namespace. Where a handler creates a WriteFailureWatch, it does so ahead of the changes it
// guards, so that a failed write can be told from other errors. WalletRPCCommands collects these
// functions, together with those from the other wallet RPC headers, in one table.
const std::string LOAD_ON_STARTUP_HELP{
    "Save wallet name to persistent settings and load on startup. True to add wallet to startup list, false to remove, "
    "null to leave unchanged."};

/** Whether a caller whose access -rpcauth limits may not use the wallet of this name. "-" admits no
 *  name at all, so that a caller limited to no wallet cannot make or load one called "-". */
bool LifecycleRestrictedToOther(const JSONRPCRequest& request, const std::string& name)
{
    // Filled by GetWalletRestriction, whose false result means that the request carries no limit,
    // so that any name passes. With allowed "alice", the name "alice" gives false (may use it) and
    // "bob" gives true (refused). The test for "-" stands first because a plain comparison would
    // let the name "-" match itself.
    std::string allowed;
    if (!request.GetWalletRestriction(allowed)) return false;
    return allowed == "-" || allowed != name;
}

/** The defaults, then the node's database options. */
DatabaseOptions LifecycleDatabaseOptions(const WalletContext& context)
{
    // Built anew for each request. loadwallet and createwallet set their own require_existing or
    // require_create after this returns, so the choice between opening and creating is made last
    // and is not subject to the node's arguments.
    DatabaseOptions options;
    // The context holds its arguments by pointer, so the pointer is checked before it is
    // dereferenced; a null one surfaces as an internal error of this request.
    ApplyDatabaseArgs(*CHECK_NONFATAL(context.args), options);
    return options;
}

/** {"name": wallet's name} and the warnings, if any. */
UniValue LifecycleNameResult(const CWallet& wallet, const std::vector<bilingual_str>& warnings)
{
    // loadwallet and createwallet both answer through here, which keeps their results in one
    // shape. The schemas mark "warnings" as optional, so a client has to cope with its absence.
    UniValue obj{UniValue::VOBJ};
    obj.pushKV("name", wallet.GetName());
    PushWarnings(warnings, obj);
    return obj;
}

/** The "scanning" member: duration and progress of the running rescan, or false. Each figure tests
 *  the flag again, so a scan that ends meanwhile gives 0 for the figures read after it. */
UniValue ScanningInfo(const CWallet& wallet)
{
    // Returns a bare false here and an object otherwise, so the member changes its JSON type with
    // the state of the scan. Start time and progress are loaded separately below and do not form
    // one snapshot.
    if (!wallet.m_scanning) return UniValue{false};
    UniValue scanning{UniValue::VOBJ};
    // Measured on the steady clock, so setting the system time does not bend the figure. The cast
    // to seconds truncates: a scan that began 61.9 seconds ago reports 61.
    const int64_t duration{wallet.m_scanning ? std::chrono::duration_cast<std::chrono::seconds>(
                                                   SteadyClock::now() - wallet.m_scanning_start.load())
                                                   .count()
                                             : 0};
    scanning.pushKV("duration", duration);
    scanning.pushKV("progress", wallet.m_scanning ? wallet.m_scanning_progress.load() : 0.0);
    return scanning;
}

/** getwalletinfo's object, in its key order. */
UniValue WalletInfoObject(const CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // Counted once and used twice: as "keypoolsize" and as the part to subtract for
    // "keypoolsize_hd_internal". The caller holds cs_wallet throughout, which keeps the two
    // figures consistent with each other.
    const unsigned int external_keys{wallet.CountExternalKeypool()};
    // One calculation feeds the three balance members below, so they describe the same moment and
    // the same filter settings.
    const WalletBalances balances{GetBalance(wallet, /*min_depth=*/0, /*avoid_reuse=*/true)};

    UniValue obj{UniValue::VOBJ};
    obj.pushKV("walletname", wallet.GetName());
    obj.pushKV("walletversion", wallet.GetVersion());
    obj.pushKV("format", wallet.GetDatabase().Format());
    obj.pushKV("balance", AmountToJson(balances.mine_trusted));
    obj.pushKV("unconfirmed_balance", AmountToJson(balances.mine_pending));
    obj.pushKV("immature_balance", AmountToJson(balances.mine_immature));
    obj.pushKV("txcount", static_cast<uint64_t>(wallet.mapWallet.size()));
    // The time comes as an optional, and the member is left out when there is none, so that a
    // client does not mistake a placeholder for a real timestamp.
    if (const std::optional<int64_t> oldest{wallet.GetOldestKeyPoolTime()}) obj.pushKV("keypoololdest", *oldest);
    obj.pushKV("keypoolsize", static_cast<uint64_t>(external_keys));
    // A wallet without a legacy manager yields null here and gets no "hdseedid". Where there is
    // one, its HD chain is read under cs_KeyStore, taken while cs_wallet is already held;
    // sethdseed takes the two locks in the same order, and code added here must keep to it to
    // avoid a deadlock.
    if (const LegacyScriptPubKeyMan* legacy{wallet.GetLegacyScriptPubKeyMan()}) {
        LOCK(legacy->cs_KeyStore);
        const CKeyID& seed_id{legacy->GetHDChain().seed_id};
        // A legacy manager may exist without an HD seed. The null id is then left out, since a
        // string of zeros would look like an actual seed id.
        if (!seed_id.IsNull()) obj.pushKV("hdseedid", seed_id.GetHex());
    }
    // SumActiveKeyPoolSizes covers the external keys too, so they are subtracted to leave the
    // internal ones: a sum of 2000 with 1000 external keys reports 1000. Wallets below this
    // version do not get the member, which tells a client that there is no separate internal pool,
    // as distinct from an empty one.
    if (IsWalletFeatureSupported(wallet.GetVersion(), FEATURE_HD_SPLIT)) {
        // An unsigned 32-bit difference, as the pool sizes are counted.
        obj.pushKV("keypoolsize_hd_internal", static_cast<uint64_t>(wallet.SumActiveKeyPoolSizes() - external_keys));
    }
    // Present for encrypted wallets alone. A client can therefore tell a wallet that has no
    // passphrase (no member) from one that is locked, for which the help text promises 0.
    if (wallet.IsCrypted()) obj.pushKV("unlocked_until", wallet.m_relock_time);
    obj.pushKV("mintxfee", AmountToJson(wallet.m_min_fee.GetFeePerK()));
    obj.pushKV("paytxfee", AmountToJson(wallet.m_pay_tx_fee.GetFeePerK()));
    obj.pushKV("private_keys_enabled", !wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    obj.pushKV("avoid_reuse", wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_ADDRESS_REUSE));
    obj.pushKV("scanning", ScanningInfo(wallet));
    // The gap is described by its first block and, if it ends below the tip, by its last height. A
    // gap from 100 to 200 shows height 100 and stop_height 200; one that reaches the tip shows
    // height 100 and no stop_height.
    if (const std::optional<CWallet::IncompleteHistory> missing{wallet.GetIncompleteHistory()}) {
        UniValue incomplete{UniValue::VOBJ};
        incomplete.pushKV("hash", missing->hash.GetHex());
        incomplete.pushKV("height", missing->height);
        if (missing->stop_height) incomplete.pushKV("stop_height", *missing->stop_height);
        obj.pushKV("incomplete_history", std::move(incomplete));
    }
    obj.pushKV("descriptors", wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    obj.pushKV("external_signer", wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
    obj.pushKV("blank", wallet.IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET));
    // Copied to a local so that the comparison and the pushed value use the same reading. The
    // largest int64_t stands for a birth time that is not known, and it is left out since it would
    // otherwise be shown as a date in the far future.
    const int64_t birth_time{wallet.m_birth_time};
    if (birth_time != std::numeric_limits<int64_t>::max()) obj.pushKV("birthtime", birth_time);
    // Adds the member that LAST_PROCESSED_BLOCK_RESULT describes at the end of getwalletinfo's
    // schema. Schema and object have to change together.
    PushLastProcessedBlock(obj, wallet);
    return obj;
}

/** The extended private key of xpub with its private key: the same depth, parent fingerprint, child
 *  number and chain code. */
CExtKey ExtendedKeyOf(const CExtPubKey& xpub, const CKey& key)
{
    // The key must be the private key of xpub.pubkey; this is not checked here. Both callers meet
    // the condition by looking the key up under xpub.pubkey.GetID(). Because the chain code is
    // carried over, the result derives the private counterparts of the children that xpub derives.
    CExtKey xprv;
    xprv.nDepth = xpub.nDepth;
    // The fingerprint is copied element by element over the length of the source, so the two
    // members must have the same size.
    std::copy(std::begin(xpub.vchFingerprint), std::end(xpub.vchFingerprint), std::begin(xprv.vchFingerprint));
    xprv.nChild = xpub.nChild;
    xprv.chaincode = xpub.chaincode;
    xprv.key = key;
    return xprv;
}

/** One descriptor under an extended key: its public text, whether it is active, and whether its
 *  manager holds the key's private key. Ordered by text, then the two flags. */
using HDKeyUse = std::tuple<std::string, bool, bool>;

/** gethdkeys' list over the wallet's descriptor managers (the active ones only, with active_only). With
 *  priv every listed key must have its private key at hand: otherwise -1 naming the key, no list. */
UniValue HDKeysList(const CWallet& wallet, bool active_only, bool priv) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // Both maps are keyed by the extended key, so managers that share a key meet in one entry: two
    // descriptors under one xpub give one list element with two "descriptors". The ordered
    // containers also make the output order independent of the order in which the managers are
    // visited, and the set drops identical uses.
    std::map<CExtPubKey, std::set<HDKeyUse>> uses;
    // Filled only when priv is set. Kept apart from uses so that a key without its private half is
    // still recorded there and can be named in the error below.
    std::map<CExtPubKey, CExtKey> private_keys;
    // With active_only, inactive managers are not visited at all, so has_private and the
    // descriptor lists then speak for the active managers alone, even if an inactive one uses the
    // same key.
    for (ScriptPubKeyMan* manager : active_only ? wallet.GetActiveScriptPubKeyMans() : wallet.GetAllScriptPubKeyMans()) {
        const auto* desc_manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
        // gethdkeys has already refused wallets without the descriptor flag, so a manager of
        // another type here means a broken assumption and not a user error; it ends the request as
        // an internal error.
        CHECK_NONFATAL(desc_manager);
        // Worked out for each manager even when active_only is set, because the flag is part of
        // the output; without active_only it is what separates the active descriptors from the
        // retired ones in the list.
        const bool active{wallet.IsActiveScriptPubKeyMan(*desc_manager)};
        // Held for one manager at a time, until the end of this pass, so that the descriptor, its
        // text and its keys are read in one consistent state. It is taken inside cs_wallet, which
        // the caller already holds.
        LOCK(desc_manager->cs_key_manager);
        const WalletDescriptor descriptor{desc_manager->GetWalletDescriptor()};
        // GetPubKeys reports plain public keys and extended ones separately, and the loop walks
        // the extended ones only. A descriptor built from plain keys alone therefore adds nothing
        // to the list.
        std::set<CPubKey> pubkeys;
        std::set<CExtPubKey> xpubs;
        descriptor.descriptor->GetPubKeys(pubkeys, xpubs);
        // A descriptor with several extended keys is entered under each of them with the same
        // text. With keys A and B in one descriptor, the list has an element for A and one for B,
        // and both show that descriptor.
        for (const CExtPubKey& xpub : xpubs) {
            // Declared inside the loop because the text is moved into the set below; a string
            // shared between passes would be in an unspecified state after the first one.
            std::string text;
            // The public form is asked for even when private keys are wanted. Private material
            // enters the answer through "xprv" and not through the descriptor text.
            const bool ok{desc_manager->GetDescriptorString(text, /*priv=*/false)};
            CHECK_NONFATAL(ok);
            const CKeyID id{xpub.pubkey.GetID()};
            uses[xpub].emplace(std::move(text), active, desc_manager->HasPrivKey(id));
            if (!priv) continue;
            // A manager that cannot supply the key is passed over without an error, since another
            // manager with the same xpub may still have it. Whether the key is really missing is
            // decided after all managers have been visited.
            if (const std::optional<CKey> key{desc_manager->GetKey(id)}) private_keys[xpub] = ExtendedKeyOf(xpub, *key);
        }
    }

    // Second pass, from the collected maps alone: the managers and their locks are no longer
    // needed. Building the JSON afterwards is what allows one element per key although its uses
    // were found manager by manager.
    UniValue list{UniValue::VARR};
    for (const auto& [xpub, key_uses] : uses) {
        UniValue entry{UniValue::VOBJ};
        entry.pushKV("xpub", EncodeExtendedPubKey(xpub));
        // True as soon as one of the key's uses has the private key. Two descriptors with
        // own_private false and true give true, although a single use lacks it.
        bool has_private{false};
        UniValue descriptors{UniValue::VARR};
        for (const auto& [text, active, own_private] : key_uses) {
            has_private |= own_private;
            UniValue desc{UniValue::VOBJ};
            desc.pushKV("desc", text);
            desc.pushKV("active", active);
            descriptors.push_back(std::move(desc));
        }
        entry.pushKV("has_private", has_private);
        if (priv) {
            // The error leaves the function with the half-built list, so a request for private
            // keys either gets one for each listed key or gets none. A watch-only key in the
            // wallet is therefore enough to make such a request fail.
            const auto found{private_keys.find(xpub)};
            if (found == private_keys.end()) {
                throw MakeJsonRpcError(RPC_MISC_ERROR, "The private key of " + EncodeExtendedPubKey(xpub) +
                                                           " is not available in this wallet");
            }
            entry.pushKV("xprv", EncodeExtendedKey(found->second));
        }
        entry.pushKV("descriptors", std::move(descriptors));
        list.push_back(std::move(entry));
    }
    return list;
}

/** createwalletdescriptor's work once the wallet is locked and unlocked: the key (hdkey, or the one
 *  extended key of the active descriptors), its private key, then the type's descriptor of each side
 *  that the wallet does not hold yet, made active, in one batch. */
UniValue CreateDescriptorsFromHDKey(CWallet& wallet, OutputType type, const std::vector<bool>& sides, const UniValue& hdkey)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // Set by one of the two branches below and valid from then on; the rest of the function works
    // with this key without regard to where it came from.
    CExtPubKey xpub;
    if (hdkey.isNull()) {
        const std::set<CExtPubKey> active{wallet.GetActiveHDPubKeys()};
        // The key can be chosen without help only if the active descriptors agree on one. No
        // active key and two different ones end in the same error: in the first case there is
        // nothing to pick, in the second no reason to prefer either.
        if (active.size() != 1) {
            throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY,
                                   "Unable to determine which HD key to use from active descriptors. Please specify with 'hdkey'");
        }
        xpub = *active.begin();
    } else {
        // Text that cannot be parsed is recognised by the invalid public key in the decoded
        // result, so this test has to come before the key is used for a lookup.
        xpub = DecodeExtendedPubKey(hdkey.get_str());
        if (!xpub.pubkey.IsValid()) {
            throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Unable to parse HD key. Please provide a valid xpub");
        }
    }
    // Asks the whole wallet, so a key named with "hdkey" may belong to an inactive descriptor. The
    // caller has already made sure that the wallet is unlocked; an empty result then means that
    // the wallet does not have this private key, as with a watch-only xpub.
    const std::optional<CKey> key{wallet.GetKey(xpub.pubkey.GetID())};
    if (!key) {
        throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Private key for " + EncodeExtendedPubKey(xpub) + " is not known");
    }
    const CExtKey xprv{ExtendedKeyOf(xpub, *key)};

    // The managers set up by this call, in the order of sides. The pointers do not own anything,
    // and they are followed only after a commit: the failure paths that roll the wallet's managers
    // back throw before the loop that reads them.
    std::vector<const DescriptorScriptPubKeyMan*> made;
    // Both sides in one transaction, and memory as before unless it is committed: no descriptor is
    // shown that a restart would not find, nor half of one stored.
    const WriteFailureWatch watch{wallet.GetDatabase()};
    // Managers and flags are both recorded before the first change. Taken any later, the record
    // would contain part of the new state, and undo would bring that part back.
    const CWallet::ManagersBefore managers_before{wallet.TakeManagersBefore()};
    const uint64_t flags_before{wallet.GetWalletFlags()};
    // A lambda and not a ready-made error, so that NotStoredError looks at the watch at the moment
    // of the failure and not at this point, where nothing has been written yet.
    const auto not_stored{[&] { return NotStoredError(wallet, watch, "The new descriptors"); }};
    // Puts back the wallet's memory only. The file is put back by TxnAbort, so a failure after a
    // manager has been set up needs both; with one alone, memory and file would disagree until the
    // next load.
    const auto undo{[&]() EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet) {
        wallet.RestoreManagers(managers_before);
        wallet.LoadWalletFlags(flags_before);
    }};
    WalletBatch batch{wallet.GetDatabase()};
    // Nothing has been changed in memory at this point, so a transaction that does not start needs
    // no undo.
    if (!batch.TxnBegin()) throw not_stored();
    // Stays false until the commit has succeeded, and the check after the try block relies on
    // that.
    bool stored{false};
    try {
        // False stands for the external side and true for the internal one. The default {false,
        // true} makes the external descriptor first.
        for (const bool internal : sides) {
            // Generated only for its id, by which the wallet can be asked whether it already holds
            // this descriptor. A side that exists is skipped and is no error: if the external one
            // is there and the internal one is not, only the internal one is made and returned.
            const WalletDescriptor descriptor{GenerateWalletDescriptor(xpub, type, internal)};
            if (wallet.GetScriptPubKeyManById(descriptor.id)) continue;
            // Uses the batch with the open transaction, so that the writes of both sides are
            // committed or dropped together. A separate batch here would store one side
            // independently of the other.
            made.push_back(&wallet.SetupDescriptorScriptPubKeyMan(batch, xprv, type, internal));
        }
        // Each requested side was already there, so no manager was set up and memory is unchanged;
        // ending the open transaction is enough.
        if (made.empty()) {
            batch.TxnAbort();
            throw MakeJsonRpcError(RPC_WALLET_ERROR, "Descriptor already exists");
        }
        // A write failure seen by the watch skips the commit altogether, as the transaction would
        // lack a record. Without one, the commit's own result decides.
        stored = !watch.Failed() && batch.TxnCommit();
    } catch (const std::runtime_error&) {
        // A failed abort leaves the rollback to the batch's release.
        batch.TxnAbort();
        undo();
        // Separates the two causes of an exception. If no write has failed, the original error
        // goes on unchanged, with its own type and text; otherwise it was a consequence of the
        // storage failure, and the caller is told about that.
        if (!watch.Failed()) throw;
        throw not_stored();
    }
    // Reached without an exception when the watch noticed a failed write or when the commit
    // returned false. The new managers are in memory by now, so they have to be removed here as
    // well before the error is reported.
    if (!stored) {
        batch.TxnAbort();
        undo();
        throw not_stored();
    }

    // From here on the descriptors are stored, and what is left only builds the answer. With both
    // sides new, the first text is the external descriptor and the second the internal one.
    UniValue descs{UniValue::VARR};
    for (const DescriptorScriptPubKeyMan* manager : made) {
        std::string text;
        const bool ok{manager->GetDescriptorString(text, /*priv=*/false)};
        CHECK_NONFATAL(ok);
        descs.push_back(std::move(text));
    }
    UniValue result{UniValue::VOBJ};
    result.pushKV("descs", std::move(descs));
    return result;
}

} // namespace

// The answer comes from the context's loaded wallets, in the order in which GetWallets gives them.
// Wallet files that lie in the directory without being loaded do not appear here; listwalletdir
// finds those.
RPCHelpMan listwallets()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "listwallets",
        "Returns a list of currently loaded wallets.\n"
        "For full information on the wallet, use \"getwalletinfo\"\n",
        {},
        {RPCResult{T::ARR, "", "",
                  {
                      {T::STR, "walletname", "the wallet name"},
                  }}},
        CliHelpExample("listwallets", "") + RpcHelpExample("listwallets", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{EnsureWalletContext(request.context)};
            // Every loaded wallet is listed, whatever the caller may use.
            UniValue names{UniValue::VARR};
            // The shared pointer keeps a wallet alive while its name is read, even if another
            // request unloads it at the same time.
            for (const std::shared_ptr<CWallet>& wallet : GetWallets(context)) {
                // The lock covers one pass of the loop, so this handler does not hold the locks of
                // two wallets together and needs no order among them.
                LOCK(wallet->cs_wallet);
                names.push_back(wallet->GetName());
            }
            return names;
        }};
}

// Looks at the wallet directory on disk and not at the loaded wallets, so a wallet appears whether
// it is loaded or not. The handler does not use the request at all, which makes the answer the
// same for each caller.
RPCHelpMan listwalletdir()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "listwalletdir",
        "Returns a list of wallets in the wallet directory.\n",
        {},
        {RPCResult{T::OBJ, "", "",
                  {
                      {T::ARR, "wallets", "",
                       {
                           {T::OBJ, "", "",
                            {
                                {T::STR, "name", "The wallet name"},
                            }},
                       }},
                  }}},
        CliHelpExample("listwalletdir", "") + RpcHelpExample("listwalletdir", ""),
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            UniValue wallets{UniValue::VARR};
            // ListDatabases gives the path relative to the directory together with the database
            // format. Only the path goes into the result, because "name" is the one member the
            // schema has for an element.
            for (const auto& [path, format] : ListDatabases(GetWalletDir())) {
                // A wallet file lying directly in the directory has the empty relative path.
                UniValue wallet{UniValue::VOBJ};
                wallet.pushKV("name", fs::PathToString(path));
                wallets.push_back(std::move(wallet));
            }
            UniValue result{UniValue::VOBJ};
            result.pushKV("wallets", std::move(wallets));
            return result;
        }};
}

// The handler goes from the cheap checks to the costly one: the caller's access, the name, the
// list of loaded wallets, and only then the database. A request that fails early has opened no
// file.
RPCHelpMan loadwallet()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "loadwallet",
        "\nLoads a wallet from a wallet file or directory."
        "\nNote that all wallet command-line options used when starting tarnwickd will be"
        "\napplied to the new wallet.\n",
        {
            {"filename", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The path to the directory of the wallet to be loaded, either absolute or relative to the \"wallets\" "
             "directory. The \"wallets\" directory is set by the -walletdir option and defaults to the \"wallets\" "
             "folder within the data directory."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::MAY_OMIT, LOAD_ON_STARTUP_HELP},
        },
        {RPCResult{T::OBJ, "", "",
                  {
                      {T::STR, "name", "The wallet name if loaded successfully."},
                      {T::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to loading the wallet.",
                       {
                           {T::STR, "", ""},
                       }},
                  }}},
        "\nLoad wallet from the wallet dir:\n" + CliHelpExample("loadwallet", "\"walletname\"") +
            RpcHelpExample("loadwallet", "\"walletname\"") + "\nLoad wallet using absolute path:\n" +
            CliHelpExample("loadwallet", "\"/path/to/walletname/\"") +
            RpcHelpExample("loadwallet", "\"/path/to/walletname/\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{EnsureWalletContext(request.context)};
            const std::string& name{self.ArgValue<const std::string&>(0)};
            // Tested before the name is examined or looked up, so a limited caller gets the same
            // error for another wallet's name whether that wallet is loaded, merely exists or does
            // not exist.
            if (LifecycleRestrictedToOther(request, name)) {
                throw MakeJsonRpcError(RPC_WALLET_NOT_FOUND, "Wallet usage is restricted.");
            }
            EnsureValidWalletName(name);

            DatabaseOptions options{LifecycleDatabaseOptions(context)};
            // Makes a missing wallet an error. createwallet sets the opposite option, and between
            // them a mistyped name in a load request does not leave a new, empty wallet behind.
            options.require_existing = true;
            // Has three states, and an omitted argument must stay empty and not become false:
            // false takes the wallet off the startup list, while empty leaves the list as it is.
            const std::optional<bool> load_on_start{self.MaybeArg<bool>(1)};

            {
                // Checked before anything is opened; the load itself runs without the list's mutex.
                LOCK(context.wallets_mutex);
                // Names are compared as exact strings. Finding the wallet here gives the request
                // its own error code, by which a client can tell an already loaded wallet from one
                // that failed to load.
                for (const std::shared_ptr<CWallet>& loaded : context.wallets) {
                    if (loaded->GetName() == name) {
                        throw MakeJsonRpcError(RPC_WALLET_ALREADY_LOADED, "Wallet \"" + name + "\" is already loaded.");
                    }
                }
            }

            // Status, error and warnings are filled in by LoadWallet. The returned pointer shows
            // whether the load succeeded; these variables say why it did not, or what to mention
            // although it did.
            DatabaseStatus status{DatabaseStatus::SUCCESS};
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const std::shared_ptr<CWallet> wallet{LoadWallet(context, name, load_on_start, options, status, error, warnings)};
            // Has to stand before the wallet is used: the next line dereferences the pointer, so a
            // failed load must leave the handler here, as an error made from status and text.
            HandleWalletError(wallet, status, error);
            return LifecycleNameResult(*wallet, warnings);
        }};
}

// The handler turns the arguments into creation flags and database options and passes them to
// CreateWallet in one go. It reads arguments by position, so the indices 0 to 7 have to follow the
// order of the argument list above it.
RPCHelpMan createwallet()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "createwallet",
        "\nCreates and loads a new wallet.\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The name for the new wallet. If this is a path, the wallet will be created at the path location."},
            {"disable_private_keys", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Disable the possibility of private keys (only watchonlys are possible in this mode)."},
            {"blank", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Create a blank wallet. A blank wallet has no keys or HD seed. One can be set using sethdseed."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Encrypt the wallet with this passphrase."},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Keep track of coin reuse, and treat dirty and clean coins differently with privacy considerations in mind."},
            {"descriptors", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Create a native descriptor wallet. The wallet will use descriptors internally to handle address creation. "
             "Setting to \"false\" is rejected; Tarnwick wallets are descriptor-only."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::MAY_OMIT, LOAD_ON_STARTUP_HELP},
            {"external_signer", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Use an external signer such as a hardware wallet. Requires -signer to be configured. Wallet creation will "
             "fail if keys cannot be fetched. Requires disable_private_keys and descriptors set to true."},
        },
        {RPCResult{T::OBJ, "", "",
                  {
                      {T::STR, "name",
                       "The wallet name if created successfully. If the wallet was created using a full path, the "
                       "wallet_name will be the full path."},
                      {T::ARR, "warnings", /*optional=*/true,
                       "Warning messages, if any, related to creating and loading the wallet.",
                       {
                           {T::STR, "", ""},
                       }},
                  }}},
        CliHelpExample("createwallet", "\"testwallet\"") + RpcHelpExample("createwallet", "\"testwallet\"") +
            CliHelpExampleNamed("createwallet", {{"wallet_name", "descriptors"}, {"avoid_reuse", true}, {"descriptors", true}, {"load_on_startup", true}}) +
            RpcHelpExampleNamed("createwallet", {{"wallet_name", "descriptors"}, {"avoid_reuse", true}, {"descriptors", true}, {"load_on_startup", true}}),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string& name{self.ArgValue<const std::string&>(0)};
            // The same test as in loadwallet but with the general wallet error code: a wallet that
            // is about to be made cannot sensibly be reported as not found.
            if (LifecycleRestrictedToOther(request, name)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Wallet usage is restricted.");
            }
            EnsureValidWalletName(name);
            WalletContext& context{EnsureWalletContext(request.context)};

            // Each option adds one bit. With disable_private_keys true and the rest left at their
            // defaults, the result is WALLET_FLAG_DISABLE_PRIVATE_KEYS together with
            // WALLET_FLAG_DESCRIPTORS.
            uint64_t flags{0};
            if (self.ArgValue<bool>(1)) flags |= WALLET_FLAG_DISABLE_PRIVATE_KEYS;
            if (self.ArgValue<bool>(2)) flags |= WALLET_FLAG_BLANK_WALLET;
            // A SecureString wipes its memory when it is released, which an ordinary string would
            // not do for a passphrase.
            SecureString passphrase;
            std::vector<bilingual_str> warnings;
            // The pointer is null when the argument was omitted, which keeps that case apart from
            // an empty string. Neither encrypts the wallet, but only the empty string earns a
            // warning, since that caller did name a passphrase.
            if (const std::string* text{self.MaybeArg<const std::string*>(3)}) {
                passphrase = PassphraseFromRequest(*text);
                if (passphrase.empty()) {
                    warnings.emplace_back(Untranslated("Empty string given as passphrase, wallet will not be encrypted."));
                }
            }
            if (self.ArgValue<bool>(4)) flags |= WALLET_FLAG_AVOID_ADDRESS_REUSE;
            // The argument defaults to true and false ends the request, so a wallet made through
            // this command has the descriptor flag set in the next step without a further
            // condition.
            if (!self.ArgValue<bool>(5)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Legacy wallets are not supported. Create a descriptor wallet.");
            }
            flags |= WALLET_FLAG_DESCRIPTORS;
            if (self.ArgValue<bool>(7)) flags |= WALLET_FLAG_EXTERNAL_SIGNER;

            DatabaseOptions options{LifecycleDatabaseOptions(context)};
            // An existing wallet at this name is then an error and is not opened, so that the
            // flags and the passphrase given here are applied to a new database and not silently
            // ignored for an old one.
            options.require_create = true;
            options.create_flags = flags;
            // Moved to avoid a second copy of the passphrase in memory. The local variable must
            // not be read after this.
            options.create_passphrase = std::move(passphrase);
            const std::optional<bool> load_on_start{self.MaybeArg<bool>(6)};

            DatabaseStatus status{DatabaseStatus::SUCCESS};
            bilingual_str error;
            // Takes the same warnings vector that may already hold the note on the empty
            // passphrase, so the answer lists it along with whatever the creation itself adds.
            const std::shared_ptr<CWallet> wallet{CreateWallet(context, name, load_on_start, options, status, error, warnings)};
            if (!wallet) {
                // A failed encryption has its own code, so that a client can tell it from the
                // other failures, which share RPC_WALLET_ERROR. The error text is passed on in its
                // untranslated form.
                const RPCErrorCode code{status == DatabaseStatus::FAILED_ENCRYPT ? RPC_WALLET_ENCRYPTION_FAILED : RPC_WALLET_ERROR};
                throw MakeJsonRpcError(code, error.original);
            }
            return LifecycleNameResult(*wallet, warnings);
        }};
}

// The handler works in a strict order: find the wallet, keep scans away from it, take it out of
// the node's list, and finally wait for the object to go. Each step relies on the one before it.
RPCHelpMan unloadwallet()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "unloadwallet",
        "Unloads the wallet referenced by the request endpoint or the wallet_name argument.\n"
        "If both are specified, they must be identical.",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultText{"the wallet name from the RPC endpoint"},
             "The name of the wallet to unload. If provided both here and in the RPC endpoint, the two must be identical."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::MAY_OMIT, LOAD_ON_STARTUP_HELP},
        },
        {RPCResult{T::OBJ, "", "",
                  {
                      {T::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to unloading the wallet.",
                       {
                           {T::STR, "", ""},
                       }},
                  }}},
        CliHelpExample("unloadwallet", "\"wallet_name\"") + RpcHelpExample("unloadwallet", "\"wallet_name\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // Omission has to remain visible to ResolveWalletNameArgument, which weighs the
            // argument against the wallet named by the endpoint. Hence an optional and not an
            // empty string, which would be a name like any other.
            std::optional<std::string> argument;
            if (const std::string* text{self.MaybeArg<const std::string*>(0)}) argument = *text;
            const std::string name{ResolveWalletNameArgument(request, argument)};
            WalletContext& context{EnsureWalletContext(request.context)};

            // Stays null both for a restricted caller and for a name that is not loaded, so the
            // two cases share one error and the restricted caller does not learn which one
            // applies.
            std::shared_ptr<CWallet> wallet;
            if (!LifecycleRestrictedToOther(request, name)) wallet = GetWallet(context, name);
            if (!wallet) throw MakeJsonRpcError(RPC_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded");

            // Filled by RemoveWallet and read after the wallet is gone. The block that follows
            // ends before the pointer is handed to UnloadWalletAndWait, because the reserver is
            // built on *wallet and has to be destroyed while that object still exists.
            std::vector<bilingual_str> warnings;
            {
                // Held while the wallet leaves the node, so that no rescan starts on it meanwhile. The
                // wallet's own scan of the history it owes is stopped and waited for first: what it
                // leaves stays owed, and the wallet completes it when it is next unlocked.
                WalletRescanReserver reserver{*wallet};
                // A false result means that the wallet could not be reserved because of a scan
                // that this call does not stop, such as one a user started. The unload is then
                // refused and the wallet stays loaded.
                if (!wallet->StopOwedScanAndReserve(reserver)) {
                    throw MakeJsonRpcError(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
                }
                // Another request may have removed the wallet between the lookup above and this
                // call. The loser of that race gets this error, and the reservation is released as
                // the exception leaves the block.
                if (!RemoveWallet(context, wallet, self.MaybeArg<bool>(1), warnings)) {
                    throw MakeJsonRpcError(RPC_MISC_ERROR, "Requested wallet already unloaded");
                }
            }
            // Returns once the wallet object is gone, so that a following load meets no old instance.
            UnloadWalletAndWait(std::move(wallet));

            // The wallet pointer was moved away above, so the answer is made from the collected
            // warnings alone. Without any there is no name or status to read; the returned object
            // itself is the sign of success.
            UniValue result{UniValue::VOBJ};
            PushWarnings(warnings, result);
            return result;
        }};
}

// Apart from the restriction check, the handler only prepares name and passphrase and translates
// the outcome. The migration itself happens inside MigrateLegacyToDescriptorByName, which gets the
// name and not a wallet object.
RPCHelpMan migratewallet()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "migratewallet",
        "\nMigrate the wallet to a descriptor wallet.\n"
        "A new wallet backup will need to be made.\n"
        "\nThe migration process will create a backup of the wallet before migrating. This backup\n"
        "file will be named <wallet name>-<timestamp>.legacy.bak and can be found in the directory\n"
        "for this wallet. In the event of an incorrect migration, the backup can be restored using restorewallet.\n"
        "Encrypted wallets must have the passphrase provided as an argument to this call.\n"
        "\nThis RPC may take a long time to complete. Increasing the RPC client timeout is recommended.",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultText{"the wallet name from the RPC endpoint"},
             "The name of the wallet to migrate. If provided both here and in the RPC endpoint, the two must be identical."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "The wallet passphrase"},
        },
        {RPCResult{T::OBJ, "", "",
                   {
                       {T::STR, "wallet_name", "The name of the primary migrated wallet"},
                       {T::STR, "watchonly_name", /*optional=*/true, "The name of the migrated wallet containing the watchonly scripts"},
                       {T::STR, "solvables_name", /*optional=*/true,
                        "The name of the migrated wallet containing solvable but not watched scripts"},
                       {T::STR, "backup_path", "The location of the backup of the original wallet"},
                   }}},
        CliHelpExample("-rpcwallet=mywallet migratewallet", "") + CliHelpExample("migratewallet", "\"mywallet\"") +
            RpcHelpExample("migratewallet", "\"mywallet\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // It reads and writes wallet files by path: nothing for a caller limited to some wallets.
            EnsureNotWalletRestricted(request);
            std::optional<std::string> argument;
            if (const std::string* text{self.MaybeArg<const std::string*>(0)}) argument = *text;
            const std::string name{ResolveWalletNameArgument(request, argument)};
            // Remains empty when no passphrase is given, so the migration gets the same value for
            // an omitted argument as for an empty one.
            SecureString passphrase;
            if (const std::string* text{self.MaybeArg<const std::string*>(1)}) passphrase = PassphraseFromRequest(*text);
            WalletContext& context{EnsureWalletContext(request.context)};

            const util::Result<MigrationResult> res{MigrateLegacyToDescriptorByName(name, passphrase, context)};
            // The migration reports failure through its result value, so it has to be tested
            // before any of the members below is read.
            if (!res) throw MakeJsonRpcError(RPC_WALLET_ERROR, util::ErrorString(res).original);

            UniValue result{UniValue::VOBJ};
            result.pushKV("wallet_name", res->wallet_name);
            // The two extra wallets are made only when the old wallet held scripts of that kind,
            // and their pointers are null otherwise. If neither was needed, the answer consists of
            // wallet_name and backup_path.
            if (res->watchonly_wallet) result.pushKV("watchonly_name", res->watchonly_wallet->GetName());
            if (res->solvables_wallet) result.pushKV("solvables_name", res->solvables_wallet->GetName());
            result.pushKV("backup_path", fs::PathToString(res->backup_path));
            return result;
        }};
}

// The schema and WalletInfoObject describe the same members and must be changed together. The
// entry for "scanning" switches off the type check because ScanningInfo answers with a plain false
// when no scan runs, which does not match an object entry.
RPCHelpMan getwalletinfo()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "getwalletinfo",
        "Returns an object containing various wallet state info.\n",
        {},
        {RPCResult{T::OBJ, "", "",
                   {
                       {T::STR, "walletname", "the wallet name"},
                       {T::NUM, "walletversion", "the wallet version"},
                       {T::STR, "format", "the database format (bdb or sqlite)"},
                       {T::AMOUNT, "balance", "DEPRECATED. Identical to getbalances().mine.trusted"},
                       {T::AMOUNT, "unconfirmed_balance", "DEPRECATED. Identical to getbalances().mine.untrusted_pending"},
                       {T::AMOUNT, "immature_balance", "DEPRECATED. Identical to getbalances().mine.immature"},
                       {T::NUM, "txcount", "the total number of transactions in the wallet"},
                       {T::NUM_TIMESTAMP, "keypoololdest", /*optional=*/true,
                        "the " + UNIX_EPOCH_TIME + " of the oldest pre-generated key in the key pool. Legacy wallets only."},
                       {T::NUM, "keypoolsize", "how many new keys are pre-generated (only counts external keys)"},
                       {T::NUM, "keypoolsize_hd_internal", /*optional=*/true,
                        "how many new keys are pre-generated for internal use (used for change outputs, only appears if "
                        "the wallet is using this feature, otherwise external keys are used)"},
                       {T::NUM_TIMESTAMP, "unlocked_until", /*optional=*/true,
                        "the " + UNIX_EPOCH_TIME + " until which the wallet is unlocked for transfers, or 0 if the wallet "
                        "is locked (only present for passphrase-encrypted wallets)"},
                       {T::AMOUNT, "mintxfee", "the minimum transaction fee configuration, set in " + CURRENCY_UNIT_NAME + "/kvB"},
                       {T::AMOUNT, "paytxfee", "the transaction fee configuration, set in " + CURRENCY_UNIT_NAME + "/kvB"},
                       {T::STR_HEX, "hdseedid", /*optional=*/true, "the Hash160 of the HD seed (only present when HD is enabled)"},
                       {T::BOOL, "private_keys_enabled", "false if privatekeys are disabled for this wallet (enforced watch-only wallet)"},
                       {T::BOOL, "avoid_reuse", "whether this wallet tracks clean/dirty coins in terms of reuse"},
                       {T::OBJ, "scanning", "current scanning details, or false if no scan is in progress",
                        {
                            {T::NUM, "duration", "elapsed seconds since scan start"},
                            {T::NUM, "progress", "scanning progress percentage [0.0, 1.0]"},
                        },
                        /*no_type_check=*/true},
                       {T::OBJ, "incomplete_history", /*optional=*/true,
                        "only while part of the wallet's history is known to be missing because a rescan it needed did not get "
                        "through (it was aborted, or the node stopped): where the missing part begins. The next load of the "
                        "wallet completes it, and so does a rescanblockchain from at most that height",
                        {
                            {T::STR_HEX, "hash", "the first block still to scan"},
                            {T::NUM, "height", "its height"},
                            {T::NUM, "stop_height", /*optional=*/true, "the last height still to scan, when that is below the tip"},
                        }},
                       {T::BOOL, "descriptors", "whether this wallet uses descriptors for output script management"},
                       {T::BOOL, "external_signer", "whether this wallet is configured to use an external signer such as a hardware wallet"},
                       {T::BOOL, "blank", "Whether this wallet intentionally does not contain any keys, scripts, or descriptors"},
                       {T::NUM_TIMESTAMP, "birthtime", /*optional=*/true,
                        "The start time for blocks scanning. It could be modified by (re)importing any descriptor with an "
                        "earlier timestamp."},
                       LAST_PROCESSED_BLOCK_RESULT,
                   }}},
        CliHelpExample("getwalletinfo", "") + RpcHelpExample("getwalletinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet alive until the answer is complete, even if it
            // is unloaded meanwhile; the reference below is valid only as long as this variable
            // exists.
            const std::shared_ptr<const CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            // Covers at least every block an earlier call could have reported; waits without the lock,
            // which the notification thread needs.
            wallet.BlockUntilSyncedToCurrentChain();
            // Taken after the wait and held for the whole object, as WalletInfoObject requires.
            // Balances, transaction count and key counts therefore belong to one state of the
            // wallet.
            LOCK(wallet.cs_wallet);
            return WalletInfoObject(wallet);
        }};
}

RPCHelpMan setwalletflag()
{
    using T = RPCResult::Type;
    // Put together from the flag table each time the command object is built, so that the help
    // text follows the table: a flag that becomes changeable shows up without an edit here.
    std::string changeable;
    for (const auto& [name, flag] : WALLET_FLAG_NAMES) {
        // Flags are single bits, so masking with the set of changeable ones gives zero exactly for
        // those that cannot be changed.
        if (!(flag & CHANGEABLE_WALLET_FLAGS)) continue;
        // The separator is put in front of each name but the first, so two changeable flags A and
        // B read "A, B" and a single one has no stray comma.
        if (!changeable.empty()) changeable += ", ";
        changeable += name;
    }
    return RPCHelpMan{
        "setwalletflag",
        "\nChange the state of the given wallet flag for a wallet.\n",
        {
            {"flag", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The name of the flag to change. Current available flags: " + changeable},
            {"value", RPCArg::Type::BOOL, RPCArg::Default{true}, "The new state."},
        },
        {RPCResult{T::OBJ, "", "",
                   {
                       {T::STR, "flag_name", "The name of the flag that was modified"},
                       {T::BOOL, "flag_state", "The new state of the flag"},
                       {T::STR, "warnings", /*optional=*/true, "Any warnings associated with the change"},
                   }}},
        CliHelpExample("setwalletflag", "avoid_reuse") + RpcHelpExample("setwalletflag", "\"avoid_reuse\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            const std::string& name{request.params[0].get_str()};
            // The null test comes first because get_bool rejects a null value. An omitted argument
            // counts as true, so naming a flag alone turns it on; false has to be given
            // explicitly.
            const bool value{request.params[1].isNull() || request.params[1].get_bool()};

            // The iterator is compared with the end before its flag is read, so an unknown name is
            // answered with an error that repeats it.
            const auto found{WALLET_FLAG_NAMES.find(name)};
            if (found == WALLET_FLAG_NAMES.end()) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Unknown wallet flag: " + name);
            }
            const WalletFlags flag{found->second};
            // Whichever way it is turned: the wallet's kind must fit an external signer.
            if (flag == WALLET_FLAG_EXTERNAL_SIGNER &&
                !(wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) && wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS))) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "This flag can only be set on a watch-only descriptor wallet");
            }
            // Before the state test, so that an immutable flag is refused even at its current state.
            if (!(flag & CHANGEABLE_WALLET_FLAGS)) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Wallet flag is immutable: " + name);
            }
            // Setting a flag to the state it already has is an error and not a silent success.
            // Past this point the call is a real change, so the write below and the caveat are not
            // produced for nothing.
            if (wallet.IsWalletFlagSet(flag) == value) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                       strprintf("Wallet flag is already set to %s: %s", value ? "true" : "false", name));
            }

            // Filled in before the flag is written, but returned only if that succeeds, since the
            // handler leaves by an exception otherwise.
            UniValue result{UniValue::VOBJ};
            result.pushKV("flag_name", name);
            result.pushKV("flag_state", value);
            // Created before the write, so that the error thrown below can be based on what the
            // database reported during it.
            const WriteFailureWatch watch{wallet.GetDatabase()};
            try {
                if (value) {
                    wallet.SetWalletFlag(flag);
                } else {
                    wallet.UnsetWalletFlag(flag);
                }
            } catch (const std::runtime_error&) {
                // The flag keeps its state, in memory as in the file.
                throw NotStoredError(wallet, watch, "The wallet flag");
            }
            // Caveats concern switching a flag on. Switching it off skips the lookup, and a flag
            // without an entry in the table gets no "warnings" member.
            if (value) {
                if (const auto caveat{WALLET_FLAG_CAVEAT_TEXTS.find(flag)}; caveat != WALLET_FLAG_CAVEAT_TEXTS.end()) {
                    result.pushKV("warnings", caveat->second);
                }
            }
            return result;
        }};
}

// The handler checks the wallet and reads the options; HDKeysList does the collecting. Both
// options default to false, which lists the keys of all descriptors without private material.
RPCHelpMan gethdkeys()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "gethdkeys",
        "\nList all VEP 32 HD keys in the wallet and which descriptors use them.\n",
        {
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"active_only", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show the keys for only active descriptors"},
                 {"private", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show private keys"},
             },
             RPCArgOpts{.oneline_description = "options"}},
        },
        {RPCResult{T::ARR, "", "",
                   {
                       {T::OBJ, "", "",
                        {
                            {T::STR, "xpub", "The extended public key"},
                            {T::BOOL, "has_private", "Whether the wallet has the private key for this xpub"},
                            {T::STR, "xprv", /*optional=*/true, "The extended private key if \"private\" is true"},
                            {T::ARR, "descriptors", "Array of descriptor objects that use this HD key",
                             {
                                 {T::OBJ, "", "",
                                  {
                                      {T::STR, "desc", "Descriptor string representation"},
                                      {T::BOOL, "active", "Whether this descriptor is currently used to generate new addresses"},
                                  }},
                             }},
                        }},
                   }}},
        CliHelpExample("gethdkeys", "") + RpcHelpExample("gethdkeys", "") +
            CliHelpExampleNamed("gethdkeys", {{"active_only", true}, {"private", true}}) +
            RpcHelpExampleNamed("gethdkeys", {{"active_only", true}, {"private", true}}),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            // HDKeysList treats a manager that is not a descriptor manager as an internal error.
            // This check turns the foreseeable case, a legacy wallet, into a readable message
            // beforehand.
            if (!wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "gethdkeys is not available for non-descriptor wallets");
            }
            LOCK(wallet.cs_wallet);
            // An omitted options argument is replaced by an empty object, so that the lookups
            // below need no null case of their own.
            const UniValue options{request.params[0].isNull() ? UniValue{UniValue::VOBJ} : request.params[0]};
            // The existence test protects get_bool, which would reject the null value that stands
            // for a missing member. A missing option thus reads as false, in line with the default
            // in the help text.
            const bool active_only{options.exists("active_only") && options["active_only"].get_bool()};
            const bool priv{options.exists("private") && options["private"].get_bool()};
            // Asked for only when private keys are wanted, so the public listing also works while
            // the wallet is locked. The check and the listing run under one hold of cs_wallet.
            if (priv) EnsureWalletIsUnlocked(wallet);
            return HDKeysList(wallet, active_only, priv);
        }};
}

// The handler settles the arguments before it takes the wallet lock, so a malformed request does
// not hold up other users of the wallet. CreateDescriptorsFromHDKey then does the work under the
// lock.
RPCHelpMan createwalletdescriptor()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "createwalletdescriptor",
        "Creates the wallet's descriptor for the given address type. The address type must be one that the wallet does "
        "not already have a descriptor for." +
            UNLOCK_REQUIRED_HELP_TEXT,
        {
            {"type", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The address type the descriptor will produce. " + std::string{OUTPUT_TYPE_OPTIONS_HELP_TEXT}},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"internal", RPCArg::Type::BOOL,
                  RPCArg::DefaultText{"Both external and internal will be generated unless this parameter is specified"},
                  "Whether to only make one descriptor that is internal (if parameter is true) or external (if parameter is false)"},
                 {"hdkey", RPCArg::Type::STR, RPCArg::DefaultText{"The HD key used by all other active descriptors"},
                  "The HD key that the wallet knows the private key of, listed using 'gethdkeys', to use for this "
                  "descriptor's key"},
             },
             RPCArgOpts{.oneline_description = "options"}},
        },
        {RPCResult{T::OBJ, "", "",
                   {
                       {T::ARR, "descs", "The public descriptors that were added to the wallet",
                        {
                            {T::STR, "", ""},
                        }},
                   }}},
        CliHelpExample("createwalletdescriptor", "mldsa87") + RpcHelpExample("createwalletdescriptor", "\"mldsa87\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // A legacy wallet is turned away first, whatever the arguments are, as the managers
            // created further on belong to descriptor wallets.
            if (!wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "createwalletdescriptor is not available for non-descriptor wallets");
            }
            const std::string& type_name{request.params[0].get_str()};
            // An unknown type name gives an empty optional, which is rejected before the value is
            // used below.
            const std::optional<OutputType> type{ParseOutputType(type_name)};
            if (!type) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Unknown address type '" + type_name + "'");

            const UniValue options{request.params[1].isNull() ? UniValue{UniValue::VOBJ} : request.params[1]};
            // Kept as a JSON value and not as a bool, because three states matter: absent means
            // both sides, false the external one alone, true the internal one alone.
            const UniValue internal{options.exists("internal") ? options["internal"] : UniValue{}};
            const UniValue hdkey{options.exists("hdkey") ? options["hdkey"] : UniValue{}};
            // Starts with both sides, external first. A given "internal" replaces the list by one
            // with a single element: true leaves {true}, false leaves {false}.
            std::vector<bool> sides{false, true};
            if (!internal.isNull()) sides = {internal.get_bool()};

            LOCK(wallet.cs_wallet);
            // New descriptors need the private key, which an encrypted wallet can supply only
            // while it is unlocked. The lock taken above is kept from this check until the
            // descriptors are stored.
            EnsureWalletIsUnlocked(wallet);
            return CreateDescriptorsFromHDKey(wallet, *type, sides, hdkey);
        }};
}

// Tells whether the provider holds this secret in either form. A key id is computed from the
// encoded public key, so the same secret has one id for the compressed encoding and another for
// the uncompressed one, and a single lookup would miss a key stored in the other form.
bool HaveKeyEitherCompression(const SigningProvider& provider, const CKey& key)
{
    if (provider.HaveKey(key.GetPubKey().GetID())) return true;
    CKey other;
    // Same secret bytes, opposite flag: for a compressed key this makes the uncompressed twin, and
    // the other way round. The caller's key stays as it is.
    other.SetSecret(std::span{key.begin(), key.size()}, !key.IsCompressed());
    return provider.HaveKey(other.GetPubKey().GetID());
}

// The handler runs through its refusals first and changes the seed last: wallet type, private keys
// disabled, version, locked state, then the given key. Both sources of a seed, random or supplied,
// end in the same variable, so the steps after that are shared.
RPCHelpMan sethdseed()
{
    return RPCHelpMan{
        "sethdseed",
        "\nSet or generate a new HD wallet seed. Non-HD wallets will not be upgraded to being a HD wallet. Wallets that "
        "are already\n"
        "HD will have a new HD seed set so that new keys added to the keypool will be derived from this new seed.\n"
        "\nNote that you will need to MAKE A NEW BACKUP of your wallet after setting the HD wallet seed." +
            UNLOCK_REQUIRED_HELP_TEXT + "Note: This command is only compatible with legacy wallets.\n",
        {
            {"newkeypool", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Whether to flush old unused addresses, including change addresses, from the keypool and regenerate it.\n"
             "If true, the next address from getnewaddress and change address from getrawchangeaddress will be from "
             "this new seed.\n"
             "If false, addresses (including change addresses if the wallet already had HD Chain Split enabled) from "
             "the existing\n"
             "keypool will be used until it has been depleted."},
            {"seed", RPCArg::Type::STR, RPCArg::DefaultText{"random seed"},
             "The WIF private key to use as the new HD seed.\n"
             "The seed value can be retrieved using the dumpwallet command. It is the private key marked hdseed=1"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("sethdseed", "") + CliHelpExample("sethdseed", "false") +
            CliHelpExample("sethdseed", "true \"wifkey\"") + RpcHelpExample("sethdseed", "true, \"wifkey\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // The wallet lock is recursive; taking it here first changes no check's order.
            LOCK(wallet.cs_wallet);
            // The reference belongs to the wallet and is used under the wallet lock taken just
            // before. A legacy manager is asked for with create set, so one need not be there
            // already.
            LegacyScriptPubKeyMan& manager{EnsureLegacyScriptPubKeyMan(wallet, /*create=*/true)};
            if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Cannot set a HD seed to a wallet with private keys disabled");
            }
            // Taken after cs_wallet and kept to the end, so that no other thread works with the
            // key store between the new seed and the renewed key pool.
            LOCK(manager.cs_KeyStore);
            if (!IsWalletFeatureSupported(wallet.GetVersion(), FEATURE_HD)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR,
                                       "Cannot set an HD seed on a non-HD wallet. Use the upgradewallet RPC in order to "
                                       "upgrade a non-HD wallet to HD");
            }
            EnsureWalletIsUnlocked(wallet);
            // An omitted argument means true, and the null test has to come before get_bool. With
            // false, the keys already in the pool stay in use until they run out, and the new seed
            // shows only in keys made later.
            const bool flush{request.params[0].isNull() || request.params[0].get_bool()};

            // Holds the public key of the seed. SetHDSeed receives this and not the secret, which
            // the manager has obtained in one of the two branches.
            CPubKey seed;
            if (request.params[1].isNull()) {
                seed = manager.GenerateNewSeed();
            } else {
                const CKey key{DecodeSecret(request.params[1].get_str())};
                // Text that is not a private key of this network decodes to an invalid key, so
                // validity is tested before the key is compared or derived from.
                if (!key.IsValid()) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
                // Refuses a secret that the wallet already has, in whichever encoding it is
                // stored. Checking the given encoding alone would let the same secret come in a
                // second time under its other id.
                if (HaveKeyEitherCompression(manager, key)) {
                    throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY,
                                           "Already have this key (either as an HD seed or as a loose private key)");
                }
                seed = manager.DeriveNewSeed(key);
            }
            // Set up before the seed is activated and the pool renewed, so that EnsureStored can
            // report a write that failed in either step.
            const WriteFailureWatch watch{wallet.GetDatabase()};
            manager.SetHDSeed(seed);
            // A refill that falls short leaves the keys it made; the seed is set either way.
            if (flush) manager.NewKeyPool();
            // Comes after the optional pool renewal so that one check covers both steps; success
            // is reported to the caller only if it passes.
            EnsureStored(wallet, watch, "The new seed");
            return UniValue{};
        }};
}

// A refused upgrade is not thrown as an RPC error but returned as a normal result with an "error"
// member, so a client has to look for that member and cannot rely on the call's success.
RPCHelpMan upgradewallet()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "upgradewallet",
        "\nUpgrade the wallet. Upgrades to the latest version if no version number is specified.\n"
        "New keys may be generated and a new wallet backup will need to be made.",
        {
            {"version", RPCArg::Type::NUM, RPCArg::Default{static_cast<int>(FEATURE_LATEST)},
             "The version number to upgrade to. Default is the latest wallet version."},
        },
        {RPCResult{T::OBJ, "", "",
                   {
                       {T::STR, "wallet_name", "Name of wallet this operation was performed on"},
                       {T::NUM, "previous_version", "Version of wallet before this operation"},
                       {T::NUM, "current_version", "Version of wallet after this operation"},
                       {T::STR, "result", /*optional=*/true, "Description of result, if no error"},
                       {T::STR, "error", /*optional=*/true, "Error message (if there is one)"},
                   }}},
        CliHelpExample("upgradewallet", "169900") + RpcHelpExample("upgradewallet", "169900"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // An upgrade may generate keys, which an encrypted wallet can store only while
            // unlocked, so this is settled before the version is touched.
            EnsureWalletIsUnlocked(wallet);
            // 0 asks for the newest version.
            const int requested{request.params[0].isNull() ? 0 : request.params[0].getInt<int>()};
            // Read under a short lock of its own that is released again before UpgradeWallet runs.
            // The version is read a second time afterwards, and the comparison of the two tells
            // whether anything changed.
            const int previous{WITH_LOCK(wallet.cs_wallet, return wallet.GetVersion())};
            bilingual_str error;
            const bool upgraded{wallet.UpgradeWallet(requested, error)};
            const int current{WITH_LOCK(wallet.cs_wallet, return wallet.GetVersion())};

            UniValue result{UniValue::VOBJ};
            result.pushKV("wallet_name", wallet.GetName());
            result.pushKV("previous_version", previous);
            result.pushKV("current_version", current);
            // Exactly one of "result" and "error" is added, which is why the schema marks both as
            // optional. The versions before and after are given in either case.
            if (upgraded) {
                // An upgrade that had nothing to do also counts as a success, so the text depends
                // on the versions: 169900 before and after gives the unchanged message, while
                // 139900 followed by 169900 gives "from version 139900 to version 169900".
                result.pushKV("result", previous == current ? std::string{"Already at latest version. Wallet version unchanged."}
                                                            : strprintf("Wallet upgraded successfully from version %i to version %i.",
                                                                        previous, current));
            } else {
                // A refusal always says why.
                CHECK_NONFATAL(!error.original.empty());
                result.pushKV("error", error.original);
            }
            return result;
        }};
}

// Each row pairs a help category with the address of a function that builds the command's
// RPCHelpMan; a command without a row is not offered through this table. The array takes its
// length from its initialiser, so adding a row needs no count to be adjusted.
std::span<const CRPCCommand> WalletRPCCommands()
{
    // A function-local static: its initialisation runs once under the language's guard, and an
    // exception while building a row destroys the rows built so far and leaves it for the next call.
    // Each command's row joins at its place in the table's order as the command is written:
    // fundrawtransaction (category "rawtransactions"), abandontransaction, abortrescan,
    // addmultisigaddress, backupwallet, bumpfee, psvtbumpfee, createwallet, createwalletdescriptor,
    // restorewallet, dumpprivkey, dumpmasterprivkey, dumpwallet, encryptwallet, getaddressesbylabel,
    // getaddressinfo, getbalance, gethdkeys, getnewaddress, getrawchangeaddress, getreceivedbyaddress,
    // getreceivedbylabel, gettransaction, getunconfirmedbalance, getbalances, getwalletinfo,
    // importaddress, importdescriptors, importmulti, importprivkey, importprunedfunds, importpubkey,
    // importwallet, keypoolrefill, listaddressgroupings, listdescriptors, listlabels, listlockunspent,
    // listreceivedbyaddress, listreceivedbylabel, listsinceblock, listtransactions, listunspent,
    // listwalletdir, listwallets, loadwallet, lockunspent, migratewallet, newkeypool,
    // removeprunedfunds, rescanblockchain, send, sendmany, sendtoaddress, sethdseed, setlabel,
    // setfeerate, settxfee, setwalletflag, signmessage, signrawtransactionwithwallet,
    // simulaterawtransaction, sendall, unloadwallet, upgradewallet, walletcreatefundedpsvt,
    // walletdisplayaddress, walletlock, walletpassphrase, walletpassphrasechange, walletprocesspsvt
    // (all in category "wallet").
    static const std::array commands{
        CRPCCommand{"rawtransactions", &fundrawtransaction},
        CRPCCommand{"wallet", &abandontransaction},
        CRPCCommand{"wallet", &abortrescan},
        CRPCCommand{"wallet", &addmultisigaddress},
        CRPCCommand{"wallet", &backupwallet},
        CRPCCommand{"wallet", &bumpfee},
        CRPCCommand{"wallet", &psvtbumpfee},
        CRPCCommand{"wallet", &createwallet},
        CRPCCommand{"wallet", &createwalletdescriptor},
        CRPCCommand{"wallet", &restorewallet},
        CRPCCommand{"wallet", &dumpprivkey},
        CRPCCommand{"wallet", &dumpmasterprivkey},
        CRPCCommand{"wallet", &dumpwallet},
        CRPCCommand{"wallet", &encryptwallet},
        CRPCCommand{"wallet", &getaddressesbylabel},
        CRPCCommand{"wallet", &getaddressinfo},
        CRPCCommand{"wallet", &getbalance},
        CRPCCommand{"wallet", &gethdkeys},
        CRPCCommand{"wallet", &getnewaddress},
        CRPCCommand{"wallet", &getrawchangeaddress},
        CRPCCommand{"wallet", &getreceivedbyaddress},
        CRPCCommand{"wallet", &getreceivedbylabel},
        CRPCCommand{"wallet", &gettransaction},
        CRPCCommand{"wallet", &getunconfirmedbalance},
        CRPCCommand{"wallet", &getbalances},
        CRPCCommand{"wallet", &getwalletinfo},
        CRPCCommand{"wallet", &importaddress},
        CRPCCommand{"wallet", &importdescriptors},
        CRPCCommand{"wallet", &importmulti},
        CRPCCommand{"wallet", &importprivkey},
        CRPCCommand{"wallet", &importprunedfunds},
        CRPCCommand{"wallet", &importpubkey},
        CRPCCommand{"wallet", &importwallet},
        CRPCCommand{"wallet", &keypoolrefill},
        CRPCCommand{"wallet", &listaddressgroupings},
        CRPCCommand{"wallet", &listdescriptors},
        CRPCCommand{"wallet", &listlabels},
        CRPCCommand{"wallet", &listlockunspent},
        CRPCCommand{"wallet", &listreceivedbyaddress},
        CRPCCommand{"wallet", &listreceivedbylabel},
        CRPCCommand{"wallet", &listsinceblock},
        CRPCCommand{"wallet", &listtransactions},
        CRPCCommand{"wallet", &listunspent},
        CRPCCommand{"wallet", &listwalletdir},
        CRPCCommand{"wallet", &listwallets},
        CRPCCommand{"wallet", &loadwallet},
        CRPCCommand{"wallet", &lockunspent},
        CRPCCommand{"wallet", &migratewallet},
        CRPCCommand{"wallet", &newkeypool},
        CRPCCommand{"wallet", &removeprunedfunds},
        CRPCCommand{"wallet", &rescanblockchain},
        CRPCCommand{"wallet", &send},
        CRPCCommand{"wallet", &sendmany},
        CRPCCommand{"wallet", &sendtoaddress},
        CRPCCommand{"wallet", &sethdseed},
        CRPCCommand{"wallet", &setlabel},
        CRPCCommand{"wallet", &setfeerate},
        CRPCCommand{"wallet", &settxfee},
        CRPCCommand{"wallet", &setwalletflag},
        CRPCCommand{"wallet", &signmessage},
        CRPCCommand{"wallet", &signrawtransactionwithwallet},
        CRPCCommand{"wallet", &simulaterawtransaction},
        CRPCCommand{"wallet", &sendall},
        CRPCCommand{"wallet", &unloadwallet},
        CRPCCommand{"wallet", &upgradewallet},
        CRPCCommand{"wallet", &walletcreatefundedpsvt},
        CRPCCommand{"wallet", &walletdisplayaddress},
        CRPCCommand{"wallet", &walletlock},
        CRPCCommand{"wallet", &walletpassphrase},
        CRPCCommand{"wallet", &walletpassphrasechange},
        CRPCCommand{"wallet", &walletprocesspsvt},
    };
    // The span only points at the array. It remains valid after the return because the array is
    // static; a view of an ordinary local array would dangle here.
    return commands;
}

} // namespace wallet
