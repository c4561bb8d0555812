// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_SIGNMESSAGE_H
#define TARNWICK_RPC_SIGNMESSAGE_H

class RPCCommandTable;
class RPCHelpMan;

RPCHelpMan verifymessage();
RPCHelpMan signmessagewithprivkey();

/** Appends the message-signing commands to the table; called once at start-up, before RPC runs. */
void RegisterSignMessageRPCCommands(RPCCommandTable& table);

#endif // TARNWICK_RPC_SIGNMESSAGE_H
