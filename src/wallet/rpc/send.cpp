// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The one-call payment commands: send, which funds like fundrawtransaction, and sendall, which spends
// whole coins without change; both finish the same way, signing through the wallet and committing or
// handing back a PSVT.

#include <wallet/rpc/spend.h>

#include <addresstype.h>
#include <common/messages.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <policy/fee_detail.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <policy/replaceability.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/rpc/util.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <zozo_io.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

UniValue CompleteBuiltTransaction(const std::shared_ptr<CWallet>& pwallet, const UniValue& options, CMutableTransaction& rawTx)
{
    // A reference of our own: the wallet stays alive until the commit is done even if it is unloaded.
    const std::shared_ptr<CWallet> wallet_ref{pwallet};
    CWallet& wallet{*wallet_ref};

    // Presence decides: a caller who names any lock time, even 0 or null, has chosen it.
    if (!options.exists("locktime")) ApplyAntiFeeSniping(wallet, rawTx);

    PartiallySignedTransaction psvt{rawTx};
    bool complete{true};
    // Scripts and key origins first, so that the signing pass and an outside signer find them.
    (void)wallet.FillPSVT(psvt, complete, /*sighash_type=*/0, /*sign=*/false, /*vep32derivs=*/true, /*n_signed=*/nullptr,
                          /*finalize=*/true);
    std::vector<bilingual_str> warnings;
    if (const std::optional<common::PSVTError> error{wallet.FillPSVT(psvt, complete, /*sighash_type=*/0, /*sign=*/true,
                                                                     /*vep32derivs=*/false, /*n_signed=*/nullptr,
                                                                     /*finalize=*/true, &warnings)}) {
        throw MakePsvtErrorReply(*error);
    }
    CMutableTransaction finished;
    complete = FinalizeAndExtractPSVT(psvt, finished);

    // Read only now: a mistyped value fails after signing, with nothing committed.
    const bool psvt_wanted{options.exists("psvt") && options["psvt"].get_bool()};
    const bool add_to_wallet{options.exists("add_to_wallet") ? options["add_to_wallet"].get_bool() : true};

    std::string hex;
    CTransactionRef tx;
    if (complete) {
        hex = EncodeTxHex(CTransaction{finished});
        tx = MakeTransactionRef(std::move(finished));
        if (add_to_wallet && !psvt_wanted) {
            bilingual_str broadcast_warning;
            wallet.CommitTransaction(tx, /*map_value=*/{}, /*order_form=*/{}, &broadcast_warning);
            // A refused broadcast is retried by the wallet: the payment stands, the caller is told.
            if (!broadcast_warning.empty()) warnings.push_back(std::move(broadcast_warning));
        }
    }

    UniValue reply{UniValue::VOBJ};
    PushWarnings(warnings, reply);
    if (psvt_wanted || !complete || !add_to_wallet) {
        DataStream stream;
        SerializePSVT(psvt, stream);
        reply.pushKV("psvt", Base64Encode(std::span{stream}));
    }
    if (complete) {
        reply.pushKV("txid", tx->GetHash().GetHex());
        if (!add_to_wallet || psvt_wanted) reply.pushKV("hex", hex);
    }
    reply.pushKV("complete", complete);
    return reply;
}

