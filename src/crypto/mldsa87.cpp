/*
 * Provides the ML-DSA-87 functions by binding one parameter list to the shared template. Callers
 * pass raw buffers, the template does all the work, and its 0 or -1 comes straight back. Nothing
 * is kept between calls.
 */
#include <crypto/mldsa.h>

#include <crypto/mldsa_impl.h>

namespace {
using P = mldsa::Params<8, 7, 60, 120, 1 << 19, (mldsa::Q - 1) / 32, 75, 64>;
using Scheme = mldsa::Scheme<P>;
// Ties the derived sizes to the public constants that callers size buffers with: 32 + 8 * 320 =
// 2592 here.
static_assert(P::PK_BYTES == MLDSA87_PUBLICKEY_BYTES);
static_assert(P::SK_BYTES == MLDSA87_SECRETKEY_BYTES);
// 64 + 7 * 640 + 75 + 8 = 4627: challenge hash, response, hint positions, hint counts.
static_assert(P::SIG_BYTES == MLDSA87_SIGNATURE_BYTES);
} // namespace

int MlDsa87GenerateKeyPair(uint8_t* pk, uint8_t* sk) { return Scheme::GenerateKeyPair(pk, sk); }

int MlDsa87CreateSignature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                           size_t ctxlen, const uint8_t* sk)
{
    return Scheme::Sign(sig, siglen, m, mlen, ctx, ctxlen, sk);
}

int MlDsa87CreateSignature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* sk)
{
    return Scheme::Sign(sig, siglen, m, mlen, nullptr, 0, sk);
}

// A signature length other than the exact constant is refused before anything is decoded.
int MlDsa87CheckSignature(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                          size_t ctxlen, const uint8_t* pk)
{
    return Scheme::Verify(sig, siglen, m, mlen, ctx, ctxlen, pk);
}

int MlDsa87CheckSignature(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* pk)
{
    return Scheme::Verify(sig, siglen, m, mlen, nullptr, 0, pk);
}

int MlDsa87SignMessage(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
                       const uint8_t* sk)
{
    return Scheme::SignMessage(sm, smlen, m, mlen, ctx, ctxlen, sk);
}

int MlDsa87SignMessage(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* sk)
{
    return Scheme::SignMessage(sm, smlen, m, mlen, nullptr, 0, sk);
}

int MlDsa87OpenMessage(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* ctx, size_t ctxlen,
                       const uint8_t* pk)
{
    return Scheme::OpenMessage(m, mlen, sm, smlen, ctx, ctxlen, pk);
}

// Opens only messages signed with an empty context; any other context changes the hashed message
// and fails the check.
int MlDsa87OpenMessage(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* pk)
{
    return Scheme::OpenMessage(m, mlen, sm, smlen, nullptr, 0, pk);
}
