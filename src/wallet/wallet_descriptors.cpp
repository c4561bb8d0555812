// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The default key managers of a descriptor wallet, and descriptors added from outside.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <crypto/cleanse.h>
#include <external_signer.h>
#include <key.h>
#include <script/descriptor.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_descriptor.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace wallet {

namespace {
// Both shape checks on the signer's reply throw this text: for a reply that is not an object, and
// for a "receive" or "internal" entry that is absent or not an array.
const std::string UNEXPECTED_SIGNER_RESULT{"SetupDescriptorScriptPubKeyMans: Unexpected result"};
} // namespace

// Copies the two active maps and notes the ids of the stored managers, not the managers
// themselves. That is enough to remove managers added later; a change made inside a manager that
// was already there needs a copy of its state as well, as AddWalletDescriptor takes.
CWallet::ManagersBefore CWallet::TakeManagersBefore() const
{
    AssertLockHeld(cs_wallet);
    ManagersBefore before{m_external_spk_managers, m_internal_spk_managers, {}};
    for (const auto& [id, manager] : m_spk_managers) before.ids.insert(id);
    return before;
}

// Removes the managers whose id is not in the snapshot and puts the old active maps back. With A
// and B in the snapshot and A, B and C stored now, C goes, while A and B stay as they currently
// are.
void CWallet::RestoreManagers(ManagersBefore before)
{
    AssertLockHeld(cs_wallet);
    for (auto it{m_spk_managers.begin()}; it != m_spk_managers.end();) {
        if (before.ids.contains(it->first)) {
            ++it;
            continue;
        }
        // The script cache holds raw pointers, so the manager has to leave it before erase()
        // destroys the object.
        UncacheScriptsOfManager(it->second.get());
        it = m_spk_managers.erase(it);
    }
    // The current maps may still name managers the loop destroyed. Replacing them whole, before
    // anyone is notified, drops those pointers without following them.
    m_external_spk_managers = std::move(before.external);
    m_internal_spk_managers = std::move(before.internal);
    NotifyCanGetAddressesChanged();
}

// Makes the default managers from an external signer's descriptors or from a fresh seed, depending
// on the wallet flag. Failure reaches the caller as an exception. The warnings pointer may be
// null, and only the signer branch uses it.
void CWallet::SetupDescriptorScriptPubKeyMans(std::vector<bilingual_str>* warnings)
{
    AssertLockHeld(cs_wallet);
    ManagersBefore before{TakeManagersBefore()};
    try {
        if (IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
            SetupExternalSignerDescriptorScriptPubKeyMans(warnings);
        } else if (!RunWithinTxn(GetDatabase(), "setup descriptors", [&](WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) {
                       SetupOwnDescriptorScriptPubKeyMans(batch);
                       // The set-up reports its own failures by throwing, so a false from
                       // RunWithinTxn concerns the transaction, not this callback.
                       return true;
                   })) {
            throw std::runtime_error("Error: cannot process db transaction for descriptors setup");
        }
    } catch (...) {
        // Nothing of the set-up was committed: drop its managers (and the scripts they announced)
        // and give the sides back to the managers that were active before.
        RestoreManagers(std::move(before));
        throw;
    }
}

