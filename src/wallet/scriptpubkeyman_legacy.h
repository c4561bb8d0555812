// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_SCRIPTPUBKEYMAN_LEGACY_H
#define TARNWICK_WALLET_SCRIPTPUBKEYMAN_LEGACY_H

#include <key.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <threadsafety.h>
#include <util/hasher.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/walletdb.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wallet {

/** The nesting level at which a script is tested for ownership. */
enum class IsMineSigVersion {
    TOP = 0,        //!< an output script
    P2SH = 1,       //!< a redeem script inside pay-to-script-hash
    WITNESS_V0 = 2, //!< a witness script, or the key script of a witness key hash
};

/** Ownership of a script by a legacy store; combining two results keeps the larger. */
enum class IsMineResult {
    NO = 0,
    WATCH_ONLY = 1,
    SPENDABLE = 2,
    INVALID = 3, //!< a script that can never be spent, whatever keys are held
};

class CWallet;
class LegacyDataSPKM;

/** What a legacy key store becomes in a descriptor wallet. */
struct MigrationData {
    //! The master key of the active chain's seed; without a seed, a key with no valid private key.
    CExtKey hd_master_key;
    //! Descriptor texts (with checksum) and creation times of owned scripts whose keys are not all held.
    std::vector<std::pair<std::string, int64_t>> watched_descriptors;
    //! The same for scripts the store can solve but does not watch.
    std::vector<std::pair<std::string, int64_t>> solvable_descriptors;
    //! Managers holding their keys and derived scripts, one per key, chain branch or owned script.
    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> spendable_managers;
    //! Empty here; the migration of the wallet fills them.
    std::shared_ptr<CWallet> watchonly_wallet;
    std::shared_ptr<CWallet> solvables_wallet;
};

/**
 * The legacy ownership test: how far the store owns script at the given level. With recurse false a
 * known redeem or witness script counts as spendable without looking inside it. Reads the store's
 * in-memory maps only.
 */
IsMineResult IsMineInner(const LegacyDataSPKM& keystore, const CScript& script, IsMineSigVersion sigversion,
                         bool recurse_scripthash = true);

/**
 * The key store of a non-descriptor wallet: plain or encrypted keys (never both), redeem scripts,
 * watched scripts, key metadata, the keypool indexes and the HD chains. It recognises the wallet's
 * coins and answers key lookups; generation, signing and encryption belong to the derived manager.
 * Every member is guarded by cs_KeyStore; callers holding the wallet's lock take it after that one.
 */
class LegacyDataSPKM : public ScriptPubKeyMan, public FillableSigningProvider
{
protected:
    using CryptedKeyMap = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;
    using WatchKeyMap = std::map<CKeyID, CPubKey>;
    using WatchOnlySet = std::set<CScript>;

    CryptedKeyMap mapCryptedKeys GUARDED_BY(cs_KeyStore);
    WatchOnlySet setWatchOnly GUARDED_BY(cs_KeyStore);
    WatchKeyMap mapWatchKeys GUARDED_BY(cs_KeyStore);

    CHDChain m_hd_chain GUARDED_BY(cs_KeyStore);
    std::unordered_map<CKeyID, CHDChain, SaltedBytesHasher> m_inactive_hd_chains GUARDED_BY(cs_KeyStore);

    //! False once an encrypted key was loaded without a verified checksum, until a full check passes.
    bool m_decryption_checked GUARDED_BY(cs_KeyStore){true};

    std::set<int64_t> setInternalKeyPool GUARDED_BY(cs_KeyStore);
    std::set<int64_t> setExternalKeyPool GUARDED_BY(cs_KeyStore);
    std::set<int64_t> set_pre_split_keypool GUARDED_BY(cs_KeyStore);
    int64_t m_max_keypool_index GUARDED_BY(cs_KeyStore){0};
    std::map<CKeyID, int64_t> m_pool_key_to_index GUARDED_BY(cs_KeyStore);

