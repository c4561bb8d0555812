// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/mempool.h>

#include <common/messages.h>
#include <consensus/tx_weight.h>
#include <consensus/validation.h>
#include <core_memusage.h>
#include <net_processing.h>
#include <node/mempool_persist.h>
#include <node/context.h>
#include <node/transaction.h>
#include <policy/packages.h>
#include <primitives/transaction.h>
#include <rpc/mempool_query.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <txorphanage.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/moneystr.h>
#include <validation.h>
#include <zozo_io.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Answers the commands that submit transactions to the memory pool or test them, that dump, import
// or resize the pool, and that list the orphanage. The submitting handlers follow one path:
// arguments are parsed, the hex is decoded and burn outputs are checked, and only then are the
// node's components fetched and validation run. Package validation holds cs_main, while the JSON
// is built afterwards from the returned result. RegisterMempoolRPCs hands these commands, together
// with the pool's query commands, to the RPC table.
bool IsProvablyUnspendableOutput(const CTxOut& txout)
{
    const CScript& script{txout.scriptPubKey};
    // The empty test guards the read of script[0]. A script that starts with OP_RETURN fails as
    // soon as it runs, and one longer than MAX_SCRIPT_SIZE is refused by the interpreter, so no
    // input can spend either. A script of exactly the maximum size is not caught here.
    const bool unspendable{(!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SCRIPT_SIZE};
    // Decides when the two cheap tests did not: a script with invalid opcodes counts as
    // unspendable too. A false result only means that nothing was proved, as an output can still
    // be unspendable for reasons its script does not show.
    return unspendable || !script.HasValidOps();
}

// Judges each output on its own and not their sum: with a ceiling of 1000, two OP_RETURN outputs
// of 600 pass, while a single one of 1001 does not. The comparison is strict, so a burn of exactly
// the ceiling passes, and a ceiling of 0 still allows data outputs that carry no value.
bool ExceedsBurnCeiling(const CTransaction& tx, CAmount max_burn)
{
    for (const CTxOut& out : tx.vout) {
        // The amount is compared first, so scripts are examined only for outputs that exceed the
        // ceiling.
        if (out.nValue > max_burn && IsProvablyUnspendableOutput(out)) return true;
    }
    return false;
}

namespace {

//! The error code of a command refused while the node is still in initial block download.
constexpr int MEMPOOL_RPC_IN_INITIAL_DOWNLOAD{-10};

/** The transactions of a 1..25 element array of hex texts, each checked against the burn ceiling
 *  when one is given. */
Package DecodePackageArg(const UniValue& array, std::optional<CAmount> max_burn)
{
    const std::vector<UniValue>& raw{array.get_array().get_values()};
    // Checked before anything is decoded, so an oversized array costs no deserialisation. The
    // lower bound also guarantees callers a package with at least one element, which
    // testmempoolaccept relies on when it takes txns[0].
    if (raw.empty() || raw.size() > MAX_SUBMIT_PACKAGE_COUNT) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                               strprintf("Array must contain between 1 and %d transactions.", MAX_SUBMIT_PACKAGE_COUNT));
    }
    Package package;
    package.reserve(raw.size());
    for (const UniValue& item : raw) {
        CMutableTransaction mtx;
        // Only the extended format, the one with witness data, is tried. In that format a zero
        // input count reads as the witness marker, so a transaction without inputs does not decode
        // as such; hence the hint in the error text.
        if (!DecodeTxHex(mtx, item.get_str(), /*try_legacy=*/false, /*try_extended=*/true)) {
            throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR,
                                   "TX decode failed: " + item.get_str() + " Make sure the tx has at least one input.");
        }
        // From here on the transaction is immutable and its hashes are fixed; validation results
        // are looked up by the witness hash later.
        CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        // An empty optional skips the check, which is what testmempoolaccept asks for, while 0 is
        // a real ceiling that refuses a burn of any value. One offending transaction refuses the
        // whole array.
        if (max_burn && ExceedsBurnCeiling(*tx, *max_burn)) {
            throw MakeTransactionErrorReply(node::TransactionError::BURN_ABOVE_MAXIMUM);
        }
        package.push_back(std::move(tx));
    }
    return package;
}

std::string MaxFeeRateHelp()
{
    return "Reject transactions whose fee rate is higher than the specified value, expressed in " + CURRENCY_UNIT +
           "/kvB.\nFee rates larger than 1" + CURRENCY_UNIT + "/kvB are rejected.\nSet to 0 to accept any fee rate.";
}

// Shared by sendrawtransaction, testmempoolaccept and submitpackage. The default shown is
// formatted from DEFAULT_RAW_TX_MAX_FEERATE, the constant that the latter two handlers fall back
// on, so their help follows a change of it.
RPCArg MaxFeeRateArg()
{
    return {"maxfeerate", RPCArg::Type::AMOUNT, RPCArg::Default{FormatMoney(DEFAULT_RAW_TX_MAX_FEERATE.GetFeePerK())},
            MaxFeeRateHelp()};
}

// With the default of zero, a caller who means to burn value has to say so. Data outputs without
// value are unaffected, because the check lets an amount equal to the ceiling pass.
RPCArg MaxBurnAmountArg()
{
    return {"maxburnamount", RPCArg::Type::AMOUNT, RPCArg::Default{FormatMoney(0)},
            "Reject transactions with provably unspendable outputs (e.g. 'datacarrier' outputs that use the OP_RETURN "
            "opcode) greater than the specified value, expressed in " + CURRENCY_UNIT + ".\n"
            "If burning funds through unspendable outputs is desired, increase this value.\n"
            "This check is based on heuristics and does not guarantee spendability of outputs.\n"};
}

// The entries are free text: IgnoreRejectsFromJson hands them on without comparing them to a list
// of known reasons, so a misspelt reason is not reported by it. The command submitpackage does not
// offer this argument and passes an empty set.
RPCArg IgnoreRejectsArg()
{
    return {"ignore_rejects", RPCArg::Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}},
            "Rejection conditions to ignore, eg 'txn-mempool-conflict'",
            {
                {"reject_reason", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, ""},
            }};
}

