#ifndef TARNWICK_SCRIPT_DESCRIPTOR_FORMS_H
#define TARNWICK_SCRIPT_DESCRIPTOR_FORMS_H

#include <addresstype.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/descriptor_keys.h>
#include <script/script.h>
#include <script/signingprovider.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

// The descriptor forms: one class per function of the descriptor language, over a common base that
// renders, expands and answers the size queries. Every object is immutable once built and takes no
// lock; what an operation writes belongs to its caller.

/** The four renderings of descriptor text. */
enum class TextKind {
    PUBLIC,     //!< public keys, hardened markers as written
    PRIVATE,    //!< private keys where the key source has them
    NORMALIZED, //!< each key with its path up to the last hardened step moved into an origin
    COMPAT,     //!< public keys, hardened markers always as "'"
};

/**
 * The base of every form: key providers in text order, the form's name, and subdescriptors in text
 * order. A form overrides only what differs from the base behaviour.
 */
class DescriptorImpl : public Descriptor
{
protected:
    const std::vector<std::unique_ptr<PubkeyProvider>> m_key_args;
    const std::string m_name;
    /** The inner form of sh() and wsh(), the leaves of tr(); empty for every other form. */
    const std::vector<std::unique_ptr<DescriptorImpl>> m_subdescriptor_args;

    /** Text written after "(" and before the keys. */
    virtual std::string ToStringExtra() const { return {}; }
    /**
     * The scripts of the expanded keys (in key order) and subscripts (one per subdescriptor); may add
     * to out what spending them needs.
     */
    virtual std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript> scripts, FlatSigningProvider& out) const = 0;
    /** Private data beyond the keys, added after them by ExpandPrivate. */
    virtual void ExpandPrivateExtra(int pos, const SigningProvider& arg, FlatSigningProvider& out) const {}
    /** The subdescriptors' texts joined by ","; false (out unchanged) when one cannot be rendered. */
    virtual bool ToStringSubScripts(const SigningProvider* arg, std::string& out, TextKind kind, const DescriptorCache* cache) const;

public:
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::string name);
    /** A form with one subdescriptor, which must not be null. */
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::unique_ptr<DescriptorImpl> script, std::string name);
    /** A form with a list of subdescriptors, none of them null. */
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::vector<std::unique_ptr<DescriptorImpl>> scripts, std::string name);

    bool IsRange() const final;
    bool IsSolvable() const override;
    std::string ToString(bool compat_format = false) const final;
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache = nullptr) const final;
    bool Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                DescriptorCache* write_cache = nullptr) const final;
    bool ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts, FlatSigningProvider& out) const final;
    bool ExpandWithCache(int pos, const SigningProvider& provider, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts,
                         FlatSigningProvider& out, DescriptorCache* write_cache) const final;
    void ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out) const final;
    std::optional<OutputType> GetOutputType() const override { return std::nullopt; }
    std::optional<int64_t> ScriptSize() const override { return std::nullopt; }
    std::optional<int64_t> MaxSatWeight(bool use_max_sig) const override { return std::nullopt; }
    std::optional<int64_t> MaxSatElems() const override { return std::nullopt; }
    void GetPubKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const final;

    /** Renders the whole form in one kind; false (out unchanged) when a key or subdescriptor cannot be rendered. */
    virtual bool ToStringHelper(const SigningProvider* arg, std::string& out, TextKind kind, const DescriptorCache* cache) const;
    /**
     * Derives every key, expands every subdescriptor into a scratch provider, and only when all of
     * that succeeded merges the scratch data, records each key's origin (an entry already held
     * stays) and replaces output_scripts by MakeScripts. On failure nothing but the key providers'
     * own write_cache entries has changed.
     */
    virtual bool ExpandHelper(int pos, const SigningProvider& arg, const DescriptorCache* read_cache, std::vector<CScript>& output_scripts,
                              FlatSigningProvider& out, DescriptorCache* write_cache) const;
    /** Largest size in bytes of a satisfaction of the script, for a wrapping form's weight. */
    virtual std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const { return std::nullopt; }
    /** A deep copy that shares nothing with this object. */
    virtual std::unique_ptr<DescriptorImpl> Clone() const = 0;
};

