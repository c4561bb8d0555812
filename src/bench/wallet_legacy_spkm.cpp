// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The legacy key store: the ownership test over 100,000 mixed output scripts against 10,000 keys (a
// rescan's inner loop), a keypool top-up that derives 1,000 HD keys and writes them, their pool
// entries and the chain in one database transaction, and the conversion of a store of 10,000 keys and
// 2,000 scripts into descriptor managers (one transaction, every record written).

#include <addresstype.h>
#include <bench/util/temp_dir.h>
#include <chainparams.h>
#include <key.h>
#include <script/script.h>
#include <script/solver.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/sqlite.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wallet_legacy_spkm_bench {

constexpr int KEYS{10'000};
constexpr int SCRIPTS{100'000};
//! Per pool: an external and an internal pool of this size make 1,000 keys.
constexpr unsigned int TOPUP_PER_POOL{500};
//! Half of them fully keyed multisig scripts, half watched multisig scripts with a foreign key.
constexpr int MIGRATED_SCRIPTS{2'000};

class BenchStorage final : public wallet::WalletStorage
{
public:
    explicit BenchStorage(wallet::WalletDatabase& db) : m_db{db} {}
    std::string GetDisplayName() const override { return "[bench]"; }
    wallet::WalletDatabase& GetDatabase() const override { return m_db; }
    bool IsWalletFlagSet(uint64_t) const override { return false; }
    void UnsetBlankWalletFlag(wallet::WalletBatch&) override {}
    bool CanSupportFeature(wallet::WalletFeature) const override { return true; }
    void SetMinVersion(wallet::WalletFeature, wallet::WalletBatch*) override {}
    bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)>) const override { return false; }
    bool HasEncryptionKeys() const override { return false; }
    bool IsLocked() const override { return false; }
    void TopUpCallback(const std::set<CScript>&, wallet::ScriptPubKeyMan*) override {}

private:
    wallet::WalletDatabase& m_db;
};

std::unique_ptr<wallet::SQLiteDatabase> Open(const fs::path& path)
{
    SelectChainParams(ChainType::REGTEST);
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::MakeSQLiteDatabase(path, wallet::DatabaseOptions{}, status, error);
    if (!db) throw std::runtime_error(error.original);
    return db;
}

CKey KeyOf(int i)
{
    std::vector<unsigned char> secret(32, 0);
    for (int b = 0; b < 4; ++b) secret[31 - b] = static_cast<unsigned char>((i + 1) >> (8 * b));
    CKey key;
    key.SetSecret(secret, /*fCompressedIn=*/true);
    return key;
}

void LegacyIsMineMixedScripts(benchmark::State& state)
{
    BenchTempDir dir{"legacy_ismine"};
    auto db{Open(dir.path / "w")};
    BenchStorage storage{*db};
    wallet::LegacyDataSPKM store{storage};
    std::vector<CPubKey> pubkeys;
    for (int i = 0; i < KEYS; ++i) {
        const CKey key{KeyOf(i)};
        pubkeys.push_back(key.GetPubKey());
        if (!store.LoadKey(key, pubkeys.back())) throw std::runtime_error("load failed");
        // Half the keys have their witness form learned, as a wallet that handed out such addresses.
        if (i % 2 == 0) store.LoadCScript(ScriptForDestination(WitnessV0KeyHash{pubkeys.back()}));
    }
    // Held keys in every legacy form, foreign keys, and scripts no legacy wallet owns.
    std::vector<CScript> scripts;
    scripts.reserve(SCRIPTS);
    for (int i = 0; i < SCRIPTS; ++i) {
        const CPubKey& pub{pubkeys[(i * 7919) % KEYS]};
        switch (i % 6) {
        case 0: scripts.push_back(ScriptForDestination(PKHash{pub})); break;
        case 1: scripts.push_back(ScriptForDestination(WitnessV0KeyHash{pub})); break;
        case 2: scripts.push_back(ScriptForDestination(ScriptHash{ScriptForDestination(WitnessV0KeyHash{pub})})); break;
        case 3: scripts.push_back(ScriptForRawPubKey(pub)); break;
        case 4: scripts.push_back(ScriptForDestination(PKHash{uint160{std::vector<unsigned char>(20, static_cast<unsigned char>(i))}})); break;
        default: scripts.push_back(CScript{} << OP_1 << std::vector<unsigned char>(32, static_cast<unsigned char>(i))); break;
        }
    }
    for (auto _ : state) {
        int owned{0};
        for (const CScript& script : scripts) owned += store.IsMine(script) != wallet::ISMINE_NO;
        benchmark::DoNotOptimize(owned);
    }
    state.SetItemsProcessed(state.iterations() * SCRIPTS);
}

/** A legacy manager without keypool over a fresh database of its own. */
struct FreshLegacyWallet {
    BenchTempDir dir;
    std::unique_ptr<wallet::SQLiteDatabase> db;
    BenchStorage storage;
    wallet::LegacyScriptPubKeyMan man;

    explicit FreshLegacyWallet(std::string_view tag) : dir{tag}, db{Open(dir.path / "w")}, storage{*db}, man{storage, /*keypool_size=*/0} {}
};

void LegacyTopUpThousandHDKeys(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        FreshLegacyWallet fresh{"legacy_topup"};
        wallet::LegacyScriptPubKeyMan& man{fresh.man};
        man.SetHDSeed(man.DeriveNewSeed(KeyOf(1)));
        state.ResumeTiming();
        if (!man.TopUp(TOPUP_PER_POOL) || man.GetKeyPoolSize() != 2 * TOPUP_PER_POOL) throw std::runtime_error("top-up failed");
    }
}

