// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_VALIDATION_H
#define TARNWICK_VALIDATION_H

#include <arith_uint256.h>
#include <chain.h>
#include <checkqueue.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <dbwrapper.h>
#include <kernel/chainparams.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <script/inputcheck.h>
#include <sync.h>
#include <threadsafety.h>
#include <txdb.h>
#include <undo.h>
#include <uint256.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/result.h>
#include <util/translation.h>
#include <versionbits.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class CTxMemPool;
class DisconnectedBlockTransactions;
class Chainstate;
struct MempoolAcceptResult;
class ConnectTrace;
class ChainstateManager;
class ValidationSignals;
namespace kernel {
class Notifications;
} // namespace kernel
namespace util {
class SignalInterrupt;
} // namespace util
class AutoFile;
namespace node {
class SnapshotMetadata;
} // namespace node

/** Default of -maxtipage: a tip older than this keeps the node in initial block download. */
static constexpr int64_t DEFAULT_MAX_TIP_AGE{24 * 60 * 60};
/** Default of -checkpoints. */
static constexpr bool DEFAULT_CHECKPOINTS_ENABLED{true};
/** Default of -par: 0 uses every hardware thread. */
static constexpr int DEFAULT_SCRIPTCHECK_THREADS{0};
/** The most script-check worker threads the manager starts, besides the thread that connects. */
static constexpr int MAX_SCRIPTCHECK_THREADS{15};
/** Checks handed to a script-check worker at a time. */
static constexpr unsigned int SCRIPT_CHECK_BATCH_SIZE{128};
/** Default target size of the coins database's table files (-dbfilesize, in MiB). */
static constexpr int64_t DEFAULT_DB_FILE_SIZE_MIB{64};
/** Default budget of the signature and script-execution caches together (-maxsigcachesize, in MiB). */
static constexpr int64_t DEFAULT_MAX_SIG_CACHE_MIB{32};
/** Default size of each of the two validation caches: half of the default budget. */
static constexpr size_t DEFAULT_VALIDATION_CACHE_BYTES{static_cast<size_t>(DEFAULT_MAX_SIG_CACHE_MIB) << 19};

/** When FlushStateToDisk writes: None only to prune, IfNeeded when the cache is critical or memory
 *  is short, Periodic when the periodic write is due or the cache is large, Always. */
enum class FlushStateMode {
    None = 0,
    IfNeeded = 1,
    Periodic = 2,
    Always = 3,
};

/** How full the coins cache is against its budget. */
enum class CoinsCacheSizeState {
    //! Below the large threshold.
    Ok = 0,
    //! Within a tenth (at most 10 MiB) of the total space.
    Large = 1,
    //! Beyond the total space.
    Critical = 2,
};

/** The outcome of checking a background chainstate that may have reached the snapshot base. */
enum class SnapshotCompletionResult {
    SUCCESS,
    SKIPPED,
    MISSING_CHAINPARAMS,
    STATS_FAILED,
    HASH_MISMATCH,
    BASE_BLOCKHASH_MISMATCH,
};

/** Thrown between coins to abandon hashing a UTXO set once a shutdown was requested. */
class StopHashingException : public std::exception
{
public:
    const char* what() const noexcept override { return "ComputeUTXOStats interrupted."; }
};

/** Interval of the periodic chainstate write, and the most random delay added to it. */
static constexpr std::chrono::seconds DATABASE_WRITE_INTERVAL_MIN{50 * 60};
static constexpr std::chrono::seconds DATABASE_WRITE_INTERVAL_SPREAD{20 * 60};
/** Free disk space the coins write needs per cache entry, beyond the fixed minimum. */
static constexpr uint64_t COINS_FLUSH_BYTES_PER_ENTRY{192};
/** A coins flush of at least this much cache memory warns that it may take minutes. */
static constexpr size_t LARGE_COINS_FLUSH_WARNING_BYTES{size_t{1} << 30};
/** One completed coins write in this many starts a background compaction (outside initial download). */
static constexpr uint32_t COINS_COMPACTION_ODDS{320};
/** The newest blocks of a chainstate that pruning always keeps. */
static constexpr int MIN_BLOCKS_TO_KEEP{288};
/** The most a block-file import buffers; a larger file is read through a window of this size. */
static constexpr uint64_t MAX_EXTERNAL_BLOCK_FILE_BUFFER{uint64_t{1} << 30};

/** How a pass over stored block records reads them. */
enum class BlockFilePass {
    //! A whole file of blocks (a reindex or -loadblock): scan for the network magic, pass over damaged
    //! data, and activate as the import goes where pruning needs it.
    IMPORT,
    //! The records written after the last flush, one right after another from the given position: stop
    //! at the first that is not a complete block. Activates nothing and announces no header tip: start-up
    //! connects the recovered blocks afterwards.
    RECOVER_TAIL,
};

/** What one pass over stored block records did. */
struct BlockFilePassResult {
    //! Blocks accepted, children that waited for a parent included.
    int loaded{0};
    //! Records read whole as a block, accepted or not (known already, waiting for a parent, invalid).
    int read{0};
    //! Lowest and highest block file of an accepted position (passes given a position).
    std::optional<int> first_file;
    std::optional<int> last_file;
    //! Why a RECOVER_TAIL pass stopped before unwritten space or the end of the file; empty otherwise.
    std::string stop_reason;
    //! The file offset of the record it stopped at.
    uint64_t stop_offset{0};
    //! A shutdown request cut the pass short.
    bool interrupted{false};

    void Accepted(const FlatFilePos* pos);
};

/** The cache usage above which a coins cache with this total space counts as large: a tenth of the
 *  space below it, or 10 MiB when a tenth is more. */
int64_t CoinsCacheLargeThreshold(int64_t total_space);

/** What each block-verification level checks, lowest first, then the note that the levels build on
 *  each other: the -checklevel help and the "verifychain" help list them. */
const std::vector<std::string>& CheckLevelDescriptions();

/** Where the node stands in its start-up; passed with tip and header-tip notifications. */
enum class SynchronizationState {
    INIT_REINDEX = 0,
    INIT_DOWNLOAD = 1,
    POST_INIT = 2,
};

/** The state reported with tip notifications: after start-up outside initial download, else initial
 *  download when the block files are indexed, else reindexing. */
SynchronizationState GetSynchronizationState(bool in_initial_download, bool blockfiles_indexed);

/** Passes an error that validation cannot get past (a full disk, a failed database or block-file write)
 *  to the host through its notifications, and marks the state as an error: a reject reason recorded
 *  by an earlier invalid result is kept, otherwise the message's untranslated text becomes it. Always
 *  returns false, so that callers can return its result. */
bool ReportFatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message);

/** The sum, modulo 2^256, of the work each header claims through its bits (zero for a header whose
 *  work kind is invalid). */
arith_uint256 CalculateHeadersWork(const std::vector<CBlockHeader>& headers, const Consensus::Params& params);

/** A temporary rollback of the active chain (the UTXO dump's): the block it invalidates, the first
 *  above its target, and the tip it started from. */
struct TemporaryRollback {
    uint256 first;
    uint256 tip;
};

/** The steps of a temporary rollback at which the test hook below is called. */
enum class TemporaryRollbackTestPoint {
    RECORDED,    //!< the rollback's record is durable, nothing invalidated yet
    ROLLED_BACK, //!< the first block was invalidated and the best chain activated
    CLEARED,     //!< the rollback's marks are cleared in memory, nothing written yet (cs_main held)
    WRITTEN,     //!< the cleared marks are written, the record not yet removed (cs_main held)
};
/** Test-only; never set in normal runs. While set, the hook is called at each step of every temporary
 *  rollback and of its undoing at start-up, on the thread doing it; it may block there so that a test
 *  can kill the process at that step. An empty function removes it. */