// Stores a manager for each descriptor of the signer that has an output type, and activates it
// unless its outputs are refused. If two on one side share a type, both stay stored and the later
// one ends up active, because activation overwrites the entry of that type.
void CWallet::SetupExternalSignerDescriptorScriptPubKeyMans(std::vector<bilingual_str>* warnings)
{
    AssertLockHeld(cs_wallet);
    const ExternalSigner signer{ExternalSignerScriptPubKeyMan::RequireExternalSigner()};
    const UniValue signer_result{signer.GetDescriptors(/*account=*/0)};
    if (!signer_result.isObject()) throw std::runtime_error(UNEXPECTED_SIGNER_RESULT);

    WalletBatch batch{GetDatabase()};
    if (!batch.TxnBegin()) throw std::runtime_error("Error: cannot create db transaction for descriptors import");
    for (const bool internal : {false, true}) {
        const UniValue& descriptors{signer_result.find_value(internal ? "internal" : "receive")};
        if (!descriptors.isArray()) throw std::runtime_error(UNEXPECTED_SIGNER_RESULT);
        for (const UniValue& text_value : descriptors.get_values()) {
            const std::string text{text_value.getValStr()};
            FlatSigningProvider keys;
            std::string error;
            std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
            if (parsed.empty()) {
                throw std::runtime_error(strprintf("SetupDescriptorScriptPubKeyMans: Invalid descriptor \"%s\" (%s)", text, error));
            }
            const std::optional<OutputType> type{parsed.front()->GetOutputType()};
            // Active managers are looked up by output type, so a descriptor without one could not
            // take a role. It is skipped before a manager exists, and nothing is stored for it.
            if (!type) continue;
            auto manager{std::make_unique<ExternalSignerScriptPubKeyMan>(*this, m_keypool_size)};
            manager->SetupDescriptor(batch, std::move(parsed.front()));
            // The id, like the warning below, has to be read before the manager is moved into the
            // wallet.
            const uint256 id{manager->GetID()};
            // Kept, so that coins its scripts hold from before the output rule stay visible, but never
            // active: the addresses it would hand out could not be paid.
            const std::optional<bilingual_str> unpayable{UnpayableManagerWarning(*manager)};
            StoreScriptPubKeyMan(id, std::move(manager));
            if (unpayable) {
                WalletLogPrintf("%s\n", unpayable->original);
                if (warnings) warnings->push_back(*unpayable);
                continue;
            }
            AddActiveScriptPubKeyManWithDb(batch, id, *type, internal);
        }
    }
    if (!batch.TxnCommit()) throw std::runtime_error("Error: cannot commit db transaction for descriptors import");
}

