/*
 * Exercises conversion in both directions between output scripts and CTxDestination, along with
 * the hashing constructors, the ordering and the validity check. A table of raw scripts drives
 * both the extract-and-rebuild test and the validity test, so a row added there is picked up by
 * both. IsValidDestination takes only the destination, so its answer depends on the globally
 * selected chain; the last test therefore sets a chain with SelectedChain before each check.
 */
#include <addresstype.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/settings.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <pubkey.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <test/util/chainselect.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// The bytes become the script verbatim, with no push opcode added, so malformed or non-standard
// scripts can be written as plain hex.
CScript ScriptFromHex(const std::string& hex)
{
    const std::vector<unsigned char> bytes = ParseHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

std::string ScriptHex(const CScript& script) { return HexStr(std::span<const unsigned char>{script.data(), script.size()}); }

uint256 Filled(uint8_t b)
{
    // Parentheses matter: this makes 32 copies of b, whereas braces would make a two-byte vector
    // holding 32 and b.
    std::vector<unsigned char> bytes(32, b);
    return uint256{bytes};
}

// One header byte plus 64 hex digits gives 33 bytes, matching the 0x21 push used in the table.
const std::string KEY33 = "02" + std::string(64, '1');
const std::string KEY65 = "04" + std::string(128, '2');
const std::string H20 = "0102030405060708090a0b0c0d0e0f1011121314";
const std::string H32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The order must match the alternatives of CTxDestination, because the tests compare these values
// with dest.index(). PKH, for example, has to stay 2.
enum Kind { NODEST, PUBKEY, PKH, SH, WSH, WPKH, TR, ANCHOR, UNKNOWN, MODERN };

// addressable is the expected return value of ExtractDestination and is separate from kind: a bare
// public key is recognised as PUBKEY yet still returns false.
struct ExtractCase {
    std::string script_hex;
    Kind kind;
    bool addressable;
    const char* what;
};

std::vector<ExtractCase> ExtractCases()
{
    const std::string mldsa44 = ScriptHex(ModernSigScript(Filled(0x11), 1, 1));
    // Two of the three listed hashes are required; the last two arguments are the version and the
    // signature type.
    const std::string mldsa87_policy = ScriptHex(*ModernPolicyScript(2, std::vector<uint256>{Filled(1), Filled(2), Filled(3)}, 1, 2));
    return {
        {"", NODEST, false, "empty script"},
        {"51" "21" + KEY33 + "51ae", NODEST, false, "1-of-1 bare multisig"},
        {"6a04deadbeef", NODEST, false, "data carrier"},
        {"6a", NODEST, false, "bare OP_RETURN"},
        {"41" + KEY65 + "ac", PUBKEY, false, "bare 65-byte key"},
        {"21" + KEY33 + "ac", PUBKEY, false, "bare 33-byte key"},
        {"76a914" + H20 + "88ac", PKH, true, "key hash"},
        {"a914" + H20 + "87", SH, true, "script hash"},
        {"0020" + H32, WSH, true, "v0 script hash"},
        {"0014" + H20, WPKH, true, "v0 key hash"},
        {"5120" + H32, TR, true, "taproot"},
        {"51024e73", ANCHOR, true, "anchor"},
        {"520a" + H20.substr(0, 20), UNKNOWN, true, "v2 with 10 bytes"},
        {"6028" + std::string(80, 'a'), UNKNOWN, true, "v16 with 40 bytes"},
        {"5102" "4e74", UNKNOWN, true, "v1 two bytes, not the anchor"},
        {mldsa44, MODERN, true, "ML-DSA-44 single key"},
        {mldsa87_policy, MODERN, true, "ML-DSA-87 2-of-3 policy"},
        {ScriptHex(ModernSigScript(Filled(0x11), 1, 3)), NODEST, false, "modern form, unknown type"},
        {ScriptHex(ModernSigScript(Filled(0x11), 2, 1)), NODEST, false, "modern form, unknown version"},
        {"00", NODEST, false, "lone OP_0"},
    };
}

TEST(AddressTypeTests, ExtractAndRebuild)
{
    for (const auto& c : ExtractCases()) {
        const CScript script = ScriptFromHex(c.script_hex);
        // Starting on index 2 rather than the default alternative exposes a stale result: a NODEST
        // row left unwritten would report 2 instead of 0.
        CTxDestination dest = PKHash(); // always overwritten
        EXPECT_EQ(ExtractDestination(script, dest), c.addressable) << c.what;
        EXPECT_EQ(dest.index(), static_cast<size_t>(c.kind)) << c.what;
        // Holds for rows that return false as well, since an unrecognised script is kept whole
        // inside CNoDestination.
        EXPECT_EQ(ScriptHex(ScriptForDestination(dest)), c.script_hex) << c.what;
        if (c.kind == NODEST) {
            EXPECT_EQ(std::get<CNoDestination>(dest).GetScript(), script) << c.what;
        }
        if (c.kind == MODERN) {
            EXPECT_EQ(std::get<ModernSigDestination>(dest).GetScript(), script) << c.what;
        }
    }
    // Content of the decoded alternatives.
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(ScriptFromHex("520a" + H20.substr(0, 20)), dest));
    EXPECT_EQ(std::get<WitnessUnknown>(dest).GetWitnessVersion(), 2u);
    EXPECT_EQ(HexStr(std::get<WitnessUnknown>(dest).GetWitnessProgram()), H20.substr(0, 20));
    ASSERT_TRUE(ExtractDestination(ScriptFromHex("0014" + H20), dest));
    EXPECT_EQ(HexStr(std::span<const unsigned char>{std::get<WitnessV0KeyHash>(dest).data(), 20}), H20);
    // The call returns false but still fills dest, which the next line relies on.
    ASSERT_FALSE(ExtractDestination(ScriptFromHex("41" + KEY65 + "ac"), dest));
    EXPECT_EQ(HexStr(std::span<const unsigned char>{std::get<PubKeyDestination>(dest).GetPubKey().begin(), 65}), KEY65);
    EXPECT_EQ(ScriptForDestination(PayToAnchor()), ScriptFromHex("51024e73"));
    EXPECT_EQ(ScriptForDestination(CTxDestination{}), CScript());
    // Version 0 is encoded as opcode 00, while versions 1 to 16 use 0x50 plus the version, as in
    // 0x52 for version 2.
    EXPECT_EQ(ScriptForDestination(WitnessUnknown(0u, ParseHex("0102"))), ScriptFromHex("00020102"));
    // A bare key that is not valid builds a push of nothing.
    EXPECT_EQ(ScriptForDestination(PubKeyDestination(CPubKey())), ScriptFromHex("00ac"));
}

