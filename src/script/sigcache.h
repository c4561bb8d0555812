#ifndef TARNWICK_SCRIPT_SIGCACHE_H
#define TARNWICK_SCRIPT_SIGCACHE_H

#include <crypto/sha256.h>
#include <cuckoocache.h>
#include <pubkey.h>
#include <uint256.h>

#include <cstddef>
#include <shared_mutex>
#include <span>

/**
 * Remembers (message hash, public key, signature) triples that verified, so a
 * transaction checked on mempool entry is not checked again in its block.
 * Entries are salted with a per-process nonce; ECDSA and Schnorr entries use
 * different separator blocks and never collide.
 */
class SignatureCache
{
private:
    //! Salted states: each has absorbed exactly one 64-byte block (nonce, then 'E' or 'S' and 31 zero bytes).
    CSHA256 m_ecdsa_hasher;
    CSHA256 m_schnorr_hasher;
    CuckooCache<uint256> m_entries;
    mutable std::shared_mutex m_entries_lock;

public:
    explicit SignatureCache(size_t max_size_bytes);
    SignatureCache(const SignatureCache&) = delete;
    SignatureCache& operator=(const SignatureCache&) = delete;

    /** Entry of an ECDSA check: hash, public key (33 or 65 bytes), DER signature without its hash type. */
    void EcdsaEntry(uint256& entry, const uint256& hash, std::span<const unsigned char> signature, const CPubKey& pubkey) const;
    /** Entry of a Schnorr check: hash, x-only key, signature. */
    void SchnorrEntry(uint256& entry, const uint256& hash, std::span<const unsigned char> signature, const XOnlyPubKey& pubkey) const;

    /** Whether the entry is cached; with erase its slot becomes collectable (the entry stays findable). */
    bool Lookup(const uint256& entry, bool erase) const;
    void Add(const uint256& entry);

    /** Number of slots of the underlying cache. */
    uint32_t Capacity() const { return m_entries.Size(); }
};

#endif // TARNWICK_SCRIPT_SIGCACHE_H
