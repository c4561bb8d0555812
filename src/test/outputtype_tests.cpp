/*
 * Checks how output types map to names, destinations and scripts, mostly by running tables of
 * expected results through the functions under test. The name test selects the main chain and then
 * repeats the allowed-type check against parameters built for each of five networks. The
 * destination tests go both ways: from a finished destination back to its type, and from a key or
 * script plus a type to a destination. The script test also looks into the signing provider, since
 * wrapping a script records entries there as a side effect.
 */
#include <outputtype.h>

#include <addresstype.h>
#include <chainparams.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <script/modernsig.h>
#include <script/signingprovider.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Lets the destination test try each type against each case, so a wrong extra match shows up as
// well as a missing one. A new output type has to be added here by hand to be covered.
constexpr OutputType ALL_TYPES[] = {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32,
                                    OutputType::BECH32M, OutputType::MLDSA87, OutputType::MLDSA44,
                                    OutputType::UNKNOWN};

// Makes a 32-byte value of one repeated byte, so different arguments give different key hashes and
// byte order cannot matter.
uint256 Filled(uint8_t b) { return uint256{std::vector<unsigned char>(32, b)}; }

TEST(OutputTypeTests, NamesParseAndFormat)
{
    // The flag allowed drives two checks: whether the type is permitted, and whether its formatted
    // name parses back.
    struct Row {
        OutputType type;
        const char* name;
        bool allowed;
        bool mldsa;
    };
    const Row rows[] = {
        {OutputType::LEGACY, "legacy", false, false},
        {OutputType::P2SH_SEGWIT, "p2sh-segwit", false, false},
        {OutputType::BECH32, "bech32", true, false},
        {OutputType::BECH32M, "bech32m", false, false},
        {OutputType::MLDSA87, "mldsa87", true, true},
        {OutputType::MLDSA44, "mldsa44", true, true},
        {OutputType::UNKNOWN, "unknown", false, false},
    };
    // OutputTypeAllowed takes no chain argument, so a chain is selected before the first call.
    SelectChainParams(ChainType::MAIN);
    for (const auto& r : rows) {
        EXPECT_EQ(FormatOutputType(r.type), r.name);
        // The reference names one constant string for the whole run.
        EXPECT_EQ(&FormatOutputType(r.type), &FormatOutputType(r.type));
        EXPECT_EQ(OutputTypeIsDilithium(r.type), r.mldsa) << r.name;
        EXPECT_EQ(OutputTypeAllowed(r.type), r.allowed) << r.name;
        // Only the allowed types survive format-then-parse.
        const auto parsed = ParseOutputType(FormatOutputType(r.type));
        // Formatting covers more than parsing: LEGACY yields "legacy", yet that text parses to
        // nothing because the type is not allowed.
        EXPECT_EQ(parsed.has_value(), r.allowed) << r.name;
        if (parsed) {
            EXPECT_EQ(*parsed, r.type);
        }
    }
    // A second accepted spelling for BECH32. Formatting gives "bech32" back, so this input does
    // not survive a round trip.
    EXPECT_EQ(ParseOutputType("segwit"), OutputType::BECH32);
    // Matching is exact: other letter case, surrounding spaces, a trailing line break and the
    // empty string are all refused, as are names of types that are not allowed.
    for (const char* bad : {"legacy", "p2sh-segwit", "bech32m", "unknown", "BECH32", "Bech32", " bech32", "bech32 ",
                            "", "MLDSA87", "mldsa", "segwit\n"}) {
        EXPECT_FALSE(ParseOutputType(bad)) << bad;
    }
    // The allowed set is the same on every network.
    for (const ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::TESTNET4, ChainType::SIGNET, ChainType::REGTEST}) {
        const auto params = CreateChainParams(ArgsManager{}, chain);
        for (const auto& r : rows) EXPECT_EQ(OutputTypeAllowedForChain(r.type, *params), r.allowed);
    }
}

