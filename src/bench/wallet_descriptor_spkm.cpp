// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The descriptor key manager over a real SQLite wallet: a top-up of 1,000 bech32 indexes, ML-DSA
// top-ups per index beside the key generation and cache record they cannot do without, IsMine, and
// signing a transaction of 100 inputs beside one signature and the building of the inputs' providers.

#include <bench/util/temp_dir.h>
#include <chainparams.h>
#include <coins.h>
#include <common/optin_signing.h>
#include <consensus/mldsa_spend.h>
#include <key.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/chaintype.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int BECH32_TOP_UP{1000};
constexpr int MLDSA_TOP_UP{100};
constexpr int SIGNED_INPUTS{100};

/** The wallet side of a manager: an unencrypted wallet with private keys. */
class BenchStorage final : public wallet::WalletStorage
{
public:
    explicit BenchStorage(wallet::WalletDatabase& db) : m_db{db} {}
    std::string GetDisplayName() const override { return "bench"; }
    wallet::WalletDatabase& GetDatabase() const override { return m_db; }
    bool IsWalletFlagSet(uint64_t) const override { return false; }
    void UnsetBlankWalletFlag(wallet::WalletBatch&) override {}
    bool CanSupportFeature(wallet::WalletFeature) const override { return true; }
    void SetMinVersion(wallet::WalletFeature, wallet::WalletBatch*) override {}
    bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const override { return cb(CKeyingMaterial{}); }
    bool HasEncryptionKeys() const override { return false; }
    bool IsLocked() const override { return false; }
    void TopUpCallback(const std::set<CScript>&, wallet::ScriptPubKeyMan*) override {}

private:
    wallet::WalletDatabase& m_db;
};

/** A wallet file in a directory of its own. */
struct BenchWallet {
    BenchTempDir dir{"desc_spkm"};
    std::unique_ptr<wallet::SQLiteDatabase> db;
    std::unique_ptr<BenchStorage> storage;
    uint32_t roots{0};

    BenchWallet()
    {
        SelectChainParams(ChainType::REGTEST);
        wallet::DatabaseStatus status;
        bilingual_str error;
        db = wallet::MakeSQLiteDatabase(dir.path / "w", wallet::DatabaseOptions{}, status, error);
        if (!db) throw std::runtime_error(error.original);
        storage = std::make_unique<BenchStorage>(*db);
    }

    /** A manager of the default descriptor of the type over a root of its own, holding its key. */
    std::unique_ptr<wallet::DescriptorScriptPubKeyMan> Manager(OutputType type, int64_t keypool)
    {
        std::vector<unsigned char> seed(32, 0x33);
        const uint32_t n{++roots};
        std::copy_n(reinterpret_cast<const unsigned char*>(&n), sizeof(n), seed.begin());
        CExtKey root;
        root.FromSeed(std::as_bytes(std::span{seed}));
        auto spkm{std::make_unique<wallet::DescriptorScriptPubKeyMan>(
            *storage, wallet::GenerateWalletDescriptor(root.ToExtPubKey(), type, false), keypool)};
        spkm->AddDescriptorKey(root.key, root.key.GetPubKey());
        return spkm;
    }
};

void TopUp(benchmark::State& state, OutputType type, int indexes)
{
    BenchWallet wallet;
    for (auto _ : state) {
        state.PauseTiming();
        auto spkm{wallet.Manager(type, indexes)};
        state.ResumeTiming();
        if (!spkm->TopUp()) state.SkipWithError("top-up failed");
    }
    state.counters["per_index_us"] = benchmark::Counter(static_cast<double>(state.iterations() * indexes),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                        benchmark::Counter::kIs1000);
}

void DescriptorTopUp1000Bech32(benchmark::State& state) { TopUp(state, OutputType::BECH32, BECH32_TOP_UP); }
void DescriptorTopUpMlDsa44(benchmark::State& state) { TopUp(state, OutputType::MLDSA44, MLDSA_TOP_UP); }
void DescriptorTopUpMlDsa87(benchmark::State& state) { TopUp(state, OutputType::MLDSA87, MLDSA_TOP_UP); }

