/*
 * Creates, imports, exports and derives secp256k1 secret keys, and signs with them in ECDSA,
 * recoverable ECDSA and Schnorr form. ECC_Start must run before a secret is used, because
 * SignContext aborts without the context it creates. A secret from outside enters through
 * SetSecret or LoadDer, which check its range. The signers check a fresh signature against a
 * public key before they report success. CExtKey adds depth, index and chain code for child keys,
 * and KeyPair holds the optionally tweaked form that Schnorr signing uses.
 */
#include <key.h>

#include <crypto/common.h>
#include <crypto/hmac_sha512.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <random.h>

#include <secp256k1.h>
#include <secp256k1_ellswift.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <util/check.h>
#include <cstring>
#include <limits>

/** The context for every operation on a secret; exists between ECC_Start and ECC_Stop. */
static secp256k1_context* secp256k1_context_sign = nullptr;

namespace {

/** The signing context, which must exist: using a key without it is a programming error. */
const secp256k1_context* SignContext()
{
    Assert(secp256k1_context_sign != nullptr);
    return secp256k1_context_sign;
}

// secp256k1 domain parameters, big-endian.
constexpr unsigned char CURVE_P[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
// The group order: a valid secret lies between 1 and this value minus 1.
constexpr unsigned char CURVE_N[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
constexpr unsigned char CURVE_GX[32] = {
    0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62, 0x95, 0xCE, 0x87, 0x0B, 0x07,
    0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE, 0x28, 0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8, 0x17, 0x98};
// The last byte, 0xB8, is even, so the compressed generator in the DER export carries the prefix
// 0x02.
constexpr unsigned char CURVE_GY[32] = {
    0x48, 0x3A, 0xDA, 0x77, 0x26, 0xA3, 0xC4, 0x65, 0x5D, 0xA4, 0xFB, 0xFC, 0x0E, 0x11, 0x08, 0xA8,
    0xFD, 0x17, 0xB4, 0x48, 0xA6, 0x85, 0x54, 0x19, 0x9C, 0x47, 0xD0, 0x8F, 0xFB, 0x10, 0xD4, 0xB8};

/** Writes bytes at out and advances it. */
void Put(unsigned char*& out, std::initializer_list<unsigned char> bytes)
{
    for (unsigned char b : bytes) *out++ = b;
}
void Put(unsigned char*& out, const unsigned char* src, size_t len)
{
    // Nothing checks the room left at out; the caller must have reserved enough for the whole
    // encoding.
    std::memcpy(out, src, len);
    out += len;
}

/**
 * SEC 1 ECPrivateKey with explicit curve parameters and the public key appended. seckey is
 * 32 bytes; out must hold CKey::SIZE bytes; *outlen receives the written length.
 */
bool ec_seckey_export_der(const secp256k1_context* ctx, unsigned char* out, size_t* outlen, const unsigned char* seckey, bool compressed)
{
    // *outlen is the capacity on entry and the written length on return: 214 bytes for a
    // compressed key, 279 for an uncompressed one.
    Assert(*outlen >= CKey::SIZE);
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_create(ctx, &pubkey, seckey)) {
        *outlen = 0;
        return false;
    }
    unsigned char* ptr = out;
    if (compressed) {
        // The lengths are precomputed, so a change to any later piece must be carried into them.
        // 0xD3 is 211: 5 bytes up to the secret, 32 of secret, 136 of parameters and 38 of public
        // key.
        Put(ptr, {0x30, 0x81, 0xD3, 0x02, 0x01, 0x01, 0x04, 0x20});
    } else {
        // The content is 0x0113, or 275 bytes, too long for one length byte, hence 0x82 and two of
        // them.
        Put(ptr, {0x30, 0x82, 0x01, 0x13, 0x02, 0x01, 0x01, 0x04, 0x20});
    }
    Put(ptr, seckey, 32);
    if (compressed) {
        Put(ptr, {0xA0, 0x81, 0x85, 0x30, 0x81, 0x82, 0x02, 0x01, 0x01});
    } else {
        Put(ptr, {0xA0, 0x81, 0xA5, 0x30, 0x81, 0xA2, 0x02, 0x01, 0x01});
    }
    // The trailing 0x00 keeps the prime positive, since DER integers are signed and its first byte
    // is 0xFF. The length 0x21 counts that byte, and the order below gets one too.
    Put(ptr, {0x30, 0x2C, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x01, 0x01, 0x02, 0x21, 0x00});
    Put(ptr, CURVE_P, 32);
    // The coefficients of y^2 = x^3 + 7 as two octet strings, 0 and 7.
    Put(ptr, {0x30, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x07});
    if (compressed) {
        Put(ptr, {0x04, 0x21, 0x02});
        Put(ptr, CURVE_GX, 32);
    } else {
        Put(ptr, {0x04, 0x41, 0x04});
        Put(ptr, CURVE_GX, 32);
        Put(ptr, CURVE_GY, 32);
    }
    Put(ptr, {0x02, 0x21, 0x00});
    Put(ptr, CURVE_N, 32);
    Put(ptr, {0x02, 0x01, 0x01});
    if (compressed) {
        // 0x22 is 34: one byte saying that no bits are unused, then the 33-byte public key. The
        // uncompressed form has 0x42, or 66, for 65 bytes.
        Put(ptr, {0xA1, 0x24, 0x03, 0x22, 0x00});
    } else {
        Put(ptr, {0xA1, 0x44, 0x03, 0x42, 0x00});
    }
    const size_t want = compressed ? CPubKey::COMPRESSED_SIZE : CPubKey::SIZE;
    size_t pubkeylen = want;
    secp256k1_ec_pubkey_serialize(ctx, ptr, &pubkeylen, &pubkey, compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    Assert(pubkeylen == want);
    ptr += pubkeylen;
    *outlen = static_cast<size_t>(ptr - out);
    return true;
}

/**
 * Reads the secret of a DER ECPrivateKey; everything after the private octet string is ignored.
 * out32 is zeroed first and again on rejection.
 */
bool ec_seckey_import_der(const secp256k1_context* ctx, unsigned char* out32, const unsigned char* seckey, size_t seckeylen)
{
    // The reads below first check the distance to end, so truncated input is rejected, not read
    // past.
    const unsigned char* end = seckey + seckeylen;
    std::memset(out32, 0, 32);
    // Sequence header.
    if (end == seckey || *seckey != 0x30) return false;
    seckey++;
    // Only the long length form is written by us and accepted back.
    if (end == seckey || !(*seckey & 0x80)) return false;
    // The low bits count the length bytes: 0x81 gives 1 and 0x82 gives 2.
    const size_t lenb = *seckey & ~0x80;
    seckey++;
    if (lenb < 1 || lenb > 2) return false;
    if (static_cast<size_t>(end - seckey) < lenb) return false;
    // Big-endian: the bytes 0x01 0x13 give 0x13 | 0x01 << 8 = 275.
    size_t len = seckey[lenb - 1] | (lenb > 1 ? static_cast<size_t>(seckey[lenb - 2]) << 8 : 0);
    seckey += lenb;
    // Refuses a sequence that claims more than the input holds; extra bytes after it are
    // tolerated.
    if (static_cast<size_t>(end - seckey) < len) return false;
    // Version 1.
    if (end - seckey < 3 || seckey[0] != 0x02 || seckey[1] != 0x01 || seckey[2] != 0x01) return false;
    seckey += 3;
    // The private key octet string, right-aligned into 32 bytes.
    if (end - seckey < 2 || seckey[0] != 0x04) return false;
    const size_t oslen = seckey[1];
    // The limit of 32 also keeps 32 - oslen from wrapping around in the copy.
    if (oslen > 32 || static_cast<size_t>(end - seckey) < 2 + oslen) return false;
    // A 31-byte string lands at out32 + 1, behind a zero, so a secret stored without its leading
    // zero keeps its value. An empty string leaves all zeros, which the range check rejects.
    std::memcpy(out32 + (32 - oslen), seckey + 2, oslen);
    if (!secp256k1_ec_seckey_verify(ctx, out32)) {
        std::memset(out32, 0, 32);
        return false;
    }
    return true;
}

/** Whether the first byte of the compact form of the signature is below 0x80. */
bool SigHasLowR(const secp256k1_ecdsa_signature* sig)
{
    unsigned char compact_sig[64];
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact_sig, sig);
    // R is big-endian in the first 32 bytes. From 0x80 up, DER needs a zero byte in front to keep
    // it positive.
    return compact_sig[0] < 0x80;
}

} // namespace

bool CKey::IsValidSecret(std::span<const unsigned char> secret)
{
    // The library reads 32 bytes from a bare pointer, so the length must be settled first.
    if (secret.size() != 32) return false;
    return secp256k1_ec_seckey_verify(SignContext(), secret.data());
}

void CKey::SetSecret(std::span<const unsigned char> secret, bool fCompressedIn)
{
    // A rejected secret also discards the key held before. Nothing is returned, so the caller has
    // to ask IsValid afterwards.
    if (!IsValidSecret(secret)) {
        ClearKeyData();
        return;
    }
    MakeKeyData();
    std::memcpy(keydata->data(), secret.data(), keydata->size());
    fCompressed = fCompressedIn;
}

void CKey::GenerateRandom(bool fCompressedIn)
{
    MakeKeyData();
    // Zero and values from the group order up are drawn again, not reduced, which keeps the
    // accepted secrets evenly distributed.
    do {
        GetStrongRandomBytes(*keydata);
    } while (!IsValidSecret(*keydata));
    fCompressed = fCompressedIn;
}

CKey GenerateRandomKey(bool compressed) noexcept
{
    CKey key;
    key.GenerateRandom(compressed);
    return key;
}

CPrivKey CKey::GetPrivKey() const
{
    Assert(keydata);
    CPrivKey seckey;
    // Capacity going in, real length coming back; the buffer is then cut to it.
    size_t seckeylen = CKey::SIZE;
    seckey.resize(CKey::SIZE);
    const bool ret = ec_seckey_export_der(SignContext(), seckey.data(), &seckeylen, begin(), fCompressed);
    Assert(ret);
    seckey.resize(seckeylen);
    return seckey;
}

CPubKey CKey::GetPubKey() const
{
    Assert(keydata);
    secp256k1_pubkey pubkey;
    // Goes in as the capacity and comes back as 33 or 65, according to fCompressed.
    size_t clen = CPubKey::SIZE;
    unsigned char out[CPubKey::SIZE];
    const int ret = secp256k1_ec_pubkey_create(SignContext(), &pubkey, begin());
    Assert(ret);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, out, &clen, &pubkey, fCompressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    CPubKey result;
    result.Set(out, out + clen);
    Assert(result.size() == clen);
    Assert(result.IsValid());
    return result;
}

namespace {

/** Whether sig verifies against the public key in bytes, which is first parsed (false when it does not parse). */
bool VerifiesAgainst(const secp256k1_ecdsa_signature& sig, const uint256& hash, const CPubKey& pubkey)
{
    secp256k1_pubkey pk;
    if (!pubkey.IsValid() || !secp256k1_ec_pubkey_parse(secp256k1_context_static, &pk, pubkey.data(), pubkey.size())) return false;
    return secp256k1_ecdsa_verify(secp256k1_context_static, &sig, hash.begin(), &pk);
}

/**
 * The signature of key over hash, verified before it leaves: against expected when given and of the
 * key's form, which spares deriving the key's public key; otherwise, or when it does not verify there,
 * against the public key derived from the key, whose failure is fatal.
 */
void SignVerified(const CKey& key, const uint256& hash, std::vector<unsigned char>& vchSig, CPubKey& verified_with,
                  const CPubKey* expected, bool grind, uint32_t test_case)
{
    vchSig.resize(CPubKey::SIGNATURE_SIZE);
    size_t nSigLen = CPubKey::SIGNATURE_SIZE;
    // Only the first four bytes are ever set, by test_case or the counter, so the same arguments
    // give the same signature again.
    unsigned char extra_entropy[32] = {0};
    WriteLE32(extra_entropy, test_case);
    secp256k1_ecdsa_signature sig;
    uint32_t counter = 0;
    // With grind on, the first attempt passes no extra entropy and test_case has no effect; with
    // grind off, a non-zero test_case alters the nonce.
    int ret = secp256k1_ecdsa_sign(SignContext(), &sig, hash.begin(), key.begin(), secp256k1_nonce_function_rfc6979,
                                   (!grind && test_case) ? extra_entropy : nullptr);
    // Each attempt has about even odds of a low R, which saves a byte in the encoding.
    while (ret && !SigHasLowR(&sig) && grind) {
        // The RFC 6979 nonce follows from key, hash and this extra data, so without a changed
        // counter each retry would give the same R.
        WriteLE32(extra_entropy, ++counter);
        ret = secp256k1_ecdsa_sign(SignContext(), &sig, hash.begin(), key.begin(), secp256k1_nonce_function_rfc6979, extra_entropy);
    }
    Assert(ret);
    secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, vchSig.data(), &nSigLen, &sig);
    vchSig.resize(nSigLen);
    // A signature that does not verify must never leave this function.
    if (expected && expected->IsCompressed() == key.IsCompressed() && VerifiesAgainst(sig, hash, *expected)) {
        verified_with = *expected;
        return;
    }
    secp256k1_pubkey pk;
    // A missing expected key, one of the other form and one that does not match all end up here. A
    // wrong expected key thus costs extra work but does not fail the signing.
    ret = secp256k1_ec_pubkey_create(SignContext(), &pk, key.begin());
    Assert(ret);
    ret = secp256k1_ecdsa_verify(secp256k1_context_static, &sig, hash.begin(), &pk);
    Assert(ret);
    unsigned char pk_bytes[CPubKey::SIZE];
    size_t pk_len = sizeof(pk_bytes);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pk_bytes, &pk_len, &pk,
                                  key.IsCompressed() ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    verified_with.Set(pk_bytes, pk_bytes + pk_len);
}

} // namespace

