// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/chainman.h>
#include <bench/util/rpc_http.h>
#include <bench/util/teardown.h>
#include <test/util/keyhash_spend.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <key.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/rawtransaction.h>
#include <rpc/txoutproof.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <sync.h>
#include <undo.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <any>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using BlockchainBenchBytes = std::vector<unsigned char>;

// A full block at the 2,400,000 weight cap: one-input key-hash witness spends with two outputs each.
constexpr int BLOCKCHAIN_BENCH_TXS = 4000;
constexpr CAmount BLOCKCHAIN_BENCH_COIN = 1'000'000;
constexpr CAmount BLOCKCHAIN_BENCH_FEE = 1'000;

/**
 * A node whose tip is the full block, stored with its undo data, reached through a command table of
 * the blockchain commands and a node context, as a worker thread would reach it.
 */
struct BlockchainBenchNode {
    fs::path dir;
    util::SignalInterrupt interrupt;
    BenchNotifications notifications;
    CRegTestParams params{CChainParams::RegTestOptions{}};
    std::unique_ptr<BenchChainman> chainman;
    node::NodeContext context;
    RPCCommandTable table;
    std::string hash;
    //! The block's last transaction.
    std::string last_txid;
    uint64_t weight{0};

    BlockchainBenchNode()
    {
        // Addresses in the transaction objects are written for the selected chain.
        SelectChainParams(ChainType::REGTEST);
        std::string pattern{fs::PathToString(fs::temp_directory_path() / "tw_bench_getblock_XXXXXX")};
        dir = fs::PathFromString(mkdtemp(pattern.data()));
        fs::create_directories(dir / "blocks");
        ChainstateManager::Options opts{.chainparams = params, .datadir = dir, .notifications = notifications,
                                        .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        node::BlockManager::Options bopts{.chainparams = params, .blocks_dir = dir / "blocks", .notifications = notifications,
                                          .block_tree_db = DBParams{.db_path = dir / "blocks" / "index", .cache_size = 1 << 20}};
        chainman = std::make_unique<BenchChainman>(interrupt, std::move(opts), std::move(bopts));

        CKey key;
        key.SetSecret(BlockchainBenchBytes(32, 0x4e), true);
        const CKeyID id{key.GetPubKey().GetID()};
        const CScript spk{CScript() << OP_0 << BlockchainBenchBytes(id.begin(), id.end())};

        CBlock block;
        CBlockUndo undo;
        block.nVersion = 4;
        block.SetWorkKind(0);
        block.hashPrevBlock = params.GenesisBlock().GetHash();
        block.nHeight = 1;
        block.nTime = params.GenesisBlock().nTime + 720;
        CMutableTransaction cb;
        cb.vin.resize(1);
        cb.vin[0].scriptSig.PushInteger(1);
        cb.vin[0].scriptSig << OP_0;
        cb.vin[0].scriptWitness.stack = {BlockchainBenchBytes(32, 0)};
        cb.vout.emplace_back(BLOCKCHAIN_BENCH_TXS * BLOCKCHAIN_BENCH_FEE, spk);
        block.vtx.push_back(MakeTransactionRef(cb));
        for (int t = 0; t < BLOCKCHAIN_BENCH_TXS; ++t) {
            uint256 prev;
            prev.data()[0] = static_cast<unsigned char>(t);
            prev.data()[1] = static_cast<unsigned char>(t >> 8);
            prev.data()[2] = 0x5a;
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
            const CAmount half{(BLOCKCHAIN_BENCH_COIN - BLOCKCHAIN_BENCH_FEE) / 2};
            mtx.vout.emplace_back(half, spk);
            mtx.vout.emplace_back(BLOCKCHAIN_BENCH_COIN - BLOCKCHAIN_BENCH_FEE - half, spk);
            SignKeyHashWitnessInputs(mtx, {CTxOut{BLOCKCHAIN_BENCH_COIN, spk}}, key);
            block.vtx.push_back(MakeTransactionRef(std::move(mtx)));
            CTxUndo tx_undo;
            // Coins of the old form, without a height: none can come from below the block at height 1.
            tx_undo.vprevout.emplace_back(CTxOut{BLOCKCHAIN_BENCH_COIN, spk}, 0, false);
            undo.vtxundo.push_back(std::move(tx_undo));
        }
        const uint256 commitment{Hash(WitnessMerkleRootOfBlock(block), BlockchainBenchBytes(32, 0))};
        BlockchainBenchBytes script{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
        script.insert(script.end(), commitment.begin(), commitment.end());
        cb.vout.emplace_back(0, CScript(script.begin(), script.end()));
        block.vtx[0] = MakeTransactionRef(std::move(cb));
        block.nTxCount = static_cast<uint32_t>(block.vtx.size());
        block.hashMerkleRoot = MerkleRootOfBlock(block);

        LOCK(::cs_main);
        Chainstate& chainstate{chainman->Add()};
        chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate.InitCoinsCache(1 << 20);
        CBlockIndex* genesis{Store(params.GenesisBlock())};
        block.nBits = NextWorkRequired(genesis, block, params.GetConsensus());
        if (!GrindHeaderNonce(block, params.GetConsensus())) std::abort();
        CBlockIndex* entry{Store(block)};
        BlockValidationState state;
        if (!chainman->m_blockman.WriteBlockUndo(undo, state, *entry)) std::abort();
        chainstate.m_chain.RebuildToTip(entry);
        hash = entry->GetBlockHash().GetHex();
        last_txid = block.vtx.back()->GetHash().GetHex();
        weight = CountBlockSizes(block).weight;

        context.chainman.reset(chainman.get());
        RegisterBlockchainRPCs(table);
        RegisterRawTransactionRPCCommands(table);
        RegisterTxoutProofRPCs(table);
    }

    ~BlockchainBenchNode()
    {
        (void)context.chainman.release();
        chainman.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    CBlockIndex* Store(const CBlock& b) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        return BenchStoreBlock(*chainman, b, BLOCK_VALID_SCRIPTS);
    }
};

BlockchainBenchNode& GetBlockchainBenchNode()
{
    // Torn down with the benchmarks' teardowns: a static destroyed at exit would take locks after
    // the main thread's lock tracking is gone.
    return BenchShared<BlockchainBenchNode>();
}

/** getblock of the full block at the verbosity range(0), the reply written out as JSON text. */
void RpcGetBlockFull(benchmark::State& state)
{
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    BlockchainBenchNode& node{GetBlockchainBenchNode()};
    JSONRPCRequest request;
    request.strMethod = "getblock";
    request.params = UniValue{UniValue::VARR};
    request.params.push_back(node.hash);
    request.params.push_back(static_cast<int>(state.range(0)));
    request.context = &node.context;
    size_t bytes{0};
    for (auto _ : state) {
        const std::string text{node.table.execute(request).write()};
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
    state.counters["block_weight"] = static_cast<double>(node.weight);
}

BENCHMARK(RpcGetBlockFull)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

/** getblock of the full block at the verbosity range(0) over HTTP on loopback: the request, the work,
 *  the JSON text and the reply's transfer, as a client sees it. */
void HttpRpcGetBlockFull(benchmark::State& state)
{
    BlockchainBenchNode& node{GetBlockchainBenchNode()};
    static std::once_flag registered;
    std::call_once(registered, [] { RegisterBlockchainRPCs(g_rpc_command_table); });
    BenchRpcServer server{/*threads=*/4, /*queue_depth=*/16, std::any{&node.context}};
    const std::string request{BenchRpcServer::Request(R"({"jsonrpc":"2.0","id":1,"method":"getblock","params":[")" + node.hash +
                                                      "\"," + std::to_string(state.range(0)) + "]}")};
    BenchRpcConnection client{server.port};
    for (auto _ : state) {
        if (!client.Send(request) || client.ReadStatus() != 200) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.counters["reply_bytes"] = static_cast<double>(client.last_body_length);
}

BENCHMARK(HttpRpcGetBlockFull)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

/** getblockstats of the full block, every statistic: the block and its undo data read and each of the
 *  4,000 spends measured. */
void RpcGetBlockStatsFull(benchmark::State& state)
{
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    BlockchainBenchNode& node{GetBlockchainBenchNode()};
    JSONRPCRequest request;
    request.strMethod = "getblockstats";
    request.params = UniValue{UniValue::VARR};
    request.params.push_back(node.hash);
    request.context = &node.context;
    for (auto _ : state) {
        const UniValue stats{node.table.execute(request)};
        if (stats["txs"].getInt<int>() != BLOCKCHAIN_BENCH_TXS + 1) std::abort();
        benchmark::DoNotOptimize(stats);
    }
    state.counters["block_weight"] = static_cast<double>(node.weight);
}

BENCHMARK(RpcGetBlockStatsFull)->Unit(benchmark::kMillisecond);

/** getrawtransaction at verbosity 2 of the full block's last transaction, named with its block: the
 *  block read to find it, then its undo data and the block again for the spent outputs, the reply
 *  written out as JSON text. */
void RpcGetRawTransactionPrevoutsFull(benchmark::State& state)
{
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    BlockchainBenchNode& node{GetBlockchainBenchNode()};
    JSONRPCRequest request;
    request.strMethod = "getrawtransaction";
    request.params = UniValue{UniValue::VARR};
    request.params.push_back(node.last_txid);
    request.params.push_back(2);
    request.params.push_back(node.hash);
    request.context = &node.context;
    for (auto _ : state) {
        const UniValue reply{node.table.execute(request)};
        if (!reply.exists("fee")) std::abort();
        const std::string text{reply.write()};
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["block_weight"] = static_cast<double>(node.weight);
}

BENCHMARK(RpcGetRawTransactionPrevoutsFull)->Unit(benchmark::kMillisecond);

/** The request of a proof of the full block's last transaction, in the standard form (range 0) or the
 *  witness form (range 1). */
JSONRPCRequest TxoutProofBenchRequest(BlockchainBenchNode& node, bool witness)
{
    JSONRPCRequest request;
    request.strMethod = "gettxoutproof";
    request.params = UniValue{UniValue::VARR};
    UniValue txids{UniValue::VARR};
    txids.push_back(node.last_txid);
    request.params.push_back(std::move(txids));
    request.params.push_back(node.hash);
    UniValue options{UniValue::VOBJ};
    options.pushKV("prove_witness", witness);
    request.params.push_back(options);
    request.context = &node.context;
    return request;
}

/** gettxoutproof of one transaction of the full block, named with its block: the block read, the txids
 *  counted, both trees built and the proof written as hex. */
void RpcGetTxoutProofFull(benchmark::State& state)
{
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    BlockchainBenchNode& node{GetBlockchainBenchNode()};
    const JSONRPCRequest request{TxoutProofBenchRequest(node, state.range(0) == 1)};
    for (auto _ : state) {
        const UniValue proof{node.table.execute(request)};
        benchmark::DoNotOptimize(proof);
    }
    state.counters["block_txs"] = BLOCKCHAIN_BENCH_TXS + 1;
}

BENCHMARK(RpcGetTxoutProofFull)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

/** verifytxoutproof of the proof above: the hex read, the trees checked, the block looked up. */
void RpcVerifyTxoutProofFull(benchmark::State& state)
{
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    BlockchainBenchNode& node{GetBlockchainBenchNode()};
    const bool witness{state.range(0) == 1};
    const UniValue proof{node.table.execute(TxoutProofBenchRequest(node, witness))};
    JSONRPCRequest request;
    request.strMethod = "verifytxoutproof";
    request.params = UniValue{UniValue::VARR};
    request.params.push_back(witness ? proof["proof"] : proof);
    UniValue options{UniValue::VOBJ};
    options.pushKV("verify_witness", witness);
    request.params.push_back(options);
    request.context = &node.context;
    for (auto _ : state) {
        const UniValue verified{node.table.execute(request)};
        if (verified.empty()) std::abort();
        benchmark::DoNotOptimize(verified);
    }
    state.counters["proof_bytes"] = static_cast<double>((witness ? proof["proof"] : proof).get_str().size() / 2);
}

BENCHMARK(RpcVerifyTxoutProofFull)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
