// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_OUTPUT_SCRIPT_H
#define TARNWICK_RPC_OUTPUT_SCRIPT_H

class RPCCommandTable;
class RPCHelpMan;

//! The output-script utilities read only their arguments and the selected network's parameters.
RPCHelpMan validateaddress();
RPCHelpMan createmultisig();
RPCHelpMan getdescriptorinfo();
RPCHelpMan deriveaddresses();

/** Appends the output-script utility commands to the table; called once at start-up, before RPC runs. */
void RegisterOutputScriptRPCs(RPCCommandTable& table);

#endif // TARNWICK_RPC_OUTPUT_SCRIPT_H
