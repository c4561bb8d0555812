// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/blockchain_stats.h>

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <index/base.h>
#include <index/coinstatsindex.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <serialize.h>
#include <sync.h>
#include <tinyformat.h>
#include <txdb.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <validation.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>

namespace {

//! Bytes an unspent output costs beyond its own serialization in the UTXO-size figures.
constexpr int64_t PER_UTXO_OVERHEAD{41};

//! Where the minima start; a minimum still there at the end is reported as 0.
constexpr CAmount MIN_FEE_INITIAL{MAX_MONEY};
// The largest int64_t, so the first transaction measured replaces it through std::min.
// BlockStatsToJSON compares against the same constant to recognise a block in which no size was
// recorded.
constexpr int64_t MIN_SIZE_INITIAL{std::numeric_limits<int64_t>::max()};

/** total += n for the size and weight counts, failing like the size computation on overflow. */
void BlockStatsAddCount(int64_t& total, uint64_t n)
{
    // The range check on n has to come before the cast to int64_t, and the headroom is found by
    // subtraction because total + n could itself overflow. With total 10 below the limit, n = 10
    // is accepted and n = 11 throws. Total must not be negative, or the subtraction would
    // overflow.
    constexpr uint64_t max{static_cast<uint64_t>(std::numeric_limits<int64_t>::max())};
    if (n > max || total > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(n)) ThrowArithOutOfBounds();
    total += static_cast<int64_t>(n);
}

// AddOutputs adds this figure for a created output and AddFee subtracts it for a spent one.
// Sharing one function makes an output created and spent within the same block cancel out exactly
// in utxo_size_inc.
int64_t BlockStatsUtxoSize(const CTxOut& out)
{
    // An output with a 22-byte script serializes to 8 + 1 + 22 = 31 bytes and is counted as 31 +
    // 41 = 72.
    return static_cast<int64_t>(GetSerializeSize(out)) + PER_UTXO_OVERHEAD;
}

/** The truncated median: the middle element, or the mean of the two middle ones rounded down. */
template <typename T>
T BlockStatsMedian(std::vector<T>& values)
{
    // Empty when the block has just a coinbase, or when the median was not selected and nothing
    // was collected. Without this return the even branch would index size / 2 - 1, which wraps
    // around for size 0.
    if (values.empty()) return 0;
    // Sorts the caller's vector in place, so any order of the transactions in it is lost
    // afterwards.
    std::sort(values.begin(), values.end());
    const size_t size{values.size()};
    // For {1, 2, 3, 6} the middle elements are 2 and 3, and integer division turns 5 / 2 into 2.
    if (size % 2 == 0) return (values[size / 2 - 1] + values[size / 2]) / 2;
    return values[size / 2];
}

/** Which parts of the work a selection of statistics needs; everything for an empty selection. */
struct BlockStatsWork {
    // Whether to keep each transaction's size in a list; the totals and extremes need no list.
    bool median_size;
    bool median_fee;
    bool percentiles;
    // Whether to go through the spent coins in the undo data, which supply both the fees and the
    // size that leaves the UTXO set.
    bool inputs;
    // Whether to go through the outputs. The plain count of outputs does not depend on this flag.
    bool outputs;
    bool sizes;
    bool weights;
    // Whether to keep the separate totals of transactions that carry a witness.
    bool segwit;

