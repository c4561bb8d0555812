#ifndef TARNWICK_CRYPTO_MLDSA_H
#define TARNWICK_CRYPTO_MLDSA_H

#include <cstddef>
#include <cstdint>

/**
 * Pure ML-DSA (FIPS 204) at the two security levels the system uses, ML-DSA-44 and ML-DSA-87.
 * Every function returns 0 on success and -1 on failure.
 *
 * Randomness comes only from PresetRandomBytes (crypto/mldsa_random.h). Key generation fails (-1,
 * outputs zeroed) unless the preset serves its 32-byte seed, so that no caller can get the public key
 * pair of an all-zero seed by accident. Signing uses an unserved draw as 32 zero bytes, which is the
 * deterministic variant.
 *
 * Working memory (the expanded matrix and every vector) is on the stack, up to about 120 KiB for
 * ML-DSA-87 signing: threads that sign or verify need stacks well above that.
 */

constexpr size_t MLDSA44_PUBLICKEY_BYTES = 1312;
constexpr size_t MLDSA44_SECRETKEY_BYTES = 2560;
constexpr size_t MLDSA44_SIGNATURE_BYTES = 2420;
constexpr size_t MLDSA87_PUBLICKEY_BYTES = 2592;
constexpr size_t MLDSA87_SECRETKEY_BYTES = 4896;
constexpr size_t MLDSA87_SIGNATURE_BYTES = 4627;
constexpr size_t MLDSA_SEED_BYTES = 32;
constexpr size_t MLDSA_MAX_CONTEXT_BYTES = 255;

/** ML-DSA.KeyGen_internal of a 32-byte seed drawn from the preset. */
int MlDsa44GenerateKeyPair(uint8_t* pk, uint8_t* sk);
/** Signs m under ctx (at most 255 bytes); writes MLDSA44_SIGNATURE_BYTES bytes and sets *siglen. */
int MlDsa44CreateSignature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                           size_t ctxlen, const uint8_t* sk);
int MlDsa44CreateSignature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* sk);
/** 0 exactly when sig is a valid signature of m under ctx. */
int MlDsa44CheckSignature(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                          size_t ctxlen, const uint8_t* pk);
int MlDsa44CheckSignature(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* pk);
/** Attached form: sm = signature followed by m (m may already lie at sm + signature size). */
int MlDsa44SignMessage(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
                       const uint8_t* sk);
int MlDsa44SignMessage(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* sk);
/**
 * Checks an attached signature and copies the message out. On failure *mlen is 0 and the first smlen
 * bytes of m are zeroed (m must have room for smlen bytes).
 */
int MlDsa44OpenMessage(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* ctx, size_t ctxlen,
                       const uint8_t* pk);
int MlDsa44OpenMessage(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* pk);

int MlDsa87GenerateKeyPair(uint8_t* pk, uint8_t* sk);
int MlDsa87CreateSignature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                           size_t ctxlen, const uint8_t* sk);
int MlDsa87CreateSignature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* sk);
int MlDsa87CheckSignature(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                          size_t ctxlen, const uint8_t* pk);
int MlDsa87CheckSignature(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* pk);
int MlDsa87SignMessage(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
                       const uint8_t* sk);
int MlDsa87SignMessage(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* sk);
int MlDsa87OpenMessage(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* ctx, size_t ctxlen,
                       const uint8_t* pk);
int MlDsa87OpenMessage(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* pk);

#endif // TARNWICK_CRYPTO_MLDSA_H
