// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_WALLET_H
#define TARNWICK_WALLET_WALLET_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <interfaces/types.h>
#include <key.h>
#include <logging.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <threadsafety.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/hasher.h>
#include <util/result.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/types.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <boost/signals2/signal.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace wallet {

class DescriptorScriptPubKeyMan;
class LegacyDataSPKM;
class LegacyScriptPubKeyMan;
struct MigrationData;
class WalletRescanReserver;
struct WalletContext;

//! Whether loading a wallet marks the destinations its transactions pay to (every caller asks for Init).
enum class do_init_used_flag : uint8_t { Init = 0, Skip };

//! The output types a descriptor wallet serves, in the order its default managers are made.
constexpr std::array<OutputType, 3> WALLET_OUTPUT_TYPES{OutputType::MLDSA87, OutputType::MLDSA44, OutputType::BECH32};

//! Option defaults; the wallet uses the same values when an option is absent.
constexpr OutputType DEFAULT_ADDRESS_TYPE{OutputType::MLDSA87};
constexpr bool DEFAULT_AVOIDPARTIALSPENDS{false};
constexpr CAmount DEFAULT_CONSOLIDATE_FEERATE{10000};
constexpr bool DEFAULT_DISABLE_WALLET{false};
constexpr CAmount DEFAULT_DISCARD_FEE{10000};
constexpr CAmount DEFAULT_FALLBACK_FEE{84};
constexpr unsigned int DEFAULT_KEYPOOL_SIZE{1000};
constexpr CAmount DEFAULT_MAX_AVOIDPARTIALSPEND_FEE{0};
constexpr CAmount DEFAULT_TRANSACTION_MAXFEE{10000000};
constexpr CAmount DEFAULT_TRANSACTION_MINFEE{0};
constexpr CAmount DEFAULT_PAY_TX_FEE{0};
constexpr bool DEFAULT_SPEND_ZEROCONF_CHANGE{true};
constexpr unsigned int DEFAULT_TX_CONFIRM_TARGET{144};
constexpr bool DEFAULT_WALLETBROADCAST{true};
constexpr bool DEFAULT_WALLET_IMPLICIT_SEGWIT{false};
constexpr bool DEFAULT_WALLET_RBF{true};
constexpr bool DEFAULT_WALLET_REJECT_LONG_CHAINS{true};
constexpr bool DEFAULT_WALLETCROSSCHAIN{false};

//! An option amount above these draws a warning (it still applies).
constexpr CAmount HIGH_APS_FEE{COIN / 10000};
constexpr CAmount HIGH_TX_FEE_PER_KB{COIN / 100};
constexpr CAmount HIGH_MAX_TX_FEE{100 * HIGH_TX_FEE_PER_KB};

//! A rescan from a time starts this much earlier: the allowed block-time drift.
constexpr int64_t RESCAN_TIME_MARGIN{7200};

/** The chain heights [start, stop] a rescan covers; no stop: up to the wallet's last processed block
 *  (later blocks arrive as notifications). */
struct ScanSpan {
    int start;
    std::optional<int> stop;
    bool operator==(const ScanSpan&) const = default;
};

/**
 * What is still to scan once a scan over `scan` has stopped before the block at next_unscanned (none:
 * it got to its end), given what was still to scan before it started: the heights of both that neither
 * scan covered, as one span from the earliest to the latest; none when nothing is left. A span can say
 * only where the gaps begin and end, so two gaps come back as one span over both.
 */
std::optional<ScanSpan> RemainingScan(const std::optional<ScanSpan>& before, const ScanSpan& scan, std::optional<int> next_unscanned);
/** One span from the earlier start to the later stop of the two (no stop wins); the other when one is
 *  none. */
std::optional<ScanSpan> JoinSpans(const std::optional<ScanSpan>& a, const std::optional<ScanSpan>& b);

//! An owed range of at most this many blocks is scanned by walletpassphrase itself; a longer one in the
//! background.
constexpr int OWED_SCAN_INLINE_BLOCKS{144};

/** The steps of a rescan at which the test hook below is called. */
enum class RescanTestPoint {
    OWED_RESERVED,  //!< the unlock's scan of what is owed holds the reservation, on the unlock's thread,
                    //!< before its own thread starts (height: its first block)
    OWED_THREAD,    //!< that scan's own thread runs, the scan not begun (height: its first block)
    STARTED,        //!< a scan begins, before it stores anything itself (height: its first block)
    RECORDED,       //!< the owed rescan is stored, no block scanned yet (height: the first block)
    BLOCK_SCANNED,  //!< a block was scanned or skipped (height: that block)
    PROGRESS_SAVED, //!< the owed rescan was moved on (height: the first block still to scan)
    SCANNED,        //!< the loop ended, no stop is taken any more, the owed rescan not yet updated
                    //!< (height: where it stopped)
};
/** Test-only; never set in normal runs. While set, the hook is called at each step of every rescan, on
 *  the scanning thread; it may block there so that a test can kill the process at that step. An empty
 *  function removes it. */
void SetRescanTestHook(std::function<void(RescanTestPoint, int)> hook);
/** Calls the test hook, when one is set. */
void RunRescanTestHook(RescanTestPoint point, int height);

//! The next periodic resubmission comes this long after the previous one, plus a random part.
constexpr std::chrono::hours RESEND_DELAY_MIN{12};
constexpr std::chrono::hours RESEND_DELAY_RANDOM{24};
//! A periodic pass resubmits only transactions received at least this long before the last tip update.
constexpr int64_t RESEND_MIN_AGE{300};

//! A passphrase derivation is calibrated to take about this long, and never fewer rounds than the minimum.
constexpr std::chrono::milliseconds PASSPHRASE_DERIVATION_TARGET{100};
constexpr unsigned int MIN_DERIVE_ITERATIONS{25000};

/**
 * The round count that makes one derivation of passphrase with the record's salt and method take about
 * PASSPHRASE_DERIVATION_TARGET: two timed derivations, the first with start_rounds, averaged; never
 * below MIN_DERIVE_ITERATIONS. now_ns reads a monotonic clock in nanoseconds (tests give their own).
 */
unsigned int CalibrateDeriveIterations(const SecureString& passphrase, const CMasterKey& master_key, unsigned int start_rounds,
                                       const std::function<int64_t()>& now_ns);
/** The steady clock in nanoseconds. */
int64_t SteadyClockNanoseconds();

/** The node-clock time of the next resubmission: now, plus 12 hours, plus a uniform random part of up
 *  to 24 hours drawn in nanoseconds. */
NodeClock::time_point GetDefaultNextResend();

/** An address-book entry. It is a change entry exactly when it has no label (the empty label is a label). */
struct CAddressBookData {
    std::optional<std::string> label;
    //! Some wallet transaction pays to the destination; never cleared.
    bool paid_to{false};
    std::optional<AddressPurpose> purpose;
    //! The wallet has spent an output of the destination.
    bool used{false};
    //! Stored payment requests: id -> request, opaque text.
    std::map<std::string, std::string> receive_requests;
};

/** One payment of a transaction being built. */
struct CRecipient {
    CTxDestination destination;
    CAmount amount;
    bool subtract_fee_from_amount;
};

/** "receive", "send" or "refund"; any other value is a programming error. */
std::string PurposeToString(AddressPurpose purpose);
/** The purpose a text names, byte for byte ("receive", "send", "refund"); none for any other text. */
std::optional<AddressPurpose> PurposeFromString(std::string_view text);

/**
 * A wallet: its store, key managers, transactions, address book, coin locks, encryption state and
 * per-wallet settings. Created only through CWallet::Create, shared through shared pointers, and fed by
 * the node through the chain-notification interface. Never copied.
 *
 * Locks, in the order they are taken: m_unlock_mutex, m_relock_mutex, cs_wallet, then a key manager's
 * own lock. cs_wallet is recursive. It must not be held while waiting for chain notifications
 * (DetachChainNotifications), because the notification thread takes it. The atomics are read without it.
 */
class CWallet : public WalletStorage, public interfaces::Chain::Notifications
{
private:
    //! The decrypted master key while unlocked; empty when locked or unencrypted.
    CKeyingMaterial m_master_key GUARDED_BY(cs_wallet);

public:
    //! Set to stop the rescan under the reservation (RequestRescanAbort); cleared when a reservation is
    //! taken, so that a stop asked before the scan begins still stops it.
    std::atomic<bool> m_abort_rescan{false};
    //! A rescan reservation is held.
    std::atomic<bool> m_scanning{false};
    //! The reservation was taken while a passphrase unlock is in force.
    std::atomic<bool> m_scanning_with_passphrase{false};
    std::atomic<SteadyClock::time_point> m_scanning_start{SteadyClock::time_point{}};
    //! Fraction of the running rescan done.
    std::atomic<double> m_scanning_progress{0};

private:
    //! The wallet version, a WalletFeature value.
    int m_wallet_version GUARDED_BY(cs_wallet){FEATURE_BASE};

public:
    //! When unconfirmed transactions are next resubmitted; only the resend pass touches it after construction.
    NodeClock::time_point m_next_resend{GetDefaultNextResend()};
    //! Submit and resubmit own transactions to the node; written under cs_wallet.
    bool m_broadcast_transactions{false};
    //! Node time (seconds) at which the latest tip notification arrived.
    std::atomic<int64_t> m_best_block_time{0};
    //! The earliest key or transaction time; no block before it needs scanning.
    std::atomic<int64_t> m_birth_time{std::numeric_limits<int64_t>::max()};

    //! Which wallet transactions spend which outpoints.
    std::unordered_multimap<COutPoint, Txid, SaltedOutpointHasher> m_tx_spends GUARDED_BY(cs_wallet);

private:
    //! The flag word; written under cs_wallet, read without it.
    std::atomic<uint64_t> m_wallet_flags{0};
    //! The node interface; not owned, null for offline tools.
    interfaces::Chain* m_chain;
    //! Empty for the unnamed default wallet; never changes.
    const std::string m_name;
    //! The store; never null. Replaced only by MigrateToSQLite, while the wallet is private to a migration.
    std::unique_ptr<WalletDatabase> m_database;

