// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_WALLETDB_H
#define TARNWICK_WALLET_WALLETDB_H

#include <addresstype.h>
#include <hash.h>
#include <key.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <serialize.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <cstdint>
#include <functional>
#include <ios>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class DescriptorCache;

namespace wallet {

/** The record-type strings that begin every record key (encoded as a length-prefixed string). */
namespace DBKeys {
inline const std::string ACTIVEEXTERNALSPK{"activeexternalspk"};
inline const std::string ACTIVEINTERNALSPK{"activeinternalspk"};
inline const std::string BESTBLOCK{"bestblock"};
inline const std::string BESTBLOCK_NOMERKLE{"bestblock_nomerkle"};
inline const std::string CRYPTED_KEY{"ckey"};
inline const std::string CSCRIPT{"cscript"};
inline const std::string DEFAULTKEY{"defaultkey"};
inline const std::string DESTDATA{"destdata"};
inline const std::string FLAGS{"flags"};
inline const std::string HDCHAIN{"hdchain"};
inline const std::string KEY{"key"};
inline const std::string KEYMETA{"keymeta"};
inline const std::string LOCKED_UTXO{"lockedutxo"};
inline const std::string MINVERSION{"minversion"};
inline const std::string MASTER_KEY{"mkey"};
inline const std::string NAME{"name"};
inline const std::string ORDERPOSNEXT{"orderposnext"};
inline const std::string POOL{"pool"};
inline const std::string PURPOSE{"purpose"};
//! A rescan the wallet still owes itself; older loaders read by kind and never look at it.
inline const std::string RESCAN_FROM{"rescanfrom"};
inline const std::string TX{"tx"};
inline const std::string VERSION{"version"};
inline const std::string WALLETDESCRIPTOR{"walletdescriptor"};
inline const std::string WALLETDESCRIPTORCACHE{"walletdescriptorcache"};
inline const std::string WALLETDESCRIPTORCKEY{"walletdescriptorckey"};
inline const std::string WALLETDESCRIPTORKEY{"walletdescriptorkey"};
inline const std::string WALLETDESCRIPTORLHCACHE{"walletdescriptorlhcache"};
inline const std::string WALLETDESCRIPTORMLDSACACHE{"walletdescriptormldsacache"};
inline const std::string WATCHMETA{"watchmeta"};
inline const std::string WATCHS{"watchs"};
inline const std::string OLD_KEY{"wkey"};

//! The kinds only legacy wallets hold: a descriptor wallet holding one is refused, and migration erases them.
inline const std::set<std::string> LEGACY_TYPES{CRYPTED_KEY, CSCRIPT, DEFAULTKEY, HDCHAIN, KEYMETA, KEY, OLD_KEY, POOL, WATCHMETA, WATCHS};
} // namespace DBKeys

//! The data keys of "destdata" records: the used mark, and the prefix of receive requests' ids.
inline const std::string DESTDATA_USED{"used"};
inline const std::string DESTDATA_RECEIVE_REQUEST{"rr"};

//! The value of "lockedutxo" and "watchs" records: the character "1".
constexpr uint8_t RECORD_MARK{'1'};
//! The bytes of a "walletdescriptormldsacache" value: a 32-byte key hash and a kind byte.
constexpr size_t MLDSA_CACHE_ENTRY_SIZE{33};
//! The kind bytes new ML-DSA cache entries carry.
constexpr uint8_t MLDSA_CACHE_KIND_44{1};
constexpr uint8_t MLDSA_CACHE_KIND_87{2};

/**
 * A public key field: its length, then its bytes. Reading never fails on a bad key: a length above
 * 65 is skipped whole, and a length that does not match the first byte gives an invalid key. Only
 * running out of bytes throws, as every stream read does.
 */
struct PubKeyFormatter {
    template <typename Stream>
    static void Ser(Stream& s, const CPubKey& key)
    {
        WriteCompactSize(s, key.size());
        s.write(std::as_bytes(std::span{key.data(), key.size()}));
    }
    template <typename Stream>
    static void Unser(Stream& s, CPubKey& key)
    {
        const uint64_t len{ReadCompactSize(s)};
        if (len > CPubKey::SIZE) {
            s.ignore(len);
            key = CPubKey{};
            return;
        }
        unsigned char bytes[CPubKey::SIZE];
        s.read(std::as_writable_bytes(std::span{bytes, static_cast<size_t>(len)}));
        key = CPubKey{std::span<const unsigned char>{bytes, static_cast<size_t>(len)}};
    }
};

/** The checksum of "key" and "walletdescriptorkey" values: SHA-256d of the public key bytes, then the
 *  private key bytes (no length prefixes). */
template <typename PrivKey>
uint256 KeyRecordChecksum(const CPubKey& pubkey, const PrivKey& privkey)
{
    return Hash(std::span<const unsigned char>{pubkey.data(), pubkey.size()},
                std::span<const unsigned char>{privkey.data(), privkey.size()});
}

/** The checksum of "ckey" values: SHA-256d of the encrypted key bytes. */
inline uint256 CryptedKeyChecksum(std::span<const unsigned char> crypted)
{
    return Hash(crypted);
}

/** Metadata of one key or watched script ("keymeta", "watchmeta"); which fields are stored depends on
 *  the version. */
class CKeyMetadata
{
public:
    static constexpr int32_t VERSION_BASIC{1};
    static constexpr int32_t VERSION_WITH_HDDATA{10};
    static constexpr int32_t VERSION_WITH_KEY_ORIGIN{12};
    static constexpr int32_t CURRENT_VERSION{VERSION_WITH_KEY_ORIGIN};
    //! Versions 2 to 9 carried one more byte, kept as read and written back unchanged.
    static constexpr int32_t VERSION_WITH_LEGACY_BYTE{2};

