/*
 * Carries miniscript keys between three forms: descriptor text, script bytes, and numeric indexes
 * into a table of key providers. A KeyParser serves one parse or decode: each key it accepts is
 * appended to its table, and the miniscript tree keeps only the index. The descriptor then pairs
 * that tree with one provider per index. Writing goes the other way, with StringMaker looking an
 * index up among the providers and ScriptMaker among the public keys expanded from them. Both
 * lists must therefore keep the order in which the indexes were given out.
 */
#include <script/descriptor_miniscript.h>

#include <hash.h>
#include <util/check.h>

#include <stdexcept>
#include <utility>

namespace {

/** Wraps a constant provider in the origin the signing provider knows for key_id, if any. */
std::unique_ptr<PubkeyProvider> WithKnownOrigin(std::unique_ptr<PubkeyProvider> key, const CKeyID& key_id, const SigningProvider& provider)
{
    KeyOriginInfo info;
    // The key is moved only once an origin is found, so this path hands it back untouched.
    if (!provider.GetKeyOrigin(key_id, info)) return key;
    return std::make_unique<OriginPubkeyProvider>(0, std::move(info), std::move(key), /*apostrophe=*/false);
}

} // namespace

std::unique_ptr<PubkeyProvider> InferPubkey(const CPubKey& pubkey, ParseScriptContext ctx, const SigningProvider& provider)
{
    // A key the parser would refuse gives no key, so that every inferred text reads back.
    if (!pubkey.IsFullyValid()) return nullptr;
    // The curve library also parses hybrid keys (first byte 0x06 or 0x07), so full validity alone
    // does not rule them out; the first byte does. Reading it is fine here because an empty key
    // has already been refused.
    const unsigned char first = pubkey[0];
    const bool compressed = first == 0x02 || first == 0x03;
    const bool uncompressed_allowed = first == 0x04 && (ctx == ParseScriptContext::TOP || ctx == ParseScriptContext::P2SH);
    if (!compressed && !uncompressed_allowed) return nullptr;
    return WithKnownOrigin(std::make_unique<ConstPubkeyProvider>(0, pubkey, /*xonly=*/false), pubkey.GetID(), provider);
}

std::unique_ptr<PubkeyProvider> InferXOnlyPubkey(const XOnlyPubKey& xkey, const SigningProvider& provider)
{
    if (!xkey.IsFullyValid()) return nullptr;
    auto key = std::make_unique<ConstPubkeyProvider>(0, xkey.EvenCompressedPubKey(), /*xonly=*/true);
    for (const CKeyID& key_id : xkey.CandidateKeyIds()) {
        KeyOriginInfo info;
        if (provider.GetKeyOrigin(key_id, info)) {
            // Returning at once matters: the key has been moved away, and another round would wrap
            // a null provider.
            return std::make_unique<OriginPubkeyProvider>(0, std::move(info), std::move(key), /*apostrophe=*/false);
        }
    }
    return key;
}

// ---- KeyParser ----

ParseScriptContext KeyParser::ParseContext() const
{
    switch (m_script_ctx) {
    case miniscript::MiniscriptContext::P2WSH: return ParseScriptContext::P2WSH;
    case miniscript::MiniscriptContext::TAPSCRIPT: return ParseScriptContext::P2TR;
    }
    Assert(false);
    return ParseScriptContext::TOP;
}

CPubKey KeyParser::CompareKey(const Key& key) const
{
    // The lookup comes before the cache grows, so an unknown index throws instead of resizing the
    // cache to fit it. For a multipath expression only the first alternative is compared.
    const PubkeyProvider& provider = *m_keys.at(key).at(0);
    // Slots are made on demand: asking for key 3 with an empty cache makes four, of which only the
    // last is filled now.
    if (m_compare_keys.size() <= key) m_compare_keys.resize(key + 1);
    std::optional<CPubKey>& cached = m_compare_keys[key];
    if (!cached) {
        // A key that cannot be derived without its private key compares as the invalid key.
        CPubKey pubkey;
        KeyOriginInfo info;
        provider.GetPubKey(0, EmptySigningProvider, pubkey, info);
        // A failed derivation is stored as well, so it is not tried again. Two such keys order
        // neither way and so count as equal.
        cached = pubkey;
    }
    return *cached;
}

bool KeyParser::KeyCompare(const Key& a, const Key& b) const
{
    return CompareKey(a) < CompareKey(b);
}

KeyParser::Key KeyParser::Append(std::unique_ptr<PubkeyProvider> provider) const
{
    const Key index = static_cast<Key>(m_keys.size());
    m_keys.emplace_back().push_back(std::move(provider));
    return index;
}

std::optional<KeyParser::Key> KeyParser::FromString(std::span<const char> text) const
{
    Assert(m_out);
    const Key index = static_cast<Key>(m_keys.size());
    // The provider gets its number within the whole descriptor, while the tree gets the index
    // within this miniscript: with an offset of 2, the second key here has index 1 and number 3. A
    // failed parse appends nothing, so the index stays free.
    auto providers = ParsePubkey(m_offset + index, text, ParseContext(), *m_out, m_key_parsing_error);
    if (providers.empty()) return std::nullopt;
    m_keys.push_back(std::move(providers));
    return index;
}

