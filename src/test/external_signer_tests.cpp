// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <external_signer.h>

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <pubkey.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/docs.h>
#include <test/util/exception_text.h>
#include <test/util/fake_signer.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace external_signer_tests {
namespace {

const std::string CHAIN{"regtest"};
//! The generator point, compressed, and its x coordinate.
const std::string KEY_G{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};

// A parse failure is recorded but does not stop the test, and the value is returned all the same.
UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.read(text)) << text;
    return value;
}

// Reduces the signers to fingerprint and name, in list order, so that a whole listing can be
// compared at once. Command and chain have to be checked separately.
std::vector<std::pair<std::string, std::string>> SignerRows(const std::vector<ExternalSigner>& signers)
{
    std::vector<std::pair<std::string, std::string>> rows;
    for (const ExternalSigner& signer : signers) rows.emplace_back(signer.m_fingerprint, signer.m_name);
    return rows;
}

// Each case sets a new reply for enumerate and starts from an empty list, so cases do not depend
// on each other. The recorded calls are checked once at the end, for all cases together.
TEST(ExternalSignerList, RepliesAndFailures)
{
    FakeSigner fake;
    const std::string cmd{fake.Command()};
    using Rows = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string name;
        std::string out;
        std::string err;
        int exit_status;
        Rows expected;
        std::string error; // empty: no exception
    };
    const std::string invalid_fp{"'" + cmd + "' received invalid fingerprint: must be exactly 8 hex characters"};
    // The elements are read in order, and a repeated fingerprint ends the listing: in the repeat
    // case the third element, with its numeric fingerprint and error, is never looked at.
    // Fingerprints are compared as written, so ABCDEF01 and abcdef01 are two signers. An error is
    // examined before the fingerprint, a null error counts as absent, and a model that is not a
    // string gives an empty name. Of standard output and of standard error the first line alone
    // matters.
    const std::vector<Case> cases{
        {"empty array", "[]\n", "", 0, {}, ""},
        {"object", R"({"fingerprint":"00000001"})" "\n", "", 0, {}, "'" + cmd + "' received invalid response, expected array of signers"},
        {"two devices in reply order", R"([{"fingerprint":"0000000b","model":"beta"},{"fingerprint":"0000000a","model":"alpha"}])" "\n", "", 0,
         {{"0000000b", "beta"}, {"0000000a", "alpha"}}, ""},
        {"repeat ends the list before a malformed element",
         R"([{"fingerprint":"00000001","model":"first"},{"fingerprint":"00000001","model":"again"},{"fingerprint":7,"error":"x"}])" "\n", "", 0,
         {{"00000001", "first"}}, ""},
        {"seven characters", R"([{"fingerprint":"0000001"}])" "\n", "", 0, {}, invalid_fp},
        {"nine characters", R"([{"fingerprint":"000000001"}])" "\n", "", 0, {}, invalid_fp},
        {"not hex", R"([{"fingerprint":"0000000g"}])" "\n", "", 0, {}, invalid_fp},
        {"upper case kept as written", R"([{"fingerprint":"ABCDEF01","model":"m"},{"fingerprint":"abcdef01"}])" "\n", "", 0,
         {{"ABCDEF01", "m"}, {"abcdef01", ""}}, ""},
        {"error text", R"([{"error":"device locked","fingerprint":"00000001"}])" "\n", "", 0, {}, "'" + cmd + "' error: device locked"},
        {"error number", R"([{"error":5}])" "\n", "", 0, {}, "'" + cmd + "' error"},
        {"null error is no error", R"([{"error":null,"fingerprint":"00000001","model":"m"}])" "\n", "", 0, {{"00000001", "m"}}, ""},
        {"models missing, empty, a number", R"([{"fingerprint":"00000001"},{"fingerprint":"00000002","model":""},{"fingerprint":"00000003","model":5}])" "\n",
         "", 0, {{"00000001", ""}, {"00000002", ""}, {"00000003", ""}}, ""},
        {"fingerprint missing", R"([{"model":"m"}])" "\n", "", 0, {}, "'" + cmd + "' received invalid response, missing signer fingerprint"},
        {"fingerprint null", R"([{"fingerprint":null}])" "\n", "", 0, {}, "'" + cmd + "' received invalid response, missing signer fingerprint"},
        {"element not an object", "[7]\n", "", 0, {}, "'" + cmd + "' received invalid response, missing signer fingerprint"},
        {"fingerprint a number", R"([{"fingerprint":12345678}])" "\n", "", 0, {}, "JSON value of type number is not of expected type string"},
        {"non-zero exit", "[]\n", "no device\nsecond line\n", 3, {},
         "RunCommandParseJSON error: process(" + cmd + " enumerate) returned 3: no device\n"},
        {"JSON on the second line", "Connecting\n[]\n", "", 0, {}, "Unable to parse JSON: Connecting"},
        {"no output", "", "", 0, {}, "Unable to parse JSON: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.ReplyText("enumerate", c.out, c.err, c.exit_status);
        std::vector<ExternalSigner> signers;
        if (c.error.empty()) {
            EXPECT_TRUE(ExternalSigner::ListSigners(cmd, signers, CHAIN));
        } else {
            // Naming the base class lets one check cover the failures of the command run, the JSON
            // reading and the reply checks, whatever their own types.
            EXPECT_EQ(ExceptionText<std::exception>([&] { ExternalSigner::ListSigners(cmd, signers, CHAIN); }), c.error);
        }
        // Compared after failures too: each failing case expects an empty list, so a signer
        // appended before the exception would show up here.
        EXPECT_EQ(SignerRows(signers), c.expected);
        for (const ExternalSigner& signer : signers) {
            // The stored command is the bare program without the enumerate argument, because later
            // requests add their own arguments to it.
            EXPECT_EQ(signer.m_command, cmd);
            EXPECT_EQ(signer.m_chain, CHAIN);
        }
    }
    const auto calls{fake.Calls()};
    // One run per case, failing cases included, so neither a retry nor a skipped run goes
    // unnoticed.
    ASSERT_EQ(calls.size(), cases.size());
    for (const auto& call : calls) {
        // Listing comes before any device is chosen, so the command line carries neither a
        // fingerprint nor a chain.
        EXPECT_EQ(call.args, std::vector<std::string>{"enumerate"});
        EXPECT_EQ(call.stdin_text, "");
    }
}

