// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <index/coinstatsindex.h>

#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <common/args.h>
#include <index/db_key.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <sync.h>
#include <undo.h>
#include <util/check.h>
#include <util/fs.h>
#include <validation.h>

#include <ios>
#include <string>
#include <utility>

namespace {

constexpr uint8_t COINSTATS_DB_MUHASH{'M'};

/** The statistics record of one block: 128 bytes, integers little-endian. */
struct CoinStatsDBVal {
    uint256 muhash{};
    uint64_t transaction_output_count{0};
    uint64_t bogo_size{0};
    CAmount total_amount{0};
    CAmount total_subsidy{0};
    CAmount total_unspendable_amount{0};
    CAmount total_prevout_spent_amount{0};
    CAmount total_new_outputs_ex_coinbase_amount{0};
    CAmount total_coinbase_amount{0};
    CAmount total_unspendables_genesis_block{0};
    CAmount total_unspendables_vep30{0};
    CAmount total_unspendables_scripts{0};
    CAmount total_unspendables_unclaimed_rewards{0};

    SERIALIZE_METHODS(CoinStatsDBVal, obj)
    {
        READWRITE(obj.muhash, obj.transaction_output_count, obj.bogo_size, obj.total_amount, obj.total_subsidy,
                  obj.total_unspendable_amount, obj.total_prevout_spent_amount, obj.total_new_outputs_ex_coinbase_amount,
                  obj.total_coinbase_amount, obj.total_unspendables_genesis_block, obj.total_unspendables_vep30,
                  obj.total_unspendables_scripts, obj.total_unspendables_unclaimed_rewards);
    }
};

// The totals are sums over the whole history: they wrap like the unsigned 64-bit values they are
// stored as instead of overflowing into undefined behaviour.
CAmount CoinStatsWrapAdd(CAmount a, CAmount b)
{
    return static_cast<CAmount>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
CAmount CoinStatsWrapSub(CAmount a, CAmount b)
{
    return static_cast<CAmount>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

//! Whether the undo data has one entry per transaction after the coinbase, each with one coin per
//! input, so that no index into it can leave its range.
bool CoinStatsUndoFitsBlock(const CBlock& block, const CBlockUndo& undo)
{
    if (block.vtx.empty() || undo.vtxundo.size() != block.vtx.size() - 1) return false;
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (undo.vtxundo[i - 1].vprevout.size() != block.vtx[i]->vin.size()) return false;
    }
    return true;
}

//! The record the block's predecessor left: the height record of height - 1, or, when that names
//! another block, the predecessor's hash record. Logs as `caller` when neither is found.
bool CoinStatsReadPrevious(const CDBWrapper& db, int height, const uint256& prev_hash, const char* caller, CoinStatsDBVal& result)
{
    std::pair<uint256, CoinStatsDBVal> read_out;
    if (!db.Read(index_util::DBHeightKey{height - 1}, read_out)) return false;
    if (read_out.first == prev_hash) {
        result = std::move(read_out.second);
        return true;
    }
    LogInfo("WARNING: previous block header belongs to unexpected block %s; expected %s\n", read_out.first.ToString(),
            prev_hash.ToString());
    if (!db.Read(index_util::DBHashKey{prev_hash}, result)) {
        LogError("%s: previous block header not found; expected %s\n", caller, prev_hash.ToString());
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<CoinStatsIndex> g_coin_stats_index;

namespace {
fs::path CoinStatsIndexPath()
{
    const fs::path path{g_args_manager.DataDirPath(/*net_specific=*/true) / "indexes" / "coinstats"};
    fs::create_directories(path);
    return path / "db";
}
} // namespace

CoinStatsIndex::CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex{std::move(chain), "coinstatsindex"},
      m_db{std::make_unique<BaseIndex::DB>(GetName(), CoinStatsIndexPath(), n_cache_size, f_memory, f_wipe)}
{
}

// The sync thread uses the database and the running state: it must end before they go.
CoinStatsIndex::~CoinStatsIndex()
{
    Interrupt();
    Stop();
}

BaseIndex::DB& CoinStatsIndex::GetDB() const { return *m_db; }

bilingual_str CoinStatsIndex::GetDisableHint() const { return _("set -coinstatsindex=0"); }

void CoinStatsIndex::ResetRunningState()
{
    m_muhash = MuHash3072{};
    m_transaction_output_count = 0;
    m_bogo_size = 0;
    m_total_amount = 0;
    m_total_subsidy = 0;
    m_total_unspendable_amount = 0;
    m_total_prevout_spent_amount = 0;
    m_total_new_outputs_ex_coinbase_amount = 0;
    m_total_coinbase_amount = 0;
    m_total_unspendables_genesis_block = 0;
    m_total_unspendables_vep30 = 0;
    m_total_unspendables_scripts = 0;
    m_total_unspendables_unclaimed_rewards = 0;
}

bool CoinStatsIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    // Init runs again when indexes restart on another chainstate: start from nothing each time.
    ResetRunningState();
    if (!m_db->Read(COINSTATS_DB_MUHASH, m_muhash)) {
        if (m_db->Exists(COINSTATS_DB_MUHASH)) {
            LogError("%s: Cannot read current %s state; index may be corrupted\n", "CustomInit", GetName());
            return false;
        }
        m_muhash = MuHash3072{};
    }
    if (!block) return true;

    CoinStatsDBVal entry;
    if (!index_util::LookupOne(*m_db, *block, entry)) {
        LogError("%s: Cannot read current %s state; index may be corrupted\n", "CustomInit", GetName());
        return false;
    }
    uint256 digest;
    m_muhash.Finalize(digest);
    if (digest != entry.muhash) {
        LogError("%s: Cannot read current %s state; index may be corrupted\n", "CustomInit", GetName());
        return false;
    }
    m_transaction_output_count = entry.transaction_output_count;
    m_bogo_size = entry.bogo_size;
    m_total_amount = entry.total_amount;
    m_total_subsidy = entry.total_subsidy;
    m_total_unspendable_amount = entry.total_unspendable_amount;
    m_total_prevout_spent_amount = entry.total_prevout_spent_amount;
    m_total_new_outputs_ex_coinbase_amount = entry.total_new_outputs_ex_coinbase_amount;
    m_total_coinbase_amount = entry.total_coinbase_amount;
    m_total_unspendables_genesis_block = entry.total_unspendables_genesis_block;
    m_total_unspendables_vep30 = entry.total_unspendables_vep30;
    m_total_unspendables_scripts = entry.total_unspendables_scripts;
    m_total_unspendables_unclaimed_rewards = entry.total_unspendables_unclaimed_rewards;
    return true;
}

bool CoinStatsIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    const CAmount block_subsidy{GetBlockSubsidy(block.height, Params().GetConsensus())};

    if (block.height > 0) {
        const CBlockIndex* pindex{WITH_LOCK(cs_main, return m_chainstate->m_blockman.LookupBlockIndex(block.blockHash))};
        if (pindex == nullptr) return false;
        CBlockUndo block_undo;
        if (!m_chainstate->m_blockman.ReadBlockUndo(block_undo, *pindex, *Assert(block.blockData))) return false;

        CoinStatsDBVal previous;
        if (!CoinStatsReadPrevious(*m_db, block.height, *Assert(block.prevBlockHash), "CustomAppend", previous)) return false;

        const CBlock& data{*Assert(block.blockData)};
        // Checked before anything changes: undo data that does not fit would be read out of range.
        if (!CoinStatsUndoFitsBlock(data, block_undo)) {
            LogError("%s: undo data of block %s does not match its transactions\n", "CustomAppend", block.blockHash.ToString());
            return false;
        }
        const bool duplicate_coinbase_block{IsUnspendableDuplicateCoinbaseBlock(*pindex)};

        m_total_subsidy = CoinStatsWrapAdd(m_total_subsidy, block_subsidy);
        for (size_t i = 0; i < data.vtx.size(); ++i) {
            const CTransaction& tx{*data.vtx[i]};
            const bool is_coinbase{tx.IsCoinBase()};
            if (is_coinbase && duplicate_coinbase_block) {
                m_total_unspendable_amount = CoinStatsWrapAdd(m_total_unspendable_amount, block_subsidy);
                m_total_unspendables_vep30 = CoinStatsWrapAdd(m_total_unspendables_vep30, block_subsidy);
                continue;
            }
            for (uint32_t j = 0; j < tx.vout.size(); ++j) {
                const CTxOut& out{tx.vout[j]};
                if (IsUnspendableScript(out.scriptPubKey)) {
                    m_total_unspendable_amount = CoinStatsWrapAdd(m_total_unspendable_amount, out.nValue);
                    m_total_unspendables_scripts = CoinStatsWrapAdd(m_total_unspendables_scripts, out.nValue);
                    continue;
                }
                kernel::MuHashInsertCoin(m_muhash, COutPoint{tx.GetHash(), j}, Coin{out, block.height, is_coinbase});
                if (is_coinbase) {
                    m_total_coinbase_amount = CoinStatsWrapAdd(m_total_coinbase_amount, out.nValue);
                } else {
                    m_total_new_outputs_ex_coinbase_amount = CoinStatsWrapAdd(m_total_new_outputs_ex_coinbase_amount, out.nValue);
                }
                ++m_transaction_output_count;
                m_total_amount = CoinStatsWrapAdd(m_total_amount, out.nValue);
                m_bogo_size += GetBogoSize(out.scriptPubKey);
            }
            if (is_coinbase) continue;
            const CTxUndo& tx_undo{block_undo.vtxundo[i - 1]};
            for (size_t j = 0; j < tx.vin.size(); ++j) {
                const Coin& coin{tx_undo.vprevout[j]};
                kernel::MuHashRemoveCoin(m_muhash, tx.vin[j].prevout, coin);
                m_total_prevout_spent_amount = CoinStatsWrapAdd(m_total_prevout_spent_amount, coin.out.nValue);
                --m_transaction_output_count;
                m_total_amount = CoinStatsWrapSub(m_total_amount, coin.out.nValue);
                m_bogo_size -= GetBogoSize(coin.out.scriptPubKey);
            }
        }
    } else {
        // The genesis block's outputs never enter the set: its subsidy is unspendable.
        m_total_subsidy = CoinStatsWrapAdd(m_total_subsidy, block_subsidy);
        m_total_unspendable_amount = CoinStatsWrapAdd(m_total_unspendable_amount, block_subsidy);
        m_total_unspendables_genesis_block = CoinStatsWrapAdd(m_total_unspendables_genesis_block, block_subsidy);
    }

    // Whatever the miner could have claimed and did not balances the books.
    const CAmount unclaimed_rewards{
        CoinStatsWrapSub(CoinStatsWrapAdd(m_total_prevout_spent_amount, m_total_subsidy),
                         CoinStatsWrapAdd(CoinStatsWrapAdd(m_total_new_outputs_ex_coinbase_amount, m_total_coinbase_amount),
                                          m_total_unspendable_amount))};
    m_total_unspendable_amount = CoinStatsWrapAdd(m_total_unspendable_amount, unclaimed_rewards);
    m_total_unspendables_unclaimed_rewards = CoinStatsWrapAdd(m_total_unspendables_unclaimed_rewards, unclaimed_rewards);

    std::pair<uint256, CoinStatsDBVal> value;
    value.first = block.blockHash;
    m_muhash.Finalize(value.second.muhash);
    value.second.transaction_output_count = m_transaction_output_count;
    value.second.bogo_size = m_bogo_size;
    value.second.total_amount = m_total_amount;
    value.second.total_subsidy = m_total_subsidy;
    value.second.total_unspendable_amount = m_total_unspendable_amount;
    value.second.total_prevout_spent_amount = m_total_prevout_spent_amount;
    value.second.total_new_outputs_ex_coinbase_amount = m_total_new_outputs_ex_coinbase_amount;
    value.second.total_coinbase_amount = m_total_coinbase_amount;
    value.second.total_unspendables_genesis_block = m_total_unspendables_genesis_block;
    value.second.total_unspendables_vep30 = m_total_unspendables_vep30;
    value.second.total_unspendables_scripts = m_total_unspendables_scripts;
    value.second.total_unspendables_unclaimed_rewards = m_total_unspendables_unclaimed_rewards;

    // The accumulator itself is persisted only at commits, with the best block it belongs to.
    CDBBatch batch{*m_db};
    batch.Write(index_util::DBHeightKey{block.height}, value);
    return m_db->WriteBatch(batch, /*fSync=*/false);
}

bool CoinStatsIndex::CustomCommit(CDBBatch& batch)
{
    batch.Write(COINSTATS_DB_MUHASH, m_muhash);
    return true;
}

bool CoinStatsIndex::CustomRewind(const interfaces::BlockRef& current_tip, const interfaces::BlockRef& new_tip)
{
    {
        CDBBatch batch{*m_db};
        const std::unique_ptr<CDBIterator> db_it{m_db->NewIterator()};
        if (!index_util::CopyHeightIndexToHashIndex<CoinStatsDBVal>(*db_it, batch, GetName(), new_tip.height, current_tip.height) ||
            !m_db->WriteBatch(batch, /*fSync=*/false)) {
            return false;
        }
    }

    LOCK(cs_main);
    const CBlockIndex* iter_tip{m_chainstate->m_blockman.LookupBlockIndex(current_tip.hash)};
    const CBlockIndex* new_tip_index{m_chainstate->m_blockman.LookupBlockIndex(new_tip.hash)};
    if (iter_tip == nullptr || new_tip_index == nullptr) return false;
    do {
        CBlock block;
        if (!m_chainstate->m_blockman.ReadBlock(block, *iter_tip)) {
            LogError("%s: Failed to read block %s from disk\n", "CustomRewind", iter_tip->GetBlockHash().ToString());
            return false;
        }
        if (!ReverseBlock(block, *iter_tip)) return false;
        iter_tip = iter_tip->GetAncestor(iter_tip->nHeight - 1);
    } while (iter_tip != nullptr && iter_tip != new_tip_index);
    return iter_tip == new_tip_index;
}

bool CoinStatsIndex::ReverseBlock(const CBlock& block, const CBlockIndex& pindex)
{
    const CBlockIndex* parent{pindex.pprev};
    if (parent == nullptr) return false;
    const CAmount block_subsidy{GetBlockSubsidy(pindex.nHeight, Params().GetConsensus())};

    CBlockUndo block_undo;
    if (!m_chainstate->m_blockman.ReadBlockUndo(block_undo, pindex, block)) return false;
    CoinStatsDBVal expected;
    if (!CoinStatsReadPrevious(*m_db, pindex.nHeight, parent->GetBlockHash(), "ReverseBlock", expected)) return false;
    if (!CoinStatsUndoFitsBlock(block, block_undo)) {
        LogError("%s: undo data of block %s does not match its transactions\n", "ReverseBlock", pindex.GetBlockHash().ToString());
        return false;
    }
    const bool duplicate_coinbase_block{IsUnspendableDuplicateCoinbaseBlock(pindex)};

    m_total_subsidy = CoinStatsWrapSub(m_total_subsidy, block_subsidy);
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        const bool is_coinbase{tx.IsCoinBase()};
        if (is_coinbase && duplicate_coinbase_block) {
            m_total_unspendable_amount = CoinStatsWrapSub(m_total_unspendable_amount, block_subsidy);
            m_total_unspendables_vep30 = CoinStatsWrapSub(m_total_unspendables_vep30, block_subsidy);
            continue;
        }
        for (uint32_t j = 0; j < tx.vout.size(); ++j) {
            const CTxOut& out{tx.vout[j]};
            if (IsUnspendableScript(out.scriptPubKey)) {
                m_total_unspendable_amount = CoinStatsWrapSub(m_total_unspendable_amount, out.nValue);
                m_total_unspendables_scripts = CoinStatsWrapSub(m_total_unspendables_scripts, out.nValue);
                continue;
            }
            kernel::MuHashRemoveCoin(m_muhash, COutPoint{tx.GetHash(), j}, Coin{out, pindex.nHeight, is_coinbase});
            if (is_coinbase) {
                m_total_coinbase_amount = CoinStatsWrapSub(m_total_coinbase_amount, out.nValue);
            } else {
                m_total_new_outputs_ex_coinbase_amount = CoinStatsWrapSub(m_total_new_outputs_ex_coinbase_amount, out.nValue);
            }
            --m_transaction_output_count;
            m_total_amount = CoinStatsWrapSub(m_total_amount, out.nValue);
            m_bogo_size -= GetBogoSize(out.scriptPubKey);
        }
        if (is_coinbase) continue;
        const CTxUndo& tx_undo{block_undo.vtxundo[i - 1]};
        for (size_t j = 0; j < tx.vin.size(); ++j) {
            const Coin& coin{tx_undo.vprevout[j]};
            kernel::MuHashInsertCoin(m_muhash, tx.vin[j].prevout, coin);
            m_total_prevout_spent_amount = CoinStatsWrapSub(m_total_prevout_spent_amount, coin.out.nValue);
            ++m_transaction_output_count;
            m_total_amount = CoinStatsWrapAdd(m_total_amount, coin.out.nValue);
            m_bogo_size += GetBogoSize(coin.out.scriptPubKey);
        }
    }

    const CAmount unclaimed_rewards{
        CoinStatsWrapSub(CoinStatsWrapAdd(CoinStatsWrapAdd(m_total_new_outputs_ex_coinbase_amount, m_total_coinbase_amount),
                                          m_total_unspendable_amount),
                         CoinStatsWrapAdd(m_total_prevout_spent_amount, m_total_subsidy))};
    m_total_unspendable_amount = CoinStatsWrapSub(m_total_unspendable_amount, unclaimed_rewards);
    m_total_unspendables_unclaimed_rewards = CoinStatsWrapSub(m_total_unspendables_unclaimed_rewards, unclaimed_rewards);

    // A mismatch means the index no longer describes the chain: nothing it could write is right.
    uint256 out;
    m_muhash.Finalize(out);
    Assert(out == expected.muhash);
    Assert(m_transaction_output_count == expected.transaction_output_count);
    Assert(m_bogo_size == expected.bogo_size);
    Assert(m_total_amount == expected.total_amount);
    Assert(m_total_subsidy == expected.total_subsidy);
    Assert(m_total_unspendable_amount == expected.total_unspendable_amount);
    Assert(m_total_prevout_spent_amount == expected.total_prevout_spent_amount);
    Assert(m_total_new_outputs_ex_coinbase_amount == expected.total_new_outputs_ex_coinbase_amount);
    Assert(m_total_coinbase_amount == expected.total_coinbase_amount);
    Assert(m_total_unspendables_genesis_block == expected.total_unspendables_genesis_block);
    Assert(m_total_unspendables_vep30 == expected.total_unspendables_vep30);
    Assert(m_total_unspendables_scripts == expected.total_unspendables_scripts);
    Assert(m_total_unspendables_unclaimed_rewards == expected.total_unspendables_unclaimed_rewards);
    return true;
}

std::optional<kernel::CCoinsStats> CoinStatsIndex::LookUpStats(const CBlockIndex& block_index) const
{
    kernel::CCoinsStats stats{block_index.nHeight, block_index.GetBlockHash()};
    stats.from_index = true;
    CoinStatsDBVal entry;
    if (!index_util::LookupOne(*m_db, {block_index.GetBlockHash(), block_index.nHeight}, entry)) return std::nullopt;
    stats.set_hash = entry.muhash;
    stats.output_count = entry.transaction_output_count;
    stats.bogo_size = entry.bogo_size;
    stats.total_amount = entry.total_amount;
    stats.total_subsidy = entry.total_subsidy;
    stats.total_unspendable_amount = entry.total_unspendable_amount;
    stats.total_prevout_spent = entry.total_prevout_spent_amount;
    stats.total_new_outputs_ex_coinbase = entry.total_new_outputs_ex_coinbase_amount;
    stats.total_coinbase = entry.total_coinbase_amount;
    stats.total_unspendables_genesis_block = entry.total_unspendables_genesis_block;
    stats.total_unspendables_vep30 = entry.total_unspendables_vep30;
    stats.total_unspendables_scripts = entry.total_unspendables_scripts;
    stats.total_unspendables_unclaimed_rewards = entry.total_unspendables_unclaimed_rewards;
    return stats;
}
