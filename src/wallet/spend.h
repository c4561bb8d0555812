// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_SPEND_H
#define TARNWICK_WALLET_SPEND_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/fee_detail.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <util/result.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/wallet.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wallet {

/** Size of a transaction once every input is signed; both -1 when some input cannot be sized. */
struct TxSize {
    int64_t vsize{-1};
    int64_t weight{-1};
};

/**
 * The largest weight of input (empty scriptSig; absent when there is none to name) spending an output
 * of descriptor once satisfied; none when the descriptor cannot say. Signatures are counted at their
 * largest when they may not be ground to low R, for watch-only spending and for external preselected
 * inputs. tx_has_witness matters for inputs that are not segwit: they then carry an empty witness.
 */
std::optional<int64_t> MaxDescriptorInputWeight(const Descriptor& descriptor, const std::optional<CTxIn>& input,
                                                const CCoinControl* coin_control, bool tx_has_witness, bool can_grind_r);

/**
 * The weight of an input spending an ML-DSA output, from the script alone: a single key spent with its
 * key and signature, or a policy with a key and signature for every key hash. None for other scripts
 * and for version and type numbers that name no kind.
 */
std::optional<int64_t> ModernScriptInputWeight(const CScript& script);

/**
 * Virtual size of an input spending output, from the descriptor that provider (may be null) gives for
 * its script, else for ML-DSA scripts from the script alone; -1 when it cannot be sized. outpoint is
 * the spent outpoint (the null outpoint when there is none to name), used to see whether the input is
 * an external preselected one.
 */
int EstimateMaxInputSize(const CTxOut& output, const COutPoint& outpoint, const SigningProvider* provider, bool can_grind_r,
                         const CCoinControl* coin_control);
/** The same with the wallet's solving provider for the script and the wallet's grinding flag. */
int EstimateMaxInputSize(const CTxOut& output, const CWallet& wallet, const CCoinControl* coin_control)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/**
 * The descriptor of script from what every key manager knowing it holds plus the coin control's
 * solving data, whose ML-DSA key records stand for a single-key ML-DSA script's key hash. Never null:
 * the least specific answer is a raw or address descriptor.
 */
std::unique_ptr<Descriptor> InferSpendingDescriptor(const CWallet& wallet, const CCoinControl* coin_control, const CScript& script)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/**
 * The largest size tx can have once signed, spent_outputs giving the output each input spends, in
 * input order (one per input). A weight the coin control records for an input overrides every
 * estimate. {-1, -1} when some input cannot be sized.
 */
TxSize CalculateMaximumSignedTxSize(const CTransaction& tx, const CWallet& wallet, const std::vector<CTxOut>& spent_outputs,
                                    const CCoinControl* coin_control) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);
/**
 * The same, the spent outputs taken from the wallet's transactions, else from the coin control's
 * external outputs; {-1, -1} when an input's output is in neither. An input naming a wallet
 * transaction must name one of its outputs (callers check; otherwise the process aborts).
 */
TxSize CalculateMaximumSignedTxSize(const CTransaction& tx, const CWallet& wallet, const CCoinControl* coin_control)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/** The preselected inputs made ready for selection. */
struct PreselectedCoins {
    //! Shared with the results that take them.
    OutputSet coins;
    //! Sum of the nominal values when the fee comes from the payments, else of the effective values;
    //! saturates at the 64-bit limits.
    CAmount total_amount{0};

    /** Adds output's selection amount to the total and a shared copy of it to the coins. */
    void Insert(const COutput& output, bool subtract_fee_outputs);
};

/**
 * The coin control's preselected inputs as outputs at params' effective rate with their ancestors'
 * bump fees, sized from a given weight, else the wallet's or the solving data's descriptors, else the
 * ML-DSA script. Errors "Invalid pre-selected input %s" (index past a wallet transaction's outputs),
 * "Not found pre-selected input %s" (neither a wallet transaction nor a recorded output) and "Not
 * solvable pre-selected input %s". Throws std::out_of_range when the chain cannot evaluate the bump
 * fees. Changes nothing.
 */
util::Result<PreselectedCoins> CollectPreselectedInputs(const CWallet& wallet, const CCoinControl& coin_control,
                                                        const SelectionParams& params) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/** The available coins, filed by output type. */
struct CoinsByType {
    //! Per type (in type order), the outputs in the order they were added.
    std::map<OutputType, std::vector<COutput>> coins;
    //! Sum of the nominal values, taken as outputs are added; saturates at the 64-bit limits.
    CAmount total_amount{0};
    //! Sum of the effective values of the outputs that carry one; saturates likewise.
    std::optional<CAmount> total_effective_amount{0};

    /** Appends output under type and adds it to the totals. */
    void Add(OutputType type, const COutput& output);
    /** Number of outputs over all types. */
    size_t Size() const;
    /** Every output, type by type in type order. */
    std::vector<COutput> All() const;
    /** Shuffles each type's list. */
    void Shuffle(FastRandomContext& rng);
    CAmount GetTotalAmount() const { return total_amount; }
    std::optional<CAmount> GetEffectiveTotalAmount() const { return total_effective_amount; }
};

