/*
 * Exercises the transaction rules that depend on context: lock times, relative sequence locks,
 * signature operation counts, output script restrictions and the spending checks against a coin
 * view. Most tests hold a table of inputs and expected results, build a transaction per row and
 * compare. TestChain supplies linked block index entries with evenly spaced times, so median times
 * can be worked out by hand, and TestCoins supplies an in-memory coin view keyed by the same Out
 * helper that the inputs use. Broken caller preconditions are told apart from rejected
 * transactions: they are expected to throw NonFatalCheckError instead of filling a validation
 * state.
 */
#include <consensus/tx_verify.h>

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <test/util/check_failure.h>
#include <uint256.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace tx_verify_tests {

namespace {

COutPoint Out(uint8_t id, uint32_t n = 0)
{
    return COutPoint(Txid::FromUint256(uint256{id}), n);
}

CScript Bytes(std::vector<unsigned char> bytes)
{
    return CScript(bytes.begin(), bytes.end());
}

/** opcode, a push of n bytes of fill, as raw bytes */
CScript Program(unsigned char version_op, size_t n, unsigned char fill = 0x11)
{
    // The length byte is written as a direct push, a form that covers 1 to 75 bytes, so n has to
    // stay in that range. Program(0x00, 20) gives 22 bytes: version, length, and 20 bytes of fill.
    std::vector<unsigned char> b{version_op, static_cast<unsigned char>(n)};
    b.insert(b.end(), n, fill);
    return Bytes(b);
}

// Six fixed bytes and 32 bytes of fill make a 38-byte script. The length byte 0x24 (36) covers the
// last four fixed bytes plus the fill. It does not grow with extra, so Commitment(1) is a 39-byte
// script with the right prefix and one trailing byte.
CScript Commitment(size_t extra = 0)
{
    std::vector<unsigned char> b{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
    b.insert(b.end(), 32 + extra, 0x5c);
    return Bytes(b);
}

// The fixed last byte keeps the value nonzero even for first = 0, and different first bytes give
// different hashes.
uint256 Hash32(uint8_t first)
{
    std::vector<unsigned char> b(32, 0x00);
    b[0] = first;
    b[31] = 0x77;
    return uint256{std::span<const unsigned char>{b}};
}

// The outpoint alone decides whether the result is a coinbase; the input script stays empty in
// both cases, which does not matter to the output rules tested with it.
CMutableTransaction TxWithOutputs(std::vector<CScript> scripts, bool coinbase)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(coinbase ? COutPoint() : Out(1));
    for (auto& s : scripts) mtx.vout.emplace_back(1000, std::move(s));
    return mtx;
}

/** A chain of index entries with block h at time 1000 + 600 h. */
struct TestChain {
    // Entries hold pointers to their hash and to the previous entry. A deque keeps references to
    // existing elements valid while it grows at the end; a vector could reallocate and leave those
    // pointers dangling.
    std::deque<uint256> hashes;
    std::deque<CBlockIndex> entries;

    explicit TestChain(int count)
    {
        CBlockIndex* prev = nullptr;
        for (int h = 0; h < count; ++h) {
            CBlockIndex& e = entries.emplace_back();
            // The height is narrowed to one byte, so hashes are distinct for chains of up to 256
            // blocks.
            uint256& hash = hashes.emplace_back(Hash32(static_cast<uint8_t>(h)));
            e.phashBlock = &hash;
            e.pprev = prev;
            e.nHeight = h;
            e.nTime = static_cast<uint32_t>(1000 + 600 * h);
            // Called once the parent pointer and height are set, and after the parent itself was
            // linked, because skip links are derived from them.
            e.LinkSkip();
            prev = &e;
        }
    }
    // The checked access throws for a height outside the chain; a negative height turns into a
    // huge index and throws as well.
    const CBlockIndex& At(int h) const { return entries.at(static_cast<size_t>(h)); }
};

} // namespace

