// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/chainstate.h>

#include <arith_uint256.h>
#include <chain.h>
#include <coins.h>
#include <consensus/params.h>
#include <dbwrapper.h>
#include <kernel/caches.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <sync.h>
#include <txdb.h>
#include <uint256.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace node {
namespace {
//! Levels and depths beyond the int range mean the same as the range's ends.
int ChainstateLoadClampInt(int64_t value)
{
    // Brings the block index and the chainstates up at start-up, then verifies what was loaded.
    // LoadChainstate stores the cache totals in the manager, creates the chainstates and runs
    // CompleteChainstateInitialization, a second time if a snapshot has just been fully validated.
    // CheckLoadedChainstate relies on the tips set by that load, so it belongs after a successful
    // one. Problems come back as a status with a message, and the first one ends the work; broken
    // internal assumptions hit an Assert instead.
    return static_cast<int>(std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}
} // namespace

// Loads the block index, then opens the coins database, coins cache and tip of each chainstate.
// The caller must hold cs_main and must already have set both cache totals and created the
// chainstates. It can run twice in one start, so it takes everything from the manager and the
// options and keeps no state of its own.
ChainstateLoadResult CompleteChainstateInitialization(ChainstateManager& chainman, const ChainstateLoadOptions& options)
{
    AssertLockHeld(::cs_main);
    if (chainman.m_interrupt) return {ChainstateLoadStatus::INTERRUPTED, {}};

    if (!chainman.LoadBlockIndex()) {
        // Loading can also fail because a shutdown was requested meanwhile; asking again keeps
        // that from being reported as a database error.
        if (chainman.m_interrupt) return {ChainstateLoadStatus::INTERRUPTED, {}};
        return {ChainstateLoadStatus::FAILURE, _("Error loading block database")};
    }

    // Another network's data directory: its index holds blocks but not this network's genesis.
    if (!chainman.m_blockman.m_block_index.empty() &&
        !chainman.m_blockman.LookupBlockIndex(chainman.GetConsensus().hashGenesisBlock)) {
        // An empty index passes, as in a new data directory, and gets its genesis block further
        // down.
        return {ChainstateLoadStatus::INCOMPATIBLE_DATABASE, _("Incorrect or no genesis block found. Wrong datadir for network?")};
    }

    // Pruned block data cannot come back without fetching the whole chain again.
    if (chainman.m_blockman.m_have_pruned && !options.prune_enabled) {
        return {ChainstateLoadStatus::FAILURE,
                _("You need to rebuild the database using -reindex to go back to unpruned mode.  This will redownload the entire blockchain")};
    }

    // While a reindex is pending the import writes the genesis block once the files are read.
    if (chainman.m_blockman.m_files_indexed.load() && !chainman.ActiveChainstate().LoadGenesisBlock()) {
        return {ChainstateLoadStatus::FAILURE, _("Error initializing block database")};
    }

    // Both totals are signed and are divided among the chainstates below, so they must be set and
    // positive by now.
    Assert(chainman.m_total_coinstip_cache > 0);
    Assert(chainman.m_total_coinsdb_cache > 0);

    const std::vector<Chainstate*> chainstates{chainman.GetAll()};
    // Each of two chainstates starts with a fifth; the rebalancing below sets the final shares.
    const double init_cache_fraction{chainstates.size() > 1 ? 0.2 : 1.0};

    for (Chainstate* chainstate : chainstates) {
        LogInfo("Initializing chainstate %s\n", chainstate->ToString());
        try {
            // With two chainstates and a total of 8 MiB, each database opens with 1677721 bytes,
            // the fraction being cut off. Three fifths of the total stay unassigned until the
            // rebalancing.
            chainstate->InitCoinsDB(static_cast<size_t>(static_cast<double>(chainman.m_total_coinsdb_cache) * init_cache_fraction),
                                    options.coins_in_memory, options.wipe_coins_db, "chainstate");
        } catch (const dbwrapper_error& err) {
            // The exception's detail goes to the log only; the returned message stays general.
            LogError("%s\n", err.what());
            return {ChainstateLoadStatus::FAILURE, _("Error opening coins database")};
        }

        // The handler is optional, and an empty one is not registered. This has to follow
        // InitCoinsDB and comes before the coins cache is set up.
        if (options.on_coins_read_error) chainstate->CoinsErrorCatcher().AddReadErrorCallback(options.on_coins_read_error);

        // Checked before the replay, which would otherwise work on a database in a format this
        // code does not support.
        if (chainstate->CoinsDB().NeedsUpgrade()) {
            return {ChainstateLoadStatus::INCOMPATIBLE_DATABASE,
                    _("Unsupported chainstate database format found. Please restart with -reindex-chainstate. This will rebuild the chainstate database.")};
        }

        // Finish a flush that was cut short.
        if (!chainstate->ReplayBlocks()) {
            return {ChainstateLoadStatus::FAILURE, _("Unable to replay blocks. You will need to rebuild the database using -reindex-chainstate.")};
        }

        // Created only after the replay, so that the cache starts on top of a database that is in
        // a consistent state.
        chainstate->InitCoinsCache(static_cast<size_t>(static_cast<double>(chainman.m_total_coinstip_cache) * init_cache_fraction));
        Assert(chainstate->CanFlushToDisk());

        // A wiped coins database has no tip yet; an empty one has none either.
        if (!options.wipe_coins_db && !chainstate->CoinsTip().GetBestBlock().IsNull()) {
            // The coins name a best block, so the chain must be able to reach it; failing to do so
            // is an error and not an empty chain.
            if (!chainstate->LoadChainTip()) {
                return {ChainstateLoadStatus::FAILURE, _("Error initializing block database")};
            }
            Assert(chainstate->m_chain.Tip() != nullptr);
        }
    }

    // A separate loop, so that each chainstate is fully loaded before this test runs on it.
    for (Chainstate* chainstate : chainstates) {
        if (chainstate->NeedsWitnessRevalidation()) {
            return {ChainstateLoadStatus::FAILURE,
                    FormatBilingual(_("Witness data for blocks after height %d requires validation. Please restart with -reindex."),
                                    chainman.GetConsensus().nSegwitHeight)};
        }
    }

    // Must come last: it replaces the provisional fifths once the chainstates are loaded.
    chainman.MaybeRebalanceCaches();
    return {ChainstateLoadStatus::SUCCESS, {}};
}

// Logs the validation and pruning settings, then loads the chainstates under cs_main. Nothing is
// verified in depth here; that is left to CheckLoadedChainstate.
ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const kernel::CacheSizes& cache_sizes,
                                    const ChainstateLoadOptions& options)
{
    const uint256& assumed_valid{chainman.AssumedValidBlock()};
    if (assumed_valid.IsNull()) {
        LogInfo("Validating signatures for all blocks.\n");
    } else {
        LogInfo("Assuming ancestors of block %s have valid signatures.\n", assumed_valid.GetHex());
    }

    const arith_uint256& min_work{chainman.MinimumChainWork()};
    LogInfo("Setting nMinimumChainWork=%s\n", min_work.GetHex());
    // A lower minimum is only warned about and start-up goes on; a higher one passes without a
    // warning.
    if (min_work < chainman.GetConsensus().nMinimumChainWork) {
        LogWarning("nMinimumChainWork set below default value of %s", chainman.GetConsensus().nMinimumChainWork.GetHex());
    }

    const uint64_t prune_target{chainman.m_blockman.GetOptions().prune_target_bytes};
    // Tested before the size branch, so that the manual marker is not printed as a number of MiB.
    // A target of 0 logs nothing.
    if (prune_target == PRUNE_TARGET_MANUAL_ONLY) {
        LogInfo("Block pruning enabled.  Use RPC call pruneblockchain(height) to manually prune block and undo files.\n");
    } else if (prune_target != 0) {
        LogInfo("Prune configured to target %u MiB on disk for block and undo files.\n", prune_target / 1024 / 1024);
    }

    // Held until the function returns, because CompleteChainstateInitialization asserts it.
    LOCK(::cs_main);

    // Set before any chainstate is loaded, since the load asserts and divides these totals. For a
    // 1024 MiB total without indexes they are 1014 MiB here and 8 MiB for the database.
    chainman.m_total_coinstip_cache = static_cast<int64_t>(cache_sizes.coins_cache_bytes);
    chainman.m_total_coinsdb_cache = static_cast<int64_t>(cache_sizes.coins_db_bytes);

    // The snapshot detection that follows is the left operand of its condition, so it runs on
    // every start; the wipe option only decides whether the snapshot is deleted.
    chainman.InitializeChainstate(options.mempool);

    // A rebuilt chainstate starts from genesis: the snapshot's coins cannot be kept.
    if (chainman.DetectSnapshotChainstate() && options.wipe_coins_db) {
        LogInfo("[snapshot] deleting snapshot chainstate due to reindexing\n");
        if (!chainman.DeleteSnapshotChainstate()) {
            return {ChainstateLoadStatus::FATAL, Untranslated("Couldn't remove snapshot chainstate.")};
        }
    }

    auto [init_status, init_error] = CompleteChainstateInitialization(chainman, options);
    if (init_status != ChainstateLoadStatus::SUCCESS) return {init_status, init_error};

    switch (chainman.MaybeCompleteSnapshotValidation()) {
    // No snapshot validation had to be completed, so the chainstates just loaded are kept.
    case SnapshotCompletionResult::SKIPPED:
        break;
    case SnapshotCompletionResult::SUCCESS: {
        LogInfo("[snapshot] cleaning up unneeded background chainstate, then reinitializing\n");
        if (!chainman.ValidatedSnapshotCleanup()) {
            return {ChainstateLoadStatus::FATAL, Untranslated("Background chainstate cleanup failed unexpectedly.")};
        }
        // The cleanup must leave the manager without chainstates, because InitializeChainstate is
        // about to create the normal one anew.
        Assert(chainman.GetAll().empty());
        Assert(!chainman.IsSnapshotActive());
        Assert(!chainman.IsSnapshotValidated());

        // The snapshot chainstate's directory is now the normal one: load it as such.
        chainman.InitializeChainstate(options.mempool);
        // The second pass loads the block index again, so the candidates are emptied first and
        // rebuilt for this chainstate.
        chainman.ActiveChainstate().ClearBlockIndexCandidates();
        auto [reinit_status, reinit_error] = CompleteChainstateInitialization(chainman, options);
        if (reinit_status != ChainstateLoadStatus::SUCCESS) return {reinit_status, reinit_error};
        break;
    }
    // Any other result counts as a failed snapshot and is fatal, including values added to the
    // enum later.
    default:
        return {ChainstateLoadStatus::FATAL,
                _("UTXO snapshot failed to validate. Restart to resume normal initial block download, or try loading a different snapshot.")};
    }

    return {ChainstateLoadStatus::SUCCESS, {}};
}

