// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_FUZZ_CHAINSTATE_H
#define TARNWICK_TEST_FUZZ_CHAINSTATE_H

#include <test/fuzz/fuzz.h>

#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <sync.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <memory>
#include <optional>

/**
 * The chainstate manager the fuzz targets stand on: block index in memory, blocks in "blocks" under
 * `dir` (made here), small caches and one script thread, so that no input pays for start-up. The
 * interrupt and notifications must outlive the manager.
 */
inline std::unique_ptr<ChainstateManager> MakeFuzzChainman(const util::SignalInterrupt& interrupt, const CChainParams& params,
                                                           const fs::path& dir, kernel::Notifications& notifications,
                                                           std::optional<int32_t> check_block_index = std::nullopt)
{
    fs::create_directories(dir / "blocks");
    ChainstateManager::Options options{.chainparams = params, .datadir = dir, .check_block_index = check_block_index,
                                       .notifications = notifications, .script_cache_bytes = 1 << 20,
                                       .sig_cache_bytes = 1 << 20};
    options.script_threads = 1;
    node::BlockManager::Options blockman{
        .chainparams = params,
        .use_xor = false,
        .blocks_dir = dir / "blocks",
        .notifications = notifications,
        .block_tree_db = DBParams{.db_path = dir / "blocks" / "index", .cache_size = 1 << 20, .in_memory = true},
    };
    return std::make_unique<ChainstateManager>(interrupt, std::move(options), std::move(blockman));
}

/** Gives a manager without chainstates the one validated from genesis, on `pool` (none when null),
 *  with its coins in memory and the genesis block connected. */
inline Chainstate& FuzzChainstateOnGenesis(ChainstateManager& chainman, CTxMemPool* pool)
{
    Chainstate* chainstate{nullptr};
    {
        LOCK(cs_main);
        chainstate = &chainman.InitializeChainstate(pool);
        chainstate->InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate->InitCoinsCache(1 << 20);
    }
    FUZZ_ASSERT(chainstate->LoadGenesisBlock());
    BlockValidationState state;
    FUZZ_ASSERT(chainstate->ActivateBestChain(state));
    return *chainstate;
}

#endif // TARNWICK_TEST_FUZZ_CHAINSTATE_H
