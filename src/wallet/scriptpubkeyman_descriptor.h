// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_SCRIPTPUBKEYMAN_DESCRIPTOR_H
#define TARNWICK_WALLET_SCRIPTPUBKEYMAN_DESCRIPTOR_H

#include <key.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wallet {

/**
 * The key manager of descriptor wallets: one output descriptor with the private keys its key expressions
 * need, held plain (unencrypted wallet) or encrypted (encrypted wallet), never both. Scripts are derived
 * ahead of use up to the range end; ML-DSA key expressions have no public derivation, so a new index of
 * them needs the private keys at hand and a locked or watch-only manager hands out only indexes whose
 * cache entries were derived and stored before. Every member is guarded by cs_key_manager, which is
 * recursive and taken after the wallet's lock.
 */
class DescriptorScriptPubKeyMan : public ScriptPubKeyMan
{
public:
    using PubKeyMap = std::map<CPubKey, int32_t>;
    using CryptedKeyMap = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;
    using KeyMap = std::map<CKeyID, CKey>;

    //! Guards every member; the wallet takes it for the operations that require it.
    mutable RecursiveMutex cs_key_manager;

private:
    std::map<CScript, int32_t> m_map_script_pub_keys GUARDED_BY(cs_key_manager);
    //! The script of each derived index (the last one when an index yields several).
    std::map<int32_t, CScript> m_map_index_scripts GUARDED_BY(cs_key_manager);
    //! Each public key met while expanding, with the first index that produced it.
    PubKeyMap m_map_pubkeys GUARDED_BY(cs_key_manager);
    int32_t m_max_cached_index GUARDED_BY(cs_key_manager){-1};
    //! A payment reached an index this copy of the wallet had not handed out, and the range could not
    //! be derived on to the look-ahead after it (memory only: a load that meets the payment again
    //! finds it so again).
    bool m_look_ahead_outrun GUARDED_BY(cs_key_manager){false};
    KeyMap m_map_keys GUARDED_BY(cs_key_manager);
    CryptedKeyMap m_map_crypted_keys GUARDED_BY(cs_key_manager);
    //! A full decryption check of every encrypted key succeeded once.
    bool m_decryption_checked GUARDED_BY(cs_key_manager){false};
    //! Scripts kept derived ahead of the next index to hand out.
    int64_t m_keypool_size GUARDED_BY(cs_key_manager);
    //! The public expansion output of each index; may hold per-key ML-DSA secrets while unlocked.
    mutable std::map<int32_t, FlatSigningProvider> m_map_signing_providers GUARDED_BY(cs_key_manager);

protected:
    WalletDescriptor m_wallet_descriptor GUARDED_BY(cs_key_manager);

private:

    //! What a top-up changed in memory, to put back when its writes do not reach the database.
    struct TopUpUndo;

    //! Maps the script to the index; with undo, records what the maps held before.
    void AddScriptToMaps(const CScript& script, int32_t index, TopUpUndo* undo = nullptr) EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);
    //! Maps each public key of the expansion output not seen before to index; with undo, records them.
    void MapNewPubKeys(const FlatSigningProvider& out, int32_t index, TopUpUndo* undo = nullptr) EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);
    //! Puts back the state before the top-up that filled undo.
    void RollBack(TopUpUndo& undo) EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);
    //! The range end a top-up of size (0: the keypool size) reaches; never below the derived indexes.
    int32_t TopUpRangeEnd(unsigned int size) const EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);
    //! A top-up of the keypool size would derive nothing and store the descriptor record unchanged.
    bool TopUpIsNoOp() const EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);
    //! TopUpWithDB recording its changes; on a throw it has rolled them back already.
    bool TopUpWithDB(WalletBatch& batch, unsigned int size, TopUpUndo& undo) EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);
    /** Expands the index with the key provider, the public keys the cache holds taken from it; the new
     *  cache entries go into scratch. Clears scripts and out first. */
    bool ExpandWithKeys(int32_t index, const FlatSigningProvider& keys, std::vector<CScript>& scripts, FlatSigningProvider& out,
                        DescriptorCache& scratch) const EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);
    //! Merges the new cache entries into the descriptor's cache and writes those it did not hold; when
    //! the write fails the cache is left as it was.
    bool MergeAndWriteCache(WalletBatch& batch, const DescriptorCache& scratch) EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);
    //! Writes the descriptor through a batch of its own; the write's result.
    bool WriteDescriptorNow() EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);
    //! The message of a failed derivation of a new address of the type.
    bilingual_str DerivationFailure(OutputType type) const EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);

