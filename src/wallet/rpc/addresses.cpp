// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/addresses.h>

#include <addresstype.h>
#include <crypto/ripemd160.h>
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
#include <util/keypath.h>
#include <util/moneystr.h>
#include <util/result.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/types.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace wallet {

namespace {

// Implements the wallet's address RPCs: handing out receiving and change addresses, labelling and
// listing them, refilling key pools, describing one address, adding a multisig to a legacy wallet,
// grouping addresses and showing one on an external signer. Each public function returns an
// RPCHelpMan that pairs the help text with a handler lambda, and the handler reads its arguments
// by their position in that help's argument list. A handler resolves the wallet from the request
// and does its main work under cs_wallet. Where a database write has to be judged, a
// WriteFailureWatch is created before it, so that a storage failure can be told from other errors.
const std::string ADDRESS_TYPE_HELP{"The address type to use. " + std::string{OUTPUT_TYPE_OPTIONS_HELP_TEXT}};

/** The address kind an address_type argument names; -5 for a text that names none. Exact bytes only,
 *  so that "MLDSA87" is refused rather than guessed at. */
OutputType ParseAddressTypeArgument(const std::string& text)
{
    // An unknown text gives an empty optional. The error quotes the text as it was given, so the
    // caller sees exactly what was refused.
    const std::optional<OutputType> type{ParseOutputType(text)};
    if (!type) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, strprintf("Unknown address type '%s'", text));
    return *type;
}

/** -4 when no active manager of the side can hand out another address. */
void EnsureCanGetAddresses(const CWallet& wallet, bool internal)
{
    // Asked before a derivation is tried, so that a wallet unable to hand out addresses answers
    // with this message and not with the derivation's own error. internal is true for the change
    // side and false for the receiving side.
    if (!wallet.CanGetAddresses(internal)) {
        throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error: This wallet has no available keys");
    }
}

/** The encoded address that derive hands out, or its error as -12; -4 when a write to the wallet file
 *  failed on the way, which also ends a top-up that could not store what it derived (rolled back). */
UniValue NewAddressOrError(const CWallet& wallet, const std::function<util::Result<CTxDestination>()>& derive)
{
    // Created before derive runs, because both error paths below ask it whether a write failed
    // during the derivation.
    const WriteFailureWatch watch{wallet.GetDatabase()};
    // An optional, since the result is made inside the try block but read after it.
    std::optional<util::Result<CTxDestination>> dest;
    try {
        // derive can fail in two ways: by an exception, handled right below, or by returning a
        // Result that holds an error, handled after the block.
        dest.emplace(derive());
    } catch (const std::runtime_error&) {
        // With no failed write the exception has some other cause and travels on unchanged. The
        // bare throw keeps its real type, which throwing a std::runtime_error copy would lose.
        if (!watch.Failed()) throw;
        throw NotStoredError(wallet, watch, "The new address");
    }
    // The text is the same either way and only the code differs: -4 if a write failed, else -12.
    // The untranslated original is sent, so that the answer does not depend on the language of the
    // interface.
    if (!*dest) throw MakeJsonRpcError(watch.Failed() ? RPC_WALLET_ERROR : RPC_WALLET_KEYPOOL_RAN_OUT, util::ErrorString(*dest).original);
    // The first dereference opens the optional, the second the Result, which is known to hold a
    // destination by now.
    return EncodeAddress(**dest);
}

/** The handler of addmultisigaddress once the legacy key store is held: options, keys, the address,
 *  the import of its scripts and the address-book entry. */
