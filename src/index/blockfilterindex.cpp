// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <index/blockfilterindex.h>

#include <chain.h>
#include <common/args.h>
#include <dbwrapper.h>
#include <hash.h>
#include <index/db_key.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <serialize.h>
#include <streams.h>
#include <undo.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/syserror.h>
#include <util/translation.h>
#include <validation.h>

#include <cerrno>
#include <exception>
#include <ios>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace {

// Builds and serves block filters of one type. Appending a block computes its filter, writes it to
// a flat file and then records its hash, header and file position in the database under the
// block's height. A rewind copies height records to keys made of block hashes, so lookups still
// find blocks of an abandoned branch. Lookups read the database first and, for the filter itself,
// then the flat file. CustomInit must restore the next write position and the last filter header
// before blocks are appended, since each append builds on both.
constexpr uint8_t BLOCKFILTERINDEX_DB_FILTER_POS{'P'};

//! Checkpoint requests ask for headers at multiples of this height.
constexpr int BLOCKFILTERINDEX_CHECKPOINT_INTERVAL{1000};
//! Enough checkpoints for two million blocks; the cache never evicts.
constexpr size_t BLOCKFILTERINDEX_HEADERS_CACHE_MAX{2000};

using BlockFilterIndexHeightValue = std::pair<uint256, BlockFilterIndex::DBVal>;

// Runs in the constructor's base initializer, so a type without a name throws before any directory
// or database is made.
std::string BlockFilterIndexName(BlockFilterType filter_type)
{
    const std::string& type_name{BlockFilterTypeName(filter_type)};
    if (type_name.empty()) throw std::invalid_argument("unknown filter_type");
    return type_name + " block filter index";
}

// Works in two passes: one reads the height records in key order, the other walks back from
// stop_index through pprev and replaces those that belong to another branch. Entry i of results
// and of block_hashes belongs to height start_height + i. stop_index must not be null.
bool BlockFilterIndexLookupRange(CDBWrapper& db, const std::string& index_name, int start_height, const CBlockIndex* stop_index,
                                 std::vector<BlockFilterIndex::DBVal>& results, std::vector<uint256>* block_hashes = nullptr)
{
    if (start_height < 0) {
        LogError("%s: start height (%d) is negative\n", "LookupRange", start_height);
        return false;
    }
    if (start_height > stop_index->nHeight) {
        LogError("%s: start height (%d) is greater than stop height (%d)\n", "LookupRange", start_height, stop_index->nHeight);
        return false;
    }

    // Both ends count, so heights 100 to 104 give 5 slots. The checks above guarantee at least
    // one, and that the difference is not negative before the cast to an unsigned size.
    const size_t results_size{static_cast<size_t>(stop_index->nHeight - start_height + 1)};
    std::vector<BlockFilterIndexHeightValue> values(results_size);

    // One seek, then the height keys in order.
    const std::unique_ptr<CDBIterator> db_it{db.NewIterator()};
    db_it->Seek(index_util::DBHeightKey(start_height));
    for (int height = start_height; height <= stop_index->nHeight; ++height) {
        index_util::DBHeightKey key;
        if (!db_it->Valid() || !db_it->GetKey(key) || key.height != height) return false;
        const size_t i{static_cast<size_t>(height - start_height)};
        if (!db_it->GetValue(values[i])) {
            LogError("%s: unable to read value in %s at key (%c, %d)\n", "LookupRange", index_name, index_util::DB_BLOCK_HEIGHT, height);
            return false;
        }
        db_it->Next();
    }

    results.resize(results_size);
    if (block_hashes) block_hashes->assign(results_size, uint256{});

    // Heights whose entry holds another block are on another branch than stop_index: those blocks
    // come from the hash entries.
    for (const CBlockIndex* block_index = stop_index; block_index && block_index->nHeight >= start_height; block_index = block_index->pprev) {
        const uint256 block_hash{block_index->GetBlockHash()};
        const size_t i{static_cast<size_t>(block_index->nHeight - start_height)};
        if (block_hashes) (*block_hashes)[i] = block_hash;
        // Suppose heights 100 to 104 are asked for on a branch that split off after 102: slots 0
        // to 2 match and are moved out of values, while slots 3 and 4 hold the other branch's
        // blocks and are read by hash instead.
        if (block_hash == values[i].first) {
            results[i] = std::move(values[i].second);
            continue;
        }
        if (!db.Read(index_util::DBHashKey(block_hash), results[i])) {
            LogError("%s: unable to read value in %s at key (%c, %s)\n", "LookupRange", index_name, index_util::DB_BLOCK_HASH,
                     block_hash.ToString());
            return false;
        }
    }
    return true;
}

} // namespace

