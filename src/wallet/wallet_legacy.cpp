// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// A legacy wallet's one key manager, and the imports the legacy import commands make through it.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletdb.h>

#include <memory>
#include <utility>

namespace wallet {

// Gives a non-descriptor wallet one shared key manager and passes key and script imports on to it.
// Setup does nothing once any manager map is filled or the descriptor flag is set, so both
// GetOrCreate methods can call it every time; they need cs_wallet held. The import methods only
// look the manager up, return false when there is none, and hold its cs_KeyStore while it imports.
void CWallet::SetupLegacyKeyManager()
{
    AssertLockHeld(cs_wallet);
    if (!m_spk_managers.empty() || !m_external_spk_managers.empty() || !m_internal_spk_managers.empty() ||
        IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        return;
    }
    // A read-only legacy store only ever gives its data to a migration.
    std::unique_ptr<LegacyDataSPKM> manager;
    if (GetDatabase().Format() == "bdb_ro") {
        manager = std::make_unique<LegacyDataSPKM>(*this);
    } else {
        manager = std::make_unique<LegacyScriptPubKeyMan>(*this, m_keypool_size);
    }
    // Receiving and change maps point at the same object for each type. These are raw pointers:
    // ownership moves on below, and moving the unique_ptr leaves the object's address unchanged.
    for (const OutputType type : LEGACY_OUTPUT_TYPES) {
        m_external_spk_managers[type] = manager.get();
        m_internal_spk_managers[type] = manager.get();
    }
    // Read before the call, because moving manager in the same argument list could empty it first.
    const uint256 id{manager->GetID()};
    StoreScriptPubKeyMan(id, std::move(manager));
}

LegacyScriptPubKeyMan* CWallet::GetOrCreateLegacyScriptPubKeyMan()
{
    AssertLockHeld(cs_wallet);
    SetupLegacyKeyManager();
    return GetLegacyScriptPubKeyMan();
}

// Serves both kinds of manager setup can make, since LegacyScriptPubKeyMan is also a
// LegacyDataSPKM.
LegacyDataSPKM* CWallet::GetOrCreateLegacyDataSPKM()
{
    AssertLockHeld(cs_wallet);
    SetupLegacyKeyManager();
    return GetLegacyDataSPKM();
}

bool CWallet::ImportScripts(std::set<CScript> scripts, int64_t timestamp)
{
    LegacyScriptPubKeyMan* manager{GetLegacyScriptPubKeyMan()};
    if (manager == nullptr) return false;
    LOCK(manager->cs_KeyStore);
    return manager->ImportScripts(std::move(scripts), timestamp);
}

bool CWallet::ImportPrivKeys(const std::map<CKeyID, CKey>& privkey_map, int64_t timestamp)
{
    LegacyScriptPubKeyMan* manager{GetLegacyScriptPubKeyMan()};
    if (manager == nullptr) return false;
    LOCK(manager->cs_KeyStore);
    return manager->ImportPrivKeys(privkey_map, timestamp);
}

bool CWallet::ImportPubKeys(const std::vector<std::pair<CKeyID, bool>>& ordered_pubkeys, const std::map<CKeyID, CPubKey>& pubkey_map,
                            const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins, bool add_keypool,
                            int64_t timestamp)
{
    LegacyScriptPubKeyMan* manager{GetLegacyScriptPubKeyMan()};
    if (manager == nullptr) return false;
    LOCK(manager->cs_KeyStore);
    return manager->ImportPubKeys(ordered_pubkeys, pubkey_map, key_origins, add_keypool, timestamp);
}

bool CWallet::ImportScriptPubKeys(const std::string& label, const std::set<CScript>& script_pub_keys, bool have_solving_data,
                                  bool apply_label, int64_t timestamp)
{
    LegacyScriptPubKeyMan* manager{GetLegacyScriptPubKeyMan()};
    if (manager == nullptr) return false;
    {
        // The inner scope releases cs_KeyStore before the address book is written.
        LOCK(manager->cs_KeyStore);
        if (!manager->ImportScriptPubKeys(script_pub_keys, have_solving_data, timestamp)) return false;
    }
    // The scripts are already imported here, so false from the loop means a failed label write.
    if (apply_label) {
        WalletBatch batch{GetDatabase()};
        for (const CScript& script : script_pub_keys) {
            CTxDestination dest;
            ExtractDestination(script, dest);
            // A script without an address, such as an OP_RETURN output, stays imported but gets no
            // label.
            if (IsValidDestination(dest) && !SetAddressBookWithDB(batch, dest, label, AddressPurpose::RECEIVE)) return false;
        }
    }
    return true;
}

} // namespace wallet
