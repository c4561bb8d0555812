/*
 * Checks the writers that turn amounts, fee rates, scripts and transactions into JSON, assembly
 * text and hex. Small inputs are compared with literal tables; three fixed transactions, built by
 * helpers, are dumped and compared with stored JSON fixtures, so a change to one of those builders
 * changes its fixtures too. Hash-type names and parsable assembly are also read back and must give
 * the value they came from. The last tests pin what the transaction dump refuses, and how much of
 * the result is already filled in when it throws.
 */
#include <zozo_io.h>

#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <crypto/hex_base.h>
#include <policy/feerate.h>
#include <random.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>
#include <undo.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace zozo_write_tests {

namespace {

using Bytes = std::vector<unsigned char>;

// The bytes are copied in through the iterator pair, so they become the script itself. No push
// opcode is put in front of them, which lets the tests write malformed scripts such as a push that
// runs past the end.
CScript ScriptOf(std::string_view hex)
{
    const Bytes bytes = ParseHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

// The generator point and its double, compressed; both are valid keys.
const std::string KEY_G = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// The first byte, 02 or 03, gives the parity of the y coordinate. XONLY_G below drops those two
// hex digits and keeps the 32-byte x coordinate; it must stay after KEY_G, as constants in one
// source file are initialized in the order they stand.
const std::string KEY_2G = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string XONLY_G = KEY_G.substr(2);

/** A strictly DER-encoded signature (R = 11..11, S = 22..22) without hash type. */
const std::string DER_SIG = "30440220" + std::string(64, '1') + "0220" + std::string(64, '2');

/** A push of a signature with the given hash-type byte. */
std::string SigPush(const std::string& hash_type) { return "47" + DER_SIG + hash_type; }

// Returns an empty string when the file can't be opened, since nothing is then copied from its
// buffer. ExpectGolden relies on this to tell a missing fixture from a wrong one.
std::string ReadFixture(const std::string& name)
{
    std::ifstream file(std::string(TW_TEST_DATA_DIR) + "/zozo_write/" + name);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Compares the whole text, so key order, number format and indentation count as well as values.
// The fixture must be indented by two spaces and end in one newline, which write() doesn't add
// itself.
void ExpectGolden(const UniValue& value, const std::string& fixture)
{
    const std::string expected = ReadFixture(fixture);
    // A fatal assertion in a helper returns from the helper only. The calling test goes on with
    // its own checks after a missing fixture.
    ASSERT_FALSE(expected.empty()) << "missing fixture " << fixture;
    EXPECT_EQ(value.write(2) + "\n", expected) << fixture;
}

/** The keys of an object, in order, joined by ",". */
std::string KeysOf(const UniValue& obj)
{
    std::string keys;
    // The comma goes in front of every key but the first, so an empty object gives an empty
    // string. Order is kept because the tests check where a key stands as well as that it exists.
    for (const std::string& key : obj.get_keys()) keys += (keys.empty() ? "" : ",") + key;
    return keys;
}

/** A coinbase at height 1000 with a witness reserved value, paying 50 coins and a commitment. */
CTransaction Coinbase()
{
    // The input's prevout is left at its default, the null outpoint. That and being the only input
    // are what make this a coinbase.
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.resize(1);
    // The script starts with the block height as a two-byte push, low byte first: 02 e8 03 is
    // 0x03e8 = 1000.
    tx.vin[0].scriptSig = ScriptOf("02e8030a2f74617277696b2f");
    tx.vin[0].nSequence = 0xffffffff;
    tx.vin[0].scriptWitness.stack = {Bytes(32, 0)};
    tx.vout.resize(2);
    tx.vout[0].nValue = 50 * COIN;
    tx.vout[0].scriptPubKey = ScriptOf("76a914" + std::string(40, 'a') + "88ac");
    tx.vout[1].nValue = 0;
    // The witness commitment is OP_RETURN (6a) and a push of 0x24 = 36 bytes: the four-byte header
    // aa21a9ed and a 32-byte hash.
    tx.vout[1].scriptPubKey = ScriptOf("6a24aa21a9ed" + std::string(64, 'b'));
    tx.nLockTime = 0;
    return CTransaction(tx);
}

/**
 * A spend of a version-0 key-hash output (witness) and of a key-hash output (signature with the unified
 * hash type in its input script), paying to six kinds of output script.
 */
CTransaction WitnessSpend()
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.resize(2);
    tx.vin[0].prevout = COutPoint{Txid::FromHex("f00d" + std::string(60, '3')).value(), 1};
    tx.vin[0].nSequence = 0xfffffffd;
    // The third stack item is empty, so the dump must show an empty string in its place and not
    // leave it out.
    tx.vin[0].scriptWitness.stack = {ParseHex(DER_SIG + "01"), ParseHex(KEY_G), Bytes{}};
    tx.vin[1].prevout = COutPoint{Txid::FromHex("beef" + std::string(60, '4')).value(), 0};
    // The two "21" differ in meaning: the first is the hash type ALL|UNIFIED at the end of the
    // signature, the second is the opcode that pushes the 33 bytes (0x21) of the key.
    tx.vin[1].scriptSig = ScriptOf(SigPush("21") + "21" + KEY_2G);
    tx.vin[1].nSequence = 0xffffffff;
    tx.vout.resize(6);
    tx.vout[0].nValue = 123456789;
    tx.vout[0].scriptPubKey = ScriptOf("0014" + std::string(40, '5'));
    tx.vout[1].nValue = 1;
    tx.vout[1].scriptPubKey = ScriptOf("5120" + XONLY_G);
    tx.vout[2].nValue = 2;
    tx.vout[2].scriptPubKey = ScriptOf("0020" + std::string(64, '6'));
    tx.vout[3].nValue = 3;
    // A bare 1-of-2 multisig: 51 is the number 1, each 21 pushes one key, 52 is the number 2 and
    // ae is OP_CHECKMULTISIG.
    tx.vout[3].scriptPubKey = ScriptOf("5121" + KEY_G + "21" + KEY_2G + "52ae");
    tx.vout[4].nValue = 4;
    // Pushes a signature and drops it (75 is OP_DROP). It puts a signature in an output script,
    // where the dump must keep the hash-type byte as plain hex, unlike in the input script above.
    tx.vout[4].scriptPubKey = ScriptOf(SigPush("21") + "75");
    tx.vout[5].nValue = 5;
    tx.vout[5].scriptPubKey = ScriptOf("a914" + std::string(40, '7') + "87");
    tx.nLockTime = 500000;
    return CTransaction(tx);
}

/** A legacy spend of one key-hash output created by a coinbase at height 120. */
CTransaction LegacySpend()
{
    CMutableTransaction tx;
    tx.version = 1;
    tx.vin.resize(1);
    tx.vin[0].prevout = COutPoint{Txid::FromHex(std::string(62, '8') + "01").value(), 0};
    tx.vin[0].scriptSig = ScriptOf(SigPush("01") + "21" + KEY_G);
    tx.vin[0].nSequence = 0xfffffffe;
    tx.vout.resize(1);
    // Together with the 150000000 in LegacySpendUndo this leaves a fee of 10000, or 0.0001 coins.
    // Change both amounts together, as UndoGolden checks that fee.
    tx.vout[0].nValue = 149990000;
    tx.vout[0].scriptPubKey = ScriptOf("21" + KEY_2G + "ac");
    tx.nLockTime = 0;
    return CTransaction(tx);
}

// Holds one spent coin per input of LegacySpend, in input order. The two must stay in step,
// because the fee and the "prevout" objects are worked out from these entries.
CTxUndo LegacySpendUndo()
{
    CTxUndo undo;
    // The last two arguments describe the coin's origin: created at height 120, by a coinbase.
    undo.vprevout.emplace_back(CTxOut{150000000, ScriptOf("76a914" + std::string(40, '9') + "88ac")}, 120, true);
    return undo;
}

// The selected chain is global and decides how addresses are written. Setting it before each test
// keeps the expected address text independent of what ran earlier in the same process.
class ZozoWriteTests : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::MAIN); }
};

} // namespace