BlockFilterIndex::BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type, size_t n_cache_size,
                                   bool f_memory, bool f_wipe)
    : BaseIndex{std::move(chain), BlockFilterIndexName(filter_type)}, m_filter_type{filter_type}
{
    const fs::path path{g_args_manager.DataDirPath(/*net_specific=*/true) / "indexes" / "blockfilter" /
                        fs::u8path(BlockFilterTypeName(filter_type))};
    fs::create_directories(path);
    // f_wipe reaches only the database, not the filter files beside it. With the position record
    // gone, CustomInit starts again at file 0, offset 0, and new filters are written over the old
    // bytes.
    m_db = std::make_unique<BaseIndex::DB>(GetName(), path / "db", n_cache_size, f_memory, f_wipe);
    m_filter_fileseq = std::make_unique<FlatFileSeq>(path, "fltr", FLTR_FILE_CHUNK_SIZE);
}

// The base destructor would be too late to stop the thread: members of this class, the database
// among them, are destroyed before it runs.
BlockFilterIndex::~BlockFilterIndex()
{
    Interrupt();
    Stop();
}

bilingual_str BlockFilterIndex::GetDisableHint() const
{
    return FormatBilingual(_("remove \"%s\" from -blockfilterindex"), BlockFilterTypeName(m_filter_type));
}

// Restores the two values that appending depends on: the position for the next filter and the
// header of the best block, which the next header commits to. Without a best block only the
// position is read.
bool BlockFilterIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    if (!m_db->Read(BLOCKFILTERINDEX_DB_FILTER_POS, m_next_filter_pos)) {
        // A missing record is a new index; an unreadable one is damage.
        if (m_db->Exists(BLOCKFILTERINDEX_DB_FILTER_POS)) {
            LogError("%s: Cannot read current %s state; index may be corrupted\n", "CustomInit", GetName());
            return false;
        }
        m_next_filter_pos.nFile = 0;
        m_next_filter_pos.nPos = 0;
    }

    if (block) {
        // The best block's height entry may already name a block of a newer branch when the node
        // stopped between a rewind and the next commit; the rewind kept the block under its hash.
        std::optional<uint256> last_header;
        BlockFilterIndexHeightValue at_height;
        DBVal by_hash;
        if (m_db->Read(index_util::DBHeightKey(block->height), at_height) && at_height.first == block->hash) {
            last_header = at_height.second.header;
        } else if (m_db->Read(index_util::DBHashKey(block->hash), by_hash)) {
            last_header = by_hash.header;
        } else {
            last_header = ReadFilterHeader(block->height, block->hash);
        }
        if (!last_header) {
            LogError("Cannot read last block filter header; index may be corrupted\n");
            return false;
        }
        m_last_header = *last_header;
    }
    return true;
}

bool BlockFilterIndex::CustomCommit(CDBBatch& batch)
{
    const FlatFilePos& pos{m_next_filter_pos};

    // The filters up to the position must be on disk before the position is.
    AutoFile file{m_filter_fileseq->Open(pos)};
    if (file.IsNull()) {
        LogError("%s: Failed to open filter file %d\n", "CustomCommit", pos.nFile);
        return false;
    }
    if (!file.Commit()) {
        LogError("%s: Failed to commit filter file %d\n", "CustomCommit", pos.nFile);
        return false;
    }
    if (file.fclose() != 0) {
        LogError("Failed to close filter file %d after commit: %s", pos.nFile, SystemErrorText(errno));
        return false;
    }

    batch.Write(BLOCKFILTERINDEX_DB_FILTER_POS, pos);
    return true;
}

