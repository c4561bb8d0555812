// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/coinselection.h>

#include <logging.h>
#include <random.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/overflow.h>
#include <util/translation.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <numeric>
#include <queue>

namespace wallet {

namespace {

/** Tries of either exhaustive search, whatever the number of groups. */
constexpr uint64_t TOTAL_TRIES{100000};
/** Repetitions of the subset approximation, each of up to two passes. */
constexpr int APPROXIMATE_SUBSET_REPETITIONS{1000};
/** Least tail weight of the last position of the min-weight search: no group follows it. */
constexpr int NO_TAIL_WEIGHT{std::numeric_limits<int>::max()};

/**
 * Running sums of amounts are exact in 128 bits: each term fits in 64, and no pool holds anywhere
 * near 2^63 groups. Stored sums are clamped back to the 64-bit range.
 */
using WideAmount = __int128;

CAmount ClampAmount(WideAmount value)
{
    if (value > std::numeric_limits<CAmount>::max()) return std::numeric_limits<CAmount>::max();
    if (value < std::numeric_limits<CAmount>::min()) return std::numeric_limits<CAmount>::min();
    return static_cast<CAmount>(value);
}

CAmount SaturatingSub(CAmount a, CAmount b) { return ClampAmount(WideAmount{a} - b); }

/** A weight sum kept in an int, clamped instead of wrapping. */
int AddWeight(int weight, int64_t add)
{
    const int64_t sum = int64_t{weight} + add;
    return static_cast<int>(std::clamp<int64_t>(sum, INT_MIN, INT_MAX));
}

WideAmount GroupWaste(const OutputGroup& group) { return WideAmount{group.fee} - group.long_term_fee; }

/** Amount descending, then waste ascending: the order of branch-and-bound and of the knapsack. */
bool DescendingAmountThenWaste(const OutputGroup& a, const OutputGroup& b)
{
    const CAmount amount_a = a.GetSelectionAmount();
    const CAmount amount_b = b.GetSelectionAmount();
    if (amount_a != amount_b) return amount_a > amount_b;
    return GroupWaste(a) < GroupWaste(b);
}

/** Amount descending, then weight ascending: the order of the min-weight search. */
bool DescendingAmountThenWeight(const OutputGroup& a, const OutputGroup& b)
{
    const CAmount amount_a = a.GetSelectionAmount();
    const CAmount amount_b = b.GetSelectionAmount();
    if (amount_a != amount_b) return amount_a > amount_b;
    return a.m_weight < b.m_weight;
}

WideAmount SumValues(const OutputSet& outputs)
{
    WideAmount sum{0};
    for (const auto& coin : outputs) sum += coin->txout.nValue;
    return sum;
}

WideAmount SumEffectiveValues(const OutputSet& outputs)
{
    WideAmount sum{0};
    for (const auto& coin : outputs) sum += coin->GetEffectiveValue();
    return sum;
}

} // namespace

COutput::COutput(const COutPoint& outpoint_in, const CTxOut& txout_in, int depth_in, int input_bytes_in,
                 bool spendable_in, bool solvable_in, bool safe_in, int64_t time_in, bool from_me_in,
                 const std::optional<CFeeRate>& feerate)
    : outpoint{outpoint_in}, txout{txout_in}, depth{depth_in}, input_bytes{input_bytes_in}, spendable{spendable_in},
      solvable{solvable_in}, safe{safe_in}, time{time_in}, from_me{from_me_in}
{
    if (feerate) {
        fee = input_bytes < 0 ? 0 : feerate->FeeFor(static_cast<uint32_t>(input_bytes));
        effective_value = SaturatingSub(txout.nValue, *fee);
    }
}

void COutput::ApplyBumpFee(CAmount bump_fee)
{
    Assert(bump_fee >= 0);
    Assert(fee.has_value());
    ancestor_bump_fees = bump_fee;
    fee = SaturatingAdd(*fee, bump_fee);
    effective_value = SaturatingSub(txout.nValue, *fee);
}

CAmount COutput::GetFee() const
{
    Assert(fee.has_value());
    return *fee;
}

CAmount COutput::GetEffectiveValue() const
{
    Assert(effective_value.has_value());
    return *effective_value;
}

std::string COutput::ToString() const
{
    return strprintf("COutput(%s, %d, %d) [%s]", outpoint.hash.GetHex(), outpoint.n, depth, FormatAmount(txout.nValue));
}

OutputGroup::OutputGroup(const SelectionParams& params)
    : m_long_term_feerate{params.m_long_term_feerate}, m_subtract_fee_outputs{params.m_subtract_fee_outputs}
{
}

void OutputGroup::Insert(const std::shared_ptr<COutput>& output, uint64_t ancestors, uint64_t descendants)
{
    m_outputs.push_back(output);
    COutput& coin = *m_outputs.back();
    fee = SaturatingAdd(fee, coin.GetFee());
    coin.long_term_fee = coin.input_bytes < 0 ? 0 : m_long_term_feerate.FeeFor(static_cast<uint32_t>(coin.input_bytes));
    long_term_fee = SaturatingAdd(long_term_fee, coin.long_term_fee);
    effective_value = SaturatingAdd(effective_value, coin.GetEffectiveValue());
    m_from_me = m_from_me && coin.from_me;
    m_value = SaturatingAdd(m_value, coin.txout.nValue);
    m_depth = std::min(m_depth, coin.depth);
    // Ancestors shared by several outputs are counted again: an over-estimate errs on the safe side.
    m_ancestors = SaturatingAdd(m_ancestors, ancestors);
    // Every output descends from the same top ancestor at most, so the largest count stands for all.
    m_descendants = std::max(m_descendants, descendants);
    if (coin.input_bytes > 0) m_weight = AddWeight(m_weight, 4 * int64_t{coin.input_bytes});
}

bool OutputGroup::IsEligible(const EligibilityFilter& filter) const
{
    return m_depth >= (m_from_me ? filter.conf_mine : filter.conf_theirs) && m_ancestors <= filter.max_ancestors &&
           m_descendants <= filter.max_descendants;
}

void OutputGroupsByType::Push(const OutputGroup& group, OutputType type, bool insert_positive, bool insert_mixed)
{
    if (group.m_outputs.empty()) return;
    GroupLists& lists = by_type[type];
    if (insert_positive && group.GetSelectionAmount() > 0) {
        lists.positive_only.push_back(group);
        all_types.positive_only.push_back(group);
    }
    if (insert_mixed) {
        lists.mixed.push_back(group);
        all_types.mixed.push_back(group);
    }
}

std::string GetAlgorithmName(SelectionAlgorithm algo)
{
    switch (algo) {
    case SelectionAlgorithm::BNB: return "bnb";
    case SelectionAlgorithm::KNAPSACK: return "knapsack";
    case SelectionAlgorithm::SRD: return "srd";
    case SelectionAlgorithm::CG: return "cg";
    case SelectionAlgorithm::MANUAL: return "manual";
    }
    Assert(false);
    return "";
}

template <typename Range>
void SelectionResult::InsertInputs(const Range& outputs)
{
    // One output object in two places would be spent twice: a caller bug, reported as such.
    const size_t expected = m_selected_inputs.size() + std::size(outputs);
    m_selected_inputs.insert(std::begin(outputs), std::end(outputs));
    if (m_selected_inputs.size() < expected) {
        throw NonFatalCheckError("Shared UTXOs among selection results", __FILE__, __LINE__, __func__);
    }
}

void SelectionResult::AddInput(const OutputGroup& group)
{
    InsertInputs(group.m_outputs);
    m_use_effective = !group.m_subtract_fee_outputs;
    m_weight = AddWeight(m_weight, group.m_weight);
}

void SelectionResult::AddInputs(const OutputSet& outputs, bool subtract_fee_outputs)
{
    InsertInputs(outputs);
    m_use_effective = !subtract_fee_outputs;
    for (const auto& coin : outputs) m_weight = AddWeight(m_weight, 4 * int64_t{std::max(coin->input_bytes, 0)});
}

void SelectionResult::Merge(const SelectionResult& other)
{
    InsertInputs(other.m_selected_inputs);
    m_target = SaturatingAdd(m_target, other.m_target);
    m_use_effective = m_use_effective || other.m_use_effective;
    if (m_algo == SelectionAlgorithm::MANUAL) m_algo = other.m_algo;
    m_weight = AddWeight(m_weight, other.m_weight);
}

void SelectionResult::Clear()
{
    m_selected_inputs.clear();
    m_waste.reset();
    m_weight = 0;
}

CAmount SelectionResult::GetSelectedValue() const { return ClampAmount(SumValues(m_selected_inputs)); }

CAmount SelectionResult::GetSelectedEffectiveValue() const
{
    return ClampAmount(SumEffectiveValues(m_selected_inputs) + m_bump_fee_group_discount);
}

CAmount SelectionResult::GetTotalBumpFees() const
{
    WideAmount sum{0};
    for (const auto& coin : m_selected_inputs) sum += coin->ancestor_bump_fees;
    return ClampAmount(sum - m_bump_fee_group_discount);
}

CAmount SelectionResult::GetChange(CAmount min_viable_change, CAmount change_fee) const
{
    // With the fee taken from the payments the inputs pay no fee; otherwise their own fees are inside
    // the effective values and the fee of the transaction without inputs inside the target.
    const WideAmount change =
        m_use_effective ? SumEffectiveValues(m_selected_inputs) + m_bump_fee_group_discount - m_target - change_fee
                        : SumValues(m_selected_inputs) - m_target;
    if (change < min_viable_change) return 0;
    return ClampAmount(change);
}

void SelectionResult::RecalculateWaste(CAmount min_viable_change, CAmount change_cost, CAmount change_fee)
{
    Assert(!m_selected_inputs.empty());
    // What spending the inputs now costs above spending them at the long-term rate.
    WideAmount waste{0};
    for (const auto& coin : m_selected_inputs) waste += WideAmount{coin->GetFee()} - coin->long_term_fee;
    waste -= m_bump_fee_group_discount;
    if (GetChange(min_viable_change, change_fee) != 0) {
        // Making the change output now and spending it later.
        waste += change_cost;
    } else {
        // The excess given up to the fee.
        const WideAmount selected = m_use_effective ? SumEffectiveValues(m_selected_inputs) + m_bump_fee_group_discount
                                                    : SumValues(m_selected_inputs);
        Assert(selected >= m_target);
        waste += selected - m_target;
    }
    m_waste = ClampAmount(waste);
}

CAmount SelectionResult::GetWaste() const
{
    Assert(m_waste.has_value());
    return *m_waste;
}

bool SelectionResult::operator<(const SelectionResult& other) const
{
    Assert(m_waste.has_value());
    Assert(other.m_waste.has_value());
    if (*m_waste == *other.m_waste) return m_selected_inputs.size() > other.m_selected_inputs.size();
    return *m_waste < *other.m_waste;
}

void SelectionResult::SetBumpFeeDiscount(CAmount discount) { m_bump_fee_group_discount = discount; }

std::vector<std::shared_ptr<COutput>> SelectionResult::ShuffledInputs() const
{
    std::vector<std::shared_ptr<COutput>> coins(m_selected_inputs.begin(), m_selected_inputs.end());
    FastRandomContext rng;
    Shuffle(coins.begin(), coins.end(), rng);
    return coins;
}

CAmount DrawChangeTarget(CAmount payment_value, CAmount change_fee, FastRandomContext& rng)
{
    if (payment_value <= CHANGE_TARGET_RANDOM_THRESHOLD) return SaturatingAdd(change_fee, CHANGE_LOWER);
    // min(2 * payment, CHANGE_UPPER) without doubling a payment near the 64-bit limit.
    const CAmount upper = std::min(payment_value, CHANGE_UPPER / 2) * 2;
    return SaturatingAdd(change_fee, CHANGE_LOWER + rng.randrange(upper - CHANGE_LOWER));
}

util::Result<SelectionResult> MaxWeightExceededError()
{
    return util::Error{_("The inputs size exceeds the maximum weight. Please try sending a smaller amount or "
                         "manually consolidating your wallet's UTXOs")};
}

util::Result<SelectionResult> SelectCoinsBnB(std::vector<OutputGroup>& utxo_pool, CAmount selection_target,
                                             CAmount cost_of_change, int max_selection_weight)
{
    WideAmount available{0};
    for (const OutputGroup& group : utxo_pool) {
        Assert(group.GetSelectionAmount() > 0);
        available += group.GetSelectionAmount();
    }
    // A target the empty set meets needs no inputs: there is nothing for this search to choose.
    if (selection_target <= 0 || available < selection_target) return util::Error{};

    std::sort(utxo_pool.begin(), utxo_pool.end(), DescendingAmountThenWaste);
    // At a high rate more inputs only add waste, so branches already above the best are hopeless;
    // at a low rate adding inputs lowers waste and they must still be explored.
    const bool fee_rate_high = utxo_pool[0].fee > utxo_pool[0].long_term_fee;
    const WideAmount upper_bound = WideAmount{selection_target} + cost_of_change;
    const auto amount_at = [&](size_t pos) { return utxo_pool[pos].GetSelectionAmount(); };

    WideAmount curr_amount{0};
    WideAmount curr_waste{0};
    int64_t curr_weight{0};
    std::vector<size_t> curr_selection;
    std::vector<size_t> best_selection;
    WideAmount best_waste{MAX_MONEY};
    bool weight_exceeded{false};

    size_t pos{0};
    for (uint64_t tries = 0; tries < TOTAL_TRIES; ++tries, ++pos) {
        bool backtrack{false};
        if (curr_amount + available < selection_target || curr_amount > upper_bound ||
            (fee_rate_high && curr_waste > best_waste)) {
            backtrack = true;
        } else if (curr_weight > max_selection_weight) {
            weight_exceeded = true;
            backtrack = true;
        } else if (curr_amount >= selection_target) {
            // The excess over the target is given up to the fee, so it counts as waste.
            const WideAmount waste = curr_waste + (curr_amount - selection_target);
            if (waste <= best_waste) {
                best_selection = curr_selection;
                best_waste = waste;
            }
            backtrack = true;
        }

        if (backtrack) {
            if (curr_selection.empty()) break; // every branch explored
            // Give back the groups passed over since the last included one, then leave that one out.
            for (--pos; pos > curr_selection.back(); --pos) available += amount_at(pos);
            const OutputGroup& group = utxo_pool[pos];
            curr_amount -= group.GetSelectionAmount();
            curr_waste -= GroupWaste(group);
            curr_weight -= group.m_weight;
            curr_selection.pop_back();
        } else {
            Assume(pos < utxo_pool.size());
            const OutputGroup& group = utxo_pool[pos];
            available -= group.GetSelectionAmount();
            // Including a group equal to one just left out would only repeat that branch.
            const bool repeats_left_out = !curr_selection.empty() && curr_selection.back() != pos - 1 &&
                                          group.GetSelectionAmount() == amount_at(pos - 1) &&
                                          group.fee == utxo_pool[pos - 1].fee;
            if (!repeats_left_out) {
                curr_selection.push_back(pos);
                curr_amount += group.GetSelectionAmount();
                curr_waste += GroupWaste(group);
                curr_weight += group.m_weight;
            }
        }
    }

    if (best_selection.empty()) return weight_exceeded ? MaxWeightExceededError() : util::Error{};

    SelectionResult result(selection_target, SelectionAlgorithm::BNB);
    for (const size_t i : best_selection) result.AddInput(utxo_pool[i]);
    result.RecalculateWaste(cost_of_change, cost_of_change, 0);
    Assert(result.GetWaste() == best_waste);
    return result;
}

namespace {

/** The sorted pool of a min-weight search with what it precomputes about each position's tail. */
struct MinWeightPool {
    const std::vector<OutputGroup>& groups;
    /** Sum of the amounts after each position. */
    std::vector<WideAmount> lookahead;
    /** Least weight after each position. */
    std::vector<int> min_tail_weight;
    WideAmount total_available{0};

