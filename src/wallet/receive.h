// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_RECEIVE_H
#define TARNWICK_WALLET_RECEIVE_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <map>
#include <set>

namespace wallet {

//! Filter bit, never a level: outputs at destinations marked used count too.
constexpr isminefilter ISMINE_USED{1 << 2};

/** The six balances of a wallet, in base units. */
struct WalletBalances {
    CAmount mine_trusted{0};   //!< spendable, unspent outputs of trusted transactions at the depth asked
    CAmount mine_pending{0};   //!< spendable, unspent outputs of untrusted depth-0 transactions in the mempool
    CAmount mine_immature{0};  //!< spendable outputs of confirmed coinbases not yet mature
    CAmount watch_trusted{0};
    CAmount watch_pending{0};
    CAmount watch_immature{0};
};

/** The level of the wallet output the input spends; ISMINE_NO when the wallet does not know the spent
 *  transaction or the index is not below its output count. */
isminetype InputIsMine(const CWallet& wallet, const CTxIn& txin) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);
/** Every input's level passes the filter (true without inputs). Takes cs_wallet. */
bool AllInputsMine(const CWallet& wallet, const CTransaction& tx, isminefilter filter);

/** An own script without a destination, or whose destination has no labelled address-book entry. */
bool ScriptIsChange(const CWallet& wallet, const CScript& script) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);
bool OutputIsChange(const CWallet& wallet, const CTxOut& txout) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/** The output's value when its level passes the filter, else 0. Throws std::runtime_error
 *  "OutputGetCredit: value out of range" for a value outside the money range. Takes cs_wallet. */
CAmount OutputGetCredit(const CWallet& wallet, const CTxOut& txout, isminefilter filter);
/** The sum of OutputGetCredit over the outputs; "TxGetCredit: value out of range" when a running sum
 *  leaves the money range. */
CAmount TxGetCredit(const CWallet& wallet, const CTransaction& tx, isminefilter filter);
/** The output's value when it is change, else 0; "OutputGetChange: value out of range". */
CAmount OutputGetChange(const CWallet& wallet, const CTxOut& txout) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);
/** The sum of OutputGetChange; "TxGetChange: value out of range". Takes cs_wallet. */
CAmount TxGetChange(const CWallet& wallet, const CTransaction& tx);

// Memoised amounts of a wallet transaction. Nothing is memoised for a computation that throws; the
// memo lasts until the record is marked dirty.

/** GetDebit of the transaction under filter & 3; 0 without inputs or for that key 0. */
CAmount CachedTxGetDebit(const CWallet& wallet, const CWalletTx& wtx, isminefilter filter) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);
/** TxGetCredit under filter & 3; 0 for an immature coinbase (not memoised) or that key 0. */
CAmount CachedTxGetCredit(const CWallet& wallet, const CWalletTx& wtx, isminefilter filter) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);
/** TxGetCredit under the whole filter for a confirmed immature coinbase, else 0. */
CAmount CachedTxGetImmatureCredit(const CWallet& wallet, const CWalletTx& wtx, isminefilter filter) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);
/** The credit of the unspent outputs (leaving out used destinations under avoid-reuse unless the
 *  filter has ISMINE_USED); 0 for an immature coinbase. Memoised only for filter & 3 of 1 or 2.
 *  Throws std::runtime_error "CachedTxGetAvailableCredit : value out of range". */
CAmount CachedTxGetAvailableCredit(const CWallet& wallet, const CWalletTx& wtx, isminefilter filter) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);
/** TxGetChange, memoised once. */
CAmount CachedTxGetChange(const CWallet& wallet, const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);
/** The transaction spends a wallet output of the filter with a positive value. */
bool CachedTxIsFromMe(const CWallet& wallet, const CWalletTx& wtx, isminefilter filter) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/** Confirmed; or unconfirmed yet own, in the mempool and spending only spendable outputs of trusted
 *  wallet transactions. trusted_parents memoises the parents found trusted across one pass. */
bool CachedTxIsTrustedWithParents(const CWallet& wallet, const CWalletTx& wtx, std::set<uint256>& trusted_parents)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);
/** The same with a memo of its own. Takes cs_wallet. */
bool CachedTxIsTrusted(const CWallet& wallet, const CWalletTx& wtx);

/** The six balances; min_depth applies to the trusted buckets; with avoid_reuse outputs at used
 *  destinations are left out (only in a wallet with avoid-reuse on). Takes cs_wallet. */
WalletBalances GetBalance(const CWallet& wallet, int32_t min_depth = 0, bool avoid_reuse = true);
/** Every received output of the filter at min_depth or more, spent or not, less what the wallet paid
 *  at any depth; may be negative. Needs a processed block; throws NonFatalCheckError when the node no
 *  longer knows it. Takes cs_wallet. */
CAmount GetBalanceWithMinDepth(const CWallet& wallet, isminefilter filter, int32_t min_depth);
/** The unspent value at each own destination of trusted transactions (0 for a spent one). Takes cs_wallet. */
std::map<CTxDestination, CAmount> GetAddressBalances(const CWallet& wallet);
/** Own destinations grouped by common ownership: inputs spent together and their change. */
std::set<std::set<CTxDestination>> GetAddressGroupings(const CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

} // namespace wallet

#endif // TARNWICK_WALLET_RECEIVE_H