TEST(TxVerifyTest, IsFinalTxComparesHeightOrTime)
{
    struct Case {
        const char* name;
        uint32_t lock_time;
        std::vector<uint32_t> sequences;
        int32_t height;
        int64_t time;
        bool final;
    };
    constexpr uint32_t F = CTxIn::SEQUENCE_FINAL;
    // A lock time below 500,000,000 is compared with the height, any other with the time, and it
    // must be strictly less: 99 at height 100 is final, 100 is not. When that fails, the
    // transaction is still final if all its inputs carry SEQUENCE_FINAL, which is vacuously true
    // without inputs. The last row needs a signed comparison, since -1 read as unsigned would
    // exceed lock time 1. Time 0x100000000 must keep its 64 bits, as cutting it to 32 would leave
    // 0.
    const std::vector<Case> cases{
        {"lock time 0 with open inputs", 0, {0, 1}, 0, 0, true},
        {"height below block height", 99, {0}, 100, 0, true},
        {"height equal, open input", 100, {0}, 100, 0, false},
        {"height equal, all inputs final", 100, {F, F}, 100, 0, true},
        {"height equal, one input open", 100, {F, F - 1}, 100, 0, false},
        {"height above, all final", 101, {F}, 100, 0, true},
        {"no inputs counts as all final", 101, {}, 100, 0, true},
        {"largest height compares with height", 499'999'999, {0}, 500'000'000, 0, true},
        {"largest height not reached by time", 499'999'999, {0}, 499'999'999, 4'000'000'000, false},
        {"threshold compares with time", 500'000'000, {0}, 2'000'000'000, 500'000'001, true},
        {"time equal", 500'000'000, {0}, 2'000'000'000, 500'000'000, false},
        {"time not reached by height", 600'000'000, {0}, 2'000'000'000, 599'999'999, false},
        {"largest lock time below a 64-bit time", 0xffffffff, {0}, 0, 0x100000000, true},
        {"largest lock time equal to the time", 0xffffffff, {0}, 0, 0xffffffff, false},
        {"negative height", 1, {0}, -1, 0, false},
    };
    for (const auto& c : cases) {
        CMutableTransaction mtx;
        mtx.nLockTime = c.lock_time;
        for (uint32_t s : c.sequences) mtx.vin.emplace_back(Out(1), CScript(), s);
        EXPECT_EQ(IsFinalTx(CTransaction(mtx), c.height, c.time), c.final) << c.name;
    }
}

TEST(TxVerifyTest, SequenceLocksPerInput)
{
    const TestChain chain(30);
    const CBlockIndex& block = chain.At(20);
    constexpr uint32_t DISABLE = CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG;
    constexpr uint32_t TIME = CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG;
    // Median time past of block h: 1000 + 600 * (h - 5) from h = 10 on; block 0 has 1000.
    struct Case {
        const char* name;
        uint32_t version;
        int flags;
        std::vector<uint32_t> sequences;
        std::vector<int> heights;
        // Heights as the call leaves them: when locks are enforced, the entry of an input with the
        // disable flag is set to 0; otherwise the vector is unchanged.
        std::vector<int> heights_after;
        // The last height and the last median time at which the transaction is still not allowed,
        // hence the "- 1" in the expected values. -1 means no constraint.
        std::pair<int32_t, int64_t> locks;
    };
    // Locks apply only with version 2 or higher and flag bit 0 set. Several inputs combine by
    // maximum: locks 5, 7 and 1 on coins at 10, 9 and 15 give 14, 15 and 15, so 15. Time locks
    // count units of 512 seconds from the median time of the block before the coin's. With coins
    // at 12 and 16, the time lock starts from block 11, median 1000 + 600 * 6 = 4600, and the
    // height lock gives 16 + 4 - 1 = 19. The bits set in 0x003f0000 are neither the type flag nor
    // the disable flag.
    const std::vector<Case> cases{
        {"version 1 ignores locks", 1, 1, {5, DISABLE}, {10, 11}, {10, 11}, {-1, -1}},
        {"no sequence flag", 2, 0, {5, DISABLE}, {10, 11}, {10, 11}, {-1, -1}},
        {"other flag bits only", 2, 2, {5}, {10}, {10}, {-1, -1}},
        {"height lock n at h gives h + n - 1", 2, 1, {5}, {10}, {10}, {14, -1}},
        {"height lock 0 gives h - 1", 2, 1, {0}, {10}, {10}, {9, -1}},
        {"only the low 16 bits count", 2, 1, {0x003f0005}, {10}, {10}, {14, -1}},
        {"largest of several height locks", 2, 1, {5, 7, 1}, {10, 9, 15}, {10, 9, 15}, {15, -1}},
        {"disabled input is zeroed, others lock", 2, 1, {DISABLE | 9, 3}, {12, 13}, {0, 13}, {15, -1}},
        {"disabled inputs only", 2, 1, {DISABLE, DISABLE | TIME}, {12, 13}, {0, 0}, {-1, -1}},
        {"version read unsigned", 0xffffffff, 1, {3}, {10}, {10}, {12, -1}},
        // Coin at 15: ancestor 14 has median time 6400.
        {"time lock 3 on a coin at 15", 2, 1, {TIME | 3}, {15}, {15}, {-1, 6400 + 3 * 512 - 1}},
        // Coin at 0: the genesis block itself, median time 1000.
        {"time lock on a genesis coin", 2, 1, {TIME | 1}, {0}, {0}, {-1, 1000 + 511}},
        {"time lock 0 on a coin at 1", 2, 1, {TIME}, {1}, {1}, {-1, 999}},
        {"time and height together", 2, 1, {TIME | 2, 4}, {12, 16}, {12, 16}, {19, 4600 + 1024 - 1}},
        {"largest time lock", 2, 1, {TIME | 0xffff}, {20}, {20}, {-1, 9400 + 0xffffLL * 512 - 1}},
    };
    for (const auto& c : cases) {
        CMutableTransaction mtx;
        mtx.version = c.version;
        for (uint32_t s : c.sequences) mtx.vin.emplace_back(Out(1), CScript(), s);
        // The call writes to the heights it is given, so it gets a copy and the row keeps its
        // original values.
        std::vector<int> heights = c.heights;
        EXPECT_EQ(CalculateSequenceLocks(CTransaction(mtx), c.flags, heights, block), c.locks) << c.name;
        EXPECT_EQ(heights, c.heights_after) << c.name;
    }
}

TEST(TxVerifyTest, SequenceLockHeightDoesNotWrap)
{
    const TestChain chain(3);
    CMutableTransaction mtx;
    mtx.version = 2;
    // 0x7fffffff + 0xffff - 1 does not fit in 32 signed bits. Wrapped, it would become a large
    // negative height that every block satisfies, so the lock would vanish; the expected result is
    // held at the maximum instead.
    mtx.vin.emplace_back(Out(1), CScript(), 0xffff);
    std::vector<int> heights{0x7fffffff};
    const auto locks = CalculateSequenceLocks(CTransaction(mtx), 1, heights, chain.At(2));
    EXPECT_EQ(locks.first, 0x7fffffff);
    EXPECT_FALSE(EvaluateSequenceLocks(chain.At(2), locks));
}

TEST(TxVerifyTest, EvaluateSequenceLocksAgainstPreviousMedianTime)
{
    const TestChain chain(30);
    const CBlockIndex& block = chain.At(20); // previous block's median time past: 9400
    // Both parts must lie strictly below their limit: the height lock below the block's own
    // height, 20, and the time lock below the previous block's median time. So 19 and 9399 pass,
    // while 20 or 9400 fails, whatever the other part is.
    const std::vector<std::pair<std::pair<int32_t, int64_t>, bool>> cases{
        {{-1, -1}, true},   {{19, -1}, true},  {{20, -1}, false},  {{21, -1}, false},
        {{-1, 9399}, true}, {{-1, 9400}, false}, {{19, 9399}, true}, {{20, 9399}, false},
        {{19, 9400}, false},
    };
    for (const auto& [locks, ok] : cases) {
        EXPECT_EQ(EvaluateSequenceLocks(block, locks), ok) << locks.first << "," << locks.second;
    }
    // Every block with a predecessor satisfies "no lock".
    EXPECT_TRUE(EvaluateSequenceLocks(chain.At(1), {-1, -1}));
}

TEST(TxVerifyTest, SequenceLocksFirstSatisfiedWhereExpected)
{
    const TestChain chain(30);
    struct Case {
        const char* name;
        uint32_t sequence;
        int coin_height;
        int first_block; // the lowest block height that may hold the transaction
    };
    // With a lock of 0 the coin's own block is already allowed, for heights and times alike. For
    // the time lock on a coin at 15, the last forbidden time is 6400 - 1 = 6399, and block 14, the
    // one before, has a median of 6400.
    const std::vector<Case> cases{
        {"height lock 5 on a coin at 10", 5, 10, 15},
        {"height lock 0 on a coin at 10", 0, 10, 10},
        {"height lock 1 on a coin at 10", 1, 10, 11},
        // Needs a previous median time of at least 6400 + 512: block 15 has 7000.
        {"time lock 1 on a coin at 15", CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG | 1, 15, 16},
        // Needs 6400 + 2 * 512 = 7424: block 16 has 7600.
        {"time lock 2 on a coin at 15", CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG | 2, 15, 17},
        {"time lock 0 on a coin at 15", CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG, 15, 15},
    };
    for (const auto& c : cases) {
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.vin.emplace_back(Out(1), CScript(), c.sequence);
        const CTransaction tx(mtx);
        // Trying each height from the coin's own to the end of the chain pins the exact turning
        // point: refused at all heights below first_block and accepted from there on.
        for (int h = c.coin_height; h < 30; ++h) {
            // Rebuilt for each height because the call takes the vector by mutable reference.
            std::vector<int> heights{c.coin_height};
            EXPECT_EQ(SequenceLocksSatisfied(tx, LOCKTIME_VERIFY_SEQUENCE, heights, chain.At(h)), h >= c.first_block)
                << c.name << " at block " << h;
        }
    }
}

TEST(TxVerifyTest, TimeLockWithoutAncestorIsAnInternalError)
{
    const ChecksThrow checks_throw;
    const TestChain chain(10);
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.emplace_back(Out(1), CScript(), CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG | 1);
    // A time lock on a coin at 20 needs the median time of block 19, but the chain passed in ends
    // at block 9, so there is no such ancestor to read.
    std::vector<int> heights{20};
    EXPECT_THROW(CalculateSequenceLocks(CTransaction(mtx), 1, heights, chain.At(9)), NonFatalCheckError);
}

TEST(TxVerifyTest, LegacySigOpCountIsInexact)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Out(1), Bytes({OP_CHECKSIG, OP_CHECKSIGVERIFY}));
    mtx.vin.emplace_back(Out(2), Bytes({OP_1, OP_CHECKMULTISIG}));
    mtx.vout.emplace_back(0, Bytes({OP_3, OP_CHECKMULTISIGVERIFY, OP_CHECKSIG}));
    // A push that swallows an opcode byte hides it; a push running past the end stops the count.
    mtx.vout.emplace_back(0, Bytes({0x01, OP_CHECKSIG, OP_CHECKSIG, 0x05, OP_CHECKSIG}));
    // Without the exact mode a multisig opcode counts as 20 whatever number precedes it. The
    // inputs give 1 + 1 and 20. The first output gives 20 + 1. In the second output the first
    // OP_CHECKSIG is pushed data, the next one counts 1, and the one after 0x05 is lost in the
    // truncated push. The total is 44.
    EXPECT_EQ(GetLegacySigOpCount(CTransaction(mtx)), 2u + 20u + 21u + 1u);
    EXPECT_EQ(GetLegacySigOpCount(CTransaction(CMutableTransaction{})), 0u);
}

TEST(TxVerifyTest, CoinbaseAndCommitmentPredicates)
{
    for (const auto& [size, valid] : std::vector<std::pair<size_t, bool>>{
             {0, false}, {1, false}, {2, true}, {3, true}, {47, true}, {48, true}, {49, false}, {100, false}}) {
        EXPECT_EQ(IsCoinbaseScriptSigSizeValid(size), valid) << size;
    }

    // The single nonzero byte sits at the very end, so a comparison that stops early would miss
    // it. The lengths 31, 33 and 0 show that zero bytes alone are not enough: the value must be
    // exactly 32 bytes long.
    std::vector<unsigned char> one_set(32, 0);
    one_set[31] = 1;
    EXPECT_TRUE(IsZeroWitnessReservedValue(std::vector<unsigned char>(32, 0)));
    EXPECT_FALSE(IsZeroWitnessReservedValue(one_set));
    EXPECT_FALSE(IsZeroWitnessReservedValue(std::vector<unsigned char>(31, 0)));
    EXPECT_FALSE(IsZeroWitnessReservedValue(std::vector<unsigned char>(33, 0)));
    EXPECT_FALSE(IsZeroWitnessReservedValue({}));

    EXPECT_TRUE(IsWitnessCommitmentScript(Commitment()));
    EXPECT_FALSE(IsWitnessCommitmentScript(Commitment(1)));
    CScript short_one = Commitment();
    short_one.pop_back();
    EXPECT_FALSE(IsWitnessCommitmentScript(short_one));
    // Flips one bit in each of the six prefix bytes in turn, so a match that ignores one of them
    // fails here. The 32 bytes after the prefix are free to hold any value.
    for (size_t i = 0; i < 6; ++i) {
        CScript bad = Commitment();
        bad[i] ^= 0x01;
        EXPECT_FALSE(IsWitnessCommitmentScript(bad)) << "byte " << i;
    }
}

TEST(TxVerifyTest, OutputRules)
{
    const CScript p2wpkh = Program(0x00, 20);
    // The last argument selects the kind of key: 1 and 2 are accepted by the output type rule, 3
    // is not.
    const CScript modern44 = ModernSigScript(Hash32(1), 1, 1);
    const CScript modern87 = ModernSigScript(Hash32(2), 1, 2);
    const CScript modern_unknown = ModernSigScript(Hash32(3), 1, 3);
    std::vector<uint256> twelve;
    for (uint8_t i = 1; i <= 12; ++i) twelve.push_back(Hash32(i));
    // Both policy calls dereference the returned optional directly, so their arguments have to be
    // ones for which a script is built.
    const CScript policy12 = *ModernPolicyScript(12, twelve, 1, 2);
    ASSERT_EQ(policy12.size(), 401u);
    const CScript policy_unknown = *ModernPolicyScript(1, twelve, 2, 1);
    const CScript p2sh = Bytes({OP_HASH160, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                OP_EQUAL});

    Consensus::Params never; // taproot start time -2: never active
    Consensus::Params some;
    // With this start time the taproot rule is expected to pass for all rows, witness v1 and v16
    // outputs included; with the default parameters those same outputs are refused.
    some.deployments[Consensus::DEPLOYMENT_TAPROOT].nStartTime = 0;

    // Empty, as the reject reason of a passing state is; the loop below also uses emptiness to
    // decide whether a rule should pass.
    const std::string OK;
    const std::string CARRIER = "bad-txns-datacarrier";
    const std::string TYPE = "bad-txns-vout-script";
    const std::string TAPROOT = "bad-txns-vout-taproot-disabled";
    struct Case {
        const char* name;
        std::vector<CScript> outputs;
        bool coinbase;
        std::string no_carrier;
        std::string only_commitment;
        std::string taproot_never;
        std::string types;
    };
    // The four expected reasons are independent, since each rule looks at the same outputs on its
    // own. A commitment outside a coinbase shows the difference: the commitment-only rule looks at
    // the script alone and accepts it, while the output type rule also wants a coinbase. The
    // 39-byte look-alike fails both, even in a coinbase.
    const std::vector<Case> cases{
        {"no outputs", {}, false, OK, OK, OK, OK},
        {"pay to witness key hash", {p2wpkh}, false, OK, OK, OK, OK},
        {"ML-DSA-44 and ML-DSA-87 single key", {modern44, modern87}, false, OK, OK, OK, OK},
        {"twelve-key policy of 401 bytes", {policy12}, false, OK, OK, OK, OK},
        {"unknown modern kind", {modern_unknown}, false, OK, OK, OK, TYPE},
        {"unknown modern policy version", {policy_unknown}, false, OK, OK, OK, TYPE},
        {"witness v0 script hash", {Program(0x00, 32)}, false, OK, OK, OK, TYPE},
        {"pay to script hash", {p2sh}, false, OK, OK, OK, TYPE},
        {"empty script", {CScript()}, false, OK, OK, OK, TYPE},
        {"bare OP_RETURN", {Bytes({OP_RETURN})}, false, CARRIER, CARRIER, OK, TYPE},
        {"commitment in a coinbase", {p2wpkh, Commitment()}, true, CARRIER, OK, OK, OK},
        {"commitment outside a coinbase", {Commitment()}, false, CARRIER, OK, OK, TYPE},
        {"39-byte commitment look-alike in a coinbase", {Commitment(1)}, true, CARRIER, CARRIER, OK, TYPE},
        {"witness v1 program", {Program(OP_1, 32)}, false, OK, OK, TAPROOT, TYPE},
        {"witness v16 program", {Program(OP_16, 2)}, false, OK, OK, TAPROOT, TYPE},
        {"anchor", {Bytes({OP_1, 0x02, 0x4e, 0x73})}, false, OK, OK, TAPROOT, TYPE},
        {"bad output after good ones", {p2wpkh, modern44, p2sh}, false, OK, OK, OK, TYPE},
        {"carrier after a taproot output", {Program(OP_1, 32), Bytes({OP_RETURN, 0x01, 0x00})}, false, CARRIER, CARRIER,
         TAPROOT, TYPE},
    };
    // Gives each rule its own state, so a rejection by one cannot affect the next, and checks in
    // one place that the return value agrees with the state.
    auto run = [](auto&& rule) {
        TxValidationState state;
        const bool ok = rule(state);
        EXPECT_EQ(ok, state.IsValid());
        if (!ok) {
            EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS);
            EXPECT_EQ(state.GetDebugMessage(), "");
        }
        return state.GetRejectReason();
    };
    for (const auto& c : cases) {
        const CTransaction tx(TxWithOutputs(c.outputs, c.coinbase));
        ASSERT_EQ(tx.IsCoinBase(), c.coinbase) << c.name;
        EXPECT_EQ(run([&](auto& s) { return CheckNoDataCarrierOutputs(tx, s); }), c.no_carrier) << c.name;
        EXPECT_EQ(run([&](auto& s) { return CheckOnlyCommitmentDataCarrier(tx, s); }), c.only_commitment) << c.name;
        EXPECT_EQ(run([&](auto& s) { return CheckTaprootOutputsDisabled(tx, never, s); }), c.taproot_never) << c.name;
        EXPECT_EQ(run([&](auto& s) { return CheckTaprootOutputsDisabled(tx, some, s); }), OK) << c.name;
        EXPECT_EQ(run([&](auto& s) { return CheckOutputScriptTypes(tx, s); }), c.types) << c.name;
        // The one-output predicate is the rule: a transaction passes exactly when each of its outputs
        // does, and outside a coinbase it refuses whatever the data-carrier and taproot rules refuse.
        bool each_allowed = true;
        for (const CScript& out : c.outputs) each_allowed &= IsAllowedOutputScript(out, c.coinbase);
        EXPECT_EQ(each_allowed, c.types.empty()) << c.name;
        // Coinbases are left out because the two rules differ there on purpose: a commitment is
        // refused by the rule against all data carriers but is an allowed output of a coinbase.
        if (!c.coinbase && (!c.no_carrier.empty() || !c.taproot_never.empty())) {
            EXPECT_FALSE(each_allowed) << c.name;
        }
    }
}

namespace {

CScript WitnessKeyHash(unsigned char fill = 0x11) { return Program(0x00, 20, fill); }

// Builds the 23-byte pay-to-script-hash output: the opcode, a push of 0x14 (20) bytes matching the
// size of the script id, the id, and the final comparison. A spending input must then push the
// same redeem script last.
CScript ScriptHashOf(const CScript& redeem)
{
    const CScriptID id(redeem);
    std::vector<unsigned char> b{OP_HASH160, 0x14};
    b.insert(b.end(), id.begin(), id.end());
    b.push_back(OP_EQUAL);
    return Bytes(b);
}

// The default script lets a row give just value, height and coinbase flag when the script does not
// matter.
struct CoinSpec {
    CAmount value;
    int height;
    bool coinbase;
    CScript script = WitnessKeyHash();
};

/** A cache over an empty view holding coin i at outpoint Out(i + 1). */
struct TestCoins {
    // The view keeps a pointer to base, so base is declared first: it is constructed before the
    // view and destroyed after it.
    CCoinsView base;
    CCoinsViewCache view{&base};
    explicit TestCoins(const std::vector<CoinSpec>& coins)
    {
        for (size_t i = 0; i < coins.size(); ++i) {
            // The id is one byte and starts at 1, which leaves room for 255 distinct coins. The
            // final false says that no coin is expected at that outpoint yet.
            view.AddCoin(Out(static_cast<uint8_t>(i + 1)), Coin(CTxOut(coins[i].value, coins[i].script), coins[i].height,
                                                              coins[i].coinbase),
                         false);
        }
    }
};

} // namespace

TEST(TxVerifyTest, CheckTxInputsReasonsInOrder)
{
    const CScript good = WitnessKeyHash();
    const CScript bad = Bytes({OP_RETURN});
    struct Case {
        const char* name;
        std::vector<CoinSpec> coins;
        std::vector<uint8_t> spent; // outpoint ids; coin i has id i + 1
        std::vector<CAmount> outputs;
        CScript output_script;
        int spend_height;
        CheckTxInputsRules rules;
        TxValidationResult result; // TX_RESULT_UNSET: passes
        std::string reason;
        std::string debug;
        CAmount fee; // expected when it passes
    };
    using R = TxValidationResult;
    const auto TYPES = CheckTxInputsRules::OutputScriptTypes;
    const auto NONE = CheckTxInputsRules::None;
    const std::string MISSING = "bad-txns-inputs-missingorspent";
    const std::string MISSING_DEBUG = "CheckTxInputs: inputs missing/spent";
    const std::string RANGE = "bad-txns-inputvalues-outofrange";
    const std::string PREMATURE = "bad-txns-premature-spend-of-coinbase";
    // The rows fix the order: missing coins, then output types if that rule is on, then the coins
    // input by input, each for maturity before value range, and last the comparison of totals. A
    // coinbase coin at 10 may be spent at 110 (depth 100) but not at 109 (depth 99). The two
    // 50-and-50 heights show that a non-coinbase coin has no waiting time. In the last row
    // 100000000 is less than 150000000 + 84, and amounts print with at least two decimals.
    const std::vector<Case> cases{
        {"fee of one coin", {{5000, 10, false}}, {1}, {4000}, good, 11, TYPES, R::TX_RESULT_UNSET, "", "", 1000},
        {"fee of zero", {{5000, 10, false}, {7000, 3, false}}, {1, 2}, {12000}, good, 11, TYPES, R::TX_RESULT_UNSET, "", "", 0},
        {"all the money", {{MAX_MONEY - 1, 1, false}, {1, 1, false}}, {1, 2}, {1}, good, 2, NONE, R::TX_RESULT_UNSET, "", "",
         MAX_MONEY - 1},
        {"coin from the spending block's own height", {{100, 50, false}}, {1}, {100}, good, 50, NONE, R::TX_RESULT_UNSET, "",
         "", 0},
        {"missing coin", {{5000, 10, false}}, {1, 9}, {4000}, good, 11, TYPES, R::TX_INPUTS_MISSING, MISSING, MISSING_DEBUG, 0},
        {"missing coin before output type", {}, {1}, {4000}, bad, 11, TYPES, R::TX_INPUTS_MISSING, MISSING, MISSING_DEBUG, 0},
        {"output type before coins", {{-5, 10, true}}, {1}, {4000}, bad, 11, TYPES, R::TX_CONSENSUS, "bad-txns-vout-script",
         "", 0},
        {"output type not checked without the rule", {{5000, 10, false}}, {1}, {4000}, bad, 11, NONE, R::TX_RESULT_UNSET, "", "",
         1000},
        {"coinbase at depth 100", {{5000, 10, true}}, {1}, {5000}, good, 110, TYPES, R::TX_RESULT_UNSET, "", "", 0},
        {"coinbase at depth 99", {{5000, 10, true}}, {1}, {5000}, good, 109, TYPES, R::TX_PREMATURE, PREMATURE,
         "tried to spend coinbase at depth 99", 0},
        {"coinbase from a later height", {{5000, 10, true}}, {1}, {5000}, good, 5, TYPES, R::TX_PREMATURE, PREMATURE,
         "tried to spend coinbase at depth -5", 0},
        {"immature coinbase before its bad value", {{-2, 10, true}}, {1}, {0}, good, 11, TYPES, R::TX_PREMATURE, PREMATURE,
         "tried to spend coinbase at depth 1", 0},
        {"negative coin", {{5000, 1, false}, {-2, 1, false}}, {1, 2}, {0}, good, 11, TYPES, R::TX_CONSENSUS, RANGE, "", 0},
        {"coin above MAX_MONEY", {{MAX_MONEY + 1, 1, false}}, {1}, {0}, good, 11, TYPES, R::TX_CONSENSUS, RANGE, "", 0},
        {"total above MAX_MONEY", {{MAX_MONEY, 1, false}, {1, 1, false}}, {1, 2}, {0}, good, 11, TYPES, R::TX_CONSENSUS, RANGE,
         "", 0},
        {"range before a later immature coinbase", {{MAX_MONEY + 1, 1, false}, {1, 10, true}}, {1, 2}, {0}, good, 11, TYPES,
         R::TX_CONSENSUS, RANGE, "", 0},
        {"in below out", {{100000000, 1, false}}, {1}, {150000000, 84}, good, 11, TYPES, R::TX_CONSENSUS, "bad-txns-in-belowout",
         "value in (1.00) < value out (1.50000084)", 0},
    };
    for (const auto& c : cases) {
        TestCoins coins(c.coins);
        CMutableTransaction mtx;
        for (uint8_t id : c.spent) mtx.vin.emplace_back(Out(id));
        for (CAmount v : c.outputs) mtx.vout.emplace_back(v, c.output_script);
        TxValidationState state;
        // No valid fee is negative, so this value shows whether the call wrote to the fee: a
        // rejected transaction must leave it untouched.
        CAmount fee = -777;
        const bool ok = Consensus::CheckTxInputs(CTransaction(mtx), state, coins.view, c.spend_height, fee, c.rules);
        EXPECT_EQ(ok, c.result == R::TX_RESULT_UNSET) << c.name;
        EXPECT_EQ(state.GetResult(), c.result) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        EXPECT_EQ(state.GetDebugMessage(), c.debug) << c.name;
        EXPECT_EQ(fee, ok ? c.fee : -777) << c.name;
    }
}

TEST(TxVerifyTest, CheckTxInputsSeesSpentCoinsAsMissing)
{
    TestCoins coins({{5000, 1, false}, {6000, 1, false}});
    // Coin 2 is spent in the cache and the base view is empty, so a lookup must not find it again.
    // Coin 1 alone would cover the output, which leaves the spent coin as the one reason to fail.
    ASSERT_TRUE(coins.view.SpendCoin(Out(2)));
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Out(1));
    mtx.vin.emplace_back(Out(2));
    mtx.vout.emplace_back(1000, WitnessKeyHash());
    TxValidationState state;
    CAmount fee = 5;
    EXPECT_FALSE(Consensus::CheckTxInputs(CTransaction(mtx), state, coins.view, 2, fee, CheckTxInputsRules::None));
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_INPUTS_MISSING);
    EXPECT_EQ(fee, 5);
}

