// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/walletdb.h>

#include <key_io.h>
#include <logging.h>
#include <script/descriptor.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/durable_steps.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/crypter.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace wallet {

namespace {

/** How a wallet path opens, decided from what lies there and the options. */
enum class PathVerdict {
    REFUSED,     //!< status and error are set
    SQLITE,      //!< an SQLite wallet is there
    BERKELEY_RO, //!< a legacy file is there, asked for read-only
    BY_FORMAT,   //!< nothing recognised is there: the required format decides
};

/** Sets a refusal: the message (with the path's text for "%s") and the status. */
PathVerdict Refuse(const char* message, const fs::path& path, DatabaseStatus refusal, DatabaseStatus& status, bilingual_str& error)
{
    // The message constants double as format strings, so each must hold exactly one "%s", which
    // takes the path.
    error = Untranslated(strprintf(message, fs::PathToString(path)));
    status = refusal;
    // The verdict is fixed, so ExaminePath can set both outputs and leave in one return statement;
    // OpenByFormat drops it and returns null itself.
    return PathVerdict::REFUSED;
}

constexpr const char* MSG_NOT_FOUND{"Failed to load database path '%s'. Path does not exist."};
constexpr const char* MSG_AMBIGUOUS{"Failed to load database path '%s'. Data is in ambiguous format."};
constexpr const char* MSG_EXISTS{"Failed to create database path '%s'. Database already exists."};
constexpr const char* MSG_NOT_REQUIRED{"Failed to load database path '%s'. Data is not in required format."};
constexpr const char* MSG_NO_BERKELEY{"Failed to open database path '%s'. Build does not support Berkeley DB database format."};
constexpr const char* MSG_UNRECOGNIZED{"Failed to load database path '%s'. Data is not in recognized format."};
constexpr const char* MSG_UNFINISHED{"Failed to load database path '%s'. The creation of this wallet did not finish, so there is "
                                     "no wallet to load: create it again, which replaces what the unfinished creation left."};

// Looks at the path first, then at what kind of database lies there, and only then weighs the
// options. Status and error are written only together with REFUSED; the other verdicts leave both
// to the function that opens the database.
PathVerdict ExaminePath(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error)
{
    // The path itself: a final symbolic link counts as something that exists, wherever it points.
    bool exists{false};
    // A missing path is no exception here: it comes back as the type not_found. Only a lookup that
    // really fails, for instance in a parent directory that may not be searched, reaches the
    // handler.
    try {
        exists = fs::symlink_status(path).type() != fs::file_type::not_found;
    } catch (const std::filesystem::filesystem_error& e) {
        error = Untranslated(strprintf("Failed to access database path '%s': %s", fs::PathToString(path),
                                       FilesystemErrorMessage(e)));
        status = DatabaseStatus::FAILED_BAD_PATH;
        return PathVerdict::REFUSED;
    }

    if (!exists) {
        // With nothing at the path, only a caller that insists on an existing wallet is refused;
        // for the others this is a place where one can be created.
        if (options.require_existing) return Refuse(MSG_NOT_FOUND, path, DatabaseStatus::FAILED_NOT_FOUND, status, error);
        return PathVerdict::BY_FORMAT;
    }

    // Both files are probed before either counts, because finding the two together is refused
    // instead of one of them being preferred.
    const bool legacy{IsBDBFile(LegacyWalletFile(path))};
    const bool sqlite{IsSQLiteFile(SqliteWalletFile(path))};
    const std::optional<DatabaseFormat>& wanted{options.require_format};
    if (legacy && sqlite) return Refuse(MSG_AMBIGUOUS, path, DatabaseStatus::FAILED_BAD_FORMAT, status, error);
    if (legacy || sqlite) {
        // An existing database is refused for creation before its format is looked at.
        if (options.require_create) return Refuse(MSG_EXISTS, path, DatabaseStatus::FAILED_ALREADY_EXISTS, status, error);
    }
    if (sqlite) {
        // No required format accepts the SQLite wallet that was found. A request for BERKELEY_RO
        // at the same path fails with FAILED_BAD_FORMAT.
        if (!wanted || *wanted == DatabaseFormat::SQLITE) return PathVerdict::SQLITE;
        return Refuse(MSG_NOT_REQUIRED, path, DatabaseStatus::FAILED_BAD_FORMAT, status, error);
    }
    if (legacy) {
        // An empty optional never equals a value, so this comparison needs no check first, unlike
        // the dereference in the next condition.
        if (wanted == DatabaseFormat::BERKELEY_RO) return PathVerdict::BERKELEY_RO;
        // A legacy file is read only when BERKELEY_RO is asked for by name. With no required
        // format it is refused as unsupported, not as the wrong format.
        if (!wanted || *wanted == DatabaseFormat::BERKELEY) {
            return Refuse(MSG_NO_BERKELEY, path, DatabaseStatus::FAILED_BAD_FORMAT, status, error);
        }
        return Refuse(MSG_NOT_REQUIRED, path, DatabaseStatus::FAILED_BAD_FORMAT, status, error);
    }
    // From here on the path exists but holds neither kind of database, as an empty directory does.
    if (options.require_existing) {
        // The wallet never existed: a start-up skips it as it skips a missing one.
        std::error_code ec;
        // A lookup that fails yields a status of unknown type, which fs::exists takes as absent,
        // so the plain "not recognized" refusal follows. Only the status FAILED_NOT_FOUND marks
        // the unfinished creation as a wallet that never was.
        if (fs::exists(fs::symlink_status(CreatingWalletFile(path), ec))) {
            return Refuse(MSG_UNFINISHED, path, DatabaseStatus::FAILED_NOT_FOUND, status, error);
        }
        return Refuse(MSG_UNRECOGNIZED, path, DatabaseStatus::FAILED_BAD_FORMAT, status, error);
    }
    // The existing path is no obstacle to creation, even under require_create: that option refuses
    // only a recognised database.
    return PathVerdict::BY_FORMAT;
}

/** Opening by the required format where nothing recognised is there yet (or the legacy reader is asked for). */
std::unique_ptr<WalletDatabase> OpenByFormat(const fs::path& path, const DatabaseOptions& options,
                                             DatabaseStatus& status, bilingual_str& error)
{
    // This default decides the format of a new wallet when the options name none.
    const DatabaseFormat format{options.require_format.value_or(DatabaseFormat::SQLITE)};
    switch (format) {
    case DatabaseFormat::SQLITE:
        return MakeSQLiteDatabase(path, options, status, error);
    case DatabaseFormat::BERKELEY_RO:
        return MakeBerkeleyRODatabase(path, options, status, error);
    // Both leave the switch for the refusal, so asking for either at an unused path ends with a
    // null result and FAILED_BAD_FORMAT.
    case DatabaseFormat::BERKELEY:
    case DatabaseFormat::BERKELEY_SWAP:
        break;
    }
    Refuse(MSG_NO_BERKELEY, path, DatabaseStatus::FAILED_BAD_FORMAT, status, error);
    return nullptr;
}

/** Removes a store file and its journal; false (logged) when one stays. */
bool RemoveStoreFile(const fs::path& file)
{
    bool removed{true};
    // The journal's name is the whole file name with the suffix added: "store" has
    // "store-journal". Both are tried even if the first cannot be removed.
    for (const fs::path& f : {file, fs::PathFromString(fs::PathToString(file) + "-journal")}) {
        std::error_code ec;
        // Removing a file that is not there sets no error, so a missing store or journal counts as
        // removed.
        fs::remove(f, ec);
        if (ec) {
            LogWarning("Could not remove %s: %s", fs::PathToString(f), ec.message());
            removed = false;
        }
    }
    return removed;
}

} // namespace

