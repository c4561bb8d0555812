/*
 * Checks partial Merkle trees and the block proofs built on them, in both of their wire forms.
 * Helpers make repeatable leaves, transactions and ten-transaction blocks; the proofs are turned
 * into hex, read back and extracted, so that building, wire format and extraction are judged
 * together. Extraction reports a refusal by a zero root and not by an exception, and the tests of
 * malformed proofs rest on that. A block proof selects by filter or by txid set; the witness form
 * also carries the coinbase and, when the block has a commitment, a second tree over witness
 * hashes.
 */
#include <merkleblock.h>

#include <common/bloom.h>
#include <consensus/flexcap.h>
#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <primitives/block.h>
#include <random.h>
#include <streams.h>
#include <test/util/check_failure.h>
#include <test/util/serhex.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace merkleblock_tests {

namespace {

// A leaf is the single SHA-256 of its index in four little-endian bytes. The bytes are split out
// by hand so that the leaves, and with them the expected roots read from the data file, do not
// depend on the host's byte order.
uint256 Leaf(uint32_t i)
{
    unsigned char le[4] = {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i >> 16),
                           static_cast<unsigned char>(i >> 24)};
    uint256 out;
    CSHA256().Write(le, 4).Finalize(out.begin());
    return out;
}

// Leaf i does not depend on n, so a shorter list is a prefix of a longer one; n = 0 gives an empty
// list.
std::vector<uint256> Leaves(uint32_t n)
{
    std::vector<uint256> leaves;
    for (uint32_t i = 0; i < n; ++i) leaves.push_back(Leaf(i));
    return leaves;
}

// Two hex characters stand for one byte, so tests that cut into the result count offsets in
// doubled bytes.
template <typename T>
std::string Hex(const T& obj)
{
    DataStream s;
    s << obj;
    return HexOf(s);
}

// Expects the tree to use up the whole input. The expectation does not stop the test, and a stream
// that parses can still hold an inconsistent proof: that comes out at extraction, not here.
CPartialMerkleTree ReadTree(const std::string& hex)
{
    DataStream s{ParseHex(hex)};
    CPartialMerkleTree tree;
    s >> tree;
    EXPECT_TRUE(s.empty());
    return tree;
}

// The integer is written little-endian, as the tree's transaction count is: 1 becomes "01000000".
std::string U32Hex(uint32_t v)
{
    DataStream s;
    s << v;
    return HexOf(s);
}

/** Root extracted from a tree given in its wire form. */
uint256 RootOf(const std::string& hex)
{
    CPartialMerkleTree tree = ReadTree(hex);
    std::vector<uint256> matches;
    std::vector<unsigned int> positions;
    return tree.ExtractMatchingTxids(matches, positions);
}

// The seed goes into the spent outpoint and the output value, so different seeds give different
// txids. The witness is a single stack item of two bytes; it changes the witness hash and leaves
// the txid alone.
CTransactionRef MakeTx(uint32_t seed, const CScript& out_script, bool witness)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256{static_cast<uint8_t>(seed)}), seed));
    mtx.vout.emplace_back(100 + seed, out_script);
    if (witness) mtx.vin[0].scriptWitness.stack.push_back({0x01, static_cast<uint8_t>(seed)});
    return MakeTransactionRef(std::move(mtx));
}

