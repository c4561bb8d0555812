#ifndef TARNWICK_SCRIPT_DESCRIPTOR_H
#define TARNWICK_SCRIPT_DESCRIPTOR_H

#include <outputtype.h>
#include <pubkey.h>
#include <script/script.h>
#include <uint256.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class FlatSigningProvider;
class SigningProvider;

/**
 * The 8-character checksum of a descriptor text, or "" when the text holds a character outside the
 * descriptor character set.
 */
std::string ComputeDescriptorChecksum(std::span<const char> text);

/** text + "#" + its checksum. */
std::string AppendDescriptorChecksum(std::string_view text);

/**
 * Checks the "#checksum" that may end a descriptor text (and must, with require_checksum). On success
 * sp is narrowed to the text before the "#" and checksum_out (when given) receives the computed
 * checksum; on failure error holds one message and sp and checksum_out are unchanged. Never throws.
 */
bool VerifyDescriptorChecksum(std::span<const char>& sp, bool require_checksum, std::string& error, std::string* checksum_out = nullptr);

/** The checksum of a descriptor text with or without its checksum; "" when it does not verify. */
std::string DescriptorChecksumOf(std::string_view descriptor);

/** Extended public keys by derivation position, or by key expression index. */
using ExtPubKeyMap = std::unordered_map<uint32_t, CExtPubKey>;
/** Per key expression index, the extended public keys derived at each position. */
using DerivedExtPubKeyMap = std::unordered_map<uint32_t, ExtPubKeyMap>;
/** ML-DSA entry index -> (32-byte key hash, kind code). */
using MldsaKeyEntryMap = std::unordered_map<uint32_t, std::pair<uint256, uint8_t>>;

/**
 * The public results of expanding a descriptor (extended keys by key expression index, ML-DSA key
 * entries), so that it can be expanded again without private keys. No lock: an owner that shares one
 * between threads guards it.
 */
class DescriptorCache
{
private:
    DerivedExtPubKeyMap m_derived_xpubs;
    ExtPubKeyMap m_parent_xpubs;
    ExtPubKeyMap m_last_hardened_xpubs;
    MldsaKeyEntryMap m_mldsa_entries;

public:
    /** The stores replace an entry already held under the same index (and position). */
    void StoreParentXpub(uint32_t key_index, const CExtPubKey& xpub);
    void StoreLastHardenedXpub(uint32_t key_index, const CExtPubKey& xpub);
    void StoreDerivedXpub(uint32_t key_index, uint32_t pos, const CExtPubKey& xpub);
    void StoreMldsaKeyEntry(uint32_t entry_index, const uint256& key_hash, uint8_t kind);

    /** The lookups write their outputs only when the entry is present. */
    bool GetParentXpub(uint32_t key_index, CExtPubKey& xpub) const;
    bool GetLastHardenedXpub(uint32_t key_index, CExtPubKey& xpub) const;
    bool GetDerivedXpub(uint32_t key_index, uint32_t pos, CExtPubKey& xpub) const;
    bool GetMldsaKeyEntry(uint32_t entry_index, uint256& key_hash, uint8_t& kind) const;

    ExtPubKeyMap ParentXpubs() const { return m_parent_xpubs; }
    ExtPubKeyMap LastHardenedXpubs() const { return m_last_hardened_xpubs; }
    DerivedExtPubKeyMap DerivedXpubs() const { return m_derived_xpubs; }
    MldsaKeyEntryMap MldsaKeyEntries() const { return m_mldsa_entries; }

    /**
     * Merges other into this cache and returns exactly the entries that were new here. Extended keys
     * compare without their version bytes. An entry of other that differs from the one held here
     * throws std::runtime_error naming its map, and then nothing is merged: the caller writes only the
     * returned entries, so a partial merge would leave entries in memory that never reach its store.
     */
    DescriptorCache MergeAndDiff(const DescriptorCache& other);
};

/**
 * An output descriptor: a text that names an output script, or a numbered range of them, and what
 * spending it needs. Built once (by the parser or by inference) and never changed, so one object may
 * serve many threads; the caches and providers handed to it belong to the caller, who guards them.
 */
