// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/spend.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <util/overflow.h>
#include <util/translation.h>
#include <wallet/coinselection.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

namespace wallet {

namespace selection_detail {

/** Weight units per byte of non-witness data. */
constexpr int64_t BYTE_WEIGHT{4};
/** The min-weight search pays off only when spending now costs more than this many times the long run. */
constexpr int64_t MIN_WEIGHT_RATE_FACTOR{3};

/** a - b, clamped to the amount range instead of wrapping. */
CAmount ClampedDifference(CAmount a, CAmount b)
{
    // The subtraction runs in 128 bits because two 64-bit amounts of opposite sign can differ by
    // more than CAmount holds, and signed overflow is undefined. The range checks must come before
    // the narrowing cast.
    const __int128 difference{__int128{a} - b};
    if (difference > std::numeric_limits<CAmount>::max()) return std::numeric_limits<CAmount>::max();
    if (difference < std::numeric_limits<CAmount>::min()) return std::numeric_limits<CAmount>::min();
    return static_cast<CAmount>(difference);
}

/** A weight budget as the algorithms take it: below the int range nothing fits anyway. */
int BudgetArgument(int64_t budget)
{
    // The clamp comes before the cast so that a large 64-bit budget cannot wrap into a small or
    // negative int. A negative budget within the int range passes through unchanged.
    return static_cast<int>(std::clamp<int64_t>(budget, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

/** The weight the inputs may have: the cap less the transaction without inputs. */
int64_t InputWeightBudget(const SelectionParams& params)
{
    // Sizes without inputs are in bytes and the cap is in weight units, hence the factor. With a
    // cap of 400,000 and 100 bytes without inputs, 399,600 units remain. The result can be zero or
    // negative; the caller has to check for that.
    return int64_t{params.m_max_tx_weight.value_or(DEFAULT_MAX_TX_WEIGHT)} - BYTE_WEIGHT * params.m_tx_noinputs_size;
}

/** The distinct filters of the ladder, in ladder order. */
std::vector<EligibilityFilter> DistinctFilters(const std::vector<SelectionStage>& stages)
{
    std::vector<EligibilityFilter> filters;
    for (const SelectionStage& stage : stages) {
        // Small package limits make rungs coincide: with both limits at 6, the rung min(4, 6 / 3)
        // equals the fixed rung of 2. Without this check FileGroup would push the same group twice
        // under one filter.
        if (std::find(filters.begin(), filters.end(), stage.filter) == filters.end()) filters.push_back(stage.filter);
    }
    return filters;
}

/**
 * Files group under every filter that accepts it (partial: the incomplete last group of an address,
 * which only filters allowing partial groups may take); false when none does.
 */
bool FileGroup(GroupsByFilter& result, const std::vector<EligibilityFilter>& filters, const OutputGroup& group, OutputType type,
               bool partial, bool insert_positive, bool insert_mixed)
{
    bool accepted{false};
    for (const EligibilityFilter& filter : filters) {
        if (partial && !filter.m_include_partial_groups) continue;
        // A group that one filter refuses may still pass a looser one, so the loop goes on, and a
        // group accepted by several filters is filed under each of them.
        if (!group.IsEligible(filter)) continue;
        result[filter].Push(group, type, insert_positive, insert_mixed);
        accepted = true;
    }
    return accepted;
}

// Unconfirmed relatives of the transaction that created an output, as the chain interface counts
// them. The counts end up in the output's group, where the filters and the long-chain test look at
// them.
struct Ancestry {
    uint64_t ancestors{0};
    uint64_t descendants{0};
};

// Asks the chain by transaction id, so outputs of one transaction get the same counts. The locals
// start at zero because the call reports through references.
Ancestry AncestryOf(interfaces::Chain& chain, const COutput& output)
{
    size_t ancestors{0}, descendants{0};
    chain.getTransactionAncestry(output.outpoint.hash, ancestors, descendants);
    return Ancestry{ancestors, descendants};
}

/** Outputs to one script of one type; the shorter script first, equal lengths bytewise, then the type. */
struct GroupKey {
    CScript script;
    OutputType type;
};

// Strict weak ordering for GroupMap, which makes the order in which groups are filed depend on the
// keys and not on the order of the coins. A 22-byte script sorts before any 34-byte one, whatever
// their bytes.
struct GroupKeyLess {
    bool operator()(const GroupKey& a, const GroupKey& b) const
    {
        if (a.script.size() != b.script.size()) return a.script.size() < b.script.size();
        // Sizes are equal here, so one length serves both scripts. Empty scripts skip memcmp,
        // which must not be given a null pointer even for zero bytes.
        if (const int cmp{a.script.empty() ? 0 : std::memcmp(a.script.data(), b.script.data(), a.script.size())}; cmp != 0) {
            return cmp < 0;
        }
        return a.type < b.type;
    }
};

using GroupMap = std::map<GroupKey, std::vector<OutputGroup>, GroupKeyLess>;

// Appends the output to the newest group of its key and starts another when there is none or it is
// full. With a maximum of N, 2N + 1 outputs become groups of N, N and 1, so only the last group of
// a key can be short.
void AddToGroupMap(GroupMap& map, const GroupKey& key, const std::shared_ptr<COutput>& output, const Ancestry& ancestry,
                   const SelectionParams& params)
{
    std::vector<OutputGroup>& groups{map[key]};
    if (groups.empty() || groups.back().m_outputs.size() >= OUTPUT_GROUP_MAX_ENTRIES) groups.emplace_back(params);
    groups.back().Insert(output, ancestry.ancestors, ancestry.descendants);
}

/** Files the groups of a map, each key's groups from the last-created back to the first. */
void FileGroupMap(GroupsByFilter& result, const std::vector<EligibilityFilter>& filters, const GroupMap& map,
                  bool insert_positive, bool insert_mixed, std::vector<OutputGroup>& discarded)
{
    for (const auto& [key, groups] : map) {
        for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
            // The reverse walk meets the last-created group first. A key's sole group is never
            // partial, however few outputs it holds, since it contains everything the wallet
            // offered for that key.
            const bool partial{groups.size() > 1 && it == groups.rbegin()};
            if (!FileGroup(result, filters, *it, key.type, partial, insert_positive, insert_mixed)) discarded.push_back(*it);
        }
    }
}

/** What the groups nobody accepted held: in all, and in groups held back for their unconfirmed chains. */
struct DiscardedSums {
    CAmount all{0};
    CAmount long_chain{0};
};

/**
 * Sums the selection amounts of the discarded outputs, each output once, and leaving out outputs that
 * an accepted group holds: with grouping by address the groups of all outputs and those of positive
 * ones are cut differently, so one output may be discarded twice, or discarded in one map and
 * accepted in the other. An output counts towards the long-chain sum when any discarded group
 * holding it reaches the ancestor or descendant limit.
 */
DiscardedSums SumDiscarded(const GroupsByFilter& groups, const std::vector<OutputGroup>& discarded, uint64_t max_ancestors,
                           uint64_t max_descendants)
{
    struct Discard {
        CAmount amount;
        bool long_chain;
    };
    // Keyed by the address of the output, not its contents. This works because BuildOutputGroups
    // puts one shared object into both of its maps; separate copies would be counted twice. The
    // groups keep the objects alive meanwhile.
    std::unordered_map<const COutput*, Discard> outputs;
    for (const OutputGroup& group : discarded) {
        const bool long_chain{group.m_ancestors >= max_ancestors || group.m_descendants >= max_descendants};
        for (const auto& output : group.m_outputs) {
            // Counts the face value when the recipients pay the fee, otherwise the value left
            // after the cost of spending the output, which may be negative.
            const CAmount amount{group.m_subtract_fee_outputs ? output->txout.nValue : output->GetEffectiveValue()};
            const auto [it, inserted]{outputs.try_emplace(output.get(), Discard{amount, long_chain})};
            // The amount is the same in both groups, so a second sighting can only add the
            // long-chain mark and never clears it.
            if (!inserted) it->second.long_chain = it->second.long_chain || long_chain;
        }
    }
    if (outputs.empty()) return {};
    for (const auto& entry : groups) {
        for (const std::vector<OutputGroup>* list : {&entry.second.all_types.mixed, &entry.second.all_types.positive_only}) {
            for (const OutputGroup& group : *list) {
                // Erasing after all discards are collected makes the outcome independent of the
                // order of the groups. An output that is discarded in one group and accepted in
                // another is still spendable and must not lower the usable sum.
                for (const auto& output : group.m_outputs) outputs.erase(output.get());
            }
        }
    }
    DiscardedSums sums;
    for (const auto& entry : outputs) {
        sums.all = SaturatingAdd(sums.all, entry.second.amount);
        if (entry.second.long_chain) sums.long_chain = SaturatingAdd(sums.long_chain, entry.second.amount);
    }
    return sums;
}

/** The ladder from confirmed coins only to unconfirmed coins with long chains, for package limits A and D. */
std::vector<SelectionStage> SelectionLadder(uint64_t max_ancestors, uint64_t max_descendants, bool spend_unconfirmed,
                                            bool include_unsafe, bool reject_long_chains)
{
    // Order matters: SelectFromWallet stops at the first rung that yields a result, so stricter
    // rungs come first. The very first also refuses to mix output types, which the others allow as
    // a fallback.
    std::vector<SelectionStage> ladder{
        {EligibilityFilter{1, 6, 0, 0, false}, /*allow_mixed_output_types=*/false},
        {EligibilityFilter{1, 1, 0, 0, false}, true},
    };
    if (!spend_unconfirmed) return ladder;
    // Both limits must be at least 1, or the a - 1 and d - 1 below would wrap to huge unsigned
    // values; SelectFromWallet ensures it. With limits of 25 the rungs allow 2, then min(4, 8) =
    // 4, then 12, then 24 ancestors and descendants.
    const uint64_t a{max_ancestors}, d{max_descendants};
    ladder.push_back({EligibilityFilter{0, 1, 2, 2, false}, true});
    ladder.push_back({EligibilityFilter{0, 1, std::min<uint64_t>(4, a / 3), std::min<uint64_t>(4, d / 3), false}, true});
    ladder.push_back({EligibilityFilter{0, 1, a / 2, d / 2, false}, true});
    ladder.push_back({EligibilityFilter{0, 1, a - 1, d - 1, true}, true});
    if (include_unsafe) ladder.push_back({EligibilityFilter{0, 0, a - 1, d - 1, true}, true});
    if (!reject_long_chains) {
        constexpr uint64_t unlimited{std::numeric_limits<uint64_t>::max()};
        ladder.push_back({EligibilityFilter{0, 1, unlimited, unlimited, true}, true});
    }
    return ladder;
}

/** The least result by waste (more inputs on equal waste); the earliest among equals. */
SelectionResult& LeastResult(std::vector<SelectionResult>& results)
{
    // The list must not be empty. The strict comparison below keeps the earlier of two equal
    // results, and the returned reference lets callers move the winner out of their vector.
    size_t best{0};
    for (size_t i = 1; i < results.size(); ++i) {
        if (results[i] < results[best]) best = i;
    }
    return results[best];
}

} // namespace selection_detail

// Takes the preselected coins as given and selects automatically only for what they leave
// uncovered. An error without a message means plain lack of funds, while one with a message names
// a specific cause.
util::Result<SelectionResult> SelectInputs(const CWallet& wallet, CoinsByType& available, const PreselectedCoins& preselected,
                                           CAmount target, const CCoinControl& coin_control, const SelectionParams& params)
{
    AssertLockHeld(wallet.cs_wallet);
    // What is still to be found: a target of 100,000 with 30,000 preselected leaves 70,000. Zero
    // or less means the preselected coins suffice and the wallet's other coins stay untouched.
    const CAmount selection_target{selection_detail::ClampedDifference(target, preselected.total_amount)};
    if (!coin_control.m_add_inputs && selection_target > 0) {
        return util::Error{_("The preselected coins total amount does not cover the transaction target. "
                             "Please allow other inputs to be automatically selected or include more coins manually")};
    }

    if (selection_target <= 0) {
        // The result carries the full target, not the remainder, because the preselected coins are
        // its whole input set.
        SelectionResult result(target, SelectionAlgorithm::MANUAL);
        result.AddInputs(preselected.coins, params.m_subtract_fee_outputs);
        // Nothing to weigh when nothing is spent (a target of 0 or less without preselected coins).
        if (!preselected.coins.empty()) {
            result.RecalculateWaste(params.m_min_viable_change, params.m_cost_of_change, params.m_change_fee);
        }
        return result;
    }

    const CAmount available_amount{params.m_subtract_fee_outputs ? available.GetTotalAmount()
                                                                 : available.GetEffectiveTotalAmount().value_or(0)};
    // A cheap early exit before any grouping. Where no effective total is available it counts as
    // 0, so a positive target ends here.
    if (selection_target > available_amount) return util::Error{};

    util::Result<SelectionResult> result{SelectFromWallet(wallet, available, selection_target, params)};
    if (!result) return result;

    if (!preselected.coins.empty()) {
        // The target of the manual part is the amount subtracted above, so the two parts together
        // stand for the whole target again: 70,000 + 30,000 = 100,000. Waste is then recomputed,
        // as the input set has changed.
        SelectionResult manual(preselected.total_amount, SelectionAlgorithm::MANUAL);
        manual.AddInputs(preselected.coins, params.m_subtract_fee_outputs);
        result->Merge(manual);
        result->RecalculateWaste(params.m_min_viable_change, params.m_cost_of_change, params.m_change_fee);
        // No change output is deducted here.
        if (result->GetWeight() > selection_detail::InputWeightBudget(params)) {
            return util::Error{_("The combination of the pre-selected inputs and the wallet automatic inputs selection exceeds "
                                 "the transaction maximum weight. Please try sending a smaller amount or manually consolidating "
                                 "your wallet's UTXOs")};
        }
    }
    return result;
}

// Climbs the ladder from strict to loose filters and returns the first result found, so riskier
// coins are spent only when stricter rungs fail. The caller must hold the wallet lock.
util::Result<SelectionResult> SelectFromWallet(const CWallet& wallet, CoinsByType& available, CAmount value,
                                               const SelectionParams& params)
{
    AssertLockHeld(wallet.cs_wallet);
    unsigned int limit_ancestors{0}, limit_descendants{0};
    wallet.chain().getPackageLimits(limit_ancestors, limit_descendants);
    const uint64_t max_ancestors{std::max(1U, limit_ancestors)};
    const uint64_t max_descendants{std::max(1U, limit_descendants)};
    const bool reject_long_chains{g_args_manager.GetBool("-walletrejectlongchains", DEFAULT_WALLET_REJECT_LONG_CHAINS)};

    // Grouped coins of one address are otherwise cut into groups in the order they were listed.
    if (params.m_avoid_partial_spends && available.Size() > OUTPUT_GROUP_MAX_ENTRIES) available.Shuffle(params.m_rng);

    const std::vector<SelectionStage> ladder{selection_detail::SelectionLadder(
        max_ancestors, max_descendants, wallet.m_spend_zero_conf_change, params.m_include_unsafe_inputs, reject_long_chains)};
    std::vector<OutputGroup> discarded;
    GroupsByFilter groups{BuildOutputGroups(wallet, available, params, ladder, discarded)};

    const selection_detail::DiscardedSums sums{selection_detail::SumDiscarded(groups, discarded, max_ancestors, max_descendants)};
    // Example: 10 available with 3 discarded leaves 7 usable. For a value of 8 that is too little,
    // but if the 3 were held back for long chains, 7 + 3 exceeds 8 and the specific message is
    // given.
    const CAmount usable{selection_detail::ClampedDifference(available.GetTotalAmount(), sums.all)};
    if (usable < value) {
        if (SaturatingAdd(usable, sums.long_chain) > value) {
            return util::Error{_("Unconfirmed UTXOs are available, but spending them creates a chain of transactions that "
                                 "will be rejected by the mempool")};
        }
        return util::Error{};
    }

    std::optional<util::Result<SelectionResult>> first_error;
    for (const SelectionStage& stage : ladder) {
        const auto entry{groups.find(stage.filter)};
        // A filter that accepted no group has no entry in the map, so its rung has nothing to try.
        if (entry == groups.end()) continue;
        util::Result<SelectionResult> result{SelectByOutputType(wallet.chain(), value, entry->second, params,
                                                                stage.allow_mixed_output_types)};
        if (result) return result;
        // An error with a message does not end the climb, since a looser rung may still succeed.
        // The first one is kept and reported only if every rung fails; errors without a message
        // are dropped.
        if (!first_error && !util::ErrorString(result).empty()) first_error = std::move(result);
    }
    if (first_error) return std::move(*first_error);
    return util::Error{};
}

// Cuts the coins into groups and files each under the filters that accept it; refused groups are
// appended to discarded for SumDiscarded. All rungs are prepared in one pass, so the chain is
// asked for ancestry once per output.
GroupsByFilter BuildOutputGroups(const CWallet& wallet, const CoinsByType& available, const SelectionParams& params,
                                 const std::vector<SelectionStage>& stages, std::vector<OutputGroup>& discarded)
{
    interfaces::Chain& chain{wallet.chain()};
    const std::vector<EligibilityFilter> filters{selection_detail::DistinctFilters(stages)};
    GroupsByFilter result;

    if (!params.m_avoid_partial_spends) {
        for (const auto& [type, outputs] : available.coins) {
            for (const COutput& output : outputs) {
                const selection_detail::Ancestry ancestry{selection_detail::AncestryOf(chain, output)};
                // Without grouping by address each output forms its own group, which is complete
                // by definition and serves both the mixed and the positive lists.
                OutputGroup group{params};
                group.Insert(std::make_shared<COutput>(output), ancestry.ancestors, ancestry.descendants);
                if (!selection_detail::FileGroup(result, filters, group, type, /*partial=*/false, /*insert_positive=*/true, /*insert_mixed=*/true)) {
                    discarded.push_back(std::move(group));
                }
            }
        }
        return result;
    }

    // Two maps, because leaving out outputs of no positive effective value shifts the cuts. If one
    // of N + 1 outputs costs more to spend than it is worth, the full map holds groups of N and 1,
    // the positive map a single group of N.
    selection_detail::GroupMap all_groups, positive_groups;
    for (const auto& [type, outputs] : available.coins) {
        for (const COutput& output : outputs) {
            const selection_detail::Ancestry ancestry{selection_detail::AncestryOf(chain, output)};
            const selection_detail::GroupKey key{output.txout.scriptPubKey, type};
            const auto shared{std::make_shared<COutput>(output)};
            if (shared->GetEffectiveValue() > 0) selection_detail::AddToGroupMap(positive_groups, key, shared, ancestry, params);
            selection_detail::AddToGroupMap(all_groups, key, shared, ancestry, params);
        }
    }
    // The insert flags keep the maps apart: groups with all outputs go to the mixed lists, groups
    // of positive outputs to the positive ones. Setting both flags here would offer the same coins
    // twice.
    selection_detail::FileGroupMap(result, filters, all_groups, /*insert_positive=*/false, /*insert_mixed=*/true, discarded);
    selection_detail::FileGroupMap(result, filters, positive_groups, /*insert_positive=*/true, /*insert_mixed=*/false, discarded);
    return result;
}

// Tries every output type by itself and picks the least wasteful result, mixing types only when no
// single type can pay.
util::Result<SelectionResult> SelectByOutputType(interfaces::Chain& chain, CAmount value, OutputGroupsByType& groups,
                                                 const SelectionParams& params, bool allow_mixed)
{
    std::vector<SelectionResult> results;
    for (auto& [type, lists] : groups.by_type) {
        util::Result<SelectionResult> result{RunSelectionAlgorithms(chain, value, lists, params)};
        if (result) {
            results.push_back(std::move(*result));
        } else if (!util::ErrorString(result).empty()) {
            // An error with a message ends the search at once, dropping results of types tried
            // earlier. One without a message only means that this type falls short.
            return result;
        }
    }
    if (!results.empty()) return std::move(selection_detail::LeastResult(results));
    if (allow_mixed && groups.by_type.size() > 1) return RunSelectionAlgorithms(chain, value, groups.all_types, params);
    return util::Error{};
}

// Runs several algorithms on the same groups and returns the result with the least waste. A
// failing algorithm does no harm as long as another succeeds.
util::Result<SelectionResult> RunSelectionAlgorithms(interfaces::Chain& chain, CAmount value, GroupLists& lists,
                                                     const SelectionParams& params)
{
    int64_t budget{selection_detail::InputWeightBudget(params)};
    if (budget <= 0) return util::Error{_("Maximum transaction weight is less than transaction weight without inputs")};

    std::vector<SelectionResult> results;
    std::vector<bilingual_str> errors;
    const auto take{[&results, &errors](util::Result<SelectionResult> result) {
        if (result) {
            results.push_back(std::move(*result));
        } else if (bilingual_str error{util::ErrorString(result)}; !error.empty()) {
            errors.push_back(std::move(error));
        }
    }};
    if (!params.m_subtract_fee_outputs) {
        // Runs before the weight of a change output is deducted, so it gets the full budget; the
        // algorithms below get the reduced one.
        take(SelectCoinsBnB(lists.positive_only, value, params.m_cost_of_change, selection_detail::BudgetArgument(budget)));
    }
    // Change of 31 bytes takes 124 units, so a budget of 399,600 becomes 399,476.
    budget -= selection_detail::BYTE_WEIGHT * params.m_change_output_size;
    if (budget < 0 && results.empty()) {
        return util::Error{_("Maximum transaction weight is too low, can not accommodate change output")};
    }
    // With a branch-and-bound result in hand the others still run, on a budget that may be negative.
    const int change_budget{selection_detail::BudgetArgument(budget)};
    take(KnapsackSolver(lists.mixed, value, params.m_min_change_target, params.m_rng, change_budget));
    // Computed in 128 bits so that a very large fee rate cannot overflow. At a long-term rate of
    // 10,000 the current rate must exceed 30,000; exactly 30,000 does not trigger the search.
    const __int128 long_term_x3{__int128{params.m_long_term_feerate.GetFeePerK()} * selection_detail::MIN_WEIGHT_RATE_FACTOR};
    if (params.m_effective_feerate.GetFeePerK() > long_term_x3) {
        util::Result<SelectionResult> result{SelectCoinsMinWeight(lists.positive_only, value, params.m_min_change_target, change_budget)};
        if (result) result->RecalculateWaste(params.m_min_viable_change, params.m_cost_of_change, params.m_change_fee);
        take(std::move(result));
    }
    take(SelectCoinsRandomDraw(lists.positive_only, value, params.m_change_fee, params.m_rng, change_budget));

    if (results.empty()) {
        // Errors are kept in the order the algorithms ran, so the earliest one with a message is
        // reported.
        if (!errors.empty()) return util::Error{errors.front()};
        return util::Error{};
    }

    for (SelectionResult& result : results) {
        std::vector<COutPoint> unconfirmed;
        CAmount summed_bump_fees{0};
        for (const auto& input : result.GetInputSet()) {
            if (input->depth > 0) continue;
            unconfirmed.push_back(input->outpoint);
            // Each input's own bump fee covers all its low-fee ancestors, so the plain sum counts
            // shared ancestors repeatedly. Two inputs at 500 each from one parent sum to 1,000,
            // while the combined fee may be 500; the difference becomes the discount.
            summed_bump_fees = SaturatingAdd(summed_bump_fees, input->ancestor_bump_fees);
        }
        // Confirmed inputs have no ancestors to bump.
        if (!unconfirmed.empty()) {
            const std::optional<CAmount> combined{chain.calculateCombinedBumpFee(unconfirmed, params.m_effective_feerate)};
            // Fails the whole call, even if other results need no bump fees, because this result's
            // waste could not be compared fairly.
            if (!combined) {
                return util::Error{_("Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster "
                                     "of unconfirmed transactions.")};
            }
            if (summed_bump_fees != *combined) result.SetBumpFeeDiscount(selection_detail::ClampedDifference(summed_bump_fees, *combined));
        }
        // Must follow the discount and precede the comparison below, which would otherwise rank
        // results by waste that overstates their fees.
        result.RecalculateWaste(params.m_min_viable_change, params.m_cost_of_change, params.m_change_fee);
    }
    return std::move(selection_detail::LeastResult(results));
}

} // namespace wallet