void SetTemporaryRollbackTestHook(std::function<void(TemporaryRollbackTestPoint)> hook);

/** The outcome of undoing a block or one spent coin. */
enum DisconnectResult {
    DISCONNECT_OK,      //!< the view is back at the parent
    DISCONNECT_UNCLEAN, //!< the view is back at the parent, but something did not match
    DISCONNECT_FAILED,  //!< the view may be half-restored and must be dropped
};

/** A block's weight cap and the near-full and small blocks of its flex-cap period so far. */
struct FlexCapRecord {
    uint64_t cap{0};
    uint32_t near_full_count{0};
    uint32_t small_count{0};
};

/** The flex-cap record of a new block of the given weight at height on top of prev (null for none). */
FlexCapRecord FlexCapStateForBlock(const CBlockIndex* prev, int32_t height, uint64_t weight, int32_t period);

/** Block reward before fees: 50 coins halved once per halving interval, nothing after 64 halvings. */
CAmount GetBlockSubsidy(int32_t height, const Consensus::Params& params);

/** True for a block of the fixed list of blocks allowed to repeat an earlier coinbase (none here). */
bool IsAllowedDuplicateCoinbaseBlock(const CBlockIndex& block_index);
/** True for a block of the fixed list whose coinbase outputs a later duplicate overwrote (none here). */
bool IsUnspendableDuplicateCoinbaseBlock(const CBlockIndex& block_index);

/** The script-verification flags the block's input scripts are checked with. */
uint32_t GetBlockScriptFlags(const CBlockIndex& block_index, ChainstateManager& chainman) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Spends the inputs of a non-coinbase transaction into txundo (input order), then adds its outputs. */
void UpdateCoins(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int32_t height);

/** Puts one spent coin back. An undo coin without a height borrows height and coinbase flag from a
 *  sibling output below max_outputs. Unclean when an unspent coin was overwritten. */
DisconnectResult RestoreCoinFromUndo(Coin&& undo, CCoinsViewCache& view, const COutPoint& out, uint64_t max_outputs);

/** Header form and proof of work; with a memo, the proof of work is answered from it when it holds
 *  the header, and remembered there when found valid. */
bool CheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params,
                      bool check_pow = true, VerifiedWorkMemo* work_memo = nullptr);

/** The transaction count and merkle root of the header against the block's transactions. */
bool CheckBlockMerkleRoot(const CBlock& block, BlockValidationState& state);
/** The same checks against a block known by its txids, in order; the merkle root is computed in
 *  their place (overwriting them) only once their count fits. */
bool CheckMerkleRoot(const CBlockHeader& header, std::span<uint256> txids, BlockValidationState& state);

/** Every rule a block must meet without knowing its place in the chain (the proof of work through
 *  the memo when one is given, as CheckBlockHeader). */
bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params, bool check_pow = true,
                bool check_merkle_root = true, VerifiedWorkMemo* work_memo = nullptr);

/** The witness commitment when one is expected and present, else that no transaction carries witness data. */
bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state);
/** What the witness commitment check reads of a block's coinbase: the script of its last output in
 *  the commitment's form, if any, and the witness stack of its first input (its item count and its
 *  first item). The spans point into the coinbase or its bytes. */
struct CoinbaseWitness {
    std::optional<std::span<const unsigned char>> commitment;
    uint64_t witness_items{0};
    std::span<const unsigned char> witness_item;
};
/** The witness commitment of a witness merkle root of zero with the zero reserved value. */
constexpr uint256 ZERO_ROOT_WITNESS_COMMITMENT{"f98c4e9736d8eb8bb46299798906695c755369a3df99a93ffdded1713f1cf6e2"};
/** Whether an output script has the witness commitment's form: OP_RETURN, a 36-byte push, its tag. */
bool IsWitnessCommitmentScript(std::span<const unsigned char> script);
CoinbaseWitness CoinbaseWitnessOf(const CTransaction& coinbase);
/** The same checks on a block known by what they read of its coinbase (null when it has no
 *  transactions), its wtxids with zero for the coinbase's (their merkle root computed in their place,
 *  overwriting them, only when a commitment is to be checked) and whether any of them carries
 *  witness data; commitment_checked says whether a commitment was found to hold. */
bool CheckWitnessMalleation(const CoinbaseWitness* coinbase, std::span<uint256> wtxids, bool any_witness,
                            bool expect_witness_commitment, BlockValidationState& state, bool& commitment_checked);

/** Whether the block's transactions could have been altered without changing its identity. */
bool IsBlockMutated(const CBlock& block, bool check_witness_root);

/** The header rules that need its parent (which must not be null). */
bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, node::BlockManager& blockman,
                                ChainstateManager& chainman, const CBlockIndex* prev) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** The header rules that depend on deployment state and are checked again at connection. */
bool ContextualCheckBlockHeaderVolatile(const CBlockHeader& header, BlockValidationState& state, ChainstateManager& chainman,
                                        const CBlockIndex* prev) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** The block rules that need its parent (null for the genesis block). The block has passed CheckBlock. */
bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, ChainstateManager& chainman, const CBlockIndex* prev)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Runs every check of a block on top of the chainstate's tip without changing anything. */
bool TestBlockValidity(BlockValidationState& state, const CChainParams& chainparams, Chainstate& chainstate, const CBlock& block,
                       CBlockIndex* prev, bool check_pow, bool check_merkle_root) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Orders candidate tips: less chain work first; at equal work the later-received entry first. */
struct BlockIndexWorkOrder {
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const { return CompareBlockIndexByWork(a, b); }
};

/** The UTXO views of one chainstate, from the disk up: database, read-error catcher, cache. */
class ChainstateViews
{
public:
    //! The coins database.
    CCoinsViewDB m_diskview GUARDED_BY(cs_main);
    //! Runs the registered callbacks when a read from the database fails.
    CCoinsViewErrorCatcher m_errorview GUARDED_BY(cs_main);
    //! The in-memory cache in front of the catcher; null until InitCoinsCache.
    std::unique_ptr<CCoinsViewCache> m_cacheview GUARDED_BY(cs_main);

    /** Opens the database (throws dbwrapper_error); no cache yet. */
    ChainstateViews(DBParams db_params, CoinsDBWriteOptions write_options);
    ChainstateViews(const ChainstateViews&) = delete;
    ChainstateViews& operator=(const ChainstateViews&) = delete;
};

/**
 * One view of the block chain with the UTXO set that belongs to it: the active chain, the coins
 * database and caches in front of it, and the candidate tips. Owned by the ChainstateManager; every
 * member but m_activation_mutex is guarded by cs_main.
 */
class Chainstate
{
public:
    //! One tip activation or invalidation at a time; taken before cs_main, never while holding it.
    Mutex m_activation_mutex;

protected:
    //! The mempool kept in step with this chainstate; null for a snapshot chainstate.
    CTxMemPool* m_mempool GUARDED_BY(cs_main);

    std::unique_ptr<ChainstateViews> m_coins_views GUARDED_BY(cs_main);

public:
    //! Set when this chainstate must no longer be used.
    bool m_disabled GUARDED_BY(cs_main){false};

protected:
    //! SnapshotBase(), once looked up.
    mutable const CBlockIndex* m_snapshot_base_cache GUARDED_BY(cs_main){nullptr};

public:
    node::BlockManager& m_blockman;
    ChainstateManager& m_chainman;