bool CKey::Sign(const uint256& hash, std::vector<unsigned char>& vchSig, bool grind, uint32_t test_case) const
{
    CPubKey verified_with;
    return Sign(hash, vchSig, verified_with, grind, test_case);
}

bool CKey::Sign(const uint256& hash, std::vector<unsigned char>& vchSig, CPubKey& verified_with, bool grind,
                uint32_t test_case) const
{
    // Without a key the outputs keep their old contents, so the result must be looked at first.
    if (!keydata) return false;
    SignVerified(*this, hash, vchSig, verified_with, /*expected=*/nullptr, grind, test_case);
    return true;
}

bool CKey::SignExpecting(const uint256& hash, std::vector<unsigned char>& vchSig, const CPubKey& expected,
                         CPubKey& verified_with, bool grind) const
{
    if (!keydata) return false;
    // True does not mean that expected matched, because SignVerified falls back to the derived
    // key. Comparing verified_with with expected tells the two cases apart.
    SignVerified(*this, hash, vchSig, verified_with, &expected, grind, /*test_case=*/0);
    return true;
}

bool CKey::VerifyPubKey(const CPubKey& pubkey) const
{
    // A signature verifies against either encoding of the same point, so the test below cannot
    // notice a wrong form.
    if (pubkey.IsCompressed() != fCompressed) return false;
    unsigned char rnd[8];
    static const std::string str = "Veldrin key verification\n";
    // Fresh random bytes make each call sign a different hash.
    GetRandomBytes(rnd);
    HashWriter hasher;
    hasher.write(std::as_bytes(std::span{str.data(), str.size()}));
    hasher.write(std::as_bytes(std::span{rnd}));
    const uint256 hash = hasher.GetHash();
    std::vector<unsigned char> vchSig;
    if (!Sign(hash, vchSig)) return false;
    return pubkey.Verify(hash, vchSig);
}