// Describes the first argument of both package commands, which DecodePackageArg reads. The element
// is marked as omittable, so the table itself does not rule out an empty array; the handlers do.
RPCArg RawTxArrayArg(const std::string& name, const std::string& description)
{
    return {name, RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, description,
            {
                {"rawtx", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, ""},
            }};
}

// The argument table shows the full four-argument form, but ParseSendRawTxLimits also accepts the
// ignore_rejects list in second or third place. A change to the order of the arguments has to be
// made in both.
RPCHelpMan sendrawtransaction()
{
    return RPCHelpMan{
        "sendrawtransaction",
        "Submit a raw transaction (serialized, hex-encoded) to local node and network.\n"
        "\nThe transaction will be sent unconditionally to all peers, so using sendrawtransaction\n"
        "for manual rebroadcast may degrade privacy by leaking the transaction's origin, as\n"
        "nodes will normally not rebroadcast non-wallet transactions already in their mempool.\n"
        "\nA specific exception, RPC_TRANSACTION_ALREADY_IN_UTXO_SET, may throw if the transaction cannot be added to the mempool.\n"
        "\nRelated RPCs: createrawtransaction, signrawtransactionwithkey\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex string of the raw transaction"},
            MaxFeeRateArg(),
            MaxBurnAmountArg(),
            IgnoreRejectsArg(),
        },
        {RPCResult{RPCResult::Type::STR_HEX, "", "The transaction hash in hex"}},
        "\nSigned transaction:\n" + CliHelpExample("sendrawtransaction", "\"signedhex\"") +
            "\nAs a JSON-RPC call\n" + RpcHelpExample("sendrawtransaction", "\"signedhex\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The limits are settled first, so a malformed fee rate or burn amount is reported
            // even when the transaction hex is bad as well.
            const SendRawTxLimits limits{ParseSendRawTxLimits(request.params)};

            CMutableTransaction mtx;
            if (!DecodeTxHex(mtx, request.params[0].get_str(), /*try_legacy=*/false, /*try_extended=*/true)) {
                throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, "TX decode failed. Make sure the tx has at least one input.");
            }
            // Checked before any node component sees the transaction.
            for (const CTxOut& out : mtx.vout) {
                // The same rule as ExceedsBurnCeiling, applied to the transaction while it is
                // still mutable. With a ceiling of 0, an OP_RETURN output worth 1 is refused and
                // one worth 0 passes.
                if (out.nValue > limits.max_burn && IsProvablyUnspendableOutput(out)) {
                    throw MakeTransactionErrorReply(node::TransactionError::BURN_ABOVE_MAXIMUM);
                }
            }
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            const ignore_rejects_type ignore_rejects{IgnoreRejectsFromJson(limits.ignore_list)};

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            std::string err_string;
            // The only step of this handler that can change the pool or reach peers. The fee
            // ceiling and the ignored reasons travel with the call, so they are applied on the way
            // into the pool and not by this handler.
            const node::TransactionError err{node::BroadcastTransaction(node, tx, err_string, limits.max_feerate,
                                                                        /*relay=*/true, /*wait_callback=*/true,
                                                                        ignore_rejects)};
            if (err != node::TransactionError::SUCCESS) throw MakeTransactionErrorReply(err, err_string);
            // This is the txid, which leaves out witness data: two versions of a transaction that
            // differ only in their witness give the same reply.
            return tx->GetHash().GetHex();
        },
    };
}

