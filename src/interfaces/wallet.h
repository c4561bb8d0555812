// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INTERFACES_WALLET_H
#define TARNWICK_INTERFACES_WALLET_H

#include <addresstype.h>
#include <common/signmessage.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <support/allocators/secure.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class ArgsManager;
class CKeyID;
class CPubKey;
class CScript;
enum class FeeEstimateReason;
struct PartiallySignedTransaction;
namespace common {
enum class PSVTError;
} // namespace common
namespace wallet {
class CCoinControl;
class CWallet;
struct CRecipient;
struct WalletContext;
enum isminetype : unsigned int;
using isminefilter = uint8_t;
} // namespace wallet

namespace interfaces {

using WalletOrderForm = std::vector<std::pair<std::string, std::string>>;
using WalletValueMap = std::map<std::string, std::string>;

/** A snapshot of one wallet transaction and its ownership facts. */
struct WalletTx {
    CTransactionRef tx;
    //! Per input: ownership level of the output it spends.
    std::vector<wallet::isminetype> txin_is_mine;
    //! Per output.
    std::vector<wallet::isminetype> txout_is_mine;
    std::vector<bool> txout_is_change;
    //! Per output: where it pays, or the no-destination value.
    std::vector<CTxDestination> txout_address;
    //! Per output: ownership level of txout_address; ISMINE_NO without a destination.
    std::vector<wallet::isminetype> txout_address_is_mine;
    CAmount credit{0};
    CAmount debit{0};
    CAmount change{0};
    int64_t time{0};
    WalletValueMap value_map;
    bool is_coinbase{false};

    //! Records order and compare equal by txid alone, bytes from the first.
    bool operator<(const WalletTx& other) const { return tx->GetHash() < other.tx->GetHash(); }
};

/** The state of one wallet transaction. */
struct WalletTxStatus {
    //! Confirming or conflicting block's height; 2147483647 in every other state.
    int block_height{0};
    int blocks_to_maturity{0};
    //! Negative for a conflicted transaction.
    int depth_in_main_chain{0};
    unsigned int time_received{0};
    uint32_t lock_time{0};
    bool is_trusted{false};
    bool is_abandoned{false};
    bool is_coinbase{false};
    bool is_in_main_chain{false};
    bool confirmation_assumed{false};
};

/** One wallet output; the defaults describe nothing. */
struct WalletTxOut {
    //! The null output (amount -1) by default.
    CTxOut txout;
    int64_t time{0};
    int depth_in_main_chain{-1};
    bool is_spent{false};
};

/** One address-book entry. */
struct WalletAddress {
    CTxDestination dest;
    wallet::isminetype is_mine{};
    wallet::AddressPurpose purpose;
    std::string name;

    WalletAddress(CTxDestination dest, wallet::isminetype is_mine, wallet::AddressPurpose purpose, std::string name)
        : dest(std::move(dest)), is_mine(is_mine), purpose(purpose), name(std::move(name))
    {
    }
};

/** The balances a front end shows; the watch-only amounts stay 0 without watch-only data. */
struct WalletBalanceSummary {
    CAmount balance{0};
    CAmount unconfirmed_balance{0};
    CAmount immature_balance{0};
    bool have_watch_only{false};
    CAmount watch_only_balance{0};
    CAmount unconfirmed_watch_only_balance{0};
    CAmount immature_watch_only_balance{0};
};

/**
 * One loaded wallet as code outside the wallet sees it. The object holds a shared reference to the
 * wallet, so the wallet stays usable (and is released) only after every interface to it is gone, even
 * once it has been unloaded. Every result is a complete copy that stays valid after the wallet changes
 * or goes away.
 *
 * Locking: operations documented "under cs_wallet" hold the wallet lock for their whole body; the two
 * try operations only try it and answer false at once when another thread holds it; the others take
 * no lock themselves (their callee locks what it needs). cs_wallet is recursive, so a caller may hold
 * it. Operations may be called from any thread. The callbacks given to the handle operations run on the
 * thread that emits the signal, often with cs_wallet held: they must not wait for a thread that needs
 * the wallet. A handler must be destroyed or disconnected before the wallet object goes away.
 */
class Wallet
{
public:
    //! Drops the reference to the wallet (which may release it).
    virtual ~Wallet() = default;