bool CKey::SignCompact(const uint256& hash, std::vector<unsigned char>& vchSig) const
{
    if (!keydata) return false;
    vchSig.resize(CPubKey::COMPACT_SIGNATURE_SIZE);
    int rec = -1;
    secp256k1_ecdsa_recoverable_signature rsig;
    int ret = secp256k1_ecdsa_sign_recoverable(SignContext(), &rsig, hash.begin(), begin(), secp256k1_nonce_function_rfc6979, nullptr);
    Assert(ret);
    // R and S fill the 64 bytes behind the header byte; rec receives the recovery id that the
    // header needs.
    ret = secp256k1_ecdsa_recoverable_signature_serialize_compact(secp256k1_context_static, &vchSig[1], &rec, &rsig);
    Assert(ret);
    Assert(rec >= 0 && rec <= 3);
    // Recovery id 1 gives 28 for an uncompressed key and 32 for a compressed one; the values span
    // 27 to 34.
    vchSig[0] = static_cast<unsigned char>(27 + rec + (fCompressed ? 4 : 0));
    // The key recovered from the signature must be ours.
    secp256k1_pubkey pubkey;
    ret = secp256k1_ec_pubkey_create(SignContext(), &pubkey, begin());
    Assert(ret);
    secp256k1_pubkey epk;
    ret = secp256k1_ecdsa_recover(secp256k1_context_static, &epk, &rsig, hash.begin());
    Assert(ret);
    ret = secp256k1_ec_pubkey_cmp(secp256k1_context_static, &epk, &pubkey);
    Assert(ret == 0);
    return true;
}

