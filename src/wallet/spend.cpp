// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/spend.h>

#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <outputtype.h>
#include <script/modernsig.h>
#include <script/sign.h>
#include <script/solver.h>
#include <serialize.h>
#include <sync.h>
#include <util/check.h>
#include <util/overflow.h>
#include <util/translation.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/transaction.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <map>
#include <set>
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

// The length prefix takes 1 byte up to 252, 3 bytes up to 65535 and 5 bytes up to 2^32 - 1, so a
// witness item or script that crosses 252 bytes grows by two more bytes than its contents.
int64_t CompactSizeBytes(uint64_t n) { return GetSizeOfCompactSize(n); }

/** Virtual bytes of a weight: a quarter, rounded up. */
int64_t VirtualBytes(int64_t weight) { return (weight + WITNESS_SCALE_FACTOR - 1) / WITNESS_SCALE_FACTOR; }

/** The descriptor reports a type other than legacy (the ML-DSA types included). */
bool DescriptorIsSegwit(const Descriptor& descriptor)
{
    // A descriptor that reports no type counts as not segwit here, so callers that must tell
    // "legacy" from "no type" check GetOutputType() themselves, as SpendsSegwit does.
    const std::optional<OutputType> type{descriptor.GetOutputType()};
    return type.has_value() && *type != OutputType::LEGACY;
}

/**
 * The solving data with its ML-DSA key records entered under the key hash of script when that is a
 * single-key ML-DSA script of a known kind; a key hash that already has an entry keeps it.
 */
FlatSigningProvider SolvingDataFor(const FlatSigningProvider& solving_data, const CScript& script)
{
    // Works on a copy, so the caller's coin control keeps its pending records as they were. With
    // several pending records, emplace lets only the first take a key hash that is still free.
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
    // One segwit output settles the answer for the whole transaction, since the marker and flag
    // bytes are counted once however many inputs have witnesses. An empty list gives false.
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
    // The inferred descriptor may be a raw or address one that gives no weight. The lookup then
    // falls through to the script, which is enough for ML-DSA outputs, and any other script ends
    // as none.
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
    // Both figures are needed: the weight of the satisfaction itself, and the number of elements
    // for the count that precedes a segwit witness. Missing either, the input cannot be sized.
    const std::optional<int64_t> sat_weight{descriptor.MaxSatWeight(use_max_sig)};
    const std::optional<int64_t> elements{descriptor.MaxSatElems()};
    if (!sat_weight || !elements) return std::nullopt;

    // Segwit: 40 fixed bytes and a one-byte script-sig length count four times, giving 164, then
    // the element count and the satisfaction are added. For example, two elements weighing 106
    // give 164 + 1 + 106 = 271, or 68 virtual bytes. A P2SH-wrapped witness program fits too, as
    // its script-sig push is short enough for a one-byte length.
    if (DescriptorIsSegwit(descriptor)) {
        return WITNESS_SCALE_FACTOR * (INPUT_FIXED_BYTES + 1) + CompactSizeBytes(*elements) + *sat_weight;
    }
    // Here the satisfaction is the script-sig, already weighted by four, so dividing by four gives
    // the byte length its prefix must encode. A 107-byte script-sig weighs 428: 4 * (40 + 1) + 428
    // = 592, plus 1 for the empty witness count when another input has a witness.
    return WITNESS_SCALE_FACTOR * (INPUT_FIXED_BYTES + CompactSizeBytes(*sat_weight / WITNESS_SCALE_FACTOR)) +
           (tx_has_witness ? 1 : 0) + *sat_weight;
}

