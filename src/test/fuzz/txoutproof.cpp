// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Inclusion proofs from untrusted bytes (verifytxoutproof): read in either form and verified without
// the chain. A proof that verifies has a consistent tree that reaches its header's root, and as many
// positions as hashes, increasing and inside the tree.

#include <test/fuzz/fuzz.h>

#include <merkleblock.h>
#include <rpc/txoutproof.h>
#include <streams.h>
#include <uint256.h>

#include <cstddef>
#include <ios>
#include <optional>
#include <vector>

TW_FUZZ_TARGET(txoutproof)
{
    for (const bool witness : {false, true}) {
        DataStream stream{buffer};
        CMerkleBlock proof;
        try {
            if (witness) {
                proof.UnserializeWitnessForm(stream);
            } else {
                stream >> proof;
            }
        } catch (const std::ios_base::failure&) {
            continue;
        }
        const std::optional<TxoutProofMatches> matches{VerifyTxoutProofTrees(proof, witness)};
        if (!matches) continue;
        FUZZ_ASSERT(matches->hashes.size() == matches->positions.size());
        for (size_t i = 0; i < matches->positions.size(); ++i) {
            FUZZ_ASSERT(matches->positions[i] < proof.m_txn.GetNumTransactions());
            if (i > 0) FUZZ_ASSERT(matches->positions[i - 1] < matches->positions[i]);
        }
        std::vector<uint256> txids;
        std::vector<unsigned int> positions;
        FUZZ_ASSERT(proof.m_txn.ExtractMatchingTxids(txids, positions) == proof.m_header.hashMerkleRoot);
        FUZZ_ASSERT(!txids.empty());
        if (witness) FUZZ_ASSERT(positions.front() == 0 && proof.m_gentx && proof.m_gentx->IsCoinBase());
    }
}