// Makes a coinbase and nine more transactions, of which 1, 3, 5, 7 and 9 carry a witness. Those
// have a witness hash that differs from the txid, while for the even ones the two are equal, so a
// selection can cover both kinds.
CBlock MakeBlock(bool commitment, bool v2)
{
    CBlock block;
    block.nVersion = 4;
    block.nBits = 0x207fffff;
    block.nTime = 1234;
    // These extra fields go with the longer header: 166 bytes on the wire against 80 for the plain
    // one.
    if (v2) {
        block.fHeaderV2 = true;
        block.nHeight = 77;
        block.mmRhs = uint256{0x99};
    }
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{});
    coinbase.vin[0].scriptSig = CScript() << OP_1 << OP_1;
    coinbase.vout.emplace_back(50, CScript() << OP_1);
    if (commitment) {
        // The four marker bytes of a witness commitment, filled up with zeros to 36 bytes. The
        // hash part is no real commitment to this block; the tests need the output to be
        // recognised, and they compare witness roots with a computed one instead.
        std::vector<unsigned char> push{0xaa, 0x21, 0xa9, 0xed};
        push.resize(36, 0x00);
        coinbase.vout.emplace_back(0, CScript() << OP_RETURN << push);
    }
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    for (uint32_t i = 1; i < 10; ++i) {
        // The output script pushes two bytes of its own, 0xc0 + i and 0x01, which a filter can
        // look for: transaction 3 is found by c3 01.
        block.vtx.push_back(MakeTx(i, CScript() << std::vector<unsigned char>{static_cast<unsigned char>(0xc0 + i), 0x01}, i % 2 == 1));
    }
    // Has to come last, since the root covers the finished transaction list.
    block.hashMerkleRoot = MerkleRootOfBlock(block);
    return block;
}

} // namespace

TEST(MerkleBlock, BitVectorsPackLeastSignificantBitFirst)
{
    EXPECT_EQ(HexStr(BitVectorToBytes({})), "");
    EXPECT_EQ(HexStr(BitVectorToBytes({true})), "01");
    EXPECT_EQ(HexStr(BitVectorToBytes({false, true, true})), "06");
    // Nine flags need two bytes. Index 7 is the top bit of the first byte, 0x80, and index 8 the
    // lowest bit of the second, 0x01.
    EXPECT_EQ(HexStr(BitVectorToBytes({false, false, false, false, false, false, false, true, true})), "8001");
    // Unpacking gives whole bytes, so the nine flags above come back as sixteen. The number of
    // flags in use is not kept, and a reader of a proof must accept the padding in the last byte.
    const std::vector<bool> unpacked = BytesToBitVector({0x80, 0x01});
    ASSERT_EQ(unpacked.size(), 16u);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(unpacked[i], i == 7 || i == 8) << i;
}

// Build, serialize, read back and extract, for 1 to 1,000 leaves with random selections; roots
// against a hashlib computation.
TEST(MerkleBlock, PartialTreesProveRandomSelections)
{
    // Each data line holds a leaf count and a root. A file that cannot be opened stops the test
    // here, and the count at the end catches one that is cut short; otherwise the loop could pass
    // without checking a thing.
    std::ifstream in{std::string(TW_TEST_DATA_DIR) + "/partial_merkle_roots.txt"};
    ASSERT_TRUE(in.good());
    // A fixed seed, so a failing selection comes up again on the next run.
    FastRandomContext rng{true};
    std::string line;
    int counts = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls{line};
        uint32_t n;
        std::string root_hex;
        ls >> n >> root_hex;
        SCOPED_TRACE(n);
        const std::vector<uint256> leaves = Leaves(n);
        // Every density from nothing selected to everything selected.
        for (const int one_in : {0, 1, 2, 17, 200}) {
            std::vector<bool> matches(n);
            std::vector<uint256> selected;
            std::vector<unsigned int> selected_positions;
            for (uint32_t i = 0; i < n; ++i) {
                // The test for 0 comes first, so randrange is not called with an empty range. With
                // 1 the draw can only be 0 and each leaf is selected; with 200 about one leaf in
                // 200 is.
                matches[i] = one_in != 0 && rng.randrange(one_in) == 0;
                if (matches[i]) {
                    selected.push_back(leaves[i]);
                    selected_positions.push_back(i);
                }
            }
            const CPartialMerkleTree built{leaves, matches};
            const std::string wire = Hex(built);
            CPartialMerkleTree tree = ReadTree(wire);
            // Starts with a stale entry, which extraction has to clear before it adds its own
            // matches.
            std::vector<uint256> got{uint256{1}};
            std::vector<unsigned int> positions;
            const uint256 root = tree.ExtractMatchingTxids(got, positions);
            ASSERT_EQ(HexStr(root), HexStr(uint256{ParseHex(root_hex)}));
            EXPECT_EQ(got, selected);
            EXPECT_EQ(positions, selected_positions);
            EXPECT_EQ(tree.GetNumTransactions(), n);
            // The proof is never larger than the leaves themselves plus the bits.
            EXPECT_LE(wire.size() / 2, 4 + 3 + 32 * n + 3 + (2 * n + 7) / 8);
        }
        ++counts;
    }
    EXPECT_EQ(counts, 50);
}

