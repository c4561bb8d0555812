// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Reading a legacy wallet file whole, as migration does: a generated file of 200,000 records (keys of
// 20 bytes, values of 100 bytes, 4096-byte pages), written by the tests' legacy wallet writer.

#include <bench/util/teardown.h>
#include <bench/util/temp_dir.h>
#include <util/fs.h>
#include <util/subprocess.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/migrate.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

constexpr int LEGACY_RECORDS{200'000};

/** The generated file, made once per process and removed at the end. */
const fs::path& LegacyWalletFileForBench()
{
    static const fs::path file{[] {
        auto* dir = new BenchTempDir{"wallet_migrate"};
        BenchTeardowns().emplace_back([dir] { delete dir; });
        const fs::path out{dir->path / "wallet.dat"};
        subprocess::ChildProcess writer;
        writer.args = {"python3", TW_BENCH_SOURCE_DIR "/test/util/legacy_wallet_writer.py", "generate",
                       fs::PathToString(out), std::to_string(LEGACY_RECORDS)};
        subprocess::SpawnChild(writer);
        if (writer.wait() != 0) throw std::runtime_error("the legacy wallet writer failed");
        return out;
    }()};
    return file;
}

void WalletLegacyRead(benchmark::State& state)
{
    const fs::path& file{LegacyWalletFileForBench()};
    const auto size{fs::file_size(file)};
    for (auto _ : state) {
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db = wallet::MakeBerkeleyRODatabase(file, {}, status, error);
        if (!db) state.SkipWithError(error.original.c_str());
        // Freeing the records (each wiped) is not part of reading them.
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * LEGACY_RECORDS);
}

} // namespace

BENCHMARK(WalletLegacyRead)->Unit(benchmark::kMillisecond);
