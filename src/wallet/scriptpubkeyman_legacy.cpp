// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/scriptpubkeyman_legacy.h>

#include <addresstype.h>
#include <common/optin_signing.h>
#include <common/signmessage.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <psvt.h>
#include <script/descriptor.h>
#include <script/sign.h>
#include <script/solver.h>
#include <hash.h>
#include <util/check.h>
#include <util/keypath.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/crypter.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace wallet {

namespace {

//! Larger redeem scripts can never be spent.
constexpr size_t MAX_REDEEM_SCRIPT_SIZE{520};
// One prefix byte and the 32 bytes of the x coordinate. An uncompressed key has 65 bytes, so the
// length alone tells the two forms apart.
constexpr size_t COMPRESSED_KEY_SIZE{33};
constexpr size_t MLDSA_KEY_HASH_SIZE{32};

// Every listed key must be held. Holding two keys of a 2-of-3 script gives false, although two
// signatures would satisfy it, because another party could still take part in spending. An empty
// list gives true.
bool HaveKeys(const std::vector<std::vector<unsigned char>>& pubkeys, const LegacyDataSPKM& keystore)
{
    return std::all_of(pubkeys.begin(), pubkeys.end(), [&](const std::vector<unsigned char>& bytes) {
        return keystore.HaveKey(CPubKey{bytes}.GetID());
    });
}

//! The script id of the pay-to-script-hash wrapping of a version-0 witness program.
CScriptID WrappingScriptId(std::span<const unsigned char> program)
{
    // A 20-byte program makes a 22-byte script (OP_0, the push length, the program) and a 32-byte
    // one makes 34 bytes. IsMineInner looks for this id among the stored scripts, and
    // LearnRelatedScripts is one place that puts such a script there.
    return CScriptID{CScript{} << OP_0 << std::vector<unsigned char>(program.begin(), program.end())};
}

} // namespace

// Judges a script in its context: TOP for an output script, P2SH for a redeem script, WITNESS_V0
// for what a witness program commits to. A direct return of INVALID skips the watch-only test at
// the end, while a break still reaches it. With recurse_scripthash false, a script hash counts as
// SPENDABLE as soon as its script is stored, without a look at the keys inside.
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
        // The comparison with false is deliberate: an unknown key gives nullopt, which does not
        // equal false. Such a key falls through to the HaveKey test and is simply not held, where
        // a plain negation would call the script INVALID.
        if (sigversion == IsMineSigVersion::WITNESS_V0 && keystore.IsKeyCompressed(keyid) == false) return IsMineResult::INVALID;
        if (keystore.HaveKey(keyid)) ret = std::max(ret, IsMineResult::SPENDABLE);
        break;
    }
    case TxoutType::SCRIPTHASH: {
        // Script hashes nest only at the top.
        if (sigversion != IsMineSigVersion::TOP) return IsMineResult::INVALID;
        CScript subscript;
        if (keystore.GetCScript(CScriptID{uint160{solutions[0]}}, subscript)) {
            // A wrapped witness key hash takes three levels: the script hash at TOP finds the
            // stored program, the program is judged as P2SH, and its key hash is then judged as
            // WITNESS_V0, where the key is looked up.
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
        // A witness script hash is the SHA-256 of the script, while stored scripts are indexed by
        // RIPEMD-160 of that SHA-256. Hashing the 32-byte program once more therefore gives the
        // script id without knowing the script.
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
        // The key hash is judged as an ordinary pay-to-pubkey-hash script, but in the WITNESS_V0
        // context, so that the rule against uncompressed keys applies to it.
        ret = std::max(ret, IsMineInner(keystore, ScriptForDestination(PKHash{uint160{solutions[0]}}),
                                        IsMineSigVersion::WITNESS_V0, true));
        break;
    }
    case TxoutType::MULTISIG: {
        // Bare multisig is never ours; only its script-hash forms can be.
        if (sigversion == IsMineSigVersion::TOP) break;
        // The first and last solutions are the two numbers of the multisig and the keys lie
        // between them. A 2-of-3 script has five solutions, and this range takes the three at
        // positions 1 to 3.
        const std::vector<std::vector<unsigned char>> keys(solutions.begin() + 1, solutions.begin() + solutions.size() - 1);
        if (sigversion == IsMineSigVersion::WITNESS_V0) {
            // A single uncompressed key makes the whole witness script INVALID, even if the store
            // holds all the keys.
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
        // Two things must hold: the store has a record for this key hash, and it also holds the
        // source key that the record names. The record alone does not make the output spendable.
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

    // Watching is the last resort: it is consulted only when nothing above claimed the script, so
    // a script that is both watched and spendable stays SPENDABLE.
    if (ret == IsMineResult::NO && keystore.HaveWatchOnly(script)) ret = IsMineResult::WATCH_ONLY;
    return ret;
}

// Callers do not see the difference between INVALID and NO; both become ISMINE_NO.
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

// Tests the master key by opening stored secrets with it. The result is true when the keys tried
// all open and false when the first one does not. It throws when some open and a later one fails,
// since one master key should open them all.
bool LegacyDataSPKM::CheckDecryptionKey(const CKeyingMaterial& master_key)
{
    LOCK(cs_KeyStore);
    if (!mapKeys.empty()) {
        // A store holding plain keys has nothing the master key could open.
        throw std::runtime_error{"CheckDecryptionKey: plain keys held beside encrypted ones"};
    }
    // With no encrypted keys there is nothing to contradict the master key, so an empty store
    // accepts it.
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
        // Once the store was checked in full, one opened key is proof enough. After a load without
        // checksums, 100 keys cost 100 decryptions on the next successful check and a single one
        // on those that follow.
        if (m_decryption_checked) break;
        // The record was loaded without a verified checksum: write it back with one.
        batch.WriteCryptedKey(pubkey, secret, mapKeyMetadata[keyid]);
    }
    if (keyPass && keyFail) {
        LogWarning("The wallet is probably corrupted: Some keys decrypt but not all.");
        throw std::runtime_error{"Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt."};
    }
    // The mixed case has thrown by now, so a failure here means that no key opened: the master key
    // is wrong, which is an ordinary result and not damage.
    if (keyFail || !keyPass) return false;
    // Set only after a successful pass. If it were set earlier, a failed attempt would stop later
    // calls from checking and rewriting the remaining records.
    m_decryption_checked = true;
    return true;
}

// True only for an owned script with a key that came from the current HD seed. Keys of inactive
// chains and keys without a seed do not count, and the first key without metadata ends the search
// with false.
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
    // The script plays no part: one provider over the whole store serves every request, since keys
    // and scripts are looked up by id when they are needed.
    return std::make_unique<LegacySigningProvider>(*this);
}

bool LegacyDataSPKM::CanProvide(const CScript& script, SignatureData& sigdata)
{
    // Without recursion, holding the redeem or witness script is enough here, even if some of its
    // keys are missing. The full ownership test of IsMine would be too strict for a manager that
    // can contribute only part of a signature.
    const IsMineResult ismine{IsMineInner(*this, script, IsMineSigVersion::TOP, /*recurse_scripthash=*/false)};
    if (ismine == IsMineResult::SPENDABLE || ismine == IsMineResult::WATCH_ONLY) return true;
    // Not ours, but the keys we hold may still sign part of it.
    ProduceInputSignature(*this, PlainDummySignatureCreator, script, sigdata);
    if (sigdata.signatures.empty()) return false;
    // sigdata may arrive with signatures from other holders, so a non-empty list proves nothing by
    // itself. At least one entry has to belong to a key in this store.
    return std::any_of(sigdata.signatures.begin(), sigdata.signatures.end(),
                       [&](const auto& entry) { return HaveKey(entry.first); });
}

uint256 LegacyDataSPKM::GetID() const
{
    // The id is a constant and does not depend on the content, so it cannot tell two legacy stores
    // apart.
    return uint256::ONE;
}