TEST(OutputTypeTests, TypeOfDestination)
{
    // The last argument selects the signature kind: with 2 the policy is later expected to be
    // MLDSA87, with 1 it is MLDSA44. Key count and threshold do not affect the type.
    const CScript policy87 = *ModernPolicyScript(2, std::vector<uint256>{Filled(1), Filled(2), Filled(3)}, 1, 2);
    const CScript policy44 = *ModernPolicyScript(1, std::vector<uint256>{Filled(9)}, 1, 1);
    struct Case {
        CTxDestination dest;
        std::optional<OutputType> type;
        const char* what;
    };
    // Having no type is a normal result here. A v0 script hash gives none although a v0 key hash
    // is BECH32, and a modern script with kind 3 has the right form but no matching type.
    const Case cases[] = {
        {CNoDestination(), std::nullopt, "no destination"},
        {PubKeyDestination(CPubKey()), std::nullopt, "bare key"},
        {PKHash(), OutputType::LEGACY, "key hash"},
        {ScriptHash(), OutputType::LEGACY, "script hash"},
        {WitnessV0ScriptHash(), std::nullopt, "v0 script hash"},
        {WitnessV0KeyHash(), OutputType::BECH32, "v0 key hash"},
        {WitnessV1Taproot(), OutputType::BECH32M, "taproot"},
        {PayToAnchor(), std::nullopt, "anchor"},
        {WitnessUnknown(2u, std::vector<unsigned char>(10, 1)), std::nullopt, "v2"},
        {ModernSigDestination(ModernSigScript(Filled(5), 1, 2)), OutputType::MLDSA87, "ML-DSA-87 key"},
        {ModernSigDestination(ModernSigScript(Filled(5), 1, 1)), OutputType::MLDSA44, "ML-DSA-44 key"},
        {ModernSigDestination(policy87), OutputType::MLDSA87, "ML-DSA-87 2-of-3"},
        {ModernSigDestination(policy44), OutputType::MLDSA44, "ML-DSA-44 1-of-1"},
        {ModernSigDestination(ModernSigScript(Filled(5), 1, 3)), std::nullopt, "modern form, no kind"},
        {ModernSigDestination(CScript()), std::nullopt, "not a modern script"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OutputTypeFromDestination(c.dest), c.type) << c.what;
        for (const OutputType t : ALL_TYPES) {
            // An empty optional compares unequal to every type, so a destination without a type
            // must answer false for all of them, UNKNOWN included.
            EXPECT_EQ(DestinationHasOutputType(c.dest, t), c.type == t) << c.what;
        }
    }
}

TEST(OutputTypeTests, DestinationsForKey)
{
    // The prefix byte and the length decide the key form: 03 with 32 bytes is compressed, 04 with
    // 64 bytes is not. The bytes need not be a real curve point, since the keys are only hashed
    // here.
    const CPubKey compressed{ParseHex("03" + std::string(64, '7'))};
    const CPubKey uncompressed{ParseHex("04" + std::string(128, '7'))};
    ASSERT_TRUE(compressed.IsCompressed());
    ASSERT_FALSE(uncompressed.IsCompressed());
    const CTxDestination wpkh = WitnessV0KeyHash(compressed);
    // The nested form is the script hash of the witness output script, not of the key itself.
    const CTxDestination sh_wpkh = ScriptHash(ScriptForDestination(WitnessV0KeyHash(compressed)));

    struct Row {
        OutputType type;
        CTxDestination for_compressed;
        CTxDestination for_other;
    };
    // An uncompressed key falls back to the plain key hash for each type but the two ML-DSA ones,
    // which yield no destination for either key.
    const Row rows[] = {
        {OutputType::LEGACY, PKHash(compressed), PKHash(uncompressed)},
        {OutputType::P2SH_SEGWIT, sh_wpkh, PKHash(uncompressed)},
        {OutputType::BECH32, wpkh, PKHash(uncompressed)},
        {OutputType::BECH32M, wpkh, PKHash(uncompressed)},
        {OutputType::UNKNOWN, wpkh, PKHash(uncompressed)},
        {OutputType::MLDSA87, CNoDestination(), CNoDestination()},
        {OutputType::MLDSA44, CNoDestination(), CNoDestination()},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(GetDestinationForKey(compressed, r.type), r.for_compressed) << FormatOutputType(r.type);
        EXPECT_EQ(GetDestinationForKey(uncompressed, r.type), r.for_other) << FormatOutputType(r.type);
    }
    // The wrapped script is 00 14 <key hash>.
    EXPECT_EQ(HexStr(std::span<const unsigned char>{ScriptForDestination(wpkh).data(), 22}),
              "0014" + HexStr(std::span<const unsigned char>{compressed.GetID().data(), 20}));
    // Despite the plural name, one destination comes back per key: the witness key hash if
    // compressed, otherwise the plain key hash.
    EXPECT_EQ(AllDestinationsForKey(compressed), std::vector<CTxDestination>{wpkh});
    EXPECT_EQ(AllDestinationsForKey(uncompressed), std::vector<CTxDestination>{PKHash(uncompressed)});
}

