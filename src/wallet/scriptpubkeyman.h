// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_SCRIPTPUBKEYMAN_H
#define TARNWICK_WALLET_SCRIPTPUBKEYMAN_H

#include <addresstype.h>
#include <coins.h>
#include <common/messages.h>
#include <common/signmessage.h>
#include <logging.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <support/allocators/secure.h>
#include <uint256.h>
#include <util/hasher.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace wallet {

class ScriptPubKeyMan;

/** How far a script belongs to the wallet; filters are bit sets of these values. */
enum isminetype : unsigned int {
    ISMINE_NO = 0,
    ISMINE_WATCH_ONLY = 1 << 0,
    ISMINE_SPENDABLE = 1 << 1,
    ISMINE_ALL = ISMINE_WATCH_ONLY | ISMINE_SPENDABLE,
};
//! A set of ownership levels, 0 to 7.
using isminefilter = uint8_t;

/** What a key manager asks of the wallet that owns it; the wallet implements it. */
class WalletStorage
{
public:
    virtual ~WalletStorage() = default;
    //! The prefix of the manager's log lines.
    virtual std::string GetDisplayName() const = 0;
    //! Managers open their own batch on it when the caller gives none.
    virtual WalletDatabase& GetDatabase() const = 0;
    virtual bool IsWalletFlagSet(uint64_t flag) const = 0;
    virtual void UnsetBlankWalletFlag(WalletBatch& batch) = 0;
    virtual bool CanSupportFeature(WalletFeature feature) const = 0;
    virtual void SetMinVersion(WalletFeature feature, WalletBatch* batch = nullptr) = 0;
    //! Runs the callback with the master key under the wallet's lock; the callback's result.
    virtual bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const = 0;
    //! The wallet has master keys (it is encrypted).
    virtual bool HasEncryptionKeys() const = 0;
    //! Encrypted, and no master key in memory.
    virtual bool IsLocked() const = 0;
    //! Records that the manager produces each of the scripts.
    virtual void TopUpCallback(const std::set<CScript>& scripts, ScriptPubKeyMan* manager) = 0;
};

/** An address a key manager found used, and whether it is change (none: the manager cannot tell). */
struct WalletDestination {
    CTxDestination dest;
    std::optional<bool> internal;
};

/**
 * Whether a PSVT input that records the sighash type input_sighash may be signed for a request of
 * requested_sighash. Without the opt-in rules (opt_in_mode not 1), or when neither carries the unified
 * flag, only equal types match; otherwise ALL with the unified flag also matches a request of ALL or
 * DEFAULT, and an input of ALL or DEFAULT matches a request of ALL with the unified flag.
 */
bool SighashTypesMatch(int input_sighash, int requested_sighash, int opt_in_mode);
//! The same under the process-wide signing mode.
bool SighashTypesMatch(int input_sighash, int requested_sighash);

/**
 * The contract of a wallet's key managers: addresses, ownership of scripts, signing and encryption of
 * their secrets. The base class answers negatively (false, none, empty, zero), fails the address
 * requests with "Not supported" and lets Upgrade succeed; each kind of manager overrides what it
 * does. Concrete managers guard their own state with their own lock; when a call may reach the
 * wallet's encryption key the wallet's lock is taken first, then the manager's.
 */
class ScriptPubKeyMan
{
protected:
    WalletStorage& m_storage;

public:
    //! A watch-only script was added (true) or removed (false).
    boost::signals2::signal<void(bool have_watch_only)> NotifyWatchonlyChanged;
    //! The supply of new addresses changed.
    boost::signals2::signal<void()> NotifyCanGetAddressesChanged;
    //! The manager's birth time became known or earlier.
    boost::signals2::signal<void(const ScriptPubKeyMan* spkm, int64_t new_birth_time)> NotifyFirstKeyTimeChanged;

    explicit ScriptPubKeyMan(WalletStorage& storage) : m_storage{storage} {}
    virtual ~ScriptPubKeyMan() = default;
    ScriptPubKeyMan(const ScriptPubKeyMan&) = delete;
    ScriptPubKeyMan& operator=(const ScriptPubKeyMan&) = delete;

    virtual util::Result<CTxDestination> GetNewDestination(OutputType type) { return util::Error{Untranslated("Not supported")}; }
    virtual isminetype IsMine(const CScript& script) const { return ISMINE_NO; }

