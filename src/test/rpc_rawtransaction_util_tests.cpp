// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/rawtransaction_util.h>

#include <addresstype.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <test/util/signing.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace rpc_rawtransaction_util_tests {

using signing_testing::KeyFromNumber;
using signing_testing::P2PKH;
using signing_testing::P2SH;
using signing_testing::P2WPKH;
using signing_testing::P2WSH;
using signing_testing::ToBytes;

// Feeds JSON text to the raw transaction helpers and checks both what they build and the exact
// text of their errors. The table tests turn each row into a UniValue with Json, make the call
// inside ErrorOf and compare the string it returns; rows that expect an error then skip the checks
// on the result. Keys, addresses and scripts come from small fixed numbers through the fixture, so
// expected scripts can be computed instead of typed in. TXID is shared by the JSON rows and by the
// outpoints used as coin map keys, so a lookup finds the coin that a row describes.
const std::string TXID = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

// Malformed text trips the Assert, so a typo in a table row can't be mistaken for an error of the
// helper under test. Bare values such as 5 or null are accepted too, which the rows with a wrong
// top-level type depend on.
UniValue Json(const std::string& text)
{
    UniValue value;
    Assert(value.read(text));
    return value;
}

/** "code: message" of the JSON-RPC error that f throws, "type: message" of a JSON type or range
 *  error (left to the command framework); "none" when it throws nothing. */
std::string ErrorOf(const std::function<void()>& f)
{
    // A JSON-RPC error is thrown as a UniValue, which doesn't derive from std::exception, so it
    // needs a handler of its own. Exceptions outside these two types pass through and fail the
    // test.
    try {
        f();
    } catch (const UniValue& error) {
        return strprintf("%d: %s", error["code"].getInt<int>(), error["message"].get_str());
    } catch (const std::runtime_error& error) {
        return std::string{"type: "} + error.what();
    }
    return "none";
}

// Gives the form in which scripts are written into the JSON rows, so the same function serves for
// building input and for comparing results.
std::string Hex(const CScript& script) { return HexStr(ToBytes(script)); }

// Regtest is selected before each test because EncodeAddress, and the address parsing it is
// matched against, depend on the chain parameters in force.
class RawTransactionUtilTest : public signing_testing::SigningContextTest
{
protected:
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }

    const CKey& Key() const
    {
        // Built on the first call and kept until the program ends, so the returned reference stays
        // valid and addresses, scripts and signatures in a test all belong to the same key.
        static const CKey key = KeyFromNumber(21);
        return key;
    }
    std::string Address() const { return EncodeAddress(PKHash(Key().GetPubKey())); }
};

