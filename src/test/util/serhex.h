// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_SERHEX_H
#define TARNWICK_TEST_UTIL_SERHEX_H

#include <crypto/hex_base.h>
#include <primitives/transaction.h>
#include <span.h>
#include <streams.h>

#include <cstdint>
#include <span>
#include <string>

/** The bytes of a stream as lower-case hex. */
inline std::string HexOf(const DataStream& s)
{
    return HexStr(std::span<const uint8_t>{UCharCast(s.data()), s.size()});
}

/** An object serialized with the given transaction serialization parameters, as hex. */
template <typename T>
std::string SerHex(const TxSerParams& params, const T& obj)
{
    DataStream s;
    s << params(obj);
    return HexOf(s);
}

#endif // TARNWICK_TEST_UTIL_SERHEX_H
