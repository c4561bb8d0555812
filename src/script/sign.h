// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_SCRIPT_SIGN_H
#define TARNWICK_SCRIPT_SIGN_H

#include <coins.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/keyorigin.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <support/allocators/secure.h>
#include <uint256.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

// Signing one input. The lower layer (signature creators, CreateSig, CreateTapscriptSig, SignMldsa)
// makes one signature at a time; the upper layer (SignStep, ProduceInputSignature) knows output
// kinds and script nesting and builds the scriptSig and witness. Everything learnt on the way stays
// in the input's SignatureData, so a later attempt with more keys, or with another signer's data
// merged in, can finish the job. Nothing here throws for missing data: it answers false and records
// what was missing.

/** Hash type of opt-in (unified) signatures made for the default request: ALL with the UNIFIED flag. */
static constexpr int SIGHASH_DEFAULT_UNIFIED = SIGHASH_ALL | SIGHASH_UNIFIED;

/** Everything learnt while signing one input. A plain value; every field starts empty, false or zero. */
struct SignatureData {
    /** script_sig and witness_stack form a full spend that verified under the standard flags. */
    bool complete{false};
    /** The input is spent through the witness (segwit v0, taproot, ML-DSA or an unknown witness version). */
    bool is_witness{false};
    /** The scriptSig being built, or taken from the transaction. */
    CScript script_sig;
    /** The P2SH redeem script, once known. */
    CScript redeem_script;
    /** The P2WSH witness script, once known. */
    CScript witness_script;
    /** Witness items being built, or taken from the transaction; item 0 is the deepest. */
    std::vector<std::vector<unsigned char>> witness_stack;
    TaprootSpendData taproot_spend_data;
    /** The output's script tree, when a provider supplied one. */
    std::optional<TaprootBuilder> taproot_builder;
    /** ECDSA signatures made or found, opt-in key-hash spends included: key id -> (key, signature). */
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> signatures;
    /** Public keys met with their origins. */
    std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> known_pubkeys;
    /** Schnorr signature of the taproot key path; empty when none. */
    std::vector<unsigned char> taproot_key_path_sig;
    /** Schnorr signatures of leaf scripts: (key, leaf hash) -> signature. */
    std::map<std::pair<XOnlyPubKey, uint256>, std::vector<unsigned char>> taproot_script_path_sigs;
    /** X-only keys met: key -> (the leaves it signs in, its origin). */
    std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOriginInfo>> taproot_known_keys;
    /** X-only keys findable by HASH160 of their 32 bytes. */
    std::map<CKeyID, XOnlyPubKey> taproot_pubkey_ids;
    /** Key hashes whose public key was not found. */
    std::vector<CKeyID> missing_pubkey_ids;
    /** Keys for which no signature could be made (once per failed attempt). */
    std::vector<CKeyID> missing_sig_ids;
    /** Id of the redeem script that was not found; all zero when none. */
    uint160 missing_redeem_script_id;
    /** SHA-256 of the witness script that was not found; all zero when none. */
    uint256 missing_witness_script_hash;
    /** Hash -> preimage, the only source of preimages when satisfying hash locks. */
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> sha256_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> hash256_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> ripemd160_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> hash160_preimages;

    /**
     * Combines another signer's record into this one. Complete data wins (this record first);
     * otherwise missing redeem and witness scripts are taken and the other's signatures added for
     * keys this record has none for. Nothing else of other is kept.
     */
    void MergeSignatureData(SignatureData other);
};

/** Makes one signature at a time for the input-signing walk. */
class BaseSignatureCreator
{
public:
    virtual ~BaseSignatureCreator() = default;
    /** The checker that verifies what this creator makes. */
    virtual const BaseSignatureChecker& Checker() const = 0;
    /** 1 for the opt-in (unified) family, 0 for the legacy family. */
    virtual int32_t OptInSigningMode() const = 0;
    /** An ECDSA signature (with its hash-type byte) by the key of keyid; sigversion must be BASE or WITNESS_V0. */
    virtual bool CreateSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid,
                           const CScript& script_code, SigVersion sigversion) const = 0;
    /**
     * A Schnorr signature by key: for the key path (TAPROOT) with the tree's merkle root or none, or
     * inside the leaf of leaf_hash (TAPSCRIPT); sigversion must be one of these two.
     */
    virtual bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const XOnlyPubKey& key,
                                  const uint256* leaf_hash, const uint256* merkle_root, SigVersion sigversion) const = 0;
};

