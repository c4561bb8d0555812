// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_COMMAND_H
#define TARNWICK_RPC_COMMAND_H

// A command as the RPC table registers it. Kept apart from the server so that command tables
// beside the node (the wallet's) can build their rows without the server itself.

#include <rpc/request.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

/** One registered RPC command. The table holds plain pointers: whoever registers a command owns it. */
class CRPCCommand
{
public:
    /** Answers the call and returns true, or returns false to pass it to the next command of the same
     *  name; the flag says that no further command follows. */
    using Actor = std::function<bool(const JSONRPCRequest& request, UniValue& result, bool last_handler)>;
    using RpcMethodFnType = RPCHelpMan (*)();

    CRPCCommand(std::string category, std::string name, Actor actor,
                std::vector<std::pair<std::string, bool>> args, intptr_t unique_id)
        : category(std::move(category)), name(std::move(name)), actor(std::move(actor)), argNames(std::move(args)),
          unique_id(unique_id)
    {
    }

    /** A command described by a factory; every call builds a fresh description with it. */
    CRPCCommand(std::string category, RpcMethodFnType fn)
        : category(std::move(category)),
          actor([fn](const JSONRPCRequest& request, UniValue& result, bool) {
              result = fn().HandleRequest(request);
              return true;
          }),
          unique_id(reinterpret_cast<intptr_t>(fn))
    {
        argNames = fn().CollectArgNames();
        name = fn().m_name;
    }

    std::string category;
    std::string name;
    Actor actor;
    //! (name pattern, named-only): alternatives joined by "|"; named-only options precede their object.
    std::vector<std::pair<std::string, bool>> argNames;
    //! Where the command came from; commands sharing one are listed once in help.
    intptr_t unique_id;
};

#endif // TARNWICK_RPC_COMMAND_H