// Needs no keys or descriptor: every size comes from the kind named in the script, so outputs
// unknown to the wallet can be sized too. Single-key and policy scripts are tried in turn, and a
// match whose kind is null is passed over.
std::optional<int64_t> ModernScriptInputWeight(const CScript& script)
{
    // The non-witness part (outpoint, sequence, empty script-sig) at full weight.
    constexpr int64_t base_weight{WITNESS_SCALE_FACTOR * (INPUT_FIXED_BYTES + 1)};
    if (const auto single{MatchModernSigScript(script)}; single && single->kind != nullptr) {
        // Key and signature are separate witness items, each with its own length prefix. An item
        // of 253 to 65535 bytes needs a 3-byte prefix.
        const auto pubkey{static_cast<int64_t>(single->kind->PubKeySize())};
        const auto sig{static_cast<int64_t>(single->kind->SigSize())};
        // Two witness items: the key and the signature.
        return base_weight + CompactSizeBytes(2) + pubkey + CompactSizeBytes(pubkey) + sig + CompactSizeBytes(sig);
    }
    if (const auto policy{MatchModernPolicyScript(script)}; policy && policy->kind != nullptr) {
        // Key and signature share one item, so they also share one length prefix. With three key
        // hashes and items of 4000 bytes the weight is 3 * (4000 + 3) + 164 + 1 = 12174, or 3044
        // virtual bytes.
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
    // Tries the provider's descriptor first and falls back to the script both when there is no
    // provider and when the descriptor gives no weight. The transaction is taken to have
    // witnesses, because the other inputs are not known here. That adds at most one weight unit to
    // an input that is not segwit.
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
    // The null outpoint means the input is not looked up as an external preselected one.
    // Signatures then count at their largest only when the wallet does not grind or coin control
    // includes watch-only coins.
    return EstimateMaxInputSize(output, COutPoint{}, provider.get(), wallet.CanGrindLowR(), coin_control);
}

std::unique_ptr<Descriptor> InferSpendingDescriptor(const CWallet& wallet, const CCoinControl* coin_control, const CScript& script)
{
    // Collects the solving data of every key manager that knows the script into one provider, so a
    // descriptor can be inferred from pieces held in different places. Coin control's data is
    // added last, after its ML-DSA records have been filed under this script's key hash.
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
    // Outputs and inputs are paired by index below, so a list of another length would read the
    // wrong output or run past the end.
    Assert(spent_outputs.size() == tx.vin.size());
    // Everything outside the witness counts four times. For two inputs and two outputs with
    // 22-byte scripts: 4 * (8 + 1 + 1) = 40, plus 2 for the marker and flag, plus 2 * 4 * (8 + 1 +
    // 22) = 248. Two inputs of weight 271 bring it to 832, or 208 virtual bytes.
    int64_t weight{WITNESS_SCALE_FACTOR * (TX_FIXED_BYTES + CompactSizeBytes(tx.vin.size()) + CompactSizeBytes(tx.vout.size()))};
    // Must be known before the inputs are sized: once one input has a witness, each input without
    // one still carries an empty witness count.
    const bool has_witness{SpendsSegwit(wallet, spent_outputs, coin_control)};
    if (has_witness) weight += WITNESS_MARKER_WEIGHT;
    for (const CTxOut& output : tx.vout) {
        const auto script_bytes{static_cast<int64_t>(output.scriptPubKey.size())};
        weight += WITNESS_SCALE_FACTOR * (OUTPUT_AMOUNT_BYTES + CompactSizeBytes(script_bytes) + script_bytes);
    }
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const std::optional<int64_t> input_weight{InputWeight(wallet, tx.vin[i], spent_outputs[i], coin_control, has_witness)};
        // One input of unknown size voids the whole result, so a caller never gets a partial sum
        // that would lead to too low a fee.
        if (!input_weight) return TxSize{};
        Assert(*input_weight >= 0);
        weight += *input_weight;
    }
    // Rounding up happens once, on the total. Summing rounded input sizes could give a larger
    // figure.
    return TxSize{VirtualBytes(weight), weight};
}

TxSize CalculateMaximumSignedTxSize(const CTransaction& tx, const CWallet& wallet, const CCoinControl* coin_control)
{
    std::vector<CTxOut> spent_outputs;
    spent_outputs.reserve(tx.vin.size());
    // Builds the list in input order, as the overload called at the end pairs by index. The
    // wallet's own transaction comes before coin control's record of the same outpoint.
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
    // When the fee comes from the payments, a coin counts at its full value. Otherwise it counts
    // at what is left after paying for its own input, so output must have been built with a fee
    // rate.
    total_amount = SaturatingAdd(total_amount, subtract_fee_outputs ? output.txout.nValue : output.GetEffectiveValue());
    coins.insert(std::make_shared<COutput>(output));
}

