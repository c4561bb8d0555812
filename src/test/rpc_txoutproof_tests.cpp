// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/txoutproof.h>

#include <consensus/merkle.h>
#include <hash.h>
#include <merkleblock.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <ios>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace rpc_txoutproof_tests {

using ProofBytes = std::vector<unsigned char>;

/** A block of n transactions: a coinbase (with a witness commitment when asked) and n - 1 spends with a
 *  witness each, so that every wtxid differs from its txid. The reserved value is `reserved`. */
CBlock ProofBlock(size_t n, bool commitment, const ProofBytes& reserved = ProofBytes(32, 0))
{
    CBlock block;
    block.nVersion = 4;
    block.nTime = 1'800'000'000;
    block.nBits = 0x207fffff;
    CMutableTransaction cb;
    cb.vin.resize(1);
    // The scriptSig and the witness live on the mutable `cb`, which is kept after this first use
    // so that a commitment output can be added to it later.
    cb.vin[0].scriptSig = CScript() << OP_7 << OP_0;
    cb.vin[0].scriptWitness.stack = {reserved};
    cb.vout.emplace_back(50'000, CScript() << OP_0 << ProofBytes(20, 0x61));
    block.vtx.push_back(MakeTransactionRef(cb));
    // Position 0 is the coinbase, so the spends start at 1. The prevout index and the amount carry
    // the full i, which keeps the txids distinct even for 4000 transactions, where the one-byte
    // casts below wrap: i = 256 gives a witness filled with 0x00 and an output program filled with
    // 0x01.
    for (size_t i = 1; i < n; ++i) {
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), static_cast<uint32_t>(i)});
        tx.vin[0].scriptWitness.stack = {ProofBytes(72, static_cast<unsigned char>(i)), ProofBytes(33, 2)};
        tx.vout.emplace_back(static_cast<CAmount>(1000 + i), CScript() << OP_0 << ProofBytes(20, static_cast<unsigned char>(i >> 8)));
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    if (commitment) {
        // The witness root is taken while the coinbase still lacks its commitment output. That
        // works because the coinbase counts as a zero leaf in the wtxid tree, so replacing it
        // afterwards does not move the root.
        const uint256 committed{Hash(WitnessMerkleRootOfBlock(block), std::span<const unsigned char>{reserved})};
        ProofBytes script{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
        // Six prefix bytes and the 32-byte hash make a 38-byte script.
        script.insert(script.end(), committed.begin(), committed.end());
        cb.vout.emplace_back(0, CScript(script.begin(), script.end()));
        block.vtx[0] = MakeTransactionRef(std::move(cb));
    }
    // This has to come last: adding the commitment output changes the coinbase's txid, and with it
    // the merkle root. A root taken earlier would make every proof of a committed block fail.
    block.hashMerkleRoot = MerkleRootOfBlock(block);
    return block;
}

// Turns block positions into the txid set that the CMerkleBlock constructor takes. The set sorts
// by txid, so the order of `positions` is lost here. Positions are not range-checked and must be
// below the block's transaction count.
std::set<Txid> ProofSelection(const CBlock& block, const std::vector<size_t>& positions)
{
    std::set<Txid> txids;
    for (size_t p : positions) txids.insert(block.vtx[p]->GetHash());
    return txids;
}

// Serializes a proof in one of its two forms. Callers pass the same flag here as to the
// CMerkleBlock constructor, because the witness form writes parts that are filled only when the
// proof is built for it.
ProofBytes ProofWrite(const CMerkleBlock& proof, bool witness)
{
    DataStream s;
    if (witness) {
        proof.SerializeWitnessForm(s);
    } else {
        s << proof;
    }
    return {UCharCast(s.data()), UCharCast(s.data()) + s.size()};
}

/** Reads the bytes in the form asked for and verifies the trees; nothing for a proof that does not
 *  verify, and also for one that does not read. */
