#ifndef TARNWICK_POLICY_FEERATE_H
#define TARNWICK_POLICY_FEERATE_H

#include <consensus/amount.h>

#include <compare>

/** A fee rate: an amount of the smallest unit per 1000 virtual bytes. */
class CFeeRate
{
    CAmount m_fee_per_k{0};

public:
    CFeeRate() = default;
    /** Takes an amount that already is per 1000 virtual bytes. */
    explicit CFeeRate(CAmount fee_per_k) : m_fee_per_k{fee_per_k} {}

    CAmount GetFeePerK() const { return m_fee_per_k; }

    friend bool operator==(const CFeeRate&, const CFeeRate&) = default;
    friend auto operator<=>(const CFeeRate&, const CFeeRate&) = default;
};

#endif // TARNWICK_POLICY_FEERATE_H
