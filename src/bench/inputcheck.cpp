#include <test/util/keyhash_spend.h>
#include <checkqueue.h>
#include <coins.h>
#include <consensus/validation.h>
#include <key.h>
#include <primitives/transaction.h>
#include <script/inputcheck.h>
#include <script/interpreter.h>
#include <script/sighash.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// About a full block of two-input witness key-hash spends.
constexpr int TXS_PER_BLOCK = 2500;
constexpr int INPUTS_PER_TX = 2;
constexpr uint32_t FLAGS = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT | SCRIPT_VERIFY_HARDFORK;

/** The block's transactions and the coins they spend, each input signed over its unified message. */
struct Block {
    CCoinsView base;
    CCoinsViewCache coins{&base};
    std::vector<CTransaction> txs;

    Block()
    {
        CKey key;
        key.SetSecret(Bytes(32, 0x3b), true);
        const CPubKey pub = key.GetPubKey();
        const CKeyID id = pub.GetID();
        const CScript spk = CScript() << OP_0 << Bytes(id.begin(), id.end());
        txs.reserve(TXS_PER_BLOCK);
        for (int t = 0; t < TXS_PER_BLOCK; ++t) {
            CMutableTransaction mtx;
            std::vector<CTxOut> spent;
            for (int i = 0; i < INPUTS_PER_TX; ++i) {
                uint256 prev;
                prev.data()[0] = static_cast<unsigned char>(t);
                prev.data()[1] = static_cast<unsigned char>(t >> 8);
                prev.data()[2] = static_cast<unsigned char>(i);
                const COutPoint outpoint{Txid::FromUint256(prev), static_cast<uint32_t>(i)};
                mtx.vin.emplace_back(outpoint);
                spent.emplace_back(100000 + t, spk);
                coins.AddCoin(outpoint, Coin{spent.back(), 1, false}, false);
            }
            mtx.vout.emplace_back(150000, spk);
            SignKeyHashWitnessInputs(mtx, std::move(spent), key);
            txs.emplace_back(mtx);
        }
    }
};

const Block& GetBlock()
{
    static const Block block;
    return block;
}

/** Input checks of the whole block through the check queue, as block connection runs them. */
void InputCheckWitnessKeyHashBlock(benchmark::State& state)
{
    const Block& block = GetBlock();
    // range(0) counts every thread at work: the connecting thread plus the workers.
    const int workers = static_cast<int>(state.range(0)) - 1;
    CCheckQueue<CScriptCheck> queue{128, workers};
    ValidationCache vcache{1 << 20, 1 << 20};
    for (auto _ : state) {
        std::vector<PrecomputedTransactionData> txdata(block.txs.size());
        CCheckQueueControl<CScriptCheck> control{&queue};
        for (size_t t = 0; t < block.txs.size(); ++t) {
            TxValidationState tx_state;
            std::vector<CScriptCheck> checks;
            if (!CheckInputScripts(block.txs[t], tx_state, block.coins, FLAGS, /*sig_store=*/false, /*full_store=*/false,
                                   txdata[t], vcache, &checks)) {
                state.SkipWithError("input checks refused a transaction");
                return;
            }
            control.Add(std::move(checks));
        }
        if (control.Complete().has_value()) {
            state.SkipWithError("an input failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * TXS_PER_BLOCK * INPUTS_PER_TX);
}

void ThreadCounts(benchmark::internal::Benchmark* b)
{
    const int all = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    b->Arg(1);
    if (all >= 2) b->Arg(2);
    if (all > 2) b->Arg(std::min(all, 16));
}

BENCHMARK(InputCheckWitnessKeyHashBlock)->Apply(ThreadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
