// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/signmessage.h>

#include <addresstype.h>
#include <common/signmessage.h>
#include <key_io.h>
#include <rpc/request.h>
#include <sync.h>
#include <univalue/univalue.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <memory>
#include <string>
#include <variant>

namespace wallet {

// Proves control of an address by signing a text, offered as one wallet RPC command. The returned
// RPCHelpMan joins the help text to the handler that runs for a call. The handler finds the
// wallet, holds its lock to the end, checks that it is unlocked, decodes the address, chooses a
// signature format from the kind of address and lets the wallet sign. Failures leave as JSON-RPC
// errors, and success returns the signature as a plain string.
RPCHelpMan signmessage()
{
    return RPCHelpMan{
        "signmessage",
        "\nSign a message with the private key of an address" + UNLOCK_REQUIRED_HELP_TEXT,
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The tarnwick address to use for the private key."},
            {"message", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The message to create a signature of."},
        },
        {RPCResult{RPCResult::Type::STR, "signature", "The signature of the message encoded in base 64"}},
        "\nUnlock the wallet for 30 seconds\n" + CliHelpExample("walletpassphrase", "\"lanternglows\" 30") +
            "\nCreate the signature\n" + CliHelpExample("signmessage", "\"" + EXAMPLE_MESSAGE_ADDRESS + "\" \"my message\"") +
            "\nVerify the signature\n" +
            CliHelpExample("verifymessage", "\"" + EXAMPLE_MESSAGE_ADDRESS + "\" \"" + EXAMPLE_MESSAGE_SIGNATURE + "\" \"my message\"") +
            "\nAs a JSON-RPC call\n" + RpcHelpExample("signmessage", "\"" + EXAMPLE_MESSAGE_ADDRESS + "\", \"my message\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Declared before the lock, so it is released after it: the wallet object must outlive
            // both the reference and the held mutex.
            const std::shared_ptr<const CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            LOCK(wallet.cs_wallet);
            // Before the address is read: a locked wallet says so whatever the address.
            EnsureWalletIsUnlocked(wallet);
            const std::string& address{request.params[0].get_str()};
            const std::string& message{request.params[1].get_str()};

            // Bad text does not throw here. It decodes to a destination that fails the next check,
            // which has to come before the address kind picks a format.
            const CTxDestination dest{DecodeAddress(address)};
            if (!IsValidDestination(dest)) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
            // Key hashes keep the compact signature that older verifiers read; every other kind signs a
            // proof that spends the address's script.
            const MessageSignatureFormat format{std::holds_alternative<PKHash>(dest) ? MessageSignatureFormat::LEGACY
                                                                                      : MessageSignatureFormat::SIMPLE};
            std::string signature;
            const SigningResult result{wallet.SignMessage(format, message, dest, signature)};
            // Must be tested before the general case below, which would also match it and report
            // the wallet error code instead.
            if (result == SigningResult::SIGN_FAILED) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, SigningResultString(result));
            }
            if (result != SigningResult::OK) throw MakeJsonRpcError(RPC_WALLET_ERROR, SigningResultString(result));
            return signature;
        }};
}

} // namespace wallet
