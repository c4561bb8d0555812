#include <script/descriptor.h>

#include <addresstype.h>
#include <chainparams.h>
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/descriptor_forms.h>
#include <script/descriptor_keys.h>
#include <script/descriptor_miniscript.h>
#include <script/descriptor_parse.h>
#include <script/signingprovider.h>
#include <test/util/mldsa_descriptor_vectors.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace descriptor_parse_tests {

// The points 1·G to 5·G: the public keys of the secrets 1 to 5.
const std::string A = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string B = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string C = "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
const std::string D = "02e493dbf1c10d80f3581e4904930b1404cc6c13900ee0758474fa94abe8c4cd13";
const std::string E = "022f8bde4d1a07209355b4a7250a5c5128e88b84bddc619ab7cba8d569b240efe4";
const std::string U = "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                      "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// HASH160 of A.
const std::string HA = "751e76e8199196d454941c45d1b3a323f1433bd6";
const std::string UNCHANGED = "<error before the call>";

std::string X(const std::string& key) { return key.substr(2); }

std::string PubHex(const CPubKey& key) { return HexStr(std::span<const unsigned char>{key.begin(), key.end()}); }

std::string Hex(const CScript& script) { return HexStr(std::span<const unsigned char>{script.data(), script.size()}); }

/** The text before "#". */
std::string Body(const std::string& text) { return text.substr(0, text.find('#')); }

/** n comma-separated keys, cycling through A to E. */
std::string KeyRun(size_t n, bool xonly = false)
{
    const std::string keys[] = {A, B, C, D, E};
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + (xonly ? X(keys[i % 5]) : keys[i % 5]);
    return out;
}

std::string Repeat(const std::string& part, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
}

CKey Secret(unsigned char n)
{
    std::vector<unsigned char> secret(32, 0);
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, /*fCompressedIn=*/true);
    return key;
}

struct ParseResult {
    std::vector<std::unique_ptr<Descriptor>> descs;
    FlatSigningProvider out;
    std::string error{UNCHANGED};
};

ParseResult Parse(const std::string& text, bool require_checksum = false)
{
    ParseResult r;
    r.descs = ParseDescriptor(text, r.out, r.error, require_checksum);
    return r;
}

std::vector<std::string> Bodies(const std::vector<std::unique_ptr<Descriptor>>& descs)
{
    std::vector<std::string> ret;
    for (const auto& desc : descs) ret.push_back(Body(desc->ToString()));
    return ret;
}

/** The scripts of a descriptor at pos, or none when it does not expand. */
std::optional<std::vector<CScript>> ScriptsAt(const Descriptor& desc, int pos, const SigningProvider& provider, FlatSigningProvider* out = nullptr)
{
    std::vector<CScript> scripts;
    FlatSigningProvider scratch;
    if (!desc.Expand(pos, provider, scripts, out ? *out : scratch)) return std::nullopt;
    return scripts;
}

/** The P2WSH output of a witness script. */
std::string P2wshHex(const std::string& witness_script_hex)
{
    const std::vector<unsigned char> bytes = ParseHex(witness_script_hex);
    unsigned char hash[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(bytes.data(), bytes.size()).Finalize(hash);
    return "0020" + HexStr(std::span<const unsigned char>{hash, sizeof(hash)});
}

class DescriptorParseTest : public ::testing::Test
{
protected:
    SigningContextGuard m_signing;
    CExtKey m_root;
    std::string m_xpub1, m_xpub2, m_xprv1;

    void SetUp() override
    {
        SelectChainParams(ChainType::MAIN);
        const std::vector<unsigned char> seed(32, 0x5c);
        m_root.FromSeed(std::as_bytes(std::span{seed}));
        CExtKey child;
        ASSERT_TRUE(m_root.Derive(child, 7));
        m_xpub1 = EncodeExtendedPubKey(m_root.ToExtPubKey());
        m_xprv1 = EncodeExtendedKey(m_root);
        m_xpub2 = EncodeExtendedPubKey(child.ToExtPubKey());
    }

    /** Extended public keys of the root's children 0, 1, 2, ... */
    std::string ChildXpub(uint32_t i) const
    {
        CExtKey child;
        EXPECT_TRUE(m_root.Derive(child, i));
        return EncodeExtendedPubKey(child.ToExtPubKey());
    }
};

struct Case {
    std::string text;
    std::vector<std::string> descs; //!< bodies of the descriptors; empty: the parse fails
    std::string error;              //!< the message of a failure
    bool require_checksum{false};
};

void RunCases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size() > 300 ? c.text.substr(0, 300) + "..." : c.text);
        const ParseResult r = Parse(c.text, c.require_checksum);
        EXPECT_EQ(Bodies(r.descs), c.descs);
        EXPECT_EQ(r.error, c.descs.empty() ? c.error : UNCHANGED);
    }
}

