// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <index/txindex.h>

#include <chain.h>
#include <flatfile.h>
#include <common/args.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <serialize.h>
#include <streams.h>
#include <util/check.h>
#include <util/fs.h>
#include <validation.h>

#include <cstdio>
#include <exception>

namespace {
//! Key prefix of a transaction's position record.
constexpr uint8_t TXINDEX_DB_TXPOS{'t'};
} // namespace

std::unique_ptr<TxIndex> g_tx_index;

TxIndex::DB::DB(std::string_view index_name, size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex::DB{index_name, g_args_manager.DataDirPath(/*net_specific=*/true) / "indexes" / "txindex", n_cache_size, f_memory, f_wipe}
{
}

bool TxIndex::DB::WriteTxPositions(const std::vector<std::pair<uint256, TxDiskPos>>& v_pos)
{
    CDBBatch batch{*this};
    for (const auto& [txid, pos] : v_pos) batch.Write(std::make_pair(TXINDEX_DB_TXPOS, txid), pos);
    return WriteBatch(batch, /*fSync=*/false);
}

bool TxIndex::DB::ReadTxPosition(const uint256& txid, TxDiskPos& pos) const
{
    return Read(std::make_pair(TXINDEX_DB_TXPOS, txid), pos);
}

TxIndex::TxIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex{std::move(chain), "txindex"}, m_db{std::make_unique<TxIndex::DB>(GetName(), n_cache_size, f_memory, f_wipe)}
{
}

// The sync thread uses the database: it must be gone before the database is.
TxIndex::~TxIndex()
{
    Interrupt();
    Stop();
}

BaseIndex::DB& TxIndex::GetDB() const { return *m_db; }

bilingual_str TxIndex::GetDisableHint() const { return _("set -txindex=0"); }

bool TxIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    // The genesis block's transaction is not indexed.
    if (block.height == 0) return true;
    const CBlock& data{*Assert(block.blockData)};

    const FlatFilePos block_pos{block.fileNumber, block.dataPos};
    // Offsets count from the end of the header: the transaction count comes first.
    uint32_t offset{static_cast<uint32_t>(GetSizeOfCompactSize(data.vtx.size()))};
    std::vector<std::pair<uint256, TxDiskPos>> v_pos;
    v_pos.reserve(data.vtx.size());
    for (const CTransactionRef& tx : data.vtx) {
        v_pos.emplace_back(tx->GetHash().ToUint256(), TxDiskPos{block_pos, offset});
        offset += static_cast<uint32_t>(::GetSerializeSize(TX_WITH_WITNESS(*tx)));
    }
    return m_db->WriteTxPositions(v_pos);
}

bool TxIndex::FindTx(const uint256& tx_hash, uint256& block_hash, CTransactionRef& tx) const
{
    TxDiskPos postx;
    if (!m_db->ReadTxPosition(tx_hash, postx)) return false;

    AutoFile file{m_chainstate->m_blockman.OpenBlockFile(postx, /*fReadOnly=*/true)};
    if (file.IsNull()) {
        LogError("%s: OpenBlockFile failed\n", "FindTx");
        return false;
    }
    CBlockHeader header;
    try {
        file >> header;
        file.seek(postx.nTxOffset, SEEK_CUR);
        file >> TX_WITH_WITNESS(tx);
    } catch (const std::exception& e) {
        LogError("%s: Deserialize or I/O error - %s\n", "FindTx", e.what());
        return false;
    }
    if (tx->GetHash().ToUint256() != tx_hash) {
        LogError("%s: txid mismatch\n", "FindTx");
        return false;
    }
    const uint256 hash{GetBlockIdentity(header)};
    {
        // A damaged header, or a record into bytes that hold another block, must not name the block
        // the transaction is in: the header read back is that of the block stored at the position.
        LOCK(cs_main);
        const CBlockIndex* entry{m_chainstate->m_blockman.LookupBlockIndex(hash)};
        if (entry == nullptr || !(entry->nStatus & BLOCK_HAVE_DATA) || entry->nFile != postx.nFile ||
            entry->nDataOffset != postx.nPos || !HeaderMatchesEntry(header, *entry)) {
            LogError("%s: the header at %s is not that of the block stored there (damaged on disk in %s)\n", "FindTx",
                     FlatFilePos{postx.nFile, postx.nPos}.ToString(),
                     fs::PathToString(m_chainstate->m_blockman.BlockFileName(FlatFilePos{postx.nFile, postx.nPos})));
            return false;
        }
    }
    block_hash = hash;
    return true;
}