// Accepts the record at pos only if its filter bytes hash to the value kept in the database and
// its stored block hash is the one asked for. filter is assigned after both checks, so a record
// that fails one leaves it as it was.
bool BlockFilterIndex::ReadFilterFromDisk(const FlatFilePos& pos, const uint256& hash, const uint256& block_hash, BlockFilter& filter) const
{
    AutoFile filein{m_filter_fileseq->Open(pos, /*read_only=*/true)};
    if (filein.IsNull()) return false;

    try {
        uint256 stored_block_hash;
        std::vector<unsigned char> encoded_filter;
        filein >> stored_block_hash >> encoded_filter;
        if (Hash(encoded_filter) != hash) {
            LogError("Checksum mismatch in filter decode.\n");
            return false;
        }
        // The record's check covers the filter bytes only: a record naming another block is damaged,
        // and is never served as the filter of the block asked for.
        if (stored_block_hash != block_hash) {
            LogError("%s: the filter record of block %s in %s names block %s: the record is damaged\n", "ReadFilterFromDisk",
                     block_hash.ToString(), fs::PathToString(m_filter_fileseq->FileName(pos)), stored_block_hash.ToString());
            return false;
        }
        // The hash vouches for the bytes, which were checked when they were built.
        filter = BlockFilter(GetFilterType(), stored_block_hash, std::move(encoded_filter), /*skip_decode_check=*/true);
    } catch (const std::exception& e) {
        LogError("%s: Failed to deserialize block filter from disk: %s\n", "ReadFilterFromDisk", e.what());
        return false;
    }
    return true;
}

// Writes one record, the block hash followed by the encoded filter, and returns its size, or 0 on
// failure; a record always holds a hash, so 0 cannot be a real size. pos may move to the next file
// here, but it is not advanced past the record: Write does that.
size_t BlockFilterIndex::WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter)
{
    Assert(filter.GetFilterType() == GetFilterType());

    // For an encoded filter of 20000 bytes this is 32 for the hash, 3 for the length prefix and
    // 20000, so 20035. At offset 16760000 the record would end at 16780035, past the limit of
    // 16777216, and goes to the next file; one ending exactly at the limit stays.
    const size_t data_size{GetSerializeSize(filter.GetBlockHash()) + GetSerializeSize(filter.GetEncodedFilter())};

    // A record that would end past the file's size limit starts the next file; the old one is cut
    // to its last record.
    if (pos.nPos + data_size > MAX_FLTR_FILE_SIZE) {
        AutoFile last_file{m_filter_fileseq->Open(pos)};
        if (last_file.IsNull()) {
            LogInfo("%s: Failed to open filter file %d\n", "WriteFilterToDisk", pos.nFile);
            return 0;
        }
        // Allocate reserves space in steps of FLTR_FILE_CHUNK_SIZE, so the file can be longer than
        // its records; cutting it at nPos removes the unused tail.
        if (!last_file.Truncate(static_cast<unsigned>(pos.nPos))) {
            LogInfo("%s: Failed to truncate filter file %d\n", "WriteFilterToDisk", pos.nFile);
            return 0;
        }
        if (!last_file.Commit()) {
            LogInfo("%s: Failed to commit filter file %d\n", "WriteFilterToDisk", pos.nFile);
            return 0;
        }
        if (last_file.fclose() != 0) {
            LogError("Failed to close filter file %d after commit: %s", pos.nFile, SystemErrorText(errno));
            return 0;
        }
        pos.nFile++;
        pos.nPos = 0;
    }

    bool out_of_space{false};
    m_filter_fileseq->Allocate(pos, data_size, out_of_space);
    if (out_of_space) {
        LogInfo("%s: out of disk space\n", "WriteFilterToDisk");
        return 0;
    }

    AutoFile fileout{m_filter_fileseq->Open(pos)};
    if (fileout.IsNull()) {
        LogInfo("%s: Failed to open filter file %d\n", "WriteFilterToDisk", pos.nFile);
        return 0;
    }
    try {
        fileout << filter.GetBlockHash() << filter.GetEncodedFilter();
    } catch (const std::exception& e) {
        // A failed write leaves the position where it was, so the block can be appended again.
        LogError("%s: Failed to write filter file %d: %s\n", "WriteFilterToDisk", pos.nFile, e.what());
        return 0;
    }
    // Buffered bytes may reach the file only at this point, so a record counts as written only
    // once the close succeeds.
    if (fileout.fclose() != 0) {
        LogError("Failed to close filter file %d: %s", pos.nFile, SystemErrorText(errno));
        return 0;
    }
    return data_size;
}

