// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/feebumper.h>

#include <addresstype.h>
#include <coins.h>
#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <psvt.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/verify.h>
#include <serialize.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/overflow.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/receive.h>
#include <wallet/spend.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>

namespace wallet::feebumper {

// Tallies one checked signature in weight units. m_sigs_weight sums what the signatures weigh now
// and m_sigs_count the weight of one byte in each, so that GetAllowance can compare the sum with
// signatures of maximum size. Both must grow by the same scale for a given signature.
void SignatureWeights::AddSigWeight(size_t size, SigVersion sigversion)
{
    switch (sigversion) {
    case SigVersion::BASE:
        // A byte in the scriptSig weighs WITNESS_SCALE_FACTOR (4) units: a 71-byte signature adds
        // 284 to the weight and 4 to the count.
        m_sigs_weight += WITNESS_SCALE_FACTOR * static_cast<int64_t>(size);
        m_sigs_count += WITNESS_SCALE_FACTOR;
        return;
    case SigVersion::WITNESS_V0:
        // Witness bytes weigh one unit each, so the same 71-byte signature adds 71 and 1.
        m_sigs_weight += static_cast<int64_t>(size);
        m_sigs_count += 1;
        return;
    case SigVersion::TAPROOT:
    case SigVersion::TAPSCRIPT:
        // ECDSA signatures are never checked under the taproot versions.
        Assert(false);
        return;
    }
}

// Returns how much heavier the input could get if every tallied signature were made again at
// maximum size. A signature one byte short of the maximum gives 4 units in a scriptSig and 1 in a
// witness; with nothing tallied the result is 0.
int64_t SignatureWeights::GetAllowance() const
{
    return MAX_ECDSA_SIGNATURE_SIZE * m_sigs_count - m_sigs_weight;
}

// Passes the check on to the wrapped checker and returns its verdict unchanged, so script
// evaluation runs as it would without the tally. Only valid signatures are counted: a failed
// attempt, such as a multisig signature tried against the wrong key, would otherwise be counted
// again for each key.
bool SignatureWeightChecker::CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                                                 const CScript& script_code, SigVersion sigversion, SighashRules rules) const
{
    const bool valid{m_checker.CheckECDSASignature(sig, pubkey, script_code, sigversion, rules)};
    if (valid) m_weights.AddSigWeight(sig.size(), sigversion);
    return valid;
}

bool SignatureWeightChecker::CheckUnifiedWitnessSpend(std::span<const unsigned char> program,
                                                      const std::vector<std::vector<unsigned char>>& witness) const
{
    // A witness key-hash spend is decided whole by the wrapped checker, so its signature never passes
    // through CheckECDSASignature: check it here under the rules it was made with, so that a re-signed,
    // longer signature is paid for.
    if (program.size() == WITNESS_V0_KEYHASH_SIZE && witness.size() == 2) {
        // The result is dropped because the call is made for its tally alone; the verdict on the
        // spend comes from the wrapped checker below.
        CheckECDSASignature(witness[0], witness[1], CScript{}, SigVersion::WITNESS_V0, SighashRules::ALLOW_UNIFIED);
    }
    return m_checker.CheckUnifiedWitnessSpend(program, witness);
}

namespace {

// Adds an unsigned size to a signed weight, and throws instead of wrapping. The range test must
// come before the cast: a b of 2^63 would turn negative and make the weight smaller.
int64_t CheckedWeightAdd(int64_t a, uint64_t b)
{
    if (b > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) ThrowArithOutOfBounds();
    const auto sum{CheckedAdd(a, static_cast<int64_t>(b))};
    if (!sum) ThrowArithOutOfBounds();
    return *sum;
}

} // namespace

