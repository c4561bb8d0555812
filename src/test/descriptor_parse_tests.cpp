/*
 * Exercises descriptor parsing from text down to output scripts. Most tests feed texts through
 * Parse, which gathers the descriptors, the keys found and the error in one ParseResult; RunCases
 * compares these with a table, while ScriptsAt expands a descriptor at a position so that scripts
 * can be compared too. Later tests go below the top level and call ParseScript through ParseIn, or
 * KeyParser directly. The fixture selects the main chain before it encodes its extended keys, and
 * those keys come from a constant seed, so every run sees the same texts. One test also reads the
 * parser source and the descriptor document and compares the forms they name.
 */
#include <script/descriptor.h>

#include <addresstype.h>
#include <chainparams.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/descriptor_forms.h>
#include <script/descriptor_keys.h>
#include <script/descriptor_miniscript.h>
#include <script/descriptor_parse.h>
#include <script/signingprovider.h>
#include <test/util/docs.h>
#include <test/util/miniscript.h>
#include <test/util/mldsa_descriptor_vectors.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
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
// The same point as A in uncompressed form: byte 04, then x and y, 65 bytes in all. It serves
// wherever a context has to refuse, or accept, an uncompressed key.
const std::string U = "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                      "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// HASH160 of A.
const std::string HA = "751e76e8199196d454941c45d1b3a323f1433bd6";
// Placed in the error text before each call. If it is still there afterwards, the parser wrote no
// message, which is expected on success and for some kinds of trailing text.
const std::string UNCHANGED = "<error before the call>";

// Drops the two hex digits of the prefix byte, so a 33-byte compressed key becomes its 32-byte
// x-only form. That holds for compressed keys only: an uncompressed one would keep both
// coordinates.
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
    // Past five the keys repeat: n = 7 gives A,B,C,D,E,A,B. The callers that expect success with
    // such runs therefore also show that the multisig forms take repeated keys. With n = 0 the
    // result is empty.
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
    // The secret is a 32-byte big-endian number, so writing n to the last byte gives the scalar n.
    // It must be at least 1, because zero is not a valid secp256k1 secret.
    std::vector<unsigned char> secret(32, 0);
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, /*fCompressedIn=*/true);
    return key;
}

// Everything one parse produces, kept together because the checks need all three: the descriptors,
// the provider that receives secrets met in the text, and the message.
struct ParseResult {
    std::vector<std::unique_ptr<Descriptor>> descs;
    FlatSigningProvider out;
    std::string error{UNCHANGED};
};

ParseResult Parse(const std::string& text, bool require_checksum = false)
{
    ParseResult r;
    // The provider and the message are filled in place, so r.error keeps its starting value when
    // the parser reports nothing.
    r.descs = ParseDescriptor(text, r.out, r.error, require_checksum);
    return r;
}

// ToString appends a checksum; stripping it lets the expected texts in the tables be written by
// hand.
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
    // Without a caller's provider, the keys and scripts that expansion reports go to scratch and
    // are dropped on return. Callers pass out when they want to look at them.
    if (!desc.Expand(pos, provider, scripts, out ? *out : scratch)) return std::nullopt;
    return scripts;
}

/** The P2WSH output of a witness script. */
std::string P2wshHex(const std::string& witness_script_hex)
{
    const std::vector<unsigned char> bytes = ParseHex(witness_script_hex);
    unsigned char hash[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(bytes.data(), bytes.size()).Finalize(hash);
    // A version 0 witness program: 00 is OP_0 and 20 pushes the 32 bytes of the script's single
    // SHA256.
    return "0020" + HexStr(std::span<const unsigned char>{hash, sizeof(hash)});
}

class DescriptorParseTest : public ::testing::Test
{
protected:
    // Declared first, so it is built before the keys below and destroyed after them; it also
    // exists before SetUp runs and derives keys.
    SigningContextGuard m_signing;
    CExtKey m_root;
    std::string m_xpub1, m_xpub2, m_xprv1;

    void SetUp() override
    {
        // Has to come before the encoding calls below, since the prefix of an extended key's text
        // depends on the selected chain.
        SelectChainParams(ChainType::MAIN);
        const std::vector<unsigned char> seed(32, 0x5c);
        m_root.FromSeed(std::as_bytes(std::span{seed}));
        CExtKey child;
        // Child 7 is an unhardened child of the root, which gives a second extended key that
        // differs from m_xpub1. The tests need two of them to pair multipath expressions of
        // different lengths.
        ASSERT_TRUE(m_root.Derive(child, 7));
        m_xpub1 = EncodeExtendedPubKey(m_root.ToExtPubKey());
        m_xprv1 = EncodeExtendedKey(m_root);
        m_xpub2 = EncodeExtendedPubKey(child.ToExtPubKey());
    }

    /** Extended public keys of the root's children 0, 1, 2, ... */
    std::string ChildXpub(uint32_t i) const
    {
        CExtKey child;
        // EXPECT rather than ASSERT, because the ASSERT macros of GoogleTest return without a
        // value and cannot be used in a function that returns a string.
        EXPECT_TRUE(m_root.Derive(child, i));
        return EncodeExtendedPubKey(child.ToExtPubKey());
    }
};

// One table row. An empty descs marks an expected failure, and only then is error compared with
// the parser's message; for a success the error member is ignored.
struct Case {
    std::string text;
    std::vector<std::string> descs; //!< bodies of the descriptors; empty: the parse fails
    std::string error;              //!< the message of a failure
    bool require_checksum{false};
};

// Parses each row and compares the printed bodies, in order, and the message. A failing row does
// not stop the ones after it, since only EXPECT checks are used.
void RunCases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        // Some rows hold hundreds of keys, so the text shown with a failure is cut to 300
        // characters.
        SCOPED_TRACE(c.text.size() > 300 ? c.text.substr(0, 300) + "..." : c.text);
        const ParseResult r = Parse(c.text, c.require_checksum);
        EXPECT_EQ(Bodies(r.descs), c.descs);
        // On success the message must still be the marker set before the call, so a parser that
        // succeeds but writes an error fails here.
        EXPECT_EQ(r.error, c.descs.empty() ? c.error : UNCHANGED);
    }
}

/** A case whose one descriptor prints as it was written. */
Case Same(const std::string& text) { return {text, {text}, ""}; }
// Passing UNCHANGED as the error states that the parse fails silently, leaving the message as it
// was.
Case Fails(const std::string& text, const std::string& error) { return {text, {}, error}; }