    //! Stores a plain key; a derived manager may encrypt it on the way in.
    virtual bool AddKeyPubKeyInner(const CKey& key, const CPubKey& pubkey);
    bool AddCryptedKeyInner(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret);
    bool AddWatchOnlyInMem(const CScript& dest);

public:
    using ScriptPubKeyMan::ScriptPubKeyMan;
    //! The wallet's imports hold it around a whole import, so no one sees it half done.
    using FillableSigningProvider::cs_KeyStore;

    std::map<CKeyID, CKeyMetadata> mapKeyMetadata GUARDED_BY(cs_KeyStore);
    std::map<CScriptID, CKeyMetadata> mapScriptMetadata GUARDED_BY(cs_KeyStore);

    // Interface answers of a store that only reads an old wallet.
    isminetype IsMine(const CScript& script) const override;
    bool CheckDecryptionKey(const CKeyingMaterial& master_key) override;
    bool IsInActiveKeypool(const CScript& script) const override;
    std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript& script) const override;
    bool CanProvide(const CScript& script, SignatureData& sigdata) override;
    uint256 GetID() const override;
    std::unordered_set<CScript, SaltedBytesHasher> GetScriptPubKeys() const override;

    // Key lookups: encrypted keys when the wallet has encryption keys, plain keys otherwise.
    bool HaveKey(const CKeyID& address) const override;
    bool GetKey(const CKeyID& address, CKey& keyOut) const override;
    bool GetPubKey(const CKeyID& address, CPubKey& vchPubKeyOut) const override;
    //! Whether the public key GetPubKey gives for address is compressed; nothing for an unknown key.
    std::optional<bool> IsKeyCompressed(const CKeyID& address) const;
    //! The recorded origin, or the key id's first four bytes as fingerprint for a key without one.
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override;

    // Loaders used while the wallet reads its records; false refuses the record.
    virtual void LoadKeyMetadata(const CKeyID& keyID, const CKeyMetadata& metadata);
    virtual void LoadScriptMetadata(const CScriptID& script_id, const CKeyMetadata& metadata);
    bool LoadKey(const CKey& key, const CPubKey& pubkey);
    bool LoadCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret, bool checksum_valid);
    //! Redeem scripts over 520 bytes can never be spent: logged and skipped, still true.
    bool LoadCScript(const CScript& redeemScript);
    bool LoadWatchOnly(const CScript& dest);
    void LoadHDChain(const CHDChain& chain);
    void LoadKeyPool(int64_t nIndex, const CKeyPool& keypool);
    //! Keeps a chain of a former seed; a chain without a seed is ignored with a log line.
    void AddInactiveHDChain(const CHDChain& chain);

    bool HaveWatchOnly() const;
    bool HaveWatchOnly(const CScript& dest) const;
    bool GetWatchPubKey(const CKeyID& address, CPubKey& pubkey_out) const;

    const CHDChain& GetHDChain() const EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore) { return m_hd_chain; }
    //! Whether the key waits in one of the keypools.
    bool IsKeyInPool(const CKeyID& keyid) const EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore) { return m_pool_key_to_index.count(keyid) > 0; }

    //! The ids of the keys a descriptor inferred for script finds, in key-id order.
    std::vector<CKeyID> KeyIdsOfScript(const CScript& script, const SigningProvider& provider) const;
    //! The scripts the store's keys, redeem scripts and watched scripts could pay to.
    std::unordered_set<CScript, SaltedBytesHasher> CollectCandidateScripts() const;

    //! The watched scripts the ownership test does not count as owned.
    std::unordered_set<CScript, SaltedBytesHasher> CollectUnownedWatchScripts() const;

    /**
     * Converts the store into descriptor managers (each key, each HD chain branch, each remaining owned
     * script), the texts of watched and solvable scripts, and the active chain's master key. The new
     * managers' keys, descriptors and caches are written in one database transaction; the store itself
     * is not changed. Nothing is returned (and nothing written) when the wallet is locked, the
     * transaction cannot begin or commit, or an owned script would be left out. Throws
     * NonFatalCheckError when a key's combo text does not parse. Call under the wallet's lock.
     */
    std::optional<MigrationData> MigrateToDescriptor();

    //! Erases every legacy record in one transaction; false (and nothing erased) on any failure.
    bool DeleteRecords();
    bool DeleteRecordsWithDB(WalletBatch& batch);
};

