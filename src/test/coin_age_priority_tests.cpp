// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <coins.h>
#include <consensus/amount.h>
#include <policy/coin_age_priority.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

/** A transaction with one input per scriptSig length and one output. */
CTransaction CoinAgeTx(const std::vector<size_t>& script_sig_sizes)
{
    CMutableTransaction mtx;
    uint32_t n{0};
    for (const size_t size : script_sig_sizes) {
        CTxIn txin;
        txin.prevout = COutPoint{Txid::FromUint256(uint256::ONE), n++};
        const std::vector<unsigned char> bytes(size, 0x51);
        txin.scriptSig = CScript(bytes.begin(), bytes.end());
        mtx.vin.push_back(txin);
    }
    mtx.vout.emplace_back(1000, CScript() << OP_1);
    return CTransaction{mtx};
}

/** A view holding coins that a test places at chosen heights. */
struct CoinAgeCoins {
    CCoinsView base;
    CCoinsViewCache view{&base};

    COutPoint Add(CAmount value, int height, uint8_t id)
    {
        uint256 hash;
        hash.data()[0] = id;
        const COutPoint outpoint{Txid::FromUint256(hash), 0};
        view.AddCoin(outpoint, Coin{CTxOut{value, CScript() << OP_1}, height, false}, false);
        return outpoint;
    }
};

CTransaction CoinAgeSpend(const std::vector<COutPoint>& prevouts)
{
    CMutableTransaction mtx;
    for (const COutPoint& prevout : prevouts) mtx.vin.emplace_back(prevout);
    mtx.vout.emplace_back(1000, CScript() << OP_1);
    return CTransaction{mtx};
}

} // namespace

TEST(CoinAgePriority, ModifiedSizeTakesEachInputsAllowanceOnlyWhenTheSizeExceedsIt)
{
    struct Case {
        std::vector<size_t> script_sigs;
        uint32_t size;
        uint32_t modified;
    };
    const Case cases[] = {
        {{107}, 250, 102},      // allowance 41 + 107 = 148
        {{200}, 250, 99},       // allowance capped at 151
        {{107}, 100, 100},      // 148 is not less than 100: kept
        {{107}, 149, 1},        // strictly greater: subtracted
        {{107}, 148, 148},      // equal: kept
        {{0, 0}, 100, 18},      // 100 - 41 - 41
        {{107, 107}, 250, 102}, // the second allowance no longer fits
        {{}, 77, 77},           // no inputs, nothing taken
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CalculateModifiedSize(CoinAgeTx(c.script_sigs), c.size), c.modified) << "size " << c.size;
    }
}

TEST(CoinAgePriority, ModifiedSizeOfZeroAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(CalculateModifiedSize(CoinAgeTx({107}), 0), "nTxSize > 0");
}

TEST(CoinAgePriority, PriorityIsTheValueAgeSumOverTheModifiedSize)
{
    EXPECT_EQ(PriorityFromCoinAge(0, 1e9), 0.0);
    EXPECT_EQ(PriorityFromCoinAge(4, 10.0), 2.5);

    // One coin of 100,000,000 units, 144 blocks old at the next block's height, in 250 modified bytes.
    CoinAgeCoins coins;
    const COutPoint coin = coins.Add(100'000'000, 856, 1);
    const auto [in_chain, sum] = CoinAgeOfInputs(CoinAgeSpend({coin}), coins.view, 1000);
    EXPECT_EQ(in_chain, 100'000'000);
    EXPECT_EQ(sum, 14'400'000'000.0);
    EXPECT_EQ(PriorityFromCoinAge(250, sum), 57'600'000.0);
}

TEST(CoinAgePriority, CoinAgeCountsOnlyCoinsInTheViewAtOrBelowTheHeight)
{
    CoinAgeCoins coins;
    const COutPoint old_coin = coins.Add(5 * COIN, 10, 1);
    const COutPoint same_height = coins.Add(7 * COIN, 100, 2);
    const COutPoint future = coins.Add(11 * COIN, 101, 3);
    const COutPoint missing{Txid::FromUint256(uint256::ONE), 9};

    const auto [in_chain, sum] = CoinAgeOfInputs(CoinAgeSpend({old_coin, same_height, future, missing}), coins.view, 100);
    // The coin created at the height itself counts with age 0; the later one and the absent one not at all.
    EXPECT_EQ(in_chain, 12 * COIN);
    EXPECT_EQ(sum, 90.0 * 5 * COIN);

    // A coinbase has no inputs that age.
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{});
    coinbase.vout.emplace_back(50 * COIN, CScript() << OP_1);
    const auto [cb_value, cb_sum] = CoinAgeOfInputs(CTransaction{coinbase}, coins.view, 100);
    EXPECT_EQ(cb_value, 0);
    EXPECT_EQ(cb_sum, 0.0);
}
