#ifndef TARNWICK_KEY_H
#define TARNWICK_KEY_H

#include <pubkey.h>
#include <support/allocators/secure.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

/** A DER-encoded private key (with curve parameters and public key), kept in locked memory. */
using CPrivKey = std::vector<unsigned char, secure_allocator<unsigned char>>;

/** The 32-byte shared secret of the encrypted peer transport. */
using ECDHSecret = std::array<std::byte, 32>;

/** Deleter that wipes an object in locked memory and hands it back to the pool. */
template <typename T>
struct SecureObjectDeleter {
    void operator()(T* p) const noexcept
    {
        if (p == nullptr) return;
        p->~T();
        secure_allocator<T>().deallocate(p, 1);
    }
};

template <typename T>
using secure_unique_ptr = std::unique_ptr<T, SecureObjectDeleter<T>>;

/** An object of trivially constructed type T in locked memory. */
template <typename T, typename... Args>
secure_unique_ptr<T> make_secure_unique(Args&&... args)
{
    T* p = secure_allocator<T>().allocate(1);
    try {
        new (p) T(std::forward<Args>(args)...);
    } catch (...) {
        secure_allocator<T>().deallocate(p, 1);
        throw;
    }
    return secure_unique_ptr<T>(p);
}

class KeyPair;

/** A secp256k1 private key. The secret lives in locked memory and is wiped when released. */
class CKey
{
public:
    /** DER form of an uncompressed key. */
    static constexpr unsigned int SIZE = 279;
    /** DER form of a compressed key. */
    static constexpr unsigned int COMPRESSED_SIZE = 214;
    static_assert(SIZE >= COMPRESSED_SIZE, "COMPRESSED_SIZE is larger than SIZE");

private:
    using KeyType = std::array<unsigned char, 32>;

    bool fCompressed{false};
    /** Null when the key is invalid; otherwise always a valid secret. */
    secure_unique_ptr<KeyType> keydata;

    void MakeKeyData()
    {
        if (!keydata) keydata = make_secure_unique<KeyType>();
    }
    void ClearKeyData() { keydata.reset(); }

public:
    CKey() noexcept = default;
    CKey(CKey&&) noexcept = default;
    CKey& operator=(CKey&&) noexcept = default;

    CKey& operator=(const CKey& other)
    {
        if (this != &other) {
            if (other.keydata) {
                MakeKeyData();
                *keydata = *other.keydata;
            } else {
                ClearKeyData();
            }
            fCompressed = other.fCompressed;
        }
        return *this;
    }
    CKey(const CKey& other) { *this = other; }

    friend bool operator==(const CKey& a, const CKey& b)
    {
        return a.fCompressed == b.fCompressed && a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin());
    }

    /** Whether 32 bytes are a usable secret: non-zero and below the group order. */
    static bool IsValidSecret(std::span<const unsigned char> secret);

    /** Takes the 32 bytes when they are a valid secret; otherwise the key becomes invalid. */
    void SetSecret(std::span<const unsigned char> secret, bool fCompressedIn);

    unsigned int size() const { return keydata ? keydata->size() : 0; }
    const std::byte* data() const { return keydata ? reinterpret_cast<const std::byte*>(keydata->data()) : nullptr; }
    const unsigned char* begin() const { return keydata ? keydata->data() : nullptr; }
    const unsigned char* end() const { return begin() + size(); }

    bool IsValid() const { return !!keydata; }
    bool IsCompressed() const { return fCompressed; }

    /** Replaces this key by a fresh random one from the strong random source. */
    void GenerateRandom(bool fCompressed);

    /** The DER form with curve parameters and public key; the key must be valid. */
    CPrivKey GetPrivKey() const;
    /** The public key, 33 or 65 bytes by the compressed flag; the key must be valid. */
    CPubKey GetPubKey() const;

    /** DER ECDSA signature. With grinding the signature is retried until R is low (70 bytes at most). */
    bool Sign(const uint256& hash, std::vector<unsigned char>& vchSig, bool grind = true, uint32_t test_case = 0) const;
    /** As Sign, also giving the public key the signature was verified against before it was returned. */
    bool Sign(const uint256& hash, std::vector<unsigned char>& vchSig, CPubKey& verified_with, bool grind = true,
              uint32_t test_case = 0) const;
    /**
     * As Sign giving verified_with, the signature verified against expected, a public key known to be
     * this key's (as one derived from it earlier), so that it need not be derived again. When the
     * signature does not verify against expected, the key's own public key is derived and checked as
     * Sign does, and verified_with is that one.
     */
    bool SignExpecting(const uint256& hash, std::vector<unsigned char>& vchSig, const CPubKey& expected, CPubKey& verified_with,
                       bool grind = true) const;
    /** 65-byte recoverable signature; the first byte is 27..30 (uncompressed) or 31..34 (compressed). */
    bool SignCompact(const uint256& hash, std::vector<unsigned char>& vchSig) const;

    /** Schnorr signature, tweaked by the merkle root when a pointer is given (all zero: no script tree). */
    bool SignSchnorr(const uint256& hash, std::span<unsigned char> sig, const uint256* merkle_root, const uint256& aux) const;

    /** Signs and verifies a random message: whether this key and the public key belong together. */
    bool VerifyPubKey(const CPubKey& vchPubKey) const;

    /** Loads a DER private key; with skip_check the public key is not compared. */
    bool LoadDer(const CPrivKey& privkey, const CPubKey& vchPubKey, bool fSkipCheck);

    /** Private child derivation; the key must be valid and compressed. */
    [[nodiscard]] bool Derive(CKey& keyChild, ChainCode& ccChild, unsigned int nChild, const ChainCode& cc) const;

    /** ElligatorSwift encoding of the public key with 32 bytes of caller entropy. */
    EllSwiftPubKey EllSwiftCreate(std::span<const std::byte> entropy) const;

    /** The shared secret of the encrypted peer transport; both sides compute the same bytes. */
    ECDHSecret ComputeVEP324ECDHSecret(const EllSwiftPubKey& their_ellswift, const EllSwiftPubKey& our_ellswift, bool initiating) const;

    /** The library keypair of this key, tweaked as SignSchnorr would. */
    KeyPair MakeKeyPair(const uint256* merkle_root) const;
};