    // The flags are assigned in dependency order, since later ones read earlier ones. A statistic
    // whose name is missing from the flag it relies on would be reported from a figure that was
    // never filled in, so a new statistic needs an entry here as well as in BlockStatsToJSON.
    explicit BlockStatsWork(const std::set<std::string>& stats)
    {
        const bool all{stats.empty()};
        // True if at least one of the names was selected. It is false for an empty selection,
        // which is why the flags also test all, directly or through another flag.
        const auto any{[&](std::initializer_list<const char*> names) {
            return std::any_of(names.begin(), names.end(), [&](const char* name) { return stats.contains(name); });
        }};
        median_size = all || stats.contains("mediantxsize");
        median_fee = all || stats.contains("medianfee");
        percentiles = all || stats.contains("feerate_percentiles");
        // Any fee needs the value of the inputs, and the size figures need the coins removed. For
        // example, selecting just "medianfee" sets median_fee, then inputs, then outputs below.
        inputs = all || median_fee || percentiles ||
                 any({"utxo_increase", "utxo_increase_actual", "utxo_size_inc", "utxo_size_inc_actual", "totalfee", "avgfee",
                      "avgfeerate", "minfee", "maxfee", "minfeerate", "maxfeerate"});
        // A fee is inputs minus outputs, so fee work without output work would take the whole
        // input value as the fee. The reverse does not hold: "total_out" alone leaves the spent
        // coins untouched.
        outputs = all || inputs || stats.contains("total_out");
        // An empty selection is covered through median_size, which is already true then.
        // "swtotal_size" belongs here because the segwit step adds up the size measured by this
        // one.
        sizes = median_size || any({"total_size", "avgtxsize", "mintxsize", "maxtxsize", "swtotal_size"});
        // Fee rates divide by weight, so each fee rate statistic is listed here as well as under
        // inputs. "swtotal_weight" is listed because the segwit step reuses the weight measured
        // here.
        weights = all || any({"total_weight", "avgfeerate", "swtotal_weight", "feerate_percentiles", "minfeerate", "maxfeerate"});
        segwit = all || any({"swtxs", "swtotal_size", "swtotal_weight"});
    }
};

/** The running figures of one block, transaction by transaction. */
struct BlockStatsTally {
    // Fixed for the whole block, so each transaction gets the same treatment and the totals cover
    // the same set of transactions.
    const BlockStatsWork work;
    // Counts the coinbase's outputs too, while inputs and total_out leave the coinbase out.
    int64_t outputs{0};
    int64_t inputs{0};
    CAmount total_out{0};
    CAmount totalfee{0};
    CAmount maxfee{0};
    // Starts at the top of the money range. AddFee accepts no fee above that range, so the first
    // fee either lowers this or equals it.
    CAmount minfee{MIN_FEE_INITIAL};
    CAmount maxfeerate{0};
    CAmount minfeerate{MIN_FEE_INITIAL};
    int64_t total_size{0};
    int64_t maxtxsize{0};
    int64_t mintxsize{MIN_SIZE_INITIAL};
    int64_t total_weight{0};
    int64_t swtxs{0};
    int64_t swtotal_size{0};
    int64_t swtotal_weight{0};
    // Outputs that really enter the UTXO set: not those with an unspendable script, and not those
    // of a transaction the caller marks as staying out.
    int64_t utxos{0};
    // Signed, because a block that spends more than it creates shrinks the set and gives a
    // negative figure.
    int64_t utxo_size_inc{0};
    int64_t utxo_size_inc_actual{0};
    // This list and the two after it grow just when the matching median or percentile flag is set,
    // and stay empty otherwise. The functions that consume them accept an empty list.
    std::vector<CAmount> fee_array;
    std::vector<int64_t> txsize_array;
    // Pairs of fee rate and weight, with the rate first so that the default pair ordering sorts by
    // rate.
    std::vector<std::pair<CAmount, int64_t>> feerate_array;

    explicit BlockStatsTally(const std::set<std::string>& stats) : work{stats} {}

    /** The outputs of one transaction: their total, and what they add to the UTXO figures. */
    CAmount AddOutputs(const CTransaction& tx, bool counts_in_utxo_set)
    {
        // Summed locally and returned, because the caller adds it to the block's total_out for
        // non-coinbase transactions alone.
        CAmount tx_total_out{0};
        for (const CTxOut& out : tx.vout) {
            tx_total_out += out.nValue;
            const int64_t out_size{BlockStatsUtxoSize(out)};
            utxo_size_inc += out_size;
            // The size was already added to utxo_size_inc above, which takes in unspendable
            // outputs. The two figures after this line skip them, and that is the whole difference
            // between the plain and the "actual" statistics on the output side.
            if (!counts_in_utxo_set || IsUnspendableScript(out.scriptPubKey)) continue;
            ++utxos;
            utxo_size_inc_actual += out_size;
        }
        return tx_total_out;
    }

    // Takes the transactions of one block one at a time, where i is the position in block.vtx and
    // undo belongs to the same block. The steps depend on their order: the outputs feed the fee,
    // the size and weight feed the segwit totals, and the weight feeds the fee rate.
    void AddTransaction(const CTransaction& tx, const CBlockUndo& undo, size_t i, bool counts_in_utxo_set)
    {
        // Counted without regard to the selection, since it costs no loop. It stands before the
        // coinbase return so that "outs" includes the coinbase.
        outputs += static_cast<int64_t>(tx.vout.size());
        CAmount tx_total_out{0};
        if (work.outputs) tx_total_out = AddOutputs(tx, counts_in_utxo_set);
        // A coinbase spends no coins and pays no fee, so it stays out of the sizes, weights, fees
        // and total_out. Its outputs still had to be counted above because they change the UTXO
        // set. Past this point i is at least 1, as the coinbase is the first transaction of a
        // block.
        if (tx.IsCoinBase()) return;

        inputs += static_cast<int64_t>(tx.vin.size());
        total_out += tx_total_out;

        int64_t tx_size{0};
        if (work.sizes) {
            // Adding to a zero total serves as a checked conversion from the unsigned serialized
            // size to int64_t.
            BlockStatsAddCount(tx_size, GetSerializeSize(TX_WITH_WITNESS, tx));
            if (work.median_size) txsize_array.push_back(tx_size);
            maxtxsize = std::max(maxtxsize, tx_size);
            mintxsize = std::min(mintxsize, tx_size);
            BlockStatsAddCount(total_size, static_cast<uint64_t>(tx_size));
        }

        // Stays 0 when no weight statistic was selected; AddFee has to cope with that.
        int64_t weight{0};
        if (work.weights) {
            // Weight is derived from two serializations of the same transaction, without and with
            // its witness, so this step serializes again even if the size was measured above.
            BlockStatsAddCount(weight, BlockWeightFromSizes(GetSerializeSize(TX_NO_WITNESS, tx), GetSerializeSize(TX_WITH_WITNESS, tx)));
            BlockStatsAddCount(total_weight, static_cast<uint64_t>(weight));
        }

        // When "swtxs" alone is selected, tx_size and weight are still 0 here. The two totals then
        // stay 0, which does no harm as they are not part of the reply.
        if (work.segwit && tx.HasWitness()) {
            ++swtxs;
            BlockStatsAddCount(swtotal_size, static_cast<uint64_t>(tx_size));
            BlockStatsAddCount(swtotal_weight, static_cast<uint64_t>(weight));
        }

        // The undo data has no entry for the coinbase, so it runs one behind the block:
        // transaction 1 finds its spent coins in entry 0. The at() call throws if the undo data is
        // shorter than the block, instead of reading past its end.
        if (work.inputs) AddFee(undo.vtxundo.at(i - 1), tx_total_out, weight);
    }