    int32_t nVersion{CURRENT_VERSION};
    int64_t nCreateTime{0}; //!< seconds since the epoch; 0 = unknown
    std::string hdKeypath;
    CKeyID hd_seed_id;
    uint8_t legacy_byte{0};
    KeyOriginInfo key_origin;
    bool has_key_origin{false};

    CKeyMetadata() = default;
    explicit CKeyMetadata(int64_t create_time) : nCreateTime{create_time} {}

    SERIALIZE_METHODS(CKeyMetadata, obj)
    {
        READWRITE(obj.nVersion, obj.nCreateTime);
        if (obj.nVersion >= VERSION_WITH_HDDATA) {
            READWRITE(obj.hdKeypath, obj.hd_seed_id);
        } else if (obj.nVersion >= VERSION_WITH_LEGACY_BYTE) {
            READWRITE(obj.legacy_byte);
        }
        if (obj.nVersion >= VERSION_WITH_KEY_ORIGIN) {
            READWRITE(obj.key_origin.fingerprint, obj.key_origin.path, obj.has_key_origin);
        }
    }
};

/** A key of a legacy keypool ("pool"). Either flag may be missing at the end of a stored value. */
class CKeyPool
{
public:
    //! Written in place of a client version, which readers ignore.
    static constexpr int32_t WRITTEN_VERSION{259900};

    int64_t nTime{0};
    CPubKey vchPubKey;
    bool fInternal{false};  //!< belongs to the change chain
    bool m_pre_split{false}; //!< predates the split into receiving and change chains

    SERIALIZE_METHODS(CKeyPool, obj)
    {
        int32_t version{WRITTEN_VERSION};
        READWRITE(version, obj.nTime, Using<PubKeyFormatter>(obj.vchPubKey));
        SER_WRITE(obj, s << obj.fInternal << obj.m_pre_split);
        SER_READ(obj, {
            obj.fInternal = false;
            obj.m_pre_split = false;
            if (!s.empty()) s >> obj.fInternal;
            if (!s.empty()) s >> obj.m_pre_split;
        });
    }
};

/** The seed and counters of a legacy HD wallet ("hdchain"); the internal counter from version 2 on. */
class CHDChain
{
public:
    static constexpr int32_t VERSION_HD_BASE{1};
    static constexpr int32_t VERSION_HD_CHAIN_SPLIT{2};
    static constexpr int32_t CURRENT_VERSION{VERSION_HD_CHAIN_SPLIT};

    int32_t nVersion{CURRENT_VERSION};
    uint32_t nExternalChainCounter{0};
    uint32_t nInternalChainCounter{0};
    CKeyID seed_id;
    //! In memory only, for chains of former seeds: the index after the highest child seen in use.
    int64_t m_next_external_index{0};
    int64_t m_next_internal_index{0};

