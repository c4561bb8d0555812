// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The conversion of a legacy key store into descriptor managers: a combo descriptor per loose key, a
// ranged combo descriptor per HD chain branch, and an inferred descriptor per owned script left over.
// Every owned script must end up in exactly one of them, or the conversion gives nothing.

#include <wallet/scriptpubkeyman_legacy.h>

#include <key_io.h>
#include <logging.h>
#include <script/descriptor.h>
#include <util/check.h>
#include <util/keypath.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>
#include <stdexcept>
#include <string_view>

namespace wallet {

namespace {

using ScriptSet = std::unordered_set<CScript, SaltedBytesHasher>;

constexpr std::string_view CONVERSION_NAME{"MigrateToDescriptor"};
constexpr uint32_t EXTERNAL_BRANCH{0};
constexpr uint32_t INTERNAL_BRANCH{1};
constexpr size_t WITNESS_KEY_HASH_SIZE{20};

//! Logs the internal-bug report of a broken conversion invariant, one log line per line of it (the
//! logger would escape the line breaks of one message).
void ReportBug(std::string_view what, int line)
{
    for (const std::string& text : SplitString(FormatInternalBugMessage(what, __FILE__, line, CONVERSION_NAME), '\n')) {
        if (!text.empty()) LogError("%s", text);
    }
}

//! "[fingerprint/path]" of the key's recorded origin, "h" for hardened steps; "" without one.
std::string OriginText(const LegacyDataSPKM& store, const CKeyID& keyid)
{
    KeyOriginInfo info;
    if (!store.GetKeyOrigin(keyid, info)) return "";
    return "[" + HexStr(info.fingerprint) + FormatHdKeypath(info.path) + "]";
}

//! Parses a combo text the conversion built itself; anything but one descriptor is a bug of ours.
std::unique_ptr<Descriptor> ParseComboText(const std::string& text)
{
    FlatSigningProvider unused;
    std::string error;
    std::vector<std::unique_ptr<Descriptor>> descs{ParseDescriptor(text, unused, error, /*require_checksum=*/false)};
    if (descs.size() != 1) throw NonFatalCheckError{"descs.size() == 1", __FILE__, __LINE__, CONVERSION_NAME};
    return std::move(descs.front());
}

//! Whether the text of an inferred descriptor parses again.
bool ParsesAgain(const Descriptor& desc)
{
    FlatSigningProvider unused;
    std::string error;
    return !ParseDescriptor(desc.ToString(), unused, error, /*require_checksum=*/false).empty();
}

/** One run of the conversion: the batch it writes through, the owned scripts not yet accounted for,
 *  and the result being built. Each step answers false after logging when an invariant breaks. */
class Conversion
{
public:
    //! script_times: the creation time of each script with metadata, by script id.
    Conversion(LegacyDataSPKM& store, WalletStorage& storage, WalletBatch& batch, std::map<CScriptID, int64_t> script_times)
        : m_store{store}, m_storage{storage}, m_batch{batch}, m_script_times{std::move(script_times)},
          m_remaining{store.GetScriptPubKeys()}
    {
    }

    bool AddKeyCombo(const CKeyID& keyid, int64_t creation_time);
    bool AddChainBranch(const CHDChain& chain, uint32_t branch);
    bool AddRemainingScripts();
    void AddSolvableScripts();
    MigrationData TakeResult() { return std::move(m_result); }
    void SetMasterKey(const CExtKey& master) { m_result.hd_master_key = master; }

private:
    LegacyDataSPKM& m_store;
    WalletStorage& m_storage;
    WalletBatch& m_batch;
    const std::map<CScriptID, int64_t> m_script_times;
    ScriptSet m_remaining;
    MigrationData m_result;

