// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/spend.h>

#include <common/messages.h>
#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <random.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <serialize.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/result.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/rpc/util.h>
#include <wallet/walletutil.h>
#include <zozo_io.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace wallet {

// Lets JSON-RPC callers send payments, fund raw transactions and set the wallet's fee rate.
// sendtoaddress and sendmany turn their arguments into a coin control and a recipient list, and
// SendToRecipients creates, signs and commits the result. fundrawtransaction hands its decoded
// outputs as recipients to FundTransaction, which reads the options object and checks the inputs
// before coins are added. Both routes take fee settings through ApplyFeeEstimateArgs and turn fee
// positions into flags on the recipients. settxfee and setfeerate change the rate stored in the
// wallet, under its lock.
void ApplyFeeEstimateArgs(const CWallet& wallet, CCoinControl& coin_control, const UniValue& conf_target,
                          const UniValue& estimate_mode, const UniValue& fee_rate, bool override_fee_floor)
{
    // An explicit rate shuts out estimation, so a target is refused beside it. The mode "unset" is
    // let through, in any letter case, so that a positional caller can fill that slot on the way
    // to fee_rate. A fee_rate of 1.1 becomes 1100 per kvB.
    if (!fee_rate.isNull()) {
        if (!conf_target.isNull()) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                   "Cannot specify both conf_target and fee_rate. Please provide either a confirmation "
                                   "target in blocks for automatic fee estimation, or an explicit fee rate.");
        }
        if (!estimate_mode.isNull() && ToLowerAscii(estimate_mode.get_str()) != "unset") {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Cannot specify both estimate_mode and fee_rate");
        }
        // token/vB with 3 decimals is the integer token/kvB a CFeeRate holds.
        coin_control.m_fee_rate = CFeeRate{AmountFromJson(fee_rate, /*decimals=*/3)};
        // The flag is raised but not cleared here. The two send commands pass false and
        // fundrawtransaction passes true.
        if (override_fee_floor) coin_control.m_override_fee_rate = true;
        // An explicit rate implies opt-in replaceability unless the caller decided otherwise.
        if (!coin_control.m_replaceable) coin_control.m_replaceable = true;
        // Leaves the estimate mode and target in coin_control as they were, since the explicit
        // rate replaces them.
        return;
    }
    // ParseFeeMode writes the mode straight into coin_control and returns false for text it does
    // not know. A null mode leaves the present one alone. Target and mode may come one without the
    // other here; the rule that they go together belongs to MergeFeeArgsIntoOptions.
    if (!estimate_mode.isNull() && !common::ParseFeeMode(estimate_mode.get_str(), coin_control.m_estimate_mode)) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, common::InvalidFeeModeMessage());
    }
    if (!conf_target.isNull()) {
        // The chain's longest estimate horizon is passed along as the upper limit for the target.
        coin_control.m_conf_target = ParseConfTarget(conf_target, wallet.chain().estimateMaxBlocks());
    }
}

// Folds fee settings given as separate arguments into the options object, so that later code has
// one place to read. A setting may come from either source but not from both, and the checks at
// the end run on the merged result. The options object is changed in place.
void MergeFeeArgsIntoOptions(const UniValue& conf_target, const UniValue& estimate_mode, const UniValue& fee_rate,
                             UniValue& options)
{
    // Target and mode are treated as a pair: one of them in the options blocks both arguments.
    // Options holding conf_target 6 together with an estimate_mode argument are refused, although
    // no single setting was given twice.
    if (options.exists("conf_target") || options.exists("estimate_mode")) {
        if (!conf_target.isNull() || !estimate_mode.isNull()) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                   "Pass conf_target and estimate_mode either as arguments or in the options object, but not both");
        }
    } else {
        // Null arguments are pushed too. From here on the keys exist even when the caller gave
        // nothing, which matters to any code that tests with exists() instead of looking at the
        // value.
        options.pushKV("conf_target", conf_target);
        options.pushKV("estimate_mode", estimate_mode);
    }
    if (options.exists("fee_rate")) {
        if (!fee_rate.isNull()) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Pass the fee_rate either as an argument, or in the options object, but not both");
        }
    } else {
        options.pushKV("fee_rate", fee_rate);
    }
    // This refers into the options object, so no key may be added while it is in use; that is why
    // the pushes are finished first.
    const UniValue& mode{options["estimate_mode"]};
    const bool mode_chosen{!mode.isNull() && ToLowerAscii(mode.get_str()) != "unset"};
    const bool has_target{!options["conf_target"].isNull()};
    // A target needs a real mode beside it: conf_target 6 with no mode, or with "unset", stops
    // here. The reverse case, "economical" without a target, stops below. Neither one given is
    // fine.
    if (has_target && !mode_chosen) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Specify estimate_mode");
    if (!has_target && mode_chosen) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "estimate_mode should be passed with conf_target");
    }
}

// Collects the weights written on the individual inputs into the "input_weights" option that
// ReadInputWeights understands. Having one source for weights means the option itself must not be
// there already.
void ApplyInputWeights(const UniValue& inputs, UniValue& options)
{
    if (options.exists("input_weights")) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Input weights should be specified in inputs rather than in options.");
    }
    // No inputs means no "input_weights" key at all, whereas inputs that carry no weight still
    // produce the key with an empty array.
    if (inputs.empty()) return;
    UniValue weights{UniValue::VARR};
    for (const UniValue& input : inputs.get_values()) {
        // The whole input object is copied, because its txid and vout are needed later to tell
        // which outpoint the weight belongs to.
        if (input.exists("weight")) weights.push_back(input);
    }
    options.pushKV("input_weights", std::move(weights));
}

// Refuses the older spellings for commands that accept snake_case keys alone. It tests presence,
// so a camelCase key with a null value is refused as well.
void RejectCamelCaseOptions(const UniValue& options)
{
    static const std::array<std::pair<const char*, const char*>, 6> CAMEL_CASE_KEYS{{
        {"feeRate", "fee_rate"},
        {"changeAddress", "change_address"},
        {"changePosition", "change_position"},
        {"includeWatching", "include_watching"},
        {"lockUnspents", "lock_unspents"},
        {"subtractFeeFromOutputs", "subtract_fee_from_outputs"},
    }};
    // The first match in table order ends the call: options holding both lockUnspents and feeRate
    // complain about feeRate.
    for (const auto& [camel, snake] : CAMEL_CASE_KEYS) {
        if (!options.exists(camel)) continue;
        // The snake_case fee rate is in a different unit, so its message names the unit.
        const std::string replacement{std::string{snake} == "fee_rate" ? "fee_rate (" + CURRENCY_ATOM_NAME + "/vB)" : snake};
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Use %s instead of %s", replacement, camel));
    }
}

