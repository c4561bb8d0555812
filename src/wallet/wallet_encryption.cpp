// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Wallet encryption under a passphrase, locking and unlocking, and passphrase changes.

#include <wallet/wallet.h>

#include <crypto/cleanse.h>
#include <random.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/scriptpubkeyman_legacy.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {
/** Rounds for which a derivation of rounds that took elapsed_ns would take the target time. */
unsigned int RoundsForTarget(unsigned int rounds, int64_t elapsed_ns)
{
    const double target_ns{static_cast<double>(std::chrono::nanoseconds{PASSPHRASE_DERIVATION_TARGET}.count())};
    // A clock that did not move would divide by zero.
    const double estimate{rounds * target_ns / static_cast<double>(std::max<int64_t>(elapsed_ns, 1))};
    return static_cast<unsigned int>(std::min(estimate, static_cast<double>(std::numeric_limits<unsigned int>::max())));
}

/** The master key of the record, decrypted with the passphrase; false when the passphrase cannot key
 *  the crypter (failed_keying set) or the record does not decrypt. */
bool DecryptMasterKey(const SecureString& passphrase, const CMasterKey& record, CKeyingMaterial& master_key, bool& failed_keying)
{
    Crypter crypter;
    failed_keying = !crypter.KeyFromPassphrase(passphrase, record.vchSalt, record.nDeriveIterations, record.nDerivationMethod);
    return !failed_keying && crypter.Decrypt(record.vchCryptedKey, master_key);
}

/** Encrypts master_key into the record under the passphrase with the record's parameters. */
bool EncryptMasterKey(const SecureString& passphrase, const CKeyingMaterial& master_key, CMasterKey& record)
{
    Crypter crypter;
    return crypter.KeyFromPassphrase(passphrase, record.vchSalt, record.nDeriveIterations, record.nDerivationMethod) &&
           crypter.Encrypt(master_key, record.vchCryptedKey);
}

//! What every failure of an encryption that put everything back says.
constexpr const char* NOTHING_CHANGED{"Nothing was changed: the wallet is not encrypted and keeps its keys."};

/** Memory an encryption changes beyond the wallet's own fields: each descriptor manager's state, to be
 *  put back when the encryption is not committed. */
struct ManagerStates {
    std::vector<std::pair<DescriptorScriptPubKeyMan*, DescriptorScriptPubKeyMan::State>> states;
    //! False when a manager's state cannot be taken (a legacy manager): it cannot be put back.
    bool complete{true};
};

ManagerStates TakeManagerStates(const CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    ManagerStates taken;
    for (ScriptPubKeyMan* manager : wallet.GetAllScriptPubKeyMans()) {
        if (auto* desc_manager{dynamic_cast<DescriptorScriptPubKeyMan*>(manager)}) {
            taken.states.emplace_back(desc_manager, desc_manager->GetState());
        } else {
            taken.complete = false;
        }
    }
    return taken;
}
} // namespace

CWallet::EncryptionMemory CWallet::TakeEncryptionMemory() const
{
    AssertLockHeld(cs_wallet);
    return {TakeManagersBefore(), m_wallet_version, m_wallet_flags.load(), m_master_key_max_id};
}

void CWallet::RestoreEncryptionMemory(EncryptionMemory memory, unsigned int record_id)
{
    AssertLockHeld(cs_wallet);
    m_master_keys.erase(record_id);
    m_master_key_max_id = memory.master_key_max_id;
    m_wallet_version = memory.version;
    m_wallet_flags = memory.flags;
    if (!m_master_key.empty()) {
        CleanseMemory(m_master_key.data(), m_master_key.size());
        m_master_key.clear();
    }
    RestoreManagers(std::move(memory.managers));
}

CWallet::EncryptionTxn CWallet::StoreEncryption(const CKeyingMaterial& plain_master_key, unsigned int id, const CMasterKey& record,
                                                std::string& reason)
{
    AssertLockHeld(cs_wallet);
    const uint64_t write_failures_before{GetWriteFailures(GetDatabase()).count};
    WalletBatch batch{GetDatabase()};
    if (!batch.TxnBegin()) {
        reason = "Its database transaction could not begin";
        return EncryptionTxn::ROLLED_BACK;
    }
    const auto abort{[&](std::string why) {
        reason = std::move(why);
        return batch.TxnAbort() ? EncryptionTxn::ROLLED_BACK : EncryptionTxn::UNKNOWN;
    }};
    try {
        if (!batch.WriteMasterKey(id, record)) return abort("The master key could not be written");
        for (const auto& [spkm_id, manager] : m_spk_managers) {
            if (!manager->Encrypt(plain_master_key, &batch)) return abort("The keys could not be encrypted and written");
        }
        SetMinVersion(FEATURE_ENCRYPTION, &batch);
        // The old seed was in the clear: new keys come from a new one, made encrypted (the wallet
        // unlocked on the new master key meanwhile) in this same transaction, so that no stored
        // wallet is ever encrypted on the old seed alone.
        if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) &&
            !IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_EXTERNAL_SIGNER)) {
            m_master_key = plain_master_key;
            SetupOwnDescriptorScriptPubKeyMans(batch);
        }
    } catch (const std::exception& e) {
        return abort(e.what());
    }
    // Some writes of the new managers are not checked where they happen: none of them may be missing.
    if (GetWriteFailures(GetDatabase()).count != write_failures_before) return abort("A write to the wallet file failed");
    if (!batch.TxnCommit()) return abort("Its database transaction could not be committed");
    return EncryptionTxn::COMMITTED;
}