    // Works out the fee from the coins the transaction spent and feeds the statistics built on it.
    // The caller must have summed the outputs already, which the work flags ensure by turning
    // outputs on with inputs.
    void AddFee(const CTxUndo& txundo, CAmount tx_total_out, int64_t weight)
    {
        CAmount tx_total_in{0};
        // An input names the coin it spends but not its value, so the values are taken from the
        // undo data.
        for (const Coin& coin : txundo.vprevout) {
            tx_total_in += coin.out.nValue;
            const int64_t prevout_size{BlockStatsUtxoSize(coin.out)};
            // A spent coin was in the UTXO set, so it leaves both figures by the same amount.
            // There is no unspendable case to set apart here as there is for outputs.
            utxo_size_inc -= prevout_size;
            utxo_size_inc_actual -= prevout_size;
        }
        const CAmount txfee{tx_total_in - tx_total_out};
        // A negative fee, meaning outputs worth more than inputs, or one above the money range
        // shows that block and undo data do not fit together. The call fails before such a value
        // reaches the totals.
        CHECK_NONFATAL(MoneyRange(txfee));
        if (work.median_fee) fee_array.push_back(txfee);
        maxfee = std::max(maxfee, txfee);
        minfee = std::min(minfee, txfee);
        totalfee += txfee;

        // Weight is in weight units and the rate is per virtual byte, hence the scale factor,
        // applied before the division to keep precision. With a factor of 4, a fee of 1000 at
        // weight 561 gives 4000 / 561 = 7. The zero test covers selections that need fees but no
        // weights.
        const CAmount feerate{weight != 0 ? (txfee * WITNESS_SCALE_FACTOR) / weight : 0};
        if (work.percentiles) feerate_array.emplace_back(feerate, weight);
        maxfeerate = std::max(maxfeerate, feerate);
        minfeerate = std::min(minfeerate, feerate);
    }
};

/** Every statistic of the block, keys in their documented (ascending) order. */
UniValue BlockStatsToJSON(BlockStatsTally& tally, const CBlock& block, const CBlockIndex& pindex, const Consensus::Params& params)
{
    // The zero initialization matters: the percentile function leaves the array alone when there
    // are no pairs, and the reply then shows five zeros.
    std::array<CAmount, NUM_GETBLOCKSTATS_PERCENTILES> feerate_percentiles{};
    // When percentiles are selected, total_weight is the sum of the weights in these pairs,
    // because the same transactions feed both. The thresholds rely on that match.
    WeightedFeeratePercentiles(feerate_percentiles, tally.feerate_array, tally.total_weight);
    UniValue percentiles{UniValue::VARR};
    for (const CAmount rate : feerate_percentiles) percentiles.push_back(rate);

    // Only the coinbase: no transaction to average over.
    const uint64_t spends{block.vtx.size() > 1 ? block.vtx.size() - 1 : 0};
    // All keys are filled in whatever was selected. Figures that were not worked out hold zeros or
    // partial values here, so the caller must pass on just the selected keys.
    UniValue ret{UniValue::VOBJ};
    // Integer division drops the remainder: fees of 1000 over 3 transactions give 333.
    ret.pushKV("avgfee", spends != 0 ? static_cast<uint64_t>(tally.totalfee) / spends : 0);
    // This is the rate of the block as a whole, not the mean of the transactions' rates. With a
    // factor of 4, two fees of 1000 at weights 400 and 1600 give 8000 / 2000 = 4, although the
    // single rates are 10 and 2.
    ret.pushKV("avgfeerate", tally.total_weight != 0 ? (tally.totalfee * WITNESS_SCALE_FACTOR) / tally.total_weight : 0);
    ret.pushKV("avgtxsize", spends != 0 ? static_cast<uint64_t>(tally.total_size) / spends : 0);
    ret.pushKV("blockhash", pindex.GetBlockHash().GetHex());
    ret.pushKV("feerate_percentiles", std::move(percentiles));
    ret.pushKV("height", pindex.nHeight);
    ret.pushKV("ins", tally.inputs);
    ret.pushKV("maxfee", tally.maxfee);
    ret.pushKV("maxfeerate", tally.maxfeerate);
    ret.pushKV("maxtxsize", tally.maxtxsize);
    ret.pushKV("medianfee", BlockStatsMedian(tally.fee_array));
    ret.pushKV("mediantime", pindex.MedianTimePast());
    ret.pushKV("mediantxsize", BlockStatsMedian(tally.txsize_array));
    ret.pushKV("minfee", tally.minfee == MIN_FEE_INITIAL ? 0 : tally.minfee);
    ret.pushKV("minfeerate", tally.minfeerate == MIN_FEE_INITIAL ? 0 : tally.minfeerate);
    ret.pushKV("mintxsize", tally.mintxsize == MIN_SIZE_INITIAL ? 0 : tally.mintxsize);
    ret.pushKV("outs", tally.outputs);
    // Calculated from the height and the consensus parameters, not read from what the coinbase
    // pays out.
    ret.pushKV("subsidy", GetBlockSubsidy(pindex.nHeight, params));
    ret.pushKV("swtotal_size", tally.swtotal_size);
    ret.pushKV("swtotal_weight", tally.swtotal_weight);
    ret.pushKV("swtxs", tally.swtxs);
    ret.pushKV("time", int64_t{pindex.nTime});
    ret.pushKV("total_out", tally.total_out);
    ret.pushKV("total_size", tally.total_size);
    ret.pushKV("total_weight", tally.total_weight);
    ret.pushKV("totalfee", tally.totalfee);
    ret.pushKV("txs", static_cast<uint64_t>(block.vtx.size()));
    // With 5 outputs, 1 of them unspendable, and 3 inputs, this is 5 - 3 = 2, while
    // "utxo_increase_actual" is 4 - 3 = 1.
    ret.pushKV("utxo_increase", tally.outputs - tally.inputs);
    ret.pushKV("utxo_size_inc", tally.utxo_size_inc);
    ret.pushKV("utxo_increase_actual", tally.utxos - tally.inputs);
    ret.pushKV("utxo_size_inc_actual", tally.utxo_size_inc_actual);
    return ret;
}

// Describes the keys BlockStatsToJSON writes, so the two have to change together. The keys are
// marked optional because a selection leaves out those not asked for.
std::vector<RPCResult> BlockStatsResultDoc()
{
    const auto num{[](const char* key, const char* description) {
        return RPCResult{RPCResult::Type::NUM, key, /*optional=*/true, description};
    }};
    return {
        num("avgfee", "Average fee in the block"),
        num("avgfeerate", "Average feerate (in tokens per virtual byte)"),
        num("avgtxsize", "Average transaction size"),
        {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true, "The block hash (to check for potential reorgs)"},
        {RPCResult::Type::ARR_TUPLE, "feerate_percentiles", /*optional=*/true,
         "Feerates at the 10th, 25th, 50th, 75th, and 90th percentile weight unit (in tokens per virtual byte)",
         {
             {RPCResult::Type::NUM, "10th_percentile_feerate", "The 10th percentile feerate"},
             {RPCResult::Type::NUM, "25th_percentile_feerate", "The 25th percentile feerate"},
             {RPCResult::Type::NUM, "50th_percentile_feerate", "The 50th percentile feerate"},
             {RPCResult::Type::NUM, "75th_percentile_feerate", "The 75th percentile feerate"},
             {RPCResult::Type::NUM, "90th_percentile_feerate", "The 90th percentile feerate"},
         }},
        num("height", "The height of the block"),
        num("ins", "The number of inputs (excluding coinbase)"),
        num("maxfee", "Maximum fee in the block"),
        num("maxfeerate", "Maximum feerate (in tokens per virtual byte)"),
        num("maxtxsize", "Maximum transaction size"),
        num("medianfee", "Truncated median fee in the block"),
        num("mediantime", "The block median time past"),
        num("mediantxsize", "Truncated median transaction size"),
        num("minfee", "Minimum fee in the block"),
        num("minfeerate", "Minimum feerate (in tokens per virtual byte)"),
        num("mintxsize", "Minimum transaction size"),
        num("outs", "The number of outputs"),
        num("subsidy", "The block subsidy"),
        num("swtotal_size", "Total size of all segwit transactions"),
        num("swtotal_weight", "Total weight of all segwit transactions"),
        num("swtxs", "The number of segwit transactions"),
        num("time", "The block time"),
        num("total_out", "Total amount in all outputs (excluding coinbase and thus reward [ie subsidy + totalfee])"),
        num("total_size", "Total size of all non-coinbase transactions"),
        num("total_weight", "Total weight of all non-coinbase transactions"),
        num("totalfee", "The fee total"),
        num("txs", "The number of transactions (including coinbase)"),
        num("utxo_increase", "The increase/decrease in the number of unspent outputs (not discounting op_return and similar)"),
        num("utxo_size_inc", "The increase/decrease in size for the utxo index (not discounting op_return and similar)"),
        num("utxo_increase_actual", "The increase/decrease in the number of unspent outputs, not counting unspendables"),
        num("utxo_size_inc_actual", "The increase/decrease in size for the utxo index, not counting unspendables"),
    };
}

/** The amounts of one block alone: the index's running totals after it less those after its parent. */
UniValue BlockInfoToJSON(const kernel::CCoinsStats& stats, const kernel::CCoinsStats& prev_stats)
{
    // The unspendable total broken down by cause. Each entry is a difference of running totals, so
    // both arguments must come from the index and prev_stats must belong to the direct parent; an
    // older block would mix several blocks' amounts.
    UniValue unspendables{UniValue::VOBJ};
    unspendables.pushKV("genesis_block", AmountToJson(stats.total_unspendables_genesis_block - prev_stats.total_unspendables_genesis_block));
    unspendables.pushKV("vep30", AmountToJson(stats.total_unspendables_vep30 - prev_stats.total_unspendables_vep30));
    unspendables.pushKV("scripts", AmountToJson(stats.total_unspendables_scripts - prev_stats.total_unspendables_scripts));
    unspendables.pushKV("unclaimed_rewards",
                        AmountToJson(stats.total_unspendables_unclaimed_rewards - prev_stats.total_unspendables_unclaimed_rewards));
    UniValue block_info{UniValue::VOBJ};
    // If the running total is 480 after the parent and 500 after this block, the block itself
    // accounts for 20.
    block_info.pushKV("prevout_spent", AmountToJson(stats.total_prevout_spent - prev_stats.total_prevout_spent));
    block_info.pushKV("coinbase", AmountToJson(stats.total_coinbase - prev_stats.total_coinbase));
    block_info.pushKV("new_outputs_ex_coinbase", AmountToJson(stats.total_new_outputs_ex_coinbase - prev_stats.total_new_outputs_ex_coinbase));
    block_info.pushKV("unspendable", AmountToJson(stats.total_unspendable_amount - prev_stats.total_unspendable_amount));
    block_info.pushKV("unspendables", std::move(unspendables));
    return block_info;
}

} // namespace

