// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_BLOCKSTORAGE_H
#define TARNWICK_NODE_BLOCKSTORAGE_H

#include <chain.h>
#include <consensus/amount.h>
#include <dbwrapper.h>
#include <flatfile.h>
#include <kernel/chainparams.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <sync.h>
#include <txdb.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class BlockValidationState;
struct CoinbaseWitness;
class CBlock;
class CBlockUndo;
class CTxUndo;
class Chainstate;
class ChainstateManager;

namespace kernel {
class Notifications;
} // namespace kernel
namespace node {
class SharedReadFile;
} // namespace node
namespace util {
class SignalInterrupt;
} // namespace util

/** Default of -blocksxor: obfuscate the block and undo files of a new blocks directory. */
static constexpr bool DEFAULT_XOR_BLOCKSDIR{true};

/** Pre-allocation chunk of block files, and its -fastprune value. */
static constexpr size_t BLOCKFILE_CHUNK_SIZE{16 * 1024 * 1024};
static constexpr size_t BLOCKFILE_CHUNK_SIZE_FAST_PRUNE{16 * 1024};
/** Pre-allocation chunk of undo files. */
static constexpr size_t UNDOFILE_CHUNK_SIZE{1024 * 1024};

/** Bytes in front of every block and undo record: the message start and a 64-bit length. */
static constexpr uint64_t STORAGE_HEADER_BYTES{4 + 8};
/** Bytes a raw block read takes with the storage header in one read: blocks up to this size less
 *  the header come with it. */
static constexpr size_t RAW_READ_AHEAD{4096};
/** Bytes an undo record takes besides its undo data: the storage header and the checksum. */
static constexpr uint64_t UNDO_DATA_DISK_OVERHEAD{STORAGE_HEADER_BYTES + 32};
/** A block file is left once the next record would take it to this size (or beyond). */
static constexpr uint64_t MAX_BLOCKFILE_SIZE{128 * 1024 * 1024};
static constexpr uint64_t MAX_BLOCKFILE_SIZE_FAST_PRUNE{64 * 1024};
/** Bytes gathered before a record's serialized form goes to its file. */
static constexpr size_t BLOCK_RECORD_WRITE_BUFFER{64 * 1024};

/** A prune target that prunes only on request. */
static constexpr uint64_t PRUNE_TARGET_MANUAL_ONLY{std::numeric_limits<uint64_t>::max()};
/** The smallest automatic prune target, and the smallest share of it each chainstate gets: 550 MiB. */
static constexpr uint64_t MIN_PRUNE_TARGET_BYTES{550ULL * 1024 * 1024};
/** Blocks kept on each side of a prune lock's range. */
static constexpr uint64_t PRUNE_LOCK_MARGIN{10};
/** Kept free below the target by automatic pruning: one block-file chunk and one undo-file chunk,
 *  also with -fastprune, so that passes stay infrequent. */
static constexpr uint64_t PRUNE_BUFFER_BYTES{BLOCKFILE_CHUNK_SIZE + UNDOFILE_CHUNK_SIZE};
/** Extra room automatic pruning leaves during initial download per block the tip lags the best header. */
static constexpr uint64_t PRUNE_IBD_BYTES_PER_BLOCK{1'000'000};

/** Orders entries by chain work ascending; among equal work the larger sequence id, then the
 *  higher address, comes first. */
bool CompareBlockIndexByWork(const CBlockIndex* pa, const CBlockIndex* pb);
/** Orders entries by height ascending. */
bool CompareBlockIndexByHeight(const CBlockIndex* pa, const CBlockIndex* pb);

namespace node {

/** Hashes a block id by its first 8 bytes, which are already uniformly spread. */
struct BlockHasher {
    size_t operator()(const uint256& hash) const { return static_cast<size_t>(hash.GetUint64(0)); }
};

using BlockMap = std::unordered_map<uint256, CBlockIndex, BlockHasher>;

/** Which write cursor a block uses: blocks below the snapshot base height, or those at or above it. */
enum class BlockfileType : uint8_t {
    NORMAL = 0,
    ASSUMED = 1,
    NUM_TYPES = 2,
};
/** Writes "normal" or "assumed"; any other value fails the stream and writes nothing. */
std::ostream& operator<<(std::ostream& os, const BlockfileType& type);

/** The file being appended for one kind of block. */
struct BlockfileCursor {
    int32_t file_num{0};
    //! Highest height whose undo data went to the rev file of file_num since the cursor got there.
    int32_t undo_height{0};