// Weighs an input as it stands, without room for longer signatures. An empty scriptSig gives 36 +
// 4 + 1 = 41 bytes, or 164 units; a witness of 71 and 33 bytes adds 1 for the item count, 72 and
// 34, which makes 271. The sizes may come from a caller, so every sum that includes one is checked
// for overflow.
int64_t ExternalInputBaseWeight(uint64_t script_sig_size, std::span<const uint64_t> witness_item_sizes)
{
    // Outpoint (32 + 4 bytes), scriptSig with its length, sequence.
    int64_t stripped{CheckedWeightAdd(36 + 4 + GetSizeOfCompactSize(script_sig_size), script_sig_size)};
    const auto scaled{CheckedMul(stripped, int64_t{WITNESS_SCALE_FACTOR})};
    if (!scaled) ThrowArithOutOfBounds();
    // The item count is added even for an empty witness, where it takes one byte. It is added
    // after the scaling because witness bytes count once, not four times.
    int64_t weight{CheckedWeightAdd(*scaled, GetSizeOfCompactSize(witness_item_sizes.size()))};
    for (const uint64_t item : witness_item_sizes) {
        weight = CheckedWeightAdd(weight, GetSizeOfCompactSize(item));
        weight = CheckedWeightAdd(weight, item);
    }
    return weight;
}

// Estimates what an input signed by someone else will weigh when it is signed again: its present
// weight plus the allowance for longer signatures, found by running its scripts with a counting
// checker. An input of 271 units whose one witness signature is a byte under the maximum gives
// 272. An index past the inputs makes at() throw std::out_of_range.
int64_t EstimateExternalInputWeight(const CTransaction& tx, unsigned int index, const CTxOut& coin,
                                    const PrecomputedTransactionData& precomputed)
{
    const CTxIn& input{tx.vin.at(index)};
    std::vector<uint64_t> item_sizes;
    item_sizes.reserve(input.scriptWitness.stack.size());
    for (const auto& item : input.scriptWitness.stack) item_sizes.push_back(item.size());
    const int64_t base_weight{ExternalInputBaseWeight(input.scriptSig.size(), item_sizes)};

    // The checker only refers to weights and tx_checker, and the verification below fills weights,
    // so the allowance is read after it.
    SignatureWeights weights;
    const TransactionSignatureChecker tx_checker{&tx, index, coin.nValue, precomputed, MissingDataBehavior::REJECT};
    const SignatureWeightChecker checker{weights, tx_checker};
    // Only the tally matters: signatures checked before a failure still count.
    VerifyScript(input.scriptSig, coin.scriptPubKey, &input.scriptWitness, STANDARD_SCRIPT_VERIFY_FLAGS, checker);

    const auto estimate{CheckedAdd(base_weight, weights.GetAllowance())};
    if (!estimate) ThrowArithOutOfBounds();
    return *estimate;
}

// Runs the tests in order and stops at the first that fails, so at most one message is added to
// errors. It is called when a replacement is built, again when it is committed, and by CanBump.
BumpStatus CheckBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx, bool require_mine, std::vector<bilingual_str>& errors)
{
    AssertLockHeld(wallet.cs_wallet);
    if (wallet.HasWalletSpend(wtx.m_tx)) {
        errors.push_back(Untranslated("Transaction has descendants in the wallet"));
        return BumpStatus::PARAMETER_ERROR;
    }
    if (wallet.chain().hasDescendantsInMempool(wtx.GetHash())) {
        errors.push_back(Untranslated("Transaction has descendants in the mempool"));
        return BumpStatus::PARAMETER_ERROR;
    }
    // Depth 0 means unconfirmed. A positive depth is a mined transaction and a negative one a
    // conflict with a mined transaction; neither can be replaced.
    if (wallet.GetTxDepthInMainChain(wtx) != 0) {
        errors.push_back(Untranslated("Transaction has been mined, or is conflicted with a mined transaction"));
        return BumpStatus::WALLET_ERROR;
    }
    // CommitBumpTransaction has this entry set through MarkReplaced. It keeps a transaction from
    // being bumped twice: the next bump has to start from the latest replacement.
    if (const auto it{wtx.mapValue.find("replaced_by_txid")}; it != wtx.mapValue.end()) {
        errors.push_back(Untranslated(strprintf("Cannot bump transaction %s which was already bumped by transaction %s",
                                                wtx.GetHash().ToString(), it->second)));
        return BumpStatus::WALLET_ERROR;
    }
    if (require_mine) {
        // A legacy wallet with private keys disabled holds its coins as watch-only, so asking for
        // spendable inputs would turn down all of its transactions.
        const isminefilter filter = (wallet.GetLegacyScriptPubKeyMan() && wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)
                                      ? ISMINE_WATCH_ONLY
                                      : ISMINE_SPENDABLE);
        if (!AllInputsMine(wallet, *wtx.m_tx, filter)) {
            errors.push_back(Untranslated("Transaction contains inputs that don't belong to this wallet"));
            return BumpStatus::WALLET_ERROR;
        }
    }
    return BumpStatus::OK;
}

