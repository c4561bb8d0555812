// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <script/miniscript.h>

#include <crypto/hex_base.h>
#include <key.h>
#include <script/build_script.h>
#include <script/parsing.h>
#include <script/script.h>
#include <test/util/check_failure.h>
#include <test/util/miniscript.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace miniscript_tests {

using miniscript::Fragment;
using miniscript::MiniscriptContext;
using miniscript::Node;
using miniscript::NodeRef;
using miniscript::Type;
using miniscript::operator""_mst;
using miniscript_testing::KeyContext;

constexpr MiniscriptContext P2WSH = MiniscriptContext::P2WSH;
constexpr MiniscriptContext TAP = MiniscriptContext::TAPSCRIPT;

// ECC_Start runs once before the first test of this suite and ECC_Stop once after its last, so
// tests that work with keys are declared with TEST_F on this class. The type, scanner and
// script-building tests further down use plain TEST and run without that setup.
class MiniscriptTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }
};

// Returns a null reference when the text does not parse. Although ctx is const, parsing records
// the keys it reads in ctx.m_keys and the nodes hold indexes into that list, so later ToString and
// ToScript calls need the same context. The tests take a new context for each parse, which makes
// the indexes start at 0 again.
NodeRef<uint32_t> Parse(const std::string& text, const KeyContext& ctx)
{
    return miniscript::internal::Parse<uint32_t>(std::span<const char>{text}, ctx);
}

/** The type letters of t, in bit order. */
std::string TypeText(Type t)
{
    // The position of a letter is its bit number: B is bit 0 and k is bit 18. The order has to
    // follow the flag bits of Type, or the printed letters name the wrong properties.
    static constexpr char letters[] = "BVKWzondufesmxghijk";
    std::string out;
    // sizeof counts the terminating zero too, so the bound i + 1 < 20 visits the 19 letters and
    // stops before the zero.
    for (size_t i = 0; i + 1 < sizeof(letters); ++i) {
        if (t.Flags() & (uint32_t{1} << i)) out += letters[i];
    }
    return out;
}

// Gives a comparable string even when a key has no text, so a missing text shows up as a readable
// mismatch instead of an access to an empty optional.
std::string Text(const Node<uint32_t>& node, const KeyContext& ctx) { return node.ToString(ctx).value_or("<none>"); }

std::string Hex(const CScript& script) { return HexStr(std::span<const unsigned char>{script.data(), script.size()}); }

/** "name(k,K0,...,Kn-1)". */
std::string KeyList(const std::string& name, int64_t k, size_t n)
{
    // KeyList("multi", 1, 3) gives "multi(1,K0,K1,K2)". k is not checked against n, so the helper
    // can also write expressions that the parser has to refuse.
    std::string out = name + "(" + std::to_string(k);
    for (size_t i = 0; i < n; ++i) out += ",K" + std::to_string(i);
    return out + ")";
}

const char* ContextName(MiniscriptContext ctx) { return ctx == P2WSH ? "P2WSH" : "TAPSCRIPT"; }

/** Key index nodes built directly, bypassing the parser. */
NodeRef<uint32_t> Leaf(MiniscriptContext ctx, Fragment f, uint32_t k = 0) { return miniscript::MakeNodeRef<uint32_t>(ctx, f, k); }
// Takes ownership of sub. ctx goes to the new node alone and is not compared with the child's
// here, which lets TextFormFailures put a P2WSH child under a tapscript root. Nodes made this way
// also skip the size limit and the duplicate-key check that come with parsing.
NodeRef<uint32_t> Wrap(MiniscriptContext ctx, Fragment f, NodeRef<uint32_t> sub)
{
    return miniscript::MakeNodeRef<uint32_t>(ctx, f, miniscript::internal::SubList<uint32_t>(std::move(sub)));
}
NodeRef<uint32_t> Join(MiniscriptContext ctx, Fragment f, NodeRef<uint32_t> a, NodeRef<uint32_t> b)
{
    return miniscript::MakeNodeRef<uint32_t>(ctx, f, miniscript::internal::SubList<uint32_t>(std::move(a), std::move(b)));
}

