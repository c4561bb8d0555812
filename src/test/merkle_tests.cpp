/*
 * Checks Merkle roots, their mutation flag and Merkle branches, first over plain hashes and then
 * over blocks. Small trees have their expected root spelled out as nested H calls, while larger
 * ones are compared with the level-by-level NaiveRoot. Branches are folded back up by
 * RootFromBranch and must arrive at the same root. The block test builds transactions with MakeTx
 * and expects the block functions to agree with the hash functions run over lists of txids and
 * wtxids.
 */
#include <consensus/merkle.h>

#include <hash.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

// Order matters: l is hashed first, so H(a, b) and H(b, a) are different nodes.
uint256 H(const uint256& l, const uint256& r)
{
    return Hash(l, r);
}

// Equal bytes give equal leaves, which the tests use to build repeated hashes on purpose.
uint256 Leaf(uint8_t v)
{
    return Hash(std::vector<uint8_t>{v});
}

/** Walks a branch from a leaf up: the position's bits say on which side the sibling stands. */
uint256 RootFromBranch(uint256 leaf, const std::vector<uint256>& branch, uint32_t position)
{
    for (const uint256& sibling : branch) {
        // Position 2 of {a, b, c} has branch {c, H(a, b)}: bit 0 is clear, giving H(c, c), then
        // the next bit is set, giving H(H(a, b), H(c, c)).
        leaf = (position & 1) ? H(sibling, leaf) : H(leaf, sibling);
        position >>= 1;
    }
    return leaf;
}

/** The plain definition, level by level, for comparison. */
uint256 NaiveRoot(std::vector<uint256> level)
{
    if (level.empty()) return uint256();
    while (level.size() > 1) {
        std::vector<uint256> next;
        // A node without a right neighbour is paired with itself: with three nodes, i = 2 finds 3
        // < 3 false and hashes level[2] twice.
        for (size_t i = 0; i < level.size(); i += 2) next.push_back(H(level[i], level[i + 1 < level.size() ? i + 1 : i]));
        level = std::move(next);
    }
    return level[0];
}

// The lock time also goes into the spent output index and the output value, so different values
// give different txids. The witness changes only the wtxid.
CTransactionRef MakeTx(uint32_t lock_time, bool witness)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256{1}), lock_time));
    mtx.vout.emplace_back(lock_time, CScript());
    mtx.nLockTime = lock_time;
    if (witness) mtx.vin[0].scriptWitness.stack.push_back({0x01, static_cast<uint8_t>(lock_time)});
    return MakeTransactionRef(std::move(mtx));
}

} // namespace

TEST(MerkleTests, RootExamples)
{
    const uint256 a = Leaf(1), b = Leaf(2), c = Leaf(3), d = Leaf(4);
    struct Case {
        const char* name;
        std::vector<uint256> leaves;
        uint256 root;
        bool mutated;
    };
    // The flag is expected only where two separate nodes of one pair are equal, at any level. An
    // odd node hashed with itself does not count, nor do equal neighbours that fall into different
    // pairs, as b and b do at indexes 1 and 2 of {a, b, b, c}.
    const std::vector<Case> cases{
        {"empty", {}, uint256(), false},
        {"one leaf", {a}, a, false},
        {"two", {a, b}, H(a, b), false},
        {"two equal", {a, a}, H(a, a), true},
        {"three", {a, b, c}, H(H(a, b), H(c, c)), false},
        {"three with last repeated", {a, b, c, c}, H(H(a, b), H(c, c)), true},
        {"four", {a, b, c, d}, H(H(a, b), H(c, d)), false},
        {"five: duplicated odd node is no mutation", {a, b, c, d, a}, H(H(H(a, b), H(c, d)), H(H(a, a), H(a, a))), false},
        {"equal pair at a higher level", {a, b, a, b}, H(H(a, b), H(a, b)), true},
        {"equal hashes not paired", {a, b, b, c}, H(H(a, b), H(b, c)), false},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // Starts as the opposite of the expected value, so a call that leaves the flag unwritten
        // fails the check.
        bool mutated = !cs.mutated;
        EXPECT_EQ(MerkleRootOfHashes(cs.leaves, &mutated), cs.root);
        EXPECT_EQ(mutated, cs.mutated);
        EXPECT_EQ(MerkleRootOfHashes(cs.leaves), cs.root);
        // In place: the same root and flag, computed within the leaves' own room.
        std::vector<uint256> room{cs.leaves};
        // Stands one past the span handed over below. Padding an odd level by writing a copy
        // behind the last leaf would overwrite it.
        const uint256 guard{Leaf(0xee)};
        room.push_back(guard);
        mutated = !cs.mutated;
        EXPECT_EQ(MerkleRootInPlace(std::span{room}.first(cs.leaves.size()), &mutated), cs.root);
        EXPECT_EQ(mutated, cs.mutated);
        EXPECT_EQ(room.back(), guard);
    }
}

TEST(MerkleTests, BatchedRootMatchesDefinition)
{
    // Sizes around the widths of the batched hashing (1, 2, 4 and 8 pairs at once) and odd levels.
    for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, size_t{17},
                     size_t{31}, size_t{33}, size_t{100}, size_t{257}}) {
        std::vector<uint256> leaves;
        // The cast wraps, so at n = 257 the last leaf equals the first. They never form a pair,
        // because the last one is odd and is hashed with itself, so no mutation is expected.
        for (size_t i = 0; i < n; ++i) leaves.push_back(Leaf(static_cast<uint8_t>(i)));
        bool mutated = true;
        EXPECT_EQ(MerkleRootOfHashes(leaves, &mutated), NaiveRoot(leaves)) << n;
        EXPECT_FALSE(mutated) << n;
        // The in-place call works on a copy, which keeps leaves intact for the reference root and
        // for refilling room below.
        std::vector<uint256> room{leaves};
        mutated = true;
        EXPECT_EQ(MerkleRootInPlace(room, &mutated), NaiveRoot(leaves)) << n;
        EXPECT_FALSE(mutated) << n;
        // A repeated last pair is a mutation at any size: the last complete pair of the leaves.
        if (n >= 2 && n % 2 == 0) {
            room = leaves;
            room[n - 1] = room[n - 2];
            // Computed before the in-place call, which may overwrite room.
            const uint256 expected{NaiveRoot(room)};
            EXPECT_EQ(MerkleRootInPlace(room, &mutated), expected) << n;
            EXPECT_TRUE(mutated) << n;
        }
    }
}

