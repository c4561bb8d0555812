// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Keys, addresses and scripts in and out of a wallet one at a time: the key reveals and the imports
// that work on the legacy key manager (importaddress also on watch-only descriptor wallets), and the
// batch import importmulti.

#include <wallet/rpc/importkeys.h>

#include <addresstype.h>
#include <crypto/cleanse.h>
#include <crypto/ripemd160.h>
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <sync.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

using interfaces::FoundBlock;

namespace {

// The text stops in mid sentence. The four import commands below each append their own "may report
// that ..." ending straight after it, so a full stop or another sentence added here would break
// the help of all four.
const std::string IMPORT_RESCAN_NOTE{
    "Note: This call can take over an hour to complete if rescan is true, during that time, other rpc calls\n"};
// A complete text, unlike the note above, so a command can put further notes straight after it.
const std::string IMPORT_RESCAN_FALSE_NOTE{
    "The rescan parameter can be set to false if the key was never used to create transactions. If it is set to false,\n"
    "but the key was used to create transactions, rescanblockchain needs to be called with the appropriate block range.\n"};
// Shared by the same four import commands, as the last of the general notes or just before the one
// about wallet kinds.
const std::string SCANNING_PROGRESS_NOTE{"Note: Use \"getwalletinfo\" to query the scanning progress.\n"};

/** The "rescan" argument of a single import: true unless given as false. */
bool ReadRescanArgument(const UniValue& value) { return value.isNull() ? true : value.get_bool(); }

/** The single imports' checks before a rescan: no scan over pruned blocks, and none while another
 *  scan holds the wallet. */
void ReserveImportRescan(CWallet& wallet, WalletRescanReserver& reserver)
{
    // Tested before the reservation, so a refusal on a pruned node leaves the reserver untouched.
    // importmulti does not come through here: it scans on a pruned node too, and reports the
    // requests that its scan could not cover.
    if (wallet.chain().havePruned()) {
        throw MakeJsonRpcError(RPC_WALLET_ERROR, "Rescan is disabled when blocks are pruned");
    }
    // The reservation belongs to the caller's reserver object, which therefore has to outlive the
    // scan. The argument is false because an import's scan does not count on the wallet staying
    // unlocked.
    if (!reserver.reserve(/*with_passphrase=*/false)) {
        throw MakeJsonRpcError(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
    }
}

/** Wipes an extended key's chain code when it goes; the key itself lives in locked memory. */
class ChainCodeWiper
{
public:
    // Stores a reference and copies nothing, so the key has to outlive the wiper. Declaring the
    // wiper right after the key ensures this, since locals are destroyed in reverse order.
    explicit ChainCodeWiper(CExtKey& key) : m_key{key} {}
    // Runs on a normal return and when an exception leaves the scope, so the early exits of the
    // caller need no wiping of their own.
    ~ChainCodeWiper() { CleanseMemory(m_key.chaincode.data(), m_key.chaincode.size()); }
    // Copying is ruled out so that one wiper stands for one key.
    ChainCodeWiper(const ChainCodeWiper&) = delete;
    ChainCodeWiper& operator=(const ChainCodeWiper&) = delete;

private:
    // Refers to the caller's key; it is written to just once, when the destructor overwrites the
    // chain code.
    CExtKey& m_key;
};

/** Imports an "addr(...)" or "raw(...)" descriptor text as an inactive, unranged, external
 *  descriptor created at time 1; its error object is thrown, its warnings dropped. With rescan, the
 *  whole chain is owed before the descriptor is stored (and owed as before when it is not). */
void ImportAddressDescriptor(CWallet& wallet, const std::string& descriptor, const std::string& label, bool rescan)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // Builds the kind of request object that a descriptor import takes, so importaddress shares
    // that path on descriptor wallets and needs no storing code of its own.
    UniValue data{UniValue::VOBJ};
    // The caller wraps a plain address or hex script, which carries no descriptor checksum, so it
    // is computed and appended here.
    data.pushKV("desc", AppendDescriptorChecksum(descriptor));
    // An empty label is left out of the request, so the import sees "no label given" and not a
    // label that is the empty string.
    if (!label.empty()) data.pushKV("label", label);
    // Has to be read before the next line changes the debt; otherwise there would be nothing to go
    // back to when the import fails.
    const std::optional<PendingRescan> owed_before{wallet.GetPendingRescan()};
    // Start time 0 stands for the whole chain, since nobody told us when the address was first
    // used. Recording this before storing means an interruption between the two leaves a scan too
    // many and not one too few.
    if (rescan) OweImportRescan(wallet, /*start_time=*/0);
    bool stored{false};
    // The call reports problems in its result and sets `stored` separately, so the two questions
    // "did it fail" and "did it write" can have different answers.
    const UniValue result{ProcessDescriptorImport(wallet, data, /*timestamp=*/1, /*master_keys=*/{}, &stored)};
    // Depends on `stored` and not on the error: if something was written before the failure, the
    // owed scan has to remain. It comes before the throw below, which would skip it.
    if (!stored) wallet.RestorePendingRescan(owed_before);
    // Turns the error member of the result back into an exception, so that importaddress answers
    // with an ordinary RPC error.
    if (result.exists("error")) throw result["error"];
}

} // namespace

// The lookup goes from address text to destination, from there to a key id, and from the id to the
// private key in the legacy key manager. Each step has its own error, so a caller can tell a
// malformed address from one without a single key and from a key this wallet does not hold.
RPCHelpMan dumpprivkey()
{
    return RPCHelpMan{
        "dumpprivkey",
        "\nReveals the private key corresponding to 'address'.\n"
        "Then the importprivkey can be used with this output\n"
        "Note: This command is only compatible with legacy wallets.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The tarnwick address for the private key"},
        },
        {RPCResult{RPCResult::Type::STR, "key", "The private key"}},
        CliHelpExample("dumpprivkey", "\"myaddress\"") + CliHelpExample("importprivkey", "\"mykey\"") +
            RpcHelpExample("dumpprivkey", "\"myaddress\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet object alive until the handler returns, even if
            // it is unloaded meanwhile; the reference below is just shorthand for it.
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Taken before the key store's lock below. dumpmasterprivkey uses the same order, and
            // code that needs both must keep to it, or two threads could deadlock.
            LOCK(wallet.cs_wallet);
            // A read-only view is enough here: the command looks a key up and changes nothing in
            // the key manager.
            const LegacyScriptPubKeyMan& spk_man{EnsureConstLegacyScriptPubKeyMan(wallet)};
            LOCK(spk_man.cs_KeyStore);
            // Before the address is looked at: a locked wallet tells nothing about what it holds.
            EnsureWalletIsUnlocked(wallet);

            const std::string& address{request.params[0].get_str()};
            const CTxDestination dest{DecodeAddress(address)};
            if (!IsValidDestination(dest)) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Veldrin address");
            // Gives a null id when the destination does not lead to one key, as with a script hash
            // whose script the key manager cannot resolve to a key.
            const CKeyID key_id{GetKeyForDestination(spk_man, dest)};
            if (key_id.IsNull()) throw MakeJsonRpcError(RPC_TYPE_ERROR, "Address does not refer to a key");
            CKey key;
            // The id alone does not mean that the wallet can sign: a watch-only address passes the
            // check above and ends here with -4.
            if (!spk_man.GetKey(key_id, key)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Private key for address " + address + " is not known");
            }
            // The result is the secret in plain text. From here on it is an ordinary string in the
            // reply, outside the memory that protects the key object.
            return EncodeSecret(key);
        }};
}

