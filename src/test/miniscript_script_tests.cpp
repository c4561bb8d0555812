// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <script/miniscript.h>

#include <crypto/hex_base.h>
#include <hash.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <random.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/sighash.h>
#include <script/verify.h>
#include <test/util/check_failure.h>
#include <test/util/miniscript.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace miniscript_script_tests {

using miniscript::Availability;
using miniscript::Fragment;
using miniscript::MiniscriptContext;
using miniscript::Node;
using miniscript::NodeRef;
using miniscript::SatisfactionStack;
using miniscript::operator""_mst;
using miniscript_testing::HashPreimages;
using miniscript_testing::KeyContext;
using miniscript_testing::KeyUniverse;
using Bytes = std::vector<unsigned char>;
using Stack = std::vector<Bytes>;

// Checks that miniscript expressions survive the trip from text to tree to script and back, and
// that the witness stacks built for them really spend. A parsed tree is satisfied either by a
// table of canned answers, so that the exact stack can be predicted, or by real signatures over a
// transaction whose result is then run through the script interpreter. Fixed cases pin single
// rules, while a corpus and a deterministic random generator push many shapes through the same
// spending helper. Keys inside a tree are indices into the context that read it, so tree and
// context must stay paired.
constexpr MiniscriptContext P2WSH = MiniscriptContext::P2WSH;
constexpr MiniscriptContext TAP = MiniscriptContext::TAPSCRIPT;
// Interpreter flags for the script runs below. SpendWith takes SCRIPT_VERIFY_RESTRICT_DATA out of
// them for tapscript leaves that use OP_IF or OP_NOTIF.
constexpr uint32_t STANDARD_FLAGS = 0x7FFFDF;

// ECC is started once before the first test of the suite and stopped after the last, not around
// each test. A test that signs or handles real keys must therefore use TEST_F with this class; a
// plain TEST gets no such setup.
class MiniscriptScriptTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }
};

// Returns null when the text does not parse. The uint32_t keys in the tree are positions in the
// key list of ctx, so later calls on the node need this same context or one holding the same list.
NodeRef<uint32_t> Parse(const std::string& text, const KeyContext& ctx)
{
    return miniscript::internal::Parse<uint32_t>(std::span<const char>{text}, ctx);
}

Bytes ScriptBytes(const CScript& script) { return {script.begin(), script.end()}; }

