#ifndef TARNWICK_UTIL_KEYPATH_H
#define TARNWICK_UTIL_KEYPATH_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/** A hierarchical key derivation path: one 32-bit step per level; bit 31 marks a hardened step. */
using KeyPath = std::vector<uint32_t>;

inline constexpr uint32_t HARDENED_BIT{0x80000000};

/** "/i" per step (i the low 31 bits), followed by "'" (apostrophe) or "h" for a hardened step. "" for an empty path. */
std::string FormatHdKeypath(const KeyPath& path, bool apostrophe = false);

/** "m" followed by FormatHdKeypath(path, apostrophe). */
std::string WriteHdKeypath(const KeyPath& path, bool apostrophe = false);

/**
 * Parses "m/0'/1h/2" style paths: "/"-separated indices below 2^31, each optionally hardened by a
 * trailing "'" or "h". "m" may stand only first; "m" alone is the empty path. Empty elements fail.
 * out is written only on success.
 */
bool ParseHdKeypath(std::string_view text, KeyPath& out);

#endif // TARNWICK_UTIL_KEYPATH_H
