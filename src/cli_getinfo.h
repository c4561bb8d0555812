// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_CLI_GETINFO_H
#define TARNWICK_CLI_GETINFO_H

#include <cli_call.h>
#include <univalue/univalue.h>

#include <string>
#include <vector>

/**
 * -getinfo: one batch of getnetworkinfo, getblockchaininfo, getwalletinfo and getbalances, merged
 * into one result. Only a failure of the first two is handed back as the reply's error; a failed
 * wallet call only leaves the wallet members out.
 */
class GetinfoRequestHandler : public BaseRequestHandler
{
public:
    static constexpr int ID_NETWORKINFO{0};
    static constexpr int ID_BLOCKCHAININFO{1};
    static constexpr int ID_WALLETINFO{2};
    static constexpr int ID_BALANCES{3};

    /** Throws "-getinfo takes no arguments" when any argument is given. */
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    /** Throws the batch-ordering texts on a malformed batch; a missing member reads as null. */
    UniValue HandleReply(const UniValue& reply) override;
};

/**
 * With two or more wallets loaded, adds "balances" (wallet name -> trusted balance as the server
 * wrote it) and "total_balance" to the merged result. A failed listwallets changes nothing; a wallet
 * whose getbalances fails is left out. Throws "Invalid amount" or "Amount out of range".
 */
void FetchWalletBalances(UniValue& result);

/**
 * The dashboard text of a merged result, without a final line break. Colour follows -color
 * ("always", "auto": when standard output is a terminal, "never"); any other value throws.
 */
std::string FormatGetinfoDashboard(const UniValue& result);

#endif // TARNWICK_CLI_GETINFO_H