// Takes the case by value, so it can wrap a temporary from Same or Fails and return the altered
// copy.
Case WithChecksum(Case c)
{
    c.require_checksum = true;
    return c;
}

// Covers what surrounds an expression: the checksum after '#', text left over behind a complete
// expression, and the expansion of <a;b> into several descriptors.
TEST_F(DescriptorParseTest, ChecksumsLeftoversAndMultipath)
{
    const std::string pk = "pk(" + A + ")";
    const std::string x1 = m_xpub1, x2 = m_xpub2;
    // A checksum is optional unless required, but one that is present must have eight characters
    // and match. Multipath keys are paired by place, not combined: <2;3> with <4;5> gives two
    // descriptors, 2 with 4 and 3 with 5, not four. Lists of two and three alternatives cannot be
    // paired and fail.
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

// Probes each multisig limit on both sides: the key count, the threshold against that count, the
// bare limit of 3 keys and the P2SH limit of 520 bytes.
TEST_F(DescriptorParseTest, MultisigCountsAndThresholds)
{
    // The threshold stays 1 in both helpers, so only the number of keys can make a row fail.
    const auto multi = [](const std::string& name, size_t n) { return name + "(1," + KeyRun(n) + ")"; };
    const auto multi_a = [](size_t n) { return "multi_a(1," + KeyRun(n, /*xonly=*/true) + ")"; };
    // The P2SH sizes can be counted by hand. A compressed key takes 34 bytes with its push, and
    // three opcodes are added: 15 keys give 513 bytes and pass, 16 give 547 and fail. An
    // uncompressed key takes 66: 7 keys give 465 and 8 give 531. For the threshold text, "+1" is
    // read as 1 and printed without the sign, while 4294967296 is 2^32, one past the 32-bit range.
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

// Checks which form may stand inside which, and that a misplaced form is reported as such rather
// than as an unknown name.
TEST_F(DescriptorParseTest, NestingAndContexts)
{
    // A valid address for the chain in use, so the sh(addr(...)) row can only fail because of
    // where addr() stands.
    const std::string addr = EncodeAddress(WitnessV0KeyHash{CKeyID{uint160{ParseHex(HA)}}});
    // The place of a form is checked before its keys: wsh(wpkh(U)) has both a misplaced form and
    // an uncompressed key, and the place is what gets reported. U itself is accepted at the top
    // and directly in sh(), but refused by wpkh() and anywhere below wsh() or tr(). Unknown names
    // get a message that depends on the enclosing form, and a missing closing parenthesis makes
    // the whole text count as an unknown name.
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

// The ML-DSA forms are valid only at the top level; nested in sh(), wsh() or a tr() leaf their
// names are treated like unknown functions.
TEST_F(DescriptorParseTest, MldsaForms)
{
    const std::string x1 = m_xpub1, x2 = m_xpub2;
    // The policy forms take 1 to 12 keys and a threshold from 1 up to the number of keys given,
    // which is why a threshold of 3 over two keys is reported as "not in 1..2". Keys may repeat,
    // as the 12-key row cycles through five of them. Multipath expressions split these forms as
    // they do the others, with single keys copied into each result.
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
        // The two policy rows matter as much as the single-key ones: all four names share the
        // prefix "mldsa", so a loose prefix match would give a wrong output type here.
        EXPECT_EQ(r.descs[0]->GetOutputType(), type);
    }
}

// Follows a script tree from its text through brace counting and multipath pairing to the leaf
// scripts that end up in the Taproot builder.
TEST_F(DescriptorParseTest, TaprootTrees)
{
    const std::string k = X(A);
    const std::string x1 = m_xpub1, x2 = m_xpub2;
    // A tree whose deepest leaves stand depth braces deep.
    const auto nested = [&](int depth) {
        std::string tree = "pk(" + X(B) + ")";
        // Each turn puts the tree so far into the right half of a new pair, adding one level:
        // nested(1) holds {pk(C),pk(B)}, with both keys x-only.
        for (int i = 0; i < depth; ++i) tree = "{pk(" + X(C) + ")," + tree + "}";
        return "tr(" + k + "," + tree + ")";
    };
    // A brace pair holds exactly two subtrees, so one or three children fail at the character
    // where the comma or the closing brace was due. Multipath lengths are compared in two places,
    // with a message for each: the internal key against the leaves, and the leaves among
    // themselves. A form or key error inside a leaf passes through unaltered.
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
    // The empty provider suffices because the text holds full public keys. The out provider is
    // needed, since the output script commits to the tree but does not contain it.
    const auto scripts = ScriptsAt(*r.descs[0], 0, EmptySigningProvider, &out);
    ASSERT_TRUE(scripts && scripts->size() == 1);
    // The output script is OP_1, a push byte of 0x20 and the 32-byte key, so the key starts at
    // offset 2.
    const XOnlyPubKey output_key{std::span<const unsigned char>{scripts->at(0).data() + 2, 32}};
    TaprootBuilder builder;
    ASSERT_TRUE(out.GetTaprootBuilder(output_key, builder));
    std::vector<std::string> leaves;
    for (const auto& [depth, version, script] : builder.GetTreeTuples()) leaves.push_back(HexStr(script));
    // The builder need not return leaves in the order of the text, so they are sorted; "20..."
    // then comes before "76...".
    std::sort(leaves.begin(), leaves.end());
    // In a leaf, pkh() commits to the HASH160 of the 32 x-only bytes. Hashing the 33-byte key that
    // the text gives would yield another script.
    const uint160 hc = Hash160(ParseHex(X(C)));
    EXPECT_EQ(leaves, (std::vector<std::string>{"20" + X(B) + "ac", "76a914" + HexStr(std::span<const unsigned char>{hc.begin(), hc.end()}) + "88ac"}));
}

// Covers expressions that are not one of the named forms and are read as miniscript: where they
// may stand, how key errors and sanity failures are worded, and which fragments a leaf refuses.
TEST_F(DescriptorParseTest, MiniscriptExpressions)
{
    const std::string k = X(A);
    const std::string x1 = m_xpub1, x2 = m_xpub2;
    const std::string two = "and_v(v:pk(" + B + "),pk(" + C + "))";
    // Distinct keys for a chain of signature checks: the secrets 1 to n.
    const auto chain = [](int from, int to) {
        // Built from the inside out: the last key is the plain pk(), and each lower one wraps it
        // in and_v(v:pk(...),...). The keys have to be distinct, or the duplicate key check would
        // fail the chain for a different reason. The cast holds while the numbers stay within 1 to
        // 255.
        std::string text = "pk(" + PubHex(Secret(static_cast<unsigned char>(to)).GetPubKey()) + ")";
        for (int i = to - 1; i >= from; --i) text = "and_v(v:pk(" + PubHex(Secret(static_cast<unsigned char>(i)).GetPubKey()) + ")," + text + ")";
        return text;
    };
    // Key errors carry no form name here, unlike those of pk() or wpkh(). The sanity rows fix the
    // order of the reasons: or_i(older(1),older(2)) also needs no signature, yet malleability is
    // named, and the mixed after() pair needs none either, yet the timelock mix is named. That row
    // also shows the offending inner node being quoted, not the root. The chain of 101 keys needs
    // 101 signatures and fails on resources, while 99 pass.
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
    // The wrappers belong in the list because they branch too: l: and u: stand for an or_i with 0,
    // while d: and j: put their argument inside an OP_IF.
    for (const std::string& leaf : {"or_d(" + b + "," + c + ")", "or_c(" + b + ",v:" + c + ")", "or_i(" + b + "," + c + ")",
                                    "andor(" + b + "," + c + ",pk(" + D + "))", "and_n(" + b + "," + c + ")", "l:" + b, "u:" + b,
                                    "and_v(v:" + b + ",dv:older(1))", "and_b(" + b + ",sj:" + c + ")", "or_d(" + b + ",or_i(" + c + ",pk(" + D + ")))"}) {
        cases.push_back(Fails("tr(" + k + "," + leaf + ")",
                              "OP_IF/OP_NOTIF is not allowed in Taproot miniscript under reduced-data (outputs would be unspendable)"));
        // Repeats the leaf as the second child of a pair, so the refusal is shown to reach leaves
        // inside a tree and not just a lone one.
        cases.push_back(Fails("tr(" + k + ",{pk(" + X(E) + ")," + leaf + "})",
                              "OP_IF/OP_NOTIF is not allowed in Taproot miniscript under reduced-data (outputs would be unspendable)"));
    }
    // The same two shapes in P2WSH, where branching is allowed, so the refusals above come from
    // the leaf context and not from the expressions.
    cases.push_back(Same("wsh(andor(" + b + "," + c + ",pk(" + D + ")))"));
    cases.push_back(Same("wsh(or_i(" + b + "," + c + "))"));
    RunCases(cases);
}

// Checks the numbering of key expressions, which the descriptor cache uses to look keys up. If a
// nested form numbered its keys differently, a parent key would be filed under another key's
// position.
TEST_F(DescriptorParseTest, KeyPositions)
{
    // Each key a distinct extended key with a wildcard: expansion caches its parent under its position.
    std::vector<std::string> xs;
    for (uint32_t i = 0; i < 4; ++i) xs.push_back(ChildXpub(i));
    // With a single unhardened wildcard step, the parent that expansion caches is the extended key
    // itself, so it can be compared directly with the text in xs.
    const auto ext = [&](int i) { return xs[i] + "/*"; };
    const struct {
        std::string text;
        // In reading order of the text: {2, 0} means that xs[2] is the first key expression and
        // xs[0] the second, so the pairing cannot hold by accident of equal numbers.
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
        // The cache passed last is written during expansion; it is the only view of the positions
        // that the test has.
        ASSERT_TRUE(r.descs[0]->Expand(0, EmptySigningProvider, scripts, out, &cache));
        const ExtPubKeyMap parents = cache.ParentXpubs();
        // The sizes are compared first, so a key that overwrites another at the same position
        // shows up as a missing entry.
        ASSERT_EQ(parents.size(), c.positions.size());
        for (size_t pos = 0; pos < c.positions.size(); ++pos) {
            EXPECT_EQ(EncodeExtendedPubKey(parents.at(static_cast<uint32_t>(pos))), xs[c.positions[pos]]) << pos;
        }
    }

    // A multipath expression takes one position however many alternatives it has.
    const ParseResult r = Parse("wsh(multi(1," + xs[0] + "/<0;1>/*," + ext(1) + "))");
    ASSERT_EQ(r.descs.size(), 2u);
    // The descriptors come in the order of the alternatives, so descs[alt] derives its first key
    // through step alt.
    for (uint32_t alt = 0; alt < 2; ++alt) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        DescriptorCache cache;
        ASSERT_TRUE(r.descs[alt]->Expand(0, EmptySigningProvider, scripts, out, &cache));
        CExtPubKey parent0;
        // Here a step stands between the written key and the wildcard, so the cached parent is
        // xs[0] derived by alt, not xs[0] itself.
        ASSERT_TRUE(DecodeExtendedPubKey(xs[0]).Derive(parent0, alt));
        const ExtPubKeyMap parents = cache.ParentXpubs();
        ASSERT_EQ(parents.size(), 2u);
        EXPECT_EQ(parents.at(0), parent0);
        // The second key stays at position 1 in both descriptors; counting each alternative
        // separately would have moved it to 2.
        EXPECT_EQ(EncodeExtendedPubKey(parents.at(1)), xs[1]);
    }
}

/** A descriptor text with its keys as placeholders, written once with public and once with private keys. */
struct KeyTexts {
    // Both maps have the same placeholder names, so a single template yields a public text and a
    // private one that describe the same keys.
    std::map<std::string, std::string> pub, priv;

    std::string Fill(std::string text, bool private_keys) const
    {
        for (const auto& [name, key] : private_keys ? priv : pub) {
            // The search resumes behind the inserted key, so replaced text is not scanned again.
            // The order of the names does not matter either: no placeholder is the start of
            // another, as "$X" and "$xa" differ in case.
            for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + key.size())) text.replace(at, name.size(), key);
        }
        return text;
    }
};