/** A case whose one descriptor prints as it was written. */
Case Same(const std::string& text) { return {text, {text}, ""}; }
Case Fails(const std::string& text, const std::string& error) { return {text, {}, error}; }

Case WithChecksum(Case c)
{
    c.require_checksum = true;
    return c;
}

TEST_F(DescriptorParseTest, ChecksumsLeftoversAndMultipath)
{
    const std::string pk = "pk(" + A + ")";
    const std::string x1 = m_xpub1, x2 = m_xpub2;
    RunCases({
        Same(pk),
        WithChecksum(Fails(pk, "Missing checksum")),
        WithChecksum({AppendDescriptorChecksum(pk), {pk}, ""}),
        Fails(pk + "#abcdefgh", strprintf("Provided checksum 'abcdefgh' does not match computed checksum '%s'", ComputeDescriptorChecksum(pk))),
        Fails(pk + "#abcdefg", "Expected 8 character checksum, not 7 characters"),
        Fails(pk + "#a#b", "Multiple '#' symbols"),
        Fails(pk + "\t", "Invalid characters in payload"),
        // Text after the expression fails without a message of its own.
        Fails(pk + ")", UNCHANGED),
        Fails(pk + ",pk(" + B + ")", UNCHANGED),
        Fails("sh(pk(" + A + "),pk(" + B + "))", UNCHANGED),
        Fails("", "'' is not a valid descriptor function"),
        // One descriptor per alternative; single keys are cloned into each.
        {"pk(" + x1 + "/<0;1>/*)", {"pk(" + x1 + "/0/*)", "pk(" + x1 + "/1/*)"}, ""},
        {"wsh(multi(1," + x1 + "/<0;1>/*," + A + "))", {"wsh(multi(1," + x1 + "/0/*," + A + "))", "wsh(multi(1," + x1 + "/1/*," + A + "))"}, ""},
        {"sortedmulti(1," + x1 + "/<2;3>/*," + x2 + "/<4;5>)", {"sortedmulti(1," + x1 + "/2/*," + x2 + "/4)", "sortedmulti(1," + x1 + "/3/*," + x2 + "/5)"}, ""},
        Fails("multi(1," + x1 + "/<0;1>/*," + x2 + "/<0;1;2>/*)", "multi(): Multipath derivation paths have mismatched lengths"),
        Fails("multi_a(1," + x1 + "/<0;1>/*)", "Can only have multi_a/sortedmulti_a inside tr()"),
    });
}

