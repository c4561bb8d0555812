// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Block and undo files: writing 1-4 MB blocks against a plain buffered write of the same bytes,
// reading a block of each work kind, by position and by its entry (with the checks of a read by
// entry), and reading undo data against SHA-256 over its bytes.

#include <bench/util/block_store.h>
#include <bench/util/crypto_routines.h>
#include <chain.h>
#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <kernel/chainparams.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <undo.h>
#include <util/fs.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

void BlockStoreBenchWriteBlock(benchmark::State& state)
{
    BenchBlockStore node{"blockstore"};
    const CBlock block = BenchWitnessBlock(node.params, size_t(state.range(0)) << 20, 0);
    const uint64_t size = GetSerializeSize(TX_WITH_WITNESS(block));
    LOCK(cs_main);
    for (auto _ : state) {
        const FlatFilePos pos = node.man->WriteBlock(block, 1);
        if (pos.IsNull()) state.SkipWithError("WriteBlock failed");
        benchmark::DoNotOptimize(pos);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

/** A small block (argument: its size in bytes), so that the cost of storing one record, not of
 *  moving its bytes, is what counts: the blocks directory is checked only where a file is opened by
 *  name (a new chunk, a new file, a flush), never per record. */
void BlockStoreBenchWriteSmallBlock(benchmark::State& state)
{
    BenchBlockStore node{"blockstore"};
    const CBlock block = BenchWitnessBlock(node.params, size_t(state.range(0)), 0);
    const uint64_t size = GetSerializeSize(TX_WITH_WITNESS(block));
    LOCK(cs_main);
    for (auto _ : state) {
        const FlatFilePos pos = node.man->WriteBlock(block, 1);
        if (pos.IsNull()) state.SkipWithError("WriteBlock failed");
        benchmark::DoNotOptimize(pos);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

/** The same bytes, serialized through a stdio buffer into a file opened and closed per block,
 *  without a key, pre-allocation or statistics. */
void BlockStoreBenchPlainWrite(benchmark::State& state)
{
    BenchBlockStore node{"blockstore"};
    const CBlock block = BenchWitnessBlock(node.params, size_t(state.range(0)) << 20, 0);
    const uint64_t size = GetSerializeSize(TX_WITH_WITNESS(block));
    const fs::path file = node.dir.path / "plain.dat";
    int64_t written{0};
    for (auto _ : state) {
        // A new file at the same size limit as the block files.
        if (written + int64_t(size + STORAGE_HEADER_BYTES) >= int64_t(MAX_BLOCKFILE_SIZE)) {
            fs::remove(file);
            written = 0;
        }
        AutoFile out{fsbridge::fopen(file, "ab")};
        out << node.params.MessageStart() << size << TX_WITH_WITNESS(block);
        if (out.fclose() != 0) state.SkipWithError("close failed");
        written += int64_t(size + STORAGE_HEADER_BYTES);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BlockStoreBenchReadBlock(benchmark::State& state)
{
    BenchBlockStore node{"blockstore"};
    const CBlock block = BenchWitnessBlock(node.params, 1 << 20, uint8_t(state.range(0)));
    const uint256 id = GetBlockIdentity(block);
    const FlatFilePos pos = WITH_LOCK(cs_main, return node.man->WriteBlock(block, 1));
    CBlock out;
    for (auto _ : state) {
        if (!node.man->ReadBlock(out, pos, id)) state.SkipWithError("ReadBlock failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(GetSerializeSize(TX_WITH_WITNESS(block))));
}

/** The same block read by its index entry, as the node reads it: checked against the entry's header,
 *  merkle root and witness commitment as well. */
void BlockStoreBenchReadBlockByEntry(benchmark::State& state)
{
    BenchBlockStore node{"blockstore"};
    const CBlock block = BenchWitnessBlock(node.params, 1 << 20, 0);
    const CBlockIndex* entry{nullptr};
    {
        LOCK(cs_main);
        const FlatFilePos pos{node.man->WriteBlock(block, 1)};
        CBlockIndex* best{nullptr};
        node.man->AddToBlockIndex(node.params.GenesisBlock(), best);
        CBlockIndex* added{node.man->AddToBlockIndex(block, best)};
        added->nFile = pos.nFile;
        added->nDataOffset = pos.nPos;
        added->nStatus |= BLOCK_HAVE_DATA;
        entry = added;
    }
    CBlock out;
    for (auto _ : state) {
        if (!node.man->ReadBlock(out, *entry)) state.SkipWithError("ReadBlock failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(GetSerializeSize(TX_WITH_WITNESS(block))));
}

/** Undo data of about 1 MB: 2,000 transactions spending five witness coins each. */
CBlockUndo BlockStoreBenchUndo()
{
    CBlockUndo undo;
    for (int t = 0; t < 2000; ++t) {
        CTxUndo tx;
        for (int i = 0; i < 5; ++i) {
            const CScript script = CScript() << OP_1 << std::vector<uint8_t>(32, uint8_t(t * 5 + i));
            tx.vprevout.emplace_back(CTxOut{CAmount{100'000 + t * 7 + i}, script}, 700'000 + t, i == 0);
        }
        undo.vtxundo.push_back(std::move(tx));
    }
    return undo;
}

/** The SHA-256 routines of one benchmark: the portable ones (argument 0) or the fastest this
 *  processor has (1, as the node selects at start), until the returned object goes. */
BenchRoutineSelection BlockStoreBenchSelectSha256(benchmark::State& state)
{
    return BenchRoutineSelection{state, state.range(0) == 0 ? sha256_implementation::STANDARD : sha256_implementation::ALLOW_ALL};
}

void BlockStoreBenchReadBlockUndo(benchmark::State& state)
{
    const BenchRoutineSelection selection{BlockStoreBenchSelectSha256(state)};
    BenchBlockStore node{"blockstore"};
    const CBlockUndo undo = BlockStoreBenchUndo();
    const CBlock block = BenchWitnessBlock(node.params, 1000, 0);
    CBlockIndex* entry;
    {
        LOCK(cs_main);
        CBlockIndex* best{nullptr};
        CBlockIndex* genesis = node.man->AddToBlockIndex(node.params.GenesisBlock(), best);
        (void)genesis;
        entry = node.man->AddToBlockIndex(block, best);
        const FlatFilePos pos = node.man->WriteBlock(block, 1);
        entry->nFile = pos.nFile;
        entry->nDataOffset = pos.nPos;
        entry->nStatus |= BLOCK_HAVE_DATA;
        BlockValidationState vstate;
        if (!node.man->WriteBlockUndo(undo, vstate, *entry)) state.SkipWithError("WriteBlockUndo failed");
    }
    CBlockUndo out;
    for (auto _ : state) {
        if (!node.man->ReadBlockUndo(out, *entry)) state.SkipWithError("ReadBlockUndo failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(GetSerializeSize(undo)));
}

/** The decoding share of undo reading: the same record from memory, without file or checksum. */
void BlockStoreBenchDecodeUndo(benchmark::State& state)
{
    DataStream s;
    s << BlockStoreBenchUndo();
    CBlockUndo out;
    for (auto _ : state) {
        SpanReader r{s};
        r >> out;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}

/** The yardstick of undo reading: the checksum's SHA-256 over the same number of bytes. */
void BlockStoreBenchSha256UndoBytes(benchmark::State& state)
{
    const BenchRoutineSelection selection{BlockStoreBenchSelectSha256(state)};
    DataStream s;
    s << BlockStoreBenchUndo();
    uint8_t hash[CSHA256::OUTPUT_SIZE];
    for (auto _ : state) {
        CSHA256().Write(UCharCast(s.data()), s.size()).Finalize(hash);
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}

} // namespace

// The write benchmarks stop after a fixed count so that they leave a few hundred MB on disk at most.
BENCHMARK(BlockStoreBenchWriteBlock)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Iterations(60)->Repetitions(3)->ReportAggregatesOnly(true);
// 100,000 records of 1 KB cross six pre-allocation chunks.
BENCHMARK(BlockStoreBenchWriteSmallBlock)->Arg(1000)->Iterations(100'000)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BlockStoreBenchPlainWrite)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Iterations(60)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BlockStoreBenchReadBlock)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BlockStoreBenchReadBlockByEntry)->Unit(benchmark::kMicrosecond);
BENCHMARK(BlockStoreBenchReadBlockUndo)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BlockStoreBenchSha256UndoBytes)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BlockStoreBenchDecodeUndo)->Unit(benchmark::kMicrosecond);

