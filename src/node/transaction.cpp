// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/transaction.h>

#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <index/txindex.h>
#include <net_processing.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <sync.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/check.h>
#include <validation.h>
#include <validationinterface.h>

#include <future>
#include <memory>

namespace node {

namespace {

/** The caller's result and text for a refused acceptance. */
TransactionError BroadcastErrorFromState(const TxValidationState& state, std::string& err_string_out)
{
    err_string_out = state.ToString();
    if (state.IsInvalid()) {
        if (state.GetResult() == TxValidationResult::TX_INPUTS_MISSING) return TransactionError::INPUTS_MISSING_OR_SPENT;
        return TransactionError::REJECTED_BY_MEMPOOL;
    }
    return TransactionError::MEMPOOL_INTERNAL;
}

/** The fee limit for a transaction of the given virtual size. */
CAmount BroadcastFeeLimit(const MaxTxFee& max_tx_fee, int64_t vsize)
{
    if (const CAmount* amount{std::get_if<CAmount>(&max_tx_fee)}) return *amount;
    return std::get<CFeeRate>(max_tx_fee).FeeFor(static_cast<uint32_t>(vsize));
}

bool BroadcastFeeLimitSet(const MaxTxFee& max_tx_fee)
{
    if (const CAmount* amount{std::get_if<CAmount>(&max_tx_fee)}) return *amount > 0;
    return std::get<CFeeRate>(max_tx_fee).GetFeePerK() > 0;
}

} // namespace

TransactionError BroadcastTransaction(NodeContext& node, const CTransactionRef tx, std::string& err_string,
                                      const MaxTxFee& max_tx_fee, bool relay, bool wait_callback,
                                      const ignore_rejects_type& ignore_rejects)
{
    Assert(node.chainman);
    Assert(node.mempool);
    Assert(node.peerman);

    const Txid txid{tx->GetHash()};
    Wtxid wtxid{tx->GetWitnessHash()};

    std::promise<void> promise;
    std::future<void> done{promise.get_future()};
    bool wait_due{false};

    {
        LOCK(cs_main);

        // A transaction whose outputs are already in the chain's coin set is confirmed: one unspent
        // output is enough to know it.
        const CCoinsViewCache& view{node.chainman->ActiveChainstate().CoinsTip()};
        for (size_t i = 0; i < tx->vout.size(); ++i) {
            if (!view.LookupCoin(COutPoint{txid, static_cast<uint32_t>(i)}).IsSpent()) {
                return TransactionError::OUTPUTS_IN_UTXO_SET;
            }
        }

        if (const CTransactionRef mempool_tx{node.mempool->get(txid)}) {
            // Announce the pool's copy: its witness, and so its wtxid, may differ from ours.
            wtxid = mempool_tx->GetWitnessHash();
        } else {
            const bool fee_check_ignored{ignore_rejects.contains("absurdly-high-fee") ||
                                         ignore_rejects.contains("max-fee-exceeded")};
            if (!fee_check_ignored && BroadcastFeeLimitSet(max_tx_fee)) {
                // A test acceptance measures the transaction's fee and size without changing the pool.
                const MempoolAcceptResult result{node.chainman->SubmitToMempool(tx, /*test_accept=*/true, ignore_rejects)};
                if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
                    return BroadcastErrorFromState(result.m_state, err_string);
                }
                const CAmount limit{BroadcastFeeLimit(max_tx_fee, *Assert(result.m_vsize))};
                if (*Assert(result.m_base_fees) > limit) return TransactionError::FEE_ABOVE_MAXIMUM;
            }

            const MempoolAcceptResult result{node.chainman->SubmitToMempool(tx, /*test_accept=*/false, ignore_rejects)};
            if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
                return BroadcastErrorFromState(result.m_state, err_string);
            }

            // Until a peer asks for it, the periodic retry keeps announcing it.
            if (relay) node.mempool->AddUnbroadcast(txid);

            if (wait_callback && node.validation_signals) {
                // Everything queued before this callback, the acceptance included, reaches the
                // listeners first.
                node.validation_signals->QueueCallback([&promise] { promise.set_value(); });
                wait_due = true;
            }
        }
    }

    // Never wait with the main lock held: the listeners may need it.
    if (wait_due) done.wait();

    if (relay) node.peerman->QueueTxForRelay(txid, wtxid);

    return TransactionError::SUCCESS;
}

CTransactionRef LookupTransaction(const CBlockIndex* const block_index, const CTxMemPool* const mempool, const Txid& hash,
                                  uint256& hashBlock, const BlockManager& blockman, BlockReadStatus* const read_status)
{
    if (read_status) *read_status = BlockReadStatus::OK;
    if (block_index) {
        CBlock block;
        BlockReadStatus status;
        if (!blockman.ReadBlock(block, *block_index, /*low_priority=*/false, &status)) {
            if (read_status) *read_status = status;
            return nullptr;
        }
        for (const CTransactionRef& tx : block.vtx) {
            if (tx->GetHash() == hash) {
                hashBlock = block_index->GetBlockHash();
                return tx;
            }
        }
        return nullptr;
    }
    if (mempool) {
        if (CTransactionRef ptx{mempool->get(hash)}) return ptx;
    }
    if (g_tx_index) {
        CTransactionRef tx;
        uint256 block_hash;
        if (g_tx_index->FindTx(hash.ToUint256(), block_hash, tx)) {
            hashBlock = block_hash;
            return tx;
        }
    }
    return nullptr;
}

} // namespace node
