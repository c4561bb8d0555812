// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The per-wallet interface handed to code outside the wallet, and the plain records it returns.

#include <interfaces/wallet.h>

#include <addresstype.h>
#include <common/handler.h>
#include <common/messages.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <key_io.h>
#include <policy/fee_detail.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <random.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <uint256.h>
#include <util/check.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/context.h>
#include <wallet/dump.h>
#include <wallet/feebumper.h>
#include <wallet/fees.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using interfaces::FoundBlock;
using interfaces::WalletAddress;
using interfaces::WalletBalanceSummary;
using interfaces::WalletOrderForm;
using interfaces::WalletTx;
using interfaces::WalletTxOut;
using interfaces::WalletTxStatus;
using interfaces::WalletValueMap;

namespace wallet {

namespace {

//! The block height a status reports for a transaction that is neither confirmed nor block-conflicted.
constexpr int WALLET_TX_STATUS_NO_HEIGHT{std::numeric_limits<int>::max()};

/** The purpose an address-book entry reports: its own, else by ownership. */
AddressPurpose WalletRecordPurpose(const std::optional<AddressPurpose>& purpose, isminetype is_mine)
{
    // A stored purpose wins even when ownership would suggest another one. Without it, any level
    // other than ISMINE_NO counts as receiving, watch-only included.
    if (purpose) return *purpose;
    return is_mine != ISMINE_NO ? AddressPurpose::RECEIVE : AddressPurpose::SEND;
}

// Builds a self-contained record of a wallet transaction that can be used after the lock is
// released. The input vector follows the order of vin and the four output vectors follow the order
// of vout, so one index reads them all.
WalletTx MakeWalletTx(CWallet& wallet, const CWalletTx& wtx)
{
    // Callers in this file already hold cs_wallet when they get here, so this relies on the mutex
    // being recursive.
    LOCK(wallet.cs_wallet);
    WalletTx result;
    result.tx = wtx.m_tx;
    result.txin_is_mine.reserve(wtx.m_tx->vin.size());
    for (const CTxIn& txin : wtx.m_tx->vin) result.txin_is_mine.emplace_back(InputIsMine(wallet, txin));
    result.txout_is_mine.reserve(wtx.m_tx->vout.size());
    result.txout_address.reserve(wtx.m_tx->vout.size());
    result.txout_address_is_mine.reserve(wtx.m_tx->vout.size());
    for (const CTxOut& txout : wtx.m_tx->vout) {
        result.txout_is_mine.emplace_back(wallet.IsMine(txout));
        result.txout_is_change.push_back(OutputIsChange(wallet, txout));
        // The address is written straight into the slot just added, so the output vectors keep
        // equal lengths even when a script has no address. For such an output the address
        // ownership is ISMINE_NO, while txout_is_mine may still say that the output itself belongs
        // to the wallet.
        CTxDestination& dest{result.txout_address.emplace_back(CNoDestination{})};
        result.txout_address_is_mine.emplace_back(ExtractDestination(txout.scriptPubKey, dest) ? wallet.IsMine(dest) : ISMINE_NO);
    }
    // The credit and debit use ISMINE_ALL and therefore include watch-only amounts; a caller that
    // wants spendable amounts alone has to filter by the ownership vectors.
    result.credit = CachedTxGetCredit(wallet, wtx, ISMINE_ALL);
    result.debit = CachedTxGetDebit(wallet, wtx, ISMINE_ALL);
    result.change = CachedTxGetChange(wallet, wtx);
    result.time = wtx.GetTxTime();
    result.value_map = wtx.mapValue;
    result.is_coinbase = wtx.m_tx->IsCoinBase();
    return result;
}

// Gathers the part of a transaction's state that changes as blocks arrive, which MakeWalletTx
// leaves out. The caller holds the lock across the whole function so that height, depth and trust
// describe the same moment.
WalletTxStatus MakeWalletTxStatus(const CWallet& wallet, const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    WalletTxStatus result;
    if (const auto* confirmed{wtx.state<TxStateConfirmed>()}) {
        result.block_height = confirmed->confirmed_block_height;
    } else if (const auto* conflicted{wtx.state<TxStateBlockConflicted>()}) {
        // This is the height of the block that conflicts with the transaction, not of one that
        // contains it. A reader must look at is_in_main_chain before treating block_height as a
        // confirmation.
        result.block_height = conflicted->conflicting_block_height;
    } else {
        // The largest int compares above any real height, so transactions without a block sort
        // after those that have one.
        result.block_height = WALLET_TX_STATUS_NO_HEIGHT;
    }
    result.blocks_to_maturity = wallet.GetTxBlocksToMaturity(wtx);
    result.depth_in_main_chain = wallet.GetTxDepthInMainChain(wtx);
    result.time_received = wtx.m_time_received;
    result.lock_time = wtx.m_tx->nLockTime;
    result.is_trusted = CachedTxIsTrusted(wallet, wtx);
    result.is_abandoned = wtx.isAbandoned();
    result.is_coinbase = wtx.m_tx->IsCoinBase();
    result.is_in_main_chain = wtx.isConfirmed();
    result.confirmation_assumed = wallet.IsTxConfirmationAssumed(wtx);
    return result;
}

// Time and depth are taken from the coin as it was listed; the spent state is looked up now.
WalletTxOut MakeWalletTxOut(const CWallet& wallet, const COutput& output) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    WalletTxOut result;
    result.txout = output.txout;
    result.time = output.time;
    result.depth_in_main_chain = output.depth;
    result.is_spent = wallet.IsSpent(output.outpoint);
    return result;
}

// The index n must be within the transaction's outputs, as vout[n] is not range-checked. getCoins
// tests it before calling.
WalletTxOut MakeWalletTxOut(const CWallet& wallet, const CWalletTx& wtx, uint32_t n, int depth) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    WalletTxOut result;
    result.txout = wtx.m_tx->vout[n];
    result.time = wtx.GetTxTime();
    result.depth_in_main_chain = depth;
    result.is_spent = wallet.IsSpent(COutPoint{wtx.GetHash(), n});
    return result;
}