    //! Encrypts the wallet with the passphrase; false when it was encrypted already or failed.
    virtual bool encryptWallet(const SecureString& wallet_passphrase) = 0;

    //! Whether the wallet holds encryption keys.
    virtual bool isCrypted() = 0;

    //! Locks an encrypted wallet; false for an unencrypted one.
    virtual bool lock() = 0;

    //! Unlocks with the passphrase; false when no master key opens with it.
    virtual bool unlock(const SecureString& wallet_passphrase) = 0;

    virtual bool isLocked() = 0;

    //! Re-encrypts the master key under a new passphrase; false when the old one opens none. The
    //! wallet is locked on the way: a success restores the lock state it found, a failure leaves it locked.
    virtual bool changeWalletPassphrase(const SecureString& old_wallet_passphrase,
                                        const SecureString& new_wallet_passphrase) = 0;

    //! Asks a running rescan to stop (an atomic flag; returns at once).
    virtual void abortRescan() = 0;

    //! True unless the wallet's store format is exactly "bdb".
    virtual bool databaseFormatIsNotBdb() = 0;

    //! Format 0: a copy of the store at `filename` (`error` untouched); format 1: a dump file of the
    //! store, with the reason in `error` on failure; any other format: false and nothing written.
    virtual bool backupWallet(const std::string& filename, int format, bilingual_str& error) = 0;

    //! The wallet's name, empty for the unnamed wallet.
    virtual std::string getWalletName() = 0;

    //! A new receiving destination of the type, labelled; under cs_wallet.
    virtual util::Result<CTxDestination> getNewDestination(OutputType type, const std::string& label) = 0;

    //! The public key with that id from the solving provider of the script; false when the wallet has
    //! no provider for it or the provider lacks the key.
    virtual bool getPubKey(const CScript& script, const CKeyID& address, CPubKey& pub_key) = 0;

    //! Signs a message with the key behind the destination.
    virtual SigningResult signMessage(MessageSignatureFormat format, const std::string& message,
                                      const CTxDestination& dest, std::string& str_sig) = 0;

    //! Whether the wallet can spend what pays to the destination; under cs_wallet.
    virtual bool isSpendable(const CTxDestination& dest) = 0;

    //! Whether a legacy key manager exists and holds watch-only data.
    virtual bool haveWatchOnly() = 0;

    //! Adds or changes an address-book entry; false when it could not be stored.
    virtual bool setAddressBook(const CTxDestination& dest, const std::string& name,
                                const std::optional<wallet::AddressPurpose>& purpose) = 0;

    //! Deletes an address-book entry; false for an own destination or a failed erase.
    virtual bool delAddressBook(const CTxDestination& dest) = 0;

    /**
     * The address-book entry of the destination (change entries excluded); under cs_wallet. False,
     * outputs untouched, when there is none. Each output may be null. The purpose is the entry's, or
     * RECEIVE for an owned destination and SEND otherwise when the entry has none.
     */
    virtual bool getAddress(const CTxDestination& dest, std::string* name, wallet::isminetype* is_mine,
                            wallet::AddressPurpose* purpose) = 0;

    //! Every labelled address-book entry, in address-book order (change entries never); under cs_wallet.
    virtual std::vector<WalletAddress> getAddresses() = 0;

    //! Every stored receive request; under cs_wallet.
    virtual std::vector<std::string> getAddressReceiveRequests() = 0;

    //! Stores the request (an empty value erases it) through a batch closed before the lock goes;
    //! under cs_wallet. The result of the store or erase.
    virtual bool setAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value) = 0;