TEST_F(DescriptorParseTest, MultisigCountsAndThresholds)
{
    const auto multi = [](const std::string& name, size_t n) { return name + "(1," + KeyRun(n) + ")"; };
    const auto multi_a = [](size_t n) { return "multi_a(1," + KeyRun(n, /*xonly=*/true) + ")"; };
    RunCases({
        Fails("multi(1)", "Cannot have 0 keys in multisig; must have between 1 and 20 keys, inclusive"),
        Same("wsh(" + multi("multi", 20) + ")"),
        Fails("wsh(" + multi("multi", 21) + ")", "Cannot have 21 keys in multisig; must have between 1 and 20 keys, inclusive"),
        Same("tr(" + X(A) + "," + multi_a(999) + ")"),
        Fails("tr(" + X(A) + "," + multi_a(1000) + ")", "Cannot have 1000 keys in multi_a; must have between 1 and 999 keys, inclusive"),
        Fails("tr(" + X(A) + ",multi_a(1))", "Cannot have 0 keys in multi_a; must have between 1 and 999 keys, inclusive"),
        Fails("multi(0," + A + ")", "Multisig threshold cannot be 0, must be at least 1"),
        Fails("multi(3," + A + "," + B + ")", "Multisig threshold cannot be larger than the number of keys; threshold is 3 but only 2 keys specified"),
        Fails("tr(" + X(A) + ",sortedmulti_a(3," + X(B) + "," + X(C) + "))",
              "Multisig threshold cannot be larger than the number of keys; threshold is 3 but only 2 keys specified"),
        {"multi(+1," + A + ")", {"multi(1," + A + ")"}, ""},
        Fails("multi(x," + A + ")", "Multi threshold 'x' is not valid"),
        Fails("multi(-1," + A + ")", "Multi threshold '-1' is not valid"),
        Fails("multi(4294967296," + A + ")", "Multi threshold '4294967296' is not valid"),
        Same(multi("multi", 3)),
        Fails(multi("multi", 4), "Cannot have 4 pubkeys in bare multisig; only at most 3 pubkeys"),
        Fails(multi("sortedmulti", 4), "Cannot have 4 pubkeys in bare multisig; only at most 3 pubkeys"),
        Same("wsh(" + multi("sortedmulti", 4) + ")"),
        Same("sh(" + multi("multi", 15) + ")"),
        Fails("sh(" + multi("multi", 16) + ")", "P2SH script is too large, 547 bytes is larger than 520 bytes"),
        Same("sh(multi(1," + Repeat(U + ",", 6) + U + "))"),
        Fails("sh(multi(1," + Repeat(U + ",", 7) + U + "))", "P2SH script is too large, 531 bytes is larger than 520 bytes"),
        Fails("multi(1," + A + ")(" + A + ")", "Multi: expected ',', got ')'"),
        Fails("multi(1," + A + ",xyz)", "Multi: key 'xyz' is not valid"),
        Fails("multi(1," + A + ",)", "Multi: No key provided"),
        Fails("wsh(multi(1," + U + "))", "Multi: Uncompressed keys are not allowed"),
    });
}

TEST_F(DescriptorParseTest, NestingAndContexts)
{
    const std::string addr = EncodeAddress(WitnessV0KeyHash{CKeyID{uint160{ParseHex(HA)}}});
    RunCases({
        Same("sh(wpkh(" + A + "))"),
        Same("sh(wsh(pk(" + A + ")))"),
        Same("sh(pkh(" + U + "))"),
        Same("combo(" + U + ")"),
        Fails("wsh(wsh(pk(" + A + ")))", "Can only have wsh() at top level or inside sh()"),
        Fails("wsh(wpkh(" + A + "))", "Can only have wpkh() at top level or inside sh()"),
        Fails("sh(sh(pk(" + A + ")))", "Can only have sh() at top level"),
        Fails("sh(combo(" + A + "))", "Can only have combo() at top level"),
        Fails("sh(addr(" + addr + "))", "Can only have addr() at top level"),
        Fails("wsh(raw(00))", "Can only have raw() at top level"),
        Fails("sh(tr(" + X(A) + "))", "Can only have tr at top level"),
        Fails("tr(" + X(A) + ",rawtr(" + X(B) + "))", "Can only have rawtr at top level"),
        Fails("wsh(multi_a(1," + A + "))", "Can only have multi_a/sortedmulti_a inside tr()"),
        Fails("tr(" + X(A) + ",multi(1," + B + "))", "Can only have multi/sortedmulti at top level, in sh(), or in wsh()"),
        Fails("tr(" + X(A) + ",sortedmulti(1," + B + "))", "Can only have multi/sortedmulti at top level, in sh(), or in wsh()"),
        Fails("wsh(wpkh(" + U + "))", "Can only have wpkh() at top level or inside sh()"),
        // Key errors carry the form's name; the key context follows the form.
        Fails("pk()", "pk(): No key provided"),
        Fails("pkh(xyz)", "pkh(): key 'xyz' is not valid"),
        Fails("wpkh(" + U + ")", "wpkh(): Uncompressed keys are not allowed"),
        Fails("sh(wpkh(" + U + "))", "wpkh(): Uncompressed keys are not allowed"),
        Fails("wsh(pk(" + U + "))", "pk(): Uncompressed keys are not allowed"),
        Fails("pk(" + X(A) + ")", "pk(): Pubkey '" + X(A) + "' is invalid"),
        Fails("combo(06" + U.substr(2) + ")", "combo(): Hybrid public keys are not allowed"),
        Fails("tr(xyz)", "tr(): key 'xyz' is not valid"),
        Fails("rawtr(" + U + ")", "rawtr(): Uncompressed keys are not allowed"),
        Fails("sh(wsh(pk(" + A + "))x)", "A function is needed within P2SH"),
        // Names are compared exactly.
        Fails("pkh" + std::string("(") + A, "'pkh(" + A + "' is not a valid descriptor function"),
        Fails("PK(" + A + ")", "'PK(" + A + ")' is not a valid descriptor function"),
        Fails("foo(" + A + ")", "'foo(" + A + ")' is not a valid descriptor function"),
        Fails("sh(foo(" + A + "))", "A function is needed within P2SH"),
        Fails("wsh(foo(" + A + "))", "A function is needed within P2WSH"),
        Fails("tr(" + X(A) + ",foo(" + B + "))", "'foo(" + B + ")' is not a valid descriptor function"),
        Fails("rawtr(" + X(A) + "," + X(B) + ")", "rawtr(): only one key expected."),
        Same("rawtr(" + X(A) + ")"),
        Fails("raw()", "Raw script is not hex"),
        Fails("raw(0)", "Raw script is not hex"),
        Fails("raw(0g)", "Raw script is not hex"),
        Same("raw(00)"),
        Fails("addr(foo)", "Address is not valid"),
        Same("addr(" + addr + ")"),
    });
}