// The master key is not read from storage but derived anew: the HD chain names its seed by key id,
// the seed is fetched like any other key, and the extended key is computed from its bytes.
RPCHelpMan dumpmasterprivkey()
{
    return RPCHelpMan{
        "dumpmasterprivkey",
        "\nReveals the current master private key.\n",
        {},
        {RPCResult{RPCResult::Type::STR, "key", "The HD master private key"}},
        CliHelpExample("dumpmasterprivkey", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            LOCK(wallet.cs_wallet);
            // No key manager is created for a wallet that lacks one, because a freshly made one
            // would have no seed to reveal.
            const LegacyScriptPubKeyMan& spk_man{EnsureLegacyScriptPubKeyMan(wallet, /*create=*/false)};
            LOCK(spk_man.cs_KeyStore);
            // Comes before the seed is looked up, so a locked wallet does not even tell whether it
            // is an HD wallet.
            EnsureWalletIsUnlocked(wallet);

            // The chain record holds just the id of the seed. A null id means that no seed was
            // set, which is the mark of a wallet without HD keys.
            const CKeyID seed_id{spk_man.GetHDChain().seed_id};
            if (seed_id.IsNull()) throw MakeJsonRpcError(RPC_WALLET_ERROR, "Wallet is not a HD wallet.");
            CKey seed;
            // Reached when the chain names a seed but its private key cannot be fetched; this is a
            // different failure from having no seed, hence the different text.
            if (!spk_man.GetKey(seed_id, seed)) throw MakeJsonRpcError(RPC_WALLET_ERROR, "Unable to retrieve HD master private key");
            CExtKey master;
            // Set up before the key is filled, so the chain code is wiped on every way out from
            // the moment it exists. The returned text is built first and the wiper runs
            // afterwards.
            const ChainCodeWiper wiper{master};
            // The seed is itself stored as a private key; its raw bytes serve as the input of the
            // BIP32 master key derivation.
            master.FromSeed(std::as_bytes(std::span{seed.begin(), seed.end()}));
            return EncodeExtendedKey(master);
        }};
}