TEST(OutputTypeTests, WrapScriptIntoProvider)
{
    const CScript script = ModernSigScript(Filled(3), 1, 1);
    const CScript witness_script = ScriptForDestination(WitnessV0ScriptHash(script));
    // OP_0, a push opcode and the 32-byte script hash make 34 bytes.
    ASSERT_EQ(witness_script.size(), 34u);

    {
        FlatSigningProvider provider;
        EXPECT_EQ(AddAndGetDestinationForScript(provider, script, OutputType::P2SH_SEGWIT),
                  CTxDestination{ScriptHash(witness_script)});
        // Spending through the nested form needs both steps, so the provider must hold the script
        // and the witness program around it, each under its own id.
        ASSERT_EQ(provider.scripts.size(), 2u);
        EXPECT_EQ(provider.scripts.at(CScriptID(script)), script);
        EXPECT_EQ(provider.scripts.at(CScriptID(witness_script)), witness_script);
        // Again: nothing new.
        AddAndGetDestinationForScript(provider, script, OutputType::P2SH_SEGWIT);
        EXPECT_EQ(provider.scripts.size(), 2u);
        CScript found;
        EXPECT_TRUE(provider.GetCScript(CScriptID(witness_script), found));
        EXPECT_EQ(found, witness_script);
    }
    {
        FlatSigningProvider provider;
        EXPECT_EQ(AddAndGetDestinationForScript(provider, script, OutputType::BECH32),
                  CTxDestination{WitnessV0ScriptHash(script)});
        // The witness program is recorded for BECH32 as well, although the destination does not go
        // through a script hash.
        EXPECT_EQ(provider.scripts.size(), 2u);
    }
    {
        FlatSigningProvider provider;
        EXPECT_EQ(AddAndGetDestinationForScript(provider, script, OutputType::LEGACY), CTxDestination{ScriptHash(script)});
        EXPECT_EQ(provider.scripts.size(), 1u);
        // An existing entry is kept as it is.
        const CScript other = CScript() << OP_1;
        // The mismatched entry makes an overwrite visible: if the call replaced it, the lookup
        // would return other instead of script.
        provider.scripts[CScriptID(other)] = script; // deliberately wrong content under the id
        AddAndGetDestinationForScript(provider, other, OutputType::LEGACY);
        EXPECT_EQ(provider.scripts.at(CScriptID(other)), script);
    }
    // A fresh provider per type keeps the later count of one entry free of leftovers from earlier
    // rounds.
    for (const OutputType t : {OutputType::BECH32M, OutputType::MLDSA87, OutputType::MLDSA44, OutputType::UNKNOWN}) {
        FlatSigningProvider provider;
        try {
            AddAndGetDestinationForScript(provider, script, t);
            ADD_FAILURE() << "no exception for " << FormatOutputType(t);
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "AddAndGetDestinationForScript: not a script-wrap output type");
        }
        // The script itself was recorded before the type was refused.
        EXPECT_EQ(provider.scripts.size(), 1u);
    }
    // The shared empty provider knows nothing.
    CScript none;
    EXPECT_FALSE(EmptySigningProvider.GetCScript(CScriptID(script), none));
    EXPECT_FALSE(EmptySigningProvider.HaveCScript(CScriptID(script)));
    CPubKey pk;
    EXPECT_FALSE(EmptySigningProvider.GetPubKey(CKeyID(), pk));
    CKey key;
    EXPECT_FALSE(EmptySigningProvider.GetKey(CKeyID(), key));
}

} // namespace