util::Result<PreselectedCoins> CollectPreselectedInputs(const CWallet& wallet, const CCoinControl& coin_control,
                                                        const SelectionParams& params)
{
    const std::vector<COutPoint> selected{coin_control.ListSelected()};
    // One query covers all selected outpoints. The loop reads the answer with at(), so each
    // selected outpoint needs an entry.
    const std::map<COutPoint, CAmount> bump_fees{wallet.chain().calculateIndividualBumpFees(selected, params.m_effective_feerate)};
    PreselectedCoins result;
    for (const COutPoint& outpoint : selected) {
        // -1 stands for "not sized yet". The sources below are tried in order and each later one
        // runs only while the value is still -1; a recorded weight of -1 counts as no weight.
        int input_bytes{-1};
        if (const std::optional<int64_t> weight{coin_control.GetInputWeight(outpoint)}; weight && *weight != -1) {
            input_bytes = static_cast<int>(VirtualBytes(*weight));
        }
        CTxOut spent;
        if (const CWalletTx* wtx{wallet.GetWalletTx(outpoint.hash)}) {
            // The outpoint is the user's choice, so an index past the end gives an error message
            // here and does not abort the process.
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
        // Reached by external outputs without a recorded weight, and by wallet outputs the
        // wallet's own provider could not size. The real outpoint is passed so that an external
        // input is recognized and its signatures are counted at their largest.
        if (input_bytes == -1) {
            const FlatSigningProvider solving{SolvingDataFor(coin_control.m_solving_data, spent.scriptPubKey)};
            input_bytes = EstimateMaxInputSize(spent, outpoint, &solving, wallet.CanGrindLowR(), &coin_control);
        }
        if (input_bytes == -1) {
            return util::Error{FormatBilingual(_("Not solvable pre-selected input %s"), outpoint.ToString())};
        }
        // Depth, time and the flags are fixed values, not looked up: a preselected input is taken
        // on the user's word and does not pass through the depth and trust filters of
        // ListAvailableCoins.
        COutput output{outpoint, spent, /*depth=*/0, input_bytes, /*spendable=*/true, /*solvable=*/true, /*safe=*/true,
                       /*time=*/0, /*from_me=*/false, params.m_effective_feerate};
        // A missing answer (a cluster too large to evaluate) ends the whole operation.
        output.ApplyBumpFee(bump_fees.at(outpoint));
        // Insert reads the coin's value and stores a copy at once, so the bump fee has to be
        // applied before this call.
        result.Insert(output, params.m_subtract_fee_outputs);
    }
    return result;
}

void CoinsByType::Add(OutputType type, const COutput& output)
{
    coins[type].push_back(output);
    total_amount = SaturatingAdd(total_amount, output.txout.nValue);
    // Coins listed without a fee rate have no effective value. They count in the nominal total and
    // leave the effective one as it is.
    if (output.HasEffectiveValue()) {
        total_effective_amount = SaturatingAdd(total_effective_amount.value_or(0), output.GetEffectiveValue());
    }
}

size_t CoinsByType::Size() const
{
    // Counted afresh over the per-type lists on each call, so it stays right even when a caller
    // changes the public map directly.
    size_t size{0};
    for (const auto& entry : coins) size += entry.second.size();
    return size;
}

std::vector<COutput> CoinsByType::All() const
{
    std::vector<COutput> all;
    all.reserve(Size());
    for (const auto& entry : coins) all.insert(all.end(), entry.second.begin(), entry.second.end());
    return all;
}

void CoinsByType::Shuffle(FastRandomContext& rng)
{
    // Coins change places only within their own type, so the totals and the type each coin is
    // filed under are unaffected.
    for (auto& entry : coins) std::shuffle(entry.second.begin(), entry.second.end(), rng);
}

namespace {

/** What one listing settles before it visits the transactions. */
struct ScanSettings {
    // False only when the wallet has the avoid-reuse flag and coin control is absent or does not
    // lift it.
    bool allow_used_addresses;
    // Both depth limits are inclusive: a minimum of 1 leaves out mempool transactions, while 0
    // lets them in.
    int min_depth;
    int max_depth;
    bool only_safe;
    bool segwit_only;
    bool can_grind_r;
};

// Settles the settings once per listing, so the per-output code need not handle a null coin
// control for them. Without one the default depths apply, only safe coins are listed and inputs
// that are not segwit are allowed.
ScanSettings SettingsFor(const CWallet& wallet, const CCoinControl* coin_control)
{
    return ScanSettings{
        .allow_used_addresses = !wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_ADDRESS_REUSE) || (coin_control && !coin_control->m_avoid_reuse),
        .min_depth = coin_control ? coin_control->m_min_conf : DEFAULT_MIN_DEPTH,
        .max_depth = coin_control ? coin_control->m_max_conf : DEFAULT_MAX_DEPTH,
        .only_safe = !coin_control || !coin_control->m_include_unsafe,
        .segwit_only = coin_control && coin_control->m_segwit_inputs_only,
        .can_grind_r = wallet.CanGrindLowR(),
    };
}

/** The ML-DSA type of a script from the provider's descriptor, else from a descriptor manager knowing it. */
OutputType ModernOutputType(const CWallet& wallet, const CScript& script, const SigningProvider* provider)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // An empty optional equals neither type, so a descriptor without a type is simply not a match.
    const auto is_modern{[](const std::optional<OutputType>& type) {
        return type == OutputType::MLDSA87 || type == OutputType::MLDSA44;
    }};
    if (provider) {
        const std::optional<OutputType> type{InferDescriptorForScript(script, *provider)->GetOutputType()};
        if (is_modern(type)) return *type;
    }
    // The provider's descriptor may be too unspecific to tell the ML-DSA type, while the
    // descriptor a manager was set up with still names it. Managers of other classes are skipped.
    for (const ScriptPubKeyMan* manager : wallet.GetScriptPubKeyMansForScript(script)) {
        const auto* descriptor_manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
        if (!descriptor_manager) continue;
        // Keeps its own copy, so the type can be read after the manager's lock is released.
        const WalletDescriptor descriptor{WITH_LOCK(descriptor_manager->cs_key_manager, return descriptor_manager->GetWalletDescriptor())};
        const std::optional<OutputType> type{descriptor.descriptor->GetOutputType()};
        if (is_modern(type)) return *type;
    }
    return OutputType::UNKNOWN;
}

