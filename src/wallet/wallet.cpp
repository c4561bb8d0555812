// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <random.h>
#include <util/check.h>
#include <util/translation.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace wallet {

NodeClock::time_point GetDefaultNextResend()
{
    FastRandomContext rng;
    const auto random_part{rng.rand_uniform_duration<std::chrono::nanoseconds>(RESEND_DELAY_RANDOM)};
    return NodeClock::now() + RESEND_DELAY_MIN + random_part;
}

CWallet::CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database)
    : m_chain{chain}, m_name{name}, m_database{std::move(database)}
{
    Assert(m_database);
}

CWallet::~CWallet()
{
    // The registry disconnects every receiver before the last reference goes; one still here would be
    // called on a destroyed wallet.
    Assert(NotifyUnload.empty());
    // The owed scan's thread works on this wallet.
    StopBackgroundScan();
}

std::string CWallet::GetDisplayName() const
{
    const std::string& name{m_name.empty() ? "default wallet" : m_name};
    return strprintf("[%s]", name);
}

interfaces::Chain& CWallet::chain() const
{
    return *Assert(m_chain);
}

WalletDatabase& CWallet::GetDatabase() const
{
    return *Assert(m_database);
}

int CWallet::GetLastBlockHeight() const
{
    AssertLockHeld(cs_wallet);
    Assert(m_last_block_processed_height >= 0);
    return m_last_block_processed_height;
}

uint256 CWallet::GetLastBlockHash() const
{
    AssertLockHeld(cs_wallet);
    Assert(m_last_block_processed_height >= 0);
    return m_last_block_processed;
}

void CWallet::SetLastBlockProcessedInMem(int height, const uint256& hash)
{
    AssertLockHeld(cs_wallet);
    m_last_block_processed_height = height;
    m_last_block_processed = hash;
}

bool CWallet::IsWalletFlagSet(uint64_t flag) const
{
    return (m_wallet_flags & flag) != 0;
}

bool CWallet::HasEncryptionKeys() const NO_THREAD_SAFETY_ANALYSIS
{
    // No lock: key managers ask while holding their own lock, which comes after cs_wallet.
    return !m_master_keys.empty();
}

bool CWallet::CanSupportFeature(enum WalletFeature wf) const
{
    return IsWalletFeatureSupported(WITH_LOCK(cs_wallet, return m_wallet_version), wf);
}

bool CWallet::IsLocked() const
{
    if (!HasEncryptionKeys()) return false;
    LOCK(cs_wallet);
    return m_master_key.empty();
}

bool CWallet::WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const
{
    LOCK(cs_wallet);
    return cb(m_master_key);
}

// The interface cannot name cs_wallet, so the lock is checked when the call runs instead.
void CWallet::TopUpCallback(const std::set<CScript>& spks, ScriptPubKeyMan* spkm) NO_THREAD_SAFETY_ANALYSIS
{
    // The callers of a top-up or of a cache load hold cs_wallet.
    AssertLockHeld(cs_wallet);
    CacheScriptsOfManager(spks, spkm);
}

void CWallet::CacheScriptsOfManager(const std::set<CScript>& spks, ScriptPubKeyMan* spkm)
{
    AssertLockHeld(cs_wallet);
    for (const CScript& script : spks) {
        m_cached_spks[script].push_back(spkm);
    }
}

std::set<ScriptPubKeyMan*> CWallet::GetActiveScriptPubKeyMans() const
{
    AssertLockHeld(cs_wallet);
    std::set<ScriptPubKeyMan*> managers;
    for (const auto* active : {&m_external_spk_managers, &m_internal_spk_managers}) {
        for (const auto& [type, manager] : *active) {
            if (manager != nullptr) managers.insert(manager);
        }
    }
    return managers;
}

std::set<ScriptPubKeyMan*> CWallet::GetAllScriptPubKeyMans() const
{
    AssertLockHeld(cs_wallet);
    std::set<ScriptPubKeyMan*> managers;
    for (const auto& [id, manager] : m_spk_managers) managers.insert(manager.get());
    return managers;
}

void CWallet::Flush()
{
    GetDatabase().Flush();
}

void CWallet::Close()
{
    GetDatabase().Close();
}

void CWallet::UpdateBirthTimeIfEarlier(int64_t time)
{
    if (time < m_birth_time.load()) m_birth_time.store(time);
}