// Opens what ExaminePath found, or falls back to the required format where it found nothing. A
// null result comes with the status and error that the refusal or the opener set.
std::unique_ptr<WalletDatabase> MakeWalletDatabase(const fs::path& path, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error)
{
    switch (ExaminePath(path, options, status, error)) {
    case PathVerdict::REFUSED:
        return nullptr;
    case PathVerdict::SQLITE:
        return MakeSQLiteDatabase(path, options, status, error);
    case PathVerdict::BERKELEY_RO:
        return MakeBerkeleyRODatabase(path, options, status, error);
    case PathVerdict::BY_FORMAT:
        break;
    }
    return OpenByFormat(path, options, status, error);
}

// Builds the store under the name CreatingWalletFile gives, not the final one, so a creation cut
// short leaves nothing that ExaminePath takes for a wallet. FinishNewWalletDatabase later moves
// the file into place. If a step in between fails, "made" holds what DiscardNewWalletDatabase
// needs to undo the creation.
std::unique_ptr<WalletDatabase> MakeNewWalletDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status,
                                                      bilingual_str& error, NewWalletStore& made)
{
    // Cleared before the first return, so that a reused object cannot make a cleanup remove files
    // or directories of an earlier creation.
    made = {};
    DatabaseOptions create_options{options};
    // The caller's own flags give way on both points: an existing database must refuse the
    // creation, and a path with nothing there must not.
    create_options.require_create = true;
    create_options.require_existing = false;
    if (ExaminePath(path, create_options, status, error) == PathVerdict::REFUSED) return nullptr;
    // Only SQLite stores are built under the temporary name. Other formats go straight to their
    // opener, and "made" stays empty.
    if (create_options.require_format.value_or(DatabaseFormat::SQLITE) != DatabaseFormat::SQLITE) {
        return OpenByFormat(path, create_options, status, error);
    }
    try {
        // Kept at once, so that a throw from a later step still lets the handler take the new
        // directories away.
        made.directories_made = CreateWalletDirectories(path);
        const fs::path file{fs::absolute(CreatingWalletFile(path))};
        std::error_code ec;
        const fs::file_type left_type{fs::symlink_status(file, ec).type()};
        // A lookup that fails gives another type than not_found, so it counts as something left
        // behind: it is not opened, but its removal is tried.
        if (left_type != fs::file_type::not_found) {
            // Left by a creation that did not finish, unless another process is building it now: only a
            // file whose exclusive lock can be taken goes. Anything but a file (a link planted at the
            // name among them) is never opened, only removed: the link itself, not what it points to.
            if (left_type == fs::file_type::regular) {
                try {
                    // The object lives only for this inner block, so the leftover is closed again
                    // before it is removed. If opening it throws, the leftover stays and the
                    // creation fails.
                    const SQLiteDatabase left{file.parent_path(), file, create_options};
                } catch (const std::runtime_error& e) {
                    throw std::runtime_error(strprintf("Failed to create database path '%s'. An unfinished creation left %s, "
                                                       "which cannot be replaced: %s",
                                                       fs::PathToString(path), fs::PathToString(file), e.what()));
                }
            }
            if (!RemoveStoreFile(file)) {
                throw std::runtime_error(strprintf("Failed to create database path '%s'. An unfinished creation left %s, "
                                                   "which cannot be removed.",
                                                   fs::PathToString(path), fs::PathToString(file)));
            }
            // Set only once the leftover is gone, so a caller that finds a path here knows that an
            // unfinished store really was replaced.
            made.replaced_unfinished = file;
        }
        // The store goes into a file this creation makes itself, never through a link or into a file
        // that another process put at the name meanwhile; a journal without its store means nothing.
        fs::remove(fs::PathFromString(fs::PathToString(file) + "-journal"), ec);
        const int fd{CreateNewFile(file, IfPresent::FAIL, /*private_file=*/false)};
        if (fd < 0) {
            throw std::runtime_error(strprintf("Failed to create database path '%s'. The new database file %s could not be "
                                               "created: %s",
                                               fs::PathToString(path), fs::PathToString(file), SystemErrorText(errno)));
        }
        ::close(fd);
        // Only from here on does a cleanup touch the file. Had CreateNewFile failed because
        // another process owns the name, made.file would still be empty and
        // DiscardNewWalletDatabase would leave that file alone.
        made.file = file;
        auto db{std::make_unique<SQLiteDatabase>(file.parent_path(), file, create_options)};
        if (create_options.verify && !db->Verify(error)) {
            // The database must be closed before its file is removed.
            db.reset();
            DiscardNewWalletDatabase(made.file, path, made.directories_made);
            status = DatabaseStatus::FAILED_VERIFY;
            return nullptr;
        }
        status = DatabaseStatus::SUCCESS;
        return db;
    } catch (const std::exception& e) {
        // What was made before the failure goes again (the file, only once it was this creation's).
        DiscardNewWalletDatabase(made.file, path, made.directories_made);
        // One status covers the exceptions thrown in the whole block; the text in error tells the
        // cases apart.
        status = DatabaseStatus::FAILED_LOAD;
        error = Untranslated(e.what());
        return nullptr;
    }
}

