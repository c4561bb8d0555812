// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/rawtransaction.h>

#include <addresstype.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rpc_rawtransaction_create_tests {

/** The raw-transaction commands on a table of their own, every reply checked against its description. */
class CreateCaller
{
public:
    CreateCaller()
    {
        // The check is switched on before any command can run, so each reply that Call returns has
        // been produced with it in force.
        m_settings.Force("-rpcdoccheck", true);
        RegisterRawTransactionRPCCommands(m_table);
        // The warm-up flag lives outside m_table and is shared by the process, so a second
        // CreateCaller may find warm-up already ended. The condition lets several tests build
        // their own caller one after another.
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    }

    // Runs one command the way a client would with positional arguments: params_json is the JSON
    // text of the whole argument array, such as ["00", true], and must be well formed. An error
    // raised by the command leaves as the thrown UniValue, which Error turns into a pair.
    UniValue Call(const std::string& method, const std::string& params_json)
    {
        JSONRPCRequest request;
        request.strMethod = method;
        request.params.read(params_json);
        return m_table.execute(request);
    }

    /** (code, message) of the call, or (0, "no error"). */
    std::pair<int, std::string> Error(const std::string& method, const std::string& params_json)
    {
        // Only a UniValue counts as an RPC error. An exception of another type passes through and
        // fails the test, so an internal failure cannot be taken for an expected refusal. A
        // successful call drops its reply and gives code 0, the value CreationCase also uses for
        // success.
        try {
            Call(method, params_json);
        } catch (const UniValue& error) {
            return {error["code"].getInt<int>(), error["message"].get_str()};
        }
        return {0, "no error"};
    }

private:
    // Declared ahead of the table, so the forced setting exists before m_table is built and is
    // released after it is destroyed.
    ForcedSettings m_settings;
    RPCCommandTable m_table;
};

/** Replaces every "$NAME" in text with its value. */
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values)
{
    // The names are applied one after another over the whole text, so no name may be the beginning
    // of another: "$A1" would also match the start of "$A10". A value that holds a later name
    // would be expanded in turn.
    for (const auto& [name, value] : values) {
        // The search resumes behind the inserted value, so a value containing its own name cannot
        // loop for ever. With "$TA" found at index 11 and a value of 64 characters, the next
        // search starts at 75.
        for (size_t at{text.find(name)}; at != std::string::npos; at = text.find(name, at + value.size())) {
            text.replace(at, name.size(), value);
        }
    }
    return text;
}

// Sixty-four equal hex digits make 32 equal bytes. A txid is shown in reverse byte order, and with
// equal bytes both orders read the same, which lets a test compare the raw hash bytes with this
// string directly.
const std::string TXID_A(64, 'a');
const std::string TXID_B(64, 'b');

/** A witness transaction (witness on input 1 only) and a legacy one, built by hand. */
CMutableTransaction TwoInputTx(bool witness_on_second)
{
    CMutableTransaction mtx;
    // The two inputs spend outputs 0 and 1 of the same transaction, so they are distinct
    // outpoints.
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 1});
    // Nothing but this line differs between the two variants. They therefore share a txid, and
    // stripping the witness from one must give exactly the other.
    if (witness_on_second) mtx.vin[1].scriptWitness.stack = {{0x01, 0x02}, {0x03}};
    mtx.vout.emplace_back(5'000, CScript() << OP_1);
    return mtx;
}