// Takes the bytes as they stand instead of pushing them with operator<<, which would encode them
// afresh. That is how truncated or non-minimal pushes such as "02" or "0105" reach the decoder
// unchanged.
CScript FromHex(const std::string& hex)
{
    const Bytes bytes = ParseHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

std::string PubHex(uint32_t index) { return HexStr(KeyUniverse::Get().PubKey(index)); }
// A compressed key is 33 bytes, 66 hex digits; dropping the first two digits removes the parity
// byte and leaves the 64 digits of the x coordinate.
std::string XOnlyHex(uint32_t index) { return PubHex(index).substr(2); }

/**
 * A satisfier with canned answers: signatures of chosen lengths (filled with a byte naming the key)
 * and availabilities per key name, preimages per hash, and lock answers.
 */
struct TableSatisfier : KeyContext {
    // Keyed by name rather than by the tree's index, because the index depends on the order in
    // which a context meets the keys. The size is the signature length to hand out, and a name
    // that is absent means no signature.
    std::map<std::string, std::pair<Availability, size_t>> sigs;
    // One table serves the four hash fragments. Nothing is hashed, so a digest can be given a
    // preimage of any length, which ThresholdDissatisfactionAboveK uses to make one-byte
    // preimages.
    std::map<Bytes, std::pair<Availability, Bytes>> preimages;
    // A single answer for the whole tree: the lock value passed to CheckOlder plays no part.
    bool older_ok{true};
    bool after_ok{true};

    explicit TableSatisfier(MiniscriptContext ctx) : KeyContext(ctx) {}

    /** The signature the table gives a key: its length, every byte the key's index plus one. */
    static Bytes Sig(uint32_t index, size_t len) { return Bytes(len, static_cast<unsigned char>(index + 1)); }

    // Goes from the tree's index to the name, looks the name up, then goes from the name to the
    // fixed universe index that fills the signature. With A at {YES, 72} the result is 72 bytes of
    // 0x01, wherever A stands in the tree. On NO the sig argument is left untouched.
    Availability Sign(uint32_t key, Bytes& sig) const
    {
        const auto name = ToString(key);
        const auto it = sigs.find(*name);
        if (it == sigs.end()) return Availability::NO;
        sig = Sig(*KeyUniverse::FromName(*name), it->second.second);
        return it->second.first;
    }
    bool CheckOlder(uint32_t) const { return older_ok; }
    bool CheckAfter(uint32_t) const { return after_ok; }
    Availability Preimage(const Bytes& hash, Bytes& preimage) const
    {
        const auto it = preimages.find(hash);
        if (it == preimages.end()) return Availability::NO;
        preimage = it->second.second;
        return it->second.first;
    }
    Availability SatSHA256(const Bytes& h, Bytes& p) const { return Preimage(h, p); }
    Availability SatHASH256(const Bytes& h, Bytes& p) const { return Preimage(h, p); }
    Availability SatRIPEMD160(const Bytes& h, Bytes& p) const { return Preimage(h, p); }
    Availability SatHASH160(const Bytes& h, Bytes& p) const { return Preimage(h, p); }
};

// Lists the elements from bottom to top. An empty element prints as "<>", which keeps a stack of
// one empty element apart from a stack with no elements, printed as "".
std::string StackText(const Stack& stack)
{
    std::string out;
    for (const auto& e : stack) out += (out.empty() ? "" : " ") + (e.empty() ? std::string("<>") : HexStr(e));
    return out;
}

TEST(MiniscriptChoiceTest, ConcatenationAndChoiceRules)
{
    const auto single = [](Bytes b) { return SatisfactionStack(std::move(b)); };
    // Only the length and the signature flag matter to the choice rules, so the content is a
    // filler byte.
    const auto sig = [&](size_t len) { return single(Bytes(len, 0x30)).MarkWithSig(); };
    // Concatenation: b's elements on top, flags of either, sizes added, MAYBE when either is.
    const SatisfactionStack cat = single({1}) + sig(3).MarkMalleable().MarkAvailability(Availability::MAYBE);
    EXPECT_EQ(cat.stack, (Stack{{1}, Bytes(3, 0x30)}));
    // An element costs its length plus one byte: 1 + 1 for {1} and 3 + 1 for the signature.
    EXPECT_EQ(cat.size, 2u + 4u);
    EXPECT_TRUE(cat.has_sig && cat.malleable);
    EXPECT_EQ(cat.available, Availability::MAYBE);
    // Unavailability absorbs the other side: the usable elements of cat are dropped and its
    // signature and malleable flags are cleared, so nothing of a half-built stack leaks out.
    const SatisfactionStack none = cat + SatisfactionStack::Invalid();
    EXPECT_EQ(none.available, Availability::NO);
    EXPECT_TRUE(none.stack.empty());
    EXPECT_FALSE(none.has_sig || none.malleable || none.non_canon);
    // The size becomes the maximum instead of a sum with the 6 bytes of cat, so an unusable stack
    // cannot look smaller than a usable one.
    EXPECT_EQ(none.size, std::numeric_limits<uint64_t>::max());

    struct Case {
        const char* name;
        SatisfactionStack a, b;
        int winner; // 0: a, 1: b
        // The flag expected on the result, not on the winning operand. Two unsigned stacks of 5
        // and 4 bytes give the second one marked malleable, though neither operand was marked
        // before.
        bool malleable;
    };
    // The rows follow the order of the rules: availability first, then signatures, then
    // malleability, then size. An unsigned stack beats a signed one even at 90 bytes against 10,
    // because a third party could swap it in anyway, so choosing the signature would protect
    // nothing. Among stacks that are certain the smaller wins; when both are only MAYBE the larger
    // wins, so that a size estimate covers the worse case.
    const std::vector<Case> cases{
        {"unavailable loses", SatisfactionStack::Invalid(), sig(70), 1, false},
        {"unavailable loses (second)", sig(70), SatisfactionStack::Invalid(), 0, false},
        {"no signature wins", sig(10), single(Bytes(90)), 1, false},
        {"no signature wins (first)", single(Bytes(90)), sig(10), 0, false},
        {"neither signed: both malleable, smaller wins", single(Bytes(5)), single(Bytes(4)), 1, true},
        {"neither signed: tie keeps the first", single(Bytes(4)), single(Bytes(4)), 0, true},
        {"both signed: the non-malleable wins", sig(10).MarkMalleable(), sig(70), 1, false},
        {"both signed: YES, smaller", sig(72), sig(71), 1, false},
        {"both MAYBE: larger", sig(70).MarkAvailability(Availability::MAYBE), sig(72).MarkAvailability(Availability::MAYBE), 1, false},
        {"both MAYBE: tie keeps the first", sig(70).MarkAvailability(Availability::MAYBE), sig(70).MarkAvailability(Availability::MAYBE), 0, false},
        {"YES beats a smaller MAYBE", sig(72), sig(8).MarkAvailability(Availability::MAYBE), 0, false},
        {"YES beats a larger MAYBE", sig(90).MarkAvailability(Availability::MAYBE), sig(72), 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SatisfactionStack got = c.a | c.b;
        const SatisfactionStack& want = c.winner == 0 ? c.a : c.b;
        EXPECT_EQ(got.stack, want.stack);
        EXPECT_EQ(got.size, want.size);
        EXPECT_EQ(got.malleable, c.malleable);
    }
}

// Each row fixes which keys can sign and whether older() passes, then states the exact stack.
// Canned signatures are enough here because no script is run; CorpusSatisfactionsVerify does that
// with real ones.
TEST_F(MiniscriptScriptTest, SatisfactionEdgeCases)
{
    const auto& h = HashPreimages::Get();
    const std::string sha = HexStr(h.sha256);
    // The usual 72-byte signatures by key. Rows that use another length build their own with Sig,
    // since the expected bytes must match the length in the sigs table.
    const Bytes A = TableSatisfier::Sig(0, 72), B = TableSatisfier::Sig(1, 72), C = TableSatisfier::Sig(2, 72);
    struct Case {
        MiniscriptContext ctx;
        std::string text;
        std::map<std::string, std::pair<Availability, size_t>> sigs;
        bool older_ok;
        Availability sat_available;
        Stack sat;
        bool malleable;
        std::optional<Stack> nsat; // checked when given
    };
    const Availability YES = Availability::YES, NO = Availability::NO, MAYBE = Availability::MAYBE;
    // Stacks are written bottom first, so the last element is consumed first. With both keys
    // signing, or_i picks B: [B, <>] costs 73 + 1 = 74 bytes, while [A, 01] costs 73 + 2 = 75. In
    // or_d with B alone, the empty top element fails pk(A) and leaves B for the second branch. The
    // empty bottom element of multi is the extra item OP_CHECKMULTISIG pops. The sha256 row has no
    // signature in either branch, so its result is malleable.
    const std::vector<Case> cases{
        {P2WSH, "pk(A)", {{"A", {YES, 72}}}, true, YES, {A}, false, Stack{{}}},
        {P2WSH, "pk(A)", {}, true, NO, {}, false, Stack{{}}},
        {P2WSH, "or_d(pk(A),pk(B))", {{"A", {YES, 72}}, {"B", {YES, 72}}}, true, YES, {A}, false, Stack{{}, {}}},
        {P2WSH, "or_d(pk(A),pk(B))", {{"B", {YES, 72}}}, true, YES, {B, {}}, false, std::nullopt},
        {P2WSH, "or_i(pk(A),pk(B))", {{"A", {YES, 72}}, {"B", {YES, 72}}}, true, YES, {B, {}}, false, std::nullopt},
        {P2WSH, "or_d(sha256(" + sha + "),older(144))", {}, true, YES, {h.sha256_pre}, true, std::nullopt},
        {P2WSH, "thresh(2,pk(A),s:pk(B),s:pk(C))", {{"A", {YES, 72}}, {"B", {YES, 72}}, {"C", {YES, 72}}}, true, YES,
         {C, B, {}}, false, Stack{{}, {}, {}}},
        {P2WSH, "multi(2,A,B,C)", {{"A", {YES, 72}}, {"C", {YES, 72}}}, true, YES, {{}, A, C}, false, Stack{{}, {}, {}}},
        {TAP, "multi_a(1,A,B)", {{"B", {YES, 64}}}, true, YES, {TableSatisfier::Sig(1, 64), {}}, false, Stack{{}, {}}},
        {P2WSH, "and_v(v:pk(A),older(144))", {{"A", {YES, 72}}}, false, NO, {}, false, std::nullopt},
        {P2WSH, "and_v(v:pk(A),older(144))", {{"A", {YES, 72}}}, true, YES, {A}, false, std::nullopt},
        // Two MAYBE candidates: the larger ([sig_B, <>] is 74 bytes against 73).
        {P2WSH, "or_i(pk(A),pk(B))", {{"A", {MAYBE, 70}}, {"B", {MAYBE, 72}}}, true, MAYBE, {TableSatisfier::Sig(1, 72), {}}, false, std::nullopt},
        // YES beats MAYBE whatever the sizes.
        {P2WSH, "or_i(pk(A),pk(B))", {{"A", {YES, 72}}, {"B", {MAYBE, 60}}}, true, YES, {A, {1}}, false, std::nullopt},
        {P2WSH, "or_i(pk(A),pk(B))", {{"A", {MAYBE, 9}}, {"B", {YES, 72}}}, true, YES, {B, {}}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TableSatisfier sat{c.ctx};
        sat.sigs = c.sigs;
        sat.older_ok = c.older_ok;
        sat.preimages[h.sha256] = {YES, h.sha256_pre};
        // The satisfier itself is the parser's key context. The indices stored in the tree are
        // then ones that its Sign can turn back into names.
        const auto node = miniscript::internal::Parse<uint32_t>(std::span<const char>{c.text}, sat);
        ASSERT_TRUE(node);
        const auto res = node->ProduceInput(sat);
        EXPECT_EQ(res.sat.available, c.sat_available);
        EXPECT_EQ(StackText(res.sat.stack), StackText(c.sat));
        // Size and malleability are compared only for a usable stack; with NO the row has nothing
        // meaningful to say about them.
        if (c.sat_available != NO) {
            EXPECT_EQ(res.sat.malleable, c.malleable);
            uint64_t size = 0;
            // Recomputes the cost from the expected stack, so the reported size is checked against
            // the elements and not just against itself: {B, {}} gives 73 + 1 = 74.
            for (const auto& e : c.sat) size += e.size() + 1;
            EXPECT_EQ(res.sat.size, size);
        }
        // A missing nsat skips the check, whereas Stack{{}, {}} demands exactly two empty
        // elements.
        if (c.nsat) {
            EXPECT_EQ(StackText(res.nsat.stack), StackText(*c.nsat));
        }
    }
}

TEST_F(MiniscriptScriptTest, ThresholdDissatisfactionAboveK)
{
    // Satisfying more children than k can give the smallest dissatisfaction when no signature is
    // involved: here both (one-byte) preimages, four bytes against 66 for the two 32-byte zeros.
    const Bytes h1(32, 0x11), h2(32, 0x22);
    TableSatisfier sat{P2WSH};
    sat.preimages[h1] = {Availability::YES, {0x01}};
    sat.preimages[h2] = {Availability::YES, {0x02}};
    const auto node = Parse("thresh(1,sha256(" + HexStr(h1) + "),a:sha256(" + HexStr(h2) + "))", sat);
    ASSERT_TRUE(node);
    const auto res = node->ProduceInput(sat);
    // The first child runs first, so its preimage 0x01 lies on top. Both children succeed, the sum
    // is 2 instead of the required 1, and the threshold fails as a dissatisfaction must.
    EXPECT_EQ(res.nsat.stack, (Stack{{0x02}, {0x01}}));
    // No signature takes part, so anyone who knows the preimages could exchange this stack for the
    // one with zeros.
    EXPECT_TRUE(res.nsat.malleable);
    EXPECT_EQ(res.nsat.size, 4u);
    // Exactly one child may succeed here. The zeros on top fail the first hash and 0x02 satisfies
    // the second; the mirrored choice costs the same 33 + 2 = 35 bytes.
    EXPECT_EQ(res.sat.stack, (Stack{{0x02}, Bytes(32, 0)}));
    // Without the second preimage the zeros are the only dissatisfaction.
    sat.preimages.erase(h2);
    const auto res2 = node->ProduceInput(sat);
    EXPECT_EQ(res2.nsat.stack, (Stack{Bytes(32, 0), Bytes(32, 0)}));
    // With h2 gone from the table only the first child can be satisfied, so the zeros move to the
    // bottom, where the second child reads them.
    EXPECT_EQ(res2.sat.stack, (Stack{Bytes(32, 0), {0x01}}));
}

TEST_F(MiniscriptScriptTest, BrokenSatisfierTripsTheChecks)
{
    // A satisfier answering YES with an empty signature breaks what type n promises.
    TableSatisfier sat{P2WSH};
    sat.sigs["A"] = {Availability::YES, 0};
    const auto node = Parse("pk(A)", sat);
    ASSERT_TRUE(node);
    // Type n promises that the top element of a satisfaction is not zero, and an empty signature
    // counts as zero. The check's text is searched for the condition rather than compared whole.
    EXPECT_NE(CheckFailureText([&] { node->ProduceInput(sat); }).find("Internal bug detected: !ret.sat.stack.back().empty()\n"),
              std::string::npos);
    // The same tree with a real-looking signature passes every check.
    TableSatisfier ok{P2WSH};
    ok.sigs["A"] = {Availability::YES, 72};
    const auto fine = Parse("pk(A)", ok);
    // An empty text means that no check fired, which shows that the failure above comes from the
    // signature's length and not from the tree.
    EXPECT_EQ(CheckFailureText([&] { fine->ProduceInput(ok); }), "");
}

/** A spending transaction of one input with the locks the lock fragments can ask for. */
CMutableTransaction Spender(uint32_t sequence, uint32_t lock_time)
{
    CMutableTransaction tx;
    // Relative locks are enforced only from transaction version 2 on; with version 1 the older()
    // fragments could not pass.
    tx.version = 2;
    tx.nLockTime = lock_time;
    // The outpoint is made up. The coin it spends is never looked up, since amount and script are
    // handed over separately when SpendWith fills the precomputed data.
    tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256::ONE), 0));
    tx.vin[0].nSequence = sequence;
    tx.vout.emplace_back(9000, CScript() << OP_1 << Bytes(32, 0x99));
    return tx;
}