TEST_F(DescriptorParseTest, MldsaForms)
{
    const std::string x1 = m_xpub1, x2 = m_xpub2;
    RunCases({
        Same("mldsa87(" + A + ")"),
        Same("mldsa(" + x1 + "/0/*)"),
        Same("mldsapolicy(2," + A + "," + B + "," + C + ")"),
        Same("mldsapolicy87(12," + KeyRun(12) + ")"),
        {"mldsa87(" + x1 + "/<0;1>/*)", {"mldsa87(" + x1 + "/0/*)", "mldsa87(" + x1 + "/1/*)"}, ""},
        {"mldsapolicy(1," + A + "," + x1 + "/<0;1>/*)", {"mldsapolicy(1," + A + "," + x1 + "/0/*)", "mldsapolicy(1," + A + "," + x1 + "/1/*)"}, ""},
        Fails("sh(mldsa87(" + A + "))", "A function is needed within P2SH"),
        Fails("wsh(mldsa(" + A + "))", "A function is needed within P2WSH"),
        Fails("sh(mldsapolicy(1," + A + "))", "A function is needed within P2SH"),
        Fails("tr(" + X(A) + ",mldsa(" + B + "))", "'mldsa(" + B + ")' is not a valid descriptor function"),
        Fails("mldsapolicy(1)", "mldsapolicy(): must have between 1 and 12 keys, got 0"),
        Fails("mldsapolicy(1," + KeyRun(13) + ")", "mldsapolicy(): must have between 1 and 12 keys, got 13"),
        Fails("mldsapolicy87(0," + A + ")", "mldsapolicy87(): threshold 0 is not in 1..1"),
        Fails("mldsapolicy(3," + A + "," + B + ")", "mldsapolicy(): threshold 3 is not in 1..2"),
        Fails("mldsapolicy(x," + A + ")", "mldsapolicy(): threshold 'x' is not valid"),
        Fails("mldsapolicy87(1," + A + ")(" + B + ")", "mldsapolicy87(): expected ',', got ')'"),
        Fails("mldsapolicy(1," + U + ")", "mldsapolicy(): Uncompressed keys are not allowed"),
        Fails("mldsa87(" + U + ")", "mldsa87(): Uncompressed keys are not allowed"),
        Fails("mldsa(" + X(A) + ")", "mldsa(): Pubkey '" + X(A) + "' is invalid"),
        Fails("mldsapolicy(1," + x1 + "/<0;1>/*," + x2 + "/<0;1;2>/*)", "mldsapolicy(): multipath derivation paths have mismatched lengths"),
    });
    // "mldsa" never matches a call of "mldsa87", nor the reverse: each reports its own kind.
    for (const auto& [text, type] : {std::pair{"mldsa87(" + A + ")", OutputType::MLDSA87}, std::pair{"mldsa(" + A + ")", OutputType::MLDSA44},
                                     std::pair{"mldsapolicy87(1," + A + ")", OutputType::MLDSA87},
                                     std::pair{"mldsapolicy(1," + A + ")", OutputType::MLDSA44}}) {
        SCOPED_TRACE(text);
        const ParseResult r = Parse(text);
        ASSERT_EQ(r.descs.size(), 1u);
        EXPECT_EQ(r.descs[0]->GetOutputType(), type);
    }
}