TEST(ExternalSignerList, EarlierSignersStay)
{
    FakeSigner fake;
    const std::string cmd{fake.Command()};
    // This entry differs from the listing below in command and chain and shares just a fingerprint
    // with it, which shows that the fingerprint alone decides whether a device is already listed.
    std::vector<ExternalSigner> signers{ExternalSigner{"other", "main", "00000002", "kept"}};

    // A device already listed before the call ends the listing at once.
    fake.ReplyJson("enumerate", Json(R"([{"fingerprint":"00000001"},{"fingerprint":"00000002"},{"fingerprint":"00000003"}])"));
    // Ending on a known device still counts as success. 00000001 is appended, 00000002 is found in
    // the list, and 00000003 is not reached.
    EXPECT_TRUE(ExternalSigner::ListSigners(cmd, signers, CHAIN));
    EXPECT_EQ(SignerRows(signers), (std::vector<std::pair<std::string, std::string>>{{"00000002", "kept"}, {"00000001", ""}}));

    // The first bad element throws; what was appended before it stays.
    fake.ReplyJson("enumerate", Json(R"([{"fingerprint":"00000004","model":"m"},{"error":"unplugged"},{"fingerprint":"00000005"}])"));
    EXPECT_EQ(ExceptionText([&] { ExternalSigner::ListSigners(cmd, signers, CHAIN); }), "'" + cmd + "' error: unplugged");
    // Callers that catch the exception must expect a partly extended list: 00000004 was added
    // before the error, 00000005 behind it was not.
    EXPECT_EQ(SignerRows(signers), (std::vector<std::pair<std::string, std::string>>{{"00000002", "kept"}, {"00000001", ""}, {"00000004", "m"}}));
}

TEST(ExternalSignerList, ProgramThatCannotStart)
{
    std::vector<ExternalSigner> signers;
    // Just the exception is required, not its text, and the list must stay untouched.
    EXPECT_ANY_THROW(ExternalSigner::ListSigners("/nonexistent/tw-signer", signers, CHAIN));
    EXPECT_TRUE(signers.empty());
}