/** $A to $E (the keys of the secrets 1 to 5), $xa to $xe (their x-only forms), $U (an uncompressed
 *  key) and $X (an extended key), public or private. */
KeyTexts CorpusKeys(const std::string& xpub, const std::string& xprv)
{
    KeyTexts keys;
    const char* names[] = {"$A", "$B", "$C", "$D", "$E"};
    for (unsigned char i = 0; i < 5; ++i) {
        // Index 0 is secret 1, so "$A" gets the key of the constant A, and so on up to "$E" with
        // secret 5.
        const CKey key = Secret(i + 1);
        keys.pub[names[i]] = PubHex(key.GetPubKey());
        keys.pub["$x" + std::string(1, static_cast<char>('a' + i))] = X(PubHex(key.GetPubKey()));
        // A private key has no x-only text, so "$A" and "$xa" both become the same encoded secret,
        // and the surrounding form decides how the key is used.
        keys.priv[names[i]] = keys.priv["$x" + std::string(1, static_cast<char>('a' + i))] = EncodeSecret(key);
    }
    std::vector<unsigned char> one(32, 0);
    one[31] = 1;
    CKey uncompressed;
    // The same secret as "$A" but marked uncompressed. The encoded secret carries that mark, so
    // the private text leads back to the 65-byte key.
    uncompressed.SetSecret(one, /*fCompressedIn=*/false);
    keys.pub["$U"] = PubHex(uncompressed.GetPubKey());
    keys.priv["$U"] = EncodeSecret(uncompressed);
    keys.pub["$X"] = xpub;
    keys.priv["$X"] = xprv;
    return keys;
}