// Gives the finished store its final name. The database that MakeNewWalletDatabase returned must
// be closed by then. When this returns false the store still lies under its temporary name, and
// the caller has to keep or discard it.
bool FinishNewWalletDatabase(const fs::path& path, DatabaseStatus& status, bilingual_str& error)
{
    const fs::path from{fs::absolute(CreatingWalletFile(path))};
    const fs::path to{fs::absolute(SqliteWalletFile(path))};
    // A closed store keeps no journal; one still there holds nothing that is not in the file.
    std::error_code ec;
    fs::remove(fs::PathFromString(fs::PathToString(from) + "-journal"), ec);
    // Time has passed since ExaminePath looked at the final name. A file put there meanwhile makes
    // the move fail with EEXIST and is not overwritten.
    const int err{MoveNoReplace(from, to)};
    if (err == EEXIST) {
        Refuse(MSG_EXISTS, path, DatabaseStatus::FAILED_ALREADY_EXISTS, status, error);
        return false;
    }
    if (err != 0) {
        error = Untranslated(strprintf("Failed to create database path '%s'. The new database could not be moved into place: %s",
                                       fs::PathToString(path), SystemErrorText(err)));
        status = DatabaseStatus::FAILED_CREATE;
        return false;
    }
    util::NoteDurableStep(util::DurableStep::RENAME, to);
    // On POSIX file systems a rename is sure to survive a power loss only once the directory
    // holding the name is synced, so this has to follow the move.
    SyncDirectory(to.parent_path());
    util::NoteDurableStep(util::DurableStep::DIRECTORY_SYNC, to.parent_path());
    return true;
}

// Undoes a creation that will not be finished. Both paths may be empty, which means that nothing
// of that kind was made. The database using the file has to be closed first.
void DiscardNewWalletDatabase(const fs::path& file, const fs::path& path, const fs::path& directories_made)
{
    // The file goes before the directories, because RemoveMadeDirectories stops at the first
    // directory that is not empty.
    if (!file.empty()) RemoveStoreFile(file);
    RemoveMadeDirectories(path, directories_made);
}

namespace {
/** The path without a trailing separator, so that its parent is the directory above it. */
fs::path WithoutTrailingSeparator(const fs::path& path)
{
    // "a/b/" has no file name after normalising and becomes "a/b", while "a/b" stays as it is.
    // Without this the first parent step of the walks would go from "a/b/" to "a/b", the same
    // directory again.
    const fs::path normal{path.lexically_normal()};
    return normal.has_filename() || !normal.has_parent_path() ? normal : normal.parent_path();
}
} // namespace

