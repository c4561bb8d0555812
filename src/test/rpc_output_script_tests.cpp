// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/output_script.h>

#include <addresstype.h>
#include <chainparams.h>
#include <consensus/mldsa_seed.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace rpc_output_script_tests {
namespace {

/** The reply of a call run as the server runs it; a raised error object is returned as the reply. */
UniValue OutScriptCall(RPCHelpMan (*factory)(), const UniValue& params)
{
    // The command goes through its table record, as a server request would, so that failures
    // arrive as error objects with a code and a message.
    const CRPCCommand command{"util", factory};
    JSONRPCRequest request;
    request.strMethod = command.name;
    request.params = params;
    UniValue result;
    try {
        RunCommandHandler(command, request, result, /*last_handler=*/true);
    } catch (const UniValue& error) {
        // Returning the error lets the tables below compare success and failure the same way, by
        // the reply's text.
        return error;
    }
    return result;
}

UniValue OutScriptParams(const std::string& json)
{
    UniValue params;
    // A mistake in a row's JSON is reported with the text itself, but does not stop the test.
    EXPECT_TRUE(params.read(json)) << json;
    return params;
}

// The expected text of an error reply. Code comes before message because replies are compared as
// written text: -5 with "Missing checksum" gives {"code":-5,"message":"Missing checksum"}.
std::string OutScriptError(int code, const std::string& message)
{
    UniValue error{UniValue::VOBJ};
    error.pushKV("code", code);
    error.pushKV("message", message);
    return error.write();
}

// Makes a fixed key from a number, so addresses and scripts are the same in each run. Different
// values of last give different keys.
CKey OutScriptKey(unsigned char last, bool compressed = true)
{
    std::vector<unsigned char> secret(32, 0);
    // The non-zero first byte keeps the number valid for the curve whatever last is, even 0.
    secret[0] = 0x21;
    secret[31] = last;
    CKey key;
    // The compressed flag stays with the key and decides whether its public key has 33 or 65
    // bytes.
    key.SetSecret(secret, compressed);
    return key;
}

// Gives 66 hex digits for a compressed key and 130 for an uncompressed one; OutScriptMultisigHex
// tells the two apart by that length.
std::string OutScriptPubHex(unsigned char last, bool compressed = true)
{
    const CPubKey pub{OutScriptKey(last, compressed).GetPubKey()};
    return HexStr(pub);
}

/** The JSON array of the texts. */
std::string OutScriptJsonList(const std::vector<std::string>& texts)
{
    UniValue list{UniValue::VARR};
    // Writing through UniValue quotes and escapes the texts, so descriptors and error wording can
    // be used as they are.
    for (const std::string& text : texts) list.push_back(text);
    return list.write();
}

/** The bare multisignature script of the key texts, written out push by push. */
std::string OutScriptMultisigHex(int required, const std::vector<std::string>& keys)
{
    // Small numbers are single opcodes starting from 0x51 for 1: 2 becomes 52 and 16 becomes 60.
    // This holds for 1 to 16 only.
    const auto small_int{[](size_t n) { return HexStr(std::vector<unsigned char>{static_cast<unsigned char>(0x50 + n)}); }};
    std::string hex{small_int(required)};
    // The push prefix is the key's byte length: 0x21 is 33 for a compressed key, 0x41 is 65 for an
    // uncompressed one.
    for (const std::string& key : keys) hex += (key.size() == 66 ? "21" : "41") + key;
    // Above 16 there is no opcode for the count, so it is a one-byte push instead: 20 keys end in
    // 0114.
    const std::string count{keys.size() <= 16 ? small_int(keys.size()) : "01" + HexStr(std::vector<unsigned char>{static_cast<unsigned char>(keys.size())})};
    // The final byte is OP_CHECKMULTISIG. A 2-of-2 script thus reads 52, 21 and the first key, 21
    // and the second key, 52, ae.
    return hex + count + "ae";
}

std::vector<std::string> OutScriptKeys(size_t count, bool compressed = true)
{
    std::vector<std::string> keys;
    // Numbered from 1 in order, so a shorter list is the beginning of a longer one.
    for (size_t i = 0; i < count; ++i) keys.push_back(OutScriptPubHex(static_cast<unsigned char>(i + 1), compressed));
    return keys;
}

CExtKey OutScriptMaster()
{
    // Only the first byte is given; the others are zero. The fixed seed makes the extended keys
    // repeatable.
    const std::array<std::byte, 32> seed{std::byte{0x07}};
    CExtKey master;
    master.FromSeed(seed);
    return master;
}

class RpcOutputScriptTest : public ::testing::Test
{
protected:
    // Key operations need the elliptic curve context, so it is started once before the first test
    // of the suite and stopped after the last.
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }
    // The selected chain is process-wide and one test switches to the main chain, so regtest is
    // chosen again before each test.
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }
};