/**
 * Signs for universe keys over the input of a real transaction: ECDSA over the unified message
 * (hash type 0x21) in P2WSH, Schnorr over the tapscript message in tapscript. Locks are answered by
 * the transaction's own checker, preimages from HashPreimages.
 */
struct TxSatisfier : KeyContext {
    // This reference and the one to txdata are borrowed, and the checker keeps a pointer to the
    // transaction, so both must outlive the satisfier. SpendWith owns them as locals declared
    // before it.
    const CMutableTransaction& tx;
    const PrecomputedTransactionData& txdata;
    CAmount amount;
    // The tapscript message commits to this hash, so a signature holds for this one leaf.
    // SpendWith reuses it when it runs the dissatisfaction by itself.
    uint256 leaf_hash;
    // Answers the lock questions only; the scripts are later run with checkers that SpendWith
    // builds for that purpose.
    MutableTransactionSignatureChecker checker;

    TxSatisfier(MiniscriptContext ctx, const CMutableTransaction& tx_in, const PrecomputedTransactionData& txdata_in,
                CAmount amount_in, const CScript& script)
        : KeyContext(ctx), tx(tx_in), txdata(txdata_in), amount(amount_in),
          leaf_hash(TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, ScriptBytes(script))),
          checker(&tx_in, 0, amount_in, txdata_in, MissingDataBehavior::REJECT)
    {
    }

    Availability Sign(uint32_t key, Bytes& sig) const
    {
        // The argument is a position in the context's key list, not in the universe. The
        // serialized key is the link between the two, and a key the universe does not hold cannot
        // be signed for.
        const auto index = KeyUniverse::Get().FindByBytes(m_ms_ctx, ToPKBytes(key));
        if (!index) return Availability::NO;
        const CKey& priv = KeyUniverse::Get().Key(*index);
        uint256 hash;
        if (IsTapscript()) {
            ScriptExecutionData execdata;
            // The interpreter would normally fill these fields while it runs the leaf. Here they
            // are set by hand, and each value needs its init flag: no annex, this leaf, and
            // 0xFFFFFFFF for no OP_CODESEPARATOR executed. A different value would change the
            // message and the signature would fail.
            execdata.m_annex_init = true;
            execdata.m_annex_present = false;
            execdata.m_tapleaf_hash_init = true;
            execdata.m_tapleaf_hash = leaf_hash;
            execdata.m_codeseparator_pos_init = true;
            execdata.m_codeseparator_pos = 0xFFFFFFFF;
            Assert(SignatureHashSchnorr(hash, execdata, tx, 0, 0x00, SigVersion::TAPSCRIPT, txdata, MissingDataBehavior::ABORT));
            // Hash type 0x00 is the default type, whose signature is the bare 64 bytes with no
            // type byte added. The buffer must have that size before SignSchnorr writes into it.
            // The null argument leaves the key untweaked, as keys inside a leaf are used as they
            // are.
            sig.resize(64);
            Assert(priv.SignSchnorr(hash, sig, nullptr, uint256::ZERO));
        } else {
            Assert(SignatureHashUnified(hash, CScript(), tx, 0, 0x21, SigVersion::WITNESS_V0, txdata, nullptr,
                                        MissingDataBehavior::ABORT));
            Assert(priv.Sign(hash, sig));
            // The type byte goes after the DER signature and must equal the type that was hashed
            // above, because the checker takes the type from this last byte.
            sig.push_back(0x21);
        }
        return Availability::YES;
    }
    // The checker compares the number with the input's own nSequence. Sequence 144 passes
    // older(144) but not older(4194305), as block-based and time-based locks do not compare with
    // each other.
    bool CheckOlder(uint32_t k) const { return checker.CheckSequence(CScriptNum(k)); }
    bool CheckAfter(uint32_t k) const { return checker.CheckLockTime(CScriptNum(k)); }
    // Compares the whole digest against the four known ones, so the four callbacks can share it
    // without saying which hash they stand for. The pairs hold pointers to avoid copying the byte
    // vectors.
    Availability Find(const Bytes& hash, Bytes& preimage) const
    {
        const auto& h = HashPreimages::Get();
        for (const auto& [digest, pre] : {std::pair{&h.sha256, &h.sha256_pre}, std::pair{&h.hash256, &h.hash256_pre},
                                          std::pair{&h.ripemd160, &h.ripemd160_pre}, std::pair{&h.hash160, &h.hash160_pre}}) {
            if (*digest == hash) {
                preimage = *pre;
                return Availability::YES;
            }
        }
        return Availability::NO;
    }
    Availability SatSHA256(const Bytes& h, Bytes& p) const { return Find(h, p); }
    Availability SatHASH256(const Bytes& h, Bytes& p) const { return Find(h, p); }
    Availability SatRIPEMD160(const Bytes& h, Bytes& p) const { return Find(h, p); }
    Availability SatHASH160(const Bytes& h, Bytes& p) const { return Find(h, p); }
};

/** The output paying to a script: P2WSH, or a taproot output with the script as its only leaf. */
struct ScriptOutput {
    CScript script_pubkey;
    Bytes control; // tapscript only

