// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_COINSELECTION_H
#define TARNWICK_WALLET_COINSELECTION_H

#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <util/result.h>

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class FastRandomContext;

namespace wallet {

/** Change below this is never aimed for: every change target is at least this much above the change fee. */
static constexpr CAmount CHANGE_LOWER{50000};
/** Change targets stay below this much above the change fee. */
static constexpr CAmount CHANGE_UPPER{1000000};
/** Payments up to this amount get the least change target, without a random part. */
static constexpr CAmount CHANGE_TARGET_RANDOM_THRESHOLD{25000};

/**
 * One spendable candidate output. Shared between the available-coins list, the groups and the
 * results (never copied while selecting); inserting it into a group writes its long_term_fee.
 */
struct COutput {
private:
    /** Value minus fee; absent when made without a fee rate. */
    std::optional<CAmount> effective_value;
    /** Fee to spend it at the build's rate, plus the ancestor bump fee once applied; absent as above. */
    std::optional<CAmount> fee;

public:
    COutPoint outpoint;
    CTxOut txout;
    /** Confirmations: above 0 confirmed, 0 unconfirmed, below 0 conflicted. */
    int depth;
    /** Virtual size of this output spent as a fully signed input; -1 when it cannot be computed. */
    int input_bytes;
    bool spendable;
    bool solvable;
    /** Trusted, neither replacing nor replaced. */
    bool safe;
    /** Time of the containing wallet transaction. */
    int64_t time;
    /** The containing transaction was sent by this wallet. */
    bool from_me;
    /** Fee to spend it at the long-term rate; 0 until the output enters a group. */
    CAmount long_term_fee{0};
    /** Fee that brings its unconfirmed ancestors up to the target rate; 0 until applied. */
    CAmount ancestor_bump_fees{0};

    /**
     * With a fee rate, fee and effective value are computed from input_bytes (an input of unknown
     * size costs 0); without one both stay absent.
     */
    COutput(const COutPoint& outpoint, const CTxOut& txout, int depth, int input_bytes, bool spendable,
            bool solvable, bool safe, int64_t time, bool from_me,
            const std::optional<CFeeRate>& feerate = std::nullopt);

    /** Records the ancestors' bump fee and adds it to the fee. Requires bump_fee >= 0 and a fee. */
    void ApplyBumpFee(CAmount bump_fee);

    /** The fee; asserts that it is present. */
    CAmount GetFee() const;
    /** The effective value; asserts that it is present. */
    CAmount GetEffectiveValue() const;
    /** Whether it was made with a fee rate, so that it carries an effective value. */
    bool HasEffectiveValue() const { return effective_value.has_value(); }

    /** "COutput(<txid>, <index>, <depth>) [<amount>]". */
    std::string ToString() const;
};

/** Outputs as results hold them: shared, ordered and made unique by object identity. */
using OutputSet = std::set<std::shared_ptr<COutput>>;

struct SelectionParams;

/** A rung of eligibility. Filters order lexicographically over their fields, in declaration order. */
struct EligibilityFilter {
    /** Least depth of groups whose outputs are all the wallet's own. */
    int conf_mine{0};
    /** Least depth of other groups. */
    int conf_theirs{0};
    uint64_t max_ancestors{0};
    uint64_t max_descendants{0};
    /** Whether the incomplete last group of an address may be used. */
    bool m_include_partial_groups{false};

    friend auto operator<=>(const EligibilityFilter&, const EligibilityFilter&) = default;
};

/** Outputs spent together as one unit (for instance all outputs paying one address). */
struct OutputGroup {
    /** The outputs, in insertion order. */
    std::vector<std::shared_ptr<COutput>> m_outputs;
    /** Every output came from the wallet itself. */
    bool m_from_me{true};
    /** Sum of nominal values. */
    CAmount m_value{0};
    /** Least depth over the outputs. */
    int m_depth{999};
    /** Sum of the outputs' unconfirmed ancestor counts (shared ancestors counted again). */
    uint64_t m_ancestors{0};
    /** Largest descendant count of any output. */
    uint64_t m_descendants{0};
    /** Sum of effective values. */
    CAmount effective_value{0};
    /** Sum of fees. */
    CAmount fee{0};
    /** Sum of long-term fees. */
    CAmount long_term_fee{0};
    /** Rate at which the long-term fees are computed. */
    CFeeRate m_long_term_feerate{0};
    /** The fee is taken from the payments, so the nominal value is what the group brings. */
    bool m_subtract_fee_outputs{false};
    /** Sum of 4 * input_bytes over the outputs of known size. */
    int m_weight{0};