TEST_F(RpcOutputScriptTest, ValidateAddressDescribesEveryKind)
{
    const CPubKey pub{OutScriptKey(1).GetPubKey()};
    const std::string key_hash{HexStr(Hash160(pub))};
    // This value has a single non-zero byte at one end, so a program printed in reversed byte
    // order would not match.
    const uint256 program32{uint256::ONE};
    const CScript mldsa44{ModernSigScript(uint256::ONE, 1, Consensus::MlDsa44Kind::KIND_BYTE)};
    const CScript mldsa87{ModernSigScript(uint256::ONE, 1, Consensus::MlDsa87Kind::KIND_BYTE)};
    const std::vector<uint256> hashes{uint256::ONE, uint256{2}, uint256{3}};
    // The builder returns an optional; dereferencing it relies on these arguments giving a script.
    const CScript policy{*ModernPolicyScript(2, hashes, 1, Consensus::MlDsa44Kind::KIND_BYTE)};
    const CScript redeem{CScript{} << OP_1};
    // Each row gives the destination and what the reply should say about it. An empty script_hex
    // means the script is taken from ScriptForDestination; the other rows spell out the bytes, or
    // hash them from parts.
    const struct {
        std::string name;
        CTxDestination dest;
        std::string expect_tail; // the reply after "address" and "scriptPubKey"
        std::string script_hex;
    } cases[]{
        {"key hash", PKHash{pub}, R"("isscript":false,"iswitness":false})", "76a914" + key_hash + "88ac"},
        {"script hash", ScriptHash{redeem}, R"("isscript":true,"iswitness":false})", "a914" + HexStr(Hash160(redeem)) + "87"},
        {"witness key hash", WitnessV0KeyHash{pub},
         R"("isscript":false,"iswitness":true,"witness_version":0,"witness_program":")" + key_hash + R"("})", "0014" + key_hash},
        {"witness script hash", WitnessV0ScriptHash{program32},
         R"("isscript":true,"iswitness":true,"witness_version":0,"witness_program":")" + HexStr(program32) + R"("})", ""},
        {"ML-DSA-44 key", ModernSigDestination{mldsa44}, R"("isscript":true,"iswitness":true})", HexStr(mldsa44)},
        {"ML-DSA-87 key", ModernSigDestination{mldsa87}, R"("isscript":true,"iswitness":true})", HexStr(mldsa87)},
        {"ML-DSA policy", ModernSigDestination{policy}, R"("isscript":true,"iswitness":true})", HexStr(policy)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The address is made from the destination and then given to the command, so each row
        // checks the way there and back.
        const std::string address{EncodeAddress(c.dest)};
        ASSERT_FALSE(address.empty());
        const UniValue reply{OutScriptCall(&validateaddress, OutScriptParams(OutScriptJsonList({address})))};
        const std::string script_hex{c.script_hex.empty() ? HexStr(ScriptForDestination(c.dest)) : c.script_hex};
        // The whole text is compared, which fixes the order of the keys too. It also shows that
        // the ML-DSA kinds count as witness scripts yet carry no witness_version or
        // witness_program.
        EXPECT_EQ(reply.write(), R"({"isvalid":true,"address":")" + address + R"(","scriptPubKey":")" + script_hex + "\"," + c.expect_tail);
    }
    // The witness script hash program shows as its raw bytes, in order.
    const UniValue wsh{OutScriptCall(&validateaddress, OutScriptParams(OutScriptJsonList({EncodeAddress(WitnessV0ScriptHash{program32})})))};
    // The table took this kind's script from ScriptForDestination, so it is checked here on its
    // own: version 0, a push of 32 bytes (0x20), then the program.
    EXPECT_EQ(wsh.find_value("scriptPubKey").get_str(), "0020" + wsh.find_value("witness_program").get_str());
}

