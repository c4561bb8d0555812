#ifndef TARNWICK_SCRIPT_DESCRIPTOR_MINISCRIPT_H
#define TARNWICK_SCRIPT_DESCRIPTOR_MINISCRIPT_H

#include <pubkey.h>
#include <script/descriptor_forms.h>
#include <script/descriptor_keys.h>
#include <script/miniscript.h>
#include <script/signingprovider.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Miniscript inside descriptors: its nodes name keys by an index into the descriptor's key
// providers. The key context below turns key text, script bytes and key hashes into such indexes,
// and the descriptor form turns them back into text and script bytes.

/**
 * The key provider of a public key found in a script: a constant key (position 0), behind the origin
 * provider knows for it (hardened steps written "h"). None for a hybrid key, for bytes that are not
 * a point on the curve, and for an uncompressed key outside the top level and sh().
 */
std::unique_ptr<PubkeyProvider> InferPubkey(const CPubKey& pubkey, ParseScriptContext ctx, const SigningProvider& provider);

/**
 * The key provider of an x-only key found in a script: the even key marked x-only (position 0),
 * behind the origin provider knows for the first of its two candidate key ids that has one. None
 * when the bytes are not the x coordinate of a point on the curve.
 */
std::unique_ptr<PubkeyProvider> InferXOnlyPubkey(const XOnlyPubKey& xkey, const SigningProvider& provider);

/**
 * The key context of miniscript in descriptors. While text is parsed (m_out set) each key
 * expression met becomes a new entry, one per occurrence; while a script is decoded (m_in set) each
 * key found does. The miniscript code takes the context as const, so the entries and the last key
 * message are mutable; one parser serves one parse on one thread.
 */
class KeyParser
{
public:
    using Key = uint32_t;

    /** Receives private keys found in the text; null while decoding. */
    FlatSigningProvider* m_out;
    /** Answers key hashes and origins while decoding; null while parsing text. */
    const SigningProvider* m_in;
    /** One entry per key index; each the providers of one key expression, one per multipath alternative. */
    mutable std::vector<std::vector<std::unique_ptr<PubkeyProvider>>> m_keys;
    /** The message of the last key that failed to parse. */
    mutable std::string m_key_parsing_error;
    const miniscript::MiniscriptContext m_script_ctx;
    /** Key expressions before this miniscript in its descriptor: the position of key index 0. */
    const uint32_t m_offset;

    KeyParser(FlatSigningProvider* out, const SigningProvider* in, miniscript::MiniscriptContext ctx, uint32_t offset = 0)
        : m_out{out}, m_in{in}, m_script_ctx{ctx}, m_offset{offset} {}

    miniscript::MiniscriptContext MsContext() const { return m_script_ctx; }
    /** The key context of the descriptor language for this miniscript context. */
    ParseScriptContext ParseContext() const;

    /** Whether key a orders before key b: their public keys at position 0, first byte then all bytes. */
    bool KeyCompare(const Key& a, const Key& b) const;

    /** Reads one key expression (requires m_out); on failure the message is in m_key_parsing_error. */
    std::optional<Key> FromString(std::span<const char> text) const;
    template <typename I>
    std::optional<Key> FromString(I first, I last) const
    {
        return FromString(std::span<const char>{first, last});
    }

    /** A key pushed in a script (requires m_in): 32 bytes in tapscript, a 33-byte key in P2WSH. */
    std::optional<Key> FromPKBytes(std::span<const unsigned char> bytes) const;
    template <typename I>
    std::optional<Key> FromPKBytes(I first, I last) const
    {
        return FromPKBytes(std::span<const unsigned char>{first, last});
    }

    /** A 20-byte key hash in a script (requires m_in): the key m_in holds under that id. */
    std::optional<Key> FromPKHBytes(std::span<const unsigned char> bytes) const;
    template <typename I>
    std::optional<Key> FromPKHBytes(I first, I last) const
    {
        return FromPKHBytes(std::span<const unsigned char>{first, last});
    }

    /** The public text of the key's first provider; throws std::out_of_range for an unknown index. */
    std::string ToString(const Key& key) const;

private:
    /** The public key of each entry at position 0, derived once: the duplicate-key check compares often. */
    mutable std::vector<std::optional<CPubKey>> m_compare_keys;

    /** Appends a one-provider entry and returns its index. */
    Key Append(std::unique_ptr<PubkeyProvider> provider) const;
    CPubKey CompareKey(const Key& key) const;
};

/** Writes the keys of a descriptor's miniscript as text: public, or private where the source has them. */
class StringMaker
{
    const SigningProvider* m_arg;
    const std::vector<std::unique_ptr<PubkeyProvider>>& m_pubkeys;
    const bool m_private;

public:
    StringMaker(const SigningProvider* arg, const std::vector<std::unique_ptr<PubkeyProvider>>& pubkeys, bool priv)
        : m_arg{arg}, m_pubkeys{pubkeys}, m_private{priv} {}

    std::optional<std::string> ToString(uint32_t key) const;
};

/** Writes the keys of a descriptor's miniscript into its script, from the keys expanded at one position. */
class ScriptMaker
{
    const std::vector<CPubKey>& m_keys;
    const miniscript::MiniscriptContext m_script_ctx;

public:
    ScriptMaker(const std::vector<CPubKey>& keys, miniscript::MiniscriptContext ctx) : m_keys{keys}, m_script_ctx{ctx} {}

    /** The serialized key in P2WSH, its 32 x-only bytes in tapscript. */
    std::vector<unsigned char> ToPKBytes(uint32_t key) const;
    /** HASH160 of ToPKBytes. */
    std::vector<unsigned char> ToPKHBytes(uint32_t key) const;
};

/** A miniscript expression inside wsh() or as a tr() leaf. Its text is the tree's alone. */
class MiniscriptDescriptor final : public DescriptorImpl
{
    miniscript::NodeRef<uint32_t> m_node;

protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript> scripts, FlatSigningProvider& out) const override;

public:
    /** The provider at position k serves key index k of node, which must not be null. */
    MiniscriptDescriptor(std::vector<std::unique_ptr<PubkeyProvider>> providers, miniscript::NodeRef<uint32_t> node);

    bool ToStringHelper(const SigningProvider* arg, std::string& out, TextKind kind, const DescriptorCache* cache) const override;
    bool IsSolvable() const override { return true; }
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return static_cast<int64_t>(m_node->ScriptSize()); }
    /** Unknown: the tree's witness bound is for its own spend, not the weight of a whole input. */
    std::optional<int64_t> MaxSatWeight(bool) const override { return std::nullopt; }
    std::optional<int64_t> MaxSatElems() const override;
    std::optional<int64_t> MaxSatisfactionSize(bool) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

#endif // TARNWICK_SCRIPT_DESCRIPTOR_MINISCRIPT_H
