// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INDEX_TXINDEX_H
#define TARNWICK_INDEX_TXINDEX_H

#include <index/base.h>
#include <index/disktxpos.h>
#include <primitives/transaction.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

/** For every transaction of the chain but the genesis block's, where it lies in the block files,
 *  so that any transaction can be fetched by txid with the hash of its block. */
class TxIndex : public BaseIndex
{
public:
    /** The index database: one record 't' + txid -> TxDiskPos per transaction. */
    class DB : public BaseIndex::DB
    {
    public:
        DB(std::string_view index_name, size_t n_cache_size, bool f_memory = false, bool f_wipe = false);

        //! Writes one record per element, in order, in one unsynced batch.
        bool WriteTxPositions(const std::vector<std::pair<uint256, TxDiskPos>>& v_pos);

        //! False when the txid has no record or its value does not parse.
        bool ReadTxPosition(const uint256& txid, TxDiskPos& pos) const;
    };

private:
    const std::unique_ptr<DB> m_db;

    bool AllowPrune() const override { return false; }

protected:
    bool CustomAppend(const interfaces::BlockInfo& block) override;

    BaseIndex::DB& GetDB() const override;

public:
    /** Opens indexes/txindex in the network's data directory. */
    TxIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory = false, bool f_wipe = false);

    ~TxIndex() override;

    bilingual_str GetDisableHint() const override;

    /** The transaction and the hash of the block holding it; false when it has no record or its
     *  record no longer leads to it. */
    bool FindTx(const uint256& tx_hash, uint256& block_hash, CTransactionRef& tx) const;
};

/** The process-wide transaction index, set by start-up with -txindex. */
extern std::unique_ptr<TxIndex> g_tx_index;

#endif // TARNWICK_INDEX_TXINDEX_H
