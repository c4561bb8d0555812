/*
 * Checks the mempool's standardness rules: size and dust arithmetic, output templates, the check
 * of a whole transaction, and the input and witness checks that look up spent coins. The rule
 * tables start from a small transaction, break a rule in it, and run the check without a waiver,
 * with a waiver that nearly matches and with the exact one. The out reason is preset to a marker
 * text where a test must show that a passing check left it alone. The process-wide script size
 * limit is changed through scoped settings. Cases within a test often reuse the transaction,
 * options or reason left by earlier ones, so their order matters.
 */
#include <coins.h>
#include <consensus/mldsa_seed.h>
#include <kernel/mempool_options.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/solver.h>
#include <serialize.h>
#include <util/strencodings.h>

#include <test/util/policy_fixtures.h>
#include <test/util/policy_settings.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace policy_tests {

using namespace policy_fixtures;
using policy_fixtures::Bytes; // other files of a unity batch have a Bytes of their own

namespace {

// Less the reserve of 8000 this leaves a limit of 2,392,000, far above the weight of the small
// fixtures, so the size rule stays quiet unless a case passes its own value.
constexpr uint64_t BLOCK_WEIGHT{2'400'000};
constexpr int64_t I64_MAX{std::numeric_limits<int64_t>::max()};
// Preset into the out reason before a call; finding it unchanged afterwards proves that the check
// wrote nothing.
const std::string UNTOUCHED{"untouched"};

// Passes the whole-transaction check under default options, which EachReasonAndItsWaiver verifies
// first. Tests add one defect to it, so a change here that breaks another rule would disturb many
// of them.
CMutableTransaction SimpleTx()
{
    CMutableTransaction mtx;
    mtx.version = 2;
    uint256 prev;
    prev.data()[0] = 0x77;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
    mtx.vout.emplace_back(10000, P2WPKH());
    return mtx;
}

// The size counts the whole script: opcode, length byte and data. OpReturn(38) therefore carries
// 36 data bytes, and OpReturn(1) is the bare opcode. A direct push holds at most 75 bytes, so
// sizes up to 77 come out exact.
CScript OpReturn(size_t script_size)
{
    CScript s;
    s << OP_RETURN;
    if (script_size > 1) s << Bytes(script_size - 2, 0xab); // a direct push: one length byte
    return s;
}

/** A stamp-shaped P2WSH output announcing length bytes of data. */
CScript StampOutput(uint16_t length)
{
    // The program starts with the length in two big-endian bytes, followed by the six-byte tag;
    // the other 24 bytes stay zero. StampOutput(10) begins with 0x00, 0x0a and then "stamp:".
    Bytes program(32, 0x00);
    program[0] = static_cast<unsigned char>(length >> 8);
    program[1] = static_cast<unsigned char>(length);
    const char* tag = "stamp:";
    for (int i = 0; i < 6; ++i) program[2 + i] = static_cast<unsigned char>(tag[i]);
    // Version 0 with a 32-byte program has the form of P2WSH, so the template check accepts the
    // output and only the token rule can object.
    return CScript() << OP_0 << program;
}

/** The data-carrier fixture made with an independent RC4: the first input's txid and the marked script. */
struct MarkerFixture {
    Txid txid;
    CScript script;
};

MarkerFixture LoadMarkerFixture()
{
    // A file that cannot be opened yields no lines, and the lookups with at() below then throw,
    // which fails the test instead of running it on empty data.
    std::ifstream file{std::string{TW_TEST_DATA_DIR} + "/policy/token_marker.txt"};
    std::map<std::string, std::string> fields;
    std::string key, value;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.find(' ');
        // Split at the first space, so a value may itself contain spaces. A repeated key keeps its
        // last value.
        fields[line.substr(0, space)] = line.substr(space + 1);
    }
    const Bytes script = ParseHex(fields.at("script"));
    // FromHex reads the display order of a txid, which is the reverse of its stored bytes; the
    // TokenMarker test depends on that difference.
    return {*Txid::FromHex(fields.at("txid")), CScript(script.begin(), script.end())};
}

// By default nothing is waived and the block weight is generous, so a case names only what it
// changes. The reason is passed through untouched and callers preset it themselves.
bool RunStandard(const CMutableTransaction& mtx, const kernel::MemPoolOptions& opts, std::string& reason,
                 const ignore_rejects_type& ignore = {}, uint64_t block_weight = BLOCK_WEIGHT)
{
    return CheckStandardTx(CTransaction{mtx}, opts, block_weight, reason, ignore);
}

} // namespace

TEST(PolicyMeasures, VirtualSizeFromWeight)
{
    // The arguments are weight, sigop cost and bytes per sigop. The larger of weight and cost
    // times bytes is divided by four, rounding up: 401 + 3 = 404, and 404 / 4 = 101.
    EXPECT_EQ(VirtualSizeFromWeight(401, 0, 20), 101);
    // 30 * 20 = 600 exceeds 401, and (600 + 3) / 4 = 150.
    EXPECT_EQ(VirtualSizeFromWeight(401, 30, 20), 150); // the sigop floor of 600 wins
    EXPECT_EQ(VirtualSizeFromWeight(600, 30, 20), 150);
    EXPECT_EQ(VirtualSizeFromWeight(0, 0, 20), 0);
    EXPECT_EQ(VirtualSizeFromWeight(1, 0, 0), 1);
    // The largest weight to which the rounding term 3 can be added without overflow.
    EXPECT_EQ(VirtualSizeFromWeight(I64_MAX - 3, 0, 20), (I64_MAX - 3 + 3) / 4);

    // Returns true only for an ios_base::failure carrying the expected text. No exception gives
    // false, and an exception of another type escapes and fails the test.
    const auto fails = [](int64_t w, int64_t c, uint32_t b) {
        try {
            VirtualSizeFromWeight(w, c, b);
        } catch (const std::ios_base::failure& e) {
            return std::string{e.what()}.find("math exceeds bounds, block cannot be validated, it may be time to fork") !=
                   std::string::npos;
        }
        return false;
    };
    EXPECT_TRUE(fails(-1, 0, 20));
    EXPECT_TRUE(fails(0, -1, 20));
    EXPECT_TRUE(fails(0, I64_MAX / 2, 20)); // product overflows
    EXPECT_TRUE(fails(I64_MAX - 2, 0, 20)); // + 3 overflows
    // With one byte per sigop the product is I64_MAX - 1, which fits; adding 3 is what overflows.
    // Two lower, at I64_MAX - 3, the sum is exactly I64_MAX and succeeds.
    EXPECT_TRUE(fails(0, I64_MAX - 1, 1)); // product fits, + 3 does not
    EXPECT_FALSE(fails(0, I64_MAX - 3, 1));
    EXPECT_EQ(VirtualSizeFromWeight(0, I64_MAX - 3, 1), I64_MAX / 4);
}

