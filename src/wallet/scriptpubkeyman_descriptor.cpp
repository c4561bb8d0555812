// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/scriptpubkeyman_descriptor.h>

#include <addresstype.h>
#include <hash.h>
#include <logging.h>
#include <outputtype.h>
#include <support/allocators/secure.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/crypter.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace wallet {

namespace {
// Serves one descriptor's addresses from a derived look-ahead: maps from script and public key to
// index, an expansion cache, and the private keys in plain or encrypted form. LoadCache and
// RederiveUncachedScripts fill the maps from stored data, and TopUp extends them.
// GetNewDestination and MarkUnusedAddresses move next_index through the range, while
// GetSigningProvider turns a script, key or index back into signing data. range_end is the
// recorded end of the range and m_max_cached_index the last derived index; the two can differ
// after an interrupted run. This state is guarded by cs_key_manager, which nested calls take
// again.
const char* const KEYPOOL_RAN_OUT{"Error: Keypool ran out, please call keypoolrefill first"};
const char* const DILITHIUM_LOCKED{"Error: Wallet locked. Unlock with walletpassphrase to derive more Dilithium addresses."};
const char* const DILITHIUM_WATCH_ONLY{"Error: Watch-only Dilithium cannot derive addresses (no public child)."};

//! The key's secret bytes in wiped memory.
CKeyingMaterial SecretOf(const CKey& key)
{
    return CKeyingMaterial(key.begin(), key.end());
}
//! The IV source of a key's encryption: the double SHA-256 of its public key.
uint256 PubKeyIvSource(const CPubKey& pubkey)
{
    // DecryptPrivateKey is given the public key and the ciphertext but no separate IV, so this
    // value must be reproducible from the public key alone. Keys already stored under it depend on
    // the formula staying as it is.
    return Hash(std::span<const unsigned char>{pubkey.data(), pubkey.size()});
}
} // namespace

// Neither constructor derives or loads anything. Until LoadCache, RederiveUncachedScripts or a
// top-up has filled the script map, IsMine answers ISMINE_NO even for scripts of this descriptor.
DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan(WalletStorage& storage, const WalletDescriptor& descriptor, int64_t keypool_size)
    : ScriptPubKeyMan{storage}, m_keypool_size{keypool_size}, m_wallet_descriptor{descriptor}
{
}

DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan(WalletStorage& storage, int64_t keypool_size)
    : ScriptPubKeyMan{storage}, m_keypool_size{keypool_size}
{
}

uint256 DescriptorScriptPubKeyMan::GetID() const
{
    LOCK(cs_key_manager);
    return m_wallet_descriptor.id;
}

// The caller must already hold cs_key_manager, and gets a copy, cache included, that does not
// follow later top-ups.
WalletDescriptor DescriptorScriptPubKeyMan::GetWalletDescriptor() const
{
    AssertLockHeld(cs_key_manager);
    return m_wallet_descriptor;
}

// A null id matches nothing, not even another null id, so two descriptors without an identity are
// never taken for the same one.
bool DescriptorScriptPubKeyMan::HasWalletDescriptor(const WalletDescriptor& desc) const
{
    LOCK(cs_key_manager);
    return !m_wallet_descriptor.id.IsNull() && !desc.id.IsNull() && m_wallet_descriptor.id == desc.id;
}

// Encrypted keys count as well, so the answer stays true while the wallet is locked. It tells that
// the manager is not watch-only, not that it can sign or derive now; for that, GetKeys must return
// something.
bool DescriptorScriptPubKeyMan::HavePrivateKeys() const
{
    LOCK(cs_key_manager);
    return !m_map_keys.empty() || !m_map_crypted_keys.empty();
}

bool DescriptorScriptPubKeyMan::HaveCryptedKeys() const
{
    LOCK(cs_key_manager);
    return !m_map_crypted_keys.empty();
}

bool DescriptorScriptPubKeyMan::HasPrivKey(const CKeyID& keyid) const
{
    AssertLockHeld(cs_key_manager);
    return m_map_keys.contains(keyid) || m_map_crypted_keys.contains(keyid);
}

std::optional<CKey> DescriptorScriptPubKeyMan::GetKey(const CKeyID& keyid) const
{
    AssertLockHeld(cs_key_manager);
    // An unlocked encrypted wallet decrypts on demand from the encrypted map. In the other two
    // cases the plain map is asked; Encrypt empties that map, so a locked wallet finds nothing
    // here and the caller gets none, the same answer as for an unknown key or a failed decryption.
    if (!m_storage.HasEncryptionKeys() || m_storage.IsLocked()) {
        const auto it{m_map_keys.find(keyid)};
        if (it == m_map_keys.end()) return std::nullopt;
        return it->second;
    }
    const auto it{m_map_crypted_keys.find(keyid)};
    if (it == m_map_crypted_keys.end()) return std::nullopt;
    const CPubKey& pubkey{it->second.first};
    const std::vector<unsigned char>& crypted{it->second.second};
    CKey key;
    const bool ok{m_storage.WithEncryptionKey([&](const CKeyingMaterial& master_key) {
        return DecryptPrivateKey(master_key, crypted, pubkey, key);
    })};
    if (!ok) return std::nullopt;
    return key;
}