UniValue AddMultisigToLegacyWallet(CWallet& wallet, LegacyScriptPubKeyMan& spk_man, const JSONRPCRequest& request)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet, spk_man.cs_KeyStore)
{
    // Only the type and the range of an int are checked here; the count goes to
    // AddMultisigDestination without being compared with the number of keys.
    const int required{request.params[0].getInt<int>()};

    std::string label;
    // The wallet's default holds unless the options or the fourth parameter name another type.
    OutputType output_type{wallet.m_default_address_type};
    bool sort{false};
    // The third parameter has two forms: a plain string is the label itself, an object carries
    // named options. If it is null, the three defaults above stay.
    const UniValue& options{request.params[2]};
    if (options.isStr()) {
        label = ParseLabel(options);
    } else if (!options.isNull()) {
        // The list pairs each member read below with its type. An option added later needs an
        // entry here, a reader below and a line in the help.
        CheckJsonObjectTypes(options, {{"address_type", UniValue::VSTR}, {"label", UniValue::VSTR}, {"sort", UniValue::VBOOL}},
                             /*allow_null=*/true, /*strict=*/true);
        // A member given as null counts as given: its reader then refuses the null.
        if (options.exists("address_type")) {
            // Giving the type in both places is an error even when the two texts agree.
            if (!request.params[3].isNull()) {
                throw MakeJsonRpcError(RPC_MISC_ERROR, "address_type provided in both options and 4th parameter");
            }
            output_type = ParseAddressTypeArgument(options["address_type"].get_str());
        }
        if (options.exists("label")) label = ParseLabel(options["label"]);
        if (options.exists("sort")) sort = options["sort"].get_bool();
    }

    std::vector<CPubKey> pubkeys;
    // Keys are collected in the order given, and repeated ones are not dropped here. sort does not
    // reorder this vector; it is handed on to AddMultisigDestination.
    for (const UniValue& element : request.params[1].get_array().get_values()) {
        const std::string& text{element.get_str()};
        // Only a text of a key's exact hex length is read as one; anything else must be an address.
        if (IsHexString(text) && (text.size() == 66 || text.size() == 130)) {
            pubkeys.push_back(ParseHexPubKey(text));
        } else {
            // A key-hash address commits to a hash of the key and does not contain the key, so the
            // legacy store is passed along for the lookup.
            pubkeys.push_back(AddressToPubKey(spk_man, text));
        }
        // Tested key by key, so the error names the first uncompressed one, and nothing has been
        // imported at that point. Without sort an uncompressed key passes here and can lead to the
        // warning about the address type further down.
        if (sort && !pubkeys.back().IsCompressed()) {
            throw std::runtime_error(strprintf("Compressed key required for VEP67: %s", text));
        }
    }
    // Read after the keys, so a bad key is reported before a bad type given in this place, while a
    // bad type in the options is reported before any key is looked at. The two sources cannot
    // compete, because the options branch refuses a call that uses both.
    if (!request.params[3].isNull()) output_type = ParseAddressTypeArgument(request.params[3].get_str());

    // Both start empty and are filled by the call below: the provider's scripts are then imported
    // into the wallet, and redeem_script goes into the answer.
    FlatSigningProvider provider;
    CScript redeem_script;
    const CTxDestination dest{AddMultisigDestination(required, pubkeys, output_type, provider, redeem_script, sort)};

    // In script-id order; a failure leaves the scripts before it imported.
    for (const auto& [id, script] : provider.scripts) {
        // A P2SH spend pushes its redeem script as a single stack element, so the limit on
        // elements bounds the script as well. A longer one is refused before it reaches the store.
        if (script.size() > MAX_SCRIPT_ELEMENT_SIZE) {
            throw MakeJsonRpcError(RPC_WALLET_ERROR, "Unsupported multisig script size for legacy wallet. Upgrade to "
                                                     "descriptors to overcome this limitation for p2sh-segwit or bech32 scripts");
        }
        if (!spk_man.AddCScript(script)) {
            // Refused because the store has it already: then it must be this very script.
            CScript inner_script;
            // The lookup uses the id under which the provider listed the script. If the store has
            // nothing there, the refusal had another cause and the import has failed.
            if (!spk_man.GetCScript(id, inner_script)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error importing script into the wallet");
            }
            // The id is a hash of the script, so a different script under the same id would mean
            // broken internal state and not bad input. CHECK_NONFATAL turns that into an error for
            // this call without ending the node.
            CHECK_NONFATAL(inner_script == script);
        }
    }
    const WriteFailureWatch watch{wallet.GetDatabase()};
    // The purpose is SEND without asking whether the wallet owns the address; a later setlabel
    // works it out from ownership. The entry is written even when no label was given, then with an
    // empty one.
    if (!wallet.SetAddressBook(dest, label, AddressPurpose::SEND)) {
        throw NotStoredError(wallet, watch, "The label");
    }

    // Comes after the imports because the key store serves as the provider: a P2SH or P2WSH output
    // script holds just a hash, and the store must know the script behind it to give a full
    // multisig descriptor.
    const std::unique_ptr<Descriptor> descriptor{InferDescriptorForScript(ScriptForDestination(dest), spk_man)};
    UniValue result{UniValue::VOBJ};
    result.pushKV("address", EncodeAddress(dest));
    result.pushKV("redeemScript", HexStr(redeem_script));
    result.pushKV("descriptor", descriptor->ToString());

    std::vector<bilingual_str> warnings;
    // A mismatch does not undo anything: the scripts and the address-book entry are kept, and the
    // caller gets the address together with a warning.
    if (descriptor->GetOutputType() != output_type) {
        // An uncompressed key forces the legacy wrapping whatever type was asked for.
        warnings.emplace_back(Untranslated("Unable to make chosen address type, please ensure no uncompressed public keys are present."));
    }
    PushWarnings(warnings, result);
    return result;
}

} // namespace

// Hands the type and the label to GetNewDestination in one call under one hold of the lock.
// setlabel, by contrast, works on an address that exists already.
RPCHelpMan getnewaddress()
{
    return RPCHelpMan{
        "getnewaddress",
        "\nReturns a new Tarnwick address for receiving payments.\n"
        "If 'label' is specified, it is added to the address book \n"
        "so payments received with the address will be associated with 'label'.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Default{""},
             "The label name for the address to be linked to. It can also be set to the empty string \"\" to represent "
             "the default label. The label does not need to exist, it will be created if there is no label by the given "
             "name."},
            {"address_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -addresstype"}, ADDRESS_TYPE_HELP},
        },
        {RPCResult{RPCResult::Type::STR, "address", "The new tarnwick address"}},
        CliHelpExample("getnewaddress", "") + RpcHelpExample("getnewaddress", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet alive for the whole call, even if it is unloaded
            // meanwhile. It is declared before the lock and therefore destroyed after it, so the
            // mutex outlives the lock that holds it. The other handlers follow the same order.
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            LOCK(pwallet->cs_wallet);

            // The label first, then the kind, then the keys: a caller learns of the first fault.
            const std::string label{ParseLabel(request.params[0])};
            // Only a null argument keeps this default. An empty string counts as a type name and
            // goes through the parser.
            OutputType type{pwallet->m_default_address_type};
            if (!request.params[1].isNull()) type = ParseAddressTypeArgument(request.params[1].get_str());
            EnsureCanGetAddresses(*pwallet, /*internal=*/false);

            // Capturing by reference works because NewAddressOrError runs the lambda before it
            // returns and does not keep it.
            return NewAddressOrError(*pwallet, [&] { return pwallet->GetNewDestination(type, label); });
        }};
}