// Turns a list of output names and indexes into a set of positions. Names are looked up in
// output_names, which must therefore be in the same order as the outputs. With names A, B and C,
// the list ["C", 0] gives {0, 2}. Null gives an empty set, meaning that no recipient pays towards
// the fee.
std::set<int> ParseSubtractFeeFromOutputs(const UniValue& subtract_fee_outputs, const std::vector<std::string>& output_names)
{
    std::set<int> positions;
    if (subtract_fee_outputs.isNull()) return positions;
    for (const UniValue& entry : subtract_fee_outputs.get_array().get_values()) {
        int position;
        if (entry.isStr()) {
            // The first equal name wins, so a list of identical names resolves to position 0.
            const auto found{std::find(output_names.begin(), output_names.end(), entry.get_str())};
            if (found == output_names.end()) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                       strprintf("Invalid parameter 'subtract fee from output', destination %s not found in tx outputs",
                                                 entry.get_str()));
            }
            position = static_cast<int>(found - output_names.begin());
        } else if (entry.isNum()) {
            position = entry.getInt<int>();
        } else {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                   strprintf("Invalid parameter 'subtract fee from output', invalid value type: %s",
                                             UniValueTypeName(entry.getType())));
        }
        // Compares resolved positions, so naming an output once by text and once by index also
        // counts as a duplicate: with A first, ["A", 0] is refused.
        if (positions.contains(position)) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                   strprintf("Invalid parameter 'subtract fee from output', duplicated position: %d", position));
        }
        // Must come before the size check, where the cast to size_t would turn -1 into a huge
        // number and produce the wrong message.
        if (position < 0) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                   strprintf("Invalid parameter 'subtract fee from output', negative position: %d", position));
        }
        // Valid positions run from 0 to one less than the number of names. With no outputs, every
        // index is too large.
        if (static_cast<size_t>(position) >= output_names.size()) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                   strprintf("Invalid parameter 'subtract fee from output', position too large: %d", position));
        }
        positions.insert(position);
    }
    return positions;
}

// Pairs each output with its fee flag by index, keeping the order. The set must have been built
// against this same order, and this has to happen before any shuffle, since afterwards the
// positions no longer match.
std::vector<CRecipient> RecipientsFromOutputs(const RequestedOutputs& outputs, const std::set<int>& subtract_fee)
{
    std::vector<CRecipient> recipients;
    recipients.reserve(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto& [destination, amount] = outputs[i];
        // Runs before the recipient is added, so an output that is refused ends the request while
        // nothing has been created yet.
        EnsurePayableOutput(ScriptForDestination(destination));
        recipients.push_back(CRecipient{destination, amount, subtract_fee.contains(static_cast<int>(i))});
    }
    return recipients;
}

// Last step shared by sendtoaddress and sendmany: creates the transaction, commits it to the
// wallet and shapes the reply. The caller must hold the wallet lock, so that the coins chosen are
// still free at the commit. The recipients are reordered in place, so positions worked out earlier
// no longer apply to the list afterwards.
UniValue SendToRecipients(CWallet& wallet, const CCoinControl& coin_control, std::vector<CRecipient>& recipients,
                          std::map<std::string, std::string> map_value, bool verbose)
{
    // sendmany relies on this check alone. Its arguments are parsed earlier, so a bad address
    // there is reported before a locked wallet is. sendtoaddress has already made the same check
    // by now.
    EnsureWalletIsUnlocked(wallet);
    // These commands always sign.
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error: Private keys are disabled for this wallet");
    }
    // The output order must not tell which output pays whom; each recipient keeps its fee flag.
    {
        // The flag for paying the fee sits inside each CRecipient, which is what lets the list be
        // shuffled without losing who pays.
        FastRandomContext rng;
        Shuffle(recipients.begin(), recipients.end(), rng);
    }
    // With no change position given, the place of a change output is left to CreateTransaction.
    util::Result<CreatedTransactionResult> created{CreateTransaction(wallet, recipients, /*change_pos=*/std::nullopt,
                                                                     coin_control, /*sign=*/true)};
    // Every reason for which creation can fail is reported under the insufficient funds code; the
    // text tells them apart.
    if (!created) throw MakeJsonRpcError(RPC_WALLET_INSUFFICIENT_FUNDS, util::ErrorString(created).original);
    // Takes a shared reference, so the transaction is still there for its id to be read after the
    // commit.
    const CTransactionRef tx{created->tx};
    // A refused broadcast is logged by the commit and retried later: the payment is made all the same.
    wallet.CommitTransaction(tx, std::move(map_value), /*order_form=*/{});
    // Plain text by default and an object when verbose: the two result shapes that SendResults
    // documents.
    if (!verbose) return tx->GetHash().GetHex();
    UniValue reply{UniValue::VOBJ};
    reply.pushKV("txid", tx->GetHash().GetHex());
    reply.pushKV("fee_reason", common::FeeReasonString(created->fee_calc.reason));
    return reply;
}

namespace {

// Arguments that sendtoaddress and sendmany describe alike.
RPCArg SendReplaceableArg()
{
    return {"replaceable", RPCArg::Type::BOOL, RPCArg::DefaultText{"wallet default"},
            "Signal that this transaction can be replaced by a transaction (VEP 125)"};
}

} // namespace

// This and the next two builders sit outside the unnamed namespace, unlike the ones around them,
// so other source files can use the same wording.
RPCArg SendConfTargetArg()
{
    return {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks"};
}
// The default shown, "unset", is the same word that ApplyFeeEstimateArgs accepts beside an
// explicit fee rate.
RPCArg SendEstimateModeArg()
{
    return {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"},
            "The fee estimate mode, must be one of (case insensitive):\n" +
                common::FeeModesHelp("economical mode is used if the transaction is replaceable;\notherwise, conservative mode is used")};
}
// Declared as an amount, so numbers and numeric strings both fit. The unit is per virtual byte,
// unlike the feeRate option, which is per 1000 of them.
RPCArg SendFeeRateArg()
{
    return {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
            "Specify a fee rate in " + CURRENCY_ATOM_NAME + "/vB."};
}

namespace {

RPCArg SendVerboseArg()
{
    return {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, "If true, return extra information about the transaction."};
}

// The description is a parameter because the two commands word it differently; it is used for both
// the plain and the verbose form. The conditions must keep matching what SendToRecipients returns.
std::vector<RPCResult> SendResults(const std::string& txid_description)
{
    return {
        RPCResult{"if verbose is not set or set to false", RPCResult::Type::STR_HEX, "txid", txid_description},
        RPCResult{"if verbose is set to true", RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "txid", txid_description},
                      {RPCResult::Type::STR, "fee_reason", "The transaction fee reason."},
                  }},
    };
}

/** A text argument's value when it is given and not empty. */
const std::string* NonEmptyText(const UniValue& value)
{
    // An absent comment and an empty one are treated alike, so neither stores a key in the
    // wallet's record. The pointer returned looks into the given value and holds no longer than
    // that value does. A value that is not text makes get_str throw.
    if (value.isNull() || value.get_str().empty()) return nullptr;
    return &value.get_str();
}

} // namespace