// Works on the caller's batch, which lets StoreEncryption make the managers of a new seed in the
// same transaction that encrypts the old keys. The random key is the seed of a BIP32 master key,
// from which all the managers are set up.
void CWallet::SetupOwnDescriptorScriptPubKeyMans(WalletBatch& batch)
{
    AssertLockHeld(cs_wallet);
    Assert(!IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
    const CKey seed{GenerateRandomKey()};
    Assert(seed.VerifyPubKey(seed.GetPubKey()));
    CExtKey master_key;
    master_key.FromSeed(std::as_bytes(std::span{seed.begin(), seed.end()}));
    // The keys are in wiped secure memory already; the chain code is half of the master secret too.
    try {
        SetupDescriptorScriptPubKeyMans(batch, master_key);
    } catch (...) {
        // An exception would skip the wipe after the call, so the chain code is wiped on this way
        // out too.
        CleanseMemory(master_key.chaincode.begin(), master_key.chaincode.size());
        throw;
    }
    CleanseMemory(master_key.chaincode.begin(), master_key.chaincode.size());
}

// Makes one active manager per allowed output type and side, all from the same master key: three
// allowed types give 3 x 2 = 6 managers.
void CWallet::SetupDescriptorScriptPubKeyMans(WalletBatch& batch, const CExtKey& master_key)
{
    AssertLockHeld(cs_wallet);
    for (const bool internal : {false, true}) {
        for (const OutputType type : WALLET_OUTPUT_TYPES) {
            if (!OutputTypeAllowed(type)) continue;
            SetupDescriptorScriptPubKeyMan(batch, master_key, type, internal);
        }
    }
}

DescriptorScriptPubKeyMan& CWallet::SetupDescriptorScriptPubKeyMan(WalletBatch& batch, const CExtKey& master_key, OutputType type, bool internal)
{
    AssertLockHeld(cs_wallet);
    auto manager{std::make_unique<DescriptorScriptPubKeyMan>(*this, m_keypool_size)};
    if (IsCrypted()) {
        if (IsLocked()) throw std::runtime_error(std::string{__func__} + ": Wallet is locked, cannot setup new descriptors");
        // Encrypt is tried only if the manager does not accept the master key already, and the
        // set-up fails only if both refuse. This comes before the generation below, so that the
        // manager has its encryption settled when it receives keys.
        if (!manager->CheckDecryptionKey(m_master_key) && !manager->Encrypt(m_master_key, &batch)) {
            throw std::runtime_error(std::string{__func__} + ": Could not encrypt new descriptors");
        }
    }
    manager->SetupDescriptorGeneration(batch, master_key, type, internal);
    // Moving the unique_ptr hands over ownership but leaves the object where it is, so this
    // reference stays valid after the manager is stored.
    DescriptorScriptPubKeyMan& stored{*manager};
    const uint256 id{manager->GetID()};
    StoreScriptPubKeyMan(id, std::move(manager));
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
    return stored;
}

// Updates the manager that already has this descriptor, or creates one, and writes its records in
// one transaction. Returns null for a non-descriptor wallet or when no scripts could be made, and
// throws when the database fails; in the last two cases memory is put back first.
DescriptorScriptPubKeyMan* CWallet::AddWalletDescriptor(WalletDescriptor& desc, const FlatSigningProvider& signing_provider,
                                                        const std::string& label, bool internal, DescriptorActivation activation)
{
    AssertLockHeld(cs_wallet);
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        WalletLogPrintf("Cannot add WalletDescriptor to a non-descriptor wallet\n");
        return nullptr;
    }

    // What the transaction below changes in memory, to put back unless it is committed.
    DescriptorScriptPubKeyMan* const existing{FindDescriptorScriptPubKeyMan(desc)};
    std::optional<DescriptorScriptPubKeyMan::State> existing_before;
    if (existing) existing_before = existing->GetState();
    ManagersBefore before{TakeManagersBefore()};
    std::vector<std::pair<CTxDestination, std::optional<CAddressBookData>>> book_before;
    DescriptorScriptPubKeyMan* manager{nullptr};
    const auto undo{[&]() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) {
        m_external_spk_managers = std::move(before.external);
        m_internal_spk_managers = std::move(before.internal);
        // Entries go back newest first, so that the oldest record of a destination has the last
        // word. Had one been noted first as absent and then with a label, the label would return
        // and then be erased.
        for (auto it{book_before.rbegin()}; it != book_before.rend(); ++it) {
            if (it->second) {
                m_address_book.insert_or_assign(it->first, std::move(*it->second));
            } else {
                m_address_book.erase(it->first);
            }
        }
        if (existing) {
            existing->RestoreState(std::move(*existing_before));
            // The update may have cached scripts that the restored state does not have. Dropping
            // all of this manager's entries and caching its scripts anew works only after
            // RestoreState.
            UncacheScriptsOfManager(existing);
            const std::unordered_set<CScript, SaltedBytesHasher> scripts{existing->GetScriptPubKeys()};
            CacheScriptsOfManager(std::set<CScript>(scripts.begin(), scripts.end()), existing);
        } else if (manager) {
            UncacheScriptsOfManager(manager);
            m_spk_managers.erase(manager->GetID());
        }
        NotifyCanGetAddressesChanged();
    }};

    const WriteFailureWatch watch{GetDatabase()};
    WalletBatch batch{GetDatabase()};
    // Throwing here needs no undo: up to this point memory has only been copied.
    if (!batch.TxnBegin()) throw std::runtime_error("Error: cannot create db transaction for descriptors import");
    try {
        if (existing) {
            WalletLogPrintf("Update existing descriptor: %s\n", desc.descriptor->ToString());
            existing->UpdateWalletDescriptor(desc);
            manager = existing;
        } else {
            auto created{std::make_unique<DescriptorScriptPubKeyMan>(*this, desc, m_keypool_size)};
            // Noted before ownership moves to the wallet, so that undo can find the new manager if
            // a later step fails.
            manager = created.get();
            const uint256 id{created->GetID()};
            StoreScriptPubKeyMan(id, std::move(created));
        }
        if (AddWalletDescriptorRecords(batch, *manager, signing_provider, label, internal, activation, book_before)) {
            // Some of its writes are not checked where they happen (the descriptor, its role): none may be missing.
            if (watch.Failed()) throw std::runtime_error("AddWalletDescriptor: " + watch.FailureText(GetDisplayName()));
            // The commit stays inside the try block, so that a failed commit also puts memory
            // back.
            if (!batch.TxnCommit()) throw std::runtime_error("Error: cannot commit db transaction for descriptors import");
            return manager;
        }
    } catch (...) {
        // A failed abort leaves the rollback to the batch's release.
        batch.TxnAbort();
        undo();
        throw;
    }
    batch.TxnAbort();
    undo();
    return nullptr;
}

