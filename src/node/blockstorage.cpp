// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/blockstorage.h>

#include <common/messages.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <consensus/work/kind.h>
#include <crypto/common.h>
#include <hash.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <pow.h>
#include <primitives/block.h>
#include <random.h>
#include <script/interpreter.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <serialize.h>
#include <signet.h>
#include <span.h>
#include <tinyformat.h>
#include <undo.h>
#include <util/check.h>
#include <util/durable_steps.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/syserror.h>
#include <util/translation.h>
#include <validation.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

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

/** Why a file of seq could not grow by the chunks a record of add_size bytes at pos needs: the space
 *  free in its directory against what that takes. */
bilingual_str StorageSpaceShortage(const FlatFileSeq& seq, const FlatFilePos& pos, uint64_t add_size)
{
    const fs::path dir{seq.FileName(pos).parent_path()};
    return common::DiskSpaceTooLowMessage(dir, MIN_DISK_SPACE_FREE + seq.AllocationIncrement(pos, add_size));
}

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
    util::NoteDurableStep(util::DurableStep::FILE_SYNC, tmp_path);
    if (!RenameOver(tmp_path, key_path)) {
        throw std::runtime_error(strprintf("Error renaming XOR key file %s to %s", fs::PathToString(tmp_path), fs::PathToString(key_path)));
    }
    util::NoteDurableStep(util::DurableStep::RENAME, key_path);
    SyncDirectory(dir);
    util::NoteDurableStep(util::DurableStep::DIRECTORY_SYNC, dir);
}

/** The block files of the directory (blk?????.dat), in file order. */
std::map<int, fs::path> ListBlockFiles(const fs::path& dir)
{
    std::map<int, fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator{dir}) {
        const std::string name = fs::PathToString(entry.path().filename());
        if (name.size() != 12 || !name.starts_with("blk") || !name.ends_with(".dat")) continue;
        const std::string digits{name.substr(3, 5)};
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::error_code ec;
        if (!fs::is_regular_file(entry.status(ec))) continue;
        files.emplace(*ToIntegral<int>(digits), entry.path());
    }
    return files;
}

/** What the block files already in a directory say about a key. */
enum class KeyFit {
    NOTHING_TO_TELL, //!< no block file holds a record yet, or only one whose write was cut short
    FITS,            //!< a block file holds a whole block record read with the key
    DOES_NOT_FIT,    //!< block files hold data, and none shows a whole block record read with the key
};

/** Bytes of the first block file that holds data searched for a record when its first one is not
 *  whole: a damaged first record does not hide the key's fit. */
constexpr size_t KEY_FIT_SEARCH_BYTES{1 << 20};

/** What a block record read through a key turns out to be. */
enum class RecordRead {
    WHOLE,     //!< the network's message start, then a length taken exactly by the block that follows
    CUT_SHORT, //!< message start and length fit, but the record ends in unwritten space: a write cut short
    NO_RECORD, //!< anything else
};

/** Whether the bytes are exactly one block. Every byte of the key bears on the storage header in
 *  front of a block (twelve bytes at any offset), so a wrong key shows as a wrong message start or
 *  as a length the block does not take, whatever the block holds. */
bool IsWholeBlock(std::span<const std::byte> bytes)
{
    try {
        SpanReader reader{bytes};
        CBlock block;
        reader >> TX_WITH_WITNESS(block);
        return reader.empty();
    } catch (const std::exception&) {
        return false;
    }
}

/** The length a de-obfuscated storage header states when it begins with the network's message
 *  start and its block would fit in `room` bytes after it; nothing otherwise. */
std::optional<uint64_t> RecordLength(std::span<const std::byte> header, uint64_t room, const MessageStartChars& message_start)
{
    const auto magic{std::as_bytes(std::span{message_start})};
    if (header.size() < STORAGE_HEADER_BYTES || !std::equal(magic.begin(), magic.end(), header.begin())) return std::nullopt;
    const uint64_t length{ReadLE64(reinterpret_cast<const unsigned char*>(header.data()) + magic.size())};
    if (length < BLOCK_HEADER_V1_SERIALIZED_SIZE || length > room) return std::nullopt;
    return length;
}

/** The record at the start of a block file of `size` bytes, read through the key. */
RecordRead ReadFirstRecord(AutoFile& file, uint64_t size, const Obfuscation& key, const MessageStartChars& message_start)
{
    std::array<std::byte, STORAGE_HEADER_BYTES> header;
    if (size < header.size() || file.detail_fread(header) != header.size()) return RecordRead::NO_RECORD;
    key(header);
    const std::optional<uint64_t> length{RecordLength(header, size - header.size(), message_start)};
    if (!length) return RecordRead::NO_RECORD;
    std::vector<std::byte> block(*length);
    if (file.detail_fread(block) != block.size()) return RecordRead::NO_RECORD;
    // Pre-allocated space reads as zero bytes on disk whatever the key: a record that ends there was
    // being written when the node stopped, unless what was written of it holds the start of another
    // record. A length read with a key wrong in one of its bytes can point past the records after the
    // first one into that space; about every other one of those still shows the message start.
    const auto written_end{std::find_if(block.rbegin(), block.rend(), [](std::byte b) { return b != std::byte{0}; }).base()};
    const size_t written{static_cast<size_t>(written_end - block.begin())};
    const bool unwritten_end{written + Obfuscation::KEY_SIZE <= block.size()};
    key(block, header.size());
    if (IsWholeBlock(block)) return RecordRead::WHOLE;
    if (!unwritten_end) return RecordRead::NO_RECORD;
    const auto magic{std::as_bytes(std::span{message_start})};
    const auto written_part{std::span{block}.first(written)};
    return std::search(written_part.begin(), written_part.end(), magic.begin(), magic.end()) == written_part.end() ? RecordRead::CUT_SHORT
                                                                                                                  : RecordRead::NO_RECORD;
}

/** Whether de-obfuscated bytes, read from file offset 0, hold a whole block record that begins at or
 *  after offset 1 and ends within them. */
bool HoldsWholeRecord(std::span<const std::byte> bytes, const MessageStartChars& message_start)
{
    const auto magic{std::as_bytes(std::span{message_start})};
    if (bytes.size() < STORAGE_HEADER_BYTES) return false;
    for (auto it{bytes.begin() + 1};; ++it) {
        it = std::search(it, bytes.end(), magic.begin(), magic.end());
        if (it == bytes.end()) return false;
        const auto record{bytes.subspan(static_cast<size_t>(it - bytes.begin()))};
        if (record.size() < STORAGE_HEADER_BYTES) return false;
        const std::optional<uint64_t> length{RecordLength(record, record.size() - STORAGE_HEADER_BYTES, message_start)};
        if (length && IsWholeBlock(record.subspan(STORAGE_HEADER_BYTES, *length))) return true;
    }
}

/** Reads the block files in file order until one shows a whole block record under the key: its
 *  first record, or, in the first file whose first record is not one, a record within its first
 *  bytes. Files too short for a header, beginning with unwritten (zero) space or with a record cut
 *  short, tell nothing; so does one that cannot be read, whose fault its own readers report. */
KeyFit BlockFilesFitKey(const fs::path& dir, const Obfuscation& key, const MessageStartChars& message_start)
{
    KeyFit fit{KeyFit::NOTHING_TO_TELL};
    bool searched{false};
    for (const auto& [num, path] : ListBlockFiles(dir)) {
        try {
            AutoFile file{fsbridge::fopen(path, "rb")};
            if (file.IsNull()) continue;
            const uint64_t size{static_cast<uint64_t>(file.size())};
            std::array<std::byte, STORAGE_HEADER_BYTES> start;
            if (file.detail_fread(start) != start.size()) continue;
            if (std::all_of(start.begin(), start.end(), [](std::byte b) { return b == std::byte{0}; })) continue;
            file.seek(0, SEEK_SET);
            const RecordRead first{ReadFirstRecord(file, size, key, message_start)};
            if (first == RecordRead::WHOLE) return KeyFit::FITS;
            if (first == RecordRead::CUT_SHORT) continue;
            if (!searched) {
                searched = true;
                std::vector<std::byte> bytes(static_cast<size_t>(std::min<uint64_t>(size, KEY_FIT_SEARCH_BYTES)));
                file.seek(0, SEEK_SET);
                bytes.resize(file.detail_fread(bytes));
                key(bytes);
                if (HoldsWholeRecord(bytes, message_start)) return KeyFit::FITS;
            }
        } catch (const std::exception&) {
            continue;
        }
        fit = KeyFit::DOES_NOT_FIT;
    }
    return fit;
}

/** Whether the file holds written bytes from `from` to `end`: on disk, unwritten (pre-allocated)
 *  space is zero whatever the key. A file that cannot be opened holds none; a part that cannot be
 *  read counts as written. */