// Works in two stages. Under the wallet lock it checks the arguments, records the owed scan and
// stores labels, key and script; then, with the lock released, it scans the chain. The reservation
// taken in the first stage lasts through the second.
RPCHelpMan importprivkey()
{
    return RPCHelpMan{
        "importprivkey",
        "\nAdds a private key (as returned by dumpprivkey) to your wallet. Requires a new wallet backup.\n"
        "Hint: use importmulti to import more than one private key.\n"
        "\n" +
            IMPORT_RESCAN_NOTE +
            "may report that the imported key exists but related transactions are still missing, leading to temporarily "
            "incorrect/bogus balances and unspent outputs until rescan completes.\n" +
            IMPORT_RESCAN_FALSE_NOTE + SCANNING_PROGRESS_NOTE +
            "Note: This command is only compatible with legacy wallets. Use \"importdescriptors\" with \"combo(X)\" for "
            "descriptor wallets.\n",
        {
            {"privkey", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The private key (see dumpprivkey)"},
            {"label", RPCArg::Type::STR, RPCArg::DefaultText{"current label if address exists, otherwise \"\""}, "An optional label"},
            {"rescan", RPCArg::Type::BOOL, RPCArg::Default{true}, "Scan the chain and mempool for wallet transactions."},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        "\nDump a private key\n" + CliHelpExample("dumpprivkey", "\"myaddress\"") + "\nImport the private key with rescan\n" +
            CliHelpExample("importprivkey", "\"mykey\"") + "\nImport using a label and without rescan\n" +
            CliHelpExample("importprivkey", "\"mykey\" \"testing\" false") + "\nImport using default blank label and without rescan\n" +
            CliHelpExample("importprivkey", "\"mykey\" \"\" false") + "\nAs a JSON-RPC call\n" +
            RpcHelpExample("importprivkey", "\"mykey\", \"testing\", false"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Keeps the wallet alive through the scan, which may run for a long time after the
            // lock has been given up.
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Before the wallet kind: a descriptor wallet without private keys learns this first.
            if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Cannot import private keys to a wallet with private keys disabled");
            }
            // Asks for a legacy key manager to be set up if the wallet has none yet, which lets a
            // blank legacy wallet take its first key. The lock is held for this step alone and
            // taken again below.
            WITH_LOCK(wallet.cs_wallet, EnsureLegacyScriptPubKeyMan(wallet, /*create=*/true));

            // Declared outside the inner block on purpose: the reservation is made inside it but
            // has to last until the scan after the block. Moved inside, it would end before the
            // scan begins.
            WalletRescanReserver reserver{wallet};
            bool rescan{true};
            {
                LOCK(wallet.cs_wallet);
                // An encrypted wallet needs its master key to encrypt the new private key, so a
                // locked one is refused before anything is parsed or written.
                EnsureWalletIsUnlocked(wallet);
                const std::string label{ParseLabel(request.params[1])};
                rescan = ReadRescanArgument(request.params[2]);
                // Reserved before the key is decoded and stored. If another scan is running, the
                // command fails with the wallet unchanged.
                if (rescan) ReserveImportRescan(wallet, reserver);

                // Decoded straight into locked memory; the key is wiped when it goes.
                const CKey key{DecodeSecret(request.params[0].get_str())};
                if (!key.IsValid()) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key encoding");
                const CPubKey pubkey{key.GetPubKey()};
                // Checks that the public key belongs to the private key before anything is stored
                // under its id; a failure here is an internal error and not the caller's mistake.
                CHECK_NONFATAL(key.VerifyPubKey(pubkey));
                const CKeyID key_id{pubkey.GetID()};

                // Written down before the first label or key. If the process stops before the scan
                // is done, the wallet still knows that its history is incomplete.
                if (rescan) OweImportRescan(wallet, /*start_time=*/0);
                wallet.MarkDirty();
                // Has to exist before the first write, because the checks below ask it whether a
                // write failed since it was created.
                const WriteFailureWatch watch{wallet.GetDatabase()};
                // A given label (also "") replaces; without one an address keeps the label it has.
                for (const CTxDestination& dest : AllDestinationsForKey(pubkey)) {
                    // May be null for an address that is not in the book. The condition below
                    // tests for that before it reads the label, so the order of its terms matters.
                    const CAddressBookData* entry{wallet.FindAddressBookEntry(dest)};
                    // Say an address is labelled "shop". With the label argument omitted, all
                    // three terms are false and "shop" stays; with "" given, the first term is
                    // true and the label becomes empty. An entry that exists without a label is
                    // treated like a missing one and receives the parsed label.
                    if ((!request.params[1].isNull() || !entry || !entry->label) && !wallet.SetAddressBook(dest, label, AddressPurpose::RECEIVE)) {
                        throw NotStoredError(wallet, watch, "The label");
                    }
                }
                // Creation time 1 is the lowest value that importmulti allows as well. It says
                // that the key may be as old as the chain, so later scans do not skip early blocks
                // on its account.
                if (!wallet.ImportPrivKeys({{key_id, key}}, /*timestamp=*/1)) {
                    throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error adding key to wallet");
                }
                // Version 0 witness outputs require compressed keys under the standard rules, so
                // an uncompressed key gets no witness script. For a compressed one the P2WPKH
                // script is stored too, which is what lets the wallet recognise the P2SH-wrapped
                // form by its hash.
                if (pubkey.IsCompressed()) {
                    wallet.ImportScripts({ScriptForDestination(WitnessV0KeyHash{key_id})}, /*timestamp=*/0);
                }
                // The last step under the lock: a write that failed quietly in one of the calls
                // above becomes an error here, before the long scan starts and before success is
                // reported.
                EnsureStored(wallet, watch, "The import");
            }
            // Runs outside the lock, so other commands can use the wallet while blocks are read.
            // The start time matches the one recorded as owed above.
            if (rescan) RescanAfterImport(wallet, reserver, /*start_time=*/0, /*update=*/true);
            return UniValue::VNULL;
        }};
}

// Two wallet kinds share this command. A legacy wallet watches the script through its key manager;
// a descriptor wallet gets a new "addr(...)" or "raw(...)" descriptor. The first argument is tried
// as an address and, failing that, as a hex script, which gives four paths that meet again at the
// rescan.
RPCHelpMan importaddress()
{
    return RPCHelpMan{
        "importaddress",
        "\nAdds an address or script (in hex) that can be watched as if it were in your wallet but cannot be used to spend. "
        "Requires a new wallet backup.\n"
        "\n" +
            IMPORT_RESCAN_NOTE +
            "may report that the imported address exists but related transactions are still missing, leading to temporarily "
            "incorrect/bogus balances and unspent outputs until rescan completes.\n" +
            IMPORT_RESCAN_FALSE_NOTE +
            "If you have the full public key, you should call importpubkey instead of this.\n"
            "Hint: use importmulti to import more than one address.\n"
            "\n"
            "Note: If you import a non-standard raw script in hex form, outputs sending to it will be treated\n"
            "as change, and not show up in many RPCs.\n" +
            SCANNING_PROGRESS_NOTE +
            "Note: For descriptor wallets, this command will create new descriptor/s, and only works if the wallet has private "
            "keys disabled.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The Tarnwick address (or hex-encoded script)"},
            {"label", RPCArg::Type::STR, RPCArg::Default{""}, "An optional label"},
            {"rescan", RPCArg::Type::BOOL, RPCArg::Default{true}, "Scan the chain and mempool for wallet transactions."},
            {"p2sh", RPCArg::Type::BOOL, RPCArg::Default{false}, "Add the P2SH version of the script as well"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        "\nImport an address with rescan\n" + CliHelpExample("importaddress", "\"myaddress\"") +
            "\nImport using a label without rescan\n" + CliHelpExample("importaddress", "\"myaddress\" \"testing\" false") +
            "\nAs a JSON-RPC call\n" + RpcHelpExample("importaddress", "\"myaddress\", \"testing\", false"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Read once and used for the branches below, which depend on it in both the address
            // case and the script case.
            const bool descriptors{wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)};
            if (!descriptors) {
                // Legacy wallets are accepted with or without private keys, since their key
                // manager can hold watched scripts beside its own keys. The error in the other
                // branch concerns descriptor wallets alone.
                WITH_LOCK(wallet.cs_wallet, EnsureLegacyScriptPubKeyMan(wallet, /*create=*/true));
            } else if (!wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Cannot import address in wallet with private keys enabled. Create wallet "
                                                         "with no private keys to watch specific addresses/scripts");
            }
            const std::string label{ParseLabel(request.params[1])};
            const bool rescan{ReadRescanArgument(request.params[2])};
            // Lives until the handler returns, so the reservation covers both the import under the
            // lock and the scan after it.
            WalletRescanReserver reserver{wallet};
            // Done before the address is parsed, so on a pruned node the caller hears about the
            // rescan first, even when the address is invalid too.
            if (rescan) ReserveImportRescan(wallet, reserver);
            const bool p2sh{request.params[3].isNull() ? false : request.params[3].get_bool()};

            {
                LOCK(wallet.cs_wallet);
                const std::string& text{request.params[0].get_str()};
                // Address first, hex second: the decoder gives an invalid destination for a text
                // that is not an address, and that result selects the script branch.
                const CTxDestination dest{DecodeAddress(text)};
                if (IsValidDestination(dest)) {
                    // Wrapping needs the script itself, because a P2SH output commits to the hash
                    // of a script. An address is refused so that the flag is not silently ignored.
                    if (p2sh) {
                        throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Cannot use the p2sh flag with an address - use a script instead");
                    }
                    // Applies to legacy wallets alone; a descriptor wallet may watch such an
                    // address through an "addr(...)" descriptor.
                    if (!descriptors && OutputTypeFromDestination(dest) == OutputType::BECH32M) {
                        throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Bech32m addresses cannot be imported into legacy wallets");
                    }
                    wallet.MarkDirty();
                    if (descriptors) {
                        // The helper records the owed scan itself and takes it back if nothing was
                        // stored, so this branch does not call OweImportRescan.
                        ImportAddressDescriptor(wallet, "addr(" + text + ")", label, rescan);
                    } else {
                        // Comes after the address checks, so a refused address leaves no scan
                        // owed.
                        if (rescan) OweImportRescan(wallet, /*start_time=*/0);
                        const WriteFailureWatch watch{wallet.GetDatabase()};
                        // An address reveals its output script but neither key nor redeem script,
                        // so the import is marked as lacking the data to solve it. The wallet can
                        // count the coins but cannot build an input for them.
                        wallet.ImportScriptPubKeys(label, {ScriptForDestination(dest)}, /*have_solving_data=*/false,
                                                   /*apply_label=*/true, /*timestamp=*/1);
                        EnsureStored(wallet, watch, "The import");
                    }
                } else {
                    // The text has already failed as an address, so the message names both of the
                    // accepted forms.
                    if (!IsHex(text)) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Veldrin address or script");
                    if (descriptors) {
                        // A descriptor can express the wrapping itself, so the flag is refused
                        // here and the caller is pointed to the command that takes descriptors.
                        if (p2sh) {
                            throw MakeJsonRpcError(RPC_WALLET_ERROR, "P2SH import feature disabled for descriptors' wallet. Use "
                                                                     "'importdescriptors' to specify inner P2SH function");
                        }
                        // A raw descriptor describes exactly one output script and nothing about
                        // how to spend it.
                        ImportAddressDescriptor(wallet, "raw(" + text + ")", label, rescan);
                    } else {
                        if (rescan) OweImportRescan(wallet, /*start_time=*/0);
                        const WriteFailureWatch watch{wallet.GetDatabase()};
                        const std::vector<unsigned char> bytes{ParseHex(text)};
                        const CScript script(bytes.begin(), bytes.end());
                        // Stores the script as a known script, separately from watching it. This
                        // is what lets the wallet connect a script hash output with its contents.
                        wallet.ImportScripts({script}, /*timestamp=*/0);
                        // Output scripts to watch. For a script S with the p2sh flag the set ends
                        // up as S and the P2SH output of S, so payments to either form are found
                        // under the same label; without the flag it holds S alone.
                        std::set<CScript> watched{script};
                        if (p2sh) watched.insert(ScriptForDestination(ScriptHash(script)));
                        wallet.ImportScriptPubKeys(label, watched, /*have_solving_data=*/false, /*apply_label=*/true, /*timestamp=*/1);
                        EnsureStored(wallet, watch, "The import");
                    }
                }
            }
            // The wallet lock is released by now, and by this point the import is stored, so an
            // aborted or failed scan does not undo it.
            if (rescan) {
                RescanAfterImport(wallet, reserver, /*start_time=*/0, /*update=*/true);
                // Follows the scan because the scan may have brought in transactions that are not
                // in a block. They are offered to this node's own mempool; relay is off, so
                // nothing is announced to peers on this occasion.
                wallet.ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
            }
            return UniValue::VNULL;
        }};
}