// Follows the steps of getnewaddress on the internal side of the wallet, with no label to read.
RPCHelpMan getrawchangeaddress()
{
    return RPCHelpMan{
        "getrawchangeaddress",
        "\nReturns a new Tarnwick address, for receiving change.\n"
        "This is for use with raw transactions, NOT normal use.\n",
        {
            {"address_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -changetype"}, ADDRESS_TYPE_HELP},
        },
        {RPCResult{RPCResult::Type::STR, "address", "The address"}},
        CliHelpExample("getrawchangeaddress", "") + RpcHelpExample("getrawchangeaddress", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            LOCK(pwallet->cs_wallet);

            // Three sources in rising order of weight: the wallet's general address type, its
            // change type if one is set, and the argument. With neither a change type nor an
            // argument, the address has the type m_default_address_type.
            OutputType type{pwallet->m_default_change_type.value_or(pwallet->m_default_address_type)};
            if (!request.params[0].isNull()) type = ParseAddressTypeArgument(request.params[0].get_str());
            EnsureCanGetAddresses(*pwallet, /*internal=*/true);

            // Kept, not returned: the caller will pay to it; change never enters the address book.
            return NewAddressOrError(*pwallet, [&] { return pwallet->GetNewChangeDestination(type); });
        }};
}

// Accepts any valid address, own or foreign: ownership decides which purpose is stored, not
// whether the label is taken. The address is decoded before the label is parsed, so a bad address
// is reported first.
RPCHelpMan setlabel()
{
    return RPCHelpMan{
        "setlabel",
        "\nSets the label associated with the given address.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The tarnwick address to be associated with a label."},
            {"label", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The label to assign to the address."},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("setlabel", "\"" + EXAMPLE_ADDRESS[0] + "\" \"tabby\"") +
            RpcHelpExample("setlabel", "\"" + EXAMPLE_ADDRESS[0] + "\", \"tabby\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            LOCK(pwallet->cs_wallet);

            const CTxDestination dest{DecodeAddress(request.params[0].get_str())};
            if (!IsValidDestination(dest)) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Veldrin address");
            const std::string label{ParseLabel(request.params[1])};

            // Written every time, so that an address the wallet has come to own since turns "receive".
            const AddressPurpose purpose{pwallet->IsMine(dest) != ISMINE_NO ? AddressPurpose::RECEIVE : AddressPurpose::SEND};
            // Created ahead of the write, so that NotStoredError can tell what happened during it.
            const WriteFailureWatch watch{pwallet->GetDatabase()};
            if (!pwallet->SetAddressBook(dest, label, purpose)) {
                // Nothing of it is stored or shown: the address keeps its label.
                throw NotStoredError(*pwallet, watch, "The label");
            }
            return UniValue::VNULL;
        }};
}

// Visits the whole address book and picks the matching entries, so the cost grows with the size of
// the book and not with the number of matches.
RPCHelpMan getaddressesbylabel()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "getaddressesbylabel",
        "\nReturns the list of addresses assigned the specified label.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The label."},
        },
        {RPCResult{T::OBJ_USER_KEYS, "", "json object with addresses as keys",
                   {
                       {T::OBJ, "address", "json object with information about address",
                        {
                            {T::STR, "purpose", "Purpose of address (\"send\" for sending address, \"receive\" for receiving address)"},
                        }},
                   }}},
        CliHelpExample("getaddressesbylabel", "\"tabby\"") + RpcHelpExample("getaddressesbylabel", "\"tabby\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            LOCK(pwallet->cs_wallet);

            const std::string label{ParseLabel(request.params[0])};
            UniValue result{UniValue::VOBJ};
            // Kept beside the result because pushKVEnd appends without looking for an existing
            // key. The set finds a repeat without searching the object's keys again for each
            // address.
            std::set<std::string> addresses;
            pwallet->VisitAddrBookEntries([&](const CTxDestination& dest, const std::string& entry_label, bool is_change,
                                              const std::optional<AddressPurpose>& purpose) {
                // Entries flagged as change are dropped whatever their label text is. Otherwise
                // one with an empty text could show up in a search for the empty label.
                if (is_change || !LabelMatches(entry_label, label)) return;
                std::string address{EncodeAddress(dest)};
                // Two destinations of one text would make the object's keys ambiguous.
                const bool unique{addresses.insert(address).second};
                // A repeated text makes the whole call fail, since leaving one of the two out
                // would hide an entry.
                CHECK_NONFATAL(unique);
                UniValue value{UniValue::VOBJ};
                // An entry may carry no purpose. It is then shown as "unknown", so that each
                // listed address has the member.
                value.pushKV("purpose", purpose ? PurposeToString(*purpose) : "unknown");
                // The set took a copy above, so the text itself can be moved into the result. It
                // must not be read after this line.
                result.pushKVEnd(std::move(address), std::move(value));
            });
            // No match is an error here, not an empty object. A label found on nothing but change
            // entries ends here too.
            if (result.empty()) throw MakeJsonRpcError(RPC_WALLET_INVALID_LABEL_NAME, "No addresses with label " + label);
            return result;
        }};
}