//! The output types a legacy wallet hands out.
extern const std::set<OutputType> LEGACY_OUTPUT_TYPES;

/** The creation time of the oldest entry of a keypool set (its lowest index); now when it is empty. */
int64_t GetOldestKeyTimeInPool(const std::set<int64_t>& setKeyPool, WalletBatch& batch);

/**
 * The full legacy key manager: the store plus a keypool of pre-generated keys, the HD chain that
 * derives them (hardened children under m/0'/0'/ for receiving and m/0'/1'/ for change), the
 * upgrades of old wallets to HD and to the split chain, and the hand-out of legacy addresses. A key
 * goes from a pool to reserved, then is kept (record erased) or returned; or it is marked used.
 * Broken records or invariants are runtime errors naming the operation.
 */
class LegacyScriptPubKeyMan : public LegacyDataSPKM
{
    //! The caller's batch while Encrypt runs (new encrypted keys are written through it), else none.
    WalletBatch* m_encrypted_batch GUARDED_BY(cs_KeyStore){nullptr};
    int64_t m_time_first_key GUARDED_BY(cs_KeyStore){std::numeric_limits<int64_t>::max()};
    int64_t m_keypool_size GUARDED_BY(cs_KeyStore);
    std::map<int64_t, CKeyID> m_index_to_reserved_key GUARDED_BY(cs_KeyStore);

    /**
     * The extended key of one branch of a chain (m/0'/0' or m/0'/1') and the seed's master fingerprint:
     * what every child of that branch is derived from. A top-up keeps them for the length of its run.
     */
    struct BranchKeys {
        CExtKey branch;
        unsigned char master_fingerprint[4]{};
    };
    //! The branch keys a running top-up has derived, by seed id and internal flag.
    using BranchKeyCache = std::map<std::pair<CKeyID, bool>, BranchKeys>;

    //! Derives the branch key of the chain whose seed is seed_id.
    BranchKeys DeriveBranchKeys(const CKeyID& seed_id, bool internal) const EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore);
    //! Derives the next child of chain not already held: its key and public key, and its path in
    //! metadata. Branch keys come from cache when one is given, and are added to it.
    void DeriveNewChildKey(WalletBatch& batch, CKeyMetadata& metadata, CKey& secret, CPubKey& pubkey, CHDChain& hd_chain,
                           bool internal, BranchKeyCache* cache) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore);
    //! Fills chain's part of the pools (the active chain) or its look-ahead (an inactive one).
    bool TopUpChain(WalletBatch& batch, CHDChain& chain, unsigned int size);
    //! Derives keys of an inactive chain up to index, so coins paid to them are recognised.
    bool TopUpInactiveHDChain(const CKeyID& seed_id, int64_t index, bool internal);
    //! Takes the keys of the pool holding index, up to index, out of it; their pool entries.
    std::vector<CKeyPool> MarkReserveKeysAsUsed(int64_t keypool_id) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore);
    void MarkPreSplitKeys() EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore);
    bool ReserveKeyFromKeyPool(int64_t& nIndex, CKeyPool& keypool, bool fRequestedInternal);
    bool GetKeyFromPool(CPubKey& key, const OutputType type);

    //! Without encryption keys a plain key; otherwise the key encrypted (false while locked) and its
    //! "ckey" record written.
    bool AddKeyPubKeyInner(const CKey& key, const CPubKey& pubkey) override;