// Parses each expression and compares the computed type with a list of letters. Parsing succeeds
// even for badly typed text such as c:older(1), so a type error shows as an empty type and not as
// a null node.
TEST_F(MiniscriptTest, TypesOfTheEdgeCases)
{
    struct Case {
        MiniscriptContext ctx;
        std::string text;
        std::string type; // letters in bit order; "" for no valid type
    };
    // The lock rows sit on the boundaries. older(4194304) has bit 22 set and is time-based (g),
    // while older(144) counts blocks (h). after(500000000) is a time (i) and after(499999999) a
    // height (j). and_v needs both of its locks at once, so mixing i and j loses k; or_i runs one
    // branch and keeps it. d: gains u in tapscript but not in P2WSH.
    const std::vector<Case> cases{
        {P2WSH, "pk(A)", "Bondemsuk"},
        {TAP, "pk(A)", "Bondemsuk"},
        {P2WSH, "v:pk(A)", "Vonfmsxk"},
        {TAP, "v:pk(A)", "Vonfmsxk"},
        {P2WSH, "dv:older(144)", "Bondemxhk"},
        {TAP, "dv:older(144)", "Bonduemxhk"},
        {P2WSH, "older(4194304)", "Bzfmxgk"},
        {P2WSH, "older(144)", "Bzfmxhk"},
        {P2WSH, "after(500000000)", "Bzfmxik"},
        {P2WSH, "after(499999999)", "Bzfmxjk"},
        {P2WSH, "and_v(v:after(100),after(500000000))", "Bzfmxij"},
        {P2WSH, "or_i(after(100),after(500000000))", "Bofxijk"},
        {P2WSH, "thresh(2,pk(A),s:pk(B),s:pk(C))", "Bduemsk"},
        {TAP, "thresh(2,pk(A),s:pk(B),s:pk(C))", "Bduemsk"},
        // A threshold of 1 never takes both locks on one path; 2 does.
        {TAP, "thresh(1,dv:after(100),sdv:after(500000000))", "Bduijk"},
        {TAP, "thresh(2,dv:after(100),sdv:after(500000000))", "Bdumij"},
        {P2WSH, "thresh(1,pk(A),sv:after(100))", ""},
        {P2WSH, "thresh(2,pk(A),pk(B))", ""},
        {P2WSH, "multi(1,A)", "Bndumesk"},
        {TAP, "multi_a(1,A)", "Bdumesk"},
        {P2WSH, "c:older(1)", ""},
        {TAP, "c:older(1)", ""},
        {P2WSH, "pk_k(A)", "Konudemsxk"},
        {P2WSH, "pk_h(A)", "Knudemsxk"},
        {P2WSH, "sha256(" + std::string(64, 'a') + ")", "Bonudmk"},
        {P2WSH, "0", "Bzudemsxk"},
        {P2WSH, "1", "Bzufmxk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(ContextName(c.ctx)) + " " + c.text);
        const KeyContext ctx{c.ctx};
        const auto node = Parse(c.text, ctx);
        // ASSERT leaves the whole test at the first null node, which protects the dereference
        // below but also means that the remaining rows are not run. The EXPECT checks let the loop
        // go on.
        ASSERT_TRUE(node);
        // Compare as sets: the expected letters may be listed in any order.
        Type want = ""_mst;
        for (char letter : c.type) {
            const std::string one(1, letter);
            // Looks a letter up in reverse by printing each single bit: "B" matches at bit 0 and
            // "k" at bit 18. The 19 here has to grow with the letter table in TypeText if a
            // property is added.
            for (size_t bit = 0; bit < 19; ++bit) {
                if (TypeText(Type(uint32_t{1} << bit)) == one) want = want | Type(uint32_t{1} << bit);
            }
        }
        // Both sides go through TypeText, so they come out in the same bit order; "Bondemsuk" and
        // "Bondufesmk"-style orderings would otherwise differ by position alone. A row with ""
        // leaves want without flags and so expects no letters.
        EXPECT_EQ(TypeText(node->GetType()), TypeText(want));
    }
}

TEST_F(MiniscriptTest, VerifyOverChecksigUsesTheVerifyOpcode)
{
    const KeyContext ctx{P2WSH};
    const auto node = Parse("v:pk(A)", ctx);
    ASSERT_TRUE(node);
    const CScript script = node->ToScript(ctx);
    // One push byte, 33 key bytes and one opcode make 35. A separate OP_VERIFY after OP_CHECKSIG
    // would make it 36.
    ASSERT_EQ(script.size(), 35u);
    EXPECT_EQ(script.back(), OP_CHECKSIGVERIFY);
    EXPECT_EQ(node->ScriptSize(), 35u);
    // A child with property x gets a separate OP_VERIFY.
    const auto older = Parse("v:older(144)", ctx);
    ASSERT_TRUE(older);
    // 02 pushes two bytes, 9000 is 144 in little-endian order, b2 is OP_CHECKSEQUENCEVERIFY and 69
    // is OP_VERIFY. The zero byte is needed because 0x90 alone has its top bit set, which a script
    // number reads as a minus sign.
    EXPECT_EQ(Hex(older->ToScript(ctx)), "029000b269");
}

// Calls the Node constructor directly with wrong counts, lengths or contexts, since the parser
// would turn such input away before a node is made. Each row expects one particular check to fail.
TEST_F(MiniscriptTest, StructuralViolationsRaiseChecks)
{
    // Has to stay in scope while the cases run: the loop depends on a failed check arriving as a
    // NonFatalCheckError that it can catch.
    ChecksThrow guard;
    // The contents of these buffers play no part; the rows use their lengths, 31, 32 and 20 bytes.
    const std::vector<unsigned char> h31(31), h32(32), h20(20);
    struct Case {
        const char* name;
        std::function<void()> build;
        // The source text of the expected check, character for character. Rewording a condition in
        // the checked code, even in its spacing, means changing the matching row.
        const char* text;
    };
    // Gives n copies of key index 0, because these rows depend on how many keys there are and not
    // on which ones.
    const auto keys = [](size_t n) { return std::vector<uint32_t>(n, 0); };
    // The numeric rows take the first value outside a range: 2^31 for a lock whose largest value
    // is 2^31 - 1, 21 keys for multi and 1000 for multi_a. The lambdas capture by reference, so
    // the buffers and keys must be declared before this table and outlive it.
    const std::vector<Case> cases{
        {"sha256 of 31 bytes", [&] { Node<uint32_t>(P2WSH, Fragment::SHA256, h31); }, "data_size == 32"},
        {"hash160 of 32 bytes", [&] { Node<uint32_t>(P2WSH, Fragment::HASH160, h32); }, "data_size == 20"},
        {"sha256 with k", [&] { Node<uint32_t>(P2WSH, Fragment::SHA256, h32, 1); }, "k == 0"},
        {"older 0", [&] { Node<uint32_t>(P2WSH, Fragment::OLDER, 0); }, "k >= 1 && k < 0x80000000UL"},
        {"after 2^31", [&] { Node<uint32_t>(P2WSH, Fragment::AFTER, 0x80000000); }, "k >= 1 && k < 0x80000000UL"},
        {"older with data", [&] { Node<uint32_t>(P2WSH, Fragment::OLDER, h20, 5); }, "data_size == 0"},
        {"multi k above n", [&] { Node<uint32_t>(P2WSH, Fragment::MULTI, keys(2), 3); }, "k >= 1 && k <= n_keys"},
        {"multi of 21", [&] { Node<uint32_t>(P2WSH, Fragment::MULTI, keys(21), 1); },
         "n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTISIG"},
        {"multi in tapscript", [&] { Node<uint32_t>(TAP, Fragment::MULTI, keys(2), 1); }, "!IsTapscript(ms_ctx)"},
        {"multi_a of 1000", [&] { Node<uint32_t>(TAP, Fragment::MULTI_A, keys(1000), 1); },
         "n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTI_A"},
        {"multi_a in P2WSH", [&] { Node<uint32_t>(P2WSH, Fragment::MULTI_A, keys(2), 1); }, "IsTapscript(ms_ctx)"},
        {"thresh k above n", [&] { Node<uint32_t>(P2WSH, Fragment::THRESH, miniscript::internal::SubList<uint32_t>(Leaf(P2WSH, Fragment::JUST_1)), 2); },
         "k >= 1 && k <= n_subs"},
        {"and_v of one", [&] { Node<uint32_t>(P2WSH, Fragment::AND_V, miniscript::internal::SubList<uint32_t>(Leaf(P2WSH, Fragment::JUST_1))); },
         "n_subs == 2"},
        {"andor of two", [&] { Node<uint32_t>(P2WSH, Fragment::ANDOR, miniscript::internal::SubList<uint32_t>(Leaf(P2WSH, Fragment::JUST_1), Leaf(P2WSH, Fragment::JUST_1))); },
         "n_subs == 3"},
        {"wrapper of none", [&] { Node<uint32_t>(P2WSH, Fragment::WRAP_C); }, "n_subs == 1"},
        {"pk_k of none", [&] { Node<uint32_t>(P2WSH, Fragment::PK_K); }, "n_keys == 1"},
        {"0 with a key", [&] { Node<uint32_t>(P2WSH, Fragment::JUST_0, keys(1)); }, "n_keys == 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.build();
            // Reached when the constructor returns normally. The failure is recorded without
            // leaving the test, so the other rows still run.
            ADD_FAILURE() << "no check failed";
        } catch (const NonFatalCheckError& e) {
            // The prefix and the line break pin both ends of the condition. Without the prefix,
            // "IsTapscript(ms_ctx)" would also be found inside "!IsTapscript(ms_ctx)" and the two
            // context rows could not be told apart.
            EXPECT_NE(std::string(e.what()).find(std::string("Internal bug detected: ") + c.text + "\n"), std::string::npos) << e.what();
        }
    }
}

// Feeds SanitizeType combinations that break the rules between properties and checks which rule
// reports it. In the expected texts, e << "z"_mst reads as "e has property z", so !(a) || (b) is
// an implication and !(a) || !(b) an exclusion.
TEST(MiniscriptTypeTest, SanitizeRefusesBrokenImplications)
{
    struct Case {
        Type type;
        const char* text;
    };
    // Several rows break more than one rule, so they fix the order of the checks as well. "Bzo"
    // lacks the m that z requires, yet the conflict between z and o has to be reported; "Bef"
    // lacks the d that e requires, yet the conflict between e and f comes first.
    const std::vector<Case> cases{
        {"BV"_mst, "num_types == 1"},
        {"Bzo"_mst, "!(e << \"z\"_mst) || !(e << \"o\"_mst)"},
        {"Bnz"_mst, "!(e << \"n\"_mst) || !(e << \"z\"_mst)"},
        {"Wn"_mst, "!(e << \"n\"_mst) || !(e << \"W\"_mst)"},
        {"Vdf"_mst, "!(e << \"V\"_mst) || !(e << \"d\"_mst)"},
        {"Ks"_mst, "!(e << \"K\"_mst) || (e << \"u\"_mst)"},
        {"Vuf"_mst, "!(e << \"V\"_mst) || !(e << \"u\"_mst)"},
        {"Bef"_mst, "!(e << \"e\"_mst) || !(e << \"f\"_mst)"},
        {"Be"_mst, "!(e << \"e\"_mst) || (e << \"d\"_mst)"},
        {"Bdf"_mst, "!(e << \"d\"_mst) || !(e << \"f\"_mst)"},
        {"V"_mst, "!(e << \"V\"_mst) || (e << \"f\"_mst)"},
        {"Ku"_mst, "!(e << \"K\"_mst) || (e << \"s\"_mst)"},
        {"Bz"_mst, "!(e << \"z\"_mst) || (e << \"m\"_mst)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string what = CheckFailureText([&] { miniscript::internal::SanitizeType(c.type); });
        EXPECT_NE(what.find(std::string("Internal bug detected: ") + c.text + "\n"), std::string::npos) << what;
    }
    // V excludes e cannot fail first: e implies d, which V excludes, is checked before it.
    // Types without a basic type are empty; good ones pass unchanged.
    EXPECT_EQ(miniscript::internal::SanitizeType("zmudk"_mst), ""_mst);
    EXPECT_EQ(miniscript::internal::SanitizeType("Bzudemsxk"_mst), "Bzudemsxk"_mst);
}


/** The tree spelled with one name per fragment, k in brackets: "c(pk_k)", "thresh[1](...)". */
std::string Shape(const Node<uint32_t>& node)
{
    // Indexed by the numeric value of Fragment, so the names must stand in the order of that
    // enumeration. A fragment inserted in the middle needs its name at the same place here.
    static const char* const names[] = {"0", "1", "pk_k", "pk_h", "older", "after", "sha256", "hash256",
                                        "ripemd160", "hash160", "a", "s", "c", "d", "v", "j", "n", "and_v",
                                        "and_b", "or_b", "or_c", "or_d", "or_i", "andor", "thresh", "multi", "multi_a"};
    std::string out = names[static_cast<size_t>(node.fragment)];
    // k is printed when it is not zero, which covers locks, thresh and the multisig forms:
    // older(0010) becomes "older[10]", while c(pk_k) carries no bracket.
    if (node.k != 0) out += "[" + std::to_string(node.k) + "]";
    if (!node.subs.empty()) {
        out += "(";
        for (size_t i = 0; i < node.subs.size(); ++i) out += (i ? "," : "") + Shape(*node.subs[i]);
        out += ")";
    }
    return out;
}

TEST_F(MiniscriptTest, ParserCases)
{
    // Hex digits, not bytes: 64 digits for the 32-byte hashes and 40 for the 20-byte ones. Cutting
    // one digit gives an odd 63, cutting two gives 31 bytes, and adding "zz" after that restores
    // the length but with characters that are not hex.
    const std::string h32(64, 'a'), h20(40, 'b');
    struct Case {
        MiniscriptContext ctx;
        std::string text;
        std::string shape; // "" when parsing fails
    };
    // Accepted shapes may still be badly typed, since only the syntax and the parser's own limits
    // decide here. vsv:pk(A) yields a tree although s: cannot take a V child, while vv:pk(A) is
    // refused while parsing. The bounds come in pairs: 20 keys pass and 21 fail for multi, 999
    // pass and 1000 fail for multi_a, and 2147483647 passes and 2147483648 fails for older.
    const std::vector<Case> cases{
        // The short forms build trees of the basic fragments.
        {P2WSH, "pk(A)", "c(pk_k)"},
        {P2WSH, "pkh(A)", "c(pk_h)"},
        {P2WSH, "and_n(pk(A),pk(B))", "andor(c(pk_k),c(pk_k),0)"},
        {P2WSH, "t:pk(A)", "and_v(c(pk_k),1)"},
        {P2WSH, "u:pk(A)", "or_i(c(pk_k),0)"},
        {P2WSH, "l:pk(A)", "or_i(0,c(pk_k))"},
        {P2WSH, "lu:0", "or_i(0,or_i(0,0))"},
        // Wrapper letters apply nearest the colon first.
        {P2WSH, "sc:pk_k(A)", "s(c(pk_k))"},
        {P2WSH, "vv:pk(A)", ""},
        {P2WSH, "vsv:pk(A)", "v(s(v(c(pk_k))))"},
        {P2WSH, "dvn:1", "d(v(n(1)))"},
        // One colon ends the wrapper letters; a second is not part of the text form.
        {P2WSH, "d:v:older(144)", ""},
        {P2WSH, "x:pk(A)", ""},
        {P2WSH, "A:pk(A)", ""},
        {P2WSH, ":pk(A)", ""},
        // Timelocks.
        {P2WSH, "older(0)", ""},
        {P2WSH, "older(2147483648)", ""},
        {P2WSH, "older(-1)", ""},
        {P2WSH, "older(0010)", "older[10]"},
        {P2WSH, "older(2147483647)", "older[2147483647]"},
        {P2WSH, "after(+5)", ""},
        {P2WSH, "after( 5)", ""},
        {P2WSH, "after()", ""},
        {P2WSH, "after(5", ""},
        // Hash lengths and digits.
        {P2WSH, "sha256(" + h32 + ")", "sha256"},
        {P2WSH, "sha256(" + h32.substr(1) + ")", ""},
        {P2WSH, "sha256(" + h32 + "aa)", ""},
        {P2WSH, "sha256(" + h32.substr(2) + ")", ""},
        {P2WSH, "sha256(" + h32.substr(2) + "zz)", ""},
        {P2WSH, "hash256(" + h32 + ")", "hash256"},
        {P2WSH, "hash256(" + h20 + ")", ""},
        {P2WSH, "ripemd160(" + h20 + ")", "ripemd160"},
        {P2WSH, "ripemd160(" + h32 + ")", ""},
        {P2WSH, "hash160(" + h20 + ")", "hash160"},
        {P2WSH, "hash160()", ""},
        // Multisig forms, their contexts and bounds.
        {P2WSH, "multi(1,A)", "multi[1]"},
        {TAP, "multi(1,A)", ""},
        {TAP, "multi_a(1,A)", "multi_a[1]"},
        {P2WSH, "multi_a(1,A)", ""},
        {P2WSH, "multi(0,A)", ""},
        {P2WSH, "multi(2,A)", ""},
        {P2WSH, "multi(-1,A)", ""},
        {P2WSH, "multi(1,A,)", ""},
        {P2WSH, "multi(1)", ""},
        {P2WSH, "multi(,A)", ""},
        {P2WSH, KeyList("multi", 20, 20), "multi[20]"},
        {P2WSH, KeyList("multi", 1, 21), ""},
        {TAP, KeyList("multi_a", 999, 999), "multi_a[999]"},
        {TAP, KeyList("multi_a", 1, 1000), ""},
        // Thresholds.
        {P2WSH, "thresh(3,pk(A),s:pk(B))", ""},
        {P2WSH, "thresh(0,pk(A))", ""},
        {P2WSH, "thresh(1,pk(A))", "thresh[1](c(pk_k))"},
        {P2WSH, "thresh(2,pk(A),s:pk(B),s:pk(C))", "thresh[2](c(pk_k),s(c(pk_k)),s(c(pk_k)))"},
        {P2WSH, "thresh(1,pk(A)", ""},
        {P2WSH, "thresh(1,pk(A);s:pk(B))", ""},
        // Keys and trailing text.
        {P2WSH, "pk(A)x", ""},
        {P2WSH, "pk(A))", ""},
        {P2WSH, "pk(A),", ""},
        {P2WSH, "pk()", ""},
        {P2WSH, "pk(A", ""},
        {P2WSH, "pk(Q0)", ""},
        {P2WSH, "", ""},
        {P2WSH, "and_v(v:pk(A) ,pk(B))", ""},
        {P2WSH, "and_v(v:pk(A),pk(B)", ""},
        {P2WSH, "andor(pk(A),pk(B))", ""},
        {P2WSH, "or_i(pk(A),pk(B),pk(C))", ""},
        {P2WSH, "andor(pk(A),pk(B),pk(C))", "andor(c(pk_k),c(pk_k),c(pk_k))"},
    };
    for (const auto& c : cases) {
        // The text is cut to 80 characters in the trace because the rows with 999 and 1000 keys
        // run to thousands.
        SCOPED_TRACE(std::string(ContextName(c.ctx)) + " " + c.text.substr(0, 80));
        const KeyContext ctx{c.ctx};
        const auto node = Parse(c.text, ctx);
        // No parsed tree has an empty shape, as every fragment prints a name, so "" can stand for
        // a failed parse without ambiguity.
        if (c.shape.empty()) {
            EXPECT_FALSE(node);
        } else {
            ASSERT_TRUE(node);
            EXPECT_EQ(Shape(*node), c.shape);
        }
    }
}

TEST_F(MiniscriptTest, ParsedKeysGoThroughTheKeyContext)
{
    const KeyContext ctx{P2WSH};
    const auto node = Parse("and_v(v:pk(B),multi(1,A,C))", ctx);
    ASSERT_TRUE(node);
    // One key per occurrence, in text order.
    ASSERT_EQ(ctx.m_keys.size(), 3u);
    // Keys are stored in the order in which they are read, not by name: B comes first in the text
    // and takes index 0, then A takes 1 and C takes 2.
    EXPECT_EQ(ctx.m_keys[0], miniscript_testing::KeyUniverse::Get().PubKey(1));
    EXPECT_EQ(ctx.m_keys[1], miniscript_testing::KeyUniverse::Get().PubKey(0));
    // subs[1] is the multi. Its keys A and C hold 1 and 2 because the B of the first child already
    // took index 0.
    EXPECT_EQ(node->subs[1]->keys, (std::vector<uint32_t>{1, 2}));
    // Hex keys are read as well, and a key that the context refuses fails the parse.
    const std::string hex = HexStr(miniscript_testing::KeyUniverse::Get().PubKey(5));
    const KeyContext ctx2{P2WSH};
    const auto hexed = Parse("pk(" + hex + ")", ctx2);
    ASSERT_TRUE(hexed);
    // The hex form is not kept: the key is printed under its name in the key universe, where index
    // 5 is F.
    EXPECT_EQ(Text(*hexed, ctx2), "pk(F)");
    // Dropping two digits removes the first byte of the 33-byte key, and the P2WSH context refuses
    // the 32 bytes that remain.
    EXPECT_FALSE(Parse("pk(" + hex.substr(2) + ")", KeyContext{P2WSH}));
}

// Compares the printed text with the expected one, which may be shorter than the input. ToString
// recognises the trees behind t:, l:, u:, and_n, pk and pkh and writes them in the short form, so
// different inputs for one tree print alike.
TEST_F(MiniscriptTest, TextForm)
{
    struct Case {
        MiniscriptContext ctx;
        std::string text;
        std::string printed;
    };
    // or_i(0,0) fits both l:0 and u:0, and the expected l:0 fixes that l: is tried first. andor
    // folds into and_n just when its last child is 0; with 1 it stays as written. Hash digits come
    // out in lower case whatever the input used.
    const std::vector<Case> cases{
        {P2WSH, "and_v(v:pk(A),1)", "tv:pk(A)"},
        {P2WSH, "and_v(pk(A),1)", "t:pk(A)"},
        {P2WSH, "or_i(0,0)", "l:0"},
        {P2WSH, "or_i(0,or_i(0,0))", "ll:0"},
        {P2WSH, "or_i(pk(A),0)", "u:pk(A)"},
        {P2WSH, "or_i(v:pk(A),0)", "uv:pk(A)"},
        {P2WSH, "or_i(0,pk(A))", "l:pk(A)"},
        {P2WSH, "andor(pk(A),pk(B),0)", "and_n(pk(A),pk(B))"},
        {P2WSH, "andor(pk(A),pk(B),1)", "andor(pk(A),pk(B),1)"},
        {P2WSH, "vc:pk_k(A)", "v:pk(A)"},
        {P2WSH, "c:pk_k(A)", "pk(A)"},
        {P2WSH, "c:pk_h(A)", "pkh(A)"},
        {P2WSH, "sc:pk_k(A)", "s:pk(A)"},
        {P2WSH, "c:older(1)", "c:older(1)"},
        {P2WSH, "dv:older(144)", "dv:older(144)"},
        {P2WSH, "thresh(2,pk(A),s:pk(B),s:pk(C))", "thresh(2,pk(A),s:pk(B),s:pk(C))"},
        {P2WSH, "multi(2,A,B)", "multi(2,A,B)"},
        {TAP, "multi_a(1,A,K999)", "multi_a(1,A,K999)"},
        {P2WSH, "sha256(" + std::string(64, 'A') + ")", "sha256(" + std::string(64, 'a') + ")"},
        {P2WSH, "and_b(pk_h(A),a:pk_k(B))", "and_b(pk_h(A),a:pk_k(B))"},
        {P2WSH, "or_b(pk(A),s:pk(B))", "or_b(pk(A),s:pk(B))"},
        {P2WSH, "or_c(pk(A),v:pk(B))", "or_c(pk(A),v:pk(B))"},
        {P2WSH, "or_d(pk(A),pk(B))", "or_d(pk(A),pk(B))"},
        {P2WSH, "jn:pk(A)", "jn:pk(A)"},
        {P2WSH, "older(4194305)", "older(4194305)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const KeyContext ctx{c.ctx};
        const auto node = Parse(c.text, ctx);
        ASSERT_TRUE(node);
        EXPECT_EQ(Text(*node, ctx), c.printed);
    }
}

/** A key context that has no text for one key. */
struct SecretKeyContext : KeyContext {
    // An index in parse order, not a name. For "and_v(v:pk(A),pk(B))" the value 1 hides B.
    uint32_t m_hidden;
    SecretKeyContext(MiniscriptContext ctx, uint32_t hidden) : KeyContext(ctx), m_hidden(hidden) {}
    // An empty optional is how a context says that it cannot name a key. Other keys go to the base
    // class.
    std::optional<std::string> ToString(uint32_t key) const
    {
        if (key == m_hidden) return {};
        return KeyContext::ToString(key);
    }
};

TEST_F(MiniscriptTest, TextFormFailures)
{
    // A key without text makes the whole text absent.
    const SecretKeyContext ctx{P2WSH, 1};
    const auto node = miniscript::internal::Parse<uint32_t>(std::span<const char>{std::string_view{"and_v(v:pk(A),pk(B))"}}, ctx);
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->ToString(ctx));
    // The failure belongs to trees that contain the hidden key. The first child holds A alone and
    // still prints.
    EXPECT_EQ(node->subs[0]->ToString(ctx), "v:pk(A)");

    // The context of the root decides: multi under a tapscript root, multi_a under a P2WSH root.
    const KeyContext keys{P2WSH};
    // Registers A first, because the hand-built nodes below refer to key index 0 and nothing else
    // fills this context.
    keys.Add(miniscript_testing::KeyUniverse::Get().PubKey(0));
    // The multi is built under P2WSH and so passes the constructor's own context check. The
    // conflict arises only through the wrapper that is put over it.
    auto multi = miniscript::MakeNodeRef<uint32_t>(P2WSH, Fragment::MULTI, std::vector<uint32_t>{0}, 1);
    const auto tap_root = Wrap(TAP, Fragment::WRAP_V, std::move(multi));
    // The wrapper's construction does not complain; the mismatch surfaces when the tree is printed
    // or turned into a script, so both calls are tested.
    EXPECT_NE(CheckFailureText([&] { tap_root->ToString(keys); }).find("Internal bug detected: !is_tapscript\n"), std::string::npos);
    EXPECT_NE(CheckFailureText([&] { tap_root->ToScript(keys); }).find("Internal bug detected: !is_tapscript\n"), std::string::npos);
    auto multi_a = miniscript::MakeNodeRef<uint32_t>(TAP, Fragment::MULTI_A, std::vector<uint32_t>{0}, 1);
    const auto wsh_root = Wrap(P2WSH, Fragment::WRAP_V, std::move(multi_a));
    EXPECT_NE(CheckFailureText([&] { wsh_root->ToString(keys); }).find("Internal bug detected: is_tapscript\n"), std::string::npos);
    EXPECT_NE(CheckFailureText([&] { wsh_root->ToScript(keys); }).find("Internal bug detected: is_tapscript\n"), std::string::npos);
}

// The length is given in bytes and the result in characters, so 32 bytes are reported as 64
// characters read. The closing parenthesis is required but not counted, and text after it is
// ignored.
TEST(MiniscriptScannerTest, HashArgument)
{
    struct Case {
        std::string text;
        size_t expected;
        std::optional<int> read; // characters read, or none
    };
    const std::vector<Case> cases{
        {std::string(64, 'a') + ")", 32, 64},
        {std::string(64, 'F') + "),x", 32, 64},
        {std::string(40, '0') + ")", 20, 40},
        {std::string(63, 'a') + ")", 32, std::nullopt},
        {std::string(66, 'a') + ")", 32, std::nullopt},
        {std::string(40, 'a') + ")", 32, std::nullopt},
        {std::string(62, 'a') + "zz)", 32, std::nullopt},
        {std::string(64, 'a'), 32, std::nullopt},
        {")", 32, std::nullopt},
        {"", 20, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto res = miniscript::internal::ParseHashArgument(std::span<const char>{c.text}, c.expected);
        // An ASSERT, since the lines below dereference c.read once res has a value and so rely on
        // both being present together.
        ASSERT_EQ(res.has_value(), c.read.has_value());
        if (res) {
            EXPECT_EQ(res->second, *c.read);
            // The decoded bytes are printed back in lower case, so the input has to be lowered
            // first for the row written with capital F.
            EXPECT_EQ(HexStr(res->first), ToLower(c.text.substr(0, *c.read)));
        }
    }
}

TEST(MiniscriptScannerTest, Scanners)
{
    const auto span = [](const std::string& s) { return std::span<const char>{s}; };
    const auto str = [](std::span<const char> s) { return std::string(s.begin(), s.end()); };
    {
        // ConsumeExpression stops at a top-level ",", ")" or "}"; the two bracket kinds are not matched.
        const std::string a = "a(b,c),d", b = "a{b)c},d", c = "abc", d = ")x", e = "f(g(h),i)}";
        struct Case {
            const std::string& text;
            std::string expr, rest;
        };
        for (const Case& k : {Case{a, "a(b,c)", ",d"}, Case{b, "a{b)c", "},d"}, Case{c, "abc", ""}, Case{d, "", ")x"},
                              Case{e, "f(g(h),i)", "}"}}) {
            SCOPED_TRACE(k.text);
            auto sp = span(k.text);
            // ConsumeExpression returns the part it read and moves sp past it, so the next line
            // sees what is left, starting with the character that stopped the scan.
            EXPECT_EQ(str(script::ConsumeExpression(sp)), k.expr);
            EXPECT_EQ(str(sp), k.rest);
        }
    }
    {
        struct Case {
            std::string text;
            bool ok;
            std::string rest;
        };
        // The call must fill the whole span: "wsh(x)y" is refused because it does not end in a
        // parenthesis. On success the name and the outer parentheses are removed, leaving "x" or
        // an empty span; on failure the span stays as it was.
        for (const Case& k : {Case{"wsh(x)", true, "x"}, Case{"wsh(x)y", false, "wsh(x)y"}, Case{"wsh()", true, ""},
                              Case{"wsh(", false, "wsh("}, Case{"wshx)", false, "wshx)"}, Case{"sh(x)", false, "sh(x)"},
                              Case{"wsh(a(b))", true, "a(b)"}}) {
            SCOPED_TRACE(k.text);
            auto sp = span(k.text);
            EXPECT_EQ(script::ConsumeCall("wsh", sp), k.ok);
            EXPECT_EQ(str(sp), k.rest);
        }
    }
    {
        const std::string text = "pk(A)";
        auto sp = span(text);
        EXPECT_TRUE(script::ConsumePrefix("", sp));
        EXPECT_EQ(str(sp), "pk(A)");
        // Two failed attempts have to leave sp untouched, because the match on "pk(" after them
        // still starts from the full "pk(A)". The second one asks for a prefix longer than the
        // text.
        EXPECT_FALSE(script::ConsumePrefix("pkh(", sp));
        EXPECT_FALSE(script::ConsumePrefix("pk(A)x", sp));
        EXPECT_TRUE(script::ConsumePrefix("pk(", sp));
        EXPECT_EQ(str(sp), "A)");
    }
    {
        struct Case {
            std::string text;
            char ch;
            int index;
        };
        // The search ends at the first closing parenthesis, so the comma in "A)B," is not found.
        // The wanted character is compared before that stop applies, which is why looking for ")"
        // itself in "AB)" gives 2.
        for (const Case& k : {Case{"A,B)", ',', 1}, Case{"A)B,", ',', -1}, Case{"AB", ',', -1}, Case{"", ',', -1},
                              Case{"AB)", ')', 2}, Case{",", ',', 0}}) {
            SCOPED_TRACE(k.text);
            EXPECT_EQ(script::FindCharBeforeClose(span(k.text), k.ch), k.index);
        }
    }
}

TEST(BuildScriptTest, Items)
{
    EXPECT_TRUE(BuildScript().empty());
    EXPECT_EQ(Hex(BuildScript(OP_0, OP_1, OP_CHECKSIG)), "0051ac");
    // Integers: small-number opcodes, then minimal script-number pushes.
    EXPECT_EQ(Hex(BuildScript(0, 1, 16, 17, 128, uint32_t{0x7fffffff}, uint64_t{20}, -1)), "005160011102800004ffffff7f01144f");
    // Byte strings take the shortest push prefix.
    EXPECT_EQ(Hex(BuildScript(std::vector<unsigned char>{})), "00");
    // 75 is 0x4b, the longest length that can serve as the push opcode itself. From 76 on, 4c and
    // a one-byte length are needed, and from 256 on, 4d and two little-endian bytes, hence 4d0001.
    EXPECT_EQ(Hex(BuildScript(std::vector<unsigned char>(75, 0xee))).substr(0, 4), "4bee");
    EXPECT_EQ(Hex(BuildScript(std::vector<unsigned char>(76, 0xee))).substr(0, 6), "4c4cee");
    EXPECT_EQ(Hex(BuildScript(std::vector<unsigned char>(255, 0xee))).substr(0, 6), "4cffee");
    EXPECT_EQ(Hex(BuildScript(std::vector<unsigned char>(256, 0xee))).substr(0, 8), "4d0001ee");
    // The five extra bytes are one opcode and a four-byte length, since 65536 no longer fits in
    // two bytes.
    EXPECT_EQ(BuildScript(std::vector<unsigned char>(65536, 0xee)).size(), 65536u + 5);
    const std::vector<unsigned char> two{0xab, 0xcd};
    EXPECT_EQ(Hex(BuildScript(std::span<const unsigned char>{two}, OP_DROP)), "02abcd75");
    // A script is taken over as the start and appended as it stands later.
    const CScript inner = BuildScript(OP_DUP, OP_HASH160);
    // A copy to give away: the next line moves from first, while inner is still needed there and
    // in the check after it.
    CScript first = inner;
    // Scripts go in as raw bytes without a push prefix, unlike byte vectors: 76a9 appears twice
    // and is followed by 55 for the number 5.
    EXPECT_EQ(Hex(BuildScript(std::move(first), inner, 5)), "76a976a955");
    EXPECT_EQ(Hex(BuildScript(OP_IF, inner, OP_ENDIF)), "6376a968");
    try {
        // An opcode is one byte, so 256 is the first value that cannot be written and has to raise
        // the exception.
        BuildScript(OP_1, static_cast<opcodetype>(256));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "CScript::operator<<(): invalid opcode");
    }
}

TEST_F(MiniscriptTest, ScriptsOfTheFragments)
{
    const auto& u = miniscript_testing::KeyUniverse::Get();
    const auto& h = miniscript_testing::HashPreimages::Get();
    const std::string A = HexStr(u.PubKey(0)), B = HexStr(u.PubKey(1)), C = HexStr(u.PubKey(2));
    // Tapscript uses 32-byte keys. Dropping two hex digits removes the leading parity byte of the
    // 33-byte form, which is why those rows push with 20 instead of 21.
    const std::string xA = A.substr(2), xB = B.substr(2), xC = C.substr(2);
    // pk_h commits to the hash of the full 33-byte key here, as these rows are P2WSH.
    const std::string hA = HexStr(Hash160(std::span<const unsigned char>{u.PubKey(0).begin(), 33}));
    const std::string sha = HexStr(h.sha256), rmd = HexStr(h.ripemd160);
    struct Case {
        MiniscriptContext ctx;
        std::string text;
        std::string hex;
    };
    // v: often changes the last opcode instead of adding one: 87 to 88, ac to ad, ae to af and 9c
    // to 9d. andor puts its third child before its second, because OP_NOTIF (64) runs the branch
    // for a failed condition first. thresh adds 93 after each child but the first, then compares
    // the sum with k, so 5287 closes a threshold of 2.
    const std::vector<Case> cases{
        {P2WSH, "0", "00"},
        {P2WSH, "1", "51"},
        {P2WSH, "pk_k(A)", "21" + A},
        {TAP, "pk_k(A)", "20" + xA},
        {P2WSH, "pk_h(A)", "76a914" + hA + "88"},
        {P2WSH, "pkh(A)", "76a914" + hA + "88ac"},
        {P2WSH, "older(144)", "029000b2"},
        {P2WSH, "older(16)", "60b2"},
        {P2WSH, "after(500000000)", "040065cd1db1"},
        {P2WSH, "sha256(" + sha + ")", "82012088a820" + sha + "87"},
        {P2WSH, "v:sha256(" + sha + ")", "82012088a820" + sha + "88"},
        {P2WSH, "ripemd160(" + rmd + ")", "82012088a614" + rmd + "87"},
        {P2WSH, "a:pk(A)", "6b21" + A + "ac6c"},
        {P2WSH, "s:pk(A)", "7c21" + A + "ac"},
        {P2WSH, "sv:pk(A)", "7c21" + A + "ad"},
        {P2WSH, "dv:older(16)", "766360b26968"},
        {P2WSH, "j:pk(A)", "82926321" + A + "ac68"},
        {P2WSH, "n:pk(A)", "21" + A + "ac92"},
        {P2WSH, "and_v(v:pk(A),pk(B))", "21" + A + "ad21" + B + "ac"},
        {P2WSH, "v:and_v(v:pk(A),pk(B))", "21" + A + "ad21" + B + "ad"},
        {P2WSH, "and_b(pk(A),s:pk(B))", "21" + A + "ac7c21" + B + "ac9a"},
        {P2WSH, "or_b(pk(A),s:pk(B))", "21" + A + "ac7c21" + B + "ac9b"},
        {P2WSH, "or_c(pk(A),v:pk(B))", "21" + A + "ac6421" + B + "ad68"},
        {P2WSH, "or_d(pk(A),pk(B))", "21" + A + "ac736421" + B + "ac68"},
        {P2WSH, "or_i(pk(A),pk(B))", "6321" + A + "ac6721" + B + "ac68"},
        {P2WSH, "andor(pk(A),pk(B),pk(C))", "21" + A + "ac6421" + C + "ac6721" + B + "ac68"},
        {P2WSH, "thresh(1,pk(A))", "21" + A + "ac5187"},
        {P2WSH, "thresh(2,pk(A),s:pk(B),s:pk(C))", "21" + A + "ac7c21" + B + "ac937c21" + C + "ac935287"},
        {P2WSH, "v:thresh(2,pk(A),s:pk(B),s:pk(C))", "21" + A + "ac7c21" + B + "ac937c21" + C + "ac935288"},
        {P2WSH, "multi(2,A,B,C)", "5221" + A + "21" + B + "21" + C + "53ae"},
        {P2WSH, "v:multi(2,A,B,C)", "5221" + A + "21" + B + "21" + C + "53af"},
        {TAP, "multi_a(2,A,B,C)", "20" + xA + "ac20" + xB + "ba20" + xC + "ba529c"},
        {TAP, "v:multi_a(2,A,B,C)", "20" + xA + "ac20" + xB + "ba20" + xC + "ba529d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const KeyContext ctx{c.ctx};
        const auto node = Parse(c.text, ctx);
        ASSERT_TRUE(node);
        const CScript script = node->ToScript(ctx);
        EXPECT_EQ(Hex(script), c.hex);
        // ScriptSize gives the length without building the script, so it is compared with the real
        // length for each row.
        EXPECT_EQ(script.size(), node->ScriptSize());
    }
}

// Runs the shared list of expressions for both contexts through parse, print, parse again, script
// and clone. It checks that the views of a tree agree with one another, not that they match fixed
// values.
TEST_F(MiniscriptTest, CorpusRoundTrips)
{
    for (const MiniscriptContext ms_ctx : {P2WSH, TAP}) {
        for (const std::string& text : miniscript_testing::MiniscriptCorpus(ms_ctx)) {
            SCOPED_TRACE(std::string(ContextName(ms_ctx)) + " " + text);
            const KeyContext ctx{ms_ctx};
            const auto node = Parse(text, ctx);
            ASSERT_TRUE(node);
            EXPECT_TRUE(node->IsWellFormedTopLevel());
            const std::string printed = Text(*node, ctx);
            // The second parse gets its own context so that its key indexes also start at 0.
            // NodesEqual therefore takes a context for each tree.
            const KeyContext ctx2{ms_ctx};
            const auto again = Parse(printed, ctx2);
            ASSERT_TRUE(again);
            EXPECT_TRUE(miniscript_testing::NodesEqual(*node, ctx, *again, ctx2));
            // Printing must settle after one round. The comparison uses printed and not text,
            // because a corpus entry may be written in a longer form than ToString produces.
            EXPECT_EQ(Text(*again, ctx2), printed);
            const CScript script = node->ToScript(ctx);
            EXPECT_EQ(script.size(), node->ScriptSize());
            EXPECT_EQ(again->ToScript(ctx2), script);
            // A clone is the same tree with the same duplicate-key flags.
            const auto clone = node->Clone();
            EXPECT_TRUE(miniscript_testing::NodesEqual(*node, ctx, *clone, ctx));
            EXPECT_EQ(clone->DuplicateKeys(), node->DuplicateKeys());
            EXPECT_EQ(clone->IsSaneScript(), node->IsSaneScript());
        }
    }
}

TEST_F(MiniscriptTest, ResourceRecords)
{
    using miniscript::internal::OptionalCount;
    using miniscript::internal::StackEffect;
    struct Case {
        MiniscriptContext ctx;
        std::string text;
        // count holds the counted opcodes of the script itself, and the other two hold what the
        // satisfied and the dissatisfied run add. multi(2,A,B,C) has count 1 and adds 3 for its
        // keys, so OpsCount is 4.
        miniscript::internal::Ops ops;
        StackEffect sat_stack;
        // In these rows both figures are one more than the matching number in sat_stack, since
        // each expression leaves one result on the stack. pkh(A) has {1, 3}, which gives 2 items
        // to supply and a peak of 4.
        uint32_t sat_items, exec_items;
        OptionalCount witness_sat, witness_nsat;
    };
    // Witness sizes include a length byte per item. A P2WSH signature takes 73 and a tapscript one
    // 66, so multi(2,...) needs 1 + 2 * 73 = 147 and multi_a 2 * 66 + 1 = 133. pkh adds 34 for the
    // key, giving 107. In or_i the first branch costs 2 bytes to select, giving 75. An empty {}
    // marks a result that cannot be reached, such as dissatisfying and_v.
    const std::vector<Case> cases{
        {P2WSH, "pk(A)", {1, 0, 0}, {0, 1}, 1, 2, 73, 1},
        {TAP, "pk(A)", {1, 0, 0}, {0, 1}, 1, 2, 66, 1},
        {P2WSH, "multi(2,A,B,C)", {1, 3, 3}, {2, 7}, 3, 8, 147, 3},
        {TAP, "multi_a(2,A,B,C)", {4, 0, 0}, {2, 3}, 3, 4, 133, 3},
        {P2WSH, "or_i(pk(A),pk(B))", {5, 0, 0}, {1, 1}, 2, 2, 75, 3},
        {P2WSH, "pkh(A)", {4, 0, 0}, {1, 3}, 2, 4, 107, 35},
        {P2WSH, "and_v(v:pk(A),older(144))", {2, 0, {}}, {0, 1}, 1, 2, 73, {}},
        {P2WSH, "thresh(2,pk(A),s:pk(B),s:pk(C))", {8, 0, 0}, {2, 3}, 3, 4, 147, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(ContextName(c.ctx)) + " " + c.text);
        const KeyContext ctx{c.ctx};
        const auto node = Parse(c.text, ctx);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->ops, c.ops);
        EXPECT_EQ(node->stack_size.sat, c.sat_stack);
        EXPECT_EQ(node->SatisfactionStackSize(), c.sat_items);
        EXPECT_EQ(node->ExecStackSize(), c.exec_items);
        EXPECT_EQ(node->witness_size.sat, c.witness_sat);
        EXPECT_EQ(node->witness_size.nsat, c.witness_nsat);
        EXPECT_EQ(node->OpsCount(), c.ops.count + c.ops.sat.value);
    }
    // Unsatisfiable trees have no figures.
    const KeyContext ctx{P2WSH};
    // The second child 0 can never be satisfied and and_v needs both, so the limits below are
    // absent rather than zero.
    const auto never = Parse("and_v(v:pk(A),0)", ctx);
    ASSERT_TRUE(never);
    EXPECT_TRUE(never->IsUnsatisfiable());
    EXPECT_FALSE(never->OpsCount());
    EXPECT_FALSE(never->SatisfactionStackSize());
    EXPECT_FALSE(never->MaxWitnessSize());
}

TEST_F(MiniscriptTest, OpsLimit)
{
    // Every n: adds one counted opcode to pk's one.
    for (const auto& [wrappers, within] : std::vector<std::pair<size_t, bool>>{{200, true}, {201, false}}) {
        const std::string text = std::string(wrappers, 'n') + ":pk(A)";
        const KeyContext wsh{P2WSH}, tap{TAP};
        const auto node = Parse(text, wsh);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->OpsCount(), wrappers + 1);
        EXPECT_EQ(node->WithinOpsLimit(), within);
        EXPECT_EQ(node->IsSaneFragment(), within);
        const auto tap_node = Parse(text, tap);
        ASSERT_TRUE(tap_node);
        EXPECT_TRUE(tap_node->WithinOpsLimit());
        EXPECT_TRUE(tap_node->IsSaneFragment());
    }
}

TEST_F(MiniscriptTest, ScriptSizeLimits)
{
    // P2WSH: pk is 35 bytes, each n: one more.
    const KeyContext wsh{P2WSH};
    // 3565 + 35 gives exactly 3600 bytes, the largest size that is still accepted.
    const auto at_limit = Parse(std::string(3565, 'n') + ":pk(A)", wsh);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->ScriptSize(), 3600u);
    EXPECT_TRUE(at_limit->IsWellFormed());
    EXPECT_EQ(at_limit->ToScript(wsh).size(), 3600u);
    EXPECT_FALSE(Parse(std::string(3566, 'n') + ":pk(A)", KeyContext{P2WSH}));
    // The parser refuses a script of 3601 bytes, so the oversized tree is made by wrapping a
    // clone. This shows that the node itself also reports the excess, and the clone leaves
    // at_limit intact.
    const auto over = Wrap(P2WSH, Fragment::WRAP_N, at_limit->Clone());
    EXPECT_EQ(over->ScriptSize(), 3601u);
    EXPECT_FALSE(over->IsWellFormed());
    EXPECT_FALSE(over->WithinResourceLimits());

    // Tapscript: 68 v:multi_a of 999 keys (33968 bytes each), one of 342 keys, 28 n: wrappers.
    const auto multi_a = [](size_t n) {
        std::string out = "multi_a(1";
        for (size_t i = 0; i < n; ++i) out += ",K" + std::to_string(i);
        return out + ")";
    };
    std::string text;
    // Each round opens an and_v that is closed by the 68 parentheses after the last multi_a. and_v
    // adds no bytes of its own, and v: folds into the last opcode, so a block stays at 999 * 34 +
    // 2 = 33968.
    for (int i = 0; i < 68; ++i) text += "and_v(v:" + multi_a(999) + ",";
    text += multi_a(342) + std::string(68, ')');
    const KeyContext tap{TAP};
    const auto big = Parse(std::string(28, 'n') + ":" + text, tap);
    ASSERT_TRUE(big);
    // 68 * 33968 + (342 * 34 + 2) + 28 = 2321482. One more wrapper is refused by the parser, and
    // the tree built by hand with it is no longer well formed.
    EXPECT_EQ(big->ScriptSize(), 2321482u);
    EXPECT_TRUE(big->IsWellFormed());
    EXPECT_EQ(big->ToScript(tap).size(), 2321482u);
    EXPECT_FALSE(Parse(std::string(29, 'n') + ":" + text, KeyContext{TAP}));
    const auto bigger = Wrap(TAP, Fragment::WRAP_N, big->Clone());
    EXPECT_EQ(bigger->ScriptSize(), 2321483u);
    EXPECT_FALSE(bigger->IsWellFormed());
}

