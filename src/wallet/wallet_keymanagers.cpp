// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The wallet's key managers: storing, finding, activating them, the script cache and the wallet-wide
// keypool operations.

#include <wallet/wallet.h>

#include <consensus/tx_verify.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/scriptpubkeyman_legacy.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

namespace wallet {

namespace {
//! The map of active managers of one side.
template <typename Map>
Map& ActiveMap(Map& external, Map& internal, bool is_internal)
{
    // Map is deduced as const in const methods, so the same helper serves lookups and changes.
    // Passing the negated flag gives the opposite side.
    return is_internal ? internal : external;
}

const char* BoolText(bool value) { return value ? "true" : "false"; }
} // namespace

// Returns null when the side has no active manager for the type. The lookup uses find, so asking
// does not add an empty entry to the map.
ScriptPubKeyMan* CWallet::GetScriptPubKeyMan(OutputType type, bool internal) const
{
    AssertLockHeld(cs_wallet);
    const auto& active{ActiveMap(m_external_spk_managers, m_internal_spk_managers, internal)};
    const auto it{active.find(type)};
    return it == active.end() ? nullptr : it->second;
}

ScriptPubKeyMan* CWallet::GetScriptPubKeyManById(const uint256& id) const
{
    AssertLockHeld(cs_wallet);
    const auto it{m_spk_managers.find(id)};
    return it == m_spk_managers.end() ? nullptr : it->second.get();
}

// Compares addresses, not ids: the question is whether this very object holds a role on either
// side.
bool CWallet::IsActiveScriptPubKeyMan(const ScriptPubKeyMan& spkm) const
{
    AssertLockHeld(cs_wallet);
    for (const auto* active : {&m_external_spk_managers, &m_internal_spk_managers}) {
        for (const auto& [type, manager] : *active) {
            if (manager == &spkm) return true;
        }
    }
    return false;
}

LegacyDataSPKM* CWallet::GetLegacyDataSPKM() const
{
    AssertLockHeld(cs_wallet);
    // A legacy wallet's one manager sits in both maps; the change entry is the one to ask.
    return dynamic_cast<LegacyDataSPKM*>(GetScriptPubKeyMan(OutputType::LEGACY, /*internal=*/true));
}

// A descriptor wallet answers null at once. Otherwise the cast decides, and it gives null both for
// an absent manager and for one of another class.
LegacyScriptPubKeyMan* CWallet::GetLegacyScriptPubKeyMan() const
{
    AssertLockHeld(cs_wallet);
    if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return nullptr;
    return dynamic_cast<LegacyScriptPubKeyMan*>(GetScriptPubKeyMan(OutputType::LEGACY, /*internal=*/true));
}

// Asks the descriptor managers one by one, active or not, whether they hold this descriptor.
// AddWalletDescriptor uses the answer to choose between updating a manager and creating one.
DescriptorScriptPubKeyMan* CWallet::FindDescriptorScriptPubKeyMan(const WalletDescriptor& desc) const
{
    AssertLockHeld(cs_wallet);
    for (const auto& [id, manager] : m_spk_managers) {
        auto* desc_manager{dynamic_cast<DescriptorScriptPubKeyMan*>(manager.get())};
        if (desc_manager != nullptr && desc_manager->HasWalletDescriptor(desc)) return desc_manager;
    }
    return nullptr;
}

// Has three answers: true for the change side, false for the receiving side, and none for a legacy
// wallet, a null pointer or a manager without a role.
std::optional<bool> CWallet::IsInternalScriptPubKeyMan(ScriptPubKeyMan* spkm) const
{
    AssertLockHeld(cs_wallet);
    if (IsLegacy() || spkm == nullptr || !IsActiveScriptPubKeyMan(*spkm)) return std::nullopt;
    const auto* desc_manager{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)};
    if (desc_manager == nullptr) throw std::runtime_error(std::string{__func__} + ": unexpected ScriptPubKeyMan type.");
    LOCK(desc_manager->cs_key_manager);
    const std::optional<OutputType> type{desc_manager->GetWalletDescriptor().descriptor->GetOutputType()};
    // An active manager was activated for a type, so its descriptor has one.
    Assert(type.has_value());
    // The manager is known to be active, and LoadActiveScriptPubKeyMan keeps it on one side of its
    // type. Not being the internal one therefore means it is the external one.
    return GetScriptPubKeyMan(*type, /*internal=*/true) == spkm;
}

