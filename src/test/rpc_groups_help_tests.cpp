// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/blockchain.h>
#include <rpc/fees.h>
#include <rpc/mempool.h>
#include <rpc/mining.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/forced_settings.h>

#include <gtest/gtest.h>

#include <string>

namespace rpc_groups_help_tests {

RPCCommandTable GroupsTable()
{
    RPCCommandTable table;
    RegisterBlockchainRPCs(table);
    RegisterFeeRPCs(table);
    RegisterMempoolRPCs(table);
    RegisterMiningRPCs(table);
    return table;
}

// With the documentation check on, every command of the chain, fee, mempool and mining groups renders
// its help and appears in the listing: a summary line that breaks the check would otherwise replace
// the command's help with an internal-bug report.
TEST(RpcGroupsHelp, EveryCommandRendersUnderTheDocumentationCheck)
{
    ForcedSettings settings;
    settings.Force("-rpcdoccheck", true);
    const RPCCommandTable table{GroupsTable()};
    const JSONRPCRequest request;
    for (const std::string& name : table.listCommands()) {
        const std::string text{table.help(name, request)};
        EXPECT_EQ(text.rfind(name, 0), 0U) << text.substr(0, 300);
        EXPECT_EQ(text.find("Internal bug detected"), std::string::npos) << name << ": " << text.substr(0, 300);
    }
    const std::string listing{table.help("", request)};
    EXPECT_EQ(listing.find("Internal bug detected"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\ngetblocktemplate template_request\n"), std::string::npos) << listing;
}

} // namespace rpc_groups_help_tests