TEST(ExternalSignerDevice, CommandLinesAndReplies)
{
    FakeSigner fake;
    // Built directly, without a listing, so the calls recorded below come from the device requests
    // alone.
    const ExternalSigner signer{fake.Command(), CHAIN, "0000abcd", "model"};
    const std::string desc{"wpkh([0000abcd/84h/1h/0h]" + KEY_G + ")#0123abcd"};
    fake.ReplyJson("displayaddress", Json(R"({"address":"anything","extra":[1]})"));
    fake.ReplyJson("getdescriptors", Json(R"({"receive":["d1"],"internal":[]})"));

    // The replies come back unchecked.
    EXPECT_EQ(signer.DisplayAddress(desc).write(), R"({"address":"anything","extra":[1]})");
    struct Case {
        int account;
        std::string text;
    };
    // The account number is passed on as decimal text without a range check: the largest 32-bit
    // signed value and -1 both reach the program.
    const std::vector<Case> accounts{{0, "0"}, {7, "7"}, {2147483647, "2147483647"}, {-1, "-1"}};
    for (const Case& c : accounts) EXPECT_EQ(signer.GetDescriptors(c.account).write(), R"({"receive":["d1"],"internal":[]})");

    const auto calls{fake.Calls()};
    // The address request ran first, so it is calls[0] and the account at index i belongs to
    // calls[1 + i].
    ASSERT_EQ(calls.size(), 1 + accounts.size());
    // The order of the arguments is part of the contract with the program: the fingerprint and
    // chain options precede the subcommand, and the subcommand's own option follows it. The
    // descriptor arrives as one argument.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--fingerprint", "0000abcd", "--chain", "regtest", "displayaddress", "--desc", desc}));
    for (size_t i = 0; i < accounts.size(); ++i) {
        SCOPED_TRACE(accounts[i].account);
        EXPECT_EQ(calls[1 + i].args, (std::vector<std::string>{"--fingerprint", "0000abcd", "--chain", "regtest", "getdescriptors", "--account", accounts[i].text}));
    }
    for (const auto& call : calls) EXPECT_EQ(call.stdin_text, "");
}

TEST(ExternalSignerDevice, FailuresPassThrough)
{
    FakeSigner fake;
    const ExternalSigner signer{fake.Command(), "main", "0000abcd", ""};
    // A non-zero exit makes the request throw with the program's standard error in the text. The
    // reply set next exits normally but fails as JSON, because its first line is not JSON even
    // though the second one is.
    fake.ReplyText("displayaddress", "", "address mismatch\n", 1);
    fake.ReplyText("getdescriptors", "please confirm\n{}\n");
    EXPECT_EQ(ExceptionText([&] { signer.DisplayAddress("addr(x)"); }),
              "RunCommandParseJSON error: process(" + fake.Command() + " --fingerprint 0000abcd --chain main displayaddress --desc addr(x)) returned 1: address mismatch\n");
    EXPECT_EQ(ExceptionText([&] { signer.GetDescriptors(0); }), "Unable to parse JSON: please confirm");

    // A descriptor text that would split into several arguments never reaches the program.
    for (const std::string desc : {"addr(x) --fingerprint ffffffff", "addr(x)\t--chain", " "}) {
        SCOPED_TRACE(desc);
        EXPECT_EQ(ExceptionText([&] { signer.DisplayAddress(desc); }), "Descriptor text holds a blank or tab: not passed to the signer");
    }
    // The two runs are the failing requests above. The three refused descriptors add none, so the
    // check happens before the program is started.
    EXPECT_EQ(fake.Calls().size(), 2U);
}

/** A PSVT of one transaction of two inputs and one output, with no derivations. */
PartiallySignedTransaction PlainPsvt()
{
    // Two inputs let a test put a derivation on the second one and leave the first without. The
    // inputs spend outputs 0 and 1 of the same made-up transaction.
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256::ONE), 0));
    tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256::ONE), 1));
    tx.vout.emplace_back(1000, CScript() << OP_1);
    return PartiallySignedTransaction{tx};
}

KeyOriginInfo Origin(const std::string& fingerprint_hex)
{
    KeyOriginInfo origin;
    const auto bytes{ParseHex(fingerprint_hex)};
    // The copy takes its length from the hex text, so the argument must be exactly 8 hex digits to
    // fill the four fingerprint bytes.
    std::copy(bytes.begin(), bytes.end(), origin.fingerprint);
    // The top bit marks a hardened step, so the path reads 84h/1h/0h/0/3, below the account named
    // in the descriptor texts of these tests.
    origin.path = {0x80000054, 0x80000001, 0x80000000, 0, 3};
    return origin;
}