// Creates the wallet's directory with its missing parents and returns the outermost one that was
// missing, or an empty path if the directory was there already. With only /w present, /w/a/b
// returns /w/a, which RemoveMadeDirectories takes as its upper limit.
fs::path CreateWalletDirectories(const fs::path& path)
{
    fs::path outermost;
    // Walks upwards and remembers the last missing directory. The walk ends at the first thing
    // that exists, a dangling link included, or where no name is left: at the root, or at the
    // empty path above a relative one.
    for (fs::path dir{WithoutTrailingSeparator(path)}; dir.has_filename(); dir = dir.parent_path()) {
        std::error_code ec;
        if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found) break;
        outermost = dir;
    }
    // This has to come after the walk, which could no longer tell new directories from old ones.
    CreateDirectoriesIfMissing(path);
    return outermost;
}

// Removes from the innermost directory outwards, up to and including "outermost". For /w/a/b with
// outermost /w/a it removes b, then a, and leaves /w even if that is empty now.
void RemoveMadeDirectories(const fs::path& path, const fs::path& outermost)
{
    if (outermost.empty()) return;
    // Both ends are normalised the same way. A trailing separator on one of them would make the
    // comparison with "top" miss, and the walk would go on into directories that were there
    // before.
    const fs::path top{WithoutTrailingSeparator(outermost)};
    for (fs::path dir{WithoutTrailingSeparator(path)}; dir.has_filename(); dir = dir.parent_path()) {
        std::error_code ec;
        // A directory that holds something, that is a link, or that cannot be read ends the walk.
        // Those above it are then not empty either, so there is nothing more to try.
        if (fs::symlink_status(dir, ec).type() != fs::file_type::directory || !fs::is_empty(dir, ec) || ec) return;
        if (!fs::remove(dir, ec)) {
            LogWarning("Could not remove %s: %s", fs::PathToString(dir), ec.message());
            return;
        }
        if (dir == top) return;
    }
}

} // namespace wallet

namespace wallet {

// The key is the serialised type string alone, so this reads records of which there is one per
// type.
bool DatabaseBatch::Read(const std::string& type, int32_t& value)
{
    DataStream key;
    key << type;
    DataStream stored;
    if (!ReadKey(std::move(key), stored)) return false;
    try {
        stored >> value;
    } catch (const std::ios_base::failure&) {
        // A value too short for the integer gives the same result as a missing record, so a caller
        // cannot tell the two apart.
        return false;
    }
    return true;
}

// Writes straight through WriteKey. Unlike WalletBatch::WriteCounted, it does not itself move the
// update counter that MaybeFlushWalletDatabases watches.
bool DatabaseBatch::Write(const std::string& type, int32_t value, bool overwrite)
{
    DataStream key;
    key << type;
    DataStream stored;
    stored << value;
    return WriteKey(std::move(key), std::move(stored), overwrite);
}

// The counter moves only after a successful write, so a failed one does not make the database look
// changed to the periodic flush.
bool WalletBatch::WriteCounted(DataStream&& key, DataStream&& value, bool overwrite)
{
    if (!m_batch->WriteKey(std::move(key), std::move(value), overwrite)) return false;
    Counted();
    return true;
}

// Makes a repeated write harmless: the same value again succeeds without touching the store, and a
// different value returns false and leaves the stored one.
bool WalletBatch::WriteOnce(DataStream&& key, DataStream&& value)
{
    DataStream stored;
    // The key is copied for the lookup because the write still needs the original.
    if (m_batch->ReadKey(DataStream{key}, stored)) return std::ranges::equal(stored, value);
    return WriteCounted(std::move(key), std::move(value), /*overwrite=*/false);
}

bool WalletBatch::EraseCounted(DataStream&& key)
{
    if (!m_batch->EraseKey(std::move(key))) return false;
    Counted();
    return true;
}

void WalletBatch::Counted()
{
    // Counting and the later load are separate steps. If one batch counts to 1000 and another to
    // 1001 before either loads, both see 1001 and neither flushes.
    m_database.IncrementUpdateCounter();
    // Other batches of the database count too, so the every-1000th flush is approximate.
    if (m_database.update_counter.load() % FLUSH_EVERY == 0) m_batch->Flush();
}

bool WalletBatch::WriteName(const std::string& address, const std::string& name)
{
    return WriteCounted(Key(DBKeys::NAME, address), Value(name));
}

bool WalletBatch::EraseName(const std::string& address)
{
    return EraseCounted(Key(DBKeys::NAME, address));
}

bool WalletBatch::WritePurpose(const std::string& address, const std::string& purpose)
{
    return WriteCounted(Key(DBKeys::PURPOSE, address), Value(purpose));
}

bool WalletBatch::ErasePurpose(const std::string& address)
{
    return EraseCounted(Key(DBKeys::PURPOSE, address));
}

bool WalletBatch::WriteAddressUsed(const CTxDestination& dest, bool used)
{
    DataStream key{Key(DBKeys::DESTDATA, EncodeAddress(dest), DESTDATA_USED)};
    // The presence of the record is the mark, so "not used" is stored as no record at all and not
    // as another value.
    if (!used) return EraseCounted(std::move(key));
    return WriteCounted(std::move(key), Value(std::string{"1"}));
}

bool WalletBatch::WriteAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request)
{
    // The id is joined to the fixed prefix within one key string, so each request of an address
    // has its own record, and erasing needs the same id.
    return WriteCounted(Key(DBKeys::DESTDATA, EncodeAddress(dest), DESTDATA_RECEIVE_REQUEST + id), Value(request));
}