public:
    DescriptorScriptPubKeyMan(WalletStorage& storage, const WalletDescriptor& descriptor, int64_t keypool_size);
    DescriptorScriptPubKeyMan(WalletStorage& storage, int64_t keypool_size);

    uint256 GetID() const override;
    WalletDescriptor GetWalletDescriptor() const EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);
    //! Both ids are set and equal.
    bool HasWalletDescriptor(const WalletDescriptor& desc) const;
    bool HavePrivateKeys() const override;
    bool HaveCryptedKeys() const override;
    bool HasPrivKey(const CKeyID& keyid) const EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);
    //! The key, decrypted when the wallet is encrypted and unlocked; none when absent or undecryptable.
    std::optional<CKey> GetKey(const CKeyID& keyid) const EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);
    //! Every key the manager can give: the plain keys, or the encrypted ones that decrypt while unlocked.
    KeyMap GetKeys() const EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);

    //! Loads a plain key record (replacing any key under the id); always true.
    bool LoadKey(const CKeyID& keyid, const CKey& key);
    //! Loads an encrypted key record; false, storing nothing, when plain keys are loaded.
    bool LoadCryptedKey(const CKeyID& keyid, const CPubKey& pubkey, const std::vector<unsigned char>& crypted_key);

    /**
     * Stores the key (encrypted when the wallet has master keys) and writes its record through batch.
     * True without writing when the key is already held; false when the wallet is locked, encryption
     * fails or the write fails (the key then stays in memory). The wallet must allow private keys.
     */
    bool AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey) EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);
    //! The same through a batch of its own; throws std::runtime_error when it fails.
    void AddDescriptorKey(const CKey& key, const CPubKey& pubkey);

    /**
     * Whether the master key decrypts the keys: false with plain keys or when a key fails; true
     * without keys. Throws std::runtime_error when some keys decrypt and others do not.
     */
    bool CheckDecryptionKey(const CKeyingMaterial& master_key) override;
    /**
     * Moves every plain key to its encrypted form and writes it (which erases the plain record). False
     * when encrypted keys exist already or a key cannot be encrypted or written; the caller's
     * transaction must then be rolled back. A null batch opens one on the wallet database.
     */
    bool Encrypt(const CKeyingMaterial& master_key, WalletBatch* batch) override;
    //! Wipes the per-key ML-DSA secrets cached in the providers; their public data stays.
    void ClearUnlockedSecrets() override;

    //! Replaces the provider's private keys with GetKeys() and sets its ML-DSA master secret from the
    //! first key, in key-id order, that holds secret bytes.
    void FillKeyProvider(FlatSigningProvider& provider) const EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);
    //! The expansion data of the index (with its private data when asked and held); null when it
    //! cannot be expanded.
    std::unique_ptr<FlatSigningProvider> GetSigningProvider(int32_t index, bool include_private = false) const
        EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager);
    std::unique_ptr<FlatSigningProvider> GetSigningProvider(const CScript& script, bool include_private = false) const;
    //! The provider of the key's index, only when it holds the key's private key.
    std::unique_ptr<FlatSigningProvider> GetSigningProvider(const CPubKey& pubkey) const;

    util::Result<CTxDestination> GetNewDestination(OutputType type) override;
    util::Result<CTxDestination> GetReservedDestination(OutputType type, bool internal, int64_t& index, CKeyPool& keypool) override;
    void ReturnDestination(int64_t index, bool internal, const CTxDestination& addr) override;

    /** Derives ahead in one database transaction (none, and true, when size is 0 and there is nothing
     *  to derive or store); false when it cannot begin or an index does not expand. Throws
     *  std::runtime_error when the commit fails, leaving memory as it was before. */
    bool TopUp(unsigned int size = 0) override;
    /** Derives indexes up to next index + size (0: the keypool size), merging and writing each index's
     *  new cache entries, then writes the descriptor. False when an index does not expand (the earlier
     *  ones stay); throws std::runtime_error when a cache write fails, leaving memory as it was before. */
    bool TopUpWithDB(WalletBatch& batch, unsigned int size = 0);

    //! Marks every index up to the script's as used; the destinations marked.
    std::vector<WalletDestination> MarkUnusedAddresses(const CScript& script) override;
    isminetype IsMine(const CScript& script) const override;
    bool IsInActiveKeypool(const CScript& script) const override;
    bool CanGetAddresses(bool internal = false) const override;
    bool IsHD() const override;
    unsigned int GetKeyPoolSize() const override;
    int64_t GetTimeFirstKey() const override;
    std::optional<int64_t> GetOldestKeyPoolTime() const override;
    std::unordered_set<CScript, SaltedBytesHasher> GetScriptPubKeys() const override;
    std::unordered_set<CScript, SaltedBytesHasher> GetScriptPubKeys(int32_t minimum_index) const;
    /** One past the highest index derived so far (0 when none). */
    int32_t GetEndRange() const;
    /** Whether a payment to an index this copy never handed out (another copy of the wallet went on)
     *  moved the next index on while the range could not be derived on to the look-ahead after it (a
     *  locked or watch-only ML-DSA manager): payments to the addresses beyond go unrecognised until a
     *  top-up derives them. Handing out addresses and payments to those handed out never set it; a
     *  top-up that reaches the look-ahead clears it. */
    bool LookAheadOutrun() const;

    /** Takes the loaded cache and maps the scripts every index of the range expands to from it; an
     *  index that does not expand is skipped. Throws std::runtime_error when a script maps twice. */
    void LoadCache(const DescriptorCache& cache);
    //! After the keys are loaded: derives in memory the indexes of the range the cache could not expand.
    void RederiveUncachedScripts();

    /**
     * Gives a manager without a descriptor the wallet's default descriptor of the type over the master
     * key and stores, through the caller's batch (one database transaction with the caller's other
     * writes): the master private key, the descriptor, the derived-ahead scripts' cache entries, and
     * the cleared blank flag. False, nothing written, when the manager has a descriptor already.
     * Throws std::runtime_error when the key or the descriptor cannot be written; the manager is then
     * left without descriptor or key, as before.
     */
    bool SetupDescriptorGeneration(WalletBatch& batch, const CExtKey& master_key, OutputType addr_type, bool internal);
    /** Whether descriptor may replace the manager's: the same descriptor, with a range holding the
     *  current one when ranged. False with the reason in error. */
    bool CheckDescriptorUpdate(const WalletDescriptor& descriptor, std::string& error) const;
    /** Replaces the descriptor by an extension of it (see CheckDescriptorUpdate; throws
     *  std::runtime_error when refused). Keys and cached providers stay; the derived scripts are
     *  forgotten until the next top-up derives them again. */
    void UpdateWalletDescriptor(const WalletDescriptor& descriptor);
    //! Writes the descriptor record; throws std::runtime_error when that fails.
    void WriteDescriptor();
    //! The same through the caller's batch (inside its database transaction).
    void WriteDescriptor(WalletBatch& batch);

    /** Everything the manager holds in memory: taken before a database transaction changes it, put
     *  back when that transaction is not committed, so that memory never holds what the store lacks. */
    struct State {
        std::map<CScript, int32_t> script_pub_keys;
        std::map<int32_t, CScript> index_scripts;
        PubKeyMap pubkeys;
        int32_t max_cached_index;
        KeyMap keys;
        CryptedKeyMap crypted_keys;
        bool decryption_checked;
        std::map<int32_t, FlatSigningProvider> signing_providers;
        WalletDescriptor descriptor;
    };
    State GetState() const;
    void RestoreState(State state);
    /** The descriptor's normalised public text, or with priv its text with private keys (false when
     *  the keys are not at hand: watch-only, or locked). */
    bool GetDescriptorString(std::string& out, bool priv) const;
    /** Once, on an unlocked wallet: adds to the cache the last hardened extended public keys of
     *  index 0 and writes them. Throws std::runtime_error when the descriptor does not expand or the
     *  write fails. */
    void UpgradeDescriptorCache();

    //! The public data of an owned script, enough to solve but not to sign it.
    std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript& script) const override;
    //! Whether the script is owned; the signature data is not consulted.
    bool CanProvide(const CScript& script, SignatureData& sigdata) override;
    /** Signs every input with the keys of the owned scripts among the spent coins; true when every
     *  input ends up signed, else false with a text per input in input_errors. */
    bool SignTransaction(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                         std::map<int, bilingual_str>& input_errors, std::optional<CAmount>* total = nullptr) const override;
    /** Signs the message for an owned destination: a compact signature of its key (LEGACY, key-hash
     *  destinations only) or a script-based proof (every other format). */
    SigningResult SignMessage(MessageSignatureFormat format, const std::string& message, const CTxDestination& dest,
                              std::string& str_sig) const override;
    /**
     * Adds what the manager knows of each input and output (scripts, public keys, and key paths when
     * vep32derivs is set) and, with sign, signs the inputs it holds keys for. Inputs already signed
     * are skipped; secrets are withheld unless signing. n_signed counts the inputs handled (without
     * sign) or signed (with it). SIGHASH_DIFFERS when an input records a sighash type the request
     * does not match, INPUTS_MISSING when an input's previous transaction lacks the spent output.
     */
    std::optional<common::PSVTError> FillPSVT(PartiallySignedTransaction& psvt, const PrecomputedTransactionData& txdata,
                                              int sighash_type = 1, bool sign = true, bool vep32derivs = false,
                                              int* n_signed = nullptr, bool finalize = true,
                                              std::vector<bilingual_str>* warnings = nullptr) const override;
    //! The key origin of the destination's key with the descriptor's creation time; none when unknown.
    std::unique_ptr<CKeyMetadata> GetMetadata(const CTxDestination& dest) const override;
};

} // namespace wallet

#endif // TARNWICK_WALLET_SCRIPTPUBKEYMAN_DESCRIPTOR_H
