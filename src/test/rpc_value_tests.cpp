// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/util.h>

#include <addresstype.h>
#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <common/messages.h>
#include <consensus/amount.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <test/util/check_failure.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

// Parses a complete JSON text into a value and throws std::runtime_error on malformed input.
// Inside RpcValueRun that throw becomes the outcome "runtime_error: bad test JSON: ...", which
// matches no expected row. A typo in a table therefore shows up as a failed comparison that quotes
// the faulty text.
UniValue RpcValueJson(const std::string& text)
{
    UniValue value;
    if (!value.read(text)) throw std::runtime_error("bad test JSON: " + text);
    return value;
}

/** What a helper call ended with: a JSON-RPC error (code and message), the JSON library's type
 *  error (code 0, "type_error"), another exception (code 0, "runtime_error: <text>"), or none. */
struct RpcValueOutcome {
    // Stays 0 for every ending that is not a JSON-RPC error, so for code 0 the message alone
    // separates success, a type error and another exception.
    int code{0};
    std::string message;
    // Compares both members, so the tests pin the exact wording of each error as well as its code.
    // EXPECT_EQ needs this operator.
    bool operator==(const RpcValueOutcome&) const = default;
};

// googletest prints a value through this operator when EXPECT_EQ fails; without it the report
// would show raw bytes instead of the code and message.
std::ostream& operator<<(std::ostream& os, const RpcValueOutcome& o)
{
    return os << "{" << o.code << ", \"" << o.message << "\"}";
}

// Equal to a default-constructed outcome, which is what the success rows of the tables hold when
// they write {} for the failure.
const RpcValueOutcome RPC_VALUE_OK{0, ""};
const RpcValueOutcome RPC_VALUE_TYPE_ERROR{0, "type_error"};

// Turns the way f ends into a value that can be compared with a table row. RPC errors arrive as a
// thrown UniValue object, library failures as C++ exceptions. An exception that matches none of
// the three handlers leaves this function and fails the test in googletest.
RpcValueOutcome RpcValueRun(const std::function<void()>& f)
{
    try {
        // A result of the call is dropped here; a test that wants it assigns it to a captured
        // variable inside f.
        f();
    } catch (const UniValue& error) {
        // An error object has exactly the two members, in this order.
        EXPECT_EQ(error.get_keys(), (std::vector<std::string>{"code", "message"}));
        // If a member had the wrong JSON kind, the accessor would throw from inside this handler.
        // The handlers below do not cover that, so it would escape to googletest rather than pass
        // as an ordinary type error.
        return {error["code"].getInt<int>(), error["message"].get_str()};
    } catch (const UniValue::type_error&) {
        // type_error derives from std::runtime_error, so its handler has to stand before the
        // general one. In the other order this case would be reported with the library's own text
        // and a "runtime_error: " prefix.
        return RPC_VALUE_TYPE_ERROR;
    } catch (const std::runtime_error& e) {
        // The prefix keeps such a text distinct from both constants above, whatever the exception
        // says.
        return {0, std::string{"runtime_error: "} + e.what()};
    }
    return RPC_VALUE_OK;
}

/** The condition text of the internal check that f fails, "" when it passes. */
std::string RpcValueFailedCheck(const std::function<void()>& f)
{
    // The report is expected to be the fixed head, then the condition, then a newline and further
    // details. Only the condition is returned, so the tests do not depend on what follows it.
    const std::string report{CheckFailureText(f)};
    const std::string head{"Internal bug detected: "};
    if (report.empty()) return "";
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. A report of another shape comes back marked, so it cannot be mistaken for a
    // condition text or for a pass.
    if (report.rfind(head, 0) != 0) return "unexpected report: " + report;
    // The head has 23 characters. For a condition "x > 0" the newline is at 28, so the count is 28
    // - 23 = 5. Without a newline, find gives npos, the count stays huge and substr stops at the
    // end of the report.
    return report.substr(head.size(), report.find('\n') - head.size());
}

/** Keys from fixed secrets, so that the tests see the same keys on every run. */
class RpcValueKeys : public ::testing::Test
{
protected:
    // Lives as long as the fixture object, which googletest builds anew for each TEST_F. It is
    // therefore in place before a test body calls Key, which derives public keys from secrets.
    // Tests that use Key have to be written with TEST_F on this class.
    SigningContextGuard m_signing;

    // Builds the secret as 32 copies of seed, so Key(7) comes from the bytes 07 07 ... 07. Equal
    // seeds give equal keys, and the compressed flag changes only how the same point is written:
    // 33 bytes or 65. Seeds 0 and 255 are unusable, because those numbers lie outside the curve's
    // range of secrets.
    static CPubKey Key(unsigned char seed, bool compressed = true)
    {
        CKey key;
        const std::vector<unsigned char> secret(32, seed);
        key.SetSecret(secret, compressed);
        return key.GetPubKey();
    }
    // Uses consecutive seeds, so the keys are all different: Keys(21) takes seeds 1 to 21. The sum
    // is cut to one byte, so first_seed + count - 1 has to stay below 255.
    static std::vector<CPubKey> Keys(int count, bool compressed = true, unsigned char first_seed = 1)
    {
        std::vector<CPubKey> keys;
        for (int i = 0; i < count; ++i) keys.push_back(Key(static_cast<unsigned char>(first_seed + i), compressed));
        return keys;
    }
};