    //! Shows the address on the external signer; under cs_wallet.
    virtual util::Result<void> displayAddress(const CTxDestination& dest) = 0;

    //! Whether some given address has an address-book entry marked paid-to; under cs_wallet.
    virtual bool anyAddressPaidTo(const std::vector<std::string>& addresses) = 0;

    /**
     * When some given address is marked paid-to, calls `callback` (address, transaction record, output
     * index) for every wallet output that pays to one of them; under cs_wallet, so the callback runs
     * with it held. Returns whether a walk happened. Addresses that do not decode pay to nothing.
     */
    virtual bool findAddressUsage(const std::vector<std::string>& addresses,
                                  std::function<void(const std::string&, const WalletTx&, uint32_t)> callback) = 0;

    //! Locks the output against spending; with `write_to_db` also in the store, otherwise only until
    //! the wallet is reloaded. Under cs_wallet.
    virtual bool lockCoin(const COutPoint& output, bool write_to_db) = 0;

    //! Unlocks the output and erases its stored lock; under cs_wallet.
    virtual bool unlockCoin(const COutPoint& output) = 0;

    //! Under cs_wallet.
    virtual bool isLockedCoin(const COutPoint& output) = 0;

    //! Under cs_wallet.
    virtual void listLockedCoins(std::vector<COutPoint>& outputs) = 0;

    /**
     * Builds (and with `sign` signs) a transaction paying the recipients; under cs_wallet. A
     * `change_pos` of -1 lets the builder place the change. On success `fee` and `change_pos` receive
     * the fee and the change position (-1 without change); on failure both stay untouched.
     */
    virtual util::Result<CTransactionRef> createTransaction(const std::vector<wallet::CRecipient>& recipients,
                                                            const wallet::CCoinControl& coin_control, bool sign,
                                                            int& change_pos, CAmount& fee) = 0;

    //! Stores and broadcasts a transaction the wallet built; under cs_wallet. Throws what storing throws.
    virtual void commitTransaction(CTransactionRef tx, WalletValueMap value_map, WalletOrderForm order_form) = 0;

    virtual bool transactionCanBeAbandoned(const Txid& txid) = 0;

    //! Under cs_wallet.
    virtual bool abandonTransaction(const Txid& txid) = 0;

    virtual bool transactionCanBeBumped(const Txid& txid) = 0;

    //! Builds a fee-raising replacement of an own transaction; true exactly on success, else `errors`
    //! says why.
    virtual bool createBumpTransaction(const Txid& txid, const wallet::CCoinControl& coin_control,
                                       std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                                       CMutableTransaction& mtx) = 0;

    //! Signs the replacement in place.
    virtual bool signBumpTransaction(CMutableTransaction& mtx) = 0;

    //! Commits the signed replacement; true exactly on success, with its txid in `bumped_txid`.
    virtual bool commitBumpTransaction(const Txid& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors,
                                       Txid& bumped_txid) = 0;

    //! The wallet's transaction with that id, or null; under cs_wallet.
    virtual CTransactionRef getTx(const Txid& txid) = 0;

    //! The record of the wallet's transaction, or an empty record; under cs_wallet.
    virtual WalletTx getWalletTx(const Txid& txid) = 0;

    //! Records of every wallet transaction, ordered by txid; under cs_wallet.
    virtual std::set<WalletTx> getWalletTxs() = 0;

    /**
     * Status of the transaction, the last processed height and that block's time. Never waits: false
     * at once when another thread holds cs_wallet, and false for a txid the wallet does not hold.
     */
    virtual bool tryGetTxStatus(const Txid& txid, WalletTxStatus& tx_status, int& num_blocks, int64_t& block_time) = 0;

    //! The record with its status, order form, mempool flag and the last processed height; an empty
    //! record (outputs untouched) for a txid the wallet does not hold. Under cs_wallet.
    virtual WalletTx getWalletTxDetails(const Txid& txid, WalletTxStatus& tx_status, WalletOrderForm& order_form,
                                        bool& in_mempool, int& num_blocks) = 0;

