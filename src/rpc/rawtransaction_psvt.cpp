// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The stateless PSVT commands: combining, joining, finalizing and analysing PSVTs given as Base64
// text. None reads node state.

#include <rpc/rawtransaction.h>

#include <consensus/amount.h>
#include <node/psvt.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <random.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <streams.h>
#include <tinyformat.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/moneystr.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace {

const std::string PSVT_BASE64_TEXT{"A base64 string of a PSVT"};
const std::string PSVT_LIST_TEXT{"The base64 strings of partially signed transactions"};
const std::string PSVT_RESULT_TEXT{"The base64-encoded partially signed transaction"};

/** The text decoded as a PSVT; -22 with the reader's reason when it is not one. */
PartiallySignedTransaction DecodePsvtArg(const std::string& text)
{
    PartiallySignedTransaction psvt;
    std::string error;
    if (!ParsePsvtBase64(psvt, text, error)) {
        throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, strprintf("TX decode failed %s", error));
    }
    return psvt;
}

/** Every element decoded, in order, before any is used: the first bad text ends the call. */
std::vector<PartiallySignedTransaction> DecodePsvtList(const UniValue& texts)
{
    std::vector<PartiallySignedTransaction> psvts;
    psvts.reserve(texts.size());
    for (size_t i{0}; i < texts.size(); ++i) psvts.push_back(DecodePsvtArg(texts[i].get_str()));
    return psvts;
}

std::string PsvtToBase64(const PartiallySignedTransaction& psvt)
{
    DataStream stream;
    SerializePSVT(psvt, stream);
    return Base64Encode(std::span{stream});
}

/** The merged PSVT of joinpsvts, inputs and outputs in argument order; -8 on an outpoint seen before. */
PartiallySignedTransaction MergeForJoin(std::vector<PartiallySignedTransaction>& psvts)
{
    uint32_t version{1};
    uint32_t lock_time{std::numeric_limits<uint32_t>::max()};
    for (const PartiallySignedTransaction& psvt : psvts) {
        version = std::max(version, psvt.tx->version);
        lock_time = std::min(lock_time, psvt.tx->nLockTime);
    }
    CMutableTransaction tx;
    tx.version = version;
    tx.nLockTime = lock_time;
    PartiallySignedTransaction merged{tx};
    for (PartiallySignedTransaction& psvt : psvts) {
        for (size_t j{0}; j < psvt.tx->vin.size(); ++j) {
            const CTxIn& txin{psvt.tx->vin[j]};
            // The same outpoint twice would spend one output twice, whatever the sequence numbers say.
            const bool seen{std::any_of(merged.tx->vin.begin(), merged.tx->vin.end(),
                                        [&](const CTxIn& in) { return in.prevout == txin.prevout; })};
            if (seen || !merged.AddInput(txin, psvt.inputs[j])) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Input %s:%d exists in multiple PSVTs",
                                                                        txin.prevout.hash.ToString(), txin.prevout.n));
            }
        }
        for (size_t j{0}; j < psvt.tx->vout.size(); ++j) merged.AddOutput(psvt.tx->vout[j], psvt.outputs[j]);
        for (const auto& [origin, xpubs] : psvt.global_xpubs) merged.global_xpubs[origin].insert(xpubs.begin(), xpubs.end());
        merged.unknown.insert(psvt.unknown.begin(), psvt.unknown.end());
    }
    return merged;
}

/** 0 .. n-1 in a uniformly random order, from a generator of its own seeded from the process generator. */
std::vector<size_t> ShuffledIndexes(size_t n)
{
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    FastRandomContext rng{/*deterministic=*/false};
    Shuffle(order.begin(), order.end(), rng);
    return order;
}

std::vector<RPCResult> AnalyzeInputMembers()
{
    return {
        {RPCResult::Type::BOOL, "has_utxo", "Whether a UTXO is provided"},
        {RPCResult::Type::BOOL, "is_final", "Whether the input is finalized"},
        {RPCResult::Type::OBJ, "missing", /*optional=*/true, "Things that are missing that are required to complete this input",
         {
             {RPCResult::Type::ARR, "pubkeys", /*optional=*/true, "",
              {
                  {RPCResult::Type::STR_HEX, "keyid", "Public key ID, hash160 of the public key, of a public key whose VEP 32 derivation path is missing"},
              }},
             {RPCResult::Type::ARR, "signatures", /*optional=*/true, "",
              {
                  {RPCResult::Type::STR_HEX, "keyid", "Public key ID, hash160 of the public key, of a public key whose signature is missing"},
              }},
             {RPCResult::Type::STR_HEX, "redeemscript", /*optional=*/true, "Hash160 of the redeem script that is missing"},
             {RPCResult::Type::STR_HEX, "witnessscript", /*optional=*/true, "SHA256 of the witness script that is missing"},
         }},
        {RPCResult::Type::STR, "next", /*optional=*/true, "Role of the next person that this input needs to go to"},
    };
}