// Walks the pairs from the lowest rate up while adding their weights, and gives each threshold the
// rate of the transaction whose weight reaches it. Heavy transactions thus count for more than
// light ones.
void WeightedFeeratePercentiles(std::array<CAmount, NUM_GETBLOCKSTATS_PERCENTILES>& result,
                                std::vector<std::pair<CAmount, int64_t>>& scores, int64_t total_weight)
{
    // Besides leaving the results as they are, this protects the scores.back() at the end, which
    // needs at least one element.
    if (scores.empty()) return;
    std::sort(scores.begin(), scores.end());

    // The thresholds in this exact arithmetic, so that every node reports the same rates.
    const double weight{static_cast<double>(total_weight)};
    // These must stay in ascending order and line up with the result slots, because the loop below
    // moves through them once and does not go back.
    const double thresholds[NUM_GETBLOCKSTATS_PERCENTILES]{
        weight / 10.0, weight * 0.25, 0.5 * weight, (3.0 * weight) * 0.25, (weight * 9.0) / 10.0,
    };

    size_t next{0};
    int64_t cumulative_weight{0};
    for (const auto& [feerate, tx_weight] : scores) {
        cumulative_weight += tx_weight;
        // A loop and not a single test, since one heavy transaction can pass several thresholds.
        // For (1, 200), (5, 600), (9, 200) with total 1000 the thresholds are 100, 250, 500, 750
        // and 900; the running weight goes 200, 800, 1000 and the result is 1, 5, 5, 5, 9.
        while (next < NUM_GETBLOCKSTATS_PERCENTILES && static_cast<double>(cumulative_weight) >= thresholds[next]) {
            result[next] = feerate;
            ++next;
        }
    }
    // Rounding can leave the last thresholds unmet: they take the highest rate.
    for (; next < NUM_GETBLOCKSTATS_PERCENTILES; ++next) result[next] = scores.back().first;
}