    //! Fills (and with `sign` signs and finalizes) the PSVT; `n_signed` may be null.
    virtual std::optional<common::PSVTError> fillPSVT(int sighash_type, bool sign, bool vep32derivs, uint64_t* n_signed,
                                                      PartiallySignedTransaction& psvt, bool& complete) = 0;

    //! The balances; watch-only amounts only when the wallet has watch-only data.
    virtual WalletBalanceSummary getBalances() = 0;

    //! getBalances with the last processed block's hash. Never waits: false, outputs untouched, when
    //! another thread holds cs_wallet.
    virtual bool tryGetBalances(WalletBalanceSummary& balances, uint256& block_hash) = 0;

    //! The trusted spendable balance.
    virtual CAmount getBalance() = 0;

    //! The preselected inputs' total plus, when other inputs are allowed, every spendable, mature,
    //! unlocked output the coin control accepts; under cs_wallet.
    virtual CAmount getAvailableBalance(const wallet::CCoinControl& coin_control) = 0;

    //! Under cs_wallet.
    virtual wallet::isminetype txinIsMine(const CTxIn& txin) = 0;

    //! Under cs_wallet.
    virtual wallet::isminetype txoutIsMine(const CTxOut& txout) = 0;

    //! Under cs_wallet.
    virtual CAmount getDebit(const CTxIn& txin, wallet::isminefilter filter) = 0;

    //! Under cs_wallet.
    virtual CAmount getCredit(const CTxOut& txout, wallet::isminefilter filter) = 0;

    //! The wallet's coins grouped by destination, in the grouping's order; under cs_wallet.
    using CoinsList = std::map<CTxDestination, std::vector<std::tuple<COutPoint, WalletTxOut>>>;
    virtual CoinsList listCoins() = 0;

    //! One record per outpoint, in request order; the default record for an unknown or conflicted
    //! transaction or an index beyond its outputs. Under cs_wallet.
    virtual std::vector<WalletTxOut> getCoins(const std::vector<COutPoint>& outputs) = 0;

    //! The fee at the required rate (the greater of the node's relay minimum and the wallet's
    //! -mintxfee) for that many virtual bytes.
    virtual CAmount getRequiredFee(unsigned int tx_bytes) = 0;

    //! The fee a new transaction of that size pays; the target answered and the reason of the choice
    //! go to the outputs that are given.
    virtual CAmount getMinimumFee(unsigned int tx_bytes, const wallet::CCoinControl& coin_control, int* returned_target,
                                  FeeEstimateReason* reason) = 0;

    virtual unsigned int getConfirmTarget() = 0;

    virtual bool hdEnabled() = 0;

    //! Whether receiving addresses can be handed out.
    virtual bool canGetAddresses() = 0;

    virtual bool privateKeysDisabled() = 0;

    //! False for a legacy wallet; else whether an active receiving manager for bech32m exists.
    virtual bool hasBech32mManager() = 0;

    virtual bool hasExternalSigner() = 0;

    virtual OutputType getDefaultAddressType() = 0;

    //! Whether an active receiving key manager of that type exists; under cs_wallet.
    virtual bool hasActiveManagerForType(OutputType type) = 0;

    virtual CAmount getDefaultMaxTxFee() = 0;

    //! Unregisters the wallet and drops it from the start-up list; it lives on while interfaces hold it.
    virtual void remove() = 0;

    virtual bool isLegacy() = 0;

    using UnloadFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleUnload(UnloadFn fn) = 0;

    using ShowProgressFn = std::function<void(const std::string& title, int progress)>;
    virtual std::unique_ptr<Handler> handleShowProgress(ShowProgressFn fn) = 0;

    using StatusChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleStatusChanged(StatusChangedFn fn) = 0;

    using AddressBookChangedFn = std::function<void(const CTxDestination& address, const std::string& label, bool is_mine,
                                                    wallet::AddressPurpose purpose, wallet::ChangeType status)>;
    virtual std::unique_ptr<Handler> handleAddressBookChanged(AddressBookChangedFn fn) = 0;

