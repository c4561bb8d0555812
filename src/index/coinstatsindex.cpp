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
#include <tinyformat.h>
#include <undo.h>
#include <util/check.h>
#include <util/fs.h>
#include <validation.h>

#include <ios>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

/** The statistics record of one block: 128 bytes, integers little-endian. */
struct CoinStatsDBVal {
    // Digest of the unspent output set after the block, not the accumulator it comes from; the
    // accumulator is stored once, under its own key.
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
    // Subsidies of the blocks for which IsUnspendableDuplicateCoinbaseBlock holds; the coinbase
    // outputs of those blocks are left out of the other totals.
    CAmount total_unspendables_vep30{0};
    CAmount total_unspendables_scripts{0};
    // Subsidy and fees that no output claimed, computed as the remainder that balances the totals,
    // not from the coinbase directly.
    CAmount total_unspendables_unclaimed_rewards{0};

    SERIALIZE_METHODS(CoinStatsDBVal, obj)
    {
        // The order is the stored layout: 32 bytes of digest and twelve 8-byte integers make the
        // 128. Moving or adding a field makes records already on disk unreadable or wrong.
        READWRITE(obj.muhash, obj.transaction_output_count, obj.bogo_size, obj.total_amount, obj.total_subsidy,
                  obj.total_unspendable_amount, obj.total_prevout_spent_amount, obj.total_new_outputs_ex_coinbase_amount,
                  obj.total_coinbase_amount, obj.total_unspendables_genesis_block, obj.total_unspendables_vep30,
                  obj.total_unspendables_scripts, obj.total_unspendables_unclaimed_rewards);
    }
};

