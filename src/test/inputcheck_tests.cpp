/*
 * Tests the checking of a transaction's input scripts and the two caches that let repeated work be
 * skipped. The first tests take ValidationCache alone: its sizing log lines and the salted keys of
 * the script execution cache. The rest share a fixture that puts three funding outputs into a
 * coins view, signs spends of them and hands these to CheckInputScripts or CScriptCheck. A second
 * coins view stays empty, so a check that succeeds against it cannot have needed a coin. Outcomes
 * are read from the return value, the validation state, the precomputed data and the caches; some
 * tests rely on an earlier call in the same body having filled a cache.
 */
#include <coins.h>
#include <consensus/validation.h>
#include <key.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <script/inputcheck.h>
#include <script/script_error.h>
#include <script/sighash.h>
#include <uint256.h>
#include <util/check.h>

#include <test/util/check_failure.h>
#include <test/util/logcapture.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace inputcheck_tests {

namespace {

// Capturing starts when the fixture is built, before the test body runs, so the lines logged by a
// ValidationCache constructor are caught.
class ValidationCacheLogTest : public ::testing::Test
{
protected:
    LogCapture m_log;
    // Refers into m_log, so it has to be declared after it: members are initialised in declaration
    // order.
    std::vector<std::string>& lines{m_log.lines};
};

// Fills the 32 bytes with consecutive values, so two fills give ids that differ in each byte: fill
// 1 gives 1 to 32, fill 2 gives 2 to 33. The cast wraps values past 255.
Wtxid MakeWtxid(unsigned char fill)
{
    uint256 u;
    for (unsigned i = 0; i < 32; ++i) u.data()[i] = static_cast<unsigned char>(fill + i);
    return Wtxid::FromUint256(u);
}

} // namespace

// The constructor takes the script execution size first, yet the signature cache is logged first.
// The last case has unequal sizes, so swapped arguments or swapped lines would show. An element
// takes 32 bytes: 5 MiB / 32 = 163840 and 512 KiB / 32 = 16384. Sizes are printed in whole MiB,
// which is why 512 KiB reads as 0 MiB.
TEST_F(ValidationCacheLogTest, SizingLinesSignatureCacheFirst)
{
    struct Case {
        size_t script_bytes;
        size_t sig_bytes;
        std::string sig_line;
        std::string script_line;
    };
    const Case cases[] = {
        {size_t{16} << 20, size_t{16} << 20,
         "Using 16 MiB out of 16 MiB requested for signature cache, able to store 524288 elements\n",
         "Using 16 MiB out of 16 MiB requested for script execution cache, able to store 524288 elements\n"},
        // -maxsigcachesize=0: both caches fall back to two entries.
        {0, 0,
         "Using 0 MiB out of 0 MiB requested for signature cache, able to store 2 elements\n",
         "Using 0 MiB out of 0 MiB requested for script execution cache, able to store 2 elements\n"},
        {size_t{1} << 19, size_t{5} << 20,
         "Using 5 MiB out of 5 MiB requested for signature cache, able to store 163840 elements\n",
         "Using 0 MiB out of 0 MiB requested for script execution cache, able to store 16384 elements\n"},
    };
    for (const auto& c : cases) {
        // The capture keeps growing over the cases, so it is emptied before the constructor logs;
        // otherwise the count of two and the indexes below would be wrong from the second case on.
        lines.clear();
        ValidationCache cache{c.script_bytes, c.sig_bytes};
        // Fatal on purpose: the next statements index both lines.
        ASSERT_EQ(lines.size(), 2u);
        // A substring search, so anything the logger puts around the message does not matter.
        EXPECT_NE(lines[0].find(c.sig_line), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find(c.script_line), std::string::npos) << lines[1];
    }
}