TEST(PolicyMeasures, TransactionWeightAndVirtualSize)
{
    CMutableTransaction mtx = SimpleTx();
    const CTransaction plain{mtx};
    const int64_t base = static_cast<int64_t>(GetSerializeSize(TX_NO_WITNESS(plain)));
    // Weight is three times the size without witness plus the full size. Without witness data both
    // sizes are equal, which makes it four times the base.
    EXPECT_EQ(GetTransactionWeight(plain), 4 * base);
    mtx.vin[0].scriptWitness.stack = {Bytes(71, 1), Bytes(33, 2)};
    const CTransaction witness{mtx};
    const int64_t total = static_cast<int64_t>(GetSerializeSize(TX_WITH_WITNESS(witness)));
    EXPECT_EQ(GetTransactionWeight(witness), 3 * base + total);
    // A sigop cost of zero leaves the weight alone to decide, rounded up to whole virtual bytes.
    EXPECT_EQ(TxVirtualSize(witness, 0, 20), (3 * base + total + 3) / 4);
    // 1000 * 20 = 20000 is well above the weight of this small transaction, so the floor decides:
    // 20003 / 4 = 5000.
    EXPECT_EQ(TxVirtualSize(witness, 1000, 20), 5000);
}

TEST(PolicyMeasures, StandardTxWeightLimit)
{
    // 2,400,000 - 8000 = 2,392,000. The next line is the smallest input accepted, with a limit of
    // 1.
    EXPECT_EQ(StandardTxWeightLimit(2'400'000), 2'392'000u);
    EXPECT_EQ(StandardTxWeightLimit(8001), 1u);
}

TEST(PolicyMeasuresDeathTest, StandardTxWeightLimitAtReserveAborts)
{
    // The comparison is strict: a weight equal to the reserve would leave a limit of zero, so it
    // aborts as well.
    EXPECT_DEATH(StandardTxWeightLimit(8000), "weight_cap > DEFAULT_BLOCK_RESERVED_WEIGHT");
}

TEST(PolicyMeasures, DustThreshold)
{
    // 250 per 1000 vB, a quarter per virtual byte. A threshold is the output's own size plus the
    // size of a later input spending it, 67 vB for witness programs and 148 otherwise, times the
    // rate and rounded up: 98 / 4 = 24.5 gives 25.
    const CFeeRate rate{250};
    const struct {
        CScript script;
        CAmount threshold;
    } cases[] = {
        {P2WPKH(), 25},                         // 8 + 1 + 22 + 67 = 98 vB
        {P2WSH(), 28},                          // 8 + 1 + 34 + 67 = 110 vB
        {Anchor(), 20},                         // 8 + 1 + 4 + 67 = 80 vB
        {P2PKH(), 46},                          // 8 + 1 + 25 + 148 = 182 vB: 45.5 rounds up
        {OpReturn(20), 0},                      // unspendable
        {CScript() << OP_RETURN << OP_1, 0},
        {Filled(10001, OP_NOP), 0},            // unspendable: over 10,000 bytes
        {Filled(10000, OP_NOP), 2540},         // 8 + 3 + 10000 + 148 = 10159 vB
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DustThreshold(CTxOut{0, c.script}, rate), c.threshold) << HexStr(c.script);
        // With a threshold of zero, one less would be a negative amount, so the lower side is
        // tested only above zero.
        if (c.threshold > 0) {
            EXPECT_TRUE(IsDustOutput(CTxOut{c.threshold - 1, c.script}, rate));
        }
        // An output exactly at its threshold is not dust.
        EXPECT_FALSE(IsDustOutput(CTxOut{c.threshold, c.script}, rate));
    }
    EXPECT_EQ(DustThreshold(CTxOut{0, P2WPKH()}, CFeeRate{0}), 0);
    // The length prefix grows from one byte to three past 252 script bytes: 8 + 1 + 252 + 148, 8 + 3 + 253 + 148.
    EXPECT_EQ(DustThreshold(CTxOut{0, CScript() << Bytes(250, 1)}, CFeeRate{1000}), 409);
    // A push of 251 bytes takes two more for OP_PUSHDATA1 and its length, making a script of 253
    // bytes, the first size that needs the three-byte prefix.
    EXPECT_EQ(DustThreshold(CTxOut{0, CScript() << Bytes(251, 1)}, CFeeRate{1000}), 412);
    EXPECT_FALSE(IsDustOutput(CTxOut{0, OpReturn(10)}, rate)); // threshold 0: never dust

    CMutableTransaction mtx;
    mtx.vout = {CTxOut{25, P2WPKH()}, CTxOut{24, P2WPKH()}, CTxOut{0, OpReturn(5)}, CTxOut{0, Anchor()}, CTxOut{19, Anchor()}};
    // Outputs 0 and 1 sit on either side of the P2WPKH threshold of 25. Output 2 is unspendable
    // and has none. Outputs 3 and 4 are anchors below 20. Indices come back in ascending order.
    EXPECT_EQ(DustOutputIndices(CTransaction{mtx}, rate), (std::vector<uint32_t>{1, 3, 4}));
}

TEST(PolicyMeasures, StandardOutputScripts)
{
    const uint256 key_hash = uint256::ONE;
    // The out type reports the recognised template even where the output is refused, so a caller
    // can tell a bare P2PKH from a script of no known form.
    const struct {
        CScript script;
        // The limit covers the whole script, opcode included: 38 bytes pass under 38 and 39 do
        // not. Without a value even the one-byte OP_RETURN is refused.
        std::optional<uint32_t> max_datacarrier;
        TxoutType type;
        bool standard;
    } cases[] = {
        {CScript() << OP_1, 38, TxoutType::NONSTANDARD, false},
        {Anchor(), 38, TxoutType::ANCHOR, true},
        {CScript() << CompressedKeyBytes() << OP_CHECKSIG, 38, TxoutType::PUBKEY, false},
        {P2PKH(), 38, TxoutType::PUBKEYHASH, false},
        {P2SH(CScript() << OP_1), 38, TxoutType::SCRIPTHASH, false},
        {CScript() << OP_1 << CompressedKeyBytes() << OP_1 << OP_CHECKMULTISIG, 38, TxoutType::MULTISIG, false},
        {OpReturn(38), 38, TxoutType::NULLDATA, true},
        {OpReturn(39), 38, TxoutType::NULLDATA, false},
        {OpReturn(10), 10, TxoutType::NULLDATA, true},
        {OpReturn(1), std::nullopt, TxoutType::NULLDATA, false},
        {P2WSH(), 38, TxoutType::WITNESS_V0_SCRIPTHASH, true},
        {P2WPKH(), 38, TxoutType::WITNESS_V0_KEYHASH, true},
        {Taproot(), 38, TxoutType::WITNESS_V1_TAPROOT, false},
        {CScript() << OP_2 << Bytes(32, 1), 38, TxoutType::WITNESS_UNKNOWN, true},
        {ModernSigScript(key_hash, MODERN_SCRIPT_VERSION, 1), 38, TxoutType::CHECKMODERNSIG, true},
        {*ModernPolicyScript(1, std::vector<uint256>{key_hash, uint256{}}, MODERN_SCRIPT_VERSION, 2), 38,
         TxoutType::CHECKMODERNPOLICY, true},
    };
    for (const auto& c : cases) {
        // Given a value before the call so that it is never read uninitialised; the cases of the
        // other types show that the function overwrites it.
        TxoutType type{TxoutType::NONSTANDARD};
        EXPECT_EQ(IsStandardOutputScript(c.script, c.max_datacarrier, type), c.standard) << HexStr(c.script);
        EXPECT_EQ(type, c.type) << HexStr(c.script);
    }
}