// Serves both as the text expected on the signer's standard input and as a way to compare two
// PSVTs: equal texts mean equal serialized records.
std::string PsvtBase64(const PartiallySignedTransaction& psvt)
{
    DataStream s;
    SerializePSVT(psvt, s);
    return Base64Encode(std::span<const std::byte>{s.data(), s.size()});
}

/** The PSVT of every record type the writer's golden file holds. */
std::string GoldenPsvtBase64()
{
    std::ifstream in{std::string(TW_TEST_DATA_DIR) + "/psvt_writer_golden.txt"};
    std::string line;
    std::string hex;
    while (std::getline(in, line)) {
        // The hex may be spread over several lines and is joined before decoding. Blank lines and
        // lines starting with # are left out.
        if (!line.empty() && line[0] != '#') hex += line;
    }
    return Base64Encode(ParseHex(hex));
}

TEST(ExternalSignerSign, FingerprintMustMatchAnInput)
{
    FakeSigner fake;
    // The answer holds the same transaction without any signature and is still reported as SIGNED.
    // That result therefore means that the answer was accepted, not that the inputs are complete.
    fake.ReplyJson("signtx", Json(R"({"psvt":")" + PsvtBase64(PlainPsvt()) + R"("})"));
    const CPubKey key{ParseHex(KEY_G)};
    const XOnlyPubKey xkey{key};
    struct Case {
        std::string name;
        std::string signer_fingerprint;
        std::function<void(PartiallySignedTransaction&)> fill;
        bool runs;
    };
    // The match is made on fingerprint bytes of the inputs, ECDSA or taproot; an output's
    // derivation does not count. Upper-case 0000ABCD matches because the text is decoded first.
    // Text that is not hex must not match an origin of zeros, and the three bytes 0000ab must not
    // be padded to match 0000ab00.
    const std::vector<Case> cases{
        {"no derivations", "0000abcd", [](PartiallySignedTransaction&) {}, false},
        {"another device's derivation", "0000abcd", [&](PartiallySignedTransaction& p) { p.inputs[0].vep32_derivs[key] = Origin("0000abce"); }, false},
        {"only an output derivation", "0000abcd", [&](PartiallySignedTransaction& p) { p.outputs[0].vep32_derivs[key] = Origin("0000abcd"); }, false},
        {"invalid fingerprint text", "zzzzzzzz", [&](PartiallySignedTransaction& p) { p.inputs[0].vep32_derivs[key] = Origin("00000000"); }, false},
        {"fingerprint text of 3 bytes", "0000ab", [&](PartiallySignedTransaction& p) { p.inputs[0].vep32_derivs[key] = Origin("0000ab00"); }, false},
        {"derivation of the second input", "0000abcd", [&](PartiallySignedTransaction& p) { p.inputs[1].vep32_derivs[key] = Origin("0000abcd"); }, true},
        {"upper-case fingerprint text", "0000ABCD", [&](PartiallySignedTransaction& p) { p.inputs[0].vep32_derivs[key] = Origin("0000abcd"); }, true},
        {"taproot derivation", "0000abcd", [&](PartiallySignedTransaction& p) { p.inputs[0].taproot_vep32_derivs[xkey] = {{}, Origin("0000abcd")}; }, true},
    };
    size_t runs{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExternalSigner signer{fake.Command(), CHAIN, c.signer_fingerprint, ""};
        PartiallySignedTransaction psvt{PlainPsvt()};
        c.fill(psvt);
        // Taken after fill has run, since this is the text the signer receives or the error
        // message quotes.
        const std::string before{PsvtBase64(psvt)};
        std::string error;
        EXPECT_EQ(signer.SignPsvt(psvt, error) == ExternalSigner::SignResult::SIGNED, c.runs) << error;
        if (c.runs) ++runs;
        if (!c.runs) {
            EXPECT_EQ(error, "Signer fingerprint " + c.signer_fingerprint + " does not match any of the inputs:\n" + before);
            EXPECT_EQ(PsvtBase64(psvt), before);
        }
        // The fake's calls add up over the cases, so comparing with the running total shows that a
        // refused case started nothing. It must stop the test on failure, because back() below
        // needs at least one call.
        ASSERT_EQ(fake.Calls().size(), runs);
        if (c.runs) {
            const auto call{fake.Calls().back()};
            EXPECT_EQ(call.args, (std::vector<std::string>{"--stdin", "--fingerprint", c.signer_fingerprint, "--chain", "regtest"}));
            // The subcommand and the PSVT travel over standard input and are missing from the
            // arguments, where --stdin announces them.
            EXPECT_EQ(call.stdin_text, "signtx " + before);
        }
    }
}

