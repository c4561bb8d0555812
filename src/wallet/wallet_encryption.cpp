// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Wallet encryption under a passphrase, locking and unlocking, and passphrase changes.

#include <wallet/wallet.h>

#include <crypto/cleanse.h>
#include <random.h>
#include <util/check.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/scriptpubkeyman_legacy.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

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

/** Ends the process: the keys in memory are partly or wholly encrypted while the store is not. */
[[noreturn]] void StopHalfEncrypted(const CWallet& wallet, const std::string& reason)
{
    wallet.WalletLogPrintf("Error: %s; stopping so that no half-encrypted wallet stays in use\n", reason);
    AssertionFail(__FILE__, __LINE__, "EncryptWallet", reason);
}
} // namespace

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

bool CWallet::EncryptWallet(const SecureString& passphrase)
{
    if (IsCrypted()) return false;

    CKeyingMaterial plain_master_key(WALLET_CRYPTO_KEY_SIZE);
    GetStrongRandomBytes(plain_master_key);
    CMasterKey record;
    record.vchSalt.resize(WALLET_CRYPTO_SALT_SIZE);
    GetStrongRandomBytes(record.vchSalt);
    record.nDeriveIterations = CalibrateDeriveIterations(passphrase, record, CMasterKey::DEFAULT_DERIVE_ITERATIONS, SteadyClockNanoseconds);
    WalletLogPrintf("Encrypting Wallet with an nDeriveIterations of %i\n", record.nDeriveIterations);
    if (!EncryptMasterKey(passphrase, plain_master_key, record)) return false;

    {
        LOCK2(m_relock_mutex, cs_wallet);
        const unsigned int id{++m_master_key_max_id};
        m_master_keys[id] = record;
        {
            WalletBatch batch{GetDatabase()};
            // Until the keys are encrypted the wallet must not count as encrypted: a record that is not
            // stored goes again.
            const auto forget_record{[&]() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) {
                m_master_keys.erase(id);
                --m_master_key_max_id;
            }};
            if (!batch.TxnBegin()) {
                forget_record();
                return false;
            }
            if (!batch.WriteMasterKey(id, record)) {
                batch.TxnAbort();
                forget_record();
                return false;
            }
            for (const auto& [spkm_id, manager] : m_spk_managers) {
                if (!manager->Encrypt(plain_master_key, &batch)) {
                    batch.TxnAbort();
                    StopHalfEncrypted(*this, "a key manager could not be encrypted");
                }
            }
            SetMinVersion(FEATURE_ENCRYPTION, &batch);
            if (!batch.TxnCommit()) StopHalfEncrypted(*this, "the encrypted keys could not be committed");
        }

        // Run on the stored record from here on.
        Lock();
        Unlock(passphrase);

        // The old seed was in the clear before: new keys come from a new one.
        if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) && !IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET)) {
            try {
                SetupDescriptorScriptPubKeyMans();
            } catch (...) {
                Lock();
                throw;
            }
        } else if (LegacyScriptPubKeyMan* legacy{GetLegacyScriptPubKeyMan()}; legacy != nullptr && legacy->IsHD()) {
            if (!legacy->SetupGeneration(/*force=*/true)) return false;
        }
        Lock();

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

bool CWallet::ChangeWalletPassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase)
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
        const bool stored{EncryptMasterKey(new_passphrase, master_key, changed) && WalletBatch{GetDatabase()}.WriteMasterKey(id, changed)};
        if (stored) record = changed;
        if (was_locked) Lock();
        return stored;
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