// A wallet without fitting labels answers with an empty array, unlike getaddressesbylabel, which
// throws when nothing matches.
RPCHelpMan listlabels()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "listlabels",
        "\nReturns the list of all labels, or labels that are assigned to addresses with a specific purpose.\n",
        {
            {"purpose", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT,
             "Address purpose to list labels for ('send','receive'). An empty string is the same as not providing this "
             "argument."},
        },
        {RPCResult{T::ARR, "", "",
                   {
                       {T::STR, "label", "Label name"},
                   }}},
        "\nList all labels\n" + CliHelpExample("listlabels", "") + "\nList labels that have receiving addresses\n" +
            CliHelpExample("listlabels", "receive") + "\nList labels that have sending addresses\n" +
            CliHelpExample("listlabels", "send") + "\nAs a JSON-RPC call\n" + RpcHelpExample("listlabels", "\"receive\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            LOCK(pwallet->cs_wallet);

            // Empty stands for "no filter". A missing argument and an empty text both leave it
            // that way.
            std::optional<AddressPurpose> purpose;
            if (!request.params[0].isNull()) {
                const std::string& text{request.params[0].get_str()};
                if (!text.empty()) {
                    // The parser also gives an empty optional for a word it does not know. Without
                    // the check that follows, a mistyped purpose would count as "no filter" and
                    // list the labels of every purpose.
                    purpose = PurposeFromString(text);
                    if (!purpose) {
                        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid 'purpose' argument, must be a known purpose "
                                                                      "string, typically 'send', or 'receive'.");
                    }
                }
            }

            UniValue result{UniValue::VARR};
            for (const std::string& label : pwallet->ListAddrBookLabels(purpose)) result.push_back(label);
            return result;
        }};
}

