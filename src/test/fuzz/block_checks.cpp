// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The context-free checks a block from a peer meets first: the header, the merkle root and the
// transaction count, the limits, the witness commitment and the mutation test.

#include <test/fuzz/fuzz.h>

#include <chainparams.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>
#include <validation.h>

#include <ios>
#include <vector>

TW_FUZZ_TARGET(block_checks)
{
    if (buffer.empty()) return;
    // The first byte picks which checks run; the rest is the block as a peer sends it.
    const uint8_t options{buffer[0]};
    DataStream s{buffer.subspan(1)};
    ParamsStream ps{s, TX_WITH_WITNESS};
    CBlock block;
    try {
        ps >> block;
    } catch (const std::ios_base::failure&) {
        return;
    }
    const Consensus::Params& params{Params().GetConsensus()};
    const bool check_pow{(options & 1) != 0};
    const bool expect_commitment{(options & 2) != 0};

    const CBlock fresh{block};
    BlockValidationState root_state;
    const bool root_ok{CheckBlockMerkleRoot(fresh, root_state)};
    FUZZ_ASSERT(root_ok == root_state.IsValid());
    FUZZ_ASSERT(root_ok || root_state.GetResult() == BlockValidationResult::BLOCK_MUTATED);

    const CBlock copy{block};
    const bool mutated{IsBlockMutated(copy, expect_commitment)};
    FUZZ_ASSERT(root_ok || mutated);

    try {
        BlockValidationState state;
        const bool ok{CheckBlock(block, state, params, check_pow, /*check_merkle_root=*/true)};
        FUZZ_ASSERT(ok == state.IsValid());
        FUZZ_ASSERT(block.m_checked == (ok && check_pow));
        if (ok) {
            FUZZ_ASSERT(root_ok);
            // A block that passed is taken as checked from then on.
            BlockValidationState again;
            FUZZ_ASSERT(CheckBlock(block, again, params, check_pow, true));
        }
        BlockValidationState witness_state;
        const bool witness_ok{CheckWitnessMalleation(block, expect_commitment, witness_state)};
        FUZZ_ASSERT(witness_ok || witness_state.GetResult() == BlockValidationResult::BLOCK_MUTATED);
    } catch (const std::ios_base::failure&) {
        // The size counter refuses sizes beyond 64 bits; no real input gets there.
    }
}