TEST_F(RpcOutputScriptTest, ValidateAddressReportsErrorsAndCanonicalCase)
{
    const std::string wpkh{EncodeAddress(WitnessV0KeyHash{OutScriptKey(2).GetPubKey()})};
    std::string upper{wpkh};
    // Bech32 accepts text entirely in upper case. The reply must hold the lower-case form, which
    // shows that the address is encoded anew and not echoed.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    const UniValue from_upper{OutScriptCall(&validateaddress, OutScriptParams(OutScriptJsonList({upper})))};
    EXPECT_TRUE(from_upper.find_value("isvalid").get_bool());
    EXPECT_EQ(from_upper.find_value("address").get_str(), wpkh);

    // One character changed past the separator: positions known, the first is the index.
    std::string typo{wpkh};
    // Ten from the end lies before the six checksum characters, so the change falls on the encoded
    // program.
    const size_t typo_at{typo.size() - 10};
    // Both q and p belong to the Bech32 alphabet. The text stays well formed and only the checksum
    // fails, which is the case where the position of the error can be found.
    typo[typo_at] = typo[typo_at] == 'q' ? 'p' : 'q';
    const UniValue mistyped{OutScriptCall(&validateaddress, OutScriptParams(OutScriptJsonList({typo})))};
    EXPECT_FALSE(mistyped.find_value("isvalid").get_bool());
    EXPECT_EQ(mistyped.get_keys(), (std::vector<std::string>{"isvalid", "error_index", "error_locations", "error"}));
    ASSERT_FALSE(mistyped.find_value("error_locations").empty());
    EXPECT_EQ(mistyped.find_value("error_index").getInt<int>(), mistyped.find_value("error_locations")[0].getInt<int>());
    // The index counts from 0 over the whole address, including the network prefix and the
    // separator.
    EXPECT_EQ(mistyped.find_value("error_index").getInt<size_t>(), typo_at);

    std::string bad_base58{EncodeAddress(PKHash{OutScriptKey(2).GetPubKey()})};
    // Either replacement is a valid Base58 character, so only the checksum breaks.
    bad_base58.back() = bad_base58.back() == 'a' ? 'b' : 'a';
    const UniValue base58{OutScriptCall(&validateaddress, OutScriptParams(OutScriptJsonList({bad_base58})))};
    // Base58 cannot tell where an error lies: error_locations is present but empty, and
    // error_index is left out altogether.
    EXPECT_EQ(base58.get_keys(), (std::vector<std::string>{"isvalid", "error_locations", "error"}));
    EXPECT_TRUE(base58.find_value("error_locations").empty());
    EXPECT_FALSE(base58.find_value("error").get_str().empty());

    // Taproot never activates on this network unless configured, so version 1 and up are refused.
    const std::string taproot_error{"Bech32m / Taproot addresses are not valid on this chain."};
    // Encoding uses the selected chain's prefixes, so the main chain must be active before the
    // addresses below are made.
    SelectChainParams(ChainType::MAIN);
    // Made while the main chain is selected and used only after the switch back, where its prefix
    // is the wrong one.
    const std::string foreign{EncodeAddress(WitnessV0KeyHash{OutScriptKey(2).GetPubKey()})};
    const std::string main_taproot{EncodeAddress(WitnessV1Taproot{XOnlyPubKey{OutScriptKey(3).GetPubKey()}})};
    const std::string main_unknown{EncodeAddress(WitnessUnknown{2, std::vector<unsigned char>(10, 0x11)})};
    const std::string main_anchor{EncodeAddress(PayToAnchor{})};
    // Versions 1 and 2, and the anchor, which is a version 1 program of two bytes. The refusal
    // depends on the version alone and has one message for the three.
    for (const std::string& address : {main_taproot, main_unknown, main_anchor}) {
        SCOPED_TRACE(address);
        ASSERT_FALSE(address.empty());
        EXPECT_EQ(OutScriptCall(&validateaddress, OutScriptParams(OutScriptJsonList({address}))).write(),
                  R"({"isvalid":false,"error_locations":[],"error":")" + taproot_error + "\"}");
    }
    // From here on regtest is active again, and a well-formed main chain address has to be
    // refused.
    SelectChainParams(ChainType::REGTEST);
    const UniValue other_network{OutScriptCall(&validateaddress, OutScriptParams(OutScriptJsonList({foreign})))};
    EXPECT_FALSE(other_network.find_value("isvalid").get_bool());
    EXPECT_FALSE(other_network.find_value("error").get_str().empty());
}