// The requested size is checked before the unlock state, so a negative size is reported even when
// the wallet is locked.
RPCHelpMan keypoolrefill()
{
    return RPCHelpMan{
        "keypoolrefill",
        "Refills each descriptor keypool in the wallet up to the specified number of new keys.\n"
        "By default, descriptor wallets have 3 active ranged descriptors (\"mldsa87\", \"mldsa\", and \"wpkh\"), each with " +
            strprintf("%u", DEFAULT_KEYPOOL_SIZE) + " entries.\n" + UNLOCK_REQUIRED_HELP_TEXT,
        {
            {"newsize", RPCArg::Type::NUM, RPCArg::DefaultText{strprintf("%u, or as set by -keypool", DEFAULT_KEYPOOL_SIZE)},
             "The new keypool size"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("keypoolrefill", "") + RpcHelpExample("keypoolrefill", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            // Read before the lock: the flags are atomic.
            if (pwallet->IsLegacy() && pwallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                // Only a legacy wallet is turned away for lacking private keys. A descriptor
                // wallet goes on, since public descriptors can be enough to derive addresses.
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error: Private keys are disabled for this wallet");
            }
            LOCK(pwallet->cs_wallet);

            // 0 lets every manager use its configured size.
            unsigned int size{0};
            if (!request.params[0].isNull()) {
                // Read as a signed number, so that -1 is refused by the next line; converted
                // straight to unsigned it would become a huge size. An explicit 0 acts like a
                // missing argument.
                const int requested{request.params[0].getInt<int>()};
                if (requested < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, expected valid size.");
                size = static_cast<unsigned int>(requested);
            }
            // Deriving new keys can need private key material, which an encrypted wallet can use
            // only while it is unlocked.
            EnsureWalletIsUnlocked(*pwallet);

            // A manager that falls short shows in the sum below; the top-up's own answer adds nothing. One
            // that could not store what it derived has rolled it back.
            const WriteFailureWatch watch{pwallet->GetDatabase()};
            try {
                pwallet->TopUpKeyPool(size);
            } catch (const std::runtime_error&) {
                // The exception is swallowed only if a write failed, because EnsureStored then
                // reports that failure. Any other runtime error goes on to the caller.
                if (!watch.Failed()) throw;
            }
            // Has to come before the size test. After a rolled-back top-up the pools may be short,
            // and the general message below would then hide the storage failure.
            EnsureStored(*pwallet, watch, "The refilled keypool");
            // With size 0 this test cannot fail, because no pool holds fewer than zero keys. A
            // refill to the configured size is therefore judged by the storage check alone.
            if (pwallet->SumActiveKeyPoolSizes() < size) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error refreshing keypool.");
            }
            return UniValue::VNULL;
        }};
}

// Works on the legacy manager alone, whereas keypoolrefill addresses whichever managers the wallet
// has.
RPCHelpMan newkeypool()
{
    return RPCHelpMan{
        "newkeypool",
        "\nEntirely clears and refills the keypool."
        "\nWARNING: On non-HD wallets, this will require a new backup immediately, to include the new keys."
        "\nWhen restoring a backup of an HD wallet created before the newkeypool command is run, funds received to"
        "\nnew addresses may not appear automatically. They have not been lost, but the wallet may not find them."
        "\nThis can be fixed by running newkeypool on the restored backup and then rescanning, so the wallet re-generates the required keys." +
            UNLOCK_REQUIRED_HELP_TEXT,
        {},
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("newkeypool", "") + RpcHelpExample("newkeypool", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            LOCK(pwallet->cs_wallet);

            // create=true asks for a legacy manager to be set up when the wallet has none yet;
            // addmultisigaddress leaves this argument out.
            LegacyScriptPubKeyMan& manager{EnsureLegacyScriptPubKeyMan(*pwallet, /*create=*/true)};
            // Whether the refill could derive keys is the manager's to log; the pool is rewritten either way.
            const WriteFailureWatch watch{pwallet->GetDatabase()};
            manager.NewKeyPool();
            // The watch was created before NewKeyPool ran, so a failed write during either the
            // clearing or the refill is reported here.
            EnsureStored(*pwallet, watch, "The new keypool");
            return UniValue::VNULL;
        }};
}


namespace {

/**
 * The wallet's side of an address description: keys and scripts that the provider (may be null)
 * knows for the destination. ML-DSA destinations get nothing here; they carry no key or script
 * the provider could add.
 */
class WalletAddressDetailVisitor
{
public:
    explicit WalletAddressDetailVisitor(const SigningProvider* provider) : m_provider{provider} {}

    // std::visit needs an overload for each alternative of CTxDestination, so the kinds with
    // nothing to add have one too. They return an empty object and not null, because the callers
    // merge the answer with pushKVs, which takes an object.
    UniValue operator()(const CNoDestination&) const { return UniValue{UniValue::VOBJ}; }
    UniValue operator()(const PubKeyDestination&) const { return UniValue{UniValue::VOBJ}; }
    UniValue operator()(const WitnessV1Taproot&) const { return UniValue{UniValue::VOBJ}; }
    UniValue operator()(const WitnessUnknown&) const { return UniValue{UniValue::VOBJ}; }
    UniValue operator()(const PayToAnchor&) const { return UniValue{UniValue::VOBJ}; }
    UniValue operator()(const ModernSigDestination&) const { return UniValue{UniValue::VOBJ}; }

    UniValue operator()(const PKHash& key_hash) const
    {
        UniValue obj{UniValue::VOBJ};
        CPubKey key;
        // No provider, or a provider that does not know the key, leaves the object empty. Missing
        // knowledge is not an error, and the result then simply lacks these optional members.
        if (m_provider && m_provider->GetPubKey(KeyIdOfKeyHash(key_hash), key)) {
            obj.pushKV("pubkey", HexStr(key));
            // A P2PKH hash can stand for a compressed or a full key, and the hash does not show
            // which. This is known only once the key itself has been found.
            obj.pushKV("iscompressed", key.IsCompressed());
        }
        return obj;
    }

    UniValue operator()(const WitnessV0KeyHash& key_hash) const
    {
        UniValue obj{UniValue::VOBJ};
        CPubKey key;
        // There is no iscompressed member here: version 0 key hashes are meant for compressed
        // keys, so it would tell the caller nothing new.
        if (m_provider && m_provider->GetPubKey(KeyIdOfWitnessKeyHash(key_hash), key)) obj.pushKV("pubkey", HexStr(key));
        return obj;
    }

    UniValue operator()(const ScriptHash& script_hash) const
    {
        UniValue obj{UniValue::VOBJ};
        CScript script;
        // A P2SH address already holds the 160-bit hash that serves as the script's id, so it can
        // be looked up without further hashing.
        if (m_provider && m_provider->GetCScript(CScriptID{uint160{script_hash}}, script)) DescribeRedeemScript(script, obj);
        return obj;
    }

    UniValue operator()(const WitnessV0ScriptHash& script_hash) const
    {
        UniValue obj{UniValue::VOBJ};
        uint160 id;
        // A P2WSH address holds the 32-byte SHA256 of its script, while script ids are RIPEMD160
        // over SHA256. Hashing those 32 bytes once more gives the 20-byte id, so the script can be
        // found although only its hash is known.
        CRIPEMD160().Write(script_hash.begin(), script_hash.size()).Finalize(id.begin());
        CScript script;
        if (m_provider && m_provider->GetCScript(CScriptID{id}, script)) DescribeRedeemScript(script, obj);
        return obj;
    }

private:
    /** The redeem or witness script's template and bytes, and what it pays to: the embedded
     *  address described by both describers, or a bare multisig's keys. */
    void DescribeRedeemScript(const CScript& script, UniValue& obj) const
    {
        std::vector<std::vector<unsigned char>> solutions;
        // Also splits the script into the data pieces of its template. Only the multisig branch
        // below reads them; for a 2-of-3 there are five: the 2, the three keys and the 3.
        const TxoutType kind{ClassifyOutputScript(script, solutions)};
        obj.pushKV("script", GetTxnOutputType(kind));
        obj.pushKV("hex", HexStr(script));

        CTxDestination embedded;
        // A bare multisig pays to no single address, so extraction fails for it and the second
        // branch takes over. A script that fits neither branch gets just the two members above.
        if (ExtractDestination(script, embedded)) {
            UniValue sub{DescribeDestination(embedded)};
            // Applies this visitor again to the embedded address, so a P2SH around a P2WSH around
            // a multisig gives two nested levels. The recursion ends at an address that embeds
            // nothing or whose script the provider does not know.
            sub.pushKVs(std::visit(*this, embedded));
            sub.pushKV("address", EncodeAddress(embedded));
            // The script behind the outer hash is itself the output script of the embedded
            // address, so it is shown here as well as under "hex" one level up.
            sub.pushKV("scriptPubKey", HexStr(script));
            // Copies the key up one level, which must happen before sub is moved away on the next
            // line. As each level repeats the step, a key two levels down, as in P2SH around P2WSH
            // around P2PKH, still reaches the outermost object.
            if (sub.exists("pubkey")) obj.pushKV("pubkey", sub["pubkey"]);
            obj.pushKV("embedded", std::move(sub));
        } else if (kind == TxoutType::MULTISIG) {
            // The first piece is a single byte that holds the number of required signatures.
            obj.pushKV("sigsrequired", solutions.front()[0]);
            UniValue keys{UniValue::VARR};
            // Skips the required count at the front and the key count at the end: with the five
            // pieces of a 2-of-3 it visits indices 1 to 3. Adding 1 to i, and not subtracting 1
            // from the unsigned size, keeps the comparison from wrapping round.
            for (size_t i = 1; i + 1 < solutions.size(); ++i) {
                const std::vector<unsigned char>& item{solutions[i]};
                // Only a byte string of a key's form is shown as one.
                const bool compressed_form{item.size() == 33 && (item[0] == 2 || item[0] == 3)};
                // Next to 4, the leading bytes 6 and 7 mark the hybrid encoding, which has the
                // same 65-byte length.
                const bool full_form{item.size() == 65 && (item[0] == 4 || item[0] == 6 || item[0] == 7)};
                // A piece of any other form becomes an empty string and is not left out, so
                // positions in the array still match positions in the script.
                keys.push_back(compressed_form || full_form ? HexStr(item) : "");
            }
            obj.pushKV("pubkeys", std::move(keys));
        }
    }

    // Not owned and possibly null, hence the test in each overload that uses it. The provider must
    // outlive the visitor; getaddressinfo holds it in a local unique_ptr during the visit.
    const SigningProvider* m_provider;
};

} // namespace

// Assembles the answer step by step under one hold of cs_wallet, so ownership, labels and uses
// belong to the same wallet state. A foreign address is described too; the members that depend on
// wallet knowledge are then false, empty or absent.
RPCHelpMan getaddressinfo()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "getaddressinfo",
        "\nReturn information about the given tarnwick address.\n"
        "Some of the information will only be present if the address is in the active wallet.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The tarnwick address for which to get information."},
        },
        {RPCResult{T::OBJ, "", "",
                   {
                       {T::STR, "address", "The tarnwick address validated."},
                       {T::STR_HEX, "scriptPubKey", "The hex-encoded output script generated by the address."},
                       {T::BOOL, "ismine", "If the address is yours."},
                       {T::BOOL, "isactive", "If the key is in the active keypool (always equal to \"ismine\" in descriptor wallets)."},
                       {T::BOOL, "iswatchonly", "If the address is watchonly."},
                       {T::BOOL, "solvable", "If we know how to spend coins sent to this address, ignoring the possible lack of private keys."},
                       {T::STR, "desc", /*optional=*/true, "A descriptor for spending coins sent to this address (only when solvable)."},
                       {T::STR, "parent_desc", /*optional=*/true, "The descriptor used to derive this address if this is a descriptor wallet"},
                       {T::BOOL, "isscript", /*optional=*/true, "If the key is a script."},
                       {T::BOOL, "ischange", "If the address was used for change output."},
                       {T::BOOL, "iswitness", "If the address is a witness address."},
                       {T::NUM, "witness_version", /*optional=*/true, "The version number of the witness program."},
                       {T::STR_HEX, "witness_program", /*optional=*/true, "The hex value of the witness program."},
                       {T::STR, "script", /*optional=*/true,
                        "The output script type. Only if isscript is true and the redeemscript is known. Possible\n"
                        "types: nonstandard, pubkey, pubkeyhash, scripthash, multisig, nulldata, witness_v0_keyhash,\n"
                        "witness_v0_scripthash, witness_unknown."},
                       {T::STR_HEX, "hex", /*optional=*/true, "The redeemscript for the p2sh address."},
                       {T::ARR, "pubkeys", /*optional=*/true,
                        "Array of pubkeys associated with the known redeemscript (only if script is multisig).",
                        {
                            {T::STR, "pubkey", ""},
                        }},
                       {T::NUM, "sigsrequired", /*optional=*/true,
                        "The number of signatures required to spend multisig output (only if script is multisig)."},
                       {T::STR_HEX, "pubkey", /*optional=*/true,
                        "The hex value of the raw public key for single-key addresses (possibly embedded in P2SH or P2WSH)."},
                       {T::OBJ, "embedded", /*optional=*/true,
                        "Information about the address embedded in P2SH or P2WSH, if relevant and known.",
                        {
                            {T::ELLIPSIS, "",
                             "Includes all getaddressinfo output fields for the embedded address, excluding metadata "
                             "(timestamp, hdkeypath, hdseedid)\nand relation to the wallet (ismine, iswatchonly)."},
                        }},
                       {T::BOOL, "iscompressed", /*optional=*/true, "If the pubkey is compressed."},
                       {T::NUM_TIMESTAMP, "timestamp", /*optional=*/true,
                        "The creation time of the key, if available, expressed in " + UNIX_EPOCH_TIME + "."},
                       {T::STR, "hdkeypath", /*optional=*/true, "The HD keypath, if the key is HD and available."},
                       {T::STR_HEX, "hdseedid", /*optional=*/true, "The Hash160 of the HD seed."},
                       {T::STR_HEX, "hdmasterfingerprint", /*optional=*/true, "The fingerprint of the master key."},
                       {T::ARR, "labels",
                        "Array of labels associated with the address. Currently limited to one label but returned\n"
                        "as an array to keep the API stable if multiple labels are enabled in the future.",
                        {
                            {T::STR, "label name", "Label name (defaults to \"\")."},
                        }},
                       {T::ARR, "use_txids", "",
                        {
                            {T::STR_HEX, "txid", "The ids of transactions involving this wallet which received with the address"},
                        }},
                   }}},
        CliHelpExample("getaddressinfo", "\"" + EXAMPLE_ADDRESS[0] + "\"") +
            RpcHelpExample("getaddressinfo", "\"" + EXAMPLE_ADDRESS[0] + "\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            LOCK(pwallet->cs_wallet);

            std::string error_msg;
            const CTxDestination dest{DecodeAddressWithError(request.params[0].get_str(), error_msg)};
            if (!IsValidDestination(dest)) {
                // The decoder's own reason is preferred, and the general text stands in when it
                // gave none.
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, error_msg.empty() ? "Invalid address" : error_msg);
            }

            UniValue ret{UniValue::VOBJ};
            ret.pushKV("address", EncodeAddress(dest));
            // The output script, not the address text, is what the lookups of providers, managers,
            // change and usage below work with.
            const CScript spk{ScriptForDestination(dest)};
            ret.pushKV("scriptPubKey", HexStr(spk));

            const std::unique_ptr<SigningProvider> provider{pwallet->GetSolvingProvider(spk)};
            // A set of bits, tested for spendable on the next line and for watch-only further
            // down. An address that is merely watched gives ismine false and iswatchonly true.
            const isminetype mine{pwallet->IsMine(dest)};
            ret.pushKV("ismine", (mine & ISMINE_SPENDABLE) != 0);
            ret.pushKV("isactive", pwallet->IsInActiveKeypool(spk));

            if (provider) {
                // Inference works with what the provider knows. If that is too little, the
                // descriptor may name just the address or the raw script; it is then not solvable,
                // and no desc is added at this point.
                const std::unique_ptr<Descriptor> inferred{InferDescriptorForScript(spk, *provider)};
                const bool solvable{inferred->IsSolvable()};
                ret.pushKV("solvable", solvable);
                if (solvable) ret.pushKV("desc", inferred->ToString());
            } else {
                ret.pushKV("solvable", false);
            }

            const std::set<ScriptPubKeyMan*> managers{pwallet->GetScriptPubKeyMansForScript(spk)};
            // Null when no manager claims the script. The cast below turns null into null, so both
            // the parent descriptor and the metadata part are skipped.
            ScriptPubKeyMan* spk_man{managers.empty() ? nullptr : *managers.begin()};
            // Null for a legacy manager as well. The notation of the key path further down is
            // chosen by this.
            const auto* desc_man{dynamic_cast<const DescriptorScriptPubKeyMan*>(spk_man)};
            // priv=false asks for the public form, so that no private key gets into the answer.
            // The initialiser keeps the text local to this block.
            if (std::string parent; desc_man && desc_man->GetDescriptorString(parent, /*priv=*/false)) {
                ret.pushKV("parent_desc", parent);
                // An owned script without a solvable inference still names the descriptor it came from.
                if (!ret.exists("desc")) ret.pushKV("desc", parent);
            }

            ret.pushKV("iswatchonly", (mine & ISMINE_WATCH_ONLY) != 0);

            // DescribeDestination gives what the address alone tells, and the visitor adds the
            // keys and scripts that the wallet's provider knows for it.
            UniValue detail{DescribeDestination(dest)};
            const std::unique_ptr<SigningProvider> detail_provider{pwallet->GetSolvingProvider(ScriptForDestination(dest))};
            detail.pushKVs(std::visit(WalletAddressDetailVisitor{detail_provider.get()}, dest));
            ret.pushKVs(detail);

            // Only a script of the wallet's own can count as change, so this is false for a
            // foreign address even if it has no label.
            ret.pushKV("ischange", ScriptIsChange(*pwallet, spk));

            if (spk_man) {
                if (const std::unique_ptr<CKeyMetadata> meta{spk_man->GetMetadata(dest)}) {
                    ret.pushKV("timestamp", meta->nCreateTime);
                    // The creation time is shown for any key with metadata; the three HD members
                    // need a known key origin in addition.
                    if (meta->has_key_origin) {
                        // Legacy paths have always been written with apostrophes, descriptor ones with "h".
                        ret.pushKV("hdkeypath", WriteHdKeypath(meta->key_origin.path, /*apostrophe=*/desc_man == nullptr));
                        ret.pushKV("hdseedid", meta->hd_seed_id.GetHex());
                        ret.pushKV("hdmasterfingerprint", HexStr(meta->key_origin.fingerprint));
                    }
                }
            }

            UniValue labels{UniValue::VARR};
            // No entry gives an empty array, while an entry with an empty label gives an array
            // holding one empty string. Callers can tell the two apart.
            if (const CAddressBookData* entry{pwallet->FindAddressBookEntry(dest)}) labels.push_back(*entry->label);
            ret.pushKV("labels", std::move(labels));

            UniValue txids{UniValue::VARR};
            const std::function<void(const CWalletTx&)> add_txid{[&txids](const CWalletTx& wtx) {
                txids.push_back(wtx.GetHash().GetHex());
            }};
            // The callback appends to txids through a reference, so the array may be moved into
            // the result only after this call has returned.
            pwallet->FindScriptUsage({spk}, add_txid);
            ret.pushKV("use_txids", std::move(txids));
            return ret;
        }};
}

