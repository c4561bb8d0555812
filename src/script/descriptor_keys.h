#ifndef TARNWICK_SCRIPT_DESCRIPTOR_KEYS_H
#define TARNWICK_SCRIPT_DESCRIPTOR_KEYS_H

#include <key.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/keyorigin.h>
#include <script/signingprovider.h>
#include <util/keypath.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The key expressions of output descriptors: a fixed key, an extended key with a derivation path and
// an optional wildcard, either of them behind a bracketed origin; and the parser that reads them.

/** Where a descriptor expression stands, which decides the keys it may hold. */
enum class ParseScriptContext {
    TOP,    //!< directly in a top-level form
    P2SH,   //!< inside sh()
    P2WPKH, //!< inside wpkh(), and the ML-DSA forms
    P2WSH,  //!< inside wsh(), and P2WSH miniscript
    P2TR,   //!< inside tr() and rawtr(), and tapscript miniscript
};

/** The wildcard of an extended-key expression. */
enum class DeriveType {
    NO,         //!< no wildcard
    UNHARDENED, //!< "/*"
    HARDENED,   //!< "/*'" or "/*h"
};

/**
 * One key expression of a descriptor. Immutable once made, so one provider may serve several threads;
 * a cache handed to it for writing belongs to the caller, who serialises its writers. Failures leave
 * every output unchanged and report no message.
 */
class PubkeyProvider
{
protected:
    /** The expression's number in its descriptor: the key of its entries in the descriptor cache. */
    uint32_t m_key_index;

public:
    enum class StringType {
        PUBLIC, //!< hardened markers as written
        COMPAT, //!< hardened markers always as "'"
    };

    explicit PubkeyProvider(uint32_t key_index) : m_key_index{key_index} {}
    virtual ~PubkeyProvider() = default;

    /**
     * The public key at derivation position pos and its origin. With read_cache the extended keys come
     * from the cache and no private key is needed; with write_cache what later expansions need is
     * stored there. A caller passes at most one of the two.
     */
    virtual bool GetPubKey(int pos, const SigningProvider& arg, CPubKey& key, KeyOriginInfo& info,
                           const DescriptorCache* read_cache = nullptr, DescriptorCache* write_cache = nullptr) const = 0;
    /** Whether the expression has a wildcard. */
    virtual bool IsRange() const = 0;
    /** Bytes of the key in a script. */
    virtual size_t GetSize() const = 0;
    virtual std::string ToString(StringType type = StringType::PUBLIC) const = 0;
    /** The text with its private keys; false when one is missing from arg. */
    virtual bool ToPrivateString(const SigningProvider& arg, std::string& out) const = 0;
    /** The text with the path up to the last hardened step moved into the origin, so that no private key is needed to expand it. */
    virtual bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache = nullptr) const = 0;
    /** The private key at derivation position pos. */
    virtual bool GetPrivKey(int pos, const SigningProvider& arg, CKey& key) const = 0;
    /** GetPrivKey, with the id of the key's public key (by default computed from the key). */
    virtual bool GetPrivKeyAndId(int pos, const SigningProvider& arg, CKey& key, CKeyID& id) const;
    virtual std::optional<CPubKey> GetRootPubKey() const = 0;
    virtual std::optional<CExtPubKey> GetRootExtPubKey() const = 0;
    virtual std::unique_ptr<PubkeyProvider> Clone() const = 0;
};

/** A fixed public key: 33 or 65 bytes, or the 32 bytes of an x-only key held as the even key. */
class ConstPubkeyProvider final : public PubkeyProvider
{
private:
    CPubKey m_pubkey;
    bool m_xonly;

    /** The private key under the key's id; an x-only key tries the even, then the odd key's id. */
    bool FindPrivKey(const SigningProvider& arg, CKey& key) const;

public:
    ConstPubkeyProvider(uint32_t key_index, const CPubKey& pubkey, bool xonly)
        : PubkeyProvider{key_index}, m_pubkey{pubkey}, m_xonly{xonly} {}

    bool GetPubKey(int pos, const SigningProvider& arg, CPubKey& key, KeyOriginInfo& info,
                   const DescriptorCache* read_cache = nullptr, DescriptorCache* write_cache = nullptr) const override;
    bool IsRange() const override { return false; }
    size_t GetSize() const override { return m_pubkey.size(); }
    std::string ToString(StringType type = StringType::PUBLIC) const override;
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache = nullptr) const override;
    bool GetPrivKey(int pos, const SigningProvider& arg, CKey& key) const override;
    /** A full key is found under its own id, so no curve multiplication is needed to name it. */
    bool GetPrivKeyAndId(int pos, const SigningProvider& arg, CKey& key, CKeyID& id) const override;
    std::optional<CPubKey> GetRootPubKey() const override { return m_pubkey; }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return std::nullopt; }
    std::unique_ptr<PubkeyProvider> Clone() const override;
};

/** An extended key with a derivation path and an optional wildcard. */
class VEP32PubkeyProvider final : public PubkeyProvider
{
private:
    CExtPubKey m_root_xpub;
    /** The root key's fingerprint, named by the origin of every key derived. */
    unsigned char m_root_fingerprint[4]{};
    KeyPath m_path;
    DeriveType m_derive;
    /** Write hardened markers as "'" rather than "h". */
    bool m_apostrophe;