TEST(ValidationCache, ScriptExecutionKeys)
{
    // Both caches have the same sizes, so a difference between their keys for equal input can only
    // come from the caches themselves.
    ValidationCache a{1 << 16, 1 << 16}, b{1 << 16, 1 << 16};
    const Wtxid w1 = MakeWtxid(1), w2 = MakeWtxid(2);
    EXPECT_EQ(a.ScriptExecutionCacheKey(w1, 0x7fffdf), a.ScriptExecutionCacheKey(w1, 0x7fffdf));
    EXPECT_NE(a.ScriptExecutionCacheKey(w1, 0x7fffdf), b.ScriptExecutionCacheKey(w1, 0x7fffdf)); // salted per cache
    std::set<uint256> keys;
    for (const Wtxid& w : {w1, w2}) {
        // The values 1, 0x100, 0x10000 and 0x1000000 set one bit in each of the four bytes of the
        // flags. If a byte were left out of the key, its value would collide with the key for 0.
        // Two ids times seven flag values give 14 distinct keys.
        for (uint32_t flags : {0u, 1u, 0x100u, 0x10000u, 0x1000000u, 0x6e1e15u, 0x7fffdfu}) {
            keys.insert(a.ScriptExecutionCacheKey(w, flags));
        }
    }
    EXPECT_EQ(keys.size(), 14u); // every flag byte and the wtxid enter the key

    // Keys go straight into the script execution cache.
    const uint256 k = a.ScriptExecutionCacheKey(w1, 0x6e1e15);
    // Looked up before the insert as well, so that the hit below can be put down to Insert.
    EXPECT_FALSE(a.m_script_execution_cache.Contains(k, false));
    a.m_script_execution_cache.Insert(k);
    EXPECT_TRUE(a.m_script_execution_cache.Contains(k, false));
    // The same wtxid under other flags stays unknown: a stored success counts just for the flags
    // it was verified with.
    EXPECT_FALSE(a.m_script_execution_cache.Contains(a.ScriptExecutionCacheKey(w1, 0x7fffdf), false));
}

namespace {

using Bytes = std::vector<unsigned char>;

// The base set of flags for the tests below. It includes the hard-fork bit because Spend signs
// with the unified digest, and without that bit those signatures do not verify.
constexpr uint32_t CONSENSUS_FLAGS = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT | SCRIPT_VERIFY_HARDFORK;

/** Coins of one funding transaction (a unified key-hash output, a key-hash output, an output that
 *  always fails), spends of them signed with a real key, and the caches they are checked with. */
class InputScriptsTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite. SetUp and Spend derive a public key and sign,
    // which need the elliptic curve context to be there.
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    // Each value is used both as an index into funding_outputs and as the output number in the
    // outpoint, so the order here must match the list built in SetUp.
    enum Kind : uint32_t { WITNESS_KEYHASH = 0, LEGACY_KEYHASH = 1, ALWAYS_FALSE = 2 };

    CKey key;
    Txid funding;
    std::vector<CTxOut> funding_outputs;
    // Declared before the two caches that take its address, so it is built before them and
    // destroyed after them.
    CCoinsView empty_view;
    CCoinsViewCache coins{&empty_view};
    // No test adds a coin here. Passing it to a check shows whether coins are looked up at all.
    CCoinsViewCache no_coins{&empty_view};
    // GoogleTest builds a new fixture object for each test, so each one starts with empty caches.
    ValidationCache vcache{1 << 16, 1 << 16};

    void SetUp() override
    {
        key.SetSecret(Bytes(32, 0x5c), true);
        ASSERT_TRUE(key.IsValid());
        uint256 h;
        h.data()[0] = 0xf0;
        h.data()[31] = 0x0f;
        // No transaction with this id is ever built; the coins are added directly and the spends
        // just refer to it.
        funding = Txid::FromUint256(h);
        const CPubKey pub = key.GetPubKey();
        const CKeyID id = pub.GetID();
        // In the order of Kind: a version 0 witness program with the key hash, the classic
        // key-hash script, and a lone OP_0. The last pushes an empty value, which counts as false,
        // so it fails whatever the spending input supplies.
        funding_outputs = {CTxOut{10000, CScript() << OP_0 << Bytes(id.begin(), id.end())},
                           CTxOut{20000, CScript() << OP_DUP << OP_HASH160 << Bytes(id.begin(), id.end()) << OP_EQUALVERIFY << OP_CHECKSIG},
                           CTxOut{30000, CScript() << OP_0}};
        for (uint32_t i = 0; i < funding_outputs.size(); ++i) {
            coins.AddCoin(COutPoint{funding, i}, Coin{funding_outputs[i], 1, false}, false);
        }
    }