    std::unique_ptr<DescriptorScriptPubKeyMan> NewManager(std::unique_ptr<Descriptor> desc, int64_t creation_time,
                                                          int32_t range_end, const std::vector<CKey>& keys);
    bool RemoveComboScripts(const DescriptorScriptPubKeyMan& manager, bool compressed);
    bool RemoveScripts(const std::vector<CScript>& scripts);
    //! The creation time recorded for the script, 0 when none is.
    int64_t ScriptCreationTime(const CScript& script) const
    {
        const auto it{m_script_times.find(CScriptID{script})};
        return it == m_script_times.end() ? 0 : it->second;
    }
};

/** A manager over desc holding keys, derived up to range_end (a single index when not ranged), with
 *  its key, descriptor and cache records written through the batch; null after logging when a write
 *  or the derivation fails. */
std::unique_ptr<DescriptorScriptPubKeyMan> Conversion::NewManager(std::unique_ptr<Descriptor> desc, int64_t creation_time,
                                                                  int32_t range_end, const std::vector<CKey>& keys)
{
    WalletDescriptor wallet_desc;
    wallet_desc.id = DescriptorIdHash(*desc);
    wallet_desc.descriptor = std::move(desc);
    wallet_desc.creation_time = creation_time;
    wallet_desc.range_end = range_end;
    // No look-ahead: a ranged manager covers exactly the indexes the legacy chain handed out.
    auto manager{std::make_unique<DescriptorScriptPubKeyMan>(m_storage, wallet_desc, /*keypool_size=*/0)};
    {
        DescriptorScriptPubKeyMan& keyed{*manager};
        LOCK(keyed.cs_key_manager);
        for (const CKey& key : keys) {
            if (!keyed.AddDescriptorKeyWithDB(m_batch, key, key.GetPubKey())) {
                ReportBug("Error: a migrated key could not be stored.", __LINE__);
                return nullptr;
            }
        }
    }
    try {
        if (manager->TopUpWithDB(m_batch)) return manager;
    } catch (const std::runtime_error& e) {
        LogWarning("%s: %s", CONVERSION_NAME, e.what());
    }
    ReportBug("Error: a migrated descriptor could not be derived and stored.", __LINE__);
    return nullptr;
}

/** Takes the manager's scripts out of the remaining set. Each is owned by the manager; one that was
 *  remaining is spendable by the store too, and one that was not must be a witness form of a
 *  compressed key that the store never watched. */
bool Conversion::RemoveComboScripts(const DescriptorScriptPubKeyMan& manager, bool compressed)
{
    for (const CScript& script : manager.GetScriptPubKeys()) {
        bool holds{manager.IsMine(script) == ISMINE_SPENDABLE};
        if (m_remaining.erase(script) > 0) {
            holds = holds && m_store.IsMine(script) == ISMINE_SPENDABLE;
        } else {
            int version{0};
            std::vector<unsigned char> program;
            const bool key_hash_program{script.IsWitnessProgram(version, program) && version == 0 &&
                                        program.size() == WITNESS_KEY_HASH_SIZE};
            holds = holds && compressed && !g_wallet_implicit_segwit && (script.IsPayToScriptHash() || key_hash_program);
        }
        if (!holds) {
            ReportBug("Error: a combo descriptor does not match the legacy scripts.", __LINE__);
            return false;
        }
    }
    return true;
}

//! Takes scripts of a converted owned script out of the remaining set; each must be there and owned.
bool Conversion::RemoveScripts(const std::vector<CScript>& scripts)
{
    for (const CScript& script : scripts) {
        if (m_remaining.erase(script) == 0 || m_store.IsMine(script) == ISMINE_NO) {
            ReportBug("Error: a migrated descriptor gives a script that was not owned or was migrated already.", __LINE__);
            return false;
        }
    }
    return true;
}

bool Conversion::AddKeyCombo(const CKeyID& keyid, int64_t creation_time)
{
    CKey key;
    if (!m_store.GetKey(keyid, key)) {
        ReportBug("Error: a listed key could not be fetched.", __LINE__);
        return false;
    }
    const CPubKey pubkey{key.GetPubKey()};
    auto desc{ParseComboText("combo(" + OriginText(m_store, keyid) + HexStr(pubkey) + ")")};
    auto manager{NewManager(std::move(desc), creation_time, /*range_end=*/0, {key})};
    if (!manager || !RemoveComboScripts(*manager, key.IsCompressed())) return false;
    m_result.spendable_managers.push_back(std::move(manager));
    return true;
}

bool Conversion::AddChainBranch(const CHDChain& chain, uint32_t branch)
{
    CKey seed;
    if (!m_store.GetKey(chain.seed_id, seed)) {
        ReportBug("Error: the seed of an HD chain could not be fetched.", __LINE__);
        return false;
    }
    CExtKey master;
    master.FromSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
    const std::string text{"combo(" + EncodeExtendedPubKey(master.ToExtPubKey()) + "/0h/" + std::to_string(branch) + "h/*h)"};
    const uint32_t counter{branch == EXTERNAL_BRANCH ? chain.nExternalChainCounter : chain.nInternalChainCounter};
    const int32_t range_end{static_cast<int32_t>(std::min<uint32_t>(counter, std::numeric_limits<int32_t>::max()))};
    auto manager{NewManager(ParseComboText(text), /*creation_time=*/0, range_end, {master.key})};
    if (!manager || !RemoveComboScripts(*manager, /*compressed=*/true)) return false;
    m_result.spendable_managers.push_back(std::move(manager));
    return true;
}

bool Conversion::AddRemainingScripts()
{
    // Each pass converts the first script still remaining and removes at least that one, or fails:
    // when the walk ends every owned script is accounted for.
    while (!m_remaining.empty()) {
        const CScript script{*m_remaining.begin()};
        const int64_t creation_time{ScriptCreationTime(script)};
        const std::unique_ptr<SigningProvider> solving{m_store.GetSolvingProvider(script)};
        std::unique_ptr<Descriptor> desc{InferDescriptorForScript(script, *solving)};
        if (!ParsesAgain(*desc)) {
            // Such a script cannot be described to a descriptor wallet: it is left out.
            m_remaining.erase(script);
            continue;
        }

        std::vector<CScript> expanded;
        FlatSigningProvider expansion;
        if (!desc->Expand(0, SigningProvider{}, expanded, expansion)) {
            ReportBug("Error: an inferred descriptor does not expand.", __LINE__);
            return false;
        }
        std::string private_text;
        const bool have_all_keys{desc->ToPrivateString(m_store, private_text)};
        std::vector<CScript> converted;
        if (!have_all_keys && !m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
            m_result.watched_descriptors.emplace_back(desc->ToString(), creation_time);
            FlatSigningProvider fresh;
            desc->Expand(0, fresh, converted, fresh);
        } else {
            std::vector<CKey> keys;
            for (const auto& [keyid, origin] : expansion.origins) {
                CKey key;
                if (m_store.GetKey(keyid, key)) keys.push_back(key);
            }
            auto manager{NewManager(std::move(desc), creation_time, /*range_end=*/0, keys)};
            if (!manager) return false;
            const ScriptSet scripts{manager->GetScriptPubKeys()};
            converted.assign(scripts.begin(), scripts.end());
            m_result.spendable_managers.push_back(std::move(manager));
        }
        if (!RemoveScripts(converted)) return false;
        // The script's own descriptor must account for it, or it would never be migrated.
        if (m_remaining.count(script) > 0) {
            ReportBug("Error: Some output scripts were not migrated.", __LINE__);
            return false;
        }
    }
    return true;
}

void Conversion::AddSolvableScripts()
{
    for (const CScript& script : m_store.CollectCandidateScripts()) {
        if (!script.IsPayToScriptHash() && !script.IsPayToWitnessScriptHash()) continue;
        if (m_store.IsMine(script) != ISMINE_NO) continue;
        SignatureData sigdata;
        if (!m_store.CanProvide(script, sigdata)) continue;
        const std::unique_ptr<Descriptor> desc{InferDescriptorForScript(script, *m_store.GetSolvingProvider(script))};
        if (!desc->IsSolvable() || !ParsesAgain(*desc)) continue;
        m_result.solvable_descriptors.emplace_back(desc->ToString(), ScriptCreationTime(script));
    }
}

} // namespace

std::unordered_set<CScript, SaltedBytesHasher> LegacyDataSPKM::CollectUnownedWatchScripts() const
{
    LOCK(cs_KeyStore);
    std::unordered_set<CScript, SaltedBytesHasher> unowned;
    for (const CScript& script : setWatchOnly) {
        if (IsMine(script) == ISMINE_NO) unowned.insert(script);
    }
    return unowned;
}

std::optional<MigrationData> LegacyDataSPKM::MigrateToDescriptor()
{
    LOCK(cs_KeyStore);
    if (m_storage.IsLocked()) return std::nullopt;

    // Keys derived from a chain this store knows are covered by that chain's ranged descriptors; seeds
    // and master keys ("s", "m") and keys without metadata get a combo descriptor of their own.
    std::set<CKeyID> keyids;
    for (const auto& [keyid, key] : mapKeys) keyids.insert(keyid);
    for (const auto& [keyid, entry] : mapCryptedKeys) keyids.insert(keyid);
    for (const auto& [keyid, meta] : mapKeyMetadata) {
        if (meta.hdKeypath == "s" || meta.hdKeypath == "m" || meta.hd_seed_id.IsNull()) continue;
        if (meta.hd_seed_id == m_hd_chain.seed_id || m_inactive_hd_chains.count(meta.hd_seed_id) > 0) keyids.erase(keyid);
    }

    WalletBatch batch{m_storage.GetDatabase()};
    if (!batch.TxnBegin()) {
        LogWarning("Error generating descriptors for migration, cannot initialize db transaction");
        return std::nullopt;
    }
    // Every early return below leaves the transaction uncommitted: the batch rolls it back.
    std::map<CScriptID, int64_t> script_times;
    for (const auto& [script_id, meta] : mapScriptMetadata) script_times.emplace(script_id, meta.nCreateTime);
    Conversion conversion{*this, m_storage, batch, std::move(script_times)};
    for (const CKeyID& keyid : keyids) {
        const auto meta{mapKeyMetadata.find(keyid)};
        if (!conversion.AddKeyCombo(keyid, meta == mapKeyMetadata.end() ? 0 : meta->second.nCreateTime)) return std::nullopt;
    }

    std::vector<CHDChain> chains{m_hd_chain};
    std::transform(m_inactive_hd_chains.begin(), m_inactive_hd_chains.end(), std::back_inserter(chains),
                   [](const auto& entry) { return entry.second; });
    for (const CHDChain& chain : chains) {
        if (chain.seed_id.IsNull()) continue;
        if (!conversion.AddChainBranch(chain, EXTERNAL_BRANCH)) return std::nullopt;
        if (!m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) continue;
        if (!conversion.AddChainBranch(chain, INTERNAL_BRANCH)) return std::nullopt;
    }

    if (!m_hd_chain.seed_id.IsNull()) {
        CKey seed;
        if (!GetKey(m_hd_chain.seed_id, seed)) {
            ReportBug("Error: the seed of the active HD chain could not be fetched.", __LINE__);
            return std::nullopt;
        }
        CExtKey master;
        master.FromSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
        conversion.SetMasterKey(master);
    }

    if (!conversion.AddRemainingScripts()) return std::nullopt;
    conversion.AddSolvableScripts();

    if (!batch.TxnCommit()) {
        LogWarning("Error generating descriptors for migration, cannot commit db transaction");
        return std::nullopt;
    }
    return conversion.TakeResult();
}

} // namespace wallet