// A dry run: validation is called with test_accept set, so nothing is submitted. A transaction
// ends in one of three ways: allowed is true, allowed is false with a reason, or allowed is absent
// because validation gave no result for it or an earlier transaction broke the fee ceiling.
RPCHelpMan testmempoolaccept()
{
    return RPCHelpMan{
        "testmempoolaccept",
        "Returns result of mempool acceptance tests indicating if raw transaction(s) (serialized, hex-encoded) would be accepted by mempool.\n"
        "\nIf multiple transactions are passed in, parents must come before children and package policies apply: the transactions cannot conflict with any mempool transactions or each other.\n"
        "\nIf one transaction fails, other transactions may not be fully validated (the 'allowed' key will be blank).\n" +
            strprintf("\nThe maximum number of transactions allowed is %d.\n", MAX_SUBMIT_PACKAGE_COUNT) +
        "\nThis checks if transactions violate the consensus or policy rules.\n"
        "\nSee sendrawtransaction call.\n",
        {
            RawTxArrayArg("rawtxs", "An array of hex strings of raw transactions."),
            MaxFeeRateArg(),
            IgnoreRejectsArg(),
        },
        {RPCResult{
            RPCResult::Type::ARR, "", "The result of the mempool acceptance test for each raw transaction in the input array.\n"
            "Returns results for each transaction in the same order they were passed in.\n"
            "Transactions that cannot be fully validated due to failures in other transactions will not contain an 'allowed' result.\n",
            {
                {RPCResult::Type::OBJ, "", "",
                 {
                     {RPCResult::Type::STR_HEX, "txid", "The transaction id"},
                     {RPCResult::Type::STR_HEX, "wtxid", "The transaction witness hash in hex"},
                     {RPCResult::Type::STR, "package-error", /*optional=*/true, "Package validation error, if any (only possible if rawtxs had more than 1 transaction)."},
                     {RPCResult::Type::BOOL, "allowed", /*optional=*/true, "Whether this tx would be accepted to the mempool and pass client-specified maxfeerate. "
                                                                            "If not present, the tx was not fully validated due to a failure in another tx in the list."},
                     {RPCResult::Type::NUM, "vsize", /*optional=*/true, "Virtual transaction size as defined in VEP 141. This is different from actual serialized size for witness transactions as witness data is discounted (only present when 'allowed' is true)"},
                     {RPCResult::Type::NUM, "usage", "Memory usage of transaction for this node"},
                     {RPCResult::Type::OBJ, "fees", /*optional=*/true, "Transaction fees (only present if 'allowed' is true)",
                      {
                          {RPCResult::Type::AMOUNT, "base", "transaction fee in " + CURRENCY_UNIT},
                          {RPCResult::Type::AMOUNT, "effective-feerate", /*optional=*/false, "the effective feerate in " + CURRENCY_UNIT + " per KvB. May differ from the base feerate if, for example, there are modified fees from prioritisetransaction or a package feerate was used."},
                          {RPCResult::Type::ARR, "effective-includes", /*optional=*/false, "transactions whose fees and vsizes are included in effective-feerate.",
                           {{RPCResult::Type::STR_HEX, "", "transaction wtxid in hex"}}},
                      }},
                     {RPCResult::Type::STR, "reject-reason", /*optional=*/true, "Rejection reason (only present when 'allowed' is false)"},
                     {RPCResult::Type::STR, "reject-details", /*optional=*/true, "Rejection details (only present when 'allowed' is false and rejection details exist)"},
                 }},
            }}},
        "\nCreate a transaction\n" + CliHelpExample("createrawtransaction", CliQuotedJson("[{\"txid\" : \"" + EXAMPLE_TXID + "\",\"vout\":0}]") + " \"{\\\"myaddress\\\":0.01}\"") +
            "Sign the transaction, and get back the hex\n" + CliHelpExample("signrawtransactionwithwallet", "\"myhex\"") +
            "\nTest acceptance of the transaction (signed hex)\n" + CliHelpExample("testmempoolaccept", R"('["signedhex"]')") +
            "\nAs a JSON-RPC call\n" + RpcHelpExample("testmempoolaccept", "[\"signedhex\"]"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& raw_transactions{request.params[0].get_array()};
            // DecodePackageArg makes this check again. Here it comes ahead of the parsing of
            // maxfeerate and ignore_rejects, so a wrong array size is reported before errors in
            // those.
            if (raw_transactions.empty() || raw_transactions.size() > MAX_SUBMIT_PACKAGE_COUNT) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                       strprintf("Array must contain between 1 and %d transactions.", MAX_SUBMIT_PACKAGE_COUNT));
            }
            // Only a missing or null argument takes the default. An explicit 0 is kept as a rate
            // of zero, which turns the ceiling off in the loop below.
            const CFeeRate max_raw_tx_fee_rate{request.params[1].isNull() ? DEFAULT_RAW_TX_MAX_FEERATE
                                                                           : ParseFeeRateArg(request.params[1])};
            const ignore_rejects_type ignore_rejects{IgnoreRejectsFromJson(request.params[2])};
            // This command has no maxburnamount argument, so no burn ceiling is passed.
            const Package txns{DecodePackageArg(raw_transactions, std::nullopt)};

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& mempool{EnsureMemPool(node)};
            ChainstateManager& chainman{EnsureChainman(node)};
            // cs_main is held just long enough to look up the active chainstate; validation takes
            // the lock again for itself.
            Chainstate& chainstate{WITH_LOCK(::cs_main, return chainman.ActiveChainstate())};
            // Wrapping the choice in a lambda lets the result be const and ends the lock with the
            // validation, so building the reply does not hold up other users of cs_main.
            const PackageMempoolAcceptResult package_result{[&] {
                LOCK(::cs_main);
                // A single transaction takes the ordinary submission route, and its result is
                // wrapped together with its witness hash so that the loop below can look it up
                // like a package result. Package rules therefore matter only from two transactions
                // on.
                if (txns.size() > 1) {
                    // Validation is given no client fee rate. The ceiling is judged in the loop
                    // below, where the reply can name the transaction that broke it.
                    return ProcessNewPackage(chainstate, mempool, txns, /*test_accept=*/true,
                                             /*client_maxfeerate=*/std::nullopt, ignore_rejects);
                }
                return PackageMempoolAcceptResult(txns[0]->GetWitnessHash(),
                                                  chainman.SubmitToMempool(txns[0], /*test_accept=*/true, ignore_rejects));
            }()};

            // Either reason in the ignore list waives the ceiling for all transactions of the
            // call.
            const bool fee_check_waived{ignore_rejects.count("absurdly-high-fee") > 0 ||
                                        ignore_rejects.count("max-fee-exceeded") > 0};
            UniValue rpc_result{UniValue::VARR};
            // Once one transaction is over the ceiling the rest are left unjudged, as the package
            // could not be submitted as a whole anyway.
            bool exit_early{false};
            for (const CTransactionRef& tx : txns) {
                UniValue result_inner{UniValue::VOBJ};
                result_inner.pushKV("txid", tx->GetHash().GetHex());
                result_inner.pushKV("wtxid", tx->GetWitnessHash().GetHex());
                // Worked out from the transaction itself, so it is present even when validation
                // has nothing to say about this entry.
                result_inner.pushKV("usage", TxMemoryUsage(*tx));
                // A policy failure of this kind concerns the package as a whole, so the same text
                // is repeated in every entry.
                if (package_result.m_state.GetResult() == PackageValidationResult::PACKAGE_POLICY) {
                    result_inner.pushKV("package-error", package_result.m_state.ToString());
                }
                // Looked up by witness hash and not by txid, as transactions with the same txid
                // can differ in their witness.
                const auto it{package_result.m_tx_results.find(tx->GetWitnessHash())};
                // The entry is still pushed, without an allowed key, so the reply keeps one entry
                // for each input in the order given.
                if (exit_early || it == package_result.m_tx_results.end()) {
                    rpc_result.push_back(std::move(result_inner));
                    continue;
                }
                const MempoolAcceptResult& tx_result{it->second};
                // A test run is expected not to yield MEMPOOL_ENTRY. If it does, CHECK_NONFATAL
                // ends this call with an internal error and leaves the node running.
                CHECK_NONFATAL(tx_result.m_result_type != MempoolAcceptResult::ResultType::MEMPOOL_ENTRY);
                if (tx_result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
                    // An accepted result is expected to carry its fee, size and effective rate. If
                    // one of these optionals were empty, value() would throw instead of yielding a
                    // meaningless number.
                    const CAmount fee{tx_result.m_base_fees.value()};
                    const int64_t virtual_size{tx_result.m_vsize.value()};
                    // Turns the rate into an absolute fee for this size. At 10,000,000 per kvB and
                    // 200 vbytes the ceiling is 2,000,000, so a base fee of 2,000,000 passes and
                    // 2,000,001 does not.
                    const CAmount max_raw_tx_fee{max_raw_tx_fee_rate.FeeFor(static_cast<uint32_t>(virtual_size))};
                    // The leading test makes a ceiling of 0 mean no limit; without it, each
                    // transaction that pays a fee would be refused.
                    if (max_raw_tx_fee && fee > max_raw_tx_fee && !fee_check_waived) {
                        result_inner.pushKV("allowed", false);
                        result_inner.pushKV("reject-reason", "max-fee-exceeded");
                        // In a package of three whose second member is over the ceiling, the first
                        // keeps its result, the second reports max-fee-exceeded and the third gets
                        // no allowed key.
                        exit_early = true;
                    } else {
                        result_inner.pushKV("allowed", true);
                        result_inner.pushKV("vsize", virtual_size);
                        UniValue fees{UniValue::VOBJ};
                        fees.pushKV("base", AmountToJson(fee));
                        fees.pushKV("effective-feerate", AmountToJson(tx_result.m_effective_feerate.value().GetFeePerK()));
                        UniValue effective_includes{UniValue::VARR};
                        // More than one hash means the rate was worked out over a group. Two
                        // transactions of 200 vbytes paying 100 and 1900 give 2000 over 400
                        // vbytes, an effective rate of 5000 per kvB for both.
                        for (const Wtxid& wtxid : tx_result.m_wtxids_fee_calculations.value()) {
                            effective_includes.push_back(wtxid.GetHex());
                        }
                        fees.pushKV("effective-includes", std::move(effective_includes));
                        result_inner.pushKV("fees", std::move(fees));
                    }
                } else {
                    result_inner.pushKV("allowed", false);
                    const TxValidationState state{tx_result.m_state};
                    // Missing inputs get a fixed text of their own and no reject-details; other
                    // failures report the reason that validation recorded.
                    if (state.GetResult() == TxValidationResult::TX_INPUTS_MISSING) {
                        result_inner.pushKV("reject-reason", "missing-inputs");
                    } else {
                        result_inner.pushKV("reject-reason", state.GetRejectReason());
                        result_inner.pushKV("reject-details", state.ToString());
                    }
                }
                rpc_result.push_back(std::move(result_inner));
            }
            return rpc_result;
        },
    };
}