TEST(MerkleBlock, OneLeafTreeIsItsOwnRoot)
{
    const CPartialMerkleTree tree{{Leaf(0)}, {true}};
    // The wire form is the count, one hash, the leaf itself, one flag byte, and the flag 1. With a
    // single leaf the root is that leaf, without further hashing.
    EXPECT_EQ(Hex(tree), U32Hex(1) + "01" + HexStr(Leaf(0)) + "01" + "01");
    CPartialMerkleTree read = ReadTree(Hex(tree));
    std::vector<uint256> matches;
    std::vector<unsigned int> positions;
    EXPECT_EQ(read.ExtractMatchingTxids(matches, positions), Leaf(0));
    EXPECT_EQ(matches, std::vector<uint256>{Leaf(0)});
    EXPECT_EQ(positions, std::vector<unsigned int>{0});
}

TEST(MerkleBlock, InconsistentProofsGiveAZeroRoot)
{
    // Seven leaves, the fourth selected: bits 1 1 0 1 0 1 0 (7 bits, 0x2b), hashes for 4 nodes.
    std::vector<bool> matches(7);
    // The walk goes depth first: root 1, left half 1, leaves 0-1 unexpanded 0, leaves 2-3 expanded
    // 1, leaf 2 not selected 0, leaf 3 selected 1, right half unexpanded 0. Each node where the
    // walk stops gives one hash, four in all.
    matches[3] = true;
    const std::string good = Hex(CPartialMerkleTree{Leaves(7), matches});
    ASSERT_EQ(RootOf(good), MerkleRootOfHashes(Leaves(7)));
    // The proof is cut at fixed places: 8 characters of count, 2 for the number of hashes, 64 per
    // hash, and the flags with their length. The assertions on "04" and "012b" confirm the cuts
    // before the cases below are put together from the parts.
    const std::string count = good.substr(0, 8);
    const std::string hashes = good.substr(10, 4 * 64);
    ASSERT_EQ(good.substr(8, 2), "04");
    const std::string bits = good.substr(8 + 2 + 4 * 64);
    ASSERT_EQ(bits, "012b");

    const uint32_t limit = static_cast<uint32_t>(DeriveBlockLimits(FlexCapCeiling()).max_transactions);
    struct Case {
        const char* name;
        std::string wire;
        bool accepted;
    };
    // Each row is count, number of hashes, hashes, number of flag bytes, flag bytes. In the row
    // with a spare byte, for example, the seven flags fit into 2b, so the second flag byte is not
    // reached by the walk and the proof is refused.
    const std::vector<Case> cases{
        {"no transactions", U32Hex(0) + "00" + "00", false},
        {"no transactions but a hash", U32Hex(0) + "01" + HexStr(Leaf(0)) + "0101", false},
        // A root that is one unexpanded hash: valid at any count up to the limit.
        {"count at the limit", U32Hex(limit) + "01" + HexStr(Leaf(0)) + "0100", true},
        {"count above the limit", U32Hex(limit + 1) + "01" + HexStr(Leaf(0)) + "0100", false},
        {"spare byte", count + "04" + hashes + "02" + "2b00", false},
        {"unused hash", count + "05" + hashes + HexStr(Leaf(9)) + bits, false},
        {"more hashes than transactions", U32Hex(1) + "02" + HexStr(Leaf(0)) + HexStr(Leaf(1)) + "0101", false},
        {"fewer bits than hashes", count + "04" + hashes + "00", false},
        {"no bits", U32Hex(300) + "01" + HexStr(Leaf(0)) + "00", false},
        // 300 leaves: eight set bits lead down the left edge and run out one level above the leaves.
        {"missing bits", U32Hex(300) + "01" + HexStr(Leaf(0)) + "01ff", false},
        {"hashes run out", count + "03" + hashes.substr(0, 3 * 64) + bits, false},
        {"well formed", good, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Even the refused rows parse to the end of their bytes, so the zero root is the one sign
        // of refusal.
        const uint256 root = RootOf(c.wire);
        EXPECT_EQ(root.IsNull(), !c.accepted);
    }
    // The proof's root is the only hash for an unexpanded root.
    EXPECT_EQ(RootOf(U32Hex(limit) + "01" + HexStr(Leaf(0)) + "0100"), Leaf(0));

    // Two equal right and left subtrees: a duplicated tail.
    std::vector<uint256> dup = Leaves(3);
    // Hashing pairs an odd last node with itself, so leaves a, b, c and a, b, c, c have the same
    // root. Selecting both copies expands their parent and shows two equal children, which
    // extraction refuses; the three-leaf form of the same tree passes.
    dup.push_back(dup[2]);
    EXPECT_TRUE(RootOf(Hex(CPartialMerkleTree{dup, {false, false, true, true}})).IsNull());
    EXPECT_FALSE(RootOf(Hex(CPartialMerkleTree{Leaves(3), {false, false, true}})).IsNull());
}

TEST(MerkleBlock, EmptyTreeAndEmptyLeafListAreRefused)
{
    CPartialMerkleTree tree;
    // The stale entry must be gone even though extraction refuses the empty tree.
    std::vector<uint256> matches{uint256{1}};
    std::vector<unsigned int> positions;
    EXPECT_TRUE(tree.ExtractMatchingTxids(matches, positions).IsNull());
    EXPECT_TRUE(matches.empty());
    EXPECT_NE(CheckFailureText([&] { (void)tree.CalcHash(0, 0, {}); }).find("vTxid.size() != 0"), std::string::npos);
}

TEST(MerkleBlock, NetworkFormWithFilterAndTxidSet)
{
    for (const bool v2 : {false, true}) {
        SCOPED_TRACE(v2);
        const CBlock block = MakeBlock(false, v2);
        // The low false-positive rate and the fixed tweak make the two matches repeatable. The
        // filter is handed over as a mutable pointer, so each round builds a new one.
        BloomFilter filter{10, 0.000001, 0, BLOOM_UPDATE_ALL};
        filter.Insert(std::vector<unsigned char>{0xc3, 0x01});
        filter.Insert(std::vector<unsigned char>{0xc8, 0x01});
        const CMerkleBlock mb{block, &filter, nullptr, false};
        ASSERT_EQ(mb.m_matched.size(), 2u);
        EXPECT_EQ(mb.m_matched[0], std::make_pair(uint32_t{3}, block.vtx[3]->GetHash()));
        EXPECT_EQ(mb.m_matched[1], std::make_pair(uint32_t{8}, block.vtx[8]->GetHash()));
        EXPECT_FALSE(mb.m_gentx);

        const std::string wire = Hex(mb);
        // The block proof opens with the plain header, so its length in hex is twice 80 or 166
        // characters.
        EXPECT_EQ(wire.substr(0, (v2 ? 166 : 80) * 2), Hex(block.GetBlockHeader()));
        DataStream s{ParseHex(wire)};
        CMerkleBlock read;
        s >> read;
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(read.m_header, block.GetBlockHeader());
        std::vector<uint256> matches;
        std::vector<unsigned int> positions;
        EXPECT_EQ(read.m_txn.ExtractMatchingTxids(matches, positions), block.hashMerkleRoot);
        EXPECT_EQ(positions, (std::vector<unsigned int>{3, 8}));

        const std::set<Txid> txids{block.vtx[0]->GetHash(), block.vtx[5]->GetHash()};
        // The txid set selects for the tree alone and leaves m_matched empty, unlike the filter
        // above.
        CMerkleBlock by_set{block, nullptr, &txids, false};
        EXPECT_TRUE(by_set.m_matched.empty());
        EXPECT_EQ(by_set.m_txn.ExtractMatchingTxids(matches, positions), block.hashMerkleRoot);
        EXPECT_EQ(matches, (std::vector<uint256>{block.vtx[0]->GetHash().ToUint256(), block.vtx[5]->GetHash().ToUint256()}));
    }
}

TEST(MerkleBlock, WitnessFormWithoutCommitment)
{
    const CBlock block = MakeBlock(false, true);
    for (const bool coinbase_selected : {false, true}) {
        SCOPED_TRACE(coinbase_selected);
        std::set<Txid> txids{block.vtx[4]->GetHash()};
        if (coinbase_selected) txids.insert(block.vtx[0]->GetHash());
        const CMerkleBlock mb{block, nullptr, &txids, true};
        EXPECT_EQ(mb.m_gentx, block.vtx[0]);
        // The coinbase travels with the proof in both rounds, so this flag alone tells whether the
        // caller asked for it.
        EXPECT_EQ(mb.m_gentx_matched, coinbase_selected);
        EXPECT_EQ(mb.m_witness_txn.GetNumTransactions(), 0u);
        DataStream s;
        mb.SerializeWitnessForm(s);
        const std::string wire = HexOf(s);
        // The opening word tells the two variants apart: ffffffff without a commitment, and
        // feffffff, the little-endian form of 0xfffffffe, with one. The last byte is the flag for
        // a selected coinbase.
        EXPECT_EQ(wire.substr(0, 8), "ffffffff");
        EXPECT_EQ(wire.substr(wire.size() - 2), coinbase_selected ? "01" : "00");

        CMerkleBlock read;
        read.UnserializeWitnessForm(s);
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(read.m_gentx_matched, coinbase_selected);
        EXPECT_EQ(read.m_gentx->GetWitnessHash(), block.vtx[0]->GetWitnessHash());
        std::vector<uint256> matches;
        std::vector<unsigned int> positions;
        // The coinbase is always proven, beside the selection.
        EXPECT_EQ(read.m_txn.ExtractMatchingTxids(matches, positions), block.hashMerkleRoot);
        EXPECT_EQ(positions, (std::vector<unsigned int>{0, 4}));

        // The witness variant has no network form.
        EXPECT_NE(CheckFailureText([&] { (void)Hex(mb); }).find("!m_gentx"), std::string::npos);
    }
}

TEST(MerkleBlock, WitnessFormWithCommitment)
{
    const CBlock block = MakeBlock(true, true);
    // Transaction 3 has a witness and 6 has none, so the witness tree is tried with a leaf that
    // differs from the txid and with one that equals it.
    const std::set<Txid> txids{block.vtx[3]->GetHash(), block.vtx[6]->GetHash()};
    const CMerkleBlock mb{block, nullptr, &txids, true};
    DataStream s;
    mb.SerializeWitnessForm(s);
    EXPECT_EQ(HexOf(s).substr(0, 8), "feffffff");
    CMerkleBlock read;
    read.UnserializeWitnessForm(s);
    EXPECT_TRUE(s.empty());

    std::vector<uint256> matches;
    std::vector<unsigned int> positions;
    // The txid tree proves only the coinbase, which carries the commitment.
    EXPECT_EQ(read.m_txn.ExtractMatchingTxids(matches, positions), block.hashMerkleRoot);
    EXPECT_EQ(positions, std::vector<unsigned int>{0});
    // The wtxid tree proves the selection by witness hash, the coinbase's counted as zero.
    positions.clear();
    EXPECT_EQ(read.m_witness_txn.ExtractMatchingTxids(matches, positions), WitnessMerkleRootOfBlock(block));
    EXPECT_EQ(positions, (std::vector<unsigned int>{3, 6}));
    EXPECT_EQ(matches, (std::vector<uint256>{block.vtx[3]->GetWitnessHash().ToUint256(), block.vtx[6]->GetWitnessHash().ToUint256()}));

    // Any other opening word is refused.
    DataStream bad{ParseHex("fdffffff")};
    EXPECT_THROW(read.UnserializeWitnessForm(bad), std::ios_base::failure);
}

} // namespace merkleblock_tests