void CWallet::DetachChainNotifications()
{
    AssertLockNotHeld(cs_wallet);
    if (!m_chain_notifications_handler) return;
    m_chain_notifications_handler->disconnect();
    // Notifications already queued may still be running on the notification thread.
    chain().waitForNotifications();
    m_chain_notifications_handler.reset();
}

void CWallet::updatedBlockTip()
{
    m_best_block_time = GetTimeSeconds();
}

// ---- Flags ----

void CWallet::InitWalletFlags(uint64_t flags)
{
    LOCK(cs_wallet);
    Assert(IsAcceptableWalletFlagWord(flags));
    Assert(m_wallet_flags == 0);
    // Memory changes only once the record is stored, so a failed creation leaves the word at 0.
    if (!WalletBatch{GetDatabase()}.WriteWalletFlags(flags)) {
        throw std::runtime_error(std::string{__func__} + ": writing wallet flags failed");
    }
    Assert(LoadWalletFlags(flags));
}

bool CWallet::LoadWalletFlags(uint64_t flags)
{
    LOCK(cs_wallet);
    if (!IsAcceptableWalletFlagWord(flags)) return false;
    m_wallet_flags = flags;
    return true;
}

void CWallet::SetWalletFlagWithDB(WalletBatch& batch, uint64_t flags)
{
    LOCK(cs_wallet);
    // Memory changes only once the word is stored, so that a flag shown set is one a restart finds.
    const uint64_t word{m_wallet_flags | flags};
    if (!batch.WriteWalletFlags(word)) {
        throw std::runtime_error(std::string{__func__} + ": writing wallet flags failed");
    }
    m_wallet_flags = word;
}

void CWallet::SetWalletFlag(uint64_t flags)
{
    WalletBatch batch{GetDatabase()};
    SetWalletFlagWithDB(batch, flags);
}

void CWallet::UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flags)
{
    LOCK(cs_wallet);
    const uint64_t word{m_wallet_flags & ~flags};
    if (!batch.WriteWalletFlags(word)) {
        throw std::runtime_error(std::string{__func__} + ": writing wallet flags failed");
    }
    m_wallet_flags = word;
}

void CWallet::UnsetWalletFlag(uint64_t flags)
{
    WalletBatch batch{GetDatabase()};
    UnsetWalletFlagWithDB(batch, flags);
}

void CWallet::UnsetBlankWalletFlag(WalletBatch& batch)
{
    UnsetWalletFlagWithDB(batch, WALLET_FLAG_BLANK_WALLET);
}

uint64_t CWallet::GetWalletFlags() const
{
    return m_wallet_flags;
}

bool CWallet::IsLegacy() const
{
    return !IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS);
}

bool CWallet::CanGrindLowR() const
{
    return !IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER);
}

// ---- Versions ----

int CWallet::GetVersion() const
{
    AssertLockHeld(cs_wallet);
    return m_wallet_version;
}

void CWallet::SetMinVersion(enum WalletFeature version, WalletBatch* batch)
{
    LOCK(cs_wallet);
    if (m_wallet_version >= version) return;
    WalletLogPrintf("Setting minversion to %d\n", version);

    // Versions up to encryption need no record: every reader opens them. Memory follows the record, so
    // that no version is shown that a restart would not find.
    if (version > FEATURE_ENCRYPTION) {
        const bool stored{batch != nullptr ? batch->WriteMinVersion(version) : WalletBatch{GetDatabase()}.WriteMinVersion(version)};
        if (!stored) {
            WalletLogPrintf("Storing minversion %d failed; the version stays %d\n", version, m_wallet_version);
            return;
        }
    }
    m_wallet_version = version;
}

bool CWallet::UpgradeWallet(int version, bilingual_str& error)
{
    const int prev_version{WITH_LOCK(cs_wallet, return m_wallet_version)};
    if (version == 0) {
        WalletLogPrintf("Performing wallet upgrade to %i\n", FEATURE_LATEST);
        version = FEATURE_LATEST;
    } else {
        WalletLogPrintf("Allowing wallet upgrade up to %i\n", version);
    }
    if (version < prev_version) {
        error = FormatBilingual(_("Cannot downgrade wallet from version %i to version %i. Wallet version unchanged."), prev_version, version);
        return false;
    }

    LOCK(cs_wallet);
    // A wallet from before the change chain split needs its pre-split keypool, which only the
    // newest version keeps.
    if (!CanSupportFeature(FEATURE_HD_SPLIT) && version >= FEATURE_HD_SPLIT && version < FEATURE_LATEST) {
        error = FormatBilingual(_("Cannot upgrade a non HD split wallet from version %i to version %i without upgrading to support pre-split keypool. Please use version %i or no version specified."), prev_version, version, FEATURE_LATEST);
        return false;
    }

    const WriteFailureWatch watch{GetDatabase()};
    SetMinVersion(ClosestWalletFeature(version));

    for (ScriptPubKeyMan* spk_man : GetActiveScriptPubKeyMans()) {
        if (!spk_man->Upgrade(prev_version, version, error)) return false;
    }
    // Some writes of an upgrade are not checked where they happen.
    if (watch.Failed()) {
        error = Untranslated("Error: The upgrade could not be stored: " + watch.FailureText(GetDisplayName()));
        return false;
    }
    return true;
}