    //! The active chain; empty until the tip is loaded.
    CChain m_chain GUARDED_BY(cs_main);

    //! The snapshot base block of a snapshot chainstate; absent for the one validated from genesis.
    const std::optional<uint256> m_from_snapshot_blockhash;

    //! Entries with at least the tip's work whose transactions are all available.
    std::set<CBlockIndex*, BlockIndexWorkOrder> setBlockIndexCandidates GUARDED_BY(cs_main);

    //! Cache bytes given to the coins database.
    size_t m_coinsdb_cache_bytes GUARDED_BY(cs_main){0};
    //! Size limit of the in-memory coins cache.
    size_t m_coinstip_cache_bytes GUARDED_BY(cs_main){0};

    //! When the next periodic write of the chainstate is due; none until the first flush sets it.
    NodeClock::time_point m_next_write_time GUARDED_BY(cs_main){NodeClock::time_point::max()};

    explicit Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
                        std::optional<uint256> from_snapshot_blockhash = std::nullopt);
    ~Chainstate();
    Chainstate(const Chainstate&) = delete;
    Chainstate& operator=(const Chainstate&) = delete;

    /**
     * Opens the coins database in the data directory under the name ("_snapshot" appended for a
     * snapshot chainstate) and builds fresh views over it, replacing any earlier ones. Errors of the
     * database layer are thrown to the caller.
     */
    void InitCoinsDB(size_t cache_size_bytes, bool in_memory, bool should_wipe, fs::path leveldb_name = "chainstate")
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Puts a new, empty coins cache in front of the database views. */
    void InitCoinsCache(size_t cache_size_bytes) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    bool CanFlushToDisk() const EXCLUSIVE_LOCKS_REQUIRED(cs_main)
    {
        return m_coins_views && m_coins_views->m_cacheview;
    }

    /** Closes the coins cache and database views (shutdown, after the last flush). */
    void ResetCoinsViews() EXCLUSIVE_LOCKS_REQUIRED(cs_main) { m_coins_views.reset(); }

    CCoinsViewCache& CoinsTip() EXCLUSIVE_LOCKS_REQUIRED(cs_main)
    {
        Assert(m_coins_views);
        return *Assert(m_coins_views->m_cacheview);
    }
    CCoinsViewDB& CoinsDB() EXCLUSIVE_LOCKS_REQUIRED(cs_main)
    {
        return Assert(m_coins_views)->m_diskview;
    }
    CCoinsViewErrorCatcher& CoinsErrorCatcher() EXCLUSIVE_LOCKS_REQUIRED(cs_main)
    {
        return Assert(m_coins_views)->m_errorview;
    }

    CTxMemPool* GetMempool() EXCLUSIVE_LOCKS_REQUIRED(cs_main) { return m_mempool; }

    /** The block index entry of the snapshot base (looked up once, then cached); null for the
     *  chainstate validated from genesis. A base missing from the index is a broken invariant. */
    const CBlockIndex* SnapshotBase() const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** "Chainstate [ibd|snapshot] @ height H (hash)", with -1 and "null" for an empty chain. */
    std::string ToString() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Whether some block of the chain at or above the witness activation height was stored without
     *  its witness data having been validated. */
    bool NeedsWitnessRevalidation() const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    void ClearBlockIndexCandidates() EXCLUSIVE_LOCKS_REQUIRED(cs_main) { setBlockIndexCandidates.clear(); }

    /** Offers an entry whose transactions are all available as a candidate tip: taken when it has at
     *  least the tip's work and, outside the active chainstate, lies below the snapshot base. */
    void TryAddBlockIndexCandidate(CBlockIndex* pindex) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Drops the candidates that sort below the tip; at least one must remain. */
    void PruneBlockIndexCandidates() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Records that the entry and everything built on it is invalid, logs it with the tip, and
     *  refreshes the best header and the large-invalid-chain warning. */
    void InvalidChainFound(CBlockIndex* pindexNew) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Marks every descendant of the entry (and the entry) without a failure bit as failed-ancestor. */
    void FlagFailedDescendants(const CBlockIndex* pindex) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Raises the warning when an invalid chain has more than six blocks' work over the tip, else clears it. */
    void CheckForkWarningConditions() EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Marks a block that failed connection (not a mutated copy) as invalid. */
    void MarkBlockFailed(CBlockIndex* pindex, const BlockValidationState& state) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** The most-work candidate whose blocks are all present and not failed; candidates found
     *  unusable on the way are dropped (and those missing data registered as waiting). */
    CBlockIndex* FindMostWorkChain() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /**
     * Connects the child of the tip (pblock, when given, instead of reading it) and moves the tip;
     * the block's transactions leave the mempool and the pool of disconnected transactions. A stored
     * copy that cannot be read back is damage, never invalidity: it is set aside to be downloaded
     * again (the notifications hand it to the peers, which stop the node when none has it after a
     * bounded wait), and the result is false with the state still valid and set_aside saying so; when
     * nobody can download it, a fatal error names its file and what to do.
     */
    bool ConnectTip(BlockValidationState& state, CBlockIndex* pindexNew, const std::shared_ptr<const CBlock>& pblock,
                    ConnectTrace& connectTrace, DisconnectedBlockTransactions& disconnectpool, std::string& set_aside)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Disconnects the tip, moving the tip to its parent. With a pool (and a mempool) the block's
     *  transactions go into it, to be offered back to the mempool once the reorganisation is done.
     *  When the block or its undo data cannot be read back or do not fit, the state's error says so,
     *  naming the file and what to do, and nothing changes. */
    bool DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /**
     * Brings the mempool in line with the new tip after blocks were disconnected: takes every
     * transaction out of the pool and removes it (and its descendants) from the mempool, then removes
     * the entries that are no longer final, locked or mature. add_to_mempool false asks for removal
     * only. Nothing without a mempool.
     */
    void MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool add_to_mempool)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /**
     * One pass: back to the fork with the most-work chain, then forward at most 32 blocks, until the
     * tip has more work than before. False only on a system error; a disconnect that fails connects
     * the blocks disconnected before it again, so that the chain and its candidates stay as they were,
     * and is fatal. A block set aside to be downloaded again (set_aside) ends the pass as an invalid
     * one does, without marking anything.
     */
    bool ActivateOneStep(BlockValidationState& state, CBlockIndex* pindexMostWork, const std::shared_ptr<const CBlock>& pblock,
                         bool& fInvalidFound, ConnectTrace& connectTrace, std::string& set_aside) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** After a disconnect failed during a pass that began at old_tip: connects the blocks disconnected
     *  before it again (while the coins are at the tip) and makes every entry with at least the tip's
     *  work a candidate, so that the chain and its candidates agree whatever was reached. */
    void RestoreChainAfterFailedDisconnect(CBlockIndex& old_tip, ConnectTrace& connectTrace, DisconnectedBlockTransactions& disconnectpool)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Makes every valid entry with its transactions and at least the tip's work a candidate again:
     *  after a pass stopped part-way down a reorganisation, the tip can lie below entries pruned from
     *  the candidates earlier. */
    void RestoreBlockIndexCandidates() EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /**
     * Moves the active chain to the most-work valid chain with data, releasing cs_main between
     * passes. pblock, when it is the chosen block, is used instead of the disk copy. False only on a
     * system error or for a disabled chainstate; an invalid block on the way is not a failure. When a
     * block on the way had to be set aside to be downloaded again, the result is true (the node goes
     * on) but the state's error says which, for callers who asked the chain to move.
     */
    bool ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> pblock = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(!m_activation_mutex) LOCKS_EXCLUDED(::cs_main);

    /**
     * Marks the block invalid and, when it is in the active chain, rewinds the chain below it one
     * block per hold of cs_main; the lowest disconnected block keeps the invalid bit, those above get
     * the failed-ancestor bit. False for the genesis block, when a disconnect fails (the state says
     * why; the blocks disconnected before stay disconnected and marked), or when the block is still
     * in the active chain at the end. The caller activates the best chain afterwards.
     */
    bool InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex)
        EXCLUSIVE_LOCKS_REQUIRED(!m_activation_mutex) LOCKS_EXCLUDED(::cs_main);
    /** Clears the failure bits of the block, its descendants and its ancestors; the descendants that
     *  became valid candidates again are offered. The caller activates the best chain afterwards. */
    void ClearBlockFailureFlags(CBlockIndex* pindex) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Prefers the block over every other candidate of equal work and activates the best chain. */
    bool PreciousBlock(BlockValidationState& state, CBlockIndex* pindex)
        EXCLUSIVE_LOCKS_REQUIRED(!m_activation_mutex) LOCKS_EXCLUDED(::cs_main);

    /**
     * Rolls the active chain back below first, an active-chain block above the genesis block, for a
     * while. The rollback is made durable before anything changes: the block index is written (a
     * later start then knows first and the tip), then the rollback's record; then first is
     * invalidated and the best chain activated. std::nullopt when nothing was changed: first is no
     * longer in the active chain (state valid), or the record could not be written (a fatal error was
     * reported, state says so). Otherwise the rollback, which the caller must end with
     * EndTemporaryRollback whatever happens next, also when state reports that the invalidation or
     * the activation failed. A start that finds the record undoes the rollback (LoadBlockIndex).
     * From the start of the call until the end removes the record, users' edits are refused
     * (ChainstateManager::RunUnlessTemporarilyRolledBack); the call waits for one that runs.
     */
    std::optional<TemporaryRollback> BeginTemporaryRollback(BlockValidationState& state, CBlockIndex& first)
        EXCLUSIVE_LOCKS_REQUIRED(!m_activation_mutex) LOCKS_EXCLUDED(::cs_main);
    /**
     * Ends a rollback: clears the failure marks it set (first and what is built on it, except what
     * lies at or above a block marked invalid that was not on the rolled-back chain: blocks invalid
     * for another reason keep their marks), writes the block index, removes the record, then
     * activates the best chain. False with state filled when the write failed (a fatal error was
     * reported; the next start ends the rollback) or the activation did.
     */
    bool EndTemporaryRollback(BlockValidationState& state, const TemporaryRollback& rollback)
        EXCLUSIVE_LOCKS_REQUIRED(!m_activation_mutex) LOCKS_EXCLUDED(::cs_main);

    /** After the tip moved by one block: the mempool's update counter, the warnings about unknown
     *  block versions and deployments, and the "new best" log line. */
    void UpdateTip(const CBlockIndex* pindexNew) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /**
     * Applies the block to view, which must stand at its parent: checks it again, spends and adds the
     * coins, enforces reward, signature-operation, weight and fee rules, verifies the input scripts,
     * writes the undo data and moves the view's best block. With just_check nothing is written and the
     * entry is left as it is. On failure the view is partly updated and must be dropped.
     */
    bool ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex, CCoinsViewCache& view,
                      bool just_check = false) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Takes the block off view with its undo data, each transaction's coins restored only once they
     *  fit it (node::UndoFit); the view ends at the parent. */
    DisconnectResult DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    // Start-up: bringing the chainstate back to a consistent state.

    /**
     * Finishes a coins write that was interrupted half-way (the database's head-blocks marker holds
     * the new and the old head): rolls back from the old head to the fork, forward to the new head,
     * and writes the result, which clears the marker. True when there was nothing to do or the replay
     * completed; a failure leaves the marker, so the next start tries again. Takes cs_main, which
     * start-up may already hold.
     */
    bool ReplayBlocks();
    /** Applies a block's coins to the cache without checking scripts or amounts (the block was
     *  validated before). False when the block cannot be read. */
    bool RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Stores the network's genesis block and adds it to the block index when the index lacks it.
     *  Takes cs_main, which start-up may already hold. */
    bool LoadGenesisBlock();
    /**
     * Sets the active chain to the coins database's best block, which must not be null. A loaded tip
     * marked failed is kept (tip activation or the start-up repair rewinds it); only the candidates
     * below its last valid ancestor are dropped. False when the best block is not in the block index.
     */
    bool LoadChainTip() EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /**
     * Marks invalid every block of the index with a version-1 header (inherited from a client that
     * did not enforce the BLAKE2b rule), rewinds to the best valid chain and writes the result; also
     * finishes such a correction that stopped before the coins were written (a failed loaded tip).
     * True when nothing was to be done, the correction completed or shutdown was requested; false
     * with the user message in error otherwise.
     */
    bool CorrectRdtsInvalidBlocks(bilingual_str& error) EXCLUSIVE_LOCKS_REQUIRED(!m_activation_mutex) LOCKS_EXCLUDED(::cs_main);

    /** The newest entry of the active chain that the locator names (or the tip, when a named entry
     *  lies above it on its own branch); the genesis entry when none matches. */
    const CBlockIndex* FindForkFromLocator(const CBlockLocator& locator) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    bool HasCoinsViews() const EXCLUSIVE_LOCKS_REQUIRED(cs_main) { return m_coins_views != nullptr; }

    /** Normal while it is the only chainstate; otherwise background (validated from genesis) or
     *  assumedvalid (built from a snapshot). */
    kernel::ChainstateRole GetRole() const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /**
     * Writes block and undo data, the block index and the coins as the mode asks, pruning block files
     * when that was requested (automatically, or up to manual_prune_height when above 0). A prune
     * pass works from the current chain: when it wants blocks above the coins on disk, the coins are
     * written before it selects. Files selected for pruning are removed only once the index and the
     * coins are durable. False only after a fatal error, reported to the notifications and recorded
     * in state.
     */
    bool FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int manual_prune_height = 0);
    /**
     * Nothing when the data directory has room to write the coins cache (192 bytes per entry, and
     * unless for_prune the 50 MiB always kept free); else why not. A write for a prune needs no margin,
     * as the prune frees space: pruneblockchain asks first, so that it can refuse instead of stopping.
     */
    std::optional<bilingual_str> CoinsWriteShortage(bool for_prune) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Writes everything and empties the coins cache; the failure (a fatal error, also logged), or
     *  nothing. A caller that answers from the coins database answers the failure instead. */
    std::optional<std::string> ForceFlushStateToDisk();
    /** Looks for files to prune and writes what a prune needs; a failure is logged. */
    void PruneAndFlush();

    /** The coins cache's fullness: spare mempool allowance lends room to the cache. */
    CoinsCacheSizeState GetCoinsCacheSizeState() EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    CoinsCacheSizeState GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes, size_t max_mempool_size_bytes)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Gives the coins cache and the coins database new sizes; a shrunken cache is written and
     *  emptied at once. Returns the flush's result. */
    bool ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Closes a snapshot chainstate's coins database and renames its directory with "_INVALID". */
    util::Result<void> InvalidateCoinsDBOnDisk() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

