// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/spend.h>

#include <common/args.h>
#include <common/messages.h>
#include <consensus/flexcap.h>
#include <consensus/tx_verify.h>
#include <consensus/tx_weight.h>
#include <interfaces/chain.h>
#include <policy/policy.h>
#include <policy/replaceability.h>
#include <random.h>
#include <script/modernsig.h>
#include <serialize.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/overflow.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/fees.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

namespace wallet {

/** The input sequence of a transaction that does not signal replaceability; not final, so lock times apply. */
static constexpr uint32_t SEQUENCE_NO_REPLACE{0xfffffffe};

/**
 * The lock time that marks a transaction of a parasitic overlay protocol: the node's default relay
 * policy refuses it, so a wallet transaction must never carry it by chance.
 */
static constexpr uint32_t PARASITE_MARK_LOCK_TIME{21};

bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash)
{
    if (chain.isInitialBlockDownload()) return false;
    int64_t block_time;
    CHECK_NONFATAL(chain.findBlock(block_hash, interfaces::FoundBlock().time(block_time)));
    return block_time >= GetTimeSeconds() - MAX_ANTI_FEE_SNIPING_TIP_AGE;
}

void DiscourageFeeSniping(CMutableTransaction& tx, FastRandomContext& rng, interfaces::Chain& chain, const uint256& block_hash,
                          int block_height)
{
    Assert(!tx.vin.empty());
    if (IsCurrentForAntiFeeSniping(chain, block_hash)) {
        tx.nLockTime = static_cast<uint32_t>(block_height);
        // Now and then an earlier height, so that transactions delayed on purpose (for privacy) do not
        // stand out.
        if (rng.randrange(10) == 0) {
            tx.nLockTime = static_cast<uint32_t>(std::max(0, block_height - static_cast<int>(rng.randrange(100))));
        }
        // A neighbouring height still discourages sniping and keeps the payment relayable: the one
        // above while the wallet's height allows it (so a lowered draw stays within 99 of it), else
        // the one below.
        if (tx.nLockTime == PARASITE_MARK_LOCK_TIME) {
            tx.nLockTime = block_height > static_cast<int>(PARASITE_MARK_LOCK_TIME) ? PARASITE_MARK_LOCK_TIME + 1
                                                                                      : PARASITE_MARK_LOCK_TIME - 1;
        }
    } else {
        // A wallet behind the chain would date the transaction into the past and mark it.
        tx.nLockTime = 0;
    }
    Assert(tx.nLockTime < LOCKTIME_THRESHOLD);
    Assert(tx.nLockTime <= uint64_t(block_height));
    for (const CTxIn& in : tx.vin) {
        // A final input would switch the lock time off.
        Assert(in.nSequence != CTxIn::SEQUENCE_FINAL);
    }
}

void ApplyAntiFeeSniping(CWallet& wallet, CMutableTransaction& tx)
{
    // Without inputs there is no sequence to tell whether the caller chose a lock time of its own.
    if (tx.vin.empty()) return;
    const bool default_sequences{std::all_of(tx.vin.begin(), tx.vin.end(), [](const CTxIn& in) {
        return in.nSequence == MAX_REPLACEABLE_SEQUENCE || in.nSequence == SEQUENCE_NO_REPLACE;
    })};
    if (!default_sequences) return;
    FastRandomContext rng;
    LOCK(wallet.cs_wallet);
    DiscourageFeeSniping(tx, rng, wallet.chain(), wallet.GetLastBlockHash(), wallet.GetLastBlockHeight());
}

int RecipientOutputSize(const CRecipient& recipient)
{
    const CScript script{ScriptForDestination(recipient.destination)};
    return static_cast<int>(sizeof(CAmount) + GetSizeOfCompactSize(script.size()) + script.size());
}

bool IsDustRecipient(const CRecipient& recipient, const CFeeRate& dust_rate)
{
    return IsDustOutput(CTxOut{recipient.amount, ScriptForDestination(recipient.destination)}, dust_rate);
}