bool WalletBatch::EraseAddressReceiveRequest(const CTxDestination& dest, const std::string& id)
{
    return EraseCounted(Key(DBKeys::DESTDATA, EncodeAddress(dest), DESTDATA_RECEIVE_REQUEST + id));
}

bool WalletBatch::EraseAddressData(const CTxDestination& dest)
{
    // The prefix stops after the address, so the used mark and all receive requests of that
    // address go together. A serialised string starts with its length, so a longer address that
    // begins with this one does not match.
    const DataStream prefix{Key(DBKeys::DESTDATA, EncodeAddress(dest))};
    return m_batch->ErasePrefix(prefix);
}

bool WalletBatch::WriteTx(const CWalletTx& wtx)
{
    // The txid is the whole key after the type, so writing a transaction whose state or metadata
    // changed, as MarkReplaced does, updates its one record.
    return WriteCounted(Key(DBKeys::TX, wtx.m_tx->GetHash()), Value(wtx));
}

bool WalletBatch::EraseTx(const Txid& txid)
{
    return EraseCounted(Key(DBKeys::TX, txid));
}

bool WalletBatch::WriteOrderPosNext(int64_t order_pos_next)
{
    return WriteCounted(Key(DBKeys::ORDERPOSNEXT), Value(order_pos_next));
}

bool WalletBatch::WriteWalletFlags(uint64_t flags)
{
    return WriteCounted(Key(DBKeys::FLAGS), Value(flags));
}

bool WalletBatch::WriteMinVersion(int32_t version)
{
    return WriteCounted(Key(DBKeys::MINVERSION), Value(version));
}

bool WalletBatch::WriteLockedUTXO(const COutPoint& output)
{
    // The key already says which output is locked; the value is only a marker.
    return WriteCounted(Key(DBKeys::LOCKED_UTXO, output), Value(RECORD_MARK));
}

bool WalletBatch::EraseLockedUTXO(const COutPoint& output)
{
    return EraseCounted(Key(DBKeys::LOCKED_UTXO, output));
}

bool WalletBatch::WriteBestBlock(const CBlockLocator& locator)
{
    // The old record stays, empty, so that older readers fall back to the one that holds the locator.
    WriteCounted(Key(DBKeys::BESTBLOCK), Value(CBlockLocator{}));
    return WriteCounted(Key(DBKeys::BESTBLOCK_NOMERKLE), Value(locator));
}

bool WalletBatch::ReadBestBlock(CBlockLocator& locator)
{
    // The old record wins only if it holds a locator. After WriteBestBlock it is present but
    // empty, so the read goes on to the second record, which replaces the empty locator.
    if (Read(Key(DBKeys::BESTBLOCK), locator) && !locator.vHave.empty()) return true;
    return Read(Key(DBKeys::BESTBLOCK_NOMERKLE), locator);
}

bool WalletBatch::WritePendingRescan(const PendingRescan& pending)
{
    return WriteCounted(Key(DBKeys::RESCAN_FROM), Value(pending));
}

// Keeps a missing record apart from one that is there but unusable, which a plain bool could not
// do.
RecordRead WalletBatch::ReadPendingRescan(PendingRescan& pending)
{
    DataStream value;
    if (!m_batch->ReadKey(Key(DBKeys::RESCAN_FROM), value)) return RecordRead::ABSENT;
    try {
        value >> pending;
    } catch (const std::ios_base::failure&) {
        return RecordRead::UNDECODABLE;
    }
    // NO_STOP_HEIGHT is the lowest value accepted, so a record below it is rejected although its
    // bytes decoded. "pending" is filled by then, so a caller must go by the result and not by its
    // contents.
    return pending.stop_height < PendingRescan::NO_STOP_HEIGHT ? RecordRead::UNDECODABLE : RecordRead::READ;
}

bool WalletBatch::ErasePendingRescan()
{
    return EraseCounted(Key(DBKeys::RESCAN_FROM));
}

bool WalletBatch::WriteMasterKey(uint32_t id, const CMasterKey& master_key)
{
    return WriteCounted(Key(DBKeys::MASTER_KEY, id), Value(master_key));
}

bool WalletBatch::EraseMasterKey(uint32_t id)
{
    return EraseCounted(Key(DBKeys::MASTER_KEY, id));
}

bool WalletBatch::HasMasterKeyRecords()
{
    const DataStream prefix{Key(DBKeys::MASTER_KEY)};
    const std::unique_ptr<DatabaseCursor> cursor{m_batch->GetNewPrefixCursor(prefix)};
    if (!cursor) return false;
    DataStream key, value;
    // One step is enough: a first key under the type answers the question, and neither it nor its
    // value has to be decoded.
    return cursor->Next(key, value) == DatabaseCursor::Status::MORE;
}

bool WalletBatch::WriteActiveScriptPubKeyMan(uint8_t type, const uint256& id, bool internal)
{
    // The internal flag picks the record type and the output type is the key, so there is one
    // active id for each pair of the two. Writing another id for a pair takes the place of the
    // former.
    return WriteCounted(Key(internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK, type), Value(id));
}

