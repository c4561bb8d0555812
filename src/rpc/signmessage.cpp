// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/signmessage.h>

#include <common/signmessage.h>
#include <key.h>
#include <key_io.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <string>

// Checks and creates signatures over text messages, working from the call's parameters alone
// without the node context. Both handlers leave the cryptography to the shared message-signing
// functions and translate the outcome into a JSON value or a JSON-RPC error. A signature made by
// the second command can be passed to the first, together with the same message and an address of
// the signing key.
RPCHelpMan verifymessage()
{
    return RPCHelpMan{
        "verifymessage",
        "Verify a signed message.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The tarnwick address to use for the signature."},
            {"signature", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The signature provided by the signer in base 64 encoding (see signmessage)."},
            {"message", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The message that was signed."},
        },
        {RPCResult{RPCResult::Type::BOOL, "", "If the signature is verified or not."}},
        "\nUnlock the wallet for 30 seconds\n" +
            CliHelpExample("walletpassphrase", "\"lanternglows\" 30") +
            "\nCreate the signature\n" +
            CliHelpExample("signmessage", "\"" + EXAMPLE_MESSAGE_ADDRESS + "\" \"my message\"") +
            "\nVerify the signature\n" +
            CliHelpExample("verifymessage", "\"" + EXAMPLE_MESSAGE_ADDRESS + "\" \"" + EXAMPLE_MESSAGE_SIGNATURE + "\" \"my message\"") +
            "\nAs a JSON-RPC call\n" +
            RpcHelpExample("verifymessage", "\"" + EXAMPLE_MESSAGE_ADDRESS + "\", \"" + EXAMPLE_MESSAGE_SIGNATURE + "\", \"my message\""),
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            // Positions are looked up by argument name, so the handler does not depend on the
            // order of the declarations above.
            const std::string& address{self.ArgValue<const std::string&>(self.GetParamIndex("address"))};
            const std::string& signature{self.ArgValue<const std::string&>(self.GetParamIndex("signature"))};
            const std::string& message{self.ArgValue<const std::string&>(self.GetParamIndex("message"))};

            // Sorts outcomes into three groups: input that cannot be checked raises an error, a
            // completed check that fails gives false, and a proven signature gives true. There is
            // no default label, so a compiler can warn when a new result is left unhandled.
            switch (VerifySignedMessage(address, signature, message)) {
            case MessageVerifyResult::INVALID_ADDRESS:
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
            case MessageVerifyResult::ADDRESS_HAS_NO_KEY:
                throw MakeJsonRpcError(RPC_TYPE_ERROR, "Address does not refer to key");
            case MessageVerifyResult::MALFORMED_SIGNATURE:
                throw MakeJsonRpcError(RPC_TYPE_ERROR, "Malformed base64 encoding");
            // These are answers, not errors, so a client must read the boolean: a call that
            // returns without an error does not by itself mean the signature is good.
            case MessageVerifyResult::KEY_NOT_RECOVERED:
            case MessageVerifyResult::NOT_SIGNED:
            case MessageVerifyResult::PROOF_INVALID:
                return false;
            case MessageVerifyResult::OK:
                return true;
            // Raised as an error because false would claim that the signature is wrong, which has
            // not been established here.
            case MessageVerifyResult::INCONCLUSIVE:
            case MessageVerifyResult::PROOF_OF_FUNDS_UNSUPPORTED:
                throw MakeJsonRpcError(RPC_TYPE_ERROR, "This signature is not yet supported");
            }
            // Each case above returns or throws, so control arrives here only with a value outside
            // the listed ones.
            NONFATAL_UNREACHABLE();
        }};
}

// Decodes the key text, signs the message with it and returns the signature text. The key is used
// for this call only and is not stored.
RPCHelpMan signmessagewithprivkey()
{
    return RPCHelpMan{
        "signmessagewithprivkey",
        "\nSign a message with the private key of an address\n",
        {
            {"privkey", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The private key to sign the message with."},
            {"message", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The message to create a signature of."},
        },
        {RPCResult{RPCResult::Type::STR, "signature", "The signature of the message encoded in base 64"}},
        "\nCreate the signature\n" +
            CliHelpExample("signmessagewithprivkey", "\"privkey\" \"my message\"") +
            "\nVerify the signature\n" +
            CliHelpExample("verifymessage", "\"" + EXAMPLE_MESSAGE_ADDRESS + "\" \"" + EXAMPLE_MESSAGE_SIGNATURE + "\" \"my message\"") +
            "\nAs a JSON-RPC call\n" +
            RpcHelpExample("signmessagewithprivkey", "\"privkey\", \"my message\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Parameters are read by fixed position: 0 is the key and 1 the message, as declared
            // above. Reordering the declarations means changing these indexes too. A value that is
            // not a string makes get_str throw.
            const std::string& privkey_text{request.params[0].get_str()};
            const std::string& message{request.params[1].get_str()};

            // The key lives in the locked pool and is wiped when it goes out of scope, also when an
            // error is raised below.
            const CKey key{DecodeSecret(privkey_text)};
            // Undecodable text shows up as an invalid key, so this test must precede signing.
            if (!key.IsValid()) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");

            std::string signature;
            // The signature is an output parameter and is returned only when signing reports
            // success; on failure its content is discarded.
            if (!SignMessageWithKey(key, message, signature)) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Sign failed");
            }
            // The string converts to a UniValue, so the reply is a bare JSON string and not an
            // object.
            return signature;
        }};
}

void RegisterSignMessageRPCCommands(RPCCommandTable& table)
{
    // Must stay static: the table keeps the address of each element for later dispatch.
    static const CRPCCommand commands[]{
        {"util", &verifymessage},
        {"util", &signmessagewithprivkey},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