    bool IsHardened() const;
    /** The root extended private key, from the private key arg holds for the root's public key. */
    bool GetExtKey(const SigningProvider& arg, CExtKey& ret) const;
    /** The private key at the end of the path, and the one after its last hardened step (if any). */
    bool GetDerivedExtKey(const SigningProvider& arg, CExtKey& xprv, std::optional<CExtKey>& last_hardened) const;
    /** The wildcard text with its marker, empty when not ranged. */
    std::string WildcardText(bool apostrophe) const;
    /**
     * The key at the end of an unhardened path, derived on first use and kept: without a cache every
     * position would derive the whole path again. Set once, never changed, freed with the provider.
     */
    mutable std::atomic<const CExtPubKey*> m_public_parent{nullptr};
    /** The key at the end of the path, from public data alone; needs a path without hardened steps. */
    bool GetPublicParent(CExtPubKey& parent) const;

public:
    VEP32PubkeyProvider(uint32_t key_index, const CExtPubKey& extkey, KeyPath path, DeriveType derive, bool apostrophe);
    ~VEP32PubkeyProvider() override;

    bool GetPubKey(int pos, const SigningProvider& arg, CPubKey& key, KeyOriginInfo& info,
                   const DescriptorCache* read_cache = nullptr, DescriptorCache* write_cache = nullptr) const override;
    bool IsRange() const override { return m_derive != DeriveType::NO; }
    size_t GetSize() const override { return CPubKey::COMPRESSED_SIZE; }
    std::string ToString(StringType type = StringType::PUBLIC) const override;
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache = nullptr) const override;
    bool GetPrivKey(int pos, const SigningProvider& arg, CKey& key) const override;
    std::optional<CPubKey> GetRootPubKey() const override { return std::nullopt; }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return m_root_xpub; }
    std::unique_ptr<PubkeyProvider> Clone() const override;
};

/** A fixed or extended key behind a bracketed origin: a fingerprint and the path that led to the key. */
class OriginPubkeyProvider final : public PubkeyProvider
{
private:
    KeyOriginInfo m_origin;
    std::unique_ptr<PubkeyProvider> m_inner;
    /** Write the origin's hardened markers as "'" rather than "h". */
    bool m_apostrophe;

    std::string OriginString(bool apostrophe) const;

public:
    /** provider must not be null. */
    OriginPubkeyProvider(uint32_t key_index, KeyOriginInfo info, std::unique_ptr<PubkeyProvider> provider, bool apostrophe);

    bool GetPubKey(int pos, const SigningProvider& arg, CPubKey& key, KeyOriginInfo& info,
                   const DescriptorCache* read_cache = nullptr, DescriptorCache* write_cache = nullptr) const override;
    bool IsRange() const override { return m_inner->IsRange(); }
    size_t GetSize() const override { return m_inner->GetSize(); }
    std::string ToString(StringType type = StringType::PUBLIC) const override;
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache = nullptr) const override;
    bool GetPrivKey(int pos, const SigningProvider& arg, CKey& key) const override { return m_inner->GetPrivKey(pos, arg, key); }
    bool GetPrivKeyAndId(int pos, const SigningProvider& arg, CKey& key, CKeyID& id) const override
    {
        return m_inner->GetPrivKeyAndId(pos, arg, key, id);
    }
    std::optional<CPubKey> GetRootPubKey() const override { return m_inner->GetRootPubKey(); }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return m_inner->GetRootExtPubKey(); }
    std::unique_ptr<PubkeyProvider> Clone() const override;
};

// ---- Parsing ----
// Every parser answers an empty result (or false, or nullopt) with exactly one message in error, and
// never throws. The messages may quote the text, which can hold a private key: they go back to the
// caller only and are never logged.

/**
 * One step: a decimal number below 2^31, optionally followed by "'" or "h" (which sets apostrophe to
 * true or false and marks the step hardened: bit 31 set).
 */
std::optional<uint32_t> ParseKeyPathStep(std::span<const char> elem, bool& apostrophe, std::string& error);

/**
 * The path of pieces already split at "/", skipping the first (the key or the fingerprint). With
 * allow_multipath one element may be "<a;b;...>": out then holds one path per alternative, in
 * written order; otherwise out holds one path.
 */
bool ParseDerivationPath(const std::vector<std::span<const char>>& split, std::vector<KeyPath>& out, bool& apostrophe,
                         std::string& error, bool allow_multipath);

/**
 * A key body without origin: a hex public key, a WIF private key or an extended key with path and
 * wildcard, as the context allows. Private keys go into out.keys once the whole body has parsed
 * (entries already there stay). One provider per multipath alternative.
 */
std::vector<std::unique_ptr<PubkeyProvider>> ParseKeyExpression(uint32_t key_index, std::span<const char> sp, ParseScriptContext ctx,
                                                                FlatSigningProvider& out, bool& apostrophe, std::string& error);

/** A whole key expression, with an optional origin; every provider gets key_index. Empty on failure. */
std::vector<std::unique_ptr<PubkeyProvider>> ParsePubkey(uint32_t key_index, std::span<const char> sp, ParseScriptContext ctx,
                                                         FlatSigningProvider& out, std::string& error);

#endif // TARNWICK_SCRIPT_DESCRIPTOR_KEYS_H
