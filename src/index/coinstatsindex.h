// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INDEX_COINSTATSINDEX_H
#define TARNWICK_INDEX_COINSTATSINDEX_H

#include <consensus/amount.h>
#include <crypto/muhash.h>
#include <index/base.h>
#include <kernel/coinstats.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class CBlock;
class CBlockIndex;
class CBlockUndo;
struct CoinStatsDBVal;

/**
 * The statistics of the UTXO set after every block of the chain: a MuHash3072 digest of the set,
 * its output count, size estimate and amount, and the split of everything issued into what stays
 * spendable, what was spent and what became unspendable. Built block by block from the blocks and
 * their undo data, so the coins database is never scanned; answers for blocks of former chains too.
 */
class CoinStatsIndex : public BaseIndex
{
private:
    const std::unique_ptr<BaseIndex::DB> m_db;

    //! The multiset of all unspent outputs after the last processed block.
    MuHash3072 m_muhash;
    //! The digest of m_muhash, kept with it wherever the state reaches a block's record.
    uint256 m_muhash_digest;
    // Running totals after the last processed block, in record order.
    uint64_t m_transaction_output_count{0};
    uint64_t m_bogo_size{0};
    CAmount m_total_amount{0};
    CAmount m_total_subsidy{0};
    CAmount m_total_unspendable_amount{0};
    CAmount m_total_prevout_spent_amount{0};
    CAmount m_total_new_outputs_ex_coinbase_amount{0};
    CAmount m_total_coinbase_amount{0};
    CAmount m_total_unspendables_genesis_block{0};
    CAmount m_total_unspendables_vep30{0};
    CAmount m_total_unspendables_scripts{0};
    CAmount m_total_unspendables_unclaimed_rewards{0};

    bool AllowPrune() const override { return true; }

    //! Sets the in-memory state back to the empty set with all totals zero.
    void ResetRunningState();

    //! The running state as a record: what the index stores for the last processed block.
    CoinStatsDBVal RunningRecord() const;

    //! The text of a stored record that does not fit: the block, its height, the fault and the remedy.
    std::string RecordDamageText(int height, const uint256& block_hash, std::string_view fault) const;

    //! Stops the index on that record's damage (StopOnDamage); false, for the hook to return.
    bool StopOnRecordDamage(int height, const uint256& block_hash, std::string_view fault);

    //! Undoes one block's effects; the stored record of its parent must then match, or the index
    //! stops on damage.
    [[nodiscard]] bool ReverseBlock(const CBlock& block, const CBlockIndex& pindex);

protected:
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    bool CustomRewind(const interfaces::BlockRef& current_tip, const interfaces::BlockRef& new_tip) override;

    BaseIndex::DB& GetDB() const override;

public:
    /** Opens indexes/coinstats/db in the network's data directory. */
    CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory = false, bool f_wipe = false);

    ~CoinStatsIndex() override;

    bilingual_str GetDisableHint() const override;

    /** The stored statistics after that block, from its height record or, for a block of a former
     *  chain, its hash record; empty when the block was never indexed. A record that does not balance
     *  is damaged and never answered: empty too, with damage (when given) set to the text naming the
     *  block, its height and the remedy. Reads only the database. */
    std::optional<kernel::CCoinsStats> LookUpStats(const CBlockIndex& block_index, std::string* damage = nullptr) const;
};

/** The process-wide UTXO statistics index, set by start-up with -coinstatsindex. */
extern std::unique_ptr<CoinStatsIndex> g_coin_stats_index;

#endif // TARNWICK_INDEX_COINSTATSINDEX_H