// Watches each output script derived from the key and stores the key itself. Knowing the key makes
// the outputs solvable, which is the difference from importing their addresses one by one.
RPCHelpMan importpubkey()
{
    return RPCHelpMan{
        "importpubkey",
        "\nAdds a public key (in hex) that can be watched as if it were in your wallet but cannot be used to spend. Requires a "
        "new wallet backup.\n"
        "Hint: use importmulti to import more than one public key.\n"
        "\n" +
            IMPORT_RESCAN_NOTE +
            "may report that the imported pubkey exists but related transactions are still missing, leading to temporarily "
            "incorrect/bogus balances and unspent outputs until rescan completes.\n" +
            IMPORT_RESCAN_FALSE_NOTE + SCANNING_PROGRESS_NOTE +
            "Note: This command is only compatible with legacy wallets. Use \"importdescriptors\" with \"combo(X)\" for "
            "descriptor wallets.\n",
        {
            {"pubkey", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The hex-encoded public key"},
            {"label", RPCArg::Type::STR, RPCArg::Default{""}, "An optional label"},
            {"rescan", RPCArg::Type::BOOL, RPCArg::Default{true}, "Scan the chain and mempool for wallet transactions."},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        "\nImport a public key with rescan\n" + CliHelpExample("importpubkey", "\"mypubkey\"") +
            "\nImport using a label without rescan\n" + CliHelpExample("importpubkey", "\"mypubkey\" \"testing\" false") +
            "\nAs a JSON-RPC call\n" + RpcHelpExample("importpubkey", "\"mypubkey\", \"testing\", false"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // There is no check for disabled private keys as in importprivkey, because a public
            // key may go into either sort of legacy wallet.
            WITH_LOCK(wallet.cs_wallet, EnsureLegacyScriptPubKeyMan(wallet, /*create=*/true));
            const std::string label{ParseLabel(request.params[1])};
            const bool rescan{ReadRescanArgument(request.params[2])};
            WalletRescanReserver reserver{wallet};
            if (rescan) ReserveImportRescan(wallet, reserver);
            // Parsed before the lock is taken and before a scan is recorded as owed, so a
            // malformed key leaves the wallet as it was.
            const CPubKey pubkey{ParseHexPubKey(request.params[0].get_str())};

            {
                LOCK(wallet.cs_wallet);
                std::set<CScript> watched;
                // One key yields several output scripts; the set drops duplicates and lets them be
                // imported in a single call under one label.
                for (const CTxDestination& dest : AllDestinationsForKey(pubkey)) watched.insert(ScriptForDestination(dest));
                if (rescan) OweImportRescan(wallet, /*start_time=*/0);
                wallet.MarkDirty();
                const WriteFailureWatch watch{wallet.GetDatabase()};
                // Solving data is declared present because the public key is stored by the very
                // next call. The two belong together, and both finish before EnsureStored looks
                // for failed writes.
                wallet.ImportScriptPubKeys(label, watched, /*have_solving_data=*/true, /*apply_label=*/true, /*timestamp=*/1);
                // The first argument lists key ids in order with their change flag, here one id
                // that is not change; the second maps the id to the key. No origin is known from a
                // bare key, and the key is kept out of the pool, so it is not handed out as a new
                // address.
                wallet.ImportPubKeys({{pubkey.GetID(), false}}, {{pubkey.GetID(), pubkey}}, /*key_origins=*/{},
                                     /*add_keypool=*/false, /*timestamp=*/1);
                EnsureStored(wallet, watch, "The import");
            }
            // As with importaddress, scanning and resubmitting happen without the wallet lock and
            // are skipped together when the caller asked for no rescan.
            if (rescan) {
                RescanAfterImport(wallet, reserver, /*start_time=*/0, /*update=*/true);
                wallet.ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
            }
            return UniValue::VNULL;
        }};
}

namespace {

/** The redeem and witness scripts a request brought, and what the walk over its output script takes
 *  from them: the scripts to store and the keys the output names. */
struct ImportCollection {
    // Both optionals are emptied when the walk uses them. One that still holds a script afterwards
    // was not needed by the output, and ImportScriptRequest turns that into a warning.
    std::optional<CScript> redeem_script;
    std::optional<CScript> witness_script;
    // Scripts the wallet must know to recognise or solve the output: redeem and witness scripts,
    // and a top-level witness program. The output script to be watched is kept apart, in
    // ImportRequestData.
    std::set<CScript> scripts_to_import;
    //! True for a key the output needs to be solvable (a hashed key), false for one it names outright.
    std::map<CKeyID, bool> keys_seen;
    // Filled by the descriptor form alone, since a script request has no way to state a key's
    // fingerprint and path.
    std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> origins_seen;
};

/** Everything one importmulti request imports besides its ImportCollection. */
struct ImportRequestData {
    // Public keys to store. In the script form a key whose private half was given is removed from
    // here; in the descriptor form it stays in both maps.
    std::map<CKeyID, CPubKey> pubkey_map;
    //! Keys live in locked memory and are wiped when the map goes.
    std::map<CKeyID, CKey> privkey_map;
    // The outputs to watch. They survive even when the keys and scripts of a request are dropped
    // as unusable.
    std::set<CScript> script_pub_keys;
    // Keeps the order in which keys were given or derived, with the change flag of each, because
    // the maps sort by key id. It may name ids that were later removed from pubkey_map, so a
    // reader has to look each one up.
    std::vector<std::pair<CKeyID, bool>> ordered_pubkeys;
    // Tells the import whether the outputs can be solved. The script form sets it back to false
    // when its checks fail.
    bool have_solving_data{false};
};

// The place of a script during the walk: the output itself, a redeem script, or a witness script.
// The deepest permitted chain is TOP, then P2SH, then P2WSH, then a plain key or multisig script;
// the context is what stops the recursion from going further.
enum class ScriptContext {
    TOP,
    P2SH,
    P2WSH,
};

const std::string WARN_MISSING_KEYS{
    "Some private keys are missing, outputs will be considered watchonly. If this is intentional, specify the watchonly flag."};
const std::string WARN_ALL_KEYS{
    "All private keys are provided, outputs will be considered spendable. If this is intentional, do not specify the "
    "watchonly flag."};

/** Checks one level of an output script against the scripts the request gave; an empty text when the
 *  level is sound, else why it cannot be solved. Forbidden nestings are thrown as -5. */
std::string RecurseImportData(const CScript& script, ImportCollection& collected, ScriptContext script_ctx)
{
    // Filled by the classification with the data pushed in the script: keys, hashes or a witness
    // program, depending on the type.
    std::vector<std::vector<unsigned char>> solutions;
    switch (ClassifyOutputScript(script, solutions)) {
    case TxoutType::PUBKEY:
        // The script contains the full public key, so nothing is missing for solving it; false
        // records that the request need not supply the key.
        collected.keys_seen.emplace(CPubKey(solutions[0]).GetID(), false);
        return "";
    case TxoutType::PUBKEYHASH:
        // The output shows a hash and not the key, so true marks a key that the request must
        // supply, as public or private key.
        collected.keys_seen[CKeyID(uint160(solutions[0]))] = true;
        return "";
    case TxoutType::SCRIPTHASH: {
        // P2SH is evaluated for the output script alone, so a script hash pattern found deeper
        // could not be spent as such. These cases are thrown, which fails the request, whereas a
        // returned text merely downgrades it to watching.
        if (script_ctx == ScriptContext::P2SH) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Trying to nest P2SH inside another P2SH");
        if (script_ctx == ScriptContext::P2WSH) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Trying to nest P2SH inside a P2WSH");
        // Takes the script out of the collection and leaves it empty, which is how the caller
        // later tells a used script from a superfluous one.
        const std::optional<CScript> redeem{std::exchange(collected.redeem_script, std::nullopt)};
        if (!redeem) return "missing redeemscript";
        // The script's own hash must equal the one in the output. Without this check a wrong
        // redeem script would be stored and the output reported as solvable.
        if (CScriptID(*redeem) != CScriptID(uint160(solutions[0]))) return "redeemScript does not match the scriptPubKey";
        collected.scripts_to_import.insert(*redeem);
        // The redeem script is examined in turn, now with the P2SH context, so its result decides
        // whether the whole output can be solved.
        return RecurseImportData(*redeem, collected, ScriptContext::P2SH);
    }
    case TxoutType::MULTISIG:
        // The first and last entries are the two counts of the multisig and are skipped. For
        // 2-of-3 there are five entries, and the keys are at positions 1, 2 and 3. A key that
        // occurs twice is recorded once.
        for (size_t i = 1; i + 1 < solutions.size(); ++i) collected.keys_seen.emplace(CPubKey(solutions[i]).GetID(), false);
        return "";
    case TxoutType::NULLDATA:
        // Such an output can never be spent, so keys or scripts given with it have no use.
        return "unspendable script";
    case TxoutType::WITNESS_V0_SCRIPTHASH: {
        if (script_ctx == ScriptContext::P2WSH) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Trying to nest P2WSH inside another P2WSH");
        const std::optional<CScript> witness{std::exchange(collected.witness_script, std::nullopt)};
        if (!witness) return "missing witnessscript";
        uint160 program_hash;
        // The output holds the SHA256 of the witness script, while a CScriptID is RIPEMD160
        // applied to the SHA256. Hashing the 32-byte program once more with RIPEMD160 therefore
        // gives 20 bytes that can be compared with the script's id.
        CRIPEMD160().Write(solutions[0].data(), solutions[0].size()).Finalize(program_hash.begin());
        if (CScriptID(*witness) != CScriptID(program_hash)) return "witnessScript does not match the scriptPubKey or redeemScript";
        // At the top level the witness program itself has to be stored as a known script. Inside
        // P2SH it is the redeem script, which the script hash case has already added.
        if (script_ctx == ScriptContext::TOP) collected.scripts_to_import.insert(script);
        collected.scripts_to_import.insert(*witness);
        return RecurseImportData(*witness, collected, ScriptContext::P2WSH);
    }
    case TxoutType::WITNESS_V0_KEYHASH:
        if (script_ctx == ScriptContext::P2WSH) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Trying to nest P2WPKH inside P2WSH");
        // A witness key hash is like a P2PKH hash: the key is not visible in the output and has to
        // come with the request.
        collected.keys_seen[CKeyID(uint160(solutions[0]))] = true;
        // Same rule as for P2WSH: a nested program was stored as the redeem script, so just the
        // top-level one is added.
        if (script_ctx == ScriptContext::TOP) collected.scripts_to_import.insert(script);
        return "";
    case TxoutType::NONSTANDARD:
    case TxoutType::ANCHOR:
    case TxoutType::WITNESS_V1_TAPROOT:
    case TxoutType::WITNESS_UNKNOWN:
    case TxoutType::CHECKMODERNSIG:
    case TxoutType::CHECKMODERNPOLICY:
        // Returned and not thrown: the output can still be watched, and the caller adds the text
        // to its warning.
        return "unrecognized script";
    }
    // Every listed type returns or throws above. The switch has no default branch, so that a
    // compiler can point out a newly added type that is not handled.
    NONFATAL_UNREACHABLE();
}

/** Bytes of a hex member of a request; -5 with what the text was meant to be. */
CScript ScriptFromHex(const std::string& text, const std::string& what, const std::string& suffix)
{
    // The caller supplies the words around the offending text, which keeps one function usable for
    // the output, redeem and witness scripts with their different messages.
    if (!IsHex(text)) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, what + " \"" + text + "\"" + suffix);
    const std::vector<unsigned char> bytes{ParseHex(text)};
    return CScript(bytes.begin(), bytes.end());
}

/** A private key text of a request, decoded into locked memory. */
CKey DecodeRequestKey(const UniValue& value)
{
    CKey key{DecodeSecret(value.get_str())};
    // The message does not repeat the text, unlike the one for scripts: a mistyped private key
    // should not end up in a reply or log.
    if (!key.IsValid()) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key encoding");
    return key;
}

/** The script form of a request: the output script, its redeem and witness scripts and keys checked
 *  level by level; keys and scripts the output does not use are dropped with a warning. */
UniValue ImportScriptRequest(ImportCollection& collected, ImportRequestData& out, const UniValue& data)
{
    // Collected along the way and returned. Errors are thrown instead, so warnings gathered before
    // a throw in this function are not reported.
    UniValue warnings{UniValue::VARR};
    const UniValue& spk{data["scriptPubKey"]};
    // Two shapes are accepted: a string, read as script hex, or an object with an "address"
    // member. An address given as a bare string is therefore taken for hex and refused later.
    if (!spk.isStr() && !(spk.isObject() && spk.exists("address"))) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "scriptPubKey must be string with script or JSON with address string");
    }
    const bool is_script{spk.isStr()};
    const std::string& output{is_script ? spk.get_str() : spk["address"].get_str()};

    // An absent member and an empty string both become "", and both mean that no script was given.
    const std::string redeem_text{data.exists("redeemscript") ? data["redeemscript"].get_str() : ""};
    const std::string witness_text{data.exists("witnessscript") ? data["witnessscript"].get_str() : ""};
    // A missing array is replaced by an empty one, so the loops below need no special case.
    const UniValue pubkeys{data.exists("pubkeys") ? data["pubkeys"].get_array() : UniValue{UniValue::VARR}};
    const UniValue keys{data.exists("keys") ? data["keys"].get_array() : UniValue{UniValue::VARR}};
    const bool internal{data.exists("internal") ? data["internal"].get_bool() : false};
    const bool watch_only{data.exists("watchonly") ? data["watchonly"].get_bool() : false};

    // A script or address describes a single output, so a range would have no meaning; it is
    // refused and not ignored.
    if (data.exists("range")) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Range should not be specified for a non-descriptor import");

    CScript script;
    if (is_script) {
        script = ScriptFromHex(output, "Invalid scriptPubKey", "");
        CTxDestination dest;
        // A script without an address cannot be shown as an incoming payment to one, so it is
        // accepted only when the caller declares it internal, that is, change.
        if (!ExtractDestination(script, dest) && !internal) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Internal must be set to true for nonstandard scriptPubKey imports.");
        }
    } else {
        const CTxDestination dest{DecodeAddress(output)};
        if (!IsValidDestination(dest)) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address \"" + output + "\"");
        // The legacy key manager has no support for these outputs, the same limit that
        // importaddress sets for legacy wallets.
        if (OutputTypeFromDestination(dest) == OutputType::BECH32M) {
            throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Bech32m addresses cannot be imported into legacy wallets");
        }
        script = ScriptForDestination(dest);
    }
    // Added before the keys and scripts are examined, so the output is watched even if they turn
    // out to be of no use.
    out.script_pub_keys.insert(script);

    // Placed in the collection for the walk to take out again; nothing has been checked yet beyond
    // its being hex.
    if (!redeem_text.empty()) collected.redeem_script = ScriptFromHex(redeem_text, "Invalid redeem script", ": must be hex string");
    if (!witness_text.empty()) collected.witness_script = ScriptFromHex(witness_text, "Invalid witness script", ": must be hex string");

    for (const UniValue& element : pubkeys.get_values()) {
        const CPubKey pubkey{ParseHexPubKey(element.get_str())};
        out.pubkey_map.emplace(pubkey.GetID(), pubkey);
        // The change flag of the request applies to each of its keys. The entry stays even if the
        // key is dropped from pubkey_map further down.
        out.ordered_pubkeys.emplace_back(pubkey.GetID(), internal);
    }
    for (const UniValue& element : keys.get_values()) {
        CKey key{DecodeRequestKey(element)};
        const CKeyID id{key.GetPubKey().GetID()};
        // With the private key at hand the public one can be derived, so a key given in both lists
        // counts as private and causes no warning about an ignored public key.
        out.pubkey_map.erase(id);
        // A private key listed twice is stored once, because emplace leaves an existing entry
        // alone.
        out.privkey_map.emplace(id, std::move(key));
    }

    out.have_solving_data = collected.redeem_script || collected.witness_script || !out.pubkey_map.empty() || !out.privkey_map.empty();
    // With no key or script supplied there is nothing to verify. The output is simply watched, and
    // the watchonly mismatch warnings below do not arise.
    if (!out.have_solving_data) return warnings;

    // Walks from the output down through the supplied scripts and fills keys_seen, on which the
    // tests below depend. The text is kept for later, so the warnings about missing keys come
    // first in the result.
    std::string error{RecurseImportData(script, collected, ScriptContext::TOP)};
    // Asks for the private key of each key found. For a 2-of-3 multisig with two private keys this
    // is false, although two would be enough to sign, and the missing-keys warning is given.
    const bool spendable{std::all_of(collected.keys_seen.begin(), collected.keys_seen.end(),
                                     [&](const auto& seen) { return out.privkey_map.count(seen.first) > 0; })};
    if (!watch_only && !spendable) warnings.push_back(WARN_MISSING_KEYS);
    if (watch_only && spendable) warnings.push_back(WARN_ALL_KEYS);

    if (error.empty()) {
        for (const auto& [id, required] : collected.keys_seen) {
            // Concerns hashed keys alone. A P2PKH output whose key was supplied in neither form
            // cannot be solved, while a multisig script carries its public keys and passes without
            // them.
            if (required && out.pubkey_map.count(id) == 0 && out.privkey_map.count(id) == 0) {
                error = "some required keys are missing";
            }
        }
    }
    if (!error.empty()) {
        warnings.push_back("Importing as non-solvable: " + error +
                           ". If this is intentional, don't provide any keys, pubkeys, witnessscript, or redeemscript.");
        // Keys, scripts and flag are all cleared, since storing part of them would make the output
        // look solvable. The output script remains in script_pub_keys, so the request still
        // succeeds as a watched output.
        collected = ImportCollection{};
        out.pubkey_map.clear();
        out.privkey_map.clear();
        out.have_solving_data = false;
        return warnings;
    }
    // The walk empties what it uses, so a script left here had no place in the output, for example
    // a redeem script sent with a P2PKH address. It was not added to scripts_to_import and is
    // merely reported.
    if (collected.redeem_script) warnings.push_back("Ignoring redeemscript as this is not a P2SH script.");
    if (collected.witness_script) warnings.push_back("Ignoring witnessscript as this is not a (P2SH-)P2WSH script.");
    // Erasing invalidates the iterator, so the loop advances either by ++ or by the value that
    // erase returns, and has no step in its header. The next loop follows the same pattern.
    for (auto it = out.privkey_map.begin(); it != out.privkey_map.end();) {
        if (collected.keys_seen.count(it->first) > 0) {
            ++it;
            continue;
        }
        warnings.push_back("Ignoring irrelevant private key.");
        it = out.privkey_map.erase(it);
    }
    for (auto it = out.pubkey_map.begin(); it != out.pubkey_map.end();) {
        const auto seen{collected.keys_seen.find(it->first)};
        // Just the hashed keys are kept. A public key that the script already spells out, as in a
        // multisig, adds nothing, so it is dropped with a warning like one that does not occur.
        if (seen != collected.keys_seen.end() && seen->second) {
            ++it;
            continue;
        }
        warnings.push_back("Ignoring public key \"" + HexStr(it->first) + "\" as it doesn't appear inside P2PKH or P2WPKH.");
        it = out.pubkey_map.erase(it);
    }
    return warnings;
}