TEST(AddressTypeTests, HashConstructors)
{
    // HASH160 and SHA-256 of the empty string.
    const std::string hash160_empty = "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb";
    const std::string sha256_empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // Prints bytes in storage order; uint256's own GetHex would print them reversed.
    const auto hex = [](const auto& blob) { return HexStr(std::span<const unsigned char>{blob.data(), blob.size()}); };
    EXPECT_EQ(hex(PKHash(CPubKey())), hash160_empty);
    EXPECT_EQ(hex(ScriptHash(CScript())), hash160_empty);
    // Same empty script as the line above, but the witness form takes a single SHA-256 and yields
    // 32 bytes instead of 20.
    EXPECT_EQ(hex(WitnessV0ScriptHash(CScript())), sha256_empty);

    const CPubKey key{ParseHex(KEY33)};
    ASSERT_TRUE(key.IsValid());
    EXPECT_EQ(hex(PKHash(key)), hex(Hash160(ParseHex(KEY33))));
    EXPECT_EQ(hex(WitnessV0KeyHash(key)), hex(PKHash(key)));
    EXPECT_EQ(hex(WitnessV0KeyHash(PKHash(key))), hex(PKHash(key)));
    EXPECT_EQ(KeyIdOfKeyHash(PKHash(key)), key.GetID());
    EXPECT_EQ(KeyIdOfWitnessKeyHash(WitnessV0KeyHash(key)), key.GetID());
    // Building from an existing key ID wraps the 20 bytes without hashing them again.
    EXPECT_EQ(PKHash(key.GetID()), PKHash(key));
    const CScript script = ScriptFromHex("51");
    EXPECT_EQ(ScriptIdOfScriptHash(ScriptHash(script)), CScriptID(script));
    EXPECT_EQ(ScriptHash(CScriptID(script)), ScriptHash(script));
    // An uncompressed key hashes all 65 bytes.
    EXPECT_EQ(hex(PKHash(CPubKey{ParseHex(KEY65)})), hex(Hash160(ParseHex(KEY65))));
}

