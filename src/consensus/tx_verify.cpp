/*
 * Judges a transaction against its lock times, its output scripts and the coins it spends, and
 * counts its signature operations. Nothing is kept between calls: the coin view, block index,
 * flags and network parameters come from the caller. A refusal goes into the validation state,
 * whose Invalid returns false, so a check can return that call directly. Relative locks take two
 * steps: a pair of last invalid height and time is computed from the inputs, then compared with a
 * block. The checks that spend coins need those coins in the view, because a spent or missing one
 * trips an assertion.
 */
#include <consensus/tx_verify.h>

#include <chain.h>
#include <coins.h>
#include <consensus/consensus.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/verify.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/moneystr.h>

#include <algorithm>
#include <limits>

bool IsFinalTx(const CTransaction& tx, int32_t block_height, int64_t block_time)
{
    if (tx.nLockTime == 0) return true;
    // The lock time picks its own unit, and the comparison is widened to 64 bits so the unsigned
    // value meets a signed height or time correctly. The test that follows is strict: with a lock
    // time of 100, a block at height 100 is refused and one at 101 is accepted.
    const int64_t compared = tx.nLockTime < LOCKTIME_THRESHOLD ? int64_t{block_height} : block_time;
    if (int64_t{tx.nLockTime} < compared) return true;
    // A lock time not yet reached is void only when no input can be replaced any more.
    return std::all_of(tx.vin.begin(), tx.vin.end(),
                       [](const CTxIn& in) { return in.nSequence == CTxIn::SEQUENCE_FINAL; });
}

std::pair<int32_t, int64_t> CalculateSequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prev_heights,
                                                   const CBlockIndex& block)
{
    Assert(prev_heights.size() == tx.vin.size());

    // EvaluateSequenceLocks refuses when a lock is at or above the block's value, so -1 lies below
    // any real height or time and acts as no lock.
    int32_t min_height = -1;
    int64_t min_time = -1;

    // Relative locks bind only transactions of version 2 and up, and only once the rule is enforced.
    if (tx.version < 2 || !(flags & LOCKTIME_VERIFY_SEQUENCE)) return {min_height, min_time};

    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const uint32_t sequence = tx.vin[i].nSequence;
        if (sequence & CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG) {
            // The caller reads this back: an input without a lock needs no ancestor.
            prev_heights[i] = 0;
            continue;
        }
        const int coin_height = prev_heights[i];
        const int64_t value = sequence & CTxIn::SEQUENCE_LOCKTIME_MASK;
        if (sequence & CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG) {
            // The coin's time is the median time past of the block before the one that created it.
            const CBlockIndex* ancestor = block.GetAncestor(std::max(coin_height - 1, 0));
            if (ancestor == nullptr) {
                AssertionFail(__FILE__, __LINE__, __func__, "ancestor of the coin's block exists");
            }
            const int64_t coin_time = ancestor->MedianTimePast();
            // The lock is shifted into seconds, and subtracting 1 turns the first valid time into
            // the last invalid one. A coin time of 1000 with a lock of 1024 seconds gives 2023, so
            // a median time past of 2024 is the first to pass. The maximum keeps the strictest
            // input.
            min_time = std::max(min_time, coin_time + (value << CTxIn::SEQUENCE_LOCKTIME_GRANULARITY) - 1);
        } else {
            // Computed wide: a coin height near the 31-bit limit must not wrap into a lock that is
            // already satisfied; such a lock can never be met, so it stays at the largest height.
            const int64_t last = int64_t{coin_height} + value - 1;
            const int32_t last_height =
                static_cast<int32_t>(std::min<int64_t>(last, std::numeric_limits<int32_t>::max()));
            // A coin at height 100 with a lock of 10 blocks gives 109, so block 110 is the first
            // that may hold the transaction.
            min_height = std::max(min_height, last_height);
        }
    }
    return {min_height, min_time};
}

bool EvaluateSequenceLocks(const CBlockIndex& block, std::pair<int32_t, int64_t> lock_pair)
{
    Assert(block.pprev != nullptr);
    // Time locks are measured against the predecessor's median time past, so the timestamp of the
    // block itself has no influence on them.
    const int64_t block_time = block.pprev->MedianTimePast();
    return !(lock_pair.first >= block.nHeight || lock_pair.second >= block_time);
}

bool SequenceLocksSatisfied(const CTransaction& tx, int flags, std::vector<int>& prev_heights,
                            const CBlockIndex& block)
{
    // The inner call also zeroes entries of prev_heights, so the caller's vector can change even
    // when the answer is false.
    return EvaluateSequenceLocks(block, CalculateSequenceLocks(tx, flags, prev_heights, block));
}