void LegacyMigrateToDescriptors(benchmark::State& state)
{
    std::vector<CKey> keys;
    std::vector<CPubKey> pubkeys;
    for (int i = 0; i < KEYS; ++i) {
        keys.push_back(KeyOf(i));
        pubkeys.push_back(keys.back().GetPubKey());
    }
    const CPubKey foreign{KeyOf(KEYS + 1).GetPubKey()};
    for (auto _ : state) {
        state.PauseTiming();
        FreshLegacyWallet fresh{"legacy_migrate"};
        wallet::LegacyScriptPubKeyMan& store{fresh.man};
        for (int i = 0; i < KEYS; ++i) {
            if (!store.LoadKey(keys[i], pubkeys[i])) throw std::runtime_error("load failed");
        }
        for (int i = 0; i < MIGRATED_SCRIPTS; ++i) {
            const CPubKey& held{pubkeys[i]};
            if (i % 2 == 0) {
                store.LoadCScript(BuildMultisigScript(1, {held, pubkeys[i + 1]}, /*sorted=*/false));
            } else {
                const CScript multisig{BuildMultisigScript(2, {held, foreign}, /*sorted=*/false)};
                store.LoadCScript(multisig);
                store.LoadWatchOnly(ScriptForDestination(ScriptHash{multisig}));
            }
        }
        state.ResumeTiming();
        const auto data{store.MigrateToDescriptor()};
        if (!data || data->watched_descriptors.size() != MIGRATED_SCRIPTS / 2) throw std::runtime_error("conversion failed");
    }
    state.SetItemsProcessed(state.iterations() * (KEYS + MIGRATED_SCRIPTS));
}

} // namespace wallet_legacy_spkm_bench

BENCHMARK(wallet_legacy_spkm_bench::LegacyIsMineMixedScripts)->Unit(benchmark::kMillisecond);
BENCHMARK(wallet_legacy_spkm_bench::LegacyTopUpThousandHDKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(wallet_legacy_spkm_bench::LegacyMigrateToDescriptors)->Unit(benchmark::kMillisecond)->Iterations(1);
