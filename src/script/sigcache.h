#ifndef TARNWICK_SCRIPT_SIGCACHE_H
#define TARNWICK_SCRIPT_SIGCACHE_H

#include <crypto/sha256.h>
#include <cuckoocache.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/sighash.h>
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

/**
 * The transaction checker of block and mempool validation: a signature found in the cache counts as
 * verified, and (with store) a newly verified one is added. Only the two secp256k1 verifications go
 * through the cache; hashing, encoding rules and every other check are the plain checker's.
 */
class CachingTransactionSignatureChecker : public TransactionSignatureChecker
{
private:
    bool m_store;
    SignatureCache& m_signature_cache;

public:
    CachingTransactionSignatureChecker(const CTransaction* tx, unsigned int n_in, const CAmount& amount, bool store,
                                       SignatureCache& signature_cache, const PrecomputedTransactionData& txdata)
        : TransactionSignatureChecker(tx, n_in, amount, txdata, MissingDataBehavior::ABORT),
          m_store{store}, m_signature_cache{signature_cache}
    {
    }

protected:
    bool VerifyECDSASignature(const std::vector<unsigned char>& sig, const CPubKey& pubkey, const uint256& sighash) const override;
    bool VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey, const uint256& sighash) const override;
};

#endif // TARNWICK_SCRIPT_SIGCACHE_H