TEST(PolicyMeasures, RejectUnlessIgnored)
{
    std::string reason = UNTOUCHED;
    // The return value means "reject". False says that the waiver applied, and then the reason
    // must stay as it was.
    EXPECT_FALSE(RejectUnlessIgnored(reason, "low_s", "bad-witness-", {"bad-witness-low_s"}));
    EXPECT_EQ(reason, UNTOUCHED);
    // Only the prefixed text waives a prefixed rule.
    EXPECT_TRUE(RejectUnlessIgnored(reason, "low_s", "bad-witness-", {"low_s"}));
    EXPECT_EQ(reason, "bad-witness-low_s");
    // With an empty prefix the rule's text stands alone, as the whole-transaction check uses it.
    EXPECT_TRUE(RejectUnlessIgnored(reason, "dust", "", {}));
    EXPECT_EQ(reason, "dust");
}

// One fixture per reason. Each breaks that rule alone: with the reason ignored the transaction passes
// and the out reason keeps what it held.
TEST(StandardTx, EachReasonAndItsWaiver)
{
    const MarkerFixture marker = LoadMarkerFixture();
    // The last two fields have defaults, so most entries give just a reason and an edit. Where the
    // edit is empty, a lowered limit breaks the rule instead.
    struct Case {
        std::string reason;
        std::function<void(CMutableTransaction&, kernel::MemPoolOptions&)> make;
        uint64_t block_weight{BLOCK_WEIGHT};
        uint32_t max_script_size{DEFAULT_MAX_SCRIPT_SIZE};
    };
    // The boundary entries sit one step past a limit. A block weight of 8001 leaves a transaction
    // weight of 1. A script limit of 21 is one less than the 22 bytes of the P2WPKH output. A push
    // of 1648 bytes adds three bytes of opcode and length, giving 1651 against 1650. OpReturn(39)
    // is one byte over 38.
    const std::vector<Case> cases{
        {"version", [](auto& tx, auto&) { tx.version = 4; }},
        {"version", [](auto& tx, auto&) { tx.version = 0; }},
        {"version", [](auto& tx, auto&) { tx.version = 0xffffffff; }},
        {"tx-size", [](auto&, auto&) {}, 8001},
        {"parasite-cat21", [](auto& tx, auto&) { tx.nLockTime = 21; }},
        // 1651 bytes of pushes: too long even where the maximum script size is larger.
        {"scriptsig-size", [](auto& tx, auto&) { tx.vin[0].scriptSig = CScript() << Bytes(1648, 1); }, BLOCK_WEIGHT, 5000},
        {"scriptsig-not-pushonly", [](auto& tx, auto&) { tx.vin[0].scriptSig = CScript() << OP_1 << OP_DROP; }},
        {"scriptpubkey-size", [](auto&, auto&) {}, BLOCK_WEIGHT, 21},
        {"scriptpubkey", [](auto& tx, auto&) { tx.vout.emplace_back(10000, P2PKH()); }},
        {"scriptpubkey", [](auto& tx, auto&) { tx.vout.emplace_back(10000, Taproot()); }},
        {"scriptpubkey", [](auto& tx, auto&) { tx.vout.emplace_back(10000, P2SH(CScript() << OP_1)); }},
        {"scriptpubkey", [](auto& tx, auto&) { tx.vout.emplace_back(0, OpReturn(39)); }},
        {"scriptpubkey", [](auto& tx, auto& o) { tx.vout.emplace_back(0, OpReturn(3)); o.max_datacarrier_bytes.reset(); }},
        {"scriptpubkey-unknown-witnessversion",
         [](auto& tx, auto& o) { tx.vout.emplace_back(10000, CScript() << OP_2 << Bytes(32, 1)); o.accept_unknown_witness = false; }},
        {"anchor", [](auto& tx, auto& o) { tx.vout.emplace_back(0, Anchor()); o.permit_ephemeral_anchor = false; }},
        {"dust-nonanchor", [](auto& tx, auto&) { tx.vout.emplace_back(0, P2WPKH(0x12)); }},
        {"dust-nonzero", [](auto& tx, auto& o) { tx.vout.emplace_back(24, P2WPKH(0x12)); o.permit_ephemeral_dust = true; }},
        {"dust-nonzero", [](auto& tx, auto&) { tx.vout.emplace_back(19, Anchor()); }}, // anchors skip "dust-nonanchor"
        {"tokens-olga", [](auto& tx, auto&) { tx.vout.emplace_back(10000, StampOutput(10)); }},
        {"tokens-runes", [](auto& tx, auto&) { tx.vout.emplace_back(0, CScript() << OP_RETURN << OP_13 << OP_1); }},
        {"tokens-counterparty",
         [&](auto& tx, auto&) { tx.vin[0].prevout = COutPoint{marker.txid, 3}; tx.vout.emplace_back(0, marker.script); }},
        {"dust", [](auto& tx, auto&) { tx.vout.emplace_back(0, Anchor()); tx.vout.emplace_back(0, Anchor()); }},
        {"multi-op-return", [](auto& tx, auto&) { tx.vout.emplace_back(0, OpReturn(5)); tx.vout.emplace_back(0, OpReturn(6)); }},
        {"bare-datacarrier", [](auto& tx, auto&) { tx.vout = {CTxOut{0, OpReturn(10)}}; }},
        {"bare-datacarrier", [](auto& tx, auto&) { tx.vout = {CTxOut{0, OpReturn(10)}, CTxOut{0, Anchor()}}; }},
        {"bare-anchor", [](auto& tx, auto& o) { tx.vout = {CTxOut{0, Anchor()}}; o.permit_bare_anchor = false; }},
        {"bare-anchor", [](auto& tx, auto& o) { tx.vout.clear(); o.permit_bare_anchor = false; }},
    };

    {
        // The base fixture itself passes.
        std::string reason = UNTOUCHED;
        // Without this a refusal in the table could come from the fixture and not from the entry's
        // defect.
        EXPECT_TRUE(RunStandard(SimpleTx(), kernel::MemPoolOptions{}, reason));
        EXPECT_EQ(reason, UNTOUCHED);
    }
    for (const Case& c : cases) {
        // Set inside the loop, so the previous limit returns before the next entry runs.
        const ScopedSetting max_script{g_max_script_size, c.max_script_size};
        CMutableTransaction mtx = SimpleTx();
        kernel::MemPoolOptions opts;
        // Transaction and options are new in each round, so an edit cannot leak into the next
        // entry.
        c.make(mtx, opts);
        std::string reason = UNTOUCHED;
        EXPECT_FALSE(RunStandard(mtx, opts, reason, {}, c.block_weight)) << c.reason;
        EXPECT_EQ(reason, c.reason);
        // A prefixed text does not waive an unprefixed rule.
        reason = UNTOUCHED;
        // Rules of this check have no prefix, so a waiver that carries one is a different text and
        // must have no effect.
        EXPECT_FALSE(RunStandard(mtx, opts, reason, {"bad-txns-input-" + c.reason}, c.block_weight));
        EXPECT_EQ(reason, c.reason);

        reason = UNTOUCHED;
        // Passing with this single waiver proves that the entry breaks no second rule.
        EXPECT_TRUE(RunStandard(mtx, opts, reason, {c.reason}, c.block_weight)) << c.reason;
        EXPECT_EQ(reason, UNTOUCHED) << c.reason;
    }
}