TEST(MerkleTests, BranchExamplesAndAllPositions)
{
    const uint256 a = Leaf(1), b = Leaf(2), c = Leaf(3), d = Leaf(4);
    // Leaf c is the odd one out, so its first sibling is c itself.
    EXPECT_EQ(ComputeMerkleBranch({a, b, c}, 2), (std::vector<uint256>{c, H(a, b)}));
    EXPECT_EQ(ComputeMerkleBranch({a, b, c, d}, 0), (std::vector<uint256>{b, H(c, d)}));
    EXPECT_EQ(ComputeMerkleBranch({a, b, c, d}, 3), (std::vector<uint256>{c, H(a, b)}));
    EXPECT_TRUE(ComputeMerkleBranch({}, 0).empty());
    EXPECT_TRUE(ComputeMerkleBranch({a}, 0).empty());
    // A position at or past the number of leaves yields an empty branch, the same result as for a
    // lone leaf, so emptiness alone does not tell the two apart.
    EXPECT_TRUE(ComputeMerkleBranch({a, b, c}, 3).empty());
    EXPECT_TRUE(ComputeMerkleBranch({a, b, c}, 0xffffffff).empty());

    // Every position of every size up to 40: the branch leads from the leaf to the root.
    for (uint32_t n = 2; n <= 40; ++n) {
        std::vector<uint256> leaves;
        for (uint32_t i = 0; i < n; ++i) leaves.push_back(Leaf(static_cast<uint8_t>(i)));
        const uint256 root = MerkleRootOfHashes(leaves);
        // Ends as the number of levels above the leaves, the smallest depth with 2^depth >= n: 2
        // for n = 4, 3 for n = 5.
        size_t depth = 0;
        while ((uint32_t{1} << depth) < n) ++depth;
        for (uint32_t pos = 0; pos < n; ++pos) {
            const auto branch = ComputeMerkleBranch(leaves, pos);
            EXPECT_EQ(branch.size(), depth) << n << " " << pos;
            EXPECT_EQ(RootFromBranch(leaves[pos], branch, pos), root) << n << " " << pos;
        }
    }
}

TEST(MerkleTests, BlockRoots)
{
    // The genesis coinbase: its txid is the merkle root of a block holding only it.
    const auto bytes = ParseHex(
        "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff020000ffffffff0100f2052a010000002321000000"
        "000000000000000000000000000000000000000000000000000000000000ac00000000");
    DataStream s{bytes};
    ParamsStream ps{s, TX_WITH_WITNESS};
    CBlock genesis;
    genesis.vtx.push_back(DecodeTransaction(ps));
    bool mutated = true;
    EXPECT_EQ(MerkleRootOfBlock(genesis, &mutated).ToString(), "9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504");
    EXPECT_FALSE(mutated);
    // The coinbase counts as a zero hash in the witness tree, and a single leaf is its own root.
    EXPECT_TRUE(WitnessMerkleRootOfBlock(genesis).IsNull());
    EXPECT_TRUE(BlockMerkleBranch(genesis, 0).empty());

    CBlock block;
    // Transactions 1 and 3 carry a witness, so their wtxids differ from their txids.
    for (uint32_t i = 0; i < 5; ++i) block.vtx.push_back(MakeTx(i, i % 2 == 1));
    std::vector<uint256> txids, wtxids;
    for (const auto& tx : block.vtx) {
        txids.push_back(tx->GetHash().ToUint256());
        wtxids.push_back(tx->GetWitnessHash().ToUint256());
    }
    // Mirrors the zero hash that stands for the coinbase in the witness tree.
    wtxids[0].SetNull();
    EXPECT_EQ(MerkleRootOfBlock(block), NaiveRoot(txids));
    EXPECT_EQ(WitnessMerkleRootOfBlock(block), NaiveRoot(wtxids));
    EXPECT_NE(MerkleRootOfBlock(block), WitnessMerkleRootOfBlock(block));
    EXPECT_EQ(BlockMerkleBranch(block, 0), ComputeMerkleBranch(txids, 0));
    EXPECT_EQ(RootFromBranch(txids[0], BlockMerkleBranch(block, 0), 0), MerkleRootOfBlock(block));

    // Repeating the last of an odd number of transactions keeps the root; only the padded list
    // reports the mutation.
    CBlock padded = block;
    // Five transactions become six. The fifth was already paired with itself, so the next level
    // holds the same three nodes as before.
    padded.vtx.push_back(block.vtx.back());
    bool m_real = true, m_padded = false;
    const uint256 r_real = MerkleRootOfBlock(block, &m_real);
    const uint256 r_padded = MerkleRootOfBlock(padded, &m_padded);
    EXPECT_EQ(r_real, r_padded);
    EXPECT_FALSE(m_real);
    EXPECT_TRUE(m_padded);
    bool m_witness = true;
    // Only the flag matters here: the repeated transaction has the same wtxid twice, so the
    // witness tree reports the mutation too.
    WitnessMerkleRootOfBlock(padded, &m_witness);
    EXPECT_TRUE(m_witness);
}