// Builds a superset of the owned scripts from the keys, stored scripts and watched scripts.
// Nothing is judged here: GetScriptPubKeys passes each candidate through IsMine, so a form listed
// too many costs a lookup and not a wrong answer. The set removes duplicates, such as a witness
// program reached from both its key and its stored script.
std::unordered_set<CScript, SaltedBytesHasher> LegacyDataSPKM::CollectCandidateScripts() const
{
    LOCK(cs_KeyStore);
    std::unordered_set<CScript, SaltedBytesHasher> candidates;
    const auto add_key_scripts = [&](const CPubKey& pubkey) {
        candidates.insert(ScriptForRawPubKey(pubkey));
        candidates.insert(ScriptForDestination(PKHash{pubkey}));
        // The witness forms are listed for uncompressed keys as well; sorting them out is left to
        // the ownership test.
        const CScript witness{ScriptForDestination(WitnessV0KeyHash{pubkey})};
        candidates.insert(witness);
        candidates.insert(ScriptForDestination(ScriptHash{witness}));
    };
    const auto add_script_forms = [&](const CScript& script) {
        // A stored script can itself be an output script, as with the witness program that
        // LearnRelatedScripts adds, so the bare form is a candidate beside its three hashed forms.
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
        // Asking IsMine instead of repeating its rules keeps this list in agreement with what the
        // wallet treats as its own. Watched scripts are included, since they too differ from
        // ISMINE_NO.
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

// Chooses the map by whether the wallet is encrypted, not by whether it is locked. A locked wallet
// therefore still reports its keys as held, although it cannot sign with them.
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
    const CPubKey& pubkey{it->second.first};
    const std::vector<unsigned char>& secret{it->second.second};
    // The secret is decrypted anew on each call and goes only to keyOut; the store itself keeps
    // the ciphertext.
    return m_storage.WithEncryptionKey([&](const CKeyingMaterial& master_key) {
        return DecryptPrivateKey(master_key, secret, pubkey, keyOut);
    });
}

// Needs no decryption, because the public key is kept beside the encrypted secret. Watched public
// keys are the fallback in both branches, so a result here does not mean that the private key is
// held.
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

std::optional<bool> LegacyDataSPKM::IsKeyCompressed(const CKeyID& address) const
{
    LOCK(cs_KeyStore);
    // The same sources, in the same order, as GetPubKey; a plain key knows its form without
    // computing its public key.
    if (!m_storage.HasEncryptionKeys()) {
        const auto it{mapKeys.find(address)};
        if (it != mapKeys.end()) return it->second.IsCompressed();
    } else {
        const auto it{mapCryptedKeys.find(address)};
        if (it != mapCryptedKeys.end()) return it->second.first.IsCompressed();
    }
    // Reached when no private key matched. The final nullopt means that the key is unknown, which
    // IsMineInner has to tell apart from a known uncompressed key.
    const auto it{mapWatchKeys.find(address)};
    if (it == mapWatchKeys.end()) return std::nullopt;
    return it->second.IsCompressed();
}

bool LegacyDataSPKM::GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const
{
    CKeyMetadata meta;
    {
        LOCK(cs_KeyStore);
        const auto it{mapKeyMetadata.find(keyid)};
        if (it == mapKeyMetadata.end()) return false;
        // Copied so that the lock can be released before the fields are read.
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
    // A later record for the same key replaces the earlier entry, including the provisional one
    // that LoadKeyPool makes.
    mapKeyMetadata[keyID] = metadata;
}

void LegacyDataSPKM::LoadScriptMetadata(const CScriptID& script_id, const CKeyMetadata& metadata)
{
    LOCK(cs_KeyStore);
    mapScriptMetadata[script_id] = metadata;
}

// Takes the in-memory path only: the key comes from the database, so writing it back would be
// pointless.
bool LegacyDataSPKM::LoadKey(const CKey& key, const CPubKey& pubkey)
{
    return AddKeyPubKeyInner(key, pubkey);
}

bool LegacyDataSPKM::LoadCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret,
                                    bool checksum_valid)
{
    LOCK(cs_KeyStore);
    // One record without a valid checksum clears the flag for the whole store. The next
    // CheckDecryptionKey then tries every key and rewrites the records, and not just the one in
    // doubt.
    if (!checksum_valid) m_decryption_checked = false;
    return AddCryptedKeyInner(vchPubKey, vchCryptedSecret);
}

bool LegacyDataSPKM::AddCryptedKeyInner(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret)
{
    LOCK(cs_KeyStore);
    if (!mapKeys.empty()) return false; // never mix encrypted keys into a plain store
    // Indexed by the id of the public key, so adding the same key again replaces its stored secret
    // and makes no second entry.
    mapCryptedKeys[vchPubKey.GetID()] = std::make_pair(vchPubKey, vchCryptedSecret);
    LearnKeyScripts(vchPubKey);
    return true;
}

bool LegacyDataSPKM::LoadCScript(const CScript& redeemScript)
{
    // The limit is inclusive: 520 bytes are accepted and 521 are not. An oversized script is left
    // out of the store, yet the result is true, so that one useless script does not make the load
    // fail.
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
    // The script is watched whatever its kind, and adding it twice changes nothing.
    setWatchOnly.insert(dest);
    std::vector<std::vector<unsigned char>> solutions;
    // Only a script with a bare public key reveals the whole key; a hash form gives nothing to
    // enter into mapWatchKeys. GetWatchPubKey can therefore answer for the first kind alone.
    if (ClassifyOutputScript(dest, solutions) == TxoutType::PUBKEY) {
        const CPubKey pubkey{solutions[0]};
        // Bytes that are not a point on the curve leave the script watched, but no key is recorded
        // for them.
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
    // The pre-split mark is tested first, so it outweighs fInternal: those entries stay in their
    // own pool, which ReserveKeyFromKeyPool empties before the other two.
    if (keypool.m_pre_split) {
        set_pre_split_keypool.insert(nIndex);
    } else if (keypool.fInternal) {
        setInternalKeyPool.insert(nIndex);
    } else {
        setExternalKeyPool.insert(nIndex);
    }
    // Records may arrive in any order, so the highest index is kept. After 3, 7 and 5 it is at
    // least 7, and the next new entry takes a higher number instead of overwriting a stored one.
    m_max_keypool_index = std::max(m_max_keypool_index, nIndex);
    const CKeyID keyid{keypool.vchPubKey.GetID()};
    m_pool_key_to_index[keyid] = nIndex;
    // A "keymeta" record read later replaces this.
    if (mapKeyMetadata.count(keyid) == 0) mapKeyMetadata[keyid] = CKeyMetadata{keypool.nTime};
}

void LegacyDataSPKM::AddInactiveHDChain(const CHDChain& chain)
{
    // A null seed id stands for having no seed, as in IsHD, so a chain without one could not be
    // matched to a key and is dropped.
    if (chain.seed_id.IsNull()) {
        WalletLogPrintf("%s: Ignoring an inactive HD chain without a seed id\n", "AddInactiveHDChain");
        return;
    }
    LOCK(cs_KeyStore);
    // Keyed by seed: adding a chain again for the same seed replaces the earlier copy together
    // with its counters.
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

// Finds the keys behind a script by inferring its descriptor with the help of the provider and
// expanding it at position 0. The expansion gets an empty provider of its own, so it draws on no
// private keys. A script that cannot be inferred or expanded gives an empty list, which callers
// treat as no keys affected.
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

// Runs the erase as one database transaction of its own. DeleteRecordsWithDB is for a caller that
// already has a batch. Both touch database records only: the maps in memory keep their content.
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

// Shared by three methods: GetReservedDestination and GetNewDestination refuse types outside this
// set, and MarkUnusedAddresses reports each used key once for each type in it.
const std::set<OutputType> LEGACY_OUTPUT_TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32};

namespace {

// The top bit marks a hardened path step: 1 | HARDENED is the step written 1'. Masking with
// ~HARDENED gives back the plain index.
constexpr uint32_t HARDENED{0x80000000};
constexpr uint32_t EXTERNAL_CHAIN{0};
constexpr uint32_t INTERNAL_CHAIN{1};
//! The number of steps of a legacy HD key path: account, chain, child.
constexpr size_t LEGACY_HD_PATH_SIZE{3};

//! The IV source of an encrypted key: the double SHA-256 of its public key.
uint256 KeyIv(const CPubKey& pubkey)
{
    // Deriving the IV from the public key means that it needs no field of its own, as the public
    // key is stored beside the ciphertext.
    return Hash(std::span<const unsigned char>{pubkey.data(), pubkey.size()});
}

std::runtime_error OperationError(std::string_view operation, std::string_view reason)
{
    return std::runtime_error{std::string{operation}.append(reason)};
}

bilingual_str LegacyTypesError()
{
    return _("Error: Legacy wallets only support the \"legacy\", \"p2sh-segwit\", and \"bech32\" address types");
}

bilingual_str KeypoolRanOutError()
{
    return _("Error: Keypool ran out, please call keypoolrefill first");
}

} // namespace

int64_t GetOldestKeyTimeInPool(const std::set<int64_t>& setKeyPool, WalletBatch& batch)
{
    // An empty pool reports the present time, so it does not look like a pool of old keys.
    if (setKeyPool.empty()) return GetTimeSeconds();
    CKeyPool keypool;
    // The set is ordered, so the first element is the lowest index. Indexes are handed out
    // upwards, which makes it the entry that was added earliest.
    const int64_t nIndex{*setKeyPool.begin()};
    if (!batch.ReadPool(nIndex, keypool) || !keypool.vchPubKey.IsValid()) {
        throw OperationError("GetOldestKeyTimeInPool", ": read oldest key in keypool failed");
    }
    return keypool.nTime;
}

bool LegacyScriptPubKeyMan::IsHD() const
{
    LOCK(cs_KeyStore);
    return !m_hd_chain.seed_id.IsNull();
}

unsigned int LegacyScriptPubKeyMan::GetKeyPoolSize() const
{
    LOCK(cs_KeyStore);
    // Counts what is waiting in the pools only. Keys that are reserved but neither kept nor
    // returned have left their pool and are not included.
    return setInternalKeyPool.size() + setExternalKeyPool.size() + set_pre_split_keypool.size();
}

int64_t LegacyScriptPubKeyMan::GetTimeFirstKey() const
{
    LOCK(cs_KeyStore);
    return m_time_first_key;
}

size_t LegacyScriptPubKeyMan::KeypoolCountExternalKeys() const
{
    LOCK(cs_KeyStore);
    // Pre-split entries count as external because external requests are served from them. With 10
    // external and 5 pre-split entries the result is 15.
    return setExternalKeyPool.size() + set_pre_split_keypool.size();
}

bool LegacyScriptPubKeyMan::CanGenerateKeys() const
{
    LOCK(cs_KeyStore);
    // There are two ways to make keys: from an HD seed, or at random in a wallet whose version
    // predates HD. A wallet that supports HD but has no seed can make none.
    return IsHD() || !m_storage.CanSupportFeature(FEATURE_HD);
}

bool LegacyScriptPubKeyMan::CanGetAddresses(bool internal) const
{
    LOCK(cs_KeyStore);
    bool keypool_has_keys;
    // The internal pool matters only once the wallet supports the split. Before that, change keys
    // come from the external side, so that is the pool to count.
    if (internal && m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) {
        keypool_has_keys = !setInternalKeyPool.empty();
    } else {
        keypool_has_keys = KeypoolCountExternalKeys() > 0;
    }
    // An empty pool is not the end if new keys can still be made. The lock is not looked at here,
    // so a locked wallet can get true and still fail later.
    return keypool_has_keys || CanGenerateKeys();
}

bool LegacyScriptPubKeyMan::HavePrivateKeys() const
{
    LOCK(cs_KeyStore);
    return !mapKeys.empty() || !mapCryptedKeys.empty();
}

// Drops pool bookkeeping from memory and leaves the key maps alone. TopUpChain compares the sizes
// of these sets with its target, so the next successful TopUp sees the shortage and refills them.
void LegacyScriptPubKeyMan::HandleDatabaseRewrite()
{
    LOCK(cs_KeyStore);
    setInternalKeyPool.clear();
    setExternalKeyPool.clear();
    m_pool_key_to_index.clear();
}

// Takes the latest of the oldest times of the pools. If the oldest external entry dates from 100
// and the oldest internal one from 250, the result is 250. An empty external pool contributes the
// present time.
std::optional<int64_t> LegacyScriptPubKeyMan::GetOldestKeyPoolTime() const
{
    LOCK(cs_KeyStore);
    WalletBatch batch{m_storage.GetDatabase()};
    int64_t oldest{GetOldestKeyTimeInPool(setExternalKeyPool, batch)};
    if (IsHD() && m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) {
        oldest = std::max(GetOldestKeyTimeInPool(setInternalKeyPool, batch), oldest);
        if (!set_pre_split_keypool.empty()) oldest = std::max(GetOldestKeyTimeInPool(set_pre_split_keypool, batch), oldest);
    }
    return oldest;
}

// Moves the first key time only downwards. Values of 1 or less mean that the time is unknown and
// set it to 1; from then on no later value can be smaller, so it stays there. Listeners are
// notified on each call, even if the time did not change.
void LegacyScriptPubKeyMan::UpdateTimeFirstKey(int64_t nCreateTime)
{
    AssertLockHeld(cs_KeyStore);
    if (nCreateTime <= 1) {
        // No recorded time: the key may be as old as the chain.
        m_time_first_key = 1;
    } else if (nCreateTime < m_time_first_key) {
        m_time_first_key = nCreateTime;
    }
    NotifyFirstKeyTimeChanged(this, m_time_first_key);
}

void LegacyScriptPubKeyMan::LoadKeyMetadata(const CKeyID& keyID, const CKeyMetadata& metadata)
{
    // The base method takes the same lock again, so cs_KeyStore has to allow re-entry. Holding it
    // here keeps the entry and the first key time in step for other threads.
    LOCK(cs_KeyStore);
    LegacyDataSPKM::LoadKeyMetadata(keyID, metadata);
    UpdateTimeFirstKey(metadata.nCreateTime);
}

void LegacyScriptPubKeyMan::LoadScriptMetadata(const CScriptID& script_id, const CKeyMetadata& metadata)
{
    LOCK(cs_KeyStore);
    LegacyDataSPKM::LoadScriptMetadata(script_id, metadata);
    UpdateTimeFirstKey(metadata.nCreateTime);
}

bool LegacyScriptPubKeyMan::AddKeyOriginWithDB(WalletBatch& batch, const CPubKey& pubkey, const KeyOriginInfo& info)
{
    LOCK(cs_KeyStore);
    // The reference creates an entry when the key has none yet and otherwise keeps the fields not
    // set below, such as the creation time.
    CKeyMetadata& meta{mapKeyMetadata[pubkey.GetID()]};
    std::copy(std::begin(info.fingerprint), std::end(info.fingerprint), meta.key_origin.fingerprint);
    meta.key_origin.path = info.path;
    meta.has_key_origin = true;
    meta.hdKeypath = WriteHdKeypath(info.path, /*apostrophe=*/true);
    // Overwriting is needed because the key may already have a metadata record, and that record
    // has to give way to the one with the origin.
    return batch.WriteKeyMetadata(meta, pubkey, /*overwrite=*/true);
}

bool LegacyScriptPubKeyMan::AddWatchOnlyWithDB(WalletBatch& batch, const CScript& dest)
{
    AssertLockHeld(cs_KeyStore);
    if (!AddWatchOnlyInMem(dest)) return false;
    // The creation time comes from the script metadata, which therefore has to be set before this
    // call. Without an entry, the lookup creates one with default values, and that default goes to
    // UpdateTimeFirstKey.
    const CKeyMetadata& meta{mapScriptMetadata[CScriptID{dest}]};
    UpdateTimeFirstKey(meta.nCreateTime);
    NotifyWatchonlyChanged(true);
    if (!batch.WriteWatchOnly(dest, meta)) return false;
    // A wallet that watches a script has content, so it no longer counts as blank.
    m_storage.UnsetBlankWalletFlag(batch);
    return true;
}

bool LegacyScriptPubKeyMan::AddWatchOnlyWithDB(WalletBatch& batch, const CScript& dest, int64_t create_time)
{
    AssertLockHeld(cs_KeyStore);
    // Has to come first: the two-argument form reads this entry for the first key time and writes
    // it to the database together with the script.
    mapScriptMetadata[CScriptID{dest}].nCreateTime = create_time;
    return AddWatchOnlyWithDB(batch, dest);
}

bool LegacyScriptPubKeyMan::ImportScripts(std::set<CScript> scripts, int64_t timestamp)
{
    AssertLockHeld(cs_KeyStore);
    WalletBatch batch{m_storage.GetDatabase()};
    for (const CScript& script : scripts) {
        const CScriptID id{script};
        // A script that is already stored is skipped before its metadata is touched, so it keeps
        // its own creation time.
        if (HaveCScript(id)) {
            WalletLogPrintf("Already have script %s, skipping\n", HexStr(script));
            continue;
        }
        if (!AddCScriptWithDB(batch, script)) return false;
        if (timestamp > 0) mapScriptMetadata[id].nCreateTime = timestamp;
    }
    // A timestamp of 0 leaves both the script entries and the first key time as they were.
    if (timestamp > 0) UpdateTimeFirstKey(timestamp);
    return true;
}

bool LegacyScriptPubKeyMan::ImportPrivKeys(const std::map<CKeyID, CKey>& privkey_map, int64_t timestamp)
{
    AssertLockHeld(cs_KeyStore);
    WalletBatch batch{m_storage.GetDatabase()};
    for (const auto& [id, key] : privkey_map) {
        const CPubKey pubkey{key.GetPubKey()};
        if (!key.VerifyPubKey(pubkey)) throw OperationError("ImportPrivKeys", ": key does not match its public key");
        if (HaveKey(id)) {
            WalletLogPrintf("Already have key with pubkey %s, skipping\n", HexStr(pubkey));
            continue;
        }
        // Set before the key is added, because AddKeyPubKeyWithDB reads this entry and writes it
        // with the key. Set afterwards, the time would exist in memory but not in the stored
        // record.
        mapKeyMetadata[id].nCreateTime = timestamp;
        if (!AddKeyPubKeyWithDB(batch, key, pubkey)) return false;
        UpdateTimeFirstKey(timestamp);
    }
    return true;
}

bool LegacyScriptPubKeyMan::ImportPubKeys(const std::vector<std::pair<CKeyID, bool>>& ordered_pubkeys,
                                          const std::map<CKeyID, CPubKey>& pubkey_map,
                                          const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins,
                                          bool add_keypool, int64_t timestamp)
{
    AssertLockHeld(cs_KeyStore);
    WalletBatch batch{m_storage.GetDatabase()};
    // Origins are recorded before the skipping below, so a key that the wallet already knows still
    // has its origin updated.
    for (const auto& [id, origin] : key_origins) AddKeyOriginWithDB(batch, origin.first, origin.second);
    // The vector sets the order in which keys enter the pool, and with it the order in which they
    // are handed out. Ids that are missing from pubkey_map are passed over.
    for (const auto& [id, internal] : ordered_pubkeys) {
        const auto entry{pubkey_map.find(id)};
        if (entry == pubkey_map.end()) continue;
        const CPubKey& pubkey{entry->second};
        CPubKey known;
        if (GetPubKey(id, known)) {
            WalletLogPrintf("Already have pubkey %s, skipping\n", HexStr(known));
            continue;
        }
        // The raw public key script is the form from which AddWatchOnlyInMem learns the full key.
        // GetPubKey can answer for it from then on, which ReserveKeyFromKeyPool demands of each
        // key it takes from a pool.
        if (!AddWatchOnlyWithDB(batch, ScriptForRawPubKey(pubkey), timestamp)) return false;
        mapKeyMetadata[id].nCreateTime = timestamp;
        if (add_keypool) {
            AddKeypoolPubkeyWithDB(pubkey, internal, batch);
            NotifyCanGetAddressesChanged();
        }
    }
    return true;
}

bool LegacyScriptPubKeyMan::ImportScriptPubKeys(const std::set<CScript>& script_pub_keys, bool have_solving_data,
                                                int64_t timestamp)
{
    AssertLockHeld(cs_KeyStore);
    // Without solving data the scripts are watched in any case; with it, only those that IsMine
    // does not already recognise.
    WalletBatch batch{m_storage.GetDatabase()};
    for (const CScript& script : script_pub_keys) {
        // Already owned through its keys or scripts: watching it would add nothing.
        if (have_solving_data && IsMine(script) != ISMINE_NO) continue;
        if (!AddWatchOnlyWithDB(batch, script, timestamp)) return false;
    }
    return true;
}

bool LegacyScriptPubKeyMan::AddKeyPubKeyWithDB(WalletBatch& batch, const CKey& secret, const CPubKey& pubkey)
{
    AssertLockHeld(cs_KeyStore);
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        throw OperationError("AddKeyPubKeyWithDB", ": private keys disabled for this wallet");
    }
    {
        // An encrypted key is written by AddCryptedKey, through this batch unless Encrypt supplied one.
        const bool own_batch{m_encrypted_batch == nullptr};
        if (own_batch) m_encrypted_batch = &batch;
        const bool added{AddKeyPubKeyInner(secret, pubkey)};
        // Cleared before the result is examined, so a failed add does not leave the member
        // pointing at a batch that belongs to the caller.
        if (own_batch) m_encrypted_batch = nullptr;
        if (!added) return false;
    }
    // A key that arrives as a watched script is no longer only watched.
    for (const CScript& script : {ScriptForDestination(PKHash{pubkey}), ScriptForRawPubKey(pubkey)}) {
        // Both the hash form and the raw form are checked, since either could have been watched
        // before the private key arrived.
        if (HaveWatchOnly(script)) RemoveWatchOnly(script);
    }
    m_storage.UnsetBlankWalletFlag(batch);
    // In an encrypted wallet AddCryptedKey has already written the record. Going on to WriteKey
    // would put the plain secret into the database.
    if (m_storage.HasEncryptionKeys()) return true;
    return batch.WriteKey(pubkey, secret.GetPrivKey(), mapKeyMetadata[pubkey.GetID()]);
}

bool LegacyScriptPubKeyMan::AddKeyPubKey(const CKey& secret, const CPubKey& pubkey)
{
    LOCK(cs_KeyStore);
    WalletBatch batch{m_storage.GetDatabase()};
    return AddKeyPubKeyWithDB(batch, secret, pubkey);
}

bool LegacyScriptPubKeyMan::AddKeyPubKeyInner(const CKey& key, const CPubKey& pubkey)
{
    LOCK(cs_KeyStore);
    if (!m_storage.HasEncryptionKeys()) return LegacyDataSPKM::AddKeyPubKeyInner(key, pubkey);
    // A locked wallet has no master key at hand, so a new secret could not be encrypted; it is
    // refused and not stored plain.
    if (m_storage.IsLocked()) return false;
    std::vector<unsigned char> crypted_secret;
    const CKeyingMaterial secret(key.begin(), key.end());
    const bool encrypted{m_storage.WithEncryptionKey([&](const CKeyingMaterial& master_key) {
        return EncryptWithMasterKey(master_key, secret, KeyIv(pubkey), crypted_secret);
    })};
    if (!encrypted) return false;
    // The encrypted route writes to the database itself, while the plain route above changes
    // memory only and leaves the writing to AddKeyPubKeyWithDB.
    return AddCryptedKey(pubkey, crypted_secret);
}

bool LegacyScriptPubKeyMan::AddCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret)
{
    if (!AddCryptedKeyInner(vchPubKey, vchCryptedSecret)) return false;
    LOCK(cs_KeyStore);
    const CKeyMetadata& meta{mapKeyMetadata[vchPubKey.GetID()]};
    // With a batch set, the write joins the caller's work, as when Encrypt converts the whole
    // store. Without one, a short-lived batch is opened for this single record.
    if (m_encrypted_batch) return m_encrypted_batch->WriteCryptedKey(vchPubKey, vchCryptedSecret, meta);
    return WalletBatch{m_storage.GetDatabase()}.WriteCryptedKey(vchPubKey, vchCryptedSecret, meta);
}