TEST(AddressTypeTests, Ordering)
{
    // The tails run against the header bytes: 02ff.. must sort before 0300.., which fails if
    // anything but the first byte is compared first.
    CPubKey k02{ParseHex("02" + std::string(64, 'f'))};
    CPubKey k03{ParseHex("03" + std::string(64, '0'))};
    CPubKey k04{ParseHex("04" + std::string(128, '0'))};
    // In ascending order: kind index first, then content as specified for each kind.
    const std::vector<CTxDestination> sorted{
        CNoDestination(),
        CNoDestination(ScriptFromHex("ff")),
        CNoDestination(ScriptFromHex("0000")), // longer script after, whatever the bytes
        PubKeyDestination(k02),
        PubKeyDestination(k03), // first byte decides before the rest
        PubKeyDestination(k04),
        PKHash(uint160{ParseHex("ff" + std::string(38, '0'))}),
        ScriptHash(uint160{ParseHex("00" + std::string(38, '0'))}), // every PKHash before every ScriptHash
        // Byte order from the first byte, not the blob's numeric order (which would put this last).
        ScriptHash(uint160{ParseHex("00" + std::string(36, '0') + "02")}),
        ScriptHash(uint160{ParseHex("01" + std::string(38, '0'))}),
        WitnessV0ScriptHash(uint256{ParseHex(H32)}),
        WitnessV0KeyHash(uint160{ParseHex(H20)}),
        WitnessV1Taproot(XOnlyPubKey{ParseHex(H32)}),
        PayToAnchor(),
        WitnessUnknown(1u, ParseHex("00")),
        WitnessUnknown(1u, ParseHex("0000")), // a proper prefix first
        WitnessUnknown(1u, ParseHex("01")),
        WitnessUnknown(2u, ParseHex("00")),
        ModernSigDestination(ScriptFromHex("ffff")),
        ModernSigDestination(ScriptFromHex("000000")),
    };
    std::vector<CTxDestination> shuffled(sorted.rbegin(), sorted.rend());
    // Breaks up the plain reversal so that sort gets a less regular input; this exchanges
    // sorted[16] and sorted[8].
    std::swap(shuffled[3], shuffled[11]);
    std::sort(shuffled.begin(), shuffled.end());
    const std::vector<CTxDestination>& expected = sorted;
    EXPECT_EQ(shuffled, expected);
    // Checking neighbours in both directions and for equality shows the order is strict, which the
    // sorted comparison alone would not. Writing i + 1 < size() also avoids unsigned wraparound on
    // an empty list.
    for (size_t i = 0; i + 1 < expected.size(); ++i) {
        EXPECT_TRUE(expected[i] < expected[i + 1]) << i;
        EXPECT_FALSE(expected[i + 1] < expected[i]) << i;
        EXPECT_FALSE(expected[i] == expected[i + 1]) << i;
    }
    // Equal content is equal; same bytes under different kinds are not.
    EXPECT_EQ(CTxDestination{PKHash(uint160{ParseHex(H20)})}, CTxDestination{PKHash(uint160{ParseHex(H20)})});
    EXPECT_NE(CTxDestination{PKHash(uint160{ParseHex(H20)})}, CTxDestination{ScriptHash(uint160{ParseHex(H20)})});
    // Usable as a map key.
    std::map<CTxDestination, int> book;
    for (size_t i = 0; i < expected.size(); ++i) book[expected[i]] = static_cast<int>(i);
    // Two destinations that compared as equivalent would share one entry and make the map smaller.
    EXPECT_EQ(book.size(), expected.size());
}

TEST(AddressTypeTests, ValidityFollowsTheSelectedNetwork)
{
    // Modern signature rows land in the first list, so they must be valid whether or not taproot
    // is active.
    std::vector<CTxDestination> always, witness_v1_up;
    for (const auto& c : ExtractCases()) {
        CTxDestination dest;
        ExtractDestination(ScriptFromHex(c.script_hex), dest);
        if (c.kind == TR || c.kind == ANCHOR || c.kind == UNKNOWN) {
            witness_v1_up.push_back(dest);
        } else if (c.addressable) {
            always.push_back(dest);
        } else {
            // Not addressable is never valid.
            for (const ChainType chain : {ChainType::MAIN, ChainType::REGTEST}) {
                SelectedChain selected(chain);
                EXPECT_FALSE(IsValidDestination(dest)) << c.what;
            }
        }
    }
    // One taproot, one anchor and three unknown rows. The count keeps the loops below from passing
    // on an empty list; update it when adding such a row to the table.
    ASSERT_EQ(witness_v1_up.size(), 5u);
    for (const ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::TESTNET4, ChainType::SIGNET, ChainType::REGTEST}) {
        SelectedChain selected(chain);
        for (const auto& d : always) EXPECT_TRUE(IsValidDestination(d)) << ChainTypeToString(chain);
        // Taproot never activates on any network by default.
        for (const auto& d : witness_v1_up) EXPECT_FALSE(IsValidDestination(d)) << ChainTypeToString(chain);
    }
    {
        // The same destinations rejected above become valid once taproot is active, while an empty
        // destination and a bare key stay invalid.
        SelectedChain selected(ChainType::REGTEST, TAPROOT_ON);
        for (const auto& d : always) EXPECT_TRUE(IsValidDestination(d));
        for (const auto& d : witness_v1_up) EXPECT_TRUE(IsValidDestination(d));
        EXPECT_FALSE(IsValidDestination(CNoDestination()));
        EXPECT_FALSE(IsValidDestination(PubKeyDestination(CPubKey{ParseHex(KEY33)})));
    }
    // Selecting regtest again without the override must bring back the default answer, so the
    // activation from the block above may not linger.
    SelectedChain selected(ChainType::REGTEST);
    EXPECT_FALSE(IsValidDestination(PayToAnchor()));
}

} // namespace