/** Which outputs ListAvailableCoins lists. */
struct CoinListFilter {
    //! Outputs below are left out.
    CAmount min_amount{1};
    //! Outputs above are left out.
    CAmount max_amount{MAX_MONEY};
    //! Listing stops once the nominal total reaches this; MAX_MONEY means never.
    CAmount min_sum_amount{MAX_MONEY};
    //! Listing stops after this many outputs; 0 means no limit.
    uint64_t max_count{0};
    //! Leave out outputs the wallet cannot spend.
    bool only_spendable{true};
    bool include_immature_coinbase{false};
    //! Leave out locked outputs.
    bool skip_locked{true};
};

/**
 * The wallet's unspent outputs that pass the trust, depth, replacement, amount, lock, ownership and
 * solvability filters of coin_control (may be null) and filter, with their signed input sizes, filed
 * by output type; preselected outpoints are left out. With a fee rate each carries its fee and
 * effective value at that rate and, unless the listing stopped early at max_count or
 * min_sum_amount, the fee that brings its unconfirmed ancestors up to the rate. Throws
 * std::out_of_range when the chain cannot evaluate those bump fees.
 */
CoinsByType ListAvailableCoins(const CWallet& wallet, const CCoinControl* coin_control = nullptr,
                               std::optional<CFeeRate> feerate = std::nullopt, const CoinListFilter& filter = {})
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/** ListAvailableCoins without a fee rate, listing also outputs the wallet cannot spend. */
CoinsByType ListAvailableCoinsDefault(const CWallet& wallet, const CCoinControl* coin_control, CoinListFilter filter = {})
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/**
 * The spendable coins (and with private keys disabled the solvable ones), locked ones included, filed
 * under the address that first paid the wallet along each coin's chain of change.
 */
std::map<CTxDestination, std::vector<COutput>> ListCoins(const CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/**
 * The output at outpoint, or, while that is change, the output its transaction's first input spends,
 * as long as that is a wallet output the wallet owns. outpoint must name an output of a wallet
 * transaction (otherwise the process aborts).
 */
CTxOut FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/** Weight cap of a new transaction when the coin control sets none: the standard transaction limit. */
static constexpr int DEFAULT_MAX_TX_WEIGHT{2'392'000};
/** With grouping by address, at most this many outputs of one address make one group. */
static constexpr size_t OUTPUT_GROUP_MAX_ENTRIES{100};

/** One rung of the eligibility ladder. */
struct SelectionStage {
    EligibilityFilter filter;
    //! A last attempt over all output types together is allowed at this rung.
    bool allow_mixed_output_types{true};
};

/** Per eligibility filter, the groups it accepts; rungs with equal filters share one entry. */
using GroupsByFilter = std::map<EligibilityFilter, OutputGroupsByType>;

/**
 * Errors are util::Result errors: an empty message is plain insufficient funds, any other message a
 * detailed error to be passed up unchanged. Selection changes nothing in the wallet; only the order
 * of the available coins may change (they are shuffled when grouped and many).
 */

/**
 * Chooses the inputs that provide target: the preselected coins alone when they cover it (a MANUAL
 * result, no weight check), else the preselected coins merged with an automatic selection from
 * available, checked against the weight budget. Fails with the preselected-coins message when
 * coin_control forbids other inputs and they fall short, and with the combined-weight message when
 * the merged inputs are too heavy. Throws the internal-bug error of SelectionResult when a
 * preselected coin is also among the available ones.
 */
util::Result<SelectionResult> SelectInputs(const CWallet& wallet, CoinsByType& available, const PreselectedCoins& preselected,
                                           CAmount target, const CCoinControl& coin_control, const SelectionParams& params)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/**
 * Automatic selection of value from available, walking the eligibility ladder from confirmed coins
 * only to unconfirmed coins with long chains: the first rung that pays wins. The first detailed
 * error met is returned when no rung pays; the long-chain message when only coins held back for
 * their unconfirmed chains would pay.
 */
util::Result<SelectionResult> SelectFromWallet(const CWallet& wallet, CoinsByType& available, CAmount value,
                                               const SelectionParams& params) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/**
 * Groups the available outputs (each alone, or by address in groups of OUTPUT_GROUP_MAX_ENTRIES when
 * params avoid partial spends) with their mempool ancestry from the wallet's chain, and files each
 * group under every distinct filter of stages that accepts it. Groups no filter accepts are appended
 * to discarded; with grouping the same outputs may appear there twice (once from the groups of all
 * outputs, once from the groups of positive ones). Every output must carry a fee.
 */
GroupsByFilter BuildOutputGroups(const CWallet& wallet, const CoinsByType& available, const SelectionParams& params,
                                 const std::vector<SelectionStage>& stages, std::vector<OutputGroup>& discarded);

/**
 * Selects within one output type at a time, taking the least result over the types (the earliest
 * type on ties); only when no type pays alone, and allow_mixed, are several types combined. A
 * detailed error from a type is returned at once. The lists are reordered by the algorithms.
 */
util::Result<SelectionResult> SelectByOutputType(interfaces::Chain& chain, CAmount value, OutputGroupsByType& groups,
                                                 const SelectionParams& params, bool allow_mixed);

/**
 * Runs branch-and-bound (unless the fee comes from the payments), knapsack, the min-weight search
 * (only above three times the long-term rate) and the random draw within the weight budget, corrects
 * each result for ancestors its unconfirmed inputs share, and returns the one of least waste
 * (earliest algorithm on ties). Fails with the budget messages, with the enormous-cluster message
 * when the chain cannot price the shared ancestors, else with the first detailed error.
 */
util::Result<SelectionResult> RunSelectionAlgorithms(interfaces::Chain& chain, CAmount value, GroupLists& lists,
                                                     const SelectionParams& params);

/** Seconds the wallet's last block may be old for its view of the chain to count as current. */
static constexpr int64_t MAX_ANTI_FEE_SNIPING_TIP_AGE{8 * 60 * 60};

/**
 * Whether the chain is current enough to date a new transaction at the block's height: the node is
 * out of initial download and the block (which the node must know: otherwise NonFatalCheckError) is
 * at most MAX_ANTI_FEE_SNIPING_TIP_AGE seconds older than the node clock.
 */
bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash);

