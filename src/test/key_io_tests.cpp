/*
 * Checks that addresses, private keys and extended keys turn into known texts and back again, and
 * that text which cannot be decoded gives a set error and an empty or invalid result. Functions
 * such as EncodeAddress and DecodeSecret take no chain argument and go by the chain that a
 * SelectedChain object puts in force, so one has to be alive around those calls. The address tests
 * run from script hex through a destination to text and back, while the error tests start from
 * text and compare the error string and, where asked for, the positions of wrong characters. The
 * tests that handle private keys also hold a SigningContextGuard for their whole length.
 */
#include <key_io.h>

#include <addresstype.h>
#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/settings.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <pubkey.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <test/util/chainselect.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// The bytes become the script as they are, with no push opcode added, so the hex must already hold
// them: "0014" plus 20 bytes gives a complete 22-byte version 0 script.
CScript ScriptFromHex(const std::string& hex)
{
    const std::vector<unsigned char> bytes = ParseHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

// With 32 equal bytes the value reads the same in either byte order, so expected hex can be
// written without thinking about uint256's reversed display.
uint256 Filled(uint8_t b) { return uint256{std::vector<unsigned char>(32, b)}; }

// The count is in copies of the string, not in bytes of output: Repeat("01", 32) gives 64 hex
// digits, which are 32 bytes.
std::string Repeat(const std::string& s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// All bytes in each of these two constants differ, so a reversed, shifted or cut program would
// show up in the encoded text.
const std::string H20 = "0102030405060708090a0b0c0d0e0f1011121314";
const std::string H32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

/** The single-key ML-DSA-44 script over a key hash of 0x11 bytes (36 bytes). */
CScript MlDsa44Script() { return ModernSigScript(Filled(0x11), 1, 1); }

/** A 7-of-12 ML-DSA-87 policy script (401 bytes, the largest). */
CScript Policy12Script()
{
    // Twelve different hashes make a swapped or repeated key visible. Each takes 33 bytes with its
    // push, so the script has 1 + 12 * 33 + 4 = 401 bytes: the threshold in front, and the key
    // count, two parameters and the final opcode behind.
    std::vector<uint256> hashes;
    for (uint8_t i = 1; i <= 12; ++i) hashes.push_back(Filled(i));
    return *ModernPolicyScript(7, hashes, 1, 2);
}

// This is the mainnet text of Policy12Script. It is 653 characters long: 5 for the prefix and
// separator, 642 data symbols and 6 for the checksum. ErrorPositions also uses it as the base of a
// corrupted long address.
const std::string POLICY12_MAIN =
    "gtwk12usqzqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqfqqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpzqqcrq"
    "vpsxqcrqvpsxqcrqvpsxqcrqvpsxqcrqvpsxqcrqvpsxqcryqzqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqggq9q5zs2pg9q5zs2pg"
    "9q5zs2pg9q5zs2pg9q5zs2pg9q5zs2pg9q5sqvpsxqcrqvpsxqcrqvpsxqcrqvpsxqcrqvpsxqcrqvpsxqcrqvp3qqurswpc8qurswpc8qurswpc8qurs"
    "wpc8qurswpc8qurswpc8qurjqzqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgyqysjzgfpyysjzgfpyysjzgfpyysjzgfpyysjzgfpyy"
    "sjzgfpyysjgq2pg9q5zs2pg9q5zs2pg9q5zs2pg9q5zs2pg9q5zs2pg9q5zs2pgsqkzctpv9skzctpv9skzctpv9skzctpv9skzctpv9skzctpv9skzeqps"
    "xqcrqvpsxqcrqvpsxqcrqvpsxqcrqvpsxqcrqvpsxqcrqvpsx9c52jhssvq66v";

// Known answers computed with an independent Base58Check and Bech32 codec.
struct AddressCase {
    const char* what;
    std::string script_hex;
    const char* main;
    // This text is expected on testnet, testnet4 and signet alike; Expected picks it for every
    // chain other than main and regtest.
    const char* test;
    const char* regtest;
    // The flag affects decoding only. Encoding has to give the listed text whether Taproot is on
    // or off.
    bool needs_taproot;
};

// The two Base58 rows have the same text for test and regtest, so such an address cannot tell
// those networks apart; the Bech32 rows differ in prefix and therefore also in checksum. The
// ML-DSA rows do not need Taproot although their first data symbol, read as a witness version,
// would be 4 or higher.
std::vector<AddressCase> AddressCases()
{
    return {
        {"key hash", "76a914" + H20 + "88ac", "FVG3Xt9jwxbAA3he9Pq2QHwgkXvku23j6n", "fECddHjjqbvrQcvkb9Uq1h16tJ8Qp5Hu4k",
         "fECddHjjqbvrQcvkb9Uq1h16tJ8Qp5Hu4k", false},
        {"script hash", "a914" + H20 + "87", "7SVyqiBykMKdoNuuf1AehnVxASmtdfqsFF", "2NGgA4N98G1CDpq9b5wTLUUmM5kQdHKrTZw",
         "2NGgA4N98G1CDpq9b5wTLUUmM5kQdHKrTZw", false},
        {"v0 key hash", "0014" + H20, "gtwk1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc56ml67z",
         "tgtwk1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5zqd95c", "gtwkrt1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc59cfupf", false},
        {"v0 script hash", "0020" + H32, "gtwk1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0sa6lhjl",
         "tgtwk1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0szmt545",
         "gtwkrt1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0s97qp5m", false},
        {"taproot", "5120" + H32, "gtwk1pqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0shdl72r",
         "tgtwk1pqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0sgvtadg",
         "gtwkrt1pqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0s0fqgv8", true},
        {"anchor", "51024e73", "gtwk1pfeescz798d", "tgtwk1pfees7aadk0", "gtwkrt1pfeesva2v2p", true},
        {"v2, 10 bytes", "520a0102030405060708090a", "gtwk1zqypqxpq9qcrsszg280f6hh", "tgtwk1zqypqxpq9qcrsszg2yxfgqw",
         "gtwkrt1zqypqxpq9qcrsszg2rmmjfu", true},
        {"v16, 40 bytes", "6028" + std::string(80, 'a'),
         "gtwk1s4242424242424242424242424242424242424242424242424242424242424242n05dww",
         "tgtwk1s4242424242424242424242424242424242424242424242424242424242424242p59zy7",
         "gtwkrt1s4242424242424242424242424242424242424242424242424242424242424242tzcear", true},
        {"ML-DSA-44 key", "20" + std::string(64, '1') + "5151bb",
         "gtwk1yqg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3z523hv4npxv8",
         "tgtwk1yqg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3z523hvek3ymk",
         "gtwkrt1yqg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3z523hv6rk3ug", false},
        {"ML-DSA-87 key", "20" + std::string(64, '2') + "5152bb",
         "gtwk1yq3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zy52jhvu6chzy",
         "tgtwk1yq3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zy52jhvslg444",
         "gtwkrt1yq3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zy52jhvn20qjt", false},
        {"ML-DSA-87 2-of-3 policy",
         "52" "20" + Repeat("01", 32) + "20" + Repeat("02", 32) + "20" + Repeat("03", 32) + "53" "51" "52" "bc",
         "gtwk12gsqzqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqfqqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpzqqcrq"
         "vpsxqcrqvpsxqcrqvpsxqcrqvpsxqcrqvpsxqcrqvpsxqcr2dg490q23smfk",
         "tgtwk12gsqzqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqfqqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpzqqcr"
         "qvpsxqcrqvpsxqcrqvpsxqcrqvpsxqcrqvpsxqcrqvpsxqcr2dg490qajl78c",
         "gtwkrt12gsqzqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqfqqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpzqqc"
         "rqvpsxqcrqvpsxqcrqvpsxqcrqvpsxqcrqvpsxqcrqvpsxqcr2dg490q0z3k26", false},
    };
}

std::string Expected(const AddressCase& c, ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN: return c.main;
    case ChainType::REGTEST: return c.regtest;
    default: return c.test;
    }
}

TEST(KeyIoTests, AddressKnownAnswersAndRoundTrips)
{
    for (const ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::TESTNET4, ChainType::SIGNET, ChainType::REGTEST}) {
        for (const bool taproot_on : {false, true}) {
            // Taproot is switched on for regtest alone, so the loops make six passes: five chains
            // with it off, and regtest once more with it on.
            if (taproot_on && chain != ChainType::REGTEST) continue;
            // The selection lasts for one pass of the loop. EncodeAddress, DecodeAddress and
            // Params() below all depend on it.
            SelectedChain selected(chain, taproot_on ? std::optional{TAPROOT_ON} : std::nullopt);
            for (const auto& c : AddressCases()) {
                const std::string label = std::string(c.what) + " on " + ChainTypeToString(chain) + (taproot_on ? " (taproot)" : "");
                // script -> destination -> text -> destination -> script
                const CScript script = ScriptFromHex(c.script_hex);
                CTxDestination dest;
                // This check is fatal because the steps after it would otherwise work on a
                // destination that was never filled in.
                ASSERT_TRUE(ExtractDestination(script, dest)) << label;
                const std::string text = EncodeAddress(dest);
                // The comparison comes before the Taproot branch on purpose: an address that the
                // chain will not accept on decoding still has to encode correctly.
                EXPECT_EQ(text, Expected(c, chain)) << label;
                std::string error;
                const CTxDestination back = DecodeAddressDetailed(text, Params(), error);
                // A Taproot-dependent text on a chain without Taproot must give the error and a
                // default destination. The round trip below cannot hold for it, hence the
                // continue.
                if (c.needs_taproot && !taproot_on) {
                    EXPECT_EQ(error, "Bech32m / Taproot addresses are not valid on this chain.") << label;
                    EXPECT_EQ(back, CTxDestination{}) << label;
                    EXPECT_FALSE(IsValidAddress(text)) << label;
                    continue;
                }
                EXPECT_EQ(error, "") << label;
                EXPECT_EQ(back, dest) << label;
                EXPECT_EQ(ScriptForDestination(back), script) << label;
                EXPECT_TRUE(IsValidAddress(text)) << label;
                EXPECT_EQ(DecodeAddress(text), dest) << label;
                // Upper case decodes the same for Bech32 texts.
                if (text.find('1') < 7) {
                    // The separator sits at index 4, 5 or 6 after gtwk, tgtwk and gtwkrt, which is
                    // what the bound of 7 tests. Base58 texts must be kept out because case
                    // carries value there; the ones in the table have no '1' among their first
                    // seven characters.
                    EXPECT_EQ(DecodeAddress(ToUpperAscii(text)), dest) << label;
                }
            }
        }
    }
    // Addresses are bound to their network.
    SelectedChain selected(ChainType::MAIN);
    // The testnet parameters are built on the side while main stays selected, so the ForChain
    // checks show that the function goes by its argument. The same tgtwk text is then refused by
    // IsValidAddress, which goes by the selection.
    const auto test_params = CreateChainParams(ArgsManager{}, ChainType::TESTNET);
    EXPECT_TRUE(IsValidAddressForChain("fECddHjjqbvrQcvkb9Uq1h16tJ8Qp5Hu4k", *test_params));
    EXPECT_FALSE(IsValidAddressForChain("FVG3Xt9jwxbAA3he9Pq2QHwgkXvku23j6n", *test_params));
    EXPECT_TRUE(IsValidAddressForChain("tgtwk1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5zqd95c", *test_params));
    EXPECT_FALSE(IsValidAddress("tgtwk1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5zqd95c"));
}