bool CKey::SignSchnorr(const uint256& hash, std::span<unsigned char> sig, const uint256* merkle_root, const uint256& aux) const
{
    // A null merkle_root signs with the key as it is, an all-zero one with the tweak for no script
    // tree, any other with the tweak for that root. An empty key gives an empty pair, and signing
    // returns false.
    KeyPair kp = MakeKeyPair(merkle_root);
    return kp.SignSchnorr(hash, sig, aux);
}

KeyPair CKey::MakeKeyPair(const uint256* merkle_root) const
{
    return KeyPair(*this, merkle_root);
}

bool CKey::LoadDer(const CPrivKey& seckey, const CPubKey& vchPubKey, bool fSkipCheck)
{
    MakeKeyData();
    if (!ec_seckey_import_der(SignContext(), keydata->data(), seckey.data(), seckey.size())) {
        ClearKeyData();
        return false;
    }
    // The form comes from the public key, not from the DER data. With fSkipCheck the caller
    // vouches that secret and public key belong together.
    fCompressed = vchPubKey.IsCompressed();
    if (fSkipCheck) return true;
    return VerifyPubKey(vchPubKey);
}

bool CKey::Derive(CKey& keyChild, ChainCode& ccChild, unsigned int nChild, const ChainCode& cc) const
{
    Assert(IsValid());
    Assert(IsCompressed());
    auto vout = make_secure_unique<std::array<unsigned char, 64>>();
    // Indexes from 0x80000000 up are hardened: the secret itself is hashed, so the public key is
    // not enough to derive them. Below that the public key is hashed, so its holder can derive the
    // matching child public keys with the chain code.
    if ((nChild >> 31) == 0) {
        const CPubKey pubkey = GetPubKey();
        Assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
        // The prefix byte and the 32-byte x coordinate are passed separately. The hardened branch
        // passes 0 and the secret, so both hash the same length.
        ChildKeyHash(cc, nChild, *pubkey.begin(), pubkey.begin() + 1, vout->data());
    } else {
        Assert(size() == 32);
        ChildKeyHash(cc, nChild, 0, begin(), vout->data());
    }
    // The second half is the child's chain code. It is written even when the tweak below fails, so
    // ccChild counts only when the result is true.
    std::memcpy(ccChild.begin(), vout->data() + 32, 32);
    keyChild = *this;
    // Adds the first half to the parent secret modulo the group order. This fails when that half
    // is not below the order or the sum is zero; the index then has no key.
    const bool ret = secp256k1_ec_seckey_tweak_add(SignContext(), keyChild.keydata->data(), vout->data());
    if (!ret) keyChild.ClearKeyData();
    // vout is wiped by its deleter.
    return ret;
}

