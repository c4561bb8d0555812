// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/spend.h>

#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <outputtype.h>
#include <script/modernsig.h>
#include <serialize.h>
#include <util/check.h>
#include <util/overflow.h>
#include <util/translation.h>

#include <map>
#include <utility>

namespace wallet {

namespace {

/** Outpoint, sequence and the script-sig length byte, without the script-sig itself. */
constexpr int64_t INPUT_FIXED_BYTES{32 + 4 + 4};
/** Version and lock time. */
constexpr int64_t TX_FIXED_BYTES{4 + 4};
/** The witness marker and flag bytes. */
constexpr int64_t WITNESS_MARKER_WEIGHT{2};
/** Bytes of an output besides its script: the amount. */
constexpr int64_t OUTPUT_AMOUNT_BYTES{8};

int64_t CompactSizeBytes(uint64_t n) { return GetSizeOfCompactSize(n); }

/** Virtual bytes of a weight: a quarter, rounded up. */
int64_t VirtualBytes(int64_t weight) { return (weight + WITNESS_SCALE_FACTOR - 1) / WITNESS_SCALE_FACTOR; }

/** The descriptor reports a type other than legacy (the ML-DSA types included). */
bool DescriptorIsSegwit(const Descriptor& descriptor)
{
    const std::optional<OutputType> type{descriptor.GetOutputType()};
    return type.has_value() && *type != OutputType::LEGACY;
}

/**
 * The solving data with its ML-DSA key records entered under the key hash of script when that is a
 * single-key ML-DSA script of a known kind; a key hash that already has an entry keeps it.
 */
FlatSigningProvider SolvingDataFor(const FlatSigningProvider& solving_data, const CScript& script)
{
    FlatSigningProvider copy{solving_data};
    const std::optional<ModernSigScriptInfo> single{MatchModernSigScript(script)};
    if (single && single->kind != nullptr) {
        for (const MldsaKeyInfo& record : copy.mldsa_pending) copy.mldsa_key_info.emplace(single->key_hash, record);
    }
    return copy;
}

/** Whether the transaction's inputs carry witnesses once signed: some spent output is segwit. */
bool SpendsSegwit(const CWallet& wallet, const std::vector<CTxOut>& spent_outputs, const CCoinControl* coin_control)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    for (const CTxOut& output : spent_outputs) {
        const std::unique_ptr<Descriptor> descriptor{InferSpendingDescriptor(wallet, coin_control, output.scriptPubKey)};
        // A descriptor that names no type (raw or an unknown address) leaves it to the script.
        if (descriptor && descriptor->GetOutputType().has_value()) {
            if (DescriptorIsSegwit(*descriptor)) return true;
        } else if (IsModernScript(output.scriptPubKey)) {
            return true;
        }
    }
    return false;
}

/** The weight of input i, or none when it cannot be sized. */
std::optional<int64_t> InputWeight(const CWallet& wallet, const CTxIn& input, const CTxOut& spent, const CCoinControl* coin_control,
                                   bool tx_has_witness) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    if (coin_control) {
        if (const std::optional<int64_t> given{coin_control->GetInputWeight(input.prevout)}) return given;
    }
    if (const std::unique_ptr<Descriptor> descriptor{InferSpendingDescriptor(wallet, coin_control, spent.scriptPubKey)}) {
        if (const auto weight{MaxDescriptorInputWeight(*descriptor, input, coin_control, tx_has_witness, wallet.CanGrindLowR())}) {
            return weight;
        }
    }
    return ModernScriptInputWeight(spent.scriptPubKey);
}

} // namespace

std::optional<int64_t> MaxDescriptorInputWeight(const Descriptor& descriptor, const std::optional<CTxIn>& input,
                                                const CCoinControl* coin_control, bool tx_has_witness, bool can_grind_r)
{
    // Signatures of keys we do not hold, or made without grinding, may come at their largest size.
    const bool use_max_sig{!can_grind_r ||
                           (coin_control && (coin_control->m_include_watching ||
                                             (input && coin_control->IsExternalSelected(input->prevout))))};
    const std::optional<int64_t> sat_weight{descriptor.MaxSatWeight(use_max_sig)};
    const std::optional<int64_t> elements{descriptor.MaxSatElems()};
    if (!sat_weight || !elements) return std::nullopt;

    if (DescriptorIsSegwit(descriptor)) {
        return WITNESS_SCALE_FACTOR * (INPUT_FIXED_BYTES + 1) + CompactSizeBytes(*elements) + *sat_weight;
    }
    return WITNESS_SCALE_FACTOR * (INPUT_FIXED_BYTES + CompactSizeBytes(*sat_weight / WITNESS_SCALE_FACTOR)) +
           (tx_has_witness ? 1 : 0) + *sat_weight;
}

