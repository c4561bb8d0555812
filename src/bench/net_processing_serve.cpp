// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Serving a witness block to a peer: the "block" message built from the stored bytes as they lie on
// disk, against reading, decoding and re-encoding the block into the same message.

#include <bench/util/temp_dir.h>
#include <crypto/sha256.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <net.h>
#include <node/blockstorage.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

/** A regtest block store holding one block of about `mb` MB of witness transactions. */
struct ServeBenchStore {
    BenchTempDir dir{"serve"};
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    CRegTestParams params{CRegTestParams::RegTestOptions{}};
    std::unique_ptr<node::BlockManager> man;
    CBlock block;
    uint256 id;
    FlatFilePos pos;

    explicit ServeBenchStore(size_t mb)
    {
        fs::create_directories(dir.path / "blocks");
        man = std::make_unique<node::BlockManager>(
            interrupt, node::BlockManager::Options{
                           .chainparams = params,
                           .blocks_dir = dir.path / "blocks",
                           .notifications = notifications,
                           .block_tree_db = DBParams{.db_path = dir.path / "blocks" / "index", .cache_size = 8 << 20},
                       });
        block.nVersion = 0x20000004;
        block.SetWorkKind(0);
        block.hashPrevBlock = params.GenesisBlock().GetHash();
        block.nHeight = 1;
        block.nTime = params.GenesisBlock().nTime + 600;
        block.nBits = 0x207fffff;
        CMutableTransaction cb;
        cb.vin.resize(1);
        cb.vin[0].scriptSig = CScript() << std::vector<uint8_t>{1, 0};
        cb.vout.emplace_back(CAmount{50}, CScript() << OP_1);
        block.vtx.push_back(MakeTransactionRef(std::move(cb)));
        size_t size{200};
        for (uint32_t i = 0; size < (mb << 20); ++i) {
            CMutableTransaction tx;
            tx.vin.resize(1);
            tx.vin[0].prevout = COutPoint{block.vtx.back()->GetHash(), i % 2};
            tx.vin[0].scriptWitness.stack = {std::vector<uint8_t>(72, uint8_t(i)), std::vector<uint8_t>(33, 2)};
            tx.vout.emplace_back(CAmount{1000 + i}, CScript() << OP_0 << std::vector<uint8_t>(20, uint8_t(i)));
            tx.vout.emplace_back(CAmount{2000 + i}, CScript() << OP_1 << std::vector<uint8_t>(32, uint8_t(i >> 8)));
            block.vtx.push_back(MakeTransactionRef(std::move(tx)));
            size += GetSerializeSize(TX_WITH_WITNESS(*block.vtx.back()));
        }
        block.hashMerkleRoot = block.vtx[0]->GetHash().ToUint256();
        block.nTxCount = uint32_t(block.vtx.size());
        while (!CheckProofOfWork(block, params.GetConsensus())) ++block.nNonce;
        id = GetBlockIdentity(block);
        pos = WITH_LOCK(cs_main, return man->WriteBlock(block, 1));
    }
};

/** What the node does for a witness block that is not the cached one: the stored bytes, unchanged. */
void ServeBenchWitnessBlockRaw(benchmark::State& state)
{
    ServeBenchStore store{size_t(state.range(0))};
    const size_t size{GetSerializeSize(TX_WITH_WITNESS(store.block))};
    for (auto _ : state) {
        std::vector<std::byte> raw;
        if (!store.man->ReadRawBlock(raw, store.pos)) state.SkipWithError("ReadRawBlock failed");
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

BENCHMARK(ServeBenchWitnessBlockRaw)->ArgName("MB")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(ServeBenchWitnessBlockDecoded)->ArgName("MB")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