    std::string ToString() const;
};

/** How reading a stored block back ended. */
enum class BlockReadStatus : uint8_t {
    OK,
    //! Nothing to read: no data recorded, its file missing or the read itself failing.
    UNREADABLE,
    //! The file holds bytes where the block lies that are not that block: damaged on disk.
    DAMAGED,
};

/** What a checked read of an index entry's block needs of the entry, copied under cs_main: a caller
 *  that holds the lock anyway takes it here rather than again for the read. */
struct StoredBlockRef {
    //! The null position when the entry has no data.
    FlatFilePos pos{};
    uint256 hash{};
    CBlockHeader header{};
    int height{0};
};

/**
 * Why undo data cannot be that of the block at `height`, or nothing when it may be. The data must
 * hold one record per transaction after the coinbase and one coin per input, and each coin must be
 * one the block could spend: of a value in range, created at or below the block's height (at its
 * height only as the very output of an earlier transaction of the block that the input names), a
 * coinbase output only once mature, and, under the witness rules, of a script that the input's script
 * and witness can spend (a witness program with an empty input script; a witness only for a witness
 * program, wrapped in a script hash by a single push, or a post-quantum script). The coins each
 * transaction spends must pay for its outputs, and the fees of the block must stay within the money
 * range. Coins of the old form, without a height, are checked for value and script only.
 */
std::optional<std::string> UndoMisfit(const CBlock& block, const CBlockUndo& undo, int32_t height, bool witness_rules);

/**
 * The checks of UndoMisfit one transaction at a time, for a reader that walks the block anyway (a
 * disconnect, which checks each transaction's coins as it puts them back): the caller checks that
 * there is one record per transaction after the coinbase first. The block must outlive this.
 */
class UndoFit
{
public:
    UndoFit(const CBlock& block, int32_t height, bool witness_rules);
    /** Why the coins of the record cannot be the ones transaction i of the block spent, or nothing;
     *  the fee is added to the block's, which must stay within the money range. */
    std::optional<std::string> Transaction(size_t i, const CTxUndo& undo);
    /** Whether the record fits on the common path alone, adding the fee: every coin below the block's
     *  height, spent as its script asks without a wrapped or post-quantum witness, the values in range and
     *  paying for the outputs. False says nothing yet: Transaction then decides, and says why. */
    bool Plain(size_t i, const CTxUndo& undo);

private:
    const CBlock& m_block;
    const int32_t m_height;
    const bool m_witness_rules;
    CAmount m_fees{0};
    //! The block's transactions after the coinbase by id, sorted once a coin claims to come from one.
    std::vector<std::pair<Txid, size_t>> m_own;