/** pk(KEY): the key and OP_CHECKSIG; an x-only key (inside tr) pushes its 32 bytes. */
class PKDescriptor final : public DescriptorImpl
{
    const bool m_xonly;

protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const override;

public:
    PKDescriptor(std::unique_ptr<PubkeyProvider> prov, bool xonly = false);
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override;
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatWeight(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatElems() const override { return 1; }
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** pkh(KEY): pay to the key's hash. */
class PKHDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const override;

public:
    explicit PKHDescriptor(std::unique_ptr<PubkeyProvider> prov);
    std::optional<OutputType> GetOutputType() const override { return OutputType::LEGACY; }
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return 25; }
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatWeight(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatElems() const override { return 2; }
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** wpkh(KEY): pay to the key's hash, version 0 witness. */
class WPKHDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const override;

public:
    explicit WPKHDescriptor(std::unique_ptr<PubkeyProvider> prov);
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32; }
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return 22; }
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatWeight(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatElems() const override { return 2; }
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** combo(KEY): the pk and pkh scripts, and for a compressed key also wpkh and sh(wpkh). */
class ComboDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const override;

public:
    explicit ComboDescriptor(std::unique_ptr<PubkeyProvider> prov);
    bool IsSingleType() const override { return false; }
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** multi(k,KEY,...) and sortedmulti(...): bare OP_CHECKMULTISIG; the sorted form sorts the script's keys only. */
class MultisigDescriptor final : public DescriptorImpl
{
    const int m_threshold;
    const bool m_sorted;

protected:
    std::string ToStringExtra() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const override;

public:
    /** The threshold and key count are the caller's to check (1 <= threshold <= keys). */
    MultisigDescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted = false);
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override;
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatWeight(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatElems() const override { return 1 + m_threshold; }
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** multi_a(k,KEY,...) and sortedmulti_a(...): the tapscript OP_CHECKSIGADD chain over x-only keys. */
class MultiADescriptor final : public DescriptorImpl
{
    const int m_threshold;
    const bool m_sorted;

protected:
    std::string ToStringExtra() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const override;

public:
    /** The threshold and key count are the caller's to check (1 <= threshold <= keys). */
    MultiADescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted = false);
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override;
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatElems() const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** sh(SCRIPT): pay to the inner script's hash. */
class SHDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts, FlatSigningProvider& out) const override;

public:
    /** desc must not be null. */
    explicit SHDescriptor(std::unique_ptr<DescriptorImpl> desc);
    std::optional<OutputType> GetOutputType() const override;
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return 23; }
    std::optional<int64_t> MaxSatWeight(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatElems() const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** wsh(SCRIPT): pay to the inner script's SHA-256, version 0 witness. */
class WSHDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts, FlatSigningProvider& out) const override;

public:
    /** desc must not be null. */
    explicit WSHDescriptor(std::unique_ptr<DescriptorImpl> desc);
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32; }
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return 34; }
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatWeight(bool use_max_sig) const override { return MaxSatisfactionSize(use_max_sig); }
    std::optional<int64_t> MaxSatElems() const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** addr(ADDRESS): the script of a destination; no keys, nothing to sign with. */
class AddressDescriptor final : public DescriptorImpl
{
    const CTxDestination m_destination;

protected:
    std::string ToStringExtra() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const override;

public:
    explicit AddressDescriptor(CTxDestination destination);
    bool IsSolvable() const override { return false; }
    /** Has no private text: false, out untouched. */
    bool ToPrivateString(const SigningProvider&, std::string&) const override { return false; }
    std::optional<OutputType> GetOutputType() const override;
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** raw(HEX): a literal script. */
class RawDescriptor final : public DescriptorImpl
{
    const CScript m_script;

protected:
    std::string ToStringExtra() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const override;

public:
    explicit RawDescriptor(CScript script);
    bool IsSolvable() const override { return false; }
    /** Has no private text: false, out untouched. */
    bool ToPrivateString(const SigningProvider&, std::string&) const override { return false; }
    std::optional<OutputType> GetOutputType() const override;
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return static_cast<int64_t>(m_script.size()); }
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** tr(KEY) and tr(KEY,TREE): the internal key tweaked by a tree of leaf descriptors at their depths. */
class TRDescriptor final : public DescriptorImpl
{
    /** One depth per leaf, in leaf order. */
    const std::vector<int> m_depths;

protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript> scripts, FlatSigningProvider& out) const override;
    /** The tree text, braces written from the depths alone. */
    bool ToStringSubScripts(const SigningProvider* arg, std::string& out, TextKind kind, const DescriptorCache* cache) const override;

public:
    /** One depth per leaf (asserted); whether the depths form a tree is decided when expanding. */
    TRDescriptor(std::unique_ptr<PubkeyProvider> internal_key, std::vector<std::unique_ptr<DescriptorImpl>> descs, std::vector<int> depths);
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32M; }
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return 34; }
    std::optional<int64_t> MaxSatWeight(bool) const override { return 66; }
    std::optional<int64_t> MaxSatElems() const override { return 1; }
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** rawtr(KEY): a taproot output whose output key is given as it is. */
class RawTRDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const override;

public:
    explicit RawTRDescriptor(std::unique_ptr<PubkeyProvider> output_key);
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32M; }
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return 34; }
    std::optional<int64_t> MaxSatWeight(bool) const override { return 66; }
    std::optional<int64_t> MaxSatElems() const override { return 1; }
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

#endif // TARNWICK_SCRIPT_DESCRIPTOR_FORMS_H
