// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/spend.h>

#include <common/messages.h>
#include <policy/feerate.h>
#include <policy/replaceability.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <sync.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/feebumper.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

//! The node's default incremental relay rate (token per 1000 vB), quoted in the fee_rate help; the
//! wallet layer does not see the node's policy headers.
constexpr CAmount BUMP_HELP_INCREMENTAL_RELAY_FEE{1000};

std::string BumpFeeRateWarning()
{
    return "WARNING: before version 0.21, fee_rate was in " + CURRENCY_UNIT_NAME + "/kvB. As of 0.21, fee_rate is in " +
           CURRENCY_ATOM_NAME + "/vB.";
}

/** The RPC error code of a failing fee bumper status. */
RPCErrorCode BumpStatusErrorCode(feebumper::BumpStatus status)
{
    switch (status) {
    case feebumper::BumpStatus::UNKNOWN_TRANSACTION: return RPC_INVALID_ADDRESS_OR_KEY;
    case feebumper::BumpStatus::REQUEST_ERROR: return RPC_INVALID_REQUEST;
    case feebumper::BumpStatus::PARAMETER_ERROR: return RPC_INVALID_PARAMETER;
    case feebumper::BumpStatus::WALLET_ERROR: return RPC_WALLET_ERROR;
    default: return RPC_MISC_ERROR;
    }
}

/** The first message of a failed bump (the bumper always leaves one; an empty text if not). */
std::string FirstBumpError(const std::vector<bilingual_str>& errors)
{
    return errors.empty() ? std::string{} : errors.front().original;
}

/** The option keys of a bump and the JSON kind each must have, tested in this (byte) order. */
const std::map<std::string, UniValueType>& BumpOptionKinds()
{
    static const std::map<std::string, UniValueType> kinds{
        {"confTarget", UniValueType(UniValue::VNUM)},
        {"conf_target", UniValueType(UniValue::VNUM)},
        {"estimate_mode", UniValueType(UniValue::VSTR)},
        {"fee_rate", UniValueType()},
        {"original_change_index", UniValueType(UniValue::VNUM)},
        {"outputs", UniValueType()},
        {"replaceable", UniValueType(UniValue::VBOOL)},
        {"require_replacable", UniValueType(UniValue::VBOOL)},
    };
    return kinds;
}

/** What the options of one bump request ask for. */
struct BumpRequest {
    CCoinControl coin_control;
    std::vector<CTxOut> outputs;
    std::optional<uint32_t> original_change_index;
    bool require_replaceable{true};
};

BumpRequest ReadBumpOptions(const CWallet& wallet, const UniValue& options)
{
    BumpRequest req;
    req.coin_control.m_include_watching = wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    req.coin_control.m_replaceable = true;
    if (options.isNull()) return req;

    CheckJsonObjectTypes(options, BumpOptionKinds(), /*allow_null=*/true, /*strict=*/true);
    if (options.exists("confTarget") && options.exists("conf_target")) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                               "confTarget and conf_target options should not both be set. Use conf_target (confTarget is deprecated).");
    }
    const UniValue conf_target{options.exists("confTarget") ? options["confTarget"] : options["conf_target"]};
    if (options.exists("replaceable")) req.coin_control.m_replaceable = options["replaceable"].get_bool();
    ApplyFeeEstimateArgs(wallet, req.coin_control, conf_target, options["estimate_mode"], options["fee_rate"],
                         /*override_fee_floor=*/false);

    if (options.exists("outputs") && !options["outputs"].isNull()) {
        const UniValue& outputs{options["outputs"]};
        if (outputs.isArray() && outputs.empty()) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, output argument cannot be an empty array");
        }
        CMutableTransaction scratch;
        AddJsonOutputs(scratch, outputs);
        for (const CTxOut& out : scratch.vout) EnsurePayableOutput(out.scriptPubKey);
        req.outputs = std::move(scratch.vout);
    }
    if (options.exists("original_change_index")) {
        req.original_change_index = options["original_change_index"].int_value<uint32_t>();
    }
    if (options.exists("require_replacable")) req.require_replaceable = options["require_replacable"].get_bool();
    return req;
}

