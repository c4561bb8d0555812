#ifndef TARNWICK_CHAIN_H
#define TARNWICK_CHAIN_H

#include <arith_uint256.h>
#include <consensus/params.h>
#include <primitives/block.h>
#include <sync.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

class CBlock;
class CBlockUndo;

/** Guards the block tree, the active chain and everything that follows the tip. */
extern RecursiveMutex cs_main;

/** Sequence id of an entry read from disk whose data arrival order is not known. */
static constexpr int32_t SEQ_ID_INIT_FROM_DISK = 1;

/** Adaptive block-weight limit of a block that has not been connected yet. */
static constexpr uint64_t DEFAULT_BLOCK_FLEX_CAP = 2'400'000;

enum BlockStatus : uint32_t {
    BLOCK_VALID_UNKNOWN = 0,
    /** Parsed, header and proof of work valid. */
    BLOCK_VALID_RESERVED = 1,
    /** All parents found and valid as headers; the header is part of the tree. */
    BLOCK_VALID_TREE = 2,
    /** Transactions are known and their context-free checks passed. */
    BLOCK_VALID_TRANSACTIONS = 3,
    /** Outputs do not overspend inputs, no double spends, coinbase output ok. */
    BLOCK_VALID_CHAIN = 4,
    /** Scripts and signatures ok; block connection fully validated the block. */
    BLOCK_VALID_SCRIPTS = 5,
    BLOCK_VALID_MASK = 7,

    BLOCK_HAVE_DATA = 8,
    BLOCK_HAVE_UNDO = 16,
    BLOCK_HAVE_MASK = BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO,

    BLOCK_FAILED_VALID = 32,
    BLOCK_FAILED_CHILD = 64,
    BLOCK_FAILED_MASK = BLOCK_FAILED_VALID | BLOCK_FAILED_CHILD,

    /** Data stored for an entry at or above the segregated-witness activation height. */
    BLOCK_OPT_WITNESS = 128,
};

/** The work of a block whose work scale is s. A zero scale is a broken invariant. */
arith_uint256 WorkFromScale(const arith_uint256& s);

/**
 * One node of the block tree. Holds a full copy of the header fields so a header can be rebuilt
 * without disk access, the links of the tree and skip list, and the per-block consensus state.
 */
class CBlockIndex
{
public:
    // Header copy.
    bool fHeaderV2{false};
    int32_t nVersion{0};
    uint256 hashMerkleRoot;
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};
    uint32_t nNonce2{0};
    uint32_t nNonce3{0};
    std::array<uint8_t, 16> extraNonce{};
    uint8_t nHeaderFlags{0};
    uint32_t nTimeOffset{0};
    uint8_t nXorKeyMaskClearBits{0};
    std::array<uint8_t, 16> xorKey{};
    uint256 mmRhs;
    uint32_t nTxCount{0};

    /** Points at the key of the owning map; null only for entries outside it. */
    const uint256* phashBlock{nullptr};
    CBlockIndex* pprev{nullptr};
    /** Link to an earlier ancestor that makes ancestor searches logarithmic. */
    CBlockIndex* pskip{nullptr};
    int32_t nHeight{0};
    int32_t nFile{0};
    uint64_t nDataOffset{0};
    uint64_t nUndoOffset{0};
    /** Total work of the chain up to and including this block. */
    arith_uint256 nChainWork;
    /** Transactions in this block; non-zero only once its data was received. */
    uint32_t nTx{0};
    /** Transactions in the chain up to and including this block; 0 when unknown. */
    uint64_t m_chain_tx_count{0};
    uint32_t nStatus{0};
    /** Adaptive block-weight limit in force for this block. */
    uint64_t nFlexCap{DEFAULT_BLOCK_FLEX_CAP};
    /** Near-full and small blocks of the current flex-cap period so far, this one included. */
    uint32_t nFlexNearFullCount{0};
    uint32_t nFlexSmallCount{0};
    /** Work scale of this block, which is also its work. */
    arith_uint256 nWorkScale{1};
    int32_t nSequenceId{SEQ_ID_INIT_FROM_DISK};
    /** Largest nTime of this block and all its ancestors. */
    uint32_t nMaxChainTime{0};

    CBlockIndex() = default;
    /** Copies the header fields; links, height and hash are the block tree's to set. */
    explicit CBlockIndex(const CBlockHeader& block);
    CBlockIndex(const CBlockIndex&) = delete;
    CBlockIndex& operator=(const CBlockIndex&) = delete;

    uint256 GetBlockHash() const;

    /** Rebuilds the header from the copied fields, the predecessor's hash and, for version 2, the height. */
    CBlockHeader GetBlockHeader() const;

    int64_t GetBlockTime() const { return int64_t{nTime}; }

    static constexpr int nMedianTimeSpan = 11;

    /** Median of the times of this block and up to ten predecessors. */
    int64_t MedianTimePast() const;

    /** True when the validity level is at least nUpTo and no failure is recorded. */
    bool IsValid(BlockStatus nUpTo = BLOCK_VALID_TRANSACTIONS) const
    {
        if (nStatus & BLOCK_FAILED_MASK) return false;
        return (nStatus & BLOCK_VALID_MASK) >= static_cast<uint32_t>(nUpTo);
    }

    /** Raises the validity level to nUpTo; returns whether it changed. Failed entries stay as they are. */
    bool RaiseValidity(BlockStatus nUpTo)
    {
        if (nStatus & BLOCK_FAILED_MASK) return false;
        if ((nStatus & BLOCK_VALID_MASK) < static_cast<uint32_t>(nUpTo)) {
            nStatus = (nStatus & ~static_cast<uint32_t>(BLOCK_VALID_MASK)) | nUpTo;
            return true;
        }
        return false;
    }

    /** Sets pskip from pprev; nothing to do for an entry without a predecessor. */
    void LinkSkip();

    /** The ancestor at the given height, this entry for its own height, null out of range. */
    CBlockIndex* GetAncestor(int32_t height);
    const CBlockIndex* GetAncestor(int32_t height) const;

    std::string ToString() const;
};