private:
    /** Clears the entry's failure bits and marks it dirty; offers it as a candidate when it is now
     *  valid with more work than tip, and forgets it as the best invalid entry and as a failed block. */
    void ClearEntryFailure(CBlockIndex& entry, const CBlockIndex* tip) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    friend ChainstateManager;
};

/** Counts blocks that signal one version bit this node does not expect, for the warnings. */
class WarningBitsConditionChecker : public AbstractThresholdConditionChecker
{
    ChainstateManager& m_chainman;
    int m_bit;

public:
    WarningBitsConditionChecker(ChainstateManager& chainman, int bit) : m_chainman{chainman}, m_bit{bit} {}

    bool Condition(const CBlockIndex* pindex, const Consensus::Params& params) const override;
    int64_t StartTime(const Consensus::Params&) const override { return 0; }
    int64_t Timeout(const Consensus::Params&) const override { return std::numeric_limits<int64_t>::max(); }
    int MinActivationHeight(const Consensus::Params&) const override { return 0; }
    int MaxActivationHeight(const Consensus::Params&) const override { return std::numeric_limits<int32_t>::max(); }
    int ActiveDuration(const Consensus::Params&) const override { return std::numeric_limits<int32_t>::max(); }
    int Period(const Consensus::Params& params) const override { return static_cast<int>(params.nMinerConfirmationWindow); }
    int Threshold(const Consensus::Params& params) const override { return static_cast<int>(params.nActivationThreshold); }
};