// Writes keys, scripts, labels, descriptor and role in the caller's transaction. False means that
// no scripts could be made; a failed write that is checked here throws. The caller must abort and
// undo in both cases, using what book_before has collected by then.
bool CWallet::AddWalletDescriptorRecords(WalletBatch& batch, DescriptorScriptPubKeyMan& manager, const FlatSigningProvider& signing_provider,
                                         const std::string& label, bool internal, DescriptorActivation activation,
                                         std::vector<std::pair<CTxDestination, std::optional<CAddressBookData>>>& book_before)
{
    AssertLockHeld(cs_wallet);
    {
        LOCK(manager.cs_key_manager);
        for (const auto& [key_id, key] : signing_provider.keys) {
            if (!manager.AddDescriptorKeyWithDB(batch, key, key.GetPubKey())) {
                throw std::runtime_error("AddDescriptorKey: writing descriptor private key failed");
            }
        }
    }

    if (!manager.TopUpWithDB(batch)) {
        WalletLogPrintf("Could not top up scriptPubKeys\n");
        return false;
    }
    // A single script or a fixed set of them is an address the user imported on purpose: label it.
    // Ranged descriptors hand out their addresses later, where they get their labels.
    const WalletDescriptor desc{WITH_LOCK(manager.cs_key_manager, return manager.GetWalletDescriptor())};
    if (!desc.descriptor->IsRange()) {
        const std::unordered_set<CScript, SaltedBytesHasher> scripts{manager.GetScriptPubKeys()};
        if (scripts.empty()) {
            WalletLogPrintf("Could not generate scriptPubKeys (cache is empty)\n");
            return false;
        }
        if (!internal) {
            for (const CScript& script : scripts) {
                CTxDestination dest;
                if (!ExtractDestination(script, dest)) continue;
                const auto entry{m_address_book.find(dest)};
                // Recorded before the write, so that the entry can be restored even if the write
                // fails halfway. An empty optional means there was no entry, and undo then erases
                // the destination.
                book_before.emplace_back(dest, entry == m_address_book.end() ? std::nullopt : std::optional<CAddressBookData>{entry->second});
                if (!SetAddressBookWithDB(batch, dest, label, AddressPurpose::RECEIVE)) {
                    throw std::runtime_error("AddWalletDescriptor: writing the address label failed");
                }
            }
        }
    }
    manager.WriteDescriptor(batch);

    const std::optional<OutputType> type{desc.descriptor->GetOutputType()};
    // Without an output type the role is left alone, whatever activation asks for.
    if (type && activation == DescriptorActivation::ACTIVE) AddActiveScriptPubKeyManWithDb(batch, manager.GetID(), *type, internal);
    if (type && activation == DescriptorActivation::INACTIVE) DeactivateScriptPubKeyManWithDb(batch, manager.GetID(), *type, internal);
    return true;
}

} // namespace wallet