// The match is case-sensitive and without trimming, so "MuHash" is refused.
kernel::CoinStatsHashType ParseCoinStatsHashType(const std::string& hash_type_input)
{
    if (hash_type_input == "hash_serialized_3") return kernel::CoinStatsHashType::HASH_SERIALIZED;
    if (hash_type_input == "muhash") return kernel::CoinStatsHashType::MUHASH;
    if (hash_type_input == "none") return kernel::CoinStatsHashType::NONE;
    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("'%s' is not a valid hash_type", hash_type_input));
}

namespace {
//! The error of a coin statistics index that cannot be used, with the index's text of why.
UniValue CoinStatsIndexUnusable(const std::string& damage)
{
    // Builds the error and returns it; it is up to the caller to throw it.
    return MakeJsonRpcError(RPC_DATABASE_ERROR, "coinstatsindex cannot be used: " + damage);
}
} // namespace

std::optional<kernel::CCoinsStats> GetUTXOStats(CCoinsView* view, node::BlockManager& blockman, kernel::CoinStatsHashType hash_type,
                                                const std::function<void()>& interruption_point, const CBlockIndex* pindex,
                                                bool index_requested)
{
    // The index keeps a MuHash only, so a serialized hash always needs a walk.
    if ((hash_type == kernel::CoinStatsHashType::MUHASH || hash_type == kernel::CoinStatsHashType::NONE) && g_coin_stats_index &&
        index_requested) {
        // The main lock is held just for the look-up of the view's best block, not for the index
        // query that follows. A best block without an index entry fails the internal check instead
        // of being dereferenced as null.
        const CBlockIndex& block_index{
            pindex ? *pindex : *CHECK_NONFATAL(WITH_LOCK(::cs_main, return blockman.LookupBlockIndex(view->GetBestBlock())))};
        // Also when the index stopped after the caller looked: what it holds past its stop is not there.
        if (const std::optional<std::string> stopped{g_coin_stats_index->DamageText()}) throw CoinStatsIndexUnusable(*stopped);
        // Separates two kinds of failure: text in here means a damaged record and throws, while an
        // empty result without text means there is no record for the block and is handed back to
        // the caller.
        std::string damage;
        std::optional<kernel::CCoinsStats> stats{g_coin_stats_index->LookUpStats(block_index, &damage)};
        if (!damage.empty()) throw CoinStatsIndexUnusable(damage);
        return stats;
    }

    // A walk describes the view's best block and nothing else.
    CHECK_NONFATAL(!pindex || pindex->GetBlockHash() == view->GetBestBlock());
    // Reached for a serialized hash, without an index, or when the caller turned the index down.
    // The cost grows with the UTXO set, which is why the interruption point is passed along.
    return kernel::ComputeUTXOStats(hash_type, view, blockman, interruption_point);
}