    /** An empty group taking the long-term rate and the subtract-fee flag of the parameters. */
    explicit OutputGroup(const SelectionParams& params);

    /**
     * Appends an output (which must carry a fee and an effective value), sets its long-term fee and
     * folds it into the sums. ancestors and descendants are the mempool counts of its transaction.
     * The amount sums saturate at the 64-bit limits instead of wrapping.
     */
    void Insert(const std::shared_ptr<COutput>& output, uint64_t ancestors, uint64_t descendants);

    /** The nominal value when the fee is taken from the payments, else the effective value. */
    CAmount GetSelectionAmount() const { return m_subtract_fee_outputs ? m_value : effective_value; }

    /** Depth, ancestor and descendant limits of the filter; the partial-groups flag is the caller's. */
    bool IsEligible(const EligibilityFilter& filter) const;
};

/** Groups of one kind: those that bring a positive amount, and all of them. */
struct GroupLists {
    std::vector<OutputGroup> positive_only;
    std::vector<OutputGroup> mixed;
};

/** Groups per output type, and the same groups over every type. */
struct OutputGroupsByType {
    std::map<OutputType, GroupLists> by_type;
    GroupLists all_types;

    /**
     * Files a copy of a non-empty group under its type and under all_types: into the positive lists
     * when insert_positive is set and its selection amount is above 0, into the mixed lists when
     * insert_mixed is set. An empty group is ignored.
     */
    void Push(const OutputGroup& group, OutputType type, bool insert_positive, bool insert_mixed);
};

/** The parameters of one selection; transaction creation fills them. */
struct SelectionParams {
    /** Random source of the build: knapsack, random draw and shuffles draw from it. */
    FastRandomContext& m_rng;
    /** Serialized size of the change output. */
    int m_change_output_size{0};
    /** Virtual size of an input that later spends the change output. */
    int m_change_spend_size{0};
    /** Change that the knapsack and the min-weight search aim to leave. */
    CAmount m_min_change_target{0};
    /** Least change worth an output; less goes to the fee. */
    CAmount m_min_viable_change{0};
    /** Fee for adding the change output at the effective rate. */
    CAmount m_change_fee{0};
    /** m_change_fee plus the fee of spending the change later at the discard rate. */
    CAmount m_cost_of_change{0};
    /** Fee rate of the transaction being built. */
    CFeeRate m_effective_feerate;
    /** Fee rate expected for spending outputs at leisure later. */
    CFeeRate m_long_term_feerate;
    /** Rate below which change is dropped to the fee. */
    CFeeRate m_discard_feerate;
    /** Size of the transaction without inputs and without change. */
    int m_tx_noinputs_size{0};
    /** The fee is subtracted from the payments. */
    bool m_subtract_fee_outputs{false};
    /** Outputs of one address are grouped and spent together. */
    bool m_avoid_partial_spends{false};
    /** Unsafe outputs may be used. */
    bool m_include_unsafe_inputs{false};
    /** Largest transaction weight; absent means the selection's default. */
    std::optional<int> m_max_tx_weight;