// Answers the question without building anything. Inputs must belong to the wallet here, the
// reason for a refusal is dropped, and an unknown txid gives false.
bool CanBump(const CWallet& wallet, const uint256& txid)
{
    LOCK(wallet.cs_wallet);
    const CWalletTx* wtx{wallet.GetWalletTx(Txid::FromUint256(txid))};
    if (wtx == nullptr) return false;
    std::vector<bilingual_str> errors_dummy;
    return CheckBumpPreconditions(wallet, *wtx, /*require_mine=*/true, errors_dummy) == BumpStatus::OK;
}

// Picks the rate when the caller gave none: the old rate plus one unit plus the larger of the
// node's and the wallet's increments, but never below the wallet's usual minimum for this
// coin_control.
CFeeRate EstimateBumpFeeRate(const CWallet& wallet, const CWalletTx& wtx, CAmount old_fee, const CCoinControl& coin_control)
{
    AssertLockHeld(wallet.cs_wallet);
    const int64_t old_vsize{VirtualSizeFromWeight(GetTransactionWeight(*wtx.m_tx), 0, 0)};
    const CFeeRate old_rate{old_fee, static_cast<uint32_t>(old_vsize)};
    const CAmount incremental{std::max(wallet.chain().relayIncrementalFee().GetFeePerK(), WALLET_INCREMENTAL_RELAY_FEE)};
    // The extra unit makes up for the rounding of the old rate. A fee of 1999 for 300 vbytes is
    // 6663.33 per 1000, kept as 6663; with an increment of 1000 the result is 6663 + 1 + 1000 =
    // 7664. The additions stop at the largest amount instead of overflowing.
    const CFeeRate bumped{SaturatingAdd(SaturatingAdd(old_rate.GetFeePerK(), CAmount{1}), incremental)};
    return std::max(bumped, GetMinimumFeeRate(wallet, coin_control, /*fee_calc=*/nullptr));
}

namespace {

/**
 * Checks a caller's rate for the replacement: the mempool floor, the ancestors' bump fee, the old
 * fee plus the incremental fee, the required fee and -maxtxfee, in that order. temp_tx is the old
 * transaction stripped of its signatures and paying the new outputs.
 */
BumpStatus CheckBumpFeeRate(const CWallet& wallet, const CMutableTransaction& temp_tx, const CFeeRate& rate, CAmount old_fee,
                            const CCoinControl& coin_control, std::vector<bilingual_str>& errors)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // The signatures have been stripped, so the size is the largest the wallet expects after
    // signing. The fees below are all worked out for that size.
    const TxSize size{CalculateMaximumSignedTxSize(CTransaction{temp_tx}, wallet, &coin_control)};
    // An input that cannot be sized is reported by the build itself ("Not solvable pre-selected input").
    if (size.vsize < 0) return BumpStatus::OK;
    const auto max_tx_size{static_cast<uint32_t>(size.vsize)};

    interfaces::Chain& chain{wallet.chain()};
    const CFeeRate mempool_min{chain.mempoolMinFee()};
    if (rate < mempool_min) {
        errors.push_back(Untranslated(strprintf("New fee rate (%s) is lower than the minimum fee rate (%s) to get into the mempool -- ",
                                                FormatAmount(rate.GetFeePerK()), FormatAmount(mempool_min.GetFeePerK()))));
        return BumpStatus::WALLET_ERROR;
    }