EllSwiftPubKey CKey::EllSwiftCreate(std::span<const std::byte> ent32) const
{
    Assert(keydata);
    Assert(ent32.size() == 32);
    std::array<std::byte, EllSwiftPubKey::size()> encoded_pubkey;
    // One public key has many 64-byte encodings, and ent32 influences which one comes out.
    const int success = secp256k1_ellswift_create(SignContext(), reinterpret_cast<unsigned char*>(encoded_pubkey.data()),
                                                  keydata->data(), reinterpret_cast<const unsigned char*>(ent32.data()));
    Assert(success);
    return EllSwiftPubKey{encoded_pubkey};
}

namespace {
// SHA-256 of the transport's fixed ECDH tag; the shared secret is the tagged hash (this digest twice as
// the prefix) of the initiator's encoding, the responder's encoding and the shared x coordinate.
constexpr unsigned char TRANSPORT_ECDH_TAG_HASH[32] = {
    0x98, 0xf1, 0x5c, 0xda, 0x57, 0xc9, 0x3e, 0x51, 0xb1, 0xaf, 0xf0, 0x22, 0x21, 0x5c, 0xa6, 0x52,
    0x85, 0x5b, 0xc7, 0x91, 0xba, 0xd2, 0x8d, 0x1e, 0xd7, 0x67, 0x4c, 0x99, 0x40, 0x04, 0xae, 0x63};

int TransportEcdhHash(unsigned char* output, const unsigned char* x32, const unsigned char* ell_a64,
                      const unsigned char* ell_b64, void* /*data*/)
{
    // The two copies of the tag digest fill exactly one 64-byte SHA-256 block.
    CSHA256()
        .Write(TRANSPORT_ECDH_TAG_HASH, 32)
        .Write(TRANSPORT_ECDH_TAG_HASH, 32)
        .Write(ell_a64, 64)
        .Write(ell_b64, 64)
        .Write(x32, 32)
        .Finalize(output);
    // A result of 0 would make secp256k1_ellswift_xdh report failure.
    return 1;
}
} // namespace

