/*
 * Measures how many bytes of embedded data a transaction carries and turns them into extra weight.
 * For each input, a helper picks the script to examine and the weight its bytes already bear; that
 * script is then counted together with the input's witness, while output scripts are counted
 * alone. One path sums the raw counts; the other multiplies them by the weight still lacking and
 * saturates on the way. Both read spent coins from the view.
 */
#include <policy/datacarrier.h>

#include <coins.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>

#include <algorithm>
#include <limits>

namespace {

/** Weight that scriptSig and redeem-script bytes already carry. */
constexpr uint32_t NON_WITNESS_WEIGHT_PER_BYTE{4};

// Returns total + count * weight, or the largest 64-bit value once either step overflows, so a
// huge count can only push the result towards its cap and never wrap it to a small one. For
// example, (10, 3, 4) gives 22.
uint64_t SaturatingMulAdd(uint64_t total, uint64_t count, uint64_t weight)
{
    uint64_t product, sum;
    if (__builtin_mul_overflow(count, weight, &product) || __builtin_add_overflow(total, product, &sum)) {
        return std::numeric_limits<uint64_t>::max();
    }
    return sum;
}

} // namespace

std::pair<CScript, uint32_t> GetInputDataScript(const CScript& spent_script, const CTxIn& input)
{
    std::optional<CScript> redeem;
    if (spent_script.IsPayToScriptHash()) {
        std::vector<std::vector<unsigned char>> stack;
        if (!EvalScript(stack, input.scriptSig, 0, BaseSignatureChecker{}, SigVersion::BASE) || stack.empty()) {
            return {CScript{}, 0};
        }
        redeem.emplace(stack.back().begin(), stack.back().end());
    }
    const CScript& script = redeem ? *redeem : spent_script;
    if (GetWitnessSpendKind(script, input.scriptWitness, redeem.has_value())) return {CScript{}, 0};
    int version;
    std::vector<unsigned char> program;
    if (script.IsWitnessProgram(version, program)) return {CScript{}, 0};
    if (redeem) return {std::move(*redeem), NON_WITNESS_WEIGHT_PER_BYTE};
    return {input.scriptSig, NON_WITNESS_WEIGHT_PER_BYTE};
}

std::pair<size_t, size_t> CountTxDataCarrierBytes(const CTransaction& tx, const CCoinsViewCache& view)
{
    std::pair<size_t, size_t> total{0, 0};
    for (const CTxIn& txin : tx.vin) {
        const auto [script, weight] = GetInputDataScript(view.LookupCoin(txin.prevout).out.scriptPubKey, txin);
        const auto [carrier, embedded] = CountEmbeddedDataBytes(script, 0, &txin.scriptWitness);
        total.first += carrier;
        total.second += embedded;
    }
    const size_t n_out = tx.vout.size();
    // Walks from the last output to the first, numbering them from the end: with three outputs,
    // index 2 passes 1 and index 0 passes 3. Comparing before decrementing keeps the unsigned
    // index from wrapping.
    for (size_t i = n_out; i-- > 0;) {
        const auto [carrier, embedded] = CountEmbeddedDataBytes(tx.vout[i].scriptPubKey, n_out - i);
        total.first += carrier;
        total.second += embedded;
    }
    return total;
}

int32_t DataCarrierExtraWeight(const CTransaction& tx, const CCoinsViewCache& view, uint32_t weight_per_data_byte)
{
    const uint64_t w{weight_per_data_byte};
    if (w < 2) return 0;
    uint64_t extra{0};
    for (const CTxIn& txin : tx.vin) {
        const auto [script, weight] = GetInputDataScript(view.LookupCoin(txin.prevout).out.scriptPubKey, txin);
        if (weight >= w) continue;
        const auto [carrier, embedded] = CountEmbeddedDataBytes(script, 0, &txin.scriptWitness);
        extra = SaturatingMulAdd(extra, SaturatingMulAdd(carrier, embedded, 1), w - weight);
    }
    if (w > NON_WITNESS_WEIGHT_PER_BYTE) {
        const size_t n_out = tx.vout.size();
        for (size_t i = n_out; i-- > 0;) {
            const auto [carrier, embedded] = CountEmbeddedDataBytes(tx.vout[i].scriptPubKey, n_out - i);
            extra = SaturatingMulAdd(extra, SaturatingMulAdd(carrier, embedded, 1), w - NON_WITNESS_WEIGHT_PER_BYTE);
        }
    }
    // Clamped before the cast, since a saturated 64-bit sum would not fit.
    return static_cast<int32_t>(std::min<uint64_t>(extra, std::numeric_limits<int32_t>::max()));
}
