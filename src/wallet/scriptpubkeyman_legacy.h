// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_SCRIPTPUBKEYMAN_LEGACY_H
#define TARNWICK_WALLET_SCRIPTPUBKEYMAN_LEGACY_H

#include <pubkey.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <threadsafety.h>
#include <util/hasher.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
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

class LegacyDataSPKM;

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

    //! The ids of the keys a descriptor inferred for script finds, in key-id order.
    std::vector<CKeyID> KeyIdsOfScript(const CScript& script, const SigningProvider& provider) const;
    //! The scripts the store's keys, redeem scripts and watched scripts could pay to.
    std::unordered_set<CScript, SaltedBytesHasher> CollectCandidateScripts() const;

    //! Erases every legacy record in one transaction; false (and nothing erased) on any failure.
    bool DeleteRecords();
    bool DeleteRecordsWithDB(WalletBatch& batch);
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
