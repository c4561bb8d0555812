// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Serving a witness block to a peer: the "block" message built from the stored bytes as they lie on
// disk, without and with the check that they are the entry's block, against reading, decoding and
// re-encoding the block into the same message; and a chain of small blocks served once each, as a
// download from the node serves them.

#include <bench/util/block_store.h>
#include <chain.h>
#include <crypto/sha256.h>
#include <kernel/chainparams.h>
#include <net.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <streams.h>
#include <sync.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

/** A regtest block store holding one block of about `mb` MB of witness transactions (for 0, the
 *  coinbase alone), with its index entry on the genesis block's. */
struct ServeBenchStore : BenchBlockStore {
    CBlock block;
    uint256 id;
    FlatFilePos pos;
    const CBlockIndex* entry{nullptr};

    explicit ServeBenchStore(size_t mb) : BenchBlockStore{"serve"}
    {
        block = BenchWitnessBlock(params, mb << 20, 0);
        id = GetBlockIdentity(block);
        LOCK(cs_main);
        pos = man->WriteBlock(block, 1);
        CBlockIndex* best{nullptr};
        man->AddToBlockIndex(params.GenesisBlock(), best);
        CBlockIndex* added{man->AddToBlockIndex(block, best)};
        added->nFile = pos.nFile;
        added->nDataOffset = pos.nPos;
        added->nStatus |= BLOCK_HAVE_DATA;
        entry = added;
    }
};

/** The "block" message of a witness block that is not the cached one, built from the stored bytes as
 *  they lie: read by position, the floor of the node's path, or by the block's entry, as the node does,
 *  which checks them to be that block first. */
void ServeBenchRawMessage(benchmark::State& state, bool by_entry)
{
    ServeBenchStore store{size_t(state.range(0))};
    const size_t size{GetSerializeSize(TX_WITH_WITNESS(store.block))};
    for (auto _ : state) {
        std::vector<std::byte> raw;
        if (!(by_entry ? store.man->ReadRawBlock(raw, *store.entry) : store.man->ReadRawBlock(raw, store.pos))) {
            state.SkipWithError("ReadRawBlock failed");
        }
        CSerializedNetMsg msg;
        msg.m_type = NetMsgType::BLOCK;
        msg.data.resize(raw.size());
        std::memcpy(msg.data.data(), raw.data(), raw.size());
        if (msg.data.size() != size) state.SkipWithError("stored bytes differ in size from the wire form");
        benchmark::DoNotOptimize(msg.data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void ServeBenchWitnessBlockRaw(benchmark::State& state) { ServeBenchRawMessage(state, /*by_entry=*/false); }
void ServeBenchWitnessBlockRawChecked(benchmark::State& state) { ServeBenchRawMessage(state, /*by_entry=*/true); }

/** A regtest block store holding a chain of blocks of their coinbase alone, as most of the download
 *  benchmark's chain is, each with its index entry. */
struct ServeBenchChainStore : BenchBlockStore {
    std::vector<const CBlockIndex*> entries;
    std::vector<FlatFilePos> positions;

    explicit ServeBenchChainStore(size_t count) : BenchBlockStore{"serve_chain"}
    {
        LOCK(cs_main);
        CBlockIndex* best{nullptr};
        const CBlockIndex* prev{man->AddToBlockIndex(params.GenesisBlock(), best)};
        for (size_t i = 0; i < count; ++i) {
            const CBlock block{BenchWitnessBlock(params, 0, 0, prev)};
            const FlatFilePos pos{man->WriteBlock(block, prev->nHeight + 1)};
            CBlockIndex* added{man->AddToBlockIndex(block, best)};
            added->nFile = pos.nFile;
            added->nDataOffset = pos.nPos;
            added->nStatus |= BLOCK_HAVE_DATA;
            entries.push_back(added);
            positions.push_back(pos);
            prev = added;
        }
    }
};

/** Each block of a chain of 2,000 small blocks served once, its "block" message built from its stored
 *  bytes: read by position, or by entry and checked, as ServeBenchRawMessage reads them. */
void ServeBenchChainRawMessages(benchmark::State& state, bool by_entry)
{
    ServeBenchChainStore store{2000};
    for (auto _ : state) {
        for (size_t i = 0; i < store.entries.size(); ++i) {
            std::vector<std::byte> raw;
            if (!(by_entry ? store.man->ReadRawBlock(raw, *store.entries[i]) : store.man->ReadRawBlock(raw, store.positions[i]))) {
                state.SkipWithError("ReadRawBlock failed");
            }
            CSerializedNetMsg msg;
            msg.m_type = NetMsgType::BLOCK;
            msg.data.resize(raw.size());
            std::memcpy(msg.data.data(), raw.data(), raw.size());
            benchmark::DoNotOptimize(msg.data.data());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(store.entries.size()));
}

void ServeBenchChainRaw(benchmark::State& state) { ServeBenchChainRawMessages(state, /*by_entry=*/false); }
void ServeBenchChainRawChecked(benchmark::State& state) { ServeBenchChainRawMessages(state, /*by_entry=*/true); }

/** The same message through a decoded block: read, check, decode, then encode again. */
void ServeBenchWitnessBlockDecoded(benchmark::State& state)
{
    ServeBenchStore store{size_t(state.range(0))};
    const size_t size{GetSerializeSize(TX_WITH_WITNESS(store.block))};
    for (auto _ : state) {
        CBlock block;
        if (!store.man->ReadBlock(block, store.pos, store.id)) state.SkipWithError("ReadBlock failed");
        CSerializedNetMsg msg;
        msg.m_type = NetMsgType::BLOCK;
        VectorWriter{msg.data, 0, TX_WITH_WITNESS(block)};
        if (msg.data.size() != size) state.SkipWithError("re-encoded block differs in size from the wire form");
        benchmark::DoNotOptimize(msg.data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

} // namespace

BENCHMARK(ServeBenchWitnessBlockRaw)->ArgName("MB")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(ServeBenchWitnessBlockRawChecked)->ArgName("MB")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(ServeBenchChainRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(ServeBenchChainRawChecked)->Unit(benchmark::kMillisecond);
BENCHMARK(ServeBenchWitnessBlockDecoded)->ArgName("MB")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
