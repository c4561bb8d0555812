// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_SIGNER_H
#define TARNWICK_RPC_SIGNER_H

class RPCCommandTable;
class RPCHelpMan;

RPCHelpMan enumeratesigners();

/** Appends the external signer command to the table; called once at start-up, before RPC runs. */
void RegisterSignerRPCCommands(RPCCommandTable& table);

#endif // TARNWICK_RPC_SIGNER_H