class Descriptor
{
public:
    virtual ~Descriptor() = default;

    /** Whether the descriptor stands for a range of positions. */
    virtual bool IsRange() const = 0;
    /** Whether the spending data can be derived from the descriptor. */
    virtual bool IsSolvable() const = 0;
    /** The public text followed by "#" and its checksum; compat writes hardened steps with "'". */
    virtual std::string ToString(bool compat_format = false) const = 0;
    /** Whether all scripts of the descriptor have one output type. */
    virtual bool IsSingleType() const = 0;
    /**
     * The text with the private keys provider holds, "#" and the checksum. False when one is missing;
     * out then holds its earlier content followed by "#" and that content's checksum.
     */
    virtual bool ToPrivateString(const SigningProvider& provider, std::string& out) const = 0;
    /** The text with every key in its normalized form; on failure out as for ToPrivateString. */
    virtual bool ToNormalizedString(const SigningProvider& provider, std::string& out, const DescriptorCache* cache = nullptr) const = 0;
    /**
     * The scripts at position pos, and into out what spending them needs. On failure output_scripts
     * and out are unchanged (the ML-DSA forms excepted: they record what is missing); entries an
     * earlier key already wrote into write_cache stay.
     */
    virtual bool Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                        DescriptorCache* write_cache = nullptr) const = 0;
    /** Expand without private keys: every derived key comes from read_cache. */
    virtual bool ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts, FlatSigningProvider& out) const = 0;
    /**
     * Expand taking every derived public key from read_cache (which must hold it: false otherwise) and
     * what the cache lacks of the ML-DSA key data from provider, new entries going into write_cache. The
     * same result as Expand without the private derivations a cached key spares.
     */
    virtual bool ExpandWithCache(int pos, const SigningProvider& provider, const DescriptorCache& read_cache,
                                 std::vector<CScript>& output_scripts, FlatSigningProvider& out, DescriptorCache* write_cache) const = 0;
    /** Adds to out the private keys (and ML-DSA seeds) at position pos that provider can give. */
    virtual void ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out) const = 0;
    virtual std::optional<OutputType> GetOutputType() const = 0;
    /** Bytes of the output script. */
    virtual std::optional<int64_t> ScriptSize() const = 0;
    /** Largest weight of a satisfaction; use_max_sig counts every ECDSA signature at 72 bytes rather than 71. */
    virtual std::optional<int64_t> MaxSatWeight(bool use_max_sig) const = 0;
    /** Most stack elements of a satisfaction. */
    virtual std::optional<int64_t> MaxSatElems() const = 0;
    /** Adds the root public keys and root extended public keys of every key expression. */
    virtual void GetPubKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const = 0;
};

/**
 * The identifier the wallet stores a descriptor under: SHA-256 of its compatible text with checksum,
 * in hash output order. Texts that differ only in their hardened markers share it.
 */
uint256 DescriptorIdHash(const Descriptor& descriptor);

/**
 * Parses a descriptor text, with its "#checksum" (required when require_checksum). Gives one
 * descriptor per alternative of its multipath key expressions, each using alternative i of every
 * such expression; private keys written in the text go into out. On failure the result is empty and
 * error holds the message, except when text follows the expression, which fails leaving error as it
 * was. The messages may quote the text, private keys included: they are for the caller, not a log.
 */
std::vector<std::unique_ptr<Descriptor>> ParseDescriptor(std::string_view descriptor, FlatSigningProvider& out, std::string& error,
                                                         bool require_checksum = false);

/**
 * The most specific descriptor whose expansion gives script back, from what provider knows of the
 * keys, scripts, taproot trees and ML-DSA keys behind it: keys are constant keys, with the origins
 * provider holds. Never empty: addr() of the script's address, else raw(), when nothing else fits.
 */
std::unique_ptr<Descriptor> InferDescriptorForScript(const CScript& script, const SigningProvider& provider);

#endif // TARNWICK_SCRIPT_DESCRIPTOR_H
