/*
 * Builds and checks merkle proofs for selected transactions of a block. The block constructor
 * chooses the transactions and hands the hashes with their match bits to the partial tree, which
 * walks down from the root and stores bits and hashes in depth-first order. Extraction walks in
 * the same order and takes them from the front, so both walks must agree on heights, widths and
 * the pairing of odd nodes. A proof that does not add up gives a zero root, and the caller still
 * has to compare the root with the header.
 */
#include <merkleblock.h>

#include <common/bloom.h>
#include <consensus/flexcap.h>
#include <hash.h>

#include <algorithm>
#include <array>

std::vector<unsigned char> BitVectorToBytes(const std::vector<bool>& bits)
{
    // Rounded up, so 9 bits take 2 bytes.
    std::vector<unsigned char> bytes((bits.size() + 7) / 8);
    for (size_t i = 0; i < bits.size(); ++i) {
        bytes[i / 8] |= static_cast<unsigned char>(bits[i] << (i % 8));
    }
    return bytes;
}

std::vector<bool> BytesToBitVector(const std::vector<unsigned char>& bytes)
{
    // The result is a multiple of 8 long, so up to 7 padding bits may follow the real ones;
    // ExtractMatchingTxids compares byte counts for that reason.
    std::vector<bool> bits(bytes.size() * 8);
    for (size_t i = 0; i < bits.size(); ++i) {
        bits[i] = (bytes[i / 8] >> (i % 8)) & 1;
    }
    return bits;
}

namespace {

uint256 HashPair(const uint256& left, const uint256& right)
{
    return Hash(left, right);
}

} // namespace