UniValue BumpFeeHandler(bool want_psvt, const JSONRPCRequest& request)
{
    const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
    CWallet& wallet{*pwallet};

    if (!want_psvt && wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) && !wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        throw MakeJsonRpcError(RPC_WALLET_ERROR,
                               "bumpfee is not available with wallets that have private keys disabled. Use psvtbumpfee instead.");
    }
    const uint256 txid{ParseHashValue(request.params[0], "txid")};
    const UniValue& options{request.params[1]};
    BumpRequest req{ReadBumpOptions(wallet, options)};

    wallet.BlockUntilSyncedToCurrentChain();
    LOCK(wallet.cs_wallet);

    // A transaction the wallet does not hold passes here; the bumper refuses it.
    if (req.require_replaceable) {
        const CWalletTx* wtx{wallet.GetWalletTx(Txid::FromUint256(txid))};
        if (wtx && !SignalsReplaceability(*wtx->m_tx)) {
            throw MakeJsonRpcError(RPC_WALLET_ERROR, "Transaction is not VEP 125 replaceable");
        }
    }
    // Both commands need an unlocked wallet, psvtbumpfee too although it signs nothing.
    EnsureWalletIsUnlocked(wallet);

    std::vector<bilingual_str> errors;
    CAmount old_fee{0};
    CAmount new_fee{0};
    CMutableTransaction mtx;
    const feebumper::BumpStatus created{feebumper::CreateBumpTransaction(wallet, txid, req.coin_control, errors, old_fee, new_fee,
                                                                         mtx, /*require_mine=*/!want_psvt, req.outputs,
                                                                         req.original_change_index)};
    if (created != feebumper::BumpStatus::OK) {
        throw MakeJsonRpcError(BumpStatusErrorCode(created), FirstBumpError(errors));
    }

    UniValue reply{UniValue::VOBJ};
    if (want_psvt) {
        PartiallySignedTransaction psvt{mtx};
        bool complete{false};
        const std::optional<common::PSVTError> err{wallet.FillPSVT(psvt, complete, /*sighash_type=*/0, /*sign=*/false,
                                                                   /*vep32derivs=*/true, /*n_signed=*/nullptr, /*finalize=*/true)};
        CHECK_NONFATAL(!err);
        CHECK_NONFATAL(!complete);
        reply.pushKV("psvt", EncodePsvtBase64(psvt));
    } else {
        std::optional<common::PSVTError> signer_error;
        if (!feebumper::SignBumpTransaction(wallet, mtx, &signer_error)) {
            // Not an incomplete signature: psvtbumpfee would only put the same request to the same signer.
            if (signer_error == common::PSVTError::SIGNER_OTHER_TRANSACTION) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, common::PSVTErrorString(*signer_error).original);
            }
            throw MakeJsonRpcError(RPC_WALLET_ERROR, wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)
                                                         ? "Transaction incomplete. Try psvtbumpfee instead."
                                                         : "Can't sign transaction.");
        }
        uint256 bumped_txid;
        if (feebumper::CommitBumpTransaction(wallet, txid, std::move(mtx), errors, bumped_txid) != feebumper::BumpStatus::OK) {
            throw MakeJsonRpcError(RPC_WALLET_ERROR, FirstBumpError(errors));
        }
        reply.pushKV("txid", bumped_txid.GetHex());
    }
    reply.pushKV("origfee", AmountToJson(old_fee));
    reply.pushKV("fee", AmountToJson(new_fee));
    UniValue error_texts{UniValue::VARR};
    for (const bilingual_str& error : errors) error_texts.push_back(error.original);
    reply.pushKV("errors", std::move(error_texts));
    return reply;
}

} // namespace