bool WalletBatch::EraseActiveScriptPubKeyMan(uint8_t type, bool internal)
{
    return EraseCounted(Key(internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK, type));
}

bool WalletBatch::WriteDescriptor(const uint256& id, const WalletDescriptor& descriptor)
{
    return WriteCounted(Key(DBKeys::WALLETDESCRIPTOR, id), Value(descriptor));
}

bool WalletBatch::WriteDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const CPrivKey& privkey)
{
    // The checksum covers the public and the private key together and is stored behind the private
    // key. Going through WriteOnce, a second write of the same key succeeds, while a different
    // secret for that public key is refused.
    return WriteOnce(Key(DBKeys::WALLETDESCRIPTORKEY, desc_id, Using<PubKeyFormatter>(pubkey)),
                     Value(privkey, KeyRecordChecksum(pubkey, privkey)));
}

bool WalletBatch::WriteCryptedDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const std::vector<unsigned char>& secret)
{
    // The encrypted record has to be in place before the plain one goes. If this write fails, the
    // plain record is still there and the key is not lost.
    if (!WriteOnce(Key(DBKeys::WALLETDESCRIPTORCKEY, desc_id, Using<PubKeyFormatter>(pubkey)), Value(secret))) return false;
    // A plain record left beside its encrypted one would keep the secret in the clear.
    return EraseCounted(Key(DBKeys::WALLETDESCRIPTORKEY, desc_id, Using<PubKeyFormatter>(pubkey)));
}

bool WalletBatch::WriteExtPubKey(DataStream&& key, const CExtPubKey& xpub)
{
    // Encode writes through a bare pointer, so the buffer must have its full size beforehand.
    std::vector<unsigned char> encoded(VEP32_EXTKEY_SIZE);
    xpub.Encode(encoded.data());
    return WriteCounted(std::move(key), Value(encoded));
}

bool WalletBatch::WriteDescriptorParentCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index)
{
    return WriteExtPubKey(Key(DBKeys::WALLETDESCRIPTORCACHE, desc_id, key_exp_index), xpub);
}

bool WalletBatch::WriteDescriptorDerivedCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index, uint32_t der_index)
{
    // Parent and derived entries share one record type and differ only in the length of the key:
    // index 0 alone is a parent entry, and 0 followed by 5 is the derived entry 5 below it.
    return WriteExtPubKey(Key(DBKeys::WALLETDESCRIPTORCACHE, desc_id, key_exp_index, der_index), xpub);
}

bool WalletBatch::WriteDescriptorLastHardenedCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index)
{
    return WriteExtPubKey(Key(DBKeys::WALLETDESCRIPTORLHCACHE, desc_id, key_exp_index), xpub);
}

bool WalletBatch::WriteDescriptorMldsaCache(const uint256& desc_id, uint32_t index, const uint256& key_hash, uint8_t kind)
{
    // The entry is the 32 bytes of the hash with the kind as the last byte, 33 in all.
    std::vector<unsigned char> entry(key_hash.begin(), key_hash.end());
    entry.push_back(kind);
    return WriteCounted(Key(DBKeys::WALLETDESCRIPTORMLDSACACHE, desc_id, index), Value(entry));
}

// Stops at the first failed write and does not take back the entries before it. For all or
// nothing, the caller has to hold a transaction on this batch and abort it.
bool WalletBatch::WriteDescriptorCacheItems(const uint256& desc_id, const DescriptorCache& cache)
{
    for (const auto& [key_exp_index, xpub] : cache.ParentXpubs()) {
        if (!WriteDescriptorParentCache(xpub, desc_id, key_exp_index)) return false;
    }
    for (const auto& [key_exp_index, derived] : cache.DerivedXpubs()) {
        for (const auto& [der_index, xpub] : derived) {
            if (!WriteDescriptorDerivedCache(xpub, desc_id, key_exp_index, der_index)) return false;
        }
    }
    for (const auto& [key_exp_index, xpub] : cache.LastHardenedXpubs()) {
        if (!WriteDescriptorLastHardenedCache(xpub, desc_id, key_exp_index)) return false;
    }
    for (const auto& [index, entry] : cache.MldsaKeyEntries()) {
        if (!WriteDescriptorMldsaCache(desc_id, index, entry.first, entry.second)) return false;
    }
    return true;
}

bool WalletBatch::WriteKeyMetadata(const CKeyMetadata& meta, const CPubKey& pubkey, bool overwrite)
{
    return WriteCounted(Key(DBKeys::KEYMETA, Using<PubKeyFormatter>(pubkey)), Value(meta), overwrite);
}

bool WalletBatch::WriteKey(const CPubKey& pubkey, const CPrivKey& privkey, const CKeyMetadata& meta)
{
    // The metadata goes first with overwriting off, so a public key that already has metadata ends
    // the call before its key record is touched.
    if (!WriteKeyMetadata(meta, pubkey, /*overwrite=*/false)) return false;
    return WriteCounted(Key(DBKeys::KEY, Using<PubKeyFormatter>(pubkey)),
                        Value(privkey, KeyRecordChecksum(pubkey, privkey)), /*overwrite=*/false);
}