    /** A transaction spending the funding outputs named, in that order, each signed where it can be. */
    CTransaction Spend(const std::vector<Kind>& kinds) const
    {
        CMutableTransaction mtx;
        std::vector<CTxOut> spent;
        // A kind named twice yields two inputs with the same outpoint. The script checks do not
        // object to that, and one test uses it to tell two failing inputs apart.
        for (Kind k : kinds) {
            mtx.vin.emplace_back(funding, static_cast<uint32_t>(k));
            spent.push_back(funding_outputs[k]);
        }
        mtx.vout.emplace_back(5000, CScript() << OP_1);
        PrecomputedTransactionData data;
        // The outputs must be complete by now, since the digests cover them. The inputs carry no
        // witness yet and so would not ask for the digests themselves; passing true prepares them
        // regardless. The spent outputs must be in input order.
        data.Init(mtx, std::move(spent), true);
        const CPubKey pub = key.GetPubKey();
        for (unsigned int i = 0; i < kinds.size(); ++i) {
            // Such an input keeps an empty scriptSig and witness, as no signature could make it
            // pass.
            if (kinds[i] == ALWAYS_FALSE) continue;
            const SigVersion sv = kinds[i] == WITNESS_KEYHASH ? SigVersion::WITNESS_V0 : SigVersion::BASE;
            uint256 hash;
            // The hash type given here must equal the byte appended to the signature below,
            // because the checker takes it from there to recompute the digest. EXPECT is used
            // since the fatal ASSERT macros need a function returning void.
            EXPECT_TRUE(SignatureHashUnified(hash, CScript(), mtx, i, 0x21, sv, data, nullptr, MissingDataBehavior::ABORT));
            Bytes sig;
            EXPECT_TRUE(key.Sign(hash, sig));
            sig.push_back(0x21);
            // Both forms carry the signature and then the public key; a witness spend has them on
            // the witness stack and leaves scriptSig empty, a legacy spend pushes them in
            // scriptSig.
            if (kinds[i] == WITNESS_KEYHASH) {
                mtx.vin[i].scriptWitness.stack = {sig, Bytes(pub.begin(), pub.end())};
            } else {
                mtx.vin[i].scriptSig = CScript() << sig << Bytes(pub.begin(), pub.end());
            }
        }
        return CTransaction{mtx};
    }

    // Builds the expected debug message for an input. The number after the colon is the spent
    // output, not the input: for Spend({LEGACY_KEYHASH, ALWAYS_FALSE}) and input 1 the text starts
    // with "input 1 of" and ends in ":2". It holds for transactions made by Spend, as it names the
    // one funding id.
    std::string DebugText(const CTransaction& tx, unsigned int n_in) const
    {
        return "input " + std::to_string(n_in) + " of " + tx.GetHash().ToString() + " (wtxid " + tx.GetWitnessHash().ToString() +
               "), spending " + funding.ToString() + ":" + std::to_string(tx.vin[n_in].prevout.n);
    }
};

} // namespace

