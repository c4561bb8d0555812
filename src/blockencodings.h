#ifndef TARNWICK_BLOCKENCODINGS_H
#define TARNWICK_BLOCKENCODINGS_H

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

class CTxMemPool;
struct CSerializedNetMsg;

// Compact blocks: a block sent as its header, a nonce and a 48-bit short id per transaction, so
// that a peer holding most transactions already can rebuild it; and the request and answer that
// fetch the transactions it lacks.

/** A transaction sent in full inside a compact block, at a position given as a difference. */
struct PrefilledTx {
    //! Position minus the previous prefilled position minus one (the absolute position for the first).
    uint32_t index{0};
    CTransactionRef tx;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::SerializeMany(s, COMPACTSIZE(index), TX_WITH_WITNESS(tx));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        // The index is read with the size limit and must fit its 32 bits.
        ::UnserializeMany(s, COMPACTSIZE(index), TX_WITH_WITNESS(tx));
    }
};

/** The "cmpctblock" payload. */
class CBlockHeaderAndShortTxIDs
{
public:
    static constexpr int SHORTTXIDS_LENGTH = 6;
    static constexpr uint64_t SHORTTXID_MASK = 0xffffffffffffULL;

    CBlockHeader header;
    uint64_t nonce{0};
    //! One 48-bit id per transaction not sent in full, in position order.
    std::vector<uint64_t> short_ids;
    std::vector<PrefilledTx> prefilled;
    //! SipHash keys of the short ids: derived from header and nonce, never sent.
    uint64_t sip_key0{0};
    uint64_t sip_key1{0};

    CBlockHeaderAndShortTxIDs() = default;
    /** The compact form of a block: the coinbase sent in full, every other transaction by short id. */
    CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce);

    /** Keys from the single SHA-256 of the header's wire form followed by the nonce. */
    void DeriveShortIdKeys();
    /** The low 48 bits of SipHash-2-4 over the witness hash. */
    uint64_t ShortIdOf(const Wtxid& wtxid) const;
    size_t TransactionCount() const { return short_ids.size() + prefilled.size(); }

    template <typename Stream>
    void Serialize(Stream& s) const;
    template <typename Stream>
    void Unserialize(Stream& s);
};

/** Writes the "cmpctblock" payload. */
template <typename Stream>
void SerializeHeaderAndShortIds(Stream& s, const CBlockHeaderAndShortTxIDs& cmpct)
{
    ::SerializeMany(s, cmpct.header, cmpct.nonce,
                    Using<VectorFormatter<CustomUintFormatter<CBlockHeaderAndShortTxIDs::SHORTTXIDS_LENGTH>>>(cmpct.short_ids),
                    cmpct.prefilled);
}

/**
 * Reads the "cmpctblock" payload and derives the short-id keys. Counts and positions are checked by
 * reconstruction, not here; storage grows only as the data arrives.
 */
template <typename Stream>
void UnserializeHeaderAndShortIds(Stream& s, CBlockHeaderAndShortTxIDs& cmpct)
{
    ::UnserializeMany(s, cmpct.header, cmpct.nonce,
                      Using<VectorFormatter<CustomUintFormatter<CBlockHeaderAndShortTxIDs::SHORTTXIDS_LENGTH>>>(cmpct.short_ids),
                      cmpct.prefilled);
    cmpct.DeriveShortIdKeys();
}

template <typename Stream>
void CBlockHeaderAndShortTxIDs::Serialize(Stream& s) const
{
    SerializeHeaderAndShortIds(s, *this);
}

template <typename Stream>
void CBlockHeaderAndShortTxIDs::Unserialize(Stream& s)
{
    UnserializeHeaderAndShortIds(s, *this);
}

/** The "getblocktxn" payload: absolute positions, strictly increasing; differences on the wire. */
struct BlockTxnRequest {
    uint256 block_hash;
    std::vector<uint32_t> indexes;

    template <typename Stream>
    void Serialize(Stream& s) const;
    template <typename Stream>
    void Unserialize(Stream& s);
};