/**
 * The checker of a real signing creator. It answers like the plain transaction checker, but does not
 * repeat the curve check of a signature this creator made: the signing primitives verify every
 * signature against the signing key's own public key before handing it out, and the creator remembers
 * (message hash, that key, signature). Only an exact match of all three skips the curve check; the
 * script, the message and the key are still checked in full.
 */
class CreatorSignatureChecker final : public MutableTransactionSignatureChecker
{
    struct Verified {
        uint256 sighash;
        std::vector<unsigned char> pubkey;
        std::vector<unsigned char> sig;
    };
    mutable std::vector<Verified> m_ecdsa;
    mutable std::vector<Verified> m_schnorr;

    static bool Remembered(const std::vector<Verified>& verified, const uint256& sighash,
                           std::span<const unsigned char> pubkey, std::span<const unsigned char> sig);

public:
    using MutableTransactionSignatureChecker::MutableTransactionSignatureChecker;

    /** Records a DER signature (no hash-type byte) that was verified against pubkey over sighash. */
    void RememberECDSA(const uint256& sighash, const CPubKey& pubkey, std::span<const unsigned char> sig) const;
    /** Records a 64-byte Schnorr signature that was verified against pubkey over sighash. */
    void RememberSchnorr(const uint256& sighash, const XOnlyPubKey& pubkey, std::span<const unsigned char> sig) const;

protected:
    bool VerifyECDSASignature(const std::vector<unsigned char>& sig, const CPubKey& pubkey, const uint256& sighash) const override;
    bool VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey, const uint256& sighash) const override;
};

/** ML-DSA keys built from their seeds during one pass (descriptor expansion, then signing), so that each
 *  key is built once. Secrets and seeds stay in locked memory and are wiped when the cache is destroyed. */
class MldsaKeyCache
{
public:
    struct Entry {
        const ModernSigKind* kind{nullptr};
        CKeyingMaterial seed;
        std::vector<unsigned char> pubkey;
        CKeyingMaterial secret;
    };
    /** Keys built ahead of any signature (by expansion) that are kept: a wide range is not all held at once. */
    static constexpr size_t MAX_OFFERED{256};

    MldsaKeyCache() = default;
    MldsaKeyCache(const MldsaKeyCache&) = delete;
    MldsaKeyCache& operator=(const MldsaKeyCache&) = delete;

    /** The key pair kind makes from seed (none when the kind cannot make one), the secret already in locked memory. */
    static std::optional<Entry> Build(const ModernSigKind& kind, const CKeyingMaterial& seed);

    /** The entry of key_hash when it was built by kind from exactly this seed; null otherwise. */
    const Entry* Find(const uint256& key_hash, const ModernSigKind& kind, const CKeyingMaterial& seed) const;
    /** The hash of the key kind built from exactly this seed, when one is held. */
    std::optional<uint256> FindHash(const ModernSigKind& kind, const CKeyingMaterial& seed) const;
    /** Stores (replacing) the key built from seed, whose public key hashes to key_hash. */
    const Entry& Store(const uint256& key_hash, Entry entry);
    /** Stores a key built before it is needed, unless MAX_OFFERED such keys are held already (it is wiped then). */
    void Offer(const uint256& key_hash, Entry entry);
    size_t Size() const { return m_entries.size(); }

private:
    std::map<uint256, Entry> m_entries;
    size_t m_offered{0};
};

/**
 * Passes every lookup through to another provider, and gives descriptor expansion a cache to keep the
 * ML-DSA keys it builds in, for the signer of the same pass. Both must outlive it.
 */
class MldsaKeyCachingProvider final : public HidingSigningProvider
{
    MldsaKeyCache* const m_keys;

public:
    MldsaKeyCachingProvider(const SigningProvider& provider, MldsaKeyCache& keys)
        : HidingSigningProvider{&provider, /*hide_secret=*/false, /*hide_origin=*/false}, m_keys{&keys} {}
    MldsaKeyCache* GetMldsaKeyCache() const override { return m_keys; }
};

/**
 * Signs one input of a mutable transaction for real. The transaction and the precomputed data are
 * not owned and must outlive the creator; the creator is meant for one signing attempt. The opt-in
 * mode starts at 0: callers set it (the system signs in mode 1, which needs precomputed data that
 * knows every spent output).
 */
