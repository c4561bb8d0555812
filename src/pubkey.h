#ifndef TARNWICK_PUBKEY_H
#define TARNWICK_PUBKEY_H

#include <hash.h>
#include <uint256.h>

#include <secp256k1.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

/** The key id of a public key: HASH160 of its encoding. */
class CKeyID : public uint160
{
public:
    CKeyID() : uint160() {}
    explicit CKeyID(const uint160& in) : uint160(in) {}
};

/** Number of bytes of an encoded extended key (public or private) without its version. */
constexpr unsigned int VEP32_EXTKEY_SIZE = 74;
/** The same with the 4 version bytes in front. */
constexpr unsigned int VEP32_EXTKEY_WITH_VERSION_SIZE = 78;

/**
 * Loosely parse a DER ECDSA signature into the library's signature object. Accepts the many
 * encodings that old signatures used; values that do not fit give the all-zero signature, which
 * never verifies. Returns false only when the framing itself cannot be read.
 */
bool ParseLaxDerSignature(std::span<const unsigned char> input, secp256k1_ecdsa_signature* sig);

/** An encoded secp256k1 point: 33 bytes compressed, 65 bytes uncompressed or hybrid. */
class CPubKey
{
public:
    static constexpr unsigned int SIZE = 65;
    static constexpr unsigned int COMPRESSED_SIZE = 33;
    static constexpr unsigned int SIGNATURE_SIZE = 72;
    static constexpr unsigned int COMPACT_SIGNATURE_SIZE = 65;

private:
    unsigned char vch[SIZE];

    static constexpr unsigned int GetLen(unsigned char chHeader)
    {
        if (chHeader == 2 || chHeader == 3) return COMPRESSED_SIZE;
        if (chHeader == 4 || chHeader == 6 || chHeader == 7) return SIZE;
        return 0;
    }

    void Invalidate() { vch[0] = 0xFF; }

public:
    static bool ValidSize(std::span<const unsigned char> v)
    {
        return !v.empty() && GetLen(v[0]) == v.size();
    }

    CPubKey() { std::memset(vch, 0, SIZE); Invalidate(); }
    explicit CPubKey(std::span<const unsigned char> v) { std::memset(vch, 0, SIZE); Set(v.begin(), v.end()); }

    /** Copies the bytes when their count matches the size their first byte implies; else invalid. */
    template <typename It>
    void Set(It pbegin, It pend)
    {
        const auto len = static_cast<size_t>(pend - pbegin);
        const unsigned int want = len > 0 ? GetLen(static_cast<unsigned char>(*pbegin)) : 0;
        if (want != 0 && want == len) {
            std::copy(pbegin, pend, vch);
        } else {
            Invalidate();
        }
    }

    unsigned int size() const { return GetLen(vch[0]); }
    const unsigned char* data() const { return vch; }
    const unsigned char* begin() const { return vch; }
    const unsigned char* end() const { return vch + size(); }
    const unsigned char& operator[](unsigned int pos) const { return vch[pos]; }

    friend bool operator==(const CPubKey& a, const CPubKey& b)
    {
        return a.vch[0] == b.vch[0] && std::memcmp(a.vch, b.vch, a.size()) == 0;
    }
    friend bool operator<(const CPubKey& a, const CPubKey& b)
    {
        return a.vch[0] < b.vch[0] || (a.vch[0] == b.vch[0] && std::memcmp(a.vch, b.vch, a.size()) < 0);
    }
    friend bool operator>(const CPubKey& a, const CPubKey& b) { return b < a; }

    /** HASH160 of the encoding. */
    CKeyID GetID() const { return CKeyID(Hash160(std::span<const unsigned char>{vch, size()})); }

    /** Looks only at the first byte. */
    bool IsValid() const { return size() > 0; }
    /** Also parses the point. */
    bool IsFullyValid() const;
    bool IsCompressed() const { return size() == COMPRESSED_SIZE; }

    /** ECDSA verification of a loosely encoded DER signature; a high S is normalised first. */
    bool Verify(const uint256& hash, const std::vector<unsigned char>& vchSig) const;
    /** True when the loosely parsed signature already has a low S. */
    static bool CheckLowS(const std::vector<unsigned char>& vchSig);
    /** Replaces this key by the one recovered from a 65-byte compact signature. */
    bool RecoverCompact(const uint256& hash, const std::vector<unsigned char>& vchSig);
    /** Turns this key into its 65-byte form. */
    bool Decompress();
    /** Public (non-hardened) child derivation. */
    bool Derive(CPubKey& pubkeyChild, ChainCode& ccChild, unsigned int nChild, const ChainCode& cc) const;
};

/** The 32-byte x coordinate of a point with even y, as used by Schnorr signatures and taproot. */
class XOnlyPubKey
{
private:
    uint256 m_keydata;

public:
    static constexpr size_t SIZE = 32;

