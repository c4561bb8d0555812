/*
 * Implements a salted cache of successful signature checks and the checker that consults it. A
 * check is condensed into a 32-byte entry, looked up under a shared lock, verified by the base
 * class on a miss, and added under an exclusive lock if storing is on. Failures are not recorded.
 */
#include <script/sigcache.h>

#include <crypto/cleanse.h>
#include <logging.h>
#include <random.h>

#include <array>
#include <mutex>

SignatureCache::SignatureCache(size_t max_size_bytes)
{
    // Left uninitialised on purpose: GetRandomBytes fills it before the first read.
    std::array<unsigned char, 32> nonce;
    GetRandomBytes(nonce);
    // One full SHA-256 block per state, so every entry costs only its own data.
    std::array<unsigned char, 32> separator{};
    separator[0] = 'E';
    m_ecdsa_hasher.Write(nonce.data(), nonce.size()).Write(separator.data(), separator.size());
    separator[0] = 'S';
    m_schnorr_hasher.Write(nonce.data(), nonce.size()).Write(separator.data(), separator.size());
    // The hashers have absorbed the nonce by now, so the plain copy on the stack is no longer
    // needed.
    CleanseMemory(nonce.data(), nonce.size());

    // The log uses the slot count really obtained: 1,048,576 slots of 32 bytes are reported as 32
    // MiB.
    const size_t n = m_entries.SetupBytes(max_size_bytes);
    LogInfo("Using %zu MiB out of %zu MiB requested for signature cache, able to store %zu elements\n",
            (n * sizeof(uint256)) >> 20, max_size_bytes >> 20, n);
}

void SignatureCache::EcdsaEntry(uint256& entry, const uint256& hash, std::span<const unsigned char> signature, const CPubKey& pubkey) const
{
    // Works on a copy, so the salted state stays reusable and concurrent callers need no lock
    // here.
    CSHA256 hasher = m_ecdsa_hasher;
    hasher.Write(hash.data(), hash.size()).Write(pubkey.data(), pubkey.size()).Write(signature.data(), signature.size());
    hasher.Finalize(entry.data());
}

void SignatureCache::SchnorrEntry(uint256& entry, const uint256& hash, std::span<const unsigned char> signature, const XOnlyPubKey& pubkey) const
{
    CSHA256 hasher = m_schnorr_hasher;
    hasher.Write(hash.data(), hash.size()).Write(pubkey.data(), pubkey.size()).Write(signature.data(), signature.size());
    hasher.Finalize(entry.data());
}

bool SignatureCache::Lookup(const uint256& entry, bool erase) const
{
    // Shared even with erase, so lookups do not block each other; Add excludes them.
    std::shared_lock<std::shared_mutex> lock(m_entries_lock);
    return m_entries.Contains(entry, erase);
}

void SignatureCache::Add(const uint256& entry)
{
    std::unique_lock<std::shared_mutex> lock(m_entries_lock);
    m_entries.Insert(entry);
}

bool CachingTransactionSignatureChecker::VerifyECDSASignature(const std::vector<unsigned char>& sig, const CPubKey& pubkey,
                                                              const uint256& sighash) const
{
    uint256 entry;
    m_signature_cache.EcdsaEntry(entry, sighash, sig, pubkey);
    // Without store, a hit leaves the slot collectable: the block that used it will not need it again.
    if (m_signature_cache.Lookup(entry, /*erase=*/!m_store)) return true;
    // The qualified call skips virtual dispatch; an unqualified one would recurse into this
    // override.
    if (!TransactionSignatureChecker::VerifyECDSASignature(sig, pubkey, sighash)) return false;
    if (m_store) m_signature_cache.Add(entry);
    return true;
}

bool CachingTransactionSignatureChecker::VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey,
                                                                const uint256& sighash) const
{
    uint256 entry;
    m_signature_cache.SchnorrEntry(entry, sighash, sig, pubkey);
    // Same sequence as for ECDSA, with entries from the other salted state.
    if (m_signature_cache.Lookup(entry, /*erase=*/!m_store)) return true;
    if (!TransactionSignatureChecker::VerifySchnorrSignature(sig, pubkey, sighash)) return false;
    if (m_store) m_signature_cache.Add(entry);
    return true;
}
