// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_CRYPTER_H
#define TARNWICK_WALLET_CRYPTER_H

#include <serialize.h>
#include <support/allocators/secure.h>

#include <cstdint>
#include <span>
#include <vector>

class CKey;
class CPubKey;
class uint256;

namespace wallet {

//! AES-256 key and CBC IV sizes, and the salt every master key record carries.
constexpr unsigned int WALLET_CRYPTO_KEY_SIZE{32};
constexpr unsigned int WALLET_CRYPTO_IV_SIZE{16};
constexpr unsigned int WALLET_CRYPTO_SALT_SIZE{8};

/**
 * A wallet master key as stored: the 32-byte master key encrypted under a key derived from the
 * passphrase with this record's salt, method and rounds. Method 0 (iterated SHA-512) is the only one.
 */
class CMasterKey
{
public:
    //! Rounds a new record starts with; the wallet sets its own count when it encrypts.
    static constexpr unsigned int DEFAULT_DERIVE_ITERATIONS{25000};

    std::vector<unsigned char> vchCryptedKey;
    std::vector<unsigned char> vchSalt;
    //! 0 = iterated SHA-512; any other value makes keying fail.
    unsigned int nDerivationMethod{0};
    unsigned int nDeriveIterations{DEFAULT_DERIVE_ITERATIONS};
    //! Unused further parameters, kept as read.
    std::vector<unsigned char> vchOtherDerivationParameters;

    SERIALIZE_METHODS(CMasterKey, obj)
    {
        READWRITE(obj.vchCryptedKey, obj.vchSalt, obj.nDerivationMethod, obj.nDeriveIterations,
                  obj.vchOtherDerivationParameters);
    }
};

/**
 * One keyed AES-256-CBC context with PKCS#7 padding. Key and IV live in locked memory and are wiped
 * when the crypter goes. Failures are reported only by results: nothing is logged or thrown.
 */
class Crypter
{
private:
    CKeyingMaterial m_key;
    CKeyingMaterial m_iv;
    bool m_key_set{false};

public:
    Crypter() : m_key(WALLET_CRYPTO_KEY_SIZE), m_iv(WALLET_CRYPTO_IV_SIZE) {}
    Crypter(const Crypter&) = delete;
    Crypter& operator=(const Crypter&) = delete;

    /**
     * SHA-512 of passphrase then salt, re-hashed rounds - 1 times; key = bytes 0-31 and IV = bytes
     * 32-47 of the last digest. 32 on success, 0 when rounds is 0 or an output is missing.
     */
    static int DeriveKeyAndIv(std::span<const unsigned char> salt, const SecureString& passphrase, int rounds,
                              unsigned char* key, unsigned char* iv);

    /** Keys from a passphrase. False for rounds 0 or a salt of other than 8 bytes (nothing changes),
     *  and for a method other than 0 (key and IV wiped). */
    bool KeyFromPassphrase(const SecureString& passphrase, std::span<const unsigned char> salt, unsigned int rounds,
                           unsigned int derivation_method);
    /** Keys directly; false unless the key has 32 bytes and the IV 16. */
    bool SetKey(const CKeyingMaterial& new_key, std::span<const unsigned char> new_iv);
    /** Encrypts with padding: a non-empty plaintext gives whole blocks, an empty one nothing. */
    bool Encrypt(const CKeyingMaterial& plaintext, std::vector<unsigned char>& ciphertext) const;
    /** Decrypts and checks the padding; false for a bad length or padding, or an empty plaintext.
     *  An unkeyed crypter leaves plaintext untouched. */
    bool Decrypt(std::span<const unsigned char> ciphertext, CKeyingMaterial& plaintext) const;

    bool IsKeySet() const { return m_key_set; }
};

/** Encrypts under the master key with the first 16 bytes of iv_source as IV; false for a master key of
 *  other than 32 bytes. */
bool EncryptWithMasterKey(const CKeyingMaterial& master_key, const CKeyingMaterial& plaintext,
                          const uint256& iv_source, std::vector<unsigned char>& ciphertext);
bool DecryptWithMasterKey(const CKeyingMaterial& master_key, std::span<const unsigned char> ciphertext,
                          const uint256& iv_source, CKeyingMaterial& plaintext);
/**
 * Decrypts a private key stored under the master key (its IV comes from the hash of the public key)
 * and checks that it belongs to the public key. The decrypted secret is wiped on every path.
 */
bool DecryptPrivateKey(const CKeyingMaterial& master_key, std::span<const unsigned char> crypted_secret,
                       const CPubKey& pubkey, CKey& key);

} // namespace wallet

#endif // TARNWICK_WALLET_CRYPTER_H
