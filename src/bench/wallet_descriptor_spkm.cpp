// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The descriptor key manager over a real SQLite wallet: a top-up of 1,000 bech32 indexes, ML-DSA
// top-ups per index beside the key generation and cache record they cannot do without, and IsMine.

#include <bench/util/temp_dir.h>
#include <chainparams.h>
#include <consensus/mldsa_spend.h>
#include <key.h>
#include <outputtype.h>
#include <script/script.h>
#include <util/chaintype.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int BECH32_TOP_UP{1000};
constexpr int MLDSA_TOP_UP{100};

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

/** A wallet file in a directory of its own, with the signing context the keys need. */
struct BenchWallet {
    SigningContextGuard signing;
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

} // namespace

BENCHMARK(DescriptorTopUp1000Bech32)->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorTopUpMlDsa44)->Unit(benchmark::kMillisecond);
BENCHMARK(MlDsa44KeyGenAndRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorTopUpMlDsa87)->Unit(benchmark::kMillisecond);
BENCHMARK(MlDsa87KeyGenAndRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorIsMine);
