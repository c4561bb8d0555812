// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Miniscript text from descriptors and miniscript scripts from transactions, in both script contexts.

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

namespace {

/** Answers drawn from the fuzz input: each signature and preimage, its availability, each lock. */
struct FuzzSatisfier : miniscript_testing::KeyContext {
    FuzzInput& m_input;

    FuzzSatisfier(miniscript::MiniscriptContext ctx, FuzzInput& input) : KeyContext(ctx), m_input(input) {}

    miniscript::Availability Answer() const
    {
        static constexpr miniscript::Availability answers[] = {miniscript::Availability::NO, miniscript::Availability::YES,
                                                               miniscript::Availability::MAYBE};
        return answers[m_input.Integral<uint8_t>() % 3];
    }
    miniscript::Availability Sign(uint32_t, std::vector<unsigned char>& sig) const
    {
        // Signatures are never empty: an empty one is a dissatisfaction.
        sig.assign(1 + m_input.Integral<uint8_t>() % 73, 0x30);
        return Answer();
    }
    bool CheckOlder(uint32_t) const { return m_input.Bool(); }
    bool CheckAfter(uint32_t) const { return m_input.Bool(); }
    miniscript::Availability Preimage(std::vector<unsigned char>& preimage) const
    {
        preimage.assign(32, 0x01);
        return Answer();
    }
    miniscript::Availability SatSHA256(const std::vector<unsigned char>&, std::vector<unsigned char>& p) const { return Preimage(p); }
    miniscript::Availability SatHASH256(const std::vector<unsigned char>&, std::vector<unsigned char>& p) const { return Preimage(p); }
    miniscript::Availability SatRIPEMD160(const std::vector<unsigned char>&, std::vector<unsigned char>& p) const { return Preimage(p); }
    miniscript::Availability SatHASH160(const std::vector<unsigned char>&, std::vector<unsigned char>& p) const { return Preimage(p); }
};

} // namespace

TW_FUZZ_TARGET_INIT(miniscript_script, InitMiniscript)
{
    FuzzInput input{buffer};
    const miniscript::MiniscriptContext ms_ctx = FuzzContext(input);
    const auto bytes = input.Bytes(miniscript::MAX_STANDARD_P2WSH_SCRIPT_SIZE + 1);
    const CScript script(bytes.begin(), bytes.end());
    const FuzzSatisfier ctx{ms_ctx, input};
    const auto node = miniscript::NodeFromScript<uint32_t>(script, ctx);
    if (!node) return;
    // Decoding is the inverse of script output.
    FUZZ_ASSERT(node->ToScript(ctx) == script);
    FUZZ_ASSERT(node->IsWellFormedTopLevel());
    FUZZ_ASSERT(node->DuplicateKeys().has_value());
    // Satisfaction with any answers never breaks what the types promise (a broken promise throws).
    const auto res = node->ProduceInput(ctx);
    for (const auto* stack : {&res.nsat, &res.sat}) {
        if (stack->available == miniscript::Availability::NO) continue;
        uint64_t size = 0;
        for (const auto& element : stack->stack) size += element.size() + 1;
        FUZZ_ASSERT(size == stack->size);
    }
}