// Partial success is a normal outcome: some members can enter the pool while package_msg reports a
// failure, so a caller has to read tx-results and not just the message. The order of the steps is
// fixed: topology, validation, message, announcement, and last the detailed results.
RPCHelpMan submitpackage()
{
    return RPCHelpMan{
        "submitpackage",
        "Submit a package of raw transactions (serialized, hex-encoded) to local node.\n"
        "The package will be validated according to consensus and mempool policy rules. If any transaction passes, it will be accepted to mempool.\n"
        "This RPC is experimental and the interface may be unstable. Refer to doc/policy/packages.md for documentation on package policies.\n"
        "Warning: successful submission does not mean the transactions will propagate throughout the network.\n",
        {
            RawTxArrayArg("package", "An array of raw transactions.\n"
                                     "The package must solely consist of a child and its parents. None of the parents may depend on each other.\n"
                                     "The package must be topologically sorted, with the child being the last element in the array."),
            MaxFeeRateArg(),
            MaxBurnAmountArg(),
        },
        {RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "package_msg", "The transaction package result message. \"success\" indicates all transactions were accepted into or are already in the mempool."},
                {RPCResult::Type::OBJ_USER_KEYS, "tx-results", "transaction results keyed by wtxid",
                 {
                     {RPCResult::Type::OBJ, "wtxid", "transaction wtxid",
                      {
                          {RPCResult::Type::STR_HEX, "txid", "The transaction id"},
                          {RPCResult::Type::STR_HEX, "other-wtxid", /*optional=*/true, "The wtxid of a different transaction with the same txid but different witness found in the mempool. This means the submitted transaction was ignored."},
                          {RPCResult::Type::NUM, "vsize", /*optional=*/true, "Sigops-adjusted virtual transaction size."},
                          {RPCResult::Type::OBJ, "fees", /*optional=*/true, "Transaction fees",
                           {
                               {RPCResult::Type::AMOUNT, "base", "transaction fee in " + CURRENCY_UNIT},
                               {RPCResult::Type::AMOUNT, "effective-feerate", /*optional=*/true, "if the transaction was not already in the mempool, the effective feerate in " + CURRENCY_UNIT + " per KvB. For example, the package feerate and/or feerate with modified fees from prioritisetransaction."},
                               {RPCResult::Type::ARR, "effective-includes", /*optional=*/true, "if effective-feerate is provided, the wtxids of the transactions whose fees and vsizes are included in effective-feerate.",
                                {{RPCResult::Type::STR_HEX, "", "transaction wtxid in hex"}}},
                           }},
                          {RPCResult::Type::STR, "error", /*optional=*/true, "The transaction error string, if it was rejected by the mempool"},
                      }},
                 }},
                {RPCResult::Type::ARR, "replaced-transactions", "List of txids of replaced transactions",
                 {{RPCResult::Type::STR_HEX, "", "The transaction id"}}},
            }}},
        "\nExample usage: submit a child and its parent\n" + CliHelpExample("submitpackage", R"('["raw-parent-tx-1", "raw-child-tx"]')") +
            RpcHelpExample("submitpackage", R"(["raw-parent-tx-1", "raw-child-tx"])"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& raw_transactions{request.params[0].get_array()};
            if (raw_transactions.empty() || raw_transactions.size() > MAX_SUBMIT_PACKAGE_COUNT) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                       strprintf("Array must contain between 1 and %d transactions.", MAX_SUBMIT_PACKAGE_COUNT));
            }
            const CFeeRate max_raw_tx_fee_rate{request.params[1].isNull() ? DEFAULT_RAW_TX_MAX_FEERATE
                                                                           : ParseFeeRateArg(request.params[1])};
            // 0 asks for no ceiling at all.
            std::optional<CFeeRate> client_maxfeerate;
            // The ceiling goes into validation itself, unlike in testmempoolaccept. Here an
            // accepted transaction is already in the pool, so a check made afterwards would come
            // too late.
            if (max_raw_tx_fee_rate.GetFeePerK() != 0) client_maxfeerate = max_raw_tx_fee_rate;
            // Parsed with eight decimal places, so 0.00000001 is the smallest ceiling above zero.
            // A missing argument means 0, which DecodePackageArg enforces as a real ceiling.
            const CAmount max_burn_amount{request.params[2].isNull() ? 0 : AmountFromJson(request.params[2], 8)};

            const Package txns{DecodePackageArg(raw_transactions, max_burn_amount)};
            CHECK_NONFATAL(!txns.empty());
            // A lone transaction skips the topology test. In a package [A, B, C], C has to be the
            // child that spends from A and B; the package is refused if B spends from A as well.
            if (txns.size() > 1 && !IsChildWithIndependentParents(txns)) {
                throw MakeTransactionErrorReply(node::TransactionError::PACKAGE_INVALID,
                                                "package topology disallowed. not child-with-parents or parents depend on each other.");
            }

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& mempool{EnsureMemPool(node)};
            ChainstateManager& chainman{EnsureChainman(node)};
            Chainstate& chainstate{WITH_LOCK(::cs_main, return chainman.ActiveChainstate())};
            // Validation and submission are one step under cs_main. Members accepted here are in
            // the pool from now on, and an error thrown further down does not take them out again.
            const PackageMempoolAcceptResult package_result{WITH_LOCK(
                ::cs_main, return ProcessNewPackage(chainstate, mempool, txns, /*test_accept=*/false, client_maxfeerate,
                                                    /*ignore_rejects=*/{}))};

            std::string package_msg{"success"};
            switch (package_result.m_state.GetResult()) {
            // No failure was recorded for the package, so each member must have a result and be
            // found in the pool. The lookup goes by txid because a member may be present with a
            // different witness, which still counts as success.
            case PackageValidationResult::PACKAGE_RESULT_UNSET: {
                CHECK_NONFATAL(package_result.m_tx_results.size() == txns.size());
                for (const CTransactionRef& tx : txns) {
                    CHECK_NONFATAL(mempool.exists(GenTxid::Txid(tx->GetHash())));
                }
                break;
            }
            // These two failures change the message but do not end the call, so the members that
            // did get in are still announced and reported. The check below holds validation to
            // judging either all members or none.
            case PackageValidationResult::PACKAGE_POLICY:
            case PackageValidationResult::PACKAGE_TX:
                package_msg = package_result.m_state.ToString();
                CHECK_NONFATAL(package_result.m_tx_results.size() == txns.size() || package_result.m_tx_results.empty());
                break;
            // A failure inside the pool ends the call with an error: nothing is announced and no
            // results are returned for single transactions.
            case PackageValidationResult::PACKAGE_MEMPOOL_ERROR:
                throw MakeTransactionErrorReply(node::TransactionError::MEMPOOL_INTERNAL,
                                                package_result.m_state.GetRejectReason());
            }

            // Announce every member that ended up in the pool; those already there go out again.
            size_t num_broadcast{0};
            for (const CTransactionRef& tx : txns) {
                // Members that were refused are passed over, so this loop also serves a package
                // that succeeded only in part.
                if (!mempool.exists(GenTxid::Txid(tx->GetHash()))) continue;
                std::string err_string;
                // The fee ceiling is zero here because the caller's limit was already handed to
                // validation above.
                const node::TransactionError err{node::BroadcastTransaction(node, tx, err_string, CAmount{0},
                                                                            /*relay=*/true, /*wait_callback=*/true,
                                                                            /*ignore_rejects=*/{})};
                if (err != node::TransactionError::SUCCESS) {
                    // Stops at the first failure. If the third of three members fails, the text
                    // says that 2 were broadcast, and those are not called back.
                    throw MakeTransactionErrorReply(
                        err, strprintf("transaction broadcast failed: %s (%d transactions were broadcast successfully)",
                                       err_string, num_broadcast));
                }
                ++num_broadcast;
            }

            UniValue rpc_result{UniValue::VOBJ};
            rpc_result.pushKV("package_msg", package_msg);
            UniValue tx_result_map{UniValue::VOBJ};
            // A set, because several members can name the same replaced transaction. It also lists
            // the hashes in sorted order and not in the order of replacement.
            std::set<Txid> replaced_txids;
            for (const CTransactionRef& tx : txns) {
                UniValue result_inner{UniValue::VOBJ};
                result_inner.pushKV("txid", tx->GetHash().GetHex());
                const auto it{package_result.m_tx_results.find(tx->GetWitnessHash())};
                // Covers a package refused before its members were judged, which leaves the result
                // map empty. Each member then appears as unevaluated instead of being left out.
                if (it == package_result.m_tx_results.end()) {
                    result_inner.pushKV("error", "unevaluated");
                } else {
                    const MempoolAcceptResult& tx_result{it->second};
                    switch (tx_result.m_result_type) {
                    case MempoolAcceptResult::ResultType::WITNESS_VARIANT_ENTRY:
                        // The pool holds the same txid with another witness, and the submitted
                        // version was ignored. Only the hash of the one in the pool is given, with
                        // no size or fees.
                        result_inner.pushKV("other-wtxid", tx_result.m_other_wtxid.value().GetHex());
                        break;
                    case MempoolAcceptResult::ResultType::REJECTED:
                        result_inner.pushKV("error", tx_result.m_state.ToString());
                        break;
                    // Size and base fee are known whether the transaction is new or was in the
                    // pool before, so both cases share this branch; for the latter the fees object
                    // holds nothing but base.
                    case MempoolAcceptResult::ResultType::ACCEPTED:
                    case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY: {
                        result_inner.pushKV("vsize", tx_result.m_vsize.value());
                        UniValue fees{UniValue::VOBJ};
                        fees.pushKV("base", AmountToJson(tx_result.m_base_fees.value()));
                        if (tx_result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
                            // Only a newly accepted transaction has a fee rate of its own judging.
                            fees.pushKV("effective-feerate", AmountToJson(tx_result.m_effective_feerate.value().GetFeePerK()));
                            UniValue effective_includes{UniValue::VARR};
                            for (const Wtxid& wtxid : tx_result.m_wtxids_fee_calculations.value()) {
                                effective_includes.push_back(wtxid.GetHex());
                            }
                            fees.pushKV("effective-includes", std::move(effective_includes));
                        }
                        result_inner.pushKV("fees", std::move(fees));
                        for (const CTransactionRef& replaced : tx_result.m_replaced_transactions) {
                            replaced_txids.insert(replaced->GetHash());
                        }
                        break;
                    }
                    }
                }
                tx_result_map.pushKV(tx->GetWitnessHash().GetHex(), std::move(result_inner));
            }
            rpc_result.pushKV("tx-results", std::move(tx_result_map));
            UniValue replaced_list{UniValue::VARR};
            for (const Txid& txid : replaced_txids) replaced_list.push_back(txid.GetHex());
            rpc_result.pushKV("replaced-transactions", std::move(replaced_list));
            return rpc_result;
        },
    };
}

} // namespace