namespace {

/** The fee rate as an option: the same as argument 3, whose name it shares. */
RPCArg OneCallFeeRateOption()
{
    RPCArg option{SendFeeRateArg()};
    option.m_opts.also_positional = true;
    return option;
}
RPCArg OneCallLocktimeOption()
{
    return {"locktime", RPCArg::Type::NUM, RPCArg::DefaultText{"locktime close to block height to prevent fee sniping"},
            "Raw locktime. Non-0 value also locktime-activates inputs"};
}
RPCArg OneCallPsvtOption()
{
    return {"psvt", RPCArg::Type::BOOL, RPCArg::DefaultText{"automatic"}, "Always return a PSVT, implies add_to_wallet=false."};
}
RPCArg OneCallIncludeWatchingOption()
{
    return {"include_watching", RPCArg::Type::BOOL, RPCArg::DefaultText{"true for watch-only wallets, otherwise false"},
            "Also select inputs which are watch only.\n"
            "Only solvable inputs can be used. Watch-only destinations are solvable if the public key and/or output script was imported,\n"
            "e.g. with 'importpubkey' or 'importmulti' with the 'pubkeys' or 'desc' field."};
}
std::vector<RPCArg> OneCallInputFields()
{
    return {
        {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
        {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
        {"sequence", RPCArg::Type::NUM, RPCArg::DefaultText{"depends on the value of the 'replaceable' and 'locktime' arguments"},
         "The sequence number"},
    };
}

/** The reply's description: the keys CompleteBuiltTransaction may add. send lists them in the order
 *  they are added, sendall with "complete" first and "warnings" last. */
std::vector<RPCResult> OneCallReplyFields(bool sendall_order)
{
    const RPCResult warnings{RPCResult::Type::ARR, "warnings", /*optional=*/true, "Warnings detected during processing",
                             {
                                 {RPCResult::Type::STR, "", "A warning"},
                             }};
    const RPCResult psvt{RPCResult::Type::STR, "psvt", /*optional=*/true,
                         "If more signatures are needed, or if add_to_wallet is false, the base64-encoded (partially) signed transaction"};
    const RPCResult txid{RPCResult::Type::STR_HEX, "txid", /*optional=*/true,
                         "The transaction id for the send. Only 1 transaction is created regardless of the number of addresses."};
    const RPCResult hex{RPCResult::Type::STR_HEX, "hex", /*optional=*/true,
                        "If add_to_wallet is false, the hex-encoded raw transaction with signature(s)"};
    const RPCResult complete{RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"};
    if (sendall_order) return {complete, txid, hex, psvt, warnings};
    return {warnings, psvt, txid, hex, complete};
}

/** An option's boolean value; false when absent. */
bool OptionFlag(const UniValue& options, const std::string& key)
{
    return options.exists(key) && options[key].get_bool();
}

} // namespace

RPCHelpMan send()
{
    std::vector<RPCArg> options{
        {"add_inputs", RPCArg::Type::BOOL, RPCArg::DefaultText{"false when \"inputs\" are specified, true otherwise"},
         "Automatically include coins from the wallet to cover the target amount."},
        {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{false},
         "Include inputs that are not safe to spend (unconfirmed transactions from outside keys and unconfirmed replacement transactions).\n"
         "Warning: the resulting transaction may become invalid if one of the unsafe inputs disappears.\n"
         "If that happens, you will need to fund the transaction with different inputs and republish it."},
        {"minconf", RPCArg::Type::NUM, RPCArg::Default{0}, "If add_inputs is specified, require inputs with at least this many confirmations."},
        {"maxconf", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, "If add_inputs is specified, require inputs with at most this many confirmations."},
        {"add_to_wallet", RPCArg::Type::BOOL, RPCArg::Default{true},
         "When false, returns a serialized transaction which will not be added to the wallet or broadcast"},
        {"change_address", RPCArg::Type::STR, RPCArg::DefaultText{"automatic"}, "The tarnwick address to receive the change"},
        {"change_position", RPCArg::Type::NUM, RPCArg::DefaultText{"random"}, "The index of the change output"},
        {"change_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -changetype"},
         "The output type to use. Only valid if change_address is not specified. " + std::string{OUTPUT_TYPE_OPTIONS_HELP_TEXT}},
        OneCallFeeRateOption(),
        OneCallIncludeWatchingOption(),
        {"inputs", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, "Specify inputs instead of adding them automatically.",
         {
             {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
              {
                  {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                  {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                  {"sequence", RPCArg::Type::NUM, RPCArg::DefaultText{"depends on the value of the 'replaceable' and 'locktime' arguments"},
                   "The sequence number"},
                  {"weight", RPCArg::Type::NUM, RPCArg::DefaultText{"Calculated from wallet and solving data"},
                   "The maximum weight for this input, including the weight of the outpoint and sequence number. "
                   "Note that signature sizes are not guaranteed to be consistent, so the maximum DER signatures size of 73 bytes should be used when considering ECDSA signatures. "
                   "Remember to convert serialized sizes to weight units when necessary."},
              }},
         }},
        OneCallLocktimeOption(),
        {"lock_unspents", RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
        OneCallPsvtOption(),
        {"subtract_fee_from_outputs", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR},
         "Outputs to subtract the fee from, specified as integer indices.\n"
         "The fee will be equally deducted from the amount of each specified output.\n"
         "Those recipients will receive fewer coins than you enter in their corresponding amount field.\n"
         "If no outputs are specified here, the sender pays the fee.",
         {
             {"vout_index", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, "The zero-based output index, before a change output is added."},
         }},
        {"max_tx_weight", RPCArg::Type::NUM, RPCArg::Default{DEFAULT_MAX_TX_WEIGHT},
         "The maximum acceptable transaction weight.\nTransaction building will fail if this can not be satisfied."},
    };
    for (RPCArg& shared : FundingOptionsHelp()) options.push_back(std::move(shared));

    return RPCHelpMan{
        "send",
        "\nEXPERIMENTAL warning: this call may be changed in future releases.\n"
        "\nSend a transaction.\n",
        {
            {"outputs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             "The outputs specified as key-value pairs.\n"
             "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be duplicated.\n"
             "At least one output of either type must be specified.\n"
             "For convenience, a dictionary, which holds the key-value pairs directly, is also accepted.",
             OutputsHelp(), RPCArgOpts{.no_type_check = true}},
            SendConfTargetArg(),
            SendEstimateModeArg(),
            SendFeeRateArg(),
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "", std::move(options),
             RPCArgOpts{.oneline_description = "options"}},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "", OneCallReplyFields(/*sendall_order=*/false)}},
        "\nSend 0.1 " + CURRENCY_UNIT_NAME + " with a confirmation target of 6 blocks in economical fee estimate mode\n" +
            CliHelpExample("send", "'{\"" + EXAMPLE_ADDRESS[0] + "\": 0.1}' 6 economical") +
            "\nSend 0.2 " + CURRENCY_UNIT_NAME + " with a fee rate of 1.1 " + CURRENCY_ATOM_NAME + "/vB using positional arguments\n" +
            CliHelpExample("send", "'{\"" + EXAMPLE_ADDRESS[0] + "\": 0.2}' null \"unset\" 1.1") +
            "\nSend 0.2 " + CURRENCY_UNIT_NAME + " with a fee rate of 1 " + CURRENCY_ATOM_NAME + "/vB using the options argument\n" +
            CliHelpExample("send", "'{\"" + EXAMPLE_ADDRESS[0] + "\": 0.2}' null \"unset\" null '{\"fee_rate\": 1}'") +
            "\nSend 0.3 " + CURRENCY_UNIT_NAME + " with a fee rate of 25 " + CURRENCY_ATOM_NAME + "/vB using named arguments\n" +
            CliHelpExample("-named send", "outputs='{\"" + EXAMPLE_ADDRESS[0] + "\": 0.3}' fee_rate=25") +
            "\nCreate a transaction that should confirm the next block, with a specific input, and return result without adding to wallet or broadcasting to the network\n" +
            CliHelpExample("send", "'{\"" + EXAMPLE_ADDRESS[0] + "\": 0.1}' 1 economical '{\"add_to_wallet\": false, \"inputs\": [{\"txid\":\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\", \"vout\":1}]}'"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};

            UniValue options{request.params[4].isNull() ? UniValue{UniValue::VOBJ} : request.params[4]};
            MergeFeeArgsIntoOptions(/*conf_target=*/request.params[1], /*estimate_mode=*/request.params[2],
                                    /*fee_rate=*/request.params[3], options);
            RejectCamelCaseOptions(options);
            const bool replaceable{options.exists("replaceable") ? options["replaceable"].get_bool() : wallet.m_signal_rbf};

            const UniValue outputs{NormalizeOutputsParam(request.params[0])};
            const std::set<int> subtract_fee{ParseSubtractFeeFromOutputs(options["subtract_fee_from_outputs"], outputs.get_keys())};
            const std::vector<CRecipient> recipients{RecipientsFromOutputs(ParseJsonOutputs(outputs), subtract_fee)};

            CMutableTransaction rawTx{BuildRawTransaction(options["inputs"], request.params[0], options["locktime"], replaceable)};
            CCoinControl coin_control;
            // Given inputs are the caller's choice; the "add_inputs" option may still allow more.
            coin_control.m_add_inputs = rawTx.vin.empty();
            if (options.exists("max_tx_weight")) coin_control.m_max_tx_weight = options["max_tx_weight"].getInt<int>();
            ApplyInputWeights(options["inputs"], options);
            // The payments reach the funding step as recipients only.
            rawTx.vout.clear();
            // No override: an explicit rate below the wallet's minimum is refused, not raised.
            const CreatedTransactionResult funded{FundTransaction(wallet, rawTx, recipients, options, coin_control,
                                                                  /*override_fee_floor=*/false)};
            CMutableTransaction tx{*funded.tx};
            return CompleteBuiltTransaction(pwallet, options, tx);
        }};
}

namespace {

/** The sendall recipients as one-key objects, and the texts of the addresses that take a share. */
struct SendAllOutputs {
    UniValue outputs{UniValue::VARR};
    std::vector<std::string> share_addresses;
};

SendAllOutputs ReadSendAllRecipients(const UniValue& recipients)
{
    SendAllOutputs read;
    for (const UniValue& recipient : recipients.get_array().get_values()) {
        if (recipient.isStr()) {
            UniValue share{UniValue::VOBJ};
            share.pushKV(recipient.get_str(), 0);
            read.outputs.push_back(std::move(share));
            // A repeated text is refused by the transaction builder as a duplicated address.
            if (std::find(read.share_addresses.begin(), read.share_addresses.end(), recipient.get_str()) == read.share_addresses.end()) {
                read.share_addresses.push_back(recipient.get_str());
            }
        } else {
            read.outputs.push_back(recipient);
        }
    }
    if (read.share_addresses.empty()) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Must provide at least one address without a specified amount");
    }
    return read;
}

/** The depth range of "minconf" and "maxconf", in that order; the defaults stay where a key is absent. */
void ReadSendAllDepths(const UniValue& options, CCoinControl& coin_control)
{
    if (options.exists("minconf")) {
        const int minconf{options["minconf"].getInt<int>()};
        if (minconf < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Invalid minconf (minconf cannot be negative): %d", minconf));
        coin_control.m_min_conf = minconf;
    }
    if (options.exists("maxconf")) {
        coin_control.m_max_conf = options["maxconf"].getInt<int>();
        if (coin_control.m_max_conf < coin_control.m_min_conf) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("maxconf can't be lower than minconf: %d < %d",
                                                                    coin_control.m_max_conf, coin_control.m_min_conf));
        }
    }
}