bool LegacyScriptPubKeyMan::Encrypt(const CKeyingMaterial& master_key, WalletBatch* batch)
{
    LOCK(cs_KeyStore);
    m_encrypted_batch = batch;
    // A store that already holds encrypted keys is refused, so keys cannot end up under two
    // different master keys.
    if (!mapCryptedKeys.empty()) {
        m_encrypted_batch = nullptr;
        return false;
    }
    KeyMap plain_keys;
    // The map has to be empty before the loop starts, because AddCryptedKeyInner refuses to add
    // while plain keys are present. The loop works from the local copy.
    plain_keys.swap(mapKeys);
    for (const auto& [keyid, key] : plain_keys) {
        const CPubKey pubkey{key.GetPubKey()};
        const CKeyingMaterial secret(key.begin(), key.end());
        std::vector<unsigned char> crypted_secret;
        if (!EncryptWithMasterKey(master_key, secret, KeyIv(pubkey), crypted_secret) || !AddCryptedKey(pubkey, crypted_secret)) {
            m_encrypted_batch = nullptr;
            return false;
        }
    }
    // Each way out resets the member, since the batch belongs to the caller and may be gone when
    // the next key is added.
    m_encrypted_batch = nullptr;
    return true;
}

bool LegacyScriptPubKeyMan::AddCScript(const CScript& redeemScript)
{
    LOCK(cs_KeyStore);
    WalletBatch batch{m_storage.GetDatabase()};
    return AddCScriptWithDB(batch, redeemScript);
}