/** The descriptor form of a request: every position of its range expanded into scripts and keys. */
UniValue ProcessImportDescriptor(ImportCollection& collected, ImportRequestData& out, const UniValue& data)
{
    UniValue warnings{UniValue::VARR};
    const std::string& text{data["desc"].get_str()};
    // Receives the private keys written inside the descriptor text. The later expansion reads them
    // from here, and they are kept apart from the keys derived per position.
    FlatSigningProvider parsed_keys;
    std::string error;
    // One text can give several descriptors: a multipath expression such as <0;1> gives one for
    // each path. The checksum is demanded, so a mistyped descriptor is not imported as a different
    // one.
    std::vector<std::unique_ptr<Descriptor>> descriptors{ParseDescriptor(text, parsed_keys, error, /*require_checksum=*/true)};
    if (descriptors.empty()) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, error);
    // Stands for the whole list in the questions about type, range and solvability, because the
    // descriptors of one multipath text differ in their paths alone.
    const Descriptor& first{*descriptors.front()};
    if (first.GetOutputType() == OutputType::BECH32M) {
        throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Bech32m descriptors cannot be imported into legacy wallets");
    }
    std::optional<bool> internal;
    if (data.exists("internal")) {
        // With several paths the position of a path decides what is change, so a single flag for
        // the whole request would contradict it.
        if (descriptors.size() > 1) {
            throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Cannot have multipath descriptor while also specifying 'internal'");
        }
        internal = data["internal"].get_bool();
    }
    // Comes from the descriptor itself: one that merely wraps an address or a raw script is not
    // solvable.
    out.have_solving_data = first.IsSolvable();
    const bool watch_only{data.exists("watchonly") ? data["watchonly"].get_bool() : false};

    // An unranged descriptor keeps 0 to 0, so the loop below runs exactly once for it and needs no
    // separate case.
    int64_t range_start{0};
    int64_t range_end{0};
    if (!first.IsRange() && data.exists("range")) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Range should not be specified for an un-ranged descriptor");
    }
    if (first.IsRange()) {
        // A ranged descriptor stands for a very large number of outputs, so no default is assumed
        // and the caller has to say which ones to import.
        if (!data.exists("range")) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Descriptor is ranged, please specify the range");
        std::tie(range_start, range_end) = ParseRangeArg(data["range"]);
    }
    const UniValue extra_keys{data.exists("keys") ? data["keys"].get_array() : UniValue{UniValue::VARR}};

    for (size_t j = 0; j < descriptors.size(); ++j) {
        // Of two paths the second is the change path.
        const bool desc_internal{descriptors.size() == 2 ? j == 1 : internal.value_or(false)};
        // Both ends are included: a range of 0 to 9 gives ten positions, and with two paths twenty
        // expansions. The 64-bit counter can step past the largest 32-bit position without
        // overflowing.
        for (int64_t i = range_start; i <= range_end; ++i) {
            const int pos{static_cast<int>(i)};
            std::vector<CScript> scripts;
            FlatSigningProvider expanded;
            // Fails, for instance, where a hardened step has to be derived and the private key for
            // it is not in the text.
            if (!descriptors[j]->Expand(pos, parsed_keys, scripts, expanded)) {
                throw DescriptorExpandError(expanded);
            }
            out.script_pub_keys.insert(scripts.begin(), scripts.end());
            // Keys are listed path by path and, within a path, by rising position, so they reach
            // the wallet in derivation order.
            for (const auto& pubkey : expanded.pubkeys) out.ordered_pubkeys.emplace_back(pubkey.first, desc_internal);
            for (const auto& script : expanded.scripts) collected.scripts_to_import.insert(script.second);
            // Adds the private keys it can derive to the same provider that already holds the
            // public ones. A descriptor with public keys alone adds none, and the request stays
            // watch-only.
            descriptors[j]->ExpandPrivate(pos, parsed_keys, expanded);
            out.pubkey_map.insert(expanded.pubkeys.begin(), expanded.pubkeys.end());
            out.privkey_map.insert(expanded.keys.begin(), expanded.keys.end());
            collected.origins_seen.insert(expanded.origins.begin(), expanded.origins.end());
        }
    }
    // Handled after the expansion because a separately given key is accepted only if its public
    // key was produced by the descriptor. Others are dropped with a warning.
    for (const UniValue& element : extra_keys.get_values()) {
        CKey key{DecodeRequestKey(element)};
        const CKeyID id{key.GetPubKey().GetID()};
        if (out.pubkey_map.count(id) == 0) {
            warnings.push_back("Ignoring irrelevant private key.");
            continue;
        }
        out.privkey_map.emplace(id, std::move(key));
    }

    const auto has_private{[&](const CKeyID& id) { return out.privkey_map.count(id) > 0; }};
    // Also looks at the origins, so a key that is known by its origin but lacks its private half
    // makes the request count as not spendable.
    const bool spendable{std::all_of(out.pubkey_map.begin(), out.pubkey_map.end(), [&](const auto& p) { return has_private(p.first); }) &&
                         std::all_of(collected.origins_seen.begin(), collected.origins_seen.end(),
                                     [&](const auto& o) { return has_private(o.first); })};
    if (!watch_only && !spendable) warnings.push_back(WARN_MISSING_KEYS);
    if (watch_only && spendable) warnings.push_back(WARN_ALL_KEYS);
    return warnings;
}