/** Writes the "new best" line of a tip (warning_messages appended when not empty). */
void UpdateTipLog(const ChainstateManager& chainman, const CCoinsViewCache& coins_tip, const CBlockIndex* tip,
                  const std::string& func_name, const std::string& prefix, const std::string& warning_messages)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Refreshes the process-wide current flex cap after a tip change (not for a background chainstate). */
void UpdateFlexCapCurrent(Chainstate& chainstate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Whether the header equals the entry's on every field but the transaction count. */
bool HeaderMatchesEntry(const CBlockHeader& header, const CBlockIndex& entry);

/** Flushes with the manual prune height; the failure (a fatal error, also logged), or nothing. */
std::optional<std::string> PruneBlockFilesManual(Chainstate& active_chainstate, int manual_prune_height);

/**
 * Destroys the coins database in the directory (closed already); with is_snapshot removes its
 * "base_blockhash" file first. True when the directory is gone afterwards.
 */
bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Settings of a ChainstateManager. The optional ones left unset take the network's values. */
struct ChainstateManagerOptions {
    const CChainParams& chainparams;
    fs::path datadir{};
    //! 0 never checks the block index; N checks it about once in N calls.
    std::optional<int32_t> check_block_index{};
    bool enforce_checkpoints{DEFAULT_CHECKPOINTS_ENABLED};
    std::optional<arith_uint256> minimum_chain_work{};
    //! The zero hash turns assume-valid off.
    std::optional<uint256> assumed_valid_block{};
    //! A tip older than this keeps the node in initial block download.
    std::chrono::seconds tip_age_limit{DEFAULT_MAX_TIP_AGE};
    DBOpenOptions coins_db_options{.file_size = static_cast<uint64_t>(DEFAULT_DB_FILE_SIZE_MIB) << 20};
    CoinsDBWriteOptions coins_write_options{};
    kernel::Notifications& notifications;
    ValidationSignals* signals{nullptr};
    //! Script-check workers besides the connecting thread; the manager clamps it to 0..15.
    int32_t script_threads{DEFAULT_SCRIPTCHECK_THREADS};
    size_t script_cache_bytes{DEFAULT_VALIDATION_CACHE_BYTES};
    size_t sig_cache_bytes{DEFAULT_VALIDATION_CACHE_BYTES};
};

/**
 * The owner of the node's validation state: one chainstate, or two while a UTXO snapshot is validated
 * in the background; the block manager they share; the script-check queue and its workers; the
 * validation caches; and the bookkeeping of the block tree. Members are constructed in declaration
 * order and destroyed in reverse.
 */
class ChainstateManager
{
public:
    using Options = ChainstateManagerOptions;

protected:
    //! The chainstate validated from genesis; in the background while a snapshot chainstate is active.
    std::unique_ptr<Chainstate> m_ibd_chainstate GUARDED_BY(::cs_main);
    //! The chainstate built from a UTXO snapshot.
    std::unique_ptr<Chainstate> m_snapshot_chainstate GUARDED_BY(::cs_main);
    //! One of the two above.
    Chainstate* m_active_chainstate GUARDED_BY(::cs_main){nullptr};

public:
    //! The most-work entry known to be invalid.
    CBlockIndex* m_best_invalid_block GUARDED_BY(::cs_main){nullptr};
    //! The best header last passed to the headerTip notification.
    const CBlockIndex* m_last_announced_header GUARDED_BY(::cs_main){nullptr};
    //! When headers pre-synchronisation was last reported.
    MockSteadyClock::time_point m_last_presync_report GUARDED_BY(::cs_main){};

    //! One per version bit, for the warnings about unknown deployments.
    std::array<ThresholdConditionCache, static_cast<size_t>(VERSIONBITS_NUM_BITS)> m_warning_caches GUARDED_BY(::cs_main);

    CCheckQueue<CScriptCheck> m_check_queue;

    //! Timings for the "bench" debug lines.
    std::chrono::nanoseconds m_bench_sanity GUARDED_BY(::cs_main){};
    std::chrono::nanoseconds m_bench_forks GUARDED_BY(::cs_main){};
    std::chrono::nanoseconds m_bench_connect GUARDED_BY(::cs_main){};
    std::chrono::nanoseconds m_bench_verify GUARDED_BY(::cs_main){};
    std::chrono::nanoseconds m_bench_undo GUARDED_BY(::cs_main){};
    std::chrono::nanoseconds m_bench_index GUARDED_BY(::cs_main){};
    std::chrono::nanoseconds m_bench_connect_block GUARDED_BY(::cs_main){};
    //! Blocks connected; the divisor of the per-block averages.
    int64_t num_blocks_total GUARDED_BY(::cs_main){0};
    std::chrono::nanoseconds m_bench_connect_total GUARDED_BY(::cs_main){};
    std::chrono::nanoseconds m_bench_flush GUARDED_BY(::cs_main){};
    std::chrono::nanoseconds m_bench_chainstate GUARDED_BY(::cs_main){};
    std::chrono::nanoseconds m_bench_postprocess GUARDED_BY(::cs_main){};

    //! Run when background validation of a snapshot completes.
    std::function<void()> m_snapshot_done_callback{};

    const util::SignalInterrupt& m_interrupt;
    const Options m_options;
    node::BlockManager m_blockman;
    ValidationCache m_script_caches;

protected:
    //! The initial-block-download latch: set once, never cleared.
    std::atomic<bool> m_ibd_done{false};

public:
    //! Next sequence id for a block whose transactions have been received.
    int32_t m_sequence_counter GUARDED_BY(::cs_main){2};
    //! Counts down; sequence ids of precious blocks.
    int32_t m_reverse_sequence_counter GUARDED_BY(::cs_main){-1};
    //! Tip chain work when a block was last made precious.
    arith_uint256 m_last_precious_work GUARDED_BY(::cs_main){};
    //! Entries that failed full validation (carry BLOCK_FAILED_VALID).
    std::set<CBlockIndex*> m_failed_block_set GUARDED_BY(::cs_main);
    //! The most-work entry not known to be invalid.
    CBlockIndex* m_best_header GUARDED_BY(::cs_main){nullptr};
    //! Memory budget of the in-memory coins caches, shared among the chainstates.
    int64_t m_total_coinstip_cache GUARDED_BY(::cs_main){0};
    //! Memory budget of the coins database caches, shared among the chainstates.
    int64_t m_total_coinsdb_cache GUARDED_BY(::cs_main){0};
    VersionBitsCache m_deployment_cache;
    //! Whether block connection may hand script checks to the worker threads. Written under cs_main
    //! and read once per block under it; atomic because reports read it without the lock.
    std::atomic<bool> m_script_threads_enabled{true};

    /**
     * Runs edit, a user's change of the failure marks or of the preference among equal-work tips
     * (invalidateblock, reconsiderblock, preciousblock), unless a temporary rollback is in progress:
     * its end clears the marks of the rolled-back blocks and activates the best chain, which would
     * undo the edit. False then, edit not run. No rollback begins while edit runs; what edit throws
     * passes through.
     */
    bool RunUnlessTemporarilyRolledBack(const std::function<void()>& edit) EXCLUSIVE_LOCKS_REQUIRED(!m_temporary_rollback_mutex);

    /** Starts the script-check workers, fills unset options from the chain parameters and opens the
     *  block manager (whose errors are thrown). */
    explicit ChainstateManager(const util::SignalInterrupt& interrupt, Options options, node::BlockManager::Options blockman_options);
    ~ChainstateManager();
    ChainstateManager(const ChainstateManager&) = delete;
    ChainstateManager& operator=(const ChainstateManager&) = delete;

    const CChainParams& GetParams() const { return m_options.chainparams; }
    const Consensus::Params& GetConsensus() const { return m_options.chainparams.GetConsensus(); }
    /** The minimum chain work option; the constructor has filled it. */
    const arith_uint256& MinimumChainWork() const { return *Assert(m_options.minimum_chain_work); }
    /** The assume-valid block option (zero when off); the constructor has filled it. */
    const uint256& AssumedValidBlock() const { return *Assert(m_options.assumed_valid_block); }
    kernel::Notifications& GetNotifications() const { return m_options.notifications; }

    /** The chainstate in use; one must exist. */
    Chainstate& ActiveChainstate() const;
    CChain& ActiveChain() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { return ActiveChainstate().m_chain; }
    int ActiveHeight() const { return WITH_LOCK(::cs_main, return ActiveChain().Height()); }
    CBlockIndex* ActiveTip() const { return WITH_LOCK(::cs_main, return ActiveChain().Tip()); }

    /** The usable chainstates: the one validated from genesis, then the snapshot one, each only when
     *  present and not disabled. */
    std::vector<Chainstate*> GetAll();

    /** The chainstate indexes follow: the background one while two are in use, else the active one. */
    Chainstate& ChainstateForIndexing() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    bool IsSnapshotActive() const;
    std::optional<uint256> SnapshotBlockhash() const;
    const CBlockIndex* GetSnapshotBaseBlock() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    std::optional<int> GetSnapshotBaseHeight() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** A snapshot chainstate is in use while the chainstate validated from genesis catches up below it. */
    bool BackgroundSyncInProgress() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        return IsUsable(m_snapshot_chainstate.get()) && IsUsable(m_ibd_chainstate.get());
    }
    /** The tip of the chainstate catching up below the snapshot; null when none does. */
    const CBlockIndex* GetBackgroundSyncTip() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        return BackgroundSyncInProgress() ? m_ibd_chainstate->m_chain.Tip() : nullptr;
    }

    /** True until the node has left initial block download; reads the latch only. */
    bool IsInitialBlockDownload() const noexcept { return !m_ibd_done.load(); }

    /** Sets the latch once the node has caught up; returns whether it is still in initial download. */
    bool UpdateIBDStatus() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Passes the best header to the headerTip notification when it changed since the last call;
     *  returns whether it did. */
    bool AnnounceHeaderTip();

    /** Creates the chainstate validated from genesis, with the mempool (or none), and makes it
     *  active; neither it nor an active chainstate may exist yet. */
    Chainstate& InitializeChainstate(CTxMemPool* mempool) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Makes a snapshot chainstate found on disk the active one, handing it the (empty) mempool. */
    Chainstate& ActivateExistingSnapshot(uint256 base_blockhash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** True when a snapshot chainstate directory with a readable base hash exists; it is then the
     *  active chainstate. */
    bool DetectSnapshotChainstate() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Deletes a snapshot chainstate directory that no chainstate uses (a load cut short by a crash
     *  leaves one without its base hash file); false only when it exists and cannot be deleted. */
    bool RemoveIncompleteSnapshotChainstate() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Splits the cache budgets among the usable chainstates: all to one, or 95% to the one that
     *  needs it and 5% to the other (resized first). */
    void MaybeRebalanceCaches() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** The heights of the chainstate that pruning may remove: (first, last). The newest 288 blocks
     *  stay, and so do a snapshot chainstate's blocks at or below its base while two chainstates run. */
    std::pair<int, int> GetPruneRange(const Chainstate& chainstate, int last_height_can_prune) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Checks whether the background chainstate has reached the snapshot base with the pinned UTXO
     *  set hash; a wrong one ends the use of the snapshot. */
    SnapshotCompletionResult MaybeCompleteSnapshotValidation() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** At start, after a successful validation: retires the background chainstate's directory and
     *  moves the snapshot chainstate's into its place. Both chainstates are destroyed. */
    bool ValidatedSnapshotCleanup() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** For a wipe of the chainstate: deletes the (unopened) snapshot chainstate's directory and makes
     *  the chainstate validated from genesis active again. */
    bool DeleteSnapshotChainstate() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Both chainstates exist and the one validated from genesis was retired by a successful check. */
    bool IsSnapshotValidated() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        return m_ibd_chainstate && m_snapshot_chainstate && m_ibd_chainstate->m_disabled;
    }

    /** Loads the block tree database, ends the temporary rollbacks it still records (a process that
     *  stopped during one: their marks are cleared, logged, and the index written), and derives the
     *  candidate tips, the best invalid entry and the best header. False when reading or that write
     *  failed, or the load was interrupted. */
    bool LoadBlockIndex() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /**
     * Scans a file of stored block records for the network magic and feeds every block found to
     * block acceptance; damaged regions are passed over. With dbp (a reindex of the node's own block
     * files) each block is recorded at dbp's file and its offset instead of being written again, and
     * blocks whose parent is unknown are remembered in blocks_with_unknown_parent (shared across the
     * files of one reindex) until the parent turns up; dbp and the multimap go together. The file is
     * closed when done. At most max_buffer_bytes are buffered: larger files are read through a window
     * of that size, and a record that does not fit the window is skipped. Returns what the pass
     * read and accepted.
     */
    BlockFilePassResult LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp = nullptr,
                                              std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent = nullptr,
                                              uint64_t max_buffer_bytes = MAX_EXTERNAL_BLOCK_FILE_BUFFER) LOCKS_EXCLUDED(::cs_main);

    /**
     * One pass over the block records of file_in from its current position, each block fed to block
     * acceptance as the pass kind says; dbp and blocks_with_unknown_parent as for
     * LoadExternalBlockFile. The file stays open.
     */
    BlockFilePassResult ReadBlockFileRecords(AutoFile& file_in, FlatFilePos* dbp, std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent,
                                             uint64_t max_buffer_bytes, BlockFilePass pass) LOCKS_EXCLUDED(::cs_main);

    /** Checks the work of headers read ahead of their blocks' acceptance, in one batch on all cores,
     *  and remembers the valid ones in the work memo; errors are left to acceptance, which checks again. */
    void CheckReadAheadWork(std::span<const CBlockHeader> headers) const;

    /**
     * Takes in the blocks that were stored after the last flush of the block index (and so are in the
     * block files but not in the index): reads the unrecorded tails of the block files record by
     * record, accepts every complete block whose parent is known at the position where it lies (a
     * child stored before its parent once the parent is in), stops in each file at the first record
     * that is not a complete block, and writes the index when anything was recovered. The next block
     * is written after the last recovered record: a file whose records stop at damaged or torn data is
     * cut behind its last recovered block. Nothing is connected but the genesis block of an empty
     * chain (blocks are not taken in before it): start-up activates the best chain afterwards. Does
     * nothing while a reindex is pending. Runs once the chainstates are loaded and checked, and before
     * anything writes a block or undo record; false when the chain could not be connected up to the
     * genesis block or the index not written.
     */
    bool RecoverUnflushedBlocks() LOCKS_EXCLUDED(::cs_main);

    /** Whether this call of CheckBlockIndex runs: never for 0, about once in N calls for N. */
    bool ShouldCheckBlockIndex() const;

    /** Verifies the invariants of the whole block tree (when ShouldCheckBlockIndex says so); a broken
     *  one ends the process. */
    void CheckBlockIndex();

    /** The most-work entry not marked failed, starting from the active tip; ties keep the earlier. */
    void RecomputeBestHeader() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** The share (0 to 1) of the chain's transactions verified up to the entry, from the network's
     *  transaction-count estimate. */
    double GuessVerificationProgress(const CBlockIndex* pindex) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Validates one header against the block index and adds it; the entry (new or known) goes to
     *  *ppindex. A new header needs min_pow_checked. */
    bool AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state, CBlockIndex** ppindex, bool min_pow_checked,
                           bool check_pow = true) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Accepts the headers in order up to the first failure; *ppindex gets the last accepted entry. */
    bool ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, bool min_pow_checked, BlockValidationState& state,
                                const CBlockIndex** ppindex = nullptr, bool check_pow = true) LOCKS_EXCLUDED(::cs_main);
    /** Reports the progress of a peer's header pre-synchronisation (at most every 250 ms, and only
     *  while the best header is below the network's minimum chain work). The work is not used. */
    void ReportHeadersPresync(const arith_uint256& work, int64_t height, int64_t timestamp) LOCKS_EXCLUDED(::cs_main);
    /** Sets the stored copy of a block outside every chain aside (BlockManager::SetBlockDataAside)
     *  and takes it and its descendants out of the candidates. False, changing nothing, for the
     *  genesis block or while a snapshot chainstate exists. */
    bool SetAsideStoredBlock(CBlockIndex& entry) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Records that the entry's transactions are stored at pos and makes it (and the blocks waiting
     *  for it) candidates once its parent's are known. */
    void ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindexNew, const FlatFilePos& pos) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Checks and stores a block whose header it accepts (dbp: already stored there). */
    bool AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state, CBlockIndex** ppindex, bool fRequested,
                     const FlatFilePos* dbp, bool* fNewBlock, bool min_pow_checked) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Checks, stores and activates a block from any source; false when it was not accepted or activation failed. */
    bool ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing, bool min_pow_checked, bool* new_block)
        LOCKS_EXCLUDED(::cs_main);

    /** Gives the coinbase the all-zero witness reserved value when the block commits to witness data
     *  at a height where witness rules apply and the coinbase has no witness yet. */
    void AddWitnessNonceToCoinbase(CBlock& block, const CBlockIndex* pindexPrev) const;
    /** Appends the witness commitment output to the coinbase unless it has one, then adds the
     *  reserved value; returns the added output script (empty when a commitment existed). */
    std::vector<unsigned char> BuildCoinbaseWitnessCommitment(CBlock& block, const CBlockIndex* pindexPrev) const;
    /** Offers the transaction to the active chainstate's pool at the current time (nothing changes in
     *  test mode), then runs the pool's consistency check. "no-mempool" when there is no pool. */
    MempoolAcceptResult SubmitToMempool(const CTransactionRef& tx, bool test_accept, const ignore_rejects_type& ignore_rejects)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Throws StopHashingException once a shutdown was requested; given to UTXO set hashing. */
    void StopHashingIfInterrupted() const;

    /**
     * Builds a second chainstate from a UTXO snapshot file (positioned after its metadata record),
     * proves its coins hash to the value the chain parameters pin for the base block and makes it the
     * active chainstate, with the mempool. The base block's entry, or the reason for the refusal;
     * after a refusal nothing of the new chainstate remains. in_memory keeps its coins database in
     * memory (and writes no base hash file).
     */
    util::Result<CBlockIndex*> ActivateSnapshot(AutoFile& coins_file, const node::SnapshotMetadata& metadata, bool in_memory)
        LOCKS_EXCLUDED(::cs_main);