// Takes each template through print, reparse, private print and expansion, and requires the
// public, reprinted and private routes to agree.
TEST_F(DescriptorParseTest, RoundTripsOverEveryForm)
{
    const KeyTexts keys{CorpusKeys(m_xpub1, m_xprv1)};
    const std::string addr = EncodeAddress(WitnessV0KeyHash{CKeyID{uint160{ParseHex(HA)}}});

    // The templates must already be in the form the printer uses, because the printed text is
    // compared with them literally. That includes the hardened marker: one row is written with h
    // and another with an apostrophe, and each has to come back as it was.
    const std::string corpus[] = {
        "pk($A)", "pk($U)", "pkh($A)", "pkh([d34db33f/44h/0h/0h]$X/1/*)", "wpkh($X/0/*)", "wpkh([d34db33f/84'/0'/0']$X/0'/*')",
        "combo($A)", "combo($U)", "multi(2,$A,$B,$C)", "sortedmulti(1,$B,$A)", "sh(wpkh($A))", "sh(multi(1,$A,$U))",
        "wsh(multi(2,$A,$X/*))", "sh(wsh(sortedmulti(1,$A,$B)))", "tr($xa)", "tr($xa,{pk($xb),multi_a(1,$xc,$xd)})",
        "tr($X/1/*,{sortedmulti_a(1,$xc,$xd),{and_v(v:pk($xe),older(144)),pkh($xb)}})", "rawtr($xb)",
        "wsh(and_v(v:pk($A),pk($B)))", "wsh(or_d(pk($A),and_v(v:pkh($B),older(1000))))", "sh(wsh(thresh(2,pk($A),s:pk($B),sln:older(12))))",
        "wsh(andor(pk($A),older(10),pk($X/2/*)))", "wsh(multi(1,$A,$B))", "tr($xa,multi_a(2,$xb,$X/3/*))", "mldsa($X/0/*)",
        "mldsa87($A)", "mldsapolicy(2,$A,$B,$C)", "mldsapolicy87(1,$X/0/*,$B)", "addr(" + addr + ")", "raw(6a)",
    };
    for (const std::string& text : corpus) {
        const std::string pub = keys.Fill(text, false);
        const std::string priv = keys.Fill(text, true);
        SCOPED_TRACE(pub);
        const ParseResult p = Parse(pub);
        ASSERT_EQ(p.descs.size(), 1u) << p.error;
        // A reference into p, which therefore has to stay alive for the rest of the loop body.
        const Descriptor& desc = *p.descs[0];
        EXPECT_EQ(Body(desc.ToString()), pub);
        // The printed text, checksum required, parses to the same text and the same size figures.
        const ParseResult again = Parse(desc.ToString(), /*require_checksum=*/true);
        ASSERT_EQ(again.descs.size(), 1u) << again.error;
        EXPECT_EQ(again.descs[0]->ToString(), desc.ToString());
        EXPECT_EQ(again.descs[0]->ScriptSize(), desc.ScriptSize());
        EXPECT_EQ(again.descs[0]->MaxSatElems(), desc.MaxSatElems());
        EXPECT_EQ(again.descs[0]->MaxSatWeight(true), desc.MaxSatWeight(true));
        EXPECT_EQ(again.descs[0]->GetOutputType(), desc.GetOutputType());

        // The private text parses to the same descriptor and prints itself again with its keys.
        const ParseResult q = Parse(priv);
        ASSERT_EQ(q.descs.size(), 1u) << q.error;
        // The private parse is compared including its checksum, so parsing secrets must leave no
        // trace in the public text.
        EXPECT_EQ(q.descs[0]->ToString(), desc.ToString());
        std::string private_text;
        // addr and raw hold no keys, so they have no private text to print. The parenthesis in
        // "raw(" matters: without it rawtr, which does have one, would be excluded as well.
        const bool has_private_text = !text.starts_with("addr") && !text.starts_with("raw(");
        EXPECT_EQ(q.descs[0]->ToPrivateString(q.out, private_text), has_private_text);
        if (has_private_text) {
            EXPECT_EQ(Body(private_text), priv);
        }
        for (const int pos : {0, 1}) {
            const auto from_public = ScriptsAt(desc, pos, q.out);
            ASSERT_TRUE(from_public);
            // Both sides are optionals. As from_public is known to hold scripts, an expansion that
            // fails here compares unequal instead of passing.
            EXPECT_EQ(ScriptsAt(*q.descs[0], pos, q.out), from_public);
            EXPECT_EQ(ScriptsAt(*again.descs[0], pos, q.out), from_public);
        }
    }
}

/** Whether consensus lets a transaction create an output with the script. */
bool Payable(const CScript& script)
{
    // Builds a minimal transaction with one made-up input and one output of 1000 satoshis. The
    // check receives no coins, so the verdict rests on the transaction alone, and only the script
    // varies between calls.
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    tx.vout.emplace_back(1000, script);
    TxValidationState state;
    return CheckOutputScriptTypes(CTransaction{tx}, state);
}

