// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Migrating a legacy wallet: its store copied into SQLite, and its converted key data applied.

#include <wallet/wallet.h>

#include <key_io.h>
#include <logging.h>
#include <random.h>
#include <script/solver.h>
#include <support/allocators/secure.h>
#include <util/check.h>
#include <util/durable_steps.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/sqlite.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace wallet {

namespace {

//! Record bytes while they are copied: keys and values are secrets, wiped when freed.
using MigrationBytes = std::vector<std::byte, secure_allocator<std::byte>>;
using MigrationRecords = std::vector<std::pair<MigrationBytes, MigrationBytes>>;

/** Every record of the store in cursor order; false with error set when they cannot all be read. */
bool ReadAllLegacyRecords(WalletDatabase& database, MigrationRecords& records, bilingual_str& error)
{
    std::unique_ptr<DatabaseBatch> batch{database.MakeBatch()};
    std::unique_ptr<DatabaseCursor> cursor{batch->GetNewCursor()};
    if (!cursor) {
        error = _("Error: Unable to begin reading all records in the database");
        return false;
    }
    DatabaseCursor::Status status;
    while (true) {
        DataStream key;
        DataStream value;
        status = cursor->Next(key, value);
        if (status != DatabaseCursor::Status::MORE) break;
        records.emplace_back(MigrationBytes(key.begin(), key.end()), MigrationBytes(value.begin(), value.end()));
    }
    cursor.reset();
    batch.reset();
    if (status != DatabaseCursor::Status::DONE) {
        records.clear();
        error = _("Error: Unable to read all records in the database");
        return false;
    }
    return true;
}

/** Writes every record into the store in one transaction; false when any step fails (nothing kept). */
bool WriteAllRecords(WalletDatabase& database, const MigrationRecords& records)
{
    std::unique_ptr<DatabaseBatch> batch{database.MakeBatch()};
    if (!batch->TxnBegin()) return false;
    for (const auto& [key, value] : records) {
        if (!batch->WriteKey(DataStream{key}, DataStream{value}, /*overwrite=*/true)) {
            batch->TxnAbort();
            return false;
        }
    }
    if (!batch->TxnCommit()) {
        batch->TxnAbort();
        return false;
    }
    return true;
}

/** Removes a path and what lies below it; quietly, as the caller reports the failure it cleans up after. */
void RemoveQuietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) LogWarning("Could not remove %s: %s", fs::PathToString(path), ec.message());
}

/** A name no earlier run uses, so that nothing of anyone else's is ever overwritten or removed. */
std::string UniqueSuffix()
{
    FastRandomContext rng;
    return strprintf(".migrating-%016x", rng.rand64());
}

/**
 * Puts the committed store file new_file (in new_dir, a directory beside place when the wallet was a
 * plain file) at its final place, replacing the legacy file. Each step is one rename, synced, so that
 * the wallet's name always holds either the legacy file or the complete new store. False, the legacy
 * file untouched, when the first rename fails.
 */
bool MoveStoreIntoPlace(const fs::path& legacy_file, const fs::path& place, bool plain_file, const fs::path& new_dir,
                        const fs::path& new_file)
{
    const fs::path final_file{SqliteWalletFile(place)};
    if (plain_file) {
        // A file cannot be renamed over a directory: swap the two, then the legacy file is the stray one.
        int err{ExchangePaths(new_dir, place)};
        if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
            const fs::path aside{fs::PathFromString(fs::PathToString(new_dir) + ".legacy")};
            if (!RenameOver(place, aside)) return false;
            if (!RenameOver(new_dir, place)) {
                RenameOver(aside, place);
                return false;
            }
            err = RenameOver(aside, new_dir) ? 0 : EIO;
        }
        if (err != 0) return false;
        util::NoteDurableStep(util::DurableStep::RENAME, final_file);
        SyncDirectory(place.parent_path());
        util::NoteDurableStep(util::DurableStep::DIRECTORY_SYNC, place.parent_path());
        RemoveQuietly(new_dir);
        util::NoteDurableStep(util::DurableStep::UNLINK, legacy_file);
        return true;
    }
    std::error_code ec;
    const bool same_file{fs::exists(final_file, ec) && fs::equivalent(legacy_file, final_file, ec)};
    if (same_file) {
        if (!RenameOver(new_file, final_file)) return false;
    } else if (MoveNoReplace(new_file, final_file) != 0) {
        return false;
    }
    util::NoteDurableStep(util::DurableStep::RENAME, final_file);
    SyncDirectory(place);
    util::NoteDurableStep(util::DurableStep::DIRECTORY_SYNC, place);
    if (!same_file) {
        RemoveQuietly(legacy_file);
        SyncDirectory(legacy_file.parent_path());
        util::NoteDurableStep(util::DurableStep::UNLINK, legacy_file);
    }
    return true;
}

} // namespace

