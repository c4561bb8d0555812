#include <pubkey.h>
#include <pubkey_tweak.h>

#include <crypto/common.h>
#include <hash.h>

#include <secp256k1.h>
#include <secp256k1_ellswift.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <util/check.h>
#include <cstring>
#include <limits>
#include <memory>

namespace {

/** The library checks its own hash routine before anything else of ours touches it. */
HashWriter MakeTapTweakHasher()
{
    secp256k1_selftest();
    return TaggedHash("TapTweak");
}

} // namespace

/** Pre-tagged writer for taproot tweaks; each tweak continues from a copy. */
const HashWriter TAPTWEAK_HASHER{MakeTapTweakHasher()};

namespace {

/**
 * A context that can multiply the generator, which the static context cannot. It serves public
 * tweaks only (child derivation, taproot output keys), so it needs no blinding; created once and
 * read-only afterwards, it is safe to share between threads.
 */
const secp256k1_context* GeneratorContext()
{
    struct Destroy {
        void operator()(secp256k1_context* ctx) const { secp256k1_context_destroy(ctx); }
    };
    static const std::unique_ptr<secp256k1_context, Destroy> ctx{secp256k1_context_create(SECP256K1_CONTEXT_NONE)};
    return ctx.get();
}

/**
 * point + tweak*G, as secp256k1_ec_pubkey_tweak_add computes it, but through the generator's
 * precomputed multiplication and one point addition: about a fifth cheaper than the double
 * multiplication the tweak call performs. A zero tweak, a tweak of the group order or above and an
 * infinite sum all take the general call, so every result, failures included, is the same.
 */
bool TweakAddFast(secp256k1_pubkey& point, const unsigned char tweak[32])
{
    const secp256k1_context* ctx = GeneratorContext();
    secp256k1_pubkey tweak_point;
    if (ctx != nullptr && secp256k1_ec_pubkey_create(ctx, &tweak_point, tweak)) {
        const secp256k1_pubkey* terms[2] = {&point, &tweak_point};
        secp256k1_pubkey sum;
        if (secp256k1_ec_pubkey_combine(secp256k1_context_static, &sum, terms, 2)) {
            point = sum;
            return true;
        }
    }
    return secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &point, tweak);
}

/**
 * Reads one DER integer element (tag 0x02, then a short or long-form length) at pos of a lax signature.
 * On success sets the value's position and length and moves pos past the value; false when the
 * element is missing, truncated or its length does not fit.
 */
bool ReadLaxDerInteger(const unsigned char* in, size_t inputlen, size_t& pos, size_t& value_pos, size_t& value_len)
{
    if (pos == inputlen || in[pos] != 0x02) return false;
    pos++;
    if (pos == inputlen) return false;
    size_t lenbyte = in[pos++];
    if (lenbyte & 0x80) {
        lenbyte -= 0x80;
        if (lenbyte > inputlen - pos) return false;
        while (lenbyte > 0 && in[pos] == 0) {
            pos++;
            lenbyte--;
        }
        if (lenbyte >= 4) return false;
        value_len = 0;
        while (lenbyte > 0) {
            value_len = (value_len << 8) + in[pos];
            pos++;
            lenbyte--;
        }
    } else {
        value_len = lenbyte;
    }
    if (value_len > inputlen - pos) return false;
    value_pos = pos;
    pos += value_len;
    return true;
}

/** Copies an integer right-aligned into its 32 bytes of out, leading zeros dropped; false when it is too long. */
bool CopyRightAligned(const unsigned char* in, size_t value_pos, size_t value_len, unsigned char* out)
{
    while (value_len > 0 && in[value_pos] == 0) {
        value_len--;
        value_pos++;
    }
    if (value_len > 32) return false;
    if (value_len > 0) std::memcpy(out + 32 - value_len, in + value_pos, value_len);
    return true;
}

} // namespace

bool ParseLaxDerSignature(std::span<const unsigned char> input, secp256k1_ecdsa_signature* sig)
{
    const unsigned char* const in = input.data();
    const size_t inputlen = input.size();
    size_t rpos, rlen, spos, slen;
    size_t pos = 0;
    unsigned char tmpsig[64] = {0};

    // A zero signature never verifies; it is the result whenever a value does not fit.
    secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, tmpsig);

    // Sequence tag.
    if (pos == inputlen || in[pos] != 0x30) return false;
    pos++;

    // Sequence length: read for its size only.
    if (pos == inputlen) return false;
    size_t lenbyte = in[pos++];
    if (lenbyte & 0x80) {
        lenbyte -= 0x80;
        if (lenbyte > inputlen - pos) return false;
        pos += lenbyte;
    }

    // R, then S; anything after S is ignored.
    if (!ReadLaxDerInteger(in, inputlen, pos, rpos, rlen)) return false;
    if (!ReadLaxDerInteger(in, inputlen, pos, spos, slen)) return false;

    bool overflow = !CopyRightAligned(in, rpos, rlen, tmpsig);
    overflow |= !CopyRightAligned(in, spos, slen, tmpsig + 32);
    if (!overflow) {
        overflow = !secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, tmpsig);
    }
    if (overflow) {
        std::memset(tmpsig, 0, 64);
        secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, tmpsig);
    }
    return true;
}