// The forms table of the document that the descriptor commands point to names exactly the forms the
// parser reads, and says truly which of them the chain lets anyone pay.
TEST_F(DescriptorParseTest, DocumentedFormsAreTheParsers)
{
    // The parser's names: the names in its source that it reads as a form of their own (any other
    // name at the top is "not a valid descriptor function").
    std::set<std::string> parsed;
    // Kept in a named variable because the regex iterator below points into this text and would
    // dangle over a temporary.
    const std::string source{ReadRepositoryFile("src/script/descriptor_parse.cpp")};
    const std::regex literal{"\"([a-z][a-z0-9_]*)\""};
    for (auto it = std::sregex_iterator(source.begin(), source.end(), literal); it != std::sregex_iterator(); ++it) {
        const std::string name{(*it)[1]};
        // An empty call is enough to tell a form from other quoted words: a known name fails with
        // a message of its own, as pk() does with "No key provided", while an unknown one gets
        // exactly the message compared here. multi_a() also counts, since its error at the top is
        // about its place.
        if (Parse(name + "()").error != "'" + name + "()' is not a valid descriptor function") parsed.insert(name);
    }
    // Makes sure the scan found real forms, so an empty or badly matched source is noticed here,
    // with the names printed.
    EXPECT_TRUE(parsed.contains("wpkh") && parsed.contains("mldsapolicy87")) << util::Join(parsed, " ");

    // Each form with an example whose outputs show the payable column true: every output for "yes",
    // none for "no"; the other answers depend on the argument.
    const KeyTexts keys{CorpusKeys(m_xpub1, m_xprv1)};
    // multi_a and sortedmulti_a are wrapped in tr(), the only place they may stand, so their
    // answer is that of the tr() output. A form whose column says yes or no needs an entry here,
    // or the test fails.
    const std::map<std::string, std::string> examples{
        {"wpkh", "wpkh($X/0/*)"}, {"mldsa", "mldsa($X/0/*)"}, {"mldsa87", "mldsa87($A)"}, {"mldsapolicy", "mldsapolicy(2,$A,$B,$C)"},
        {"mldsapolicy87", "mldsapolicy87(1,$X/0/*,$B)"}, {"pk", "pk($A)"}, {"pkh", "pkh($A)"}, {"multi", "multi(1,$A,$B)"},
        {"sortedmulti", "sortedmulti(1,$A,$B)"}, {"multi_a", "tr($xa,multi_a(1,$xb,$xc))"}, {"sortedmulti_a", "tr($xa,sortedmulti_a(1,$xb,$xc))"},
        {"sh", "sh(wpkh($A))"}, {"wsh", "wsh(pk($A))"}, {"tr", "tr($xa)"}, {"rawtr", "rawtr($xb)"},
    };
    std::set<std::string> documented;
    const std::regex form{"^([a-z][a-z0-9_]*)\\("};
    for (const auto& row : DocumentTable(ReadRepositoryFile("doc/descriptors.md"), "## Forms")) {
        // The cells are read by index: the first holds the forms as inline code and the fourth
        // says whether they can be paid.
        ASSERT_EQ(row.size(), 4U);
        for (const std::string& code : InlineCode(row[0])) {
            std::smatch match;
            ASSERT_TRUE(std::regex_search(code, match, form)) << code;
            const std::string name{match[1]};
            documented.insert(name);
            // Comes after the insert, so forms with a conditional answer still count as documented
            // and only skip the payment check.
            if (row[3] != "yes" && row[3] != "no") continue;
            SCOPED_TRACE(name);
            const auto example{examples.find(name)};
            ASSERT_NE(example, examples.end()) << "no example of the form here";
            // Private keys are filled in so that p.out holds the secrets that expansion may ask
            // for.
            const ParseResult p{Parse(keys.Fill(example->second, /*private_keys=*/true))};
            ASSERT_EQ(p.descs.size(), 1U) << p.error;
            const auto scripts{ScriptsAt(*p.descs[0], 0, p.out)};
            ASSERT_TRUE(scripts && !scripts->empty());
            // With "yes" every script has to be payable, and with "no" none of them, so a form
            // with several outputs cannot have mixed results under either answer.
            for (const CScript& script : *scripts) EXPECT_EQ(Payable(script), row[3] == "yes") << Hex(script);
        }
    }
    // Compared in both directions: a form missing from the document and a documented name that the
    // parser does not know both fail.
    EXPECT_EQ(documented, parsed);
}