    std::vector<COutPoint> outpoints;
    outpoints.reserve(temp_tx.vin.size());
    for (const CTxIn& input : temp_tx.vin) outpoints.push_back(input.prevout);
    // This is the extra fee that lifts unconfirmed ancestors of the inputs to the wanted rate. It
    // is asked for all inputs together, so that an ancestor they share is not paid for twice.
    const std::optional<CAmount> combined_bump_fee{chain.calculateCombinedBumpFee(outpoints, rate)};
    if (!combined_bump_fee) {
        errors.push_back(Untranslated("Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of unconfirmed transactions."));
        return BumpStatus::WALLET_ERROR;
    }

    // At a rate of 10000 per 1000 vbytes, 200 vbytes cost 2000, and a bump fee of 300 makes 2300.
    // With an old fee of 1500 and an increment of 1000 per 1000 vbytes, the least accepted total
    // is 1500 + 200 = 1700, so this rate passes.
    const CAmount new_total_fee{SaturatingAdd(rate.FeeFor(max_tx_size), *combined_bump_fee)};
    const CAmount incremental_fee{chain.relayIncrementalFee().FeeFor(max_tx_size)};
    const CAmount min_total_fee{SaturatingAdd(old_fee, incremental_fee)};
    if (new_total_fee < min_total_fee) {
        errors.push_back(Untranslated(strprintf("Insufficient total fee %s, must be at least %s (oldFee %s + incrementalFee %s)",
                                                FormatAmount(new_total_fee), FormatAmount(min_total_fee), FormatAmount(old_fee),
                                                FormatAmount(incremental_fee))));
        return BumpStatus::PARAMETER_ERROR;
    }

    const CAmount required_fee{GetRequiredFee(wallet, max_tx_size)};
    if (new_total_fee < required_fee) {
        errors.push_back(Untranslated(strprintf("Insufficient total fee (cannot be less than required fee %s)", FormatAmount(required_fee))));
        return BumpStatus::PARAMETER_ERROR;
    }

    const CAmount max_tx_fee{wallet.m_default_max_tx_fee};
    if (new_total_fee > max_tx_fee) {
        errors.push_back(Untranslated(strprintf("Specified or calculated fee %s is too high (cannot be higher than -maxtxfee %s)",
                                                FormatAmount(new_total_fee), FormatAmount(max_tx_fee))));
        return BumpStatus::WALLET_ERROR;
    }
    return BumpStatus::OK;
}

/**
 * Preselects every input of old_tx in coin_control, recording the spent output of each input the
 * wallet does not own (an external input) with its estimated signed weight. input_value receives
 * the spent value, spent_outputs the spent outputs in input order.
 */