private:
    //! Held by a user's edit for its whole run (RunUnlessTemporarilyRolledBack) and briefly where a
    //! temporary rollback begins and ends. Taken before m_activation_mutex and cs_main.
    Mutex m_temporary_rollback_mutex;
    //! Temporary rollbacks begun and not yet ended (Chainstate::BeginTemporaryRollback).
    int m_temporary_rollbacks GUARDED_BY(m_temporary_rollback_mutex){0};
    friend Chainstate;

    /** The activation an import does as it goes: the genesis block on an empty chain, every chainstate
     *  in prune mode (to keep within the target), then the header tip; false to stop the import. */
    bool ActivateWhileImporting(const uint256& hash, const std::shared_ptr<CBlock>& pblock) LOCKS_EXCLUDED(::cs_main);
    /** Accepts the blocks that waited for hash as their parent, then theirs, each at its recorded
     *  position, and forgets them. */
    void AcceptWaitingChildren(const uint256& hash, std::multimap<uint256, FlatFilePos>& blocks_with_unknown_parent, BlockFilePass pass,
                               BlockFilePassResult& result);

    static bool IsUsable(const Chainstate* chainstate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        return chainstate && !chainstate->m_disabled;
    }
    /** Ends the use of a snapshot whose background check failed: reactivates the chainstate
     *  validated from genesis, renames the snapshot directory and stops the node. */
    void InvalidSnapshotCleanup() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Fills the new snapshot chainstate from the file, checks its hash and makes the base block its
     *  tip; only ActivateSnapshot calls it, before anything else can reach the chainstate. */
    util::Result<void> PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                   const node::SnapshotMetadata& metadata) LOCKS_EXCLUDED(::cs_main);
};

