// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/psvt.h>

#include <coins.h>
#include <consensus/tx_verify.h>
#include <policy/datacarrier.h>
#include <policy/policy.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <serialize.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace node {
namespace {

/** Largest script a spent output may have and still be spendable. */
constexpr size_t MAX_SPENDABLE_SCRIPT_SIZE{10000};

PSVTAnalysis Invalid(std::string message)
{
    PSVTAnalysis result;
    result.error = std::move(message);
    return result;
}

bool Unspendable(const CScript& script)
{
    return !script.empty() && (script[0] == OP_RETURN || script.size() > MAX_SPENDABLE_SCRIPT_SIZE);
}

/** Sum of the output amounts, or -1 when one of them or a running sum leaves the money range. */
CAmount OutputSum(const CMutableTransaction& tx)
{
    CAmount sum{0};
    for (const CTxOut& out : tx.vout) {
        if (!MoneyRange(sum) || !MoneyRange(out.nValue) || !MoneyRange(sum + out.nValue)) {
            sum = -1;
        } else {
            sum += out.nValue;
        }
    }
    return sum;
}

/**
 * The virtual size the transaction will have once every input is finished, placeholders standing in
 * for the signatures still missing; none when an input cannot be finished.
 */
std::optional<size_t> EstimateVirtualSize(PartiallySignedTransaction& psvt, const PrecomputedTransactionData& txdata)
{
    CMutableTransaction mtx = *psvt.tx;
    CCoinsView empty_view;
    CCoinsViewCache view(&empty_view);
    for (size_t i = 0; i < mtx.vin.size(); ++i) {
        const int index = static_cast<int>(i);
        if (!PSVTInputSignedAndVerified(psvt, static_cast<unsigned int>(i), &txdata) &&
            !SignPSVTInput(EmptySigningProvider, psvt, index, nullptr, SIGHASH_ALL, nullptr, /*finalize=*/true)) {
            return std::nullopt;
        }
        CTxOut utxo;
        if (!psvt.GetInputUTXO(utxo, index)) return std::nullopt;
        mtx.vin[i].scriptSig = psvt.inputs[i].final_scriptSig;
        mtx.vin[i].scriptWitness = psvt.inputs[i].final_scriptwitness;
        view.AddCoin(mtx.vin[i].prevout, Coin(utxo, 1, false), /*possible_overwrite=*/true);
    }
    const CTransaction tx{mtx};
    const int64_t sigop_cost = GetTransactionSigOpCost(tx, view, STANDARD_SCRIPT_VERIFY_FLAGS);
    int64_t weight;
    if (__builtin_add_overflow(GetTransactionWeight(tx), int64_t{DataCarrierExtraWeight(tx, view, g_weight_per_data_byte)}, &weight)) {
        ThrowArithOutOfBounds();
    }
    return static_cast<size_t>(VirtualSizeFromWeight(weight, sigop_cost, g_bytes_per_sigop));
}

} // namespace

PSVTAnalysis AnalyzePSVT(PartiallySignedTransaction psvt)
{
    const CMutableTransaction& tx = *Assert(psvt.tx);
    PSVTAnalysis result;
    result.inputs.resize(tx.vin.size());
    const PrecomputedTransactionData txdata = PrecomputePSVTData(psvt);

    CAmount in_amount{0};
    bool calc_fee{true};
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        PSVTInputAnalysis& input = result.inputs[i];
        const PSVTInput& record = psvt.inputs[i];
        input.next = PSVTRole::EXTRACTOR;

        CTxOut utxo;
        const bool found = psvt.GetInputUTXO(utxo, static_cast<int>(i));
        if (found) {
            if (!MoneyRange(utxo.nValue) || !MoneyRange(in_amount + utxo.nValue)) {
                return Invalid(strprintf("PSVT is not valid. Input %u has invalid value", i));
            }
            in_amount += utxo.nValue;
            input.has_utxo = true;
        } else {
            // A previous transaction whose txid does not match is merely not the right one yet.
            if (record.non_witness_utxo && tx.vin[i].prevout.n >= record.non_witness_utxo->vout.size()) {
                return Invalid(strprintf("PSVT is not valid. Input %u specifies invalid prevout", i));
            }
            input.has_utxo = false;
            input.is_final = false;
            input.next = PSVTRole::UPDATER;
            calc_fee = false;
        }
        if (found && Unspendable(utxo.scriptPubKey)) {
            return Invalid(strprintf("PSVT is not valid. Input %u spends unspendable output", i));
        }

        if (PSVTInputSignedAndVerified(psvt, static_cast<unsigned int>(i), &txdata)) {
            input.is_final = true;
            continue;
        }
        input.is_final = false;
        SignatureData outdata;
        // Completes the input in this copy when everything it needs is already present.
        if (SignPSVTInput(EmptySigningProvider, psvt, static_cast<int>(i), &txdata, SIGHASH_ALL, &outdata, /*finalize=*/true)) {
            input.next = PSVTRole::FINALIZER;
            continue;
        }
        input.missing_pubkeys = outdata.missing_pubkey_ids;
        input.missing_redeem_script = outdata.missing_redeem_script_id;
        input.missing_witness_script = outdata.missing_witness_script_hash;
        input.missing_sigs = outdata.missing_sig_ids;
        const bool only_signatures = outdata.missing_pubkey_ids.empty() && outdata.missing_redeem_script_id.IsNull() &&
                                     outdata.missing_witness_script_hash.IsNull() && !outdata.missing_sig_ids.empty();
        input.next = only_signatures ? PSVTRole::SIGNER : PSVTRole::UPDATER;
    }

    result.next = PSVTRole::EXTRACTOR;
    for (const PSVTInputAnalysis& input : result.inputs) result.next = std::min(result.next, input.next);
    if (!result.inputs.empty()) Assert(result.next > PSVTRole::CREATOR);

    if (!calc_fee) return result;

    const CAmount out_amount = OutputSum(tx);
    if (!MoneyRange(out_amount)) return Invalid("PSVT is not valid. Output amount invalid");
    result.fee = in_amount - out_amount;

    if (const std::optional<size_t> vsize = EstimateVirtualSize(psvt, txdata)) {
        result.estimated_vsize = *vsize;
        result.estimated_feerate = CFeeRate(*result.fee, static_cast<uint32_t>(*vsize));
    }
    return result;
}

} // namespace node
