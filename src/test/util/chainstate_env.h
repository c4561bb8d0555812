// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_CHAINSTATE_ENV_H
#define TARNWICK_TEST_UTIL_CHAINSTATE_ENV_H

#include <arith_uint256.h>
#include <coins.h>
#include <kernel/chainparams.h>
#include <node/blockstorage.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/tempdir.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/** Records the fatal errors besides the header tips. */
class TestChainstateNotifications : public TestChainmanNotifications
{
public:
    void fatalError(const bilingual_str& message) override
    {
        std::lock_guard<std::mutex> lock{m_fatal_mutex};
        m_fatal.push_back(message.original);
    }
    std::vector<std::string> Fatal() const
    {
        std::lock_guard<std::mutex> lock{m_fatal_mutex};
        return m_fatal;
    }

private:
    mutable StdMutex m_fatal_mutex;
    std::vector<std::string> m_fatal;
};

/**
 * A data directory ("data", with the blocks in "data/blocks") and a chainstate manager over it with
 * the pruning settings a test asks for. Regtest with -fastprune, so that pruning may start above
 * height 100.
 */
struct TestChainstateEnv {
    TempDir dir{"tw_chainstate"};
    fs::path datadir{dir / "data"};
    //! Where Make() puts the blocks; inside the data directory unless a test moves it.
    fs::path blocksdir{datadir / "blocks"};
    util::SignalInterrupt interrupt;
    TestChainstateNotifications notifications;
    TestChainmanParams params;
    ValidationSignals* signals{nullptr};
    CoinsDBWriteOptions coins_write_options{};

    explicit TestChainstateEnv(const CChainParams::RegTestOptions& options = {.fastprune = true}) : params{options}
    {
        fs::create_directories(datadir / "blocks");
    }

    std::unique_ptr<TestChainstateManager> Make(uint64_t prune_target = 0,
                                                uint64_t initial_sync_target = std::numeric_limits<uint64_t>::max())
    {
        ChainstateManager::Options options{.chainparams = params, .datadir = datadir, .notifications = notifications,
                                           .signals = signals, .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        options.coins_write_options = coins_write_options;
        node::BlockManager::Options blockman{
            .chainparams = params,
            .prune_target_bytes = prune_target,
            .initial_sync_prune_target_bytes = initial_sync_target,
            .blocks_dir = blocksdir,
            .notifications = notifications,
            .block_tree_db = DBParams{.db_path = blocksdir / "index", .cache_size = 1 << 20},
        };
        return std::make_unique<TestChainstateManager>(interrupt, std::move(options), std::move(blockman));
    }
};

/** Gives the chainstate a coins database (on disk unless in_memory) and an empty cache in front. */
inline void TestChainstateOpenCoins(Chainstate& chainstate, bool in_memory = false, size_t cache_bytes = 8 << 20)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    chainstate.InitCoinsDB(/*cache_size_bytes=*/1 << 20, in_memory, /*should_wipe=*/false);
    chainstate.InitCoinsCache(cache_bytes);
}

/** Adds n unspent coins whose outpoints the salt makes unique; each script has script_bytes bytes. */
inline void TestChainstateAddCoins(CCoinsViewCache& view, int n, uint32_t salt = 0, size_t script_bytes = 25)
{
    for (int i = 0; i < n; ++i) {
        const COutPoint outpoint{Txid::FromUint256(ArithToUint256(arith_uint256{(uint64_t{salt} << 32) + uint64_t(i) + 1})), uint32_t(i % 3)};
        const std::vector<unsigned char> bytes(script_bytes, static_cast<unsigned char>(OP_1));
        CScript script(bytes.begin(), bytes.end());
        view.AddCoin(outpoint, Coin{CTxOut{1000 + i, script}, 1, false}, /*possible_overwrite=*/false);
    }
}

#endif // TARNWICK_TEST_UTIL_CHAINSTATE_ENV_H