// Pays one address. The single address and amount are put in the form that sendmany uses, so both
// commands share the parsing of outputs and the sending. The handler reads arguments by index, so
// the argument list above it and those indexes have to change together.
RPCHelpMan sendtoaddress()
{
    return RPCHelpMan{
        "sendtoaddress",
        "\nSend an amount to a given address." + UNLOCK_REQUIRED_HELP_TEXT,
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The tarnwick address to send to."},
            {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED, "The amount in " + CURRENCY_UNIT_NAME + " to send. eg 0.1"},
            {"comment", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT,
             "A comment used to store what the transaction is for.\n"
             "This is not part of the transaction, just kept in your wallet."},
            {"comment_to", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT,
             "A comment to store the name of the person or organization\n"
             "to which you're sending the transaction. This is not part of the\n"
             "transaction, just kept in your wallet."},
            {"subtractfeefromamount", RPCArg::Type::BOOL, RPCArg::Default{false},
             "The fee will be deducted from the amount being sent.\n"
             "The recipient will receive less " + CURRENCY_UNIT_NAME + " than you enter in the amount field."},
            SendReplaceableArg(),
            SendConfTargetArg(),
            SendEstimateModeArg(),
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{true},
             "(only available if avoid_reuse wallet flag is set) Avoid spending from dirty addresses; addresses are considered\n"
             "dirty if they have previously been used in a transaction. If true, this also activates avoidpartialspends, grouping outputs by their addresses."},
            SendFeeRateArg(),
            SendVerboseArg(),
        },
        SendResults("The transaction id."),
        "\nSend 0.1 " + CURRENCY_UNIT_NAME + "\n" +
            CliHelpExample("sendtoaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 0.1") +
            "\nSend 0.1 " + CURRENCY_UNIT_NAME + " with a confirmation target of 6 blocks in economical fee estimate mode using positional arguments\n" +
            CliHelpExample("sendtoaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 0.1 \"donation\" \"a charity\" false true 6 economical") +
            "\nSend 0.1 " + CURRENCY_UNIT_NAME + " with a fee rate of 1.1 " + CURRENCY_ATOM_NAME + "/vB, subtract fee from amount, VEP125-replaceable, using positional arguments\n" +
            CliHelpExample("sendtoaddress", "\"" + EXAMPLE_ADDRESS[0] + "\" 0.1 \"drinks\" \"room77\" true true null \"unset\" null 1.1") +
            "\nSend 0.2 " + CURRENCY_UNIT_NAME + " with a confirmation target of 6 blocks in economical fee estimate mode using named arguments\n" +
            CliHelpExample("-named sendtoaddress", "address=\"" + EXAMPLE_ADDRESS[0] + "\" amount=0.2 conf_target=6 estimate_mode=\"economical\"") +
            "\nSend 0.5 " + CURRENCY_UNIT_NAME + " with a fee rate of 25 " + CURRENCY_ATOM_NAME + "/vB using named arguments\n" +
            CliHelpExample("-named sendtoaddress", "address=\"" + EXAMPLE_ADDRESS[0] + "\" amount=0.5 fee_rate=25") +
            CliHelpExample("-named sendtoaddress", "address=\"" + EXAMPLE_ADDRESS[0] + "\" amount=0.5 fee_rate=25 subtractfeefromamount=false "
                                                   "replaceable=true avoid_reuse=true comment=\"2 pizzas\" comment_to=\"a friend\" verbose=true"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Keeps the wallet alive until the handler returns; being declared first, it is
            // destroyed after the lock has been released.
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // The wait comes before the lock is taken: holding cs_wallet through it would keep out
            // the work that brings the wallet up to date.
            wallet.BlockUntilSyncedToCurrentChain();
            LOCK(wallet.cs_wallet);

            std::map<std::string, std::string> map_value;
            // Map keys are what the wallet stores: "comment" keeps its name, while comment_to goes
            // under "to".
            if (const std::string* comment{NonEmptyText(request.params[2])}) map_value["comment"] = *comment;
            if (const std::string* comment_to{NonEmptyText(request.params[3])}) map_value["to"] = *comment_to;

            CCoinControl coin_control;
            // Set only when the caller gave a value. An untouched setting is what lets
            // ApplyFeeEstimateArgs switch replaceability on for an explicit fee rate, so this has
            // to come before that call.
            if (!request.params[5].isNull()) coin_control.m_replaceable = request.params[5].get_bool();
            coin_control.m_avoid_reuse = GetAvoidReuseFlag(wallet, request.params[8]);
            // Leaving used addresses' coins behind only works when coins at one address go together.
            coin_control.m_avoid_partial_spends |= coin_control.m_avoid_reuse;
            ApplyFeeEstimateArgs(wallet, coin_control, /*conf_target=*/request.params[6], /*estimate_mode=*/request.params[7],
                                 /*fee_rate=*/request.params[9], /*override_fee_floor=*/false);
            // The unlock is checked before the address, so a locked wallet answers -13 whatever it was given.
            EnsureWalletIsUnlocked(wallet);

            UniValue outputs{UniValue::VOBJ};
            // An object with one key gives exactly one output, at position 0, which is the
            // position the fee flag uses below.
            outputs.pushKV(request.params[0].get_str(), request.params[1]);
            std::set<int> subtract_fee;
            // The null test comes first because get_bool would throw on an absent argument.
            if (!request.params[4].isNull() && request.params[4].get_bool()) subtract_fee.insert(0);
            // The order is parse, attach fee flags, then shuffle inside SendToRecipients.
            std::vector<CRecipient> recipients{RecipientsFromOutputs(ParseJsonOutputs(outputs), subtract_fee)};
            const bool verbose{!request.params[10].isNull() && request.params[10].get_bool()};
            return SendToRecipients(wallet, coin_control, recipients, map_value, verbose);
        }};
}

// Pays several addresses in one transaction. The keys of "amounts" serve both as the outputs and
// as the names by which "subtractfeefrom" picks recipients. The ignored minconf still occupies
// index 2, so the comment is read at 3 and the fee choices at 4.
RPCHelpMan sendmany()
{
    return RPCHelpMan{
        "sendmany",
        "Send multiple times. Amounts are double-precision floating point numbers." + UNLOCK_REQUIRED_HELP_TEXT,
        {
            {"dummy", RPCArg::Type::STR, RPCArg::DefaultText{"\"\""}, "Must be set to \"\" for backwards compatibility.",
             RPCArgOpts{.oneline_description = "\"\""}},
            {"amounts", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Presence::REQUIRED, "The addresses and amounts",
             {
                 {"address", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED,
                  "The tarnwick address is the key, the numeric amount (can be string) in " + CURRENCY_UNIT_NAME + " is the value"},
             }},
            {"minconf", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, "Ignored dummy value"},
            {"comment", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "A comment"},
            {"subtractfeefrom", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT,
             "The addresses.\n"
             "The fee will be equally deducted from the amount of each selected address.\n"
             "Those recipients will receive less " + CURRENCY_UNIT_NAME + " than you enter in their corresponding amount field.\n"
             "If no addresses are specified here, the sender pays the fee.",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Subtract fee from this address"},
             }},
            SendReplaceableArg(),
            SendConfTargetArg(),
            SendEstimateModeArg(),
            SendFeeRateArg(),
            SendVerboseArg(),
        },
        SendResults("The transaction id for the send. Only 1 transaction is created regardless of\n"
                    "the number of addresses."),
        "\nSend two amounts to two different addresses:\n" +
            CliHelpExample("sendmany", "\"\" \"{\\\"" + EXAMPLE_ADDRESS[0] + "\\\":0.01,\\\"" + EXAMPLE_ADDRESS[1] + "\\\":0.02}\"") +
            "\nSend two amounts to two different addresses setting the confirmation and comment:\n" +
            CliHelpExample("sendmany", "\"\" \"{\\\"" + EXAMPLE_ADDRESS[0] + "\\\":0.01,\\\"" + EXAMPLE_ADDRESS[1] + "\\\":0.02}\" 6 \"testing\"") +
            "\nSend two amounts to two different addresses, subtract fee from amount:\n" +
            CliHelpExample("sendmany", "\"\" \"{\\\"" + EXAMPLE_ADDRESS[0] + "\\\":0.01,\\\"" + EXAMPLE_ADDRESS[1] + "\\\":0.02}\" 1 \"\" \"[\\\"" +
                                           EXAMPLE_ADDRESS[0] + "\\\",\\\"" + EXAMPLE_ADDRESS[1] + "\\\"]\"") +
            "\nAs a JSON-RPC call\n" +
            RpcHelpExample("sendmany", "\"\", {\"" + EXAMPLE_ADDRESS[0] + "\":0.01,\"" + EXAMPLE_ADDRESS[1] + "\":0.02}, 6, \"testing\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // As in sendtoaddress, the wallet catches up with the chain before the lock is taken,
            // and the lock then covers coin selection and commit in one stretch.
            wallet.BlockUntilSyncedToCurrentChain();
            LOCK(wallet.cs_wallet);

            // Null and the empty string both pass; any other text is refused.
            if (!request.params[0].isNull() && !request.params[0].get_str().empty()) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Dummy value must be set to \"\"");
            }
            // get_obj throws when the argument is not an object. From here one and the same object
            // supplies the key names and the outputs.
            const UniValue amounts{request.params[1].get_obj()};

            std::map<std::string, std::string> map_value;
            if (const std::string* comment{NonEmptyText(request.params[3])}) map_value["comment"] = *comment;

            CCoinControl coin_control;
            // Has to precede the fee arguments, which fill in replaceability just when it is still
            // undecided.
            if (!request.params[5].isNull()) coin_control.m_replaceable = request.params[5].get_bool();
            ApplyFeeEstimateArgs(wallet, coin_control, /*conf_target=*/request.params[6], /*estimate_mode=*/request.params[7],
                                 /*fee_rate=*/request.params[8], /*override_fee_floor=*/false);

            // The fee instructions are read before the outputs, so their errors come first.
            const std::set<int> subtract_fee{ParseSubtractFeeFromOutputs(request.params[4], amounts.get_keys())};
            // Amounts and addresses are checked here, after the fee choices, and the flags are
            // fixed to their recipients before the list is shuffled.
            std::vector<CRecipient> recipients{RecipientsFromOutputs(ParseJsonOutputs(amounts), subtract_fee)};
            const bool verbose{!request.params[9].isNull() && request.params[9].get_bool()};
            return SendToRecipients(wallet, coin_control, recipients, std::move(map_value), verbose);
        }};
}