// Gives the header only when the height record names expected_block_hash. A missing record and one
// of another block both give nothing, but only the second is logged. The hash keys are not tried.
std::optional<uint256> BlockFilterIndex::ReadFilterHeader(int height, const uint256& expected_block_hash)
{
    BlockFilterIndexHeightValue read_out;
    if (!m_db->Read(index_util::DBHeightKey(height), read_out)) return std::nullopt;
    if (read_out.first != expected_block_hash) {
        LogError("%s: previous block header belongs to unexpected block %s; expected %s\n", "ReadFilterHeader",
                 read_out.first.ToString(), expected_block_hash.ToString());
        return std::nullopt;
    }
    return read_out.second.header;
}

bool BlockFilterIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    CBlockUndo block_undo;
    if (block.height > 0) {
        // cs_main only for the lookup: reading the undo data needs no lock.
        const CBlockIndex* pindex{WITH_LOCK(cs_main, return m_chainstate->m_blockman.LookupBlockIndex(block.blockHash))};
        if (pindex == nullptr || !m_chainstate->m_blockman.ReadBlockUndo(block_undo, *pindex, *Assert(block.blockData))) return false;
    }

    const BlockFilter filter{m_filter_type, *Assert(block.blockData), block_undo};
    // Each header commits to the one before it, so blocks must be appended in chain order.
    // m_last_header may change only after Write succeeds; otherwise a repeated append of the same
    // block would chain onto its own header.
    const uint256 header{filter.ComputeHeader(m_last_header)};
    const bool res{Write(filter, static_cast<uint32_t>(block.height), header)};
    if (res) m_last_header = header;
    return res;
}

// Order matters: the filter goes to its file first, then the record that points to it is stored,
// and the position advances last. If the database write fails, the position has not passed the
// record and the next attempt overwrites the unreferenced bytes.
bool BlockFilterIndex::Write(const BlockFilter& filter, uint32_t block_height, const uint256& filter_header)
{
    const size_t bytes_written{WriteFilterToDisk(m_next_filter_pos, filter)};
    if (bytes_written == 0) return false;

    BlockFilterIndexHeightValue value;
    value.first = filter.GetBlockHash();
    value.second.hash = filter.GetHash();
    value.second.header = filter_header;
    // Must be read after WriteFilterToDisk, which may have switched to a new file; it is the start
    // of the record just written.
    value.second.pos = m_next_filter_pos;

    CDBBatch batch{*m_db};
    batch.Write(index_util::DBHeightKey(static_cast<int>(block_height)), value);
    if (!m_db->WriteBatch(batch, /*fSync=*/false)) return false;

    m_next_filter_pos.nPos += bytes_written;
    return true;
}

// Rewinding from height 105 to 102 copies the records of 102 to 105 to hash keys. The filter files
// are not cut back and m_next_filter_pos stays, since the copies still point at the old filters;
// only m_last_header returns to the block at 102.
bool BlockFilterIndex::CustomRewind(const interfaces::BlockRef& current_tip, const interfaces::BlockRef& new_tip)
{
    CDBBatch batch{*m_db};
    const std::unique_ptr<CDBIterator> db_it{m_db->NewIterator()};

    // The height entries stay and are overwritten as the new branch is appended; their copies
    // under the block hashes keep the old branch's filters found.
    if (!index_util::CopyHeightIndexToHashIndex<DBVal>(*db_it, batch, m_name, new_tip.height, current_tip.height)) {
        StopOnDamage(DamagedDataText(strprintf("its records of heights %d to %d cannot all be read", new_tip.height, current_tip.height),
                                     m_db->GetPath().parent_path()));
        return false;
    }

    // Shares the batch with the hash copies, so both are stored together or not at all. A stored
    // position that lay before those filters would let later writes overwrite them.
    batch.Write(BLOCKFILTERINDEX_DB_FILTER_POS, m_next_filter_pos);
    if (!m_db->WriteBatch(batch, /*fSync=*/false)) return false;

    // The record of the block rewound to was read just above; one that names another block is damage.
    const std::optional<uint256> header{ReadFilterHeader(new_tip.height, new_tip.hash)};
    if (!header) {
        StopOnDamage(DamagedDataText(strprintf("its record at height %d does not name block %s, to which it was rewound",
                                               new_tip.height, new_tip.hash.ToString()),
                                     m_db->GetPath().parent_path()));
        return false;
    }
    m_last_header = *header;
    return true;
}

