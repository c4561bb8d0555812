// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INDEX_DB_KEY_H
#define TARNWICK_INDEX_DB_KEY_H

#include <dbwrapper.h>
#include <interfaces/types.h>
#include <logging.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <ios>
#include <string>
#include <utility>

// The keys of the indexes that keep one record per block (block filters, coin statistics): the
// record of each block of the followed chain under its height, holding the block hash beside the
// index's own value, and the records of blocks a rewind took off the chain under their hashes.
namespace index_util {

constexpr uint8_t DB_BLOCK_HASH{'s'};
constexpr uint8_t DB_BLOCK_HEIGHT{'t'};

/** 't' and the height big-endian, so that height keys sort in height order. */
struct DBHeightKey {
    int height{0};

    DBHeightKey() = default;
    explicit DBHeightKey(int h) : height{h} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ser_writedata8(s, DB_BLOCK_HEIGHT);
        ser_writedata32be(s, static_cast<uint32_t>(height));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        if (ser_readdata8(s) != DB_BLOCK_HEIGHT) throw std::ios_base::failure("Invalid format for index DB height key");
        height = static_cast<int>(ser_readdata32be(s));
    }
};

/** 's' and the block hash. */
struct DBHashKey {
    uint256 hash;

    explicit DBHashKey(const uint256& h) : hash{h} {}

    SERIALIZE_METHODS(DBHashKey, obj)
    {
        uint8_t prefix{DB_BLOCK_HASH};
        READWRITE(prefix);
        if (prefix != DB_BLOCK_HASH) throw std::ios_base::failure("Invalid format for index DB hash key");
        READWRITE(obj.hash);
    }
};

/**
 * Puts the height records from start_height to stop_height, inclusive, into the batch under their
 * block hashes too, so that they stay readable once another branch overwrites those heights. False,
 * logged as an error naming index_name, at the first height without a readable record.
 */
template <typename DBVal>
bool CopyHeightIndexToHashIndex(CDBIterator& db_it, CDBBatch& batch, const std::string& index_name, int start_height, int stop_height)
{
    db_it.Seek(DBHeightKey(start_height));
    for (int height = start_height; height <= stop_height; ++height) {
        DBHeightKey key;
        if (!db_it.Valid() || !db_it.GetKey(key) || key.height != height) {
            LogError("%s: unexpected key in %s: expected (%c, %d)\n", "CopyHeightIndexToHashIndex", index_name,
                     DB_BLOCK_HEIGHT, height);
            return false;
        }
        std::pair<uint256, DBVal> value;
        if (!db_it.GetValue(value)) {
            LogError("%s: unable to read value in %s at key (%c, %d)\n", "CopyHeightIndexToHashIndex", index_name,
                     DB_BLOCK_HEIGHT, height);
            return false;
        }
        batch.Write(DBHashKey(value.first), value.second);
        db_it.Next();
    }
    return true;
}

/**
 * The record of the block: its height record when that names the block, else the record a rewind
 * kept under its hash. False when the height has no readable record (the hash key is then not
 * tried) or the hash record is missing.
 */
template <typename DBVal>
bool LookupOne(const CDBWrapper& db, const interfaces::BlockRef& block, DBVal& result)
{
    std::pair<uint256, DBVal> read_out;
    if (!db.Read(DBHeightKey(block.height), read_out)) return false;
    if (read_out.first == block.hash) {
        result = std::move(read_out.second);
        return true;
    }
    return db.Read(DBHashKey(block.hash), result);
}

} // namespace index_util

#endif // TARNWICK_INDEX_DB_KEY_H