// The first call verifies against real coins and fills both caches. The later calls get the empty
// view, so they depend on that first call and on the flags being the same.
TEST_F(InputScriptsTest, ValidSpendsPassAndAreRemembered)
{
    const CTransaction tx = Spend({WITNESS_KEYHASH, LEGACY_KEYHASH});
    PrecomputedTransactionData txdata;
    TxValidationState state;
    ASSERT_TRUE(CheckInputScripts(tx, state, coins, CONSENSUS_FLAGS, /*sig_store=*/true, /*full_store=*/true, txdata, vcache));
    EXPECT_TRUE(state.IsValid());
    EXPECT_TRUE(txdata.m_taproot_ready); // forced by the hard-fork flag
    EXPECT_EQ(txdata.m_spent_outputs.size(), 2u);
    const uint256 key_for_flags = vcache.ScriptExecutionCacheKey(tx.GetWitnessHash(), CONSENSUS_FLAGS);
    EXPECT_TRUE(vcache.m_script_execution_cache.Contains(key_for_flags, false));

    // The legacy input's ECDSA signature went into the signature cache; the witness key-hash check is never cached.
    uint256 hash;
    // Rebuilds the digest the checker used for input 1, from the data that CheckInputScripts
    // filled in. The cache entry is derived from the digest, so any other argument here would look
    // up a different entry.
    ASSERT_TRUE(SignatureHashUnified(hash, CScript(), tx, 1, 0x21, SigVersion::BASE, txdata, nullptr, MissingDataBehavior::ABORT));
    CScript::const_iterator pc = tx.vin[1].scriptSig.begin();
    opcodetype op;
    Bytes sig;
    // The first push of scriptSig is the signature with its hash type byte. The cache entry is
    // made from the signature without that last byte, hence the size() - 1 below.
    ASSERT_TRUE(ReadScriptOp(pc, tx.vin[1].scriptSig.end(), op, &sig));
    uint256 entry;
    vcache.m_signature_cache.EcdsaEntry(entry, hash, std::span<const unsigned char>{sig}.first(sig.size() - 1), key.GetPubKey());
    EXPECT_TRUE(vcache.m_signature_cache.Lookup(entry, false));

    // Same transaction, same flags: answered by the cache without looking at a single coin.
    PrecomputedTransactionData fresh;
    TxValidationState state2;
    EXPECT_TRUE(CheckInputScripts(tx, state2, no_coins, CONSENSUS_FLAGS, false, true, fresh, vcache));
    EXPECT_FALSE(fresh.m_spent_outputs_ready);
    // A hit without full_store frees the slot but leaves the entry findable.
    EXPECT_TRUE(CheckInputScripts(tx, state2, no_coins, CONSENSUS_FLAGS, false, false, fresh, vcache));
    EXPECT_TRUE(vcache.m_script_execution_cache.Contains(key_for_flags, false));

    // Other flags verify again: with no coins to look at, the missing coin stops the check.
    ChecksThrow guard;
    try {
        CheckInputScripts(tx, state2, no_coins, CONSENSUS_FLAGS | SCRIPT_VERIFY_LOW_S_SIGNATURES, false, true, fresh, vcache);
        ADD_FAILURE() << "verified from the cache under other flags";
    } catch (const NonFatalCheckError& e) {
        // Matching the text makes sure it was the coin lookup that stopped the call and not some
        // other check.
        EXPECT_NE(std::string(e.what()).find("!coin.IsSpent()"), std::string::npos) << e.what();
    }
}

// A successful check without full_store leaves no entry behind. The fixture's cache starts empty,
// so the lookup depends on this call alone.
TEST_F(InputScriptsTest, NothingRememberedWithoutFullStore)
{
    const CTransaction tx = Spend({WITNESS_KEYHASH});
    PrecomputedTransactionData txdata;
    TxValidationState state;
    ASSERT_TRUE(CheckInputScripts(tx, state, coins, CONSENSUS_FLAGS, false, false, txdata, vcache));
    EXPECT_FALSE(vcache.m_script_execution_cache.Contains(vcache.ScriptExecutionCacheKey(tx.GetWitnessHash(), CONSENSUS_FLAGS), false));
}