namespace {

/** Base of the size of a transaction without inputs: version, input count and lock time, as a build counts it. */
constexpr int TX_NOINPUTS_BASE_SIZE{10};
/** Virtual size of spending change when neither the wallet nor the change script tells it. */
constexpr int DEFAULT_CHANGE_SPEND_SIZE{68};
/** From this many inputs the input count takes 3 bytes instead of 1. */
constexpr size_t WIDE_INPUT_COUNT{253};

/** The "Internal bug detected" report of a build, untranslated, naming the line that found it. */
#define BUILD_INTERNAL_BUG(text) \
    util::Error { Untranslated(FormatInternalBugMessage(text, __FILE__, __LINE__, "CreateTransactionInternal")) }

/** What one build carries from step to step. Lives on the stack of one call; never shared. */
struct TxBuild {
    CWallet& wallet;
    const std::vector<CRecipient>& recipients;
    const CCoinControl& coin_control;
    FastRandomContext rng;
    SelectionParams params{rng};
    CMutableTransaction tx;
    //! The output type of a change address the build reserves.
    OutputType change_type;
    //! Holds the change address until the build succeeds; gives it back when the build fails.
    ReserveDestination reserve;
    CScript change_script;
    //! Why no change address could be had; reported only when change is needed.
    bilingual_str change_error;
    CAmount recipients_sum{0};
    unsigned int fee_bearing{0};
    FeeEstimateDetail fee_calc;
    CTxOut change_prototype;
    CAmount selection_target{0};

    TxBuild(CWallet& wallet_in, const std::vector<CRecipient>& recipients_in, const CCoinControl& coin_control_in, OutputType change_type_in)
        : wallet{wallet_in}, recipients{recipients_in}, coin_control{coin_control_in}, change_type{change_type_in},
          reserve{&wallet_in, change_type_in} {}
};

/** The change type of a build: asked for by the coin control or the wallet, adjusted to the payments. */
OutputType BuildChangeType(const CWallet& wallet, const std::vector<CRecipient>& recipients, const CCoinControl& coin_control)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    return wallet.TransactionChangeType(coin_control.m_change_type ? coin_control.m_change_type : wallet.m_default_change_type, recipients);
}

/** Version, grouping flags and weight cap. */
util::Result<void> SetSelectionLimits(TxBuild& build)
{
    if (build.coin_control.m_version) build.tx.version = *build.coin_control.m_version;
    build.params.m_avoid_partial_spends = build.coin_control.m_avoid_partial_spends;
    build.params.m_include_unsafe_inputs = build.coin_control.m_include_unsafe;
    const std::optional<int> cap{build.coin_control.m_max_tx_weight};
    if (cap && (*cap < MIN_TX_WEIGHT_CAP || *cap > DEFAULT_MAX_TX_WEIGHT)) {
        return util::Error{FormatBilingual(_("Maximum transaction weight must be between %d and %d"), MIN_TX_WEIGHT_CAP, DEFAULT_MAX_TX_WEIGHT)};
    }
    build.params.m_max_tx_weight = cap.value_or(DEFAULT_MAX_TX_WEIGHT);
    build.params.m_long_term_feerate = build.wallet.m_consolidate_feerate;
    return {};
}

/** Sizes, sums and counts the payments; refuses dust ones. */
util::Result<void> TallyRecipients(TxBuild& build)
{
    build.params.m_tx_noinputs_size = TX_NOINPUTS_BASE_SIZE + static_cast<int>(GetSizeOfCompactSize(build.recipients.size()));
    const CFeeRate dust_rate{build.wallet.chain().relayDustFee()};
    for (const CRecipient& recipient : build.recipients) {
        if (IsDustRecipient(recipient, dust_rate)) return util::Error{_("Transaction amount too small")};
        build.params.m_tx_noinputs_size += RecipientOutputSize(recipient);
        build.recipients_sum = SaturatingAdd(build.recipients_sum, recipient.amount);
        if (recipient.subtract_fee_from_amount) {
            ++build.fee_bearing;
            build.params.m_subtract_fee_outputs = true;
        }
    }
    return {};
}

