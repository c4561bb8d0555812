// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/transactions.h>

#include <rpc/request.h>
#include <rpc/util.h>
#include <sync.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <memory>
#include <string>

namespace wallet {

// Builds the RPC that gives up on a wallet transaction, so that the outputs it spends can be used
// again. The handler picks the wallet, lets it catch up with the chain, then takes cs_wallet and
// keeps it from the lookup of the id to the abandonment, so that both see one state. An unknown id
// is refused before the abandonment is tried.
RPCHelpMan abandontransaction()
{
    const std::string example_txid{"\"92d837d56b4bb26d035e516c6d1b772effa4188961f5fc582a72583580ed8889\""};
    return RPCHelpMan{
        "abandontransaction",
        "\nMark in-wallet transaction <txid> as abandoned\n"
        "This will mark this transaction and all its in-wallet descendants as abandoned which will allow\n"
        "for their inputs to be respent.  It can be used to replace \"stuck\" or evicted transactions.\n"
        "It only works on transactions which are not included in a block and are not currently in the mempool.\n"
        "It has no effect on transactions which are already abandoned.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("abandontransaction", example_txid) + RpcHelpExample("abandontransaction", example_txid),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // A transaction mined a moment ago must be seen as confirmed, and so refused.
            wallet.BlockUntilSyncedToCurrentChain();
            // Taken only after the wait above: the wallet needs this lock itself to process the
            // blocks being waited for.
            LOCK(wallet.cs_wallet);

            const Txid txid{Txid::FromUint256(ParseHashValue(request.params[0], "txid"))};
            if (!wallet.GetWalletTx(txid)) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id");
            // Has to exist before the attempt, so that a write failing inside it can be told from
            // a plain refusal.
            const WriteFailureWatch watch{wallet.GetDatabase()};
            if (!wallet.AbandonTransaction(txid)) {
                // Nothing was changed: the abandonment is stored whole or not at all.
                EnsureStored(wallet, watch, "The abandonment");
                // Reached only if EnsureStored returns without throwing.
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not eligible for abandonment");
            }
            return UniValue{};
        }};
}

} // namespace wallet