    SERIALIZE_METHODS(CHDChain, obj)
    {
        READWRITE(obj.nVersion, obj.nExternalChainCounter, obj.seed_id);
        if (obj.nVersion >= VERSION_HD_CHAIN_SPLIT) READWRITE(obj.nInternalChainCounter);
    }
};

/** What a read of a single record found. */
enum class RecordRead {
    ABSENT,
    READ,
    UNDECODABLE,
};

/**
 * The value of the "rescanfrom" record: part of the wallet's history may be missing because a rescan
 * it needed did not get to the end (killed, stopped or aborted). Written before such a scan starts,
 * moved on as the scan saves its progress, erased once nothing is left.
 */
struct PendingRescan {
    //! Locator of the first block still to scan: after a reorganisation it leads to the fork point.
    CBlockLocator start;
    //! The last height to scan; NO_STOP_HEIGHT: up to the wallet's last processed block.
    int32_t stop_height{NO_STOP_HEIGHT};

    static constexpr int32_t NO_STOP_HEIGHT{-1};

    SERIALIZE_METHODS(PendingRescan, obj) { READWRITE(obj.start, obj.stop_height); }
};

enum class DBErrors : int;
class CMasterKey;
class CWallet;
class CWalletTx;
struct WalletContext;
struct WalletDescriptor;

/** Callbacks tied to the open transaction of a batch: one runs after it commits, the other after it
 *  aborts; either may be empty. */
struct DbTxnListener {
    std::function<void()> commit_callback;
    std::function<void()> abort_callback;
};

/**
 * Typed reads and writes of the records of one wallet database, each with the key and value layout of
 * its record kind. Counted changes raise the database's update counter and ask for a flush on every
 * 1000th. Failures are answers (false), never exceptions; composite writes are not atomic, so callers
 * that need all-or-nothing run them inside a transaction of this batch. Used by one thread at a time.
 */
class WalletBatch
{
public:
    explicit WalletBatch(WalletDatabase& database, bool flush_on_close = true)
        : m_batch{database.MakeBatch(flush_on_close)}, m_database{database} {}
    WalletBatch(const WalletBatch&) = delete;
    WalletBatch& operator=(const WalletBatch&) = delete;

    // Address book: "name", "purpose" and the per-address "destdata" records.
    bool WriteName(const std::string& address, const std::string& name);
    bool EraseName(const std::string& address);
    bool WritePurpose(const std::string& address, const std::string& purpose);
    bool ErasePurpose(const std::string& address);
    //! Sets (writes "used" = "1") or clears (erases) the used mark of the address.
    bool WriteAddressUsed(const CTxDestination& dest, bool used);
    bool WriteAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request);
    bool EraseAddressReceiveRequest(const CTxDestination& dest, const std::string& id);
    //! Erases every "destdata" record of the address (not counted).
    bool EraseAddressData(const CTxDestination& dest);

    // Transactions and wallet settings.
    bool WriteTx(const CWalletTx& wtx);
    bool EraseTx(const Txid& txid);
    bool WriteOrderPosNext(int64_t order_pos_next);
    bool WriteWalletFlags(uint64_t flags);
    bool WriteMinVersion(int32_t version);
    bool WriteLockedUTXO(const COutPoint& output);
    bool EraseLockedUTXO(const COutPoint& output);
    //! Writes an empty "bestblock" and the locator under "bestblock_nomerkle"; the latter's result.
    bool WriteBestBlock(const CBlockLocator& locator);
    //! A "bestblock" holding hashes, else "bestblock_nomerkle"; not counted.
    bool ReadBestBlock(CBlockLocator& locator);
    bool WritePendingRescan(const PendingRescan& pending);
    /** ABSENT when the wallet holds no "rescanfrom" record (or the read fails); UNDECODABLE when the
     *  value does not decode or names no valid stop height. Not counted. */
    RecordRead ReadPendingRescan(PendingRescan& pending);
    bool ErasePendingRescan();
    bool WriteMasterKey(uint32_t id, const CMasterKey& master_key);
    bool EraseMasterKey(uint32_t id);
    //! Whether any "mkey" record exists; false when no cursor can be made.
    bool HasMasterKeyRecords();
    bool WriteActiveScriptPubKeyMan(uint8_t type, const uint256& id, bool internal);
    bool EraseActiveScriptPubKeyMan(uint8_t type, bool internal);