// Returns a copy, keyed by key id, that holds decrypted secrets when the wallet is encrypted and
// unlocked, and is empty when it is locked. WithEncryptionKey takes the wallet's lock while
// cs_key_manager is already held, so a caller must have taken the wallet's lock beforehand to keep
// the lock order.
DescriptorScriptPubKeyMan::KeyMap DescriptorScriptPubKeyMan::GetKeys() const
{
    AssertLockHeld(cs_key_manager);
    if (!m_storage.HasEncryptionKeys() || m_storage.IsLocked()) return m_map_keys;
    KeyMap keys;
    const CryptedKeyMap& crypted_keys{m_map_crypted_keys};
    m_storage.WithEncryptionKey([&](const CKeyingMaterial& master_key) {
        for (const auto& [keyid, entry] : crypted_keys) {
            CKey key;
            // A key that does not decrypt is left out rather than handed on as an invalid key.
            if (DecryptPrivateKey(master_key, entry.second, entry.first, key)) keys.emplace(entry.first.GetID(), std::move(key));
        }
        return true;
    });
    return keys;
}

bool DescriptorScriptPubKeyMan::LoadKey(const CKeyID& keyid, const CKey& key)
{
    LOCK(cs_key_manager);
    m_map_keys.insert_or_assign(keyid, key);
    return true;
}

bool DescriptorScriptPubKeyMan::LoadCryptedKey(const CKeyID& keyid, const CPubKey& pubkey, const std::vector<unsigned char>& crypted_key)
{
    LOCK(cs_key_manager);
    // Plain and encrypted keys must not mix in one manager: CheckDecryptionKey rejects every
    // master key as long as a plain key is present, so the load is refused here instead.
    if (!m_map_keys.empty()) return false;
    m_map_crypted_keys.insert_or_assign(keyid, std::make_pair(pubkey, crypted_key));
    return true;
}