/**
 * Sets tx's lock time so that it cannot be mined before the block after block_height: that height,
 * one time in ten lowered by up to 99 (never below 0), drawn from rng; 0 when the chain is not
 * current. Lock time 21, which relay refuses as a parasite's mark, becomes 22 (20 at height 21).
 * Requires at least one input, none of them final.
 */
void DiscourageFeeSniping(CMutableTransaction& tx, FastRandomContext& rng, interfaces::Chain& chain, const uint256& block_hash,
                          int block_height);

/**
 * DiscourageFeeSniping at the wallet's last processed block, for a transaction funded earlier, with
 * a fresh generator and under cs_wallet. Leaves tx unchanged when it has no inputs or some input
 * carries a sequence other than the two non-final ones a build gives.
 */
void ApplyAntiFeeSniping(CWallet& wallet, CMutableTransaction& tx);

/** A built transaction. */
struct CreatedTransactionResult {
    CTransactionRef tx;
    //! Selected input value minus output value.
    CAmount fee;
    //! How the fee rate was chosen.
    FeeEstimateDetail fee_calc;
    //! Index of the change output; none without change.
    std::optional<unsigned int> change_pos;
};

/** Least weight cap a coin control may ask for. */
static constexpr int MIN_TX_WEIGHT_CAP{260};

/** Serialized size of the output that pays recipient. */
int RecipientOutputSize(const CRecipient& recipient);

/** The output paying recipient would be dust at dust_rate. */
bool IsDustRecipient(const CRecipient& recipient, const CFeeRate& dust_rate);

/**
 * Builds one transaction paying recipients (non-empty, no negative amount) with inputs, change and fee
 * chosen for coin_control; signed when sign is set. change_pos, when given, is where the change output
 * goes (at most the number of recipients). The change address it reserves is kept on success and
 * given back on failure; nothing else in the wallet changes. Failures are user messages, and
 * inconsistencies the "Internal bug detected" report; a node that does not know the wallet's last
 * block, a chain that cannot evaluate bump fees and an impossible size raise exceptions.
 */
util::Result<CreatedTransactionResult> CreateTransactionInternal(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                                 std::optional<unsigned int> change_pos,
                                                                 const CCoinControl& coin_control, bool sign)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/**
 * Refuses the first of inputs that a confirmed wallet transaction spends, with "Input not available.
 * UTXO (<txid>:<n>) was already spent.": a payment spending it could never confirm. An input spent
 * only by unconfirmed transactions passes: spending it again is how a payment is replaced.
 */
util::Result<void> CheckInputsUnspentInChain(const CWallet& wallet, const std::vector<COutPoint>& inputs)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/**
 * Checks the payments (a recipient or coin-control change destination whose output the chain can
 * never accept is refused with common::UnpayableOutputError's text before anything is reserved, and so
 * is a preselected input of coin_control that CheckInputsUnspentInChain refuses), then under cs_wallet
 * builds with CreateTransactionInternal and, unless
 * coin_control already groups or the wallet's -maxapsfee is negative, builds again grouping outputs
 * by address, keeping that build when it costs at most -maxapsfee more.
 */
util::Result<CreatedTransactionResult> CreateTransaction(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                         std::optional<unsigned int> change_pos,
                                                         const CCoinControl& coin_control, bool sign = true);

/**
 * Completes tx (which must have no outputs) into an unsigned transaction paying recipients: its
 * inputs come first in their order with their sequences and scripts, its version and lock time are
 * kept, and wallet inputs and change are added as needed. Inputs the wallet does not own must be in
 * the node's mempool or UTXO set. With lock_unspents the result's inputs are locked in memory.
 */
util::Result<CreatedTransactionResult> FundTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                                       const std::vector<CRecipient>& recipients,
                                                       std::optional<unsigned int> change_pos, bool lock_unspents,
                                                       CCoinControl coin_control);

} // namespace wallet

#endif // TARNWICK_WALLET_SPEND_H