bool CWallet::MigrateToSQLite(bilingual_str& error)
{
    AssertLockHeld(cs_wallet);
    WalletLogPrintf("Migrating wallet storage database from BerkeleyDB to SQLite.\n");
    if (m_database->Format() == "sqlite") {
        error = _("Error: This wallet already uses SQLite");
        return false;
    }

    MigrationRecords records;
    if (!ReadAllLegacyRecords(*m_database, records, error)) return false;

    const fs::path legacy_file{fs::absolute(fs::PathFromString(m_database->Filename()))};
    fs::path place{fsbridge::AbsPathJoin(GetWalletDir(), fs::PathFromString(m_name)).lexically_normal()};
    if (place.filename().empty()) place = place.parent_path();
    std::error_code ec;
    const bool plain_file{fs::is_regular_file(place, ec) && fs::equivalent(place, legacy_file, ec)};

    // The new store is complete and committed before anything happens to the legacy file.
    const fs::path new_dir{plain_file ? fs::PathFromString(fs::PathToString(place) + UniqueSuffix()) : place};
    const fs::path new_file{plain_file ? SqliteWalletFile(new_dir)
                                       : fs::PathFromString(fs::PathToString(SqliteWalletFile(place)) + UniqueSuffix())};
    const bilingual_str write_error{_("Error: Unable to write the wallet's records to its new SQLite database")};
    bool written{false};
    try {
        fs::create_directories(new_dir);
        DatabaseOptions options;
        options.require_create = true;
        options.require_format = DatabaseFormat::SQLITE;
        SQLiteDatabase new_db{new_dir, new_file, options};
        written = WriteAllRecords(new_db, records);
    } catch (const std::exception& e) {
        WalletLogPrintf("Creating the SQLite database for migration failed: %s\n", e.what());
    }
    records.clear();
    if (!written) {
        if (plain_file) {
            RemoveQuietly(new_dir);
        } else {
            RemoveQuietly(new_file);
            RemoveQuietly(fs::PathFromString(fs::PathToString(new_file) + "-journal"));
        }
        error = write_error;
        return false;
    }
    util::NoteDurableStep(util::DurableStep::SYNCED_BATCH, new_file);

    // The legacy store is only memory by now; it goes before its file does.
    m_database->Close();
    if (!MoveStoreIntoPlace(legacy_file, place, plain_file, new_dir, new_file)) {
        RemoveQuietly(plain_file ? new_dir : new_file);
        error = write_error;
        return false;
    }

    DatabaseOptions options;
    options.require_existing = true;
    options.require_format = DatabaseFormat::SQLITE;
    DatabaseStatus status;
    bilingual_str open_error;
    std::unique_ptr<WalletDatabase> sqlite_db{MakeWalletDatabase(place, options, status, open_error)};
    if (!sqlite_db) {
        error = FormatBilingual(_("Error: Unable to open the wallet's new SQLite database: %s"), open_error);
        return false;
    }
    m_database = std::move(sqlite_db);
    return true;
}

std::optional<MigrationData> CWallet::GetDescriptorsForLegacy(bilingual_str& error) const
{
    AssertLockHeld(cs_wallet);
    LegacyDataSPKM* legacy_spkm{GetLegacyDataSPKM()};
    if (legacy_spkm == nullptr) {
        error = Untranslated(FormatInternalBugMessage("Error: Legacy wallet data missing", __FILE__, __LINE__, __func__));
        return std::nullopt;
    }
    std::optional<MigrationData> data{legacy_spkm->MigrateToDescriptor()};
    if (!data) {
        error = _("Error: Unable to produce descriptors for this legacy wallet. Make sure to provide the wallet's passphrase if it is encrypted.");
        return std::nullopt;
    }
    return data;
}

namespace {

/** A side wallet of a migration with the batch whose transaction holds what is copied into it, and the
 *  failed writes of its store from the transaction's beginning. */
struct SideWalletBatch {
    CWallet* wallet;
    std::unique_ptr<WalletBatch> batch;
    std::unique_ptr<WriteFailureWatch> watch;
};

/** Copies an address-book entry into a side wallet, in memory and through its batch. Write outcomes
 *  are not checked here: the side wallet's watch decides before its commit. */
void CopyAddressBookEntry(CWallet& wallet, WalletBatch& batch, const CTxDestination& dest, const CAddressBookData& entry)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    wallet.m_address_book[dest] = entry;
    const std::string address{EncodeAddress(dest)};
    if (entry.purpose) batch.WritePurpose(address, PurposeToString(*entry.purpose));
    if (entry.label) batch.WriteName(address, *entry.label);
    for (const auto& [id, request] : entry.receive_requests) batch.WriteAddressReceiveRequest(dest, id, request);
    if (entry.used) batch.WriteAddressUsed(dest, true);
}

} // namespace

