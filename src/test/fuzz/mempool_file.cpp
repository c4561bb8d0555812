// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// A "mempool.dat" or "mempool-tansy.dat" file: read at start-up and by importmempool, so any bytes
// may stand in it. A bad file ends the load; it never brings the node down.

#include <test/fuzz/chainstate.h>
#include <test/fuzz/fuzz.h>

#include <chainparams.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/mempool_persist.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

namespace {

/** One regtest node with a pool for every input, living until the process ends. */
struct MempoolFileFuzzNode {
    fs::path dir;
    CRegTestParams params{CChainParams::RegTestOptions{}};
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    std::unique_ptr<CTxMemPool> pool;
    std::unique_ptr<ChainstateManager> chainman;
    Chainstate* chainstate{nullptr};

    MempoolFileFuzzNode() : dir{fs::temp_directory_path() / ("tw_fuzz_mempool_file_" + std::to_string(getpid()))}
    {
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        FUZZ_ASSERT(error.empty());
        chainman = MakeFuzzChainman(interrupt, params, dir, notifications);
        chainstate = &FuzzChainstateOnGenesis(*chainman, pool.get());
    }
};

MempoolFileFuzzNode* g_mempool_file_node{nullptr};

void InitMempoolFile()
{
    FuzzInitCommon();
    g_mempool_file_node = new MempoolFileFuzzNode;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_mempool_file_node->dir, ec);
    });
}

} // namespace

TW_FUZZ_TARGET_INIT(mempool_file, InitMempoolFile)
{
    MempoolFileFuzzNode& node{*g_mempool_file_node};
    // The same bytes serve as the main file and as the side file beside it.
    const fs::path path{node.dir / "mempool.dat"};
    for (const fs::path& p : {path, node.dir / "mempool-tansy.dat"}) {
        AutoFile out{fsbridge::fopen(p, "wb")};
        FUZZ_ASSERT(!out.IsNull());
        out.write(std::as_bytes(buffer));
        FUZZ_ASSERT(out.fclose() == 0);
    }
    (void)node::LoadMempool(*node.pool, path, *node.chainstate, node::ImportMempoolOptions{});
    // Whatever was restored can be written out and read back whole.
    const fs::path again{node.dir / "again" / "mempool.dat"};
    fs::create_directories(again.parent_path());
    FUZZ_ASSERT(node::DumpMempool(*node.pool, again, fsbridge::fopen, /*skip_file_commit=*/true));
    FUZZ_ASSERT(node::LoadMempool(*node.pool, again, *node.chainstate, node::ImportMempoolOptions{}));
}