uint32_t GetLegacySigOpCount(const CTransaction& tx)
{
    uint32_t count = 0;
    // Counting reads just the transaction's own scripts and therefore needs no coin view; what the
    // spent coins add is counted separately.
    for (const CTxIn& in : tx.vin) count += in.scriptSig.CountSigOps(/*accurate=*/false);
    for (const CTxOut& out : tx.vout) count += out.scriptPubKey.CountSigOps(/*accurate=*/false);
    return count;
}

uint32_t GetP2SHSigOpCount(const CTransaction& tx, const CCoinsViewCache& view)
{
    // A coinbase has a null outpoint, so looking up its coin would trip the assertion below.
    if (tx.IsCoinBase()) return 0;
    uint32_t count = 0;
    for (const CTxIn& in : tx.vin) {
        const Coin& coin = view.LookupCoin(in.prevout);
        Assert(!coin.IsSpent());
        const CScript& spent = coin.out.scriptPubKey;
        // The coin's script only decides whether the input counts; the redeem script itself is
        // carried in the scriptSig.
        if (spent.IsPayToScriptHash()) count += spent.CountP2SHSigOps(in.scriptSig);
    }
    return count;
}

int64_t GetTransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& view, uint32_t flags)
{
    constexpr int64_t MAX_COST = std::numeric_limits<int64_t>::max();

    // Legacy and redeem-script counts are scaled by the witness factor, while witness operations
    // are added unscaled further down. Widening comes before the multiplication, so the product is
    // not computed in 32 bits.
    int64_t cost = int64_t{GetLegacySigOpCount(tx)} * WITNESS_SCALE_FACTOR;
    if (tx.IsCoinBase()) return cost;
    if (flags & SCRIPT_VERIFY_P2SH) cost += int64_t{GetP2SHSigOpCount(tx, view)} * WITNESS_SCALE_FACTOR;

    for (const CTxIn& in : tx.vin) {
        const Coin& coin = view.LookupCoin(in.prevout);
        Assert(!coin.IsSpent());
        const auto witness_ops = CountWitnessSigOps(in.scriptSig, coin.out.scriptPubKey, &in.scriptWitness, flags);
        // Saturate rather than wrap, so an absurd count can only ever exceed the block's limit.
        if (static_cast<uint64_t>(witness_ops) > static_cast<uint64_t>(MAX_COST)) return MAX_COST;
        const auto w = static_cast<int64_t>(witness_ops);
        // Comparing with MAX_COST - w avoids computing cost + w, which could itself overflow.
        if (w > 0 && cost > MAX_COST - w) return MAX_COST;
        cost += w;
    }
    return cost;
}