    ScriptOutput(MiniscriptContext ctx, const CScript& script)
    {
        if (ctx == P2WSH) {
            // A version 0 script output commits to the single SHA256 of the script, 32 bytes;
            // control stays empty on this path.
            uint256 hash;
            CSHA256().Write(script.data(), script.size()).Finalize(hash.begin());
            script_pubkey = CScript() << OP_0 << Bytes(hash.begin(), hash.end());
            return;
        }
        const XOnlyPubKey internal{KeyUniverse::Get().PubKey(25)};
        // With a single leaf the merkle root is the leaf hash itself, so the control block needs
        // no path after the internal key and is 1 + 32 = 33 bytes long.
        const uint256 root = TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, ScriptBytes(script));
        const auto tweaked = internal.CreateTapTweak(&root);
        Assert(tweaked.has_value());
        script_pubkey = CScript() << OP_1 << Bytes(tweaked->first.begin(), tweaked->first.end());
        // The first control byte joins the leaf version with the parity of the tweaked output key
        // in its lowest bit. The output holds only the x coordinate, so the verifier needs that
        // bit to check the tweak.
        control.push_back(TAPROOT_LEAF_TAPSCRIPT | (tweaked->second ? 1 : 0));
        control.insert(control.end(), internal.begin(), internal.end());
    }
};

/** What happens when the tree's root is satisfied and dissatisfied on a real transaction. */
struct SpendResult {
    Availability sat_available{Availability::NO};
    ScriptError sat_error{SCRIPT_ERR_UNKNOWN}; // when the satisfaction was available
    // Three outcomes: no value when the root lacks type d, true when the script ran and left an
    // empty top element, and false when it failed or left something else there.
    std::optional<bool> nsat_ends_with_zero;   // for roots of type d
};

// Parses, builds the output, signs, and runs both the satisfaction and the dissatisfaction. The
// outcome is returned rather than checked here, because the callers also count how many
// expressions were really exercised.
SpendResult SpendWith(MiniscriptContext ms_ctx, const std::string& text, uint32_t sequence, uint32_t lock_time)
{
    // Keys are read with one context, then the same tree is satisfied with another over the same keys.
    const KeyContext reader{ms_ctx};
    const auto node = Parse(text, reader);
    Assert(node);
    const CScript script = node->ToScript(reader);
    const ScriptOutput out{ms_ctx, script};
    const CAmount amount = 20000;
    CMutableTransaction tx = Spender(sequence, lock_time);
    PrecomputedTransactionData txdata;
    // Must come before the satisfier signs, since the signature hashes read these values. The
    // transaction has no witness yet to show which of them are needed, so force asks for the full
    // set.
    txdata.Init(tx, {CTxOut(amount, out.script_pubkey)}, /*force=*/true);
    TxSatisfier satisfier{ms_ctx, tx, txdata, amount, script};
    // The tree's indices point into the reader's key list. Without this copy the satisfier could
    // not turn them into keys and would have nothing to sign with.
    satisfier.m_keys = reader.m_keys;
    const auto res = node->ProduceInput(satisfier);

    SpendResult result;
    result.sat_available = res.sat.available;
    const SigVersion sigversion = ms_ctx == P2WSH ? SigVersion::WITNESS_V0 : SigVersion::TAPSCRIPT;
    // Relay refuses OP_IF and OP_NOTIF in tapscript; leaves that use them are checked under the other
    // standard rules.
    const bool tap_if = ms_ctx == TAP && std::ranges::any_of(script, [](unsigned char b) { return b == OP_IF || b == OP_NOTIF; });
    // The scan above looks at raw bytes, so a 0x63 or 0x64 inside a pushed key or hash also leads
    // here. Such a leaf simply runs with one flag fewer.
    const uint32_t flags = tap_if ? STANDARD_FLAGS & ~SCRIPT_VERIFY_RESTRICT_DATA : STANDARD_FLAGS;
    if (res.sat.available != Availability::NO && ms_ctx == TAP) {
        // The taproot witness order is fixed: the arguments, then the leaf script, then the
        // control block last. Filling the witness after signing is fine because the signature
        // message does not cover it.
        tx.vin[0].scriptWitness.stack = res.sat.stack;
        tx.vin[0].scriptWitness.stack.push_back(ScriptBytes(script));
        tx.vin[0].scriptWitness.stack.push_back(out.control);
        const MutableTransactionSignatureChecker checker(&tx, 0, amount, txdata, MissingDataBehavior::ABORT);
        VerifyScript(tx.vin[0].scriptSig, out.script_pubkey, &tx.vin[0].scriptWitness, flags, checker, &result.sat_error);
    } else if (res.sat.available != Availability::NO) {
        // Version 0 programs are spent through the unified key-hash check, so VerifyScript never runs
        // a witness script: run it as a version 0 spend would, ending with exactly one true item.
        Stack stack = res.sat.stack;
        ScriptExecutionData execdata;
        const MutableTransactionSignatureChecker checker(&tx, 0, amount, txdata, MissingDataBehavior::ABORT);
        // EvalScript reports success for a script that merely ran to its end, so the two
        // conditions on the final stack are added by hand and replace its result.
        if (EvalScript(stack, script, STANDARD_FLAGS, checker, SigVersion::WITNESS_V0, execdata, &result.sat_error)) {
            if (stack.size() != 1) {
                result.sat_error = SCRIPT_ERR_FINAL_STACK_SIZE;
            } else if (!StackItemIsTrue(stack.back())) {
                result.sat_error = SCRIPT_ERR_EVAL_FALSE;
            }
        }
    }
    // Only a type d root promises a dissatisfaction. It is run directly through EvalScript,
    // because a full verification would reject the false result that is wanted here.
    if (node->GetType() << "Bd"_mst) {
        Stack stack = res.nsat.stack;
        ScriptExecutionData execdata;
        execdata.m_tapleaf_hash_init = execdata.m_codeseparator_pos_init = execdata.m_annex_init = true;
        execdata.m_tapleaf_hash = satisfier.leaf_hash;
        execdata.m_codeseparator_pos = 0xFFFFFFFF;
        // Tapscript charges 50 for checking a non-empty signature and nothing for an empty one, so
        // this budget pays for one non-empty signature.
        execdata.m_validation_weight_left_init = true;
        execdata.m_validation_weight_left = 50;
        const MutableTransactionSignatureChecker checker(&tx, 0, amount, txdata, MissingDataBehavior::ABORT);
        const bool ran = EvalScript(stack, script, flags, checker, sigversion, execdata, nullptr);
        // A script that aborts yields false rather than no value, so the callers' expectation
        // fails instead of being skipped.
        result.nsat_ends_with_zero = ran && !stack.empty() && stack.back().empty();
    }
    return result;
}

/** Transactions whose locks answer the height- and the time-based forms of the corpus. */
const std::vector<std::pair<uint32_t, uint32_t>> LOCK_VARIANTS{{144, 100}, {0x400000 | 1, 500000001}};

TEST_F(MiniscriptScriptTest, CorpusSatisfactionsVerify)
{
    // Counts the spends that were run, so a satisfier that kept answering NO could not make the
    // test pass by skipping the loop's checks.
    size_t verified = 0;
    for (const MiniscriptContext ms_ctx : {P2WSH, TAP}) {
        for (const std::string& text : miniscript_testing::MiniscriptCorpus(ms_ctx)) {
            // Neither transaction suits both kinds of lock. Sequence 144 with lock time 100 opens
            // older(144) and after(100); sequence 0x400001, which is 4194305, with 500000001 opens
            // older(4194305) and after(500000001). An expression may thus be unavailable in one
            // round and is checked in the other.
            for (const auto& [sequence, lock_time] : LOCK_VARIANTS) {
                SCOPED_TRACE(std::string(ms_ctx == P2WSH ? "P2WSH " : "TAPSCRIPT ") + text + " seq " + std::to_string(sequence));
                const SpendResult r = SpendWith(ms_ctx, text, sequence, lock_time);
                if (r.sat_available == Availability::YES) {
                    EXPECT_EQ(r.sat_error, SCRIPT_ERR_OK) << ScriptErrorText(r.sat_error);
                    ++verified;
                }
                if (r.nsat_ends_with_zero) {
                    EXPECT_TRUE(*r.nsat_ends_with_zero);
                }
            }
        }
    }
    // Everything but the constant 0 is satisfiable in one of the two transactions.
    EXPECT_GE(verified, 2 * miniscript_testing::MiniscriptCorpus(P2WSH).size());
}