ECDHSecret CKey::ComputeVEP324ECDHSecret(const EllSwiftPubKey& their_ellswift, const EllSwiftPubKey& our_ellswift, bool initiating) const
{
    // The party number passed below must match the order of the encodings: 0 when our secret
    // belongs to the first, 1 when to the second. The two sides need opposite values of initiating
    // to reach the same secret.
    Assert(keydata);
    ECDHSecret output;
    // The initiator's encoding always goes first, so both sides hash the same bytes.
    const int success = secp256k1_ellswift_xdh(
        SignContext(), reinterpret_cast<unsigned char*>(output.data()),
        reinterpret_cast<const unsigned char*>(initiating ? our_ellswift.data() : their_ellswift.data()),
        reinterpret_cast<const unsigned char*>(initiating ? their_ellswift.data() : our_ellswift.data()),
        keydata->data(), initiating ? 0 : 1, TransportEcdhHash, nullptr);
    Assert(success);
    return output;
}

bool CExtKey::Derive(CExtKey& out, unsigned int _nChild) const
{
    // Depth is one byte: without this check 255 + 1 would wrap to 0, the depth of a master key.
    if (nDepth == std::numeric_limits<unsigned char>::max()) return false;
    out.nDepth = nDepth + 1;
    const CKeyID id = key.GetPubKey().GetID();
    // Four bytes of the parent's key id only hint at the parent, since different keys can share
    // them.
    std::memcpy(out.vchFingerprint, id.begin(), 4);
    out.nChild = _nChild;
    // The fields above are already set if this fails, so out is usable only on true.
    return key.Derive(out.key, out.chaincode, _nChild, chaincode);
}