// Feeds JSON texts through the parser and then through AmountFromJson, so that number tokens reach
// it just as a request would deliver them. Each row expects either an amount in smallest units or
// one exact error.
TEST(RpcValueTest, AmountFromJson)
{
    struct Row {
        std::string json;
        int decimals;
        // Set for a row that must succeed; when it is empty, failure holds the expected error.
        std::optional<CAmount> amount;
        RpcValueOutcome failure;
    };
    const RpcValueOutcome not_number{-3, "Amount is not a number or string"};
    const RpcValueOutcome invalid{-3, "Invalid amount"};
    const RpcValueOutcome out_of_range{-3, "Amount out of range"};
    // The amount is the decimal text scaled by 10^decimals: "1.5" with 2 decimals is 150, and
    // 0.5E1 with 8 is 5 * COIN. The range check applies to the scaled integer, so 21000000 with 8
    // decimals and 2100000000000000 with 0 both land exactly on MAX_MONEY.
    const Row rows[] = {
        {R"("0.00000001")", 8, 1, {}},
        {"0.00000001", 8, 1, {}},
        {"21000000", 8, MAX_MONEY, {}},
        {R"("21000000.00000000")", 8, MAX_MONEY, {}},
        {"21000000.00000001", 8, std::nullopt, out_of_range},
        {"-1", 8, std::nullopt, out_of_range},
        {R"("-0.00000001")", 8, std::nullopt, out_of_range},
        {"0", 8, 0, {}},
        {"true", 8, std::nullopt, not_number},
        {"null", 8, std::nullopt, not_number},
        {"[1]", 8, std::nullopt, not_number},
        {R"({"a": 1})", 8, std::nullopt, not_number},
        // The exponent form, as a string and as a number.
        {R"("1e-8")", 8, 1, {}},
        {"1e-8", 8, 1, {}},
        {"0.5E1", 8, 5 * COIN, {}},
        // Nine fraction digits are refused, unless the ninth is a zero.
        {R"("0.000000001")", 8, std::nullopt, invalid},
        {"0.000000001", 8, std::nullopt, invalid},
        {R"("0.000000010")", 8, 1, {}},
        // Never rounded through a double: the value is taken digit for digit.
        {"20999999.99999999", 8, MAX_MONEY - 1, {}},
        {"0.1", 8, 10'000'000, {}},
        {R"("")", 8, std::nullopt, invalid},
        {R"(" 1")", 8, std::nullopt, invalid},
        {R"("1 ")", 8, std::nullopt, invalid},
        {R"("1,5")", 8, std::nullopt, invalid},
        {R"("0x10")", 8, std::nullopt, invalid},
        {R"("+1")", 8, std::nullopt, invalid},
        {R"("1.")", 8, std::nullopt, invalid},
        {R"(".5")", 8, std::nullopt, invalid},
        // More than 18 significant digits.
        {R"("1234567890.123456789")", 8, std::nullopt, invalid},
        // Other scales: the range stays the same in smallest units.
        {"5", 0, 5, {}},
        {"0.5", 0, std::nullopt, invalid},
        {"2100000000000000", 0, MAX_MONEY, {}},
        {"2100000000000001", 0, std::nullopt, out_of_range},
        {"1.5", 2, 150, {}},
    };
    for (const Row& row : rows) {
        const UniValue value{RpcValueJson(row.json)};
        if (row.amount) {
            // Starts at a value that no row expects. If the call threw, got would keep -42 and the
            // second check would fail too, even for the row whose amount is 0.
            CAmount got{-42};
            EXPECT_EQ(RpcValueRun([&] { got = AmountFromJson(value, row.decimals); }), RPC_VALUE_OK) << row.json;
            EXPECT_EQ(got, *row.amount) << row.json;
        } else {
            EXPECT_EQ(RpcValueRun([&] { AmountFromJson(value, row.decimals); }), row.failure) << row.json;
        }
    }
    // Eight decimals unless a caller says otherwise.
    EXPECT_EQ(AmountFromJson(RpcValueJson("0.00000001")), 1);
}

TEST(RpcValueTest, ParseFeeRateArg)
{
    // One smallest unit below the limit: 0.99999999 scales to 99,999,999 per 1000 virtual bytes
    // and is still accepted.
    EXPECT_EQ(ParseFeeRateArg(RpcValueJson("0.99999999")), CFeeRate{99'999'999});
    EXPECT_EQ(ParseFeeRateArg(RpcValueJson(R"("0.00001")")), CFeeRate{1000});
    EXPECT_EQ(ParseFeeRateArg(RpcValueJson("0")), CFeeRate{0});
    const RpcValueOutcome too_high{-8, "Fee rates larger than or equal to 1 " + CURRENCY_UNIT + "/kvB are not accepted"};
    // The expected text above is built from CURRENCY_UNIT, so it would follow a change of that
    // constant unnoticed. This literal pins the unit's name as users see it.
    EXPECT_EQ(too_high.message, "Fee rates larger than or equal to 1 COIN/kvB are not accepted");
    // The bound is exclusive: exactly 1 is already refused.
    EXPECT_EQ(RpcValueRun([] { ParseFeeRateArg(RpcValueJson("1")); }), too_high);
    // This is MAX_MONEY, which AmountFromJson accepts, so the refusal comes from the fee rate
    // limit and not from the amount's range check.
    EXPECT_EQ(RpcValueRun([] { ParseFeeRateArg(RpcValueJson("21000000")); }), too_high);
    // The amount's own checks come first.
    EXPECT_EQ(RpcValueRun([] { ParseFeeRateArg(RpcValueJson("-0.1")); }), (RpcValueOutcome{-3, "Amount out of range"}));
    EXPECT_EQ(RpcValueRun([] { ParseFeeRateArg(RpcValueJson("0.000000001")); }), (RpcValueOutcome{-3, "Invalid amount"}));
    EXPECT_EQ(RpcValueRun([] { ParseFeeRateArg(RpcValueJson("false")); }),
              (RpcValueOutcome{-3, "Amount is not a number or string"}));
}

