/*
 * Exercises the script classifier and its companions, mostly through scripts written as hex.
 * ClassifyOutputScript returns a type and fills a list of byte strings, which HexAll turns into
 * text for comparison with the tables; rejected scripts must give NONSTANDARD and an empty list.
 * Other tests check type names, the decoding of counts, the matching of CHECKSIGADD multisig
 * scripts, and the builders, whose output is compared as hex or fed back to the classifier.
 */
#include <script/solver.h>

#include <crypto/hex_base.h>
#include <pubkey.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <test/util/mldsa_vectors.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using mldsa_test::Hex;

namespace {

using Solutions = std::vector<std::vector<unsigned char>>;

// The bytes go into the script as they are, with no push opcodes added, so a table row can hold
// truncated or non-minimal pushes.
CScript ScriptFromHex(const std::string& hex)
{
    const std::vector<uint8_t> bytes = Hex(hex);
    return CScript(bytes.begin(), bytes.end());
}

std::string ScriptHex(const CScript& s) { return HexStr(std::span<const uint8_t>{s.data(), s.size()}); }

/** n bytes of b as hex. */
std::string Rep(uint8_t b, size_t n) { return HexStr(std::vector<uint8_t>(n, b)); }

/** Solutions written as hex strings, for compact expectations. */
std::vector<std::string> HexAll(const Solutions& s)
{
    std::vector<std::string> out;
    for (const auto& v : s) out.push_back(HexStr(v));
    return out;
}

} // namespace

TEST(SolverTests, OutputTypeNames)
{
    // Listed in the numeric order of the enum, since the loop below requires each entry's index to
    // equal its value; a type inserted in the middle shifts the ones after it.
    const std::vector<std::pair<TxoutType, std::string>> names{
        {TxoutType::NONSTANDARD, "nonstandard"},
        {TxoutType::ANCHOR, "anchor"},
        {TxoutType::PUBKEY, "pubkey"},
        {TxoutType::PUBKEYHASH, "pubkeyhash"},
        {TxoutType::SCRIPTHASH, "scripthash"},
        {TxoutType::MULTISIG, "multisig"},
        {TxoutType::NULLDATA, "nulldata"},
        {TxoutType::WITNESS_V0_SCRIPTHASH, "witness_v0_scripthash"},
        {TxoutType::WITNESS_V0_KEYHASH, "witness_v0_keyhash"},
        {TxoutType::WITNESS_V1_TAPROOT, "witness_v1_taproot"},
        {TxoutType::WITNESS_UNKNOWN, "witness_unknown"},
        {TxoutType::CHECKMODERNSIG, "checkmodernsig"},
        {TxoutType::CHECKMODERNPOLICY, "checkmodernpolicy"},
    };
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(static_cast<int>(names[i].first), static_cast<int>(i));
        EXPECT_EQ(GetTxnOutputType(names[i].first), names[i].second);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The table ends at 12, CHECKMODERNPOLICY, so 13 is the first value past it and must stop the
    // process.
    EXPECT_DEATH(GetTxnOutputType(static_cast<TxoutType>(13)), "false");
}

