#ifndef TARNWICK_UTIL_SERFLOAT_H
#define TARNWICK_UTIL_SERFLOAT_H

#include <cstdint>

/** The IEEE-754 binary64 bit pattern of a double, the same on every platform. */
uint64_t EncodeDouble(double f) noexcept;
/** The double whose IEEE-754 binary64 bit pattern is v. */
double DecodeDouble(uint64_t v) noexcept;

inline uint64_t DoubleToBits(double f) noexcept { return EncodeDouble(f); }
inline double BitsToDouble(uint64_t v) noexcept { return DecodeDouble(v); }

#endif // TARNWICK_UTIL_SERFLOAT_H