// The script error is the same in all rows; the flags decide whether it is reported as a consensus
// or a policy failure. The rows with a policy flag added, such as SCRIPT_VERIFY_LOW_S_SIGNATURES,
// expect the non-standard result, although that rule is not the one that failed.
TEST_F(InputScriptsTest, RejectReasonsFollowTheFlags)
{
    struct Case {
        uint32_t flags;
        TxValidationResult result;
        const char* reason;
        // Input 0 carries a signature over the unified digest. With the hard-fork bit it passes
        // and input 1 is the first to fail; without the bit input 0 fails already.
        unsigned int failing_input; // without the hard fork the ECDSA input fails too
    };
    const uint32_t HF = SCRIPT_VERIFY_HARDFORK;
    const std::vector<Case> cases{
        {SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS, TxValidationResult::TX_CONSENSUS, "mandatory-script-verify-flag-failed (%s)", 0},
        {SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | HF, TxValidationResult::TX_CONSENSUS, "mandatory-script-verify-flag-failed (%s)", 1},
        {CONSENSUS_FLAGS, TxValidationResult::TX_CONSENSUS, "mandatory-script-verify-flag-failed (%s)", 1},
        {SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_LOW_S_SIGNATURES, TxValidationResult::TX_NOT_STANDARD,
         "mempool-script-verify-flag-failed (%s)", 0},
        {SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_LOW_S_SIGNATURES | HF, TxValidationResult::TX_NOT_STANDARD,
         "mempool-script-verify-flag-failed (%s)", 1},
        {CONSENSUS_FLAGS | SCRIPT_VERIFY_RESTRICT_DATA, TxValidationResult::TX_NOT_STANDARD, "mempool-script-verify-flag-failed (%s)", 1},
        {0x6e1e15, TxValidationResult::TX_NOT_STANDARD, "mempool-script-verify-flag-failed (%s)", 1},
    };
    const std::string eval_false = ScriptErrorText(SCRIPT_ERR_EVAL_FALSE);
    for (const Case& c : cases) {
        // The failing input is checked after a passing one; the first failure ends the check.
        const CTransaction tx = Spend({LEGACY_KEYHASH, ALWAYS_FALSE, ALWAYS_FALSE});
        PrecomputedTransactionData txdata;
        TxValidationState state;
        // Both store arguments are true, so the missing cache entry checked below is due to the
        // failure and not to storing being off.
        EXPECT_FALSE(CheckInputScripts(tx, state, coins, c.flags, true, true, txdata, vcache));
        EXPECT_TRUE(state.IsInvalid());
        EXPECT_EQ(state.GetResult(), c.result) << c.flags;
        std::string reason = c.reason;
        reason.replace(reason.find("%s"), 2, eval_false);
        EXPECT_EQ(state.GetRejectReason(), reason);
        // Inputs 1 and 2 spend the same failing output, so the input number alone tells them
        // apart. Expecting 1 shows that the check stopped at the first failure.
        EXPECT_EQ(state.GetDebugMessage(), DebugText(tx, c.failing_input));
        EXPECT_FALSE(vcache.m_script_execution_cache.Contains(vcache.ScriptExecutionCacheKey(tx.GetWitnessHash(), c.flags), false));
    }
}

TEST_F(InputScriptsTest, EachFlagBitDecidesTheRejectReasonAlone)
{
    // The fourteen rules whose failure only makes a transaction non-standard; every other bit,
    // including the undefined ones above the hard-fork bit, leaves a failure a consensus one.
    const std::set<uint32_t> policy_only{
        SCRIPT_VERIFY_STRICT_ENCODING, SCRIPT_VERIFY_LOW_S_SIGNATURES, SCRIPT_VERIFY_MINIMAL_PUSHES,
        SCRIPT_VERIFY_REJECT_RESERVED_NOPS, SCRIPT_VERIFY_CLEAN_STACK, SCRIPT_VERIFY_REJECT_RESERVED_WITNESS_VERSIONS,
        SCRIPT_VERIFY_MINIMAL_IF, SCRIPT_VERIFY_EMPTY_FAILED_SIGS, SCRIPT_VERIFY_WITNESS_COMPRESSED_KEYS,
        SCRIPT_VERIFY_FIXED_SCRIPTCODE, SCRIPT_VERIFY_REJECT_RESERVED_TAPROOT_VERSIONS, SCRIPT_VERIFY_REJECT_OP_SUCCESS,
        SCRIPT_VERIFY_REJECT_RESERVED_PUBKEY_VERSIONS, SCRIPT_VERIFY_RESTRICT_DATA};
    // Catches two of the names sharing one bit, which would shrink the set.
    ASSERT_EQ(policy_only.size(), 14u);
    const std::string eval_false = ScriptErrorText(SCRIPT_ERR_EVAL_FALSE);
    const CTransaction tx = Spend({LEGACY_KEYHASH, ALWAYS_FALSE});
    // Adds one bit at a time to the consensus flags. A bit that is already among them changes
    // nothing, and the expected result is then a consensus failure, as none of them is in
    // policy_only.
    for (int bit = 0; bit < 32; ++bit) {
        const uint32_t extra = uint32_t{1} << bit;
        const bool policy = policy_only.count(extra) > 0;
        PrecomputedTransactionData txdata;
        TxValidationState state;
        EXPECT_FALSE(CheckInputScripts(tx, state, coins, CONSENSUS_FLAGS | extra, false, false, txdata, vcache)) << bit;
        EXPECT_EQ(state.GetResult(), policy ? TxValidationResult::TX_NOT_STANDARD : TxValidationResult::TX_CONSENSUS) << bit;
        EXPECT_EQ(state.GetRejectReason(),
                  (policy ? "mempool-script-verify-flag-failed (" : "mandatory-script-verify-flag-failed (") + eval_false + ")")
            << bit;
        // Naming input 1 in each round also shows that the signed input 0 still passes with the
        // extra bit; if it did not, the message would name input 0.
        EXPECT_EQ(state.GetDebugMessage(), DebugText(tx, 1)) << bit;
    }
}