// Descriptor managers are found through the script cache, while the legacy manager is asked
// directly. The result is a set, so a manager found both ways appears once.
std::set<ScriptPubKeyMan*> CWallet::GetScriptPubKeyMansForScript(const CScript& script) const
{
    AssertLockHeld(cs_wallet);
    std::set<ScriptPubKeyMan*> managers;
    if (const auto it{m_cached_spks.find(script)}; it != m_cached_spks.end()) {
        managers.insert(it->second.begin(), it->second.end());
    }
    if (LegacyScriptPubKeyMan* legacy{GetLegacyScriptPubKeyMan()}) {
        SignatureData sigdata;
        if (legacy->CanProvide(script, sigdata)) managers.insert(legacy);
    }
    return managers;
}

std::vector<WalletDescriptor> CWallet::GetParentDescriptors(const CScript& script) const
{
    AssertLockHeld(cs_wallet);
    std::vector<WalletDescriptor> descriptors;
    for (ScriptPubKeyMan* manager : GetScriptPubKeyMansForScript(script)) {
        if (const auto* desc_manager{dynamic_cast<DescriptorScriptPubKeyMan*>(manager)}) {
            // The descriptor is copied while its manager's lock is held, so the caller can use the
            // result without that lock.
            LOCK(desc_manager->cs_key_manager);
            descriptors.push_back(desc_manager->GetWalletDescriptor());
        }
    }
    return descriptors;
}

std::unique_ptr<SigningProvider> CWallet::GetSolvingProvider(const CScript& script) const
{
    // For callers that do not need the signature data: it is filled during the lookup and then
    // dropped.
    SignatureData sigdata;
    return GetSolvingProvider(script, sigdata);
}

std::unique_ptr<SigningProvider> CWallet::GetSolvingProvider(const CScript& script, SignatureData& sigdata) const
{
    AssertLockHeld(cs_wallet);
    // Several managers may share a script; the first in the list answers for it. The test for an
    // empty list must come first, since front() needs an element.
    if (const auto it{m_cached_spks.find(script)}; it != m_cached_spks.end() && !it->second.empty()) {
        // The answer does not matter: the call may learn what the provider needs about the script.
        it->second.front()->CanProvide(script, sigdata);
        return it->second.front()->GetSolvingProvider(script);
    }
    if (LegacyScriptPubKeyMan* legacy{GetLegacyScriptPubKeyMan()}; legacy && legacy->CanProvide(script, sigdata)) {
        return legacy->GetSolvingProvider(script);
    }
    return nullptr;
}

bool CWallet::IsInActiveKeypool(const CScript& script) const
{
    AssertLockHeld(cs_wallet);
    const std::set<ScriptPubKeyMan*> active{GetActiveScriptPubKeyMans()};
    // With no active manager this is false.
    return std::any_of(active.begin(), active.end(), [&](const ScriptPubKeyMan* m) { return m->IsInActiveKeypool(script); });
}

// The loop runs over a set, so a legacy manager that sits on both sides is topped up once. The
// result is true only if no manager failed.
bool CWallet::TopUpKeyPool(unsigned int size)
{
    LOCK(cs_wallet);
    bool all_ok{true};
    // Every manager gets its top-up, even after another one failed.
    for (ScriptPubKeyMan* manager : GetActiveScriptPubKeyMans()) {
        if (!manager->TopUp(size)) all_ok = false;
    }
    return all_ok;
}

// Counts distinct managers. Two managers with 1000 keys each give 2000, while one manager with
// 1000 keys that is active on both sides gives 1000.
unsigned int CWallet::SumActiveKeyPoolSizes() const
{
    AssertLockHeld(cs_wallet);
    unsigned int sum{0};
    for (const ScriptPubKeyMan* manager : GetActiveScriptPubKeyMans()) sum += manager->GetKeyPoolSize();
    return sum;
}