bool BlockFilterIndex::LookupFilter(const CBlockIndex* block_index, BlockFilter& filter_out) const
{
    DBVal entry;
    if (!index_util::LookupOne(*m_db, {block_index->GetBlockHash(), block_index->nHeight}, entry)) return false;
    return ReadFilterFromDisk(entry.pos, entry.hash, block_index->GetBlockHash(), filter_out);
}

bool BlockFilterIndex::LookupFilterHeader(const CBlockIndex* block_index, uint256& header_out)
{
    LOCK(m_cs_headers_cache);

    // Heights 0, 1000 and 2000 qualify, 1001 does not. The cache is keyed by block hash, not
    // height, so entries stay right when a reorganisation puts another block at that height.
    const bool is_checkpoint{block_index->nHeight % BLOCKFILTERINDEX_CHECKPOINT_INTERVAL == 0};
    if (is_checkpoint) {
        const auto header{m_headers_cache.find(block_index->GetBlockHash())};
        if (header != m_headers_cache.end()) {
            header_out = header->second;
            return true;
        }
    }

    DBVal entry;
    if (!index_util::LookupOne(*m_db, {block_index->GetBlockHash(), block_index->nHeight}, entry)) return false;

    if (is_checkpoint && m_headers_cache.size() < BLOCKFILTERINDEX_HEADERS_CACHE_MAX) {
        m_headers_cache.emplace(block_index->GetBlockHash(), entry.header);
    }
    header_out = entry.header;
    return true;
}

bool BlockFilterIndex::LookupFilterRange(int start_height, const CBlockIndex* stop_index, std::vector<BlockFilter>& filters_out) const
{
    std::vector<DBVal> entries;
    std::vector<uint256> block_hashes;
    if (!BlockFilterIndexLookupRange(*m_db, m_name, start_height, stop_index, entries, &block_hashes)) return false;

    filters_out.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        // The expected block hash comes from the walk along stop_index's branch, so a record
        // naming another block is refused. A failure part-way leaves filters_out at full size with
        // only the first filters set.
        if (!ReadFilterFromDisk(entries[i].pos, entries[i].hash, block_hashes[i], filters_out[i])) return false;
    }
    return true;
}

// Answered from the database alone: the filter files are not opened, so a damaged filter record
// does not show here. hashes_out is changed only once the range lookup has succeeded.
bool BlockFilterIndex::LookupFilterHashRange(int start_height, const CBlockIndex* stop_index, std::vector<uint256>& hashes_out) const
{
    std::vector<DBVal> entries;
    if (!BlockFilterIndexLookupRange(*m_db, m_name, start_height, stop_index, entries)) return false;

    hashes_out.clear();
    hashes_out.reserve(entries.size());
    for (const DBVal& entry : entries) hashes_out.push_back(entry.hash);
    return true;
}

namespace {
// Filled by start-up before any index runs and emptied at shutdown after their users stopped: no lock.
std::map<BlockFilterType, BlockFilterIndex> g_block_filter_indexes;
} // namespace

// Map entries do not move when others are added, so the pointer stays valid until this type's
// index is destroyed.
BlockFilterIndex* GetBlockFilterIndex(BlockFilterType filter_type)
{
    const auto it{g_block_filter_indexes.find(filter_type)};
    return it != g_block_filter_indexes.end() ? &it->second : nullptr;
}

void ForEachBlockFilterIndex(std::function<void(BlockFilterIndex&)> fn)
{
    for (auto& entry : g_block_filter_indexes) fn(entry.second);
}

bool InitBlockFilterIndex(std::function<std::unique_ptr<interfaces::Chain>()> make_chain, BlockFilterType filter_type,
                          size_t n_cache_size, bool f_memory, bool f_wipe)
{
    std::unique_ptr<interfaces::Chain> chain{make_chain()};
    // A second index of a type would open the database the first one holds open.
    if (g_block_filter_indexes.contains(filter_type)) return false;
    // Piecewise construction builds the index in place inside the map, as it can be neither copied
    // nor moved.
    const auto [it, inserted]{g_block_filter_indexes.emplace(std::piecewise_construct, std::forward_as_tuple(filter_type),
                                                            std::forward_as_tuple(std::move(chain), filter_type, n_cache_size, f_memory, f_wipe))};
    return inserted;
}

bool DestroyBlockFilterIndex(BlockFilterType filter_type)
{
    return g_block_filter_indexes.erase(filter_type) > 0;
}

void DestroyAllBlockFilterIndexes()
{
    g_block_filter_indexes.clear();
}
