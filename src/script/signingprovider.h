#ifndef TARNWICK_SCRIPT_SIGNINGPROVIDER_H
#define TARNWICK_SCRIPT_SIGNINGPROVIDER_H

#include <addresstype.h>
#include <key.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

/**
 * Whether the key store also learns the witness key-hash script of every compressed key it is given.
 * False until the wallet's start-up sets it from -walletimplicitsegwit, before any key store exists;
 * only read afterwards.
 */
extern bool g_wallet_implicit_segwit;

// ---- Taproot script trees ----

/** Deepest leaf that ValidDepths accepts and the longest merkle path InferTaprootTree considers. */
static constexpr int TAPROOT_TREE_MAX_DEPTH = 7;

/** Orders byte strings shorter first, then byte by byte: the order of one leaf's control blocks. */
struct ShortestVectorFirstComparator {
    bool operator()(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) const
    {
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    }
};

/** What spending a taproot output through its key or one of its leaves needs. */
struct TaprootSpendData {
    /** All zero when unknown. */
    XOnlyPubKey internal_key;
    /** All zero when there is no script tree, or when it is unknown. */
    uint256 merkle_root;
    /** (leaf script, leaf version) -> the control blocks proving that leaf (one per place it has in the tree). */
    std::map<std::pair<std::vector<unsigned char>, int>, std::set<std::vector<unsigned char>, ShortestVectorFirstComparator>> scripts;

    /**
     * Takes what this record lacks from other: the internal key and merkle root only when unknown
     * here (a known one is never replaced), and every control block of every leaf.
     */
    void Merge(TaprootSpendData other);
};

/**
 * Builds a taproot script tree from leaves given with their depths in depth-first order, and from it
 * the output key and the control blocks of the tracked leaves.
 *
 * Callers check depths (0 to 128) and leaf versions before adding: the builder asserts them. An
 * impossible shape turns the builder invalid for good; IsComplete() tells whether Finalize may run.
 */
class TaprootBuilder
{
public:
    /** One tracked leaf. */
    struct LeafInfo {
        std::vector<unsigned char> script;
        int leaf_version;
        /** Sibling hashes from the leaf's own level upward. */
        std::vector<uint256> merkle_branch;
    };

    /** One subtree: its hash and the tracked leaves below it. */
    struct NodeInfo {
        uint256 hash;
        std::vector<LeafInfo> leaves;
    };

    /** Whether leaves at these depths, in this order, form a complete tree of at most TAPROOT_TREE_MAX_DEPTH levels. */
    static bool ValidDepths(const std::vector<int>& depths);

    /** Adds a leaf; track keeps its script so that its control block can be produced. */
    TaprootBuilder& Add(int depth, std::span<const unsigned char> script, int leaf_version, bool track = true);
    /** Adds a subtree known only by its hash. */
    TaprootBuilder& AddHiddenNode(int depth, const uint256& hash);
    /** Sets the internal key and computes the output key; the builder must be complete. */
    TaprootBuilder& Finalize(const XOnlyPubKey& internal_key);
    /**
     * Finalize for a key that may be off the curve: false, and the builder left unfinalized, when it is.
     * Cheaper than checking the key first, which would parse it a second time.
     */
    bool TryFinalize(const XOnlyPubKey& internal_key);

    bool IsValid() const { return m_valid; }
    /** Valid, and either empty or combined into one root. */
    bool IsComplete() const { return m_valid && (m_branch.empty() || (m_branch.size() == 1 && m_branch[0].has_value())); }
    /** Whether any leaf or hidden node was added. */
    bool HasScripts() const { return !m_branch.empty(); }

    /** The tweaked output key set by Finalize. */
    XOnlyPubKey GetOutputKey() const { return m_output_key; }
    /** Internal key, merkle root and the control block of every tracked leaf; needs Finalize. */
    TaprootSpendData GetSpendData() const;
    /** (depth, leaf version, script) of every tracked leaf, in tree order; the builder must be complete. */
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> GetTreeTuples() const;

private:
    bool m_valid{true};
    /** Entry d: the finished left subtree at depth d still waiting for its right sibling. */
    std::vector<std::optional<NodeInfo>> m_branch;
    XOnlyPubKey m_internal_key;
    XOnlyPubKey m_output_key;
    bool m_parity{false};