// Describes the two forms an output entry can take: an address with an amount, or "data" with hex
// bytes. Both are marked as optional because each entry uses one of them.
std::vector<RPCArg> OutputsHelp()
{
    return {
        {"", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Presence::MAY_OMIT, "",
         {
             {"address", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED,
              "A key-value pair. The key (string) is the tarnwick address,\nthe value (float or string) is the amount in " + CURRENCY_UNIT_NAME},
         }},
        {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
         {
             {"data", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
              "A key-value pair. The key must be \"data\", the value is hex-encoded data that becomes a part of an OP_RETURN output"},
         }},
    };
}

// Options shared between funding commands. These builders return by value, so a caller can move
// the entries into its own list. The also_positional mark goes on the target and the mode, which
// may also arrive as plain arguments; MergeFeeArgsIntoOptions settles that case.
std::vector<RPCArg> FundingOptionsHelp()
{
    return {
        {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks",
         RPCArgOpts{.also_positional = true}},
        {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"},
         "The fee estimate mode, must be one of (case insensitive):\n" +
             common::FeeModesHelp("economical mode is used if the transaction is replaceable;\notherwise, conservative mode is used"),
         RPCArgOpts{.also_positional = true}},
        {"replaceable", RPCArg::Type::BOOL, RPCArg::DefaultText{"wallet default"},
         "Marks this transaction as VEP125-replaceable.\nAllows this transaction to be replaced by a transaction with higher fees"},
        {"solving_data", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT,
         "Keys and scripts needed for producing a final transaction with a dummy signature.\nUsed for fee estimation during coin selection.",
         {
             {"pubkeys", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, "Public keys involved in this transaction.",
              {
                  {"pubkey", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "A public key"},
              }},
             {"scripts", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, "Scripts involved in this transaction.",
              {
                  {"script", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "A script"},
              }},
             {"descriptors", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, "Descriptors that provide solving data for this transaction.",
              {
                  {"descriptor", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "A descriptor"},
              }},
         }},
    };
}

// The change keys here are in camelCase, the spelling that RejectCamelCaseOptions turns away, so
// this list suits commands that do not call it. ReadFundingOptionsObject takes both spellings.
std::vector<RPCArg> CoinSelectionOptionsHelp()
{
    return {
        {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{false},
         "Include inputs that are not safe to spend (unconfirmed transactions from outside keys and unconfirmed replacement transactions).\n"
         "Warning: the resulting transaction may become invalid if one of the unsafe inputs disappears.\n"
         "If that happens, you will need to fund the transaction with different inputs and republish it."},
        {"minconf", RPCArg::Type::NUM, RPCArg::Default{0}, "If add_inputs is specified, require inputs with at least this many confirmations."},
        {"maxconf", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, "If add_inputs is specified, require inputs with at most this many confirmations."},
        {"changeAddress", RPCArg::Type::STR, RPCArg::DefaultText{"automatic"}, "The tarnwick address to receive the change"},
        {"changePosition", RPCArg::Type::NUM, RPCArg::DefaultText{"random"}, "The index of the change output"},
        {"change_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -changetype"},
         "The output type to use. Only valid if changeAddress is not specified. " + std::string{OUTPUT_TYPE_OPTIONS_HELP_TEXT}},
    };
}

// Two keys that differ by an underscore and in unit. A fee_rate of 10 and a feeRate of 0.0001 ask
// for the same rate, 10000 per kvB. Giving both is refused when the options are read.
std::vector<RPCArg> FeeRateOptionsHelp()
{
    return {
        {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
         "Specify a fee rate in " + CURRENCY_ATOM_NAME + "/vB."},
        {"feeRate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
         "Specify a fee rate in " + CURRENCY_UNIT_NAME + "/kvB."},
    };
}

// The indexes count the outputs as the caller wrote them. A change output added later may shift
// the final places, but not the meaning of these numbers.
RPCArg SubtractFeeFromOutputsHelp()
{
    return {"subtractFeeFromOutputs", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR},
            "The integers.\n"
            "The fee will be equally deducted from the amount of each specified output.\n"
            "Those recipients will receive fewer coins than you enter in their corresponding amount field.\n"
            "If no outputs are specified here, the sender pays the fee.",
            {
                {"vout_index", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, "The zero-based output index, before a change output is added."},
            }};
}

