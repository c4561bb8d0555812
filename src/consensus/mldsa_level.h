#ifndef TARNWICK_CONSENSUS_MLDSA_LEVEL_H
#define TARNWICK_CONSENSUS_MLDSA_LEVEL_H

// The key, signature and key-hash operations shared by both ML-DSA levels; each level's source file
// instantiates them with its own sizes and algorithm entry points. Internal to those two files.

#include <consensus/mldsa_seed.h>
#include <crypto/blake2b.h>
#include <crypto/mldsa_random.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace mldsa_level_detail {

using GenerateFn = int (*)(uint8_t* pk, uint8_t* sk);
using CreateFn = int (*)(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                         size_t ctxlen, const uint8_t* sk);
using CheckFn = int (*)(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                        size_t ctxlen, const uint8_t* pk);

/** Key pair (public key then secret key) from a served seed; fails unless the whole seed was consumed. */
template <typename Kind>
bool KeyFromSeed(GenerateFn generate, const uint8_t* seed, size_t seed_len, uint8_t* key_out)
{
    if (seed == nullptr || seed_len != Kind::SEED_SIZE) return false;
    SetPresetRandomness(seed, seed_len);
    const int ret = generate(key_out, key_out + Kind::PUBKEY_SIZE);
    const uint64_t unread = PresetRandomRemaining();
    SetPresetRandomness(nullptr, 0);
    return ret == 0 && unread == 0;
}

/** Deterministic signature under the system's context with the secret key behind the public key. */
template <typename Kind>
bool Sign(CreateFn create, const uint8_t* key, const uint8_t* msg, size_t msg_len, uint8_t* sig_out, size_t sig_len)
{
    if (sig_len != Kind::SIGNATURE_SIZE) return false;
    size_t written = 0;
    const int ret = create(sig_out, &written, msg, msg_len, reinterpret_cast<const uint8_t*>(Consensus::MLDSA_CONTEXT),
                           Consensus::MLDSA_CONTEXT_SIZE, key + Kind::PUBKEY_SIZE);
    return ret == 0 && written == Kind::SIGNATURE_SIZE;
}

/** Verification under the system's context; exact sizes are checked before any cryptographic work. */
template <typename Kind>
bool VerifyWithContext(CheckFn check, const uint8_t* pubkey, size_t pubkey_len, const uint8_t* sig, size_t sig_len,
                       const uint8_t* msg, size_t msg_len)
{
    if (sig_len != Kind::SIGNATURE_SIZE || pubkey_len != Kind::PUBKEY_SIZE) return false;
    return check(sig, sig_len, msg, msg_len, reinterpret_cast<const uint8_t*>(Consensus::MLDSA_CONTEXT),
                 Consensus::MLDSA_CONTEXT_SIZE, pubkey) == 0;
}

/** BLAKE2b-256 of the length-prefixed level tag and the public key; nullopt for a wrong-size key. */
template <typename Kind>
std::optional<uint256> TaggedKeyHash(std::span<const uint8_t> pubkey)
{
    if (pubkey.size() != Kind::PUBKEY_SIZE) return std::nullopt;
    constexpr size_t TAG_SIZE = sizeof(Kind::KEY_HASH_TAG) - 1;
    uint8_t preimage[1 + TAG_SIZE + Kind::PUBKEY_SIZE];
    preimage[0] = TAG_SIZE;
    std::memcpy(preimage + 1, Kind::KEY_HASH_TAG, TAG_SIZE);
    std::memcpy(preimage + 1 + TAG_SIZE, pubkey.data(), pubkey.size());
    uint8_t digest[32];
    if (blake2b_nokey(digest, sizeof(digest), preimage, sizeof(preimage)) != 0) return std::nullopt;
    return uint256{std::span<const uint8_t>{digest}};
}

} // namespace mldsa_level_detail

#endif // TARNWICK_CONSENSUS_MLDSA_LEVEL_H