// The ignore list may stand in second, third or fourth place, so the shape of the call is told
// from the types: (hex, list), (hex, rate, list) or (hex, rate, burn, list). An argument that is
// not given reads as null and leaves the default of its field in place.
SendRawTxLimits ParseSendRawTxLimits(const UniValue& params)
{
    SendRawTxLimits limits;
    const UniValue& second{params[1]};
    const UniValue& third{params[2]};
    const UniValue& fourth{params[3]};
    // The list takes the place of the fee rate here, so both limits keep their defaults. With a
    // third or fourth argument present, an array in second place is no longer taken as the list
    // and goes to ParseFeeRateArg.
    if (second.isArray() && third.isNull() && fourth.isNull()) {
        limits.ignore_list = second;
        return limits;
    }
    // For (hex, 0.1, list) this is true, and the third argument must not be read as an amount.
    // Once a fourth argument is given, the third is always taken as the burn ceiling and the
    // fourth as the list.
    const bool list_in_third{third.isArray() && fourth.isNull()};
    limits.ignore_list = list_in_third ? third : fourth;
    if (!second.isNull()) limits.max_feerate = ParseFeeRateArg(second);
    if (!list_in_third && !third.isNull()) limits.max_burn = AmountFromJson(third, 8);
    return limits;
}