bool LegacyScriptPubKeyMan::AddCScriptWithDB(WalletBatch& batch, const CScript& redeemScript)
{
    LOCK(cs_KeyStore);
    if (!FillableSigningProvider::AddCScript(redeemScript)) return false;
    // The record is keyed by the Hash160 of the script, the same 20 bytes that serve as its script
    // id in memory.
    if (!batch.WriteCScript(Hash160(redeemScript), redeemScript)) return false;
    m_storage.UnsetBlankWalletFlag(batch);
    return true;
}

std::set<CKeyID> LegacyScriptPubKeyMan::GetKeys() const
{
    LOCK(cs_KeyStore);
    // The two maps exclude each other, so the ids come from one or the other and need no merging.
    if (!m_storage.HasEncryptionKeys()) return FillableSigningProvider::GetKeys();
    std::set<CKeyID> ids;
    for (const auto& [keyid, entry] : mapCryptedKeys) ids.insert(keyid);
    return ids;
}

bool LegacyScriptPubKeyMan::HaveCryptedKeys() const
{
    LOCK(cs_KeyStore);
    return !mapCryptedKeys.empty();
}

std::unique_ptr<CKeyMetadata> LegacyScriptPubKeyMan::GetMetadata(const CTxDestination& dest) const
{
    LOCK(cs_KeyStore);
    const CKeyID keyid{GetKeyForDestination(*this, dest)};
    // The key is tried first. A destination with no single key, such as a script hash over a
    // multisig, goes on to the script metadata, as does a key without an entry.
    if (!keyid.IsNull()) {
        const auto it{mapKeyMetadata.find(keyid)};
        if (it != mapKeyMetadata.end()) return std::make_unique<CKeyMetadata>(it->second);
    }
    // Looked up by the id of the output script itself, which is also the key under which
    // AddWatchOnlyWithDB files its entries, and not by the id of a redeem script.
    const auto it{mapScriptMetadata.find(CScriptID{ScriptForDestination(dest)})};
    if (it != mapScriptMetadata.end()) return std::make_unique<CKeyMetadata>(it->second);
    return nullptr;
}

bool LegacyScriptPubKeyMan::SignTransaction(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                            std::map<int, bilingual_str>& input_errors, std::optional<CAmount>* total) const
{
    // The store itself is the provider, so nothing has to be collected per coin beforehand as in
    // the descriptor manager.
    return SignAllInputs(tx, *this, coins, sighash, input_errors, total, OptInSigningEnabled());
}