BumpStatus PreselectOldInputs(const CWallet& wallet, const CTransaction& old_tx, CCoinControl& coin_control,
                              std::vector<bilingual_str>& errors, CAmount& input_value, std::vector<CTxOut>& spent_outputs)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // The coins the old transaction spends, from the pool or the UTXO set.
    std::map<COutPoint, Coin> coins;
    // The map goes out with an empty coin for each outpoint, and findCoins fills in those it
    // finds. One it does not find still reads as spent in the loop below.
    for (const CTxIn& input : old_tx.vin) coins.emplace(input.prevout, Coin{});
    wallet.chain().findCoins(coins);
    input_value = 0;
    spent_outputs.clear();
    spent_outputs.reserve(old_tx.vin.size());
    for (const CTxIn& input : old_tx.vin) {
        const auto it{coins.find(input.prevout)};
        if (it == coins.end() || it->second.IsSpent()) {
            errors.push_back(Untranslated(strprintf("%s:%u is already spent", input.prevout.hash.GetHex(), input.prevout.n)));
            return BumpStatus::OTHER_ERROR;
        }
        const CTxOut& spent{it->second.out};
        PreselectedInput& preset{coin_control.Select(input.prevout)};
        // Attaching the spent output is what marks the input as external, which the weight loop
        // below relies on to pick out its inputs.
        if (wallet.IsMine(input.prevout) == ISMINE_NO) preset.SetTxOut(spent);
        input_value += spent.nValue;
        spent_outputs.push_back(spent);
    }

    // Inputs the wallet cannot sign are sized from how they were signed in the old transaction.
    PrecomputedTransactionData precomputed;
    // The signature data needs the spent outputs of all inputs, so no weight can be estimated
    // before the first loop has finished. A copy is handed over because spent_outputs is read
    // again below and by the caller.
    precomputed.Init(old_tx, std::vector<CTxOut>{spent_outputs}, /*force=*/true);
    for (unsigned int i = 0; i < old_tx.vin.size(); ++i) {
        const COutPoint& outpoint{old_tx.vin[i].prevout};
        if (!coin_control.IsExternalSelected(outpoint)) continue;
        coin_control.SetInputWeight(outpoint, EstimateExternalInputWeight(old_tx, i, spent_outputs[i], precomputed));
    }
    return BumpStatus::OK;
}

/**
 * The payments of the replacement: the output that is change, recognised by original_change_index or
 * by ownership, becomes coin_control's change destination; every other output is paid again as it
 * is. new_output_value receives the value of all outputs, change included.
 */
std::vector<CRecipient> RecipientsOf(const CWallet& wallet, const std::vector<CTxOut>& pay_outputs,
                                     std::optional<uint32_t> original_change_index, CCoinControl& coin_control, CAmount& new_output_value)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    std::vector<CRecipient> recipients;
    new_output_value = 0;
    for (size_t i = 0; i < pay_outputs.size(); ++i) {
        const CTxOut& out{pay_outputs[i]};
        CTxDestination destination{CNoDestination{}};
        ExtractDestination(out.scriptPubKey, destination);
        // A given index overrides ownership completely: with index 1, output 0 is paid again even
        // if it looks like change. An index past the outputs would match nothing, and
        // CreateBumpTransaction turns it down beforehand.
        const bool is_change{original_change_index.has_value() ? *original_change_index == i : OutputIsChange(wallet, out)};
        if (is_change) {
            // Change becomes a destination without an amount, since its value is worked out afresh
            // when the new fee is known. If several outputs count as change, the destination of
            // the last one is kept.
            coin_control.m_change_destination = destination;
        } else {
            recipients.push_back(CRecipient{destination, out.nValue, /*subtract_fee_from_amount=*/false});
        }
        new_output_value += out.nValue;
    }
    return recipients;
}

} // namespace