    explicit SelectionParams(FastRandomContext& rng) : m_rng{rng} {}
};

/** The algorithm that produced a result. */
enum class SelectionAlgorithm : uint8_t {
    BNB = 0,
    KNAPSACK = 1,
    SRD = 2,
    CG = 3,
    MANUAL = 4,
};

/** "bnb", "knapsack", "srd", "cg" or "manual"; any other value is a broken invariant. */
std::string GetAlgorithmName(SelectionAlgorithm algo);

/** A set of inputs chosen by one algorithm (or by hand), with its waste score. */
class SelectionResult
{
private:
    OutputSet m_selected_inputs;
    /** Amount the selection had to reach. */
    CAmount m_target;
    SelectionAlgorithm m_algo;
    /** Amounts are effective values (false when the fee comes from the payments). */
    bool m_use_effective{false};
    std::optional<CAmount> m_waste;
    /** False when the algorithm stopped at its try limit. */
    bool m_algo_completed{true};
    /** Selections the algorithm evaluated (set by the min-weight search only). */
    uint64_t m_selections_evaluated{0};
    /** Sum of the inputs' 4 * input_bytes (those of known size). */
    int m_weight{0};
    /** How much the inputs' own ancestor bump fees over-count the bump fee of their shared ancestry. */
    CAmount m_bump_fee_group_discount{0};

    /**
     * Inserts outputs, then throws the "Shared UTXOs among selection results" internal-bug error when
     * one of them was already held (the outputs inserted before stay).
     */
    template <typename Range>
    void InsertInputs(const Range& outputs);

public:
    SelectionResult(CAmount target, SelectionAlgorithm algo) : m_target{target}, m_algo{algo} {}

    /** Adds every output of the group and its weight; amounts become effective unless the group subtracts fees. */
    void AddInput(const OutputGroup& group);
    /** Adds the outputs with their weights; amounts become effective unless subtract_fee_outputs. */
    void AddInputs(const OutputSet& outputs, bool subtract_fee_outputs);
    /**
     * Adds the other result's inputs, target and weight; amounts are effective when either's are; a
     * manual result takes the other's algorithm. Waste and bump-fee discount are not merged: the
     * caller recomputes the waste.
     */
    void Merge(const SelectionResult& other);
    /** Empties the inputs and forgets the waste and weight; target, algorithm, flags and discount stay. */
    void Clear();

    /** Sum of the inputs' nominal values (saturating). */
    CAmount GetSelectedValue() const;
    /** Sum of the inputs' effective values plus the bump-fee discount (saturating). */
    CAmount GetSelectedEffectiveValue() const;
    /** Sum of the inputs' ancestor bump fees minus the bump-fee discount (saturating). */
    CAmount GetTotalBumpFees() const;

    /**
     * The change this selection leaves: with effective amounts, selected effective value - target -
     * change_fee, otherwise selected value - target; 0 when that is below min_viable_change.
     */
    CAmount GetChange(CAmount min_viable_change, CAmount change_fee) const;

    /**
     * Computes the waste: the inputs' fees above their long-term fees, minus the bump-fee discount,
     * plus change_cost when the selection leaves change, else plus the excess given to the fee.
     * Requires at least one input, each with a fee. Saturates at the 64-bit limits.
     */
    void RecalculateWaste(CAmount min_viable_change, CAmount change_cost, CAmount change_fee);
    /** The waste; asserts that it was computed. */
    CAmount GetWaste() const;

    /** Lower waste, or equal waste and more inputs. Both wastes must have been computed. */
    bool operator<(const SelectionResult& other) const;

    void SetBumpFeeDiscount(CAmount discount);
    void SetAlgoCompleted(bool completed) { m_algo_completed = completed; }
    bool GetAlgoCompleted() const { return m_algo_completed; }
    void SetSelectionsEvaluated(uint64_t count) { m_selections_evaluated = count; }
    uint64_t GetSelectionsEvaluated() const { return m_selections_evaluated; }
    const OutputSet& GetInputSet() const { return m_selected_inputs; }
    int GetWeight() const { return m_weight; }
    SelectionAlgorithm GetAlgo() const { return m_algo; }