bool CPubKey::IsFullyValid() const
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    return secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, vch, size());
}

bool CPubKey::Verify(const uint256& hash, const std::vector<unsigned char>& vchSig) const
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, vch, size())) return false;
    if (!ParseLaxDerSignature(vchSig, &sig)) return false;
    // The library refuses a high S; old signatures may carry one.
    secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &sig, &sig);
    return secp256k1_ecdsa_verify(secp256k1_context_static, &sig, hash.begin(), &pubkey);
}

bool CPubKey::CheckLowS(const std::vector<unsigned char>& vchSig)
{
    secp256k1_ecdsa_signature sig;
    if (!ParseLaxDerSignature(vchSig, &sig)) return false;
    return !secp256k1_ecdsa_signature_normalize(secp256k1_context_static, nullptr, &sig);
}

bool CPubKey::RecoverCompact(const uint256& hash, const std::vector<unsigned char>& vchSig)
{
    if (vchSig.size() != COMPACT_SIGNATURE_SIZE) return false;
    const int header = vchSig[0];
    const int recid = (header - 27) & 3;
    const bool fComp = ((header - 27) & 4) != 0;
    secp256k1_pubkey pubkey;
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(secp256k1_context_static, &sig, &vchSig[1], recid)) return false;
    if (!secp256k1_ecdsa_recover(secp256k1_context_static, &pubkey, &sig, hash.begin())) return false;
    unsigned char pub[SIZE];
    size_t publen = SIZE;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &publen, &pubkey, fComp ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    Set(pub, pub + publen);
    return true;
}

bool CPubKey::Decompress()
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, vch, size())) return false;
    unsigned char pub[SIZE];
    size_t publen = SIZE;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &publen, &pubkey, SECP256K1_EC_UNCOMPRESSED);
    Set(pub, pub + publen);
    return true;
}

bool CPubKey::Derive(CPubKey& pubkeyChild, ChainCode& ccChild, unsigned int nChild, const ChainCode& cc) const
{
    Assert(IsValid());
    Assert((nChild >> 31) == 0);
    Assert(size() == COMPRESSED_SIZE);
    unsigned char out[64];
    ChildKeyHash(cc, nChild, *begin(), begin() + 1, out);
    std::memcpy(ccChild.begin(), out + 32, 32);
    const std::optional<CPubKey> child = AddTweakTimesGenerator(*this, std::span<const unsigned char, 32>{out, 32});
    if (!child) return false;
    pubkeyChild = *child;
    return true;
}

std::optional<CPubKey> AddTweakTimesGenerator(const CPubKey& key, std::span<const unsigned char, 32> tweak)
{
    secp256k1_pubkey point;
    if (!key.IsValid() || !secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, key.data(), key.size())) return std::nullopt;
    if (!TweakAddFast(point, tweak.data())) return std::nullopt;
    unsigned char pub[CPubKey::COMPRESSED_SIZE];
    size_t publen = CPubKey::COMPRESSED_SIZE;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &publen, &point, SECP256K1_EC_COMPRESSED);
    return CPubKey{std::span<const unsigned char>{pub, publen}};
}

bool XOnlyPubKey::IsFullyValid() const
{
    secp256k1_xonly_pubkey pubkey;
    return secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pubkey, m_keydata.data());
}

bool XOnlyPubKey::VerifySchnorr(const uint256& msg, std::span<const unsigned char> sigbytes) const
{
    Assert(sigbytes.size() == 64);
    secp256k1_xonly_pubkey pubkey;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pubkey, m_keydata.data())) return false;
    return secp256k1_schnorrsig_verify(secp256k1_context_static, sigbytes.data(), msg.begin(), 32, &pubkey);
}

uint256 XOnlyPubKey::ComputeTapTweakHash(const uint256* merkle_root) const
{
    HashWriter writer{TAPTWEAK_HASHER};
    writer.write(std::as_bytes(std::span<const unsigned char>{m_keydata.begin(), m_keydata.end()}));
    if (merkle_root != nullptr) writer.write(std::as_bytes(std::span<const unsigned char>{merkle_root->begin(), merkle_root->end()}));
    return writer.GetSHA256();
}