int64_t SteadyClockNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

unsigned int CalibrateDeriveIterations(const SecureString& passphrase, const CMasterKey& master_key, unsigned int start_rounds,
                                       const std::function<int64_t()>& now_ns)
{
    Crypter crypter;
    const int64_t first_start{now_ns()};
    crypter.KeyFromPassphrase(passphrase, master_key.vchSalt, start_rounds, master_key.nDerivationMethod);
    const unsigned int estimate{RoundsForTarget(start_rounds, now_ns() - first_start)};

    const int64_t second_start{now_ns()};
    crypter.KeyFromPassphrase(passphrase, master_key.vchSalt, estimate, master_key.nDerivationMethod);
    const unsigned int sum{estimate + RoundsForTarget(estimate, now_ns() - second_start)};

    return sum < 2 * MIN_DERIVE_ITERATIONS ? MIN_DERIVE_ITERATIONS : sum / 2;
}

bool CWallet::EncryptWallet(const SecureString& passphrase, bilingual_str* error)
{
    const auto fail{[&](const std::string& reason) {
        if (error) *error = Untranslated(reason);
        return false;
    }};
    if (IsCrypted()) return fail("The wallet is encrypted already.");

    CKeyingMaterial plain_master_key(WALLET_CRYPTO_KEY_SIZE);
    GetStrongRandomBytes(plain_master_key);
    CMasterKey record;
    record.vchSalt.resize(WALLET_CRYPTO_SALT_SIZE);
    GetStrongRandomBytes(record.vchSalt);
    record.nDeriveIterations = CalibrateDeriveIterations(passphrase, record, CMasterKey::DEFAULT_DERIVE_ITERATIONS, SteadyClockNanoseconds);
    WalletLogPrintf("Encrypting Wallet with an nDeriveIterations of %i\n", record.nDeriveIterations);
    if (!EncryptMasterKey(passphrase, plain_master_key, record)) {
        return fail(strprintf("The master key could not be encrypted under the passphrase. %s", NOTHING_CHANGED));
    }

    std::string reason;
    bool stopped{false};
    {
        LOCK2(m_relock_mutex, cs_wallet);
        // Everything the transaction changes in memory, so that memory never holds what the store lacks.
        EncryptionMemory memory{TakeEncryptionMemory()};
        ManagerStates managers{TakeManagerStates(*this)};
        const uint64_t failures_before{GetWriteFailures(GetDatabase()).count};
        const unsigned int id{++m_master_key_max_id};
        m_master_keys[id] = record;

        const EncryptionTxn end{StoreEncryption(plain_master_key, id, record, reason)};
        if (end != EncryptionTxn::COMMITTED) {
            if (const WriteFailures failures{GetWriteFailures(GetDatabase())}; failures.count != failures_before) {
                reason += ": " + failures.last_reason;
            }
            WalletLogPrintf("Encrypting the wallet failed: %s\n", reason);
            for (auto& [manager, state] : managers.states) manager->RestoreState(std::move(state));
            RestoreEncryptionMemory(std::move(memory), id);
            if (end == EncryptionTxn::ROLLED_BACK && managers.complete) return fail(strprintf("%s. %s", reason, NOTHING_CHANGED));
            // Keys left encrypted in memory only, or a store whose transaction is neither committed nor
            // rolled back: the wallet must not write again; its next load reads whatever its file holds
            // once the journal is played back.
            m_stopped_following_chain = true;
            stopped = true;
        }
    }
    if (stopped) {
        ReportFatalStoreError(FormatBilingual(_("Wallet %s could not store its encryption and cannot be used further: %s"),
                                              GetDisplayName(), reason));
        return fail(strprintf("%s. The wallet cannot be used further in this state and the node stops; its file is read again "
                              "at the next start.",
                              reason));
    }

    {
        LOCK2(m_relock_mutex, cs_wallet);
        Lock();
        // A legacy wallet's new seed is made after the encryption, on the stored record.
        if (LegacyScriptPubKeyMan* legacy{GetLegacyScriptPubKeyMan()}; legacy != nullptr && legacy->IsHD()) {
            Unlock(passphrase);
            if (!legacy->SetupGeneration(/*force=*/true)) return fail("A new seed could not be made for the encrypted wallet.");
            Lock();
        }
        // Leaves no free page behind that held a plain key.
        GetDatabase().Rewrite();
        GetDatabase().Reload();
    }
    NotifyStatusChanged(this);
    return true;
}