/** importmulti's report after a rescan that could not read some block: each request older than the
 *  time the scan reached whose import went through is reported as failed. */
UniValue ImportMultiRescanFailureReport(const UniValue& requests, const UniValue& results, int64_t now, int64_t scanned_time)
{
    // Gets one entry per request in the order of the batch, so a caller can still match results to
    // requests by position.
    UniValue report{UniValue::VARR};
    for (size_t i = 0; i < requests.size(); ++i) {
        // Read again with the same `now` as during the import, so that a request saying "now" gets
        // the same time as before.
        const int64_t timestamp{ReadRequestTimestamp(requests[i], now)};
        // With a scan that was complete from time 2000 on, a request of time 2500 keeps its result
        // and one of time 1000 is replaced. One that failed during the import keeps its own error,
        // which says more than the scan's.
        if (timestamp >= scanned_time || results[i].exists("error")) {
            report.push_back(results[i]);
            continue;
        }
        // A new object, so warnings from the successful import are not carried over. Just the
        // report changes: the imported data stays in the wallet.
        UniValue failed{UniValue::VOBJ};
        failed.pushKV("success", false);
        // For a scanned time T and a margin M the text names T - M - 1 as the time of the
        // unreadable block, so the margin before a key's creation is accounted for.
        failed.pushKV("error", MakeJsonRpcError(
                                   RPC_MISC_ERROR,
                                   strprintf("Rescan failed for key with creation timestamp %d. There was an error reading a block from "
                                             "time %d, which is after or within %d seconds of key creation, and could contain "
                                             "transactions pertaining to the key. As a result, transactions and coins using this key "
                                             "may not appear in the wallet. This error could be caused by pruning or data corruption "
                                             "(see tarnwickd log for details) and could be dealt with by downloading and rescanning "
                                             "the relevant blocks (see -reindex option and rescanblockchain RPC).",
                                             timestamp, scanned_time - RESCAN_TIME_MARGIN - 1, RESCAN_TIME_MARGIN)));
        report.push_back(std::move(failed));
    }
    return report;
}