/**
 * The type a coin is filed under, or none when a solvable pay-to-script-hash output's redeem script is
 * missing from the provider (the coin is then left out).
 */
std::optional<OutputType> CoinOutputType(const CWallet& wallet, const CScript& script, const SigningProvider* provider, bool solvable)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    std::vector<std::vector<unsigned char>> solutions;
    TxoutType kind{ClassifyOutputScript(script, solutions)};
    bool from_p2sh{false};
    // Looks through the script hash at the redeem script, which decides the type. An unsolvable
    // script-hash output is not opened and is filed as legacy. A redeem script that is itself
    // pay-to-pubkey-hash gives legacy, a witness key hash gives P2SH_SEGWIT and a bare multisig
    // gives UNKNOWN.
    if (kind == TxoutType::SCRIPTHASH && solvable) {
        CScript redeem_script;
        if (!provider || !provider->GetCScript(CScriptID{uint160{solutions[0]}}, redeem_script)) return std::nullopt;
        // Overwrites solutions, so the script hash has to be read from it before this call.
        kind = ClassifyOutputScript(redeem_script, solutions);
        from_p2sh = true;
    }
    switch (kind) {
    case TxoutType::PUBKEYHASH:
    case TxoutType::SCRIPTHASH:
        return OutputType::LEGACY;
    case TxoutType::WITNESS_V0_KEYHASH:
        return from_p2sh ? OutputType::P2SH_SEGWIT : OutputType::BECH32;
    case TxoutType::WITNESS_V0_SCRIPTHASH:
        // Native script-hash outputs are not tried together with key-hash ones.
        return from_p2sh ? OutputType::P2SH_SEGWIT : OutputType::UNKNOWN;
    case TxoutType::WITNESS_V1_TAPROOT:
        return OutputType::BECH32M;
    case TxoutType::CHECKMODERNSIG:
    case TxoutType::CHECKMODERNPOLICY:
        return from_p2sh ? OutputType::UNKNOWN : ModernOutputType(wallet, script, provider);
    case TxoutType::NONSTANDARD:
    case TxoutType::ANCHOR:
    case TxoutType::PUBKEY:
    case TxoutType::MULTISIG:
    case TxoutType::NULLDATA:
    case TxoutType::WITNESS_UNKNOWN:
        return OutputType::UNKNOWN;
    }
    // The switch has no default, which lets compilers warn when a new kind is not handled. Only a
    // value outside the enumeration gets here.
    return OutputType::UNKNOWN;
}

/** The per-transaction facts every output of it shares. */
struct TxFacts {
    // Never negative here: ListableTx drops conflicted transactions, and 0 means the transaction
    // is in the mempool.
    int depth;
    // False for an unconfirmed transaction that takes part in a replacement, even if the wallet
    // trusts it otherwise. Such coins are listed only when coin control includes unsafe ones.
    bool safe;
    bool from_me;
    int64_t time;
};

/**
 * Lists the outputs of one transaction that pass the filters; true when the listing must stop
 * (max_count or min_sum_amount reached).
 */
