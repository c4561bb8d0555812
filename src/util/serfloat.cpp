#include <util/serfloat.h>

#include <cmath>
#include <limits>

// The encoding is computed from the value's parts rather than by copying its bytes, so it does not
// depend on the platform's floating-point representation.

double DecodeDouble(uint64_t v) noexcept
{
    static constexpr double NANVAL = std::numeric_limits<double>::quiet_NaN();
    static constexpr double INFVAL = std::numeric_limits<double>::infinity();
    double sign = 1.0;
    if (v & 0x8000000000000000) {
        sign = -1.0;
        v ^= 0x8000000000000000;
    }
    // Zero
    if (v == 0) return std::copysign(0.0, sign);
    // Infinity
    if (v == 0x7ff0000000000000) return std::copysign(INFVAL, sign);
    // Other numbers with the all-ones exponent are NaNs; their payload is not kept.
    if ((v >> 52) == 0x7ff) return std::copysign(NANVAL, sign);
    const int exponent = static_cast<int>(v >> 52);
    uint64_t mantissa = v & 0xfffffffffffff;
    if (exponent == 0) {
        // Subnormal: no implied leading one.
        return std::copysign(std::ldexp(static_cast<double>(mantissa), -1074), sign);
    }
    mantissa += 0x10000000000000;
    return std::copysign(std::ldexp(static_cast<double>(mantissa), exponent - 1075), sign);
}

uint64_t EncodeDouble(double f) noexcept
{
    const int cls = std::fpclassify(f);
    uint64_t sign = 0;
    if (std::signbit(f)) {
        sign = 0x8000000000000000;
        f = -f;
    }
    if (cls == FP_ZERO) return sign;
    if (cls == FP_INFINITE) return sign | 0x7ff0000000000000;
    if (cls == FP_NAN) return 0x7ff8000000000000;
    int exp;
    uint64_t man = static_cast<uint64_t>(std::round(std::frexp(f, &exp) * 9007199254740992.0));
    if (exp < -1021) {
        // Too small for the normal range: store as subnormal.
        if (exp < -1084) return sign;
        return sign | (man >> (-1021 - exp));
    }
    // Too large is impossible for a finite double.
    return sign | (static_cast<uint64_t>(exp + 1022) << 52) | (man & 0xfffffffffffff);
}
