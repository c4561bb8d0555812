// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Loading a wallet from its records: one loader per record family, and the driver that runs them.

#include <wallet/walletdb.h>

#include <clientversion.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/keypath.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <exception>
#include <ios>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

//! Encrypted legacy wallets last written by these client versions need their file rewritten.
constexpr int CLIENT_VERSION_REWRITE_A{40000};
constexpr int CLIENT_VERSION_REWRITE_B{50000};

//! Old transaction values stored a version number in the time-received-is-tx-time field.
constexpr uint32_t OLD_TX_VERSION_FIRST{31404};
// Both ends belong to the range. An ordinary flag value of 0 or 1 lies far below it, so
// FillWalletTx can tell a stored version number from a flag by value alone.
constexpr uint32_t OLD_TX_VERSION_LAST{31703};

//! The elements of a legacy HD key path: m/0'/<chain>'/<index>'.
constexpr size_t HD_PATH_ELEMENTS{3};
// Hardened 0 and hardened 1 as they stand in a parsed path: 0x80000000 for the external
// (receiving) chain, 0x80000001 for the internal (change) chain.
constexpr uint32_t HD_EXTERNAL_CHAIN{HARDENED_BIT};
constexpr uint32_t HD_INTERNAL_CHAIN{HARDENED_BIT | 1};

// Takes the higher enumerator, so DBErrors must stay ordered from mildest to worst. A new value
// put in the wrong place would let a small problem hide a large one; the std::max calls and the
// comparisons with NONCRITICAL_ERROR below lean on the same order.
DBErrors Worse(DBErrors a, DBErrors b) { return std::max(a, b); }

/** The serialized record type: the prefix of exactly the keys of that type. */
DataStream TypePrefix(const std::string& type)
{
    DataStream prefix;
    // A string is serialized with its length in front, which keeps a type from matching a longer
    // one that starts alike: "key" gives 03 6b 65 79, while "keymeta" starts with 07.
    prefix << type;
    return prefix;
}

/** The serialized record type and descriptor id: the prefix of that descriptor's records of the type. */
DataStream DescriptorPrefix(const std::string& type, const uint256& id)
{
    DataStream prefix;
    // The id follows as 32 raw bytes without a length, just as in the stored keys, so a cursor on
    // this prefix stays within one descriptor's records.
    prefix << type << id;
    return prefix;
}

/** Runs load, turning every exception into CORRUPT with its message (unless a text was set already). */
template <typename Load>
DBErrors CatchAsCorrupt(std::string& error, Load load)
{
    try {
        // A result that load returns passes through unchanged, including CORRUPT with an error
        // text load has set itself. Exceptions not derived from std::exception are not caught
        // here.
        return load();
    } catch (const std::exception& e) {
        // A text set before the throw describes the problem better than a general stream message,
        // so it is kept.
        if (error.empty()) error = e.what();
        return DBErrors::CORRUPT;
    }
}

/** The legacy key store, made when the wallet has none; a wallet that cannot have one is corrupt. */
LegacyDataSPKM& LegacyStore(CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // Whichever legacy record is read first brings the store into being; later loaders get the
    // same one. Throwing instead of returning null lets the callers chain straight onto the
    // reference.
    LegacyDataSPKM* store{wallet.GetOrCreateLegacyDataSPKM()};
    if (store == nullptr) throw std::runtime_error("Error reading wallet database: no legacy key store for legacy records");
    return *store;
}

// Reads the key from the current stream position and returns it untested. Loaders for which a bad
// key means corruption call IsValid() on the result themselves.
CPubKey ReadPubKey(DataStream& stream)
{
    CPubKey pubkey;
    stream >> Using<PubKeyFormatter>(pubkey);
    return pubkey;
}

// The record loaders share this parameter list so that LoadRecords can take them directly; those
// needing further state are wrapped in a lambda with the same list. The key stream stands just
// past the record type when a loader gets it, so reading starts with the type's own fields.
DBErrors LoadHDChainRecord(CWallet* pwallet, DataStream&, DataStream& value, std::string& error)
{
    return CatchAsCorrupt(error, [&] {
        LOCK(pwallet->cs_wallet);
        CHDChain chain;
        value >> chain;
        LegacyStore(*pwallet).LoadHDChain(chain);
        return DBErrors::LOAD_OK;
    });
}

// The public key comes from the record key, the private key and optional checksum from the value.
// The two halves are checked against each other before the store sees them, either by checksum or
// by LoadDer.
DBErrors LoadKeyRecord(CWallet* pwallet, DataStream& key, DataStream& value, std::string& error)
{
    return CatchAsCorrupt(error, [&] {
        LOCK(pwallet->cs_wallet);
        const CPubKey pubkey{ReadPubKey(key)};
        if (!pubkey.IsValid()) {
            error = "Error reading wallet database: CPubKey corrupt";
            return DBErrors::CORRUPT;
        }
        CPrivKey privkey;
        value >> privkey;
        // Old values end after the private key; an all-zero checksum means none was computed.
        uint256 checksum;
        // The value is read to its end only if bytes are left; reading unconditionally would throw
        // on old records and turn a good key into CORRUPT.
        if (!value.empty()) value >> checksum;
        const bool checked{!checksum.IsNull()};
        if (checked && KeyRecordChecksum(pubkey, privkey) != checksum) {
            error = "Error reading wallet database: CPubKey/CPrivKey corrupt";
            return DBErrors::CORRUPT;
        }
        CKey secret;
        // A matching checksum over both halves already shows that they belong together, so the
        // costly derivation of the public key is skipped. Without a checksum, LoadDer has to make
        // that comparison, or a mismatched pair would be accepted.
        if (!secret.LoadDer(privkey, pubkey, /*fSkipCheck=*/checked)) {
            error = "Error reading wallet database: CPrivKey corrupt";
            return DBErrors::CORRUPT;
        }
        if (!LegacyStore(*pwallet).LoadKey(secret, pubkey)) {
            error = "Error reading wallet database: LegacyDataSPKM::LoadKey failed";
            return DBErrors::CORRUPT;
        }
        return DBErrors::LOAD_OK;
    });
}