/** The change script: the coin control's destination, else a reserved internal address (or none, remembering why). */
void ReserveChangeScript(CWallet& wallet, TxBuild& build) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    CTxDestination dest{build.coin_control.m_change_destination};
    if (IsValidDestination(dest)) {
        build.change_script = ScriptForDestination(dest);
    } else {
        util::Result<CTxDestination> reserved{build.reserve.GetReservedDestination(/*internal=*/true)};
        if (reserved && !IsAllowedOutputScript(ScriptForDestination(*reserved), /*in_coinbase=*/false)) {
            // An active change descriptor from before the output rule, or one a signer offered: change
            // paid to it could never be mined. The address goes back; only a build that needs change fails.
            build.reserve.ReturnDestination();
            build.change_error = FormatBilingual(_("The wallet's %s change addresses cannot be paid on this chain: only key-hash "
                                                   "witness and ML-DSA outputs are allowed"),
                                                 FormatOutputType(build.change_type));
        } else if (reserved) {
            dest = *reserved;
            build.change_script = ScriptForDestination(dest);
        } else {
            build.change_error = _("Transaction needs a change address, but we can't generate it.") + Untranslated(" ") +
                                 util::ErrorString(reserved);
        }
    }
    if (IsValidDestination(dest) == build.change_script.empty()) {
        throw NonFatalCheckError{"IsValidDestination(dest) != scriptChange.empty()", __FILE__, __LINE__, __func__};
    }
}

/** Virtual size of an input spending script by its ML-DSA form alone; none for other scripts. */
std::optional<int> ModernSpendSize(const CScript& script)
{
    const std::optional<int64_t> weight{ModernScriptInputWeight(script)};
    if (!weight) return std::nullopt;
    return static_cast<int>(VirtualSizeFromWeight(*weight, 0, 0));
}

/** Size of the change output and of spending it later. */
void ComputeChangeSizes(CWallet& wallet, TxBuild& build) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    build.change_prototype = CTxOut{0, build.change_script};
    build.params.m_change_output_size = static_cast<int>(GetSerializeSize(build.change_prototype));
    int spend_size{EstimateMaxInputSize(build.change_prototype, wallet, /*coin_control=*/nullptr)};
    if (spend_size != -1) {
        build.params.m_change_spend_size = spend_size;
        return;
    }
    // The wallet cannot size it (no change address, or one it cannot solve): assume the wallet's own kind.
    std::optional<int> fallback{ModernSpendSize(build.change_script)};
    if (!fallback && wallet.m_default_address_type == OutputType::MLDSA87) {
        fallback = ModernSpendSize(ModernSigScript(uint256{}, 1, 2));
    } else if (!fallback && wallet.m_default_address_type == OutputType::MLDSA44) {
        fallback = ModernSpendSize(ModernSigScript(uint256{}, 1, 1));
    }
    build.params.m_change_spend_size = fallback.value_or(DEFAULT_CHANGE_SPEND_SIZE);
}

/** The discard and effective rates; refuses an explicit rate below the wallet's floor and a refused fallback. */
util::Result<void> ChooseFeeRates(TxBuild& build)
{
    build.params.m_discard_feerate = GetDiscardRate(build.wallet);
    build.params.m_effective_feerate = GetMinimumFeeRate(build.wallet, build.coin_control, &build.fee_calc);
    if (build.coin_control.m_fee_rate && build.params.m_effective_feerate > *build.coin_control.m_fee_rate) {
        return util::Error{FormatBilingual(_("Fee rate (%s) is lower than the minimum fee rate setting (%s)"),
                                           build.coin_control.m_fee_rate->ToString(FeeEstimateMode::TOKEN_VB),
                                           build.params.m_effective_feerate.ToString(FeeEstimateMode::TOKEN_VB))};
    }
    if (build.fee_calc.reason == FeeEstimateReason::FALLBACK_FEE && !build.wallet.m_allow_fallback_fee) {
        return util::Error{FormatBilingual(_("Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable %s."), "-fallbackfee")};
    }
    return {};
}