    using TransactionChangedFn = std::function<void(const Txid& txid, wallet::ChangeType status)>;
    virtual std::unique_ptr<Handler> handleTransactionChanged(TransactionChangedFn fn) = 0;

    using WatchOnlyChangedFn = std::function<void(bool have_watch_only)>;
    virtual std::unique_ptr<Handler> handleWatchOnlyChanged(WatchOnlyChangedFn fn) = 0;

    using CanGetAddressesChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleCanGetAddressesChanged(CanGetAddressesChangedFn fn) = 0;

    //! The wallet object itself; the interface keeps it alive, the caller does not own it.
    virtual wallet::CWallet* wallet() = 0;
};

/** What a successful migration hands back. */
struct WalletMigrationResult {
    //! The migrated wallet; empty when the migration deleted an empty wallet.
    std::unique_ptr<Wallet> wallet;
    std::optional<std::string> watchonly_wallet_name;
    std::optional<std::string> solvables_wallet_name;
    //! The backup taken before migrating.
    fs::path backup_path;
};

/**
 * The node's handle on the wallet subsystem: the chain-client steps and the wallet operations on top.
 * Created once at start-up; the operations below may run on RPC worker threads concurrently. Create,
 * load, restore and migrate never throw for an ordinary failure: the error comes back in the result and
 * warnings are appended even then.
 */
class WalletLoader : public ChainClient
{
public:
    //! Creates a wallet and adds it to the start-up list.
    virtual util::Result<std::unique_ptr<Wallet>> createWallet(const std::string& name, const SecureString& passphrase,
                                                               uint64_t wallet_creation_flags,
                                                               std::vector<bilingual_str>& warnings) = 0;

    //! Loads an existing wallet and adds it to the start-up list.
    virtual util::Result<std::unique_ptr<Wallet>> loadWallet(const std::string& name, std::vector<bilingual_str>& warnings) = 0;

    //! The wallets directory.
    virtual std::string getWalletDir() = 0;

    //! Copies a backup into a new wallet of that name and loads it.
    virtual util::Result<std::unique_ptr<Wallet>> restoreWallet(const fs::path& backup_file, const std::string& wallet_name,
                                                                std::vector<bilingual_str>& warnings) = 0;

    //! Migrates a legacy wallet to descriptors.
    virtual util::Result<WalletMigrationResult> migrateWallet(const std::string& name, const SecureString& passphrase) = 0;

    //! Whether the wallet is encrypted, loaded or not; false for a store that cannot be opened.
    virtual bool isEncrypted(const std::string& wallet_name) = 0;

    //! The stores in the wallets directory, loaded or not: (path, format) pairs.
    virtual std::vector<std::pair<std::string, std::string>> listWalletDir() = 0;

    //! One interface per loaded wallet, in registration order.
    virtual std::vector<std::unique_ptr<Wallet>> getWallets() = 0;

    //! Calls `fn` with an interface to every wallet loaded or created from now on, until the handler
    //! goes. The call runs with the wallet registry's lock held: `fn` must not call back into it.
    using LoadWalletFn = std::function<void(std::unique_ptr<Wallet> wallet)>;
    virtual std::unique_ptr<Handler> handleLoadWallet(LoadWalletFn fn) = 0;

    //! The subsystem's context, owned by the loader.
    virtual wallet::WalletContext* context() = 0;
};

/** The interface over a wallet of the context; null for a null wallet. */
std::unique_ptr<Wallet> MakeWallet(wallet::WalletContext& context, const std::shared_ptr<wallet::CWallet>& wallet);

/** The wallet loader over the node's chain and options, which must outlive it. */
std::unique_ptr<WalletLoader> MakeWalletLoader(Chain& chain, ArgsManager& args);

} // namespace interfaces

#endif // TARNWICK_INTERFACES_WALLET_H