RPCHelpMan bumpfee_helper(std::string method_name)
{
    const bool want_psvt{method_name == "psvtbumpfee"};
    const std::string incremental_fee{CFeeRate{BUMP_HELP_INCREMENTAL_RELAY_FEE}.ToString(FeeEstimateMode::TOKEN_VB)};

    return RPCHelpMan{
        method_name,
        "Bumps the fee of a transaction T, replacing it with a new transaction B.\n" +
            std::string{want_psvt ? "Returns a PSVT instead of creating and signing a new transaction.\n" : ""} +
            "A transaction with the given txid must be in the wallet.\n"
            "The command will pay the additional fee by reducing change outputs or adding inputs when necessary.\n"
            "It may add a new change output if one does not already exist.\n"
            "All inputs in the original transaction will be included in the replacement transaction.\n"
            "The command will fail if the wallet or mempool contains a transaction that spends one of T's outputs.\n"
            "By default, the new fee will be calculated automatically using the estimatesmartfee RPC.\n"
            "The user can specify a confirmation target for estimatesmartfee.\n"
            "Alternatively, the user can specify a fee rate in " + CURRENCY_ATOM_NAME + "/vB for the new transaction.\n"
            "At a minimum, the new fee rate must be high enough to pay an additional new relay fee (incrementalfee\n"
            "returned by getnetworkinfo) to enter the node's mempool.\n"
            "* " + BumpFeeRateWarning() + " *\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The txid to be bumped"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks\n"},
                 {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
                  "\nSpecify a fee rate in " + CURRENCY_ATOM_NAME + "/vB instead of relying on the built-in fee estimator.\n"
                  "Must be at least " + incremental_fee + " higher than the current transaction fee rate.\n" +
                      BumpFeeRateWarning() + "\n"},
                 {"replaceable", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Whether the new transaction should be\n"
                  "marked VEP 125 replaceable. If true, the sequence numbers in the transaction will\n"
                  "be set to 0xfffffffd. If false, any input sequence numbers in the\n"
                  "transaction will be set to 0xfffffffe\n"
                  "so the new transaction will not be explicitly VEP 125 replaceable (though it may\n"
                  "still be replaceable in practice, for example if it has unconfirmed ancestors which\n"
                  "are replaceable).\n"},
                 {"require_replacable", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Fail (with an exception) if the target txid is not considered replacable (eg, VEP 125)."},
                 {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"},
                  "The fee estimate mode, must be one of (case insensitive):\n" +
                      common::FeeModesHelp("economical mode is used if the transaction is replaceable;\notherwise, conservative mode is used")},
                 {"outputs", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR},
                  "The outputs specified as key-value pairs.\n"
                  "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be duplicated.\n"
                  "At least one output of either type must be specified.\n"
                  "Cannot be provided if 'original_change_index' is specified.",
                  OutputsHelp(), RPCArgOpts{.no_type_check = true}},
                 {"original_change_index", RPCArg::Type::NUM, RPCArg::DefaultText{"not set, detect change automatically"},
                  "The 0-based index of the change output on the original transaction. "
                  "The indicated output will be recycled into the new change output on the bumped transaction. "
                  "The remainder after paying the recipients and fees will be sent to the output script of the "
                  "original change output. The change output's amount can increase if bumping the transaction "
                  "adds new inputs, otherwise it will decrease. Cannot be used in combination with the 'outputs' option."},
             },
             RPCArgOpts{.oneline_description = "options"}},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      want_psvt ? RPCResult{RPCResult::Type::STR, "psvt", "The base64-encoded unsigned PSVT of the new transaction."}
                                : RPCResult{RPCResult::Type::STR_HEX, "txid", "The id of the new transaction."},
                      {RPCResult::Type::AMOUNT, "origfee", "The fee of the replaced transaction."},
                      {RPCResult::Type::AMOUNT, "fee", "The fee of the new transaction."},
                      {RPCResult::Type::ARR, "errors", "Errors encountered during processing (may be empty).",
                       {
                           {RPCResult::Type::STR, "", ""},
                       }},
                  }}},
        "\nBump the fee, get the new transaction's " + std::string{want_psvt ? "psvt" : "txid"} + "\n" +
            CliHelpExample(method_name, "\"" + EXAMPLE_TXID + "\""),
        [want_psvt](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue { return BumpFeeHandler(want_psvt, request); }};
}

RPCHelpMan bumpfee() { return bumpfee_helper("bumpfee"); }
RPCHelpMan psvtbumpfee() { return bumpfee_helper("psvtbumpfee"); }

} // namespace wallet