// A null list, which is what an omitted argument gives, yields an empty result: no rejection is
// ignored. Another value that is not an array, or an element that is not a string, throws from
// UniValue's type checks.
ignore_rejects_type IgnoreRejectsFromJson(const UniValue& list)
{
    ignore_rejects_type out;
    if (list.isNull()) return out;
    for (const UniValue& reason : list.get_array().get_values()) out.insert(reason.get_str());
    return out;
}

// Counts the heap memory that the inputs, outputs and scripts take up, which is neither the
// serialised size nor the virtual size and can vary between platforms.
uint64_t TxMemoryUsage(const CTransaction& tx)
{
    return RecursiveDynamicUsage(tx);
}

namespace {

// The change takes effect at once but lasts only as long as the process: the limit is written to
// the pool's options in memory and not to any settings file.
RPCHelpMan maxmempool()
{
    return RPCHelpMan{
        "maxmempool",
        "\nSets the allocated memory for the memory pool.\n",
        {
            {"megabytes", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The memory allocated in MB"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("maxmempool", "150") + RpcHelpExample("maxmempool", "150"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int megabytes{request.params[0].getInt<int>()};
            // Widened to 64 bits before the multiplication: 3000 MB are 3,000,000,000 bytes, more
            // than a 32-bit int can hold. A megabyte is 1,000,000 bytes here.
            const int64_t limit{int64_t{megabytes} * 1'000'000};
            CTxMemPool& mempool{EnsureAnyMemPool(request.context)};
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};

            // Acceptance takes the same two locks in the same order, so the new limit and the trim
            // below are one step for it.
            LOCK2(::cs_main, mempool.cs_pool);
            // The pool must have room for 40 times the descendant size limit. With a limit of
            // 101,000 vbytes the minimum is 4,040,000 bytes, so 4 is refused and 5 accepted. The
            // minimum is never below zero, so a negative size is refused too.
            const int64_t minimum{std::max<int64_t>(0, int64_t{40} * mempool.m_opts.limits.descendant_size_vbytes)};
            if (limit < minimum) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("MaxMempool size %d is too small", megabytes));
            }
            // Has to be stored before the trim, because LimitMempoolSize is handed the pool and no
            // limit of its own.
            mempool.m_opts.max_size_bytes = limit;
            // Lowering the limit trims the pool before the call returns. Without a chainstate
            // manager there is no coins view to pass, so only the limit is stored.
            if (node.chainman) LimitMempoolSize(mempool, node.chainman->ActiveChainstate().CoinsTip());
            return UniValue{};
        },
    };
}