DBErrors LoadCryptedKeyRecord(CWallet* pwallet, DataStream& key, DataStream& value, std::string& error)
{
    return CatchAsCorrupt(error, [&] {
        LOCK(pwallet->cs_wallet);
        const CPubKey pubkey{ReadPubKey(key)};
        if (!pubkey.IsValid()) {
            error = "Error reading wallet database: CPubKey corrupt";
            return DBErrors::CORRUPT;
        }
        std::vector<unsigned char> crypted;
        value >> crypted;
        // Stays false for old records that end after the ciphertext; the store is told so through
        // the last argument of LoadCryptedKey. No decryption happens here, as the master key is
        // not available during loading.
        bool checksum_valid{false};
        if (!value.empty()) {
            uint256 checksum;
            value >> checksum;
            // Unlike in LoadKeyRecord, a checksum that is present must match whatever its value;
            // there is no exemption for a null one.
            if (CryptedKeyChecksum(crypted) != checksum) {
                error = "Error reading wallet database: Encrypted key corrupt";
                return DBErrors::CORRUPT;
            }
            checksum_valid = true;
        }
        if (!LegacyStore(*pwallet).LoadCryptedKey(pubkey, crypted, checksum_valid)) {
            error = "Error reading wallet database: LegacyDataSPKM::LoadCryptedKey failed";
            return DBErrors::CORRUPT;
        }
        return DBErrors::LOAD_OK;
    });
}

DBErrors LoadCScriptRecord(CWallet* pwallet, DataStream& key, DataStream& value, std::string& error)
{
    LOCK(pwallet->cs_wallet);
    uint160 hash;
    key >> hash;
    CScript script;
    value.ReadScript(script);
    if (!LegacyStore(*pwallet).LoadCScript(script)) {
        error = "Error reading wallet database: LegacyDataSPKM::LoadCScript failed";
        // Milder than CORRUPT: the remaining families are still read and the wallet summary is
        // still logged. LoadWallet does, however, skip its upgrades and writes, because the result
        // is no longer LOAD_OK.
        return DBErrors::NONCRITICAL_ERROR;
    }
    return DBErrors::LOAD_OK;
}

/** The HD chain position a legacy key path names; none (with the reason in error) for a path that is
 *  not m/0'/0'/i' or m/0'/1'/i'. */
std::optional<std::pair<uint32_t, bool>> HDChainPosition(const CKeyMetadata& meta, std::string& error)
{
    // The seed itself.
    if (meta.hdKeypath == "s" || meta.hdKeypath == "m") return std::make_pair(uint32_t{0}, false);
    KeyPath path;
    // The parsed path of the key origin takes precedence; the text form is parsed only for
    // metadata that has no origin.
    if (meta.has_key_origin) {
        path = meta.key_origin.path;
    } else if (!ParseHdKeypath(meta.hdKeypath, path)) {
        error = "Error reading wallet database: keymeta with invalid HD keypath";
        return std::nullopt;
    }
    // The length test must come first, since the checks below index elements 0 to 2 directly.
    if (path.size() != HD_PATH_ELEMENTS) {
        error = "Error reading wallet database: keymeta found with unexpected path";
        return std::nullopt;
    }
    if (path[0] != HARDENED_BIT) {
        error = strprintf("Unexpected path index of 0x%08x (expected 0x80000000) for the element at index 0", path[0]);
        return std::nullopt;
    }
    if (path[1] != HD_EXTERNAL_CHAIN && path[1] != HD_INTERNAL_CHAIN) {
        error = strprintf("Unexpected path index of 0x%08x (expected 0x80000000 or 0x80000001) for the element at index 1", path[1]);
        return std::nullopt;
    }
    // The last element has to be hardened too. An unhardened 5 (0x00000005) is refused, whereas 5'
    // (0x80000005) passes.
    if ((path[2] & HARDENED_BIT) == 0) {
        error = strprintf("Unexpected path index of 0x%08x (expected to be greater than or equal to 0x80000000)", path[2]);
        return std::nullopt;
    }
    // The hardened bit is stripped to give the plain index: m/0'/1'/5' yields 5 and true,
    // m/0'/0'/5' yields 5 and false.
    return std::make_pair(path[2] & ~HARDENED_BIT, path[1] == HD_INTERNAL_CHAIN);
}

/** Installs the key metadata, then advances the counters of its seed's chain in hd_chains. */
DBErrors LoadKeyMetaRecord(CWallet* pwallet, DataStream& key, DataStream& value, std::string& error,
                           std::map<CKeyID, CHDChain>& hd_chains)
{
    LOCK(pwallet->cs_wallet);
    const CPubKey pubkey{ReadPubKey(key)};
    CKeyMetadata meta;
    value >> meta;
    // Done before the path is looked at, so a key with an odd path still keeps its metadata; only
    // the chain counters miss out.
    LegacyStore(*pwallet).LoadKeyMetadata(pubkey.GetID(), meta);

    // Metadata from before HD data, without a seed or without a path belongs to no HD chain. That
    // is normal for imported or pre-HD keys and not an error.
    if (meta.nVersion < CKeyMetadata::VERSION_WITH_HDDATA || meta.hd_seed_id.IsNull() || meta.hdKeypath.empty()) {
        return DBErrors::LOAD_OK;
    }
    const std::optional<std::pair<uint32_t, bool>> position{HDChainPosition(meta, error)};
    // HDChainPosition has put the reason into error. The chain map is left untouched, so an
    // unusable path creates no chain entry.
    if (!position) return DBErrors::NONCRITICAL_ERROR;
    const auto [index, internal]{*position};
    // The first key seen for a seed creates its chain; later keys of the same seed find it and
    // only move the counters, whatever order the records come in.
    auto [it, inserted]{hd_chains.try_emplace(meta.hd_seed_id)};
    CHDChain& chain{it->second};
    if (inserted) {
        chain.nVersion = CHDChain::VERSION_HD_BASE;
        chain.seed_id = meta.hd_seed_id;
    }
    if (internal) {
        // One internal key proves that the seed used separate change addresses, so the version is
        // raised from the base set above and is not lowered again by later external keys.
        chain.nVersion = CHDChain::VERSION_HD_CHAIN_SPLIT;
        // A counter is the next index to use, hence the plus one. With indexes 5, 2 and 7 it goes
        // 6, 6, 8. The index is below 0x80000000 after the bit was stripped, so adding one cannot
        // overflow.
        chain.nInternalChainCounter = std::max(chain.nInternalChainCounter, index + 1);
    } else {
        chain.nExternalChainCounter = std::max(chain.nExternalChainCounter, index + 1);
    }
    return DBErrors::LOAD_OK;
}