unsigned int CWallet::CountExternalKeypool() const
{
    AssertLockHeld(cs_wallet);
    // The legacy manager serves both sides with one pool, so it is asked for its external keys
    // alone. In a descriptor wallet the managers of the external map are simply added up.
    if (const LegacyScriptPubKeyMan* legacy{GetLegacyScriptPubKeyMan()}) {
        return static_cast<unsigned int>(legacy->KeypoolCountExternalKeys());
    }
    unsigned int count{0};
    for (const auto& [type, manager] : m_external_spk_managers) {
        if (manager != nullptr) count += manager->GetKeyPoolSize();
    }
    return count;
}

// Looks at all stored managers, including those without a role. Times of 500 and 300 give 300, but
// a single manager that has no time makes the whole answer empty.
std::optional<int64_t> CWallet::GetOldestKeyPoolTime() const
{
    LOCK(cs_wallet);
    if (m_spk_managers.empty()) return std::nullopt;
    int64_t oldest{std::numeric_limits<int64_t>::max()};
    for (const auto& [id, manager] : m_spk_managers) {
        const std::optional<int64_t> time{manager->GetOldestKeyPoolTime()};
        if (!time) return std::nullopt;
        oldest = std::min(oldest, *time);
    }
    return oldest;
}

// One output type that can give an address on this side is enough. Types without an active manager
// are passed over.
bool CWallet::CanGetAddresses(bool internal) const
{
    LOCK(cs_wallet);
    if (m_spk_managers.empty()) return false;
    return std::any_of(WALLET_OUTPUT_TYPES.begin(), WALLET_OUTPUT_TYPES.end(), [&](OutputType type) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) {
        const ScriptPubKeyMan* manager{GetScriptPubKeyMan(type, internal)};
        return manager != nullptr && manager->CanGetAddresses(internal);
    });
}

bool CWallet::IsHD() const
{
    AssertLockHeld(cs_wallet);
    const std::set<ScriptPubKeyMan*> active{GetActiveScriptPubKeyMans()};
    // all_of is true for an empty range, so without this test a wallet with no active managers
    // would count as HD.
    if (active.empty()) return false;
    return std::all_of(active.begin(), active.end(), [](const ScriptPubKeyMan* m) { return m->IsHD(); });
}

bool CWallet::AnyManagerHasCryptedKeys() const
{
    AssertLockHeld(cs_wallet);
    // Includes inactive managers, since their keys may be encrypted too.
    return std::any_of(m_spk_managers.begin(), m_spk_managers.end(), [](const auto& entry) { return entry.second->HaveCryptedKeys(); });
}

// Takes ownership of the manager under the id, replacing one stored there before. The pointer must
// not be null.
void CWallet::StoreScriptPubKeyMan(const uint256& id, std::unique_ptr<ScriptPubKeyMan> spkm)
{
    AssertLockHeld(cs_wallet);
    Assert(spkm);
    // Read now because spkm is empty once it has been moved into the slot.
    const int64_t first_key_time{spkm->GetTimeFirstKey()};
    // For a new id the index operator creates an empty slot, which the test below tells apart from
    // a replacement.
    std::unique_ptr<ScriptPubKeyMan>& slot{m_spk_managers[id]};
    if (slot) {
        // The manager stored before is destroyed: nothing may keep pointing at it. Its successor
        // under the same id takes its active entries and announces its own scripts.
        for (auto* active : {&m_external_spk_managers, &m_internal_spk_managers}) {
            for (auto& [type, manager] : *active) {
                if (manager == slot.get()) manager = spkm.get();
            }
        }
        UncacheScriptsOfManager(slot.get());
    }
    // This assignment destroys the previous manager, so the active maps and the script cache must
    // have let go of it by now.
    slot = std::move(spkm);
    UpdateBirthTimeIfEarlier(first_key_time);
}

// Walks the whole cache, because entries are keyed by script and not by manager. A script that
// loses its last manager is removed, so no empty lists are left behind.
void CWallet::UncacheScriptsOfManager(const ScriptPubKeyMan* spkm)
{
    AssertLockHeld(cs_wallet);
    for (auto it{m_cached_spks.begin()}; it != m_cached_spks.end();) {
        std::erase(it->second, spkm);
        it = it->second.empty() ? m_cached_spks.erase(it) : std::next(it);
    }
}