void CExtKey::FromSeed(std::span<const std::byte> seed)
{
    // Part of the derivation: another text would give different keys from the same seed.
    static const unsigned char hashkey[] = {'V', 'e', 'l', 'd', 'r', 'i', 'n', ' ', 's', 'e', 'e', 'd'};
    auto vout = make_secure_unique<std::array<unsigned char, 64>>();
    CHMAC_SHA512{hashkey, sizeof(hashkey)}.Write(UCharCast(seed.data()), seed.size()).Finalize(vout->data());
    // Should the first half be out of range, which is extremely unlikely, key is left invalid and
    // the caller sees it only through IsValid.
    key.SetSecret(std::span<const unsigned char>{vout->data(), 32}, true);
    std::memcpy(chaincode.begin(), vout->data() + 32, 32);
    nDepth = 0;
    nChild = 0;
    std::memset(vchFingerprint, 0, sizeof(vchFingerprint));
}

CExtPubKey CExtKey::ToExtPubKey() const
{
    CExtPubKey ret;
    ret.nDepth = nDepth;
    std::memcpy(ret.vchFingerprint, vchFingerprint, 4);
    ret.nChild = nChild;
    ret.pubkey = key.GetPubKey();
    // With the chain code, non-hardened children can be derived from the public result alone.
    ret.chaincode = chaincode;
    return ret;
}

void CExtKey::Encode(unsigned char code[VEP32_EXTKEY_SIZE]) const
{
    Assert(key.IsValid());
    // Depth sits at 0, fingerprint at 1, index at 5, chain code at 9, a zero at 41 and the secret
    // at 42, 74 bytes in all. Decode relies on the same offsets.
    code[0] = nDepth;
    std::memcpy(code + 1, vchFingerprint, 4);
    WriteBE32(code + 5, nChild);
    std::memcpy(code + 9, chaincode.begin(), 32);
    code[41] = 0;
    Assert(key.size() == 32);
    std::memcpy(code + 42, key.begin(), 32);
}

void CExtKey::Decode(const unsigned char code[VEP32_EXTKEY_SIZE])
{
    nDepth = code[0];
    std::memcpy(vchFingerprint, code + 1, 4);
    nChild = ReadBE32(code + 5);
    std::memcpy(chaincode.begin(), code + 9, 32);
    // An out-of-range secret leaves key invalid, as does the check below; that is the only sign of
    // bad input.
    key.SetSecret(std::span<const unsigned char>{code + 42, 32}, true);
    // A master key has no parent and no index, and the key byte is preceded by a zero.
    if ((nDepth == 0 && (nChild != 0 || ReadLE32(vchFingerprint) != 0)) || code[41] != 0) key = CKey();
}

