#include <consensus/merkle.h>

#include <crypto/sha256.h>
#include <hash.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <limits>

uint256 MerkleRootInPlace(std::span<uint256> hashes, bool* mutated)
{
    static_assert(sizeof(uint256) == 32);
    bool mutation = false;
    size_t size{hashes.size()};
    while (size > 1) {
        if (mutated && !mutation) {
            // Before the odd-length pairing: the last node paired with itself is not a mutation.
            for (size_t pos = 0; pos + 1 < size; pos += 2) {
                if (hashes[pos] == hashes[pos + 1]) {
                    mutation = true;
                    break;
                }
            }
        }
        const size_t pairs{size / 2};
        // Each parent lands at or before its left child, so the level is overwritten in order.
        SHA256D64(hashes[0].data(), hashes[0].data(), pairs);
        if (size & 1) {
            std::array<unsigned char, 64> last;
            std::copy(hashes[size - 1].begin(), hashes[size - 1].end(), last.begin());
            std::copy(hashes[size - 1].begin(), hashes[size - 1].end(), last.begin() + 32);
            SHA256D64(hashes[pairs].data(), last.data(), 1);
        }
        size = pairs + (size & 1);
    }
    if (mutated) *mutated = mutation;
    if (hashes.empty()) return uint256();
    return hashes[0];
}

uint256 MerkleRootOfHashes(std::vector<uint256> hashes, bool* mutated)
{
    return MerkleRootInPlace(hashes, mutated);
}

uint256 MerkleRootOfBlock(const CBlock& block, bool* mutated)
{
    std::vector<uint256> leaves;
    leaves.resize(block.vtx.size());
    for (size_t s = 0; s < block.vtx.size(); s++) leaves[s] = block.vtx[s]->GetHash().ToUint256();
    return MerkleRootOfHashes(std::move(leaves), mutated);
}

uint256 WitnessMerkleRootOfBlock(const CBlock& block, bool* mutated)
{
    Assert(!block.vtx.empty());
    std::vector<uint256> leaves;
    leaves.resize(block.vtx.size());
    // leaves[0] stays zero: the coinbase commits to the others, not to itself.
    for (size_t s = 1; s < block.vtx.size(); s++) leaves[s] = block.vtx[s]->GetWitnessHash().ToUint256();
    return MerkleRootOfHashes(std::move(leaves), mutated);
}

namespace {
uint256 Parent(const uint256& left, const uint256& right)
{
    return Hash(left, right);
}
} // namespace

std::vector<uint256> ComputeMerkleBranch(const std::vector<uint256>& leaves, uint32_t position)
{
    std::vector<uint256> branch;
    if (leaves.empty()) return branch;
    // One stored subtree per level: at most 2^32 leaves.
    Assert(leaves.size() <= std::numeric_limits<uint32_t>::max());

    std::array<uint256, 32> inner;
    uint64_t count = 0;
    int match_level = -1; // level at which the stored subtree holds the path node
    while (count < leaves.size()) {
        uint256 h = leaves[count];
        bool on_path = count == position;
        ++count;
        int level = 0;
        // Combine with the stored subtree of every level at which the leaf count carries.
        for (; !(count & (uint64_t{1} << level)); ++level) {
            if (on_path) {
                branch.push_back(inner[level]);
            } else if (match_level == level) {
                branch.push_back(h);
                on_path = true;
            }
            h = Parent(inner[level], h);
        }
        inner[level] = h;
        if (on_path) match_level = level;
    }

    // Final sweep from the lowest stored subtree: pair odd nodes with themselves until one root remains.
    int level = 0;
    while (!(count & (uint64_t{1} << level))) ++level;
    uint256 h = inner[level];
    bool on_path = match_level == level;
    while (count != (uint64_t{1} << level)) {
        if (on_path) branch.push_back(h);
        h = Parent(h, h);
        count += uint64_t{1} << level;
        ++level;
        while (!(count & (uint64_t{1} << level))) {
            if (on_path) {
                branch.push_back(inner[level]);
            } else if (match_level == level) {
                branch.push_back(h);
                on_path = true;
            }
            h = Parent(inner[level], h);
            ++level;
        }
    }
    return branch;
}

std::vector<uint256> BlockMerkleBranch(const CBlock& block, uint32_t position)
{
    std::vector<uint256> leaves;
    leaves.resize(block.vtx.size());
    for (size_t s = 0; s < block.vtx.size(); s++) leaves[s] = block.vtx[s]->GetHash().ToUint256();
    return ComputeMerkleBranch(leaves, position);
}
