// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/blockstorage.h>

#include <consensus/work/kind.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <pow.h>
#include <random.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/syserror.h>
#include <util/translation.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <system_error>

bool CompareBlockIndexByWork(const CBlockIndex* pa, const CBlockIndex* pb)
{
    if (pa->nChainWork != pb->nChainWork) return pa->nChainWork < pb->nChainWork;
    if (pa->nSequenceId != pb->nSequenceId) return pa->nSequenceId > pb->nSequenceId;
    // Distinct entries must never compare equal; their addresses are stable for their lifetime.
    return std::greater<const CBlockIndex*>{}(pa, pb);
}

bool CompareBlockIndexByHeight(const CBlockIndex* pa, const CBlockIndex* pb)
{
    return pa->nHeight < pb->nHeight;
}

namespace node {

std::ostream& operator<<(std::ostream& os, const BlockfileType& type)
{
    switch (type) {
    case BlockfileType::NORMAL: return os << "normal";
    case BlockfileType::ASSUMED: return os << "assumed";
    default: break;
    }
    os.setstate(std::ios_base::failbit);
    return os;
}

std::string BlockfileCursor::ToString() const
{
    return strprintf("BlockfileCursor(file_num=%d, undo_height=%d)", file_num, undo_height);
}

namespace {

/** A directory is new while it holds nothing but regular files whose names begin with a dot. */
bool IsNewBlocksDir(const fs::path& dir)
{
    for (const fs::directory_entry& entry : fs::directory_iterator{dir}) {
        const std::string name = fs::PathToString(entry.path().filename());
        if (name.empty() || name[0] != '.' || !fs::is_regular_file(entry.status())) return false;
    }
    return true;
}

/** Writes the key to xor.dat durably: a dot-named temporary, synced, renamed over the final name, and
 *  the directory synced. A kill at any point leaves either no xor.dat or a complete one. */
void StoreXorKey(const fs::path& dir, const fs::path& key_path, const Obfuscation& key)
{
    const fs::path tmp_path = dir / XOR_KEY_TEMP_NAME;
    {
        AutoFile file{fsbridge::fopen(tmp_path, "wbx")};
        file << key.KeyBytes();
        if (!file.Commit()) {
            throw std::runtime_error(strprintf("Error syncing XOR key file %s: %s", fs::PathToString(tmp_path), SystemErrorText(errno)));
        }
        if (file.fclose() != 0) {
            throw std::runtime_error(strprintf("Error closing XOR key file %s: %s", fs::PathToString(tmp_path), SystemErrorText(errno)));
        }
    }
    if (!RenameOver(tmp_path, key_path)) {
        throw std::runtime_error(strprintf("Error renaming XOR key file %s to %s", fs::PathToString(tmp_path), fs::PathToString(key_path)));
    }
    SyncDirectory(dir);
}

} // namespace

Obfuscation InitBlocksdirXorKey(const BlockManagerOptions& opts)
{
    const fs::path& dir = opts.blocks_dir;
    // A temporary left by a start that was killed while storing a new key holds nothing of value:
    // no block file was written with that key, as xor.dat is durable before the first one exists.
    const fs::path tmp_path = dir / XOR_KEY_TEMP_NAME;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(tmp_path, ec))) fs::remove(tmp_path);

    std::array<std::byte, Obfuscation::KEY_SIZE> key_bytes{};
    if (opts.use_xor && IsNewBlocksDir(dir)) {
        FastRandomContext rng{};
        rng.FillBytes(std::span{key_bytes});
    }

    const fs::path key_path = dir / "xor.dat";
    if (fs::exists(key_path)) {
        // A stored key always wins.
        AutoFile file{fsbridge::fopen(key_path, "rb")};
        file.read(std::span{key_bytes});
    } else {
        StoreXorKey(dir, key_path, Obfuscation{std::span<const std::byte, Obfuscation::KEY_SIZE>{key_bytes}});
    }
    const Obfuscation key{std::span<const std::byte, Obfuscation::KEY_SIZE>{key_bytes}};

    if (!opts.use_xor && key) {
        throw std::runtime_error{strprintf(
            "The blocksdir XOR-key can not be disabled when a random key was already stored! Stored key: '%s', stored path: '%s'.",
            key.HexKey(), fs::PathToString(key_path))};
    }
    LogInfo("Using obfuscation key for blocksdir *.dat files (%s): '%s'\n", fs::PathToString(dir), key.HexKey());
    return key;
}

