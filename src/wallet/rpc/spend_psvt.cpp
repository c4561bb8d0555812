// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The wallet's part in partially signed and raw transactions: funding a new PSVT, filling and signing
// one, and signing a raw transaction with the wallet's keys. None of them stores or broadcasts.

#include <wallet/rpc/spend.h>

#include <coins.h>
#include <common/messages.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <streams.h>
#include <sync.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/rpc/util.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <zozo_io.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

std::string EncodePsvtBase64(const PartiallySignedTransaction& psvt)
{
    DataStream stream;
    SerializePSVT(psvt, stream);
    return Base64Encode(std::span{stream});
}

namespace {

/** The options walletcreatefundedpsvt documents itself, in help order, before the shared ones. */
std::vector<RPCArg> CreateFundedPsvtOptionsHelp()
{
    std::vector<RPCArg> options{
        {"add_inputs", RPCArg::Type::BOOL, RPCArg::DefaultText{"false when \"inputs\" are specified, true otherwise"},
         "Automatically include coins from the wallet to cover the target amount."},
    };
    for (RPCArg& shared : CoinSelectionOptionsHelp()) options.push_back(std::move(shared));
    options.push_back({"includeWatching", RPCArg::Type::BOOL, RPCArg::DefaultText{"true for watch-only wallets, otherwise false"},
                       "Also select inputs which are watch only"});
    options.push_back({"lockUnspents", RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"});
    for (RPCArg& shared : FeeRateOptionsHelp()) options.push_back(std::move(shared));
    options.push_back(SubtractFeeFromOutputsHelp());
    options.push_back({"max_tx_weight", RPCArg::Type::NUM, RPCArg::Default{DEFAULT_MAX_TX_WEIGHT},
                       "The maximum acceptable transaction weight.\nTransaction building will fail if this can not be satisfied."});
    for (RPCArg& shared : FundingOptionsHelp()) options.push_back(std::move(shared));
    return options;
}

/** The flags and signature-hash type walletprocesspsvt signs with. */
struct ProcessPsvtSettings {
    bool sign{true};
    int sighash_type{0};
    bool vep32derivs{true};
    bool finalize{true};
};

/**
 * Reads argument 2 as the options object or, when it is absent, null or a boolean, as the legacy sign
 * flag followed by positional sighashtype, vep32derivs and finalize. The options are checked before
 * a third positional parameter is refused, so a bad option is reported first.
 */
ProcessPsvtSettings ReadProcessPsvtSettings(const RPCHelpMan& self, const JSONRPCRequest& request)
{
    ProcessPsvtSettings settings;
    const UniValue& second{request.params[1]};
    if (!second.isNull() && !second.isBool()) {
        const UniValue options{second};
        CheckJsonObjectTypes(options,
                             {
                                 {"sign", UniValueType(UniValue::VBOOL)},
                                 {"sighashtype", UniValueType(UniValue::VSTR)},
                                 {"vep32derivs", UniValueType(UniValue::VBOOL)},
                                 {"finalize", UniValueType(UniValue::VBOOL)},
                             },
                             /*allow_null=*/true, /*strict=*/true);
        // Presence decides: a null flag is the JSON type error of its boolean read.
        if (options.exists("sign")) settings.sign = options["sign"].get_bool();
        if (options.exists("vep32derivs")) settings.vep32derivs = options["vep32derivs"].get_bool();
        if (options.exists("finalize")) settings.finalize = options["finalize"].get_bool();
        if (options.exists("sighashtype")) settings.sighash_type = ParseSighashArg(options["sighashtype"]).value_or(0);
        // The flags come either in the object or positionally, never both.
        if (request.params.size() > 2) throw std::runtime_error(self.ToString());
        return settings;
    }
    if (!second.isNull()) settings.sign = second.get_bool();
    settings.sighash_type = ParseSighashArg(request.params[2]).value_or(0);
    if (!request.params[3].isNull()) settings.vep32derivs = request.params[3].get_bool();
    if (!request.params[4].isNull()) settings.finalize = request.params[4].get_bool();
    return settings;
}

} // namespace

RPCHelpMan walletcreatefundedpsvt()
{
    return RPCHelpMan{
        "walletcreatefundedpsvt",
        "\nCreates and funds a transaction in the Partially Signed Transaction format.\n"
        "Implements the Creator and Updater roles.\n"
        "All existing inputs must either have their previous output transaction be in the wallet\n"
        "or be in the UTXO set. Solving data must be provided for non-wallet inputs.\n",
        {
            {"inputs", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "Leave empty to add inputs automatically. See add_inputs option.",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                      {"sequence", RPCArg::Type::NUM,
                       RPCArg::DefaultText{"depends on the value of the 'locktime' and 'options.replaceable' arguments"},
                       "The sequence number"},
                      {"weight", RPCArg::Type::NUM, RPCArg::DefaultText{"Calculated from wallet and solving data"},
                       "The maximum weight for this input, including the weight of the outpoint and sequence number. "
                       "Note that signature sizes are not guaranteed to be consistent, so the maximum DER signatures size "
                       "of 73 bytes should be used when considering ECDSA signatures. "
                       "Remember to convert serialized sizes to weight units when necessary."},
                  }},
             }},
            {"outputs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             "The outputs specified as key-value pairs.\n"
             "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be duplicated.\n"
             "At least one output of either type must be specified.\n"
             "For compatibility reasons, a dictionary, which holds the key-value pairs directly, is also\n"
             "accepted as second parameter.",
             OutputsHelp(), RPCArgOpts{.no_type_check = true}},
            {"locktime", RPCArg::Type::NUM, RPCArg::DefaultText{"locktime close to block height to prevent fee sniping"},
             "Raw locktime. Non-0 value also locktime-activates inputs"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "", CreateFundedPsvtOptionsHelp(),
             RPCArgOpts{.oneline_description = "options"}},
            {"vep32derivs", RPCArg::Type::BOOL, RPCArg::Default{true}, "Include VEP 32 derivation paths for public keys if we know them"},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::STR, "psvt", "The resulting raw transaction (base64-encoded string)"},
                       {RPCResult::Type::AMOUNT, "fee", "Fee in " + CURRENCY_UNIT_NAME + " the resulting transaction pays"},
                       {RPCResult::Type::NUM, "changepos", "The position of the added change output, or -1"},
                   }}},
        "\nCreate a PSVT with automatically picked inputs that sends 0.5 " + CURRENCY_UNIT_NAME + " to an address and has a fee rate of 2 " +
            CURRENCY_ATOM_NAME + "/vB:\n" +
            CliHelpExample("walletcreatefundedpsvt",
                           "\"[]\" \"[{\\\"" + EXAMPLE_ADDRESS[0] + "\\\":0.5}]\" 0 \"{\\\"add_inputs\\\":true,\\\"fee_rate\\\":2}\"") +
            "\nCreate the same PSVT as the above one instead using named arguments:\n" +
            CliHelpExample("-named walletcreatefundedpsvt",
                           "outputs=\"[{\\\"" + EXAMPLE_ADDRESS[0] + "\\\":0.5}]\" add_inputs=true fee_rate=2"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            wallet.BlockUntilSyncedToCurrentChain();

            UniValue options{request.params[3].isNull() ? UniValue{UniValue::VOBJ} : request.params[3]};
            const UniValue& replaceable_value{options["replaceable"]};
            const bool replaceable{replaceable_value.isNull() ? wallet.m_signal_rbf : replaceable_value.get_bool()};

            const UniValue& inputs{request.params[0]};
            const UniValue& locktime{request.params[2]};
            CMutableTransaction raw_tx{BuildRawTransaction(inputs, request.params[1], locktime, replaceable)};
            const UniValue outputs{NormalizeOutputsParam(request.params[1])};
            const std::set<int> subtract_fee{ParseSubtractFeeFromOutputs(options["subtractFeeFromOutputs"], outputs.get_keys())};
            const std::vector<CRecipient> recipients{RecipientsFromOutputs(ParseJsonOutputs(outputs), subtract_fee)};

            CCoinControl coin_control;
            // Given inputs are all that is spent unless "add_inputs" says otherwise in the funding step.
            coin_control.m_add_inputs = raw_tx.vin.empty();
            ApplyInputWeights(inputs, options);
            raw_tx.vout.clear();
            const CreatedTransactionResult funded{
                FundTransaction(wallet, raw_tx, recipients, options, coin_control, /*override_fee_floor=*/true)};

            CMutableTransaction tx{*funded.tx};
            if (locktime.isNull()) ApplyAntiFeeSniping(wallet, tx);

            PartiallySignedTransaction psvt{tx};
            bool complete{true};
            const bool vep32derivs{request.params[4].isNull() || request.params[4].get_bool()};
            if (const std::optional<common::PSVTError> err{wallet.FillPSVT(psvt, complete, /*sighash_type=*/1, /*sign=*/false,
                                                                           vep32derivs, /*n_signed=*/nullptr, /*finalize=*/true)}) {
                throw MakePsvtErrorReply(*err);
            }

            UniValue reply{UniValue::VOBJ};
            reply.pushKV("psvt", EncodePsvtBase64(psvt));
            reply.pushKV("fee", AmountToJson(funded.fee));
            reply.pushKV("changepos", funded.change_pos ? static_cast<int>(*funded.change_pos) : -1);
            return reply;
        }};
}