TEST_F(ZozoWriteTests, AmountsAndFeeRates)
{
    // Eight decimals are always written, even for whole coins. The two 64-bit limits lie far
    // outside the money range but must still print exactly; the lowest one has a magnitude of
    // 9223372036854775808, which doesn't fit the signed type, so plain negation would overflow.
    const struct {
        CAmount amount;
        const char* text;
    } amounts[] = {
        {0, "0.00000000"},
        {1, "0.00000001"},
        {-1, "-0.00000001"},
        {150000000, "1.50000000"},
        {-150000000, "-1.50000000"},
        {MAX_MONEY, "21000000.00000000"},
        {std::numeric_limits<int64_t>::max(), "92233720368.54775807"},
        {std::numeric_limits<int64_t>::min(), "-92233720368.54775808"},
    };
    for (const auto& a : amounts) {
        const UniValue v = AmountToJson(a.amount);
        // The value must be a JSON number and yet keep its trailing zeros, so it can't have passed
        // through a floating-point type.
        EXPECT_TRUE(v.isNum());
        EXPECT_EQ(v.write(), a.text) << a.amount;
    }
    // Rates have three decimals: 123456789 / 1000 gives 123456.789. For -5 the whole part is 0,
    // which has no sign of its own, so the minus must be written separately to get "-0.005".
    const struct {
        CAmount per_k;
        const char* text;
    } rates[] = {
        {1000, "1.000"}, {1234, "1.234"}, {5, "0.005"}, {1, "0.001"}, {0, "0.000"}, {123456789, "123456.789"}, {-5, "-0.005"},
    };
    for (const auto& r : rates) {
        const UniValue v = FeeRateToUniValue(CFeeRate{r.per_k});
        EXPECT_TRUE(v.isNum());
        EXPECT_EQ(v.write(), r.text) << r.per_k;
    }
}