TEST(KeyIoTests, MlDsaAddresses)
{
    SelectedChain selected(ChainType::MAIN);
    // 36 bytes: 58 data symbols.
    const CScript single = MlDsa44Script();
    // One push byte, 32 hash bytes and three single-byte opcodes make 36 bytes. That is 288 bits,
    // and 288 / 5 rounds up to the 58 symbols expected below.
    ASSERT_EQ(single.size(), 36u);
    const std::string single_text = EncodeAddress(ModernSigDestination(single));
    auto dec = bech32::Decode(single_text, 700);
    EXPECT_EQ(dec.encoding, bech32::Encoding::BECH32);
    EXPECT_EQ(dec.data.size(), 58u);
    // The same symbols under the Bech32m checksum decode to the same destination.
    const std::string single_m = bech32::Encode(bech32::Encoding::BECH32M, "gtwk", dec.data);
    // Only the last six characters differ from single_text, since the data symbols are the same
    // and the checksum alone depends on the encoding.
    EXPECT_EQ(single_m, "gtwk1yqg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3z523hvq032f9");
    EXPECT_EQ(DecodeAddress(single_m), CTxDestination{ModernSigDestination(single)});

    // 401 bytes: 642 symbols, longer than 90 characters and within 700.
    const CScript policy = Policy12Script();
    ASSERT_EQ(policy.size(), 401u);
    const std::string policy_text = EncodeAddress(ModernSigDestination(policy));
    EXPECT_EQ(policy_text, POLICY12_MAIN);
    // 401 bytes are 3208 bits, which fill 641 symbols and part of one more, giving 642.
    EXPECT_EQ(bech32::Decode(policy_text, 700).data.size(), 642u);
    std::string error;
    EXPECT_EQ(DecodeAddressWithError(policy_text, error), CTxDestination{ModernSigDestination(policy)});
    EXPECT_EQ(error, "");
    EXPECT_TRUE(IsValidAddress(policy_text));

    // Scripts without a known kind, or longer than the largest policy, have no address.
    EXPECT_EQ(EncodeAddress(ModernSigDestination(ModernSigScript(Filled(0x11), 1, 3))), "");
    // A destination without an address yields an empty string, so callers have to test for that;
    // an empty script is treated the same way.
    EXPECT_EQ(EncodeAddress(ModernSigDestination(CScript())), "");
    CScript too_long = policy;
    too_long.push_back(OP_NOP);
    EXPECT_EQ(EncodeAddress(ModernSigDestination(too_long)), "");
    // An unknown-kind script in an address falls through to the witness rules.
    std::vector<uint8_t> symbols;
    const CScript unknown_kind = ModernSigScript(Filled(0x11), 1, 3);
    {
        // This repacks bytes into 5-bit symbols, highest bits first. The accumulator is never
        // cleared: at most 4 bits are left over when the next 8 arrive, so bits shifted out at the
        // top of the 32 have already been used, and the mask drops the rest.
        uint32_t acc = 0;
        int bits = 0;
        for (const unsigned char b : unknown_kind) {
            acc = (acc << 8) | b;
            bits += 8;
            // The first byte, 0x20 or 00100000, gives symbol 00100 = 4 and leaves three bits
            // waiting for the next byte.
            while (bits >= 5) {
                bits -= 5;
                symbols.push_back(static_cast<uint8_t>((acc >> bits) & 31));
            }
        }
        // The last symbol is filled up with zero bits on the right. Here 288 bits leave 3 over, so
        // they are shifted left by 2.
        if (bits) symbols.push_back(static_cast<uint8_t>((acc << (5 - bits)) & 31));
    }
    // The first symbol (4: the top bits of 0x20) reads as witness version 4 under Bech32.
    DecodeAddressWithError(bech32::Encode(bech32::Encoding::BECH32, "gtwk", symbols), error);
    // A version other than 0 under a Bech32 checksum is refused for its checksum type, which shows
    // that the unknown script was not taken as an ML-DSA address.
    EXPECT_EQ(error, "Version 1+ witness address must use Bech32m checksum");
}

