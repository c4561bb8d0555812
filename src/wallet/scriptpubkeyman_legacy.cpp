// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/scriptpubkeyman_legacy.h>

#include <addresstype.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/sign.h>
#include <script/solver.h>
#include <wallet/crypter.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace wallet {

namespace {

//! Larger redeem scripts can never be spent.
constexpr size_t MAX_REDEEM_SCRIPT_SIZE{520};
constexpr size_t COMPRESSED_KEY_SIZE{33};
constexpr size_t KEY_HASH_SIZE{20};
constexpr size_t MLDSA_KEY_HASH_SIZE{32};

bool HaveKeys(const std::vector<std::vector<unsigned char>>& pubkeys, const LegacyDataSPKM& keystore)
{
    return std::all_of(pubkeys.begin(), pubkeys.end(), [&](const std::vector<unsigned char>& bytes) {
        return keystore.HaveKey(CPubKey{bytes}.GetID());
    });
}

//! The script id of the pay-to-script-hash wrapping of a version-0 witness program.
CScriptID WrappingScriptId(std::span<const unsigned char> program)
{
    return CScriptID{CScript{} << OP_0 << std::vector<unsigned char>(program.begin(), program.end())};
}

} // namespace

IsMineResult IsMineInner(const LegacyDataSPKM& keystore, const CScript& script, IsMineSigVersion sigversion,
                         bool recurse_scripthash)
{
    IsMineResult ret{IsMineResult::NO};
    std::vector<std::vector<unsigned char>> solutions;
    const TxoutType kind{ClassifyOutputScript(script, solutions)};

    switch (kind) {
    case TxoutType::PUBKEY: {
        // Witness scripts may only use compressed keys.
        if (sigversion == IsMineSigVersion::WITNESS_V0 && solutions[0].size() != COMPRESSED_KEY_SIZE) return IsMineResult::INVALID;
        if (keystore.HaveKey(CPubKey{solutions[0]}.GetID())) ret = std::max(ret, IsMineResult::SPENDABLE);
        break;
    }
    case TxoutType::PUBKEYHASH: {
        const CKeyID keyid{uint160{solutions[0]}};
        if (sigversion == IsMineSigVersion::WITNESS_V0) {
            CPubKey pubkey;
            if (keystore.GetPubKey(keyid, pubkey) && !pubkey.IsCompressed()) return IsMineResult::INVALID;
        }
        if (keystore.HaveKey(keyid)) ret = std::max(ret, IsMineResult::SPENDABLE);
        break;
    }
    case TxoutType::SCRIPTHASH: {
        // Script hashes nest only at the top.
        if (sigversion != IsMineSigVersion::TOP) return IsMineResult::INVALID;
        CScript subscript;
        if (keystore.GetCScript(CScriptID{uint160{solutions[0]}}, subscript)) {
            ret = std::max(ret, recurse_scripthash ? IsMineInner(keystore, subscript, IsMineSigVersion::P2SH, true)
                                                   : IsMineResult::SPENDABLE);
        }
        break;
    }
    case TxoutType::WITNESS_V0_SCRIPTHASH: {
        if (sigversion == IsMineSigVersion::WITNESS_V0) return IsMineResult::INVALID;
        // A bare witness output is ours only once its wrapping was learned.
        if (sigversion == IsMineSigVersion::TOP && !keystore.HaveCScript(WrappingScriptId(solutions[0]))) break;
        uint160 hash;
        CRIPEMD160().Write(solutions[0].data(), solutions[0].size()).Finalize(hash.begin());
        CScript subscript;
        if (keystore.GetCScript(CScriptID{hash}, subscript)) {
            ret = std::max(ret, recurse_scripthash ? IsMineInner(keystore, subscript, IsMineSigVersion::WITNESS_V0, true)
                                                   : IsMineResult::SPENDABLE);
        }
        break;
    }
    case TxoutType::WITNESS_V0_KEYHASH: {
        if (sigversion == IsMineSigVersion::WITNESS_V0) return IsMineResult::INVALID;
        if (sigversion == IsMineSigVersion::TOP && !keystore.HaveCScript(WrappingScriptId(solutions[0]))) break;
        ret = std::max(ret, IsMineInner(keystore, ScriptForDestination(PKHash{uint160{solutions[0]}}),
                                        IsMineSigVersion::WITNESS_V0, true));
        break;
    }
    case TxoutType::MULTISIG: {
        // Bare multisig is never ours; only its script-hash forms can be.
        if (sigversion == IsMineSigVersion::TOP) break;
        const std::vector<std::vector<unsigned char>> keys(solutions.begin() + 1, solutions.begin() + solutions.size() - 1);
        if (sigversion == IsMineSigVersion::WITNESS_V0) {
            for (const auto& key : keys) {
                if (key.size() != COMPRESSED_KEY_SIZE) return IsMineResult::INVALID;
            }
        }
        if (HaveKeys(keys, keystore)) ret = std::max(ret, IsMineResult::SPENDABLE);
        break;
    }
    case TxoutType::CHECKMODERNSIG: {
        if (solutions[0].size() != MLDSA_KEY_HASH_SIZE) break;
        uint8_t mldsa_kind{0};
        CKeyID source;
        if (keystore.GetMldsaKeyInfo(uint256{solutions[0]}, mldsa_kind, source) && keystore.HaveKey(source)) {
            ret = std::max(ret, IsMineResult::SPENDABLE);
        }
        break;
    }
    case TxoutType::NONSTANDARD:
    case TxoutType::ANCHOR:
    case TxoutType::NULLDATA:
    case TxoutType::WITNESS_V1_TAPROOT:
    case TxoutType::WITNESS_UNKNOWN:
    case TxoutType::CHECKMODERNPOLICY:
        break;
    }

    if (ret == IsMineResult::NO && keystore.HaveWatchOnly(script)) ret = IsMineResult::WATCH_ONLY;
    return ret;
}

