// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_NODE_H
#define TARNWICK_RPC_NODE_H

#include <univalue/univalue.h>

#include <string>

class RPCCommandTable;
class RPCHelpMan;
struct IndexSummary;

RPCHelpMan getmemoryinfo();
RPCHelpMan getgeneralinfo();
RPCHelpMan logging();
RPCHelpMan getindexinfo();
RPCHelpMan setmocktime();
RPCHelpMan mockscheduler();
RPCHelpMan format();
/** One factory for "echo" and "echojson"; they differ only in the client's conversion table. */
RPCHelpMan echo(const std::string& name);
RPCHelpMan echo();
RPCHelpMan echojson();
RPCHelpMan echoipc();

/** Applies one array of category names to the logger, in order; raises -8 at the first unknown
 *  name, leaving the earlier ones applied. */
void ApplyLogCategoryList(UniValue cats, bool enable);

/** {name: {"synced", "best_block_height"}}, or {} when `index_name` is set and names another index. */
UniValue IndexSummaryToJson(const IndexSummary& summary, const std::string& index_name);

/** Appends the node commands to the table; called once at start-up, before RPC runs. */
void RegisterNodeRPCCommands(RPCCommandTable& table);

#endif // TARNWICK_RPC_NODE_H