/** Hands every chain found in key metadata, except the active one, to the legacy store. */
DBErrors LoadInactiveHDChains(CWallet& wallet, const std::map<CKeyID, CHDChain>& hd_chains) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // Without HD metadata there is nothing to hand over, and a wallet without a legacy store must
    // not be called corrupt for that.
    if (hd_chains.empty()) return DBErrors::LOAD_OK;
    // Asks for an existing store without making one: an entry in hd_chains means that
    // LoadKeyMetaRecord has already gone through LegacyStore, so a missing store here is an
    // inconsistency.
    LegacyDataSPKM* store{wallet.GetLegacyDataSPKM()};
    if (store == nullptr) {
        wallet.WalletLogPrintf("Inactive HD Chains found but no Legacy ScriptPubKeyMan\n");
        return DBErrors::CORRUPT;
    }
    // The seed id is copied out under the store's own lock, which is released again before the
    // loop.
    const CKeyID active_seed{WITH_LOCK(store->cs_KeyStore, return store->GetHDChain().seed_id)};
    for (const auto& [seed_id, chain] : hd_chains) {
        // The active chain was installed from its own record by LoadHDChainRecord. Adding it here
        // as well would list the same seed as active and inactive.
        if (seed_id != active_seed) store->AddInactiveHDChain(chain);
    }
    return DBErrors::LOAD_OK;
}

DBErrors LoadWatchOnlyRecord(CWallet* pwallet, DataStream& key, DataStream& value, std::string&)
{
    LOCK(pwallet->cs_wallet);
    CScript script;
    // The script is the record key itself; the value holds nothing but the mark.
    key.ReadScript(script);
    uint8_t mark;
    value >> mark;
    // A record with another mark is passed over without an error and does not create a legacy
    // store.
    if (mark == RECORD_MARK) LegacyStore(*pwallet).LoadWatchOnly(script);
    return DBErrors::LOAD_OK;
}

DBErrors LoadWatchMetaRecord(CWallet* pwallet, DataStream& key, DataStream& value, std::string&)
{
    LOCK(pwallet->cs_wallet);
    CScript script;
    key.ReadScript(script);
    CKeyMetadata meta;
    value >> meta;
    // Metadata is filed under the script's id and not the script, the counterpart of
    // pubkey.GetID() in LoadKeyMetaRecord.
    LegacyStore(*pwallet).LoadScriptMetadata(CScriptID{script}, meta);
    return DBErrors::LOAD_OK;
}

DBErrors LoadPoolRecord(CWallet* pwallet, DataStream& key, DataStream& value, std::string&)
{
    LOCK(pwallet->cs_wallet);
    int64_t index;
    key >> index;
    CKeyPool keypool;
    value >> keypool;
    LegacyStore(*pwallet).LoadKeyPool(index, keypool);
    return DBErrors::LOAD_OK;
}

DBErrors LoadDefaultKeyRecord(CWallet*, DataStream&, DataStream& value, std::string& error)
{
    CPubKey pubkey;
    try {
        pubkey = ReadPubKey(value);
    } catch (const std::exception& e) {
        error = e.what();
        return DBErrors::CORRUPT;
    }
    // Only checked: the key is not used any more.
    if (!pubkey.IsValid()) {
        error = "Error reading wallet database: Default Key corrupt";
        return DBErrors::CORRUPT;
    }
    return DBErrors::LOAD_OK;
}

DBErrors LoadOldKeyRecord(CWallet*, DataStream&, DataStream&, std::string& error)
{
    error = "Found unsupported 'wkey' record, try loading with version 0.18";
    // Such a record cannot be converted here, so its mere presence fails the load; neither key nor
    // value is read.
    return DBErrors::LOAD_FAIL;
}

/** A descriptor wallet holds no legacy record: LOAD_OK, or why not. */
DBErrors CheckNoLegacyRecords(CWallet& wallet, DatabaseBatch& batch)
{
    // Takes one cursor per legacy type and asks each for a single record, so the check stays cheap
    // however large the wallet is.
    for (const std::string& type : DBKeys::LEGACY_TYPES) {
        const DataStream prefix{TypePrefix(type)};
        const std::unique_ptr<DatabaseCursor> cursor{batch.GetNewPrefixCursor(prefix)};
        if (!cursor) {
            wallet.WalletLogPrintf("Error getting database cursor for '%s' records\n", type);
            return DBErrors::CORRUPT;
        }
        DataStream key;
        DataStream value;
        // DONE at the very first step is the one good answer. A record found and a read that fails
        // both end in a refusal of the wallet.
        if (cursor->Next(key, value) != DatabaseCursor::Status::DONE) {
            wallet.WalletLogPrintf("Error: Unexpected legacy entry found in descriptor wallet %s. The wallet might have been tampered with or created with malicious intent.\n",
                                   wallet.GetName());
            return DBErrors::UNEXPECTED_LEGACY_ENTRY;
        }
    }
    return DBErrors::LOAD_OK;
}

DBErrors LoadNameRecord(CWallet* pwallet, DataStream& key, DataStream& value, std::string&)
{
    LOCK(pwallet->cs_wallet);
    std::string address;
    key >> address;
    std::string label;
    value >> label;
    // The subscript creates the address book entry when it is absent. Label and purpose are
    // separate records for the same address, and either may be the one that creates the entry.
    pwallet->m_address_book[DecodeAddress(address)].label = label;
    return DBErrors::LOAD_OK;
}

DBErrors LoadPurposeRecord(CWallet* pwallet, DataStream& key, DataStream& value, std::string&)
{
    LOCK(pwallet->cs_wallet);
    std::string address;
    key >> address;
    std::string text;
    value >> text;
    const std::optional<AddressPurpose> purpose{PurposeFromString(text)};
    if (!purpose) pwallet->WalletLogPrintf("Warning: nonstandard purpose string '%s' for address '%s'\n", text, address);
    // A purpose text that is not recognized is stored as no purpose, after the warning. The entry
    // and its label remain usable and the load result is not affected.
    pwallet->m_address_book[DecodeAddress(address)].purpose = purpose;
    return DBErrors::LOAD_OK;
}