/** Whether every request of the batch says it is watch-only, looked at in order up to the first that
 *  is not (an empty batch is). */
bool AllWatchOnly(const UniValue& requests)
{
    // An empty or missing flag counts as "not watch-only", which leads importmulti to demand an
    // unlocked wallet. A member that is not a boolean makes get_bool throw.
    for (const UniValue& data : requests.get_values()) {
        if (!data.exists("watchonly") || !data["watchonly"].get_bool()) return false;
    }
    return true;
}

} // namespace

// Handles one request in two phases. First it parses and checks, with no change to the wallet;
// then it stores scripts, private keys, public keys and outputs in turn. Failures of either phase
// are caught and returned as a result object, so one bad request does not stop the rest of a
// batch.
UniValue ImportMultiRequest(CWallet& wallet, const UniValue& data, int64_t timestamp, bool* stored)
{
    // Declared outside the try block, so warnings from a finished parse are still reported when a
    // later step fails.
    UniValue warnings{UniValue::VARR};
    UniValue result{UniValue::VOBJ};
    try {
        const bool internal{data.exists("internal") ? data["internal"].get_bool() : false};
        // Change is recognised by having no label, so a label on an internal address would
        // contradict the flag.
        if (internal && data.exists("label")) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Internal addresses should not have a label");
        }
        const std::string label{ParseLabel(data["label"])};
        const bool keypool{data.exists("keypool") ? data["keypool"].get_bool() : false};
        // Keys in the pool are handed out as new addresses. In a wallet with private keys this
        // could hand out one that it cannot spend from, so the option is limited to wallets
        // without them.
        if (keypool && !wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Keys can only be imported to the keypool when private keys are disabled");
        }

        ImportCollection collected;
        ImportRequestData out;
        const bool has_script{data.exists("scriptPubKey")};
        const bool has_desc{data.exists("desc")};
        if (has_script && has_desc) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Both a descriptor and a scriptPubKey should not be provided.");
        } else if (has_script) {
            warnings = ImportScriptRequest(collected, out, data);
        } else if (has_desc) {
            warnings = ProcessImportDescriptor(collected, out, data);
        } else {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Either a descriptor or scriptPubKey must be provided.");
        }

        // Tested after parsing, because private keys may come from the "keys" list or from inside
        // a descriptor; the map holds them from both sources.
        if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) && !out.privkey_map.empty()) {
            throw MakeJsonRpcError(RPC_WALLET_ERROR, "Cannot import private keys to a wallet with private keys disabled");
        }
        // All outputs are tested before the first write, so a ranged request with one known output
        // is refused as a whole.
        for (const CScript& script : out.script_pub_keys) {
            // Tests the spendable bit alone. An output that is merely watched does not block the
            // import, so a watched address can later be given its keys.
            if (wallet.IsMine(script) & ISMINE_SPENDABLE) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "The wallet already contains the private key for this address or script (\"" +
                                                             HexStr(script) + "\")");
            }
        }

        // Set ahead of the first write and never set back to false. A failure halfway therefore
        // counts as "something was stored", and one flag can serve a whole batch. The pointer may
        // be null.
        if (stored) *stored = true;
        wallet.MarkDirty();
        // From here on a failure ends the sequence and is reported, but this function does not
        // take back what the earlier calls stored.
        if (!wallet.ImportScripts(collected.scripts_to_import, timestamp)) {
            throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error adding script to wallet");
        }
        if (!wallet.ImportPrivKeys(out.privkey_map, timestamp)) throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error adding key to wallet");
        // Takes the ordered list together with the map, and gives the keys to the pool when the
        // request asked for it.
        if (!wallet.ImportPubKeys(out.ordered_pubkeys, out.pubkey_map, collected.origins_seen, keypool, timestamp)) {
            throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error adding address to wallet");
        }
        // Comes last, when the scripts and keys that explain the outputs are in place. Labels are
        // withheld for internal requests, so their outputs keep counting as change.
        if (!wallet.ImportScriptPubKeys(label, out.script_pub_keys, out.have_solving_data, /*apply_label=*/!internal, timestamp)) {
            throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error adding address to wallet");
        }
        result.pushKV("success", true);
    } catch (const UniValue& error) {
        // RPC errors are thrown as JSON objects, so the caught value can go into the result as it
        // is, with its code and message.
        result.pushKV("success", false);
        result.pushKV("error", error);
    } catch (...) {
        // Catches whatever is not an RPC error object, such as the exception for a member of the
        // wrong JSON type. The exact cause is replaced by one general text.
        result.pushKV("success", false);
        result.pushKV("error", MakeJsonRpcError(RPC_MISC_ERROR, "Missing required fields"));
    }
    // Attached to successes and failures alike, and left out when there are none.
    if (!warnings.empty()) result.pushKV("warnings", std::move(warnings));
    return result;
}

