/*
 * Times VerifyScript on signed inputs of three kinds: witness key hash, taproot key path and
 * ML-DSA-44 single key. Each benchmark builds an output script and gives MakeSpend a callback that
 * signs the unsigned transaction and fills in the witness. The finished spend goes to RunVerify or
 * RunVerifyCached, which verify it once before the timed loop, so a spend that does not verify
 * ends the run with its script error. Key creation, signing and hash precomputation all stay
 * outside the timing.
 */
#include <script/verify.h>

#include <hash.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/modernsig.h>
#include <script/sigcache.h>
#include <script/sighash.h>
#include <uint256.h>
#include <util/check.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <vector>

// Whole-input verification with real signatures: one transaction with one input, its precomputed
// data, and VerifyScript under the flags blocks are checked with; without the signature cache, and for
// the taproot input also with a warm one (the mempool has verified the signature before the block).

namespace {

using Bytes = std::vector<unsigned char>;

// The parts share no bits and combine to 0x6E1E15. The check before the loop and the timed calls
// must use the same value, or the check would not vouch for what is timed.
constexpr uint32_t BLOCK_FLAGS = 0x801 | 0x4 | 0x200 | 0x400 | 0x10 | 0x20000 | 0x6C1000;

// Keeps the signed transaction with the output it spends, since verification needs that output's
// script and amount. The checkers hold a pointer to tx, so a spend must outlive the run that uses
// it.
struct OneInputSpend {
    CTransaction tx;
    CTxOut spent;
};

/** A one-input transaction spending spk; sign fills the input from the unsigned transaction and its data. */
OneInputSpend MakeSpend(const CScript& spk,
                        const std::function<void(const CTransaction&, const PrecomputedTransactionData&, CTxIn&)>& sign)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256::ONE), 0));
    // Pays out 90000 of the 100000 being spent, leaving 10000 as the fee.
    mtx.vout.emplace_back(90000, CScript() << OP_1 << Bytes(32, 0x99));
    const CTxOut spent(100000, spk);
    const CTransaction unsigned_tx(mtx);
    PrecomputedTransactionData txdata;
    // The unsigned transaction has no witness from which to tell which hashes will be needed, so
    // force makes Init compute them all.
    txdata.Init(unsigned_tx, {spent}, /*force=*/true);
    // The callback writes to the mutable copy while hashing the unsigned one. It should fill only
    // the witness: changing a signed field such as the outpoint would invalidate the signature.
    sign(unsigned_tx, txdata, mtx.vin[0]);
    return {CTransaction(mtx), spent};
}

uint256 UnifiedHash(const CTransaction& tx, SigVersion sigversion, const PrecomputedTransactionData& txdata,
                    const ScriptExecutionData* execdata = nullptr)
{
    uint256 hash;
    // The hash type 0x21 is part of what is signed, so a signature that carries a type byte must
    // end in this same value.
    Assert(SignatureHashUnified(hash, CScript(), tx, 0, 0x21, sigversion, txdata, execdata, MissingDataBehavior::ABORT));
    return hash;
}

CKey BenchKey()
{
    CKey key;
    // A fixed secret gives the same key in every run. The true flag asks for a compressed public
    // key, the form witness key hash outputs expect.
    key.SetSecret(Bytes(32, 0x5c), true);
    return key;
}

/** Times verification only: the precomputed data is built once, as block validation does per transaction. */
void RunVerify(benchmark::State& state, const OneInputSpend& spend)
{
    PrecomputedTransactionData txdata;
    txdata.Init(spend.tx, {spend.spent}, /*force=*/true);
    const TransactionSignatureChecker checker(&spend.tx, 0, spend.spent.nValue, txdata, MissingDataBehavior::ABORT);
    const CTxIn& in = spend.tx.vin[0];
    ScriptError err = SCRIPT_ERR_UNKNOWN;
    // Checked once untimed, so the loop never measures an early failure as if it were a fast
    // verification.
    if (!VerifyScript(in.scriptSig, spend.spent.scriptPubKey, &in.scriptWitness, BLOCK_FLAGS, checker, &err)) {
        state.SkipWithError(ScriptErrorText(err).c_str());
        return;
    }
    for (auto _ : state) {
        const bool ok = VerifyScript(in.scriptSig, spend.spent.scriptPubKey, &in.scriptWitness, BLOCK_FLAGS, checker, &err);
        benchmark::DoNotOptimize(ok);
    }
}