    explicit MinWeightPool(const std::vector<OutputGroup>& sorted)
        : groups{sorted}, lookahead(sorted.size()), min_tail_weight(sorted.size())
    {
        int least_weight{NO_TAIL_WEIGHT};
        for (size_t i = sorted.size(); i-- > 0;) {
            lookahead[i] = total_available;
            min_tail_weight[i] = least_weight;
            total_available += sorted[i].GetSelectionAmount();
            least_weight = std::min(least_weight, sorted[i].m_weight);
        }
    }

    CAmount Amount(size_t pos) const { return groups[pos].GetSelectionAmount(); }
    int Weight(size_t pos) const { return groups[pos].m_weight; }

    /**
     * Whether the missing amount cannot be made up from the groups after tail (none larger than the
     * tail group, none lighter than the lightest of them) without going above best_weight. The
     * bound is formed in 128 bits: with the last position's tail weight it overflows 64.
     */
    bool BoundExceeds(size_t tail, int64_t curr_weight, WideAmount missing, int64_t best_weight) const
    {
        const WideAmount tail_amount = Amount(tail);
        if (tail_amount <= 0) return true; // nothing after it can add anything
        const WideAmount groups_needed = (missing + tail_amount - 1) / tail_amount;
        WideAmount bound;
        if (__builtin_mul_overflow(WideAmount{min_tail_weight[tail]}, groups_needed, &bound)) return true;
        return curr_weight + bound > best_weight;
    }
};

} // namespace

util::Result<SelectionResult> SelectCoinsMinWeight(std::vector<OutputGroup>& utxo_pool, CAmount selection_target,
                                                   CAmount change_target, int max_selection_weight)
{
    std::sort(utxo_pool.begin(), utxo_pool.end(), DescendingAmountThenWeight);
    const MinWeightPool pool{utxo_pool};
    const size_t n = utxo_pool.size();
    const WideAmount total_target = WideAmount{selection_target} + change_target;
    if (n == 0 || pool.total_available < total_target) return util::Error{};

    SelectionResult result(selection_target, SelectionAlgorithm::CG);
    WideAmount curr_amount{0};
    int64_t curr_weight{0};
    std::vector<size_t> curr_selection;
    std::vector<size_t> best_selection;
    // A selection of exactly the budget may win; at equal weight the lower amount does.
    int64_t best_weight{max_selection_weight};
    WideAmount best_amount{MAX_MONEY};
    bool weight_exceeded{false};
    size_t next{0};
    uint64_t tries{0};

    const auto deselect_last = [&] {
        const size_t last = curr_selection.back();
        curr_amount -= pool.Amount(last);
        curr_weight -= pool.Weight(last);
        curr_selection.pop_back();
    };

    while (true) {
        curr_amount += pool.Amount(next);
        curr_weight += pool.Weight(next);
        curr_selection.push_back(next);
        ++next;
        ++tries;
        const size_t tail = curr_selection.back();

        bool should_cut{false};
        bool should_shift{false};
        // Cutting drops the tail's remaining branches too, which is sound only when every later group
        // is at least as heavy as the tail group; otherwise a lighter successor is tried (shift).
        const bool tail_lightest = pool.Weight(tail) <= pool.min_tail_weight[tail];
        if (curr_amount + pool.lookahead[tail] < total_target) {
            should_cut = true; // even every later group cannot reach the target
        } else if (curr_weight > best_weight) {
            if (curr_weight > max_selection_weight) weight_exceeded = true;
            should_cut = tail_lightest;
            should_shift = !tail_lightest;
        } else if (curr_amount >= total_target) {
            if (curr_weight < best_weight || curr_amount < best_amount) {
                best_selection = curr_selection;
                best_weight = curr_weight;
                best_amount = curr_amount;
            }
            should_shift = true; // more inputs only add weight
        } else if (!best_selection.empty() &&
                   pool.BoundExceeds(tail, curr_weight, total_target - curr_amount, best_weight)) {
            should_cut = tail_lightest;
            should_shift = !tail_lightest;
        }

        if (tries == TOTAL_TRIES) {
            result.SetAlgoCompleted(false);
            break;
        }
        if (next == n) should_cut = true;
        if (should_cut) {
            deselect_last();
            should_shift = true;
        }
        bool exhausted{false};
        while (should_shift) {
            if (curr_selection.empty()) {
                exhausted = true;
                break;
            }
            next = curr_selection.back() + 1;
            deselect_last();
            should_shift = false;
            // A successor of the same amount (sorted lightest first) cannot do better than the group
            // just left out.
            while (pool.Amount(next - 1) == pool.Amount(next)) {
                if (next >= n - 1) {
                    should_shift = true;
                    break;
                }
                ++next;
            }
        }
        if (exhausted) {
            result.SetAlgoCompleted(true);
            break;
        }
    }

    result.SetSelectionsEvaluated(tries);
    if (best_selection.empty()) return weight_exceeded ? MaxWeightExceededError() : util::Error{};
    for (const size_t i : best_selection) result.AddInput(utxo_pool[i]);
    return result;
}

util::Result<SelectionResult> SelectCoinsRandomDraw(const std::vector<OutputGroup>& utxo_pool, CAmount target_value,
                                                    CAmount change_fee, FastRandomContext& rng,
                                                    int max_selection_weight)
{
    SelectionResult result(target_value, SelectionAlgorithm::SRD);
    // Aim above the target by the least change target, so that the draw leaves change.
    const WideAmount draw_target = WideAmount{target_value} + CHANGE_LOWER + change_fee;

    std::vector<size_t> order(utxo_pool.size());
    std::iota(order.begin(), order.end(), size_t{0});
    Shuffle(order.begin(), order.end(), rng);

    // Positions of the drawn groups, the least amount on top.
    const auto greater_amount = [&](size_t a, size_t b) {
        return utxo_pool[a].GetSelectionAmount() > utxo_pool[b].GetSelectionAmount();
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(greater_amount)> drawn(greater_amount);
    WideAmount drawn_amount{0};
    int64_t drawn_weight{0};
    bool weight_exceeded{false};

    for (const size_t pos : order) {
        drawn.push(pos);
        drawn_amount += utxo_pool[pos].GetSelectionAmount();
        drawn_weight += utxo_pool[pos].m_weight;
        if (drawn_weight > max_selection_weight) {
            weight_exceeded = true;
            // Drop the smallest groups: they bring least for their weight.
            do {
                const OutputGroup& least = utxo_pool[drawn.top()];
                drawn_amount -= least.GetSelectionAmount();
                drawn_weight -= least.m_weight;
                drawn.pop();
            } while (!drawn.empty() && drawn_weight > max_selection_weight);
        }
        if (drawn_amount >= draw_target) {
            for (; !drawn.empty(); drawn.pop()) result.AddInput(utxo_pool[drawn.top()]);
            return result;
        }
    }
    return weight_exceeded ? MaxWeightExceededError() : util::Error{};
}

namespace {

/**
 * One repetition of ApproximateSubset over flat arrays of the groups' amounts and weights. Sum is
 * int64_t when the amounts' magnitudes add up within 64 bits (always, for real coins), else the wide
 * type: the passes are the hot loop of the knapsack, and 64-bit sums make them markedly faster.
 */
template <typename Sum>
struct SubsetWalk {
    const CAmount* amounts;
    const int64_t* weights;
    uint8_t* included;
    uint8_t* best;
    size_t n;
    CAmount target;
    int64_t max_weight;
    CAmount best_total;
    Sum total{0};
    int64_t weight{0};
    uint64_t reached{0};

    /**
     * Offers group i (take is 0 or 1). A taken group that reaches the target is recorded when it
     * beats the best and taken out again, to look for a smaller total with the groups that follow.
     * No branch depends on the random bits: a mispredicted branch per group would cost more than
     * all the rest of the pass.
     */
    [[gnu::always_inline]] void Offer(size_t i, uint64_t take)
    {
        const Sum with = total + amounts[i];
        const int64_t with_weight = weight + weights[i];
        const uint64_t reach = take & uint64_t{with >= target} & uint64_t{with_weight <= max_weight};
        reached |= reach;
        // One rarely taken branch: reaching alone follows the random bits once past the target.
        if ((reach & uint64_t{with < best_total}) != 0) {
            best_total = static_cast<CAmount>(with);
            std::copy(included, included + n, best);
            best[i] = 1;
        }
        const uint64_t keep = take & (reach ^ 1);
        const int64_t mask = -static_cast<int64_t>(keep);
        total += amounts[i] & mask;
        weight += weights[i] & mask;
        included[i] |= static_cast<uint8_t>(keep);
    }
};

template <typename Sum>
void SearchSubsets(FastRandomContext& rng, const std::vector<CAmount>& amounts, const std::vector<int64_t>& weights,
                   CAmount target, int max_selection_weight, std::vector<uint8_t>& best, CAmount& best_amount)
{
    const size_t n = amounts.size();
    std::vector<uint8_t> included(n);
    CAmount best_total{best_amount};
    for (int rep = 0; rep < APPROXIMATE_SUBSET_REPETITIONS && best_total != target; ++rep) {
        std::fill(included.begin(), included.end(), 0);
        SubsetWalk<Sum> walk{amounts.data(), weights.data(), included.data(), best.data(), n, target,
                             max_selection_weight, best_total};
        // Pass 1 takes each group on a fair random bit, 64 bits drawn at a time.
        for (size_t word_start = 0; word_start < n; word_start += 64) {
            uint64_t bits = rng.rand64();
            const size_t word_end = std::min(n, word_start + 64);
            for (size_t i = word_start; i < word_end; ++i, bits >>= 1) walk.Offer(i, bits & 1);
        }
        // Pass 2, only when pass 1 never reached the target, takes every group pass 1 left out.
        if (!walk.reached) {
            for (size_t i = 0; i < n; ++i) walk.Offer(i, included[i] ^ 1u);
        }
        best_total = walk.best_total;
    }
    best_amount = best_total;
}

} // namespace

void ApproximateSubset(FastRandomContext& rng, const std::vector<OutputGroup>& groups, CAmount total_lower,
                       CAmount target, std::vector<bool>& best_flags, CAmount& best_amount, int max_selection_weight)
{
    const size_t n = groups.size();
    std::vector<CAmount> amounts(n);
    std::vector<int64_t> weights(n);
    WideAmount magnitudes{0};
    for (size_t i = 0; i < n; ++i) {
        amounts[i] = groups[i].GetSelectionAmount();
        weights[i] = groups[i].m_weight;
        magnitudes += amounts[i] < 0 ? -WideAmount{amounts[i]} : WideAmount{amounts[i]};
    }

    // Every group is the worst acceptable answer. The best subset is kept as bytes while searching:
    // it is replaced often, and copying bytes is far cheaper than packing bits each time.
    std::vector<uint8_t> best(n, 1);
    best_amount = total_lower;
    if (magnitudes <= std::numeric_limits<int64_t>::max()) {
        SearchSubsets<int64_t>(rng, amounts, weights, target, max_selection_weight, best, best_amount);
    } else {
        SearchSubsets<WideAmount>(rng, amounts, weights, target, max_selection_weight, best, best_amount);
    }
    best_flags.assign(best.begin(), best.end());
}

namespace {

/** The best subset as the "selectcoins" debug line shows it; built only when that line is written. */
void LogBestSubset(const std::vector<OutputGroup>& applicable, const std::vector<bool>& best_flags,
                   CAmount best_amount)
{
    if (!GetLogger().ShouldLog(VLog::SELECTCOINS, VLog::Level::Debug)) return;
    std::string subset{"Coin selection best subset: "};
    for (size_t i = 0; i < applicable.size(); ++i) {
        if (best_flags[i]) subset += strprintf("%s ", FormatAmount(applicable[i].m_value));
    }
    LogDebug(VLog::SELECTCOINS, "%stotal %s\n", subset, FormatAmount(best_amount));
}

} // namespace

util::Result<SelectionResult> KnapsackSolver(std::vector<OutputGroup>& groups, CAmount target,
                                             CAmount change_target, FastRandomContext& rng,
                                             int max_selection_weight)
{
    SelectionResult result(target, SelectionAlgorithm::KNAPSACK);
    Shuffle(groups.begin(), groups.end(), rng);

    const WideAmount target_with_change = WideAmount{target} + change_target;
    std::vector<OutputGroup> applicable;
    WideAmount total_lower{0};
    // Points into groups, which keep their shuffled order from here on.
    const OutputGroup* lowest_larger{nullptr};
    bool weight_exceeded{false};
    for (const OutputGroup& group : groups) {
        if (group.m_weight > max_selection_weight) {
            weight_exceeded = true;
            continue;
        }
        const CAmount amount = group.GetSelectionAmount();
        if (amount == target) {
            result.AddInput(group);
            return result;
        }
        if (amount < target_with_change) {
            applicable.push_back(group);
            total_lower += amount;
        } else if (!lowest_larger || amount < lowest_larger->GetSelectionAmount()) {
            lowest_larger = &group;
        }
    }

    if (!applicable.empty() && total_lower == target) {
        for (const OutputGroup& group : applicable) result.AddInput(group);
        if (result.GetWeight() <= max_selection_weight) return result;
        result.Clear(); // too heavy together: let the approximation pick fewer
    }

    // Only a larger group can pay (without smaller groups there is no subset to look for either).
    if (total_lower < target || applicable.empty()) {
        if (lowest_larger) {
            result.AddInput(*lowest_larger);
            return result;
        }
        return weight_exceeded ? MaxWeightExceededError() : util::Error{};
    }

    std::sort(applicable.begin(), applicable.end(), DescendingAmountThenWaste);
    std::vector<bool> best_flags;
    CAmount best_amount;
    const CAmount lower = ClampAmount(total_lower);
    ApproximateSubset(rng, applicable, lower, target, best_flags, best_amount, max_selection_weight);
    if (best_amount != target && total_lower >= target_with_change) {
        // No exact match: aim to leave at least the change target instead.
        ApproximateSubset(rng, applicable, lower, ClampAmount(target_with_change), best_flags, best_amount,
                          max_selection_weight);
    }

    // A subset that leaves too little change, or is no smaller than the larger group, loses to it.
    if (lowest_larger && ((best_amount != target && best_amount < target_with_change) ||
                          lowest_larger->GetSelectionAmount() <= best_amount)) {
        result.AddInput(*lowest_larger);
        return result;
    }

    for (size_t i = 0; i < applicable.size(); ++i) {
        if (best_flags[i]) result.AddInput(applicable[i]);
    }
    if (result.GetWeight() > max_selection_weight) {
        if (!lowest_larger) return MaxWeightExceededError();
        result.Clear();
        result.AddInput(*lowest_larger);
    }
    LogBestSubset(applicable, best_flags, best_amount);
    return result;
}

} // namespace wallet