TEST(StandardTx, OrderOfRules)
{
    std::string reason;
    // Outputs are examined from the last to the first.
    CMutableTransaction mtx = SimpleTx();
    // Both outputs are refused, for different reasons: the first by its template, the last by its
    // 1651 bytes. Going from first to last would report "scriptpubkey" straight away.
    mtx.vout = {CTxOut{10000, P2PKH()}, CTxOut{10000, Filled(1651, OP_NOP)}};
    EXPECT_FALSE(RunStandard(mtx, {}, reason));
    EXPECT_EQ(reason, "scriptpubkey-size");
    // Once the size is waived the same output is checked further, and a script of OP_NOPs matches
    // no template.
    EXPECT_FALSE(RunStandard(mtx, {}, reason, {"scriptpubkey-size"}));
    EXPECT_EQ(reason, "scriptpubkey"); // the last output's template, then nothing else is reached

    // A waived rule goes on; the next failure sets the reason.
    mtx = SimpleTx();
    // Two independent defects in one transaction: the version is examined before the lock time.
    mtx.version = 4;
    mtx.nLockTime = 21;
    EXPECT_FALSE(RunStandard(mtx, {}, reason));
    EXPECT_EQ(reason, "version");
    reason = UNTOUCHED;
    EXPECT_FALSE(RunStandard(mtx, {}, reason, {"version"}));
    EXPECT_EQ(reason, "parasite-cat21");
    reason = UNTOUCHED;
    EXPECT_TRUE(RunStandard(mtx, {}, reason, {"version", "parasite-cat21"}));
    EXPECT_EQ(reason, UNTOUCHED);

    // An anchor and a dust P2WSH output: the dust P2WSH is refused first.
    mtx = SimpleTx();
    // Both outputs are dust, but the rule refused here exempts anchors, so it is the P2WSH that
    // sets the reason.
    mtx.vout = {CTxOut{0, Anchor()}, CTxOut{0, P2WSH()}};
    EXPECT_FALSE(RunStandard(mtx, {}, reason));
    EXPECT_EQ(reason, "dust-nonanchor");
    // With both waivers and dust and nonzero dust permitted, the two dust outputs are too many.
    kernel::MemPoolOptions opts;
    opts.permit_ephemeral_dust = true;
    // The single-output dust rules are satisfied now, since both values are zero. What remains is
    // the limit on how many dust outputs one transaction may have.
    EXPECT_FALSE(RunStandard(mtx, opts, reason));
    EXPECT_EQ(reason, "dust");
}

TEST(StandardTx, OutputCases)
{
    std::string reason;
    kernel::MemPoolOptions opts;
    // A lone zero-value anchor passes by default.
    CMutableTransaction mtx = SimpleTx();
    // Replaces the ordinary output, so the anchor stands alone; it counts as neither dust beyond
    // the limit nor a bare anchor that is forbidden.
    mtx.vout = {CTxOut{0, Anchor()}};
    EXPECT_TRUE(RunStandard(mtx, opts, reason));
    // A 38-byte OP_RETURN beside a spendable output passes; bare data carriers pass when permitted.
    mtx = SimpleTx();
    mtx.vout.emplace_back(0, OpReturn(38));
    EXPECT_TRUE(RunStandard(mtx, opts, reason));
    // The same carrier, now without a spendable output beside it, needs the permission set on the
    // next line.
    mtx.vout = {CTxOut{0, OpReturn(38)}};
    opts.permit_bare_datacarrier = true;
    EXPECT_TRUE(RunStandard(mtx, opts, reason));
    // Dust with a value, permitted in full.
    opts = {};
    // Two permissions are needed: the first allows a dust output at all, the second allows it to
    // have a value. With the first alone the reason is "dust-nonzero", as the table above shows.
    opts.permit_ephemeral_dust = opts.permit_ephemeral_send = true;
    mtx = SimpleTx();
    mtx.vout.emplace_back(5, P2WPKH(0x12));
    EXPECT_TRUE(RunStandard(mtx, opts, reason));
    // Token rules are off without the setting.
    opts = {};
    // One setting governs the token rules: the transaction below has both a runes output and a
    // stamp output.
    opts.reject_tokens = false;
    mtx = SimpleTx();
    mtx.vout.emplace_back(0, CScript() << OP_RETURN << OP_13 << OP_1);
    mtx.vout.emplace_back(10000, StampOutput(10));
    EXPECT_TRUE(RunStandard(mtx, opts, reason));
    // The lock time rule has a switch of its own. Token rejection is still off from the step
    // before, and both outputs are still there.
    opts.reject_parasites = false;
    mtx.nLockTime = 21;
    EXPECT_TRUE(RunStandard(mtx, opts, reason));
    // A stamp whose announced data runs past the last output carries no stamp data.
    mtx = SimpleTx();
    // After the two length bytes the 32-byte program holds 30 bytes, fewer than the 40 announced,
    // and no output follows to supply the rest.
    mtx.vout = {CTxOut{10000, P2WPKH()}, CTxOut{10000, StampOutput(40)}};
    EXPECT_TRUE(RunStandard(mtx, {}, reason));
    // The same two outputs in the other order: now a program follows the stamp and the announced
    // length can be met.
    mtx.vout = {CTxOut{10000, StampOutput(40)}, CTxOut{10000, P2WPKH()}};
    EXPECT_FALSE(RunStandard(mtx, {}, reason));
    EXPECT_EQ(reason, "tokens-olga");
    // A dust stamp output is judged by the token rule too once dust is permitted.
    opts = {};
    // Permitting dust removes the earlier objection to a zero-value stamp, so the token rule is
    // the one left to refuse it.
    opts.permit_ephemeral_dust = true;
    mtx.vout = {CTxOut{0, StampOutput(10)}, CTxOut{10000, P2WPKH()}};
    EXPECT_FALSE(RunStandard(mtx, opts, reason));
    EXPECT_EQ(reason, "tokens-olga");
}