TEST_F(MiniscriptTest, SanityAndDuplicateKeys)
{
    const KeyContext ctx{P2WSH};
    ctx.Add(miniscript_testing::KeyUniverse::Get().PubKey(0));
    // Built directly: no duplicate-key check has run, so no node is sane.
    const auto direct = Wrap(P2WSH, Fragment::WRAP_C, miniscript::MakeNodeRef<uint32_t>(P2WSH, Fragment::PK_K, std::vector<uint32_t>{0}));
    // DuplicateKeys returns an optional, so this tests that there is no answer yet. The check
    // after DuplicateKeyCheck compares with false instead, meaning that the answer exists and is
    // no.
    EXPECT_FALSE(direct->DuplicateKeys());
    EXPECT_FALSE(direct->IsSaneFragment());
    EXPECT_FALSE(direct->subs[0]->IsSaneFragment());
    EXPECT_FALSE(direct->IsSaneScript());
    // Children are examined before their parent: both nodes are insane at this point, and the leaf
    // is the one returned.
    EXPECT_EQ(direct->FindInsaneSub(), direct->subs[0].get());
    // Runs on the root and settles the whole tree, as the null result of FindInsaneSub below also
    // covers the child.
    direct->DuplicateKeyCheck(ctx);
    EXPECT_EQ(direct->DuplicateKeys(), false);
    EXPECT_TRUE(direct->IsSaneScript());
    EXPECT_EQ(direct->FindInsaneSub(), nullptr);

    // The duplicate is found at the thresh, not at a leaf.
    const KeyContext tctx{P2WSH};
    const auto thresh = Parse("thresh(2,pk(A),s:pk(B),s:pk(A))", tctx);
    ASSERT_TRUE(thresh);
    EXPECT_EQ(thresh->DuplicateKeys(), true);
    for (const auto& sub : thresh->subs) EXPECT_EQ(sub->DuplicateKeys(), false);
    // The children are sane on their own, because A repeats only across them, so the search ends
    // at the thresh itself.
    EXPECT_EQ(thresh->FindInsaneSub(), thresh.get());
    EXPECT_FALSE(thresh->IsSaneScript());

    // A key written twice in one multi, and one key under two names.
    const KeyContext mctx{P2WSH};
    const auto multi = Parse("multi(1,A,B,A)", mctx);
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->DuplicateKeys(), true);
    const KeyContext hctx{P2WSH};
    // The two A keys get different indexes, 0 and 1, as the context stores one entry per
    // occurrence. The duplicate is found because the keys behind the indexes are compared.
    const auto hexed = Parse("and_v(v:pk(A)," "pk(" + HexStr(miniscript_testing::KeyUniverse::Get().PubKey(0)) + "))", hctx);
    ASSERT_TRUE(hexed);
    EXPECT_EQ(hexed->DuplicateKeys(), true);

    // Each predicate in turn.
    struct Case {
        std::string text;
        bool sane_fragment, sane_script;
    };
    // older(1) is a sound fragment but needs no signature, so it fails as a script. v:pk(A) fails
    // as a script because a top-level expression must have type B. The after pair mixes a height
    // with a time, and the or_d can be satisfied without any signature, which already rules them
    // out as fragments.
    for (const Case& c : {Case{"pk(A)", true, true}, Case{"older(1)", true, false},
                          Case{"or_d(sha256(" + std::string(64, '1') + "),older(144))", false, false},
                          Case{"and_v(v:after(100),after(500000000))", false, false},
                          Case{"v:pk(A)", true, false}, Case{"and_v(v:pk(A),pk(B))", true, true}}) {
        SCOPED_TRACE(c.text);
        const KeyContext cctx{P2WSH};
        const auto node = Parse(c.text, cctx);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->IsSaneFragment(), c.sane_fragment);
        EXPECT_EQ(node->IsSaneScript(), c.sane_script);
    }
}

