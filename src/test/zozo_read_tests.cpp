/*
 * Checks the readers that turn text into scripts, sighash values, integers, transactions, headers
 * and blocks, along with the plausibility test that helps choose between two readings of one
 * transaction. Expected values are either literal bytes or the serialised form of an object built
 * here, which is decoded and compared again. SampleTx supplies the well-formed transaction that
 * many tests then damage or alter. The tests share only constants and can run in any order, but
 * within a test one output object is often decoded into repeatedly, so its contents come from the
 * last successful call.
 */
#include <zozo_io.h>

#include <crypto/hex_base.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/serhex.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Writes the header fields only, even when given a CBlock, since serialisation follows the
// parameter's type. BlockHex relies on this to get a header without its transactions.
std::string HeaderHex(const CBlockHeader& header)
{
    DataStream s;
    s << header;
    return HexOf(s);
}

// A parse error is not caught here, so it surfaces as a test failure instead of as an empty
// result.
std::string AsmHex(std::string_view text)
{
    const CScript script = ParseScriptAsm(text);
    return HexStr(std::span<const uint8_t>{script.data(), script.size()});
}

// Text that parses gives "(no error)", which matches neither expected message, so a wrongly
// accepted word fails with a readable difference.
std::string ParseError(std::string_view text)
{
    try {
        ParseScriptAsm(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

const std::string RANGE_ERROR = "script parse error: decimal numeric value only allowed in the range -0xFFFFFFFF...0xFFFFFFFF";
const std::string UNKNOWN_OPCODE = "script parse error: unknown opcode";

// Copies the bytes as they are, with no push prefix added, so malformed scripts such as 0501 can
// be built.
CScript ScriptOf(std::string_view hex)
{
    const std::vector<uint8_t> bytes = ParseHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

CScript Repeated(size_t n, uint8_t byte)
{
    const std::vector<uint8_t> bytes(n, byte);
    return CScript(bytes.begin(), bytes.end());
}

/** A spend of one input to one pay-to-key-hash output; with_witness adds a two-item witness. */
CMutableTransaction SampleTx(bool with_witness)
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.resize(1);
    tx.vin[0].prevout = COutPoint{Txid::FromUint256(uint256::FromHex("4b1e8a4bd2e1ad6d3f1f0e8a7a6c2d0aa3c5a5fa3e0f8b3c9a6c7b1e2d3f4a5b").value()), 3};
    tx.vin[0].scriptSig = ScriptOf("0151");
    tx.vin[0].nSequence = 0xfffffffe;
    // Serialised, this stack is 02 02 3001 00: two items, the first of two bytes and the second
    // empty.
    if (with_witness) tx.vin[0].scriptWitness.stack = {{0x30, 0x01}, {}};
    tx.vout.resize(1);
    tx.vout[0].nValue = 12345;
    // The 40 digits are the 20 hash bytes that the preceding push opcode 14 announces.
    tx.vout[0].scriptPubKey = ScriptOf("76a914" + std::string(40, '1') + "88ac");
    tx.nLockTime = 99;
    return tx;
}

} // namespace

TEST(ZozoReadTests, ScriptAsmKnownAnswers)
{
    // 75 bytes is the most a plain length opcode can push. At 76 the push becomes 4c
    // (OP_PUSHDATA1) followed by the length, which is also 4c.
    const std::string quoted76 = "'" + std::string(76, 'z') + "'";
    // Numbers from -1 to 16 become single opcodes and others are pushed as little-endian with a
    // sign bit: 128 needs the extra byte in 8000, because 80 alone would carry the sign, and -128
    // is 8080. Words starting with 0x are inserted raw, without a push prefix, so 0x51 is an
    // opcode and a push may even be split over two words. Quoted text is pushed.
    const struct {
        std::string text;
        std::string hex;
    } cases[] = {
        {"1 2 OP_ADD 3 OP_EQUAL", "5152935387"},
        {"1 2 ADD 3 EQUAL", "5152935387"},
        {"0", "00"},
        {"-0", "00"},
        {"-1", "4f"},
        {"16", "60"},
        {"17", "0111"},
        {"-17", "0191"},
        {"127", "017f"},
        {"128", "028000"},
        {"-128", "028080"},
        {"255", "02ff00"},
        {"007", "57"},
        {"4294967295", "05ffffffff00"},
        {"-4294967295", "05ffffffff80"},
        {"0x51", "51"},
        {"0xABcd", "abcd"},
        {"0x4c01ff 0x02", "4c01ff02"},
        {"'abc'", "03616263"},
        {"''", "00"},
        {quoted76, "4c4c" + HexStr(std::string(76, 'z'))},
        {"OP_CHECKMODERNSIG", "bb"},
        {"CHECKMODERNPOLICY", "bc"},
        {"OP_CHECKSIGADD", "ba"},
        {"OP_RESERVED", "50"},
        {"RESERVED", "50"},
        {"OP_NOP NOP", "6161"},
        {"OP_CHECKLOCKTIMEVERIFY CHECKSEQUENCEVERIFY", "b1b2"},
        {"NOP10 OP_RETURN", "b96a"},
        {"  1\t\t2\n\n3  ", "515253"},
        {"", ""},
        {" \t\n ", ""},
        {"DUP HASH160 0x14 0x" + std::string(40, 'a') + " EQUALVERIFY CHECKSIG", "76a914" + std::string(40, 'a') + "88ac"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AsmHex(c.text), c.hex) << c.text;
    }
}

TEST(ZozoReadTests, ScriptAsmRejectsBadWords)
{
    // Numbers too large even for 64 bits still give the range error, not the opcode one. Small
    // numbers have no opcode name (OP_1, TRUE), names are case-sensitive, and push opcodes cannot
    // be named. A carriage return is not a separator, so it stays part of its word. One bad word
    // rejects the whole script, wherever it stands.
    const struct {
        std::string text;
        const std::string& error;
    } cases[] = {
        {"4294967296", RANGE_ERROR},
        {"-4294967296", RANGE_ERROR},
        {"99999999999999999999", RANGE_ERROR},
        {"-99999999999999999999", RANGE_ERROR},
        {"1 2 4294967296", RANGE_ERROR},
        {"OP_1", UNKNOWN_OPCODE},
        {"TRUE", UNKNOWN_OPCODE},
        {"NOP2", UNKNOWN_OPCODE},
        {"OP_NOP2", UNKNOWN_OPCODE},
        {"12a", UNKNOWN_OPCODE},
        {"-", UNKNOWN_OPCODE},
        {"--1", UNKNOWN_OPCODE},
        {"+1", UNKNOWN_OPCODE},
        {"0x", UNKNOWN_OPCODE},
        {"0x1", UNKNOWN_OPCODE},
        {"0X51", UNKNOWN_OPCODE},
        {"0xzz", UNKNOWN_OPCODE},
        {"'", UNKNOWN_OPCODE},
        {"'abc", UNKNOWN_OPCODE},
        {"add", UNKNOWN_OPCODE},
        {"OP_PUSHDATA1", UNKNOWN_OPCODE},
        {"OP_INVALIDOPCODE", UNKNOWN_OPCODE},
        {"OP_UNKNOWN", UNKNOWN_OPCODE},
        {"OP_", UNKNOWN_OPCODE},
        {"DUP\r", UNKNOWN_OPCODE},
        {"1\r", UNKNOWN_OPCODE},
        {"DUP OP_FOO", UNKNOWN_OPCODE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseError(c.text), c.error) << c.text;
    }
}

TEST(ZozoReadTests, SighashNames)
{
    // The value is the base type with flag bits added: ANYONECANPAY is 0x80 and UNIFIED is 0x20,
    // so ALL with both is 0x01 + 0x80 + 0x20 = 0xa1.
    const struct {
        const char* name;
        int value;
    } known[] = {
        {"DEFAULT", 0x00}, {"ALL", 0x01}, {"ALL|ANYONECANPAY", 0x81}, {"NONE", 0x02}, {"NONE|ANYONECANPAY", 0x82},
        {"SINGLE", 0x03}, {"SINGLE|ANYONECANPAY", 0x83}, {"ALL|UNIFIED", 0x21}, {"ALL|ANYONECANPAY|UNIFIED", 0xa1},
        {"NONE|UNIFIED", 0x22}, {"NONE|ANYONECANPAY|UNIFIED", 0xa2}, {"SINGLE|UNIFIED", 0x23},
        {"SINGLE|ANYONECANPAY|UNIFIED", 0xa3},
    };
    for (const auto& k : known) {
        const util::Result<int> r = ParseSighashName(k.name);
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(*r, k.value) << k.name;
    }
    // Names must match exactly: no spaces, lower case, numbers, other flag order or flag without a
    // base type.
    for (const char* bad : {"all", "ALL |ANYONECANPAY", "UNIFIED", "ANYONECANPAY|ALL", "1", "", " ALL", "ALL|ANYONECANPAY|UNIFIED|"}) {
        const util::Result<int> r = ParseSighashName(bad);
        // Stops the test here on a wrongly accepted name, as there would be no error string to
        // read.
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(util::ErrorString(r).original, std::string{"'"} + bad + "' is not a valid sighash parameter.");
    }
}

TEST(ZozoReadTests, DecimalInt64)
{
    // The whole text must be digits with at most one leading minus. Leading zeros are accepted,
    // and both ends of the 64-bit range are reached exactly, with one step beyond refused.
    const struct {
        const char* text;
        std::optional<int64_t> value;
    } cases[] = {
        {"0", 0},
        {"-0", 0},
        {"007", 7},
        {"-007", -7},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"--1", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"1-", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseDecimalInt64(c.text), c.value) << c.text;
    }
}

TEST(ZozoReadTests, TxHexRoundTripsAndRefusesBadText)
{
    for (const bool witness : {false, true}) {
        const CMutableTransaction tx = SampleTx(witness);
        // Without witness data this serialisation has no marker or flag, yet the extended reading
        // alone must still accept it.
        const std::string hex = SerHex(TX_WITH_WITNESS, tx);
        CMutableTransaction out;
        ASSERT_TRUE(DecodeTxHex(out, hex, /*try_legacy=*/false, /*try_extended=*/true));
        EXPECT_EQ(SerHex(TX_WITH_WITNESS, out), hex);
        EXPECT_EQ(out.vin[0].scriptWitness.stack, tx.vin[0].scriptWitness.stack);

        // Trailing bytes make every reading fail; the output stays as it was.
        CMutableTransaction untouched = SampleTx(false);
        // Differs from the 99 in the hex, so a failed decode that wrote to its output would show.
        untouched.nLockTime = 7;
        EXPECT_FALSE(DecodeTxHex(untouched, hex + "00", true, true));
        EXPECT_EQ(untouched.nLockTime, 7u);
        // Truncated data.
        EXPECT_FALSE(DecodeTxHex(untouched, hex.substr(0, hex.size() - 2), true, true));
    }
    const std::string hex = SerHex(TX_WITH_WITNESS, SampleTx(false));
    CMutableTransaction out;
    // The zz case replaces two digits and keeps the length even, so it fails for its characters
    // and not for an odd length.
    for (const std::string& bad : {std::string{}, hex.substr(1), hex + "0", hex.substr(0, 10) + "zz" + hex.substr(12), " " + hex}) {
        EXPECT_FALSE(DecodeTxHex(out, bad, true, true)) << bad;
    }
    // Upper-case hex is hex.
    std::string upper = hex;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(DecodeTxHex(out, upper, false, true));
    // The witness form read only the legacy way fails.
    EXPECT_FALSE(DecodeTxHex(out, SerHex(TX_WITH_WITNESS, SampleTx(true)), /*try_legacy=*/true, /*try_extended=*/false));
}

TEST(ZozoReadTests, TxWithoutInputsIsReadTheLegacyWay)
{
    CMutableTransaction tx = SampleTx(false);
    tx.vin.clear();
    const std::string hex = SerHex(TX_NO_WITNESS, tx);
    // The zero input count looks like the witness marker, and the output count like the flag.
    CMutableTransaction out;
    ASSERT_TRUE(DecodeTxHex(out, hex, true, true));
    EXPECT_TRUE(out.vin.empty());
    ASSERT_EQ(out.vout.size(), 1u);
    EXPECT_EQ(out.vout[0].nValue, 12345);
    EXPECT_EQ(out.nLockTime, 99u);
    // After the supposed marker and flag, the value's first byte is taken as the input count:
    // 12345 is 0x3039, stored as 39 30, so 57 inputs are expected and the data runs out.
    EXPECT_FALSE(DecodeTxHex(out, hex, /*try_legacy=*/false, /*try_extended=*/true));
}

TEST(ZozoReadTests, SuperfluousWitnessRecordIsRefused)
{
    // Marker and flag, then one input whose witness stack is empty.
    const CMutableTransaction tx = SampleTx(false);
    const std::string legacy = SerHex(TX_NO_WITNESS, tx);
    // Version and lock time are four bytes each, so eight digits go from either end.
    const std::string body = legacy.substr(8, legacy.size() - 16); // without version and lock time
    // The 00 before the lock time is the single input's empty witness stack.
    const std::string hex = legacy.substr(0, 8) + "0001" + body + "00" + legacy.substr(legacy.size() - 8);
    CMutableTransaction out;
    // The witness form is valid only if some input has witness data; otherwise one transaction
    // would have two encodings.
    EXPECT_FALSE(DecodeTxHex(out, hex, /*try_legacy=*/false, /*try_extended=*/true));
    // The legacy reading is no way out: it meets the same oversized script length in the previous
    // hash.
    EXPECT_FALSE(DecodeTxHex(out, hex, true, true));
}

TEST(ZozoReadTests, PlausibleScriptsDecideBetweenReadings)
{
    // Bytes that read both ways. With witness data: one input (hash with byte 7 = 0x2f), one output of
    // value 2^57 and script ff (not a valid opcode), witness [00]. Without: no input, and one output whose
    // value is the input count and first hash bytes and whose 47-byte script is the rest.
    const std::string hex =
        "02000000" "0001"                                     // version, marker/flag (no inputs, one output)
        "01" "00000000000000" "2f" + std::string(48, '0') +   // input count, prevout hash
        "00000000" "00" "00000000"                            // index, empty scriptSig, sequence
        "01" "0000000000000002" "01" "ff"                     // one output: value, script ff
        "01" "01" "00"                                        // witness: one item 00
        "00000000";                                           // lock time
    CMutableTransaction out;
    // Both readings consume all the bytes, so only the plausibility of the scripts can decide.
    ASSERT_TRUE(DecodeTxHex(out, hex, true, true));
    EXPECT_TRUE(out.vin.empty());
    ASSERT_EQ(out.vout.size(), 1u);
    EXPECT_EQ(out.vout[0].scriptPubKey.size(), 47u);
    // In this reading ff is never an opcode: the script runs through zeros, 01 pushes 00, and
    // later 02 pushes the bytes 01 ff.
    EXPECT_TRUE(HasPlausibleScripts(out));

    // Alone, the witness reading is taken although its scripts are implausible.
    ASSERT_TRUE(DecodeTxHex(out, hex, /*try_legacy=*/false, /*try_extended=*/true));
    ASSERT_EQ(out.vin.size(), 1u);
    EXPECT_EQ(out.vin[0].scriptWitness.stack, std::vector<std::vector<unsigned char>>{{0x00}});
    EXPECT_EQ(out.vout[0].scriptPubKey, ScriptOf("ff"));
    EXPECT_FALSE(HasPlausibleScripts(out));

    ASSERT_TRUE(DecodeTxHex(out, hex, /*try_legacy=*/true, /*try_extended=*/false));
    EXPECT_TRUE(out.vin.empty());
}

TEST(ZozoReadTests, PlausibleScriptRules)
{
    CMutableTransaction tx = SampleTx(false);
    EXPECT_TRUE(HasPlausibleScripts(tx));
    // Each limit is tested at its last accepted value and one beyond. The script 0501 announces
    // five bytes but holds one. Repeated 0x61 is a run of one-byte OP_NOPs, so only the total size
    // is at issue.
    const struct {
        const char* what;
        CScript script;
        bool plausible;
    } cases[] = {
        {"highest opcode", ScriptOf("bc"), true},
        {"opcode above it", ScriptOf("bd"), false},
        {"truncated push", ScriptOf("0501"), false},
        {"520-byte push", CScript() << std::vector<unsigned char>(520, 1), true},
        {"521-byte push", CScript() << std::vector<unsigned char>(521, 1), false},
        {"10,000 bytes", Repeated(10000, 0x61), true},
        {"10,001 bytes", Repeated(10001, 0x61), false},
    };
    for (const auto& c : cases) {
        // Each script is tried once as input and once as output script, in a fresh copy whose
        // other script is plausible, so the result depends on the case alone.
        CMutableTransaction in_script = tx;
        in_script.vin[0].scriptSig = c.script;
        EXPECT_EQ(HasPlausibleScripts(in_script), c.plausible) << "input: " << c.what;
        CMutableTransaction out_script = tx;
        out_script.vout[0].scriptPubKey = c.script;
        EXPECT_EQ(HasPlausibleScripts(out_script), c.plausible) << "output: " << c.what;
    }
    // A coinbase's input script is not examined, but its outputs are; two inputs are never a coinbase.
    CMutableTransaction coinbase = tx;
    // A single input with a null previous output is what makes a transaction a coinbase.
    coinbase.vin[0].prevout.SetNull();
    coinbase.vin[0].scriptSig = ScriptOf("ff05");
    EXPECT_TRUE(HasPlausibleScripts(coinbase));
    coinbase.vout[0].scriptPubKey = ScriptOf("ff");
    EXPECT_FALSE(HasPlausibleScripts(coinbase));
    CMutableTransaction two = tx;
    two.vin[0].prevout.SetNull();
    two.vin[0].scriptSig = ScriptOf("ff");
    // The second input is well formed, so the refusal comes from the first one's ff, examined
    // despite its null previous output.
    two.vin.push_back(tx.vin[0]);
    EXPECT_FALSE(HasPlausibleScripts(two));
}

TEST(ZozoReadTests, BlockHeaderHex)
{
    CBlockHeader v1;
    v1.nVersion = 0x20000000;
    v1.hashPrevBlock = uint256::FromHex("00000000000000000003a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6").value();
    v1.nTime = 1700000000;
    v1.nBits = 0x1d00ffff;
    v1.nNonce = 42;
    const std::string hex1 = HeaderHex(v1);
    // The first header form is 80 bytes, two digits each.
    ASSERT_EQ(hex1.size(), 160u);
    CBlockHeader out;
    ASSERT_TRUE(DecodeBlockHeaderHex(out, hex1));
    EXPECT_EQ(out, v1);
    EXPECT_FALSE(out.fHeaderV2);
    // Extra bytes after a header are ignored, unlike after a transaction, where they make decoding
    // fail.
    EXPECT_TRUE(DecodeBlockHeaderHex(out, hex1 + "abcdef"));
    EXPECT_EQ(out, v1);
    // 79 bytes, one short.
    EXPECT_FALSE(DecodeBlockHeaderHex(out, hex1.substr(0, 158)));

    CBlockHeader v2 = v1;
    v2.fHeaderV2 = true;
    v2.nNonce2 = 7;
    v2.nTxCount = 3;
    v2.nHeight = 1234;
    // A single non-zero element in the middle shows that the positions in the array survive the
    // round trip.
    v2.extraNonce[5] = 9;
    const std::string hex2 = HeaderHex(v2);
    // The second form is 166 bytes.
    ASSERT_EQ(hex2.size(), 332u);
    // The output still holds the first header, so the decode must also switch fHeaderV2 on.
    ASSERT_TRUE(DecodeBlockHeaderHex(out, hex2));
    EXPECT_EQ(out, v2);
    // With the top bit set, 80 bytes are not enough.
    EXPECT_FALSE(DecodeBlockHeaderHex(out, hex2.substr(0, 160)));
    // One byte short of the longer form.
    EXPECT_FALSE(DecodeBlockHeaderHex(out, hex2.substr(0, 330)));

    for (const std::string& bad : {std::string{}, hex1.substr(1), "zz" + hex1.substr(2)}) {
        EXPECT_FALSE(DecodeBlockHeaderHex(out, bad)) << bad;
    }
}

TEST(ZozoReadTests, BlockHex)
{
    CBlock block;
    block.nVersion = 4;
    block.nBits = 0x207fffff;
    block.nTime = 1600000000;
    block.vtx.push_back(MakeTransactionRef(SampleTx(false)));
    block.vtx.push_back(MakeTransactionRef(SampleTx(true)));
    DataStream s;
    s << TX_WITH_WITNESS(block);
    const std::string hex = HexOf(s);
    // The malformed cases below append their own transaction count and data to this.
    const std::string header_hex = HeaderHex(block);

    CBlock out;
    ASSERT_TRUE(DecodeBlockHex(out, hex));
    EXPECT_EQ(out.GetBlockHeader(), block.GetBlockHeader());
    ASSERT_EQ(out.vtx.size(), 2u);
    EXPECT_EQ(out.vtx[0]->GetHash(), block.vtx[0]->GetHash());
    // The witness hash also covers the witness data, which GetHash leaves out, so the second
    // transaction is compared by it.
    EXPECT_EQ(out.vtx[1]->GetWitnessHash(), block.vtx[1]->GetWitnessHash());
    EXPECT_TRUE(out.vtx[1]->HasWitness());

    // Bytes after the last transaction are ignored.
    ASSERT_TRUE(DecodeBlockHex(out, hex + "0102"));
    EXPECT_EQ(out.vtx.size(), 2u);

    // The short case drops only the final byte, cutting into the second transaction's lock time.
    // In the counts, fdffff promises 65535 transactions that do not follow; fd0200 spends three
    // bytes on 2, which fits in one; and fe01000002 is 0x02000001, one above the 0x02000000 that
    // serialisation allows. In the last case the version is followed by ff, which starts an
    // eight-byte input count that is not there.
    const struct {
        const char* what;
        std::string hex;
    } bad[] = {
        {"empty", ""},
        {"odd length", hex.substr(1)},
        {"not hex", hex.substr(0, hex.size() - 2) + "g0"},
        {"no transaction count", header_hex},
        {"one transaction short", hex.substr(0, hex.size() - 2)},
        {"count without transactions", header_hex + "fdffff"},
        {"non-canonical count", header_hex + "fd0200" + hex.substr(header_hex.size() + 2)},
        {"count above the size limit", header_hex + "fe01000002"},
        {"unreadable transaction", header_hex + "01" + "02000000ff"},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(DecodeBlockHex(out, b.hex)) << b.what;
    }
    // A block with no transactions reads.
    ASSERT_TRUE(DecodeBlockHex(out, header_hex + "00"));
    EXPECT_TRUE(out.vtx.empty());
}
