// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_WALLETDB_H
#define TARNWICK_WALLET_WALLETDB_H

#include <hash.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <serialize.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>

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

    SERIALIZE_METHODS(CHDChain, obj)
    {
        READWRITE(obj.nVersion, obj.nExternalChainCounter, obj.seed_id);
        if (obj.nVersion >= VERSION_HD_CHAIN_SPLIT) READWRITE(obj.nInternalChainCounter);
    }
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

} // namespace wallet

#endif // TARNWICK_WALLET_WALLETDB_H