    // Descriptor key managers.
    bool WriteDescriptor(const uint256& id, const WalletDescriptor& descriptor);
    //! Fails on an existing record that holds something else; one that holds the same is success.
    bool WriteDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const CPrivKey& privkey);
    //! The same for the encrypted record, then erases the plain one.
    bool WriteCryptedDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const std::vector<unsigned char>& secret);
    bool WriteDescriptorParentCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index);
    bool WriteDescriptorDerivedCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index, uint32_t der_index);
    bool WriteDescriptorLastHardenedCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index);
    bool WriteDescriptorMldsaCache(const uint256& desc_id, uint32_t index, const uint256& key_hash, uint8_t kind);
    //! Every entry of the cache, group by group; stops at the first failed write.
    bool WriteDescriptorCacheItems(const uint256& desc_id, const DescriptorCache& cache);

    // Legacy key store.
    bool WriteKeyMetadata(const CKeyMetadata& meta, const CPubKey& pubkey, bool overwrite);
    //! The metadata (never over an existing one), then the "key" record.
    bool WriteKey(const CPubKey& pubkey, const CPrivKey& privkey, const CKeyMetadata& meta);
    //! The metadata, then "ckey"; an existing "ckey" keeps its stored bytes with the new checksum. Erases "key".
    bool WriteCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret, const CKeyMetadata& meta);
    bool WriteCScript(const uint160& hash, const CScript& redeem_script);
    bool WriteWatchOnly(const CScript& script, const CKeyMetadata& meta);
    bool EraseWatchOnly(const CScript& script);
    bool WritePool(int64_t index, const CKeyPool& keypool);
    bool ReadPool(int64_t index, CKeyPool& keypool);
    bool ErasePool(int64_t index);
    bool WriteHDChain(const CHDChain& chain);
    //! Erases every record of each type (not counted); false at the first failure.
    bool EraseRecords(const std::set<std::string>& types);

    // Transactions of the database; commit and abort run the listeners registered since the begin.
    bool TxnBegin();
    bool TxnCommit();
    bool TxnAbort();
    bool HasActiveTxn() { return m_batch->HasActiveTxn(); }
    //! Requires an open transaction on this batch.
    void RegisterTxnListener(const DbTxnListener& listener);

    /**
     * Reads every record into pwallet, a wallet with no key managers and no flags yet: the version and
     * flag records, then each record family in a fixed order. Only a load without any problem is
     * followed by the rewrites that keep the file current (upgraded transactions, the client version,
     * order positions, key-metadata and descriptor-cache upgrades, extraneous master keys). Takes the
     * wallet's lock for the whole load.
     */
    DBErrors LoadWallet(CWallet* pwallet);

private:
    //! Room reserved for a record key and a record value.
    static constexpr size_t KEY_RESERVE{1000};
    static constexpr size_t VALUE_RESERVE{10000};
    //! A flush is asked for on every this many counted changes of the database.
    static constexpr uint32_t FLUSH_EVERY{1000};

    template <typename... Fields>
    static DataStream Key(const std::string& type, const Fields&... fields)
    {
        DataStream key;
        key.reserve(KEY_RESERVE);
        key << type;
        ((key << fields), ...);
        return key;
    }
    template <typename... Fields>
    static DataStream Value(const Fields&... fields)
    {
        DataStream value;
        value.reserve(VALUE_RESERVE);
        ((value << fields), ...);
        return value;
    }
    //! Reads the record's value into out; false when absent or undecodable.
    template <typename T>
    bool Read(DataStream&& key, T& out)
    {
        DataStream value;
        if (!m_batch->ReadKey(std::move(key), value)) return false;
        try {
            value >> out;
        } catch (const std::ios_base::failure&) {
            return false;
        }
        return true;
    }
    bool WriteCounted(DataStream&& key, DataStream&& value, bool overwrite = true);
    /** Writes a record that must never change once written: true when it was written, or when the key
     *  already holds exactly value (a repeated write after an interrupted one). */
    bool WriteOnce(DataStream&& key, DataStream&& value);
    bool EraseCounted(DataStream&& key);
    void Counted();
    bool WriteExtPubKey(DataStream&& key, const CExtPubKey& xpub);
    void RunListeners(bool committed);

    std::unique_ptr<DatabaseBatch> m_batch;
    WalletDatabase& m_database;
    std::vector<DbTxnListener> m_txn_listeners;
};

