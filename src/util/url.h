#ifndef TARNWICK_UTIL_URL_H
#define TARNWICK_UTIL_URL_H

#include <string>
#include <string_view>

/**
 * Decodes percent escapes: every "%" followed by two hex digits (either case) becomes that byte.
 * A "%" without two hex digits and every other byte ("+" included) are copied unchanged. Never fails.
 */
std::string UrlDecode(std::string_view text);

#endif // TARNWICK_UTIL_URL_H