    //! Whether the master key decrypts the manager's keys.
    virtual bool CheckDecryptionKey(const CKeyingMaterial& master_key) { return false; }
    virtual bool Encrypt(const CKeyingMaterial& master_key, WalletBatch* batch) { return false; }

    virtual util::Result<CTxDestination> GetReservedDestination(OutputType type, bool internal, int64_t& index, CKeyPool& keypool)
    {
        return util::Error{Untranslated("Not supported")};
    }
    //! Makes a reserved address final.
    virtual void KeepDestination(int64_t index, const OutputType& type) {}
    //! Gives back a reserved address that was not used.
    virtual void ReturnDestination(int64_t index, bool internal, const CTxDestination& addr) {}

    //! Fills the pool of addresses to size (0: the configured keypool size).
    virtual bool TopUp(unsigned int size = 0) { return false; }
    //! Marks the addresses of the script used; the ones whose pool needs a top-up.
    virtual std::vector<WalletDestination> MarkUnusedAddresses(const CScript& script) { return {}; }
    //! Whether the script belongs to the manager's active pool; every manager answers.
    virtual bool IsInActiveKeypool(const CScript& script) const = 0;

    //! Creates fresh key generation material (force: even when some exists).
    virtual bool SetupGeneration(bool force = false) { return false; }
    virtual bool IsHD() const { return false; }
    virtual bool CanGetAddresses(bool internal = false) const { return false; }
    virtual bool Upgrade(int prev_version, int new_version, bilingual_str& error) { return true; }

    virtual bool HavePrivateKeys() const { return false; }
    virtual bool HaveCryptedKeys() const { return false; }
    //! Drops secrets derived or cached while the wallet was unlocked; called when it locks.
    virtual void ClearUnlockedSecrets() {}
    //! Called after the database was rewritten without the legacy keypool records.
    virtual void HandleDatabaseRewrite() {}

    virtual std::optional<int64_t> GetOldestKeyPoolTime() const;
    virtual unsigned int GetKeyPoolSize() const { return 0; }
    virtual int64_t GetTimeFirstKey() const { return 0; }
    virtual std::unique_ptr<CKeyMetadata> GetMetadata(const CTxDestination& dest) const { return nullptr; }

    //! Public data enough to solve (not sign) the script; owned by the caller.
    virtual std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript& script) const { return nullptr; }
    virtual bool CanProvide(const CScript& script, SignatureData& sigdata) { return false; }

    //! True when every input was signed.
    virtual bool SignTransaction(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                 std::map<int, bilingual_str>& input_errors, std::optional<CAmount>* total = nullptr) const
    {
        return false;
    }
    virtual SigningResult SignMessage(MessageSignatureFormat format, const std::string& message, const CTxDestination& dest,
                                      std::string& str_sig) const
    {
        return SigningResult::SIGN_FAILED;
    }
    virtual std::optional<common::PSVTError> FillPSVT(PartiallySignedTransaction& psvt, const PrecomputedTransactionData& txdata,
                                                      int sighash_type = 1, bool sign = true, bool vep32derivs = false,
                                                      int* n_signed = nullptr, bool finalize = true,
                                                      std::vector<bilingual_str>* warnings = nullptr) const
    {
        return common::PSVTError::SIGNER_UNSUPPORTED;
    }

    //! The manager's identity among the wallet's managers and in its records.
    virtual uint256 GetID() const { return uint256::ZERO; }
    virtual std::unordered_set<CScript, SaltedBytesHasher> GetScriptPubKeys() const { return {}; }

    /**
     * The script-based message proof for the destination, signed with the provider's keys, as Base64
     * into str_sig: for the simple format and a proof signed by witness alone, the witness stack;
     * otherwise the whole signing transaction. SIGN_FAILED, str_sig untouched, when an input cannot be
     * signed. The format must not be LEGACY.
     */
    SigningResult SignMessageVEP322(MessageSignatureFormat format, const SigningProvider& provider, const std::string& message,
                                    const CTxDestination& dest, std::string& str_sig) const;

    //! An information line prefixed with the wallet's display name, rate-limited by the caller's place.
    template <typename... Params>
    void WalletLogPrintf(LogFormatAt fmt, const Params&... params) const
    {
        LogPrintFormatted(fmt.loc, VLog::ALL, VLog::Level::Info, /*should_ratelimit=*/true, std::string{"%s "}.append(fmt.fmt),
                          m_storage.GetDisplayName(), params...);
    }
};

} // namespace wallet

#endif // TARNWICK_WALLET_SCRIPTPUBKEYMAN_H