TEST(RpcValueTest, ParseHashValueAndField)
{
    // The last byte differs from the counting pattern, which makes the two ends of the hash easy
    // to tell apart in the checks below.
    const std::string lower{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1eff"};
    const std::string upper{"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1EFF"};
    const uint256 hash{ParseHashValue(UniValue{lower}, "txid")};
    // Display order: the text shows the last byte first.
    EXPECT_EQ(hash.GetHex(), lower);
    // Storage order is the reverse of display order, so the final two digits, "ff", become the
    // first byte in memory.
    EXPECT_EQ(hash.data()[0], 0xff);
    // Letter case does not matter on input, while GetHex writes lower case.
    EXPECT_EQ(ParseHashValue(UniValue{upper}, "txid"), hash);

    // 63 valid digits: only the length is wrong here.
    const std::string short_text{lower.substr(1)};
    // Still 64 characters, so the length is right and the last character alone brings the
    // hexadecimal message.
    const std::string non_hex{lower.substr(0, 63) + "g"};
    struct Row {
        UniValue value;
        RpcValueOutcome outcome;
    };
    // Text of the wrong shape gives error -8 with the argument's name and the offending text. A
    // value that is no string fails earlier, in the JSON library, and has no RPC error code.
    const Row rows[] = {
        {UniValue{short_text}, {-8, "txid must be of length 64 (not 63, for '" + short_text + "')"}},
        {UniValue{lower + "00"}, {-8, "txid must be of length 64 (not 66, for '" + lower + "00')"}},
        {UniValue{""}, {-8, "txid must be of length 64 (not 0, for '')"}},
        {UniValue{non_hex}, {-8, "txid must be hexadecimal string (not '" + non_hex + "')"}},
        {UniValue{" " + lower.substr(1)}, {-8, "txid must be hexadecimal string (not ' " + lower.substr(1) + "')"}},
        {UniValue{12}, RPC_VALUE_TYPE_ERROR},
        {UniValue{}, RPC_VALUE_TYPE_ERROR},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(RpcValueRun([&] { ParseHashValue(row.value, "txid"); }), row.outcome) << row.value.write();
    }

    // The field form names the member by its key; an absent member is null, a type error.
    UniValue object{UniValue::VOBJ};
    // Stored in upper case, so the field form is shown to accept the same spellings as the value
    // form.
    object.pushKV("blockhash", upper);
    object.pushKV("bad", short_text);
    EXPECT_EQ(ParseHashField(object, "blockhash"), hash);
    EXPECT_EQ(RpcValueRun([&] { ParseHashField(object, "bad"); }),
              (RpcValueOutcome{-8, "bad must be of length 64 (not 63, for '" + short_text + "')"}));
    EXPECT_EQ(RpcValueRun([&] { ParseHashField(object, "missing"); }), RPC_VALUE_TYPE_ERROR);
}

TEST(RpcValueTest, ParseHexValueAndField)
{
    // Mixed case is accepted, and the bytes come out in the order of the text, without the
    // reversal that hashes get.
    EXPECT_EQ(ParseHexValue(UniValue{"0aFF"}, "data"), (std::vector<unsigned char>{0x0a, 0xff}));
    struct Row {
        UniValue value;
        // The text quoted in the error message. It differs from the value for rows that hold no
        // string.
        std::string shown;
    };
    // A value that is no string reads as the empty text.
    const Row rows[] = {
        {UniValue{""}, ""},
        {UniValue{12}, ""},
        {UniValue{}, ""},
        {UniValue{true}, ""},
        {UniValue{"abc"}, "abc"},
        {UniValue{"zz"}, "zz"},
        {UniValue{"0a 0b"}, "0a 0b"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(RpcValueRun([&] { ParseHexValue(row.value, "data"); }),
                  (RpcValueOutcome{-8, "data must be hexadecimal string (not '" + row.shown + "')"}))
            << row.value.write();
    }
    UniValue object{UniValue::VOBJ};
    object.pushKV("script", "51");
    EXPECT_EQ(ParseHexField(object, "script"), (std::vector<unsigned char>{0x51}));
    // An absent member is null, which reads as empty text and so gives error -8. ParseHashField
    // ends in a type error for the same situation, and callers see that difference.
    EXPECT_EQ(RpcValueRun([&] { ParseHexField(object, "other"); }),
              (RpcValueOutcome{-8, "other must be hexadecimal string (not '')"}));
}

// Covers three refusals in the order they are made: not hexadecimal, wrong length, no valid point.
// The rows with more than one fault pin that order.
TEST_F(RpcValueKeys, ParseHexPubKey)
{
    const CPubKey compressed{Key(7)};
    const CPubKey uncompressed{Key(7, /*compressed=*/false)};
    EXPECT_EQ(ParseHexPubKey(HexStr(compressed)), compressed);
    EXPECT_EQ(ParseHexPubKey(HexStr(uncompressed)), uncompressed);
    std::string upper{HexStr(compressed)};
    // The cast to unsigned char is required because toupper has undefined behaviour for negative
    // arguments other than EOF, and char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ParseHexPubKey(upper), compressed);

    // The three helpers build the complete expected error, including the quoted input, so each row
    // states only which check has to refuse it.
    const auto hex_error = [](const std::string& t) { return RpcValueOutcome{-5, "Pubkey \"" + t + "\" must be a hex string"}; };
    const auto length_error = [](const std::string& t) {
        return RpcValueOutcome{-5, "Pubkey \"" + t + "\" must have a length of either 33 or 65 bytes"};
    };
    const auto point_error = [](const std::string& t) {
        return RpcValueOutcome{-5, "Pubkey \"" + t + "\" must be cryptographically valid."};
    };
    // Drops the two digits of the prefix byte and leaves the 32-byte x coordinate: good hex, but
    // one byte short of a compressed key.
    const std::string x{HexStr(compressed).substr(2)};
    // Drops a single digit, which leaves 65. An odd count is no hexadecimal text, so this is a hex
    // error and not a length error.
    const std::string odd_length{HexStr(compressed).substr(1)};
    // Paired by index with the expected array below, so a new text needs its outcome at the same
    // position. The last text has the 66 characters of a compressed key but ends in "xy", and "zz"
    // is wrong in length too; both get the hex message.
    const std::string rows_text[] = {"", "zz", odd_length, x, HexStr(compressed) + "00", "02" + std::string(64, 'f'),
                                     "04" + x, "05" + x, HexStr(compressed).substr(0, 64) + "xy"};
    const RpcValueOutcome expected[] = {hex_error(""),
                                        hex_error("zz"),
                                        hex_error(odd_length),
                                        length_error(x),
                                        length_error(HexStr(compressed) + "00"),
                                        // x above the field prime: no point of the curve
                                        point_error("02" + std::string(64, 'f')),
                                        // a 33-byte key with the uncompressed prefix
                                        point_error("04" + x),
                                        point_error("05" + x),
                                        hex_error(HexStr(compressed).substr(0, 64) + "xy")};
    for (size_t i = 0; i < std::size(rows_text); ++i) {
        EXPECT_EQ(RpcValueRun([&] { ParseHexPubKey(rows_text[i]); }), expected[i]) << rows_text[i];
    }
    // A 65-byte text whose point is off the curve.
    std::string off_curve{HexStr(uncompressed)};
    // Changes the last digit of the y coordinate while keeping the prefix, x and the length. The
    // conditional picks a different digit whatever the old one was, so the text is sure to change.
    // Hex and length checks pass, and only the curve check can refuse it.
    off_curve.back() = off_curve.back() == '0' ? '1' : '0';
    EXPECT_EQ(RpcValueRun([&] { ParseHexPubKey(off_curve); }), point_error(off_curve));
}

TEST_F(RpcValueKeys, AddressToPubKey)
{
    // Address texts depend on the selected chain, which is global state, so it is chosen before
    // the first EncodeAddress call.
    SelectChainParams(ChainType::MAIN);
    const CPubKey key{Key(3)};
    // Never entered into the provider; its addresses decode well but lead to no public key.
    const CPubKey absent{Key(4)};
    FlatSigningProvider provider;
    provider.pubkeys[key.GetID()] = key;

    // The script that pays to the key's witness hash. Registering it under its own hash lets the
    // provider lead from a script-hash address to this script and from there to the key.
    const CScript wrapped{ScriptForDestination(WitnessV0KeyHash{key})};
    provider.scripts[CScriptID{wrapped}] = wrapped;
    // Contains just one key, and the provider knows the script. Its address is still refused
    // below, because a multisignature script does not count as a reference to a key.
    const CScript multisig{BuildMultisigScript(1, {key}, false)};
    provider.scripts[CScriptID{multisig}] = multisig;
    // Left out of the provider on purpose: from the script hash alone nobody can tell that a key
    // hash is wrapped inside, so the address counts as not referring to a key.
    const CScript unknown_wrapped{ScriptForDestination(WitnessV0KeyHash{absent})};

    // The key itself, through each kind of address that pays to a key.
    for (const CTxDestination& dest : std::vector<CTxDestination>{PKHash{key}, WitnessV0KeyHash{key}, ScriptHash{wrapped}}) {
        const std::string address{EncodeAddress(dest)};
        ASSERT_FALSE(address.empty());
        EXPECT_EQ(AddressToPubKey(provider, address), key) << address;
    }

    // A key the provider holds under its id, but that is no point of the curve.
    const CPubKey bad{ParseHex("02" + std::string(64, 'f'))};
    // IsValid looks only at the key's size and prefix, not at the curve, so this key passes here.
    // The assertion makes sure that the last row tests the curve check and not a malformed object.
    ASSERT_TRUE(bad.IsValid());
    // Filed under its own id, so the lookup for bad_address succeeds and only the final validity
    // check can fail. That is an internal error, -32603, since the fault lies in the stored data
    // and not in the caller's input.
    provider.pubkeys[bad.GetID()] = bad;

    struct Row {
        std::string address;
        RpcValueOutcome outcome;
    };
    const std::string absent_address{EncodeAddress(PKHash{absent})};
    const std::string absent_witness{EncodeAddress(WitnessV0KeyHash{absent})};
    const std::string multisig_address{EncodeAddress(ScriptHash{multisig})};
    const std::string unknown_script_address{EncodeAddress(ScriptHash{unknown_wrapped})};
    const std::string script_witness{EncodeAddress(WitnessV0ScriptHash{multisig})};
    const std::string bad_address{EncodeAddress(PKHash{bad})};
    // The outcomes follow the stages of the lookup: the text does not decode, the destination
    // gives no key id, the id has no public key in the provider, or the key found there is
    // invalid. The first three blame the argument with code -5.
    const Row rows[] = {
        {"", {-5, "Invalid address: "}},
        {"notanaddress", {-5, "Invalid address: notanaddress"}},
        {absent_address, {-5, "no full public key for address " + absent_address}},
        {absent_witness, {-5, "no full public key for address " + absent_witness}},
        {multisig_address, {-5, "'" + multisig_address + "' does not refer to a key"}},
        {unknown_script_address, {-5, "'" + unknown_script_address + "' does not refer to a key"}},
        {script_witness, {-5, "'" + script_witness + "' does not refer to a key"}},
        {bad_address, {-32603, "Wallet contains an invalid public key"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(RpcValueRun([&] { AddressToPubKey(provider, row.address); }), row.outcome) << row.address;
    }
}

// A null key id is how GetKeyForDestination says that a destination has no single key it can name.
// Callers have to test for it, as there is no exception.
TEST_F(RpcValueKeys, GetKeyForDestination)
{
    const CPubKey key{Key(5)};
    FlatSigningProvider provider;
    const CScript wrapped{ScriptForDestination(WitnessV0KeyHash{key})};
    // Unknown to the provider, a wrapped witness key hash is just a script hash.
    EXPECT_TRUE(GetKeyForDestination(provider, ScriptHash{wrapped}).IsNull());
    // The same query is made before and after this line, so the order of these statements matters:
    // the stored script is what changes the answer from null to the key's id.
    provider.scripts[CScriptID{wrapped}] = wrapped;
    EXPECT_EQ(GetKeyForDestination(provider, ScriptHash{wrapped}), key.GetID());
    EXPECT_EQ(GetKeyForDestination(provider, PKHash{key}), key.GetID());
    EXPECT_EQ(GetKeyForDestination(provider, WitnessV0KeyHash{key}), key.GetID());
    // A key hash needs no provider at all.
    EXPECT_EQ(GetKeyForDestination(EmptySigningProvider, PKHash{key}), key.GetID());

    const CScript bare{ScriptForRawPubKey(key)};
    // Registered, and still ScriptHash{bare} yields null below: a script hash is followed only
    // into a witness key hash, not into a script that holds the raw key.
    provider.scripts[CScriptID{bare}] = bare;
    // Several of these carry the key itself or its x-only form, yet give null too. Only the three
    // forms checked above, PKHash, WitnessV0KeyHash and the wrapped one, lead to an id.
    for (const CTxDestination& dest :
         std::vector<CTxDestination>{CNoDestination{}, PubKeyDestination{key}, ScriptHash{bare}, WitnessV0ScriptHash{bare},
                                     WitnessV1Taproot{XOnlyPubKey{key}}, PayToAnchor{}, WitnessUnknown{2, {1, 2}},
                                     ModernSigDestination{bare}}) {
        EXPECT_TRUE(GetKeyForDestination(provider, dest).IsNull()) << dest.index();
    }
}

TEST_F(RpcValueKeys, AddMultisigDestination)
{
    // The seeds are in no particular order, and the first block expects the script to keep exactly
    // the order given.
    const std::vector<CPubKey> three{Key(9), Key(2), Key(5)};
    {
        // 2 of 3 compressed keys keep the requested witness type.
        FlatSigningProvider provider;
        CScript script;
        const CTxDestination dest{AddMultisigDestination(2, three, OutputType::BECH32, provider, script, false)};
        EXPECT_EQ(script, BuildMultisigScript(2, three, false));
        EXPECT_EQ(dest, CTxDestination{WitnessV0ScriptHash{script}});
        // The call also has an effect on the provider: the script is filed there under its hash,
        // so that later lookups can find it.
        CScript stored;
        EXPECT_TRUE(provider.GetCScript(CScriptID{script}, stored));
        EXPECT_EQ(stored, script);
    }
    {
        // Sorting orders the keys by their bytes.
        FlatSigningProvider provider;
        CScript script;
        const CTxDestination dest{AddMultisigDestination(2, three, OutputType::BECH32, provider, script, true)};
        // The expected order is worked out separately, by comparing the serialized bytes, and the
        // script is then built without sorting.
        std::vector<CPubKey> sorted{three};
        std::sort(sorted.begin(), sorted.end(), [](const CPubKey& a, const CPubKey& b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
        });
        // Guards the test itself: if these keys happened to be in order already, the next check
        // would pass even if nothing were sorted.
        ASSERT_NE(sorted, three);
        EXPECT_EQ(script, BuildMultisigScript(2, sorted, false));
        EXPECT_EQ(dest, CTxDestination{WitnessV0ScriptHash{script}});
    }
    {
        // One uncompressed key forces the legacy type.
        FlatSigningProvider provider;
        CScript script;
        // The middle key alone is uncompressed. The script keeps it in that form; only the kind of
        // address changes.
        const std::vector<CPubKey> mixed{Key(9), Key(2, /*compressed=*/false), Key(5)};
        const CTxDestination dest{AddMultisigDestination(2, mixed, OutputType::BECH32, provider, script, false)};
        EXPECT_EQ(script, BuildMultisigScript(2, mixed, false));
        EXPECT_EQ(dest, CTxDestination{ScriptHash{script}});
    }
    {
        // Twenty keys are allowed, and a witness script may exceed the legacy size limit.
        FlatSigningProvider provider;
        CScript script;
        const CTxDestination dest{AddMultisigDestination(20, Keys(20), OutputType::BECH32, provider, script, false)};
        // Each compressed key takes a push byte and 33 bytes, so the 20 keys alone need 20 * 34 =
        // 680 bytes, past the 520 that bind a legacy redeem script.
        EXPECT_GT(script.size(), MAX_SCRIPT_ELEMENT_SIZE);
        EXPECT_EQ(dest, CTxDestination{WitnessV0ScriptHash{script}});
    }
    {
        // Fifteen compressed keys: 513 bytes, within the legacy limit.
        FlatSigningProvider provider;
        CScript script;
        const CTxDestination dest{AddMultisigDestination(1, Keys(15), OutputType::LEGACY, provider, script, false)};
        // The sum is 15 * 34 = 510 for the keys plus three opcodes: the required count, the key
        // count and the multisig check.
        EXPECT_EQ(script.size(), 513u);
        EXPECT_EQ(dest, CTxDestination{ScriptHash{script}});
    }

    struct Row {
        int required;
        std::vector<CPubKey> keys;
        OutputType type;
        RpcValueOutcome outcome;
    };
    // The checks run in a fixed order: required count, then too few keys, then too many keys, then
    // script size. The row with 22 of 21 breaks the second and third rules and gets the second
    // one's message. The sizes follow from the keys: 16 * 34 + 3 = 547 for compressed keys, 8 * 66
    // + 3 = 531 for uncompressed ones.
    const Row rows[] = {
        {0, three, OutputType::BECH32, {-8, "a multisignature address must require at least one key to redeem"}},
        {-1, three, OutputType::BECH32, {-8, "a multisignature address must require at least one key to redeem"}},
        // The required count is checked before the key count.
        {0, Keys(21), OutputType::BECH32, {-8, "a multisignature address must require at least one key to redeem"}},
        {4, three, OutputType::BECH32, {-8, "not enough keys supplied (got 3 keys, but need at least 4 to redeem)"}},
        {1, {}, OutputType::BECH32, {-8, "not enough keys supplied (got 0 keys, but need at least 1 to redeem)"}},
        {22, Keys(21), OutputType::BECH32, {-8, "not enough keys supplied (got 21 keys, but need at least 22 to redeem)"}},
        {1, Keys(21), OutputType::BECH32,
         {-8, "Number of keys involved in the multisignature address creation > 20\nReduce the number"}},
        {1, Keys(16), OutputType::LEGACY, {-8, "redeemScript exceeds size limit: 547 > 520"}},
        // Eight uncompressed keys: legacy is forced, and 531 bytes are too many for it.
        {1, Keys(8, /*compressed=*/false), OutputType::BECH32, {-8, "redeemScript exceeds size limit: 531 > 520"}},
    };
    for (const Row& row : rows) {
        // A fresh provider for each row, so that the emptiness check below speaks about this call
        // alone.
        FlatSigningProvider provider;
        CScript script;
        EXPECT_EQ(RpcValueRun([&] { AddMultisigDestination(row.required, row.keys, row.type, provider, script, false); }),
                  row.outcome)
            << row.required << " of " << row.keys.size();
        // A refused call leaves nothing behind in the provider, even when the script had to be
        // built first to learn its size.
        EXPECT_TRUE(provider.scripts.empty());
    }
}

TEST(RpcValueTest, ParseConfTarget)
{
    struct Row {
        std::string json;
        std::optional<unsigned int> target;
        RpcValueOutcome failure;
    };
    // The upper bound in the message is the maximum the caller passes, here 1008; both ends of the
    // range are allowed.
    const RpcValueOutcome out{-8, "Invalid conf_target, must be between 1 and 1008"};
    // Negative numbers, down to the smallest 32-bit integer, are read and then refused by the
    // range check. 4294967297 is 2^32 + 1 and would turn into a valid 1 if it were cut to 32 bits;
    // the JSON library refuses it instead. A number in quotes is not converted.
    const Row rows[] = {
        {"1", 1u, {}},
        {"1008", 1008u, {}},
        {"6", 6u, {}},
        {"0", std::nullopt, out},
        {"1009", std::nullopt, out},
        {"-1", std::nullopt, out},
        {"-2147483648", std::nullopt, out},
        {R"("6")", std::nullopt, RPC_VALUE_TYPE_ERROR},
        {"null", std::nullopt, RPC_VALUE_TYPE_ERROR},
        {"1.5", std::nullopt, {0, "runtime_error: JSON integer out of range"}},
        {"4294967297", std::nullopt, {0, "runtime_error: JSON integer out of range"}},
    };
    for (const Row& row : rows) {
        const UniValue value{RpcValueJson(row.json)};
        if (row.target) {
            // Called without RpcValueRun, so an unexpected exception fails the test directly.
            EXPECT_EQ(ParseConfTarget(value, 1008), *row.target) << row.json;
        } else {
            EXPECT_EQ(RpcValueRun([&] { ParseConfTarget(value, 1008); }), row.failure) << row.json;
        }
    }
}

// A single number n means the range from 0 to n, and an array of two numbers gives both ends,
// which are inclusive.
TEST(RpcValueTest, ParseRangeArg)
{
    struct Row {
        std::string json;
        std::optional<std::pair<int64_t, int64_t>> range;
        std::string failure;
    };
    const std::string shape{"Range must be specified as end or as [begin,end]"};
    const std::string after{"Range specified as [begin,end] must not have begin after end"};
    const std::string negative{"Range should be greater or equal than 0"};
    const std::string high{"End of range is too high"};
    const std::string large{"Range is too large"};
    // At most 1,000,000 values are allowed: [0, 999999] holds exactly that many and [0, 1000000]
    // one more. The end has to fit in 31 bits. A lone 2147483647 passes that test and then fails
    // on size, while [2146483648, 2147483647] passes both.
    const Row rows[] = {
        {"5", std::pair<int64_t, int64_t>{0, 5}, ""},
        {"0", std::pair<int64_t, int64_t>{0, 0}, ""},
        {"[2, 2]", std::pair<int64_t, int64_t>{2, 2}, ""},
        {"[0, 999999]", std::pair<int64_t, int64_t>{0, 999'999}, ""},
        {"[1000, 1000999]", std::pair<int64_t, int64_t>{1000, 1'000'999}, ""},
        {"[2146483648, 2147483647]", std::pair<int64_t, int64_t>{2'146'483'648, 2'147'483'647}, ""},
        {"[3, 2]", std::nullopt, after},
        {"[-1, 5]", std::nullopt, negative},
        // The order of the checks decides which message a range with several faults gets.
        {"[-1, -5]", std::nullopt, after},
        {"[-5, -1]", std::nullopt, negative},
        {"[5, 2147483648]", std::nullopt, high},
        {"-1", std::nullopt, high},
        {"2147483648", std::nullopt, high},
        {"2147483647", std::nullopt, large},
        {"999999", std::pair<int64_t, int64_t>{0, 999'999}, ""},
        {"1000000", std::nullopt, large},
        {"[0, 1000000]", std::nullopt, large},
        {R"("5")", std::nullopt, shape},
        {"null", std::nullopt, shape},
        {"[1]", std::nullopt, shape},
        {"[1, 2, 3]", std::nullopt, shape},
        {R"(["1", 2])", std::nullopt, shape},
        {R"({"begin": 1, "end": 2})", std::nullopt, shape},
    };
    for (const Row& row : rows) {
        const UniValue value{RpcValueJson(row.json)};
        if (row.range) {
            EXPECT_EQ(ParseRangeArg(value), *row.range) << row.json;
        } else {
            // Every refusal in the table shares code -8, so the rows store only the message.
            EXPECT_EQ(RpcValueRun([&] { ParseRangeArg(value); }), (RpcValueOutcome{-8, row.failure})) << row.json;
        }
    }
    // A number that is no integer is the JSON library's failure.
    EXPECT_EQ(RpcValueRun([] { ParseRangeArg(RpcValueJson("1.5")); }),
              (RpcValueOutcome{0, "runtime_error: JSON integer out of range"}));
}

TEST(RpcValueTest, ParseVerbosityArg)
{
    EXPECT_EQ(ParseVerbosityArg(UniValue{}, 1, true), 1);
    // Null gives the default even when booleans are not allowed; that flag matters only for an
    // actual true or false.
    EXPECT_EQ(ParseVerbosityArg(UniValue{}, 3, false), 3);
    // The default is 3 in this check and the next, so the results 1 and 0 can come only from the
    // boolean.
    EXPECT_EQ(ParseVerbosityArg(UniValue{true}, 3, true), 1);
    EXPECT_EQ(ParseVerbosityArg(UniValue{false}, 3, true), 0);
    EXPECT_EQ(ParseVerbosityArg(UniValue{2}, 0, false), 2);
    // Integers are passed on without a range check, negative ones included, so each caller has to
    // deal with levels it does not know.
    EXPECT_EQ(ParseVerbosityArg(UniValue{-1}, 0, true), -1);
    EXPECT_EQ(RpcValueRun([] { ParseVerbosityArg(UniValue{true}, 0, false); }),
              (RpcValueOutcome{-3, "Verbosity was boolean but only integer allowed"}));
    EXPECT_EQ(RpcValueRun([] { ParseVerbosityArg(UniValue{false}, 0, false); }),
              (RpcValueOutcome{-3, "Verbosity was boolean but only integer allowed"}));
    EXPECT_EQ(RpcValueRun([] { ParseVerbosityArg(UniValue{"2"}, 0, true); }), RPC_VALUE_TYPE_ERROR);
    // One more than the largest 32-bit signed integer: refused, not wrapped to a negative level.
    EXPECT_EQ(RpcValueRun([] { ParseVerbosityArg(RpcValueJson("2147483648"), 0, true); }),
              (RpcValueOutcome{0, "runtime_error: JSON integer out of range"}));
}

TEST(RpcValueTest, ParseSighashArg)
{
    // A null argument gives no value at all, which stays distinct from an explicit "DEFAULT" with
    // its value 0x00. Callers should test the optional itself and not compare the number with 0.
    EXPECT_EQ(ParseSighashArg(UniValue{}), std::nullopt);
    EXPECT_EQ(ParseSighashArg(UniValue{"ALL"}), 0x01);
    EXPECT_EQ(ParseSighashArg(UniValue{"DEFAULT"}), 0x00);
    // The base type and the flag are combined bitwise: 0x03 | 0x80 = 0x83.
    EXPECT_EQ(ParseSighashArg(UniValue{"SINGLE|ANYONECANPAY"}), 0x83);
    // Names are matched exactly, with case.
    EXPECT_EQ(RpcValueRun([] { ParseSighashArg(UniValue{"all"}); }),
              (RpcValueOutcome{-8, "'all' is not a valid sighash parameter."}));
    EXPECT_EQ(RpcValueRun([] { ParseSighashArg(UniValue{""}); }),
              (RpcValueOutcome{-8, "'' is not a valid sighash parameter."}));
    EXPECT_EQ(RpcValueRun([] { ParseSighashArg(UniValue{1}); }), RPC_VALUE_TYPE_ERROR);
}

TEST(RpcValueTest, ParseTxHexArray)
{
    CMutableTransaction first;
    first.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 3});
    first.vout.emplace_back(5 * COIN, CScript{} << OP_1);
    CMutableTransaction second{first};
    // The witness is not part of the hash that GetHash returns, so the copy also gets another
    // output value below. That way the two transactions differ in both of their hashes.
    second.vin[0].scriptWitness.stack.push_back({0x01, 0x02});
    second.vout[0].nValue = 7;
    // CTransaction is immutable and computes its hashes when it is built, so both are made after
    // the last change to the mutable forms.
    const CTransaction tx1{first};
    const CTransaction tx2{second};
    UniValue array{UniValue::VARR};
    array.push_back(EncodeTxHex(tx1));
    array.push_back(EncodeTxHex(tx2));
    const std::vector<CTransactionRef> txs{ParseTxHexArray(array)};
    ASSERT_EQ(txs.size(), 2u);
    EXPECT_EQ(txs[0]->GetHash(), tx1.GetHash());
    // This hash covers the witness data, so equality proves that the witness survived encoding and
    // decoding; comparing GetHash alone would not show a lost witness.
    EXPECT_EQ(txs[1]->GetWitnessHash(), tx2.GetWitnessHash());
    EXPECT_TRUE(txs[1]->HasWitness());
    EXPECT_TRUE(ParseTxHexArray(UniValue{UniValue::VARR}).empty());

    // The message quotes the element that failed, so a caller with a long array can see which one
    // to correct.
    const auto decode_failed = [](const std::string& hex) {
        return RpcValueOutcome{-22, "TX decode failed: " + hex + " Make sure the prev tx has at least one input."};
    };
    UniValue with_bad{UniValue::VARR};
    with_bad.push_back(EncodeTxHex(tx1));
    with_bad.push_back("00");
    // One bad element fails the whole call, even after a good one; no partial list is returned.
    EXPECT_EQ(RpcValueRun([&] { ParseTxHexArray(with_bad); }), decode_failed("00"));
    EXPECT_EQ(RpcValueRun([] { ParseTxHexArray(RpcValueJson(R"(["zz"])")); }), decode_failed("zz"));
    EXPECT_EQ(RpcValueRun([] { ParseTxHexArray(RpcValueJson(R"([""])")); }), decode_failed(""));
    // Trailing bytes after a whole transaction are refused.
    UniValue trailing{UniValue::VARR};
    trailing.push_back(EncodeTxHex(tx1) + "00");
    EXPECT_EQ(RpcValueRun([&] { ParseTxHexArray(trailing); }), decode_failed(EncodeTxHex(tx1) + "00"));
    // The outer value has to be an array, and the check below shows that its elements have to be
    // strings. Both faults surface as the JSON library's type error and not as a decode failure.
    EXPECT_EQ(RpcValueRun([&] { ParseTxHexArray(UniValue{EncodeTxHex(tx1)}); }), RPC_VALUE_TYPE_ERROR);
    EXPECT_EQ(RpcValueRun([] { ParseTxHexArray(RpcValueJson("[1]")); }), RPC_VALUE_TYPE_ERROR);
}

TEST(RpcValueTest, CheckJsonObjectTypes)
{
    // std::map iterates in key order, so with several faulty members the one with the smallest key
    // is reported, however the JSON orders them.
    const std::map<std::string, UniValueType> expected{{"a", UniValue::VSTR}, {"b", UniValue::VNUM}};
    struct Row {
        std::string json;
        bool allow_null;
        bool strict;
        RpcValueOutcome outcome;
    };
    // A member that is null counts as missing, and allow_null excuses both cases alike. It does
    // not excuse a wrong type. Members beyond the expected ones matter only when strict is set.
    const Row rows[] = {
        {R"({"a": "x", "b": 1})", false, true, RPC_VALUE_OK},
        {R"({"b": 1, "a": "x", "z": true})", false, false, RPC_VALUE_OK},
        {R"({"b": 1, "a": "x", "z": true})", false, true, {-3, "Unexpected key z"}},
        // The first extra member in the object's order, not in key order.
        {R"({"z": 1, "a": "x", "y": 2, "b": 1})", false, true, {-3, "Unexpected key z"}},
        {R"({"b": 1})", false, false, {-3, "Missing a"}},
        {R"({"a": null, "b": 1})", false, false, {-3, "Missing a"}},
        {R"({"b": 1})", true, false, RPC_VALUE_OK},
        {R"({"a": null, "b": null})", true, true, RPC_VALUE_OK},
        {R"({"a": 1, "b": 1})", false, false,
         {-3, "JSON value of type number for field a is not of expected type string"}},
        // Expected keys are checked in key order.
        {R"({"b": "x", "a": 1})", true, false, {-3, "JSON value of type number for field a is not of expected type string"}},
        {R"({"a": "x", "b": [1]})", false, false, {-3, "JSON value of type array for field b is not of expected type number"}},
        // The key checks come before the strict check.
        {R"({"z": 1, "a": 2, "b": 1})", false, true,
         {-3, "JSON value of type number for field a is not of expected type string"}},
    };
    for (const Row& row : rows) {
        const UniValue object{RpcValueJson(row.json)};
        EXPECT_EQ(RpcValueRun([&] { CheckJsonObjectTypes(object, expected, row.allow_null, row.strict); }), row.outcome)
            << row.json << " null " << row.allow_null << " strict " << row.strict;
    }

    // A key that accepts any kind still has to be there unless null is allowed.
    const std::map<std::string, UniValueType> any{{"v", UniValueType{}}};
    EXPECT_EQ(RpcValueRun([&] { CheckJsonObjectTypes(RpcValueJson(R"({"v": [1, {}]})"), any, false, true); }), RPC_VALUE_OK);
    // Relies on the default arguments: null and absent members are not allowed unless the caller
    // asks for it.
    EXPECT_EQ(RpcValueRun([&] { CheckJsonObjectTypes(RpcValueJson("{}"), any); }), (RpcValueOutcome{-3, "Missing v"}));
    EXPECT_EQ(RpcValueRun([&] { CheckJsonObjectTypes(RpcValueJson("{}"), any, true); }), RPC_VALUE_OK);
}

TEST(RpcValueTest, WalletRestriction)
{
    const RpcValueOutcome refused{-32601, "Method not available for wallet-restricted RPC users"};
    struct Row {
        std::string restriction;
        bool restricted;
    };
    // An empty string means no restriction, and both non-empty ones restrict the user. "-" is
    // handed back as it is, like a wallet name.
    for (const Row& row : {Row{"", false}, Row{"-", true}, Row{"savings", true}}) {
        JSONRPCRequest request;
        request.m_wallet_restriction = row.restriction;
        // The out parameter is written only when the function returns true. The preset text shows
        // that an unrestricted request leaves the caller's variable alone.
        std::string name{"unchanged"};
        EXPECT_EQ(request.GetWalletRestriction(name), row.restricted) << row.restriction;
        EXPECT_EQ(name, row.restricted ? row.restriction : "unchanged");
        EXPECT_EQ(RpcValueRun([&] { EnsureNotWalletRestricted(request); }), row.restricted ? refused : RPC_VALUE_OK)
            << row.restriction;
    }
    // A new request may use no wallet.
    EXPECT_EQ(RpcValueRun([] { EnsureNotWalletRestricted(JSONRPCRequest{}); }), refused);
}

TEST(RpcValueTest, ErrorMappers)
{
    using common::PSVTError;
    // Pairs each error with the JSON-RPC code it has to map to. New enum values are not picked up
    // by themselves; each needs its own entry here.
    const std::pair<PSVTError, int> psvt[] = {
        {PSVTError::INPUTS_MISSING, -25}, {PSVTError::SIGHASH_DIFFERS, -22}, {PSVTError::SIGNER_ABSENT, -25},
        {PSVTError::SIGNER_FAILED, -25},  {PSVTError::SIGNER_UNSUPPORTED, -8}, {PSVTError::SIGNER_OTHER_TRANSACTION, -25},
    };
    for (const auto& [error, code] : psvt) {
        EXPECT_EQ(RPCErrorFromPSVTError(error), code) << static_cast<int>(error);
        const UniValue reply{MakePsvtErrorReply(error)};
        // Compares the serialized text, which covers the code, the message and the member order at
        // once.
        EXPECT_EQ(reply.write(), MakeJsonRpcError(code, common::PSVTErrorString(error).original).write());
    }
    // The loop takes its expected message from PSVTErrorString, so it would follow a change of
    // wording. This literal fixes what clients receive.
    EXPECT_EQ(MakePsvtErrorReply(PSVTError::SIGHASH_DIFFERS).write(),
              R"({"code":-22,"message":"Specified sighash value does not match value stored in PSVT"})");

    using node::TransactionError;
    const std::pair<TransactionError, int> tx[] = {
        {TransactionError::SUCCESS, -25},          {TransactionError::INPUTS_MISSING_OR_SPENT, -25},
        {TransactionError::OUTPUTS_IN_UTXO_SET, -27}, {TransactionError::REJECTED_BY_MEMPOOL, -26},
        {TransactionError::MEMPOOL_INTERNAL, -25}, {TransactionError::FEE_ABOVE_MAXIMUM, -25},
        {TransactionError::BURN_ABOVE_MAXIMUM, -25}, {TransactionError::PACKAGE_INVALID, -25},
    };
    // SUCCESS is in the table as well: the mapper has no separate result for it and gives the
    // general code -25.
    for (const auto& [error, code] : tx) {
        EXPECT_EQ(RPCErrorFromTransactionError(error), code) << static_cast<int>(error);
        EXPECT_EQ(MakeTransactionErrorReply(error).write(),
                  MakeJsonRpcError(code, common::TransactionErrorString(error).original).write());
        // A text supplied by the caller replaces the standard message, while the code still comes
        // from the error.
        EXPECT_EQ(MakeTransactionErrorReply(error, "bad-txns-inputs").write(),
                  MakeJsonRpcError(code, "bad-txns-inputs").write());
    }
    EXPECT_EQ(MakeTransactionErrorReply(TransactionError::REJECTED_BY_MEMPOOL).write(),
              R"({"code":-26,"message":"Transaction rejected by mempool"})");
    // An empty text counts as none supplied and falls back to the standard message, so a reply
    // never goes out with a blank one for this error.
    EXPECT_EQ(MakeTransactionErrorReply(TransactionError::OUTPUTS_IN_UTXO_SET, "").write(),
              R"({"code":-27,"message":"Transaction outputs already in utxo set"})");
}

TEST(RpcValueTest, PushWarnings)
{
    UniValue obj{UniValue::VOBJ};
    obj.pushKV("result", 1);
    // Empty lists, in either form, must not add a "warnings" member; clients can take its presence
    // as a sign that there is something to show.
    PushWarnings(UniValue{UniValue::VARR}, obj);
    PushWarnings(std::vector<bilingual_str>{}, obj);
    EXPECT_EQ(obj.write(), R"({"result":1})");

    UniValue warnings{UniValue::VARR};
    warnings.push_back("low fee");
    PushWarnings(warnings, obj);
    EXPECT_EQ(obj.write(), R"({"result":1,"warnings":["low fee"]})");

    // The untranslated texts, in order.
    UniValue other{UniValue::VOBJ};
    // The second entry has a translation that differs from its original, which shows that the
    // original is what goes into the reply.
    PushWarnings(std::vector<bilingual_str>{Untranslated("first"), bilingual_str{"second", "zweite"}}, other);
    EXPECT_EQ(other.write(), R"({"warnings":["first","second"]})");
    EXPECT_EQ(BilingualStringsToUniValue({Untranslated("only")}).write(), R"(["only"])");
    // An empty list breaks this function's precondition, whereas PushWarnings accepts one. The
    // expected string is the source text of the check, so renaming its parameter means changing
    // this line too.
    EXPECT_EQ(RpcValueFailedCheck([] { BilingualStringsToUniValue({}); }), "!bilingual_strings.empty()");
}

TEST(RpcValueTest, GetTarget)
{
    arith_uint256 limit;
    // In compact form the first byte is a length in bytes and the other three are the leading
    // digits. 0x1d is 29 bytes, so 0x00ffff is followed by 26 zero bytes, which gives the first
    // hex string below.
    limit.SetCompact(0x1d00ffff);
    CBlockIndex index;
    index.nBits = 0x1d00ffff;
    // A target equal to the limit is accepted; only larger ones are refused.
    EXPECT_EQ(GetTarget(index, limit).GetHex(), "00000000ffff0000000000000000000000000000000000000000000000000000");
    index.nBits = 0x1b0404cb;
    // Here the length is 0x1b, or 27 bytes, so 0x0404cb is followed by 24 zero bytes, or 48 hex
    // digits.
    EXPECT_EQ(GetTarget(index, limit).GetHex(), "00000000000404cb000000000000000000000000000000000000000000000000");

    const std::string check{"DeriveTarget(blockindex.nBits, pow_limit)"};
    // Each value breaks a different rule. Zero bits give a zero target, 0x01ffff exceeds 0x00ffff
    // at the same length, 0x80 in the second byte sets the sign bit, and a length of 255 bytes
    // cannot fit in 256 bits.
    for (const uint32_t bits : {0u, 0x1d01ffffu /* above the limit */, 0x1d80ffffu /* negative */, 0xff123456u /* overflow */}) {
        index.nBits = bits;
        EXPECT_EQ(RpcValueFailedCheck([&] { GetTarget(index, limit); }), check) << std::hex << bits;
    }
}

TEST(RpcValueTest, OutputTypeNamesAndScriptDoc)
{
    // Pins both the names and their order, since the joined text goes into the help of the "type"
    // field checked below.
    EXPECT_EQ(GetAllOutputTypeNames(),
              "nonstandard, anchor, pubkey, pubkeyhash, scripthash, multisig, nulldata, witness_v0_scripthash, "
              "witness_v0_keyhash, witness_v1_taproot, witness_unknown, checkmodernsig, checkmodernpolicy");

    const std::vector<RPCResult> doc{ScriptPubKeyResultDoc()};
    struct Row {
        RPCResult::Type type;
        std::string key;
        bool optional;
        std::string description;
    };
    const Row rows[] = {
        {RPCResult::Type::STR, "asm", false, "Disassembly of the output script"},
        {RPCResult::Type::STR, "desc", false, "Inferred descriptor for the output"},
        {RPCResult::Type::STR_HEX, "hex", false, "The raw output script bytes, hex-encoded"},
        {RPCResult::Type::STR, "address", true, "The Tarnwick address (only if a well-defined address exists)"},
        {RPCResult::Type::STR, "type", false, "The type (one of: " + GetAllOutputTypeNames() + ")"},
    };
    // Has to be fatal: the loop indexes both lists with the same i and would run past the end of
    // rows if doc were longer.
    ASSERT_EQ(doc.size(), std::size(rows));
    for (size_t i = 0; i < doc.size(); ++i) {
        EXPECT_EQ(doc[i].m_type, rows[i].type) << i;
        EXPECT_EQ(doc[i].m_key, rows[i].key) << i;
        EXPECT_EQ(doc[i].m_optional, rows[i].optional) << i;
        EXPECT_EQ(doc[i].m_description, rows[i].description) << i;
        EXPECT_TRUE(doc[i].m_inner.empty()) << i;
    }
}

TEST(RpcValueTest, DescribeDestination)
{
    std::vector<unsigned char> bytes32(32);
    for (size_t i = 0; i < bytes32.size(); ++i) bytes32[i] = static_cast<unsigned char>(i);
    // The first 20 of the same bytes, for destinations that hold a 160-bit hash.
    const std::vector<unsigned char> bytes20(bytes32.begin(), bytes32.begin() + 20);
    const std::string hex32{HexStr(bytes32)};
    const std::string hex20{HexStr(bytes20)};
    // Confirms that HexStr writes bytes in storage order. The witness programs below are expected
    // in that order, not reversed as GetHex shows a hash.
    ASSERT_EQ(hex32.substr(0, 6), "000102");

    // A literal key needs no signing context, so this test works without the RpcValueKeys fixture.
    const CPubKey key{ParseHex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};
    struct Row {
        CTxDestination dest;
        std::string json;
    };
    // Members appear only where they apply. Destinations without an address give an empty object,
    // an unknown witness version leaves "isscript" out because its meaning is not known, and
    // PayToAnchor and ModernSigDestination report no version or program.
    const Row rows[] = {
        {CNoDestination{}, "{}"},
        {CNoDestination{CScript{} << OP_RETURN}, "{}"},
        {PubKeyDestination{key}, "{}"},
        {PKHash{uint160{bytes20}}, R"({"isscript":false,"iswitness":false})"},
        {ScriptHash{uint160{bytes20}}, R"({"isscript":true,"iswitness":false})"},
        {WitnessV0ScriptHash{uint256{bytes32}},
         R"({"isscript":true,"iswitness":true,"witness_version":0,"witness_program":")" + hex32 + R"("})"},
        {WitnessV0KeyHash{uint160{bytes20}},
         R"({"isscript":false,"iswitness":true,"witness_version":0,"witness_program":")" + hex20 + R"("})"},
        {WitnessV1Taproot{XOnlyPubKey{bytes32}},
         R"({"isscript":true,"iswitness":true,"witness_version":1,"witness_program":")" + hex32 + R"("})"},
        {PayToAnchor{}, R"({"isscript":true,"iswitness":true})"},
        {WitnessUnknown{2, {0xab, 0xcd}}, R"({"iswitness":true,"witness_version":2,"witness_program":"abcd"})"},
        {WitnessUnknown{16, bytes32}, R"({"iswitness":true,"witness_version":16,"witness_program":")" + hex32 + R"("})"},
        {ModernSigDestination{CScript{} << OP_1}, R"({"isscript":true,"iswitness":true})"},
    };
    for (const Row& row : rows) {
        // Compares serialized text, so the order of the members is part of the expectation; the
        // index in the failure output tells which variant alternative was described.
        EXPECT_EQ(DescribeDestination(row.dest).write(), row.json) << row.dest.index();
    }
}

} // namespace
