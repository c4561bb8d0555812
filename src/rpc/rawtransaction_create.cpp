// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The stateless raw-transaction commands: decoding transactions and scripts, and creating unsigned
// transactions and blank PSVTs. None reads node state.

#include <rpc/rawtransaction.h>

#include <addresstype.h>
#include <coins.h>
#include <hash.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <pubkey.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <streams.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <zozo_io.h>

#include <optional>
#include <string>
#include <vector>

namespace {

const std::string ISWITNESS_HELP{
    "Whether the transaction hex is a serialized witness transaction.\n"
    "If iswitness is not present, heuristic tests will be used in decoding.\n"
    "If true, only witness deserialization will be tried.\n"
    "If false, only non-witness deserialization will be tried.\n"
    "This boolean should reflect whether the transaction has inputs\n"
    "(e.g. fully valid, or on-chain transactions), if known by the caller."};

const std::string PSVT_BASE64_RESULT{"The resulting raw transaction (base64-encoded string)"};

/** Decodes hex under the readings the iswitness argument permits (both when it is null); -22 on failure. */
CMutableTransaction DecodeTxArg(const UniValue& hex, const UniValue& iswitness)
{
    const bool try_witness{iswitness.isNull() || iswitness.get_bool()};
    const bool try_legacy{iswitness.isNull() || !iswitness.get_bool()};
    CMutableTransaction mtx;
    if (!DecodeTxHex(mtx, hex.get_str(), try_legacy, try_witness)) {
        throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, "TX decode failed");
    }
    return mtx;
}

/** Absent and null leave the choice open, so BuildRawTransaction applies its own default. */
std::optional<bool> ReplaceableArg(const UniValue& value)
{
    if (value.isNull()) return std::nullopt;
    return value.get_bool();
}

/** The transaction in a blank PSVT (one empty record per input and output), as Base64. */
std::string BlankPsvtBase64(const CMutableTransaction& mtx)
{
    const PartiallySignedTransaction psvt{mtx};
    DataStream stream;
    SerializePSVT(psvt, stream);
    return Base64Encode(std::span{stream});
}

/** Whether the script may stand as a P2SH redeem script: its kind allows it, every operation is
 *  valid, it can be spent, and it uses no opcode whose meaning differs inside a witness. */
bool MayWrapInP2SH(const CScript& script, TxoutType kind)
{
    switch (kind) {
    case TxoutType::NONSTANDARD:
    case TxoutType::PUBKEY:
    case TxoutType::PUBKEYHASH:
    case TxoutType::MULTISIG:
    case TxoutType::WITNESS_V0_SCRIPTHASH:
    case TxoutType::WITNESS_V0_KEYHASH:
        break;
    default:
        return false;
    }
    if (!script.HasValidOps() || IsUnspendableScript(script)) return false;
    CScriptBase::const_iterator it{script.begin()};
    while (it != script.end()) {
        opcodetype op;
        CHECK_NONFATAL(ReadScriptOp(it, script.end(), op, nullptr));
        if (op == OP_CHECKSIGADD || IsSuccessOpcode(op)) return false;
    }
    return true;
}

/** Whether the (already P2SH-wrappable) script may also be wrapped in a version-0 witness program. */
bool MayWrapInWitness(TxoutType kind, const std::vector<std::vector<unsigned char>>& solutions)
{
    switch (kind) {
    case TxoutType::WITNESS_V0_KEYHASH:
    case TxoutType::WITNESS_V0_SCRIPTHASH:
        return false;
    case TxoutType::PUBKEY:
    case TxoutType::MULTISIG:
        // Witness programs take compressed keys only; one-byte items are the multisig counts.
        for (const std::vector<unsigned char>& item : solutions) {
            if (item.size() == 1) continue;
            if (item.size() != CPubKey::COMPRESSED_SIZE || (item[0] != 0x02 && item[0] != 0x03)) return false;
        }
        return true;
    case TxoutType::NONSTANDARD:
    case TxoutType::PUBKEYHASH:
        return true;
    default:
        NONFATAL_UNREACHABLE();
    }
}