TEST_F(RpcOutputScriptTest, ValidateAddressOnlyChecksTheAddressType)
{
    const std::string address{EncodeAddress(PKHash{OutScriptKey(4).GetPubKey()})};
    // The reply without a type is the yardstick: an accepted type must not alter a single
    // character of it.
    const std::string valid_reply{OutScriptCall(&validateaddress, OutScriptParams(OutScriptJsonList({address}))).write()};
    const struct {
        std::string type;
        std::string address;
        std::string expect;
    } cases[]{
        {"legacy", address, OutScriptError(-8, "Unknown address type 'legacy'")},
        {"p2sh-segwit", address, OutScriptError(-8, "Unknown address type 'p2sh-segwit'")},
        {"bech32m", address, OutScriptError(-8, "Unknown address type 'bech32m'")},
        {"bech32m", "not an address", OutScriptError(-8, "Unknown address type 'bech32m'")},
        {"segwit", address, valid_reply},
        {"mldsa44", address, valid_reply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(OutScriptCall(&validateaddress, OutScriptParams(OutScriptJsonList({c.address, c.type}))).write(), c.expect);
    }
    // A null type counts as no type given.
    EXPECT_EQ(OutScriptCall(&validateaddress, OutScriptParams(R"([")" + address + R"(", null])")).write(), valid_reply);
}

TEST_F(RpcOutputScriptTest, DescriptorInfoReportsCanonicalFormAndChecksums)
{
    const CKey key{OutScriptKey(5)};
    const std::string pub{HexStr(key.GetPubKey())};
    const CExtKey master{OutScriptMaster()};
    const std::string xprv{EncodeExtendedKey(master)};
    // The public counterpart of the same master key, as it should appear wherever the private one
    // was put in.
    const std::string xpub{EncodeExtendedPubKey(master.ToExtPubKey())};

    const UniValue plain{OutScriptCall(&getdescriptorinfo, OutScriptParams(OutScriptJsonList({"wpkh(" + pub + ")"})))};
    ASSERT_TRUE(plain.isObject()) << plain.write();
    EXPECT_EQ(plain.get_keys(), (std::vector<std::string>{"descriptor", "checksum", "isrange", "issolvable", "hasprivatekeys"}));
    const std::string checksum{plain.find_value("checksum").get_str()};
    // For a text that is already public and in canonical form, the reported checksum is also the
    // one appended to the descriptor.
    EXPECT_EQ(plain.find_value("descriptor").get_str(), "wpkh(" + pub + ")#" + checksum);
    EXPECT_FALSE(plain.find_value("isrange").get_bool());
    EXPECT_TRUE(plain.find_value("issolvable").get_bool());
    EXPECT_FALSE(plain.find_value("hasprivatekeys").get_bool());

    // The checksum given back completes the text; a wrong one is refused with both values.
    EXPECT_TRUE(OutScriptCall(&getdescriptorinfo, OutScriptParams(OutScriptJsonList({"wpkh(" + pub + ")#" + checksum}))).isObject());
    // Takes a checksum of valid characters that is certain to differ: all q, unless that happens
    // to be the right one.
    const std::string wrong{checksum == "qqqqqqqq" ? "pppppppp" : "qqqqqqqq"};
    EXPECT_EQ(OutScriptCall(&getdescriptorinfo, OutScriptParams(OutScriptJsonList({"wpkh(" + pub + ")#" + wrong}))).write(),
              OutScriptError(-5, "Provided checksum '" + wrong + "' does not match computed checksum '" + checksum + "'"));

    // Input with private keys. The descriptor in the reply must show the public form only, while
    // hasprivatekeys tells that the input had more.
    const struct {
        std::string name;
        std::string text;
        std::string canonical; // without checksum
        bool isrange;
    } private_cases[]{
        {"WIF", "pkh(" + EncodeSecret(key) + ")", "pkh(" + pub + ")", false},
        {"extended private key", "wpkh(" + xprv + "/1/*)", "wpkh(" + xpub + "/1/*)", true},
    };
    for (const auto& c : private_cases) {
        SCOPED_TRACE(c.name);
        const UniValue reply{OutScriptCall(&getdescriptorinfo, OutScriptParams(OutScriptJsonList({c.text})))};
        ASSERT_TRUE(reply.isObject()) << reply.write();
        const std::string shown{reply.find_value("descriptor").get_str()};
        // The last nine characters are the # and the eight of the checksum; what is left is the
        // descriptor itself.
        EXPECT_EQ(shown.substr(0, shown.size() - 9), c.canonical);
        EXPECT_TRUE(reply.find_value("hasprivatekeys").get_bool());
        EXPECT_EQ(reply.find_value("isrange").get_bool(), c.isrange);
        const std::string private_checksum{reply.find_value("checksum").get_str()};
        // Two different texts are covered here: the checksum field belongs to the input with its
        // private key, and the one inside the descriptor field to the public form.
        EXPECT_NE(private_checksum, shown.substr(shown.size() - 8));
        // It is the checksum of the private text: appending it parses.
        EXPECT_TRUE(OutScriptCall(&getdescriptorinfo, OutScriptParams(OutScriptJsonList({c.text + "#" + private_checksum}))).isObject());
    }

    // The <0;1> step stands for two descriptors, one for each branch, and the reply gains a
    // multipath_expansion key for them.
    const UniValue multipath{OutScriptCall(&getdescriptorinfo, OutScriptParams(OutScriptJsonList({"wpkh(" + xpub + "/<0;1>/*)"})))};
    ASSERT_TRUE(multipath.isObject()) << multipath.write();
    EXPECT_EQ(multipath.get_keys(), (std::vector<std::string>{"descriptor", "multipath_expansion", "checksum", "isrange", "issolvable", "hasprivatekeys"}));
    const UniValue& expansion{multipath.find_value("multipath_expansion")};
    ASSERT_EQ(expansion.size(), 2u);
    // The descriptor field repeats the first expansion, branch 0; branch 1 is found only in the
    // list.
    EXPECT_EQ(expansion[0].get_str(), multipath.find_value("descriptor").get_str());
    EXPECT_EQ(expansion[1].get_str().substr(0, expansion[1].get_str().size() - 9), "wpkh(" + xpub + "/1/*)");

    // The raw string needs its own delimiter, because the descriptor's closing bracket followed by
    // a quote would otherwise end the literal early.
    EXPECT_EQ(OutScriptCall(&getdescriptorinfo, OutScriptParams(R"js(["wpkh(nokey)"])js")).find_value("code").getInt<int>(), -5);
}

TEST_F(RpcOutputScriptTest, DeriveAddressesRangeRules)
{
    const CExtKey master{OutScriptMaster()};
    const CExtPubKey xpub{master.ToExtPubKey()};
    // The checksum is appended because deriveaddresses asks for one by default, unlike
    // getdescriptorinfo.
    const std::string ranged{AppendDescriptorChecksum("wpkh(" + EncodeExtendedPubKey(xpub) + "/*)")};
    const std::string fixed{AppendDescriptorChecksum("wpkh(" + OutScriptPubHex(6) + ")")};
    // Works out the expected address directly from the extended public key, without going through
    // a descriptor. The plain steps used here need no private key.
    const auto address_at{[&xpub](unsigned int pos) {
        CExtPubKey child;
        EXPECT_TRUE(xpub.Derive(child, pos));
        return EncodeAddress(WitnessV0KeyHash{child.pubkey});
    }};
    // Both ends are included, as in the command's range: 0 to 2 gives three addresses.
    const auto addresses{[&](unsigned int begin, unsigned int end) {
        std::vector<std::string> list;
        for (unsigned int i = begin; i <= end; ++i) list.push_back(address_at(i));
        return OutScriptJsonList(list);
    }};
    const std::string fixed_address{EncodeAddress(WitnessV0KeyHash{OutScriptKey(6).GetPubKey()})};
    // A single number is the end of a range that starts at 0, so "2" means positions 0, 1 and 2.
    // 2147483647 passes the check on the end and fails on the number of positions, while one more
    // fails on the end itself. -1 as a lone end is reported as too high, but as the begin of a
    // pair it has its own message.
    const struct {
        std::string name;
        std::string descriptor;
        std::string range; // JSON, "" for absent
        std::string expect;
    } cases[]{
        {"end only", ranged, "2", addresses(0, 2)},
        {"one position", ranged, "[5,5]", addresses(5, 5)},
        {"range too large", ranged, "[0,1000000]", OutScriptError(-8, "Range is too large")},
        {"largest end, too many", ranged, "2147483647", OutScriptError(-8, "Range is too large")},
        {"end too high", ranged, "2147483648", OutScriptError(-8, "End of range is too high")},
        {"negative end", ranged, "-1", OutScriptError(-8, "End of range is too high")},
        {"negative begin", ranged, "[-1,5]", OutScriptError(-8, "Range should be greater or equal than 0")},
        {"begin after end", ranged, "[3,2]", OutScriptError(-8, "Range specified as [begin,end] must not have begin after end")},
        {"not a pair", ranged, "[1,2,3]", OutScriptError(-8, "Range must be specified as end or as [begin,end]")},
        {"ranged without range", ranged, "", OutScriptError(-8, "Range must be specified for a ranged descriptor")},
        {"ranged with null range", ranged, "null", OutScriptError(-8, "Range must be specified for a ranged descriptor")},
        {"fixed with [0,0]", fixed, "[0,0]", OutScriptError(-8, "Range should not be specified for an un-ranged descriptor")},
        {"fixed with null", fixed, "null", OutScriptJsonList({fixed_address})},
        {"fixed without range", fixed, "", OutScriptJsonList({fixed_address})},
    };
    // A null range counts as absent: right for the fixed descriptor and an error for the ranged
    // one. [0,0] is a range like any other, so the fixed descriptor refuses it although it covers
    // one position.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The range goes in as raw JSON, which lets a row pass a number, an array or null.
        const std::string params{c.range.empty() ? OutScriptJsonList({c.descriptor}) : "[\"" + c.descriptor + "\"," + c.range + "]"};
        EXPECT_EQ(OutScriptCall(&deriveaddresses, OutScriptParams(params)).write(), c.expect);
    }
}

