// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// How a descriptor key manager gets its descriptor, how that descriptor is extended, and its texts.

#include <wallet/scriptpubkeyman_descriptor.h>

#include <script/descriptor.h>
#include <tinyformat.h>
#include <util/check.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

// Memory is changed first and the records follow in the order key, descriptor, derived cache
// entries. Each failure that throws here puts descriptor and key maps back first. The records
// already sent through batch are not undone here: that is left to the caller, who has to abort the
// transaction after a throw.
bool DescriptorScriptPubKeyMan::SetupDescriptorGeneration(WalletBatch& batch, const CExtKey& master_key, OutputType addr_type, bool internal)
{
    LOCK(cs_key_manager);
    Assume(m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    if (m_wallet_descriptor.descriptor) return false;

    // A failed write must leave no trace in memory: a key kept after its record failed would make a
    // second attempt skip writing it, and the wallet would lose the key at its next start.
    WalletDescriptor before{m_wallet_descriptor};
    KeyMap keys_before{m_map_keys};
    CryptedKeyMap crypted_before{m_map_crypted_keys};
    // Moves out of the copies, so it can run only once; each path that calls it throws straight
    // afterwards. The lambda carries its own lock annotation because thread safety analysis checks
    // its body as a separate function.
    const auto restore = [&]() EXCLUSIVE_LOCKS_REQUIRED(cs_key_manager) {
        m_wallet_descriptor = std::move(before);
        m_map_keys = std::move(keys_before);
        m_map_crypted_keys = std::move(crypted_before);
    };

    m_wallet_descriptor = GenerateWalletDescriptor(master_key.ToExtPubKey(), addr_type, internal);
    // On a failed write this call leaves the key in memory, which is why the key maps are restored
    // along with the descriptor.
    if (!AddDescriptorKeyWithDB(batch, master_key.key, master_key.key.GetPubKey())) {
        restore();
        throw std::runtime_error(std::string{__func__} + ": writing descriptor master private key failed");
    }
    if (!batch.WriteDescriptor(GetID(), m_wallet_descriptor)) {
        restore();
        throw std::runtime_error(std::string{__func__} + ": writing descriptor failed");
    }
    try {
        // Derives ahead in the caller's transaction, writing the cache entries of every index.
        TopUpWithDB(batch);
    } catch (...) {
        // A throwing top-up has already rolled back its own changes to the script maps and the
        // cache, so only the descriptor and the key are left to undo.
        restore();
        throw;
    }
    // Goes through the same batch, so the wallet stops being blank only if the key and descriptor
    // are committed too.
    m_storage.UnsetBlankWalletFlag(batch);
    return true;
}

bool DescriptorScriptPubKeyMan::CheckDescriptorUpdate(const WalletDescriptor& descriptor, std::string& error) const
{
    LOCK(cs_key_manager);
    // Also refuses when either side has no id set, so a manager without a descriptor cannot be
    // given one this way.
    if (!HasWalletDescriptor(descriptor)) {
        error = "can only update matching descriptor";
        return false;
    }
    if (!descriptor.descriptor->IsRange()) return true;
    // The end is exclusive in the comparison but shown inclusive in the message. With a current
    // range of 0 to 1000, a new 0 to 1500 passes, while 5 to 1500 is refused because 5 > 0, and
    // the text reads [0,999].
    if (descriptor.range_start > m_wallet_descriptor.range_start || descriptor.range_end < m_wallet_descriptor.range_end) {
        error = strprintf("new range must include current range = [%d,%d]", m_wallet_descriptor.range_start, m_wallet_descriptor.range_end - 1);
        return false;
    }
    return true;
}

void DescriptorScriptPubKeyMan::UpdateWalletDescriptor(const WalletDescriptor& descriptor)
{
    LOCK(cs_key_manager);
    std::string error;
    // Checked under the lock already held, which is recursive, so the descriptor cannot change
    // between the check and the replacement.
    if (!CheckDescriptorUpdate(descriptor, error)) throw std::runtime_error(std::string{__func__} + ": " + error);

    m_map_pubkeys.clear();
    m_map_script_pub_keys.clear();
    m_map_index_scripts.clear();
    // Has to be reset together with the maps: a higher value would claim indexes as derived whose
    // scripts were just dropped.
    m_max_cached_index = -1;
    m_wallet_descriptor = descriptor;
    // The update check compares id and range, not the creation time, so the new descriptor may
    // bring a different one.
    NotifyFirstKeyTimeChanged(this, m_wallet_descriptor.creation_time);
}

void DescriptorScriptPubKeyMan::WriteDescriptor()
{
    LOCK(cs_key_manager);
    if (!WriteDescriptorNow()) throw std::runtime_error(std::string{__func__} + ": writing descriptor failed");
}

void DescriptorScriptPubKeyMan::WriteDescriptor(WalletBatch& batch)
{
    LOCK(cs_key_manager);
    if (!batch.WriteDescriptor(m_wallet_descriptor.id, m_wallet_descriptor)) {
        throw std::runtime_error(std::string{__func__} + ": writing descriptor failed");
    }
}

DescriptorScriptPubKeyMan::State DescriptorScriptPubKeyMan::GetState() const
{
    LOCK(cs_key_manager);
    return State{.script_pub_keys = m_map_script_pub_keys,
                 .index_scripts = m_map_index_scripts,
                 .pubkeys = m_map_pubkeys,
                 .max_cached_index = m_max_cached_index,
                 .keys = m_map_keys,
                 .crypted_keys = m_map_crypted_keys,
                 .decryption_checked = m_decryption_checked,
                 .signing_providers = m_map_signing_providers,
                 .descriptor = m_wallet_descriptor};
}

// Replaces the saved members instead of merging, so a key or script added to them since the
// snapshot is dropped.
void DescriptorScriptPubKeyMan::RestoreState(State state)
{
    LOCK(cs_key_manager);
    m_map_script_pub_keys = std::move(state.script_pub_keys);
    m_map_index_scripts = std::move(state.index_scripts);
    m_map_pubkeys = std::move(state.pubkeys);
    m_max_cached_index = state.max_cached_index;
    m_map_keys = std::move(state.keys);
    m_map_crypted_keys = std::move(state.crypted_keys);
    m_decryption_checked = state.decryption_checked;
    m_map_signing_providers = std::move(state.signing_providers);
    m_wallet_descriptor = std::move(state.descriptor);
}

bool DescriptorScriptPubKeyMan::GetDescriptorString(std::string& out, bool priv) const
{
    LOCK(cs_key_manager);
    if (!m_wallet_descriptor.descriptor) return false;
    FlatSigningProvider provider;
    FillKeyProvider(provider);
    if (priv) return m_wallet_descriptor.descriptor->ToPrivateString(provider, out);
    // The cache can supply the extended public key after the last hardened step, which cannot be
    // derived from public data when the private keys are not at hand.
    return m_wallet_descriptor.descriptor->ToNormalizedString(provider, out, &m_wallet_descriptor.cache);
}

void DescriptorScriptPubKeyMan::UpgradeDescriptorCache()
{
    LOCK(cs_key_manager);
    if (m_storage.IsLocked() || m_storage.IsWalletFlagSet(WALLET_FLAG_HARDENED_XPUBS_CACHED)) return;
    // Entries already present mean the work is done, so a repeated call writes nothing.
    if (!m_wallet_descriptor.cache.LastHardenedXpubs().empty()) return;
    if (!m_wallet_descriptor.descriptor) return;

    FlatSigningProvider provider;
    FillKeyProvider(provider);
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    DescriptorCache scratch;
    if (!m_wallet_descriptor.descriptor->Expand(0, provider, scripts, out, &scratch)) {
        throw std::runtime_error("Unable to expand descriptor");
    }
    WalletBatch batch{m_storage.GetDatabase()};
    // A failed merge leaves the cache as it was, so the check for existing entries does not stop a
    // later attempt.
    if (!MergeAndWriteCache(batch, scratch)) throw std::runtime_error(std::string{__func__} + ": writing cache items failed");
}

} // namespace wallet
