#ifndef TARNWICK_POLICY_FEERATE_H
#define TARNWICK_POLICY_FEERATE_H

#include <common/messages.h>
#include <consensus/amount.h>

#include <compare>
#include <cstdint>
#include <string>

/** Name of the whole currency unit in fee-rate texts. */
extern const std::string CURRENCY_UNIT;
/** Name of the smallest currency unit in fee-rate texts. */
extern const std::string CURRENCY_ATOM;

/**
 * A fee rate: an amount of the smallest unit per 1000 virtual bytes. The one measure of fee against
 * size everywhere; fees for a size come from FeeFor so that every caller rounds alike.
 */
class CFeeRate
{
    CAmount m_fee_per_k{0};

public:
    CFeeRate() = default;
    /** Takes an amount that already is per 1000 virtual bytes. */
    explicit CFeeRate(CAmount fee_per_k) : m_fee_per_k{fee_per_k} {}
    /**
     * fee * 1000 / virtual_size, truncated toward zero; 0 for a size of 0. The product is formed in
     * 128 bits and the rate saturates at the signed 64-bit limits, so a fee carrying large operator
     * deltas cannot wrap.
     */
    CFeeRate(CAmount fee, uint32_t virtual_size);

    /**
     * Fee for a virtual size, rounded up; a non-zero size never costs 0 at a non-zero rate (+1 or -1).
     * Saturates at the signed 64-bit limits.
     */
    CAmount FeeFor(uint32_t virtual_size) const;
    CAmount GetFeePerK() const { return m_fee_per_k; }

    /** "%d.%03d token/vB" for FeeEstimateMode::TOKEN_VB, else "%d.%08d COIN/kvB". */
    std::string ToString(FeeEstimateMode mode = FeeEstimateMode::COIN_KVB) const;

    friend bool operator==(const CFeeRate&, const CFeeRate&) = default;
    friend auto operator<=>(const CFeeRate&, const CFeeRate&) = default;
};

/** A count of thousandths as a decimal number of whole units with three decimals ("12.345", "-0.005"). */
std::string FormatMillisAsSeconds(int64_t millis);

#endif // TARNWICK_POLICY_FEERATE_H