bool DescriptorScriptPubKeyMan::AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey)
{
    AssertLockHeld(cs_key_manager);
    Assume(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    const CKeyID keyid{pubkey.GetID()};
    // A key already held, in either form, counts as success and is not written again, so adding it
    // twice is harmless.
    if (HasPrivKey(keyid)) return true;
    if (m_storage.HasEncryptionKeys()) {
        // Encrypting needs the master key in memory. Refusing here keeps a new key from being
        // stored in plain form in an encrypted wallet.
        if (m_storage.IsLocked()) return false;
        std::vector<unsigned char> crypted;
        const bool encrypted{m_storage.WithEncryptionKey([&](const CKeyingMaterial& master_key) {
            return EncryptWithMasterKey(master_key, SecretOf(key), PubKeyIvSource(pubkey), crypted);
        })};
        if (!encrypted) return false;
        m_map_crypted_keys.insert_or_assign(keyid, std::make_pair(pubkey, crypted));
        return batch.WriteCryptedDescriptorKey(m_wallet_descriptor.id, pubkey, crypted);
    }
    m_map_keys.insert_or_assign(keyid, key);
    return batch.WriteDescriptorKey(m_wallet_descriptor.id, pubkey, key.GetPrivKey());
}

void DescriptorScriptPubKeyMan::AddDescriptorKey(const CKey& key, const CPubKey& pubkey)
{
    LOCK(cs_key_manager);
    WalletBatch batch{m_storage.GetDatabase()};
    if (!AddDescriptorKeyWithDB(batch, key, pubkey)) {
        throw std::runtime_error(std::string{__func__} + ": writing descriptor private key failed");
    }
}

// Tells a wrong master key from damaged data. If the first key tried fails, the answer is false;
// if one decrypts and a later one does not, it throws. Until a check has succeeded all keys are
// tried, afterwards one good key is enough. With three keys, a first unlock decrypts three and the
// next one decrypts one. A manager without any keys accepts every master key.
bool DescriptorScriptPubKeyMan::CheckDecryptionKey(const CKeyingMaterial& master_key)
{
    LOCK(cs_key_manager);
    if (!m_map_keys.empty()) return false;
    bool key_pass{m_map_crypted_keys.empty()};
    bool key_fail{false};
    for (const auto& [keyid, entry] : m_map_crypted_keys) {
        CKey key;
        if (!DecryptPrivateKey(master_key, entry.second, entry.first, key)) {
            key_fail = true;
            break;
        }
        key_pass = true;
        if (m_decryption_checked) break;
    }
    if (key_pass && key_fail) {
        LogWarning("The wallet is probably corrupted: Some keys decrypt but not all.");
        throw std::runtime_error("Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    if (key_fail || !key_pass) return false;
    m_decryption_checked = true;
    return true;
}

bool DescriptorScriptPubKeyMan::Encrypt(const CKeyingMaterial& master_key, WalletBatch* batch)
{
    LOCK(cs_key_manager);
    if (!m_map_crypted_keys.empty()) return false;
    // Declared outside the condition so that a batch opened here lives until the function returns;
    // batch points into it when the caller passed none.
    std::optional<WalletBatch> own_batch;
    if (!batch) batch = &own_batch.emplace(m_storage.GetDatabase());
    for (const auto& [keyid, key] : m_map_keys) {
        const CPubKey pubkey{key.GetPubKey()};
        std::vector<unsigned char> crypted;
        if (!EncryptWithMasterKey(master_key, SecretOf(key), PubKeyIvSource(pubkey), crypted)) return false;
        m_map_crypted_keys.insert_or_assign(pubkey.GetID(), std::make_pair(pubkey, crypted));
        // A lost write would leave the plain record behind in an encrypted wallet: the caller must
        // roll its transaction back.
        if (!batch->WriteCryptedDescriptorKey(m_wallet_descriptor.id, pubkey, crypted)) return false;
    }
    // The plain keys go last, after every encrypted record has been written. From here on GetKey
    // and GetKeys depend on the wallet being unlocked.
    m_map_keys.clear();
    return true;
}

void DescriptorScriptPubKeyMan::ClearUnlockedSecrets()
{
    LOCK(cs_key_manager);
    for (auto& [index, provider] : m_map_signing_providers) {
        for (auto& [hash, seed] : provider.mldsa_seeds) {
            // Clearing the map frees the seed buffers without overwriting them, so the bytes are
            // wiped first. The cached providers themselves stay, and with them the public data
            // that solving needs while the wallet is locked.
            if (!seed.empty()) CleanseMemory(seed.data(), seed.size());
        }
        provider.mldsa_seeds.clear();
    }
}

// Besides the keys, hands the secret of the first non-empty key to the provider as its ML-DSA seed
// material. In a locked or watch-only wallet there are no keys, so the seed material is not set
// and hardened derivation has nothing to start from.
void DescriptorScriptPubKeyMan::FillKeyProvider(FlatSigningProvider& provider) const
{
    AssertLockHeld(cs_key_manager);
    provider.keys = GetKeys();
    for (const auto& [keyid, key] : provider.keys) {
        if (key.size() == 0) continue;
        provider.mldsa_seed_material = SecretOf(key);
        break;
    }
}

// Uses the provider remembered for the index, else expands from the cache, else with the private
// keys, and remembers the result. The caller gets its own copy, and private keys are expanded into
// that copy rather than into the remembered entry. Returns null when there is no descriptor or the
// index cannot be expanded.
std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::GetSigningProvider(int32_t index, bool include_private) const
{
    AssertLockHeld(cs_key_manager);
    if (!m_wallet_descriptor.descriptor) return nullptr;
    auto provider{std::make_unique<FlatSigningProvider>()};
    const auto cached{m_map_signing_providers.find(index)};
    if (cached != m_map_signing_providers.end()) {
        provider->MergeFrom(FlatSigningProvider{cached->second});
    } else {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        if (!m_wallet_descriptor.descriptor->ExpandFromCache(index, m_wallet_descriptor.cache, scripts, out)) {
            // A watch-only manager has no further source once the cache has failed. A locked one
            // goes on with an empty key set, and the expansion below decides.
            if (!HavePrivateKeys()) return nullptr;
            FlatSigningProvider keys;
            FillKeyProvider(keys);
            DescriptorCache scratch;
            if (!ExpandWithKeys(index, keys, scripts, out, scratch)) return nullptr;
        }
        m_map_signing_providers.insert_or_assign(index, out);
        provider->MergeFrom(std::move(out));
    }
    if (HavePrivateKeys() && include_private) {
        FlatSigningProvider keys;
        FillKeyProvider(keys);
        m_wallet_descriptor.descriptor->ExpandPrivate(index, keys, *provider);
    }
    return provider;
}

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::GetSigningProvider(const CScript& script, bool include_private) const
{
    LOCK(cs_key_manager);
    const auto it{m_map_script_pub_keys.find(script)};
    if (it == m_map_script_pub_keys.end()) return nullptr;
    return GetSigningProvider(it->second, include_private);
}

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::GetSigningProvider(const CPubKey& pubkey) const
{
    LOCK(cs_key_manager);
    const auto it{m_map_pubkeys.find(pubkey)};
    if (it == m_map_pubkeys.end()) return nullptr;
    auto provider{GetSigningProvider(it->second, /*include_private=*/true)};
    // Knowing the public key is not enough here: the result is null unless its private key was
    // really expanded, so a locked wallet gives null even for its own keys.
    if (!provider || !provider->HaveKey(pubkey.GetID())) return nullptr;
    return provider;
}

// What a top-up run needs to put memory back when its database writes do not last. TopUpWithDB
// fills it before each change and RollBack consumes it, moving the saved values out, so it serves
// one rollback.
struct DescriptorScriptPubKeyMan::TopUpUndo {
    int32_t max_cached_index;
    int32_t range_start;
    int32_t range_end;
    //! Taken only when the run derives something: only then can the cache change.
    std::optional<DescriptorCache> cache;
    //! In the order changed; the entry each key had before (none: absent).
    std::vector<std::pair<CScript, std::optional<int32_t>>> scripts;
    std::vector<std::pair<int32_t, std::optional<CScript>>> index_scripts;
    std::vector<std::pair<int32_t, std::optional<FlatSigningProvider>>> providers;
    // Just the keys that the run itself inserted. They had no earlier entry, so erasing them is
    // the whole undo.
    std::vector<CPubKey> new_pubkeys;
};

namespace {
//! The value under key, if any.
template <typename Map>
std::optional<typename Map::mapped_type> Previous(const Map& map, const typename Map::key_type& key)
{
    const auto it{map.find(key)};
    if (it == map.end()) return std::nullopt;
    return it->second;
}
//! Puts back what the changes overwrote, latest first.
template <typename Map, typename Changes>
void PutBack(Map& map, Changes& changes)
{
    // One key may have been changed several times in a run. If index 7 was absent, then got script
    // A, then B, the record holds (7, none) and (7, A); going backwards restores A first and then
    // erases the entry. Forwards, A would be left behind.
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        if (it->second) {
            map.insert_or_assign(it->first, std::move(*it->second));
        } else {
            map.erase(it->first);
        }
    }
}
} // namespace

// The script map keeps every script of an index, while the index map keeps one, the last added.
// That suffices for handing out addresses, since GetNewDestination expects a descriptor with a
// single script per index.
void DescriptorScriptPubKeyMan::AddScriptToMaps(const CScript& script, int32_t index, TopUpUndo* undo)
{
    AssertLockHeld(cs_key_manager);
    if (undo) {
        undo->scripts.emplace_back(script, Previous(m_map_script_pub_keys, script));
        undo->index_scripts.emplace_back(index, Previous(m_map_index_scripts, index));
    }
    m_map_script_pub_keys[script] = index;
    m_map_index_scripts[index] = script;
}

void DescriptorScriptPubKeyMan::MapNewPubKeys(const FlatSigningProvider& out, int32_t index, TopUpUndo* undo)
{
    AssertLockHeld(cs_key_manager);
    for (const auto& [keyid, pubkey] : out.pubkeys) {
        // emplace leaves an existing entry alone, so a key that occurs at several indexes stays
        // mapped to the first one. If a key is already mapped to 0 and turns up again at 5, it is
        // not recorded for undo, and a rollback of the run that added 5 keeps it.
        if (m_map_pubkeys.emplace(pubkey, index).second && undo) undo->new_pubkeys.push_back(pubkey);
    }
}

void DescriptorScriptPubKeyMan::RollBack(TopUpUndo& undo)
{
    AssertLockHeld(cs_key_manager);
    PutBack(m_map_script_pub_keys, undo.scripts);
    PutBack(m_map_index_scripts, undo.index_scripts);
    PutBack(m_map_signing_providers, undo.providers);
    for (const CPubKey& pubkey : undo.new_pubkeys) m_map_pubkeys.erase(pubkey);
    m_max_cached_index = undo.max_cached_index;
    m_wallet_descriptor.range_start = undo.range_start;
    m_wallet_descriptor.range_end = undo.range_end;
    if (undo.cache) m_wallet_descriptor.cache = std::move(*undo.cache);
}

// The caller passes a fresh scratch cache, which receives newly derived items, and decides whether
// to store them: GetNewDestination and TopUpWithDB do, while GetSigningProvider and
// RederiveUncachedScripts drop them.
bool DescriptorScriptPubKeyMan::ExpandWithKeys(int32_t index, const FlatSigningProvider& keys, std::vector<CScript>& scripts,
                                               FlatSigningProvider& out, DescriptorCache& scratch) const
{
    AssertLockHeld(cs_key_manager);
    const Descriptor& desc{*m_wallet_descriptor.descriptor};
    // The public keys from the cache where it holds them: a private derivation from the root for each
    // index costs several times the ML-DSA key generation itself.
    scripts.clear();
    out = FlatSigningProvider{};
    if (desc.ExpandWithCache(index, keys, m_wallet_descriptor.cache, scripts, out, &scratch)) return true;
    // The failed attempt may have left partial results. They are dropped, scratch included,
    // because callers merge scratch into the stored cache.
    scripts.clear();
    out = FlatSigningProvider{};
    scratch = DescriptorCache{};
    return desc.Expand(index, keys, scripts, out, &scratch);
}

bool DescriptorScriptPubKeyMan::MergeAndWriteCache(WalletBatch& batch, const DescriptorCache& scratch)
{
    AssertLockHeld(cs_key_manager);
    // The merge changes the cache in place and returns just the new items to write, so the copy
    // has to be taken before it.
    DescriptorCache before{m_wallet_descriptor.cache};
    const DescriptorCache diff{m_wallet_descriptor.cache.MergeAndDiff(scratch)};
    if (batch.WriteDescriptorCacheItems(m_wallet_descriptor.id, diff)) return true;
    // Entries held only in memory would later pass for stored ones.
    m_wallet_descriptor.cache = std::move(before);
    return false;
}

bool DescriptorScriptPubKeyMan::WriteDescriptorNow()
{
    AssertLockHeld(cs_key_manager);
    WalletBatch batch{m_storage.GetDatabase()};
    return batch.WriteDescriptor(m_wallet_descriptor.id, m_wallet_descriptor);
}

bilingual_str DescriptorScriptPubKeyMan::DerivationFailure(OutputType type) const
{
    AssertLockHeld(cs_key_manager);
    if (!OutputTypeIsDilithium(type)) return _(KEYPOOL_RAN_OUT);
    // Tested before the keys, because a locked wallet also reports having private keys and would
    // otherwise be told that its keypool ran out.
    if (m_storage.IsLocked()) return _(DILITHIUM_LOCKED);
    if (HavePrivateKeys()) return _(KEYPOOL_RAN_OUT);
    return _(DILITHIUM_WATCH_ONLY);
}

util::Result<CTxDestination> DescriptorScriptPubKeyMan::GetNewDestination(OutputType type)
{
    if (!OutputTypeAllowed(type)) return util::Error{Untranslated("Address type is not valid on this chain.")};
    // These tests come before the general one so that the user learns the precise cause. For a
    // Dilithium type a locked wallet is refused here even when the next address is already
    // derived.
    if (OutputTypeIsDilithium(type)) {
        if (m_storage.IsLocked()) return util::Error{_(DILITHIUM_LOCKED)};
        if (!HavePrivateKeys()) return util::Error{_(DILITHIUM_WATCH_ONLY)};
    }
    if (!CanGetAddresses(false)) return util::Error{_("No addresses available")};

    LOCK(cs_key_manager);
    const Descriptor& desc{*Assert(m_wallet_descriptor.descriptor)};
    Assume(desc.IsSingleType());
    const std::optional<OutputType> desc_type{desc.GetOutputType()};
    Assume(desc_type.has_value());
    // An empty type also differs from the requested one, so a descriptor without a definite output
    // type ends here too.
    if (desc_type != type) {
        throw std::runtime_error(std::string{__func__} + ": Types are inconsistent. Stored type does not match type of newly generated address");
    }

    // The result is ignored on purpose: a failed top-up, as in a locked wallet, does not matter
    // while the next index is already derived. It runs before next_index moves, so after a
    // hand-out the pool is one short until the next top-up: with size 1000 and index 0 handed out,
    // 0 to 999 are derived and 1000 follows later.
    TopUp();
    if (m_max_cached_index >= m_wallet_descriptor.range_end && !TopUp(1)) return util::Error{_(KEYPOOL_RAN_OUT)};

    const int32_t index{m_wallet_descriptor.next_index};
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!desc.ExpandFromCache(index, m_wallet_descriptor.cache, scripts, out)) {
        // Scripts that RederiveUncachedScripts derived are in the index map but not in the cache,
        // so this lookup can still serve them without the private keys.
        const auto stored{m_map_index_scripts.find(index)};
        if (stored != m_map_index_scripts.end()) {
            scripts = {stored->second};
        } else {
            FlatSigningProvider keys;
            FillKeyProvider(keys);
            DescriptorCache scratch;
            if (!ExpandWithKeys(index, keys, scripts, out, scratch)) return util::Error{DerivationFailure(type)};
            // An address is handed out only once what re-derives it without the keys is stored.
            WalletBatch batch{m_storage.GetDatabase()};
            if (!MergeAndWriteCache(batch, scratch)) return util::Error{Untranslated(std::string{__func__} + ": writing cache items failed")};
            std::set<CScript> new_scripts;
            for (const CScript& script : scripts) {
                AddScriptToMaps(script, index);
                new_scripts.insert(script);
            }
            MapNewPubKeys(out, index);
            // out is moved from here, so its public keys have to be mapped before this.
            m_map_signing_providers.insert_or_assign(index, std::move(out));
            m_storage.TopUpCallback(new_scripts, this);
        }
    }

    CTxDestination dest;
    if (scripts.empty() || !ExtractDestination(scripts.front(), dest)) {
        return util::Error{_("Error: Cannot extract destination from the generated scriptpubkey")};
    }
    // Handed out only once stored as such: a restart must never hand the same address out again.
    const WriteFailureWatch watch{m_storage.GetDatabase()};
    // The counter is raised before the write because the record is written from
    // m_wallet_descriptor itself. If the write fails it is lowered again, and the next request
    // gets the same index.
    ++m_wallet_descriptor.next_index;
    if (!WriteDescriptorNow()) {
        --m_wallet_descriptor.next_index;
        return util::Error{Untranslated("Error: The new address could not be stored: " +
                                        watch.FailureText(m_storage.GetDisplayName()))};
    }
    return dest;
}

util::Result<CTxDestination> DescriptorScriptPubKeyMan::GetReservedDestination(OutputType type, bool internal, int64_t& index, CKeyPool& keypool)
{
    // Held across both steps, so that no other thread can take an address between them and
    // next_index - 1 is the index of the address just made.
    LOCK(cs_key_manager);
    auto result{GetNewDestination(type)};
    index = m_wallet_descriptor.next_index - 1;
    return result;
}

void DescriptorScriptPubKeyMan::ReturnDestination(int64_t index, bool internal, const CTxDestination& addr)
{
    LOCK(cs_key_manager);
    // Only the latest address can be taken back. With 7 reserved and next_index at 8, returning 7
    // offers it again; if 8 was handed out meanwhile, next_index is 9 and 7 stays used, since
    // going back would hand out 8 twice.
    if (index == m_wallet_descriptor.next_index - 1) --m_wallet_descriptor.next_index;
    WriteDescriptorNow();
    NotifyCanGetAddressesChanged();
}

// Runs one top-up in its own transaction. A false result is still committed, because the indexes
// derived before the stop are complete and worth keeping. An exception leaves before the commit,
// with memory already rolled back by TopUpWithDB.
bool DescriptorScriptPubKeyMan::TopUp(unsigned int size)
{
    LOCK(cs_key_manager);
    // Nothing to derive and nothing to store: a transaction would only cost its commit's disk sync
    // (one per manager, at every load and after every creation).
    if (size == 0 && TopUpIsNoOp()) {
        m_look_ahead_outrun = false;
        NotifyCanGetAddressesChanged();
        return true;
    }
    WalletBatch batch{m_storage.GetDatabase()};
    if (!batch.TxnBegin()) return false;
    TopUpUndo undo;
    const bool result{TopUpWithDB(batch, size, undo)};
    if (!batch.TxnCommit()) {
        // Nothing of the run is stored: memory must not hand out what a restart would not know.
        RollBack(undo);
        throw std::runtime_error(strprintf("Error during descriptors keypool top up. Cannot commit changes for wallet %s", m_storage.GetDisplayName()));
    }
    return result;
}

// The range end a top-up of this size aims at: size addresses from next_index on, never less than
// the present end. With next_index 10, a range end of 1000 and a pool of 1000 the result is 1010;
// with size 1 it stays 1000. A descriptor without a range has the single index 0.
int32_t DescriptorScriptPubKeyMan::TopUpRangeEnd(unsigned int size) const
{
    AssertLockHeld(cs_key_manager);
    int32_t range_end{1};
    if (m_wallet_descriptor.descriptor->IsRange()) {
        const int64_t target_size{size == 0 ? m_keypool_size : int64_t{size}};
        // Added in 64 bits and capped, since indexes are 32-bit: next_index 2147483000 plus 1000
        // would overflow and gives 2147483647 instead.
        const int64_t wanted{std::min<int64_t>(int64_t{m_wallet_descriptor.next_index} + target_size, std::numeric_limits<int32_t>::max())};
        range_end = std::max<int32_t>(static_cast<int32_t>(wanted), m_wallet_descriptor.range_end);
    }
    // A run that failed part-way left derived indexes beyond the range end: take them in, so the range
    // end and the stored cache agree again.
    return std::max(range_end, m_max_cached_index + 1);
}

bool DescriptorScriptPubKeyMan::TopUpIsNoOp() const
{
    AssertLockHeld(cs_key_manager);
    if (!m_wallet_descriptor.descriptor) return false;
    const bool ranged{m_wallet_descriptor.descriptor->IsRange()};
    // A descriptor without a range must be recorded as 0 to 1. Any other stored range needs a run
    // to correct it, even if its script is already derived.
    if (!ranged && (m_wallet_descriptor.range_start != 0 || m_wallet_descriptor.range_end != 1)) return false;
    const int32_t range_end{TopUpRangeEnd(0)};
    return range_end == m_wallet_descriptor.range_end && m_max_cached_index + 1 >= range_end;
}

bool DescriptorScriptPubKeyMan::LookAheadOutrun() const
{
    LOCK(cs_key_manager);
    return m_look_ahead_outrun;
}

// For a caller that brings its own batch and transaction. The undo record ends with this call, so
// a run that throws restores memory, but the caller's later commit or abort has no way back to it.
bool DescriptorScriptPubKeyMan::TopUpWithDB(WalletBatch& batch, unsigned int size)
{
    LOCK(cs_key_manager);
    TopUpUndo undo;
    return TopUpWithDB(batch, size, undo);
}

bool DescriptorScriptPubKeyMan::TopUpWithDB(WalletBatch& batch, unsigned int size, TopUpUndo& undo)
{
    AssertLockHeld(cs_key_manager);
    if (!m_wallet_descriptor.descriptor) return false;
    const Descriptor& desc{*m_wallet_descriptor.descriptor};
    undo.max_cached_index = m_max_cached_index;
    undo.range_start = m_wallet_descriptor.range_start;
    undo.range_end = m_wallet_descriptor.range_end;
    std::set<CScript> new_scripts;
    if (!desc.IsRange()) {
        m_wallet_descriptor.range_start = 0;
        m_wallet_descriptor.range_end = 1;
    }
    const int32_t new_range_end{TopUpRangeEnd(size)};

    const uint256 id{m_wallet_descriptor.id};
    try {
        FlatSigningProvider keys;
        if (m_max_cached_index + 1 < new_range_end) {
            FillKeyProvider(keys);
            // Copied once, before the first merge. This copy lets the loop merge straight into the
            // cache, because RollBack can restore it whole.
            undo.cache = m_wallet_descriptor.cache;
        }
        const bool with_keys{!keys.keys.empty()};
        for (int32_t i = m_max_cached_index + 1; i < new_range_end; ++i) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            DescriptorCache scratch;
            // With the keys at hand one expansion reads what the cache holds and derives the rest: an
            // attempt from the cache alone would derive each public key twice.
            // Without keys, what the cache does not hold may still derive from extended public keys.
            const bool expanded{with_keys ? ExpandWithKeys(i, keys, scripts, out, scratch)
                                          : desc.ExpandFromCache(i, m_wallet_descriptor.cache, scripts, out) ||
                                                ExpandWithKeys(i, keys, scripts, out, scratch)};
            // Not rolled back: the indexes finished so far remain valid. If 99 was the last one
            // and a run towards 110 stops at 105, then 100 to 104 stay derived, m_max_cached_index
            // is 104 and range_end is still 100. The next run takes them in through TopUpRangeEnd
            // and goes on at 105.
            if (!expanded) return false;
            for (const CScript& script : scripts) {
                new_scripts.insert(script);
                AddScriptToMaps(script, i, &undo);
            }
            MapNewPubKeys(out, i, &undo);
            undo.providers.emplace_back(i, Previous(m_map_signing_providers, i));
            m_map_signing_providers.insert_or_assign(i, std::move(out));
            if (!batch.WriteDescriptorCacheItems(id, m_wallet_descriptor.cache.MergeAndDiff(scratch))) {
                throw std::runtime_error(std::string{__func__} + ": writing cache items failed");
            }
            // Raised last, when the scripts, keys and cache items of the index are all in place,
            // so that it never counts a half-finished index.
            ++m_max_cached_index;
        }
        m_wallet_descriptor.range_end = new_range_end;
        // A range end kept in memory only would pass for a stored one.
        if (!batch.WriteDescriptor(id, m_wallet_descriptor)) throw std::runtime_error(std::string{__func__} + ": writing the descriptor failed");
    } catch (...) {
        RollBack(undo);
        throw;
    }
    // Compared with the configured pool size and not with this run's size: a small request may
    // succeed and still leave the look-ahead too short.
    if (m_max_cached_index + 1 >= TopUpRangeEnd(0)) m_look_ahead_outrun = false;
    m_storage.TopUpCallback(new_scripts, this);
    NotifyCanGetAddressesChanged();
    return true;
}

