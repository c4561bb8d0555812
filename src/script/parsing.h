// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_SCRIPT_PARSING_H
#define TARNWICK_SCRIPT_PARSING_H

#include <span>
#include <string>

// Scanners over the text of descriptors and miniscript expressions. Each works on a span that it
// narrows or advances in place; none copies text.
namespace script {

/**
 * When the span starts with str (an empty str always matches): advances the span past it and
 * returns true. Otherwise returns false and leaves the span as it was.
 */
bool ConsumePrefix(const std::string& str, std::span<const char>& sp);

/**
 * When the whole span reads str "(" ... ")": narrows it to the characters between the parentheses
 * and returns true. Otherwise returns false and leaves it as it was. The closing parenthesis must be
 * the span's last character.
 */
bool ConsumeCall(const std::string& str, std::span<const char>& sp);

/**
 * Returns the leading expression and advances the span to the character that ended it (not
 * consumed): a ",", ")" or "}" outside every bracket. "(" and "{" open a level and ")" or "}" close
 * one, the two kinds not matched against each other. Without such a character the whole span is the
 * expression and the span becomes empty.
 */
std::span<const char> ConsumeExpression(std::span<const char>& sp);

/**
 * Index of the first ch in the span, or -1 when the span ends, or a ")" other than ch comes, first.
 * With ch = ')' this is the first ")".
 */
int FindCharBeforeClose(std::span<const char> sp, char ch);

} // namespace script

#endif // TARNWICK_SCRIPT_PARSING_H