isminetype LegacyDataSPKM::IsMine(const CScript& script) const
{
    switch (IsMineInner(*this, script, IsMineSigVersion::TOP)) {
    case IsMineResult::INVALID:
    case IsMineResult::NO:
        return ISMINE_NO;
    case IsMineResult::WATCH_ONLY:
        return ISMINE_WATCH_ONLY;
    case IsMineResult::SPENDABLE:
        return ISMINE_SPENDABLE;
    }
    return ISMINE_NO;
}

bool LegacyDataSPKM::CheckDecryptionKey(const CKeyingMaterial& master_key)
{
    LOCK(cs_KeyStore);
    if (!mapKeys.empty()) {
        // A store holding plain keys has nothing the master key could open.
        throw std::runtime_error{"CheckDecryptionKey: plain keys held beside encrypted ones"};
    }
    bool keyPass{mapCryptedKeys.empty()};
    bool keyFail{false};
    WalletBatch batch{m_storage.GetDatabase()};
    for (const auto& [keyid, entry] : mapCryptedKeys) {
        const auto& [pubkey, secret] = entry;
        CKey key;
        if (!DecryptPrivateKey(master_key, secret, pubkey, key)) {
            keyFail = true;
            break;
        }
        keyPass = true;
        if (m_decryption_checked) break;
        // The record was loaded without a verified checksum: write it back with one.
        batch.WriteCryptedKey(pubkey, secret, mapKeyMetadata[keyid]);
    }
    if (keyPass && keyFail) {
        LogWarning("The wallet is probably corrupted: Some keys decrypt but not all.");
        throw std::runtime_error{"Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt."};
    }
    if (keyFail || !keyPass) return false;
    m_decryption_checked = true;
    return true;
}

bool LegacyDataSPKM::IsInActiveKeypool(const CScript& script) const
{
    LOCK(cs_KeyStore);
    if (IsMine(script) == ISMINE_NO) return false;
    for (const CKeyID& keyid : KeyIdsOfScript(script, *this)) {
        const auto it{mapKeyMetadata.find(keyid)};
        if (it == mapKeyMetadata.end()) return false;
        if (!it->second.hd_seed_id.IsNull() && it->second.hd_seed_id == m_hd_chain.seed_id) return true;
    }
    return false;
}

std::unique_ptr<SigningProvider> LegacyDataSPKM::GetSolvingProvider(const CScript&) const
{
    return std::make_unique<LegacySigningProvider>(*this);
}

bool LegacyDataSPKM::CanProvide(const CScript& script, SignatureData& sigdata)
{
    const IsMineResult ismine{IsMineInner(*this, script, IsMineSigVersion::TOP, /*recurse_scripthash=*/false)};
    if (ismine == IsMineResult::SPENDABLE || ismine == IsMineResult::WATCH_ONLY) return true;
    // Not ours, but the keys we hold may still sign part of it.
    ProduceInputSignature(*this, PlainDummySignatureCreator, script, sigdata);
    if (sigdata.signatures.empty()) return false;
    return std::any_of(sigdata.signatures.begin(), sigdata.signatures.end(),
                       [&](const auto& entry) { return HaveKey(entry.first); });
}

uint256 LegacyDataSPKM::GetID() const
{
    return uint256::ONE;
}