    /** The whole check of Transaction, with the reason of a misfit. */
    std::optional<std::string> Explained(size_t i, const CTxUndo& undo);
    /** Output prevout.n of the transaction of the block before index `before` that prevout names, or null. */
    const CTxOut* OwnOutput(const COutPoint& prevout, size_t before);
};

/** What a block manager is built from. */
struct BlockManagerOptions {
    const CChainParams& chainparams;
    bool use_xor{DEFAULT_XOR_BLOCKSDIR};
    uint64_t prune_target_bytes{0};
    //! Target while in initial download; with its top bit set the ordinary target applies.
    uint64_t initial_sync_prune_target_bytes{std::numeric_limits<uint64_t>::max()};
    bool fast_prune{false};
    fs::path blocks_dir;
    kernel::Notifications& notifications;
    DBParams block_tree_db;
};

/** The blocks directory's key cannot be used: its file is missing while the block files are
 *  obfuscated, cannot be read, is cut short, or does not fit the block files. The text names the file
 *  and how to recover. */
class BlocksDirKeyError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/**
 * The blocks directory's 8-byte XOR key: the one stored in xor.dat, or a new one (random for a new
 * directory with use_xor, else zero) stored durably before any block file can exist. A key, stored
 * or zero for a directory whose xor.dat is missing, is used only when the block files read with it
 * (a block file holding data begins with, or near its start holds, a record whose block takes
 * exactly the length the record states); otherwise BlocksDirKeyError, and no key file is written.
 * The check runs at every start, -reindex and -reindex-chainstate included, before anything in the
 * blocks directory is removed or rewritten. Throws std::runtime_error (or a file-system error) on every other failure.
 */
Obfuscation InitBlocksdirXorKey(const BlockManagerOptions& opts);

/** Name of the temporary a new key is written to before it is renamed to xor.dat. */
inline constexpr const char* XOR_KEY_TEMP_NAME{".xor.dat.tmp"};

/**
 * The node's store of blocks and of the block index: the in-memory index of every known header,
 * its database, the block and undo files with their statistics and write cursors, and pruning.
 *
 * cs_main guards the index and its entries, the dirty entries, the unlinked blocks, the snapshot
 * height and m_have_pruned; cs_LastBlockFile (always taken after cs_main) guards the file
 * statistics, the cursors and the dirty file set.
 */
class BlockManager
{
public:
    using Options = BlockManagerOptions;

    /** Holds the blocks directory open, sets up its key and opens the block tree database; a wipe
     *  (a reindex) also writes the reindex marker and, when pruning, removes the files a reindex cannot
     *  use. Throws the errors of all three. */
    BlockManager(const util::SignalInterrupt& interrupt, Options opts);
    ~BlockManager();
    BlockManager(const BlockManager&) = delete;
    BlockManager& operator=(const BlockManager&) = delete;

    mutable RecursiveMutex cs_LastBlockFile;

protected:
    std::vector<CBlockFileInfo> m_blockfile_info GUARDED_BY(cs_LastBlockFile);
    std::array<std::optional<BlockfileCursor>, static_cast<size_t>(BlockfileType::NUM_TYPES)> m_blockfile_cursors
        GUARDED_BY(cs_LastBlockFile){BlockfileCursor{}, std::nullopt};

    bool m_prune_check_pending{false};
    const bool m_prune_mode;

    //! The blocks directory as opened at construction, held open so that its identity stays its own:
    //! block and undo files are made, grown and synced only while the directory's path still names it.
    const HeldDirectory m_blocks_dir_held;
    //! Set once that check failed (and its fatal error was reported): every later write is refused.
    mutable std::atomic<bool> m_blocks_dir_lost{false};

    const Obfuscation m_xor_key;

public:
    std::set<CBlockIndex*> m_dirty_index_entries GUARDED_BY(cs_main);

protected:
    std::set<int> m_dirty_blockfiles GUARDED_BY(cs_LastBlockFile);

public:
    PruneLockMap m_named_prune_locks GUARDED_BY(cs_main);

protected:
    const Options m_opts;

    const FlatFileSeq m_block_file_seq;
    const FlatFileSeq m_undo_file_seq;

protected:
    const util::SignalInterrupt& m_interrupt;
    //! Synchronised internally; reads, which are const, record what they checked.
    mutable VerifiedWorkMemo m_work_memo;

    /**
     * Per undo file, by undo position, the entries that recorded undo data there: each record is
     * written once, for one entry, so a position two entries name is the record of at most one of
     * them. Filled at index load and by each undo write; an entry that lost its undo data since may
     * still be listed, so a lookup checks each entry it finds. 16 bytes per entry with undo data.
     */
    std::vector<std::vector<std::pair<uint64_t, const CBlockIndex*>>> m_undo_owners GUARDED_BY(cs_main);
    /** Lists the entry, which has undo data, under its position. */
    void AddUndoOwner(const CBlockIndex& entry) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Another entry with undo data at the entry's undo position, or null. */
    const CBlockIndex* OtherUndoOwner(const CBlockIndex& entry) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /**
     * Files kept open from one record to the next instead of being opened per record: the block file
     * last read (shared by concurrent reads, which name their offsets) and the block and undo files
     * being appended. An appended file is closed when it is finalized, and every handle of a file is
     * dropped before the file is deleted. Lock order: cs_main, cs_LastBlockFile, then this lock.
     */
    mutable Mutex m_open_files_mutex;
    mutable std::shared_ptr<const SharedReadFile> m_block_reader GUARDED_BY(m_open_files_mutex);
    mutable std::optional<std::pair<int, AutoFile>> m_block_append GUARDED_BY(m_open_files_mutex);
    mutable std::optional<std::pair<int, AutoFile>> m_undo_append GUARDED_BY(m_open_files_mutex);
    //! Counts the closings, so that a reader opened while files were deleted is not kept.
    mutable uint64_t m_open_files_closings GUARDED_BY(m_open_files_mutex){0};