// With a vector passed, true means that the checks were queued, not that they passed. That is why
// the call for the bad transaction also succeeds and the shared state stays valid.
TEST_F(InputScriptsTest, CollectedChecksDecideLater)
{
    const CTransaction bad = Spend({WITNESS_KEYHASH, ALWAYS_FALSE});
    const CTransaction good = Spend({LEGACY_KEYHASH});
    // Declared before the vector of checks, so the data is still alive whenever a queued check
    // runs.
    PrecomputedTransactionData bad_data, good_data;
    TxValidationState state;
    std::vector<CScriptCheck> checks;
    EXPECT_TRUE(CheckInputScripts(good, state, coins, CONSENSUS_FLAGS, false, true, good_data, vcache, &checks));
    EXPECT_TRUE(CheckInputScripts(bad, state, coins, CONSENSUS_FLAGS, false, true, bad_data, vcache, &checks));
    EXPECT_TRUE(state.IsValid());
    // One check from the good transaction and two from the bad one, in call order and then input
    // order. So checks[2] is the ALWAYS_FALSE input.
    ASSERT_EQ(checks.size(), 3u);
    // The caller owns the outcome: nothing enters the execution cache.
    EXPECT_FALSE(vcache.m_script_execution_cache.Contains(vcache.ScriptExecutionCacheKey(good.GetWitnessHash(), CONSENSUS_FLAGS), false));
    // An empty result means the script passed; a failure carries the script error and the debug
    // text.
    EXPECT_FALSE(checks[0]().has_value());
    EXPECT_FALSE(checks[1]().has_value());
    const auto failure = checks[2]();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->first, SCRIPT_ERR_EVAL_FALSE);
    EXPECT_EQ(failure->second, DebugText(bad, 1));
    // Checks move; the moved-to check runs the same way.
    CScriptCheck moved = std::move(checks[2]);
    EXPECT_EQ(moved()->first, SCRIPT_ERR_EVAL_FALSE);
}

TEST_F(InputScriptsTest, CachedTransactionCollectsNoChecks)
{
    // A block holding a transaction already verified on mempool entry: the cache answers even when
    // the caller asks for the checks to be collected, so nothing is queued and no coin is read.
    const CTransaction tx = Spend({WITNESS_KEYHASH, LEGACY_KEYHASH});
    PrecomputedTransactionData txdata;
    TxValidationState state;
    ASSERT_TRUE(CheckInputScripts(tx, state, coins, CONSENSUS_FLAGS, true, true, txdata, vcache));
    // This local hides the fixture's signing key of the same name for the rest of the test.
    const uint256 key = vcache.ScriptExecutionCacheKey(tx.GetWitnessHash(), CONSENSUS_FLAGS);

    // The round with full_store false comes last because its hit frees the slot. Nothing is
    // inserted afterwards within the loop, so the entry is still found.
    for (const bool full_store : {true, false}) {
        PrecomputedTransactionData fresh;
        std::vector<CScriptCheck> checks;
        EXPECT_TRUE(CheckInputScripts(tx, state, no_coins, CONSENSUS_FLAGS, false, full_store, fresh, vcache, &checks));
        EXPECT_TRUE(checks.empty()) << full_store;
        EXPECT_FALSE(fresh.m_spent_outputs_ready) << full_store;
        EXPECT_TRUE(vcache.m_script_execution_cache.Contains(key, false)) << full_store;
    }
    // Under other flags the same call collects one check per input.
    PrecomputedTransactionData other;
    std::vector<CScriptCheck> checks;
    // The added flag gives another cache key, so the stored success does not apply and the real
    // coins are needed again.
    EXPECT_TRUE(CheckInputScripts(tx, state, coins, CONSENSUS_FLAGS | SCRIPT_VERIFY_CLEAN_STACK, false, true, other, vcache,
                                  &checks));
    EXPECT_EQ(checks.size(), 2u);
    EXPECT_TRUE(state.IsValid());
}