BlockManager::BlockManager(const util::SignalInterrupt& interrupt, Options opts)
    : m_prune_mode{opts.prune_target_bytes != 0},
      m_xor_key{InitBlocksdirXorKey(opts)},
      m_opts{std::move(opts)},
      m_block_file_seq{m_opts.blocks_dir, "blk", m_opts.fast_prune ? BLOCKFILE_CHUNK_SIZE_FAST_PRUNE : BLOCKFILE_CHUNK_SIZE},
      m_undo_file_seq{m_opts.blocks_dir, "rev", UNDOFILE_CHUNK_SIZE},
      m_interrupt{interrupt}
{
    LOCK(cs_main);
    m_tree_db = std::make_unique<kernel::BlockTreeDB>(m_opts.block_tree_db);
    if (m_opts.block_tree_db.wipe_existing) {
        (void)m_tree_db->WriteReindexMarker(true);
        m_files_indexed = false;
        if (m_prune_mode) CleanupBlockRevFiles();
    }
}

BlockManager::~BlockManager() = default;

void BlockManager::CleanupBlockRevFiles() const
{
    LogInfo("Removing unusable blk?????.dat and rev?????.dat files for -reindex with -prune\n");
    std::map<std::string, fs::path> block_files;
    for (const fs::directory_entry& entry : fs::directory_iterator{m_opts.blocks_dir}) {
        const std::string name = fs::PathToString(entry.path().filename());
        if (!fs::is_regular_file(entry.status()) || name.size() != 12 || name.substr(8) != ".dat") continue;
        if (name.starts_with("blk")) {
            block_files[name.substr(3, 5)] = entry.path();
        } else if (name.starts_with("rev")) {
            fs::remove(entry.path());
        }
    }
    // Keep the unbroken run blk00000, blk00001, ...; a reindex cannot use anything after a gap.
    int contiguous{0};
    for (const auto& [key, path] : block_files) {
        if (AtoiSaturating<int>(key) == contiguous) {
            ++contiguous;
            continue;
        }
        fs::remove(path);
    }
}

CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash)
{
    AssertLockHeld(cs_main);
    const auto it = m_block_index.find(hash);
    return it == m_block_index.end() ? nullptr : &it->second;
}

const CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash) const
{
    AssertLockHeld(cs_main);
    const auto it = m_block_index.find(hash);
    return it == m_block_index.end() ? nullptr : &it->second;
}

CBlockIndex* BlockManager::EntryForHash(const uint256& hash)
{
    AssertLockHeld(cs_main);
    if (hash.IsNull()) return nullptr;
    const auto [it, inserted] = m_block_index.try_emplace(hash);
    if (inserted) it->second.phashBlock = &it->first;
    return &it->second;
}

CBlockIndex* BlockManager::AddToBlockIndex(const CBlockHeader& block, CBlockIndex*& best_header)
{
    AssertLockHeld(cs_main);
    const uint256 hash = GetBlockIdentity(block);
    if (CBlockIndex* existing = LookupBlockIndex(hash)) return existing;

    const auto [it, inserted] = m_block_index.try_emplace(hash, block);
    CBlockIndex* entry = &it->second;
    entry->phashBlock = &it->first;
    entry->nSequenceId = SEQ_ID_INIT_FROM_DISK;

    if (CBlockIndex* parent = LookupBlockIndex(block.hashPrevBlock)) {
        entry->pprev = parent;
        entry->nHeight = parent->nHeight + 1;
        entry->LinkSkip();
    }
    const Consensus::Params& params = m_opts.chainparams.GetConsensus();
    entry->nWorkScale = NextWorkScale(entry->pprev, params);
    if (params.fAllowMinDifficultyBlocks) {
        if (const std::optional<uint8_t> kind = WorkKindIndexOf(block, params)) {
            if (const std::optional<arith_uint256> scale = ScaleFromBits(block.nBits, *kind, params)) entry->nWorkScale = *scale;
        }
    }
    entry->nMaxChainTime = entry->pprev ? std::max(entry->pprev->nMaxChainTime, entry->nTime) : entry->nTime;
    entry->nChainWork = (entry->pprev ? entry->pprev->nChainWork : arith_uint256{0}) + BlockIndexWork(*entry);
    entry->RaiseValidity(BLOCK_VALID_TREE);
    if (best_header == nullptr || best_header->nChainWork < entry->nChainWork) best_header = entry;

    m_dirty_index_entries.insert(entry);
    return entry;
}

std::vector<CBlockIndex*> BlockManager::AllBlockIndexEntries()
{
    AssertLockHeld(cs_main);
    std::vector<CBlockIndex*> entries;
    entries.reserve(m_block_index.size());
    for (auto& [hash, entry] : m_block_index) entries.push_back(&entry);
    return entries;
}