/** What an ML-DSA index cannot do without: its key generated from a seed and its cache record
 *  written, as many as a top-up run, in one transaction. */
void KeyGenAndRecord(benchmark::State& state, size_t key_size, bool (*key_from_seed)(const uint8_t*, size_t, uint8_t*))
{
    BenchWallet wallet;
    std::vector<uint8_t> seed(32, 0x5c), key(key_size);
    uint256 id;
    for (auto _ : state) {
        ++id.data()[0];
        wallet::WalletBatch batch{*wallet.db};
        if (!batch.TxnBegin()) state.SkipWithError("begin failed");
        for (uint32_t i = 0; i < MLDSA_TOP_UP; ++i) {
            ++seed[0];
            if (!key_from_seed(seed.data(), seed.size(), key.data())) state.SkipWithError("key generation failed");
            if (!batch.WriteDescriptorMldsaCache(id, i, uint256{std::span{key}.first(32)}, 1)) state.SkipWithError("write failed");
        }
        if (!batch.TxnCommit()) state.SkipWithError("commit failed");
    }
    state.counters["per_index_us"] = benchmark::Counter(static_cast<double>(state.iterations() * MLDSA_TOP_UP),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                        benchmark::Counter::kIs1000);
}

void MlDsa44KeyGenAndRecord(benchmark::State& state)
{
    KeyGenAndRecord(state, Consensus::MlDsa44Kind::KEY_BUFFER_SIZE, Consensus::MlDsa44KeyFromSeed);
}
void MlDsa87KeyGenAndRecord(benchmark::State& state)
{
    KeyGenAndRecord(state, Consensus::MlDsa87Kind::KEY_BUFFER_SIZE, Consensus::MlDsa87KeyFromSeed);
}

/** Ownership lookups over a manager of 1,000 bech32 scripts, half of the scripts asked not its own. */
void DescriptorIsMine(benchmark::State& state)
{
    BenchWallet wallet;
    auto spkm{wallet.Manager(OutputType::BECH32, BECH32_TOP_UP)};
    if (!spkm->TopUp()) state.SkipWithError("top-up failed");
    std::vector<CScript> scripts;
    for (const CScript& script : spkm->GetScriptPubKeys()) {
        scripts.push_back(script);
        CScript foreign{script};
        foreign.back() ^= 1;
        scripts.push_back(foreign);
    }
    size_t i{0}, owned{0};
    for (auto _ : state) {
        owned += spkm->IsMine(scripts[i]) != wallet::ISMINE_NO;
        if (++i == scripts.size()) i = 0;
    }
    benchmark::DoNotOptimize(owned);
    state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

/** A manager of the type with SIGNED_INPUTS scripts, each paid once, and a transaction spending them. */
struct SigningSetup {
    BenchWallet wallet;
    std::unique_ptr<wallet::DescriptorScriptPubKeyMan> spkm;
    std::vector<CScript> scripts;
    CMutableTransaction tx;
    std::map<COutPoint, Coin> coins;

    explicit SigningSetup(OutputType type)
    {
        spkm = wallet.Manager(type, SIGNED_INPUTS);
        if (!spkm->TopUp()) throw std::runtime_error("top-up failed");
        for (const CScript& script : spkm->GetScriptPubKeys()) scripts.push_back(script);
        for (size_t i = 0; i < scripts.size(); ++i) {
            const COutPoint prevout{Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), static_cast<uint32_t>(i)};
            tx.vin.emplace_back(prevout);
            coins.emplace(prevout, Coin{CTxOut{100000, scripts[i]}, 1, false});
        }
        tx.vout.emplace_back(100000 * static_cast<CAmount>(scripts.size()) - 10000, CScript() << OP_1);
    }
};

/** SignTransaction of the whole transaction: provider building and every signature. */
void SignTransaction100(benchmark::State& state, OutputType type)
{
    SigningSetup setup{type};
    for (auto _ : state) {
        CMutableTransaction tx{setup.tx};
        std::map<int, bilingual_str> errors;
        if (!setup.spkm->SignTransaction(tx, setup.coins, SIGHASH_DEFAULT, errors)) state.SkipWithError("not every input signed");
        benchmark::DoNotOptimize(tx);
    }
    state.counters["inputs"] = static_cast<double>(setup.scripts.size());
}