// The handler itself only picks the wallet, makes sure of a legacy store and takes the locks.
// AddMultisigToLegacyWallet, which needs both locks held, reads the arguments and does the work.
RPCHelpMan addmultisigaddress()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "addmultisigaddress",
        "\nAdd an nrequired-to-sign multisignature address to the wallet. Requires a new wallet backup.\n"
        "Each key is a Tarnwick address or hex-encoded public key.\n"
        "This functionality is only intended for use with non-watchonly addresses.\n"
        "See `importaddress` for watchonly p2sh address support.\n"
        "If 'label' is specified, assign address to that label.\n"
        "Public keys can be sorted according to VEP67 during the request if required.\n"
        "Note: This command is only compatible with legacy wallets.\n",
        {
            {"nrequired", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The number of required signatures out of the n keys or addresses."},
            {"keys", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The tarnwick addresses or hex-encoded public keys",
             {
                 {"key", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "tarnwick address or hex-encoded public key"},
             }},
            {"options|label", {RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Type::STR}, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"address_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -addresstype"},
                  "The address type to use. Options are \"bech32\" and its alias \"segwit\": the ML-DSA types cannot wrap a "
                  "multisig script.",
                  RPCArgOpts{.also_positional = true}},
                 {"label", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "A label to assign the address to.",
                  RPCArgOpts{.also_positional = true}},
                 {"sort", RPCArg::Type::BOOL, RPCArg::Default{false}, "Whether to sort public keys according to VEP67."},
             },
             // Unquoted: the help framework keeps quoted summaries for string arguments.
             RPCArgOpts{.oneline_description = "options"}},
            {"address_type", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "", RPCArgOpts{.hide_in_help = true}},
        },
        {RPCResult{T::OBJ, "", "",
                   {
                       {T::STR, "address", "The value of the new multisig address"},
                       {T::STR_HEX, "redeemScript", "The string value of the hex-encoded redemption script"},
                       {T::STR, "descriptor", "The descriptor for this multisig"},
                       {T::ARR, "warnings", /*optional=*/true, "Any warnings resulting from the creation of this multisig",
                        {
                            {T::STR, "", ""},
                        }},
                   }}},
        "\nAdd a multisig address from 2 addresses\n" +
            CliHelpExample("addmultisigaddress", "2 \"[\\\"" + EXAMPLE_ADDRESS[0] + "\\\",\\\"" + EXAMPLE_ADDRESS[1] + "\\\"]\"") +
            "\nAs a JSON-RPC call\n" +
            RpcHelpExample("addmultisigaddress", "2, [\"" + EXAMPLE_ADDRESS[0] + "\",\"" + EXAMPLE_ADDRESS[1] + "\"]"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            LOCK(pwallet->cs_wallet);
            // Refused before any argument is read: only a legacy key store can hold the scripts.
            LegacyScriptPubKeyMan& spk_man{EnsureLegacyScriptPubKeyMan(*pwallet)};
            // Taken after cs_wallet, and code that needs both must keep to one order to avoid a
            // deadlock. Held over the whole helper, it keeps the store unchanged by others between
            // the key lookups, the imports and the inferred descriptor.
            LOCK(spk_man.cs_KeyStore);
            return AddMultisigToLegacyWallet(*pwallet, spk_man, request);
        }};
}