RPCHelpMan savemempool()
{
    return RPCHelpMan{
        "savemempool",
        "\nDumps the mempool to disk. It will fail until the previous dump is fully loaded.\n",
        {},
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::STR, "filename", "the directory and file where the mempool was saved"},
                   }}},
        CliHelpExample("savemempool", "") + RpcHelpExample("savemempool", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const ArgsManager& args{EnsureAnyArgsman(request.context)};
            const CTxMemPool& mempool{EnsureAnyMemPool(request.context)};
            // A dump before the start-up load has finished would overwrite the file being read.
            if (!mempool.IsLoadFinished()) throw MakeJsonRpcError(RPC_MISC_ERROR, "The mempool was not loaded yet");
            const fs::path dump_path{node::MempoolFilePath(args)};
            // The commit to disk is not skipped, so success is not reported on buffered data
            // alone. The reply then names the same path that was passed to the dump.
            if (!node::DumpMempool(mempool, dump_path, fsbridge::fopen, /*skip_file_commit=*/false)) {
                throw MakeJsonRpcError(RPC_MISC_ERROR, "Unable to dump mempool to disk");
            }
            UniValue ret{UniValue::VOBJ};
            ret.pushKV("filename", fs::PathToString(dump_path));
            return ret;
        },
    };
}

// Adds the contents of a file named by the caller to the running pool. By default the file's
// metadata is left aside: entries get the current time, and fee deltas and the unbroadcast set are
// ignored, so each of these has to be asked for.
RPCHelpMan importmempool()
{
    return RPCHelpMan{
        "importmempool",
        "Import a mempool.dat file and attempt to add its contents to the mempool.\n"
        "Warning: Importing untrusted files is dangerous, especially if metadata from the file is taken over.",
        {
            {"filepath", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The mempool file"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"use_current_time", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Whether to use the current system time or use the entry time metadata from the mempool file.\n"
                  "Warning: Importing untrusted metadata may lead to unexpected issues and undesirable behavior."},
                 {"apply_fee_delta_priority", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Whether to apply the fee delta metadata from the mempool file.\n"
                  "It will be added to any existing fee deltas.\n"
                  "The fee delta can be set by the prioritisetransaction RPC.\n"
                  "Warning: Importing untrusted metadata may lead to unexpected issues and undesirable behavior.\n"
                  "Only set this bool if you understand what it does."},
                 {"apply_unbroadcast_set", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Whether to apply the unbroadcast set metadata from the mempool file.\n"
                  "Warning: Importing untrusted metadata may lead to unexpected issues and undesirable behavior."},
             },
             RPCArgOpts{.oneline_description = "options"}},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "", std::vector<RPCResult>{}}},
        CliHelpExample("importmempool", "/path/to/mempool.dat") +
            RpcHelpExample("importmempool", "\"/path/to/mempool.dat\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Comes first, so a request refused here touches neither the pool nor the file.
            EnsureNotWalletRestricted(request);
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& mempool{EnsureMemPool(node)};
            ChainstateManager& chainman{EnsureChainman(node)};
            Chainstate& chainstate{chainman.ActiveChainstate()};
            // During the initial download the chain tip lags behind, and transactions that spend
            // newer outputs would be turned away for missing inputs.
            if (chainman.IsInitialBlockDownload()) {
                throw MakeJsonRpcError(MEMPOOL_RPC_IN_INITIAL_DOWNLOAD,
                                       "Can only import the mempool after the block download and sync is done.");
            }
            // The argument is UTF-8 text. Building the path through u8path keeps names with other
            // than ASCII characters intact on platforms whose native encoding differs.
            const fs::path load_path{fs::u8path(request.params[0].get_str())};
            const UniValue& options{request.params[1]};
            // Unknown keys are refused here; a value that is no boolean fails below with the value's
            // own type error.
            if (!options.isNull()) {
                CheckJsonObjectTypes(options,
                                     {{"use_current_time", UniValueType()},
                                      {"apply_fee_delta_priority", UniValueType()},
                                      {"apply_unbroadcast_set", UniValueType()}},
                                     /*allow_null=*/true, /*strict=*/true);
            }
            // An absent or null option takes its default; anything else must be a boolean.
            const auto option{[&](const char* key, bool fallback) {
                // With {"use_current_time": false} the first option reads as false and the other
                // two take their fallbacks. A value such as 1 or "true" throws in get_bool and
                // does not count as true.
                if (options.isNull()) return fallback;
                const UniValue& value{options.find_value(key)};
                return value.isNull() ? fallback : value.get_bool();
            }};
            // The fallbacks repeat the defaults of the argument table. Nothing ties the two
            // together, so a change to one has to be made in the other.
            node::ImportMempoolOptions opts{
                .open_file = fsbridge::fopen,
                .use_current_time = option("use_current_time", true),
                .apply_fee_delta_priority = option("apply_fee_delta_priority", false),
                .apply_unbroadcast_set = option("apply_unbroadcast_set", false),
                .load_tansy_file = false,
            };
            // The return value carries no reason, so the error points to the log. Transactions
            // added before a failure are not removed by this handler.
            if (!node::LoadMempool(mempool, load_path, chainstate, std::move(opts))) {
                throw MakeJsonRpcError(RPC_MISC_ERROR, "Unable to import mempool file, see debug log for details.");
            }
            return UniValue{UniValue::VOBJ};
        },
    };
}

} // namespace

// Describes the object that OrphanToJSON writes, so the two lists of keys have to stay in step.
// The command getorphantxs uses it unchanged for verbosity 1 and adds a hex field for verbosity 2.
std::vector<RPCResult> OrphanEntryResultDoc()
{
    return {
        {RPCResult::Type::STR_HEX, "txid", "The transaction hash in hex"},
        {RPCResult::Type::STR_HEX, "wtxid", "The transaction witness hash in hex"},
        {RPCResult::Type::NUM, "bytes", "The serialized transaction size in bytes"},
        {RPCResult::Type::NUM, "vsize",
         "The virtual transaction size as defined in VEP 141. This is different from actual serialized size for "
         "witness transactions as witness data is discounted. CAUTION: Since orphan transactions are missing input "
         "data, this can be incorrect!"},
        {RPCResult::Type::NUM, "weight", "The transaction weight as defined in VEP 141."},
        {RPCResult::Type::NUM_TIMESTAMP, "entry", "The entry time into the orphanage expressed in " + UNIX_EPOCH_TIME},
        {RPCResult::Type::NUM_TIMESTAMP, "expiration", "The orphan expiration time expressed in " + UNIX_EPOCH_TIME},
        {RPCResult::Type::ARR, "from", "",
         {
             {RPCResult::Type::NUM, "peer_id", "Peer ID"},
         }},
    };
}

