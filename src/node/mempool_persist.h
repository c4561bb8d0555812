// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_MEMPOOL_PERSIST_H
#define TARNWICK_NODE_MEMPOOL_PERSIST_H

#include <util/fs.h>
#include <util/result.h>

class ArgsManager;
class Chainstate;
class CTxMemPool;

namespace node {

/** What a load restores besides the transactions themselves. */
struct ImportMempoolOptions {
    fsbridge::FopenFn open_file{fsbridge::fopen};
    //! Treat every entry as entered now instead of at its stored time.
    bool use_current_time{false};
    //! Apply the stored fee deltas (per entry and the list of deltas).
    bool apply_fee_delta_priority{true};
    bool apply_unbroadcast_set{true};
    //! Also read "mempool-tansy.dat" beside the loaded file.
    bool load_tansy_file{true};
    //! Submit none of the transactions withdrawn from the start-up load (CTxMemPool::WithdrawFromLoad).
    bool skip_withdrawn{false};
};

/**
 * Writes the pool to dump_path ("mempool.dat") and its priority deltas to "mempool-tansy.dat" beside
 * it, each under its name plus ".new" first and then moved into place. The pool is locked only to
 * copy. skip_file_commit skips the disk sync of the main file. True when both files are in place.
 */
bool DumpMempool(const CTxMemPool& pool, const fs::path& dump_path, fsbridge::FopenFn open_file = fsbridge::fopen,
                 bool skip_file_commit = false);

/**
 * Resubmits the file's transactions through ordinary acceptance and restores the deltas and the
 * unbroadcast set as the options say. True when the whole file was read; what was accepted before
 * a failure stays in the pool. An empty path loads nothing. With skip_withdrawn a withdrawn
 * transaction is logged and counted as failed instead, so that what spends it fails for its missing
 * inputs; its fee delta is applied as for any entry.
 */
bool LoadMempool(CTxMemPool& pool, const fs::path& load_path, Chainstate& active_chainstate, ImportMempoolOptions&& opts);

/** Applies the priority deltas of a "mempool-tansy.dat" file. */
bool LoadMempoolTansy(CTxMemPool& pool, const fs::path& path, fsbridge::FopenFn open_file = fsbridge::fopen);

/** The network-specific data directory joined with "mempool.dat". */
fs::path MempoolFilePath(const ArgsManager& args);

/** -persistmempool, default true. */
bool PersistMempoolEnabled(const ArgsManager& args);

/** Why a start renames the mempool file before the node serves anything. */
enum class MempoolFileAside {
    NOT_LOADED,   //!< this start does not load it (-persistmempool=0, -stopafterblockimport)
    UNTIL_LOADED, //!< this start loads it, from the new name, and moves it back once loaded whole
};

/**
 * Renames the mempool file at path to MempoolFileAsidePath(path) (replacing an older one) and syncs
 * its directory. A start does so before the node serves anything, so that a run that does not load
 * the whole file, however it ends (a stop or a kill before or during the load, a failed start), leaves
 * it there, where no later start takes a file that no longer describes the mempool for the current
 * one; "importmempool" can still read it. The priority side file stays: it is read only beside a
 * loaded file, and every dump rewrites it. True when a file was renamed, false when there was none;
 * an error names the file and the reason, the file then left where it was.
 */
util::Result<bool> SetMempoolFileAside(const fs::path& path, MempoolFileAside why);

/** Where SetMempoolFileAside puts the mempool file at path: path + ".old". */
fs::path MempoolFileAsidePath(const fs::path& path);

/**
 * Moves the file a start set aside until loaded back to path, once that start has loaded it whole,
 * and syncs its directory. False, logged, when the rename fails: the file then stays aside, which no
 * start loads, until a dump writes the current mempool.
 */
bool RestoreMempoolFile(const fs::path& path);

} // namespace node

#endif // TARNWICK_NODE_MEMPOOL_PERSIST_H