/** Parses, types, prints, copies and frees deep trees; run on a thread with a small stack. */
bool DeepTrees()
{
    // Tapscript is needed for this depth: 50,000 wrappers give more than 50,000 bytes, far beyond
    // the 3600 that P2WSH accepts.
    const KeyContext ctx{TAP};
    // 50,000 nested wrappers.
    const std::string wrapped = std::string(50000, 'n') + ":pk(A)";
    auto node = Parse(wrapped, ctx);
    // The x in the expected type comes from n:, as pk(A) alone does not have it. A false return
    // ends the function at the first mismatch, and the calling test reports it.
    if (!node || node->GetType() != "Bondemsuxk"_mst || node->ToString(ctx) != wrapped) return false;
    // An optional without a value also differs from false, so this fails both when a duplicate is
    // reported and when the check has not run.
    if (node->ToScript(ctx).size() != node->ScriptSize() || node->DuplicateKeys() != false) return false;
    if (node->FindInsaneSub() != nullptr) return false;
    auto clone = node->Clone();
    if (!miniscript_testing::NodesEqual(*node, ctx, *clone, ctx)) return false;
    // Frees the first tree on the small stack, where a destructor that recursed once per level
    // would run out of room. The clone follows separately, since it owns its own nodes.
    node.reset();
    clone.reset();
    // 20,000 nested combinators.
    std::string chain;
    for (int i = 0; i < 20000; ++i) chain += "and_v(v:pk(A),";
    chain += "pk(A)" + std::string(20000, ')');
    const KeyContext ctx2{TAP};
    node = Parse(chain, ctx2);
    // A occurs 20,001 times, so true is the right answer here. The duplicate check has to merge
    // the keys of all levels without recursing.
    if (!node || node->ToString(ctx2) != chain || node->DuplicateKeys() != true) return false;
    if (node->ToScript(ctx2).size() != node->ScriptSize()) return false;
    node.reset();
    return true;
}

TEST_F(MiniscriptTest, DeepTreesOnASmallStack)
{
    // Called here first so that the first use of the key universe takes place on the normal stack
    // of the test and not on the small one.
    miniscript_testing::KeyUniverse::Get();
    EXPECT_TRUE(miniscript_testing::RunOnSmallStack(DeepTrees));
}

} // namespace miniscript_tests