    /** Joins the node being inserted (a) with the one that waited at its depth (b); a's leaves come first. */
    static NodeInfo Combine(NodeInfo&& a, NodeInfo&& b);
    void Insert(NodeInfo&& node, int depth);
};

/**
 * The leaves (depth, script, leaf version) of the tree that spend data describes for an output key,
 * in depth-first order; nullopt when the data does not determine a consistent, complete tree for it.
 * Safe on any input.
 */
std::optional<std::vector<std::tuple<int, std::vector<unsigned char>, int>>> InferTaprootTree(const TaprootSpendData& spenddata, const XOnlyPubKey& output);

// ---- Providers ----

class MldsaKeyCache;

/** How an ML-DSA key was made: its kind and the secp256k1 key it was derived from. */
struct MldsaKeyInfo {
    /** 1 for ML-DSA-44, 2 for ML-DSA-87 (readers also accept 44 and 87). */
    uint8_t kind{0};
    CKeyID source_key_id;

    friend bool operator==(const MldsaKeyInfo&, const MldsaKeyInfo&) = default;
};

/**
 * Where signing, solving and descriptor code look up scripts, keys, origins, taproot data and ML-DSA
 * material. Every lookup answers false when it knows nothing, and writes its out-arguments only when
 * it answers true. The base knows nothing.
 */
class SigningProvider
{
public:
    virtual ~SigningProvider() = default;
    virtual bool GetCScript(const CScriptID& scriptid, CScript& script) const { return false; }
    virtual bool HaveCScript(const CScriptID& scriptid) const { return false; }
    virtual bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const { return false; }
    /** Secret. */
    virtual bool GetKey(const CKeyID& keyid, CKey& key) const { return false; }
    virtual bool HaveKey(const CKeyID& keyid) const { return false; }
    virtual bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const { return false; }
    virtual bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const { return false; }
    virtual bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const { return false; }
    /** The kind of an ML-DSA key hash and the secp256k1 key it comes from. */
    virtual bool GetMldsaKeyInfo(const uint256& key_hash, uint8_t& kind, CKeyID& source_key_id) const { return false; }
    /** Secret: the material ML-DSA seeds are derived from. */
    virtual bool GetMldsaSeeds(CKeyingMaterial& material) const { return false; }
    /** Secret: the 32-byte ML-DSA seed of one key hash. */
    virtual bool GetMldsaSeed(const uint256& key_hash, CKeyingMaterial& seed) const { return false; }
    /** Where descriptor expansion keeps the ML-DSA keys it builds for a signer of the same pass; none here. */
    virtual MldsaKeyCache* GetMldsaKeyCache() const { return nullptr; }
};

/** The process-wide provider that knows nothing, for callers that must not use keys. Immutable. */
extern const SigningProvider& EmptySigningProvider;

/**
 * Passes lookups through to another provider, withholding secrets (private keys, ML-DSA seed material
 * and seeds) and/or key origins. Answers HaveCScript and HaveKey false. The wrapped provider must
 * outlive this one.
 */
class HidingSigningProvider : public SigningProvider
{
private:
    const bool m_hide_secret;
    const bool m_hide_origin;
    const SigningProvider* m_provider;

public:
    HidingSigningProvider(const SigningProvider* provider, bool hide_secret, bool hide_origin)
        : m_hide_secret{hide_secret}, m_hide_origin{hide_origin}, m_provider{provider} {}
    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override;
    bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const override;
    bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
    bool GetMldsaKeyInfo(const uint256& key_hash, uint8_t& kind, CKeyID& source_key_id) const override;
    bool GetMldsaSeeds(CKeyingMaterial& material) const override;
    bool GetMldsaSeed(const uint256& key_hash, CKeyingMaterial& seed) const override;
};

/**
 * A list of owned providers asked in the order they were added: the first that answers gives the
 * answer. Answers HaveCScript and HaveKey false, whatever its members hold.
 */
