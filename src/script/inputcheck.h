#ifndef TARNWICK_SCRIPT_INPUTCHECK_H
#define TARNWICK_SCRIPT_INPUTCHECK_H

#include <crypto/sha256.h>
#include <cuckoocache.h>
#include <primitives/transaction.h>
#include <script/script_error.h>
#include <script/sigcache.h>
#include <script/sighash.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CCoinsViewCache;
class TxValidationState;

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

/** Flags whose failure makes a transaction non-standard rather than invalid by consensus. */
inline constexpr uint32_t SCRIPT_VERIFY_POLICY_ONLY_MASK =
    SCRIPT_VERIFY_STRICT_ENCODING | SCRIPT_VERIFY_LOW_S_SIGNATURES | SCRIPT_VERIFY_MINIMAL_PUSHES |
    SCRIPT_VERIFY_REJECT_RESERVED_NOPS | SCRIPT_VERIFY_CLEAN_STACK | SCRIPT_VERIFY_REJECT_RESERVED_WITNESS_VERSIONS |
    SCRIPT_VERIFY_MINIMAL_IF | SCRIPT_VERIFY_EMPTY_FAILED_SIGS | SCRIPT_VERIFY_WITNESS_COMPRESSED_KEYS |
    SCRIPT_VERIFY_FIXED_SCRIPTCODE | SCRIPT_VERIFY_REJECT_RESERVED_TAPROOT_VERSIONS | SCRIPT_VERIFY_REJECT_OP_SUCCESS |
    SCRIPT_VERIFY_REJECT_RESERVED_PUBKEY_VERSIONS | SCRIPT_VERIFY_RESTRICT_DATA;
static_assert(SCRIPT_VERIFY_POLICY_ONLY_MASK == 0x3df1ca);

/**
 * One deferred input check: the scripts of input n_in of a transaction against the output it spends.
 * The transaction, the precomputed data and the signature cache are not owned; they must outlive the
 * check (for queued checks, until the queue has completed).
 */
class CScriptCheck
{
private:
    CTxOut m_tx_out;
    const CTransaction* m_tx_to;
    unsigned int m_n_in;
    unsigned int m_flags;
    bool m_store;
    const PrecomputedTransactionData* m_txdata;
    SignatureCache* m_signature_cache;

public:
    CScriptCheck(const CTxOut& out, const CTransaction& tx_to, unsigned int n_in, unsigned int flags, bool store,
                 const PrecomputedTransactionData* txdata, SignatureCache* signature_cache)
        : m_tx_out{out}, m_tx_to{&tx_to}, m_n_in{n_in}, m_flags{flags}, m_store{store}, m_txdata{txdata},
          m_signature_cache{signature_cache}
    {
    }

    CScriptCheck(const CScriptCheck&) = delete;
    CScriptCheck& operator=(const CScriptCheck&) = delete;
    CScriptCheck(CScriptCheck&&) = default;
    CScriptCheck& operator=(CScriptCheck&&) = default;

    /** Empty when the input verifies; otherwise the script error and a text naming the input. */
    std::optional<std::pair<ScriptError, std::string>> operator()();
};

/**
 * Verifies every input script of tx against the coins it spends (all of which inputs must hold
 * unspent). With checks given, the work is moved there for the caller to run instead. A failure is
 * recorded in state. sig_store adds verified signatures to the signature cache; full_store adds a
 * transaction whose inputs all passed to the script execution cache. txdata is filled here when it
 * lacks the spent outputs. The script execution cache is not locked: callers serialise their calls.
 */
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs, unsigned int flags,
                       bool sig_store, bool full_store, PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* checks = nullptr);

#endif // TARNWICK_SCRIPT_INPUTCHECK_H