/** A new random key. */
CKey GenerateRandomKey(bool compressed = true) noexcept;

/** An extended private key: a key with its chain code and place in the derivation tree. */
struct CExtKey {
    unsigned char nDepth{0};
    unsigned char vchFingerprint[4]{};
    unsigned int nChild{0};
    ChainCode chaincode;
    CKey key;

    friend bool operator==(const CExtKey& a, const CExtKey& b)
    {
        return a.nDepth == b.nDepth && std::memcmp(a.vchFingerprint, b.vchFingerprint, sizeof(a.vchFingerprint)) == 0 &&
               a.nChild == b.nChild && a.chaincode == b.chaincode && a.key == b.key;
    }

    /** 74 bytes; the key must be valid. */
    void Encode(unsigned char code[VEP32_EXTKEY_SIZE]) const;
    /** Reads 74 bytes; contradictory fields leave an invalid key. */
    void Decode(const unsigned char code[VEP32_EXTKEY_SIZE]);
    /** Child key; false at depth 255 or when the tweak leaves the group. */
    [[nodiscard]] bool Derive(CExtKey& out, unsigned int nChild) const;
    CExtPubKey ToExtPubKey() const;
    /** The master key of a seed. */
    void FromSeed(std::span<const std::byte> seed);
};

/** The library's keypair object, in locked memory, optionally carrying a taproot tweak. */
class KeyPair
{
public:
    KeyPair() noexcept = default;
    KeyPair(KeyPair&&) noexcept = default;
    KeyPair& operator=(KeyPair&&) noexcept = default;
    KeyPair(const KeyPair& other) = delete;
    KeyPair& operator=(const KeyPair& other) = delete;

    /** Empty when the key cannot form a keypair or the tweak fails. */
    KeyPair(const CKey& key, const uint256* merkle_root);

    /** Schnorr signature, verified before it is returned; the output is wiped on failure. */
    [[nodiscard]] bool SignSchnorr(const uint256& hash, std::span<unsigned char> sig, const uint256& aux) const;

    bool IsValid() const { return !!m_keypair; }

    /** The x-only public key (tweaked when the keypair is) that SignSchnorr verifies against; the keypair must be valid. */
    XOnlyPubKey GetXOnlyPubKey() const;

private:
    using KeyType = std::array<unsigned char, 96>;
    secure_unique_ptr<KeyType> m_keypair;
};

/** Creates and randomizes the process-wide signing context; there must be none yet. */
void ECC_Start();

/** Destroys the signing context; harmless when there is none. */
void ECC_Stop();

/** Whether the key routines work on this machine: a fresh key must sign and verify. */
bool KeySanityCheck();

/** Holds the signing context for its own lifetime. */
class SigningContextGuard
{
public:
    SigningContextGuard();
    ~SigningContextGuard();
    SigningContextGuard(const SigningContextGuard&) = delete;
    SigningContextGuard& operator=(const SigningContextGuard&) = delete;
};

#endif // TARNWICK_KEY_H