class MutableTransactionSignatureCreator : public BaseSignatureCreator
{
    const CMutableTransaction& m_tx;
    unsigned int m_input_index;
    int m_hash_type;
    CAmount m_amount;
    CreatorSignatureChecker m_checker;
    const PrecomputedTransactionData* m_txdata;
    int32_t m_opt_in{0};
    MldsaKeyCache* m_mldsa_keys{nullptr};
    bool m_pubkeys_from_keys{false};

public:
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_index, const CAmount& amount,
                                       int hash_type);
    /** txdata may be null. */
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_index, const CAmount& amount,
                                       const PrecomputedTransactionData* txdata, int hash_type);

    const BaseSignatureChecker& Checker() const override { return m_checker; }
    int32_t OptInSigningMode() const override { return m_opt_in; }
    void SetOptInSigningMode(int32_t mode) { m_opt_in = mode; }
    /** Lets ML-DSA signing reuse keys rebuilt earlier in the same pass; the cache must outlive the creator. */
    void SetMldsaKeyCache(MldsaKeyCache* cache) { m_mldsa_keys = cache; }
    MldsaKeyCache* GetMldsaKeyCache() const { return m_mldsa_keys; }
    /** Lets ECDSA signing check its signature against the provider's public key of the key id, as one the
     *  key was seen to make (a provider filled from its private keys in the same pass), instead of deriving
     *  the key's public key again; a key that does not make it is still derived and checked. */
    void SetPubKeysFromKeys(bool from_keys) { m_pubkeys_from_keys = from_keys; }

    const CMutableTransaction& Transaction() const { return m_tx; }
    unsigned int InputIndex() const { return m_input_index; }
    /** Null when none was given. */
    const PrecomputedTransactionData* TxData() const { return m_txdata; }

    /** Fails without the key, for WITNESS_V0 with an uncompressed key or an amount outside the money range,
     *  in mode 1 without precomputed data, and in mode 0 for a hash type carrying the UNIFIED flag. */
    bool CreateSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid,
                   const CScript& script_code, SigVersion sigversion) const override;
    /** Needs precomputed taproot hashes and spent outputs; TAPSCRIPT needs a leaf hash. */
    bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const XOnlyPubKey& key,
                          const uint256* leaf_hash, const uint256* merkle_root, SigVersion sigversion) const override;
};

/**
 * Makes placeholder signatures of the right size, for callers that need only the shape of the final
 * scripts. Never signs ML-DSA outputs. Immutable; use the two process-wide instances below.
 */
class DummySignatureCreator final : public BaseSignatureCreator
{
    uint8_t m_r_len;
    uint8_t m_s_len;
    int32_t m_opt_in;

public:
    constexpr DummySignatureCreator(uint8_t r_len, uint8_t s_len, int32_t opt_in)
        : m_r_len{r_len}, m_s_len{s_len}, m_opt_in{opt_in} {}
    const BaseSignatureChecker& Checker() const override;
    int32_t OptInSigningMode() const override { return m_opt_in; }
    /** A DER-shaped placeholder of R + S + 7 bytes ending in hash type 0x01; always true. */
    bool CreateSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid,
                   const CScript& script_code, SigVersion sigversion) const override;
    /** 64 zero bytes, plus 0x21 in the opt-in family; always true. */
    bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const XOnlyPubKey& key,
                          const uint256* leaf_hash, const uint256* merkle_root, SigVersion sigversion) const override;
};

/** Accepts what the dummy creators make: any non-empty signature, every lock, every witness key-hash spend. */
class DummySignatureChecker final : public BaseSignatureChecker
{
public:
    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion, SighashRules rules) const override;
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                               SigVersion sigversion, ScriptExecutionData& execdata, ScriptError* serror,
                               SighashRules rules) const override;
    bool CheckLockTime(const CScriptNum&) const override { return true; }
    bool CheckSequence(const CScriptNum&) const override { return true; }
    bool CheckUnifiedWitnessSpend(std::span<const unsigned char>, const std::vector<std::vector<unsigned char>>&) const override
    {
        return true;
    }
};

/** Legacy-family placeholders (32-byte R and S). */
extern const BaseSignatureCreator& PlainDummySignatureCreator;
/** Opt-in-family placeholders (32-byte R and S). */
extern const BaseSignatureCreator& OptInDummySignatureCreator;
/** The checker of both dummy creators. */
extern const BaseSignatureChecker& DummyChecker;