UniValue OrphanToJSON(const OrphanInfo& orphan)
{
    // The pointer is followed without a test, so an entry must carry a transaction.
    const CTransaction& tx{*orphan.tx};
    const int64_t weight{CheckedTransactionWeight(tx)};
    UniValue o{UniValue::VOBJ};
    o.pushKV("txid", tx.GetHash().GetHex());
    o.pushKV("wtxid", tx.GetWitnessHash().GetHex());
    o.pushKV("bytes", uint64_t{tx.GetTotalSize()});
    // The inputs are unknown, so neither signature operations nor a data-carrier surcharge count.
    o.pushKV("vsize", VirtualSizeFromWeight(weight, 0, 0));
    o.pushKV("weight", weight);
    // The orphanage sets the expiry once, at addition plus its fixed lifetime.
    o.pushKV("entry", int64_t{(orphan.expiry - ORPHAN_TX_EXPIRE_TIME).count()});
    // With a lifetime of 1200 seconds, an expiry of 1700001200 stands beside an entry time of
    // 1700000000.
    o.pushKV("expiration", int64_t{orphan.expiry.count()});
    UniValue from{UniValue::VARR};
    // Several peers can announce the same orphan; all of them are listed under one entry, so the
    // transaction is not repeated for each peer.
    for (const NodeId peer : orphan.announcers) from.push_back(peer);
    o.pushKV("from", std::move(from));
    return o;
}

namespace {

RPCHelpMan getorphantxs()
{
    // A separate copy of the field list, so that adding hex does not reach the description for
    // verbosity 1, which is built by a fresh call.
    std::vector<RPCResult> verbose2{OrphanEntryResultDoc()};
    verbose2.emplace_back(RPCResult::Type::STR_HEX, "hex", "The serialized, hex-encoded transaction data");
    return RPCHelpMan{
        "getorphantxs",
        "\nShows transactions in the tx orphanage.\n"
        "\nEXPERIMENTAL warning: this call may be changed in future releases.\n",
        {
            {"verbosity", RPCArg::Type::NUM, RPCArg::Default{0},
             "0 for an array of txids (may contain duplicates), 1 for an array of objects with tx details, and 2 for "
             "details from (1) and tx hex",
             RPCArgOpts{.no_type_check = true}},
        },
        {
            RPCResult{"for verbose = 0", RPCResult::Type::ARR, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "txid", "The transaction hash in hex"},
                      }},
            RPCResult{"for verbose = 1", RPCResult::Type::ARR, "", "",
                      {
                          {RPCResult::Type::OBJ, "", "", OrphanEntryResultDoc()},
                      }},
            RPCResult{"for verbose = 2", RPCResult::Type::ARR, "", "",
                      {
                          {RPCResult::Type::OBJ, "", "", std::move(verbose2)},
                      }},
        },
        CliHelpExample("getorphantxs", "2") + RpcHelpExample("getorphantxs", "2"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            PeerManager& peerman{EnsurePeerman(node)};
            // Copied under the peer manager's lock; rendering works on the copy.
            const std::vector<OrphanInfo> orphans{peerman.ListOrphans()};
            // The argument table switches its own type check off, which leaves the judgement to
            // this call. Booleans are not accepted as a verbosity; a missing argument gives 0.
            const int verbosity{ParseVerbosityArg(request.params[0], /*default_verbosity=*/0, /*allow_bool=*/false)};

            UniValue ret{UniValue::VARR};
            switch (verbosity) {
            case 0:
                // Orphans that differ only in their witness share a txid, so the same hash can
                // appear more than once in this list.
                for (const OrphanInfo& orphan : orphans) ret.push_back(orphan.tx->GetHash().GetHex());
                return ret;
            case 1:
            case 2:
                // Levels 1 and 2 share this loop so that their common fields cannot drift apart;
                // the hex is encoded only when asked for.
                for (const OrphanInfo& orphan : orphans) {
                    UniValue o{OrphanToJSON(orphan)};
                    if (verbosity == 2) o.pushKV("hex", EncodeTxHex(*orphan.tx));
                    ret.push_back(std::move(o));
                }
                return ret;
            default:
                // The range check for verbosity: a value such as 3 or -1 ends in this error and
                // not in an empty list.
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid verbosity value " + std::to_string(verbosity));
            }
        },
    };
}

} // namespace

// The name of each command comes from its factory, so a row states only the category, and rows of
// one category need not stand together. A new command needs a row here, or the table will not know
// it.
void RegisterMempoolRPCs(RPCCommandTable& table)
{
    // Built on the first call and kept: the table holds plain pointers.
    static const CRPCCommand commands[]{
        {"rawtransactions", &sendrawtransaction},
        {"rawtransactions", &testmempoolaccept},
        {"blockchain", &getmempoolancestors},
        {"blockchain", &getmempooldescendants},
        {"blockchain", &getmempoolentry},
        {"blockchain", &gettxspendingprevout},
        {"blockchain", &getmempoolinfo},
        {"blockchain", &getrawmempool},
        {"blockchain", &importmempool},
        {"blockchain", &savemempool},
        {"blockchain", &maxmempool},
        {"hidden", &getorphantxs},
        {"rawtransactions", &submitpackage},
        {"rawtransactions", &listmempooltransactions},
    };
    // Taken by reference, since the address stored in the table has to be that of the static
    // element and not of a copy that ends with the iteration.
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