RPCHelpMan getblockstats()
{
    return RPCHelpMan{
        "getblockstats",
        "\nCompute per block statistics for a given window. All amounts are in tokens.\n"
        "It won't work for some heights with pruning.\n",
        {
            {"hash_or_height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The block hash or height of the target block",
             RPCArgOpts{.no_type_check = true, .type_text = {"", "string or numeric"}}},
            {"stats", RPCArg::Type::ARR, RPCArg::DefaultText{"all values"}, "Values to plot (see result below)",
             {
                 {"height", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Selected statistic"},
                 {"time", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Selected statistic"},
             },
             RPCArgOpts{.oneline_description = "stats"}},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "", BlockStatsResultDoc()}},
        CliHelpExample("getblockstats", R"('"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09"' '["minfeerate","avgfeerate"]')") +
            CliHelpExample("getblockstats", R"(1000 '["minfeerate","avgfeerate"]')") +
            RpcHelpExample("getblockstats", R"("00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09", ["minfeerate","avgfeerate"])") +
            RpcHelpExample("getblockstats", R"(1000, ["minfeerate","avgfeerate"])"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            // Accepts a hash or a height; the result is checked for null before the reference is
            // bound.
            const CBlockIndex& pindex{*CHECK_NONFATAL(ParseHashOrHeight(request.params[0], chainman))};

            // A set drops repeated names and sorts them, so the reply holds each selected key once
            // in alphabetical order, not in the order of the request.
            std::set<std::string> stats;
            // A missing argument leaves the set empty, and so does an explicit empty array. Both
            // therefore mean all statistics.
            if (!request.params[1].isNull()) {
                for (const UniValue& stat : request.params[1].get_array().get_values()) stats.insert(stat.get_str());
            }

            // Both are read for every selection: a pruned block fails whatever is asked of it.
            const CBlock block{ReadBlockOrThrow(chainman.m_blockman, pindex)};
            const CBlockUndo block_undo{ReadUndoOrThrow(chainman.m_blockman, pindex, block)};

            BlockStatsTally tally{stats};
            // The outputs of the genesis block and of a repeated coinbase never enter the UTXO set.
            const bool genesis{pindex.nHeight == 0};
            // In such a block just the coinbase is kept out of the UTXO counts; its other
            // transactions are counted as usual. In the genesis block this applies to whatever it
            // holds.
            const bool repeated_coinbase{IsAllowedDuplicateCoinbaseBlock(pindex)};
            // The index is passed along because AddTransaction uses it to find the matching undo
            // entry, so the block's own order must be kept.
            for (size_t i{0}; i < block.vtx.size(); ++i) {
                const CTransaction& tx{*block.vtx[i]};
                tally.AddTransaction(tx, block_undo, i, !genesis && !(repeated_coinbase && tx.IsCoinBase()));
            }

            UniValue ret_all{BlockStatsToJSON(tally, block, pindex, chainman.GetConsensus())};
            if (stats.empty()) return ret_all;

            UniValue ret{UniValue::VOBJ};
            for (const std::string& stat : stats) {
                // Looking up a missing key in a UniValue object gives null. No key is stored with
                // a null value, so null here means the name is unknown. This is noticed after the
                // block has been read and tallied, and one unknown name fails the whole request.
                const UniValue& value{ret_all[stat]};
                if (value.isNull()) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Invalid selected statistic '%s'", stat));
                }
                ret.pushKV(stat, value);
            }
            return ret;
        },
    };
}