TEST(StandardTx, TokenMarker)
{
    const MarkerFixture marker = LoadMarkerFixture();
    std::string reason;
    CMutableTransaction mtx = SimpleTx();
    // The output index here is 0 while the table of reasons uses 3: the key comes from the txid
    // alone.
    mtx.vin[0].prevout = COutPoint{marker.txid, 0};
    mtx.vout.emplace_back(0, marker.script);
    EXPECT_FALSE(RunStandard(mtx, {}, reason));
    EXPECT_EQ(reason, "tokens-counterparty");

    // Only the first input keys the stream.
    CMutableTransaction second = mtx;
    // Puts an unrelated input in front. The marker's txid is still spent, but as the second input
    // it no longer provides the key, so the data does not decode to the marker.
    second.vin.insert(second.vin.begin(), CTxIn{COutPoint{Txid::FromUint256(uint256::ONE), 0}});
    reason = UNTOUCHED;
    EXPECT_TRUE(RunStandard(second, {}, reason));
    EXPECT_EQ(reason, UNTOUCHED);
    second.vin.erase(second.vin.begin() + 1);
    second.vin.emplace_back(COutPoint{marker.txid, 0});
    EXPECT_TRUE(RunStandard(second, {}, reason));

    // The stored byte order of the txid, not its display order, is the wrong key.
    Bytes stored(marker.txid.begin(), marker.txid.end());
    // Reversing the bytes gives a txid whose stored order equals the marker's display order. A
    // check that keyed the stream with stored bytes would find the marker here, so passing shows
    // which order is used.
    std::reverse(stored.begin(), stored.end());
    uint256 reversed;
    std::copy(stored.begin(), stored.end(), reversed.begin());
    mtx.vin[0].prevout = COutPoint{Txid::FromUint256(reversed), 0};
    EXPECT_TRUE(RunStandard(mtx, {}, reason));

    // Two marked carriers under the right key: the first reached (the last output) is refused.
    mtx.vin[0].prevout = COutPoint{marker.txid, 0};
    mtx.vout.emplace_back(0, marker.script);
    EXPECT_FALSE(RunStandard(mtx, {}, reason));
    EXPECT_EQ(reason, "tokens-counterparty");
    // With the marker waived for both carriers the check continues to the count of OP_RETURN
    // outputs, where two are too many.
    EXPECT_FALSE(RunStandard(mtx, {}, reason, {"tokens-counterparty"}));
    EXPECT_EQ(reason, "multi-op-return");

    // Fewer than eight data bytes in the second operation, or no inputs: no marker test.
    CMutableTransaction short_data = SimpleTx();
    short_data.vin[0].prevout = COutPoint{marker.txid, 0};
    const Bytes raw(marker.script.begin(), marker.script.end());
    // Skips OP_RETURN and the push opcode, then takes bytes 2 to 8 of the script: seven data
    // bytes, one fewer than the marker test needs.
    short_data.vout.emplace_back(0, CScript() << OP_RETURN << Bytes(raw.begin() + 2, raw.begin() + 9));
    EXPECT_TRUE(RunStandard(short_data, {}, reason));
    CMutableTransaction no_inputs = SimpleTx();
    // Without a first input there is no txid to key the stream with, so even the real marker
    // script goes through.
    no_inputs.vin.clear();
    no_inputs.vout.emplace_back(0, marker.script);
    EXPECT_TRUE(RunStandard(no_inputs, {}, reason));
}

namespace {

struct InputCase {
    std::string reason;
    // False for failures that remain even when their exact reason is in the ignore set, such as a
    // scriptSig that does not execute.
    bool waivable;
    // Fills the transaction and its coins.
    std::function<void(CMutableTransaction&, TestCoins&, kernel::MemPoolOptions&)> make;
    uint32_t max_script_size{DEFAULT_MAX_SCRIPT_SIZE};
};

// Creates the spent coin first and uses its outpoint for the new input, so the view passed to the
// check can find it. The order of calls is the order of inputs.
void AddInput(CMutableTransaction& mtx, TestCoins& coins, const CScript& spent, const CScript& script_sig = {},
              std::vector<Bytes> witness = {})
{
    CTxIn in{coins.Add(spent), script_sig};
    in.scriptWitness.stack = std::move(witness);
    mtx.vin.push_back(std::move(in));
}

// Has no inputs yet; callers must add them, and the cases without inputs use it as it is.
CMutableTransaction Spending()
{
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vout.emplace_back(10000, P2WPKH());
    return mtx;
}

using Check = std::function<bool(const CTransaction&, const CCoinsViewCache&, const kernel::MemPoolOptions&,
                                 std::string_view, std::string&, const ignore_rejects_type&)>;

/** Each case under both prefixes: refused with the prefixed reason, and when ignored passes (if waivable). */
void RunInputCases(const std::vector<InputCase>& cases, const Check& check)
{
    // The same cases run under two prefixes, which shows that the reason is built from the
    // argument and not fixed in the check.
    for (const std::string prefix : {"bad-txns-input-", "bad-witness-"}) {
        for (const InputCase& c : cases) {
            const ScopedSetting max_script{g_max_script_size, c.max_script_size};
            CMutableTransaction mtx = Spending();
            TestCoins coins;
            kernel::MemPoolOptions opts;
            // Runs before the immutable transaction is made, since that copy does not follow later
            // edits.
            c.make(mtx, coins, opts);
            const CTransaction tx{mtx};
            std::string reason = UNTOUCHED;
            EXPECT_FALSE(check(tx, coins.view, opts, prefix, reason, {})) << prefix << c.reason;
            EXPECT_EQ(reason, prefix + c.reason);
            reason = UNTOUCHED;
            // The bare rule name lacks the prefix and so must not waive anything.
            EXPECT_FALSE(check(tx, coins.view, opts, prefix, reason, {c.reason})) << prefix << c.reason;
            EXPECT_EQ(reason, prefix + c.reason);
            reason = UNTOUCHED;
            EXPECT_EQ(check(tx, coins.view, opts, prefix, reason, {prefix + c.reason}), c.waivable) << prefix << c.reason;
            // The reason is compared only when the check still fails. After a waived pass it may
            // hold text, because "low_s" and "taproot" write theirs even when ignored.
            if (!c.waivable) {
                EXPECT_EQ(reason, prefix + c.reason);
            }
        }
    }
}

} // namespace

TEST(StandardInputs, EachReason)
{
    // Fifteen is the most signature operations a redeem script may have; the table uses sixteen
    // for the refusal.
    const CScript fifteen_sigops = Filled(15, OP_CHECKSIG);
    const std::vector<InputCase> cases{
        {"sigops-toomany-overall", true,
         [](auto& tx, auto& coins, auto& opts) {
             // Each P2PKH output counts one operation, so three inputs exceed a limit of two.
             opts.max_tx_legacy_sigops = 2;
             for (int i = 0; i < 3; ++i) AddInput(tx, coins, P2PKH());
         }},
        {"script-size", true, [](auto& tx, auto& coins, auto&) { AddInput(tx, coins, P2PKH()); }, 24},
        {"script-unknown", true, [](auto& tx, auto& coins, auto&) { AddInput(tx, coins, CScript() << OP_1); }},
        {"witness-unknown", true,
         [](auto& tx, auto& coins, auto&) { AddInput(tx, coins, CScript() << OP_2 << Bytes(32, 1)); }},
        {"scriptsig-failure", false,
         [](auto& tx, auto& coins, auto&) {
             // OP_RESERVED counts as a push for the push-only test but fails when executed. The
             // input therefore gets past that test and fails in evaluation, which cannot be
             // waived.
             AddInput(tx, coins, P2SH(CScript() << OP_1), CScript() << OP_RESERVED);
         }},
        {"scriptcheck-missing", false,
         [](auto& tx, auto& coins, auto&) { AddInput(tx, coins, P2SH(CScript() << OP_1), CScript()); }},
        // A push above 520 bytes cannot run, so the redeem-script limit shows below that.
        {"scriptcheck-size", true,
         [](auto& tx, auto& coins, auto&) {
             // The redeem script is one byte over the limit of 100, while the P2SH output that
             // commits to it has 23 bytes and passes the size rule for spent scripts.
             const CScript redeem = Filled(101, OP_NOP);
             AddInput(tx, coins, P2SH(redeem), PushOf(redeem));
         },
         100},
        {"scriptcheck-sigops", true,
         [](auto& tx, auto& coins, auto&) {
             const CScript redeem = Filled(16, OP_CHECKSIG);
             AddInput(tx, coins, P2SH(redeem), PushOf(redeem));
         }},
    };
    RunInputCases(cases, [](const CTransaction& tx, const CCoinsViewCache& view, const kernel::MemPoolOptions& opts,
                            std::string_view prefix, std::string& reason, const ignore_rejects_type& ignore) {
        return CheckStandardInputs(tx, view, opts, prefix, reason, ignore);
    });

    // At the limits.
    std::string reason;
    TestCoins coins;
    CMutableTransaction mtx = Spending();
    // Fifteen operations found in the redeem script and one in the P2PKH output make sixteen:
    // equal to the first limit below and one over the second.
    AddInput(mtx, coins, P2SH(fifteen_sigops), PushOf(fifteen_sigops));
    AddInput(mtx, coins, P2PKH());
    kernel::MemPoolOptions opts;
    opts.max_tx_legacy_sigops = 16;
    EXPECT_TRUE(CheckStandardInputs(CTransaction{mtx}, coins.view, opts, "", reason, {}));
    opts.max_tx_legacy_sigops = 15;
    EXPECT_FALSE(CheckStandardInputs(CTransaction{mtx}, coins.view, opts, "", reason, {}));
    EXPECT_EQ(reason, "sigops-toomany-overall");
}