// Compares expansion with scripts written out as bytes, so an error shared by printing and parsing
// cannot hide behind a matching round trip.
TEST_F(DescriptorParseTest, ExpansionMatchesKnownScripts)
{
    // The script of and_v(v:pk(A),pk(B)): 21 pushes a 33-byte key, ad is OP_CHECKSIGVERIFY for the
    // v: part and ac is OP_CHECKSIG for the last key.
    const std::string ws = "21" + A + "ad21" + B + "ac";
    // The order of the scripts counts: combo() of a compressed key gives the pk, pkh, wpkh and
    // sh(wpkh) outputs in turn. In the sortedmulti row the text names B first, but A comes first
    // in the script because 0279 sorts before 02c6.
    const struct {
        std::string text;
        std::vector<std::string> scripts;
    } cases[] = {
        {"pk(" + A + ")", {"21" + A + "ac"}},
        {"pkh(" + A + ")", {"76a914" + HA + "88ac"}},
        {"wpkh(" + A + ")", {"0014" + HA}},
        {"sh(wpkh(" + A + "))", {"a914bcfeb728b584253d5f3f70bcb780e9ef218a68f487"}},
        {"combo(" + A + ")", {"21" + A + "ac", "76a914" + HA + "88ac", "0014" + HA, "a914bcfeb728b584253d5f3f70bcb780e9ef218a68f487"}},
        {"wsh(multi(2," + A + "," + B + "," + C + "))", {"002012c2ffbc6ec1cf5d746dfbd49b1063356212ea55f43023ffc0145934af20c572"}},
        {"sortedmulti(1," + B + "," + A + ")", {"5121" + A + "21" + B + "52ae"}},
        {"tr(" + X(A) + ")", {"5120da4710964f7852695de2da025290e24af6d8c281de5a0b902b7135fd9fd74d21"}},
        {"rawtr(" + X(B) + ")", {"5120" + X(B)}},
        {"wsh(and_v(v:pk(" + A + "),pk(" + B + ")))", {P2wshHex(ws)}},
        {"wsh(c:pk_k(" + A + "))", {P2wshHex("21" + A + "ac")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ParseResult r = Parse(c.text);
        ASSERT_EQ(r.descs.size(), 1u) << r.error;
        const auto scripts = ScriptsAt(*r.descs[0], 0, EmptySigningProvider);
        ASSERT_TRUE(scripts);
        std::vector<std::string> hexes;
        for (const CScript& script : *scripts) hexes.push_back(Hex(script));
        EXPECT_EQ(hexes, c.scripts);
    }

    // The ML-DSA forms over the keys of the ML-DSA known answers: root/0/*, root/1/* and a fixed key.
    CExtKey root;
    // The secret and chain code are set directly instead of being derived from a seed, because the
    // known answers belong to exactly these values.
    root.key.SetSecret(std::vector<unsigned char>(32, 0x11), /*fCompressedIn=*/true);
    root.chaincode = ChainCode{std::vector<unsigned char>(32, 0x33)};
    CKey fixed;
    fixed.SetSecret(std::vector<unsigned char>(32, 0x22), /*fCompressedIn=*/true);
    const std::string key_texts[] = {EncodeExtendedKey(root) + "/0/*", EncodeExtendedKey(root) + "/1/*", EncodeSecret(fixed)};
    const auto script_of = [](const std::string& text, int pos) {
        const ParseResult r = Parse(text);
        // The lambda returns a value, so ASSERT cannot be used. It records the failure and returns
        // an empty text unless there is exactly one descriptor with exactly one script.
        EXPECT_EQ(r.descs.size(), 1u) << r.error;
        if (r.descs.size() != 1) return std::string{};
        const auto scripts = ScriptsAt(*r.descs[0], pos, r.out);
        return scripts && scripts->size() == 1 ? Hex(scripts->at(0)) : std::string{};
    };
    for (const auto& v : mldsa_descriptor_vectors::SINGLE_VECTORS) {
        // v.key picks one of the three key texts and v.pos the position for the wildcard; the
        // fixed key has no wildcard.
        const std::string text = (v.level == 87 ? "mldsa87(" : "mldsa(") + key_texts[v.key] + ")";
        EXPECT_EQ(script_of(text, v.pos), v.script) << text << " at " << v.pos;
    }
    for (const auto& v : mldsa_descriptor_vectors::POLICY_VECTORS) {
        // Two of three, with the keys always in the order of key_texts.
        const std::string text = (v.level == 87 ? "mldsapolicy87(2," : "mldsapolicy(2,") + key_texts[0] + "," + key_texts[1] + "," + key_texts[2] + ")";
        EXPECT_EQ(script_of(text, v.pos), v.script) << text << " at " << v.pos;
    }
}

/** The descriptors of one expression read in ctx, as the enclosing form sees them. */
std::vector<std::unique_ptr<DescriptorImpl>> ParseIn(const std::string& text, ParseScriptContext ctx, FlatSigningProvider& out, std::string& error)
{
    // Numbering starts at 0 as if these were the first keys of a descriptor; inside tr() the
    // internal key would already have taken that position.
    uint32_t key_exp_index = 0;
    std::span<const char> sp{text};
    auto ret = ParseScript(key_exp_index, sp, ctx, out, error);
    // The parser moves sp forward past what it reads, so an empty span shows that the whole text
    // was consumed.
    EXPECT_TRUE(sp.empty());
    return ret;
}

TEST_F(DescriptorParseTest, MiniscriptDescriptors)
{
    const std::string ws = "21" + A + "ad21" + B + "ac";
    {
        // P2WSH: the witness script is the tree's; both keys are recorded under their key ids.
        const ParseResult r = Parse("wsh(and_v(v:pk(" + A + "),pk(" + B + ")))");
        ASSERT_EQ(r.descs.size(), 1u);
        FlatSigningProvider out;
        const auto scripts = ScriptsAt(*r.descs[0], 0, EmptySigningProvider, &out);
        ASSERT_TRUE(scripts);
        EXPECT_EQ(Hex(scripts->at(0)), P2wshHex(ws));
        const std::vector<unsigned char> ws_bytes = ParseHex(ws);
        const CScript witness_script(ws_bytes.begin(), ws_bytes.end());
        // Witness scripts are filed under their HASH160, as CScriptID computes it, not under the
        // SHA256 found in the output.
        ASSERT_EQ(out.scripts.count(CScriptID{witness_script}), 1u);
        for (const std::string& key : {A, B}) {
            const CPubKey pubkey{ParseHex(key)};
            ASSERT_EQ(out.pubkeys.count(pubkey.GetID()), 1u) << key;
            EXPECT_EQ(out.pubkeys.at(pubkey.GetID()), pubkey);
        }
    }
    {
        // Tapscript: 32-byte pushes, each key recorded under the hash of its x-only bytes.
        FlatSigningProvider out;
        std::string error;
        // Read directly in the leaf context, so the result is the miniscript itself and its script
        // can be seen without a Taproot output around it.
        const auto leaf = ParseIn("and_v(v:pk(" + A + "),pk(" + B + "))", ParseScriptContext::P2TR, out, error);
        ASSERT_EQ(leaf.size(), 1u) << error;
        FlatSigningProvider expanded;
        const auto scripts = ScriptsAt(*leaf[0], 0, EmptySigningProvider, &expanded);
        ASSERT_TRUE(scripts);
        EXPECT_EQ(Hex(scripts->at(0)), "20" + X(A) + "ad20" + X(B) + "ac");
        EXPECT_EQ(expanded.pubkeys.size(), 2u);
        for (const std::string& key : {A, B}) {
            const CKeyID id{Hash160(ParseHex(X(key)))};
            ASSERT_EQ(expanded.pubkeys.count(id), 1u) << key;
            // The text gave full keys, so the provider must return all 33 bytes even though the
            // script and the id use only 32.
            EXPECT_EQ(expanded.pubkeys.at(id), CPubKey{ParseHex(key)});
        }
    }
    {
        // Texts: the private one needs the keys; the public, normalized and compatible ones agree.
        FlatSigningProvider out;
        std::string error;
        const auto ms = ParseIn("and_v(v:pk(" + A + "),pk(" + m_xpub1 + "/1h/*))", ParseScriptContext::P2WSH, out, error);
        ASSERT_EQ(ms.size(), 1u) << error;
        std::string priv, normalized;
        EXPECT_FALSE(ms[0]->ToPrivateString(EmptySigningProvider, priv));
        FlatSigningProvider secrets;
        // The root's secret is needed for the hardened step 1h and for printing the extended
        // private key; the secret 1 belongs to A.
        secrets.keys.emplace(m_root.key.GetPubKey().GetID(), m_root.key);
        secrets.keys.emplace(Secret(1).GetPubKey().GetID(), Secret(1));
        EXPECT_TRUE(ms[0]->ToNormalizedString(secrets, normalized));
        EXPECT_EQ(Body(ms[0]->ToString()), "and_v(v:pk(" + A + "),pk(" + m_xpub1 + "/1h/*))");
        // Miniscript keys are written in their public text by every public kind.
        EXPECT_EQ(Body(ms[0]->ToString(/*compat_format=*/true)), Body(ms[0]->ToString()));
        EXPECT_EQ(Body(normalized), Body(ms[0]->ToString()));
        ASSERT_TRUE(ms[0]->ToPrivateString(secrets, priv));
        EXPECT_EQ(Body(priv), "and_v(v:pk(" + EncodeSecret(Secret(1)) + "),pk(" + m_xprv1 + "/1h/*))");
    }
    {
        // Figures of the tree; the weight of an input is unknown to a miniscript.
        FlatSigningProvider out;
        std::string error;
        const auto ms = ParseIn("and_v(v:pk(" + A + "),pk(" + B + "))", ParseScriptContext::P2WSH, out, error);
        ASSERT_EQ(ms.size(), 1u) << error;
        EXPECT_TRUE(ms[0]->IsSolvable());
        EXPECT_TRUE(ms[0]->IsSingleType());
        EXPECT_EQ(ms[0]->GetOutputType(), std::nullopt);
        // Two hex digits make a byte: two pushes of 34 bytes and two opcodes are 70 bytes.
        EXPECT_EQ(ms[0]->ScriptSize(), static_cast<int64_t>(ws.size() / 2));
        EXPECT_EQ(ms[0]->MaxSatWeight(false), std::nullopt);
        EXPECT_EQ(ms[0]->MaxSatWeight(true), std::nullopt);
        // Each signature counts 73 bytes: up to 72 with its sighash byte, plus one for the length.
        EXPECT_EQ(ms[0]->MaxSatisfactionSize(false), 2 * 73);
        EXPECT_EQ(ms[0]->MaxSatElems(), 2);
        const auto clone = ms[0]->Clone();
        EXPECT_EQ(clone->ToString(), ms[0]->ToString());
        // The clone is compared by its scripts as well as by its text, so it has to carry usable
        // keys, not just a printable tree.
        EXPECT_EQ(ScriptsAt(*clone, 0, EmptySigningProvider), ScriptsAt(*ms[0], 0, EmptySigningProvider));

        // A sane root that needs no signature in one branch cannot stand, but an unsatisfiable
        // fragment has no figures: the root of a sane tree always has them.
        const auto pk_k = ParseIn("c:pk_k(" + A + ")", ParseScriptContext::P2WSH, out, error);
        ASSERT_EQ(pk_k.size(), 1u) << error;
        EXPECT_EQ(pk_k[0]->MaxSatElems(), 1);
    }
    // wsh(c:pk_k(K)), a miniscript, has the figures of wsh(pk(K)), the key form.
    const ParseResult ms = Parse("wsh(c:pk_k(" + A + "))");
    const ParseResult key_form = Parse("wsh(pk(" + A + "))");
    ASSERT_EQ(ms.descs.size(), 1u);
    ASSERT_EQ(key_form.descs.size(), 1u);
    EXPECT_EQ(ms.descs[0]->MaxSatElems(), key_form.descs[0]->MaxSatElems());
    // The signature and the witness script. The bare c:pk_k() above counts one element, because
    // the script is added by wsh().
    EXPECT_EQ(ms.descs[0]->MaxSatElems(), 2);
    EXPECT_EQ(ms.descs[0]->ScriptSize(), key_form.descs[0]->ScriptSize());
    EXPECT_EQ(ScriptsAt(*ms.descs[0], 0, EmptySigningProvider), ScriptsAt(*key_form.descs[0], 0, EmptySigningProvider));
}

/** Parses, prints, copies and frees a leaf of tens of thousands of nested wrappers; run on a small stack. */
bool DeepLeaf()
{
    // Each n: wrapper adds a level to the tree but only one opcode to the script, so 40000 levels
    // stay cheap. They need a leaf: P2WSH is limited to 10000-byte scripts.
    const std::string leaf = std::string(40000, 'n') + ":pk(" + B + ")";
    const std::string text = "tr(" + X(A) + ",{" + leaf + ",pk(" + X(C) + ")})";
    const ParseResult r = Parse(text);
    // Compared with the text as written, so printing has to walk the full depth too. Failures are
    // returned as false, and the result is freed when the function returns, still on the small
    // stack.
    if (r.descs.size() != 1 || Body(r.descs[0]->ToString()) != text) return false;
    const auto scripts = ScriptsAt(*r.descs[0], 0, EmptySigningProvider);
    return scripts && scripts->size() == 1;
}

// A step that recursed once per wrapper would exhaust the stack here and end the process rather
// than report a mismatch.
TEST_F(DescriptorParseTest, DeepMiniscriptLeafOnASmallStack)
{
    EXPECT_TRUE(miniscript_testing::RunOnSmallStack(DeepLeaf));
}

// Tests the helpers that turn raw key bytes or hashes back into key expressions, and the KeyParser
// that miniscript uses for decoding scripts and for reading text.
TEST_F(DescriptorParseTest, KeyParserAndInferenceHelpers)
{
    using miniscript::MiniscriptContext;
    const CPubKey a{ParseHex(A)}, u{ParseHex(U)};
    // The origin of A, and of the odd key whose x coordinate is B's.
    KeyOriginInfo origin;
    origin.fingerprint[0] = 0xd3;
    origin.fingerprint[1] = 0x4d;
    origin.fingerprint[2] = 0xb3;
    origin.fingerprint[3] = 0x3f;
    // The high bit marks a hardened step and 0x2c is 44, so this path reads 44h/0h/1, as in the
    // text o below.
    origin.path = {0x8000002c, 0x80000000, 1};
    const CPubKey b_odd{ParseHex("03" + X(B))};
    FlatSigningProvider provider;
    provider.origins.emplace(a.GetID(), std::make_pair(a, origin));
    // Only the odd key is filed, not B itself, so an x-only lookup that tried just the even key
    // would miss this origin.
    provider.origins.emplace(b_odd.GetID(), std::make_pair(b_odd, origin));
    provider.pubkeys.emplace(a.GetID(), a);
    provider.pubkeys.emplace(u.GetID(), u);
    const std::string o = "[d34db33f/44h/0h/1]";

    const auto text_of = [](const std::unique_ptr<PubkeyProvider>& key) { return key ? key->ToString() : std::string{"none"}; };
    const struct {
        std::string label;
        std::string key_hex;
        ParseScriptContext ctx;
        std::string text;
    } infer_cases[] = {
        {"compressed, known origin", A, ParseScriptContext::P2TR, o + A},
        {"compressed, no origin", C, ParseScriptContext::P2WSH, C},
        {"uncompressed at the top", U, ParseScriptContext::TOP, U},
        {"uncompressed in sh", U, ParseScriptContext::P2SH, U},
        {"uncompressed in wsh", U, ParseScriptContext::P2WSH, "none"},
        {"uncompressed in wpkh", U, ParseScriptContext::P2WPKH, "none"},
        {"hybrid", "06" + U.substr(2), ParseScriptContext::TOP, "none"},
        {"off the curve", "02" + std::string(64, '0'), ParseScriptContext::TOP, "none"},
        {"uncompressed off the curve", "04" + std::string(128, '0'), ParseScriptContext::TOP, "none"},
    };
    for (const auto& c : infer_cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(text_of(InferPubkey(CPubKey{ParseHex(c.key_hex)}, c.ctx, provider)), c.text);
    }
    // Finds the origin through the odd key, yet prints the x-only form, in which the parity is
    // gone.
    EXPECT_EQ(text_of(InferXOnlyPubkey(XOnlyPubKey{ParseHex(X(B))}, provider)), o + X(B));
    EXPECT_EQ(text_of(InferXOnlyPubkey(XOnlyPubKey{ParseHex(X(C))}, provider)), X(C));
    EXPECT_EQ(text_of(InferXOnlyPubkey(XOnlyPubKey{ParseHex(X(A))}, provider)), o + X(A));
    EXPECT_EQ(text_of(InferXOnlyPubkey(XOnlyPubKey{ParseHex(std::string(64, '0'))}, provider)), "none");

    // Decoding in P2WSH: compressed keys only, indexes handed out in order.
    const KeyParser wsh{nullptr, &provider, MiniscriptContext::P2WSH};
    EXPECT_EQ(wsh.ParseContext(), ParseScriptContext::P2WSH);
    EXPECT_EQ(wsh.FromPKBytes(u.begin(), u.end()), std::nullopt);
    EXPECT_EQ(wsh.FromPKBytes(a.begin(), a.end()), 0u);
    // One byte short leaves 32 bytes, the size of an x-only key, which P2WSH must not accept.
    EXPECT_EQ(wsh.FromPKBytes(a.begin(), a.end() - 1), std::nullopt);
    const std::vector<unsigned char> c_bytes = ParseHex(C);
    // Index 1 directly after A's 0, so the refused attempts in between used up no number.
    EXPECT_EQ(wsh.FromPKBytes(c_bytes.begin(), c_bytes.end()), 1u);
    const uint160 a_id = Hash160(ParseHex(A)), u_id = Hash160(ParseHex(U)), c_id = Hash160(c_bytes);
    // The hash is resolved through the provider's keys. A already has index 0 but gets a new one,
    // since each appearance of a key counts separately.
    EXPECT_EQ(wsh.FromPKHBytes(a_id.begin(), a_id.end()), 2u);
    // The provider does hold this key, so the refusal comes from its being uncompressed. C on the
    // next line fails for the other reason: the provider does not know its hash.
    EXPECT_EQ(wsh.FromPKHBytes(u_id.begin(), u_id.end()), std::nullopt);
    EXPECT_EQ(wsh.FromPKHBytes(c_id.begin(), c_id.end()), std::nullopt);
    EXPECT_EQ(wsh.ToString(0), o + A);
    EXPECT_EQ(wsh.ToString(1), C);
    // Indexes 0 to 2 exist at this point; asking for the next one throws instead of returning some
    // text.
    EXPECT_THROW(wsh.ToString(3), std::out_of_range);
    // One public key reached twice orders equal both ways.
    EXPECT_FALSE(wsh.KeyCompare(0, 2));
    EXPECT_FALSE(wsh.KeyCompare(2, 0));
    EXPECT_NE(wsh.KeyCompare(0, 1), wsh.KeyCompare(1, 0));

    // Decoding in tapscript: 32-byte keys; a key hash gives the full key the provider holds.
    const KeyParser tap{nullptr, &provider, MiniscriptContext::TAPSCRIPT};
    EXPECT_EQ(tap.ParseContext(), ParseScriptContext::P2TR);
    EXPECT_EQ(tap.FromPKBytes(a.begin(), a.end()), std::nullopt);
    const std::vector<unsigned char> xb = ParseHex(X(B));
    EXPECT_EQ(tap.FromPKBytes(xb.begin(), xb.end()), 0u);
    EXPECT_EQ(tap.ToString(0), o + X(B));
    // The hash of the 33-byte key is used here, as the provider files keys under it, so the text
    // that comes back is the full key.
    EXPECT_EQ(tap.FromPKHBytes(a_id.begin(), a_id.end()), 1u);
    EXPECT_EQ(tap.ToString(1), o + A);

    // Parsing text: positions continue from the offset; a failing key leaves its message.
    FlatSigningProvider out;
    const KeyParser text_parser{&out, nullptr, MiniscriptContext::TAPSCRIPT, /*offset=*/5};
    const std::string wif = EncodeSecret(Secret(3));
    // The returned index counts from 0 whatever the offset is. Reading a private key also stores
    // its secret in out, under the id of its public key.
    EXPECT_EQ(text_parser.FromString(std::span<const char>{wif}), 0u);
    EXPECT_EQ(out.keys.count(Secret(3).GetPubKey().GetID()), 1u);
    const std::string xonly = X(D);
    EXPECT_EQ(text_parser.FromString(std::span<const char>{xonly}), 1u);
    EXPECT_EQ(text_parser.ToString(1), X(D));
    EXPECT_TRUE(text_parser.m_key_parsing_error.empty());
    EXPECT_EQ(text_parser.FromString(std::span<const char>{U}), std::nullopt);
    EXPECT_EQ(text_parser.m_key_parsing_error, "Uncompressed keys are not allowed");
    // The refused key was not added, so the indexes handed out earlier still match m_keys.
    EXPECT_EQ(text_parser.m_keys.size(), 2u);
}

} // namespace descriptor_parse_tests