/** The one rate sendall pays: -8 for an explicit rate under the wallet's minimum, -4 when only a
 *  disabled fallback fee would do. */
CFeeRate SendAllFeeRate(const CWallet& wallet, const CCoinControl& coin_control)
{
    FeeEstimateDetail fee_calc;
    const CFeeRate fee_rate{GetMinimumFeeRate(wallet, coin_control, &fee_calc)};
    if (coin_control.m_fee_rate && fee_rate > *coin_control.m_fee_rate) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Fee rate (%s) is lower than the minimum fee rate setting (%s)",
                                                                coin_control.m_fee_rate->ToString(FeeEstimateMode::TOKEN_VB),
                                                                fee_rate.ToString(FeeEstimateMode::TOKEN_VB)));
    }
    if (fee_calc.reason == FeeEstimateReason::FALLBACK_FEE && !wallet.m_allow_fallback_fee) {
        throw MakeJsonRpcError(RPC_WALLET_ERROR, "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee.");
    }
    return fee_rate;
}

/** The value of the given inputs, each of which must be an unspent output the wallet owns (watch-only
 *  ones when permitted); locked and unconfirmed ones are accepted. */
CAmount SendAllGivenInputsValue(const CWallet& wallet, const CMutableTransaction& tx, const CCoinControl& coin_control)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    const isminetype usable{coin_control.m_include_watching ? ISMINE_ALL : ISMINE_SPENDABLE};
    CAmount total{0};
    for (const CTxIn& input : tx.vin) {
        const COutPoint& outpoint{input.prevout};
        if (wallet.IsSpent(outpoint)) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Input not available. UTXO (%s:%d) was already spent.",
                                                                    outpoint.hash.ToString(), outpoint.n));
        }
        const CWalletTx* parent{wallet.GetWalletTx(outpoint.hash)};
        if (!parent || outpoint.n >= parent->m_tx->vout.size() || !(wallet.IsMine(parent->m_tx->vout[outpoint.n]) & usable)) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Input not found. UTXO (%s:%d) is not part of wallet.",
                                                                    outpoint.hash.ToString(), outpoint.n));
        }
        total += parent->m_tx->vout[outpoint.n].nValue;
    }
    return total;
}