TEST_F(RawTransactionUtilTest, OutputsAndTheirErrors)
{
    const std::string a = Address();
    // Same public key as in a, but encoded as a witness address, so the two must lead to different
    // scripts: P2PKH for a and P2WPKH for b.
    const std::string b = EncodeAddress(WitnessV0KeyHash(Key().GetPubKey()));
    struct Case {
        std::string name;
        std::string outputs;
        std::string error; // "none" for success
        // A vector, not a map, because the order of the outputs is checked as well.
        std::vector<std::pair<std::string, CAmount>> parsed; // script hex, amount
    };
    // Amounts are in coins with eight decimals: 1.5 becomes 150000000 and "0.00000001" becomes 1.
    // A data output has amount 0 and the script 6a (OP_RETURN), a push length and the bytes, so
    // "00ff" gives 6a0200ff. The number 1234 is taken by its digits as hex, giving the two bytes
    // 12 34. The row with both a bad address and a bad amount fixes the order of the checks: the
    // amount error is the one reported.
    const std::vector<Case> cases{
        {"object", "{\"" + a + "\": 1.5, \"data\": \"00ff\"}", "none",
         {{Hex(P2PKH(Key().GetPubKey())), 150000000}, {"6a0200ff", 0}}},
        {"array of one-key objects", "[{\"" + b + "\": \"0.00000001\"}, {\"data\": 1234}]", "none",
         {{Hex(P2WPKH(Key().GetPubKey())), 1}, {"6a021234", 0}}},
        {"null", "null", "-8: Invalid parameter, output argument must be non-null", {}},
        {"not an object or array", "5", "type: JSON value of type number is not of expected type array", {}},
        {"element not an object", "[5]", "-8: Invalid parameter, key-value pair not an object as expected", {}},
        {"element with two keys", "[{\"data\": \"00\", \"x\": 1}]", "-8: Invalid parameter, key-value pair must contain exactly one key", {}},
        {"duplicated address", "[{\"" + a + "\": 1}, {\"" + a + "\": 2}]", "-8: Invalid parameter, duplicated address: " + a, {}},
        {"duplicate data in an object", "{\"data\": \"00\", \"data\": \"11\"}", "-8: Invalid parameter, duplicate key: data", {}},
        {"duplicate data in an array", "[{\"data\": \"00\"}, {\"data\": \"11\"}]", "-8: Invalid parameter, duplicate key: data", {}},
        {"bad data", "{\"data\": \"0g\"}", "-8: Data must be hexadecimal string (not '0g')", {}},
        {"bad address", "{\"nope\": 1}", "-5: Invalid Veldrin address: nope", {}},
        {"bad amount before bad address", "{\"nope\": \"x\"}", "-3: Invalid amount", {}},
        {"null amount", "{\"" + a + "\": null}", "-3: Amount is not a number or string", {}},
        {"negative amount", "{\"" + a + "\": -1}", "-3: Amount out of range", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMutableTransaction tx;
        // Json runs inside the lambda, and tx is captured by reference so that the outputs can be
        // inspected after the call.
        const std::string error = ErrorOf([&] { AddJsonOutputs(tx, Json(c.outputs)); });
        EXPECT_EQ(error, c.error);
        if (c.error != "none") continue;
        // Fatal on a mismatch, since the loop below indexes tx.vout by the size of the expected
        // list.
        ASSERT_EQ(tx.vout.size(), c.parsed.size());
        for (size_t i = 0; i < c.parsed.size(); ++i) {
            EXPECT_EQ(Hex(tx.vout[i].scriptPubKey), c.parsed[i].first);
            EXPECT_EQ(tx.vout[i].nValue, c.parsed[i].second);
        }
    }
}

TEST_F(RawTransactionUtilTest, InputsSequencesAndLockTime)
{
    const std::string outputs = "{\"data\": \"00\"}";
    // The extra text lands right after the vout value, inside the object, so it must be empty or
    // begin with a comma.
    const auto input = [](const std::string& extra) { return "[{\"txid\": \"" + TXID + "\", \"vout\": 1" + extra + "}]"; };
    struct Case {
        std::string name;
        std::string inputs;
        // JSON text, so that null (no lock time given) can be told apart from 0.
        std::string locktime;
        std::optional<bool> replaceable;
        std::string error;
        // Compared only when the call succeeds and there is an input; the 0 in the other rows is a
        // filler.
        uint32_t sequence;
    };
    // Without an explicit sequence, replaceable decides: absent or true gives 0xFFFFFFFD, false
    // gives 0xFFFFFFFF with lock time 0 and 0xFFFFFFFE with a nonzero one, because a lock time has
    // no effect when every input has the final sequence 0xFFFFFFFF. An explicit number wins, as 5
    // does, but 4294967295 (0xFFFFFFFF) clashes with replaceable true, which needs at most
    // 0xFFFFFFFD. Both sequence and lock time must fit in 32 bits, so -1 and 4294967296 are
    // refused. With an empty input list there is no sequence to contradict, so replaceable true
    // passes.
    const std::vector<Case> cases{
        {"replaceable absent", input(""), "null", std::nullopt, "none", 0xFFFFFFFD},
        {"replaceable true", input(""), "7", true, "none", 0xFFFFFFFD},
        {"replaceable false, lock time 0", input(""), "0", false, "none", 0xFFFFFFFF},
        {"replaceable false, lock time 1", input(""), "1", false, "none", 0xFFFFFFFE},
        {"explicit sequence", input(", \"sequence\": 5"), "null", false, "none", 5},
        {"sequence as a string is ignored", input(", \"sequence\": \"5\""), "null", std::nullopt, "none", 0xFFFFFFFD},
        {"sequence -1", input(", \"sequence\": -1"), "null", std::nullopt, "-8: Invalid parameter, sequence number is out of range", 0},
        {"sequence 2^32", input(", \"sequence\": 4294967296"), "null", std::nullopt, "-8: Invalid parameter, sequence number is out of range", 0},
        {"locktime -1", input(""), "-1", std::nullopt, "-8: Invalid parameter, locktime out of range", 0},
        {"locktime 2^32", input(""), "4294967296", std::nullopt, "-8: Invalid parameter, locktime out of range", 0},
        {"contradiction", input(", \"sequence\": 4294967295"), "null", true,
         "-8: Invalid parameter combination: Sequence number(s) contradict replaceable option", 0},
        {"replaceable true without inputs", "[]", "null", true, "none", 0},
        {"missing vout", "[{\"txid\": \"" + TXID + "\"}]", "null", std::nullopt, "-8: Invalid parameter, missing vout key", 0},
        {"negative vout", "[{\"txid\": \"" + TXID + "\", \"vout\": -1}]", "null", std::nullopt, "-8: Invalid parameter, vout cannot be negative", 0},
        {"short txid", "[{\"txid\": \"00\", \"vout\": 0}]", "null", std::nullopt, "-8: txid must be of length 64 (not 2, for '00')", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMutableTransaction tx;
        // The assignment is skipped when the call throws, which leaves tx empty; the next line
        // therefore stops before vin[0] is touched.
        EXPECT_EQ(ErrorOf([&] { tx = BuildRawTransaction(Json(c.inputs), Json(outputs), Json(c.locktime), c.replaceable); }), c.error);
        if (c.error != "none" || tx.vin.empty()) continue;
        EXPECT_EQ(tx.vin[0].nSequence, c.sequence);
        EXPECT_EQ(tx.vin[0].prevout.n, 1u);
        EXPECT_EQ(tx.vin[0].prevout.hash.GetHex(), TXID);
        // Compared with a default-constructed transaction instead of a literal, so the row data
        // needn't change with the default version.
        EXPECT_EQ(tx.version, CMutableTransaction{}.version);
    }
}

TEST_F(RawTransactionUtilTest, PreviousOutputs)
{
    const CPubKey pub = Key().GetPubKey();
    // The scripts are nested: wsh commits to the hash of wsh_inner, and p2sh_wsh to the hash of
    // wsh. For p2sh_wsh, wsh is thus the redeem script and wsh_inner the witness script.
    const CScript wsh_inner = CScript() << ToBytes(pub) << OP_CHECKSIG;
    const CScript wsh = P2WSH(wsh_inner);
    const CScript p2sh_wsh = P2SH(wsh);
    const CScript pkh = P2PKH(pub);
    // Index 0 has to agree with the "vout" that the prevout lambda writes, or the lookups in the
    // coin map would miss.
    const COutPoint outpoint(Txid::FromHex(TXID).value(), 0);
    const auto prevout = [&](const CScript& script, const std::string& extra) {
        return "[{\"txid\": \"" + TXID + "\", \"vout\": 0, \"scriptPubKey\": \"" + Hex(script) + "\"" + extra + "}]";
    };
    struct Case {
        std::string name;
        std::string prevtxs;
        std::optional<CScript> known; // an unspent coin the node holds already
        std::string error;
        // Empty for the rows that fail, which also switches off the checks on the map and the
        // provider.
        std::optional<CAmount> amount;
    };
    // An absent amount is stored as MAX_MONEY, while an explicit null is parsed as an amount and
    // refused. For a P2SH output the witness script alone is enough, because the P2WSH script
    // built from it is the redeem script whose hash the output holds. When both scripts are given
    // they must belong together: "51" (OP_1) is not the P2WSH of wsh_inner, so that pair is
    // refused, and given alone it doesn't hash to the P2SH output either.
    const std::vector<Case> cases{
        {"amount given", prevout(pkh, ", \"amount\": 0.5"), std::nullopt, "none", 50000000},
        {"amount absent", prevout(pkh, ""), std::nullopt, "none", MAX_MONEY},
        {"amount null", prevout(pkh, ", \"amount\": null"), std::nullopt, "-3: Amount is not a number or string", std::nullopt},
        {"same script as the known coin", prevout(pkh, ", \"amount\": 1"), pkh, "none", COIN},
        {"not an object", "[5]", std::nullopt, "-22: expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}", std::nullopt},
        {"missing scriptPubKey", "[{\"txid\": \"" + TXID + "\", \"vout\": 0}]", std::nullopt, "-3: Missing scriptPubKey", std::nullopt},
        {"negative vout", "[{\"txid\": \"" + TXID + "\", \"vout\": -1, \"scriptPubKey\": \"00\"}]", std::nullopt, "-22: vout cannot be negative", std::nullopt},
        {"P2SH with only the witness script", prevout(p2sh_wsh, ", \"witnessScript\": \"" + Hex(wsh_inner) + "\""), std::nullopt, "none", MAX_MONEY},
        {"P2WSH with both, redeem the P2WSH", prevout(wsh, ", \"witnessScript\": \"" + Hex(wsh_inner) + "\", \"redeemScript\": \"" + Hex(wsh) + "\""),
         std::nullopt, "none", MAX_MONEY},
        {"P2WSH without scripts", prevout(wsh, ""), std::nullopt, "-8: Missing redeemScript/witnessScript", std::nullopt},
        {"redeem not the P2WSH of the witness script", prevout(wsh, ", \"witnessScript\": \"" + Hex(wsh_inner) + "\", \"redeemScript\": \"51\""),
         std::nullopt, "-8: redeemScript does not correspond to witnessScript", std::nullopt},
        {"scripts of another output", prevout(p2sh_wsh, ", \"redeemScript\": \"51\""), std::nullopt,
         "-8: redeemScript/witnessScript does not match scriptPubKey", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<COutPoint, Coin> coins;
        // Value 7 and height 5 differ from what is expected after the call (COIN and height 1), so
        // the row shows that a matching known coin is overwritten, not kept.
        if (c.known) coins[outpoint] = Coin(CTxOut(7, *c.known), 5, false);
        FlatSigningProvider provider;
        EXPECT_EQ(ErrorOf([&] { ParsePrevOutputs(Json(c.prevtxs), &provider, coins); }), c.error);
        if (!c.amount) continue;
        ASSERT_EQ(coins.count(outpoint), 1u);
        EXPECT_EQ(coins.at(outpoint).out.nValue, *c.amount);
        EXPECT_EQ(coins.at(outpoint).nHeight, 1u);
        EXPECT_FALSE(coins.at(outpoint).IsCoinBase());
        // The row's name selects this check, so a successful row with scripts must keep a name
        // that begins with "P2". Both the inner script and its P2WSH wrapper have to be
        // registered, even when the row passed only the witness script, since signing looks up
        // each layer by its hash.
        if (c.name.starts_with("P2")) {
            EXPECT_EQ(provider.scripts.count(CScriptID{wsh_inner}), 1u);
            EXPECT_EQ(provider.scripts.count(CScriptID{wsh}), 1u);
        }
    }

    // Given twice with the same script the later amount wins; with another script, or against an
    // unspent coin of another script, the mismatch shows both scripts as asm.
    std::map<COutPoint, Coin> coins;
    const std::string twice = "[{\"txid\": \"" + TXID + "\", \"vout\": 0, \"scriptPubKey\": \"" + Hex(pkh) + "\", \"amount\": 1}," +
                              " {\"txid\": \"" + TXID + "\", \"vout\": 0, \"scriptPubKey\": \"" + Hex(pkh) + "\", \"amount\": 2}]";
    // A null provider is accepted here; the coin is still recorded.
    EXPECT_EQ(ErrorOf([&] { ParsePrevOutputs(Json(twice), nullptr, coins); }), "none");
    EXPECT_EQ(coins.at(outpoint).out.nValue, 2 * COIN);
    // Uses the same outpoint as the entry left in coins by the call above, so only the script
    // differs: OP_1, printed as 1 in asm, against the P2PKH script.
    const std::string other = prevout(CScript() << OP_1, "");
    EXPECT_EQ(ErrorOf([&] { ParsePrevOutputs(Json(other), nullptr, coins); }),
              "-22: Previous output scriptPubKey mismatch:\n" + ScriptToAsmText(pkh) + "\nvs:\n1");
    // A spent coin in the map does not count.
    coins[outpoint].Clear();
    // The very text that was refused above now passes, because only the spent state of the entry
    // changed.
    EXPECT_EQ(ErrorOf([&] { ParsePrevOutputs(Json(other), nullptr, coins); }), "none");
}

TEST_F(RawTransactionUtilTest, SigningResults)
{
    const CScript wpkh = P2WPKH(Key().GetPubKey());
    const COutPoint outpoint(Txid::FromHex(TXID).value(), 0);
    FlatSigningProvider provider;
    // Follows the map convention: an iterator to the entry and whether it was added. Inserting key
    // 22 under the id of key 21 returns false and leaves key 21 in place.
    const auto [pos, inserted] = InsertSecureKey(provider.keys, Key().GetPubKey().GetID(), Key());
    EXPECT_TRUE(inserted);
    EXPECT_EQ(pos->second.GetPubKey(), Key().GetPubKey());
    EXPECT_FALSE(InsertSecureKey(provider.keys, Key().GetPubKey().GetID(), KeyFromNumber(22)).second);
    EXPECT_EQ(provider.keys.at(Key().GetPubKey().GetID()).GetPubKey(), Key().GetPubKey());
    // The provider keeps public keys apart from private ones, and spending a P2WPKH output needs
    // the public key found by its hash.
    provider.pubkeys[Key().GetPubKey().GetID()] = Key().GetPubKey();

    // Fee and fee rate from the spent total.
    {
        CMutableTransaction tx;
        tx.vin.emplace_back(outpoint);
        // The coin below is worth 100000, so this output leaves a fee of 1000, written as
        // 0.00001000.
        tx.vout.emplace_back(99000, CScript() << OP_RETURN);
        std::map<COutPoint, Coin> coins;
        coins[outpoint] = Coin(CTxOut(100000, wpkh), 1, false);
        UniValue reply(UniValue::VOBJ);
        // The null value stands for an omitted sighash argument. tx is signed in place, which is
        // why it can be measured and encoded again below.
        SignTransactionWithKeys(tx, provider, coins, UniValue{}, reply);
        EXPECT_TRUE(reply["complete"].get_bool());
        EXPECT_EQ(reply["fee"].getValStr(), "0.00001000");
        const int64_t vsize = TxVirtualSize(CTransaction(tx), 0, 0);
        // Fee times 1000 divided by the virtual size, rounded down; a size of 150 would give
        // 1000000 / 150 = 6666 per 1000 virtual bytes. The size has to be taken after signing,
        // since the witness counts towards it.
        EXPECT_EQ(reply["feerate"].getValStr(), FormatMoney(1000 * 1000 / vsize));
        EXPECT_EQ(reply["hex"].get_str(), EncodeTxHex(CTransaction(tx)));
        EXPECT_FALSE(reply.exists("errors"));
        EXPECT_EQ(ErrorOf([&] { SignTransactionWithKeys(tx, provider, coins, UniValue{"NOPE"}, reply); }),
                  "-8: 'NOPE' is not a valid sighash parameter.");
    }
    // Errors: new entries first, then the caller's; "Missing amount" is thrown with the output's text.
    {
        CMutableTransaction tx;
        tx.vin.emplace_back(outpoint);
        // Puts one recognizable byte on the witness stack, so that the error entry has something
        // to report as "01".
        tx.vin[0].scriptWitness.stack = {{0x01}};
        tx.vout.emplace_back(1, CScript() << OP_RETURN);
        std::map<COutPoint, Coin> coins;
        coins[outpoint] = Coin(CTxOut(100000, wpkh), 1, false);
        // Keyed by input index, so 0 refers to the input added above.
        std::map<int, bilingual_str> errors{{0, Untranslated("boom")}};
        UniValue reply(UniValue::VOBJ);
        UniValue old(UniValue::VARR);
        old.push_back("earlier");
        // An error already present in the reply, which has to survive the call and end up behind
        // the new one.
        reply.pushKV("errors", old);
        SignTransactionForRPC(tx, false, coins, errors, reply);
        ASSERT_EQ(reply["errors"].size(), 2u);
        const UniValue& entry = reply["errors"][0];
        EXPECT_EQ(entry.get_keys(), (std::vector<std::string>{"txid", "vout", "witness", "scriptSig", "sequence", "error"}));
        EXPECT_EQ(entry["txid"].get_str(), TXID);
        EXPECT_EQ(entry["witness"][0].get_str(), "01");
        // Read as 64 bits because the default sequence, 4294967295, doesn't fit in a signed 32-bit
        // integer.
        EXPECT_EQ(entry["sequence"].getInt<int64_t>(), 0xFFFFFFFF);
        EXPECT_EQ(entry["error"].get_str(), "boom");
        EXPECT_EQ(reply["errors"][1].get_str(), "earlier");
        EXPECT_FALSE(reply.exists("fee"));

        // MAX_MONEY is the value ParsePrevOutputs stores when no amount was given, so a coin with
        // it counts as having an unknown amount. The message prints that value as
        // 21000000.00000000 and cuts the script to its first 30 hex digits, which is 15 of its 22
        // bytes.
        coins[outpoint] = Coin(CTxOut(MAX_MONEY, wpkh), 1, false);
        UniValue missing(UniValue::VOBJ);
        EXPECT_EQ(ErrorOf([&] { SignTransactionWithKeys(tx, provider, coins, UniValue{}, missing); }),
                  "-3: Missing amount for CTxOut(nValue=21000000.00000000, scriptPubKey=" + Hex(wpkh).substr(0, 30) + ")");
    }
}

} // namespace rpc_rawtransaction_util_tests