// Each hex string is decoded with the iswitness argument absent, null, true or false, to show
// which reading is tried and that a string fitting none of the allowed readings is refused.
TEST(RpcRawTxCreate, DecodeRawTransactionReadings)
{
    CreateCaller rpc;
    const std::string witness_hex{EncodeTxHex(CTransaction{TwoInputTx(true)})};
    // No inputs: the legacy form's zero count reads as a witness marker, so only the legacy reading fits.
    CMutableTransaction no_inputs;
    // The single output matters: its count 01 follows the zero input count and so sits where the
    // witness flag would. Read as a witness transaction, the first byte of the amount 7 then
    // becomes an input count of 7, for which far too few bytes remain.
    no_inputs.vout.emplace_back(7, CScript() << OP_1);
    const std::string legacy_hex{EncodeTxHex(CTransaction{no_inputs})};

    struct Case {
        std::string name;
        std::string hex;
        std::string iswitness; // JSON text or "" for absent
        bool ok;
    };
    // Read without witness support, the witness hex has marker 00 as an input count of zero and
    // flag 01 as an output count of one, which leaves bytes over and fails. The trailing-byte row
    // rests on the same rule: a reading has to use up the whole string. Null must act like an
    // absent argument.
    const std::vector<Case> cases{
        {"witness, heuristic", witness_hex, "", true},
        {"witness, true", witness_hex, "true", true},
        {"witness, false", witness_hex, "false", false},
        {"witness, null", witness_hex, "null", true},
        {"legacy, heuristic", legacy_hex, "", true},
        {"legacy, false", legacy_hex, "false", true},
        {"legacy, true", legacy_hex, "true", false},
        {"not hex", "zz", "", false},
        {"odd length", witness_hex.substr(1), "", false},
        {"trailing byte", witness_hex + "00", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty iswitness leaves the second argument out altogether, while the text "null"
        // passes an explicit null, so both ways of not choosing are exercised.
        const std::string params{"[\"" + c.hex + "\"" + (c.iswitness.empty() ? "" : ", " + c.iswitness) + "]"};
        if (!c.ok) {
            EXPECT_EQ(rpc.Error("decoderawtransaction", params), std::make_pair(-22, std::string{"TX decode failed"}));
            continue;
        }
        const UniValue reply{rpc.Call("decoderawtransaction", params)};
        // The vector comparison fixes the order of the members as well as their names, and would
        // fail on an extra member.
        EXPECT_EQ(reply.get_keys(), (std::vector<std::string>{"txid", "hash", "version", "size", "vsize", "weight",
                                                              "locktime", "vin", "vout"}));
        CMutableTransaction back;
        // Both readings are allowed here, so one call serves the witness rows and the legacy rows
        // as an independent source for the expected txid and input count.
        ASSERT_TRUE(DecodeTxHex(back, c.hex, true, true));
        EXPECT_EQ(reply["txid"].get_str(), CTransaction{back}.GetHash().GetHex());
        EXPECT_EQ(reply["vin"].size(), back.vin.size());
    }
    const UniValue witness{rpc.Call("decoderawtransaction", "[\"" + witness_hex + "\"]")};
    // An input with an empty witness has no txinwitness member at all, rather than an empty array,
    // even if another input of the transaction has one.
    EXPECT_FALSE(witness["vin"][0].exists("txinwitness"));
    EXPECT_EQ(witness["vin"][1]["txinwitness"].write(), "[\"0102\",\"03\"]");
    // The hash covers the witness and the txid does not, so the two differ once any input carries
    // a witness.
    EXPECT_NE(witness["txid"].get_str(), witness["hash"].get_str());
}

/** One createrawtransaction (or createpsvt) call: its parameters and what it must give. */
struct CreationCase {
    std::string name;
    std::string params;
    int code{0}; // 0: success
    // Compared in full, and only when code is not 0. The defaults let a row stop at the last value
    // it needs.
    std::string message{};
    std::optional<std::string> hex{};          // exact result
    std::vector<uint32_t> sequences{};         // checked on success unless empty
    // Left empty, the lock time is not checked; a value of 0 is a real expectation.
    std::optional<uint32_t> locktime{};
};

// Each row goes through both createrawtransaction and createpsvt, which must accept the same
// arguments, build the same transaction and refuse bad input with the same code and message.
TEST(RpcRawTxCreate, CreationEdgeCases)
{
    // Addresses are encoded with the prefix of the selected chain, so the chain is chosen before
    // EncodeAddress and stays selected while the commands parse those addresses.
    SelectedChain chain{ChainType::REGTEST};
    CreateCaller rpc;
    const std::string addr1{EncodeAddress(WitnessV0KeyHash(uint160{std::vector<unsigned char>(20, 0x11)}))};
    const std::string addr2{EncodeAddress(WitnessV0KeyHash(uint160{std::vector<unsigned char>(20, 0x22)}))};
    // None of these names begins another, as Fill requires.
    const std::vector<std::pair<std::string, std::string>> values{
        {"$A1", addr1}, {"$A2", addr2}, {"$TA", TXID_A}, {"$TB", TXID_B}};
    const std::string in1{R"([{"txid":"$TA","vout":0}])"};
    const std::string in2{R"([{"txid":"$TA","vout":0},{"txid":"$TB","vout":3}])"};
    const std::string out1{R"([{"$A1":0.01}])"};
    // 0xfffffffd is the highest sequence that signals replaceability. 0xfffffffe does not signal
    // but still lets the lock time take effect, and 0xffffffff switches the lock time off for that
    // input. Hence with the flag false, lock time 0 gives FINAL and lock time 1 gives LOCKTIME_ON.
    constexpr uint32_t RBF{0xfffffffd}, LOCKTIME_ON{0xfffffffe}, FINAL{0xffffffff};
    const std::string locktime_err{"Invalid parameter, locktime out of range"};
    const std::string contradiction{"Invalid parameter combination: Sequence number(s) contradict replaceable option"};

    // The lock time rows sit on both sides of the 32-bit limit, 4294967295 and 4294967296. An
    // absent or null flag gives the same sequences as true, yet only an explicit true conflicts
    // with inputs that all decline to signal; one signalling input is enough to settle it. The row
    // with a bad amount beside a bad address fixes the order of checks: the amount is parsed
    // first, so the code is -3 and not -5.
    const std::vector<CreationCase> cases{
        {"no inputs, no outputs", "[[], []]", 0, "", "02000000000000000000"},
        {"no inputs, empty object outputs", "[[], {}]", 0, "", "02000000000000000000"},
        {"no inputs, replaceable true", "[[], " + out1 + ", 0, true]", 0, "", std::nullopt, {}},
        {"lock time 4294967295", "[" + in1 + ", " + out1 + ", 4294967295]", 0, "", std::nullopt, {RBF}, 0xffffffff},
        {"lock time 4294967296", "[" + in1 + ", " + out1 + ", 4294967296]", -8, locktime_err},
        {"lock time -1", "[" + in1 + ", " + out1 + ", -1]", -8, locktime_err},
        {"flag absent, lock time 0", "[" + in2 + ", " + out1 + "]", 0, "", std::nullopt, {RBF, RBF}, 0},
        {"flag null, lock time 1", "[" + in2 + ", " + out1 + ", 1, null]", 0, "", std::nullopt, {RBF, RBF}, 1},
        {"flag true, lock time 1", "[" + in2 + ", " + out1 + ", 1, true]", 0, "", std::nullopt, {RBF, RBF}, 1},
        {"flag false, lock time 0", "[" + in2 + ", " + out1 + ", 0, false]", 0, "", std::nullopt, {FINAL, FINAL}, 0},
        {"flag false, lock time 1", "[" + in2 + ", " + out1 + ", 1, false]", 0, "", std::nullopt,
         {LOCKTIME_ON, LOCKTIME_ON}, 1},
        {"string sequence ignored", R"([[{"txid":"$TA","vout":0,"sequence":"7"}], )" + out1 + ", 0, false]", 0, "",
         std::nullopt, {FINAL}},
        {"explicit sequence kept", R"([[{"txid":"$TA","vout":0,"sequence":5}], )" + out1 + "]", 0, "", std::nullopt, {5}},
        {"sequence out of range", R"([[{"txid":"$TA","vout":0,"sequence":4294967296}], )" + out1 + "]", -8,
         "Invalid parameter, sequence number is out of range"},
        {"missing vout", R"([[{"txid":"$TA"}], )" + out1 + "]", -8, "Invalid parameter, missing vout key"},
        {"negative vout", R"([[{"txid":"$TA","vout":-1}], )" + out1 + "]", -8, "Invalid parameter, vout cannot be negative"},
        {"null outputs", "[" + in1 + ", null]", -8, "Invalid parameter, output argument must be non-null"},
        {"output element not an object", "[" + in1 + ", [1]]", -8,
         "Invalid parameter, key-value pair not an object as expected"},
        {"output element of two keys", "[" + in1 + R"(, [{"$A1":1,"$A2":1}]])", -8,
         "Invalid parameter, key-value pair must contain exactly one key"},
        {"second data", "[" + in1 + R"(, [{"data":"00"},{"data":"01"}]])", -8, "Invalid parameter, duplicate key: data"},
        {"repeated address", "[" + in1 + R"(, [{"$A1":1},{"$A2":1},{"$A1":2}]])", -8,
         "Invalid parameter, duplicated address: " + addr1},
        {"invalid address", "[" + in1 + R"(, [{"nowhere":1}]])", -5, "Invalid Veldrin address: nowhere"},
        {"bad amount beside a bad address", "[" + in1 + R"(, [{"nowhere":"x"}]])", -3, "Invalid amount"},
        {"all final, replaceable true",
         R"([[{"txid":"$TA","vout":0,"sequence":4294967294},{"txid":"$TB","vout":1,"sequence":4294967294}], )" + out1 +
             ", 0, true]",
         -8, contradiction},
        {"all final, replaceable absent",
         R"([[{"txid":"$TA","vout":0,"sequence":4294967294},{"txid":"$TB","vout":1,"sequence":4294967294}], )" + out1 + "]",
         0, "", std::nullopt, {LOCKTIME_ON, LOCKTIME_ON}},
        {"one signals, replaceable true",
         R"([[{"txid":"$TA","vout":0,"sequence":4294967294},{"txid":"$TB","vout":1}], )" + out1 + ", 0, true]", 0, "",
         std::nullopt, {LOCKTIME_ON, RBF}},
    };
    for (const CreationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Placeholders are filled in just before the call, so the expected messages in the table
        // hold real addresses and do not pass through Fill.
        const std::string params{Fill(c.params, values)};
        for (const std::string method : {"createrawtransaction", "createpsvt"}) {
            SCOPED_TRACE(method);
            if (c.code != 0) {
                EXPECT_EQ(rpc.Error(method, params), std::make_pair(c.code, c.message));
                continue;
            }
            const UniValue reply{rpc.Call(method, params)};
            CMutableTransaction mtx;
            if (method == std::string{"createrawtransaction"}) {
                if (c.hex) {
                    EXPECT_EQ(reply.get_str(), *c.hex);
                }
                // Only the reading without witness is allowed. A transaction with no inputs and
                // one output starts its body with 00 01, which would otherwise look like a witness
                // marker and flag.
                ASSERT_TRUE(DecodeTxHex(mtx, reply.get_str(), true, false));
            } else {
                PartiallySignedTransaction psvt;
                std::string error;
                ASSERT_TRUE(ParsePsvtBase64(psvt, reply.get_str(), error)) << error;
                // The transaction is optional in the parsed PSVT, so its presence is asserted
                // before it is dereferenced.
                ASSERT_TRUE(psvt.tx);
                mtx = *psvt.tx;
                // The PSVT itself has another encoding, so the expected hex is compared with the
                // transaction inside it.
                if (c.hex) {
                    EXPECT_EQ(EncodeTxHex(CTransaction{mtx}), *c.hex);
                }
            }
            EXPECT_EQ(mtx.version, 2U);
            if (c.locktime) {
                EXPECT_EQ(mtx.nLockTime, *c.locktime);
            }
            if (!c.sequences.empty()) {
                // The sizes must agree before the loop indexes both vectors. As an ASSERT it ends
                // the whole test on a mismatch, not just this row.
                ASSERT_EQ(mtx.vin.size(), c.sequences.size());
                for (size_t i{0}; i < mtx.vin.size(); ++i) EXPECT_EQ(mtx.vin[i].nSequence, c.sequences[i]) << i;
            }
        }
    }
}

// Outputs may be given as one object or as an array of single-key objects, and amounts as a string
// or a number. Both calls list data first and the address second, and that order must survive into
// the transaction.
TEST(RpcRawTxCreate, OutputFormsGiveTheSameBytesInTheOrderWritten)
{
    SelectedChain chain{ChainType::REGTEST};
    CreateCaller rpc;
    const std::string addr{EncodeAddress(WitnessV0KeyHash(uint160{std::vector<unsigned char>(20, 0x33)}))};
    const std::string inputs{"[{\"txid\":\"" + TXID_A + "\",\"vout\":2}]"};
    const std::string object_form{rpc.Call("createrawtransaction",
                                           "[" + inputs + ", {\"data\":\"00010203\",\"" + addr + "\":\"1.5\"}]")
                                      .get_str()};
    const std::string array_form{rpc.Call("createrawtransaction",
                                          "[" + inputs + ", [{\"data\":\"00010203\"},{\"" + addr + "\":1.5}]]")
                                     .get_str()};
    EXPECT_EQ(object_form, array_form);
    CMutableTransaction mtx;
    ASSERT_TRUE(DecodeTxHex(mtx, object_form, true, false));
    ASSERT_EQ(mtx.vout.size(), 2U);
    // A data output carries no amount.
    EXPECT_EQ(mtx.vout[0].nValue, 0);
    // 6a is OP_RETURN and 04 pushes the four data bytes that follow.
    EXPECT_EQ(HexStr(mtx.vout[0].scriptPubKey), "6a0400010203");
    // 1.5 coins at 100,000,000 base units each.
    EXPECT_EQ(mtx.vout[1].nValue, 150'000'000);
    // 00 is witness version 0 and 14 pushes 20 bytes; twenty bytes of 0x33 print as forty digits
    // '3'.
    EXPECT_EQ(HexStr(mtx.vout[1].scriptPubKey), "0014" + std::string(40, '3'));
    // HexStr prints the bytes in storage order. The match with the displayed txid holds because
    // TXID_A reads the same in both directions.
    EXPECT_EQ(HexStr(mtx.vin[0].prevout.hash.ToUint256()), TXID_A);
    EXPECT_EQ(mtx.vin[0].prevout.n, 2U);
    EXPECT_TRUE(mtx.vin[0].scriptSig.empty());
}

// Creating a raw transaction and converting it must give the same base64 text as createpsvt with
// the same arguments, so the two routes cannot drift apart.
TEST(RpcRawTxCreate, ConvertToPsvtMatchesCreatePsvt)
{
    SelectedChain chain{ChainType::REGTEST};
    CreateCaller rpc;
    const std::string addr{EncodeAddress(WitnessV0KeyHash(uint160{std::vector<unsigned char>(20, 0x44)}))};
    // The second set moves away from the defaults in sequence, lock time, flag and number of
    // outputs, so a conversion that rebuilt any of these from defaults would be noticed.
    const std::vector<std::string> argument_sets{
        "[[{\"txid\":\"" + TXID_A + "\",\"vout\":0}], [{\"" + addr + "\":0.5}]]",
        "[[{\"txid\":\"" + TXID_A + "\",\"vout\":0},{\"txid\":\"" + TXID_B + "\",\"vout\":1,\"sequence\":9}], "
        "[{\"" + addr + "\":0.5},{\"data\":\"ff\"}], 77, false]",
    };
    for (const std::string& args : argument_sets) {
        SCOPED_TRACE(args);
        const std::string hex{rpc.Call("createrawtransaction", args).get_str()};
        const std::string created{rpc.Call("createpsvt", args).get_str()};
        EXPECT_EQ(rpc.Call("converttopsvt", "[\"" + hex + "\"]").get_str(), created);
        // Spelling out false for signature data, and for the witness reading, must not change the
        // result for a transaction that has inputs but no witness.
        EXPECT_EQ(rpc.Call("converttopsvt", "[\"" + hex + "\", false, false]").get_str(), created);
        PartiallySignedTransaction psvt;
        std::string error;
        ASSERT_TRUE(ParsePsvtBase64(psvt, created, error)) << error;
        ASSERT_TRUE(psvt.tx);
        EXPECT_EQ(EncodeTxHex(CTransaction{*psvt.tx}), hex);
        // A blank PSVT: no global records, and every input and output map is the lone separator.
        EXPECT_TRUE(psvt.unknown.empty() && psvt.proprietary.empty() && !psvt.psvt_version);
        ASSERT_EQ(psvt.inputs.size(), psvt.tx->vin.size());
        ASSERT_EQ(psvt.outputs.size(), psvt.tx->vout.size());
        // The optional can be dereferenced because the same text has already been parsed as a PSVT
        // above.
        const std::vector<unsigned char> bytes{*DecodeBase64(created)};
        // An empty map is a single 00 byte, so each input and output adds two digits. The first
        // set has one of each and gives "0000"; the second has two of each and gives eight zeros.
        const std::string tail(2 * (psvt.inputs.size() + psvt.outputs.size()), '0');
        // The extra "00" in front is the separator that closes the global map. For the first set
        // the last six digits are compared, for the second the last ten.
        EXPECT_EQ(HexStr(bytes).substr(HexStr(bytes).size() - tail.size() - 2), "00" + tail);
    }
}

// Signature data is refused unless the second argument is true, in which case it is removed and
// the result equals the PSVT of the unsigned transaction.
TEST(RpcRawTxCreate, ConvertToPsvtSignatureData)
{
    CreateCaller rpc;
    const std::string signed_hex{EncodeTxHex(CTransaction{TwoInputTx(true)})};
    const std::string unsigned_hex{EncodeTxHex(CTransaction{TwoInputTx(false)})};
    CMutableTransaction with_script_sig{TwoInputTx(false)};
    // The script goes on input 0 while the witness of signed_hex is on input 1. Between them the
    // refusals cover both kinds of signature data and both positions.
    with_script_sig.vin[0].scriptSig = CScript() << OP_1;
    const std::string script_sig_hex{EncodeTxHex(CTransaction{with_script_sig})};
    const std::pair<int, std::string> refused{-22, "Inputs must not have scriptSigs and scriptWitnesses"};

    EXPECT_EQ(rpc.Error("converttopsvt", "[\"" + signed_hex + "\"]"), refused);
    EXPECT_EQ(rpc.Error("converttopsvt", "[\"" + signed_hex + "\", false]"), refused);
    EXPECT_EQ(rpc.Error("converttopsvt", "[\"" + script_sig_hex + "\", null]"), refused);
    // Signature data is permitted here, so the error has to come from decoding: the third argument
    // forbids the witness reading, and the hex does not fit the other one.
    EXPECT_EQ(rpc.Error("converttopsvt", "[\"" + signed_hex + "\", true, false]"),
              std::make_pair(-22, std::string{"TX decode failed"}));
    EXPECT_EQ(rpc.Error("converttopsvt", "[\"zz\"]"), std::make_pair(-22, std::string{"TX decode failed"}));

    const std::string blank{rpc.Call("converttopsvt", "[\"" + unsigned_hex + "\"]").get_str()};
    for (const std::string& hex : {signed_hex, script_sig_hex}) {
        const std::string stripped{rpc.Call("converttopsvt", "[\"" + hex + "\", true]").get_str()};
        // Signed and unsigned forms differ in nothing but signature data, so the comparison also
        // shows that outpoints, sequences and outputs are left alone.
        EXPECT_EQ(stripped, blank);
        PartiallySignedTransaction psvt;
        std::string error;
        ASSERT_TRUE(ParsePsvtBase64(psvt, stripped, error)) << error;
        for (const CTxIn& in : psvt.tx->vin) EXPECT_TRUE(in.scriptSig.empty() && in.scriptWitness.IsNull());
    }
}

// Each script is decoded and checked for its type and for the wrappings offered: P2SH for scripts
// that may be nested, and a witness form only where the keys and opcodes permit one.
TEST(RpcRawTxCreate, DecodeScriptWrapping)
{
    SelectedChain chain{ChainType::REGTEST};
    CreateCaller rpc;
    const std::string g_compressed{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
    // The same point as g_compressed: equal X after the prefix, with 04 in place of 02 and the Y
    // coordinate appended. Rows using the two forms therefore differ only in key encoding.
    const std::string g_uncompressed{"0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                                     "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"};
    const std::string g2_compressed{"02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"};
    const std::string h20(40, '5');
    const std::string h32(64, '6');
    const std::string modern_single{HexStr(ModernSigScript(uint256::ONE, 1, 1))};
    const std::vector<uint256> hashes{uint256::ONE, uint256{std::vector<unsigned char>(32, 0x07)}};
    const std::string modern_policy{HexStr(*ModernPolicyScript(1, hashes, 1, 1))};
    std::string max_size, too_long;
    // 51 is the one-byte OP_1, so the loop builds exactly 10,000 bytes, the largest script
    // allowed. One more opcode makes the script unspendable, and both wrappings disappear.
    for (int i{0}; i < 10'000; ++i) max_size += "51";
    too_long = max_size + "51";
    // 4d takes a two-byte little-endian length: 0802 is 0x0208, or 520 bytes, written as 1040
    // digits. The next line has 0902 for 521 bytes, one over the limit for a pushed element.
    const std::string push520{"4d0802" + std::string(1040, 'a')};
    const std::string push521{"4d0902" + std::string(1042, 'a')};

    struct Case {
        std::string name;
        std::string hex;
        std::string type;
        bool address;
        bool p2sh;
        // A "?" asks for the segwit member without comparing its hex; the other checks on that
        // member still run.
        std::string segwit_hex; // "" for no segwit member
        std::string segwit_desc_start{};
    };
    const std::string empty_sha256{"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
    // P2PKH and a compressed bare key become 0014 plus the key hash, while other wrappable scripts
    // become 0020 plus a script hash. Existing version 0 witness outputs offer only P2SH, since a
    // witness program is not wrapped in another. Uncompressed keys are not usable in witness
    // scripts, so those rows keep P2SH alone. P2SH outputs, later witness versions, scripts
    // starting with OP_RETURN and scripts with oversized or cut-off pushes offer neither.
    const std::vector<Case> cases{
        // A script no descriptor can describe stays an address inside the witness wrapping.
        {"empty", "", "nonstandard", false, true, "0020" + empty_sha256, "addr("},
        {"P2WPKH", "0014" + h20, "witness_v0_keyhash", true, true, ""},
        {"P2WSH", "0020" + h32, "witness_v0_scripthash", true, true, ""},
        {"P2PKH", "76a914" + h20 + "88ac", "pubkeyhash", true, true, "0014" + h20, "addr("},
        {"P2SH", "a914" + h20 + "87", "scripthash", true, false, ""},
        {"P2TR", "5120" + h32, "witness_v1_taproot", true, false, ""},
        {"anchor", "51024e73", "anchor", true, false, ""},
        {"nulldata", "6a0401020304", "nulldata", false, false, ""},
        {"unknown witness version", "5210" + std::string(32, '7'), "witness_unknown", true, false, ""},
        {"compressed bare key", "21" + g_compressed + "ac", "pubkey", false, true,
         "0014751e76e8199196d454941c45d1b3a323f1433bd6", "addr("},
        {"uncompressed bare key", "41" + g_uncompressed + "ac", "pubkey", false, true, ""},
        // The provider knows the script, so the witness output's descriptor shows it.
        {"1-of-2 compressed", "5121" + g_compressed + "21" + g2_compressed + "52ae", "multisig", false, true, "?",
         "wsh(multi(1," + g_compressed + "," + g2_compressed + "))"},
        {"1-of-2 with an uncompressed key", "5141" + g_uncompressed + "21" + g2_compressed + "52ae", "multisig", false,
         true, ""},
        {"ML-DSA single key", modern_single, "checkmodernsig", true, false, ""},
        {"ML-DSA policy", modern_policy, "checkmodernpolicy", true, false, ""},
        {"OP_CHECKMODERNSIG inside", "5151bb", "nonstandard", false, false, ""},
        {"OP_CHECKSIGADD inside", "515151ba", "nonstandard", false, false, ""},
        {"10,000 bytes", max_size, "nonstandard", false, true, "?", "addr("},
        {"10,001 bytes", too_long, "nonstandard", false, false, ""},
        {"starts with OP_RETURN", "6a51ab", "nonstandard", false, false, ""},
        {"520-byte push", push520, "nonstandard", false, true, "?", "addr("},
        {"521-byte push", push521, "nonstandard", false, false, ""},
        {"unreadable push", "514c", "nonstandard", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniValue reply{rpc.Call("decodescript", "[\"" + c.hex + "\"]")};
        // The names are added in the order in which the reply has to list them, because the
        // comparison below is sensitive to order. An expected absence is tested too: a member that
        // is not in the list makes it fail.
        std::vector<std::string> keys{"asm", "desc"};
        if (c.address) keys.push_back("address");
        keys.push_back("type");
        if (c.p2sh) keys.push_back("p2sh");
        if (!c.segwit_hex.empty()) keys.push_back("segwit");
        EXPECT_EQ(reply.get_keys(), keys);
        EXPECT_EQ(reply["type"].get_str(), c.type);
        if (c.p2sh) {
            // The wrapping address is the one the P2SH output of the script's HASH160 decodes to.
            const std::vector<unsigned char> bytes{ParseHex(c.hex)};
            // a914 and 87 enclose the 20-byte hash to form a P2SH output script, which is decoded
            // by a second call to obtain its address.
            const std::string p2sh_script{"a914" + HexStr(ScriptHash(CScript(bytes.begin(), bytes.end()))) + "87"};
            EXPECT_EQ(reply["p2sh"].get_str(), rpc.Call("decodescript", "[\"" + p2sh_script + "\"]")["address"].get_str());
        }
        if (c.segwit_hex.empty()) continue;
        const UniValue& segwit{reply["segwit"]};
        // The nested object has its own hex member, which the top level lacks, and names its P2SH
        // form p2sh-segwit.
        EXPECT_EQ(segwit.get_keys(), (std::vector<std::string>{"asm", "desc", "hex", "address", "type", "p2sh-segwit"}));
        if (c.segwit_hex != "?") {
            EXPECT_EQ(segwit["hex"].get_str(), c.segwit_hex);
        }
        // Feeding the witness script back in must reproduce the nested address and P2SH address,
        // which also ties down the rows whose hex is given as "?".
        const UniValue inner{rpc.Call("decodescript", "[\"" + segwit["hex"].get_str() + "\"]")};
        EXPECT_EQ(segwit["address"].get_str(), inner["address"].get_str());
        EXPECT_EQ(segwit["p2sh-segwit"].get_str(), inner["p2sh"].get_str());
        // A search with rfind limited to position 0 is a test for a prefix, so the rest of the
        // descriptor is left open.
        EXPECT_EQ(segwit["desc"].get_str().rfind(c.segwit_desc_start, 0), 0U) << segwit["desc"].get_str();
    }
    // 4c announces a length byte, but the script ends there. The call still succeeds and marks the
    // spot in the disassembly.
    EXPECT_NE(rpc.Call("decodescript", "[\"514c\"]")["asm"].get_str().find("[error]"), std::string::npos);
    // "0" consists of valid digits but has an odd length, while "zz" has an even length but no hex
    // digits. Both must be refused with the input quoted in the message.
    for (const std::string bad : {"0", "zz"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(rpc.Error("decodescript", "[\"" + bad + "\"]"),
                  std::make_pair(-8, "argument must be hexadecimal string (not '" + bad + "')"));
    }
}

// The list of type names is spelled out here, so adding, renaming or reordering an output kind in
// the help needs a matching change to this string.
TEST(RpcRawTxCreate, DecodeScriptHelpNamesEveryOutputKind)
{
    CreateCaller rpc;
    const std::string help{decodescript().ToString()};
    const std::string names{"nonstandard, anchor, pubkey, pubkeyhash, scripthash, multisig, nulldata, "
                            "witness_v0_scripthash, witness_v0_keyhash, witness_v1_taproot, witness_unknown, "
                            "checkmodernsig, checkmodernpolicy"};
    // The same list appears twice in the help with different lead-ins, once for the script itself
    // and once for its witness form.
    EXPECT_NE(help.find("The output type (e.g. " + names + ")"), std::string::npos) << help;
    EXPECT_NE(help.find("The type of the output script (one of: " + names + ")"), std::string::npos) << help;
    EXPECT_NE(decoderawtransaction().ToString().find("(boolean, optional, default=depends on heuristic tests)"),
              std::string::npos);
}

} // namespace rpc_rawtransaction_create_tests