    XOnlyPubKey() = default;
    XOnlyPubKey(const XOnlyPubKey&) = default;
    XOnlyPubKey& operator=(const XOnlyPubKey&) = default;
    explicit XOnlyPubKey(std::span<const unsigned char> bytes) : m_keydata(bytes) {}
    /** Drops the first byte of a compressed or uncompressed key. */
    explicit XOnlyPubKey(const CPubKey& pubkey) : XOnlyPubKey(std::span<const unsigned char>{pubkey.begin() + 1, pubkey.begin() + 33}) {}

    bool IsNull() const { return m_keydata.IsNull(); }
    bool IsFullyValid() const;

    /** Schnorr verification of a 64-byte signature over a 32-byte message. */
    bool VerifySchnorr(const uint256& msg, std::span<const unsigned char> sigbytes) const;

    /** The taproot tweak hash of this key, with the merkle root when one is given. */
    uint256 ComputeTapTweakHash(const uint256* merkle_root) const;
    /** Whether this key is the internal key tweaked by the root (always hashed) with the given parity. */
    bool CheckTapTweak(const XOnlyPubKey& internal, const uint256& merkle_root, bool parity) const;
    /** The tweaked key and its parity; a null root makes the key-path-only tweak. */
    std::optional<std::pair<XOnlyPubKey, bool>> CreateTapTweak(const uint256* merkle_root) const;

    /** The two key ids this x-only key may stand for: 0x02- then 0x03-prefixed. */
    std::vector<CKeyID> CandidateKeyIds() const;
    /** 0x02 followed by the 32 bytes. */
    CPubKey EvenCompressedPubKey() const;

    const unsigned char& operator[](int pos) const { return *(m_keydata.begin() + pos); }
    static constexpr size_t size() { return SIZE; }
    const unsigned char* data() const { return m_keydata.begin(); }
    const unsigned char* begin() const { return m_keydata.begin(); }
    const unsigned char* end() const { return m_keydata.end(); }
    unsigned char* data() { return m_keydata.begin(); }
    unsigned char* begin() { return m_keydata.begin(); }
    unsigned char* end() { return m_keydata.end(); }
    friend bool operator==(const XOnlyPubKey& a, const XOnlyPubKey& b) { return a.m_keydata == b.m_keydata; }
    friend bool operator<(const XOnlyPubKey& a, const XOnlyPubKey& b) { return a.m_keydata < b.m_keydata; }
};

/** A 64-byte ElligatorSwift encoding of a public key; every 64-byte string decodes to a point. */
struct EllSwiftPubKey
{
private:
    std::array<std::byte, 64> m_pubkey;

public:
    static constexpr size_t SIZE = 64;

    EllSwiftPubKey() noexcept = default;
    /** The span must be exactly 64 bytes. */
    explicit EllSwiftPubKey(std::span<const std::byte> ellswift) noexcept;

    /** The encoded point, compressed. */
    CPubKey Decode() const;

    const std::byte* data() const { return m_pubkey.data(); }
    static constexpr size_t size() { return SIZE; }
    auto begin() const { return m_pubkey.cbegin(); }
    auto end() const { return m_pubkey.cend(); }

    friend bool operator==(const EllSwiftPubKey& a, const EllSwiftPubKey& b) { return a.m_pubkey == b.m_pubkey; }
};

/** An extended public key: a public key with its chain code and place in the derivation tree. */
struct CExtPubKey {
    unsigned char version[4]{};
    unsigned char nDepth{0};
    unsigned char vchFingerprint[4]{};
    unsigned int nChild{0};
    ChainCode chaincode;
    CPubKey pubkey;

    friend bool operator==(const CExtPubKey& a, const CExtPubKey& b)
    {
        return a.nDepth == b.nDepth && std::memcmp(a.vchFingerprint, b.vchFingerprint, sizeof(a.vchFingerprint)) == 0 &&
               a.nChild == b.nChild && a.chaincode == b.chaincode && a.pubkey == b.pubkey;
    }
    /** Set order: by public key, then chain code; version, depth, fingerprint and child number take no part. */
    friend bool operator<(const CExtPubKey& a, const CExtPubKey& b)
    {
        if (a.pubkey < b.pubkey) return true;
        if (b.pubkey < a.pubkey) return false;
        return a.chaincode < b.chaincode;
    }

    /** 74 bytes; the key must be compressed. */
    void Encode(unsigned char code[VEP32_EXTKEY_SIZE]) const;
    /** Reads 74 bytes; contradictory fields or a bad point leave an invalid key. */
    void Decode(const unsigned char code[VEP32_EXTKEY_SIZE]);
    void EncodeWithVersion(unsigned char code[VEP32_EXTKEY_WITH_VERSION_SIZE]) const;
    void DecodeWithVersion(const unsigned char code[VEP32_EXTKEY_WITH_VERSION_SIZE]);
    /** Non-hardened child; false at depth 255 or when the tweak fails. */
    [[nodiscard]] bool Derive(CExtPubKey& out, unsigned int nChild) const;
};

#endif // TARNWICK_PUBKEY_H