// A payment to an index not yet handed out means another copy of the wallet used it, or the
// hand-out is not known here, so everything up to it is skipped. With next_index 3 and a payment
// to index 5, the addresses 3, 4 and 5 are returned and next_index becomes 6. A script of another
// wallet, or one from an index already passed, returns an empty list.
std::vector<WalletDestination> DescriptorScriptPubKeyMan::MarkUnusedAddresses(const CScript& script)
{
    LOCK(cs_key_manager);
    std::vector<WalletDestination> result;
    if (IsMine(script) == ISMINE_NO) return result;
    const auto found{m_map_script_pub_keys.find(script)};
    const int32_t index{found == m_map_script_pub_keys.end() ? 0 : found->second};
    if (index >= m_wallet_descriptor.next_index) {
        WalletLogPrintf("%s: Detected a used keypool item at index %d, mark all keypool items up to this item as used\n", __func__, index);
        const Descriptor& desc{*Assert(m_wallet_descriptor.descriptor)};
        while (m_wallet_descriptor.next_index <= index) {
            const int32_t next{m_wallet_descriptor.next_index};
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            if (!desc.ExpandFromCache(next, m_wallet_descriptor.cache, scripts, out)) {
                const auto stored{m_map_index_scripts.find(next)};
                if (stored != m_map_index_scripts.end()) {
                    scripts = {stored->second};
                } else {
                    FlatSigningProvider keys;
                    FillKeyProvider(keys);
                    scripts.clear();
                    out = FlatSigningProvider{};
                    if (!desc.Expand(next, keys, scripts, out)) {
                        throw std::runtime_error(std::string{__func__} + ": Unable to expand descriptor");
                    }
                }
            }
            CTxDestination dest;
            if (!scripts.empty()) ExtractDestination(scripts.front(), dest);
            result.push_back(WalletDestination{dest, std::nullopt});
            ++m_wallet_descriptor.next_index;
        }
    }
    // Most payments reach addresses handed out long before: a top-up would only rewrite the same
    // record, and its commit costs a disk sync per owned output while blocks are followed or scanned.
    if (!result.empty() || !TopUpIsNoOp()) {
        if (!TopUp()) WalletLogPrintf("%s: Topping up keypool failed (locked wallet)\n", __func__);
    }
    // Only an index this copy never handed out tells that addresses beyond the range may be in use: a
    // range one short after a hand-out, or a payment to a handed-out address, says nothing of the kind.
    if (!result.empty() && m_max_cached_index + 1 < TopUpRangeEnd(0)) m_look_ahead_outrun = true;
    return result;
}

