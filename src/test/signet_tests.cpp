/*
 * Tests the signet block solution check by building small two-transaction blocks, appending a
 * tagged solution push to the last coinbase output, and comparing both the verdict and the log
 * text. TestBlock produces the blocks, SignetParams supplies the challenge, and Check runs the
 * check while capturing validation logging. For signed cases MakeSolution must come first: it
 * signs over a block with a placeholder solution, and the same TestBlock is then built again with
 * the real one. The logger's category mask is global state that Check changes and restores, and
 * the signature tests share one signing context per suite.
 */
#include <signet.h>

#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <consensus/params.h>
#include <crypto/hex_base.h>
#include <kernel/chainparams.h>
#include <key.h>
#include <logging.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/sighash.h>
#include <streams.h>
#include <test/util/logcapture.h>
#include <uint256.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// The two messages separate a solution that could not be extracted or decoded from one that
// decoded but did not satisfy the challenge. Tests assert which one appears, so a block rejected
// at the wrong stage fails the test too.
const std::string PARSE_FAILURE = "CheckSignetBlockSolution: Errors in block (block solution parse failure)\n";
const std::string INVALID = "CheckSignetBlockSolution: Errors in block (block solution invalid)\n";

using Bytes = std::vector<unsigned char>;

Bytes Cat(Bytes a, const Bytes& b)
{
    // The first argument is taken by value, so appending leaves the caller's buffer unchanged and
    // calls can be nested.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Four-byte prefix that marks a push as carrying a solution; TaggedPush puts it in front of the
// serialised bytes.
const Bytes TAG{0xec, 0xc7, 0xda, 0xa2};

CScript ScriptOf(const Bytes& b) { return CScript(b.begin(), b.end()); }
Bytes BytesOf(const CScript& s) { return Bytes(s.begin(), s.end()); }

/** The serialised solution: input script, then witness stack. */
Bytes Solution(const CScript& script_sig, const std::vector<Bytes>& stack)
{
    // Each part carries its own length prefix. Solution(CScript(), {}) gives the two bytes 00 00:
    // a script length of zero, then a witness item count of zero.
    DataStream ss;
    ss << script_sig << stack;
    const auto* p = reinterpret_cast<const unsigned char*>(ss.data());
    return Bytes(p, p + ss.size());
}

/** OP_RETURN, a 36-byte push of aa21a9ed and a 32-byte commitment. */
Bytes CommitmentBytes(unsigned char fill = 0x5c)
{
    // 0x24 is 36, the four marker bytes plus the 32 fill bytes, so the script is 2 + 36 = 38 bytes
    // long and the fill starts at index 6.
    Bytes b{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
    b.insert(b.end(), 32, fill);
    return b;
}

/** A push of the tag and the solution in the shortest form. */
Bytes TaggedPush(const Bytes& solution)
{
    return BytesOf(CScript() << Cat(TAG, solution));
}

uint256 Filled(unsigned char b)
{
    // The span points into this vector, which must stay alive until the uint256 is built. With 32
    // equal bytes, byte order does not matter.
    const Bytes v(32, b);
    return uint256{std::span<const unsigned char>{v}};
}

/** A block of a coinbase with a payout and a witness commitment output, and one spend. */
struct TestBlock {
    CBlockHeader header;
    // Its vout stays empty here. Build fills the outputs of a copy from coinbase_scripts, so tests
    // vary the outputs by editing that list.
    CMutableTransaction coinbase;
    CMutableTransaction spend;
    /** Outputs of the coinbase given as raw scripts; the solution push goes after the last one's bytes. */
    std::vector<Bytes> coinbase_scripts;

    TestBlock()
    {
        header.nVersion = 0x20000000;
        header.hashPrevBlock = Filled(0x42);
        header.nTime = 1'700'000'000;
        header.nBits = 0x207fffff;
        header.nNonce = 7;

        coinbase.vin.emplace_back(COutPoint(), CScript() << Bytes{0x01, 0x02, 0x03}, CTxIn::SEQUENCE_FINAL);
        coinbase.vin[0].scriptWitness.stack.emplace_back(32, 0x00);
        // The commitment is placed last because Build appends the solution to the last script. A
        // test that reorders this list and passes a solution must keep the commitment at the end.
        coinbase_scripts = {Cat({0x00, 0x14}, Bytes(20, 0x31)), CommitmentBytes()};

        spend.vin.emplace_back(COutPoint(Txid::FromUint256(Filled(0x77)), 1), CScript(), 0xfffffffd);
        spend.vin[0].scriptWitness.stack.emplace_back(3, 0x09);
        spend.vout.emplace_back(1234, ScriptOf(Cat({0x00, 0x14}, Bytes(20, 0x32))));
    }

    /** The block, with the tagged push of the solution after the last coinbase output's script when given. */
    CBlock Build(const std::optional<Bytes>& solution = std::nullopt) const
    {
        // Working on a copy keeps Build const and repeatable: two calls with different solutions
        // give blocks that differ in the solution push and the header merkle root that follows
        // from it.
        CMutableTransaction cb = coinbase;
        for (size_t i = 0; i < coinbase_scripts.size(); ++i) {
            Bytes script = coinbase_scripts[i];
            // The push extends the commitment script itself and adds no output. Without a solution
            // the script is used exactly as given, which lets tests place hand-written pushes in
            // it.
            if (solution && i + 1 == coinbase_scripts.size()) script = Cat(script, TaggedPush(*solution));
            cb.vout.emplace_back(i == 0 ? 50 * COIN : 0, ScriptOf(script));
        }
        CBlock block(header);
        block.vtx.push_back(MakeTransactionRef(cb));
        block.vtx.push_back(MakeTransactionRef(spend));
        // Computed after both transactions are in place, since the root depends on the final
        // coinbase script.
        block.hashMerkleRoot = MerkleRootOfBlock(block);
        return block;
    }
};

Consensus::Params SignetParams(const CScript& challenge)
{
    Consensus::Params params;
    params.fSignetBlocks = true;
    params.signetChallenge = BytesOf(challenge);
    // A fixed value that the test blocks do not hash to, so they do not get the exemption for the
    // genesis block. Tests of that exemption overwrite it or use real network parameters.
    params.hashGenesisBlock = Filled(0xee);
    return params;
}

/** Captures the validation category's debug lines for the lifetime of the object. */
struct ValidationLog {
    // Declared first, so it is destroyed last: the destructor body restores the category while
    // capturing is still active.
    LogCapture capture;
    uint64_t saved_mask;
    // The mask is saved in the initialiser, before the body enables the category. Reversing the
    // two would make the category look as if it had been on from the start.
    ValidationLog() : saved_mask{GetLogger().GetCategoryMask()} { GetLogger().EnableCategory(VLog::VALIDATION); }
    ~ValidationLog()
    {
        // Turns the category off again if it was off before, so a run with validation logging
        // already enabled keeps it.
        if (!(saved_mask & VLog::VALIDATION)) GetLogger().DisableCategory(VLog::VALIDATION);
    }
};

/** Checks the block and returns the log text written meanwhile. */
std::pair<bool, std::string> Check(const CBlock& block, const Consensus::Params& params)
{
    // Must exist before the check runs, because the messages are debug lines of the validation
    // category. The text is read before this object is destroyed.
    ValidationLog log;
    const bool ok = CheckSignetBlockSolution(block, params);
    return {ok, log.capture.Text()};
}

/** Signs a block for the challenge: the signed commitment does not cover the solution, so a placeholder is used first. */
Bytes MakeSolution(const TestBlock& tb, const CScript& challenge,
                   const std::function<Bytes(const CTransaction& solution_tx, const PrecomputedTransactionData&)>& sign)
{
    // The commitment keeps the tag's own push and drops the bytes after the tag. A block with no
    // tagged push at all would therefore give a different merkle root, and a signature made over
    // it would not fit the final block. The empty solution leaves the tag in place.
    const auto txs = SignetTxs::Create(tb.Build(Solution(CScript(), {})), challenge);
    Assert(txs.has_value());
    PrecomputedTransactionData txdata;
    // The spent output is the challenge output, which the signature hash may cover. The input has
    // no witness yet, so force requests the precomputed hashes regardless.
    txdata.Init(txs->m_solution_tx, {txs->m_challenge_tx.vout[0]}, /*force=*/true);
    return sign(txs->m_solution_tx, txdata);
}

} // namespace

TEST(SignetTest, GenesisPassesWithoutLookingAtTransactions)
{
    const Consensus::Params none_pass = SignetParams(CScript() << OP_RETURN);
    CBlock genesis;
    genesis.nVersion = 1;
    genesis.nTime = 1'600'000'000;
    genesis.nBits = 0x1e0377ae;
    // No transactions at all: anything else without them is a parse failure.
    Consensus::Params params = none_pass;
    // Taken after all header fields are set, since any later change would alter the hash and lose
    // the exemption.
    params.hashGenesisBlock = genesis.GetHash();
    const auto [ok, log] = Check(genesis, params);
    EXPECT_TRUE(ok);
    EXPECT_EQ(log, "");

    // The same block under parameters with a different genesis hash goes through the normal path
    // and fails for lack of a coinbase.
    const auto [other_ok, other_log] = Check(genesis, none_pass);
    EXPECT_FALSE(other_ok);
    EXPECT_NE(other_log.find(PARSE_FAILURE), std::string::npos) << other_log;
}

TEST(SignetTest, TrueChallengeAndParseFailures)
{
    // OP_1 is satisfied by empty input, so a rejection in the table below has to come from parsing
    // and not from script evaluation.
    const Consensus::Params op_true = SignetParams(CScript() << OP_1);
    struct Case {
        const char* name;
        std::vector<Bytes> scripts; // coinbase outputs
        bool ok;
    };
    const Bytes commit = CommitmentBytes();
    const Bytes payout = Cat({0x00, 0x14}, Bytes(20, 0x31));
    const Bytes good = Solution(CScript(), {});
    // Worked values for the less obvious rows: fd 10 00 encodes 16 in three bytes where one would
    // do. A length of 05 followed by one byte runs out of data. The count fe 01 00 00 02 is
    // 0x02000001, one above the 0x02000000 size limit, while fe 00 00 00 02 equals the limit and
    // fails because no items follow. The last three rows fix the selection rule: the last
    // commitment output is used, and within it the first tagged push.
    const std::vector<Case> cases{
        {"commitment without a solution", {payout, commit}, true},
        {"no commitment output", {payout}, false},
        {"37-byte commitment look-alike only", {payout, Bytes(commit.begin(), commit.end() - 1)}, false},
        {"longer commitment output counts", {payout, Cat(commit, {0x51})}, true},
        {"empty solution: no script, no witness", {payout, Cat(commit, TaggedPush(good))}, true},
        {"tag alone is no solution", {payout, Cat(commit, BytesOf(CScript() << TAG))}, true},
        {"tag and one zero byte: witness count missing", {payout, Cat(commit, TaggedPush({0x00}))}, false},
        {"solution with an extra byte", {payout, Cat(commit, TaggedPush(Cat(good, {0x00})))}, false},
        {"non-canonical script length", {payout, Cat(commit, TaggedPush({0xfd, 0x10, 0x00}))}, false},
        {"script longer than its bytes", {payout, Cat(commit, TaggedPush({0x05, 0x51}))}, false},
        {"witness count above the limit", {payout, Cat(commit, TaggedPush({0x00, 0xfe, 0x01, 0x00, 0x00, 0x02}))}, false},
        {"huge witness count without data", {payout, Cat(commit, TaggedPush({0x00, 0xfe, 0x00, 0x00, 0x00, 0x02}))}, false},
        {"huge item length without data", {payout, Cat(commit, TaggedPush({0x00, 0x01, 0xfe, 0x00, 0x00, 0x00, 0x02}))}, false},
        {"a later push with a tag is ignored", {payout, Cat(Cat(commit, TaggedPush(good)), TaggedPush({0x00}))}, true},
        {"bad solution in an earlier commitment is ignored", {Cat(commit, TaggedPush({0x00})), commit}, true},
        {"bad solution in the later commitment counts", {commit, Cat(commit, TaggedPush({0x00}))}, false},
    };
    for (const auto& c : cases) {
        TestBlock tb;
        tb.coinbase_scripts = c.scripts;
        // Built without a solution argument because each case already holds its complete output
        // scripts.
        const auto [ok, log] = Check(tb.Build(), op_true);
        EXPECT_EQ(ok, c.ok) << c.name;
        // Ties the log to the verdict in both directions: a failing case must log the parse
        // message and a passing case must not.
        EXPECT_EQ(log.find(PARSE_FAILURE) != std::string::npos, !c.ok) << c.name << ": " << log;
        EXPECT_EQ(log.find(INVALID), std::string::npos) << c.name;
    }

    CBlock empty;
    empty.nTime = 1;
    const auto [ok, log] = Check(empty, op_true);
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find(PARSE_FAILURE), std::string::npos);
}