/** Appends an input for every available coin (under send_max only those worth at least their own
 *  input's fee) and returns their value. */
CAmount SendAllAddWalletCoins(const CWallet& wallet, CMutableTransaction& tx, const CCoinControl& coin_control,
                              const CFeeRate& fee_rate, bool send_max, bool replaceable) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // No amount, sum or count limit; spendable, mature and unlocked coins only.
    CoinListFilter filter;
    filter.min_amount = 0;
    CAmount total{0};
    const uint32_t sequence{replaceable ? MAX_REPLACEABLE_SEQUENCE : CTxIn::SEQUENCE_FINAL};
    const std::vector<COutput> listed{ListAvailableCoins(wallet, &coin_control, fee_rate, filter).All()};
    for (const COutput& coin : listed) {
        // A coin that cannot be sized costs nothing here; the size estimate below refuses it.
        const uint32_t input_bytes{static_cast<uint32_t>(std::max(coin.input_bytes, 0))};
        if (send_max && coin.txout.nValue < fee_rate.FeeFor(input_bytes)) continue;
        tx.vin.emplace_back(coin.outpoint, CScript{}, sequence);
        total += coin.txout.nValue;
    }
    return total;
}

/** What the inputs leave for the outputs once the size fee and the ancestors' bump fee are paid. */
CAmount SendAllEffectiveValue(CWallet& wallet, const CMutableTransaction& tx, const CFeeRate& fee_rate, CAmount total_input,
                              bool send_max) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    std::vector<COutPoint> outpoints;
    outpoints.reserve(tx.vin.size());
    for (const CTxIn& input : tx.vin) outpoints.push_back(input.prevout);
    const TxSize size{CalculateMaximumSignedTxSize(CTransaction{tx}, wallet, /*coin_control=*/nullptr)};
    if (size.vsize == -1) {
        throw MakeJsonRpcError(RPC_WALLET_ERROR, "Unable to determine the size of the transaction, the wallet contains unsolvable descriptors");
    }
    const CAmount size_fee{fee_rate.FeeFor(static_cast<uint32_t>(size.vsize))};
    const std::optional<CAmount> bump_fee{wallet.chain().calculateCombinedBumpFee(outpoints, fee_rate)};
    const CAmount effective{total_input - size_fee - bump_fee.value_or(0)};
    if (size_fee > wallet.m_default_max_tx_fee) {
        throw MakeJsonRpcError(RPC_WALLET_ERROR, common::TransactionErrorString(node::TransactionError::FEE_ABOVE_MAXIMUM).original);
    }
    if (effective <= 0) {
        throw MakeJsonRpcError(RPC_WALLET_INSUFFICIENT_FUNDS,
                               send_max ? "Total value of UTXO pool too low to pay for transaction, try using lower feerate."
                                        : "Total value of UTXO pool too low to pay for transaction. Try using lower feerate or "
                                          "excluding uneconomic UTXOs with 'send_max' option.");
    }
    if (size.weight > DEFAULT_MAX_TX_WEIGHT) throw MakeJsonRpcError(RPC_WALLET_ERROR, "Transaction too large.");
    return effective;
}