SigningResult LegacyScriptPubKeyMan::SignMessage(MessageSignatureFormat format, const std::string& message,
                                                 const CTxDestination& dest, std::string& str_sig) const
{
    // The newer formats take the whole store as provider and accept destinations other than a key
    // hash; the legacy format below needs a PKHash and the one key behind it.
    if (format != MessageSignatureFormat::LEGACY) return SignMessageVEP322(format, *this, message, dest, str_sig);
    const auto* key_hash{std::get_if<PKHash>(&dest)};
    if (!key_hash) return SigningResult::NO_PRIVATE_KEY;
    CKey key;
    if (!GetKey(KeyIdOfKeyHash(*key_hash), key)) return SigningResult::NO_PRIVATE_KEY;
    return SignMessageWithKey(key, message, str_sig) ? SigningResult::OK : SigningResult::SIGN_FAILED;
}

std::optional<common::PSVTError> LegacyScriptPubKeyMan::FillPSVT(PartiallySignedTransaction& psvt, const PrecomputedTransactionData& txdata,
                                                                 int sighash_type, bool sign, bool vep32derivs, int* n_signed,
                                                                 bool finalize, std::vector<bilingual_str>*) const
{
    if (n_signed) *n_signed = 0;
    const CMutableTransaction& tx{*Assert(psvt.tx)};
    // One wrapper serves all inputs because the store looks up keys by id. It withholds secrets
    // when only describing, and key origins when the caller did not ask for them.
    const HidingSigningProvider input_provider{this, /*hide_secret=*/!sign, /*hide_origin=*/!vep32derivs};
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        const PSVTInput& input{psvt.inputs.at(i)};
        if (input.IsSigned()) continue;
        if (sign && input.sighash && !SighashTypesMatch(*input.sighash, sighash_type)) return common::PSVTError::SIGHASH_DIFFERS;
        // Checked whenever the previous transaction is present, even if a witness output is given
        // too. The test comes before SignPSVTInput so that an impossible index ends in an error.
        if (input.non_witness_utxo && tx.vin[i].prevout.n >= input.non_witness_utxo->vout.size()) {
            return common::PSVTError::INPUTS_MISSING;
        }
        // Without the spent output there is nothing to sign or describe.
        if (!input.non_witness_utxo && input.witness_utxo.IsNull()) continue;

        SignPSVTInput(input_provider, psvt, i, &txdata, sighash_type, /*out_sigdata=*/nullptr, finalize);
        // Inputs skipped above are not counted. When signing, an input that got only some of its
        // signatures does not raise the number either.
        if (n_signed && (!sign || psvt.inputs.at(i).IsSigned())) ++*n_signed;
    }

    const HidingSigningProvider output_provider{this, /*hide_secret=*/true, /*hide_origin=*/!vep32derivs};
    for (unsigned int i = 0; i < tx.vout.size(); ++i) UpdatePSVTOutput(output_provider, psvt, i);
    return std::nullopt;
}

void LegacyScriptPubKeyMan::UpgradeKeyMetadata()
{
    LOCK(cs_KeyStore);
    // Seeds of an encrypted wallet can only be read while it is unlocked, so a locked wallet waits
    // for a later call. The flag spares a wallet that is already done.
    if (m_storage.IsLocked() || m_storage.IsWalletFlagSet(WALLET_FLAG_KEY_ORIGINS_UPGRADED)) return;
    WalletBatch batch{m_storage.GetDatabase()};
    for (auto& [keyid, meta] : mapKeyMetadata) {
        // Skips keys that came from no seed, keys that already have an origin, and the seeds
        // themselves, which DeriveNewSeed marks with the path "s".
        if (meta.hd_seed_id.IsNull() || meta.has_key_origin || meta.hdKeypath == "s") continue;
        CKey seed;
        // Without its seed there is no fingerprint to record: the entry stays as it was.
        if (!GetKey(meta.hd_seed_id, seed)) continue;
        CExtKey master;
        master.FromSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
        const CKeyID master_id{master.key.GetPubKey().GetID()};
        KeyPath path;
        if (!ParseHdKeypath(meta.hdKeypath, path)) throw std::runtime_error{"Invalid stored hdKeypath"};
        // The fingerprint is the leading bytes of the id of the master key, which is derived from
        // the seed and differs from the seed key itself.
        std::memcpy(meta.key_origin.fingerprint, master_id.data(), sizeof(meta.key_origin.fingerprint));
        meta.key_origin.path = path;
        meta.has_key_origin = true;
        meta.nVersion = std::max(meta.nVersion, CKeyMetadata::VERSION_WITH_KEY_ORIGIN);
        CPubKey pubkey;
        // Without a public key the improved entry stays in memory only, because the record is
        // written under that key.
        if (GetPubKey(keyid, pubkey)) batch.WriteKeyMetadata(meta, pubkey, /*overwrite=*/true);
    }
}

bool LegacyScriptPubKeyMan::RemoveWatchOnly(const CScript& dest)
{
    {
        LOCK(cs_KeyStore);
        setWatchOnly.erase(dest);
        std::vector<std::vector<unsigned char>> solutions;
        if (ClassifyOutputScript(dest, solutions) == TxoutType::PUBKEY) {
            const CPubKey pubkey{solutions[0]};
            // Undoes what AddWatchOnlyInMem recorded for a raw public key script. Were it left
            // behind, GetPubKey would go on answering from the watched keys.
            if (pubkey.IsFullyValid()) mapWatchKeys.erase(pubkey.GetID());
        }
    }
    // Listeners hear of it only when the last watched script has gone, and after the lock is
    // released, so a handler can call back into the store.
    if (!HaveWatchOnly()) NotifyWatchonlyChanged(false);
    return WalletBatch{m_storage.GetDatabase()}.EraseWatchOnly(dest);
}

void LegacyScriptPubKeyMan::AddKeypoolPubkeyWithDB(const CPubKey& pubkey, const bool internal, WalletBatch& batch)
{
    LOCK(cs_KeyStore);
    // Incrementing the largest signed value would be undefined, so the method stops before that
    // happens.
    if (m_max_keypool_index == std::numeric_limits<int64_t>::max()) {
        throw OperationError("AddKeypoolPubkeyWithDB", ": keypool index space exhausted");
    }
    const int64_t index{++m_max_keypool_index};
    CKeyPool entry;
    entry.nTime = GetTimeSeconds();
    entry.vchPubKey = pubkey;
    entry.fInternal = internal;
    // The record is written before the index enters a pool set. If the write fails, the exception
    // leaves no set entry that points to a missing record.
    if (!batch.WritePool(index, entry)) throw OperationError("AddKeypoolPubkeyWithDB", ": writing imported pubkey failed");
    (internal ? setInternalKeyPool : setExternalKeyPool).insert(index);
    m_pool_key_to_index[pubkey.GetID()] = index;
}

// Takes the lowest index out of a pool and parks it in m_index_to_reserved_key until
// KeepDestination or ReturnDestination settles it. The database record stays in place meanwhile,
// so a reservation that is never settled is still found in the database on the next load.
bool LegacyScriptPubKeyMan::ReserveKeyFromKeyPool(int64_t& nIndex, CKeyPool& keypool, bool fRequestedInternal)
{
    // The outputs are reset first, so a caller that gets false sees index -1 and an invalid key,
    // not old values.
    nIndex = -1;
    keypool.vchPubKey = CPubKey();
    {
        LOCK(cs_KeyStore);
        // An internal request is honoured in an HD wallet with split chains, or in one without
        // private keys, whose internal entries were imported as such. Otherwise it is served from
        // the external pool.
        const bool fReturningInternal{fRequestedInternal &&
                                      ((IsHD() && m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) ||
                                       m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS))};
        // Pre-split entries are used up first and serve both kinds of request. For that reason the
        // check of the internal mark further down applies only when the split pools are in use.
        const bool use_split_keypool{set_pre_split_keypool.empty()};
        std::set<int64_t>& setKeyPool{use_split_keypool ? (fReturningInternal ? setInternalKeyPool : setExternalKeyPool)
                                                         : set_pre_split_keypool};
        if (setKeyPool.empty()) return false;

        WalletBatch batch{m_storage.GetDatabase()};
        const auto it{setKeyPool.begin()};
        nIndex = *it;
        setKeyPool.erase(it);
        if (!batch.ReadPool(nIndex, keypool)) throw OperationError("ReserveKeyFromKeyPool", ": read failed");
        CPubKey pk;
        if (!GetPubKey(keypool.vchPubKey.GetID(), pk)) throw OperationError("ReserveKeyFromKeyPool", ": unknown key in key pool");
        if (use_split_keypool && keypool.fInternal != fReturningInternal) {
            throw OperationError("ReserveKeyFromKeyPool", ": keypool entry misclassified");
        }
        if (!keypool.vchPubKey.IsValid()) throw OperationError("ReserveKeyFromKeyPool", ": keypool entry invalid");
        // The insertion fails if the index is present already, which would mean that the same key
        // is about to be handed out twice.
        if (!m_index_to_reserved_key.emplace(nIndex, keypool.vchPubKey.GetID()).second) {
            throw OperationError("ReserveKeyFromKeyPool", ": keypool index already reserved");
        }
        m_pool_key_to_index.erase(keypool.vchPubKey.GetID());
        WalletLogPrintf("keypool reserve %d\n", nIndex);
    }
    NotifyCanGetAddressesChanged();
    return true;
}