DBErrors LoadDestDataRecord(CWallet* pwallet, DataStream& key, DataStream& value, std::string&)
{
    LOCK(pwallet->cs_wallet);
    std::string address;
    std::string data_key;
    key >> address >> data_key;
    const CTxDestination dest{DecodeAddress(address)};
    // Other data keys are ignored without an error. The value is read only for receive requests;
    // for the used mark, the record's existence says enough.
    if (data_key == DESTDATA_USED) {
        pwallet->LoadAddressUsed(dest);
    } else if (data_key.starts_with(DESTDATA_RECEIVE_REQUEST)) {
        std::string request;
        value >> request;
        // What follows the prefix in the data key is the request's id: with a prefix two
        // characters long, substr(2) passes on the rest.
        pwallet->LoadAddressReceiveRequest(dest, data_key.substr(DESTDATA_RECEIVE_REQUEST.size()), request);
    }
    return DBErrors::LOAD_OK;
}

/** Reads the wallet transaction of a "tx" record into wtx, a new entry of the wallet; false (the record
 *  refused) when the entry existed already or the transaction is not the one the key names. */
bool FillWalletTx(CWallet& wallet, const Txid& txid, DataStream& value, CWalletTx& wtx, bool new_tx, std::string& error,
                  DBErrors& result, std::vector<uint256>& upgraded_txs, bool& any_unordered)
{
    if (!new_tx) {
        error = "Error: Corrupt transaction found. This can be fixed by removing transactions from wallet and rescanning.";
        result = DBErrors::CORRUPT;
        return false;
    }
    value >> wtx;
    // The transaction's own hash must equal the id in the key. On a mismatch result stays LOAD_OK,
    // and the false return makes LoadTxRecord ask for a rescan. This comes before the repairs
    // below, so that a refused transaction is not queued for rewriting.
    if (wtx.GetHash() != txid) return false;

    const uint32_t old_field{wtx.m_time_received_is_tx_time};
    if (old_field >= OLD_TX_VERSION_FIRST && old_field <= OLD_TX_VERSION_LAST) {
        // Some old records end here, others carry the real flag in extra bytes. For a field of
        // 31500 with nothing left, the flag becomes 0. With the bytes 01 00 00 left, they are read
        // as flag 1, an unused 0 and an empty string, and the flag becomes 1.
        if (value.empty()) {
            wallet.WalletLogPrintf("LoadWallet() repairing tx ver=%d %s\n", old_field, txid.ToString());
            wtx.m_time_received_is_tx_time = 0;
        } else {
            uint8_t time_received_is_tx_time;
            uint8_t unused_byte;
            std::string unused_text;
            value >> time_received_is_tx_time >> unused_byte >> unused_text;
            wallet.WalletLogPrintf("LoadWallet() upgrading tx ver=%d %d %s\n", old_field, time_received_is_tx_time, txid.ToString());
            wtx.m_time_received_is_tx_time = time_received_is_tx_time;
        }
        // Only remembered here, not written: a cursor is still walking the transaction records,
        // and LoadWallet writes them back only if the whole load succeeds.
        upgraded_txs.push_back(txid.ToUint256());
    }
    // A position of -1 means none was assigned. LoadWallet reacts to the flag by calling
    // AssignMissingOrderPositions once everything is loaded.
    if (wtx.m_order_pos == -1) any_unordered = true;
    return true;
}

DBErrors LoadTxRecord(CWallet* pwallet, DataStream& key, DataStream& value, std::string& error,
                      std::vector<uint256>& upgraded_txs, bool& any_unordered, std::vector<CWalletTx*>& order_later)
{
    LOCK(pwallet->cs_wallet);
    Txid txid;
    key >> txid;
    DBErrors result{DBErrors::LOAD_OK};
    // The callback can only answer true or false, so it hands its error text and severity out
    // through the captured references. The value stream is captured too and is read when the
    // wallet supplies the entry to fill.
    const bool loaded{pwallet->LoadToWallet(txid, [&](CWalletTx& wtx, bool new_tx) {
        return FillWalletTx(*pwallet, txid, value, wtx, new_tx, error, result, upgraded_txs, any_unordered);
    }, &order_later)};
    // Worse matters here: a duplicate has already set CORRUPT, which must not be replaced by the
    // milder NEED_RESCAN.
    if (!loaded) result = Worse(result, DBErrors::NEED_RESCAN);
    return result;
}

DBErrors LoadLockedUTXORecord(CWallet* pwallet, DataStream& key, DataStream&, std::string&)
{
    LOCK(pwallet->cs_wallet);
    COutPoint outpoint;
    key >> outpoint;
    // No batch is passed, as the lock being installed comes from the database and needs no writing
    // back.
    pwallet->LockCoin(outpoint, /*batch=*/nullptr);
    return DBErrors::LOAD_OK;
}

DBErrors LoadOrderPosNextRecord(CWallet* pwallet, DataStream&, DataStream& value, std::string& error)
{
    LOCK(pwallet->cs_wallet);
    try {
        value >> pwallet->m_next_order_pos;
    } catch (const std::exception& e) {
        error = e.what();
        // A lost counter is not treated as corruption, since the transactions carry their own
        // positions.
        return DBErrors::NONCRITICAL_ERROR;
    }
    return DBErrors::LOAD_OK;
}

/** Coinbases of blocks that left the active chain can never confirm again. */
void AbandonInactiveCoinbases(CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    for (auto& [txid, wtx] : wallet.mapWallet) {
        // Both conditions are needed. An inactive ordinary transaction may still be mined again
        // and is left alone; an inactive coinbase cannot, as it is tied to its block.
        if (wtx.IsCoinBase() && wtx.isInactive()) wallet.AbandonTransaction(wtx, /*with_coinbase=*/true);
    }
}

DBErrors LoadActiveSPKMRecord(CWallet* pwallet, DataStream& key, DataStream& value, std::string& error, bool internal,
                              std::set<std::pair<OutputType, bool>>& seen)
{
    LOCK(pwallet->cs_wallet);
    uint8_t type_byte;
    key >> type_byte;
    uint256 id;
    value >> id;
    // A byte beyond the known types names no output type at all.
    if (type_byte > static_cast<uint8_t>(OutputType::UNKNOWN)) {
        error = strprintf("Error reading wallet database: unknown output type %u in an active ScriptPubKeyMan record", type_byte);
        return DBErrors::CORRUPT;
    }
    const OutputType type{static_cast<OutputType>(type_byte)};
    // The pair is what has to be unique: one output type may have an external and an internal
    // manager, but a second external one for the same type is refused before it could replace the
    // first.
    if (!seen.emplace(type, internal).second) {
        error = "Multiple ScriptpubKeyMans specified for a single type";
        return DBErrors::CORRUPT;
    }
    pwallet->LoadActiveScriptPubKeyMan(id, type, internal);
    return DBErrors::LOAD_OK;
}

