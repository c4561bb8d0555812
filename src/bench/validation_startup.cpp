// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Start-up work over a mined regtest chain: importing a block file whose blocks are all known (the
// header-only skip path) against a plain read of the same file, and re-verifying blocks at level 4.

#include <bench/util/temp_dir.h>
#include <chain.h>
#include <primitives/block.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <test/util/regtest_node.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/time.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

/** A node with a mined chain, and a -loadblock file holding every block of it. */
struct StartupBenchChain {
    BenchTempDir dir{"startup"};
    std::unique_ptr<RegtestTestNode> node;
    fs::path file;
    uint64_t file_bytes{0};

    explicit StartupBenchChain(int blocks)
    {
        SetMockTime(1'800'000'000);
        node = std::make_unique<RegtestTestNode>(dir.path / "node");
        if (!node->Start()) throw std::runtime_error("start failed");
        const CScript script{RegtestNodeScript(0x44)};
        if (node->Mine(blocks, script) == nullptr) throw std::runtime_error("mining failed");
        file = dir.path / "import.dat";
        AutoFile out{fsbridge::fopen(file, "wb")};
        for (const CBlockIndex* e{node->Tip()}; e; e = e->pprev) {
            CBlock block;
            if (!node->chainman->m_blockman.ReadBlock(block, *e)) throw std::runtime_error("read failed");
            DataStream body;
            body << TX_WITH_WITNESS(block);
            out << node->params.MessageStart() << uint64_t{body.size()};
            out.write(std::span<const std::byte>{body.data(), body.size()});
        }
        if (out.fclose() != 0) throw std::runtime_error("write failed");
        file_bytes = fs::file_size(file);
    }
    ~StartupBenchChain()
    {
        node.reset();
        SetMockTime(0);
    }
};

// Every block is known: each record's header is read, its body skipped.
void StartupBenchImportKnownBlocks(benchmark::State& state)
{
    StartupBenchChain chain{static_cast<int>(state.range(0))};
    for (auto _ : state) {
        AutoFile file{fsbridge::fopen(chain.file, "rb")};
        chain.node->chainman->LoadExternalBlockFile(file);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chain.file_bytes));
}

// The floor: the same file read once through in 1 MiB pieces and dropped from the cache likewise.
void StartupBenchPlainRead(benchmark::State& state)
{
    StartupBenchChain chain{static_cast<int>(state.range(0))};
    std::vector<std::byte> buffer(1 << 20);
    for (auto _ : state) {
        std::FILE* file{fsbridge::fopen(chain.file, "rb")};
        size_t total{0};
        while (const size_t n{std::fread(buffer.data(), 1, buffer.size(), file)}) total += n;
        benchmark::DoNotOptimize(total);
        CloseAndDropCache(file);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chain.file_bytes));
}

// Level 4 over the whole chain: read, check, undo, disconnect and reconnect each block.
void StartupBenchVerifyDBLevel4(benchmark::State& state)
{
    StartupBenchChain chain{static_cast<int>(state.range(0))};
    RegtestTestNode& node{*chain.node};
    node.Stop();
    if (!node.Load()) throw std::runtime_error("load failed");
    for (auto _ : state) {
        LOCK(cs_main);
        CVerifyDB verify{node.notifications};
        const VerifyDBResult result{verify.VerifyDB(*node.chainstate, node.params.GetConsensus(), node.chainstate->CoinsDB(), 4, 0)};
        if (result != VerifyDBResult::Success) state.SkipWithError("verification failed");
        node.notifications.TakeProgress();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(StartupBenchImportKnownBlocks)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(StartupBenchPlainRead)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(StartupBenchVerifyDBLevel4)->Arg(500)->Unit(benchmark::kMillisecond);