// Makes a reservation final: the pool record goes, and the scripts for the chosen address type are
// learned. The index must come from ReserveKeyFromKeyPool and must not be settled yet; otherwise
// at() throws.
void LegacyScriptPubKeyMan::KeepDestination(int64_t nIndex, const OutputType& type)
{
    LOCK(cs_KeyStore);
    WalletBatch batch{m_storage.GetDatabase()};
    batch.ErasePool(nIndex);
    CPubKey pubkey;
    const bool have_pk{GetPubKey(m_index_to_reserved_key.at(nIndex), pubkey)};
    if (!have_pk) throw OperationError("KeepDestination", ": unknown reserved key");
    LearnRelatedScripts(pubkey, type);
    m_index_to_reserved_key.erase(nIndex);
    WalletLogPrintf("keypool keep %d\n", nIndex);
}

void LegacyScriptPubKeyMan::ReturnDestination(int64_t nIndex, bool fInternal, const CTxDestination&)
{
    {
        LOCK(cs_KeyStore);
        const CKeyID& keyid{m_index_to_reserved_key.at(nIndex)};
        if (fInternal) {
            setInternalKeyPool.insert(nIndex);
        } else if (!set_pre_split_keypool.empty()) {
            set_pre_split_keypool.insert(nIndex);
        } else {
            setExternalKeyPool.insert(nIndex);
        }
        // Has to come before the erase, because keyid refers into the entry that the next line
        // removes. Nothing is written to the database, as the record was left there on
        // reservation.
        m_pool_key_to_index[keyid] = nIndex;
        m_index_to_reserved_key.erase(nIndex);
        NotifyCanGetAddressesChanged();
    }
    WalletLogPrintf("keypool return %d\n", nIndex);
}

util::Result<CTxDestination> LegacyScriptPubKeyMan::GetReservedDestination(OutputType type, bool internal, int64_t& index,
                                                                          CKeyPool& keypool)
{
    if (LEGACY_OUTPUT_TYPES.count(type) == 0) return util::Error{LegacyTypesError()};
    LOCK(cs_KeyStore);
    if (!CanGetAddresses(internal)) return util::Error{KeypoolRanOutError()};
    // The result is ignored on purpose: a locked wallet cannot refill its pools but can still give
    // out the keys that are left in them. Only the reservation below decides about failure.
    TopUp();
    if (!ReserveKeyFromKeyPool(index, keypool, internal)) return util::Error{KeypoolRanOutError()};
    return GetDestinationForKey(keypool.vchPubKey, type);
}

util::Result<CTxDestination> LegacyScriptPubKeyMan::GetNewDestination(OutputType type)
{
    if (LEGACY_OUTPUT_TYPES.count(type) == 0) return util::Error{LegacyTypesError()};
    // Refilling first keeps the pool near its target size; if it fails, an existing pool key can
    // still be used.
    TopUp();
    LOCK(cs_KeyStore);
    CPubKey new_key;
    if (!GetKeyFromPool(new_key, type)) return util::Error{KeypoolRanOutError()};
    LearnRelatedScripts(new_key, type);
    return GetDestinationForKey(new_key, type);
}

bool LegacyScriptPubKeyMan::GetKeyFromPool(CPubKey& result, const OutputType type)
{
    if (!CanGetAddresses(/*internal=*/false)) return false;
    LOCK(cs_KeyStore);
    int64_t nIndex;
    CKeyPool keypool;
    if (ReserveKeyFromKeyPool(nIndex, keypool, /*fRequestedInternal=*/false)) {
        // No caller could return this key later, so the reservation is settled at once.
        KeepDestination(nIndex, type);
        result = keypool.vchPubKey;
        return true;
    }
    // The fallback makes a key outside the pool, which takes private keys and an unlocked wallet.
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) || m_storage.IsLocked()) return false;
    WalletBatch batch{m_storage.GetDatabase()};
    result = GenerateNewKey(batch, m_hd_chain, /*internal=*/false);
    return true;
}

// Stores the witness key-hash program of a key as a known script. IsMineInner needs it twice: as
// the redeem script of the wrapped form, and as the sign that a bare witness output counts as
// ours. Uncompressed keys and the legacy type are left alone, as witness programs take compressed
// keys only.
void LegacyScriptPubKeyMan::LearnRelatedScripts(const CPubKey& key, OutputType type)
{
    if (!key.IsCompressed() || (type != OutputType::P2SH_SEGWIT && type != OutputType::BECH32)) return;
    const CScript witprog{ScriptForDestination(WitnessV0KeyHash{key})};
    const std::unique_ptr<Descriptor> desc{InferDescriptorForScript(witprog, *this)};
    // Makes sure that the store can solve the script before it is recorded. A failure means that
    // the key is not known here, and it throws before anything is stored.
    if (!desc || !desc->IsSolvable()) throw OperationError("LearnRelatedScripts", ": witness key-hash script not solvable");
    AddCScript(witprog);
}

void LegacyScriptPubKeyMan::LearnAllRelatedScripts(const CPubKey& key)
{
    // One type is enough: P2SH_SEGWIT and BECH32 lead to the same stored script.
    if (g_wallet_implicit_segwit) LearnRelatedScripts(key, OutputType::P2SH_SEGWIT);
}

// Removes the given index and all lower ones from its pool. With entries 4, 5, 6 and 9 and an id
// of 6, the first three go and 9 stays. Keys are handed out in order, so a used key suggests that
// the earlier ones were given out too, for example by another copy of the wallet.
std::vector<CKeyPool> LegacyScriptPubKeyMan::MarkReserveKeysAsUsed(int64_t keypool_id)
{
    AssertLockHeld(cs_KeyStore);
    const bool internal{setInternalKeyPool.count(keypool_id) > 0};
    if (!internal && setExternalKeyPool.count(keypool_id) == 0 && set_pre_split_keypool.count(keypool_id) == 0) {
        throw OperationError("MarkReserveKeysAsUsed", ": index in no keypool");
    }
    std::set<int64_t>& setKeyPool{internal ? setInternalKeyPool : (set_pre_split_keypool.empty() ? setExternalKeyPool : set_pre_split_keypool)};
    WalletBatch batch{m_storage.GetDatabase()};
    std::vector<CKeyPool> result;
    for (auto it = setKeyPool.begin(); it != setKeyPool.end() && *it <= keypool_id;) {
        const int64_t index{*it};
        CKeyPool keypool;
        if (batch.ReadPool(index, keypool)) m_pool_key_to_index.erase(keypool.vchPubKey.GetID());
        // Any of these keys may have been given out as a witness address, so the scripts are
        // learned before the entry disappears from the pool.
        LearnAllRelatedScripts(keypool.vchPubKey);
        batch.ErasePool(index);
        WalletLogPrintf("keypool index %d removed\n", index);
        // erase returns the next element; advancing an iterator to the erased one would be
        // undefined.
        it = setKeyPool.erase(it);
        result.push_back(keypool);
    }
    return result;
}

// Reacts to a script seen in a transaction. A key still in a pool has its pool advanced past it,
// and a key of an inactive HD chain has that chain derived further ahead. The result lists each
// removed pool key once per legacy address type, since nothing shows which form was handed out.
std::vector<WalletDestination> LegacyScriptPubKeyMan::MarkUnusedAddresses(const CScript& script)
{
    LOCK(cs_KeyStore);
    std::vector<WalletDestination> result;
    for (const CKeyID& keyid : KeyIdsOfScript(script, *this)) {
        const auto mi{m_pool_key_to_index.find(keyid)};
        if (mi != m_pool_key_to_index.end()) {
            WalletLogPrintf("%s: Detected a used keypool key, mark all keypool keys up to this key as used\n", "MarkUnusedAddresses");
            // The index is passed by value, which matters because the call erases the map entry
            // that mi points to. The iterator is not used after this.
            for (const CKeyPool& keypool : MarkReserveKeysAsUsed(mi->second)) {
                for (const OutputType type : LEGACY_OUTPUT_TYPES) {
                    result.push_back({GetDestinationForKey(keypool.vchPubKey, type), keypool.fInternal});
                }
            }
            // The removed keys shortened the lookahead, so it is refilled at once to recognise
            // later payments. In a locked wallet this has to wait, and only a log line is written.
            if (!TopUp()) WalletLogPrintf("%s: Topping up keypool failed (locked wallet)\n", "MarkUnusedAddresses");
        }

        const auto meta_it{mapKeyMetadata.find(keyid)};
        if (meta_it == mapKeyMetadata.end()) continue;
        const CKeyMetadata meta{meta_it->second};
        // The active chain needs nothing here, because its lookahead is the pools that were dealt
        // with above.
        if (meta.hd_seed_id.IsNull() || meta.hd_seed_id == m_hd_chain.seed_id) continue;
        // A key of an inactive chain: derive that chain ahead of it.
        KeyPath path;
        if (meta.has_key_origin) {
            path = meta.key_origin.path;
        } else if (!ParseHdKeypath(meta.hdKeypath, path)) {
            WalletLogPrintf("%s: Adding inactive seed keys failed, invalid hdKeypath: %s\n", "MarkUnusedAddresses", meta.hdKeypath);
        }
        if (path.size() == LEGACY_HD_PATH_SIZE) {
            // For the path 0'/1'/7' the second step without its hardened bit is 1, so the key is
            // internal, and the third step gives index 7.
            const bool internal{(path[1] & ~HARDENED) != EXTERNAL_CHAIN};
            if (!TopUpInactiveHDChain(meta.hd_seed_id, path[2] & ~HARDENED, internal)) {
                WalletLogPrintf("%s: Adding inactive seed keys failed\n", "MarkUnusedAddresses");
            }
        } else {
            WalletLogPrintf("%s: Adding inactive seed keys failed, invalid path size: %d, has_key_origin: %s\n",
                            "MarkUnusedAddresses", path.size(), meta.has_key_origin ? 1 : 0);
        }
    }
    return result;
}