/** Work of the block of an index entry. */
arith_uint256 BlockIndexWork(const CBlockIndex& block);

/** Seconds at the tip's block rate that the chain-work difference between two entries stands for. */
int64_t WorkEquivalentTime(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip, const Consensus::Params& params);

/** The last entry both a and b descend from (or are). Both must be of the same tree. */
const CBlockIndex* LastCommonAncestor(const CBlockIndex* pa, const CBlockIndex* pb);

/** Hashes that describe the chain ending at the entry densely near it and sparsely further back. */
std::vector<uint256> LocatorHashes(const CBlockIndex* index);

/** Usage statistics of one block file. */
class CBlockFileInfo
{
public:
    uint32_t nBlocks{0};
    uint64_t nSize{0};
    uint64_t nUndoSize{0};
    uint32_t nHeightFirst{0};
    uint32_t nHeightLast{0};
    uint64_t nTimeFirst{0};
    uint64_t nTimeLast{0};

    /** The block tree database's 'f' record: every field a VARINT, in declaration order. */
    SERIALIZE_METHODS(CBlockFileInfo, obj)
    {
        READWRITE(VARINT(obj.nBlocks), VARINT(obj.nSize), VARINT(obj.nUndoSize), VARINT(obj.nHeightFirst),
                  VARINT(obj.nHeightLast), VARINT(obj.nTimeFirst), VARINT(obj.nTimeLast));
    }

    std::string ToString() const;
};

/** The active chain: element h is the entry at height h. */
class CChain
{
    std::vector<CBlockIndex*> vChain;

public:
    CChain() = default;
    CChain(const CChain&) = delete;
    CChain& operator=(const CChain&) = delete;

    CBlockIndex* Genesis() const { return vChain.empty() ? nullptr : vChain[0]; }
    CBlockIndex* Tip() const { return vChain.empty() ? nullptr : vChain.back(); }

    CBlockIndex* operator[](int32_t height) const
    {
        if (height < 0 || height >= static_cast<int32_t>(vChain.size())) return nullptr;
        return vChain[static_cast<size_t>(height)];
    }

    bool Includes(const CBlockIndex* index) const
    {
        return index != nullptr && (*this)[index->nHeight] == index;
    }

    CBlockIndex* Successor(const CBlockIndex* index) const
    {
        if (Includes(index)) return (*this)[index->nHeight + 1];
        return nullptr;
    }

    int32_t Height() const { return static_cast<int32_t>(vChain.size()) - 1; }

    /** Makes the chain end at the given entry (empties it for null). */
    void RebuildToTip(CBlockIndex* tip);

    std::vector<uint256> TipLocatorHashes() const;

    /** The last entry of this chain that the given entry descends from or is; null when none. */
    const CBlockIndex* FindForkPoint(const CBlockIndex* index) const;

    /** The first entry whose chain time and height reach the given values; null when none. */
    CBlockIndex* FindFirstAtOrAfter(int64_t time, int32_t height) const;
};

namespace interfaces {
/** Block record handed to index and wallet listeners. */
struct BlockInfo {
    const uint256& blockHash;
    const uint256* prevBlockHash{nullptr};
    int32_t height{-1};
    int32_t fileNumber{-1};
    uint32_t dataPos{0};
    const CBlock* blockData{nullptr};
    const CBlockUndo* undoData{nullptr};
    uint32_t maxChainTime{0};

    explicit BlockInfo(const uint256& hash) : blockHash(hash) {}
};
} // namespace interfaces

namespace kernel {
interfaces::BlockInfo MakeBlockInfo(const CBlockIndex* index, const CBlock* data = nullptr);

enum class ChainstateRole {
    NORMAL,
    BACKGROUND,
    ASSUMEDVALID,
};

/** Writes the role's name; an unknown value writes nothing and fails the stream. */
std::ostream& ChainstateRoleName(std::ostream& os, ChainstateRole role);
inline std::ostream& operator<<(std::ostream& os, ChainstateRole role) { return ChainstateRoleName(os, role); }
} // namespace kernel

#endif // TARNWICK_CHAIN_H