    /** ReadRawBlock by position, saying why it failed. */
    BlockReadStatus ReadRawBlockAt(std::vector<std::byte>& bytes, const FlatFilePos& pos, bool low_priority) const;
    /** Whether a record whose storage header states `stated` block bytes holds a block that took
     *  `used` of them: exactly all (logged otherwise). */
    bool RecordHoldsBlock(size_t stated, size_t used, const FlatFilePos& pos) const;
    /** A header stored at pos checked for its proof of work, the signet solution of its block (which
     *  must be given on signet) and, when given, its id; the work and the id are taken as checked for
     *  entry_header, a header equal to that of the index entry of expected_hash. */
    BlockReadStatus CheckStoredHeader(const CBlockHeader& header, const CBlock* block, const FlatFilePos& pos,
                                      const std::optional<uint256>& expected_hash, bool entry_header = false) const;
    /** The block in bytes read from pos, which it must take whole. */
    BlockReadStatus DecodeStoredBlock(CBlock& block, std::span<const std::byte> bytes, const FlatFilePos& pos) const;
    /** The same without building the block: its header, its transactions' ids and what the witness
     *  commitment check reads of its coinbase (pointing into bytes). A header stored in exactly
     *  expected_header's form is taken from it, not decoded. */
    BlockReadStatus ReadStoredIds(WireBlock& wire, CoinbaseWitness& coinbase, std::span<const std::byte> bytes, const FlatFilePos& pos,
                                  const CBlockHeader& expected_header) const;
    /** The checked read of an index entry's block: decoded into block when given, its bytes in raw
     *  when given (one of them at least). */
    BlockReadStatus ReadIndexedBlock(CBlock* block, std::vector<std::byte>* raw, const StoredBlockRef& stored, bool low_priority) const;

    /** The reader of block file n, opened when the cached one is of another file; null when the
     *  file cannot be opened (logged). */
    std::shared_ptr<const SharedReadFile> BlockFileReader(int file_num) const LOCKS_EXCLUDED(m_open_files_mutex);
    /** The open file of `append` positioned at pos, reopened when it is another file; null when
     *  the file cannot be opened (logged). */
    AutoFile* AppendFile(std::optional<std::pair<int, AutoFile>>& append, const FlatFileSeq& seq, const FlatFilePos& pos)
        EXCLUSIVE_LOCKS_REQUIRED(m_open_files_mutex);
    /** Drops the handles of the files (closing those no read still uses): before they are finalized
     *  or deleted. */
    void CloseOpenFiles(const std::set<int>& files, bool block_files, bool undo_files) const LOCKS_EXCLUDED(m_open_files_mutex);

public:
    std::atomic<bool> m_importing{false};
    //! False while a reindex has not finished: some blocks in the files are not in the index yet.
    std::atomic<bool> m_files_indexed{true};

    BlockMap m_block_index GUARDED_BY(cs_main);
    std::optional<int32_t> m_snapshot_height GUARDED_BY(cs_main);

    std::multimap<CBlockIndex*, CBlockIndex*> m_unlinked_blocks GUARDED_BY(cs_main);

    std::unique_ptr<kernel::BlockTreeDB> m_tree_db GUARDED_BY(cs_main);

    bool m_have_pruned GUARDED_BY(cs_main){false};

    /** Removes every rev file and every blk file after the first gap in the numbering from 0. */
    void CleanupBlockRevFiles() const;