/** Gives each share address an equal part of what the fixed amounts leave, the first one also the
 *  remainder of the division; refuses dust outputs. */
void SendAllSplit(CMutableTransaction& tx, const std::vector<std::string>& share_addresses, CAmount total_input,
                  CAmount effective, const CFeeRate& dust_fee)
{
    CAmount claimed{0};
    for (const CTxOut& out : tx.vout) claimed += out.nValue;
    if (claimed > total_input) throw MakeJsonRpcError(RPC_WALLET_INSUFFICIENT_FUNDS, "Assigned more value to outputs than available funds.");
    const CAmount remainder{effective - claimed};
    if (remainder < 0) throw MakeJsonRpcError(RPC_WALLET_INSUFFICIENT_FUNDS, "Insufficient funds for fees after creating specified outputs.");
    const CAmount count{static_cast<CAmount>(share_addresses.size())};
    const CAmount share{remainder / count};
    CAmount leftover{remainder % count};
    for (CTxOut& out : tx.vout) {
        CTxDestination dest;
        ExtractDestination(out.scriptPubKey, dest);
        const std::string address{EncodeAddress(dest)};
        if (std::find(share_addresses.begin(), share_addresses.end(), address) != share_addresses.end()) {
            out.nValue = share + leftover;
            leftover = 0;
            if (IsDustOutput(out, dust_fee)) {
                throw MakeJsonRpcError(RPC_WALLET_INSUFFICIENT_FUNDS, "Dynamically assigned remainder results in dust output.");
            }
        } else if (IsDustOutput(out, dust_fee)) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Specified output amount to %s is below dust threshold.", address));
        }
    }
}

} // namespace