TEST(SignetTest, ChallengeTransactionsCommitToTheBlockWithoutItsSolution)
{
    TestBlock tb;
    const CScript challenge = CScript() << OP_1;

    // Without a solution the commitment carries the ordinary merkle root.
    {
        const CBlock block = tb.Build();
        const auto txs = SignetTxs::Create(block, challenge);
        ASSERT_TRUE(txs);
        // Layout of the input script: OP_0, a push of 0x48 = 72 bytes, then version (4), previous
        // hash (32), merkle root (32) and time (4). The time 1,700,000,000 is 0x6553f100, written
        // little-endian as 00 f1 53 65.
        const Bytes expected = Cat(Cat(Cat(Cat({0x00, 0x48}, {0x00, 0x00, 0x00, 0x20}), Bytes(32, 0x42)),
                                       Bytes(block.hashMerkleRoot.begin(), block.hashMerkleRoot.end())),
                                   {0x00, 0xf1, 0x53, 0x65});
        const CTransaction& ctx = txs->m_challenge_tx;
        EXPECT_EQ(HexStr(BytesOf(ctx.vin[0].scriptSig)), HexStr(expected));
        EXPECT_EQ(ctx.version, 0u);
        EXPECT_EQ(ctx.nLockTime, 0u);
        ASSERT_EQ(ctx.vin.size(), 1u);
        EXPECT_TRUE(ctx.vin[0].prevout.IsNull());
        EXPECT_EQ(ctx.vin[0].nSequence, 0u);
        ASSERT_EQ(ctx.vout.size(), 1u);
        EXPECT_EQ(ctx.vout[0].nValue, 0);
        EXPECT_EQ(ctx.vout[0].scriptPubKey, challenge);

        const CTransaction& stx = txs->m_solution_tx;
        EXPECT_EQ(stx.version, 0u);
        ASSERT_EQ(stx.vin.size(), 1u);
        // Spending the challenge transaction by its hash is what binds a signature on the solution
        // transaction to the block's fields.
        EXPECT_EQ(stx.vin[0].prevout, COutPoint(ctx.GetHash(), 0));
        EXPECT_EQ(stx.vin[0].nSequence, 0u);
        EXPECT_TRUE(stx.vin[0].scriptSig.empty());
        EXPECT_TRUE(stx.vin[0].scriptWitness.IsNull());
        ASSERT_EQ(stx.vout.size(), 1u);
        EXPECT_EQ(stx.vout[0].nValue, 0);
        EXPECT_EQ(HexStr(BytesOf(stx.vout[0].scriptPubKey)), "6a");
    }

    // The example shape: an 80-byte tagged push written with OP_PUSHDATA1 is cut to the tag, and
    // another push written longer than needed is rewritten in its shortest form.
    Bytes solution = Solution(CScript() << Bytes(3, 0xab), {Bytes(69, 0xcd)});
    // The script 03 ab ab ab takes 4 bytes plus 1 for its length; the witness takes 1 for the
    // count, 1 for the item length and 69 for the item. That is 5 + 71 = 76, and the 4-byte tag
    // makes the push 80 = 0x50.
    ASSERT_EQ(solution.size(), 76u);
    const Bytes ten(10, 0x3c);
    tb.coinbase_scripts[1] = Cat(Cat(Cat(CommitmentBytes(), {0x4c, 0x0a}), ten), Cat({0x4c, 0x50}, Cat(TAG, solution)));
    const CBlock block = tb.Build();
    const auto txs = SignetTxs::Create(block, challenge);
    ASSERT_TRUE(txs);
    EXPECT_EQ(HexStr(BytesOf(txs->m_solution_tx.vin[0].scriptSig)), "03ababab");
    EXPECT_EQ(txs->m_solution_tx.vin[0].scriptWitness.stack, std::vector<Bytes>{Bytes(69, 0xcd)});

    CMutableTransaction modified(*block.vtx[0]);
    // The expected reduced script: the ten-byte push loses its OP_PUSHDATA1 and becomes 0a plus
    // data, and the solution push becomes 04 plus the tag.
    modified.vout[1].scriptPubKey = ScriptOf(Cat(Cat(Cat(CommitmentBytes(), {0x0a}), ten), Cat({0x04}, TAG)));
    // The root is rebuilt from the reduced coinbase's hash, so it differs from the block's own
    // hashMerkleRoot, which covers the solution.
    const uint256 root = MerkleRootOfHashes({modified.GetHash().ToUint256(), block.vtx[1]->GetHash().ToUint256()});
    const Bytes script_sig = BytesOf(txs->m_challenge_tx.vin[0].scriptSig);
    ASSERT_EQ(script_sig.size(), 74u);
    // The root starts after 2 opcode bytes, 4 version bytes and 32 previous-hash bytes, at offset
    // 38, and ends at 70.
    EXPECT_EQ(HexStr(Bytes(script_sig.begin() + 38, script_sig.begin() + 70)), HexStr(Bytes(root.begin(), root.end())));

    // Other solution bytes leave the commitment as it was.
    tb.coinbase_scripts[1] = Cat(Cat(Cat(CommitmentBytes(), {0x0a}), ten), TaggedPush(Solution(CScript(), {})));
    const auto other = SignetTxs::Create(tb.Build(), challenge);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->m_challenge_tx.GetHash(), txs->m_challenge_tx.GetHash());
    EXPECT_EQ(other->m_solution_tx.vin[0].prevout, txs->m_solution_tx.vin[0].prevout);
}