std::optional<KeyParser::Key> KeyParser::FromPKBytes(std::span<const unsigned char> bytes) const
{
    Assert(m_in);
    if (miniscript::IsTapscript(m_script_ctx)) {
        // The x-only type takes exactly 32 bytes, so the length must be checked before it is
        // built.
        if (bytes.size() != XOnlyPubKey::size()) return std::nullopt;
        auto provider = InferXOnlyPubkey(XOnlyPubKey{bytes}, *m_in);
        if (!provider) return std::nullopt;
        return Append(std::move(provider));
    }
    // A key whose length does not fit its first byte is no key.
    const CPubKey pubkey{bytes};
    if (!pubkey.IsValid() || pubkey.size() != bytes.size()) return std::nullopt;
    // This context makes InferPubkey refuse a 65-byte uncompressed key that passed the length
    // check.
    auto provider = InferPubkey(pubkey, ParseScriptContext::P2WSH, *m_in);
    if (!provider) return std::nullopt;
    return Append(std::move(provider));
}

std::optional<KeyParser::Key> KeyParser::FromPKHBytes(std::span<const unsigned char> bytes) const
{
    Assert(bytes.size() == 20);
    Assert(m_in);
    const CKeyID key_id{uint160{bytes}};
    CPubKey pubkey;
    // A hash does not reveal its key, so decoding fails here unless the signing provider holds it.
    if (!m_in->GetPubKey(key_id, pubkey)) return std::nullopt;
    auto provider = InferPubkey(pubkey, ParseContext(), *m_in);
    if (!provider) return std::nullopt;
    return Append(std::move(provider));
}

std::string KeyParser::ToString(const Key& key) const
{
    return m_keys.at(key).at(0)->ToString(PubkeyProvider::StringType::PUBLIC);
}

// ---- StringMaker, ScriptMaker ----

std::optional<std::string> StringMaker::ToString(uint32_t key) const
{
    const PubkeyProvider& provider = *m_pubkeys.at(key);
    if (!m_private) return provider.ToString(PubkeyProvider::StringType::PUBLIC);
    std::string text;
    // A single key without its private part gives no text, and ToStringHelper then reports failure
    // rather than a partly private result.
    if (!m_arg || !provider.ToPrivateString(*m_arg, text)) return std::nullopt;
    return text;
}

std::vector<unsigned char> ScriptMaker::ToPKBytes(uint32_t key) const
{
    const CPubKey& pubkey = m_keys.at(key);
    if (!miniscript::IsTapscript(m_script_ctx)) return {pubkey.begin(), pubkey.end()};
    // Drops the first byte, which holds the parity: 33 bytes 02||x become the 32 bytes x.
    const XOnlyPubKey xonly{pubkey};
    return {xonly.begin(), xonly.end()};
}

std::vector<unsigned char> ScriptMaker::ToPKHBytes(uint32_t key) const
{
    // Hashes the form the script uses, so in tapscript the result differs from the id of the full
    // 33-byte key.
    const uint160 id = Hash160(ToPKBytes(key));
    return {id.begin(), id.end()};
}

// ---- MiniscriptDescriptor ----

MiniscriptDescriptor::MiniscriptDescriptor(std::vector<std::unique_ptr<PubkeyProvider>> providers, miniscript::NodeRef<uint32_t> node)
    : DescriptorImpl{std::move(providers), "?"}, m_node{Assert(std::move(node))}
{
}

bool MiniscriptDescriptor::ToStringHelper(const SigningProvider* arg, std::string& out, TextKind kind, const DescriptorCache*) const
{
    const StringMaker maker{arg, m_key_args, kind == TextKind::PRIVATE};
    std::optional<std::string> text = m_node->ToString(maker);
    if (!text) return false;
    // Written only after success, so a failure leaves the caller's string unchanged.
    out = std::move(*text);
    return true;
}

std::vector<CScript> MiniscriptDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const
{
    const ScriptMaker maker{keys, m_node->ms_ctx};
    // Each key is filed under the same hash that ToPKHBytes gives for its index, so a key hash in
    // the script leads back to its key. An entry already present is kept.
    for (size_t i = 0; i < keys.size(); ++i) {
        // Tapscript keys are looked up by the hash of the 32 bytes the script holds.
        out.pubkeys.try_emplace(CKeyID{Hash160(maker.ToPKBytes(static_cast<uint32_t>(i)))}, keys[i]);
    }
    std::vector<CScript> ret;
    ret.push_back(m_node->ToScript(maker));
    return ret;
}

std::optional<int64_t> MiniscriptDescriptor::MaxSatElems() const
{
    // The stack size of a B, K or W root already counts the item it leaves.
    const auto elems = m_node->SatisfactionStackSize();
    if (!elems) return std::nullopt;
    return *elems;
}

std::optional<int64_t> MiniscriptDescriptor::MaxSatisfactionSize(bool) const
{
    const auto size = m_node->MaxWitnessSize();
    if (!size) return std::nullopt;
    return *size;
}

std::unique_ptr<DescriptorImpl> MiniscriptDescriptor::Clone() const
{
    std::vector<std::unique_ptr<PubkeyProvider>> providers;
    providers.reserve(m_key_args.size());
    // The order must be kept, since the cloned tree still names its keys by position.
    for (const auto& key : m_key_args) providers.push_back(key->Clone());
    return std::make_unique<MiniscriptDescriptor>(std::move(providers), m_node->Clone());
}