TEST(StandardInputs, OrderAndSkips)
{
    std::string reason;
    // The sigop total first exceeds the limit at the third input; the oversized first script is not looked at.
    {
        TestCoins coins;
        CMutableTransaction mtx = Spending();
        // Exceeds the default size of 1650 and contains no signature operations, so it adds
        // nothing to the total and could be reported only by the size rule.
        AddInput(mtx, coins, Filled(2000, OP_NOP));
        AddInput(mtx, coins, P2PKH());
        AddInput(mtx, coins, P2PKH());
        kernel::MemPoolOptions opts;
        // The two P2PKH inputs bring the total to 1 and then 2, so the limit is first passed at
        // the last input. The total is judged over the whole transaction before a single script is
        // examined.
        opts.max_tx_legacy_sigops = 1;
        EXPECT_FALSE(CheckStandardInputs(CTransaction{mtx}, coins.view, opts, "bad-txns-input-", reason, {}));
        EXPECT_EQ(reason, "bad-txns-input-sigops-toomany-overall");
        // Waived, counting stops and the script rules follow.
        EXPECT_FALSE(CheckStandardInputs(CTransaction{mtx}, coins.view, opts, "bad-txns-input-", reason,
                                         {"bad-txns-input-sigops-toomany-overall"}));
        EXPECT_EQ(reason, "bad-txns-input-script-size");
        EXPECT_FALSE(CheckStandardInputs(CTransaction{mtx}, coins.view, opts, "bad-txns-input-", reason,
                                         {"bad-txns-input-sigops-toomany-overall", "bad-txns-input-script-size"}));
        EXPECT_EQ(reason, "bad-txns-input-script-unknown");
    }
    // A P2SH input whose scriptSig is not push-only is left to the transaction's own rules.
    {
        TestCoins coins;
        CMutableTransaction mtx = Spending();
        // The sixteen signature operations in the redeem script would be refused if they were
        // looked at, so passing shows that the input is skipped.
        AddInput(mtx, coins, P2SH(Filled(16, OP_CHECKSIG)), CScript() << OP_1 << OP_DROP);
        reason = UNTOUCHED;
        EXPECT_TRUE(CheckStandardInputs(CTransaction{mtx}, coins.view, {}, "bad-txns-input-", reason, {}));
        EXPECT_EQ(reason, UNTOUCHED);
    }
    // A coinbase passes without looking up a coin (there is none) and so does a transaction without inputs.
    {
        TestCoins coins;
        CMutableTransaction mtx = Spending();
        // A default COutPoint is the null one, and as the sole input it makes the transaction a
        // coinbase. The coin view is empty, so a lookup would find nothing.
        mtx.vin.emplace_back(COutPoint{}, CScript() << OP_1 << OP_1);
        mtx.vin[0].scriptWitness.stack = {Bytes(32, 0)};
        EXPECT_TRUE(CTransaction{mtx}.IsCoinBase());
        EXPECT_TRUE(CheckStandardInputs(CTransaction{mtx}, coins.view, {}, "bad-txns-input-", reason, {}));
        EXPECT_TRUE(CheckStandardWitness(CTransaction{mtx}, coins.view, "bad-witness-", reason, {}));
        EXPECT_FALSE(SpendsWitnessOrModernOutput(CTransaction{mtx}, coins.view));
        // With no inputs there is nothing to judge, and the out reason is not examined.
        EXPECT_TRUE(CheckStandardInputs(CTransaction{Spending()}, coins.view, {}, "bad-txns-input-", reason, {}));
        EXPECT_TRUE(CheckStandardWitness(CTransaction{Spending()}, coins.view, "bad-witness-", reason, {}));
    }
}

TEST(StandardWitness, EachReason)
{
    const std::vector<InputCase> cases{
        {"anchor-not-empty", true, [](auto& tx, auto& coins, auto&) { AddInput(tx, coins, Anchor(), {}, {Bytes{1}}); }},
        {"scriptsig-failure", false,
         [](auto& tx, auto& coins, auto&) {
             // The input carries a witness, otherwise it would be skipped before its scriptSig is
             // run.
             AddInput(tx, coins, P2SH(P2WPKH()), CScript() << OP_RESERVED, {LowSSig(), CompressedKeyBytes()});
         }},
        {"scriptcheck-missing", false,
         [](auto& tx, auto& coins, auto&) { AddInput(tx, coins, P2SH(P2WPKH()), CScript(), {Bytes{1}}); }},
        {"nonwitness-input", false, [](auto& tx, auto& coins, auto&) { AddInput(tx, coins, P2PKH(), {}, {Bytes{1}}); }},
        {"nonwitness-input", false,
         [](auto& tx, auto& coins, auto&) {
             // The redeem script is found and executed, but it is not a witness program, so
             // witness data has no place on this input.
             const CScript redeem = CScript() << OP_1;
             AddInput(tx, coins, P2SH(redeem), PushOf(redeem), {Bytes{1}});
         }},
        {"nonstandard", true, [](auto& tx, auto& coins, auto&) { AddInput(tx, coins, P2WSH(), {}, {Bytes{1}, Bytes{2}}); }},
        {"witness-size", true,
         [](auto& tx, auto& coins, auto&) { AddInput(tx, coins, P2WPKH(), {}, {Bytes(1700, 1)}); }},
        // 1 + (3 + 1000) + (3 + 640) = 1647 bytes is within 1650 by default; at 1646 it is not.
        {"witness-size", true,
         [](auto& tx, auto& coins, auto&) { AddInput(tx, coins, P2WSH(), {}, {Bytes(1000, 1), Bytes(640, 2)}); }, 1646},
        {"low_s", true,
         [](auto& tx, auto& coins, auto&) { AddInput(tx, coins, P2WPKH(), {}, {HighSSig(), CompressedKeyBytes()}); }},
        {"low_s", true,
         [](auto& tx, auto& coins, auto&) {
             AddInput(tx, coins, P2SH(P2WPKH()), PushOf(P2WPKH()), {HighSSig(), CompressedKeyBytes()});
         }},
        {"taproot", true, [](auto& tx, auto& coins, auto&) { AddInput(tx, coins, Taproot(), {}, {Bytes(64, 1)}); }},
    };
    // The waived P2WSH size case fails on "nonstandard" first; it needs that waiver as well.
    for (const std::string prefix : {"bad-txns-input-", "bad-witness-"}) {
        // The two stack items serialise to 1647 bytes, one more than this limit.
        const ScopedSetting max_script{g_max_script_size, 1646u};
        TestCoins coins;
        CMutableTransaction mtx = Spending();
        AddInput(mtx, coins, P2WSH(), {}, {Bytes(1000, 1), Bytes(640, 2)});
        std::string reason;
        EXPECT_FALSE(CheckStandardWitness(CTransaction{mtx}, coins.view, prefix, reason, {prefix + "nonstandard"}));
        EXPECT_EQ(reason, prefix + "witness-size");
        EXPECT_TRUE(CheckStandardWitness(CTransaction{mtx}, coins.view, prefix, reason,
                                         {prefix + "nonstandard", prefix + "witness-size"}));
        // Declared after the outer setting, so it is undone first and each restores what it found.
        // At 1647 the stack is exactly as large as allowed and passes.
        const ScopedSetting max_script_default{g_max_script_size, 1647u};
        EXPECT_TRUE(CheckStandardWitness(CTransaction{mtx}, coins.view, prefix, reason, {prefix + "nonstandard"}));
    }
    std::vector<InputCase> single_rule;
    for (const auto& c : cases) {
        // The entry with its own limit breaks two rules at once, so the single waiver that
        // RunInputCases applies would not let it pass. It is left out here; the block above covers
        // that combination.
        if (c.max_script_size == DEFAULT_MAX_SCRIPT_SIZE) single_rule.push_back(c);
    }
    RunInputCases(single_rule, [](const CTransaction& tx, const CCoinsViewCache& view, const kernel::MemPoolOptions&,
                                  std::string_view prefix, std::string& reason, const ignore_rejects_type& ignore) {
        return CheckStandardWitness(tx, view, prefix, reason, ignore);
    });
}