namespace {

constexpr unsigned char WITNESS_COMMITMENT_PREFIX[6] = {0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
// Six prefix bytes plus the 32 bytes that follow them.
constexpr size_t WITNESS_COMMITMENT_SCRIPT_SIZE = 38;

bool IsWitnessKeyHashOutput(const CScript& script)
{
    int version;
    std::vector<unsigned char> program;
    // The order matters: version has no value until IsWitnessProgram succeeds, so it must not be
    // read earlier.
    return script.IsWitnessProgram(version, program) && version == 0 && program.size() == 20;
}

} // namespace

bool IsDataCarrier(const CScript& script)
{
    // The empty test must come first, because an empty script has no byte at index 0.
    return !script.empty() && script[0] == OP_RETURN;
}

bool IsWitnessCommitmentScript(const CScript& script)
{
    // The length test comes first so that the prefix comparison cannot run past the end of a short
    // script.
    return script.size() == WITNESS_COMMITMENT_SCRIPT_SIZE &&
           std::equal(std::begin(WITNESS_COMMITMENT_PREFIX), std::end(WITNESS_COMMITMENT_PREFIX), script.begin());
}

bool IsCoinbaseScriptSigSizeValid(size_t size)
{
    return size >= MIN_COINBASE_SCRIPTSIG_SIZE && size <= MAX_COINBASE_SCRIPTSIG_SIZE;
}

bool IsZeroWitnessReservedValue(std::span<const unsigned char> value)
{
    // The length must be tested too, since all_of is true for an empty range.
    return value.size() == 32 && std::all_of(value.begin(), value.end(), [](unsigned char b) { return b == 0; });
}

bool CheckNoDataCarrierOutputs(const CTransaction& tx, TxValidationState& state)
{
    for (const CTxOut& out : tx.vout) {
        if (IsDataCarrier(out.scriptPubKey)) {
            return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-datacarrier");
        }
    }
    return true;
}

bool CheckOnlyCommitmentDataCarrier(const CTransaction& tx, TxValidationState& state)
{
    for (const CTxOut& out : tx.vout) {
        // A commitment is itself a data carrier, hence the exception. Whether the transaction is a
        // coinbase is not examined here; IsAllowedOutputScript ties the commitment to one.
        if (IsDataCarrier(out.scriptPubKey) && !IsWitnessCommitmentScript(out.scriptPubKey)) {
            return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-datacarrier");
        }
    }
    return true;
}

bool CheckTaprootOutputsDisabled(const CTransaction& tx, const Consensus::Params& params, TxValidationState& state)
{
    // Any start time other than NEVER_ACTIVE skips the check, even if the deployment is not active
    // yet.
    if (params.deployments[Consensus::DEPLOYMENT_TAPROOT].nStartTime !=
        Consensus::VersionBitsDeployment::NEVER_ACTIVE) {
        return true;
    }
    for (const CTxOut& out : tx.vout) {
        int version;
        std::vector<unsigned char> program;
        if (out.scriptPubKey.IsWitnessProgram(version, program) && version >= 1) {
            return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vout-taproot-disabled");
        }
    }
    return true;
}

bool IsAllowedOutputScript(const CScript& script, bool in_coinbase)
{
    // Each recognised form settles the answer at once: a commitment outside a coinbase is refused
    // here, and an oversized modern script is refused without trying the key-hash form.
    if (IsWitnessCommitmentScript(script)) return in_coinbase;
    if (IsKnownModernScript(script)) return script.size() <= MAX_MODERN_OUTPUT_SCRIPT_SIZE;
    return IsWitnessKeyHashOutput(script);
}

bool CheckOutputScriptTypes(const CTransaction& tx, TxValidationState& state)
{
    const bool coinbase = tx.IsCoinBase();
    for (const CTxOut& out : tx.vout) {
        if (!IsAllowedOutputScript(out.scriptPubKey, coinbase)) {
            return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vout-script");
        }
    }
    return true;
}

bool Consensus::CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                              int spend_height, CAmount& txfee, CheckTxInputsRules rules)
{
    // This has to precede the loop, which asserts that each coin is present and unspent.
    if (!inputs.HasAllInputs(tx)) {
        return state.Invalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent",
                             strprintf("%s: inputs missing/spent", "CheckTxInputs"));
    }

    // Missing inputs are reported ahead of a bad output script, and a bad output script ahead of
    // any maturity or value failure.
    if (HasRule(rules, CheckTxInputsRules::OutputScriptTypes) && !CheckOutputScriptTypes(tx, state)) return false;

    CAmount value_in = 0;
    for (const CTxIn& in : tx.vin) {
        const Coin& coin = inputs.LookupCoin(in.prevout);
        // A coinbase would get here with its null outpoint, which no view holds.
        Assert(!coin.IsSpent());

        if (coin.IsCoinBase()) {
            // Subtracting as unsigned avoids signed overflow, and the cast restores the sign.
            // Spending at 150 a coin from 100 gives depth 50; a coin from above the spend height
            // gives a negative depth, which counts as immature.
            const int32_t depth = static_cast<int32_t>(
                static_cast<uint32_t>(spend_height) - static_cast<uint32_t>(coin.nHeight));
            if (depth < COINBASE_MATURITY) {
                return state.Invalid(TxValidationResult::TX_PREMATURE, "bad-txns-premature-spend-of-coinbase",
                                     strprintf("tried to spend coinbase at depth %d", depth));
            }
        }

        // Both bounds hold before the sum, so it cannot overflow.
        if (!MoneyRange(coin.out.nValue)) {
            return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange");
        }
        value_in += coin.out.nValue;
        if (!MoneyRange(value_in)) {
            return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange");
        }
    }

    const CAmount value_out = tx.GetValueOut();
    // Equal sums pass with a fee of 0; inputs of 5000 and outputs of 4800 leave a fee of 200.
    if (value_in < value_out) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout",
                             strprintf("value in (%s) < value out (%s)", FormatAmount(value_in),
                                       FormatAmount(value_out)));
    }

    const CAmount fee = value_in - value_out;
    if (!MoneyRange(fee)) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-fee-outofrange");
    }

    txfee = fee;
    return true;
}