// Builds the unsigned replacement: the old inputs are preselected, the old outputs or the caller's
// become payments and change, a rate is checked or chosen, and coin selection does the rest.
// SignBumpTransaction and CommitBumpTransaction follow. new_fee and mtx are written only on
// success, while old_fee may already be set when a later step fails.
BumpStatus CreateBumpTransaction(CWallet& wallet, const uint256& txid, const CCoinControl& coin_control,
                                 std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                                 CMutableTransaction& mtx, bool require_mine, const std::vector<CTxOut>& outputs,
                                 std::optional<uint32_t> original_change_index)
{
    if (!outputs.empty() && original_change_index.has_value()) {
        errors.push_back(Untranslated("The options 'outputs' and 'original_change_index' are incompatible. You can only either specify a new set of outputs, or designate a change output to be recycled."));
        return BumpStatus::PARAMETER_ERROR;
    }

    // The selections, weights, change destination and rate are all set on this copy, so the
    // caller's coin_control stays as it was.
    CCoinControl new_coin_control(coin_control);
    LOCK(wallet.cs_wallet);
    errors.clear();

    const CWalletTx* wtx{wallet.GetWalletTx(Txid::FromUint256(txid))};
    if (wtx == nullptr) {
        errors.push_back(Untranslated("Invalid or non-wallet transaction id"));
        return BumpStatus::UNKNOWN_TRANSACTION;
    }
    const CTransaction& old_tx{*wtx->m_tx};

    if (original_change_index.has_value() && *original_change_index >= old_tx.vout.size()) {
        errors.push_back(Untranslated("Change position is out of range"));
        return BumpStatus::PARAMETER_ERROR;
    }

    CAmount input_value{0};
    std::vector<CTxOut> spent_outputs;
    // This runs before the preconditions, so an input that is gone is reported as already spent
    // even when one of the later tests would fail as well.
    if (const BumpStatus status{PreselectOldInputs(wallet, old_tx, new_coin_control, errors, input_value, spent_outputs)};
        status != BumpStatus::OK) {
        return status;
    }

    if (const BumpStatus status{CheckBumpPreconditions(wallet, *wtx, require_mine, errors)}; status != BumpStatus::OK) {
        return status;
    }

    CAmount old_output_value{0};
    for (const CTxOut& out : old_tx.vout) old_output_value += out.nValue;
    // Inputs of 100000 and outputs of 98000 give an old fee of 2000. The inputs were all found
    // above, so the sum is complete.
    old_fee = input_value - old_output_value;

    const std::vector<CTxOut>& pay_outputs{outputs.empty() ? old_tx.vout : outputs};
    CAmount new_output_value{0};
    std::vector<CRecipient> recipients{RecipientsOf(wallet, pay_outputs, original_change_index, new_coin_control, new_output_value)};

    if (recipients.empty()) {
        // With no output to pay and no change destination, whether found among the outputs or
        // given by the caller, there is nowhere to send the funds.
        if (std::holds_alternative<CNoDestination>(new_coin_control.m_change_destination)) {
            errors.push_back(Untranslated("Unable to create transaction. Transaction must have at least one recipient"));
            return BumpStatus::PARAMETER_ERROR;
        }
        // Only change: pay it alone, the new fee taken from it. With the old outputs it is paid the whole
        // input value: paid only their value, it would leave the old fee over as excess, which coin
        // selection pays to a second, new change output once that is large enough.
        const CAmount value{outputs.empty() ? input_value : new_output_value};
        // For inputs of 100000 and an old output of 98000, the recipient is entered with 100000,
        // and a new fee of 3000 leaves it 97000.
        recipients.push_back(CRecipient{new_coin_control.m_change_destination, value, /*subtract_fee_from_amount=*/true});
        // The address is now the recipient, so it is cleared as change destination; otherwise any
        // further change would go to the same address.
        new_coin_control.m_change_destination = CNoDestination{};
    }

    // A caller's rate is tested and then used as given, never raised. A missing one is filled in
    // by the estimate, which does not pass through CheckBumpFeeRate.
    if (new_coin_control.m_fee_rate) {
        CMutableTransaction temp_mtx{old_tx};
        for (CTxIn& input : temp_mtx.vin) {
            // The old signatures must go before the size is computed, because the transaction will
            // be signed afresh over its new outputs.
            input.scriptSig.clear();
            input.scriptWitness.SetNull();
        }
        temp_mtx.vout = pay_outputs;
        const BumpStatus status{CheckBumpFeeRate(wallet, temp_mtx, *new_coin_control.m_fee_rate, old_fee, new_coin_control, errors)};
        if (status != BumpStatus::OK) return status;
    } else {
        new_coin_control.m_fee_rate = EstimateBumpFeeRate(wallet, *wtx, old_fee, new_coin_control);
    }

    // Every old input again, in order; more may be added, but only confirmed ones.
    for (const CTxIn& input : old_tx.vin) new_coin_control.Select(input.prevout);
    new_coin_control.m_add_inputs = true;
    new_coin_control.m_min_conf = 1;

    auto created{CreateTransaction(wallet, recipients, /*change_pos=*/std::nullopt, new_coin_control, /*sign=*/false)};
    if (!created) {
        errors.push_back(Untranslated("Unable to create transaction.") + Untranslated(" ") + util::ErrorString(created));
        return BumpStatus::WALLET_ERROR;
    }

    new_fee = created->fee;
    mtx = CMutableTransaction{*created->tx};
    return BumpStatus::OK;
}