bool HoldsWrittenBytes(const fs::path& path, uint64_t from, uint64_t end)
{
    try {
        AutoFile in{fsbridge::fopen(path, "rb")};
        if (in.IsNull()) return false;
        in.seek(static_cast<int64_t>(from), SEEK_SET);
        std::vector<std::byte> chunk(BLOCK_RECORD_WRITE_BUFFER);
        for (uint64_t pos{from}; pos < end;) {
            const size_t got{in.detail_fread(std::span{chunk}.first(static_cast<size_t>(std::min<uint64_t>(chunk.size(), end - pos))))};
            if (got == 0 || std::any_of(chunk.begin(), chunk.begin() + got, [](std::byte b) { return b != std::byte{0}; })) return true;
            pos += got;
        }
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

/** The stored key; a key file that cannot be opened or holds fewer than 8 bytes is refused. */
std::array<std::byte, Obfuscation::KEY_SIZE> ReadXorKey(const fs::path& key_path)
{
    std::array<std::byte, Obfuscation::KEY_SIZE> key_bytes{};
    AutoFile file{fsbridge::fopen(key_path, "rb")};
    if (file.IsNull()) {
        throw BlocksDirKeyError{strprintf("Cannot open the block files' key file %s: %s. Put the original xor.dat back and start again.",
                                          fs::PathToString(key_path), SystemErrorText(errno))};
    }
    const size_t got{file.detail_fread(key_bytes)};
    if (got == key_bytes.size()) return key_bytes;
    if (!file.feof()) {
        throw BlocksDirKeyError{strprintf("Cannot read the block files' key file %s: %s. Put the original xor.dat back and start again.",
                                          fs::PathToString(key_path), SystemErrorText(errno))};
    }
    throw BlocksDirKeyError{strprintf("The block files' key file %s holds %u bytes instead of %u. Put the original xor.dat back and start again.",
                                      fs::PathToString(key_path), got, key_bytes.size())};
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
    const MessageStartChars& message_start{opts.chainparams.MessageStart()};
    if (fs::exists(key_path)) {
        // A stored key always wins, but only one under which the block files read: with any other
        // key every block would read as damaged, and a reindex would write over all of them.
        key_bytes = ReadXorKey(key_path);
        if (BlockFilesFitKey(dir, Obfuscation{key_bytes}, message_start) == KeyFit::DOES_NOT_FIT) {
            throw BlocksDirKeyError{strprintf(
                "The block files' key file %s does not fit the block files in %s: read with it, none of them begins with a "
                "whole block of this network. Put the original xor.dat back and start again.",
                fs::PathToString(key_path), fs::PathToString(dir))};
        }
    } else {
        // Block files without a key file are kept with the zero key only when they read as plain.
        if (BlockFilesFitKey(dir, Obfuscation{key_bytes}, message_start) == KeyFit::DOES_NOT_FIT) {
            throw BlocksDirKeyError{strprintf(
                "The block files in %s are obfuscated, but their key file %s is missing. Put the original xor.dat back and "
                "start again: without it no block can be read, and -reindex cannot rebuild from them either.",
                fs::PathToString(dir), fs::PathToString(key_path))};
        }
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
      m_blocks_dir_held{opts.blocks_dir},
      m_xor_key{InitBlocksdirXorKey(opts)},
      m_opts{std::move(opts)},
      m_block_file_seq{m_opts.blocks_dir, "blk", m_opts.fast_prune ? BLOCKFILE_CHUNK_SIZE_FAST_PRUNE : BLOCKFILE_CHUNK_SIZE,
                       [this] { return BlocksDirIntact(); }},
      m_undo_file_seq{m_opts.blocks_dir, "rev", UNDOFILE_CHUNK_SIZE, [this] { return BlocksDirIntact(); }},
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

BlockManager::~BlockManager()
{
    // How often a header's work was digested and how often the memo answered: the evidence that a
    // block costs one digest however many checks meet it.
    const VerifiedWorkMemo::Counts counts{m_work_memo.GetCounts()};
    const uint64_t computed{counts.computed[0] + counts.computed[1] + counts.computed[2] + counts.computed[3]};
    if (computed + counts.answered == 0) return;
    LogInfo("Proof-of-work checks: %u digests computed (blake2b %u, sha256d %u, fp8gym %u, poseidon2 %u), %u answered from memory\n",
            computed, counts.computed[0], counts.computed[1], counts.computed[2], counts.computed[3], counts.answered);
}

bool BlockManager::BlocksDirIntact() const
{
    if (m_blocks_dir_lost.load()) return false;
    if (m_blocks_dir_held.NamedBy(m_opts.blocks_dir)) return true;
    // Said once, by whichever writer finds it first; the blocks already stored lie in the directory
    // held, wherever it is now.
    if (!m_blocks_dir_lost.exchange(true)) {
        m_opts.notifications.fatalError(FormatBilingual(
            _("The blocks directory %s is no longer the directory the node started with: it was moved, removed, replaced or "
              "unmounted. No block is stored anywhere else; put the directory back and start the node again."),
            QuotePath(fs::PathToString(m_opts.blocks_dir))));
    }
    return false;
}

void BlockManager::CleanupBlockRevFiles() const
{
    LogInfo("Removing unusable blk?????.dat and rev?????.dat files for -reindex with -prune\n");
    {
        // Nothing of the files may stay open while they go.
        LOCK(m_open_files_mutex);
        ++m_open_files_closings;
        m_block_reader.reset();
        m_block_append.reset();
        m_undo_append.reset();
    }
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

std::vector<CBlockIndex*> BlockManager::SetBlockDataAside(CBlockIndex& entry)
{
    AssertLockHeld(cs_main);
    // Failed entries too: their level must not claim more than their ancestors'.
    const auto lower_validity = [](CBlockIndex& e, BlockStatus level) {
        if ((e.nStatus & BLOCK_VALID_MASK) <= static_cast<uint32_t>(level)) return;
        e.nStatus = (e.nStatus & ~static_cast<uint32_t>(BLOCK_VALID_MASK)) | level;
    };
    entry.nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_MASK);
    lower_validity(entry, BLOCK_VALID_TREE);
    entry.nTx = 0;
    entry.m_chain_tx_count = 0;
    entry.nSequenceId = SEQ_ID_INIT_FROM_DISK;
    m_dirty_index_entries.insert(&entry);

    std::vector<CBlockIndex*> descendants;
    for (auto& [_, other] : m_block_index) {
        if (&other == &entry || other.GetAncestor(entry.nHeight) != &entry) continue;
        // Connected once, it must be connected again after its ancestor is.
        lower_validity(other, BLOCK_VALID_TRANSACTIONS);
        other.m_chain_tx_count = 0;
        other.nSequenceId = SEQ_ID_INIT_FROM_DISK;
        if (other.nStatus & BLOCK_HAVE_DATA) AddUnlinkedBlock(&other);
        m_dirty_index_entries.insert(&other);
        descendants.push_back(&other);
    }
    return descendants;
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
            m_interrupt, &m_work_memo)) {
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

    m_undo_owners.clear();
    for (const CBlockIndex* entry : sorted) {
        if (!(entry->nStatus & BLOCK_HAVE_UNDO) || entry->nFile < 0) continue;
        const size_t file{static_cast<size_t>(entry->nFile)};
        if (m_undo_owners.size() <= file) m_undo_owners.resize(file + 1);
        m_undo_owners[file].emplace_back(entry->nUndoOffset, entry);
    }
    for (auto& owners : m_undo_owners) {
        std::sort(owners.begin(), owners.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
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

namespace {

/**
 * Gathers a record's serialized bytes and hands them to the file a buffer-full at a time; the file
 * obfuscates each buffer in place by position, so the bytes are copied once on their way to disk.
 * Nothing is written on destruction: Flush() ends a record.
 */
class RecordWriteBuffer
{
    AutoFile& m_file;
    std::vector<std::byte> m_buf;
    size_t m_used{0};

public:
    explicit RecordWriteBuffer(AutoFile& file) : m_file{file}, m_buf(BLOCK_RECORD_WRITE_BUFFER) {}

    void write(std::span<const std::byte> src)
    {
        while (!src.empty()) {
            if (m_used == m_buf.size()) Flush();
            const size_t n = std::min(src.size(), m_buf.size() - m_used);
            std::memcpy(m_buf.data() + m_used, src.data(), n);
            m_used += n;
            src = src.subspan(n);
        }
    }

    void Flush()
    {
        if (m_used == 0) return;
        m_file.write_buffer(std::span{m_buf.data(), m_used});
        m_used = 0;
    }

    template <typename T>
    RecordWriteBuffer& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

/** Writes undo data to the record and, in the same pass, into the checksum. */
class UndoHashingWriter
{
    RecordWriteBuffer& m_out;
    HashWriter& m_hasher;

public:
    UndoHashingWriter(RecordWriteBuffer& out, HashWriter& hasher) : m_out{out}, m_hasher{hasher} {}

    void write(std::span<const std::byte> src)
    {
        m_out.write(src);
        m_hasher.write(src);
    }

    template <typename T>
    UndoHashingWriter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

/**
 * Reads undo data through a buffer and hashes what it hands out in bulk, a consumed stretch of the
 * buffer at a time, instead of per decoded field; FinishHash() ends the hashed part, so that the
 * checksum behind the data is read outside the hash.
 */
class UndoRecordReader
{
    AutoFile m_file;
    std::vector<std::byte> m_buf;
    size_t m_pos{0};
    size_t m_end{0};
    //! Bytes of the buffer before this index are in the hash (or were read after it ended).
    size_t m_hashed{0};
    HashWriter m_hasher{};
    bool m_hashing{true};

    void HashConsumed()
    {
        if (m_hashing && m_pos > m_hashed) m_hasher.write(std::span{m_buf.data() + m_hashed, m_pos - m_hashed});
        m_hashed = m_pos;
    }

public:
    // The first read is small, as most records are: a buffer of the largest size for each record
    // would be filled from the file (and zeroed) far past the record's end. Each further read doubles
    // it up to READ_BUFFER, so that a large record still takes few reads: a system call costs more
    // than hashing a few kilobytes.
    static constexpr size_t FIRST_READ{16 * 1024};
    static constexpr size_t READ_BUFFER{256 * 1024};
    UndoRecordReader(AutoFile&& file, const uint256& parent_hash) : m_file{std::move(file)}, m_buf(FIRST_READ)
    {
        m_hasher << parent_hash;
    }

    void read(std::span<std::byte> dst)
    {
        // Most reads are a few bytes well inside the buffer.
        if (dst.size() <= m_end - m_pos) [[likely]] {
            std::memcpy(dst.data(), m_buf.data() + m_pos, dst.size());
            m_pos += dst.size();
            return;
        }
        while (!dst.empty()) {
            if (m_pos == m_end) {
                HashConsumed();
                // The buffer is all consumed: a larger one replaces it without copying.
                if (m_end != 0 && m_buf.size() < READ_BUFFER) m_buf = std::vector<std::byte>(std::min(2 * m_buf.size(), READ_BUFFER));
                m_pos = m_hashed = 0;
                m_end = m_file.detail_fread(m_buf);
                if (m_end == 0) {
                    // Nothing more: the file raises its own end-of-file or read error.
                    m_file.read(dst);
                    if (m_hashing) m_hasher.write(dst);
                    return;
                }
            }
            const size_t n = std::min(dst.size(), m_end - m_pos);
            std::memcpy(dst.data(), m_buf.data() + m_pos, n);
            m_pos += n;
            dst = dst.subspan(n);
        }
    }

    void ignore(size_t num_bytes)
    {
        std::byte chunk[1024];
        while (num_bytes > 0) {
            const size_t now = std::min(num_bytes, sizeof(chunk));
            read(std::span{chunk, now});
            num_bytes -= now;
        }
    }

    /** The double SHA-256 of the parent hash and everything read so far; later reads are not hashed. */
    uint256 FinishHash()
    {
        HashConsumed();
        m_hashing = false;
        return m_hasher.GetHash();
    }

    template <typename T>
    UndoRecordReader& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
};

/** Drops the calling thread to the idle I/O class while it lives, when asked to and when the old
 *  priority can be read; puts the old priority back on every way out. */
class LowPriorityIo
{
    int m_saved{-1};

public:
    explicit LowPriorityIo(bool enable)
    {
        if (!enable) return;
        const int saved = GetIoPriority();
        if (saved == -1) return;
        if (SetIoPriorityIdle() == 0) m_saved = saved;
    }
    ~LowPriorityIo()
    {
        if (m_saved != -1 && SetIoPriority(m_saved) != 0) LogInfo("failed to restore ioprio\n");
    }
    LowPriorityIo(const LowPriorityIo&) = delete;
    LowPriorityIo& operator=(const LowPriorityIo&) = delete;
};

/** Folds a block into its file's statistics (its byte count aside). */
void AddBlockToFileInfo(CBlockFileInfo& info, uint32_t height, uint64_t time)
{
    if (info.nBlocks == 0 || info.nHeightFirst > height) info.nHeightFirst = height;
    if (info.nBlocks == 0 || info.nTimeFirst > time) info.nTimeFirst = time;
    ++info.nBlocks;
    if (height > info.nHeightLast) info.nHeightLast = height;
    if (time > info.nTimeLast) info.nTimeLast = time;
}

/** The id the checksum of an entry's undo data binds it to: its parent's. */
uint256 UndoParentHash(const CBlockIndex& index)
{
    return index.pprev != nullptr ? index.pprev->GetBlockHash() : uint256{};
}

} // namespace

/** A file open for reading whose reads name their offsets, so that one handle serves several
 *  threads at once; closed when the last of its users lets go. */
class SharedReadFile
{
public:
    SharedReadFile(int file_num, int fd) : m_file_num{file_num}, m_fd{fd} {}
    ~SharedReadFile() { ::close(m_fd); }
    SharedReadFile(const SharedReadFile&) = delete;
    SharedReadFile& operator=(const SharedReadFile&) = delete;

    int FileNum() const { return m_file_num; }

    /** Reads dst.size() bytes at offset; false when fewer came (errno 0 at the end of the file). */
    bool ReadAt(std::span<std::byte> dst, uint64_t offset) const
    {
        size_t done{0};
        while (done < dst.size()) {
            const ssize_t n{::pread(m_fd, dst.data() + done, dst.size() - done, static_cast<off_t>(offset + done))};
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = 0;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    /** Reads up to dst.size() bytes at offset, fewer only where the file ends: how many came, or
     *  none on an error (errno set). */
    std::optional<size_t> ReadSome(std::span<std::byte> dst, uint64_t offset) const
    {
        size_t done{0};
        while (done < dst.size()) {
            const ssize_t n{::pread(m_fd, dst.data() + done, dst.size() - done, static_cast<off_t>(offset + done))};
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        return done;
    }

    /** The file's length, from its file information (errno set when there is none). */
    std::optional<uint64_t> Size() const
    {
        struct stat info;
        if (::fstat(m_fd, &info) != 0) return std::nullopt;
        return static_cast<uint64_t>(info.st_size);
    }

private:
    const int m_file_num;
    const int m_fd;
};

std::shared_ptr<const SharedReadFile> BlockManager::BlockFileReader(int file_num) const
{
    uint64_t closings;
    {
        LOCK(m_open_files_mutex);
        if (m_block_reader && m_block_reader->FileNum() == file_num) return m_block_reader;
        closings = m_open_files_closings;
    }
    const fs::path path{m_block_file_seq.FileName(FlatFilePos{file_num, 0})};
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        LogError("Unable to open file %s\n", fs::PathToString(path));
        return nullptr;
    }
    auto reader{std::make_shared<const SharedReadFile>(file_num, fd)};
    LOCK(m_open_files_mutex);
    if (closings == m_open_files_closings) m_block_reader = reader;
    return reader;
}

AutoFile* BlockManager::AppendFile(std::optional<std::pair<int, AutoFile>>& append, const FlatFileSeq& seq, const FlatFilePos& pos)
{
    if (!append || append->first != pos.nFile) {
        // The previous file's records were all handed to the system when written.
        append.reset();
        AutoFile file{seq.Open(FlatFilePos{pos.nFile, 0}, /*read_only=*/false), m_xor_key};
        if (file.IsNull()) return nullptr;
        append.emplace(pos.nFile, std::move(file));
    }
    try {
        append->second.seek(static_cast<int64_t>(pos.nPos), SEEK_SET);
    } catch (const std::exception& e) {
        LogError("Unable to seek to position %llu of file %d: %s\n", static_cast<unsigned long long>(pos.nPos), pos.nFile, e.what());
        append.reset();
        return nullptr;
    }
    return &append->second;
}

void BlockManager::CloseOpenFiles(const std::set<int>& files, bool block_files, bool undo_files) const
{
    LOCK(m_open_files_mutex);
    ++m_open_files_closings;
    if (block_files && m_block_reader && files.contains(m_block_reader->FileNum())) m_block_reader.reset();
    if (block_files && m_block_append && files.contains(m_block_append->first)) m_block_append.reset();
    if (undo_files && m_undo_append && files.contains(m_undo_append->first)) m_undo_append.reset();
}

AutoFile BlockManager::OpenBlockFile(const FlatFilePos& pos, bool fReadOnly) const
{
    return AutoFile{m_block_file_seq.Open(pos, fReadOnly), m_xor_key};
}

AutoFile BlockManager::OpenUndoFile(const FlatFilePos& pos, bool fReadOnly) const
{
    return AutoFile{m_undo_file_seq.Open(pos, fReadOnly), m_xor_key};
}

FlatFilePos BlockManager::FindNextBlockPos(uint64_t nAddSize, uint32_t nHeight, uint64_t nTime)
{
    AssertLockHeld(cs_main);
    LOCK(cs_LastBlockFile);

    const BlockfileType chain_type = BlockfileTypeAt(static_cast<int32_t>(nHeight));
    std::optional<BlockfileCursor>& cursor = m_blockfile_cursors[static_cast<size_t>(chain_type)];
    const auto highest_file = [&]() EXCLUSIVE_LOCKS_REQUIRED(cs_LastBlockFile) {
        int32_t highest{0};
        for (const std::optional<BlockfileCursor>& c : m_blockfile_cursors) {
            if (c) highest = std::max(highest, c->file_num);
        }
        return highest;
    };
    if (!cursor) {
        cursor = BlockfileCursor{highest_file() + 1, 0};
        LogDebug(VLog::BLOCKSTORAGE, "[%s] initializing blockfile cursor to %s\n", chain_type, cursor->ToString());
    }
    const int32_t last_blockfile = cursor->file_num;
    if (m_blockfile_info.size() <= static_cast<size_t>(last_blockfile)) m_blockfile_info.resize(static_cast<size_t>(last_blockfile) + 1);

    uint64_t max_size = m_opts.fast_prune ? MAX_BLOCKFILE_SIZE_FAST_PRUNE : MAX_BLOCKFILE_SIZE;
    if (nAddSize >= max_size) {
        if (nAddSize == std::numeric_limits<uint64_t>::max()) {
            m_opts.notifications.fatalError(_("Block is too large to store on this platform."));
            return {};
        }
        // An over-sized record still fits into an otherwise empty file.
        max_size = nAddSize + 1;
    }

    int32_t file = last_blockfile;
    bool finalize_undo{false};
    // used + nAddSize >= max_size, without the sum leaving the 64-bit range.
    const auto full = [&](const CBlockFileInfo& info) { return info.nSize >= max_size || nAddSize >= max_size - info.nSize; };
    while (full(m_blockfile_info[static_cast<size_t>(file)])) {
        // The undo file can be finalized with its block file once undo writing has caught up.
        finalize_undo = m_blockfile_info[static_cast<size_t>(file)].nHeightLast == static_cast<uint32_t>(cursor->undo_height);
        file = highest_file() + 1;
        cursor = BlockfileCursor{file, 0};
        if (m_blockfile_info.size() <= static_cast<size_t>(file)) m_blockfile_info.resize(static_cast<size_t>(file) + 1);
    }
    const FlatFilePos pos{file, m_blockfile_info[static_cast<size_t>(file)].nSize};

    if (file != last_blockfile) {
        LogDebug(VLog::BLOCKSTORAGE, "Leaving block file %i: %s (onto %i) (height %i)\n", last_blockfile,
                 m_blockfile_info[static_cast<size_t>(last_blockfile)].ToString(), file, nHeight);
        if (!FlushBlockFile(last_blockfile, /*fFinalize=*/true, finalize_undo)) {
            LogPrintLevel(VLog::BLOCKSTORAGE, VLog::Level::Warning,
                          "Failed to flush previous block file %05i (finalize=1, finalize_undo=%i) before opening new block file %05i\n",
                          last_blockfile, int{finalize_undo}, file);
        }
        cursor = BlockfileCursor{file, 0};
    }

    CBlockFileInfo& info = m_blockfile_info[static_cast<size_t>(file)];
    AddBlockToFileInfo(info, nHeight, nTime);
    info.nSize += nAddSize;

    bool out_of_space{false};
    const size_t bytes_allocated = m_block_file_seq.Allocate(pos, nAddSize, out_of_space);
    if (out_of_space) {
        m_opts.notifications.fatalError(StorageSpaceShortage(m_block_file_seq, pos, nAddSize));
        return {};
    }
    // Also a roll-over's flush of the file left, refused for the same reason.
    if (BlocksDirLost()) return {};
    if (bytes_allocated != 0 && m_prune_mode) m_prune_check_pending = true;

    m_dirty_blockfiles.insert(file);
    return pos;
}

FlatFilePos BlockManager::WriteBlock(const CBlock& block, int nHeight)
{
    AssertLockHeld(cs_main);
    const uint64_t block_size = GetSerializeSize(TX_WITH_WITNESS(block));
    FlatFilePos pos = FindNextBlockPos(block_size + STORAGE_HEADER_BYTES, static_cast<uint32_t>(nHeight), static_cast<uint64_t>(block.nTime));
    if (pos.IsNull()) {
        LogError("FindNextBlockPos failed for %s while writing block", pos.ToString());
        return {};
    }
    LOCK(m_open_files_mutex);
    AutoFile* file{AppendFile(m_block_append, m_block_file_seq, pos)};
    if (file == nullptr) {
        LogError("OpenBlockFile failed for %s while writing block", pos.ToString());
        if (!BlocksDirLost()) m_opts.notifications.fatalError(_("Failed to write block."));
        return {};
    }
    {
        RecordWriteBuffer out{*file};
        out << m_opts.chainparams.MessageStart() << block_size;
        pos.nPos += STORAGE_HEADER_BYTES;
        out << TX_WITH_WITNESS(block);
        out.Flush();
    }
    // The file stays open for the next record; the record goes to the system now, as a close would
    // send it, so that reads through other handles find it.
    if (!file->Flush()) {
        LogError("Failed to close block file %s: %s", pos.ToString(), SystemErrorText(errno));
        m_block_append.reset();
        m_opts.notifications.fatalError(_("Failed to close file when writing block."));
        return {};
    }
    return pos;
}

void BlockManager::UpdateBlockInfo(const CBlock& block, unsigned int nHeight, const FlatFilePos& pos)
{
    AssertLockHeld(cs_main);
    Assert(pos.nFile >= 0);
    const uint64_t block_size = GetSerializeSize(TX_WITH_WITNESS(block));
    LOCK(cs_LastBlockFile);

    const BlockfileType chain_type = BlockfileTypeAt(static_cast<int32_t>(nHeight));
    std::optional<BlockfileCursor>& cursor = m_blockfile_cursors[static_cast<size_t>(chain_type)];
    if (!cursor || cursor->file_num < pos.nFile) cursor = BlockfileCursor{pos.nFile, 0};

    const size_t file = static_cast<size_t>(pos.nFile);
    if (m_blockfile_info.size() <= file) m_blockfile_info.resize(file + 1);
    CBlockFileInfo& info = m_blockfile_info[file];
    AddBlockToFileInfo(info, nHeight, block.nTime);
    info.nSize = std::max(info.nSize, pos.nPos + block_size);
    m_dirty_blockfiles.insert(pos.nFile);
}

bool BlockManager::ReadRawBlock(std::vector<std::byte>& block, const FlatFilePos& pos, bool low_priority) const
{
    return ReadRawBlockAt(block, pos, low_priority) == BlockReadStatus::OK;
}

BlockReadStatus BlockManager::ReadRawBlockAt(std::vector<std::byte>& block, const FlatFilePos& pos, bool low_priority) const
{
    if (pos.nPos < STORAGE_HEADER_BYTES) {
        // Also the null position: no record can start before the file does.
        LogError("%s: OpenBlockFile failed for %s\n", "ReadRawBlock", pos.ToString());
        return BlockReadStatus::UNREADABLE;
    }
    const LowPriorityIo io_priority{low_priority};
    const std::shared_ptr<const SharedReadFile> file{BlockFileReader(pos.nFile)};
    if (!file) {
        LogError("%s: OpenBlockFile failed for %s\n", "ReadRawBlock", pos.ToString());
        return BlockReadStatus::UNREADABLE;
    }
    const auto read_failed = [&] {
        LogError("%s: Read from block file failed: %s for %s\n", "ReadRawBlock", errno == 0 ? "end of file" : SystemErrorText(errno),
                 pos.ToString());
        return BlockReadStatus::UNREADABLE;
    };
    // One read takes the storage header and the bytes after it up to RAW_READ_AHEAD: a block that
    // fits comes whole with it, with one system call and no need of the file's information.
    const uint64_t record{pos.nPos - STORAGE_HEADER_BYTES};
    std::array<std::byte, RAW_READ_AHEAD> ahead;
    const std::optional<size_t> got{file->ReadSome(ahead, record)};
    if (!got) return read_failed();
    if (*got < STORAGE_HEADER_BYTES) {
        errno = 0;
        return read_failed();
    }
    const std::span<std::byte> head{std::span{ahead}.first(STORAGE_HEADER_BYTES)};
    m_xor_key(head, record);
    MessageStartChars magic;
    uint64_t length{0};
    SpanReader{head} >> magic >> length;
    if (magic != m_opts.chainparams.MessageStart()) {
        LogError("%s: Block magic mismatch for %s: %s versus expected %s\n", "ReadRawBlock", pos.ToString(), HexStr(magic),
                 HexStr(m_opts.chainparams.MessageStart()));
        return BlockReadStatus::DAMAGED;
    }
    const auto exceeds_file{[&] {
        LogError("%s: Block length %llu exceeds remaining file bytes for %s\n", "ReadRawBlock", static_cast<unsigned long long>(length),
                 pos.ToString());
        return BlockReadStatus::DAMAGED;
    }};
    const std::span<const std::byte> in_hand{std::span{ahead}.subspan(STORAGE_HEADER_BYTES, *got - STORAGE_HEADER_BYTES)};
    if (length <= in_hand.size()) {
        block.assign(in_hand.begin(), in_hand.begin() + static_cast<ptrdiff_t>(length));
    } else {
        // A short read ended at the end of the file.
        if (*got < ahead.size()) return exceeds_file();
        // The file's length (from its file information) bounds the rest: a corrupt length allocates nothing.
        const std::optional<uint64_t> end{file->Size()};
        if (!end) return read_failed();
        if (*end < pos.nPos || *end - pos.nPos < length) return exceeds_file();
        block.resize(static_cast<size_t>(length));
        std::memcpy(block.data(), in_hand.data(), in_hand.size());
        if (!file->ReadAt(std::span{block}.subspan(in_hand.size()), pos.nPos + in_hand.size())) return read_failed();
    }
    m_xor_key(block, pos.nPos);
    return BlockReadStatus::OK;
}

namespace {
/** Decodes the stored form of a block, each transaction's ids hashed from the bytes it was decoded
 *  from (which saves most of the cost of its ids). Throws the stream errors of the decode; returns
 *  the bytes the block took. */
size_t DecodeBlockBytes(std::span<const std::byte> bytes, CBlock& block)
{
    SpanReader reader{bytes};
    reader >> static_cast<CBlockHeader&>(block);
    const uint64_t count{ReadCompactSize(reader)};
    // A transaction takes ten bytes at least: no more can follow than the bytes left can hold.
    block.vtx.reserve(static_cast<size_t>(std::min<uint64_t>(count, reader.size() / 10)));
    for (uint64_t i = 0; i < count; ++i) {
        const std::span<const std::byte> from{bytes.last(reader.size())};
        CMutableTransaction tx;
        reader >> TX_WITH_WITNESS(tx);
        block.vtx.push_back(std::make_shared<const CTransaction>(std::move(tx), from.first(from.size() - reader.size())));
    }
    return bytes.size() - reader.size();
}
} // namespace

bool BlockManager::RecordHoldsBlock(size_t stated, size_t used, const FlatFilePos& pos) const
{
    // A length that says more than the block takes would hand out the bytes after it (the next
    // record's) as part of the block: the record is damaged, whatever the block itself holds.
    if (used == stated) return true;
    LogError("%s: the record at %s states %u block bytes, but its block takes %u\n", "ReadBlock", pos.ToString(), stated, used);
    return false;
}

BlockReadStatus BlockManager::CheckStoredHeader(const CBlockHeader& header, const CBlock* block, const FlatFilePos& pos,
                                                const std::optional<uint256>& expected_hash, bool entry_header) const
{
    const Consensus::Params& consensus = m_opts.chainparams.GetConsensus();
    // The network's genesis block passes without meeting its target.
    if (!entry_header && !CheckProofOfWork(header, consensus, &m_work_memo)) {
        LogError("%s: Errors in block header at %s\n", "ReadBlock", pos.ToString());
        return BlockReadStatus::DAMAGED;
    }
    if (consensus.fSignetBlocks && !(block && CheckSignetBlockSolution(*block, consensus))) {
        LogError("%s: Errors in block solution at %s\n", "ReadBlock", pos.ToString());
        return BlockReadStatus::DAMAGED;
    }
    if (!entry_header && expected_hash) {
        const uint256 hash = GetBlockIdentity(header);
        if (hash != *expected_hash) {
            LogError("GetHash() doesn't match index at %s while reading block (%s != %s)", pos.ToString(), hash.ToString(),
                     expected_hash->ToString());
            return BlockReadStatus::DAMAGED;
        }
    }
    return BlockReadStatus::OK;
}

BlockReadStatus BlockManager::DecodeStoredBlock(CBlock& block, std::span<const std::byte> bytes, const FlatFilePos& pos) const
{
    size_t used{0};
    try {
        used = DecodeBlockBytes(bytes, block);
    } catch (const std::exception& e) {
        LogError("%s: Deserialize or I/O error - %s at %s\n", "ReadBlock", e.what(), pos.ToString());
        return BlockReadStatus::DAMAGED;
    }
    return RecordHoldsBlock(bytes.size(), used, pos) ? BlockReadStatus::OK : BlockReadStatus::DAMAGED;
}

namespace {
/** What the witness commitment check reads of a coinbase, taken as its bytes are stepped over. */
class CoinbaseWitnessFields : public WireTxFields
{
public:
    CoinbaseWitness& witness;
    explicit CoinbaseWitnessFields(CoinbaseWitness& out) : witness{out} {}

    void OutputScript(std::span<const std::byte> script) override
    {
        const auto bytes{UCharSpanCast(script)};
        if (IsWitnessCommitmentScript(bytes)) witness.commitment = bytes;
    }
    void WitnessStack(uint64_t input, uint64_t items, std::span<const std::byte> first_item) override
    {
        if (input != 0) return;
        witness.witness_items = items;
        witness.witness_item = UCharSpanCast(first_item);
    }
};
} // namespace

BlockReadStatus BlockManager::ReadStoredIds(WireBlock& wire, CoinbaseWitness& coinbase, std::span<const std::byte> bytes,
                                            const FlatFilePos& pos, const CBlockHeader& expected_header) const
{
    CoinbaseWitnessFields fields{coinbase};
    try {
        wire = ReadWireBlock(bytes, &fields, &expected_header);
    } catch (const std::exception& e) {
        LogError("%s: Deserialize or I/O error - %s at %s\n", "ReadBlock", e.what(), pos.ToString());
        return BlockReadStatus::DAMAGED;
    }
    return RecordHoldsBlock(bytes.size(), wire.size, pos) ? BlockReadStatus::OK : BlockReadStatus::DAMAGED;
}

bool BlockManager::ReadBlock(CBlock& block, const FlatFilePos& pos, const std::optional<uint256>& expected_hash, bool low_priority) const
{
    block.SetNull();
    std::vector<std::byte> bytes;
    if (ReadRawBlockAt(bytes, pos, low_priority) != BlockReadStatus::OK) return false;
    if (DecodeStoredBlock(block, bytes, pos) != BlockReadStatus::OK) return false;
    return CheckStoredHeader(block, &block, pos, expected_hash) == BlockReadStatus::OK;
}

StoredBlockRef BlockManager::StoredBlockOf(const CBlockIndex& index) const
{
    AssertLockHeld(cs_main);
    StoredBlockRef stored{.hash = index.GetBlockHash(), .header = index.GetBlockHeader(), .height = index.nHeight};
    if (index.nStatus & BLOCK_HAVE_DATA) stored.pos = FlatFilePos{index.nFile, index.nDataOffset};
    return stored;
}

BlockReadStatus BlockManager::ReadIndexedBlock(CBlock* block, std::vector<std::byte>* raw, const StoredBlockRef& stored_block,
                                               bool low_priority) const
{
    const FlatFilePos& pos{stored_block.pos};
    const uint256& hash{stored_block.hash};
    const CBlockHeader& expected_header{stored_block.header};
    const Consensus::Params& consensus = m_opts.chainparams.GetConsensus();
    const bool bytes_only{block == nullptr};
    // Bytes wanted as they lie are checked where they lie, the ids hashed as the transactions are
    // stepped over, without building the block: a fraction of a decode's cost. A signet block
    // solution is checked on the decoded block.
    CBlock local_block;
    if (bytes_only && consensus.fSignetBlocks) block = &local_block;
    if (block) block->SetNull();
    std::vector<std::byte> local_bytes;
    std::vector<std::byte>& bytes{raw ? *raw : local_bytes};
    WireBlock wire;
    CoinbaseWitness coinbase;
    BlockReadStatus status{ReadRawBlockAt(bytes, pos, low_priority)};
    if (status == BlockReadStatus::OK) {
        status = block ? DecodeStoredBlock(*block, bytes, pos) : ReadStoredIds(wire, coinbase, bytes, pos, expected_header);
    }
    const CBlockHeader& stored{block ? static_cast<const CBlockHeader&>(*block) : wire.header};
    // The entry's header was checked for its work, and named by its id, when it was accepted or
    // loaded: a stored header equal to it needs neither again.
    const bool entry_header{status == BlockReadStatus::OK && (wire.header_as_expected || stored == expected_header)};
    if (status == BlockReadStatus::OK) status = CheckStoredHeader(stored, block, pos, hash, entry_header);
    if (status == BlockReadStatus::OK && !entry_header) {
        // For some work kinds the id covers only the first 80 header bytes, so a stored header can
        // share the entry's id and differ in the rest. The transaction count is left out: acceptance
        // replaces it with the checked count when it stores the block.
        CBlockHeader stored_header = stored;
        stored_header.nTxCount = expected_header.nTxCount;
        if (!(stored_header == expected_header)) {
            LogError("%s: bad-header-mutated: the header stored at %s differs from that of block %s\n", "ReadBlock", pos.ToString(),
                     hash.ToString());
            status = BlockReadStatus::DAMAGED;
        }
    }
    if (status == BlockReadStatus::OK) {
        // A header that reads back whole says nothing of the transactions after it: they must be the
        // ones it commits to. No block stored after its checks carries witness data without a
        // commitment, so the expectation follows from the height alone.
        const bool expect_commitment{stored_block.height >= consensus.DeploymentHeight(Consensus::DEPLOYMENT_SEGWIT)};
        BlockValidationState state;
        bool committed{false};
        const CoinbaseWitness* wire_coinbase{wire.txids.empty() ? nullptr : &coinbase};
        // The roots are computed in the ids' own room.
        const bool sound{block ? CheckBlockMerkleRoot(*block, state) && CheckWitnessMalleation(*block, expect_commitment, state)
                               : CheckMerkleRoot(wire.header, std::span{wire.txids.data(), wire.txids.size()}, state) &&
                                     CheckWitnessMalleation(wire_coinbase, std::span{wire.wtxids.data(), wire.wtxids.size()},
                                                            wire.any_witness, expect_commitment, state, committed)};
        if (!sound) {
            LogError("%s: %s at %s\n", "ReadBlock", state.ToString(), pos.ToString());
            status = BlockReadStatus::DAMAGED;
        }
    }
    if (status == BlockReadStatus::DAMAGED) {
        LogError("%s: block %s at height %d is damaged on disk in %s\n", "ReadBlock", hash.ToString(), stored_block.height,
                 fs::PathToString(BlockFileName(pos)));
    }
    if (status != BlockReadStatus::OK) {
        if (block) block->SetNull();
        if (raw) raw->clear();
    }
    return status;
}

bool BlockManager::ReadBlock(CBlock& block, const CBlockIndex& index, bool low_priority, BlockReadStatus* status) const
{
    const BlockReadStatus result{ReadIndexedBlock(&block, /*raw=*/nullptr, WITH_LOCK(cs_main, return StoredBlockOf(index)), low_priority)};
    if (status) *status = result;
    return result == BlockReadStatus::OK;
}

bool BlockManager::ReadRawBlock(std::vector<std::byte>& bytes, const CBlockIndex& index, bool low_priority, BlockReadStatus* status) const
{
    return ReadRawBlock(bytes, WITH_LOCK(cs_main, return StoredBlockOf(index)), low_priority, status);
}

bool BlockManager::ReadRawBlock(std::vector<std::byte>& bytes, const StoredBlockRef& stored, bool low_priority, BlockReadStatus* status) const
{
    const BlockReadStatus result{ReadIndexedBlock(/*block=*/nullptr, &bytes, stored, low_priority)};
    if (status) *status = result;
    return result == BlockReadStatus::OK;
}

bool BlockManager::FlushBlockFile(int blockfile_num, bool fFinalize, bool finalize_undo)
{
    LOCK(cs_LastBlockFile);
    if (m_blockfile_info.empty()) return true;
    Assert(blockfile_num >= 0 && static_cast<size_t>(blockfile_num) < m_blockfile_info.size());

    bool success{true};
    const FlatFilePos block_pos{blockfile_num, m_blockfile_info[static_cast<size_t>(blockfile_num)].nSize};
    // A finalized file gets no more records: its kept-open handle goes.
    if (fFinalize) CloseOpenFiles({blockfile_num}, /*block_files=*/true, /*undo_files=*/false);
    if (!m_block_file_seq.Flush(block_pos, fFinalize)) {
        if (!BlocksDirLost()) {
            m_opts.notifications.flushError(_("Flushing block file to disk failed. This is likely the result of an I/O error."));
        }
        success = false;
    }
    // A finalized block file whose undo file still receives data leaves that one to the undo writer.
    if (!fFinalize || finalize_undo) {
        if (!FlushUndoFile(blockfile_num, finalize_undo)) success = false;
    }
    return success;
}

bool BlockManager::FlushCursorBlockFile(int tip_height)
{
    AssertLockHeld(cs_main);
    LOCK(cs_LastBlockFile);
    const std::optional<BlockfileCursor>& cursor = m_blockfile_cursors[static_cast<size_t>(BlockfileTypeAt(tip_height))];
    // A snapshot chainstate that has not stored a block yet has no cursor.
    if (!cursor) return true;
    return FlushBlockFile(cursor->file_num, /*fFinalize=*/false, /*finalize_undo=*/false);
}

fs::path BlockManager::BlockFileName(const FlatFilePos& pos) const
{
    return m_block_file_seq.FileName(pos);
}

fs::path BlockManager::UndoFileName(const FlatFilePos& pos) const
{
    return m_undo_file_seq.FileName(pos);
}

std::vector<FlatFilePos> BlockManager::UnflushedTailStarts() const
{
    std::vector<FlatFilePos> starts;
    int recorded{0};
    {
        LOCK(cs_LastBlockFile);
        recorded = static_cast<int>(m_blockfile_info.size());
        // Blocks are only ever appended to a cursor's file, or to new files after the recorded ones.
        std::set<int> appended;
        if (recorded > 0) appended.insert(recorded - 1);
        for (const auto& cursor : m_blockfile_cursors) {
            if (cursor && cursor->file_num < recorded) appended.insert(cursor->file_num);
        }
        for (const int file : appended) starts.emplace_back(file, m_blockfile_info[static_cast<size_t>(file)].nSize);
    }
    for (int file = recorded; file < std::numeric_limits<int>::max(); ++file) {
        const FlatFilePos start{file, 0};
        if (!fs::exists(BlockFileName(start))) break;
        starts.push_back(start);
    }
    std::erase_if(starts, [this](const FlatFilePos& start) {
        if (!fs::exists(BlockFileName(start))) return true;
        AutoFile file{OpenBlockFile(start, /*fReadOnly=*/true)};
        if (file.IsNull()) return true;
        std::array<std::byte, STORAGE_HEADER_BYTES> head{};
        try {
            const size_t got{file.detail_fread(head)};
            return IsUnwrittenSpace(std::span{head}.first(got), start.nPos);
        } catch (const std::exception&) {
            return true;
        }
    });
    return starts;
}

bool BlockManager::CutBlockFileToUsedSize(int n)
{
    LOCK(cs_LastBlockFile);
    const uint64_t used{static_cast<size_t>(n) < m_blockfile_info.size() ? m_blockfile_info[static_cast<size_t>(n)].nSize : 0};
    if (!m_block_file_seq.Flush(FlatFilePos{n, used}, /*finalize=*/true)) {
        LogWarning("Could not truncate blk%05u.dat to %u bytes\n", n, used);
        return false;
    }
    LogInfo("Truncated blk%05u.dat to %u bytes, the end of the blocks it holds\n", n, used);
    return true;
}

void BlockManager::KeepBytesNotReindexed()
{
    AssertLockHeld(cs_main);
    for (const auto& [num, path] : ListBlockFiles(m_opts.blocks_dir)) {
        const size_t file{static_cast<size_t>(num)};
        const uint64_t used{WITH_LOCK(cs_LastBlockFile, return file < m_blockfile_info.size() ? m_blockfile_info[file].nSize : 0)};
        std::error_code ec;
        const uintmax_t end{fs::file_size(path, ec)};
        if (ec || end <= used) continue;
        if (!HoldsWrittenBytes(path, used, end)) continue;
        LOCK(cs_LastBlockFile);
        if (m_blockfile_info.size() <= file) m_blockfile_info.resize(file + 1);
        CBlockFileInfo& info{m_blockfile_info[file]};
        if (info.nSize >= end) continue;
        info.nSize = end;
        m_dirty_blockfiles.insert(num);
        LogInfo("Keeping bytes %u to %u of %s, which the reindex could not use: new blocks go after them\n", used, end,
                fs::PathToString(path.filename()));
    }
}

bool BlockManager::IsUnwrittenSpace(std::span<const std::byte> bytes, uint64_t offset) const
{
    const auto key{m_xor_key.KeyBytes()};
    for (size_t i = 0; i < bytes.size(); ++i) {
        if ((bytes[i] ^ key[(offset + i) % key.size()]) != std::byte{0}) return false;
    }
    return true;
}

CBlockFileInfo* BlockManager::BlockFileInfoAt(int n)
{
    LOCK(cs_LastBlockFile);
    if (n < 0 || static_cast<size_t>(n) >= m_blockfile_info.size()) return nullptr;
    return &m_blockfile_info[static_cast<size_t>(n)];
}

std::optional<CBlockFileInfo> BlockManager::BlockFileInfoCopy(int n) const
{
    LOCK(cs_LastBlockFile);
    if (n < 0 || static_cast<size_t>(n) >= m_blockfile_info.size()) return std::nullopt;
    return m_blockfile_info[static_cast<size_t>(n)];
}

bool BlockManager::BlockDataMissing(const CBlockIndex& index) const
{
    AssertLockHeld(cs_main);
    return m_have_pruned && !(index.nStatus & BLOCK_HAVE_DATA) && index.nTx > 0;
}

bool BlockManager::FindUndoPos(BlockValidationState& state, int nFile, FlatFilePos& pos, uint64_t nAddSize)
{
    pos.nFile = nFile;
    {
        LOCK(cs_LastBlockFile);
        // The block lies in this file, so its statistics exist.
        Assert(nFile >= 0 && static_cast<size_t>(nFile) < m_blockfile_info.size());
        CBlockFileInfo& info = m_blockfile_info[static_cast<size_t>(nFile)];
        pos.nPos = info.nUndoSize;
        info.nUndoSize += nAddSize;
        m_dirty_blockfiles.insert(nFile);
    }
    bool out_of_space{false};
    const size_t bytes_allocated = m_undo_file_seq.Allocate(pos, nAddSize, out_of_space);
    if (out_of_space) return ReportFatalError(m_opts.notifications, state, StorageSpaceShortage(m_undo_file_seq, pos, nAddSize));
    if (BlocksDirLost()) return state.Error("blocks directory lost");
    if (bytes_allocated != 0 && m_prune_mode) m_prune_check_pending = true;
    return true;
}

bool BlockManager::WriteBlockUndo(const CBlockUndo& blockundo, BlockValidationState& state, CBlockIndex& block)
{
    AssertLockHeld(cs_main);
    const size_t cursor_index = static_cast<size_t>(BlockfileTypeAt(block.nHeight));
    // Written once: the record and the entry's position never change afterwards. A record another
    // entry names too is whose nobody can tell: the data just computed gets a fresh one, so that
    // connecting the block again (a chain state rebuilt from the blocks) mends the index.
    if ((block.nStatus & BLOCK_HAVE_UNDO) && OtherUndoOwner(block) == nullptr) return true;

    const uint64_t undo_size = GetSerializeSize(blockundo);
    if (undo_size > std::numeric_limits<uint64_t>::max() - UNDO_DATA_DISK_OVERHEAD) ThrowArithOutOfBounds();
    FlatFilePos pos;
    if (!FindUndoPos(state, block.nFile, pos, undo_size + UNDO_DATA_DISK_OVERHEAD)) {
        LogError("FindUndoPos failed for %s while writing block undo", pos.ToString());
        return false;
    }
    {
        LOCK(m_open_files_mutex);
        AutoFile* file{AppendFile(m_undo_append, m_undo_file_seq, pos)};
        if (file == nullptr) {
            LogError("OpenUndoFile failed for %s while writing block undo", pos.ToString());
            if (BlocksDirLost()) return state.Error("blocks directory lost");
            return ReportFatalError(m_opts.notifications, state, _("Failed to write undo data."));
        }
        {
            RecordWriteBuffer out{*file};
            out << m_opts.chainparams.MessageStart() << undo_size;
            pos.nPos += STORAGE_HEADER_BYTES;
            HashWriter hasher{};
            hasher << UndoParentHash(block);
            UndoHashingWriter{out, hasher} << blockundo;
            out << hasher.GetHash();
            out.Flush();
        }
        // As for block records: kept open, the record handed to the system now.
        if (!file->Flush()) {
            LogError("Failed to close block undo file %s: %s", pos.ToString(), SystemErrorText(errno));
            m_undo_append.reset();
            return ReportFatalError(m_opts.notifications, state, _("Failed to close block undo file."));
        }
    }

    bool finalize_left_file{false};
    {
        LOCK(cs_LastBlockFile);
        std::optional<BlockfileCursor>& cursor = m_blockfile_cursors[cursor_index];
        Assert(cursor.has_value());
        if (pos.nFile < cursor->file_num &&
            static_cast<uint32_t>(block.nHeight) == m_blockfile_info[static_cast<size_t>(pos.nFile)].nHeightLast) {
            // The last undo record of a file the cursor has left: nothing more will be appended.
            finalize_left_file = true;
        } else if (pos.nFile == cursor->file_num && block.nHeight > cursor->undo_height) {
            cursor->undo_height = block.nHeight;
        }
    }
    if (finalize_left_file && !FlushUndoFile(pos.nFile, /*finalize=*/true)) {
        // Already reported as a flush error; the record itself is complete.
        LogPrintLevel(VLog::BLOCKSTORAGE, VLog::Level::Warning, "Failed to flush undo file %05i\n", pos.nFile);
    }

    block.nUndoOffset = pos.nPos;
    block.nStatus |= BLOCK_HAVE_UNDO;
    AddUndoOwner(block);
    m_dirty_index_entries.insert(&block);
    return true;
}

namespace {
/** Why the input's script and witness cannot spend the output script under the witness rules, or
 *  nothing; only what the rules decide before any script runs. */
std::optional<std::string> SpendKindMisfit(const CTxIn& input, const CScript& spent)
{
    if (spent.IsWitnessProgram()) {
        if (!input.scriptSig.empty()) return "a witness program spent with an input script";
        return std::nullopt;
    }
    if (input.scriptWitness.IsNull()) return std::nullopt;
    if (spent.IsPayToScriptHash()) {
        // A witness here needs the input script to be the single push of a witness program.
        CScript::const_iterator pc{input.scriptSig.begin()};
        opcodetype opcode;
        std::vector<unsigned char> redeem;
        if (ReadScriptOp(pc, input.scriptSig.end(), opcode, &redeem) && pc == input.scriptSig.end() &&
            input.scriptSig == (CScript() << redeem) && CScript(redeem.begin(), redeem.end()).IsWitnessProgram()) {
            return std::nullopt;
        }
        return "a witness on a script hash spend that wraps no witness program";
    }
    // Looked at last: it parses the script, and valid data never gets here otherwise.
    if (IsModernScript(spent)) return std::nullopt;
    return "a witness on a spend of a script that runs no witness program";
}

/** The sum of the transaction's output values, or nothing when a value or the sum is out of range. */
std::optional<CAmount> ValueOut(const CTransaction& tx)
{
    CAmount sum{0};
    for (const CTxOut& out : tx.vout) {
        if (!MoneyRange(out.nValue) || !MoneyRange(sum + out.nValue)) return std::nullopt;
        sum += out.nValue;
    }
    return sum;
}
} // namespace

UndoFit::UndoFit(const CBlock& block, int32_t height, bool witness_rules)
    : m_block{block}, m_height{height}, m_witness_rules{witness_rules}
{
}

const CTxOut* UndoFit::OwnOutput(const COutPoint& prevout, size_t before)
{
    if (m_own.empty()) {
        m_own.reserve(m_block.vtx.size() - 1);
        for (size_t k = 1; k < m_block.vtx.size(); ++k) m_own.emplace_back(m_block.vtx[k]->GetHash(), k);
        std::sort(m_own.begin(), m_own.end());
    }
    const auto it{std::lower_bound(m_own.begin(), m_own.end(), std::pair<Txid, size_t>{prevout.hash, 0})};
    if (it == m_own.end() || it->first != prevout.hash || it->second >= before) return nullptr;
    const CTransaction& creator{*m_block.vtx[it->second]};
    return prevout.n < creator.vout.size() ? &creator.vout[prevout.n] : nullptr;
}

bool UndoFit::Plain(size_t i, const CTxUndo& undo)
{
    const CTransaction& tx{*m_block.vtx[i]};
    const std::vector<Coin>& coins{undo.vprevout};
    if (coins.size() != tx.vin.size()) return false;
    CAmount value_in{0};
    for (size_t j = 0; j < coins.size(); ++j) {
        const Coin& coin{coins[j]};
        const CAmount value{coin.out.nValue};
        // Both at most the money range, so the sum cannot overflow.
        if (!MoneyRange(value) || !MoneyRange(value_in + value)) return false;
        value_in += value;
        const int64_t coin_height{coin.nHeight};
        if (coin_height >= m_height) return false;
        if (coin.fCoinBase && coin_height != 0 && coin_height + COINBASE_MATURITY > m_height) return false;
        if (m_witness_rules) {
            const CTxIn& input{tx.vin[j]};
            if (coin.out.scriptPubKey.IsWitnessProgram() ? !input.scriptSig.empty() : !input.scriptWitness.IsNull()) return false;
        }
    }
    CAmount value_out{0};
    for (const CTxOut& out : tx.vout) {
        if (!MoneyRange(out.nValue) || !MoneyRange(value_out + out.nValue)) return false;
        value_out += out.nValue;
    }
    if (value_in < value_out || !MoneyRange(m_fees + (value_in - value_out))) return false;
    m_fees += value_in - value_out;
    return true;
}

std::optional<std::string> UndoFit::Transaction(size_t i, const CTxUndo& undo)
{
    if (Plain(i, undo)) return std::nullopt;
    return Explained(i, undo);
}

std::optional<std::string> UndoFit::Explained(size_t i, const CTxUndo& undo)
{
    const CTransaction& tx{*m_block.vtx[i]};
    const std::vector<Coin>& coins{undo.vprevout};
    if (coins.size() != tx.vin.size()) {
        return strprintf("%u coins for the %u inputs of transaction %s", coins.size(), tx.vin.size(), tx.GetHash().ToString());
    }
    CAmount value_in{0};
    for (size_t j = 0; j < coins.size(); ++j) {
        const Coin& coin{coins[j]};
        const auto input_misfit = [&](const std::string& why) {
            return strprintf("input %u of transaction %s: %s", j, tx.GetHash().ToString(), why);
        };
        if (!MoneyRange(coin.out.nValue) || !MoneyRange(value_in + coin.out.nValue)) return input_misfit("a value out of range");
        value_in += coin.out.nValue;
        // A coin of the old form (height 0) records neither its height nor whether a coinbase made it.
        const int64_t coin_height{coin.nHeight};
        if (coin_height > m_height) return input_misfit(strprintf("a coin of height %d, above the block", coin_height));
        if (coin_height != 0 && coin.fCoinBase && coin_height + COINBASE_MATURITY > m_height) {
            return input_misfit(strprintf("a coinbase coin of height %d, not mature at the block's height", coin_height));
        }
        if (coin_height == m_height) {
            const CTxOut* created{OwnOutput(tx.vin[j].prevout, i)};
            if (created == nullptr || coin.fCoinBase || *created != coin.out) {
                return input_misfit("a coin of the block's height that is not the output of the block the input names");
            }
        }
        if (m_witness_rules) {
            if (const std::optional<std::string> why{SpendKindMisfit(tx.vin[j], coin.out.scriptPubKey)}) return input_misfit(*why);
        }
    }
    const std::optional<CAmount> value_out{ValueOut(tx)};
    if (!value_out) return strprintf("an output value of transaction %s out of range", tx.GetHash().ToString());
    if (value_in < *value_out) {
        return strprintf("the coins transaction %s spends (%d) pay less than its outputs (%d)", tx.GetHash().ToString(), value_in,
                         *value_out);
    }
    m_fees += value_in - *value_out;
    if (!MoneyRange(m_fees)) return "fees beyond the money range";
    return std::nullopt;
}

std::optional<std::string> UndoMisfit(const CBlock& block, const CBlockUndo& undo, int32_t height, bool witness_rules)
{
    if (block.vtx.empty() || undo.vtxundo.size() != block.vtx.size() - 1) {
        return strprintf("%u transaction records for %u transactions after the coinbase", undo.vtxundo.size(),
                         block.vtx.empty() ? 0 : block.vtx.size() - 1);
    }
    UndoFit fit{block, height, witness_rules};
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (std::optional<std::string> why{fit.Transaction(i, undo.vtxundo[i - 1])}) return why;
    }
    return std::nullopt;
}

void BlockManager::AddUndoOwner(const CBlockIndex& entry)
{
    AssertLockHeld(cs_main);
    if (entry.nFile < 0) return;
    const size_t file{static_cast<size_t>(entry.nFile)};
    if (m_undo_owners.size() <= file) m_undo_owners.resize(file + 1);
    auto& owners{m_undo_owners[file]};
    const std::pair<uint64_t, const CBlockIndex*> owner{entry.nUndoOffset, &entry};
    // Records are appended, so a new position almost always goes last.
    owners.insert(std::upper_bound(owners.begin(), owners.end(), owner,
                                   [](const auto& a, const auto& b) { return a.first < b.first; }),
                  owner);
}

const CBlockIndex* BlockManager::OtherUndoOwner(const CBlockIndex& entry) const
{
    AssertLockHeld(cs_main);
    if (entry.nFile < 0 || static_cast<size_t>(entry.nFile) >= m_undo_owners.size()) return nullptr;
    const auto& owners{m_undo_owners[static_cast<size_t>(entry.nFile)]};
    auto it{std::lower_bound(owners.begin(), owners.end(), entry.nUndoOffset,
                             [](const auto& owner, uint64_t pos) { return owner.first < pos; })};
    for (; it != owners.end() && it->first == entry.nUndoOffset; ++it) {
        const CBlockIndex* other{it->second};
        if (other != &entry && (other->nStatus & BLOCK_HAVE_UNDO) && other->nFile == entry.nFile &&
            other->nUndoOffset == entry.nUndoOffset) {
            return other;
        }
    }
    return nullptr;
}

bool BlockManager::ReadBlockUndo(CBlockUndo& blockundo, const CBlockIndex& index) const
{
    FlatFilePos pos;
    uint256 parent_hash;
    const CBlockIndex* other_owner{nullptr};
    {
        LOCK(cs_main);
        if (index.nStatus & BLOCK_HAVE_UNDO) {
            pos = FlatFilePos{index.nFile, index.nUndoOffset};
            other_owner = OtherUndoOwner(index);
        }
        parent_hash = UndoParentHash(index);
    }
    AutoFile file{OpenUndoFile(pos, /*fReadOnly=*/true)};
    if (file.IsNull()) {
        LogError("OpenUndoFile failed for %s while reading block undo", pos.ToString());
        return false;
    }
    try {
        // The storage header in front is not read: the counts inside the data delimit it.
        UndoRecordReader reader{std::move(file), parent_hash};
        reader >> blockundo;
        const uint256 computed = reader.FinishHash();
        uint256 checksum;
        reader >> checksum;
        if (checksum != computed) {
            LogError("%s: Checksum mismatch at %s\n", "ReadBlockUndo", pos.ToString());
            return false;
        }
    } catch (const std::exception& e) {
        LogError("Deserialize or I/O error - %s at %s while reading block undo", e.what(), pos.ToString());
        return false;
    }
    if (other_owner != nullptr) {
        // A sibling's record passes the checksum, which binds only the parent: whose it is cannot be told.
        LogError("%s: blocks %s at height %d and %s at height %d both name the undo record at %s in %s: the block index is "
                 "damaged, and the record is taken for neither\n",
                 "ReadBlockUndo", index.GetBlockHash().ToString(), index.nHeight, other_owner->GetBlockHash().ToString(),
                 other_owner->nHeight, pos.ToString(), fs::PathToString(UndoFileName(pos)));
        blockundo.vtxundo.clear();
        return false;
    }
    return true;
}

bool BlockManager::WitnessRulesApply(const CBlockIndex& index) const
{
    // Blocks under a script-flag exception may predate the witness rules.
    const auto& exceptions{m_opts.chainparams.GetConsensus().scriptFlagExceptions};
    const auto exception{exceptions.find(index.GetBlockHash())};
    return exception == exceptions.end() || (exception->second & SCRIPT_VERIFY_WITNESS) != 0;
}

void BlockManager::LogUndoMisfit(const CBlockIndex& index, const std::string& why) const
{
    const FlatFilePos pos{WITH_LOCK(cs_main, return FlatFilePos(index.nFile, index.nUndoOffset))};
    LogError("%s: the undo data at %s in %s does not fit block %s at height %d, so it is not that block's: %s\n", "ReadBlockUndo",
             pos.ToString(), fs::PathToString(UndoFileName(pos)), index.GetBlockHash().ToString(), index.nHeight, why);
}

bool BlockManager::ReadBlockUndo(CBlockUndo& blockundo, const CBlockIndex& index, const CBlock& block) const
{
    if (!ReadBlockUndo(blockundo, index)) return false;
    const std::optional<std::string> misfit{UndoMisfit(block, blockundo, index.nHeight, WitnessRulesApply(index))};
    if (!misfit) return true;
    LogUndoMisfit(index, *misfit);
    blockundo.vtxundo.clear();
    return false;
}

bool BlockManager::FlushUndoFile(int block_file, bool finalize)
{
    if (finalize) CloseOpenFiles({block_file}, /*block_files=*/false, /*undo_files=*/true);
    uint64_t used{0};
    {
        LOCK(cs_LastBlockFile);
        Assert(block_file >= 0 && static_cast<size_t>(block_file) < m_blockfile_info.size());
        used = m_blockfile_info[static_cast<size_t>(block_file)].nUndoSize;
    }
    if (!m_undo_file_seq.Flush(FlatFilePos{block_file, used}, finalize)) {
        if (!BlocksDirLost()) {
            m_opts.notifications.flushError(_("Flushing undo file to disk failed. This is likely the result of an I/O error."));
        }
        return false;
    }
    return true;
}

} // namespace node

namespace node {

namespace {
/** Files below this number may be pruned: the files the cursors write to and later ones stay. */
int HighestPrunableFile(const std::array<std::optional<BlockfileCursor>, static_cast<size_t>(BlockfileType::NUM_TYPES)>& cursors)
{
    int highest{0};
    for (const std::optional<BlockfileCursor>& cursor : cursors) {
        if (cursor) highest = std::max(highest, cursor->file_num);
    }
    return highest;
}

/**
 * The height of the block the chainstate's coins database stands at on disk: its best block, or
 * during an interrupted write the older of its head blocks. A start removes every file the index
 * marks pruned before it replays blocks onto these coins, so no block above this height may go.
 * Nothing when the database has neither, or the block is unknown.
 */
std::optional<int> CoinsOnDiskHeight(Chainstate& chainstate, BlockManager& blockman) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    if (!chainstate.HasCoinsViews()) return std::nullopt;
    CCoinsViewDB& db{chainstate.CoinsDB()};
    uint256 hash{db.GetBestBlock()};
    if (hash.IsNull()) {
        const std::vector<uint256> heads{db.GetHeadBlocks()};
        if (heads.size() != 2 || heads[1].IsNull()) return std::nullopt;
        hash = heads[1];
    }
    const CBlockIndex* entry{blockman.LookupBlockIndex(hash)};
    if (!entry) return std::nullopt;
    return entry->nHeight;
}
} // namespace

uint64_t BlockManager::PruneTargetForChainstate(Chainstate& chainstate, ChainstateManager& chainman)
{
    AssertLockHeld(cs_main);
    const uint64_t n{std::max<uint64_t>(chainman.GetAll().size(), 1)};
    const uint64_t floor{n * MIN_PRUNE_TARGET_BYTES};
    const uint64_t total{std::max(m_opts.prune_target_bytes, floor)};
    const uint64_t initial{m_opts.initial_sync_prune_target_bytes};
    if ((initial >> 63) != 0 || !chainman.IsInitialBlockDownload()) return total / n;
    if (initial <= total) return std::max(initial, floor) / n;
    // The whole raise goes to the chainstate that validates from genesis.
    if (chainstate.GetRole() == kernel::ChainstateRole::ASSUMEDVALID) return total / n;
    return total / n + (initial - total);
}

uint64_t BlockManager::CurrentUsageBytes() const
{
    LOCK(cs_LastBlockFile);
    uint64_t total{0};
    for (const CBlockFileInfo& info : m_blockfile_info) total += info.nSize + info.nUndoSize;
    return total;
}

std::optional<BlockManager::PruneBudget> BlockManager::AutomaticPruneBudget(Chainstate& chainstate, ChainstateManager& chainman)
{
    AssertLockHeld(cs_main);
    const uint64_t target{PruneTargetForChainstate(chainstate, chainman)};
    const int chain_height{chainstate.m_chain.Height()};
    if (chainstate.m_chain.Tip() == nullptr || target == 0) return std::nullopt;
    if (static_cast<uint64_t>(chain_height) <= m_opts.chainparams.PruneStartHeight()) return std::nullopt;
    uint64_t room{PRUNE_BUFFER_BYTES};
    if (chainman.IsInitialBlockDownload() && chainman.m_best_header && chain_height < chainman.m_best_header->nHeight) {
        room += PRUNE_IBD_BYTES_PER_BLOCK * static_cast<uint64_t>(chainman.m_best_header->nHeight - chain_height);
    }
    return PruneBudget{.target = target, .room = room};
}

std::vector<int> BlockManager::PrunableFiles(int min_height, int max_height, const PruneBudget* budget, uint64_t& usage,
                                             bool log_locks) const
{
    AssertLockHeld(cs_main);
    AssertLockHeld(cs_LastBlockFile);
    std::vector<int> taken;
    const int highest{HighestPrunableFile(m_blockfile_cursors)};
    for (int f = 0; f < highest && static_cast<size_t>(f) < m_blockfile_info.size(); ++f) {
        const CBlockFileInfo& info{m_blockfile_info[static_cast<size_t>(f)]};
        if (info.nSize == 0) continue;
        if (budget && usage + budget->room < budget->target) break;
        if (info.nHeightLast > static_cast<uint32_t>(max_height) || info.nHeightFirst < static_cast<uint32_t>(min_height)) continue;
        if (log_locks ? DoPruneLocksForbidPruning(info) : ProtectingPruneLock(info) != nullptr) continue;
        taken.push_back(f);
        usage -= std::min(usage, info.nSize + info.nUndoSize);
    }
    return taken;
}

void BlockManager::FindFilesToPrune(std::set<int>& files, int last_prune, Chainstate& chainstate, ChainstateManager& chainman)
{
    AssertLockHeld(cs_main);
    LOCK(cs_LastBlockFile);
    const std::optional<PruneBudget> budget{AutomaticPruneBudget(chainstate, chainman)};
    if (!budget) return;

    auto [min_height, max_prune_height] = chainman.GetPruneRange(chainstate, last_prune);
    const std::optional<int> coins_height{CoinsOnDiskHeight(chainstate, *this)};
    if (coins_height) max_prune_height = std::min(max_prune_height, *coins_height);

    uint64_t usage{CurrentUsageBytes()};
    int count{0};
    if (coins_height && usage + PRUNE_BUFFER_BYTES >= budget->target) {
        for (const int f : PrunableFiles(min_height, max_prune_height, &*budget, usage, /*log_locks=*/true)) {
            MarkBlockFilePruned(f);
            files.insert(f);
            ++count;
        }
    }
    LogDebug(VLog::PRUNE, "[%s] target=%dMiB actual=%dMiB diff=%dMiB min_height=%d max_prune_height=%d removed %d blk/rev pairs\n",
             chainstate.GetRole(), budget->target / 1024 / 1024, usage / 1024 / 1024,
             (static_cast<int64_t>(budget->target) - static_cast<int64_t>(usage)) / 1024 / 1024, min_height, max_prune_height, count);
}

void BlockManager::FindFilesToPruneManual(std::set<int>& files, int manual_prune_height, Chainstate& chainstate,
                                          ChainstateManager& chainman)
{
    Assert(IsPruneMode());
    // A chain of height 0 asks for nothing to be pruned.
    if (manual_prune_height <= 0) return;
    AssertLockHeld(cs_main);
    LOCK(cs_LastBlockFile);
    if (chainstate.m_chain.Tip() == nullptr) return;

    auto [min_height, max_prune_height] = chainman.GetPruneRange(chainstate, manual_prune_height);
    const std::optional<int> coins_height{CoinsOnDiskHeight(chainstate, *this)};
    if (coins_height) max_prune_height = std::min(max_prune_height, *coins_height);

    int count{0};
    if (coins_height) {
        uint64_t usage{0};
        for (const int f : PrunableFiles(min_height, max_prune_height, /*budget=*/nullptr, usage, /*log_locks=*/true)) {
            MarkBlockFilePruned(f);
            files.insert(f);
            ++count;
        }
    }
    LogInfo("[%s] Prune (Manual): prune_height=%d removed %d blk/rev pairs\n", chainstate.GetRole(), max_prune_height, count);
}

bool BlockManager::PruneWaitsForCoins(int last_prune, bool manual, Chainstate& chainstate, ChainstateManager& chainman)
{
    AssertLockHeld(cs_main);
    LOCK(cs_LastBlockFile);
    if (chainstate.m_chain.Tip() == nullptr || (manual && last_prune <= 0)) return false;
    std::optional<PruneBudget> budget;
    if (!manual) {
        budget = AutomaticPruneBudget(chainstate, chainman);
        if (!budget) return false;
    }
    const auto [min_height, max_prune_height] = chainman.GetPruneRange(chainstate, last_prune);
    // Coins never written stand below every block.
    const int64_t coins_height{CoinsOnDiskHeight(chainstate, *this).value_or(-1)};
    if (coins_height >= max_prune_height) return false;
    uint64_t usage{CurrentUsageBytes()};
    if (budget && usage + PRUNE_BUFFER_BYTES < budget->target) return false;
    const std::vector<int> wanted{PrunableFiles(min_height, max_prune_height, budget ? &*budget : nullptr, usage, /*log_locks=*/false)};
    return std::any_of(wanted.begin(), wanted.end(), [&](int f) EXCLUSIVE_LOCKS_REQUIRED(cs_LastBlockFile) {
        return int64_t{m_blockfile_info[static_cast<size_t>(f)].nHeightLast} > coins_height;
    });
}

void BlockManager::MarkBlockFilePruned(int file_number)
{
    AssertLockHeld(cs_main);
    LOCK(cs_LastBlockFile);
    if (file_number >= 0 && static_cast<size_t>(file_number) < m_undo_owners.size()) {
        std::vector<std::pair<uint64_t, const CBlockIndex*>>{}.swap(m_undo_owners[static_cast<size_t>(file_number)]);
    }
    for (auto& [hash, entry] : m_block_index) {
        if (entry.nFile != file_number) continue;
        entry.nStatus &= ~(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
        entry.nFile = 0;
        entry.nDataOffset = 0;
        entry.nUndoOffset = 0;
        m_dirty_index_entries.insert(&entry);
        // Without its data the entry can no longer be connected once its parent's data arrives.
        auto [first, last] = m_unlinked_blocks.equal_range(entry.pprev);
        while (first != last) {
            if (first->second == &entry) {
                first = m_unlinked_blocks.erase(first);
            } else {
                ++first;
            }
        }
    }
    if (static_cast<size_t>(file_number) < m_blockfile_info.size()) {
        m_blockfile_info[static_cast<size_t>(file_number)] = CBlockFileInfo{};
        m_dirty_blockfiles.insert(file_number);
    }
}

namespace {
/** The lowest height a lock keeps, with the margin below it; 1 at the least. */
uint64_t PruneLockLowerBound(const PruneLockInfo& lock)
{
    return lock.height_first < PRUNE_LOCK_MARGIN + 2 ? 1 : lock.height_first - PRUNE_LOCK_MARGIN - 1;
}
} // namespace

const PruneLockMap::value_type* BlockManager::ProtectingPruneLock(const CBlockFileInfo& info) const
{
    AssertLockHeld(cs_main);
    constexpr uint64_t NONE{std::numeric_limits<uint64_t>::max()};
    for (const auto& entry : m_named_prune_locks) {
        const PruneLockInfo& lock{entry.second};
        if (lock.height_first == NONE) continue;
        if (lock.height_last <= NONE - PRUNE_LOCK_MARGIN && info.nHeightFirst > lock.height_last + PRUNE_LOCK_MARGIN) continue;
        if (PruneLockLowerBound(lock) >= info.nHeightLast) continue;
        return &entry;
    }
    return nullptr;
}

bool BlockManager::DoPruneLocksForbidPruning(const CBlockFileInfo& info) const
{
    AssertLockHeld(cs_main);
    const PruneLockMap::value_type* lock{ProtectingPruneLock(info)};
    if (lock == nullptr) return false;
    LogDebug(VLog::PRUNE, "%s limited pruning to height %d\n", lock->first, PruneLockLowerBound(lock->second));
    return true;
}

void BlockManager::UnlinkPrunedFiles(const std::set<int>& files) const
{
    CloseOpenFiles(files, /*block_files=*/true, /*undo_files=*/true);
    std::error_code ec;
    for (const int file : files) {
        const FlatFilePos pos{file, 0};
        const fs::path block_path{m_block_file_seq.FileName(pos)};
        const fs::path undo_path{m_undo_file_seq.FileName(pos)};
        const bool removed_block{fs::remove(block_path, ec)};
        if (removed_block) util::NoteDurableStep(util::DurableStep::UNLINK, block_path);
        const bool removed_undo{fs::remove(undo_path, ec)};
        if (removed_undo) util::NoteDurableStep(util::DurableStep::UNLINK, undo_path);
        if (removed_block || removed_undo) {
            LogDebug(VLog::BLOCKSTORAGE, "Prune: %s deleted blk/rev (%05u)\n", "UnlinkPrunedFiles", static_cast<unsigned>(file));
        }
    }
}

void BlockManager::RemoveLeftoverPrunedFiles()
{
    AssertLockHeld(cs_main);
    std::set<int> files;
    {
        LOCK(cs_LastBlockFile);
        if (!m_have_pruned) return;
        const int highest{HighestPrunableFile(m_blockfile_cursors)};
        for (int f = 0; f < highest && static_cast<size_t>(f) < m_blockfile_info.size(); ++f) {
            if (m_blockfile_info[static_cast<size_t>(f)].nSize == 0) files.insert(f);
        }
    }
    UnlinkPrunedFiles(files);
}

bool BlockManager::UpdatePruneLock(const std::string& name, const PruneLockInfo& info, bool sync)
{
    AssertLockHeld(cs_main);
    // A caller that asks for sync is told the lock is on disk, so the write itself must be synced.
    if (sync && !m_tree_db->WritePruneLock(name, info, /*fsync=*/true)) {
        LogError("%s: failed to %s prune lock '%s'\n", "UpdatePruneLock", "write", name);
        return false;
    }
    const auto [it, inserted] = m_named_prune_locks.try_emplace(name, PruneLockInfo{.desc = {}, .temporary = true});
    PruneLockInfo& stored{it->second};
    if (info.temporary && !stored.temporary) {
        if (!m_tree_db->ErasePruneLock(name)) {
            LogError("%s: failed to %s prune lock '%s'\n", "UpdatePruneLock", "erase", name);
            return false;
        }
    }
    stored = info;
    return true;
}

bool BlockManager::DeletePruneLock(const std::string& name)
{
    AssertLockHeld(cs_main);
    m_named_prune_locks.erase(name);
    if (!m_tree_db->ErasePruneLock(name)) {
        LogError("%s: failed to %s prune lock '%s'\n", "DeletePruneLock", "erase", name);
        return false;
    }
    return true;
}

ImportingNow::ImportingNow(std::atomic<bool>& importing) : m_importing{importing}
{
    Assert(m_importing == false);
    m_importing = true;
}

ImportingNow::~ImportingNow()
{
    Assert(m_importing == true);
    m_importing = false;
}

void ImportBlocks(ChainstateManager& chainman, std::span<const fs::path> import_paths)
{
    ImportingNow importing{chainman.m_blockman.m_importing};
    BlockManager& blockman{chainman.m_blockman};

    if (!blockman.m_files_indexed.load()) {
        // Lives for the whole pass: a block may come before its parent, even in an earlier file.
        std::multimap<uint256, FlatFilePos> blocks_with_unknown_parent;
        for (int file_num = 0;; ++file_num) {
            FlatFilePos pos{file_num, 0};
            // A file that cannot even be looked at ends the pass like a missing one, never the thread.
            std::error_code exists_error;
            if (!fs::exists(blockman.BlockFileName(pos), exists_error)) break;
            AutoFile file{blockman.OpenBlockFile(pos, /*fReadOnly=*/true)};
            if (file.IsNull()) break;
            LogInfo("Reindexing block file blk%05u.dat...\n", static_cast<unsigned int>(file_num));
            const BlockFilePassResult result{chainman.LoadExternalBlockFile(file, &pos, &blocks_with_unknown_parent)};
            if (chainman.m_interrupt) {
                LogInfo("Interrupt requested. Exit %s\n", "ImportBlocks");
                return;
            }
            // A file that holds data of which not one block could be read is no reason to go on with
            // an empty chain: the key does not fit it, or it is damaged. The reindex marker stays, so
            // that the next start goes on with the reindex once the cause is mended.
            if (result.read == 0) {
                const fs::path path{blockman.BlockFileName(FlatFilePos{file_num, 0})};
                std::error_code size_error;
                const uintmax_t size{fs::file_size(path, size_error)};
                if (!size_error && HoldsWrittenBytes(path, 0, size)) {
                    chainman.GetNotifications().fatalError(FormatBilingual(
                        _("Reindexing found no block in %s, though it holds data: the key in xor.dat does not fit it, or the file "
                          "is damaged or belongs to another network. Put the original xor.dat or a sound copy of the file back, "
                          "then start again to continue the reindex."),
                        fs::PathToString(path)));
                    return;
                }
            }
        }
        {
            LOCK(cs_main);
            // The rebuilt entries are only in memory until the next periodic write: the marker may go
            // only once they are durable, or a crash would leave an empty index that no reindex
            // resumes, and new blocks would overwrite the old files.
            bool written{false};
            try {
                // Bytes the pass found no block in stay: the blocks written from now on go after them.
                blockman.KeepBytesNotReindexed();
                written = blockman.WriteBlockIndexDB();
            } catch (const std::exception& e) {
                LogError("%s: %s\n", "ImportBlocks", e.what());
            }
            if (!written) {
                chainman.GetNotifications().fatalError(_("Failed to write to block index database."));
                return;
            }
            (void)blockman.m_tree_db->WriteReindexMarker(false);
            blockman.m_files_indexed = true;
            LogInfo("Reindexing finished\n");
        }
        // Writes the genesis block only when the files held none.
        (void)chainman.ActiveChainstate().LoadGenesisBlock();
    }

    // A file that does not begin with the genesis block must find it connected: blocks are only
    // accepted on top of an active chain.
    if (!import_paths.empty() && !chainman.m_interrupt && WITH_LOCK(cs_main, return chainman.ActiveChain().Tip()) == nullptr) {
        BlockValidationState state;
        if (!chainman.ActiveChainstate().ActivateBestChain(state, nullptr)) {
            chainman.GetNotifications().fatalError(FormatBilingual(_("Failed to connect best block (%s)."), state.ToString()));
            return;
        }
    }

    for (const fs::path& path : import_paths) {
        AutoFile file{fsbridge::fopen(path, "rb")};
        if (file.IsNull()) {
            LogWarning("Could not open blocks file %s", fs::PathToString(path));
            continue;
        }
        LogInfo("Importing blocks file %s...\n", fs::PathToString(path));
        chainman.LoadExternalBlockFile(file);
        if (chainman.m_interrupt) {
            LogInfo("Interrupt requested. Exit %s\n", "ImportBlocks");
            return;
        }
    }

    const std::vector<Chainstate*> chainstates{WITH_LOCK(cs_main, return chainman.GetAll())};
    for (Chainstate* chainstate : chainstates) {
        BlockValidationState state;
        if (!chainstate->ActivateBestChain(state, nullptr)) {
            chainman.GetNotifications().fatalError(FormatBilingual(_("Failed to connect best block (%s)."), state.ToString()));
            return;
        }
    }
}

} // namespace node