TEST_F(ZozoWriteTests, SighashNames)
{
    // An empty name means that the byte is no defined hash type. A modifier bit without a base
    // type (0x20, 0x80) has no name, nor has a byte with any other bit set, such as 0x41.
    const struct {
        unsigned char type;
        const char* name;
    } cases[] = {
        {0x01, "ALL"}, {0x02, "NONE"}, {0x03, "SINGLE"}, {0x21, "ALL|UNIFIED"}, {0x22, "NONE|UNIFIED"},
        {0x23, "SINGLE|UNIFIED"}, {0x81, "ALL|ANYONECANPAY"}, {0x82, "NONE|ANYONECANPAY"},
        {0x83, "SINGLE|ANYONECANPAY"}, {0xa1, "ALL|ANYONECANPAY|UNIFIED"}, {0xa2, "NONE|ANYONECANPAY|UNIFIED"},
        {0xa3, "SINGLE|ANYONECANPAY|UNIFIED"}, {0x00, ""}, {0x04, ""}, {0x20, ""}, {0x41, ""}, {0x80, ""}, {0xff, ""},
    };
    for (const auto& c : cases) {
        // The byte is widened to int so that a failure prints a number and not a raw character.
        EXPECT_EQ(SighashToName(c.type), c.name) << int{c.type};
    }
    // Three base types, each with or without ANYONECANPAY and with or without UNIFIED: 3 x 2 x 2 =
    // 12.
    EXPECT_EQ(g_sighash_names.size(), 12u);
    // Every name the reader knows, DEFAULT aside, reads back to the same byte.
    for (const auto& [type, name] : g_sighash_names) {
        const util::Result<int> parsed = ParseSighashName(name);
        // Must be fatal: dereferencing a result that holds an error is not allowed.
        ASSERT_TRUE(parsed) << name;
        EXPECT_EQ(*parsed, type);
    }
}