/** What change costs and how much of it is worth aiming for and keeping. */
void ComputeChangeEconomics(TxBuild& build)
{
    SelectionParams& params{build.params};
    params.m_change_fee = params.m_effective_feerate.FeeFor(params.m_change_output_size);
    const CAmount change_spend_fee{params.m_discard_feerate.FeeFor(params.m_change_spend_size)};
    params.m_cost_of_change = SaturatingAdd(change_spend_fee, params.m_change_fee);
    const CAmount average_payment{build.recipients_sum / static_cast<CAmount>(build.recipients.size())};
    params.m_min_change_target = DrawChangeTarget(average_payment, params.m_change_fee, build.rng);
    params.m_min_viable_change = std::max(SaturatingAdd(change_spend_fee, CAmount{1}),
                                          DustThreshold(build.change_prototype, params.m_discard_feerate));
}

/** The amount the inputs must bring: the payments plus, unless they bear it, the fee of the transaction without inputs. */
void ComputeSelectionTarget(TxBuild& build)
{
    const CAmount base_fee{build.params.m_subtract_fee_outputs ? 0 : build.params.m_effective_feerate.FeeFor(build.params.m_tx_noinputs_size)};
    build.selection_target = SaturatingAdd(build.recipients_sum, base_fee);
}

/** Resolves the preselected inputs, lists the wallet's coins and selects. */
util::Result<SelectionResult> SelectBuildInputs(CWallet& wallet, TxBuild& build) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    ComputeSelectionTarget(build);
    if (build.selection_target == 0 && !build.coin_control.HasSelected()) {
        return util::Error{_("Transaction requires one destination of non-0 value, a non-0 feerate, or a pre-selected input")};
    }
    PreselectedCoins preselected;
    if (build.coin_control.HasSelected()) {
        util::Result<PreselectedCoins> collected{CollectPreselectedInputs(wallet, build.coin_control, build.params)};
        if (!collected) return util::Error{util::ErrorString(collected)};
        preselected = std::move(*collected);
    }
    CoinsByType available;
    if (build.coin_control.m_add_inputs) {
        available = ListAvailableCoins(wallet, &build.coin_control, build.params.m_effective_feerate, CoinListFilter{});
    }
    // Selection may take every coin offered: from 253 inputs the input count is 2 bytes wider.
    if (preselected.coins.size() + available.Size() >= WIDE_INPUT_COUNT) {
        build.params.m_tx_noinputs_size += static_cast<int>(GetSizeOfCompactSize(WIDE_INPUT_COUNT) - GetSizeOfCompactSize(0));
        ComputeSelectionTarget(build);
    }
    util::Result<SelectionResult> selected{
        SelectInputs(wallet, available, preselected, build.selection_target, build.coin_control, build.params)};
    if (!selected) {
        const bilingual_str error{util::ErrorString(selected)};
        return util::Error{error.empty() ? _("Insufficient funds") : error};
    }
    return selected;
}