TEST(SolverTests, ClassifyOutputScripts)
{
    const std::string k1 = "02" + Rep(0x11, 32), k2 = "03" + Rep(0x22, 32), k3 = "02" + Rep(0x33, 32);
    const std::string u1 = "04" + Rep(0x44, 64);
    const std::string h32 = Rep(0xab, 32), h20 = Rep(0xcd, 20);
    const std::string ha = Rep(0x01, 32), hb = Rep(0x02, 32);
    std::string keys21;
    // Each entry is the opcode 21 (hex), which pushes 33 bytes, followed by the key. Twenty-one of
    // them are one more than the classifier accepts.
    for (int i = 0; i < 21; ++i) keys21 += "21" + k1;

    struct Case {
        std::string script;
        TxoutType type;
        // Expected byte strings in order, as hex; numbers appear as a single byte, so version 16
        // is "10" and not its opcode 60.
        std::vector<std::string> solutions;
        const char* what;
    };
    // Adjacent literals such as "52" "20" form one string, split to show the opcodes. Codes 51 to
    // 60 stand for the numbers 1 to 16, and 01 to 4b push that many bytes. The 2-of-2 policy row
    // thus reads: required 2, two 32-byte hashes, count 2, version 1, type 2, then the opcode bc;
    // its solutions keep that order. A 25-byte program under version 0 is NONSTANDARD, while the
    // programs under versions 2 and 16 give WITNESS_UNKNOWN.
    const Case cases[] = {
        // Post-quantum scripts come first; those naming no kind fall through to nonstandard.
        {"20" + h32 + "5151bb", TxoutType::CHECKMODERNSIG, {h32, "01", "01"}, "ML-DSA-44 single key"},
        {"20" + h32 + "5152bb", TxoutType::CHECKMODERNSIG, {h32, "01", "02"}, "ML-DSA-87 single key"},
        {"20" + h32 + "5153bb", TxoutType::NONSTANDARD, {}, "single key, type 3"},
        {"20" + h32 + "5251bb", TxoutType::NONSTANDARD, {}, "single key, version 2"},
        {"52" "20" + ha + "20" + hb + "525152bc", TxoutType::CHECKMODERNPOLICY, {"02", ha, hb, "02", "01", "02"}, "2-of-2 policy"},
        {"51" "20" + ha + "515451bc", TxoutType::NONSTANDARD, {}, "policy, version 4"},
        {"52" "20" + hb + "20" + ha + "525151bc", TxoutType::NONSTANDARD, {}, "policy, hashes descending"},
        // Hashes and witness programs.
        {"a914" + h20 + "87", TxoutType::SCRIPTHASH, {h20}, "pay to script hash"},
        {"0014" + h20, TxoutType::WITNESS_V0_KEYHASH, {h20}, "v0 key hash"},
        {"0020" + h32, TxoutType::WITNESS_V0_SCRIPTHASH, {h32}, "v0 script hash"},
        {"5120" + h32, TxoutType::WITNESS_V1_TAPROOT, {h32}, "taproot"},
        {"51024e73", TxoutType::ANCHOR, {}, "anchor"},
        {"51024e74", TxoutType::WITNESS_UNKNOWN, {"01", "4e74"}, "v1 two-byte program"},
        {"5214" + h20, TxoutType::WITNESS_UNKNOWN, {"02", h20}, "v2 program"},
        {"6028" + Rep(0x99, 40), TxoutType::WITNESS_UNKNOWN, {"10", Rep(0x99, 40)}, "v16 40-byte program"},
        {"0019" + Rep(0x77, 25), TxoutType::NONSTANDARD, {}, "v0 25-byte program"},
        // Data carriers.
        {"6a", TxoutType::NULLDATA, {}, "OP_RETURN alone"},
        {"6a0401020304" "4c0100" "51", TxoutType::NULLDATA, {}, "OP_RETURN pushes"},
        {"6a61", TxoutType::NONSTANDARD, {}, "OP_RETURN OP_NOP"},
        {"6a05010203", TxoutType::NONSTANDARD, {}, "OP_RETURN truncated push"},
        {"", TxoutType::NONSTANDARD, {}, "empty"},
        // Keys.
        {"21" + k1 + "ac", TxoutType::PUBKEY, {k1}, "compressed key"},
        {"41" + u1 + "ac", TxoutType::PUBKEY, {u1}, "uncompressed key"},
        {"41" "06" + Rep(0x44, 64) + "ac", TxoutType::PUBKEY, {"06" + Rep(0x44, 64)}, "hybrid key"},
        {"21" "04" + Rep(0x11, 32) + "ac", TxoutType::NONSTANDARD, {}, "33 bytes starting 0x04"},
        {"41" "02" + Rep(0x44, 64) + "ac", TxoutType::NONSTANDARD, {}, "65 bytes starting 0x02"},
        {"21" + k1 + "ad", TxoutType::NONSTANDARD, {}, "key with CHECKSIGVERIFY"},
        {"76a914" + h20 + "88ac", TxoutType::PUBKEYHASH, {h20}, "key hash"},
        {"76a914" + h20 + "88ae", TxoutType::NONSTANDARD, {}, "key hash ending CHECKMULTISIG"},
        // Bare multisig.
        {"52" "21" + k1 + "21" + k2 + "21" + k3 + "53ae", TxoutType::MULTISIG, {"02", k1, k2, k3, "03"}, "2-of-3"},
        {"51" "41" + u1 + "21" + k1 + "52ae", TxoutType::MULTISIG, {"01", u1, k1, "02"}, "mixed key sizes"},
        {"52" "21" + k1 + "21" + k2 + "21" + k3 + "54ae", TxoutType::NONSTANDARD, {}, "key count 4 for 3 keys"},
        {"53" "21" + k1 + "21" + k2 + "21" + k3 + "52ae", TxoutType::NONSTANDARD, {}, "3 required of count 2"},
        {"00" "21" + k1 + "51ae", TxoutType::NONSTANDARD, {}, "0 required"},
        {"0114" + keys21 + "0115ae", TxoutType::NONSTANDARD, {}, "21-of-21"},
        {"51" "21" + k1 + "51" "51ae", TxoutType::NONSTANDARD, {}, "byte between count and CHECKMULTISIG"},
        {"51" "21" "05" + Rep(0x11, 32) + "51ae", TxoutType::NONSTANDARD, {}, "bad key first byte"},
        {"0101" "21" + k1 + "51ae", TxoutType::NONSTANDARD, {}, "required 1 pushed instead of OP_1"},
        {"0100" "21" + k1 + "51ae", TxoutType::NONSTANDARD, {}, "required pushed non-minimally"},
        {"ae", TxoutType::NONSTANDARD, {}, "CHECKMULTISIG alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Solutions solutions{{0xde, 0xad}}; // must be cleared
        EXPECT_EQ(GetTxnOutputType(ClassifyOutputScript(ScriptFromHex(c.script), solutions)), GetTxnOutputType(c.type));
        EXPECT_EQ(HexAll(solutions), c.solutions);
    }

    // 20-of-20 is the largest bare multisig; the counts are then pushed numbers.
    std::string keys20;
    // OP_16 is the highest number opcode, so 20 is pushed as the byte 0x14 and 0114 stands on both
    // sides of the keys. The expected list has 22 entries: the required count, twenty keys and the
    // key count. The same key repeated twenty times is still accepted.
    std::vector<std::string> expected{"14"};
    for (int i = 0; i < 20; ++i) {
        keys20 += "21" + k2;
        expected.push_back(k2);
    }
    expected.push_back("14");
    Solutions solutions;
    EXPECT_EQ(ClassifyOutputScript(ScriptFromHex("0114" + keys20 + "0114ae"), solutions), TxoutType::MULTISIG);
    EXPECT_EQ(HexAll(solutions), expected);
}

TEST(SolverTests, ClassifiesWhatTheModernBuildersMake)
{
    const uint256 a{std::span<const unsigned char>{Hex(Rep(0x0a, 32))}}, b{std::span<const unsigned char>{Hex(Rep(0x0b, 32))}};
    Solutions solutions;
    EXPECT_EQ(ClassifyOutputScript(ModernSigScript(a, 1, 1), solutions), TxoutType::CHECKMODERNSIG);
    // Passed in descending order, while the expected solutions have a first: the builder must
    // sort, because the classifier refuses descending hashes.
    const std::vector<uint256> hashes{b, a};
    EXPECT_EQ(ClassifyOutputScript(*ModernPolicyScript(1, hashes, 1, 2), solutions), TxoutType::CHECKMODERNPOLICY);
    EXPECT_EQ(HexAll(solutions), (std::vector<std::string>{"01", Rep(0x0a, 32), Rep(0x0b, 32), "02", "01", "02"}));
}

TEST(SolverTests, DecodeCountOp)
{
    struct Case {
        opcodetype opcode;
        std::string data;
        // Both bounds are inclusive: with 1 to 20, OP_1 gives 1 and the pushed byte 14 gives 20,
        // while 15, which is 21, gives no value.
        int min, max;
        std::optional<int> expected;
    };
    // Numbers are little-endian with the sign in the top bit of the last byte: e803 is 0x03e8 =
    // 1000, and 91 is 0x11 with the sign set, -17. OP_0 and OP_1NEGATE give no value even where
    // the range includes 0 or -1. A number with its own opcode must not be pushed as data, so 05
    // fails where 11 (17) succeeds.
    const Case cases[] = {
        {OP_1, "", 1, 20, 1},
        {OP_16, "", 1, 20, 16},
        {OP_16, "", 1, 15, std::nullopt},
        {OP_2, "", 3, 20, std::nullopt},
        {OP_0, "", 0, 20, std::nullopt},
        {OP_1NEGATE, "", -5, 20, std::nullopt},
        {static_cast<opcodetype>(0x01), "11", 1, 20, 17},
        {static_cast<opcodetype>(0x01), "14", 1, 20, 20},
        {static_cast<opcodetype>(0x01), "15", 1, 20, std::nullopt},
        {static_cast<opcodetype>(0x02), "e803", 1, 1000, 1000},
        {static_cast<opcodetype>(0x01), "05", 1, 20, std::nullopt},        // OP_5 is the minimal push
        {static_cast<opcodetype>(0x02), "1100", 1, 20, std::nullopt},      // non-minimal number
        {OP_PUSHDATA1, "11", 1, 20, std::nullopt},                          // non-minimal push
        {static_cast<opcodetype>(0x05), "0100000000", 1, 20, std::nullopt}, // five bytes
        {static_cast<opcodetype>(0x01), "81", -5, 20, std::nullopt},     // -1 is minimally OP_1NEGATE
        {static_cast<opcodetype>(0x01), "91", -20, 20, -17},
        {OP_CHECKSIG, "", 0, 20, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeCountOp(c.opcode, Hex(c.data.empty() ? "-" : c.data), c.min, c.max), c.expected)
            << GetOpName(c.opcode) << " " << c.data;
    }
}

TEST(SolverTests, MatchMultiA)
{
    const std::string x1 = Rep(0x01, 32), x2 = Rep(0x02, 32), x3 = Rep(0x03, 32);
    struct Case {
        std::string script;
        std::optional<int> k;
        std::vector<std::string> keys;
        const char* what;
    };
    // The accepted shape is a 32-byte key with CHECKSIG (ac), further keys each with CHECKSIGADD
    // (ba), then k and NUMEQUAL (9c). The 2-of-3 row has ac, ba, ba, 52, 9c and yields k = 2 with
    // the keys in script order. A k of 0 or above the number of keys is no match, nor is a script
    // with a second 9c at the end.
    const Case cases[] = {
        {"20" + x1 + "ac" "51" "9c", 1, {x1}, "1-of-1"},
        {"20" + x1 + "ac" "52" "9c", std::nullopt, {}, "2-of-1"},
        {"20" + x1 + "ac" "20" + x2 + "ba" "20" + x3 + "ba" "52" "9c", 2, {x1, x2, x3}, "2-of-3"},
        {"20" + x1 + "ac" "20" + x2 + "ac" "51" "9c", std::nullopt, {}, "second key with CHECKSIG"},
        {"20" + x1 + "ba" "51" "9c", std::nullopt, {}, "first key with CHECKSIGADD"},
        {"20" + x1 + "ac" "00" "9c", std::nullopt, {}, "k = 0"},
        {"20" + x1 + "ac" "0101" "9c", std::nullopt, {}, "k = 1 pushed non-minimally"},
        {"20" + x1 + "ac" "51" "9c" "9c", std::nullopt, {}, "two NUMEQUALs"},
        {"20" + x1 + "ac" "51", std::nullopt, {}, "no NUMEQUAL"},
        {"20" + x1 + "ac" "02" "9c", std::nullopt, {}, "truncated count push"},
        {"9c", std::nullopt, {}, "NUMEQUAL alone"},
        {"", std::nullopt, {}, "empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Kept in a variable because the returned keys point into its bytes; with a temporary they
        // would dangle once the call's statement ended.
        const CScript script = ScriptFromHex(c.script);
        const auto result = MatchMultiA(script);
        ASSERT_EQ(result.has_value(), c.k.has_value());
        if (!result) continue;
        EXPECT_EQ(result->first, *c.k);
        std::vector<std::string> keys;
        for (const auto& key : result->second) {
            EXPECT_GE(key.data(), script.data());
            EXPECT_LE(key.data() + key.size(), script.data() + script.size()); // views into the script
            keys.push_back(HexStr(key));
        }
        EXPECT_EQ(keys, c.keys);
    }

    // k above 16 is written as a number push.
    std::string big;
    for (int i = 0; i < 17; ++i) big += "20" + Rep(static_cast<uint8_t>(i + 1), 32) + (i == 0 ? "ac" : "ba");
    // The push 0111 carries the single byte 0x11, which is 17. The script is a temporary here, so
    // after this statement the keys in r dangle, and just k and the key count may be read.
    const auto r = MatchMultiA(ScriptFromHex(big + "0111" "9c"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, 17);
    EXPECT_EQ(r->second.size(), 17u);
    EXPECT_FALSE(MatchMultiA(ScriptFromHex(big + "0112" "9c")).has_value());
}

TEST(SolverTests, RawPubKeyAndMultisigScripts)
{
    const std::vector<unsigned char> a = Hex("03" + Rep(0x10, 32)), b = Hex("02" + Rep(0x20, 32));
    const std::vector<unsigned char> u = Hex("04" + Rep(0x05, 64));
    // A default-constructed CPubKey has size 0, which is why it turns up as the empty push 00 in
    // the scripts below.
    const CPubKey ka{a}, kb{b}, ku{u}, invalid{};

    EXPECT_EQ(ScriptHex(ScriptForRawPubKey(ka)), "21" + HexStr(a) + "ac");
    EXPECT_EQ(ScriptHex(ScriptForRawPubKey(ku)), "41" + HexStr(u) + "ac");
    EXPECT_EQ(ScriptHex(ScriptForRawPubKey(invalid)), "00ac");
    Solutions solutions;
    EXPECT_EQ(ClassifyOutputScript(ScriptForRawPubKey(ka), solutions), TxoutType::PUBKEY);

    // Sorted: b (0x02...) before a (0x03...); unsorted keeps the given order.
    EXPECT_EQ(ScriptHex(BuildMultisigScript(1, {ka, kb}, true)), "51" "21" + HexStr(b) + "21" + HexStr(a) + "52ae");
    EXPECT_EQ(ScriptHex(BuildMultisigScript(1, {ka, kb}, false)), "51" "21" + HexStr(a) + "21" + HexStr(b) + "52ae");
    // Byte-wise order over different lengths: 0x03... sorts before 0x04...
    EXPECT_EQ(ScriptHex(BuildMultisigScript(2, {ku, ka}, true)), "52" "21" + HexStr(a) + "41" + HexStr(u) + "52ae");
    // Nothing is checked: a count beyond 16 is a number push, an invalid key an empty push.
    std::vector<CPubKey> many(17, ka);
    // The script is 01 11, seventeen pushes of 33 bytes, 01 11, ae; the checks compare its first
    // two and last three bytes, where the required count and key count sit.
    const CScript big = BuildMultisigScript(17, many, false);
    EXPECT_EQ(ScriptHex(CScript(big.begin(), big.begin() + 2)), "0111");
    EXPECT_EQ(ScriptHex(CScript(big.end() - 3, big.end())), "0111ae");
    // Reads as required 0, an empty key, key count 1 and CHECKMULTISIG. The classification table
    // has a required count of 0 as NONSTANDARD, so a script from this builder need not be one that
    // ClassifyOutputScript accepts.
    EXPECT_EQ(ScriptHex(BuildMultisigScript(0, {invalid}, false)), "00" "00" "51ae");

    EXPECT_EQ(ClassifyOutputScript(BuildMultisigScript(1, {ka, kb}, true), solutions), TxoutType::MULTISIG);
    EXPECT_EQ(HexAll(solutions), (std::vector<std::string>{"01", HexStr(b), HexStr(a), "02"}));
}