TEST(TxVerifyTest, SignatureOperationCosts)
{
    // Repeated fill bytes are enough for a key, because counting operations parses opcodes and
    // verifies no signature.
    const std::vector<unsigned char> key(33, 0x02);
    const CScript multisig = CScript() << OP_2 << key << key << key << OP_3 << OP_CHECKMULTISIG;
    const CScript wrapped_key_hash = WitnessKeyHash(0x44);
    TestCoins coins({
        {1000, 1, false, ScriptHashOf(multisig)},         // 3 exact operations in the redeem script
        {1000, 1, false, WitnessKeyHash()},               // 1 witness operation
        {1000, 1, false, ScriptHashOf(wrapped_key_hash)}, // 1 witness operation through the redeem script
        {1000, 1, false, Bytes({OP_CHECKSIG})},           // counted by nothing here: not pay-to-script-hash
    });

    CMutableTransaction mtx;
    // The redeem script is pushed last, where pay-to-script-hash looks for it. At 105 bytes it is
    // too long for a direct push, so the stream operator picks the longer push form. Its opcodes
    // are plain data to the legacy count, which therefore gets nothing from this input.
    mtx.vin.emplace_back(Out(1), CScript() << OP_0 << std::vector<unsigned char>{0x30} << std::vector<unsigned char>(
                                                 multisig.begin(), multisig.end()));
    mtx.vin.emplace_back(Out(2));
    mtx.vin.emplace_back(Out(3), CScript() << std::vector<unsigned char>(wrapped_key_hash.begin(), wrapped_key_hash.end()));
    mtx.vin.emplace_back(Out(4), Bytes({OP_CHECKSIG})); // 1 legacy operation
    mtx.vout.emplace_back(1000, Bytes({OP_CHECKSIGVERIFY, OP_CHECKMULTISIG})); // 1 + 20 legacy operations
    const CTransaction tx(mtx);

    EXPECT_EQ(GetLegacySigOpCount(tx), 22u);
    EXPECT_EQ(GetP2SHSigOpCount(tx, coins.view), 3u);
    struct Case {
        uint32_t flags;
        int64_t cost;
    };
    // Legacy and pay-to-script-hash operations weigh 4 each, witness operations 1. That makes 22 *
    // 4 = 88 without flags, 25 * 4 = 100 with pay-to-script-hash, and 102 once the two key hash
    // inputs count, one of them found through its redeem script. The hard fork flag adds nothing
    // here.
    for (const auto& c : std::vector<Case>{
             {0, 22 * 4},
             {SCRIPT_VERIFY_P2SH, (22 + 3) * 4},
             {SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS, (22 + 3) * 4 + 2},
             {SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_HARDFORK, (22 + 3) * 4 + 2},
         }) {
        EXPECT_EQ(GetTransactionSigOpCost(tx, coins.view, c.flags), c.cost) << c.flags;
    }

    // A coinbase counts its legacy operations only and looks up no coin.
    CMutableTransaction cb;
    cb.vin.emplace_back(COutPoint(), Bytes({OP_CHECKSIG, OP_CHECKSIG}));
    cb.vout.emplace_back(50 * COIN, Bytes({OP_CHECKMULTISIG}));
    const CTransaction coinbase(cb);
    CCoinsView empty_base;
    // A view without coins proves the point: a lookup of the null outpoint would find nothing and
    // be treated as an internal error. The count is 2 from the input and 20 from the output.
    const CCoinsViewCache empty(&empty_base);
    EXPECT_EQ(GetP2SHSigOpCount(coinbase, empty), 0u);
    EXPECT_EQ(GetTransactionSigOpCost(coinbase, empty, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS), 22 * 4);
}

