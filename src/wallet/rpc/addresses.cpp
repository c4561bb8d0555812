// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/addresses.h>

#include <addresstype.h>
#include <key_io.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <sync.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/types.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace wallet {

namespace {

const std::string ADDRESS_TYPE_HELP{
    "The address type to use. Options are \"mldsa87\", \"mldsa44\", and \"bech32\". \"segwit\" is accepted as an alias "
    "for bech32."};

/** The address kind an address_type argument names; -5 for a text that names none. Exact bytes only,
 *  so that "MLDSA87" is refused rather than guessed at. */
OutputType ParseAddressTypeArgument(const std::string& text)
{
    const std::optional<OutputType> type{ParseOutputType(text)};
    if (!type) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, strprintf("Unknown address type '%s'", text));
    return *type;
}

/** -4 when no active manager of the side can hand out another address. */
void EnsureCanGetAddresses(const CWallet& wallet, bool internal)
{
    if (!wallet.CanGetAddresses(internal)) {
        throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error: This wallet has no available keys");
    }
}

/** The encoded address of a derivation, or its error as -12. */
UniValue AddressOrKeypoolError(const util::Result<CTxDestination>& dest)
{
    if (!dest) throw MakeJsonRpcError(RPC_WALLET_KEYPOOL_RAN_OUT, util::ErrorString(dest).original);
    return EncodeAddress(*dest);
}

} // namespace

RPCHelpMan getnewaddress()
{
    return RPCHelpMan{
        "getnewaddress",
        "\nReturns a new Veldrin address for receiving payments.\n"
        "If 'label' is specified, it is added to the address book \n"
        "so payments received with the address will be associated with 'label'.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Default{""},
             "The label name for the address to be linked to. It can also be set to the empty string \"\" to represent "
             "the default label. The label does not need to exist, it will be created if there is no label by the given "
             "name."},
            {"address_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -addresstype"}, ADDRESS_TYPE_HELP},
        },
        {RPCResult{RPCResult::Type::STR, "address", "The new veldrin address"}},
        CliHelpExample("getnewaddress", "") + RpcHelpExample("getnewaddress", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            LOCK(pwallet->cs_wallet);

            // The label first, then the kind, then the keys: a caller learns of the first fault.
            const std::string label{ParseLabel(request.params[0])};
            OutputType type{pwallet->m_default_address_type};
            if (!request.params[1].isNull()) type = ParseAddressTypeArgument(request.params[1].get_str());
            EnsureCanGetAddresses(*pwallet, /*internal=*/false);

            return AddressOrKeypoolError(pwallet->GetNewDestination(type, label));
        }};
}

RPCHelpMan getrawchangeaddress()
{
    return RPCHelpMan{
        "getrawchangeaddress",
        "\nReturns a new Veldrin address, for receiving change.\n"
        "This is for use with raw transactions, NOT normal use.\n",
        {
            {"address_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -changetype"}, ADDRESS_TYPE_HELP},
        },
        {RPCResult{RPCResult::Type::STR, "address", "The address"}},
        CliHelpExample("getrawchangeaddress", "") + RpcHelpExample("getrawchangeaddress", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            LOCK(pwallet->cs_wallet);

            OutputType type{pwallet->m_default_change_type.value_or(pwallet->m_default_address_type)};
            if (!request.params[0].isNull()) type = ParseAddressTypeArgument(request.params[0].get_str());
            EnsureCanGetAddresses(*pwallet, /*internal=*/true);

            // Kept, not returned: the caller will pay to it; change never enters the address book.
            return AddressOrKeypoolError(pwallet->GetNewChangeDestination(type));
        }};
}

RPCHelpMan setlabel()
{
    return RPCHelpMan{
        "setlabel",
        "\nSets the label associated with the given address.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The veldrin address to be associated with a label."},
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
            // A failed write is logged by the wallet; the label stays set in memory either way.
            pwallet->SetAddressBook(dest, label, purpose);
            return UniValue::VNULL;
        }};
}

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
            std::set<std::string> addresses;
            pwallet->VisitAddrBookEntries([&](const CTxDestination& dest, const std::string& entry_label, bool is_change,
                                              const std::optional<AddressPurpose>& purpose) {
                if (is_change || entry_label != label) return;
                std::string address{EncodeAddress(dest)};
                // Two destinations of one text would make the object's keys ambiguous.
                const bool unique{addresses.insert(address).second};
                CHECK_NONFATAL(unique);
                UniValue value{UniValue::VOBJ};
                value.pushKV("purpose", purpose ? PurposeToString(*purpose) : "unknown");
                result.pushKVEnd(std::move(address), std::move(value));
            });
            if (result.empty()) throw MakeJsonRpcError(RPC_WALLET_INVALID_LABEL_NAME, "No addresses with label " + label);
            return result;
        }};
}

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
            CliHelpExample("listlabels", "send") + "\nAs a JSON-RPC call\n" + RpcHelpExample("listlabels", "receive"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            LOCK(pwallet->cs_wallet);

            std::optional<AddressPurpose> purpose;
            if (!request.params[0].isNull()) {
                const std::string& text{request.params[0].get_str()};
                if (!text.empty()) {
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
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error: Private keys are disabled for this wallet");
            }
            LOCK(pwallet->cs_wallet);

            // 0 lets every manager use its configured size.
            unsigned int size{0};
            if (!request.params[0].isNull()) {
                const int requested{request.params[0].getInt<int>()};
                if (requested < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, expected valid size.");
                size = static_cast<unsigned int>(requested);
            }
            EnsureWalletIsUnlocked(*pwallet);

            // A manager that falls short shows in the sum below; the top-up's own answer adds nothing.
            pwallet->TopUpKeyPool(size);
            if (pwallet->SumActiveKeyPoolSizes() < size) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error refreshing keypool.");
            }
            return UniValue::VNULL;
        }};
}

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

            LegacyScriptPubKeyMan& manager{EnsureLegacyScriptPubKeyMan(*pwallet, /*create=*/true)};
            // Whether the refill could derive keys is the manager's to log; the pool is rewritten either way.
            manager.NewKeyPool();
            return UniValue::VNULL;
        }};
}

} // namespace wallet