bool WalletBatch::WriteCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret, const CKeyMetadata& meta)
{
    // Overwriting is on here, unlike in WriteKey, because a key being encrypted normally has
    // metadata from its plain record.
    if (!WriteKeyMetadata(meta, pubkey, /*overwrite=*/true)) return false;
    const uint256 checksum{CryptedKeyChecksum(crypted_secret)};
    if (!WriteCounted(Key(DBKeys::CRYPTED_KEY, Using<PubKeyFormatter>(pubkey)), Value(crypted_secret, checksum), /*overwrite=*/false)) {
        // An existing record keeps its encrypted bytes and takes the new checksum.
        std::vector<unsigned char> stored;
        // A refused write is first taken to mean that the record exists. If none can be read, the
        // write failed for another reason, and that failure is returned.
        if (!Read(Key(DBKeys::CRYPTED_KEY, Using<PubKeyFormatter>(pubkey)), stored)) return false;
        if (!WriteCounted(Key(DBKeys::CRYPTED_KEY, Using<PubKeyFormatter>(pubkey)), Value(stored, checksum), /*overwrite=*/true)) {
            return false;
        }
    }
    // The plain record goes last. The failures above all return before this point, so the key
    // stays readable in its plain form until an encrypted record is stored.
    EraseCounted(Key(DBKeys::KEY, Using<PubKeyFormatter>(pubkey)));
    return true;
}

bool WalletBatch::WriteCScript(const uint160& hash, const CScript& redeem_script)
{
    return WriteCounted(Key(DBKeys::CSCRIPT, hash), Value(redeem_script), /*overwrite=*/false);
}

bool WalletBatch::WriteWatchOnly(const CScript& script, const CKeyMetadata& meta)
{
    if (!WriteCounted(Key(DBKeys::WATCHMETA, script), Value(meta))) return false;
    // The script itself is in the key, so the value need only mark that the record exists.
    return WriteCounted(Key(DBKeys::WATCHS, script), Value(RECORD_MARK));
}

bool WalletBatch::EraseWatchOnly(const CScript& script)
{
    if (!EraseCounted(Key(DBKeys::WATCHMETA, script))) return false;
    return EraseCounted(Key(DBKeys::WATCHS, script));
}

bool WalletBatch::WritePool(int64_t index, const CKeyPool& keypool)
{
    return WriteCounted(Key(DBKeys::POOL, index), Value(keypool));
}

bool WalletBatch::ReadPool(int64_t index, CKeyPool& keypool)
{
    return Read(Key(DBKeys::POOL, index), keypool);
}

bool WalletBatch::ErasePool(int64_t index)
{
    return EraseCounted(Key(DBKeys::POOL, index));
}

bool WalletBatch::WriteHDChain(const CHDChain& chain)
{
    return WriteCounted(Key(DBKeys::HDCHAIN), Value(chain));
}

bool WalletBatch::EraseRecords(const std::set<std::string>& types)
{
    for (const std::string& type : types) {
        // The serialised type carries its length, so the prefix matches this type exactly and not
        // a longer type name that starts with the same letters. Types erased before a failure stay
        // erased unless the caller aborts a transaction around the call.
        const DataStream prefix{Key(type)};
        if (!m_batch->ErasePrefix(prefix)) return false;
    }
    return true;
}

bool WalletBatch::TxnBegin()
{
    return m_batch->TxnBegin();
}

// Runs the callbacks in the order they were registered. A callback must not register another
// listener on the same batch, as that would change the list while it is being walked.
void WalletBatch::RunListeners(bool committed)
{
    for (const DbTxnListener& listener : m_txn_listeners) {
        const std::function<void()>& callback{committed ? listener.commit_callback : listener.abort_callback};
        // Either callback may be left empty, as CWallet::RemoveTxs does for the abort, and calling
        // an empty std::function would throw.
        if (callback) callback();
    }
    // Listeners belong to one transaction; kept, they would run again at the end of the next one.
    m_txn_listeners.clear();
}

bool WalletBatch::TxnCommit()
{
    // A failed commit keeps the listeners for a later commit or abort of this batch.
    if (!m_batch->TxnCommit()) return false;
    // The store is already committed here, so a callback can change memory to match it. This is
    // where the removal registered by CWallet::RemoveTxs drops its transactions from the wallet.
    RunListeners(/*committed=*/true);
    return true;
}

bool WalletBatch::TxnAbort()
{
    if (!m_batch->TxnAbort()) return false;
    RunListeners(/*committed=*/false);
    return true;
}

void WalletBatch::RegisterTxnListener(const DbTxnListener& listener)
{
    // Outside a transaction the listener would wait in the list and run with whatever later
    // transaction this batch ended.
    Assert(m_batch->HasActiveTxn());
    m_txn_listeners.push_back(listener);
}

// Turns a function's result into commit or abort: true commits, false rolls back. The result is
// true only if the commit succeeded too, so a caller that needs to know why it failed must record
// that inside the function, as CWallet::RemoveTxs does with its error.
bool RunWithinTxn(WalletBatch& batch, std::string_view process, const std::function<bool(WalletBatch&)>& func)
{
    if (!batch.TxnBegin()) {
        LogDebug(VLog::WALLETDB, "Error: cannot create db txn for %s\n", process);
        return false;
    }
    if (!func(batch)) {
        LogDebug(VLog::WALLETDB, "Error: %s failed\n", process);
        // The outcome is already a failure; a failed abort leaves the rollback to the batch's release.
        batch.TxnAbort();
        return false;
    }
    // No commit listener has run when this fails, so memory changes left to a listener have not
    // happened either.
    if (!batch.TxnCommit()) {
        LogDebug(VLog::WALLETDB, "Error: cannot commit db txn for %s\n", process);
        return false;
    }
    return true;
}

