// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INDEX_BLOCKFILTERINDEX_H
#define TARNWICK_INDEX_BLOCKFILTERINDEX_H

#include <attributes.h>
#include <blockfilter.h>
#include <flatfile.h>
#include <index/base.h>
#include <sync.h>
#include <uint256.h>
#include <crypto/common.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class CBlockIndex;

/** Hashes a block hash by its first 8 bytes: block hashes are already uniform. */
struct BlockFilterHeaderCacheHasher {
    size_t operator()(const uint256& hash) const { return static_cast<size_t>(ReadLE64(hash.begin())); }
};

/** Filter files never grow beyond this; a record that would end past it starts the next file. */
constexpr uint64_t MAX_FLTR_FILE_SIZE{0x1000000}; // 16 MiB
/** Filter files grow in steps of this many bytes. */
constexpr unsigned int FLTR_FILE_CHUNK_SIZE{0x100000}; // 1 MiB

/**
 * For one filter type, the filter, filter hash and filter header of every block of the chain the
 * index follows, and of blocks that a reorganisation took off it. Filters live in flat files
 * (indexes/blockfilter/<type>/fltrNNNNN.dat), the database in .../db holds where each one is with its
 * hash and header. Lookups may run on any thread beside the index's own hooks.
 */
class BlockFilterIndex : public BaseIndex
{
public:
    /** What the database keeps of one block's filter. */
    struct DBVal {
        uint256 hash;
        uint256 header;
        FlatFilePos pos;

        SERIALIZE_METHODS(DBVal, obj) { READWRITE(obj.hash, obj.header, obj.pos); }
    };

private:
    const BlockFilterType m_filter_type;
    std::unique_ptr<BaseIndex::DB> m_db;

    //! Where the next filter is written; persisted only by a commit or a rewind.
    FlatFilePos m_next_filter_pos;
    std::unique_ptr<FlatFileSeq> m_filter_fileseq;

    //! The header of the last block appended.
    uint256 m_last_header;

    //! Headers at heights that are multiples of 1000, for checkpoint requests; never evicted.
    Mutex m_cs_headers_cache;
    std::unordered_map<uint256, uint256, BlockFilterHeaderCacheHasher> m_headers_cache GUARDED_BY(m_cs_headers_cache);

    bool ReadFilterFromDisk(const FlatFilePos& pos, const uint256& hash, const uint256& block_hash, BlockFilter& filter) const;
    size_t WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter);
    std::optional<uint256> ReadFilterHeader(int height, const uint256& expected_block_hash);
    bool Write(const BlockFilter& filter, uint32_t block_height, const uint256& filter_header);

    bool AllowPrune() const override { return true; }

protected:
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    bool CustomRewind(const interfaces::BlockRef& current_tip, const interfaces::BlockRef& new_tip) override;
    BaseIndex::DB& GetDB() const LIFETIMEBOUND override { return *m_db; }

public:
    /** Opens indexes/blockfilter/<type name> in the network's data directory; throws
     *  std::invalid_argument "unknown filter_type" for a type without a name. */
    BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type, size_t n_cache_size,
                     bool f_memory = false, bool f_wipe = false);

    // The sync thread uses the database and the files: it must be gone before they are.
    ~BlockFilterIndex() override;

    BlockFilterType GetFilterType() const { return m_filter_type; }

    bilingual_str GetDisableHint() const override;

    /** The filter of the block; its stored hash is checked. */
    bool LookupFilter(const CBlockIndex* block_index, BlockFilter& filter_out) const;

    /** The filter header of the block. */
    bool LookupFilterHeader(const CBlockIndex* block_index, uint256& header_out) EXCLUSIVE_LOCKS_REQUIRED(!m_cs_headers_cache);

    /** The filters from start_height up to stop_index, on stop_index's branch. */
    bool LookupFilterRange(int start_height, const CBlockIndex* stop_index, std::vector<BlockFilter>& filters_out) const;

    /** The filter hashes from start_height up to stop_index, on stop_index's branch. */
    bool LookupFilterHashRange(int start_height, const CBlockIndex* stop_index, std::vector<uint256>& hashes_out) const;
};

/** The block filter index of the type, or null when that type is not enabled. */
BlockFilterIndex* GetBlockFilterIndex(BlockFilterType filter_type);

/** Calls fn on every block filter index, in type order. */
void ForEachBlockFilterIndex(std::function<void(BlockFilterIndex&)> fn);

/** Makes the index of the type with a chain interface from make_chain; false when one exists already. */
bool InitBlockFilterIndex(std::function<std::unique_ptr<interfaces::Chain>()> make_chain, BlockFilterType filter_type,
                          size_t n_cache_size, bool f_memory = false, bool f_wipe = false);

/** Destroys the index of the type; false when there was none. */
bool DestroyBlockFilterIndex(BlockFilterType filter_type);

/** Destroys every block filter index. */
void DestroyAllBlockFilterIndexes();

#endif // TARNWICK_INDEX_BLOCKFILTERINDEX_H
