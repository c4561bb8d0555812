// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The wallet's command table: its fixed order and categories, and one build shared by every caller.

#include <wallet/rpc/wallet.h>

#include <rpc/command.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace wallet_rpc_table_tests {
namespace {

//! Every wallet command in table order; rows join as their commands are written.
const std::vector<std::string> TABLE_ORDER{
    "fundrawtransaction", "abandontransaction", "abortrescan", "addmultisigaddress", "backupwallet", "bumpfee",
    "psvtbumpfee", "createwallet", "createwalletdescriptor", "restorewallet", "dumpprivkey", "dumpmasterprivkey",
    "dumpwallet", "encryptwallet", "getaddressesbylabel", "getaddressinfo", "getbalance", "gethdkeys",
    "getnewaddress", "getrawchangeaddress", "getreceivedbyaddress", "getreceivedbylabel", "gettransaction",
    "getunconfirmedbalance", "getbalances", "getwalletinfo", "importaddress", "importdescriptors", "importmulti",
    "importprivkey", "importprunedfunds", "importpubkey", "importwallet", "keypoolrefill", "listaddressgroupings",
    "listdescriptors", "listlabels", "listlockunspent", "listreceivedbyaddress", "listreceivedbylabel",
    "listsinceblock", "listtransactions", "listunspent", "listwalletdir", "listwallets", "loadwallet",
    "lockunspent", "migratewallet", "newkeypool", "removeprunedfunds", "rescanblockchain", "send", "sendmany",
    "sendtoaddress", "sethdseed", "setlabel", "setfeerate", "settxfee", "setwalletflag", "signmessage",
    "signrawtransactionwithwallet", "simulaterawtransaction", "sendall", "unloadwallet", "upgradewallet",
    "walletcreatefundedpsvt", "walletdisplayaddress", "walletlock", "walletpassphrase", "walletpassphrasechange",
    "walletprocesspsvt",
};

// Copies the row names out so that two tables can be compared by content, next to the pointer
// comparison that shows they are the same storage. An empty span gives an empty list.
std::vector<std::string> Names(std::span<const CRPCCommand> rows)
{
    std::vector<std::string> names;
    for (const CRPCCommand& row : rows) names.push_back(row.name);
    return names;
}

// Checks the live table as a subsequence of TABLE_ORDER: rows may be missing, but a row that is
// unknown, repeated or out of order fails.
TEST(WalletRpcTable, RowsStandInTableOrderWithTheirCategories)
{
    ASSERT_EQ(TABLE_ORDER.size(), 71U);
    // A set drops duplicates, so equal sizes prove that no name stands twice. The search below
    // relies on that, since it takes the first match it meets.
    ASSERT_EQ(std::set<std::string>(TABLE_ORDER.begin(), TABLE_ORDER.end()).size(), 71U);

    const std::span<const CRPCCommand> rows{wallet::WalletRPCCommands()};
    ASSERT_LE(rows.size(), TABLE_ORDER.size());
    size_t next{0}; // the first place of TABLE_ORDER the next row may take
    for (const CRPCCommand& row : rows) {
        SCOPED_TRACE(row.name);
        // The search starts after the previous match and never goes back. If "abortrescan" (place
        // 2) follows "fundrawtransaction" (place 0), place 1 is skipped and next becomes 3; a
        // later "abandontransaction" then runs to the end and fails.
        size_t at{next};
        while (at < TABLE_ORDER.size() && TABLE_ORDER[at] != row.name) ++at;
        ASSERT_LT(at, TABLE_ORDER.size()) << "not a wallet command, or out of order";
        next = at + 1;
        EXPECT_EQ(row.category, row.name == "fundrawtransaction" ? "rawtransactions" : "wallet");
        EXPECT_TRUE(static_cast<bool>(row.actor));
    }
}

TEST(WalletRpcTable, BuiltOnceAndSharedByEveryCaller)
{
    const std::span<const CRPCCommand> first{wallet::WalletRPCCommands()};
    const std::span<const CRPCCommand> second{wallet::WalletRPCCommands()};
    // Equal data pointers mean that both calls gave a view of one array. Equal content alone would
    // also hold for a table rebuilt on each call.
    EXPECT_EQ(first.data(), second.data());
    EXPECT_EQ(first.size(), second.size());
    EXPECT_EQ(Names(first), Names(second));

    constexpr size_t THREADS{8};
    // Both vectors get their full size before a thread starts, and thread i writes slot i alone,
    // so the threads share no element and need no lock.
    std::vector<std::span<const CRPCCommand>> seen(THREADS);
    std::vector<std::vector<std::string>> names(THREADS);
    {
        std::vector<std::thread> threads;
        for (size_t i{0}; i < THREADS; ++i) {
            threads.emplace_back([&seen, &names, i] {
                seen[i] = wallet::WalletRPCCommands();
                names[i] = Names(seen[i]);
            });
        }
        // The joins must come before the vector of threads goes out of scope, because destroying a
        // joinable std::thread ends the program. They also make the slots readable below.
        for (std::thread& t : threads) t.join();
    }
    for (size_t i{0}; i < THREADS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].data(), first.data());
        EXPECT_EQ(seen[i].size(), first.size());
        EXPECT_EQ(names[i], Names(first));
    }
}

} // namespace
} // namespace wallet_rpc_table_tests