/** The payments in order and the change output, if any, at its position; the change position, or none. */
util::Result<std::optional<unsigned int>> LayOutOutputs(TxBuild& build, const SelectionResult& selection,
                                                        std::optional<unsigned int> change_pos)
{
    for (const CRecipient& recipient : build.recipients) {
        build.tx.vout.emplace_back(recipient.amount, ScriptForDestination(recipient.destination));
    }
    const CAmount change{selection.GetChange(build.params.m_min_viable_change, build.params.m_change_fee)};
    if (change <= 0) return std::optional<unsigned int>{};
    if (change_pos && *change_pos > build.tx.vout.size()) {
        return util::Error{_("Transaction change output index out of range")};
    }
    // Drawn only when not given, so that a given position leaves the build's other draws alone.
    const unsigned int pos{change_pos ? *change_pos : static_cast<unsigned int>(build.rng.randrange(build.tx.vout.size() + 1))};
    build.tx.vout.insert(build.tx.vout.begin() + pos, CTxOut{change, build.change_script});
    return std::optional<unsigned int>{pos};
}

/**
 * The inputs, preselected ones with a position first, with their sequences and scripts, then the lock
 * time: the coin control's, else an anti-fee-sniping height unless some input has a sequence of its own.
 */
void LayOutInputs(CWallet& wallet, TxBuild& build, const SelectionResult& selection) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    const CCoinControl& coin_control{build.coin_control};
    std::vector<std::shared_ptr<COutput>> inputs{selection.ShuffledInputs()};
    if (coin_control.HasSelected() && coin_control.HasSelectedOrder()) {
        std::stable_sort(inputs.begin(), inputs.end(), [&coin_control](const auto& a, const auto& b) {
            const std::optional<unsigned int> pos_a{coin_control.GetSelectionPos(a->outpoint)};
            const std::optional<unsigned int> pos_b{coin_control.GetSelectionPos(b->outpoint)};
            if (pos_a && pos_b) return *pos_a < *pos_b;
            return pos_a.has_value() && !pos_b.has_value();
        });
    }
    const bool replaceable{coin_control.m_replaceable.value_or(wallet.m_signal_rbf)};
    const uint32_t default_sequence{replaceable ? MAX_REPLACEABLE_SEQUENCE : SEQUENCE_NO_REPLACE};
    bool anti_fee_sniping{true};
    for (const std::shared_ptr<COutput>& input : inputs) {
        uint32_t sequence{default_sequence};
        if (const std::optional<uint32_t> given{coin_control.GetSequence(input->outpoint)}) {
            sequence = *given;
            // The caller chose how this input locks; a lock time of ours could contradict it.
            anti_fee_sniping = false;
        }
        CTxIn& in{build.tx.vin.emplace_back(input->outpoint, CScript{}, sequence)};
        const auto [script_sig, witness]{coin_control.GetScripts(input->outpoint)};
        if (script_sig) in.scriptSig = *script_sig;
        if (witness) in.scriptWitness = *witness;
    }
    if (coin_control.m_locktime) {
        build.tx.nLockTime = *coin_control.m_locktime;
    } else if (anti_fee_sniping) {
        DiscourageFeeSniping(build.tx, build.rng, wallet.chain(), wallet.GetLastBlockHash(), wallet.GetLastBlockHeight());
    }
}

CAmount OutputsValue(const CMutableTransaction& tx)
{
    CAmount total{0};
    for (const CTxOut& out : tx.vout) total = SaturatingAdd(total, out.nValue);
    return total;
}

/** Lowers (or raises) the fee-bearing payments by to_reduce, the first one taking the remainder. */
util::Result<void> DeductFeeFromPayments(TxBuild& build, CAmount to_reduce, std::optional<unsigned int> change_pos)
{
    const CFeeRate dust_rate{build.wallet.chain().relayDustFee()};
    const auto bearers{static_cast<CAmount>(build.fee_bearing)};
    bool first{true};
    unsigned int index{0};
    for (const CRecipient& recipient : build.recipients) {
        if (change_pos && index == *change_pos) ++index;
        CTxOut& out{build.tx.vout[index++]};
        if (!recipient.subtract_fee_from_amount) continue;
        out.nValue -= to_reduce / bearers;
        if (first) {
            out.nValue -= to_reduce % bearers;
            first = false;
        }
        if (IsDustOutput(out, dust_rate)) {
            return util::Error{out.nValue < 0 ? _("The transaction amount is too small to pay the fee")
                                              : _("The transaction amount is too small to send after the fee has been deducted")};
        }
    }
    return {};
}