std::optional<TxoutProofMatches> ProofRead(const ProofBytes& bytes, bool witness)
{
    // Bytes left in the stream after the proof are not looked at, which the last test of this file
    // relies on.
    DataStream s{bytes};
    CMerkleBlock proof;
    try {
        if (witness) {
            proof.UnserializeWitnessForm(s);
        } else {
            s >> proof;
        }
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
    // Verification stands outside the try block, so only a read failure is turned into an empty
    // result; an exception from the verifier itself would surface in the test.
    return VerifyTxoutProofTrees(proof, witness);
}

TEST(TxoutProofTrees, BothFormsRoundTripThroughVerification)
{
    // `selected` must be in ascending order: its first entry decides whether the coinbase was
    // asked for, and the whole list is compared with positions reported in block order.
    struct Case {
        size_t n;
        std::vector<size_t> selected;
    };
    // The sizes cover a tree of a single leaf, odd counts where the last node is paired with
    // itself, and a tree deep enough for long branches. Each size appears with and without the
    // coinbase selected, apart from the smallest ones.
    const std::vector<Case> cases{
        {1, {0}}, {2, {1}}, {2, {0, 1}}, {3, {2}}, {3, {0, 2}}, {7, {1, 4, 6}}, {7, {0}}, {4000, {0, 1, 1999, 3999}}, {4000, {2500}},
    };
    for (const bool commitment : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.n) + " transactions, " + std::to_string(c.selected.size()) + " selected" +
                         (commitment ? ", with a commitment" : ""));
            const CBlock block{ProofBlock(c.n, commitment)};
            const std::set<Txid> txids{ProofSelection(block, c.selected)};
            const bool coinbase_asked{c.selected.front() == 0};

            const auto standard{ProofRead(ProofWrite(CMerkleBlock{block, nullptr, &txids, false}, false), false)};
            ASSERT_TRUE(standard);
            // The expected hashes follow block order, although the txid set given to the proof is
            // sorted differently. This pins that matches come out by position.
            std::vector<uint256> expected;
            for (size_t p : c.selected) expected.push_back(block.vtx[p]->GetHash().ToUint256());
            EXPECT_EQ(standard->hashes, expected);
            EXPECT_EQ(std::vector<size_t>(standard->positions.begin(), standard->positions.end()), c.selected);

            const ProofBytes witness_bytes{ProofWrite(CMerkleBlock{block, nullptr, &txids, true}, true)};
            // The marker: -2 with a commitment, else -1.
            EXPECT_EQ(HexStr(std::span{witness_bytes}.first(4)), commitment ? "feffffff" : "ffffffff");
            // Without a commitment the final byte of the witness form tells whether the coinbase
            // was asked for: 1 for the selection {0, 2}, 0 for {2}.
            if (!commitment) {
                EXPECT_EQ(witness_bytes.back(), coinbase_asked ? 1 : 0);
            }
            const auto witness{ProofRead(witness_bytes, true)};
            ASSERT_TRUE(witness);
            std::vector<uint256> wtxids;
            for (size_t p : c.selected) {
                // The coinbase is named by its txid; without a commitment txids stand for wtxids.
                wtxids.push_back(p == 0 || !commitment ? block.vtx[p]->GetHash().ToUint256()
                                                       : block.vtx[p]->GetWitnessHash().ToUint256());
            }
            EXPECT_EQ(witness->hashes, wtxids);
            EXPECT_EQ(std::vector<size_t>(witness->positions.begin(), witness->positions.end()), c.selected);

            // Each form read as the other proves nothing.
            EXPECT_FALSE(ProofRead(witness_bytes, false));
            EXPECT_FALSE(ProofRead(ProofWrite(CMerkleBlock{block, nullptr, &txids, false}, false), true));
        }
    }
}