/** Random expressions of a basic type (B, V, K or W), for property tests. */
class TreeGenerator
{
public:
    // The random source is borrowed and shared: the tapscript generator goes on where the P2WSH
    // one stopped. Adding or removing a draw changes the trees that come after it.
    TreeGenerator(FastRandomContext& rng, MiniscriptContext ctx) : m_rng(rng), m_tap(ctx == TAP) {}

    std::string Gen(char want, int depth)
    {
        // Stops at depth 0 and, before that, with a chance of one in four, so trees vary in depth.
        // The test is for zero or below because a W asked for at depth 0 calls for a B at depth
        // -1, which then must be a leaf.
        const bool leaf = depth <= 0 || m_rng.randrange(4) == 0;
        switch (want) {
        case 'B': return leaf ? BLeaf() : BInner(depth - 1);
        case 'V': return leaf ? Wrap('v', BLeaf()) : VInner(depth - 1);
        case 'K': return leaf ? KLeaf() : KInner(depth - 1);
        // W has no fragments of its own: it is a B behind a: or s:, so it spends a level of depth
        // on the wrapper.
        default: return Wrap(m_rng.randbool() ? 'a' : 's', Gen('B', depth - 1));
        }
    }

private:
    FastRandomContext& m_rng;
    bool m_tap;

    /** A wrapper letter before an expression: joined to the child's own letters under one colon. */
    static std::string Wrap(char letter, const std::string& child)
    {
        const size_t colon = child.find(':');
        // Only lowercase letters before the first colon count as wrappers. Wrapping "c:pk_k(A)"
        // with v gives "vc:pk_k(A)", but "and_v(v:pk(A),1)" has its first colon inside the
        // parentheses and becomes "v:and_v(v:pk(A),1)".
        const bool has_letters = colon != std::string::npos && colon > 0 &&
                                 std::all_of(child.begin(), child.begin() + colon, [](char c) { return c >= 'a' && c <= 'z'; });
        return std::string(1, letter) + (has_letters ? "" : ":") + child;
    }

    // With just six names, A to F, larger trees often hold a key more than once, which brings
    // repeated keys into the decoding checks.
    std::string Key() { return std::string(1, static_cast<char>('A' + m_rng.randrange(6))); }
    std::string KLeaf() { return (m_rng.randbool() ? "pk_k(" : "pk_h(") + Key() + ")"; }
    // Each key carries its own leading comma, so the list can follow the threshold directly:
    // "multi(2" and then ",A,B,C".
    std::string Keys(size_t n)
    {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += "," + Key();
        return out;
    }
    std::string BLeaf()
    {
        const auto& h = HashPreimages::Get();
        switch (m_rng.randrange(10)) {
        case 0: return "pk(" + Key() + ")";
        case 1: return "pkh(" + Key() + ")";
        // The lock values here and in the next case are those LOCK_VARIANTS can meet, and the
        // hashes below have known preimages. Other values would leave many trees unsatisfiable and
        // the test with less to verify.
        case 2: return "older(" + std::string(m_rng.randbool() ? "144" : "4194305") + ")";
        case 3: return "after(" + std::string(m_rng.randbool() ? "100" : "500000001") + ")";
        case 4: return "sha256(" + HexStr(h.sha256) + ")";
        case 5: return "hash256(" + HexStr(h.hash256) + ")";
        case 6: return "ripemd160(" + HexStr(h.ripemd160) + ")";
        case 7: return "hash160(" + HexStr(h.hash160) + ")";
        case 8: {
            // Draws n from 1 to 3 and then the threshold from 1 to n, so neither 0 nor a threshold
            // above the number of keys can come up.
            const size_t n = 1 + m_rng.randrange(3);
            return std::string(m_tap ? "multi_a(" : "multi(") + std::to_string(1 + m_rng.randrange(n)) + Keys(n) + ")";
        }
        default: return m_rng.randbool() ? "1" : "0";
        }
    }
    // Arguments are right in their basic type only. Finer properties, such as the d that or_b
    // needs, are left to chance, and RandomTreesSatisfyAndDecode drops the trees that turn out
    // badly typed.
    std::string BInner(int d)
    {
        switch (m_rng.randrange(11)) {
        case 0: return Wrap('c', Gen('K', d));
        case 1: return "and_v(" + Gen('V', d) + "," + Gen('B', d) + ")";
        case 2: return "and_b(" + Gen('B', d) + "," + Gen('W', d) + ")";
        case 3: return "or_b(" + Gen('B', d) + "," + Gen('W', d) + ")";
        case 4: return "or_d(" + Gen('B', d) + "," + Gen('B', d) + ")";
        case 5: return "or_i(" + Gen('B', d) + "," + Gen('B', d) + ")";
        case 6: return "andor(" + Gen('B', d) + "," + Gen('B', d) + "," + Gen('B', d) + ")";
        case 7: {
            // One to four children: the first is a B, and the others are W because they run with
            // the running sum already on the stack.
            const size_t n = 1 + m_rng.randrange(4);
            std::string out = "thresh(" + std::to_string(1 + m_rng.randrange(n)) + "," + Gen('B', d);
            for (size_t i = 1; i < n; ++i) out += "," + Gen('W', d);
            return out + ")";
        }
        case 8: return Wrap('d', Gen('V', d));
        case 9: return Wrap('j', Gen('B', d));
        default: return Wrap('n', Gen('B', d));
        }
    }
    std::string VInner(int d)
    {
        switch (m_rng.randrange(5)) {
        case 0: return Wrap('v', Gen('B', d));
        case 1: return "and_v(" + Gen('V', d) + "," + Gen('V', d) + ")";
        case 2: return "or_c(" + Gen('B', d) + "," + Gen('V', d) + ")";
        case 3: return "or_i(" + Gen('V', d) + "," + Gen('V', d) + ")";
        default: return "andor(" + Gen('B', d) + "," + Gen('V', d) + "," + Gen('V', d) + ")";
        }
    }
    std::string KInner(int d)
    {
        switch (m_rng.randrange(3)) {
        case 0: return "and_v(" + Gen('V', d) + "," + Gen('K', d) + ")";
        case 1: return "or_i(" + Gen('K', d) + "," + Gen('K', d) + ")";
        default: return "andor(" + Gen('B', d) + "," + Gen('K', d) + "," + Gen('K', d) + ")";
        }
    }
};

TEST_F(MiniscriptScriptTest, RandomTreesSatisfyAndDecode)
{
    // A fixed seed keeps the counts checked at the end of the loop from varying between runs of
    // the same build.
    FastRandomContext rng{/*deterministic=*/true};
    for (const MiniscriptContext ms_ctx : {P2WSH, TAP}) {
        TreeGenerator gen{rng, ms_ctx};
        size_t typed = 0, verified = 0, dissatisfied = 0;
        for (int i = 0; i < 3000; ++i) {
            const std::string text = gen.Gen('B', 4);
            const KeyContext ctx{ms_ctx};
            const auto node = Parse(text, ctx);
            ASSERT_TRUE(node) << text;
            // Parsing accepts expressions whose types do not fit, so a badly typed or oversized
            // tree still gets past the assertion above and is skipped here.
            if (!node->IsWellFormedTopLevel() || !node->WithinResourceLimits()) continue;
            ++typed;
            SCOPED_TRACE(text);
            // The script decodes back to the same tree.
            const CScript script = node->ToScript(ctx);
            // A fresh context starts with no keys, so the decoder has to recover them from the
            // script. It may number them differently, which is why scripts are compared and not
            // key indices.
            const KeyContext decoder{ms_ctx};
            const auto decoded = miniscript::NodeFromScript<uint32_t>(script, decoder);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->ToScript(decoder), script);
            for (const auto& [sequence, lock_time] : LOCK_VARIANTS) {
                const SpendResult r = SpendWith(ms_ctx, text, sequence, lock_time);
                if (r.sat_available == Availability::YES) {
                    EXPECT_EQ(r.sat_error, SCRIPT_ERR_OK) << ScriptErrorText(r.sat_error);
                    ++verified;
                }
                if (r.nsat_ends_with_zero) {
                    EXPECT_TRUE(*r.nsat_ends_with_zero);
                    ++dissatisfied;
                }
            }
        }
        // The generator must keep producing enough material for the properties to mean something.
        EXPECT_GE(typed, 1000u);
        // A tree can add up to two to this count, one for each lock variant, so it may exceed the
        // number of typed trees.
        EXPECT_GE(verified, 1500u);
        EXPECT_GE(dissatisfied, 1000u);
    }
}

