// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Slot witnesses of ML-DSA policy inputs from untrusted variants (combinerawtransaction), at both
// levels. The input picks per slot an empty item, a real key-and-signature item, a second valid
// signature of the same key, a damaged item or raw bytes. A combined stack exists only when every
// filled slot of every stack verified; it then has the stacks' common slot count, each filled slot
// holding the first stack's item that filled it, and it verifies slot by slot.

#include <test/fuzz/fuzz.h>

#include <consensus/mldsa_seed.h>
#include <consensus/mldsa_spend.h>
#include <crypto/mldsa_random.h>
#include <rpc/rawtransaction.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace mldsa_slot_combine_fuzz {

using Bytes = std::vector<unsigned char>;

//! Most stacks and items an input builds: past the twelve-slot limit, to reach the refusal.
constexpr uint8_t MAX_STACKS = 4;
constexpr uint8_t MAX_ITEMS = 14;

/** One level's fixed material: its sizes, verifier, combiner, and items signed over one message. */
struct LevelSet {
    size_t pub_size{0};
    size_t item_size{0};
    bool (*verify)(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t){nullptr};
    std::optional<MlDsaWitnessStack> (*combine)(const std::vector<MlDsaWitnessStack>&, const unsigned char*, size_t){nullptr};
    std::vector<Bytes> items; // two keys, then a second signature of the first key
};

std::array<uint8_t, 32> g_message{};
LevelSet g_level44, g_level87;

template <typename Kind>
void MakeLevel(LevelSet& set, bool (*key_from_seed)(const uint8_t*, size_t, uint8_t*),
               bool (*sign)(const uint8_t*, const uint8_t*, size_t, uint8_t*, size_t))
{
    set.pub_size = Kind::PUBKEY_SIZE;
    set.item_size = Kind::PUBKEY_PLUS_SIG_SIZE;
    const std::array<uint8_t, 32> hedge{0x42};
    for (const uint8_t n : {1, 2, 1}) {
        std::array<uint8_t, 32> seed{};
        seed.fill(n);
        Bytes key(Kind::KEY_BUFFER_SIZE);
        FUZZ_ASSERT(key_from_seed(seed.data(), seed.size(), key.data()));
        Bytes sig(Kind::SIGNATURE_SIZE);
        // The third item signs with randomness: another valid signature of the first key.
        const bool hedged = set.items.size() == 2;
        if (hedged) SetPresetRandomness(hedge.data(), hedge.size());
        const bool ok = sign(key.data(), g_message.data(), g_message.size(), sig.data(), sig.size());
        if (hedged) SetPresetRandomness(nullptr, 0);
        FUZZ_ASSERT(ok);
        Bytes item(key.begin(), key.begin() + Kind::PUBKEY_SIZE);
        item.insert(item.end(), sig.begin(), sig.end());
        set.items.push_back(std::move(item));
    }
}

void InitSlotCombine()
{
    FuzzInitCommon();
    g_message.fill(0x37);
    MakeLevel<Consensus::MlDsa44Kind>(g_level44, &Consensus::MlDsa44KeyFromSeed, &Consensus::MlDsa44Sign);
    g_level44.verify = &Consensus::MlDsa44Verify;
    g_level44.combine = &CombineMlDsa44SlotWitnesses;
    MakeLevel<Consensus::MlDsa87Kind>(g_level87, &Consensus::MlDsa87KeyFromSeed, &Consensus::MlDsa87Sign);
    g_level87.verify = &Consensus::MlDsa87Verify;
    g_level87.combine = &CombineMlDsa87SlotWitnesses;
}

/** One slot item as the input chooses it, from the level's material. */
Bytes ChooseItem(FuzzInput& input, const LevelSet& set)
{
    switch (input.Integral<uint8_t>() % 6) {
    case 0: return {};
    case 1: return set.items[0];
    case 2: return set.items[1];
    case 3: return set.items[2];
    case 4: {
        Bytes item{set.items[input.Integral<uint8_t>() % set.items.size()]};
        item[input.Integral<uint16_t>() % item.size()] ^= static_cast<uint8_t>(1 + input.Integral<uint8_t>() % 255);
        return item;
    }
    default: return input.ByteVector(set.item_size + 2);
    }
}

/** What a combined stack must be, given the stacks it came from. */
void CheckCombined(const LevelSet& set, const std::vector<MlDsaWitnessStack>& stacks, const Bytes& msg,
                   const MlDsaWitnessStack& combined)
{
    FUZZ_ASSERT(msg.size() == 32);
    FUZZ_ASSERT(!stacks.empty());
    FUZZ_ASSERT(combined.size() >= 1 && combined.size() <= MLDSA_MAX_POLICY_KEYS);
    for (const MlDsaWitnessStack& stack : stacks) FUZZ_ASSERT(stack.size() == combined.size());
    for (size_t k = 0; k < combined.size(); ++k) {
        const Bytes* first = nullptr;
        for (const MlDsaWitnessStack& stack : stacks) {
            if (!stack[k].empty()) {
                // Every filled slot of every stack verified.
                FUZZ_ASSERT(stack[k].size() == set.item_size);
                FUZZ_ASSERT(set.verify(stack[k].data(), set.pub_size, stack[k].data() + set.pub_size,
                                       set.item_size - set.pub_size, msg.data(), msg.size()));
                if (!first) first = &stack[k];
            }
        }
        if (!first) {
            FUZZ_ASSERT(combined[k].empty());
        } else {
            FUZZ_ASSERT(combined[k] == *first);
        }
    }
}

} // namespace mldsa_slot_combine_fuzz

TW_FUZZ_TARGET_INIT(mldsa_slot_combine, mldsa_slot_combine_fuzz::InitSlotCombine)
{
    using namespace mldsa_slot_combine_fuzz;
    FuzzInput input{buffer};
    const LevelSet& set = input.Bool() ? g_level87 : g_level44;
    Bytes msg(g_message.begin(), g_message.end());
    if (input.Bool()) msg = input.ByteVector(40);
    std::vector<MlDsaWitnessStack> stacks(input.Integral<uint8_t>() % (MAX_STACKS + 1));
    for (MlDsaWitnessStack& stack : stacks) {
        stack.resize(input.Integral<uint8_t>() % (MAX_ITEMS + 1));
        for (Bytes& item : stack) item = ChooseItem(input, set);
    }
    for (const LevelSet* level : {&g_level44, &g_level87}) {
        const auto combined = level->combine(stacks, msg.data(), msg.size());
        if (combined) CheckCombined(*level, stacks, msg, *combined);
    }
}
