// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Partially signed transactions from untrusted bytes (users, files, other software): a PSVT that reads
// writes back to bytes that read to the same PSVT, and merging it with itself changes nothing.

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

    // The text form carries the same bytes.
    PartiallySignedTransaction from_text;
    FUZZ_ASSERT(ParsePsvtBase64(from_text, Base64Encode(buffer), error));
    FUZZ_ASSERT(psvt_fuzz::PsvtBytes(from_text) == written);
}