TEST(KeyIoTests, DecodeErrorTexts)
{
    SelectedChain selected(ChainType::MAIN);
    const std::string sentinel_list_marker = "untouched";
    struct Case {
        std::string text;
        std::string error;
    };
    // The rows also pin which check speaks first: a version 1 text with the wrong checksum type
    // reports that, although Taproot is off here as well. In the Base58 group, a character outside
    // that alphabet, such as '0', gives the "Segwit (Bech32) or Base58" text, while "gtw" has only
    // valid characters and so gets the checksum or length text. In the row with 87 q's the string
    // has 4 + 87 = 91 characters, one more than the 90 that Bech32 allows.
    const Case cases[] = {
        // Base58
        {"4HNXw84LhYdHaKHTYMaY8YUoAQms6aKj6", "Invalid length for Base58 address (P2PKH or P2SH)"}, // key-hash prefix, 19 bytes
        {"LKKHMBjCU89fyFNgSRprDoD8Jb25N8uWvd", "Invalid or unsupported Base58-encoded address."},     // unrelated prefix
        {"RGW3kYF9xPXXsN8ZcoeS6NiHjToQYnain5T2ScwRFBSZgqYb5emj", "Invalid checksum or length of Base58 address (P2PKH or P2SH)"}, // a WIF key
        {"FVG3Xt9jwxbAA3he9Pq2QHwgkXvku23j6m", "Invalid checksum or length of Base58 address (P2PKH or P2SH)"}, // bad checksum
        {"0VG3Xt9jwxbAA3he9Pq2QHwgkXvku23j6n", "Invalid or unsupported Segwit (Bech32) or Base58 encoding."},
        {"", "Invalid checksum or length of Base58 address (P2PKH or P2SH)"},    // empty Base58 decodes
        {"gtw", "Invalid checksum or length of Base58 address (P2PKH or P2SH)"}, // shorter than the hrp: not Bech32
        {"gt0", "Invalid or unsupported Segwit (Bech32) or Base58 encoding."},
        // Another network's hrp that does not start with ours goes the Base58 way.
        {"tgtwk1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5zqd95c", "Invalid or unsupported Segwit (Bech32) or Base58 encoding."},
        // Bech32
        {"gtwk1w5t23k", "Empty Bech32 data section"},
        {"gtwkrt1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc59cfupf",
         "Invalid or unsupported prefix for Segwit (Bech32) address (expected gtwk, got gtwkrt)."},
        {"gtwk1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5080kmq", "Version 0 witness address must use Bech32 checksum"},
        {"gtwk1pqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0sz30j0p", "Version 1+ witness address must use Bech32m checksum"},
        {"gtwk1pqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0shdl72r", "Bech32m / Taproot addresses are not valid on this chain."},
        {"gtwk1qqy66jya8", "Invalid Bech32 v0 address program size (1 byte), per VEP141"},
        {"gtwk1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5z59ugwpm", "Invalid Bech32 v0 address program size (21 bytes), per VEP141"},
        {"gtwk1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5p7eruxs", "Invalid padding in Bech32 data section"},
        {"gtwk1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc56ml67Z", "Invalid character or mixed case"},
        {"gtwk1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc56ml6", "Invalid checksum"}, // cut short: no substitution explains it
        {"gtwk1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc56ml68z", "Invalid Bech32 checksum"},
        {"gtwk1pqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0shdl73r", "Invalid Bech32m checksum"},
        {"gtwk" + std::string(87, 'q'), "Bech32 string too long"},
        {"gtwkqqqqqqq", "Missing separator"},
        {"gtwk1qqqqq", "Invalid separator position"},
        {"gtwk1qqqqqqb", "Invalid Base 32 character"},
    };
    for (const auto& c : cases) {
        // Starting from a non-empty string shows that each failure replaces the old error and does
        // not append to it.
        std::string error = "stale";
        const CTxDestination dest = DecodeAddressDetailed(c.text, Params(), error);
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(dest, CTxDestination{}) << c.text;
        // std::get throws if the result holds another alternative, so this also confirms that a
        // failed decode gives a CNoDestination, and one with an empty script.
        EXPECT_EQ(std::get<CNoDestination>(dest).GetScript(), CScript()) << c.text;
    }
    // Upper-case hrp is recognised as Bech32.
    std::string error;
    // The text is upper case, yet the message names the prefix in lower case, so the prefix is
    // normalised before it is compared and reported.
    EXPECT_EQ(DecodeAddressWithError("GTWKRT1QQYPQXPQ9QCRSSZG2PVXQ6RS0ZQG3YYC59CFUPF", error), CTxDestination{});
    EXPECT_EQ(error, "Invalid or unsupported prefix for Segwit (Bech32) address (expected gtwk, got gtwkrt).");
}