/** The decoder's key context of P2WSH signing: full keys, compressed ones from pushes. */
struct WshKeys {
    // Mutable because the decoder's callbacks are const. It keeps growing over the decodes that
    // share the object, as DecodingWithTheSignersKeyTypes relies on.
    mutable std::vector<CKeyID> missing;
    MiniscriptContext MsContext() const { return P2WSH; }
    bool KeyCompare(const CPubKey& a, const CPubKey& b) const { return a < b; }
    Bytes ToPKBytes(const CPubKey& key) const { return {key.begin(), key.end()}; }
    Bytes ToPKHBytes(const CPubKey& key) const
    {
        const CKeyID id = key.GetID();
        return {id.begin(), id.end()};
    }
    template <typename It>
    std::optional<CPubKey> FromPKBytes(It first, It last) const
    {
        // The length is tested before the first byte is read, so an empty push is refused without
        // touching it. The prefix test also turns away 33 bytes that begin with 0x04.
        if (last - first != 33 || (*first != 0x02 && *first != 0x03)) return {};
        return CPubKey(Bytes(first, last));
    }
    template <typename It>
    std::optional<CPubKey> FromPKHBytes(It first, It last) const
    {
        // Reads 20 bytes from first and does not consult last, so the caller must pass a
        // contiguous hash of that length.
        const uint160 hash{std::span<const unsigned char>{&*first, 20}};
        if (const auto index = KeyUniverse::Get().FindByHash(P2WSH, hash)) return KeyUniverse::Get().PubKey(*index);
        // Records the hash that stopped the decoding, so the caller can tell which key it lacks.
        missing.emplace_back(hash);
        return {};
    }
};

/** The decoder's key context of tapscript signing: x-only keys, any 32 bytes from pushes. */
struct TapKeys {
    MiniscriptContext MsContext() const { return TAP; }
    bool KeyCompare(const XOnlyPubKey& a, const XOnlyPubKey& b) const { return a < b; }
    Bytes ToPKBytes(const XOnlyPubKey& key) const { return {key.begin(), key.end()}; }
    Bytes ToPKHBytes(const XOnlyPubKey& key) const
    {
        const uint160 id = Hash160(ToPKBytes(key));
        return {id.begin(), id.end()};
    }
    template <typename It>
    std::optional<XOnlyPubKey> FromPKBytes(It first, It last) const
    {
        // Length is the only condition: even 32 bytes of 0xff are taken as a key, without asking
        // whether they are a point on the curve.
        if (last - first != 32) return {};
        return XOnlyPubKey(Bytes(first, last));
    }
    template <typename It>
    std::optional<XOnlyPubKey> FromPKHBytes(It first, It last) const
    {
        const uint160 hash{std::span<const unsigned char>{&*first, 20}};
        const auto index = KeyUniverse::Get().FindByHash(TAP, hash);
        // Unlike WshKeys, an unknown hash leaves no record here.
        if (!index) return {};
        return XOnlyPubKey(KeyUniverse::Get().PubKey(*index));
    }
};

