#ifndef TARNWICK_UTIL_MONEYSTR_H
#define TARNWICK_UTIL_MONEYSTR_H

#include <consensus/amount.h>

#include <univalue/univalue.h>

#include <optional>
#include <string>
#include <string_view>

/**
 * The amount in coins with at least two and at most eight fraction digits: trailing zeros of the
 * fraction are dropped down to two ("1.00", "0.0001", "0.00000084"). Never fails, for every value.
 */
std::string FormatAmount(CAmount n);
inline std::string FormatMoney(CAmount n) { return FormatAmount(n); }

/**
 * Parses a coin amount: digits with an optional "." and one to eight fraction digits, or "." and one
 * to eight fraction digits; surrounding whitespace is ignored. No sign, exponent or other character.
 * nullopt for anything else, for "", and for an amount outside MoneyRange.
 */
std::optional<CAmount> ParseAmount(std::string_view text);
inline std::optional<CAmount> ParseMoney(std::string_view text) { return ParseAmount(text); }

/** The amount as a JSON number with all eight fraction digits ("-0.00000001", "21.00000000"). */
UniValue AmountToJson(CAmount n);

#endif // TARNWICK_UTIL_MONEYSTR_H