bool RunWithinTxn(WalletDatabase& database, std::string_view process, const std::function<bool(WalletBatch&)>& func)
{
    // The batch exists only for this call. Listeners run before it returns and on the same thread,
    // so locks held by the caller, such as cs_wallet in RemoveTxs, are still held in the
    // callbacks.
    WalletBatch batch{database, /*flush_on_close=*/true};
    return RunWithinTxn(batch, process, func);
}

namespace {
//! Set while a flush pass runs, so that passes never overlap.
std::atomic<bool> g_flush_pass_running{false};
} // namespace

void MaybeFlushWalletDatabases(WalletContext& context)
{
    // The exchange tests and sets the flag in one step. A second caller leaves at once instead of
    // waiting, and what it would have flushed is still pending for a later pass.
    if (g_flush_pass_running.exchange(true)) return;
    // The copies keep every wallet alive until the pass ends, even when it is unloaded meanwhile.
    for (const std::shared_ptr<CWallet>& wallet : GetWallets(context)) {
        WalletDatabase& database{wallet->GetDatabase()};
        // Read once and used throughout the pass: writes made while the flush runs move the
        // counter beyond this value, so the next pass still sees them as not flushed.
        const uint32_t count{database.update_counter.load()};
        // A moved count restarts the wait. If it goes from 5 to 8 at second 100, second 101 gives
        // a difference of 1 and no flush, and second 102 gives 2 and flushes.
        if (count != database.last_seen) {
            database.last_seen = count;
            database.last_wallet_update = GetTimeSeconds();
        }
        // Only a count that has stood still two whole seconds, so that a burst of writes is flushed once.
        if (count != database.last_flushed && GetTimeSeconds() - database.last_wallet_update > 1) {
            // A flush that fails leaves last_flushed as it was, so the next pass tries again.
            if (database.PeriodicFlush()) database.last_flushed = count;
        }
    }
    g_flush_pass_running = false;
}

// Passes each record under the prefix to "load" and returns the number of records together with
// the worst result. The prefix must begin with the serialised type and may go on to narrow the
// choice, for example to one descriptor.
LoadResult LoadRecords(CWallet* wallet, DatabaseBatch& batch, const std::string& type, DataStream& prefix, LoadFunc load)
{
    LoadResult result;
    std::unique_ptr<DatabaseCursor> cursor{batch.GetNewPrefixCursor(prefix)};
    if (!cursor) {
        wallet->WalletLogPrintf("Error getting database cursor for '%s' records\n", type);
        result.result = DBErrors::CORRUPT;
        return result;
    }
    while (true) {
        DataStream key;
        DataStream value;
        const DatabaseCursor::Status status{cursor->Next(key, value)};
        if (status == DatabaseCursor::Status::DONE) break;
        if (status == DatabaseCursor::Status::FAIL) {
            wallet->WalletLogPrintf("Error reading next '%s' record for wallet database\n", type);
            result.result = DBErrors::CORRUPT;
            break;
        }
        std::string key_type;
        // Reading the type moves the stream forward, so "load" finds the key positioned at the
        // part that follows it.
        key >> key_type;
        // The cursor only returns keys that begin with the prefix, and so with the type.
        Assume(key_type == type);
        std::string error;
        const DBErrors record_result{load(wallet, key, value, error)};
        // A bad record is logged and the loop goes on, so one load reports all the bad records of
        // a type instead of just the first.
        if (record_result != DBErrors::LOAD_OK) wallet->WalletLogPrintf("%s\n", error);
        ++result.records;
        // The larger value wins, so a later good record cannot hide an earlier error. This relies
        // on DBErrors being ordered from mild to severe.
        result.result = std::max(result.result, record_result);
    }
    return result;
}

LoadResult LoadRecords(CWallet* wallet, DatabaseBatch& batch, const std::string& type, LoadFunc load)
{
    // With the type alone as prefix, the cursor visits every record of that type.
    DataStream prefix;
    prefix << type;
    return LoadRecords(wallet, batch, type, prefix, std::move(load));
}

WriteFailures GetWriteFailures(const WalletDatabase& database)
{
    const auto* sqlite{dynamic_cast<const SQLiteDatabase*>(&database)};
    // The pointer form of dynamic_cast gives null for other kinds of database, which then report
    // an empty set of failures.
    return sqlite != nullptr ? sqlite->GetWriteFailures() : WriteFailures{};
}

std::string WriteFailureWatch::FailureText(const std::string& wallet) const
{
    const WriteFailures failures{GetWriteFailures(m_database)};
    std::string text{strprintf("a write to the wallet file of %s failed", wallet)};
    // The last reason may be older than this watch. If the count was 2 at the start and still is,
    // the reason is left out as belonging to another write; at 3 it is appended.
    if (failures.count != m_before && !failures.last_reason.empty()) text += ": " + failures.last_reason;
    return text;
}

} // namespace wallet
