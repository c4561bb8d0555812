// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// A legacy B-tree wallet file, read whole for migration or a dump: any bytes may stand in it. A bad
// file fails its reading with an error; it never hangs, exhausts memory or reads outside itself.

#include <test/fuzz/fuzz.h>

#include <streams.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/migrate.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

namespace {

//! The file each input is written to, in a directory of this process's own.
fs::path g_legacy_wallet_file;

void InitLegacyWallet()
{
    FuzzInitCommon();
    const fs::path dir{fs::temp_directory_path() / ("tw_fuzz_legacy_wallet_" + std::to_string(getpid()))};
    fs::create_directories(dir);
    g_legacy_wallet_file = dir / "wallet.dat";
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_legacy_wallet_file.parent_path(), ec);
    });
}

} // namespace

TW_FUZZ_TARGET_INIT(legacy_wallet, InitLegacyWallet)
{
    {
        std::FILE* f = std::fopen(g_legacy_wallet_file.c_str(), "wb");
        FUZZ_ASSERT(f != nullptr);
        FUZZ_ASSERT(std::fwrite(buffer.data(), 1, buffer.size(), f) == buffer.size());
        FUZZ_ASSERT(std::fclose(f) == 0);
    }
    wallet::DatabaseStatus status;
    bilingual_str error;
    const auto db = wallet::MakeBerkeleyRODatabase(g_legacy_wallet_file, {}, status, error);
    if (!db) {
        FUZZ_ASSERT(status == wallet::DatabaseStatus::FAILED_LOAD);
        FUZZ_ASSERT(!error.original.empty());
        return;
    }
    FUZZ_ASSERT(status == wallet::DatabaseStatus::SUCCESS);

    // Every record comes back once, in key order, through the cursor, the batch and a prefix cursor.
    const auto batch = db->MakeBatch();
    const auto cursor = batch->GetNewCursor();
    std::string previous;
    bool first{true};
    size_t count{0};
    while (true) {
        DataStream key, value;
        const auto s = cursor->Next(key, value);
        if (s == wallet::DatabaseCursor::Status::DONE) break;
        FUZZ_ASSERT(s == wallet::DatabaseCursor::Status::MORE);
        const std::string k{key.str()};
        FUZZ_ASSERT(first || previous < k);
        DataStream read_back;
        FUZZ_ASSERT(batch->ReadKey(DataStream{key}, read_back));
        FUZZ_ASSERT(read_back.str() == value.str());
        if (!k.empty()) {
            const auto prefixed = batch->GetNewPrefixCursor(std::span{key.data(), 1});
            DataStream pk, pv;
            FUZZ_ASSERT(prefixed->Next(pk, pv) == wallet::DatabaseCursor::Status::MORE);
            FUZZ_ASSERT(pk.str().front() == k.front());
        }
        previous = k;
        first = false;
        ++count;
    }
    // Each record's bytes came from the file.
    FUZZ_ASSERT(count <= buffer.size());
}