RPCHelpMan walletprocesspsvt()
{
    return RPCHelpMan{
        "walletprocesspsvt",
        "\nUpdate a PSVT with input information from our wallet and then sign inputs\n"
        "that we can sign for." + UNLOCK_REQUIRED_HELP_TEXT,
        {
            {"psvt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction base64 string"},
            {"options|sign", {RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Type::BOOL}, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"sign", RPCArg::Type::BOOL, RPCArg::Default{true}, "Also sign the transaction when updating (requires wallet to be unlocked)",
                  RPCArgOpts{.also_positional = true}},
                 {"sighashtype", RPCArg::Type::STR, RPCArg::DefaultText{"DEFAULT for Taproot, ALL otherwise"}, PsvtSighashHelp(),
                  RPCArgOpts{.also_positional = true}},
                 {"vep32derivs", RPCArg::Type::BOOL, RPCArg::Default{true}, "Include VEP 32 derivation paths for public keys if we know them",
                  RPCArgOpts{.also_positional = true}},
                 {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "Also finalize inputs if possible",
                  RPCArgOpts{.also_positional = true}},
             },
             RPCArgOpts{.oneline_description = "options"}},
            {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT"}, "for backwards compatibility", RPCArgOpts{.hide_in_help = true}},
            {"vep32derivs", RPCArg::Type::BOOL, RPCArg::Default{true}, "for backwards compatibility", RPCArgOpts{.hide_in_help = true}},
            {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "for backwards compatibility", RPCArgOpts{.hide_in_help = true}},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::STR, "psvt", "The base64-encoded partially signed transaction"},
                       {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                       {RPCResult::Type::ARR, "warnings", /*optional=*/true, "Warnings detected during processing",
                        {
                            {RPCResult::Type::STR, "", ""},
                        }},
                       {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if complete"},
                   }}},
        CliHelpExample("walletprocesspsvt", "\"psvt\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            wallet.BlockUntilSyncedToCurrentChain();

            PartiallySignedTransaction psvt;
            std::string decode_error;
            if (!ParsePsvtBase64(psvt, request.params[0].get_str(), decode_error)) {
                throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, strprintf("TX decode failed %s", decode_error));
            }
            const ProcessPsvtSettings settings{ReadProcessPsvtSettings(self, request)};

            bool complete{true};
            // Only signing needs the keys; filling in what the wallet knows works on a locked wallet.
            if (settings.sign) EnsureWalletIsUnlocked(wallet);
            std::vector<bilingual_str> warnings;
            if (const std::optional<common::PSVTError> err{wallet.FillPSVT(psvt, complete, settings.sighash_type, settings.sign,
                                                                           settings.vep32derivs, /*n_signed=*/nullptr,
                                                                           settings.finalize, &warnings)}) {
                throw MakePsvtErrorReply(*err);
            }

            UniValue reply{UniValue::VOBJ};
            reply.pushKV("psvt", EncodePsvtBase64(psvt));
            reply.pushKV("complete", complete);
            if (!warnings.empty()) reply.pushKV("warnings", BilingualStringsToUniValue(warnings));
            if (complete) {
                CMutableTransaction mtx;
                // A complete PSVT always extracts; failing here is a fault of the wallet's fill step.
                PartiallySignedTransaction psvtx{psvt};
                if (!FinalizeAndExtractPSVT(psvtx, mtx)) {
                    throw NonFatalCheckError{"FinalizeAndExtractPSVT(psvtx, mtx)", __FILE__, __LINE__, __func__};
                }
                reply.pushKV("hex", EncodeTxHex(CTransaction{mtx}));
            }
            return reply;
        }};
}