std::vector<RPCArg> TransactionCreationArgs()
{
    return {
        {"inputs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The inputs",
         {
             {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
              {
                  {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                  {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                  {"sequence", RPCArg::Type::NUM,
                   RPCArg::DefaultText{"depends on the value of the 'replaceable' and 'locktime' arguments"},
                   "The sequence number"},
              }},
         }},
        {"outputs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
         "The outputs specified as key-value pairs.\n"
         "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be duplicated.\n"
         "At least one output of either type must be specified.\n"
         "For compatibility reasons, a dictionary, which holds the key-value pairs directly, is also\n"
         "                             accepted as second parameter.",
         {
             {"", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Presence::MAY_OMIT, "",
              {
                  {"address", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED,
                   "A key-value pair. The key (string) is the tarnwick address, the value (float or string) is the "
                   "amount in " + CURRENCY_UNIT},
              }},
             {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
              {
                  {"data", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
                   "A key-value pair. The key must be \"data\", the value is hex-encoded data that becomes a part "
                   "of an OP_RETURN output"},
              }},
         },
         RPCArgOpts{.no_type_check = true}},
        {"locktime", RPCArg::Type::NUM, RPCArg::Default{0}, "Raw locktime. Non-0 value also locktime-activates inputs"},
        {"replaceable", RPCArg::Type::BOOL, RPCArg::Default{true},
         "Marks this transaction as VEP125-replaceable.\n"
         "Allows this transaction to be replaced by a transaction with higher fees. If provided, it is an error if "
         "explicit sequence numbers are incompatible."},
    };
}

/** The transaction the four creation arguments describe. */
CMutableTransaction BuildFromCreationArgs(const JSONRPCRequest& request)
{
    return BuildRawTransaction(request.params[0], request.params[1], request.params[2],
                               ReplaceableArg(request.params[3]));
}

//! A witness key-hash output script.
const std::string DECODESCRIPT_EXAMPLE{"0014751e76e8199196d454941c45d1b3a323f1433bd6"};
const std::string CREATE_ADDRESS_OUTPUTS{"[{\"address\":0.01}]"};
const std::string CREATE_DATA_OUTPUTS{"[{\"data\":\"00010203\"}]"};

/** The arguments of a creation example that spends one output to the given outputs (JSON): for the
 * client's command line, or as the parameters of a JSON-RPC call. */
std::string CreationExampleArgs(const std::string& outputs, bool cli)
{
    const std::string inputs{"[{\"txid\":\"" + EXAMPLE_TXID + "\",\"vout\":0}]"};
    return cli ? CliQuotedJson(inputs) + " " + CliQuotedJson(outputs) : inputs + ", " + outputs;
}

} // namespace

RPCHelpMan createrawtransaction()
{
    return RPCHelpMan{
        "createrawtransaction",
        "\nCreate a transaction spending the given inputs and creating new outputs.\n"
        "Outputs can be addresses or data.\n"
        "Returns hex-encoded raw transaction.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is not stored in the wallet or transmitted to the network.\n",
        TransactionCreationArgs(),
        std::vector<RPCResult>{{RPCResult::Type::STR_HEX, "transaction", "hex string of the transaction"}},
        CliHelpExample("createrawtransaction", CreationExampleArgs(CREATE_ADDRESS_OUTPUTS, /*cli=*/true)) +
            CliHelpExample("createrawtransaction", CreationExampleArgs(CREATE_DATA_OUTPUTS, /*cli=*/true)) +
            RpcHelpExample("createrawtransaction", CreationExampleArgs(CREATE_ADDRESS_OUTPUTS, /*cli=*/false)) +
            RpcHelpExample("createrawtransaction", CreationExampleArgs(CREATE_DATA_OUTPUTS, /*cli=*/false)),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            return EncodeTxHex(CTransaction{BuildFromCreationArgs(request)});
        },
    };
}

RPCHelpMan decoderawtransaction()
{
    std::vector<RPCResult> members{DecodeTxResultDoc("The transaction id")};
    return RPCHelpMan{
        "decoderawtransaction",
        "Return a JSON object representing the serialized, hex-encoded transaction.",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction hex string"},
            {"iswitness", RPCArg::Type::BOOL, RPCArg::DefaultText{"depends on heuristic tests"}, ISWITNESS_HELP},
        },
        std::vector<RPCResult>{{RPCResult::Type::OBJ, "", "", std::move(members)}},
        CliHelpExample("decoderawtransaction", "\"hexstring\"") + RpcHelpExample("decoderawtransaction", "\"hexstring\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CMutableTransaction mtx{DecodeTxArg(request.params[0], request.params[1])};
            UniValue result{UniValue::VOBJ};
            TxToUniv(CTransaction{std::move(mtx)}, /*block_id=*/uint256{}, result, /*with_hex=*/false);
            return result;
        },
    };
}