/** The result of loading a wallet, ordered by severity: combined outcomes keep the largest value. */
enum class DBErrors : int {
    LOAD_OK = 0,
    NEED_RESCAN = 1,
    NEED_REWRITE = 2,
    EXTERNAL_SIGNER_SUPPORT_REQUIRED = 3,
    NONCRITICAL_ERROR = 4,
    TOO_NEW = 5,
    UNKNOWN_DESCRIPTOR = 6,
    LOAD_FAIL = 7,
    UNEXPECTED_LEGACY_ENTRY = 8,
    CORRUPT = 9,
};

/** The outcome of loading the records of one kind. */
struct LoadResult {
    //! The largest result of any record of the kind, or of the iteration itself.
    DBErrors result{DBErrors::LOAD_OK};
    //! Records handed to the loader, whatever each one's result.
    int32_t records{0};
};

/** Decodes one record and installs it in the wallet. The key stream is already past the record's type;
 *  a problem is a result other than LOAD_OK, with words for it in the error text (empty on entry).
 *  Malformed records may make the stream reads throw. */
using LoadFunc = std::function<DBErrors(CWallet* wallet, DataStream& key, DataStream& value, std::string& error)>;

/**
 * Hands every record whose key begins with the unread bytes of prefix (the serialized type, maybe
 * followed by further key fields) to load, in cursor order. Every record counts; results combine by
 * maximum and each failure's error text becomes a wallet log line. No cursor, or a cursor failure,
 * makes the result CORRUPT with a log line and ends the walk. A loader's exception passes through.
 * Called with the wallet's main lock held; takes no lock of its own.
 */
LoadResult LoadRecords(CWallet* wallet, DatabaseBatch& batch, const std::string& type, DataStream& prefix, LoadFunc load);
/** The same over the records of one type. */
LoadResult LoadRecords(CWallet* wallet, DatabaseBatch& batch, const std::string& type, LoadFunc load);

// The record families of a wallet, each called by WalletBatch::LoadWallet with the wallet's lock held.
// Every one reads its kinds with LoadRecords and combines the records' results by maximum; malformed
// records may make them throw, which the driver turns into CORRUPT.

/** The legacy key store's kinds; for a descriptor wallet only the proof that none exist.
 *  last_client is the client version that last wrote the file. */
DBErrors LoadLegacyWalletRecords(CWallet* pwallet, DatabaseBatch& batch, int last_client);
/** Descriptors with their caches and keys; a descriptor that does not parse is UNKNOWN_DESCRIPTOR. */
DBErrors LoadDescriptorWalletRecords(CWallet* pwallet, DatabaseBatch& batch, int last_client);
/** Labels, purposes, used marks and receive requests. */
DBErrors LoadAddressBookRecords(CWallet* pwallet, DatabaseBatch& batch);
/** Wallet transactions, locked coins and the next order position; fills the ids of the records to
 *  write again in their current form, and tells whether a transaction has no order position. */
DBErrors LoadTxRecords(CWallet* pwallet, DatabaseBatch& batch, std::vector<uint256>& upgraded_txs, bool& any_unordered);
/** The active receive and change managers of each output type. */
DBErrors LoadActiveSPKMs(CWallet* pwallet, DatabaseBatch& batch);
/** The encrypted master keys. */
DBErrors LoadDecryptionKeys(CWallet* pwallet, DatabaseBatch& batch);

/**
 * Runs func inside one transaction of batch: true when the transaction began, func returned true and
 * the commit succeeded. A false func aborts the transaction, so none of its writes remain. Each failure
 * writes a "walletdb" debug line naming process. An exception of func passes through with the
 * transaction still open: releasing the batch then rolls it back.
 */
bool RunWithinTxn(WalletBatch& batch, std::string_view process, const std::function<bool(WalletBatch&)>& func);
/** The same on a batch of its own over database, released (and so rolled back if still open) on return. */
bool RunWithinTxn(WalletDatabase& database, std::string_view process, const std::function<bool(WalletBatch&)>& func);

/**
 * One periodic flush pass over the loaded wallets of context: a database whose change count moved is
 * asked to flush once the count has stood still at least two whole seconds, unless that count was
 * already flushed. A pass that starts while another runs returns at once. Takes no wallet lock.
 */