namespace {

/** Weight of an input with an empty scriptSig and an empty witness: the least any input weighs. */
int64_t SmallestInputWeight()
{
    // An empty input takes 41 bytes: 36 for the outpoint, 1 for the script length and 4 for the
    // sequence. The witness is not part of a CTxIn's own serialization, so both sizes are 41 and
    // the sum is 41 * 3 + 41 + 1 = 165.
    const CTxIn empty;
    return static_cast<int64_t>(GetSerializeSize(TX_NO_WITNESS(empty))) * (WITNESS_SCALE_FACTOR - 1) +
           static_cast<int64_t>(GetSerializeSize(TX_WITH_WITNESS(empty))) + 1; // the witness's item count
}

/** The keys a funding options object may hold and the JSON kind of each (any kind for the fee rates). */
const std::map<std::string, UniValueType>& FundingOptionKinds()
{
    // Built once on first use and shared by reference afterwards. A new option must be added here
    // as well as read below: the strict check refuses any key that is not in this map. Keys with
    // two spellings need an entry for each.
    static const std::map<std::string, UniValueType> kinds{
        {"add_inputs", UniValueType(UniValue::VBOOL)},
        {"include_unsafe", UniValueType(UniValue::VBOOL)},
        {"add_to_wallet", UniValueType(UniValue::VBOOL)},
        {"changeAddress", UniValueType(UniValue::VSTR)},
        {"change_address", UniValueType(UniValue::VSTR)},
        {"changePosition", UniValueType(UniValue::VNUM)},
        {"change_position", UniValueType(UniValue::VNUM)},
        {"change_type", UniValueType(UniValue::VSTR)},
        {"includeWatching", UniValueType(UniValue::VBOOL)},
        {"include_watching", UniValueType(UniValue::VBOOL)},
        {"inputs", UniValueType(UniValue::VARR)},
        {"lockUnspents", UniValueType(UniValue::VBOOL)},
        {"lock_unspents", UniValueType(UniValue::VBOOL)},
        {"locktime", UniValueType(UniValue::VNUM)},
        {"fee_rate", UniValueType()},
        {"feeRate", UniValueType()},
        {"psvt", UniValueType(UniValue::VBOOL)},
        {"solving_data", UniValueType(UniValue::VOBJ)},
        {"subtractFeeFromOutputs", UniValueType(UniValue::VARR)},
        {"subtract_fee_from_outputs", UniValueType(UniValue::VARR)},
        {"replaceable", UniValueType(UniValue::VBOOL)},
        {"conf_target", UniValueType(UniValue::VNUM)},
        {"min_conf", UniValueType(UniValue::VNUM)},
        {"estimate_mode", UniValueType(UniValue::VSTR)},
        {"minconf", UniValueType(UniValue::VNUM)},
        {"maxconf", UniValueType(UniValue::VNUM)},
        {"input_weights", UniValueType(UniValue::VARR)},
        {"max_tx_weight", UniValueType(UniValue::VNUM)},
        {"segwit_inputs_only", UniValueType(UniValue::VBOOL)},
    };
    return kinds;
}

/** The snake_case key's value when present, else the camelCase key's; null when neither is. */
const UniValue& FundingOptionEitherSpelling(const UniValue& options, const std::string& snake, const std::string& camel)
{
    // Presence decides, not the value: a snake_case key holding null hides a camelCase key that
    // has a value. The result refers into the options object, which must stay unchanged while it
    // is used.
    if (options.exists(snake)) return options[snake];
    return options[camel];
}

/** Moves the keys of an options object into coin_control; the lock flag and change position go out. */
void ReadFundingOptionsObject(const CWallet& wallet, const UniValue& options, size_t recipient_count, CCoinControl& coin_control,
                              std::optional<unsigned int>& change_position, bool& lock_unspents, bool override_fee_floor)
{
    // Runs first, so the code below can rely on known keys and kinds. Nulls are let through,
    // because merged fee arguments may be null.
    CheckJsonObjectTypes(options, FundingOptionKinds(), /*allow_null=*/true, /*strict=*/true);

    // Each setting is touched only if its key is present, which keeps defaults that the caller put
    // in coin_control, such as the add_inputs value set by fundrawtransaction.
    if (options.exists("add_inputs")) coin_control.m_add_inputs = options["add_inputs"].get_bool();
    if (options.exists("segwit_inputs_only")) coin_control.m_segwit_inputs_only = options["segwit_inputs_only"].get_bool();

    const bool has_change_address{options.exists("changeAddress") || options.exists("change_address")};
    const UniValue& change_address{FundingOptionEitherSpelling(options, "change_address", "changeAddress")};
    // A null address beside a change type is the conflict below, which presence alone decides.
    if (has_change_address && !(change_address.isNull() && options.exists("change_type"))) {
        const CTxDestination dest{DecodeAddress(change_address.get_str())};
        if (!IsValidDestination(dest)) {
            throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Change address must be a valid veldrin address");
        }
        // Change gets the same output check as a recipient, applied before the destination is
        // stored.
        EnsurePayableOutput(ScriptForDestination(dest));
        coin_control.m_change_destination = dest;
    }
    if (options.exists("changePosition") || options.exists("change_position")) {
        const int position{FundingOptionEitherSpelling(options, "change_position", "changePosition").getInt<int>()};
        // A position equal to the number of recipients is allowed, as it puts change after the
        // last one: with 2 recipients, 0, 1 and 2 are valid. The sign is tested before the cast to
        // an unsigned type.
        if (position < 0 || static_cast<size_t>(position) > recipient_count) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "changePosition out of bounds");
        }
        change_position = static_cast<unsigned int>(position);
    }
    if (options.exists("change_type")) {
        // The two are exclusive because an address already fixes its own output type.
        if (has_change_address) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Cannot specify both change address and address type options");
        }
        const std::string& name{options["change_type"].get_str()};
        const std::optional<OutputType> type{ParseOutputType(name)};
        if (!type) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, strprintf("Unknown change type '%s'", name));
        coin_control.m_change_type = *type;
    }
    // Assigned in every case, unlike the optional settings around it: without either key a null
    // goes in and ParseIncludeWatchonly picks the default for this wallet.
    coin_control.m_include_watching = ParseIncludeWatchonly(FundingOptionEitherSpelling(options, "include_watching", "includeWatching"), wallet);
    if (options.exists("lock_unspents") || options.exists("lockUnspents")) {
        // Goes to the caller's variable and not into coin_control, since the funding call takes it
        // as a separate argument.
        lock_unspents = FundingOptionEitherSpelling(options, "lock_unspents", "lockUnspents").get_bool();
    }
    if (options.exists("include_unsafe")) coin_control.m_include_unsafe = options["include_unsafe"].get_bool();

    // This branch excludes all three other fee settings, and the test is on keys alone: a
    // conf_target or estimate_mode holding null still conflicts. The ApplyFeeEstimateArgs call at
    // the end then gets three nulls and leaves this rate in place.
    if (options.exists("feeRate")) {
        if (options.exists("fee_rate")) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Cannot specify both fee_rate (" + CURRENCY_ATOM_NAME + "/vB) and feeRate (" +
                                                              CURRENCY_UNIT_NAME + "/kvB)");
        }
        if (options.exists("conf_target")) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                   "Cannot specify both conf_target and feeRate. Please provide either a confirmation target in "
                                   "blocks for automatic fee estimation, or an explicit fee rate.");
        }
        if (options.exists("estimate_mode")) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Cannot specify both estimate_mode and feeRate");
        }
        // COIN per kvB at 8 decimals is the token/kvB integer a CFeeRate holds.
        coin_control.m_fee_rate = CFeeRate{AmountFromJson(options["feeRate"])};
        // Set here whatever override_fee_floor says; that parameter governs just the fee_rate key.
        // Unlike fee_rate, this key does not switch replaceability on.
        coin_control.m_override_fee_rate = true;
    }
    // Must be read before the final call, so that an explicit false survives the default that
    // fee_rate brings with it.
    if (options.exists("replaceable")) coin_control.m_replaceable = options["replaceable"].get_bool();

    if (options.exists("minconf")) {
        coin_control.m_min_conf = options["minconf"].getInt<int>();
        if (coin_control.m_min_conf < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Negative minconf");
    }
    // Both names write the same field, and two keys are refused even if their numbers agree.
    // minconf is read first, so a negative one is reported ahead of the conflict.
    if (options.exists("min_conf")) {
        if (options.exists("minconf")) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                   "min_conf and minconf options should not both be set. Use minconf (min_conf is deprecated).");
        }
        coin_control.m_min_conf = options["min_conf"].getInt<int>();
        if (coin_control.m_min_conf < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Negative min_conf");
    }
    if (options.exists("maxconf")) {
        coin_control.m_max_conf = options["maxconf"].getInt<int>();
        // Needs the minimum already settled, hence its place after both spellings of it. Equal
        // bounds are accepted; minconf 6 with maxconf 3 is refused.
        if (coin_control.m_max_conf < coin_control.m_min_conf) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("maxconf can't be lower than minconf: %d < %d",
                                                                    coin_control.m_max_conf, coin_control.m_min_conf));
        }
    }
    // Comes last because it depends on replaceability having been read. Keys that are absent
    // arrive as null, which the function takes as not given.
    ApplyFeeEstimateArgs(wallet, coin_control, options["conf_target"], options["estimate_mode"], options["fee_rate"], override_fee_floor);
}

