// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_TRANSACTION_H
#define TARNWICK_NODE_TRANSACTION_H

#include <common/messages.h>
#include <consensus/amount.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>

#include <cstdint>
#include <string>
#include <variant>

class CBlockIndex;
class CTxMemPool;
class uint256;

namespace node {
class BlockManager;
enum class BlockReadStatus : uint8_t;
struct NodeContext;

/** The most a locally broadcast transaction may pay: an absolute fee, or a fee rate applied to the
 *  transaction's virtual size. A value of 0 or below disables the check. */
using MaxTxFee = std::variant<CAmount, CFeeRate>;

/**
 * Submits a locally created transaction to the mempool and announces it to peers.
 *
 * A transaction with an output already unspent in the chain gives OUTPUTS_IN_UTXO_SET without
 * touching the pool. A transaction whose txid is already in the pool is announced again (the pool's
 * copy) without any check. Otherwise the fee is checked against max_fee by a test acceptance (unless
 * ignore_rejects holds "absurdly-high-fee" or "max-fee-exceeded"), then the transaction is submitted;
 * rejections come back as INPUTS_MISSING_OR_SPENT, REJECTED_BY_MEMPOOL or MEMPOOL_INTERNAL with the
 * state's text in err_string, a fee above the maximum as FEE_ABOVE_MAXIMUM.
 *
 * With relay, an accepted transaction is marked unbroadcast in the pool and queued for announcement.
 * With wait_callback, the call returns only once every validation notification queued before the
 * acceptance has reached the listeners; the main lock is never held while waiting, so the caller
 * must not hold it either.
 *
 * The node must hold a chainstate manager, a mempool and a peer manager; a missing one aborts.
 * Safe from any thread.
 */
[[nodiscard]] TransactionError BroadcastTransaction(NodeContext& node, CTransactionRef tx, std::string& err_string,
                                                    const MaxTxFee& max_tx_fee, bool relay, bool wait_callback,
                                                    const ignore_rejects_type& ignore_rejects);

/**
 * Finds a transaction by txid. Without a block: in the mempool when one is given, then in the
 * transaction index when there is one. With a block: only in that block, read from disk through the
 * checked read of its index entry (the index reads no more than the transaction, so it could hand
 * back one the block's commitments no longer hold). Sets hashBlock to the holding block's hash when
 * found in a block; leaves it untouched otherwise. Returns null when the transaction is not found;
 * read_status, when given, then says how the block's read ended (OK also without a block), so that
 * a block that could not be read back is never taken for one without the transaction.
 */
CTransactionRef LookupTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const Txid& hash,
                                  uint256& hashBlock, const BlockManager& blockman, BlockReadStatus* read_status = nullptr);

} // namespace node

#endif // TARNWICK_NODE_TRANSACTION_H