std::optional<int64_t> ModernScriptInputWeight(const CScript& script)
{
    // The non-witness part (outpoint, sequence, empty script-sig) at full weight.
    constexpr int64_t base_weight{WITNESS_SCALE_FACTOR * (INPUT_FIXED_BYTES + 1)};
    if (const auto single{MatchModernSigScript(script)}; single && single->kind != nullptr) {
        const auto pubkey{static_cast<int64_t>(single->kind->PubKeySize())};
        const auto sig{static_cast<int64_t>(single->kind->SigSize())};
        // Two witness items: the key and the signature.
        return base_weight + CompactSizeBytes(2) + pubkey + CompactSizeBytes(pubkey) + sig + CompactSizeBytes(sig);
    }
    if (const auto policy{MatchModernPolicyScript(script)}; policy && policy->kind != nullptr) {
        const auto item{static_cast<int64_t>(policy->kind->PubKeySize() + policy->kind->SigSize())};
        const auto keys{static_cast<int64_t>(policy->key_hashes.size())};
        // One witness item per key hash, each at most a key and its signature.
        return keys * (item + CompactSizeBytes(item)) + base_weight + CompactSizeBytes(keys);
    }
    return std::nullopt;
}

int EstimateMaxInputSize(const CTxOut& output, const COutPoint& outpoint, const SigningProvider* provider, bool can_grind_r,
                         const CCoinControl* coin_control)
{
    if (provider) {
        if (const std::unique_ptr<Descriptor> descriptor{InferDescriptorForScript(output.scriptPubKey, *provider)}) {
            const CTxIn input{outpoint, CScript{}, CTxIn::SEQUENCE_FINAL};
            if (const auto weight{MaxDescriptorInputWeight(*descriptor, input, coin_control, /*tx_has_witness=*/true, can_grind_r)}) {
                return static_cast<int>(VirtualBytes(*weight));
            }
        }
    }
    if (const auto weight{ModernScriptInputWeight(output.scriptPubKey)}) return static_cast<int>(VirtualBytes(*weight));
    return -1;
}

int EstimateMaxInputSize(const CTxOut& output, const CWallet& wallet, const CCoinControl* coin_control)
{
    const std::unique_ptr<SigningProvider> provider{wallet.GetSolvingProvider(output.scriptPubKey)};
    return EstimateMaxInputSize(output, COutPoint{}, provider.get(), wallet.CanGrindLowR(), coin_control);
}

std::unique_ptr<Descriptor> InferSpendingDescriptor(const CWallet& wallet, const CCoinControl* coin_control, const CScript& script)
{
    MultiSigningProvider provider;
    for (const ScriptPubKeyMan* manager : wallet.GetScriptPubKeyMansForScript(script)) {
        provider.AddProvider(manager->GetSolvingProvider(script));
    }
    if (coin_control) {
        provider.AddProvider(std::make_unique<FlatSigningProvider>(SolvingDataFor(coin_control->m_solving_data, script)));
    }
    return InferDescriptorForScript(script, provider);
}

