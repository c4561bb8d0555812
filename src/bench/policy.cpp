#include <test/util/keyhash_spend.h>
#include <coins.h>
#include <consensus/validation.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <policy/datacarrier.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/inputcheck.h>
#include <script/interpreter.h>
#include <script/sighash.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

// The relay-policy checks of one transaction side by side with its input-script check: the policy
// rules should cost a small fraction of verifying the signatures.

namespace {

using Bytes = std::vector<unsigned char>;

// The standard script verification flags of the pool.
constexpr uint32_t STANDARD_FLAGS{0x7fffdf};
constexpr uint64_t BLOCK_WEIGHT{2'400'000};

/** A signed 2-input, 2-output key-hash witness transaction and the coins it spends. */
struct KeyHashTx {
    CCoinsView base;
    CCoinsViewCache coins{&base};
    CTransactionRef tx;

    KeyHashTx()
    {
        CKey key;
        key.SetSecret(Bytes(32, 0x3b), true);
        const CPubKey pub = key.GetPubKey();
        const CKeyID id = pub.GetID();
        const CScript spk = CScript() << OP_0 << Bytes(id.begin(), id.end());
        CMutableTransaction mtx;
        mtx.version = 2;
        std::vector<CTxOut> spent;
        for (int i = 0; i < 2; ++i) {
            uint256 prev;
            prev.data()[0] = static_cast<unsigned char>(0x40 + i);
            const COutPoint outpoint{Txid::FromUint256(prev), static_cast<uint32_t>(i)};
            mtx.vin.emplace_back(outpoint, CScript(), CTxIn::SEQUENCE_FINAL - 2);
            spent.emplace_back(100000, spk);
            coins.AddCoin(outpoint, Coin{spent.back(), 1, false}, false);
        }
        mtx.vout.emplace_back(120000, spk);
        mtx.vout.emplace_back(70000, CScript() << OP_0 << Bytes(20, 0x19));
        SignKeyHashWitnessInputs(mtx, std::move(spent), key);
        tx = MakeTransactionRef(std::move(mtx));
    }
};

const KeyHashTx& GetTx()
{
    static const KeyHashTx fixture;
    return fixture;
}

/** Standardness of the transaction, its inputs and witnesses, its data-carrier counts and its size. */
void PolicyChecksKeyHashTx(benchmark::State& state)
{
    const KeyHashTx& f = GetTx();
    const kernel::MemPoolOptions opts;
    const ignore_rejects_type ignore;
    for (auto _ : state) {
        std::string reason;
        bool ok = CheckStandardTx(*f.tx, opts, BLOCK_WEIGHT, reason, ignore);
        ok &= CheckStandardInputs(*f.tx, f.coins, opts, "bad-txns-input-", reason, ignore);
        ok &= CheckStandardWitness(*f.tx, f.coins, "bad-witness-", reason, ignore);
        const auto counts = CountTxDataCarrierBytes(*f.tx, f.coins);
        const int32_t extra = DataCarrierExtraWeight(*f.tx, f.coins, g_weight_per_data_byte);
        const int64_t vsize = TxVirtualSize(*f.tx, 0, g_bytes_per_sigop);
        if (!ok || counts.first + counts.second != 0 || extra != 0) {
            state.SkipWithError(("policy refused the transaction: " + reason).c_str());
            return;
        }
        benchmark::DoNotOptimize(vsize);
    }
    state.SetItemsProcessed(state.iterations());
}

/** The input-script check of the same transaction, with no cache to help. */
void InputScriptCheckKeyHashTx(benchmark::State& state)
{
    const KeyHashTx& f = GetTx();
    ValidationCache vcache{1 << 20, 1 << 20};
    for (auto _ : state) {
        TxValidationState tx_state;
        PrecomputedTransactionData txdata;
        if (!CheckInputScripts(*f.tx, tx_state, f.coins, STANDARD_FLAGS, /*sig_store=*/false, /*full_store=*/false, txdata,
                               vcache)) {
            state.SkipWithError("input scripts refused the transaction");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(PolicyChecksKeyHashTx)->Unit(benchmark::kMicrosecond);
BENCHMARK(InputScriptCheckKeyHashTx)->Unit(benchmark::kMicrosecond);

} // namespace