/** One signature of a one-input transaction with its provider built beforehand. */
void SingleSignature(benchmark::State& state, OutputType type)
{
    SigningSetup setup{type};
    const std::unique_ptr<FlatSigningProvider> keys{setup.spkm->GetSigningProvider(setup.scripts[0], /*include_private=*/true)};
    CMutableTransaction one;
    one.vin.push_back(setup.tx.vin[0]);
    one.vout.emplace_back(90000, CScript() << OP_1);
    const std::map<COutPoint, Coin> coin{*setup.coins.find(one.vin[0].prevout)};
    const int mode{OptInSigningEnabled()};
    // ML-DSA signing repeats a variable number of rounds per message: a new message each time
    // measures the average signature, as the 100 inputs of a transaction do.
    uint32_t lock_time{0};
    for (auto _ : state) {
        CMutableTransaction tx{one};
        tx.nLockTime = ++lock_time;
        std::map<int, bilingual_str> errors;
        if (!SignAllInputs(tx, *keys, coin, SIGHASH_DEFAULT, errors, nullptr, mode)) state.SkipWithError("not signed");
        benchmark::DoNotOptimize(tx);
    }
}

/** The part of SignTransaction before signing: the 100 coins' providers, merged. */
void ProviderBuilding100(benchmark::State& state, OutputType type)
{
    SigningSetup setup{type};
    for (auto _ : state) {
        FlatSigningProvider merged;
        for (const auto& [outpoint, coin] : setup.coins) {
            std::unique_ptr<FlatSigningProvider> keys{setup.spkm->GetSigningProvider(coin.out.scriptPubKey, /*include_private=*/true)};
            if (keys) merged.MergeFrom(std::move(*keys));
        }
        benchmark::DoNotOptimize(merged);
    }
}

void DescriptorSignTransaction100Ecdsa(benchmark::State& state) { SignTransaction100(state, OutputType::BECH32); }
void DescriptorSignTransaction100MlDsa44(benchmark::State& state) { SignTransaction100(state, OutputType::MLDSA44); }
void DescriptorSignTransaction100MlDsa87(benchmark::State& state) { SignTransaction100(state, OutputType::MLDSA87); }
void DescriptorSingleSignatureEcdsa(benchmark::State& state) { SingleSignature(state, OutputType::BECH32); }
void DescriptorSingleSignatureMlDsa44(benchmark::State& state) { SingleSignature(state, OutputType::MLDSA44); }
void DescriptorSingleSignatureMlDsa87(benchmark::State& state) { SingleSignature(state, OutputType::MLDSA87); }
void DescriptorProviders100Ecdsa(benchmark::State& state) { ProviderBuilding100(state, OutputType::BECH32); }
void DescriptorProviders100MlDsa44(benchmark::State& state) { ProviderBuilding100(state, OutputType::MLDSA44); }
void DescriptorProviders100MlDsa87(benchmark::State& state) { ProviderBuilding100(state, OutputType::MLDSA87); }

} // namespace

BENCHMARK(DescriptorTopUp1000Bech32)->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorTopUpMlDsa44)->Unit(benchmark::kMillisecond);
BENCHMARK(MlDsa44KeyGenAndRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorTopUpMlDsa87)->Unit(benchmark::kMillisecond);
BENCHMARK(MlDsa87KeyGenAndRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorIsMine);
BENCHMARK(DescriptorSignTransaction100Ecdsa)->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorSingleSignatureEcdsa)->Unit(benchmark::kMicrosecond);
BENCHMARK(DescriptorProviders100Ecdsa)->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorSignTransaction100MlDsa44)->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorSingleSignatureMlDsa44)->Unit(benchmark::kMicrosecond);
BENCHMARK(DescriptorProviders100MlDsa44)->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorSignTransaction100MlDsa87)->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorSingleSignatureMlDsa87)->Unit(benchmark::kMicrosecond);
BENCHMARK(DescriptorProviders100MlDsa87)->Unit(benchmark::kMillisecond);
