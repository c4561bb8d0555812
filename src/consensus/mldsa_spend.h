#ifndef TARNWICK_CONSENSUS_MLDSA_SPEND_H
#define TARNWICK_CONSENSUS_MLDSA_SPEND_H

#include <consensus/mldsa_seed.h>
#include <consensus/mldsa_witness.h>
#include <crypto/mldsa_random.h>
#include <script/script.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// ML-DSA keys and signatures as the system uses them, at both levels (44 and 87): key pairs from
// 32-byte seeds, deterministic signatures under the fixed context "Tarnwick", and the tagged key hash
// that output scripts commit to. Each operation is declared once per level, side by side; "the kind"
// below is MlDsa44Kind or MlDsa87Kind. Every length is exact; any other is refused before
// cryptographic work, leaving outputs untouched.

namespace Consensus {

/**
 * Writes the key pair of ML-DSA.KeyGen_internal(seed) to key_out (public key, then secret key: the
 * kind's KEY_BUFFER_SIZE bytes). False when the seed is not exactly 32 bytes or was not used up by key
 * generation; the buffer is meaningful only on success. Equal seeds give equal key pairs.
 */
bool MlDsa44KeyFromSeed(const uint8_t* seed, size_t seed_len, uint8_t* key_out);
bool MlDsa87KeyFromSeed(const uint8_t* seed, size_t seed_len, uint8_t* key_out);

/**
 * Signs msg with the secret key that follows the public-key area of key (only that part is read).
 * False unless sig_len is exactly the kind's SIGNATURE_SIZE. Deterministic.
 */
bool MlDsa44Sign(const uint8_t* key, const uint8_t* msg, size_t msg_len, uint8_t* sig_out, size_t sig_len);
bool MlDsa87Sign(const uint8_t* key, const uint8_t* msg, size_t msg_len, uint8_t* sig_out, size_t sig_len);

/** Same as the level's VerifyWithContext. */
bool MlDsa44Verify(const uint8_t* pubkey, size_t pubkey_len, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                   size_t msg_len);
bool MlDsa87Verify(const uint8_t* pubkey, size_t pubkey_len, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                   size_t msg_len);

/** The tagged key hash of a key of exactly the kind's PUBKEY_SIZE bytes; another size is a programming
 *  error. The PubKeyHash forms are the same function. */
uint256 MlDsa44KeyHash(std::span<const uint8_t> pubkey);
uint256 MlDsa87KeyHash(std::span<const uint8_t> pubkey);
uint256 MlDsa44PubKeyHash(std::span<const uint8_t> pubkey);
uint256 MlDsa87PubKeyHash(std::span<const uint8_t> pubkey);

/**
 * Spend of a single-key output committing to key_hash: the stack is exactly [public key, signature]
 * of the exact sizes, the key's tagged hash equals key_hash and the signature is valid for msg.
 */
bool MlDsa44VerifySingleKeySpend(const uint256& key_hash, const MlDsaWitnessStack& stack, const uint8_t* msg,
                                  size_t msg_len);
bool MlDsa87VerifySingleKeySpend(const uint256& key_hash, const MlDsaWitnessStack& stack, const uint8_t* msg,
                                  size_t msg_len);

/**
 * Spend of an m-of-n policy over n strictly ascending key hashes (1 <= m <= n <= 12): one stack item
 * per key hash, empty or public key followed by signature. True exactly when m items are present and
 * valid; the first bad item fails the whole spend, and more than m valid items fail it too.
 */
bool MlDsa44VerifyPolicySpend(uint8_t m, const uint256* key_hashes, size_t n, const MlDsaWitnessStack& stack,
                              const uint8_t* msg, size_t msg_len);
bool MlDsa87VerifyPolicySpend(uint8_t m, const uint256* key_hashes, size_t n, const MlDsaWitnessStack& stack,
                              const uint8_t* msg, size_t msg_len);

/** Appends the present slot of one key-and-signature item; false (nothing appended) for a wrong size. */
bool MlDsa44AppendSlot(MlDsaSlotList& list, const uint8_t* item, size_t item_len);
bool MlDsa87AppendSlot(MlDsaSlotList& list, const uint8_t* item, size_t item_len);

/** Single-key when the stack is [public key, signature] by size, policy when its slots parse, else neither. */
MlDsaWitnessForm MlDsa44WitnessForm(const MlDsaWitnessStack& stack);
MlDsaWitnessForm MlDsa87WitnessForm(const MlDsaWitnessStack& stack);

/** The version-1 policy output script of the kind; none when n is outside 1..12, m is 0 or above n, or a hash repeats. */
std::optional<CScript> MlDsa44PolicyScript(uint8_t m, const uint256* key_hashes, size_t n);
std::optional<CScript> MlDsa87PolicyScript(uint8_t m, const uint256* key_hashes, size_t n);

} // namespace Consensus

/**
 * Splits a policy witness into slots without checking signatures. Stops at the first non-empty item
 * of the wrong size (valid stays false); otherwise valid when there are 1 to 12 slots.
 */
MlDsaSlotList MlDsa44PubKeysFromBytes(const MlDsaWitnessStack& stack);
MlDsaSlotList MlDsa87PubKeysFromBytes(const MlDsaWitnessStack& stack);

/** True when sig (exactly the kind's SIGNATURE_SIZE bytes) is valid for msg under pubkey (exact size) and "Tarnwick". */
bool MlDsa44VerifyWithContext(const uint8_t* pubkey, size_t pubkey_len, const uint8_t* sig, size_t sig_len,
                              const uint8_t* msg, size_t msg_len);
bool MlDsa87VerifyWithContext(const uint8_t* pubkey, size_t pubkey_len, const uint8_t* sig, size_t sig_len,
                              const uint8_t* msg, size_t msg_len);

/** BLAKE2b-256 of 0x0F, "TWK-MLDSA44-KEY" (or "TWK-MLDSA87-KEY") and the key; empty when the key has the wrong size. */
std::optional<uint256> MlDsa44TaggedKeyHash(std::span<const uint8_t> pubkey);
std::optional<uint256> MlDsa87TaggedKeyHash(std::span<const uint8_t> pubkey);

#endif // TARNWICK_CONSENSUS_MLDSA_SPEND_H
