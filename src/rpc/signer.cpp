// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/signer.h>

#include <common/args.h>
#include <external_signer.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <exception>
#include <string>
#include <vector>

// Offers an RPC command that runs the configured signer program and reports the devices it lists.
// The handler takes the command line and the chain name from the node's arguments, has
// ExternalSigner::ListSigners fill a vector, and turns that vector into JSON. Registration enters
// the command in the dispatcher's table at start-up.
RPCHelpMan enumeratesigners()
{
    return RPCHelpMan{
        "enumeratesigners",
        "Returns a list of external signers from -signer.",
        {},
        {RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "signers", "",
                       {
                           {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR_HEX, "fingerprint", "Master key fingerprint"},
                                {RPCResult::Type::STR, "name", "Device name"},
                            }},
                       }},
                  }}},
        CliHelpExample("enumeratesigners", "") + RpcHelpExample("enumeratesigners", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const ArgsManager& args{EnsureAnyArgsman(request.context)};
            // With the empty default, an unset option and one set to nothing end in the same error
            // below.
            const std::string command{args.GetString("-signer", "")};
            if (command.empty()) throw MakeJsonRpcError(RPC_MISC_ERROR, "Error: restart tarnwickd with -signer=<cmd>");
            const std::string chain{args.ChainTypeName()};

            // The program runs on every call: devices come and go.
            try {
                std::vector<ExternalSigner> signers;
                ExternalSigner::ListSigners(command, signers, chain);
                // Created as an array up front, so when no device is found the reply still holds
                // an empty "signers" array and not a null.
                UniValue list{UniValue::VARR};
                for (const ExternalSigner& signer : signers) {
                    UniValue entry{UniValue::VOBJ};
                    entry.pushKV("fingerprint", signer.m_fingerprint);
                    entry.pushKV("name", signer.m_name);
                    list.push_back(std::move(entry));
                }
                UniValue result{UniValue::VOBJ};
                result.pushKV("signers", std::move(list));
                return result;
            } catch (const std::exception& e) {
                // An exception at any point drops the entries gathered so far: the client gets the
                // full list or an error, never part of a list.
                throw MakeJsonRpcError(RPC_MISC_ERROR, e.what());
            }
        }};
}

void RegisterSignerRPCCommands(RPCCommandTable& table)
{
    // Static because the table stores pointers to these entries, which must outlive this call. The
    // loop binds by reference for the same reason: a copy's address would dangle after each pass.
    static const CRPCCommand commands[]{
        {"signer", &enumeratesigners},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