// The wallet flag, not the descriptor, decides which class is built. The manager is stored without
// a role; LoadActiveScriptPubKeyMan gives it one.
DescriptorScriptPubKeyMan& CWallet::LoadDescriptorScriptPubKeyMan(const uint256& id, const WalletDescriptor& desc)
{
    AssertLockHeld(cs_wallet);
    std::unique_ptr<DescriptorScriptPubKeyMan> manager;
    if (IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        manager = std::make_unique<ExternalSignerScriptPubKeyMan>(*this, desc, m_keypool_size);
    } else {
        manager = std::make_unique<DescriptorScriptPubKeyMan>(*this, desc, m_keypool_size);
    }
    DescriptorScriptPubKeyMan& stored{*manager};
    StoreScriptPubKeyMan(id, std::move(manager));
    return stored;
}

// Changes the role in memory only. If a manager that is external for a type is loaded as internal,
// it becomes the internal entry of that type and its external entry is removed.
void CWallet::LoadActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    AssertLockHeld(cs_wallet);
    // Reached from stored records, so a legacy wallet holding one is refused, not a fatal error.
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) throw std::runtime_error(std::string{__func__} + ": not a descriptor wallet");
    WalletLogPrintf("Setting spkMan to active: id = %s, type = %s, internal = %s\n", id.ToString(), FormatOutputType(type), BoolText(internal));
    // at() throws for an unknown id, so a manager has to be stored before its role can be loaded.
    ScriptPubKeyMan* manager{m_spk_managers.at(id).get()};
    auto& chosen{ActiveMap(m_external_spk_managers, m_internal_spk_managers, internal)};
    auto& other{ActiveMap(m_external_spk_managers, m_internal_spk_managers, !internal)};
    chosen[type] = manager;
    // A manager serves one side of its type only.
    if (const auto it{other.find(type)}; it != other.end() && it->second == manager) other.erase(it);
    NotifyCanGetAddressesChanged();
}

// The record is written before memory changes, so a failed write throws while the active maps are
// still as they were. The batch may belong to a larger transaction, in which case undoing the role
// in memory after an abort is the caller's task.
void CWallet::AddActiveScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type, bool internal)
{
    AssertLockHeld(cs_wallet);
    if (!batch.WriteActiveScriptPubKeyMan(static_cast<uint8_t>(type), id, internal)) {
        throw std::runtime_error(std::string{__func__} + ": writing active ScriptPubKeyMan id failed");
    }
    LoadActiveScriptPubKeyMan(id, type, internal);
}

void CWallet::AddActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    AssertLockHeld(cs_wallet);
    // A batch of its own, for callers that are not inside a transaction; those that are pass
    // theirs to the WithDb variant.
    WalletBatch batch{GetDatabase()};
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
}

void CWallet::DeactivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    AssertLockHeld(cs_wallet);
    WalletBatch batch{GetDatabase()};
    DeactivateScriptPubKeyManWithDb(batch, id, type, internal);
}

// Acts only if this id holds the role at present. If another manager has taken over the type on
// this side, its record and its entry stay untouched.
void CWallet::DeactivateScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type, bool internal)
{
    AssertLockHeld(cs_wallet);
    const ScriptPubKeyMan* active{GetScriptPubKeyMan(type, internal)};
    if (active != nullptr && active->GetID() == id) {
        WalletLogPrintf("Deactivate spkMan: id = %s, type = %s, internal = %s\n", id.ToString(), FormatOutputType(type), BoolText(internal));
        if (!batch.EraseActiveScriptPubKeyMan(static_cast<uint8_t>(type), internal)) {
            throw std::runtime_error("DeactivateScriptPubKeyMan: erasing active ScriptPubKeyMan id failed");
        }
        ActiveMap(m_external_spk_managers, m_internal_spk_managers, internal).erase(type);
    }
    NotifyCanGetAddressesChanged();
}