// Combines two results: the groups decide which addresses appear and how they are nested, the
// balances only supply the amounts.
RPCHelpMan listaddressgroupings()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "listaddressgroupings",
        "\nLists groups of addresses which have had their common ownership\n"
        "made public by common use as inputs or as the resulting change\n"
        "in past transactions\n",
        {},
        {RPCResult{T::ARR, "", "",
                   {
                       {T::ARR, "", "",
                        {
                            {T::ARR_TUPLE, "", "",
                             {
                                 {T::STR, "address", "The tarnwick address"},
                                 {T::AMOUNT, "amount", "The amount in " + CURRENCY_UNIT_NAME},
                                 {T::STR, "label", /*optional=*/true, "The label"},
                             }},
                        }},
                   }}},
        CliHelpExample("listaddressgroupings", "") + RpcHelpExample("listaddressgroupings", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            // Outside the lock: the notification thread needs it to catch up.
            pwallet->BlockUntilSyncedToCurrentChain();
            LOCK(pwallet->cs_wallet);

            // Computed once, ahead of the loops and under the same hold of the lock as the groups,
            // so that amounts and groups describe one state.
            const std::map<CTxDestination, CAmount> balances{GetAddressBalances(*pwallet)};
            UniValue groupings{UniValue::VARR};
            for (const std::set<CTxDestination>& grouping : GetAddressGroupings(*pwallet)) {
                UniValue entries{UniValue::VARR};
                for (const CTxDestination& dest : grouping) {
                    // An array read by position: address, amount, then the label if the address
                    // book has an entry. The optional part stands last, so that its absence shifts
                    // nothing.
                    UniValue entry{UniValue::VARR};
                    entry.push_back(EncodeAddress(dest));
                    const auto balance{balances.find(dest)};
                    // A grouped address can be missing from the balances, for instance when none
                    // of its outputs belongs to a trusted transaction. It is listed with 0 and not
                    // dropped, just like one whose outputs are spent.
                    entry.push_back(AmountToJson(balance == balances.end() ? 0 : balance->second));
                    if (const CAddressBookData* book{pwallet->FindAddressBookEntry(dest)}) entry.push_back(*book->label);
                    entries.push_back(std::move(entry));
                }
                groupings.push_back(std::move(entries));
            }
            return groupings;
        }};
}

RPCHelpMan walletdisplayaddress()
{
    return RPCHelpMan{
        "walletdisplayaddress",
        "Display address on an external signer for verification.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "tarnwick address to display"},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::STR, "address", "The address as confirmed by the signer"},
                   }}},
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            // Held while the signer runs, so that the wallet cannot change under the displayed address.
            LOCK(pwallet->cs_wallet);

            const std::string& text{request.params[0].get_str()};
            const CTxDestination dest{DecodeAddress(text)};
            if (!IsValidDestination(dest)) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
            // The Result carries no value, only success or an error, whose untranslated text is
            // passed on to the caller. The address is returned only after the display call has
            // succeeded.
            const util::Result<void> shown{pwallet->DisplayAddress(dest)};
            if (!shown) throw MakeJsonRpcError(RPC_MISC_ERROR, util::ErrorString(shown).original);

            // As written: the caller compares it with what the device shows.
            UniValue result{UniValue::VOBJ};
            result.pushKV("address", text);
            return result;
        }};
}

} // namespace wallet