    CBlockIndex* LookupBlockIndex(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    const CBlockIndex* LookupBlockIndex(const uint256& hash) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** The entry of the id, created empty (phashBlock set) when absent; null for the zero id. */
    CBlockIndex* EntryForHash(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** The entry of the header, added (with a parent when known, and marked dirty) when absent.
     *  best_header moves to a new entry with more chain work. */
    CBlockIndex* AddToBlockIndex(const CBlockHeader& block, CBlockIndex*& best_header) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    std::vector<CBlockIndex*> AllBlockIndexEntries() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Records (parent, entry) unless that pair is there already. */
    void AddUnlinkedBlock(CBlockIndex* entry) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /**
     * Makes a block whose stored copy cannot be read back look as if it had never arrived, so that it
     * is downloaded again and the stored blocks built on it wait for it: the entry loses its data and
     * undo flags, its transaction count and any validity above the tree; each descendant loses its
     * chain transaction count and any validity above the transactions, and those with data wait as
     * unlinked blocks. All of them are written with the next index write. Returns the descendants.
     * The entry must not be in any active chain.
     */
    std::vector<CBlockIndex*> SetBlockDataAside(CBlockIndex& entry) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    using UnlinkedRange = std::pair<std::multimap<CBlockIndex*, CBlockIndex*>::iterator, std::multimap<CBlockIndex*, CBlockIndex*>::iterator>;
    UnlinkedRange UnlinkedBlocksEqualRange(CBlockIndex* parent) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
    {
        return m_unlinked_blocks.equal_range(parent);
    }

    /** The oldest entry reached from upper through ancestors that all have the status mask, stopping
     *  at lower when given (lower must be an ancestor of upper). upper must have the mask. */
    const CBlockIndex* GetFirstBlock(const CBlockIndex& upper, uint32_t status_mask, const CBlockIndex* lower = nullptr) const
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Whether every block from upper down to lower has its data. */
    bool HasBlockDataDownTo(const CBlockIndex& upper, const CBlockIndex& lower) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** The highest checkpoint whose block is in the index, or null. */
    CBlockIndex* FindLastCheckpointIndex(const CheckpointMap& checkpoints) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    bool PruneLockExists(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(cs_main)
    {
        return m_named_prune_locks.contains(name);
    }

    BlockfileType BlockfileTypeAt(int32_t height) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Loads the entries and prune locks and derives chain work, chain transaction counts, maximum
     *  times, failure flags and skip links. False on an interrupt or bad data (logged). */
    bool LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** LoadBlockIndex, then the file statistics, the cursors, the pruned flag and the reindex marker;
     *  fails too when a block file with indexed data cannot be opened. */
    bool LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Syncs the block and undo files with changed statistics, then writes those statistics, the last
     *  file number, the dirty entries and the prune locks in one synced batch. */
    bool WriteBlockIndexDB() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    // Block files. The lock order is cs_main, then cs_LastBlockFile; file reads and writes run
    // outside cs_LastBlockFile. Readers take no storage lock: appends only ever go beyond the data
    // a stored position names.

    /** The block file of pos (created when missing and not read_only), keyed by the blocks-directory
     *  key from pos's offset; an AutoFile without a file on failure (logged). */
    AutoFile OpenBlockFile(const FlatFilePos& pos, bool fReadOnly = false) const;

    /**
     * Chooses where a record of nAddSize bytes (storage header included) goes, leaving the current
     * file (finalizing it) when the record would take it to its size limit, and counts the block
     * into that file's statistics. The null position after a fatal error (out of disk space, an
     * impossible size).
     */
    FlatFilePos FindNextBlockPos(uint64_t nAddSize, uint32_t nHeight, uint64_t nTime) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Appends the block with witness data; the position of its data (12 bytes past the record's
     *  start), or the null position after a fatal error. A failing write throws a stream error. */
    FlatFilePos WriteBlock(const CBlock& block, int nHeight) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Counts a block that already lies at pos (its data position) in a block file. */
    void UpdateBlockInfo(const CBlock& block, unsigned int nHeight, const FlatFilePos& pos) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /**
     * The stored bytes of the record whose data lies at pos, after checking the record's message
     * start and that its length fits in the file; not that they are a block (what the node gives out
     * is read by entry, below). With low_priority the calling thread reads at the idle I/O class.
     * False (logged) on any failure; never throws.
     */
    bool ReadRawBlock(std::vector<std::byte>& block, const FlatFilePos& pos, bool low_priority = false) const;

    /** The block at pos, which must take exactly the length its record states, checked for its proof
     *  of work (and signet solution) and, when given, for its id. False (logged) on any failure;
     *  never throws. */
    bool ReadBlock(CBlock& block, const FlatFilePos& pos, const std::optional<uint256>& expected_hash = {},
                   bool low_priority = false) const;

    /**
     * The block of an index entry, checked to be that block before anyone uses it: its record holds
     * exactly the block, the stored header is the entry's (its id and every field), and the
     * transactions match its merkle root and, where
     * the block has one, its witness commitment (which also sets the block's checked-root marks, so
     * that validation does not compute them again). A failure says in status whether there was
     * nothing to read or the bytes are damaged; damage is logged with the block and its file.
     */
    bool ReadBlock(CBlock& block, const CBlockIndex& index, bool low_priority = false, BlockReadStatus* status = nullptr) const;

    /** The stored bytes of an index entry's block after the checks of ReadBlock by entry, for callers
     *  that pass the block on as it lies on disk: made on the bytes where they lie, without building
     *  the block. */
    bool ReadRawBlock(std::vector<std::byte>& bytes, const CBlockIndex& index, bool low_priority = false,
                      BlockReadStatus* status = nullptr) const;
    /** The same for the entry that `stored` was taken from. */
    bool ReadRawBlock(std::vector<std::byte>& bytes, const StoredBlockRef& stored, bool low_priority = false,
                      BlockReadStatus* status = nullptr) const;
    /** What a checked read of the entry's block needs of it. */
    StoredBlockRef StoredBlockOf(const CBlockIndex& index) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Syncs block file n (finalize: cut to its used size first) and, unless only the block file is
     *  finalized, undo file n (finalize_undo: cut too). True when every flush succeeded. */
    bool FlushBlockFile(int blockfile_num, bool fFinalize = false, bool finalize_undo = false);

    /** Syncs the files of the cursor that blocks at tip_height use; true when there is none. */
    bool FlushCursorBlockFile(int tip_height) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /**
     * Whether the blocks directory is still the one this block manager opened: not moved, removed,
     * replaced or unmounted since (its path would then lead elsewhere, and files made there would hold
     * blocks after a hole, or be lost). Asked before a block or undo file is opened by name to be
     * made, grown or synced, and at each flush of the chainstate. The first failure reports a fatal
     * error naming the directory, before any block index entry can point at data not there; from then
     * on every write is refused without another report. Safe from any thread.
     */
    bool BlocksDirIntact() const;
    /** Whether BlocksDirIntact has failed: a write that fails since only follows from it. */
    bool BlocksDirLost() const { return m_blocks_dir_lost.load(); }

    /** The path of the block file that holds pos (blkNNNNN.dat in the blocks directory). */
    fs::path BlockFileName(const FlatFilePos& pos) const;
    /** The path of the undo file that holds pos (revNNNNN.dat in the blocks directory). */
    fs::path UndoFileName(const FlatFilePos& pos) const;

    /**
     * Where blocks stored after the last write of the block index may lie, ascending: in the file of
     * each write cursor and in the last recorded file from its recorded used size, then in every block
     * file on disk beyond the recorded ones from its start. Only positions where something was
     * written are listed (pre-allocated space reads as unwritten).
     */
    std::vector<FlatFilePos> UnflushedTailStarts() const;

    /** Cuts block file n to its used size (to nothing when it has no statistics), so that the next
     *  block written there ends the file instead of landing before damaged or torn records; synced.
     *  False (logged) on failure. */
    bool CutBlockFileToUsedSize(int n);

    /**
     * At the end of a reindex pass: every block file that holds written (non-zero) bytes past its used
     * size, or that the pass never read (one after a gap in the numbers), counts as used up to its end,
     * so that new blocks go after bytes in which the pass found no block instead of over them. Logged
     * per file.
     */
    void KeepBytesNotReindexed() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Whether bytes read through the blocks-directory key from file offset `offset` lie in space never
     *  written: zero bytes on disk, which is what pre-allocation leaves. True for no bytes. */
    bool IsUnwrittenSpace(std::span<const std::byte> bytes, uint64_t offset) const;

    /** The statistics of file n, or null; valid until the statistics grow. */
    CBlockFileInfo* BlockFileInfoAt(int n);
    /** A copy of the statistics of file n taken under the file lock, or none; safe while blocks are written. */
    std::optional<CBlockFileInfo> BlockFileInfoCopy(int n) const;

    /** Whether the entry's data was there once and has been pruned away. */
    bool BlockDataMissing(const CBlockIndex& index) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    // Undo files.

    AutoFile OpenUndoFile(const FlatFilePos& pos, bool fReadOnly = false) const;

    /** Reserves nAddSize bytes at the end of undo file nFile and sets pos to them; false after the
     *  fatal error of a full disk (reported in state). */
    bool FindUndoPos(BlockValidationState& state, int nFile, FlatFilePos& pos, uint64_t nAddSize);

    /**
     * Stores the undo data of a connected block in the undo file of its block file, bound to its
     * parent by a checksum, and records the position in the entry. True when the data is on disk
     * (or was already: an entry whose record another entry names too gets a fresh one); false after
     * a fatal error (reported in state).
     */
    bool WriteBlockUndo(const CBlockUndo& blockundo, BlockValidationState& state, CBlockIndex& block) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /**
     * The undo data of an entry, checked against its checksum and to be the entry's own record: the
     * checksum binds a record only to the parent, so a record that another entry names too (a sibling's,
     * or the entry's own named by a sibling) is damage to the block index, never taken for either
     * block's. False (logged) on any failure; never throws.
     */
    bool ReadBlockUndo(CBlockUndo& blockundo, const CBlockIndex& index) const;
    /** ReadBlockUndo, then checked to fit the entry's block (UndoMisfit): undo data that does not is
     *  damage, logged naming the block, its undo file and why. For every reader that has the block. */
    bool ReadBlockUndo(CBlockUndo& blockundo, const CBlockIndex& index, const CBlock& block) const;
    /** Whether the entry's block is held to the witness rules: no script-flag exception says otherwise. */
    bool WitnessRulesApply(const CBlockIndex& index) const;
    /** Logs that undo data does not fit the entry's block, as damage naming the block, its undo file and why. */
    void LogUndoMisfit(const CBlockIndex& index, const std::string& why) const;

    /** Syncs undo file n up to its used size (finalize: cut it there first). */
    bool FlushUndoFile(int block_file, bool finalize = false);

    // Pruning.

    /** Whether a prune target is set (automatic or on request only). */
    bool IsPruneMode() const { return m_prune_mode; }
    /** Asks the next flush to look for files to prune automatically. */
    void SetPruneCheckPending(bool pending) { m_prune_check_pending = pending; }
    bool PruneCheckPending() const { return m_prune_check_pending; }

    /** The automatic byte target of one chainstate: the target shared among the chainstates (at
     *  least 550 MiB each), adjusted by the initial-sync target while in initial download. */
    uint64_t PruneTargetForChainstate(Chainstate& chainstate, ChainstateManager& chainman) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Bytes of all block and undo files, from the file statistics. */
    uint64_t CurrentUsageBytes() const;

    /**
     * Adds to files the numbers of the oldest block files to delete so that usage falls below the
     * chainstate's target with room to spare, never touching the newest 288 blocks, blocks the coins
     * on disk may still need, prune-locked heights or the files being written; marks them pruned.
     */
    void FindFilesToPrune(std::set<int>& files, int last_prune, Chainstate& chainstate, ChainstateManager& chainman)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Adds the block files that lie wholly at or below the height (within the same limits); marks
     *  them pruned. A height of 0 selects nothing. */
    void FindFilesToPruneManual(std::set<int>& files, int manual_prune_height, Chainstate& chainstate, ChainstateManager& chainman)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /**
     * Whether a pass up to last_prune (on request, or automatic to the target) would take files that
     * hold blocks above the coins the chainstate has on disk. The passes leave such files alone, as
     * a start replays the blocks above those coins; the flush writes the coins first when this is
     * true, so that the pass that follows works from the current chain. Logs nothing.
     */
    bool PruneWaitsForCoins(int last_prune, bool manual, Chainstate& chainstate, ChainstateManager& chainman)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Forgets file n in memory: entries lose their data and undo positions, its statistics reset. */
    void MarkBlockFilePruned(int file_number) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Whether a prune lock protects the heights the file holds (with PRUNE_LOCK_MARGIN around each lock). */
    bool DoPruneLocksForbidPruning(const CBlockFileInfo& info) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

private:
    /** What an automatic pass prunes towards: the chainstate's target, and the room it leaves below
     *  it (the buffer, plus during initial download an allowance per block still to come). */
    struct PruneBudget {
        uint64_t target;
        uint64_t room;
    };
    /** None when the chainstate is not pruned automatically now: no chain, no target, or a chain not
     *  above the prune-start height. */
    std::optional<PruneBudget> AutomaticPruneBudget(Chainstate& chainstate, ChainstateManager& chainman)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /**
     * The files a pass takes among the heights min_height..max_height, lowest number first: those
     * that hold data, lie below the files being written and that no prune lock protects; with a
     * budget only while usage, less what the files taken hold, with the room is not below the target.
     * Marks nothing; log_locks writes the debug line of a protecting lock.
     */
    std::vector<int> PrunableFiles(int min_height, int max_height, const PruneBudget* budget, uint64_t& usage, bool log_locks) const
        EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_LastBlockFile);
    /** A prune lock (name and range) that protects the file, or null. */
    const PruneLockMap::value_type* ProtectingPruneLock(const CBlockFileInfo& info) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

public:

    /** Deletes the blk and rev files of the numbers, in ascending order; errors are ignored. */
    void UnlinkPrunedFiles(const std::set<int>& files) const;

    /** At start, after a prune: deletes the files whose statistics are empty (an unlink that an
     *  interruption left undone). */
    void RemoveLeftoverPrunedFiles() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Sets a prune lock; with sync a lock that is not temporary is written at once, synced. False (logged)
     *  on a database failure, the table then unchanged. */
    bool UpdatePruneLock(const std::string& name, const PruneLockInfo& info, bool sync = false) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Removes a prune lock and its record; false (logged) on a database failure. */
    bool DeletePruneLock(const std::string& name) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Headers whose work was found valid. Block reads and index loading answer from it, and
     *  validation passes it to its own proof-of-work checks, so one header is digested once. */
    VerifiedWorkMemo& WorkMemo() const { return m_work_memo; }

    const Options& GetOptions() const { return m_opts; }
    const Obfuscation& XorKey() const { return m_xor_key; }
    const FlatFileSeq& BlockFileSeq() const { return m_block_file_seq; }
    const FlatFileSeq& UndoFileSeq() const { return m_undo_file_seq; }
    std::optional<BlockfileCursor> GetCursor(BlockfileType type) const
    {
        LOCK(cs_LastBlockFile);
        return m_blockfile_cursors[static_cast<size_t>(type)];
    }
    /** A copy of the statistics of every file. */
    std::vector<CBlockFileInfo> BlockFileInfos() const
    {
        LOCK(cs_LastBlockFile);
        return m_blockfile_info;
    }
};

/** Sets m_importing for its lifetime; a second import while one runs is a broken invariant. */
class ImportingNow
{
    std::atomic<bool>& m_importing;

public:
    explicit ImportingNow(std::atomic<bool>& importing);
    ~ImportingNow();
    ImportingNow(const ImportingNow&) = delete;
    ImportingNow& operator=(const ImportingNow&) = delete;
};

/**
 * The start-up import: when a reindex is pending, every block file from blk00000.dat up to the first
 * missing or unopenable one (blocks stored before their parents are taken once the parent is read);
 * then the given files; then best-chain activation of every chainstate. Returns early on an
 * interrupt (a pending reindex then resumes at the next start); a failed activation is a fatal error.
 */
void ImportBlocks(ChainstateManager& chainman, std::span<const fs::path> import_paths);

} // namespace node

#endif // TARNWICK_NODE_BLOCKSTORAGE_H