isminetype DescriptorScriptPubKeyMan::IsMine(const CScript& script) const
{
    LOCK(cs_key_manager);
    return m_map_script_pub_keys.contains(script) ? ISMINE_SPENDABLE : ISMINE_NO;
}

bool DescriptorScriptPubKeyMan::IsInActiveKeypool(const CScript& script) const
{
    return IsMine(script) != ISMINE_NO;
}

bool DescriptorScriptPubKeyMan::CanGetAddresses(bool internal) const
{
    LOCK(cs_key_manager);
    const auto& desc{m_wallet_descriptor.descriptor};
    // Watch-only managers are limited to the indexes left in the range, whereas one with private
    // keys, even locked, is taken to be able to derive more. A yes can therefore still end in an
    // error from GetNewDestination. The internal argument makes no difference.
    return desc && desc->IsSingleType() && desc->IsRange() &&
           (HavePrivateKeys() || m_wallet_descriptor.next_index < m_wallet_descriptor.range_end);
}

bool DescriptorScriptPubKeyMan::IsHD() const
{
    LOCK(cs_key_manager);
    return m_wallet_descriptor.descriptor && m_wallet_descriptor.descriptor->IsRange();
}

unsigned int DescriptorScriptPubKeyMan::GetKeyPoolSize() const
{
    LOCK(cs_key_manager);
    return static_cast<unsigned int>(m_wallet_descriptor.range_end - m_wallet_descriptor.next_index);
}