void MaybeFlushWalletDatabases(WalletContext& context);

/** The store's failed writes so far (see WriteFailures); none for a store that is not SQLite. */
WriteFailures GetWriteFailures(const WalletDatabase& database);

/**
 * The failed writes of a store from the moment the watch is made: a step that wrote (also through
 * writes whose results it does not see) asks Failed() at its end, and FailureText() names the wallet
 * and the store's reason for the error it answers. Safe from any thread. It counts the failed writes
 * of every thread on the store: writes of the wallet's other work wait for the wallet's lock, so a
 * caller that holds it sees its own.
 */
class WriteFailureWatch
{
public:
    explicit WriteFailureWatch(const WalletDatabase& database) : m_database{database}, m_before{GetWriteFailures(database).count} {}

    //! Whether a write of the store failed since the watch was made.
    bool Failed() const { return GetWriteFailures(m_database).count != m_before; }
    /** "a write to the wallet file of <wallet> failed", then ": " and the store's reason for its latest
     *  failed write when one failed since; wallet is the wallet's display name. */
    std::string FailureText(const std::string& wallet) const;

private:
    const WalletDatabase& m_database;
    const uint64_t m_before;
};

/**
 * Opens the wallet database at path: an SQLite database (created when nothing, or an empty directory,
 * is there) or, only when options.require_format asks for BERKELEY_RO, the read-only legacy reader.
 * Null on refusal, with the status and the reason as untranslated text; when an implementation was
 * asked to open, its result, status and error are handed back unchanged. Only reads the file system
 * before that; holds no lock and may run on any thread.
 */
std::unique_ptr<WalletDatabase> MakeWalletDatabase(const fs::path& path, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error);

/** What MakeNewWalletDatabase made, for the caller to finish or discard. */
struct NewWalletStore {
    //! The store file under its temporary name (CreatingWalletFile); empty until it was made.
    fs::path file;
    //! The outermost directory made for it (the wallet path, or a parent of it that was missing too);
    //! empty when the wallet path was there already.
    fs::path directories_made;
    //! The file an unfinished creation had left, which this one replaced; empty when there was none.
    fs::path replaced_unfinished;
};

/**
 * Opens the store of a wallet to be created at path: refused as MakeWalletDatabase refuses a creation
 * there (the options' require_create is implied). An SQLite store is made as CreatingWalletFile(path),
 * so that nothing stands under the database file's name until FinishNewWalletDatabase moves the
 * whole store there: a creation that fails or is killed leaves no wallet. A file of that name that an
 * earlier creation left is replaced, unless its lock cannot be taken (another process builds it; then
 * FAILED_LOAD). Verified when options.verify is set (FAILED_VERIFY). Whatever fails leaves nothing
 * made. Other formats go to their openers as MakeWalletDatabase sends them, which make nothing.
 */
std::unique_ptr<WalletDatabase> MakeNewWalletDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status,
                                                      bilingual_str& error, NewWalletStore& made);
/** Moves the closed store of a new wallet at path to the database file's name, never over a file
 *  there, and syncs the directory. False with status and error set (FAILED_ALREADY_EXISTS when a
 *  database took the name meanwhile); the store then stays under its temporary name. */
bool FinishNewWalletDatabase(const fs::path& path, DatabaseStatus& status, bilingual_str& error);
/** Removes the store file (when not empty) with its journal, then the directories made for path
 *  (RemoveMadeDirectories). Failures are logged. */
void DiscardNewWalletDatabase(const fs::path& file, const fs::path& path, const fs::path& directories_made);

/** Makes path and every missing parent of it as directories: the outermost directory made (path
 *  itself when only it was missing), or empty when path was there. Throws as
 *  CreateDirectoriesIfMissing does. */
fs::path CreateWalletDirectories(const fs::path& path);
/** Removes what CreateWalletDirectories made for path, innermost first, as long as each directory is
 *  empty: path, then its parents up to and including outermost. Nothing when outermost is empty; a
 *  directory that something else has filled meanwhile stays, and so do those above it. */
void RemoveMadeDirectories(const fs::path& path, const fs::path& outermost);

} // namespace wallet

#endif // TARNWICK_WALLET_WALLETDB_H