bool CWallet::Unlock(const SecureString& passphrase)
{
    LOCK(cs_wallet);
    for (const auto& [id, record] : m_master_keys) {
        CKeyingMaterial master_key;
        bool failed_keying{false};
        if (!DecryptMasterKey(passphrase, record, master_key, failed_keying)) {
            if (failed_keying) return false;
            continue;
        }
        if (UnlockWithMasterKey(master_key)) {
            UpgradeKeyMetadata();
            UpgradeDescriptorCache();
            return true;
        }
    }
    return false;
}

bool CWallet::UnlockWithMasterKey(const CKeyingMaterial& master_key)
{
    {
        LOCK(cs_wallet);
        // Every master key is 32 bytes. A wrong passphrase decrypts a record to garbage whose padding passes
        // about once in 256 tries, and a wallet with no encrypted key has no manager to refuse it: only the
        // length tells it apart. Taken, it would unlock the wallet with a key that can encrypt nothing, and a
        // passphrase change would store it in place of the real one.
        if (master_key.size() != WALLET_CRYPTO_KEY_SIZE) return false;
        for (const auto& [id, manager] : m_spk_managers) {
            if (!manager->CheckDecryptionKey(master_key)) return false;
        }
        m_master_key = master_key;
    }
    NotifyStatusChanged(this);
    return true;
}

bool CWallet::Lock()
{
    if (!IsCrypted()) return false;
    {
        LOCK2(m_relock_mutex, cs_wallet);
        if (!m_master_key.empty()) {
            CleanseMemory(m_master_key.data(), m_master_key.size());
            m_master_key.clear();
        }
        for (const auto& [id, manager] : m_spk_managers) manager->ClearUnlockedSecrets();
    }
    NotifyStatusChanged(this);
    return true;
}

bool CWallet::ChangeWalletPassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase, bilingual_str* error)
{
    const bool was_locked{IsLocked()};
    LOCK2(m_relock_mutex, cs_wallet);
    Lock();
    for (auto& [id, record] : m_master_keys) {
        CKeyingMaterial master_key;
        bool failed_keying{false};
        if (!DecryptMasterKey(old_passphrase, record, master_key, failed_keying)) return false;
        if (!UnlockWithMasterKey(master_key)) continue;

        // The record changes in memory only once it is stored, so that the passphrase that opens the
        // wallet now is the one that opens it after a restart.
        CMasterKey changed{record};
        changed.nDeriveIterations = CalibrateDeriveIterations(new_passphrase, changed, record.nDeriveIterations, SteadyClockNanoseconds);
        WalletLogPrintf("Wallet passphrase changed to an nDeriveIterations of %i\n", changed.nDeriveIterations);
        std::string failure;
        if (!EncryptMasterKey(new_passphrase, master_key, changed)) {
            failure = "the master key could not be encrypted under the new passphrase";
        } else if (const WriteFailureWatch watch{GetDatabase()}; !WalletBatch{GetDatabase()}.WriteMasterKey(id, changed)) {
            failure = watch.FailureText(GetDisplayName());
        } else {
            record = changed;
        }
        if (!failure.empty()) {
            WalletLogPrintf("Changing the wallet passphrase failed, the old one stays: %s\n", failure);
            if (error) *error = Untranslated(strprintf("The wallet passphrase could not be changed: %s. The old passphrase still unlocks the wallet.", failure));
        }
        if (was_locked) Lock();
        return failure.empty();
    }
    return false;
}

void CWallet::UpgradeKeyMetadata()
{
    AssertLockHeld(cs_wallet);
    if (IsLocked() || IsWalletFlagSet(WALLET_FLAG_KEY_ORIGINS_UPGRADED)) return;
    if (LegacyScriptPubKeyMan* legacy{GetLegacyScriptPubKeyMan()}) {
        legacy->UpgradeKeyMetadata();
        SetWalletFlag(WALLET_FLAG_KEY_ORIGINS_UPGRADED);
    }
}

void CWallet::UpgradeDescriptorCache()
{
    AssertLockHeld(cs_wallet);
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) || IsLocked() || IsWalletFlagSet(WALLET_FLAG_HARDENED_XPUBS_CACHED)) return;
    for (ScriptPubKeyMan* manager : GetAllScriptPubKeyMans()) {
        // A descriptor wallet holds descriptor managers only.
        Assert(dynamic_cast<DescriptorScriptPubKeyMan*>(manager))->UpgradeDescriptorCache();
    }
    SetWalletFlag(WALLET_FLAG_HARDENED_XPUBS_CACHED);
}

} // namespace wallet