RPCHelpMan sendall()
{
    std::vector<RPCArg> options{
        {"add_to_wallet", RPCArg::Type::BOOL, RPCArg::Default{true},
         "When false, returns the serialized transaction without broadcasting or adding it to the wallet"},
        OneCallFeeRateOption(),
        OneCallIncludeWatchingOption(),
        {"inputs", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR},
         "Use exactly the specified inputs to build the transaction. Specifying inputs is incompatible with the send_max, minconf, and maxconf options.",
         {
             {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "", OneCallInputFields()},
         }},
        OneCallLocktimeOption(),
        {"lock_unspents", RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
        OneCallPsvtOption(),
        {"send_max", RPCArg::Type::BOOL, RPCArg::Default{false},
         "When true, only use UTXOs that can pay for their own fees to maximize the output amount. When 'false' (default), no UTXO is "
         "left behind. send_max is incompatible with providing specific inputs."},
        {"minconf", RPCArg::Type::NUM, RPCArg::Default{0}, "Require inputs with at least this many confirmations."},
        {"maxconf", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, "Require inputs with at most this many confirmations."},
    };
    for (RPCArg& shared : FundingOptionsHelp()) options.push_back(std::move(shared));

    return RPCHelpMan{
        "sendall",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n"
        "\nSpend the value of all (or specific) confirmed UTXOs and unconfirmed change in the wallet to one or more recipients.\n"
        "Unconfirmed inbound UTXOs and locked UTXOs will not be spent. Sendall will respect the avoid_reuse wallet flag.\n"
        "If your wallet contains many small inputs, either because it received tiny payments or as a result of accumulating change, "
        "consider using `send_max` to exclude inputs that are worth less than the fees needed to spend them.\n",
        {
            {"recipients", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             "The sendall destinations. Each address may only appear once.\n"
             "Optionally some recipients can be specified with an amount to perform payments, but at least one address must appear without a specified amount.",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "A tarnwick address which receives an equal share of the unspecified amount."},
                 {"", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Presence::MAY_OMIT, "",
                  {
                      {"address", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED,
                       "A key-value pair. The key (string) is the tarnwick address, the value (float or string) is the amount in " + CURRENCY_UNIT_NAME},
                  }},
             }},
            SendConfTargetArg(),
            SendEstimateModeArg(),
            SendFeeRateArg(),
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "", std::move(options),
             RPCArgOpts{.oneline_description = "options"}},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "", OneCallReplyFields(/*sendall_order=*/true)}},
        "\nSpend all UTXOs from the wallet with a fee rate of 1 " + CURRENCY_ATOM_NAME + "/vB using named arguments\n" +
            CliHelpExample("-named sendall", "recipients='[\"" + EXAMPLE_ADDRESS[0] + "\"]' fee_rate=1") +
            "\nSpend all UTXOs with a fee rate of 1.1 " + CURRENCY_ATOM_NAME + "/vB using positional arguments\n" +
            CliHelpExample("sendall", "'[\"" + EXAMPLE_ADDRESS[0] + "\"]' null \"unset\" 1.1") +
            "\nSpend all UTXOs split into equal amounts to two addresses with a fee rate of 1.5 " + CURRENCY_ATOM_NAME + "/vB using the options argument\n" +
            CliHelpExample("sendall", "'[\"" + EXAMPLE_ADDRESS[0] + "\", \"" + EXAMPLE_ADDRESS[1] + "\"]' null \"unset\" null '{\"fee_rate\": 1.5}'") +
            "\nLeave dust UTXOs in wallet, spend only UTXOs with positive effective value with a fee rate of 10 " + CURRENCY_ATOM_NAME + "/vB using the options argument\n" +
            CliHelpExample("sendall", "'[\"" + EXAMPLE_ADDRESS[0] + "\"]' null \"unset\" null '{\"fee_rate\": 10, \"send_max\": true}'") +
            "\nSpend all UTXOs with a fee rate of 1.3 " + CURRENCY_ATOM_NAME + "/vB using named arguments and sending a 0.25 " + CURRENCY_UNIT_NAME +
            " to another recipient\n" +
            CliHelpExample("-named sendall", "recipients='[{\"" + EXAMPLE_ADDRESS[1] + "\": 0.25}, \"" + EXAMPLE_ADDRESS[0] + "\"]' fee_rate=1.3"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            wallet.BlockUntilSyncedToCurrentChain();

            UniValue options{request.params[4].isNull() ? UniValue{UniValue::VOBJ} : request.params[4]};
            MergeFeeArgsIntoOptions(/*conf_target=*/request.params[1], /*estimate_mode=*/request.params[2],
                                    /*fee_rate=*/request.params[3], options);
            RejectCamelCaseOptions(options);

            const SendAllOutputs recipients{ReadSendAllRecipients(request.params[0])};

            CCoinControl coin_control;
            ApplyFeeEstimateArgs(wallet, coin_control, options["conf_target"], options["estimate_mode"], options["fee_rate"],
                                 /*override_fee_floor=*/false);
            coin_control.m_include_watching = ParseIncludeWatchonly(options["include_watching"], wallet);
            ReadSendAllDepths(options, coin_control);
            const bool replaceable{options.exists("replaceable") ? options["replaceable"].get_bool() : wallet.m_signal_rbf};
            // One rate for the coin listing, the send_max test, the size fee and the ancestors' bump fee.
            const CFeeRate fee_rate{SendAllFeeRate(wallet, coin_control)};

            CMutableTransaction rawTx{BuildRawTransaction(options["inputs"], recipients.outputs, options["locktime"], replaceable)};
            for (const CTxOut& out : rawTx.vout) EnsurePayableOutput(out.scriptPubKey);

            // Held through the commit, so that no other send spends the coins listed here meanwhile.
            LOCK(wallet.cs_wallet);
            const bool send_max{OptionFlag(options, "send_max")};
            if (options.exists("inputs")) {
                if (options.exists("send_max")) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Cannot combine send_max with specific inputs.");
                }
                if (options.exists("minconf") || options.exists("maxconf")) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Cannot combine minconf or maxconf with specific inputs.");
                }
            }
            const CAmount total_input{options.exists("inputs")
                                          ? SendAllGivenInputsValue(wallet, rawTx, coin_control)
                                          : SendAllAddWalletCoins(wallet, rawTx, coin_control, fee_rate, send_max, replaceable)};
            const CAmount effective{SendAllEffectiveValue(wallet, rawTx, fee_rate, total_input, send_max)};
            SendAllSplit(rawTx, recipients.share_addresses, total_input, effective, wallet.chain().relayDustFee());

            if (OptionFlag(options, "lock_unspents")) {
                // In memory only: the locks go with the process.
                for (const CTxIn& input : rawTx.vin) wallet.LockCoin(input.prevout);
            }
            return CompleteBuiltTransaction(pwallet, options, rawTx);
        }};
}

} // namespace wallet