/** Adds the public keys, scripts and descriptors of "solving_data" to the coin control's solving data. */
void ReadSolvingData(const UniValue& solving_data, FlatSigningProvider& out)
{
    const UniValue& data{solving_data.get_obj()};
    if (data.exists("pubkeys")) {
        for (const UniValue& hex : data["pubkeys"].get_array().get_values()) {
            // Each key is filed under its hash. Adding the same key twice has no effect, since
            // emplace keeps the existing entry.
            const CPubKey pubkey{ParseHexPubKey(hex.get_str())};
            out.pubkeys.emplace(pubkey.GetID(), pubkey);
            // The key's version-0 witness script, so that an input paying to it can be sized.
            const CScript script{ScriptForDestination(WitnessV0KeyHash{pubkey})};
            out.scripts.emplace(CScriptID{script}, script);
        }
    }
    if (data.exists("scripts")) {
        for (const UniValue& hex : data["scripts"].get_array().get_values()) {
            const std::string& text{hex.get_str()};
            // Checked up front because ParseHex reports no error by itself. The message quotes the
            // entry, so the caller can find it in a long list.
            if (!IsHex(text)) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, strprintf("'%s' is not hex", text));
            const std::vector<unsigned char> bytes{ParseHex(text)};
            const CScript script(bytes.begin(), bytes.end());
            // Filed by script hash, the value a pay-to-script-hash output holds, which is how the
            // script is found again from such an output.
            out.scripts.emplace(CScriptID{script}, script);
        }
    }
    if (data.exists("descriptors")) {
        for (const UniValue& text : data["descriptors"].get_array().get_values()) {
            const std::string& descriptor{text.get_str()};
            // A fresh provider for each descriptor; its contents join the shared data after that
            // descriptor has been parsed and expanded.
            FlatSigningProvider provider;
            std::string error;
            // One text may yield more than one descriptor, so the result is a list, and an empty
            // list means failure with the reason in error. Text without a checksum is refused.
            const auto parsed{ParseDescriptor(descriptor, provider, error, /*require_checksum=*/true)};
            if (parsed.empty()) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Unable to parse descriptor '%s': %s", descriptor, error));
            }
            // Only position 0: a ranged descriptor contributes its first element.
            for (const auto& desc : parsed) {
                std::vector<CScript> scripts;
                // The provider is both source and target: its keys feed the expansion, and the
                // scripts and keys found on the way are added to it. The list of output scripts is
                // not used further.
                desc->Expand(0, provider, scripts, provider);
            }
            out.MergeFrom(std::move(provider));
        }
    }
}

/** Records each "input_weights" entry's weight for its outpoint, which thereby becomes preselected. */
void ReadInputWeights(const UniValue& input_weights, CCoinControl& coin_control)
{
    const int64_t smallest{SmallestInputWeight()};
    // The refusal text below spells out 165, so a change in how inputs are serialized has to fail
    // here before the message can disagree with the limit.
    CHECK_NONFATAL(smallest == 165);
    for (const UniValue& entry : input_weights.get_array().get_values()) {
        const Txid txid{Txid::FromUint256(ParseHashField(entry, "txid"))};
        const UniValue& vout_value{entry.find_value("vout")};
        // An absent key is found as null, which is not a number, so a missing vout and one of the
        // wrong kind get the same message.
        if (!vout_value.isNum()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, missing vout key");
        const int vout{vout_value.getInt<int>()};
        // Rejected before the cast to uint32_t below, which would turn -1 into 4294967295.
        if (vout < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");
        const UniValue& weight_value{entry.find_value("weight")};
        if (!weight_value.isNum()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, missing weight key");
        // Read as 64 bits, so a large number reaches the upper limit check with its own message.
        const int64_t weight{weight_value.getInt<int64_t>()};
        // Both limits are inclusive: 165 passes and 164 does not, and a weight equal to the
        // maximum is accepted.
        if (weight < smallest) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                   "Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + sequence + "
                                   "empty scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)");
        }
        if (weight > DEFAULT_MAX_TX_WEIGHT) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Invalid parameter, weight cannot be greater than the maximum "
                                                                    "standard tx weight of %d", DEFAULT_MAX_TX_WEIGHT));
        }
        // Adds the outpoint to what ListSelected returns, which is how FundTransaction comes to
        // check weighed inputs that are not in the transaction itself. A repeated outpoint is not
        // refused here.
        coin_control.SetInputWeight(COutPoint{txid, static_cast<uint32_t>(vout)}, weight);
    }
}

} // namespace

// Reads the options into coin_control, checks the inputs and lets the wallet complete the
// transaction. The outputs travel in recipients and tx supplies the rest. It takes the wallet lock
// itself, after waiting for the chain, so the caller should not already hold it. Problems with
// options or inputs are thrown as invalid parameters, and funding failures as wallet errors.
CreatedTransactionResult FundTransaction(CWallet& wallet, const CMutableTransaction& tx, const std::vector<CRecipient>& recipients,
                                         const UniValue& options, CCoinControl& coin_control, bool override_fee_floor)
{
    // Outputs left in the transaction would exist twice, once there and once as recipients, so
    // callers must clear them first.
    CHECK_NONFATAL(tx.vout.empty());
    wallet.BlockUntilSyncedToCurrentChain();

    std::optional<unsigned int> change_position;
    bool lock_unspents{false};
    // For these two forms the exists() calls further down find nothing, as a value that is not an
    // object has no keys.
    if (options.isNull() || options.isBool()) {
        // The older form: the value says whether watch-only coins may be spent.
        coin_control.m_include_watching = ParseIncludeWatchonly(options, wallet);
    } else {
        // The number of recipients is passed for checking the change position, and both output
        // variables keep their initial values when their keys are absent.
        ReadFundingOptionsObject(wallet, options, recipients.size(), coin_control, change_position, lock_unspents, override_fee_floor);
    }
    if (options.exists("solving_data")) ReadSolvingData(options["solving_data"], coin_control.m_solving_data);
    // Has to run before the list of inputs is gathered below, since it adds to the preselected
    // coins.
    if (options.exists("input_weights")) ReadInputWeights(options["input_weights"], coin_control);
    if (options.exists("max_tx_weight")) coin_control.m_max_tx_weight = options["max_tx_weight"].getInt<int>();

    // Reached after the options are read, so a faulty option is reported ahead of a missing
    // output.
    if (recipients.empty()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "TX must have at least one output");

    // Held from the check through the build, so that what was checked is what gets spent.
    LOCK(wallet.cs_wallet);
    // Gathers the transaction's own inputs and the preselected ones. An input that also has a
    // weight appears twice, because the two lists are joined without removing repeats.
    std::vector<COutPoint> inputs;
    for (const CTxIn& in : tx.vin) inputs.push_back(in.prevout);
    for (const COutPoint& weighed : coin_control.ListSelected()) inputs.push_back(weighed);
    if (util::Result<void> unspent{CheckInputsUnspentInChain(wallet, inputs)}; !unspent) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, util::ErrorString(unspent).original);
    }
    // The argument types select the other overload, which does the coin selection, so this is not
    // a recursive call. Any failure, whatever its cause, becomes one wallet error carrying the
    // text.
    util::Result<CreatedTransactionResult> funded{FundTransaction(wallet, tx, recipients, change_position, lock_unspents, coin_control)};
    if (!funded) throw MakeJsonRpcError(RPC_WALLET_ERROR, util::ErrorString(funded).original);
    return *funded;
}