class MultiSigningProvider : public SigningProvider
{
private:
    std::vector<std::unique_ptr<SigningProvider>> m_providers;

public:
    /** Appends a provider; a null one is ignored. */
    void AddProvider(std::unique_ptr<SigningProvider> provider);

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override;
    bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const override;
    bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
    bool GetMldsaKeyInfo(const uint256& key_hash, uint8_t& kind, CKeyID& source_key_id) const override;
    bool GetMldsaSeeds(CKeyingMaterial& material) const override;
    bool GetMldsaSeed(const uint256& key_hash, CKeyingMaterial& seed) const override;
};

/**
 * A provider of plain maps, filled by descriptor expansion and then only read: no lock, so it must
 * not change while another thread reads it. Secrets (keys, ML-DSA seed material and seeds) live in
 * locked memory and are wiped when released, also in copies. Answers HaveCScript false.
 */
class FlatSigningProvider final : public SigningProvider
{
public:
    std::map<CScriptID, CScript> scripts;
    std::map<CKeyID, CPubKey> pubkeys;
    std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> origins;
    std::map<CKeyID, CKey> keys;
    /** Output key -> its tree; every builder here is complete and finalized. */
    std::map<XOnlyPubKey, TaprootBuilder> tr_trees;
    std::map<uint256, MldsaKeyInfo> mldsa_key_info;
    /** ML-DSA keys that expansion could not derive for want of private data, in the order met. */
    std::vector<MldsaKeyInfo> mldsa_pending;
    /** Empty means none. */
    CKeyingMaterial mldsa_seed_material;
    std::map<uint256, CKeyingMaterial> mldsa_seeds;

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool HaveKey(const CKeyID& keyid) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override;
    bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const override;
    bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
    bool GetMldsaKeyInfo(const uint256& key_hash, uint8_t& kind, CKeyID& source_key_id) const override;
    bool GetMldsaSeeds(CKeyingMaterial& material) const override;
    bool GetMldsaSeed(const uint256& key_hash, CKeyingMaterial& seed) const override;

    /**
     * Moves into this provider every entry of other whose key it lacks; entries it already has stay
     * as they are here and in other. Other's pending ML-DSA records are appended (duplicates kept);
     * its seed material is taken only when this one has none. Other keeps only what was not taken.
     */
    FlatSigningProvider& MergeFrom(FlatSigningProvider&& other);

    /** Stores the private key of an extended key, with an origin of its parent fingerprint and an empty path. */
    void AddExtKey(const CExtKey& key);
};

/**
 * The in-memory key store: keys and scripts under one recursive lock, safe from several threads.
 * Derived key stores may take cs_KeyStore around these calls. Stored secrets are wiped when released.
 */
class FillableSigningProvider : public SigningProvider
{
protected:
    mutable RecursiveMutex cs_KeyStore;

    using KeyMap = std::map<CKeyID, CKey>;
    using ScriptMap = std::map<CScriptID, CScript>;

    KeyMap mapKeys GUARDED_BY(cs_KeyStore);
    ScriptMap mapScripts GUARDED_BY(cs_KeyStore);

    /** Adds the witness key-hash script of a compressed key when g_wallet_implicit_segwit is on. */
    void LearnKeyScripts(const CPubKey& pubkey) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore);

public:
    /** Stores the key under the id of pubkey, replacing any key there; always true. */
    virtual bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey);
    virtual bool AddKey(const CKey& key) { return AddKeyPubKey(key, key.GetPubKey()); }
    virtual std::set<CKeyID> GetKeys() const;
    /** Stores a script of at most 520 bytes; a longer one is refused with an error log line and false. */
    virtual bool AddCScript(const CScript& redeemScript);
    virtual std::set<CScriptID> GetCScripts() const;

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool HaveCScript(const CScriptID& scriptid) const override;
    /** The public key of the key GetKey finds, so that a derived store's key lookup is used. */
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool HaveKey(const CKeyID& keyid) const override;
};

/**
 * The key id behind a destination that pays to one key: a key hash, a version-0 witness key hash, a
 * script hash whose script (known to the provider) is a witness key hash, or a taproot output without
 * a script tree whose internal key the provider knows. The all-zero id for everything else.
 */
CKeyID GetKeyForDestination(const SigningProvider& provider, const CTxDestination& dest);

#endif // TARNWICK_SCRIPT_SIGNINGPROVIDER_H