bool XOnlyPubKey::CheckTapTweak(const XOnlyPubKey& internal, const uint256& merkle_root, bool parity) const
{
    secp256k1_xonly_pubkey internal_key;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &internal_key, internal.data())) return false;
    const uint256 tweak = internal.ComputeTapTweakHash(&merkle_root);
    return secp256k1_xonly_pubkey_tweak_add_check(secp256k1_context_static, m_keydata.begin(), parity, &internal_key, tweak.begin());
}

std::optional<std::pair<XOnlyPubKey, bool>> XOnlyPubKey::CreateTapTweak(const uint256* merkle_root) const
{
    // The x-only key stands for its even point, which parsing the 0x02 form yields (and checks); the
    // compressed sum then holds the output key's x coordinate and, in its first byte, its parity.
    const uint256 tweak = ComputeTapTweakHash(merkle_root);
    const std::optional<CPubKey> tweaked = AddTweakTimesGenerator(EvenCompressedPubKey(), std::span<const unsigned char, 32>{tweak.data(), 32});
    if (!tweaked) return std::nullopt;
    return std::pair{XOnlyPubKey{*tweaked}, (*tweaked)[0] == SECP256K1_TAG_PUBKEY_ODD};
}

std::vector<CKeyID> XOnlyPubKey::CandidateKeyIds() const
{
    unsigned char b[33] = {0x02};
    std::copy(m_keydata.begin(), m_keydata.end(), b + 1);
    CPubKey fullpubkey;
    fullpubkey.Set(b, b + 33);
    std::vector<CKeyID> out;
    out.push_back(fullpubkey.GetID());
    b[0] = 0x03;
    fullpubkey.Set(b, b + 33);
    out.push_back(fullpubkey.GetID());
    return out;
}

CPubKey XOnlyPubKey::EvenCompressedPubKey() const
{
    unsigned char full_key[CPubKey::COMPRESSED_SIZE] = {0x02};
    std::copy(begin(), end(), full_key + 1);
    return CPubKey{full_key};
}

EllSwiftPubKey::EllSwiftPubKey(std::span<const std::byte> ellswift) noexcept
{
    Assert(ellswift.size() == SIZE);
    std::copy(ellswift.begin(), ellswift.end(), m_pubkey.begin());
}

CPubKey EllSwiftPubKey::Decode() const
{
    secp256k1_pubkey pubkey;
    secp256k1_ellswift_decode(secp256k1_context_static, &pubkey, reinterpret_cast<const unsigned char*>(m_pubkey.data()));
    size_t sz = CPubKey::COMPRESSED_SIZE;
    std::array<unsigned char, CPubKey::COMPRESSED_SIZE> vch_bytes;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, vch_bytes.data(), &sz, &pubkey, SECP256K1_EC_COMPRESSED);
    Assert(sz == vch_bytes.size());
    return CPubKey{vch_bytes};
}

void CExtPubKey::Encode(unsigned char code[VEP32_EXTKEY_SIZE]) const
{
    code[0] = nDepth;
    std::memcpy(code + 1, vchFingerprint, 4);
    WriteBE32(code + 5, nChild);
    std::memcpy(code + 9, chaincode.begin(), 32);
    Assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
    std::memcpy(code + 41, pubkey.begin(), CPubKey::COMPRESSED_SIZE);
}

void CExtPubKey::Decode(const unsigned char code[VEP32_EXTKEY_SIZE])
{
    nDepth = code[0];
    std::memcpy(vchFingerprint, code + 1, 4);
    nChild = ReadBE32(code + 5);
    std::memcpy(chaincode.begin(), code + 9, 32);
    pubkey.Set(code + 41, code + VEP32_EXTKEY_SIZE);
    // A master key has no parent and no index; a record saying otherwise is not a key.
    if ((nDepth == 0 && (nChild != 0 || ReadLE32(vchFingerprint) != 0)) || !pubkey.IsFullyValid()) pubkey = CPubKey();
}

void CExtPubKey::EncodeWithVersion(unsigned char code[VEP32_EXTKEY_WITH_VERSION_SIZE]) const
{
    std::memcpy(code, version, 4);
    Encode(&code[4]);
}

void CExtPubKey::DecodeWithVersion(const unsigned char code[VEP32_EXTKEY_WITH_VERSION_SIZE])
{
    std::memcpy(version, code, 4);
    Decode(&code[4]);
}

bool CExtPubKey::Derive(CExtPubKey& out, unsigned int _nChild) const
{
    if (nDepth == std::numeric_limits<unsigned char>::max()) return false;
    out.nDepth = nDepth + 1;
    const CKeyID id = pubkey.GetID();
    std::memcpy(out.vchFingerprint, id.begin(), 4);
    out.nChild = _nChild;
    return pubkey.Derive(out.pubkey, out.chaincode, _nChild, chaincode);
}