/**
 * An ECDSA signature by pubkey: the one already in sigdata.signatures if any (nothing else happens),
 * else the creator's, recorded in sigdata.signatures. Records the key's origin in known_pubkeys when
 * the provider knows it; a failure appends the key id to missing_sig_ids.
 */
bool CreateSig(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
               std::vector<unsigned char>& sig, const CPubKey& pubkey, const CScript& script_code, SigVersion sigversion);

/**
 * A Schnorr signature by key inside the leaf of leaf_hash: the one already in
 * sigdata.taproot_script_path_sigs if any, else the creator's, recorded there. Records the key's
 * origin and the leaf in taproot_known_keys when the provider knows the origin.
 */
bool CreateTapscriptSig(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                        std::vector<unsigned char>& sig, const XOnlyPubKey& key, const uint256& leaf_hash);

/**
 * Signs message with the ML-DSA key of key_hash, rebuilt from the provider's seed and checked against
 * the hash. On success out holds exactly [public key, signature]; on failure out is untouched. The
 * secret key is wiped whether or not signing succeeds. Records nothing.
 */
bool SignMldsa(const SigningProvider& provider, const uint256& key_hash, const unsigned char* message, size_t message_len,
               std::vector<std::vector<unsigned char>>& out);

/** The script of scriptid: from the provider, else sigdata's redeem or witness script when it has that id. */
bool LookupSigningScript(const SigningProvider& provider, const SignatureData& sigdata, const CScriptID& scriptid,
                         CScript& script);

/** The public key of keyid from sigdata (signatures, known keys, x-only keys), else from the provider. */
bool LookupSigningPubKey(const SigningProvider& provider, const SignatureData& sigdata, const CKeyID& keyid,
                         CPubKey& pubkey);

/**
 * Solves one script level: classifies script (kind out) and pushes what spends it onto result (cleared
 * first): signatures and keys, or the next script to solve. True when this level is solved.
 */
bool SignStep(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& script,
              std::vector<std::vector<unsigned char>>& result, TxoutType& kind, SigVersion sigversion,
              SignatureData& sigdata);

/**
 * Builds sigdata's scriptSig and witness to spend script_pubkey: the ML-DSA forms first (only with a
 * MutableTransactionSignatureCreator whose precomputed data knows the spent outputs), then the nested
 * walk through P2SH, segwit v0 (with miniscript for witness scripts) and taproot. True, and complete
 * set, only when the result verifies under the standard flags with the creator's checker. Complete
 * data is returned as it is.
 */
bool ProduceInputSignature(const SigningProvider& provider, const BaseSignatureCreator& creator,
                           const CScript& script_pubkey, SignatureData& sigdata);

// ---- Reading signatures back and signing transactions ----

/**
 * What input n_in of tx already carries, read back: its scriptSig and witness, complete when they
 * verify under the standard flags, and every ECDSA signature seen valid (for a multisig script that
 * does not verify yet, the leftover signatures matched against its keys in order). Without txdata the
 * other inputs' spent outputs count as unknown, so signatures committing to all of them are not seen.
 * n_in must be an input of tx.
 */
SignatureData DataFromTransaction(const CMutableTransaction& tx, unsigned int n_in, const CTxOut& txout,
                                  const PrecomputedTransactionData* txdata);

/** Writes the data's scriptSig and witness into the input. */
void UpdateInputFromSignatureData(CTxIn& input, const SignatureData& data);

/**
 * Signs every input of tx that it can with the provider's keys, hash_type and the opt-in mode, and
 * rewrites the scriptSig and witness of inputs that signing completed or that carried nothing. Every
 * input not fully signed gets an entry in input_errors (entries of inputs that turn out fine are
 * erased); the call never stops early. When total is given it ends holding the sum of the spent
 * amounts, or empty when that sum cannot be trusted for a fee (a missing coin, an amount of zero or
 * less, an input not spent through the witness). True when input_errors ends empty.
 */
bool SignAllInputs(CMutableTransaction& tx, const SigningProvider& provider, const std::map<COutPoint, Coin>& coins,
                   int hash_type, std::map<int, bilingual_str>& input_errors, std::optional<CAmount>* total,
                   int opt_in_mode);

/**
 * Whether an output with this script is spent through the witness: a witness program, an ML-DSA
 * script, or a P2SH whose redeem script (known to the provider) is a witness program.
 */
bool IsSegWitOutput(const SigningProvider& provider, const CScript& script);

#endif // TARNWICK_SCRIPT_SIGN_H