// Holds the signing context from before the suite's first test until after its last. Tests that
// sign with a key belong in this fixture.
class SignetSignatureTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_context = std::make_unique<SigningContextGuard>(); }
    static void TearDownTestSuite() { s_context.reset(); }
    static inline std::unique_ptr<SigningContextGuard> s_context;
};

TEST_F(SignetSignatureTest, SignatureChallengeCoversTheCommittedFieldsOnly)
{
    CKey key;
    key.SetSecret(Bytes(32, 0x11), /*fCompressedIn=*/true);
    ASSERT_TRUE(key.IsValid());
    const CPubKey pubkey = key.GetPubKey();
    // The challenge takes its signature from the input script, so the solution below has a script
    // and an empty witness.
    const CScript challenge = CScript() << Bytes(pubkey.begin(), pubkey.end()) << OP_CHECKSIG;
    const Consensus::Params params = SignetParams(challenge);

    const TestBlock tb;
    const Bytes solution = MakeSolution(tb, challenge, [&](const CTransaction& tx, const PrecomputedTransactionData& txdata) {
        uint256 hash;
        // The hash type used here must match the byte appended to the signature below, because the
        // verifier reads the type from that byte and hashes accordingly.
        Assert(SignatureHashUnified(hash, CScript{}, tx, 0, SIGHASH_ALL | SIGHASH_UNIFIED, SigVersion::BASE, txdata,
                                    nullptr, MissingDataBehavior::ABORT));
        Bytes sig;
        Assert(key.Sign(hash, sig));
        sig.push_back(SIGHASH_ALL | SIGHASH_UNIFIED);
        return Solution(CScript() << sig, {});
    });
    const CBlock signed_block = tb.Build(solution);
    {
        const auto [ok, log] = Check(signed_block, params);
        EXPECT_TRUE(ok) << log;
    }

    struct Case {
        const char* name;
        std::function<void(CBlock&)> change;
        bool ok;
    };
    // Transactions are held through shared pointers, so a copied block shares them with
    // signed_block. Replacing the pointer with a changed copy leaves the original intact. The
    // header merkle root is not refreshed.
    const auto change_tx = [](CBlock& b, size_t i, const std::function<void(CMutableTransaction&)>& f) {
        CMutableTransaction m(*b.vtx[i]);
        f(m);
        b.vtx[i] = MakeTransactionRef(m);
    };
    // Rows that pass change something outside the commitment. The header's merkle root field is
    // one of these, because the root is recomputed from the transactions; witnesses are another,
    // because transaction hashes leave them out. In the failing rows the solution push stays
    // intact, so they are rejected as invalid and not as parse failures. Index 10 of the
    // commitment script lies inside the 32 fill bytes, so the output is still recognised.
    const std::vector<Case> cases{
        {"unchanged", [](CBlock&) {}, true},
        {"nonce", [](CBlock& b) { b.nNonce += 1; }, true},
        {"bits", [](CBlock& b) { b.nBits = 0x1d00ffff; }, true},
        {"header merkle root", [](CBlock& b) { b.hashMerkleRoot = Filled(1); }, true},
        {"version-2 fields",
         [](CBlock& b) {
             b.fHeaderV2 = true;
             b.nNonce2 = 9;
             b.nNonce3 = 10;
             b.extraNonce[0] = 1;
             b.nHeight = 12;
             b.mmRhs = Filled(3);
         },
         true},
        // The in-memory time is committed, not the wire time an offset shifts.
        {"time offset, XOR key and profile",
         [](CBlock& b) {
             b.fHeaderV2 = true;
             b.nHeaderFlags = 0x07;
             b.nTimeOffset = 1000;
             b.nTxCount = 2;
             b.nXorKeyMaskClearBits = 9;
             b.xorKey[3] = 0x5e;
         },
         true},
        {"witness of the spend", [&](CBlock& b) { change_tx(b, 1, [](auto& m) { m.vin[0].scriptWitness.stack.clear(); }); }, true},
        {"witness of the coinbase", [&](CBlock& b) { change_tx(b, 0, [](auto& m) { m.vin[0].scriptWitness.stack[0][0] = 1; }); }, true},
        {"version", [](CBlock& b) { b.nVersion += 1; }, false},
        {"previous block", [](CBlock& b) { b.hashPrevBlock = Filled(0x43); }, false},
        {"time", [](CBlock& b) { b.nTime += 1; }, false},
        {"spend's output", [&](CBlock& b) { change_tx(b, 1, [](auto& m) { m.vout[0].nValue += 1; }); }, false},
        {"spend's lock time", [&](CBlock& b) { change_tx(b, 1, [](auto& m) { m.nLockTime = 1; }); }, false},
        {"coinbase payout", [&](CBlock& b) { change_tx(b, 0, [](auto& m) { m.vout[0].nValue -= 1; }); }, false},
        {"coinbase input script", [&](CBlock& b) { change_tx(b, 0, [](auto& m) { m.vin[0].scriptSig[1] ^= 1; }); }, false},
        {"commitment bytes", [&](CBlock& b) { change_tx(b, 0, [](auto& m) { m.vout[1].scriptPubKey[10] ^= 1; }); }, false},
        {"extra transaction", [](CBlock& b) { b.vtx.push_back(b.vtx[1]); }, false},
    };
    for (const auto& c : cases) {
        // A fresh copy per case keeps the changes from adding up.
        CBlock block = signed_block;
        c.change(block);
        const auto [ok, log] = Check(block, params);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(log.find(INVALID) != std::string::npos, !c.ok) << c.name << ": " << log;
    }

    // The same signature under another key, and no signature at all, fail.
    const Consensus::Params other = SignetParams(CScript() << Bytes(33, 0x02) << OP_CHECKSIG);
    EXPECT_FALSE(Check(signed_block, other).first);
    // A commitment without a solution parses as empty input, so this block reaches script
    // evaluation and fails there with the invalid message.
    const auto [ok, log] = Check(tb.Build(), params);
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find(INVALID), std::string::npos);
}

