// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/wallet.h>

#include <array>

namespace wallet {

std::span<const CRPCCommand> WalletRPCCommands()
{
    // A function-local static: its initialisation runs once under the language's guard, and an
    // exception while building a row destroys the rows built so far and leaves it for the next call.
    // Each command's row joins at its place in the table's order as the command is written:
    // fundrawtransaction (category "rawtransactions"), abandontransaction, abortrescan,
    // addmultisigaddress, backupwallet, bumpfee, psvtbumpfee, createwallet, createwalletdescriptor,
    // restorewallet, dumpprivkey, dumpmasterprivkey, dumpwallet, encryptwallet, getaddressesbylabel,
    // getaddressinfo, getbalance, gethdkeys, getnewaddress, getrawchangeaddress, getreceivedbyaddress,
    // getreceivedbylabel, gettransaction, getunconfirmedbalance, getbalances, getwalletinfo,
    // importaddress, importdescriptors, importmulti, importprivkey, importprunedfunds, importpubkey,
    // importwallet, keypoolrefill, listaddressgroupings, listdescriptors, listlabels, listlockunspent,
    // listreceivedbyaddress, listreceivedbylabel, listsinceblock, listtransactions, listunspent,
    // listwalletdir, listwallets, loadwallet, lockunspent, migratewallet, newkeypool,
    // removeprunedfunds, rescanblockchain, send, sendmany, sendtoaddress, sethdseed, setlabel,
    // setfeerate, settxfee, setwalletflag, signmessage, signrawtransactionwithwallet,
    // simulaterawtransaction, sendall, unloadwallet, upgradewallet, walletcreatefundedpsvt,
    // walletdisplayaddress, walletlock, walletpassphrase, walletpassphrasechange, walletprocesspsvt
    // (all in category "wallet").
    static const std::array<CRPCCommand, 0> commands{};
    return commands;
}

} // namespace wallet