DBErrors LoadMasterKeyRecord(CWallet* pwallet, DataStream& key, DataStream& value, std::string& error)
{
    LOCK(pwallet->cs_wallet);
    try {
        uint32_t id;
        key >> id;
        CMasterKey master_key;
        value >> master_key;
        // emplace leaves an existing entry alone and reports the clash, so a repeated id cannot
        // silently replace a master key that encrypted keys depend on.
        if (!pwallet->m_master_keys.emplace(id, master_key).second) {
            error = strprintf("Error reading wallet database: duplicate CMasterKey id %u", id);
            return DBErrors::CORRUPT;
        }
        // Keeps the highest id seen, independent of record order: ids 1, 4 and 2 leave 4.
        pwallet->m_master_key_max_id = std::max(pwallet->m_master_key_max_id, static_cast<unsigned int>(id));
    } catch (const std::exception& e) {
        if (error.empty()) error = e.what();
        return DBErrors::CORRUPT;
    }
    return DBErrors::LOAD_OK;
}

// ---- Descriptors ----

/** The 74-byte extended key encoding of a cache value; none (with the reason in error) when it is shorter. */
std::optional<CExtPubKey> ReadCachedXpub(DataStream& value, std::string& error)
{
    std::vector<unsigned char> encoded;
    value >> encoded;
    // Decode reads a fixed 74 bytes from the buffer without knowing its length, so a shorter value
    // has to be stopped here.
    if (encoded.size() < VEP32_EXTKEY_SIZE) {
        error = "Error reading wallet database: descriptor cache record is the wrong size";
        return std::nullopt;
    }
    CExtPubKey xpub;
    xpub.Decode(encoded.data());
    return xpub;
}

DBErrors LoadXpubCacheRecord(DataStream& key, DataStream& value, std::string& error, DescriptorCache& cache)
{
    uint256 desc_id;
    uint32_t key_exp_index;
    key >> desc_id >> key_exp_index;
    // A key ending after the key position holds the parent key; one more index holds a derived key.
    const bool parent{key.empty()};
    uint32_t der_index{0};
    if (!parent) key >> der_index;
    const std::optional<CExtPubKey> xpub{ReadCachedXpub(value, error)};
    if (!xpub) return DBErrors::CORRUPT;
    if (parent) {
        // The descriptor id from the key is not needed further: the caller's prefix has already
        // limited the records to one descriptor, whose cache this is.
        cache.StoreParentXpub(key_exp_index, *xpub);
    } else {
        cache.StoreDerivedXpub(key_exp_index, der_index, *xpub);
    }
    return DBErrors::LOAD_OK;
}

DBErrors LoadLastHardenedCacheRecord(DataStream& key, DataStream& value, std::string& error, DescriptorCache& cache)
{
    uint256 desc_id;
    uint32_t key_exp_index;
    key >> desc_id >> key_exp_index;
    const std::optional<CExtPubKey> xpub{ReadCachedXpub(value, error)};
    if (!xpub) return DBErrors::CORRUPT;
    cache.StoreLastHardenedXpub(key_exp_index, *xpub);
    return DBErrors::LOAD_OK;
}

DBErrors LoadMldsaCacheRecord(DataStream& key, DataStream& value, std::string& error, DescriptorCache& cache)
{
    uint256 desc_id;
    uint32_t index;
    key >> desc_id >> index;
    std::vector<unsigned char> entry;
    value >> entry;
    // The size must match exactly. The lines below take the first 32 bytes as the key hash and
    // then the byte at offset 32, so a short entry would be read past its end.
    if (entry.size() != MLDSA_CACHE_ENTRY_SIZE) {
        error = "Error reading wallet database: Dilithium descriptor cache record is the wrong size";
        return DBErrors::CORRUPT;
    }
    const uint256 key_hash{std::span<const unsigned char>{entry.data(), uint256::size()}};
    cache.StoreMldsaKeyEntry(index, key_hash, entry[uint256::size()]);
    return DBErrors::LOAD_OK;
}

DBErrors LoadDescriptorKeyRecord(DataStream& key, DataStream& value, std::string& error, DescriptorScriptPubKeyMan& spkm)
{
    uint256 desc_id;
    key >> desc_id;
    const CPubKey pubkey{ReadPubKey(key)};
    if (!pubkey.IsValid()) {
        error = "Error reading wallet database: descriptor unencrypted key CPubKey corrupt";
        return DBErrors::CORRUPT;
    }
    CPrivKey privkey;
    uint256 checksum;
    // The checksum is a fixed part of this record, in contrast to the legacy key record; a value
    // that ends before it makes the read throw.
    value >> privkey >> checksum;
    if (KeyRecordChecksum(pubkey, privkey) != checksum) {
        error = "Error reading wallet database: descriptor unencrypted key CPubKey/CPrivKey corrupt";
        return DBErrors::CORRUPT;
    }
    CKey secret;
    // The check can be skipped without condition here, because the checksum comparison above has
    // been passed in every case that gets this far.
    if (!secret.LoadDer(privkey, pubkey, /*fSkipCheck=*/true)) {
        error = "Error reading wallet database: descriptor unencrypted key CPrivKey corrupt";
        return DBErrors::CORRUPT;
    }
    spkm.LoadKey(pubkey.GetID(), secret);
    return DBErrors::LOAD_OK;
}

DBErrors LoadDescriptorCryptedKeyRecord(DataStream& key, DataStream& value, std::string& error, DescriptorScriptPubKeyMan& spkm)
{
    uint256 desc_id;
    key >> desc_id;
    const CPubKey pubkey{ReadPubKey(key)};
    if (!pubkey.IsValid()) {
        error = "Error reading wallet database: descriptor encrypted key CPubKey corrupt";
        return DBErrors::CORRUPT;
    }
    std::vector<unsigned char> crypted;
    value >> crypted;
    // Nothing is decrypted: the manager receives the key id, public key and ciphertext as stored.
    spkm.LoadCryptedKey(pubkey.GetID(), pubkey, crypted);
    return DBErrors::LOAD_OK;
}