bool IsCommitmentOutput(const CTxOut& out)
{
    static constexpr std::array<unsigned char, 6> PREFIX{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
    const CScript& script = out.scriptPubKey;
    return script.size() >= 38 && std::equal(PREFIX.begin(), PREFIX.end(), script.begin());
}

int CPartialMerkleTree::TreeHeight() const
{
    // Finds the first height with a single node: 5 leaves give widths 5, 3, 2 and 1, hence height
    // 3. No leaf or one leaf gives 0.
    int height = 0;
    while (CalcTreeWidth(height) > 1) ++height;
    return height;
}

uint256 CPartialMerkleTree::CalcHash(int height, unsigned int pos, const std::vector<uint256>& vTxid) const
{
    Assert(vTxid.size() != 0);
    if (height == 0) return vTxid[pos];
    const uint256 left = CalcHash(height - 1, pos * 2, vTxid);
    // A node without a right sibling is paired with itself, as in the block's own merkle tree; the
    // other two walks do the same.
    const uint256 right = (pos * 2 + 1 < CalcTreeWidth(height - 1)) ? CalcHash(height - 1, pos * 2 + 1, vTxid) : left;
    return HashPair(left, right);
}

void CPartialMerkleTree::TraverseAndBuild(int height, unsigned int pos, const std::vector<uint256>& leaves, const std::vector<bool>& matches)
{
    // Whether any matched leaf lies below this node.
    bool parent_of_match = false;
    // The leaves below a node are pos << height up to (pos + 1) << height, cut at the leaf count:
    // height 2, position 1 and 6 leaves give leaves 4 and 5. The 64-bit type keeps the shift from
    // wrapping.
    const uint64_t first = static_cast<uint64_t>(pos) << height;
    const uint64_t last = std::min(static_cast<uint64_t>(pos + 1) << height, static_cast<uint64_t>(m_tx_count));
    for (uint64_t p = first; p < last && !parent_of_match; ++p) parent_of_match = matches[p];
    m_bits.push_back(parent_of_match);
    if (height == 0 || !parent_of_match) {
        m_hashes.push_back(CalcHash(height, pos, leaves));
    } else {
        TraverseAndBuild(height - 1, pos * 2, leaves, matches);
        if (pos * 2 + 1 < CalcTreeWidth(height - 1)) TraverseAndBuild(height - 1, pos * 2 + 1, leaves, matches);
    }
}

CPartialMerkleTree::CPartialMerkleTree(const std::vector<uint256>& leaves, const std::vector<bool>& matches)
    : m_tx_count{static_cast<uint32_t>(leaves.size())}, m_bad{false}
{
    Assert(matches.size() == leaves.size());
    TraverseAndBuild(TreeHeight(), 0, leaves, matches);
}

// The two counters are shared by the whole recursion and replay the order of TraverseAndBuild.
// After m_bad is set the returned hashes mean nothing, and ExtractMatchingTxids discards them.
uint256 CPartialMerkleTree::TraverseAndExtract(int height, unsigned int pos, size_t& bits_used, size_t& hashes_used,
                                               std::vector<uint256>& matches, std::vector<unsigned int>& positions)
{
    if (bits_used >= m_bits.size()) {
        m_bad = true;
        return uint256{};
    }
    const bool parent_of_match = m_bits[bits_used++];
    if (height == 0 || !parent_of_match) {
        if (hashes_used >= m_hashes.size()) {
            m_bad = true;
            return uint256{};
        }
        const uint256& hash = m_hashes[hashes_used++];
        if (height == 0 && parent_of_match) {
            matches.push_back(hash);
            positions.push_back(pos);
        }
        return hash;
    }
    const uint256 left = TraverseAndExtract(height - 1, pos * 2, bits_used, hashes_used, matches, positions);
    uint256 right;
    if (pos * 2 + 1 < CalcTreeWidth(height - 1)) {
        right = TraverseAndExtract(height - 1, pos * 2 + 1, bits_used, hashes_used, matches, positions);
        // Equal children would let a proof stand for a list with a duplicated tail.
        if (right == left) m_bad = true;
    } else {
        right = left;
    }
    return HashPair(left, right);
}

uint256 CPartialMerkleTree::ExtractMatchingTxids(std::vector<uint256>& matches, std::vector<unsigned int>& positions)
{
    matches.clear();
    if (m_tx_count == 0) return uint256{};
    // The leaf count may come from a peer and sets the depth of the recursion, so it is bounded
    // before the walk.
    if (m_tx_count > DeriveBlockLimits(FlexCapCeiling()).max_transactions) return uint256{};
    // Every kept hash needs a node, and every node a bit.
    if (m_hashes.size() > m_tx_count) return uint256{};
    if (m_bits.size() < m_hashes.size()) return uint256{};
    size_t bits_used = 0;
    size_t hashes_used = 0;
    const uint256 root = TraverseAndExtract(TreeHeight(), 0, bits_used, hashes_used, matches, positions);
    if (m_bad) return uint256{};
    // Only padding may follow the bits used, and every hash must have been used.
    if ((bits_used + 7) / 8 != (m_bits.size() + 7) / 8) return uint256{};
    if (hashes_used != m_hashes.size()) return uint256{};
    return root;
}

CMerkleBlock::CMerkleBlock(const CBlock& block, BloomFilter* filter, const std::set<Txid>* txids, bool witness)
    : m_header{block.GetBlockHeader()}
{
    std::vector<bool> matches;
    std::vector<uint256> hashes;
    std::vector<uint256> witness_hashes;
    matches.reserve(block.vtx.size());
    hashes.reserve(block.vtx.size());
    if (witness) witness_hashes.reserve(block.vtx.size());
    for (uint32_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx = *block.vtx[i];
        const Txid& txid = tx.GetHash();
        bool matched = false;
        // With a txid set the filter is not consulted, so it is not updated and m_matched stays
        // empty.
        if (txids) {
            matched = txids->contains(txid);
        } else if (filter && filter->MatchAndUpdate(tx)) {
            matched = true;
            m_matched.emplace_back(i, txid);
        }
        matches.push_back(matched);
        hashes.push_back(txid.ToUint256());
        // The coinbase carries the commitment to this tree, so its own witness hash cannot be part
        // of it and counts as zero.
        if (witness) witness_hashes.push_back(i == 0 ? uint256{} : tx.GetWitnessHash().ToUint256());
    }

    if (!witness) {
        m_txn = CPartialMerkleTree(hashes, matches);
        return;
    }

    Assert(!block.vtx.empty());
    m_gentx = block.vtx[0];
    m_gentx_matched = matches[0];
    const auto& outs = m_gentx->vout;
    const bool has_commitment = std::any_of(outs.begin(), outs.end(), IsCommitmentOutput);
    if (has_commitment) {
        // The wtxid tree proves the selection; the txid tree proves only the coinbase, whose
        // commitment ties the wtxid root to the header.
        m_witness_txn = CPartialMerkleTree(witness_hashes, matches);
        std::fill(matches.begin(), matches.end(), false);
    }
    // Set after the fill, so the coinbase is proven with or without a commitment. Its original
    // match bit was saved in m_gentx_matched beforehand.
    matches[0] = true;
    m_txn = CPartialMerkleTree(hashes, matches);
}