// Runs a clock check and a database verification on each chainstate that has coins. It takes
// cs_main itself and expects LoadChainstate to have succeeded.
ChainstateLoadResult CheckLoadedChainstate(ChainstateManager& chainman, const ChainstateLoadOptions& options)
{
    LOCK(::cs_main);
    // Exactly two hours ahead is still accepted.
    constexpr int64_t MAX_FUTURE_SECONDS{2 * 60 * 60};

    for (Chainstate* chainstate : chainman.GetAll()) {
        // Mirrors the condition under which the load sets a tip: wiped or empty coins leave
        // nothing to verify.
        if (options.wipe_coins_db || chainstate->CoinsTip().GetBestBlock().IsNull()) continue;

        const CBlockIndex* tip{chainstate->m_chain.Tip()};
        const int64_t now_seconds{TicksSinceEpoch<std::chrono::seconds>(NodeClock::now())};
        // If the clock reads 1000000, a tip stamped 1007200 passes and 1007201 fails. The clock is
        // checked before the much slower verification.
        if (tip && tip->GetBlockTime() > now_seconds + MAX_FUTURE_SECONDS) {
            return {ChainstateLoadStatus::FAILURE,
                    _("The block database contains a block which appears to be from the future. This may be due to your computer's date and time being set incorrectly. Only rebuild the block database if you are sure that your computer's date and time are correct")};
        }

        // Clamping matters for large options: a depth of 5000000000 becomes 2147483647, where a
        // plain cast to int would give 705032704.
        const VerifyDBResult result{CVerifyDB{chainman.GetNotifications()}.VerifyDB(
            *chainstate, chainman.GetConsensus(), chainstate->CoinsDB(), ChainstateLoadClampInt(options.verify_level),
            ChainstateLoadClampInt(options.verify_depth))};
        switch (result) {
        case VerifyDBResult::Success:
        // Blocks that are missing cut the verification short without failing start-up.
        case VerifyDBResult::SkippedMissingBlocks:
            break;
        case VerifyDBResult::Interrupted:
            return {ChainstateLoadStatus::INTERRUPTED, _("Block verification was interrupted")};
        case VerifyDBResult::CorruptedBlockDb:
            return {ChainstateLoadStatus::FAILURE, _("Corrupted block database detected")};
        case VerifyDBResult::SkippedL3Checks:
            // A check cut short by a small cache is an error only if the full check was demanded;
            // otherwise the loop moves on to the next chainstate.
            if (options.require_full_check) {
                return {ChainstateLoadStatus::INSUFFICIENT_DBCACHE, _("Insufficient dbcache for block verification")};
            }
            break;
        }
    }
    return {ChainstateLoadStatus::SUCCESS, {}};
}

} // namespace node
