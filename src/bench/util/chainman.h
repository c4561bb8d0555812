#ifndef TARNWICK_BENCH_UTIL_CHAINMAN_H
#define TARNWICK_BENCH_UTIL_CHAINMAN_H

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <pow.h>
#include <primitives/block.h>
#include <sync.h>
#include <undo.h>
#include <validation.h>

#include <memory>
#include <stdexcept>

/** Notifications a benchmark has no use for. */
class BenchNotifications : public kernel::Notifications
{
};

/** A chainstate manager into which a benchmark installs the chainstate validated from genesis itself,
 *  without the start-up code. */
class BenchChainman : public ChainstateManager
{
public:
    using ChainstateManager::ChainstateManager;
    Chainstate& Add() EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        m_ibd_chainstate = std::make_unique<Chainstate>(nullptr, m_blockman, *this);
        m_active_chainstate = m_ibd_chainstate.get();
        return *m_active_chainstate;
    }
    /** Ends initial block download, as a synced node has: transaction relay runs only then. */
    void LeaveInitialDownload() { m_ibd_done = true; }
};

/**
 * Raises the chainstate from the stored entry `tip` to `height` with index-only entries 720 s apart
 * (work kind 0, the bits the chain asks for), and makes the last one the coins' best block and the
 * chain's tip: a chain that is old enough for coinbase maturity without any block on disk.
 */
inline CBlockIndex* BenchExtendIndexOnly(ChainstateManager& chainman, Chainstate& chainstate, CBlockIndex* tip, int height)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    tip->RaiseValidity(BLOCK_VALID_SCRIPTS);
    while (tip->nHeight < height) {
        CBlockHeader header;
        header.nVersion = 4;
        header.SetWorkKind(0);
        header.hashPrevBlock = tip->GetBlockHash();
        header.nHeight = tip->nHeight + 1;
        header.nTime = tip->nTime + 720;
        header.nBits = NextWorkRequired(tip, header, chainman.GetConsensus());
        tip = chainman.m_blockman.AddToBlockIndex(header, chainman.m_best_header);
        tip->RaiseValidity(BLOCK_VALID_SCRIPTS);
    }
    chainstate.CoinsTip().SetBestBlock(tip->GetBlockHash());
    chainstate.m_chain.RebuildToTip(tip);
    return tip;
}

/** Adds `block` to the index, writes it to the block files and marks its data stored and valid up
 *  to `validity`, as accepting it would; with `undo`, writes that too, as connecting it would. */
inline CBlockIndex* BenchStoreBlock(ChainstateManager& chainman, const CBlock& block, BlockStatus validity,
                                    const CBlockUndo* undo = nullptr) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    CBlockIndex* index{chainman.m_blockman.AddToBlockIndex(block, chainman.m_best_header)};
    const FlatFilePos pos{chainman.m_blockman.WriteBlock(block, index->nHeight)};
    if (pos.IsNull()) throw std::runtime_error("WriteBlock failed");
    index->nTx = static_cast<uint32_t>(block.vtx.size());
    index->nFile = pos.nFile;
    index->nDataOffset = pos.nPos;
    index->nStatus |= BLOCK_HAVE_DATA;
    if (undo) {
        BlockValidationState state;
        if (!chainman.m_blockman.WriteBlockUndo(*undo, state, *index)) throw std::runtime_error("WriteBlockUndo failed");
    }
    index->RaiseValidity(validity);
    return index;
}

#endif // TARNWICK_BENCH_UTIL_CHAINMAN_H