RPCHelpMan decodescript()
{
    const std::string type_names{GetAllOutputTypeNames()};
    return RPCHelpMan{
        "decodescript",
        "\nDecode a hex-encoded script.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hex-encoded script"},
        },
        std::vector<RPCResult>{{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "asm", "Disassembly of the script"},
                {RPCResult::Type::STR, "desc", "Inferred descriptor for the script"},
                {RPCResult::Type::STR, "type", "The output type (e.g. " + type_names + ")"},
                {RPCResult::Type::STR, "address", /*optional=*/true,
                 "The Tarnwick address (only if a well-defined address exists)"},
                {RPCResult::Type::STR, "p2sh", /*optional=*/true,
                 "address of P2SH script wrapping this redeem script (not returned for types that should not be wrapped)"},
                {RPCResult::Type::OBJ, "segwit", /*optional=*/true,
                 "Result of a witness output script wrapping this redeem script (not returned for types that should "
                 "not be wrapped)",
                 {
                     {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
                     {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                     {RPCResult::Type::STR, "address", /*optional=*/true,
                      "The Tarnwick address (only if a well-defined address exists)"},
                     {RPCResult::Type::STR, "desc", "Inferred descriptor for the script"},
                     {RPCResult::Type::STR, "type", "The type of the output script (one of: " + type_names + ")"},
                     {RPCResult::Type::STR, "p2sh-segwit", "address of the P2SH script wrapping this witness redeem script"},
                 }},
            },
        }},
        CliHelpExample("decodescript", "\"" + DECODESCRIPT_EXAMPLE + "\"") + RpcHelpExample("decodescript", "\"" + DECODESCRIPT_EXAMPLE + "\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CScript script;
            if (!request.params[0].get_str().empty()) {
                const std::vector<unsigned char> bytes{ParseHexValue(request.params[0], "argument")};
                script = CScript(bytes.begin(), bytes.end());
            }
            UniValue result{UniValue::VOBJ};
            ScriptToJsonObject(script, result, /*with_hex=*/false, /*with_address=*/true);

            std::vector<std::vector<unsigned char>> solutions;
            const TxoutType kind{ClassifyOutputScript(script, solutions)};
            if (!MayWrapInP2SH(script, kind)) return result;
            result.pushKV("p2sh", EncodeAddress(ScriptHash(script)));
            if (!MayWrapInWitness(kind, solutions)) return result;

            CScript witness_script;
            FlatSigningProvider provider;
            if (kind == TxoutType::PUBKEY) {
                witness_script = ScriptForDestination(WitnessV0KeyHash(Hash160(solutions[0])));
            } else if (kind == TxoutType::PUBKEYHASH) {
                witness_script = ScriptForDestination(WitnessV0KeyHash(uint160{std::span<const unsigned char>{solutions[0]}}));
            } else {
                // Known to the provider, so the witness output's descriptor can show the inner script.
                provider.scripts.emplace(CScriptID(script), script);
                witness_script = ScriptForDestination(WitnessV0ScriptHash(script));
            }
            UniValue segwit{UniValue::VOBJ};
            ScriptToJsonObject(witness_script, segwit, /*with_hex=*/true, /*with_address=*/true, &provider);
            segwit.pushKV("p2sh-segwit", EncodeAddress(ScriptHash(witness_script)));
            result.pushKV("segwit", std::move(segwit));
            return result;
        },
    };
}

RPCHelpMan createpsvt()
{
    return RPCHelpMan{
        "createpsvt",
        "\nCreates a transaction in the Partially Signed Transaction format.\n"
        "Implements the Creator role.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is not stored in the wallet or transmitted to the network.\n",
        TransactionCreationArgs(),
        std::vector<RPCResult>{{RPCResult::Type::STR, "", PSVT_BASE64_RESULT}},
        CliHelpExample("createpsvt", CreationExampleArgs(CREATE_ADDRESS_OUTPUTS, /*cli=*/true)),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            return BlankPsvtBase64(BuildFromCreationArgs(request));
        },
    };
}

RPCHelpMan converttopsvt()
{
    return RPCHelpMan{
        "converttopsvt",
        "\nConverts a network serialized transaction to a PSVT. This should be used only with createrawtransaction "
        "and fundrawtransaction\n"
        "createpsvt and walletcreatefundedpsvt should be used for new applications.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex string of a raw transaction"},
            {"permitsigdata", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If true, any signatures in the input will be discarded and conversion\n"
             "                              will continue. If false, RPC will fail if any signatures are present."},
            {"iswitness", RPCArg::Type::BOOL, RPCArg::DefaultText{"depends on heuristic tests"}, ISWITNESS_HELP},
        },
        std::vector<RPCResult>{{RPCResult::Type::STR, "", PSVT_BASE64_RESULT}},
        "\nCreate a transaction\n" +
            CliHelpExample("createrawtransaction", CreationExampleArgs(CREATE_DATA_OUTPUTS, /*cli=*/true)) +
            "\nConvert the transaction to a PSVT\n" + CliHelpExample("converttopsvt", "\"rawtransaction\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const bool permit_sig_data{!request.params[1].isNull() && request.params[1].get_bool()};
            CMutableTransaction mtx{DecodeTxArg(request.params[0], request.params[2])};
            for (CTxIn& input : mtx.vin) {
                if (input.scriptSig.empty() && input.scriptWitness.IsNull()) continue;
                if (!permit_sig_data) {
                    throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, "Inputs must not have scriptSigs and scriptWitnesses");
                }
                // Swapped with empty values so their storage is released too.
                CScript().swap(input.scriptSig);
                std::vector<std::vector<unsigned char>>().swap(input.scriptWitness.stack);
            }
            return BlankPsvtBase64(mtx);
        },
    };
}
