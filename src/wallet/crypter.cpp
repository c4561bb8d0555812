// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/crypter.h>

#include <crypto/aes.h>
#include <crypto/cleanse.h>
#include <crypto/sha512.h>
#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <uint256.h>

#include <algorithm>
#include <climits>

namespace wallet {

// Turns a passphrase or a ready master key into an AES-256-CBC key and IV, and encrypts or
// decrypts wallet secrets with them. A Crypter must be keyed first, by KeyFromPassphrase through
// this derivation or by SetKey; until then Encrypt and Decrypt return false. The free functions
// below build a short-lived Crypter per call, keyed by the master key and an IV cut from a 256-bit
// value. DecryptPrivateKey sits on top, taking that value from the public key's hash and checking
// the result against the public key.
int Crypter::DeriveKeyAndIv(std::span<const unsigned char> salt, const SecureString& passphrase, int rounds,
                            unsigned char* key, unsigned char* iv)
{
    if (key == nullptr || iv == nullptr || rounds < 1) return 0;
    // The digest is a secret: kept in locked memory, wiped when it goes.
    CKeyingMaterial digest(CSHA512::OUTPUT_SIZE);
    CSHA512 hasher;
    hasher.Write(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size());
    hasher.Write(salt.data(), salt.size());
    hasher.Finalize(digest.data());
    // Starts at 1 because the hash of passphrase and salt is the first round: rounds = 3 runs this
    // loop twice.
    for (int i = 1; i < rounds; ++i) {
        hasher.Reset().Write(digest.data(), digest.size());
        hasher.Finalize(digest.data());
    }
    std::copy_n(digest.begin(), WALLET_CRYPTO_KEY_SIZE, key);
    // Key and IV use 32 + 16 = 48 of the digest's 64 bytes; the last 16 are left unused.
    std::copy_n(digest.begin() + WALLET_CRYPTO_KEY_SIZE, WALLET_CRYPTO_IV_SIZE, iv);
    return static_cast<int>(WALLET_CRYPTO_KEY_SIZE);
}

bool Crypter::KeyFromPassphrase(const SecureString& passphrase, std::span<const unsigned char> salt, unsigned int rounds,
                                unsigned int derivation_method)
{
    if (rounds < 1 || salt.size() != WALLET_CRYPTO_SALT_SIZE) return false;
    // A count beyond what the derivation takes cannot come from a record this wallet wrote.
    if (derivation_method == 0 && rounds <= static_cast<unsigned int>(INT_MAX) &&
        DeriveKeyAndIv(salt, passphrase, static_cast<int>(rounds), m_key.data(), m_iv.data()) ==
            static_cast<int>(WALLET_CRYPTO_KEY_SIZE)) {
        m_key_set = true;
        return true;
    }
    // Also reached when rounds exceeds INT_MAX; the range test stands before the cast, so the
    // derivation never sees a negative count. Both buffers keep their sizes, ready for another
    // keying.
    CleanseMemory(m_key.data(), m_key.size());
    CleanseMemory(m_iv.data(), m_iv.size());
    return false;
}

bool Crypter::SetKey(const CKeyingMaterial& new_key, std::span<const unsigned char> new_iv)
{
    // Both sizes are checked before either copy, so a refusal leaves the earlier key and IV intact
    // and the copies cannot overrun the fixed-size buffers.
    if (new_key.size() != WALLET_CRYPTO_KEY_SIZE || new_iv.size() != WALLET_CRYPTO_IV_SIZE) return false;
    std::copy(new_key.begin(), new_key.end(), m_key.begin());
    std::copy(new_iv.begin(), new_iv.end(), m_iv.begin());
    m_key_set = true;
    return true;
}

bool Crypter::Encrypt(const CKeyingMaterial& plaintext, std::vector<unsigned char>& ciphertext) const
{
    if (!m_key_set) return false;
    // Padding adds 1 to 16 bytes, so one extra block is enough. A 32-byte secret fills all 48
    // bytes; 20 bytes get a 36-byte buffer, of which 32 are used and the rest trimmed below.
    ciphertext.resize(plaintext.size() + AES_BLOCKSIZE);
    const AES256CBCEncryptor enc{m_key.data(), m_iv.data(), /*padIn=*/true};
    const int len{enc.Encrypt(plaintext.data(), static_cast<int>(plaintext.size()), ciphertext.data())};
    if (len < 0 || static_cast<size_t>(len) < plaintext.size()) return false;
    ciphertext.resize(static_cast<size_t>(len));
    return true;
}

bool Crypter::Decrypt(std::span<const unsigned char> ciphertext, CKeyingMaterial& plaintext) const
{
    if (!m_key_set) return false;
    // Decrypted straight into locked memory: the cipher leaves every block there, even on failure.
    plaintext.resize(ciphertext.size());
    const AES256CBCDecryptor dec{m_key.data(), m_iv.data(), /*padIn=*/true};
    const int len{dec.Decrypt(ciphertext.data(), static_cast<int>(ciphertext.size()), plaintext.data())};
    if (len <= 0) return false;
    plaintext.resize(static_cast<size_t>(len));
    return true;
}

namespace {

/** A crypter keyed by the master key, with the first 16 bytes of iv_source as IV. */
bool KeyWithMaster(Crypter& crypter, const CKeyingMaterial& master_key, const uint256& iv_source)
{
    return crypter.SetKey(master_key, std::span<const unsigned char>{iv_source.data(), WALLET_CRYPTO_IV_SIZE});
}

} // namespace

bool EncryptWithMasterKey(const CKeyingMaterial& master_key, const CKeyingMaterial& plaintext,
                          const uint256& iv_source, std::vector<unsigned char>& ciphertext)
{
    Crypter crypter;
    // With a master key of the wrong size the second call is skipped and ciphertext stays
    // untouched.
    return KeyWithMaster(crypter, master_key, iv_source) && crypter.Encrypt(plaintext, ciphertext);
}

bool DecryptWithMasterKey(const CKeyingMaterial& master_key, std::span<const unsigned char> ciphertext,
                          const uint256& iv_source, CKeyingMaterial& plaintext)
{
    Crypter crypter;
    return KeyWithMaster(crypter, master_key, iv_source) && crypter.Decrypt(ciphertext, plaintext);
}

bool DecryptPrivateKey(const CKeyingMaterial& master_key, std::span<const unsigned char> crypted_secret,
                       const CPubKey& pubkey, CKey& key)
{
    // The secret lives only in this locked buffer, which wipes itself on every return.
    CKeyingMaterial secret;
    // Encryption must have used this same hash as iv_source. It covers the serialized bytes, so
    // the compressed and uncompressed forms of one key give different IVs.
    const uint256 iv_source{Hash(std::span<const unsigned char>{pubkey.data(), pubkey.size()})};
    if (!DecryptWithMasterKey(master_key, crypted_secret, iv_source, secret)) return false;
    // Valid padding alone does not prove the length; a 48-byte ciphertext can also decrypt to
    // fewer than 32 bytes.
    if (secret.size() != 32) return false;
    key.SetSecret(secret, pubkey.IsCompressed());
    // A wrong master key can still yield valid padding by chance; this comparison catches it. The
    // secret has been handed to key by then, so callers must not use key on false.
    return key.VerifyPubKey(pubkey);
}

} // namespace wallet