/** As RunVerify, through the caching checker; the first verification fills the cache. */
void RunVerifyCached(benchmark::State& state, const OneInputSpend& spend)
{
    PrecomputedTransactionData txdata;
    txdata.Init(spend.tx, {spend.spent}, /*force=*/true);
    SignatureCache cache{32 << 20};
    // With store set, the signature accepted by the check below stays in the cache and the timed
    // calls can find it. The cache is local, so nothing carries over between runs.
    const CachingTransactionSignatureChecker checker(&spend.tx, 0, spend.spent.nValue, /*store=*/true, cache, txdata);
    const CTxIn& in = spend.tx.vin[0];
    ScriptError err = SCRIPT_ERR_UNKNOWN;
    if (!VerifyScript(in.scriptSig, spend.spent.scriptPubKey, &in.scriptWitness, BLOCK_FLAGS, checker, &err)) {
        state.SkipWithError(ScriptErrorText(err).c_str());
        return;
    }
    for (auto _ : state) {
        const bool ok = VerifyScript(in.scriptSig, spend.spent.scriptPubKey, &in.scriptWitness, BLOCK_FLAGS, checker, &err);
        benchmark::DoNotOptimize(ok);
    }
}

void VerifyWitnessKeyHashInput(benchmark::State& state)
{
    const CKey key = BenchKey();
    const CPubKey pub = key.GetPubKey();
    const uint160 key_hash = Hash160(pub);
    // The witness program is version 0 followed by the 20-byte hash of the public key.
    const CScript spk = CScript() << OP_0 << Bytes(key_hash.begin(), key_hash.end());
    const OneInputSpend spend = MakeSpend(spk, [&](const CTransaction& tx, const PrecomputedTransactionData& txdata, CTxIn& in) {
        Bytes sig;
        Assert(key.Sign(UnifiedHash(tx, SigVersion::WITNESS_V0, txdata), sig));
        // The verifier reads the hash type from the signature's last byte, so it must equal the
        // type used in UnifiedHash. The stack order is signature, then public key.
        sig.push_back(0x21);
        in.scriptWitness.stack = {sig, Bytes(pub.begin(), pub.end())};
    });
    RunVerify(state, spend);
}
BENCHMARK(VerifyWitnessKeyHashInput);

OneInputSpend TaprootKeyPathSpend()
{
    const CKey key = BenchKey();
    // The null argument means there is no script tree, so the output key commits to the internal
    // key alone.
    const auto output_key = XOnlyPubKey(key.GetPubKey()).CreateTapTweak(nullptr);
    Assert(output_key.has_value());
    const CScript spk = CScript() << OP_1 << Bytes(output_key->first.begin(), output_key->first.end());
    const OneInputSpend spend = MakeSpend(spk, [&](const CTransaction& tx, const PrecomputedTransactionData& txdata, CTxIn& in) {
        ScriptExecutionData execdata;
        execdata.m_annex_init = true;
        uint256 hash;
        Assert(SignatureHashSchnorr(hash, execdata, tx, 0, 0x00, SigVersion::TAPROOT, txdata, MissingDataBehavior::ABORT));
        Bytes sig(64);
        // The non-null third argument makes signing apply the same tweak as the output key.
        // Without it the signature would be for the untweaked key and fail.
        Assert(key.SignSchnorr(hash, sig, &uint256::ZERO, uint256::ZERO));
        // A single stack element selects the key path. The signature stays at 64 bytes because
        // hash type 0x00 is implied by that length and not appended.
        in.scriptWitness.stack = {sig};
    });
    return spend;
}

void VerifyTaprootKeyPathInput(benchmark::State& state)
{
    // The temporary spend lives until RunVerify returns, so the checker's pointer into it stays
    // valid.
    RunVerify(state, TaprootKeyPathSpend());
}
BENCHMARK(VerifyTaprootKeyPathInput);

void VerifyTaprootKeyPathInputCached(benchmark::State& state)
{
    RunVerifyCached(state, TaprootKeyPathSpend());
}
BENCHMARK(VerifyTaprootKeyPathInputCached);

void VerifyMlDsa44SingleKeyInput(benchmark::State& state)
{
    const ModernSigKind* kind = ModernSigKindFor(1, 1);
    Bytes pubkey, secret;
    Assert(kind->KeyFromSeed(Bytes(32, 0x44), pubkey, secret));
    uint256 key_hash;
    Assert(kind->KeyHash(pubkey, key_hash));
    // The script takes the same 1, 1 pair as the kind lookup above, and the two must agree. Here
    // the witness holds the public key before the signature, the reverse of the key hash input,
    // and no hash type byte is appended.
    const OneInputSpend spend =
        MakeSpend(ModernSigScript(key_hash, 1, 1), [&](const CTransaction& tx, const PrecomputedTransactionData& txdata, CTxIn& in) {
            const uint256 message = UnifiedHash(tx, SigVersion::WITNESS_V0, txdata);
            Bytes sig;
            Assert(kind->Sign(secret, message, sig));
            in.scriptWitness.stack = {pubkey, sig};
        });
    RunVerify(state, spend);
}
BENCHMARK(VerifyMlDsa44SingleKeyInput);

} // namespace