TEST_F(SignetSignatureTest, BareModernChallenge)
{
    // The lookup result is dereferenced directly, so this kind has to be present for the test to
    // run.
    const ModernSigKind& kind = *ModernSigKindFor(1, 1);
    Bytes pubkey, secret;
    ASSERT_TRUE(kind.KeyFromSeed(Bytes(32, 0x5a), pubkey, secret));
    uint256 key_hash;
    ASSERT_TRUE(kind.KeyHash(pubkey, key_hash));
    // The script commits to the hash of the key, so the solution has to reveal the key itself next
    // to the signature.
    const CScript challenge = ModernSigScript(key_hash, 1, 1);
    const Consensus::Params params = SignetParams(challenge);

    const TestBlock tb;
    const auto sign = [&](const CTransaction& tx, const PrecomputedTransactionData& txdata) {
        // Input 0 with amount 0, matching the zero value of the challenge output being spent.
        const TransactionSignatureChecker checker(&tx, 0, 0, txdata, MissingDataBehavior::ABORT);
        uint256 message;
        Assert(checker.UnifiedSighash(message));
        Bytes sig;
        Assert(kind.Sign(secret, std::span<const unsigned char>{message.begin(), message.end()}, sig));
        // Returns the bare signature, not a serialised solution, so that the cases below can
        // combine it with the key in valid and invalid ways.
        return sig;
    };
    const Bytes sig = MakeSolution(tb, challenge, sign);
    {
        // The witness order is key, then signature, with an empty input script.
        const auto [ok, log] = Check(tb.Build(Solution(CScript(), {pubkey, sig})), params);
        EXPECT_TRUE(ok) << log;
    }
    Bytes bad_sig = sig;
    bad_sig[5] ^= 0x01;
    // Each entry is a well-formed serialisation, so parsing succeeds and the expected message is
    // the invalid one.
    const std::vector<std::pair<const char*, Bytes>> bad{
        {"flipped signature byte", Solution(CScript(), {pubkey, bad_sig})},
        {"items swapped", Solution(CScript(), {sig, pubkey})},
        {"input script not empty", Solution(CScript() << OP_1, {pubkey, sig})},
        {"no witness", Solution(CScript(), {})},
    };
    for (const auto& [name, solution] : bad) {
        const auto [ok, log] = Check(tb.Build(solution), params);
        EXPECT_FALSE(ok) << name;
        EXPECT_NE(log.find(INVALID), std::string::npos) << name << ": " << log;
    }
}