TEST_F(ZozoWriteTests, ScriptAsm)
{
    const std::string hash20(40, 'a');
    // Pushes of up to four bytes print as numbers, low byte first with the top bit as sign:
    // ffffff7f is 2147483647, ffffffff is -2147483647, and 80 is negative zero, shown as 0. Longer
    // pushes print as hex. A push with too few bytes left, such as 05 followed by three, ends the
    // text with "[error]". The form of the push makes no difference: 4c 02 01 02 is 0x0201 = 513.
    const struct {
        std::string hex;
        std::string text;
    } cases[] = {
        {"", ""},
        {"00514f", "0 1 -1"},
        {"0502aabb", "[error]"},
        {"5105aa", "1 [error]"},
        {"4c", "[error]"},
        {"04ffffff7f", "2147483647"},
        {"04ffffffff", "-2147483647"},
        {"0500000080ff", "00000080ff"},
        {"0181", "-1"},
        {"0180", "0"},
        {"4c00", "0"},
        {"4c0201024e0100000003", "513 3"},
        {"0111", "17"},
        {"76a914" + hash20 + "88ac", "OP_DUP OP_HASH160 " + hash20 + " OP_EQUALVERIFY OP_CHECKSIG"},
        {"50babbbcbdff", "OP_RESERVED OP_CHECKSIGADD OP_CHECKMODERNSIG OP_CHECKMODERNPOLICY OP_UNKNOWN OP_INVALIDOPCODE"},
        {"b1b2", "OP_CHECKLOCKTIMEVERIFY OP_CHECKSEQUENCEVERIFY"},
        {"6a0568656c6c6f", "OP_RETURN 68656c6c6f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScriptToAsmText(ScriptOf(c.hex)), c.text) << c.hex;
        // With decoding switched on the text is the same, because no push in the table is a
        // signature.
        EXPECT_EQ(ScriptToAsmText(ScriptOf(c.hex), true), c.text) << c.hex;
    }
}

TEST_F(ZozoWriteTests, ScriptAsmNamesSignatureHashTypes)
{
    // The signature is 4 + 32 + 2 + 32 = 70 bytes, so SigPush adds one byte of hash type and
    // pushes 0x47 = 71. When the type is decoded, its two hex digits give way to a name in
    // brackets.
    const std::string sig = DER_SIG;
    const std::string short_sig = "3006020101020101"; // smallest strict DER form
    const struct {
        std::string script_hex;
        bool decode;
        std::string text;
    } cases[] = {
        {SigPush("01"), true, sig + "[ALL]"},
        {SigPush("21"), true, sig + "[ALL|UNIFIED]"},
        {SigPush("83"), true, sig + "[SINGLE|ANYONECANPAY]"},
        {SigPush("a3"), true, sig + "[SINGLE|ANYONECANPAY|UNIFIED]"},
        {SigPush("21") + "21" + KEY_G, true, sig + "[ALL|UNIFIED] " + KEY_G},
        {"09" + short_sig + "02", true, short_sig + "[NONE]"},
        // Not decoded: flag off, undefined hash types, data carriers, oversized scripts, broken DER.
        {SigPush("21"), false, sig + "21"},
        {SigPush("41"), true, sig + "41"},
        {SigPush("61"), true, sig + "61"},
        {SigPush("20"), true, sig + "20"},
        {SigPush("00"), true, sig + "00"},
        {SigPush("04"), true, sig + "04"},
        {"6a" + SigPush("21"), true, "OP_RETURN " + sig + "21"},
        {"09" + std::string("3006020101020201") + "01", true, "300602010102020101"},
    };
    // The whole text is compared, so the undecoded cases also prove that the hash-type byte isn't
    // lost. In the last case the second integer claims two bytes while one is left before the hash
    // type.
    for (const auto& c : cases) {
        EXPECT_EQ(ScriptToAsmText(ScriptOf(c.script_hex), c.decode), c.text) << c.script_hex;
    }
    // A script over 10,000 bytes is not spendable, so its signatures are not decoded.
    CScript big = ScriptOf(SigPush("01"));
    // The signature push takes 1 + 71 = 72 bytes, so 9928 OP_NOPs bring the script to exactly
    // 10,000 bytes, the largest size still decoded. The single OP_NOP added below crosses the
    // limit.
    big.insert(big.end(), 10000 - big.size(), OP_NOP);
    EXPECT_TRUE(ScriptToAsmText(big, true).starts_with(sig + "[ALL] OP_NOP"));
    big.push_back(OP_NOP);
    EXPECT_TRUE(ScriptToAsmText(big, true).starts_with(sig + "01 OP_NOP"));
}

TEST_F(ZozoWriteTests, ParsableAsmReadsBack)
{
    const std::string hash20(40, 'a');
    // What has no name that reads back is written as raw 0x bytes. A push is split into its opcode
    // with any length bytes, then its data: 4d0100 and ab. 0181 is not written as -1, since that
    // would read back as the one-byte opcode 4f; likewise 4c00 is not shortened to 0. A truncated
    // push goes out whole as one raw token.
    const struct {
        std::string hex;
        std::string text;
    } cases[] = {
        {"", ""},
        {"004f5160", "0 -1 1 16"},
        {"76a914" + hash20 + "88ac", "DUP HASH160 0x14 0x" + hash20 + " EQUALVERIFY CHECKSIG"},
        {"50", "0x50"},
        {"babbbc", "0xba 0xbb 0xbc"},
        {"bdff", "0xbd 0xff"},
        {"61b1b2b9", "NOP CHECKLOCKTIMEVERIFY CHECKSEQUENCEVERIFY NOP10"},
        {"4c00", "0x4c00"},
        {"4d0100ab", "0x4d0100 0xab"},
        {"0181", "0x01 0x81"},
        {"0502aabb", "0x0502aabb"},
        {"514c", "1 0x4c"},
        {"6a0568656c6c6f05aa", "RETURN 0x05 0x68656c6c6f 0x05aa"},
    };
    for (const auto& c : cases) {
        const CScript script = ScriptOf(c.hex);
        const std::string text = ScriptToParsableAsm(script);
        EXPECT_EQ(text, c.text) << c.hex;
        // This is the property that matters: the text must give back the same bytes, not just a
        // script that does the same.
        EXPECT_EQ(ParseScriptAsm(text), script) << c.hex;
    }
}

TEST_F(ZozoWriteTests, ParsableAsmReadsBackAnyBytes)
{
    // Random bytes cover every opcode, truncated pushes and malformed tails.
    FastRandomContext rng{/*deterministic=*/true};
    for (int i = 0; i < 3000; ++i) {
        // Lengths run from 0 to 47, so the empty script is covered too.
        std::vector<unsigned char> bytes(rng.randrange(48));
        for (auto& b : bytes) b = static_cast<unsigned char>(rng.randbits(8));
        const CScript script(bytes.begin(), bytes.end());
        const std::string text = ScriptToParsableAsm(script);
        ASSERT_EQ(ParseScriptAsm(text), script) << HexStr(bytes) << " -> " << text;

        // The readable text ends in "[error]" exactly when some operation does not read.
        bool readable = true;
        opcodetype op;
        // ReadScriptOp moves pc past each operation and returns false at one it can't read. This
        // walk is a second opinion on where "[error]" belongs; the pushed data isn't needed, hence
        // the null pointer. An empty script counts as readable.
        for (auto pc = script.begin(); pc < script.end();) {
            if (!ReadScriptOp(pc, script.end(), op, nullptr)) {
                readable = false;
                break;
            }
        }
        EXPECT_EQ(ScriptToAsmText(script, true).ends_with("[error]"), !readable) << HexStr(bytes);
    }
}

TEST_F(ZozoWriteTests, TransactionHex)
{
    CMutableTransaction tx;
    tx.version = 1;
    tx.vin.resize(1);
    // All bytes of this id are equal, so it looks the same in the displayed order and in the
    // reversed order used in the serialized form.
    tx.vin[0].prevout = COutPoint{Txid::FromHex(std::string(64, '1')).value(), 0};
    tx.vin[0].nSequence = 0xffffffff;
    tx.vout.resize(1);
    tx.vout[0].nValue = COIN;
    tx.vout[0].scriptPubKey = ScriptOf("51");
    // The fields in order: version, input count, previous id and index, empty input script,
    // sequence, output count, amount, script and lock time. The amount is COIN = 100000000 =
    // 0x05f5e100, written low byte first as 00e1f50500000000.
    const std::string legacy = "01000000" "01" + std::string(64, '1') + "00000000" "00" "ffffffff"
                               "01" "00e1f50500000000" "01" "51" "00000000";
    EXPECT_EQ(EncodeTxHex(CTransaction(tx)), legacy);

    // A witness adds the marker and flag bytes 00 01 after the version, and the stack before the
    // lock time: 02 items, then 01 ab for the first and 00 for the empty second one. The other
    // bytes stay as they were.
    tx.vin[0].scriptWitness.stack = {{0xab}, {}};
    const std::string witness = "01000000" "0001" "01" + std::string(64, '1') + "00000000" "00" "ffffffff"
                                "01" "00e1f50500000000" "01" "51" "02" "01ab" "00" "00000000";
    EXPECT_EQ(EncodeTxHex(CTransaction(tx)), witness);
}

TEST_F(ZozoWriteTests, ScriptObjects)
{
    // The "address" key appears only for scripts that have an address form, so bare keys and bare
    // multisig go without it although their type is known.
    const struct {
        const char* what;
        std::string hex;
        std::string keys;
        std::string type;
        std::string desc_form; // the descriptor text up to its first "("
    } cases[] = {
        {"bare key", "21" + KEY_G + "ac", "asm,desc,hex,type", "pubkey", "pk"},
        {"data carrier", "6a0568656c6c6f", "asm,desc,hex,type", "nulldata", "raw"},
        {"key hash", "76a914" + std::string(40, 'a') + "88ac", "asm,desc,hex,address,type", "pubkeyhash", "addr"},
        {"bare multisig", "5121" + KEY_G + "21" + KEY_2G + "52ae", "asm,desc,hex,type", "multisig", "multi"},
        {"taproot", "5120" + XONLY_G, "asm,desc,hex,address,type", "witness_v1_taproot", "rawtr"},
        // An address is shown, but the network takes no witness address of version 1 or higher: the
        // descriptor names the bytes, so that it reads back.
        {"taproot off the curve", "5120" + std::string(64, '0'), "asm,desc,hex,address,type", "witness_v1_taproot", "raw"},
        {"anchor", "51024e73", "asm,desc,hex,address,type", "anchor", "raw"},
        {"nonstandard", "51", "asm,desc,hex,type", "nonstandard", "raw"},
        {"empty", "", "asm,desc,hex,type", "nonstandard", "raw"},
    };
    for (const auto& c : cases) {
        UniValue obj{UniValue::VOBJ};
        ScriptToJsonObject(ScriptOf(c.hex), obj, /*with_hex=*/true, /*with_address=*/true);
        EXPECT_EQ(KeysOf(obj), c.keys) << c.what;
        EXPECT_EQ(obj["type"].get_str(), c.type) << c.what;
        EXPECT_EQ(obj["hex"].get_str(), c.hex) << c.what;
        // Only the name of the outer descriptor function is compared; its arguments and any
        // checksum are left to the golden files.
        EXPECT_EQ(obj["desc"].get_str().substr(0, obj["desc"].get_str().find('(')), c.desc_form) << c.what;

        UniValue bare{UniValue::VOBJ};
        ScriptToJsonObject(ScriptOf(c.hex), bare, /*with_hex=*/false, /*with_address=*/false);
        // With both flags off, "desc" goes away along with "hex" and "address".
        EXPECT_EQ(KeysOf(bare), "asm,type") << c.what;
        EXPECT_EQ(bare["asm"].get_str(), obj["asm"].get_str()) << c.what;
    }
    // Signatures in output scripts are not decoded.
    UniValue obj{UniValue::VOBJ};
    ScriptToJsonObject(ScriptOf(SigPush("21") + "75"), obj, false, false);
    EXPECT_EQ(obj["asm"].get_str(), DER_SIG + "21 OP_DROP");
    // Keys already in the object are replaced where they stand.
    UniValue existing{UniValue::VOBJ};
    existing.pushKV("type", "old");
    existing.pushKV("extra", 1);
    ScriptToJsonObject(ScriptOf("51"), existing, false, false);
    // "type" keeps its first place with a new value, "extra" is untouched and "asm" is added at
    // the end.
    EXPECT_EQ(KeysOf(existing), "type,extra,asm");
    EXPECT_EQ(existing["type"].get_str(), "nonstandard");
}

TEST_F(ZozoWriteTests, CoinbaseGolden)
{
    const CTransaction tx = Coinbase();
    UniValue result{UniValue::VOBJ};
    TxToUniv(tx, uint256::ZERO, result);
    ExpectGolden(result, "coinbase.json");
    // A zero block hash stands for "not in a block", so the key is left out altogether.
    EXPECT_FALSE(result.exists("blockhash"));
    // A coinbase input has its script under "coinbase" and shows neither an outpoint nor a
    // "scriptSig" object.
    EXPECT_EQ(KeysOf(result["vin"][0]), "coinbase,txinwitness,sequence");
}

TEST_F(ZozoWriteTests, WitnessSpendGolden)
{
    const CTransaction tx = WitnessSpend();
    UniValue result{UniValue::VOBJ};
    TxToUniv(tx, uint256::FromHex("0000000000000000000123456789abcdef0123456789abcdef0123456789abcd").value(), result);
    ExpectGolden(result, "witness_spend.json");
    // "hash" covers the witness and "txid" doesn't, so they must differ here.
    EXPECT_NE(result["txid"].get_str(), result["hash"].get_str());
    // Virtual size is a quarter of the weight, rounded up. This transaction has 509 bytes without
    // and 620 with its witness: the weight is 3 x 509 + 620 = 2147, and (2147 + 3) / 4 gives 537.
    EXPECT_EQ(result["vsize"].getInt<int64_t>(), (result["weight"].getInt<int64_t>() + 3) / 4);
    EXPECT_EQ(KeysOf(result), "txid,hash,version,size,vsize,weight,locktime,vin,vout,blockhash,hex");
}

TEST_F(ZozoWriteTests, UndoGolden)
{
    const CTransaction tx = LegacySpend();
    const CTxUndo undo = LegacySpendUndo();
    UniValue details{UniValue::VOBJ};
    // SHOW_DETAILS uses the undo data for the fee alone; the spent outputs appear only from
    // SHOW_PREVOUTS on, as the second half of this test shows.
    TxToUniv(tx, uint256::ZERO, details, /*with_hex=*/false, &undo, TxVerbosity::SHOW_DETAILS);
    ExpectGolden(details, "undo_details.json");
    EXPECT_EQ(details["fee"].write(), "0.00010000");
    EXPECT_FALSE(details["vin"][0].exists("prevout"));

    UniValue prevouts{UniValue::VOBJ};
    TxToUniv(tx, uint256::ZERO, prevouts, /*with_hex=*/false, &undo, TxVerbosity::SHOW_PREVOUTS);
    ExpectGolden(prevouts, "undo_prevouts.json");
    EXPECT_EQ(KeysOf(prevouts["vin"][0]), "txid,vout,scriptSig,prevout,sequence");

    // Without witness data: txid = hash, weight = 4 x size, vsize = size.
    EXPECT_EQ(prevouts["txid"].get_str(), prevouts["hash"].get_str());
    // The transaction takes 201 bytes, so its weight is 804 and its virtual size is 201 again.
    EXPECT_EQ(prevouts["weight"].getInt<int64_t>(), 4 * prevouts["size"].getInt<int64_t>());
    EXPECT_EQ(prevouts["vsize"].getInt<int64_t>(), prevouts["size"].getInt<int64_t>());

    // No undo data: neither "fee" nor "prevout", whatever the verbosity.
    UniValue plain{UniValue::VOBJ};
    TxToUniv(tx, uint256::ZERO, plain, false, nullptr, TxVerbosity::SHOW_PREVOUTS);
    EXPECT_FALSE(plain.exists("fee"));
    EXPECT_FALSE(plain["vin"][0].exists("prevout"));
}

TEST_F(ZozoWriteTests, OnlyOneNullInputMakesACoinbase)
{
    CMutableTransaction tx{Coinbase()};
    // Both inputs now have the null outpoint, but a coinbase has exactly one input. They must be
    // dumped as ordinary inputs, with the zero id and the index 4294967295 shown.
    tx.vin.push_back(tx.vin[0]);
    UniValue result{UniValue::VOBJ};
    TxToUniv(CTransaction(tx), uint256::ZERO, result, false);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(KeysOf(result["vin"][i]), "txid,vout,scriptSig,txinwitness,sequence");
        EXPECT_EQ(result["vin"][i]["txid"].get_str(), std::string(64, '0'));
        EXPECT_EQ(result["vin"][i]["vout"].getInt<int64_t>(), 0xffffffff);
    }
}

