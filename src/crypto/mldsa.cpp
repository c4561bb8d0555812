/*
 * Offers key generation, detached signing and checking, and attached signing and opening for
 * ML-DSA-44 and ML-DSA-87 as ordinary overloaded functions. Two parameter lists fix the sizes,
 * bounds and loop counts at compile time. The functions keep no state of their own: output goes to
 * the caller's buffers, and the template's result, 0 or -1, is passed back unchanged. Keys and
 * signatures must stay with the level that made them, since buffer sizes are implied by the
 * function called and not passed in.
 */
#include <crypto/mldsa.h>

#include <crypto/mldsa_impl.h>

// Both levels are instances of one template; each named entry point forwards to its level's instance,
// the context-free forms with an empty context.

namespace {
using Params44 = mldsa::Params<4, 4, 39, 78, 1 << 17, (mldsa::Q - 1) / 88, 80, 32>;
using Params87 = mldsa::Params<8, 7, 60, 120, 1 << 19, (mldsa::Q - 1) / 32, 75, 64>;
using Scheme44 = mldsa::Scheme<Params44>;
using Scheme87 = mldsa::Scheme<Params87>;

// Compares the sizes derived from a parameter list with the constants callers use for their
// buffers. A mismatch would make the template write past, or short of, a buffer sized from the
// public header.
template <typename P, size_t PK, size_t SK, size_t SIG>
constexpr bool SIZES_MATCH = P::PK_BYTES == PK && P::SK_BYTES == SK && P::SIG_BYTES == SIG;
// For this level the sums are 32 + 4 * 320 = 1312, 128 + 8 * 96 + 4 * 416 = 2560 and 32 + 4 * 576
// + 80 + 4 = 2420.
static_assert(SIZES_MATCH<Params44, MLDSA44_PUBLICKEY_BYTES, MLDSA44_SECRETKEY_BYTES, MLDSA44_SIGNATURE_BYTES>);
static_assert(SIZES_MATCH<Params87, MLDSA87_PUBLICKEY_BYTES, MLDSA87_SECRETKEY_BYTES, MLDSA87_SIGNATURE_BYTES>);
} // namespace

int MlDsa44GenerateKeyPair(uint8_t* pk, uint8_t* sk) { return Scheme44::GenerateKeyPair(pk, sk); }
int MlDsa87GenerateKeyPair(uint8_t* pk, uint8_t* sk) { return Scheme87::GenerateKeyPair(pk, sk); }

int MlDsa44CreateSignature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                           size_t ctxlen, const uint8_t* sk)
{
    return Scheme44::Sign(sig, siglen, m, mlen, ctx, ctxlen, sk);
}
int MlDsa87CreateSignature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                           size_t ctxlen, const uint8_t* sk)
{
    return Scheme87::Sign(sig, siglen, m, mlen, ctx, ctxlen, sk);
}
// An empty context still enters the hash as a zero length byte, so this form and the longer one
// called with ctxlen 0 are interchangeable.
int MlDsa44CreateSignature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* sk)
{
    return Scheme44::Sign(sig, siglen, m, mlen, nullptr, 0, sk);
}
int MlDsa87CreateSignature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* sk)
{
    return Scheme87::Sign(sig, siglen, m, mlen, nullptr, 0, sk);
}

int MlDsa44CheckSignature(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                          size_t ctxlen, const uint8_t* pk)
{
    return Scheme44::Verify(sig, siglen, m, mlen, ctx, ctxlen, pk);
}
int MlDsa87CheckSignature(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* ctx,
                          size_t ctxlen, const uint8_t* pk)
{
    return Scheme87::Verify(sig, siglen, m, mlen, ctx, ctxlen, pk);
}
int MlDsa44CheckSignature(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* pk)
{
    return Scheme44::Verify(sig, siglen, m, mlen, nullptr, 0, pk);
}
int MlDsa87CheckSignature(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* pk)
{
    return Scheme87::Verify(sig, siglen, m, mlen, nullptr, 0, pk);
}

// sm needs room for the signature plus mlen bytes.
int MlDsa44SignMessage(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
                       const uint8_t* sk)
{
    return Scheme44::SignMessage(sm, smlen, m, mlen, ctx, ctxlen, sk);
}
int MlDsa87SignMessage(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* ctx, size_t ctxlen,
                       const uint8_t* sk)
{
    return Scheme87::SignMessage(sm, smlen, m, mlen, ctx, ctxlen, sk);
}
int MlDsa44SignMessage(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* sk)
{
    return Scheme44::SignMessage(sm, smlen, m, mlen, nullptr, 0, sk);
}
int MlDsa87SignMessage(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* sk)
{
    return Scheme87::SignMessage(sm, smlen, m, mlen, nullptr, 0, sk);
}

// m needs room for smlen bytes, not just the message length, because a failure clears that many.
int MlDsa44OpenMessage(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* ctx, size_t ctxlen,
                       const uint8_t* pk)
{
    return Scheme44::OpenMessage(m, mlen, sm, smlen, ctx, ctxlen, pk);
}
int MlDsa87OpenMessage(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* ctx, size_t ctxlen,
                       const uint8_t* pk)
{
    return Scheme87::OpenMessage(m, mlen, sm, smlen, ctx, ctxlen, pk);
}
int MlDsa44OpenMessage(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* pk)
{
    return Scheme44::OpenMessage(m, mlen, sm, smlen, nullptr, 0, pk);
}
int MlDsa87OpenMessage(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* pk)
{
    return Scheme87::OpenMessage(m, mlen, sm, smlen, nullptr, 0, pk);
}