TEST(MiniscriptSplitTest, SplitScriptOps)
{
    using miniscript::internal::SplitScriptOps;
    // A refused script prints as "none" and an empty one as "", so the two results cannot be
    // mistaken for each other. Pushed data follows its opcode after a slash.
    const auto ops_text = [](const std::optional<std::vector<miniscript::Opcode>>& ops) {
        if (!ops) return std::string("none");
        std::string out;
        for (const auto& [op, data] : *ops) out += (out.empty() ? "" : " ") + GetOpName(op) + (data.empty() ? "" : "/" + HexStr(data));
        return out;
    };
    struct Case {
        std::string hex;
        std::string ops; // reverse script order
    };
    // Combined opcodes are split: "ad" is OP_CHECKSIGVERIFY and comes back as OP_VERIFY and
    // OP_CHECKSIG, last one first. The spelled-out "ac69" is refused, since it would otherwise
    // give the same list as "ad" and one tree would have two scripts. "0105" is refused because 5
    // has its own opcode, and "02" because its two data bytes are absent.
    const std::vector<Case> cases{
        {"", ""},
        {"ad", "OP_VERIFY OP_CHECKSIG"},
        {"af", "OP_VERIFY OP_CHECKMULTISIG"},
        {"88", "OP_VERIFY OP_EQUAL"},
        {"9d", "OP_VERIFY OP_NUMEQUAL"},
        {"ac69", "none"},
        {"8769", "none"},
        {"9c69", "none"},
        {"ae69", "none"},
        {"69ac", "OP_CHECKSIG OP_VERIFY"},
        {"0105", "none"},
        {"4c0a" + std::string(20, 'e'), "none"},
        {"0a" + std::string(20, 'e'), "OP_UNKNOWN/" + std::string(20, 'e')},
        {"0051", "1/01 0"},
        {"60", "16/10"},
        {"4f", "-1"},
        {"02", "none"},
        {"4d0100", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(ops_text(SplitScriptOps(FromHex(c.hex))), c.ops);
    }
}

TEST(MiniscriptSplitTest, NumberFromOp)
{
    using miniscript::internal::NumberFromOp;
    EXPECT_EQ(NumberFromOp(OP_0, {}), 0);
    EXPECT_EQ(NumberFromOp(OP_16, {16}), 16);
    EXPECT_EQ(NumberFromOp(static_cast<opcodetype>(1), {0x11}), 17);
    // Numbers are little-endian with the sign in the top bit of the last byte. 144 is 0x90, whose
    // top bit is set, so a 0x00 follows to keep it positive; 0x85 alone reads as -5.
    EXPECT_EQ(NumberFromOp(static_cast<opcodetype>(2), {0x90, 0x00}), 144);
    EXPECT_EQ(NumberFromOp(static_cast<opcodetype>(4), {0xff, 0xff, 0xff, 0x7f}), 0x7fffffff);
    EXPECT_EQ(NumberFromOp(static_cast<opcodetype>(1), {0x85}), -5);
    // -1 has its own opcode, so its one-byte push is not minimal.
    EXPECT_FALSE(NumberFromOp(static_cast<opcodetype>(1), {0x81}));
    // This would be 2^31, but it takes five bytes, and numbers longer than four are refused. The
    // next two are padded or have an opcode of their own, so they are not minimal.
    EXPECT_FALSE(NumberFromOp(static_cast<opcodetype>(5), {0, 0, 0, 0x80, 0}));
    EXPECT_FALSE(NumberFromOp(static_cast<opcodetype>(2), {0x05, 0x00}));
    EXPECT_FALSE(NumberFromOp(static_cast<opcodetype>(1), {0x05}));
    EXPECT_FALSE(NumberFromOp(OP_1NEGATE, {}));
    EXPECT_FALSE(NumberFromOp(OP_CHECKSIG, {}));
}

TEST_F(MiniscriptScriptTest, DecodingCases)
{
    const std::string A = PubHex(0), B = PubHex(1), xA = XOnlyHex(0), xB = XOnlyHex(1);
    // Builds bare key pushes, 0x21 for 33 bytes or 0x20 for 32. Counting starts at universe index
    // 26, the key named K0, past the single letters.
    const auto keys = [](size_t n, bool tap) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += tap ? "20" + XOnlyHex(26 + i) : "21" + PubHex(26 + i);
        return out;
    };
    struct Case {
        MiniscriptContext ctx;
        std::string name;
        std::string hex;
        std::string text; // "" when decoding fails
    };
    // The hex can be read by hand. In "and_n", pk(A) is followed by 64 00 67, OP_NOTIF 0 OP_ELSE,
    // then pk(B) and 68, OP_ENDIF. Numbers above 16 have no opcode, so 20 is pushed as 0114, while
    // 0115 asks for 21 keys, one more than multi takes. In the multi_a threshold row, 02e803 is
    // 1000 against a single key.
    const std::vector<Case> cases{
        {P2WSH, "empty", "", ""},
        {P2WSH, "pk", "21" + A + "ac", "pk(A)"},
        {P2WSH, "v:pk", "21" + A + "ad", ""},
        {P2WSH, "checksig then verify", "21" + A + "ac6951", ""},
        {P2WSH, "swap one", "7c51", ""},
        {P2WSH, "and_n", "21" + A + "ac64006721" + B + "ac68", "and_n(pk(A),pk(B))"},
        {P2WSH, "t:", "21" + A + "ad51", "tv:pk(A)"},
        {P2WSH, "l:", "630067" "21" + A + "ac68", "l:pk(A)"},
        {P2WSH, "u:", "6321" + A + "ac670068", "u:pk(A)"},
        {P2WSH, "uncompressed push", "41" + std::string(130, '4') + "ac", ""},
        {P2WSH, "32-byte push", "20" + xA + "ac", ""},
        {P2WSH, "0x04 key", "2104" + A.substr(2) + "ac", ""},
        {TAP, "33-byte push", "21" + A + "ac", ""},
        {TAP, "32-byte push of anything", "20" + std::string(64, '0') + "ac", "pk(" + std::string(64, '0') + ")"},
        {TAP, "x-only", "20" + xA + "ac", "pk(A)"},
        {P2WSH, "multi of 20", "01" "14" + keys(20, false) + "0114ae", "multi(20" + [] {
             std::string s;
             for (int i = 0; i < 20; ++i) s += ",K" + std::to_string(i);
             return s;
         }() + ")"},
        {P2WSH, "multi of 21", "51" + keys(21, false) + "0115ae", ""},
        {P2WSH, "multi k above n", "53" + keys(2, false) + "52ae", ""},
        {TAP, "multi in tapscript", "51" "21" + A + "51ae", ""},
        {TAP, "multi_a", "20" + xA + "ac20" + xB + "ba529c", "multi_a(2,A,B)"},
        {TAP, "multi_a k above n", "20" + xA + "ac20" + xB + "ba539c", ""},
        {TAP, "multi_a threshold 1000", "20" + xA + "ac02e8039c", ""},
        {P2WSH, "multi_a in P2WSH", "20" + xA + "ac519c", ""},
        {P2WSH, "older 0", "00b2", ""},
        {P2WSH, "older 2^31", "050000008000b2", ""},
        {P2WSH, "older 144", "029000b2", "older(144)"},
        {P2WSH, "thresh 0", "21" + A + "ac0087", ""},
        {P2WSH, "thresh k above n", "21" + A + "ac5287", ""},
        {P2WSH, "thresh 1", "21" + A + "ac5187", "thresh(1,pk(A))"},
        {P2WSH, "mldsa opcode", "21" + A + "ad" "20" + std::string(64, '1') + "5151bb", ""},
        {P2WSH, "mldsa policy opcode", "bc", ""},
        {TAP, "OP_IF in tapscript", "6320" + xA + "ac6720" + xB + "ac68", "or_i(pk(A),pk(B))"},
        {TAP, "OP_NOTIF in tapscript", "20" + xA + "ac736420" + xB + "ac68", "or_d(pk(A),pk(B))"},
        {P2WSH, "non-minimal push", "0105b2", ""},
        {P2WSH, "A twice", "21" + A + "ad21" + A + "ac", "and_v(v:pk(A),pk(A))"},
        // [X] [Y] OP_CHECKSIG reads as and_v(X,c:Y), never as c:and_v(X,Y).
        {P2WSH, "checksig after a chain", "21" + A + "ad21" + B + "ac", "and_v(v:pk(A),pk(B))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KeyContext ctx{c.ctx};
        const auto node = miniscript::NodeFromScript<uint32_t>(FromHex(c.hex), ctx);
        if (c.text.empty()) {
            EXPECT_FALSE(node);
        } else {
            ASSERT_TRUE(node);
            EXPECT_EQ(node->ToString(ctx), c.text);
            // Encoding the tree again must give the very same bytes, which rules out accepting a
            // second spelling of an expression.
            EXPECT_EQ(node->ToScript(ctx), FromHex(c.hex));
        }
    }
}

TEST_F(MiniscriptScriptTest, DecodingWithTheSignersKeyTypes)
{
    const std::string A = PubHex(0), xA = XOnlyHex(0);
    // P2WSH: 33 bytes starting 0x02 or 0x03 are a key, nothing else is (no other reading is tried).
    const WshKeys wsh;
    const auto pk = miniscript::NodeFromScript<CPubKey>(FromHex("21" + A + "ac"), wsh);
    ASSERT_TRUE(pk);
    EXPECT_EQ(pk->fragment, Fragment::WRAP_C);
    // pk() is short for c:pk_k(), so the root is the c wrapper and the key sits in its child.
    EXPECT_EQ(pk->subs[0]->keys[0], KeyUniverse::Get().PubKey(0));
    EXPECT_FALSE((miniscript::NodeFromScript<CPubKey>(FromHex("2104" + A.substr(2) + "ac"), wsh)));
    EXPECT_FALSE((miniscript::NodeFromScript<CPubKey>(FromHex("20" + xA + "ac"), wsh)));
    EXPECT_FALSE((miniscript::NodeFromScript<CPubKey>(FromHex("41" + std::string(130, '4') + "ac"), wsh)));
    // Tapscript: 33 bytes are not a key, any 32 bytes are.
    const TapKeys tap;
    EXPECT_FALSE((miniscript::NodeFromScript<XOnlyPubKey>(FromHex("21" + A + "ac"), tap)));
    const auto any = miniscript::NodeFromScript<XOnlyPubKey>(FromHex("20" + std::string(64, 'f') + "ac"), tap);
    ASSERT_TRUE(any);
    EXPECT_EQ(HexStr(any->subs[0]->keys[0]), std::string(64, 'f'));

    // A key hash without a key: decoding fails and the first one met from the end of the script is
    // recorded, once.
    const CKeyID unknown1{uint160{std::vector<unsigned char>(20, 0xaa)}}, unknown2{uint160{std::vector<unsigned char>(20, 0xbb)}};
    const CScript two_unknown = CScript() << OP_DUP << OP_HASH160 << Bytes(unknown1.begin(), unknown1.end()) << OP_EQUALVERIFY
                                          << OP_CHECKSIGVERIFY << OP_DUP << OP_HASH160 << Bytes(unknown2.begin(), unknown2.end())
                                          << OP_EQUALVERIFY << OP_CHECKSIG;
    EXPECT_FALSE((miniscript::NodeFromScript<CPubKey>(two_unknown, wsh)));
    ASSERT_EQ(wsh.missing.size(), 1u);
    EXPECT_EQ(wsh.missing[0], unknown2);
    // A known key hash decodes to the full key.
    const CKeyID known = KeyUniverse::Get().PubKey(3).GetID();
    const auto pkh = miniscript::NodeFromScript<CPubKey>(
        CScript() << OP_DUP << OP_HASH160 << Bytes(known.begin(), known.end()) << OP_EQUALVERIFY << OP_CHECKSIG, wsh);
    ASSERT_TRUE(pkh);
    EXPECT_EQ(pkh->subs[0]->keys[0], KeyUniverse::Get().PubKey(3));
    // The list still holds only the entry from the decode before: a hash that is found adds
    // nothing.
    EXPECT_EQ(wsh.missing.size(), 1u);

    // One key twice: flags below the root false, the root's true.
    const auto twice = miniscript::NodeFromScript<CPubKey>(FromHex("21" + A + "ad21" + A + "ac"), wsh);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->fragment, Fragment::AND_V);
    EXPECT_EQ(twice->DuplicateKeys(), true);
    // Visits the nodes below the root with an explicit list. A occurs once in each half, so the
    // flag is false there, and it turns true only where the two halves meet.
    std::vector<const Node<CPubKey>*> todo{twice->subs[0].get(), twice->subs[1].get()};
    while (!todo.empty()) {
        const auto* n = todo.back();
        todo.pop_back();
        EXPECT_EQ(n->DuplicateKeys(), false);
        for (const auto& sub : n->subs) todo.push_back(sub.get());
    }
}