TEST_F(ZozoWriteTests, RefusesIdsOnlyAndImpossibleFees)
{
    const CTransaction tx = LegacySpend();
    UniValue result{UniValue::VOBJ};
    try {
        TxToUniv(tx, uint256::ZERO, result, true, nullptr, TxVerbosity::SHOW_IDS_ONLY);
        ADD_FAILURE() << "no error";
    } catch (const NonFatalCheckError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("verbosity >= TxVerbosity::SHOW_DETAILS"), std::string::npos) << what;
        EXPECT_NE(what.find("TxToUniv"), std::string::npos) << what;
    }
    // The verbosity is checked before the first key is written, so the caller's object is
    // untouched.
    EXPECT_TRUE(result.empty());

    // The outputs of LegacySpend add up to 149990000. The first case gives a negative fee and the
    // second gives MAX_MONEY + 1, one unit too many. In the third, two coins of the largest 64-bit
    // value have a sum that the type can't hold, and the same check must report it.
    const struct {
        const char* what;
        CAmount spent;
    } bad[] = {
        {"outputs above inputs", 1000},
        {"fee above the money range", MAX_MONEY + 149990001},
        {"sums beyond 64 bits", std::numeric_limits<int64_t>::max()},
    };
    for (const auto& b : bad) {
        CTxUndo undo;
        undo.vprevout.emplace_back(CTxOut{b.spent, ScriptOf("51")}, 1, false);
        if (b.spent == std::numeric_limits<int64_t>::max()) undo.vprevout.push_back(undo.vprevout[0]);
        CMutableTransaction two_inputs{tx};
        // The second undo entry needs a second input, so that the case fails on the fee and not on
        // a mismatch in count.
        if (undo.vprevout.size() == 2) two_inputs.vin.push_back(two_inputs.vin[0]);
        UniValue partial{UniValue::VOBJ};
        try {
            TxToUniv(CTransaction(two_inputs), uint256::ZERO, partial, true, &undo, TxVerbosity::SHOW_PREVOUTS);
            ADD_FAILURE() << b.what << ": no error";
        } catch (const NonFatalCheckError& e) {
            EXPECT_NE(std::string(e.what()).find("MoneyRange(fee)"), std::string::npos) << b.what;
        }
        // The fee is checked after the inputs and outputs are written but before "fee" and "hex".
        // A caller that catches the error is left with a partly filled object.
        EXPECT_EQ(KeysOf(partial), "txid,hash,version,size,vsize,weight,locktime,vin,vout") << b.what;
    }
}

} // namespace zozo_write_tests