/** Key counts over all descriptors, for the summary line. */
struct DescriptorKeyCounts {
    int32_t plain{0};
    int32_t crypted{0};
};

/** The error text of a descriptor that does not parse. */
std::string UnrecognizedDescriptorText(const CWallet& wallet, int last_client, const std::string& details)
{
    std::string text{strprintf("Error: Unrecognized descriptor found in wallet %s. ", wallet.GetName())};
    // The wallet's last writer decides the hint. If it is newer than this build, an unknown
    // descriptor is most likely a newer kind; otherwise damage or incompatibility is the better
    // guess.
    text += last_client > CLIENT_VERSION ? "The wallet might have been created on a newer version. "
                                         : "The database might be corrupted or the software version is not compatible with one of your wallet descriptors. ";
    text += "Please try running the latest software version";
    return strprintf("%s\nDetails: %s", text, details);
}

/** The caches and keys stored for the descriptor of id, installed in its manager; the worst result. */
DBErrors LoadDescriptorChildren(CWallet& wallet, DatabaseBatch& batch, const uint256& id, DescriptorScriptPubKeyMan& spkm,
                                DescriptorKeyCounts& counts)
{
    // The three cache families below fill this one object, which is then handed to the manager in
    // a single call. Their results are kept apart and judged at the end, so a bad cache record
    // does not keep the keys from being read.
    DescriptorCache cache;
    DataStream cache_prefix{DescriptorPrefix(DBKeys::WALLETDESCRIPTORCACHE, id)};
    const LoadResult xpubs{LoadRecords(&wallet, batch, DBKeys::WALLETDESCRIPTORCACHE, cache_prefix,
                                       [&cache](CWallet*, DataStream& key, DataStream& value, std::string& error) {
                                           return LoadXpubCacheRecord(key, value, error, cache);
                                       })};
    DataStream lh_prefix{DescriptorPrefix(DBKeys::WALLETDESCRIPTORLHCACHE, id)};
    const LoadResult last_hardened{LoadRecords(&wallet, batch, DBKeys::WALLETDESCRIPTORLHCACHE, lh_prefix,
                                               [&cache](CWallet*, DataStream& key, DataStream& value, std::string& error) {
                                                   return LoadLastHardenedCacheRecord(key, value, error, cache);
                                               })};
    DataStream mldsa_prefix{DescriptorPrefix(DBKeys::WALLETDESCRIPTORMLDSACACHE, id)};
    const LoadResult mldsa{LoadRecords(&wallet, batch, DBKeys::WALLETDESCRIPTORMLDSACACHE, mldsa_prefix,
                                       [&cache](CWallet*, DataStream& key, DataStream& value, std::string& error) {
                                           return LoadMldsaCacheRecord(key, value, error, cache);
                                       })};
    spkm.LoadCache(cache);

    DataStream key_prefix{DescriptorPrefix(DBKeys::WALLETDESCRIPTORKEY, id)};
    const LoadResult keys{LoadRecords(&wallet, batch, DBKeys::WALLETDESCRIPTORKEY, key_prefix,
                                      [&spkm](CWallet*, DataStream& key, DataStream& value, std::string& error) {
                                          return LoadDescriptorKeyRecord(key, value, error, spkm);
                                      })};
    counts.plain += keys.records;
    DataStream ckey_prefix{DescriptorPrefix(DBKeys::WALLETDESCRIPTORCKEY, id)};
    const LoadResult crypted{LoadRecords(&wallet, batch, DBKeys::WALLETDESCRIPTORCKEY, ckey_prefix,
                                         [&spkm](CWallet*, DataStream& key, DataStream& value, std::string& error) {
                                             return LoadDescriptorCryptedKeyRecord(key, value, error, spkm);
                                         })};
    counts.crypted += crypted.records;

    // Must come last: deriving scripts that the caches do not cover may need the caches as well as
    // the private keys installed above, for example for hardened steps.
    spkm.RederiveUncachedScripts();
    return std::max({xpubs.result, last_hardened.result, mldsa.result, keys.result, crypted.result});
}

DBErrors LoadDescriptorRecord(CWallet* pwallet, DatabaseBatch& batch, DataStream& key, DataStream& value, std::string& error,
                              int last_client, DescriptorKeyCounts& counts)
{
    LOCK(pwallet->cs_wallet);
    uint256 id;
    key >> id;
    WalletDescriptor descriptor;
    try {
        value >> descriptor;
    } catch (const std::ios_base::failure& e) {
        error = UnrecognizedDescriptorText(*pwallet, last_client, e.what());
        return DBErrors::UNKNOWN_DESCRIPTOR;
    }
    DescriptorScriptPubKeyMan& spkm{pwallet->LoadDescriptorScriptPubKeyMan(id, descriptor)};
    // The id computed from the descriptor must equal the one in the record key. Caches and keys
    // are stored under that id, so going on after a mismatch would attach them to a different
    // descriptor.
    if (spkm.GetID() != id) {
        error = "The descriptor ID calculated by the wallet differs from the one in DB";
        return DBErrors::CORRUPT;
    }
    return LoadDescriptorChildren(*pwallet, batch, id, spkm, counts);
}

} // namespace