// Refills the active chain and all inactive ones inside one database transaction, so keys, pool
// entries and the chain counter are committed together. False means that keys cannot be made, the
// transaction did not start, or the wallet is locked.
bool LegacyScriptPubKeyMan::TopUp(unsigned int kpSize)
{
    if (!CanGenerateKeys()) return false;
    WalletBatch batch{m_storage.GetDatabase()};
    if (!batch.TxnBegin()) return false;
    {
        LOCK(cs_KeyStore);
        if (!TopUpChain(batch, m_hd_chain, kpSize)) return false;
        // The chains are taken by reference, because deriving keys advances their counters.
        for (auto& [seed_id, chain] : m_inactive_hd_chains) {
            if (!TopUpChain(batch, chain, kpSize)) return false;
        }
    }
    if (!batch.TxnCommit()) {
        throw std::runtime_error{strprintf("Error during keypool top up. Cannot commit changes for wallet %s", m_storage.GetDisplayName())};
    }
    NotifyCanGetAddressesChanged();
    return true;
}

bool LegacyScriptPubKeyMan::TopUpChain(WalletBatch& batch, CHDChain& chain, unsigned int kpSize)
{
    LOCK(cs_KeyStore);
    if (m_storage.IsLocked()) return false;
    // A size of 0 asks for the configured pool size. The next line raises the target to at least
    // one key.
    unsigned int nTargetSize{kpSize > 0 ? kpSize : static_cast<unsigned int>(m_keypool_size)};
    nTargetSize = std::max(nTargetSize, 1u);

    const bool active{chain.seed_id == m_hd_chain.seed_id};
    int64_t missingExternal;
    int64_t missingInternal;
    if (active) {
        // The conversion to a signed type matters: a pool larger than its target would wrap around
        // in unsigned arithmetic, whereas here it gives a negative number that is raised to 0
        // below.
        missingExternal = int64_t{nTargetSize} - int64_t(setExternalKeyPool.size());
        missingInternal = int64_t{nTargetSize} - int64_t(setInternalKeyPool.size());
    } else {
        // An inactive chain has no pool, so its lookahead is the distance between its derivation
        // counter and the first index not yet seen in use. With a target of 1000, a next index of
        // 8 and a counter of 1000, 8 keys are missing.
        missingExternal = int64_t{nTargetSize} + chain.m_next_external_index - int64_t{chain.nExternalChainCounter};
        missingInternal = int64_t{nTargetSize} + chain.m_next_internal_index - int64_t{chain.nInternalChainCounter};
    }
    missingExternal = std::max<int64_t>(missingExternal, 0);
    missingInternal = std::max<int64_t>(missingInternal, 0);
    // Without the split there is only one chain, and external keys serve for change as well.
    if (!IsHD() || !m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) missingInternal = 0;

    // Branch keys for this run only: they hold private key material and must not outlive a lock.
    BranchKeyCache branch_keys;
    for (int64_t i = 0; i < missingExternal + missingInternal; ++i) {
        // External keys are made first. With 2 external and 3 internal keys missing, rounds 0 and
        // 1 are external and 2 to 4 internal.
        const bool internal{i >= missingExternal};
        const CPubKey pubkey{GenerateNewKey(batch, chain, internal, &branch_keys)};
        // Keys of an inactive chain are stored so that payments to them are recognised, but they
        // do not enter a pool and so are not handed out again.
        if (active) AddKeypoolPubkeyWithDB(pubkey, internal, batch);
    }
    if (missingExternal + missingInternal > 0) {
        if (active) {
            WalletLogPrintf("keypool added %d keys (%d internal), size=%u (%u internal)\n", missingExternal + missingInternal,
                            missingInternal, setInternalKeyPool.size() + setExternalKeyPool.size() + set_pre_split_keypool.size(),
                            setInternalKeyPool.size());
        } else {
            WalletLogPrintf("inactive seed with id %s added %d external keys, %d internal keys\n", HexStr(chain.seed_id),
                            missingExternal, missingInternal);
        }
    }
    return true;
}

bool LegacyScriptPubKeyMan::TopUpInactiveHDChain(const CKeyID& seed_id, int64_t index, bool internal)
{
    LOCK(cs_KeyStore);
    const auto it{m_inactive_hd_chains.find(seed_id)};
    if (it == m_inactive_hd_chains.end()) return false;
    CHDChain& chain{it->second};
    int64_t& next{internal ? chain.m_next_internal_index : chain.m_next_external_index};
    // Seeing index 7 in use makes 8 the next one. The maximum keeps the position from moving back
    // when an older key turns up later.
    next = std::max(next, index + 1);
    WalletBatch batch{m_storage.GetDatabase()};
    TopUpChain(batch, chain, 0);
    return true;
}

bool LegacyScriptPubKeyMan::NewKeyPool()
{
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) return false;
    {
        LOCK(cs_KeyStore);
        WalletBatch batch{m_storage.GetDatabase()};
        // The stored records have to go as well; otherwise the old entries would return to the
        // pools on the next load.
        for (const std::set<int64_t>* pool : {&setInternalKeyPool, &setExternalKeyPool, &set_pre_split_keypool}) {
            for (const int64_t index : *pool) batch.ErasePool(index);
        }
        // Emptied before TopUp, which measures the shortage by these sets. Only the pool entries
        // are dropped: the old keys stay in the key store, and payments to them are still
        // recognised.
        setInternalKeyPool.clear();
        setExternalKeyPool.clear();
        set_pre_split_keypool.clear();
        m_pool_key_to_index.clear();
        if (!TopUp()) return false;
        WalletLogPrintf("LegacyScriptPubKeyMan::NewKeyPool rewrote keypool\n");
    }
    return true;
}

CPubKey LegacyScriptPubKeyMan::GenerateNewKey(WalletBatch& batch, CHDChain& hd_chain, bool internal, BranchKeyCache* cache)
{
    AssertLockHeld(cs_KeyStore);
    // A blank wallet has to receive a seed or another key first; adding one clears the flag.
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) || m_storage.IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET)) {
        throw OperationError("GenerateNewKey", ": key generation disabled for this wallet");
    }
    const bool fCompressed{m_storage.CanSupportFeature(FEATURE_COMPRESSED_KEYS)};
    CKey secret;
    CPubKey pubkey;
    CKeyMetadata metadata{GetTimeSeconds()};
    if (IsHD()) {
        // A request for an internal key falls back to the external chain when the wallet has no
        // split.
        DeriveNewChildKey(batch, metadata, secret, pubkey, hd_chain, internal && m_storage.CanSupportFeature(FEATURE_HD_SPLIT), cache);
    } else {
        secret = GenerateRandomKey(fCompressed);
        pubkey = secret.GetPubKey();
    }
    if (fCompressed) m_storage.SetMinVersion(FEATURE_COMPRESSED_KEYS);

    // The public key was computed from this key just above, so the pair matches by construction;
    // a sign-and-verify round here would triple the cost of every new key.
    mapKeyMetadata[pubkey.GetID()] = metadata;
    UpdateTimeFirstKey(metadata.nCreateTime);
    // The metadata entered above is written together with the key, so it has to be in the map
    // before this call.
    if (!AddKeyPubKeyWithDB(batch, secret, pubkey)) throw OperationError("GenerateNewKey", ": AddKey failed");
    return pubkey;
}

// Walks from the seed to the master key and on through 0' to 0' or 1', the branch under which the
// child keys lie. The result depends only on the seed and the branch, so TopUpChain lets a whole
// run share it. Reading the seed of an encrypted wallet requires it to be unlocked.
LegacyScriptPubKeyMan::BranchKeys LegacyScriptPubKeyMan::DeriveBranchKeys(const CKeyID& seed_id, bool internal) const
{
    AssertLockHeld(cs_KeyStore);
    CKey seed;
    if (!GetKey(seed_id, seed)) throw OperationError("DeriveNewChildKey", ": seed not found");
    CExtKey master, account;
    BranchKeys keys;
    master.FromSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
    if (!master.Derive(account, 0 | HARDENED) ||
        !account.Derive(keys.branch, (internal ? INTERNAL_CHAIN : EXTERNAL_CHAIN) | HARDENED)) {
        throw std::runtime_error{"Could not derive extended key"};
    }
    // The account step recorded the master's fingerprint.
    std::memcpy(keys.master_fingerprint, account.vchFingerprint, sizeof(keys.master_fingerprint));
    return keys;
}