/** Writes a snapshot chainstate's coins cache to its database, timed in the log; snapshot_loaded
 *  tells the final write from one that makes room while loading. */
void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded);

/** The position of the last witness commitment output of the block's coinbase, if any. */
std::optional<size_t> WitnessCommitmentIndex(const CBlock& block);

// Mempool acceptance of single transactions.

/** The flags of the policy pass that no ignored reason can drop: the consensus rules and the
 *  checks every block will apply. */
static constexpr uint32_t MANDATORY_SCRIPT_VERIFY_FLAGS{0x6e1e15};
/** Added to the next block's flags in the consensus pass: the modern-signature checks always apply
 *  in the pool. */
static constexpr uint32_t MEMPOOL_EXTRA_SCRIPT_VERIFY_FLAGS{0x400000};
/** A transaction that breaks the chain limits may still enter as a single extra child of one
 *  ancestor when it is at most this large (virtual bytes). */
static constexpr int64_t EXTRA_DESCENDANT_TX_SIZE_LIMIT{10'000};

/** The reasons re-admission of the transactions of disconnected blocks waives. */
const ignore_rejects_type& ReorgReadmissionIgnoreRejects();

/** The outcome of offering one transaction to the pool. */
struct MempoolAcceptResult {
    enum class ResultType {
        ACCEPTED = 0,              //!< entered the pool (or would, in test mode)
        REJECTED = 1,              //!< not entered; the state says why
        MEMPOOL_ENTRY = 2,         //!< already in the pool
        WITNESS_VARIANT_ENTRY = 3, //!< the pool holds the same transaction with another witness
    };
    ResultType m_result_type;
    TxValidationState m_state;
    //! The pool transactions an applied acceptance removed.
    std::list<CTransactionRef> m_replaced_transactions;
    std::optional<int64_t> m_vsize;
    std::optional<CAmount> m_base_fees;
    //! Modified fees over virtual size of the transactions named by m_wtxids_fee_calculations.
    std::optional<CFeeRate> m_effective_feerate;
    std::optional<std::vector<Wtxid>> m_wtxids_fee_calculations;
    std::optional<Wtxid> m_other_wtxid;

    static MempoolAcceptResult Failure(TxValidationState state)
    {
        return MempoolAcceptResult(std::move(state));
    }
    /** A rejection on fees that a package might cure: with the fee rate that failed. */
    static MempoolAcceptResult FeeFailure(TxValidationState state, CFeeRate effective_feerate,
                                          const std::vector<Wtxid>& wtxids_fee_calculations)
    {
        return MempoolAcceptResult(std::move(state), effective_feerate, wtxids_fee_calculations);
    }
    static MempoolAcceptResult Success(std::list<CTransactionRef>&& replaced_txns, int64_t vsize, CAmount fees,
                                       CFeeRate effective_feerate, const std::vector<Wtxid>& wtxids_fee_calculations)
    {
        return MempoolAcceptResult(std::move(replaced_txns), vsize, fees, effective_feerate, wtxids_fee_calculations);
    }
    /** The exact transaction is in the pool already: its entry's virtual size and base fee. */
    static MempoolAcceptResult MempoolTx(int64_t vsize, CAmount fees) { return MempoolAcceptResult(vsize, fees); }
    /** The pool holds the same txid with another witness: that transaction's wtxid. */
    static MempoolAcceptResult MempoolTxDifferentWitness(const Wtxid& other_wtxid) { return MempoolAcceptResult(other_wtxid); }

private:
    explicit MempoolAcceptResult(TxValidationState state)
        : m_result_type(ResultType::REJECTED), m_state(std::move(state))
    {
        Assume(!m_state.IsValid());
    }
    MempoolAcceptResult(TxValidationState state, CFeeRate effective_feerate, const std::vector<Wtxid>& wtxids_fee_calculations)
        : m_result_type(ResultType::REJECTED), m_state(std::move(state)), m_effective_feerate(effective_feerate),
          m_wtxids_fee_calculations(wtxids_fee_calculations)
    {
    }
    MempoolAcceptResult(std::list<CTransactionRef>&& replaced_txns, int64_t vsize, CAmount fees, CFeeRate effective_feerate,
                        const std::vector<Wtxid>& wtxids_fee_calculations)
        : m_result_type(ResultType::ACCEPTED), m_replaced_transactions(std::move(replaced_txns)), m_vsize{vsize},
          m_base_fees(fees), m_effective_feerate(effective_feerate), m_wtxids_fee_calculations(wtxids_fee_calculations)
    {
    }
    MempoolAcceptResult(int64_t vsize, CAmount fees)
        : m_result_type(ResultType::MEMPOOL_ENTRY), m_vsize{vsize}, m_base_fees(fees)
    {
    }
    explicit MempoolAcceptResult(const Wtxid& other_wtxid)
        : m_result_type(ResultType::WITNESS_VARIANT_ENTRY), m_other_wtxid(other_wtxid)
    {
    }
};

/**
 * Rejects with the code, reason and debug message unless the reason is among the ignored ones.
 * True when the state was marked (the transaction is rejected); false leaves the state untouched.
 */
bool MarkInvalidUnlessIgnored(TxValidationResult code, const std::string& reason, const std::string& debug,
                              const ignore_rejects_type& ignore_rejects, TxValidationState& state);

/**
 * The signature operations that run when the inputs are spent, weighted by cost: input scripts
 * counted the inexact way, redeem scripts with pay-to-script-hash, and witness operations; unlike
 * GetTransactionSigOpCost, output scripts do not count. Every spent coin must be in the view.
 */
int64_t GetAccurateTransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& view, uint32_t flags);