void BlockManager::AddUnlinkedBlock(CBlockIndex* entry)
{
    AssertLockHeld(cs_main);
    const auto [first, last] = m_unlinked_blocks.equal_range(entry->pprev);
    for (auto it = first; it != last; ++it) {
        if (it->second == entry) return;
    }
    m_unlinked_blocks.emplace_hint(last, entry->pprev, entry);
}

const CBlockIndex* BlockManager::GetFirstBlock(const CBlockIndex& upper, uint32_t status_mask, const CBlockIndex* lower) const
{
    AssertLockHeld(cs_main);
    Assert((upper.nStatus & status_mask) == status_mask);
    const CBlockIndex* current = &upper;
    while (current->pprev != nullptr && (current->pprev->nStatus & status_mask) == status_mask) {
        if (lower != nullptr) {
            if (current == lower) break;
            // lower must be an ancestor of upper.
            Assert(current->nHeight >= lower->nHeight);
        }
        current = current->pprev;
    }
    return current;
}

bool BlockManager::HasBlockDataDownTo(const CBlockIndex& upper, const CBlockIndex& lower) const
{
    if (!(upper.nStatus & BLOCK_HAVE_DATA)) return false;
    return GetFirstBlock(upper, BLOCK_HAVE_DATA, &lower) == &lower;
}

CBlockIndex* BlockManager::FindLastCheckpointIndex(const CheckpointMap& checkpoints)
{
    AssertLockHeld(cs_main);
    for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
        if (CBlockIndex* entry = LookupBlockIndex(it->second)) return entry;
    }
    return nullptr;
}

BlockfileType BlockManager::BlockfileTypeAt(int32_t height) const
{
    AssertLockHeld(cs_main);
    return (m_snapshot_height && height >= *m_snapshot_height) ? BlockfileType::ASSUMED : BlockfileType::NORMAL;
}

bool BlockManager::LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash)
{
    AssertLockHeld(cs_main);
    if (!m_tree_db->LoadBlockIndexGuts(
            m_opts.chainparams.GetConsensus(), [this](const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_main) { return EntryForHash(hash); },
            m_interrupt)) {
        return false;
    }
    if (!m_tree_db->LoadPruneLocks(m_named_prune_locks, m_interrupt)) return false;

    if (snapshot_blockhash) {
        const std::vector<AssumeutxoSnapshot>& snapshots = m_opts.chainparams.AssumeutxoData();
        const auto au = std::find_if(snapshots.begin(), snapshots.end(),
                                     [&](const AssumeutxoSnapshot& s) { return s.blockhash == *snapshot_blockhash; });
        if (au == snapshots.end()) {
            m_opts.notifications.fatalError(
                FormatBilingual(_("Assumeutxo data not found for the given blockhash '%s'."), snapshot_blockhash->ToString()));
            return false;
        }
        // The base block's count anchors every count above it; without the block the loaded data
        // do not fit together.
        CBlockIndex* base = LookupBlockIndex(*snapshot_blockhash);
        if (base == nullptr) {
            LogError("%s: snapshot base block %s is not in the block index\n", "LoadBlockIndex", snapshot_blockhash->ToString());
            return false;
        }
        m_snapshot_height = au->height;
        base->m_chain_tx_count = au->m_chain_tx_count;
        LogInfo("[snapshot] set m_chain_tx_count=%d for %s\n", au->m_chain_tx_count, snapshot_blockhash->ToString());
    } else {
        m_snapshot_height.reset();
    }
    Assert(m_snapshot_height.has_value() == snapshot_blockhash.has_value());

    std::vector<CBlockIndex*> sorted = AllBlockIndexEntries();
    std::sort(sorted.begin(), sorted.end(), CompareBlockIndexByHeight);

    const CBlockIndex* previous{nullptr};
    for (CBlockIndex* entry : sorted) {
        if (m_interrupt) return false;
        if (previous != nullptr && entry->nHeight > previous->nHeight + 1) {
            LogError("%s: block index is non-contiguous, index of height %d missing\n", "LoadBlockIndex", previous->nHeight + 1);
            return false;
        }
        previous = entry;
        entry->nChainWork = (entry->pprev ? entry->pprev->nChainWork : arith_uint256{0}) + BlockIndexWork(*entry);
        if (entry->pprev == nullptr) {
            entry->nMaxChainTime = entry->nTime;
            if (entry->nTx != 0) entry->m_chain_tx_count = entry->nTx;
            continue;
        }
        entry->nMaxChainTime = std::max(entry->pprev->nMaxChainTime, entry->nTime);
        if (entry->nTx != 0) {
            if (m_snapshot_height && entry->nHeight == *m_snapshot_height && entry->GetBlockHash() == *snapshot_blockhash) {
                Assert(entry->m_chain_tx_count > 0);
            } else if (entry->pprev->m_chain_tx_count != 0) {
                entry->m_chain_tx_count = entry->pprev->m_chain_tx_count + entry->nTx;
            } else {
                entry->m_chain_tx_count = 0;
                if (entry->nStatus & BLOCK_HAVE_DATA) AddUnlinkedBlock(entry);
            }
        }
        if (!(entry->nStatus & BLOCK_FAILED_MASK) && (entry->pprev->nStatus & BLOCK_FAILED_MASK)) {
            entry->nStatus |= BLOCK_FAILED_CHILD;
            m_dirty_index_entries.insert(entry);
        }
        entry->LinkSkip();
    }
    return true;
}