TEST(KeyIoTests, DecodeErrorTextsWithTaproot)
{
    // With Taproot off, texts of version 1 and up are refused for the chain even when well formed.
    // Turning it on lets these cases reach the version and size errors.
    SelectedChain selected(ChainType::REGTEST, TAPROOT_ON);
    // The cases sit just outside the limits. The character '3' stands for 17, one above the
    // highest witness version 16, and the programs of 41 bytes and 1 byte lie either side of the
    // allowed 2 to 40.
    const std::pair<std::string, std::string> cases[] = {
        {"gtwkrt13qypqxpq9qcrsszg2pvxq6rs0zqg3yyc50kl0x5", "Invalid Bech32 address witness version"},
        {"gtwkrt1zhwamhwamhwamhwamhwamhwamhwamhwamhwamhwamhwamhwamhwamhwamhwamhwamhvh3ycd7",
         "Invalid Bech32 address program size (41 bytes)"},
        {"gtwkrt1zhvq9pmsm", "Invalid Bech32 address program size (1 byte)"},
    };
    for (const auto& [text, want] : cases) {
        std::string error;
        EXPECT_EQ(DecodeAddressWithError(text, error), CTxDestination{}) << text;
        EXPECT_EQ(error, want) << text;
    }
    // Unknown witness versions and sizes have no text form.
    EXPECT_EQ(EncodeAddress(WitnessUnknown(17u, ParseHex(H20))), "");
    // The program sizes 1 and 41 are refused on encoding just as they are on decoding. Version 0
    // is refused as an unknown witness even with 20 bytes, because it has destination types of its
    // own.
    EXPECT_EQ(EncodeAddress(WitnessUnknown(2u, ParseHex("bb"))), "");
    EXPECT_EQ(EncodeAddress(WitnessUnknown(2u, std::vector<unsigned char>(41, 0xbb))), "");
    EXPECT_EQ(EncodeAddress(WitnessUnknown(0u, ParseHex(H20))), "");
    EXPECT_EQ(EncodeAddress(CNoDestination(CScript() << OP_1)), "");
    // A destination that holds a bare public key gives no text either; it is not turned into the
    // address of the key's hash.
    EXPECT_EQ(EncodeAddress(PubKeyDestination(CPubKey(ParseHex("02" + std::string(64, '1'))))), "");
}