DBErrors LoadLegacyWalletRecords(CWallet* pwallet, DatabaseBatch& batch, int last_client)
{
    // Held by the driver already; taken again so that the families can also be called alone.
    LOCK(pwallet->cs_wallet);
    // Relies on the wallet flags being loaded before this call, as LoadWallet does. Returning here
    // also means that no loader below can create a legacy store in a descriptor wallet.
    if (pwallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return CheckNoLegacyRecords(*pwallet, batch);

    // The active chain goes first, because LoadInactiveHDChains later compares the seeds found in
    // key metadata with it.
    DBErrors result{LoadRecords(pwallet, batch, DBKeys::HDCHAIN, LoadHDChainRecord).result};
    const LoadResult keys{LoadRecords(pwallet, batch, DBKeys::KEY, LoadKeyRecord)};
    const LoadResult crypted{LoadRecords(pwallet, batch, DBKeys::CRYPTED_KEY, LoadCryptedKeyRecord)};
    const LoadResult scripts{LoadRecords(pwallet, batch, DBKeys::CSCRIPT, LoadCScriptRecord)};
    result = std::max({result, keys.result, crypted.result, scripts.result});
    // Those versions wrote encrypted keys in a way the file must be rewritten for.
    if (crypted.records > 0 && (last_client == CLIENT_VERSION_REWRITE_A || last_client == CLIENT_VERSION_REWRITE_B)) {
        result = Worse(result, DBErrors::NEED_REWRITE);
    }

    std::map<CKeyID, CHDChain> hd_chains;
    const LoadResult key_meta{LoadRecords(pwallet, batch, DBKeys::KEYMETA,
                                          [&hd_chains](CWallet* w, DataStream& key, DataStream& value, std::string& error) {
                                              return LoadKeyMetaRecord(w, key, value, error, hd_chains);
                                          })};
    result = Worse(result, key_meta.result);
    // Called after the last metadata record, when the counters have reached their final values; a
    // chain handed over earlier could have counters that are too low.
    result = Worse(result, LoadInactiveHDChains(*pwallet, hd_chains));

    const LoadResult watch{LoadRecords(pwallet, batch, DBKeys::WATCHS, LoadWatchOnlyRecord)};
    const LoadResult watch_meta{LoadRecords(pwallet, batch, DBKeys::WATCHMETA, LoadWatchMetaRecord)};
    result = std::max({result, watch.result, watch_meta.result});
    result = Worse(result, LoadRecords(pwallet, batch, DBKeys::POOL, LoadPoolRecord).result);
    result = Worse(result, LoadRecords(pwallet, batch, DBKeys::DEFAULTKEY, LoadDefaultKeyRecord).result);
    result = Worse(result, LoadRecords(pwallet, batch, DBKeys::OLD_KEY, LoadOldKeyRecord).result);

    // After a serious error the counts would describe a partly read wallet, so neither the summary
    // nor the creation time is handled.
    if (result <= DBErrors::NONCRITICAL_ERROR) {
        pwallet->WalletLogPrintf("Legacy Wallet Keys: %u plaintext, %u encrypted, %u w/ metadata, %u total.\n",
                                 keys.records, crypted.records, key_meta.records, keys.records + crypted.records);
        // A key or script without metadata has no known creation time: scans must start at the beginning.
        if (pwallet->IsLegacy() && keys.records + crypted.records + watch.records != key_meta.records + watch_meta.records) {
            if (LegacyScriptPubKeyMan* legacy{pwallet->GetLegacyScriptPubKeyMan()}) {
                LOCK(legacy->cs_KeyStore);
                legacy->UpdateTimeFirstKey(1);
            }
        }
    }
    return result;
}

DBErrors LoadDescriptorWalletRecords(CWallet* pwallet, DatabaseBatch& batch, int last_client)
{
    LOCK(pwallet->cs_wallet);
    DescriptorKeyCounts counts;
    // Loading is nested: for each descriptor record, LoadDescriptorRecord opens further cursors on
    // the same batch for that descriptor's caches and keys while this one is still in progress.
    const LoadResult descriptors{LoadRecords(pwallet, batch, DBKeys::WALLETDESCRIPTOR,
                                             [&batch, &counts, last_client](CWallet* w, DataStream& key, DataStream& value, std::string& error) {
                                                 return LoadDescriptorRecord(w, batch, key, value, error, last_client, counts);
                                             })};
    if (descriptors.result <= DBErrors::NONCRITICAL_ERROR) {
        pwallet->WalletLogPrintf("Descriptors: %u, Descriptor Keys: %u plaintext, %u encrypted, %u total.\n",
                                 descriptors.records, counts.plain, counts.crypted, counts.plain + counts.crypted);
    }
    return descriptors.result;
}

DBErrors LoadAddressBookRecords(CWallet* pwallet, DatabaseBatch& batch)
{
    LOCK(pwallet->cs_wallet);
    const DBErrors names{LoadRecords(pwallet, batch, DBKeys::NAME, LoadNameRecord).result};
    const DBErrors purposes{LoadRecords(pwallet, batch, DBKeys::PURPOSE, LoadPurposeRecord).result};
    const DBErrors dest_data{LoadRecords(pwallet, batch, DBKeys::DESTDATA, LoadDestDataRecord).result};
    return std::max({names, purposes, dest_data});
}

DBErrors LoadTxRecords(CWallet* pwallet, DatabaseBatch& batch, std::vector<uint256>& upgraded_txs, bool& any_unordered)
{
    LOCK(pwallet->cs_wallet);
    // The flag is this function's output and starts afresh, so the caller sees the state of this
    // load alone.
    any_unordered = false;
    // Filed in the order index at once when all are read, which is far cheaper than one at a time.
    std::vector<CWalletTx*> order_later;
    const DBErrors txs{LoadRecords(pwallet, batch, DBKeys::TX,
                                   [&](CWallet* w, DataStream& key, DataStream& value, std::string& error) {
                                       return LoadTxRecord(w, key, value, error, upgraded_txs, any_unordered, order_later);
                                   }).result};
    // The list holds pointers to transactions, not copies, so it is used up right after the last
    // record and before the steps below touch the transactions.
    pwallet->AddToOrderIndex(order_later);
    const DBErrors locked{LoadRecords(pwallet, batch, DBKeys::LOCKED_UTXO, LoadLockedUTXORecord).result};
    const DBErrors order{LoadRecords(pwallet, batch, DBKeys::ORDERPOSNEXT, LoadOrderPosNextRecord).result};
    // Runs over the complete map, once the transaction records have been read, so that no later
    // record can bring back a state changed here.
    AbandonInactiveCoinbases(*pwallet);
    return std::max({txs, locked, order});
}

DBErrors LoadActiveSPKMs(CWallet* pwallet, DatabaseBatch& batch)
{
    LOCK(pwallet->cs_wallet);
    // Shared by both passes. As the entries include the internal flag, the second pass does not
    // clash with the types of the first.
    std::set<std::pair<OutputType, bool>> seen;
    DBErrors result{DBErrors::LOAD_OK};
    for (const bool internal : {false, true}) {
        const std::string& type{internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK};
        result = Worse(result, LoadRecords(pwallet, batch, type,
                                           [internal, &seen](CWallet* w, DataStream& key, DataStream& value, std::string& error) {
                                               return LoadActiveSPKMRecord(w, key, value, error, internal, seen);
                                           }).result);
    }
    return result;
}

DBErrors LoadDecryptionKeys(CWallet* pwallet, DatabaseBatch& batch)
{
    LOCK(pwallet->cs_wallet);
    return LoadRecords(pwallet, batch, DBKeys::MASTER_KEY, LoadMasterKeyRecord).result;
}

namespace {

/** Reads the families in their order; stops early at an unparsable descriptor (nothing worse found). */
DBErrors LoadRecordFamilies(CWallet& wallet, DatabaseBatch& batch, int last_client, std::vector<uint256>& upgraded_txs,
                            bool& any_unordered) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    DBErrors result{LoadLegacyWalletRecords(&wallet, batch, last_client)};
    result = Worse(result, LoadDescriptorWalletRecords(&wallet, batch, last_client));
    // Active manager records name their manager by id, and none was made for the unparsable
    // descriptor. Reading on could report a confusing corruption where newer software is what is
    // needed. A worse result does not stop here, so the remaining families are still read.
    if (result == DBErrors::UNKNOWN_DESCRIPTOR) return result;
    result = Worse(result, LoadAddressBookRecords(&wallet, batch));
    result = Worse(result, LoadTxRecords(&wallet, batch, upgraded_txs, any_unordered));
    // Needs the descriptors loaded above, since the records refer to managers by id.
    result = Worse(result, LoadActiveSPKMs(&wallet, batch));
    result = Worse(result, LoadDecryptionKeys(&wallet, batch));
    return result;
}

/** A watch-only wallet without encrypted keys has no use for master keys: their records go. */
DBErrors RemoveExtraneousMasterKeys(CWallet& wallet, WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // The last condition protects the keys: if a manager holds even one encrypted key, its master
    // key is needed to unlock it and must not be erased.
    if (!wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) || !wallet.HasEncryptionKeys() || wallet.AnyManagerHasCryptedKeys()) {
        return DBErrors::LOAD_OK;
    }
    wallet.WalletLogPrintf("Detected extraneous encryption keys in this wallet without private keys. Removing extraneous encryption keys.\n");
    for (const auto& [id, master_key] : wallet.m_master_keys) {
        if (!batch.EraseMasterKey(id)) {
            wallet.WalletLogPrintf("Error: Unable to remove extraneous encryption key '%u'. Wallet corrupt.\n", id);
            return DBErrors::CORRUPT;
        }
    }
    // Memory follows the disk: the map is emptied only after the erase of the last record has
    // succeeded, and the loop above is finished with it.
    wallet.m_master_keys.clear();
    return DBErrors::LOAD_OK;
}

} // namespace