TEST(TxoutProofTrees, OneTransactionProofBytes)
{
    const CBlock block{ProofBlock(1, false)};
    const std::set<Txid> txids{ProofSelection(block, {0})};
    DataStream header;
    header << block.GetBlockHeader();
    // HexStr walks the hash in its stored byte order, the order in which the proof serializes it,
    // not the reversed order used for display.
    const std::string txid{HexStr(block.vtx[0]->GetHash())};
    // Count 1, one hash (the coinbase's txid), one flag byte 01.
    EXPECT_EQ(HexStr(ProofWrite(CMerkleBlock{block, nullptr, &txids, false}, false)),
              HexStr(header) + "01000000" + "01" + txid + "01" + "01");
}

TEST(TxoutProofTrees, CoinbaseAloneWithACommitment)
{
    const CBlock block{ProofBlock(7, true)};
    const std::set<Txid> txids{ProofSelection(block, {0})};
    CMerkleBlock proof{block, nullptr, &txids, true};
    // The wtxid tree holds the coinbase's zero leaf; the reply names it by its txid.
    std::vector<uint256> leaves;
    std::vector<unsigned int> positions;
    // Extraction reads the wtxid tree directly, bypassing the verifier, to show the raw leaf
    // before it is swapped for the txid in the reply.
    proof.m_witness_txn.ExtractMatchingTxids(leaves, positions);
    ASSERT_EQ(leaves.size(), 1U);
    EXPECT_TRUE(leaves[0].IsNull());
    const auto matches{VerifyTxoutProofTrees(proof, true)};
    ASSERT_TRUE(matches);
    EXPECT_EQ(matches->hashes, std::vector<uint256>{block.vtx[0]->GetHash().ToUint256()});
    EXPECT_EQ(matches->positions, std::vector<unsigned int>{0});
}