TEST_F(DescriptorParseTest, TaprootTrees)
{
    const std::string k = X(A);
    const std::string x1 = m_xpub1, x2 = m_xpub2;
    // A tree whose deepest leaves stand depth braces deep.
    const auto nested = [&](int depth) {
        std::string tree = "pk(" + X(B) + ")";
        for (int i = 0; i < depth; ++i) tree = "{pk(" + X(C) + ")," + tree + "}";
        return "tr(" + k + "," + tree + ")";
    };
    RunCases({
        Same("tr(" + k + ")"),
        Same("tr(" + A + ",pk(" + B + "))"),
        Same("tr(" + k + ",{pk(" + X(B) + "),{pk(" + X(C) + "),multi_a(1," + X(D) + "," + X(E) + ")}})"),
        Same(nested(7)),
        Fails(nested(8), "tr() supports at most 7 nesting levels"),
        Fails("tr(" + k + ",{pk(" + X(B) + ")})", "tr(): expected ',' after script expression"),
        Fails("tr(" + k + ",{pk(" + X(B) + "),pk(" + X(C) + "),pk(" + X(D) + ")})", "tr(): expected '}' after script expression"),
        Fails("tr(" + k + ",{pk(" + X(B) + "),pk(" + X(C) + ")}pk(" + X(D) + "))", "tr(): expected ')' after script expression"),
        Fails("tr(" + k + ",pk(" + X(B) + ")x)", "'pk(" + X(B) + ")x' is not a valid descriptor function"),
        Fails("tr(" + k + ")(" + X(B) + ")", "tr: expected ',', got ')'"),
        Fails("tr(" + k + ",{pk(" + X(B) + "),pk(" + U + ")})", "pk(): Uncompressed keys are not allowed"),
        Fails("tr(" + U + ")", "tr(): Uncompressed keys are not allowed"),
        Fails("tr(" + x1 + "/<0;1>/*,pk(" + x2 + "/<0;1;2>/*))", "tr(): Multipath internal key mismatches multipath subscripts lengths"),
        Fails("tr(" + k + ",{pk(" + x1 + "/<0;1>/*),pk(" + x2 + "/<0;1;2>/*)})", "tr(): Multipath subscripts have mismatched lengths"),
        {"tr(" + k + ",pk(" + x1 + "/<0;1>/*))", {"tr(" + k + ",pk(" + x1 + "/0/*))", "tr(" + k + ",pk(" + x1 + "/1/*))"}, ""},
        {"tr(" + x1 + "/<0;1>/*,pk(" + k + "))", {"tr(" + x1 + "/0/*,pk(" + k + "))", "tr(" + x1 + "/1/*,pk(" + k + "))"}, ""},
    });
    // pk() in a leaf is the x-only key form; pkh() there is read as miniscript over the x-only key.
    const ParseResult r = Parse("tr(" + k + ",{pk(" + B + "),pkh(" + C + ")})");
    ASSERT_EQ(r.descs.size(), 1u);
    FlatSigningProvider out;
    const auto scripts = ScriptsAt(*r.descs[0], 0, EmptySigningProvider, &out);
    ASSERT_TRUE(scripts && scripts->size() == 1);
    const XOnlyPubKey output_key{std::span<const unsigned char>{scripts->at(0).data() + 2, 32}};
    TaprootBuilder builder;
    ASSERT_TRUE(out.GetTaprootBuilder(output_key, builder));
    std::vector<std::string> leaves;
    for (const auto& [depth, version, script] : builder.GetTreeTuples()) leaves.push_back(HexStr(script));
    std::sort(leaves.begin(), leaves.end());
    const uint160 hc = Hash160(ParseHex(X(C)));
    EXPECT_EQ(leaves, (std::vector<std::string>{"20" + X(B) + "ac", "76a914" + HexStr(std::span<const unsigned char>{hc.begin(), hc.end()}) + "88ac"}));
}

