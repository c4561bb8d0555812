// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_PSVT_H
#define TARNWICK_NODE_PSVT_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <psvt.h>
#include <pubkey.h>
#include <uint256.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace node {

/** Where one input of a PSVT stands. */
struct PSVTInputAnalysis {
    /** The input's spent output is known. */
    bool has_utxo{false};
    /** The input's final scripts verify. */
    bool is_final{false};
    /** The role that must act next on this input. */
    PSVTRole next{PSVTRole::CREATOR};
    /** Key ids whose public keys are needed and missing. */
    std::vector<CKeyID> missing_pubkeys;
    /** Key ids whose signatures are needed and absent. */
    std::vector<CKeyID> missing_sigs;
    /** Id of the redeem script that is needed and missing; all zero when none is. */
    uint160 missing_redeem_script;
    /** SHA-256 of the witness script that is needed and missing; all zero when none is. */
    uint256 missing_witness_script;
};

/** Where a whole PSVT stands. An invalid PSVT has an error, no inputs and next CREATOR; a valid one an empty error. */
struct PSVTAnalysis {
    /** Virtual size of the finished transaction, when every input can be finished. */
    std::optional<size_t> estimated_vsize;
    /** fee over estimated_vsize. */
    std::optional<CFeeRate> estimated_feerate;
    /** Spent amounts less output amounts, when every spent output is known; may be negative. */
    std::optional<CAmount> fee;
    /** One entry per transaction input, in order. */
    std::vector<PSVTInputAnalysis> inputs;
    /** The role that must act next on the PSVT as a whole. */
    PSVTRole next{PSVTRole::CREATOR};
    /** Empty, or why the PSVT is invalid. */
    std::string error;
};

/**
 * Analyses a PSVT, which must hold tx: per input what is known and missing and who acts next, and
 * the fee, the estimated virtual size (signature-operation and data-carrier charges from the relay
 * settings) and the fee rate when they can be known. Inputs that can be finished without keys are
 * finished in the copy only. Throws std::ios_base::failure when the size computation overflows.
 */
PSVTAnalysis AnalyzePSVT(PartiallySignedTransaction psvt);

} // namespace node

#endif // TARNWICK_NODE_PSVT_H