util::Result<void> CWallet::ApplyMigrationData(WalletBatch& local_wallet_batch, MigrationData data)
{
    AssertLockHeld(cs_wallet);
    LegacyDataSPKM* legacy_spkm{GetLegacyDataSPKM()};
    if (legacy_spkm == nullptr) {
        return util::Error{Untranslated(FormatInternalBugMessage("Error: Legacy wallet data missing", __FILE__, __LINE__, __func__))};
    }

    const bool has_spendable_material{!data.spendable_managers.empty() || data.hd_master_key.key.IsValid()};
    std::set<CTxDestination> unmigrated_destinations;
    for (const CScript& script : legacy_spkm->CollectUnownedWatchScripts()) {
        CTxDestination dest;
        if (ExtractDestination(script, dest)) unmigrated_destinations.insert(dest);
    }

    for (std::unique_ptr<DescriptorScriptPubKeyMan>& manager : data.spendable_managers) {
        const uint256 id{manager->GetID()};
        if (m_spk_managers.contains(id)) {
            return util::Error{_("Error: Duplicate descriptors created during migration. Your wallet may be corrupted.")};
        }
        StoreScriptPubKeyMan(id, std::move(manager));
    }

    if (!legacy_spkm->DeleteRecordsWithDB(local_wallet_batch)) {
        return util::Error{_("Error: cannot remove legacy wallet records")};
    }
    UncacheScriptsOfManager(legacy_spkm);
    m_spk_managers.erase(legacy_spkm->GetID());
    legacy_spkm = nullptr;
    m_external_spk_managers.clear();
    m_internal_spk_managers.clear();

    SetWalletFlagWithDB(local_wallet_batch, WALLET_FLAG_DESCRIPTORS);
    if (has_spendable_material && !IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        if (data.hd_master_key.key.IsValid()) {
            SetupDescriptorScriptPubKeyMans(local_wallet_batch, data.hd_master_key);
        } else {
            SetupOwnDescriptorScriptPubKeyMans(local_wallet_batch);
        }
    }

    CBlockLocator best_block;
    if (!local_wallet_batch.ReadBestBlock(best_block)) {
        return util::Error{_("Error: Unable to read wallet's best block locator record")};
    }
    // The scripts the side wallets take share the history this wallet still owes itself. When that
    // record cannot be read, nothing says what is owed: the whole chain is (an empty locator).
    PendingRescan owed;
    const RecordRead owed_read{local_wallet_batch.ReadPendingRescan(owed)};
    if (owed_read == RecordRead::UNDECODABLE) owed = PendingRescan{};

    std::vector<SideWalletBatch> side_wallets;
    const auto begin_side{[&](CWallet& wallet) -> util::Result<void> {
        auto watch{std::make_unique<WriteFailureWatch>(wallet.GetDatabase())};
        auto batch{std::make_unique<WalletBatch>(wallet.GetDatabase())};
        if (!batch->TxnBegin()) {
            return util::Error{FormatBilingual(_("Error: database transaction cannot be executed for wallet %s"), wallet.GetName())};
        }
        side_wallets.push_back({&wallet, std::move(batch), std::move(watch)});
        return {};
    }};
    if (data.watchonly_wallet) {
        CWallet& watchonly{*data.watchonly_wallet};
        if (auto begun{begin_side(watchonly)}; !begun) return begun;
        WalletBatch& batch{*side_wallets.back().batch};
        LOCK(watchonly.cs_wallet);
        watchonly.m_next_order_pos = m_next_order_pos;
        batch.WriteOrderPosNext(watchonly.m_next_order_pos);
        if (!batch.WriteBestBlock(best_block)) {
            return util::Error{_("Error: Unable to write watchonly wallet best block locator record")};
        }
        if (owed_read != RecordRead::ABSENT && !batch.WritePendingRescan(owed)) {
            return util::Error{_("Error: Unable to write watchonly wallet record of the history it still has to scan")};
        }
    }
    if (data.solvables_wallet) {
        if (auto begun{begin_side(*data.solvables_wallet)}; !begun) return begun;
        if (!side_wallets.back().batch->WriteBestBlock(best_block)) {
            return util::Error{_("Error: Unable to write solvable wallet best block locator record")};
        }
        if (owed_read != RecordRead::ABSENT && !side_wallets.back().batch->WritePendingRescan(owed)) {
            return util::Error{_("Error: Unable to write solvable wallet record of the history it still has to scan")};
        }
    }

    // Every transaction lands in the wallets that own it; one that none owns stops the migration.
    std::vector<Txid> txids_to_delete;
    for (const auto& [pos, wtx] : m_ordered_txs) {
        const CTransaction& tx{*wtx->m_tx};
        const Txid& txid{wtx->GetHash()};
        const bool is_mine{IsMine(tx) || IsFromMe(tx)};
        if (data.watchonly_wallet) {
            CWallet& watchonly{*data.watchonly_wallet};
            LOCK(watchonly.cs_wallet);
            if (watchonly.IsMine(tx) || watchonly.IsFromMe(tx)) {
                const CWalletTx& source{*wtx};
                const bool copied{watchonly.LoadToWallet(txid, [&source](CWalletTx& ins_wtx, bool new_tx) {
                    if (!new_tx) return false;
                    ins_wtx.CopyFrom(source);
                    return true;
                })};
                if (!copied) {
                    return util::Error{FormatBilingual(_("Error: Could not add watchonly tx %s to watchonly wallet"), txid.GetHex())};
                }
                side_wallets.front().batch->WriteTx(watchonly.mapWallet.at(txid));
                if (!is_mine) txids_to_delete.push_back(txid);
                continue;
            }
        }
        if (!is_mine) {
            return util::Error{FormatBilingual(_("Error: Transaction %s in wallet cannot be identified to belong to migrated wallets"),
                                               txid.GetHex())};
        }
    }
    if (!txids_to_delete.empty()) {
        if (auto removed{RemoveTxs(local_wallet_batch, txids_to_delete)}; !removed) {
            return util::Error{_("Error: Could not delete watchonly transactions. ") + util::ErrorString(removed)};
        }
    }

    // Address-book entries: own ones stay; received ones follow their destination to a side wallet.
    std::vector<CTxDestination> dests_to_delete;
    for (const auto& [dest, entry] : m_address_book) {
        const bool require_transfer{entry.purpose == AddressPurpose::RECEIVE && IsMine(dest) == ISMINE_NO};
        bool copied{false};
        for (SideWalletBatch& side : side_wallets) {
            CWallet& wallet{*side.wallet};
            LOCK(wallet.cs_wallet);
            if (require_transfer && wallet.IsMine(dest) == ISMINE_NO) continue;
            CopyAddressBookEntry(wallet, *side.batch, dest, entry);
            copied = true;
            if (require_transfer) {
                dests_to_delete.push_back(dest);
                break;
            }
        }
        if (require_transfer && !copied) {
            if (!unmigrated_destinations.contains(dest)) {
                return util::Error{_("Error: Address book data in wallet cannot be identified to belong to migrated wallets")};
            }
            dests_to_delete.push_back(dest);
        }
    }

    for (SideWalletBatch& side : side_wallets) {
        // A commit would keep what the store took and silently lose a record it refused.
        if (side.watch->Failed()) {
            return util::Error{FormatBilingual(_("Error: Unable to write data to disk for wallet %s"), side.wallet->GetName()) +
                               Untranslated(": " + side.watch->FailureText(side.wallet->GetDisplayName()))};
        }
        if (!side.batch->TxnCommit()) {
            return util::Error{FormatBilingual(_("Error: Unable to write data to disk for wallet %s"), side.wallet->GetName())};
        }
    }

    for (const CTxDestination& dest : dests_to_delete) {
        if (!DelAddressBookWithDB(local_wallet_batch, dest)) {
            return util::Error{_("Error: Unable to remove watchonly address book data")};
        }
    }

    if (!has_spendable_material) {
        // Entries that only carry the paid-to mark of loading are no records: nothing of them is lost.
        const bool records_left{std::any_of(m_address_book.begin(), m_address_book.end(), [](const auto& entry) {
            const CAddressBookData& data{entry.second};
            return data.label || data.purpose || data.used || !data.receive_requests.empty();
        })};
        if (records_left) return util::Error{_("Error: Not all address book records were migrated")};
        // The removed transactions leave memory only when the caller's transaction commits.
        if (mapWallet.size() > txids_to_delete.size()) return util::Error{_("Error: Not all transaction records were migrated")};
    }
    return {};
}

} // namespace wallet