TEST_F(DescriptorParseTest, MiniscriptExpressions)
{
    const std::string k = X(A);
    const std::string x1 = m_xpub1, x2 = m_xpub2;
    const std::string two = "and_v(v:pk(" + B + "),pk(" + C + "))";
    // Distinct keys for a chain of signature checks: the secrets 1 to n.
    const auto chain = [](int from, int to) {
        std::string text = "pk(" + PubHex(Secret(static_cast<unsigned char>(to)).GetPubKey()) + ")";
        for (int i = to - 1; i >= from; --i) text = "and_v(v:pk(" + PubHex(Secret(static_cast<unsigned char>(i)).GetPubKey()) + ")," + text + ")";
        return text;
    };
    std::vector<Case> cases{
        Same("wsh(" + two + ")"),
        Same("sh(wsh(" + two + "))"),
        Same("wsh(or_d(pk(" + B + "),pk(" + C + ")))"),
        Same("tr(" + k + ",and_v(v:pk(" + B + "),older(144)))"),
        Same("tr(" + k + ",{" + two + ",pk(" + D + ")})"),
        Fails(two, "Miniscript expressions can only be used in wsh or tr."),
        Fails("sh(" + two + ")", "Miniscript expressions can only be used in wsh or tr."),
        // A key that fails is reported as it is, whatever the context.
        Fails("and_v(v:pk(xyz),pk(" + B + "))", "key 'xyz' is not valid"),
        Fails("wsh(and_v(v:pk_k(xyz),pk(" + B + ")))", "key 'xyz' is not valid"),
        Fails("wsh(and_v(v:pk(" + X(B) + "),pk(" + C + ")))", "Pubkey '" + X(B) + "' is invalid"),
        Fails("tr(" + k + ",and_v(v:pk(" + U + "),pk(" + C + ")))", "Uncompressed keys are not allowed"),
        // Sanity: the text of the reported node and the first reason that applies.
        Fails("wsh(older(10))", "older(10) is not sane: witnesses without signature exist"),
        Fails("wsh(and_v(v:pk(" + B + "),pk(" + B + ")))", "and_v(v:pk(" + B + "),pk(" + B + ")) is not sane: contains duplicate public keys"),
        Fails("wsh(and_v(v:pk(" + B + "),and_v(v:after(10),after(500000000))))",
              "and_v(v:after(10),after(500000000)) is not sane: contains mixes of timelocks expressed in blocks and seconds"),
        Fails("wsh(or_i(older(1),older(2)))", "or_i(older(1),older(2)) is not sane: malleable witnesses exist"),
        Fails("wsh(and_v(v:pk(" + B + "),0))", "and_v(v:pk(" + B + "),0) is not satisfiable"),
        Fails("wsh(and_v(pk(" + B + "),pk(" + C + ")))", "and_v(pk(" + B + "),pk(" + C + ")) is invalid"),
        Fails("wsh(v:pk(" + B + "))", "v:pk(" + B + ") is not sane"),
        Fails("wsh(" + chain(1, 101) + ")", chain(1, 101) + " is not sane: needs witnesses that may exceed resource limits"),
        Same("wsh(" + chain(1, 99) + ")"),
        // Multipath keys: one descriptor per alternative, single keys cloned.
        {"wsh(and_v(v:pk(" + x1 + "/<0;1>/*),pk(" + B + ")))",
         {"wsh(and_v(v:pk(" + x1 + "/0/*),pk(" + B + ")))", "wsh(and_v(v:pk(" + x1 + "/1/*),pk(" + B + ")))"}, ""},
        Fails("wsh(and_v(v:pk(" + x1 + "/<0;1>/*),pk(" + x2 + "/<0;1;2>/*)))", "Miniscript: Multipath derivation paths have mismatched lengths"),
    };
    // Every fragment that branches with OP_IF or OP_NOTIF is refused in a leaf, sane or not, before
    // the sanity checks; P2WSH takes the sane ones.
    const std::string b = "pk(" + B + ")", c = "pk(" + C + ")";
    for (const std::string& leaf : {"or_d(" + b + "," + c + ")", "or_c(" + b + ",v:" + c + ")", "or_i(" + b + "," + c + ")",
                                    "andor(" + b + "," + c + ",pk(" + D + "))", "and_n(" + b + "," + c + ")", "l:" + b, "u:" + b,
                                    "and_v(v:" + b + ",dv:older(1))", "and_b(" + b + ",sj:" + c + ")", "or_d(" + b + ",or_i(" + c + ",pk(" + D + ")))"}) {
        cases.push_back(Fails("tr(" + k + "," + leaf + ")",
                              "OP_IF/OP_NOTIF is not allowed in Taproot miniscript under reduced-data (outputs would be unspendable)"));
        cases.push_back(Fails("tr(" + k + ",{pk(" + X(E) + ")," + leaf + "})",
                              "OP_IF/OP_NOTIF is not allowed in Taproot miniscript under reduced-data (outputs would be unspendable)"));
    }
    cases.push_back(Same("wsh(andor(" + b + "," + c + ",pk(" + D + ")))"));
    cases.push_back(Same("wsh(or_i(" + b + "," + c + "))"));
    RunCases(cases);
}

