#ifndef TARNWICK_PUBKEY_TWEAK_H
#define TARNWICK_PUBKEY_TWEAK_H

#include <pubkey.h>

#include <optional>
#include <span>

/**
 * key + tweak*G in compressed form, the point the library's tweak addition gives; nullopt for a key
 * that does not parse, a tweak not below the group order, or a sum at infinity. A zero tweak gives
 * the key itself. For public tweaks only (child derivation, taproot output keys): no blinding.
 */
std::optional<CPubKey> AddTweakTimesGenerator(const CPubKey& key, std::span<const unsigned char, 32> tweak);

#endif // TARNWICK_PUBKEY_TWEAK_H