bool ListTxOutputs(const CWallet& wallet, const CWalletTx& wtx, const TxFacts& facts, const ScanSettings& settings,
                   const CCoinControl* coin_control, const std::optional<CFeeRate>& feerate, const CoinListFilter& filter,
                   CoinsByType& result) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    const CTransaction& tx{*wtx.m_tx};
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const CTxOut& output{tx.vout[i]};
        const COutPoint outpoint{wtx.GetHash(), i};
        if (output.nValue < filter.min_amount || output.nValue > filter.max_amount) continue;
        // Preselected coins are collected by CollectPreselectedInputs. Listing them here as well
        // would offer the same coin twice to the selection.
        if (coin_control && coin_control->HasSelected() && coin_control->IsSelected(outpoint)) continue;
        if (filter.skip_locked && wallet.IsLockedCoin(outpoint)) continue;
        if (wallet.IsSpent(outpoint)) continue;
        const isminetype mine{wallet.IsMine(output)};
        if (mine == ISMINE_NO) continue;
        if (!settings.allow_used_addresses && wallet.IsScriptDestinationUsed(output.scriptPubKey)) continue;
        const std::unique_ptr<SigningProvider> provider{wallet.GetSolvingProvider(output.scriptPubKey)};
        if (settings.segwit_only) {
            int version;
            std::vector<unsigned char> program;
            // With a provider, a witness program wrapped in a script hash can be recognized
            // through its redeem script. Without one, only a native witness program can be seen in
            // the script itself.
            const bool segwit{provider ? IsSegWitOutput(*provider, output.scriptPubKey)
                                       : output.scriptPubKey.IsWitnessProgram(version, program)};
            if (!segwit) continue;
        }
        // Preselected outpoints were skipped above, so none has to be named here. The -1 of an
        // output that cannot be sized becomes solvable = false and is kept in the coin as its
        // input size.
        const int input_bytes{EstimateMaxInputSize(output, COutPoint{}, provider.get(), settings.can_grind_r, coin_control)};
        const bool solvable{input_bytes >= 0};
        // A watch-only coin passes as spendable only if coin control asks for watch-only coins and
        // its input can be sized. Otherwise it is dropped, or listed with spendable = false when
        // the filter lets such coins through.
        const bool spendable{(mine & ISMINE_SPENDABLE) != 0 ||
                             ((mine & ISMINE_WATCH_ONLY) != 0 && coin_control && coin_control->m_include_watching && solvable)};
        if (!spendable && filter.only_spendable) continue;
        const std::optional<OutputType> type{CoinOutputType(wallet, output.scriptPubKey, provider.get(), solvable)};
        if (!type) continue;
        result.Add(*type, COutput{outpoint, output, facts.depth, input_bytes, spendable, solvable, facts.safe, facts.time,
                                  facts.from_me, feerate});
        // Both limits are tested after the coin is added and against the running result of all
        // transactions so far, so the coin that reaches the limit is included. With a sum limit of
        // 500, coins of 300, 250 and 100 stop the listing at 550 after the second.
        if (filter.min_sum_amount != MAX_MONEY && result.GetTotalAmount() >= filter.min_sum_amount) return true;
        if (filter.max_count > 0 && result.Size() >= filter.max_count) return true;
    }
    return false;
}

/** The facts of a transaction whose outputs may be listed, or none when the transaction is skipped. */
std::optional<TxFacts> ListableTx(const CWallet& wallet, const CWalletTx& wtx, const ScanSettings& settings,
                                  const CoinListFilter& filter, std::set<uint256>& trusted_parents) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    if (!filter.include_immature_coinbase && wallet.IsTxImmatureCoinBase(wtx)) return std::nullopt;
    const int depth{wallet.GetTxDepthInMainChain(wtx)};
    // A negative depth means a conflicting transaction is in the chain. At depth 0 the transaction
    // must be in the node's mempool, or its outputs could not be spent yet.
    if (depth < 0 || (depth == 0 && !wtx.InMempool())) return std::nullopt;
    bool safe{CachedTxIsTrustedWithParents(wallet, wtx, trusted_parents)};
    // A replacement, or a replaced transaction, may yet lose to the other one.
    if (depth == 0 && (wtx.mapValue.contains("replaces_txid") || wtx.mapValue.contains("replaced_by_txid"))) safe = false;
    if (settings.only_safe && !safe) return std::nullopt;
    if (depth < settings.min_depth || depth > settings.max_depth) return std::nullopt;
    return TxFacts{depth, safe, CachedTxIsFromMe(wallet, wtx, ISMINE_ALL), wtx.GetTxTime()};
}

} // namespace