/** The output scripts of the addresses, duplicates collapsed; an address that does not decode pays
 *  nowhere and is left out. */
std::set<CScript> WalletAddressScripts(const std::vector<std::string>& addresses)
{
    std::set<CScript> scripts;
    for (const std::string& address : addresses) {
        const CTxDestination dest{DecodeAddress(address)};
        if (IsValidDestination(dest)) scripts.insert(ScriptForDestination(dest));
    }
    return scripts;
}

// Adapts one CWallet to the interface used outside the wallet. Calls go to the wallet object or to
// the free functions for spending, receiving, fees and fee bumping, and results come back as plain
// records instead of references to wallet data. Methods take cs_wallet here when the wallet call
// needs it held or when several reads must agree with each other; the others leave locking to the
// function they call. The two tryGet methods give up at once when the lock is busy.
class WalletImpl : public interfaces::Wallet
{
public:
    // The context is borrowed and must outlive this object; the wallet pointer is copied, which
    // adds an owner.
    WalletImpl(WalletContext& context, const std::shared_ptr<CWallet>& wallet) : m_context{context}, m_wallet{wallet} {}

    bool encryptWallet(const SecureString& wallet_passphrase) override { return m_wallet->EncryptWallet(wallet_passphrase); }
    bool isCrypted() override { return m_wallet->IsCrypted(); }
    bool lock() override { return m_wallet->Lock(); }
    bool unlock(const SecureString& wallet_passphrase) override { return m_wallet->Unlock(wallet_passphrase); }
    bool isLocked() override { return m_wallet->IsLocked(); }
    bool changeWalletPassphrase(const SecureString& old_wallet_passphrase, const SecureString& new_wallet_passphrase) override
    {
        return m_wallet->ChangeWalletPassphrase(old_wallet_passphrase, new_wallet_passphrase);
    }
    // Raises a flag and returns without waiting, so a rescan may still be running when this call
    // ends.
    void abortRescan() override { m_wallet->m_abort_rescan = true; }
    bool databaseFormatIsNotBdb() override { return m_wallet->GetDatabase().Format() != "bdb"; }
    // Format 0 makes a copy through the wallet's own backup and format 1 writes a dump. Any other
    // number returns false and leaves error as it was, so a false result does not promise a
    // message.
    bool backupWallet(const std::string& filename, int format, bilingual_str& error) override
    {
        // Tested before either format writes, since the chosen path may be the database of a
        // different wallet. That is why the context is needed here and not just this wallet.
        if (const std::optional<std::string> owner{BackupDestinationOwner(m_context, filename)}) {
            error = Untranslated(strprintf("%s is the database file of the wallet %s, which a backup must not replace.", filename, *owner));
            return false;
        }
        if (format == 0) return m_wallet->BackupWallet(filename);
        if (format == 1) return WriteWalletDump(m_wallet->GetDatabase(), error, filename);
        return false;
    }
    std::string getWalletName() override { return m_wallet->GetName(); }
    util::Result<CTxDestination> getNewDestination(OutputType type, const std::string& label) override
    {
        LOCK(m_wallet->cs_wallet);
        return m_wallet->GetNewDestination(type, label);
    }
    // Returns false both when the wallet has no provider for the script and when the provider does
    // not know the key; pub_key is meaningful only on true.
    bool getPubKey(const CScript& script, const CKeyID& address, CPubKey& pub_key) override
    {
        // The solving provider is only handed out under the wallet lock.
        std::unique_ptr<SigningProvider> provider{WITH_LOCK(m_wallet->cs_wallet, return m_wallet->GetSolvingProvider(script))};
        // The lock has been released by now. The lookup can still go on because the provider is
        // owned by this function.
        return provider && provider->GetPubKey(address, pub_key);
    }
    SigningResult signMessage(MessageSignatureFormat format, const std::string& message, const CTxDestination& dest,
                              std::string& str_sig) override
    {
        return m_wallet->SignMessage(format, message, dest, str_sig);
    }
    bool isSpendable(const CTxDestination& dest) override
    {
        LOCK(m_wallet->cs_wallet);
        // Ownership is a set of bits, so the spendable bit is tested by itself; an address that is
        // merely watched gives false.
        return (m_wallet->IsMine(dest) & ISMINE_SPENDABLE) != 0;
    }
    bool haveWatchOnly() override
    {
        // The key manager is only handed out under the wallet lock.
        LOCK(m_wallet->cs_wallet);
        // The pointer is null when the wallet has no legacy manager, and the answer is then false.
        // The lock stays held until the manager has been asked.
        const LegacyScriptPubKeyMan* spk_man{m_wallet->GetLegacyScriptPubKeyMan()};
        return spk_man && spk_man->HaveWatchOnly();
    }
    bool setAddressBook(const CTxDestination& dest, const std::string& name, const std::optional<AddressPurpose>& purpose) override
    {
        return m_wallet->SetAddressBook(dest, name, purpose);
    }
    bool delAddressBook(const CTxDestination& dest) override { return m_wallet->DelAddressBook(dest); }
    // Each output pointer may be null when the caller does not want that value. On false none of
    // them has been written.
    bool getAddress(const CTxDestination& dest, std::string* name, isminetype* is_mine, AddressPurpose* purpose) override
    {
        LOCK(m_wallet->cs_wallet);
        const CAddressBookData* entry{m_wallet->FindAddressBookEntry(dest, /*allow_change=*/false)};
        if (!entry) return false;
        // An entry without a label is reported with an empty one, so the caller cannot tell the
        // two apart.
        if (name) *name = entry->label.value_or("");
        // Ownership is worked out when the purpose is wanted too, because an entry without a
        // stored purpose takes it from there.
        if (is_mine || purpose) {
            const isminetype level{m_wallet->IsMine(dest)};
            if (is_mine) *is_mine = level;
            if (purpose) *purpose = WalletRecordPurpose(entry->purpose, level);
        }
        return true;
    }
    std::vector<WalletAddress> getAddresses() override
    {
        LOCK(m_wallet->cs_wallet);
        struct Entry {
            CTxDestination dest;
            std::string label;
            std::optional<AddressPurpose> purpose;
        };
        // The visit only collects copies, and ownership is checked after it has finished, so
        // IsMine is not called from inside the visitor. The lock covers both passes, which keeps
        // the collected entries current.
        std::vector<Entry> entries;
        m_wallet->VisitAddrBookEntries([&](const CTxDestination& dest, const std::string& label, bool is_change,
                                           const std::optional<AddressPurpose>& purpose) {
            if (!is_change) entries.push_back({dest, label, purpose});
        });
        std::vector<WalletAddress> result;
        result.reserve(entries.size());
        for (Entry& entry : entries) {
            const isminetype level{m_wallet->IsMine(entry.dest)};
            // Ownership had to be read first, as dest is moved away here. Purpose and label are
            // separate members, so the order in which the arguments are evaluated does not matter.
            result.emplace_back(std::move(entry.dest), level, WalletRecordPurpose(entry.purpose, level), std::move(entry.label));
        }
        return result;
    }
    std::vector<std::string> getAddressReceiveRequests() override
    {
        LOCK(m_wallet->cs_wallet);
        return m_wallet->ListAddressReceiveRequests();
    }
    bool setAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value) override
    {
        LOCK(m_wallet->cs_wallet);
        WalletBatch batch{m_wallet->GetDatabase()};
        // An empty value is the request to erase, so an empty receive request cannot be stored
        // through this method.
        return value.empty() ? m_wallet->EraseAddressReceiveRequest(batch, dest, id)
                             : m_wallet->SetAddressReceiveRequest(batch, dest, id, value);
    }
    util::Result<void> displayAddress(const CTxDestination& dest) override
    {
        LOCK(m_wallet->cs_wallet);
        return m_wallet->DisplayAddress(dest);
    }
    bool anyAddressPaidTo(const std::vector<std::string>& addresses) override
    {
        LOCK(m_wallet->cs_wallet);
        // The monostate takes the place of the per-output callback that findAddressUsage passes:
        // here just the yes or no matters. Addresses that do not decode are dropped first, so a
        // list made up of them searches for no scripts at all.
        return m_wallet->FindScriptUsage(WalletAddressScripts(addresses), std::monostate{});
    }
    // The callback runs while cs_wallet is held, so it must not wait for another thread that needs
    // this wallet. It receives the address as text, a fresh record of the whole transaction and
    // the index of the output concerned.
    bool findAddressUsage(const std::vector<std::string>& addresses,
                          std::function<void(const std::string&, const WalletTx&, uint32_t)> callback) override
    {
        LOCK(m_wallet->cs_wallet);
        CWallet& wallet{*m_wallet};
        const std::function<void(const CWalletTx&, uint32_t)> per_output{[&](const CWalletTx& wtx, uint32_t n) {
            CTxDestination dest;
            // Only outputs paying a decoded address are reported, so a destination is always found.
            if (!ExtractDestination(wtx.m_tx->vout.at(n).scriptPubKey, dest)) return;
            callback(EncodeAddress(dest), MakeWalletTx(wallet, wtx), n);
        }};
        return m_wallet->FindScriptUsage(WalletAddressScripts(addresses), per_output);
    }
    bool lockCoin(const COutPoint& output, bool write_to_db) override
    {
        LOCK(m_wallet->cs_wallet);
        // With no batch to write through, the lock on the coin is not recorded in the database.
        if (!write_to_db) return m_wallet->LockCoin(output, nullptr);
        WalletBatch batch{m_wallet->GetDatabase()};
        return m_wallet->LockCoin(output, &batch);
    }
    // The caller does not say whether the lock was stored, so a batch is passed every time;
    // otherwise a stored lock could outlive the unlocking.
    bool unlockCoin(const COutPoint& output) override
    {
        LOCK(m_wallet->cs_wallet);
        WalletBatch batch{m_wallet->GetDatabase()};
        return m_wallet->UnlockCoin(output, &batch);
    }
    bool isLockedCoin(const COutPoint& output) override
    {
        LOCK(m_wallet->cs_wallet);
        return m_wallet->IsLockedCoin(output);
    }
    void listLockedCoins(std::vector<COutPoint>& outputs) override
    {
        LOCK(m_wallet->cs_wallet);
        m_wallet->ListLockedCoins(outputs);
    }
    // change_pos works in both directions. On entry it is -1 to leave the position open, or the
    // index wanted for the change; on success it holds the index used, or -1 when there is no
    // change output. On failure neither change_pos nor fee is modified, and the error text is
    // passed on.
    util::Result<CTransactionRef> createTransaction(const std::vector<CRecipient>& recipients, const CCoinControl& coin_control,
                                                    bool sign, int& change_pos, CAmount& fee) override
    {
        LOCK(m_wallet->cs_wallet);
        const std::optional<unsigned int> requested_pos{change_pos == -1 ? std::nullopt : std::optional<unsigned int>(change_pos)};
        util::Result<CreatedTransactionResult> res{CreateTransaction(*m_wallet, recipients, requested_pos, coin_control, sign)};
        if (!res) return util::Error{util::ErrorString(res)};
        fee = res->fee;
        // A caller that passed -1 and reads back 1 knows that the second output is the change.
        change_pos = res->change_pos ? static_cast<int>(*res->change_pos) : -1;
        return res->tx;
    }
    void commitTransaction(CTransactionRef tx, WalletValueMap value_map, WalletOrderForm order_form) override
    {
        LOCK(m_wallet->cs_wallet);
        m_wallet->CommitTransaction(std::move(tx), std::move(value_map), std::move(order_form));
    }
    bool transactionCanBeAbandoned(const Txid& txid) override { return m_wallet->CanAbandonTransaction(txid); }
    bool abandonTransaction(const Txid& txid) override
    {
        LOCK(m_wallet->cs_wallet);
        return m_wallet->AbandonTransaction(txid);
    }
    bool transactionCanBeBumped(const Txid& txid) override { return feebumper::CanBump(*m_wallet, txid.ToUint256()); }
    // Demands that all inputs belong to the wallet and, by passing no outputs, keeps the payments
    // of the old transaction. The status is reduced to a bool, so the cause of a failure is found
    // in errors.
    bool createBumpTransaction(const Txid& txid, const CCoinControl& coin_control, std::vector<bilingual_str>& errors,
                               CAmount& old_fee, CAmount& new_fee, CMutableTransaction& mtx) override
    {
        return feebumper::CreateBumpTransaction(*m_wallet, txid.ToUint256(), coin_control, errors, old_fee, new_fee, mtx,
                                                /*require_mine=*/true, /*outputs=*/{}) == feebumper::BumpStatus::OK;
    }
    bool signBumpTransaction(CMutableTransaction& mtx) override { return feebumper::SignBumpTransaction(*m_wallet, mtx); }
    // True does not mean that errors is empty: a replacement that was stored but could not be
    // broadcast, or whose original could not be marked, still has status OK and leaves its message
    // there.
    bool commitBumpTransaction(const Txid& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors,
                               Txid& bumped_txid) override
    {
        // Starting from the caller's value means that bumped_txid comes back unchanged if the
        // commit stops before it sets an id.
        uint256 bumped{bumped_txid.ToUint256()};
        const feebumper::BumpStatus status{feebumper::CommitBumpTransaction(*m_wallet, txid.ToUint256(), std::move(mtx), errors, bumped)};
        bumped_txid = Txid::FromUint256(bumped);
        return status == feebumper::BumpStatus::OK;
    }
    CTransactionRef getTx(const Txid& txid) override
    {
        LOCK(m_wallet->cs_wallet);
        const CWalletTx* wtx{m_wallet->GetWalletTx(txid)};
        // The returned reference shares ownership of the transaction, so it remains usable after
        // the lock is released. An unknown id gives null.
        return wtx ? wtx->m_tx : nullptr;
    }
    WalletTx getWalletTx(const Txid& txid) override
    {
        LOCK(m_wallet->cs_wallet);
        const CWalletTx* wtx{m_wallet->GetWalletTx(txid)};
        // An unknown id gives a default-constructed record instead of an error, so callers need to
        // check that tx is set.
        return wtx ? MakeWalletTx(*m_wallet, *wtx) : WalletTx{};
    }
    std::set<WalletTx> getWalletTxs() override
    {
        LOCK(m_wallet->cs_wallet);
        std::set<WalletTx> result;
        // One hold of the lock spans the entire walk, so mapWallet cannot change under the loop. A
        // full record is built for each transaction, which keeps other threads waiting longer as
        // the wallet grows.
        for (const auto& entry : m_wallet->mapWallet) result.emplace(MakeWalletTx(*m_wallet, entry.second));
        return result;
    }
    // Meant for callers that must not block. False covers both a busy lock and an unknown
    // transaction, and in both cases the outputs are untouched.
    bool tryGetTxStatus(const Txid& txid, WalletTxStatus& tx_status, int& num_blocks, int64_t& block_time) override
    {
        TRY_LOCK(m_wallet->cs_wallet, locked_wallet);
        if (!locked_wallet) return false;
        const CWalletTx* wtx{m_wallet->GetWalletTx(txid)};
        if (!wtx) return false;
        num_blocks = m_wallet->GetLastBlockHeight();
        block_time = -1;
        // The time read is that of the wallet's last processed block, not of the block holding the
        // transaction. The lookup is inside the check because it has to succeed: the chain must
        // know that block, and a failure throws before tx_status is written.
        CHECK_NONFATAL(m_wallet->chain().findBlock(m_wallet->GetLastBlockHash(), FoundBlock().time(block_time)));
        tx_status = MakeWalletTxStatus(*m_wallet, *wtx);
        return true;
    }
    // Waits for the lock, unlike tryGetTxStatus, and reads everything in one hold so that the
    // record, its status and the block count belong together. For an unknown id it returns a
    // default record and leaves the four outputs as they were.
    WalletTx getWalletTxDetails(const Txid& txid, WalletTxStatus& tx_status, WalletOrderForm& order_form, bool& in_mempool,
                                int& num_blocks) override
    {
        LOCK(m_wallet->cs_wallet);
        const CWalletTx* wtx{m_wallet->GetWalletTx(txid)};
        if (!wtx) return {};
        num_blocks = m_wallet->GetLastBlockHeight();
        in_mempool = wtx->InMempool();
        order_form = wtx->vOrderForm;
        tx_status = MakeWalletTxStatus(*m_wallet, *wtx);
        return MakeWalletTx(*m_wallet, *wtx);
    }
    std::optional<common::PSVTError> fillPSVT(int sighash_type, bool sign, bool vep32derivs, uint64_t* n_signed,
                                              PartiallySignedTransaction& psvt, bool& complete) override
    {
        // The arguments are in a different order from this method's own. Since int and bool
        // convert to each other silently, mixing up sighash_type, sign and vep32derivs would still
        // compile.
        return m_wallet->FillPSVT(psvt, complete, sighash_type, sign, vep32derivs, n_signed, /*finalize=*/true);
    }
    // The amounts and the watch-only test are two separate steps with no common lock here.
    // tryGetBalances holds the lock around both.
    WalletBalanceSummary getBalances() override
    {
        const WalletBalances balances{GetBalance(*m_wallet, /*min_depth=*/0, /*avoid_reuse=*/true)};
        WalletBalanceSummary result;
        result.balance = balances.mine_trusted;
        result.unconfirmed_balance = balances.mine_pending;
        result.immature_balance = balances.mine_immature;
        result.have_watch_only = haveWatchOnly();
        // Without watch-only scripts these three fields keep their defaults, and have_watch_only
        // tells the reader not to use them.
        if (result.have_watch_only) {
            result.watch_only_balance = balances.watch_trusted;
            result.unconfirmed_watch_only_balance = balances.watch_pending;
            result.immature_watch_only_balance = balances.watch_immature;
        }
        return result;
    }
    // The block hash and the amounts are read in one hold of the lock, so the balances are those
    // as of that block. getBalances takes the same lock again further down, which a recursive
    // mutex permits.
    bool tryGetBalances(WalletBalanceSummary& balances, uint256& block_hash) override
    {
        TRY_LOCK(m_wallet->cs_wallet, locked_wallet);
        if (!locked_wallet) return false;
        block_hash = m_wallet->GetLastBlockHash();
        balances = getBalances();
        return true;
    }
    // This is the trusted part alone; pending and immature amounts are found in getBalances.
    CAmount getBalance() override { return GetBalance(*m_wallet, /*min_depth=*/0, /*avoid_reuse=*/true).mine_trusted; }
    // Adds up what a transaction with this coin control could draw on: the coins selected by hand,
    // plus the wallet's other available coins when automatic inputs are allowed. With nothing
    // selected and m_add_inputs off, the result is zero.
    CAmount getAvailableBalance(const CCoinControl& coin_control) override
    {
        LOCK(m_wallet->cs_wallet);
        CAmount total{0};
        if (coin_control.HasSelected()) {
            FastRandomContext rng;
            const SelectionParams params{rng};
            const util::Result<PreselectedCoins> preselected{CollectPreselectedInputs(*m_wallet, coin_control, params)};
            // Selected inputs that cannot be collected add nothing, and the error is not reported;
            // the method can still return the total of the automatic coins.
            if (preselected) total += preselected->total_amount;
        }
        if (coin_control.m_add_inputs) {
            CoinListFilter filter;
            // The amount bounds admit any coin worth at least 1, so that the listing yields a
            // total and not just enough for some payment. The flags below then leave out coins
            // that could not be spent now: unspendable, immature or locked ones.
            filter.min_amount = 1;
            filter.max_amount = MAX_MONEY;
            filter.min_sum_amount = MAX_MONEY;
            filter.max_count = 0;
            filter.only_spendable = true;
            filter.include_immature_coinbase = false;
            filter.skip_locked = true;
            total += ListAvailableCoins(*m_wallet, &coin_control, /*feerate=*/std::nullopt, filter).GetTotalAmount();
        }
        return total;
    }
    isminetype txinIsMine(const CTxIn& txin) override
    {
        LOCK(m_wallet->cs_wallet);
        return InputIsMine(*m_wallet, txin);
    }
    isminetype txoutIsMine(const CTxOut& txout) override
    {
        LOCK(m_wallet->cs_wallet);
        return m_wallet->IsMine(txout);
    }
    CAmount getDebit(const CTxIn& txin, isminefilter filter) override
    {
        LOCK(m_wallet->cs_wallet);
        return m_wallet->GetDebit(txin, filter);
    }
    CAmount getCredit(const CTxOut& txout, isminefilter filter) override
    {
        LOCK(m_wallet->cs_wallet);
        return OutputGetCredit(*m_wallet, txout, filter);
    }
    CoinsList listCoins() override
    {
        LOCK(m_wallet->cs_wallet);
        CoinsList result;
        // Coins are grouped by destination, and each keeps its outpoint next to its record so that
        // the caller can select it later.
        for (const auto& [dest, coins] : ListCoins(*m_wallet)) {
            auto& group{result[dest]};
            for (const COutput& coin : coins) group.emplace_back(coin.outpoint, MakeWalletTxOut(*m_wallet, coin));
        }
        return result;
    }
    // The result matches the request position by position, duplicates included. Asking for three
    // outpoints of which the second is unknown returns three records, the second one
    // default-constructed.
    std::vector<WalletTxOut> getCoins(const std::vector<COutPoint>& outputs) override
    {
        LOCK(m_wallet->cs_wallet);
        std::vector<WalletTxOut> result;
        result.reserve(outputs.size());
        for (const COutPoint& output : outputs) {
            // The record is added before any lookup, so each continue below leaves a placeholder
            // behind. Skipping the element instead would shift all later answers by one.
            WalletTxOut& record{result.emplace_back()};
            const CWalletTx* wtx{m_wallet->GetWalletTx(output.hash)};
            if (!wtx) continue;
            const int depth{m_wallet->GetTxDepthInMainChain(*wtx)};
            // An index beyond the outputs reads nothing: the record stays the one describing nothing.
            if (depth < 0 || output.n >= wtx->m_tx->vout.size()) continue;
            record = MakeWalletTxOut(*m_wallet, *wtx, output.n, depth);
        }
        return result;
    }
    // The fee rules need no wallet lock, so none is taken here or in getMinimumFee.
    CAmount getRequiredFee(unsigned int tx_bytes) override { return GetRequiredFee(*m_wallet, tx_bytes); }
    CAmount getMinimumFee(unsigned int tx_bytes, const CCoinControl& coin_control, int* returned_target,
                          FeeEstimateReason* reason) override
    {
        // A local detail object lets both output pointers be null.
        FeeEstimateDetail fee_calc;
        const CAmount fee{GetMinimumFee(*m_wallet, tx_bytes, coin_control, &fee_calc)};
        // The target is filled in by the estimator alone. When the rate comes from the coin
        // control or from the wallet's fixed fee, this is the default value of the field, so it
        // should be read together with the reason.
        if (returned_target) *returned_target = fee_calc.usedTarget;
        if (reason) *reason = fee_calc.reason;
        return fee;
    }
    unsigned int getConfirmTarget() override { return m_wallet->m_confirm_target; }
    bool hdEnabled() override
    {
        // Whether a manager is HD is only asked under the wallet lock.
        LOCK(m_wallet->cs_wallet);
        return m_wallet->IsHD();
    }
    bool canGetAddresses() override { return m_wallet->CanGetAddresses(/*internal=*/false); }
    bool privateKeysDisabled() override { return m_wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS); }
    bool hasBech32mManager() override
    {
        // A legacy wallet is answered without looking for a manager or taking the lock.
        if (m_wallet->IsLegacy()) return false;
        // The active managers are only read under the wallet lock.
        LOCK(m_wallet->cs_wallet);
        return m_wallet->GetScriptPubKeyMan(OutputType::BECH32M, /*internal=*/false) != nullptr;
    }
    bool hasExternalSigner() override { return m_wallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER); }
    OutputType getDefaultAddressType() override { return m_wallet->m_default_address_type; }
    bool hasActiveManagerForType(OutputType type) override
    {
        LOCK(m_wallet->cs_wallet);
        // Asks about the receiving side; a manager that is active just for change does not count.
        return m_wallet->GetScriptPubKeyMan(type, /*internal=*/false) != nullptr;
    }
    CAmount getDefaultMaxTxFee() override { return m_wallet->m_default_max_tx_fee; }
    void remove() override { RemoveWallet(m_context, m_wallet, /*load_on_start=*/false); }
    bool isLegacy() override { return m_wallet->IsLegacy(); }
    // The handle methods from here on connect a callback to one of the wallet's signals and give
    // the caller ownership of the connection, wrapped in a Handler.
    std::unique_ptr<interfaces::Handler> handleUnload(UnloadFn fn) override
    {
        return common::MakeSignalHandler(m_wallet->NotifyUnload.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleShowProgress(ShowProgressFn fn) override
    {
        return common::MakeSignalHandler(m_wallet->ShowProgress.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleStatusChanged(StatusChangedFn fn) override
    {
        // The signal passes the wallet, which the interface's callback does not accept, so the
        // lambda drops it. fn is captured by value because the connection lasts longer than this
        // call; a reference would dangle.
        return common::MakeSignalHandler(m_wallet->NotifyStatusChanged.connect([fn](CWallet*) { fn(); }));
    }
    std::unique_ptr<interfaces::Handler> handleAddressBookChanged(AddressBookChangedFn fn) override
    {
        return common::MakeSignalHandler(m_wallet->NotifyAddressBookChanged.connect(
            [fn](const CTxDestination& address, const std::string& label, bool is_mine, AddressPurpose purpose, ChangeType status) {
                fn(address, label, is_mine, purpose, status);
            }));
    }
    std::unique_ptr<interfaces::Handler> handleTransactionChanged(TransactionChangedFn fn) override
    {
        return common::MakeSignalHandler(m_wallet->NotifyTransactionChanged.connect(
            [fn](const Txid& txid, ChangeType status) { fn(txid, status); }));
    }
    std::unique_ptr<interfaces::Handler> handleWatchOnlyChanged(WatchOnlyChangedFn fn) override
    {
        return common::MakeSignalHandler(m_wallet->NotifyWatchonlyChanged.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleCanGetAddressesChanged(CanGetAddressesChangedFn fn) override
    {
        return common::MakeSignalHandler(m_wallet->NotifyCanGetAddressesChanged.connect(fn));
    }
    // A borrowed pointer: it stays valid as long as this object or another owner holds the wallet,
    // and the caller must not delete it.
    CWallet* wallet() override { return m_wallet.get(); }

private:
    // Needed by the operations that reach beyond this one wallet, namely checking a backup path
    // and removing the wallet.
    WalletContext& m_context;
    // Shared ownership keeps the CWallet alive for as long as this interface exists, even if its
    // other owners let go.
    std::shared_ptr<CWallet> m_wallet;
};

} // namespace

} // namespace wallet

namespace interfaces {

// The way for outside code to get a WalletImpl, whose type is visible in this file alone. A null
// wallet gives a null interface, so the methods above can use m_wallet without testing it.
std::unique_ptr<Wallet> MakeWallet(wallet::WalletContext& context, const std::shared_ptr<wallet::CWallet>& wallet)
{
    return wallet ? std::make_unique<wallet::WalletImpl>(context, wallet) : nullptr;
}

} // namespace interfaces