// Passes the signals of the managers on to the wallet's own listeners. It covers the managers
// active at the time of the call, so one activated afterwards is not connected by it.
void CWallet::ConnectScriptPubKeyManNotifiers()
{
    AssertLockHeld(cs_wallet);
    for (ScriptPubKeyMan* manager : GetActiveScriptPubKeyMans()) {
        manager->NotifyWatchonlyChanged.connect(NotifyWatchonlyChanged);
        manager->NotifyCanGetAddressesChanged.connect(NotifyCanGetAddressesChanged);
        manager->NotifyFirstKeyTimeChanged.connect([this](const ScriptPubKeyMan*, int64_t time) { UpdateBirthTimeIfEarlier(time); });
    }
}

std::optional<bilingual_str> CWallet::UnpayableManagerWarning(const ScriptPubKeyMan& spkm) const
{
    AssertLockHeld(cs_wallet);
    // The scripts of one active descriptor are all of one kind: one payable script clears it.
    const std::unordered_set<CScript, SaltedBytesHasher> scripts{spkm.GetScriptPubKeys()};
    // Without scripts there is nothing to judge, so such a manager gets no warning and counts as
    // usable.
    if (scripts.empty() || std::any_of(scripts.begin(), scripts.end(), [](const CScript& script) {
            return IsAllowedOutputScript(script, /*in_coinbase=*/false);
        })) {
        return std::nullopt;
    }
    std::string text;
    const auto* descriptor_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(&spkm)};
    // The descriptor is asked for without private keys, as the text goes to the log and to the
    // user. The id stands in when there is no descriptor string.
    if (descriptor_spkm == nullptr || !descriptor_spkm->GetDescriptorString(text, /*priv=*/false)) text = spkm.GetID().ToString();
    return FormatBilingual(_("Descriptor %s is not active: its outputs cannot be created on this chain"), text);
}

// Takes the role away in memory only: the managers stay stored, and no database record is changed.
// Warnings are added to those the caller already has.
void CWallet::DeactivateUnpayableScriptPubKeyMans(std::vector<bilingual_str>& warnings)
{
    AssertLockHeld(cs_wallet);
    bool changed{false};
    for (auto* active : {&m_external_spk_managers, &m_internal_spk_managers}) {
        for (auto it{active->begin()}; it != active->end();) {
            const std::optional<bilingual_str> warning{UnpayableManagerWarning(*it->second)};
            if (!warning) {
                ++it;
                continue;
            }
            WalletLogPrintf("%s\n", warning->original);
            warnings.push_back(*warning);
            // erase() returns the next entry, so the iterator must not be advanced again in this
            // branch.
            it = active->erase(it);
            changed = true;
        }
    }
    if (changed) NotifyCanGetAddressesChanged();
}

void CWallet::MarkDirty()
{
    LOCK(cs_wallet);
    for (auto& [txid, wtx] : mapWallet) wtx.MarkDirty();
}

void CWallet::WriteBestBlock() const
{
    AssertLockHeld(cs_wallet);
    // There is nothing to write before the first block is processed. A wallet stopped after a
    // failed encryption must not write any more, and this guard covers the best block.
    if (m_last_block_processed.IsNull() || m_stopped_following_chain) return;
    CBlockLocator locator;
    chain().findBlock(m_last_block_processed, interfaces::FoundBlock().locator(locator));
    // The locator stays null if the chain does not supply one for the block; the stored position
    // is then kept as it is.
    if (locator.IsNull()) return;
    WalletBatch{GetDatabase()}.WriteBestBlock(locator);
}

bool CWallet::BackupWallet(const std::string& dest) const
{
    // Brings the stored chain position up to date before the file is copied, so that a restored
    // backup resumes from there. The lock is released again before the copy starts.
    WITH_LOCK(cs_wallet, WriteBestBlock());
    return GetDatabase().Backup(dest);
}

void CWallet::BlockUntilSyncedToCurrentChain() const
{
    AssertLockNotHeld(cs_wallet);
    // Only the hash is copied under the lock, which is free again while waiting; holding it would
    // deadlock with the notifications.
    const uint256 last_block{WITH_LOCK(cs_wallet, return m_last_block_processed)};
    // The notifications being waited for take cs_wallet.
    chain().waitForNotificationsIfTipChanged(last_block);
}

} // namespace wallet