DBErrors CWallet::AssignMissingOrderPositions()
{
    LOCK(cs_wallet);
    WalletBatch batch{GetDatabase()};

    // Equal times keep the order in which the map yields them.
    std::multimap<uint32_t, CWalletTx*> by_time;
    for (auto& [txid, wtx] : mapWallet) by_time.emplace(wtx.m_time_received, &wtx);

    m_next_order_pos = 0;
    std::vector<int64_t> assigned;
    for (auto& [time, wtx] : by_time) {
        int64_t& pos{wtx->m_order_pos};
        if (pos == -1) {
            pos = m_next_order_pos++;
            assigned.push_back(pos);
            if (!batch.WriteTx(*wtx)) return DBErrors::LOAD_FAIL;
        } else {
            // Every newly assigned position at or below this one pushes it up by one.
            const int64_t shift{std::count_if(assigned.begin(), assigned.end(), [&](int64_t p) { return p <= pos; })};
            pos += shift;
            m_next_order_pos = std::max(m_next_order_pos, pos + 1);
            if (shift != 0 && !batch.WriteTx(*wtx)) return DBErrors::LOAD_FAIL;
        }
    }
    batch.WriteOrderPosNext(m_next_order_pos);
    return DBErrors::LOAD_OK;
}

// ---- Wallet transactions ----

const CWalletTx* CWallet::GetWalletTx(const Txid& txid) const
{
    AssertLockHeld(cs_wallet);
    const auto it{mapWallet.find(txid)};
    return it == mapWallet.end() ? nullptr : &it->second;
}

int CWallet::GetTxDepthInMainChain(const CWalletTx& wtx) const
{
    AssertLockHeld(cs_wallet);
    if (const auto* conf = wtx.state<TxStateConfirmed>()) {
        Assert(conf->confirmed_block_height >= 0);
        return GetLastBlockHeight() - conf->confirmed_block_height + 1;
    }
    if (const auto* conflict = wtx.state<TxStateBlockConflicted>()) {
        Assert(conflict->conflicting_block_height >= 0);
        return -1 * (GetLastBlockHeight() - conflict->conflicting_block_height + 1);
    }
    return 0;
}

int CWallet::GetTxBlocksToMaturity(const CWalletTx& wtx) const
{
    AssertLockHeld(cs_wallet);
    if (!wtx.IsCoinBase()) return 0;
    const int depth{GetTxDepthInMainChain(wtx)};
    // A coinbase has no real inputs, so no block can conflict with it.
    Assert(depth >= 0);
    // Its outputs may be spent in the block after the one at COINBASE_MATURITY blocks on: depth 101.
    return std::max(0, (COINBASE_MATURITY + 1) - depth);
}

bool CWallet::IsTxImmatureCoinBase(const CWalletTx& wtx) const
{
    AssertLockHeld(cs_wallet);
    return GetTxBlocksToMaturity(wtx) > 0;
}

bool CWallet::IsTxConfirmationAssumed(const CWalletTx& wtx) const
{
    AssertLockHeld(cs_wallet);
    if (m_background_validated_height == -1) return false;
    const auto* conf{wtx.state<TxStateConfirmed>()};
    return conf != nullptr && conf->confirmed_block_height > m_background_validated_height;
}

int64_t CWallet::AllocateOrderPos(WalletBatch* batch)
{
    AssertLockHeld(cs_wallet);
    const int64_t pos{m_next_order_pos++};
    if (batch != nullptr) {
        batch->WriteOrderPosNext(m_next_order_pos);
    } else {
        WalletBatch{GetDatabase()}.WriteOrderPosNext(m_next_order_pos);
    }
    return pos;
}

} // namespace wallet