// Runs in three stages: read all timestamps and record the owed scan, import each request under
// one hold of the wallet lock, then scan once for the whole batch from its lowest timestamp.
// Requests succeed or fail on their own, whereas a bad timestamp or a locked wallet fails the
// whole call.
RPCHelpMan importmulti()
{
    return RPCHelpMan{
        "importmulti",
        "\nImport addresses/scripts (with private or public keys, redeem script (P2SH)), optionally rescanning the blockchain "
        "from the earliest creation time of the imported scripts. Requires a new wallet backup.\n"
        "If an address/script is imported without all of the private keys required to spend from that address, it will be "
        "watchonly. The 'watchonly' option must be set to true in this case or a warning will be returned.\n"
        "Conversely, if all the private keys are provided and the address/script is spendable, the watchonly option must be "
        "set to false, or a warning will be returned.\n"
        "\n" +
            IMPORT_RESCAN_NOTE + "may report that the imported keys, addresses or scripts exist but related transactions are still missing.\n" +
            IMPORT_RESCAN_FALSE_NOTE + SCANNING_PROGRESS_NOTE +
            "Note: This command is only compatible with legacy wallets. Use \"importdescriptors\" for descriptor wallets.\n",
        {
            {"requests", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "Data to be imported",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
                  {
                      {"desc", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT,
                       "Descriptor to import. If using descriptor, do not also provide address/scriptPubKey, scripts, or pubkeys"},
                      {"scriptPubKey", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
                       "Type of scriptPubKey (string for script, json for address). Should not be provided if using a descriptor",
                       RPCArgOpts{.type_text = {"\"<script>\" | { \"address\":\"<address>\" }", "string / json"}}},
                      {"timestamp", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
                       "Creation time of the key expressed in " + UNIX_EPOCH_TIME +
                           ",\nor the string \"now\" to substitute the current synced blockchain time. The timestamp of the oldest\n"
                           "key will determine how far back blockchain rescans need to begin for missing wallet transactions.\n"
                           "\"now\" can be specified to bypass scanning, for keys which are known to never have been used, and\n"
                           "0 can be specified to scan the entire blockchain. Blocks up to 2 hours before the earliest key\n"
                           "creation time of all keys being imported by the importmulti call will be scanned.",
                       RPCArgOpts{.type_text = {"timestamp | \"now\"", "integer / string"}}},
                      {"redeemscript", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT,
                       "Allowed only if the scriptPubKey is a P2SH or P2SH-P2WSH address/scriptPubKey"},
                      {"witnessscript", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT,
                       "Allowed only if the scriptPubKey is a P2SH-P2WSH or P2WSH address/scriptPubKey"},
                      {"pubkeys", RPCArg::Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}},
                       "Array of strings giving pubkeys to import. They must occur in P2PKH or P2WPKH scripts. They are not "
                       "required when the private key is also provided (see the \"keys\" argument).",
                       {
                           {"pubKey", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, ""},
                       }},
                      {"keys", RPCArg::Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}},
                       "Array of strings giving private keys to import. The corresponding public keys must occur in the output "
                       "or redeemscript.",
                       {
                           {"key", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, ""},
                       }},
                      {"range", RPCArg::Type::RANGE, RPCArg::Presence::MAY_OMIT,
                       "If a ranged descriptor is used, this specifies the end or the range (in the form [begin,end]) to import"},
                      {"internal", RPCArg::Type::BOOL, RPCArg::Default{false},
                       "Stating whether matching outputs should be treated as not incoming payments (also known as change)"},
                      {"watchonly", RPCArg::Type::BOOL, RPCArg::Default{false},
                       "Stating whether matching outputs should be considered watchonly."},
                      {"label", RPCArg::Type::STR, RPCArg::Default{""},
                       "Label to assign to the address, only allowed with internal=false"},
                      {"keypool", RPCArg::Type::BOOL, RPCArg::Default{false},
                       "Stating whether imported public keys should be added to the keypool for when users request new "
                       "addresses. Only allowed when wallet private keys are disabled"},
                  }},
             },
             RPCArgOpts{.oneline_description = "requests"}},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"rescan", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Scan the chain and mempool for wallet transactions after all imports."},
             },
             RPCArgOpts{.oneline_description = "options"}},
        },
        {ImportResultsDoc()},
        CliHelpExample("importmulti", "'[{ \"scriptPubKey\": { \"address\": \"<my address>\" }, \"timestamp\":1455191478 }, "
                                      "{ \"scriptPubKey\": { \"address\": \"<my 2nd address>\" }, \"label\": \"example 2\", "
                                      "\"timestamp\": 1455191480 }]'") +
            CliHelpExample("importmulti",
                           "'[{ \"scriptPubKey\": { \"address\": \"<my address>\" }, \"timestamp\":1455191478 }]' '{ \"rescan\": false}'"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Waits without holding the wallet lock, since the wallet needs that lock to process
            // the blocks it is waiting for. Afterwards the last block read below reflects the
            // chain at the time of the call.
            wallet.BlockUntilSyncedToCurrentChain();
            WITH_LOCK(wallet.cs_wallet, EnsureLegacyScriptPubKeyMan(wallet, /*create=*/true));

            const UniValue& requests{request.params[0]};
            const UniValue& options{request.params[1]};
            // A missing options object and an object without the member both mean true.
            const bool rescan_wanted{!options.isNull() && options.exists("rescan") ? options["rescan"].get_bool() : true};
            WalletRescanReserver reserver{wallet};
            // Reserved before anything is imported and held until the handler returns. Unlike the
            // single imports there is no test for pruning: blocks that cannot be read show up in
            // the result of the scan.
            if (rescan_wanted && !reserver.reserve(/*with_passphrase=*/false)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }

            int64_t now{0};
            // Holds the time of the wallet's last block at first and is lowered by the requests,
            // so a batch of recent keys does not scan further back than it has to.
            int64_t nLowestTimestamp{0};
            bool run_scan{false};
            UniValue response{UniValue::VARR};
            {
                LOCK(pwallet->cs_wallet);
                // A batch that is entirely watch-only needs no encryption key and works on a
                // locked wallet. One request without the flag is enough to require unlocking.
                if (!AllWatchOnly(requests)) EnsureWalletIsUnlocked(*pwallet);
                // Fetches two times of the same block: its own, where the scan would start at the
                // latest, and its median time past, which stands in for "now".
                CHECK_NONFATAL(pwallet->chain().findBlock(pwallet->GetLastBlockHash(), FoundBlock().time(nLowestTimestamp).mtpTime(now)));
                // Every timestamp is read before anything is imported: one bad one imports nothing.
                int64_t lowest_requested{nLowestTimestamp};
                for (const UniValue& data : requests.get_values()) {
                    // Clamped to at least 1. With a last block of time 2000 and requests of times
                    // 1500 and 0, the second counts as 1 and the whole batch is owed from time 1.
                    lowest_requested = std::min(lowest_requested, std::max<int64_t>(ReadRequestTimestamp(data, now), 1));
                }
                // The whole batch's past is owed before its first request stores anything.
                const std::optional<PendingRescan> owed_before{pwallet->GetPendingRescan()};
                // Skipped when the caller declines the rescan or the batch is empty, so nothing is
                // owed in those cases.
                if (rescan_wanted && !requests.empty()) OweImportRescan(*pwallet, lowest_requested);
                bool any_stored{false};
                for (const UniValue& data : requests.get_values()) {
                    const int64_t timestamp{std::max<int64_t>(ReadRequestTimestamp(data, now), 1)};
                    // Does not throw for a bad request but returns its error, so the loop goes on
                    // and the response has one entry per request.
                    const UniValue result{ImportMultiRequest(*pwallet, data, timestamp, &any_stored)};
                    response.push_back(result);
                    if (!rescan_wanted) continue;
                    // A batch in which every request failed leaves this false, and no scan is run.
                    if (result["success"].get_bool()) run_scan = true;
                    // Lowered for failed requests as well, so the start agrees with the time
                    // recorded as owed, which was also taken over the whole batch.
                    nLowestTimestamp = std::min(nLowestTimestamp, timestamp);
                }
                // Goes back to the earlier debt just when no request reached its first write. If
                // one failed halfway, the scan stays owed although it will not run now.
                if (!any_stored) pwallet->RestorePendingRescan(owed_before);
            }
            // The wallet lock has been released, so the wallet can be used during the scan; the
            // reservation keeps a second scan out.
            if (rescan_wanted && run_scan && !requests.empty()) {
                // Returns the time from which the scan was complete. A value equal to the
                // requested start means that no block was missed.
                const int64_t scanned_time{wallet.RescanFromTime(nLowestTimestamp, reserver, /*update=*/true)};
                wallet.ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
                // Checked after the scan has returned. The error replaces the response, but the
                // imports themselves are already stored.
                if (wallet.m_abort_rescan) throw MakeJsonRpcError(RPC_MISC_ERROR, "Rescan aborted by user.");
                // A later time than requested means that some block could not be read, so the
                // successes of older requests must not be reported as complete.
                if (scanned_time > nLowestTimestamp) {
                    response = ImportMultiRescanFailureReport(requests, response, now, scanned_time);
                }
            }
            return response;
        }};
}

} // namespace wallet