/** Settles the fee from the largest signed size: change or fee-bearing payments absorb the difference. */
util::Result<CAmount> SettleFee(CWallet& wallet, TxBuild& build, const SelectionResult& selection, std::optional<unsigned int> change_pos,
                                TxSize& size) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    size = CalculateMaximumSignedTxSize(CTransaction{build.tx}, wallet, &build.coin_control);
    if (size.vsize == -1) return util::Error{_("Missing solving data for estimating transaction size")};
    const auto vsize{static_cast<uint32_t>(std::min<int64_t>(size.vsize, std::numeric_limits<uint32_t>::max()))};
    const CAmount fee_needed{SaturatingAdd(build.params.m_effective_feerate.FeeFor(vsize), selection.GetTotalBumpFees())};
    CAmount fee_paid{selection.GetSelectedValue() - OutputsValue(build.tx)};
    if (fee_paid < 0) return BUILD_INTERNAL_BUG("Fee paid < 0");
    if (change_pos && fee_needed < fee_paid) {
        build.tx.vout[*change_pos].nValue += fee_paid - fee_needed;
        fee_paid = selection.GetSelectedValue() - OutputsValue(build.tx);
        if (fee_paid != fee_needed) return BUILD_INTERNAL_BUG("Change adjustment: Fee needed != fee paid");
    }
    if (build.params.m_subtract_fee_outputs) {
        if (util::Result<void> deducted{DeductFeeFromPayments(build, fee_needed - fee_paid, change_pos)}; !deducted) {
            return util::Error{util::ErrorString(deducted)};
        }
        fee_paid = selection.GetSelectedValue() - OutputsValue(build.tx);
        if (fee_paid != fee_needed) return BUILD_INTERNAL_BUG("SFFO: Fee needed != fee paid");
    } else if (fee_needed > fee_paid) {
        return BUILD_INTERNAL_BUG("Fee needed > fee paid");
    }
    return fee_paid;
}

/** Weight, consensus minimum fee, maximum fee and mempool chain limits of the finished transaction. */
util::Result<void> CheckTransactionLimits(const TxBuild& build, const CTransactionRef& tx, CAmount fee_paid, const TxSize& size, bool sign)
{
    const int64_t weight{sign ? CheckedTransactionWeight(*tx) : size.weight};
    if (weight > DEFAULT_MAX_TX_WEIGHT) return util::Error{_("Transaction too large")};
    // The estimate, not the signed size: a signature that came out shorter must not lower the bar.
    if (!MeetsMinimumFee(fee_paid, size.vsize)) {
        return util::Error{FormatBilingual(_("The chain has a minimum fee of 1 token per 12 vB, totaling %d tokens for your transaction."),
                                           MinimumFeeForVsize(size.vsize))};
    }
    if (fee_paid > build.wallet.m_default_max_tx_fee) return util::Error{common::TransactionErrorString(node::TransactionError::FEE_ABOVE_MAXIMUM)};
    if (g_args_manager.GetBool("-walletrejectlongchains", DEFAULT_WALLET_REJECT_LONG_CHAINS)) {
        if (util::Result<void> limits{build.wallet.chain().checkChainLimits(tx)}; !limits) return util::Error{util::ErrorString(limits)};
    }
    return {};
}

double BucketPercent(const EstimationBucketRange& bucket)
{
    const double total{bucket.totalConfirmed + bucket.inMempool + bucket.leftMempool};
    return total > 0 ? 100 * bucket.withinTarget / total : 0;
}

