// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Recording transactions in a descriptor wallet over a real SQLite store: syncing a block of 2,000
// transactions that do not concern the wallet (ownership lookups only, no write), and adding new wallet
// transactions (record and order position written per transaction).

#include <bench/util/temp_dir.h>
#include <chainparams.h>
#include <key.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr int FOREIGN_BLOCK_TXS{2000};
constexpr int WALLET_KEYPOOL{1000};

/** A descriptor wallet without a chain, with an active bech32 receive manager of 1,000 scripts. */
struct BenchTxWallet {
    SigningContextGuard signing;
    BenchTempDir dir{"txrecord"};
    std::unique_ptr<wallet::CWallet> wallet;
    CScript own_script;

    BenchTxWallet()
    {
        SelectChainParams(ChainType::REGTEST);
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeSQLiteDatabase(dir.path / "w", wallet::DatabaseOptions{}, status, error)};
        if (!db) throw std::runtime_error(error.original);
        wallet = std::make_unique<wallet::CWallet>(nullptr, "bench", std::move(db));
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);

        const std::vector<unsigned char> seed(32, 0x44);
        CExtKey root;
        root.FromSeed(std::as_bytes(std::span{seed}));
        auto spkm{std::make_unique<wallet::DescriptorScriptPubKeyMan>(
            *wallet, wallet::GenerateWalletDescriptor(root.ToExtPubKey(), OutputType::BECH32, false), WALLET_KEYPOOL)};
        spkm->AddDescriptorKey(root.key, root.key.GetPubKey());
        wallet::DescriptorScriptPubKeyMan& added{*spkm};
        LOCK(wallet->cs_wallet);
        const uint256 id{spkm->GetID()};
        wallet->StoreScriptPubKeyMan(id, std::move(spkm));
        wallet->AddActiveScriptPubKeyMan(id, OutputType::BECH32, false);
        if (!added.TopUp()) throw std::runtime_error("top-up failed");
        own_script = *added.GetScriptPubKeys().begin();
    }
};

/** A one-input, two-output transaction; salt makes it unique. */
CTransactionRef MakeTx(uint32_t salt, const CScript& first, const CScript& second)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{0x77}), salt});
    mtx.vout.emplace_back(1000, first);
    mtx.vout.emplace_back(2000, second);
    return MakeTransactionRef(std::move(mtx));
}

CScript ForeignScript(uint32_t salt)
{
    std::vector<unsigned char> hash(20, 0x55);
    std::copy_n(reinterpret_cast<const unsigned char*>(&salt), sizeof(salt), hash.begin());
    return CScript() << OP_0 << hash;
}

void SyncForeignBlock2000(benchmark::State& state)
{
    BenchTxWallet bench;
    std::vector<CTransactionRef> block;
    for (uint32_t i = 0; i < FOREIGN_BLOCK_TXS; ++i) block.push_back(MakeTx(i, ForeignScript(2 * i), ForeignScript(2 * i + 1)));
    const wallet::TxStateConfirmed confirmed{uint256{0x99}, 10, 0};
    wallet::CWallet& wallet{*bench.wallet};
    for (auto _ : state) {
        LOCK(wallet.cs_wallet);
        for (const CTransactionRef& tx : block) {
            if (wallet.SyncTransaction(tx, confirmed)) state.SkipWithError("a foreign transaction was recorded");
        }
    }
    state.counters["per_tx_ns"] = benchmark::Counter(static_cast<double>(state.iterations() * FOREIGN_BLOCK_TXS),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void AddToWalletNewTransactions(benchmark::State& state)
{
    BenchTxWallet bench;
    wallet::CWallet& wallet{*bench.wallet};
    uint32_t salt{0};
    for (auto _ : state) {
        const CTransactionRef tx{MakeTx(salt, bench.own_script, ForeignScript(salt))};
        ++salt;
        if (wallet.AddToWallet(tx, wallet::TxStateInMempool{}, nullptr, /*flush_on_close=*/false) == nullptr) {
            state.SkipWithError("write failed");
        }
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(SyncForeignBlock2000)->Unit(benchmark::kMillisecond);
BENCHMARK(AddToWalletNewTransactions)->Unit(benchmark::kMicrosecond)->UseRealTime();