// Completes a raw transaction with inputs and, if needed, change. The options help is put together
// from the shared lists plus a few entries of its own, and then moved into the RPCHelpMan. The
// handler takes no lock, because FundTransaction waits for the chain before locking.
RPCHelpMan fundrawtransaction()
{
    std::vector<RPCArg> options{
        {"add_inputs", RPCArg::Type::BOOL, RPCArg::Default{true}, "For a transaction with existing inputs, automatically include more if they are not enough."},
    };
    // The temporary list lives until the loop ends, so its entries can be moved out one by one.
    for (RPCArg& shared : CoinSelectionOptionsHelp()) options.push_back(std::move(shared));
    options.insert(options.end(), {
        {"includeWatching", RPCArg::Type::BOOL, RPCArg::DefaultText{"true for watch-only wallets, otherwise false"},
         "Also select inputs which are watch only.\n"
         "Only solvable inputs can be used. Watch-only destinations are solvable if the public key and/or output script was imported,\n"
         "e.g. with 'importpubkey' or 'importmulti' with the 'pubkeys' or 'desc' field."},
        {"lockUnspents", RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
    });
    for (RPCArg& shared : FeeRateOptionsHelp()) options.push_back(std::move(shared));
    options.push_back(SubtractFeeFromOutputsHelp());
    options.insert(options.end(), {
        {"input_weights", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "Inputs and their corresponding weights",
         {
             {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
              {
                  {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                  {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output index"},
                  {"weight", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
                   "The maximum weight for this input, including the weight of the outpoint and sequence number. "
                   "Note that serialized signature sizes are not guaranteed to be consistent, so the maximum DER "
                   "signatures size of 73 bytes should be used when considering ECDSA signatures. "
                   "Remember to convert serialized sizes to weight units when necessary."},
              }},
         }},
        {"max_tx_weight", RPCArg::Type::NUM, RPCArg::Default{DEFAULT_MAX_TX_WEIGHT},
         "The maximum acceptable transaction weight.\nTransaction building will fail if this can not be satisfied."},
        {"segwit_inputs_only", RPCArg::Type::BOOL, RPCArg::Default{false}, "Whether to only use segwit inputs for transaction."},
    });
    for (RPCArg& shared : FundingOptionsHelp()) options.push_back(std::move(shared));

    return RPCHelpMan{
        "fundrawtransaction",
        "\nIf the transaction has no inputs, they will be automatically selected to meet its out value.\n"
        "It will add at most one change output to the outputs.\n"
        "No existing outputs will be modified unless \"subtractFeeFromOutputs\" is specified.\n"
        "Note that inputs which were signed may need to be resigned after completion since in/outputs have been added.\n"
        "The inputs added will not be signed, use signrawtransactionwithkey\n"
        "or signrawtransactionwithwallet for that.\n"
        "All existing inputs must either have their previous output transaction be in the wallet\n"
        "or be in the UTXO set. Solving data must be provided for non-wallet inputs.\n"
        "Note that all inputs selected must be of standard form and P2SH scripts must be\n"
        "in the wallet using importaddress or addmultisigaddress (to calculate fees).\n"
        "You can see whether this is the case by checking the \"solvable\" field in the listunspent output.\n"
        "Only pay-to-pubkey, multisig, and P2SH versions thereof are currently supported for watch-only\n"
        "Note that if specifying an exact fee rate, the resulting transaction may have a higher fee rate\n"
        "if the transaction has unconfirmed inputs. This is because the wallet will attempt to make the\n"
        "entire package have the given fee rate, not the resulting transaction.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex string of the raw transaction"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT,
             "For backward compatibility: passing in a true instead of an object will result in {\"includeWatching\":true}",
             std::move(options), RPCArgOpts{.no_type_check = true, .oneline_description = "options"}},
            {"iswitness", RPCArg::Type::BOOL, RPCArg::DefaultText{"depends on heuristic tests"},
             "Whether the transaction hex is a serialized witness transaction.\n"
             "If iswitness is not present, heuristic tests will be used in decoding.\n"
             "If true, only witness deserialization will be tried.\n"
             "If false, only non-witness deserialization will be tried.\n"
             "This boolean should reflect whether the transaction has inputs\n"
             "(e.g. fully valid, or on-chain transactions), if known by the caller."},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::STR_HEX, "hex", "The resulting raw transaction (hex-encoded string)"},
                       {RPCResult::Type::AMOUNT, "fee", "Fee in " + CURRENCY_UNIT_NAME + " the resulting transaction pays"},
                       {RPCResult::Type::NUM, "changepos", "The position of the added change output, or -1"},
                   }}},
        "\nCreate a transaction with no inputs\n" +
            CliHelpExample("createrawtransaction", "\"[]\" \"{\\\"myaddress\\\":0.01}\"") +
            "\nAdd sufficient unsigned inputs to meet the output value\n" +
            CliHelpExample("fundrawtransaction", "\"rawtransactionhex\"") +
            "\nSign the transaction\n" +
            CliHelpExample("signrawtransactionwithwallet", "\"fundedtransactionhex\"") +
            "\nSend the transaction\n" +
            CliHelpExample("sendrawtransaction", "\"signedtransactionhex\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};

            CMutableTransaction tx;
            const UniValue& iswitness{request.params[2]};
            // The two flags are both true when iswitness is absent, leaving the decoder to try
            // either form; otherwise exactly one is true. The null test guards get_bool, which
            // would throw.
            const bool try_witness{iswitness.isNull() || iswitness.get_bool()};
            const bool try_legacy{iswitness.isNull() || !iswitness.get_bool()};
            if (!DecodeTxHex(tx, request.params[0].get_str(), try_legacy, try_witness)) {
                throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, "TX decode failed");
            }
            // A copy, so it does not depend on the request while the options are used here and in
            // FundTransaction.
            const UniValue options{request.params[1]};

            // Every output stays: one without an address form keeps its script in the no-destination value.
            RequestedOutputs outputs;
            for (const CTxOut& out : tx.vout) {
                CTxDestination dest;
                // The result is ignored on purpose of keeping the output: dest is filled in either
                // way, and order and amounts stay as in the decoded transaction.
                ExtractDestination(out.scriptPubKey, dest);
                outputs.emplace_back(dest, out.nValue);
            }
            // Outputs have no names here: a text entry can only be "dummy", the name of output 0.
            const std::vector<std::string> names(outputs.size(), "dummy");
            // With options that are null or a bare boolean there is no key to read, and a null
            // list marks no recipient.
            const UniValue& subtract{options.isObject() ? options["subtractFeeFromOutputs"] : NullUniValue};
            const std::vector<CRecipient> recipients{RecipientsFromOutputs(outputs, ParseSubtractFeeFromOutputs(subtract, names))};

            CCoinControl coin_control;
            // Set before the options are read, so an add_inputs option can still turn it off.
            coin_control.m_add_inputs = true;
            // Comes after the outputs were copied into recipients and before the call that insists
            // on an empty list.
            tx.vout.clear();
            const CreatedTransactionResult funded{FundTransaction(wallet, tx, recipients, options, coin_control, /*override_fee_floor=*/true)};

            UniValue reply{UniValue::VOBJ};
            reply.pushKV("hex", EncodeTxHex(*funded.tx));
            reply.pushKV("fee", AmountToJson(funded.fee));
            // No change output is shown as -1, because 0 is a real position.
            reply.pushKV("changepos", funded.change_pos ? static_cast<int>(*funded.change_pos) : -1);
            return reply;
        }};
}

