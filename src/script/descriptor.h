#ifndef TARNWICK_SCRIPT_DESCRIPTOR_H
#define TARNWICK_SCRIPT_DESCRIPTOR_H

#include <pubkey.h>
#include <script/script.h>
#include <uint256.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

class SigningProvider;

/** An output descriptor: a text that names an output script. */
class Descriptor
{
public:
    virtual ~Descriptor() = default;

    /** The descriptor's text followed by "#" and its checksum; compat writes hardened steps with "'". */
    virtual std::string ToString(bool compat_format = false) const = 0;
};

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
 * The descriptor of an output script: pk() of a bare key, multi() of bare multisig, rawtr() of a
 * taproot output on a valid key, else addr() when the script has an address, else raw().
 * The provider is not consulted yet, so keys and scripts hidden behind hashes stay unknown.
 */
std::unique_ptr<Descriptor> InferDescriptorForScript(const CScript& script, const SigningProvider& provider);

#endif // TARNWICK_SCRIPT_DESCRIPTOR_H