/** Writes the "getblocktxn" payload; positions that do not strictly increase fail. */
template <typename Stream>
void SerializeBlockTxnRequest(Stream& s, const BlockTxnRequest& req)
{
    ::SerializeMany(s, req.block_hash, Using<VectorFormatter<DifferenceFormatter>>(req.indexes));
}

/** Reads the "getblocktxn" payload; a position past 32 bits fails. */
template <typename Stream>
void UnserializeBlockTxnRequest(Stream& s, BlockTxnRequest& req)
{
    ::UnserializeMany(s, req.block_hash, Using<VectorFormatter<DifferenceFormatter>>(req.indexes));
}

template <typename Stream>
void BlockTxnRequest::Serialize(Stream& s) const
{
    SerializeBlockTxnRequest(s, *this);
}

template <typename Stream>
void BlockTxnRequest::Unserialize(Stream& s)
{
    UnserializeBlockTxnRequest(s, *this);
}

/** The "blocktxn" payload: the requested transactions of a block, in the requested order. */
struct BlockTransactions {
    uint256 block_hash;
    std::vector<CTransactionRef> txs;

    BlockTransactions() = default;
    /** The answer to a request: its hash and one empty entry per requested position. */
    explicit BlockTransactions(const BlockTxnRequest& req) : block_hash{req.block_hash}, txs(req.indexes.size()) {}

    template <typename Stream>
    void Unserialize(Stream& s);
};

/** Reads the "blocktxn" payload. */
template <typename Stream>
void UnserializeBlockTxns(Stream& s, BlockTransactions& txn)
{
    ::UnserializeMany(s, txn.block_hash, TX_WITH_WITNESS(txn.txs));
}

template <typename Stream>
void BlockTransactions::Unserialize(Stream& s)
{
    UnserializeBlockTxns(s, *this);
}

/** The "cmpctblock" message of a compact block. */
CSerializedNetMsg MakeCmpctBlockMsg(const CBlockHeaderAndShortTxIDs& cmpct);

/** The outcome of a reconstruction step. */
enum class ReadStatus {
    //! Done.
    Ok = 0,
    //! Data no honest peer sends; the caller may punish.
    Invalid = 1,
    //! Not rebuilt, no fault proven (e.g. a short-id collision); fall back to the full block.
    Failed = 2,
};

/**
 * One block being rebuilt from a compact block: transactions from the prefilled list, the mempool
 * and the extra pool first, the rest as requested. Used once: InitData, then FillBlock.
 */
class PartiallyDownloadedBlock
{
public:
    //! Returns true when the block is mutated.
    using MutationCheck = std::function<bool(const CBlock&, bool check_witness_root)>;

    std::vector<CTransactionRef> available;
    size_t prefilled_count{0};
    size_t mempool_count{0};
    //! Slots filled from the extra pool alone; a subset of mempool_count.
    size_t extra_count{0};
    //! Null before InitData and again once FillBlock has used the object.
    CBlockHeader header;
    //! The check FillBlock runs on the rebuilt block: the node's IsBlockMutated, which this file
    //! leaves to its callers so that it needs no validation code; tests may replace it to force a
    //! collision's outcome. Left empty, FillBlock trusts no block and returns Failed.
    MutationCheck mutation_check;

    PartiallyDownloadedBlock(const CTxMemPool* pool, MutationCheck check) : mutation_check{std::move(check)}, m_pool{pool} {}

    /** Takes the compact block and fills what the pool and `extra` (empty entries allowed) hold.
     *  Must not be called with the pool's lock held. */
    ReadStatus InitData(const CBlockHeaderAndShortTxIDs& cmpct, const std::vector<CTransactionRef>& extra);
    bool IsTxAvailable(size_t index) const;
    /** Builds the block, taking `missing` (in position order) for the empty slots. */
    ReadStatus FillBlock(CBlock& block, const std::vector<CTransactionRef>& missing, bool check_witness_root);

private:
    const CTxMemPool* m_pool;
};

#endif // TARNWICK_BLOCKENCODINGS_H