// Starts from one proof that verifies and changes a single thing per case, so that each refusal
// can be put down to that change.
TEST(TxoutProofTrees, RefusalsProveNothing)
{
    const CBlock block{ProofBlock(7, true)};
    const std::set<Txid> txids{ProofSelection(block, {3, 5})};
    const CMerkleBlock good{block, nullptr, &txids, true};
    // The control run uses a copy, which leaves `good` untouched as the template for the cases
    // below.
    CMerkleBlock copy{good};
    ASSERT_TRUE(VerifyTxoutProofTrees(copy, true));

    // Swaps the coinbase's witness stack. A witness is not part of the txid, so the txid tree
    // still matches the header and the refusal has to come from the witness checks.
    const auto with_witness{[&](std::vector<ProofBytes> stack) {
        CMerkleBlock proof{good};
        CMutableTransaction gentx{*proof.m_gentx};
        gentx.vin[0].scriptWitness.stack = std::move(stack);
        proof.m_gentx = MakeTransactionRef(std::move(gentx));
        return proof;
    }};
    // The wtxid tree over the level above the leaves: its root is the real one, its "leaf" an inner node.
    const auto cut_tree{[&] {
        std::vector<uint256> wtxids{uint256{}};
        for (size_t i = 1; i < block.vtx.size(); ++i) wtxids.push_back(block.vtx[i]->GetWitnessHash().ToUint256());
        std::vector<uint256> inner;
        // Hashes the leaves in pairs. With 7 leaves the pairs are (0,1), (2,3), (4,5) and (6,6),
        // the min() pairing the last one with itself, which gives 4 nodes.
        for (size_t i = 0; i < wtxids.size(); i += 2) inner.push_back(Hash(wtxids[i], wtxids[std::min(i + 1, wtxids.size() - 1)]));
        CMerkleBlock proof{good};
        // The flag marks node 1, the hash of wtxids 2 and 3. The tree claims 4 transactions while
        // the txid tree claims 7.
        proof.m_witness_txn = CPartialMerkleTree(inner, {false, true, false, false});
        return proof;
    }};

    struct Case {
        std::string what;
        CMerkleBlock proof;
        bool witness;
    };
    std::vector<Case> cases;
    {
        CMerkleBlock proof{good};
        // Only the header changes, so both trees stay consistent in themselves but no longer lead
        // to the root in the header. Both forms must notice.
        proof.m_header.hashMerkleRoot = uint256::ONE;
        cases.push_back({"a wrong root", proof, false});
        cases.push_back({"a wrong root, witness form", proof, true});
    }
    {
        std::vector<uint256> leaves;
        for (const CTransactionRef& tx : block.vtx) leaves.push_back(tx->GetHash().ToUint256());
        CMerkleBlock proof{good};
        // The leaves are the real txids, so the root is right; what remains to refuse is a proof
        // that selects nothing.
        proof.m_txn = CPartialMerkleTree(leaves, std::vector<bool>(leaves.size(), false));
        cases.push_back({"no match", proof, false});
    }
    cases.push_back({"a coinbase witness of two items", with_witness({ProofBytes(32, 0), ProofBytes(32, 0)}), true});
    cases.push_back({"a coinbase witness of 31 bytes", with_witness({ProofBytes(31, 0)}), true});
    cases.push_back({"a reserved value the commitment was not made with", with_witness({ProofBytes(32, 1)}), true});
    {
        // One wtxid not the block's: the tree reaches a root the commitment does not hold.
        std::vector<uint256> wtxids{uint256{}};
        for (size_t i = 1; i < block.vtx.size(); ++i) wtxids.push_back(block.vtx[i]->GetWitnessHash().ToUint256());
        // Position 4 is not selected, but it is the sibling of selected position 5, so its hash is
        // part of the proof and alters the computed root.
        wtxids[4] = uint256::ONE;
        CMerkleBlock proof{good};
        proof.m_witness_txn = CPartialMerkleTree(wtxids, {false, false, false, true, false, true, false});
        cases.push_back({"a wtxid tree the commitment does not hold", proof, true});
    }
    cases.push_back({"a wtxid tree cut to show an inner node", cut_tree(), true});
    {
        CMerkleBlock proof{good};
        proof.m_witness_txn = CPartialMerkleTree{};
        cases.push_back({"no wtxid tree for a block with a commitment", proof, true});
    }
    {
        // The two blocks differ only in their coinbase, so the txids chosen from the committed
        // block at positions 3 and 5 are found in this one too.
        const CBlock bad{ProofBlock(7, false)};
        CMerkleBlock proof{bad, nullptr, &txids, false};
        cases.push_back({"the standard form read as the witness form", proof, true});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(VerifyTxoutProofTrees(c.proof, c.witness));
    }
}

TEST(TxoutProofTrees, CoinbaseLeftOutWithoutACommitmentUnlessAsked)
{
    const CBlock block{ProofBlock(3, false)};
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        const std::set<Txid> txids{ProofSelection(block, asked ? std::vector<size_t>{0, 2} : std::vector<size_t>{2})};
        const ProofBytes bytes{ProofWrite(CMerkleBlock{block, nullptr, &txids, true}, true)};
        EXPECT_EQ(bytes.back(), asked ? 1 : 0);
        // Bytes after the proof change nothing.
        ProofBytes longer{bytes};
        // The proof's own length is fixed by its contents, so the reader stops before these two
        // bytes.
        longer.insert(longer.end(), {0xde, 0xad});
        for (const ProofBytes& b : {bytes, longer}) {
            const auto matches{ProofRead(b, true)};
            ASSERT_TRUE(matches);
            const std::vector<unsigned int> expected{asked ? std::vector<unsigned int>{0, 2} : std::vector<unsigned int>{2}};
            EXPECT_EQ(matches->positions, expected);
            // Transaction 2 is the last match in both rounds. It is named by its txid, since a
            // block without a commitment has nothing that vouches for a wtxid.
            EXPECT_EQ(matches->hashes.back(), block.vtx[2]->GetHash().ToUint256());
        }
    }
}

} // namespace rpc_txoutproof_tests
