#include <policy/feerate.h>

#include <tinyformat.h>

#include <cmath>
#include <limits>

const std::string CURRENCY_UNIT{"COIN"};
const std::string CURRENCY_ATOM{"token"};

namespace {

constexpr __int128 I64_MAX{std::numeric_limits<int64_t>::max()};
constexpr __int128 I64_MIN{std::numeric_limits<int64_t>::min()};

int64_t SaturateToInt64(__int128 v)
{
    if (v > I64_MAX) return std::numeric_limits<int64_t>::max();
    if (v < I64_MIN) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

/** ceil(v) of a double, clamped into the signed 64-bit range before the conversion. */
int64_t CeilToInt64(double v)
{
    const double c = std::ceil(v);
    // 2^63 is exact in a double; anything at or above it does not fit.
    if (c >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (c < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(c);
}

} // namespace

CFeeRate::CFeeRate(CAmount fee, uint32_t virtual_size)
{
    if (virtual_size == 0) return;
    m_fee_per_k = SaturateToInt64(static_cast<__int128>(fee) * 1000 / virtual_size);
}

CAmount CFeeRate::FeeFor(uint32_t virtual_size) const
{
    const __int128 product = static_cast<__int128>(m_fee_per_k) * virtual_size;
    int64_t fee;
    if (product >= I64_MIN && product <= I64_MAX) {
        // The common path: exactly the 64-bit product, halved in a double, rounded up.
        fee = CeilToInt64(static_cast<double>(static_cast<int64_t>(product)) / 1000.0);
    } else {
        fee = CeilToInt64(static_cast<double>(product) / 1000.0);
    }
    if (fee == 0 && virtual_size != 0) {
        if (m_fee_per_k > 0) return 1;
        if (m_fee_per_k < 0) return -1;
    }
    return fee;
}

std::string CFeeRate::ToString(FeeEstimateMode mode) const
{
    if (mode == FeeEstimateMode::TOKEN_VB) {
        return strprintf("%d.%03d %s/vB", m_fee_per_k / 1000, m_fee_per_k % 1000, CURRENCY_ATOM);
    }
    return strprintf("%d.%08d %s/kvB", m_fee_per_k / COIN, m_fee_per_k % COIN, CURRENCY_UNIT);
}

std::string FormatMillisAsSeconds(int64_t millis)
{
    // The magnitude in unsigned arithmetic, so that the most negative value has one too; the sign
    // goes in front so that a value between -1 and 0 still reads as a number ("-0.005").
    const bool negative = millis < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(millis) : static_cast<uint64_t>(millis);
    return strprintf("%s%d.%03d", negative ? "-" : "", magnitude / 1000, magnitude % 1000);
}