/** Whether the tip is under 3 hours old and no better header is known: fee estimates may learn. */
bool TipIsRecentForFeeEstimates(Chainstate& chainstate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/**
 * Offers one transaction to the chainstate's pool, which must exist. The reasons in ignore_rejects are
 * waived; test_accept checks everything but changes nothing. Coins that acceptance pulled into the
 * coins cache are dropped again unless the transaction was accepted.
 */
MempoolAcceptResult AcceptToMemoryPool(Chainstate& active_chainstate, const CTransactionRef& tx, int64_t accept_time,
                                       const ignore_rejects_type& ignore_rejects, bool test_accept)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/**
 * Expires entries older than the pool's expiry, trims the pool to its size limit and drops the
 * unchanged coins that no pool transaction spends any longer from the coins cache.
 */
void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_cache) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/**
 * The outcome of offering a package: the package state and one result per judged transaction, keyed
 * by witness txid. A package refused before any transaction was judged has no results.
 */
struct PackageMempoolAcceptResult {
    PackageValidationState m_state;
    std::map<Wtxid, MempoolAcceptResult> m_tx_results;

    explicit PackageMempoolAcceptResult(PackageValidationState state, std::map<Wtxid, MempoolAcceptResult>&& results)
        : m_state{std::move(state)}, m_tx_results(std::move(results))
    {
    }
    /** A single result under its wtxid, the package state taken as it is. */
    explicit PackageMempoolAcceptResult(const Wtxid& wtxid, const MempoolAcceptResult& result)
        : m_tx_results{{wtxid, result}}
    {
    }
};

/**
 * Offers a package to the chainstate's pool, which must exist; the package is non-empty and holds no
 * null transaction. test_accept evaluates the whole list as one group, allows no replacement and
 * changes nothing; otherwise the package must be a child with its unconfirmed parents, each
 * transaction is tried alone first and the rest together at the package fee rate, and the pool is
 * trimmed once at the end. Coins pulled into the cache are dropped again in test mode or on failure.
 */
PackageMempoolAcceptResult ProcessNewPackage(Chainstate& active_chainstate, CTxMemPool& pool, const Package& package,
                                             bool test_accept, const std::optional<CFeeRate>& client_maxfeerate,
                                             const ignore_rejects_type& ignore_rejects) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
/** The outcome of re-verifying the last blocks of a chainstate. */
enum class VerifyDBResult {
    Success = 0,
    CorruptedBlockDb = 1,
    Interrupted = 2,
    SkippedL3Checks = 3,
    SkippedMissingBlocks = 4,
};

/** Re-verifies the last blocks of the active chain at a chosen thoroughness (-checkblocks,
 *  -checklevel, "verifychain"); reports its progress through the notifications. */
class CVerifyDB
{
    kernel::Notifications& m_notifications;

public:
    explicit CVerifyDB(kernel::Notifications& notifications);
    ~CVerifyDB();
    CVerifyDB(const CVerifyDB&) = delete;
    CVerifyDB& operator=(const CVerifyDB&) = delete;

    /**
     * Checks the last depth blocks (the whole chain for 0 or less, or more than its height) at level
     * 0 to 4 (clamped): read, context-free checks, undo data, disconnection on a throw-away cache
     * over coinsview (when the caches fit the coins cache budget) and reconnection. Nothing is
     * written to the coins database.
     */
    [[nodiscard]] VerifyDBResult VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params, CCoinsView& coinsview,
                                          int nCheckLevel, int nCheckDepth) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
};

#endif // TARNWICK_VALIDATION_H