/** The two lines a successful build leaves in the wallet's log. */
void LogBuild(const TxBuild& build, const SelectionResult& selection, CAmount fee_paid, const TxSize& size)
{
    build.wallet.WalletLogPrintf("Coin Selection: Algorithm:%s, Waste Metric Score:%d\n", GetAlgorithmName(selection.GetAlgo()),
                                 selection.GetWaste());
    const FeeEstimateDetail& calc{build.fee_calc};
    const EstimationBucketRange& pass{calc.result.pass};
    const EstimationBucketRange& fail{calc.result.fail};
    build.wallet.WalletLogPrintf("Fee Calculation: Fee:%d Bytes:%u Tgt:%d (requested %d) Reason:\"%s\" Decay %.5f: Estimation: (%g - %g) "
                                 "%.2f%% %.1f/(%.1f %d mem %.1f out) Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
                                 fee_paid, size.vsize, calc.usedTarget, calc.requestedTarget, common::FeeReasonString(calc.reason),
                                 calc.result.decay, pass.start, pass.end, BucketPercent(pass), pass.withinTarget, pass.totalConfirmed,
                                 pass.inMempool, pass.leftMempool, fail.start, fail.end, BucketPercent(fail), fail.withinTarget,
                                 fail.totalConfirmed, fail.inMempool, fail.leftMempool);
}

} // namespace

util::Result<CreatedTransactionResult> CreateTransactionInternal(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                                 std::optional<unsigned int> change_pos,
                                                                 const CCoinControl& coin_control, bool sign)
{
    AssertLockHeld(wallet.cs_wallet);
    TxBuild build{wallet, recipients, coin_control, BuildChangeType(wallet, recipients, coin_control)};
    if (util::Result<void> limits{SetSelectionLimits(build)}; !limits) return util::Error{util::ErrorString(limits)};
    if (util::Result<void> tallied{TallyRecipients(build)}; !tallied) return util::Error{util::ErrorString(tallied)};
    ReserveChangeScript(wallet, build);
    ComputeChangeSizes(wallet, build);
    if (util::Result<void> rates{ChooseFeeRates(build)}; !rates) return util::Error{util::ErrorString(rates)};
    ComputeChangeEconomics(build);

    util::Result<SelectionResult> selection{SelectBuildInputs(wallet, build)};
    if (!selection) return util::Error{util::ErrorString(selection)};
    util::Result<std::optional<unsigned int>> laid_out{LayOutOutputs(build, *selection, change_pos)};
    if (!laid_out) return util::Error{util::ErrorString(laid_out)};
    const std::optional<unsigned int> final_change_pos{*laid_out};
    LayOutInputs(wallet, build, *selection);

    TxSize size;
    util::Result<CAmount> fee_paid{SettleFee(wallet, build, *selection, final_change_pos, size)};
    if (!fee_paid) return util::Error{util::ErrorString(fee_paid)};
    if (build.change_script.empty() && final_change_pos) return util::Error{build.change_error};
    if (sign && !wallet.SignTransaction(build.tx)) return util::Error{_("Signing transaction failed")};

    const CTransactionRef tx{MakeTransactionRef(std::move(build.tx))};
    if (util::Result<void> checked{CheckTransactionLimits(build, tx, *fee_paid, size, sign)}; !checked) {
        return util::Error{util::ErrorString(checked)};
    }
    build.reserve.KeepDestination();
    LogBuild(build, *selection, *fee_paid, size);
    return CreatedTransactionResult{tx, *fee_paid, build.fee_calc, final_change_pos};
}

util::Result<void> CheckInputsUnspentInChain(const CWallet& wallet, const std::vector<COutPoint>& inputs)
{
    AssertLockHeld(wallet.cs_wallet);
    for (const COutPoint& input : inputs) {
        if (wallet.GetConfirmedSpender(input) == nullptr) continue;
        return util::Error{Untranslated(strprintf("Input not available. UTXO (%s:%d) was already spent.", input.hash.ToString(), input.n))};
    }
    return {};
}