RPCHelpMan gettxoutsetinfo()
{
    const auto amount{[](const char* key, const char* description) { return RPCResult{RPCResult::Type::AMOUNT, key, description}; }};
    return RPCHelpMan{
        "gettxoutsetinfo",
        "\nReturns statistics about the unspent transaction output set.\n"
        "Note this call may take some time if you are not using coinstatsindex.\n",
        {
            {"hash_type", RPCArg::Type::STR, RPCArg::Default{"hash_serialized_3"},
             "Which UTXO set hash should be calculated. Options: 'hash_serialized_3' (the legacy algorithm), 'muhash', 'none'."},
            {"hash_or_height", RPCArg::Type::NUM, RPCArg::DefaultText{"the current best block"},
             "The block hash or height of the target height (only available with coinstatsindex).",
             RPCArgOpts{.no_type_check = true, .type_text = {"", "string or numeric"}}},
            {"use_index", RPCArg::Type::BOOL, RPCArg::Default{true}, "Use coinstatsindex, if available."},
        },
        {RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::NUM, "height", "The block height (index) of the returned statistics"},
                {RPCResult::Type::STR_HEX, "bestblock", "The hash of the block at which these statistics are calculated"},
                {RPCResult::Type::NUM, "txouts", "The number of unspent transaction outputs"},
                {RPCResult::Type::NUM, "bogosize", "Database-independent, meaningless metric indicating the UTXO set size"},
                {RPCResult::Type::STR_HEX, "hash_serialized_3", /*optional=*/true,
                 "The serialized hash (only present if 'hash_serialized_3' hash_type is chosen)"},
                {RPCResult::Type::STR_HEX, "muhash", /*optional=*/true, "The serialized hash (only present if 'muhash' hash_type is chosen)"},
                {RPCResult::Type::AMOUNT, "total_amount", "The total amount of coins in the UTXO set"},
                {RPCResult::Type::NUM, "transactions", /*optional=*/true,
                 "The number of transactions with unspent outputs (not available when coinstatsindex is used)"},
                {RPCResult::Type::NUM, "disk_size", /*optional=*/true,
                 "The estimated size of the chainstate on disk (not available when coinstatsindex is used)"},
                {RPCResult::Type::AMOUNT, "total_unspendable_amount", /*optional=*/true,
                 "The total amount of coins permanently excluded from the UTXO set (only available if coinstatsindex is used)"},
                {RPCResult::Type::OBJ, "block_info", /*optional=*/true,
                 "Info on amounts in the block at this block height (only available if coinstatsindex is used)",
                 {
                     amount("prevout_spent", "Total amount of all prevouts spent in this block"),
                     amount("coinbase", "Coinbase subsidy amount of this block"),
                     amount("new_outputs_ex_coinbase", "Total amount of new outputs created by this block"),
                     amount("unspendable", "Total amount of unspendable outputs created in this block"),
                     {RPCResult::Type::OBJ, "unspendables", "Detailed view of the unspendable categories",
                      {
                          amount("genesis_block", "The unspendable amount of the Genesis block subsidy"),
                          amount("vep30", "Transactions overridden by duplicates (no longer possible with VEP30)"),
                          amount("scripts", "Amounts sent to scripts that are unspendable (for example OP_RETURN outputs)"),
                          amount("unclaimed_rewards", "Fee rewards that miners did not claim in their coinbase transaction"),
                      }},
                 }},
            }}},
        CliHelpExample("gettxoutsetinfo", "") + CliHelpExample("gettxoutsetinfo", R"("none")") +
            CliHelpExample("gettxoutsetinfo", R"("none" 1000)") +
            CliHelpExample("gettxoutsetinfo", R"("none" '"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09"')") +
            CliHelpExampleNamed("gettxoutsetinfo", {{"hash_type", "muhash"}, {"use_index", false}}) +
            RpcHelpExample("gettxoutsetinfo", "") + RpcHelpExample("gettxoutsetinfo", R"("none")") +
            RpcHelpExample("gettxoutsetinfo", R"("none", 1000)") +
            RpcHelpExample("gettxoutsetinfo", R"("none", "00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09")"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Parsed before the flush below, so a misspelled hash type is refused without causing
            // any disk writes.
            const kernel::CoinStatsHashType hash_type{request.params[0].isNull() ? kernel::CoinStatsHashType::HASH_SERIALIZED
                                                                                 : ParseCoinStatsHashType(request.params[0].get_str())};
            // An omitted argument counts as true: the index is used whenever it exists, unless the
            // caller opts out.
            const bool index_requested{request.params[2].isNull() || request.params[2].get_bool()};

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};
            Chainstate& active_chainstate{chainman.ActiveChainstate()};
            // The coins database then holds everything the cache held; a node stopping for a failed
            // write answers that, not the database as it was.
            if (const auto failure{active_chainstate.ForceFlushStateToDisk()}) {
                throw MakeJsonRpcError(RPC_MISC_ERROR, strprintf("Failed to force flush state (%s)", *failure));
            }

            CCoinsView* coins_view;
            node::BlockManager* blockman;
            const CBlockIndex* pindex;
            {
                // The lock covers the look-ups alone and is released before the statistics are
                // gathered, as a walk under cs_main would hold up the rest of the node for its
                // whole length.
                LOCK(::cs_main);
                coins_view = &active_chainstate.CoinsDB();
                blockman = &active_chainstate.m_blockman;
                // The default target is the best block of the coins database, which is the block a
                // walk of that same view describes.
                pindex = blockman->LookupBlockIndex(coins_view->GetBestBlock());
            }

            // A walk can describe just the current best block, so a chosen block needs the index.
            // The three refusals below cover the ways the index would not be used: it is absent,
            // it lacks this hash type, or the caller turned it off. Without them the request would
            // end in a failed internal check.
            if (!request.params[1].isNull()) {
                if (!g_coin_stats_index) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Querying specific block heights requires coinstatsindex");
                }
                if (hash_type == kernel::CoinStatsHashType::HASH_SERIALIZED) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "hash_serialized_3 hash type cannot be queried for a specific block");
                }
                if (!index_requested) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Cannot set use_index to false when querying for a specific block");
                }
                // Replaces the best block taken above; from here on pindex is the block being
                // reported.
                pindex = ParseHashOrHeight(request.params[1], chainman);
            }
            CHECK_NONFATAL(pindex);

            if (index_requested && g_coin_stats_index) {
                if (const std::optional<std::string> damage{g_coin_stats_index->DamageText()}) {
                    // Stopped on its own damaged records, the index answers nothing; a walk still can.
                    if (hash_type != kernel::CoinStatsHashType::HASH_SERIALIZED) throw CoinStatsIndexUnusable(*damage);
                } else if (!g_coin_stats_index->BlockUntilSyncedToCurrentChain()) {
                    // A block the index has already reached is answered while it still syncs.
                    const IndexSummary summary{g_coin_stats_index->GetSummary()};
                    // With the index at height 800, a request for block 750 goes ahead and one for
                    // block 900 fails with this error.
                    if (pindex->nHeight > summary.best_block_height) {
                        throw MakeJsonRpcError(RPC_INTERNAL_ERROR, strprintf("Unable to get data because coinstatsindex is still syncing. Current height: %d",
                                                                             summary.best_block_height));
                    }
                }
            }

            // Shared by the target block and its parent, so both are read with the same hash type
            // and index choice.
            const auto read_stats{[&](const CBlockIndex* block) {
                std::optional<kernel::CCoinsStats> stats{
                    GetUTXOStats(coins_view, *blockman, hash_type, node.rpc_interruption_point, block, index_requested)};
                // Covers an index without a record for the block as well as a walk that gives no
                // result.
                if (!stats) throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Unable to read UTXO set");
                return *stats;
            }};
            const kernel::CCoinsStats stats{read_stats(pindex)};

            UniValue ret{UniValue::VOBJ};
            ret.pushKV("height", stats.height);
            ret.pushKV("bestblock", stats.hashBlock.GetHex());
            ret.pushKV("txouts", stats.output_count);
            ret.pushKV("bogosize", stats.bogo_size);
            if (hash_type == kernel::CoinStatsHashType::HASH_SERIALIZED) ret.pushKV("hash_serialized_3", stats.set_hash.GetHex());
            if (hash_type == kernel::CoinStatsHashType::MUHASH) ret.pushKV("muhash", stats.set_hash.GetHex());
            // The total is an optional value; the check turns a missing one into an internal error
            // before value() is called on it.
            CHECK_NONFATAL(stats.total_amount.has_value());
            ret.pushKV("total_amount", AmountToJson(stats.total_amount.value()));
            // The reply depends on where the figures really came from, not on what was requested.
            // Returning here also keeps a walk away from the parent look-up below, which
            // GetUTXOStats would reject because a walk cannot describe an earlier block.
            if (!stats.from_index) {
                ret.pushKV("transactions", stats.transaction_count);
                ret.pushKV("disk_size", stats.disk_size);
                return ret;
            }

            ret.pushKV("total_unspendable_amount", AmountToJson(stats.total_unspendable_amount));
            // Everything up to the genesis block's parent is zero.
            const kernel::CCoinsStats prev_stats{pindex->nHeight > 0 ? read_stats(pindex->pprev) : kernel::CCoinsStats{}};
            // The parent's totals came from a second index read through read_stats, so a missing
            // or damaged parent record fails the whole call instead of leaving out "block_info".
            ret.pushKV("block_info", BlockInfoToJSON(stats, prev_stats));
            return ret;
        },
    };
}