TEST_F(RpcOutputScriptTest, DeriveAddressesChecksumsShapesAndScripts)
{
    const CExtKey master{OutScriptMaster()};
    const CExtPubKey xpub{master.ToExtPubKey()};
    const std::string xpub_text{EncodeExtendedPubKey(xpub)};
    const CPubKey pub{OutScriptKey(7).GetPubKey()};
    const std::string pub_hex{HexStr(pub)};
    const std::string bare{"wpkh(" + pub_hex + ")"};
    const std::string bare_address{EncodeAddress(WitnessV0KeyHash{pub})};
    const auto child_address{[&xpub](unsigned int branch, unsigned int pos) {
        CExtPubKey step;
        CExtPubKey child;
        EXPECT_TRUE(xpub.Derive(step, branch));
        EXPECT_TRUE(step.Derive(child, pos));
        return EncodeAddress(PKHash{child.pubkey});
    }};
    const std::string multipath{AppendDescriptorChecksum("pkh(" + xpub_text + "/<0;1>/*)")};
    // A multipath descriptor replies with one inner list for each branch. For the range [0,1] that
    // is 0/0 and 0/1 in the first list, then 1/0 and 1/1 in the second.
    const std::string multipath_expect{"[" + OutScriptJsonList({child_address(0, 0), child_address(0, 1)}) + "," +
                                       OutScriptJsonList({child_address(1, 0), child_address(1, 1)}) + "]"};
    const std::string combo{AppendDescriptorChecksum("combo(" + pub_hex + ")")};
    // For a compressed key combo stands for four scripts. The bare key script has no address form,
    // so three remain, in this order: key hash, witness key hash, and the latter wrapped in a
    // script hash.
    const std::string combo_expect{OutScriptJsonList({EncodeAddress(PKHash{pub}), bare_address,
                                                      EncodeAddress(ScriptHash{ScriptForDestination(WitnessV0KeyHash{pub})})})};
    const std::string checksum{DescriptorChecksumOf(bare)};
    const std::string wrong{checksum == "qqqqqqqq" ? "pppppppp" : "qqqqqqqq"};
    const std::string wrong_error{OutScriptError(-5, "Provided checksum '" + wrong + "' does not match computed checksum '" + checksum + "'")};
    // Setting require_checksum to false only excuses a missing checksum; one that is present must
    // still be right. An empty expect means that only the type error code -3 is checked, not its
    // wording.
    const struct {
        std::string name;
        std::string params;
        std::string expect;
    } cases[]{
        {"missing checksum", OutScriptJsonList({bare}), OutScriptError(-5, "Missing checksum")},
        {"checksum not required", "[\"" + bare + R"(",null,{"require_checksum":false}])", OutScriptJsonList({bare_address})},
        {"checksum required explicitly", "[\"" + bare + R"(",null,{"require_checksum":true}])", OutScriptError(-5, "Missing checksum")},
        {"wrong checksum", OutScriptJsonList({bare + "#" + wrong}), wrong_error},
        {"wrong checksum not required", "[\"" + bare + "#" + wrong + R"(",null,{"require_checksum":false}])", wrong_error},
        {"unknown option", "[\"" + bare + R"(",null,{"checksum":false}])", OutScriptError(-3, "Unexpected key checksum")},
        {"option of wrong type", "[\"" + bare + R"(",null,{"require_checksum":1}])", ""},
        {"multipath", "[\"" + multipath + "\",[0,1]]", multipath_expect},
        {"combo skips its bare key", OutScriptJsonList({combo}), combo_expect},
        {"OP_RETURN has no address", OutScriptJsonList({AppendDescriptorChecksum("raw(6a)")}),
         OutScriptError(-5, "Descriptor does not have a corresponding address")},
        {"hardened from a public key", "[\"" + AppendDescriptorChecksum("wpkh(" + xpub_text + "/*h)") + "\",0]",
         OutScriptError(-5, "Cannot derive script without private keys")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UniValue reply{OutScriptCall(&deriveaddresses, OutScriptParams(c.params))};
        // The wording of this error is left open, and only its code is compared.
        if (c.expect.empty()) {
            EXPECT_EQ(reply.find_value("code").getInt<int>(), -3) << reply.write();
        } else {
            EXPECT_EQ(reply.write(), c.expect);
        }
    }
}