std::unordered_set<CScript, SaltedBytesHasher> LegacyDataSPKM::CollectCandidateScripts() const
{
    LOCK(cs_KeyStore);
    std::unordered_set<CScript, SaltedBytesHasher> candidates;
    const auto add_key_scripts = [&](const CPubKey& pubkey) {
        candidates.insert(ScriptForRawPubKey(pubkey));
        candidates.insert(ScriptForDestination(PKHash{pubkey}));
        const CScript witness{ScriptForDestination(WitnessV0KeyHash{pubkey})};
        candidates.insert(witness);
        candidates.insert(ScriptForDestination(ScriptHash{witness}));
    };
    const auto add_script_forms = [&](const CScript& script) {
        candidates.insert(script);
        candidates.insert(ScriptForDestination(ScriptHash{script}));
        const CScript witness{ScriptForDestination(WitnessV0ScriptHash{script})};
        candidates.insert(witness);
        candidates.insert(ScriptForDestination(ScriptHash{witness}));
    };
    for (const auto& [keyid, key] : mapKeys) add_key_scripts(key.GetPubKey());
    for (const auto& [keyid, entry] : mapCryptedKeys) add_key_scripts(entry.first);
    for (const auto& [scriptid, script] : mapScripts) add_script_forms(script);
    for (const CScript& script : setWatchOnly) add_script_forms(script);
    return candidates;
}

std::unordered_set<CScript, SaltedBytesHasher> LegacyDataSPKM::GetScriptPubKeys() const
{
    std::unordered_set<CScript, SaltedBytesHasher> owned;
    for (const CScript& script : CollectCandidateScripts()) {
        if (IsMine(script) != ISMINE_NO) owned.insert(script);
    }
    return owned;
}

bool LegacyDataSPKM::AddKeyPubKeyInner(const CKey& key, const CPubKey& pubkey)
{
    LOCK(cs_KeyStore);
    if (!mapCryptedKeys.empty()) return false; // never mix plain keys into an encrypted store
    return FillableSigningProvider::AddKeyPubKey(key, pubkey);
}

bool LegacyDataSPKM::HaveKey(const CKeyID& address) const
{
    LOCK(cs_KeyStore);
    if (!m_storage.HasEncryptionKeys()) return FillableSigningProvider::HaveKey(address);
    return mapCryptedKeys.count(address) > 0;
}

bool LegacyDataSPKM::GetKey(const CKeyID& address, CKey& keyOut) const
{
    LOCK(cs_KeyStore);
    if (!m_storage.HasEncryptionKeys()) return FillableSigningProvider::GetKey(address, keyOut);
    const auto it{mapCryptedKeys.find(address)};
    if (it == mapCryptedKeys.end()) return false;
    const auto& [pubkey, secret] = it->second;
    return m_storage.WithEncryptionKey([&](const CKeyingMaterial& master_key) {
        return DecryptPrivateKey(master_key, secret, pubkey, keyOut);
    });
}

bool LegacyDataSPKM::GetPubKey(const CKeyID& address, CPubKey& vchPubKeyOut) const
{
    LOCK(cs_KeyStore);
    if (!m_storage.HasEncryptionKeys()) {
        if (!FillableSigningProvider::GetPubKey(address, vchPubKeyOut)) return GetWatchPubKey(address, vchPubKeyOut);
        return true;
    }
    const auto it{mapCryptedKeys.find(address)};
    if (it != mapCryptedKeys.end()) {
        vchPubKeyOut = it->second.first;
        return true;
    }
    return GetWatchPubKey(address, vchPubKeyOut);
}

bool LegacyDataSPKM::GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const
{
    CKeyMetadata meta;
    {
        LOCK(cs_KeyStore);
        const auto it{mapKeyMetadata.find(keyid)};
        if (it == mapKeyMetadata.end()) return false;
        meta = it->second;
    }
    if (meta.has_key_origin) {
        std::memcpy(info.fingerprint, meta.key_origin.fingerprint, sizeof(info.fingerprint));
        info.path = meta.key_origin.path;
    } else {
        // A key without origin data is its own master.
        std::memcpy(info.fingerprint, keyid.data(), sizeof(info.fingerprint));
    }
    return true;
}

void LegacyDataSPKM::LoadKeyMetadata(const CKeyID& keyID, const CKeyMetadata& metadata)
{
    LOCK(cs_KeyStore);
    mapKeyMetadata[keyID] = metadata;
}

void LegacyDataSPKM::LoadScriptMetadata(const CScriptID& script_id, const CKeyMetadata& metadata)
{
    LOCK(cs_KeyStore);
    mapScriptMetadata[script_id] = metadata;
}

bool LegacyDataSPKM::LoadKey(const CKey& key, const CPubKey& pubkey)
{
    return AddKeyPubKeyInner(key, pubkey);
}

bool LegacyDataSPKM::LoadCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret,
                                    bool checksum_valid)
{
    LOCK(cs_KeyStore);
    if (!checksum_valid) m_decryption_checked = false;
    return AddCryptedKeyInner(vchPubKey, vchCryptedSecret);
}