TEST_F(DescriptorParseTest, KeyPositions)
{
    // Each key a distinct extended key with a wildcard: expansion caches its parent under its position.
    std::vector<std::string> xs;
    for (uint32_t i = 0; i < 4; ++i) xs.push_back(ChildXpub(i));
    const auto ext = [&](int i) { return xs[i] + "/*"; };
    const struct {
        std::string text;
        std::vector<int> positions; //!< which key sits at position 0, 1, ...
    } cases[] = {
        {"tr(" + ext(0) + ",{pk(" + ext(1) + "),multi_a(1," + ext(2) + "," + ext(3) + ")})", {0, 1, 2, 3}},
        {"sh(wsh(multi(2," + ext(0) + "," + ext(1) + ")))", {0, 1}},
        {"wsh(and_v(v:pk(" + ext(2) + "),pk(" + ext(0) + ")))", {2, 0}},
        {"sh(wsh(and_v(v:pk(" + ext(1) + "),pk(" + ext(3) + "))))", {1, 3}},
        {"tr(" + ext(3) + ",{and_v(v:pk(" + ext(2) + "),pk(" + ext(1) + ")),pk(" + ext(0) + ")})", {3, 2, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ParseResult r = Parse(c.text);
        ASSERT_FALSE(r.descs.empty()) << r.error;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        DescriptorCache cache;
        ASSERT_TRUE(r.descs[0]->Expand(0, EmptySigningProvider, scripts, out, &cache));
        const ExtPubKeyMap parents = cache.ParentXpubs();
        ASSERT_EQ(parents.size(), c.positions.size());
        for (size_t pos = 0; pos < c.positions.size(); ++pos) {
            EXPECT_EQ(EncodeExtendedPubKey(parents.at(static_cast<uint32_t>(pos))), xs[c.positions[pos]]) << pos;
        }
    }

    // A multipath expression takes one position however many alternatives it has.
    const ParseResult r = Parse("wsh(multi(1," + xs[0] + "/<0;1>/*," + ext(1) + "))");
    ASSERT_EQ(r.descs.size(), 2u);
    for (uint32_t alt = 0; alt < 2; ++alt) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        DescriptorCache cache;
        ASSERT_TRUE(r.descs[alt]->Expand(0, EmptySigningProvider, scripts, out, &cache));
        CExtPubKey parent0;
        ASSERT_TRUE(DecodeExtendedPubKey(xs[0]).Derive(parent0, alt));
        const ExtPubKeyMap parents = cache.ParentXpubs();
        ASSERT_EQ(parents.size(), 2u);
        EXPECT_EQ(parents.at(0), parent0);
        EXPECT_EQ(EncodeExtendedPubKey(parents.at(1)), xs[1]);
    }
}

} // namespace descriptor_parse_tests