TEST_F(RpcOutputScriptTest, DerivedMldsaAddressesAreValid)
{
    const std::string xprv{EncodeExtendedKey(OutScriptMaster())};
    // One descriptor for a single ML-DSA key and one for a policy over two key paths; both run
    // through the same checks.
    for (const std::string& text : {"mldsa(" + xprv + "/0/*)", "mldsapolicy(1," + xprv + "/1/*," + xprv + "/2/*)"}) {
        SCOPED_TRACE(text);
        const UniValue reply{OutScriptCall(&deriveaddresses, OutScriptParams("[\"" + AppendDescriptorChecksum(text) + "\",[0,2]]"))};
        ASSERT_TRUE(reply.isArray()) << reply.write();
        // Positions 0 to 2 of the range, both ends included.
        ASSERT_EQ(reply.size(), 3u);
        for (size_t i = 0; i < reply.size(); ++i) {
            // Each derived address goes back through the address check, which ties the two
            // commands together.
            const UniValue info{OutScriptCall(&validateaddress, OutScriptParams(OutScriptJsonList({reply[i].get_str()})))};
            EXPECT_TRUE(info.find_value("isvalid").get_bool());
            EXPECT_TRUE(info.find_value("isscript").get_bool());
            EXPECT_TRUE(info.find_value("iswitness").get_bool());
            // As in the table of address kinds, these addresses report no witness version.
            EXPECT_FALSE(info.exists("witness_version"));
            const std::vector<unsigned char> script{ParseHex(info.find_value("scriptPubKey").get_str())};
            // The script must also be recognised by the parser for this script form, not just
            // decode as an address.
            EXPECT_TRUE(ParseModernScript(CScript(script.begin(), script.end())));
        }
        // Neighbouring positions must lead to different keys; equal addresses would mean that the
        // position was ignored.
        EXPECT_NE(reply[0].get_str(), reply[1].get_str());
    }
    // Without the secret input no ML-DSA key can be derived.
    const std::string xpub{EncodeExtendedPubKey(OutScriptMaster().ToExtPubKey())};
    // The path has no hardened step, so the failure comes from the ML-DSA key itself and not from
    // the derivation of its parents.
    EXPECT_EQ(OutScriptCall(&deriveaddresses, OutScriptParams("[\"" + AppendDescriptorChecksum("mldsa(" + xpub + "/0/*)") + "\",[0,2]]")).write(),
              OutScriptError(-5, "Cannot derive script without private keys"));
}