TEST(StandardWitness, PassingSpendsAndStickyReasons)
{
    const auto check = [](const CMutableTransaction& mtx, const TestCoins& coins, std::string& reason,
                          const ignore_rejects_type& ignore = {}) {
        return CheckStandardWitness(CTransaction{mtx}, coins.view, "bad-witness-", reason, ignore);
    };
    const uint256 key_hash = uint256::ONE;
    std::string reason;
    // All the spends below put their coins in this one view, so it must be declared before them
    // and outlive the loop that checks them.
    TestCoins coins;
    // Spends that pass: a well-encoded key-hash spend; a P2WPKH witness of another shape (0x01 hash type)
    // judged by size alone; taproot wrapped in P2SH, also by size; ML-DSA spends of any witness size.
    const CScript modern44 = ModernSigScript(key_hash, MODERN_SCRIPT_VERSION, Consensus::MlDsa44Kind::KIND_BYTE);
    const CScript modern87 = ModernSigScript(key_hash, MODERN_SCRIPT_VERSION, Consensus::MlDsa87Kind::KIND_BYTE);
    const CScript policy44 = *ModernPolicyScript(1, std::vector<uint256>{key_hash, uint256{}}, MODERN_SCRIPT_VERSION,
                                                 Consensus::MlDsa44Kind::KIND_BYTE);
    Bytes other_hash_type = LowSSig();
    // The last byte of the signature is its hash type. With 0x01 the stack is not recognised as a
    // key-hash spend, so the encoding check is skipped and its size decides.
    other_hash_type.back() = 0x01;
    // The lambda is called on the spot: it builds the list and, as a side effect, fills the coin
    // view.
    const std::vector<std::pair<CMutableTransaction, const char*>> passing = [&] {
        std::vector<std::pair<CMutableTransaction, const char*>> v;
        const auto one = [&](const CScript& spent, const CScript& sig, std::vector<Bytes> witness, const char* name) {
            CMutableTransaction mtx = Spending();
            AddInput(mtx, coins, spent, sig, std::move(witness));
            v.emplace_back(mtx, name);
        };
        one(P2WPKH(), {}, {LowSSig(), CompressedKeyBytes()}, "key-hash");
        one(P2WPKH(), {}, {other_hash_type, CompressedKeyBytes()}, "other hash type");
        one(P2SH(Taproot()), PushOf(Taproot()), {Bytes(64, 1)}, "wrapped taproot");
        // 6000 + 1312 bytes are far beyond 1650, so this passes only because the size rule does
        // not apply to these spends.
        one(modern44, {}, {Bytes(6000, 1), Bytes(1312, 2)}, "ML-DSA-44");
        one(modern87, {}, {Bytes(9000, 1)}, "ML-DSA-87");
        one(policy44, {}, {Bytes(3000, 1), Bytes(3000, 2), Bytes(3000, 3)}, "ML-DSA-44 policy");
        one(P2SH(modern44), PushOf(modern44), {Bytes(5000, 1)}, "wrapped ML-DSA-44");
        one(P2PKH(), {}, {}, "no witness");
        return v;
    }();
    for (const auto& [mtx, name] : passing) {
        // Preset again for each spend, so text written by one cannot hide behind the next.
        reason = UNTOUCHED;
        EXPECT_TRUE(check(mtx, coins, reason)) << name;
        EXPECT_EQ(reason, UNTOUCHED) << name;
    }
    // A waived "low_s" or "taproot" passes but leaves its text in the out reason.
    CMutableTransaction mtx = Spending();
    // The two inputs break different rules, in this order. Both waived rules write their text, so
    // the later one, "taproot", is what remains.
    AddInput(mtx, coins, P2WPKH(), {}, {HighSSig(), CompressedKeyBytes()});
    AddInput(mtx, coins, Taproot(), {}, {Bytes(64, 1)});
    reason = UNTOUCHED;
    EXPECT_TRUE(check(mtx, coins, reason, {"bad-witness-low_s", "bad-witness-taproot"}));
    EXPECT_EQ(reason, "bad-witness-taproot");
    EXPECT_FALSE(check(mtx, coins, reason, {"bad-witness-low_s"}));
    EXPECT_EQ(reason, "bad-witness-taproot");
    // An input without witness data is not looked at, whatever it spends.
    mtx = Spending();
    // With witness data these two inputs would be refused, as "nonwitness-input" and
    // "anchor-not-empty". Without it they are skipped, and the third input is judged normally.
    AddInput(mtx, coins, P2PKH());
    AddInput(mtx, coins, Anchor());
    AddInput(mtx, coins, P2WPKH(), {}, {LowSSig(), CompressedKeyBytes()});
    reason = UNTOUCHED;
    EXPECT_TRUE(check(mtx, coins, reason));
    EXPECT_EQ(reason, UNTOUCHED);
}