int64_t DescriptorScriptPubKeyMan::GetTimeFirstKey() const
{
    LOCK(cs_key_manager);
    return m_wallet_descriptor.creation_time;
}

std::optional<int64_t> DescriptorScriptPubKeyMan::GetOldestKeyPoolTime() const
{
    return std::nullopt;
}

std::unordered_set<CScript, SaltedBytesHasher> DescriptorScriptPubKeyMan::GetScriptPubKeys() const
{
    return GetScriptPubKeys(0);
}

// The lower bound is inclusive: with indexes 0 to 9 known, a minimum of 7 gives the scripts of 7,
// 8 and 9. A caller that kept an earlier GetEndRange can pass it to get just what was derived
// since.
std::unordered_set<CScript, SaltedBytesHasher> DescriptorScriptPubKeyMan::GetScriptPubKeys(int32_t minimum_index) const
{
    LOCK(cs_key_manager);
    std::unordered_set<CScript, SaltedBytesHasher> scripts;
    scripts.reserve(m_map_script_pub_keys.size());
    for (const auto& [script, index] : m_map_script_pub_keys) {
        if (index >= minimum_index) scripts.insert(script);
    }
    return scripts;
}

// One past the last derived index. It can lie beyond the descriptor's range_end after a top-up
// that stopped part-way.
int32_t DescriptorScriptPubKeyMan::GetEndRange() const
{
    LOCK(cs_key_manager);
    return m_max_cached_index + 1;
}

