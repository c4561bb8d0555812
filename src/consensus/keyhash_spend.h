#ifndef TARNWICK_CONSENSUS_KEYHASH_SPEND_H
#define TARNWICK_CONSENSUS_KEYHASH_SPEND_H

#include <pubkey.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The unified key-hash spend: a witness version 0 output committing to the HASH160 of a compressed
// secp256k1 key, spent with [DER signature + hash type 0x21, key]. Hash type 0x21 (all outputs plus
// the unified bit) commits to the unified signature hash that the caller passes in.

/** The unified hash type byte that ends the signature item. */
inline constexpr unsigned char KEYHASH_SPEND_HASH_TYPE = 0x21;

/** Exactly [9..73-byte item ending in 0x21, 33-byte item]; nothing is parsed or verified. */
bool IsKeyHashWitnessStack(const std::vector<std::vector<unsigned char>>& stack);

/**
 * True when the stack has the unified key-hash shape, hash is 32 bytes, the key is a compressed curve
 * point whose HASH160 is key_hash, the signature is strict DER with a defined hash type, and it is a
 * valid ECDSA signature of hash (a high S value is accepted).
 */
bool VerifyKeyHashWitness(const uint160& key_hash, const std::vector<std::vector<unsigned char>>& stack,
                          const uint8_t* hash, size_t hash_len);

/** A unified key-hash witness that passed every check but the ECDSA verification itself. */
struct KeyHashWitnessSignature {
    CPubKey pubkey;
    //! The DER signature without its hash type byte.
    std::vector<unsigned char> der;
    uint256 message;
};

/**
 * The checks of VerifyKeyHashWitness short of the ECDSA verification, so that a caller can answer that
 * one from a cache: VerifyKeyHashWitness is true exactly when this returns a value whose signature
 * verifies (`pubkey.Verify(message, der)`).
 */
std::optional<KeyHashWitnessSignature> CheckKeyHashWitnessShape(const uint160& key_hash,
                                                                const std::vector<std::vector<unsigned char>>& stack,
                                                                const uint8_t* hash, size_t hash_len);

#endif // TARNWICK_CONSENSUS_KEYHASH_SPEND_H
