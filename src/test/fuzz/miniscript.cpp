// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Miniscript text from descriptors, in both script contexts.

#include <test/fuzz/fuzz.h>

#include <key.h>
#include <script/miniscript.h>
#include <test/util/miniscript.h>

#include <span>
#include <string>

namespace {

void InitMiniscript()
{
    FuzzInitCommon();
    ECC_Start();
    miniscript_testing::KeyUniverse::Get();
}

miniscript::MiniscriptContext FuzzContext(FuzzInput& input)
{
    return input.Bool() ? miniscript::MiniscriptContext::TAPSCRIPT : miniscript::MiniscriptContext::P2WSH;
}

} // namespace

TW_FUZZ_TARGET_INIT(miniscript_string, InitMiniscript)
{
    using miniscript_testing::KeyContext;
    FuzzInput input{buffer};
    const miniscript::MiniscriptContext ms_ctx = FuzzContext(input);
    const std::string text = input.RestString();
    const KeyContext ctx{ms_ctx};
    const auto node = miniscript::internal::Parse<uint32_t>(std::span<const char>{text}, ctx);
    if (!node) return;
    // Printed text reads back as the same tree, and the script has the size the tree promises.
    const auto printed = node->ToString(ctx);
    FUZZ_ASSERT(printed);
    const KeyContext ctx2{ms_ctx};
    const auto again = miniscript::internal::Parse<uint32_t>(std::span<const char>{*printed}, ctx2);
    FUZZ_ASSERT(again);
    FUZZ_ASSERT(miniscript_testing::NodesEqual(*node, ctx, *again, ctx2));
    FUZZ_ASSERT(again->ToString(ctx2) == printed);
    FUZZ_ASSERT(node->ToScript(ctx).size() == node->ScriptSize());
    FUZZ_ASSERT(node->DuplicateKeys().has_value());
    FUZZ_ASSERT(again->DuplicateKeys() == node->DuplicateKeys());
    // An insane tree names an insane node.
    if (!node->IsSaneFragment()) {
        const auto* insane = node->FindInsaneSub();
        FUZZ_ASSERT(insane && !insane->IsSaneFragment());
    }
}