public:
    LegacyScriptPubKeyMan(WalletStorage& storage, int64_t keypool_size) : LegacyDataSPKM{storage}, m_keypool_size{keypool_size} {}

    util::Result<CTxDestination> GetNewDestination(OutputType type) override;
    util::Result<CTxDestination> GetReservedDestination(OutputType type, bool internal, int64_t& index, CKeyPool& keypool) override;
    void KeepDestination(int64_t index, const OutputType& type) override;
    void ReturnDestination(int64_t index, bool internal, const CTxDestination&) override;
    bool TopUp(unsigned int size = 0) override;
    std::vector<WalletDestination> MarkUnusedAddresses(const CScript& script) override;
    bool SetupGeneration(bool force = false) override;
    bool IsHD() const override;
    bool CanGetAddresses(bool internal = false) const override;
    bool Upgrade(int prev_version, int new_version, bilingual_str& error) override;
    bool HavePrivateKeys() const override;
    void HandleDatabaseRewrite() override;
    std::optional<int64_t> GetOldestKeyPoolTime() const override;
    unsigned int GetKeyPoolSize() const override;
    int64_t GetTimeFirstKey() const override;

    //! Stores a key pair with its record through batch ("key", or "ckey" once the wallet has master
    //! keys); the key's watched forms stop being watched.
    bool AddKeyPubKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore);
    bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey) override;
    //! Lowers the first-key time to nCreateTime (a time below 2 means unknown: the chain's start, 1)
    //! and announces the first-key time, changed or not.
    void UpdateTimeFirstKey(int64_t nCreateTime) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore);
    //! The data store's loaders, also lowering the first-key time to the record's creation time.
    void LoadKeyMetadata(const CKeyID& keyID, const CKeyMetadata& metadata) override;
    void LoadScriptMetadata(const CScriptID& script_id, const CKeyMetadata& metadata) override;

    //! Records a key's origin (and its path text) in its metadata, written with overwrite.
    bool AddKeyOriginWithDB(WalletBatch& batch, const CPubKey& pubkey, const KeyOriginInfo& info);
    //! Watches dest and writes its records; with create_time, that becomes the script's creation time.
    bool AddWatchOnlyWithDB(WalletBatch& batch, const CScript& dest) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore);
    bool AddWatchOnlyWithDB(WalletBatch& batch, const CScript& dest, int64_t create_time) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore);

    // Imports. Items already held are skipped with a log line; a failure stops the import with the
    // items before it kept (in memory and on disk). A timestamp is the items' creation time.
    bool ImportScripts(std::set<CScript> scripts, int64_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore);
    bool ImportPrivKeys(const std::map<CKeyID, CKey>& privkey_map, int64_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore);
    //! Watches each listed key found in pubkey_map (into the keypool when add_keypool); records every origin.
    bool ImportPubKeys(const std::vector<std::pair<CKeyID, bool>>& ordered_pubkeys, const std::map<CKeyID, CPubKey>& pubkey_map,
                       const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins, bool add_keypool,
                       int64_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore);
    //! Watches each script; with solving data, scripts already owned are left alone.
    bool ImportScriptPubKeys(const std::set<CScript>& script_pub_keys, bool have_solving_data, int64_t timestamp)
        EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore);

    //! Stops watching dest (and its bare key) and erases its records; signals when nothing is watched any more.
    bool RemoveWatchOnly(const CScript& dest);
    //! Stores a redeem script and writes its "cscript" record.
    bool AddCScript(const CScript& redeemScript) override;
    bool AddCScriptWithDB(WalletBatch& batch, const CScript& redeemScript);
    //! Stores an encrypted key and writes its "ckey" record (through the encryption batch while one runs).
    bool AddCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret);
    //! The ids of the keys the wallet's current form holds: encrypted ones once it has encryption keys.
    std::set<CKeyID> GetKeys() const override;

    //! Encrypts every plain key under master_key, writing through batch; false (keys left unencrypted
    //! dropped from memory) when encrypted keys already exist or any step fails.
    bool Encrypt(const CKeyingMaterial& master_key, WalletBatch* batch) override;
    bool HaveCryptedKeys() const override;
    std::unique_ptr<CKeyMetadata> GetMetadata(const CTxDestination& dest) const override;

    bool SignTransaction(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                         std::map<int, bilingual_str>& input_errors, std::optional<CAmount>* total = nullptr) const override;
    SigningResult SignMessage(MessageSignatureFormat format, const std::string& message, const CTxDestination& dest,
                              std::string& str_sig) const override;
    /**
     * Fills each unsigned input with what the store knows (scripts, public keys, and key paths when
     * vep32derivs is set) and, with sign, signs it; then fills each output. Secrets are withheld
     * unless signing. n_signed counts the inputs handled (without sign) or signed (with it).
     * SIGHASH_DIFFERS when signing an input that records a sighash type the request does not match,
     * INPUTS_MISSING when an input's previous transaction lacks the spent output. A PSVT with fewer
     * inputs than its transaction throws std::out_of_range. The warnings are not used.
     */
    std::optional<common::PSVTError> FillPSVT(PartiallySignedTransaction& psvt, const PrecomputedTransactionData& txdata,
                                              int sighash_type = 1, bool sign = true, bool vep32derivs = false,
                                              int* n_signed = nullptr, bool finalize = true,
                                              std::vector<bilingual_str>* warnings = nullptr) const override;

    //! Adds key origins to the metadata of HD keys recorded before origins existed (seed entries and
    //! entries whose seed is not held are left alone); nothing while locked or once upgraded.
    void UpgradeKeyMetadata();

    //! Appends a key to the internal or external pool, writing its "pool" record.
    void AddKeypoolPubkeyWithDB(const CPubKey& pubkey, const bool internal, WalletBatch& batch);
    //! Empties the pools (erasing their records) and fills them again.
    bool NewKeyPool();
    size_t KeypoolCountExternalKeys() const;
    bool CanGenerateKeys() const;

    //! A key of chain (the active chain: also into a pool by the caller), or a random one without HD.
    //! A caller making many keys passes a cache so the chain's branch keys are derived once.
    CPubKey GenerateNewKey(WalletBatch& batch, CHDChain& hd_chain, bool internal = false, BranchKeyCache* cache = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore);
    CPubKey GenerateNewSeed();
    CPubKey DeriveNewSeed(const CKey& key);
    //! Makes the key the seed of a new active chain; the former chain becomes inactive.
    void SetHDSeed(const CPubKey& key);
    void AddHDChain(const CHDChain& chain);

    //! Learns the redeem script a compressed key needs for the output type.
    void LearnRelatedScripts(const CPubKey& key, OutputType type);
    void LearnAllRelatedScripts(const CPubKey& key);
};

/** The public view of a legacy store: scripts, public keys and origins, never a private key. */
class LegacySigningProvider : public SigningProvider
{
    const LegacyDataSPKM& m_spk_man;

public:
    explicit LegacySigningProvider(const LegacyDataSPKM& spk_man) : m_spk_man{spk_man} {}

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override { return m_spk_man.GetCScript(scriptid, script); }
    bool HaveCScript(const CScriptID& scriptid) const override { return m_spk_man.HaveCScript(scriptid); }
    bool GetPubKey(const CKeyID& address, CPubKey& pubkey) const override { return m_spk_man.GetPubKey(address, pubkey); }
    bool GetKey(const CKeyID&, CKey&) const override { return false; }
    bool HaveKey(const CKeyID&) const override { return false; }
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override { return m_spk_man.GetKeyOrigin(keyid, info); }
};

} // namespace wallet

#endif // TARNWICK_WALLET_SCRIPTPUBKEYMAN_LEGACY_H