TEST(StandardWitness, SpendKinds)
{
    const uint256 key_hash = uint256::ONE;
    // A key-hash spend is recognised by its stack, a signature and a compressed key, so the same
    // script has a kind with one stack and none with another. The ML-DSA kinds follow from the
    // script alone, even with an empty stack.
    CScriptWitness key_hash_stack, other_stack, empty_stack;
    key_hash_stack.stack = {LowSSig(), CompressedKeyBytes()};
    other_stack.stack = {Bytes(64, 1)};
    const struct {
        const char* name;
        CScript script;
        // A reference, so the three stacks above must outlive the table.
        const CScriptWitness& witness;
        bool wrapped;
        // Empty when the spend gets no special treatment. That holds for taproot inside P2SH too,
        // because version 1 programs have taproot rules only when spent directly.
        std::optional<WitnessSpendKind> kind;
    } cases[] = {
        {"P2WPKH key-hash stack", P2WPKH(), key_hash_stack, false, WitnessSpendKind::KeyHash},
        {"P2WPKH key-hash stack wrapped", P2WPKH(), key_hash_stack, true, WitnessSpendKind::KeyHash},
        {"P2WPKH other stack", P2WPKH(), other_stack, false, std::nullopt},
        {"P2WPKH empty", P2WPKH(), empty_stack, false, std::nullopt},
        {"taproot", Taproot(), other_stack, false, WitnessSpendKind::TaprootKeyPath},
        {"taproot wrapped", Taproot(), other_stack, true, std::nullopt},
        {"P2WSH", P2WSH(), key_hash_stack, false, std::nullopt},
        {"anchor", Anchor(), other_stack, false, std::nullopt},
        {"v1 20 bytes", CScript() << OP_1 << Bytes(20, 1), key_hash_stack, false, std::nullopt},
        {"v2", CScript() << OP_2 << Bytes(32, 1), other_stack, false, std::nullopt},
        {"ML-DSA-44", ModernSigScript(key_hash, MODERN_SCRIPT_VERSION, 1), other_stack, false, WitnessSpendKind::MlDsa44},
        {"ML-DSA-87 wrapped", ModernSigScript(key_hash, MODERN_SCRIPT_VERSION, 2), other_stack, true, WitnessSpendKind::MlDsa87},
        {"ML-DSA-87 policy", *ModernPolicyScript(2, std::vector<uint256>{key_hash, uint256{}}, MODERN_SCRIPT_VERSION, 2),
         empty_stack, false, WitnessSpendKind::MlDsa87},
        {"unknown modern kind", ModernSigScript(key_hash, MODERN_SCRIPT_VERSION, 3), other_stack, false, std::nullopt},
        {"unknown modern version", ModernSigScript(key_hash, 2, 1), other_stack, false, std::nullopt},
        {"P2PKH", P2PKH(), key_hash_stack, false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(GetWitnessSpendKind(c.script, c.witness, c.wrapped), c.kind) << c.name;

    CTxIn in;
    in.scriptWitness.stack = {LowSSig(), CompressedKeyBytes()};
    std::string reason = UNTOUCHED;
    EXPECT_TRUE(CheckWitnessSpendKind(WitnessSpendKind::KeyHash, in, false, "p-", reason, {}));
    // For the ML-DSA kinds the witness is not examined here, so the key-hash stack still set on
    // this input does no harm.
    EXPECT_TRUE(CheckWitnessSpendKind(WitnessSpendKind::MlDsa44, in, false, "p-", reason, {}));
    EXPECT_TRUE(CheckWitnessSpendKind(WitnessSpendKind::MlDsa87, in, true, "p-", reason, {}));
    EXPECT_EQ(reason, UNTOUCHED);
    // The value 4 is none of the kinds used above. It is refused, not let through by default.
    EXPECT_FALSE(CheckWitnessSpendKind(static_cast<WitnessSpendKind>(4), in, false, "p-", reason, {}));
    EXPECT_FALSE(CheckWitnessSpendKind(WitnessSpendKind::TaprootKeyPath, in, false, "p-", reason, {}));
    EXPECT_EQ(reason, "p-taproot");
    // The encoding check: DER, low S, and the unified bit allowed in the hash type.
    const struct {
        // In DER the second byte is the length of what follows, without the hash type at the end.
        // Both short signatures have 9 bytes, so 9 - 3 = 6 is right and 7 is not.
        Bytes sig;
        bool ok;
    } sigs[] = {
        {LowSSig(), true},
        {HighSSig(), false},
        {Bytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x01}, true},
        {Bytes{0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x21}, false}, // bad length
    };
    for (const auto& s : sigs) {
        in.scriptWitness.stack = {s.sig, CompressedKeyBytes()};
        reason = UNTOUCHED;
        // The kind is passed in directly, so the encoding check runs even on stacks that would not
        // be recognised as key-hash spends.
        EXPECT_EQ(CheckWitnessSpendKind(WitnessSpendKind::KeyHash, in, false, "p-", reason, {}), s.ok) << HexStr(s.sig);
        EXPECT_EQ(reason, s.ok ? UNTOUCHED : "p-low_s");
    }
}

TEST(StandardWitness, SpendsWitnessOrModernOutput)
{
    const CScript modern = ModernSigScript(uint256::ONE, MODERN_SCRIPT_VERSION, 1);
    // The anchor counts as a witness output only when wrapped, and the modern script only when
    // bare. If the scriptSig fails or leaves nothing on the stack there is no redeem script to
    // judge, and the answer is false.
    const struct {
        const char* name;
        CScript spent;
        CScript script_sig;
        bool answer;
    } cases[] = {
        {"P2WPKH", P2WPKH(), {}, true},
        {"P2WSH", P2WSH(), {}, true},
        {"taproot", Taproot(), {}, true},
        {"anchor", Anchor(), {}, false},
        {"modern", modern, {}, true},
        {"P2PKH", P2PKH(), {}, false},
        {"P2SH wrapping P2WPKH", P2SH(P2WPKH()), PushOf(P2WPKH()), true},
        {"P2SH wrapping the anchor program", P2SH(Anchor()), PushOf(Anchor()), true},
        {"P2SH wrapping modern", P2SH(modern), PushOf(modern), false},
        {"P2SH failing scriptSig", P2SH(P2WPKH()), CScript() << OP_RESERVED, false},
        {"P2SH empty scriptSig", P2SH(P2WPKH()), CScript(), false},
    };
    for (const auto& c : cases) {
        TestCoins coins;
        CMutableTransaction mtx = Spending();
        // A plain P2PKH input comes first and does not qualify, so a true answer proves that the
        // search goes on to later inputs.
        AddInput(mtx, coins, P2PKH());
        AddInput(mtx, coins, c.spent, c.script_sig);
        EXPECT_EQ(SpendsWitnessOrModernOutput(CTransaction{mtx}, coins.view), c.answer) << c.name;
    }
}

TEST(StandardTx, MaxScriptSizeTakesTheWholeUnsignedRange)
{
    // The largest 32-bit value: arithmetic that added to the limit in that width would wrap round
    // to a small number and refuse the spend below.
    const ScopedSetting max_script{g_max_script_size, uint32_t{4294967295}};
    std::string reason;
    // Witness stacks and output scripts are bounded only by their other rules...
    TestCoins coins;
    CMutableTransaction mtx = Spending();
    // One item of 100,000 bytes is no signature and key, so the size rule is the one that applies
    // to it.
    AddInput(mtx, coins, P2WPKH(), {}, {Bytes(100000, 1)});
    EXPECT_TRUE(CheckStandardWitness(CTransaction{mtx}, coins.view, "bad-witness-", reason, {}));
    // ...while scriptSigs stay within 1650 bytes.
    mtx = SimpleTx();
    // 1648 bytes plus three for the push opcode and length make 1651, one too many. The push of
    // 1647 further down reaches 1650 exactly and passes.
    mtx.vin[0].scriptSig = CScript() << Bytes(1648, 1);
    EXPECT_FALSE(RunStandard(mtx, {}, reason));
    EXPECT_EQ(reason, "scriptsig-size");
    mtx.vin[0].scriptSig = CScript() << Bytes(1647, 1);
    EXPECT_TRUE(RunStandard(mtx, {}, reason));
}

} // namespace policy_tests