TxSize CalculateMaximumSignedTxSize(const CTransaction& tx, const CWallet& wallet, const std::vector<CTxOut>& spent_outputs,
                                    const CCoinControl* coin_control)
{
    Assert(spent_outputs.size() == tx.vin.size());
    int64_t weight{WITNESS_SCALE_FACTOR * (TX_FIXED_BYTES + CompactSizeBytes(tx.vin.size()) + CompactSizeBytes(tx.vout.size()))};
    const bool has_witness{SpendsSegwit(wallet, spent_outputs, coin_control)};
    if (has_witness) weight += WITNESS_MARKER_WEIGHT;
    for (const CTxOut& output : tx.vout) {
        const auto script_bytes{static_cast<int64_t>(output.scriptPubKey.size())};
        weight += WITNESS_SCALE_FACTOR * (OUTPUT_AMOUNT_BYTES + CompactSizeBytes(script_bytes) + script_bytes);
    }
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const std::optional<int64_t> input_weight{InputWeight(wallet, tx.vin[i], spent_outputs[i], coin_control, has_witness)};
        if (!input_weight) return TxSize{};
        Assert(*input_weight >= 0);
        weight += *input_weight;
    }
    return TxSize{VirtualBytes(weight), weight};
}

TxSize CalculateMaximumSignedTxSize(const CTransaction& tx, const CWallet& wallet, const CCoinControl* coin_control)
{
    std::vector<CTxOut> spent_outputs;
    spent_outputs.reserve(tx.vin.size());
    for (const CTxIn& input : tx.vin) {
        if (const CWalletTx* wtx{wallet.GetWalletTx(input.prevout.hash)}) {
            // Callers check the index before asking.
            Assert(input.prevout.n < wtx->m_tx->vout.size());
            spent_outputs.push_back(wtx->m_tx->vout[input.prevout.n]);
            continue;
        }
        std::optional<CTxOut> external{coin_control ? coin_control->GetExternalOutput(input.prevout) : std::nullopt};
        if (!external) return TxSize{};
        spent_outputs.push_back(std::move(*external));
    }
    return CalculateMaximumSignedTxSize(tx, wallet, spent_outputs, coin_control);
}

void PreselectedCoins::Insert(const COutput& output, bool subtract_fee_outputs)
{
    total_amount = SaturatingAdd(total_amount, subtract_fee_outputs ? output.txout.nValue : output.GetEffectiveValue());
    coins.insert(std::make_shared<COutput>(output));
}

util::Result<PreselectedCoins> CollectPreselectedInputs(const CWallet& wallet, const CCoinControl& coin_control,
                                                        const SelectionParams& params)
{
    const std::vector<COutPoint> selected{coin_control.ListSelected()};
    const std::map<COutPoint, CAmount> bump_fees{wallet.chain().calculateIndividualBumpFees(selected, params.m_effective_feerate)};
    PreselectedCoins result;
    for (const COutPoint& outpoint : selected) {
        int input_bytes{-1};
        if (const std::optional<int64_t> weight{coin_control.GetInputWeight(outpoint)}; weight && *weight != -1) {
            input_bytes = static_cast<int>(VirtualBytes(*weight));
        }
        CTxOut spent;
        if (const CWalletTx* wtx{wallet.GetWalletTx(outpoint.hash)}) {
            if (outpoint.n >= wtx->m_tx->vout.size()) {
                return util::Error{FormatBilingual(_("Invalid pre-selected input %s"), outpoint.ToString())};
            }
            spent = wtx->m_tx->vout[outpoint.n];
            if (input_bytes == -1) input_bytes = EstimateMaxInputSize(spent, wallet, &coin_control);
        } else if (const std::optional<CTxOut> external{coin_control.GetExternalOutput(outpoint)}) {
            spent = *external;
        } else {
            return util::Error{FormatBilingual(_("Not found pre-selected input %s"), outpoint.ToString())};
        }
        if (input_bytes == -1) {
            const FlatSigningProvider solving{SolvingDataFor(coin_control.m_solving_data, spent.scriptPubKey)};
            input_bytes = EstimateMaxInputSize(spent, outpoint, &solving, wallet.CanGrindLowR(), &coin_control);
        }
        if (input_bytes == -1) {
            return util::Error{FormatBilingual(_("Not solvable pre-selected input %s"), outpoint.ToString())};
        }
        COutput output{outpoint, spent, /*depth=*/0, input_bytes, /*spendable=*/true, /*solvable=*/true, /*safe=*/true,
                       /*time=*/0, /*from_me=*/false, params.m_effective_feerate};
        // A missing answer (a cluster too large to evaluate) ends the whole operation.
        output.ApplyBumpFee(bump_fees.at(outpoint));
        result.Insert(output, params.m_subtract_fee_outputs);
    }
    return result;
}

} // namespace wallet