// Wallets with their own keys sign directly, the others go through a PSVT. signer_error is written
// only when the signing pass reports an error, so a false result with it untouched means that
// signing failed in another way or remained incomplete.
bool SignBumpTransaction(CWallet& wallet, CMutableTransaction& mtx, std::optional<common::PSVTError>* signer_error)
{
    LOCK(wallet.cs_wallet);
    if (!wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) return wallet.SignTransaction(mtx);

    // First gather what the signer needs (key origins), then let it sign.
    PartiallySignedTransaction psvt{mtx};
    bool complete{false};
    (void)wallet.FillPSVT(psvt, complete, SIGHASH_ALL, /*sign=*/false, /*vep32derivs=*/true, /*n_signed=*/nullptr, /*finalize=*/true);
    if (const std::optional<common::PSVTError> error{wallet.FillPSVT(psvt, complete, SIGHASH_ALL, /*sign=*/true, /*vep32derivs=*/false,
                                                                     /*n_signed=*/nullptr, /*finalize=*/true)}) {
        if (signer_error) *signer_error = error;
        return false;
    }
    // The complete flag is not consulted: success depends on whether a final transaction can be
    // extracted from the PSVT.
    return FinalizeAndExtractPSVT(psvt, mtx);
}

// Records and broadcasts the signed replacement, then marks the old transaction as replaced. OK
// means that the replacement was handed to the wallet, and errors may still hold a broadcast or
// marking failure, so callers have to look at both.
BumpStatus CommitBumpTransaction(CWallet& wallet, const uint256& txid, CMutableTransaction&& mtx,
                                 std::vector<bilingual_str>& errors, uint256& bumped_txid)
{
    LOCK(wallet.cs_wallet);
    // Errors left over from an earlier step block the commit, so the caller must pass the list in
    // empty.
    if (!errors.empty()) return BumpStatus::OTHER_ERROR;

    const Txid old_txid{Txid::FromUint256(txid)};
    const CWalletTx* old_wtx{old_txid.IsNull() ? nullptr : wallet.GetWalletTx(old_txid)};
    if (old_wtx == nullptr) {
        errors.push_back(Untranslated("Invalid or non-wallet transaction id"));
        return BumpStatus::OTHER_ERROR;
    }

    // The lock was released since the replacement was built: check again.
    if (const BumpStatus status{CheckBumpPreconditions(wallet, *old_wtx, /*require_mine=*/false, errors)}; status != BumpStatus::OK) {
        return status;
    }

    // Only from here on is the caller's mtx consumed; the earlier returns leave it intact.
    CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    std::map<std::string, std::string> map_value{old_wtx->mapValue};
    // The other entries carry over from the old transaction, while this one is overwritten. When A
    // is replaced by B and B by C, C names B and not A.
    map_value["replaces_txid"] = old_wtx->GetHash().ToString();
    std::vector<std::pair<std::string, std::string>> order_form{old_wtx->vOrderForm};

    bilingual_str broadcast_error;
    wallet.CommitTransaction(tx, std::move(map_value), std::move(order_form), &broadcast_error);
    // A failed broadcast does not end the call: the old transaction must still be marked, or it
    // could be bumped a second time.
    if (!broadcast_error.empty()) errors.push_back(broadcast_error);

    bumped_txid = tx->GetHash().ToUint256();
    // The watch is set up before MarkReplaced so that it is in place when that call writes to the
    // database.
    const WriteFailureWatch watch{wallet.GetDatabase()};
    if (!wallet.MarkReplaced(old_txid, tx->GetHash())) {
        errors.push_back(Untranslated("Created new bumpfee transaction but could not mark the original transaction as replaced: " +
                                      watch.FailureText(wallet.GetDisplayName())));
    }
    return BumpStatus::OK;
}

} // namespace wallet::feebumper
