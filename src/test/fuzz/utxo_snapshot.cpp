// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// A UTXO snapshot file offered for loading: its metadata record, then coin groups whose counts,
// indexes and coins come from the file. Loading must refuse what it cannot use without leaving a
// chainstate behind, and read no more than the file holds.

#include <test/fuzz/chainstate.h>
#include <test/fuzz/fuzz.h>

#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/utxo_snapshot.h>
#include <primitives/block.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <txdb.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <unistd.h>

#include <cstdlib>
#include <ios>
#include <memory>
#include <string>
#include <system_error>

namespace {

//! Headers above genesis; the snapshot is taken at the last.
constexpr int UTXO_FUZZ_HEIGHT{3};

/** Regtest parameters that know one snapshot of the fuzz chain. */
class UtxoFuzzParams : public CRegTestParams
{
public:
    UtxoFuzzParams() : CRegTestParams{CChainParams::RegTestOptions{}} {}
    void SetSnapshot(const AssumeutxoSnapshot& snapshot) { assumeutxoData = {snapshot}; }
};

/** The coins of the snapshot the parameters pin: three outputs of two transactions. */
std::vector<std::pair<COutPoint, Coin>> UtxoFuzzCoins()
{
    const Txid a{Txid::FromUint256(ArithToUint256(arith_uint256{0xa1}))};
    const Txid b{Txid::FromUint256(ArithToUint256(arith_uint256{0xb2}))};
    return {{COutPoint{a, 0}, Coin{CTxOut{5'000, CScript() << OP_1}, 1, true}},
            {COutPoint{a, 7}, Coin{CTxOut{6'000, CScript() << OP_2}, 1, true}},
            {COutPoint{b, 1}, Coin{CTxOut{7'000, CScript() << OP_3}, 3, false}}};
}

/** A manager over in-memory databases with a header chain of UTXO_FUZZ_HEIGHT blocks. It is built
 *  again after every successful load, since a node takes one snapshot only. */
struct UtxoFuzzNode {
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    std::unique_ptr<ChainstateManager> chainman;

    UtxoFuzzNode(const UtxoFuzzParams& params, const fs::path& dir)
    {
        chainman = MakeFuzzChainman(interrupt, params, dir, notifications, /*check_block_index=*/0);
        FuzzChainstateOnGenesis(*chainman, /*pool=*/nullptr);
        LOCK(cs_main);
        chainman->m_total_coinstip_cache = 1 << 20;
        chainman->m_total_coinsdb_cache = 1 << 20;
        CBlockIndex* prev{chainman->ActiveChain().Tip()};
        for (int height = 1; height <= UTXO_FUZZ_HEIGHT; ++height) {
            CBlockHeader header;
            header.nVersion = 0x20000004;
            header.hashPrevBlock = prev->GetBlockHash();
            header.hashMerkleRoot = ArithToUint256(arith_uint256{static_cast<uint64_t>(height)});
            header.nHeight = height;
            header.nTime = prev->nTime + 600;
            header.nBits = 0x207fffff;
            prev = chainman->m_blockman.AddToBlockIndex(header, chainman->m_best_header);
        }
    }
};

struct UtxoFuzzState {
    fs::path dir;
    UtxoFuzzParams params;
    std::unique_ptr<UtxoFuzzNode> node;
};

UtxoFuzzState* g_utxo_fuzz{nullptr};

void InitUtxoSnapshot()
{
    FuzzInitCommon();
    g_utxo_fuzz = new UtxoFuzzState;
    g_utxo_fuzz->dir = fs::temp_directory_path() / ("tw_fuzz_utxo_" + std::to_string(getpid()));
    fs::create_directories(g_utxo_fuzz->dir / "blocks");
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_utxo_fuzz->dir, ec);
    });
    // The pinned hash is that of the fixed coins, so that a well-formed file activates.
    g_utxo_fuzz->node = std::make_unique<UtxoFuzzNode>(g_utxo_fuzz->params, g_utxo_fuzz->dir);
    const uint256 base{WITH_LOCK(cs_main, return g_utxo_fuzz->node->chainman->m_best_header->GetBlockHash())};
    CCoinsViewDB db{DBParams{.db_path = g_utxo_fuzz->dir / "pinned", .cache_size = 1 << 20, .in_memory = true}, CoinsDBWriteOptions{}};
    {
        CCoinsViewCache cache{&db};
        for (auto [outpoint, coin] : UtxoFuzzCoins()) cache.AddCoin(outpoint, std::move(coin), false);
        cache.SetBestBlock(base);
        FUZZ_ASSERT(cache.Flush());
    }
    const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &db, g_utxo_fuzz->node->chainman->m_blockman)};
    FUZZ_ASSERT(stats.has_value());
    g_utxo_fuzz->params.SetSnapshot(AssumeutxoSnapshot{.height = UTXO_FUZZ_HEIGHT, .blockhash = base,
                                                       .hash_serialized = stats->set_hash, .m_chain_tx_count = 5});
    // The manager was built before the parameters knew the snapshot; the same headers come back.
    g_utxo_fuzz->node = std::make_unique<UtxoFuzzNode>(g_utxo_fuzz->params, g_utxo_fuzz->dir);
}

} // namespace

TW_FUZZ_TARGET_INIT(utxo_snapshot, InitUtxoSnapshot)
{
    const fs::path path{g_utxo_fuzz->dir / "input.dat"};
    {
        AutoFile out{fsbridge::fopen(path, "wb")};
        FUZZ_ASSERT(!out.IsNull());
        out.write(std::as_bytes(buffer));
        FUZZ_ASSERT(out.fclose() == 0);
    }
    AutoFile file{fsbridge::fopen(path, "rb")};
    FUZZ_ASSERT(!file.IsNull());
    node::SnapshotMetadata metadata{g_utxo_fuzz->params.MessageStart()};
    try {
        file >> metadata;
    } catch (const std::ios_base::failure&) {
        return;
    }
    ChainstateManager& chainman{*g_utxo_fuzz->node->chainman};
    const auto result{chainman.ActivateSnapshot(file, metadata, /*in_memory=*/true)};
    LOCK(cs_main);
    if (!result) {
        // Nothing of a refused snapshot stays.
        FUZZ_ASSERT(!chainman.IsSnapshotActive());
        FUZZ_ASSERT(chainman.GetAll().size() == 1);
        return;
    }
    FUZZ_ASSERT(chainman.IsSnapshotActive());
    FUZZ_ASSERT(chainman.ActiveChain().Height() == UTXO_FUZZ_HEIGHT);
    for (const auto& [outpoint, coin] : UtxoFuzzCoins()) FUZZ_ASSERT(chainman.ActiveChainstate().CoinsTip().HaveCoin(outpoint));
    g_utxo_fuzz->node = std::make_unique<UtxoFuzzNode>(g_utxo_fuzz->params, g_utxo_fuzz->dir);
}