util::Result<CreatedTransactionResult> CreateTransaction(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                         std::optional<unsigned int> change_pos, const CCoinControl& coin_control,
                                                         bool sign)
{
    if (recipients.empty()) return util::Error{_("Transaction must have at least one recipient")};
    if (std::any_of(recipients.begin(), recipients.end(), [](const CRecipient& r) { return r.amount < 0; })) {
        return util::Error{_("Transaction amounts must not be negative")};
    }
    // A transaction the chain can never accept would be stored and retried forever, its inputs
    // frozen: refuse it before anything is reserved.
    std::vector<CTxDestination> paid;
    for (const CRecipient& recipient : recipients) paid.push_back(recipient.destination);
    if (IsValidDestination(coin_control.m_change_destination)) paid.push_back(coin_control.m_change_destination);
    for (const CTxDestination& dest : paid) {
        if (std::optional<bilingual_str> refusal{common::UnpayableOutputError(ScriptForDestination(dest), /*in_coinbase=*/false)}) {
            return util::Error{std::move(*refusal)};
        }
    }
    LOCK(wallet.cs_wallet);
    if (util::Result<void> unspent{CheckInputsUnspentInChain(wallet, coin_control.ListSelected())}; !unspent) {
        return util::Error{util::ErrorString(unspent)};
    }
    util::Result<CreatedTransactionResult> first{CreateTransactionInternal(wallet, recipients, change_pos, coin_control, sign)};
    if (!first) return first;
    if (wallet.m_max_aps_fee < 0 || coin_control.m_avoid_partial_spends) return first;

    CCoinControl grouped_control{coin_control};
    grouped_control.m_avoid_partial_spends = true;
    if (first->change_pos) {
        // Both builds pay change to one address, so the second reserves none of its own.
        CTxDestination change_dest;
        ExtractDestination(first->tx->vout[*first->change_pos].scriptPubKey, change_dest);
        grouped_control.m_change_destination = change_dest;
    }
    util::Result<CreatedTransactionResult> grouped{CreateTransactionInternal(wallet, recipients, change_pos, grouped_control, sign)};
    if (!grouped) return first;
    const bool use_grouped{grouped->fee <= SaturatingAdd(first->fee, wallet.m_max_aps_fee)};
    wallet.WalletLogPrintf("Fee non-grouped = %lld, grouped = %lld, using %s\n", first->fee, grouped->fee,
                           use_grouped ? "grouped" : "non-grouped");
    return use_grouped ? std::move(grouped) : std::move(first);
}

util::Result<CreatedTransactionResult> FundTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                                       const std::vector<CRecipient>& recipients,
                                                       std::optional<unsigned int> change_pos, bool lock_unspents,
                                                       CCoinControl coin_control)
{
    Assert(tx.vout.empty());
    // Both always set: the result keeps them, and no anti-fee-sniping height replaces the lock time.
    coin_control.m_locktime = tx.nLockTime;
    coin_control.m_version = tx.version;

    LOCK(wallet.cs_wallet);
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& in : tx.vin) coins[in.prevout];
    wallet.chain().findCoins(coins);
    for (const CTxIn& in : tx.vin) {
        PreselectedInput& preset{coin_control.Select(in.prevout)};
        if (wallet.IsMine(in.prevout) == ISMINE_NO) {
            const Coin& coin{coins.at(in.prevout)};
            if (coin.out.IsNull()) return util::Error{_("Unable to find UTXO for external input")};
            preset.SetTxOut(coin.out);
        }
        preset.SetSequence(in.nSequence);
        preset.SetScriptSig(in.scriptSig);
        preset.SetScriptWitness(in.scriptWitness);
    }
    util::Result<CreatedTransactionResult> funded{CreateTransaction(wallet, recipients, change_pos, coin_control, /*sign=*/false)};
    if (!funded) return funded;
    if (lock_unspents) {
        for (const CTxIn& in : funded->tx->vin) wallet.LockCoin(in.prevout);
    }
    return funded;
}

} // namespace wallet