TEST_F(InputScriptsTest, CoinbasePassesUnchecked)
{
    CMutableTransaction mtx;
    // A single input with the default, null outpoint is what makes IsCoinBase true.
    mtx.vin.emplace_back(COutPoint{});
    mtx.vin[0].scriptSig = CScript() << OP_0 << OP_0;
    mtx.vout.emplace_back(50, CScript() << OP_0);
    const CTransaction coinbase{mtx};
    ASSERT_TRUE(coinbase.IsCoinBase());
    PrecomputedTransactionData txdata;
    TxValidationState state;
    std::vector<CScriptCheck> checks;
    // Called with and without a vector, with no coins and with storing on. Both calls succeed and
    // leave no check, no precomputed data and no cache entry.
    EXPECT_TRUE(CheckInputScripts(coinbase, state, no_coins, CONSENSUS_FLAGS, true, true, txdata, vcache, &checks));
    EXPECT_TRUE(CheckInputScripts(coinbase, state, no_coins, CONSENSUS_FLAGS, true, true, txdata, vcache));
    EXPECT_TRUE(checks.empty());
    EXPECT_FALSE(txdata.m_spent_outputs_ready);
    EXPECT_FALSE(vcache.m_script_execution_cache.Contains(vcache.ScriptExecutionCacheKey(coinbase.GetWitnessHash(), CONSENSUS_FLAGS), false));
}

TEST_F(InputScriptsTest, PrecomputedSpentOutputsAreUsed)
{
    const CTransaction tx = Spend({WITNESS_KEYHASH});
    // Spent outputs already known: no coin is looked up.
    PrecomputedTransactionData txdata;
    // The list must be in input order, as entry i is the output spent by input i. With it in
    // place, the check below can pass against a view that has no coins.
    txdata.Init(tx, {funding_outputs[WITNESS_KEYHASH]}, true);
    TxValidationState state;
    EXPECT_TRUE(CheckInputScripts(tx, state, no_coins, CONSENSUS_FLAGS, false, false, txdata, vcache));

    // Without the hard-fork flag the digests follow the inputs alone: a v0 witness needs no taproot digests.
    PrecomputedTransactionData unforced;
    TxValidationState state2;
    // The failure is expected, as the signature is over the unified digest and the hard-fork bit
    // is missing. The digests are prepared before the scripts run, so their ready flags can still
    // be examined.
    EXPECT_FALSE(CheckInputScripts(tx, state2, coins, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS, false, false, unforced, vcache));
    EXPECT_TRUE(unforced.m_spent_outputs_ready);
    EXPECT_TRUE(unforced.m_segwit_v0_ready);
    EXPECT_FALSE(unforced.m_taproot_ready);
    EXPECT_EQ(state2.GetRejectReason(), "mandatory-script-verify-flag-failed (" + ScriptErrorText(SCRIPT_ERR_EVAL_FALSE) + ")");
}

TEST_F(InputScriptsTest, ScriptCheckWithoutDataOrCache)
{
    const CTransaction tx = Spend({LEGACY_KEYHASH, WITNESS_KEYHASH});
    PrecomputedTransactionData txdata;
    // Listed in the order of this transaction's inputs, which here is the reverse of the funding
    // order.
    txdata.Init(tx, {funding_outputs[LEGACY_KEYHASH], funding_outputs[WITNESS_KEYHASH]}, true);
    // No signature cache: the plain checker decides.
    EXPECT_FALSE(CScriptCheck(funding_outputs[LEGACY_KEYHASH], tx, 0, CONSENSUS_FLAGS, true, &txdata, nullptr)().has_value());
    EXPECT_FALSE(CScriptCheck(funding_outputs[WITNESS_KEYHASH], tx, 1, CONSENSUS_FLAGS, true, &txdata, nullptr)().has_value());
    // Against another output the same input fails.
    const auto wrong = CScriptCheck(funding_outputs[ALWAYS_FALSE], tx, 0, CONSENSUS_FLAGS, true, &txdata, nullptr)();
    ASSERT_TRUE(wrong.has_value());
    // No precomputed data: an unknown error.
    const auto result = CScriptCheck(funding_outputs[LEGACY_KEYHASH], tx, 0, CONSENSUS_FLAGS, true, nullptr,
                                     &vcache.m_signature_cache)();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->first, SCRIPT_ERR_UNKNOWN);
    EXPECT_EQ(result->second, DebugText(tx, 0));
}

} // namespace inputcheck_tests
