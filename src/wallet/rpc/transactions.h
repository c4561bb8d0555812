// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_RPC_TRANSACTIONS_H
#define TARNWICK_WALLET_RPC_TRANSACTIONS_H

#include <addresstype.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

/**
 * Adds the status and metadata members of wtx to entry, in their fixed order: "confirmations"
 * (0 plus "confirmations_assumed" while the confirmation is only assumed), "generated" for a
 * coinbase, the four block members of a confirmed transaction or "trusted" and "in_mempool" of any
 * other, "txid", "wtxid", "walletconflicts", "mempoolconflicts", "time", "timereceived",
 * "vep125-replaceable", then every metadata entry in key order. Members are set in place, so a
 * metadata key equal to an earlier member replaces that member's value where it stands. The wallet
 * must have a chain; a confirming block unknown to the chain throws NonFatalCheckError.
 */
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, UniValue& entry) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/** The descriptions of the members WalletTxToJSON adds (and of the receive entries' "parent_descs"),
 *  built afresh on each call, for splicing into a command's result description. */
std::vector<RPCResult> WalletTxResultDoc();

/** Sets entry["address"] to the encoded destination, unless it is no destination. */
void PushAddressIfValid(UniValue& entry, const CTxDestination& dest);

/**
 * Appends the history entries of wtx to out: one "send" entry per paid output (only without a label
 * filter; change only with include_change), then, when the transaction is at least min_depth deep,
 * one receive-side entry ("receive", "generate", "immature" or "orphan") per output owned under
 * filter whose label matches the label filter. In long form each entry also carries the members of
 * WalletTxToJSON: before "abandoned" in send entries, after it in receive entries.
 */
void AppendTransactionEntries(const CWallet& wallet, const CWalletTx& wtx, int32_t min_depth, bool long_form,
                              std::vector<UniValue>& out, isminefilter filter, const std::optional<std::string>& label_filter,
                              bool include_change) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);
/** The same, appending to a JSON array. */
void AppendTransactionEntries(const CWallet& wallet, const CWalletTx& wtx, int32_t min_depth, bool long_form,
                              UniValue& out, isminefilter filter, const std::optional<std::string>& label_filter,
                              bool include_change) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/**
 * The received amounts of the wallet summed per labelled address-book entry (by_label false) or per
 * label (by_label true), reading minconf, include_empty, include_watchonly and, per address only,
 * address_filter from the positional params. Destinations without a labelled entry are never
 * reported. -4 for an address filter that is not an address; "JSON integer out of range" for a
 * minconf outside 32 bits.
 */
UniValue ListReceived(const CWallet& wallet, const UniValue& params, bool by_label, bool include_immature_coinbase)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

// The wallet's history commands.
RPCHelpMan listtransactions();
RPCHelpMan listsinceblock();
RPCHelpMan gettransaction();
RPCHelpMan listreceivedbyaddress();
RPCHelpMan listreceivedbylabel();

} // namespace wallet

#endif // TARNWICK_WALLET_RPC_TRANSACTIONS_H