TEST(ExternalSignerSign, Replies)
{
    FakeSigner fake;
    const ExternalSigner signer{fake.Command(), CHAIN, "0000abcd", ""};
    PartiallySignedTransaction original{PlainPsvt()};
    // Without a derivation that carries the signer's fingerprint, SignPsvt would refuse before
    // running the program and none of the replies below would be read.
    original.inputs[0].vep32_derivs[CPubKey{ParseHex(KEY_G)}] = Origin("0000abcd");
    const std::string original_text{PsvtBase64(original)};
    const std::string golden{GoldenPsvtBase64()};
    PartiallySignedTransaction golden_psvt;
    std::string golden_error;
    // The golden PSVT must parse here, both because its txid is needed for the expected message
    // and because its case has to fail on the transaction, not on decoding.
    ASSERT_TRUE(ParsePsvtBase64(golden_psvt, golden, golden_error)) << golden_error;
    // The device's answer: the request with a signature, and records of its own beside it.
    const CPubKey key{ParseHex(KEY_G)};
    PartiallySignedTransaction answer{original};
    answer.inputs[0].partial_signatures[key.GetID()] = {key, ParseHex("3006020101020101" "01")};
    PartiallySignedTransaction signed_psvt{original};
    // The expected result is the original plus the signature and nothing else. The changes made to
    // the answer from here on must therefore leave no trace: an added UTXO, an unknown record and
    // a removed derivation.
    signed_psvt.inputs[0].partial_signatures = answer.inputs[0].partial_signatures;
    answer.inputs[0].witness_utxo = CTxOut{50 * COIN, CScript() << OP_1};
    answer.inputs[0].vep32_derivs.clear();
    answer.unknown[{0x0e}] = {0x01};
    const std::string answer_text{PsvtBase64(answer)};
    const std::string signed_text{PsvtBase64(signed_psvt)};
    using Result = ExternalSigner::SignResult;

    struct Case {
        std::string name;
        std::string reply;
        Result result;
        std::string error; // for a failure
        std::string psvt;  // what psvt holds afterwards
    };
    // A text under error wins even when a usable psvt stands before it, and an empty text still
    // means failure. An error of another type is ignored. In each case that is not SIGNED the
    // caller's PSVT must come back unchanged.
    const std::vector<Case> cases{
        {"error before psvt", R"({"psvt":")" + answer_text + R"(","error":"user refused"})", Result::FAILED, "user refused", original_text},
        {"error alone", R"({"error":""})", Result::FAILED, "", original_text},
        {"psvt a number", R"({"psvt":5})", Result::FAILED, "Unexpected result from signer", original_text},
        {"no psvt", R"({})", Result::FAILED, "Unexpected result from signer", original_text},
        {"reply not an object", R"(["x"])", Result::FAILED, "Unexpected result from signer", original_text},
        {"bad base64", R"({"psvt":"cHN2dP8=!"})", Result::FAILED, "TX decode failed invalid base64", original_text},
        {"not a psvt", R"({"psvt":"cHN2dP4="})", Result::FAILED, "TX decode failed Invalid PSVT magic bytes", original_text},
        {"a transaction, not a psvt", R"({"psvt":")" + Base64Encode(ParseHex("02000000000000000000")) + R"("})", Result::FAILED,
         "TX decode failed Invalid PSVT magic bytes", original_text},
        {"error not a text is no error", R"({"error":5,"psvt":")" + answer_text + R"("})", Result::SIGNED, "", signed_text},
        // Of the answer only the signature is taken: the records the caller had stay, the device's own do not come.
        {"signed", R"({"psvt":")" + answer_text + R"("})", Result::SIGNED, "", signed_text},
        {"every record of another transaction", R"({"psvt":")" + golden + R"("})", Result::OTHER_TRANSACTION,
         "Signer returned a PSVT of a different transaction: txid " + golden_psvt.tx->GetHash().GetHex() + ", sent " +
             original.tx->GetHash().GetHex(),
         original_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.ReplyText("signtx", c.reply + "\n");
        PartiallySignedTransaction psvt{original};
        std::string error;
        EXPECT_EQ(signer.SignPsvt(psvt, error), c.result);
        // For SIGNED the error text is not compared, so callers should go by the result and not by
        // the text.
        if (c.result != Result::SIGNED) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(PsvtBase64(psvt), c.psvt);
    }

    // A program that fails throws, as for every operation.
    fake.ReplyText("signtx", "", "device busy\n", 4);
    // A reply that cannot be used gives FAILED, while a program that exits with an error throws,
    // so callers have to handle both.
    PartiallySignedTransaction psvt{original};
    std::string error;
    // The message quotes the command line but not standard input, so neither signtx nor the PSVT
    // appears in it.
    EXPECT_EQ(ExceptionText([&] { signer.SignPsvt(psvt, error); }),
              "RunCommandParseJSON error: process(" + fake.Command() + " --stdin --fingerprint 0000abcd --chain regtest) returned 4: device busy\n");
}

// The answer must be a PSVT of the unsigned transaction sent, whatever part of it the device changed,
// signed or not; the caller's PSVT is then left as it was.
TEST(ExternalSignerSign, AnswerOfAnotherTransactionRefused)
{
    FakeSigner fake;
    const ExternalSigner signer{fake.Command(), CHAIN, "0000abcd", ""};
    const CPubKey key{ParseHex(KEY_G)};
    PartiallySignedTransaction sent{PlainPsvt()};
    // These values give every change below something to alter: version 2 becomes 1, lock time 120
    // becomes 0, the second sequence becomes 0xffffffff, and the second output can be dropped or
    // swapped.
    sent.tx->version = 2;
    sent.tx->nLockTime = 120;
    sent.tx->vin[1].nSequence = 0xfffffffd;
    sent.tx->vout.emplace_back(2000, CScript() << OP_2);
    // The PSVT keeps one record map per output, so this list has to grow together with vout.
    sent.outputs.emplace_back();
    sent.inputs[0].vep32_derivs[key] = Origin("0000abcd");
    sent.inputs[0].witness_utxo = CTxOut{4000, CScript() << OP_1};
    const std::string sent_text{PsvtBase64(sent)};

    using Change = std::function<void(CMutableTransaction&, PartiallySignedTransaction&)>;
    struct Case {
        std::string name;
        Change change;
    };
    // Changes to the number of inputs or outputs also adjust the PSVT's own lists. Otherwise the
    // answer would be malformed and could fail in decoding before the transactions are compared.
    const std::vector<Case> cases{
        {"output amount", [](CMutableTransaction& tx, PartiallySignedTransaction&) { tx.vout[0].nValue += 1; }},
        {"output script", [](CMutableTransaction& tx, PartiallySignedTransaction&) { tx.vout[0].scriptPubKey = CScript() << OP_3; }},
        {"output added",
         [](CMutableTransaction& tx, PartiallySignedTransaction& p) {
             tx.vout.emplace_back(1, CScript() << OP_3);
             p.outputs.emplace_back();
         }},
        {"change output dropped",
         [](CMutableTransaction& tx, PartiallySignedTransaction& p) {
             tx.vout.pop_back();
             p.outputs.pop_back();
         }},
        {"outputs swapped", [](CMutableTransaction& tx, PartiallySignedTransaction&) { std::swap(tx.vout[0], tx.vout[1]); }},
        {"input's outpoint", [](CMutableTransaction& tx, PartiallySignedTransaction&) { tx.vin[0].prevout.n = 7; }},
        {"input's sequence", [](CMutableTransaction& tx, PartiallySignedTransaction&) { tx.vin[1].nSequence = 0xffffffff; }},
        {"input added",
         [](CMutableTransaction& tx, PartiallySignedTransaction& p) {
             tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256::ONE), 2));
             p.inputs.emplace_back();
         }},
        {"input removed",
         [](CMutableTransaction& tx, PartiallySignedTransaction& p) {
             tx.vin.pop_back();
             p.inputs.pop_back();
         }},
        {"version", [](CMutableTransaction& tx, PartiallySignedTransaction&) { tx.version = 1; }},
        {"lock time", [](CMutableTransaction& tx, PartiallySignedTransaction&) { tx.nLockTime = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The change is applied to a separate copy, which then replaces the answer's transaction
        // and also supplies the txid for the expected message.
        CMutableTransaction tx{*sent.tx};
        PartiallySignedTransaction answer{sent};
        c.change(tx, answer);
        answer.tx = tx;
        // The first input survives every change, since the removed one is the last, so the answer
        // always carries a signature that could wrongly be taken over.
        answer.inputs[0].partial_signatures[key.GetID()] = {key, ParseHex("3006020101020101" "01")};
        fake.ReplyText("signtx", R"({"psvt":")" + PsvtBase64(answer) + "\"}\n");
        PartiallySignedTransaction psvt{sent};
        std::string error;
        EXPECT_EQ(signer.SignPsvt(psvt, error), ExternalSigner::SignResult::OTHER_TRANSACTION);
        EXPECT_EQ(error, "Signer returned a PSVT of a different transaction: txid " + tx.GetHash().GetHex() + ", sent " +
                             sent.tx->GetHash().GetHex());
        // Equal text shows that no signature or other record was merged before the refusal.
        EXPECT_EQ(PsvtBase64(psvt), sent_text);
    }
}

