// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Descriptor texts from wallet imports and RPC callers.

#include <test/fuzz/fuzz.h>

#include <key.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>

#include <string>
#include <vector>

namespace {

/** Longer texts only measure memory: multipath alignment copies keys and trees once per alternative. */
constexpr size_t MAX_DESCRIPTOR_TEXT = 10000;

void InitDescriptor()
{
    FuzzInitCommon();
    ECC_Start();
}

} // namespace

TW_FUZZ_TARGET_INIT(descriptor_parse, InitDescriptor)
{
    FuzzInput input{buffer};
    const bool require_checksum = input.Bool();
    const std::string text = input.RestString();
    if (text.size() > MAX_DESCRIPTOR_TEXT) return;
    FlatSigningProvider keys;
    std::string error;
    const auto descs = ParseDescriptor(text, keys, error, require_checksum);
    if (descs.empty()) return;
    for (const auto& desc : descs) {
        // The printed text reads back as the same text, with the same size figures. Signatures are
        // counted at their largest: a miniscript root c:pk_k reprints as the key form pk().
        const std::string printed = desc->ToString();
        FlatSigningProvider again_keys;
        std::string again_error;
        const auto again = ParseDescriptor(printed, again_keys, again_error, /*require_checksum=*/true);
        FUZZ_ASSERT(again.size() == 1);
        FUZZ_ASSERT(again[0]->ToString() == printed);
        FUZZ_ASSERT(again[0]->IsRange() == desc->IsRange());
        FUZZ_ASSERT(again[0]->IsSolvable() == desc->IsSolvable());
        FUZZ_ASSERT(again[0]->GetOutputType() == desc->GetOutputType());
        FUZZ_ASSERT(again[0]->ScriptSize() == desc->ScriptSize());
        FUZZ_ASSERT(again[0]->MaxSatWeight(/*use_max_sig=*/true) == desc->MaxSatWeight(/*use_max_sig=*/true));
        FUZZ_ASSERT(again[0]->MaxSatElems() == desc->MaxSatElems());
        for (const int pos : {0, 1}) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            if (!desc->Expand(pos, keys, scripts, out)) continue;
            // A script of known size has that size.
            if (const auto size = desc->ScriptSize()) FUZZ_ASSERT(scripts.size() == 1 && scripts[0].size() == static_cast<size_t>(*size));
        }
    }
}
