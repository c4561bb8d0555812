// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// A block file given to -loadblock: the import scans arbitrary bytes for records, skips what it
// cannot use and hands the blocks it finds to block acceptance.

#include <test/fuzz/chainstate.h>
#include <test/fuzz/fuzz.h>

#include <chainparams.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <sync.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

namespace {

/** One regtest node for every input, in a directory of its own. It lives until the process ends
 *  (its directory is removed then), so no input pays for opening databases. */
struct ImportFuzzNode {
    fs::path dir;
    CRegTestParams params{CChainParams::RegTestOptions{}};
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    std::unique_ptr<ChainstateManager> chainman;

    ImportFuzzNode() : dir{fs::temp_directory_path() / ("tw_fuzz_import_" + std::to_string(getpid()))}
    {
        chainman = MakeFuzzChainman(interrupt, params, dir, notifications);
        FuzzChainstateOnGenesis(*chainman, /*pool=*/nullptr);
    }
};

ImportFuzzNode* g_import_node{nullptr};

void InitBlockFileImport()
{
    FuzzInitCommon();
    g_import_node = new ImportFuzzNode;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_import_node->dir, ec);
    });
}

} // namespace

TW_FUZZ_TARGET_INIT(block_file_import, InitBlockFileImport)
{
    if (buffer.empty()) return;
    // The first byte picks the buffer cap: the whole file in memory, or a small window over it.
    const uint64_t cap{(buffer[0] & 1) ? uint64_t{4096} : MAX_EXTERNAL_BLOCK_FILE_BUFFER};
    const fs::path path{g_import_node->dir / "input.dat"};
    {
        AutoFile out{fsbridge::fopen(path, "wb")};
        FUZZ_ASSERT(!out.IsNull());
        out.write(std::as_bytes(buffer.subspan(1)));
        FUZZ_ASSERT(out.fclose() == 0);
    }
    AutoFile file{fsbridge::fopen(path, "rb")};
    FUZZ_ASSERT(!file.IsNull());
    g_import_node->chainman->LoadExternalBlockFile(file, nullptr, nullptr, cap);
    FUZZ_ASSERT(file.IsNull());
}