namespace {

// Holds the accumulator that belongs to the last committed best block. It must be kept besides the
// digests in the records, because coins cannot be added to or removed from a digest.
constexpr uint8_t COINSTATS_DB_MUHASH{'M'};

// The totals are sums over the whole history: they wrap like the unsigned 64-bit values they are
// stored as instead of overflowing into undefined behaviour.
CAmount CoinStatsWrapAdd(CAmount a, CAmount b)
{
    // Adding 1 to the largest CAmount gives the smallest one, and CoinStatsWrapSub then gives the
    // largest back.
    return static_cast<CAmount>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
// Exact inverse of CoinStatsWrapAdd for every pair of values, which is what lets ReverseBlock undo
// CustomAppend even after a total has wrapped.
CAmount CoinStatsWrapSub(CAmount a, CAmount b)
{
    return static_cast<CAmount>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

//! Whether the undo data has one entry per transaction after the coinbase, each with one coin per
//! input, so that no index into it can leave its range.
bool CoinStatsUndoFitsBlock(const CBlock& block, const CBlockUndo& undo)
{
    // The empty check comes first because size() - 1 would wrap for an empty block.
    if (block.vtx.empty() || undo.vtxundo.size() != block.vtx.size() - 1) return false;
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (undo.vtxundo[i - 1].vprevout.size() != block.vtx[i]->vin.size()) return false;
    }
    return true;
}

//! The record the block's predecessor left: the height record of height - 1, or, when that names
//! another block, the predecessor's hash record; none when neither is stored (logged as `caller`
//! when the height record names another block).
std::optional<CoinStatsDBVal> CoinStatsReadPrevious(const CDBWrapper& db, int height, const uint256& prev_hash, const char* caller)
{
    std::pair<uint256, CoinStatsDBVal> read_out;
    if (!db.Read(index_util::DBHeightKey{height - 1}, read_out)) return std::nullopt;
    if (read_out.first == prev_hash) return std::move(read_out.second);
    LogInfo("WARNING: previous block header belongs to unexpected block %s; expected %s\n", read_out.first.ToString(),
            prev_hash.ToString());
    // The height now belongs to another branch, so the copy that a rewind made under the
    // predecessor's hash is used instead. That copy has no block hash beside it, as the key
    // already names the block.
    CoinStatsDBVal result;
    if (!db.Read(index_util::DBHashKey{prev_hash}, result)) {
        LogError("%s: previous block header not found; expected %s\n", caller, prev_hash.ToString());
        return std::nullopt;
    }
    return result;
}

/**
 * What a record gets wrong in itself, or null. Every record the index writes balances exactly (in the
 * wrapping arithmetic of its totals): the amount in the set is what was created less what was spent,
 * the unspendable total is the sum of its four parts, and what was spent plus the subsidy is what was
 * created plus what became unspendable (the unclaimed rewards make up the difference). A record that
 * does not is damaged; the digest, the output count and the size estimate are checked against the
 * blocks instead, when a reversal reaches the record.
 */
const char* CoinStatsRecordFault(const CoinStatsDBVal& r)
{
    // Example with a subsidy of 50 per block: genesis, a block with only its coinbase, then one
    // that spends that 50 into an output of 49 and claims 50. Subsidy is 150, created 100 + 49 =
    // 149, spent 50, amount 99. The genesis subsidy of 50 and the unclaimed 1 make 51 unspendable,
    // and 50 + 150 equals 149 + 51.
    const CAmount created{CoinStatsWrapAdd(r.total_coinbase_amount, r.total_new_outputs_ex_coinbase_amount)};
    if (r.total_amount != CoinStatsWrapSub(created, r.total_prevout_spent_amount)) {
        return "total_amount is not the outputs created less those spent";
    }
    if (r.total_unspendable_amount != CoinStatsWrapAdd(CoinStatsWrapAdd(r.total_unspendables_genesis_block, r.total_unspendables_vep30),
                                                       CoinStatsWrapAdd(r.total_unspendables_scripts, r.total_unspendables_unclaimed_rewards))) {
        return "total_unspendable_amount is not the sum of its parts";
    }
    if (CoinStatsWrapAdd(r.total_prevout_spent_amount, r.total_subsidy) != CoinStatsWrapAdd(created, r.total_unspendable_amount)) {
        return "the outputs spent and the subsidy are not the outputs created and the unspendable amount";
    }
    return nullptr;
}

//! The name of the first field in which two records differ, in record order, or null.
const char* CoinStatsFirstDifference(const CoinStatsDBVal& a, const CoinStatsDBVal& b)
{
    // Compares every field of the record. One added to CoinStatsDBVal has to be added here as
    // well, and to ResetRunningState, RunningRecord and CustomInit, or a difference in it goes
    // unnoticed or its value is lost on restart.
    if (a.muhash != b.muhash) return "muhash";
    if (a.transaction_output_count != b.transaction_output_count) return "transaction_output_count";
    if (a.bogo_size != b.bogo_size) return "bogo_size";
    if (a.total_amount != b.total_amount) return "total_amount";
    if (a.total_subsidy != b.total_subsidy) return "total_subsidy";
    if (a.total_unspendable_amount != b.total_unspendable_amount) return "total_unspendable_amount";
    if (a.total_prevout_spent_amount != b.total_prevout_spent_amount) return "total_prevout_spent_amount";
    if (a.total_new_outputs_ex_coinbase_amount != b.total_new_outputs_ex_coinbase_amount) return "total_new_outputs_ex_coinbase_amount";
    if (a.total_coinbase_amount != b.total_coinbase_amount) return "total_coinbase_amount";
    if (a.total_unspendables_genesis_block != b.total_unspendables_genesis_block) return "total_unspendables_genesis_block";
    if (a.total_unspendables_vep30 != b.total_unspendables_vep30) return "total_unspendables_vep30";
    if (a.total_unspendables_scripts != b.total_unspendables_scripts) return "total_unspendables_scripts";
    if (a.total_unspendables_unclaimed_rewards != b.total_unspendables_unclaimed_rewards) return "total_unspendables_unclaimed_rewards";
    return nullptr;
}

} // namespace

std::unique_ptr<CoinStatsIndex> g_coin_stats_index;

namespace {
// Creates the directory as well as naming it: the constructor opens the database below it from its
// initializer list, where no separate statement could come first.
fs::path CoinStatsIndexDir()
{
    const fs::path path{g_args_manager.DataDirPath(/*net_specific=*/true) / "indexes" / "coinstats"};
    fs::create_directories(path);
    return path;
}
} // namespace

CoinStatsIndex::CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex{std::move(chain), "coinstatsindex"},
      m_db{std::make_unique<BaseIndex::DB>(GetName(), CoinStatsIndexDir() / "db", n_cache_size, f_memory, f_wipe)}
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

// Sets the state of an empty set before genesis, with the digest finalized so that it matches the
// empty accumulator and not a leftover of an earlier run.
void CoinStatsIndex::ResetRunningState()
{
    m_muhash = MuHash3072{};
    m_muhash.Finalize(m_muhash_digest);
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

// Takes the digest from m_muhash_digest rather than computing it, so m_muhash must be finalized
// after its last change before this is called. CustomAppend and ReverseBlock do so once a block's
// coins are processed.
CoinStatsDBVal CoinStatsIndex::RunningRecord() const
{
    CoinStatsDBVal record;
    record.muhash = m_muhash_digest;
    record.transaction_output_count = m_transaction_output_count;
    record.bogo_size = m_bogo_size;
    record.total_amount = m_total_amount;
    record.total_subsidy = m_total_subsidy;
    record.total_unspendable_amount = m_total_unspendable_amount;
    record.total_prevout_spent_amount = m_total_prevout_spent_amount;
    record.total_new_outputs_ex_coinbase_amount = m_total_new_outputs_ex_coinbase_amount;
    record.total_coinbase_amount = m_total_coinbase_amount;
    record.total_unspendables_genesis_block = m_total_unspendables_genesis_block;
    record.total_unspendables_vep30 = m_total_unspendables_vep30;
    record.total_unspendables_scripts = m_total_unspendables_scripts;
    record.total_unspendables_unclaimed_rewards = m_total_unspendables_unclaimed_rewards;
    return record;
}

std::string CoinStatsIndex::RecordDamageText(int height, const uint256& block_hash, std::string_view fault) const
{
    // The database lies in indexes/coinstats/db: the whole directory goes.
    return DamagedDataText(strprintf("its record of block %s at height %d %s", block_hash.ToString(), height, fault),
                           m_db->GetPath().parent_path());
}

// Always returns false, so a caller can report the damage and fail in one return statement.
bool CoinStatsIndex::StopOnRecordDamage(int height, const uint256& block_hash, std::string_view fault)
{
    StopOnDamage(RecordDamageText(height, block_hash, fault));
    return false;
}

bool CoinStatsIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    // Init runs again when indexes restart on another chainstate: start from nothing each time.
    ResetRunningState();
    // A failed read has two meanings: a key that does not exist is a new index, one that exists
    // but cannot be read is damage.
    if (!m_db->Read(COINSTATS_DB_MUHASH, m_muhash)) {
        if (m_db->Exists(COINSTATS_DB_MUHASH)) {
            LogError("%s: Cannot read current %s state; index may be corrupted\n", "CustomInit", GetName());
            return false;
        }
        m_muhash = MuHash3072{};
    }
    if (!block) return true;

    CoinStatsDBVal entry;
    // A record that does not balance would carry its error into every record built on it.
    if (!index_util::LookupOne(*m_db, *block, entry) || CoinStatsRecordFault(entry) != nullptr) {
        LogError("%s: Cannot read current %s state; index may be corrupted\n", "CustomInit", GetName());
        return false;
    }
    // Ties the accumulator to the record: both must describe the set after the best block. Without
    // this check an accumulator from another block would give wrong digests for the blocks
    // appended later.
    m_muhash.Finalize(m_muhash_digest);
    if (m_muhash_digest != entry.muhash) {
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

// Checks everything first, then changes the running state, then stores it as the record of this
// height. At height 0 there is neither undo data nor a predecessor to check, so the genesis block
// takes its own branch.
bool CoinStatsIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    const CAmount block_subsidy{GetBlockSubsidy(block.height, Params().GetConsensus())};

    if (block.height > 0) {
        // cs_main guards the block index lookup only; it is released before the undo data is read.
        const CBlockIndex* pindex{WITH_LOCK(cs_main, return m_chainstate->m_blockman.LookupBlockIndex(block.blockHash))};
        if (pindex == nullptr) return false;
        CBlockUndo block_undo;
        if (!m_chainstate->m_blockman.ReadBlockUndo(block_undo, *pindex, *Assert(block.blockData))) return false;

        // The block builds on the running state, which must be what the index stored for its parent.
        const uint256& prev_hash{*Assert(block.prevBlockHash)};
        const std::optional<CoinStatsDBVal> previous{CoinStatsReadPrevious(*m_db, block.height, prev_hash, "CustomAppend")};
        if (!previous) return StopOnRecordDamage(block.height - 1, prev_hash, "is missing");
        if (const char* fault{CoinStatsRecordFault(*previous)}) {
            return StopOnRecordDamage(block.height - 1, prev_hash, strprintf("does not balance (%s)", fault));
        }
        // Catches a running state and a record that have drifted apart, for instance after a
        // height record changed on disk. The digest compared is the one finalized when the parent
        // was appended, rewound to or loaded.
        if (const char* field{CoinStatsFirstDifference(*previous, RunningRecord())}) {
            return StopOnRecordDamage(block.height - 1, prev_hash, strprintf("differs from the statistics the index reached there in %s", field));
        }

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
            // Only the coinbase of such a block is left out; its other transactions are counted as
            // usual. The amount booked is the subsidy, not the coinbase's output value, so fees in
            // the block end up in the unclaimed rewards.
            if (is_coinbase && duplicate_coinbase_block) {
                m_total_unspendable_amount = CoinStatsWrapAdd(m_total_unspendable_amount, block_subsidy);
                m_total_unspendables_vep30 = CoinStatsWrapAdd(m_total_unspendables_vep30, block_subsidy);
                continue;
            }
            for (uint32_t j = 0; j < tx.vout.size(); ++j) {
                const CTxOut& out{tx.vout[j]};
                // Such an output can never be spent, so it stays out of the digest, the count, the
                // amount and the size. Its value is booked as unspendable: an output of 3 raises
                // both totals by 3 and is not part of the outputs created.
                if (IsUnspendableScript(out.scriptPubKey)) {
                    m_total_unspendable_amount = CoinStatsWrapAdd(m_total_unspendable_amount, out.nValue);
                    m_total_unspendables_scripts = CoinStatsWrapAdd(m_total_unspendables_scripts, out.nValue);
                    continue;
                }
                // Outpoint, output, height and coinbase flag together identify the coin in the
                // accumulator. ReverseBlock has to build the identical coin to take it out again,
                // and the undo data must match it when the coin is spent.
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
            // Must come before the undo lookup: at i = 0 the index i - 1 would wrap, and the
            // coinbase has no entry in vtxundo.
            if (is_coinbase) continue;
            const CTxUndo& tx_undo{block_undo.vtxundo[i - 1]};
            for (size_t j = 0; j < tx.vin.size(); ++j) {
                const Coin& coin{tx_undo.vprevout[j]};
                // An output made and spent within this block is inserted and later removed, which
                // cancels out in the accumulator and in the count, amount and size; the totals of
                // created and spent outputs both keep it.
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
    // When the third block of a chain with a subsidy of 50 spends 50, creates 49 and claims 50,
    // spent plus subsidy is 50 + 150 = 200 and created plus unspendable is 149 + 50 = 199, so 1 is
    // unclaimed. The parent's totals balanced, so the remainder belongs to this block alone.
    m_total_unspendable_amount = CoinStatsWrapAdd(m_total_unspendable_amount, unclaimed_rewards);
    m_total_unspendables_unclaimed_rewards = CoinStatsWrapAdd(m_total_unspendables_unclaimed_rewards, unclaimed_rewards);

    m_muhash.Finalize(m_muhash_digest);
    // The block hash is stored beside the record because a height key alone does not tell which
    // branch the record describes; CoinStatsReadPrevious compares it.
    const std::pair<uint256, CoinStatsDBVal> value{block.blockHash, RunningRecord()};

    // The accumulator itself is persisted only at commits, with the best block it belongs to.
    CDBBatch batch{*m_db};
    batch.Write(index_util::DBHeightKey{block.height}, value);
    return m_db->WriteBatch(batch, /*fSync=*/false);
}

bool CoinStatsIndex::CustomCommit(CDBBatch& batch)
{
    // CustomInit accepts the accumulator only if its digest equals the one in the best block's
    // record, so it goes into the caller's batch instead of being written separately.
    batch.Write(COINSTATS_DB_MUHASH, m_muhash);
    return true;
}

// Saves the records of the branch being left under their block hashes, then undoes the blocks one
// by one from current_tip down, each checked against its parent's record. new_tip must be an
// ancestor of current_tip and below it: the loop reverses one block before it compares.
bool CoinStatsIndex::CustomRewind(const interfaces::BlockRef& current_tip, const interfaces::BlockRef& new_tip)
{
    {
        CDBBatch batch{*m_db};
        const std::unique_ptr<CDBIterator> db_it{m_db->NewIterator()};
        if (!index_util::CopyHeightIndexToHashIndex<CoinStatsDBVal>(*db_it, batch, GetName(), new_tip.height, current_tip.height)) {
            StopOnDamage(DamagedDataText(strprintf("its records of heights %d to %d cannot all be read", new_tip.height, current_tip.height),
                                         m_db->GetPath().parent_path()));
            return false;
        }
        // Written before any block is reversed, because ReverseBlock may look for the parent's
        // record under its hash key.
        if (!m_db->WriteBatch(batch, /*fSync=*/false)) return false;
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
        // From 105 to 102 the loop reverses 105, 104 and 103 and stops at 102, whose state is then
        // the running one.
        iter_tip = iter_tip->GetAncestor(iter_tip->nHeight - 1);
    } while (iter_tip != nullptr && iter_tip != new_tip_index);
    return iter_tip == new_tip_index;
}

// Mirror of CustomAppend's branch for heights above 0: each addition there has its subtraction
// here, created coins are removed and spent ones inserted again. A change to how one of them books
// an amount has to be made in both, or the comparison at the end fails.
bool CoinStatsIndex::ReverseBlock(const CBlock& block, const CBlockIndex& pindex)
{
    const CBlockIndex* parent{pindex.pprev};
    // Genesis has no parent whose state could be restored; this also ends a walk in CustomRewind
    // that missed new_tip.
    if (parent == nullptr) return false;
    const CAmount block_subsidy{GetBlockSubsidy(pindex.nHeight, Params().GetConsensus())};

    CBlockUndo block_undo;
    if (!m_chainstate->m_blockman.ReadBlockUndo(block_undo, pindex, block)) return false;
    const uint256 parent_hash{parent->GetBlockHash()};
    // Read before anything changes: this is the state the reversal has to reach, used only for
    // checks and not copied into the running totals.
    const std::optional<CoinStatsDBVal> expected{CoinStatsReadPrevious(*m_db, pindex.nHeight, parent_hash, "ReverseBlock")};
    if (!expected) return StopOnRecordDamage(parent->nHeight, parent_hash, "is missing");
    if (const char* fault{CoinStatsRecordFault(*expected)}) {
        return StopOnRecordDamage(parent->nHeight, parent_hash, strprintf("does not balance (%s)", fault));
    }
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
            // The undo data gives back the full coin, with its original height and coinbase flag,
            // which the input alone does not carry; both are needed to restore the same digest.
            kernel::MuHashInsertCoin(m_muhash, tx.vin[j].prevout, coin);
            m_total_prevout_spent_amount = CoinStatsWrapSub(m_total_prevout_spent_amount, coin.out.nValue);
            ++m_transaction_output_count;
            m_total_amount = CoinStatsWrapAdd(m_total_amount, coin.out.nValue);
            m_bogo_size += GetBogoSize(coin.out.scriptPubKey);
        }
    }

    // The operands are swapped against CustomAppend because the block's unclaimed rewards are
    // still inside the unspendable total. Reversing the third block of the example there leaves
    // created 50 plus unspendable 51, less spent 0 and subsidy 100, so 1 is taken off and 50
    // remains.
    const CAmount unclaimed_rewards{
        CoinStatsWrapSub(CoinStatsWrapAdd(CoinStatsWrapAdd(m_total_new_outputs_ex_coinbase_amount, m_total_coinbase_amount),
                                          m_total_unspendable_amount),
                         CoinStatsWrapAdd(m_total_prevout_spent_amount, m_total_subsidy))};
    m_total_unspendable_amount = CoinStatsWrapSub(m_total_unspendable_amount, unclaimed_rewards);
    m_total_unspendables_unclaimed_rewards = CoinStatsWrapSub(m_total_unspendables_unclaimed_rewards, unclaimed_rewards);

    // The stored record is the state before the block. Any difference means the index no longer
    // describes the chain, whichever side is wrong: nothing it could write from here on is right.
    m_muhash.Finalize(m_muhash_digest);
    if (const char* field{CoinStatsFirstDifference(RunningRecord(), *expected)}) {
        return StopOnRecordDamage(parent->nHeight, parent_hash,
                                  strprintf("differs in %s from the statistics that reversing block %s gives", field,
                                            pindex.GetBlockHash().ToString()));
    }
    return true;
}

// Answers from the stored record alone, not from the running state, so the block need not be the
// tip. An empty result with damage left unset means that no record could be looked up; with text
// set, the record was found but does not balance. damage may be null.
std::optional<kernel::CCoinsStats> CoinStatsIndex::LookUpStats(const CBlockIndex& block_index, std::string* damage) const
{
    kernel::CCoinsStats stats{block_index.nHeight, block_index.GetBlockHash()};
    stats.from_index = true;
    CoinStatsDBVal entry;
    if (!index_util::LookupOne(*m_db, {block_index.GetBlockHash(), block_index.nHeight}, entry)) return std::nullopt;
    if (const char* fault{CoinStatsRecordFault(entry)}) {
        if (damage) *damage = RecordDamageText(block_index.nHeight, block_index.GetBlockHash(), strprintf("does not balance (%s)", fault));
        return std::nullopt;
    }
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