CoinsByType ListAvailableCoins(const CWallet& wallet, const CCoinControl* coin_control, std::optional<CFeeRate> feerate,
                               const CoinListFilter& filter)
{
    // The wallet's transaction map is walked by reference and the helpers need the same lock, so
    // it has to be held for the whole listing.
    AssertLockHeld(wallet.cs_wallet);
    const ScanSettings settings{SettingsFor(wallet, coin_control)};
    // Shared by the trust checks of all transactions in this listing, so a parent found trusted
    // once is not examined again.
    std::set<uint256> trusted_parents;
    CoinsByType result;
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        const std::optional<TxFacts> facts{ListableTx(wallet, wtx, settings, filter, trusted_parents)};
        if (!facts) continue;
        // An early stop leaves the bump fees out.
        if (ListTxOutputs(wallet, wtx, *facts, settings, coin_control, feerate, filter, result)) return result;
    }
    if (feerate) {
        std::vector<COutPoint> outpoints;
        outpoints.reserve(result.Size());
        for (const auto& entry : result.coins) {
            for (const COutput& output : entry.second) outpoints.push_back(output.outpoint);
        }
        // Asks the chain once for all coins, after the filters have reduced them. Each listed
        // outpoint needs an entry, as the answers are read with at().
        const std::map<COutPoint, CAmount> bump_fees{wallet.chain().calculateIndividualBumpFees(outpoints, *feerate)};
        for (auto& entry : result.coins) {
            // A missing answer (a cluster too large to evaluate) abandons the listing.
            for (COutput& output : entry.second) output.ApplyBumpFee(bump_fees.at(output.outpoint));
        }
    }
    return result;
}

CoinsByType ListAvailableCoinsDefault(const CWallet& wallet, const CCoinControl* coin_control, CoinListFilter filter)
{
    // Overrides the caller's setting in the local copy of the filter. Coins the wallet cannot
    // spend are then listed with their spendable flag false.
    filter.only_spendable = false;
    return ListAvailableCoins(wallet, coin_control, std::nullopt, filter);
}

CTxOut FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint)
{
    const CTransaction* tx{Assert(wallet.GetWalletTx(outpoint.hash))->m_tx.get()};
    uint32_t n{outpoint.n};
    Assert(n < tx->vout.size());
    // Walks back from change to what funded it, following the first input only. If A:0 received a
    // payment, B spent it with change B:1, and C spent that with change C:0, asking for C:0
    // returns A:0.
    while (OutputIsChange(wallet, tx->vout[n]) && !tx->vin.empty()) {
        const COutPoint& prevout{tx->vin[0].prevout};
        const CWalletTx* parent{wallet.GetWalletTx(prevout.hash)};
        // Stops at the current output when the previous one is unknown to the wallet, out of range
        // or not its own. The result may therefore still be a change output.
        if (!parent || prevout.n >= parent->m_tx->vout.size() || wallet.IsMine(parent->m_tx->vout[prevout.n]) == ISMINE_NO) break;
        tx = parent->m_tx.get();
        n = prevout.n;
    }
    return tx->vout[n];
}

std::map<CTxDestination, std::vector<COutput>> ListCoins(const CWallet& wallet)
{
    const bool no_private_keys{wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    CCoinControl coin_control;
    // Watch-only coins count as spendable here only in a wallet that has a legacy key manager and
    // holds no private keys.
    coin_control.m_include_watching = wallet.GetLegacyScriptPubKeyMan() != nullptr && no_private_keys;
    CoinListFilter filter;
    // Coins that are solvable but not spendable must get through the listing, because the check in
    // the loop below still accepts them when private keys are disabled.
    filter.only_spendable = false;
    filter.skip_locked = false;
    std::map<CTxDestination, std::vector<COutput>> result;
    for (const COutput& coin : ListAvailableCoins(wallet, &coin_control, std::nullopt, filter).All()) {
        if (!coin.spendable && !(no_private_keys && coin.solvable)) continue;
        CTxDestination address;
        // A pay-to-pubkey script has no address of its own, but its key is still handed back in
        // address. Such a coin is filed under the key's pubkey-hash address, together with coins
        // paid to that address; any other script without an address is left out.
        if (!ExtractDestination(FindNonChangeParentOutput(wallet, coin.outpoint).scriptPubKey, address)) {
            const auto* pubkey{std::get_if<PubKeyDestination>(&address)};
            if (!pubkey) continue;
            address = PKHash{pubkey->GetPubKey()};
        }
        result[address].push_back(coin);
    }
    return result;
}

} // namespace wallet