bool BlockManager::LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash)
{
    AssertLockHeld(cs_main);
    if (!LoadBlockIndex(snapshot_blockhash)) return false;

    int last_file{0};
    m_tree_db->ReadLastFileNumber(last_file);
    if (last_file < 0) {
        LogError("%s: invalid last block file number %d in the block index database\n", "LoadBlockIndexDB", last_file);
        return false;
    }
    {
        LOCK(cs_LastBlockFile);
        m_blockfile_info.resize(static_cast<size_t>(last_file) + 1);
        LogInfo("%s: last block file = %i\n", "LoadBlockIndexDB", last_file);
        for (int file = 0; file <= last_file; ++file) {
            m_tree_db->ReadFileInfo(file, m_blockfile_info[static_cast<size_t>(file)]);
        }
        LogInfo("%s: last block file info: %s\n", "LoadBlockIndexDB", m_blockfile_info[static_cast<size_t>(last_file)].ToString());
        for (int file = last_file; file < std::numeric_limits<int>::max();) {
            ++file;
            CBlockFileInfo info;
            if (!m_tree_db->ReadFileInfo(file, info)) break;
            m_blockfile_info.push_back(info);
        }
    }

    LogInfo("Checking all blk files are present...\n");
    std::set<int> files_with_data;
    for (const auto& [hash, entry] : m_block_index) {
        if (entry.nStatus & BLOCK_HAVE_DATA) files_with_data.insert(entry.nFile);
    }
    for (const int file : files_with_data) {
        std::FILE* f = m_block_file_seq.Open(FlatFilePos{file, 0}, /*read_only=*/true);
        if (f == nullptr) return false;
        std::fclose(f);
    }

    {
        LOCK(cs_LastBlockFile);
        for (size_t i = 0; i < m_blockfile_info.size(); ++i) {
            const BlockfileType type = BlockfileTypeAt(static_cast<int32_t>(m_blockfile_info[i].nHeightLast));
            m_blockfile_cursors[static_cast<size_t>(type)] = BlockfileCursor{static_cast<int32_t>(i), 0};
        }
    }

    m_tree_db->ReadFlag("prunedblockfiles", m_have_pruned);
    if (m_have_pruned) LogInfo("LoadBlockIndexDB(): Block files have previously been pruned\n");

    bool reindexing{false};
    m_tree_db->HasReindexMarker(reindexing);
    if (reindexing) m_files_indexed = false;
    return true;
}

bool BlockManager::WriteBlockIndexDB()
{
    AssertLockHeld(cs_main);
    std::vector<std::pair<int, const CBlockFileInfo*>> files;
    int last_file{0};
    {
        LOCK(cs_LastBlockFile);
        // The index must never point at data that is not durable: undo records also go to rev files
        // the cursors have left, and blocks may sit under either cursor.
        for (const int file : m_dirty_blockfiles) {
            const CBlockFileInfo& info = m_blockfile_info[static_cast<size_t>(file)];
            if (info.nSize > 0 && !m_block_file_seq.Flush(FlatFilePos{file, info.nSize})) return false;
            if (info.nUndoSize > 0 && !m_undo_file_seq.Flush(FlatFilePos{file, info.nUndoSize})) return false;
        }
        files.reserve(m_dirty_blockfiles.size());
        for (const int file : m_dirty_blockfiles) files.emplace_back(file, &m_blockfile_info[static_cast<size_t>(file)]);
        m_dirty_blockfiles.clear();
        for (const std::optional<BlockfileCursor>& cursor : m_blockfile_cursors) {
            if (cursor) last_file = std::max(last_file, cursor->file_num);
        }
    }
    std::vector<const CBlockIndex*> entries(m_dirty_index_entries.begin(), m_dirty_index_entries.end());
    m_dirty_index_entries.clear();
    return m_tree_db->WriteBatchSync(files, last_file, entries, m_named_prune_locks);
}

} // namespace node
