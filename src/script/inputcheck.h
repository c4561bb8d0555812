#ifndef TARNWICK_SCRIPT_INPUTCHECK_H
#define TARNWICK_SCRIPT_INPUTCHECK_H

#include <crypto/sha256.h>
#include <cuckoocache.h>
#include <primitives/transaction.h>
#include <script/sigcache.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>

/**
 * The caches that spare a second validation of the same scripts: the script
 * execution cache (one entry per transaction whose scripts all passed under a
 * set of flags) and the signature cache. The script execution cache is not
 * locked: its users must serialise access (they hold the main lock).
 */
class ValidationCache
{
private:
    //! Salted state whose first 64-byte block (the nonce twice) is already compressed.
    CSHA256 m_script_execution_cache_hasher;

public:
    CuckooCache<uint256> m_script_execution_cache;
    SignatureCache m_signature_cache;

    ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes);
    ValidationCache(const ValidationCache&) = delete;
    ValidationCache& operator=(const ValidationCache&) = delete;

    /** Key of a transaction under a flag set: SHA-256 of the salted midstate, the wtxid and the flags (LE). */
    uint256 ScriptExecutionCacheKey(const Wtxid& wtxid, uint32_t flags) const;
};

#endif // TARNWICK_SCRIPT_INPUTCHECK_H