// Stores a rate per kvB in the wallet, where 0 switches back to automatic selection. A rate
// outside the limits throws and leaves the old one in place, unlike setfeerate, which reports
// limit violations inside its reply.
RPCHelpMan settxfee()
{
    return RPCHelpMan{
        "settxfee",
        "\nSet the transaction fee rate in " + CURRENCY_UNIT + "/kvB for this wallet. Overrides the global -paytxfee command line parameter.\n"
        "Can be deactivated by passing 0 as the fee. In that case automatic fee selection will be used by default.\n",
        {
            {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED, "The transaction fee rate in " + CURRENCY_UNIT + "/kvB"},
        },
        {RPCResult{RPCResult::Type::BOOL, "", "Returns true if successful"}},
        CliHelpExample("settxfee", "0.00001") + RpcHelpExample("settxfee", "0.00001"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            LOCK(wallet->cs_wallet);
            // The amount is taken as the fee of 1000 virtual bytes.
            const CFeeRate requested{AmountFromJson(request.params[0])};
            // Zero skips the limits, since it means "unset" and would otherwise fail the relay
            // minimum.
            if (requested != CFeeRate{0}) {
                const CFeeRate relay_min{wallet->chain().relayMinFee()};
                // The maximum is an absolute fee, here read as the fee of 1000 virtual bytes so
                // that it can be compared with a rate.
                const CFeeRate max_rate{wallet->m_default_max_tx_fee};
                // The checks refuse only values beyond a limit, so a rate equal to the minimum or
                // the maximum is accepted. When both minimums are missed, the relay one is named.
                if (requested < relay_min) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("txfee cannot be less than min relay tx fee (%s)", relay_min.ToString()));
                }
                if (requested < wallet->m_min_fee) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("txfee cannot be less than wallet min fee (%s)", wallet->m_min_fee.ToString()));
                }
                if (requested > max_rate) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("txfee cannot be more than wallet max tx fee (%s)", max_rate.ToString()));
                }
            }
            // Reached after every check has passed, still under the lock taken above.
            wallet->m_pay_tx_fee = requested;
            return true;
        }};
}

// Same wallet setting as settxfee, but given per virtual byte. A rate outside the limits does not
// throw: the reply then holds an error text together with the rate still in force, so callers must
// look for the "error" key.
RPCHelpMan setfeerate()
{
    const std::string per_vb{" " + CURRENCY_ATOM + "/vB"};
    return RPCHelpMan{
        "setfeerate",
        "\nSet the transaction fee rate in " + CURRENCY_ATOM + "/vB for this wallet.\n"
        "Overrides the global -paytxfee configuration option. Like -paytxfee, it is not persisted after tarnwickd shutdown/restart.\n"
        "Can be deactivated by passing 0 as the fee rate, in which case automatic fee selection will be used by default.\n",
        {
            {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED, "The transaction fee rate in " + CURRENCY_ATOM + "/vB to set (0 to unset)"},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::STR, "wallet_name", "Name of the wallet the fee rate setting applies to"},
                       {RPCResult::Type::NUM, "fee_rate", "Fee rate in " + CURRENCY_ATOM + "/vB for the wallet after this operation"},
                       {RPCResult::Type::STR, "result", /*optional=*/true, "Description of result, if successful"},
                       {RPCResult::Type::STR, "error", /*optional=*/true, "Description of error, if any"},
                   }}},
        "\nSet a fee rate of 1" + per_vb + "\n" + CliHelpExample("setfeerate", "1") +
            "\nSet a fee rate of 3.141" + per_vb + "\n" + CliHelpExample("setfeerate", "3.141") +
            "\nSet a fee rate of 7.75" + per_vb + " with named arguments\n" + CliHelpExample("-named setfeerate", "amount=\"7.75\"") +
            "\nSet a fee rate of 25" + per_vb + " with the RPC\n" + RpcHelpExample("setfeerate", "25"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            LOCK(wallet->cs_wallet);
            // Read with 8 decimals, so 3.141 arrives as 314100000. Dividing by COIN and scaling to
            // 1000 bytes gives 314100000 * 1000 / 100000000 = 3141 per kvB.
            const CAmount amount{AmountFromJson(request.params[0])};
            // token/vB with three decimals kept: further digits are dropped, not refused.
            const CFeeRate requested{amount, static_cast<uint32_t>(COIN)};
            const CFeeRate relay_min{wallet->chain().relayMinFee()};
            const CFeeRate max_rate{wallet->m_default_max_tx_fee};
            const std::string requested_text{requested.ToString(FeeEstimateMode::TOKEN_VB)};
            // Taken before anything is assigned, so the error texts show the setting that stays in
            // force.
            const std::string current_text{wallet->m_pay_tx_fee == CFeeRate{0} ? "0 (unset)" : wallet->m_pay_tx_fee.ToString(FeeEstimateMode::TOKEN_VB)};
            const std::string unchanged{strprintf("The current setting of %s for this wallet remains unchanged.", current_text)};

            std::string result;
            std::string error;
            // Tested ahead of the limits, which a zero rate would fail. An amount of 0.0005 is
            // 50000 units, and 50000 * 1000 / 100000000 drops to 0, so the original amount is
            // needed to tell it from a true zero.
            if (requested == CFeeRate{0}) {
                // A non-zero request below 0.001 token/vB would silently unset the rate.
                if (amount != 0) throw MakeJsonRpcError(RPC_TYPE_ERROR, "Invalid amount");
                wallet->m_pay_tx_fee = requested;
                result = "Fee rate for transactions with this wallet successfully unset. By default, automatic fee selection will be used.";
            } else if (requested < relay_min) {
                error = strprintf("The requested fee rate of %s cannot be less than the minimum relay fee rate of %s. %s",
                                  requested_text, relay_min.ToString(FeeEstimateMode::TOKEN_VB), unchanged);
            } else if (requested < wallet->m_min_fee) {
                error = strprintf("The requested fee rate of %s cannot be less than the wallet min fee rate of %s. %s",
                                  requested_text, wallet->m_min_fee.ToString(FeeEstimateMode::TOKEN_VB), unchanged);
            } else if (requested > max_rate) {
                error = strprintf("The requested fee rate of %s cannot be greater than the wallet max fee rate of %s. %s",
                                  requested_text, max_rate.ToString(FeeEstimateMode::TOKEN_VB), unchanged);
            } else {
                wallet->m_pay_tx_fee = requested;
                result = "Fee rate for transactions with this wallet successfully set to " + requested_text;
            }
            // Each branch above must set exactly one of the two texts; a new branch that set
            // neither or both would fail here instead of sending an ambiguous reply.
            CHECK_NONFATAL(result.empty() != error.empty());

            UniValue reply{UniValue::VOBJ};
            reply.pushKV("wallet_name", wallet->GetName());
            // Reads the wallet's field and not the request, so a refused change shows the old
            // rate.
            reply.pushKV("fee_rate", FeeRateToUniValue(wallet->m_pay_tx_fee));
            if (!error.empty()) {
                reply.pushKV("error", error);
            } else {
                reply.pushKV("result", result);
            }
            return reply;
        }};
}

} // namespace wallet