TEST_F(MiniscriptScriptTest, DecodingTheWorkedExample)
{
    const std::string A = PubHex(0), B = PubHex(1);
    // Reads as pk(A) OP_IFDUP OP_NOTIF pk(B) OP_ENDIF, with 0x73 and 0x64 as the two opcodes in
    // the middle. The list expected below is this sequence backwards.
    const CScript script = FromHex("21" + A + "ac7364" "21" + B + "ac68");
    const auto ops = miniscript::internal::SplitScriptOps(script);
    ASSERT_TRUE(ops);
    const std::vector<miniscript::Opcode> want{{OP_ENDIF, {}}, {OP_CHECKSIG, {}}, {static_cast<opcodetype>(33), ParseHex(B)},
                                               {OP_NOTIF, {}}, {OP_IFDUP, {}},    {OP_CHECKSIG, {}},
                                               {static_cast<opcodetype>(33), ParseHex(A)}};
    EXPECT_EQ(*ops, want);
    const KeyContext ctx{P2WSH};
    // The decoder advances this iterator as it consumes operations, so its final position tells
    // how much of the script the tree accounts for.
    auto it = ops->begin();
    const auto node = miniscript::DecodeOpsToNode<uint32_t>(it, ops->end(), ctx);
    ASSERT_TRUE(node);
    EXPECT_EQ(it, ops->end());
    EXPECT_EQ(node->ToString(ctx), "or_d(pk(A),pk(B))");
    EXPECT_TRUE(node->GetType() << "B"_mst);
    // The B branch was read first: its key got the first index.
    EXPECT_EQ(node->subs[1]->subs[0]->keys[0], 0u);
    EXPECT_EQ(node->subs[0]->subs[0]->keys[0], 1u);

    // A tree that does not use every op: the cursor stops before OP_SWAP.
    const auto swap_one = miniscript::internal::SplitScriptOps(FromHex("7c51"));
    ASSERT_TRUE(swap_one);
    auto cursor = swap_one->begin();
    const auto one = miniscript::DecodeOpsToNode<uint32_t>(cursor, swap_one->end(), ctx);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->fragment, Fragment::JUST_1);
    // NodeFromScript refuses the same bytes in DecodingCases, but this function returns a tree.
    // Whoever calls it directly must check that the cursor reached the end.
    EXPECT_EQ(cursor, swap_one->begin() + 1);
    EXPECT_EQ(cursor->first, OP_SWAP);
}

TEST_F(MiniscriptScriptTest, DecodingSizeLimits)
{
    const KeyContext wsh{P2WSH};
    // pk(A) takes 1 + 33 + 1 = 35 bytes and each n wrapper adds one opcode, so 3565 of them reach
    // exactly 3600.
    const auto at = Parse(std::string(3565, 'n') + ":pk(A)", wsh);
    ASSERT_TRUE(at);
    const CScript script = at->ToScript(wsh);
    ASSERT_EQ(script.size(), 3600u);
    EXPECT_TRUE((miniscript::NodeFromScript<uint32_t>(script, KeyContext{P2WSH})));
    CScript over = script;
    // The added opcode is just one more n wrapper, so the script stays well formed and its size is
    // the only reason left to refuse it.
    over << OP_0NOTEQUAL;
    EXPECT_EQ(over.size(), 3601u);
    EXPECT_FALSE((miniscript::NodeFromScript<uint32_t>(over, KeyContext{P2WSH})));

    // Tapscript: 2321482 bytes decode, one more byte does not.
    std::string text = std::string(28, 'n') + ":";
    // A key costs 34 bytes, its push and its opcode, and threshold and comparison add 2, so 999
    // keys take 33968 bytes; the v wrapper merges into the last opcode and adds none. Sixty-eight
    // of these make 2309824, the final multi_a with 342 keys adds 11630, and the 28 n wrappers
    // bring the total to 2321482.
    std::string multi_a = "multi_a(1";
    for (int i = 0; i < 999; ++i) multi_a += ",K" + std::to_string(i);
    multi_a += ")";
    for (int i = 0; i < 68; ++i) text += "and_v(v:" + multi_a + ",";
    std::string last = "multi_a(1";
    for (int i = 0; i < 342; ++i) last += ",K" + std::to_string(i);
    text += last + ")" + std::string(68, ')');
    const KeyContext tap{TAP};
    const auto big = Parse(text, tap);
    ASSERT_TRUE(big);
    const CScript big_script = big->ToScript(tap);
    ASSERT_EQ(big_script.size(), 2321482u);
    const KeyContext tap2{TAP};
    const auto decoded = miniscript::NodeFromScript<uint32_t>(big_script, tap2);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->ToScript(tap2), big_script);
    CScript bigger = big_script;
    bigger << OP_0NOTEQUAL;
    EXPECT_FALSE((miniscript::NodeFromScript<uint32_t>(bigger, KeyContext{TAP})));
}

TEST_F(MiniscriptScriptTest, CorpusDecodesToTheSameTree)
{
    for (const MiniscriptContext ms_ctx : {P2WSH, TAP}) {
        for (const std::string& text : miniscript_testing::MiniscriptCorpus(ms_ctx)) {
            SCOPED_TRACE(text);
            const KeyContext ctx{ms_ctx};
            const auto node = Parse(text, ctx);
            ASSERT_TRUE(node);
            const CScript script = node->ToScript(ctx);
            const KeyContext decoder{ms_ctx};
            const auto decoded = miniscript::NodeFromScript<uint32_t>(script, decoder);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->ToScript(decoder), script);
            // The text shows names instead of indices, so it can be compared across two contexts
            // that may have numbered their keys in different orders.
            EXPECT_EQ(decoded->ToString(decoder), node->ToString(ctx));
            EXPECT_EQ(decoded->DuplicateKeys(), node->DuplicateKeys());
        }
    }
}

/** Decodes and satisfies deep trees; run on a thread with a small stack. */
bool DecodeAndSatisfyDeepTrees()
{
    // Twenty thousand and_v levels nested on the right, with a pk(A) on each and one at the end,
    // which makes 20001 signatures.
    std::string chain;
    for (int i = 0; i < 20000; ++i) chain += "and_v(v:pk(A),";
    chain += "pk(A)" + std::string(20000, ')');
    struct Case {
        std::string text;
        size_t sigs; // signatures in the satisfaction
    };
    // Two ways of being deep: 50000 wrappers around one key, and a long chain of branching nodes.
    // Both are tapscript, as the 3600-byte limit of P2WSH would stop them early.
    for (const Case& c : {Case{std::string(50000, 'n') + ":pk(A)", 1}, Case{chain, 20001}}) {
        const KeyContext reader{TAP};
        const CScript script = Parse(c.text, reader)->ToScript(reader);
        TableSatisfier sat{TAP};
        sat.sigs["A"] = {Availability::YES, 64};
        const auto node = miniscript::NodeFromScript<uint32_t>(script, sat);
        // A is repeated only in the chain, so duplicate keys are expected exactly when more than
        // one signature is.
        if (!node || node->ToScript(sat) != script || node->DuplicateKeys() != (c.sigs > 1)) return false;
        const auto res = node->ProduceInput(sat);
        // The signatures are identical, so comparing against c.sigs copies checks both their
        // number and their bytes.
        if (res.sat.available != Availability::YES || res.sat.stack != Stack(c.sigs, TableSatisfier::Sig(0, 64))) return false;
    }
    return true;
}

TEST_F(MiniscriptScriptTest, DeepTreesDecodeAndSatisfyOnASmallStack)
{
    // Called first on the ordinary stack, so that any setup done on first use does not have to fit
    // on the small one.
    KeyUniverse::Get();
    // Work that recursed once per level would run out of stack at these depths, so the test guards
    // parsing, encoding, decoding, satisfying and destroying a tree against such recursion.
    EXPECT_TRUE(miniscript_testing::RunOnSmallStack(DecodeAndSatisfyDeepTrees));
}

} // namespace miniscript_script_tests
