// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/fees.h>

#include <common/messages.h>
#include <consensus/flexcap.h>
#include <interfaces/chain.h>
#include <policy/fee_detail.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <algorithm>

namespace wallet {

namespace {

// Turns the wallet's fee settings, a coin control's choices and the chain's estimates into rates
// and fees. GetMinimumFeeRate does most of the work: it takes the rate from one source, then lifts
// it through a series of floors. Each floor that takes effect writes its own reason over the one
// before, so fee_calc ends up explaining the last change. GetMinimumFee applies that rate to a
// size, while GetDiscardRate is computed apart from it.
void SetFeeReason(FeeEstimateDetail* fee_calc, FeeEstimateReason reason)
{
    if (fee_calc) fee_calc->reason = reason;
}

/** Conservative estimates are asked for by name, else for transactions that cannot be replaced. */
bool WantsConservativeEstimate(const CWallet& wallet, const CCoinControl& coin_control)
{
    switch (coin_control.m_estimate_mode) {
    case FeeEstimateMode::CONSERVATIVE: return true;
    case FeeEstimateMode::ECONOMICAL: return false;
    case FeeEstimateMode::UNSET:
    case FeeEstimateMode::COIN_KVB:
    case FeeEstimateMode::TOKEN_VB:
        break;
    }
    // A replaceable transaction can have its fee raised later, so it can start from the economical
    // estimate. The wallet's own setting decides when the coin control does not say.
    return !coin_control.m_replaceable.value_or(wallet.m_signal_rbf);
}

} // namespace

CFeeRate GetRequiredFeeRate(const CWallet& wallet)
{
    return std::max(wallet.chain().relayMinFee(), wallet.m_min_fee);
}

CAmount GetRequiredFee(const CWallet& wallet, uint32_t bytes)
{
    return GetRequiredFeeRate(wallet).FeeFor(bytes);
}

CFeeRate GetMinimumFeeRate(const CWallet& wallet, const CCoinControl& coin_control, FeeEstimateDetail* fee_calc)
{
    CFeeRate rate;
    if (coin_control.m_fee_rate) {
        rate = *coin_control.m_fee_rate;
        SetFeeReason(fee_calc, FeeEstimateReason::PAY_TX_FEE_SET);
        // An overriding rate skips the floors below, the required rate included. Without the
        // override an explicit rate is still raised to the required rate.
        if (coin_control.m_override_fee_rate) return rate;
    } else if (!coin_control.m_conf_target && wallet.m_pay_tx_fee != CFeeRate{0}) {
        rate = wallet.m_pay_tx_fee;
        SetFeeReason(fee_calc, FeeEstimateReason::PAY_TX_FEE_SET);
    } else {
        const unsigned int target{coin_control.m_conf_target.value_or(wallet.m_confirm_target)};
        rate = wallet.chain().estimateSmartFee(static_cast<int>(target), WantsConservativeEstimate(wallet, coin_control), fee_calc);
        // A zero rate means that the estimator had no answer.
        if (rate == CFeeRate{0}) {
            rate = wallet.m_fallback_fee;
            SetFeeReason(fee_calc, FeeEstimateReason::FALLBACK_FEE);
            // Without any rate to go on the caller decides; no floor may make one up.
            if (rate == CFeeRate{0}) return rate;
        }
        const CFeeRate mempool_min{wallet.chain().mempoolMinFee()};
        if (rate < mempool_min) {
            rate = mempool_min;
            SetFeeReason(fee_calc, FeeEstimateReason::MEMPOOL_MIN_FEE);
        }
    }

    const CFeeRate required{GetRequiredFeeRate(wallet)};
    if (rate < required) {
        rate = required;
        SetFeeReason(fee_calc, FeeEstimateReason::MIN_REQUIRED_FEE);
    }
    // An explicit rate short of the consensus minimum is refused later rather than quietly raised.
    if (!coin_control.m_fee_rate && rate < CFeeRate{WALLET_CONSENSUS_FLOOR_FEERATE}) {
        // One token per 12 virtual bytes is 83.33 per 1000, hence 84: at 83 a transaction of 1200
        // virtual bytes would owe 99.6, short of the 100 required.
        rate = CFeeRate{WALLET_CONSENSUS_FLOOR_FEERATE};
        SetFeeReason(fee_calc, FeeEstimateReason::MIN_REQUIRED_FEE);
    }
    return rate;
}

CAmount GetMinimumFee(const CWallet& wallet, uint32_t bytes, const CCoinControl& coin_control, FeeEstimateDetail* fee_calc)
{
    // The size-based minimum also covers explicit rates, which the rate function leaves below the
    // consensus floor. A rate of 50 gives 60 for 1200 virtual bytes, and the result is 100; the
    // recorded reason does not change for this step.
    return std::max(GetMinimumFeeRate(wallet, coin_control, fee_calc).FeeFor(bytes), MinimumFeeForVsize(bytes));
}

CFeeRate GetDiscardRate(const CWallet& wallet)
{
    interfaces::Chain& chain{wallet.chain()};
    const unsigned int longest_target{chain.estimateMaxBlocks()};
    const CFeeRate estimate{chain.estimateSmartFee(static_cast<int>(longest_target), /*conservative=*/false, nullptr)};
    // Zero must be singled out, or min would choose it and only the dust rate would remain. With a
    // discard rate of 10000, an estimate of 4000 gives 4000 and one of 20000 gives 10000.
    const CFeeRate discard{estimate == CFeeRate{0} ? wallet.m_discard_rate : std::min(estimate, wallet.m_discard_rate)};
    return std::max(discard, chain.relayDustFee());
}

} // namespace wallet