void DescriptorScriptPubKeyMan::LoadCache(const DescriptorCache& cache)
{
    LOCK(cs_key_manager);
    if (&cache != &m_wallet_descriptor.cache) m_wallet_descriptor.cache = cache;
    if (!m_wallet_descriptor.descriptor) return;
    const Descriptor& desc{*m_wallet_descriptor.descriptor};
    std::set<CScript> new_scripts;
    for (int32_t i = m_wallet_descriptor.range_start; i < m_wallet_descriptor.range_end; ++i) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // An index the cache cannot expand is passed over without error; RederiveUncachedScripts
        // can supply it once the private keys are available.
        if (!desc.ExpandFromCache(i, m_wallet_descriptor.cache, scripts, out)) continue;
        for (const CScript& script : scripts) {
            const auto existing{m_map_script_pub_keys.find(script)};
            // A script belongs to exactly one index, or used addresses could not be placed in the
            // range. If index 7 yields the script of index 3, loading stops. Loading again into a
            // manager whose scripts are already mapped ends here as well.
            if (existing != m_map_script_pub_keys.end()) {
                throw std::runtime_error(strprintf("Error: Already loaded script at index %d as being at index %d", i, existing->second));
            }
            new_scripts.insert(script);
            AddScriptToMaps(script, i);
        }
        MapNewPubKeys(out, i);
        ++m_max_cached_index;
    }
    m_storage.TopUpCallback(new_scripts, this);
}

