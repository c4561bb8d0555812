// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// A wallet's ownership test over its key managers, on an encrypted descriptor wallet of twelve managers
// (the six of its first seed and the six made after encryption) with 1,000 indexes derived ahead each;
// and unlocking that wallet, whose cost is one calibrated passphrase derivation.

#include <bench/util/teardown.h>
#include <bench/util/temp_dir.h>
#include <chainparams.h>
#include <key.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <util/chaintype.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr int64_t LOOK_AHEAD{1000};
constexpr size_t MANAGERS{12};
const SecureString PASSPHRASE{"bench passphrase"};

/** The encrypted wallet, built once for every benchmark of this file. */
struct EncryptedWallet {
    BenchTempDir dir{"keymanagers"};
    std::unique_ptr<wallet::CWallet> wallet;
    //! One script handed out by each manager, and as many that no manager produces.
    std::vector<CScript> owned;
    std::vector<CScript> foreign;

    EncryptedWallet()
    {
        SelectChainParams(ChainType::REGTEST);
        wallet::DatabaseOptions options;
        options.require_create = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<wallet::WalletDatabase> db{wallet::MakeWalletDatabase(dir.path / "w", options, status, error)};
        if (!db) throw std::runtime_error(error.original);
        wallet = std::make_unique<wallet::CWallet>(nullptr, "bench", std::move(db));
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        wallet->m_keypool_size = LOOK_AHEAD;
        WITH_LOCK(wallet->cs_wallet, wallet->SetupDescriptorScriptPubKeyMans());
        if (!wallet->EncryptWallet(PASSPHRASE)) throw std::runtime_error("encryption failed");

        LOCK(wallet->cs_wallet);
        const auto managers{wallet->GetAllScriptPubKeyMans()};
        if (managers.size() != MANAGERS) throw std::runtime_error("unexpected number of key managers");
        for (const wallet::ScriptPubKeyMan* m : managers) {
            const auto scripts{m->GetScriptPubKeys()};
            if (scripts.size() != LOOK_AHEAD) throw std::runtime_error("unexpected look-ahead");
            owned.push_back(*scripts.begin());
        }
        for (unsigned char i = 0; i < MANAGERS; ++i) foreign.push_back(CScript() << OP_0 << std::vector<unsigned char>(32, i));
    }
};

/** Destroyed with the teardowns: closing the wallet's store takes locks, whose tracking is gone with
 *  the main thread's thread-local state before statics are destroyed. */
EncryptedWallet& Wallet() { return BenchShared<EncryptedWallet>(); }

void RunIsMine(benchmark::State& state, const std::vector<CScript>& scripts, wallet::isminetype expected)
{
    EncryptedWallet& built{Wallet()};
    LOCK(built.wallet->cs_wallet);
    size_t i{0};
    for (auto _ : state) {
        const wallet::isminetype mine{built.wallet->IsMine(scripts[i])};
        if (mine != expected) state.SkipWithError("unexpected ownership");
        benchmark::DoNotOptimize(mine);
        i = (i + 1) % scripts.size();
    }
}

void WalletIsMineOwnedScript(benchmark::State& state) { RunIsMine(state, Wallet().owned, wallet::ISMINE_SPENDABLE); }
void WalletIsMineForeignScript(benchmark::State& state) { RunIsMine(state, Wallet().foreign, wallet::ISMINE_NO); }

void WalletUnlockEncrypted(benchmark::State& state)
{
    EncryptedWallet& built{Wallet()};
    for (auto _ : state) {
        if (!built.wallet->Unlock(PASSPHRASE)) state.SkipWithError("unlock failed");
        state.PauseTiming();
        built.wallet->Lock();
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(WalletIsMineOwnedScript);
BENCHMARK(WalletIsMineForeignScript);
BENCHMARK(WalletUnlockEncrypted)->Unit(benchmark::kMillisecond)->Iterations(10);