    uint256 m_last_block_processed GUARDED_BY(cs_wallet);
    //! Height of m_last_block_processed; -1 = none.
    int m_last_block_processed_height GUARDED_BY(cs_wallet){-1};
    //! The chain's tip when the first loaded record was checked against the chain; none before that
    //! and after attaching. A record whose block the chain connected later was loaded as inactive.
    std::optional<CBlockLocator> m_loaded_states_tip GUARDED_BY(cs_wallet);
    //! The "rescanfrom" record as stored: read when attaching, then kept equal to the store.
    std::optional<PendingRescan> m_pending_rescan GUARDED_BY(cs_wallet);
    //! Set when a chain event's change could not be stored: later events are ignored and the best block
    //! is no longer written, so that the stored one stays before that event and a restart scans it again.
    bool m_stopped_following_chain GUARDED_BY(cs_wallet){false};
    //! Records revived along with their coinbase that the node has not taken yet: each is offered once it
    //! can enter the next block, and again at later blocks while the node's refusal is one a block can
    //! lift (SubmitRevivedTransactions). Memory only: loading submits every unconfirmed record anyway.
    std::set<Txid> m_revived_unsent GUARDED_BY(cs_wallet);

public:
    //! Height of the last block delivered for the background chainstate while a snapshot is active; -1 = none.
    int m_background_validated_height GUARDED_BY(cs_wallet){-1};

private:
    //! Active receive and change managers; owned by m_spk_managers.
    std::map<OutputType, ScriptPubKeyMan*> m_external_spk_managers GUARDED_BY(cs_wallet);
    std::map<OutputType, ScriptPubKeyMan*> m_internal_spk_managers GUARDED_BY(cs_wallet);
    //! Every key manager of the wallet, by id.
    std::map<uint256, std::unique_ptr<ScriptPubKeyMan>> m_spk_managers GUARDED_BY(cs_wallet);
    //! The output scripts descriptor managers produce, for ownership tests; only appended to.
    std::unordered_map<CScript, std::vector<ScriptPubKeyMan*>, SaltedBytesHasher> m_cached_spks GUARDED_BY(cs_wallet);

public:
    //! The main wallet lock.
    mutable RecursiveMutex cs_wallet;

    //! Encrypted master keys by id.
    std::map<unsigned int, CMasterKey> m_master_keys GUARDED_BY(cs_wallet);
    unsigned int m_master_key_max_id GUARDED_BY(cs_wallet){0};

    //! Every wallet transaction.
    std::unordered_map<Txid, CWalletTx, SaltedTxidHasher> mapWallet GUARDED_BY(cs_wallet);
    //! The transactions in insertion order.
    TxItems m_ordered_txs GUARDED_BY(cs_wallet);
    int64_t m_next_order_pos GUARDED_BY(cs_wallet){0};

    std::map<CTxDestination, CAddressBookData> m_address_book GUARDED_BY(cs_wallet);
    //! Coins excluded from spending.
    std::set<COutPoint> m_locked_coins GUARDED_BY(cs_wallet);

private:
    //! The registration for chain notifications, or null.
    std::unique_ptr<interfaces::Handler> m_chain_notifications_handler;

public:
    //! When a timed unlock ends (seconds); 0 = no timed unlock.
    int64_t m_relock_time GUARDED_BY(cs_wallet){0};
    //! Serialises timed unlock requests; taken before m_relock_mutex and cs_wallet.
    Mutex m_unlock_mutex;
    //! Taken before cs_wallet by the lock, encryption and passphrase operations and the relock task.
    RecursiveMutex m_relock_mutex;

    // Settings from the node options, written before the wallet is shared and read without a lock
    // afterwards; only the fee-setting request changes m_pay_tx_fee later, holding cs_wallet.
    CFeeRate m_pay_tx_fee{DEFAULT_PAY_TX_FEE};
    unsigned int m_confirm_target{DEFAULT_TX_CONFIRM_TARGET};
    bool m_spend_zero_conf_change{DEFAULT_SPEND_ZEROCONF_CHANGE};
    bool m_signal_rbf{DEFAULT_WALLET_RBF};
    //! False when the fallback fee is zero.
    bool m_allow_fallback_fee{true};
    CFeeRate m_min_fee{DEFAULT_TRANSACTION_MINFEE};
    CFeeRate m_fallback_fee{DEFAULT_FALLBACK_FEE};
    CFeeRate m_discard_rate{DEFAULT_DISCARD_FEE};
    CFeeRate m_consolidate_feerate{DEFAULT_CONSOLIDATE_FEERATE};
    //! Extra fee accepted for partial-spend avoidance; -1 when the option is "-1".
    CAmount m_max_aps_fee{DEFAULT_MAX_AVOIDPARTIALSPEND_FEE};
    OutputType m_default_address_type{DEFAULT_ADDRESS_TYPE};
    //! None: derived from the payment (see the change-type rules).
    std::optional<OutputType> m_default_change_type{};
    CAmount m_default_max_tx_fee{DEFAULT_TRANSACTION_MAXFEE};
    //! Look-ahead size of each key manager.
    int64_t m_keypool_size{DEFAULT_KEYPOOL_SIZE};
    //! The -walletnotify commands.
    std::vector<std::string> m_notify_commands;

    // Signals: connecting and firing need no wallet lock.
    //! The wallet is being unloaded.
    boost::signals2::signal<void()> NotifyUnload;
    //! (destination, label, is mine, purpose, change)
    boost::signals2::signal<void(const CTxDestination&, const std::string&, bool, AddressPurpose, ChangeType)> NotifyAddressBookChanged;
    //! (txid, change)
    boost::signals2::signal<void(const Txid&, ChangeType)> NotifyTransactionChanged;
    //! (title, percent) of long operations such as rescans.
    boost::signals2::signal<void(const std::string&, int)> ShowProgress;
    boost::signals2::signal<void(bool)> NotifyWatchonlyChanged;
    //! Address availability changed; key managers' own signals are forwarded to it.
    boost::signals2::signal<void()> NotifyCanGetAddressesChanged;
    //! Lock or encryption status changed.
    boost::signals2::signal<void(CWallet*)> NotifyStatusChanged;