UniValue KeyIdsToJson(const std::vector<CKeyID>& ids)
{
    UniValue list{UniValue::VARR};
    for (const CKeyID& id : ids) list.push_back(HexStr(id));
    return list;
}

UniValue InputAnalysisToJson(const node::PSVTInputAnalysis& input)
{
    UniValue entry{UniValue::VOBJ};
    entry.pushKV("has_utxo", input.has_utxo);
    entry.pushKV("is_final", input.is_final);
    entry.pushKV("next", PSVTRoleName(input.next));
    UniValue missing{UniValue::VOBJ};
    if (!input.missing_pubkeys.empty()) missing.pushKV("pubkeys", KeyIdsToJson(input.missing_pubkeys));
    if (!input.missing_redeem_script.IsNull()) missing.pushKV("redeemscript", HexStr(input.missing_redeem_script));
    if (!input.missing_witness_script.IsNull()) missing.pushKV("witnessscript", HexStr(input.missing_witness_script));
    if (!input.missing_sigs.empty()) missing.pushKV("signatures", KeyIdsToJson(input.missing_sigs));
    if (!missing.empty()) entry.pushKV("missing", std::move(missing));
    return entry;
}

} // namespace

RPCHelpMan combinepsvt()
{
    return RPCHelpMan{
        "combinepsvt",
        "\nCombine multiple partially signed Veldrin transactions into one transaction.\n"
        "Implements the Combiner role.\n",
        {
            {"txs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, PSVT_LIST_TEXT,
             {
                 {"psvt", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "A base64 string of a PSVT"},
             }},
        },
        std::vector<RPCResult>{{RPCResult::Type::STR, "", PSVT_RESULT_TEXT}},
        CliHelpExample("combinepsvt", R"('["mybase64_1", "mybase64_2", "mybase64_3"]')"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& texts{request.params[0].get_array()};
            if (texts.empty()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Parameter 'txs' cannot be empty");
            const std::vector<PartiallySignedTransaction> psvts{DecodePsvtList(texts)};
            PartiallySignedTransaction combined;
            if (!CombinePsvts(combined, psvts)) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "PSVTs not compatible (different transactions)");
            }
            return PsvtToBase64(combined);
        },
    };
}

