#ifndef TARNWICK_CONSENSUS_MLDSA_SEED_H
#define TARNWICK_CONSENSUS_MLDSA_SEED_H

#include <util/check.h>

#include <cstddef>
#include <cstdint>

namespace Consensus {

/** ML-DSA-44 sizes (bytes; exact, never maxima), key-hash tag and kind byte. */
struct MlDsa44Kind {
    static constexpr size_t PUBKEY_SIZE = 1312;
    static constexpr size_t SECRET_KEY_SIZE = 2560;
    static constexpr size_t SIGNATURE_SIZE = 2420;
    static constexpr size_t PUBKEY_PLUS_SIG_SIZE = PUBKEY_SIZE + SIGNATURE_SIZE;
    static constexpr size_t SEED_SIZE = 32;
    /** Public key followed by secret key: the buffer of key generation and signing. */
    static constexpr size_t KEY_BUFFER_SIZE = PUBKEY_SIZE + SECRET_KEY_SIZE;
    static constexpr char KEY_HASH_TAG[] = "TWK-MLDSA44-KEY";
    /** Seed-derivation domain byte; also the script type number of ML-DSA-44 outputs. */
    static constexpr uint8_t KIND_BYTE = 1;
};

/** ML-DSA-87 sizes (bytes; exact, never maxima), key-hash tag and kind byte. */
struct MlDsa87Kind {
    static constexpr size_t PUBKEY_SIZE = 2592;
    static constexpr size_t SECRET_KEY_SIZE = 4896;
    static constexpr size_t SIGNATURE_SIZE = 4627;
    static constexpr size_t PUBKEY_PLUS_SIG_SIZE = PUBKEY_SIZE + SIGNATURE_SIZE;
    static constexpr size_t SEED_SIZE = 32;
    static constexpr size_t KEY_BUFFER_SIZE = PUBKEY_SIZE + SECRET_KEY_SIZE;
    static constexpr char KEY_HASH_TAG[] = "TWK-MLDSA87-KEY";
    static constexpr uint8_t KIND_BYTE = 2;
};

static_assert(MlDsa44Kind::PUBKEY_PLUS_SIG_SIZE == 3732 && MlDsa87Kind::PUBKEY_PLUS_SIG_SIZE == 7219);
static_assert(sizeof(MlDsa44Kind::KEY_HASH_TAG) == 16 && sizeof(MlDsa87Kind::KEY_HASH_TAG) == 16);

/** The context string of every ML-DSA signature the system makes or checks (no terminator). */
inline constexpr char MLDSA_CONTEXT[] = "Tarnwick";
inline constexpr size_t MLDSA_CONTEXT_SIZE = sizeof(MLDSA_CONTEXT) - 1;

/** Domain text that starts every seed-derivation preimage (no terminator, no length prefix). */
inline constexpr char MLDSA_SEED_DOMAIN[] = "Tarnwick/ml-dsa-seed/v1";
inline constexpr size_t MLDSA_SEED_DOMAIN_SIZE = sizeof(MLDSA_SEED_DOMAIN) - 1;

/**
 * Derivation index of an entry position: bit 31 marks keys of the internal (change) chain, bits 0-30
 * hold the position, which must be below 2^31.
 */
inline uint32_t MlDsaKdfIndex(uint32_t pos, bool internal)
{
    Assert(pos < 0x80000000u);
    return internal ? (pos | 0x80000000u) : pos;
}

/**
 * The 32-byte ML-DSA seed of a secret at a kind and index: BLAKE2b-256 of the domain text, the input,
 * the kind byte and the index as 4 bytes little-endian. False (nothing written) for an empty input.
 */
bool DeriveMlDsaSeed(const uint8_t* input, size_t input_len, uint8_t kind_byte, uint32_t index, uint8_t out[32]);

} // namespace Consensus

#endif // TARNWICK_CONSENSUS_MLDSA_SEED_H
