// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_NET_H
#define TARNWICK_RPC_NET_H

#include <node/connection_types.h>
#include <protocol.h>
#include <univalue/univalue.h>

#include <string>
#include <utility>
#include <vector>

class RPCCommandTable;
class RPCHelpMan;

/** Help lines of the connection types, in documentation order. */
extern const std::vector<std::string> CONNECTION_TYPE_HELP;
/** Help lines of the transport types; connections may also report "v3", which has no line. */
extern const std::vector<std::string> TRANSPORT_TYPE_HELP;

/** The names of the set service bits as a JSON array of strings, lowest bit first. */
UniValue ServiceFlagsToJson(uint64_t flags);

class AddrInfo;
class CConnman;
struct AddressLocation;

RPCHelpMan getconnectioncount();
RPCHelpMan ping();
RPCHelpMan getpeerinfo();
RPCHelpMan getnettotals();
RPCHelpMan getnetworkinfo();
RPCHelpMan setnetworkactive();

/** The connection type of the exact name; -8 "Unknown connection type <text>" for any other text. */
ConnectionType ConnectionTypeFromString(const std::string& text);

RPCHelpMan addnode();
RPCHelpMan getaddednodeinfo();
RPCHelpMan disconnectnode();
RPCHelpMan addconnection();
RPCHelpMan sendmsgtopeer();

RPCHelpMan setban();
RPCHelpMan listbanned();
RPCHelpMan clearbanned();
RPCHelpMan getaddrmaninfo();
RPCHelpMan getrawaddrman();
RPCHelpMan getnodeaddresses();
RPCHelpMan addpeeraddress();

/** One address-manager entry as getrawaddrman reports it; the AS numbers come from the connection
 *  manager's map and appear only when non-zero. */
UniValue AddrEntryToJson(const CConnman& connman, const AddrInfo& info);
/** A table's (entry, slot) pairs as an object keyed "bucket/position", in the given order. */
UniValue AddrTableToJson(const CConnman& connman, const std::vector<std::pair<AddrInfo, AddressLocation>>& entries);

/** Appends the network commands to the table; called once at start-up, before RPC runs. */
void RegisterNetRPCCommands(RPCCommandTable& table);

#endif // TARNWICK_RPC_NET_H