bool LegacyDataSPKM::AddCryptedKeyInner(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret)
{
    LOCK(cs_KeyStore);
    if (!mapKeys.empty()) return false; // never mix encrypted keys into a plain store
    mapCryptedKeys[vchPubKey.GetID()] = std::make_pair(vchPubKey, vchCryptedSecret);
    LearnKeyScripts(vchPubKey);
    return true;
}

bool LegacyDataSPKM::LoadCScript(const CScript& redeemScript)
{
    if (redeemScript.size() > MAX_REDEEM_SCRIPT_SIZE) {
        WalletLogPrintf("%s: Warning: This wallet contains a redeemScript of size %i which exceeds maximum size %i thus can never be redeemed. Do not use address %s.\n",
                        "LoadCScript", redeemScript.size(), MAX_REDEEM_SCRIPT_SIZE, EncodeAddress(ScriptHash{redeemScript}));
        return true;
    }
    return FillableSigningProvider::AddCScript(redeemScript);
}

bool LegacyDataSPKM::LoadWatchOnly(const CScript& dest)
{
    return AddWatchOnlyInMem(dest);
}

bool LegacyDataSPKM::AddWatchOnlyInMem(const CScript& dest)
{
    LOCK(cs_KeyStore);
    setWatchOnly.insert(dest);
    std::vector<std::vector<unsigned char>> solutions;
    if (ClassifyOutputScript(dest, solutions) == TxoutType::PUBKEY) {
        const CPubKey pubkey{solutions[0]};
        if (pubkey.IsFullyValid()) {
            mapWatchKeys[pubkey.GetID()] = pubkey;
            LearnKeyScripts(pubkey);
        }
    }
    return true;
}

void LegacyDataSPKM::LoadHDChain(const CHDChain& chain)
{
    LOCK(cs_KeyStore);
    m_hd_chain = chain;
}

void LegacyDataSPKM::LoadKeyPool(int64_t nIndex, const CKeyPool& keypool)
{
    LOCK(cs_KeyStore);
    if (keypool.m_pre_split) {
        set_pre_split_keypool.insert(nIndex);
    } else if (keypool.fInternal) {
        setInternalKeyPool.insert(nIndex);
    } else {
        setExternalKeyPool.insert(nIndex);
    }
    m_max_keypool_index = std::max(m_max_keypool_index, nIndex);
    const CKeyID keyid{keypool.vchPubKey.GetID()};
    m_pool_key_to_index[keyid] = nIndex;
    // A "keymeta" record read later replaces this.
    if (mapKeyMetadata.count(keyid) == 0) mapKeyMetadata[keyid] = CKeyMetadata{keypool.nTime};
}

void LegacyDataSPKM::AddInactiveHDChain(const CHDChain& chain)
{
    if (chain.seed_id.IsNull()) {
        WalletLogPrintf("%s: Ignoring an inactive HD chain without a seed id\n", "AddInactiveHDChain");
        return;
    }
    LOCK(cs_KeyStore);
    m_inactive_hd_chains[chain.seed_id] = chain;
}

bool LegacyDataSPKM::HaveWatchOnly() const
{
    LOCK(cs_KeyStore);
    return !setWatchOnly.empty();
}

bool LegacyDataSPKM::HaveWatchOnly(const CScript& dest) const
{
    LOCK(cs_KeyStore);
    return setWatchOnly.count(dest) > 0;
}

bool LegacyDataSPKM::GetWatchPubKey(const CKeyID& address, CPubKey& pubkey_out) const
{
    LOCK(cs_KeyStore);
    const auto it{mapWatchKeys.find(address)};
    if (it == mapWatchKeys.end()) return false;
    pubkey_out = it->second;
    return true;
}

std::vector<CKeyID> LegacyDataSPKM::KeyIdsOfScript(const CScript& script, const SigningProvider& provider) const
{
    const std::unique_ptr<Descriptor> desc{InferDescriptorForScript(script, provider)};
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!desc || !desc->Expand(0, SigningProvider{}, scripts, out)) return {};
    std::vector<CKeyID> ids;
    ids.reserve(out.pubkeys.size());
    for (const auto& [keyid, pubkey] : out.pubkeys) ids.push_back(keyid);
    return ids;
}

bool LegacyDataSPKM::DeleteRecords()
{
    return RunWithinTxn(m_storage.GetDatabase(), "delete legacy records",
                        [&](WalletBatch& batch) { return DeleteRecordsWithDB(batch); });
}

bool LegacyDataSPKM::DeleteRecordsWithDB(WalletBatch& batch)
{
    LOCK(cs_KeyStore);
    return batch.EraseRecords(DBKeys::LEGACY_TYPES);
}

} // namespace wallet