RPCHelpMan signrawtransactionwithwallet()
{
    return RPCHelpMan{
        "signrawtransactionwithwallet",
        "\nSign inputs for raw transaction (serialized, hex-encoded).\n"
        "The second optional argument (may be null) is an array of previous transaction outputs that\n"
        "this transaction depends on but may not yet be in the block chain." +
            UNLOCK_REQUIRED_HELP_TEXT,
        {
            {"hexstring", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction hex string"},
            {"prevtxs", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "The previous dependent transaction outputs",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                      {"scriptPubKey", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The output script"},
                      {"redeemScript", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "(required for P2SH) redeem script"},
                      {"witnessScript", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "(required for P2WSH or P2SH-P2WSH) witness script"},
                      {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::MAY_OMIT, "(required for Segwit inputs) the amount spent"},
                  }},
             }},
            {"sighashtype", RPCArg::Type::STR, RPCArg::DefaultText{"DEFAULT for Taproot, ALL otherwise"},
             SighashNamesHelp("The signature hash type. Must be one of\n")},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "", SigningResultDoc()}},
        CliHelpExample("signrawtransactionwithwallet", "\"myhex\"") + RpcHelpExample("signrawtransactionwithwallet", "\"myhex\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};

            CMutableTransaction mtx;
            // Only the witness form: a transaction without inputs would read as the marker anyway.
            if (!DecodeTxHex(mtx, request.params[0].get_str(), /*try_legacy=*/false, /*try_extended=*/true)) {
                throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, "TX decode failed. Make sure the tx has at least one input.");
            }

            LOCK(wallet.cs_wallet);
            EnsureWalletIsUnlocked(wallet);

            std::map<COutPoint, Coin> coins;
            for (const CTxIn& input : mtx.vin) coins[input.prevout];
            wallet.chain().findCoins(coins);
            // No key store: the given redeem and witness scripts are not read here.
            ParsePrevOutputs(request.params[1], /*provider=*/nullptr, coins);

            const int sighash{ParseSighashArg(request.params[2]).value_or(0)};
            std::map<int, bilingual_str> input_errors;
            std::optional<CAmount> total;
            const bool complete{wallet.SignTransaction(mtx, coins, sighash, input_errors, &total)};
            UniValue reply{UniValue::VOBJ};
            SignTransactionForRPC(mtx, complete, coins, input_errors, reply, total);
            return reply;
        }};
}

} // namespace wallet