TEST(SignetTest, NetworkParameters)
{
    // The default challenge is OP_TRUE: any block with a witness commitment passes.
    const SigNetParams default_signet{CChainParams::SigNetOptions{}};
    const Consensus::Params& consensus = default_signet.GetConsensus();
    ASSERT_TRUE(consensus.fSignetBlocks);
    EXPECT_EQ(consensus.signetChallenge, std::vector<uint8_t>{OP_1});
    EXPECT_TRUE(Check(default_signet.GenesisBlock(), consensus).first);

    TestBlock tb;
    tb.header.hashPrevBlock = default_signet.GenesisBlock().GetHash();
    EXPECT_TRUE(Check(tb.Build(), consensus).first);
    // Removes the commitment and leaves the payout alone, so the block fails even though the
    // challenge needs no signature.
    tb.coinbase_scripts.pop_back();
    EXPECT_FALSE(Check(tb.Build(), consensus).first);

    // A challenge nothing satisfies still lets its own genesis block through, and nothing else.
    CChainParams::SigNetOptions options;
    // OP_0 pushes an empty value, which counts as false, so evaluation cannot end in success.
    options.challenge = std::vector<uint8_t>{OP_0};
    const SigNetParams closed_signet{options};
    EXPECT_TRUE(Check(closed_signet.GenesisBlock(), closed_signet.GetConsensus()).first);
    TestBlock next;
    next.header.hashPrevBlock = closed_signet.GenesisBlock().GetHash();
    // The empty solution parses, so the rejection comes from the challenge, as the invalid message
    // confirms.
    const auto [ok, log] = Check(next.Build(Solution(CScript(), {})), closed_signet.GetConsensus());
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find(INVALID), std::string::npos) << log;
}