DBErrors WalletBatch::LoadWallet(CWallet* pwallet)
{
    LOCK(pwallet->cs_wallet);
    // The cursors visit the table in key order, not in the order its pages lie in: the file is read
    // once into the cache for the load instead of page by page again and again.
    auto* const sqlite{dynamic_cast<SQLiteDatabase*>(&m_database)};
    const SQLiteWholeFileCache whole_file{sqlite != nullptr ? sqlite->Connection() : nullptr};

    // Starts as the running version, so a wallet without the record counts neither as written by
    // newer software nor as one of the versions that need a rewrite.
    int32_t last_client{CLIENT_VERSION};
    const bool has_last_client{m_batch->Read(DBKeys::VERSION, last_client)};
    if (has_last_client) pwallet->WalletLogPrintf("Last client version = %d\n", last_client);

    std::vector<uint256> upgraded_txs;
    bool any_unordered{false};
    DBErrors result{DBErrors::LOAD_OK};
    try {
        int32_t min_version;
        if (m_batch->Read(DBKeys::MINVERSION, min_version)) {
            pwallet->WalletLogPrintf("Wallet file version = %d\n", min_version);
            // Refused before any key or transaction is read, since a newer format could be misread
            // by the loaders.
            if (min_version > FEATURE_LATEST) return DBErrors::TOO_NEW;
            pwallet->LoadMinVersion(min_version);
        }
        uint64_t flags;
        // The flags must be known before the record families, as they decide whether legacy
        // records are loaded or forbidden. A missing flags record is accepted and leaves the flags
        // as they are.
        if (Read(Key(DBKeys::FLAGS), flags) && !pwallet->LoadWalletFlags(flags)) {
            pwallet->WalletLogPrintf("Error reading wallet database: Unknown non-tolerable wallet flags found\n");
            return DBErrors::TOO_NEW;
        }
        result = LoadRecordFamilies(*pwallet, *m_batch, last_client, upgraded_txs, any_unordered);
    } catch (...) {
        // The last net for whatever the loaders let through, including exceptions not derived from
        // std::exception. The caller gets a result, not a throw.
        return DBErrors::CORRUPT;
    }
    // A wallet with any problem is left exactly as it is on disk.
    if (result != DBErrors::LOAD_OK) return result;

    // From here on the database may be written to, as the load has succeeded in full.
    for (const uint256& hash : upgraded_txs) {
        const auto it{pwallet->mapWallet.find(Txid::FromUint256(hash))};
        if (it != pwallet->mapWallet.end()) WriteTx(it->second);
    }
    // Skipped when the record already names this version, which spares a write on each ordinary
    // start.
    if (!has_last_client || last_client != CLIENT_VERSION) m_batch->Write(DBKeys::VERSION, CLIENT_VERSION);
    // Nothing is lost by assigning, because result is known to be LOAD_OK at this point.
    if (any_unordered) result = pwallet->AssignMissingOrderPositions();

    // The two upgrades have separate handlers, so a failure in the first still lets the second
    // run; either one leaves CORRUPT as the result.
    try {
        pwallet->UpgradeKeyMetadata();
    } catch (...) {
        result = DBErrors::CORRUPT;
    }
    try {
        pwallet->UpgradeDescriptorCache();
    } catch (...) {
        result = DBErrors::CORRUPT;
    }
    const DBErrors removed{RemoveExtraneousMasterKeys(*pwallet, *this)};
    // A failed removal decides the outcome; otherwise the result of the order positions and
    // upgrades is returned.
    if (removed != DBErrors::LOAD_OK) return removed;
    return result;
}

} // namespace wallet