    /** Stores the chain (may be null), name and store, and sets every other member to its initial
     *  value; reads nothing from the store (the caller loads it afterwards). */
    CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database);
    /** A receiver still connected to NotifyUnload is a fatal internal error. Members go in reverse order,
     *  so the store is closed after the key managers; the master key is wiped with its memory. */
    ~CWallet() override;
    CWallet(const CWallet&) = delete;
    CWallet& operator=(const CWallet&) = delete;

    // ---- The object ----

    /** The deleter of every shared wallet pointer: logs "Releasing wallet", flushes the store, destroys
     *  the wallet and wakes whoever waits for its release (UnloadWalletAndWait). */
    static void ReleaseWallet(CWallet* wallet);

    /**
     * Builds the wallet object over an opened store: every wallet, new, loaded, restored or migrated,
     * comes from here. Reads the store, sets up a new wallet on its first run (wallet_creation_flags
     * are used only then), applies the node's wallet options from context.args and attaches the wallet
     * to context.chain when there is one. Null with error set on failure (warnings gathered so far
     * stay); the failed wallet is released before this returns. Not registered or announced yet.
     * A first run needs a store without flags and creation flags that are not 0: a store that has no
     * key managers (and is neither blank nor without private keys) otherwise was left by a creation that
     * did not finish, and is refused with an error naming its file.
     */
    static std::shared_ptr<CWallet> Create(WalletContext& context, const std::string& name, std::unique_ptr<WalletDatabase> database,
                                           uint64_t wallet_creation_flags, bilingual_str& error, std::vector<bilingual_str>& warnings);
    /**
     * What Create does once the store is read (and a first run set up): the node's wallet options
     * (-walletnotify, -addresstype, -changetype, the fees, -txconfirmtarget, -spendzeroconfchange,
     * -walletrbf, -walletbroadcast), the "Wallet completed loading" line timed from start, the top-up,
     * the birth time and the attachment to context.chain (rescanning when rescan_required). False with
     * error set; the wallet is then detached from the chain again, and the caller releases it.
     */
    static bool ApplyOptionsAndAttach(WalletContext& context, const std::shared_ptr<CWallet>& wallet, bool rescan_required,
                                      SteadyClock::time_point start, bilingual_str& error, std::vector<bilingual_str>& warnings);
    /** Goes on with database as its store: a new wallet built in a store under another name, closed, and
     *  moved to the database file's name, where database opened it again. */
    void TakeMovedStore(std::unique_ptr<WalletDatabase> database) { m_database = std::move(database); }
    /**
     * The first-run set-up of a wallet over a new, loaded store: the latest version, the flags, the key
     * managers the flags ask for (a legacy one, the default descriptors or the signer's), and the
     * chain's tip as the last processed block, so that nothing before it is scanned. False with error
     * set when legacy keys cannot be made; throws std::runtime_error when a write or the descriptors'
     * transaction fails.
     */
    bool SetupNewWallet(uint64_t flags, bilingual_str& error, std::vector<bilingual_str>& warnings);
    /**
     * Reads every record of the store into this wallet, which must be fresh (no key managers, flag word
     * 0: a non-fatal check otherwise). A store that needs a rewrite is rewritten without its keypool
     * records. With Init and a clean load, the destinations the transactions pay to are marked paid-to.
     */
    DBErrors LoadWallet(do_init_used_flag flag);

    const std::string& GetName() const { return m_name; }
    /** "[name]", or "[default wallet]" for the unnamed wallet. */
    std::string GetDisplayName() const override;

    /** One uncategorised info line "<display name> <message>"; formats end in "\n". Rate-limited by
     *  the caller's place, as a line of the logging macros is. */
    template <typename... Params>
    void WalletLogPrintf(LogFormatAt fmt, const Params&... params) const
    {
        // One format, so that a format error is reported by the logger like any other.
        LogPrintFormatted(fmt.loc, VLog::ALL, VLog::Level::Info, /*should_ratelimit=*/true, std::string{"%s "}.append(fmt.fmt),
                          GetDisplayName(), params...);
    }

    /** The node interface; a wallet without one is a fatal internal error. */
    interfaces::Chain& chain() const;
    /** Whether the wallet follows a chain: false for a wallet made in a private context (a migration's)
     *  or by offline tools. */
    bool HaveChain() const { return m_chain != nullptr; }
    /** The store; never null. */
    WalletDatabase& GetDatabase() const override;
    /** The height of the last processed block; callers hold cs_wallet and only ask once one was
     *  processed (-1 is a fatal internal error). */
    int GetLastBlockHeight() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The hash of the last processed block; the same precondition. */
    uint256 GetLastBlockHash() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** True when any bit of flag is set; one atomic read, no lock. */
    bool IsWalletFlagSet(uint64_t flag) const override;
    /** The wallet has master keys (it is encrypted); no lock taken. */
    bool HasEncryptionKeys() const override;
    bool IsCrypted() const { return HasEncryptionKeys(); }
    bool CanSupportFeature(enum WalletFeature wf) const override;
    /** Encrypted and no master key in memory; false for every unencrypted wallet. */
    bool IsLocked() const override;
    /** Runs cb with the master key (empty while locked) under cs_wallet; its result. */
    bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const override;
    /** Records that the manager produces each script (m_cached_spks); the caller holds cs_wallet. */
    void TopUpCallback(const std::set<CScript>& spks, ScriptPubKeyMan* spkm) override;

    /** The store's flush and close. */
    void Flush();
    void Close();
    /** Lowers the birth time to time when that is earlier (read, then store: the caller holds cs_wallet
     *  or runs before the wallet is shared). */
    void UpdateBirthTimeIfEarlier(int64_t time);
    /** Stops chain notifications: disconnects, waits for the queued ones, drops the handler. Returns at
     *  once when none is registered. Never call it holding cs_wallet: it waits for the notification thread. */
    void DetachChainNotifications() LOCKS_EXCLUDED(cs_wallet);

    /** Stores the node time of the tip notification, which the resend schedule reads. */
    void updatedBlockTip() override;

    // ---- Key managers (wallet_keymanagers.cpp) ----

    /** Every non-null active receive manager, then every active change manager, each once. */
    std::set<ScriptPubKeyMan*> GetActiveScriptPubKeyMans() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Every key manager of the wallet. */
    std::set<ScriptPubKeyMan*> GetAllScriptPubKeyMans() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Appends spkm to the manager list of each script. */
    void CacheScriptsOfManager(const std::set<CScript>& spks, ScriptPubKeyMan* spkm) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Takes spkm out of every script's manager list (before it is destroyed). */
    void UncacheScriptsOfManager(const ScriptPubKeyMan* spkm) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    /** The active change (internal) or receive manager of the type, or null. */
    ScriptPubKeyMan* GetScriptPubKeyMan(OutputType type, bool internal) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    ScriptPubKeyMan* GetScriptPubKeyManById(const uint256& id) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Whether the manager is an entry of either active map. */
    bool IsActiveScriptPubKeyMan(const ScriptPubKeyMan& spkm) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Null for descriptor wallets; otherwise the change manager of type legacy when it is a legacy manager. */
    LegacyScriptPubKeyMan* GetLegacyScriptPubKeyMan() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The same entry when it is any legacy key store, also a read-only one. */
    LegacyDataSPKM* GetLegacyDataSPKM() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Gives a wallet without any key manager that is not a descriptor wallet its one legacy manager
     *  (data-only over a read-only legacy store), active on both sides for every legacy output type. */
    void SetupLegacyKeyManager() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** SetupLegacyKeyManager, then the full legacy manager or null. */
    LegacyScriptPubKeyMan* GetOrCreateLegacyScriptPubKeyMan() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** SetupLegacyKeyManager, then the legacy key store (also a read-only one) or null. */
    LegacyDataSPKM* GetOrCreateLegacyDataSPKM() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    /** The legacy manager's imports under its key-store lock; false without a legacy manager. */
    bool ImportScripts(std::set<CScript> scripts, int64_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    bool ImportPrivKeys(const std::map<CKeyID, CKey>& privkey_map, int64_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    bool ImportPubKeys(const std::vector<std::pair<CKeyID, bool>>& ordered_pubkeys, const std::map<CKeyID, CPubKey>& pubkey_map,
                       const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins, bool add_keypool,
                       int64_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** As the manager's import; then, with apply_label, a receive entry with the label for every script
     *  that has a valid destination. Nothing is labelled when the import fails; a label that cannot
     *  be stored ends the labelling with false (those before it stay). */
    bool ImportScriptPubKeys(const std::string& label, const std::set<CScript>& script_pub_keys, bool have_solving_data,
                             bool apply_label, int64_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The first descriptor manager in id order holding a descriptor with the same id, or null. */
    DescriptorScriptPubKeyMan* FindDescriptorScriptPubKeyMan(const WalletDescriptor& desc) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** None for a legacy wallet or an inactive manager; else whether it is the change manager of its
     *  descriptor's type. Throws std::runtime_error for an active manager that is not a descriptor one. */
    std::optional<bool> IsInternalScriptPubKeyMan(ScriptPubKeyMan* spkm) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The managers that announced the script, plus the legacy manager when it can provide it. Cache
     *  entries are never removed, so deactivated managers are still found. */
    std::set<ScriptPubKeyMan*> GetScriptPubKeyMansForScript(const CScript& script) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Copies of the descriptors of the descriptor managers that produce the script. */
    std::vector<WalletDescriptor> GetParentDescriptors(const CScript& script) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The public data for solving the script: from the first manager that produces it, else from the
     *  legacy manager when it can provide it; null when no manager can. */
    std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript& script) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Whether an active manager has the script in its look-ahead range. */
    bool IsInActiveKeypool(const CScript& script) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    /** Tops up every active manager (0: each one's own target), all of them even after a failure;
     *  true only when all succeeded. */
    bool TopUpKeyPool(unsigned int size = 0);
    unsigned int SumActiveKeyPoolSizes() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The legacy manager's external keys, else the look-ahead of the active receive managers. */
    unsigned int CountExternalKeypool() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The oldest keypool time over all managers; none without managers or when any answers none. */
    std::optional<int64_t> GetOldestKeyPoolTime() const;
    /** Whether an active manager of the side, for a type the wallet serves, can give addresses. */
    bool CanGetAddresses(bool internal = false) const;
    /** True when there are active managers and all of them are HD. */
    bool IsHD() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    bool AnyManagerHasCryptedKeys() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    //! Which key managers exist and which are active: taken before a database transaction that may
    //! add managers or change the active ones, to put back if it is not committed.
    struct ManagersBefore {
        std::map<OutputType, ScriptPubKeyMan*> external;
        std::map<OutputType, ScriptPubKeyMan*> internal;
        std::set<uint256> ids;
    };
    ManagersBefore TakeManagersBefore() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Puts back what TakeManagersBefore took: the managers made since go (with the scripts they
     *  announced) and the active ones are those of before. Memory only. */
    void RestoreManagers(ManagersBefore before) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    /** Owns spkm under id, replacing (and destroying) a manager stored there before, and lowers the
     *  birth time to the manager's first key time. */
    void StoreScriptPubKeyMan(const uint256& id, std::unique_ptr<ScriptPubKeyMan> spkm) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** A manager for a loaded "walletdescriptor" record (an external-signer one in external-signer
     *  wallets), stored under id. */
    DescriptorScriptPubKeyMan& LoadDescriptorScriptPubKeyMan(const uint256& id, const WalletDescriptor& desc) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Makes the stored manager active for the type and side, taking it off the other side of that
     *  type. Throws std::runtime_error in a legacy wallet and std::out_of_range for an id
     *  without a manager. */
    void LoadActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Writes the active record through batch, then activates. Throws std::runtime_error when the
     *  write fails, memory unchanged. */
    void AddActiveScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type, bool internal) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    void AddActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** When id is the active manager of the type and side: erases its record, then the entry (the
     *  manager stays). Throws std::runtime_error when the erase fails, memory unchanged. Emits the
     *  address-availability signal otherwise, also when nothing was active under id. */
    void DeactivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    //! The same through the caller's batch.
    void DeactivateScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type, bool internal)
        EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Forwards the signals of the managers active now to the wallet's. */
    void ConnectScriptPubKeyManNotifiers() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The warning naming the manager's descriptor when every script it has derived (at least one) is
     *  an output the chain refuses: its addresses could never be paid, so it must not be active. None
     *  otherwise. */
    std::optional<bilingual_str> UnpayableManagerWarning(const ScriptPubKeyMan& spkm) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Takes each active manager that UnpayableManagerWarning names off its side, with that warning;
     *  in memory only: the stored records stay as the wallet (made before the output rule, or set up
     *  from a signer) wrote them, and every load applies the rule again. */
    void DeactivateUnpayableScriptPubKeyMans(std::vector<bilingual_str>& warnings) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    // ---- Default and added descriptor managers (wallet_descriptors.cpp) ----

    /**
     * Creates and activates the default managers of a descriptor wallet in one database transaction:
     * from the external signer's descriptors in an external-signer wallet, else from a new seed. Throws
     * std::runtime_error when the signer's answer is malformed, a manager cannot be made or the
     * transaction fails; the managers it made are then gone and the earlier active ones are back.
     * warnings (when given) receives the signer descriptors left inactive.
     */
    void SetupDescriptorScriptPubKeyMans(std::vector<bilingual_str>* warnings = nullptr) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The external signer's receive and change descriptors of account 0, in one database transaction.
     *  A descriptor whose outputs the chain refuses is stored but not made active, with the warning of
     *  UnpayableManagerWarning (logged, and appended to warnings when given). */
    void SetupExternalSignerDescriptorScriptPubKeyMans(std::vector<bilingual_str>* warnings = nullptr) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** A new random seed for SetupDescriptorScriptPubKeyMans(batch, master key); not for external signers. */
    void SetupOwnDescriptorScriptPubKeyMans(WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** One receive manager per served type, then one change manager per type, all over master_key. */
    void SetupDescriptorScriptPubKeyMans(WalletBatch& batch, const CExtKey& master_key) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** One active default manager of the type and side over master_key, written through batch (encrypted
     *  in an encrypted wallet). Throws std::runtime_error when the wallet is locked or the manager
     *  cannot be encrypted or written. */
    DescriptorScriptPubKeyMan& SetupDescriptorScriptPubKeyMan(WalletBatch& batch, const CExtKey& master_key, OutputType type, bool internal)
        EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    //! What AddWalletDescriptor does with the active manager of the descriptor's output type and side.
    enum class DescriptorActivation {
        UNCHANGED,
        ACTIVE,   //!< makes it the active one (a descriptor without an output type stays inactive)
        INACTIVE, //!< takes it off that place when it holds it
    };
    /**
     * Adds the descriptor with the provider's private keys, or updates the manager that holds the same
     * descriptor; tops it up, labels its addresses (not ranged, not internal), writes it and sets its
     * activation, all in one database transaction: a kill at any moment leaves all of it stored or
     * none. Null (with a log line) in a legacy wallet, when the top-up fails or a non-ranged descriptor
     * gives no script. Throws std::runtime_error when the update is not allowed or a write or the
     * transaction fails. Whenever it does not return the manager, nothing was stored and memory is as
     * before (a new manager is gone, an updated one has its former descriptor, keys and scripts).
     */
    DescriptorScriptPubKeyMan* AddWalletDescriptor(WalletDescriptor& desc, const FlatSigningProvider& signing_provider,
                                                   const std::string& label, bool internal,
                                                   DescriptorActivation activation = DescriptorActivation::UNCHANGED)
        EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    // ---- Migrating a legacy wallet (wallet_migrate.cpp) ----

    /**
     * Copies every record of the read-only legacy store unchanged into a new SQLite store at the
     * wallet's place in the wallets directory (a wallet kept as a plain file becomes a directory) and
     * makes that the wallet's store. The new store is written and committed completely under a
     * temporary name beside its place first; only then does it replace the legacy file, in one rename
     * where it can. So any failure before that leaves the legacy file as it was and no temporary store,
     * and a kill at any moment leaves the legacy file or the complete copy under the wallet's name.
     * False with error set. Called while the wallet is private to a migration.
     */
    bool MigrateToSQLite(bilingual_str& error) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The legacy key data converted into descriptors (written to the store); none, with error set, when
     *  the wallet has no legacy data or the conversion fails (e.g. a locked wallet). */
    std::optional<MigrationData> GetDescriptorsForLegacy(bilingual_str& error) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /**
     * The last step of a migration, inside the caller's open transaction of batch: installs the
     * converted managers, erases the legacy manager and its records, sets the descriptor flag and new
     * active descriptors (when there is spendable material), and moves every transaction and
     * address-book entry to the wallet or side wallets that own it. The side wallets' records are
     * committed here, through batches of their own. An error leaves this wallet partly changed and the
     * caller's transaction to be aborted; the caller then discards all three wallets.
     */
    util::Result<void> ApplyMigrationData(WalletBatch& batch, MigrationData data) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    // ---- Encryption and locking (wallet_encryption.cpp) ----

    /**
     * Encrypts every key of an unencrypted wallet under a new master key kept only encrypted under the
     * passphrase and, for a descriptor wallet with private keys that is not blank, makes new default
     * managers from a new seed: all of it in one database transaction, so that the wallet is stored
     * either as it was or encrypted on its new seed. Ends locked. On any failure the transaction is
     * rolled back and memory is put back as it was (unencrypted, the old seed in use): false, with
     * error (when given) saying why and that nothing changed. Only when memory cannot be put back (a
     * legacy key manager) or the rollback itself fails does the wallet stop writing and report a fatal
     * error to the node, which stops (without a chain: throws std::runtime_error); false with error
     * saying so. A legacy HD wallet gets its new seed after the commit, as before.
     */
    bool EncryptWallet(const SecureString& passphrase, bilingual_str* error = nullptr);
    /** Tries each master-key record in id order; on success runs the one-time upgrades. */
    bool Unlock(const SecureString& passphrase);
    /** Unlocks with a decrypted master key of 32 bytes that every key manager accepts. */
    bool UnlockWithMasterKey(const CKeyingMaterial& master_key);
    /** Forgets the master key and the managers' unlocked secrets; false for an unencrypted wallet. */
    bool Lock();
    /** Re-encrypts the first record the old passphrase opens under the new one; ends in the lock state
     *  it found (locked, after a wrong old passphrase). False when no record opens (error untouched),
     *  or when the record cannot be re-encrypted or written: the record in memory and on disk then
     *  stays as it was, and error (when given) says why, naming the wallet and the store's reason. */
    bool ChangeWalletPassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase, bilingual_str* error = nullptr);

    /** Adds key origins to a legacy manager's metadata once, on an unlocked wallet. */
    void UpgradeKeyMetadata() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Caches the last hardened extended public keys of every descriptor manager once, on an unlocked
     *  descriptor wallet. */
    void UpgradeDescriptorCache() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    /** Invalidates the cached amounts of every wallet transaction. */
    void MarkDirty();
    /** Stores the locator of the last processed block, when there is one and the wallet still follows the
     *  chain; failures are not reported. */
    void WriteBestBlock() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Writes the best block, then copies the store to dest. The copy itself needs no cs_wallet; a caller
     *  that holds it (backupwallet does) keeps the wallet unchanged for the whole copy. */
    bool BackupWallet(const std::string& dest) const;
    /** Waits until the chain notifications queued now are delivered, when the tip moved past the last
     *  processed block. Needs the chain; never call it holding cs_wallet. */
    void BlockUntilSyncedToCurrentChain() const LOCKS_EXCLUDED(cs_wallet);

    // ---- Flags and versions ----

    /** Sets the flag word of a wallet being created: writes the "flags" record first and changes memory
     *  only after it. Unacceptable flags or a word that is not 0 are programming errors. Throws
     *  std::runtime_error "InitWalletFlags: writing wallet flags failed" when the write fails. */
    void InitWalletFlags(uint64_t flags);
    /** The loader's entry for the stored flag word: false (word untouched) when a bit at or above bit 36
     *  is set; otherwise stores the whole word, unassigned low bits included. */
    bool LoadWalletFlags(uint64_t flags);
    /** Writes the word with flags ORed into it through batch, then takes it in memory. Throws
     *  std::runtime_error "SetWalletFlagWithDB: writing wallet flags failed"; memory then keeps the
     *  word it had. */
    void SetWalletFlagWithDB(WalletBatch& batch, uint64_t flags);
    /** SetWalletFlagWithDB in a new batch. */
    void SetWalletFlag(uint64_t flags);
    /** Writes the word with flags cleared, then takes it in memory. Throws std::runtime_error
     *  "UnsetWalletFlagWithDB: writing wallet flags failed"; memory then keeps the word it had. */
    void UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flags);
    /** UnsetWalletFlagWithDB in a new batch. */
    void UnsetWalletFlag(uint64_t flags);
    /** Clears the blank flag through the key manager's batch. */
    void UnsetBlankWalletFlag(WalletBatch& batch) override;
    /** The whole flag word. */
    uint64_t GetWalletFlags() const;
    /** Without the descriptor flag the wallet is a legacy wallet. */
    bool IsLegacy() const;
    /** Only the wallet's own signing may search for short signatures: false for external signers. */
    bool CanGrindLowR() const;

    /** The wallet version. */
    int GetVersion() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The loader's entry for the stored "minversion": taken as it is, without a write or a log line. */
    void LoadMinVersion(int version) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) { m_wallet_version = version; }
    /** Raises the version (never lowers it), logging "Setting minversion to %d"; above 40000 only once
     *  its "minversion" record is written, through batch or a new one. A failed write is logged and
     *  leaves the version as it was; callers that must know watch the store's failed writes. */
    void SetMinVersion(enum WalletFeature version, WalletBatch* batch = nullptr) override;
    /** The user's upgrade to version (0: the newest). False with error set on a downgrade or on a
     *  pre-split upgrade without the pre-split keypool; the version is then unchanged. A key manager's
     *  refusal is returned with its error. */
    bool UpgradeWallet(int version, bilingual_str& error);
    /** Gives order positions to transactions loaded without one, keeping the others' relative order;
     *  rewrites the records that change and "orderposnext". LOAD_FAIL when a rewrite fails. */
    DBErrors AssignMissingOrderPositions();

    // ---- Wallet transactions ----

    /** The record of txid, or null. */
    const CWalletTx* GetWalletTx(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Blocks from the last processed block back to the transaction's block (1 = in the last one);
     *  negated for a block conflict; 0 otherwise. Needs known heights (a fatal internal error otherwise). */
    int GetTxDepthInMainChain(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Blocks until a coinbase may be spent (101 - depth, not below 0); 0 for other transactions. */
    int GetTxBlocksToMaturity(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    bool IsTxImmatureCoinBase(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** A confirmation above the height the background chainstate has validated, while a snapshot
     *  chainstate is in use. */
    bool IsTxConfirmationAssumed(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Hands out the next order position and stores the following one ("orderposnext") through batch,
     *  or a new flushing batch; a failed write is not reported. */
    int64_t AllocateOrderPos(WalletBatch* batch = nullptr) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    /** Moves the last processed block in memory only. */
    void SetLastBlockProcessedInMem(int height, const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    // ---- Following the chain (wallet_chain.cpp) ----
    // The chain calls these one at a time, in event order, on its notification thread; each takes
    // cs_wallet for its whole run. No exception leaves them: an event whose change cannot be stored (a
    // write error of SyncTransaction or of a keypool top-up) stops the wallet following the chain and is
    // reported to the node as a fatal error (see FollowChainEvent).

    /** Records tx when it concerns the wallet and adds it to the mempool conflicts of every wallet
     *  transaction (and descendant) spending one of its inputs; conflicts are kept in memory only. */
    void transactionAddedToMempool(const CTransactionRef& tx) override;
    /** Refreshes the record's mempool status; a conflict removal stores tx as inactive; tx leaves every
     *  mempool conflict set. */
    void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) override;
    /** A background-chainstate block moves only the validated-height marker; any other block moves the
     *  last processed block and, unless it predates the birth time, records its transactions as
     *  confirmed. The best block is written when the block touched the wallet and every 144 blocks. */
    void blockConnected(kernel::ChainstateRole role, const interfaces::BlockInfo& block) override;
    /** Makes the block's wallet transactions inactive (our coinbase abandoned), clears block conflicts
     *  at or above its height and stores its parent as the last processed block. */
    void blockDisconnected(const interfaces::BlockInfo& block) override;
    /** Whether an event's change could not be stored, so that the wallet no longer follows the chain. */
    bool StoppedFollowingChain() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) { return m_stopped_following_chain; }
    /** SetLastBlockProcessedInMem, then the best block written. */
    void SetLastBlockProcessed(int height, const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /**
     * Sets the chain (once; a different one is a fatal internal error), refuses a wallet of another chain
     * (unless -walletcrosschain) or one whose missing blocks are pruned or not yet downloaded beside a
     * snapshot, registers for notifications and rescans the blocks since the stored best block, and
     * those of the owed rescan, under a reservation, holding cs_wallet throughout so that no block is
     * missed. Owed blocks the node no longer holds or cannot read stay owed, with a warning each load,
     * and so does what a locked wallet could not derive the addresses for (a warning to unlock it). The
     * tip is read once and every block looked up by hash along its branch: a reorganisation meanwhile
     * comes as notifications afterwards, and the best block stored is one the wallet processed. False
     * with error set.
     */
    static bool AttachChain(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain, bool rescan_required,
                            bilingual_str& error, std::vector<bilingual_str>& warnings);

    // ---- Rescans (wallet_scan.cpp) ----

    struct ScanResult {
        enum { SUCCESS, FAILURE, USER_ABORT } status{SUCCESS};
        //! The last block scanned (or skipped by its filter); null when none.
        uint256 last_scanned_block;
        std::optional<int> last_scanned_height;
        //! The last block that could not be read or left the active chain; null when none.
        uint256 last_failed_block;
        //! The blocks that could not be read, from the first to the last: they stay owed.
        struct Unreadable {
            interfaces::BlockRef first;
            interfaces::BlockRef last;
            int count{0};
        };
        std::optional<Unreadable> unreadable;
        //! The block from which the wallet, locked, could not derive the addresses its look-ahead asks
        //! for: the history from there on stays owed until the wallet is unlocked.
        std::optional<interfaces::BlockRef> locked_from;
    };
    /**
     * Records the wallet transactions of the active-chain blocks from start_block up to max_height, or
     * up to the last processed block (later blocks come as notifications) followed by the mempool. Needs
     * a held reservation. Skips blocks whose filter cannot match the wallet's scripts when a basic filter
     * index exists (descriptor wallets). An unreadable block is FAILURE and the scan goes on; a block off
     * the active chain is FAILURE and ends it; an abort or shutdown request ends it at a block boundary
     * with USER_ABORT. With save_progress the scanned block is stored as the best block every 60 s.
     * The range joins the owed rescan ("rescanfrom") before the first block, the owed rescan moves on
     * every 60 s, and what the scan left of it stays owed when it ends (nothing, once it got through).
     * Blocks it could not read stay owed, and so does everything from the block where a locked wallet
     * could not derive what its look-ahead asks for (or from the start when it could not before). A
     * block that left the chain leaves nothing owed past it: the blocks of the new branch come as
     * notifications. Takes cs_wallet per block; throws SyncTransaction's write error.
     */
    ScanResult ScanForWalletTransactions(const uint256& start_block, int start_height, std::optional<int> max_height,
                                         const WalletRescanReserver& reserver, bool update, bool save_progress);
    /** Scans from the first block within RESCAN_TIME_MARGIN of start_time to the tip; start_time, or after
     *  a failed block that block's greatest chain time + RESCAN_TIME_MARGIN + 1. */
    int64_t RescanFromTime(int64_t start_time, const WalletRescanReserver& reserver, bool update);
    /**
     * abortrescan: asks the scan under the reservation to stop. True when a reservation is held, its
     * scan has not ended and no stop was asked yet: the scan then stops before its next block, also
     * when it has not begun yet. False, changing nothing, otherwise. Takes only a lock of its own.
     */
    bool RequestRescanAbort();
    /**
     * Scans what the wallet owes itself, as far as the node holds those blocks, once the key managers
     * whose look-ahead a locked wallet could not derive have derived it: walletpassphrase calls it after
     * unlocking. The reservation is taken before this returns, so a stop asked afterwards always meets
     * the scan. A range of at most OWED_SCAN_INLINE_BLOCKS blocks is scanned before this returns; a
     * longer one on a thread of the wallet's own, holding the reservation (getwalletinfo's "scanning").
     * abortrescan stops either; unloading and the wallet's release stop it and wait for it
     * (StopOwedScanAndReserve). Nothing when nothing is owed or another scan holds the reservation. What
     * a scan leaves stays owed; its errors are logged.
     */
    void ScanOwedHistory();
    /** Waits until the scan ScanOwedHistory runs, if any, has ended. */
    void WaitForBackgroundScan();
    /** unloadwallet: stops the scan ScanOwedHistory runs, if any, waits until it has ended (what it
     *  left stays owed), then reserves the wallet with reserver before another such scan can start.
     *  False when another command's scan holds the reservation. */
    bool StopOwedScanAndReserve(WalletRescanReserver& reserver);

    // ---- The rescan the wallet still owes itself (wallet_pending_rescan.cpp) ----

    /** Where the wallet's known-missing history begins: the first block still to scan on the active
     *  chain (the fork point when the recorded block left it), and the last height to scan when the
     *  owed scan ends below the tip. */
    struct IncompleteHistory {
        uint256 hash;
        int height;
        std::optional<int> stop_height;
    };
    /** None while the history is complete (no "rescanfrom" record). */
    std::optional<IncompleteHistory> GetIncompleteHistory() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    std::optional<PendingRescan> GetPendingRescan() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) { return m_pending_rescan; }
    /**
     * Adds the blocks from the first one within RESCAN_TIME_MARGIN of start_time to the owed rescan and
     * stores it: an import calls it before it writes scripts whose past the rescan that follows must
     * find, so that a process killed in between still knows. No block of that time: nothing changes.
     * False, the owed rescan unchanged, when the record could not be written: the caller must then
     * store nothing.
     */
    [[nodiscard]] bool AddPendingRescanFromTime(int64_t start_time) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Adds the heights of span to the owed rescan and stores it, before a scan of them begins; false,
     *  the owed rescan unchanged, when the record could not be written. */
    [[nodiscard]] bool AddPendingRescan(const ScanSpan& span) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Stores pending as the owed rescan (none: erases the record); for an import that, in the end, wrote
     *  nothing to look for. Memory takes pending also when the write fails (false, logged). */
    bool RestorePendingRescan(const std::optional<PendingRescan>& pending) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /**
     * Reads the stored owed rescan into memory, when the wallet is attached to its chain. A record that
     * cannot be decoded owes every block from the first one within RESCAN_TIME_MARGIN of the wallet's
     * birth (the whole chain when there is none), says so in warnings, and is stored again readable.
     */
    void LoadPendingRescan(std::vector<bilingual_str>& warnings) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    // ---- Ownership (receive.cpp) ----

    /** The highest level the key managers that produce the script give it; without such a manager, the
     *  legacy manager's answer; else ISMINE_NO. */
    isminetype IsMine(const CScript& script) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    isminetype IsMine(const CTxOut& txout) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The level of the script that pays to dest. */
    isminetype IsMine(const CTxDestination& dest) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The level of the wallet output named; ISMINE_NO for an unknown transaction or index. */
    isminetype IsMine(const COutPoint& outpoint) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Some output of tx is the wallet's at any level. */
    bool IsMine(const CTransaction& tx) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The value of the wallet output the input spends when its level passes the filter, else 0. Takes cs_wallet. */
    CAmount GetDebit(const CTxIn& txin, isminefilter filter) const;
    /** The input debits summed; throws std::runtime_error "GetDebit: value out of range" when a running
     *  sum leaves the money range. */
    CAmount GetDebit(const CTransaction& tx, isminefilter filter) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    // ---- Address book, used addresses, receive requests, locked coins (wallet_addressbook.cpp) ----

    /** Filter of ListAddrBookAddresses: only entries with this label; leave out change entries. */
    struct AddrBookFilter {
        std::optional<std::string> only_label;
        bool ignore_change{true};
    };
    //! (destination, label ("" for change), is change, purpose)
    using ListAddrBookFunc = std::function<void(const CTxDestination&, const std::string&, bool, const std::optional<AddressPurpose>&)>;
    //! What FindScriptUsage reports: nothing, each paying transaction once, or each paying output.
    using ScriptUsageCallback = std::variant<std::monostate, std::function<void(const CWalletTx&)>,
                                             std::function<void(const CWalletTx&, uint32_t)>>;

    /** Writes "purpose" (only when given) and "name" through batch, then sets the label (and the
     *  purpose when given) in memory and announces the entry. A failed write is logged and returns
     *  false with memory unchanged and nothing announced; a caller whose transaction holds the writes
     *  undoes the memory change itself when that transaction is not committed. Takes cs_wallet
     *  (recursive), and announces once it is released. */
    bool SetAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest, const std::string& label,
                              const std::optional<AddressPurpose>& purpose);
    /** The same with both records in one database transaction of its own: memory changes only once it
     *  is committed, so a failure (false) leaves the entry as it was in memory and in the file. */
    bool SetAddressBook(const CTxDestination& dest, const std::string& label, const std::optional<AddressPurpose>& purpose);
    /** Erases the entry's records and then the entry; own destinations are never deleted (false). A
     *  failed erase returns false and keeps the entry. */
    bool DelAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest);
    /** DelAddressBookWithDB in one database transaction, so a failure rolls back every erase. */
    bool DelAddressBook(const CTxDestination& dest);
    /** The entry of dest, or null; with allow_change false a change entry counts as missing. */
    const CAddressBookData* FindAddressBookEntry(const CTxDestination& dest, bool allow_change = false) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    void VisitAddrBookEntries(const ListAddrBookFunc& func) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The labels of the non-change entries, of the purpose when one is given. */
    std::set<std::string> ListAddrBookLabels(const std::optional<AddressPurpose>& purpose) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The destinations of the entries passing the filter (none: change left out), in book order. */
    std::vector<CTxDestination> ListAddrBookAddresses(const std::optional<AddrBookFilter>& filter) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    bool IsAddressUsed(const CTxDestination& dest) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The destination of the script is marked used (for a legacy wallet also any of its key's forms). */
    bool IsScriptDestinationUsed(const CScript& script) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The loader's entry for a "used" record. */
    void LoadAddressUsed(const CTxDestination& dest) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Whether a wallet transaction pays to one of the scripts; walks the transactions only when some
     *  script's entry is marked paid-to, and only when a callback is given. */
    bool FindScriptUsage(const std::set<CScript>& scripts, const ScriptUsageCallback& callback) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    /** Stores the request record, then (only on success) the request in memory. */
    bool SetAddressReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id, const std::string& request) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Erases the request record, then (only on success) the request in memory. */
    bool EraseAddressReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    void LoadAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Every stored request, entries in book order and ids in order. */
    std::vector<std::string> ListAddressReceiveRequests() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    /** Locks the coin; with a batch it first writes its "lockedutxo" record (even when already locked),
     *  and a failed write (false) leaves the lock as it was. */
    bool LockCoin(const COutPoint& output, WalletBatch* batch = nullptr) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Unlocks the coin; with a batch and a coin that was locked it first erases its record, and a failed
     *  erase (false) keeps the lock. */
    bool UnlockCoin(const COutPoint& output, WalletBatch* batch = nullptr) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Erases the record of every locked coin and unlocks each whose erase succeeded; false when one
     *  failed, which stays locked. */
    bool UnlockAllCoins() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    bool IsLockedCoin(const COutPoint& output) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Appends every locked coin in order. */
    void ListLockedCoins(std::vector<COutPoint>& outputs) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    // ---- Adding and updating transactions (wallet_txrecord.cpp) ----

    /** Changes a record being added (new_tx: just inserted) or filled at load; true when it changed
     *  something (AddToWallet then writes the record; at load false fails the load). */
    using UpdateWalletTxFn = std::function<bool(CWalletTx& wtx, bool new_tx)>;
    //! What a state change did to one record: UNCHANGED stops the walk there.
    enum class TxUpdate { UNCHANGED, CHANGED, CHANGED_NOTIFY };
    using TryUpdatingStateFn = std::function<TxUpdate(CWalletTx& wtx)>;

    /**
     * Inserts tx with state, or updates the stored record (a new kind of state; witness data it lacked).
     * Writes the record only when it was inserted or changed, yet always logs, raises
     * NotifyTransactionChanged and NotifyWalletTxStored and starts the -walletnotify commands. Null when
     * the record write failed; nothing is announced then, a new record leaves memory again (with its
     * order index and spends entries) and an updated one gets back its state and transaction. Takes
     * cs_wallet.
     */
    CWalletTx* AddToWallet(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx = nullptr,
                           bool flush_on_close = true, bool rescanning_old_block = false);
    /** The loader's entry for a "tx" record: fill_wtx fills the (new or existing) record; false when it refuses.
     *  With order_later, a new record goes there instead of into the order index: AddToOrderIndex files them. */
    bool LoadToWallet(const Txid& txid, const UpdateWalletTxFn& fill_wtx, std::vector<CWalletTx*>* order_later = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Files the records in the order index as one LoadToWallet each, in their order, would have. */
    void AddToOrderIndex(std::vector<CWalletTx*>& records) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /**
     * Records tx when it pays the wallet or spends from it (a stored one only when update is true): a
     * confirmed one first marks the wallet transactions it conflicts with; the key managers mark the
     * paid range used and new receive addresses get an entry. True when recorded. Throws
     * std::runtime_error when the record cannot be written.
     */
    bool AddToWalletIfInvolvingMe(const CTransactionRef& tx, const TxSyncState& state, bool update, bool rescanning_old_block) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** AddToWalletIfInvolvingMe, then the cached amounts of the spent records reset. */
    bool SyncTransaction(const CTransactionRef& tx, const TxSyncState& state, bool update = true, bool rescanning_old_block = false) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Some input spends an output the wallet owns. Takes cs_wallet. */
    bool IsFromMe(const CTransaction& tx) const;
    /** Resets the cached amounts of every wallet record an input of tx spends from. */
    void MarkInputsDirty(const CTransactionRef& tx) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Resets the cached amounts of every wallet record that spends an output of wtx: what they debit
     *  depends on it. */
    void MarkSpendersDirty(const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The time a new record is shown at: its block's time, bounded by the newest wallet entries that
     *  are at most 300 s ahead of its arrival; its received time when it is in no block. */
    unsigned int ComputeTimeSmart(const CWalletTx& wtx, bool rescanning_old_block) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Files every input of a non-coinbase record in the spends index. */
    void AddToSpends(const CWalletTx& wtx, WalletBatch* batch = nullptr) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Files one spend, unlocks the outpoint (through batch, else a new one) and syncs the spenders' metadata. */
    void AddToSpends(const COutPoint& outpoint, const Txid& txid, WalletBatch* batch = nullptr) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Some live wallet transaction (not abandoned, block- or mempool-conflicted) spends the outpoint. */
    bool IsSpent(const COutPoint& outpoint) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** A confirmed wallet transaction that spends the outpoint, or null. A payment spending the
     *  outpoint too could never confirm; one spending it beside an unconfirmed spender may replace it. */
    const CWalletTx* GetConfirmedSpender(const COutPoint& outpoint) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Some output of tx is spent by a wallet transaction. */
    bool HasWalletSpend(const CTransactionRef& tx) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Every wallet transaction spending an outpoint that the record of txid shares with another one,
     *  itself included; empty for an unknown txid. */
    std::set<Txid> GetConflicts(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** GetConflicts of the record without the record itself. */
    std::set<Txid> GetTxConflicts(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Marks the own destination of output n of txid used or not (through SetAddressUsed) when that
     *  changes it; a destination newly marked used joins dests. */
    void SetSpentKeyState(WalletBatch& batch, const Txid& txid, unsigned int n, bool used, std::set<CTxDestination>& dests) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Sets or clears the used mark in memory and in its record; the record write's result (false for
     *  the empty destination). */
    bool SetAddressUsed(WalletBatch& batch, const CTxDestination& dest, bool used) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Resets the cached amounts of every record with cached amounts that pays to one of dests. */
    void MarkDestinationsDirty(const std::set<CTxDestination>& dests) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Applies try_updating_state to the record of txid and, while it changes them, to its wallet
     *  descendants, each once, smallest txid first; changed records are written through batch when one
     *  is given. txid must be a record. */
    void RecursiveUpdateTxState(WalletBatch* batch, const Txid& txid, const TryUpdatingStateFn& try_updating_state) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The same with a new batch that does not flush when closed. */
    void RecursiveUpdateTxState(const Txid& txid, const TryUpdatingStateFn& try_updating_state) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Marks the record of txid and its descendants conflicted by the block at height, unless they are
     *  conflicted at least as deep already; nothing before a block was processed. Takes cs_wallet. */
    void MarkConflicted(const uint256& block_hash, int block_height, const Txid& txid);
    /** Marks every record that is not confirmed, and its descendants, conflicted when a confirmed wallet
     *  transaction spends one of its inputs: a record stored after its conflict was mined (or by a
     *  wallet that did not mark it then) never hears of that block again. Run once the last processed
     *  block is known. */
    void MarkConflictsWithConfirmedSpends() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    // ---- Abandoning, replacing and removing transactions (wallet_txremove.cpp) ----

    /** A known transaction of depth 0 outside the mempool, not abandoned (or abandoned only along with a
     *  coinbase, by the wallet). Takes cs_wallet. */
    bool CanAbandonTransaction(const Txid& txid) const;
    /** AbandonTransaction of the record, by the user; false for an unknown txid. Takes cs_wallet. */
    bool AbandonTransaction(const Txid& txid);
    /** Marks the record and every wallet descendant abandoned (block-conflicted ones and those beyond
     *  stay), writing and announcing each change, all in one database transaction. False, nothing
     *  changed, when the record is confirmed, block-conflicted or in the mempool, or when the writes
     *  could not be stored (memory is put back then, and announced again). with_coinbase: the wallet abandons them because
     *  the record is a coinbase whose block left the chain, and they come back with it; otherwise the
     *  user does, and records the wallet had abandoned with a coinbase become the user's too. */
    bool AbandonTransaction(CWalletTx& wtx, bool with_coinbase = false) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Records in "replaced_by_txid" that replacement replaced the record, refreshes its mempool
     *  state, writes it and announces it; false when the txid is unknown or the write failed (memory
     *  then drops the mark again, keeping only the mempool state). A record already marked replaced is
     *  a programming error. */
    bool MarkReplaced(const Txid& original, const Txid& replacement);
    /** RemoveTxs in a database transaction of its own. Takes cs_wallet. */
    util::Result<void> RemoveTxs(std::vector<Txid> txs_to_remove);
    /** Erases the records inside the batch's open database transaction; memory follows only when that
     *  transaction commits (entries, spends they filed, DELETED announcements, memos reset). An error
     *  leaves memory alone; the caller then aborts the transaction. */
    util::Result<void> RemoveTxs(WalletBatch& batch, const std::vector<Txid>& txs_to_remove) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    // ---- New addresses and change (wallet_addresses.cpp) ----

    /** A new receiving address of the type from its active receive manager, labelled in the address
     *  book (a failed label write still returns it). Refuses a type the chain does not allow before
     *  asking any manager. Takes cs_wallet. */
    util::Result<CTxDestination> GetNewDestination(OutputType type, const std::string& label);
    /** A new change address of the type, kept for good. Takes cs_wallet. */
    util::Result<CTxDestination> GetNewChangeDestination(OutputType type);
    /** The output type of a new transaction's change: the explicit type, else one chosen from the
     *  default address type, the recipients and the active change managers. */
    OutputType TransactionChangeType(const std::optional<OutputType>& change_type, const std::vector<CRecipient>& recipients) const
        EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    // ---- Signing (wallet_signing.cpp) ----

    /** Signs every input it can, in place. A descriptor wallet signs in one pass with the keys of every
     *  descriptor manager for the spent scripts, so one input may use keys of several managers; a
     *  legacy wallet asks each manager in turn. True when every input is fully signed. */
    bool SignTransaction(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                         std::map<int, bilingual_str>& input_errors, std::optional<CAmount>* total = nullptr) const
        EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The same with the spent outputs taken from the wallet's records; false, nothing signed, when an
     *  input spends an output the wallet has no record of. */
    bool SignTransaction(CMutableTransaction& tx) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /**
     * Adds what the wallet knows to the PSVT (previous transactions, spent outputs from the node's
     * coins when signing) and lets every key manager fill and, with sign, sign it. With sign and a
     * spent output found nowhere: INPUTS_MISSING, no manager asked. The first manager error is returned
     * as it is; complete is written only on success. Takes cs_wallet.
     */
    std::optional<common::PSVTError> FillPSVT(PartiallySignedTransaction& psvt, bool& complete, int sighash_type = 0, bool sign = true,
                                              bool vep32derivs = true, uint64_t* n_signed = nullptr, bool finalize = true,
                                              std::vector<bilingual_str>* warnings = nullptr) const;
    /** Signs the message with the key of the first manager (by id) that can provide dest's script;
     *  NO_PRIVATE_KEY when none can. Takes cs_wallet. */
    SigningResult SignMessage(MessageSignatureFormat format, const std::string& message, const CTxDestination& dest,
                              std::string& str_sig) const;
    /** Shows the address on the external signer of the first external-signer manager that knows it.
     *  Throws std::runtime_error when no single signer is available. Takes cs_wallet. */
    util::Result<void> DisplayAddress(const CTxDestination& dest);
    /** GetSolvingProvider, letting the provider's CanProvide fill sigdata. */
    std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript& script, SignatureData& sigdata) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The private key from the first descriptor manager holding it. Descriptor wallets only (an
     *  assertion otherwise). */
    std::optional<CKey> GetKey(const CKeyID& keyid) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The extended public keys of the active descriptors. Descriptor wallets only. */
    std::set<CExtPubKey> GetActiveHDPubKeys() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** For the legacy dump: each legacy key's creation time, else two hours before the block of its
     *  first confirmed payment, else before the block 144 below the last processed one. Needs a legacy
     *  manager (an assertion otherwise) and the chain. */
    void GetKeyBirthTimes(std::map<CKeyID, int64_t>& key_birth) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    // ---- Committing and resubmitting (wallet_commit.cpp) ----

    /**
     * Stores a transaction the wallet made with its metadata and order form, marks its parents' amounts
     * stale and, when broadcasting is on, hands it to the node. A refusal by the node is logged and set
     * as the warning (it is retried later), never an error. Inputs whose parent is no wallet record are
     * passed over when marking. Throws std::runtime_error when the record cannot be stored. Takes
     * cs_wallet throughout.
     */
    void CommitTransaction(CTransactionRef tx, std::map<std::string, std::string> map_value,
                           std::vector<std::pair<std::string, std::string>> order_form, bilingual_str* broadcast_warning = nullptr);
    /** The one way a wallet transaction reaches the node: refused (false) while broadcasting is off and
     *  for abandoned, coinbase, confirmed or block-conflicted records; on acceptance the record is in
     *  the mempool at once. */
    bool SubmitTxMemoryPoolAndRelay(CWalletTx& wtx, std::string& err_string, bool relay) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Submits the unconfirmed records in order-position order; unless force, only those received at
     *  least RESEND_MIN_AGE before the last tip update. Takes cs_wallet. */
    void ResubmitWalletTransactions(bool relay, bool force);
    /** Broadcasting is on, the node is ready to broadcast and the next resend time has come. */
    bool ShouldResend() const;
    /** Resubmits the unconfirmed transactions without relay, then replays the node's mempool to the
     *  wallet. Run once a wallet is loaded and when the wallets start. */
    void CatchUpWithMempool();
    /** Hands the revived records to the node for the mempool and relay, as a new payment is, parents
     *  first: each one that can enter the block after the last processed one (CanEnterNextBlock) and
     *  whose revived parents went; the others wait for a later block. A refusal a later block can lift
     *  (a lock not yet reached, a premature spend, missing inputs) keeps the record for the next block;
     *  any other is logged and left to the resubmission passes. A record that settled meanwhile
     *  (confirmed, conflicted, abandoned again, in the mempool) is dropped. Run after each connected
     *  block. */
    void SubmitRevivedTransactions() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Whether the block after the last processed one may hold tx as far as the wallet can tell: that
     *  block may spend the coinbases it spends (COINBASE_MATURITY blocks after theirs), and its lock
     *  time and relative locks are reached there (a coin of a transaction the wallet does not hold is
     *  left to the node; an unconfirmed parent would be in that block at the earliest). */
    bool CanEnterNextBlock(const CTransaction& tx) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

private:
    /** Sets the entry's label (and purpose when given) in memory under cs_wallet (recursive), then
     *  announces it once that lock scope ends. */
    void ApplyAddressBookEntry(const CTxDestination& dest, const std::string& label, const std::optional<AddressPurpose>& purpose);
    /** In the mempool per the chain -> in-mempool; no longer there while in-mempool -> inactive. */
    void RefreshMempoolStatus(CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Enters tx, a mempool transaction, into the mempool conflicts of every other wallet transaction
     *  spending one of its inputs, and of their wallet descendants (memory only). */
    void AddMempoolConflicts(const CTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The stored best block names another genesis block than the chain's. */
    bool IsStoredForAnotherChain(interfaces::Chain& chain) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Reports an error that leaves the wallet unable to store its changes to the node as fatal (which
     *  stops), prefixed with "Disk space is too low!" when the wallet's directory is short of space;
     *  without a chain, throws it as std::runtime_error. Call it without cs_wallet. */
    void ReportFatalStoreError(bilingual_str message) const;

    //! What an encryption changes in the wallet's own fields and managers, to put back when its
    //! transaction is not committed.
    struct EncryptionMemory {
        ManagersBefore managers;
        int version;
        uint64_t flags;
        unsigned int master_key_max_id;
    };
    EncryptionMemory TakeEncryptionMemory() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Puts memory back, with the master-key record of record_id gone and the master key forgotten. */
    void RestoreEncryptionMemory(EncryptionMemory memory, unsigned int record_id) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    //! How the transaction of an encryption ended.
    enum class EncryptionTxn {
        COMMITTED,
        ROLLED_BACK, //!< nothing of it is stored
        UNKNOWN,     //!< neither committed nor rolled back: what the store holds is unknown until it is opened again
    };
    /** The encryption's one transaction: the master-key record, every manager's keys encrypted, the
     *  minimum version and the new seed's managers (see EncryptWallet). Not committed: reason says why. */
    EncryptionTxn StoreEncryption(const CKeyingMaterial& plain_master_key, unsigned int id, const CMasterKey& record,
                                  std::string& reason) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    /**
     * Runs one chain event's change (apply) under cs_wallet; nothing once the wallet stopped following
     * the chain. An exception out of apply means its change is not (fully) stored: the wallet stops
     * following the chain, logs event (what was delivered, for the log) and reports the fatal error
     * "Wallet %s could not store %s: %s" to the node (prefixed with "Disk space is too low!" when the
     * wallet's directory is short of space), which stops. Nothing leaves it.
     */
    void FollowChainEvent(const std::function<std::string()>& event, const std::function<void()>& apply);
    // The changes of the four chain events; an exception passes to FollowChainEvent.
    void ApplyTransactionAdded(const CTransactionRef& tx) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    void ApplyTransactionRemoved(const CTransactionRef& tx, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    void ApplyBlockConnected(kernel::ChainstateRole role, const interfaces::BlockInfo& block) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    void ApplyBlockDisconnected(const interfaces::BlockInfo& block) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    using TxSpendsRange = std::pair<decltype(m_tx_spends)::iterator, decltype(m_tx_spends)::iterator>;
    /** Copies the metadata of the earliest spender in range to every equivalent spender (memory only). */
    void SyncMetaData(TxSpendsRange range) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Sets the paid-to mark of every destination an output of wtx pays to. */
    void MarkPaidDestinations(const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** MarkPaidDestinations for every record, each destination looked up once and in order. */
    void MarkAllPaidDestinations() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Abandons the record (a coinbase whose block left the chain) and every wallet transaction built
     *  on it, writing each through batch; each is marked abandoned with the coinbase unless the user
     *  had abandoned it already. */
    void AbandonWithDescendants(CWalletTx& wtx, WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Turns every wallet transaction built on wtx that was abandoned with a coinbase back to inactive,
     *  walking down through those only and writing each through batch; what the user abandoned stays. */
    void ReviveAbandonedDescendants(const CWalletTx& wtx, WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** MarkConflicted through batch. */
    void MarkConflicted(WalletBatch& batch, const uint256& block_hash, int block_height, const Txid& txid) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Marks the record conflicted by the block of each confirmed wallet transaction that spends one of
     *  its inputs (the deepest block wins), writing through batch; nothing for a confirmed record. */
    void MarkConflictedByConfirmedSpends(const CWalletTx& wtx, WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Starts every -walletnotify command for the record, each on a detached thread. */
    void StartNotifyCommands(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    /** AddWalletDescriptor's writes through batch, after the manager took the descriptor: the keys, the
     *  top-up, the labels (each entry's former value joins book_before first), the descriptor record
     *  and the activation. False on the refusals, with a log line. */
    bool AddWalletDescriptorRecords(WalletBatch& batch, DescriptorScriptPubKeyMan& manager, const FlatSigningProvider& signing_provider,
                                    const std::string& label, bool internal, DescriptorActivation activation,
                                    std::vector<std::pair<CTxDestination, std::optional<CAddressBookData>>>& book_before)
        EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    /** The owed rescan as stored and as heights of the last processed block's branch (its start at the
     *  fork point when the recorded block left it). */
    struct OwedRescan {
        std::optional<PendingRescan> record;
        std::optional<ScanSpan> span;
        //! The block at span's start on the last processed block's branch; null without that block.
        uint256 start_block;
    };
    OwedRescan CurrentOwedRescan() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Stores span as the owed rescan, erasing the record for none or for a span that begins above the
     *  last processed block (notifications bring those blocks). A span that begins where before began
     *  keeps before's stored locator; the others name the active-chain block at their start. False
     *  when the write failed (see RestorePendingRescan). */
    bool StorePendingRescan(const std::optional<ScanSpan>& span, const OwedRescan& before) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Logs that the history stays incomplete from the owed rescan's first block. */
    void LogIncompleteHistory() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The last block the locator's branch shares with the branch of the last processed block, found by
     *  hash (the first locator entry the node knows decides); none without a last processed block or
     *  when the node knows no entry. */
    std::optional<interfaces::BlockRef> FindForkWithLastProcessed(const CBlockLocator& locator) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The lowest height, not below lowest, from which the node holds the data of every block up to the
     *  last processed one (whose own data counts as held), along that block's branch. */
    int LowestHeldHeight(int lowest) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** The wallet is locked and a payment to an address it never handed out outran the look-ahead of a
     *  key manager with private keys (DescriptorScriptPubKeyMan::LookAheadOutrun), so payments to the
     *  addresses beyond go unrecognised until an unlock derives them. */
    bool LockedLookAheadOutrun() const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Owes the history from the block at height of the last processed block's branch on (joined with
     *  what is owed already), also to a scan running meanwhile; true when that changed what is owed. */
    bool OweHistoryFrom(int height) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Asks the scan ScanOwedHistory runs to stop and waits until it has ended and its thread is gone:
     *  the wallet's release. */
    void StopBackgroundScan();
    /** Asks the scan ScanOwedHistory runs, if any, to stop (with stop) and waits until it has released
     *  the reservation; the lock is held again on return. */
    void WaitOwedScanEnded(UniqueLock<Mutex>& lock, bool stop) EXCLUSIVE_LOCKS_REQUIRED(m_background_scan_mutex);
    /** The scan has ended: no stop is taken any more. Whether one was asked before. */
    bool EndRescanAborts();

    //! What was owed while a scan ran, by others than the scan: the scan keeps it owed when it stores
    //! what it leaves. Cleared when a scan starts.
    std::optional<ScanSpan> m_owed_meanwhile GUARDED_BY(cs_wallet);
    Mutex m_background_scan_mutex;
    //! The thread of the owed scan ScanOwedHistory runs in the background; joined before another
    //! starts and when the wallet is released.
    std::thread m_background_scan GUARDED_BY(m_background_scan_mutex);
    //! A scan of ScanOwedHistory holds the reservation; cleared, with the reservation released, under
    //! the same lock, so that whoever waits for it can reserve before another such scan starts.
    bool m_owed_scan_running GUARDED_BY(m_background_scan_mutex){false};
    //! Signalled when m_owed_scan_running is cleared.
    std::condition_variable m_owed_scan_ended;

    friend class WalletRescanReserver;
    //! Orders stop requests against the reservation and the end of a scan, so that a stop that is
    //! answered true is one the scan still acts on.
    Mutex m_rescan_abort_mutex;
    //! The scan under the reservation has not ended: set when the reservation is taken (and when a scan
    //! under it begins), cleared when the scan has ended and when the reservation is released.
    bool m_rescan_abortable GUARDED_BY(m_rescan_abort_mutex){false};
};

/**
 * Reserves one wallet for one rescan for as long as it lives (at most one per wallet); takes no lock.
 * The scan reads the time through now(): the clock given to setNow, else the steady clock (mockable).
 */
class WalletRescanReserver
{
public:
    using NowFn = std::function<SteadyClock::time_point()>;

    explicit WalletRescanReserver(CWallet& wallet) : m_wallet{wallet} {}
    /** Releases the reservation when this reserver took it. */
    ~WalletRescanReserver();
    WalletRescanReserver(const WalletRescanReserver&) = delete;
    WalletRescanReserver& operator=(const WalletRescanReserver&) = delete;

    /** False, changing nothing, while another reserver holds the wallet. Twice on one reserver is a
     *  programming error. */
    bool reserve(bool with_passphrase = false);
    bool isReserved() const;
    void setNow(NowFn now) { m_now = std::move(now); }
    SteadyClock::time_point now() const { return m_now ? m_now() : MockSteadyClock::now(); }

private:
    CWallet& m_wallet;
    bool m_could_reserve{false};
    NowFn m_now;
};

/**
 * A provisional hold on one address of one output type, for a change output: kept when the transaction
 * is committed, else given back to its manager, at the latest when the object goes. The caller holds
 * the wallet's cs_wallet.
 */
class ReserveDestination
{
public:
    ReserveDestination(CWallet* wallet, OutputType type) : m_wallet{wallet}, m_type{type} {}
    ~ReserveDestination();
    ReserveDestination(const ReserveDestination&) = delete;
    ReserveDestination& operator=(const ReserveDestination&) = delete;

    /** The reserved address from the active manager of the type and side; the same address again while
     *  one is held. */
    util::Result<CTxDestination> GetReservedDestination(bool internal);
    /** The address is used for good. */
    void KeepDestination();
    /** The address goes back to its manager. */
    void ReturnDestination();

private:
    CWallet* const m_wallet;
    ScriptPubKeyMan* m_spk_man{nullptr};
    const OutputType m_type;
    //! The manager's index of the held address; -1 = nothing held.
    int64_t m_index{-1};
    CTxDestination m_address;
    //! The internal flag of the keypool entry the manager filled for the hold.
    bool m_internal{false};
};

/** Whether a stored label is the label a caller gives: the same text, or, for a label stored before
 *  labels were checked to be UTF-8, the text the wallet answers for it (each byte that fits no UTF-8
 *  sequence as U+FFFD), so that what a caller reads finds the label again. */
bool LabelMatches(const std::string& stored, const std::string& given);

/** Whether the text can name a wallet: a NUL would reach the file system as the end of the name, so
 *  that the path meant is never the one used. */
bool IsValidWalletName(std::string_view name);
/** The refusal of a name that cannot name a wallet, or resolves to no usable path: the "Invalid
 *  -wallet path" message. */
bilingual_str InvalidWalletNameError(const std::string& name);

/**
 * The store path of a wallet name: the name joined to the wallets directory. Refused (the "Invalid
 * -wallet path" message) unless the path does not exist, is a directory or a link to one, or is a
 * regular file named by a bare file name.
 */
util::Result<fs::path> ResolveWalletPath(const std::string& name);
/** Opens the store of a wallet name; FAILED_BAD_PATH with the resolution's message when the name does
 *  not resolve, else the path opener's result, status and error. */
std::unique_ptr<WalletDatabase> MakeWalletDatabase(const std::string& name, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error);

/**
 * Opens, builds and registers the wallet of a name, then catches it up with the mempool and edits the
 * start-up list as load_on_start says. Refuses at once (FAILED_LOAD) while another call loads the same
 * wallet ("Wallet already loading.") or creates it ("Wallet already being created."), by this name or
 * another that leads to its path. Runtime errors come back as the error, never as exceptions.
 */
std::shared_ptr<CWallet> LoadWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start,
                                    const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error,
                                    std::vector<bilingual_str>& warnings);
/**
 * Creates the store and a new wallet of a name with options.create_flags; with a passphrase the wallet
 * is made blank, encrypted, then (unless the caller asked for a blank wallet) given its keys while
 * unlocked and locked again. The flag combinations are checked before any file is touched. The whole
 * wallet is built in a store under a temporary name (MakeNewWalletDatabase), which takes the database
 * file's name only once complete and closed; the wallet built goes on over the file opened again
 * there (verified as any stored wallet's), gets the node's options, is attached and registered. So a
 * creation that fails or is killed leaves no wallet under the name: what it made
 * is removed again (the store, and every directory this made for it), also when the load of the
 * finished store fails; what a killed one left is replaced by the next creation, with a warning.
 * Refuses at once (FAILED_LOAD) while another call creates the same wallet ("Wallet already being
 * created.") or loads it ("Wallet already loading."), by this name or another that leads to its path.
 */
std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start,
                                      const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error,
                                      std::vector<bilingual_str>& warnings);
/**
 * Copies backup_file into the wallets directory as wallet_name's wallet.dat (never over an existing
 * file) and, with load_after_restore, loads it. When that load fails, the copied file and the
 * directories made here (each only while empty) are removed again. Exceptions come back in error.
 */
std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file, const std::string& wallet_name,
                                       std::optional<bool> load_on_start, DatabaseStatus& status, bilingual_str& error,
                                       std::vector<bilingual_str>& warnings, bool load_after_restore = true);

/**
 * The wallet whose database file (or journal) a backup to destination would replace: a wallet loaded
 * in context, wherever it lies, or one that the wallets directory holds, also through directory links
 * (each directory looked into once, so links that lead round in a loop end the walk); its display
 * name ("[name]"), or none. destination is taken as a backup takes it (relative: from the working
 * directory), together with the temporary file the backup writes beside it; files compare by device
 * and inode, or by canonical path while not there yet, so links and hard links to a wallet's file count
 * as that file. No loaded wallet's file is opened.
 */
std::optional<std::string> BackupDestinationOwner(WalletContext& context, const std::string& destination);

/** The wallets a successful migration leaves loaded in the node, and the backup of the legacy file. */
struct MigrationResult {
    //! The first wallet loaded after the migration: the migrated wallet, or the first side wallet when
    //! the migrated wallet ended empty and was deleted (whose own field then stays empty).
    std::string wallet_name;
    std::shared_ptr<CWallet> wallet;
    std::shared_ptr<CWallet> watchonly_wallet;
    std::shared_ptr<CWallet> solvables_wallet;
    fs::path backup_path;
};

/**
 * Migrates the legacy wallet of a name, loaded or not: a loaded one is unloaded first (its start-up
 * entry kept); then it is opened read-only in a private context (no chain, no registry) and handed to
 * MigrateLegacyToDescriptor. Refuses a descriptor wallet, loaded or on disk, and a missing one before
 * anything changes. Exceptions of the conversion propagate.
 */
util::Result<MigrationResult> MigrateLegacyToDescriptorByName(const std::string& wallet_name, const SecureString& passphrase,
                                                              WalletContext& context);
/**
 * Migrates local_wallet, the only handle on a legacy wallet opened read-only in a private context;
 * was_loaded tells whether it was loaded in the node before. Backs the legacy file up first (the backup
 * is never removed), unlocks it with passphrase, converts its store to SQLite, moves watched and
 * solvable scripts into "_watchonly" and "_solvables" wallets, rewrites it, then loads the resulting
 * wallets into the node (an empty migrated wallet is deleted instead). A failure before the conversion
 * leaves the legacy file (reloaded when was_loaded); one after it removes every file made and restores
 * the backup under the wallet's name.
 */
util::Result<MigrationResult> MigrateLegacyToDescriptor(std::shared_ptr<CWallet> local_wallet, const SecureString& passphrase,
                                                        WalletContext& context, bool was_loaded);
/**
 * Converts the wallet's legacy key data into descriptors, creates the side wallets it needs (in a
 * private context, listed for loading at start-up) and applies the result in one database transaction
 * of the wallet. The side wallets made go into res. False with error set; a transaction that cannot
 * begin or commit leaves error as it was.
 */
bool DoMigration(CWallet& wallet, WalletContext& context, bilingual_str& error, MigrationResult& res)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/** The scheduler's resend pass: every loaded wallet that is due resubmits and draws its next time. */
void ResendDueWalletTransactions(WalletContext& context);

/** Raised after every successful AddToWallet of any wallet with the transaction and the block hash its
 *  state is stored under; a hook for an outside transaction feed, unused inside the program. */
extern boost::signals2::signal<void(const CTransactionRef&, const uint256&)> NotifyWalletTxStored;

/** The -walletnotify command for a wallet transaction: every "%s" (txid), then "%b" (block hash, or
 *  "unconfirmed"), "%h" (block height, or "-1"), then "%w" (the wallet name quoted for the shell, so
 *  no name can inject shell syntax) replaced over the whole text in that order. */
std::string FormatNotifyCommand(std::string command, const Txid& txid, const TxState& state, const std::string& wallet_name);

} // namespace wallet

#endif // TARNWICK_WALLET_WALLET_H