// The document that -signer points to shows, in the order given here, exactly the command lines and
// standard input of the node's four requests.
TEST(ExternalSignerDocument, CommandLinesAreTheNodes)
{
    FakeSigner fake;
    const std::string fingerprint{"0000abcd"};
    const ExternalSigner signer{fake.Command(), CHAIN, fingerprint, ""};
    const std::string desc{"wpkh([0000abcd/84h/1h/0h]" + KEY_G + ")#0123abcd"};
    PartiallySignedTransaction psvt{PlainPsvt()};
    psvt.inputs[0].vep32_derivs[CPubKey{ParseHex(KEY_G)}] = Origin(fingerprint);
    const std::string psvt_text{PsvtBase64(psvt)};
    fake.ReplyJson("enumerate", Json("[]"));
    fake.ReplyJson("getdescriptors", Json(R"({"receive":[],"internal":[]})"));
    fake.ReplyJson("displayaddress", Json(R"({"address":"x"})"));
    // A refusal is enough here: the command line and standard input are recorded whatever the
    // answer is.
    fake.ReplyJson("signtx", Json(R"({"error":"refused"})"));

    std::vector<ExternalSigner> signers;
    // The four requests must run in the order of the document's table, because the two lists are
    // compared entry by entry.
    ExternalSigner::ListSigners(fake.Command(), signers, CHAIN);
    signer.GetDescriptors(/*account=*/0);
    signer.DisplayAddress(desc);
    std::string error;
    EXPECT_EQ(signer.SignPsvt(psvt, error), ExternalSigner::SignResult::FAILED);
    using Lines = std::vector<std::pair<std::string, std::string>>;
    Lines ran;
    // The recorded arguments leave out the program itself, so it is put in front to match the
    // documented form that starts with <cmd>.
    for (const FakeSigner::Call& call : fake.Calls()) ran.emplace_back(fake.Command() + " " + util::Join(call.args, " "), call.stdin_text);
    ASSERT_EQ(ran.size(), 4U);

    const std::vector<std::pair<std::string, std::string>> values{
        {"<cmd>", fake.Command()}, {"<fingerprint>", fingerprint}, {"<chain>", CHAIN}, {"<descriptor>", desc}, {"<PSVT in Base64>", psvt_text}};
    // Takes the text by value and replaces the placeholders in the copy. A placeholder missing
    // from the list above would stay in the text and make the final comparison fail.
    const auto fill = [&](std::string text) {
        for (const auto& [name, value] : values) ReplaceAllMatches(text, name, value);
        return text;
    };
    Lines documented;
    for (const auto& row : DocumentTable(ReadRepositoryFile("doc/external-signer.md"), "## Command lines")) {
        // The second cell holds the command line as one piece of inline code and the third the
        // standard input, if any. The first cell is not compared.
        ASSERT_EQ(row.size(), 3U);
        const std::vector<std::string> command{InlineCode(row[1])};
        const std::vector<std::string> input{InlineCode(row[2])};
        ASSERT_EQ(command.size(), 1U) << row[1];
        ASSERT_LE(input.size(), 1U) << row[2];
        // A row without inline code in its last cell documents a request that sends nothing, which
        // matches the empty stdin_text of the recorded call.
        documented.emplace_back(fill(command[0]), input.empty() ? "" : fill(input[0]));
    }
    // Compares count, order and text at once, so an added, missing or moved row fails, as does a
    // table that yields no rows.
    EXPECT_EQ(documented, ran);
}

} // namespace
} // namespace external_signer_tests