// Derives the next unused child of a branch and fills in key and metadata, advancing the counter
// of hd_chain in place. Storing the new key is left to GenerateNewKey.
void LegacyScriptPubKeyMan::DeriveNewChildKey(WalletBatch& batch, CKeyMetadata& metadata, CKey& secret, CPubKey& pubkey,
                                              CHDChain& hd_chain, bool internal, BranchKeyCache* cache)
{
    AssertLockHeld(cs_KeyStore);
    BranchKeys fresh;
    const BranchKeys* keys{&fresh};
    if (cache) {
        // The seed is part of the cache key because the branches of different chains have nothing
        // in common. An existing entry is reused and not derived again.
        const auto [it, inserted]{cache->try_emplace(std::make_pair(hd_chain.seed_id, internal))};
        if (inserted) {
            try {
                it->second = DeriveBranchKeys(hd_chain.seed_id, internal);
            } catch (...) {
                // The empty entry made by try_emplace has to go, or the next call would find it
                // and take it for derived branch keys.
                cache->erase(it);
                throw;
            }
        }
        keys = &it->second;
    } else {
        fresh = DeriveBranchKeys(hd_chain.seed_id, internal);
    }
    if (internal && !m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) {
        throw OperationError("DeriveNewChildKey", ": change chain not supported by the wallet version");
    }
    // Skip children already in the wallet (for example imported ones). The child's own fingerprint
    // data is not kept, so the key is derived directly rather than as an extended key.
    ChainCode child_chaincode;
    // The counter moves on for skipped children too. If it stands at 5 and child 5 is already
    // held, child 6 is used and the counter is left at 7, so the skipped child is not tried again.
    do {
        uint32_t& counter{internal ? hd_chain.nInternalChainCounter : hd_chain.nExternalChainCounter};
        if (!keys->branch.key.Derive(secret, child_chaincode, counter | HARDENED, keys->branch.chaincode)) {
            throw std::runtime_error{"Could not derive extended key"};
        }
        metadata.hdKeypath = strprintf("m/0'/%d'/%d'", internal ? INTERNAL_CHAIN : EXTERNAL_CHAIN, counter);
        // The binary path repeats the text path: external child 6 is {0', 0', 6'}, with the
        // hardened bit set in all three steps.
        metadata.key_origin.path = {0 | HARDENED, (internal ? INTERNAL_CHAIN : EXTERNAL_CHAIN) | HARDENED, counter | HARDENED};
        ++counter;
        pubkey = secret.GetPubKey();
    } while (HaveKey(pubkey.GetID()));
    metadata.hd_seed_id = hd_chain.seed_id;
    std::memcpy(metadata.key_origin.fingerprint, keys->master_fingerprint, sizeof(metadata.key_origin.fingerprint));
    metadata.has_key_origin = true;
    // The record of the active chain is written so that the counter survives a restart. For an
    // inactive chain the counter advances in memory only.
    if (hd_chain.seed_id == m_hd_chain.seed_id && !batch.WriteHDChain(hd_chain)) {
        throw OperationError("DeriveNewChildKey", ": writing HD chain model failed");
    }
}

CPubKey LegacyScriptPubKeyMan::GenerateNewSeed()
{
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        throw OperationError("GenerateNewSeed", ": private keys disabled for this wallet");
    }
    // The seed is a fresh random key and is stored by DeriveNewSeed like any other.
    return DeriveNewSeed(GenerateRandomKey());
}

// Stores the key as a wallet key that can serve as HD seed, without making it the active one; that
// takes SetHDSeed. As an ordinary entry of the key store it is encrypted along with the other
// keys, and DeriveBranchKeys finds it with GetKey.
CPubKey LegacyScriptPubKeyMan::DeriveNewSeed(const CKey& key)
{
    const CPubKey seed{key.GetPubKey()};
    if (!key.VerifyPubKey(seed)) throw OperationError("DeriveNewSeed", ": key does not match its public key");
    CKeyMetadata metadata{GetTimeSeconds()};
    // The path "s" marks the entry as a seed and not a derived key. Its seed id points to itself,
    // and it carries no origin.
    metadata.hdKeypath = "s";
    metadata.has_key_origin = false;
    metadata.hd_seed_id = seed.GetID();
    {
        LOCK(cs_KeyStore);
        // Entered before the key is added, since that call writes the metadata with it.
        mapKeyMetadata[seed.GetID()] = metadata;
        if (!AddKeyPubKey(key, seed)) throw OperationError("DeriveNewSeed", ": AddKeyPubKey failed");
    }
    return seed;
}

// Makes a stored seed the active one, with a new chain that has its own counters. The private key
// of the seed must already be in the store, or the next derivation throws. Existing pool entries
// still belong to the former chain until NewKeyPool replaces them.
void LegacyScriptPubKeyMan::SetHDSeed(const CPubKey& seed)
{
    LOCK(cs_KeyStore);
    CHDChain chain;
    chain.nVersion = m_storage.CanSupportFeature(FEATURE_HD_SPLIT) ? CHDChain::VERSION_HD_CHAIN_SPLIT : CHDChain::VERSION_HD_BASE;
    chain.seed_id = seed.GetID();
    AddHDChain(chain);
    NotifyCanGetAddressesChanged();
    WalletBatch batch{m_storage.GetDatabase()};
    m_storage.UnsetBlankWalletFlag(batch);
}

void LegacyScriptPubKeyMan::AddHDChain(const CHDChain& chain)
{
    LOCK(cs_KeyStore);
    // The database comes first: if the write fails, the exception leaves the chain in memory
    // unchanged.
    if (!WalletBatch{m_storage.GetDatabase()}.WriteHDChain(chain)) throw OperationError("AddHDChain", ": writing chain failed");
    // The former chain is kept as inactive, so keys derived from it can still be extended when one
    // of them is seen in use.
    if (!m_hd_chain.seed_id.IsNull()) AddInactiveHDChain(m_hd_chain);
    m_hd_chain = chain;
}

bool LegacyScriptPubKeyMan::SetupGeneration(bool force)
{
    // Without force, a wallet that can already make keys keeps its seed. A locked one is refused
    // because the new seed could not be encrypted.
    if ((CanGenerateKeys() && !force) || m_storage.IsLocked()) return false;
    SetHDSeed(GenerateNewSeed());
    // The old pool was drawn from the former seed or made at random, so it is rebuilt from the new
    // one.
    return NewKeyPool();
}

bool LegacyScriptPubKeyMan::Upgrade(int prev_version, int new_version, bilingual_str& error)
{
    LOCK(cs_KeyStore);
    // Such a wallet makes no keys of its own, so there is nothing to upgrade and that counts as
    // success.
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) return true;
    bool hd_upgrade{false};
    if (IsWalletFeatureSupported(new_version, FEATURE_HD) && !IsHD()) {
        WalletLogPrintf("Upgrading wallet to HD\n");
        // Raised before the seed is set, because later steps ask the storage which features it
        // supports.
        m_storage.SetMinVersion(FEATURE_HD);
        SetHDSeed(GenerateNewSeed());
        hd_upgrade = true;
    }
    // Runs only when the upgrade crosses the split version, so pool entries are not marked a
    // second time by a later upgrade.
    if (!IsWalletFeatureSupported(prev_version, FEATURE_HD_SPLIT) && IsWalletFeatureSupported(new_version, FEATURE_HD_SPLIT)) {
        WalletLogPrintf("Upgrading wallet to use HD chain split\n");
        m_storage.SetMinVersion(FEATURE_LATEST);
        // This also raises a chain that SetHDSeed created just above while the split was not yet
        // supported.
        if (m_hd_chain.nVersion < CHDChain::VERSION_HD_CHAIN_SPLIT) {
            m_hd_chain.nVersion = CHDChain::VERSION_HD_CHAIN_SPLIT;
            if (!WalletBatch{m_storage.GetDatabase()}.WriteHDChain(m_hd_chain)) throw OperationError("Upgrade", ": writing chain failed");
        }
        MarkPreSplitKeys();
    }
    // Comes last so that the refill already follows the new version and fills both pools. It also
    // discards the entries just marked as pre-split, so a wallet new to HD starts with derived
    // keys only.
    if (hd_upgrade && !NewKeyPool()) {
        error = _("Unable to generate keys");
        return false;
    }
    return true;
}

// Moves all external entries into the pre-split pool. They were made before change had a chain of
// its own, so they may serve either purpose. The external pool is empty afterwards, and the next
// TopUp fills it with new keys.
void LegacyScriptPubKeyMan::MarkPreSplitKeys()
{
    AssertLockHeld(cs_KeyStore);
    WalletBatch batch{m_storage.GetDatabase()};
    for (auto it = setExternalKeyPool.begin(); it != setExternalKeyPool.end();) {
        const int64_t index{*it};
        CKeyPool keypool;
        if (!batch.ReadPool(index, keypool)) throw OperationError("MarkPreSplitKeys", ": read keypool entry failed");
        keypool.m_pre_split = true;
        // The mark is stored as well, because LoadKeyPool sorts the entries by it after a restart.
        // The sets are changed only once the record has been written.
        if (!batch.WritePool(index, keypool)) throw OperationError("MarkPreSplitKeys", ": writing modified keypool entry failed");
        set_pre_split_keypool.insert(index);
        it = setExternalKeyPool.erase(it);
    }
}

} // namespace wallet