// Fills the gaps LoadCache left, using the private keys, so it has to run after the keys are
// loaded and, in an encrypted wallet, while it is unlocked. Without keys it derives nothing. The
// derived cache items are not stored, so the scripts live in memory only.
void DescriptorScriptPubKeyMan::RederiveUncachedScripts()
{
    LOCK(cs_key_manager);
    FlatSigningProvider keys;
    FillKeyProvider(keys);
    std::set<CScript> new_scripts;
    if (!keys.keys.empty() && m_wallet_descriptor.descriptor) {
        for (int32_t i = m_wallet_descriptor.range_start; i < m_wallet_descriptor.range_end; ++i) {
            if (m_map_index_scripts.contains(i)) continue;
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            DescriptorCache scratch;
            if (!ExpandWithKeys(i, keys, scripts, out, scratch)) continue;
            for (const CScript& script : scripts) {
                new_scripts.insert(script);
                AddScriptToMaps(script, i);
            }
            MapNewPubKeys(out, i);
        }
    }
    // Set from the highest mapped index, since LoadCache counted just the indexes it could expand.
    // If it expanded none of 0 to 9 and all ten were derived here, the value becomes 9 and the
    // next top-up starts at 10.
    if (!m_map_index_scripts.empty()) m_max_cached_index = m_map_index_scripts.rbegin()->first;
    if (!new_scripts.empty()) m_storage.TopUpCallback(new_scripts, this);
}

} // namespace wallet