    /**
     * The inputs in a uniformly random order, drawn from a fresh non-deterministic generator (never
     * the build's, so that the input order tells nothing about the build's other draws).
     */
    std::vector<std::shared_ptr<COutput>> ShuffledInputs() const;
};

/**
 * The change a build aims for: change_fee + CHANGE_LOWER for payments up to
 * CHANGE_TARGET_RANDOM_THRESHOLD, otherwise that plus a uniform draw from rng in
 * [0, min(2 * payment_value, CHANGE_UPPER) - CHANGE_LOWER). Saturates at the 64-bit limit.
 */
CAmount DrawChangeTarget(CAmount payment_value, CAmount change_fee, FastRandomContext& rng);

/** The error of a selection that could only be made heavier than its weight budget. */
util::Result<SelectionResult> MaxWeightExceededError();

/**
 * Branch-and-bound search for a changeless input set: its amount lies between selection_target and
 * selection_target + cost_of_change, and among such sets it has the least waste (a later set of equal
 * waste replaces an earlier one). A set is not extended once it reaches the target, so below the
 * long-term rate a superset of lower waste is not considered. utxo_pool must hold only groups of
 * positive amount (assertion) and is left sorted by amount, largest first. Stops after 100,000 tries
 * with the best set found, still reported as completed. The result's waste is computed.
 * Fails with an empty message when no set fits (also for a selection_target of 0 or less, where no
 * input is needed), or with MaxWeightExceededError() when only sets heavier than
 * max_selection_weight were in range.
 */
util::Result<SelectionResult> SelectCoinsBnB(std::vector<OutputGroup>& utxo_pool, CAmount selection_target,
                                             CAmount cost_of_change, int max_selection_weight);

/**
 * Search for the input set of least weight (then least amount) whose amount reaches
 * selection_target + change_target within max_selection_weight. utxo_pool (positive amounts, as
 * the driver passes) is left sorted by amount, largest first. After 100,000 tries the best set found
 * is returned, reported as not completed; the number of tries is recorded. The waste is left to the
 * caller. Fails with an empty message when the pool cannot reach the total, or with
 * MaxWeightExceededError() when every reaching set was too heavy.
 */
util::Result<SelectionResult> SelectCoinsMinWeight(std::vector<OutputGroup>& utxo_pool, CAmount selection_target,
                                                   CAmount change_target, int max_selection_weight);

/**
 * Draws groups in random order (from rng) until they cover target_value + CHANGE_LOWER + change_fee,
 * dropping the drawn groups of least amount whenever the drawn weight exceeds max_selection_weight.
 * The result's target is target_value; utxo_pool is not changed. Fails with an empty message when
 * the groups cannot cover it, or with MaxWeightExceededError() when groups were dropped for weight.
 */
util::Result<SelectionResult> SelectCoinsRandomDraw(const std::vector<OutputGroup>& utxo_pool, CAmount target_value,
                                                    CAmount change_fee, FastRandomContext& rng,
                                                    int max_selection_weight);

/**
 * Randomised subset-sum approximation over groups (whose amounts sum to total_lower): up to 1,000
 * repetitions of two passes look for the least total that reaches target within
 * max_selection_weight. best_flags (one per group) and best_amount receive the best subset found, or
 * every group and total_lower when none reached.
 */
void ApproximateSubset(FastRandomContext& rng, const std::vector<OutputGroup>& groups, CAmount total_lower,
                       CAmount target, std::vector<bool>& best_flags, CAmount& best_amount,
                       int max_selection_weight);

/**
 * Knapsack selection: an exact match when one exists, else the smaller of the approximated subset of
 * the groups below target + change_target and the least group above it. groups is shuffled in
 * place with rng. With the "selectcoins" category at debug level the best subset is logged. Fails
 * with an empty message when the groups cannot pay, or with MaxWeightExceededError() when only
 * groups or subsets too heavy for max_selection_weight could.
 */
util::Result<SelectionResult> KnapsackSolver(std::vector<OutputGroup>& groups, CAmount target,
                                             CAmount change_target, FastRandomContext& rng,
                                             int max_selection_weight);

} // namespace wallet

#endif // TARNWICK_WALLET_COINSELECTION_H
