// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/wallet.h>

#include <coins.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <sync.h>
#include <univalue/univalue.h>
#include <util/moneystr.h>
#include <wallet/rpc/util.h>
#include <wallet/types.h>
#include <wallet/wallet.h>
#include <zozo_io.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>

namespace wallet {

namespace {

/** a + b and a - b held at the ends of the 64-bit range: a caller may make up outputs of any value. */
CAmount SimulatedAdd(CAmount a, CAmount b)
{
    // The builtin does the arithmetic without undefined signed overflow and returns true when the
    // exact sum does not fit in 64 bits.
    CAmount result;
    if (!__builtin_add_overflow(a, b, &result)) return result;
    // A sum can leave the range only in the direction of b, so b's sign picks the end: the maximum
    // plus 1 stays the maximum, and the minimum plus -1 stays the minimum.
    return b > 0 ? std::numeric_limits<CAmount>::max() : std::numeric_limits<CAmount>::min();
}

CAmount SimulatedSubtract(CAmount a, CAmount b)
{
    CAmount result;
    if (!__builtin_sub_overflow(a, b, &result)) return result;
    // The test is the reverse of the one in SimulatedAdd, since taking away a negative b moves
    // upward: 0 minus the 64-bit minimum does not fit and gives the maximum.
    return b < 0 ? std::numeric_limits<CAmount>::max() : std::numeric_limits<CAmount>::min();
}

} // namespace

// Replays the transactions in the order given without changing the wallet. Inputs lower the
// running total and outputs that pass the filter raise it. For example, spending an own coin of 5
// to pay 2 away with 2.9 coming back gives -5 + 2.9 = -2.1. A transaction may spend outputs of one
// listed before it, so parents must precede children.
RPCHelpMan simulaterawtransaction()
{
    return RPCHelpMan{
        "simulaterawtransaction",
        "\nCalculate the balance change resulting in the signing and broadcasting of the given transaction(s).\n",
        {
            {"rawtxs", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "An array of hex strings of raw transactions.\n",
             {
                 {"rawtx", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, ""},
             }},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"include_watchonly", RPCArg::Type::BOOL, RPCArg::DefaultText{"true for watch-only wallets, otherwise false"},
                  "Whether to include watch-only addresses (see RPC importaddress)"},
             }},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::AMOUNT, "balance_change", "The wallet balance change (negative means decrease)."},
                   }}},
        CliHelpExample("simulaterawtransaction", R"('["myhex"]')") + RpcHelpExample("simulaterawtransaction", "[\"myhex\"]"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            LOCK(pwallet->cs_wallet);

            // Stays null when no options object or no such key is given, which leaves the choice
            // to ParseIncludeWatchonly.
            UniValue include_watchonly{UniValue::VNULL};
            if (request.params[1].isObject()) {
                const UniValue& options{request.params[1]};
                CheckJsonObjectTypes(options, {{"include_watchonly", UniValue::VBOOL}}, /*allow_null=*/true, /*strict=*/true);
                include_watchonly = options["include_watchonly"];
            }
            isminefilter filter{ISMINE_SPENDABLE};
            if (ParseIncludeWatchonly(include_watchonly, *pwallet)) filter |= ISMINE_WATCH_ONLY;

            const UniValue& txs{request.params[0].get_array()};
            CAmount change{0};
            // Outputs of the transactions so far that none after them spent, with what each adds.
            std::map<COutPoint, CAmount> simulated;
            // Covers both chain outputs and simulated ones, within one transaction and across the
            // whole list.
            std::set<COutPoint> spent;
            for (const UniValue& hex : txs.get_values()) {
                CMutableTransaction mtx;
                if (!DecodeTxHex(mtx, hex.get_str(), /*try_legacy=*/true, /*try_extended=*/true)) {
                    throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, "Transaction hex string decoding failure.");
                }

                std::map<COutPoint, Coin> coins;
                // Indexing creates an empty Coin for each outpoint, which findCoins then fills if
                // it knows the output. One left empty reads as spent, so a missing output and a
                // spent one give the same error below.
                for (const CTxIn& txin : mtx.vin) coins[txin.prevout];
                pwallet->chain().findCoins(coins);

                for (const CTxIn& txin : mtx.vin) {
                    const COutPoint& outpoint{txin.prevout};
                    if (spent.contains(outpoint)) {
                        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Transaction(s) are spending the same output more than once");
                    }
                    // Looked up before the chain's answer, because the output of an earlier listed
                    // transaction need not exist there. Taking off what it added cancels it out.
                    if (const auto it{simulated.find(outpoint)}; it != simulated.end()) {
                        change = SimulatedSubtract(change, it->second);
                        simulated.erase(it);
                    } else {
                        if (coins.at(outpoint).IsSpent()) {
                            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "One or more transaction inputs are missing or have been spent already");
                        }
                        change = SimulatedSubtract(change, pwallet->GetDebit(txin, filter));
                    }
                    spent.insert(outpoint);
                }

                const Txid txid{mtx.GetHash()};
                for (uint32_t i = 0; i < mtx.vout.size(); ++i) {
                    const CTxOut& txout{mtx.vout[i]};
                    const CAmount amount{(pwallet->IsMine(txout) & filter) != 0 ? txout.nValue : 0};
                    // Recorded even when the amount is 0: a later transaction that spends this
                    // foreign output must find it here, or it would be refused as missing.
                    simulated[COutPoint{txid, i}] = amount;
                    change = SimulatedAdd(change, amount);
                }
            }

            UniValue result{UniValue::VOBJ};
            result.pushKV("balance_change", AmountToJson(change));
            return result;
        }};
}

} // namespace wallet