KeyPair::KeyPair(const CKey& key, const uint256* merkle_root)
{
    // The byte buffer is reinterpreted as a secp256k1_keypair, so the sizes must agree.
    static_assert(std::tuple_size<KeyType>() == sizeof(secp256k1_keypair));
    m_keypair = make_secure_unique<KeyType>();
    auto* keypair = reinterpret_cast<secp256k1_keypair*>(m_keypair->data());
    bool success = key.IsValid() && secp256k1_keypair_create(SignContext(), keypair, UCharCast(key.data()));
    if (success && merkle_root) {
        secp256k1_xonly_pubkey pubkey;
        unsigned char pubkey_bytes[32];
        // The tweak is computed from the untweaked x-only key, which must be read before the pair
        // changes.
        int ret = secp256k1_keypair_xonly_pub(SignContext(), &pubkey, nullptr, keypair);
        Assert(ret);
        ret = secp256k1_xonly_pubkey_serialize(SignContext(), pubkey_bytes, &pubkey);
        Assert(ret);
        // All zero stands for "no script tree": the key-path-only tweak.
        const uint256 tweak = XOnlyPubKey(pubkey_bytes).ComputeTapTweakHash(merkle_root->IsNull() ? nullptr : merkle_root);
        // Changes secret and public key together, in place, so signing and GetXOnlyPubKey both
        // work with the tweaked key afterwards.
        success = secp256k1_keypair_xonly_tweak_add(secp256k1_context_static, keypair, tweak.data());
    }
    // An empty m_keypair marks failure: SignSchnorr then returns false and GetXOnlyPubKey aborts.
    if (!success) m_keypair.reset();
}

bool KeyPair::SignSchnorr(const uint256& hash, std::span<unsigned char> sig, const uint256& aux) const
{
    Assert(sig.size() == 64);
    if (!m_keypair) return false;
    const auto* keypair = reinterpret_cast<const secp256k1_keypair*>(m_keypair->data());
    bool ret = secp256k1_schnorrsig_sign32(SignContext(), sig.data(), hash.data(), keypair, aux.data());
    if (ret) {
        // A signature that does not verify must never leave this function.
        secp256k1_xonly_pubkey pubkey_verify;
        // The key comes from the pair itself, so a tweaked pair is checked against its tweaked
        // key.
        ret = secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey_verify, nullptr, keypair);
        ret = ret && secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(), hash.begin(), 32, &pubkey_verify);
    }
    // Wiping leaves no unverified signature in the caller's buffer.
    if (!ret) CleanseMemory(sig.data(), sig.size());
    return ret;
}

XOnlyPubKey KeyPair::GetXOnlyPubKey() const
{
    Assert(m_keypair);
    const auto* keypair = reinterpret_cast<const secp256k1_keypair*>(m_keypair->data());
    secp256k1_xonly_pubkey pubkey;
    unsigned char pubkey_bytes[32];
    int ret = secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey, nullptr, keypair);
    Assert(ret);
    ret = secp256k1_xonly_pubkey_serialize(secp256k1_context_static, pubkey_bytes, &pubkey);
    Assert(ret);
    return XOnlyPubKey{pubkey_bytes};
}

bool KeySanityCheck()
{
    // Needs ECC_Start to have run; one pass covers key generation, public key derivation, signing
    // and verification.
    const CKey key = GenerateRandomKey();
    const CPubKey pubkey = key.GetPubKey();
    return key.VerifyPubKey(pubkey);
}

void ECC_Start()
{
    // A second start without a stop in between aborts here, before it could replace a context in
    // use.
    Assert(secp256k1_context_sign == nullptr);
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    Assert(ctx != nullptr);
    {
        // Blinding the context's precomputation guards against side channels.
        auto vseed = make_secure_unique<std::array<unsigned char, 32>>();
        GetRandomBytes(*vseed);
        const bool ret = secp256k1_context_randomize(ctx, vseed->data());
        Assert(ret);
    }
    // Set last, so the pointer never names a context that is not yet blinded. It has no lock, so
    // start must come before other threads use keys, and stop after they finish.
    secp256k1_context_sign = ctx;
}

void ECC_Stop()
{
    secp256k1_context* ctx = secp256k1_context_sign;
    // Cleared before the destruction, so a later use of a secret meets the assertion in
    // SignContext. Without a prior start the call has no effect.
    secp256k1_context_sign = nullptr;
    if (ctx) secp256k1_context_destroy(ctx);
}

// The guard must outlive every use of a secret, and two cannot exist at once, as the second start
// aborts.
SigningContextGuard::SigningContextGuard() { ECC_Start(); }
SigningContextGuard::~SigningContextGuard() { ECC_Stop(); }