RPCHelpMan finalizepsvt()
{
    return RPCHelpMan{
        "finalizepsvt",
        "Finalize the inputs of a PSVT. If the transaction is fully signed, it will produce a\n"
        "network serialized transaction which can be broadcast with sendrawtransaction. Otherwise a PSVT will be\n"
        "created which has the final_scriptSig and final_scriptwitness fields filled for inputs that are complete.\n"
        "Implements the Finalizer and Extractor roles.\n",
        {
            {"psvt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, PSVT_BASE64_TEXT},
            {"extract", RPCArg::Type::BOOL, RPCArg::Default{true},
             "If true and the transaction is complete,\n"
             "                             extract and return the complete transaction in normal network serialization instead of the PSVT."},
        },
        std::vector<RPCResult>{
            {RPCResult::Type::OBJ, "", "",
             {
                 {RPCResult::Type::STR, "psvt", /*optional=*/true, "The base64-encoded partially signed transaction if not extracted"},
                 {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if extracted"},
                 {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
             }},
        },
        CliHelpExample("finalizepsvt", "\"psvt\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            PartiallySignedTransaction psvt{DecodePsvtArg(request.params[0].get_str())};
            const bool extract{request.params[1].isNull() || request.params[1].get_bool()};
            CMutableTransaction finished;
            const bool complete{FinalizeAndExtractPSVT(psvt, finished)};
            UniValue result{UniValue::VOBJ};
            if (complete && extract) {
                std::vector<unsigned char> bytes;
                VectorWriter writer{bytes, 0};
                SerializeTransactionToVector(finished, writer, /*allow_witness=*/true);
                result.pushKV("hex", HexStr(bytes));
            } else {
                result.pushKV("psvt", PsvtToBase64(psvt));
            }
            result.pushKV("complete", complete);
            return result;
        },
    };
}

RPCHelpMan joinpsvts()
{
    return RPCHelpMan{
        "joinpsvts",
        "\nJoins multiple distinct PSVTs with different inputs and outputs into one PSVT with inputs and outputs from all "
        "of the PSVTs\n"
        "No input in any of the PSVTs can be in more than one of the PSVTs.\n",
        {
            {"txs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, PSVT_LIST_TEXT,
             {
                 {"psvt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "A base64 string of a PSVT"},
             }},
        },
        std::vector<RPCResult>{{RPCResult::Type::STR, "", PSVT_RESULT_TEXT}},
        CliHelpExample("joinpsvts", "\"psvt\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& texts{request.params[0].get_array()};
            if (texts.size() < 2) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "At least two PSVTs are required to join PSVTs.");
            }
            std::vector<PartiallySignedTransaction> psvts{DecodePsvtList(texts)};
            const PartiallySignedTransaction merged{MergeForJoin(psvts)};

            CMutableTransaction tx;
            tx.version = merged.tx->version;
            tx.nLockTime = merged.tx->nLockTime;
            PartiallySignedTransaction joined{tx};
            for (const size_t i : ShuffledIndexes(merged.inputs.size())) {
                PSVTInput record{merged.inputs[i]};
                joined.AddInput(merged.tx->vin[i], record);
            }
            for (const size_t i : ShuffledIndexes(merged.outputs.size())) {
                joined.AddOutput(merged.tx->vout[i], merged.outputs[i]);
            }
            joined.unknown = merged.unknown;
            joined.global_xpubs = merged.global_xpubs;
            return PsvtToBase64(joined);
        },
    };
}

RPCHelpMan analyzepsvt()
{
    return RPCHelpMan{
        "analyzepsvt",
        "\nAnalyzes and provides information about the current status of a PSVT and its inputs\n",
        {
            {"psvt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, PSVT_BASE64_TEXT},
        },
        std::vector<RPCResult>{
            {RPCResult::Type::OBJ, "", "",
             {
                 {RPCResult::Type::ARR, "inputs", /*optional=*/true, "",
                  {
                      {RPCResult::Type::OBJ, "", "", AnalyzeInputMembers()},
                  }},
                 {RPCResult::Type::NUM, "estimated_vsize", /*optional=*/true, "Estimated vsize of the final signed transaction"},
                 {RPCResult::Type::AMOUNT, "estimated_feerate", /*optional=*/true,
                  "Estimated feerate of the final signed transaction in " + CURRENCY_UNIT +
                      "/kvB. Shown only if all UTXO slots in the PSVT have been filled"},
                 {RPCResult::Type::AMOUNT, "fee", /*optional=*/true,
                  "The transaction fee paid. Shown only if all UTXO slots in the PSVT have been filled"},
                 {RPCResult::Type::STR, "next", "Role of the next person that this psvt needs to go to"},
                 {RPCResult::Type::STR, "error", /*optional=*/true, "Error message (if there is one)"},
             }},
        },
        CliHelpExample("analyzepsvt", "\"psvt\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::PSVTAnalysis analysis{node::AnalyzePSVT(DecodePsvtArg(request.params[0].get_str()))};
            UniValue result{UniValue::VOBJ};
            UniValue inputs{UniValue::VARR};
            for (const node::PSVTInputAnalysis& input : analysis.inputs) inputs.push_back(InputAnalysisToJson(input));
            if (!inputs.empty()) result.pushKV("inputs", std::move(inputs));
            if (analysis.estimated_vsize) result.pushKV("estimated_vsize", static_cast<int>(*analysis.estimated_vsize));
            if (analysis.estimated_feerate) result.pushKV("estimated_feerate", AmountToJson(analysis.estimated_feerate->GetFeePerK()));
            if (analysis.fee) result.pushKV("fee", AmountToJson(*analysis.fee));
            result.pushKV("next", PSVTRoleName(analysis.next));
            if (!analysis.error.empty()) result.pushKV("error", analysis.error);
            return result;
        },
    };
}