TEST(TxVerifyTest, SignatureOperationsOfAMissingCoinAreAnInternalError)
{
    const ChecksThrow checks_throw;
    TestCoins coins({{1000, 1, false}});
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Out(1));
    mtx.vin.emplace_back(Out(2));
    const CTransaction tx(mtx);
    EXPECT_THROW(GetP2SHSigOpCount(tx, coins.view), NonFatalCheckError);
    // Even with flags 0 the cost of a transaction that is not a coinbase requires its coins to be
    // present.
    EXPECT_THROW(GetTransactionSigOpCost(tx, coins.view, 0), NonFatalCheckError);
    // One height for two inputs: the vector must have an entry per input. The temporary chain in
    // the next call lives until that call has ended, so the block reference stays valid.
    std::vector<int> short_heights{1};
    EXPECT_THROW(CalculateSequenceLocks(tx, 1, short_heights, TestChain(3).At(2)), NonFatalCheckError);
    // The genesis entry has no previous block whose median time could be compared, so even "no
    // lock" cannot be evaluated for it.
    EXPECT_THROW(EvaluateSequenceLocks(TestChain(1).At(0), {-1, -1}), NonFatalCheckError);

    // A coinbase never reaches the input checks: its null outpoint names no coin.
    CMutableTransaction cb;
    cb.vin.emplace_back(COutPoint(), Bytes({0x01, 0x02}));
    cb.vout.emplace_back(0, WitnessKeyHash());
    TxValidationState state;
    CAmount fee = 0;
    EXPECT_THROW(Consensus::CheckTxInputs(CTransaction(cb), state, coins.view, 200, fee, CheckTxInputsRules::None),
                 NonFatalCheckError);
}

} // namespace tx_verify_tests