TEST_F(RpcOutputScriptTest, CreateMultisigTable)
{
    const std::vector<std::string> two{OutScriptKeys(2)};
    const std::string uncompressed{OutScriptPubHex(9, /*compressed=*/false)};
    const std::string warning{"Unable to make chosen address type, please ensure no uncompressed public keys are present."};
    // Starting from descending order makes the sort visible: keys that were already sorted would
    // pass whether or not the option worked.
    std::vector<std::string> descending{OutScriptKeys(3)};
    std::sort(descending.rbegin(), descending.rend());
    std::vector<std::string> ascending{descending};
    // Sorting the hex texts gives the same order as sorting the key bytes, because they have equal
    // length and one letter case.
    std::sort(ascending.begin(), ascending.end());
    // The third argument is raw JSON, either a quoted address type or an options object; an empty
    // text leaves it out.
    const auto params{[](int required, const std::vector<std::string>& keys, const std::string& third) {
        return "[" + std::to_string(required) + "," + OutScriptJsonList(keys) + (third.empty() ? "" : "," + third) + "]";
    }};
    // The limit on redeem scripts is 520 bytes. A compressed key takes 34 bytes with its push, and
    // the counts and final opcode take 3: 15 keys need 513 and pass, 16 need 547 and fail. An
    // uncompressed key takes 66, so 7 need 465 and 8 need 531. Witness scripts are not held to
    // this limit, which is why 20 compressed keys pass with bech32; 21 fail on the number of keys.
    const struct {
        std::string name;
        std::string params;
        std::string error;        // the error reply, or "" for success
        std::string descriptor;   // the descriptor's start
        std::string redeem;       // the redeem script hex, or "" to skip
        // Set where bech32 was asked for but an uncompressed key forces the reply back to a script
        // hash address. The 520-byte limit then applies again, as the row with 8 uncompressed keys
        // shows.
        bool warns;
    } cases[]{
        {"2-of-2 legacy", params(2, two, ""), "", "sh(multi(2,", OutScriptMultisigHex(2, two), false},
        {"bech32", params(2, two, R"("bech32")"), "", "wsh(multi(2,", OutScriptMultisigHex(2, two), false},
        {"segwit in options", params(2, two, R"({"address_type":"segwit"})"), "", "wsh(multi(2,", "", false},
        {"bech32 with an uncompressed key", params(1, {two[0], uncompressed}, R"("bech32")"), "", "sh(multi(1,",
         OutScriptMultisigHex(1, {two[0], uncompressed}), true},
        {"mldsa44 before any key", params(1, {"zz"}, R"("mldsa44")"),
         OutScriptError(-5, "createmultisig cannot create Dilithium multisig addresses"), "", "", false},
        {"mldsa87 in options", params(1, {"zz"}, R"({"address_type":"mldsa87"})"),
         OutScriptError(-5, "createmultisig cannot create Dilithium multisig addresses"), "", "", false},
        {"legacy named", params(1, two, R"("legacy")"), OutScriptError(-5, "Unknown address type 'legacy'"), "", "", false},
        {"p2sh-segwit in options", params(1, two, R"({"address_type":"p2sh-segwit"})"),
         OutScriptError(-5, "Unknown address type 'p2sh-segwit'"), "", "", false},
        {"bech32m", params(1, two, R"("bech32m")"), OutScriptError(-5, "Unknown address type 'bech32m'"), "", "", false},
        {"sorted", params(2, descending, R"({"sort":true})"), "", "sh(multi(2,", OutScriptMultisigHex(2, ascending), false},
        {"unsorted", params(2, descending, R"({"sort":false})"), "", "sh(multi(2,", OutScriptMultisigHex(2, descending), false},
        {"sort with an uncompressed key", params(1, {two[0], uncompressed}, R"({"sort":true})"),
         OutScriptError(-1, "Compressed key required for VEP67: " + uncompressed), "", "", false},
        {"key not hex", params(1, {"zz"}, ""), OutScriptError(-5, "Pubkey \"zz\" must be a hex string"), "", "", false},
        {"key of wrong length", params(1, {"0202"}, ""),
         OutScriptError(-5, "Pubkey \"0202\" must have a length of either 33 or 65 bytes"), "", "", false},
        {"nrequired 0", params(0, two, ""),
         OutScriptError(-8, "a multisignature address must require at least one key to redeem"), "", "", false},
        {"too few keys", params(3, two, ""),
         OutScriptError(-8, "not enough keys supplied (got 2 keys, but need at least 3 to redeem)"), "", "", false},
        {"15 compressed legacy", params(1, OutScriptKeys(15), ""), "", "sh(multi(1,", OutScriptMultisigHex(1, OutScriptKeys(15)), false},
        {"16 compressed legacy", params(1, OutScriptKeys(16), ""), OutScriptError(-8, "redeemScript exceeds size limit: 547 > 520"), "", "", false},
        {"16 compressed bech32", params(1, OutScriptKeys(16), R"("bech32")"), "", "wsh(multi(1,", OutScriptMultisigHex(1, OutScriptKeys(16)), false},
        {"20 compressed bech32", params(1, OutScriptKeys(20), R"("bech32")"), "", "wsh(multi(1,", OutScriptMultisigHex(1, OutScriptKeys(20)), false},
        {"21 keys", params(1, OutScriptKeys(21), R"("bech32")"),
         OutScriptError(-8, "Number of keys involved in the multisignature address creation > 20\nReduce the number"), "", "", false},
        {"7 uncompressed", params(1, OutScriptKeys(7, false), R"("bech32")"), "", "sh(multi(1,",
         OutScriptMultisigHex(1, OutScriptKeys(7, false)), true},
        {"8 uncompressed", params(1, OutScriptKeys(8, false), R"("bech32")"),
         OutScriptError(-8, "redeemScript exceeds size limit: 531 > 520"), "", "", false},
        {"unknown option", params(1, two, R"({"sorted":true})"), OutScriptError(-3, "Unexpected key sorted"), "", "", false},
        {"nrequired beyond 32 bits", "[2147483648," + OutScriptJsonList(two) + "]", OutScriptError(-1, "JSON integer out of range"), "", "", false},
        {"sort of the wrong type", params(1, two, R"({"sort":1})"),
         OutScriptError(-3, "JSON value of type number for field sort is not of expected type bool"), "", "", false},
        {"null address type read", params(1, two, R"({"address_type":null})"), "null", "", "", false},
    };
    // The ML-DSA rows pass "zz" as their key and still get the address type error, so the type is
    // looked at before the keys. With sort on, an uncompressed key is an error and not a reason to
    // fall back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UniValue reply{OutScriptCall(&createmultisig, OutScriptParams(c.params))};
        // "null" in the error column is a marker, not a reply text: for this row only the code is
        // checked.
        if (c.error == "null") {
            // A null member passes the type check and is refused when read.
            EXPECT_EQ(reply.find_value("code").getInt<int>(), -3) << reply.write();
            continue;
        }
        if (!c.error.empty()) {
            EXPECT_EQ(reply.write(), c.error);
            continue;
        }
        // Stops here if the call failed, since the fields read below would be missing.
        ASSERT_TRUE(reply.exists("address")) << reply.write();
        const std::string redeem{reply.find_value("redeemScript").get_str()};
        if (!c.redeem.empty()) {
            EXPECT_EQ(redeem, c.redeem);
        }
        const std::string descriptor{reply.find_value("descriptor").get_str()};
        // Only the start is compared, which is enough to tell sh from wsh and to see the required
        // number.
        EXPECT_EQ(descriptor.rfind(c.descriptor, 0), 0u) << descriptor;
        EXPECT_EQ(descriptor.substr(descriptor.size() - 9, 1), "#");
        // The warnings key must be missing when there is nothing to warn about, not merely be
        // empty.
        EXPECT_EQ(reply.exists("warnings"), c.warns);
        if (c.warns) {
            EXPECT_EQ(reply.find_value("warnings").write(), OutScriptJsonList({warning}));
        }

        // The address pays to the redeem script: by its hash, or by its SHA-256 for a witness address.
        const std::vector<unsigned char> script{ParseHex(redeem)};
        // The address is turned back into its script by the other command, so it is compared with
        // the redeem script by content.
        const UniValue info{OutScriptCall(&validateaddress, OutScriptParams(OutScriptJsonList({reply.find_value("address").get_str()})))};
        std::array<unsigned char, CSHA256::OUTPUT_SIZE> sha{};
        CSHA256().Write(script.data(), script.size()).Finalize(sha.data());
        // A descriptor starting with wsh expects version 0 and the 32-byte single SHA-256.
        // Otherwise it is the script hash form with the 20-byte Hash160 between a914 and 87. The
        // descriptor decides and not the requested type, so the rows that fall back are checked
        // against the right form.
        const std::string want{c.descriptor.rfind("wsh", 0) == 0 ? "0020" + HexStr(sha) : "a914" + HexStr(Hash160(script)) + "87"};
        EXPECT_EQ(info.find_value("scriptPubKey").get_str(), want);
    }
}

TEST(RpcOutputScriptTable, RegistersTheFourUtilCommandsInOrder)
{
    // An empty table of its own, so that only this group's commands can show up in the list.
    RPCCommandTable table;
    RegisterOutputScriptRPCs(table);
    EXPECT_EQ(table.listCommands(), (std::vector<std::string>{"createmultisig", "deriveaddresses", "getdescriptorinfo", "validateaddress"}));
}

} // namespace
} // namespace rpc_output_script_tests
