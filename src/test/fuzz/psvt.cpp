// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Partially signed transactions from untrusted bytes (users, files, other software): a PSVT that reads
// writes back to bytes that read to the same PSVT, and merging it with itself changes nothing. Read as
// a signer's answer, it gives a request of its transaction nothing but signatures and final scripts
// that verify, and a request of another transaction nothing at all.

#include <test/fuzz/fuzz.h>

#include <psvt.h>
#include <span.h>
#include <streams.h>
#include <util/strencodings.h>

#include <string>
#include <vector>

namespace psvt_fuzz {

std::vector<uint8_t> PsvtBytes(const PartiallySignedTransaction& psvt)
{
    DataStream s;
    SerializePSVT(psvt, s);
    return {UCharCast(s.data()), UCharCast(s.data()) + s.size()};
}

} // namespace psvt_fuzz

TW_FUZZ_TARGET(psvt)
{
    PartiallySignedTransaction psvt;
    std::string error;
    if (!ParsePsvtBytes(psvt, buffer, error)) {
        FUZZ_ASSERT(!error.empty());
        return;
    }
    FUZZ_ASSERT(psvt.tx.has_value());
    FUZZ_ASSERT(psvt.inputs.size() == psvt.tx->vin.size() && psvt.outputs.size() == psvt.tx->vout.size());
    FUZZ_ASSERT(psvt.CountUnsignedInputs() <= psvt.inputs.size());

    // Write -> read -> write is stable.
    const std::vector<uint8_t> written = psvt_fuzz::PsvtBytes(psvt);
    PartiallySignedTransaction reread;
    FUZZ_ASSERT(ParsePsvtBytes(reread, written, error));
    FUZZ_ASSERT(psvt_fuzz::PsvtBytes(reread) == written);

    // Merging with itself, or with what it wrote, adds nothing.
    PartiallySignedTransaction merged = psvt;
    FUZZ_ASSERT(merged.Merge(psvt));
    FUZZ_ASSERT(psvt_fuzz::PsvtBytes(merged) == written);
    PartiallySignedTransaction combined;
    FUZZ_ASSERT(CombinePsvts(combined, {psvt, reread}));
    FUZZ_ASSERT(psvt_fuzz::PsvtBytes(combined) == written);

    // As a signer's answer to itself it adds nothing; to another transaction it is refused.
    PartiallySignedTransaction same = psvt;
    FUZZ_ASSERT(TakeSignatures(same, psvt));
    FUZZ_ASSERT(psvt_fuzz::PsvtBytes(same) == written);
    PartiallySignedTransaction other_tx = psvt;
    other_tx.tx->nLockTime ^= 1;
    const std::vector<uint8_t> other_written = psvt_fuzz::PsvtBytes(other_tx);
    FUZZ_ASSERT(!TakeSignatures(other_tx, psvt));
    FUZZ_ASSERT(psvt_fuzz::PsvtBytes(other_tx) == other_written);

    // A bare request of its transaction gains signatures only: without spent outputs no final script verifies.
    PartiallySignedTransaction bare{*psvt.tx};
    FUZZ_ASSERT(TakeSignatures(bare, psvt));
    FUZZ_ASSERT(bare.tx->GetHash() == psvt.tx->GetHash() && bare.unknown.empty() && bare.global_xpubs.empty());
    for (size_t i = 0; i < bare.inputs.size(); ++i) {
        const PSVTInput& in = bare.inputs[i];
        FUZZ_ASSERT(!in.IsSigned() && !in.non_witness_utxo && in.witness_utxo.IsNull() && in.unknown.empty());
        FUZZ_ASSERT(in.vep32_derivs.empty() && in.redeem_script.empty() && in.witness_script.empty() && !in.sighash);
        FUZZ_ASSERT(in.partial_signatures.size() == psvt.inputs[i].partial_signatures.size());
    }
    for (const PSVTOutput& out : bare.outputs) FUZZ_ASSERT(out.IsNull() && out.taproot_tree.empty());

    // A request with the answer's spent outputs takes a final script exactly when it verifies.
    PartiallySignedTransaction request = psvt;
    for (PSVTInput& in : request.inputs) {
        in.final_scriptSig.clear();
        in.final_scriptwitness = CScriptWitness{};
    }
    FUZZ_ASSERT(TakeSignatures(request, psvt));
    const PrecomputedTransactionData txdata = PrecomputePSVTData(psvt);
    for (unsigned int i = 0; i < psvt.inputs.size(); ++i) {
        FUZZ_ASSERT(request.inputs[i].IsSigned() == (psvt.inputs[i].IsSigned() && PSVTInputSignedAndVerified(psvt, i, &txdata)));
    }

    // The text form carries the same bytes.
    PartiallySignedTransaction from_text;
    FUZZ_ASSERT(ParsePsvtBase64(from_text, Base64Encode(buffer), error));
    FUZZ_ASSERT(psvt_fuzz::PsvtBytes(from_text) == written);
}