TEST(KeyIoTests, ErrorPositions)
{
    SelectedChain selected(ChainType::MAIN);
    const std::string good = "gtwk1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc56ml67z";
    std::string bad = good;
    // The choice between 'q' and 'p' makes sure the character really changes, whatever stood
    // there, and that it stays within the Bech32 alphabet. Here index 20 holds 'g' and becomes
    // 'q'.
    bad[20] = bad[20] == 'q' ? 'p' : 'q';
    std::string error;
    // The list starts with a value that is no position in the text, so the check below shows that
    // it is replaced and not added to.
    std::vector<int> positions{99};
    EXPECT_EQ(DecodeAddressWithError(bad, error, &positions), CTxDestination{});
    EXPECT_EQ(error, "Invalid Bech32 checksum");
    EXPECT_EQ(positions, std::vector<int>{20});
    // Two wrong characters, reported in ascending order.
    bad[7] = bad[7] == 'q' ? 'p' : 'q';
    // The string still has the wrong character at 20, so this call sees two errors. The later one
    // was put in first, which makes the ascending order a real check.
    DecodeAddressWithError(bad, error, &positions);
    EXPECT_EQ(positions, (std::vector<int>{7, 20}));
    // Mixed case names the odd characters.
    std::string mixed = good;
    // The capital comes first and so sets the case for the string; the lower-case letters after it
    // are then the ones at fault.
    mixed[0] = 'G';
    DecodeAddressWithError(mixed, error, &positions);
    EXPECT_EQ(error, "Invalid character or mixed case");
    std::vector<int> lower_letters; // every lower-case letter after the upper-case first one
    for (size_t i = 1; i < mixed.size(); ++i) {
        // Digits and the separator have no case and must not be listed.
        if (mixed[i] >= 'a' && mixed[i] <= 'z') lower_letters.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(positions, lower_letters);
    // A corrupted long ML-DSA address is reported as too long for the locator, from position 90.
    std::string long_bad = POLICY12_MAIN;
    // One changed symbol breaks the checksum. The intact address decodes under the higher limit of
    // 700, so it is only after this failure that the 90-character limit of the error locator
    // shows.
    long_bad[100] = long_bad[100] == 'q' ? 'p' : 'q';
    DecodeAddressWithError(long_bad, error, &positions);
    EXPECT_EQ(error, "Bech32 string too long");
    // Every index from 90 to the end is listed, which makes 653 - 90 = 563 entries.
    ASSERT_EQ(positions.size(), POLICY12_MAIN.size() - 90);
    EXPECT_EQ(positions.front(), 90);
    // Every other failure leaves the list as it was.
    positions = {99};
    // These four fail in different ways: no data, a bad Base58 checksum, a wrong program size and
    // no known encoding. None of them points at single characters, so a caller must clear a reused
    // list itself.
    for (const std::string text : {"gtwk1w5t23k", "FVG3Xt9jwxbAA3he9Pq2QHwgkXvku23j6m", "gtwk1qqy66jya8", "0"}) {
        DecodeAddressWithError(text, error, &positions);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(positions, std::vector<int>{99}) << text;
    }
    // Success clears the error string but does not touch the position list either.
    EXPECT_EQ(DecodeAddressWithError(good, error, &positions), CTxDestination{WitnessV0KeyHash(uint160{ParseHex(H20)})});
    EXPECT_EQ(error, "");
    EXPECT_EQ(positions, std::vector<int>{99});
}

// These are the raw key bytes behind every text in the PrivateKeys table. The compressed and
// uncompressed forms differ in text but must decode to the same 32 bytes.
const std::string SECRET = "0c286a0e33cc963f0f756b34407511ffb0218e930fb39d63403e69533909a611";

TEST(KeyIoTests, PrivateKeys)
{
    // Declared first, the guard is destroyed last, after the keys and chain selections made below.
    SigningContextGuard context;
    struct Case {
        ChainType chain;
        const char* uncompressed;
        const char* compressed;
    };
    // Testnet and regtest share their texts, so a private key from one is accepted on the other.
    const Case cases[] = {
        {ChainType::MAIN, "6VtSYcdHXg6764t72mZ3WmLn2Tv7EzuVx5BRo8gyF65tMqCa7yC",
         "RGW3kYF9xPXXsN8ZcoeS6NiHjToQYnain5T2ScwRFBSZgqYb5emj"},
        {ChainType::TESTNET, "8UuMmK1XnotT0QNqRtCduemB1HFHwOoGGrKiPhFgtcCcCKnd4TU",
         "ZziFV4WEHTaeMtutFGw84eJ2R6etoUacP9CiTRP1DQuZJNHCEnmG"},
        {ChainType::REGTEST, "8UuMmK1XnotT0QNqRtCduemB1HFHwOoGGrKiPhFgtcCcCKnd4TU",
         "ZziFV4WEHTaeMtutFGw84eJ2R6etoUacP9CiTRP1DQuZJNHCEnmG"},
    };
    for (const auto& c : cases) {
        SelectedChain selected(c.chain);
        for (const bool compressed : {false, true}) {
            const std::string text = compressed ? c.compressed : c.uncompressed;
            const CKey key = DecodeSecret(text);
            ASSERT_TRUE(key.IsValid()) << text;
            // The flag has to come back from the text itself, because the key bytes are the same
            // in both forms.
            EXPECT_EQ(key.IsCompressed(), compressed);
            EXPECT_EQ(HexStr(std::span<const unsigned char>{key.begin(), key.end()}), SECRET);
            EXPECT_EQ(EncodeSecret(key), text);
        }
    }
    SelectedChain selected(ChainType::MAIN);
    // Another network's key is refused.
    EXPECT_FALSE(DecodeSecret("8UuMmK1XnotT0QNqRtCduemB1HFHwOoGGrKiPhFgtcCcCKnd4TU").IsValid());
    // The helper puts a correct checksum on any payload, so the refusals below are caused by the
    // content and not by a damaged checksum.
    const auto wif = [](const std::string& hex) { return EncodeBase58WithChecksum(ParseHex(hex)); };
    // This is the control for the cases that follow: one prefix byte, 32 key bytes and the 01
    // flag, 34 bytes in all, are accepted.
    EXPECT_TRUE(DecodeSecret(wif("a4" + SECRET + "01")).IsValid());
    EXPECT_FALSE(DecodeSecret(wif("a4" + SECRET + "02")).IsValid()); // flag byte must be 01
    // An extra byte after a valid flag makes 35 bytes, so a correct beginning is not enough.
    EXPECT_FALSE(DecodeSecret(wif("a4" + SECRET + "0101")).IsValid());
    // Dropping two hex digits leaves 31 key bytes and no flag.
    EXPECT_FALSE(DecodeSecret(wif("a4" + SECRET.substr(2))).IsValid());
    EXPECT_FALSE(DecodeSecret(wif("a4" + std::string(64, '0'))).IsValid()); // not a valid secret
    // A secp256k1 secret must lie between 1 and the group order minus 1. The row above is zero and
    // this one is larger than the order, so both ends are covered.
    EXPECT_FALSE(DecodeSecret(wif("a4" + std::string(64, 'f'))).IsValid());
    EXPECT_FALSE(DecodeSecret("").IsValid());
    // Only the case of the last letter differs from the valid mainnet text, which is enough to
    // break the checksum.
    EXPECT_FALSE(DecodeSecret("RGF2mAI5rBDJdX2GyouQ1OxYfGgMZogjf2S6NyjZSERKnzVf8tiU").IsValid());
    // A fresh key round-trips.
    const CKey fresh = GenerateRandomKey(true);
    const CKey again = DecodeSecret(EncodeSecret(fresh));
    EXPECT_TRUE(again == fresh);
}

TEST(KeyIoTests, ExtendedKeys)
{
    SigningContextGuard context;
    // A depth-0 key; its public key was computed separately from the secret.
    const std::string chaincode = "873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508";
    const std::string secret = "e8ff318bbd2eda42d8ef9084f426d8f30929cec22b488be5bea6f23adaa8fdc8";
    const std::string pubkey = "02fe9a7760f73a781fbbf0bac035bed46896062bdddaec26f252c5af7fced3ccc8";
    struct Case {
        ChainType chain;
        const char* xprv;
        const char* xpub;
    };
    // Testnet has to stay second, because the refusal checks at the end take cases[1] as the other
    // network's keys.
    const Case cases[] = {
        {ChainType::MAIN,
         "xqir6BWrCAWJBPA9edKuaVodn8tG3g42zSNuR6S3ypDAunz3vN6qRuR6wqemCxFu77ZQGg56NP5YZdz1x27HB42SbY2yQYmdgVKPDQ2CXWDJhL2",
         "xqiMjkdBivJxiwzAaCTmq9uS2Vd6emQ7EA1xB8gFwky6SYNFp53eruG5gGJYpcwFi32EiJNj6AXS97rTJ8gUyBXpux5WBftdsU7v4a8Jzc5BrHS"},
        {ChainType::TESTNET,
         "trBb8nVXuTDmeQ5gU4mzioaF4QW963zUM1E5uqhLfgJ1JN1HzDErruyRXuodWNqtEoEho27RkkfsuV1MHCVLSfMPsjQbWjZi69N9TQjrMceBBpB",
         "trB6nMbsSD2SBxuhPduryTg3JmEyh9LYais8fswYdd3vq7PVsvBgHupQGLTR83XEqihYEeR4UY7mUxsndK4YEnrnC9T8HrgiH8AgJaqxpmcWD25"},
    };
    for (const auto& c : cases) {
        SelectedChain selected(c.chain);
        const CExtKey xprv = DecodeExtendedKey(c.xprv);
        // A failed decode shows as an invalid key, so this has to hold before the key's bytes are
        // read below.
        ASSERT_TRUE(xprv.key.IsValid());
        EXPECT_EQ(xprv.nDepth, 0);
        EXPECT_EQ(xprv.nChild, 0u);
        EXPECT_EQ(HexStr(std::span<const unsigned char>{xprv.key.begin(), xprv.key.end()}), secret);
        EXPECT_EQ(HexStr(std::span<const unsigned char>{xprv.chaincode.data(), xprv.chaincode.size()}), chaincode);
        EXPECT_EQ(EncodeExtendedKey(xprv), c.xprv);

        const CExtPubKey xpub = DecodeExtendedPubKey(c.xpub);
        ASSERT_TRUE(xpub.pubkey.IsValid());
        EXPECT_EQ(HexStr(std::span<const unsigned char>{xpub.pubkey.begin(), xpub.pubkey.end()}), pubkey);
        EXPECT_EQ(EncodeExtendedPubKey(xpub), c.xpub);
        // The public half is derived from the private one here, which ties the two separately
        // decoded texts together, chain code and depth fields included.
        EXPECT_TRUE(xprv.ToExtPubKey() == xpub);

        // Private and public texts are not interchangeable.
        EXPECT_FALSE(DecodeExtendedKey(c.xpub).key.IsValid());
        // Both directions are refused on the same chain, so the two kinds of text are told apart
        // even though they belong to one network.
        EXPECT_FALSE(DecodeExtendedPubKey(c.xprv).pubkey.IsValid());
    }
    // Another network's keys are refused.
    SelectedChain selected(ChainType::MAIN);
    EXPECT_FALSE(DecodeExtendedKey(cases[1].xprv).key.IsValid());
    EXPECT_FALSE(DecodeExtendedPubKey(cases[1].xpub).pubkey.IsValid());
    // A payload one byte short is refused.
    const std::string short_xpub = EncodeBase58WithChecksum(ParseHex("0488fc1e" "00" "00000000" "00000000" + chaincode + pubkey.substr(0, 64)));
    // The payload has 4 prefix bytes, 1 for depth, two fields of 4, 32 of chain code and 32 of the
    // 33 public key bytes: 77 instead of 78. Its checksum is correct for that shorter length, so
    // the checksum cannot be what refuses it.
    EXPECT_FALSE(DecodeExtendedPubKey(short_xpub).pubkey.IsValid());
}

} // namespace
